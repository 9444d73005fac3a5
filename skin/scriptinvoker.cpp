// Script objects created and called over HTTP: a thin binding of the instances end point to the
// interop dispatch, which owns the instances and runs on the main thread.
#include "skin/scriptinvoker.h"

#include <cstdarg>
#include <cstring>

#include "core/core.h"
#include "core/interop.h"
#include "core/str.h"

namespace {

// The invoker object. The header carries the class tag, reference count and instance id. print is
// its log record, errorText holds the last failing call's message, and windowInstanceId is the
// default window for CreateInstance.
struct ScriptInvoker {
  ClassHeader header;
  ClassPrint print;
  char errorText[kScriptInvokerErrorSize];
  char windowInstanceId[kInstanceIdSize];
};

// Shared by every invoker and filled through ScriptInvoker_SetWindowInterface. Until then it is
// zeroed, so IsWindow is null and every create fails.
ScriptInvokerWindowInterface g_windows{};

// Checks the handle's class tag against kScriptInvokerTag, recording the file and line of the
// check.
ScriptInvoker* ScriptInvoker_Self(void* handle) {
  return Class_CheckTagAs<ScriptInvoker>(handle, kScriptInvokerTag, __FILE__, __LINE__);
}

// Serves as the destroy callback handed to Class_Create, and also as the end of
// ScriptInvoker_Delete. It nulls the caller's handle.
bool ScriptInvoker_Destroy(void** handle) {
  ScriptInvoker* self = ScriptInvoker_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Records the message, writes it as a WARNING to the process log and as a line in the invoker's
// own log. value fills the %s in text. It returns false so callers can return its result.
bool Fail(ScriptInvoker* self, const char* text, const char* value) {
  String_Print(self->errorText, sizeof self->errorText, text, value);
  Log_Warning("%s", self->errorText);
  ClassPrint_Log(&self->print, 0, "%s", self->errorText);
  return false;
}

}  // namespace

bool ScriptInvoker_SetWindowInterface(const ScriptInvokerWindowInterface* table) {
  g_windows = table != nullptr ? *table : ScriptInvokerWindowInterface{};
  return true;
}

bool ScriptInvoker_Create(void** invoker) {
  Debug_CheckPointer(invoker);
  ScriptInvoker* self = Class_Create(ScriptInvoker, kScriptInvokerTag, ScriptInvoker_Destroy, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "ScriptInvoker", __FILE__, __LINE__);
  *invoker = self;
  return true;
}

bool ScriptInvoker_Delete(void** invoker) {
  Debug_CheckPointer(invoker);
  // The tag is checked before anything is destroyed, so a handle of another class is caught before
  // Class_Destroy.
  ScriptInvoker_Self(*invoker);
  return ScriptInvoker_Destroy(invoker);
}

void* ScriptInvoker_AddRef(void* invoker) { return Class_AddRef(ScriptInvoker_Self(invoker)); }

// The tag is checked before the release; Class_Release then works on the caller's handle.
int32_t ScriptInvoker_Release(void** invoker) {
  Debug_CheckPointer(invoker);
  ScriptInvoker_Self(*invoker);
  return Class_Release(invoker);
}

bool ScriptInvoker_GetInstanceId(void* invoker, char* id, int32_t size) {
  ScriptInvoker* self = ScriptInvoker_Self(invoker);
  String_CopyLength(id, self->header.InstanceId, size);
  return true;
}

bool ScriptInvoker_CreateInstance(void* invoker, const char* windowId, const char* typeName, char* instanceId,
                                  int32_t size) {
  ScriptInvoker* self = ScriptInvoker_Self(invoker);
  Debug_CheckPointer(typeName);
  Debug_CheckPointer(instanceId);
  // Cleared first, so ScriptInvoker_GetErrorString reports only this call's failure.
  self->errorText[0] = 0;
  // An empty or null windowId falls back to the invoker's own window: with windowId "" and
  // windowInstanceId "abc", the id used is "abc". When both are empty the id is "", the lookup is
  // skipped, and the call fails as "window not found".
  const char* id = windowId != nullptr && windowId[0] != 0 ? windowId : self->windowInstanceId;
  if (g_windows.IsWindow == nullptr) return Fail(self, "Script invoker has no window interface (%s)", id);
  void* window = id[0] != 0 ? Class_ConvertFromInstanceId(id) : nullptr;
  if (window == nullptr) return Fail(self, "Script invoker window not found (%s)", id);
  // An id may name any tracked object; only a skin window can run the instance's callbacks.
  if (!g_windows.IsWindow(window)) return Fail(self, "Script invoker object is not a window (%s)", id);
  if (!Interop_DispatchCreateInstance(typeName, instanceId, size, window, window, g_windows.ExecuteScript))
    return Fail(self, "Script invoker unable to create instance (%s)", typeName);
  return true;
}

bool ScriptInvoker_Invoke(void* invoker, const char* instanceId, const char* requestJson, MemoryStream reply) {
  ScriptInvoker* self = ScriptInvoker_Self(invoker);
  self->errorText[0] = 0;
  // Unlike a failed create, a failed call sets the error text but writes no log line.
  if (Interop_DispatchInvokeJSON(instanceId, requestJson, reply)) return true;
  String_Print(self->errorText, sizeof self->errorText, "Script invoker call failed (%s)", instanceId);
  return false;
}

// Only the invoker's tag is checked. The instances belong to the interop dispatch, so any invoker
// can release or query any instance id.
bool ScriptInvoker_ReleaseInstance(void* invoker, const char* instanceId) {
  ScriptInvoker_Self(invoker);
  return Interop_DispatchReleaseInstance(instanceId);
}

bool ScriptInvoker_HasInstance(void* invoker, const char* instanceId) {
  ScriptInvoker_Self(invoker);
  return Interop_DispatchHasInstance(instanceId);
}

const char* ScriptInvoker_GetErrorString(void* invoker) { return ScriptInvoker_Self(invoker)->errorText; }

bool ScriptInvoker_SetWindowInstanceId(void* invoker, const char* windowId) {
  ScriptInvoker* self = ScriptInvoker_Self(invoker);
  // Null clears the default window id to "".
  String_CopyLength(self->windowInstanceId, windowId != nullptr ? windowId : "", sizeof self->windowInstanceId);
  return true;
}

bool ScriptInvoker_SetLogIdentifier(void* invoker, const char* identifier) {
  return ClassPrint_SetLogIdentifier(&ScriptInvoker_Self(invoker)->print, identifier);
}

bool ScriptInvoker_VLogInt(void* invoker, int32_t indent, const char* format, va_list arguments) {
  Debug_CheckPointer(format);
  return ClassPrint_VLog(&ScriptInvoker_Self(invoker)->print, indent, format, arguments);
}

bool ScriptInvoker_Log(void* invoker, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ScriptInvoker_VLogInt(invoker, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool ScriptInvoker_VerboseLog(void* invoker, int32_t level, const char* format, ...) {
  // A level that is not verbose returns true without formatting anything.
  if (!ScriptInvoker_IsVerboseLevel(invoker, level)) return true;
  va_list arguments;
  va_start(arguments, format);
  bool result = ScriptInvoker_VLogInt(invoker, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool ScriptInvoker_LogTabbed(void* invoker, int32_t indent, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ScriptInvoker_VLogInt(invoker, indent, format, arguments);
  va_end(arguments);
  return result;
}

// Ignores user and writes a DEBUG line to the process log, not to the invoker's own record.
bool ScriptInvoker_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

bool ScriptInvoker_IsVerboseLevel(void* invoker, int32_t level) {
  return ClassPrint_IsVerboseLevel(&ScriptInvoker_Self(invoker)->print, level);
}

bool ScriptInvoker_SetLogCallback(void* invoker, void* user, ScriptInvokerLogCallback function) {
  return ClassPrint_SetLogCallback(&ScriptInvoker_Self(invoker)->print, user, function);
}

bool ScriptInvoker_GetLogCallback(void* invoker, void** user, ScriptInvokerLogCallback* function) {
  return ClassPrint_GetLogCallback(&ScriptInvoker_Self(invoker)->print, user, function);
}

bool ScriptInvoker_SetVerbose(void* invoker, bool verbose) {
  return ClassPrint_SetVerbose(&ScriptInvoker_Self(invoker)->print, verbose);
}

bool ScriptInvoker_GetVerbose(void* invoker, bool* verbose) {
  // Reads true only for kClassPrintVerboseForced; any other level reads false.
  Debug_CheckPointer(verbose);
  *verbose = ScriptInvoker_Self(invoker)->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
