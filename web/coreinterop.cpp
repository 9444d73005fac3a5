#include "web/coreinterop.h"

#include <cstring>

#include "core/core.h"
#include "web/_analytics.h"
#include "web/_webget.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

struct SharedClass {
  const char* name;
  InteropInvokeCallback invoke;
  bool (*instanceId)(char* buffer, int32_t capacity);
};

constexpr SharedClass kSharedClasses[] = {
    {"TWL.Analytics", Analytics_Invoke, Analytics_GetInstanceId},
    {"TWL.WebGet", WebGet_Invoke, WebGet_GetInstanceId},
};

}  // namespace

bool CoreInterop_Init() { return true; }
bool CoreInterop_Remove() { return true; }
bool CoreInterop_SetOverride(const char*, void*) { return true; }
bool CoreInterop_SetOption(const char*, const char*) { return true; }

bool CoreInterop_CreateInstance(const char* className, char* id, int32_t idSize, void*, void*,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle) {
  Debug_CheckPointer(className);
  Debug_CheckPointer(invoke);
  Debug_CheckPointer(release);
  Debug_CheckPointer(process);
  Debug_CheckPointer(handle);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *handle = nullptr;
  for (const SharedClass& shared : kSharedClasses) {
    if (std::strcmp(className, shared.name) != 0) continue;
    *invoke = shared.invoke;
    return shared.instanceId(id, idSize);
  }
  return false;
}
