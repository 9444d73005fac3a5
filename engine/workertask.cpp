// Worker tasks: a task's blocking work on a thread named "WorkerTask", its start, cancel and
// completion on the main thread, and a join that cannot hold the main thread without bound.
#include "engine/workertask.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/task.h"

struct WorkerTaskStruct {
  ClassHeader header;
  void* task;               // not referenced: the task owns the type object that owns the worker
  std::string taskId;       // the sender of the observed notifications, kept for unbinding
  std::string taskName;     // for the stuck-work report, which may come after the task is gone
  char error[kWorkerTaskErrorSize];
  CallbackBase startCallback;
  CallbackBase runCallback;
  CallbackBase cancelCallback;
  CallbackBase completeCallback;
  Thread thread;
  bool requireJoin;
  // Between the main thread and the worker thread once a join has given up on the work: whether
  // it gave up, whether the run callback has returned since, and whether the owner has deleted
  // the worker (then the worker thread frees it when the work ends).
  std::mutex handOver;
  bool abandoned;
  bool runFinished;
  bool released;
};

namespace {

constexpr const char* kTaskType = "Task";

std::atomic<int32_t> g_joinTimeoutMs{kWorkerTaskJoinTimeoutMs};
// Threads whose work did not stop in time; joined once they finish (main thread only).
std::vector<Thread> g_abandonedThreads;

WorkerTaskStruct* WorkerTask_Self(void* handle) {
  return Class_CheckTagAs<WorkerTaskStruct>(handle, kWorkerTaskTag, __FILE__, __LINE__);
}

void DestroyRecord(WorkerTaskStruct* self) {
  CallbackBase_ResetReal(&self->startCallback);
  CallbackBase_ResetReal(&self->runCallback);
  CallbackBase_ResetReal(&self->cancelCallback);
  CallbackBase_ResetReal(&self->completeCallback);
  Class_Destroy(self);
}

void ReapAbandonedThreads() {
  std::erase_if(g_abandonedThreads, [](Thread& thread) { return Thread_Join(0, &thread); });
}

bool CallCallback(WorkerTaskStruct* self, CallbackBase* slot, bool* answer) {
  void* user = nullptr;
  WorkerTaskCallback function = nullptr;
  if (!CallbackBase_Get(slot, &user, &function)) return false;
  bool result = function(self, user);
  if (answer != nullptr) *answer = result;
  return true;
}

// The complete callback may delete the worker: nothing touches it afterwards.
void RaiseComplete(WorkerTaskStruct* self) { CallCallback(self, &self->completeCallback, nullptr); }

void OnCompleteEvent(void* instance, void*) { RaiseComplete(WorkerTask_Self(instance)); }

int32_t WorkerThread(void* user) {
  auto* self = static_cast<WorkerTaskStruct*>(user);
  Thread thread = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->handOver);
    thread = self->thread;
  }
  // The creator's reference keeps the record alive until it is joined, also when given up.
  if (thread != nullptr) Thread_SetName(thread, "WorkerTask");
  CallCallback(self, &self->runCallback, nullptr);
  bool destroy = false;
  {
    std::lock_guard<std::mutex> hold(self->handOver);
    self->runFinished = true;
    // Once a join has given up, the owner no longer waits for this completion and may be gone.
    if (!self->abandoned) EventQueue_Add(nullptr, self, nullptr, 0, OnCompleteEvent);
    destroy = self->abandoned && self->released;
  }
  if (destroy) DestroyRecord(self);
  return 0;
}

bool OnTaskStart(void* user, const char*, const char*, const char*, void*);
bool OnTaskCancel(void* user, const char*, const char*, const char*, void*);

void Unbind(WorkerTaskStruct* self) {
  if (self->task == nullptr) return;
  NotificationCenter_RemoveInstanceObserver(kTaskType, "Cancel", self->taskId.c_str(), self, OnTaskCancel);
  NotificationCenter_RemoveInstanceObserver(kTaskType, "Start", self->taskId.c_str(), self, OnTaskStart);
  self->task = nullptr;
  self->taskId.clear();
}

void RememberTaskName(WorkerTaskStruct* self) {
  const char* name = nullptr;
  if (self->task != nullptr && Task_GetNamePtr(self->task, &name) && name != nullptr) self->taskName = name;
}

bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  WorkerTaskStruct* self = WorkerTask_Self(user);
  RememberTaskName(self);
  self->error[0] = 0;
  bool proceed = true;
  if (CallCallback(self, &self->startCallback, &proceed) && !proceed) {
    RaiseComplete(self);
    return true;
  }
  // A second start while the first run's thread still exists would lose that thread.
  if (self->thread != nullptr) WorkerTask_Join(self);
  {
    std::lock_guard<std::mutex> hold(self->handOver);
    self->abandoned = self->runFinished = false;
  }
  if (!Thread_BeginPooled(&self->thread, self, WorkerThread)) {
    self->thread = nullptr;
    if (self->task != nullptr) Task_Log(self->task, "Unable to start the worker thread");
    WorkerTask_SetError(self, "%s", kWorkerTaskErrorThreadStart);
    RaiseComplete(self);
    return false;
  }
  self->requireJoin = true;
  return true;
}

bool OnTaskCancel(void* user, const char*, const char*, const char*, void*) {
  WorkerTaskStruct* self = WorkerTask_Self(user);
  if (self->thread != nullptr) Thread_SignalExit(Thread_GetId(self->thread));
  bool takenOver = false;
  if (CallCallback(self, &self->cancelCallback, &takenOver) && takenOver) return true;
  void* task = self->task;
  if (task == nullptr) return true;
  Task_AddError(task, "%s", kTaskErrorCancelled);
  Task_Complete(task, nullptr);
  return true;
}

}  // namespace

bool WorkerTask_Create(void** out) {
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  ReapAbandonedThreads();
  *out = Class_Create(WorkerTaskStruct, kWorkerTaskTag, WorkerTask_Delete, kClassCreateInstanceId);
  return true;
}

CLASS_REFCOUNT_DEFINE(WorkerTask, void*, WorkerTask_Self);

bool WorkerTask_SetTaskHandle(void* worker, void* task) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Thread_AssertMainThread();
  Unbind(self);
  if (task == nullptr) return true;
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(task, id, sizeof(id));
  self->task = task;
  self->taskId = id;
  RememberTaskName(self);
  Task_SetDelayedCancel(task, true);
  NotificationCenter_AddInstanceObserver(kTaskType, "Start", id, self, OnTaskStart);
  NotificationCenter_AddInstanceObserver(kTaskType, "Cancel", id, self, OnTaskCancel);
  return true;
}

bool WorkerTask_GetTaskHandle(void* worker, void** task) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Debug_CheckPointer(task);
  *task = self->task;
  return true;
}

bool WorkerTask_SetStartCallback(void* worker, void* user, WorkerTaskCallback function) {
  return CallbackBase_Set(&WorkerTask_Self(worker)->startCallback, false, user, function);
}

bool WorkerTask_SetRunCallback(void* worker, void* user, WorkerTaskCallback function) {
  return CallbackBase_Set(&WorkerTask_Self(worker)->runCallback, false, user, function);
}

bool WorkerTask_SetCancelCallback(void* worker, void* user, WorkerTaskCallback function) {
  return CallbackBase_Set(&WorkerTask_Self(worker)->cancelCallback, false, user, function);
}

bool WorkerTask_SetCompleteCallback(void* worker, void* user, WorkerTaskCallback function) {
  return CallbackBase_Set(&WorkerTask_Self(worker)->completeCallback, false, user, function);
}

bool WorkerTask_SetError(void* worker, const char* format, ...) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Debug_CheckPointer(format);
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(self->error, kWorkerTaskErrorSize, format, arguments);
  va_end(arguments);
  return true;
}

bool WorkerTask_SetErrorFromTranslate(void* worker, const char* domain, int32_t code,
                                      WorkerTaskTranslateFunction translate) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Debug_CheckPointer(domain);
  Debug_CheckPointer(translate);
  const char* name = translate(code);
  if (name == nullptr) name = "Unknown";
  bool meaningless = String_Compare(name, "Unknown") || String_Compare(name, "None");
  if (code != 0 && meaningless) return WorkerTask_SetError(self, "%s_%d", domain, code);
  return WorkerTask_SetError(self, "%s_%s", domain, name);
}

bool WorkerTask_GetError(void* worker, char* buffer, int32_t capacity) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->error, capacity);
  return self->error[0] != 0;
}

bool WorkerTask_RequireArgument(void* worker, const char* name) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Debug_CheckPointer(name);
  if (self->task != nullptr && Task_HasArgument(self->task, name)) return true;
  if (self->task != nullptr) Task_Log(self->task, "%s argument not defined", name);
  WorkerTask_SetError(self, "%s", kWorkerTaskErrorMissingArg);
  return false;
}

bool WorkerTask_Join(void* worker) {
  WorkerTaskStruct* self = WorkerTask_Self(worker);
  Thread_AssertMainThread();
  ReapAbandonedThreads();
  self->requireJoin = false;
  if (self->thread == nullptr) return true;
  Thread_SignalExit(Thread_GetId(self->thread));
  int32_t timeoutMs = g_joinTimeoutMs.load();
  if (Thread_Join(timeoutMs, &self->thread)) return true;
  // The work ignores the exit signal. Waiting on would freeze the user interface with no word
  // why; report the task instead and leave the thread to end on its own.
  Log_Error("WorkerTask - Work of task %s did not stop within %d ms; it is left running",
            self->taskName.empty() ? "(none)" : self->taskName.c_str(), timeoutMs);
  std::lock_guard<std::mutex> hold(self->handOver);
  if (self->runFinished) {
    // It ended just now and its completion is queued; Delete drops it.
    Thread_Join(kWorkerTaskJoinTimeoutMs, &self->thread);
    if (self->thread == nullptr) return true;
  }
  self->abandoned = true;
  g_abandonedThreads.push_back(self->thread);
  self->thread = nullptr;
  return false;
}

bool WorkerTask_GetRequireJoin(void* worker) { return WorkerTask_Self(worker)->requireJoin; }

bool WorkerTask_Delete(void** worker) {
  Debug_CheckPointer(worker);
  WorkerTaskStruct* self = WorkerTask_Self(*worker);
  Thread_AssertMainThread();
  Debug_AssertText(!self->requireJoin, "!WorkerTask->RequireJoin", "Worker task requires join before delete");
  *worker = nullptr;
  Unbind(self);
  EventQueue_RemoveInstance(nullptr, self);
  {
    std::lock_guard<std::mutex> hold(self->handOver);
    if (self->abandoned && !self->runFinished) {
      // The thread still runs the work and frees the record when it ends.
      self->released = true;
      return true;
    }
  }
  DestroyRecord(self);
  return true;
}

int32_t WorkerTask_GetAbandonedThreadCount() {
  Thread_AssertMainThread();
  ReapAbandonedThreads();
  return static_cast<int32_t>(g_abandonedThreads.size());
}

bool WorkerTask_SetJoinTimeout(int32_t milliseconds) {
  g_joinTimeoutMs = milliseconds > 0 ? milliseconds : kWorkerTaskJoinTimeoutMs;
  return true;
}
