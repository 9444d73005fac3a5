// The HTTP storage back end (type "http"): the content's plain file tree under one base URL, read
// member by member with byte-range GETs through the HTTP pool.
#pragma once

#include <cstdint>

#include "base/storage.h"
#include "core/core-class.h"

constexpr ClassTag kStorageHTTPTag = 0xe2d0bae3;

bool StorageHTTP_Create(void** backEnd);
bool StorageHTTP_Delete(void** backEnd);
void* StorageHTTP_AddRef(void* backEnd);
int32_t StorageHTTP_Release(void** backEnd);
bool StorageHTTP_GetInstanceId(void* backEnd, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageHTTP);

// Interface entries (StorageHTTP_INTERFACE, base/storage.h).
bool StorageHTTP_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags);
bool StorageHTTP_Shutdown(void* backEnd, void* storage);
bool StorageHTTP_SetActive(void* backEnd, void* storage, bool active);
bool StorageHTTP_Dump(void* backEnd, void* storage, void* dictionary);
bool StorageHTTP_Process(void* backEnd, void* storage);
bool StorageHTTP_Exists(void* backEnd, StorageOperation* operation);
bool StorageHTTP_Get(void* backEnd, StorageOperation* operation);
bool StorageHTTP_Put(void* backEnd, StorageOperation* operation);
bool StorageHTTP_Erase(void* backEnd, StorageOperation* operation);
bool StorageHTTP_FileErase(void* backEnd, StorageOperation* operation);
bool StorageHTTP_FileComplete(void* backEnd, StorageOperation* operation);
