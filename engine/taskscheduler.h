// The task scheduler: the run queue of one workflow. It keeps the requests to run tasks in arrival
// order, counts what is ready and what is active, and enforces a limit for the whole scheduler and
// optional limits per task name; the owner creates and starts the tasks.
//
// An item's states, and the function behind each edge:
//   added  --TaskScheduler_SetItemReady-->          ready   (counted in the ready count)
//   ready  --TaskScheduler_StartNextReadyItem-->    active  (counted as active and, unless exempt, in a limit)
//   any    --TaskScheduler_CompleteItem-->          freed   (complete callback)
//   any    --TaskScheduler_Reset-->                 freed   (no callback)
// The scheduler turns busy at the first ready item (activate callback) and idle when the last ready
// or active item completes (deactivate callback).
//
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kTaskSchedulerTag = 0x1F64ADF1;
constexpr uint32_t kTaskSchedulerItemTag = 0xDEAA7041;
constexpr uint32_t kTaskSchedulerNameLimitTag = 0xF248E8E5;

// Start modes: at once, exempt from every limit; under the limits. A positive mode n starts under
// the limits until the clock has passed n seconds, and exempt after.
constexpr int32_t kTaskSchedulerStartAtOnce = -1;
constexpr int32_t kTaskSchedulerStartUnderLimits = 0;
// A maximum of -1 means no limit.
constexpr int32_t kTaskSchedulerUnlimited = -1;

typedef struct TaskSchedulerItemStruct* TaskSchedulerItem;

typedef bool (*TaskSchedulerCallback)(void* scheduler, void* user);
typedef bool (*TaskSchedulerItemStartCallback)(void* scheduler, TaskSchedulerItem item, void* user);
typedef bool (*TaskSchedulerItemCompleteCallback)(void* scheduler, TaskSchedulerItem item, void* user, void* result);

bool TaskScheduler_Create(void** out);
void* TaskScheduler_AddRef(void* scheduler);
int32_t TaskScheduler_Release(void** scheduler);
bool TaskScheduler_GetInstanceId(void* scheduler, char* buffer, int32_t capacity);

// Appends an item that is neither ready nor active; the macros (may be null) are copied.
bool TaskScheduler_AddItem(void* scheduler, const char* name, void* parentTask, void* macros, TaskSchedulerItem* out);
bool TaskScheduler_AddItemWithDelay(void* scheduler, const char* name, int32_t startMode, void* parentTask,
                                    void* macros, TaskSchedulerItem* out);
bool TaskScheduler_ItemSetWorkflowHandle(void* scheduler, TaskSchedulerItem item, void* workflow);
bool TaskScheduler_ItemSetStartCallback(void* scheduler, TaskSchedulerItem item, void* user,
                                        TaskSchedulerItemStartCallback function);
bool TaskScheduler_ItemSetCompleteCallback(void* scheduler, TaskSchedulerItem item, void* user,
                                           TaskSchedulerItemCompleteCallback function);
bool TaskScheduler_SetItemReady(void* scheduler, TaskSchedulerItem item);
// Any item of that name (case-sensitive), ready, active or neither.
bool TaskScheduler_HasItem(void* scheduler, const char* name);
// Starts the oldest ready item that its limit admits; false and null when none can start.
bool TaskScheduler_StartNextReadyItem(void* scheduler, TaskSchedulerItem* out);
// Gives back what the item counted, calls its complete callback and frees it.
bool TaskScheduler_CompleteItem(void* scheduler, TaskSchedulerItem item, void* result);
bool TaskScheduler_SetMaxActive(void* scheduler, int32_t maximum);
bool TaskScheduler_GetMaxActive(void* scheduler, int32_t* maximum);
bool TaskScheduler_SetMaxActiveByName(void* scheduler, const char* name, int32_t maximum);
// False when the name has no limit.
bool TaskScheduler_GetMaxActiveByName(void* scheduler, const char* name, int32_t* maximum);
bool TaskScheduler_GetItemCount(void* scheduler, int32_t* count);
bool TaskScheduler_GetActiveCount(void* scheduler, int32_t* count);
bool TaskScheduler_SetActivateCallback(void* scheduler, void* user, TaskSchedulerCallback function);
bool TaskScheduler_SetDeactivateCallback(void* scheduler, void* user, TaskSchedulerCallback function);

bool TaskScheduler_ItemGetName(void* scheduler, TaskSchedulerItem item, char* buffer, int32_t capacity);
bool TaskScheduler_ItemGetNamePtr(void* scheduler, TaskSchedulerItem item, const char** name);
bool TaskScheduler_ItemGetActive(void* scheduler, TaskSchedulerItem item, bool* active);
bool TaskScheduler_ItemGetStartTime(void* scheduler, TaskSchedulerItem item, double* seconds);
bool TaskScheduler_ItemGetEndTime(void* scheduler, TaskSchedulerItem item, double* seconds);
bool TaskScheduler_ItemGetParentTaskHandle(void* scheduler, TaskSchedulerItem item, void** parentTask);
bool TaskScheduler_ItemGetWorkflowHandle(void* scheduler, TaskSchedulerItem item, void** workflow);
bool TaskScheduler_ItemGetMacroDictionaryHandle(void* scheduler, TaskSchedulerItem item, void** macros);

// Frees every item and every name limit without callbacks and zeroes the ready, active and limited
// counts, so the next ready item activates the scheduler again and starts under fresh limits.
bool TaskScheduler_Reset(void* scheduler);
