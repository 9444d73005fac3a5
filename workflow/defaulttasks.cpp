// The built-in task types. Until the task library implements a type, its record makes an object
// that fails the task at start with "Task_Error_TypeNotAvailable", so a workflow that uses it ends
// with a clear error instead of a silent success.
#include "workflow/defaulttasks.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflowrun.h"
#include "workflow/aggregate.h"
#include "workflow/analyticst.h"
#include "workflow/basic.h"
#include "workflow/certstoret.h"
#include "workflow/compare.h"
#include "workflow/download.h"
#include "workflow/filet.h"
#include "workflow/init.h"
#include "workflow/interopt.h"
#include "workflow/jsont.h"
#include "workflow/launcht.h"
#include "workflow/linux/dmg.h"
#include "workflow/linux/pkg.h"
#include "workflow/macro.h"
#include "workflow/plistt.h"
#include "workflow/programt.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/repositoryt.h"
#include "workflow/shortcut.h"
#include "workflow/unzipt.h"
#include "workflow/urlredirect.h"
#include "workflow/xmlt.h"

namespace {

// One object is made per task whose type has no implementation yet. taskId keeps the instance id
// that Create observed under, so Delete removes that same observer.
struct UnavailableTaskType {
  ClassHeader header;
  void* task;  // not referenced: the task owns this object
  InstanceId taskId;
};

// The tag check stops a handle of any other class from being read as this struct.
UnavailableTaskType* UnavailableTaskType_Self(void* handle) {
  return Class_CheckTagAs<UnavailableTaskType>(handle, kUnavailableTaskTypeTag, __FILE__, __LINE__);
}

// The task fails at start. The log names the task's own type, so the error says which type is
// missing. No sub-action runs.
bool UnavailableTaskType_OnStart(void* user, const char*, const char*, const char*, void*) {
  UnavailableTaskType* self = UnavailableTaskType_Self(user);
  Task_Log(self->task, "Task type not available yet (%s)", Task_GetType(self->task));
  Task_AddError(self->task, "%s", kTaskErrorTypeNotAvailable);
  // Also fails a task whose "ignoreError" would have dropped the error.
  void* result = nullptr;
  // The dictionary is released right after Task_Complete, so this handler holds no reference past
  // that call.
  Dictionary_Create(&result);
  Dictionary_SetBooleanByKey(result, "successful", false);
  Task_Complete(self->task, result);
  Dictionary_Release(&result);
  return true;
}

bool UnavailableTaskType_Delete(void** handle) {
  UnavailableTaskType* self = UnavailableTaskType_Self(*handle);
  // The observer is removed before Class_Destroy, so a later Task.Start for this instance id
  // cannot reach freed memory. The object was created plain, not tracked, so unlike
  // CertStoreLoad_Delete there is no Class_UntrackInstance.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, UnavailableTaskType_OnStart);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// UnavailableTaskType_Delete is handed to Class_Create as the delete function for this object.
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

// Release only drops the count through Class_Release. Teardown is done by the Delete given at
// creation.
int32_t UnavailableTaskType_Release(void** handle) {
  Debug_CheckPointer(handle);
  return Class_Release(handle);
}

// Every record built here shares the same three functions and differs only in TypeName. The
// pointer is stored, not copied, so the caller's string must outlive the record.
constexpr TaskInterface Unavailable(const char* typeName) {
  return TaskInterface{
      .TypeName = typeName,
      .Create = UnavailableTaskType_Create,
      .AddRef = UnavailableTaskType_AddRef,
      .Release = UnavailableTaskType_Release,
  };
}

}  // namespace

// The array length is fixed by kDefaultTaskInterfaceCount. More initializers than that will not
// compile, and fewer would leave value-initialized records at the end. Each entry is a copy of its
// type's record, in the order listed.
const TaskInterface GlobalDefaultTaskInterfaces[kDefaultTaskInterfaceCount] = {
    InteropLoad_INTERFACE,
    InteropUnload_INTERFACE,
    CertStoreLoad_INTERFACE,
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
    StringContains_INTERFACE,
    StringCompare_INTERFACE,
    NumberCompare_INTERFACE,
    VersionCompare_INTERFACE,
    Singleton_INTERFACE,
    Environment_INTERFACE,
    EnvironmentGet_INTERFACE,
    EnvironmentSet_INTERFACE,
    EnvironmentUnset_INTERFACE,
    Macro_INTERFACE,
    PlistWrite_INTERFACE,
    PlistRead_INTERFACE,
    FileCompare_INTERFACE,
    FileCopy_INTERFACE,
    FileMove_INTERFACE,
    FileDelete_INTERFACE,
    FileExists_INTERFACE,
    FileTruncate_INTERFACE,
    FileHash_INTERFACE,
    FileAuthenticate_INTERFACE,
    DirectoryCreate_INTERFACE,
    DirectoryCopy_INTERFACE,
    DirectoryMove_INTERFACE,
    DirectoryDelete_INTERFACE,
    DirectoryExists_INTERFACE,
    DirectoryListTask_INTERFACE,
    DirectoryIsEmpty_INTERFACE,
    DirectoryIsWritable_INTERFACE,
    DiskSpaceCheck_INTERFACE,
    RepositoryCheck_INTERFACE,
    RepositoryFileCheck_INTERFACE,
    RepositorySync_INTERFACE,
    RepositoryErase_INTERFACE,
    Open_INTERFACE,
    ProgramOpen_INTERFACE,
    ProcessOpen_INTERFACE,
    ProgramIsOpen_INTERFACE,
    ProcessIsOpen_INTERFACE,
    ProgramClose_INTERFACE,
    ProcessClose_INTERFACE,
    ProcessList_INTERFACE,
    Launch_INTERFACE,
    DMGMount_INTERFACE,
    DMGUnmount_INTERFACE,
    PKG_INTERFACE,
    ShortcutCreate_INTERFACE,
    ShortcutDelete_INTERFACE,
    URLRedirect_INTERFACE,
    URLRedirectMacro_INTERFACE,
    Unzip_INTERFACE,
    Download_INTERFACE,
    IniRead_INTERFACE,
    IniWrite_INTERFACE,
    XMLRead_INTERFACE,
    XMLWrite_INTERFACE,
    JSONRead_INTERFACE,
    JSONWrite_INTERFACE,
    Analytics_INTERFACE,
    Progress_INTERFACE,
    // The workflow-run task lives in the engine, which runs the documents it fetches.
    {.TypeName = "WorkflowRun", .Create = WorkflowRun_Create, .AddRef = WorkflowRun_AddRef,
     .Release = WorkflowRun_Release},
};

// For any name, for example "Foo", this returns a record whose tasks fail at start with
// kTaskErrorTypeNotAvailable and log "Task type not available yet" with the task's type.
TaskInterface Workflow_UnavailableTaskInterface(const char* typeName) { return Unavailable(typeName); }

// The whole table and its count go to TaskTypeList in one call, and its result is returned as is.
bool Workflow_RegisterDefaultTaskTypes() {
  return TaskTypeList_SetDefaultTaskInterfaces(GlobalDefaultTaskInterfaces, kDefaultTaskInterfaceCount);
}
