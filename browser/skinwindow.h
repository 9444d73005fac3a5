// A skin window: one top-level platform window whose content is a browser view showing a page of
// the skin. Owns the window's configuration, its life (SkinWindow_Process), the load time-out and
// the orderly close, and announces what happens to it as "SkinWindow" notifications.
//
// States (field state) and the function behind each edge:
//   0 configured ──SkinWindow_Process (view exists, Navigate issued)──▶ 1 navigated
//   0, 1 ──SkinWindow_Process (load time-out)──▶ 3 tearing down
//   1 ──SkinWindow_NativeClose (the platform close, SkinWindow_Close, the close timer)──▶ 3
//   3 ──SkinWindow_Process (view torn down)──▶ 4 finished (Process answers false)
#pragma once

#include <cstdint>
#include <string>

#include "core/core-class.h"
#include "core/memstream.h"
#include "core/linux/nativeui.h"
#include "skin/skinapp.h"
#include "skin/skinwindowscript.h"

constexpr ClassTag kSkinWindowTag = 0xC65DA205;

enum SkinWindowState : int32_t {
  kSkinWindowConfigured = 0,
  kSkinWindowNavigated = 1,
  kSkinWindowTearingDown = 3,
  kSkinWindowFinished = 4,
};

// A close that finds the page's native instances alive retries this often, and gives up waiting
// (closing anyway) after kSkinWindowCloseWaitSeconds: no window keeps the program from ending.
constexpr double kSkinWindowCloseRetrySeconds = 0.25;
constexpr double kSkinWindowCloseWaitSeconds = 30.0;
constexpr int32_t kSkinWindowTitleSize = 320;
constexpr int32_t kSkinWindowUrlSize = 8192;

// The platform window behind a skin window (GTK on this platform; a fake in tests). Everything else
// the window does to it goes through the NativeWindow_* functions.
struct SkinWindowNativeInterface {
  // A hidden platform window whose content is width x height, for the skin window.
  bool (*Create)(void* skinWindow, int32_t width, int32_t height, NativeWindowHandle* window);
  // Replaces the content by an empty view and closes the platform window (it is not released).
  bool (*Close)(NativeWindowHandle window);
  void (*Release)(NativeWindowHandle window);

  // Sprite sheets: image bytes (PNG, BMP, GIF, JPEG, ...) decoded into an image with its pixel
  // size; a new image holding a copy of a rectangle of one; and releasing either.
  bool (*DecodeImage)(const void* bytes, int32_t size, NativeImage* image, int32_t* width, int32_t* height);
  NativeImage (*CutImage)(NativeImage image, int32_t x, int32_t y, int32_t width, int32_t height);
  void (*ReleaseImage)(NativeImage image);

  // Script-driven moving and resizing from pointer positions on the screen (top-left origin).
  bool (*GetPointer)(NativeWindowHandle window, int32_t* x, int32_t* y);
  bool (*BeginMove)(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
  bool (*BeginSize)(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
  // One step of the move or resize under way; false when none is.
  bool (*PointerMoved)(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
  // Ends either (EndMove fired for a move); false when none was under way.
  bool (*PointerReleased)(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);

  // The smallest content the window (and the window manager) may give the page.
  bool (*SetMinimumSize)(NativeWindowHandle window, int32_t width, int32_t height);
  // The content as it is drawn now, encoded in the format (SkinWindowImageFormat).
  bool (*CaptureContent)(NativeWindowHandle window, int32_t format, std::string* data);
};
// Copies the table; null empties it (LoadConfig then fails with a logged error).
bool SkinWindow_SetNativeInterface(const SkinWindowNativeInterface* table);

// The window module's table for the skin application (SkinApp_SetWindowInterface).
const SkinAppWindowInterface* SkinWindow_GetAppInterface();

bool SkinWindow_Init(const char* name);
bool SkinWindow_Remove();
bool SkinWindow_Locate();

bool SkinWindow_Create(void** window);
void* SkinWindow_AddRef(void* window);
int32_t SkinWindow_Release(void** window);
// Merges the WindowConfig dictionary over the defaults, builds the platform window and embeds the view.
bool SkinWindow_LoadConfig(void* window, void* document);
// One step of the state machine; false once the window has finished.
bool SkinWindow_Process(void* window);

// The platform's close (close button, the close timer): the orderly closing procedure.
bool SkinWindow_NativeClose(void* window);
// A script's close: the same procedure, its notifications carrying frameNotification false.
bool SkinWindow_Close(void* window);

bool SkinWindow_GetInstanceId(void* window, char* buffer, int32_t size);
bool SkinWindow_GetConfig(void* window, const char* key, const char* defaultValue, char* buffer, int32_t size);
bool SkinWindow_GetConfigHandle(void* window, void** config);
bool SkinWindow_GetPopupFrame(void* window, char* buffer, int32_t size);
NativeWindowHandle SkinWindow_GetNativeHandle(void* window);
void* SkinWindow_GetBrowser(void* window);
int32_t SkinWindow_GetState(void* window);
bool SkinWindow_GetMinSize(void* window, int32_t* width, int32_t* height);
// "minWidth" and "minHeight" as the loaded window configuration gives them, 0 where it gives none
// (the window's own minimum above has defaults and is at least 1).
bool SkinWindow_GetDocumentMinSize(void* window, int32_t* width, int32_t* height);
int32_t SkinWindow_GetFrameKind(void* window);
// The frame named as in the configuration ("Normal", …), applied to the window when it has one.
bool SkinWindow_SetFrameKind(void* window, const char* name);
bool SkinWindow_IsPopup(void* window);

// The page's flags (through the script object).
bool SkinWindow_SetLoaded(void* window, bool loaded);
bool SkinWindow_SetCanClose(void* window, bool canClose);
bool SkinWindow_GetFrameNotification(void* window);

// Page load failed: closable at once, normal frame, the page's instances removed.
bool SkinWindow_SetReadyEmergencyClose(void* window);
// A page starts loading: the previous page's instances are removed.
bool SkinWindow_EmergencyLeave(void* window);

// A script's minimise, maximise (saving the frame to restore) and restore; false when the window's
// flags refuse it (canMinimize, canMaximize, an already maximised window).
bool SkinWindow_Minimize(void* window);
bool SkinWindow_Maximize(void* window);
bool SkinWindow_Restore(void* window);

// Announcements of the platform window ("SkinWindow" notifications; Move and Size carry the
// window's frameNotification). EndMove carries the start point and the pointer's distance from it.
bool SkinWindow_FireMove(void* window, int32_t x, int32_t y);
bool SkinWindow_FireSize(void* window, int32_t width, int32_t height);
bool SkinWindow_FireEndMove(void* window, int32_t x, int32_t y, int32_t deltaX, int32_t deltaY);
bool SkinWindow_FireViewChange(void* window);
bool SkinWindow_FireMouseLeave(void* window);
// "Minimize", "Maximize" or "Restore" with frameNotification.
bool SkinWindow_FireFrameState(void* window, const char* notification);

bool SkinWindow_ExecuteScript(void* window, const char* first, const char* second);

// ---- The window's dialog queue ---------------------------------------------------------------

// The dialog module's operations, installed by the program at start-up. A window made while none
// is installed has no dialog object, and its page's dialog requests fail.
struct SkinWindowDialogInterface {
  bool (*Create)(void** dialog);
  bool (*SetUseThread)(void* dialog, bool useThread);
  bool (*SetUseNativeHandle)(void* dialog, bool useNativeHandle);
  bool (*SetSkinWindowHandle)(void* dialog, void* window);
  int32_t (*Release)(void** dialog);
};
// Copies the table; null puts the skin's own dialog class back.
bool SkinWindow_SetDialogInterface(const SkinWindowDialogInterface* table);
// The window's dialog object (run at once on the main thread, without a parent), or null.
void* SkinWindow_GetDialog(void* window);

// ---- Engine hooks: cursor changes and the screen size used by centring ------------------------

typedef bool (*SkinWindowCursorChangeCallback)(void* window, void* user, const char* cursor);
typedef bool (*SkinWindowViewportSizeCallback)(void* window, void* user, int32_t* width, int32_t* height);
bool SkinWindow_SetCursorChangeCallback(void* window, void* user, SkinWindowCursorChangeCallback callback);
bool SkinWindow_SetViewportSizeCallback(void* window, void* user, SkinWindowViewportSizeCallback callback);

// The installed cursor-change callback gets the name; without one the named cursor is set while the
// window is visible (false when it is not).
bool SkinWindow_SetCursor(void* window, const char* cursor);
// Centres the window on its screen (or the engine's viewport) when canMove; false when no screen
// size can be had.
bool SkinWindow_Center(void* window);

// ---- Flags ------------------------------------------------------------------------------------

// The Boolean flags (SkinWindowFlag, shared with the script class), read and written by flag.
bool SkinWindow_GetFlag(void* window, SkinWindowFlag flag, bool* value);
bool SkinWindow_SetFlag(void* window, SkinWindowFlag flag, bool value);
bool SkinWindow_IsActivated(void* window);
bool SkinWindow_IsLoaded(void* window);
// Negative values become 0; the stored minimum and the platform window's minimum content size.
bool SkinWindow_SetMinSize(void* window, int32_t width, int32_t height);

// ---- Script-requested frame changes (their own notifications carry frameNotification false) ----

// Ordered in: Show fired when the window was hidden; with canShow false the window is only hidden.
bool SkinWindow_Show(void* window);
// Ordered out: Hide fired when the window was visible.
bool SkinWindow_Hide(void* window);
// The content size; false for a negative value. Never below the minimum size.
bool SkinWindow_SetSize(void* window, int32_t width, int32_t height);
// The frame's top left corner; ignored (false) while canMove is false.
bool SkinWindow_SetOrigin(void* window, int32_t x, int32_t y);

// A script-driven move or resize following the pointer until the left button is released.
bool SkinWindow_BeginMove(void* window);
bool SkinWindow_BeginSize(void* window);

// ---- What the platform window reports --------------------------------------------------------

// The window became (or stopped being) the main window: Activate / Deactivate.
bool SkinWindow_NotifyActivated(void* window, bool activated);
// The computer goes to sleep or wakes: Sleep / Wake on every skin window.
bool SkinWindow_NotifySleepAll(bool sleeping);
// The platform window's frame (x, y) and content size now: Move and Size for what changed since
// the last report. A content below the minimum size is answered with the minimum, which the
// platform window then applies.
bool SkinWindow_NotifyFrame(void* window, int32_t x, int32_t y, int32_t* width, int32_t* height);

// ---- Input from an engine's view (forwarded to the facade; true) ----------------------------

bool SkinWindow_SimulateKeyDown(void* window, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers);
bool SkinWindow_SimulateKeyUp(void* window, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers);
bool SkinWindow_SimulateCharacter(void* window, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers);
// Also one step of a script-driven move or resize under way.
bool SkinWindow_SimulateMouseMove(void* window, int32_t x, int32_t y, int32_t modifiers, bool leave);
bool SkinWindow_SimulateMouseDown(void* window, int32_t x, int32_t y, int32_t modifiers);
// With the left-button bit, also ends a script-driven move (EndMove) or resize.
bool SkinWindow_SimulateMouseUp(void* window, int32_t x, int32_t y, int32_t modifiers);
bool SkinWindow_SimulateMouseWheel(void* window, int32_t x, int32_t y, int32_t delta);
bool SkinWindow_SimulateUndo(void* window);
bool SkinWindow_SimulateRedo(void* window);
bool SkinWindow_SimulateCut(void* window);
bool SkinWindow_SimulateCopy(void* window);
bool SkinWindow_SimulatePaste(void* window);
bool SkinWindow_SimulateSelectAll(void* window);

// ---- Icons from the sprite sheet ------------------------------------------------------------

// The rectangle of the sprite sheet becomes the application's (dock) icon / the taskbar overlay;
// a width or height below 1 clears it. False for a negative value, no sprite sheet, or a
// rectangle outside the sheet.
bool SkinWindow_SetBigIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetTaskbarOverlay(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
// These only check the same conditions: this platform shows no such icons.
bool SkinWindow_SetSmallIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetNotificationAreaIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_HasSpriteSheet(void* window);
bool SkinWindow_GetSmallIcon(void* window, NativeImage* image);
bool SkinWindow_GetBigIcon(void* window, NativeImage* image);
bool SkinWindow_GetDefaultIcon(void* window, NativeImage* image);

// ---- The context (dock) menu -------------------------------------------------------------------

// Replaces the window's menu entries by those of the JSON list; false when the text does not parse.
bool SkinWindow_SetContextMenu(void* window, const char* json);
// The same from a list already read (a Dictionary list of entries).
bool SkinWindow_SetContextMenuList(void* window, void* list);
bool SkinWindow_SetContextMenuSelect(void* window, int32_t id, bool select);

// ---- Pictures of the content ------------------------------------------------------------------

enum SkinWindowImageFormat : int32_t {
  kSkinWindowImagePng = 0,
  kSkinWindowImageBmp,
  kSkinWindowImageGif,
  kSkinWindowImageJpeg,
  kSkinWindowImageJpeg2000,
  kSkinWindowImageTiff,
};
// "bmp", "jpg", "jp2", "gif", "tiff" (without regard to case); anything else, or none, PNG.
int32_t SkinWindow_ImageFormatFromExtension(const char* extension);
// The content in the format the path's extension names, written to the path.
bool SkinWindow_SaveImage(void* window, const char* path);
// The same data written into the stream at offset, which grows to fit.
bool SkinWindow_SaveImageBuffer(void* window, const char* extension, int32_t offset, MemoryStream stream);
