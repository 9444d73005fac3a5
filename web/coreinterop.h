// The core interop module: the class factory through which page scripts reach the process-wide
// web policy ("TWL.WebGet") and analytics client ("TWL.Analytics"), child processes ("TWL.Process"),
// pipes ("TWL.Pipe"), files ("TWL.FileSystem"), file hashing ("TWL.HashFile"), the platform
// ("TWL.Platform") and notifications ("TWL.NotificationCenter"). The host adds it first, before the
// other script modules: Interop_Add with the five functions below. Main thread only.
#pragma once

#include <cstdint>

#include "core/interop.h"

bool CoreInterop_Init();
bool CoreInterop_Remove();
bool CoreInterop_SetOverride(const char* name, void* function);
bool CoreInterop_SetOption(const char* key, const char* value);
// False for a class name this module does not provide (compared exactly). TWL.WebGet and
// TWL.Analytics: every page shares the one object under its own id, and nothing goes with a page.
// TWL.FileSystem and TWL.Platform: no object. TWL.Process, TWL.Pipe and TWL.HashFile: a new object
// per create, named by its id and released with the instance. TWL.NotificationCenter: the page's
// execute callback (caller, and context as its InteropExecuteFunction; false without one).
bool CoreInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle);
