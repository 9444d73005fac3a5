// The CEF engine behind the browser facade: choosing and loading the framework, starting and
// stopping the engine in the process's role, and its message loop.
#pragma once

#include <cstdint>

#include "browser/webbrowser.h"

// Inside the application bundle.
constexpr const char kCEFFrameworkFolder[] = "Contents/Frameworks/Chromium Embedded Framework.framework";
constexpr const char kCEFFrameworkLibrary[] = "Chromium Embedded Framework";
// The engine the host is built for.
constexpr int32_t kCEFRequiredMajor = 109;
constexpr int32_t kCEFRequiredMinor = 1;
constexpr int32_t kCEFRequiredPatch = 11;
constexpr const char kCEFRequiredApiHash[] = "589830b49e03e9f4ae2c050125bcdafacbb248dd";
constexpr const char kCEFRequiredVersionText[] = "109.1.11+g6d4fdb2+chromium-109.0.5414.87";

// The CEF engine's 37-slot table (true).
bool CEFWebBrowser_GetInterface(const WebBrowserInterface** out);

// Chooses the engine of a host that wants CEF, from the application directory (the expansion of
// "{ModuleAppDirectory}"): the CEF table with its library path when the framework there is
// version 109.1 (any patch), of major version 0, or of unreadable version, and its library file
// exists; else the native table when nativeFallback allows it; else false, logged "Wrong CEF
// version (%d.%d.%d / %d.%d.%d)". A missing native table logs "Native webview failed to load".
// libraryPath is emptied unless the CEF table is chosen.
bool CEFWebBrowser_SelectInterface(const char* appDirectory, bool nativeFallback,
                                   const WebBrowserInterface* nativeInterface, const WebBrowserInterface** chosen,
                                   char* libraryPath, int32_t size);

// Interface slots. Init loads and starts the engine from the framework's library file; in an
// engine sub-process (switch "type") it runs the sub-process to its end, records its exit code
// (Debug_SetExitCode) and answers false.
bool CEFWebBrowser_Init(const char* frameworkPath);
bool CEFWebBrowser_Remove();
bool CEFWebBrowser_RunMessagePump();
bool CEFWebBrowser_QuitMessagePump();

// The registration of the scheme handler factory from the application configuration's "cef"
// dictionary once the engine runs: SchemeHandlerFactory_Register unless replaced. Emptied: requests
// go to the engine's own network stack (logged).
typedef bool (*CEFSchemeHandlerRegistration)(void* appConfig);
bool CEFWebBrowser_SetSchemeHandlerRegistration(CEFSchemeHandlerRegistration registration);
