// The native user interface: process-wide state and start-up, message boxes and the abort hook,
// window geometry and frame styles, the cursor, the taskbar tile and menus built from a Dictionary,
// all over the back end chosen at NativeUI_Init.
#include "core/linux/nativeui.h"

#include <atomic>
#include <new>
#include <string>

#include "core/appbundle.h"
#include "core/core-memory.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/nativedock.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/time.h"

// Each row pairs a frame value with its name. NativeWindow_TranslateFrame and
// NativeWindow_TranslateFrameString search the rows in order, and row 0 supplies the name for any
// value that has no row.
const NativeWindowStringRow NativeWindow_FrameStringTable[kNativeWindowFrameCount] = {
    {kNativeWindowFrameNormal, "Normal"},
    {kNativeWindowFramePopup, "Popup"},
    {kNativeWindowFrameBorderless, "Borderless"},
    {kNativeWindowFrameResizable, "Resizable"},
};

// The row index equals the cursor code, in the same order as kSystemCursorNames. Each name serves
// two uses: a case-insensitive lookup key, and the file stem of the image NativeWindow_SetCursor
// looks for. For example, code 4 gives "help", so the image is "help.png".
const NativeWindowStringRow NativeWindow_CursorStringTable[kNativeCursorCount] = {
    {0, "auto"},       {1, "default"},      {2, "crosshair"},    {3, "allscroll"},    {4, "help"},
    {5, "move"},       {6, "nodrop"},       {7, "not-allowed"},  {8, "pointer"},      {9, "progress"},
    {10, "text"},      {11, "wait"},        {12, "n-resize"},    {13, "ne-resize"},   {14, "nesw-resize"},
    {15, "ns-resize"}, {16, "nw-resize"},   {17, "nwse-resize"}, {18, "e-resize"},    {19, "ew-resize"},
    {20, "s-resize"},  {21, "se-resize"},   {22, "sw-resize"},   {23, "w-resize"},
};

// An alert between CreateStandardAlert and RunStandardAlert.
struct NativeAlert {
  // RunStandardAlert reads 0 as critical, 3 as informational and any other value as warning.
  // NativeUI_RunDefaultBox only ever produces 0, 2 or 3.
  int32_t alertType;
  // NativeUI_RunDefaultBox passes the box caption here and the body text as informativeText.
  // RunStandardAlert shows a null in either place as empty text.
  const char* message;
  const char* informativeText;
  // This is a by-value copy of the caller's record. Null titles in it are skipped when the buttons
  // are laid out.
  AlertStdCFStringAlertParamRec buttons;
};

namespace {

// The system cursor each code maps to, by its standard name; null where the cursor comes from an
// image among the application's resources.
constexpr const char* kSystemCursorNames[kNativeCursorCount] = {
    "default",    // auto: the arrow
    "default",    // default: the arrow
    "crosshair",  // crosshair
    nullptr,      // allscroll
    nullptr,      // help
    "grabbing",   // move: the closed hand
    "not-allowed",  // nodrop
    "not-allowed",  // not-allowed
    "pointer",    // pointer: the pointing hand
    nullptr,      // progress
    "text",       // text: the I-beam
    nullptr,      // wait
    "n-resize",   // n-resize
    nullptr,      // ne-resize
    nullptr,      // nesw-resize
    "ns-resize",  // ns-resize
    nullptr,      // nw-resize
    nullptr,      // nwse-resize
    "e-resize",   // e-resize
    "ew-resize",  // ew-resize
    "s-resize",   // s-resize
    nullptr,      // se-resize
    nullptr,      // sw-resize
    "w-resize",   // w-resize
};
// NativeWindow_SetCursor falls back to this when a code has neither a usable system name nor an
// image file.
constexpr const char* kArrowCursorName = "default";

constexpr const char* kAbortCaption = "Internal error...";
// The abort hook passes this style when a message box override is installed, and
// kAbortDefaultStyle when the default box is shown directly.
constexpr NativeMessageBoxStyle kAbortOverrideStyle = 0x2010;
constexpr NativeMessageBoxStyle kAbortDefaultStyle = 0x10;
// Size of the buffer a menu entry's "text" is read into. The same text also names a submenu
// created for the entry.
constexpr int32_t kMenuTextSize = 320;

// The process-wide state (GlobalNativeUI).
struct NativeUIState {
  // Null until NativeUI_Init and again after NativeUI_Remove. NativeUI_Backend substitutes the
  // headless back end while it is null, so callers never receive null from that function.
  const NativeUIBackend* backend = nullptr;
  // True only when the requested back end's Init failed and the headless one took over.
  bool headless = false;
  // Records only whether the back end offered notifications at NativeUI_Init, not whether
  // permission was granted.
  bool notificationService = false;
  // Created in NativeUI_Init and freed in NativeUI_Remove. Every taskbar call returns false while
  // it is null.
  NativeDockTileView* dockTileView = nullptr;
  // Created empty in NativeUI_Init. NativeWindow_CreateMenuFromDictionary hands it out in place of
  // a new menu, and NativeWindow_DeleteMenu never releases it.
  NativeMenu dockMenu = nullptr;
  // Holds the retain taken in NativeWindow_SetBigIcon. It is released when replaced and in
  // NativeUI_Remove.
  NativeImage applicationIcon = nullptr;
};

// Used only from the main thread. NativeUI_Remove resets it by assigning a default-constructed
// NativeUIState.
NativeUIState g_nativeUI;
// Read by the abort hook, which may run on any thread.
std::atomic<NativeMessageBoxCallback> g_messageBoxOverride{nullptr};
// Read only once, in NativeUI_Init. Changing it after a successful Init has no effect until
// NativeUI_Remove runs and Init runs again; while it is null, Init uses the Gtk back end.
std::atomic<const NativeUIBackend*> g_requestedBackend{nullptr};
// When set, this hook replaces Time_GetCycleCount for NativeUI_GetCycleCount and hence
// NativeUI_GetCurrentTime.
std::atomic<NativeUIClockFunction> g_clock{nullptr};
// Fills in the sender name NativeWindow_DockMenuAction attaches to its notification.
std::atomic<NativeWindowSenderFunction> g_windowSender{nullptr};
// Set while the abort hook shows its box, so an abort inside the window system does not recurse.
std::atomic<bool> g_abortShowing{false};

// A main id of 0 counts as unknown, so this returns false until the main thread's id has been
// recorded.
bool NativeUI_OnMainThread() {
  int32_t mainId = Thread_GetMainId();
  return mainId != 0 && mainId == Thread_GetCurrentId();
}

// The window of the handle (a widget's window), checked on entry by every window operation.
NativeWindowHandle NativeUI_Window(NativeWindowHandle handle) {
  Thread_AssertMainThread();
  Debug_CheckPointer(handle);
  // Every window operation goes through this call, so each of them asserts the main thread and
  // checks the handle before touching the back end.
  return NativeUI_Backend()->ResolveWindow(handle);
}

// Button bits become titles and icon bits become an alert type. The alert is then created and run,
// and the pressed item is mapped back to a result.
NativeMessageBoxResult NativeUI_RunDefaultBox(const char* text, const char* caption, NativeMessageBoxStyle style) {
  AlertStdCFStringAlertParamRec parameters = {nullptr, nullptr, nullptr};
  // Only the button field of the style selects titles. A value outside the four listed cases
  // leaves all three titles null.
  uint32_t buttons = style & kNativeMessageBoxButtonMask;
  switch (buttons) {
    case kNativeMessageBoxOk:
      parameters.defaultText = "Ok";
      break;
    case kNativeMessageBoxOkCancel:
      parameters.defaultText = "Ok";
      parameters.cancelText = "Cancel";
      break;
    case kNativeMessageBoxYesNoCancel:
      // With all three titles set, RunStandardAlert lays the buttons out in the order Yes, No,
      // Cancel.
      parameters = {"Yes", "No", "Cancel"};
      break;
    case kNativeMessageBoxYesNo:
      parameters.defaultText = "Yes";
      parameters.cancelText = "No";
      break;
    default:
      break;  // the alert's single standard button
  }
  uint32_t icon = style & kNativeMessageBoxIconMask;
  // Critical maps to 0 and warning to 2. Any other icon, including none, maps to 3, which
  // RunStandardAlert shows as informational.
  int32_t alertType = icon == kNativeMessageBoxIconCritical ? 0 : (icon == kNativeMessageBoxIconWarning ? 2 : 3);

  NativeAlertRef alert = nullptr;
  // The status codes of these calls are not checked. In the code shown, both return 0, and
  // RunStandardAlert frees the alert, so it must not be used afterwards.
  CreateStandardAlert(alertType, caption, text, &parameters, &alert);
  int16_t item = 0;
  RunStandardAlert(alert, nullptr, &item);

  // The response is reinterpreted as unsigned so it can be compared with the kNativeAlert response
  // constants.
  uint16_t response = static_cast<uint16_t>(item);
  // Both the first button and the default return count as the affirmative answer.
  bool first = response == kNativeAlertFirstButton || response == kNativeAlertDefaultReturn;
  // For any style with a bit of kNativeMessageBoxYesNo set, this test decides the answer, and it
  // runs before the YesNoCancel test: the affirmative answer gives Yes and anything else gives No.
  if ((style & kNativeMessageBoxYesNo) != 0) return first ? kNativeMessageBoxResultYes : kNativeMessageBoxResultNo;
  if (buttons == kNativeMessageBoxYesNoCancel) {
    if (first) return kNativeMessageBoxResultYes;
    // With three buttons, the second gives No. Any other response, the third button included,
    // gives Cancel.
    return response == kNativeAlertSecondButton ? kNativeMessageBoxResultNo : kNativeMessageBoxResultCancel;
  }
  // Ok and OkCancel styles, and the single standard button, end here: the affirmative answer gives
  // Ok, and anything else gives Cancel.
  return first ? kNativeMessageBoxResultOk : kNativeMessageBoxResultCancel;
}

// Unlike NativeWindow_MessageBox, this does not assert the main thread, because the abort hook
// calls it only after checking that itself. An installed override receives the arguments before
// the pointer checks run.
NativeMessageBoxResult NativeUI_RunMessageBox(NativeWindowHandle window, const char* text, const char* caption,
                                              NativeMessageBoxStyle style) {
  NativeMessageBoxCallback callback = g_messageBoxOverride.load();
  if (callback != nullptr) return callback(window, text, caption, style);
  Debug_CheckPointer(text);
  Debug_CheckPointer(caption);
  return NativeUI_RunDefaultBox(text, caption, style);
}

// Where cursor images are found: the bundle's resources, else the program's own directory.
std::string NativeUI_ResourcesDirectory() {
  char path[kPathMaxSize] = "";
  // A valid bundle yields its Resources directory with a trailing slash, so a cursor name plus
  // ".png" can be appended to it directly.
  if (Platform_GetMainBundlePath(path, sizeof(path)) && AppBundle_IsValid(path)) {
    String_CatLength(path, "/Contents/Resources/", sizeof(path));
    return path;
  }
  // If the module directory is unknown, the result is empty, and NativeWindow_SetCursor then looks
  // up a bare "<name>.png".
  if (!Platform_GetModuleDirectory(nullptr, path, sizeof(path))) return std::string();
  Path_FixSlash(path, sizeof(path), true);
  return path;
}

// For example, -5 gives -2, not the -3 an arithmetic shift of -5 would give, so centring is
// symmetric for windows larger or smaller than their parent.
int32_t NativeUI_HalfDifference(int32_t difference) {
  // The magnitude halved with the sign put back, so halves truncate toward zero.
  return difference < 0 ? -((-difference) >> 1) : difference >> 1;
}

// This is a linear search that returns the first row with the value, or null if no row has it.
const NativeWindowStringRow* NativeUI_FindRow(const NativeWindowStringRow* rows, int32_t count, int32_t value) {
  for (int32_t index = 0; index < count; index++) {
    if (rows[index].value == value) return &rows[index];
  }
  return nullptr;
}

// Names are compared without case. An unknown name returns 0, which for the cursor table is the
// same as "auto".
int32_t NativeUI_FindRowByName(const NativeWindowStringRow* rows, int32_t count, const char* name) {
  Debug_CheckPointer(name);
  for (int32_t index = 0; index < count; index++) {
    if (String_CompareWithoutCase(rows[index].name, name)) return rows[index].value;
  }
  return 0;
}

// The entries of a menu list: a root holding one keyless Dictionary stands for that Dictionary,
// unless that Dictionary is itself the list's only entry (a one-item menu), which it would lose.
void* NativeUI_MenuEntries(void* list) {
  void* entries = nullptr;
  // When there is no root to skip, entries comes back equal to list, and the list is used as it
  // stands.
  Dictionary_SkipRoot(list, &entries);
  if (entries == list) return list;
  void* first = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  // An empty list leaves the type unknown, so the original list is used.
  if (Dictionary_ItemGetFirst(entries, &first)) Dictionary_ItemGetType(entries, first, &type);
  return type == kDictionaryTypeDictionary ? entries : list;
}

// The item with the tag in this menu, else in the submenus of its items from the last one up.
bool NativeUI_SetMenuItemState(const NativeUIBackend* backend, NativeMenu menu, int64_t tag, bool checked) {
  int32_t count = backend->MenuGetItemCount(menu);
  NativeMenuItemInfo info{};
  for (int32_t index = 0; index < count; index++) {
    if (backend->MenuGetItem(menu, index, &info) && info.tag == tag) {
      backend->MenuSetItemState(menu, index, checked);
      return true;
    }
  }
  // Submenus are searched from the last item to the first, so when two submenus hold the same tag,
  // the later one is changed.
  for (int32_t index = count - 1; index >= 0; index--) {
    if (!backend->MenuGetItem(menu, index, &info) || info.submenu == nullptr) continue;
    if (NativeUI_SetMenuItemState(backend, info.submenu, tag, checked)) return true;
  }
  return false;
}

// An entry must be a Dictionary holding an "id" and a "text", otherwise false is returned.
// "checked" and "subMenu" are optional. The reserved pointers are only passed through to the
// recursive build.
bool NativeUI_AddMenuEntry(NativeWindowHandle window, NativeMenu menu, void* entries, void* item, void* reserved1,
                           void* reserved2) {
  const NativeUIBackend* backend = NativeUI_Backend();
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(entries, item, &type);
  if (type != kDictionaryTypeDictionary) return false;
  void* entry = nullptr;
  Dictionary_ItemGetDictionaryHandle(entries, item, &entry);
  int64_t id = 0;
  char text[kMenuTextSize] = "";
  if (!Dictionary_GetInt64ByKey(entry, "id", &id)) return false;
  if (!Dictionary_GetStringByKey(entry, "text", text, sizeof(text))) return false;
  bool checked = false;
  // A missing "checked" key leaves the item unchecked.
  if (!Dictionary_GetBooleanByKey(entry, "checked", &checked)) checked = false;

  // The item records its window, which is how NativeWindow_ClearDockItems later finds the dock
  // items that belong to that window.
  NativeMenuItemRequest request = {kNativeMenuItemPlain, text, id, window, checked, nullptr};
  void* subList = nullptr;
  if (Dictionary_GetListByKey(entry, "subMenu", &subList)) {
    // The submenu takes the entry's text as its title and is filled recursively. If filling it
    // fails, the submenu is released here, because nothing else holds it.
    NativeMenu submenu = backend->MenuCreate(text);
    if (!NativeWindow_CreateSubMenuFromDictionary(window, submenu, subList, reserved1, reserved2)) {
      backend->MenuRelease(submenu);
      return false;
    }
    request.kind = kNativeMenuItemSubmenu;
    // Submenu and separator items are never shown checked, whatever the entry says.
    request.checked = false;
    request.submenu = submenu;
  } else if (text[0] == '-') {
    request.kind = kNativeMenuItemSeparator;
    request.checked = false;
  }
  return backend->MenuAddItem(menu, &request);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the other files of the interface
// ---------------------------------------------------------------------------------------------

const NativeUIBackend* NativeUI_GetBackend() {
  // May return null. Use NativeUI_Backend where a usable back end is needed.
  return g_nativeUI.backend;
}

const NativeUIBackend* NativeUI_Backend() {
  return g_nativeUI.backend != nullptr ? g_nativeUI.backend : &kNativeUIHeadlessBackend;
}

uint64_t NativeUI_GetCycleCount() {
  NativeUIClockFunction clock = g_clock.load();
  return clock != nullptr ? clock() : Time_GetCycleCount();
}

double NativeUI_GetCurrentTime() {
  // The cycle count is divided by 1000, so a count of 2500 gives 2.5.
  return static_cast<double>(NativeUI_GetCycleCount()) / 1000.0;
}

NativeImage NativeUI_GetApplicationIcon() {
  return g_nativeUI.applicationIcon;
}

bool NativeUI_HasNotificationService() {
  return g_nativeUI.notificationService;
}

void NativeUI_LogHeadless(const char* operation) {
  Log_Debug("No display: %s does nothing", operation);
}

// The payload is a Dictionary holding "id" = tag. It is owned here and released after the
// notification fires, and the fire result is returned.
bool NativeWindow_DockMenuAction(NativeWindowHandle window, int64_t tag) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt64ByKey(info, "id", tag);
  char sender[kNotificationNameSize] = "";
  NativeWindowSenderFunction senderFunction = g_windowSender.load();
  // A sender name is attached only when the hook is installed, reports success and writes a
  // non-empty name. Otherwise null is passed.
  bool named = senderFunction != nullptr && senderFunction(window, sender, sizeof(sender)) && sender[0] != 0;
  bool fired = NotificationCenter_Fire("SkinWindow", "ContextMenuSelect", named ? sender : nullptr, info);
  Dictionary_Release(&info);
  return fired;
}

// ---------------------------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------------------------

bool NativeUI_Init() {
  Thread_AssertMainThread();
  // A second call while a back end is active does nothing and reports success.
  if (g_nativeUI.backend != nullptr) return true;
  // The abort hook is installed before the back end starts, so an abort during start-up already
  // reaches NativeUI_AbortOverride.
  Debug_AbortOverride(NativeUI_AbortOverride);

  const NativeUIBackend* backend = g_requestedBackend.load();
  if (backend == nullptr) backend = &kNativeUIGtkBackend;
  // If the chosen back end cannot start, the headless back end replaces it. The headless back
  // end's own Init result is not checked, so Init always ends by returning true.
  if (!backend->Init()) {
    Log_Info("No display: the native user interface runs headless");
    backend = &kNativeUIHeadlessBackend;
    backend->Init();
    g_nativeUI.headless = true;
  }
  g_nativeUI.backend = backend;

  // The notification service is asked for permission once; the answer matters only when a
  // notification is raised, which asks again.
  if (backend->NotifyAvailable()) {
    g_nativeUI.notificationService = true;
    bool granted = false;
    int64_t error = 0;
    // The grant and error values are discarded here.
    backend->NotifyRequestAuthorization(&granted, &error);
  }

  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  backend->TileGetSize(&tileWidth, &tileHeight);
  // The tile view is sized from the back end's tile size and marked dirty, so the first
  // NativeTaskbar_Refresh draws it.
  NativeDockTileView_Init(&g_nativeUI.dockTileView, tileWidth, tileHeight);
  NativeDockTileView_SetDirty(g_nativeUI.dockTileView, true);

  // The application's own dock menu: skin windows add their entries to it and clear them again.
  g_nativeUI.dockMenu = backend->MenuCreate("");
  // The window system is driven from the main thread only, which every entry point checks; it
  // has no separate multithreaded mode to switch on.
  return true;
}

// Without an active back end, only the message box override is cleared.
bool NativeUI_Remove() {
  Thread_AssertMainThread();
  const NativeUIBackend* backend = g_nativeUI.backend;
  if (backend == nullptr) {
    g_messageBoxOverride = nullptr;
    return true;
  }
  // The tile, dock menu, icon and notifications are torn down before the back end's Remove, while
  // the back end that owns them still runs. The requested back end, clock hook and sender hook are
  // left as they are.
  NativeDockTileView_Dealloc(&g_nativeUI.dockTileView);
  if (g_nativeUI.dockMenu != nullptr) backend->MenuRelease(g_nativeUI.dockMenu);
  if (g_nativeUI.applicationIcon != nullptr) backend->ReleaseImage(g_nativeUI.applicationIcon);
  NativeNotify_ForgetAll();
  backend->Remove();
  // The reset returns every field to its default, so a later NativeUI_Init starts afresh.
  g_nativeUI = NativeUIState();
  g_messageBoxOverride = nullptr;
  return true;
}

bool NativeUI_MessageBoxOverride(NativeMessageBoxCallback callback) {
  g_messageBoxOverride = callback;
  return true;
}

bool NativeUI_IsHeadless() {
  // Reports headless before NativeUI_Init as well as after a fallback to the headless back end.
  return g_nativeUI.backend == nullptr || g_nativeUI.headless;
}

NativeMenu NativeUI_GetDockMenu() {
  return g_nativeUI.dockMenu;
}

bool NativeUI_WindowSenderOverride(NativeWindowSenderFunction function) {
  g_windowSender = function;
  return true;
}

bool NativeUI_SetClockHook(NativeUIClockFunction clock) {
  g_clock = clock;
  return true;
}

bool NativeUI_SetBackend(const NativeUIBackend* backend) {
  g_requestedBackend = backend;
  return true;
}

// This does nothing in command-line mode or off the main thread. The exchange sets the flag and
// returns its previous value, so a nested abort while the box is showing returns at once.
void NativeUI_AbortOverride(const char*, int32_t, const char* text) {
  if ((Debug_Flags() & kDebugFlagCommandLine) != 0) return;
  // The window system belongs to the main thread; elsewhere the log line the abort already wrote
  // is all there is.
  if (!NativeUI_OnMainThread() || g_abortShowing.exchange(true)) return;
  const char* shown = text != nullptr ? text : "";
  // With an override installed, the box goes through NativeUI_RunMessageBox so the override
  // receives it. Otherwise the default box is shown directly.
  if (g_messageBoxOverride.load() != nullptr) {
    NativeUI_RunMessageBox(nullptr, shown, kAbortCaption, kAbortOverrideStyle);
  } else {
    NativeUI_RunDefaultBox(shown, kAbortCaption, kAbortDefaultStyle);
  }
  g_abortShowing = false;
}

// ---------------------------------------------------------------------------------------------
// Message boxes
// ---------------------------------------------------------------------------------------------

int32_t CreateStandardAlert(int32_t alertType, const char* message, const char* informativeText,
                            const AlertStdCFStringAlertParamRec* parameters, NativeAlertRef* outAlert) {
  Debug_CheckPointer(outAlert);
  Debug_CheckPointer(parameters);
  // Zeroed memory is filled by placement new. RunStandardAlert destroys the alert and frees it
  // with the same size, so each alert can be run exactly once.
  void* memory = Memory_AllocZero(static_cast<int32_t>(sizeof(NativeAlert)));
  // The texts are the caller's, used while the alert runs, not copied.
  *outAlert = new (memory) NativeAlert{alertType, message, informativeText, *parameters};
  return 0;
}

int32_t RunStandardAlert(NativeAlertRef alert, void*, int16_t* outItem) {
  Debug_CheckPointer(alert);
  Debug_CheckPointer(outItem);
  NativeAlertRequest request{};
  // This reverses the mapping in NativeUI_RunDefaultBox: 0 is critical, 3 is informational, and
  // anything else, including 2, is a warning.
  request.style = alert->alertType == 0   ? kNativeAlertStyleCritical
                  : alert->alertType == 3 ? kNativeAlertStyleInformational
                                          : kNativeAlertStyleWarning;
  request.messageText = alert->message != nullptr ? alert->message : "";
  request.informativeText = alert->informativeText != nullptr ? alert->informativeText : "";
  // Titles are packed in the order default, cancel, other, with nulls skipped. For example, {"Ok",
  // "Cancel", null} gives a buttonCount of 2.
  for (const char* title : {alert->buttons.defaultText, alert->buttons.cancelText, alert->buttons.otherText}) {
    if (title != nullptr) request.buttons[request.buttonCount++] = title;
  }
  // The back end's response is narrowed to int16 and passed back unmapped. NativeUI_RunDefaultBox
  // interprets it.
  int32_t response = NativeUI_Backend()->RunAlert(&request);
  *outItem = static_cast<int16_t>(response);
  alert->~NativeAlert();
  Memory_Free(alert, static_cast<int32_t>(sizeof(NativeAlert)));
  return 0;
}

NativeMessageBoxResult NativeWindow_MessageBox(NativeWindowHandle window, const char* text, const char* caption,
                                               NativeMessageBoxStyle style) {
  Thread_AssertMainThread();
  NativeMessageBoxCallback callback = g_messageBoxOverride.load();
  if (callback != nullptr) return callback(window, text, caption, style);
  // The default box is always shown without a parent window.
  return NativeWindow_MessageBoxDefault(nullptr, text, caption, style);
}

NativeMessageBoxResult NativeWindow_MessageBoxDefault(NativeWindowHandle, const char* text, const char* caption,
                                                      NativeMessageBoxStyle style) {
  Thread_AssertMainThread();
  Debug_CheckPointer(text);
  Debug_CheckPointer(caption);
  return NativeUI_RunDefaultBox(text, caption, style);
}

// ---------------------------------------------------------------------------------------------
// Titles and geometry
// ---------------------------------------------------------------------------------------------

bool NativeWindow_GetTitle(NativeWindowHandle window, char16_t* buffer, int32_t capacity) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(buffer);
  std::string title;
  // The back end returns the title as UTF-8, which is converted to UTF-16 and copied into the
  // caller's buffer bounded by capacity. The temporary UTF-16 copy is deleted afterwards.
  NativeUI_Backend()->GetTitle(target, &title);
  char16_t* units = nullptr;
  StringUtf8_CreateUtf16(title.c_str(), &units);
  StringUtf16_CopyLength(buffer, units, capacity);
  StringUtf8_DeleteUtf16(&units);
  return true;
}

bool NativeWindow_GetTitleUtf8(NativeWindowHandle window, char* buffer, int32_t capacity) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(buffer);
  std::string title;
  NativeUI_Backend()->GetTitle(target, &title);
  String_CopyLength(buffer, title.c_str(), capacity);
  return true;
}

bool NativeWindow_SetTitle(NativeWindowHandle window, const char16_t* title) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(title);
  char* text = nullptr;
  StringUtf16_CreateUtf8(title, &text);
  // A title that fails to convert is set as empty text.
  NativeUI_Backend()->SetTitle(target, text != nullptr ? text : "");
  StringUtf16_DeleteUtf8(&text);
  return true;
}

bool NativeWindow_SetTitleUtf8(NativeWindowHandle window, const char* title) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(title);
  NativeUI_Backend()->SetTitle(target, title);
  return true;
}

bool NativeWindow_GetX(NativeWindowHandle window, int32_t* x) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(x);
  NativeRect frame{};
  // X and Y report the origin of the outer frame, while Width and Height report the content size.
  NativeUI_Backend()->GetFrame(target, &frame);
  *x = frame.x;
  return true;
}

bool NativeWindow_GetY(NativeWindowHandle window, int32_t* y) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(y);
  NativeRect frame{};
  NativeUI_Backend()->GetFrame(target, &frame);
  *y = frame.y;
  return true;
}

bool NativeWindow_GetWidth(NativeWindowHandle window, int32_t* width) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(width);
  int32_t height = 0;
  // A size query the back end cannot answer reports 0.
  if (!NativeUI_Backend()->GetContentSize(target, width, &height)) *width = 0;
  return true;
}

bool NativeWindow_GetHeight(NativeWindowHandle window, int32_t* height) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(height);
  int32_t width = 0;
  if (!NativeUI_Backend()->GetContentSize(target, &width, height)) *height = 0;
  return true;
}

bool NativeWindow_GetScreenWidth(NativeWindowHandle window, int32_t* width) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(width);
  int32_t height = 0;
  if (!NativeUI_Backend()->GetScreenSize(target, width, &height)) *width = 0;
  return true;
}

bool NativeWindow_GetScreenHeight(NativeWindowHandle window, int32_t* height) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(height);
  int32_t width = 0;
  if (!NativeUI_Backend()->GetScreenSize(target, &width, height)) *height = 0;
  return true;
}

bool NativeWindow_Move(NativeWindowHandle window, int32_t x, int32_t y) {
  NativeWindowHandle target = NativeUI_Window(window);
  int32_t contentHeight = 0;
  NativeWindow_GetHeight(target, &contentHeight);
  NativeRect frame{};
  NativeUI_Backend()->GetFrame(target, &frame);
  // y names the content's top edge: the frame starts what it adds above the content higher up.
  NativeUI_Backend()->SetFrameOrigin(target, x, y + contentHeight - frame.height);
  return true;
}

bool NativeWindow_Size(NativeWindowHandle window, int32_t width, int32_t height) {
  NativeWindowHandle target = NativeUI_Window(window);
  NativeRect frame{};
  NativeUI_Backend()->GetFrame(target, &frame);
  // The origin is kept, and width and height become the size of the whole frame, not of the
  // content.
  NativeRect sized = {frame.x, frame.y, width, height};
  NativeUI_Backend()->SetFrame(target, &sized);
  return true;
}

bool NativeWindow_Center(NativeWindowHandle window, NativeWindowHandle parent) {
  NativeWindowHandle target = NativeUI_Window(window);
  // Without a parent, the back end centres the window on the screen.
  if (parent == nullptr) return NativeUI_Backend()->CenterOnScreen(target);
  int32_t width = 0, height = 0, parentX = 0, parentY = 0, parentWidth = 0, parentHeight = 0;
  NativeWindow_GetWidth(target, &width);
  NativeWindow_GetHeight(target, &height);
  NativeWindow_GetX(parent, &parentX);
  NativeWindow_GetY(parent, &parentY);
  NativeWindow_GetWidth(parent, &parentWidth);
  NativeWindow_GetHeight(parent, &parentHeight);
  // This mixes the parent's frame origin with content sizes. For example, parentX = 100, a parent
  // width of 800 and a width of 301 give 100 + 249 = 349.
  int32_t x = parentX + NativeUI_HalfDifference(parentWidth - width);
  int32_t y = parentY + NativeUI_HalfDifference(parentHeight - height);
  return NativeWindow_Move(target, x, y);
}

bool NativeWindow_AdjustWindowSize(NativeWindowHandle window, int32_t* x, int32_t* y, int32_t* width,
                                   int32_t* height) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(x);
  Debug_CheckPointer(y);
  Debug_CheckPointer(width);
  Debug_CheckPointer(height);
  const NativeUIBackend* backend = NativeUI_Backend();
  // Windows without a title bar are left unchanged.
  if (!backend->HasTitleBar(target)) return true;
  int32_t widthDelta = 0, heightDelta = 0;
  backend->GetFrameInsets(target, backend->GetStyleMask(target), &widthDelta, &heightDelta);
  *height += heightDelta;
  return true;
}

bool NativeWindow_GetFrameOffset(NativeWindowHandle window, int32_t, int32_t, int32_t* widthDelta,
                                 int32_t* heightDelta) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(widthDelta);
  Debug_CheckPointer(heightDelta);
  *widthDelta = 0;
  *heightDelta = 0;
  const NativeUIBackend* backend = NativeUI_Backend();
  backend->GetFrameInsets(target, backend->GetStyleMask(target), widthDelta, heightDelta);
  return true;
}

bool NativeWindow_SetMinimumWidth(NativeWindowHandle window, int32_t width) {
  NativeWindowHandle target = NativeUI_Window(window);
  int32_t currentWidth = 0, currentHeight = 0;
  // The current minimum is read so the other dimension is written back unchanged.
  NativeUI_Backend()->GetMinimumSize(target, &currentWidth, &currentHeight);
  return NativeUI_Backend()->SetMinimumSize(target, width, currentHeight);
}

bool NativeWindow_SetMinimumHeight(NativeWindowHandle window, int32_t height) {
  NativeWindowHandle target = NativeUI_Window(window);
  int32_t currentWidth = 0, currentHeight = 0;
  NativeUI_Backend()->GetMinimumSize(target, &currentWidth, &currentHeight);
  return NativeUI_Backend()->SetMinimumSize(target, currentWidth, height);
}

bool NativeWindow_GetMinimumWidth(NativeWindowHandle window, int32_t* width) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(width);
  int32_t height = 0;
  *width = 0;
  NativeUI_Backend()->GetMinimumSize(target, width, &height);
  return true;
}

bool NativeWindow_GetMinimumHeight(NativeWindowHandle window, int32_t* height) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(height);
  int32_t width = 0;
  *height = 0;
  NativeUI_Backend()->GetMinimumSize(target, &width, height);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Frame styles and state
// ---------------------------------------------------------------------------------------------

bool NativeWindow_GetFrame(NativeWindowHandle window, int32_t* frame) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(frame);
  uint32_t mask = NativeUI_Backend()->GetStyleMask(target);
  // Popup is never reported: it differs from Normal only in the title bar it lacks.
  *frame = (mask & kNativeStyleTitled) != 0 ? kNativeWindowFrameNormal : kNativeWindowFrameBorderless;
  if ((mask & kNativeStyleResizable) != 0) *frame |= kNativeWindowFrameResizable;
  return true;
}

bool NativeWindow_SetFrame(NativeWindowHandle window, int32_t frame) {
  NativeWindowHandle target = NativeUI_Window(window);
  // The low two bits select the kind. Kinds 0 and 3 get a title bar, and 1 and 2 do not. Every
  // kind gets the close and minimise styles.
  uint32_t kind = static_cast<uint32_t>(frame) & 3;
  uint32_t mask = kNativeStyleClosable | kNativeStyleMiniaturizable;
  if (kind == 0 || kind == 3) mask |= kNativeStyleTitled;
  if ((frame & kNativeWindowFrameResizable) != 0) mask |= kNativeStyleResizable;
  const NativeUIBackend* backend = NativeUI_Backend();
  backend->SetStyleMask(target, mask);
  // Only the borderless kind clears the background.
  backend->SetClearBackground(target, kind == kNativeWindowFrameBorderless);
  return true;
}

bool NativeWindow_GetResizable(NativeWindowHandle window, uint8_t* resizable) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(resizable);
  *resizable = (NativeUI_Backend()->GetStyleMask(target) & kNativeStyleResizable) != 0 ? 1 : 0;
  return true;
}

bool NativeWindow_SetResizable(NativeWindowHandle window, bool resizable) {
  NativeWindowHandle target = NativeUI_Window(window);
  const NativeUIBackend* backend = NativeUI_Backend();
  uint32_t mask = backend->GetStyleMask(target);
  uint32_t changed = resizable ? (mask | kNativeStyleResizable) : (mask & ~kNativeStyleResizable);
  // The style mask is set only when the resizable bit actually changes.
  if (changed != mask) backend->SetStyleMask(target, changed);
  return true;
}

bool NativeWindow_Show(NativeWindowHandle window) {
  NativeUI_Backend()->Show(NativeUI_Window(window));
  return true;
}

bool NativeWindow_Hide(NativeWindowHandle window) {
  NativeUI_Backend()->Hide(NativeUI_Window(window));
  return true;
}

bool NativeWindow_Close(NativeWindowHandle window) {
  NativeUI_Backend()->Close(NativeUI_Window(window));
  return true;
}

bool NativeWindow_Minimize(NativeWindowHandle window) {
  NativeUI_Backend()->Minimize(NativeUI_Window(window));
  return true;
}

bool NativeWindow_IsMinimized(NativeWindowHandle window) {
  return NativeUI_Backend()->IsMinimized(NativeUI_Window(window));
}

bool NativeWindow_Restore(NativeWindowHandle window) {
  NativeUI_Backend()->Restore(NativeUI_Window(window));
  return true;
}

bool NativeWindow_Maximize(NativeWindowHandle window) {
  // Maximising maps to the back end's Zoom, and NativeWindow_IsMaximized maps to IsZoomed.
  NativeUI_Backend()->Zoom(NativeUI_Window(window));
  return true;
}

bool NativeWindow_IsMaximized(NativeWindowHandle window) {
  return NativeUI_Backend()->IsZoomed(NativeUI_Window(window));
}

bool NativeWindow_IsVisible(NativeWindowHandle window) {
  return NativeUI_Backend()->IsVisible(NativeUI_Window(window));
}

// ---------------------------------------------------------------------------------------------
// Icons, cursor and the operations this platform does not need
// ---------------------------------------------------------------------------------------------

bool NativeWindow_SetBigIcon(NativeWindowHandle, NativeImage image) {
  Thread_AssertMainThread();
  const NativeUIBackend* backend = NativeUI_Backend();
  // The new image is retained before the old one is released. When the image is already held, no
  // retain or release happens, but the back end is still told to use it. A null image releases the
  // held icon.
  if (image != g_nativeUI.applicationIcon) {
    NativeImage held = image != nullptr ? backend->RetainImage(image) : nullptr;
    if (g_nativeUI.applicationIcon != nullptr) backend->ReleaseImage(g_nativeUI.applicationIcon);
    g_nativeUI.applicationIcon = held;
  }
  backend->SetApplicationIcon(image);
  // The tile is drawn over the icon, so it has to be drawn again.
  if (g_nativeUI.dockTileView != nullptr) NativeDockTileView_SetDirty(g_nativeUI.dockTileView, true);
  return true;
}

bool NativeWindow_GetBigIcon(NativeWindowHandle, NativeImage* image) {
  Thread_AssertMainThread();
  Debug_CheckPointer(image);
  *image = g_nativeUI.applicationIcon;
  return true;
}

bool NativeWindow_GetDefaultIcon(NativeWindowHandle window, NativeImage* image) {
  return NativeWindow_GetBigIcon(window, image);
}

bool NativeWindow_SetCursor(NativeWindowHandle, int32_t cursor) {
  Thread_AssertMainThread();
  const NativeUIBackend* backend = NativeUI_Backend();
  const char* systemName = cursor >= 0 && cursor < kNativeCursorCount ? kSystemCursorNames[cursor] : nullptr;
  if (systemName != nullptr && backend->SetSystemCursor(systemName)) return true;
  // Codes without a system name, or whose system cursor fails, look for "<resources>/<name>.png".
  // An out-of-range code translates to row 0, so it looks for "auto.png".
  const char* name = NativeWindow_TranslateCursor(cursor);
  std::string imagePath = NativeUI_ResourcesDirectory() + name + ".png";
  if (backend->SetImageCursor(imagePath.c_str())) return true;
  Log_Debug("Unsupported cursor (%s) using default instead. To implement this cursor add %s.png to the "
            "Resources directory",
            name, name);
  // The arrow is shown when both the system cursor and the image fail.
  backend->SetSystemCursor(kArrowCursorName);
  return true;
}

// These accept their arguments and report success without changing anything. The text scale is
// always reported as 1.0.
bool NativeWindow_SetSmallIcon(NativeWindowHandle, NativeImage) {
  Thread_AssertMainThread();
  return true;
}

bool NativeWindow_SetCanActivate(NativeWindowHandle, bool) {
  Thread_AssertMainThread();
  return true;
}

bool NativeWindow_BringToForeground(NativeWindowHandle) {
  Thread_AssertMainThread();
  return true;
}

bool NativeWindow_GetScreenDPI(NativeWindowHandle) {
  Thread_AssertMainThread();
  return true;
}

bool NativeWindow_GetTextScaleFactor(NativeWindowHandle, double* factor) {
  Thread_AssertMainThread();
  Debug_CheckPointer(factor);
  *factor = 1.0;
  return true;
}

bool NativeWindow_SendData(NativeWindowHandle, const char*) {
  Thread_AssertMainThread();
  // This always logs an error and returns false.
  Log_Error("NativeWindow_SendDataJSON not supported on macOS");
  return false;
}

bool NativeWindow_GetClientWidth(NativeWindowHandle, int32_t*) {
  Debug_Abort("Not Implemented - %s", "NativeWindow_GetClientWidth");
}

bool NativeWindow_GetClientHeight(NativeWindowHandle, int32_t*) {
  Debug_Abort("Not Implemented - %s", "NativeWindow_GetClientHeight");
}

// ---------------------------------------------------------------------------------------------
// Taskbar
// ---------------------------------------------------------------------------------------------

bool NativeTaskbar_SetProgress(NativeWindowHandle, int32_t value) {
  Thread_AssertMainThread();
  // Before NativeUI_Init or after NativeUI_Remove there is no tile view, so the taskbar calls
  // return false.
  if (g_nativeUI.dockTileView == nullptr) return false;
  return NativeDockTileView_SetProgress(g_nativeUI.dockTileView, value);
}

bool NativeTaskbar_SetOverlayIcon(NativeWindowHandle, NativeImage image) {
  Thread_AssertMainThread();
  if (g_nativeUI.dockTileView == nullptr) return false;
  NativeDockTileView_SetOverlayImage(g_nativeUI.dockTileView, image);
  // The overlay is only marked for drawing here. NativeTaskbar_Refresh is what redraws the tile.
  NativeDockTileView_SetDirty(g_nativeUI.dockTileView, true);
  return true;
}

bool NativeTaskbar_Refresh() {
  Thread_AssertMainThread();
  if (g_nativeUI.dockTileView == nullptr) return false;
  return NativeDockTileView_Refresh(g_nativeUI.dockTileView);
}

// ---------------------------------------------------------------------------------------------
// Translations
// ---------------------------------------------------------------------------------------------

const char* NativeWindow_TranslateFrame(int32_t value) {
  const NativeWindowStringRow* row = NativeUI_FindRow(NativeWindow_FrameStringTable, kNativeWindowFrameCount, value);
  // An unknown value gets the name of row 0.
  return row != nullptr ? row->name : NativeWindow_FrameStringTable[0].name;
}

int32_t NativeWindow_TranslateFrameString(const char* name) {
  return NativeUI_FindRowByName(NativeWindow_FrameStringTable, kNativeWindowFrameCount, name);
}

const char* NativeWindow_TranslateCursor(int32_t code) {
  const NativeWindowStringRow* row = NativeUI_FindRow(NativeWindow_CursorStringTable, kNativeCursorCount, code);
  return row != nullptr ? row->name : NativeWindow_CursorStringTable[0].name;
}

int32_t NativeWindow_TranslateCursorString(const char* name) {
  return NativeUI_FindRowByName(NativeWindow_CursorStringTable, kNativeCursorCount, name);
}

// ---------------------------------------------------------------------------------------------
// Menus
// ---------------------------------------------------------------------------------------------

bool NativeWindow_CreateMenuFromDictionary(NativeWindowHandle window, void* list, void* reserved1,
                                           void* reserved2, NativeMenu* menu) {
  Thread_AssertMainThread();
  Debug_CheckPointer(menu);
  // When the dock menu exists, the caller's *menu is ignored and overwritten, and entries are
  // appended to the dock menu. Otherwise a given menu is appended to, and a null one is created.
  // Either way, release the result with NativeWindow_DeleteMenu, which spares the dock menu.
  NativeMenu target = g_nativeUI.dockMenu;
  if (target != nullptr) {
    *menu = target;
  } else {
    if (*menu == nullptr) *menu = NativeUI_Backend()->MenuCreate("");
    target = *menu;
  }
  return NativeWindow_CreateSubMenuFromDictionary(window, target, list, reserved1, reserved2);
}

bool NativeWindow_CreateSubMenuFromDictionary(NativeWindowHandle window, NativeMenu menu, void* list,
                                              void* reserved1, void* reserved2) {
  NativeWindowHandle target = NativeUI_Window(window);
  Debug_CheckPointer(menu);
  Debug_CheckPointer(list);
  void* entries = NativeUI_MenuEntries(list);
  void* item = nullptr;
  // An empty list, or one whose first item cannot be read, builds nothing and returns false.
  if (!Dictionary_ItemGetFirst(entries, &item)) return false;
  // An entry that cannot be read stops the build; the entries before it stay in the menu.
  for (; item != nullptr;) {
    if (!NativeUI_AddMenuEntry(target, menu, entries, item, reserved1, reserved2)) return false;
    void* next = nullptr;
    // The build ends normally when no next item can be read.
    if (!Dictionary_ItemGetNext(entries, item, &next)) break;
    item = next;
  }
  return true;
}

bool NativeWindow_SetMenuSelected(NativeMenu menu, int64_t id, bool checked) {
  Thread_AssertMainThread();
  // A null menu is accepted. Whether the tag was found is not reported.
  if (menu == nullptr) return true;
  NativeUI_SetMenuItemState(NativeUI_Backend(), menu, id, checked);
  return true;
}

bool NativeWindow_ClearDockItems(NativeWindowHandle window) {
  NativeWindowHandle target = NativeUI_Window(window);
  NativeMenu dockMenu = g_nativeUI.dockMenu;
  if (dockMenu == nullptr) return true;
  const NativeUIBackend* backend = NativeUI_Backend();
  // Items are walked from the last to the first, so removing one does not shift the indexes still
  // to be visited. Only items whose recorded window equals the resolved window are removed.
  for (int32_t index = backend->MenuGetItemCount(dockMenu) - 1; index >= 0; index--) {
    NativeMenuItemInfo info{};
    if (backend->MenuGetItem(dockMenu, index, &info) && info.target == target) {
      backend->MenuRemoveItem(dockMenu, index);
    }
  }
  return true;
}

bool NativeWindow_DeleteMenu(NativeMenu* menu) {
  Thread_AssertMainThread();
  Debug_CheckPointer(menu);
  // The dock menu handed out by NativeWindow_CreateMenuFromDictionary stays the application's.
  if (*menu != nullptr && *menu != g_nativeUI.dockMenu) NativeUI_Backend()->MenuRelease(*menu);
  *menu = nullptr;
  return true;
}
