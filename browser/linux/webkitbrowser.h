// The system web view engine on this platform: WebKitGTK's web view as the content of a skin
// window's GTK window. Pages reach native script objects over the skin web server's instances end
// point; this engine brings their callbacks back to the page, as data, never as script text.
#pragma once

#include <cstdint>

#include "browser/webbrowser.h"
#include "core/core-class.h"
#include "skin/scriptinvoker.h"

constexpr ClassTag kAWKWebBrowserTag = 0x10b356f2;
constexpr int32_t kAWKWebBrowserCredentialSize = 320;

// The engine's table, to install with WebBrowser_Init (the argument is not used). Init needs a
// display (GTK started by NativeUI_Init) and fails without one.
const WebBrowserInterface* AWKWebBrowser_GetInterface();

// The skin windows as the script invoker needs them under this engine: which objects are skin
// windows, and SkinWindow_ExecuteScript for the callbacks of the instances their pages create.
// To install with ScriptInvoker_SetWindowInterface.
const ScriptInvokerWindowInterface* AWKWebBrowser_GetScriptInvokerWindowInterface();

bool AWKWebBrowser_Create(void** browser);
void* AWKWebBrowser_AddRef(void* browser);
bool AWKWebBrowser_Release(void** browser);
bool AWKWebBrowser_GetInstanceId(void* browser, char* buffer, int32_t size);

// Process-wide start: the "host", "hostVersion" and "hostMajorVersion" macros, the web user agent
// when none is configured, and the one web context every view shares (memory cache only).
bool AWKWebBrowser_Init(const char* argument);
bool AWKWebBrowser_Remove();

// The view takes the place of the skin window's drawing area (a GTK skin window is needed), with
// the settings of the window configuration's "awk." keys and the application's
// "enableDeveloperTools", which wins over the window's.
bool AWKWebBrowser_Embed(void* browser, void* skinWindow, void* config);

// The view (a WebKitWebView) while embedded, else null.
void* AWKWebBrowser_GetWebView(void* browser);
