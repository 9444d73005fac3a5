// The window-system back end under the native user interface: the few primitives each operation
// needs, so that the mappings, arithmetic, throttling and menu building above them are the same on
// every back end. Implementations: GTK 3, headless (no display) and the tests' recording fake.
#pragma once

#include <cstdint>
#include <string>

#include "core/linux/nativedock.h"
#include "core/linux/nativeui.h"

// A rectangle in screen points from the top left.
struct NativeRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// Bits of a window's style mask.
enum NativeStyleMask : uint32_t {
  kNativeStyleTitled = 1,
  kNativeStyleClosable = 2,
  kNativeStyleMiniaturizable = 4,
  kNativeStyleResizable = 8,
};

enum NativeAlertStyle : int32_t {
  kNativeAlertStyleCritical = 0,
  kNativeAlertStyleWarning = 1,
  kNativeAlertStyleInformational = 2,
};

struct NativeAlertRequest {
  NativeAlertStyle style;
  const char* messageText;      // the caption: the alert's first, bold line
  const char* informativeText;  // the text below it
  const char* buttons[3];       // in the order default, cancel, other
  int32_t buttonCount;          // 0: the alert shows its single standard button
};

enum NativeMenuItemKind : int32_t {
  kNativeMenuItemPlain = 0,
  kNativeMenuItemSeparator = 1,
  kNativeMenuItemSubmenu = 2,
};

struct NativeMenuItemRequest {
  NativeMenuItemKind kind;
  const char* text;
  int64_t tag;
  NativeWindowHandle target;
  bool checked;
  NativeMenu submenu;  // kNativeMenuItemSubmenu: the item takes over the caller's reference
};

struct NativeMenuItemInfo {
  int64_t tag;
  NativeWindowHandle target;
  NativeMenu submenu;  // null when the item has none
};

enum NativeFilePanelKind : int32_t {
  kNativeFilePanelOpen = 0,
  kNativeFilePanelSave = 1,
  kNativeFilePanelFolder = 2,
};

struct NativeFilePanelRequest {
  NativeFilePanelKind kind;
  NativeWindowHandle parent;  // may be null
  const char* title;          // "" for the panel's own
  const char* directory;      // resolved; "" for the panel's own
  const char* name;           // "" for none
  bool canChooseFiles;
  bool canChooseDirectories;
  bool allowsMultipleSelection;
  bool canCreateDirectories;
  bool resolvesAliases;
};

enum NativeNotifySound : int32_t {
  kNativeNotifySoundNone = 0,
  kNativeNotifySoundDefault = 1,
  kNativeNotifySoundCritical = 2,
};

// A notification as the service gets it; texts are plain, already decoded.
struct NativeNotifyContent {
  const char* identifier;
  int32_t type;
  const char* title;
  const char* subtitle;  // null for none
  const char* body;
  const char* category;  // null for none
  NativeNotifySound sound;
  double relevance;
  bool active;  // interrupts the user (errors)
};

enum NativeNotifyOutcome : int32_t {
  kNativeNotifyShown = 0,
  kNativeNotifyUnavailable = 1,  // no notification service
  kNativeNotifyFailed = 2,       // the service refused; the error code says why
};

// The user's permission for notifications, as the service reports it.
enum NativeNotifyAuthorization : int32_t {
  kNativeNotifyNotDetermined = 0,
  kNativeNotifyDenied = 1,
  kNativeNotifyAuthorized = 2,
};

// The progress window's layout: content size and the text and bar frames, from the top left.
struct NativeProgressLayout {
  int32_t contentWidth;
  int32_t contentHeight;
  NativeRect text;
  NativeRect bar;
};

struct NativeUIBackend {
  const char* Name;
  // False when the back end cannot run here (no display); the interface then runs headless.
  bool (*Init)();
  void (*Remove)();

  // Windows. ResolveWindow gives the window of a widget (or the window itself).
  NativeWindowHandle (*ResolveWindow)(NativeWindowHandle handle);
  bool (*GetTitle)(NativeWindowHandle window, std::string* title);
  bool (*SetTitle)(NativeWindowHandle window, const char* title);
  bool (*GetFrame)(NativeWindowHandle window, NativeRect* frame);
  // False without content.
  bool (*GetContentSize)(NativeWindowHandle window, int32_t* width, int32_t* height);
  // False when the window is on no screen.
  bool (*GetScreenSize)(NativeWindowHandle window, int32_t* width, int32_t* height);
  // Places the frame's top left corner.
  bool (*SetFrameOrigin)(NativeWindowHandle window, int32_t x, int32_t y);
  bool (*SetFrame)(NativeWindowHandle window, const NativeRect* frame);
  bool (*CenterOnScreen)(NativeWindowHandle window);
  // What a frame of that style mask adds around a content size.
  bool (*GetFrameInsets)(NativeWindowHandle window, uint32_t styleMask, int32_t* widthDelta, int32_t* heightDelta);
  bool (*HasTitleBar)(NativeWindowHandle window);
  bool (*GetMinimumSize)(NativeWindowHandle window, int32_t* width, int32_t* height);
  bool (*SetMinimumSize)(NativeWindowHandle window, int32_t width, int32_t height);
  uint32_t (*GetStyleMask)(NativeWindowHandle window);
  bool (*SetStyleMask)(NativeWindowHandle window, uint32_t mask);
  // clear: no background and no shadow; otherwise the window colour and shadow, redisplayed.
  bool (*SetClearBackground)(NativeWindowHandle window, bool clear);
  bool (*Show)(NativeWindowHandle window);
  bool (*Hide)(NativeWindowHandle window);
  bool (*Close)(NativeWindowHandle window);
  bool (*Minimize)(NativeWindowHandle window);
  bool (*IsMinimized)(NativeWindowHandle window);
  bool (*Restore)(NativeWindowHandle window);
  bool (*Zoom)(NativeWindowHandle window);
  bool (*IsZoomed)(NativeWindowHandle window);
  bool (*IsVisible)(NativeWindowHandle window);

  // Images, the application icon and the cursor (for every window of the application).
  NativeImage (*RetainImage)(NativeImage image);
  void (*ReleaseImage)(NativeImage image);
  bool (*SetApplicationIcon)(NativeImage image);
  // A cursor of the system by its name; false when the system has none of that name.
  bool (*SetSystemCursor)(const char* name);
  // A cursor from an image file, with the hot spot of the current cursor; false when it won't load.
  bool (*SetImageCursor)(const char* path);

  // Runs the alert modally: 1000 + the button's index, or another value when dismissed.
  int32_t (*RunAlert)(const NativeAlertRequest* request);

  // Menus: a new menu holds one reference, released with MenuRelease.
  NativeMenu (*MenuCreate)(const char* title);
  void (*MenuRelease)(NativeMenu menu);
  bool (*MenuAddItem)(NativeMenu menu, const NativeMenuItemRequest* item);
  int32_t (*MenuGetItemCount)(NativeMenu menu);
  bool (*MenuGetItem)(NativeMenu menu, int32_t index, NativeMenuItemInfo* info);
  bool (*MenuSetItemState)(NativeMenu menu, int32_t index, bool on);
  bool (*MenuRemoveItem)(NativeMenu menu, int32_t index);

  // The taskbar tile: its size, and showing it (drawn by NativeDockTileView_DrawRect).
  bool (*TileGetSize)(int32_t* width, int32_t* height);
  bool (*TileDisplay)(NativeDockTileView* view, NativeImage applicationIcon);

  // Runs a file panel modally; on confirmation the chosen path (file-system form) and true.
  bool (*RunFilePanel)(const NativeFilePanelRequest* request, std::string* chosen);

  // Notifications. Show replaces the shown notification replacesId (0 for none) and gives the
  // service's id for the new one; error receives the service's code on kNativeNotifyFailed.
  bool (*NotifyAvailable)();
  int32_t (*NotifyAuthorizationStatus)();
  bool (*NotifyRequestAuthorization)(bool* granted, int64_t* error);
  int32_t (*NotifyShow)(const NativeNotifyContent* content, uint32_t replacesId, uint32_t* shownId, int64_t* error);
  bool (*NotifyClose)(uint32_t shownId);

  // The progress window.
  void* (*ProgressCreate)(const char* title, const char* text, const NativeProgressLayout* layout);
  bool (*ProgressSetFraction)(void* progress, double fraction);
  void (*ProgressDestroy)(void* progress);
  // Dispatches at most one pending user-interface event without waiting.
  bool (*PumpOneEvent)();
};

extern const NativeUIBackend kNativeUIGtkBackend;
extern const NativeUIBackend kNativeUIHeadlessBackend;

// Test hook: the back end NativeUI_Init starts (null: GTK). Takes effect at the next NativeUI_Init.
bool NativeUI_SetBackend(const NativeUIBackend* backend);
