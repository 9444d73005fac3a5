// The native side of the instances end point: page scripts create, call and release script
// objects through it, each new object bound to the skin window whose page asked for it.
#pragma once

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
