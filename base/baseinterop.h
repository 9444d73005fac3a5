// The base interop module: the class factory through which page scripts reach a repository that a
// repository task created ("TWL.Repository"), by the repository's instance id. The host adds it
// second, after the core module: Interop_Add with the five functions below. Main thread only.
#pragma once

#include <cstdint>

#include "core/interop.h"

bool BaseInterop_Init();
bool BaseInterop_Remove();
// The host's override table and options: the module keeps none of them.
bool BaseInterop_SetOverride(const char* name, void* function);
bool BaseInterop_SetOption(const char* key, const char* value);
// False for a class name this module does not provide (compared exactly), with nothing logged.
// TWL.Repository binds the live repository the id names, holding a reference for the instance's
// life; an id of another kind of object is refused with "Instance %s is not a type of %s" at
// DEBUG, an id that names nothing is refused. Pages never create repositories.
bool BaseInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle);
