// The JSON document task types: JSONRead publishes items of a JSON document (from a URL, a file or
// the inline "content") in the task's status; JSONWrite sets typed values at key paths of a JSON
// file's root object and saves it.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kJSONReadTag = 0x35E8C0B2;
constexpr ClassTag kJSONWriteTag = 0x0CD47A96;

bool JSONRead_Create(void** out, void* task);
void* JSONRead_AddRef(void* module);
int32_t JSONRead_Release(void** module);
bool JSONRead_Delete(void** module);
extern const TaskInterface JSONRead_INTERFACE;

bool JSONWrite_Create(void** out, void* task);
void* JSONWrite_AddRef(void* module);
int32_t JSONWrite_Release(void** module);
bool JSONWrite_Delete(void** module);
extern const TaskInterface JSONWrite_INTERFACE;
