// The core interop module's class factory: which object stands behind each class name it serves.
#include "web/coreinterop.h"

#include <cstring>

#include "core/core.h"
#include "core/hashfile.h"
#include "core/pipe.h"
#include "core/process.h"
#include "web/_analytics.h"
#include "web/_hashfile.h"
#include "web/_notification.h"
#include "web/_path.h"
#include "web/_pipe.h"
#include "web/_platform.h"
#include "web/_process.h"
#include "web/_webget.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

// Classes whose one process-wide object every page shares under the object's own id.
struct SharedClass {
  const char* name;
  InteropInvokeCallback invoke;
  bool (*instanceId)(char* buffer, int32_t capacity);
};

constexpr SharedClass kSharedClasses[] = {
    {"TWL.Analytics", Analytics_Invoke, Analytics_GetInstanceId},
    {"TWL.WebGet", WebGet_Invoke, WebGet_GetInstanceId},
};

// Classes with no object at all.
struct StatelessClass {
  const char* name;
  InteropInvokeCallback invoke;
};

constexpr StatelessClass kStatelessClasses[] = {
    {"TWL.FileSystem", Path_Invoke},
    {"TWL.Platform", Platform_Invoke},
};

// Classes that make an object of their own for every instance, named by the object's id; the
// instance belongs to the page that made it.
struct OwnedClass {
  const char* name;
  bool (*create)(void** object);
  bool (*instanceId)(void* object, char* buffer, int32_t capacity);
  InteropInvokeCallback invoke;
  InteropReleaseCallback release;
  InteropProcessCallback process;
};

constexpr OwnedClass kOwnedClasses[] = {
    {"TWL.Process", Process_Create, Process_GetInstanceId, Process_Invoke, Process_ReleaseInstance, Process_Process},
    {"TWL.Pipe", Pipe_Create, Pipe_GetInstanceId, Pipe_Invoke, Pipe_ReleaseInstance, Pipe_Process},
    {"TWL.HashFile", HashFile_CreateInterop, HashFile_GetInstanceId, HashFile_Invoke, HashFile_ReleaseInstance,
     HashFile_Process},
};

constexpr char kNotificationCenterClass[] = "TWL.NotificationCenter";

// The page's execute callback (caller and its script-execution function) holds the instance.
bool CreateNotificationCenter(char* id, int32_t idSize, void* caller, void* context, InteropInvokeCallback* invoke,
                              InteropReleaseCallback* release, void** handle) {
  auto execute = reinterpret_cast<InteropExecuteFunction>(context);
  if (execute == nullptr) {
    Log_Debug("Unable to create %s without a script execution function", kNotificationCenterClass);
    return false;
  }
  InteropExecuteCallback record = nullptr;
  if (!Interop_AddExecuteCallback(&record, caller, execute)) return false;
  // Each instance gets a fresh id: an id the page sent must not lead to another page's instance.
  if (idSize > 0) id[0] = 0;
  *invoke = NotificationCenter_Invoke;
  *release = Interop_RemoveExecuteCallback;
  *handle = record;
  return true;
}

}  // namespace

bool CoreInterop_Init() { return true; }
bool CoreInterop_Remove() { return true; }
bool CoreInterop_SetOverride(const char*, void*) { return true; }
bool CoreInterop_SetOption(const char*, const char*) { return true; }

bool CoreInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle) {
  Debug_CheckPointer(className);
  Interop_ClearCreateOutputs(invoke, release, process, handle);
  for (const SharedClass& shared : kSharedClasses) {
    if (std::strcmp(className, shared.name) != 0) continue;
    *invoke = shared.invoke;
    return shared.instanceId(id, idSize);
  }
  for (const StatelessClass& stateless : kStatelessClasses) {
    if (std::strcmp(className, stateless.name) != 0) continue;
    // A fresh id for every instance: an id the page sent must not lead to another page's instance.
    if (idSize > 0) id[0] = 0;
    *invoke = stateless.invoke;
    return true;
  }
  for (const OwnedClass& owned : kOwnedClasses) {
    if (std::strcmp(className, owned.name) != 0) continue;
    void* object = nullptr;
    if (!owned.create(&object)) return false;
    owned.instanceId(object, id, idSize);
    *invoke = owned.invoke;
    *release = owned.release;
    *process = owned.process;
    *handle = object;
    return true;
  }
  if (std::strcmp(className, kNotificationCenterClass) == 0) {
    return CreateNotificationCenter(id, idSize, caller, context, invoke, release, handle);
  }
  return false;
}
