// The XML document task types: XMLRead publishes items of an XML document (from a URL or a file)
// in the task's status; XMLWrite sets element texts and attributes at key paths of an XML file and
// saves it.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kXMLReadTag = 0x2B75F0D9;
constexpr ClassTag kXMLWriteTag = 0x54C9186F;

bool XMLRead_Create(void** out, void* task);
void* XMLRead_AddRef(void* module);
int32_t XMLRead_Release(void** module);
bool XMLRead_Delete(void** module);
extern const TaskInterface XMLRead_INTERFACE;

bool XMLWrite_Create(void** out, void* task);
void* XMLWrite_AddRef(void* module);
int32_t XMLWrite_Release(void** module);
bool XMLWrite_Delete(void** module);
extern const TaskInterface XMLWrite_INTERFACE;
