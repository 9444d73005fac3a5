// The Aggregate task type: turns a data document (inline or fetched) into a series of runs of the
// workflow's tasks, one queue action per entry, each entry merged into a copy of the task's definition.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kAggregateTag = 0x6A0C3E95;
// The "source" path keeps at most 4095 characters.
constexpr int32_t kAggregateSourceSize = 4096;
// "target" is read into 320 bytes to name the task of unkeyed entries, into 4096 for each action.
constexpr int32_t kAggregateTargetNameSize = 320;
constexpr int32_t kAggregateTargetSize = 4096;

bool Aggregate_Create(void** out, void* task);
void* Aggregate_AddRef(void* aggregate);
int32_t Aggregate_Release(void** aggregate);

extern const TaskInterface Aggregate_INTERFACE;
