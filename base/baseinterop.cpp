// The base interop module's class factory: TWL.Repository is the repository its id names.
#include "base/baseinterop.h"

#include <cstring>

#include "base/_repository.h"
#include "base/repository.h"
#include "core/core.h"

namespace {

// Compared exactly and case-sensitively with strcmp; no other class name is served.
constexpr char kRepositoryClass[] = "TWL.Repository";

}  // namespace

bool BaseInterop_Init() { return true; }
bool BaseInterop_Remove() { return true; }
bool BaseInterop_SetOverride(const char*, void*) { return true; }
bool BaseInterop_SetOption(const char*, const char*) { return true; }

// The outputs are cleared first, so every refusal leaves them empty. A bound instance gets invoke
// and release but no process callback. The reference taken by Repository_AddRef is dropped through
// Repository_ReleaseInstance.
bool BaseInterop_CreateInstance(const char* className, char* id, int32_t, void*, void*, InteropInvokeCallback* invoke,
                                InteropReleaseCallback* release, InteropProcessCallback* process, void** handle) {
  Debug_CheckPointer(className);
  Debug_CheckPointer(id);
  Interop_ClearCreateOutputs(invoke, release, process, handle);
  if (std::strcmp(className, kRepositoryClass) != 0) return false;
  // An empty id is refused without a lookup, and so is an id that converts to an object failing
  // Repository_ValidHandle.
  void* object = id[0] != 0 ? Class_ConvertFromInstanceId(id) : nullptr;
  if (object == nullptr || !Repository_ValidHandle(object)) {
    Log_Debug("Instance %s is not a type of %s", id, className);
    return false;
  }
  *invoke = Repository_Invoke;
  *release = Repository_ReleaseInstance;
  *handle = Repository_AddRef(object);
  return true;
}
