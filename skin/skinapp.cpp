// The skin application: its configuration from the skin, the single-instance guard, the window list
// driven by the service pump, the content URL and the pages' data store and local storage.
#include "skin/httprequest.h"
#include "skin/skinapp.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/authenticate.h"
#include "core/base32.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/apptrack.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-process.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/yaml.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/executable.h"
#include "crypto/jws.h"
#include "engine/workflowapp.h"
#include "skin/l10n.h"
#include "skin/linux/skinapp-linux.h"
#include "skin/skinfile.h"
#include "skin/skinrequestpool.h"
#include "skin/switches.h"
#include "web/url.h"

namespace {

// Written into the configuration as "name" when the skin gives none. The name also keys the
// single-instance guard and is passed to the window module's Init.
constexpr const char kDefaultName[] = "Tarnwell Host";
// Written as "startupWindowConfig" when the skin gives none.
constexpr const char kDefaultStartupWindowConfig[] = "main.json";
// The title of the message boxes shown here. Their texts are message ids such as
// "Host_SingleInstance".
constexpr const char kMessageBoxTitle[] = "Host";
constexpr NativeMessageBoxStyle kMessageBoxError = 16;
constexpr NativeMessageBoxStyle kMessageBoxPlain = 0;
// A refused single-instance message is quoted in the log up to this many bytes.
constexpr int32_t kRefusedMessageExcerpt = 64;

// An entry of the window list. ProcessWindows asserts on the tag to catch a damaged node.
struct SkinAppWindowNode {
  ClassTag tag = kSkinAppWindowNodeTag;
  void* window = nullptr;
};

// The one application record of the process. SkinApp_Remove resets it to these defaults, so
// SkinApp_Init can run again afterwards.
struct SkinAppGlobal {
  char instanceId[kInstanceIdSize] = "";
  // Set to INIT by SkinApp_Init, STARTSERVER by SkinApp_StartWebServer, WAITFORSTART by
  // SkinApp_Process once the server runs, RUNNING by SkinApp_Start, and DONE by ProcessWindows
  // when the window list is empty.
  int32_t state = SKINAPP_STATE_NONE;
  bool singleInstanceCheckEnabled = false;
  bool allowMultipleWindows = false;
  // Set through SkinApp_SetShutdown and consumed once by ProcessWindows, which turns it into a
  // posted close of every window.
  bool shutdownRequested = false;
  // Records that the window module's Init ran, so SkinApp_Remove knows to call the module's
  // Remove.
  bool windowsInitialised = false;
  // Guards SkinApp_Process against being re-entered from within its own pass.
  bool processing = false;
  void* config = nullptr;  // borrowed: the workflow application's configuration
  void* webServer = nullptr;
  bool cefEnabled = false;
  bool cefNativeFallback = false;
  bool removeLocalStorage = false;
  char localStoragePath[kSkinAppLocalStoragePathSize] = "";
  char contentUrl[kSkinAppContentUrlSize] = "";
  // Filled when SkinApp_GetContentUrl first builds the in-process host name. After that the cached
  // contentUrl is returned.
  uint8_t contentUrlRandom[kSkinAppContentUrlRandomBytes] = {};
  std::list<SkinAppWindowNode> windows;
  CallbackBase configLoaded = {};
};

SkinAppGlobal& App() {
  static SkinAppGlobal app;
  return app;
}

// Set by the host before the configuration loads; kept across the application's start and stop.
bool g_cefSwitchHonoured = true;

// The dev server URL from the command line. It is read once per process and lies outside the
// application record, so SkinApp_Remove does not reset it.
struct DevServer {
  bool read = false;
  char url[kSkinAppDevServerSize] = "";
};

DevServer& GetDevServerRecord() {
  static DevServer devServer;
  return devServer;
}

SkinAppWindowInterface g_windowTable = {};
SkinAppContentInterface g_contentTable = {};
SkinAppWorkflowAppInterface g_workflowAppTable = {};
// Used until SkinApp_SetDataStoreReader installs another get and release pair.
SkinAppDataStoreGetFunction g_dataStoreGet = Executable_GetDataStore;
SkinAppDataStoreReleaseFunction g_dataStoreRelease = Executable_ReleaseDataStore;

// An empty slot is reported once per use, naming the table and the slot, and the caller fails.
bool SlotMissing(const void* slot, const char* table, const char* name) {
  if (slot != nullptr) return false;
  Log_Error("%s has no %s installed", table, name);
  return true;
}
bool WindowSlotMissing(const void* slot, const char* name) { return SlotMissing(slot, "Skin window table", name); }
bool ContentSlotMissing(const void* slot, const char* name) { return SlotMissing(slot, "Skin content table", name); }
bool WorkflowAppSlotMissing(const void* slot, const char* name) {
  return SlotMissing(slot, "Workflow application table", name);
}

// Shown without a parent window, with the shared title.
void ShowMessage(const char* messageId, NativeMessageBoxStyle style) {
  NativeWindow_MessageBox(nullptr, messageId, kMessageBoxTitle, style);
}

// ---- Configuration values ---------------------------------------------------------------------

bool ConfigBoolean(const char* path, bool fallback) {
  // The fallback is returned when there is no configuration or the path holds no boolean.
  bool value = fallback;
  if (App().config != nullptr && Dictionary_GetBooleanByPath(App().config, path, &value)) return value;
  return fallback;
}

// The fallback is copied when there is no configuration or the path holds no string.
void ConfigString(const char* path, const char* fallback, char* out, int32_t size) {
  if (App().config != nullptr && Dictionary_GetStringByPath(App().config, path, out, size)) return;
  String_CopyLength(out, fallback, size);
}

// Only fills keys the configuration lacks, so the skin's own values win.
void SetDefaultString(void* config, const char* key, const char* value) {
  if (!Dictionary_ContainsPath(config, key)) Dictionary_SetStringByPath(config, key, value);
}

void SetDefaultBoolean(void* config, const char* key, bool value) {
  if (!Dictionary_ContainsPath(config, key)) Dictionary_SetBooleanByPath(config, key, value);
}

// ---- Skin documents ---------------------------------------------------------------------------

enum class DocumentKind { kJSON, kYAML, kNone };

// A skin entry opened for reading; the file is closed and deleted with the object.
class SkinEntry {
 public:
  SkinEntry() { SkinFile_Create(&file_); }
  ~SkinEntry() { SkinFile_Delete(&file_); }
  SkinEntry(const SkinEntry&) = delete;
  SkinEntry& operator=(const SkinEntry&) = delete;
  // False when no skin is attached, without asking the skin file to open anything.
  bool Open(const char* name) { return SkinFile_IsAttached() && SkinFile_Open(file_, name); }
  // Parses the whole entry into dictionary; kNone leaves it empty.
  bool Parse(DocumentKind kind, void* dictionary) {
    // kNone counts as success with an empty dictionary, so a window config of an unknown type
    // still opens a window, with an empty configuration.
    if (kind == DocumentKind::kNone) return true;
    Stream* stream = nullptr;
    // The entry must be open; without a stream the parse fails.
    if (!SkinFile_GetStreamHandle(file_, &stream) || stream == nullptr) return false;
    void* reader = nullptr;
    bool parsed = false;
    if (kind == DocumentKind::kJSON) {
      JSON_Create(&reader);
      JSON_SetDictionaryHandle(reader, dictionary);
      parsed = JSON_LoadStream(reader, stream);
      JSON_Release(&reader);
    } else {
      YAML_Create(&reader);
      YAML_SetDictionaryHandle(reader, dictionary);
      parsed = YAML_LoadStreamBuffered(reader, stream);
      YAML_Release(&reader);
    }
    return parsed;
  }

 private:
  SkinFile file_ = nullptr;
};

// The reader a skin entry needs, by the MIME type of its name.
DocumentKind KindOfName(const char* name) {
  // A name whose MIME subtype is "json" is read as JSON, and one whose subtype is "x-yaml" as
  // YAML. A name MIME_Find does not know, or one of any other subtype, is kNone.
  const char* type = nullptr;
  const char* subtype = nullptr;
  if (!MIME_Find(name, &type, &subtype) || subtype == nullptr) return DocumentKind::kNone;
  if (String_Compare(subtype, "json")) return DocumentKind::kJSON;
  if (String_Compare(subtype, "x-yaml")) return DocumentKind::kYAML;
  return DocumentKind::kNone;
}

// The document's root as Dictionary_SkipRoot gives it, or the dictionary itself when that yields
// null.
void* DocumentRoot(void* dictionary) {
  void* root = dictionary;
  Dictionary_SkipRoot(dictionary, &root);
  return root != nullptr ? root : dictionary;
}

using core::ScopedDictionary;

// Compact JSON of a container: a list as "[...]", a dictionary as "{...}", empty ones too.
bool WriteJSON(void* container, bool isList, std::string* out) {
  out->clear();
  int32_t count = 0;
  Dictionary_ItemGetCount(container, &count);
  // Empty containers are written directly, without a writer: "[]" for a list and "{}" for a
  // dictionary.
  if (count == 0) {
    *out = isList ? "[]" : "{}";
    return true;
  }
  void* writer = nullptr;
  JSON_Create(&writer);
  JSON_SetMinify(writer, true);
  JSON_SetDictionaryHandle(writer, container);
  int32_t estimate = 0;
  // The size is asked for first and the text is written into estimate + 1 bytes. A write reporting
  // more than the estimate counts as failure. With an estimate of 10, the buffer has 11 bytes and
  // at most 10 are kept.
  bool written = JSON_SaveBufferEstimate(writer, &estimate) && estimate >= 0;
  if (written) {
    std::vector<char> text(static_cast<size_t>(estimate) + 1, 0);
    int32_t length = 0;
    written = JSON_SaveBuffer(writer, text.data(), static_cast<int32_t>(text.size()), &length) && length >= 0 &&
              length <= estimate;
    if (written) out->assign(text.data(), static_cast<size_t>(length));
  }
  JSON_Release(&writer);
  return written;
}

// ---- Single instance --------------------------------------------------------------------------

// Whole, well-formed UTF-8 from the first byte to the last: a message cut inside a character is not.
bool IsWholeUtf8(std::string_view text) {
  // Each step advances by one character's well-formed length. Any position that does not start a
  // whole character fails, such as a two-byte character cut after its first byte at the end.
  size_t position = 0;
  while (position < text.size()) {
    int32_t length = CharUtf8_WellFormedLength(text.data() + position, static_cast<int32_t>(text.size() - position));
    if (length <= 0) return false;
    position += static_cast<size_t>(length);
  }
  return true;
}

bool StartsAsObject(std::string_view text) {
  // Leading blanks are allowed: "  {\"args\":[]}" passes, while "[1]" and all-blank text fail.
  size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

void RefuseMessage(std::string_view text, const char* reason) {
  // The excerpt is cut at a character boundary within kRefusedMessageExcerpt bytes, and %.*s
  // prints only that excerpt, not the whole message.
  int32_t excerpt = StringUtf8_CutLength(text.data(), static_cast<int32_t>(text.size()), kRefusedMessageExcerpt);
  Log_Warning("Refused single instance message (%d bytes, %s): %.*s", static_cast<int32_t>(text.size()), reason,
              excerpt, text.data());
}

// Force-ends every other process that runs this very program file.
void KillOtherInstances() {
  PlatformFindStruct record{};
  void* find = nullptr;
  const int32_t self = static_cast<int32_t>(getpid());
  // When the first lookup fails there is no search handle to close.
  if (!Platform_ProcessFindFirst(&record, &find)) return;
  do {
    // continue in a do-while jumps to the loop's condition, so FindNext still runs for a skipped
    // process, including this process itself.
    if (record.Id == self || !SkinAppLinux_RunsThisProgramFile(record.Id)) continue;
    Log_Info("Killing process (%d)", record.Id);
    Platform_ProcessForceTerminateById(record.Id, true);
  } while (Platform_ProcessFindNext(find, &record));
  Platform_ProcessFindClose(&find);
}

// ---- Windows ----------------------------------------------------------------------------------

bool WindowTableReady() {
  // The && chain stops at the first missing slot, so only that slot is logged.
  return !WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.Create), "Create") &&
         !WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.LoadConfig), "LoadConfig") &&
         !WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.GetInstanceId), "GetInstanceId") &&
         !WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.Release), "Release");
}

// The first window is always allowed. A later one is refused unless multiple windows are allowed.
bool RefusedAsSecondWindow() {
  if (App().allowMultipleWindows || App().windows.empty()) return false;
  Log_Info("Multiple windows are not allowed; window not opened");
  return true;
}

// Posted with the application record as the instance, so EventQueue_RemoveInstance in
// SkinApp_Remove drops a close still waiting in the queue.
void PostCloseAllWindows() { EventQueue_Add(nullptr, &App(), nullptr, 0, SkinApp_EventQueue_CloseAllWindows); }

// One pass over the windows: the first one that has finished is released and the pass ends, so
// windows finishing together leave over successive passes.
void ProcessWindows() {
  SkinAppGlobal& app = App();
  if (!WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.Process), "Process")) {
    for (auto node = app.windows.begin(); node != app.windows.end(); ++node) {
      Debug_Assert(node->tag == kSkinAppWindowNodeTag, "Window node damaged");
      // A window whose Process returns false has finished and is released here.
      if (g_windowTable.Process(node->window)) continue;
      g_windowTable.Release(&node->window);
      // erase invalidates the iterator, so the pass must stop here; the next finished window waits
      // for the next pass.
      app.windows.erase(node);
      break;
    }
  }
  // Becomes DONE as soon as the list is empty, including for a RUNNING application that has not
  // opened any window yet.
  if (app.windows.empty()) {
    app.state = SKINAPP_STATE_DONE;
  } else if (app.shutdownRequested) {
    app.shutdownRequested = false;
    PostCloseAllWindows();
  }
}

// ---- Data store -------------------------------------------------------------------------------

bool DecodeDataStore(void* json, const char* data, int32_t length, CertStoreInterfaceStruct* store) {
  void* claims = nullptr;
  JWSClaims_Create(&claims);
  // exp and nbf are listed as the claims handed to JWS_Decode together with the payload reader.
  // Whether authentication is enabled decides JWS_Decode's last argument.
  JWSClaims_Add(claims, nullptr, JWSClaim_Exp);
  JWSClaims_Add(claims, nullptr, JWSClaim_Nbf);
  bool decoded = JWS_Decode(json, claims, store, data, length, Authenticate_Enabled());
  JWSClaims_Release(&claims);
  return decoded;
}

bool CopyToNewBuffer(std::string_view text, char** buffer, int32_t* length) {
  // One extra zero byte ends the copy with a terminator. SkinApp_ReleaseDataStore frees length + 1
  // bytes to match.
  auto* copy = static_cast<char*>(Memory_AllocZero(static_cast<int32_t>(text.size()) + 1));
  memcpy(copy, text.data(), text.size());
  *buffer = copy;
  *length = static_cast<int32_t>(text.size());
  return true;
}

// The payload's "data" member, or the whole payload when it has no "data" container.
bool PagesDataStoreText(void* payload, std::string* text) {
  // {"data":[1,2]} gives "[1,2]", and {"data":{"a":1}} gives "{\"a\":1}". A "data" that is a
  // string, or no "data" at all, gives the whole payload as an object.
  void* member = nullptr;
  if (Dictionary_GetListByKey(payload, "data", &member) && member != nullptr) return WriteJSON(member, true, text);
  if (Dictionary_GetDictionaryByKey(payload, "data", &member) && member != nullptr)
    return WriteJSON(member, false, text);
  return WriteJSON(payload, false, text);
}

// The log file lies inside dir (prefix without regard to case, ending at a path separator).
bool IsInsideDirectory(const char* path, const char* dir) {
  // With dir "/tmp/store", "/tmp/store/app.log" is inside, but "/tmp/store2/app.log" is not,
  // because the character after the prefix is '2'. A dir ending in '/' matches by its own slash.
  // An empty dir never matches.
  size_t dirLength = strlen(dir);
  if (dirLength == 0 || !String_CompareBeginningWithoutCase(path, dir)) return false;
  return dir[dirLength - 1] == '/' || path[dirLength] == '/' || path[dirLength] == 0;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------------------------

bool SkinApp_SetWindowInterface(const SkinAppWindowInterface* table) {
  // The table is copied; null empties every slot.
  g_windowTable = table != nullptr ? *table : SkinAppWindowInterface{};
  return true;
}

bool SkinApp_SetContentInterface(const SkinAppContentInterface* table) {
  g_contentTable = table != nullptr ? *table : SkinAppContentInterface{};
  return true;
}

bool SkinApp_SetWorkflowAppInterface(const SkinAppWorkflowAppInterface* table) {
  g_workflowAppTable = table != nullptr ? *table : SkinAppWorkflowAppInterface{};
  return true;
}

bool SkinApp_SetDataStoreReader(SkinAppDataStoreGetFunction get, SkinAppDataStoreReleaseFunction release) {
  // Passing a null pair restores the default reader and release.
  Debug_Assert((get == nullptr) == (release == nullptr), "A data store reader comes with its release");
  g_dataStoreGet = get != nullptr ? get : Executable_GetDataStore;
  g_dataStoreRelease = release != nullptr ? release : Executable_ReleaseDataStore;
  return true;
}

// ---- Life -------------------------------------------------------------------------------------

namespace {

// A page's relative download names land in the skin's local storage, once it exists.
bool DownloadFolder(char* out, int32_t size) {
  const SkinAppGlobal& app = App();
  if (app.localStoragePath[0] == 0) return false;
  // True only when the returned length equals the whole path's length, so a cut path is never
  // offered as a download folder.
  return String_CopyLength(out, app.localStoragePath, size) == static_cast<int32_t>(strlen(app.localStoragePath));
}

// The HTTP request class asks the application which URLs are skin content, how macros expand and
// where relative downloads go; content requests are answered in process by the skin request pool.
constexpr HttpRequestSkinHooks kHttpRequestHooks = {
    .IsContentUrl = SkinApp_IsContentUrl,
    .QueueWebRequest = SkinRequestPool_QueueWebRequest,
    .RemoveWebRequest = SkinRequestPool_RemoveWebRequest,
    .ExpandString = SkinApp_ExpandString,
    .GetDownloadFolder = DownloadFolder,
};

}  // namespace

bool SkinApp_Init() {
  SkinAppGlobal& app = App();
  // Runs only from NONE; a second Init returns false until SkinApp_Remove.
  if (app.state != SKINAPP_STATE_NONE) return false;
  // A fresh GUID for each Init. It is the instance argument of String_Expand and the sender of
  // NewCommandLine notifications.
  String_Guid(app.instanceId, sizeof(app.instanceId), false);
  app.singleInstanceCheckEnabled = true;
  app.allowMultipleWindows = true;
  app.state = SKINAPP_STATE_INIT;
  // Replaces the L10N file loader, so locale documents are read from the skin. A later L10N_Init
  // would put the file loader back.
  L10N_SetLoadCallback(nullptr, SkinApp_L10NLoadCallback);
  app.windows.clear();
  NotificationCenter_AddObserver("WorkflowApp", "Shutdown", nullptr, SkinApp_Notification_OnWorkflowAppShutdown);
  // The server is created only when the content table provides the slot. Otherwise webServer stays
  // null, and the server functions fail or report the server off.
  if (g_contentTable.WebServerCreate != nullptr) g_contentTable.WebServerCreate(&app.webServer);
  HttpRequest_SetSkinHooks(&kHttpRequestHooks);
  return true;
}

bool SkinApp_LoadConfig(void* configHandle) {
  SkinAppGlobal& app = App();
  Debug_CheckPointer(configHandle);
  // Borrowed: the configuration helpers read it until SkinApp_Remove clears the record.
  app.config = configHandle;
  SetDefaultBoolean(configHandle, "allowMultiple", false);
  SetDefaultString(configHandle, "name", kDefaultName);
  SetDefaultString(configHandle, "startupWindowConfig", kDefaultStartupWindowConfig);
  Interop_SetConfigHandle(configHandle);

  ScopedDictionary document;
  // The app document's keys are matched without regard to case.
  Dictionary_SetCaseSensitive(document.get(), false);
  {
    // The JSON form is the older one; it still wins over a YAML file beside it.
    SkinEntry entry;
    const char* extension = "json";
    DocumentKind kind = DocumentKind::kJSON;
    // app.json is tried first, so it is the one read when both files exist.
    if (entry.Open("app.json")) {
      Log_Debug("Opening deprecated app config app.json. Consider migrating to app.yaml.");
    } else if (entry.Open("app.yaml")) {
      extension = "yaml";
      kind = DocumentKind::kYAML;
    } else {
      Log_Error("Unable to %s app config (app.json or app.yaml)", "open");
      return false;
    }
    if (!entry.Parse(kind, document.get())) {
      Log_Error("Unable to %s app config (app.%s)", "parse", extension);
      return false;
    }
  }

  void* user = nullptr;
  SkinAppConfigLoadedFunction loaded = nullptr;
  // The parsed app document goes only to the config-loaded callback, and it lives only until this
  // function returns. Every value read below comes from configHandle.
  if (CallbackBase_Get(&app.configLoaded, &user, &loaded)) loaded(user, DocumentRoot(document.get()));

  // Either the configuration or the command line switch turns CEF on. The switch counts only while
  // SkinApp_SetCEFSwitchHonoured has not turned it off.
  app.cefEnabled = ConfigBoolean("cef.enabled", false) || (g_cefSwitchHonoured && CommandLine_IsFieldSet(nullptr, kSwitchCef));
  app.cefNativeFallback = ConfigBoolean("cef.nativeFallback", false);

  bool elevated = false;
  // Checked only when the platform can report elevation. A non-elevated process stops loading with
  // false, and asks the workflow application to restart elevated when both restart slots are
  // installed.
  if (ConfigBoolean("requiresElevated", false) && Platform_IsElevated(&elevated) && !elevated) {
    if (!WorkflowAppSlotMissing(reinterpret_cast<const void*>(g_workflowAppTable.SetRestart), "SetRestart") &&
        !WorkflowAppSlotMissing(reinterpret_cast<const void*>(g_workflowAppTable.SetRestartElevated),
                                "SetRestartElevated")) {
      g_workflowAppTable.SetRestartElevated(true);
      g_workflowAppTable.SetRestart(true);
    }
    return false;
  }

  if (ConfigBoolean("requiresDataStore", false)) {
    char* data = nullptr;
    int32_t length = 0;
    // The release runs on this path too, whatever the reader may have handed out.
    if (!g_dataStoreGet(nullptr, &data, &length) || data == nullptr || length <= 0) {
      g_dataStoreRelease(nullptr, &data, &length);
      Log_Error("Required embedded datastore is %s", "missing");
      ShowMessage("Host_DataStoreMissing", kMessageBoxError);
      return false;
    }
    void* json = nullptr;
    ScopedDictionary payload;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, payload.get());
    // The data store is only validated here; the decoded payload is dropped with the scoped
    // dictionary.
    bool valid = SkinApp_AuthenticateDataStore(json, data, length);
    JSON_Release(&json);
    g_dataStoreRelease(nullptr, &data, &length);
    if (!valid) {
      Log_Error("Required embedded datastore is %s", "expired and no longer valid");
      ShowMessage("Host_DataStoreExpired", kMessageBoxError);
      return false;
    }
  }

  void* externalPaths = nullptr;
  if (Dictionary_GetDictionaryByPath(configHandle, "webServer.externalPaths", &externalPaths) &&
      externalPaths != nullptr) {
    // When externalPaths is given but there is no server or slot, the whole load fails.
    if (app.webServer == nullptr ||
        ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerSetExternallyAccessiblePaths),
                           "WebServerSetExternallyAccessiblePaths"))
      return false;
    g_contentTable.WebServerSetExternallyAccessiblePaths(app.webServer, externalPaths);
  }
  void* webServerConfig = nullptr;
  if (Dictionary_GetDictionaryByPath(configHandle, "webServer", &webServerConfig) && webServerConfig != nullptr) {
    if (app.webServer == nullptr ||
        ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerResetListenPorts),
                           "WebServerResetListenPorts") ||
        ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerAddListenPort),
                           "WebServerAddListenPort") ||
        ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.HandlerSetSkinWebServerConfigHandle),
                           "HandlerSetSkinWebServerConfigHandle"))
      return false;
    // The ports listed in the configuration replace any listen ports set before.
    g_contentTable.WebServerResetListenPorts(app.webServer);
    void* ports = nullptr;
    void* item = nullptr;
    if (Dictionary_GetListByKey(webServerConfig, "listenPort", &ports) && ports != nullptr &&
        Dictionary_ItemGetFirst(ports, &item)) {
      do {
        // Only whole numbers from 0 to 65535 are added: 8080 is taken, while 80.5, -1 and 70000
        // are skipped without a message.
        double port = -1;
        if (Dictionary_ItemGetFloat64(ports, item, &port) && port == std::floor(port) && port >= 0 && port <= 65535)
          g_contentTable.WebServerAddListenPort(app.webServer, static_cast<int32_t>(port));
      } while (Dictionary_ItemGetNext(ports, item, &item) && item != nullptr);
    }
    g_contentTable.HandlerSetSkinWebServerConfigHandle(webServerConfig);
  }
  return true;
}

bool SkinApp_Start(bool startServer) {
  SkinAppGlobal& app = App();
  // A finished application cannot be started again.
  if (app.state == SKINAPP_STATE_DONE) return false;
  Debug_AssertText(!startServer || app.state == SKINAPP_STATE_WAITFORSTART,
                   "!StartServer || GlobalSkinApp.State == SKINAPP_STATE_WAITFORSTART",
                   "Tried to start app class while not in waiting state");
  // With no server of its own, content is served in process, so the request pool is started here.
  if (!startServer) {
    if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.RequestPoolStart), "RequestPoolStart"))
      return false;
    g_contentTable.RequestPoolStart();
  }
  app.state = SKINAPP_STATE_RUNNING;
  return true;
}

bool SkinApp_ProcessWebServer() {
  SkinAppGlobal& app = App();
  if (app.webServer == nullptr || g_contentTable.WebServerProcess == nullptr) return false;
  return g_contentTable.WebServerProcess(app.webServer);
}

bool SkinApp_Process() {
  SkinAppGlobal& app = App();
  if (app.state == SKINAPP_STATE_NONE) return false;
  // A nested call returns true without doing anything. This keeps ProcessWindows from running
  // while an outer pass is still walking the window list.
  if (app.processing) return true;
  app.processing = true;
  // The server is pumped on every pass, whatever the state.
  SkinApp_ProcessWebServer();
  switch (app.state) {
    case SKINAPP_STATE_STARTSERVER:
      // Moves on once the server reports it runs. SkinApp_Start then sets RUNNING.
      if (app.webServer != nullptr && g_contentTable.WebServerIsRunning != nullptr &&
          g_contentTable.WebServerIsRunning(app.webServer))
        app.state = SKINAPP_STATE_WAITFORSTART;
      break;
    case SKINAPP_STATE_WAITFORSTART:
      break;
    case SKINAPP_STATE_RUNNING:
      ProcessWindows();
      break;
    case SKINAPP_STATE_DONE:
      break;
    default:
      Log_Debug("Unknown state in app (%d)", app.state);
      break;
  }
  app.processing = false;
  // False once DONE, and when the application is not initialised.
  return app.state != SKINAPP_STATE_DONE;
}

bool SkinApp_Remove() {
  SkinAppGlobal& app = App();
  if (app.state == SKINAPP_STATE_NONE) return false;
  // Windows are released before the window module's Remove, which runs only when its Init ran.
  for (SkinAppWindowNode& node : app.windows) {
    if (g_windowTable.Release != nullptr) g_windowTable.Release(&node.window);
  }
  app.windows.clear();
  if (app.windowsInitialised && g_windowTable.Remove != nullptr) g_windowTable.Remove();
  Interop_SetConfigHandle(nullptr);
  EventQueue_RemoveInstance(nullptr, &app);
  NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", nullptr, SkinApp_Notification_OnWorkflowAppShutdown);
  if (g_contentTable.RequestPoolStop != nullptr) g_contentTable.RequestPoolStop();
  if (app.webServer != nullptr) {
    if (g_contentTable.WebServerStop != nullptr) g_contentTable.WebServerStop(app.webServer);
    if (g_contentTable.WebServerDelete != nullptr) g_contentTable.WebServerDelete(&app.webServer);
    app.webServer = nullptr;
  }
  CallbackBase_ResetReal(&app.configLoaded);
  HttpRequest_SetSkinHooks(nullptr);
  // Resets every field of the record: state back to NONE, the instance id, content URL, local
  // storage path and removal flag. The tables, g_cefSwitchHonoured and the dev server record lie
  // outside it and remain.
  app = SkinAppGlobal();
  Platform_SingletonEnd();
  return true;
}

bool SkinApp_IsInit() { return App().state != SKINAPP_STATE_NONE; }

bool SkinApp_IsRunning() { return App().state != SKINAPP_STATE_NONE && App().state != SKINAPP_STATE_DONE; }

int32_t SkinApp_GetState() { return App().state; }

bool SkinApp_SetShutdown(bool shutdown) {
  App().shutdownRequested = shutdown;
  return true;
}

bool SkinApp_GetInstanceId(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, App().instanceId, size);
  // False before Init, while the id is still empty.
  return App().instanceId[0] != 0;
}

// ---- Configuration ----------------------------------------------------------------------------

bool SkinApp_SetConfigLoadedCallback(void* user, SkinAppConfigLoadedFunction function) {
  return CallbackBase_Set(&App().configLoaded, false, user, function);
}

bool SkinApp_GetCEFEnabled() { return App().cefEnabled; }

// Read only by SkinApp_LoadConfig, so it takes effect only when set before the configuration
// loads.
bool SkinApp_SetCEFSwitchHonoured(bool honoured) {
  g_cefSwitchHonoured = honoured;
  return true;
}

bool SkinApp_GetCEFNativeFallback(bool* fallback) {
  Debug_CheckPointer(fallback);
  *fallback = App().cefNativeFallback;
  return true;
}

bool SkinApp_SetAllowMultipleInstancesEnabled(bool enabled) {
  App().singleInstanceCheckEnabled = enabled;
  return true;
}

bool SkinApp_SetAllowMultipleWindows(bool allow) {
  App().allowMultipleWindows = allow;
  return true;
}

// ---- Single instance --------------------------------------------------------------------------

bool SkinApp_CheckForSingleInstance(SkinAppInformRunningInstanceFunction informRunningInstance) {
  SkinAppGlobal& app = App();
  char name[kSkinAppNameSize];
  ConfigString("name", kDefaultName, name, sizeof(name));
  // The window module is initialised here, even when the instance check is off. windowsInitialised
  // then tells SkinApp_Remove to call the module's Remove.
  if (WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.Init), "Init")) return false;
  g_windowTable.Init(name);
  app.windowsInitialised = true;
  if (!app.singleInstanceCheckEnabled || ConfigBoolean("allowMultipleInstances", false)) return true;

  // One second by default. A singleInstanceTimeout of 2.5 gives 2500 ms, -3 gives 0, and 7200 is
  // held to 3600000, one hour.
  double seconds = 1;
  int32_t timeoutMs = 1000;
  if (app.config != nullptr && Dictionary_GetFloat64ByPath(app.config, "singleInstanceTimeout", &seconds))
    timeoutMs = static_cast<int32_t>(std::clamp(seconds * 1000.0, 0.0, 3600.0 * 1000.0));

  // True here means another instance already holds the singleton for this name.
  if (Platform_Singleton(name, timeoutMs)) {
    Log_Info("Another instance of this application is open (%s)", name);
    // Without killOtherInstances, this process focuses the other instance's window, or shows a
    // message when it cannot, and then returns false so it does not go on.
    if (!ConfigBoolean("killOtherInstances", false)) {
      Log_Info("Locating window of opened instance of this application");
      if (g_windowTable.Locate != nullptr && g_windowTable.Locate()) {
        Log_Info("Focus sent to window of opened instance");
      } else {
        Log_Info("Please close all instances of this application and rerun");
        ShowMessage("Host_SingleInstance", kMessageBoxPlain);
      }
      // The running instance is informed whether or not its window could be located.
      if (informRunningInstance == nullptr || !informRunningInstance())
        Log_Error("Unable to inform another open instance");
      return false;
    }
    Log_Info("Killing other open instances of this application");
    KillOtherInstances();
    // Checked once more after the kill; if the singleton is still held, this process gives up.
    if (Platform_Singleton(name, timeoutMs)) {
      Log_Info("Please close all instances of this application and rerun");
      ShowMessage("Host_SingleInstance", kMessageBoxPlain);
      return false;
    }
  }
  // Only the instance that holds the singleton listens for data from later instances.
  Platform_SingletonSetDataCallback(nullptr, SkinApp_OnNewInstanceDataReceived);
  return true;
}

bool SkinApp_SendSingleInstanceMessage(void* argsList) {
  Debug_CheckPointer(argsList);
  ScopedDictionary message;
  void* item = nullptr;
  void* list = nullptr;
  // The message has the shape {"args":[...]}. Items of the list that are not strings are skipped.
  Dictionary_EnsureList(message.get(), "args", &item, &list);
  void* member = nullptr;
  if (Dictionary_ItemGetFirst(argsList, &member)) {
    do {
      const char* text = nullptr;
      if (Dictionary_ItemGetStringPtr(argsList, member, &text)) Dictionary_AddString(list, nullptr, text, nullptr);
    } while (Dictionary_ItemGetNext(argsList, member, &member) && member != nullptr);
  }
  std::string text;
  if (!WriteJSON(message.get(), false, &text)) {
    Log_Warning("Single instance message could not be written; not sent");
    return false;
  }
  // A message over the limit is not sent at all, rather than sent cut.
  if (static_cast<int32_t>(text.size()) > kSkinAppSingleInstanceMessageLimit) {
    Log_Warning("Single instance message too long (%d bytes, at most %d); not sent", static_cast<int32_t>(text.size()),
                kSkinAppSingleInstanceMessageLimit);
    return false;
  }
  return Platform_SingletonSendData(text.data(), static_cast<int32_t>(text.size()));
}

bool SkinApp_OnNewInstanceDataReceived(void*, const void* data, int32_t length) {
  if (data == nullptr || length <= 0) return false;
  const char* bytes = static_cast<const char*>(data);
  // Reads up to the first zero byte, and never more than length or kAppTrackDataSize bytes. A
  // length of 10 with a zero at offset 4 gives 4 bytes.
  std::string_view text(bytes, strnlen(bytes, static_cast<size_t>(std::min(length, kAppTrackDataSize))));
  // Checked before parsing, so the parser and the logged excerpt only ever see whole characters.
  if (!IsWholeUtf8(text)) {
    RefuseMessage(text, "not whole UTF-8");
    return false;
  }
  ScopedDictionary info;
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, info.get());
  // StartsAsObject runs first, so arrays and bare values are refused without being parsed.
  bool parsed = StartsAsObject(text) && JSON_LoadBuffer(reader, text.data(), static_cast<int32_t>(text.size()));
  JSON_Release(&reader);
  if (!parsed) {
    RefuseMessage(text, "not a JSON object");
    return false;
  }
  // Observers of NewCommandLine receive the parsed root as the info, sent under this application's
  // instance id with no delay.
  return NotificationCenter_FireAfterDelay("SkinApp", "NewCommandLine", App().instanceId, 0, DocumentRoot(info.get()));
}

// ---- Windows ----------------------------------------------------------------------------------

bool SkinApp_OpenWindow(const char* configPath, char* windowId, int32_t size) {
  Debug_CheckPointer(configPath);
  // Emptied first, so any failure leaves windowId "".
  if (windowId != nullptr && size > 0) windowId[0] = 0;
  // The refusal comes before the document is even opened.
  if (RefusedAsSecondWindow()) return false;
  SkinEntry entry;
  if (!entry.Open(configPath)) {
    Log_Debug("Unable to %s window config (%s)", "open", configPath);
    return false;
  }
  ScopedDictionary config;
  // The reader is chosen by the name. A name of another type yields an empty configuration, and
  // the window still opens.
  if (!entry.Parse(KindOfName(configPath), config.get())) {
    Log_Error("Unable to %s window config (%s)", "parse", configPath);
    return false;
  }
  return SkinApp_OpenWindowWithConfig(DocumentRoot(config.get()), windowId, size);
}

bool SkinApp_OpenWindowWithConfig(void* config, char* windowId, int32_t size) {
  Debug_CheckPointer(config);
  if (windowId != nullptr && size > 0) windowId[0] = 0;
  if (!WindowTableReady()) return false;
  SkinAppWindowNode node;
  // A failed create leaves the window list unchanged.
  if (!g_windowTable.Create(&node.window) || node.window == nullptr) {
    Log_Error("Unable to create skin window");
    return false;
  }
  // The window's id is written before its configuration is loaded.
  if (windowId != nullptr) g_windowTable.GetInstanceId(node.window, windowId, size);
  g_windowTable.LoadConfig(node.window, config);
  // Appended at the back, so the first window opened stays at the front, the one
  // SkinApp_IsMainWindow names.
  App().windows.push_back(node);
  return true;
}

bool SkinApp_OpenWindowWithUrl(const char* url, char* windowId, int32_t size) {
  Debug_CheckPointer(url);
  if (windowId != nullptr && size > 0) windowId[0] = 0;
  if (RefusedAsSecondWindow()) return false;
  ScopedDictionary config;
  // The configuration holds only "url".
  Dictionary_SetStringByKey(config.get(), "url", url);
  return SkinApp_OpenWindowWithConfig(config.get(), windowId, size);
}

bool SkinApp_IsMainWindow(const char* windowId) {
  Debug_CheckPointer(windowId);
  SkinAppGlobal& app = App();
  if (app.windows.empty() || g_windowTable.GetInstanceId == nullptr) return false;
  char headId[kInstanceIdSize] = "";
  g_windowTable.GetInstanceId(app.windows.front().window, headId, sizeof(headId));
  // An empty id at the front never matches, so "" is never the main window.
  return headId[0] != 0 && String_Compare(headId, windowId);
}

bool SkinApp_EnumerateWindows(void* user, SkinAppEnumerateWindowFunction function) {
  Debug_CheckPointer(function);
  for (SkinAppWindowNode& node : App().windows) {
    // Enumeration stops at the first false from function. The call itself returns true either way.
    if (!function(user, node.window)) break;
  }
  return true;
}

int32_t SkinApp_GetWindowCount() { return static_cast<int32_t>(App().windows.size()); }

bool SkinApp_CloseAllWindows() {
  PostCloseAllWindows();
  return true;
}

// Windows are closed from back to front, newest first, so the main window closes last. Nothing is
// released here: ProcessWindows releases each window once its Process reports it finished.
void SkinApp_EventQueue_CloseAllWindows(void*, void*) {
  if (WindowSlotMissing(reinterpret_cast<const void*>(g_windowTable.Close), "Close")) return;
  std::list<SkinAppWindowNode>& windows = App().windows;
  for (auto node = windows.rbegin(); node != windows.rend(); ++node) g_windowTable.Close(node->window);
}

bool SkinApp_GetWindowUrl(void* windowConfig, const char* windowId, char* url, int32_t size) {
  Debug_CheckPointer(windowConfig);
  Debug_CheckPointer(windowId);
  Debug_CheckPointer(url);
  // With size 0, url is not written and the call returns false.
  if (size <= 0) return false;
  url[0] = 0;
  if (!Dictionary_GetStringByKey(windowConfig, "url", url, size)) return false;
  // A url of "{ContentUrl}index.html" with no dev server expands to the in-process content URL
  // followed by "index.html", and then the window query is joined.
  String_Expand(url, size, App().instanceId, SkinApp_ExpandKey);
  std::string windowQuery = std::string("window=") + windowId;
  bool joined = URL_JoinQuery(url, size, windowQuery.c_str());
  // Without authentication the page also gets skinserver=<content URL, query-encoded>. The result
  // is true only when both joins succeeded.
  if (!Authenticate_Enabled()) {
    char serverQuery[kSkinAppWindowUrlQuerySize] = "skinserver={urlQueryEncode:{contentUrl}}";
    String_Expand(serverQuery, sizeof(serverQuery), App().instanceId, SkinApp_ExpandKey);
    joined = URL_JoinQuery(url, size, serverQuery) && joined;
  }
  return joined;
}

// ---- Content ----------------------------------------------------------------------------------

const char* SkinApp_GetContentUrl() {
  SkinAppGlobal& app = App();
  // The first URL worked out is cached and returned from then on. The server's address path is
  // preferred to a random host.
  if (app.contentUrl[0] != 0) return app.contentUrl;
  if (app.webServer != nullptr && g_contentTable.WebServerGetAddressPath != nullptr &&
      g_contentTable.WebServerGetAddressPath(app.webServer, app.contentUrl, sizeof(app.contentUrl)) &&
      app.contentUrl[0] != 0)
    return app.contentUrl;
  // Served in process: a host name no one else can guess or have bookmarked.
  Memory_CryptFill(app.contentUrlRandom, sizeof(app.contentUrlRandom));
  char encoded[40] = "";
  int32_t count = 0;
  Base32_Encode(app.contentUrlRandom, sizeof(app.contentUrlRandom), kSkinAppBase32Alphabet, encoded, sizeof(encoded),
                &count);
  String_Lower(encoded);
  String_Print(app.contentUrl, sizeof(app.contentUrl), "https://%s.skin/", encoded);
  return app.contentUrl;
}

bool SkinApp_IsContentUrl(const char* url) {
  Debug_CheckPointer(url);
  // Only hosts are compared, so any path on the content host counts.
  return URL_CompareHosts(url, SkinApp_GetContentUrl());
}

const char* SkinApp_GetDevServer() {
  DevServer& devServer = GetDevServerRecord();
  if (devServer.read) return devServer.url;
  // Marked read before the lookup, so a missing switch is not looked up again.
  devServer.read = true;
  // With authentication enabled the switch is ignored, and the URL stays "".
  if (Authenticate_Enabled()) return devServer.url;
  if (!CommandLine_GetFieldByName(nullptr, kSwitchDevServer, devServer.url, sizeof(devServer.url))) {
    devServer.url[0] = 0;
    return devServer.url;
  }
  size_t length = strlen(devServer.url);
  if (length > 0 && devServer.url[length - 1] == '/') devServer.url[length - 1] = 0;
  return devServer.url;
}

bool SkinApp_IsDevServer(const char* url) {
  Debug_CheckPointer(url);
  const char* devServer = SkinApp_GetDevServer();
  return devServer[0] != 0 && URL_CompareHosts(url, devServer);
}

bool SkinApp_ExpandKey(void* user, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  Debug_CheckPointer(name);
  // A dev server takes ContentUrl ahead of the workflow application's macros.
  if (String_CompareWithoutCase(name, "ContentUrl")) {
    const char* devServer = SkinApp_GetDevServer();
    if (devServer[0] != 0) {
      String_Print(buffer, capacity, "%s/", devServer);
      return true;
    }
  }
  if (WorkflowApp_ExpandKey(user, name, arguments, buffer, capacity)) return true;
  // Before the host has published the content URL as a macro, it is still this application's.
  if (String_CompareWithoutCase(name, "ContentUrl")) {
    String_CopyLength(buffer, SkinApp_GetContentUrl(), capacity);
    return true;
  }
  // Any other key falls to the URL macros.
  return URL_ExpandKey(user, name, arguments, buffer, capacity);
}

bool SkinApp_ExpandString(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  String_CopyLength(out, text, size);
  // Expands in place, with the application's instance id as the user of SkinApp_ExpandKey.
  return String_Expand(out, size, App().instanceId, SkinApp_ExpandKey);
}

bool SkinApp_LocalizeString(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  // The id is copied first, so it stays in out when no locale translates it. The call returns true
  // either way.
  String_CopyLength(out, text, size);
  L10N_LocalizeString(out, size);
  return true;
}

bool SkinApp_GetLanguage(char* out, int32_t size) { return L10N_GetLanguage(out, size); }

bool SkinApp_SetLanguage(const char* language) { return L10N_SetLanguage(language); }

bool SkinApp_GetCountry(char* out, int32_t size) { return L10N_GetCountry(out, size); }

bool SkinApp_SetCountry(const char* country) { return L10N_SetCountry(country); }

// ---- Web server -------------------------------------------------------------------------------

bool SkinApp_StartWebServer(bool wait) {
  SkinAppGlobal& app = App();
  // Passing the server as a slot gives a missing server the same kind of log line as a missing
  // function.
  if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerStart), "WebServerStart") ||
      ContentSlotMissing(app.webServer, "web server"))
    return false;
  // Set before the start, so SkinApp_Process watches for the server to run.
  app.state = SKINAPP_STATE_STARTSERVER;
  g_contentTable.WebServerStart(app.webServer);
  if (!wait) return true;
  // Pumps SkinApp_Process about once a millisecond until the state passes STARTSERVER or the
  // deadline comes. The loop counts on every later state having a larger value.
  const double deadline = Time_GetCurrent() + kSkinAppWebServerStartSeconds;
  while (app.state <= SKINAPP_STATE_STARTSERVER && Time_GetCurrent() < deadline) {
    // Process returns false once DONE, or when the application is not initialised.
    if (!SkinApp_Process()) break;
    if (app.state > SKINAPP_STATE_STARTSERVER) break;
    Thread_Wait(1);
  }
  // Still at or before STARTSERVER means the deadline passed, or processing stopped, before the
  // server ran.
  if (app.state <= SKINAPP_STATE_STARTSERVER) {
    Log_Error("Timeout waiting for webserver to start");
    ShowMessage("Host_WebServerTimeout", kMessageBoxError);
    return false;
  }
  return app.state != SKINAPP_STATE_DONE;
}

bool SkinApp_StopWebServer() {
  SkinAppGlobal& app = App();
  // Nothing is done without a server, with an unthreaded one, or while still in INIT.
  if (app.webServer == nullptr || g_contentTable.WebServerGetUseThread == nullptr ||
      !g_contentTable.WebServerGetUseThread(app.webServer) || app.state == SKINAPP_STATE_INIT)
    return true;
  const double deadline = Time_GetCurrent() + kSkinAppWebServerStartSeconds;
  // A start in progress may finish first, within the same limit, before the stop.
  while (app.state == SKINAPP_STATE_STARTSERVER && Time_GetCurrent() < deadline) {
    if (!SkinApp_Process()) break;
    Thread_Wait(1);
  }
  if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerStop), "WebServerStop")) return false;
  return g_contentTable.WebServerStop(app.webServer);
}

bool SkinApp_WebServerSetUseThread(bool useThread) {
  if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerSetUseThread),
                         "WebServerSetUseThread") ||
      ContentSlotMissing(App().webServer, "web server"))
    return false;
  return g_contentTable.WebServerSetUseThread(App().webServer, useThread);
}

bool SkinApp_WebServerSetEnableChildAccess(int32_t depth) {
  if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerSetEnableChildAccess),
                         "WebServerSetEnableChildAccess") ||
      ContentSlotMissing(App().webServer, "web server"))
    return false;
  return g_contentTable.WebServerSetEnableChildAccess(App().webServer, depth);
}

bool SkinApp_WebServerIsOn() {
  return App().webServer != nullptr && g_contentTable.WebServerIsOn != nullptr &&
         g_contentTable.WebServerIsOn(App().webServer);
}

void* SkinApp_WebServerGetFilterHandle() {
  if (App().webServer == nullptr || g_contentTable.WebServerGetFilterHandle == nullptr) return nullptr;
  return g_contentTable.WebServerGetFilterHandle(App().webServer);
}

bool SkinApp_WebServerSetListenChangedCallback(void* user, SkinAppListenChangedFunction function) {
  if (ContentSlotMissing(reinterpret_cast<const void*>(g_contentTable.WebServerSetListenChangedCallback),
                         "WebServerSetListenChangedCallback") ||
      ContentSlotMissing(App().webServer, "web server"))
    return false;
  return g_contentTable.WebServerSetListenChangedCallback(App().webServer, user, function);
}

// ---- Data store -------------------------------------------------------------------------------

bool SkinApp_ShouldAuthenticateDataStore() {
  void* config = App().config;
  // Either key's presence decides; neither value is read here.
  return config != nullptr && (Dictionary_ContainsPath(config, "dataStorePublicKey") ||
                               Dictionary_ContainsPath(config, "certificateStores.datastore"));
}

bool SkinApp_AuthenticateDataStore(void* json, const char* data, int32_t length) {
  Debug_CheckPointer(json);
  Debug_CheckPointer(data);
  char keyStoreName[kSkinAppNameSize] = "";
  // A dataStorePublicKey naming a key store wins over the workflow application's certificate
  // store.
  if (App().config != nullptr &&
      Dictionary_GetStringByPath(App().config, "dataStorePublicKey", keyStoreName, sizeof(keyStoreName)) &&
      keyStoreName[0] != 0)
    return SkinApp_AuthenticateDataStoreWithKeyStore(json, data, length, keyStoreName);
  if (WorkflowAppSlotMissing(reinterpret_cast<const void*>(g_workflowAppTable.DataStoreGetCertStore),
                             "DataStoreGetCertStore") ||
      WorkflowAppSlotMissing(reinterpret_cast<const void*>(g_workflowAppTable.DataStoreReleaseCertStore),
                             "DataStoreReleaseCertStore"))
    return false;
  // The store is borrowed from the workflow application and handed back after the decode.
  CertStoreInterfaceStruct* store = g_workflowAppTable.DataStoreGetCertStore();
  if (store == nullptr) {
    Log_Error("No data store certificate store");
    return false;
  }
  bool decoded = DecodeDataStore(json, data, length, store);
  g_workflowAppTable.DataStoreReleaseCertStore(&store);
  return decoded;
}

bool SkinApp_AuthenticateDataStoreWithKeyStore(void* json, const char* data, int32_t length, const char* keyStoreName) {
  Debug_CheckPointer(json);
  Debug_CheckPointer(data);
  Debug_CheckPointer(keyStoreName);
  CertStoreInterfaceStruct* store = nullptr;
  void* table = Authenticate_GetKeyStoreTableHandle();
  if (table == nullptr || !CertStoreTable_GetInterfaceHandle(table, keyStoreName, &store) || store == nullptr) {
    Log_Error("Key store not found (%s)", keyStoreName);
    return false;
  }
  bool decoded = DecodeDataStore(json, data, length, store);
  CertStoreTable_ReleaseInterfaceHandle(&store);
  return decoded;
}

bool SkinApp_GetDataStore(char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  *buffer = nullptr;
  *length = 0;
  char* raw = nullptr;
  int32_t rawLength = 0;
  // The release runs on this path too, whatever the reader handed out.
  if (!g_dataStoreGet(nullptr, &raw, &rawLength) || raw == nullptr || rawLength <= 0) {
    g_dataStoreRelease(nullptr, &raw, &rawLength);
    return false;
  }
  // Without authentication keys the raw bytes are copied as they are.
  if (!SkinApp_ShouldAuthenticateDataStore()) {
    CopyToNewBuffer(std::string_view(raw, static_cast<size_t>(rawLength)), buffer, length);
    g_dataStoreRelease(nullptr, &raw, &rawLength);
    return true;
  }
  ScopedDictionary payload;
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, payload.get());
  bool valid = SkinApp_AuthenticateDataStore(json, raw, rawLength);
  JSON_Release(&json);
  // The raw data is released before the result is checked, so every path past here releases it.
  g_dataStoreRelease(nullptr, &raw, &rawLength);
  std::string text;
  if (!valid) {
    Log_Error("Failed to authenticate datastore (it is either not a JWS or has expired)");
    return false;
  }
  // Pages receive the payload's "data" member, or the whole payload, written as compact JSON, not
  // the signed text.
  if (!PagesDataStoreText(DocumentRoot(payload.get()), &text)) {
    Log_Error("Unable to write datastore for pages");
    return false;
  }
  return CopyToNewBuffer(text, buffer, length);
}

bool SkinApp_ReleaseDataStore(char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  // The + 1 matches the terminator that CopyToNewBuffer adds.
  if (*buffer != nullptr) Memory_Free(*buffer, *length + 1);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// ---- Local storage ----------------------------------------------------------------------------

bool SkinApp_CreateLocalStorage() {
  SkinAppGlobal& app = App();
  // A result that is empty or still holds a '{' means no macro expanded {LocalStorage}.
  SkinApp_ExpandString("{LocalStorage}", app.localStoragePath, sizeof(app.localStoragePath));
  if (app.localStoragePath[0] == 0 || strchr(app.localStoragePath, '{') != nullptr) {
    Log_Error("Local storage directory unknown (%s)", app.localStoragePath);
    app.localStoragePath[0] = 0;
    return false;
  }
  PlatformErrorCode error = 0;
  return Path_CreateDirectory(app.localStoragePath, false, &error);
}

bool SkinApp_RemoveLocalStorage() {
  SkinAppGlobal& app = App();
  // Runs only when removal was asked for, through SkinApp_SetRemoveLocalStorage or a forced
  // shutdown.
  if (!app.removeLocalStorage) return true;
  if (app.localStoragePath[0] == 0) {
    // The path is worked out again when SkinApp_CreateLocalStorage did not run or failed.
    SkinApp_ExpandString("{LocalStorage}", app.localStoragePath, sizeof(app.localStoragePath));
    if (strchr(app.localStoragePath, '{') != nullptr) app.localStoragePath[0] = 0;
  }
  if (app.localStoragePath[0] == 0) return false;
  char logPath[kSkinAppLocalStoragePathSize] = "";
  // Applies only while logging goes to a file.
  if ((Debug_Flags() & kDebugFlagLogFile) != 0 && Log_GetFilename(logPath, sizeof(logPath)) &&
      IsInsideDirectory(logPath, app.localStoragePath)) {
    // The log would go with the directory: it moves to the temporary directory and goes on there.
    char target[kSkinAppLocalStoragePathSize] = "";
    const char* fileName = nullptr;
    Platform_GetTempDirectory(target, sizeof(target));
    size_t targetLength = strlen(target);
    // With a temporary directory of "/tmp", the target becomes "/tmp/" followed by the log's file
    // name.
    if (targetLength > 0 && target[targetLength - 1] != '/') String_CatLength(target, "/", sizeof(target));
    if (Path_ParseFilenamePtr(logPath, &fileName)) String_CatLength(target, fileName, sizeof(target));
    PlatformErrorCode error = 0;
    if (Path_MoveFile(logPath, target, true, 1, &error, nullptr, nullptr)) {
      // After the move, logging goes on at the new path and appends to it.
      Debug_SetFlags(Debug_Flags() | kDebugFlagLogFile | kDebugFlagAppend);
      Log_SetFilename(target);
    }
  }
  PlatformErrorCode error = 0;
  return Path_EraseDirectory(app.localStoragePath, 1, &error);
}

bool SkinApp_SetRemoveLocalStorage(bool remove) {
  App().removeLocalStorage = remove;
  return true;
}

bool SkinApp_GetRemoveLocalStorage(bool* remove) {
  Debug_CheckPointer(remove);
  *remove = App().removeLocalStorage;
  return true;
}

// ---- Handlers ---------------------------------------------------------------------------------

bool SkinApp_Notification_OnWorkflowAppShutdown(void*, const char*, const char*, const char*, void* info) {
  bool force = false;
  // Acts only on a forced shutdown. Otherwise it returns true and ignores info.
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "force", &force) || !force) return true;
  SkinAppGlobal& app = App();
  bool value = false;
  // Missing keys read as false.
  app.removeLocalStorage = Dictionary_GetBooleanByKey(info, "removeLocalStorage", &value) && value;
  const SkinAppWorkflowAppInterface& table = g_workflowAppTable;
  if (!WorkflowAppSlotMissing(reinterpret_cast<const void*>(table.SetRestart), "SetRestart"))
    table.SetRestart(Dictionary_GetBooleanByKey(info, "restart", &value) && value);
  if (!WorkflowAppSlotMissing(reinterpret_cast<const void*>(table.SetRestartElevated), "SetRestartElevated"))
    table.SetRestartElevated(Dictionary_GetBooleanByKey(info, "restartElevated", &value) && value);
  const char* text = nullptr;
  if (Dictionary_GetStringPtrByPath(info, "restartPath", &text) &&
      !WorkflowAppSlotMissing(reinterpret_cast<const void*>(table.SetRestartPath), "SetRestartPath"))
    table.SetRestartPath(text);
  if (Dictionary_GetStringPtrByPath(info, "restartArguments", &text) &&
      !WorkflowAppSlotMissing(reinterpret_cast<const void*>(table.SetRestartArguments), "SetRestartArguments"))
    table.SetRestartArguments(text);
  // A self update adds these switches to the restart arguments.
  if (Dictionary_GetBooleanByKey(info, "selfUpdate", &value) && value &&
      !WorkflowAppSlotMissing(reinterpret_cast<const void*>(table.AppendRestartArguments), "AppendRestartArguments")) {
    char switches[kSkinAppRestartSwitchesSize];
    String_Print(switches, sizeof(switches), "--%s=selfupdate --%s", "debugfileid", "wfselfupdate");
    table.AppendRestartArguments(switches);
  }
  // The windows close through the event queue, and the application becomes DONE when the last one
  // finishes.
  PostCloseAllWindows();
  return true;
}

bool SkinApp_L10NLoadCallback(void*, const char* name, void* dictionary) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(dictionary);
  if (!SkinFile_IsAttached()) return false;
  SkinEntry entry;
  if (!entry.Open(name)) return false;
  // Locale documents are asked for as YAML first: each is read by the reader its name calls for.
  DocumentKind kind = KindOfName(name);
  // A name of no known type is read as JSON.
  if (kind == DocumentKind::kNone) kind = DocumentKind::kJSON;
  ScopedDictionary loaded;
  if (!entry.Parse(kind, loaded.get())) return false;
  // With overwrite, values from this document replace those under the same keys in the locale's
  // member.
  Dictionary_Merge(dictionary, DocumentRoot(loaded.get()), kDictionaryMergeOverwrite);
  return true;
}
