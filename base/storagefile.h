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

// Containment shared by the back ends that keep files under a root, whose names come from a
// server's metafile. The directory `relative` (components separated by "/", no leading "/"; empty
// for the root itself) below the root directory rootPath, resolved with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else component by
// component with O_NOFOLLOW; with create, the root and missing directories are made. An empty
// component ("a//b", a last "/") names the directory before it. An O_PATH descriptor, or -1 with
// *error set to the errno value: EXDEV when a link or a way out of the root is in the way, and for
// a name FileList_IsSafeName refuses (a leading "/", a "." or ".." component), before anything is
// made.
int StorageFile_OpenDirectoryBeneath(const char* rootPath, const char* relative, bool create, int* error);
// Removes the directories below rootPath that erasing the relative file `name` left empty, deepest
// first, then the root itself when it is empty; no link is followed. removed (may be null) is told
// every directory removed, by its full path.
void StorageFile_CollapseDirectoriesBeneath(const char* rootPath, const char* name,
                                            void (*removed)(void* user, const char* path), void* user);
// Test hook: with on, directories are resolved by walking their components, as on kernels
// without openat2, so that path is tested where openat2 exists.
bool StorageFile_SetComponentWalkForTest(bool on);
