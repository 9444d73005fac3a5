// The native side of the instances end point: page scripts create, call and release script
// objects through it, each new object bound to the skin window whose page asked for it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"

constexpr ClassTag kScriptInvokerTag = 0x5C819E70;
constexpr int32_t kScriptInvokerTypenameSize = 320;
constexpr int32_t kScriptInvokerErrorSize = 320;

// Skin windows live above this module: the window module fills this at start-up. IsWindow tells a
// skin window from any other object with an instance id; ExecuteScript is handed to the new
// instance's module so its callbacks run as scripts in that window. Empty: every create fails.
struct ScriptInvokerWindowInterface {
  bool (*IsWindow)(void* object);
  void* ExecuteScript;
};
// Copies the table; null empties it.
bool ScriptInvoker_SetWindowInterface(const ScriptInvokerWindowInterface* table);

bool ScriptInvoker_Create(void** invoker);
bool ScriptInvoker_Delete(void** invoker);
void* ScriptInvoker_AddRef(void* invoker);
int32_t ScriptInvoker_Release(void** invoker);
bool ScriptInvoker_GetInstanceId(void* invoker, char* id, int32_t size);
// windowId empty: the invoker's own window. *instanceId may hold a wanted id and receives the new
// one. False (with a WARNING and the error text) for an id that names no skin window, or when the
// interop dispatch refuses the type.
bool ScriptInvoker_CreateInstance(void* invoker, const char* windowId, const char* typeName, char* instanceId,
                                  int32_t size);
bool ScriptInvoker_Invoke(void* invoker, const char* instanceId, const char* requestJson, MemoryStream reply);
bool ScriptInvoker_ReleaseInstance(void* invoker, const char* instanceId);
bool ScriptInvoker_HasInstance(void* invoker, const char* instanceId);
const char* ScriptInvoker_GetErrorString(void* invoker);
bool ScriptInvoker_SetWindowInstanceId(void* invoker, const char* windowId);

// Logging through the invoker's record (module "ScriptInvoker").
typedef bool (*ScriptInvokerLogCallback)(void* user, const char* format, ...);
bool ScriptInvoker_SetLogIdentifier(void* invoker, const char* identifier);
bool ScriptInvoker_Log(void* invoker, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool ScriptInvoker_VerboseLog(void* invoker, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool ScriptInvoker_VLogInt(void* invoker, int32_t indent, const char* format, va_list arguments);
// The callback used when none is set: the process log at DEBUG.
bool ScriptInvoker_LogInternal(void* user, const char* format, ...);
bool ScriptInvoker_IsVerboseLevel(void* invoker, int32_t level);
bool ScriptInvoker_LogTabbed(void* invoker, int32_t indent, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool ScriptInvoker_SetLogCallback(void* invoker, void* user, ScriptInvokerLogCallback function);
bool ScriptInvoker_GetLogCallback(void* invoker, void** user, ScriptInvokerLogCallback* function);
bool ScriptInvoker_SetVerbose(void* invoker, bool verbose);
bool ScriptInvoker_GetVerbose(void* invoker, bool* verbose);
