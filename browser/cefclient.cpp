// The client of one skin window's browser: navigation and request rules, the error page, popups,
// developer tools, log-in prompts and the browser's shut-down. Life-span, load, display and
// context-menu entries run on the engine's user-interface thread (the main thread); the request
// entries on its IO thread.
#include "browser/cefclient.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cefapp.h"
#include "browser/cefauth.h"
#include "browser/cefembedded.h"
#include "browser/cefloader.h"
#include "browser/cefpopup.h"
#include "browser/skinwindow.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-launch.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/workflowapp.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "web/url.h"
#include "web/webget.h"

namespace {

// Verbose is true only above this level, so a WebBrowser verbose level of 30 or more logs each URL
// checked before loading and each hand-off to the system browser.
constexpr int32_t kDebugVerboseLevel = 29;
// ClientHandler_ShouldRedirect sizes its buffer as the URL's length plus this many bytes, so
// WebGet_Redirect can write a longer URL in place: a 100-byte URL gets an 8292-byte buffer.
constexpr int32_t kRedirectSlack = 8192;
// Holds a popup title of at most 99 URL bytes, "..." and " - DevTools" (113 bytes and the
// terminator), or a configured title of up to 99 bytes with " - DevTools".
constexpr int32_t kDevToolsTitleSize = 120;
constexpr int32_t kConfigTitleSize = 100;
// Byte limit for the URL in a popup's developer tools title; a longer URL is cut back to a whole
// UTF-8 character and gets "...".
constexpr int32_t kPopupTitleUrlBytes = 99;
// Room for "language-country,language;q=0.9" built from two parts of at most 15 bytes each.
constexpr int32_t kLanguageValueSize = 32;
constexpr int32_t kLanguagePartSize = 16;
// The failed URL and the error text are cut before escaping, so the escaped page always fits the
// page buffer and its Base64 form the data URL buffer.
constexpr size_t kErrorPageUrlBytes = 1024;
// Byte limit for the engine's error text on the error page, applied by CutUtf8 before escaping.
constexpr size_t kErrorPageErrorBytes = 512;
constexpr char kDataUrlPrefix[] = "data:text/html;base64,";

// The record behind one client handler: each engine structure is embedded with this record's tag
// so HandlerOf can get from an engine callback back to the record, and the fields hold the main
// browser, its popups and the shut-down state.
struct ClientHandlerStruct {
  // Carries the class tag that ClientHandler_Self and HandlerOf check before treating a pointer as
  // this record.
  ClassHeader header;
  CEFEmbedded<cef_client_t> client;
  CEFEmbedded<cef_life_span_handler_t> lifeSpan;
  CEFEmbedded<cef_load_handler_t> load;
  CEFEmbedded<cef_context_menu_handler_t> contextMenu;
  CEFEmbedded<cef_request_handler_t> request;
  CEFEmbedded<cef_resource_request_handler_t> resourceRequest;
  CEFEmbedded<cef_display_handler_t> display;
  CEFEmbedded<cef_jsdialog_handler_t> jsDialog;  // filled, never handed out
  // The main browser reference, taken by ClientHandler_SetBrowser and dropped by
  // ClientHandler_Shutdown; ClientHandler_Delete asserts it is already null.
  cef_browser_t* browser;
  float deviceScaleFactor;
  // Opaque state of the render hooks; renderStateRelease frees it when
  // ClientHandler_SetRenderState replaces it with another pointer or when the record is deleted.
  void* renderState;
  void (*renderStateRelease)(void* state);
  int32_t verboseLevel;
  // The engine's window handle read in ClientHandler_SetBrowser (null for a browser without a
  // window) and cleared by ClientHandler_Shutdown.
  void* nativeWindow;
  void* skinWindow;
  // Each entry holds a reference added in ClientHandler_PopupCreated and dropped in
  // ClientHandler_PopupClosed, or in ClientHandler_Delete for any left.
  std::vector<cef_browser_t*> popups;
  // Set when the main browser closes while popups remain; the last ClientHandler_PopupClosed then
  // clears it and runs the shut-down.
  bool closing;
  bool developerToolsEnabled;
  // Atomic because it is read and cleared by ClientHandler_BeforeResourceLoad on the engine's IO
  // thread; it starts true so only the first resource load may open developer tools.
  std::atomic<bool> openDeveloperToolsOnNextLoad;
  // When true, ClientHandler_OnCursorChange reports each cursor change as handled, so the engine
  // leaves the cursor as it is.
  bool cursorChangeDisabled;
  // Set by ClientHandler_Shutdown and cleared when ClientHandler_SetBrowser takes a new browser.
  bool shutDown;
  CallbackBase viewChange;
  CallbackBase unembed;
};

// Points at g_renderHooksCopy once hooks are installed, else null; each reader loads it once and
// uses that table for the whole call.
std::atomic<const ClientHandlerRenderHooks*> g_renderHooks{nullptr};
ClientHandlerRenderHooks g_renderHooksCopy{};
std::atomic<ClientHandlerScriptTaskRunFunction> g_scriptTaskRun{nullptr};
// Exchanged to true on first use so the missing auto-size hook is logged once per process, however
// many windows hit it.
std::atomic<bool> g_autoSizeMissingLogged{false};

ClientHandlerStruct* ClientHandler_Self(void* handle) {
  return Class_CheckTagAs<ClientHandlerStruct>(handle, kClientHandlerTag, __FILE__, __LINE__);
}

template <typename Struct>
ClientHandlerStruct* HandlerOf(Struct* api) {
  // Recovers the owning record from an engine structure embedded in it, checking the tag recorded
  // by CEFEmbedded_Init.
  return static_cast<ClientHandlerStruct*>(CEFEmbedded_Record(api, kClientHandlerTag, __FILE__, __LINE__));
}

bool Verbose(ClientHandlerStruct* self) { return self->verboseLevel > kDebugVerboseLevel; }

// The destructor given to Class_Create, run when the last reference goes; by then
// ClientHandler_Shutdown must have dropped the main browser.
bool ClientHandler_Delete(void** handle) {
  ClientHandlerStruct* self = ClientHandler_Self(*handle);
  Debug_AssertText(!self->browser, "!client_handler->browser", "client_handler is not shut down");
  for (cef_browser_t* popup : self->popups) CEFObject_Release(popup);
  if (self->renderStateRelease != nullptr && self->renderState != nullptr) self->renderStateRelease(self->renderState);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Releases every engine object a callback was handed, whatever path the callback leaves by.
struct Handed {
  std::vector<cef_base_ref_counted_t*> objects;
  // The fold expression adds each argument in order; null arguments are skipped, so callbacks can
  // pass optional objects without checks.
  template <typename... T>
  explicit Handed(T*... items) {
    (Add(items), ...);
  }
  template <typename T>
  void Add(T* item) {
    // The reinterpret_cast relies on each engine structure starting with its reference-counted
    // base, as the engine's C structures do.
    if (item != nullptr) objects.push_back(reinterpret_cast<cef_base_ref_counted_t*>(item));
  }
  ~Handed() {
    for (cef_base_ref_counted_t* object : objects) object->release(object);
  }
};

// Compares browser identity through the engine's is_same rather than pointer equality; either side
// null gives false.
bool IsSameBrowser(cef_browser_t* one, cef_browser_t* other) {
  return one != nullptr && other != nullptr && one->is_same(one, other);
}

bool IsMainFrame(cef_frame_t* frame) { return frame != nullptr && frame->is_main(frame); }

std::string RequestUrl(cef_request_t* request) { return CEFString_TakeUserFree(request->get_url(request)); }

std::string HeaderValue(cef_request_t* request, const char* name) {
  cef_string_t text{};
  CEFString_Set(&text, name);
  std::string value = CEFString_TakeUserFree(request->get_header_by_name(request, &text));
  CEFString_Clear(&text);
  return value;
}

// The final 1 tells the engine to overwrite any value the header already has.
void SetHeader(cef_request_t* request, const char* name, const char* value) {
  cef_string_t nameText{}, valueText{};
  CEFString_Set(&nameText, name);
  CEFString_Set(&valueText, value);
  request->set_header_by_name(request, &nameText, &valueText, 1);
  CEFString_Clear(&nameText);
  CEFString_Clear(&valueText);
}

// ---- External URLs ------------------------------------------------------------------------------

struct ExternalMatch {
  const char* target;
  bool matched;
};

// Enumeration callback: returns true while no pattern has matched; after a match every later call
// returns false without comparing, so the first matching pattern settles the result.
bool MatchExternalEntry(void* user, const char* pattern) {
  auto* match = static_cast<ExternalMatch*>(user);
  if (match->matched || pattern == nullptr) return false;
  match->matched = String_CompareWildcardWithoutCase(match->target, pattern);
  return !match->matched;
}

// Returns true only when the configuration has a cef.externalUrls list and one entry matches; no
// config, no cef dictionary or a non-list value all give false.
bool IsExternalUrl(const char* url) {
  const char* hostStart = nullptr;
  // Only a URL with "://" has a host: "data:" and "about:" text never leaves the view.
  if (!URL_ParseHostPtr(url, &hostStart) || hostStart == nullptr || hostStart[0] == 0 || hostStart[0] == '/') return false;
  void* config = nullptr;
  void* cefConfig = nullptr;
  if (!WorkflowApp_GetConfigHandle(&config) || config == nullptr) return false;
  if (!Dictionary_GetDictionaryByPath(config, "cef", &cefConfig) || cefConfig == nullptr) return false;
  DictionaryType type{};
  if (!Dictionary_GetTypeByKey(cefConfig, "externalUrls", &type) || type != kDictionaryTypeList) return false;
  // Host, port, path and query: the fragment never reaches a server.
  std::string target(hostStart, strcspn(hostStart, "#"));
  ExternalMatch match{target.c_str(), false};
  Dictionary_EnumerateListString(cefConfig, "externalUrls", &match, MatchExternalEntry);
  return match.matched;
}

// ---- Developer tools ----------------------------------------------------------------------------

std::string DevToolsTitle(ClientHandlerStruct* self, cef_request_t* request, bool popup) {
  char title[kDevToolsTitleSize] = "";
  if (popup) {
    std::string url = RequestUrl(request);
    if (url.size() > static_cast<size_t>(kPopupTitleUrlBytes)) {
      size_t cut = kPopupTitleUrlBytes;
      while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      url = url.substr(0, cut) + "...";
    }
    String_Print(title, sizeof(title), "%s - ", url.c_str());
  } else if (self->skinWindow != nullptr) {
    char configured[kConfigTitleSize] = "";
    SkinWindow_GetConfig(self->skinWindow, "title", "", configured, sizeof(configured));
    L10N_LocalizeString(configured, sizeof(configured));
    char expanded[kConfigTitleSize] = "";
    SkinApp_ExpandString(configured, expanded, sizeof(expanded));
    if (expanded[0] != 0) String_Print(title, sizeof(title), "%s - ", expanded);
  }
  String_CatLength(title, "DevTools", sizeof(title));
  return title;
}

// Opens the engine's developer tools for the browser in a window of its own, with no parent view
// and default settings.
void OpenDevTools(ClientHandlerStruct* self, cef_browser_t* browser, cef_request_t* request, bool popup) {
  cef_browser_host_t* host = browser->get_host(browser);
  if (host == nullptr) return;
  std::string title = DevToolsTitle(self, request, popup);
  cef_window_info_t* info = CEFApp_InitWindowInfo(nullptr, 0, 0, kCEFChildTypeNone, title.c_str());
  cef_browser_settings_t settings{};
  // The engine reads the structure's size field, so it is set before the settings are handed over.
  settings.size = sizeof(settings);
  host->show_dev_tools(host, info, nullptr, &settings, nullptr);
  // Window info and host are released after show_dev_tools in every case where the host was
  // obtained.
  CEFApp_DisposeWindowInfo(&info);
  CEFObject_Release(host);
}

// ---- Request headers ----------------------------------------------------------------------------

// language-country,language;q=0.9 (just the language when no country is known, never "en-,en").
std::string AcceptLanguage() {
  // For language "de" and country "DE" the value is "de-DE,de;q=0.9"; for "de" with no country it
  // is just "de".
  char language[kLanguagePartSize] = "", country[kLanguagePartSize] = "";
  L10N_GetLanguage(language, sizeof(language));
  L10N_GetCountry(country, sizeof(country));
  char value[kLanguageValueSize] = "";
  if (country[0] != 0)
    String_Print(value, sizeof(value), "%s-%s,%s;q=0.9", language, country, language);
  else
    String_CopyLength(value, language, sizeof(value));
  return value;
}

void SetLanguageHeaders(cef_request_t* request) {
  std::string current = HeaderValue(request, "Accept-Language");
  // A value the page already set is kept; only an empty header or the placeholder list
  // kClientHandlerFakeLanguageList is replaced.
  if (!current.empty() && current != kClientHandlerFakeLanguageList) return;
  std::string language = AcceptLanguage();
  // Accept-Encoding is set whenever the language header is replaced, even when no language is
  // known and Accept-Language stays as it was.
  SetHeader(request, "Accept-Encoding", "gzip, deflate, br");
  if (!language.empty()) SetHeader(request, "Accept-Language", language.c_str());
}

// ---- Error page ---------------------------------------------------------------------------------

std::string CutUtf8(std::string_view text, size_t limit) {
  // Text within the limit is returned whole; longer text is cut at a character boundary at or
  // before the limit and ends in "...", as in DevTools titles.
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// Page text comes from the network (the URL) and the engine: as HTML it is only ever text.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Builds the error page as HTML, Base64-encodes it and wraps it as a data URL; an encoding failure
// gives an empty string, which ClientHandler_OnLoadError treats as no page.
std::string ErrorPageDataUrl(const std::string& failedUrl, const std::string& errorText, int errorCode) {
  // Cut first, then escaped: the byte limits bound the input, and escaping can grow it at most six
  // times per character, as for "&#39;".
  std::string url = EscapeHtml(CutUtf8(failedUrl, kErrorPageUrlBytes));
  std::string error = EscapeHtml(CutUtf8(errorText, kErrorPageErrorBytes));
  char page[kClientHandlerPageSize];
  String_Print(page, sizeof(page),
               "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to "
               "load.</h3><p>URL: <a href=\"%s\">%s</a><br/>Error: %s (%d)</p></body></html>",
               url.c_str(), url.c_str(), error.c_str(), errorCode);
  char encoded[kClientHandlerPageSize];
  int32_t count = 0;
  // The output limit leaves one byte of the buffer for the terminator.
  if (!Base64_Encode(page, static_cast<int32_t>(strlen(page)), encoded, kClientHandlerPageSize - 1, &count))
    return std::string();
  char dataUrl[kClientHandlerPageSize];
  String_Print(dataUrl, sizeof(dataUrl), "%s%s", kDataUrlPrefix, encoded);
  return dataUrl;
}

// ---- Engine entries: client ---------------------------------------------------------------------

cef_context_menu_handler_t* Client_GetContextMenuHandler(cef_client_t* api) {
  return CEFEmbedded_NewRef(&HandlerOf(api)->contextMenu);
}
cef_display_handler_t* Client_GetDisplayHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&HandlerOf(api)->display); }
// Null leaves JavaScript dialogs to the engine's own handling; the jsDialog structure is filled
// but never returned here.
cef_jsdialog_handler_t* Client_GetJsDialogHandler(cef_client_t*) { return nullptr; }
cef_life_span_handler_t* Client_GetLifeSpanHandler(cef_client_t* api) {
  return CEFEmbedded_NewRef(&HandlerOf(api)->lifeSpan);
}
cef_load_handler_t* Client_GetLoadHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&HandlerOf(api)->load); }
// Without installed hooks, or with no GetRenderHandler entry, the browser gets no render handler;
// a hook's return value goes to the engine as is.
cef_render_handler_t* Client_GetRenderHandler(cef_client_t* api) {
  const ClientHandlerRenderHooks* hooks = g_renderHooks.load();
  if (hooks == nullptr || hooks->GetRenderHandler == nullptr) return nullptr;
  return hooks->GetRenderHandler(HandlerOf(api));
}
cef_request_handler_t* Client_GetRequestHandler(cef_client_t* api) { return CEFEmbedded_NewRef(&HandlerOf(api)->request); }

// Every message is reported as handled (1); only "UserAgent" is acted on, and the engine's
// references are released by Handed.
int ClientHandler_OnProcessMessageReceived(cef_client_t*, cef_browser_t* browser, cef_frame_t* frame,
                                           cef_process_id_t, cef_process_message_t* message) {
  Handed handed(browser, frame, message);
  if (message == nullptr) return 1;
  std::string name = CEFString_TakeUserFree(message->get_name(message));
  if (name == "UserAgent") {
    cef_list_value_t* arguments = message->get_argument_list(message);
    if (arguments != nullptr) {
      // The renderer's user agent string becomes the one WebGet uses, so the program's own
      // downloads present the same agent as the browser.
      std::string userAgent = CEFString_TakeUserFree(arguments->get_string(arguments, 0));
      WebGet_SetUserAgent(userAgent.c_str());
      CEFObject_Release(arguments);
    }
  }
  return 1;
}

// ---- Engine entries: life span ------------------------------------------------------------------

int ClientHandler_OnBeforePopup(cef_life_span_handler_t* api, cef_browser_t* browser, cef_frame_t* frame,
                                const cef_string_t* targetUrl, const cef_string_t*, int, int,
                                const cef_popup_features_t* features, cef_window_info_t* windowInfo,
                                cef_client_t** client, cef_browser_settings_t*, void**, int*) {
  // ClientHandler_BeforePopup releases browser and frame itself, so this entry adds no Handed.
  return ClientHandler_BeforePopup(HandlerOf(api), browser, frame, targetUrl, features, windowInfo, client);
}

void ClientHandler_OnAfterCreated(cef_life_span_handler_t* api, cef_browser_t* browser) {
  Handed handed(browser);
  ClientHandlerStruct* self = HandlerOf(api);
  if (self->skinWindow == nullptr) return;
  // Only a window whose frame is not resizable follows the page's size; a resizable window keeps
  // the size the user gives it.
  if ((SkinWindow_GetFrameKind(self->skinWindow) & kNativeWindowFrameResizable) != 0) return;
  const ClientHandlerRenderHooks* hooks = g_renderHooks.load();
  if (hooks != nullptr && hooks->StartAutoSize != nullptr) {
    // The hook gets the browser while Handed still holds the callback's reference, which is
    // released on return.
    hooks->StartAutoSize(self, browser);
  } else if (!g_autoSizeMissingLogged.exchange(true)) {
    Log_Error("CEF automatic window sizing is not available: the window keeps its size");
  }
}

// Only the main browser's close matters here: with no popups it shuts down at once; otherwise the
// popups are closed and ClientHandler_PopupClosed runs the shut-down when the last one goes.
void ClientHandler_OnBeforeClose(cef_life_span_handler_t* api, cef_browser_t* browser) {
  Handed handed(browser);
  ClientHandlerStruct* self = HandlerOf(api);
  if (!IsSameBrowser(self->browser, browser)) return;
  if (self->popups.empty()) {
    ClientHandler_Shutdown(self);
    return;
  }
  self->closing = true;
  // Copied: a popup's close may come back into this list at once.
  std::vector<cef_browser_t*> popups = self->popups;
  // Each popup gets an extra reference so it stays valid while close_browser may drop the list's
  // reference through ClientHandler_PopupClosed.
  for (cef_browser_t* popup : popups) popup->base.add_ref(&popup->base);
  for (cef_browser_t* popup : popups) {
    cef_browser_host_t* host = popup->get_host(popup);
    // The 1 forces the close without asking the page.
    if (host != nullptr) host->close_browser(host, 1);
    CEFObject_Release(host);
    CEFObject_Release(popup);
  }
}

// ---- Engine entries: load -----------------------------------------------------------------------

void ClientHandler_OnLoadStart(cef_load_handler_t* api, cef_browser_t* browser, cef_frame_t* frame, int) {
  Handed handed(browser, frame);
  ClientHandlerStruct* self = HandlerOf(api);
  // Runs at each main-frame load start; subframe loads do not reach the skin window.
  if (IsMainFrame(frame) && self->skinWindow != nullptr) SkinWindow_EmergencyLeave(self->skinWindow);
}

void ClientHandler_OnLoadError(cef_load_handler_t* api, cef_browser_t* browser, cef_frame_t* frame, int errorCode,
                               const cef_string_t* errorText, const cef_string_t* failedUrl) {
  Handed handed(browser, frame);
  // ERR_ABORTED, as when a navigation is replaced or cancelled, shows no error page; a null frame
  // has nowhere to load one.
  if (errorCode == ERR_ABORTED || frame == nullptr) return;
  ClientHandlerStruct* self = HandlerOf(api);
  std::string dataUrl = ErrorPageDataUrl(CEFString_ToUtf8(failedUrl), CEFString_ToUtf8(errorText), errorCode);
  // The main frame's window is marked ready for an emergency close even if the error page cannot
  // be built.
  if (IsMainFrame(frame) && self->skinWindow != nullptr) SkinWindow_SetReadyEmergencyClose(self->skinWindow);
  if (dataUrl.empty()) return;
  cef_string_t url{};
  CEFString_Set(&url, dataUrl.c_str());
  // The error page replaces the failed content in the frame that failed, whether main frame or
  // subframe.
  frame->load_url(frame, &url);
  CEFString_Clear(&url);
}

// ---- Engine entries: requests -------------------------------------------------------------------

cef_resource_request_handler_t* ClientHandler_GetResourceRequestHandler(cef_request_handler_t* api,
                                                                        cef_browser_t* browser, cef_frame_t* frame,
                                                                        cef_request_t* request, int, int,
                                                                        const cef_string_t*, int*) {
  // Runs on the IO thread and gives every request the same resource handler, releasing the
  // arguments the engine handed in.
  Handed handed(browser, frame, request);
  return CEFEmbedded_NewRef(&HandlerOf(api)->resourceRequest);
}

int ClientHandler_GetAuthCredentials(cef_request_handler_t*, cef_browser_t* browser, const cef_string_t*, int isProxy,
                                     const cef_string_t* host, int port, const cef_string_t* realm,
                                     const cef_string_t*, cef_auth_callback_t* callback) {
  Handed handed(browser, callback);
  // A call with no browser uses kCEFAuthNoBrowser, the same id ClientHandler_Shutdown skips when
  // cancelling prompts.
  int32_t browserId = browser != nullptr ? browser->get_identifier(browser) : kCEFAuthNoBrowser;
  return GetAuthCredentials(browserId, isProxy != 0, CEFString_ToUtf8(host).c_str(), port,
                            CEFString_ToUtf8(realm).c_str(), callback);
}

// A page whose certificate does not check out is never shown.
int ClientHandler_OnCertificateError(cef_request_handler_t*, cef_browser_t* browser, int, const cef_string_t*, void*,
                                     cef_callback_t* callback) {
  Handed handed(browser, callback);
  // Returning 0 makes the engine cancel the request at once; the callback is only released.
  return 0;
}

cef_return_value_t ClientHandler_OnBeforeResourceLoad(cef_resource_request_handler_t* api, cef_browser_t* browser,
                                                      cef_frame_t* frame, cef_request_t* request,
                                                      cef_callback_t* callback) {
  // Null for the popup handler marks this as the main browser's load, so developer tools follow
  // openDeveloperToolsOnNextLoad.
  return ClientHandler_BeforeResourceLoad(HandlerOf(api), nullptr, browser, frame, request, callback);
}

void ClientHandler_OnResourceRedirect(cef_resource_request_handler_t* api, cef_browser_t* browser, cef_frame_t* frame,
                                      cef_request_t* request, cef_response_t* response, cef_string_t* newUrl) {
  // The shared redirect logic releases the engine's references; newUrl may be rewritten in place.
  ClientHandler_ResourceRedirect(HandlerOf(api), browser, frame, request, response, newUrl);
}

void ClientHandler_OnResourceLoadComplete(cef_resource_request_handler_t* api, cef_browser_t* browser,
                                          cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                                          cef_urlrequest_status_t status, int64_t length) {
  Handed handed(browser, frame, request, response);
  ClientHandlerStruct* self = HandlerOf(api);
  // Logs only failed loads: success and pending status, a verbose level of 0 or less, or a missing
  // request log nothing.
  if (status == UR_SUCCESS || status == UR_IO_PENDING || self->verboseLevel <= 0 || request == nullptr) return;
  std::string url = RequestUrl(request);
  if (url == "about:blank") return;
  // Without a response the logged HTTP code is 0.
  int httpStatus = response != nullptr ? response->get_status(response) : 0;
  std::string shown = String_ScrubbedUrls(url);
  Log_Debug("WebBrowser - Navigation Error - %s (Status %d HTTP Code %d Content Length %lldB)\n", shown.c_str(),
            static_cast<int>(status), httpStatus, static_cast<long long>(length));
}

// ---- Engine entries: display and context menu ---------------------------------------------------

void ClientHandler_OnFaviconUrlChange(cef_display_handler_t*, cef_browser_t* browser, cef_string_t* const*, size_t) {
  // Only releases the browser; favicon changes are ignored.
  Handed handed(browser);
}

int ClientHandler_OnConsoleMessage(cef_display_handler_t*, cef_browser_t* browser, int, const cef_string_t*,
                                   const cef_string_t*, int) {
  Handed handed(browser);
  // Returning 0 lets the engine print the message as usual.
  return 0;
}

int ClientHandler_OnAutoResize(cef_display_handler_t* api, cef_browser_t* browser, const cef_size_t* size) {
  const ClientHandlerRenderHooks* hooks = g_renderHooks.load();
  // An installed hook takes over the browser reference and decides the result; otherwise it is
  // released and 0 leaves resizing to the engine.
  if (hooks != nullptr && hooks->OnAutoResize != nullptr) return hooks->OnAutoResize(HandlerOf(api), browser, size);
  Handed handed(browser);
  return 0;
}

int ClientHandler_OnCursorChange(cef_display_handler_t* api, cef_browser_t* browser, void*, int, const void*) {
  Handed handed(browser);
  // Returning 1 marks the change as handled, so the engine does not change the cursor.
  return HandlerOf(api)->cursorChangeDisabled ? 1 : 0;
}

int ClientHandler_RunContextMenu(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame, void*, void*,
                                 cef_callback_t* callback) {
  Handed handed(browser, frame, callback);
  // Cancelling the callback and returning 1 means no context menu is ever shown.
  if (callback != nullptr) callback->cancel(callback);
  return 1;
}

int ClientHandler_OnContextMenuCommand(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame, void*,
                                       int, int) {
  Handed handed(browser, frame);
  // Reports each command as handled, so the engine runs none of its default actions.
  return 1;
}

// Must run before ClientHandler_GetClient hands out the client, because HandlerOf needs the tag
// and owner set by CEFEmbedded_Init on each structure.
void FillEngineStructures(ClientHandlerStruct* self) {
  CEFEmbedded_Init<kClientHandlerTag>(&self->client, self);
  self->client.api.get_context_menu_handler = Client_GetContextMenuHandler;
  self->client.api.get_display_handler = Client_GetDisplayHandler;
  self->client.api.get_jsdialog_handler = Client_GetJsDialogHandler;
  self->client.api.get_life_span_handler = Client_GetLifeSpanHandler;
  self->client.api.get_load_handler = Client_GetLoadHandler;
  self->client.api.get_render_handler = Client_GetRenderHandler;
  self->client.api.get_request_handler = Client_GetRequestHandler;
  self->client.api.on_process_message_received = ClientHandler_OnProcessMessageReceived;

  CEFEmbedded_Init<kClientHandlerTag>(&self->lifeSpan, self);
  self->lifeSpan.api.on_before_popup = ClientHandler_OnBeforePopup;
  self->lifeSpan.api.on_after_created = ClientHandler_OnAfterCreated;
  self->lifeSpan.api.on_before_close = ClientHandler_OnBeforeClose;

  CEFEmbedded_Init<kClientHandlerTag>(&self->load, self);
  self->load.api.on_load_start = ClientHandler_OnLoadStart;
  self->load.api.on_load_error = ClientHandler_OnLoadError;

  CEFEmbedded_Init<kClientHandlerTag>(&self->contextMenu, self);
  self->contextMenu.api.run_context_menu = ClientHandler_RunContextMenu;
  self->contextMenu.api.on_context_menu_command = ClientHandler_OnContextMenuCommand;

  CEFEmbedded_Init<kClientHandlerTag>(&self->request, self);
  self->request.api.get_resource_request_handler = ClientHandler_GetResourceRequestHandler;
  self->request.api.get_auth_credentials = ClientHandler_GetAuthCredentials;
  self->request.api.on_certificate_error = ClientHandler_OnCertificateError;

  CEFEmbedded_Init<kClientHandlerTag>(&self->resourceRequest, self);
  self->resourceRequest.api.on_before_resource_load = ClientHandler_OnBeforeResourceLoad;
  self->resourceRequest.api.on_resource_redirect = ClientHandler_OnResourceRedirect;
  self->resourceRequest.api.on_resource_load_complete = ClientHandler_OnResourceLoadComplete;

  CEFEmbedded_Init<kClientHandlerTag>(&self->display, self);
  self->display.api.on_favicon_urlchange = ClientHandler_OnFaviconUrlChange;
  self->display.api.on_console_message = ClientHandler_OnConsoleMessage;
  self->display.api.on_auto_resize = ClientHandler_OnAutoResize;
  self->display.api.on_cursor_change = ClientHandler_OnCursorChange;

  CEFEmbedded_Init<kClientHandlerTag>(&self->jsDialog, self);
}

}  // namespace

// Copies the caller's table so it need not outlive the call; null unpublishes the hooks, after
// which callbacks take their fallback paths.
bool ClientHandler_SetRenderHooks(const ClientHandlerRenderHooks* hooks) {
  if (hooks == nullptr) {
    g_renderHooks = nullptr;
    return true;
  }
  g_renderHooksCopy = *hooks;
  g_renderHooks = &g_renderHooksCopy;
  return true;
}

bool ClientHandler_SetScriptTaskRunner(ClientHandlerScriptTaskRunFunction run) {
  g_scriptTaskRun = run;
  return true;
}

bool ClientHandler_Create(void** handler) {
  Debug_CheckPointer(handler);
  // ClientHandler_Delete becomes the destructor, run by the last Class_Release.
  ClientHandlerStruct* self = Class_Create(ClientHandlerStruct, kClientHandlerTag, ClientHandler_Delete, kClassCreatePlain);
  FillEngineStructures(self);
  self->deviceScaleFactor = 1.0f;
  // Armed so developer tools, when enabled, open on the first resource load of the main browser.
  self->openDeveloperToolsOnNextLoad = true;
  Log_GetVerboseLevel("WebBrowser", &self->verboseLevel);
  *handler = self;
  return true;
}

void* ClientHandler_AddRef(void* handler) { return Class_AddRef(ClientHandler_Self(handler)); }

int32_t ClientHandler_Release(void** handler) {
  Debug_CheckPointer(handler);
  // A null handle returns 0 without touching the class machinery.
  if (*handler == nullptr) return 0;
  ClientHandler_Self(*handler);
  return Class_Release(handler);
}

cef_client_t* ClientHandler_GetClient(void* handler) { return CEFEmbedded_NewRef(&ClientHandler_Self(handler)->client); }

// Adds a reference for the caller, who must release it; null when there is no browser.
cef_browser_t* ClientHandler_GetBrowser(void* handler) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (self->browser != nullptr) self->browser->base.add_ref(&self->browser->base);
  return self->browser;
}

cef_browser_host_t* ClientHandler_GetBrowserHost(void* handler) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  return self->browser != nullptr ? self->browser->get_host(self->browser) : nullptr;
}

// Null drops the current browser; when one is already held the new one is released and the first
// kept; otherwise the handler takes the reference and clears the shut-down state.
bool ClientHandler_SetBrowser(void* handler, cef_browser_t* browser) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (browser == nullptr) {
    CEFObject_Release(self->browser);
    self->browser = nullptr;
    return true;
  }
  if (self->browser != nullptr) {
    CEFObject_Release(browser);
    return true;
  }
  self->browser = browser;
  self->shutDown = false;
  cef_browser_host_t* host = browser->get_host(browser);
  if (host != nullptr) {
    // An off-screen browser has no window handle, so nativeWindow stays null and CenterAndSetIcon
    // returns false.
    self->nativeWindow = host->get_window_handle(host);
    ClientHandler_CenterAndSetIcon(self, host);
    CEFObject_Release(host);
  }
  return true;
}

void* ClientHandler_GetNativeWindow(void* handler) { return ClientHandler_Self(handler)->nativeWindow; }

bool ClientHandler_SetSkinWindowHandle(void* handler, void* skinWindow) {
  ClientHandler_Self(handler)->skinWindow = skinWindow;
  return true;
}
void* ClientHandler_GetSkinWindowHandle(void* handler) { return ClientHandler_Self(handler)->skinWindow; }

bool ClientHandler_SetViewChangeCallback(void* handler, void* user, ClientHandlerViewChangeFunction callback) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  // A null callback clears the slot rather than storing a null function.
  if (callback == nullptr) return CallbackBase_ResetReal(&self->viewChange);
  return CallbackBase_Set(&self->viewChange, false, user, callback);
}

bool ClientHandler_GetViewChangeCallback(void* handler, void** user, ClientHandlerViewChangeFunction* callback) {
  return CallbackBase_Get(&ClientHandler_Self(handler)->viewChange, user, callback);
}

bool ClientHandler_SetUnembedCallback(void* handler, void* user, ClientHandlerUnembedFunction callback) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (callback == nullptr) return CallbackBase_ResetReal(&self->unembed);
  return CallbackBase_Set(&self->unembed, false, user, callback);
}

bool ClientHandler_GetEnableDeveloperTools(void* handler) { return ClientHandler_Self(handler)->developerToolsEnabled; }
bool ClientHandler_SetEnableDeveloperTools(void* handler, bool enable) {
  ClientHandler_Self(handler)->developerToolsEnabled = enable;
  return true;
}
float ClientHandler_GetDeviceScaleFactor(void* handler) { return ClientHandler_Self(handler)->deviceScaleFactor; }
bool ClientHandler_SetDeviceScaleFactor(void* handler, float factor) {
  ClientHandler_Self(handler)->deviceScaleFactor = factor;
  return true;
}
bool ClientHandler_GetIsMouseCursorChangeDisabled(void* handler) {
  return ClientHandler_Self(handler)->cursorChangeDisabled;
}
bool ClientHandler_SetIsMouseCursorChangeDisabled(void* handler, bool disabled) {
  ClientHandler_Self(handler)->cursorChangeDisabled = disabled;
  return true;
}

// The old state is released only when a different pointer replaces it; passing the same pointer
// again keeps it and only swaps the release function.
bool ClientHandler_SetRenderState(void* handler, void* state, void (*release)(void* state)) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (self->renderStateRelease != nullptr && self->renderState != nullptr && self->renderState != state)
    self->renderStateRelease(self->renderState);
  self->renderState = state;
  self->renderStateRelease = release;
  return true;
}
void* ClientHandler_GetRenderState(void* handler) { return ClientHandler_Self(handler)->renderState; }

// Main-thread only; fails without a browser or without a runner, and passes null strings on as
// empty ones.
bool ClientHandler_ExecuteScript(void* handler, const char* first, const char* second) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  Thread_AssertMainThread();
  if (self->browser == nullptr) return false;
  ClientHandlerScriptTaskRunFunction run = g_scriptTaskRun.load();
  if (run == nullptr) {
    Log_Error("CEF script bridge is not available: callback not delivered");
    return false;
  }
  return run(self->browser, first != nullptr ? first : "", second != nullptr ? second : "");
}

// Ends the handler's tie to its browser; reached from OnBeforeClose directly or from the last
// PopupClosed after the main browser closed.
bool ClientHandler_Shutdown(void* handler) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  self->nativeWindow = nullptr;
  // The id is read before the release, since the browser is gone afterwards.
  int32_t browserId = self->browser != nullptr ? self->browser->get_identifier(self->browser) : kCEFAuthNoBrowser;
  CEFObject_Release(self->browser);
  self->browser = nullptr;
  // ClientHandler_IsShutDown reports true from here until a later ClientHandler_SetBrowser.
  self->shutDown = true;
  // Only this window's prompts: another window's log-in prompt stays open.
  if (browserId != kCEFAuthNoBrowser) CancelAuthCredentialsOfBrowser(browserId);
  CallbackBase_ResetReal(&self->viewChange);
  // Last: the view may drop its reference to this handler here.
  void* user = nullptr;
  ClientHandlerUnembedFunction unembed = nullptr;
  if (CallbackBase_Get(&self->unembed, &user, &unembed) && unembed != nullptr) unembed(user);
  return true;
}

bool ClientHandler_IsShutDown(void* handler) { return ClientHandler_Self(handler)->shutDown; }

// Returns true to let the load go on and false when the URL matches cef.externalUrls and was
// handed to the system browser; a null or empty URL always goes on.
bool ClientHandler_BeforeUrlLoad(void* handler, const char* url) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (url == nullptr || url[0] == 0) return true;
  // The log shows the URL without its user information or credential values.
  auto shown = [url] { return String_ScrubbedUrls(url); };
  if (Verbose(self)) Log_Debug("WebBrowser - OnBeforeResourceLoad - %s", shown().c_str());
  if (!IsExternalUrl(url)) return true;
  if (Verbose(self)) Log_Debug("WebBrowser - Open external browser - %s", shown().c_str());
  // One argument vector element: the URL never passes through a shell.
  if (!Platform_ShellOpen(url, nullptr)) Log_Error("Unable to open %s in the system's browser", shown().c_str());
  return false;
}

// Returns false and leaves url unchanged when WebGet_Redirect has no rewrite; otherwise replaces
// url with the rewritten text.
bool ClientHandler_ShouldRedirect(cef_string_t* url) {
  Debug_CheckPointer(url);
  std::string text = CEFString_ToUtf8(url);
  std::vector<char> buffer(text.size() + kRedirectSlack);
  String_CopyLength(buffer.data(), text.c_str(), static_cast<int32_t>(buffer.size()));
  if (!WebGet_Redirect(kWebGetRedirectResource, buffer.data(), static_cast<int32_t>(buffer.size()))) return false;
  CEFString_Clear(url);
  CEFString_Set(url, buffer.data());
  return true;
}

// Shared by the main handler and popup handlers; order matters: an external URL cancels before
// redirecting, developer tools open at most once per handler, and language headers go on last.
cef_return_value_t ClientHandler_BeforeResourceLoad(void* handler, void* popupHandler, cef_browser_t* browser,
                                                    cef_frame_t* frame, cef_request_t* request,
                                                    cef_callback_t* callback) {
  Handed handed(browser, frame, request, callback);
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (request == nullptr) return RV_CONTINUE;
  std::string url = RequestUrl(request);
  if (!ClientHandler_BeforeUrlLoad(self, url.c_str())) return RV_CANCEL;

  cef_string_t redirected{};
  CEFString_Set(&redirected, url.c_str());
  // The request gets the new URL only when a rewrite happened.
  if (ClientHandler_ShouldRedirect(&redirected)) request->set_url(request, &redirected);
  CEFString_Clear(&redirected);

  // A popup handler answers for its own popup; the main handler's flag is cleared atomically so
  // only one IO-thread call sees it set.
  bool openNow = popupHandler != nullptr ? PopupClientHandler_TakeShowDeveloperTools(popupHandler)
                                         : self->openDeveloperToolsOnNextLoad.exchange(false);
  if (openNow && self->developerToolsEnabled && browser != nullptr)
    OpenDevTools(self, browser, request, popupHandler != nullptr);

  SetLanguageHeaders(request);
  return RV_CONTINUE;
}

// Rewrites the redirect target in place through the same rules as a first request; the return
// value is not used.
void ClientHandler_ResourceRedirect(void* handler, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                    cef_response_t* response, cef_string_t* newUrl) {
  Handed handed(browser, frame, request, response);
  ClientHandler_Self(handler);
  if (newUrl != nullptr) ClientHandler_ShouldRedirect(newUrl);
}

// Returning 1 cancels the popup, as for an external URL opened in the system browser; 0 lets the
// engine create it with a popup client handler in place of its default client.
int ClientHandler_BeforePopup(void* handler, cef_browser_t* browser, cef_frame_t* frame, const cef_string_t* targetUrl,
                              const cef_popup_features_t* features, cef_window_info_t* windowInfo,
                              cef_client_t** client) {
  Handed handed(browser, frame);
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  std::string url = CEFString_ToUtf8(targetUrl);
  if (!ClientHandler_BeforeUrlLoad(self, url.c_str())) return 1;
  bool modeless = true;
  // cef.modelessPopups defaults to true, which parents the popup to the skin window's native view.
  WorkflowApp_GetConfigBoolean("cef.modelessPopups", true, &modeless);
  if (modeless && self->skinWindow != nullptr && windowInfo != nullptr)
    windowInfo->parent_view = SkinWindow_GetNativeHandle(self->skinWindow);
  void* popup = nullptr;
  PopupClientHandler_Create(&popup);
  if (features != nullptr) PopupClientHandler_SetFeatures(popup, features);
  PopupClientHandler_SetMainClientHandler(popup, self);
  if (client != nullptr) {
    // The client the engine offered is released before the popup's client takes its place.
    CEFObject_Release(*client);
    *client = PopupClientHandler_GetClient(popup);
  }
  // Drops the reference from PopupClientHandler_Create once its client has been handed to the
  // engine.
  PopupClientHandler_Release(&popup);
  return 0;
}

// An installed hook takes over the browser reference; otherwise it is released and 0 lets the
// engine use its default screen info.
int ClientHandler_GetScreenInfo(void* handler, cef_browser_t* browser, cef_screen_info_t* info) {
  const ClientHandlerRenderHooks* hooks = g_renderHooks.load();
  if (hooks != nullptr && hooks->GetScreenInfo != nullptr) return hooks->GetScreenInfo(ClientHandler_Self(handler), browser, info);
  CEFObject_Release(browser);
  return 0;
}

bool ClientHandler_PopupCreated(void* handler, cef_browser_t* popupBrowser) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  Debug_CheckPointer(popupBrowser);
  // The added reference belongs to the popup list and is released in ClientHandler_PopupClosed or
  // ClientHandler_Delete.
  popupBrowser->base.add_ref(&popupBrowser->base);
  self->popups.push_back(popupBrowser);
  cef_browser_host_t* host = popupBrowser->get_host(popupBrowser);
  if (host != nullptr) ClientHandler_CenterAndSetIcon(self, host);
  CEFObject_Release(host);
  return true;
}

// Finds the popup by browser identity, drops its list reference and, if the main browser already
// closed and no popups remain, finishes the shut-down OnBeforeClose put off.
bool ClientHandler_PopupClosed(void* handler, cef_browser_t* popupBrowser) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  auto found = std::find_if(self->popups.begin(), self->popups.end(),
                            [popupBrowser](cef_browser_t* entry) { return IsSameBrowser(entry, popupBrowser); });
  if (found != self->popups.end()) {
    cef_browser_t* entry = *found;
    self->popups.erase(found);
    CEFObject_Release(entry);
  }
  if (self->popups.empty() && self->closing) {
    self->closing = false;
    ClientHandler_Shutdown(self);
  }
  return true;
}

int32_t ClientHandler_GetPopupCount(void* handler) {
  return static_cast<int32_t>(ClientHandler_Self(handler)->popups.size());
}

// Gives a browser window the skin window's default icon as its small icon and centers it on its
// opener window; false when there is no host or window.
bool ClientHandler_CenterAndSetIcon(void* handler, cef_browser_host_t* host) {
  ClientHandlerStruct* self = ClientHandler_Self(handler);
  if (host == nullptr) return false;
  void* window = host->get_window_handle(host);
  if (window == nullptr) return false;  // an off-screen browser has no window of its own
  NativeImage icon = nullptr;
  NativeWindowHandle skinNative = self->skinWindow != nullptr ? SkinWindow_GetNativeHandle(self->skinWindow) : nullptr;
  // Skin windows have no small icon of their own; the default icon stands in.
  if (skinNative != nullptr) NativeWindow_GetDefaultIcon(skinNative, &icon);
  if (icon != nullptr) NativeWindow_SetSmallIcon(window, icon);
  void* opener = host->get_opener_window_handle(host);
  // A browser without an opener window keeps its position.
  if (opener != nullptr) NativeWindow_Center(window, opener);
  return true;
}
