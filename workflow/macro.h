// The Macro task type: defines {name} macros for the running workflow, or with "global" for the
// whole application, from "key"/"value", "keyValuePairs" or the top-level items of a fetched document.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kMacroTag = 0x39E4D1B6;
// A macro name and value given by "key" and "value" keep at most 1023 characters each.
constexpr int32_t kMacroTextSize = 1024;

bool Macro_Create(void** out, void* task);
void* Macro_AddRef(void* macro);
int32_t Macro_Release(void** macro);

extern const TaskInterface Macro_INTERFACE;
