// The one place that says which browser engine the interactive host installs through the browser
// facade, with the script invoker's way to the skin windows under that engine. A program built for
// tests puts another engine (a fake) in its place before start-up.
#pragma once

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
// The embedded engine (CEF) and the library file it would be loaded from. False when this build
// has none.
bool HostBrowser_GetEmbeddedEngine(HostBrowserEngine* engine);

// Puts an engine in place of the native one (null restores it). For programs built for tests.
bool HostBrowser_SetNativeEngineOverride(const HostBrowserEngine* engine);
