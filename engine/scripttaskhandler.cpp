// Script task types: the registry records of the names pages register, and the placeholder object
// each task of such a type carries while the page drives the task.
#include "engine/scripttaskhandler.h"

#include "core/core.h"
#include "engine/tasktypelist.h"
#include "engine/workflowapp.h"

struct ScriptTaskStruct {
  ClassHeader header;
  void* task;  // not referenced: the task owns this record
};

namespace {

ScriptTaskStruct* ScriptTask_Self(void* handle) {
  return Class_CheckTagAs<ScriptTaskStruct>(handle, kScriptTaskTag, __FILE__, __LINE__);
}

bool ScriptTask_Delete(void** handle) {
  ScriptTaskStruct* self = ScriptTask_Self(*handle);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The record every script type shares but for its name (the registry copies the name).
TaskInterface ScriptRecord(const char* typeName) {
  return TaskInterface{
      .TypeName = typeName, .Create = ScriptTask_Create, .AddRef = nullptr, .Release = ScriptTask_Release};
}

}  // namespace

bool ScriptTaskHandler_Register(const char* typeName) {
  Debug_CheckPointer(typeName);
  void* list = WorkflowApp_GetTaskTypeListHandle();
  if (list == nullptr) return false;
  TaskInterface record = ScriptRecord(typeName);
  return TaskTypeList_Add(list, true, &record);
}

bool ScriptTaskHandler_Unregister(const char* typeName) {
  Debug_CheckPointer(typeName);
  void* list = WorkflowApp_GetTaskTypeListHandle();
  if (list == nullptr) return false;
  const TaskInterface* record = nullptr;
  if (!TaskTypeList_Find(list, typeName, &record)) return false;
  if (!TaskTypeList_IsScriptTask(list, typeName)) {
    Log_Debug("ScriptTaskHandler - Unregister - %s is not a script task type", typeName);
    return false;
  }
  return TaskTypeList_RemoveByName(list, typeName);
}

bool ScriptTaskHandler_IsRegistered(const char* typeName) {
  Debug_CheckPointer(typeName);
  void* list = WorkflowApp_GetTaskTypeListHandle();
  const TaskInterface* record = nullptr;
  return list != nullptr && TaskTypeList_Find(list, typeName, &record);
}

bool ScriptTask_Create(void** scriptTask, void* task) {
  Debug_CheckPointer(scriptTask);
  ScriptTaskStruct* self = Class_Create(ScriptTaskStruct, kScriptTaskTag, ScriptTask_Delete, kClassCreateTracked);
  self->task = task;
  *scriptTask = self;
  return true;
}

void* ScriptTask_AddRef(void* scriptTask) { return Class_AddRef(ScriptTask_Self(scriptTask)); }

int32_t ScriptTask_Release(void** scriptTask) {
  Debug_CheckPointer(scriptTask);
  ScriptTask_Self(*scriptTask);
  return Class_Release(scriptTask);
}

bool ScriptTask_GetTaskHandle(void* scriptTask, void** task) {
  Debug_CheckPointer(task);
  *task = ScriptTask_Self(scriptTask)->task;
  return true;
}
