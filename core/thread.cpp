// Worker threads: start, registry of running workers, wake/exit/finished signals, each worker's
// own event queue, joining, and the watchdog for workers that stopped ticking.
#include "core/thread.h"

#include <atomic>
#include <new>

#include "core/core-class.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/linux/signal.h"
#include "core/str.h"
#include "core/time.h"

// A worker's record. Life: created and listed (Thread_BeginEx) -> running its function ->
// unlisted when the function returns -> draining its queue -> finished (finished signal) ->
// freed when both the thread's own reference and the creator's (dropped by Thread_Join) are gone.
struct ThreadStruct {
  uint32_t Tag;
  Signal WakeSignal;      // auto-reset; consumed by Thread_Wait
  Signal ExitSignal;      // manual reset; stays set once set
  Signal FinishedSignal;  // manual reset; waited on by Thread_Join
  int32_t RefCount;       // changed only atomically
  int32_t Id;
  std::atomic<double> LastTickTime;
  void* PlatformThread;
  EventQueue Queue;
  void* User;
  ThreadFunction Function;
  bool RaisePriority;
  ThreadStruct* Next;
  ThreadStruct* Previous;
};

namespace {

constexpr double kDeadlockSeconds = 60.0;

// The registry of running workers; the main thread is represented by its two signals.
struct ThreadRegistry {
  int32_t MainId = 0;
  Signal MainWakeSignal = nullptr;
  Signal MainExitSignal = nullptr;
  CriticalSection Lock = nullptr;
  std::atomic<ThreadUnhandledSignalCallback> UnhandledSignal{nullptr};
  ThreadStruct* Head = nullptr;
  ThreadStruct* Tail = nullptr;
  int32_t Count = 0;
};

ThreadRegistry* g_thread = nullptr;
std::atomic<int32_t> g_mainThreadId{0};
std::atomic<ThreadClockFunction> g_clockHook{nullptr};
thread_local ThreadStruct* current_thread = nullptr;

ThreadStruct* Thread_Self(void* handle) {
  return static_cast<ThreadStruct*>(Class_CheckBareTag(handle, kThreadTag, __FILE__, __LINE__));
}

ThreadStruct* Thread_AddRefRecord(ThreadStruct* thread) {
  if (thread != nullptr) Platform_Increment(&thread->RefCount);
  return thread;
}

// Drops one reference and clears the handle; the last one tears the record down.
void Thread_ReleaseRecord(ThreadStruct** handle) {
  ThreadStruct* self = Thread_Self(*handle);
  *handle = nullptr;
  if (Platform_Decrement(&self->RefCount) > 0) return;
  if (self->Queue != nullptr) EventQueue_Release(&self->Queue);
  if (self->WakeSignal != nullptr) Signal_Delete(&self->WakeSignal);
  if (self->ExitSignal != nullptr) Signal_Delete(&self->ExitSignal);
  if (self->FinishedSignal != nullptr) Signal_Delete(&self->FinishedSignal);
  if (self->PlatformThread != nullptr) Platform_ThreadEnd(&self->PlatformThread);
  self->Tag = 0;
  self->~ThreadStruct();
  Memory_Free(self, static_cast<int32_t>(sizeof(ThreadStruct)));
}

void Thread_Unlist(ThreadStruct* thread) {
  if (thread->Previous != nullptr) thread->Previous->Next = thread->Next;
  else g_thread->Head = thread->Next;
  if (thread->Next != nullptr) thread->Next->Previous = thread->Previous;
  else g_thread->Tail = thread->Previous;
  thread->Next = thread->Previous = nullptr;
  g_thread->Count--;
}

// A new reference to the listed worker with that id; the main thread is never found.
ThreadStruct* Thread_Find(int32_t threadId) {
  if (threadId == Thread_GetCurrentId()) return Thread_AddRefRecord(current_thread);
  if (g_thread == nullptr) return nullptr;
  core::ScopedCriticalSection hold(g_thread->Lock);
  for (ThreadStruct* thread = g_thread->Head; thread != nullptr; thread = thread->Next) {
    if (thread->Id == threadId) return Thread_AddRefRecord(thread);
  }
  return nullptr;
}

// Wakes the worker with that id, or the main thread (and the host's hook) when no worker has it.
bool Thread_Wake(int32_t threadId, bool event) {
  ThreadStruct* found = Thread_Find(threadId);
  if (found != nullptr) {
    Signal_Set(found->WakeSignal, true);
    Thread_ReleaseRecord(&found);
    return true;
  }
  if (g_thread == nullptr) return true;
  Signal_Set(g_thread->MainWakeSignal, true);
  ThreadUnhandledSignalCallback callback = g_thread->UnhandledSignal.load();
  if (callback != nullptr) callback(threadId, event);
  return true;
}

bool Thread_WaitOn(Signal signal, int32_t timeoutMs) {
  bool signaled = false;
  Signal_Wait(signal, &signaled, timeoutMs);
  return signaled;
}

// The body every worker runs on its new thread.
int32_t Thread_Entry(void* user) {
  ThreadStruct* self = static_cast<ThreadStruct*>(user);
  int32_t threadId = Thread_GetCurrentId();
  current_thread = self;
  // The creator holds the registry lock until the record is listed; passing it means we are.
  CriticalSection_Lock(g_thread->Lock);
  CriticalSection_Unlock(g_thread->Lock);

  char name[32];
  String_Print(name, static_cast<int32_t>(sizeof(name)), "Thread-%d", threadId);
  EventQueue_SetThreadId(self->Queue, threadId);
  EventQueue_SetName(self->Queue, name);
  Platform_ThreadContainerStart(self->PlatformThread, self->RaisePriority);

  int32_t result = self->Function(self->User);

  {
    core::ScopedCriticalSection hold(g_thread->Lock);
    Thread_Unlist(self);
  }
  // Nobody finds this worker by id any more, so its wake signal stays quiet: poll until the
  // queue (including events not yet due) has run dry.
  while (!EventQueue_Flush(self->Queue)) Thread_WaitOn(self->WakeSignal, 1);
  Platform_ThreadContainerEnd(self->PlatformThread, result);
  Signal_Set(self->FinishedSignal, true);
  Thread_ReleaseRecord(&current_thread);
  return result;
}

// Lists a new worker record and starts its function on a new native thread, or on a pooled one.
bool Thread_BeginOn(Thread* out, bool raisePriority, bool pooled, void* user, ThreadFunction function) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(function);
  Debug_CheckPointer(g_thread);
  core::ScopedCriticalSection hold(g_thread->Lock);

  void* memory = Memory_AllocZero(static_cast<int32_t>(sizeof(ThreadStruct)));
  ThreadStruct* self = new (memory) ThreadStruct();
  self->Tag = kThreadTag;
  self->Function = function;
  self->RaisePriority = raisePriority;
  self->User = user;
  self->LastTickTime = Thread_GetTime();
  self->RefCount = 2;
  Signal_Create(&self->WakeSignal);
  Signal_SetAutoReset(self->WakeSignal, true);
  Signal_Set(self->WakeSignal, false);
  Signal_Create(&self->ExitSignal);
  Signal_Create(&self->FinishedSignal);
  EventQueue_Create(&self->Queue);
  *out = self;

  uint32_t platformId = 0;
  bool started = pooled ? Platform_ThreadBeginPooled(Thread_Entry, self, &platformId, &self->PlatformThread)
                        : Platform_ThreadBegin(Thread_Entry, self, &platformId, &self->PlatformThread);
  if (!started) {
    self->RefCount = 1;
    Thread_ReleaseRecord(&self);
    *out = nullptr;
    return false;
  }
  self->Id = static_cast<int32_t>(platformId);
  // Hand the queue over now rather than only from the new thread: an event posted as soon as
  // Thread_Begin returns must wake the worker, not its creator.
  EventQueue_SetThreadId(self->Queue, self->Id);
  self->Previous = g_thread->Tail;
  if (g_thread->Tail != nullptr) g_thread->Tail->Next = self;
  else g_thread->Head = self;
  g_thread->Tail = self;
  g_thread->Count++;
  return true;
}

}  // namespace

bool Thread_Init() {
  if (g_thread != nullptr) return false;
  auto* registry = new ThreadRegistry();
  registry->MainId = Thread_GetCurrentId();
  Signal_Create(&registry->MainWakeSignal);
  Signal_SetAutoReset(registry->MainWakeSignal, true);
  Signal_Create(&registry->MainExitSignal);
  CriticalSection_Create(&registry->Lock);
  g_mainThreadId = registry->MainId;
  g_thread = registry;
  return true;
}

bool Thread_Remove() {
  if (g_thread == nullptr) return true;
  ThreadRegistry* registry = g_thread;
  g_thread = nullptr;
  Signal_Delete(&registry->MainWakeSignal);
  Signal_Delete(&registry->MainExitSignal);
  CriticalSection_Delete(&registry->Lock);
  delete registry;
  return true;
}

bool Thread_Begin(Thread* out, void* user, ThreadFunction function) {
  return Thread_BeginEx(out, false, user, function);
}

bool Thread_BeginEx(Thread* out, bool raisePriority, void* user, ThreadFunction function) {
  return Thread_BeginOn(out, raisePriority, false, user, function);
}

bool Thread_BeginPooled(Thread* out, void* user, ThreadFunction function) {
  return Thread_BeginOn(out, false, true, user, function);
}

bool Thread_Join(int32_t timeoutMs, Thread* handle) {
  Debug_CheckPointer(handle);
  if (*handle == nullptr) return true;
  ThreadStruct* self = Thread_Self(*handle);
  if (!Thread_WaitOn(self->FinishedSignal, timeoutMs)) return false;
  if (!Platform_ThreadJoin(self->PlatformThread)) return false;
  Thread_ReleaseRecord(handle);
  return true;
}

bool Thread_SignalExit(int32_t threadId) {
  ThreadStruct* found = Thread_Find(threadId);
  if (found == nullptr) return false;
  Signal_Set(found->ExitSignal, true);
  Signal_Set(found->WakeSignal, true);
  Thread_ReleaseRecord(&found);
  return true;
}

bool Thread_Signal(int32_t threadId) {
  return Thread_Wake(threadId, false);
}

bool Thread_SignalEvent(int32_t threadId) {
  return Thread_Wake(threadId, true);
}

bool Thread_Wait(int32_t timeoutMs) {
  if (current_thread != nullptr) return Thread_WaitOn(current_thread->WakeSignal, timeoutMs);
  Debug_CheckPointer(g_thread);
  return Thread_WaitOn(g_thread->MainWakeSignal, timeoutMs);
}

bool Thread_WaitForExit(int32_t timeoutMs) {
  if (current_thread != nullptr) return Thread_WaitOn(current_thread->ExitSignal, timeoutMs);
  Debug_CheckPointer(g_thread);
  return Thread_WaitOn(g_thread->MainExitSignal, timeoutMs);
}

bool Thread_Tick() {
  ThreadStruct* self = current_thread;
  Debug_CheckPointer(self);
  Platform_ThreadTick(self->PlatformThread);
  self->LastTickTime = Thread_GetTime();
  EventQueue_Flush(self->Queue);
  return true;
}

bool Thread_CheckForDeadlock() {
  double current_time = Thread_GetTime();
  Debug_CheckPointer(g_thread);
  core::ScopedCriticalSection hold(g_thread->Lock);
  for (ThreadStruct* thread = g_thread->Head; thread != nullptr; thread = thread->Next) {
    Debug_AssertText(current_time - thread->LastTickTime.load() <= kDeadlockSeconds,
                     "current_time - thread->last_tick_time <= 60.0F", "Deadlock detected on thread %d",
                     thread->Id);
  }
  return true;
}

bool Thread_SetName(Thread thread, const char* name) {
  ThreadStruct* self = Thread_Self(thread);
  return Platform_ThreadSetDescription(self->PlatformThread, static_cast<uint32_t>(self->Id), name);
}

int32_t Thread_GetId(Thread thread) {
  if (thread == nullptr) return 0;
  return Thread_Self(thread)->Id;
}

int32_t Thread_GetCurrentId() {
  return static_cast<int32_t>(Platform_ThreadGetCurrentId());
}

int32_t Thread_GetMainId() {
  return g_mainThreadId.load();
}

EventQueue Thread_GetEventQueueHandle(int32_t threadId) {
  ThreadStruct* found = Thread_Find(threadId);
  if (found == nullptr) return nullptr;
  EventQueue queue = EventQueue_AddRef(found->Queue);
  Thread_ReleaseRecord(&found);
  return queue;
}

EventQueue Thread_GetCurrentEventQueueHandle() {
  return current_thread == nullptr ? nullptr : EventQueue_AddRef(current_thread->Queue);
}

EventQueue Thread_GetMainEventQueueHandle() {
  return nullptr;
}

bool Thread_SetUnhandledSignal(ThreadUnhandledSignalCallback callback) {
  Debug_CheckPointer(g_thread);
  g_thread->UnhandledSignal = callback;
  return true;
}

bool Thread_SetClockHook(ThreadClockFunction clock) {
  g_clockHook = clock;
  return true;
}

double Thread_GetTime() {
  ThreadClockFunction clock = g_clockHook.load();
  return clock != nullptr ? clock() : Time_GetCurrent();
}
