// The INI document task types: IniRead publishes the values of keys of an INI file (top level or
// one section) in the task's status; IniWrite sets key/value pairs in an INI file and saves it.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kIniReadTag = 0x4D2A81C7;
constexpr ClassTag kIniWriteTag = 0x7B16E3A5;

// Text capacities, terminator included; a longer argument reads as absent.
constexpr int32_t kIniTaskPathSize = 1024;
constexpr int32_t kIniTaskSectionSize = 120;
constexpr int32_t kIniTaskKeySize = 120;
constexpr int32_t kIniTaskValueSize = 1024;
constexpr int32_t kIniTaskWriteValueSize = 2048;

bool IniRead_Create(void** out, void* task);
void* IniRead_AddRef(void* module);
int32_t IniRead_Release(void** module);
bool IniRead_Delete(void** module);
extern const TaskInterface IniRead_INTERFACE;

bool IniWrite_Create(void** out, void* task);
void* IniWrite_AddRef(void* module);
int32_t IniWrite_Release(void** module);
bool IniWrite_Delete(void** module);
extern const TaskInterface IniWrite_INTERFACE;
