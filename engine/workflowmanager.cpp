// The workflow manager: adding workflow documents as runs, tracking the workflows the runs load,
// the flow control that takes each through "load", "state"/"start"/"apply" and "unload", and the
// unload of every workflow.
//
// Workflows may end inside any call the manager makes into them (a synchronous observer can
// finish a workflow's "unload" on the spot), so loops over the loaded workflows walk a copy of
// their ids, look each one up again and hold a reference while calling into it.
#include "engine/workflowmanager.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/dependencychain.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "web/analytics.h"

namespace {

// Keeps the single global manager that turns workflow documents into runs and moves loaded
// workflows through their tasks. An add builds a run description, shows its url to the host's
// will-load callback and fires "WorkflowRun"/"Start"; the run's "RunStart" makes the manager track
// the workflow, pass it to the installed queue interface and answer any add callback. With flow
// control on, each workflow "Complete" event picks the next step after "load", "start"/"apply" and
// "unload", and the last unload answers a waiting unload callback. Init and Remove switch the
// queue, availability and status observers on and off together.
constexpr const char* kManagerType = "WorkflowManager";
constexpr const char* kRunType = "WorkflowRun";
constexpr const char* kEventType = "WorkflowEvent";
// Log level checked once at init; when on, task relays and add callbacks log extra detail.
constexpr int32_t kVerboseLevel = 2;

// Set by WorkflowManager_Init and cleared first in WorkflowManager_Remove; public calls reach the
// state through Manager(), which asserts it is set.
WorkflowManagerStruct* g_manager = nullptr;

// Checks that the handle carries the manager tag before casting; used on the user pointers that
// callbacks pass back.
WorkflowManagerStruct* Manager_Self(void* handle) {
  return Class_CheckTagAs<WorkflowManagerStruct>(handle, kWorkflowManagerTag, __FILE__, __LINE__);
}

WorkflowManagerStruct* Manager() {
  Debug_AssertText(g_manager != nullptr, "GlobalWorkflowManager != NULL", "WorkflowManager not initialized");
  return g_manager;
}

const char* ManagerId(WorkflowManagerStruct* self) { return self->header.InstanceId; }

// Holds the manager alive while an observer calls out: a callback may remove it.
class ManagerHold {
 public:
  // Takes a reference at construction and gives it up at scope end; copying is deleted so each
  // hold releases exactly once.
  explicit ManagerHold(WorkflowManagerStruct* self) : self_(Class_AddRef(self)) {}
  ~ManagerHold() { Class_Release(&self_); }
  ManagerHold(const ManagerHold&) = delete;
  ManagerHold& operator=(const ManagerHold&) = delete;

 private:
  WorkflowManagerStruct* self_;
};

// Holds a workflow alive while the manager calls into it.
class WorkflowHold {
 public:
  // Same pattern as ManagerHold, for a workflow handle the manager is calling into.
  explicit WorkflowHold(void* workflow) : workflow_(Workflow_AddRef(workflow)) {}
  ~WorkflowHold() { Workflow_Release(&workflow_); }
  WorkflowHold(const WorkflowHold&) = delete;
  WorkflowHold& operator=(const WorkflowHold&) = delete;

 private:
  void* workflow_;
};

std::string WorkflowIdOf(void* workflow) { return WorkflowManager_WorkflowIdOf(workflow); }

bool IsName(const char* name, const char* wanted) { return String_CompareWithoutCase(name, wanted); }

// Only a host that is neither the worker nor a self-update keeps global workflows loaded and
// routes them through "state" checks.
bool IsInteractiveHost() { return !WorkflowApp_IsWorker() && !WorkflowApp_IsSelfUpdate(); }

// The three change callbacks only mark the status dirty, so the next pump fires a fresh status
// without waiting out its interval.
bool OnTableChanged(void*, void*, void* user, const char*) {
  Manager_Self(user)->statusDirty = true;
  return true;
}

bool OnTableKeyChanged(void*, void*, void* user, const char*, const char*) {
  Manager_Self(user)->statusDirty = true;
  return true;
}

bool OnTableValueChanged(void*, void*, void* user, const char*, const char*, int32_t) {
  Manager_Self(user)->statusDirty = true;
  return true;
}

// Tables made with marksStatus report each removal, key change and value change; Init uses this
// for the task queue, dependency queue, active tasks and availability.
void* NewTable(WorkflowManagerStruct* self, bool marksStatus) {
  void* table = nullptr;
  Dictionary_Create(&table);
  if (marksStatus) {
    Dictionary_SetItemRemoveCallback(table, self, OnTableChanged);
    Dictionary_SetItemKeyChangeCallback(table, self, OnTableKeyChanged);
    Dictionary_SetItemValueChangeCallback(table, self, OnTableValueChanged);
  }
  return table;
}

// Replaces the list's contents with the names split at commas.
void SetNameList(void* list, const char* names) {
  Dictionary_Reset(list);
  Dictionary_ConvertFromString(list, names, -1, 0, ',');
}

// Tolerates tables that were never made, as in the worker, which creates none.
void ReleaseTable(void** table) {
  if (*table != nullptr) Dictionary_Release(table);
}

// ---------------------------------------------------------------------------------------------
// Adding
// ---------------------------------------------------------------------------------------------

bool OnRunStart(void* user, const char* type, const char* notification, const char* sender, void* info);

// The "WorkflowRun"/"RunStart" observer serves the tracking (outside the worker) and the add
// callbacks; in the worker it is there only while an add callback waits.
void UpdateRunStartObserver(WorkflowManagerStruct* self) {
  // Wanted outside the worker while not removed, and in the worker only while some add callback
  // waits; the flag keeps add and remove calls balanced.
  bool wanted = !self->removed && (!self->worker || !self->pendingAdds.empty());
  if (wanted == self->observingRunStart) return;
  if (wanted) {
    NotificationCenter_AddObserver(kRunType, "RunStart", self, OnRunStart);
  } else {
    NotificationCenter_RemoveObserver(kRunType, "RunStart", self, OnRunStart);
  }
  self->observingRunStart = wanted;
}

void NewGuid(char* buffer, int32_t capacity) { String_Guid(buffer, capacity, false); }

// Fails unless the host installed a will-load callback. Builds the run info from a copy of the
// root with private keys enabled, forces "cache" to "workflow" and fills a new guid for a missing
// "id".
bool AddOne(WorkflowManagerStruct* self, void* root, InteropCallback callback) {
  void* willLoadUser = nullptr;
  WorkflowManagerWillLoadCallback willLoad = nullptr;
  if (!CallbackBase_Get(&self->willLoadCallback, &willLoadUser, &willLoad)) {
    // The host installs it at start-up; without it the document would skip the host's cache.
    Log_Error("WorkflowManager - Add - No will-load callback is set; the host has not started");
    return false;
  }
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetPrivateKeys(info, true);
  Dictionary_Merge(info, root, kDictionaryMergeOverwrite);
  const char* urlText = nullptr;
  Dictionary_GetStringPtrByKey(root, "url", &urlText);
  std::string url = urlText != nullptr ? urlText : "";
  Dictionary_SetStringByKey(info, "url", url.c_str());
  // Documents always go through the workflow store of the web cache, whatever the caller asked.
  Dictionary_SetStringByKey(info, "cache", "workflow");
  char guid[kInstanceIdSize] = "";
  if (!Dictionary_ContainsKey(info, "id")) {
    NewGuid(guid, sizeof(guid));
    Dictionary_SetStringByKey(info, "id", guid);
  }
  // When the caller gave no "callbackId", a private "#callbackId" is set from the callback's id
  // or, without a callback, from a new guid.
  if (!Dictionary_ContainsKey(info, "callbackId")) {
    if (callback != nullptr) {
      Dictionary_SetStringByKey(info, "#callbackId", Interop_GetCallbackId(callback));
    } else {
      NewGuid(guid, sizeof(guid));
      Dictionary_SetStringByKey(info, "#callbackId", guid);
    }
  }
  std::string shown = String_ScrubbedUrls(url);
  Log_Debug("WorkflowManager - Add - %s", shown.c_str());
  Analytics_DumpScrubbed(info, nullptr, nullptr);
  // The host sees the url before the run is started.
  willLoad(url.c_str(), willLoadUser);
  if (callback != nullptr) {
    // Adds sharing a callback id share one entry: the first stores the callback, and every add
    // takes a reference and counts up, answered one per run start by RaiseAddCallback.
    WorkflowManagerPendingAdd& pending = self->pendingAdds[Interop_GetCallbackId(callback)];
    if (pending.adds == 0) pending.callback = callback;
    Interop_AddRefCallback(callback);
    pending.adds++;
    UpdateRunStartObserver(self);
  }
  // Fired with no delay; the run's later "RunStart" is what OnRunStart answers.
  NotificationCenter_FireAfterDelay(kRunType, "Start", nullptr, 0, info);
  Dictionary_Release(&info);
  return true;
}

// A root with a string "url" is one add; otherwise each dictionary child is tried recursively.
// Example: {"a": {"url": "x"}, "b": {"url": "y"}} starts two runs and returns true if either was
// added.
bool AddInt(WorkflowManagerStruct* self, void* info, InteropCallback callback) {
  void* root = nullptr;
  Dictionary_SkipRootContainer(info, &root);
  if (root == nullptr) root = info;
  DictionaryType urlType = kDictionaryTypeUnknown;
  if (Dictionary_GetTypeByKey(root, "url", &urlType) && urlType == kDictionaryTypeString)
    return AddOne(self, root, callback);
  bool added = false;
  bool any = false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    void* child = nullptr;
    if (!Dictionary_ItemCompareType(root, item, kDictionaryTypeDictionary)) continue;
    if (!Dictionary_ItemGetDictionaryHandle(root, item, &child) || child == nullptr) continue;
    any = true;
    added = AddInt(self, child, callback) || added;
  }
  // Logged only when the root had no dictionary children at all.
  if (!any) Log_Debug("WorkflowManager - Add info must contain url");
  return added;
}

// Adds with a new callback record (none without a function); the record's first reference
// belongs to this call, each registered add holds one of its own.
bool AddWithCallback(void* info, const char* callbackId, void* user, WorkflowManagerCallback function) {
  WorkflowManagerStruct* self = Manager();
  Thread_AssertMainThread();
  InteropCallback callback = nullptr;
  // A callback is made only for a non-null function; with none, AddOne gives the run a generated
  // private callback id unless the info names one.
  if (function != nullptr) Interop_AddCallback(callbackId, user, function, &callback);
  bool added = AddInt(self, info, callback);
  if (callback != nullptr) Interop_ReleaseCallback(&callback);
  return added;
}

// Fills a new dictionary from the text; on a parse error the dictionary is released, and the
// caller takes a null result as a failure.
void* ParseJson(const char* text) {
  void* root = nullptr;
  Dictionary_Create(&root);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, root);
  bool loaded = JSON_LoadBuffer(reader, text, static_cast<int32_t>(strlen(text)));
  JSON_Release(&reader);
  if (!loaded) Dictionary_Release(&root);
  return root;
}

bool AddJsonWithCallback(const char* json, const char* callbackId, void* user, WorkflowManagerCallback function) {
  Debug_CheckPointer(json);
  // Called only to assert the manager exists before parsing.
  Manager();
  void* info = ParseJson(json);
  if (info == nullptr) {
    Log_Debug("WorkflowManager - Add - Failed to parse json");
    return false;
  }
  bool added = AddWithCallback(info, callbackId, user, function);
  Dictionary_Release(&info);
  return added;
}

// ---------------------------------------------------------------------------------------------
// Run start: tracking and add callbacks
// ---------------------------------------------------------------------------------------------

void TrackRun(WorkflowManagerStruct* self, void* info) {
  // When the run's arguments state whether it is elevated, it is tracked only by the process with
  // the same elevation.
  bool elevated = false;
  if (Dictionary_GetBooleanByPath(info, "arguments.elevated", &elevated)) {
    bool processElevated = false;
    Platform_IsElevated(&processElevated);
    // That run belongs to the other process of the pair.
    if (elevated != processElevated) return;
  }
  const char* workflowId = nullptr;
  if (!Dictionary_GetStringPtrByKey(info, "workflow", &workflowId)) return;
  void* workflow = WorkflowManager_FindWorkflow(workflowId);
  // A workflow is tracked once: another "RunStart" for an already loaded id does nothing.
  if (workflow == nullptr || Dictionary_ContainsKey(self->loaded, workflowId)) return;
  // This reference is dropped in FlowUnloaded or WorkflowManager_Remove.
  Workflow_AddRef(workflow);
  // The loaded table maps each id to itself; only its keys are read.
  Dictionary_SetStringByKey(self->loaded, workflowId, workflowId);
  if (self->queue.AddWorkflow != nullptr) {
    self->queue.AddWorkflow(workflow);
  } else {
    Log_Error("WorkflowManager - Availability not available - %s", workflowId);
  }
}

void RecordProduct(WorkflowManagerStruct* self, const char* workflowId, void* arguments) {
  // Only outside the worker. A string "id" maps the workflow to its product, and each string in
  // "dependencies" adds a product → dependency pair to the chain.
  if (self->worker || arguments == nullptr || workflowId == nullptr) return;
  const char* productId = nullptr;
  if (Dictionary_GetStringPtrByKey(arguments, "id", &productId)) {
    Dictionary_SetStringByKey(self->workflowIds, workflowId, productId);
    void* list = nullptr;
    void* item = nullptr;
    if (Dictionary_GetListByKey(arguments, "dependencies", &list)) {
      for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
        const char* dependency = nullptr;
        if (Dictionary_ItemCompareType(list, item, kDictionaryTypeString) &&
            Dictionary_ItemGetStringPtr(list, item, &dependency))
          DependencyChain_Add(self->dependencyChain, productId, dependency);
      }
    }
  }
  DictionaryType priorityType = kDictionaryTypeUnknown;
  int32_t priority = 0;
  // Numbers from JSON documents and page scripts arrive as floats.
  bool isNumber = Dictionary_GetTypeByKey(arguments, "priority", &priorityType) &&
                  (priorityType == kDictionaryTypeInt64 || priorityType == kDictionaryTypeFloat64);
  // Example: priority 5.0 from a JSON document is stored as 5 for the workflow.
  if (isNumber && Dictionary_GetInt32ByKey(arguments, "priority", &priority)) {
    Dictionary_SetInt32ByKey(self->priorities, workflowId, priority);
    // The run's start made the availability entry before the priority was known: it moves to
    // its priority's place while it is still empty.
    void* offered = nullptr;
    int32_t count = 0;
    if (Dictionary_GetListByKey(self->availability, workflowId, &offered) && offered != nullptr &&
        Dictionary_ItemGetCount(offered, &count) && count == 0) {
      Dictionary_RemoveByKey(self->availability, workflowId);
      WorkflowManager_EnsureWorkflowAvailability(workflowId);
    }
  }
}

// Answers one pending add for the run's "arguments.callbackId"; the "called" flag it sets on the
// info keeps the same info from being answered twice.
void RaiseAddCallback(WorkflowManagerStruct* self, void* info) {
  const char* callbackId = nullptr;
  if (!Dictionary_GetStringPtrByPath(info, "arguments.callbackId", &callbackId) || callbackId == nullptr) return;
  // Several adds may share a callback: each run start is answered by one of them.
  if (Dictionary_ContainsKey(info, "called")) return;
  auto found = self->pendingAdds.find(callbackId);
  if (found == self->pendingAdds.end()) return;
  InteropCallback callback = found->second.callback;
  // The entry goes when its last add is answered; the local copy of the callback carries that
  // add's reference until the end.
  if (--found->second.adds == 0) self->pendingAdds.erase(found);
  UpdateRunStartObserver(self);
  Dictionary_SetBooleanByKey(info, "called", true);

  const char* workflowId = nullptr;
  Dictionary_GetStringPtrByKey(info, "workflow", &workflowId);
  std::string workflow = workflowId != nullptr ? workflowId : "";
  void* arguments = nullptr;
  Dictionary_GetDictionaryByKey(info, "arguments", &arguments);
  void* result = nullptr;
  Dictionary_Create(&result);
  Dictionary_SetStringByKey(result, "callbackId", Interop_GetCallbackId(callback));
  // The result names the workflow as sender and carries its id, any task id and the run's
  // arguments under "info".
  Dictionary_SetStringByKey(result, "type", "Workflow");
  Dictionary_SetStringByKey(result, "sender", workflow.c_str());
  void* resultInfo = nullptr;
  Dictionary_AddDictionary(result, "info", &resultInfo, nullptr);
  Dictionary_SetStringByKey(resultInfo, "workflow", workflow.c_str());
  const char* taskId = nullptr;
  if (Dictionary_GetStringPtrByKey(info, "task", &taskId)) Dictionary_SetStringByKey(resultInfo, "task", taskId);
  if (arguments != nullptr) Dictionary_Merge(resultInfo, arguments, 0);
  void* errors = nullptr;
  // Run errors replace any "errors" from the arguments and dirty the status so the next pump
  // reports them.
  if (Dictionary_GetListByKey(info, "errors", &errors)) {
    void* copy = nullptr;
    Dictionary_RemoveByKey(resultInfo, "errors");
    Dictionary_AddList(resultInfo, "errors", &copy, nullptr);
    Dictionary_Merge(copy, errors, kDictionaryMergeOverwrite);
    self->statusDirty = true;
  }
  // Product, dependency and priority records are taken before the callback runs, so the caller
  // finds them in place.
  RecordProduct(self, workflowId, arguments);
  Interop_RaiseCallback(callback, result);
  if (self->verbose) Log_Debug("WorkflowManager - Trigger add callback - %s [0x%p]", workflow.c_str(), callback);
  Dictionary_Release(&result);
  // Gives up the reference that this add took in AddOne.
  Interop_ReleaseCallback(&callback);
}

bool OnRunStart(void* user, const char*, const char*, const char*, void* info) {
  WorkflowManagerStruct* self = Manager_Self(user);
  if (info == nullptr || self->removed) return true;
  ManagerHold hold(self);
  // The worker never tracks runs; it only answers add callbacks.
  if (!self->worker) TrackRun(self, info);
  RaiseAddCallback(self, info);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Unloading and flow control
// ---------------------------------------------------------------------------------------------

// Called with the state already cleared, so the callback may start the next unload or add.
void RaiseUnloadCompleteCallback(WorkflowManagerStruct* self) {
  // Takes over the manager's reference to the callback and releases it after raising.
  InteropCallback callback = self->unloadCallback;
  std::string callbackId = self->unloadCallbackId;
  self->unloadCallback = nullptr;
  self->unloadCallbackId[0] = 0;
  self->unloading = false;
  if (callback == nullptr) return;
  void* result = nullptr;
  Dictionary_Create(&result);
  Dictionary_SetStringByKey(result, "callbackId", callbackId.c_str());
  Dictionary_SetStringByKey(result, "type", kManagerType);
  Dictionary_SetStringByKey(result, "sender", ManagerId(self));
  void* empty = nullptr;
  Dictionary_AddDictionary(result, "info", &empty, nullptr);
  Interop_RaiseCallback(callback, result);
  Dictionary_Release(&result);
  Interop_ReleaseCallback(&callback);
}

// Never queues a second unload while one is already queued.
void QueueUnload(void* workflow) {
  if (!Workflow_IsTaskQueued(workflow, "unload")) Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
}

int32_t LoadedCount(WorkflowManagerStruct* self) {
  int32_t count = 0;
  if (self->loaded != nullptr) Dictionary_ItemGetCount(self->loaded, &count);
  return count;
}

// A copy of the ids, so callers can walk them while workflows leave the table.
std::vector<std::string> LoadedIds(WorkflowManagerStruct* self) {
  std::vector<std::string> ids;
  if (self->loaded == nullptr) return ids;
  ids.reserve(static_cast<size_t>(LoadedCount(self)));
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->loaded, &item); item != nullptr;
       Dictionary_ItemGetNext(self->loaded, item, &item)) {
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(self->loaded, item, &key) && key != nullptr) ids.emplace_back(key);
  }
  return ids;
}

// While an unload is in progress a new request returns at once and its callback is released
// without being raised. With nothing loaded the callback is answered right away; otherwise each
// loaded global workflow gets an "unload" and FlowUnloaded answers once the table is empty.
bool UnloadInt(WorkflowManagerStruct* self, InteropCallback callback) {
  if (self->unloading) {
    if (callback != nullptr) Interop_ReleaseCallback(&callback);
    return true;
  }
  self->unloading = true;
  self->unloadCallback = callback;
  String_CopyLength(self->unloadCallbackId, callback != nullptr ? Interop_GetCallbackId(callback) : "",
                    kInteropIdSize);
  if (LoadedCount(self) == 0) {
    RaiseUnloadCompleteCallback(self);
    return true;
  }
  ManagerHold hold(self);
  for (const std::string& id : LoadedIds(self)) {
    // An earlier workflow's unload may have ended others, or the manager itself, meanwhile.
    if (self->removed) break;
    if (!Dictionary_ContainsKey(self->loaded, id.c_str())) continue;
    void* workflow = WorkflowManager_FindWorkflow(id.c_str());
    // Only global workflows are unloaded here.
    if (workflow == nullptr || !Workflow_IsGlobal(workflow)) continue;
    WorkflowHold workflowHold(workflow);
    QueueUnload(workflow);
  }
  return true;
}

void FlowLoadSucceeded(WorkflowManagerStruct* self, void* workflow) {
  // Non-global workflows, and every workflow in the worker or a self-update, go straight to
  // "start", or "apply" in a self-update, through the workflow's own queue.
  if (!Workflow_IsGlobal(workflow) || !IsInteractiveHost()) {
    Workflow_QueueTask(workflow, WorkflowApp_IsSelfUpdate() ? "apply" : "start", nullptr, nullptr, nullptr);
    return;
  }
  // The interactive host prefers a "state" check, then "start", through the manager queue without
  // starting at once; a workflow with neither is unloaded when auto-unload is on and otherwise
  // stays loaded.
  if (Workflow_CanCreateTask(workflow, "state")) {
    WorkflowManager_QueueTaskInt(workflow, "state", nullptr, false, true);
  } else if (Workflow_CanCreateTask(workflow, "start")) {
    WorkflowManager_QueueTaskInt(workflow, "start", nullptr, false, true);
  } else if (self->autoUnload) {
    QueueUnload(workflow);
  }
}

void FlowUnloaded(WorkflowManagerStruct* self, void* workflow, const char* workflowId) {
  // Completes the workflow in every process before any bookkeeping.
  Workflow_Complete(workflow, nullptr);
  if (self->worker || self->removed) return;
  if (Dictionary_ContainsKey(self->loaded, workflowId)) {
    // Out of the list first: whatever runs from here on finds the workflow gone.
    Dictionary_RemoveByKey(self->loaded, workflowId);
    WorkflowManager_ForgetWorkflow(self, workflowId);
    void* reference = workflow;
    Workflow_Release(&reference);
  }
  // The unload callback is answered only when the last loaded workflow is gone.
  if (LoadedCount(self) == 0 && self->unloadCallback != nullptr) RaiseUnloadCompleteCallback(self);
}

bool OnWorkflowEventCompleteFlow(void* user, const char*, const char*, const char*, void* info) {
  WorkflowManagerStruct* self = Manager_Self(user);
  if (info == nullptr || self->removed) return true;
  bool remote = false;
  // Events marked remote are ignored; flow control acts on this process's workflows only.
  if (Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote) return true;
  const char* nameText = nullptr;
  const char* workflowText = nullptr;
  bool successful = false;
  // Events missing the name, workflow or success flag are ignored.
  if (!Dictionary_GetStringPtrByKey(info, "name", &nameText) ||
      !Dictionary_GetStringPtrByKey(info, "workflow", &workflowText) ||
      !Dictionary_GetBooleanByKey(info, "successful", &successful))
    return true;
  // Copied because the calls below can end the sender and its info.
  std::string name = nameText;
  std::string workflowId = workflowText;
  void* workflow = WorkflowManager_FindWorkflow(workflowId.c_str());
  if (workflow == nullptr) return true;
  ManagerHold hold(self);
  WorkflowHold workflowHold(workflow);
  // Example: "load" succeeding while no unload is under way moves on via FlowLoadSucceeded; a
  // failed load, or one finishing during an unload, queues "unload".
  if (IsName(name.c_str(), "load")) {
    if (successful && !self->unloading) {
      FlowLoadSucceeded(self, workflow);
    } else {
      QueueUnload(workflow);
    }
  } else if (IsName(name.c_str(), "start") || IsName(name.c_str(), "apply")) {
    // After "start" or "apply" a workflow stays loaded only when global, in the interactive host
    // and with auto-unload off.
    bool staysLoaded = Workflow_IsGlobal(workflow) && IsInteractiveHost() && !self->autoUnload;
    if (!staysLoaded) QueueUnload(workflow);
  } else if (IsName(name.c_str(), "unload")) {
    FlowUnloaded(self, workflow, workflowId.c_str());
  }
  return true;
}

void UpdateFlowObserver(WorkflowManagerStruct* self) {
  bool wanted = self->flowControl && !self->removed;
  if (wanted == self->observingFlow) return;
  if (wanted) {
    NotificationCenter_AddObserver(kEventType, "Complete", self, OnWorkflowEventCompleteFlow);
  } else {
    NotificationCenter_RemoveObserver(kEventType, "Complete", self, OnWorkflowEventCompleteFlow);
  }
  self->observingFlow = wanted;
}

// Class deleter: drops the will-load callback, untracks and destroys the instance and nulls the
// handle.
bool Manager_Delete(void** handle) {
  WorkflowManagerStruct* self = Manager_Self(*handle);
  CallbackBase_ResetReal(&self->willLoadCallback);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Logs the title and a scrubbed dump; returns false for a table that was never made.
bool DumpTable(const char* title, void* table) {
  if (table == nullptr) return false;
  Log_Info("%s", title);
  Analytics_DumpScrubbed(table, nullptr, nullptr);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

bool WorkflowManager_Init() {
  Thread_AssertMainThread();
  // A second call keeps the existing manager.
  if (g_manager != nullptr) return true;
  WorkflowManagerStruct* self =
      Class_Create(WorkflowManagerStruct, kWorkflowManagerTag, Manager_Delete, kClassCreateTracked);
  g_manager = self;
  self->flowControl = true;
  self->verbose = Log_IsVerboseLevel(kManagerType, kVerboseLevel);
  self->worker = WorkflowApp_IsWorker();
  UpdateFlowObserver(self);
  // The worker stops after the flow observer: it gets no tables, queue interface or queue,
  // availability and status observers, which is why other paths check tables for null.
  if (self->worker) return true;
  self->maximumActiveTasks = kWorkflowManagerDefaultMaximumActiveTasks;
  self->maximumActiveStateTasks = kWorkflowManagerDefaultMaximumActiveStateTasks;
  self->loaded = NewTable(self, false);
  self->taskQueue = NewTable(self, true);
  self->dependencyQueue = NewTable(self, true);
  self->activeTasks = NewTable(self, true);
  self->availability = NewTable(self, true);
  self->failedWorkflows = NewTable(self, false);
  self->workflowIds = NewTable(self, false);
  self->priorities = NewTable(self, false);
  self->availabilitySnapshot = NewTable(self, false);
  self->progress = NewTable(self, false);
  self->taskEvents = NewTable(self, false);
  DependencyChain_Create(&self->dependencyChain);
  DependencyChain_GetLookupDictionaryHandle(self->dependencyChain, &self->dependencies);
  // -2 matches what UpdateOverallProgress computes with no progress entries, so the first pump
  // fires nothing for progress.
  self->overallPercent = -2;
  self->queueTaskNames = NewTable(self, false);
  self->progressTaskNames = NewTable(self, false);
  self->dependencyTaskNames = NewTable(self, false);
  SetNameList(self->queueTaskNames, kWorkflowManagerDefaultQueueTaskNames);
  SetNameList(self->progressTaskNames, kWorkflowManagerDefaultProgressTaskNames);
  SetNameList(self->dependencyTaskNames, kWorkflowManagerDefaultDependencyTaskNames);
  UpdateRunStartObserver(self);
  // The default queue interface goes in before the queue observers start.
  self->queue = kWorkflowManagerDefaultQueue;
  WorkflowManager_ObserveQueue(self, true);
  WorkflowManager_ObserveAvailability(self, true);
  WorkflowManager_ObserveStatus(self, true);
  // Records that the three observer sets are on, so Remove turns them off only once.
  self->observing = true;
  return true;
}

bool WorkflowManager_Remove() {
  Thread_AssertMainThread();
  WorkflowManagerStruct* self = g_manager;
  if (self == nullptr) return false;
  // Cleared first so Manager() asserts on any later call, and the removed flag makes observers
  // still firing return early.
  g_manager = nullptr;
  self->removed = true;
  UpdateRunStartObserver(self);
  UpdateFlowObserver(self);
  if (self->observing) {
    WorkflowManager_ObserveQueue(self, false);
    WorkflowManager_ObserveAvailability(self, false);
    WorkflowManager_ObserveStatus(self, false);
    self->observing = false;
  }
  // Each pending add holds one callback reference, so the callback is released once per counted
  // add.
  for (auto& [id, pending] : self->pendingAdds) {
    for (int32_t add = 0; add < pending.adds; ++add) {
      InteropCallback reference = pending.callback;
      Interop_ReleaseCallback(&reference);
    }
  }
  self->pendingAdds.clear();
  // A waiting unload callback is released without being raised.
  if (self->unloadCallback != nullptr) Interop_ReleaseCallback(&self->unloadCallback);
  // Drops the references TrackRun took for the workflows still loaded.
  for (const std::string& id : LoadedIds(self)) {
    void* workflow = WorkflowManager_FindWorkflow(id.c_str());
    if (workflow != nullptr) Workflow_Release(&workflow);
  }
  for (void** table : {&self->loaded, &self->taskQueue, &self->dependencyQueue, &self->activeTasks,
                       &self->failedWorkflows, &self->workflowIds, &self->priorities, &self->availability,
                       &self->availabilitySnapshot, &self->progress, &self->taskEvents,
                       &self->queueTaskNames, &self->progressTaskNames, &self->dependencyTaskNames})
    ReleaseTable(table);
  // This is the chain's lookup table, so it is cleared rather than released on its own.
  self->dependencies = nullptr;
  if (self->dependencyChain != nullptr) DependencyChain_Release(&self->dependencyChain);
  self->flowControl = false;
  void* handle = self;
  // Drops the creation reference; a ManagerHold still on the stack keeps the struct alive until it
  // unwinds.
  Class_Release(&handle);
  return true;
}

bool WorkflowManager_Exists() { return g_manager != nullptr; }

WorkflowManagerStruct* WorkflowManager_GetState() { return Manager(); }

std::string WorkflowManager_WorkflowIdOf(void* workflow) {
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, id, sizeof(id));
  return id;
}

void* WorkflowManager_FindWorkflow(const char* workflowId) {
  // Null or empty ids give null; otherwise the id must resolve to a valid workflow handle.
  if (workflowId == nullptr || workflowId[0] == 0) return nullptr;
  void* object = Class_ConvertFromInstanceId(workflowId);
  return Workflow_ValidHandle(object) ? object : nullptr;
}

bool WorkflowManager_Process() {
  WorkflowManagerStruct* self = Manager();
  // The worker has no queue to run and reports success.
  if (self->worker) return true;
  if (self->queue.Process == nullptr) {
    // The missing-queue error is logged once, until a new interface is set.
    if (!self->reportedNoPump) Log_Error("WorkflowManager - Process - No task queue is installed");
    self->reportedNoPump = true;
    return false;
  }
  ManagerHold hold(self);
  return self->queue.Process();
}

bool WorkflowManager_SetQueueInterface(const WorkflowManagerQueueInterface* interface) {
  WorkflowManagerStruct* self = Manager();
  // A null interface clears every hook, so Process, QueueTask and workflow tracking log errors
  // instead of calling out.
  self->queue = interface != nullptr ? *interface : WorkflowManagerQueueInterface{};
  self->reportedNoPump = false;
  return true;
}

bool WorkflowManager_SetWillLoadCallback(void* user, WorkflowManagerWillLoadCallback function) {
  WorkflowManagerStruct* self = Manager();
  // A null function removes the callback, after which adds fail.
  if (function == nullptr) return CallbackBase_ResetReal(&self->willLoadCallback);
  return CallbackBase_Set(&self->willLoadCallback, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// Adding and unloading
// ---------------------------------------------------------------------------------------------

bool WorkflowManager_Add(const char* url, void* user, WorkflowManagerCallback function) {
  Debug_CheckPointer(url);
  Manager();
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "url", url);
  bool added = AddWithCallback(info, nullptr, user, function);
  Dictionary_Release(&info);
  return added;
}

bool WorkflowManager_AddDictionary(void* info, void* user, WorkflowManagerCallback function) {
  Debug_CheckPointer(info);
  return AddWithCallback(info, nullptr, user, function);
}

bool WorkflowManager_AddJSON(const char* json, void* user, WorkflowManagerCallback function) {
  return AddJsonWithCallback(json, nullptr, user, function);
}

bool WorkflowManager_AddInterop(const char* json, const char* callbackId) {
  Debug_CheckPointer(callbackId);
  return AddJsonWithCallback(json, callbackId, nullptr, Interop_Execute);
}

bool WorkflowManager_Unload(void* user, WorkflowManagerCallback function) {
  WorkflowManagerStruct* self = Manager();
  Thread_AssertMainThread();
  InteropCallback callback = nullptr;
  // Without a function no callback is made and the unload runs unanswered.
  if (function != nullptr) Interop_AddCallback(nullptr, user, function, &callback);
  return UnloadInt(self, callback);
}

bool WorkflowManager_UnloadInterop(const char* callbackId) {
  Debug_CheckPointer(callbackId);
  WorkflowManagerStruct* self = Manager();
  Thread_AssertMainThread();
  InteropCallback callback = nullptr;
  // Interop unloads always make a callback that executes the given id.
  Interop_AddCallback(callbackId, nullptr, Interop_Execute, &callback);
  return UnloadInt(self, callback);
}

bool WorkflowManager_IsUnloading() { return Manager()->unloading; }

// ---------------------------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------------------------

bool WorkflowManager_QueueTaskInt(void* workflow, const char* taskNames, void* macros, bool startIfFree,
                                  bool useDependencies) {
  WorkflowManagerStruct* self = Manager();
  Debug_CheckPointer(taskNames);
  // Taken first: the lookup asserts on a handle that is not a workflow even when the call is then
  // refused.
  std::string workflowId = WorkflowIdOf(workflow);  // aborts on a handle that is not a workflow
  // Nothing is queued while an unload is in progress.
  if (self->unloading) return false;
  if (self->queue.QueueTask == nullptr) {
    Log_Error("WorkflowManager - Task Queue - %s - No task queue is installed - %s", workflowId.c_str(), taskNames);
    return false;
  }
  ManagerHold hold(self);
  return self->queue.QueueTask(workflow, taskNames, macros, startIfFree, useDependencies);
}

bool WorkflowManager_QueueTask(void* workflow, const char* taskNames) {
  // Public queueing may start a task at once when a slot is free; flow control passes false
  // instead.
  return WorkflowManager_QueueTaskInt(workflow, taskNames, nullptr, true, true);
}

bool WorkflowManager_QueueTaskWithMacros(void* workflow, const char* taskNames, void* macros) {
  return WorkflowManager_QueueTaskInt(workflow, taskNames, macros, true, true);
}

bool WorkflowManager_RunTask(void* workflow, const char* taskName) {
  Manager();
  // Runs the task directly on the workflow, bypassing the manager's queue; Manager() only asserts
  // initialization.
  return Workflow_RunTask(workflow, taskName, nullptr, nullptr, nullptr);
}

bool WorkflowManager_RunTaskWithMacros(void* workflow, const char* taskName, void* macros) {
  Manager();
  return Workflow_RunTaskWithMacros(workflow, taskName, macros, nullptr, nullptr, nullptr);
}

bool WorkflowManager_RunTaskInterop(const char* workflowId, const char* taskName) {
  Manager();
  Debug_CheckPointer(workflowId);
  void* workflow = WorkflowManager_FindWorkflow(workflowId);
  // False when the id does not name a workflow.
  return workflow != nullptr && Workflow_RunTask(workflow, taskName, nullptr, nullptr, nullptr);
}

bool WorkflowManager_RunTaskWithMacrosInterop(const char* workflowId, const char* taskName, const char* macros) {
  Manager();
  Debug_CheckPointer(workflowId);
  void* workflow = WorkflowManager_FindWorkflow(workflowId);
  return workflow != nullptr &&
         Workflow_RunTaskWithMacrosInterop(workflow, taskName, macros, nullptr, nullptr, nullptr);
}

int32_t WorkflowManager_GetQueuedTaskCount() {
  WorkflowManagerStruct* self = Manager();
  int32_t count = 0;
  // The task queue is keyed by workflow id, so this counts workflows with queued tasks rather than
  // tasks; 0 in the worker.
  if (self->taskQueue != nullptr) Dictionary_ItemGetCount(self->taskQueue, &count);
  return count;
}

int32_t WorkflowManager_GetLoadedCount() { return LoadedCount(Manager()); }

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool WorkflowManager_SetQueueTaskNames(const char* names) {
  WorkflowManagerStruct* self = Manager();
  Debug_CheckPointer(names);
  // False in the worker, whose name tables are never made.
  if (self->queueTaskNames == nullptr) return false;
  SetNameList(self->queueTaskNames, names);
  return true;
}

bool WorkflowManager_SetProgressTaskNames(const char* names) {
  WorkflowManagerStruct* self = Manager();
  Debug_CheckPointer(names);
  if (self->progressTaskNames == nullptr) return false;
  SetNameList(self->progressTaskNames, names);
  return true;
}

bool WorkflowManager_SetDependencyTaskNames(const char* names) {
  WorkflowManagerStruct* self = Manager();
  Debug_CheckPointer(names);
  if (self->dependencyTaskNames == nullptr) return false;
  SetNameList(self->dependencyTaskNames, names);
  return true;
}

bool WorkflowManager_SetMaximumActiveTasks(int32_t maximum) {
  // Stored as given, with no range check.
  Manager()->maximumActiveTasks = maximum;
  Log_Debug("WorkflowManager - Maximum Active Tasks - %d", maximum);
  return true;
}

int32_t WorkflowManager_GetMaximumActiveTasks() { return Manager()->maximumActiveTasks; }

bool WorkflowManager_SetMaximumActiveStateTasks(int32_t maximum) {
  Manager()->maximumActiveStateTasks = maximum;
  Log_Debug("WorkflowManager - Maximum Active State Tasks - %d", maximum);
  return true;
}

int32_t WorkflowManager_GetMaximumActiveStateTasks() { return Manager()->maximumActiveStateTasks; }

bool WorkflowManager_SetFlowControl(bool on) {
  WorkflowManagerStruct* self = Manager();
  // The completion observer follows the flag at once.
  self->flowControl = on;
  UpdateFlowObserver(self);
  return true;
}

bool WorkflowManager_GetFlowControl() { return Manager()->flowControl; }

bool WorkflowManager_SetHardDependency(bool on) {
  Manager()->hardDependency = on;
  return true;
}

bool WorkflowManager_GetHardDependency() { return Manager()->hardDependency; }

bool WorkflowManager_SetAutoUnload(bool on) {
  // Read by flow control when a load finds no task to run and when "start" or "apply" completes.
  Manager()->autoUnload = on;
  return true;
}

bool WorkflowManager_GetAutoUnload() { return Manager()->autoUnload; }

bool WorkflowManager_GetVerbose() { return Manager()->verbose; }

bool WorkflowManager_GetInstanceId(char* buffer, int32_t capacity) {
  WorkflowManagerStruct* self = Manager();
  Debug_CheckPointer(buffer);
  // Copies at most the instance id size, whatever the capacity.
  String_CopyLength(buffer, ManagerId(self), std::min(capacity, kInstanceIdSize));
  return true;
}

bool WorkflowManager_PrintState() {
  WorkflowManagerStruct* self = Manager();
  // Each table is logged with scrubbed values; tables absent in the worker are skipped.
  DumpTable("Queuable Tasks List", self->queueTaskNames);
  DumpTable("Progressable Tasks List", self->progressTaskNames);
  DumpTable("Available Task List", self->availability);
  DumpTable("Queued Task List", self->taskQueue);
  DumpTable("Active Task List", self->activeTasks);
  DumpTable("Active Progress Task List", self->progress);
  DumpTable("Workflow Id List", self->workflowIds);
  DumpTable("Workflow Priority List", self->priorities);
  DumpTable("Dependency/Workflow List", self->dependencies);
  DumpTable("Dependency Task List", self->dependencyQueue);
  DumpTable("Dependency Task Names List", self->dependencyTaskNames);
  return true;
}
