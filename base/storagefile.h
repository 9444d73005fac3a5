// The file back end of the storage engine: content kept as ordinary files and links under one root
// directory, laid out as the metafile's file list says, written in place under a partial name
// until each file is complete.
#pragma once

#include <cstdint>

#include "base/storage.h"
#include "core/core-class.h"

constexpr ClassTag kStorageFileTag = 0x59fc018b;
constexpr uint32_t kStorageFileHandleTag = 0x48a10d2b;

bool StorageFile_Create(void** backEnd);
bool StorageFile_Delete(void** backEnd);
void* StorageFile_AddRef(void* backEnd);
int32_t StorageFile_Release(void** backEnd);
bool StorageFile_GetInstanceId(void* backEnd, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageFile);
bool StorageFile_GetVerbose(void* backEnd);
bool StorageFile_VerboseLog(void* backEnd, const char* format, ...);

bool StorageFile_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags);
bool StorageFile_Shutdown(void* backEnd, void* storage);
bool StorageFile_SetActive(void* backEnd, void* storage, bool active);
bool StorageFile_Process(void* backEnd, void* storage);
bool StorageFile_Dump(void* backEnd, void* storage, void* dictionary);
bool StorageFile_Exists(void* backEnd, StorageOperation* operation);
bool StorageFile_Get(void* backEnd, StorageOperation* operation);
bool StorageFile_Put(void* backEnd, StorageOperation* operation);
bool StorageFile_Erase(void* backEnd, StorageOperation* operation);
bool StorageFile_FileErase(void* backEnd, StorageOperation* operation);
bool StorageFile_FileComplete(void* backEnd, StorageOperation* operation);
