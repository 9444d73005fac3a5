// The property-list task types: PlistRead publishes typed values of an XML property list in the
// task's status; PlistWrite sets typed values at key paths of a property list and saves it.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kPlistReadTag = 0x61D3A58E;
constexpr ClassTag kPlistWriteTag = 0x4F0B97C3;

bool PlistRead_Create(void** out, void* task);
void* PlistRead_AddRef(void* module);
int32_t PlistRead_Release(void** module);
bool PlistRead_Delete(void** module);
extern const TaskInterface PlistRead_INTERFACE;

bool PlistWrite_Create(void** out, void* task);
void* PlistWrite_AddRef(void* module);
int32_t PlistWrite_Release(void** module);
bool PlistWrite_Delete(void** module);
extern const TaskInterface PlistWrite_INTERFACE;
