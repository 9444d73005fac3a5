// The popup window's client: placing and sizing from the page's features, the skin window's title,
// frame and icon, and the main client's request rules. Life-span, display and render entries run on
// the engine's user-interface thread, the resource request entries on its IO thread.
#include "browser/cefpopup.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "browser/cefclient.h"
#include "browser/cefembedded.h"
#include "browser/cefloader.h"
#include "browser/skinwindow.h"
#include "core/core.h"
#include "core/linux/nativeui.h"

namespace {

// Buffer size for the frame string read from the skin window and handed to
// NativeWindow_TranslateFrameString; longer strings are cut to what SkinWindow_GetPopupFrame fits
// in it.
constexpr int32_t kPopupFrameSize = 320;
// Buffer size for the skin window's title as UTF-8; longer titles are cut to fit by
// NativeWindow_GetTitleUtf8.
constexpr int32_t kTitleSize = 512;

// One record holds every engine structure the popup hands out, so each entry can find this record
// again through PopupOf. features must be set through PopupClientHandler_SetFeatures before the
// engine's after-created entry runs, because placing and sizing read it there.
struct PopupClientHandlerStruct {
  ClassHeader header;
  CEFEmbedded<cef_client_t> client;
  cef_popup_features_t features;
  CEFEmbedded<cef_life_span_handler_t> lifeSpan;
  CEFEmbedded<cef_display_handler_t> display;
  CEFEmbedded<cef_request_handler_t> request;
  CEFEmbedded<cef_render_handler_t> render;
  CEFEmbedded<cef_resource_request_handler_t> resourceRequest;
  void* mainClient;  // one reference held; null once the popup has closed
  std::mutex mainLock;  // the IO thread reads mainClient while the user-interface thread may drop it
  // Starts true in Create. PopupClientHandler_TakeShowDeveloperTools clears it in the same step
  // that reads it, so it is atomic rather than guarded by mainLock.
  std::atomic<bool> showDeveloperTools;
};

PopupClientHandlerStruct* PopupClientHandler_Self(void* handle) {
  return Class_CheckTagAs<PopupClientHandlerStruct>(handle, kPopupClientHandlerTag, __FILE__, __LINE__);
}

// Finds the popup record from one of its embedded engine structures (client, handlers), checking
// the record's tag on the way.
template <typename Struct>
PopupClientHandlerStruct* PopupOf(Struct* api) {
  return static_cast<PopupClientHandlerStruct*>(CEFEmbedded_Record(api, kPopupClientHandlerTag, __FILE__, __LINE__));
}

// Runs on the last release. It drops the main client reference if before-close never cleared it.
bool PopupClientHandler_Delete(void** handle) {
  PopupClientHandlerStruct* self = PopupClientHandler_Self(*handle);
  ClientHandler_Release(&self->mainClient);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The main client with a reference of the caller's own, or null once the popup has closed.
void* MainClientRef(PopupClientHandlerStruct* self) {
  // The reference is taken under the lock so the IO thread keeps the main client alive even if
  // before-close drops the popup's own reference at the same moment. The caller must release what
  // it gets.
  std::lock_guard<std::mutex> hold(self->mainLock);
  return self->mainClient != nullptr ? ClientHandler_AddRef(self->mainClient) : nullptr;
}

// A logical size in the device units of the main client's display.
int32_t LogicalToDevice(void* mainClient, int32_t value) {
  if (mainClient == nullptr) return value;
  // Scales by the main client's device scale factor and rounds to nearest, halves away from zero.
  // At scale 1.5, 400 becomes 600 and 333 (499.5) becomes 500. With no main client the value
  // passes through unchanged.
  return static_cast<int32_t>(std::lround(value * ClientHandler_GetDeviceScaleFactor(mainClient)));
}

// The popup carries the skin window's title, whatever the page calls itself.
void PopupClientHandler_SetTitle(PopupClientHandlerStruct* self, cef_browser_t* browser) {
  char title[kTitleSize] = "";
  // Reads mainClient without mainLock. This runs only on the user-interface thread, which is also
  // the only thread that clears it.
  void* skinWindow = self->mainClient != nullptr ? ClientHandler_GetSkinWindowHandle(self->mainClient) : nullptr;
  NativeWindowHandle skinNative = skinWindow != nullptr ? SkinWindow_GetNativeHandle(skinWindow) : nullptr;
  if (skinNative != nullptr) NativeWindow_GetTitleUtf8(skinNative, title, sizeof(title));
  // The host is a counted reference and is released once the native window handle has been read
  // from it.
  cef_browser_host_t* host = browser->get_host(browser);
  if (host == nullptr) return;
  void* window = host->get_window_handle(host);
  if (window != nullptr) NativeWindow_SetTitleUtf8(window, title);
  CEFObject_Release(host);
}

// Each getter returns a new reference, because the engine releases the handler it receives.
cef_life_span_handler_t* Popup_GetLifeSpanHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&PopupOf(api)->lifeSpan); }
cef_display_handler_t* Popup_GetDisplayHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&PopupOf(api)->display); }
cef_render_handler_t* Popup_GetRenderHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&PopupOf(api)->render); }
cef_request_handler_t* Popup_GetRequestHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&PopupOf(api)->request); }

void PopupClientHandler_LifeSpanHandlerOnAfterCreated(cef_life_span_handler_t* api, cef_browser_t* browser) {
  PopupClientHandlerStruct* self = PopupOf(api);
  // The host is released as soon as its window handle is taken; the handle itself is not reference
  // counted.
  cef_browser_host_t* host = browser->get_host(browser);
  void* window = host != nullptr ? host->get_window_handle(host) : nullptr;
  CEFObject_Release(host);
  const cef_popup_features_t& features = self->features;
  // The page's requested size, converted to device pixels. It is used only when the page set that
  // dimension: an unset width or height is replaced below by the window's current size.
  int32_t width = LogicalToDevice(self->mainClient, features.width);
  int32_t height = LogicalToDevice(self->mainClient, features.height);
  // The title is set and the main client is told of the new browser before the window is moved or
  // resized.
  PopupClientHandler_SetTitle(self, browser);
  if (self->mainClient != nullptr) ClientHandler_PopupCreated(self->mainClient, browser);
  if (window != nullptr) {
    int32_t x = 0, y = 0;
    NativeWindow_GetX(window, &x);
    NativeWindow_GetY(window, &y);
    // GetY reads the frame's top edge, Move places the content's: without this a popup would
    // climb by its title bar when the page gives no vertical position.
    int32_t widthDelta = 0, heightDelta = 0;
    NativeWindow_GetFrameOffset(window, 0, 0, &widthDelta, &heightDelta);
    y += heightDelta;
    if (!features.widthSet) NativeWindow_GetWidth(window, &width);
    if (!features.heightSet) NativeWindow_GetHeight(window, &height);
    // May adjust position and size together. An x or y the page gave then overrides the adjusted
    // position, taken as given without scaling.
    NativeWindow_AdjustWindowSize(window, &x, &y, &width, &height);
    if (features.xSet) x = features.x;
    if (features.ySet) y = features.y;
    NativeWindow_Move(window, x, y);
    NativeWindow_Size(window, width, height);
    void* skinWindow = self->mainClient != nullptr ? ClientHandler_GetSkinWindowHandle(self->mainClient) : nullptr;
    if (skinWindow != nullptr) {
      char frame[kPopupFrameSize] = "";
      SkinWindow_GetPopupFrame(skinWindow, frame, sizeof(frame));
      NativeWindow_SetFrame(window, NativeWindow_TranslateFrameString(frame));
    }
  }
  // The engine hands the browser over with a reference, released here on every path.
  CEFObject_Release(browser);
}

void PopupClientHandler_LifeSpanHandlerOnBeforeClose(cef_life_span_handler_t* api, cef_browser_t* browser) {
  PopupClientHandlerStruct* self = PopupOf(api);
  // Released first: the main client may finish shutting down inside PopupClosed.
  void* main = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mainLock);
    main = self->mainClient;
    self->mainClient = nullptr;
  }
  if (main != nullptr) ClientHandler_PopupClosed(main, browser);
  ClientHandler_Release(&main);
  CEFObject_Release(browser);
}

// A popup opening a popup: the new window gets a popup client of the same main client.
int PopupClientHandler_LifeSpanHandlerOnBeforePopup(cef_life_span_handler_t* api, cef_browser_t* browser,
                                                    cef_frame_t* frame, const cef_string_t* targetUrl,
                                                    const cef_string_t*, int, int, const cef_popup_features_t* features,
                                                    cef_window_info_t* windowInfo, cef_client_t** client,
                                                    cef_browser_settings_t*, void**, int*) {
  // When the popup has already closed there is no main client to decide, so the handed browser and
  // frame are released and 1 cancels the nested popup. Otherwise both references go to
  // ClientHandler_BeforePopup without being released here.
  PopupClientHandlerStruct* self = PopupOf(api);
  if (self->mainClient == nullptr) {
    CEFObject_Release(browser);
    CEFObject_Release(frame);
    return 1;
  }
  return ClientHandler_BeforePopup(self->mainClient, browser, frame, targetUrl, features, windowInfo, client);
}

void PopupClientHandler_DisplayHandlerOnTitleChange(cef_display_handler_t* api, cef_browser_t* browser,
                                                    const cef_string_t*) {
  // The page's own title is ignored; the skin window's title is applied again.
  PopupClientHandler_SetTitle(PopupOf(api), browser);
  CEFObject_Release(browser);
}

cef_resource_request_handler_t* PopupClientHandler_GetResourceRequestHandler(cef_request_handler_t* api,
                                                                             cef_browser_t* browser, cef_frame_t* frame,
                                                                             cef_request_t* request, int, int,
                                                                             const cef_string_t*, int*) {
  // The browser, frame and request are released, since the same resource handler serves every
  // request and keeps none of them.
  CEFObject_Release(browser);
  CEFObject_Release(frame);
  CEFObject_Release(request);
  return CEFEmbedded_NewRef(&PopupOf(api)->resourceRequest);
}

int PopupClientHandler_GetScreenInfo(cef_render_handler_t* api, cef_browser_t* browser, cef_screen_info_t* info) {
  PopupClientHandlerStruct* self = PopupOf(api);
  // After close it answers 0, the engine's "no screen information" answer. Otherwise the main
  // client answers, receiving the browser reference.
  if (self->mainClient == nullptr) {
    CEFObject_Release(browser);
    return 0;
  }
  return ClientHandler_GetScreenInfo(self->mainClient, browser, info);
}

cef_return_value_t PopupClientHandler_OnBeforeResourceLoad(cef_resource_request_handler_t* api, cef_browser_t* browser,
                                                           cef_frame_t* frame, cef_request_t* request,
                                                           cef_callback_t* callback) {
  // This runs on the IO thread, so it takes its own main client reference under the lock rather
  // than reading mainClient directly.
  void* main = MainClientRef(PopupOf(api));
  if (main == nullptr) {
    CEFObject_Release(browser);
    CEFObject_Release(frame);
    CEFObject_Release(request);
    CEFObject_Release(callback);
    // After close the request continues without the main client's rules; all four handed objects
    // are released here.
    return RV_CONTINUE;
  }
  // The popup record is passed along with the engine's objects, whose references go to the main
  // client's call.
  cef_return_value_t result = ClientHandler_BeforeResourceLoad(main, PopupOf(api), browser, frame, request, callback);
  ClientHandler_Release(&main);
  return result;
}

void PopupClientHandler_OnResourceRedirect(cef_resource_request_handler_t* api, cef_browser_t* browser,
                                           cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                                           cef_string_t* newUrl) {
  void* main = MainClientRef(PopupOf(api));
  if (main == nullptr) {
    CEFObject_Release(browser);
    CEFObject_Release(frame);
    CEFObject_Release(request);
    CEFObject_Release(response);
    return;
  }
  // newUrl is a string owned by the engine and is not released. The four reference-counted objects
  // go to the main client's call.
  ClientHandler_ResourceRedirect(main, browser, frame, request, response, newUrl);
  ClientHandler_Release(&main);
}

void FillEngineStructures(PopupClientHandlerStruct* self) {
  // Every structure is initialised with the popup tag and this record, which is what lets PopupOf
  // map any engine callback back to self.
  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->client, self);
  self->client.api.get_life_span_handler = Popup_GetLifeSpanHandler;
  self->client.api.get_display_handler = Popup_GetDisplayHandler;
  self->client.api.get_render_handler = Popup_GetRenderHandler;
  self->client.api.get_request_handler = Popup_GetRequestHandler;

  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->lifeSpan, self);
  self->lifeSpan.api.on_before_popup = PopupClientHandler_LifeSpanHandlerOnBeforePopup;
  self->lifeSpan.api.on_after_created = PopupClientHandler_LifeSpanHandlerOnAfterCreated;
  self->lifeSpan.api.on_before_close = PopupClientHandler_LifeSpanHandlerOnBeforeClose;

  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->display, self);
  self->display.api.on_title_change = PopupClientHandler_DisplayHandlerOnTitleChange;

  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->request, self);
  self->request.api.get_resource_request_handler = PopupClientHandler_GetResourceRequestHandler;

  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->render, self);
  self->render.api.get_screen_info = PopupClientHandler_GetScreenInfo;

  CEFEmbedded_Init<kPopupClientHandlerTag>(&self->resourceRequest, self);
  self->resourceRequest.api.on_before_resource_load = PopupClientHandler_OnBeforeResourceLoad;
  self->resourceRequest.api.on_resource_redirect = PopupClientHandler_OnResourceRedirect;
}

}  // namespace

bool PopupClientHandler_Create(void** handler) {
  Debug_CheckPointer(handler);
  PopupClientHandlerStruct* self =
      Class_Create(PopupClientHandlerStruct, kPopupClientHandlerTag, PopupClientHandler_Delete, kClassCreatePlain);
  FillEngineStructures(self);
  // Developer tools start switched on, for the first load only (see Take). The main client and
  // features are attached afterwards by the caller.
  self->showDeveloperTools = true;
  *handler = self;
  return true;
}

void* PopupClientHandler_AddRef(void* handler) { return Class_AddRef(PopupClientHandler_Self(handler)); }

int32_t PopupClientHandler_Release(void** handler) {
  Debug_CheckPointer(handler);
  // A null handle is accepted and reports 0. Otherwise the tag is checked before the count is
  // dropped.
  if (*handler == nullptr) return 0;
  PopupClientHandler_Self(*handler);
  return Class_Release(handler);
}

bool PopupClientHandler_SetFeatures(void* handler, const cef_popup_features_t* features) {
  Debug_CheckPointer(features);
  PopupClientHandler_Self(handler)->features = *features;
  return true;
}

bool PopupClientHandler_SetMainClientHandler(void* handler, void* mainHandler) {
  PopupClientHandlerStruct* self = PopupClientHandler_Self(handler);
  void* previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mainLock);
    previous = self->mainClient;
    // The new reference is taken under the lock, and the previous one is released after the lock
    // is left. That way no lock is held while the previous main client may be torn down, the same
    // order as before-close.
    self->mainClient = mainHandler != nullptr ? ClientHandler_AddRef(mainHandler) : nullptr;
  }
  ClientHandler_Release(&previous);
  return true;
}

// Returns the stored pointer without adding a reference and without taking mainLock.
void* PopupClientHandler_GetMainClientHandler(void* handler) { return PopupClientHandler_Self(handler)->mainClient; }

cef_client_t* PopupClientHandler_GetClient(void* handler) {
  return CEFEmbedded_NewRef(&PopupClientHandler_Self(handler)->client);
}

bool PopupClientHandler_GetShowDeveloperTools(void* handler, bool* show) {
  Debug_CheckPointer(show);
  *show = PopupClientHandler_Self(handler)->showDeveloperTools.load();
  return true;
}

bool PopupClientHandler_SetShowDeveloperTools(void* handler, bool show) {
  PopupClientHandler_Self(handler)->showDeveloperTools = show;
  return true;
}

bool PopupClientHandler_TakeShowDeveloperTools(void* handler) {
  // exchange returns the old value and stores false. The first call after it was set true answers
  // true, and every later call answers false until SetShowDeveloperTools sets it again.
  return PopupClientHandler_Self(handler)->showDeveloperTools.exchange(false);
}
