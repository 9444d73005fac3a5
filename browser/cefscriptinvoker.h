// The renderer's half of the script bridge: the native functions of the page object NativeInterop
// turn each call into a synchronous request to the virtual host "interop", which the browser
// process answers through the interop layer.
#pragma once

#include <cstdint>
#include <string>

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

constexpr ClassTag kCEFScriptInvokerTag = 0xCEF50144;
// Script texts shorter than this use the invoker's own buffer.
constexpr int32_t kCEFScriptInvokerScriptSize = 32768;

typedef bool (*CEFScriptInvokerLogCallback)(void* user, const char* format, ...);

bool CEFScriptInvoker_Create(void** invoker);
void* CEFScriptInvoker_AddRef(void* invoker);
int32_t CEFScriptInvoker_Release(void** invoker);
// The invoker's handler with a reference added (for the engine's extension registration).
cef_v8handler_t* CEFScriptInvoker_GetV8Handler(void* invoker);

// The handler's execute entry: true for the four native functions (with or without an exception).
int CEFScriptInvoker_Execute(cef_v8handler_t* handler, const cef_string_t* name, cef_v8value_t* object,
                             size_t argumentsCount, cef_v8value_t* const* arguments, cef_v8value_t** retval,
                             cef_string_t* exception);
// One request from the page's current context. False, with nothing returned, when a is empty, an id
// holds "'", or no context is current. Otherwise *retval is the answer (the response text, true
// for an empty one, false for any status but 200 and 201), or *exception the request's exception.
bool CEFScriptInvoker_Interop(void* invoker, const char* method, const char* a, const char* b, const char* c,
                              const char* body, cef_v8value_t** retval, std::string* exception);

// The object's log family (module "CEFScriptInvoker").
bool CEFScriptInvoker_SetLogIdentifier(void* invoker, const char* identifier);
bool CEFScriptInvoker_Log(void* invoker, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool CEFScriptInvoker_IsVerboseLevel(void* invoker, int32_t level);
bool CEFScriptInvoker_SetLogCallback(void* invoker, void* user, CEFScriptInvokerLogCallback function);
bool CEFScriptInvoker_GetLogCallback(void* invoker, void** user, CEFScriptInvokerLogCallback* function);
bool CEFScriptInvoker_SetVerbose(void* invoker, bool verbose);
bool CEFScriptInvoker_GetVerbose(void* invoker, bool* verbose);
