// The workflow interop module's class factory: which object stands behind each class name it serves.
#include "engine/workflowinterop.h"

#include <cstring>

#include "core/core.h"
#include "engine/_scripttaskhandler.h"
#include "engine/_task.h"
#include "engine/_workflow.h"
#include "engine/_workflowapp.h"
#include "engine/_workflowmanager.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager.h"

namespace {

// Classes bound to an existing object named by the instance id.
struct BoundClass {
  // Each bound class pairs a type check with the reference taken for the instance: validHandle
  // accepts only an object of this class, addRef yields the handle stored for the instance, and
  // release drops it when the instance goes.
  const char* name;
  bool (*validHandle)(void* object);
  void* (*addRef)(void* object);
  InteropInvokeCallback invoke;
  InteropReleaseCallback release;
};

// Searched first and by exact name; a matching name either binds or fails, and no later table or
// class is tried for it.
constexpr BoundClass kBoundClasses[] = {
    {"TWL.Workflow", Workflow_ValidHandle, Workflow_AddRef, Workflow_Invoke, Workflow_ReleaseInstance},
    {"TWL.Task", Task_ValidHandle, Task_AddRef, Task_Invoke, Task_ReleaseInstance},
};

// Classes of a singleton every page shares under the singleton's own id.
struct SingletonClass {
  const char* name;
  bool (*exists)();
  bool (*instanceId)(char* buffer, int32_t capacity);
  InteropInvokeCallback invoke;
};

// "TWL.WorkflowApp" and "TWL.App" carry the same three functions, so both names reach the same
// singleton under the same id.
constexpr SingletonClass kSingletonClasses[] = {
    {"TWL.WorkflowManager", WorkflowManager_Exists, WorkflowManager_GetInstanceId, WorkflowManager_Invoke},
    {"TWL.WorkflowApp", WorkflowApp_IsInitialized, WorkflowApp_GetInstanceId, WorkflowApp_Invoke},
    {"TWL.App", WorkflowApp_IsInitialized, WorkflowApp_GetInstanceId, WorkflowApp_Invoke},
};

bool Bind(const BoundClass& bound, const char* id, InteropInvokeCallback* invoke, InteropReleaseCallback* release,
          void** handle) {
  // An empty id is never converted; it and an id that resolves to no object both give false
  // without a log line.
  void* object = id[0] != 0 ? Class_ConvertFromInstanceId(id) : nullptr;
  if (object == nullptr) return false;
  if (!bound.validHandle(object)) {
    Log_Debug("Instance %s is not a type of %s", id, bound.name);
    return false;
  }
  *handle = bound.addRef(object);
  *invoke = bound.invoke;
  *release = bound.release;
  return true;
}

}  // namespace

// These four ignore their arguments and always report success.
bool WorkflowInterop_Init() { return true; }
bool WorkflowInterop_Remove() { return true; }
bool WorkflowInterop_SetOverride(const char*, void*) { return true; }
bool WorkflowInterop_SetOption(const char*, const char*) { return true; }

bool WorkflowInterop_CreateInstance(const char* className, char* id, int32_t idSize, void*, void*,
                                    InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                    InteropProcessCallback* process, void** handle) {
  Debug_CheckPointer(className);
  Debug_CheckPointer(id);
  // Cleared before any lookup; the script-handler and singleton paths below then set only invoke.
  Interop_ClearCreateOutputs(invoke, release, process, handle);
  for (const BoundClass& bound : kBoundClasses) {
    if (std::strcmp(className, bound.name) == 0) return Bind(bound, id, invoke, release, handle);
  }
  if (std::strcmp(className, "TWL.ScriptTaskHandler") == 0) {
    // A fresh id for every instance: an id the page sent must not lead to another page's instance.
    if (idSize > 0) id[0] = 0;
    *invoke = ScriptTaskHandler_Invoke;
    return true;
  }
  for (const SingletonClass& singleton : kSingletonClasses) {
    if (std::strcmp(className, singleton.name) != 0) continue;
    // No singleton, no instance; otherwise the page's id is overwritten by the singleton's own,
    // and the instance succeeds only if instanceId does.
    if (!singleton.exists()) return false;
    *invoke = singleton.invoke;
    return singleton.instanceId(id, idSize);
  }
  return false;
}
