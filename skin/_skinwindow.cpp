// The script class TWL.SkinWindow: each method is found by the CRC-32 of its name, reads its typed
// parameters, reaches the window through the window table (or its native window through the native
// interface) and answers under "returnValue".
#include "skin/_skinwindow.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/skinwindowdlg.h"
#include "skin/skinwindowscript.h"

namespace {

// Passed with every argument read through ApiGenArguments, and logged with the method name when
// the invoker is not a skin window.
constexpr char kClassName[] = "SkinWindow";
// Texts handed out through a buffer (getConfig keeps at most one byte less).
constexpr int32_t kTextSize = 8192;
// Capacity in bytes of the buffer that holds the setTitle text after HTML decoding, terminator
// included.
constexpr int32_t kTitleSize = 320;

// Matched in Dispatch against the request's hash after the cast to unsigned, first through the two
// tables below and then through the switch.
enum SkinWindowMethodHash : uint32_t {
  kBeginMove = 0x2537b1dc,
  kBeginSize = 0x3dc9a2ce,
  kBrowseForFile = 0x7fb4937d,
  kBrowseForFolder = 0x9a4db86b,
  kCenter = 0x40f0eb24,
  kClose = 0x130181c4,
  kGetCanActivate = 0xc3277cec,
  kGetCanClose = 0x2426da12,
  kGetCanHide = 0x5bf9edc0,
  kGetCanMaximize = 0x635d1459,
  kGetCanMinimize = 0x853dbbb8,
  kGetCanMove = 0x105e1193,
  kGetCanRestore = 0xac0cf23d,
  kGetCanShow = 0xcd6effea,
  kGetConfig = 0x3cc329cd,
  kGetHeight = 0x1d04e3be,
  kGetWidth = 0x7dc8c768,
  kGetX = 0xe74a7c59,
  kGetY = 0x904d4ccf,
  kGetMinHeight = 0x81ed7592,
  kGetMinWidth = 0x9d5842ac,
  kGetMinimizeToNotificationArea = 0x12153b83,
  kGetUseNotificationArea = 0x64c6474a,
  kGetPopupFrame = 0x1309efd9,
  kGetScreenHeight = 0x1ae58f3e,
  kGetScreenWidth = 0xf1605e6c,
  kGetTitle = 0xdae4fa2c,
  kGetWindowFrame = 0x698e7923,
  kGetWindowResizable = 0x6be63a93,
  kHide = 0xa499cb2b,
  kIsActivated = 0x0994425a,
  kIsMaximized = 0xb23f7f31,
  kIsMinimized = 0x65d4cd70,
  kIsVisible = 0x1c77bb99,
  kLoaded = 0x4b874727,
  kMaximize = 0x161c6c18,
  kMessageBox = 0x05dfd8c3,
  kMinimize = 0xf07cc3f9,
  kNotify = 0x217bedc8,
  kRestore = 0x87d72fff,
  kSaveImage = 0x2639ec25,
  kSendMessage = 0x1fe568c0,
  kSetBigIcon = 0xf385c50a,
  kSetCanActivate = 0xbc39cf9b,
  kSetCanClose = 0x3a096d5b,
  kSetCanHide = 0x75bccc52,
  kSetCanMaximize = 0x1c43a72e,
  kSetCanMinimize = 0xfa2308cf,
  kSetCanMove = 0x3e1b3001,
  kSetCanRestore = 0xd8b23e71,
  kSetCanShow = 0xe32bde78,
  kSetContextMenu = 0x6e063980,
  kSetContextMenuSelect = 0x99fd982f,
  kSetCursor = 0xdc1a7f42,
  kSetMinimizeToNotificationArea = 0xc3b3d457,
  kSetUseNotificationArea = 0x91909e0b,
  kSetMinSize = 0x9a89da23,
  kSetNotificationAreaIcon = 0xa660539e,
  kSetSmallIcon = 0x1cc609ef,
  kSetOrigin = 0xc79443d2,
  kSetSize = 0x62319966,
  kSetTaskbarOverlay = 0x674b832a,
  kSetTaskbarProgress = 0xd5bd11a4,
  kSetTitle = 0x2215c5fd,
  kSetWindowFrame = 0x1690ca54,
  kSetWindowResizable = 0x4eedb18d,
  kShow = 0x320ed901,
};

// The flag methods: getter, setter, the setter's parameter and the flag.
struct FlagMethod {
  uint32_t getter;
  uint32_t setter;
  const char* parameter;
  SkinWindowFlag flag;
};

// A setter of 0 marks a flag that can only be read: isActivated is answered from
// kSkinWindowFlagActivated and has no set method.
constexpr FlagMethod kFlagMethods[] = {
    {kGetCanClose, kSetCanClose, "canClose", kSkinWindowFlagCanClose},
    {kGetCanHide, kSetCanHide, "canHide", kSkinWindowFlagCanHide},
    {kGetCanMaximize, kSetCanMaximize, "canMaximize", kSkinWindowFlagCanMaximize},
    {kGetCanMinimize, kSetCanMinimize, "canMinimize", kSkinWindowFlagCanMinimize},
    {kGetCanMove, kSetCanMove, "canMove", kSkinWindowFlagCanMove},
    {kGetCanRestore, kSetCanRestore, "canRestore", kSkinWindowFlagCanRestore},
    {kGetCanShow, kSetCanShow, "canShow", kSkinWindowFlagCanShow},
    {kGetMinimizeToNotificationArea, kSetMinimizeToNotificationArea, "minimizeToNotificationArea",
     kSkinWindowFlagMinimizeToNotificationArea},
    {kGetUseNotificationArea, kSetUseNotificationArea, "useNotificationArea", kSkinWindowFlagUseNotificationArea},
    {kIsActivated, 0, nullptr, kSkinWindowFlagActivated},
};

// The window operations without arguments whose answer is true once made.
typedef bool (*WindowAction)(void* window);
// slot points to a member of the window interface table, so the function is picked from each
// call's table. name is the slot name given to the presence check.
struct ActionMethod {
  uint32_t hash;
  WindowAction SkinWindowScriptInterface::*slot;
  const char* name;
};

// Each action answers true once its slot exists and has run, whatever the slot returns.
constexpr ActionMethod kActionMethods[] = {
    {kBeginMove, &SkinWindowScriptInterface::BeginMove, "BeginMove"},
    {kBeginSize, &SkinWindowScriptInterface::BeginSize, "BeginSize"},
    {kClose, &SkinWindowScriptInterface::Close, "Close"},
    {kHide, &SkinWindowScriptInterface::Hide, "Hide"},
    {kMaximize, &SkinWindowScriptInterface::Maximize, "Maximize"},
    {kMinimize, &SkinWindowScriptInterface::Minimize, "Minimize"},
    {kShow, &SkinWindowScriptInterface::Show, "Show"},
};

// Operations on a rectangle of the sprite sheet.
typedef bool (*WindowRectangle)(void* window, int32_t x, int32_t y, int32_t width, int32_t height);

// One call: the window, the request and reply, and the argument reader.
struct Call {
  void* window;
  void* reply;
  ApiGenArguments arguments;
  // The function table for skin windows; each slot is checked with Has before it is called.
  const SkinWindowScriptInterface* table;

  // Asks the script layer whether the slot is present, using its address and its name.
  bool Has(const void* slot, const char* name) const { return SkinWindowScript_HasSlot(slot, name); }
  template <typename Function>
  bool Has(Function slot, const char* name) const {
    // Function pointers are passed as untyped addresses, so one presence check serves slots of
    // every signature.
    return Has(reinterpret_cast<const void*>(slot), name);
  }
  // The native window, or null (logged) while the window has none.
  NativeWindowHandle Native() const {
    // A missing GetNativeHandle slot answers null without the log line below; only a slot that
    // gives back no window is logged.
    if (!Has(table->GetNativeHandle, "GetNativeHandle")) return nullptr;
    NativeWindowHandle native = table->GetNativeHandle(window);
    if (native == nullptr) Log_Error("Skin window has no native window (%s)", arguments.method);
    return native;
  }
  bool Refuse() const { return ApiGen_ReplyRefused(reply); }
  bool Boolean(bool value) const { return ApiGen_ReplyBoolean(reply, value); }
};

// Used for size and position getters. With no native window the answer is
// ApiGen_ReplyNumberRefused. The getter's result is not checked, so a value it does not fill is
// answered as 0.
bool Int32Getter(const Call& call, bool (*getter)(NativeWindowHandle, int32_t*)) {
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return ApiGen_ReplyNumberRefused(call.reply);
  int32_t value = 0;
  getter(native, &value);
  return ApiGen_ReplyInt32(call.reply, value);
}

// State queries on the native window; a missing window is refused instead of answered false.
bool StateGetter(const Call& call, bool (*getter)(NativeWindowHandle)) {
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return call.Refuse();
  return call.Boolean(getter(native));
}

// The flag is answered only when GetFlag exists and succeeds; either failure refuses the call.
bool FlagGetter(const Call& call, SkinWindowFlag flag) {
  if (!call.Has(call.table->GetFlag, "GetFlag")) return call.Refuse();
  bool value = false;
  if (!call.table->GetFlag(call.window, flag, &value)) return call.Refuse();
  return call.Boolean(value);
}

// The argument is read before the slot is checked, so a missing argument is refused even where
// SetFlag is absent.
bool FlagSetter(const Call& call, const char* parameter, SkinWindowFlag flag) {
  bool value = false;
  if (!call.arguments.Flag(parameter, &value)) return call.Refuse();
  if (!call.Has(call.table->SetFlag, "SetFlag")) return call.Refuse();
  return call.Boolean(call.table->SetFlag(call.window, flag, value));
}

bool Action(const Call& call, const ActionMethod& action) {
  // Picks this call's function out of the table through the member pointer stored in the action
  // entry.
  WindowAction slot = call.table->*action.slot;
  if (!call.Has(slot, action.name)) return call.Refuse();
  slot(call.window);
  return call.Boolean(true);
}

// Reads x, y, width and height in that order and stops at the first one missing.
bool ReadRectangle(const Call& call, int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  return call.arguments.Int32("x", x) && call.arguments.Int32("y", y) && call.arguments.Int32("width", width) &&
         call.arguments.Int32("height", height);
}

// Used for setBigIcon and setTaskbarOverlay. All four numbers are needed before the slot is
// checked, and their ranges are left to the slot.
bool SpriteRectangle(const Call& call, WindowRectangle slot, const char* name) {
  int32_t x = 0, y = 0, width = 0, height = 0;
  if (!ReadRectangle(call, &x, &y, &width, &height)) return call.Refuse();
  if (!call.Has(slot, name)) return call.Refuse();
  return call.Boolean(slot(call.window, x, y, width, height));
}

// setSmallIcon and setNotificationAreaIcon: only the conditions are checked; no icon changes.
bool CheckIconRectangle(const Call& call) {
  int32_t x = 0, y = 0, width = 0, height = 0;
  if (!ReadRectangle(call, &x, &y, &width, &height)) return call.Refuse();
  // A negative coordinate or size answers false rather than a refusal. With x=0, y=0, width=16,
  // height=-1 the answer is false and HasSpriteSheet is not consulted.
  if (x < 0 || y < 0 || width < 0 || height < 0) return call.Boolean(false);
  if (!call.Has(call.table->HasSpriteSheet, "HasSpriteSheet")) return call.Refuse();
  // For valid numbers the answer is only whether the window has a sprite sheet.
  return call.Boolean(call.table->HasSpriteSheet(call.window));
}

// Reads two named 32-bit integers, stopping at the first missing one.
bool PointPair(const Call& call, const char* first, const char* second, int32_t* a, int32_t* b) {
  return call.arguments.Int32(first, a) && call.arguments.Int32(second, b);
}

bool GetConfig(const Call& call) {
  const char* texts[2] = {};
  // key goes to texts[0] and defaultValue to texts[1], in the order the names are listed. If
  // either is missing the call gets a string refusal.
  if (!call.arguments.Texts({"key", "defaultValue"}, texts)) return ApiGen_ReplyStringRefused(call.reply);
  if (!call.Has(call.table->GetConfig, "GetConfig")) return ApiGen_ReplyStringRefused(call.reply);
  std::string value(kTextSize, '\0');
  // The result of GetConfig is not checked; the answer is whatever it wrote into the zeroed
  // buffer.
  call.table->GetConfig(call.window, texts[0], texts[1], value.data(), kTextSize);
  return ApiGen_ReplyString(call.reply, value.c_str());
}

// One slot call gives both minimums. height chooses which one is answered, so getMinHeight and
// getMinWidth share this helper.
bool GetMinSize(const Call& call, bool height) {
  if (!call.Has(call.table->GetMinSize, "GetMinSize")) return ApiGen_ReplyNumberRefused(call.reply);
  int32_t minWidth = 0, minHeight = 0;
  call.table->GetMinSize(call.window, &minWidth, &minHeight);
  return ApiGen_ReplyInt32(call.reply, height ? minHeight : minWidth);
}

bool GetPopupFrame(const Call& call) {
  if (!call.Has(call.table->GetPopupFrame, "GetPopupFrame")) return ApiGen_ReplyStringRefused(call.reply);
  // The frame name buffer holds 64 bytes including its terminator and starts empty.
  char frame[64] = "";
  call.table->GetPopupFrame(call.window, frame, sizeof(frame));
  return ApiGen_ReplyString(call.reply, frame);
}

bool GetTitle(const Call& call) {
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return ApiGen_ReplyStringRefused(call.reply);
  std::string title(kTextSize, '\0');
  // The native title is read as UTF-8 into a kTextSize buffer; a title that is not written answers
  // an empty string.
  NativeWindow_GetTitleUtf8(native, title.data(), kTextSize);
  return ApiGen_ReplyString(call.reply, title.c_str());
}

bool GetWindowFrame(const Call& call) {
  if (!call.Has(call.table->IsPopup, "IsPopup")) return ApiGen_ReplyStringRefused(call.reply);
  // A popup is answered as "Popup" before the native window is needed, so a popup without one
  // still gets an answer.
  if (call.table->IsPopup(call.window)) return ApiGen_ReplyString(call.reply, "Popup");
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return ApiGen_ReplyStringRefused(call.reply);
  int32_t frame = 0;
  NativeWindow_GetFrame(native, &frame);
  // The resizable bit is cleared before translation, so a resizable and a fixed window with the
  // same frame give the same name. Resizability is reported by getWindowResizable.
  return ApiGen_ReplyString(call.reply, NativeWindow_TranslateFrame(frame & ~kNativeWindowFrameResizable));
}

bool GetWindowResizable(const Call& call) {
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return call.Refuse();
  uint8_t resizable = 0;
  // Any nonzero byte counts as resizable.
  NativeWindow_GetResizable(native, &resizable);
  return call.Boolean(resizable != 0);
}

bool Loaded(const Call& call) {
  if (!call.Has(call.table->SetFlag, "SetFlag")) return call.Refuse();
  // From script the loaded flag is only ever set to true. The SetFlag result is not used, and the
  // answer is true.
  call.table->SetFlag(call.window, kSkinWindowFlagLoaded, true);
  return call.Boolean(true);
}

// The three dialog calls: the callback waits for the window's response, then the dialog is queued.
void* DialogOf(const Call& call) {
  // A missing GetDialog slot gives null without the log below. Each dialog call refuses on null.
  if (!call.Has(call.table->GetDialog, "GetDialog")) return nullptr;
  void* dialog = call.table->GetDialog(call.window);
  if (dialog == nullptr) Log_Error("Skin window has no dialog (%s)", call.arguments.method);
  return dialog;
}

bool MessageBox(const Call& call) {
  const char* texts[2] = {};
  const char* callbackId = nullptr;
  int32_t type = 0;
  // text, caption, type and callbackId are all required; the first missing one stops the read and
  // refuses the call.
  if (!call.arguments.Texts({"text", "caption"}, texts) || !call.arguments.Int32("type", &type) ||
      !call.arguments.Text("callbackId", &callbackId))
    return call.Refuse();
  void* dialog = DialogOf(call);
  if (dialog == nullptr) return call.Refuse();
  // The callback is registered under the name MessageBoxResponse with the script's callbackId.
  SkinWindowScript_AddPromptCallback(call.window, "MessageBoxResponse", callbackId);
  return call.Boolean(SkinWindowDialog_MessageBox(dialog, texts[0], texts[1], type));
}

bool BrowseForFile(const Call& call) {
  const char* texts[6] = {};
  // Six texts in the listed order. callbackId is texts[5], and only the first five reach the
  // dialog.
  if (!call.arguments.Texts({"text", "fileTypeDesc", "fileTypeExt", "startPath", "startFile", "callbackId"}, texts))
    return call.Refuse();
  void* dialog = DialogOf(call);
  if (dialog == nullptr) return call.Refuse();
  SkinWindowScript_AddPromptCallback(call.window, "BrowseForFileResponse", texts[5]);
  return call.Boolean(SkinWindowDialog_BrowseForFile(dialog, texts[0], texts[1], texts[2], texts[3], texts[4]));
}

bool BrowseForFolder(const Call& call) {
  const char* texts[3] = {};
  // callbackId is texts[2]; text and startPath go to the dialog.
  if (!call.arguments.Texts({"text", "startPath", "callbackId"}, texts)) return call.Refuse();
  void* dialog = DialogOf(call);
  if (dialog == nullptr) return call.Refuse();
  SkinWindowScript_AddPromptCallback(call.window, "BrowseForFolderResponse", texts[2]);
  return call.Boolean(SkinWindowDialog_BrowseForFolder(dialog, texts[0], texts[1]));
}

// A notification of the window replaces the window's previous one: its number comes from the
// window's id.
int32_t NotificationNumber(void* window) {
  // The instance id is copied into a string first, so substr can take its first seven characters.
  std::string id(Class_ConvertToInstanceId(window));
  // The first seven characters are read as hex: an id starting "1a2b3c4" gives 0x1a2b3c4 =
  // 27440068. Seven digits stay below 2^28, so the cast never turns the value negative. Parsing
  // stops at the first non-hex character.
  return static_cast<int32_t>(strtoul(id.substr(0, 7).c_str(), nullptr, 16));
}

bool Notify(const Call& call) {
  int32_t type = 0;
  const char* texts[2] = {};
  if (!call.arguments.Int32("type", &type) || !call.arguments.Texts({"caption", "message"}, texts))
    return call.Refuse();
  // Unlike the other native calls, a missing GetNativeHandle slot or native window is not refused:
  // the notification is sent with a null window.
  NativeWindowHandle native = call.Has(call.table->GetNativeHandle, "GetNativeHandle")
                                  ? call.table->GetNativeHandle(call.window)
                                  : nullptr;
  return call.Boolean(NativeNotify_Update(native, NotificationNumber(call.window), nullptr, type, texts[0], texts[1]));
}

bool Restore(const Call& call) {
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return call.Refuse();
  // A window that is neither minimized nor maximized answers false without calling Restore. A
  // missing slot is only checked after that.
  if (!NativeWindow_IsMinimized(native) && !NativeWindow_IsMaximized(native)) return call.Boolean(false);
  if (!call.Has(call.table->Restore, "Restore")) return call.Refuse();
  return call.Boolean(call.table->Restore(call.window));
}

bool SendMessage(const Call& call) {
  const char* message = nullptr;
  if (!call.arguments.Text("message", &message)) return call.Refuse();
  // The dictionary is scoped, so it is released when SendMessage returns, after the notification
  // has been fired.
  core::ScopedDictionary info;
  Dictionary_SetStringByKey(info.get(), "message", message);
  // Fired as the Message event of SkinWindow under the window's instance id, carrying the text
  // under "message".
  return call.Boolean(
      NotificationCenter_Fire("SkinWindow", "Message", Class_ConvertToInstanceId(call.window), info.get()));
}

bool SetContextMenu(const Call& call) {
  const char* menu = nullptr;
  if (!call.arguments.Text("menu", &menu)) return call.Refuse();
  if (!call.Has(call.table->SetContextMenu, "SetContextMenu")) return call.Refuse();
  void* document = nullptr;
  // Bad JSON answers false rather than a refusal, and is logged only at debug level.
  if (!JSON_CreateDictionaryFromText(menu, &document)) {
    Log_Debug("Unable to parse json %s", "ContextMenu");
    return call.Boolean(false);
  }
  void* list = document;
  // list starts as the document itself. SkipRoot may move it to the content under the root, and a
  // null result falls back to the whole document.
  Dictionary_SkipRoot(document, &list);
  bool built = call.table->SetContextMenu(call.window, list != nullptr ? list : document);
  // The parsed document is released right after SetContextMenu returns, so the slot must not hold
  // on to it.
  Dictionary_Release(&document);
  return call.Boolean(built);
}

bool SetContextMenuSelect(const Call& call) {
  int32_t id = 0;
  bool select = false;
  // Both the menu item id and the select flag are required.
  if (!call.arguments.Int32("id", &id) || !call.arguments.Flag("select", &select)) return call.Refuse();
  if (!call.Has(call.table->SetContextMenuSelect, "SetContextMenuSelect")) return call.Refuse();
  return call.Boolean(call.table->SetContextMenuSelect(call.window, id, select));
}

// Reads one text argument and calls one slot. It serves saveImage, setCursor and setWindowFrame,
// each with its own parameter and slot name.
bool TextOperation(const Call& call, const char* parameter, bool (*slot)(void*, const char*), const char* name) {
  const char* text = nullptr;
  if (!call.arguments.Text(parameter, &text)) return call.Refuse();
  if (!call.Has(slot, name)) return call.Refuse();
  return call.Boolean(slot(call.window, text));
}

bool SetMinSize(const Call& call) {
  int32_t width = 0, height = 0;
  if (!PointPair(call, "width", "height", &width, &height)) return call.Refuse();
  if (!call.Has(call.table->SetMinSize, "SetMinSize")) return call.Refuse();
  // Negative minimums are clamped to zero rather than refused: width -5 and height 100 are passed
  // on as 0 and 100.
  return call.Boolean(call.table->SetMinSize(call.window, width < 0 ? 0 : width, height < 0 ? 0 : height));
}

bool SetOrigin(const Call& call) {
  int32_t x = 0, y = 0;
  if (!PointPair(call, "x", "y", &x, &y)) return call.Refuse();
  if (!call.Has(call.table->SetOrigin, "SetOrigin")) return call.Refuse();
  return call.Boolean(call.table->SetOrigin(call.window, x, y));
}

bool SetSize(const Call& call) {
  int32_t width = 0, height = 0;
  if (!PointPair(call, "width", "height", &width, &height)) return call.Refuse();
  // Negative sizes are answered false, not clamped as in SetMinSize, and the slot is never
  // reached.
  if (width < 0 || height < 0) return call.Boolean(false);
  if (!call.Has(call.table->SetSize, "SetSize")) return call.Refuse();
  return call.Boolean(call.table->SetSize(call.window, width, height));
}

bool SetTaskbarProgress(const Call& call) {
  int32_t value = 0;
  if (!call.arguments.Int32("value", &value)) return call.Refuse();
  NativeWindowHandle native = call.Native();
  // The value goes to the taskbar unchanged; its range is left to NativeTaskbar_SetProgress.
  if (native == nullptr) return call.Refuse();
  return call.Boolean(NativeTaskbar_SetProgress(native, value));
}

bool SetTitle(const Call& call) {
  const char* title = nullptr;
  if (!call.arguments.Text("title", &title)) return call.Refuse();
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return call.Refuse();
  char decoded[kTitleSize] = "";
  // HTML entities in the title are decoded into a kTitleSize buffer. If decoding fails, the raw
  // title is copied into the same buffer instead, bounded by its size.
  if (!StringUtf8_DecodeHtml(title, decoded, sizeof(decoded))) String_CopyLength(decoded, title, sizeof(decoded));
  return call.Boolean(NativeWindow_SetTitleUtf8(native, decoded));
}

bool SetWindowResizable(const Call& call) {
  bool resizable = false;
  if (!call.arguments.Flag("windowResizable", &resizable)) return call.Refuse();
  NativeWindowHandle native = call.Native();
  if (native == nullptr) return call.Refuse();
  return call.Boolean(NativeWindow_SetResizable(native, resizable));
}

bool SetCanActivate(const Call& call) {
  bool canActivate = false;
  // The value is read only so that a missing or non-boolean argument is refused; any valid value
  // answers true.
  if (!call.arguments.Flag("canActivate", &canActivate)) return call.Refuse();
  return call.Boolean(true);
}

bool Center(const Call& call) {
  if (!call.Has(call.table->Center, "Center")) return call.Refuse();
  return call.Boolean(call.table->Center(call.window));
}

bool Dispatch(const Call& call, uint32_t hash) {
  // The flag table is searched before the action table and the switch, so a hash listed there
  // never reaches a case below.
  for (const FlagMethod& method : kFlagMethods) {
    if (hash == method.getter) return FlagGetter(call, method.flag);
    // The setter check guards the read-only entry, whose setter is 0, so a request hash of 0 does
    // not reach FlagSetter.
    if (method.setter != 0 && hash == method.setter) return FlagSetter(call, method.parameter, method.flag);
  }
  for (const ActionMethod& action : kActionMethods) {
    if (hash == action.hash) return Action(call, action);
  }
  // The table is taken once so the cases below can pass its slots directly.
  const SkinWindowScriptInterface* table = call.table;
  switch (hash) {
    case kBrowseForFile:
      return BrowseForFile(call);
    case kBrowseForFolder:
      return BrowseForFolder(call);
    case kCenter:
      return Center(call);
    case kGetCanActivate:
      // Not available on this platform: the window cannot refuse activation.
      return call.Boolean(false);
    case kGetConfig:
      return GetConfig(call);
    case kGetHeight:
      return Int32Getter(call, NativeWindow_GetHeight);
    case kGetWidth:
      return Int32Getter(call, NativeWindow_GetWidth);
    case kGetX:
      return Int32Getter(call, NativeWindow_GetX);
    case kGetY:
      return Int32Getter(call, NativeWindow_GetY);
    case kGetMinHeight:
      return GetMinSize(call, true);
    case kGetMinWidth:
      return GetMinSize(call, false);
    case kGetPopupFrame:
      return GetPopupFrame(call);
    case kGetScreenHeight:
      return Int32Getter(call, NativeWindow_GetScreenHeight);
    case kGetScreenWidth:
      return Int32Getter(call, NativeWindow_GetScreenWidth);
    case kGetTitle:
      return GetTitle(call);
    case kGetWindowFrame:
      return GetWindowFrame(call);
    case kGetWindowResizable:
      return GetWindowResizable(call);
    case kIsMaximized:
      return StateGetter(call, NativeWindow_IsMaximized);
    case kIsMinimized:
      return StateGetter(call, NativeWindow_IsMinimized);
    case kIsVisible:
      return StateGetter(call, NativeWindow_IsVisible);
    case kLoaded:
      return Loaded(call);
    case kMessageBox:
      return MessageBox(call);
    case kNotify:
      return Notify(call);
    case kRestore:
      return Restore(call);
    case kSaveImage:
      return TextOperation(call, "path", table->SaveImage, "SaveImage");
    case kSendMessage:
      return SendMessage(call);
    case kSetBigIcon:
      return SpriteRectangle(call, table->SetBigIcon, "SetBigIcon");
    case kSetCanActivate:
      return SetCanActivate(call);
    case kSetContextMenu:
      return SetContextMenu(call);
    case kSetContextMenuSelect:
      return SetContextMenuSelect(call);
    case kSetCursor:
      return TextOperation(call, "cursor", table->SetCursor, "SetCursor");
    case kSetMinSize:
      return SetMinSize(call);
    case kSetNotificationAreaIcon:
    case kSetSmallIcon:
      return CheckIconRectangle(call);
    case kSetOrigin:
      return SetOrigin(call);
    case kSetSize:
      return SetSize(call);
    case kSetTaskbarOverlay:
      return SpriteRectangle(call, table->SetTaskbarOverlay, "SetTaskbarOverlay");
    case kSetTaskbarProgress:
      return SetTaskbarProgress(call);
    case kSetTitle:
      return SetTitle(call);
    case kSetWindowFrame:
      return TextOperation(call, "windowFrame", table->SetFrameKind, "SetFrameKind");
    case kSetWindowResizable:
      return SetWindowResizable(call);
    // An unknown hash returns false without writing an answer.
    default:
      return false;
  }
}

}  // namespace

bool SkinWindow_Invoke(void* window, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  // An unreadable method returns false before the user context is examined.
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // The user context is whatever the instance was bound to: a skin window is checked for first.
  if (SkinWindowScript_CheckWindow(window) == nullptr) {
    Log_Error("Class invoker object is not a skin window (%s.%s)", kClassName, method);
    return false;
  }
  // Each call builds a fresh Call holding the window, the reply, the argument reader and the
  // interface table, which every helper uses.
  Call call{window, reply, ApiGenArguments{request, kClassName, method}, SkinWindowScript_GetInterface()};
  return Dispatch(call, static_cast<uint32_t>(hash));
}
