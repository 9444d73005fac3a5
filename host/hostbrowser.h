// The one place that says which browser engines the host can install through the browser facade,
// with the script invoker's way to the skin windows under each engine, and the slots the embedded
// engine (CEF) needs filled before it starts. A program built for tests puts another engine (a
// fake) in place of the native one, or another scheme handler registration, before start-up.
#pragma once

#include <cstdint>

#include "browser/cefwebbrowser.h"
#include "browser/webbrowser.h"
#include "skin/scriptinvoker.h"

struct HostBrowserEngine {
  const char* name;
  // The engine's table for WebBrowser_Init; null when this build has no such engine.
  const WebBrowserInterface* table;
  // How the script invoker tells skin windows and runs their callbacks under this engine; null
  // takes the skin window module's own pair.
  const ScriptInvokerWindowInterface* invokerWindows;
};

// The native (system web view) engine of this build. False, with the record's table null, when
// the build has none: start-up then fails with "Native webview failed to load".
bool HostBrowser_GetNativeEngine(HostBrowserEngine* engine);
// The embedded engine (CEF). It is used only when its framework is found in the application
// directory (CEFWebBrowser_SelectInterface decides).
bool HostBrowser_GetEmbeddedEngine(HostBrowserEngine* engine);

// Fills what the embedded engine asks of the host before it starts, in every process role: the
// switches sub-processes inherit, the system proxy, the scheme handler registration, the browser
// views' client handler and render hooks, and the script bridge. Remove empties them again.
bool HostBrowser_InstallEmbeddedEngineSlots();
bool HostBrowser_RemoveEmbeddedEngineSlots();
// After the embedded engine started in the browser process: its task table and the script
// bridge's handler factory for the virtual host "interop".
bool HostBrowser_EmbeddedEngineStarted();

// The system proxy for a scheme as the engine's switch takes it ("host:port"); false when the
// system names none (or its lookup does not finish within a second).
bool HostBrowser_GetSystemProxy(const char* scheme, char* out, int32_t size);

// Puts an engine in place of the native one (null restores it). For programs built for tests.
bool HostBrowser_SetNativeEngineOverride(const HostBrowserEngine* engine);
// The registration of the engine's scheme handler factory that the installed slots use (null:
// none, and skin requests go to the engine's own network stack, logged).
bool HostBrowser_SetSchemeHandlerRegistration(CEFSchemeHandlerRegistration registration);
