// Product availability: for every loaded workflow the product tasks the user interface may offer
// next ("install" while the product is missing, "launch", "repair", "update", "uninstall" once it
// is installed), recomputed from the result of every workflow event. An entry is null while an
// event runs; a queued task leaves it until it completes.
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/workflow.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"

namespace {

// The notification type whose "Start" is observed; the result side reaches this file through
// WorkflowManager_UpdateAvailability.
constexpr const char* kEventType = "WorkflowEvent";

// Task names compare without regard to case, so a task "Install" meets the row "install".
bool IsName(const char* name, const char* wanted) { return String_CompareWithoutCase(name, wanted); }

// What a completed task leaves offered: no = absent, def = present when the workflow defines the
// task, kept = present when it was offered as the event began.
enum class Offer { kNo, kDef, kKept };
// Index i of every row's offers refers to kProductTasks[i], so this order and the offers columns
// must change together.
constexpr const char* kProductTasks[5] = {"install", "uninstall", "update", "repair", "launch"};

struct AvailabilityRow {
  const char* task;
  // With -1 the row matches either outcome.
  int result;                // 1 success, 0 failure, -1 either
  const char* requiredError;  // for a failed "state": the error id that selects the row
  Offer offers[5];           // install, uninstall, update, repair, launch
};

constexpr Offer N = Offer::kNo;
constexpr Offer D = Offer::kDef;
constexpr Offer K = Offer::kKept;

// In the order the rows are tried: a failed "state" is read by its first matching error id.
constexpr AvailabilityRow kRows[] = {
    {"state", 1, nullptr, {N, D, N, D, D}},
    {"state", 0, "Application_NotInstalled", {D, N, N, N, N}},
    {"state", 0, "Application_RepairRequired", {N, D, N, D, N}},
    {"state", 0, "Application_UpdateRequired", {N, D, D, D, N}},
    {"install", 1, nullptr, {N, D, N, D, D}},
    {"install", 0, nullptr, {D, N, N, N, N}},
    {"uninstall", 1, nullptr, {D, N, N, N, N}},
    {"uninstall", 0, nullptr, {N, D, N, D, N}},
    {"update", 1, nullptr, {N, D, N, D, D}},
    {"update", 0, nullptr, {N, D, D, N, N}},
    {"repair", 1, nullptr, {N, D, K, D, D}},
    {"repair", 0, nullptr, {N, D, K, D, N}},
    {"start", 1, nullptr, {N, N, N, D, D}},
    {"start", 0, nullptr, {N, N, N, D, N}},
    {"launch", -1, nullptr, {N, D, N, D, D}},
    {"unload", -1, nullptr, {N, N, N, N, N}},
};

// The workflow's entry as a list: made at its priority's place when missing, and turned back into
// a list when it was cleared.
void* EnsureList(WorkflowManagerStruct* self, const char* workflowId) {
  // A workflow without an entry gets one at its priority's place in the table.
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(self->availability, workflowId, nullptr, &item))
    WorkflowManager_InsertToQueueSorted(self->availability, workflowId, &item);
  // A cleared (null) entry becomes an empty list again and the status is marked dirty; an entry
  // already a list keeps its contents.
  if (!Dictionary_ItemCompareType(self->availability, item, kDictionaryTypeList)) {
    Dictionary_ItemSetType(self->availability, item, kDictionaryTypeList);
    self->statusDirty = true;
  }
  void* list = nullptr;
  Dictionary_ItemGetDictionaryHandle(self->availability, item, &list);
  return list;
}

// False when the workflow has no entry or its entry is not a list, as after a clear.
bool ListHolds(void* table, const char* workflowId, const char* task) {
  void* list = nullptr;
  return Dictionary_GetListByKey(table, workflowId, &list) && list != nullptr && Dictionary_ContainsString(list, task);
}

bool ErrorsHold(void* errors, const char* id) { return errors != nullptr && Dictionary_ContainsString(errors, id); }

// The first row that fits wins. Example: a failed "state" whose errors hold both
// "Application_NotInstalled" and "Application_RepairRequired" takes the NotInstalled row, so only
// "install" can be offered.
const AvailabilityRow* FindRow(const char* task, bool successful, void* errors) {
  for (const AvailabilityRow& row : kRows) {
    if (!IsName(task, row.task)) continue;
    if (row.result >= 0 && (row.result == 1) != successful) continue;
    if (row.requiredError != nullptr && !ErrorsHold(errors, row.requiredError)) continue;
    return &row;
  }
  return nullptr;
}

// Every mutator below returns false once the manager is removed or before the availability table
// exists.
bool IsStopped(WorkflowManagerStruct* self) { return self->removed || self->availability == nullptr; }

// Runs as each workflow event starts: remote events and workflows not in the loaded table are
// ignored, and for the rest the current list is saved as the snapshot and the entry cleared to
// null until the result arrives.
bool OnWorkflowEventStart(void* user, const char*, const char*, const char*, void* info) {
  WorkflowManagerStruct* self = static_cast<WorkflowManagerStruct*>(user);
  if (info == nullptr || IsStopped(self)) return true;
  bool remote = false;
  if (Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote) return true;
  const char* name = nullptr;
  const char* workflowText = nullptr;
  if (!Dictionary_GetStringPtrByKey(info, "name", &name) ||
      !Dictionary_GetStringPtrByKey(info, "workflow", &workflowText))
    return true;
  std::string workflowId = workflowText;
  if (!Dictionary_ContainsKey(self->loaded, workflowId.c_str())) return true;
  const char* active = nullptr;
  // When the starting event is the workflow's active task, a status with "queued" false is fired,
  // so the task no longer shows as waiting.
  if (Dictionary_GetStringPtrByKey(self->activeTasks, workflowId.c_str(), &active) && active != nullptr &&
      IsName(active, name)) {
    void* status = nullptr;
    Dictionary_Create(&status);
    Dictionary_SetBooleanByKey(status, "queued", false);
    NotificationCenter_FireAfterDelay("Workflow", "Status", workflowId.c_str(), 0, status);
    Dictionary_Release(&status);
  }
  // The old snapshot goes first, so a workflow whose entry was null at this start has no snapshot
  // and each kept offer resolves to absent.
  Dictionary_RemoveByKey(self->availabilitySnapshot, workflowId.c_str());
  void* current = nullptr;
  if (Dictionary_GetListByKey(self->availability, workflowId.c_str(), &current) && current != nullptr) {
    void* snapshot = nullptr;
    Dictionary_AddList(self->availabilitySnapshot, workflowId.c_str(), &snapshot, nullptr);
    Dictionary_Merge(snapshot, current, kDictionaryMergeOverwrite);
  }
  WorkflowManager_ClearAvailabilityById(self, workflowId.c_str());
  return true;
}

}  // namespace

// Turning it off must pass the same self that turned it on, or the observer stays.
void WorkflowManager_ObserveAvailability(WorkflowManagerStruct* self, bool on) {
  if (on) {
    NotificationCenter_AddObserver(kEventType, "Start", self, OnWorkflowEventStart);
  } else {
    NotificationCenter_RemoveObserver(kEventType, "Start", self, OnWorkflowEventStart);
  }
}

// The entry is made if missing so the workflow appears as null; the status is marked dirty only
// when the entry was not already null.
bool WorkflowManager_ClearAvailabilityById(WorkflowManagerStruct* self, const char* workflowId) {
  if (IsStopped(self)) return false;
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(self->availability, workflowId, nullptr, &item))
    WorkflowManager_InsertToQueueSorted(self->availability, workflowId, &item);
  if (!Dictionary_ItemIsNull(self->availability, item)) {
    Dictionary_ItemSetType(self->availability, item, kDictionaryTypeNull);
    self->statusDirty = true;
  }
  return true;
}

bool WorkflowManager_SetAvailabilityById(WorkflowManagerStruct* self, const char* workflowId, const char* task,
                                         bool available) {
  if (IsStopped(self)) return false;
  void* list = EnsureList(self, workflowId);
  if (available) {
    // A name already listed is not added twice.
    if (!Dictionary_ContainsString(list, task)) Dictionary_AddString(list, nullptr, task, nullptr);
  } else {
    Dictionary_RemoveByString(list, task);
  }
  return true;
}

// Maps a finished task and its outcome to a row, then rewrites all five product offers and
// withdraws "state".
bool WorkflowManager_UpdateAvailabilityById(WorkflowManagerStruct* self, const char* workflowId, void* workflow,
                                            void* eventInfo, const char* task, bool successful) {
  if (IsStopped(self)) return false;
  void* errors = nullptr;
  if (eventInfo != nullptr) Dictionary_GetListByKey(eventInfo, "errors", &errors);
  bool isState = IsName(task, "state");
  // A failed poll without errors says nothing about the product.
  if (isState && !successful && errors == nullptr) return true;
  const AvailabilityRow* row = FindRow(task, successful, errors);
  if (row == nullptr) {
    // A failed poll for another reason is offered again, so it can be tried once more.
    if (isState && !successful) WorkflowManager_SetAvailabilityById(self, workflowId, "state", true);
    return true;
  }
  // Example: a failed "update" uses {N, D, D, N, N}: "uninstall" and "update" stay when the
  // workflow defines them, while "install", "repair" and "launch" are removed.
  for (int index = 0; index < 5; ++index) {
    const char* product = kProductTasks[index];
    bool present = false;
    switch (row->offers[index]) {
      case Offer::kNo:
        break;
      case Offer::kDef:
        present = workflow != nullptr && Workflow_CanCreateTask(workflow, product);
        break;
      case Offer::kKept:
        // Kept offers read the snapshot taken as the event began, not the current list.
        present = ListHolds(self->availabilitySnapshot, workflowId, product);
        break;
    }
    WorkflowManager_SetAvailabilityById(self, workflowId, product, present);
  }
  // Any matched row withdraws "state"; it returns only through the failed-poll path above.
  WorkflowManager_SetAvailabilityById(self, workflowId, "state", false);
  return true;
}

bool WorkflowManager_EnsureWorkflowAvailability(const char* workflowId) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(workflowId);
  if (IsStopped(self)) return false;
  // A cleared entry is turned back into an empty list here, which also ends its "event running"
  // state.
  EnsureList(self, workflowId);
  return true;
}

bool WorkflowManager_SetTaskAvailability(void* workflow, const char* task, bool available) {
  Debug_CheckPointer(task);
  // The temporary id string lives until the whole call returns, so its c_str stays valid inside
  // it.
  return WorkflowManager_SetAvailabilityById(WorkflowManager_GetState(), WorkflowManager_WorkflowIdOf(workflow).c_str(),
                                             task, available);
}

bool WorkflowManager_SetTaskAvailabilityInterop(const char* workflowId, const char* task, bool available) {
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(task);
  // The id forms return false for a workflow the manager does not find; the handle forms do not
  // look it up.
  if (WorkflowManager_FindWorkflow(workflowId) == nullptr) return false;
  return WorkflowManager_SetAvailabilityById(WorkflowManager_GetState(), workflowId, task, available);
}

bool WorkflowManager_ClearTaskAvailability(void* workflow) {
  return WorkflowManager_ClearAvailabilityById(WorkflowManager_GetState(),
                                               WorkflowManager_WorkflowIdOf(workflow).c_str());
}

bool WorkflowManager_ClearTaskAvailabilityInterop(const char* workflowId) {
  Debug_CheckPointer(workflowId);
  if (WorkflowManager_FindWorkflow(workflowId) == nullptr) return false;
  return WorkflowManager_ClearAvailabilityById(WorkflowManager_GetState(), workflowId);
}

bool WorkflowManager_QueueAvailableTasksByWorkflow(const char* task, const char* workflowId) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(task);
  Debug_CheckPointer(workflowId);
  if (IsStopped(self)) return false;
  void* list = nullptr;
  if (!Dictionary_GetListByKey(self->availability, workflowId, &list) || list == nullptr) return false;
  // Queueing changes the list, so the names are read first.
  std::vector<std::string> names;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    const char* name = nullptr;
    if (Dictionary_ItemGetStringPtr(list, item, &name) && name != nullptr && IsName(name, task))
      names.emplace_back(name);
  }
  for (const std::string& name : names) {
    // The workflow is looked up again before each queue, and the loop stops once it is gone.
    void* workflow = WorkflowManager_FindWorkflow(workflowId);
    if (workflow == nullptr) break;
    // Each listed name matching the task without regard to case is queued; a name listed once is
    // queued once.
    WorkflowManager_QueueTaskInt(workflow, name.c_str(), nullptr, true, true);
  }
  return true;
}

bool WorkflowManager_QueueAvailableTasks(const char* task) {
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  Debug_CheckPointer(task);
  if (IsStopped(self)) return false;
  std::vector<std::string> ids;
  void* item = nullptr;
  // Keys are copied first because each per-workflow call can queue tasks and change the table
  // being walked.
  for (Dictionary_ItemGetFirst(self->availability, &item); item != nullptr;
       Dictionary_ItemGetNext(self->availability, item, &item)) {
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(self->availability, item, &key) && key != nullptr) ids.emplace_back(key);
  }
  // Per-workflow results are ignored, so this returns true even when no workflow offered the task.
  for (const std::string& id : ids) WorkflowManager_QueueAvailableTasksByWorkflow(task, id.c_str());
  return true;
}

bool WorkflowManager_UpdateAvailability(void* workflow, void* eventInfo, const char* task, bool successful) {
  Debug_CheckPointer(task);
  // The handle form: the workflow's id comes from the handle, and the handle itself is passed on
  // for the definition checks.
  return WorkflowManager_UpdateAvailabilityById(WorkflowManager_GetState(),
                                                WorkflowManager_WorkflowIdOf(workflow).c_str(), workflow, eventInfo,
                                                task, successful);
}
