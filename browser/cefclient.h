// The browser engine's client of one skin window: it decides what the embedded page may do (which
// URLs leave for the system's browser, URL rewriting, request headers, the error page of a failed
// load, popups, developer tools, log-in prompts) and shuts the browser down when it closes.
//
// States and the function behind each edge:
//   created ──ClientHandler_SetBrowser──▶ browser set ──ClientHandler_OnBeforeClose (no popups)
//   or the last ClientHandler_PopupClosed while closing──▶ shut down (ClientHandler_Shutdown)
//   ──last ClientHandler_Release──▶ deleted (aborts unless shut down).
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

constexpr ClassTag kClientHandlerTag = 0xCEFC0142;
// The engine's own Accept-Language value (set at start-up), which the client replaces.
constexpr char kClientHandlerFakeLanguageList[] = "zz";
constexpr int32_t kClientHandlerPageSize = 24576;

// Off-screen frames for the browser view: (handler, user, BGRA pixels, byte count, width, height).
typedef bool (*ClientHandlerViewChangeFunction)(void* handler, void* user, const void* pixels, int32_t byteCount,
                                                int32_t width, int32_t height);
// Called once the handler has shut down (the view may let go of it).
typedef void (*ClientHandlerUnembedFunction)(void* user);

// What the off-screen rendering module gives the client (the render handler, screen information and
// automatic window sizing). An empty slot: no render handler (the engine draws into its own view),
// the engine's screen information, and no automatic sizing (logged).
struct ClientHandlerRenderHooks {
  cef_render_handler_t* (*GetRenderHandler)(void* handler);  // a new reference, or null
  int (*GetScreenInfo)(void* handler, cef_browser_t* browser, cef_screen_info_t* info);
  void (*StartAutoSize)(void* handler, cef_browser_t* browser);
  int (*OnAutoResize)(void* handler, cef_browser_t* browser, const cef_size_t* size);
};
bool ClientHandler_SetRenderHooks(const ClientHandlerRenderHooks* hooks);
// The script bridge's delivery of interop callbacks to the page. Empty: ExecuteScript fails (logged).
typedef bool (*ClientHandlerScriptTaskRunFunction)(cef_browser_t* browser, const char* first, const char* second);
bool ClientHandler_SetScriptTaskRunner(ClientHandlerScriptTaskRunFunction run);

bool ClientHandler_Create(void** handler);
void* ClientHandler_AddRef(void* handler);
int32_t ClientHandler_Release(void** handler);

// The engine's client structure with a reference added for the engine.
cef_client_t* ClientHandler_GetClient(void* handler);
// The browser (or its host) with a reference added, or null.
cef_browser_t* ClientHandler_GetBrowser(void* handler);
cef_browser_host_t* ClientHandler_GetBrowserHost(void* handler);
// Null clears; a second browser is released and ignored. The handler takes over the reference.
bool ClientHandler_SetBrowser(void* handler, cef_browser_t* browser);
void* ClientHandler_GetNativeWindow(void* handler);

bool ClientHandler_SetSkinWindowHandle(void* handler, void* skinWindow);
void* ClientHandler_GetSkinWindowHandle(void* handler);
bool ClientHandler_SetViewChangeCallback(void* handler, void* user, ClientHandlerViewChangeFunction callback);
bool ClientHandler_GetViewChangeCallback(void* handler, void** user, ClientHandlerViewChangeFunction* callback);
bool ClientHandler_SetUnembedCallback(void* handler, void* user, ClientHandlerUnembedFunction callback);
bool ClientHandler_GetEnableDeveloperTools(void* handler);
bool ClientHandler_SetEnableDeveloperTools(void* handler, bool enable);
float ClientHandler_GetDeviceScaleFactor(void* handler);
bool ClientHandler_SetDeviceScaleFactor(void* handler, float factor);
bool ClientHandler_GetIsMouseCursorChangeDisabled(void* handler);
bool ClientHandler_SetIsMouseCursorChangeDisabled(void* handler, bool disabled);
// A record the off-screen rendering module keeps per handler; released with the handler.
bool ClientHandler_SetRenderState(void* handler, void* state, void (*release)(void* state));
void* ClientHandler_GetRenderState(void* handler);

// Main thread only: the two texts go to the page's DispatchInteropCallback; false without a browser.
bool ClientHandler_ExecuteScript(void* handler, const char* first, const char* second);
// Clears the window and the browser, cancels the browser's pending log-in prompts, calls the
// unembed callback and forgets the view change callback.
bool ClientHandler_Shutdown(void* handler);
bool ClientHandler_IsShutDown(void* handler);

// Navigation rules, shared with the popups' clients.
// False when the URL matched "cef.externalUrls" and was handed to the system's browser.
bool ClientHandler_BeforeUrlLoad(void* handler, const char* url);
// Applies the resource URL redirect rules to the URL; true (and *url rewritten) when one matched.
bool ClientHandler_ShouldRedirect(cef_string_t* url);
// popupHandler: the popup's client when the request is a popup's, else null. Takes over the
// references to browser, frame, request and callback.
cef_return_value_t ClientHandler_BeforeResourceLoad(void* handler, void* popupHandler, cef_browser_t* browser,
                                                    cef_frame_t* frame, cef_request_t* request,
                                                    cef_callback_t* callback);
void ClientHandler_ResourceRedirect(void* handler, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                    cef_response_t* response, cef_string_t* newUrl);
// The popup decision of the life-span handler (also for popups opened by popups). Takes over the
// references to browser and frame; non-zero cancels the popup.
int ClientHandler_BeforePopup(void* handler, cef_browser_t* browser, cef_frame_t* frame, const cef_string_t* targetUrl,
                              const cef_popup_features_t* features, cef_window_info_t* windowInfo,
                              cef_client_t** client);
int ClientHandler_GetScreenInfo(void* handler, cef_browser_t* browser, cef_screen_info_t* info);

// Popups report their life to the main client; the list keeps its own references.
bool ClientHandler_PopupCreated(void* handler, cef_browser_t* popupBrowser);
bool ClientHandler_PopupClosed(void* handler, cef_browser_t* popupBrowser);
int32_t ClientHandler_GetPopupCount(void* handler);
// The skin window's icon on the host's window, centred on its opener when it has one.
bool ClientHandler_CenterAndSetIcon(void* handler, cef_browser_host_t* host);
