// The Queue task type: runs named tasks of the workflow one after another as sub-tasks of its own
// task, stops at the first that fails, and reports how many completed. Aggregate and Progress use
// a queue made with Queue_CreateManual as the engine that runs their actions.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kQueueTag = 0x7B1E40C3;
constexpr ClassTag kQueueActionTag = 0x2D95F61A;
// Action names keep at most 127 characters.
constexpr int32_t kQueueActionNameSize = 128;

// Sees every progress dictionary ({"completeActions", "totalActions", "progress"} and the result
// of the action that just ended) before it is merged into the task's status; may add to it.
typedef bool (*QueueProgressCallback)(void* queue, void* user, void* progress, int32_t completeActions,
                                      int32_t totalActions);

// The task type: the queue starts on its task's "Task"/"Start" from the "actions" argument.
bool Queue_Create(void** out, void* task);
void* Queue_AddRef(void* queue);
int32_t Queue_Release(void** queue);

// A queue bound to the task that stays idle until Queue_Start.
bool Queue_CreateManual(void** out, void* task);
// Appends an action; the arguments (may be null) are copied and handed to the sub-task as extra
// arguments. The action belongs to the queue; *action (may be null) borrows it.
bool Queue_ActionAdd(void* queue, const char* name, void* arguments, void** action);
// One action per string of the task's "actions" argument (a string or a list of strings).
bool Queue_LoadActions(void* queue);
bool Queue_ActionRemoveAll(void* queue);
// Fires "Queue"/"Start" for the queue after delay 0.
bool Queue_Start(void* queue);
bool Queue_SetProgressCallback(void* queue, QueueProgressCallback callback, void* user);
bool Queue_ActionGetFirst(void* queue, void** action);
bool Queue_ActionGetNext(void* queue, void* action, void** next);
bool Queue_ActionGetName(void* queue, void* action, char* buffer, int32_t capacity);
int32_t Queue_ActionGetCount(void* queue);
int32_t Queue_GetCompleteActions(void* queue);

extern const TaskInterface Queue_INTERFACE;
