// The workflow interop module: the class factory through which page scripts reach tasks and
// workflows by their ids ("TWL.Task", "TWL.Workflow"), script task types ("TWL.ScriptTaskHandler"),
// the workflow manager ("TWL.WorkflowManager") and the workflow application ("TWL.WorkflowApp", also
// "TWL.App"). The host adds it third, after the core and base modules: Interop_Add with the five
// functions below. Main thread only.
#pragma once

#include <cstdint>

#include "core/interop.h"

bool WorkflowInterop_Init();
bool WorkflowInterop_Remove();
bool WorkflowInterop_SetOverride(const char* name, void* function);
bool WorkflowInterop_SetOption(const char* key, const char* value);
// False for a class name this module does not provide (compared exactly). TWL.Task and TWL.Workflow
// bind the live object the id names, holding a reference for the instance's life (false, logged at
// DEBUG, for an object of another type; false for an id that names nothing). TWL.ScriptTaskHandler
// has no object. TWL.WorkflowManager, TWL.WorkflowApp and TWL.App answer the singleton's own id, so
// every page shares it (false while the singleton does not exist).
bool WorkflowInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                    InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                    InteropProcessCallback* process, void** handle);
