// The repository task types. RepositoryTask owns one Repository and runs its state machine on the
// task's worker thread: configure (on the main thread, while the thread waits) → start → refresh
// or erase → for a sync: refresh done → sync start → sync → shut down → thread ends → result on
// the main thread. RepositoryFileCheck walks a local metafile's file list against the disk.
//
// Threads: the main thread reaches the repository only through requests on the thread's queue
// (start, sync start, pause, resume) and the shutdown flag; the thread reaches the task only
// through events on the main queue (configuration, refresh done, stall, unstall, error, progress),
// notifications fired after a delay (never a blocking fire: the main thread may be joining this
// thread) and the task's log. What the thread must know of the task (its error count, whether it
// was cancelled) it reads from atomics the main thread keeps up to date.
#include "workflow/repositoryt.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "base/repository.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/meterrw.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/certstore.h"
#include "engine/task.h"
#include "engine/workertask.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

// Notification types the module observes: "Task" notifications come from the task's instance id,
// "Repository" ones from the repository's.
constexpr const char* kTaskType = "Task";
constexpr const char* kRepositoryType = "Repository";
// Items of the repository's configuration that keep their braces: the storages fill them per piece.
constexpr const char* kExpandFilter = "*.pieceFormat;*.deltaFormat";
// Default shares of the overall progress for the copy, apply and clean phases, together 1.0.
// RepositoryTask_ReadPhases replaces them from the application configuration and then from the
// task's "phases" argument.
constexpr double kDefaultCopyWeight = 0.8f;
constexpr double kDefaultApplyWeight = 0.12f;
constexpr double kDefaultCleanWeight = 0.08f;
// Progress stops here until the final status. With 0.999 of the work counted, the status still
// shows 0.99; only the last build of a run that was not cancelled writes 1.0.
constexpr double kProgressCeiling = 0.99f;
// Stall times handed to the repository when the task has no "stallTime" argument: the first for a
// check, the second for sync and erase.
constexpr double kCheckStallTime = 60;
constexpr double kStallTime = 30;
// Least time, in Thread_GetTime's unit, between two status builds on the thread; the final build
// ignores it.
constexpr double kStatusInterval = 1;
// Pause at the top of each turn of the repository loop, before the thread's own events and
// Repository_Process.
constexpr int32_t kLoopWaitMs = 1;
// A waiting hand-over wakes at least this often to test the closing flag and its limit, even when
// nothing notifies it.
constexpr int32_t kHandOverSliceMs = 10;
// Bound on how long the IO worker waits for the main thread to expand a catalog's configuration.
constexpr int32_t kCatalogExpandWaitMs = 5000;

// ---- A request one thread hands to the main thread and waits for ------------------------------
//
// The waiting side gives up after a bound, or at once when its module is being deleted: the main
// thread may then be inside that delete, joining the waiting thread. The main side runs the
// request only while the waiter still waits, so a request given up is never run afterwards.
class MainThreadHandOver {
 public:
  // Waiting side, before it posts the request.
  void Arm() {
    // Begin only runs a pending request, so arming after the post could let the main side find the
    // state idle, or kDone from an earlier use, and skip the request.
    std::lock_guard<std::mutex> hold(lock_);
    state_ = State::kPending;
  }
  // Waiting side: true when the main thread ran the request; false when given up.
  bool Wait(const std::atomic<bool>& closing, int32_t limitMs) {
    // One lock guards the state for both sides; wait_for releases it between slices.
    std::unique_lock<std::mutex> hold(lock_);
    // waited counts slices, not clock time: a slice cut short by a notify still adds 10. With a
    // limit of 5000, the waiter gives up after 500 turns that found the request still pending.
    for (int32_t waited = 0;; waited += kHandOverSliceMs) {
      if (state_ == State::kDone) return true;
      // A request the main thread has begun is finished there without waiting on anything.
      if (state_ == State::kPending && (closing.load() || waited >= limitMs)) {
        // Abandoned keeps a later Begin from running the request after the waiter has cleared what
        // it lent, such as catalogToExpand.
        state_ = State::kAbandoned;
        return false;
      }
      changed_.wait_for(hold, std::chrono::milliseconds(kHandOverSliceMs));
    }
  }
  // Main side: true when the request is to be run now.
  bool Begin() {
    // Only a pending request moves on. For an idle, abandoned or finished one Begin returns false,
    // and the event returns without touching the module's lent data.
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::kPending) return false;
    state_ = State::kRunning;
    return true;
  }
  // The notify comes after the lock is dropped. Even without it, the waiter sees kDone on its next
  // slice.
  void End() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      state_ = State::kDone;
    }
    changed_.notify_all();
  }

 private:
  // kIdle holds before the first Arm. While the state is kRunning the waiter has no bound and
  // stays until End.
  enum class State { kIdle, kPending, kRunning, kDone, kAbandoned };
  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = State::kIdle;
};

// The repository's last error as the thread saw it, carried to the main thread in an event.
struct LastErrorEvent {
  // Filled on the thread by LastError and handed to the main thread as an event payload of its own
  // size. A code of 0 or less means there is no web error to translate.
  int32_t source = 0;
  int32_t type = 0;
  int32_t code = 0;
  int32_t extendedCode = 0;
};

// One of the three progress phases: an optional text that replaces the status while the phase
// runs, and the phase's share of the overall progress.
struct Phase {
  char status[kRepositoryTaskPhaseStatusSize] = "";
  double weight = 0;
};

// Indexes into phases[]. kPhaseNames gives each phase's key in the task's "phases" argument, while
// the dump keys read in AddRunningPhase are "copy", "apply" and "cleanup".
enum PhaseIndex { kPhaseCopy = 0, kPhaseApply = 1, kPhaseClean = 2 };
constexpr const char* kPhaseNames[] = {"copy", "apply", "clean"};

}  // namespace

// State of one repository task, reached by the main thread's callbacks and by the worker thread;
// the thread's view of the task goes through the atomic fields.
struct RepositoryTaskModule {
  ClassHeader header;
  void* task;  // borrowed: the task owns the module
  InstanceId taskId;
  // Worker task that runs RepositoryTask_Thread_OnWork on its thread and calls back OnStart,
  // OnCancel and OnComplete.
  void* worker;
  void* repository;  // released when the task ends
  // Sender id of the repository's notifications, both those this module fires ("Status",
  // "OutOfDate", "UpToDate", "Shutdown") and those it observes ("Pause", "Resume").
  InstanceId repositoryId;
  // The thread's queue while the thread runs; null before and after.
  std::mutex queueLock;
  EventQueue threadQueue;
  // Refilled from the application configuration by each configuration step and lent to the
  // repository; the thread takes it back with a null handle as it ends.
  void* config;           // case-insensitive copy of the application configuration
  // Built anew by each status update and reset at its end, so the keys of a phase that stopped
  // running do not linger.
  void* scratchStatus;    // thread only
  // Synced from scratchStatus. Its change callbacks set statusChanged, and it is the dictionary
  // fired with "Status" and read for "stateFlags" and "stallTime".
  void* publishedStatus;  // thread while it runs; main thread after
  // Limit on the published "stallTime" beyond which a sync fails with the stall-timeout error; 0
  // or less turns the rule off.
  double stallTimeout;
  // Thread_GetTime before which a non-final status update does nothing. The configuration step
  // sets it, then each build moves it one interval on.
  double nextStatusTime;
  Phase phases[3];
  // Set in OnStart: erase for the "RepositoryErase" type, check per RepositoryTask_IsCheck. Both
  // threads read them afterwards.
  bool erase;
  bool check;
  bool statusChanged;  // thread only
  // Set when NoLocalId or OutOfDate rises during the run; a later sync that ends without errors
  // then fires "UpToDate" with check false.
  std::atomic<bool> outOfDateSeen;
  std::atomic<bool> closing;            // the task is being deleted
  std::atomic<bool> shutdownRequested;  // the main thread asks the thread to shut down
  // Set by OnCancel. It keeps the final progress below 1.0, has the cancelled error re-added after
  // an unstall, and skips the end-of-run out-of-date error.
  std::atomic<bool> cancelled;
  std::atomic<int32_t> taskErrorCount;  // the task's error count, kept by the main thread
  // configHandOver carries the configuration step and catalogHandOver the catalog expansion, each
  // one request at a time.
  MainThreadHandOver configHandOver;
  MainThreadHandOver catalogHandOver;
  void* catalogToExpand;  // lent by the catalog build for the length of its hand-over
};

// State of one RepositoryFileCheck: the paths and options read in OnStart, the walk's result, and
// the metafile text and document passed through the main thread for decoding.
struct RepositoryFileCheckModule {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* worker;
  // 0 until cancelled or deleted, then 1; the walk tests it before each entry.
  std::atomic<int32_t> cancel;
  char metafile[kRepositoryFileCheckPathSize];
  char path[kRepositoryFileCheckPathSize];
  bool timestamp;
  // Result of the walk: true only when every entry matched and nothing stopped the walk. It picks
  // the "valid" or "notValid" sub-action.
  bool valid;
  std::atomic<bool> closing;
  MainThreadHandOver decodeHandOver;
  std::string text;  // the metafile's bytes, decoded on the main thread
  // Created and filled on the main thread during the decode hand-over. The thread reads it only
  // after Wait reported the hand-over done, and RepositoryFileCheck_Delete releases it.
  void* document;    // the decoded metafile
  // Whether Task_DecodeJSON succeeded; it is read only after a hand-over that completed.
  bool decoded;
};

namespace {

RepositoryTaskModule* RepositoryTask_Self(void* handle) {
  return Class_CheckTagAs<RepositoryTaskModule>(handle, kRepositoryTaskTag, __FILE__, __LINE__);
}

RepositoryFileCheckModule* RepositoryFileCheck_Self(void* handle) {
  return Class_CheckTagAs<RepositoryFileCheckModule>(handle, kRepositoryFileCheckTag, __FILE__, __LINE__);
}

// Adapter with the signature String_ExpandDictionaryFiltered takes: the task resolves each {key}
// found.
bool ExpandTaskKey(void* task, const char* name, const char* arguments, char* output, int32_t size) {
  return Task_ExpandKey(task, name, arguments, output, size);
}

// A copy of the task's arguments with {key} references expanded, except the storages' formats.
void* NewExpandedArguments(void* task) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* copy = nullptr;
  Dictionary_Create(&copy);
  if (arguments != nullptr) Dictionary_Merge(copy, arguments, kDictionaryMergeOverwrite);
  // Items matched by kExpandFilter keep their text unexpanded.
  String_ExpandDictionaryFiltered(copy, kExpandFilter, task, ExpandTaskKey);
  return copy;
}

// The main thread's mirror of the task's error count, read by the thread's check rule.
void RepositoryTask_SyncErrorCount(RepositoryTaskModule* self) {
  // Called after each change the main thread makes to the task's errors (repository errors,
  // unstall, cancel, the task's "Error"), so the thread's check rule reads a current count.
  self->taskErrorCount.store(Task_GetErrorCount(self->task));
}

// ---- Requests to the thread -----------------------------------------------------------------

bool RepositoryTask_PostToThread(RepositoryTaskModule* self, EventQueueCallback callback, const void* payload,
                                 int32_t size) {
  // The lock keeps a post from racing the thread as it sets or clears threadQueue. Before the
  // thread starts and after it ends, the request is dropped and false is returned.
  std::lock_guard<std::mutex> hold(self->queueLock);
  if (self->threadQueue == nullptr) return false;
  return EventQueue_Add(self->threadQueue, self, payload, size, callback);
}

// Runs on the thread after a successful configuration. The repository is reset, builds a catalog
// unless this is a check, and goes active; then it erases for RepositoryErase or refreshes
// otherwise.
void RepositoryTask_EventQueue_Start(void* instance, void*) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  void* repo = self->repository;
  Repository_Reset(repo);
  if (!self->check) Repository_SetCatalog(repo, true);
  Repository_SetActive(repo, true);
  if (self->erase) {
    Repository_SetErase(repo, true);
  } else {
    Repository_SetRefresh(repo, true);
  }
}

// Runs on the thread after the refresh, with the "repair" argument as payload. Without repair, a
// repository that has its local id and is not out of date has nothing to sync and shuts down;
// otherwise delta and mask are used. Repair turns both off and syncs anyway.
void RepositoryTask_EventQueue_SyncStart(void* instance, void* payload) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  bool repair = *static_cast<bool*>(payload);
  void* repo = self->repository;
  if (!repair) {
    if ((Repository_GetStateFlags(repo) & (kRepositoryStateNoLocalId | kRepositoryStateOutOfDate)) == 0) {
      Repository_Shutdown(repo);
      return;
    }
    Repository_SetDelta(repo, true);
    Repository_SetMask(repo, true);
  } else {
    Repository_SetDelta(repo, false);
    Repository_SetMask(repo, false);
  }
  Repository_SetSync(repo, true);
}

// Pause (false) and resume (true) requests, from either the task's or the repository's
// notifications.
void RepositoryTask_EventQueue_SetActive(void* instance, void* payload) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  Repository_SetActive(self->repository, *static_cast<bool*>(payload));
}

// The loop reads the flag at the top of each turn and then calls Repository_Shutdown on the thread
// itself.
void RepositoryTask_RequestShutdown(RepositoryTaskModule* self) { self->shutdownRequested.store(true); }

// ---- Main-thread events ---------------------------------------------------------------------

void RepositoryTask_AddErrorFromRepository(RepositoryTaskModule* self, const LastErrorEvent& last) {
  // Source and type each add an error. A web error code adds one only when above 0, and the OS
  // code only under kWebGetErrorOS. The mirror is refreshed last so the check rule sees them all.
  void* task = self->task;
  Task_AddErrorFromTranslate(task, "Repository_ErrorSource", last.source, Repository_TranslateSource);
  Task_AddErrorFromTranslate(task, "Repository_ErrorType", last.type, WebGet_TranslateRequestType);
  if (last.code > 0) {
    Task_AddErrorFromTranslate(task, "WebGet_Error", last.code, WebGet_TranslateError);
    if (last.code == kWebGetErrorOS) {
      Task_AddErrorFromTranslate(task, "Platform_Error", last.extendedCode, Platform_TranslateError);
    }
  }
  RepositoryTask_SyncErrorCount(self);
}

// The configuration step, while the thread waits for it.
void RepositoryTask_EventQueue_Config(void* instance, void*) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  // Returns at once when the thread already gave up (closing or the wait's bound), so nothing is
  // lent to a repository whose thread has moved on.
  if (!self->configHandOver.Begin()) return;
  void* repo = self->repository;
  // Reset first, so values removed from the application configuration since the last step do not
  // survive.
  Dictionary_Reset(self->config);
  void* appConfig = nullptr;
  if (WorkflowApp_GetConfigHandle(&appConfig) && appConfig != nullptr) {
    Dictionary_Merge(self->config, appConfig, kDictionaryMergeOverwrite);
  }
  Repository_SetConfigHandle(repo, self->config);
  MeterRW local = nullptr;
  MeterRW remote = nullptr;
  // The repository's local and remote meters get the application's meters as parents when the
  // application has them.
  if (WorkflowApp_GetLocalMeterRWHandle(&local) && local != nullptr) {
    MeterRW_SetParentHandle(Repository_LocalGetMeterRWHandle(repo), local);
  }
  if (WorkflowApp_GetRemoteMeterRWHandle(&remote) && remote != nullptr) {
    MeterRW_SetParentHandle(Repository_RemoteGetMeterRWHandle(repo), remote);
  }
  // The first status build then comes on the thread's first loop turn.
  self->nextStatusTime = Thread_GetTime();
  void* arguments = NewExpandedArguments(self->task);
  // If the repository refuses the arguments, the thread is asked to shut down instead of starting,
  // and its loop sees the flag.
  if (Repository_SetConfigDictionaryHandle(repo, arguments)) {
    RepositoryTask_PostToThread(self, RepositoryTask_EventQueue_Start, nullptr, 0);
  } else {
    RepositoryTask_RequestShutdown(self);
  }
  Dictionary_Release(&arguments);
  // End comes last, so the thread resumes only after the start request is queued or the shutdown
  // is asked.
  self->configHandOver.End();
}

// A check ends after its refresh. Other tasks ask the thread to start the sync, with repair false
// when the argument is absent. The flags in the payload are not read here.
void RepositoryTask_EventQueue_RefreshDone(void* instance, void*) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  if (self->check) {
    RepositoryTask_RequestShutdown(self);
    return;
  }
  bool repair = false;
  Task_GetBooleanArgument(self->task, "repair", &repair);
  RepositoryTask_PostToThread(self, RepositoryTask_EventQueue_SyncStart, &repair, sizeof repair);
}

// A copy of the source without private items and without anything that opens doors.
void MergeScrubbed(void* event, const char* key, void* source) {
  void* target = nullptr;
  Dictionary_AddDictionary(event, key, &target, nullptr);
  if (source != nullptr) Dictionary_Merge(target, source, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  Analytics_ScrubCredentials(target);
}

// Private tasks send nothing. The event carries the expanded arguments, the task's current status
// and the workflow's analytics, each scrubbed.
void RepositoryTask_SendStalled(RepositoryTaskModule* self) {
  bool isPrivate = false;
  Task_GetPrivate(self->task, &isPrivate);
  if (isPrivate) return;
  core::ScopedDictionary event;
  void* arguments = NewExpandedArguments(self->task);
  MergeScrubbed(event.get(), "arguments", arguments);
  Dictionary_Release(&arguments);
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(self->task, &status);
  MergeScrubbed(event.get(), "status", status);
  void* workflow = nullptr;
  void* analytics = nullptr;
  if (Task_GetWorkflowHandle(self->task, &workflow) && workflow != nullptr) {
    Workflow_GetAnalyticsDictionaryHandle(workflow, &analytics);
  }
  MergeScrubbed(event.get(), "analytics", analytics);
  Analytics_SendEvent(kRepositorySyncStalledEvent, event.get());
}

// Runs when the stall flag rises: errors from the repository's last error, then the stalled
// analytics event.
void RepositoryTask_EventQueue_Stall(void* instance, void* payload) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  RepositoryTask_AddErrorFromRepository(self, *static_cast<LastErrorEvent*>(payload));
  RepositoryTask_SendStalled(self);
}

// Runs when the stall flag falls. The mirror refresh at the end lets the check rule see the
// cleared count.
void RepositoryTask_EventQueue_Unstall(void* instance, void*) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  Task_ClearErrors(self->task);
  // Clearing the stall's errors must not make a cancelled task pass for one that was not.
  if (self->cancelled.load()) Task_AddError(self->task, "%s", kTaskErrorCancelled);
  RepositoryTask_SyncErrorCount(self);
}

// An error the thread reports outside a stall: a check that holds an error, or a sync that ended
// out of date.
void RepositoryTask_EventQueue_Error(void* instance, void* payload) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  RepositoryTask_AddErrorFromRepository(self, *static_cast<LastErrorEvent*>(payload));
}

// The catalog's configuration expanded in the task's context, on the main thread that owns it.
void RepositoryTask_EventQueue_ExpandCatalog(void* instance, void*) {
  RepositoryTaskModule* self = RepositoryTask_Self(instance);
  // catalogToExpand is lent only while the IO worker waits, so an abandoned hand-over must not
  // reach it.
  if (!self->catalogHandOver.Begin()) return;
  String_ExpandDictionaryFiltered(self->catalogToExpand, kExpandFilter, self->task, ExpandTaskKey);
  self->catalogHandOver.End();
}

// ---- The repository thread ------------------------------------------------------------------

void PostMain(RepositoryTaskModule* self, EventQueueCallback callback, const void* payload = nullptr,
              int32_t size = 0) {
  EventQueue_Add(nullptr, self, payload, size, callback);
}

// Source, type, code and extended code; the second slot of Repository_GetLastError is not asked
// for.
LastErrorEvent LastError(void* repo) {
  LastErrorEvent last;
  Repository_GetLastError(repo, &last.source, nullptr, &last.type, &last.code, &last.extendedCode);
  return last;
}

// Fired after a delay, never blocking the thread. The info carries the value passed as check.
void FireCheck(RepositoryTaskModule* self, const char* notification, bool check) {
  core::ScopedDictionary info;
  Dictionary_SetBooleanByKey(info.get(), "check", check);
  NotificationCenter_FireAfterDelay(kRepositoryType, notification, self->repositoryId, 0, info.get());
}

// Runs on the IO worker that parsed the catalog.
void RepositoryTask_OnCatalogBuild(void*, void* user, void* catalog) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  // Set before Arm, so the main side, which runs only after Begin sees pending, always finds it.
  self->catalogToExpand = catalog;
  self->catalogHandOver.Arm();
  PostMain(self, RepositoryTask_EventQueue_ExpandCatalog);
  if (!self->catalogHandOver.Wait(self->closing, kCatalogExpandWaitMs)) {
    Task_Log(self->task, "Catalog configuration not expanded");
  }
  self->catalogToExpand = nullptr;
}

// Runs on the thread for each change of state flags once OnWork has installed it, and does nothing
// while a shutdown is under way. Example: old 0110, new 0011 gives rose 0001 and fell 0100.
void RepositoryTask_Thread_StateFlagChange(void* repo, void* user, uint32_t oldFlags, uint32_t newFlags) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  if ((Repository_GetActionFlags(repo) & kRepositoryActionShutdown) != 0) return;
  uint32_t rose = newFlags & ~oldFlags;
  uint32_t fell = oldFlags & ~newFlags;
  // The refresh ended. Without a catalog there is nothing more to do, so the repository shuts
  // down; otherwise the main thread picks the next step.
  if ((fell & kRepositoryStateRefreshing) != 0) {
    if ((newFlags & REPOSITORY_STATEFLAG_CATALOG) == 0) {
      Repository_Shutdown(repo);
      return;
    }
    PostMain(self, RepositoryTask_EventQueue_RefreshDone, &newFlags, sizeof newFlags);
  }
  // Each of the two bits that rises fires "OutOfDate", so both rising in one change fire it twice.
  for (uint32_t bit : {uint32_t{kRepositoryStateNoLocalId}, uint32_t{kRepositoryStateOutOfDate}}) {
    if ((rose & bit) == 0) continue;
    self->outOfDateSeen.store(true);
    FireCheck(self, "OutOfDate", self->check);
  }
  // A sync or erase that ended finishes the run.
  if ((fell & (kRepositoryStateSyncing | kRepositoryStateErasing)) != 0) {
    Repository_Shutdown(repo);
    return;
  }
  // A bit cannot rise and fall in the same change, so at most one of the two events is posted.
  if ((rose & kRepositoryStateStalled) != 0) {
    LastErrorEvent last = LastError(repo);
    PostMain(self, RepositoryTask_EventQueue_Stall, &last, sizeof last);
  } else if ((fell & kRepositoryStateStalled) != 0) {
    PostMain(self, RepositoryTask_EventQueue_Unstall);
  }
}

// Any change to the published status marks it for the next "Status" notification.
bool RepositoryTask_OnStatusChange(RepositoryTaskModule* self) {
  self->statusChanged = true;
  return true;
}

bool OnStatusItemRemoved(void*, void*, void* user, const char*) {
  return RepositoryTask_OnStatusChange(static_cast<RepositoryTaskModule*>(user));
}

bool OnStatusKeyChanged(void*, void*, void* user, const char*, const char*) {
  return RepositoryTask_OnStatusChange(static_cast<RepositoryTaskModule*>(user));
}

bool OnStatusValueChanged(void*, void*, void* user, const char*, const char*, int32_t) {
  return RepositoryTask_OnStatusChange(static_cast<RepositoryTaskModule*>(user));
}

// What one phase adds to the progress while it runs: its share, status text, bytes and time.
struct PhaseFigures {
  double done = 0;
  const char* status = nullptr;
  int64_t totalBytes = 0;
  int64_t completeBytes = 0;
  int64_t remainingBytes = 0;
  double remainingTime = -1;
};

// Adds a running phase's share: its progress from the dump under dumpKey, times its weight. A
// later running phase's status text and remaining time overwrite an earlier one's, and bytes are
// read only when withBytes is set.
void AddRunningPhase(RepositoryTaskModule* self, PhaseIndex index, const char* dumpKey, bool withBytes,
                     PhaseFigures* figures) {
  void* scratch = self->scratchStatus;
  const Phase& phase = self->phases[index];
  if (phase.status[0] != 0) figures->status = phase.status;
  auto path = [dumpKey](const char* key) { return std::string(dumpKey) + "." + key; };
  double progress = 0;
  Dictionary_GetFloat64ByPath(scratch, path("progress").c_str(), &progress);
  figures->done += progress * phase.weight;
  Dictionary_GetFloat64ByPath(scratch, path("remainingTime").c_str(), &figures->remainingTime);
  if (!withBytes) return;
  Dictionary_GetInt64ByPath(scratch, path("bytesTotal").c_str(), &figures->totalBytes);
  Dictionary_GetInt64ByPath(scratch, path("bytesComplete").c_str(), &figures->completeBytes);
  Dictionary_GetInt64ByPath(scratch, path("bytesRemaining").c_str(), &figures->remainingBytes);
}

// total is the sum of the weights that apply to this run: for an erase only clean; otherwise copy,
// plus apply and clean when the repository will do them. Example with the defaults, apply on and
// cleanup off: total 0.92; copy complete and apply at 0.5 give done 0.8 + 0.06 = 0.86, so progress
// is 0.86 / 0.92 ≈ 0.935.
PhaseFigures RepositoryTask_PhaseFigures(RepositoryTaskModule* self, uint32_t state, double* total) {
  void* repo = self->repository;
  const double copyWeight = self->phases[kPhaseCopy].weight;
  const double applyWeight = self->phases[kPhaseApply].weight;
  const double cleanWeight = self->phases[kPhaseClean].weight;
  PhaseFigures figures;
  if (self->erase) {
    *total = cleanWeight;
  } else {
    *total = copyWeight + (Repository_GetApply(repo) ? applyWeight : 0) +
             (Repository_GetCleanup(repo) ? cleanWeight : 0);
    if (Repository_IsCopyComplete(repo)) {
      figures.done += copyWeight;
    } else if ((state & kRepositoryStateCopying) != 0) {
      AddRunningPhase(self, kPhaseCopy, "copy", true, &figures);
    }
    if (Repository_IsApplyComplete(repo)) {
      figures.done += applyWeight;
    } else if ((state & kRepositoryStateApplying) != 0) {
      AddRunningPhase(self, kPhaseApply, "apply", true, &figures);
    }
  }
  // Clean counts for erase and sync alike: a complete cleanup adds its weight, a running one its
  // share.
  if (Repository_IsCleanupComplete(repo)) {
    figures.done += cleanWeight;
  } else if ((state & (kRepositoryStateLocalCleaning | kRepositoryStatePendingCleaning)) != 0) {
    AddRunningPhase(self, kPhaseClean, "cleanup", false, &figures);
  }
  return figures;
}

// Builds the status on the thread at most once per kStatusInterval, and always when final.
void RepositoryTask_Thread_UpdateStatus(RepositoryTaskModule* self, bool final) {
  double now = Thread_GetTime();
  if (!final && now < self->nextStatusTime) return;
  void* repo = self->repository;
  void* scratch = self->scratchStatus;
  // The task id goes in first, then the repository's dump, which the phase figures read.
  Dictionary_SetStringByKey(scratch, "task", self->taskId);
  Repository_Dump(repo, scratch);
  uint32_t state = Repository_GetStateFlags(repo);
  uint32_t actions = Repository_GetActionFlags(repo);
  double total = 0;
  PhaseFigures figures = RepositoryTask_PhaseFigures(self, state, &total);
  if (figures.status != nullptr) Dictionary_SetStringByKey(scratch, "status", figures.status);
  // A total of 0, with every weight that applies set to zero, shows 0.
  double progress = total > 0 ? std::min(figures.done / total, kProgressCeiling) : 0;
  if (final && !self->cancelled.load()) progress = 1.0;
  Dictionary_SetFloat64ByKey(scratch, "progress", progress);
  Dictionary_SetBooleanByKey(scratch, "paused", (state & kRepositoryStatePaused) != 0);
  Dictionary_SetBooleanByKey(scratch, "active", (actions & kRepositoryActionActive) != 0);
  Dictionary_SetBooleanByKey(scratch, "canPauseResume",
                             (state & (kRepositoryStateSyncing | kRepositoryStatePaused)) != 0);
  Dictionary_SetInt64ByKey(scratch, "totalBytes", figures.totalBytes);
  Dictionary_SetInt64ByKey(scratch, "completeBytes", figures.completeBytes);
  Dictionary_SetInt64ByKey(scratch, "remainingBytes", figures.remainingBytes);
  Dictionary_SetFloat64ByKey(scratch, "remainingTime", figures.remainingTime);
  Dictionary_SetBooleanByKey(scratch, "supportResume", true);
  Dictionary_SetBooleanByKey(scratch, "supportPause", true);
  // Only the sync touches the published dictionary, and statusChanged tells whether it changed
  // anything.
  Dictionary_Sync(self->publishedStatus, scratch, nullptr, nullptr);
  if (self->statusChanged) {
    // Fired after a delay so the thread never blocks on the main thread. The main side sets it as
    // the task's status.
    NotificationCenter_FireAfterDelay(kRepositoryType, "Status", self->repositoryId, 0, self->publishedStatus);
    self->statusChanged = false;
  }
  self->nextStatusTime = now + kStatusInterval;
  // Reset so the next build starts empty.
  Dictionary_Reset(scratch);
}

// The rules of the loop that end a run early: a check that holds an error, a stall past its limit.
void RepositoryTask_Thread_CheckLimits(RepositoryTaskModule* self, void* worker) {
  void* repo = self->repository;
  // For a check, any error in the mirrored task error count posts the repository's last error to
  // the main thread and ends the run.
  if (self->check) {
    if (self->taskErrorCount.load() == 0) return;
    Repository_Log(repo, "Maximum timeout reached for check");
    LastErrorEvent last = LastError(repo);
    PostMain(self, RepositoryTask_EventQueue_Error, &last, sizeof last);
    Repository_Shutdown(repo);
    return;
  }
  if (self->stallTimeout <= 0) return;
  double stalled = 0;
  Dictionary_GetFloat64ByKey(self->publishedStatus, "stallTime", &stalled);
  // Example: with stallTimeout 120, a published stallTime of 121 fails the sync, while 120 does
  // not.
  if (stalled > 0 && stalled > self->stallTimeout) {
    WorkerTask_SetError(worker, "%s", kRepositorySyncErrorStallTimeout);
    Repository_Shutdown(repo);
  }
}

// Waits for the main thread's configuration; false when it never came (bounded, or the task is
// being deleted).
bool RepositoryTask_Thread_Configure(RepositoryTaskModule* self) {
  // Armed before the post. A configuration that does not come within kRepositoryTaskMainWaitMs, or
  // a delete, makes the run fail with the configuration error.
  self->configHandOver.Arm();
  PostMain(self, RepositoryTask_EventQueue_Config);
  if (self->configHandOver.Wait(self->closing, kRepositoryTaskMainWaitMs)) return true;
  // No log while closing, since the task is being deleted.
  if (!self->closing.load()) Task_Log(self->task, "Repository configuration not received");
  return false;
}

// Each turn: a short wait, the thread's events, any requested shutdown, one processing step. The
// loop ends once the repository reports it has shut down.
void RepositoryTask_Thread_Loop(RepositoryTaskModule* self, void* worker) {
  void* repo = self->repository;
  double closeBy = 0;
  for (;;) {
    Thread_Wait(kLoopWaitMs);
    Thread_Tick();
    if (self->shutdownRequested.load()) Repository_Shutdown(repo);
    Repository_Process(repo);
    if (Repository_IsShutdown(repo)) break;
    if (self->closing.load()) {
      // The task is being deleted and the main thread joins: shut down, but never wait on work
      // that needs the main thread to finish.
      Repository_Shutdown(repo);
      // The close time counts from the first turn that saw closing, with kRepositoryTaskCloseMs
      // converted to seconds. Past it the loop leaves even if the repository has not shut down.
      if (closeBy == 0) closeBy = Thread_GetTime() + kRepositoryTaskCloseMs / 1000.0;
      if (Thread_GetTime() > closeBy) break;
      continue;
    }
    RepositoryTask_Thread_UpdateStatus(self, false);
    // Once a shutdown is under way, the limit rules do not run again.
    if ((Repository_GetActionFlags(repo) & kRepositoryActionShutdown) != 0) continue;
    RepositoryTask_Thread_CheckLimits(self, worker);
  }
}

// Thread body. It publishes its queue, binds the repository to it, configures, runs the loop, and
// sets the result the worker's completion reads; at the end it takes the queue back and drops this
// module's pending events from it.
bool RepositoryTask_Thread_OnWork(void* worker, void* user) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  void* repo = self->repository;
  EventQueue queue = Thread_GetCurrentEventQueueHandle();
  {
    std::lock_guard<std::mutex> hold(self->queueLock);
    self->threadQueue = queue;
  }
  Repository_SetThreadId(repo, Thread_GetCurrentId());
  Repository_SetEventQueueHandle(repo, queue);
  if (RepositoryTask_Thread_Configure(self)) {
    // Installed only after configuration, so flag changes before the loop are not reported.
    Repository_SetStateFlagChangeCallback(repo, self, RepositoryTask_Thread_StateFlagChange);
    RepositoryTask_Thread_Loop(self, worker);
    // The final status writes progress 1.0 unless the task was cancelled.
    RepositoryTask_Thread_UpdateStatus(self, true);
    LastErrorEvent last = LastError(repo);
    // A configuration error always fails the task. The out-of-date error applies only to a sync
    // that was not cancelled and has a last error.
    if (last.source == kRepositorySourceConfig) {
      WorkerTask_SetError(worker, "%s", kRepositoryErrorSourceConfig);
    } else if (!self->check && !self->erase && !self->cancelled.load() && last.source != 0 &&
               (Repository_GetStateFlags(repo) & (kRepositoryStateNoLocalId | kRepositoryStateOutOfDate)) != 0) {
      // A sync that stopped on an error (content that could not be marked as changing, a local
      // write) leaves the content out of date: the task fails with that error, never succeeds.
      PostMain(self, RepositoryTask_EventQueue_Error, &last, sizeof last);
    }
    // Removed before the "Shutdown" notification, so no later flag change reaches this module.
    Repository_SetStateFlagChangeCallback(repo, nullptr, nullptr);
    NotificationCenter_FireAfterDelay(kRepositoryType, "Shutdown", self->repositoryId, 0, nullptr);
  } else {
    // Nothing ran: the repository is shut down and the task fails with the configuration error.
    Repository_Shutdown(repo);
    WorkerTask_SetError(worker, "%s", kRepositoryErrorSourceConfig);
  }
  // The configuration dictionary lent by the configuration step is taken back from the repository.
  Repository_SetConfigHandle(repo, nullptr);
  {
    std::lock_guard<std::mutex> hold(self->queueLock);
    self->threadQueue = nullptr;
  }
  // Events still queued for this module are dropped before the queue's reference goes.
  if (queue != nullptr) {
    EventQueue_RemoveInstance(queue, self);
    EventQueue_Release(&queue);
  }
  return true;
}

// ---- Worker callbacks on the main thread ----------------------------------------------------

double ConfigWeight(const char* key, double fallback) {
  void* config = nullptr;
  double weight = fallback;
  if (WorkflowApp_GetConfigHandle(&config) && config != nullptr) Dictionary_GetFloat64ByPath(config, key, &weight);
  return weight;
}

// Configuration weights first, then the task's "phases" argument per phase. A phase without
// "weight" keeps the configuration's value, and one without "status" keeps an empty text.
void RepositoryTask_ReadPhases(RepositoryTaskModule* self) {
  self->phases[kPhaseCopy].weight = ConfigWeight("repository.copyWeight", kDefaultCopyWeight);
  self->phases[kPhaseApply].weight = ConfigWeight("repository.applyWeight", kDefaultApplyWeight);
  self->phases[kPhaseClean].weight = ConfigWeight("repository.cleanWeight", kDefaultCleanWeight);
  void* arguments = nullptr;
  void* phases = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  if (arguments == nullptr || !Dictionary_GetDictionaryByKey(arguments, "phases", &phases) || phases == nullptr) return;
  for (int32_t index = 0; index < 3; index++) {
    void* phase = nullptr;
    if (!Dictionary_GetDictionaryByKey(phases, kPhaseNames[index], &phase) || phase == nullptr) continue;
    Dictionary_GetFloat64ByKey(phase, "weight", &self->phases[index].weight);
    // Taken as written: the text is shown as it stands.
    Dictionary_GetStringByKey(phase, "status", self->phases[index].status, kRepositoryTaskPhaseStatusSize);
  }
}

// Main-thread start callback: reads the task type and arguments into the module before the thread
// runs.
bool RepositoryTask_OnStart(void*, void* user) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  void* task = self->task;
  void* repo = self->repository;
  self->erase = Task_IsType(task, "RepositoryErase");
  self->check = RepositoryTask_IsCheck(task);
  RepositoryTask_ReadPhases(self);
  double stallTime = 0;
  // Example: a check without "stallTime" gets 60, a sync gets 30.
  if (!Task_GetNumberArgument(task, "stallTime", &stallTime)) stallTime = self->check ? kCheckStallTime : kStallTime;
  Repository_SetStallTime(repo, stallTime);
  // Without "stallTimeout" the stall rule is off.
  if (!Task_GetNumberArgument(task, "stallTimeout", &self->stallTimeout)) self->stallTimeout = 0;
  // Any "store" argument turns on authentication, whatever its value.
  if (Task_HasArgument(task, "store")) Repository_SetAuthenticate(repo, true);
  void* list = nullptr;
  Task_GetCertStoreListHandle(task, &list);
  // The store interface is handed to the repository, then this reference to it is released.
  CertStoreInterfaceStruct* store = CertStoreList_GetInterfaceHandle(list);
  Repository_SetCertStoreHandle(repo, store);
  CertStoreInterface_Release(&store);
  // Primes the mirror before the thread first reads it.
  RepositoryTask_SyncErrorCount(self);
  return true;
}

void RepositoryTask_ReleaseRepository(RepositoryTaskModule* self) {
  if (self->repository != nullptr) Repository_Release(&self->repository);
}

// Read from the published status after the thread has ended. No local id gives "install", out of
// date gives "update"; otherwise "UpToDate" fires and the result is "upToDate".
const char* RepositoryTask_CheckResult(RepositoryTaskModule* self) {
  int32_t flags = 0;
  Dictionary_GetInt32ByKey(self->publishedStatus, "stateFlags", &flags);
  if ((flags & kRepositoryStateNoLocalId) != 0) return "install";
  if ((flags & kRepositoryStateOutOfDate) != 0) return "update";
  FireCheck(self, "UpToDate", true);
  return "upToDate";
}

// Runs on the main thread after the thread ended. A cancelled task completes without a sub-action.
// The worker's error joins the task's errors; a check without errors runs the sub-action named by
// its result, and a sync that saw out of date and ended without errors fires "UpToDate" with check
// false. Each path releases the repository before completing.
bool RepositoryTask_OnComplete(void* worker, void* user) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  void* task = self->task;
  if (Task_IsCancelled(task)) {
    RepositoryTask_ReleaseRepository(self);
    return Task_Complete(task, nullptr);
  }
  char error[kWorkerTaskErrorSize] = "";
  if (WorkerTask_GetError(worker, error, sizeof error)) Task_AddError(task, "%s", error);
  if (self->check && Task_GetErrorCount(task) == 0) {
    const char* result = RepositoryTask_CheckResult(self);
    RepositoryTask_ReleaseRepository(self);
    return Task_RunSubAction(task, result, self, Task_SubAction_Complete);
  }
  if (!self->check && Task_GetErrorCount(task) == 0 && self->outOfDateSeen.load()) {
    FireCheck(self, "UpToDate", false);
  }
  RepositoryTask_ReleaseRepository(self);
  return Task_Complete(task, nullptr);
}

// Marks the task cancelled and adds the cancelled error. With "allowPartial" true or absent the
// thread is asked to shut down; with false the run goes on.
bool RepositoryTask_OnCancel(void*, void* user) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  self->cancelled.store(true);
  Task_AddError(self->task, "%s", kTaskErrorCancelled);
  RepositoryTask_SyncErrorCount(self);
  bool allowPartial = true;
  if (Task_HasArgument(self->task, "allowPartial")) Task_GetBooleanArgument(self->task, "allowPartial", &allowPartial);
  if (allowPartial) RepositoryTask_RequestShutdown(self);
  return true;
}

// ---- Notifications --------------------------------------------------------------------------

bool RepositoryTask_PostActive(void* user, bool active) {
  // The request is dropped when the thread is not running.
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  RepositoryTask_PostToThread(self, RepositoryTask_EventQueue_SetActive, &active, sizeof active);
  return true;
}

bool RepositoryTask_Notification_OnPause(void* user, const char*, const char*, const char*, void*) {
  return RepositoryTask_PostActive(user, false);
}

bool RepositoryTask_Notification_OnResume(void* user, const char*, const char*, const char*, void*) {
  return RepositoryTask_PostActive(user, true);
}

// Sets the repository's published status as the task's status; a null info is ignored.
bool RepositoryTask_Notification_OnStatus(void* user, const char*, const char*, const char*, void* info) {
  RepositoryTaskModule* self = RepositoryTask_Self(user);
  if (info != nullptr) Task_SetStatusWithDictionary(self->task, info);
  return true;
}

// Keeps the thread's mirror of the error count current when the task gets an error from elsewhere.
bool RepositoryTask_Notification_OnTaskError(void* user, const char*, const char*, const char*, void*) {
  RepositoryTask_SyncErrorCount(RepositoryTask_Self(user));
  return true;
}

// One notification the module observes; the sender is the repository id or the task id.
struct Subscription {
  const char* type;
  const char* notification;
  bool fromRepository;  // else from the task
  NotificationObserverCallback callback;
};
// Pause and resume come from both the task and the repository.
constexpr Subscription kSubscriptions[] = {
    {kTaskType, "Pause", false, RepositoryTask_Notification_OnPause},
    {kTaskType, "Resume", false, RepositoryTask_Notification_OnResume},
    {kTaskType, "Error", false, RepositoryTask_Notification_OnTaskError},
    {kRepositoryType, "Pause", true, RepositoryTask_Notification_OnPause},
    {kRepositoryType, "Resume", true, RepositoryTask_Notification_OnResume},
    {kRepositoryType, "Status", true, RepositoryTask_Notification_OnStatus},
};

// Adds or removes each entry of kSubscriptions with this module as observer. Create adds and
// Delete removes from the same table, so the two always match.
void RepositoryTask_Subscribe(RepositoryTaskModule* self, bool add) {
  for (const Subscription& entry : kSubscriptions) {
    const char* sender = entry.fromRepository ? self->repositoryId : self->taskId;
    if (add) {
      NotificationCenter_AddInstanceObserver(entry.type, entry.notification, sender, self, entry.callback);
    } else {
      NotificationCenter_RemoveInstanceObserver(entry.type, entry.notification, sender, self, entry.callback);
    }
  }
}

}  // namespace

// A check is either the "RepositoryCheck" type or another repository type with a true "check"
// argument.
bool RepositoryTask_IsCheck(void* task) {
  bool check = false;
  return Task_IsType(task, "RepositoryCheck") || (Task_GetBooleanArgument(task, "check", &check) && check);
}

// Creates the module with its repository, dictionaries and worker. The worker calls OnStart, the
// thread's OnWork, OnCancel and OnComplete with this module as user.
bool RepositoryTask_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  RepositoryTaskModule* self =
      Class_Create(RepositoryTaskModule, kRepositoryTaskTag, RepositoryTask_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  Repository_Create(&self->repository);
  Repository_GetInstanceId(self->repository, self->repositoryId, kInstanceIdSize);
  Repository_SetLogCallback(self->repository, task, Task_Log);
  // The catalog build calls back on its IO worker with this module.
  Repository_SetCatalogBuildCallback(self->repository, self, RepositoryTask_OnCatalogBuild);
  Dictionary_Create(&self->config);
  // Case-insensitive, so configuration keys match in any case.
  Dictionary_SetCaseSensitive(self->config, false);
  Dictionary_Create(&self->scratchStatus);
  Dictionary_Create(&self->publishedStatus);
  // These three callbacks are what set statusChanged.
  Dictionary_SetItemRemoveCallback(self->publishedStatus, self, OnStatusItemRemoved);
  Dictionary_SetItemKeyChangeCallback(self->publishedStatus, self, OnStatusKeyChanged);
  Dictionary_SetItemValueChangeCallback(self->publishedStatus, self, OnStatusValueChanged);
  WorkerTask_Create(&self->worker);
  WorkerTask_SetTaskHandle(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, RepositoryTask_OnStart);
  WorkerTask_SetRunCallback(self->worker, self, RepositoryTask_Thread_OnWork);
  WorkerTask_SetCancelCallback(self->worker, self, RepositoryTask_OnCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, RepositoryTask_OnComplete);
  RepositoryTask_Subscribe(self, true);
  *out = self;
  return true;
}

void* RepositoryTask_AddRef(void* module) { return Class_AddRef(RepositoryTask_Self(module)); }

int32_t RepositoryTask_Release(void** module) {
  Debug_CheckPointer(module);
  RepositoryTask_Self(*module);
  return Class_Release(module);
}

// Removes the observers, sets closing and joins the thread. Everything is freed only when the join
// succeeded.
bool RepositoryTask_Delete(void** module) {
  Debug_CheckPointer(module);
  RepositoryTaskModule* self = RepositoryTask_Self(*module);
  *module = nullptr;
  Class_UntrackInstance(self);
  RepositoryTask_Subscribe(self, false);
  // Ends a wait for the main thread at once, and a run within its close time.
  self->closing.store(true);
  if (!WorkerTask_Join(self->worker)) {
    // The thread still uses the record and the repository: both stay (the join has logged it).
    WorkerTask_Delete(&self->worker);
    return true;
  }
  WorkerTask_Delete(&self->worker);
  // Drops this module's events still on the main queue.
  EventQueue_RemoveInstance(nullptr, self);
  RepositoryTask_ReleaseRepository(self);
  Dictionary_Release(&self->config);
  Dictionary_Release(&self->scratchStatus);
  Dictionary_Release(&self->publishedStatus);
  Class_Destroy(self);
  return true;
}

// ---- RepositoryFileCheck ----------------------------------------------------------------------

namespace {

// The metafile decoded on the main thread, where the task's certificate stores and errors live.
void RepositoryFileCheck_EventQueue_Decode(void* instance, void*) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(instance);
  if (!self->decodeHandOver.Begin()) return;
  Dictionary_Create(&self->document);
  self->decoded = Task_DecodeJSON(self->task, self->text.data(), static_cast<int32_t>(self->text.size()),
                                  self->document);
  self->decodeHandOver.End();
}

// Progress from the walk, set on the task on the main thread.
void RepositoryFileCheck_EventQueue_Progress(void* instance, void* payload) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(instance);
  Task_SetProgress(self->task, *static_cast<double*>(payload));
}

// Reads the whole file in one call; a negative length or one above INT32_MAX fails. An empty file
// gives empty text and succeeds.
bool ReadWholeFile(const char* path, std::string* text) {
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle releaseOnReturn(file);
  int64_t length = 0;
  if (!File_Open(file, path, FILE_READ | FILE_SHAREREAD) || !File_Length(file, &length) || length < 0 ||
      length > INT32_MAX) {
    return false;
  }
  text->resize(static_cast<size_t>(length));
  int32_t got = 0;
  bool read = length == 0 || File_Read(file, text->data(), static_cast<int32_t>(length), &got);
  File_Close(file);
  return read && got == length;
}

// The root's "files" list, or null; the worker error says why not.
void* RepositoryFileCheck_Thread_LoadFiles(RepositoryFileCheckModule* self, void* worker) {
  if (!ReadWholeFile(self->metafile, &self->text)) {
    WorkerTask_SetError(worker, "%s", kRepositoryFileCheckErrorMetaFile);
    return nullptr;
  }
  self->decodeHandOver.Arm();
  EventQueue_Add(nullptr, self, nullptr, 0, RepositoryFileCheck_EventQueue_Decode);
  bool answered = self->decodeHandOver.Wait(self->closing, kRepositoryTaskMainWaitMs);
  void* root = nullptr;
  void* files = nullptr;
  int32_t count = 0;
  if (!answered || !self->decoded || !Dictionary_SkipRoot(self->document, &root) || root == nullptr ||
      !Dictionary_GetListByKey(root, "files", &files) || files == nullptr ||
      !Dictionary_ItemGetCount(files, &count) || count == 0) {
    WorkerTask_SetError(worker, "%s", kRepositoryFileCheckErrorMetaFile);
    return nullptr;
  }
  return files;
}

// A number of the entry (text that merely reads as one does not count).
bool EntryNumber(void* entry, const char* key, int64_t* value) {
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Dictionary_GetTypeByKey(entry, key, &type)) return false;
  if (type != kDictionaryTypeInt64 && type != kDictionaryTypeFloat64) return false;
  return Dictionary_GetInt64ByKey(entry, key, value);
}

// Compares the link's own text, not what it points to. readlink does not terminate the text, hence
// the size - 1 and the terminator; a longer target is cut at the buffer.
bool RepositoryFileCheck_Thread_CheckLink(void* task, const std::string& file, const char* link) {
  char target[kRepositoryFileCheckPathSize];
  ssize_t length = readlink(file.c_str(), target, sizeof target - 1);
  if (length < 0) {
    Task_Log(task, "File does not exist - %s", file.c_str());
    return false;
  }
  target[length] = 0;
  if (strcmp(target, link) != 0) {
    Task_Log(task, "Link does not match - %s (%s:%s)", file.c_str(), link, target);
    return false;
  }
  return true;
}

// One entry against the disk: true when it matches; false ends the walk (not valid).
bool RepositoryFileCheck_Thread_CheckEntry(RepositoryFileCheckModule* self, void* worker, void* entry) {
  void* task = self->task;
  char name[kRepositoryFileCheckPathSize] = "";
  int64_t size = 0;
  DictionaryType nameType = kDictionaryTypeUnknown;
  // The name must be a string and the size a number. Otherwise the metafile error is set, so the
  // task fails instead of reporting not valid.
  if (entry == nullptr || !Dictionary_GetTypeByKey(entry, "name", &nameType) || nameType != kDictionaryTypeString ||
      !Dictionary_GetStringByKey(entry, "name", name, sizeof name) || !EntryNumber(entry, "size", &size)) {
    Task_Log(task, "Invalid metafile format (%s)", "missing name or size");
    WorkerTask_SetError(worker, "%s", kRepositoryFileCheckErrorMetaFile);
    return false;
  }
  // Trailing slashes of the path are dropped, then one slash and the name are added: path
  // "/opt/app//" and name "bin/x" give "/opt/app/bin/x".
  std::string file = self->path;
  while (!file.empty() && file.back() == '/') file.pop_back();
  file += "/";
  file += name;
  // A link is installed as a link: its size and time are the target's, so its text is compared.
  const char* link = nullptr;
  if (Dictionary_GetStringPtrByKey(entry, "link", &link) && link != nullptr) {
    return RepositoryFileCheck_Thread_CheckLink(task, file, link);
  }
  // A missing file or a wrong size means not valid, with no error.
  if (!Path_Exists(file.c_str())) {
    Task_Log(task, "File does not exist - %s", file.c_str());
    return false;
  }
  uint64_t found = 0;
  if (!Path_GetFileSize(file.c_str(), &found) || static_cast<int64_t>(found) != size) {
    Task_Log(task, "File size does not match - %s (%lld:%lld)", file.c_str(), static_cast<long long>(size),
             static_cast<long long>(found));
    return false;
  }
  // With "timestamp" false, only existence and size count.
  if (!self->timestamp) return true;
  int64_t mtime = 0;
  if (!EntryNumber(entry, "mtime", &mtime)) {
    Task_Log(task, "Invalid metafile format (%s)", "missing mtime");
    WorkerTask_SetError(worker, "%s", kRepositoryFileCheckErrorMetaFile);
    return false;
  }
  double modified = 0;
  PlatformErrorCode error = 0;
  Path_GetModifiedTime(file.c_str(), &modified, &error);
  // Seconds are compared after the fraction is dropped: a file time of 1700.9 matches an mtime of
  // 1700.
  if (static_cast<int64_t>(std::trunc(modified)) != mtime) {
    Task_Log(task, "File modified time does not match - %s (%lld:%.0f)", file.c_str(), static_cast<long long>(mtime),
             modified);
    return false;
  }
  return true;
}

// valid starts false, so any early return reads as not valid. A progress event goes to the main
// thread after each matched entry: for 4 entries 0.25, 0.5, 0.75, 1.0.
bool RepositoryFileCheck_Thread_OnWork(void* worker, void* user) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(user);
  self->valid = false;
  void* files = RepositoryFileCheck_Thread_LoadFiles(self, worker);
  if (files == nullptr) return true;
  int32_t count = 0;
  Dictionary_ItemGetCount(files, &count);
  self->valid = true;
  for (int32_t index = 0; index < count && self->valid; index++) {
    if (self->cancel.load() != 0) {
      self->valid = false;
      break;
    }
    void* entry = nullptr;
    Dictionary_GetDictionaryByIndex(files, index, &entry);
    if (!RepositoryFileCheck_Thread_CheckEntry(self, worker, entry)) {
      self->valid = false;
      break;
    }
    double progress = static_cast<double>(index + 1) / count;
    EventQueue_Add(nullptr, self, &progress, sizeof progress, RepositoryFileCheck_EventQueue_Progress);
  }
  return true;
}

// Both "metafile" and "path" are required; "timestamp" defaults to true.
bool RepositoryFileCheck_OnStart(void* worker, void* user) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(user);
  void* task = self->task;
  if (!WorkerTask_RequireArgument(worker, "metafile") || !WorkerTask_RequireArgument(worker, "path")) return false;
  if (!Task_GetStringArgument(task, "metafile", self->metafile, sizeof self->metafile) ||
      !Task_GetStringArgument(task, "path", self->path, sizeof self->path)) {
    WorkerTask_SetError(worker, "%s", kTaskErrorInvalidArg);
    return false;
  }
  self->timestamp = true;
  if (Task_HasArgument(task, "timestamp")) Task_GetBooleanArgument(task, "timestamp", &self->timestamp);
  Task_Log(task, "Checking repository files - %s", self->path);
  return true;
}

// A cancelled task completes without a sub-action. An error completes it as well; otherwise
// progress goes to 1.0 and the "valid" or "notValid" sub-action runs.
bool RepositoryFileCheck_OnComplete(void* worker, void* user) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(user);
  void* task = self->task;
  if (Task_IsCancelled(task)) return Task_Complete(task, nullptr);
  char error[kWorkerTaskErrorSize] = "";
  if (WorkerTask_GetError(worker, error, sizeof error)) {
    Task_AddError(task, "%s", error);
  } else {
    Task_SetProgress(task, 1.0);
  }
  if (Task_GetErrorCount(task) != 0) return Task_Complete(task, nullptr);
  return Task_RunSubAction(task, self->valid ? "valid" : "notValid", self, Task_SubAction_Complete);
}

bool RepositoryFileCheck_OnCancel(void*, void* user) {
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(user);
  Task_AddError(self->task, "%s", kTaskErrorCancelled);
  int32_t expected = 0;
  // Compare-and-swap from 0, so a cancel and a delete together still leave 1.
  self->cancel.compare_exchange_strong(expected, 1);
  return true;
}

}  // namespace

bool RepositoryFileCheck_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  RepositoryFileCheckModule* self =
      Class_Create(RepositoryFileCheckModule, kRepositoryFileCheckTag, RepositoryFileCheck_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  self->timestamp = true;
  WorkerTask_Create(&self->worker);
  WorkerTask_SetTaskHandle(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, RepositoryFileCheck_OnStart);
  WorkerTask_SetRunCallback(self->worker, self, RepositoryFileCheck_Thread_OnWork);
  WorkerTask_SetCancelCallback(self->worker, self, RepositoryFileCheck_OnCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, RepositoryFileCheck_OnComplete);
  *out = self;
  return true;
}

void* RepositoryFileCheck_AddRef(void* module) { return Class_AddRef(RepositoryFileCheck_Self(module)); }

int32_t RepositoryFileCheck_Release(void** module) {
  Debug_CheckPointer(module);
  RepositoryFileCheck_Self(*module);
  return Class_Release(module);
}

bool RepositoryFileCheck_Delete(void** module) {
  Debug_CheckPointer(module);
  RepositoryFileCheckModule* self = RepositoryFileCheck_Self(*module);
  *module = nullptr;
  Class_UntrackInstance(self);
  // closing ends a decode wait and cancel ends the walk at the next entry, both before the join.
  self->closing.store(true);
  int32_t expected = 0;
  self->cancel.compare_exchange_strong(expected, 1);
  bool joined = WorkerTask_Join(self->worker);
  WorkerTask_Delete(&self->worker);
  // A thread the join gave up on still uses the record: it stays (the join has logged it).
  if (!joined) return true;
  EventQueue_RemoveInstance(nullptr, self);
  if (self->document != nullptr) Dictionary_Release(&self->document);
  Class_Destroy(self);
  return true;
}

// ---- Type records -----------------------------------------------------------------------------

namespace {

// The three repository task types share one record; OnStart reads erase and check from the task.
constexpr TaskInterface RepositoryTaskRecord(const char* typeName) {
  return TaskInterface{.TypeName = typeName,
                       .Create = RepositoryTask_Create,
                       .AddRef = RepositoryTask_AddRef,
                       .Release = RepositoryTask_Release};
}

}  // namespace

constexpr TaskInterface RepositoryCheck_INTERFACE = RepositoryTaskRecord("RepositoryCheck");
constexpr TaskInterface RepositorySync_INTERFACE = RepositoryTaskRecord("RepositorySync");
constexpr TaskInterface RepositoryErase_INTERFACE = RepositoryTaskRecord("RepositoryErase");
constexpr TaskInterface RepositoryFileCheck_INTERFACE = {.TypeName = "RepositoryFileCheck",
                                                         .Create = RepositoryFileCheck_Create,
                                                         .AddRef = RepositoryFileCheck_AddRef,
                                                         .Release = RepositoryFileCheck_Release};
