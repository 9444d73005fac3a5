// The CEF engine's browser view behind the browser facade: one handle per skin window, embedding
// one engine browser into the window's view (as a child view or painted off screen) and driving
// it through the window's client handler: navigation, size, focus, simulated input and scripts.
//
// States of a handle and the slot behind each edge:
//   created ──Embed──▶ embedded ──Unembed──▶ tearing down (CheckEmbed stays true until the engine
//   has closed the browser and the client handler shut down) ──unembed callback──▶ not embedded
//   ──Release (last)──▶ freed.
// Hide, Show, SetSize, WasHidden, Invalidate and SimulateFocus act only on an off-screen view; a
// child view follows its native view.
#pragma once

#include <cstdint>

#include "browser/cefosr.h"
#include "browser/engine-standin/cef-api.h"
#include "browser/webbrowser.h"

// The client handler of a browser (the engine's client with all its handlers) as the view uses
// it. The client handler module installs its functions at start-up; with the slot empty, Embed
// fails with "CEF browser views are not available".
typedef void (*CEFClientHandlerUnembedFunction)(void* user);
struct CEFClientHandlerInterface {
  bool (*Create)(void** handler);
  bool (*Release)(void** handler);
  bool (*SetUnembedCallback)(void* handler, void* user, CEFClientHandlerUnembedFunction callback);
  bool (*SetSkinWindowHandle)(void* handler, void* skinWindow);
  bool (*SetViewChangeCallback)(void* handler, void* user, CEFOffscreenViewChangeFunction callback);
  bool (*SetEnableDeveloperTools)(void* handler, bool enabled);
  cef_client_t* (*GetClient)(void* handler);                 // a reference for the engine
  bool (*SetBrowser)(void* handler, cef_browser_t* browser);  // takes the reference
  cef_browser_t* (*GetBrowser)(void* handler);                // a new reference, or null
  cef_browser_host_t* (*GetBrowserHost)(void* handler);       // a new reference, or null
  bool (*SetDeviceScaleFactor)(void* handler, float factor);
  bool (*DeviceToLogical)(void* handler, int32_t* value);
  bool (*GetIsMouseCursorChangeDisabled)(void* handler, bool* disabled);
  bool (*SetIsMouseCursorChangeDisabled)(void* handler, bool disabled);
  bool (*ExecuteScript)(void* handler, const char* first, const char* second);
};
// Copies the table; null empties the slot.
bool CEFWebBrowser_SetClientHandlerInterface(const CEFClientHandlerInterface* table);

// The browser settings a window configuration gives (state values: 1 enabled, 2 disabled).
void CEFWebBrowser_FillBrowserSettings(void* windowConfig, cef_browser_settings_t* settings);
// WebBrowserModifiers to the engine's event flags; buttons only for mouse events.
uint32_t CEFWebBrowser_TranslateModifiers(int32_t modifiers, bool mouse);
// The client handler of a handle (null before Embed and after the teardown).
void* CEFWebBrowser_GetClientHandler(void* browser);

// The view slots of the CEF engine table; a null handle or a wrong class tag aborts.
bool CEFWebBrowser_Create(void** browser);
bool CEFWebBrowser_Release(void** browser);
bool CEFWebBrowser_Embed(void* browser, void* skinWindow, void* windowConfig);
bool CEFWebBrowser_CheckEmbed(void* browser);
bool CEFWebBrowser_Unembed(void* browser);
bool CEFWebBrowser_Navigate(void* browser, const char* url);
bool CEFWebBrowser_NotifyMoveOrResizeStarted(void* browser);
bool CEFWebBrowser_Hide(void* browser);
bool CEFWebBrowser_Show(void* browser);
bool CEFWebBrowser_SetSize(void* browser, int32_t width, int32_t height);
bool CEFWebBrowser_SetDPI(void* browser, int32_t dpiX, int32_t dpiY);
bool CEFWebBrowser_WasHidden(void* browser, bool hidden);
bool CEFWebBrowser_Invalidate(void* browser);
bool CEFWebBrowser_SetMouseCursorChangeEnabled(void* browser, bool enabled);
bool CEFWebBrowser_IsMouseCursorChangeEnabled(void* browser, bool* enabled);
bool CEFWebBrowser_SetCursor(void* browser, const char* cursor);
bool CEFWebBrowser_SimulateFocus(void* browser, bool focused);
bool CEFWebBrowser_SimulateCaptureLost(void* browser);
bool CEFWebBrowser_SimulateKeyDown(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                   int32_t modifiers);
bool CEFWebBrowser_SimulateKeyUp(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                 int32_t modifiers);
bool CEFWebBrowser_SimulateCharacter(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                     int32_t modifiers);
bool CEFWebBrowser_SimulateMouseMove(void* browser, int32_t x, int32_t y, int32_t modifiers, bool leave);
bool CEFWebBrowser_SimulateMouseDown(void* browser, int32_t x, int32_t y, int32_t modifiers);
bool CEFWebBrowser_SimulateMouseUp(void* browser, int32_t x, int32_t y, int32_t modifiers);
bool CEFWebBrowser_SimulateMouseWheel(void* browser, int32_t x, int32_t y, int32_t delta);
bool CEFWebBrowser_SimulateUndo(void* browser);
bool CEFWebBrowser_SimulateRedo(void* browser);
bool CEFWebBrowser_SimulateCut(void* browser);
bool CEFWebBrowser_SimulateCopy(void* browser);
bool CEFWebBrowser_SimulatePaste(void* browser);
bool CEFWebBrowser_SimulateSelectAll(void* browser);
bool CEFWebBrowser_ExecuteScript(void* browser, const char* first, const char* second);
bool CEFWebBrowser_SetViewChangeCallback(void* browser, void* user, WebBrowserViewChangeCallback callback);
// Forwards a new page image to the view change callback when it has a size (else true).
bool CEFWebBrowser_DispatchWebBrowserViewChange(void* handler, void* browser, const void* pixels, int32_t size,
                                                int32_t width, int32_t height);
