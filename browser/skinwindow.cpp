// The skin window: configuration, life cycle, load time-out and the orderly close of one window.
// Every state change goes through SkinWindow_SetState, which logs it.
#include "browser/skinwindow.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser/webbrowser.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/critsection.h"
#include "core/linux/nativeui-backend.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/time.h"
#include "skin/l10n.h"
#include "skin/skinfile.h"
#include "skin/skinwindowdlg.h"

namespace {

// One skin window's state, created by SkinWindow_Create and destroyed by SkinWindow_Delete when
// the last reference goes. The header must stay first, because SkinWindow_Self and
// SkinWindow_IsWindow read the tag through it.
struct SkinWindowStruct {
  ClassHeader header;
  // Moves Configured -> Navigated -> TearingDown -> Finished, and only through
  // SkinWindow_SetState.
  int32_t state = kSkinWindowConfigured;
  // The id of the thread that ran SkinWindow_Create.
  int32_t creatingThread = 0;
  // Owned dictionary: defaults from SkinWindow_SetDefaults, overwritten by the document in
  // SkinWindow_LoadConfig, released in SkinWindow_Delete.
  void* config = nullptr;
  std::recursive_mutex lock;
  // Owned engine wrapper, created with the window and released first in SkinWindow_Delete.
  void* browser = nullptr;
  // Kept as a number; the script flag reads it as true when it is not 0.
  int32_t minimizeToNotificationArea = 0;
  int32_t useNotificationArea = 0;
  // When SkinWindow_LoadConfig began, on Thread_GetTime's clock; SkinWindow_LoadCheck measures the
  // load time-out from here.
  double loadStart = 0;
  // The first time a close had to wait for live interop instances; 0 while no close has waited.
  double closeStart = 0;
  double closeTimerDue = 0;  // the next retry of a waiting close; 0 while no timer runs
  // The enforced minimum content size: at least 1 after LoadConfig, but SkinWindow_SetMinSize
  // allows 0.
  int32_t minWidth = 0;
  int32_t minHeight = 0;
  // The minimum size as the window's documents give it, 0 where they give none: automatic sizing
  // starts from these rather than from the defaults of 600 x 400.
  int32_t documentMinWidth = 0;
  int32_t documentMinHeight = 0;
  // The platform frame kind from NativeWindow_TranslateFrameString, with 4 added for a resizable
  // frame.
  int32_t frameKind = 0;
  // Changed only by SkinWindow_NotifyActivated and the script flag.
  bool activated = false;
  // True when "windowFrame" named the Popup kind.
  bool popup = false;
  // While false, a loaded page is asked by a "Close" notification rather than closed.
  bool canClose = false;
  bool canMove = true;
  bool canShow = true;
  bool canHide = true;
  bool canMaximize = true;
  bool canMinimize = true;
  bool canRestore = true;
  // Set by the page side through SkinWindow_SetLoaded or the flag. While false, the main window's
  // load time-out keeps being checked after navigation.
  bool loaded = false;
  // Set once the close has really begun; later close requests are ignored.
  bool closed = false;
  // 1 normally, 0 from a script's frame change until the next pump pass. Notifications carry it as
  // "frameNotification".
  int32_t frameNotification = 1;
  // True while frameNotification waits for SkinWindow_ResetFrameNotification to set it back to 1.
  bool frameResetPending = false;
  NativeRect restoreFrame{};  // the frame before a maximise  // a script's frame change waits for the next pump pass
  // Created in SkinWindow_LoadConfig and registered in g_windows under this handle; null before
  // then or when creation failed.
  NativeWindowHandle nativeWindow = nullptr;
  // Owned through g_dialog; null when no dialog could be made.
  void* dialog = nullptr;
  // The decoded sprite sheet that icons are cut from; its width and height bound every icon
  // rectangle.
  NativeImage spriteSheet = nullptr;
  int32_t spriteSheetWidth = 0;
  int32_t spriteSheetHeight = 0;
  // The menu built by SkinWindow_SetContextMenuList; deleted in SkinWindow_Delete.
  NativeMenu contextMenu = nullptr;
  // Optional replacement for the screen size in SkinWindow_ScreenSize.
  CallbackBase viewportSizeCallback{};
  // Optional replacement for the platform cursor in SkinWindow_SetCursor.
  CallbackBase cursorChangeCallback{};
  // The frame origin and content size of the last Move and Size told to the page.
  NativeRect currentFrame{};
};

// The platform window operations installed by SkinWindow_SetNativeInterface. While the table is
// empty, SkinWindow_LoadConfig cannot create a window and fails.
SkinWindowNativeInterface g_native = {};
// Every window owns a dialog queue of the skin's own dialog class; tests may put fakes in its place.
constexpr SkinWindowDialogInterface kSkinDialog = {SkinWindowDialog_Create, SkinWindowDialog_SetUseThread,
                                                   SkinWindowDialog_SetUseNativeHandle,
                                                   SkinWindowDialog_SetSkinWindowHandle, SkinWindowDialog_Release};
// The table in place at each call is the one used: Create at window creation, Release at deletion.
SkinWindowDialogInterface g_dialog = kSkinDialog;
// Every skin window with a platform window, by that window: menu selections and sleep reach them.
std::map<NativeWindowHandle, SkinWindowStruct*> g_windows;

// Checks the tag and hands back the typed window; every public entry goes through it.
SkinWindowStruct* SkinWindow_Self(void* handle) {
  return Class_CheckTagAs<SkinWindowStruct>(handle, kSkinWindowTag, __FILE__, __LINE__);
}

// The instance id doubles as the notification sender and the log's name for the window.
const char* SkinWindow_Id(SkinWindowStruct* self) { return self->header.InstanceId; }

// A change to the same state is neither logged nor stored.
void SkinWindow_SetState(SkinWindowStruct* self, int32_t state) {
  if (self->state == state) return;
  Log_Debug("SkinWindow %s state %d -> %d", SkinWindow_Id(self), self->state, state);
  self->state = state;
}

// Sends a notification from this window, with an info dictionary that carries only
// frameNotification when asked. The dictionary is released once the fire returns.
void SkinWindow_Fire(SkinWindowStruct* self, const char* notification, bool withFrameNotification) {
  void* info = nullptr;
  Dictionary_Create(&info);
  if (withFrameNotification) Dictionary_SetBooleanByKey(info, "frameNotification", self->frameNotification != 0);
  NotificationCenter_Fire("SkinWindow", notification, SkinWindow_Id(self), info);
  Dictionary_Release(&info);
}

// The window leaves g_windows before its platform window is released, so menu senders and sleep
// can no longer find a handle that is going away. Dock items and the menu go before the native
// release.
bool SkinWindow_Delete(void** handle) {
  SkinWindowStruct* self = SkinWindow_Self(*handle);
  // The engine goes first: it holds the platform window as the user of its frame callback.
  if (self->browser != nullptr) WebBrowser_Release(&self->browser);
  if (self->nativeWindow != nullptr) {
    g_windows.erase(self->nativeWindow);
    NativeWindow_ClearDockItems(self->nativeWindow);
  }
  NativeWindow_DeleteMenu(&self->contextMenu);
  if (self->nativeWindow != nullptr && g_native.Release != nullptr) g_native.Release(self->nativeWindow);
  self->nativeWindow = nullptr;
  if (self->spriteSheet != nullptr && g_native.ReleaseImage != nullptr) g_native.ReleaseImage(self->spriteSheet);
  self->spriteSheet = nullptr;
  if (self->dialog != nullptr && g_dialog.Release != nullptr) g_dialog.Release(&self->dialog);
  CallbackBase_ResetReal(&self->viewportSizeCallback);
  CallbackBase_ResetReal(&self->cursorChangeCallback);
  Dictionary_Release(&self->config);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Keys are made case-insensitive first, so a document's "MinWidth" overwrites the default
// "minWidth" on merge. The dotted names are paths, so the "cef" flags form one nested dictionary,
// and web security alone is on.
void SkinWindow_SetDefaults(void* config) {
  Dictionary_SetCaseSensitive(config, false);
  Dictionary_SetStringByKey(config, "title", "Host");
  Dictionary_SetStringByKey(config, "url", "");
  Dictionary_SetStringByKey(config, "spriteSheet", "");
  Dictionary_SetInt32ByKey(config, "minWidth", 600);
  Dictionary_SetInt32ByKey(config, "minHeight", 400);
  Dictionary_SetInt32ByKey(config, "loadTimeout", 30);
  Dictionary_SetStringByKey(config, "windowFrame", "Normal");
  Dictionary_SetStringByKey(config, "popupFrame", "");
  for (const char* key : {"useNotificationArea", "minimizeToNotificationArea", "ie.debug", "cef.java", "cef.plugins",
                          "cef.pageCache", "cef.webGl", "cef.localStorage", "cef.databases", "cef.developerTools"}) {
    Dictionary_SetBooleanByPath(config, key, false);
  }
  Dictionary_SetBooleanByPath(config, "cef.webSecurity", true);
}

// The document's own "minWidth" and "minHeight" (keys without regard to case, as in the
// configuration), before the defaults hide whether it gave them.
void SkinWindow_ReadDocumentMinSize(SkinWindowStruct* self, void* root) {
  // Walks every top-level item. Keys match without regard to case, and a later duplicate
  // overwrites an earlier one; an item that is not a number leaves the field as it was.
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
    const char* key = nullptr;
    if (!Dictionary_ItemGetKeyPtr(root, item, &key) || key == nullptr) continue;
    if (String_CompareWithoutCase(key, "minWidth")) Dictionary_ItemGetInt32(root, item, &self->documentMinWidth);
    if (String_CompareWithoutCase(key, "minHeight")) Dictionary_ItemGetInt32(root, item, &self->documentMinHeight);
  }
}

// Gives the fallback when the path is missing or is not an int32.
int32_t SkinWindow_ConfigInt(SkinWindowStruct* self, const char* key, int32_t fallback) {
  int32_t value = fallback;
  if (!Dictionary_GetInt32ByPath(self->config, key, &value)) return fallback;
  return value;
}

// A missing key or one that is not a boolean counts as false.
bool SkinWindow_ConfigBool(SkinWindowStruct* self, const char* key) {
  bool value = false;
  return Dictionary_GetBooleanByPath(self->config, key, &value) && value;
}

// "windowFrame" as a kind name, or as {"style": kind, "resizable": bool} adding the resizable bit.
int32_t SkinWindow_ReadFrameKind(SkinWindowStruct* self, bool* popup) {
  // The style is held in 64 bytes; a longer name is cut by the dictionary read.
  char style[64] = "";
  bool resizable = false;
  void* frame = nullptr;
  // A dictionary value takes its "style" and "resizable"; otherwise "windowFrame" is read as a
  // plain string and resizable stays false.
  if (Dictionary_GetDictionaryByKey(self->config, "windowFrame", &frame) && frame != nullptr) {
    Dictionary_GetStringByKey(frame, "style", style, sizeof(style));
    Dictionary_GetBooleanByKey(frame, "resizable", &resizable);
  } else {
    Dictionary_GetStringByKey(self->config, "windowFrame", style, sizeof(style));
  }
  // For example, {"style": "Normal", "resizable": true} gives the Normal kind with 4 added. Popup
  // is compared before the bit is added, so a resizable popup still counts as a popup.
  int32_t kind = NativeWindow_TranslateFrameString(style);
  *popup = kind == NativeWindow_TranslateFrameString("Popup");
  return resizable ? (kind | 4) : kind;
}

// The title is localised, then expanded, then HTML-decoded, each stage bounded by
// kSkinWindowTitleSize. When decoding fails, the expanded text is used as it stands.
void SkinWindow_SetTitle(SkinWindowStruct* self) {
  char title[kSkinWindowTitleSize] = "";
  Dictionary_GetStringByKey(self->config, "title", title, sizeof(title));
  L10N_LocalizeString(title, sizeof(title));
  char expanded[kSkinWindowTitleSize] = "";
  SkinApp_ExpandString(title, expanded, sizeof(expanded));
  char decoded[kSkinWindowTitleSize] = "";
  if (!StringUtf8_DecodeHtml(expanded, decoded, sizeof(decoded))) String_CopyLength(decoded, expanded, sizeof(decoded));
  NativeWindow_SetTitleUtf8(self->nativeWindow, decoded);
}

// Starts the timer only when none is running, so repeated waits do not push the next retry further
// away.
void SkinWindow_StartCloseTimer(SkinWindowStruct* self, double now) {
  if (self->closeTimerDue == 0) self->closeTimerDue = now + kSkinWindowCloseRetrySeconds;
}

// Setting 0 is what marks the timer stopped for SkinWindow_RunCloseTimer and
// SkinWindow_StartCloseTimer.
void SkinWindow_StopCloseTimer(SkinWindowStruct* self) { self->closeTimerDue = 0; }

// The close timer of this platform runs on the skin application's pump, on the monotonic clock.
void SkinWindow_RunCloseTimer(SkinWindowStruct* self) {
  if (self->closeTimerDue == 0) return;
  double now = Thread_GetTime();
  if (now < self->closeTimerDue) return;
  self->closeTimerDue = now + kSkinWindowCloseRetrySeconds;
  SkinWindow_NativeClose(self);
}

// For example, with "loadTimeout" 30 and loadStart at 100, a pass at 131 with the window still
// hidden shows the error box. A time-out of 0 or less turns the check off, and a visible window
// counts as loaded.
void SkinWindow_LoadCheck(SkinWindowStruct* self) {
  int32_t loadTimeout = SkinWindow_ConfigInt(self, "loadTimeout", 30);
  if (loadTimeout <= 0) return;
  if (self->nativeWindow != nullptr && NativeWindow_IsVisible(self->nativeWindow)) return;
  if (Thread_GetTime() - self->loadStart <= loadTimeout) return;
  Log_Error("Timeout waiting for window to load");
  NativeWindow_MessageBox(self->nativeWindow, "Timeout waiting for window to load", "Host",
                          kNativeMessageBoxIconCritical);
  // Only while the state's value is not above kSkinWindowTearingDown are the engine unembedded and
  // the window moved to tear-down.
  if (self->state <= kSkinWindowTearingDown) {
    WebBrowser_Unembed(self->browser);
    SkinWindow_SetState(self, kSkinWindowTearingDown);
  }
}

// A script's frame change: its own notifications carry frameNotification false until the next
// pump pass of the window. The reset runs inside that pass, on the window itself, so it needs no
// reference of its own: a held one would keep a window released before its next pass alive for ever.
void SkinWindow_BeginScriptFrameChange(SkinWindowStruct* self) {
  self->frameNotification = 0;
  self->frameResetPending = true;
}

// Called at the start of every SkinWindow_Process pass, so notifications during one script call
// say false and later ones say true again.
void SkinWindow_ResetFrameNotification(SkinWindowStruct* self) {
  if (!self->frameResetPending) return;
  self->frameResetPending = false;
  self->frameNotification = 1;
}

// With no Create slot the window simply has no dialog. When creation fails, the field is cleared
// so SkinWindow_Delete releases nothing. The dialog runs without its own thread or native handle
// and is told which window it belongs to.
void SkinWindow_CreateDialog(SkinWindowStruct* self) {
  if (g_dialog.Create == nullptr) return;
  if (!g_dialog.Create(&self->dialog) || self->dialog == nullptr) {
    Log_Error("SkinWindow - unable to create the dialog queue");
    self->dialog = nullptr;
    return;
  }
  g_dialog.SetUseThread(self->dialog, false);
  g_dialog.SetUseNativeHandle(self->dialog, false);
  g_dialog.SetSkinWindowHandle(self->dialog, self);
}

// The skin file's bytes; false (and a logged reason) when it cannot be opened or read whole.
bool SkinWindow_ReadSkinFile(const char* path, std::vector<uint8_t>* bytes) {
  // Reads in 16 KiB chunks: a 40000-byte file takes reads of 16384, 16384 and 7232 bytes. Anything
  // but exactly the reported size, or no bytes at all, is a failure.
  SkinFile file = nullptr;
  SkinFile_Create(&file);
  bool opened = SkinFile_Open(file, path);
  if (!opened) {
    SkinFile_Delete(&file);
    Log_Debug("Unable to %s sprite sheet (%s)", "open", path);
    return false;
  }
  int64_t size = 0;
  SkinFile_GetFilesize(file, &size);
  uint8_t chunk[16384];
  int32_t got = 0;
  while (SkinFile_Read(file, chunk, sizeof(chunk), &got) && got > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  SkinFile_Close(file);
  SkinFile_Delete(&file);
  if (bytes->empty() || static_cast<int64_t>(bytes->size()) != size) {
    Log_Debug("Unable to %s sprite sheet (%s)", "copy", path);
    return false;
  }
  return true;
}

// The window goes on without icons when the sprite sheet is missing or unreadable.
void SkinWindow_LoadSpriteSheet(SkinWindowStruct* self) {
  // The path is expanded first; an empty result means no sprite sheet and logs nothing.
  char path[kSkinFilePathSize] = "";
  Dictionary_GetStringByKey(self->config, "spriteSheet", path, sizeof(path));
  char expanded[kSkinFilePathSize] = "";
  SkinApp_ExpandString(path, expanded, sizeof(expanded));
  if (expanded[0] == 0) return;
  std::vector<uint8_t> bytes;
  if (!SkinWindow_ReadSkinFile(expanded, &bytes)) return;
  NativeImage image = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  if (g_native.DecodeImage == nullptr ||
      !g_native.DecodeImage(bytes.data(), static_cast<int32_t>(bytes.size()), &image, &width, &height) ||
      image == nullptr) {
    Log_Debug("Unable to %s sprite sheet (%s)", "read", expanded);
    return;
  }
  // A sheet decoded later replaces an earlier one, which is released here.
  if (self->spriteSheet != nullptr) g_native.ReleaseImage(self->spriteSheet);
  self->spriteSheet = image;
  self->spriteSheetWidth = width;
  self->spriteSheetHeight = height;
}

// The platform's sender lookup: a window found in g_windows is named by its instance id, and one
// not found answers false so the platform names it itself.
bool SkinWindow_SenderOf(NativeWindowHandle window, char* sender, int32_t size) {
  auto found = g_windows.find(window);
  if (found == g_windows.end()) return false;
  String_CopyLength(sender, SkinWindow_Id(found->second), size);
  return true;
}

// Adapts SkinWindow_GetInstanceId to the application table's slot.
bool App_GetInstanceId(void* window, char* buffer, int32_t size) { return SkinWindow_GetInstanceId(window, buffer, size); }

// What the skin application calls a window through: initialise, create, configure, pump with
// Process, close and release.
constexpr SkinAppWindowInterface kSkinWindowAppInterface = {
    .Init = SkinWindow_Init,
    .Remove = SkinWindow_Remove,
    .Locate = SkinWindow_Locate,
    .Create = SkinWindow_Create,
    .LoadConfig = SkinWindow_LoadConfig,
    .GetInstanceId = App_GetInstanceId,
    .Process = SkinWindow_Process,
    .Close = SkinWindow_Close,
    .Release = SkinWindow_Release,
};

}  // namespace

// A null table empties every slot, which leaves later windows without a platform window.
bool SkinWindow_SetNativeInterface(const SkinWindowNativeInterface* table) {
  g_native = table != nullptr ? *table : SkinWindowNativeInterface{};
  return true;
}

const SkinAppWindowInterface* SkinWindow_GetAppInterface() { return &kSkinWindowAppInterface; }

// Menu selections name their skin window; nothing else of the platform needs replacing here.
bool SkinWindow_Init(const char*) {
  NativeUI_WindowSenderOverride(SkinWindow_SenderOf);
  return true;
}
bool SkinWindow_Remove() {
  NativeUI_WindowSenderOverride(nullptr);
  return true;
}
// Always false.
bool SkinWindow_Locate() { return false; }

// Each window starts with default configuration, a dialog queue and an engine wrapper. No platform
// window exists until SkinWindow_LoadConfig.
bool SkinWindow_Create(void** window) {
  Debug_CheckPointer(window);
  *window = nullptr;
  SkinWindowStruct* self = Class_Create(SkinWindowStruct, kSkinWindowTag, SkinWindow_Delete, kClassCreateTracked);
  self->creatingThread = Thread_GetCurrentId();
  Dictionary_Create(&self->config);
  SkinWindow_SetDefaults(self->config);
  SkinWindow_CreateDialog(self);
  WebBrowser_Create(&self->browser);
  *window = self;
  return true;
}

// Checks the tag, then adds a reference; the window itself is returned.
void* SkinWindow_AddRef(void* window) { return Class_AddRef(SkinWindow_Self(window)); }

// The tag is checked before the release, which runs SkinWindow_Delete when the count reaches zero.
int32_t SkinWindow_Release(void** window) {
  Debug_CheckPointer(window);
  SkinWindow_Self(*window);
  return Class_Release(window);
}

// Must follow SkinWindow_Create once. The document's own minimum size is read before the merge,
// and the merge lets the document overwrite the defaults; minimum sizes below 1 become 1. Returns
// false when no platform window can be made, and the state stays Configured.
bool SkinWindow_LoadConfig(void* window, void* document) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->loadStart = Thread_GetTime();
  if (document != nullptr) {
    // A parsed document keeps its unnamed root; its object is what is merged.
    void* root = document;
    Dictionary_SkipRoot(document, &root);
    if (root == nullptr) root = document;
    SkinWindow_ReadDocumentMinSize(self, root);
    Dictionary_Merge(self->config, root, kDictionaryMergeOverwrite);
  }
  SkinWindow_LoadSpriteSheet(self);
  self->minWidth = std::max<int32_t>(SkinWindow_ConfigInt(self, "minWidth", 600), 1);
  self->minHeight = std::max<int32_t>(SkinWindow_ConfigInt(self, "minHeight", 400), 1);
  self->frameKind = SkinWindow_ReadFrameKind(self, &self->popup);
  if (g_native.Create == nullptr) {
    Log_Error("SkinWindow - no platform window available");
    return false;
  }
  if (!g_native.Create(self, self->minWidth, self->minHeight, &self->nativeWindow)) {
    Log_Error("SkinWindow - unable to create the platform window");
    return false;
  }
  // Registered before anything can report on the window, so sender lookups and sleep notifications
  // reach it.
  g_windows[self->nativeWindow] = self;
  NativeWindow_SetFrame(self->nativeWindow, self->frameKind);
  if (g_native.SetMinimumSize != nullptr) g_native.SetMinimumSize(self->nativeWindow, self->minWidth, self->minHeight);
  // The remembered frame starts as the window's origin and minimum size, so the platform's first
  // report of that same frame fires no Move or Size.
  NativeWindow_GetX(self->nativeWindow, &self->currentFrame.x);
  NativeWindow_GetY(self->nativeWindow, &self->currentFrame.y);
  self->currentFrame.width = self->minWidth;
  self->currentFrame.height = self->minHeight;
  SkinWindow_SetTitle(self);
  if (SkinWindow_ConfigBool(self, "mac.minimizeAsAppIcon")) {
    Log_Debug("SkinWindow - a minimised window shows the application icon here anyway");
  }
  // Embedding comes before centring and showing. Center fires the first Move, and the window is
  // shown only when "visible" is true.
  WebBrowser_Embed(self->browser, self, self->config);
  SkinWindow_Center(self);
  if (SkinWindow_ConfigBool(self, "visible")) SkinWindow_Show(self);
  SkinWindow_SetState(self, kSkinWindowConfigured);
  return true;
}

// One pump pass. Only a Finished window answers false, after its interop instances are removed,
// which tells the caller the window is done.
bool SkinWindow_Process(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  NativeTaskbar_Refresh();
  SkinWindow_ResetFrameNotification(self);
  switch (self->state) {
    case kSkinWindowConfigured:
      // Navigation waits until the engine reports the embed complete; the load time-out is checked
      // on every pass while it waits.
      if (WebBrowser_CheckEmbed(self->browser)) {
        std::string url(kSkinWindowUrlSize, '\0');
        SkinApp_GetWindowUrl(self->config, SkinWindow_Id(self), url.data(), kSkinWindowUrlSize);
        WebBrowser_Navigate(self->browser, url.c_str());
        SkinWindow_SetState(self, kSkinWindowNavigated);
      }
      SkinWindow_LoadCheck(self);
      break;
    case kSkinWindowNavigated:
      // After navigation only the main window, and only while not loaded, can still time out.
      if (!self->loaded && SkinApp_IsMainWindow(SkinWindow_Id(self))) SkinWindow_LoadCheck(self);
      break;
    case kSkinWindowTearingDown:
      // Tear-down ends once the engine no longer reports an embed.
      if (!WebBrowser_CheckEmbed(self->browser)) SkinWindow_SetState(self, kSkinWindowFinished);
      break;
    case kSkinWindowFinished:
      Interop_RemoveInstancesActiveInRequester(self);
      return false;
    default:
      Log_Error("Unknown state in SkinWindow (%d)", self->state);
      break;
  }
  // The close timer fires between pump passes, as a timer of the main loop would.
  SkinWindow_RunCloseTimer(self);
  return true;
}

// Acts only once and only in the Navigated state. A loaded page that has not allowed closing gets
// a "Close" notification instead. A page not yet loaded closes even when canClose is false.
bool SkinWindow_NativeClose(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (self->closed || self->state != kSkinWindowNavigated) return true;
  if (!self->canClose && self->loaded) {
    SkinWindow_Fire(self, "Close", true);
    return true;
  }
  // While interop instances are live, the close waits up to kSkinWindowCloseWaitSeconds from its
  // first attempt and retries on the close timer. After that it logs the count and closes anyway.
  int32_t live = Interop_InstancesActiveInRequester(self);
  if (live >= 1) {
    double now = Thread_GetTime();
    if (self->closeStart == 0) self->closeStart = now;
    if (now - self->closeStart <= kSkinWindowCloseWaitSeconds) {
      SkinWindow_StartCloseTimer(self, now);
      return true;
    }
    SkinWindow_StopCloseTimer(self);
    self->closeStart = now;
    Log_Warning("%d native instance(s) leaked", live);
  }
  // closed is set before the engine is unembedded and the platform window closed, so a re-entrant
  // request returns at the first check.
  self->closed = true;
  SkinWindow_StopCloseTimer(self);
  WebBrowser_Unembed(self->browser);
  SkinWindow_SetState(self, kSkinWindowTearingDown);
  if (self->nativeWindow != nullptr && g_native.Close != nullptr) g_native.Close(self->nativeWindow);
  return true;
}

// A script's close is a frame change made by the script, so its notifications carry
// frameNotification false.
bool SkinWindow_Close(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  SkinWindow_BeginScriptFrameChange(self);
  return SkinWindow_NativeClose(self);
}

bool SkinWindow_GetInstanceId(void* window, char* buffer, int32_t size) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  // The copy is limited to the smaller of the caller's size and kInstanceIdSize + 1.
  String_CopyLength(buffer, SkinWindow_Id(self), std::min<int32_t>(size, kInstanceIdSize + 1));
  return true;
}

// A string value comes first, then a boolean given as "true" or "false", then the default, with
// null read as empty. The text is string-decoded, falling back to the raw text when decoding
// fails, and cut to size.
bool SkinWindow_GetConfig(void* window, const char* key, const char* defaultValue, char* buffer, int32_t size) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  std::string text;
  bool flag = false;
  const char* value = nullptr;
  if (Dictionary_GetStringPtrByPath(self->config, key, &value) && value != nullptr) {
    text = value;
  } else if (Dictionary_GetBooleanByPath(self->config, key, &flag)) {
    text = flag ? "true" : "false";
  } else {
    text = defaultValue != nullptr ? defaultValue : "";
  }
  std::string decoded(text.size() + 1, '\0');
  if (!StringUtf8_DecodeString(text.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()))) decoded = text;
  String_CopyLength(buffer, decoded.c_str(), size);
  return true;
}

// The dictionary stays the window's; the caller borrows it.
bool SkinWindow_GetConfigHandle(void* window, void** config) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(config);
  *config = self->config;
  return self->config != nullptr;
}

// Only two answers: "Resizable" when "popupFrame" says so in any case, and "Normal" for anything
// else, including "" or "Popup".
bool SkinWindow_GetPopupFrame(void* window, char* buffer, int32_t size) {
  char frame[64] = "";
  SkinWindow_GetConfig(window, "popupFrame", "", frame, sizeof(frame));
  if (size <= 0) return false;
  String_CopyLength(buffer, String_CompareWithoutCase(frame, "Resizable") ? "Resizable" : "Normal", size);
  return true;
}

NativeWindowHandle SkinWindow_GetNativeHandle(void* window) { return SkinWindow_Self(window)->nativeWindow; }
void* SkinWindow_GetBrowser(void* window) { return SkinWindow_Self(window)->browser; }
int32_t SkinWindow_GetState(void* window) { return SkinWindow_Self(window)->state; }
int32_t SkinWindow_GetFrameKind(void* window) { return SkinWindow_Self(window)->frameKind; }

// The kind is stored even without a platform window, which then answers true. The popup field is
// not recomputed.
bool SkinWindow_SetFrameKind(void* window, const char* name) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(name);
  self->frameKind = NativeWindow_TranslateFrameString(name);
  return self->nativeWindow == nullptr || NativeWindow_SetFrame(self->nativeWindow, self->frameKind);
}
bool SkinWindow_IsPopup(void* window) { return SkinWindow_Self(window)->popup; }

// The enforced minimum, which differs from the document's own values given by
// SkinWindow_GetDocumentMinSize.
bool SkinWindow_GetMinSize(void* window, int32_t* width, int32_t* height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  *width = self->minWidth;
  *height = self->minHeight;
  return true;
}

// 0 where the document gave no minimum; the defaults of 600 x 400 are never reported here.
bool SkinWindow_GetDocumentMinSize(void* window, int32_t* width, int32_t* height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  *width = self->documentMinWidth;
  *height = self->documentMinHeight;
  return true;
}

bool SkinWindow_SetLoaded(void* window, bool loaded) {
  SkinWindow_Self(window)->loaded = loaded;
  return true;
}

bool SkinWindow_SetCanClose(void* window, bool canClose) {
  SkinWindow_Self(window)->canClose = canClose;
  return true;
}

bool SkinWindow_GetFrameNotification(void* window) { return SkinWindow_Self(window)->frameNotification != 0; }

// Prepares a close that cannot be held up: closing is allowed, the frame goes back to Normal, and
// interop instances are removed so SkinWindow_NativeClose has none to wait for.
bool SkinWindow_SetReadyEmergencyClose(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->canClose = true;
  self->frameKind = NativeWindow_TranslateFrameString("Normal");
  if (self->nativeWindow != nullptr) NativeWindow_SetFrame(self->nativeWindow, self->frameKind);
  Interop_RemoveInstancesActiveInRequester(self);
  return true;
}

// Drops the window's interop instances without changing its flags or state.
bool SkinWindow_EmergencyLeave(void* window) {
  Interop_RemoveInstancesActiveInRequester(SkinWindow_Self(window));
  return true;
}

namespace {
// Builds an info dictionary of two to four int32 values, plus frameNotification when asked, and
// returns whether the notification center fired it.
bool SkinWindow_FirePair(void* window, const char* notification, bool withFrameNotification, const char* firstKey,
                         int32_t first, const char* secondKey, int32_t second, const char* thirdKey = nullptr,
                         int32_t third = 0, const char* fourthKey = nullptr, int32_t fourth = 0) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  void* info = nullptr;
  Dictionary_Create(&info);
  if (withFrameNotification) Dictionary_SetBooleanByKey(info, "frameNotification", self->frameNotification != 0);
  Dictionary_SetInt32ByKey(info, firstKey, first);
  Dictionary_SetInt32ByKey(info, secondKey, second);
  if (thirdKey != nullptr) Dictionary_SetInt32ByKey(info, thirdKey, third);
  if (fourthKey != nullptr) Dictionary_SetInt32ByKey(info, fourthKey, fourth);
  bool fired = NotificationCenter_Fire("SkinWindow", notification, SkinWindow_Id(self), info);
  Dictionary_Release(&info);
  return fired;
}
}  // namespace

// Move and Size remember what they told the page, so that the platform's later report of the same
// frame (SkinWindow_NotifyFrame) is not told again.
bool SkinWindow_FireMove(void* window, int32_t x, int32_t y) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->currentFrame.x = x;
  self->currentFrame.y = y;
  return SkinWindow_FirePair(window, "Move", true, "x", x, "y", y);
}
// Records the content size before firing, so observers that read it see the new value.
bool SkinWindow_FireSize(void* window, int32_t width, int32_t height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->currentFrame.width = width;
  self->currentFrame.height = height;
  return SkinWindow_FirePair(window, "Size", true, "width", width, "height", height);
}
// Carries no frameNotification key, unlike Move and Size.
bool SkinWindow_FireEndMove(void* window, int32_t x, int32_t y, int32_t deltaX, int32_t deltaY) {
  return SkinWindow_FirePair(window, "EndMove", false, "x", x, "y", y, "deltaX", deltaX, "deltaY", deltaY);
}
bool SkinWindow_FireViewChange(void* window) {
  SkinWindow_Fire(SkinWindow_Self(window), "ViewChange", false);
  return true;
}

bool SkinWindow_FireMouseLeave(void* window) {
  SkinWindow_Fire(SkinWindow_Self(window), "MouseLeave", false);
  return true;
}

bool SkinWindow_FireFrameState(void* window, const char* notification) {
  SkinWindow_Fire(SkinWindow_Self(window), notification, true);
  return true;
}

// Refused without the canMinimize flag or a platform window. The frame change is marked before the
// platform call.
bool SkinWindow_Minimize(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (!self->canMinimize || self->nativeWindow == nullptr) return false;
  SkinWindow_BeginScriptFrameChange(self);
  return NativeWindow_Minimize(self->nativeWindow);
}

// An already maximised window is refused. The frame is saved in restoreFrame before maximising.
bool SkinWindow_Maximize(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (!self->canMaximize || self->nativeWindow == nullptr || NativeWindow_IsMaximized(self->nativeWindow)) {
    return false;
  }
  SkinWindow_BeginScriptFrameChange(self);
  NativeWindow_GetX(self->nativeWindow, &self->restoreFrame.x);
  NativeWindow_GetY(self->nativeWindow, &self->restoreFrame.y);
  NativeWindow_GetWidth(self->nativeWindow, &self->restoreFrame.width);
  NativeWindow_GetHeight(self->nativeWindow, &self->restoreFrame.height);
  return NativeWindow_Maximize(self->nativeWindow);
}

// The canRestore flag gates both the unmaximise and the plain restore.
bool SkinWindow_Restore(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (!self->canRestore || self->nativeWindow == nullptr) return false;
  SkinWindow_BeginScriptFrameChange(self);
  // Maximising toggles on this platform's windows: a maximised window is restored by the same call.
  if (NativeWindow_IsMaximized(self->nativeWindow)) return NativeWindow_Maximize(self->nativeWindow);
  return NativeWindow_Restore(self->nativeWindow);
}

// The result is returned even when slow. A call lasting a second or more on Time_GetCurrent is
// logged with both arguments.
bool SkinWindow_ExecuteScript(void* window, const char* first, const char* second) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  double start = Time_GetCurrent();
  bool result = WebBrowser_ExecuteScript(self->browser, first, second);
  if (Time_GetCurrent() - start >= 1.0) {
    Log_Debug("One of the javascript callbacks is stalling the ui thread (%s) (%s)\n", first, second);
  }
  return result;
}

// ---- Dialog queue and engine hooks -------------------------------------------------------------

bool SkinWindow_SetDialogInterface(const SkinWindowDialogInterface* table) {
  g_dialog = table != nullptr ? *table : kSkinDialog;
  return true;
}

void* SkinWindow_GetDialog(void* window) { return SkinWindow_Self(window)->dialog; }

bool SkinWindow_SetCursorChangeCallback(void* window, void* user, SkinWindowCursorChangeCallback callback) {
  return CallbackBase_Set(&SkinWindow_Self(window)->cursorChangeCallback, false, user, callback);
}

bool SkinWindow_SetViewportSizeCallback(void* window, void* user, SkinWindowViewportSizeCallback callback) {
  return CallbackBase_Set(&SkinWindow_Self(window)->viewportSizeCallback, false, user, callback);
}

// A set cursor callback takes over entirely, even for a hidden window. Otherwise the cursor is
// only set on a visible platform window.
bool SkinWindow_SetCursor(void* window, const char* cursor) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(cursor);
  void* user = nullptr;
  void* function = nullptr;
  if (CallbackBase_GetReal(&self->cursorChangeCallback, &user, &function)) {
    return reinterpret_cast<SkinWindowCursorChangeCallback>(function)(self, user, cursor);
  }
  if (self->nativeWindow == nullptr || !NativeWindow_IsVisible(self->nativeWindow)) return false;
  return NativeWindow_SetCursor(self->nativeWindow, NativeWindow_TranslateCursorString(cursor));
}

namespace {

// What the platform frame adds around the content (title bar, borders).
void SkinWindow_FrameOffset(SkinWindowStruct* self, int32_t* widthDelta, int32_t* heightDelta) {
  NativeWindow_GetFrameOffset(self->nativeWindow, 0, 0, widthDelta, heightDelta);
}

// Places the frame's top left corner (NativeWindow_Move places the content's top edge).
void SkinWindow_MoveFrame(SkinWindowStruct* self, int32_t x, int32_t y) {
  int32_t widthDelta = 0;
  int32_t heightDelta = 0;
  SkinWindow_FrameOffset(self, &widthDelta, &heightDelta);
  NativeWindow_Move(self->nativeWindow, x, y + heightDelta);
}

// The viewport callback, when set, replaces the screen query, and its false fails the whole call.
// A width or height of 0 or less also fails.
bool SkinWindow_ScreenSize(SkinWindowStruct* self, int32_t* width, int32_t* height) {
  *width = 0;
  *height = 0;
  void* user = nullptr;
  void* function = nullptr;
  if (CallbackBase_GetReal(&self->viewportSizeCallback, &user, &function)) {
    if (!reinterpret_cast<SkinWindowViewportSizeCallback>(function)(self, user, width, height)) return false;
  } else {
    NativeWindow_GetScreenWidth(self->nativeWindow, width);
    NativeWindow_GetScreenHeight(self->nativeWindow, height);
  }
  return *width > 0 && *height > 0;
}

}  // namespace

// For example, a 1920 x 1080 screen with 800 x 600 content and frame deltas 0 and 22 gives x =
// (1920 - 800) / 2 = 560 and y = (1080 - 622) / 2 = 229. A window larger than the screen is pinned
// to 0.
bool SkinWindow_Center(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (self->nativeWindow == nullptr) return false;
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  if (!SkinWindow_ScreenSize(self, &screenWidth, &screenHeight)) return false;
  // With canMove false, the call still succeeds but neither moves the window nor fires Move.
  if (!self->canMove) return true;
  int32_t widthDelta = 0;
  int32_t heightDelta = 0;
  SkinWindow_FrameOffset(self, &widthDelta, &heightDelta);
  int32_t width = 0;
  int32_t height = 0;
  NativeWindow_GetWidth(self->nativeWindow, &width);
  NativeWindow_GetHeight(self->nativeWindow, &height);
  int32_t x = std::max<int32_t>((screenWidth - (width + widthDelta)) / 2, 0);
  int32_t y = std::max<int32_t>((screenHeight - (height + heightDelta)) / 2, 0);
  SkinWindow_MoveFrame(self, x, y);
  SkinWindow_FireMove(self, x, y);
  return true;
}



bool SkinWindow_IsActivated(void* window) { return SkinWindow_Self(window)->activated; }
bool SkinWindow_IsLoaded(void* window) { return SkinWindow_Self(window)->loaded; }

// Negative values become 0. The platform's minimum follows at once when a window exists.
bool SkinWindow_SetMinSize(void* window, int32_t width, int32_t height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->minWidth = std::max<int32_t>(width, 0);
  self->minHeight = std::max<int32_t>(height, 0);
  if (self->nativeWindow != nullptr && g_native.SetMinimumSize != nullptr) {
    g_native.SetMinimumSize(self->nativeWindow, self->minWidth, self->minHeight);
  }
  return true;
}

// ---- Script-requested frame changes ---------------------------------------------------------------

namespace {
// The platform's ordering in or out: with canShow false the window is only ordered out and nothing
// is told; otherwise Show or Hide when the visibility really changes.
bool SkinWindow_OrderWindow(SkinWindowStruct* self, bool orderIn) {
  if (self->nativeWindow == nullptr) return false;
  bool wasVisible = NativeWindow_IsVisible(self->nativeWindow);
  if (!self->canShow) {
    NativeWindow_Hide(self->nativeWindow);
    return true;
  }
  if (orderIn) {
    NativeWindow_Show(self->nativeWindow);
    if (!wasVisible) SkinWindow_Fire(self, "Show", true);
  } else {
    NativeWindow_Hide(self->nativeWindow);
    if (wasVisible) SkinWindow_Fire(self, "Hide", true);
  }
  return true;
}
}  // namespace

// Show and Hide mark a script frame change even when canShow turns them into a plain order-out.
bool SkinWindow_Show(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  SkinWindow_BeginScriptFrameChange(self);
  return SkinWindow_OrderWindow(self, true);
}

bool SkinWindow_Hide(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  SkinWindow_BeginScriptFrameChange(self);
  return SkinWindow_OrderWindow(self, false);
}

// Sizes are content sizes. With a minimum of 600 x 400, a request of 500 x 300 becomes 600 x 400
// content plus the frame deltas. Size fires only when this differs from the remembered frame.
bool SkinWindow_SetSize(void* window, int32_t width, int32_t height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (width < 0 || height < 0 || self->nativeWindow == nullptr) return false;
  SkinWindow_BeginScriptFrameChange(self);
  width = std::max(width, self->minWidth);
  height = std::max(height, self->minHeight);
  int32_t widthDelta = 0;
  int32_t heightDelta = 0;
  SkinWindow_FrameOffset(self, &widthDelta, &heightDelta);
  NativeWindow_Size(self->nativeWindow, width + widthDelta, height + heightDelta);
  if (width != self->currentFrame.width || height != self->currentFrame.height) SkinWindow_FireSize(self, width, height);
  return true;
}

// The frame change is marked even when the origin is unchanged. Move fires before the move itself,
// so the platform's later report of the same origin matches currentFrame and fires nothing more.
bool SkinWindow_SetOrigin(void* window, int32_t x, int32_t y) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (self->nativeWindow == nullptr || !self->canMove) return false;
  SkinWindow_BeginScriptFrameChange(self);
  if (x == self->currentFrame.x && y == self->currentFrame.y) return true;
  SkinWindow_FireMove(self, x, y);
  SkinWindow_MoveFrame(self, x, y);
  return true;
}

namespace {
// Both outputs are 0 on every failure. The platform hook gives the pointer's position.
bool SkinWindow_Pointer(SkinWindowStruct* self, int32_t* x, int32_t* y) {
  *x = 0;
  *y = 0;
  return self->nativeWindow != nullptr && g_native.GetPointer != nullptr && g_native.GetPointer(self->nativeWindow, x, y);
}
}  // namespace

// Starts the platform's drag at the pointer and tells the page, without frameNotification.
bool SkinWindow_BeginMove(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  int32_t x = 0;
  int32_t y = 0;
  if (!SkinWindow_Pointer(self, &x, &y) || g_native.BeginMove == nullptr) return false;
  g_native.BeginMove(self->nativeWindow, x, y);
  return SkinWindow_FirePair(self, "BeginMove", false, "x", x, "y", y);
}

// Unlike BeginMove, no notification is fired.
bool SkinWindow_BeginSize(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  int32_t x = 0;
  int32_t y = 0;
  if (!SkinWindow_Pointer(self, &x, &y) || g_native.BeginSize == nullptr) return false;
  return g_native.BeginSize(self->nativeWindow, x, y);
}

// ---- What the platform window reports -------------------------------------------------------------

bool SkinWindow_NotifyActivated(void* window, bool activated) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (self->activated == activated) return true;
  if (!activated) WebBrowser_SimulateCaptureLost(self->browser);
  self->activated = activated;
  SkinWindow_Fire(self, activated ? "Activate" : "Deactivate", false);
  return true;
}

// The references keep every listed window alive until its notification has returned, even if an
// observer releases it meanwhile.
bool SkinWindow_NotifySleepAll(bool sleeping) {
  // A window may be released by an observer: walk a copy holding references.
  std::vector<void*> windows;
  for (auto& entry : g_windows) windows.push_back(Class_AddRef(entry.second));
  for (void* window : windows) {
    SkinWindow_Fire(SkinWindow_Self(window), sleeping ? "Sleep" : "Wake", false);
    Class_Release(&window);
  }
  return true;
}

// The width and height are clamped in place, so the caller gets back the size the window must
// take: an offer of 500 x 300 with a 600 x 400 minimum becomes 600 x 400. Move fires on a changed
// origin even when canMove is false, with a log line.
bool SkinWindow_NotifyFrame(void* window, int32_t x, int32_t y, int32_t* width, int32_t* height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(width);
  Debug_CheckPointer(height);
  // The window manager may offer less than the page needs: the minimum is what it gets.
  *width = std::max(*width, self->minWidth);
  *height = std::max(*height, self->minHeight);
  if (x != self->currentFrame.x || y != self->currentFrame.y) {
    if (!self->canMove) Log_Debug("%s unsupported on when issued for OS X window frame", "SkinWindow.CanMove");
    SkinWindow_FireMove(self, x, y);
  }
  if (*width != self->currentFrame.width || *height != self->currentFrame.height) {
    SkinWindow_FireSize(self, *width, *height);
  }
  return true;
}

// ---- Input from an engine's view ------------------------------------------------------------------

bool SkinWindow_SimulateKeyDown(void* window, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers) {
  WebBrowser_SimulateKeyDown(SkinWindow_Self(window)->browser, virtualKey, character, extended, modifiers);
  return true;
}

bool SkinWindow_SimulateKeyUp(void* window, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers) {
  WebBrowser_SimulateKeyUp(SkinWindow_Self(window)->browser, virtualKey, character, extended, modifiers);
  return true;
}

bool SkinWindow_SimulateCharacter(void* window, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers) {
  WebBrowser_SimulateCharacter(SkinWindow_Self(window)->browser, virtualKey, character, extended, modifiers);
  return true;
}

// After the engine, the platform hook hears the pointer position from GetPointer, not the given x
// and y.
bool SkinWindow_SimulateMouseMove(void* window, int32_t x, int32_t y, int32_t modifiers, bool leave) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  WebBrowser_SimulateMouseMove(self->browser, x, y, modifiers, leave);
  int32_t pointerX = 0;
  int32_t pointerY = 0;
  if (g_native.PointerMoved != nullptr && SkinWindow_Pointer(self, &pointerX, &pointerY)) {
    g_native.PointerMoved(self->nativeWindow, pointerX, pointerY);
  }
  return true;
}

bool SkinWindow_SimulateMouseDown(void* window, int32_t x, int32_t y, int32_t modifiers) {
  WebBrowser_SimulateMouseDown(SkinWindow_Self(window)->browser, x, y, modifiers);
  return true;
}

// The platform hears of a release only when the modifiers include the left button.
bool SkinWindow_SimulateMouseUp(void* window, int32_t x, int32_t y, int32_t modifiers) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  WebBrowser_SimulateMouseUp(self->browser, x, y, modifiers);
  int32_t pointerX = 0;
  int32_t pointerY = 0;
  if ((modifiers & kWebBrowserModifierLeftButton) != 0 && g_native.PointerReleased != nullptr &&
      SkinWindow_Pointer(self, &pointerX, &pointerY)) {
    g_native.PointerReleased(self->nativeWindow, pointerX, pointerY);
  }
  return true;
}

bool SkinWindow_SimulateMouseWheel(void* window, int32_t x, int32_t y, int32_t delta) {
  WebBrowser_SimulateMouseWheel(SkinWindow_Self(window)->browser, x, y, delta);
  return true;
}

// Each expansion defines a SkinWindow_ function that passes the command to the WebBrowser_
// function of the same name and answers true.
#define SKINWINDOW_EDITING_COMMAND(Name)                        \
  bool SkinWindow_##Name(void* window) {                        \
    WebBrowser_##Name(SkinWindow_Self(window)->browser);        \
    return true;                                                \
  }
SKINWINDOW_EDITING_COMMAND(SimulateUndo)
SKINWINDOW_EDITING_COMMAND(SimulateRedo)
SKINWINDOW_EDITING_COMMAND(SimulateCut)
SKINWINDOW_EDITING_COMMAND(SimulateCopy)
SKINWINDOW_EDITING_COMMAND(SimulatePaste)
SKINWINDOW_EDITING_COMMAND(SimulateSelectAll)

// ---- Icons from the sprite sheet ------------------------------------------------------------------

namespace {
// Refused rejects the call, Clear sets no icon, and Cut takes the rectangle from the sheet.
enum class IconRect { Refused, Clear, Cut };

// The order matters. A negative value or a missing sheet refuses. A zero width or height clears
// before any bounds check, so 0 x 5 at any origin clears. Otherwise, with a 256-wide sheet, x 200
// and width 64 give 264 and are refused.
IconRect SkinWindow_CheckIconRect(SkinWindowStruct* self, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (x < 0 || y < 0 || width < 0 || height < 0 || self->spriteSheet == nullptr) return IconRect::Refused;
  if (width < 1 || height < 1) return IconRect::Clear;
  // In 64 bits: a rectangle near the 32-bit limit must not wrap around into the sheet.
  if (static_cast<int64_t>(y) + height > self->spriteSheetHeight ||
      static_cast<int64_t>(x) + width > self->spriteSheetWidth) {
    return IconRect::Refused;
  }
  return IconRect::Cut;
}

// Hands the cut rectangle (or none, to clear) to the setter, which keeps its own reference.
bool SkinWindow_SetIconFromSheet(SkinWindowStruct* self, int32_t x, int32_t y, int32_t width, int32_t height,
                                 bool (*setter)(NativeWindowHandle, NativeImage)) {
  IconRect check = SkinWindow_CheckIconRect(self, x, y, width, height);
  if (check == IconRect::Refused || self->nativeWindow == nullptr) return false;
  if (check == IconRect::Clear) return setter(self->nativeWindow, nullptr);
  if (g_native.CutImage == nullptr) return false;
  NativeImage icon = g_native.CutImage(self->spriteSheet, x, y, width, height);
  if (icon == nullptr) return false;
  bool set = setter(self->nativeWindow, icon);
  g_native.ReleaseImage(icon);
  return set;
}
}  // namespace

bool SkinWindow_SetBigIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SkinWindow_SetIconFromSheet(SkinWindow_Self(window), x, y, width, height, NativeWindow_SetBigIcon);
}

bool SkinWindow_SetTaskbarOverlay(void* window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SkinWindow_SetIconFromSheet(SkinWindow_Self(window), x, y, width, height, NativeTaskbar_SetOverlayIcon);
}

// Only checks the rectangle against the sheet; no icon is set.
bool SkinWindow_SetSmallIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SkinWindow_CheckIconRect(SkinWindow_Self(window), x, y, width, height) != IconRect::Refused;
}

// Only checks the rectangle against the sheet, as SkinWindow_SetSmallIcon does.
bool SkinWindow_SetNotificationAreaIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SkinWindow_CheckIconRect(SkinWindow_Self(window), x, y, width, height) != IconRect::Refused;
}

bool SkinWindow_HasSpriteSheet(void* window) { return SkinWindow_Self(window)->spriteSheet != nullptr; }

// Always answers false with a null image.
bool SkinWindow_GetSmallIcon(void* window, NativeImage* image) {
  SkinWindow_Self(window);
  Debug_CheckPointer(image);
  *image = nullptr;
  return false;
}

bool SkinWindow_GetBigIcon(void* window, NativeImage* image) {
  return NativeWindow_GetBigIcon(SkinWindow_Self(window)->nativeWindow, image);
}

bool SkinWindow_GetDefaultIcon(void* window, NativeImage* image) {
  return NativeWindow_GetDefaultIcon(SkinWindow_Self(window)->nativeWindow, image);
}

// ---- The context (dock) menu ----------------------------------------------------------------------

bool SkinWindow_SetContextMenuList(void* window, void* list) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(list);
  if (self->nativeWindow == nullptr) return false;
  NativeWindow_ClearDockItems(self->nativeWindow);
  return NativeWindow_CreateMenuFromDictionary(self->nativeWindow, list, nullptr, nullptr, &self->contextMenu);
}

// The parsed document's root container is used when present, otherwise the whole document. The
// document is released after the menu is built, so the menu must not borrow it.
bool SkinWindow_SetContextMenu(void* window, const char* json) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(json);
  if (self->nativeWindow == nullptr) return false;
  NativeWindow_ClearDockItems(self->nativeWindow);
  void* document = nullptr;
  if (!JSON_CreateDictionaryFromText(json, &document)) {
    Log_Debug("Unable to parse json %s", "ContextMenu");
    return false;
  }
  void* list = nullptr;
  if (!Dictionary_SkipRootContainer(document, &list) || list == nullptr) list = document;
  bool built = SkinWindow_SetContextMenuList(window, list);
  Dictionary_Release(&document);
  return built;
}

// Selects or clears the item by id in the menu that SkinWindow_SetContextMenuList built last.
bool SkinWindow_SetContextMenuSelect(void* window, int32_t id, bool select) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  return NativeWindow_SetMenuSelected(self->contextMenu, id, select);
}

// ---- Pictures of the content ----------------------------------------------------------------------

int32_t SkinWindow_ImageFormatFromExtension(const char* extension) {
  if (extension == nullptr) return kSkinWindowImagePng;
  if (extension[0] == '.') extension++;
  struct Row {
    const char* extension;
    int32_t format;
  };
  constexpr Row kFormats[] = {{"bmp", kSkinWindowImageBmp},   {"jpg", kSkinWindowImageJpeg},
                              {"jp2", kSkinWindowImageJpeg2000}, {"gif", kSkinWindowImageGif},
                              {"tiff", kSkinWindowImageTiff}};
  for (const Row& row : kFormats) {
    if (String_CompareWithoutCase(extension, row.extension)) return row.format;
  }
  return kSkinWindowImagePng;
}

namespace {
// An empty capture counts as a failure.
bool SkinWindow_Capture(SkinWindowStruct* self, const char* extension, std::string* data) {
  if (self->nativeWindow == nullptr || g_native.CaptureContent == nullptr) return false;
  return g_native.CaptureContent(self->nativeWindow, SkinWindow_ImageFormatFromExtension(extension), data) &&
         !data->empty();
}
}  // namespace

// The format follows the path's extension. The file is truncated, and success needs every byte
// written; the file is closed and released on every path after opening.
bool SkinWindow_SaveImage(void* window, const char* path) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(path);
  const char* extension = nullptr;
  if (!Path_ParseExtensionPtr(path, false, &extension)) extension = nullptr;
  std::string data;
  if (!SkinWindow_Capture(self, extension, &data)) return false;
  void* file = nullptr;
  File_Create(&file);
  bool written = File_Open(file, path, FILE_WRITE | FILE_TRUNCATE);
  int32_t count = 0;
  if (written) written = File_Write(file, data.data(), static_cast<int32_t>(data.size()), &count);
  written = written && count == static_cast<int32_t>(data.size());
  File_Close(file);
  File_Release(&file);
  return written;
}

// For example, offset 10 with 100 bytes gives end 110; the stream grows to 110 if smaller. With 4
// bytes used, 6 zero bytes fill positions 4 to 9 before the data is written at 10. Ends past
// INT32_MAX are refused.
bool SkinWindow_SaveImageBuffer(void* window, const char* extension, int32_t offset, MemoryStream stream) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(stream);
  if (offset < 0) return false;
  std::string data;
  if (!SkinWindow_Capture(self, extension, &data)) return false;
  int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(data.size());
  if (end > INT32_MAX) return false;
  if (MemoryStream_GetSize(stream) < end && !MemoryStream_Size(stream, static_cast<int32_t>(end), true, false)) return false;
  int32_t count = 0;
  int32_t used = MemoryStream_GetUsed(stream);
  if (offset > used) {
    // The gap before the offset is filled with zeros, as a grown buffer would be.
    std::string gap(static_cast<size_t>(offset - used), '\0');
    if (!MemoryStream_Seek(stream, used, 0) || !MemoryStream_Write(stream, gap.data(), static_cast<int32_t>(gap.size()), &count)) {
      return false;
    }
  }
  if (!MemoryStream_Seek(stream, offset, 0)) return false;
  return MemoryStream_Write(stream, data.data(), static_cast<int32_t>(data.size()), &count) &&
         count == static_cast<int32_t>(data.size());
}

// ---- Flags of the script class ----------------------------------------------------------------

namespace {
// The field behind a script flag; null for the flags kept as numbers.
bool* SkinWindow_FlagField(SkinWindowStruct* self, SkinWindowFlag flag) {
  switch (flag) {
    case kSkinWindowFlagCanClose:
      return &self->canClose;
    case kSkinWindowFlagCanHide:
      return &self->canHide;
    case kSkinWindowFlagCanMaximize:
      return &self->canMaximize;
    case kSkinWindowFlagCanMinimize:
      return &self->canMinimize;
    case kSkinWindowFlagCanMove:
      return &self->canMove;
    case kSkinWindowFlagCanRestore:
      return &self->canRestore;
    case kSkinWindowFlagCanShow:
      return &self->canShow;
    case kSkinWindowFlagActivated:
      return &self->activated;
    case kSkinWindowFlagLoaded:
      return &self->loaded;
    default:
      return nullptr;
  }
}

int32_t* SkinWindow_NumberFlagField(SkinWindowStruct* self, SkinWindowFlag flag) {
  if (flag == kSkinWindowFlagMinimizeToNotificationArea) return &self->minimizeToNotificationArea;
  if (flag == kSkinWindowFlagUseNotificationArea) return &self->useNotificationArea;
  return nullptr;
}
}  // namespace

// The value is false and the answer false for a flag neither table knows.
bool SkinWindow_GetFlag(void* window, SkinWindowFlag flag, bool* value) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(value);
  *value = false;
  if (bool* field = SkinWindow_FlagField(self, flag); field != nullptr) {
    *value = *field;
    return true;
  }
  if (int32_t* number = SkinWindow_NumberFlagField(self, flag); number != nullptr) {
    *value = *number != 0;
    return true;
  }
  return false;
}

// Writes the field directly, with no platform call or notification. Number flags store 1 or 0, and
// an unknown flag answers false.
bool SkinWindow_SetFlag(void* window, SkinWindowFlag flag, bool value) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (bool* field = SkinWindow_FlagField(self, flag); field != nullptr) {
    *field = value;
    return true;
  }
  if (int32_t* number = SkinWindow_NumberFlagField(self, flag); number != nullptr) {
    *number = value ? 1 : 0;
    return true;
  }
  return false;
}
