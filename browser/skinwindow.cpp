// The skin window: configuration, life cycle, load time-out and the orderly close of one window.
// Every state change goes through SkinWindow_SetState, which logs it.
#include "browser/skinwindow.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "browser/skinwindow-script.h"
#include "browser/webbrowser.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/critsection.h"
#include "core/linux/nativeui-backend.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/time.h"
#include "skin/l10n.h"
#include "skin/skinwindowdlg.h"

namespace {

struct SkinWindowStruct {
  ClassHeader header;
  int32_t state = kSkinWindowConfigured;
  int32_t creatingThread = 0;
  void* config = nullptr;
  std::recursive_mutex lock;
  void* browser = nullptr;
  void* dialog = nullptr;
  int32_t minimizeToNotificationArea = 0;
  int32_t useNotificationArea = 0;
  double loadStart = 0;
  double closeStart = 0;
  double closeTimerDue = 0;  // the next retry of a waiting close; 0 while no timer runs
  int32_t minWidth = 0;
  int32_t minHeight = 0;
  int32_t frameKind = 0;
  bool activated = false;
  bool popup = false;
  bool canClose = false;
  bool canMove = true;
  bool canShow = true;
  bool canHide = true;
  bool canMaximize = true;
  bool canMinimize = true;
  bool canRestore = true;
  bool loaded = false;
  bool closed = false;
  int32_t frameNotification = 1;
  bool frameResetPending = false;
  NativeRect restoreFrame{};  // the frame before a maximise  // a script's frame change waits for the next pump pass
  NativeWindowHandle nativeWindow = nullptr;
};

SkinWindowNativeInterface g_native = {};

SkinWindowStruct* SkinWindow_Self(void* handle) {
  return Class_CheckTagAs<SkinWindowStruct>(handle, kSkinWindowTag, __FILE__, __LINE__);
}

const char* SkinWindow_Id(SkinWindowStruct* self) { return self->header.InstanceId; }

void SkinWindow_SetState(SkinWindowStruct* self, int32_t state) {
  if (self->state == state) return;
  Log_Debug("SkinWindow %s state %d -> %d", SkinWindow_Id(self), self->state, state);
  self->state = state;
}

void SkinWindow_Fire(SkinWindowStruct* self, const char* notification, bool withFrameNotification) {
  void* info = nullptr;
  Dictionary_Create(&info);
  if (withFrameNotification) Dictionary_SetBooleanByKey(info, "frameNotification", self->frameNotification != 0);
  NotificationCenter_Fire("SkinWindow", notification, SkinWindow_Id(self), info);
  Dictionary_Release(&info);
}

bool SkinWindow_Delete(void** handle) {
  SkinWindowStruct* self = SkinWindow_Self(*handle);
  // The engine goes first: it holds the platform window as the user of its frame callback.
  if (self->browser != nullptr) WebBrowser_Release(&self->browser);
  if (self->dialog != nullptr) SkinWindowDialog_Release(&self->dialog);
  if (self->nativeWindow != nullptr) NativeWindow_ClearDockItems(self->nativeWindow);
  if (self->nativeWindow != nullptr && g_native.Release != nullptr) g_native.Release(self->nativeWindow);
  self->nativeWindow = nullptr;
  Dictionary_Release(&self->config);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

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

int32_t SkinWindow_ConfigInt(SkinWindowStruct* self, const char* key, int32_t fallback) {
  int32_t value = fallback;
  if (!Dictionary_GetInt32ByPath(self->config, key, &value)) return fallback;
  return value;
}

bool SkinWindow_ConfigBool(SkinWindowStruct* self, const char* key) {
  bool value = false;
  return Dictionary_GetBooleanByPath(self->config, key, &value) && value;
}

// "windowFrame" as a kind name, or as {"style": kind, "resizable": bool} adding the resizable bit.
int32_t SkinWindow_ReadFrameKind(SkinWindowStruct* self, bool* popup) {
  char style[64] = "";
  bool resizable = false;
  void* frame = nullptr;
  if (Dictionary_GetDictionaryByKey(self->config, "windowFrame", &frame) && frame != nullptr) {
    Dictionary_GetStringByKey(frame, "style", style, sizeof(style));
    Dictionary_GetBooleanByKey(frame, "resizable", &resizable);
  } else {
    Dictionary_GetStringByKey(self->config, "windowFrame", style, sizeof(style));
  }
  int32_t kind = NativeWindow_TranslateFrameString(style);
  *popup = kind == NativeWindow_TranslateFrameString("Popup");
  return resizable ? (kind | 4) : kind;
}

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

void SkinWindow_StartCloseTimer(SkinWindowStruct* self, double now) {
  if (self->closeTimerDue == 0) self->closeTimerDue = now + kSkinWindowCloseRetrySeconds;
}

void SkinWindow_StopCloseTimer(SkinWindowStruct* self) { self->closeTimerDue = 0; }

// The close timer of this platform runs on the skin application's pump, on the monotonic clock.
void SkinWindow_RunCloseTimer(SkinWindowStruct* self) {
  if (self->closeTimerDue == 0) return;
  double now = Thread_GetTime();
  if (now < self->closeTimerDue) return;
  self->closeTimerDue = now + kSkinWindowCloseRetrySeconds;
  SkinWindow_NativeClose(self);
}

void SkinWindow_LoadCheck(SkinWindowStruct* self) {
  int32_t loadTimeout = SkinWindow_ConfigInt(self, "loadTimeout", 30);
  if (loadTimeout <= 0) return;
  if (self->nativeWindow != nullptr && NativeWindow_IsVisible(self->nativeWindow)) return;
  if (Thread_GetTime() - self->loadStart <= loadTimeout) return;
  Log_Error("Timeout waiting for window to load");
  NativeWindow_MessageBox(self->nativeWindow, "Timeout waiting for window to load", "Host",
                          kNativeMessageBoxIconCritical);
  if (self->state <= kSkinWindowTearingDown) {
    WebBrowser_Unembed(self->browser);
    SkinWindow_SetState(self, kSkinWindowTearingDown);
  }
}

// A script's frame change: its own notifications carry frameNotification false until the next
// pump pass, which holds a reference on the window until then.
void SkinWindow_BeginScriptFrameChange(SkinWindowStruct* self) {
  self->frameNotification = 0;
  if (!self->frameResetPending) {
    self->frameResetPending = true;
    Class_AddRef(self);
  }
}

void SkinWindow_ResetFrameNotification(SkinWindowStruct* self) {
  if (!self->frameResetPending) return;
  self->frameResetPending = false;
  self->frameNotification = 1;
  void* reference = self;
  Class_Release(&reference);
}

bool App_GetInstanceId(void* window, char* buffer, int32_t size) { return SkinWindow_GetInstanceId(window, buffer, size); }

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

bool SkinWindow_SetNativeInterface(const SkinWindowNativeInterface* table) {
  g_native = table != nullptr ? *table : SkinWindowNativeInterface{};
  return true;
}

const SkinAppWindowInterface* SkinWindow_GetAppInterface() { return &kSkinWindowAppInterface; }

bool SkinWindow_Init(const char*) { return true; }
bool SkinWindow_Remove() { return true; }
bool SkinWindow_Locate() { return false; }

bool SkinWindow_Create(void** window) {
  Debug_CheckPointer(window);
  *window = nullptr;
  SkinWindowStruct* self = Class_Create(SkinWindowStruct, kSkinWindowTag, SkinWindow_Delete, kClassCreateTracked);
  self->creatingThread = Thread_GetCurrentId();
  Dictionary_Create(&self->config);
  SkinWindow_SetDefaults(self->config);
  WebBrowser_Create(&self->browser);
  SkinWindowDialog_Create(&self->dialog);
  SkinWindowDialog_SetUseThread(self->dialog, false);
  SkinWindowDialog_SetUseNativeHandle(self->dialog, false);
  SkinWindowDialog_SetSkinWindowHandle(self->dialog, self);
  *window = self;
  return true;
}

void* SkinWindow_AddRef(void* window) { return Class_AddRef(SkinWindow_Self(window)); }

int32_t SkinWindow_Release(void** window) {
  Debug_CheckPointer(window);
  SkinWindow_Self(*window);
  return Class_Release(window);
}

bool SkinWindow_LoadConfig(void* window, void* document) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->loadStart = Thread_GetTime();
  if (document != nullptr) {
    // A parsed document keeps its unnamed root; its object is what is merged.
    void* root = document;
    Dictionary_SkipRoot(document, &root);
    Dictionary_Merge(self->config, root != nullptr ? root : document, kDictionaryMergeOverwrite);
  }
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
  NativeWindow_SetFrame(self->nativeWindow, self->frameKind);
  SkinWindow_SetTitle(self);
  WebBrowser_Embed(self->browser, self, self->config);
  NativeWindow_Center(self->nativeWindow, nullptr);
  if (SkinWindow_ConfigBool(self, "visible")) NativeWindow_Show(self->nativeWindow);
  SkinWindow_SetState(self, kSkinWindowConfigured);
  return true;
}

bool SkinWindow_Process(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  NativeTaskbar_Refresh();
  SkinWindow_ResetFrameNotification(self);
  switch (self->state) {
    case kSkinWindowConfigured:
      if (WebBrowser_CheckEmbed(self->browser)) {
        std::string url(kSkinWindowUrlSize, '\0');
        SkinApp_GetWindowUrl(self->config, SkinWindow_Id(self), url.data(), kSkinWindowUrlSize);
        WebBrowser_Navigate(self->browser, url.c_str());
        SkinWindow_SetState(self, kSkinWindowNavigated);
      }
      SkinWindow_LoadCheck(self);
      break;
    case kSkinWindowNavigated:
      if (!self->loaded && SkinApp_IsMainWindow(SkinWindow_Id(self))) SkinWindow_LoadCheck(self);
      break;
    case kSkinWindowTearingDown:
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

bool SkinWindow_NativeClose(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (self->closed || self->state != kSkinWindowNavigated) return true;
  if (!self->canClose && self->loaded) {
    SkinWindow_Fire(self, "Close", true);
    return true;
  }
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
  self->closed = true;
  SkinWindow_StopCloseTimer(self);
  WebBrowser_Unembed(self->browser);
  SkinWindow_SetState(self, kSkinWindowTearingDown);
  if (self->nativeWindow != nullptr && g_native.Close != nullptr) g_native.Close(self->nativeWindow);
  return true;
}

bool SkinWindow_Close(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  SkinWindow_BeginScriptFrameChange(self);
  return SkinWindow_NativeClose(self);
}

bool SkinWindow_GetInstanceId(void* window, char* buffer, int32_t size) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  String_CopyLength(buffer, SkinWindow_Id(self), std::min<int32_t>(size, kInstanceIdSize + 1));
  return true;
}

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

bool SkinWindow_GetConfigHandle(void* window, void** config) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  Debug_CheckPointer(config);
  *config = self->config;
  return self->config != nullptr;
}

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
bool SkinWindow_IsPopup(void* window) { return SkinWindow_Self(window)->popup; }

bool SkinWindow_GetMinSize(void* window, int32_t* width, int32_t* height) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  *width = self->minWidth;
  *height = self->minHeight;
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

bool SkinWindow_SetReadyEmergencyClose(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  self->canClose = true;
  self->frameKind = NativeWindow_TranslateFrameString("Normal");
  if (self->nativeWindow != nullptr) NativeWindow_SetFrame(self->nativeWindow, self->frameKind);
  Interop_RemoveInstancesActiveInRequester(self);
  return true;
}

bool SkinWindow_EmergencyLeave(void* window) {
  Interop_RemoveInstancesActiveInRequester(SkinWindow_Self(window));
  return true;
}

namespace {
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

bool SkinWindow_FireMove(void* window, int32_t x, int32_t y) {
  return SkinWindow_FirePair(window, "Move", true, "x", x, "y", y);
}
bool SkinWindow_FireSize(void* window, int32_t width, int32_t height) {
  return SkinWindow_FirePair(window, "Size", true, "width", width, "height", height);
}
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

bool SkinWindow_Minimize(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (!self->canMinimize || self->nativeWindow == nullptr) return false;
  SkinWindow_BeginScriptFrameChange(self);
  return NativeWindow_Minimize(self->nativeWindow);
}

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

bool SkinWindow_Restore(void* window) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  if (!self->canRestore || self->nativeWindow == nullptr) return false;
  SkinWindow_BeginScriptFrameChange(self);
  // Maximising toggles on this platform's windows: a maximised window is restored by the same call.
  if (NativeWindow_IsMaximized(self->nativeWindow)) return NativeWindow_Maximize(self->nativeWindow);
  return NativeWindow_Restore(self->nativeWindow);
}

bool SkinWindow_ExecuteScript(void* window, const char* first, const char* second) {
  SkinWindowStruct* self = SkinWindow_Self(window);
  double start = Time_GetCurrent();
  bool result = WebBrowser_ExecuteScript(self->browser, first, second);
  if (Time_GetCurrent() - start >= 1.0) {
    Log_Debug("One of the javascript callbacks is stalling the ui thread (%s) (%s)\n", first, second);
  }
  return result;
}

// ---- The script class's way to the window (SkinWindowScript_SetInterface) ----------------------

void* SkinWindow_GetDialog(void* window) { return SkinWindow_Self(window)->dialog; }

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
