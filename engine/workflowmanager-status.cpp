// The workflow manager's status: the pump after its queue step (keep-awake, overall progress,
// state polling, the coalesced "WorkflowManager"/"Status"), and the relay of every task's events
// merged per task and tagged with the top-level workflow ("WorkflowManager"/"TaskStart" …).
//
// Relayed records reach pages and the log, so they never carry secrets: private items and the
// "headers", "cookies" and credential fields of task arguments are left out at every depth.
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/dependencychain.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "web/analytics.h"

namespace {

// Drives the manager's periodic work and relays task notifications. WorkflowManager_Pump, called
// repeatedly by the host, runs at most once a second unless the status is dirty. It processes the
// queues, holds off system sleep while product tasks run, recomputes the overall percent from the
// per-workflow progress table, queues periodic "state,update" tasks and fires a status snapshot.
// Task observers merge each task's events into a record kept in taskEvents until its "Complete",
// copy it without secrets and refire it under the manager's id. Status events feed the progress
// table that the pump averages.
constexpr const char* kManagerType = "WorkflowManager";
constexpr const char* kTaskType = "Task";
// Seconds between pump passes; a dirty status skips the wait, so changes reach observers on the
// next pump.
constexpr double kPumpInterval = 1.0;
// Floor for the state poll interval in seconds; WorkflowManager_SetStateInterval raises anything
// smaller to this, except -1.
constexpr int32_t kMinimumStateInterval = 30;
// Index order must match kTaskObservers: OnTask<N> relays kTaskKinds[N], and
// WorkflowManager_ObserveStatus pairs kinds and observers by index.
constexpr const char* kTaskKinds[] = {"Start", "Status", "Complete", "Error", "Warning"};
// Product states told through a "state" task's errors: signals, not failures to show.
constexpr const char* kStateSignals[] = {"Application_NotInstalled", "Application_RepairRequired",
                                         "Application_UpdateRequired"};

// Case-insensitive, so task names such as "State" and "state" compare alike.
bool IsName(const char* name, const char* wanted) { return String_CompareWithoutCase(name, wanted); }

const char* ManagerId(WorkflowManagerStruct* self) { return self->header.InstanceId; }

// Exact, case-sensitive match of an error message against the product-state signals.
bool IsStateSignal(const char* id) {
  for (const char* signal : kStateSignals)
    if (strcmp(id, signal) == 0) return true;
  return false;
}


// Private items ("#" keys) stay inside the engine.
bool IsPrivateKey(const char* key) { return key != nullptr && key[0] == '#'; }

// Walks one level and recurses into containers. The next item is fetched before the current one
// may be removed, so the walk still has its successor. An item is dropped when its key starts with
// "#" or the dictionary marks it private.
void RemovePrivateItems(void* dictionary) {
  void* item = nullptr;
  Dictionary_ItemGetFirst(dictionary, &item);
  while (item != nullptr) {
    void* next = nullptr;
    Dictionary_ItemGetNext(dictionary, item, &next);
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &key);
    if (IsPrivateKey(key) || Dictionary_ItemGetPrivate(dictionary, item, nullptr)) {
      Dictionary_Remove(dictionary, &item);
    } else if (Dictionary_ItemIsContainer(dictionary, item)) {
      void* child = nullptr;
      if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child) && child != nullptr) RemovePrivateItems(child);
    }
    item = next;
  }
}

// Deletes every copy of each signal from the target's "errors" list, looping because one list may
// hold the same signal more than once; a target without such a list is left alone.
void RemoveStateSignals(void* target) {
  void* errors = nullptr;
  if (!Dictionary_GetListByKey(target, "errors", &errors) || errors == nullptr) return;
  for (const char* signal : kStateSignals)
    while (Dictionary_RemoveByString(errors, signal)) {
    }
}

// Counts active tasks other than "state" ones; the pump treats a count above zero as product work,
// so state checks alone never hold off system sleep.
int32_t CountActiveProductTasks(WorkflowManagerStruct* self) {
  int32_t count = 0;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->activeTasks, &item); item != nullptr;
       Dictionary_ItemGetNext(self->activeTasks, item, &item)) {
    const char* task = nullptr;
    if (Dictionary_ItemGetStringPtr(self->activeTasks, item, &task) && task != nullptr && !IsName(task, "state"))
      count++;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Task relay
// ---------------------------------------------------------------------------------------------

void* RecordOf(WorkflowManagerStruct* self, const char* taskId) {
  void* record = nullptr;
  // Created empty on a task's first event and kept until its "Complete" is relayed, so later
  // events keep adding to the same record.
  Dictionary_EnsureDictionary(self->taskEvents, taskId, nullptr, &record);
  return record;
}

// Merges the info into the task's record and tags it with its top-level workflow.
void* NormalizeTaskEvent(WorkflowManagerStruct* self, const char* kind, const char* taskId, void* info) {
  void* record = RecordOf(self, taskId);
  void* target = record;
  // "Start" and "Complete" merge into the record's top level; "Status", "Error" and "Warning"
  // merge under its "status" sub-dictionary, keeping progress updates apart from the start and
  // completion fields.
  bool intoStatus = strcmp(kind, "Start") != 0 && strcmp(kind, "Complete") != 0;
  if (intoStatus) Dictionary_EnsureDictionary(record, "status", nullptr, &target);
  // The info is scrubbed into a scratch dictionary first, with private items, credentials and
  // "isRemote" stripped, before the merge overwrites matching keys in the record.
  if (info != nullptr) {
    void* clean = nullptr;
    Dictionary_Create(&clean);
    WorkflowManager_CopyWithoutSecrets(clean, info);
    Dictionary_RemoveByKey(clean, "isRemote");
    Dictionary_Merge(target, clean, kDictionaryMergeOverwrite);
    Dictionary_Release(&clean);
  }
  // Runs on every event, so signals merged in by earlier events are cleared too.
  RemoveStateSignals(target);
  const char* workflowText = nullptr;
  if (info != nullptr && Dictionary_GetStringPtrByKey(info, "workflow", &workflowText) && workflowText != nullptr) {
    std::string own = workflowText;
    char topLevel[kInstanceIdSize * 2] = "";
    // A task the application does not know (the worker's, before its bookkeeping) keeps its own.
    if (!WorkflowApp_GetWorkflowByTaskId(taskId, true, topLevel, sizeof(topLevel)))
      String_CopyLength(topLevel, own.c_str(), sizeof(topLevel));
    // Example: a task reporting workflow B that the application maps to top-level workflow A ends
    // with "workflow" = A and "remoteWorkflow" = B; when both are A, no "remoteWorkflow" is
    // written.
    if (own != topLevel) Dictionary_SetStringByKey(record, "remoteWorkflow", own.c_str());
    Dictionary_SetStringByKey(record, "workflow", topLevel);
    Dictionary_SetStringByKey(record, "task", taskId);
  }
  // Strips the flag from the caller's dictionary as well; OnTaskEvent passes a copy for errors and
  // warnings but the sender's own info for the other kinds.
  if (info != nullptr) Dictionary_RemoveByKey(info, "isRemote");
  return record;
}

// Observers get a copy: one of them may end the task (and its record) while the fire runs.
void FireTaskEvent(WorkflowManagerStruct* self, const char* kind, const char* taskId, void* record) {
  void* copy = nullptr;
  Dictionary_Create(&copy);
  Dictionary_Merge(copy, record, kDictionaryMergeOverwrite);
  if (self->verbose) {
    Log_Debug("WorkflowManager - Task %s - %s", kind, taskId);
    Analytics_DumpScrubbed(copy, nullptr, nullptr);
  }
  // The relayed name is "Task" plus the kind, e.g. "TaskStatus", under the "WorkflowManager" type
  // with the manager's instance id as sender.
  std::string notification = std::string("Task") + kind;
  NotificationCenter_Fire(kManagerType, notification.c_str(), ManagerId(self), copy);
  Dictionary_Release(&copy);
}

void UpdateProgress(WorkflowManagerStruct* self, void* record, void* info) {
  double value = 0;
  DictionaryType type = kDictionaryTypeUnknown;
  const char* key = nullptr;
  // "aggregateProgress" wins over "overallProgress" when both are float64; a key of any other type
  // is passed over.
  for (const char* candidate : {"aggregateProgress", "overallProgress"}) {
    if (Dictionary_GetTypeByKey(info, candidate, &type) && type == kDictionaryTypeFloat64) {
      key = candidate;
      break;
    }
  }
  if (key == nullptr || !Dictionary_GetFloat64ByKey(info, key, &value)) return;
  const char* workflowId = nullptr;
  // The record's "workflow" is the top-level id written by NormalizeTaskEvent, so a remote task's
  // progress lands on the workflow it belongs to.
  if (!Dictionary_GetStringPtrByKey(record, "workflow", &workflowId) || workflowId == nullptr) return;
  // Only workflows already in the progress table are updated; no entry is ever added here.
  // Example: progress {A: 0.2} and a status with aggregateProgress 0.6 for a task of A leave {A:
  // 0.6}.
  if (Dictionary_ContainsKey(self->progress, workflowId)) Dictionary_SetFloat64ByKey(self->progress, workflowId, value);
}

bool OnTaskEvent(WorkflowManagerStruct* self, const char* kind, const char* taskId, void* info) {
  // Always returns true. A worker has no taskEvents table, and a removed manager relays nothing.
  if (self->removed || self->taskEvents == nullptr || taskId == nullptr) return true;
  // Held so an observer that removes the manager during the fire cannot free it before this
  // returns.
  void* hold = Class_AddRef(self);
  if (strcmp(kind, "Error") == 0 || strcmp(kind, "Warning") == 0) {
    bool relay = true;
    const char* message = nullptr;
    if (strcmp(kind, "Error") == 0) {
      void* record = nullptr;
      // An error is relayed only for a task whose record already holds "workflow" and "name", and
      // not when its message is a product-state signal.
      relay = Dictionary_GetDictionaryByKey(self->taskEvents, taskId, &record) && record != nullptr &&
              Dictionary_ContainsKey(record, "workflow") && Dictionary_ContainsKey(record, "name");
      if (relay && info != nullptr && Dictionary_GetStringPtrByKey(info, "message", &message) && message != nullptr &&
          IsStateSignal(message))
        relay = false;
    }
    if (relay) {
      // Works on a copy with "message" removed, so the sender's dictionary keeps its "isRemote"
      // and message.
      void* copy = nullptr;
      Dictionary_Create(&copy);
      if (info != nullptr) Dictionary_Merge(copy, info, kDictionaryMergeOverwrite);
      Dictionary_RemoveByKey(copy, "message");
      FireTaskEvent(self, kind, taskId, NormalizeTaskEvent(self, kind, taskId, copy));
      Dictionary_Release(&copy);
    }
  } else {
    std::string task = taskId;  // the sender's text may not outlive the observers
    FireTaskEvent(self, kind, task.c_str(), NormalizeTaskEvent(self, kind, task.c_str(), info));
    // Looked up again: the observers may have ended the task, or removed the manager.
    void* record = nullptr;
    if (!self->removed && Dictionary_GetDictionaryByKey(self->taskEvents, task.c_str(), &record) && record != nullptr) {
      // Only after the fire: a "Status" moves the workflow's progress, and a "Complete" drops the
      // record so the next event with that task id starts a fresh one.
      if (strcmp(kind, "Status") == 0 && info != nullptr) UpdateProgress(self, record, info);
      if (strcmp(kind, "Complete") == 0) Dictionary_RemoveByKey(self->taskEvents, task.c_str());
    }
  }
  Class_Release(&hold);
  return true;
}

template <size_t kKind>
bool OnTask(void* user, const char*, const char*, const char* sender, void* info) {
  // The notification's sender is the task id.
  return OnTaskEvent(static_cast<WorkflowManagerStruct*>(user), kTaskKinds[kKind], sender, info);
}

// One instantiation per kind; the same pointers must be passed to add and remove so the observers
// match.
constexpr NotificationObserverCallback kTaskObservers[] = {OnTask<0>, OnTask<1>, OnTask<2>, OnTask<3>, OnTask<4>};

bool OnWorkflowRunRun(void* user, const char*, const char*, const char*, void*) {
  WorkflowManagerStruct* self = static_cast<WorkflowManagerStruct*>(user);
  if (self->removed) return true;
  // Each "WorkflowRun"/"Run" pushes the next state poll a full interval away; with polling off
  // (interval of zero or less) the clock is left alone.
  if (self->stateInterval > 0) self->lastStatePollTime = Thread_GetTime();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Pump
// ---------------------------------------------------------------------------------------------

void UpdateOverallProgress(WorkflowManagerStruct* self) {
  int32_t entries = 0;
  Dictionary_ItemGetCount(self->progress, &entries);
  // -2 stands for no progress entries at all; it is also the start value of overallPercent.
  double overall = -2;
  if (entries > 0) {
    double sum = 0;
    bool unknown = false;
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(self->progress, &item); item != nullptr;
         Dictionary_ItemGetNext(self->progress, item, &item)) {
      double value = 0;
      if (!Dictionary_ItemCompareType(self->progress, item, kDictionaryTypeFloat64) ||
          !Dictionary_ItemGetFloat64(self->progress, item, &value))
        continue;
      // A negative entry means unknown progress: the first one met becomes the overall value and
      // the averaging stops.
      if (value < 0) {
        overall = value;
        unknown = true;
        break;
      }
      sum += value;
    }
    // Divides by every entry, including any skipped for not being float64. Example: {A: 0.5, B:
    // 0.25} gives 0.375, reported as 37 percent after truncation.
    if (!unknown) overall = sum > 0 ? sum / entries : 0;
  }
  // Negative values pass through as whole numbers, e.g. -2 stays -2, so the percent keeps unknown
  // cases apart from 0.
  int32_t percent = overall < 0 ? static_cast<int32_t>(overall) : static_cast<int32_t>(overall * 100);
  // An unchanged percent neither logs nor dirties the status, so moves within one percent fire
  // nothing.
  if (percent == self->overallPercent) return;
  if (overall < 0) {
    Log_Debug("WorkflowManager - Overall Progress - Unknown - %.02f (%d)", overall, entries);
  } else {
    Log_Debug("WorkflowManager - Overall Progress - %.02f (%d)", overall, entries);
  }
  self->overallPercent = percent;
  self->statusDirty = true;
}

void PollStates(WorkflowManagerStruct* self, double now) {
  // Polls only when enabled and strictly more than the interval has passed; e.g. with 30 seconds
  // and the last poll at 100, the next happens at the first pump after 130.
  if (self->stateInterval <= 0 || now - self->lastStatePollTime <= self->stateInterval) return;
  self->lastStatePollTime = now;
  // Ids are copied first because queueing a task may change the loaded table or remove the
  // manager.
  std::vector<std::string> ids;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->loaded, &item); item != nullptr;
       Dictionary_ItemGetNext(self->loaded, item, &item)) {
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(self->loaded, item, &key) && key != nullptr) ids.emplace_back(key);
  }
  for (const std::string& id : ids) {
    if (self->removed) return;
    // Queues "state,update" by workflow id through the interop entry, one request per loaded
    // workflow.
    WorkflowManager_QueueTaskInterop(id.c_str(), "state,update");
  }
}

// Adds a sub-dictionary under the key holding a copy of the table's items.
void CopyTable(void* status, const char* key, void* table) {
  void* copy = nullptr;
  Dictionary_AddDictionary(status, key, &copy, nullptr);
  Dictionary_Merge(copy, table, kDictionaryMergeOverwrite);
}

// workflow id → the names of the tasks waiting in the queue, appended to what is there.
void AddQueuedNames(void* byWorkflow, void* queue) {
  // Each queue entry is keyed by workflow id and holds a dictionary keyed by task name; the names
  // are appended to that workflow's list, created on first use.
  void* entry = nullptr;
  for (Dictionary_ItemGetFirst(queue, &entry); entry != nullptr; Dictionary_ItemGetNext(queue, entry, &entry)) {
    const char* workflowId = nullptr;
    void* tasks = nullptr;
    if (!Dictionary_ItemGetKeyPtr(queue, entry, &workflowId) || workflowId == nullptr) continue;
    if (!Dictionary_ItemGetDictionaryHandle(queue, entry, &tasks) || tasks == nullptr) continue;
    void* names = nullptr;
    Dictionary_EnsureList(byWorkflow, workflowId, nullptr, &names);
    void* task = nullptr;
    for (Dictionary_ItemGetFirst(tasks, &task); task != nullptr; Dictionary_ItemGetNext(tasks, task, &task)) {
      const char* name = nullptr;
      if (Dictionary_ItemGetKeyPtr(tasks, task, &name) && name != nullptr)
        Dictionary_AddString(names, nullptr, name, nullptr);
    }
  }
}

void FireStatus(WorkflowManagerStruct* self) {
  void* status = nullptr;
  Dictionary_Create(&status);
  // The percent, negative unknown values included, stored as a float.
  Dictionary_SetFloat64ByKey(status, "progress", self->overallPercent);
  CopyTable(status, "active", self->activeTasks);
  CopyTable(status, "available", self->availability);
  // The pairs repeat their keys, so they are appended one by one rather than merged.
  void* dependencies = nullptr;
  Dictionary_AddDictionary(status, "dependencies", &dependencies, nullptr);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->dependencies, &item); item != nullptr;
       Dictionary_ItemGetNext(self->dependencies, item, &item)) {
    const char* product = nullptr;
    const char* dependency = nullptr;
    if (Dictionary_ItemGetKeyPtr(self->dependencies, item, &product) && product != nullptr &&
        Dictionary_ItemGetStringPtr(self->dependencies, item, &dependency) && dependency != nullptr)
      Dictionary_AddString(dependencies, product, dependency, nullptr);
  }
  void* queued = nullptr;
  Dictionary_AddDictionary(status, "queued", &queued, nullptr);
  AddQueuedNames(queued, self->taskQueue);
  // Dependency-queue names appear twice: here, merged with the task queue, and alone under
  // "queuedDependencies".
  AddQueuedNames(queued, self->dependencyQueue);
  void* queuedDependencies = nullptr;
  Dictionary_AddDictionary(status, "queuedDependencies", &queuedDependencies, nullptr);
  AddQueuedNames(queuedDependencies, self->dependencyQueue);
  CopyTable(status, "workflowId", self->workflowIds);
  // Given the header's coalescing, a status still waiting to go out is updated rather than joined
  // by another, so frequent pumps yield one notification.
  NotificationCenter_UpdateOrFireAfterDelay(kManagerType, "Status", ManagerId(self), 0, status);
  Dictionary_Release(&status);
}

}  // namespace

// Switches the five task-kind observers and the "WorkflowRun"/"Run" observer together; removal
// must pass the same self and functions as the add.
void WorkflowManager_ObserveStatus(WorkflowManagerStruct* self, bool on) {
  for (size_t kind = 0; kind < std::size(kTaskKinds); ++kind) {
    if (on) {
      NotificationCenter_AddObserver(kTaskType, kTaskKinds[kind], self, kTaskObservers[kind]);
    } else {
      NotificationCenter_RemoveObserver(kTaskType, kTaskKinds[kind], self, kTaskObservers[kind]);
    }
  }
  if (on) {
    NotificationCenter_AddObserver("WorkflowRun", "Run", self, OnWorkflowRunRun);
  } else {
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", self, OnWorkflowRunRun);
  }
}

// The merge skips private items at the top; RemovePrivateItems then clears "#" keys and private
// items at every depth, and credential fields are scrubbed last. Always returns true.
bool WorkflowManager_CopyWithoutSecrets(void* destination, void* source) {
  Debug_CheckPointer(destination);
  Debug_CheckPointer(source);
  Dictionary_Merge(destination, source, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  RemovePrivateItems(destination);
  Analytics_ScrubCredentials(destination);
  return true;
}

// The worker, which has no tables, returns at once. Otherwise a pass runs when the status is dirty
// or a second has gone since the last pass; it always returns true.
bool WorkflowManager_Pump() {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  if (self->activeTasks == nullptr) return true;
  double now = Thread_GetTime();
  if (!self->statusDirty && now - self->lastProcessTime < kPumpInterval) return true;
  self->lastProcessTime = now;
  // Counted before the queues run, so keep-awake follows the tasks that were active when this pass
  // began.
  bool productTasksActive = CountActiveProductTasks(self) > 0;
  WorkflowManager_ProcessQueues(self);
  // Processing the queues calls out to workflows and observers, which may remove the manager;
  // later steps check again after polling.
  if (self->removed) return true;
  bool preventShutdown = false;
  WorkflowApp_GetPreventSystemShutdown(&preventShutdown);
  // Sleep is held off only while product tasks run and the application asks to prevent shutdown;
  // otherwise false is passed.
  Platform_PreventSystemSleep(productTasksActive && preventShutdown);
  UpdateOverallProgress(self);
  PollStates(self, now);
  if (self->removed) return true;
  if (self->statusDirty) {
    FireStatus(self);
    self->statusDirty = false;
  }
  return true;
}

bool WorkflowManager_SetStateInterval(int32_t seconds) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  // Values below 30 become 30, except -1, which is kept and turns polling off. Example: 10 → 30, 0
  // → 30, -1 → -1, 45 → 45.
  self->stateInterval = seconds >= kMinimumStateInterval || seconds == -1 ? seconds : kMinimumStateInterval;
  // Restarts the clock, so the first poll under the new interval comes a full interval from now.
  self->lastStatePollTime = Thread_GetTime();
  Log_Debug("WorkflowManager - State Interval - %d", self->stateInterval);
  return true;
}

int32_t WorkflowManager_GetStateInterval() { return WorkflowManager_GetState()->stateInterval; }

int32_t WorkflowManager_GetOverallProgress() { return WorkflowManager_GetState()->overallPercent; }
