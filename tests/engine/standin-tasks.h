// Task types that stand in for the task library's in the engine's tests and in the wfrun program:
// "macro" (the workflow macros from "keyValuePairs", as a run's "load" task needs them) and "Step"
// (a task that reports its expanded "text" in its status and ends as its arguments say). They reach
// every new workflow the way a loaded library's types do: through "Workflow"/"RegisterTaskHandlers".
#pragma once

#include <cstring>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"

namespace standin {

struct TypeObject {
  void* task = nullptr;
  char taskId[kInstanceIdSize] = "";
  bool (*start)(void* task) = nullptr;
};

inline bool OnTypeStart(void* user, const char*, const char*, const char*, void*) {
  auto* self = static_cast<TypeObject*>(user);
  return self->start(self->task);
}

inline bool CreateObject(void** out, void* task, bool (*start)(void*)) {
  auto* self = new TypeObject();
  self->task = task;
  self->start = start;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, OnTypeStart);
  *out = self;
  return true;
}

inline int32_t ReleaseObject(void** handle) {
  auto* self = static_cast<TypeObject*>(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, OnTypeStart);
  delete self;
  *handle = nullptr;
  return 0;
}

inline bool DefineMacro(void* task, const char* key, void* dictionary, void* item) {
  char value[kTaskUrlSize] = "";
  Dictionary_ItemGetString(dictionary, item, value, sizeof(value));
  Task_ExpandString(task, value, sizeof(value));
  void* workflow = nullptr;
  if (Task_GetWorkflowHandle(task, &workflow)) Workflow_AddMacro(workflow, key, value);
  return true;
}

inline bool MacroStart(void* task) {
  Task_EnumerateKeyValuePairs(task, task, DefineMacro);
  Task_Complete(task, nullptr);
  return true;
}

// "text": shown expanded in the status; "exitCode": set as the process exit code; "fail": true ends
// with "Step_Error_Failed"; "wait": true ends only when cancelled.
inline bool StepStart(void* task) {
  char text[kTaskUrlSize] = "";
  if (Task_GetStringArgument(task, "text", text, sizeof(text))) Task_SetStatusString(task, "text", text);
  double exitCode = 0;
  if (Task_GetNumberArgument(task, "exitCode", &exitCode)) WorkflowApp_SetExitCode(static_cast<int32_t>(exitCode));
  bool flag = false;
  if (Task_GetBooleanArgument(task, "wait", &flag) && flag) return true;
  if (Task_GetBooleanArgument(task, "fail", &flag) && flag) Task_AddError(task, "%s", "Step_Error_Failed");
  Task_Complete(task, nullptr);
  return true;
}

inline bool CreateMacro(void** out, void* task) { return CreateObject(out, task, MacroStart); }
inline bool CreateStep(void** out, void* task) { return CreateObject(out, task, StepStart); }

inline constexpr TaskInterface kMacroType = {
    .TypeName = "macro", .Create = CreateMacro, .AddRef = nullptr, .Release = ReleaseObject};
inline constexpr TaskInterface kStepType = {
    .TypeName = "Step", .Create = CreateStep, .AddRef = nullptr, .Release = ReleaseObject};

inline bool OnRegister(void*, const char*, const char* notification, const char* sender, void*) {
  void* workflow = Class_ConvertFromInstanceId(sender);
  if (!Workflow_ValidHandle(workflow)) return true;
  bool add = strcmp(notification, "RegisterTaskHandlers") == 0;
  for (const TaskInterface* type : {&kMacroType, &kStepType}) {
    if (add) {
      Workflow_RegisterTaskHandler(workflow, type);
    } else {
      Workflow_UnregisterTaskHandler(workflow, type);
    }
  }
  return true;
}

// Offers the stand-in types to every workflow made while the scope lives.
class ScopedTypes {
 public:
  ScopedTypes() {
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", this, OnRegister);
    NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", this, OnRegister);
  }
  ~ScopedTypes() {
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", this, OnRegister);
    NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", this, OnRegister);
  }
  ScopedTypes(const ScopedTypes&) = delete;
  ScopedTypes& operator=(const ScopedTypes&) = delete;
};

}  // namespace standin
