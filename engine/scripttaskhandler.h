// Task types defined by page scripts: a page registers a type name, and tasks of that type get a
// placeholder type object (ScriptTask); the page does the task's work through TWL.Task. The names
// live in the workflow application's task-type registry with the script flag set.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kScriptTaskTag = 0xEACA5180;

// Adds the script record for the name to the application's registry; false without a registry.
bool ScriptTaskHandler_Register(const char* typeName);
// Removes a script type of that name; false for a name the registry does not know, or whose
// first entry is not a script type (a page cannot remove a native type).
bool ScriptTaskHandler_Unregister(const char* typeName);
// True when the registry has a type of that name; false when there is no registry.
bool ScriptTaskHandler_IsRegistered(const char* typeName);

// The placeholder type object of a task of a script type: the task it belongs to (not referenced).
bool ScriptTask_Create(void** scriptTask, void* task);
void* ScriptTask_AddRef(void* scriptTask);
int32_t ScriptTask_Release(void** scriptTask);
// The task the record belongs to.
bool ScriptTask_GetTaskHandle(void* scriptTask, void** task);
