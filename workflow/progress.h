// The Progress task type: runs its actions through a queue and turns the progress of every task that
// can run under it (its task chain) into one overall progress, written as "overallProgress" into
// the status notifications of those tasks.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kProgressTag = 0x3E6AD217;
// Deeper task chains are refused (a chain that loops back on itself ends here).
constexpr int32_t kProgressMaxChainDepth = 1000;

bool Progress_Create(void** out, void* task);
void* Progress_AddRef(void* progress);
int32_t Progress_Release(void** progress);

// The module's own log lines ("Progress"); on by default when its task is verbose.
CLASS_PRINT_DECLARE_FAMILY(Progress);

extern const TaskInterface Progress_INTERFACE;
