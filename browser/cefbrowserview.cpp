// The browser view of the CEF engine: the handle, its embedding and the slots that reach the
// engine's browser host and frames through the client handler.
#include "browser/cefbrowserview.h"

#include "browser/cefapp.h"
#include "browser/cefloader.h"
#include "browser/skinwindow.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "engine/workflowapp.h"

namespace {

// Checked by CEFWebBrowser_Self on every entry point, so a handle of another class fails there.
constexpr ClassTag kCEFWebBrowserTag = 0xCEFB0141;
// The name given to every window description this view creates.
constexpr const char kCEFBrowserWindowName[] = "CefBrowserWindow";

// clientHandler is null before Embed and after the handler's unembed callback; lastWidth and
// lastHeight feed SetSize's skip; hidden tracks the engine's hidden state only in offscreen mode.
struct CEFWebBrowser {
  ClassHeader header;
  void* clientHandler = nullptr;
  cef_browser_settings_t settings{};
  int32_t lastWidth = 0;
  int32_t lastHeight = 0;
  bool hidden = false;
  bool offscreen = false;
  WebBrowserViewChangeCallback viewChange = nullptr;
  void* viewChangeUser = nullptr;
};

// A copy of the installed table; g_clientInstalled is checked before every call through it, so
// with no table no slot is ever called.
CEFClientHandlerInterface g_client{};
bool g_clientInstalled = false;

CEFWebBrowser* CEFWebBrowser_Self(void* handle) {
  return Class_CheckTagAs<CEFWebBrowser>(handle, kCEFWebBrowserTag, __FILE__, __LINE__);
}

// The client handler is released before the object is destroyed, so the handler does not outlive
// the view's hold on it.
bool CEFWebBrowser_Delete(void** handle) {
  CEFWebBrowser* self = CEFWebBrowser_Self(*handle);
  if (self->clientHandler != nullptr && g_clientInstalled) g_client.Release(&self->clientHandler);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The engine objects an operation works on, released when the operation ends.
struct HostOf {
  cef_browser_host_t* host = nullptr;
  explicit HostOf(CEFWebBrowser* self) {
    if (self->clientHandler != nullptr && g_clientInstalled) host = g_client.GetBrowserHost(self->clientHandler);
  }
  ~HostOf() { CEFObject_Release(host); }
  HostOf(const HostOf&) = delete;
  HostOf& operator=(const HostOf&) = delete;
};

struct BrowserOf {
  cef_browser_t* browser = nullptr;
  explicit BrowserOf(CEFWebBrowser* self) {
    if (self->clientHandler != nullptr && g_clientInstalled) browser = g_client.GetBrowser(self->clientHandler);
  }
  ~BrowserOf() { CEFObject_Release(browser); }
  BrowserOf(const BrowserOf&) = delete;
  BrowserOf& operator=(const BrowserOf&) = delete;
};

// A window key with its older spelling; absent from both: the state stays as it is.
void StateFromConfig(void* config, const char* key, const char* olderKey, cef_state_t* state) {
  bool value = false;
  if (config == nullptr) return;
  if (Dictionary_GetBooleanByPath(config, key, &value) || Dictionary_GetBooleanByPath(config, olderKey, &value))
    *state = value ? STATE_ENABLED : STATE_DISABLED;
}

// The handler reports that it is being detached; clearing the pointer makes later calls skip the
// engine.
void CEFWebBrowser_UnembedCallback(void* user) {
  CEFWebBrowser* self = CEFWebBrowser_Self(user);
  if (self->clientHandler != nullptr && g_clientInstalled) g_client.Release(&self->clientHandler);
  self->clientHandler = nullptr;
}

// Adapts the handler's view-change slot to the view's own dispatch, with this view as user.
bool DispatchToHandle(void* handler, void* user, const void* pixels, int32_t size, int32_t width, int32_t height) {
  return CEFWebBrowser_DispatchWebBrowserViewChange(handler, user, pixels, size, width, height);
}

bool SendKey(void* browser, cef_key_event_type_t type, int32_t virtualKey, int32_t character, bool extended,
             int32_t modifiers) {
  HostOf of(CEFWebBrowser_Self(browser));
  if (of.host == nullptr) return true;
  cef_key_event_t event{};
  event.type = type;
  event.native_key_code = virtualKey;
  event.character = static_cast<cef_char16_t>(character);
  event.unmodified_character = static_cast<cef_char16_t>(extended);
  // Mouse-button bits are left out for keyboard events.
  event.modifiers = CEFWebBrowser_TranslateModifiers(modifiers, false);
  of.host->send_key_event(of.host, &event);
  return true;
}

// Coordinates are turned from device to logical units by the handler; without a handler they pass
// unchanged.
cef_mouse_event_t MouseEvent(CEFWebBrowser* self, int32_t x, int32_t y, uint32_t modifiers) {
  if (self->clientHandler != nullptr && g_clientInstalled) {
    g_client.DeviceToLogical(self->clientHandler, &x);
    g_client.DeviceToLogical(self->clientHandler, &y);
  }
  return cef_mouse_event_t{x, y, modifiers};
}

bool SendClick(void* browser, int32_t x, int32_t y, int32_t modifiers, bool mouseUp) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  cef_mouse_button_type_t button;
  // Left wins over right, and right over the other button: left and right held together give
  // MBT_LEFT. No button bit: false, and no event is sent.
  if ((modifiers & kWebBrowserModifierLeftButton) != 0) button = MBT_LEFT;
  else if ((modifiers & kWebBrowserModifierRightButton) != 0) button = MBT_RIGHT;
  else if ((modifiers & kWebBrowserModifierOtherButton) != 0) button = MBT_MIDDLE;
  else return false;
  HostOf of(self);
  if (of.host == nullptr) return true;
  cef_mouse_event_t event = MouseEvent(self, x, y, CEFWebBrowser_TranslateModifiers(modifiers, true));
  of.host->send_mouse_click_event(of.host, &event, button, mouseUp ? 1 : 0, 1);
  return true;
}

enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// Acts on the focused frame; with no browser or no focused frame it returns true and does nothing.
bool RunEditCommand(void* browser, EditCommand command) {
  BrowserOf of(CEFWebBrowser_Self(browser));
  if (of.browser == nullptr) return true;
  cef_frame_t* frame = of.browser->get_focused_frame(of.browser);
  if (frame == nullptr) return true;
  switch (command) {
    case EditCommand::Undo: frame->undo(frame); break;
    case EditCommand::Redo: frame->redo(frame); break;
    case EditCommand::Cut: frame->cut(frame); break;
    case EditCommand::Copy: frame->copy(frame); break;
    case EditCommand::Paste: frame->paste(frame); break;
    case EditCommand::SelectAll: frame->select_all(frame); break;
  }
  CEFObject_Release(frame);
  return true;
}

}  // namespace

// A null table uninstalls the handler slots; the table is copied, so the caller's storage need not
// persist.
bool CEFWebBrowser_SetClientHandlerInterface(const CEFClientHandlerInterface* table) {
  g_client = table != nullptr ? *table : CEFClientHandlerInterface{};
  g_clientInstalled = table != nullptr;
  return true;
}

// Every field is reset first, so settings from an earlier Embed never carry over.
void CEFWebBrowser_FillBrowserSettings(void* windowConfig, cef_browser_settings_t* settings) {
  *settings = cef_browser_settings_t{};
  settings->size = sizeof(cef_browser_settings_t);
  settings->javascript_close_windows = STATE_ENABLED;
  settings->javascript_dom_paste = STATE_DISABLED;
  settings->text_area_resize = STATE_DISABLED;
  settings->local_storage = STATE_DISABLED;
  settings->databases = STATE_DISABLED;
  settings->webgl = STATE_DEFAULT;
  StateFromConfig(windowConfig, "cef.enableLocalStorage", "cef.localStorage", &settings->local_storage);
  StateFromConfig(windowConfig, "cef.enableDatabases", "cef.databases", &settings->databases);
  StateFromConfig(windowConfig, "cef.enableWebGl", "cef.webGl", &settings->webgl);
}

// Shift plus left button gives EVENTFLAG_SHIFT_DOWN for keys and EVENTFLAG_SHIFT_DOWN |
// EVENTFLAG_LEFT_MOUSE_BUTTON for mouse events.
uint32_t CEFWebBrowser_TranslateModifiers(int32_t modifiers, bool mouse) {
  struct Flag {
    int32_t bit;
    uint32_t flag;
    bool mouseOnly;
  };
  static constexpr Flag kFlags[] = {
      {kWebBrowserModifierShift, EVENTFLAG_SHIFT_DOWN, false},
      {kWebBrowserModifierOption, EVENTFLAG_ALT_DOWN, false},
      {kWebBrowserModifierControl, EVENTFLAG_CONTROL_DOWN, false},
      {kWebBrowserModifierCommand, EVENTFLAG_COMMAND_DOWN, false},
      {kWebBrowserModifierCapsLock, EVENTFLAG_CAPS_LOCK_ON, false},
      {kWebBrowserModifierLeftButton, EVENTFLAG_LEFT_MOUSE_BUTTON, true},
      {kWebBrowserModifierOtherButton, EVENTFLAG_MIDDLE_MOUSE_BUTTON, true},
      {kWebBrowserModifierRightButton, EVENTFLAG_RIGHT_MOUSE_BUTTON, true},
  };
  uint32_t flags = EVENTFLAG_NONE;
  for (const Flag& entry : kFlags)
    if ((modifiers & entry.bit) != 0 && (mouse || !entry.mouseOnly)) flags |= entry.flag;
  return flags;
}

void* CEFWebBrowser_GetClientHandler(void* browser) { return CEFWebBrowser_Self(browser)->clientHandler; }

bool CEFWebBrowser_Create(void** browser) {
  Debug_CheckPointer(browser);
  *browser = Class_Create(CEFWebBrowser, kCEFWebBrowserTag, CEFWebBrowser_Delete, kClassCreatePlain);
  return true;
}

bool CEFWebBrowser_Release(void** browser) {
  Debug_CheckPointer(browser);
  // The tag is checked before the release so a wrong handle is caught here.
  CEFWebBrowser_Self(*browser);
  Class_Release(browser);
  *browser = nullptr;
  return true;
}

// Replaces any earlier handler, then hooks the unembed, skin window and view-change slots before
// the browser exists, so the handler can reach this view from the first event on.
bool CEFWebBrowser_Embed(void* browser, void* skinWindow, void* windowConfig) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (!g_clientInstalled) {
    Log_Error("CEF browser views are not available");
    return false;
  }
  if (self->clientHandler != nullptr) g_client.Release(&self->clientHandler);
  g_client.Create(&self->clientHandler);
  void* handler = self->clientHandler;
  g_client.SetUnembedCallback(handler, self, CEFWebBrowser_UnembedCallback);
  g_client.SetSkinWindowHandle(handler, skinWindow);
  g_client.SetViewChangeCallback(handler, self, DispatchToHandle);

  CEFWebBrowser_FillBrowserSettings(windowConfig, &self->settings);
  bool windowTools = false;
  // The newer window key is tried first, then the older one; the application setting is read last,
  // over the window's value.
  if (windowConfig != nullptr && !Dictionary_GetBooleanByPath(windowConfig, "cef.enableDeveloperTools", &windowTools))
    Dictionary_GetBooleanByPath(windowConfig, "cef.developerTools", &windowTools);
  bool developerTools = windowTools;
  WorkflowApp_GetConfigBoolean("enableDeveloperTools", windowTools, &developerTools);
  g_client.SetEnableDeveloperTools(handler, developerTools);

  int32_t width = 0, height = 0;
  // Without a skin window or native handle the browser starts at 0 by 0.
  NativeWindowHandle native = skinWindow != nullptr ? SkinWindow_GetNativeHandle(skinWindow) : nullptr;
  if (native != nullptr) {
    NativeWindow_GetWidth(native, &width);
    NativeWindow_GetHeight(native, &height);
  }
  bool offscreen = false;
  // Offscreen mode decides the child type here and which of Hide, Show, SetSize, SetDPI, WasHidden
  // and Invalidate reach the engine.
  WorkflowApp_GetConfigBoolean("cef.offscreenRender", false, &offscreen);
  self->offscreen = offscreen;
  cef_window_info_t* info = CEFApp_InitWindowInfo(native, width, height,
                                                  offscreen ? kCEFChildTypeOffscreen : kCEFChildTypeChildView,
                                                  kCEFBrowserWindowName);
  cef_string_t url{};
  CEFString_Set(&url, "about:blank");
  // Created synchronously on about:blank; the window description is freed right after, as the view
  // owns it.
  cef_browser_t* created = CEF().cef_browser_host_create_browser_sync(info, g_client.GetClient(handler), &url,
                                                                      &self->settings, nullptr, nullptr);
  CEFString_Clear(&url);
  CEFApp_DisposeWindowInfo(&info);
  // A failed creation is logged only, and Embed still returns true; CheckEmbed reports it.
  if (created != nullptr) g_client.SetBrowser(handler, created);
  else Log_Error("CEF browser could not be created");
  return true;
}

// True only once a browser has been created and stored in the handler.
bool CEFWebBrowser_CheckEmbed(void* browser) {
  BrowserOf of(CEFWebBrowser_Self(browser));
  return of.browser != nullptr;
}

// Developer tools are closed first, then the browser is closed with force set.
bool CEFWebBrowser_Unembed(void* browser) {
  HostOf of(CEFWebBrowser_Self(browser));
  if (of.host == nullptr) return true;
  of.host->close_dev_tools(of.host);
  of.host->close_browser(of.host, 1);
  return true;
}

// False when no browser or main frame exists yet; the main frame reference is released after the
// load starts.
bool CEFWebBrowser_Navigate(void* browser, const char* url) {
  Debug_CheckPointer(url);
  BrowserOf of(CEFWebBrowser_Self(browser));
  if (of.browser == nullptr) return false;
  cef_frame_t* frame = of.browser->get_main_frame(of.browser);
  if (frame == nullptr) return false;
  cef_string_t text{};
  CEFString_Set(&text, url);
  frame->load_url(frame, &text);
  CEFString_Clear(&text);
  CEFObject_Release(frame);
  return true;
}

bool CEFWebBrowser_NotifyMoveOrResizeStarted(void* browser) {
  HostOf of(CEFWebBrowser_Self(browser));
  if (of.host != nullptr) of.host->notify_move_or_resize_started(of.host);
  return true;
}

// The last size is zeroed so the next SetSize always goes through; windowed views do nothing more.
bool CEFWebBrowser_Hide(void* browser) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  self->lastWidth = 0;
  self->lastHeight = 0;
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host == nullptr) return true;
  of.host->set_focus(of.host, 0);
  // was_hidden is sent only when the state changes.
  if (!self->hidden) {
    self->hidden = true;
    CEFWebBrowser_WasHidden(browser, true);
  }
  return true;
}

// Marks the view visible before giving it focus, the reverse of Hide.
bool CEFWebBrowser_Show(void* browser) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host == nullptr) return true;
  if (self->hidden) {
    CEFWebBrowser_WasHidden(browser, false);
    self->hidden = false;
  }
  of.host->set_focus(of.host, 1);
  return true;
}

bool CEFWebBrowser_SetSize(void* browser, int32_t width, int32_t height) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  // Skipped only when the size matches a known nonzero one: 800 by 600 twice sends one resize, but
  // after Hide the same 800 by 600 is sent again, and a zero width is never skipped.
  if (width == self->lastWidth && self->lastHeight != 0 && width != 0 && height == self->lastHeight) return true;
  self->lastWidth = width;
  self->lastHeight = height;
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host != nullptr) of.host->was_resized(of.host);
  return true;
}

// Scale is horizontal DPI over 96: 96 gives 1.0 and 144 gives 1.5; the vertical DPI is ignored.
bool CEFWebBrowser_SetDPI(void* browser, int32_t dpiX, int32_t) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (self->clientHandler == nullptr || !g_clientInstalled) return true;
  g_client.SetDeviceScaleFactor(self->clientHandler, static_cast<float>(dpiX) / 96.0f);
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host != nullptr) of.host->notify_screen_info_changed(of.host);
  return true;
}

// Windowed views return true without telling the engine.
bool CEFWebBrowser_WasHidden(void* browser, bool hidden) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host != nullptr) of.host->was_hidden(of.host, hidden ? 1 : 0);
  return true;
}

// Asks the engine to repaint the whole view, offscreen only.
bool CEFWebBrowser_Invalidate(void* browser) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (!self->offscreen) return true;
  HostOf of(self);
  if (of.host != nullptr) of.host->invalidate(of.host, PET_VIEW);
  return true;
}

bool CEFWebBrowser_SetMouseCursorChangeEnabled(void* browser, bool enabled) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (self->clientHandler != nullptr && g_clientInstalled)
    g_client.SetIsMouseCursorChangeDisabled(self->clientHandler, !enabled);
  return true;
}

// enabled is left as given when there is no handler or the handler's getter fails.
bool CEFWebBrowser_IsMouseCursorChangeEnabled(void* browser, bool* enabled) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  Debug_CheckPointer(enabled);
  bool disabled = false;
  if (self->clientHandler != nullptr && g_clientInstalled &&
      g_client.GetIsMouseCursorChangeDisabled(self->clientHandler, &disabled))
    *enabled = !disabled;
  return true;
}

// Only checks the handle; nothing is sent to the engine.
bool CEFWebBrowser_SetCursor(void* browser, const char*) {
  CEFWebBrowser_Self(browser);
  return true;
}

// A hidden offscreen view is not given focus.
bool CEFWebBrowser_SimulateFocus(void* browser, bool focused) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (!self->offscreen || self->hidden) return true;
  HostOf of(self);
  if (of.host != nullptr) of.host->set_focus(of.host, focused ? 1 : 0);
  return true;
}

bool CEFWebBrowser_SimulateCaptureLost(void* browser) {
  HostOf of(CEFWebBrowser_Self(browser));
  if (of.host != nullptr) of.host->send_capture_lost_event(of.host);
  return true;
}

bool CEFWebBrowser_SimulateKeyDown(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                   int32_t modifiers) {
  return SendKey(browser, KEYEVENT_KEYDOWN, virtualKey, character, extended, modifiers);
}

bool CEFWebBrowser_SimulateKeyUp(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                 int32_t modifiers) {
  return SendKey(browser, KEYEVENT_KEYUP, virtualKey, character, extended, modifiers);
}

bool CEFWebBrowser_SimulateCharacter(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                     int32_t modifiers) {
  return SendKey(browser, KEYEVENT_CHAR, virtualKey, character, extended, modifiers);
}

bool CEFWebBrowser_SimulateMouseMove(void* browser, int32_t x, int32_t y, int32_t modifiers, bool leave) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  HostOf of(self);
  if (of.host == nullptr) return true;
  cef_mouse_event_t event = MouseEvent(self, x, y, CEFWebBrowser_TranslateModifiers(modifiers, true));
  of.host->send_mouse_move_event(of.host, &event, leave ? 1 : 0);
  return true;
}

bool CEFWebBrowser_SimulateMouseDown(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  return SendClick(browser, x, y, modifiers, false);
}

bool CEFWebBrowser_SimulateMouseUp(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  return SendClick(browser, x, y, modifiers, true);
}

// The delta scrolls vertically with no horizontal part and no modifiers.
bool CEFWebBrowser_SimulateMouseWheel(void* browser, int32_t x, int32_t y, int32_t delta) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  HostOf of(self);
  if (of.host == nullptr) return true;
  cef_mouse_event_t event = MouseEvent(self, x, y, 0);
  of.host->send_mouse_wheel_event(of.host, &event, 0, delta);
  return true;
}

bool CEFWebBrowser_SimulateUndo(void* browser) { return RunEditCommand(browser, EditCommand::Undo); }
bool CEFWebBrowser_SimulateRedo(void* browser) { return RunEditCommand(browser, EditCommand::Redo); }
bool CEFWebBrowser_SimulateCut(void* browser) { return RunEditCommand(browser, EditCommand::Cut); }
bool CEFWebBrowser_SimulateCopy(void* browser) { return RunEditCommand(browser, EditCommand::Copy); }
bool CEFWebBrowser_SimulatePaste(void* browser) { return RunEditCommand(browser, EditCommand::Paste); }
bool CEFWebBrowser_SimulateSelectAll(void* browser) { return RunEditCommand(browser, EditCommand::SelectAll); }

// False without a handler; otherwise the handler's result.
bool CEFWebBrowser_ExecuteScript(void* browser, const char* first, const char* second) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (self->clientHandler == nullptr || !g_clientInstalled) return false;
  return g_client.ExecuteScript(self->clientHandler, first, second);
}

// A null callback turns dispatch off.
bool CEFWebBrowser_SetViewChangeCallback(void* browser, void* user, WebBrowserViewChangeCallback callback) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  self->viewChange = callback;
  self->viewChangeUser = user;
  return true;
}

// An empty or negative size, or no callback, returns true without calling out.
bool CEFWebBrowser_DispatchWebBrowserViewChange(void*, void* browser, const void* pixels, int32_t size,
                                                int32_t width, int32_t height) {
  CEFWebBrowser* self = CEFWebBrowser_Self(browser);
  if (width <= 0 || height <= 0 || self->viewChange == nullptr) return true;
  return self->viewChange(browser, self->viewChangeUser, pixels, size, width, height);
}
