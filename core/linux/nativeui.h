// The native user interface: window geometry, state, titles, icons, cursor and frame style, modal
// message boxes, menus built from a Dictionary, the taskbar progress, file panels, user
// notifications and the progress window, over a window-system back end (GTK 3 here).
//
// Every operation runs on the main thread (others abort). Without a display NativeUI_Init still
// succeeds and the interface runs headless: message boxes answer their default button and log
// their text, the other operations do nothing and say so at DEBUG.
#pragma once

#include <cstdint>

#include "core/notification.h"

// A platform window (GtkWindow*) or a widget inside one (GtkWidget*), whose window is meant.
typedef void* NativeWindowHandle;
// A platform image (GdkPixbuf*); the calls borrow it, the dock tile keeps its own reference.
typedef void* NativeImage;
// A platform menu (GtkMenu*).
typedef void* NativeMenu;

// Frame flags; Resizable may be or-ed with the others.
enum NativeWindowFrame : int32_t {
  kNativeWindowFrameNormal = 0,
  kNativeWindowFrameBorderless = 1,
  kNativeWindowFramePopup = 2,
  kNativeWindowFrameResizable = 4,
};

// Cursor codes, in the order of NativeWindow_CursorStringTable.
enum NativeCursor : int32_t {
  kNativeCursorAuto = 0,
  kNativeCursorDefault = 1,
  kNativeCursorCrosshair = 2,
  kNativeCursorAllScroll = 3,
  kNativeCursorHelp = 4,
  kNativeCursorMove = 5,
  kNativeCursorNoDrop = 6,
  kNativeCursorNotAllowed = 7,
  kNativeCursorPointer = 8,
  kNativeCursorProgress = 9,
  kNativeCursorText = 10,
  kNativeCursorWait = 11,
  kNativeCursorNResize = 12,
  kNativeCursorNEResize = 13,
  kNativeCursorNESWResize = 14,
  kNativeCursorNSResize = 15,
  kNativeCursorNWResize = 16,
  kNativeCursorNWSEResize = 17,
  kNativeCursorEResize = 18,
  kNativeCursorEWResize = 19,
  kNativeCursorSResize = 20,
  kNativeCursorSEResize = 21,
  kNativeCursorSWResize = 22,
  kNativeCursorWResize = 23,
};

struct NativeWindowStringRow {
  int32_t value;
  const char* name;
};

constexpr int32_t kNativeWindowFrameCount = 4;
constexpr int32_t kNativeCursorCount = 24;
extern const NativeWindowStringRow NativeWindow_FrameStringTable[kNativeWindowFrameCount];
extern const NativeWindowStringRow NativeWindow_CursorStringTable[kNativeCursorCount];

// The message-box style word: bits 0-3 the buttons, bits 4-7 the icon, higher bits ignored.
typedef uint32_t NativeMessageBoxStyle;
enum NativeMessageBoxStyleBits : uint32_t {
  kNativeMessageBoxOk = 0x0,
  kNativeMessageBoxOkCancel = 0x1,
  kNativeMessageBoxYesNoCancel = 0x3,
  kNativeMessageBoxYesNo = 0x4,
  kNativeMessageBoxButtonMask = 0xF,
  kNativeMessageBoxIconCritical = 0x10,
  kNativeMessageBoxIconWarning = 0x30,
  kNativeMessageBoxIconMask = 0xF0,
};

typedef int32_t NativeMessageBoxResult;
enum NativeMessageBoxResults : int32_t {
  kNativeMessageBoxResultOk = 1,
  kNativeMessageBoxResultCancel = 2,
  kNativeMessageBoxResultYes = 6,
  kNativeMessageBoxResultNo = 7,
};

typedef NativeMessageBoxResult (*NativeMessageBoxCallback)(NativeWindowHandle window, const char* text,
                                                           const char* caption, NativeMessageBoxStyle style);

// The alert functions behind the default box. Alert types: 0 critical, 3 informational, any
// other a warning. Button titles may be null (not shown).
struct AlertStdCFStringAlertParamRec {
  const char* defaultText;
  const char* cancelText;
  const char* otherText;
};
typedef struct NativeAlert* NativeAlertRef;
// Responses of RunStandardAlert: the first button 1000, the second 1001, the third 1002; 1 is
// the default return; anything else means the alert was dismissed without a button.
constexpr int32_t kNativeAlertFirstButton = 1000;
constexpr int32_t kNativeAlertSecondButton = 1001;
constexpr int32_t kNativeAlertThirdButton = 1002;
constexpr int32_t kNativeAlertDefaultReturn = 1;

int32_t CreateStandardAlert(int32_t alertType, const char* message, const char* informativeText,
                            const AlertStdCFStringAlertParamRec* parameters, NativeAlertRef* outAlert);
// Runs the alert modally, stores its 16-bit response and releases it. The filter is not used.
int32_t RunStandardAlert(NativeAlertRef alert, void* filter, int16_t* outItem);

// Start and end (main thread).
bool NativeUI_Init();
bool NativeUI_Remove();
bool NativeUI_MessageBoxOverride(NativeMessageBoxCallback callback);
// The abort hook NativeUI_Init installs: shows the abort text unless the debug word has 0x10.
void NativeUI_AbortOverride(const char* file, int32_t line, const char* text);
// Whether NativeUI_Init found no display and the interface runs headless.
bool NativeUI_IsHeadless();
// The application's menu held process-wide between NativeUI_Init and NativeUI_Remove (the dock
// menu), to which skin windows add their entries; null outside that span.
NativeMenu NativeUI_GetDockMenu();

// The notification sender of a window's menu selections ("SkinWindow" "ContextMenuSelect"): the
// skin installs a function that names its window; without one the selection is fired with no
// sender (Global). Writes the sender into the buffer and returns true, or false for none.
typedef bool (*NativeWindowSenderFunction)(NativeWindowHandle window, char* sender, int32_t size);
bool NativeUI_WindowSenderOverride(NativeWindowSenderFunction function);

// Test hooks: the clock of the taskbar throttle and the progress window (milliseconds; null
// restores Time_GetCycleCount).
typedef uint64_t (*NativeUIClockFunction)();
bool NativeUI_SetClockHook(NativeUIClockFunction clock);

// Message boxes.
NativeMessageBoxResult NativeWindow_MessageBox(NativeWindowHandle window, const char* text, const char* caption,
                                               NativeMessageBoxStyle style);
NativeMessageBoxResult NativeWindow_MessageBoxDefault(NativeWindowHandle window, const char* text,
                                                      const char* caption, NativeMessageBoxStyle style);

// Window operations: the window (or the window of a widget) first; a null window or output
// pointer aborts "Pointer is NULL". Coordinates are screen points from the top left.
bool NativeWindow_GetTitle(NativeWindowHandle window, char16_t* buffer, int32_t capacity);
bool NativeWindow_GetTitleUtf8(NativeWindowHandle window, char* buffer, int32_t capacity);
bool NativeWindow_SetTitle(NativeWindowHandle window, const char16_t* title);
bool NativeWindow_SetTitleUtf8(NativeWindowHandle window, const char* title);
// The frame's left and top edge.
bool NativeWindow_GetX(NativeWindowHandle window, int32_t* x);
bool NativeWindow_GetY(NativeWindowHandle window, int32_t* y);
// The content's size; 0 without content.
bool NativeWindow_GetWidth(NativeWindowHandle window, int32_t* width);
bool NativeWindow_GetHeight(NativeWindowHandle window, int32_t* height);
// The size of the window's screen; 0 when it is on none.
bool NativeWindow_GetScreenWidth(NativeWindowHandle window, int32_t* width);
bool NativeWindow_GetScreenHeight(NativeWindowHandle window, int32_t* height);
// Places the frame's left edge at x and the content's top edge at y.
bool NativeWindow_Move(NativeWindowHandle window, int32_t x, int32_t y);
// The outer (frame) size; the top left corner stays.
bool NativeWindow_Size(NativeWindowHandle window, int32_t width, int32_t height);
bool NativeWindow_Center(NativeWindowHandle window, NativeWindowHandle parent);
bool NativeWindow_AdjustWindowSize(NativeWindowHandle window, int32_t* x, int32_t* y, int32_t* width,
                                   int32_t* height);
bool NativeWindow_GetFrameOffset(NativeWindowHandle window, int32_t width, int32_t height, int32_t* widthDelta,
                                 int32_t* heightDelta);
bool NativeWindow_SetMinimumWidth(NativeWindowHandle window, int32_t width);
bool NativeWindow_SetMinimumHeight(NativeWindowHandle window, int32_t height);
bool NativeWindow_GetMinimumWidth(NativeWindowHandle window, int32_t* width);
bool NativeWindow_GetMinimumHeight(NativeWindowHandle window, int32_t* height);
bool NativeWindow_GetFrame(NativeWindowHandle window, int32_t* frame);
bool NativeWindow_SetFrame(NativeWindowHandle window, int32_t frame);
bool NativeWindow_GetResizable(NativeWindowHandle window, uint8_t* resizable);
bool NativeWindow_SetResizable(NativeWindowHandle window, bool resizable);
bool NativeWindow_Show(NativeWindowHandle window);
bool NativeWindow_Hide(NativeWindowHandle window);
bool NativeWindow_Close(NativeWindowHandle window);
bool NativeWindow_Minimize(NativeWindowHandle window);
bool NativeWindow_IsMinimized(NativeWindowHandle window);
bool NativeWindow_Restore(NativeWindowHandle window);
// Zooms: a maximised window returns to its own size.
bool NativeWindow_Maximize(NativeWindowHandle window);
bool NativeWindow_IsMaximized(NativeWindowHandle window);
bool NativeWindow_IsVisible(NativeWindowHandle window);
bool NativeWindow_SetBigIcon(NativeWindowHandle window, NativeImage image);
bool NativeWindow_GetBigIcon(NativeWindowHandle window, NativeImage* image);
bool NativeWindow_GetDefaultIcon(NativeWindowHandle window, NativeImage* image);
bool NativeWindow_SetCursor(NativeWindowHandle window, int32_t cursor);
bool NativeWindow_SetSmallIcon(NativeWindowHandle window, NativeImage image);
bool NativeWindow_SetCanActivate(NativeWindowHandle window, bool canActivate);
bool NativeWindow_BringToForeground(NativeWindowHandle window);
bool NativeWindow_GetScreenDPI(NativeWindowHandle window);
bool NativeWindow_GetTextScaleFactor(NativeWindowHandle window, double* factor);
bool NativeWindow_SendData(NativeWindowHandle window, const char* data);
bool NativeWindow_GetClientWidth(NativeWindowHandle window, int32_t* width);
bool NativeWindow_GetClientHeight(NativeWindowHandle window, int32_t* height);

// The taskbar (dock tile): -2 no bar, -1 animated stripes, 0-100 a bar; other values give false.
bool NativeTaskbar_SetProgress(NativeWindowHandle window, int32_t value);
bool NativeTaskbar_SetOverlayIcon(NativeWindowHandle window, NativeImage image);
// Redraws the tile when due (at most eight times a second); the skin calls it on every pass.
bool NativeTaskbar_Refresh();

// Translations; unknown values give "Normal" / "auto", unknown names 0. A null name aborts.
const char* NativeWindow_TranslateFrame(int32_t value);
int32_t NativeWindow_TranslateFrameString(const char* name);
const char* NativeWindow_TranslateCursor(int32_t code);
int32_t NativeWindow_TranslateCursorString(const char* name);

// Menus. The list holds entries {"id", "text", "checked", "subMenu"}; a text beginning with '-' is a
// separator. The entries go into the dock menu when there is one (also stored into *menu), else
// into *menu (a new menu when it is null). The reserved arguments are not read.
bool NativeWindow_CreateMenuFromDictionary(NativeWindowHandle window, void* list, void* reserved1,
                                           void* reserved2, NativeMenu* menu);
bool NativeWindow_CreateSubMenuFromDictionary(NativeWindowHandle window, NativeMenu menu, void* list,
                                              void* reserved1, void* reserved2);
bool NativeWindow_SetMenuSelected(NativeMenu menu, int64_t id, bool checked);
bool NativeWindow_ClearDockItems(NativeWindowHandle window);
bool NativeWindow_DeleteMenu(NativeMenu* menu);

// File panels: true when the user confirmed. A null output buffer aborts "Pointer is NULL".
// The four further arguments of the load and save panels are not read on this platform.
bool NativeChooser_GetLoadFilename(NativeWindowHandle parent, const char* title, char* directory,
                                   int32_t directoryCapacity, char* name, int32_t nameCapacity, int32_t unused1,
                                   int32_t unused2, const char* unused3, const char* unused4);
bool NativeChooser_GetSaveFilename(NativeWindowHandle parent, const char* title, char* directory,
                                   int32_t directoryCapacity, char* name, int32_t nameCapacity, int32_t unused1,
                                   int32_t unused2, const char* unused3, const char* unused4);
bool NativeChooser_GetNewDirectory(NativeWindowHandle parent, const char* title, char* path, int32_t capacity,
                                   const char* startDirectory);

// User notifications, known by the caller's id: raising an id again replaces its notification.
enum NativeNotifyType : int32_t {
  kNativeNotifyInformation = 0,
  kNativeNotifyWarning = 1,
  kNativeNotifyError = 2,
};
// The answer of a permission request: granted, and the error code (0 for none).
typedef void (*NativeNotifyAuthorizationHandler)(bool granted, int64_t errorCode);

bool NativeNotify_Update(NativeWindowHandle window, int32_t id, void* reserved, int32_t type, const char* title,
                         const char* text);
bool NativeNotify_Remove(NativeWindowHandle window, int32_t id);
bool NativeNotify_Add();
bool NativeNotify_RequestAuthorization(NativeNotifyAuthorizationHandler handler);

// The progress window of the self-update: a message and a bar, kept responsive by a process
// observer of the notification center.
struct ProgressWindow;
bool ProgressWindow_Create(ProgressWindow** out, const char* title, const char* text);
bool ProgressWindow_SetProgress(ProgressWindow* window, double fraction);
bool ProgressWindow_Delete(ProgressWindow** window);
bool ProgressWindow_Process(void* user, const char* type, const char* notification, const char* sender, void* info);
