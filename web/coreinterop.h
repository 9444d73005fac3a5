// The core interop module: the class factory through which page scripts reach the process-wide
// web policy ("TWL.WebGet") and analytics client ("TWL.Analytics"). The host adds it first, before
// the other script modules: Interop_Add with the five functions below. Main thread only.
#pragma once

#include <cstdint>

#include "core/interop.h"

bool CoreInterop_Init();
bool CoreInterop_Remove();
bool CoreInterop_SetOverride(const char* name, void* function);
bool CoreInterop_SetOption(const char* key, const char* value);
// False for a class name this module does not provide (compared exactly). Every page shares the one
// object behind a class: the instance id is the object's own, and nothing is released with a page.
bool CoreInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle);
