// Workflows: documents, the task tree, macros, status and errors, and the scheduling of events
// with their "WorkflowEvent" notifications, cancellation leaf first and the clearing of finished
// tasks.
//
// The task tree is a list in creation order; a sub-task is always made after its parent, so every
// descendant of a task lies behind it in the list. An index from task to node and a count of
// children per node keep lookups, leaf tests and releases independent of the tree's size.
#include "engine/workflow.h"

#include <strings.h>

#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/yaml.h"
#include "crypto/certstore.h"
#include "engine/task.h"
#include "engine/taskscheduler.h"
#include "engine/workflowapp.h"
#include "web/analytics.h"

namespace {

// One node per task this workflow created. The nodes live in a std::list, so a node's address and
// its list iterator stay valid while other nodes are added or erased; the index map and the parent
// pointers rely on that.
struct TaskNode {
  uint32_t tag = kWorkflowTaskNodeTag;
  void* task = nullptr;        // the reference creation gave the task
  // Null for a root task, and also when the parent handle given at creation is not a task held by
  // this workflow (FindNode found no node for it).
  TaskNode* parent = nullptr;  // the node of the parent task in this workflow
  // Raised when a task is created under this node, lowered when a child is released, and raised
  // again when a released child's own children are moved up to this node. Zero marks a leaf, which
  // Workflow_CancelTasks tests without walking the list.
  int32_t children = 0;        // nodes whose parent is this one
};

using TaskList = std::list<TaskNode>;

}  // namespace

// The workflow record behind each handle, freed by Workflow_Delete when the last reference goes.
struct WorkflowStruct {
  ClassHeader header;
  const WorkflowVtbl* vtbl;
  ClassPrint print;
  char remoteInstanceId[kWorkflowRemoteIdLength + 1];
  void* document;
  void* taskTypes;
  // Allocated in Workflow_Create and deleted in Workflow_Delete after Workflow_Reset has emptied
  // it. Tasks are kept in creation order.
  TaskList* tasks;
  // Every node in tasks has exactly one entry here. ReleaseNode removes the entry and the list
  // node together.
  std::unordered_map<void*, TaskList::iterator>* nodes;  // task → its node in tasks
  void* scheduler;
  // Zero means the next process tick pumps at once. Otherwise OnProcess skips every tick before
  // this time.
  double nextPumpTime;
  void* certStores;  // CertStoreTable of the stores its tasks loaded
  void* status;
  void* macros;
  void* analytics;
  // A plain pointer that is not referenced. Only OnRetry reads it, to forward a retry to that
  // task.
  void* owningTask;
  // When true, task creation falls back to the application's type list for a type this workflow
  // does not register.
  bool useDefaultTaskTypes;
  // Set by Workflow_CancelTasks once it has sent leaf cancels. While it is set, later calls return
  // at once without cancelling anything.
  bool cancelling;
  // Copied into the "global" key of every event result in OnItemComplete.
  bool global;
  // Whether OnProcess is registered as a process observer. Activate, deactivate and reset test it,
  // so the observer is never added twice or removed when absent.
  bool pumping;
  // Asked by Workflow_ExpandKey for any key the macro dictionary does not hold.
  CallbackBase expandStringCallback;
};

namespace {

constexpr const char* kWorkflowType = "Workflow";
constexpr const char* kEventType = "WorkflowEvent";
constexpr const char* kErrorsKey = "errors";
// Removals, leaf cancels and task dumps are logged only at this verbose level or above.
constexpr int32_t kVerboseLevel = 1;
// Directory of a loaded document, for the "workflowDirectory" macro.
constexpr int32_t kDirectorySize = 1024;
// The event duration text of the completion log line: weeks down to milliseconds, short units.
constexpr uint32_t kEventDurationFlags = 508;
constexpr int32_t kEventDurationSize = 120;
// Macro values are shown in the log through a buffer of this size.
constexpr int32_t kWorkflowMacroLogSize = 8192;

// Checks the class tag of the handle before the cast. Workflow_ValidHandle tests the same tag
// without the check.
WorkflowStruct* Workflow_Self(void* handle) {
  return Class_CheckTagAs<WorkflowStruct>(handle, kWorkflowTag, __FILE__, __LINE__);
}

// The instance id is the sender of every notification this workflow fires, and the key under which
// its own observers are registered.
const char* SenderOf(WorkflowStruct* self) { return self->header.InstanceId; }

// One record is allocated per scheduled event and handed to both item callbacks. OnItemComplete
// frees it.
struct ScheduleRecord {
  uint32_t tag = kWorkflowScheduleRecordTag;
  WorkflowStruct* workflow = nullptr;
  void* user = nullptr;
  WorkflowContinuation continuation = nullptr;
};

// One record is allocated per task the pump starts and used as that task's "Complete" observer.
// OnTaskComplete frees it.
struct StartRecord {
  uint32_t tag = kWorkflowStartRecordTag;
  WorkflowStruct* workflow = nullptr;
  TaskSchedulerItem item = nullptr;
  void* task = nullptr;
};

// An average constant-time lookup through the index. Answers null for a task this workflow did not
// create, or one it has already released.
TaskNode* FindNode(WorkflowStruct* self, void* task) {
  auto found = self->nodes->find(task);
  return found == self->nodes->end() ? nullptr : &*found->second;
}

// Unlinks one node and drops the workflow's reference to its task. Only the node itself is
// removed: its children stay and are moved up to its parent.
void ReleaseNode(WorkflowStruct* self, TaskNode* node) {
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(node->task, id, sizeof(id));
  Workflow_VerboseLog(self, kVerboseLevel, "Removing task - %s", id);
  // Children that stay (a type removal releases a parent alone) hang under its parent instead.
  if (node->children > 0) {
    // This walk over the whole list runs only when the node has children, so releasing a leaf
    // costs nothing more than the map lookups.
    for (TaskNode& other : *self->tasks) {
      if (other.parent != node) continue;
      // For example, with A→B→C, releasing B alone sets C's parent to A and raises A's count from
      // 1 to 2. The decrement that follows brings it back to 1.
      other.parent = node->parent;
      if (node->parent != nullptr) node->parent->children++;
    }
  }
  if (node->parent != nullptr) node->parent->children--;
  // The task is copied out because erasing the list entry destroys the node that `node` points to.
  void* task = node->task;
  auto position = self->nodes->find(task);
  TaskList::iterator listPosition = position->second;
  // The map entry is erased before the list entry, while the stored iterator is still valid.
  self->nodes->erase(position);
  self->tasks->erase(listPosition);
  // Releases through a local copy, so nothing else keeps a handle to a task that may now be freed.
  Task_Release(&task);
}

// Matches a record to an entry the way the registry defines equality: the same three functions,
// and type names that are equal ignoring case.
bool SameRecord(const TaskInterface* a, const TaskInterface* b) {
  return a != nullptr && b != nullptr && a->Create == b->Create && a->AddRef == b->AddRef &&
         a->Release == b->Release && String_CompareWithoutCase(a->TypeName, b->TypeName);
}

// The type list's remove callback. Before the registry frees an entry, every task built from that
// record is released, so no task keeps a pointer into the freed record.
bool OnTypeRemoved(void* user, const TaskInterface* record) {
  WorkflowStruct* self = Workflow_Self(user);
  for (auto it = self->tasks->begin(); it != self->tasks->end();) {
    const TaskInterface* attached = nullptr;
    TaskNode* node = &*it;
    // The iterator moves on before the node can be released, so the erase in ReleaseNode never
    // invalidates it.
    ++it;
    if (Task_GetInterface(node->task, &attached) && SameRecord(attached, record)) {
      // The next node may hang under this one and move: step past every node released here.
      while (it != self->tasks->end() && it->parent == node) ++it;
      ReleaseNode(self, node);
    }
  }
  return true;
}

// Observer of this workflow's own "Status". Every status it fires is merged into the recorded
// status, overwriting keys that are already there.
bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  WorkflowStruct* self = Workflow_Self(user);
  // A clear announces the whole status, which is already recorded.
  if (info != nullptr && info != self->status) Dictionary_Merge(self->status, info, kDictionaryMergeOverwrite);
  return true;
}

// Observer of "Workflow"/"Cancel" sent to this instance.
bool OnCancel(void* user, const char*, const char*, const char*, void*) {
  Workflow_CancelTasks(user);
  return true;
}

// Cancels the running tasks first. When an owning task is set, it then queues a "Task"/"Retry" for
// that task with a zero delay.
bool OnRetry(void* user, const char*, const char*, const char*, void*) {
  WorkflowStruct* self = Workflow_Self(user);
  Workflow_CancelTasks(self);
  if (self->owningTask != nullptr) {
    char id[kInstanceIdSize] = "";
    Task_GetInstanceId(self->owningTask, id, sizeof(id));
    NotificationCenter_FireAfterDelay("Task", "Retry", id, 0, nullptr);
  }
  return true;
}

// A page script that holds the workflow keeps it alive.
bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  bool addRef = false;
  // A payload without a boolean "addRef" key changes nothing.
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "addRef", &addRef)) return true;
  if (addRef) {
    Workflow_AddRef(user);
  } else {
    // Drops one reference. Only the local copy of the handle is cleared: the observer keeps its
    // pointer until Workflow_Delete removes it.
    Workflow_Release(&user);
  }
  return true;
}

// The destructor given to Class_Create, which runs when the last reference is released. The
// observers are removed first, so no notification reaches a record that is being torn down.
bool Workflow_Delete(void** handle) {
  WorkflowStruct* self = Workflow_Self(*handle);
  NotificationCenter_RemoveInteropObserver(SenderOf(self), self, OnInteropReference);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Status", SenderOf(self), self, OnStatus);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Cancel", SenderOf(self), self, OnCancel);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Retry", SenderOf(self), self, OnRetry);
  // Workflow_Reset needs the scheduler, the tasks and the type list, so it runs before any of them
  // is freed. It clears the tasks before it resets the type list, so OnTypeRemoved finds an empty
  // list.
  Workflow_Reset(self);
  TaskScheduler_Release(&self->scheduler);
  TaskTypeList_Release(&self->taskTypes);
  Dictionary_Release(&self->analytics);
  if (self->certStores != nullptr) CertStoreTable_Release(&self->certStores);
  Dictionary_Release(&self->macros);
  Dictionary_Release(&self->status);
  Dictionary_Release(&self->document);
  CallbackBase_ResetReal(&self->expandStringCallback);
  // The list and the index go last: both the reset and the type-list callbacks walk them.
  delete self->nodes;
  delete self->tasks;
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool OnProcess(void* user, const char*, const char*, const char*, void*);

// The scheduler's activate callback. It announces the remote id, then makes sure the process
// observer is registered, with a zero pump time so the next tick pumps at once.
bool OnActivate(void*, void* user) {
  WorkflowStruct* self = Workflow_Self(user);
  NotificationCenter_FireWithJSON(kWorkflowType, "Activate", SenderOf(self), "{\"sender\": \"%s\"}",
                                  self->remoteInstanceId);
  self->nextPumpTime = 0;
  if (!self->pumping) NotificationCenter_AddProcessObserver(SenderOf(self), self, OnProcess);
  self->pumping = true;
  return true;
}

// The scheduler's deactivate callback. It stops pumping until the next activation.
bool OnDeactivate(void*, void* user) {
  WorkflowStruct* self = Workflow_Self(user);
  NotificationCenter_FireWithJSON(kWorkflowType, "Deactivate", SenderOf(self), "{\"sender\": \"%s\"}",
                                  self->remoteInstanceId);
  if (self->pumping) NotificationCenter_RemoveProcessObserver(SenderOf(self), self, OnProcess);
  self->pumping = false;
  return true;
}

bool OnItemStart(void*, TaskSchedulerItem item, void* user) {
  auto* record = static_cast<ScheduleRecord*>(user);
  WorkflowStruct* self = record->workflow;
  // This reference keeps the workflow alive for the whole event. OnItemComplete releases it.
  Workflow_AddRef(self);
  const char* name = nullptr;
  TaskScheduler_ItemGetNamePtr(self->scheduler, item, &name);
  Workflow_Log(self, "Event %s started", name);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "name", name);
  Dictionary_SetStringByKey(info, "workflow", SenderOf(self));
  NotificationCenter_FireAfterDelay(kEventType, "Start", SenderOf(self), 0, info);
  Dictionary_Release(&info);
  return true;
}

// Adds the event name, the sender, "exists" (the document has an entry of that name) and "global"
// to the result before anyone sees it.
bool OnItemComplete(void*, TaskSchedulerItem item, void* user, void* result) {
  auto* record = static_cast<ScheduleRecord*>(user);
  WorkflowStruct* self = record->workflow;
  const char* name = nullptr;
  TaskScheduler_ItemGetNamePtr(self->scheduler, item, &name);
  Dictionary_SetStringByKey(result, "name", name);
  Dictionary_SetStringByKey(result, "workflow", SenderOf(self));
  Dictionary_SetBooleanByKey(result, "exists", Workflow_CanCreateTask(self, name));
  Dictionary_SetBooleanByKey(result, "global", self->global);
  bool successful = false;
  Dictionary_GetBooleanByKey(result, "successful", &successful);
  double start = 0;
  double end = 0;
  TaskScheduler_ItemGetStartTime(self->scheduler, item, &start);
  TaskScheduler_ItemGetEndTime(self->scheduler, item, &end);
  char duration[kEventDurationSize] = "";
  // A negative or zero span is logged as 0.0. For example, start 10.0 and end 12.5 give 2.5, and
  // 12.5 with 12.5 gives 0.0.
  Time_DurationString(kEventDurationFlags, duration, kEventDurationSize, end > start ? end - start : 0.0);
  // A duration too short for any of the flagged units leaves the text empty; the log then shows
  // "0s".
  if (duration[0] == 0) String_CopyLength(duration, "0s", kEventDurationSize);
  Workflow_Log(self, "Event %s completed in %s (%d)", name, duration, successful ? 1 : 0);
  NotificationCenter_FireAfterDelay(kEventType, "Complete", SenderOf(self), 0, result);
  // The continuation runs after the "Complete" notification has been queued, and it receives the
  // same result dictionary.
  if (record->continuation != nullptr) record->continuation(self, record->user, result);
  void* hold = self;
  // The record is freed before the reference from OnItemStart is dropped. That release may delete
  // the workflow, so nothing touches self afterwards.
  delete record;
  Workflow_Release(&hold);
  return true;
}

// A one-shot observer for a task started by the pump. It unregisters itself, copies the task's
// info into a new result (adding "shutdown" when the app is shutting down), completes the
// scheduler item, and then releases the task together with its subtree.
bool OnTaskComplete(void* user, const char*, const char*, const char*, void* info) {
  auto* start = static_cast<StartRecord*>(user);
  WorkflowStruct* self = start->workflow;
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(start->task, id, sizeof(id));
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", id, start, OnTaskComplete);
  void* result = nullptr;
  Dictionary_Create(&result);
  if (info != nullptr) Dictionary_Merge(result, info, kDictionaryMergeOverwrite);
  if (WorkflowApp_IsShuttingDown()) Dictionary_SetBooleanByKey(result, "shutdown", true);
  // Holds the workflow across CompleteItem, whose completion callback drops the event's reference
  // and runs a continuation that may release it too.
  Workflow_AddRef(self);
  TaskScheduler_CompleteItem(self->scheduler, start->item, result);
  // Clearing the tree comes after the completion, so the continuation can still find the event's
  // tasks.
  Workflow_ClearTasksByHandle(self, start->task);
  Dictionary_Release(&result);
  delete start;
  void* hold = self;
  Workflow_Release(&hold);
  return true;
}

// A throttled pump: a tick proceeds only when no pump time is set or that time has passed, and
// each pump sets the next time to now plus kWorkflowPumpInterval.
bool OnProcess(void* user, const char*, const char*, const char*, void*) {
  WorkflowStruct* self = Workflow_Self(user);
  double now = Thread_GetTime();
  if (self->nextPumpTime != 0 && self->nextPumpTime > now) return true;
  self->nextPumpTime = now + kWorkflowPumpInterval;
  Workflow_AddRef(self);
  // A pending "unload" event first cancels whatever is running.
  if (TaskScheduler_HasItem(self->scheduler, "unload")) Workflow_CancelTasks(self);
  TaskSchedulerItem item = nullptr;
  // At most one item starts per pump. With the limit of one active item set at creation, events
  // run one after another.
  if (TaskScheduler_StartNextReadyItem(self->scheduler, &item)) {
    const char* name = nullptr;
    void* macros = nullptr;
    void* parent = nullptr;
    TaskScheduler_ItemGetNamePtr(self->scheduler, item, &name);
    TaskScheduler_ItemGetMacroDictionaryHandle(self->scheduler, item, &macros);
    TaskScheduler_ItemGetParentTaskHandle(self->scheduler, item, &parent);
    void* task = nullptr;
    // A task that cannot be created still completes its item with "successful" false, so the
    // item's callbacks and continuation run anyway.
    if (Workflow_CreateTaskWithMacros(self, name, nullptr, macros, parent, &task)) {
      auto* start = new StartRecord{.workflow = self, .item = item, .task = task};
      char id[kInstanceIdSize] = "";
      Task_GetInstanceId(task, id, sizeof(id));
      // The observer is registered before Task_Start, so a task that completes during its start is
      // still seen.
      NotificationCenter_AddInstanceObserver("Task", "Complete", id, start, OnTaskComplete);
      Task_Start(task);
    } else {
      void* result = nullptr;
      Dictionary_Create(&result);
      Dictionary_SetBooleanByKey(result, "successful", false);
      TaskScheduler_CompleteItem(self->scheduler, item, result);
      Dictionary_Release(&result);
    }
  }
  void* hold = self;
  Workflow_Release(&hold);
  return true;
}

// The reader's error for the log: its name, code and the line and column it stopped at.
void LogLoadFailure(WorkflowStruct* self, const char* source, const char* errorName, int32_t code, int32_t line,
                    int32_t column) {
  // A code of zero means the reader reported no error, so no name or position is logged.
  if (code == 0) {
    Workflow_Log(self, "Cannot load workflow %s: the document cannot be read", source);
  } else {
    Workflow_Log(self, "Cannot load workflow %s: %s (%d) at %d:%d", source, errorName, code, line, column);
  }
}

bool LoadDocument(WorkflowStruct* self, const char* path, void* into) {
  std::string_view view(path);
  // Only the last four characters are compared, ignoring case. "a.JSON" and even "x.notjson" load
  // as JSON; "flow.yaml" and any path shorter than four characters load as YAML.
  bool isJson = view.size() >= 4 && strcasecmp(path + view.size() - 4, "json") == 0;
  void* reader = nullptr;
  bool loaded = false;
  int32_t code = 0;
  int32_t line = 0;
  int32_t column = 0;
  if (isJson) {
    JSON_Create(&reader);
    JSON_SetDictionaryHandle(reader, into);
    loaded = JSON_LoadFile(reader, path);
    // The error and position are read on success too, but they are logged only when the load
    // failed.
    JSON_GetLastError(reader, &code);
    JSON_GetLastErrorPosition(reader, &line, &column);
    if (!loaded) LogLoadFailure(self, path, JSON_TranslateError(code), code, line, column);
    JSON_Release(&reader);
  } else {
    YAML_Create(&reader);
    YAML_SetDictionaryHandle(reader, into);
    loaded = YAML_LoadFile(reader, path);
    YAML_GetLastError(reader, &code);
    YAML_GetLastErrorPosition(reader, &line, &column);
    if (!loaded) LogLoadFailure(self, path, "YAML error", code, line, column);
    YAML_Release(&reader);
  }
  return loaded;
}

// Merges what a reader loaded into the document, past an unnamed root.
bool MergeLoaded(WorkflowStruct* self, void* loaded) {
  void* root = nullptr;
  Dictionary_SkipRoot(loaded, &root);
  return Workflow_LoadDictionary(self, root != nullptr ? root : loaded, true);
}

// JSON text into a new dictionary (the unnamed root kept); null when the text does not parse.
void* NewDictionaryFromJson(const char* text) {
  // A null text gives null without parsing.
  void* root = nullptr;
  if (text != nullptr) JSON_CreateDictionaryFromText(text, &root);
  return root;
}

// Fired to this workflow's own "Status" observer (OnStatus), which merges the payload into the
// recorded status.
bool FireStatus(WorkflowStruct* self, void* status) {
  return NotificationCenter_Fire(kWorkflowType, "Status", SenderOf(self), status);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and documents
// ---------------------------------------------------------------------------------------------

bool Workflow_Create(void** out) {
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  *out = nullptr;
  // Created as a tracked instance; Workflow_Delete untracks it before destroying the record.
  WorkflowStruct* self = Class_Create(WorkflowStruct, kWorkflowTag, Workflow_Delete, kClassCreateTracked);
  self->vtbl = &GlobalWorkflowVtbl;
  ClassPrint_Setup(&self->print, self, kWorkflowType, __FILE__, __LINE__);
  self->useDefaultTaskTypes = true;
  self->tasks = new TaskList();
  self->nodes = new std::unordered_map<void*, TaskList::iterator>();
  Dictionary_Create(&self->document);
  Dictionary_Create(&self->status);
  Dictionary_Create(&self->macros);
  // Macro names are looked up without regard to case.
  Dictionary_SetCaseSensitive(self->macros, false);
  Dictionary_Create(&self->analytics);
  CertStoreTable_Create(&self->certStores);
  TaskTypeList_Create(&self->taskTypes);
  // Lets the type list release this workflow's tasks when one of their records is removed.
  TaskTypeList_SetRemoveCallback(self->taskTypes, self, OnTypeRemoved);
  TaskScheduler_Create(&self->scheduler);
  // Only one event item is active at a time.
  TaskScheduler_SetMaxActive(self->scheduler, 1);
  TaskScheduler_SetActivateCallback(self->scheduler, self, OnActivate);
  TaskScheduler_SetDeactivateCallback(self->scheduler, self, OnDeactivate);
  // All four observers are keyed by this instance's id, and Workflow_Delete removes each of them.
  NotificationCenter_AddInteropObserver(SenderOf(self), self, OnInteropReference);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Status", SenderOf(self), self, OnStatus);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Cancel", SenderOf(self), self, OnCancel);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Retry", SenderOf(self), self, OnRetry);
  // By default, keys missing from the macros are expanded by the application.
  Workflow_SetExpandStringCallback(self, nullptr, WorkflowApp_ExpandKey);
  int32_t configured = 0;
  // A configured "Workflow" verbose level of 1 or more turns verbose logging on for every new
  // workflow.
  if (Log_GetVerboseLevel(kWorkflowType, &configured) && configured >= 1) ClassPrint_SetVerbose(&self->print, true);
  *out = self;
  // Fired only after *out is set, so observers can already use the handle.
  NotificationCenter_Fire(kWorkflowType, "Create", SenderOf(self), nullptr);
  return true;
}

void* Workflow_AddRef(void* workflow) { return Class_AddRef(Workflow_Self(workflow)); }

int32_t Workflow_Release(void** workflow) {
  Debug_CheckPointer(workflow);
  return Class_Release(workflow);
}

bool Workflow_GetInstanceId(void* workflow, char* buffer, int32_t capacity) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, SenderOf(self), capacity) < capacity;
}

// Unlike the other entry points, it only tests the tag and answers false instead of failing the
// check, so a stray pointer can be tested.
bool Workflow_ValidHandle(void* workflow) {
  return workflow != nullptr && static_cast<const ClassHeader*>(workflow)->Tag == kWorkflowTag;
}

bool Workflow_LoadFile(void* workflow, const char* path) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(path);
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  // Short-circuits: nothing is merged when the file failed to load, so the document stays as it
  // was.
  bool result = LoadDocument(self, path, loaded) && MergeLoaded(self, loaded);
  Dictionary_Release(&loaded);
  if (!result) return false;
  char directory[kDirectorySize] = "";
  // The path macros are set only after a successful merge.
  Path_ParseDirectory(path, directory, sizeof(directory));
  Workflow_AddMacro(self, "workflowPath", path);
  Workflow_AddMacro(self, "workflowDirectory", directory);
  return true;
}

// A buffer is always read as JSON, and no path macros are set.
bool Workflow_LoadBuffer(void* workflow, const void* bytes, int32_t length) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(bytes);
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, loaded);
  bool result = JSON_LoadBuffer(reader, bytes, length);
  if (!result) {
    int32_t code = 0;
    int32_t line = 0;
    int32_t column = 0;
    JSON_GetLastError(reader, &code);
    JSON_GetLastErrorPosition(reader, &line, &column);
    LogLoadFailure(self, "buffer", JSON_TranslateError(code), code, line, column);
  }
  JSON_Release(&reader);
  result = result && MergeLoaded(self, loaded);
  Dictionary_Release(&loaded);
  return result;
}

bool Workflow_LoadDictionary(void* workflow, void* dictionary, bool merge) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(dictionary);
  // Without merge the document is replaced; with merge the given keys overwrite the keys already
  // there.
  if (!merge) Dictionary_Reset(self->document);
  return Dictionary_Merge(self->document, dictionary, kDictionaryMergeOverwrite);
}

// ---------------------------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------------------------

bool Workflow_CreateTaskWithMacros(void* workflow, const char* name, void* arguments, void* macros, void* parent,
                                   void** out) {
  // Builds a task from the document entry named by the expanded name, attaches its type record and
  // adds it to the tree. On every failure the new task is released and out stays null.
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  *out = nullptr;
  char taskName[kWorkflowNameSize];
  // The name goes through macro expansion first, so the document entry that is looked up is the
  // one named by the expansion.
  Workflow_ExpandTaskName(self, name, taskName, kWorkflowNameSize);
  void* task = nullptr;
  Task_Create(&task);
  Task_SetWorkflowHandle(task, self);
  Task_SetParentTaskHandle(task, parent);
  Task_SetLogCallback(task, self, Workflow_Log);
  // Fails when the document has no entry of that name; the log shows the expanded name.
  if (!Task_LoadFromDictionary(task, self->document, taskName)) {
    Task_Release(&task);
    Workflow_Log(self, "Cannot find task %s", taskName);
    return false;
  }
  void* taskArguments = nullptr;
  Task_GetDictionaryHandle(task, &taskArguments);
  // Caller arguments overwrite the values the document gave the task.
  if (arguments != nullptr) Dictionary_Merge(taskArguments, arguments, kDictionaryMergeOverwrite);
  const char* typeName = nullptr;
  if (!Dictionary_GetStringPtrByKey(taskArguments, "type", &typeName)) {
    Workflow_Log(self, "Task has no type property (%s)", taskName);
    Task_Release(&task);
    return false;
  }
  const TaskInterface* record = nullptr;
  void* applicationTypes = WorkflowApp_GetTaskTypeListHandle();
  // The workflow's own types are searched first. The application's list is searched only when
  // defaults are allowed and the application has a list.
  if (!TaskTypeList_Find(self->taskTypes, typeName, &record) && self->useDefaultTaskTypes &&
      applicationTypes != nullptr)
    TaskTypeList_Find(applicationTypes, typeName, &record);
  if (record == nullptr) {
    Workflow_Log(self, "Cannot find task handler for task type (%s)", typeName);
    Task_Release(&task);
    return false;
  }
  if (macros != nullptr) {
    void* taskMacros = nullptr;
    void* root = nullptr;
    Task_GetMacroDictionaryHandle(task, &taskMacros);
    // Macros from the caller are merged past an unnamed root, as the loaders do.
    Dictionary_SkipRoot(macros, &root);
    Dictionary_Merge(taskMacros, root != nullptr ? root : macros, kDictionaryMergeOverwrite);
  }
  Task_SetInterface(task, record);
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(task, id, sizeof(id));
  Workflow_Log(self, "Created - %s - %s", taskName, id);
  if (Workflow_IsVerboseLevel(self, kVerboseLevel)) Task_Dump(task);
  TaskNode node;
  node.task = task;
  // Each parent must already have a node, so every new node lands behind all of its ancestors. The
  // tree walks depend on that order.
  node.parent = parent != nullptr ? FindNode(self, parent) : nullptr;
  if (node.parent != nullptr) node.parent->children++;
  self->tasks->push_back(node);
  (*self->nodes)[task] = std::prev(self->tasks->end());
  *out = task;
  return true;
}

bool Workflow_CreateTask(void* workflow, const char* name, void* arguments, void* parent, void** task) {
  return Workflow_CreateTaskWithMacros(workflow, name, arguments, nullptr, parent, task);
}

bool Workflow_CreateTaskWithMacrosInterop(void* workflow, const char* name, void* arguments, const char* macros,
                                          void* parent, void** task) {
  // A null or unparsable text creates the task without extra macros, not as a failure.
  void* parsed = NewDictionaryFromJson(macros);
  bool result = Workflow_CreateTaskWithMacros(workflow, name, arguments, parsed, parent, task);
  if (parsed != nullptr) Dictionary_Release(&parsed);
  return result;
}

// Tests for a top-level key in the document with the name exactly as given; no macro expansion is
// applied.
bool Workflow_CanCreateTask(void* workflow, const char* name) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  void* item = nullptr;
  return Dictionary_ItemFindByKey(self->document, name, nullptr, &item);
}

// Tries comma-separated names in order, trimmed of spaces and tabs and each cut to
// kWorkflowNameSize-1 characters. For " load , main" it tries "load", then "main".
bool Workflow_GetFirstCreatableTask(void* workflow, const char* names, char* buffer, int32_t capacity) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(names);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  std::string_view rest(names);
  // The second condition lets an empty list make one attempt, with the empty name.
  while (!rest.empty() || names[0] == 0) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    std::string name(piece.substr(0, kWorkflowNameSize - 1));
    if (Workflow_CanCreateTask(self, name.c_str())) {
      String_CopyLength(buffer, name.c_str(), capacity);
      return true;
    }
    // Stops after the last piece. A trailing comma, as in "a,", leaves rest empty after "a", so no
    // empty name is tried.
    if (rest.empty()) break;
  }
  return false;
}

// Answers the first match in creation order, comparing names without regard to case.
bool Workflow_FindTaskByName(void* workflow, const char* name, void** task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(task);
  *task = nullptr;
  for (const TaskNode& node : *self->tasks) {
    const char* taskName = nullptr;
    if (Task_GetNamePtr(node.task, &taskName) && strcasecmp(taskName, name) == 0) {
      *task = node.task;
      return true;
    }
  }
  return false;
}

// Compares instance ids without regard to case, in creation order.
bool Workflow_FindTaskByInstanceId(void* workflow, const char* id, void** task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(id);
  Debug_CheckPointer(task);
  *task = nullptr;
  for (const TaskNode& node : *self->tasks) {
    char taskId[kInstanceIdSize] = "";
    Task_GetInstanceId(node.task, taskId, sizeof(taskId));
    if (strcasecmp(taskId, id) == 0) {
      *task = node.task;
      return true;
    }
  }
  return false;
}

// Only parents held by this workflow count. A root task, or a task this workflow does not hold,
// answers false.
bool Workflow_GetParentTaskHandle(void* workflow, void* task, void** parent) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(parent);
  *parent = nullptr;
  TaskNode* node = FindNode(self, task);
  if (node == nullptr || node->parent == nullptr) return false;
  *parent = node->parent->task;
  return true;
}

bool Workflow_GetParentTaskHandleByName(void* workflow, void* task, const char* name, void** found) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(found);
  *found = nullptr;
  TaskNode* node = FindNode(self, task);
  if (node == nullptr) return false;
  // Searches ancestors from the nearest up; the task's own name is never compared.
  for (const TaskNode* parent = node->parent; parent != nullptr; parent = parent->parent) {
    const char* parentName = nullptr;
    if (Task_GetNamePtr(parent->task, &parentName) && strcasecmp(parentName, name) == 0) {
      *found = parent->task;
      return true;
    }
  }
  return false;
}

bool Workflow_GetRootTaskHandle(void* workflow, void* task, void** root) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(root);
  *root = nullptr;
  TaskNode* node = FindNode(self, task);
  // A task that is itself a root answers false, not itself.
  if (node == nullptr || node->parent == nullptr) return false;
  const TaskNode* top = node->parent;
  while (top->parent != nullptr) top = top->parent;
  *root = top->task;
  return true;
}

bool Workflow_HasTask(void* workflow, const char* taskId) {
  return WorkflowApp_IsTaskInWorkflow(Workflow_Self(workflow), taskId, false);
}

bool Workflow_HasRemoteTask(void* workflow, const char* taskId) {
  return WorkflowApp_IsTaskInWorkflow(Workflow_Self(workflow), taskId, true);
}

bool Workflow_HasRemoteWorkflow(void* workflow, const char* workflowId) {
  return WorkflowApp_IsWorkflowInWorkflow(workflowId, Workflow_Self(workflow));
}

int32_t Workflow_GetTaskCount(void* workflow) { return static_cast<int32_t>(Workflow_Self(workflow)->tasks->size()); }

// ---------------------------------------------------------------------------------------------
// Task types
// ---------------------------------------------------------------------------------------------

bool Workflow_FindTaskHandler(void* workflow, const char* typeName, const TaskInterface** record) {
  // Looks in this workflow's list only; unlike task creation, it does not fall back to the
  // application's list.
  return TaskTypeList_Find(Workflow_Self(workflow)->taskTypes, typeName, record);
}

bool Workflow_RegisterTaskHandler(void* workflow, const TaskInterface* record) {
  // Records are registered with the script flag off.
  return TaskTypeList_Add(Workflow_Self(workflow)->taskTypes, false, record);
}

bool Workflow_UnregisterTaskHandler(void* workflow, const TaskInterface* record) {
  return TaskTypeList_Remove(Workflow_Self(workflow)->taskTypes, record);
}

bool Workflow_RegisterDefaultTasks(void* workflow) {
  return TaskTypeList_AddDefaultTasks(Workflow_Self(workflow)->taskTypes);
}

bool Workflow_UnregisterDefaultTasks(void* workflow) {
  return TaskTypeList_RemoveDefaultTasks(Workflow_Self(workflow)->taskTypes);
}

bool Workflow_RegisterCustomTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  // Observers of this notification register their handlers on the workflow that sent it.
  return NotificationCenter_FireWithJSON(kWorkflowType, "RegisterTaskHandlers", SenderOf(self),
                                         "{\"canRemote\": false}");
}

bool Workflow_UnregisterCustomTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  return NotificationCenter_FireWithJSON(kWorkflowType, "UnregisterTaskHandlers", SenderOf(self),
                                         "{\"canRemote\": false}");
}

bool Workflow_GetTaskTypeListHandle(void* workflow, void** list) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(list);
  *list = self->taskTypes;
  return true;
}

bool Workflow_GetUseDefaultTaskTypes(void* workflow, bool* use) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(use);
  *use = self->useDefaultTaskTypes;
  return true;
}

bool Workflow_SetUseDefaultTaskTypes(void* workflow, bool use) {
  Workflow_Self(workflow)->useDefaultTaskTypes = use;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Macros and expansion
// ---------------------------------------------------------------------------------------------

bool Workflow_AddMacro(void* workflow, const char* name, const char* value) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  // Overwrites an existing macro of the same name, compared without regard to case.
  Dictionary_SetStringByKey(self->macros, name, value);
  if (!WorkflowApp_GetVerbose()) return true;
  // A macro may carry a password or a signed URL; the log gets neither.
  std::vector<char> shown(kWorkflowMacroLogSize);
  // When scrubbing fails, the log gets the name alone.
  if (Analytics_ScrubText(name, value, shown.data(), kWorkflowMacroLogSize)) {
    Workflow_Log(self, "Added macro %s=%s", name, shown.data());
  } else {
    Workflow_Log(self, "Added macro %s (value left out)", name);
  }
  return true;
}

// Only members with string values become macros. The answer is true when the object had any member
// at all, even with no strings among them; it is false when parsing fails or the object is empty.
bool Workflow_AddMacroJSON(void* workflow, const char* json) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(json);
  void* parsed = NewDictionaryFromJson(json);
  if (parsed == nullptr) return false;
  void* root = nullptr;
  Dictionary_SkipRoot(parsed, &root);
  void* members = root != nullptr ? root : parsed;
  bool seen = false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(members, &item); more; more = Dictionary_ItemGetNext(members, item, &item)) {
    seen = true;
    const char* key = nullptr;
    const char* value = nullptr;
    if (Dictionary_ItemGetKeyPtr(members, item, &key) && key != nullptr &&
        Dictionary_ItemCompareType(members, item, kDictionaryTypeString) &&
        Dictionary_ItemGetStringPtr(members, item, &value))
      Workflow_AddMacro(self, key, value);
  }
  Dictionary_Release(&parsed);
  return seen;
}

bool Workflow_ExpandKey(void* workflow, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  const char* text = nullptr;
  int32_t length = 0;
  // Macros win over the fallback callback, and the arguments are passed only to the callback.
  if (Dictionary_GetBufferPtrByKey(self->macros, name, &text, &length)) {
    // Copies by the stored length, cut to the buffer's capacity.
    String_CopyLengthSafe(buffer, capacity, text, length);
    return true;
  }
  void* user = nullptr;
  WorkflowExpandStringCallback function = nullptr;
  if (CallbackBase_Get(&self->expandStringCallback, &user, &function) && function != nullptr)
    return function(user, name, arguments, buffer, capacity);
  return false;
}

bool Workflow_ExpandString(void* workflow, char* buffer, int32_t capacity) {
  // Expands in place, with every key resolved by Workflow_ExpandKey.
  return String_Expand(buffer, capacity, Workflow_Self(workflow), Workflow_ExpandKey);
}

bool Workflow_ExpandStringInterop(void* workflow, const char* text, char* buffer, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  // The text may already be the buffer itself; then the copy is skipped.
  if (text != buffer) String_CopyLength(buffer, text, capacity);
  return Workflow_ExpandString(workflow, buffer, capacity);
}

bool Workflow_ExpandTaskName(void* workflow, const char* name, char* buffer, int32_t capacity) {
  Debug_CheckPointer(name);
  String_CopyLength(buffer, name, capacity);
  return Workflow_ExpandString(workflow, buffer, capacity);
}

bool Workflow_SetExpandStringCallback(void* workflow, void* user, WorkflowExpandStringCallback function) {
  WorkflowStruct* self = Workflow_Self(workflow);
  // Cleared first, so passing a null function removes the fallback and answers true.
  CallbackBase_ResetReal(&self->expandStringCallback);
  return function == nullptr || CallbackBase_Set(&self->expandStringCallback, false, user, function);
}

bool Workflow_GetExpandStringCallback(void* workflow, void** user, WorkflowExpandStringCallback* function) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(user);
  Debug_CheckPointer(function);
  *user = nullptr;
  *function = nullptr;
  // True only when a non-null function is set.
  return CallbackBase_Get(&self->expandStringCallback, user, function) && *function != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Status, errors and results
// ---------------------------------------------------------------------------------------------

bool Workflow_SetStatusWithDictionary(void* workflow, void* status) {
  return FireStatus(Workflow_Self(workflow), status);
}

// Builds a one-key status and fires it; the recorded status gets the key through OnStatus.
bool Workflow_SetStatusString(void* workflow, const char* key, const char* text) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(key);
  Debug_CheckPointer(text);
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetStringByKey(status, key, text);
  bool result = FireStatus(self, status);
  Dictionary_Release(&status);
  return result;
}

bool Workflow_SetStatusNumber(void* workflow, const char* key, double value) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(key);
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetFloat64ByKey(status, key, value);
  bool result = FireStatus(self, status);
  Dictionary_Release(&status);
  return result;
}

bool Workflow_SetStatus(void* workflow, const char* text) { return Workflow_SetStatusString(workflow, "status", text); }

bool Workflow_AddError(void* workflow, const char* format, ...) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(format);
  // The formatted id is cut to kWorkflowTextSize-1 characters before expansion.
  char id[kWorkflowTextSize];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(id, kWorkflowTextSize, format, arguments);
  va_end(arguments);
  // Expands after formatting, so macro references inside the format arguments are expanded as
  // well.
  Workflow_ExpandString(self, id, kWorkflowTextSize);
  Workflow_Log(self, "Error - %s", id);
  void* payload = nullptr;
  Dictionary_Create(&payload);
  void* list = nullptr;
  Dictionary_AddList(payload, kErrorsKey, &list, nullptr);
  void* current = nullptr;
  // The payload carries the whole list: the recorded errors first, then the new id unless it is
  // already present. Errors ["A"] plus "B" give ["A","B"]; adding "A" again fires ["A"] unchanged.
  if (Dictionary_GetListByKey(self->status, kErrorsKey, &current))
    Dictionary_Merge(list, current, kDictionaryMergeOverwrite);
  if (!Dictionary_ContainsString(list, id)) Dictionary_AddString(list, nullptr, id, nullptr);
  FireStatus(self, payload);
  // "message" is added only after the status has fired, so the status never receives it.
  Dictionary_SetStringByKey(payload, "message", id);
  NotificationCenter_Fire(kWorkflowType, "Error", SenderOf(self), payload);
  Dictionary_Release(&payload);
  return true;
}

bool Workflow_ClearErrors(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Dictionary_RemoveByKey(self->status, kErrorsKey);
  // The whole status is fired so that observers see the cleared list. OnStatus skips merging the
  // status into itself.
  FireStatus(self, self->status);
  // An "Error" with a null payload signals that the errors were cleared.
  NotificationCenter_Fire(kWorkflowType, "Error", SenderOf(self), nullptr);
  return true;
}

int32_t Workflow_GetErrorCount(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  void* list = nullptr;
  int32_t count = 0;
  // Zero when the status holds no error list.
  if (Dictionary_GetListByKey(self->status, kErrorsKey, &list)) Dictionary_ItemGetCount(list, &count);
  return count;
}

bool Workflow_Complete(void* workflow, void* result) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Workflow_Log(self, "Complete");
  void* info = nullptr;
  Dictionary_Create(&info);
  // The scrubbed dump that follows is logged through the workflow's own log.
  Dictionary_SetLogCallback(info, self, Workflow_Log);
  if (result != nullptr) {
    Dictionary_Merge(info, result, kDictionaryMergeOverwrite);
    Analytics_DumpScrubbed(info, nullptr, nullptr);
  }
  // Always sets "canRemote" to false, overwriting any value from the result.
  Dictionary_SetBooleanByKey(info, "canRemote", false);
  // Queued with a zero delay rather than sent inside this call.
  NotificationCenter_FireAfterDelay(kWorkflowType, "Complete", SenderOf(self), 0, info);
  Dictionary_Release(&info);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------------------------

bool Workflow_GetDictionaryHandle(void* workflow, void** document) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(document);
  *document = self->document;
  return true;
}

bool Workflow_GetStatusDictionaryHandle(void* workflow, void** status) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(status);
  *status = self->status;
  return true;
}

bool Workflow_GetMacroDictionaryHandle(void* workflow, void** macros) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(macros);
  *macros = self->macros;
  return true;
}

bool Workflow_GetAnalyticsDictionaryHandle(void* workflow, void** analytics) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(analytics);
  *analytics = self->analytics;
  return true;
}

bool Workflow_GetCertStoreTableHandle(void* workflow, void** table) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(table);
  *table = self->certStores;
  // False when the workflow has no certificate-store table.
  return self->certStores != nullptr;
}

bool Workflow_SetTaskHandle(void* workflow, void* task) {
  // Not referenced; the caller keeps the owning task alive.
  Workflow_Self(workflow)->owningTask = task;
  return true;
}

bool Workflow_GetTaskHandle(void* workflow, void** task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(task);
  *task = self->owningTask;
  return self->owningTask != nullptr;
}

bool Workflow_SetGlobal(void* workflow, bool global) {
  Workflow_Self(workflow)->global = global;
  return true;
}

bool Workflow_IsGlobal(void* workflow) { return Workflow_Self(workflow)->global; }

bool Workflow_SetRemoteInstanceId(void* workflow, const char* id) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(id);
  // Cut to kWorkflowRemoteIdLength characters.
  String_CopyLength(self->remoteInstanceId, id, sizeof(self->remoteInstanceId));
  Workflow_Log(self, "Remote instance - %s", self->remoteInstanceId);
  return true;
}

bool Workflow_GetRemoteInstanceId(void* workflow, char* buffer, int32_t capacity) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->remoteInstanceId, capacity) < capacity;
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool Workflow_VLogInt(void* workflow, int32_t indent, const char* format, va_list arguments) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(format);
  // Until a log callback is set, the first log line installs Workflow_LogInternal as the default.
  if (self->print.LogCallback == nullptr) ClassPrint_SetLogCallback(&self->print, self, Workflow_LogInternal);
  return ClassPrint_VLog(&self->print, indent, format, arguments);
}

bool Workflow_Log(void* workflow, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Workflow_VLogInt(workflow, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Workflow_LogTabbed(void* workflow, int32_t indent, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Workflow_VLogInt(workflow, indent, format, arguments);
  va_end(arguments);
  return result;
}

bool Workflow_VerboseLog(void* workflow, int32_t level, const char* format, ...) {
  // Returns true without formatting anything when the level is not reached.
  if (!Workflow_IsVerboseLevel(workflow, level)) return true;
  va_list arguments;
  va_start(arguments, format);
  bool result = Workflow_VLogInt(workflow, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Workflow_IsVerboseLevel(void* workflow, int32_t level) {
  return ClassPrint_IsVerboseLevel(&Workflow_Self(workflow)->print, level);
}

bool Workflow_SetLogCallback(void* workflow, void* user, WorkflowLogCallback function) {
  return ClassPrint_SetLogCallback(&Workflow_Self(workflow)->print, user, function);
}

bool Workflow_GetLogCallback(void* workflow, void** user, WorkflowLogCallback* function) {
  return ClassPrint_GetLogCallback(&Workflow_Self(workflow)->print, user, function);
}

bool Workflow_SetLogIdentifier(void* workflow, const char* identifier) {
  return ClassPrint_SetLogIdentifier(&Workflow_Self(workflow)->print, identifier);
}

bool Workflow_SetVerbose(void* workflow, bool verbose) {
  return ClassPrint_SetVerbose(&Workflow_Self(workflow)->print, verbose);
}

bool Workflow_GetVerbose(void* workflow, bool* verbose) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(verbose);
  *verbose = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool Workflow_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Every line goes to the global log at debug level.
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

// An exact, case-sensitive match against five switch names.
bool ShouldRemoveWorkflowSwitch(const char* name) {
  Debug_CheckPointer(name);
  for (const char* own : {"wfworker", "wfselfupdate", "wfendpoint", "debuginterop", "maxdays"})
    if (strcmp(name, own) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scheduling, events and cancellation
// ---------------------------------------------------------------------------------------------

bool Workflow_ScheduleTaskWithMacros(void* workflow, const char* name, int32_t startMode, void* macros, void* parent,
                                     void* user, WorkflowContinuation continuation) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  // The record is freed by OnItemComplete, once the item completes.
  auto* record = new ScheduleRecord{.workflow = self, .user = user, .continuation = continuation};
  TaskSchedulerItem item = nullptr;
  TaskScheduler_AddItemWithDelay(self->scheduler, name, startMode, parent, macros, &item);
  TaskScheduler_ItemSetWorkflowHandle(self->scheduler, item, self);
  TaskScheduler_ItemSetStartCallback(self->scheduler, item, record, OnItemStart);
  TaskScheduler_ItemSetCompleteCallback(self->scheduler, item, record, OnItemComplete);
  // Marked ready last, once both callbacks are in place; the pump then starts the item. The answer
  // is always true.
  TaskScheduler_SetItemReady(self->scheduler, item);
  return true;
}

bool Workflow_RunTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation) {
  // "Run" schedules with kTaskSchedulerStartAtOnce; the "Queue" variants use
  // kTaskSchedulerStartUnderLimits.
  return Workflow_ScheduleTaskWithMacros(workflow, name, kTaskSchedulerStartAtOnce, nullptr, parent, user,
                                         continuation);
}

bool Workflow_RunTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                WorkflowContinuation continuation) {
  return Workflow_ScheduleTaskWithMacros(workflow, name, kTaskSchedulerStartAtOnce, macros, parent, user,
                                         continuation);
}

bool Workflow_QueueTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation) {
  return Workflow_ScheduleTaskWithMacros(workflow, name, kTaskSchedulerStartUnderLimits, nullptr, parent, user,
                                         continuation);
}

bool Workflow_QueueTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                  WorkflowContinuation continuation) {
  return Workflow_ScheduleTaskWithMacros(workflow, name, kTaskSchedulerStartUnderLimits, macros, parent, user,
                                         continuation);
}

bool Workflow_RunTaskWithMacrosInterop(void* workflow, const char* name, const char* macros, void* parent, void* user,
                                       WorkflowContinuation continuation) {
  void* parsed = NewDictionaryFromJson(macros);
  bool result = Workflow_RunTaskWithMacros(workflow, name, parsed, parent, user, continuation);
  if (parsed != nullptr) Dictionary_Release(&parsed);
  return result;
}

bool Workflow_QueueTaskWithMacrosInterop(void* workflow, const char* name, const char* macros, void* parent,
                                         void* user, WorkflowContinuation continuation) {
  void* parsed = NewDictionaryFromJson(macros);
  bool result = Workflow_QueueTaskWithMacros(workflow, name, parsed, parent, user, continuation);
  if (parsed != nullptr) Dictionary_Release(&parsed);
  return result;
}

bool Workflow_IsTaskRunning(void* workflow, const char* name) {
  void* task = nullptr;
  // Checks only the first task of that name in creation order. False when there is no such task.
  return Workflow_FindTaskByName(workflow, name, &task) && !Task_IsCompleted(task);
}

bool Workflow_IsTaskQueued(void* workflow, const char* name) {
  // True while the scheduler holds an item of that name.
  return TaskScheduler_HasItem(Workflow_Self(workflow)->scheduler, name);
}

bool Workflow_IsActivated(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  int32_t items = 0;
  int32_t active = 0;
  TaskScheduler_GetItemCount(self->scheduler, &items);
  TaskScheduler_GetActiveCount(self->scheduler, &active);
  // True while the scheduler holds items or has any active.
  return items > 0 || active > 0;
}

// Cancels at the bottom of a subtree. A completed task is left alone, and a parent recurses into
// each child. A leaf is cancelled only when the application has no type list, or when its type is
// a script type; a type without an entry also counts as a script type.
bool Workflow_CancelTaskLeaves(void* workflow, void* task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  if (Task_IsCompleted(task)) return true;
  TaskNode* node = FindNode(self, task);
  if (node == nullptr) return false;
  if (node->children > 0) {
    // The children are collected before any cancel, because a cancel may release nodes during the
    // walk.
    std::vector<void*> children;
    for (const TaskNode& other : *self->tasks)
      if (other.parent == node) children.push_back(other.task);
    for (void* child : children)
      if (FindNode(self, child) != nullptr) Workflow_CancelTaskLeaves(self, child);
    return true;
  }
  void* list = WorkflowApp_GetTaskTypeListHandle();
  if (list == nullptr || TaskTypeList_IsScriptTask(list, Task_GetType(task))) Task_Cancel(task);
  return true;
}

bool Workflow_CancelTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  // A running "load" or "unload" is not cancelled. If it has no children the call answers false.
  // Otherwise only the leaves under its first child in creation order are cancelled, and the call
  // still answers false.
  for (const char* name : {"load", "unload"}) {
    if (!Workflow_IsTaskRunning(self, name)) continue;
    Workflow_Log(self, "Cannot cancel load/unload tasks. Waiting for its finish.");
    void* running = nullptr;
    Workflow_FindTaskByName(self, name, &running);
    TaskNode* node = FindNode(self, running);
    if (node->children == 0) return false;
    for (const TaskNode& other : *self->tasks) {
      if (other.parent != node) continue;
      Workflow_VerboseLog(self, kVerboseLevel, "Canceling leaf script tasks");
      Workflow_CancelTaskLeaves(self, other.task);
      break;
    }
    return false;
  }
  if (self->cancelling || self->tasks->empty()) return true;
  Workflow_VerboseLog(self, kVerboseLevel, "Canceling leaf tasks");
  std::vector<void*> leaves;
  // Walks from the newest node back. Descendants lie behind their ancestors, so deeper leaves are
  // cancelled before leaves nearer the root.
  for (auto it = self->tasks->rbegin(); it != self->tasks->rend(); ++it)
    if (it->children == 0 && !Task_IsCompleted(it->task)) leaves.push_back(it->task);
  self->cancelling = true;
  // A cancel may complete a parent and clear its event's tasks: only tasks still held are cancelled.
  for (void* leaf : leaves)
    if (FindNode(self, leaf) != nullptr) Task_Cancel(leaf);
  return true;
}

bool Workflow_ClearTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  while (!self->tasks->empty()) ReleaseNode(self, &self->tasks->front());
  return true;
}

bool Workflow_ClearTasksByHandle(void* workflow, void* task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  TaskNode* target = FindNode(self, task);
  if (target == nullptr) return false;
  // Descendants lie behind the task and after their own parents, so one forward walk finds them.
  std::unordered_set<const TaskNode*> subtree{target};
  std::vector<TaskNode*> descendants;
  // The node exists because FindNode has just found it.
  auto it = self->nodes->at(task);
  for (++it; it != self->tasks->end(); ++it) {
    if (it->parent == nullptr || subtree.count(it->parent) == 0) continue;
    subtree.insert(&*it);
    descendants.push_back(&*it);
  }
  // From the tail, so that every released node's children are already gone.
  for (auto released = descendants.rbegin(); released != descendants.rend(); ++released)
    ReleaseNode(self, *released);
  ReleaseNode(self, target);
  return true;
}

// Empties the document and macros and drops queued events. It then stops pumping, releases every
// task, and finally empties the type list, whose callbacks then find no tasks to release.
bool Workflow_Reset(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Dictionary_Reset(self->document);
  Dictionary_Reset(self->macros);
  TaskScheduler_Reset(self->scheduler);
  if (self->pumping) NotificationCenter_RemoveProcessObserver(SenderOf(self), self, OnProcess);
  self->pumping = false;
  Workflow_ClearTasks(self);
  TaskTypeList_Reset(self->taskTypes);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Function table
// ---------------------------------------------------------------------------------------------

const WorkflowVtbl GlobalWorkflowVtbl = {
    .FindTaskByInstanceId = Workflow_FindTaskByInstanceId,
    .FindTaskByName = Workflow_FindTaskByName,
    .GetParentTaskHandle = Workflow_GetParentTaskHandle,
    .FindTaskHandler = Workflow_FindTaskHandler,
    .RegisterTaskHandler = Workflow_RegisterTaskHandler,
    .UnregisterTaskHandler = Workflow_UnregisterTaskHandler,
    .CanCreateTask = Workflow_CanCreateTask,
    .CreateTask = Workflow_CreateTask,
    .RunTask = Workflow_RunTask,
    .QueueTask = Workflow_QueueTask,
    .CancelTasks = Workflow_CancelTasks,
    .ClearTasks = Workflow_ClearTasks,
    .IsTaskRunning = Workflow_IsTaskRunning,
    .IsTaskQueued = Workflow_IsTaskQueued,
    .IsActivated = Workflow_IsActivated,
    .Complete = Workflow_Complete,
    .Reset = Workflow_Reset,
    .AddMacro = Workflow_AddMacro,
    .ExpandString = Workflow_ExpandString,
    .LoadFile = Workflow_LoadFile,
    .LoadBuffer = Workflow_LoadBuffer,
    .LoadDictionary = Workflow_LoadDictionary,
    .RegisterDefaultTasks = Workflow_RegisterDefaultTasks,
    .UnregisterDefaultTasks = Workflow_UnregisterDefaultTasks,
    .Log = Workflow_Log,
    .SetExpandStringCallback = Workflow_SetExpandStringCallback,
    .GetExpandStringCallback = Workflow_GetExpandStringCallback,
    .GetMacroDictionaryHandle = Workflow_GetMacroDictionaryHandle,
    .GetDictionaryHandle = Workflow_GetDictionaryHandle,
    .IsGlobal = Workflow_IsGlobal,
    .CreateTaskWithMacros = Workflow_CreateTaskWithMacros,
    .RunTaskWithMacros = Workflow_RunTaskWithMacros,
    .QueueTaskWithMacros = Workflow_QueueTaskWithMacros,
};

// Answers the table that Workflow_Create set, which is always GlobalWorkflowVtbl.
const WorkflowVtbl* Workflow_GetVtbl(void* workflow) { return Workflow_Self(workflow)->vtbl; }
