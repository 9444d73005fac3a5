// Off-screen rendering of a CEF browser: the page image kept from the engine's paints with the
// popup widget (an open select box) composited on top, the answers to the engine's questions on
// view size, screen points and display scale, and the automatic sizing of a fixed-size window to
// its page. The state lives in the browser's client handler, which forwards its render-handler and
// display-handler entries here; everything runs on the engine's user-interface thread.
#pragma once

#include <cstdint>
#include <vector>

#include "browser/engine-standin/cef-api.h"
#include "core/linux/nativeui.h"

// A new page image for the view: (handler, user, BGRA pixels, byte count, width, height).
typedef bool (*CEFOffscreenViewChangeFunction)(void* handler, void* user, const void* pixels, int32_t size,
                                               int32_t width, int32_t height);

struct CEFOffscreen {
  float deviceScaleFactor = 1.0f;
  int32_t viewWidth = 0;
  int32_t viewHeight = 0;
  std::vector<uint8_t> viewImage;   // viewWidth * viewHeight * 4 bytes, blue green red alpha
  std::vector<uint8_t> popupImage;  // the popup widget's pixels; empty while none is shown
  cef_rect_t popupRect{};           // in device pixels; all zero while no popup is shown
  cef_rect_t lastPopupRect{};       // popupRect at the end of the previous paint
  CEFOffscreenViewChangeFunction viewChange = nullptr;
  void* viewChangeUser = nullptr;
  int32_t minWidth = 0;  // automatic sizing's stored minimum
  int32_t minHeight = 0;
};

// What automatic sizing needs of the client handler that owns the state: its task keeps the
// handler alive across posts, and finds the browser and window again when it runs.
struct CEFOffscreenOwner {
  void* (*AddRef)(void* handler);
  void (*Release)(void** handler);
  CEFOffscreen* (*State)(void* handler);
  void* (*SkinWindow)(void* handler);
  cef_browser_t* (*GetBrowser)(void* handler);  // a new reference, or null
};

// Device pixels and logical points, truncated.
void CEFOffscreen_LogicalToDevice(const CEFOffscreen* state, int32_t* value);
void CEFOffscreen_DeviceToLogical(const CEFOffscreen* state, int32_t* value);

// x 0, y 0 and the skin window's content size, each at least 1.
void CEFOffscreen_GetViewRect(void* skinWindow, cef_rect_t* rect);
// The view point plus the skin window's position (true).
bool CEFOffscreen_GetScreenPoint(void* skinWindow, int32_t viewX, int32_t viewY, int32_t* screenX, int32_t* screenY);
// The screen information of the window's display. The platform gives no DPI here, so the answer is
// false and the scale comes from SetDPI; CEFOffscreen_ApplyScreenDpi is the rule once a DPI is known.
bool CEFOffscreen_GetScreenInfo(CEFOffscreen* state, NativeWindowHandle window, cef_screen_info_t* info);
// Scale = dpiX / 96; between 1 and 5 and different from the engine's: taken by state and info
// (rectangles become the window's size), true; otherwise false, nothing changed.
bool CEFOffscreen_ApplyScreenDpi(CEFOffscreen* state, int32_t dpiX, int32_t windowWidth, int32_t windowHeight,
                                 cef_screen_info_t* info);

// Popup widget shown or hidden (hiding empties its image and asks the host for a full repaint), and
// its rectangle in logical points.
void CEFOffscreen_OnPopupShow(CEFOffscreen* state, cef_browser_host_t* host, bool show);
void CEFOffscreen_OnPopupSize(CEFOffscreen* state, const cef_rect_t* rect);
// One paint of the page or of the popup: updates the images, composites and hands the page image
// to the view change function. host may be null (no repaint of the popup is asked then).
void CEFOffscreen_OnPaint(CEFOffscreen* state, void* handler, cef_browser_host_t* host, cef_paint_element_type_t type,
                          size_t dirtyCount, const cef_rect_t* dirtyRects, const void* buffer, int32_t width,
                          int32_t height);

// Automatic sizing of a window that is not resizable. Limits: minimum width "minWidth" but at
// least 256, minimum height "minHeight"; maximum the screen's size (width 32767 when unknown,
// height at least 144).
void CEFOffscreen_AutoResizeLimits(int32_t configMinWidth, int32_t configMinHeight, int32_t screenWidth,
                                   int32_t screenHeight, cef_size_t* minimum, cef_size_t* maximum);
bool CEFOffscreen_IsWindowResizable(void* skinWindow);
// When the main browser exists: stores the minimum and switches the engine's sizing on.
void CEFOffscreen_StartAutoResize(CEFOffscreen* state, void* skinWindow, cef_browser_host_t* host);
// The page asks for newSize: the window takes it and a task on the user-interface thread fixes the
// view's size once the page has content. Always false (the engine keeps its own handling).
bool CEFOffscreen_OnAutoResize(void* handler, const CEFOffscreenOwner* owner, const cef_size_t* newSize);
