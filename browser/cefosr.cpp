// Off-screen page images and window sizing for the CEF client handler.
#include "browser/cefosr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "browser/cefloader.h"
#include "browser/skinwindow.h"
#include "browser/webbrowsertask.h"
#include "core/core.h"

namespace {

// Tolerance under which ApplyScreenDpi treats the new scale as equal to the current one.
constexpr float kScaleEpsilon = 1.1920929e-7f;
// The floor for the minimum width, the floor for the maximum height, and the maximum width used
// when the screen width reads 0.
constexpr int32_t kAutoResizeMinimumWidth = 256;
constexpr int32_t kAutoResizeMinimumMaxHeight = 144;
constexpr int32_t kAutoResizeUnknownScreenWidth = 32767;

bool SameRect(const cef_rect_t& a, const cef_rect_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

void ReleaseHost(cef_browser_host_t* host) { CEFObject_Release(host); }

// Copies the dirty rectangles of a page paint; rectangles are clipped to the view so a stray
// rectangle from the engine cannot reach outside either buffer.
void CopyDirtyRows(CEFOffscreen* state, const uint8_t* source, size_t dirtyCount, const cef_rect_t* dirtyRects) {
  // Both buffers use viewWidth*4 bytes per row, so one offset serves source and destination.
  // 64-bit sums keep x+width from overflowing. A rectangle at x=-10 with width 50 on a 30-pixel
  // view copies columns 0 to 29.
  const int32_t viewWidth = state->viewWidth, viewHeight = state->viewHeight;
  for (size_t index = 0; index < dirtyCount; ++index) {
    const cef_rect_t& rect = dirtyRects[index];
    int32_t left = std::max(rect.x, 0), top = std::max(rect.y, 0);
    int32_t right = std::min<int64_t>(static_cast<int64_t>(rect.x) + rect.width, viewWidth);
    int32_t bottom = std::min<int64_t>(static_cast<int64_t>(rect.y) + rect.height, viewHeight);
    if (left >= right || top >= bottom) continue;
    size_t rowBytes = static_cast<size_t>(right - left) * 4;
    for (int32_t row = top; row < bottom; ++row) {
      size_t offset = (static_cast<size_t>(row) * viewWidth + left) * 4;
      std::memcpy(state->viewImage.data() + offset, source + offset, rowBytes);
    }
  }
}

// Lays the popup image over the page image at the last popup rectangle. Rows and columns outside
// the view are left out, so the widget shows exactly where the engine placed it.
void CompositePopup(CEFOffscreen* state) {
  // Each popup row spans width*4 bytes, plus 4 more when twice the scale is not whole. At scale
  // 1.25, 2.5 adds the padding; at 1.5, 3.0 adds none. Rows above the view start at -y, and
  // copying stops at the view's bottom or the image's end.
  const cef_rect_t& rect = state->lastPopupRect;
  if (state->viewImage.empty() || state->popupImage.empty() || rect.width <= 0 || rect.height <= 0) return;
  double twice = 2.0 * state->deviceScaleFactor;
  size_t stride = static_cast<size_t>(rect.width) * 4 + (twice != std::floor(twice) ? 4 : 0);
  int32_t skipLeft = rect.x < 0 ? -rect.x : 0;
  int32_t left = std::max(rect.x, 0);
  int32_t columns = std::min(rect.width - skipLeft, state->viewWidth - left);
  if (columns <= 0) return;
  size_t length = static_cast<size_t>(columns) * 4;
  for (int32_t row = rect.y < 0 ? -rect.y : 0; row < rect.height; ++row) {
    int64_t viewRow = static_cast<int64_t>(rect.y) + row;
    if (viewRow >= state->viewHeight) break;
    size_t source = row * stride + static_cast<size_t>(skipLeft) * 4;
    if (source + length > state->popupImage.size()) break;
    size_t destination = (static_cast<size_t>(viewRow) * state->viewWidth + left) * 4;
    std::memcpy(state->viewImage.data() + destination, state->popupImage.data() + source, length);
  }
}

// The task handle itself is used as this area, so the area lives exactly as long as the task.
struct ResizeTaskArea {
  void* handler;  // one reference, given back when the task is done or never ran
  const CEFOffscreenOwner* owner;
  cef_size_t size;
};

// The page's size is the window's content size: the skin window adds its frame around it (and
// reports the change), so a titled window does not lose its title bar's height from the page.
void SetWindowSize(void* skinWindow, const cef_size_t& size) {
  // The text scale factor is applied with rounding half up, so a 300-wide page at 1.25 gives a
  // 375-wide window.
  NativeWindowHandle native = SkinWindow_GetNativeHandle(skinWindow);
  double scale = 1.0;
  NativeWindow_GetTextScaleFactor(native, &scale);
  SkinWindow_SetSize(skinWindow, static_cast<int32_t>(size.width * scale + 0.5),
                     static_cast<int32_t>(size.height * scale + 0.5));
}

// True once done (no browser, or the page has content and the view took its size).
bool ResizeWhenHasContent(ResizeTaskArea* area) {
  // False means try again: there is no document yet and no history. When the page is ready,
  // auto-resize is disabled with the size as both bounds, and the window is resized around the
  // engine's notifications.
  cef_browser_t* browser = area->owner->GetBrowser(area->handler);
  if (browser == nullptr) return true;
  if (!browser->has_document(browser) && !browser->can_go_back(browser)) {
    CEFObject_Release(browser);
    return false;
  }
  cef_browser_host_t* host = browser->get_host(browser);
  CEFObject_Release(browser);
  if (host == nullptr) return true;
  host->set_auto_resize_enabled(host, 0, &area->size, &area->size);
  host->notify_move_or_resize_started(host);
  void* skinWindow = area->owner->SkinWindow(area->handler);
  if (skinWindow != nullptr) SetWindowSize(skinWindow, area->size);
  host->was_resized(host);
  ReleaseHost(host);
  return true;
}

// When the page is not ready, the task is reposted with an extra reference and keeps the handler
// for the next run. If the repost fails, or the resize is done, the handler is released.
void ExecuteResizeWhenHasContent(void* task, void* userArea) {
  ResizeTaskArea* area = static_cast<ResizeTaskArea*>(userArea);
  if (!ResizeWhenHasContent(area)) {
    // The engine takes the added reference, and drops it itself when it refuses the task.
    WebBrowserTask_AddRef(task);
    if (WebBrowserTask_Post(task)) return;
  }
  area->owner->Release(&area->handler);
}

// Runs for a task that never executed, giving back the handler reference.
void CancelResizeWhenHasContent(void*, void* userArea) {
  ResizeTaskArea* area = static_cast<ResizeTaskArea*>(userArea);
  if (area->handler != nullptr) area->owner->Release(&area->handler);
}

}  // namespace

// The result truncates toward zero: 15 at scale 1.5 gives 22.
void CEFOffscreen_LogicalToDevice(const CEFOffscreen* state, int32_t* value) {
  Debug_CheckPointer(state);
  *value = static_cast<int32_t>(*value * state->deviceScaleFactor);
}

// The result truncates toward zero: 23 at scale 1.5 gives 15.
void CEFOffscreen_DeviceToLogical(const CEFOffscreen* state, int32_t* value) {
  Debug_CheckPointer(state);
  *value = static_cast<int32_t>(*value / state->deviceScaleFactor);
}

// The view is reported as at least 1 by 1 even when there is no window, or the window has no size.
void CEFOffscreen_GetViewRect(void* skinWindow, cef_rect_t* rect) {
  int32_t width = 0, height = 0;
  if (skinWindow != nullptr) {
    NativeWindowHandle native = SkinWindow_GetNativeHandle(skinWindow);
    NativeWindow_GetWidth(native, &width);
    NativeWindow_GetHeight(native, &height);
  }
  *rect = cef_rect_t{0, 0, std::max(width, 1), std::max(height, 1)};
}

// Adds the window's screen origin, or 0 when there is no window, and always succeeds.
bool CEFOffscreen_GetScreenPoint(void* skinWindow, int32_t viewX, int32_t viewY, int32_t* screenX, int32_t* screenY) {
  int32_t x = 0, y = 0;
  if (skinWindow != nullptr) {
    NativeWindowHandle native = SkinWindow_GetNativeHandle(skinWindow);
    NativeWindow_GetX(native, &x);
    NativeWindow_GetY(native, &y);
  }
  *screenX = viewX + x;
  *screenY = viewY + y;
  return true;
}

// The scale is dpiX/96, so 144 gives 1.5. Scales below 1 or above 5, or equal to the current one
// within the tolerance, leave everything unchanged and return false. Otherwise the screen rects
// become the window's size.
bool CEFOffscreen_ApplyScreenDpi(CEFOffscreen* state, int32_t dpiX, int32_t windowWidth, int32_t windowHeight,
                                 cef_screen_info_t* info) {
  if (dpiX <= 0) return false;
  float scale = static_cast<float>(dpiX) / 96.0f;
  if (scale < 1.0f || scale > 5.0f || std::fabs(scale - info->device_scale_factor) <= kScaleEpsilon) return false;
  state->deviceScaleFactor = scale;
  info->device_scale_factor = scale;
  info->rect = cef_rect_t{0, 0, windowWidth, windowHeight};
  info->available_rect = info->rect;
  return true;
}

bool CEFOffscreen_GetScreenInfo(CEFOffscreen* state, NativeWindowHandle, cef_screen_info_t* info) {
  Debug_CheckPointer(info);
  // The platform's DPI query yields no value: the engine keeps its own and SetDPI gives the scale.
  return CEFOffscreen_ApplyScreenDpi(state, 0, 0, 0, info);
}

void CEFOffscreen_OnPopupShow(CEFOffscreen* state, cef_browser_host_t* host, bool show) {
  // Showing waits for OnPopupSize and a popup paint. Hiding clears the rectangle, frees the image
  // and asks for a view repaint without the popup.
  if (show) return;
  state->popupRect = cef_rect_t{};
  std::vector<uint8_t>().swap(state->popupImage);
  if (host != nullptr) host->invalidate(host, PET_VIEW);
}

void CEFOffscreen_OnPopupSize(CEFOffscreen* state, const cef_rect_t* rect) {
  // Converts the engine's logical rectangle to device pixels: x=100 at scale 1.5 becomes 150.
  float scale = state->deviceScaleFactor;
  state->popupRect = cef_rect_t{static_cast<int>(rect->x * scale), static_cast<int>(rect->y * scale),
                                static_cast<int>(rect->width * scale), static_cast<int>(rect->height * scale)};
}

// Keeps a full-size copy of the page. A new size, or a single dirty rectangle covering the whole
// view, copies the whole buffer; otherwise only dirty rows are copied. Popup paints fill an image
// sized from popupRect, and every paint re-composites the popup and reports the image.
void CEFOffscreen_OnPaint(CEFOffscreen* state, void* handler, cef_browser_host_t* host, cef_paint_element_type_t type,
                          size_t dirtyCount, const cef_rect_t* dirtyRects, const void* buffer, int32_t width,
                          int32_t height) {
  const uint8_t* source = static_cast<const uint8_t*>(buffer);
  // Negative sizes from the engine count as 0.
  width = std::max(width, 0);
  height = std::max(height, 0);
  size_t bufferBytes = static_cast<size_t>(width) * height * 4;
  if (type == PET_VIEW) {
    bool sizeChanged = width != state->viewWidth || height != state->viewHeight;
    bool wholeViewDirty = dirtyCount == 1 && SameRect(dirtyRects[0], cef_rect_t{0, 0, width, height});
    state->viewWidth = width;
    state->viewHeight = height;
    // A zero-size or missing buffer updates the dimensions but keeps the previous pixels.
    if (width > 0 && height > 0 && source != nullptr) {
      state->viewImage.resize(bufferBytes);
      if (sizeChanged || wholeViewDirty) std::memcpy(state->viewImage.data(), source, bufferBytes);
      else CopyDirtyRows(state, source, dirtyCount, dirtyRects);
    }
  } else if (type == PET_POPUP && state->popupRect.width > 0 && state->popupRect.height > 0 && source != nullptr) {
    // The rectangle is scaled by us, the buffer sized by the engine: never read past the buffer.
    size_t popupBytes = static_cast<size_t>(state->popupRect.width) * state->popupRect.height * 4;
    // Bytes beyond the engine's buffer stay zero.
    state->popupImage.assign(popupBytes, 0);
    std::memcpy(state->popupImage.data(), source, std::min(popupBytes, bufferBytes));
  }
  // Compositing after every paint keeps the popup on top of freshly copied page rows.
  CompositePopup(state);
  if (!SameRect(state->popupRect, state->lastPopupRect)) {
    // When a popup was already showing and its rectangle moved, the engine is asked for a new
    // popup paint.
    if (type == PET_VIEW && state->lastPopupRect.width > 0 && state->lastPopupRect.height > 0 && host != nullptr)
      host->invalidate(host, PET_POPUP);
    state->lastPopupRect = state->popupRect;
  }
  if (state->viewChange != nullptr)
    state->viewChange(handler, state->viewChangeUser, state->viewImage.data(),
                      static_cast<int32_t>(state->viewImage.size()), state->viewWidth, state->viewHeight);
}

void CEFOffscreen_AutoResizeLimits(int32_t configMinWidth, int32_t configMinHeight, int32_t screenWidth,
                                   int32_t screenHeight, cef_size_t* minimum, cef_size_t* maximum) {
  // A config minimum width of 200 becomes 256, a screen width of 0 becomes 32767, and a screen
  // height of 100 becomes 144.
  minimum->width = std::max(configMinWidth, kAutoResizeMinimumWidth);
  minimum->height = configMinHeight;
  maximum->width = screenWidth != 0 ? screenWidth : kAutoResizeUnknownScreenWidth;
  maximum->height = std::max(screenHeight, kAutoResizeMinimumMaxHeight);
}

bool CEFOffscreen_IsWindowResizable(void* skinWindow) {
  return skinWindow != nullptr && (SkinWindow_GetFrameKind(skinWindow) & kNativeWindowFrameResizable) != 0;
}

// The minimums are recorded so OnAutoResize can ignore sizes below them.
void CEFOffscreen_StartAutoResize(CEFOffscreen* state, void* skinWindow, cef_browser_host_t* host) {
  int32_t configMinWidth = 0, configMinHeight = 0, screenWidth = 0, screenHeight = 0;
  if (skinWindow != nullptr) {
    SkinWindow_GetDocumentMinSize(skinWindow, &configMinWidth, &configMinHeight);
    NativeWindowHandle native = SkinWindow_GetNativeHandle(skinWindow);
    NativeWindow_GetScreenWidth(native, &screenWidth);
    NativeWindow_GetScreenHeight(native, &screenHeight);
  }
  cef_size_t minimum{}, maximum{};
  CEFOffscreen_AutoResizeLimits(configMinWidth, configMinHeight, screenWidth, screenHeight, &minimum, &maximum);
  state->minWidth = minimum.width;
  state->minHeight = minimum.height;
  if (host != nullptr) host->set_auto_resize_enabled(host, 1, &minimum, &maximum);
}

// Acts only for fixed-size windows and sizes at or above the recorded minimums. The window is
// sized at once, and a task fixes the page's size once it has content. The return value is always
// false.
bool CEFOffscreen_OnAutoResize(void* handler, const CEFOffscreenOwner* owner, const cef_size_t* newSize) {
  CEFOffscreen* state = owner->State(handler);
  void* skinWindow = owner->SkinWindow(handler);
  if (skinWindow == nullptr || CEFOffscreen_IsWindowResizable(skinWindow)) return false;
  if (newSize->width < state->minWidth || newSize->height < state->minHeight) return false;
  SetWindowSize(skinWindow, *newSize);
  void* task = nullptr;
  if (!WebBrowserTask_Create(&task, static_cast<int32_t>(sizeof(ResizeTaskArea)), ExecuteResizeWhenHasContent,
                             CancelResizeWhenHasContent))
    return false;
  ResizeTaskArea* area = static_cast<ResizeTaskArea*>(task);
  // The task holds a handler reference until it finishes or is cancelled.
  area->handler = owner->AddRef(handler);
  area->owner = owner;
  area->size = *newSize;
  // The engine keeps the reference it is given; ours goes when this call ends.
  WebBrowserTask_AddRef(task);
  if (!WebBrowserTask_Post(task)) Log_Warning("The window's size could not be fixed: the engine refused the task");
  // Our own reference goes now; the one added above is the engine's.
  WebBrowserTask_Release(&task);
  return false;
}
