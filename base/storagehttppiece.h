// The HTTP-piece storage back end (type "httpPiece"): every piece, or its VCDIFF delta against the
// local content, is one file under a base URL, fetched whole through the HTTP pool.
#pragma once

#include <cstdint>

#include "base/storage.h"
#include "core/core-class.h"

constexpr ClassTag kStorageHTTPPieceTag = 0x89f85c85;

bool StorageHTTPPiece_Create(void** backEnd);
bool StorageHTTPPiece_Delete(void** backEnd);
void* StorageHTTPPiece_AddRef(void* backEnd);
int32_t StorageHTTPPiece_Release(void** backEnd);
bool StorageHTTPPiece_GetInstanceId(void* backEnd, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageHTTPPiece);

// Interface entries (StorageHTTPPiece_INTERFACE, base/storage.h).
bool StorageHTTPPiece_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags);
bool StorageHTTPPiece_Shutdown(void* backEnd, void* storage);
bool StorageHTTPPiece_SetActive(void* backEnd, void* storage, bool active);
bool StorageHTTPPiece_Dump(void* backEnd, void* storage, void* dictionary);
bool StorageHTTPPiece_Process(void* backEnd, void* storage);
bool StorageHTTPPiece_Exists(void* backEnd, StorageOperation* operation);
bool StorageHTTPPiece_Get(void* backEnd, StorageOperation* operation);
bool StorageHTTPPiece_Put(void* backEnd, StorageOperation* operation);
bool StorageHTTPPiece_Erase(void* backEnd, StorageOperation* operation);
bool StorageHTTPPiece_FileErase(void* backEnd, StorageOperation* operation);
bool StorageHTTPPiece_FileComplete(void* backEnd, StorageOperation* operation);
