// The file-piece back end of the storage engine (type "filePiece"): every piece is one file under a
// root directory, named by the piece-name format and holding the piece in the storage's stored form.
#pragma once

#include <cstdint>

#include "base/storage.h"
#include "core/core-class.h"

constexpr ClassTag kStorageFilePieceTag = 0xa9570f49;

bool StorageFilePiece_Create(void** backEnd);
bool StorageFilePiece_Delete(void** backEnd);
void* StorageFilePiece_AddRef(void* backEnd);
int32_t StorageFilePiece_Release(void** backEnd);
bool StorageFilePiece_GetInstanceId(void* backEnd, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageFilePiece);
bool StorageFilePiece_GetVerbose(void* backEnd);
bool StorageFilePiece_VerboseLog(void* backEnd, const char* format, ...);

bool StorageFilePiece_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags);
bool StorageFilePiece_Shutdown(void* backEnd, void* storage);
bool StorageFilePiece_SetActive(void* backEnd, void* storage, bool active);
bool StorageFilePiece_Process(void* backEnd, void* storage);
bool StorageFilePiece_Dump(void* backEnd, void* storage, void* dictionary);
bool StorageFilePiece_Exists(void* backEnd, StorageOperation* operation);
bool StorageFilePiece_Get(void* backEnd, StorageOperation* operation);
bool StorageFilePiece_Put(void* backEnd, StorageOperation* operation);
bool StorageFilePiece_Erase(void* backEnd, StorageOperation* operation);
bool StorageFilePiece_FileErase(void* backEnd, StorageOperation* operation);
bool StorageFilePiece_FileComplete(void* backEnd, StorageOperation* operation);
