// The script class TWL.DirectorySize: adds up the allocated size (blocks x 512, as du counts
// space on disk) of every file under a directory on a worker thread of its own, and announces the
// result from the object's instance id.
//
// States:
//   idle --Start, path exists--> walking (DirectorySize.Start; the worker runs)
//   walking --worker done, ThreadComplete on the main queue--> idle (DirectorySize.Complete)
//   walking --Stop: cancel flag raised, worker joined, its completion dropped--> idle
//   idle --Start, empty or missing path--> idle (DirectorySize.Complete, size 0, unsuccessful)
// The cancel flag is never lowered: a walk started after Stop ends at once, size 0, unsuccessful.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/skin-classprint.h"

constexpr ClassTag kDirectorySizeTag = 0x0D15C5A7;
constexpr int32_t kDirectorySizePathSize = 1024;

// Life. Created tracked; the last release stops a running walk and waits for its worker.
bool DirectorySize_Create(void** out);
bool DirectorySize_Delete(void** handle);
void* DirectorySize_AddRef(void* handle);
int32_t DirectorySize_Release(void** handle);
bool DirectorySize_GetInstanceId(void* handle, char* buffer, int32_t size);

// False (nothing changed) for a path that does not fit 1023 bytes.
bool DirectorySize_SetPath(void* handle, const char* path);
bool DirectorySize_GetPath(void* handle, char* buffer, int32_t size);
const char* DirectorySize_GetPathPtr(void* handle);

// Always true; see the states above. Main thread only.
bool DirectorySize_Start(void* handle);
bool DirectorySize_Stop(void* handle);
// The worker's body.
int32_t DirectorySize_Thread(void* handle);
// The main-thread event the worker posts: joins it and announces the result.
void DirectorySize_ThreadComplete(void* handle, void* payload);
// Fires DirectorySize.Complete {"size", "successful"}.
bool DirectorySize_RaiseComplete(void* handle, int64_t size, bool successful);

// Logging with class name "DirectorySize".
CLASS_PRINT_DECLARE_FAMILY(DirectorySize);
SKIN_CLASS_PRINT_DECLARE_EXTRAS(DirectorySize);
