// The built-in task types of the task library, in the order the engine's registry lists them,
// and the start-up step that hands their table to the engine.
#pragma once

#include <cstdint>

#include "engine/tasktypelist.h"

constexpr int32_t kDefaultTaskInterfaceCount = 73;
constexpr ClassTag kUnavailableTaskTypeTag = 0x5A3C91E2;
// The error id a task of a type without its implementation completes with.
constexpr const char* kTaskErrorTypeNotAvailable = "Task_Error_TypeNotAvailable";

extern const TaskInterface GlobalDefaultTaskInterfaces[kDefaultTaskInterfaceCount];

// The record a type gets while the library lacks its implementation (see the table).
TaskInterface Workflow_UnavailableTaskInterface(const char* typeName);

// Hands the table to the engine's registry (TaskTypeList_SetDefaultTaskInterfaces); call it at
// start-up before any list adds the default tasks.
bool Workflow_RegisterDefaultTaskTypes();
