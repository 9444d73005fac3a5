// The back end without a display: message boxes answer their first (default) button and log their
// text; every other operation does nothing and says so at DEBUG, so a headless run never waits
// for a user who cannot be there.
#include <string>

#include "core/core.h"
#include "core/linux/nativeui-internal.h"

namespace {

// Menus still have to be something their callers can hold and hand back.
char g_headlessMenu;

// Initialisation has nothing to connect to, so it always succeeds and this back end can always be
// started.
bool Headless_Init() {
  return true;
}

void Headless_Remove() {}

// Handles pass through unchanged because there is no window system to map them to.
NativeWindowHandle Headless_ResolveWindow(NativeWindowHandle handle) {
  return handle;
}

// Succeeds with an empty title, so callers always get a defined string and never leftover buffer
// contents.
bool Headless_GetTitle(NativeWindowHandle, std::string* title) {
  NativeUI_LogHeadless("reading a window title");
  title->clear();
  return true;
}

bool Headless_SetTitle(NativeWindowHandle, const char*) {
  NativeUI_LogHeadless("setting a window title");
  return true;
}

// Succeeds with an all-zero rectangle, so callers always read a defined frame.
bool Headless_GetFrame(NativeWindowHandle, NativeRect* frame) {
  NativeUI_LogHeadless("reading a window frame");
  *frame = NativeRect{0, 0, 0, 0};
  return true;
}

// Unlike GetFrame, this returns false and writes nothing, so callers must not read width or height
// after the call.
bool Headless_GetContentSize(NativeWindowHandle, int32_t*, int32_t*) {
  NativeUI_LogHeadless("reading a window size");
  return false;
}

// Like GetContentSize, this returns false and leaves both outputs untouched.
bool Headless_GetScreenSize(NativeWindowHandle, int32_t*, int32_t*) {
  NativeUI_LogHeadless("reading the screen size");
  return false;
}

// Moving, sizing and centring report success, so layout code carries on as if the window had
// moved.
bool Headless_SetFrameOrigin(NativeWindowHandle, int32_t, int32_t) {
  NativeUI_LogHeadless("moving a window");
  return true;
}

bool Headless_SetFrame(NativeWindowHandle, const NativeRect*) {
  NativeUI_LogHeadless("sizing a window");
  return true;
}

bool Headless_CenterOnScreen(NativeWindowHandle) {
  NativeUI_LogHeadless("centring a window");
  return true;
}

// Zero insets in both directions, whatever style bits are passed, so nothing is added around a
// content area.
bool Headless_GetFrameInsets(NativeWindowHandle, uint32_t, int32_t* widthDelta, int32_t* heightDelta) {
  *widthDelta = 0;
  *heightDelta = 0;
  return true;
}

// No window is ever decorated, so no window has a title bar.
bool Headless_HasTitleBar(NativeWindowHandle) {
  return false;
}

// Both minimums are zero, so no lower bound is reported.
bool Headless_GetMinimumSize(NativeWindowHandle, int32_t* width, int32_t* height) {
  *width = 0;
  *height = 0;
  return true;
}

bool Headless_SetMinimumSize(NativeWindowHandle, int32_t, int32_t) {
  NativeUI_LogHeadless("setting a minimum window size");
  return true;
}

// No style bits are set, and SetStyleMask keeps nothing, so this is still 0 after any SetStyleMask
// call.
uint32_t Headless_GetStyleMask(NativeWindowHandle) {
  return 0;
}

bool Headless_SetStyleMask(NativeWindowHandle, uint32_t) {
  NativeUI_LogHeadless("setting a window frame");
  return true;
}

// Accepted silently, without the DEBUG line the other setters write.
bool Headless_SetClearBackground(NativeWindowHandle, bool) {
  return true;
}

// One function serves Show, Hide, Close, Minimize, Restore and Zoom in the table below. It cannot
// tell which one was asked for, so the log names all of them.
bool Headless_WindowAction(NativeWindowHandle) {
  NativeUI_LogHeadless("showing, hiding, closing or resizing a window");
  return true;
}

// Serves IsMinimized, IsZoomed and IsVisible: a window that is never displayed is none of these.
bool Headless_WindowQuery(NativeWindowHandle) {
  return false;
}

// Images are not counted here. Retain returns the same image and Release does nothing, so any
// order of Retain and Release calls stays balanced.
NativeImage Headless_RetainImage(NativeImage image) {
  return image;
}

void Headless_ReleaseImage(NativeImage) {}

bool Headless_SetApplicationIcon(NativeImage) {
  NativeUI_LogHeadless("setting the application icon");
  return true;
}

// A named system cursor counts as set, while an image cursor reports failure without a log line.
bool Headless_SetSystemCursor(const char*) {
  NativeUI_LogHeadless("setting the cursor");
  return true;
}

bool Headless_SetImageCursor(const char*) {
  return false;
}

// Returns at once without waiting for input. The message and informative text go to the INFO log,
// so the answer given is still on record.
int32_t Headless_RunAlert(const NativeAlertRequest* request) {
  Log_Info("Message box without a display, answered with its first button: %s: %s", request->messageText,
           request->informativeText);
  return kNativeAlertFirstButton;
}

// Every menu is the address of the same static byte. It is non-null, so callers that treat null as
// failure carry on, and release has nothing to free.
NativeMenu Headless_MenuCreate(const char*) {
  return &g_headlessMenu;
}

void Headless_MenuRelease(NativeMenu) {}

// Items are accepted but not kept. The count therefore stays 0, and getting, setting or removing
// an item fails for every index.
bool Headless_MenuAddItem(NativeMenu, const NativeMenuItemRequest*) {
  NativeUI_LogHeadless("adding a menu item");
  return true;
}

int32_t Headless_MenuGetItemCount(NativeMenu) {
  return 0;
}

bool Headless_MenuGetItem(NativeMenu, int32_t, NativeMenuItemInfo*) {
  return false;
}

bool Headless_MenuSetItemState(NativeMenu, int32_t, bool) {
  return false;
}

bool Headless_MenuRemoveItem(NativeMenu, int32_t) {
  return false;
}

// A fixed 128 x 128 size that succeeds, so code that draws the tile can still size its image.
bool Headless_TileGetSize(int32_t* width, int32_t* height) {
  *width = 128;
  *height = 128;
  return true;
}

bool Headless_TileDisplay(NativeDockTileView*, NativeImage) {
  NativeUI_LogHeadless("drawing the taskbar tile");
  return true;
}

// False is the cancelled answer. The chosen-path string stays untouched, so the caller's directory
// and name buffers keep their input values.
bool Headless_RunFilePanel(const NativeFilePanelRequest*, std::string*) {
  NativeUI_LogHeadless("a file panel (it counts as cancelled)");
  return false;
}

// False makes NativeNotify_Update and NativeNotify_Remove return false before any other
// notification call is made.
bool Headless_NotifyAvailable() {
  NativeUI_LogHeadless("a user notification");
  return false;
}

// Denied matches RequestAuthorization, which reports "not granted" with error 0.
int32_t Headless_NotifyAuthorizationStatus() {
  return kNativeNotifyDenied;
}

bool Headless_NotifyRequestAuthorization(bool* granted, int64_t* error) {
  *granted = false;
  *error = 0;
  return true;
}

// Unavailable rather than an error, so NativeNotify_Trigger returns false without logging one.
int32_t Headless_NotifyShow(const NativeNotifyContent*, uint32_t, uint32_t* shownId, int64_t* error) {
  *shownId = 0;
  *error = 0;
  return kNativeNotifyUnavailable;
}

bool Headless_NotifyClose(uint32_t) {
  return false;
}

// The null window it returns is accepted by SetFraction and Destroy, which do nothing with it. A
// ProgressWindow therefore still works from creation to deletion.
void* Headless_ProgressCreate(const char* title, const char*, const NativeProgressLayout*) {
  Log_Debug("No display: the progress window (%s) is not shown", title);
  return nullptr;
}

bool Headless_ProgressSetFraction(void*, double) {
  return true;
}

void Headless_ProgressDestroy(void*) {}

// Reports that no event was handled. ProgressWindow_Process ignores the result.
bool Headless_PumpOneEvent() {
  return false;
}

}  // namespace

// Declared extern in the back-end header, so this constant definition has external linkage.
constexpr NativeUIBackend kNativeUIHeadlessBackend = {
    .Name = "headless",
    .Init = Headless_Init,
    .Remove = Headless_Remove,
    .ResolveWindow = Headless_ResolveWindow,
    .GetTitle = Headless_GetTitle,
    .SetTitle = Headless_SetTitle,
    .GetFrame = Headless_GetFrame,
    .GetContentSize = Headless_GetContentSize,
    .GetScreenSize = Headless_GetScreenSize,
    .SetFrameOrigin = Headless_SetFrameOrigin,
    .SetFrame = Headless_SetFrame,
    .CenterOnScreen = Headless_CenterOnScreen,
    .GetFrameInsets = Headless_GetFrameInsets,
    .HasTitleBar = Headless_HasTitleBar,
    .GetMinimumSize = Headless_GetMinimumSize,
    .SetMinimumSize = Headless_SetMinimumSize,
    .GetStyleMask = Headless_GetStyleMask,
    .SetStyleMask = Headless_SetStyleMask,
    .SetClearBackground = Headless_SetClearBackground,
    .Show = Headless_WindowAction,
    .Hide = Headless_WindowAction,
    .Close = Headless_WindowAction,
    .Minimize = Headless_WindowAction,
    .IsMinimized = Headless_WindowQuery,
    .Restore = Headless_WindowAction,
    .Zoom = Headless_WindowAction,
    .IsZoomed = Headless_WindowQuery,
    .IsVisible = Headless_WindowQuery,
    .RetainImage = Headless_RetainImage,
    .ReleaseImage = Headless_ReleaseImage,
    .SetApplicationIcon = Headless_SetApplicationIcon,
    .SetSystemCursor = Headless_SetSystemCursor,
    .SetImageCursor = Headless_SetImageCursor,
    .RunAlert = Headless_RunAlert,
    .MenuCreate = Headless_MenuCreate,
    .MenuRelease = Headless_MenuRelease,
    .MenuAddItem = Headless_MenuAddItem,
    .MenuGetItemCount = Headless_MenuGetItemCount,
    .MenuGetItem = Headless_MenuGetItem,
    .MenuSetItemState = Headless_MenuSetItemState,
    .MenuRemoveItem = Headless_MenuRemoveItem,
    .TileGetSize = Headless_TileGetSize,
    .TileDisplay = Headless_TileDisplay,
    .RunFilePanel = Headless_RunFilePanel,
    .NotifyAvailable = Headless_NotifyAvailable,
    .NotifyAuthorizationStatus = Headless_NotifyAuthorizationStatus,
    .NotifyRequestAuthorization = Headless_NotifyRequestAuthorization,
    .NotifyShow = Headless_NotifyShow,
    .NotifyClose = Headless_NotifyClose,
    .ProgressCreate = Headless_ProgressCreate,
    .ProgressSetFraction = Headless_ProgressSetFraction,
    .ProgressDestroy = Headless_ProgressDestroy,
    .PumpOneEvent = Headless_PumpOneEvent,
};
