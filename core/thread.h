// Worker threads of the core: each worker gets its own event queue and wake/exit/finished signals,
// a process-wide registry finds running workers by id, and the main thread is the one that ran Thread_Init.
#pragma once

#include <cstdint>

#include "core/core.h"

typedef struct ThreadStruct* Thread;

constexpr uint32_t kThreadTag = 0x25B3FA47;

// A worker's body; its result is the thread's exit code.
typedef int32_t (*ThreadFunction)(void* user);
// Called when a wake-up reaches a thread that has no worker record (the main thread, a finished
// worker, a foreign thread); event is true for Thread_SignalEvent, false for Thread_Signal.
typedef void (*ThreadUnhandledSignalCallback)(int32_t threadId, bool event);
// The monotonic clock the watchdog and the event queues read (seconds, Time_GetCurrent's scale).
typedef double (*ThreadClockFunction)();

// Life cycle of the registry; the thread calling Thread_Init becomes the main thread.
bool Thread_Init();
bool Thread_Remove();

// Starting and joining. A null out or function aborts "Pointer is NULL".
bool Thread_Begin(Thread* out, void* user, ThreadFunction function);
bool Thread_BeginEx(Thread* out, bool raisePriority, void* user, ThreadFunction function);
// The same for short work started often: the worker runs on a parked native thread when one is
// free, which parks again afterwards. It is a worker like any other (its own id, queue, signals;
// Thread_Join waits for it), only no native thread is made and torn down for it.
bool Thread_BeginPooled(Thread* out, void* user, ThreadFunction function);
// Waits up to timeoutMs for the worker to finish, joins it, drops the creator's reference and
// clears *handle. False when it has not finished in time (the handle stays valid).
bool Thread_Join(int32_t timeoutMs, Thread* handle);

// Waking and stopping by id.
bool Thread_SignalExit(int32_t threadId);
bool Thread_Signal(int32_t threadId);
bool Thread_SignalEvent(int32_t threadId);
// Waits on the calling thread's wake (or exit) signal; true when it was set.
bool Thread_Wait(int32_t timeoutMs);
bool Thread_WaitForExit(int32_t timeoutMs);

// The worker loop's pulse: records that the worker is alive and runs its due events.
bool Thread_Tick();
// Aborts when a listed worker has not ticked for more than 60 seconds.
bool Thread_CheckForDeadlock();

// Names the platform thread; must run on the named thread itself.
bool Thread_SetName(Thread thread, const char* name);
int32_t Thread_GetId(Thread thread);
int32_t Thread_GetCurrentId();
int32_t Thread_GetMainId();

// New references to event queues (released with EventQueue_Release); null when there is none.
// The main thread's queue is the Global queue, whose handle is null.
struct EventQueueStruct* Thread_GetEventQueueHandle(int32_t threadId);
struct EventQueueStruct* Thread_GetCurrentEventQueueHandle();
struct EventQueueStruct* Thread_GetMainEventQueueHandle();

// The host's wake-up for the main thread; null removes it.
bool Thread_SetUnhandledSignal(ThreadUnhandledSignalCallback callback);

// Test hook: replaces the clock behind Thread_GetTime (null restores Time_GetCurrent).
bool Thread_SetClockHook(ThreadClockFunction clock);
// Seconds on the monotonic clock (Time_GetCurrent unless a test replaced it).
double Thread_GetTime();

// Main-thread affinity: aborts "Assertion failed (Thread_GetMainId() == Thread_GetCurrentId())
// Function not on main thread" when called on any other thread.
#define Thread_AssertMainThread() \
  Debug_Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")
