// Script callbacks for pages under CEF: the browser sends them to the page's renderer as the
// process message "CEFScriptTask_Run", and the renderer hands both texts to the page's
// DispatchInteropCallback as script strings (never as script text, so no payload can break out).
// Also the renderer's report of the page's user agent, and the bridge's start-up.
#pragma once

#include "browser/engine-standin/cef-api.h"

constexpr const char kCEFScriptTaskMessage[] = "CEFScriptTask_Run";
constexpr const char kCEFUserAgentMessage[] = "UserAgent";

// Browser side, main thread: false when the browser has no main frame. The browser stays the caller's.
bool CEFScriptTask_Run(cef_browser_t* browser, const char* first, const char* second);

// Renderer side (the render-process entries; each takes over the references it is given).
int CEFApp_RunScript(cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t source,
                     cef_process_message_t* message);
void CEFApp_UserAgentRetrieve(cef_browser_t* browser);

// Fills the application object's slots: the renderer's script invoker and its process entries.
bool CEFScriptBridge_Install();
