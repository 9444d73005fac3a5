// The CertStoreLoad task type. It observes Task.Start of its task, fetches the document through
// the task's request and registers the store when the reply has been read.
//
// States, and the function behind each edge:
//   created  --CertStoreLoad_Notification_OnTaskStart-->  fetching (Task_RequestAuto)
//   fetching --CertStoreLoad_OnDocument, code 0-->        store registered (or "CertStore_Error_Load"), completed
//   fetching --CertStoreLoad_OnDocument, any other-->     completed (the request added its error)
#include "workflow/certstoret.h"

#include <cstring>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "crypto/certstore.h"
#include "crypto/thumbprintstore.h"
#include "engine/task.h"
#include "engine/workflow.h"

struct CertStoreLoadModule {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  char storeName[kCertStoreLoadNameSize];
};

namespace {

constexpr const char* kErrorMissingArgument = "Task_Error_MissingArg";

CertStoreLoadModule* CertStoreLoad_Self(void* handle) {
  return Class_CheckTagAs<CertStoreLoadModule>(handle, kCertStoreLoadTag, __FILE__, __LINE__);
}

// The task's rule, with one change: while checking is on, the document is always authenticated.
// The default rule lets a document over https through unsigned, and an author's "authenticate"
// turn the check off; neither may decide what a workflow trusts from here on.
bool CertStoreLoad_AuthenticateCallback(void* task, void* user, bool* authenticate) {
  if (!Task_DefaultAuthenticateCallback(task, user, authenticate)) return false;
  if (Authenticate_Enabled()) *authenticate = true;
  return true;
}

bool IsKeySet(void* root) {
  DictionaryType type = kDictionaryTypeUnknown;
  return root != nullptr && Dictionary_GetTypeByKey(root, "keys", &type) && type == kDictionaryTypeList;
}

CertStoreInterfaceStruct* MakeKeySetStore(CertStoreLoadModule* self, void* root) {
  Task_Log(self->task, "Add JWKS certificate store (%s)", self->storeName);
  void* store = nullptr;
  CertStoreJWKS_Create(&store);
  CertStoreInterfaceStruct* interface = nullptr;
  if (CertStoreJWKS_SetJWKSHandle(store, root)) interface = CertStoreJWKS_GetInterfaceHandle(store);
  CertStoreJWKS_Release(&store);
  return interface;
}

CertStoreInterfaceStruct* MakeThumbprintStore(CertStoreLoadModule* self, void* root) {
  Task_Log(self->task, "Add thumbprint certificate store (%s)", self->storeName);
  core::CertStoreThumbprint* store = nullptr;
  CertStoreThumbprint_Create(&store);
  // The task's log only while the list is read: the store outlives the task in the workflow's
  // table, and a later line must not reach a task that is gone.
  CertStoreThumbprint_SetLogCallback(store, self->task, Task_Log);
  bool trusted = root != nullptr && CertStoreThumbprint_TrustDictionary(store, root);
  CertStoreThumbprint_SetLogCallback(store, nullptr, nullptr);
  CertStoreInterfaceStruct* interface = trusted ? CertStoreThumbprint_GetInterfaceHandle(store) : nullptr;
  CertStoreThumbprint_Release(&store);
  return interface;
}

bool Register(CertStoreLoadModule* self, CertStoreInterfaceStruct* store) {
  void* workflow = nullptr;
  void* table = nullptr;
  if (!Task_GetWorkflowHandle(self->task, &workflow) || workflow == nullptr ||
      !Workflow_GetCertStoreTableHandle(workflow, &table) || table == nullptr)
    return false;
  return CertStoreTable_Add(table, self->storeName, true, store);
}

// The reply. The task's own object is asked for by the task: the request goes with the task, and
// a reply raised while the task is being taken apart must not reach a module already gone.
bool CertStoreLoad_OnDocument(void* task, void*, void* document, int32_t code, int32_t) {
  if (code != 0) return Task_Complete(task, nullptr);
  void* module = nullptr;
  Task_GetInterfaceHandle(task, &module);
  CertStoreLoadModule* self = CertStoreLoad_Self(module);
  // The single unnamed root, a list as well: a thumbprint list is most plainly a JSON array.
  void* root = nullptr;
  if (document != nullptr && (!Dictionary_SkipRootContainer(document, &root) || root == nullptr)) root = document;
  CertStoreInterfaceStruct* store = IsKeySet(root) ? MakeKeySetStore(self, root) : MakeThumbprintStore(self, root);
  if (store == nullptr) {
    Task_AddError(task, "%s", kCertStoreErrorLoad);
  } else if (!Register(self, store)) {
    Task_Log(task, "Unable to add certificate store (%s)", self->storeName);
    Task_AddError(task, "%s", kCertStoreErrorLoad);
  }
  if (store != nullptr) CertStoreInterface_Release(&store);
  return Task_Complete(task, nullptr);
}

bool FailTask(void* task, const char* errorId) {
  Task_AddError(task, "%s", errorId);
  return Task_Complete(task, nullptr);
}

bool CertStoreLoad_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  CertStoreLoadModule* self = CertStoreLoad_Self(user);
  void* task = self->task;
  for (const char* required : {"url", "name"}) {
    if (Task_HasArgument(task, required)) continue;
    Task_Log(task, "\"%s\" argument not defined", required);
    return FailTask(task, kErrorMissingArgument);
  }
  std::vector<char> url(kTaskUrlSize);
  if (!Task_GetStringArgument(task, "url", url.data(), kTaskUrlSize)) {
    Task_Log(task, "Url is too long - truncated %s", url.data());
    return FailTask(task, kTaskErrorInvalidArg);
  }
  // A name cut short, or none, would register the store where no later task looks for it, or
  // under another store's name.
  if (!Task_GetStringArgument(task, "name", self->storeName, kCertStoreLoadNameSize) || self->storeName[0] == 0) {
    Task_Log(task, "Unable to read certificate store name");
    return FailTask(task, kTaskErrorInvalidArg);
  }
  if (!Task_RequestAuto(task, url.data(), nullptr, CertStoreLoad_OnDocument)) return Task_Complete(task, nullptr);
  return true;
}

}  // namespace

bool CertStoreLoad_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  CertStoreLoadModule* self =
      Class_Create(CertStoreLoadModule, kCertStoreLoadTag, CertStoreLoad_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  self->storeName[0] = 0;
  Task_SetAuthenticateCallback(task, nullptr, CertStoreLoad_AuthenticateCallback);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, CertStoreLoad_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* CertStoreLoad_AddRef(void* module) { return Class_AddRef(CertStoreLoad_Self(module)); }

int32_t CertStoreLoad_Release(void** module) {
  Debug_CheckPointer(module);
  CertStoreLoad_Self(*module);
  return Class_Release(module);
}

bool CertStoreLoad_Delete(void** module) {
  CertStoreLoadModule* self = CertStoreLoad_Self(*module);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            CertStoreLoad_Notification_OnTaskStart);
  // The task may be bound to another type: it gets the task's own rule back.
  if (Task_ValidHandle(self->task)) Task_SetAuthenticateCallback(self->task, self->task, Task_DefaultAuthenticateCallback);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *module = nullptr;
  return true;
}

const TaskInterface CertStoreLoad_INTERFACE = {
    .TypeName = "CertStoreLoad",
    .Create = CertStoreLoad_Create,
    .AddRef = CertStoreLoad_AddRef,
    .Release = CertStoreLoad_Release,
};
