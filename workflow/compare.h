// The comparison task types: branch a workflow on whether one text contains another, or on how two
// texts, two numbers or two version texts compare, through the result sub-actions of the outcome.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kStringContainsTag = 0x2C7E5B91;
constexpr ClassTag kStringCompareTag = 0x6A13D4F8;
constexpr ClassTag kNumberCompareTag = 0x58B0E26C;
constexpr ClassTag kVersionCompareTag = 0x13F9A74D;

// Text capacities of the compared arguments, terminator included. A longer text is compared in its
// cut form (its first capacity - 1 bytes, not expanded).
constexpr int32_t kStringContainsTextSize = 1024;
constexpr int32_t kStringCompareTextSize = 8192;
constexpr int32_t kVersionCompareTextSize = 240;

bool StringContains_Create(void** out, void* task);
void* StringContains_AddRef(void* module);
int32_t StringContains_Release(void** module);
bool StringContains_Delete(void** module);
extern const TaskInterface StringContains_INTERFACE;

bool StringCompare_Create(void** out, void* task);
void* StringCompare_AddRef(void* module);
int32_t StringCompare_Release(void** module);
bool StringCompare_Delete(void** module);
extern const TaskInterface StringCompare_INTERFACE;

bool NumberCompare_Create(void** out, void* task);
void* NumberCompare_AddRef(void* module);
int32_t NumberCompare_Release(void** module);
bool NumberCompare_Delete(void** module);
extern const TaskInterface NumberCompare_INTERFACE;

bool VersionCompare_Create(void** out, void* task);
void* VersionCompare_AddRef(void* module);
int32_t VersionCompare_Release(void** module);
bool VersionCompare_Delete(void** module);
extern const TaskInterface VersionCompare_INTERFACE;
