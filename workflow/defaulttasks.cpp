// The built-in task types. Until the task library implements a type, its record makes an object
// that fails the task at start with "Task_Error_TypeNotAvailable", so a workflow that uses it ends
// with a clear error instead of a silent success.
#include "workflow/defaulttasks.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflowrun.h"
#include "workflow/basic.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/download.h"
#include "workflow/launcht.h"
#include "workflow/aggregate.h"
#include "workflow/urlredirect.h"
#include "workflow/macro.h"
#include "workflow/analyticst.h"

namespace {

struct UnavailableTaskType {
  ClassHeader header;
  void* task;  // not referenced: the task owns this object
  InstanceId taskId;
};

UnavailableTaskType* UnavailableTaskType_Self(void* handle) {
  return Class_CheckTagAs<UnavailableTaskType>(handle, kUnavailableTaskTypeTag, __FILE__, __LINE__);
}

bool UnavailableTaskType_OnStart(void* user, const char*, const char*, const char*, void*) {
  UnavailableTaskType* self = UnavailableTaskType_Self(user);
  Task_Log(self->task, "Task type not available yet (%s)", Task_GetType(self->task));
  Task_AddError(self->task, "%s", kTaskErrorTypeNotAvailable);
  // Also fails a task whose "ignoreError" would have dropped the error.
  void* result = nullptr;
  Dictionary_Create(&result);
  Dictionary_SetBooleanByKey(result, "successful", false);
  Task_Complete(self->task, result);
  Dictionary_Release(&result);
  return true;
}

bool UnavailableTaskType_Delete(void** handle) {
  UnavailableTaskType* self = UnavailableTaskType_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, UnavailableTaskType_OnStart);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool UnavailableTaskType_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  UnavailableTaskType* self =
      Class_Create(UnavailableTaskType, kUnavailableTaskTypeTag, UnavailableTaskType_Delete, kClassCreatePlain);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, UnavailableTaskType_OnStart);
  *out = self;
  return true;
}

void* UnavailableTaskType_AddRef(void* handle) { return Class_AddRef(UnavailableTaskType_Self(handle)); }

int32_t UnavailableTaskType_Release(void** handle) {
  Debug_CheckPointer(handle);
  return Class_Release(handle);
}

constexpr TaskInterface Unavailable(const char* typeName) {
  return TaskInterface{
      .TypeName = typeName,
      .Create = UnavailableTaskType_Create,
      .AddRef = UnavailableTaskType_AddRef,
      .Release = UnavailableTaskType_Release,
  };
}

}  // namespace

const TaskInterface GlobalDefaultTaskInterfaces[kDefaultTaskInterfaceCount] = {
    Unavailable("InteropLoad"),
    Unavailable("InteropUnload"),
    Unavailable("CertStoreLoad"),
    Queue_INTERFACE,
    Aggregate_INTERFACE,
    End_INTERFACE,
    Error_INTERFACE,
    Shutdown_INTERFACE,
    Implode_INTERFACE,
    Sleep_INTERFACE,
    LogTask_INTERFACE,
    NotificationTask_INTERFACE,
    Status_INTERFACE,
    Unavailable("StringContains"),
    Unavailable("StringCompare"),
    Unavailable("NumberCompare"),
    Unavailable("VersionCompare"),
    Singleton_INTERFACE,
    Environment_INTERFACE,
    EnvironmentGet_INTERFACE,
    EnvironmentSet_INTERFACE,
    EnvironmentUnset_INTERFACE,
    Macro_INTERFACE,
    Unavailable("PlistWrite"),
    Unavailable("PlistRead"),
    Unavailable("FileCompare"),
    Unavailable("FileCopy"),
    Unavailable("FileMove"),
    Unavailable("FileDelete"),
    Unavailable("FileExists"),
    Unavailable("FileTruncate"),
    Unavailable("FileHash"),
    Unavailable("FileAuthenticate"),
    Unavailable("DirectoryCreate"),
    Unavailable("DirectoryCopy"),
    Unavailable("DirectoryMove"),
    Unavailable("DirectoryDelete"),
    Unavailable("DirectoryExists"),
    Unavailable("DirectoryList"),
    Unavailable("DirectoryIsEmpty"),
    Unavailable("DirectoryIsWritable"),
    Unavailable("DiskSpaceCheck"),
    Unavailable("RepositoryCheck"),
    Unavailable("RepositoryFileCheck"),
    Unavailable("RepositorySync"),
    Unavailable("RepositoryErase"),
    Unavailable("Open"),
    Unavailable("ProgramOpen"),
    Unavailable("ProcessOpen"),
    Unavailable("ProgramIsOpen"),
    Unavailable("ProcessIsOpen"),
    Unavailable("ProgramClose"),
    Unavailable("ProcessClose"),
    Unavailable("ProcessList"),
    Launch_INTERFACE,
    Unavailable("DMGMount"),
    Unavailable("DMGUnmount"),
    Unavailable("PKG"),
    Unavailable("ShortcutCreate"),
    Unavailable("ShortcutDelete"),
    URLRedirect_INTERFACE,
    URLRedirectMacro_INTERFACE,
    Unavailable("Unzip"),
    Download_INTERFACE,
    Unavailable("IniRead"),
    Unavailable("IniWrite"),
    Unavailable("XMLRead"),
    Unavailable("XMLWrite"),
    Unavailable("JSONRead"),
    Unavailable("JSONWrite"),
    Analytics_INTERFACE,
    Progress_INTERFACE,
    // The workflow-run task lives in the engine, which runs the documents it fetches.
    {.TypeName = "WorkflowRun", .Create = WorkflowRun_Create, .AddRef = WorkflowRun_AddRef,
     .Release = WorkflowRun_Release},
};

bool Workflow_RegisterDefaultTaskTypes() {
  return TaskTypeList_SetDefaultTaskInterfaces(GlobalDefaultTaskInterfaces, kDefaultTaskInterfaceCount);
}
