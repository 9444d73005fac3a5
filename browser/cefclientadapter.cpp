// The client handler behind the CEF browser view, and the off-screen module behind the client
// handler's render handler, automatic sizing and screen information.
#include "browser/cefclientadapter.h"

#include "browser/cefembedded.h"
#include "browser/cefloader.h"
#include "browser/cefosr.h"
#include "browser/cefscripttask.h"
#include "browser/skinwindow.h"
#include "core/core.h"

namespace {

// The render handler of one client handler and its off-screen images. The render handler's
// reference counting acts on the client handler's count; the record goes with the handler.
struct RenderState {
  // The engine's render handler for this client handler; its record pointer is the client handler,
  // so the engine's add_ref and release on it change the handler's own count.
  CEFEmbedded<cef_render_handler_t> render;
  // The off-screen images, the scale they use and the view change callback copied in at each
  // paint.
  CEFOffscreen offscreen;
};

// Finds the client handler from the engine's pointer: the api structure is the slot's first
// member, so the pointer is also the slot's address, and the record's tag is checked against
// kClientHandlerTag.
void* HandlerOf(cef_render_handler_t* api) { return CEFEmbedded_Record(api, kClientHandlerTag, __FILE__, __LINE__); }

// Handed to ClientHandler_SetRenderState as the record's release, so the record is deleted when
// the handler lets go of it.
void ReleaseRenderState(void* state) { delete static_cast<RenderState*>(state); }

// One scale for both: the view converts points with the handler's, the images use the state's.
void SetScale(void* handler, float factor) {
  // The handler's scale and the off-screen state's scale are set together so point conversions and
  // image sizes cannot disagree.
  ClientHandler_SetDeviceScaleFactor(handler, factor);
  CEFClientAdapter_GetOffscreen(handler)->deviceScaleFactor = factor;
}

cef_browser_host_t* HostOf(void* handler) { return ClientHandler_GetBrowserHost(handler); }

// ---- Render handler entries (each releases the browser it is handed) ------------------------------

void Render_GetViewRect(cef_render_handler_t* api, cef_browser_t* browser, cef_rect_t* rect) {
  // The engine hands each entry a browser reference, which is released first because the work goes
  // through the handler's skin window and host instead.
  CEFObject_Release(browser);
  CEFOffscreen_GetViewRect(ClientHandler_GetSkinWindowHandle(HandlerOf(api)), rect);
}

int Render_GetScreenPoint(cef_render_handler_t* api, cef_browser_t* browser, int viewX, int viewY, int* screenX,
                          int* screenY) {
  CEFObject_Release(browser);
  return CEFOffscreen_GetScreenPoint(ClientHandler_GetSkinWindowHandle(HandlerOf(api)), viewX, viewY, screenX, screenY);
}

// The browser is passed on without being released here, since ClientHandler_GetScreenInfo takes it
// over.
int Render_GetScreenInfo(cef_render_handler_t* api, cef_browser_t* browser, cef_screen_info_t* info) {
  return ClientHandler_GetScreenInfo(HandlerOf(api), browser, info);
}

void Render_OnPopupShow(cef_render_handler_t* api, cef_browser_t* browser, int show) {
  CEFObject_Release(browser);
  void* handler = HandlerOf(api);
  cef_browser_host_t* host = HostOf(handler);
  CEFOffscreen_OnPopupShow(CEFClientAdapter_GetOffscreen(handler), host, show != 0);
  CEFObject_Release(host);
}

void Render_OnPopupSize(cef_render_handler_t* api, cef_browser_t* browser, const cef_rect_t* rect) {
  CEFObject_Release(browser);
  // A null rectangle from the engine is ignored.
  if (rect != nullptr) CEFOffscreen_OnPopupSize(CEFClientAdapter_GetOffscreen(HandlerOf(api)), rect);
}

void Render_OnPaint(cef_render_handler_t* api, cef_browser_t* browser, cef_paint_element_type_t type,
                    size_t dirtyCount, const cef_rect_t* dirtyRects, const void* buffer, int width, int height) {
  CEFObject_Release(browser);
  void* handler = HandlerOf(api);
  // Frames of a browser the handler no longer holds (closing, shut down) go nowhere.
  cef_browser_host_t* host = HostOf(handler);
  // Without a host the frame is dropped, even before the off-screen state is looked up.
  if (host == nullptr) return;
  CEFOffscreen* state = CEFClientAdapter_GetOffscreen(handler);
  // The view's callback lives in the handler, which forgets it at shut-down.
  void* user = nullptr;
  ClientHandlerViewChangeFunction callback = nullptr;
  // The callback is copied into the state on every paint, so once shut-down clears it in the
  // handler, the next paint stops calling the old view.
  if (!ClientHandler_GetViewChangeCallback(handler, &user, &callback)) callback = nullptr;
  state->viewChange = callback;
  state->viewChangeUser = user;
  CEFOffscreen_OnPaint(state, handler, host, type, dirtyCount, dirtyRects, buffer, width, height);
  CEFObject_Release(host);
}

// Drags out of an off-screen page are never started.
int Render_StartDragging(cef_render_handler_t*, cef_browser_t* browser, void*, int, int, int) {
  CEFObject_Release(browser);
  return 0;
}

// Makes the record on first use. The record takes the handler's current scale and wires the
// embedded render handler to the handler. It then hands itself to the handler to keep.
RenderState* StateOf(void* handler) {
  auto* state = static_cast<RenderState*>(ClientHandler_GetRenderState(handler));
  if (state != nullptr) return state;
  state = new RenderState();
  state->offscreen.deviceScaleFactor = ClientHandler_GetDeviceScaleFactor(handler);
  CEFEmbedded_Init<kClientHandlerTag>(&state->render, handler);
  cef_render_handler_t& render = state->render.api;
  render.get_view_rect = Render_GetViewRect;
  render.get_screen_point = Render_GetScreenPoint;
  render.get_screen_info = Render_GetScreenInfo;
  render.on_popup_show = Render_OnPopupShow;
  render.on_popup_size = Render_OnPopupSize;
  render.on_paint = Render_OnPaint;
  render.start_dragging = Render_StartDragging;
  ClientHandler_SetRenderState(handler, state, ReleaseRenderState);
  return state;
}

// ---- Render hooks -----------------------------------------------------------------------------------

cef_render_handler_t* Hook_GetRenderHandler(void* handler) { return CEFEmbedded_NewRef(&StateOf(handler)->render); }

// Returns 0 when the off-screen module cannot fill the information, so the engine's own value
// stands. On success, the state's scale is copied back into the handler to keep both in step.
int Hook_GetScreenInfo(void* handler, cef_browser_t* browser, cef_screen_info_t* info) {
  CEFObject_Release(browser);
  void* skinWindow = ClientHandler_GetSkinWindowHandle(handler);
  NativeWindowHandle native = skinWindow != nullptr ? SkinWindow_GetNativeHandle(skinWindow) : nullptr;
  CEFOffscreen* state = CEFClientAdapter_GetOffscreen(handler);
  if (!CEFOffscreen_GetScreenInfo(state, native, info)) return 0;
  ClientHandler_SetDeviceScaleFactor(handler, state->deviceScaleFactor);
  return 1;
}

// The browser stays the caller's (the life-span entry releases it).
void Hook_StartAutoSize(void* handler, cef_browser_t* browser) {
  // Without a browser the host is null, and null is what the off-screen module receives.
  cef_browser_host_t* host = browser != nullptr ? browser->get_host(browser) : nullptr;
  CEFOffscreen_StartAutoResize(CEFClientAdapter_GetOffscreen(handler), ClientHandler_GetSkinWindowHandle(handler), host);
  CEFObject_Release(host);
}

// CEFOffscreenOwner expects a Release that returns nothing, so these wrap the handler's counting
// functions.
void* Owner_AddRef(void* handler) { return ClientHandler_AddRef(handler); }
void Owner_Release(void** handler) { ClientHandler_Release(handler); }

// The table through which CEFOffscreen_OnAutoResize reaches this handler's reference count, state,
// skin window and browser.
constexpr CEFOffscreenOwner kOffscreenOwner = {
    .AddRef = Owner_AddRef,
    .Release = Owner_Release,
    .State = CEFClientAdapter_GetOffscreen,
    .SkinWindow = ClientHandler_GetSkinWindowHandle,
    .GetBrowser = ClientHandler_GetBrowser,
};

int Hook_OnAutoResize(void* handler, cef_browser_t* browser, const cef_size_t* size) {
  CEFObject_Release(browser);
  // A missing size is reported to the engine as not handled.
  if (size == nullptr) return 0;
  return CEFOffscreen_OnAutoResize(handler, &kOffscreenOwner, size) ? 1 : 0;
}

constexpr ClientHandlerRenderHooks kRenderHooks = {
    .GetRenderHandler = Hook_GetRenderHandler,
    .GetScreenInfo = Hook_GetScreenInfo,
    .StartAutoSize = Hook_StartAutoSize,
    .OnAutoResize = Hook_OnAutoResize,
};

// ---- The view's table: where the two modules' signatures differ ---------------------------------------

bool View_Release(void** handler) {
  // The pointer is cleared after the release, so the view cannot reuse a handler it no longer
  // holds.
  ClientHandler_Release(handler);
  *handler = nullptr;
  return true;
}

bool View_SetDeviceScaleFactor(void* handler, float factor) {
  SetScale(handler, factor);
  return true;
}

bool View_DeviceToLogical(void* handler, int32_t* value) {
  // Converts with the off-screen state's scale, which SetScale keeps equal to the handler's.
  Debug_CheckPointer(value);
  CEFOffscreen_DeviceToLogical(CEFClientAdapter_GetOffscreen(handler), value);
  return true;
}

bool View_GetIsMouseCursorChangeDisabled(void* handler, bool* disabled) {
  Debug_CheckPointer(disabled);
  *disabled = ClientHandler_GetIsMouseCursorChangeDisabled(handler);
  return true;
}

// The functions whose signatures already match the view's table are listed directly, and the View_
// wrappers cover the rest.
constexpr CEFClientHandlerInterface kViewInterface = {
    .Create = ClientHandler_Create,
    .Release = View_Release,
    .SetUnembedCallback = ClientHandler_SetUnembedCallback,
    .SetSkinWindowHandle = ClientHandler_SetSkinWindowHandle,
    .SetViewChangeCallback = ClientHandler_SetViewChangeCallback,
    .SetEnableDeveloperTools = ClientHandler_SetEnableDeveloperTools,
    .GetClient = ClientHandler_GetClient,
    .SetBrowser = ClientHandler_SetBrowser,
    .GetBrowser = ClientHandler_GetBrowser,
    .GetBrowserHost = ClientHandler_GetBrowserHost,
    .SetDeviceScaleFactor = View_SetDeviceScaleFactor,
    .DeviceToLogical = View_DeviceToLogical,
    .GetIsMouseCursorChangeDisabled = View_GetIsMouseCursorChangeDisabled,
    .SetIsMouseCursorChangeDisabled = ClientHandler_SetIsMouseCursorChangeDisabled,
    .ExecuteScript = ClientHandler_ExecuteScript,
};

}  // namespace

// The first call for a handler creates its render record through StateOf.
CEFOffscreen* CEFClientAdapter_GetOffscreen(void* handler) { return &StateOf(handler)->offscreen; }

const CEFClientHandlerInterface* CEFClientAdapter_GetViewInterface() { return &kViewInterface; }

const ClientHandlerRenderHooks* CEFClientAdapter_GetRenderHooks() { return &kRenderHooks; }

bool CEFClientAdapter_Install() {
  // Filling stops at the first slot that fails, and any slots already filled are left in place.
  return CEFWebBrowser_SetClientHandlerInterface(&kViewInterface) && ClientHandler_SetRenderHooks(&kRenderHooks) &&
         ClientHandler_SetScriptTaskRunner(CEFScriptTask_Run);
}

bool CEFClientAdapter_Remove() {
  // All three slots are emptied, but only the script runner's result is returned.
  CEFWebBrowser_SetClientHandlerInterface(nullptr);
  ClientHandler_SetRenderHooks(nullptr);
  return ClientHandler_SetScriptTaskRunner(nullptr);
}
