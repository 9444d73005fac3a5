// WebKitGTK as the skin windows' engine: the view replaces the window's drawing area and takes
// platform input itself, so most input slots do nothing; its signals answer pop-up windows, the
// context menu, failed loads, credential challenges (through the credential broker) and alerts.
//
// States of one browser: created ──Embed──▶ embedded (webView) ──Unembed──▶ torn down ──Release──▶ gone.
#include "browser/linux/webkitbrowser.h"

#include <string.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "browser/linux/skinwindow-gtk.h"
#include "browser/skinwindow.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/gtk-api.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "crypto/credentialbroker.h"
#include "engine/workflowapp.h"
#include "skin/skinwebserver.h"
#include "web/webget.h"

namespace {

struct AWKWebBrowser {
  ClassHeader header;
  // Holds the reference that Embed takes with g_object_ref_sink, which Unembed drops. Non-null
  // exactly while the browser is embedded: Embed sets it last, and Unembed clears it first.
  // CheckEmbed and every input slot test it.
  GtkWidget* webView = nullptr;
  // The pop-up delegate's skin window and the platform window the view sits in; the skin window
  // owns this browser and releases it before its platform window, so neither is retained.
  void* skinWindow = nullptr;
  // Set together with skinWindow in Embed and cleared together in Unembed. CreatePopup uses the
  // skin window's frame only when both are set.
  NativeWindowHandle nativeWindow = nullptr;
  // Set with viewChangeUser by AWKWebBrowser_SetViewChangeCallback, which replaces any earlier
  // pair and accepts a null callback.
  WebBrowserViewChangeCallback viewChangeCallback = nullptr;
  void* viewChangeUser = nullptr;
};

// WebKitGTK is loaded when the engine starts, not with the program: it brings JavaScriptCore,
// GStreamer, ICU and the speech voices, whose pages a role that never opens a window would
// otherwise carry for nothing (about half of an idle headless program's memory). The functions
// this engine calls are resolved once, all or none.
constexpr char kWebKitLibrary[] = "libwebkit2gtk-4.1.so.0";

// The list drives both the pointer members of WebKitFunctions and PLATFORM_LOAD_FUNCTION_TABLE. To
// call another WebKit function through g_webkit, add its name here; a call through g_webkit to a
// name missing from the list does not compile, because the struct has no such member.
#define AWK_WEBKIT_FUNCTIONS(X) \
  X(webkit_authentication_request_authenticate) \
  X(webkit_authentication_request_get_host) \
  X(webkit_authentication_request_get_port) \
  X(webkit_authentication_request_get_realm) \
  X(webkit_authentication_request_get_scheme) \
  X(webkit_authentication_request_is_for_proxy) \
  X(webkit_authentication_request_is_retry) \
  X(webkit_context_menu_get_items) \
  X(webkit_context_menu_get_n_items) \
  X(webkit_context_menu_item_get_stock_action) \
  X(webkit_context_menu_remove) \
  X(webkit_credential_free) \
  X(webkit_credential_new) \
  X(webkit_get_major_version) \
  X(webkit_get_micro_version) \
  X(webkit_get_minor_version) \
  X(webkit_script_dialog_confirm_set_confirmed) \
  X(webkit_script_dialog_get_dialog_type) \
  X(webkit_script_dialog_get_message) \
  X(webkit_settings_get_user_agent) \
  X(webkit_settings_new) \
  X(webkit_settings_set_enable_developer_extras) \
  X(webkit_web_context_new_ephemeral) \
  X(webkit_web_context_set_cache_model) \
  X(webkit_web_view_call_async_javascript_function) \
  X(webkit_web_view_call_async_javascript_function_finish) \
  X(webkit_web_view_execute_editing_command) \
  X(webkit_web_view_get_settings) \
  X(webkit_web_view_get_type) \
  X(webkit_web_view_get_uri) \
  X(webkit_web_view_load_uri) \
  X(webkit_web_view_new_with_related_view) \
  X(webkit_web_view_set_settings)

struct WebKitFunctions {
// Each pointer takes its type from the declaration in webkit2.h, so every call through the table
// is checked against the real signature. The pointers stay null until LoadWebKit succeeds.
#define AWK_WEBKIT_POINTER(name) decltype(&::name) name = nullptr;
  AWK_WEBKIT_FUNCTIONS(AWK_WEBKIT_POINTER)
#undef AWK_WEBKIT_POINTER
};

WebKitFunctions g_webkit;
// Only success is remembered: after a failed load the flag stays false, so the next LoadWebKit
// tries to load the library again.
bool g_webkitLoaded = false;

bool LoadWebKit() {
  if (!g_webkitLoaded) g_webkitLoaded = PLATFORM_LOAD_FUNCTION_TABLE(AWK_WEBKIT_FUNCTIONS, kWebKitLibrary, g_webkit);
  return g_webkitLoaded;
}

// The type id comes from the loaded table rather than from the header's cast macro, which would
// refer to the library's symbol directly. It may be called only after LoadWebKit has succeeded.
WebKitWebView* AsWebView(void* view) {
  return G_TYPE_CHECK_INSTANCE_CAST(view, g_webkit.webkit_web_view_get_type(), WebKitWebView);
}

// The one context of every view: one network process, one memory cache, nothing on disk.
WebKitWebContext* g_context = nullptr;

// The callback reaches the page's function with the two texts as arguments: data, never parsed as
// script, whatever quotes, backslashes or line terminators they hold.
constexpr char kDispatchBody[] = "DispatchInteropCallback(first, second);";

// Every slot goes through this tag check first, so a handle of another class is reported with this
// file and line.
AWKWebBrowser* AWKWebBrowser_Self(void* handle) {
  return Class_CheckTagAs<AWKWebBrowser>(handle, kAWKWebBrowserTag, __FILE__, __LINE__);
}

// Gates every debug message of this file on level 1 of the "WebBrowser" log category.
bool AWKWebBrowser_Verbose() { return Log_IsVerboseLevel("WebBrowser", 1); }

bool AWKWebBrowser_Delete(void** handle);

// ---- Settings from the window configuration ------------------------------------------------------

// The first of the two keys present in the configuration: its value in *value.
bool ConfigBoolean(void* config, const char* key, const char* fallbackKey, bool* value) {
  // Without a config, or with neither key present, the result is false and *value is left as the
  // caller set it. The fallback key is read only when the first key is absent. Example: a config
  // holding only "awk.developerTools" = true fails the first lookup and sets *value to true
  // through the second.
  if (config == nullptr) return false;
  return Dictionary_GetBooleanByPath(config, key, value) || Dictionary_GetBooleanByPath(config, fallbackKey, value);
}

// Plug-ins and Java are gone from WebKit; their settings remain as properties that do nothing.
void SetLegacyFlag(WebKitSettings* settings, const char* property, bool value) {
  // Setting a property the class does not have would make GLib warn, so a WebKit that no longer
  // has the property just keeps its settings unchanged.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), property) == nullptr) return;
  g_object_set(settings, property, value ? TRUE : FALSE, nullptr);
}

// Returns a new settings object that the caller owns; Embed releases it once the view holds it.
WebKitSettings* MakeSettings(void* config) {
  WebKitSettings* settings = g_webkit.webkit_settings_new();
  bool windowTools = false;
  ConfigBoolean(config, "awk.enableDeveloperTools", "awk.developerTools", &windowTools);
  // The application's setting wins over the window's, which is only its default.
  bool developerTools = windowTools;
  // windowTools is passed as the default value. Example: the window says true and the application
  // says false, so the result is false; if the application has no such setting, the result is
  // true.
  WorkflowApp_GetConfigBoolean("enableDeveloperTools", windowTools, &developerTools);
  if (developerTools) g_webkit.webkit_settings_set_enable_developer_extras(settings, TRUE);
  // flag is applied only when ConfigBoolean found one of the keys, so an absent key leaves
  // WebKit's own default in place.
  bool flag = false;
  if (ConfigBoolean(config, "awk.enablePlugins", "awk.plugins", &flag)) SetLegacyFlag(settings, "enable-plugins", flag);
  if (ConfigBoolean(config, "awk.enableJava", "awk.java", &flag)) SetLegacyFlag(settings, "enable-java", flag);
  return settings;
}

// ---- The navigation delegate ---------------------------------------------------------------------

// Only "Inspect Element" stays (there only with developer extras); an empty menu is not shown.
gboolean AWKWebBrowser_ContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
  // The menu's item list is copied because webkit_context_menu_remove changes that list while the
  // loop walks it. The copy keeps item->next valid.
  GList* items = g_list_copy(g_webkit.webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (g_webkit.webkit_context_menu_item_get_stock_action(entry) != WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
      g_webkit.webkit_context_menu_remove(menu, entry);
    }
  }
  g_list_free(items);
  // TRUE tells WebKit the event is handled, so no menu appears. FALSE lets it show the menu, which
  // then holds only "Inspect Element".
  return g_webkit.webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean AWKWebBrowser_LoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer) {
  if (AWKWebBrowser_Verbose()) {
    // failingUri may be null; the view's current URI is then logged, or an empty string if that is
    // null too. A null error is logged as code 0.
    const char* uri = failingUri != nullptr ? failingUri : g_webkit.webkit_web_view_get_uri(view);
    Log_Debug("WebBrowser - Navigation Error - %s (Code %d)", uri != nullptr ? uri : "",
              error != nullptr ? error->code : 0);
  }
  // Only logs. FALSE leaves the failure to WebKit's other handlers.
  return FALSE;
}

// Schemes that a username and password can answer. Any other value, such as a certificate request
// or an unknown scheme, makes Authenticate go on without a credential.
bool IsPasswordScheme(WebKitAuthenticationScheme scheme) {
  switch (scheme) {
    case WEBKIT_AUTHENTICATION_SCHEME_DEFAULT:
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
    case WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM:
    case WEBKIT_AUTHENTICATION_SCHEME_NTLM:
    case WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE:
      return true;
    default:
      return false;
  }
}

// The answer comes from the credential broker; without one the page goes on without a
// credential (it shows the server's refusal). An answer the server has just refused is not
// offered again: the stored answer is marked unusable, so a wrong password cannot loop.
gboolean AWKWebBrowser_Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  const char* realm = g_webkit.webkit_authentication_request_get_realm(request);
  // A challenge with no realm, or one that a password cannot answer, is answered with a null
  // credential. Returning TRUE marks the request as handled here.
  if (realm == nullptr || realm[0] == 0 || !IsPasswordScheme(g_webkit.webkit_authentication_request_get_scheme(request))) {
    g_webkit.webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }
  bool proxy = g_webkit.webkit_authentication_request_is_for_proxy(request) != FALSE;
  char host[kAWKWebBrowserCredentialSize] = "";
  // The broker's host key is "host:port", cut to kAWKWebBrowserCredentialSize. Example: a server
  // on port 8443 gives "<host>:8443".
  String_Print(host, sizeof host, "%s:%d", g_webkit.webkit_authentication_request_get_host(request),
               static_cast<int32_t>(g_webkit.webkit_authentication_request_get_port(request)));
  void* query = nullptr;
  Dictionary_Create(&query);
  // Proxy and server answers are kept apart by filter and type; within one kind, host and realm
  // together pick the answer.
  Dictionary_SetStringByKey(query, "filter", proxy ? "webgetproxy" : "webgetserver");
  Dictionary_SetInt32ByKey(query, "type", proxy ? 1 : 0);
  Dictionary_SetStringByKey(query, "host", host);
  Dictionary_SetStringByKey(query, "realm", realm);
  WebKitCredential* credential = nullptr;
  // A retry means the server refused the previous answer. That answer is invalidated, and this
  // round sends a null credential, so one wrong password costs one refusal rather than an endless
  // loop.
  if (g_webkit.webkit_authentication_request_is_retry(request)) {
    Challenge_ResponseInvalidate(query);
  } else {
    void* answer = nullptr;
    Dictionary_Create(&answer);
    char username[kAWKWebBrowserCredentialSize] = "";
    char password[kAWKWebBrowserCredentialSize] = "";
    // A credential is made only when the answer is found and holds both a username and a password;
    // otherwise the request gets a null credential.
    if (Challenge_ResponseFind(query, answer) && Dictionary_GetStringByKey(answer, "username", username, sizeof username) &&
        Dictionary_GetStringByKey(answer, "password", password, sizeof password)) {
      // For this session only: the broker keeps the answer; the user's keyring is not written.
      credential = g_webkit.webkit_credential_new(username, password, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    }
    // Clears the password copy on the stack before the buffer goes out of scope.
    explicit_bzero(password, sizeof password);
    Dictionary_Release(&answer);
  }
  Dictionary_Release(&query);
  // Runs on every path past the early return, with or without a credential. The credential made
  // here is freed right after being handed over.
  g_webkit.webkit_authentication_request_authenticate(request, credential);
  if (credential != nullptr) g_webkit.webkit_credential_free(credential);
  return TRUE;
}

// Alerts are message boxes of the application; the other page dialogs answer as no one were there
// to answer them (confirm: no; prompt: nothing; leaving the page: allowed).
gboolean AWKWebBrowser_ScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Returning TRUE in every case means WebKit opens no dialog of its own. A prompt falls to the
  // default case and gets no text.
  switch (g_webkit.webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      // The alert has no parent window and is titled "Host".
      NativeWindow_MessageBox(nullptr, g_webkit.webkit_script_dialog_get_message(dialog), "Host", kNativeMessageBoxOk);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      g_webkit.webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      g_webkit.webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

// ---- The UI delegate: pop-up windows -------------------------------------------------------------

void ConnectDelegates(GtkWidget* view, AWKWebBrowser* self);

// Runs when the pop-up's page asks to close. Destroying the toplevel window takes the view with
// it. Only pop-up views are connected to this handler.
gboolean AWKWebBrowser_PopupClose(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) gtk_widget_destroy(window);
  return TRUE;
}

// CreatePopup leaves its window hidden; it is shown and brought to the front only when WebKit
// signals that the page is ready.
void AWKWebBrowser_PopupReady(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// A page's window.open: a titled, closable window over the skin window's frame (resizable when the
// window's "popupFrame" says so), centred, whose view shares the opener's settings and process.
// A pop-up opened from a pop-up takes its opener window's frame and resizability.
GtkWidget* AWKWebBrowser_CreatePopup(WebKitWebView* opener, WebKitNavigationAction*, gpointer user) {
  // Used as they stand when neither branch finds a window: a 600 by 400 window at (0, 0).
  int32_t x = 0, y = 0, width = 600, height = 400;
  bool resizable = false;
  auto* self = static_cast<AWKWebBrowser*>(user);
  // Views made by CreatePopup pass a null self, and Unembed clears both fields, so in those cases
  // the frame comes from the opener's own GTK toplevel.
  if (self != nullptr && self->skinWindow != nullptr && self->nativeWindow != nullptr) {
    char frame[64] = "";
    SkinWindow_GetPopupFrame(self->skinWindow, frame, sizeof frame);
    // Only the exact text "Resizable" makes the window resizable; an empty or other frame text
    // gives a fixed-size window.
    resizable = strcmp(frame, "Resizable") == 0;
    NativeWindow_GetX(self->nativeWindow, &x);
    NativeWindow_GetY(self->nativeWindow, &y);
    NativeWindow_GetWidth(self->nativeWindow, &width);
    NativeWindow_GetHeight(self->nativeWindow, &height);
  } else {
    GtkWidget* openerWindow = gtk_widget_get_toplevel(GTK_WIDGET(opener));
    if (GTK_IS_WINDOW(openerWindow)) {
      gtk_window_get_position(GTK_WINDOW(openerWindow), &x, &y);
      gtk_window_get_size(GTK_WINDOW(openerWindow), &width, &height);
      resizable = gtk_window_get_resizable(GTK_WINDOW(openerWindow)) != FALSE;
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(window), resizable ? TRUE : FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), TRUE);
  gtk_window_move(GTK_WINDOW(window), x, y);
  // Clamped to at least one pixel in each direction. Example: a reported width of 0 and height of
  // 300 give a default size of 1 by 300.
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(width, 1), std::max(height, 1));
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The new view is related to the opener, and is then given the opener's own settings object.
  GtkWidget* view = g_webkit.webkit_web_view_new_with_related_view(opener);
  g_webkit.webkit_web_view_set_settings(AsWebView(view), g_webkit.webkit_web_view_get_settings(opener));
  // With a null self, the pop-up gets the menu, load-failure, credential and dialog handlers, and
  // its own pop-ups take the opener-window branch above.
  ConnectDelegates(view, nullptr);
  g_signal_connect(view, "close", G_CALLBACK(AWKWebBrowser_PopupClose), nullptr);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(AWKWebBrowser_PopupReady), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  // WebKit receives the view; its window stays hidden until ready-to-show.
  return view;
}

// Only "create" carries self. The other handlers need no per-browser state and carry null, so
// g_signal_handlers_disconnect_by_data(view, self) matches only the "create" handler.
void ConnectDelegates(GtkWidget* view, AWKWebBrowser* self) {
  g_signal_connect(view, "create", G_CALLBACK(AWKWebBrowser_CreatePopup), self);
  g_signal_connect(view, "context-menu", G_CALLBACK(AWKWebBrowser_ContextMenu), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(AWKWebBrowser_LoadFailed), nullptr);
  g_signal_connect(view, "authenticate", G_CALLBACK(AWKWebBrowser_Authenticate), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(AWKWebBrowser_ScriptDialog), nullptr);
}

// ---- Input ---------------------------------------------------------------------------------------

GdkModifierType GdkModifiers(int32_t modifiers) {
  // Each flag maps to one GDK mask on its own: Option becomes Mod1 and Command becomes Super.
  // Example: Shift and Control together give GDK_SHIFT_MASK | GDK_CONTROL_MASK. Any other bit,
  // such as a mouse-button flag, is dropped.
  guint state = 0;
  if ((modifiers & kWebBrowserModifierShift) != 0) state |= GDK_SHIFT_MASK;
  if ((modifiers & kWebBrowserModifierOption) != 0) state |= GDK_MOD1_MASK;
  if ((modifiers & kWebBrowserModifierControl) != 0) state |= GDK_CONTROL_MASK;
  if ((modifiers & kWebBrowserModifierCommand) != 0) state |= GDK_SUPER_MASK;
  if ((modifiers & kWebBrowserModifierCapsLock) != 0) state |= GDK_LOCK_MASK;
  return static_cast<GdkModifierType>(state);
}

// The view's own GDK window and the point (view coordinates) in that window's coordinates.
GdkWindow* EventWindow(GtkWidget* view, int32_t x, int32_t y, double* windowX, double* windowY) {
  GdkWindow* window = gtk_widget_get_window(view);
  // Without a realized widget there is no GDK window to address the event to, and callers then
  // report false.
  if (window == nullptr || !gtk_widget_get_realized(view)) return nullptr;
  *windowX = x;
  *windowY = y;
  // A widget without its own GDK window draws in its parent's window, so the point is offset by
  // the view's allocation. Example: with the view allocated at (10, 40), view point (5, 5) becomes
  // (15, 45).
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(view, &allocation);
    *windowX += allocation.x;
    *windowY += allocation.y;
  }
  return window;
}

GdkDevice* Pointer(GtkWidget* view) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  // Returns null when the display has no default seat. Callers then send the event without a
  // device.
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

bool SendKey(AWKWebBrowser* self, GdkEventType type, int32_t virtualKey, int32_t character, int32_t modifiers) {
  GdkWindow* window = self->webView != nullptr ? gtk_widget_get_window(self->webView) : nullptr;
  // A view that is absent or not yet realized has no GDK window, and the key is not sent.
  if (window == nullptr) return false;
  GdkEvent* event = gdk_event_new(type);
  // The event holds its own reference on the window, which gdk_event_free releases.
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GdkModifiers(modifiers);
  // A zero character gives GDK_KEY_VoidSymbol, so only the hardware keycode identifies the key.
  // virtualKey is cut to 16 bits.
  event->key.keyval = character != 0 ? gdk_unicode_to_keyval(static_cast<guint32>(character)) : GDK_KEY_VoidSymbol;
  event->key.hardware_keycode = static_cast<guint16>(virtualKey);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(self->webView));
  if (seat != nullptr && gdk_seat_get_keyboard(seat) != nullptr) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  // gtk_widget_event delivers the event to the view at once, outside the main loop's queue.
  gtk_widget_event(self->webView, event);
  gdk_event_free(event);
  return true;
}

bool SendButton(AWKWebBrowser* self, GdkEventType type, int32_t x, int32_t y, int32_t modifiers) {
  guint button = 0;
  // Switches on the whole modifiers value, so exactly one button flag and no other bit may be set.
  // Example: left button plus Shift hits the default case and returns false.
  switch (modifiers) {
    case kWebBrowserModifierLeftButton: button = GDK_BUTTON_PRIMARY; break;
    case kWebBrowserModifierOtherButton: button = GDK_BUTTON_MIDDLE; break;
    case kWebBrowserModifierRightButton: button = GDK_BUTTON_SECONDARY; break;
    default: return false;
  }
  if (self->webView == nullptr) return false;
  double windowX = 0, windowY = 0;
  GdkWindow* window = EventWindow(self->webView, x, y, &windowX, &windowY);
  if (window == nullptr) return false;
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = windowX;
  event->button.y = windowY;
  event->button.button = button;
  int rootX = 0, rootY = 0;
  // The root coordinates use the window point cut to whole pixels.
  gdk_window_get_root_coords(window, static_cast<int>(windowX), static_cast<int>(windowY), &rootX, &rootY);
  event->button.x_root = rootX;
  event->button.y_root = rootY;
  if (GdkDevice* pointer = Pointer(self->webView)) gdk_event_set_device(event, pointer);
  gtk_widget_event(self->webView, event);
  gdk_event_free(event);
  return true;
}

// ---- Slots ---------------------------------------------------------------------------------------

bool AWKWebBrowser_CheckEmbed(void* browser) { return AWKWebBrowser_Self(browser)->webView != nullptr; }

// Returns true when nothing is embedded, so a second call, or the call from Delete after Unembed,
// does nothing.
bool AWKWebBrowser_Unembed(void* browser) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  if (self->webView == nullptr) return true;
  GtkWidget* view = self->webView;
  // Cleared before teardown, so CheckEmbed and every slot see the browser as not embedded from
  // here on.
  self->webView = nullptr;
  // The page stops at once: nothing of it runs between here and the view's end.
  g_webkit.webkit_web_view_load_uri(AsWebView(view), "about:blank");
  // The handlers go before the view leaves the window and is destroyed. The final unref drops the
  // reference taken by g_object_ref_sink in Embed.
  g_signal_handlers_disconnect_by_data(view, self);
  if (self->nativeWindow != nullptr) SkinWindowGtk_SetContentWidget(self->nativeWindow, nullptr);
  gtk_widget_destroy(view);
  g_object_unref(view);
  // After this, a pop-up requested by a view that still exists falls back to its opener window's
  // frame, and a new Embed can attach to another window.
  self->nativeWindow = nullptr;
  self->skinWindow = nullptr;
  return true;
}

bool AWKWebBrowser_Navigate(void* browser, const char* url) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  Debug_CheckPointer(url);
  // The URL goes to WebKit unchanged. The call fails only when no view is embedded.
  if (self->webView == nullptr) return false;
  g_webkit.webkit_web_view_load_uri(AsWebView(self->webView), url);
  return true;
}

// The shared body of slots the embedded GTK widget handles by itself. It checks the tag and
// reports success.
bool AWKWebBrowser_Nothing(void* browser) {
  AWKWebBrowser_Self(browser);
  return true;
}
bool AWKWebBrowser_SetSize(void* browser, int32_t, int32_t) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_SetDPI(void* browser, int32_t, int32_t) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_WasHidden(void* browser, bool) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_SetMouseCursorChangeEnabled(void* browser, bool) { return AWKWebBrowser_Nothing(browser); }
// The output pointer is left untouched, so the caller's initial value stands.
bool AWKWebBrowser_IsMouseCursorChangeEnabled(void* browser, bool*) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_SetCursor(void* browser, const char*) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_SimulateFocus(void* browser, bool) { return AWKWebBrowser_Nothing(browser); }
bool AWKWebBrowser_SimulateCharacter(void* browser, int32_t, int32_t, bool, int32_t) {
  return AWKWebBrowser_Nothing(browser);
}
bool AWKWebBrowser_SimulateMouseWheel(void* browser, int32_t, int32_t, int32_t) {
  return AWKWebBrowser_Nothing(browser);
}

// virtualKey becomes the event's hardware keycode and character its keyval; see SendKey.
bool AWKWebBrowser_SimulateKeyDown(void* browser, int32_t virtualKey, int32_t character, bool, int32_t modifiers) {
  return SendKey(AWKWebBrowser_Self(browser), GDK_KEY_PRESS, virtualKey, character, modifiers);
}
bool AWKWebBrowser_SimulateKeyUp(void* browser, int32_t virtualKey, int32_t character, bool, int32_t modifiers) {
  return SendKey(AWKWebBrowser_Self(browser), GDK_KEY_RELEASE, virtualKey, character, modifiers);
}

// The motion event carries window coordinates and a pointer device, but no modifier state or root
// coordinates.
bool AWKWebBrowser_SimulateMouseMove(void* browser, int32_t x, int32_t y, int32_t, bool) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  if (self->webView == nullptr) return false;
  double windowX = 0, windowY = 0;
  GdkWindow* window = EventWindow(self->webView, x, y, &windowX, &windowY);
  if (window == nullptr) return false;
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(window));
  event->motion.send_event = TRUE;
  event->motion.time = GDK_CURRENT_TIME;
  event->motion.x = windowX;
  event->motion.y = windowY;
  if (GdkDevice* pointer = Pointer(self->webView)) gdk_event_set_device(event, pointer);
  gtk_widget_event(self->webView, event);
  gdk_event_free(event);
  return true;
}

bool AWKWebBrowser_SimulateMouseDown(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  return SendButton(AWKWebBrowser_Self(browser), GDK_BUTTON_PRESS, x, y, modifiers);
}
bool AWKWebBrowser_SimulateMouseUp(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  return SendButton(AWKWebBrowser_Self(browser), GDK_BUTTON_RELEASE, x, y, modifiers);
}

// Runs a WebKit editing command on the page. Fails only when no view is embedded.
bool EditingCommand(void* browser, const char* command) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  if (self->webView == nullptr) return false;
  g_webkit.webkit_web_view_execute_editing_command(AsWebView(self->webView), command);
  return true;
}
bool AWKWebBrowser_SimulateUndo(void* browser) { return EditingCommand(browser, WEBKIT_EDITING_COMMAND_UNDO); }
bool AWKWebBrowser_SimulateRedo(void* browser) { return EditingCommand(browser, WEBKIT_EDITING_COMMAND_REDO); }
bool AWKWebBrowser_SimulateCut(void* browser) { return EditingCommand(browser, WEBKIT_EDITING_COMMAND_CUT); }
bool AWKWebBrowser_SimulateCopy(void* browser) { return EditingCommand(browser, WEBKIT_EDITING_COMMAND_COPY); }
bool AWKWebBrowser_SimulatePaste(void* browser) { return EditingCommand(browser, WEBKIT_EDITING_COMMAND_PASTE); }
bool AWKWebBrowser_SimulateSelectAll(void* browser) {
  return EditingCommand(browser, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

// Completion of ExecuteScript's call: the page's return value is discarded. Errors are always
// freed but logged only at verbose level.
void AWKWebBrowser_ScriptFinished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = g_webkit.webkit_web_view_call_async_javascript_function_finish(AsWebView(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    if (AWKWebBrowser_Verbose()) Log_Debug("WebBrowser - interop callback failed in the page (%s)", error->message);
    g_error_free(error);
  }
}

// A string argument for the page; text that is not UTF-8 has its bad bytes replaced rather than
// being refused by the argument type.
GVariant* StringArgument(const char* text) {
  // A null text is sent as an empty string. g_variant_new_string accepts only valid UTF-8, so
  // invalid text goes through g_utf8_make_valid, which puts U+FFFD in place of each bad sequence.
  if (text == nullptr) text = "";
  if (g_utf8_validate(text, -1, nullptr)) return g_variant_new_string(text);
  gchar* valid = g_utf8_make_valid(text, -1);
  GVariant* value = g_variant_new_string(valid);
  g_free(valid);
  return value;
}

// Callbacks go only to a page of the skin's own origin: a page of any other origin that the window
// has gone to never sees them.
bool AWKWebBrowser_ExecuteScript(void* browser, const char* first, const char* second) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  if (self->webView == nullptr) return false;
  const char* uri = g_webkit.webkit_web_view_get_uri(AsWebView(self->webView));
  // The check uses the page's URI at the moment of the call, and a null URI counts as foreign.
  if (uri == nullptr || !SkinWebServer_IsScriptOrigin(nullptr, uri)) {
    if (AWKWebBrowser_Verbose()) Log_Debug("WebBrowser - callback withheld from %s", uri != nullptr ? uri : "");
    return false;
  }
  GVariantBuilder arguments;
  // In a vardict, each key becomes a named argument of the function body. "first" and "second"
  // must match the names used in kDispatchBody.
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "first", StringArgument(first));
  g_variant_builder_add(&arguments, "{sv}", "second", StringArgument(second));
  // The -1 length means the body is NUL-terminated. True means the call was queued, not that the
  // page ran it; the outcome is reported only to AWKWebBrowser_ScriptFinished.
  g_webkit.webkit_web_view_call_async_javascript_function(AsWebView(self->webView), kDispatchBody, -1,
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                 AWKWebBrowser_ScriptFinished, nullptr);
  return true;
}

bool AWKWebBrowser_SetViewChangeCallback(void* browser, void* user, WebBrowserViewChangeCallback callback) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  self->viewChangeCallback = callback;
  self->viewChangeUser = user;
  return true;
}

bool AWKWebBrowser_RunMessagePump() {
  // Blocks until AWKWebBrowser_QuitMessagePump ends this level of the GTK main loop.
  gtk_main();
  return true;
}

bool AWKWebBrowser_QuitMessagePump() {
  // Ending a loop that is not running would make GTK complain, so a quit outside the pump does
  // nothing.
  if (gtk_main_level() > 0) gtk_main_quit();
  return true;
}

// The destructor given to Class_Create. The view is torn down through Unembed before the object
// itself is destroyed.
bool AWKWebBrowser_Delete(void** handle) {
  AWKWebBrowser* self = AWKWebBrowser_Self(*handle);
  AWKWebBrowser_Unembed(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The engine's slot table. Slots whose work the GTK widget does itself share AWKWebBrowser_Nothing
// or thin wrappers around it, and all of them succeed without acting.
constexpr WebBrowserInterface kAWKWebBrowserInterface = {
    .Embed = AWKWebBrowser_Embed,
    .CheckEmbed = AWKWebBrowser_CheckEmbed,
    .Unembed = AWKWebBrowser_Unembed,
    .Navigate = AWKWebBrowser_Navigate,
    .NotifyMoveOrResizeStarted = AWKWebBrowser_Nothing,
    .Hide = AWKWebBrowser_Nothing,
    .Show = AWKWebBrowser_Nothing,
    .SetSize = AWKWebBrowser_SetSize,
    .SetDPI = AWKWebBrowser_SetDPI,
    .WasHidden = AWKWebBrowser_WasHidden,
    .Invalidate = AWKWebBrowser_Nothing,
    .SetMouseCursorChangeEnabled = AWKWebBrowser_SetMouseCursorChangeEnabled,
    .IsMouseCursorChangeEnabled = AWKWebBrowser_IsMouseCursorChangeEnabled,
    .SetCursor = AWKWebBrowser_SetCursor,
    .SimulateFocus = AWKWebBrowser_SimulateFocus,
    .SimulateCaptureLost = AWKWebBrowser_Nothing,
    .SimulateKeyDown = AWKWebBrowser_SimulateKeyDown,
    .SimulateKeyUp = AWKWebBrowser_SimulateKeyUp,
    .SimulateCharacter = AWKWebBrowser_SimulateCharacter,
    .SimulateMouseMove = AWKWebBrowser_SimulateMouseMove,
    .SimulateMouseDown = AWKWebBrowser_SimulateMouseDown,
    .SimulateMouseUp = AWKWebBrowser_SimulateMouseUp,
    .SimulateMouseWheel = AWKWebBrowser_SimulateMouseWheel,
    .SimulateUndo = AWKWebBrowser_SimulateUndo,
    .SimulateRedo = AWKWebBrowser_SimulateRedo,
    .SimulateCut = AWKWebBrowser_SimulateCut,
    .SimulateCopy = AWKWebBrowser_SimulateCopy,
    .SimulatePaste = AWKWebBrowser_SimulatePaste,
    .SimulateSelectAll = AWKWebBrowser_SimulateSelectAll,
    .ExecuteScript = AWKWebBrowser_ExecuteScript,
    .SetViewChangeCallback = AWKWebBrowser_SetViewChangeCallback,
    .Create = AWKWebBrowser_Create,
    .Release = AWKWebBrowser_Release,
    .RunMessagePump = AWKWebBrowser_RunMessagePump,
    .QuitMessagePump = AWKWebBrowser_QuitMessagePump,
    .Init = AWKWebBrowser_Init,
    .Remove = AWKWebBrowser_Remove,
};

bool IsSkinWindow(void* object) {
  // Reads Tag through a ClassHeader pointer, so any non-null object passed in must begin with a
  // ClassHeader.
  return object != nullptr && static_cast<ClassHeader*>(object)->Tag == kSkinWindowTag;
}

}  // namespace

const WebBrowserInterface* AWKWebBrowser_GetInterface() { return &kAWKWebBrowserInterface; }

const ScriptInvokerWindowInterface* AWKWebBrowser_GetScriptInvokerWindowInterface() {
  // Built once, on first use. The window's ExecuteScript function is stored untyped as void*.
  static const ScriptInvokerWindowInterface table = {
      .IsWindow = IsSkinWindow,
      .ExecuteScript = reinterpret_cast<void*>(SkinWindow_ExecuteScript),
  };
  return &table;
}

bool AWKWebBrowser_Create(void** browser) {
  // The new browser is not embedded; Embed must run before Navigate or any input slot can succeed.
  Debug_CheckPointer(browser);
  *browser = Class_Create(AWKWebBrowser, kAWKWebBrowserTag, AWKWebBrowser_Delete, kClassCreateInstanceId);
  return true;
}

// Checks the tag, then adds one reference; returns what Class_AddRef returns.
void* AWKWebBrowser_AddRef(void* browser) { return Class_AddRef(AWKWebBrowser_Self(browser)); }

bool AWKWebBrowser_Release(void** browser) {
  Debug_CheckPointer(browser);
  // Checks the tag, then drops one reference; the caller's pointer is set to null either way.
  AWKWebBrowser_Self(*browser);
  Class_Release(browser);
  *browser = nullptr;
  return true;
}

bool AWKWebBrowser_GetInstanceId(void* browser, char* buffer, int32_t size) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  Debug_CheckPointer(buffer);
  // A non-positive size is refused. The length passed to the copy is the smaller of size and
  // kInstanceIdSize + 1.
  if (size <= 0) return false;
  String_CopyLength(buffer, self->header.InstanceId, std::min<int32_t>(size, kInstanceIdSize + 1));
  return true;
}

bool AWKWebBrowser_Init(const char*) {
  // The display is checked before the library is loaded, so a program without a display never maps
  // WebKit.
  if (!GtkApi_IsLoaded() || gdk_display_get_default() == nullptr) {
    Log_Error("AWK - no display for web views");
    return false;
  }
  if (!LoadWebKit()) return false;
  char version[32] = "";
  // The version is built from the library's major, minor and micro numbers and published as macros
  // beside the host name "AWK".
  String_Print(version, sizeof version, "%u.%u.%u", g_webkit.webkit_get_major_version(), g_webkit.webkit_get_minor_version(),
               g_webkit.webkit_get_micro_version());
  char major[16] = "";
  String_Print(major, sizeof major, "%u", g_webkit.webkit_get_major_version());
  Log_Info("AWK %s", version);
  WorkflowApp_AddMacro("host", "AWK");
  WorkflowApp_AddMacro("hostVersion", version);
  WorkflowApp_AddMacro("hostMajorVersion", major);
  // The views' own user agent, which WebKit gives without a view or a page.
  const char* configured = WebGet_GetUserAgent();
  // A user agent already configured wins; only when none is set is WebKit's default, read from a
  // throwaway settings object, handed to WebGet.
  if (configured == nullptr || configured[0] == 0) {
    WebKitSettings* settings = g_webkit.webkit_settings_new();
    const char* agent = g_webkit.webkit_settings_get_user_agent(settings);
    if (agent != nullptr && agent[0] != 0) WebGet_SetUserAgent(agent);
    g_object_unref(settings);
  }
  // Created once: a later Init keeps the existing context, and only Remove clears it.
  if (g_context == nullptr) {
    g_context = g_webkit.webkit_web_context_new_ephemeral();
    g_webkit.webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  }
  return true;
}

bool AWKWebBrowser_Remove() {
  // g_clear_object drops the reference and sets g_context to null, so Embed fails with "engine not
  // started" until Init runs again.
  if (g_context != nullptr) g_clear_object(&g_context);
  return true;
}

bool AWKWebBrowser_Embed(void* browser, void* skinWindow, void* config) {
  AWKWebBrowser* self = AWKWebBrowser_Self(browser);
  // An embedded browser reports success and ignores the new window and config; Unembed first to
  // move or reconfigure it.
  if (self->webView != nullptr) return true;
  NativeWindowHandle window = SkinWindow_GetNativeHandle(skinWindow);
  if (window == nullptr || g_context == nullptr) {
    Log_Error("AWK - unable to embed a web view (%s)", window == nullptr ? "no window" : "engine not started");
    return false;
  }
  WebKitSettings* settings = MakeSettings(config);
  // The context is passed at construction, where the web-context property has to be given.
  GtkWidget* view = GTK_WIDGET(g_object_new(g_webkit.webkit_web_view_get_type(), "web-context", g_context, "settings", settings,
                                            nullptr));
  g_object_unref(settings);
  // Takes the floating reference, so the view survives changes of its container until Unembed
  // drops it.
  g_object_ref_sink(view);
  ConnectDelegates(view, self);
  // On failure the steps are undone in reverse and no field is set, so the browser stays not
  // embedded.
  if (!SkinWindowGtk_SetContentWidget(window, view)) {
    Log_Error("AWK - the window has no room for a web view");
    g_signal_handlers_disconnect_by_data(view, self);
    gtk_widget_destroy(view);
    g_object_unref(view);
    return false;
  }
  // Fields are set only after the view is in the window, which keeps webView non-null only for a
  // fully embedded browser.
  self->skinWindow = skinWindow;
  self->nativeWindow = window;
  self->webView = view;
  return true;
}

// Returns the view without adding a reference; null when not embedded.
void* AWKWebBrowser_GetWebView(void* browser) { return AWKWebBrowser_Self(browser)->webView; }
