// The interop library task types: InteropLoad checks the code signature of a native interop
// library, loads it into the script interop layer, hands it its options and asks the workflow to
// register the task types it provides; InteropUnload takes the types away and unloads it.
//
// The library is checked and loaded through one opened descriptor: the file loaded is the file
// whose signature was checked, even when another has been put at its path in between.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kInteropLoadTag = 0x4E71A0C3;
constexpr ClassTag kInteropUnloadTag = 0x19F3C85B;

// Text capacities of the arguments, terminator included.
constexpr int32_t kInteropTaskNameSize = 120;
constexpr int32_t kInteropTaskPathSize = 1024;
// An option's name ("<library name>.<key>") keeps at most 118 characters, its value 319.
constexpr int32_t kInteropTaskOptionNameSize = 119;
constexpr int32_t kInteropTaskOptionValueSize = 320;
// Argument keys that are the task's own, never handed to the library as options.
constexpr const char* kInteropTaskOwnKeys = "name;type;path";

constexpr const char* kInteropErrorAuthenticate = "Interop_Error_Authenticate";
constexpr const char* kInteropErrorLoad = "Interop_Error_Load";
constexpr const char* kInteropErrorUnload = "Interop_Error_Unload";

bool InteropLoad_Create(void** out, void* task);
void* InteropLoad_AddRef(void* module);
int32_t InteropLoad_Release(void** module);
bool InteropLoad_Delete(void** module);

bool InteropUnload_Create(void** out, void* task);
void* InteropUnload_AddRef(void* module);
int32_t InteropUnload_Release(void** module);
bool InteropUnload_Delete(void** module);

extern const TaskInterface InteropLoad_INTERFACE;
extern const TaskInterface InteropUnload_INTERFACE;
