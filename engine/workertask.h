// Worker tasks: the blocking part of one task on a thread of its own. A task type binds a worker to
// its task and fills in four callbacks; the worker prepares on the main thread when the task
// starts, runs the work on a thread named "WorkerTask" and hands the completion back to the main
// thread through the Global event queue. Completing the task is the complete callback's job,
// except on a cancel that the task type does not handle.
//
// States, and the function behind each edge:
//   created   --WorkerTask_SetTaskHandle-->            bound (delayed cancel set on the task)
//   bound     --"Task"/"Start", start callback true--> running on the worker thread (join required)
//   bound     --"Task"/"Start", start callback false--> completed at once (no thread)
//   running   --run callback returns-->                completion queued on the Global queue
//   queued    --EventQueue_Flush (main thread)-->      completed (complete callback)
//   any       --WorkerTask_Join-->                     joined (thread gone, or reported and left behind)
//   joined    --WorkerTask_Delete-->                   deleted (a still-queued completion is dropped)
//
// A cancel tells the thread to stop (its exit signal, which the run callback reads with
// Thread_WaitForExit(0)) and calls the cancel callback. WorkerTask_Join waits a bounded time: a
// run callback that does not return by then is logged at ERROR with the task's name and left to
// finish on its own; the worker stays alive until it does, and its completion is never delivered.
//
// Every function but WorkerTask_SetError, WorkerTask_SetErrorFromTranslate and WorkerTask_GetError
// runs on the main thread; those three are for the run callback too.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kWorkerTaskTag = 0x675C5107;
// The error id buffer (319 characters).
constexpr int32_t kWorkerTaskErrorSize = 320;
// How long WorkerTask_Join waits for a thread before it reports the work as stuck.
constexpr int32_t kWorkerTaskJoinTimeoutMs = 5000;

constexpr const char* kWorkerTaskErrorMissingArg = "Task_Error_MissingArg";
// Set when the worker thread cannot be started; the complete callback then reports it.
constexpr const char* kWorkerTaskErrorThreadStart = "Task_Error_ThreadStart";

// Start and cancel answer true to go on (start: run the thread; cancel: the type takes over the
// completion); the run callback's result is ignored.
typedef bool (*WorkerTaskCallback)(void* worker, void* user);
// The name of a numeric code of some domain, for example a platform error's class.
typedef const char* (*WorkerTaskTranslateFunction)(int32_t code);

bool WorkerTask_Create(void** out);
void* WorkerTask_AddRef(void* worker);
int32_t WorkerTask_Release(void** worker);
bool WorkerTask_GetInstanceId(void* worker, char* buffer, int32_t capacity);

// Binds the worker to a task (null unbinds): observes the task's "Task"/"Start" and "Task"/"Cancel".
bool WorkerTask_SetTaskHandle(void* worker, void* task);
bool WorkerTask_GetTaskHandle(void* worker, void** task);
bool WorkerTask_SetStartCallback(void* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetRunCallback(void* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetCancelCallback(void* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetCompleteCallback(void* worker, void* user, WorkerTaskCallback function);

// The error id: formatted (cut to 319 characters); "<domain>_<name>" from the translation, or
// "<domain>_<code>" when a non-zero code translates to "Unknown" or "None".
bool WorkerTask_SetError(void* worker, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool WorkerTask_SetErrorFromTranslate(void* worker, const char* domain, int32_t code,
                                      WorkerTaskTranslateFunction translate);
// True when the error is not empty.
bool WorkerTask_GetError(void* worker, char* buffer, int32_t capacity);
// True when the bound task has the argument; otherwise logs "%s argument not defined" on the task,
// sets "Task_Error_MissingArg" and answers false.
bool WorkerTask_RequireArgument(void* worker, const char* name);

// Tells the thread to exit and waits for it up to the join timeout. True when the thread is gone
// (or never ran). False when the work did not stop in time: it is logged at ERROR with the task's
// name, the thread is left to finish (the worker outlives it) and its completion is dropped; the
// caller must then leave alive whatever its run callback still uses. Either way the worker may
// be deleted afterwards.
bool WorkerTask_Join(void* worker);
bool WorkerTask_GetRequireJoin(void* worker);
// Aborts "Assertion failed (!WorkerTask->RequireJoin) Worker task requires join before delete"
// when a started thread was not joined; otherwise unbinds the task, drops a completion still
// queued, frees the worker and clears the handle.
bool WorkerTask_Delete(void** worker);

// Threads of work left running by a join that timed out: joins the ones that have finished since
// and answers how many still run.
int32_t WorkerTask_GetAbandonedThreadCount();
// Test hook: the join timeout in milliseconds (0 or less restores the default).
bool WorkerTask_SetJoinTimeout(int32_t milliseconds);
