// The workflow manager's task queues: whether a product task starts now or waits, the order of
// waiting tasks by the workflows' priorities, the two limits, the queues' part of the pump, the
// bookkeeping when a workflow event ends, and the product dependencies the queues honour.
//
// A task's way through the manager, and the function behind each edge:
//   requested --QueueTask (free, nothing to wait for)--> active (queued on the workflow's scheduler)
//   requested --QueueTask (limit reached or a dependency first)--> waiting (task queue)
//   waiting   --PopFromQueue, from the pump--> requested again (without dependencies)
//   active    --"WorkflowEvent"/"Complete"--> done (failed workflows, availability updated)
// A limit of -1 or 0 means no limit for either kind of task, so a queued task always gets its turn.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/dependencychain.h"
#include "engine/workflow.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"

namespace {

// Event type for the manager's own "Activate" and "Deactivate" notifications, sent with the
// manager's instance id.
constexpr const char* kManagerType = "WorkflowManager";
constexpr const char* kEventType = "WorkflowEvent";

// Every task-name comparison in this file goes through this helper, so changing it changes how
// active, queued, unload and state tasks are matched.
bool IsName(const char* name, const char* wanted) { return String_CompareWithoutCase(name, wanted); }
bool IsStateTask(const char* task) { return IsName(task, "state"); }
// Any limit of 0 or below means unlimited, so HasRoom returns true without counting; for example,
// -1 and 0 both let every queued task start.
bool IsUnlimited(int32_t limit) { return limit <= 0; }

const char* ManagerId(WorkflowManagerStruct* self) { return self->header.InstanceId; }

// Walks the whole activeTasks table on each call. With state true it counts workflows whose active
// task is "state"; with state false it counts every other task. activeTasks holds at most one task
// per workflow id, and it is null in the worker, which gives 0.
int32_t CountActive(WorkflowManagerStruct* self, bool state) {
  int32_t count = 0;
  if (self->activeTasks == nullptr) return 0;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->activeTasks, &item); item != nullptr;
       Dictionary_ItemGetNext(self->activeTasks, item, &item)) {
    const char* task = nullptr;
    if (Dictionary_ItemGetStringPtr(self->activeTasks, item, &task) && task != nullptr && IsStateTask(task) == state)
      count++;
  }
  return count;
}

int32_t LimitFor(WorkflowManagerStruct* self, bool state) {
  return state ? self->maximumActiveStateTasks : self->maximumActiveTasks;
}

// For example, with maximumActiveTasks 3, two running non-state tasks leave room and a third fills
// the limit; state tasks count only against maximumActiveStateTasks.
bool HasRoom(WorkflowManagerStruct* self, bool state) {
  int32_t limit = LimitFor(self, state);
  return IsUnlimited(limit) || CountActive(self, state) < limit;
}

// A null name list holds nothing, so every task is then treated as neither a queue, progress nor
// dependency task.
bool NameListHolds(void* list, const std::string& name) {
  return list != nullptr && Dictionary_ContainsString(list, name.c_str());
}

// An empty result means no product id is recorded for the workflow, and callers then treat it as
// having no dependency.
std::string ProductIdOf(WorkflowManagerStruct* self, const char* workflowId) {
  const char* productId = nullptr;
  if (!Dictionary_GetStringPtrByKey(self->workflowIds, workflowId, &productId) || productId == nullptr) return "";
  return productId;
}

// Reverse lookup through WorkflowManager_GetDependencyWorkflowId, which scans workflowIds. It
// returns "" when no workflow has that product id.
std::string DependencyWorkflowId(const char* productId) {
  char workflowId[kInstanceIdSize] = "";
  if (!WorkflowManager_GetDependencyWorkflowId(productId, workflowId, sizeof(workflowId))) return "";
  return workflowId;
}

// The workflow of the primary dependency, by id; the object need not be alive.
std::string DependentWorkflowIdOf(WorkflowManagerStruct* self, const char* workflowId) {
  // The chain is product → product, so the id goes workflow → product → dependency product → that
  // product's workflow; each step can end in "".
  std::string productId = ProductIdOf(self, workflowId);
  if (productId.empty()) return "";
  char dependency[kInstanceIdSize * 4] = "";
  if (!DependencyChain_GetDependency(self->dependencyChain, productId.c_str(), dependency, sizeof(dependency)))
    return "";
  return DependencyWorkflowId(dependency);
}

// A workflow waits while its dependency still has something queued or running, unless that
// dependency has failed (then nothing it does will help).
bool IsWaiting(WorkflowManagerStruct* self, const char* workflowId) {
  // Example: B depends on A. If A has a queued entry or an active task and is not in
  // failedWorkflows, B waits. Once A fails, B is let through so it can run and fail on its own.
  std::string dependency = DependentWorkflowIdOf(self, workflowId);
  if (dependency.empty()) return false;
  if (Dictionary_ContainsKey(self->failedWorkflows, dependency.c_str())) return false;
  return Dictionary_ContainsKey(self->taskQueue, dependency.c_str()) ||
         Dictionary_ContainsKey(self->activeTasks, dependency.c_str());
}

// Returns the {task → macros} dictionary of the first queue item keyed by this workflow, or null.
// A workflow can own several items in one queue, because PushToQueue appends a new item when it
// already has one.
void* FirstEntry(void* queue, const char* workflowId) {
  void* entry = nullptr;
  Dictionary_GetDictionaryByKey(queue, workflowId, &entry);
  return entry;
}

// Fired with a delay of 0, so observers run later and not inside the queueing call.
// queuedDependencies tells the page that the wait is for a dependency's queued work.
void FireWorkflowStatus(const char* workflowId, bool queuedDependencies) {
  void* info = nullptr;
  Dictionary_Create(&info);
  // The page learns that the task waits; the event's start sets it back to false.
  Dictionary_SetBooleanByKey(info, "queued", true);
  Dictionary_SetBooleanByKey(info, "queuedDependencies", queuedDependencies);
  NotificationCenter_FireAfterDelay("Workflow", "Status", workflowId, 0, info);
  Dictionary_Release(&info);
}

// Clears the workflow's failed mark before starting. Only queueable tasks are recorded in
// activeTasks, count against the limits and clear availability. Other tasks run untracked and
// clear availability only when they are "state". "Activate" fires only when the non-state count
// goes from 0 to above 0, so a state task alone never fires it. Progress is reset only for tracked
// tasks.
void StartTask(WorkflowManagerStruct* self, void* workflow, const std::string& workflowId, const char* task,
               void* macros, bool queueable) {
  bool state = IsStateTask(task);
  int32_t activeBefore = CountActive(self, false);
  Dictionary_RemoveByKey(self->failedWorkflows, workflowId.c_str());
  if (queueable) {
    Dictionary_SetStringByKey(self->activeTasks, workflowId.c_str(), task);
    Log_Debug("WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", workflowId.c_str(), task,
              CountActive(self, state), LimitFor(self, state));
    WorkflowManager_ClearAvailabilityById(self, workflowId.c_str());
  } else {
    if (state) WorkflowManager_ClearAvailabilityById(self, workflowId.c_str());
    Log_Debug("WorkflowManager - Task Queue - %s - Ready - %s", workflowId.c_str(), task);
  }
  if (activeBefore == 0 && CountActive(self, false) > 0)
    NotificationCenter_Fire(kManagerType, "Activate", ManagerId(self), nullptr);
  if (WorkflowManager_IsProgressTaskName(self, task) && Dictionary_ContainsKey(self->activeTasks, workflowId.c_str()))
    Dictionary_SetFloat64ByKey(self->progress, workflowId.c_str(), 0.0);
  Workflow_QueueTaskWithMacros(workflow, task, macros, nullptr, nullptr, nullptr);
}

// Returns false while unloading, in the worker (null tables), when no creatable task is found, or
// when the same task is already active for the workflow. Otherwise it returns true, whether the
// task started or was queued.
bool QueueTask(void* workflow, const char* taskNames, void* macros, bool startIfFree, bool useDependencies) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  if (self->unloading || self->activeTasks == nullptr) return false;
  char task[kWorkflowManagerTaskNameSize] = "";
  // "unload" is taken as given, without asking the workflow for a creatable task.
  if (IsName(taskNames, "unload")) {
    String_CopyLength(task, "unload", sizeof(task));
  } else if (!Workflow_GetFirstCreatableTask(workflow, taskNames, task, sizeof(task))) {
    return false;
  }
  std::string workflowId = WorkflowManager_WorkflowIdOf(workflow);
  const char* active = nullptr;
  if (Dictionary_GetStringPtrByKey(self->activeTasks, workflowId.c_str(), &active) && active != nullptr &&
      IsName(active, task))
    return false;
  bool queueable = WorkflowManager_IsQueueTaskName(self, task);
  bool waits = false;
  // For a listed dependency task, the same task is first queued on the dependencies that currently
  // offer it (post order). A true result means the workflow must wait for them.
  if (useDependencies && NameListHolds(self->dependencyTaskNames, task))
    waits = WorkflowManager_QueueAvailableDependencies(workflow, kDependencyChainPostOrder, task);
  bool state = IsStateTask(task);
  bool full = !HasRoom(self, state);
  // With startIfFree false the task is always queued. A queueable task is queued when its kind is
  // at the limit or it waits on dependencies. A non-queueable task starts at once even when the
  // limit is reached.
  if (!startIfFree || (queueable && (full || waits))) {
    WorkflowManager_PushToQueue(workflow, task, macros, self->taskQueue);
    int32_t limit = LimitFor(self, state);
    // Right after queuing behind dependencies, one dependency task is started if the limit still
    // has room. With an unlimited limit this is left to the pump.
    if (waits && !IsUnlimited(limit) && CountActive(self, state) < limit)
      WorkflowManager_PopFromQueue(self->dependencyQueue, false, false);
  } else {
    StartTask(self, workflow, workflowId, task, macros, queueable);
  }
  // A "!task" entry in the dependency list queues the dependencies in pre order after this
  // workflow's own request.
  if (useDependencies && NameListHolds(self->dependencyTaskNames, std::string("!") + task))
    WorkflowManager_QueueAvailableDependencies(workflow, kDependencyChainPreOrder, task);
  return true;
}

// Comparison callback for Dictionary_InsertSorted. It returns true for an existing entry whose
// workflow has a recorded priority lower than *user. Entries without a recorded priority never
// match.
bool InsertBeforeLowerPriority(void* table, void* item, const char* key, void* user) {
  (void)key;
  auto* priority = static_cast<int32_t*>(user);
  const char* workflowId = nullptr;
  if (!Dictionary_ItemGetKeyPtr(table, item, &workflowId) || workflowId == nullptr) return false;
  int32_t recorded = 0;
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  return Dictionary_GetInt32ByKey(self->priorities, workflowId, &recorded) && recorded < *priority;
}

// ---------------------------------------------------------------------------------------------
// Dependencies
// ---------------------------------------------------------------------------------------------

struct DependencyQueueing {
  // Context handed through DependencyChain_Walk to the callbacks below. task is borrowed and must
  // outlive the walk.
  WorkflowManagerStruct* self;
  const char* task;
};

// Queues the task on a dependency only when its workflow is alive and its availability list
// currently contains the task. It is queued without macros, on the dependency queue, which the
// pump serves first.
bool QueueOnDependency(void* user, const char* productId) {
  auto* queueing = static_cast<DependencyQueueing*>(user);
  WorkflowManagerStruct* self = queueing->self;
  std::string workflowId = DependencyWorkflowId(productId);
  if (workflowId.empty()) return false;
  void* workflow = WorkflowManager_FindWorkflow(workflowId.c_str());
  if (workflow == nullptr) return false;
  void* list = nullptr;
  if (!Dictionary_GetListByKey(self->availability, workflowId.c_str(), &list) || list == nullptr) return false;
  if (!Dictionary_ContainsString(list, queueing->task)) return false;
  Log_Debug("WorkflowManager - Dependency - Queue - %s -  %s (%s)", productId, workflowId.c_str(), queueing->task);
  WorkflowManager_PushToQueue(workflow, queueing->task, nullptr, self->dependencyQueue);
  return true;
}

// Called for each dependent once a dependency has failed. The workflow object may already be gone;
// the tables are still updated by id, and only the error needs the object.
bool FailDependent(void* user, const char* productId) {
  auto* queueing = static_cast<DependencyQueueing*>(user);
  WorkflowManagerStruct* self = queueing->self;
  std::string workflowId = DependencyWorkflowId(productId);
  if (workflowId.empty()) return false;
  Log_Debug("WorkflowManager - Failed Dependent - Queue - %s -  %s (%s)", productId, workflowId.c_str(),
            queueing->task);
  // Every waiting task of the dependent goes; what it has in the dependency queue stays.
  while (Dictionary_RemoveByKey(self->taskQueue, workflowId.c_str())) {
  }
  // The failed task name is recorded, so IsWaiting stops holding back this dependent's own
  // dependents.
  Dictionary_SetStringByKey(self->failedWorkflows, workflowId.c_str(), queueing->task);
  void* workflow = WorkflowManager_FindWorkflow(workflowId.c_str());
  if (workflow != nullptr) Workflow_AddError(workflow, "%s", "Task_Error_DependencyFailure");
  WorkflowManager_UpdateAvailabilityById(self, workflowId.c_str(), workflow, nullptr, queueing->task, false);
  return true;
}

// Does nothing unless hardDependency is set and the task is a dependency task, listed plain or
// with a "!" prefix. The walk goes towards dependents in post order.
void FailDependents(WorkflowManagerStruct* self, const char* workflowId, const char* task) {
  if (!self->hardDependency) return;
  if (!NameListHolds(self->dependencyTaskNames, task) &&
      !NameListHolds(self->dependencyTaskNames, std::string("!") + task))
    return;
  std::string productId = ProductIdOf(self, workflowId);
  if (productId.empty()) return;
  DependencyQueueing failing = {self, task};
  DependencyChain_Walk(self->dependencyChain, productId.c_str(), kDependencyChainTowardsDependents,
                       kDependencyChainPostOrder, &failing, FailDependent);
}

// ---------------------------------------------------------------------------------------------
// Workflow events
// ---------------------------------------------------------------------------------------------

bool OnWorkflowEventComplete(void* user, const char*, const char*, const char*, void* info) {
  // Always returns true. Each early return drops the event without changing any table.
  WorkflowManagerStruct* self = static_cast<WorkflowManagerStruct*>(user);
  if (info == nullptr || self->removed || self->activeTasks == nullptr) return true;
  bool remote = false;
  // Events of the worker's workflows are that process's business.
  if (Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote) return true;
  const char* nameText = nullptr;
  const char* workflowText = nullptr;
  bool successful = false;
  if (!Dictionary_GetStringPtrByKey(info, "name", &nameText) ||
      !Dictionary_GetStringPtrByKey(info, "workflow", &workflowText))
    return true;
  Dictionary_GetBooleanByKey(info, "successful", &successful);
  std::string name = nameText;
  std::string workflowId = workflowText;
  // Workflows run inside a product's workflow, and those of the other process, are no products
  // here; a product that has just been unloaded leaves nothing behind.
  if (!Dictionary_ContainsKey(self->loaded, workflowId.c_str())) {
    WorkflowManager_ForgetWorkflow(self, workflowId.c_str());
    return true;
  }
  void* workflow = WorkflowManager_FindWorkflow(workflowId.c_str());
  // The workflow and the manager are both held until the end, because the availability update and
  // the notifications below can run code that drops them; removed is checked again afterwards for
  // that reason.
  if (workflow != nullptr) Workflow_AddRef(workflow);
  void* managerReference = Class_AddRef(self);
  const char* active = nullptr;
  if (Dictionary_GetStringPtrByKey(self->activeTasks, workflowId.c_str(), &active) && active != nullptr) {
    std::string activeTask = active;
    // The active slot is freed only when the completed event's name matches the recorded task;
    // other tasks of the same workflow leave it alone.
    if (IsName(activeTask.c_str(), name.c_str())) {
      bool state = IsStateTask(name.c_str());
      int32_t activeBefore = CountActive(self, false);
      Dictionary_RemoveByKey(self->activeTasks, workflowId.c_str());
      if (WorkflowManager_IsProgressTaskName(self, name.c_str()))
        Dictionary_RemoveByKey(self->progress, workflowId.c_str());
      Log_Debug("WorkflowManager - Task Queue - %s - Complete - %s (%d/%d)", workflowId.c_str(), name.c_str(),
                CountActive(self, state), LimitFor(self, state));
      // "Deactivate" fires only when this completion empties the non-state count and nothing is
      // left queued; a state task finishing never fires it.
      if (activeBefore > 0 && CountActive(self, false) == 0 && WorkflowManager_GetQueuedTaskCount() == 0)
        NotificationCenter_FireAfterDelay(kManagerType, "Deactivate", ManagerId(self), 0, nullptr);
      Log_Debug("WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", workflowId.c_str(), name.c_str(),
                CountActive(self, state), LimitFor(self, state));
    }
  }
  // Availability is updated for every completed event, whether or not it was the active task.
  WorkflowManager_UpdateAvailabilityById(self, workflowId.c_str(), workflow, info, name.c_str(), successful);
  // Failure bookkeeping only covers queue task names, and it is skipped if the manager was removed
  // during the availability update. A failure also fails the dependents when hardDependency is
  // set.
  if (WorkflowManager_IsQueueTaskName(self, name.c_str()) && !self->removed) {
    if (successful) {
      Dictionary_RemoveByKey(self->failedWorkflows, workflowId.c_str());
    } else {
      Dictionary_SetStringByKey(self->failedWorkflows, workflowId.c_str(), name.c_str());
      FailDependents(self, workflowId.c_str(), name.c_str());
    }
  }
  if (workflow != nullptr) Workflow_Release(&workflow);
  Class_Release(&managerReference);
  return true;
}

}  // namespace

// The queue module installed by default. AddWorkflow makes sure the workflow has an availability
// entry under its id.
const WorkflowManagerQueueInterface kWorkflowManagerDefaultQueue = {
    .QueueTask = QueueTask,
    .AddWorkflow = [](void* workflow) {
      return WorkflowManager_EnsureWorkflowAvailability(WorkflowManager_WorkflowIdOf(workflow).c_str());
    },
    .Process = WorkflowManager_Pump,
};

// Registers or removes the single "WorkflowEvent"/"Complete" observer with self as its user
// pointer.
void WorkflowManager_ObserveQueue(WorkflowManagerStruct* self, bool on) {
  if (on) {
    NotificationCenter_AddObserver(kEventType, "Complete", self, OnWorkflowEventComplete);
  } else {
    NotificationCenter_RemoveObserver(kEventType, "Complete", self, OnWorkflowEventComplete);
  }
}

// Returns early in the worker, where the tables are null. Each table is emptied in a loop because
// a workflow can own several items under the same key, for example repeated queue items.
void WorkflowManager_ForgetWorkflow(WorkflowManagerStruct* self, const char* workflowId) {
  if (self->availability == nullptr) return;
  for (void* table : {self->availability, self->availabilitySnapshot, self->progress, self->failedWorkflows,
                      self->activeTasks, self->priorities, self->workflowIds, self->taskQueue, self->dependencyQueue})
    while (Dictionary_RemoveByKey(table, workflowId)) {
    }
}

bool WorkflowManager_IsQueueTaskName(WorkflowManagerStruct* self, const char* task) {
  return NameListHolds(self->queueTaskNames, task);
}

bool WorkflowManager_IsProgressTaskName(WorkflowManagerStruct* self, const char* task) {
  return NameListHolds(self->progressTaskNames, task);
}

// Starts at most one state task and one non-state task per pump. State tasks come from the task
// queue without a dependency check. For non-state tasks the dependency queue goes first, and only
// when it yields nothing is the task queue searched, skipping workflows that still wait on a
// dependency.
bool WorkflowManager_ProcessQueues(WorkflowManagerStruct* self) {
  bool took = false;
  if (HasRoom(self, true)) took = WorkflowManager_PopFromQueue(self->taskQueue, false, true);
  if (HasRoom(self, false)) {
    bool dependency = WorkflowManager_PopFromQueue(self->dependencyQueue, false, false);
    if (!dependency) dependency = WorkflowManager_PopFromQueue(self->taskQueue, true, false);
    took = took || dependency;
  }
  if (took) self->statusDirty = true;
  return took;
}

// Returns true even for a duplicate, but only the workflow's first queue item is checked for one.
// The task becomes unavailable and a status event fires before the entry is stored.
bool WorkflowManager_PushToQueue(void* workflow, const char* task, void* macros, void* queue) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(task);
  Debug_CheckPointer(queue);
  std::string workflowId = WorkflowManager_WorkflowIdOf(workflow);
  void* first = FirstEntry(queue, workflowId.c_str());
  if (first != nullptr && Dictionary_ContainsKey(first, task)) return true;
  WorkflowManager_SetAvailabilityById(self, workflowId.c_str(), task, false);
  Log_Debug("WorkflowManager - Task Queue - %s - Wait - %s", workflowId.c_str(), task);
  std::string dependency = DependentWorkflowIdOf(self, workflowId.c_str());
  FireWorkflowStatus(workflowId.c_str(),
                     !dependency.empty() && Dictionary_ContainsKey(self->dependencyQueue, dependency.c_str()));
  // A workflow new to the queue is placed by priority. One already queued gets a further item
  // appended at the end, so its later tasks go behind other workflows.
  void* item = nullptr;
  if (first != nullptr) {
    Dictionary_Append(queue, workflowId.c_str(), &item);
  } else {
    WorkflowManager_InsertToQueueSorted(queue, workflowId.c_str(), &item);
  }
  Dictionary_ItemSetType(queue, item, kDictionaryTypeDictionary);
  void* entry = nullptr;
  Dictionary_ItemGetDictionaryHandle(queue, item, &entry);
  void* copy = nullptr;
  // The macros are merged into a fresh dictionary under the task name, so the caller keeps its own
  // macros.
  Dictionary_AddDictionary(entry, task, &copy, nullptr);
  if (macros != nullptr) Dictionary_Merge(copy, macros, kDictionaryMergeOverwrite);
  self->statusDirty = true;
  return true;
}

// Scans in queue order and looks only at the first task of each item. It skips items whose task
// kind does not match stateOnly, whose workflow is gone (these stay queued), or that still wait
// when dependencyCheck is set. It returns true after the first task it takes, even if the new
// request queues it again.
bool WorkflowManager_PopFromQueue(void* queue, bool dependencyCheck, bool stateOnly) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(queue);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(queue, &item); item != nullptr; Dictionary_ItemGetNext(queue, item, &item)) {
    const char* workflowText = nullptr;
    void* entry = nullptr;
    if (!Dictionary_ItemGetKeyPtr(queue, item, &workflowText) || workflowText == nullptr) continue;
    if (!Dictionary_ItemGetDictionaryHandle(queue, item, &entry) || entry == nullptr) continue;
    void* taskItem = nullptr;
    const char* taskText = nullptr;
    if (!Dictionary_ItemGetFirst(entry, &taskItem) || !Dictionary_ItemGetKeyPtr(entry, taskItem, &taskText) ||
        taskText == nullptr)
      continue;
    if (IsStateTask(taskText) != stateOnly) continue;
    void* workflow = WorkflowManager_FindWorkflow(workflowText);
    if (workflow == nullptr) continue;
    if (dependencyCheck && IsWaiting(self, workflowText)) continue;
    std::string task = taskText;
    void* macros = nullptr;
    void* held = nullptr;
    // The macros are copied out because held belongs to the entry that is removed next.
    if (Dictionary_ItemGetDictionaryHandle(entry, taskItem, &held) && held != nullptr) {
      Dictionary_Create(&macros);
      Dictionary_Merge(macros, held, kDictionaryMergeOverwrite);
    }
    // Off the queue before it is requested again: a request that has to wait puts it back, and
    // must not find the old copy and take it for itself.
    Dictionary_Remove(entry, &taskItem);
    int32_t left = 0;
    Dictionary_ItemGetCount(entry, &left);
    if (left == 0) Dictionary_Remove(queue, &item);
    Workflow_AddRef(workflow);
    // Requested again with startIfFree on and dependencies off, so dependencies are not queued a
    // second time.
    WorkflowManager_QueueTaskInt(workflow, task.c_str(), macros, true, false);
    Workflow_Release(&workflow);
    if (macros != nullptr) Dictionary_Release(&macros);
    return true;
  }
  return false;
}

// A workflow without a recorded priority counts as 0. The pre-scan looks only at recorded
// priorities. Example: priorities {A: 1} with A queued; B with priority 3 finds A lower and takes
// the sorted insert. C with none (0) finds nothing lower and is appended.
bool WorkflowManager_InsertToQueueSorted(void* table, const char* workflowId, void** item) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(table);
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(item);
  int32_t priority = 0;
  Dictionary_GetInt32ByKey(self->priorities, workflowId, &priority);
  // Only an entry with a lower recorded priority is passed. Most workflows have none, so look
  // at the few recorded priorities before walking the whole table.
  bool anyLower = false;
  void* recorded = nullptr;
  for (Dictionary_ItemGetFirst(self->priorities, &recorded); recorded != nullptr && !anyLower;
       Dictionary_ItemGetNext(self->priorities, recorded, &recorded)) {
    int32_t other = 0;
    const char* otherId = nullptr;
    anyLower = Dictionary_ItemGetInt32(self->priorities, recorded, &other) && other < priority &&
               Dictionary_ItemGetKeyPtr(self->priorities, recorded, &otherId) && otherId != nullptr &&
               Dictionary_ContainsKey(table, otherId);
  }
  if (!anyLower) return Dictionary_Append(table, workflowId, item);
  return Dictionary_InsertSorted(table, workflowId, item, &priority, InsertBeforeLowerPriority);
}

// Counts only active "state" tasks; the next function counts all others.
int32_t WorkflowManager_GetActiveStateTaskCount() { return CountActive(WorkflowManager_GetState(), true); }

int32_t WorkflowManager_GetActiveTaskCount() { return CountActive(WorkflowManager_GetState(), false); }

// Queues by id with no macros, with start-at-once and dependencies on; false when the workflow is
// not alive.
bool WorkflowManager_QueueTaskInterop(const char* workflowId, const char* taskNames) {
  Debug_CheckPointer(workflowId);
  void* workflow = WorkflowManager_FindWorkflow(workflowId);
  if (workflow == nullptr) return false;
  return WorkflowManager_QueueTaskInt(workflow, taskNames, nullptr, true, true);
}

// The JSON text is parsed into a temporary root. On a parse failure the task is still queued,
// without macros. object lives inside root, so it is valid only until root is released after the
// call.
bool WorkflowManager_QueueTaskWithMacrosInterop(const char* workflowId, const char* taskNames, const char* macros) {
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(macros);
  void* workflow = WorkflowManager_FindWorkflow(workflowId);
  if (workflow == nullptr) return false;
  void* root = nullptr;
  Dictionary_Create(&root);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, root);
  bool parsed = JSON_LoadBuffer(reader, macros, static_cast<int32_t>(strlen(macros)));
  JSON_Release(&reader);
  void* object = nullptr;
  if (parsed) Dictionary_SkipRoot(root, &object);
  bool queued = WorkflowManager_QueueTaskInt(workflow, taskNames, parsed ? object : nullptr, true, true);
  Dictionary_Release(&root);
  return queued;
}

// ---------------------------------------------------------------------------------------------
// Dependencies
// ---------------------------------------------------------------------------------------------

bool WorkflowManager_AddDependency(const char* productId, const char* dependencyId) {
  // False in the worker, where the chain is null.
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  if (self->dependencyChain == nullptr) return false;
  return DependencyChain_Add(self->dependencyChain, productId, dependencyId);
}

// Linear scan of workflowIds with an exact, case-sensitive product match. It returns the first
// matching workflow id in table order. When capacity is above 0 the buffer is emptied first, so a
// false result leaves "".
bool WorkflowManager_GetDependencyWorkflowId(const char* productId, char* buffer, int32_t capacity) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(productId);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  if (self->workflowIds == nullptr) return false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->workflowIds, &item); item != nullptr;
       Dictionary_ItemGetNext(self->workflowIds, item, &item)) {
    const char* product = nullptr;
    const char* workflowId = nullptr;
    if (!Dictionary_ItemGetStringPtr(self->workflowIds, item, &product) || product == nullptr ||
        strcmp(product, productId) != 0)
      continue;
    if (!Dictionary_ItemGetKeyPtr(self->workflowIds, item, &workflowId) || workflowId == nullptr) continue;
    String_CopyLength(buffer, workflowId, capacity);
    return true;
  }
  return false;
}

// Null unless the dependency's workflow is loaded and alive; products without a loaded workflow
// give null.
void* WorkflowManager_GetDependentWorkflow(void* workflow) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  if (self->workflowIds == nullptr) return nullptr;
  std::string dependency = DependentWorkflowIdOf(self, WorkflowManager_WorkflowIdOf(workflow).c_str());
  if (dependency.empty() || !Dictionary_ContainsKey(self->loaded, dependency.c_str())) return nullptr;
  return WorkflowManager_FindWorkflow(dependency.c_str());
}

// Walks from this workflow's product towards its dependencies in the given order, calling
// QueueOnDependency for each. QueueTask takes the walk's result as "this task must wait".
bool WorkflowManager_QueueAvailableDependencies(void* workflow, int32_t order, const char* task) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(task);
  if (self->workflowIds == nullptr) return false;
  std::string productId = ProductIdOf(self, WorkflowManager_WorkflowIdOf(workflow).c_str());
  if (productId.empty()) return false;
  DependencyQueueing queueing = {self, task};
  return DependencyChain_Walk(self->dependencyChain, productId.c_str(), kDependencyChainTowardsDependencies, order,
                              &queueing, QueueOnDependency);
}
