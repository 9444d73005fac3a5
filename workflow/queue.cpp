// The Queue task type: runs named tasks of the workflow one after another as sub-tasks of its own
// task, stops at the first that fails, and reports how many completed.
//
// States, and the function behind each edge:
//   created  --Queue_LoadActions, Queue_ActionAdd-->  loaded
//   loaded   --Queue_Start ("Queue"/"Start")-->       started
//   started  --OnNextTask-->                          running action i
//   running i --OnActionComplete (success)-->         running action i+1 ("Queue"/"NextTask")
//   running i --OnActionComplete (failure, last)-->   completed (Task_Complete)
// A queue made by Queue_Create starts itself on its task's "Task"/"Start"; one made by
// Queue_CreateManual waits for Queue_Start.
#include "workflow/queue.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "web/analytics.h"

namespace {

constexpr const char* kQueueType = "Queue";

struct QueueAction {
  ClassHeader header;
  char name[kQueueActionNameSize];
  void* arguments;  // owned; null when the action has none
  int32_t index;    // position in the queue's list, so the next action is found at once
};

struct Queue {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  bool observesTaskStart;
  int32_t completeActions;
  QueueProgressCallback progressCallback;
  void* progressUser;
  int32_t currentAction;  // index of the action that runs or ran last; -1 before the first
  std::vector<QueueAction*> actions;
};

Queue* Queue_Self(void* handle) { return Class_CheckTagAs<Queue>(handle, kQueueTag, __FILE__, __LINE__); }

QueueAction* QueueAction_Self(void* handle) {
  return Class_CheckTagAs<QueueAction>(handle, kQueueActionTag, __FILE__, __LINE__);
}

const char* SenderOf(Queue* self) { return self->header.InstanceId; }

bool QueueAction_Delete(void** handle) {
  QueueAction* self = QueueAction_Self(*handle);
  if (self->arguments != nullptr) Dictionary_Release(&self->arguments);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The arguments as they go to the log: no private items (the dump skips them) and no secrets, which
// task arguments may hold as request headers, cookies and passwords.
void DumpArguments(void* task, void* arguments) { Analytics_DumpScrubbed(arguments, task, Task_Log); }

bool HasNextAction(Queue* self) { return self->currentAction + 1 < static_cast<int32_t>(self->actions.size()); }

// The counts of the queue over the result of the action that just ended, so a result can never
// change what the queue reports about itself.
void PublishProgress(Queue* self, void* result) {
  core::ScopedDictionary progress;
  if (result != nullptr) Dictionary_Merge(progress.get(), result, kDictionaryMergeOverwrite);
  int32_t total = static_cast<int32_t>(self->actions.size());
  Dictionary_SetInt32ByKey(progress.get(), "completeActions", self->completeActions);
  Dictionary_SetInt32ByKey(progress.get(), "totalActions", total);
  double fraction = total > 0 ? static_cast<double>(self->completeActions) / total : 0;
  Dictionary_SetFloat64ByKey(progress.get(), "progress", fraction);
  if (self->progressCallback != nullptr)
    self->progressCallback(self, self->progressUser, progress.get(), self->completeActions, total);
  Task_SetStatusWithDictionary(self->task, progress.get());
}

// A task whose completion has begun runs nothing more.
bool TaskIsEnding(Queue* self) {
  void* result = nullptr;
  return Task_GetCompleteDictionaryHandle(self->task, &result) && result != nullptr;
}

bool OnActionComplete(void* task, void* user, void* result) {
  Queue* self = Queue_Self(user);
  Class_AddRef(self);
  bool successful = false;
  if (result == nullptr || !Dictionary_GetBooleanByKey(result, "successful", &successful))
    successful = !Task_HasError(task, nullptr);
  if (successful) {
    self->completeActions++;
    PublishProgress(self, result);
  }
  // An action that succeeded without a result (an optional one that was skipped or is missing)
  // lets the queue go on like any other success.
  if (successful && HasNextAction(self)) {
    NotificationCenter_FireAfterDelay(kQueueType, "NextTask", SenderOf(self), 0, result);
  } else {
    Task_Complete(self->task, result);
  }
  Class_Release(&self);
  return true;
}

bool OnNextTask(void* user, const char*, const char*, const char*, void* info) {
  Queue* self = Queue_Self(user);
  if (Task_IsCancelled(self->task)) {
    Task_Log(self->task, "Cancelled next task");
    Task_Complete(self->task, info);
    return true;
  }
  if (TaskIsEnding(self)) return true;
  if (!HasNextAction(self)) {
    Task_Complete(self->task, info);
    return true;
  }
  Class_AddRef(self);
  QueueAction* action = self->actions[static_cast<size_t>(++self->currentAction)];
  Task_Log(self->task, "Next task %s", action->name);
  core::ScopedDictionary status;
  Dictionary_SetInt32ByKey(status.get(), "currentAction", self->completeActions + 1);
  Task_SetStatusWithDictionary(self->task, status.get());
  // The name goes on its own copy: the sub-task may end at once and the queue with it.
  std::string name(action->name);
  Task_RunSubTask(self->task, name.c_str(), action->arguments, self, OnActionComplete);
  Class_Release(&self);
  return true;
}

bool OnQueueStart(void* user, const char*, const char*, const char*, void*) {
  Queue* self = Queue_Self(user);
  if (Task_HasError(self->task, nullptr)) {
    Task_Complete(self->task, nullptr);
    return true;
  }
  self->completeActions = 0;
  self->currentAction = -1;
  Class_AddRef(self);
  PublishProgress(self, nullptr);
  NotificationCenter_Fire(kQueueType, "NextTask", SenderOf(self), nullptr);
  Class_Release(&self);
  return true;
}

bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  Queue* self = Queue_Self(user);
  if (!Task_HasArgument(self->task, "actions")) {
    Task_Log(self->task, "\"actions\" argument not defined");
    Task_AddError(self->task, "%s", "Task_Error_MissingArg");
    Task_Complete(self->task, nullptr);
    return true;
  }
  Queue_LoadActions(self);
  Queue_Start(self);
  return true;
}

bool Queue_Delete(void** handle) {
  Queue* self = Queue_Self(*handle);
  Class_UntrackInstance(self);
  if (self->observesTaskStart)
    NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, OnTaskStart);
  NotificationCenter_RemoveInstanceObserver(kQueueType, "Start", SenderOf(self), self, OnQueueStart);
  NotificationCenter_RemoveInstanceObserver(kQueueType, "NextTask", SenderOf(self), self, OnNextTask);
  Queue_ActionRemoveAll(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool CreateQueue(void** out, void* task, bool observeTaskStart) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Queue* self = Class_Create(Queue, kQueueTag, Queue_Delete, kClassCreateTracked);
  self->task = task;
  self->currentAction = -1;
  self->observesTaskStart = observeTaskStart;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver(kQueueType, "Start", SenderOf(self), self, OnQueueStart);
  NotificationCenter_AddInstanceObserver(kQueueType, "NextTask", SenderOf(self), self, OnNextTask);
  if (observeTaskStart) NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, OnTaskStart);
  *out = self;
  return true;
}

// Adds one action for a raw name of the "actions" argument: cut to 127 characters, then expanded.
void AddActionFromText(Queue* self, const char* text, int32_t length) {
  char name[kQueueActionNameSize] = "";
  String_CopyLengthSafe(name, kQueueActionNameSize, text, length);
  Task_ExpandString(self->task, name, kQueueActionNameSize);
  Queue_ActionAdd(self, name, nullptr, nullptr);
}

}  // namespace

bool Queue_Create(void** out, void* task) { return CreateQueue(out, task, true); }

bool Queue_CreateManual(void** out, void* task) { return CreateQueue(out, task, false); }

void* Queue_AddRef(void* queue) { return Class_AddRef(Queue_Self(queue)); }

int32_t Queue_Release(void** queue) {
  Debug_CheckPointer(queue);
  Queue_Self(*queue);
  return Class_Release(queue);
}

bool Queue_ActionAdd(void* queue, const char* name, void* arguments, void** out) {
  Queue* self = Queue_Self(queue);
  Debug_CheckPointer(name);
  if (out != nullptr) *out = nullptr;
  QueueAction* action = Class_Create(QueueAction, kQueueActionTag, QueueAction_Delete, kClassCreatePlain);
  String_CopyLength(action->name, name, kQueueActionNameSize);
  action->index = static_cast<int32_t>(self->actions.size());
  if (arguments != nullptr) {
    Dictionary_Create(&action->arguments);
    Dictionary_SetLogCallback(action->arguments, self->task, Task_Log);
    Dictionary_Merge(action->arguments, arguments, kDictionaryMergeOverwrite);
    bool verbose = false;
    if (Task_GetVerbose(self->task, &verbose) && verbose) Task_Log(self->task, "New action %s", action->name);
    DumpArguments(self->task, action->arguments);
  }
  self->actions.push_back(action);
  if (out != nullptr) *out = action;
  return true;
}

bool Queue_LoadActions(void* queue) {
  Queue* self = Queue_Self(queue);
  void* arguments = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Dictionary_GetTypeByKey(arguments, "actions", &type)) return false;
  const char* text = nullptr;
  int32_t length = 0;
  if (type == kDictionaryTypeString) {
    if (!Dictionary_GetBufferPtrByKey(arguments, "actions", &text, &length)) return false;
    AddActionFromText(self, text, length);
    return true;
  }
  void* list = nullptr;
  if (type != kDictionaryTypeList || !Dictionary_GetListByKey(arguments, "actions", &list)) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    if (!Dictionary_ItemCompareType(list, item, kDictionaryTypeString) ||
        !Dictionary_ItemGetBufferPtr(list, item, &text, &length))
      continue;
    AddActionFromText(self, text, length);
  }
  return true;
}

bool Queue_ActionRemoveAll(void* queue) {
  Queue* self = Queue_Self(queue);
  for (QueueAction* action : self->actions) Class_Release(&action);
  self->actions.clear();
  self->currentAction = -1;
  return true;
}

bool Queue_Start(void* queue) {
  Queue* self = Queue_Self(queue);
  return NotificationCenter_FireAfterDelay(kQueueType, "Start", SenderOf(self), 0, nullptr);
}

bool Queue_SetProgressCallback(void* queue, QueueProgressCallback callback, void* user) {
  Queue* self = Queue_Self(queue);
  self->progressCallback = callback;
  self->progressUser = user;
  return true;
}

bool Queue_ActionGetFirst(void* queue, void** action) {
  Queue* self = Queue_Self(queue);
  Debug_CheckPointer(action);
  *action = self->actions.empty() ? nullptr : self->actions.front();
  return *action != nullptr;
}

bool Queue_ActionGetNext(void* queue, void* action, void** next) {
  Queue* self = Queue_Self(queue);
  QueueAction* current = QueueAction_Self(action);
  Debug_CheckPointer(next);
  size_t index = static_cast<size_t>(current->index) + 1;
  *next = index < self->actions.size() ? self->actions[index] : nullptr;
  return *next != nullptr;
}

bool Queue_ActionGetName(void* queue, void* action, char* buffer, int32_t capacity) {
  Queue_Self(queue);
  QueueAction* self = QueueAction_Self(action);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  return String_CopyLength(buffer, self->name, capacity) == static_cast<int32_t>(strlen(self->name));
}

int32_t Queue_ActionGetCount(void* queue) { return static_cast<int32_t>(Queue_Self(queue)->actions.size()); }

int32_t Queue_GetCompleteActions(void* queue) { return Queue_Self(queue)->completeActions; }

const TaskInterface Queue_INTERFACE = {
    .TypeName = "Queue",
    .Create = Queue_Create,
    .AddRef = Queue_AddRef,
    .Release = Queue_Release,
};
