// Workflows: documents, the task tree, macros, and the scheduling of events with their
// "WorkflowEvent" notifications, cancellation leaf first and the clearing of finished tasks.
//
// The task tree is a list in creation order; a sub-task is always made after its parent, so every
// descendant of a task lies behind it in the list.
#include "engine/workflow.h"

#include <strings.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/yaml.h"
#include "engine/task.h"
#include "engine/taskscheduler.h"

namespace {

struct TaskNode {
  uint32_t tag = kWorkflowTaskNodeTag;
  void* task = nullptr;        // the reference creation gave the task
  TaskNode* parent = nullptr;  // the node of the parent task in this workflow
};

}  // namespace

struct WorkflowStruct {
  ClassHeader header;
  ClassPrint print;
  char remoteInstanceId[37];
  void* document;
  void* taskTypes;
  std::list<TaskNode>* tasks;
  void* scheduler;
  double nextPumpTime;
  void* status;
  void* macros;
  void* owningTask;
  bool useDefaultTaskTypes;
  bool cancelling;
  bool global;
  bool pumping;
  CallbackBase expandStringCallback;
};

namespace {

constexpr const char* kWorkflowType = "Workflow";
constexpr const char* kEventType = "WorkflowEvent";

bool g_shuttingDown = false;
void* g_applicationTaskTypes = nullptr;

WorkflowStruct* Workflow_Self(void* handle) {
  return Class_CheckTagAs<WorkflowStruct>(handle, kWorkflowTag, __FILE__, __LINE__);
}

const char* SenderOf(WorkflowStruct* self) { return self->header.InstanceId; }

struct ScheduleRecord {
  uint32_t tag = kWorkflowScheduleRecordTag;
  WorkflowStruct* workflow = nullptr;
  void* user = nullptr;
  WorkflowContinuation continuation = nullptr;
};

struct StartRecord {
  uint32_t tag = kWorkflowStartRecordTag;
  WorkflowStruct* workflow = nullptr;
  TaskSchedulerItem item = nullptr;
  void* task = nullptr;
};

std::list<TaskNode>::iterator FindNode(WorkflowStruct* self, void* task) {
  for (auto it = self->tasks->begin(); it != self->tasks->end(); ++it)
    if (it->task == task) return it;
  return self->tasks->end();
}

bool IsBelow(const TaskNode& node, const TaskNode* ancestor) {
  for (const TaskNode* parent = node.parent; parent != nullptr; parent = parent->parent)
    if (parent == ancestor) return true;
  return false;
}

bool HasChildren(WorkflowStruct* self, const TaskNode* node) {
  for (const TaskNode& other : *self->tasks)
    if (other.parent == node) return true;
  return false;
}

void ReleaseNode(WorkflowStruct* self, std::list<TaskNode>::iterator node) {
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(node->task, id, sizeof(id));
  Workflow_Log(self, "Removing task - %s", id);
  // Nodes below keep pointing at this one only while they are released together with it.
  for (TaskNode& other : *self->tasks)
    if (other.parent == &*node) other.parent = node->parent;
  void* task = node->task;
  self->tasks->erase(node);
  Task_Release(&task);
}

bool OnTypeRemoved(void* user, const TaskInterface* record) {
  WorkflowStruct* self = Workflow_Self(user);
  for (auto it = self->tasks->begin(); it != self->tasks->end();) {
    const TaskInterface* attached = nullptr;
    auto next = std::next(it);
    if (Task_GetInterface(it->task, &attached) && attached == record) ReleaseNode(self, it);
    it = next;
  }
  return true;
}

bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  WorkflowStruct* self = Workflow_Self(user);
  if (info != nullptr) Dictionary_Merge(self->status, info, kDictionaryMergeOverwrite);
  return true;
}

bool OnCancel(void* user, const char*, const char*, const char*, void*) {
  Workflow_CancelTasks(user);
  return true;
}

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

bool Workflow_Delete(void** handle) {
  WorkflowStruct* self = Workflow_Self(*handle);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Status", SenderOf(self), self, OnStatus);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Cancel", SenderOf(self), self, OnCancel);
  NotificationCenter_RemoveInstanceObserver(kWorkflowType, "Retry", SenderOf(self), self, OnRetry);
  Workflow_Reset(self);
  TaskScheduler_Release(&self->scheduler);
  TaskTypeList_Release(&self->taskTypes);
  Dictionary_Release(&self->macros);
  Dictionary_Release(&self->status);
  Dictionary_Release(&self->document);
  CallbackBase_ResetReal(&self->expandStringCallback);
  delete self->tasks;
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool OnProcess(void* user, const char*, const char*, const char*, void*);

bool OnActivate(void*, void* user) {
  WorkflowStruct* self = Workflow_Self(user);
  NotificationCenter_FireWithJSON(kWorkflowType, "Activate", SenderOf(self), "{\"sender\": \"%s\"}",
                                  self->remoteInstanceId);
  self->nextPumpTime = 0;
  if (!self->pumping) NotificationCenter_AddProcessObserver(SenderOf(self), self, OnProcess);
  self->pumping = true;
  return true;
}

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
  double start = 0, end = 0;
  TaskScheduler_ItemGetStartTime(self->scheduler, item, &start);
  TaskScheduler_ItemGetEndTime(self->scheduler, item, &end);
  Workflow_Log(self, "Event %s completed in %.3fs (%d)", name, end > start ? end - start : 0.0, successful ? 1 : 0);
  NotificationCenter_FireAfterDelay(kEventType, "Complete", SenderOf(self), 0, result);
  if (record->continuation != nullptr) record->continuation(self, record->user, result);
  void* hold = self;
  delete record;
  Workflow_Release(&hold);
  return true;
}

bool OnTaskComplete(void* user, const char*, const char*, const char*, void* info) {
  auto* start = static_cast<StartRecord*>(user);
  WorkflowStruct* self = start->workflow;
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(start->task, id, sizeof(id));
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", id, start, OnTaskComplete);
  void* result = nullptr;
  Dictionary_Create(&result);
  if (info != nullptr) Dictionary_Merge(result, info, kDictionaryMergeOverwrite);
  if (g_shuttingDown) Dictionary_SetBooleanByKey(result, "shutdown", true);
  Workflow_AddRef(self);
  TaskScheduler_CompleteItem(self->scheduler, start->item, result);
  Workflow_ClearTasksByHandle(self, start->task);
  Dictionary_Release(&result);
  delete start;
  void* hold = self;
  Workflow_Release(&hold);
  return true;
}

bool OnProcess(void* user, const char*, const char*, const char*, void*) {
  WorkflowStruct* self = Workflow_Self(user);
  double now = Thread_GetTime();
  if (self->nextPumpTime != 0 && self->nextPumpTime > now) return true;
  self->nextPumpTime = now + kWorkflowPumpInterval;
  Workflow_AddRef(self);
  if (TaskScheduler_HasItem(self->scheduler, "unload")) Workflow_CancelTasks(self);
  TaskSchedulerItem item = nullptr;
  if (TaskScheduler_StartNextReadyItem(self->scheduler, &item)) {
    const char* name = nullptr;
    void* macros = nullptr;
    void* parent = nullptr;
    TaskScheduler_ItemGetNamePtr(self->scheduler, item, &name);
    TaskScheduler_ItemGetMacroDictionaryHandle(self->scheduler, item, &macros);
    TaskScheduler_ItemGetParentTaskHandle(self->scheduler, item, &parent);
    void* task = nullptr;
    if (Workflow_CreateTaskWithMacros(self, name, nullptr, macros, parent, &task)) {
      auto* start = new StartRecord{.workflow = self, .item = item, .task = task};
      char id[kInstanceIdSize] = "";
      Task_GetInstanceId(task, id, sizeof(id));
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

bool LoadDocument(WorkflowStruct* self, const char* path, void* into) {
  std::string_view view(path);
  bool isJson = view.size() >= 4 && strcasecmp(path + view.size() - 4, "json") == 0;
  void* reader = nullptr;
  bool loaded = false;
  int32_t code = 0;
  if (isJson) {
    JSON_Create(&reader);
    JSON_SetDictionaryHandle(reader, into);
    loaded = JSON_LoadFile(reader, path);
    JSON_GetLastError(reader, &code);
    if (!loaded)
      Workflow_Log(self, "Cannot load workflow %s: %s (%d)", path, JSON_TranslateError(code), code);
    JSON_Release(&reader);
  } else {
    YAML_Create(&reader);
    YAML_SetDictionaryHandle(reader, into);
    loaded = YAML_LoadFile(reader, path);
    YAML_GetLastError(reader, &code);
    if (!loaded) Workflow_Log(self, "Cannot load workflow %s: YAML error %d", path, code);
    YAML_Release(&reader);
  }
  return loaded;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and documents
// ---------------------------------------------------------------------------------------------

bool Workflow_Create(void** out) {
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  *out = nullptr;
  WorkflowStruct* self = Class_Create(WorkflowStruct, kWorkflowTag, Workflow_Delete, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, kWorkflowType, __FILE__, __LINE__);
  self->useDefaultTaskTypes = true;
  self->tasks = new std::list<TaskNode>();
  Dictionary_Create(&self->document);
  Dictionary_Create(&self->status);
  Dictionary_Create(&self->macros);
  Dictionary_SetCaseSensitive(self->macros, false);
  TaskTypeList_Create(&self->taskTypes);
  TaskTypeList_SetRemoveCallback(self->taskTypes, self, OnTypeRemoved);
  TaskScheduler_Create(&self->scheduler);
  TaskScheduler_SetMaxActive(self->scheduler, 1);
  TaskScheduler_SetActivateCallback(self->scheduler, self, OnActivate);
  TaskScheduler_SetDeactivateCallback(self->scheduler, self, OnDeactivate);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Status", SenderOf(self), self, OnStatus);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Cancel", SenderOf(self), self, OnCancel);
  NotificationCenter_AddInstanceObserver(kWorkflowType, "Retry", SenderOf(self), self, OnRetry);
  *out = self;
  NotificationCenter_Fire(kWorkflowType, "Create", SenderOf(self), nullptr);
  return true;
}

void* Workflow_AddRef(void* workflow) { return Class_AddRef(Workflow_Self(workflow)); }

int32_t Workflow_Release(void** workflow) {
  Debug_CheckPointer(workflow);
  return Class_Release(workflow);
}

bool Workflow_GetInstanceId(void* workflow, char* buffer, int32_t capacity) {
  return String_CopyLength(buffer, SenderOf(Workflow_Self(workflow)), capacity) >= 0;
}

bool Workflow_ValidHandle(void* workflow) {
  return workflow != nullptr && static_cast<const ClassHeader*>(workflow)->Tag == kWorkflowTag;
}

bool Workflow_LoadFile(void* workflow, const char* path) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(path);
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  bool result = LoadDocument(self, path, loaded);
  if (result) {
    void* root = nullptr;
    Dictionary_SkipRoot(loaded, &root);
    result = Workflow_LoadDictionary(self, root != nullptr ? root : loaded, true);
  }
  Dictionary_Release(&loaded);
  if (!result) return false;
  char directory[1024] = "";
  Path_ParseDirectory(path, directory, sizeof(directory));
  Workflow_AddMacro(self, "workflowPath", path);
  Workflow_AddMacro(self, "workflowDirectory", directory);
  return true;
}

bool Workflow_LoadBuffer(void* workflow, const void* bytes, int32_t length) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(bytes);
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, loaded);
  bool result = JSON_LoadBuffer(reader, bytes, length);
  JSON_Release(&reader);
  if (result) {
    void* root = nullptr;
    Dictionary_SkipRoot(loaded, &root);
    result = Workflow_LoadDictionary(self, root != nullptr ? root : loaded, true);
  }
  Dictionary_Release(&loaded);
  return result;
}

bool Workflow_LoadDictionary(void* workflow, void* dictionary, bool merge) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(dictionary);
  if (!merge) Dictionary_Reset(self->document);
  return Dictionary_Merge(self->document, dictionary, kDictionaryMergeOverwrite);
}

// ---------------------------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------------------------

bool Workflow_CreateTaskWithMacros(void* workflow, const char* name, void* arguments, void* macros, void* parent,
                                   void** out) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  *out = nullptr;
  char taskName[kWorkflowNameSize];
  Workflow_ExpandTaskName(self, name, taskName, kWorkflowNameSize);
  void* task = nullptr;
  Task_Create(&task);
  Task_SetWorkflowHandle(task, self);
  Task_SetParentTaskHandle(task, parent);
  Task_SetLogCallback(task, self, Workflow_Log);
  if (!Task_LoadFromDictionary(task, self->document, taskName)) {
    Task_Release(&task);
    Workflow_Log(self, "Cannot find task %s", taskName);
    return false;
  }
  void* taskArguments = nullptr;
  Task_GetDictionaryHandle(task, &taskArguments);
  if (arguments != nullptr) Dictionary_Merge(taskArguments, arguments, kDictionaryMergeOverwrite);
  const char* typeName = nullptr;
  if (!Dictionary_GetStringPtrByKey(taskArguments, "type", &typeName)) {
    Workflow_Log(self, "Task has no type property (%s)", taskName);
    Task_Release(&task);
    return false;
  }
  const TaskInterface* record = nullptr;
  if (!TaskTypeList_Find(self->taskTypes, typeName, &record) && self->useDefaultTaskTypes &&
      g_applicationTaskTypes != nullptr)
    TaskTypeList_Find(g_applicationTaskTypes, typeName, &record);
  if (record == nullptr) {
    Workflow_Log(self, "Cannot find task handler for task type (%s)", typeName);
    Task_Release(&task);
    return false;
  }
  if (macros != nullptr) {
    void* taskMacros = nullptr;
    void* root = nullptr;
    Task_GetMacroDictionaryHandle(task, &taskMacros);
    Dictionary_SkipRoot(macros, &root);
    Dictionary_Merge(taskMacros, root != nullptr ? root : macros, kDictionaryMergeOverwrite);
  }
  Task_SetInterface(task, record);
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(task, id, sizeof(id));
  Workflow_Log(self, "Created - %s - %s", taskName, id);
  TaskNode node;
  node.task = task;
  if (parent != nullptr) {
    auto found = FindNode(self, parent);
    if (found != self->tasks->end()) node.parent = &*found;
  }
  self->tasks->push_back(node);
  *out = task;
  return true;
}

bool Workflow_CreateTask(void* workflow, const char* name, void* arguments, void* parent, void** task) {
  return Workflow_CreateTaskWithMacros(workflow, name, arguments, nullptr, parent, task);
}

bool Workflow_CanCreateTask(void* workflow, const char* name) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  void* item = nullptr;
  return Dictionary_ItemFindByKey(self->document, name, nullptr, &item);
}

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

bool Workflow_GetParentTaskHandle(void* workflow, void* task, void** parent) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(parent);
  *parent = nullptr;
  auto node = FindNode(self, task);
  if (node == self->tasks->end() || node->parent == nullptr) return false;
  *parent = node->parent->task;
  return true;
}

bool Workflow_GetParentTaskHandleByName(void* workflow, void* task, const char* name, void** found) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(found);
  *found = nullptr;
  auto node = FindNode(self, task);
  if (node == self->tasks->end()) return false;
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
  auto node = FindNode(self, task);
  if (node == self->tasks->end() || node->parent == nullptr) return false;
  const TaskNode* top = node->parent;
  while (top->parent != nullptr) top = top->parent;
  *root = top->task;
  return true;
}

int32_t Workflow_GetTaskCount(void* workflow) { return static_cast<int32_t>(Workflow_Self(workflow)->tasks->size()); }

// ---------------------------------------------------------------------------------------------
// Task types
// ---------------------------------------------------------------------------------------------

bool Workflow_FindTaskHandler(void* workflow, const char* typeName, const TaskInterface** record) {
  return TaskTypeList_Find(Workflow_Self(workflow)->taskTypes, typeName, record);
}

bool Workflow_RegisterTaskHandler(void* workflow, const TaskInterface* record) {
  return TaskTypeList_Add(Workflow_Self(workflow)->taskTypes, false, record);
}

bool Workflow_UnregisterTaskHandler(void* workflow, const TaskInterface* record) {
  return TaskTypeList_Remove(Workflow_Self(workflow)->taskTypes, record);
}

bool Workflow_GetTaskTypeListHandle(void* workflow, void** list) {
  Debug_CheckPointer(list);
  *list = Workflow_Self(workflow)->taskTypes;
  return true;
}

bool Workflow_GetUseDefaultTaskTypes(void* workflow, bool* use) {
  Debug_CheckPointer(use);
  *use = Workflow_Self(workflow)->useDefaultTaskTypes;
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
  return Dictionary_SetStringByKey(self->macros, name, value);
}

bool Workflow_ExpandKey(void* workflow, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  const char* text = nullptr;
  int32_t length = 0;
  if (Dictionary_GetBufferPtrByKey(self->macros, name, &text, &length)) {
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
  return String_Expand(buffer, capacity, Workflow_Self(workflow), Workflow_ExpandKey);
}

bool Workflow_ExpandTaskName(void* workflow, const char* name, char* buffer, int32_t capacity) {
  Debug_CheckPointer(name);
  String_CopyLength(buffer, name, capacity);
  return Workflow_ExpandString(workflow, buffer, capacity);
}

bool Workflow_SetExpandStringCallback(void* workflow, void* user, WorkflowExpandStringCallback function) {
  WorkflowStruct* self = Workflow_Self(workflow);
  CallbackBase_ResetReal(&self->expandStringCallback);
  return function == nullptr || CallbackBase_Set(&self->expandStringCallback, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// Accessors and logging
// ---------------------------------------------------------------------------------------------

bool Workflow_GetDictionaryHandle(void* workflow, void** document) {
  Debug_CheckPointer(document);
  *document = Workflow_Self(workflow)->document;
  return true;
}

bool Workflow_GetStatusDictionaryHandle(void* workflow, void** status) {
  Debug_CheckPointer(status);
  *status = Workflow_Self(workflow)->status;
  return true;
}

bool Workflow_GetMacroDictionaryHandle(void* workflow, void** macros) {
  Debug_CheckPointer(macros);
  *macros = Workflow_Self(workflow)->macros;
  return true;
}

bool Workflow_SetTaskHandle(void* workflow, void* task) {
  Workflow_Self(workflow)->owningTask = task;
  return true;
}

bool Workflow_SetGlobal(void* workflow, bool global) {
  Workflow_Self(workflow)->global = global;
  return true;
}

bool Workflow_IsGlobal(void* workflow) { return Workflow_Self(workflow)->global; }

bool Workflow_SetRemoteInstanceId(void* workflow, const char* id) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(id);
  String_CopyLength(self->remoteInstanceId, id, sizeof(self->remoteInstanceId));
  Workflow_Log(self, "Remote instance - %s", self->remoteInstanceId);
  return true;
}

bool Workflow_Log(void* workflow, const char* format, ...) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(format);
  if (self->print.LogCallback == nullptr) ClassPrint_SetLogCallback(&self->print, self, Workflow_LogInternal);
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Workflow_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

bool WorkflowApp_SetShuttingDown(bool shuttingDown) {
  g_shuttingDown = shuttingDown;
  return true;
}

bool WorkflowApp_IsShuttingDown() { return g_shuttingDown; }

bool WorkflowApp_SetTaskTypeListHandle(void* list) {
  g_applicationTaskTypes = list;
  return true;
}

void* WorkflowApp_GetTaskTypeListHandle() { return g_applicationTaskTypes; }

// ---------------------------------------------------------------------------------------------
// Scheduling, events and cancellation
// ---------------------------------------------------------------------------------------------

bool Workflow_ScheduleTaskWithMacros(void* workflow, const char* name, int32_t startMode, void* macros, void* parent,
                                     void* user, WorkflowContinuation continuation) {
  WorkflowStruct* self = Workflow_Self(workflow);
  Debug_CheckPointer(name);
  auto* record = new ScheduleRecord{.workflow = self, .user = user, .continuation = continuation};
  TaskSchedulerItem item = nullptr;
  TaskScheduler_AddItemWithDelay(self->scheduler, name, startMode, parent, macros, &item);
  TaskScheduler_ItemSetWorkflowHandle(self->scheduler, item, self);
  TaskScheduler_ItemSetStartCallback(self->scheduler, item, record, OnItemStart);
  TaskScheduler_ItemSetCompleteCallback(self->scheduler, item, record, OnItemComplete);
  TaskScheduler_SetItemReady(self->scheduler, item);
  return true;
}

bool Workflow_RunTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation) {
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

bool Workflow_IsTaskRunning(void* workflow, const char* name) {
  void* task = nullptr;
  return Workflow_FindTaskByName(workflow, name, &task) && !Task_IsCompleted(task);
}

bool Workflow_IsTaskQueued(void* workflow, const char* name) {
  return TaskScheduler_HasItem(Workflow_Self(workflow)->scheduler, name);
}

bool Workflow_IsActivated(void* workflow) { return Workflow_Self(workflow)->pumping; }

bool Workflow_CancelTaskLeaves(void* workflow, void* task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  if (Task_IsCompleted(task)) return true;
  auto node = FindNode(self, task);
  if (node == self->tasks->end()) return false;
  if (HasChildren(self, &*node)) {
    std::vector<void*> children;
    for (const TaskNode& other : *self->tasks)
      if (other.parent == &*node) children.push_back(other.task);
    for (void* child : children) Workflow_CancelTaskLeaves(self, child);
    return true;
  }
  void* list = g_applicationTaskTypes;
  if (list == nullptr || TaskTypeList_IsScriptTask(list, Task_GetType(task))) Task_Cancel(task);
  return true;
}

bool Workflow_CancelTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  for (const char* name : {"load", "unload"}) {
    void* running = nullptr;
    if (!Workflow_IsTaskRunning(self, name)) continue;
    Workflow_Log(self, "Cannot cancel load/unload tasks. Waiting for its finish.");
    Workflow_FindTaskByName(self, name, &running);
    auto node = FindNode(self, running);
    for (const TaskNode& other : *self->tasks) {
      if (other.parent != &*node) continue;
      Workflow_Log(self, "Canceling leaf script tasks");
      Workflow_CancelTaskLeaves(self, other.task);
      break;
    }
    return false;
  }
  if (self->cancelling || self->tasks->empty()) return true;
  Workflow_Log(self, "Canceling leaf tasks");
  std::vector<void*> leaves;
  for (auto it = self->tasks->rbegin(); it != self->tasks->rend(); ++it)
    if (!HasChildren(self, &*it) && !Task_IsCompleted(it->task)) leaves.push_back(it->task);
  self->cancelling = true;
  for (void* leaf : leaves)
    if (FindNode(self, leaf) != self->tasks->end()) Task_Cancel(leaf);
  return true;
}

bool Workflow_ClearTasks(void* workflow) {
  WorkflowStruct* self = Workflow_Self(workflow);
  while (!self->tasks->empty()) ReleaseNode(self, self->tasks->begin());
  return true;
}

bool Workflow_ClearTasksByHandle(void* workflow, void* task) {
  WorkflowStruct* self = Workflow_Self(workflow);
  auto target = FindNode(self, task);
  if (target == self->tasks->end()) return false;
  const TaskNode* ancestor = &*target;
  // Descendants first, from the tail, so that every released node's parent is still linked.
  for (auto it = self->tasks->end(); it != self->tasks->begin();) {
    --it;
    if (&*it == ancestor) break;
    if (IsBelow(*it, ancestor)) {
      auto release = it++;
      ReleaseNode(self, release);
    }
  }
  ReleaseNode(self, FindNode(self, task));
  return true;
}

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
