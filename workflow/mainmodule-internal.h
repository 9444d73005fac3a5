// The common head of the main-thread task modules (comparison, document and shortcut types): a
// tracked record bound to its task that observes the task's Task.Start, and the four module
// functions.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"

namespace mainmodule {

// Every module record begins with these members, in this order:
//   static constexpr ClassTag kTag; ClassHeader header; void* task; InstanceId taskId;
// The task is borrowed (it owns the module); its id is the sender of the observed notifications.
template <typename Module>
Module* Self(void* handle) {
  return Class_CheckTagAs<Module>(handle, Module::kTag, __FILE__, __LINE__);
}

template <typename Module>
bool Delete(void** handle, NotificationObserverCallback onStart) {
  Debug_CheckPointer(handle);
  Module* self = Self<Module>(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, onStart);
  Class_UntrackInstance(self);
  Class_Destroy(self);  // members the module owns go with their destructors
  *handle = nullptr;
  return true;
}

template <typename Module>
bool Create(void** out, void* task, ClassDeleteFunction deleteFunction, NotificationObserverCallback onStart) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Module* self = Class_Create(Module, Module::kTag, deleteFunction, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, onStart);
  *out = self;
  return true;
}

template <typename Module>
void* AddRef(void* handle) {
  return Class_AddRef(Self<Module>(handle));
}

template <typename Module>
int32_t Release(void** handle) {
  Debug_CheckPointer(handle);
  Self<Module>(*handle);
  return Class_Release(handle);
}

// Writes the dictionary to the task's log when the task is verbose.
inline void DumpWhenVerbose(void* task, void* dictionary) {
  bool verbose = false;
  if (dictionary == nullptr || !Task_GetVerbose(task, &verbose) || !verbose) return;
  void* user = nullptr;
  TaskLogCallback function = nullptr;
  if (Task_GetLogCallback(task, &user, &function) && function != nullptr)
    Dictionary_SetLogCallback(dictionary, user, function);
  Dictionary_Dump(dictionary);
}

}  // namespace mainmodule

// The four functions of a module named Name over the record type Module, whose Task.Start
// handler is OnStart, and its type record Name_INTERFACE under the type name typeName.
#define MAIN_MODULE_DEFINE(Name, typeName, Module, OnStart)                                        \
  bool Name##_Delete(void** module) { return mainmodule::Delete<Module>(module, OnStart); }        \
  bool Name##_Create(void** out, void* task) {                                                      \
    return mainmodule::Create<Module>(out, task, Name##_Delete, OnStart);                           \
  }                                                                                                 \
  void* Name##_AddRef(void* module) { return mainmodule::AddRef<Module>(module); }                 \
  int32_t Name##_Release(void** module) { return mainmodule::Release<Module>(module); }            \
  const TaskInterface Name##_INTERFACE = {                                                          \
      .TypeName = typeName, .Create = Name##_Create, .AddRef = Name##_AddRef, .Release = Name##_Release}

