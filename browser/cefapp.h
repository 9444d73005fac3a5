// The one application object the browser engine calls back in every process: the command-line
// switches of each process, the log ids and inherited switches of sub-processes, and the renderer's
// start; plus the window description every browser view and popup is created with.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"

// Where a browser view is shown.
enum CEFChildType : int32_t {
  kCEFChildTypeNone = 0,       // a window of its own
  kCEFChildTypeOffscreen = 1,  // painted into buffers
  kCEFChildTypeChildView = 2,  // a child view inside the given parent view
};

// Slots the host floor fills at start-up (the browser floor cannot reach the host's tables).
// Whether a host switch travels to an engine sub-process. Empty: no host switch travels (logged).
typedef bool (*CEFPassToChildFunction)(const char* name, bool sandboxed);
bool CEFApp_SetPassToChildFilter(CEFPassToChildFunction filter);
// The system's proxy for a scheme ("http", "https") and its bypass list ("," separated). Empty
// slot: no system proxy and no bypass list.
struct CEFSystemProxySource {
  bool (*GetProxy)(const char* scheme, char* out, int32_t size);  // false: none
  bool (*GetBypassList)(char* out, int32_t size);                  // false: none
};
bool CEFApp_SetSystemProxySource(const CEFSystemProxySource* source);
// The script bridge's handler for the renderer's page extension: a new reference to a
// cef_v8handler_t, or null. Empty slot: the extension is not registered (logged).
typedef void* (*CEFScriptInvokerFactory)();
bool CEFApp_SetScriptInvokerFactory(CEFScriptInvokerFactory factory);

// The script bridge's render-process entries (each takes over the references it is given). Empty
// slot: a new browser is not reported and no message is handled.
struct CEFRenderProcessBridge {
  void (*OnBrowserCreated)(cef_browser_t* browser);
  int (*OnProcessMessageReceived)(cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t source,
                                  cef_process_message_t* message);
};
bool CEFApp_SetRenderProcessBridge(const CEFRenderProcessBridge* bridge);

// The process's application object, created on first use with the process's own reference;
// returned without a new reference.
cef_app_t* CEFApp_Get();
// The object's reference count (for checks of the engine's use of it).
int32_t CEFApp_GetRefCount();

// An owned window description; CEFApp_DisposeWindowInfo clears its name and frees it.
cef_window_info_t* CEFApp_InitWindowInfo(void* parentView, int32_t width, int32_t height, int32_t childType,
                                         const char* name);
void CEFApp_DisposeWindowInfo(cef_window_info_t** info);

// The page extension's name and code (registered in every renderer).
extern const char kCEFScriptInvokerExtensionName[];
extern const char kCEFScriptInvokerExtensionCode[];
