// The InteropLoad and InteropUnload task types. Both observe Task.Start of their task; InteropLoad
// also observes its Task.Complete, and polls its signature check from the service pump until then.
//
// InteropLoad, the states and the function behind each edge:
//   created   --InteropLoad_Notification_OnTaskStart-->  checking (descriptor open, check started,
//                                                        a process observer of the task)
//   checking  --InteropLoad_OnProcess: check finished, InteropLoad_OnChecked-->  loaded or refused,
//                                                        both notifications fired, task completed
//   any       --InteropLoad_Notification_OnTaskComplete-->  no longer polled
// A start that cannot check (no check installed, a file that does not open) is refused at once.
#include "workflow/interopt.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/str.h"
#include "crypto/certstore.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"

struct InteropLoadModule {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  char name[kInteropTaskNameSize];
  char path[kInteropTaskPathSize];
  const AuthenticateAsyncInterface* checkTable;  // the table that made the check object
  void* check;      // the AuthenticateAsync object, or null when no check is installed
  int descriptor;   // the library as checked, open from the start of the check to the load; else -1
  bool polling;     // a process observer of the task
  bool decided;     // the check's verdict arrived for the current start
};

struct InteropUnloadModule {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  char name[kInteropTaskNameSize];
  char path[kInteropTaskPathSize];
};

namespace {

constexpr const char* kErrorMissingArgument = "Task_Error_MissingArg";
constexpr const char* kNullCertStore = "null";

InteropLoadModule* InteropLoad_Self(void* handle) {
  return Class_CheckTagAs<InteropLoadModule>(handle, kInteropLoadTag, __FILE__, __LINE__);
}

InteropUnloadModule* InteropUnload_Self(void* handle) {
  return Class_CheckTagAs<InteropUnloadModule>(handle, kInteropUnloadTag, __FILE__, __LINE__);
}

// "name", then "path": logged and failed when one does not read (a longer one reads as absent).
bool ReadNameAndPath(void* task, char* name, char* path) {
  name[0] = 0;
  path[0] = 0;
  const char* missing = nullptr;
  if (!Task_GetStringArgument(task, "name", name, kInteropTaskNameSize)) {
    missing = "name";
  } else if (!Task_GetStringArgument(task, "path", path, kInteropTaskPathSize)) {
    missing = "path";
  }
  if (missing == nullptr) return true;
  Task_Log(task, "\"%s\" argument not defined", missing);
  Task_AddError(task, "%s", kErrorMissingArgument);
  Task_Complete(task, nullptr);
  return false;
}

void FireResult(const char* notification, const char* sender, bool successful, const char* name, const char* path) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Dictionary_SetStringByKey(info, "name", name);
  Dictionary_SetStringByKey(info, "path", path);
  NotificationCenter_Fire("Interop", notification, sender, info);
  Dictionary_Release(&info);
}

// Workflow.RegisterTaskHandlers or Workflow.UnregisterTaskHandlers for the library, kept on this
// side of a worker link.
void FireTaskHandlers(void* task, const char* notification, const char* name) {
  void* workflow = nullptr;
  char workflowId[kInstanceIdSize] = "";
  if (!Task_GetWorkflowHandle(task, &workflow) || workflow == nullptr ||
      !Workflow_GetInstanceId(workflow, workflowId, kInstanceIdSize))
    return;
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "interop", name);
  Dictionary_SetBooleanByKey(info, "canRemote", false);
  NotificationCenter_Fire("Workflow", notification, workflowId, info);
  Dictionary_Release(&info);
}

// ---------------------------------------------------------------------------------------------
// InteropLoad
// ---------------------------------------------------------------------------------------------

bool InteropLoad_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*);
bool InteropLoad_Notification_OnTaskComplete(void* user, const char*, const char*, const char*, void*);
bool InteropLoad_OnProcess(void* user, const char*, const char*, const char*, void*);

void InteropLoad_SetPolling(InteropLoadModule* self, bool on) {
  if (self->polling == on) return;
  self->polling = on;
  if (on)
    NotificationCenter_AddProcessObserver(self->taskId, self, InteropLoad_OnProcess);
  else
    NotificationCenter_RemoveProcessObserver(self->taskId, self, InteropLoad_OnProcess);
}

void InteropLoad_CloseDescriptor(InteropLoadModule* self) {
  if (self->descriptor >= 0) close(self->descriptor);
  self->descriptor = -1;
}

// Every argument but the task's own, as "<name>.<key>" with its value text expanded.
void InteropLoad_PassOptions(InteropLoadModule* self, InteropModule library) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  std::vector<char> value(kInteropTaskOptionValueSize);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(arguments, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(arguments, item, &item)) {
    const char* key = nullptr;
    if (!Dictionary_ItemGetKeyPtr(arguments, item, &key) || key == nullptr) continue;
    if (String_CompareWildcardListWithoutCase(key, kInteropTaskOwnKeys)) continue;
    if (Dictionary_ItemIsContainer(arguments, item) || Dictionary_ItemIsNull(arguments, item)) continue;
    std::string optionName = std::string(self->name) + "." + key;
    // A name or value cut short would set another option, or this one to another value.
    if (optionName.size() >= static_cast<size_t>(kInteropTaskOptionNameSize) ||
        !Task_GetStringArgument(self->task, key, value.data(), kInteropTaskOptionValueSize)) {
      Task_Log(self->task, "Unable to pass option (%s)", optionName.c_str());
      continue;
    }
    Interop_SetLibraryOption(library, optionName.c_str(), value.data());
  }
}

// The end of one start: load what was checked (when it passed), tell, complete.
bool InteropLoad_Finish(InteropLoadModule* self, bool verified) {
  self->decided = true;
  InteropLoad_SetPolling(self, false);
  bool loaded = false;
  if (verified) {
    InteropModule library = Interop_LoadLibraryDescriptor(self->path, self->descriptor);
    loaded = library != nullptr;
    if (loaded) {
      InteropLoad_PassOptions(self, library);
    } else {
      Task_AddError(self->task, "%s", kInteropErrorLoad);
    }
  } else {
    Task_AddError(self->task, "%s", kInteropErrorAuthenticate);
  }
  InteropLoad_CloseDescriptor(self);
  FireResult("Load", self->header.InstanceId, loaded, self->name, self->path);
  FireTaskHandlers(self->task, "RegisterTaskHandlers", self->name);
  return Task_Complete(self->task, nullptr);
}

bool InteropLoad_OnChecked(void*, void* user, bool verified) {
  InteropLoadModule* self = InteropLoad_Self(user);
  if (self->decided || Task_IsCompleted(self->task)) {
    InteropLoad_CloseDescriptor(self);
    return true;
  }
  return InteropLoad_Finish(self, verified);
}

bool InteropLoad_OnProcess(void* user, const char*, const char*, const char*, void*) {
  InteropLoadModule* self = InteropLoad_Self(user);
  if (self->check != nullptr) self->checkTable->Process(self->check);
  return true;
}

// The store the library must be signed for: the task's "store", else the application's interop
// store. One reference for the caller, or null when neither exists.
CertStoreInterfaceStruct* InteropLoad_Store(InteropLoadModule* self) {
  if (Task_HasArgument(self->task, "store")) {
    void* list = nullptr;
    Task_GetCertStoreListHandle(self->task, &list);
    return CertStoreList_GetInterfaceHandle(list);
  }
  return WorkflowApp_IsInitialized() ? WorkflowApp_InteropGetCertStore() : nullptr;
}

bool InteropLoad_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  InteropLoadModule* self = InteropLoad_Self(user);
  if (!ReadNameAndPath(self->task, self->name, self->path)) return true;
  self->decided = false;
  InteropLoad_CloseDescriptor(self);
  char version[kInteropTaskNameSize] = "";
  Executable_GetFileVersion(self->path, version, sizeof(version));
  Task_Log(self->task, "Loading interop library (%s) (v%s)", self->path, version);
  if (self->check == nullptr) {
    Task_Log(self->task, "Unable to check interop library (%s): no signature check installed", self->path);
    return InteropLoad_Finish(self, false);
  }
  // The descriptor is what is checked and then what is loaded.
  self->descriptor = open(self->path, O_RDONLY | O_CLOEXEC);
  if (self->descriptor < 0) {
    Task_Log(self->task, "Unable to open interop library (%s)", self->path);
    return InteropLoad_Finish(self, false);
  }
  CertStoreInterfaceStruct* store = InteropLoad_Store(self);
  const AuthenticateAsyncInterface* table = self->checkTable;
  table->SetSourcePath(self->check, self->path);
  table->SetSourceDescriptor(self->check, self->descriptor);
  table->SetCertStoreHandle(self->check, store);
  table->SetCompleteCallback(self->check, self, InteropLoad_OnChecked);
  if (store != nullptr) CertStoreInterface_Release(&store);
  InteropLoad_SetPolling(self, true);
  // A check that could not start raised its verdict (false) inside Start; one that was already
  // running would never answer this start.
  if (!table->Start(self->check) && !self->decided) return InteropLoad_Finish(self, false);
  return true;
}

bool InteropLoad_Notification_OnTaskComplete(void* user, const char*, const char*, const char*, void*) {
  InteropLoad_SetPolling(InteropLoad_Self(user), false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// InteropUnload
// ---------------------------------------------------------------------------------------------

bool InteropUnload_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  InteropUnloadModule* self = InteropUnload_Self(user);
  if (!ReadNameAndPath(self->task, self->name, self->path)) return true;
  // The library's task types go before the library does.
  FireTaskHandlers(self->task, "UnregisterTaskHandlers", self->name);
  bool unloaded = Interop_FreeLibraryByName(self->path);
  if (!unloaded) Task_AddError(self->task, "%s", kInteropErrorUnload);
  FireResult("Unload", self->header.InstanceId, unloaded, self->name, self->path);
  return Task_Complete(self->task, nullptr);
}

}  // namespace

bool InteropLoad_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  InteropLoadModule* self = Class_Create(InteropLoadModule, kInteropLoadTag, InteropLoad_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  self->name[0] = 0;
  self->path[0] = 0;
  self->descriptor = -1;
  self->polling = false;
  self->decided = false;
  self->check = nullptr;
  self->checkTable = Authenticate_GetAsyncInterface();
  if (self->checkTable != nullptr) self->checkTable->Create(&self->check);
  Task_SetDefaultCertStore(task, kNullCertStore);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, InteropLoad_Notification_OnTaskStart);
  NotificationCenter_AddInstanceObserver("Task", "Complete", self->taskId, self,
                                         InteropLoad_Notification_OnTaskComplete);
  *out = self;
  return true;
}

void* InteropLoad_AddRef(void* module) { return Class_AddRef(InteropLoad_Self(module)); }

int32_t InteropLoad_Release(void** module) {
  Debug_CheckPointer(module);
  InteropLoad_Self(*module);
  return Class_Release(module);
}

bool InteropLoad_Delete(void** module) {
  InteropLoadModule* self = InteropLoad_Self(*module);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, InteropLoad_Notification_OnTaskStart);
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", self->taskId, self,
                                            InteropLoad_Notification_OnTaskComplete);
  InteropLoad_SetPolling(self, false);
  // Never waits: a check still running keeps its own references and never raises into this record.
  if (self->check != nullptr) self->checkTable->Delete(&self->check);
  InteropLoad_CloseDescriptor(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *module = nullptr;
  return true;
}

bool InteropUnload_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  InteropUnloadModule* self =
      Class_Create(InteropUnloadModule, kInteropUnloadTag, InteropUnload_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  self->name[0] = 0;
  self->path[0] = 0;
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, InteropUnload_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* InteropUnload_AddRef(void* module) { return Class_AddRef(InteropUnload_Self(module)); }

int32_t InteropUnload_Release(void** module) {
  Debug_CheckPointer(module);
  InteropUnload_Self(*module);
  return Class_Release(module);
}

bool InteropUnload_Delete(void** module) {
  InteropUnloadModule* self = InteropUnload_Self(*module);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            InteropUnload_Notification_OnTaskStart);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *module = nullptr;
  return true;
}

const TaskInterface InteropLoad_INTERFACE = {
    .TypeName = "InteropLoad",
    .Create = InteropLoad_Create,
    .AddRef = InteropLoad_AddRef,
    .Release = InteropLoad_Release,
};

const TaskInterface InteropUnload_INTERFACE = {
    .TypeName = "InteropUnload",
    .Create = InteropUnload_Create,
    .AddRef = InteropUnload_AddRef,
    .Release = InteropUnload_Release,
};
