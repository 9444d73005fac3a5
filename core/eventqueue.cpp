// Event queues: posting small callbacks to the thread that owns a queue, coalescing process events,
// cancelling by instance, and the owner's budgeted flush.
#include "core/eventqueue.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/str.h"

// One event: a fixed-size record with room for the largest payload, so an add costs one block.
struct EventQueueEventStruct {
  uint32_t Tag;
  EventQueueEventStruct* Next;
  EventQueueEventStruct* Previous;
  EventQueueCallback Callback;  // null marks a cancelled event
  void* Instance;
  double DueTime;
  const char* File;
  int32_t Line;
  int32_t PayloadSize;
  alignas(8) unsigned char Payload[kEventQueueMaxPayload];
};

constexpr int32_t kEventHeaderSize = static_cast<int32_t>(offsetof(EventQueueEventStruct, Payload));
static_assert(sizeof(EventQueueEventStruct) == EVENTQUEUE_MAXEVENTSIZE, "one event is one 128-byte block");

namespace {

// An intrusive list of events; the events link themselves, so moving a whole list costs nothing.
struct EventList {
  EventQueueEventStruct* Head = nullptr;
  EventQueueEventStruct* Tail = nullptr;
  int32_t Count = 0;

  bool Empty() const { return Head == nullptr; }

  void Append(EventQueueEventStruct* event) {
    event->Next = nullptr;
    event->Previous = Tail;
    if (Tail != nullptr) Tail->Next = event;
    else Head = event;
    Tail = event;
    Count++;
  }

  void Unlink(EventQueueEventStruct* event) {
    if (event->Previous != nullptr) event->Previous->Next = event->Next;
    else Head = event->Next;
    if (event->Next != nullptr) event->Next->Previous = event->Previous;
    else Tail = event->Previous;
    event->Next = event->Previous = nullptr;
    Count--;
  }

  // Moves every event of other behind this list's tail and leaves other empty.
  void Splice(EventList& other) {
    if (other.Empty()) return;
    if (Tail != nullptr) {
      Tail->Next = other.Head;
      other.Head->Previous = Tail;
    } else {
      Head = other.Head;
    }
    Tail = other.Tail;
    Count += other.Count;
    other = EventList();
  }

  // Clears the callback of every event of the instance.
  void Cancel(void* instance) {
    for (EventQueueEventStruct* event = Head; event != nullptr; event = event->Next) {
      if (event->Instance == instance) event->Callback = nullptr;
    }
  }
};

}  // namespace

struct EventQueueStruct {
  ClassHeader header;
  char Name[32];
  std::atomic<int32_t> ThreadId;
  int32_t GrowthCount;
  double FlushTimeout;
  CriticalSection Lock;
  EventList Pending;
  EventList InFlight;  // touched without the lock, by the owner alone, while a flush runs
  bool Flushing;       // guarded by Lock: a flush has taken events and not yet handed them back
};

EventQueue GlobalEventQueue = nullptr;

namespace {

constexpr double kDefaultFlushBudget = 0.1;

EventQueueStruct* EventQueue_Self(EventQueue handle) {
  return Class_CheckTagAs<EventQueueStruct>(handle, kEventQueueTag, __FILE__, __LINE__);
}

// A null handle stands for the Global queue.
EventQueueStruct* EventQueue_Resolve(EventQueue handle) {
  if (handle == nullptr) {
    Debug_CheckPointer(GlobalEventQueue);
    handle = GlobalEventQueue;
  }
  return EventQueue_Self(handle);
}

void EventQueue_FreeEvent(EventQueueEventStruct* event) {
  event->Tag = 0;
  Memory_Free(event, EVENTQUEUE_MAXEVENTSIZE);
}

bool EventQueue_DeleteFunction(void** handle) {
  return EventQueue_Delete(reinterpret_cast<EventQueue*>(handle));
}

// The one path of every add; merges into a queued event when compare finds an equal one.
bool EventQueue_AddEvent(EventQueue handle, void* instance, const void* payload, int32_t size,
                         EventQueueCallback callback, double dueTime, EventQueueCompareCallback compare,
                         const char* file, int32_t line) {
  EventQueueStruct* self = EventQueue_Resolve(handle);
  // 64-bit, so that negating the most negative size cannot wrap into an accepted one.
  int64_t internalEventSize = size < 0 ? -static_cast<int64_t>(size) : size;
  Debug_AssertText(kEventHeaderSize + internalEventSize <= EVENTQUEUE_MAXEVENTSIZE,
                   "sizeof(EventQueueEventStruct) + InternalEventSize <= EVENTQUEUE_MAXEVENTSIZE",
                   "Event exceed max size");
  bool hasPayload = payload != nullptr && size > 0;
  int32_t ownerId = 0;
  bool wakeOwner = false;
  bool queued = false;
  {
    core::ScopedCriticalSection hold(self->Lock);
    ownerId = self->ThreadId.load();
    EventQueueEventStruct* match = nullptr;
    if (compare != nullptr) {
      for (EventQueueEventStruct* event = self->Pending.Head; event != nullptr; event = event->Next) {
        // A cancelled event never runs: merging into it would lose the new one.
        if (event->Callback == nullptr) continue;
        if (compare(instance, payload, event->Instance, event->Payload)) {
          match = event;
          break;
        }
      }
    }
    if (match != nullptr) {
      // A merge that brings a later event forward to now must wake the owner like a new one would.
      if (dueTime < match->DueTime) {
        match->DueTime = dueTime;
        wakeOwner = dueTime <= Thread_GetTime();
      }
    } else {
      auto* event = static_cast<EventQueueEventStruct*>(Memory_Alloc(EVENTQUEUE_MAXEVENTSIZE));
      event->Tag = kEventQueueEventTag;
      event->DueTime = dueTime;
      event->Instance = instance;
      event->PayloadSize = hasPayload ? size : 0;
      if (hasPayload) memcpy(event->Payload, payload, static_cast<size_t>(size));
      event->Callback = callback;
      event->File = file;
      event->Line = line;
      self->Pending.Append(event);
      queued = true;
      wakeOwner = dueTime <= Thread_GetTime();
    }
  }
  if (wakeOwner) Thread_SignalEvent(ownerId);
  return queued;
}

// Runs or passes over one in-flight event; start is the time the flush began.
void EventQueue_RunEvent(EventQueueStruct* self, EventQueueEventStruct* event, double start) {
  if (event->DueTime > start && event->Callback != nullptr) return;
  self->InFlight.Unlink(event);
  if (event->Callback != nullptr) event->Callback(event->Instance, event->Payload);
  EventQueue_FreeEvent(event);
}

// Only a queued event that carries a function as its payload can be the same process event; the
// payload bytes of an event added without payload are left over from an earlier event.
bool EventQueue_SameProcess(void* newInstance, const void* newPayload, void* queuedInstance, void* queuedPayload) {
  const auto* queued = reinterpret_cast<const EventQueueEventStruct*>(static_cast<const unsigned char*>(queuedPayload) -
                                                                      kEventHeaderSize);
  return newInstance == queuedInstance && queued->PayloadSize == static_cast<int32_t>(sizeof(EventQueueCallback)) &&
         memcmp(newPayload, queuedPayload, sizeof(EventQueueCallback)) == 0;
}

}  // namespace

bool EventQueue_Init() {
  if (GlobalEventQueue != nullptr) return true;
  EventQueue queue = nullptr;
  EventQueue_Create(&queue);
  EventQueue_SetName(queue, "Global");
  EventQueue_SetFlushTimeout(queue, static_cast<double>(0.1f));
  GlobalEventQueue = queue;
  return true;
}

bool EventQueue_Remove() {
  if (GlobalEventQueue != nullptr) EventQueue_Release(&GlobalEventQueue);
  return true;
}

bool EventQueue_Create(EventQueue* out) {
  Debug_CheckPointer(out);
  EventQueueStruct* self = Class_Create(EventQueueStruct, kEventQueueTag, EventQueue_DeleteFunction, kClassCreateTracked);
  self->ThreadId = Thread_GetCurrentId();
  CriticalSection_Create(&self->Lock);
  *out = self;
  return true;
}

bool EventQueue_Delete(EventQueue* handle) {
  Debug_CheckPointer(handle);
  EventQueueStruct* self = EventQueue_Self(*handle);
  Class_UntrackInstance(self);
  if (self->GrowthCount > 0) {
    Log_Warning("Detected an increase of event queue [%s] while flushing events. This happened %d times\n",
                self->Name, self->GrowthCount);
  }
  {
    core::ScopedCriticalSection hold(self->Lock);
    while (!self->Pending.Empty()) {
      EventQueueEventStruct* event = self->Pending.Head;
      self->Pending.Unlink(event);
      EventQueue_FreeEvent(event);
    }
  }
  CriticalSection_Delete(&self->Lock);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

EventQueue EventQueue_AddRef(EventQueue queue) {
  return queue == nullptr ? nullptr : Class_AddRef(EventQueue_Self(queue));
}

int32_t EventQueue_Release(EventQueue* handle) {
  Debug_CheckPointer(handle);
  if (*handle != nullptr) EventQueue_Self(*handle);
  return Class_Release(handle);
}

bool EventQueue_SetName(EventQueue queue, const char* name) {
  EventQueueStruct* self = EventQueue_Self(queue);
  Debug_CheckPointer(name);
  core::ScopedCriticalSection hold(self->Lock);
  String_CopyLength(self->Name, name, static_cast<int32_t>(sizeof(self->Name)));
  return true;
}

bool EventQueue_SetThreadId(EventQueue queue, int32_t threadId) {
  EventQueueStruct* self = EventQueue_Self(queue);
  self->ThreadId = threadId;
  return true;
}

int32_t EventQueue_GetThreadId(EventQueue queue) {
  return EventQueue_Resolve(queue)->ThreadId.load();
}

bool EventQueue_SetFlushTimeout(EventQueue queue, double seconds) {
  EventQueueStruct* self = EventQueue_Resolve(queue);
  core::ScopedCriticalSection hold(self->Lock);
  self->FlushTimeout = seconds;
  return true;
}

bool EventQueue_GetInstanceId(EventQueue queue, char* buffer, int32_t length) {
  EventQueueStruct* self = EventQueue_Resolve(queue);
  Debug_CheckPointer(buffer);
  // Cut like every text copy, so a short buffer still holds a terminated text.
  String_CopyLength(buffer, self->header.InstanceId, length < kInstanceIdSize ? length : kInstanceIdSize);
  return true;
}

bool EventQueue_AddReal(EventQueue queue, void* instance, const void* payload, int32_t size,
                        EventQueueCallback callback, const char* file, int32_t line) {
  return EventQueue_AddEvent(queue, instance, payload, size, callback, Thread_GetTime(), nullptr, file, line);
}

bool EventQueue_AddTime(EventQueue queue, void* instance, const void* payload, int32_t size,
                        EventQueueCallback callback, double time) {
  return EventQueue_AddEvent(queue, instance, payload, size, callback, time, nullptr, __FILE__, __LINE__);
}

bool EventQueue_AddDelay(EventQueue queue, void* instance, const void* payload, int32_t size,
                         EventQueueCallback callback, double delay) {
  return EventQueue_AddEvent(queue, instance, payload, size, callback, Thread_GetTime() + delay, nullptr, __FILE__,
                             __LINE__);
}

bool EventQueue_AddUnique(EventQueue queue, void* instance, const void* payload, int32_t size,
                          EventQueueCallback callback, EventQueueCompareCallback compare) {
  return EventQueue_AddEvent(queue, instance, payload, size, callback, Thread_GetTime(), compare, __FILE__,
                             __LINE__);
}

bool EventQueue_AddProcess(EventQueue queue, void* instance, EventQueueCallback processFn) {
  EventQueue_AddEvent(queue, instance, &processFn, static_cast<int32_t>(sizeof(processFn)), processFn,
                      Thread_GetTime(), EventQueue_SameProcess, __FILE__, __LINE__);
  return true;
}

bool EventQueue_AddProcessByThreadId(int32_t threadId, void* instance, EventQueueCallback processFn) {
  EventQueue worker = Thread_GetEventQueueHandle(threadId);
  if (worker != nullptr) {
    EventQueue_AddProcess(worker, instance, processFn);
    EventQueue_Release(&worker);
    return true;
  }
  if (threadId != Thread_GetMainId()) return false;
  return EventQueue_AddProcess(nullptr, instance, processFn);
}

bool EventQueue_RemoveInstance(EventQueue queue, void* instance) {
  EventQueueStruct* self = EventQueue_Resolve(queue);
  if (Thread_GetCurrentId() == self->ThreadId.load()) {
    // The owner's own flush may be running (this call may come from one of its callbacks):
    // the in-flight list is the owner's, the pending list needs the lock.
    self->InFlight.Cancel(instance);
    core::ScopedCriticalSection hold(self->Lock);
    self->Pending.Cancel(instance);
    return true;
  }
  // Another thread: a running flush may be inside a callback of this instance, so wait until
  // it has handed its events back; afterwards every event of the instance is pending.
  CriticalSection_Lock(self->Lock);
  while (self->Flushing) {
    CriticalSection_Unlock(self->Lock);
    Platform_Yield();
    CriticalSection_Lock(self->Lock);
  }
  self->Pending.Cancel(instance);
  CriticalSection_Unlock(self->Lock);
  return true;
}

bool EventQueue_RemoveInstanceByThreadId(int32_t threadId, void* instance) {
  EventQueue worker = Thread_GetEventQueueHandle(threadId);
  if (worker != nullptr) {
    EventQueue_RemoveInstance(worker, instance);
    EventQueue_Release(&worker);
    return true;
  }
  if (threadId != Thread_GetMainId()) return false;
  return EventQueue_RemoveInstance(nullptr, instance);
}

bool EventQueue_Flush(EventQueue queue) {
  EventQueueStruct* self = EventQueue_Resolve(queue);
  double start = Thread_GetTime();
  Debug_AssertText(Thread_GetCurrentId() == self->ThreadId.load(), "Thread_GetCurrentId() == EventQueue->ThreadId",
                   "Unable to flush event queue on invalid thread");

  int32_t taken = 0;
  double budget = kDefaultFlushBudget;
  {
    core::ScopedCriticalSection hold(self->Lock);
    // A callback that flushes its own queue again (a nested run loop) would free events the
    // outer pass still walks; the nested call leaves them to the outer pass.
    if (self->Flushing) return false;
    if (self->FlushTimeout > 0) budget = self->FlushTimeout;
    self->InFlight.Splice(self->Pending);
    taken = self->InFlight.Count;
    if (taken == 0) return true;
    self->Flushing = true;
  }

  double deadline = start + budget;
  for (EventQueueEventStruct* event = self->InFlight.Head; event != nullptr;) {
    EventQueueEventStruct* next = event->Next;
    EventQueue_RunEvent(self, event, start);
    if (Thread_GetTime() > deadline) break;
    event = next;
  }

  CriticalSection_Lock(self->Lock);
  if (!self->InFlight.Empty()) {
    EventList joined;
    joined.Splice(self->InFlight);
    joined.Splice(self->Pending);
    if (joined.Count <= taken) {
      self->Pending = joined;
    } else {
      if (self->GrowthCount == 0) {
        Log_Warning("Detected an increase of event queue [%s] while flushing events. This may result in an "
                    "unresponsive application\n",
                    self->Name);
      }
      self->GrowthCount++;
      self->InFlight = joined;
      CriticalSection_Unlock(self->Lock);
      // Catch up on half of what was taken, without looking at the clock, so a queue that is fed
      // faster than its budget allows still makes progress.
      int32_t catchUp = taken >= 2 ? taken / 2 : 0;
      EventQueueEventStruct* event = self->InFlight.Head;
      for (int32_t visited = 0; visited < catchUp && event != nullptr; visited++) {
        EventQueueEventStruct* next = event->Next;
        EventQueue_RunEvent(self, event, start);
        event = next;
      }
      CriticalSection_Lock(self->Lock);
      self->InFlight.Splice(self->Pending);
      self->Pending = self->InFlight;
      self->InFlight = EventList();
    }
  }
  self->Flushing = false;
  bool empty = self->Pending.Empty();
  CriticalSection_Unlock(self->Lock);
  return empty;
}
