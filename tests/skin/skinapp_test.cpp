// The skin application: its configuration from the skin, the content URL, the window list over a
// fake window table, the data store for pages, the shutdown request, and the single-instance guard
// between real processes (tests/skin/helpers/skinapp_probe.cpp).
#include "skin/httprequest.h"
#include "skin/skinapp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/apptrack.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "skin/l10n.h"
#include "skin/skinfile.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/core/notification-recorder.h"
#include "tests/core/test-support.h"
#include "tests/core/interop-test-support.h"

// Tests the skin application by installing replacement function tables for windows, content
// serving and the workflow application. Each table records its calls in a function-local static
// struct that SetUp resets before every test. The fixture installs the tables, creates a
// configuration dictionary whose keys ignore case, initializes the application and registers a
// callback that merges each loaded configuration into that dictionary. Tests write documents into
// a temporary skin folder, attach it and load it, then check merged values, log lines, alerts and
// recorded calls. Data store tests sign payloads for a key placed in the authentication key store.
// Process tests spawn the probe program, which holds or contests the single-instance mark; environ
// is declared for posix_spawn.
extern char** environ;

namespace {

// ---- Log lines ------------------------------------------------------------------------------

// Log lines of the skin application, verbose ones included.
struct LogLines : interoptest::LogCapture {
  // Captures with kDebugFlagAllVerbose, so Has() can match verbose lines as well as ordinary ones.
  LogLines() : LogCapture(kDebugFlagAllVerbose) {}
};

// ---- Fake window table ----------------------------------------------------------------------

struct FakeWindow {
  // Set at creation to "window-N", where N is the number of windows made so far including this
  // one.
  std::string id;
  // Once set, FakeProcess returns false for this window, which the application treats as the
  // window having ended.
  bool finished = false;
  int closes = 0;
  // Stays -1 until FakeLoadConfig runs, so -1 means no configuration ever reached the window.
  int configItems = -1;
  std::string configUrl;
};

// Owns every window made since the last reset, so handles stay valid even after release. released
// and closed keep call order.
struct FakeWindows {
  std::vector<std::unique_ptr<FakeWindow>> all;
  std::vector<std::string> released;
  std::vector<std::string> closed;
  int initCalls = 0;
  int removeCalls = 0;
  // Result of Locate; set to false to act as if the running instance has no window to find.
  bool locateFinds = true;
};

// A function-local static, so plain function pointers in the table can reach it. SetUp assigns a
// fresh value, which destroys all windows owned by the previous test.
FakeWindows& Windows() {
  static FakeWindows windows;
  return windows;
}

// Every handle the application holds was produced by FakeCreate, so it is a FakeWindow pointer.
FakeWindow* AsWindow(void* handle) { return static_cast<FakeWindow*>(handle); }

bool FakeInit(const char*) {
  Windows().initCalls++;
  return true;
}
bool FakeRemove() {
  Windows().removeCalls++;
  return true;
}
bool FakeLocate() { return Windows().locateFinds; }
// The id counts from one: the third creation in a test yields "window-3". Ownership stays in all;
// the application gets only the raw pointer.
bool FakeCreate(void** window) {
  auto made = std::make_unique<FakeWindow>();
  made->id = "window-" + std::to_string(Windows().all.size() + 1);
  *window = made.get();
  Windows().all.push_back(std::move(made));
  return true;
}
// Records the configuration's item count and its "url" string into a 256-byte buffer, so tests can
// see what the application passed.
bool FakeLoadConfig(void* window, void* config) {
  int32_t count = 0;
  Dictionary_ItemGetCount(config, &count);
  AsWindow(window)->configItems = count;
  char url[256] = "";
  Dictionary_GetStringByKey(config, "url", url, sizeof(url));
  AsWindow(window)->configUrl = url;
  return true;
}
bool FakeGetInstanceId(void* window, char* buffer, int32_t size) {
  // Copies the id, cut to the caller's buffer size.
  String_CopyLength(buffer, AsWindow(window)->id.c_str(), size);
  return true;
}
// Reports the window as alive until a test marks it finished.
bool FakeProcess(void* window) { return !AsWindow(window)->finished; }
bool FakeClose(void* window) {
  AsWindow(window)->closes++;
  Windows().closed.push_back(AsWindow(window)->id);
  return true;
}
// Logs the id and clears the caller's handle. The FakeWindow stays in all, so tests can still
// index all[n] after release.
int32_t FakeRelease(void** window) {
  Windows().released.push_back(AsWindow(*window)->id);
  *window = nullptr;
  return 0;
}

// Every entry is filled, so window calls always reach these recorders until a test installs a null
// table.
constexpr SkinAppWindowInterface kFakeWindowTable = {
    .Init = FakeInit,
    .Remove = FakeRemove,
    .Locate = FakeLocate,
    .Create = FakeCreate,
    .LoadConfig = FakeLoadConfig,
    .GetInstanceId = FakeGetInstanceId,
    .Process = FakeProcess,
    .Close = FakeClose,
    .Release = FakeRelease,
};

// ---- Fake content services and workflow application -----------------------------------------

struct FakeContent {
  // Its address serves as the server handle given to the application.
  int server = 0;  // the handle points here
  // Gates FakeServerAddress: while false, the server reports no address.
  bool listening = false;
  // Counts request pool starts, so tests can tell a start that uses the pool from one that uses
  // the web server.
  int poolStarts = 0;
};

FakeContent& Content() {
  static FakeContent content;
  return content;
}

// Every created server is the same handle, &Content().server.
bool FakeServerCreate(void** server) {
  *server = &Content().server;
  return true;
}
bool FakeServerDelete(void** server) {
  *server = nullptr;
  return true;
}
// Fails until listening is set, then always gives one fixed loopback address. The content URL
// tests switch between these two cases.
bool FakeServerAddress(void*, char* buffer, int32_t size) {
  if (!Content().listening) return false;
  String_CopyLength(buffer, "http://127.0.0.1:4567/", size);
  return true;
}
bool FakePoolStart() {
  Content().poolStarts++;
  return true;
}
bool FakePoolStop() { return true; }

// Entries left null are ones the application must find missing. Tests expect it to log "... has no
// <name> installed" and fail when it needs one. Individual tests copy this table and fill in
// entries.
constexpr SkinAppContentInterface kFakeContentTable = {
    .WebServerCreate = FakeServerCreate,
    .WebServerDelete = FakeServerDelete,
    .WebServerStart = nullptr,
    .WebServerStop = nullptr,
    .WebServerProcess = nullptr,
    .WebServerIsRunning = nullptr,
    .WebServerIsOn = nullptr,
    .WebServerGetUseThread = nullptr,
    .WebServerSetUseThread = nullptr,
    .WebServerSetEnableChildAccess = nullptr,
    .WebServerGetAddressPath = FakeServerAddress,
    .WebServerSetExternallyAccessiblePaths = nullptr,
    .WebServerResetListenPorts = nullptr,
    .WebServerAddListenPort = nullptr,
    .WebServerGetFilterHandle = nullptr,
    .WebServerSetListenChangedCallback = nullptr,
    .HandlerSetSkinWebServerConfigHandle = nullptr,
    .RequestPoolStart = FakePoolStart,
    .RequestPoolStop = FakePoolStop,
};

// Records what the application asks of the workflow application's restart settings.
struct FakeWorkflowApp {
  int restartCalls = 0;
  bool restart = false;
  bool restartElevated = false;
  std::string restartPath;
  std::string restartArguments;
};

FakeWorkflowApp& WorkflowApp() {
  static FakeWorkflowApp app;
  return app;
}

bool FakeSetRestart(bool restart) {
  WorkflowApp().restartCalls++;
  WorkflowApp().restart = restart;
  return true;
}
bool FakeSetRestartElevated(bool elevated) {
  WorkflowApp().restartElevated = elevated;
  return true;
}
bool FakeSetRestartPath(const char* path) {
  WorkflowApp().restartPath = path;
  return true;
}
bool FakeSetRestartArguments(const char* text) {
  WorkflowApp().restartArguments = text;
  return true;
}
bool FakeAppendRestartArguments(const char* text) {
  std::string& arguments = WorkflowApp().restartArguments;
  // Adds a separating space only when arguments already exist: "" then "a" gives "a", then "b"
  // gives "a b".
  arguments += (arguments.empty() ? "" : " ") + std::string(text);
  return true;
}

// The certificate-store entries are null, so these tests never hand out a store through this
// table.
constexpr SkinAppWorkflowAppInterface kFakeWorkflowAppTable = {
    .SetRestart = FakeSetRestart,
    .SetRestartElevated = FakeSetRestartElevated,
    .SetRestartPath = FakeSetRestartPath,
    .SetRestartArguments = FakeSetRestartArguments,
    .AppendRestartArguments = FakeAppendRestartArguments,
    .DataStoreGetCertStore = nullptr,
    .DataStoreReleaseCertStore = nullptr,
};

// ---- Data store reader ----------------------------------------------------------------------

std::string g_dataStore;

// An empty g_dataStore means no store: it returns false with a null buffer and zero length.
// Otherwise it allocates a copy with new[] that includes the terminating zero, while the length
// leaves it out. For example, "abc" gives a 4-byte buffer and a length of 3.
bool FakeDataStoreGet(const char*, char** buffer, int32_t* length) {
  *buffer = nullptr;
  *length = 0;
  if (g_dataStore.empty()) return false;
  *buffer = new char[g_dataStore.size() + 1];
  memcpy(*buffer, g_dataStore.c_str(), g_dataStore.size() + 1);
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
bool FakeDataStoreRelease(const char*, char** buffer, int32_t* length) {
  // Frees with delete[], which pairs with the new[] in FakeDataStoreGet.
  delete[] * buffer;
  *buffer = nullptr;
  *length = 0;
  return true;
}

// ---- Fixture --------------------------------------------------------------------------------

bool MergeLoadedConfig(void* user, void* configDictionary) {
  // Overwrite mode lets each loaded configuration replace values already in the user dictionary,
  // which is config_ in these tests.
  return Dictionary_Merge(user, configDictionary, kDictionaryMergeOverwrite);
}

// MIME_Init runs once per process, although SetUp runs for every test.
void StartMimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { MIME_Init(); });
}

class SkinAppTest : public nativeuitest::NativeUIFixture {
 protected:
  // The recorder structs are reset and the tables installed before SkinApp_Init, so counts start
  // at zero and the new application sees these tables. The load callback is registered only once
  // init has succeeded.
  void SetUp() override {
    NativeUIFixture::SetUp();
    StartMimeOnce();
    SkinFile_Init();
    Windows() = FakeWindows();
    Content() = FakeContent();
    WorkflowApp() = FakeWorkflowApp();
    SkinApp_SetWindowInterface(&kFakeWindowTable);
    SkinApp_SetContentInterface(&kFakeContentTable);
    SkinApp_SetWorkflowAppInterface(&kFakeWorkflowAppTable);
    ASSERT_TRUE(Dictionary_Create(&config_));
    // As the workflow application's configuration: keys without regard to case.
    Dictionary_SetCaseSensitive(config_, false);
    ASSERT_TRUE(SkinApp_Init());
    ASSERT_TRUE(SkinApp_SetConfigLoadedCallback(config_, MergeLoadedConfig));
  }
  void TearDown() override {
    // The application is removed first, then the queue is flushed while the tables are still
    // installed. This way queued work, such as window closes, still reaches the recorders before
    // the tables are set to null.
    SkinApp_Remove();
    EventQueue_Flush(nullptr);
    SkinApp_SetWindowInterface(nullptr);
    SkinApp_SetContentInterface(nullptr);
    SkinApp_SetWorkflowAppInterface(nullptr);
    SkinApp_SetDataStoreReader(nullptr, nullptr);
    g_dataStore.clear();
    SkinFile_Remove();
    Dictionary_Release(&config_);
    NativeUIFixture::TearDown();
  }

  void SkinFile(const std::string& name, const std::string& content) { TestWriteFile(skin_.File(name), content); }
  // Short-circuits, so nothing is loaded when the folder cannot be attached.
  bool AttachAndLoad() { return SkinFile_Attach(skin_.path().c_str()) && SkinApp_LoadConfig(config_); }
  // Reads at most 255 characters. The buffer starts empty, so a path the call does not fill reads
  // as "".
  std::string Config(const char* path) {
    char text[256] = "";
    Dictionary_GetStringByPath(config_, path, text, sizeof(text));
    return text;
  }
  // Returns the new window's id, or "(refused)" when the application declines to open it.
  std::string OpenUrlWindow(const char* url) {
    char id[kInstanceIdSize] = "";
    return SkinApp_OpenWindowWithUrl(url, id, sizeof(id)) ? id : "(refused)";
  }

  TestTempDir skin_;
  void* config_ = nullptr;
};

// ---- Configuration --------------------------------------------------------------------------

struct ConfigCase {
  const char* label;
  const char* json;  // null: no app.json
  const char* yaml;  // null: no app.yaml
  bool loads;
  const char* name;     // the merged "name" when it loads
  const char* logLine;  // a line the load must log
};

// ConfigurationFromTheSkin runs each case on a fresh application and a folder holding only that
// case's documents.
constexpr ConfigCase kConfigCases[] = {
    {"app.json wins over app.yaml", R"({"name": "From JSON"})", "name: From YAML\n", true, "From JSON",
     "Opening deprecated app config app.json. Consider migrating to app.yaml."},
    {"app.yaml alone", nullptr, "name: From YAML\n", true, "From YAML", nullptr},
    {"neither opens", nullptr, nullptr, false, nullptr, "Unable to open app config (app.json or app.yaml)"},
    {"broken app.json is not replaced by app.yaml", R"({"name": )", "name: From YAML\n", false, nullptr,
     "Unable to parse app config (app.json)"},
    {"broken app.yaml", nullptr, "name: [unclosed\n", false, nullptr, "Unable to parse app config (app.yaml)"},
};

TEST_F(SkinAppTest, ConfigurationFromTheSkin) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.label);
    // The application and skin are torn down and both documents deleted, so nothing from the
    // previous case can satisfy this one.
    SkinApp_Remove();
    SkinFile_Remove();
    std::filesystem::remove(skin_.File("app.json"));
    std::filesystem::remove(skin_.File("app.yaml"));
    // Clears merged values from the previous case, so a name it left behind cannot pass this
    // case's check.
    Dictionary_Reset(config_);
    ASSERT_TRUE(SkinApp_Init());
    SkinApp_SetConfigLoadedCallback(config_, MergeLoadedConfig);
    if (c.json != nullptr) SkinFile("app.json", c.json);
    if (c.yaml != nullptr) SkinFile("app.yaml", c.yaml);
    SkinFile("keep", "");  // the folder stays a skin when both documents are absent
    // Created just before the load, so it holds only this case's lines.
    LogLines log;
    EXPECT_EQ(AttachAndLoad(), c.loads) << log.Text();
    if (c.loads) {
      EXPECT_EQ(Config("name"), c.name);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
    }
    // The deprecation notice may appear only when app.json exists.
    if (c.json == nullptr) {
      EXPECT_FALSE(log.Has("Opening deprecated app config")) << log.Text();
    }
  }
}

// Only CEF.Enabled is given, in mixed case. The name, startupWindowConfig, allowMultiple and the
// CEF native fallback therefore come from the values the application supplies on load.
TEST_F(SkinAppTest, DefaultsAreSetAndTheDocumentKeysIgnoreCase) {
  SkinFile("app.yaml", "CEF:\n  Enabled: true\n");
  ASSERT_TRUE(AttachAndLoad());
  EXPECT_EQ(Config("name"), "Tarnwell Host");
  EXPECT_EQ(Config("startupWindowConfig"), "main.json");
  EXPECT_TRUE(SkinApp_GetCEFEnabled()) << "\"CEF.Enabled\" is \"cef.enabled\"";
  // Starts at the opposite of the expected value, so a getter that does not write fails the check.
  bool fallback = true;
  EXPECT_TRUE(SkinApp_GetCEFNativeFallback(&fallback));
  EXPECT_FALSE(fallback);
  bool allowMultiple = true;
  EXPECT_TRUE(Dictionary_GetBooleanByPath(config_, "allowMultiple", &allowMultiple));
  EXPECT_FALSE(allowMultiple);
}

bool g_elevated = false;
// Reports g_elevated, so one test can run both elevated and unelevated.
bool FakeIsElevated(bool* elevated) {
  *elevated = g_elevated;
  return true;
}

// Elevated, the load succeeds with no restart request. Unelevated, the load fails and sets both
// restart and restartElevated on the workflow application.
TEST_F(SkinAppTest, RequiredElevationAsksTheWorkflowApplicationForAnElevatedRestart) {
  SkinFile("app.json", R"({"requiresElevated": true})");
  // Keeps the previous override so it can be put back after the loop.
  PlatformIsElevatedFunction saved = Platform_SetIsElevatedOverride(FakeIsElevated);
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    // Detached, so the next AttachAndLoad attaches and loads again.
    SkinFile_Remove();
    WorkflowApp() = FakeWorkflowApp();
    g_elevated = elevated;
    EXPECT_EQ(AttachAndLoad(), elevated);
    EXPECT_EQ(WorkflowApp().restart, !elevated);
    EXPECT_EQ(WorkflowApp().restartElevated, !elevated);
  }
  Platform_SetIsElevatedOverride(saved);
}

// The reader is installed but g_dataStore is empty, so the store reads as absent. The alert's
// informative text is the key "Host_DataStoreMissing".
TEST_F(SkinAppTest, MissingDataStoreRefusesStartUpWithItsMessage) {
  SkinFile("app.json", R"({"requiresDataStore": true})");
  SkinApp_SetDataStoreReader(FakeDataStoreGet, FakeDataStoreRelease);
  LogLines log;
  EXPECT_FALSE(AttachAndLoad());
  EXPECT_TRUE(log.Has("Required embedded datastore is missing")) << log.Text();
  ASSERT_EQ(nativeuitest::Fake().alerts.size(), 1u);
  EXPECT_EQ(nativeuitest::Fake().alerts[0].informativeText, "Host_DataStoreMissing");
}

// ---- Content URL ----------------------------------------------------------------------------

TEST_F(SkinAppTest, ContentUrlBeforeTheServerListensIsRandomAndKeptForTheRun) {
  std::string first = SkinApp_GetContentUrl();
  EXPECT_TRUE(std::regex_match(first, std::regex("https://[a-z2-7]{32}\\.skin/"))) << first;
  Content().listening = true;
  EXPECT_EQ(SkinApp_GetContentUrl(), first);
  EXPECT_TRUE(SkinApp_IsContentUrl((first + "index.html").c_str()));
  // The server's own address is not content while the random name is in use.
  EXPECT_FALSE(SkinApp_IsContentUrl("http://127.0.0.1:4567/index.html"));
  // Another run draws another name.
  SkinApp_Remove();
  ASSERT_TRUE(SkinApp_Init());
  // Listening is turned off again so the new run draws a fresh name instead of taking the server
  // address.
  Content().listening = false;
  EXPECT_NE(SkinApp_GetContentUrl(), first);
}

// The server listens before the first call, so the URL is its address, not a random name.
TEST_F(SkinAppTest, ContentUrlOfAListeningServerIsItsAddress) {
  Content().listening = true;
  EXPECT_STREQ(SkinApp_GetContentUrl(), "http://127.0.0.1:4567/");
}

// With trust checks off, the URL also carries skinserver, the percent-encoded address: ":" becomes
// %3A and "/" becomes %2F. With checks on, only window= is added.
TEST_F(SkinAppTest, WindowUrlCarriesTheWindowAndTheContentServer) {
  void* windowConfig = nullptr;
  Dictionary_Create(&windowConfig);
  Dictionary_SetStringByKey(windowConfig, "url", "{contentUrl}main.html");
  Content().listening = true;
  char url[1024] = "";
  Authenticate_SetEnabled(false);
  EXPECT_TRUE(SkinApp_GetWindowUrl(windowConfig, "w1", url, sizeof(url)));
  Authenticate_SetEnabled(true);
  EXPECT_STREQ(url, "http://127.0.0.1:4567/main.html?window=w1&skinserver=http%3A%2F%2F127.0.0.1%3A4567%2F");
  EXPECT_TRUE(SkinApp_GetWindowUrl(windowConfig, "w1", url, sizeof(url)));
  EXPECT_STREQ(url, "http://127.0.0.1:4567/main.html?window=w1");
  Dictionary_Release(&windowConfig);
}

// ---- Web server and start ------------------------------------------------------------------

struct FakeServerRun {
  int starts = 0;
  int stops = 0;
  int processes = 0;
  // The start has to call process at least this many times before the server reports running.
  int runningAfter = 3;  // IsRunning turns true after this many process calls
};

FakeServerRun& ServerRun() {
  static FakeServerRun run;
  return run;
}

bool FakeServerStart(void*) {
  ServerRun().starts++;
  return true;
}
bool FakeServerStop(void*) {
  ServerRun().stops++;
  return true;
}
bool FakeServerProcess(void*) {
  ServerRun().processes++;
  return true;
}
// True once the process count reaches runningAfter; with the default of 3, that is after the third
// call.
bool FakeServerIsRunning(void*) { return ServerRun().processes >= ServerRun().runningAfter; }
bool FakeServerUsesThread(void*) { return true; }

// StartWebServer(true) keeps calling process until the server reports running, which makes the
// count at least 3. It leaves the state at WAITFORSTART. Start(true) then moves the state to
// RUNNING without starting the request pool. A stop before any start succeeds without calling the
// server.
TEST_F(SkinAppTest, WebServerStartWaitsUntilTheServerRunsThenTheAppStarts) {
  SkinAppContentInterface table = kFakeContentTable;
  table.WebServerStart = FakeServerStart;
  table.WebServerStop = FakeServerStop;
  table.WebServerProcess = FakeServerProcess;
  table.WebServerIsRunning = FakeServerIsRunning;
  table.WebServerGetUseThread = FakeServerUsesThread;
  SkinApp_SetContentInterface(&table);
  ServerRun() = FakeServerRun();
  EXPECT_TRUE(SkinApp_StopWebServer()) << "nothing to stop before the server started";
  EXPECT_EQ(ServerRun().stops, 0);
  ASSERT_TRUE(SkinApp_StartWebServer(true));
  EXPECT_EQ(ServerRun().starts, 1);
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_WAITFORSTART);
  EXPECT_GE(ServerRun().processes, 3);
  ASSERT_TRUE(SkinApp_Start(true));
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_RUNNING);
  EXPECT_EQ(Content().poolStarts, 0) << "content comes from the server, not the request pool";
  EXPECT_TRUE(SkinApp_StopWebServer());
  EXPECT_EQ(ServerRun().stops, 1);
}

// Without WebServerStart, the start fails and logs the missing entry. Without any content table,
// Start(false) has no request pool. In both cases the state stays INIT.
TEST_F(SkinAppTest, WebServerStartWithoutAServerFailsClosed) {
  LogLines log;
  EXPECT_FALSE(SkinApp_StartWebServer(true));
  EXPECT_TRUE(log.Has("Skin content table has no WebServerStart installed")) << log.Text();
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_INIT);
  SkinApp_SetContentInterface(nullptr);
  EXPECT_FALSE(SkinApp_Start(false)) << "no request pool to serve the skin";
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_INIT);
}

// Start(true) in the INIT state trips the assertion that a server start must follow the waiting
// state.
TEST_F(SkinAppTest, StartingWithTheServerOutsideTheWaitingStateAborts) {
  EXPECT_DEATH(SkinApp_Start(true),
               "Assertion failed \\(!StartServer \\|\\| GlobalSkinApp.State == SKINAPP_STATE_WAITFORSTART\\) "
               "Tried to start app class while not in waiting state");
}

// ---- Local storage and locale documents -----------------------------------------------------

std::string g_localStorage;

// Expands only the macro named LocalStorage, ignoring case, into g_localStorage. Any other name
// returns false.
bool LocalStorageExpander(void*, const char* name, const char*, char* output, int32_t size) {
  if (!String_CompareWithoutCase(name, "LocalStorage")) return false;
  String_CopyLength(output, g_localStorage.c_str(), size);
  return true;
}

// Creation makes the nested storage/pages folders. RemoveLocalStorage succeeds yet keeps the files
// until SetRemoveLocalStorage(true); after that, the whole folder is gone. The saved expander is
// restored at the end.
TEST_F(SkinAppTest, LocalStorageIsMadeAndRemovedOnlyWhenAsked) {
  TestTempDir home;
  g_localStorage = home.File("storage/pages");
  StringExpandCallback saved = String_GetDefaultExpander(kStringExpanderSocketSlot);
  String_SetDefaultExpander(kStringExpanderSocketSlot, LocalStorageExpander);
  EXPECT_TRUE(SkinApp_CreateLocalStorage());
  EXPECT_TRUE(std::filesystem::is_directory(g_localStorage));
  TestWriteFile(g_localStorage + "/item", "kept");
  EXPECT_TRUE(SkinApp_RemoveLocalStorage());
  EXPECT_TRUE(std::filesystem::exists(g_localStorage + "/item")) << "removal was not asked for";
  SkinApp_SetRemoveLocalStorage(true);
  EXPECT_TRUE(SkinApp_RemoveLocalStorage());
  EXPECT_FALSE(std::filesystem::exists(g_localStorage));
  String_SetDefaultExpander(kStringExpanderSocketSlot, saved);
}

// The HTTP request class learns from the application where a page's relative downloads go.
TEST_F(SkinAppTest, RelativeDownloadsOfPagesGoToTheLocalStorage) {
  TestTempDir home;
  g_localStorage = home.File("storage/pages");
  StringExpandCallback saved = String_GetDefaultExpander(kStringExpanderSocketSlot);
  String_SetDefaultExpander(kStringExpanderSocketSlot, LocalStorageExpander);
  void* request = nullptr;
  ASSERT_TRUE(HttpRequest_Create(&request));
  // A relative file name is refused while the storage folder does not exist. After creation it
  // becomes the storage path joined with "/file.bin".
  EXPECT_FALSE(HttpRequest_SetFileName(request, "file.bin")) << "no local storage yet";
  ASSERT_TRUE(SkinApp_CreateLocalStorage());
  EXPECT_TRUE(HttpRequest_SetFileName(request, "file.bin"));
  EXPECT_EQ(std::string(HttpRequest_GetFileNamePtr(request)), g_localStorage + "/file.bin");
  HttpRequest_Release(&request);
  String_SetDefaultExpander(kStringExpanderSocketSlot, saved);
}

// XDG_RUNTIME_DIR points at temporary, and the test expects the log to move there. The log starts
// inside the storage folder. When the folder is removed, the log moves to temporary/pages.log,
// keeps what was written before and receives later lines. The child prints its findings to stderr
// and ends with _exit.
TEST_F(SkinAppTest, LogInsideTheRemovedStorageMovesToTheTemporaryDirectoryAndGoesOn) {
  TestTempDir home;
  TestTempDir temporary;
  g_localStorage = home.File("storage");
  // The process's log file is changed, so this runs in a child.
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", temporary.path().c_str(), 1);
        String_SetDefaultExpander(kStringExpanderSocketSlot, LocalStorageExpander);
        bool made = SkinApp_CreateLocalStorage();
        std::string logPath = g_localStorage + "/pages.log";
        Debug_SetFlags(Debug_Flags() | kDebugFlagLogFile);
        Log_SetFilename(logPath.c_str());
        Log_Info("written before the move");
        SkinApp_SetRemoveLocalStorage(true);
        bool removed = SkinApp_RemoveLocalStorage();
        Log_Info("written after the move");
        char now[1024] = "";
        Log_GetFilename(now, sizeof(now));
        std::string moved = temporary.File("pages.log");
        std::string text = TestReadFile(moved);
        bool ok = made && removed && !std::filesystem::exists(g_localStorage) && moved == now &&
                  text.find("written before the move") != std::string::npos &&
                  text.find("written after the move") != std::string::npos;
        fprintf(stderr, "made %d removed %d now %s text [%s]\n", made, removed, now, text.c_str());
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With no expander in the slot, {LocalStorage} stays unresolved, so creation is refused and the
// macro is named in the log.
TEST_F(SkinAppTest, LocalStorageWithoutItsMacroIsRefused) {
  StringExpandCallback saved = String_GetDefaultExpander(kStringExpanderSocketSlot);
  String_SetDefaultExpander(kStringExpanderSocketSlot, nullptr);
  LogLines log;
  EXPECT_FALSE(SkinApp_CreateLocalStorage());
  EXPECT_TRUE(log.Has("Local storage directory unknown ({LocalStorage})")) << log.Text();
  String_SetDefaultExpander(kStringExpanderSocketSlot, saved);
}

// One locale document is YAML and the other JSON, each under locale/. The skin is attached, then
// localization is initialized, then the application is initialized again, so the new application
// starts with both ready. Each language then gives its own greeting.
TEST_F(SkinAppTest, LocaleDocumentsComeFromTheSkinReadByTheirType) {
  SkinFile("locale/de.yaml", "Greeting: Hallo\n");
  SkinFile("locale/fr.json", R"({"Greeting": "Bonjour"})");
  ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
  SkinApp_Remove();
  ASSERT_TRUE(L10N_Init());
  ASSERT_TRUE(SkinApp_Init());
  char text[64] = "";
  for (auto [language, greeting] : {std::pair{"de", "Hallo"}, std::pair{"fr", "Bonjour"}}) {
    SCOPED_TRACE(language);
    L10N_SetLanguage(language);
    EXPECT_TRUE(SkinApp_LocalizeString("Greeting", text, sizeof(text)));
    EXPECT_STREQ(text, greeting);
  }
  L10N_Remove();
}

TEST_F(SkinAppTest, DevelopmentServerReplacesTheContentUrlWhenTrustChecksAreOff) {
  // The switch is read once per process, so the reading happens in a child of its own.
  EXPECT_EXIT(
      {
        Authenticate_SetEnabled(false);
        CommandLine_Append("--devserver=http://127.0.0.1:3000/");
        char expanded[256] = "";
        SkinApp_ExpandString("{contentUrl}main.html", expanded, sizeof(expanded));
        bool ok = String_Compare(SkinApp_GetDevServer(), "http://127.0.0.1:3000") &&
                  String_Compare(expanded, "http://127.0.0.1:3000/main.html") &&
                  SkinApp_IsDevServer("http://127.0.0.1:3000/app.js") && !SkinApp_IsDevServer("http://127.0.0.1:3001/");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // With trust checks on, the same switch is ignored, and the development server reads as empty.
  EXPECT_EXIT(
      {
        Authenticate_SetEnabled(true);
        CommandLine_Append("--devserver=http://127.0.0.1:3000/");
        _exit(SkinApp_GetDevServer()[0] == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Web server configuration ---------------------------------------------------------------

struct FakeServerConfig {
  std::vector<int32_t> ports;
  int resets = 0;
  bool externalPaths = false;
  bool handlerConfig = false;
};

FakeServerConfig& ServerConfig() {
  static FakeServerConfig config;
  return config;
}

// Clears the recorded ports, so the list holds only what follows the latest reset.
bool FakeResetPorts(void*) {
  ServerConfig().resets++;
  ServerConfig().ports.clear();
  return true;
}
bool FakeAddPort(void*, int32_t port) {
  ServerConfig().ports.push_back(port);
  return true;
}
bool FakeExternalPaths(void*, void* paths) {
  ServerConfig().externalPaths = Dictionary_ContainsKey(paths, "/downloads/*");
  return true;
}
// Records whether the handler's configuration includes the "oauth" section.
bool FakeHandlerConfig(void* config) {
  ServerConfig().handlerConfig = Dictionary_ContainsKey(config, "oauth");
  return true;
}

// The ports are reset once, then only the whole numbers 8080 and 9092 are added; the string "9090"
// and the value 9091.5 are skipped. Then the base table, which lacks the external-path entry,
// makes the same document fail to load.
TEST_F(SkinAppTest, WebServerSettingsGoToTheServerAndTheContentHandler) {
  SkinFile("app.json", R"({"webServer": {"listenPort": [8080, "9090", 9091.5, 9092],
                             "externalPaths": {"/downloads/*": true}, "oauth": {"redirectUrl": "/done"}}})");
  ServerConfig() = FakeServerConfig();
  SkinAppContentInterface table = kFakeContentTable;
  table.WebServerResetListenPorts = FakeResetPorts;
  table.WebServerAddListenPort = FakeAddPort;
  table.WebServerSetExternallyAccessiblePaths = FakeExternalPaths;
  table.HandlerSetSkinWebServerConfigHandle = FakeHandlerConfig;
  SkinApp_SetContentInterface(&table);
  ASSERT_TRUE(AttachAndLoad());
  EXPECT_EQ(ServerConfig().resets, 1);
  EXPECT_EQ(ServerConfig().ports, (std::vector<int32_t>{8080, 9092})) << "only whole numbers are ports";
  EXPECT_TRUE(ServerConfig().externalPaths);
  EXPECT_TRUE(ServerConfig().handlerConfig);

  // Settings no installed module can take refuse the start-up.
  SkinApp_SetContentInterface(&kFakeContentTable);
  SkinFile_Remove();
  LogLines log;
  EXPECT_FALSE(AttachAndLoad());
  EXPECT_TRUE(log.Has("Skin content table has no WebServerSetExternallyAccessiblePaths installed")) << log.Text();
}

// ---- Windows --------------------------------------------------------------------------------

TEST_F(SkinAppTest, SecondWindowIsRefusedWhenMultipleWindowsAreOff) {
  // second.json is in the skin, so its refusal comes from the window limit, not from a missing
  // document.
  SkinFile("second.json", R"({"url": "second.html"})");
  ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
  SkinApp_SetAllowMultipleWindows(false);
  EXPECT_EQ(OpenUrlWindow("first.html"), "window-1");
  EXPECT_EQ(OpenUrlWindow("again.html"), "(refused)");
  // Starts non-empty to show that a refused open clears the caller's id to "".
  char id[kInstanceIdSize] = "unchanged";
  EXPECT_FALSE(SkinApp_OpenWindow("second.json", id, sizeof(id)));
  EXPECT_STREQ(id, "");
  EXPECT_EQ(Windows().all.size(), 1u) << "nothing was created for the refused windows";
  EXPECT_EQ(SkinApp_GetWindowCount(), 1);
  SkinApp_SetAllowMultipleWindows(true);
  EXPECT_EQ(OpenUrlWindow("again.html"), "window-2");
}

// Start(false) starts the request pool once. Two windows finish together, yet each pass releases
// only one. When window-1 goes, window-2 becomes the main window. After the last window finishes,
// Process returns false and the state is DONE.
TEST_F(SkinAppTest, WindowsFinishingInOnePassAreRemovedOverTwoPasses) {
  for (const char* url : {"a.html", "b.html", "c.html"}) OpenUrlWindow(url);
  ASSERT_TRUE(SkinApp_Start(false));
  EXPECT_EQ(Content().poolStarts, 1);
  EXPECT_TRUE(SkinApp_IsMainWindow("window-1"));
  Windows().all[0]->finished = true;
  Windows().all[1]->finished = true;
  EXPECT_TRUE(SkinApp_Process());
  EXPECT_EQ(Windows().released, std::vector<std::string>{"window-1"});
  EXPECT_EQ(SkinApp_GetWindowCount(), 2);
  EXPECT_TRUE(SkinApp_IsMainWindow("window-2"));
  EXPECT_TRUE(SkinApp_Process());
  EXPECT_EQ(Windows().released, (std::vector<std::string>{"window-1", "window-2"}));
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_RUNNING);
  EXPECT_TRUE(SkinApp_Process()) << "an unfinished window keeps the application going";
  Windows().all[2]->finished = true;
  EXPECT_FALSE(SkinApp_Process());
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_DONE);
  EXPECT_FALSE(SkinApp_IsRunning());
}

struct WindowDocumentCase {
  const char* label;
  const char* name;
  const char* content;  // null: not in the skin
  bool opens;
  // -1 when no window should be created, matching FakeWindow's value for "never loaded".
  int configItems;
  const char* logLine;
};

// Documents other than JSON or YAML still open, with an empty configuration of 0 items.
constexpr WindowDocumentCase kWindowDocumentCases[] = {
    {"JSON", "main.json", R"({"url": "main.html", "title": "Main"})", true, 2, nullptr},
    {"YAML", "main.yaml", "url: main.html\n", true, 1, nullptr},
    {"neither JSON nor YAML gives an empty configuration", "main.txt", "url: main.html\n", true, 0, nullptr},
    {"missing", "absent.json", nullptr, false, -1, "Unable to open window config (absent.json)"},
    {"broken", "broken.json", R"({"url": )", false, -1, "Unable to parse window config (broken.json)"},
};

// Every document is written before the single attach, and each name is then opened in turn. A
// failed open must leave the window count unchanged.
TEST_F(SkinAppTest, WindowDocumentsAreReadByTheirType) {
  for (const WindowDocumentCase& c : kWindowDocumentCases) {
    if (c.content != nullptr) SkinFile(c.name, c.content);
  }
  ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
  for (const WindowDocumentCase& c : kWindowDocumentCases) {
    SCOPED_TRACE(c.label);
    size_t before = Windows().all.size();
    LogLines log;
    char id[kInstanceIdSize] = "";
    EXPECT_EQ(SkinApp_OpenWindow(c.name, id, sizeof(id)), c.opens) << log.Text();
    if (c.opens) {
      ASSERT_EQ(Windows().all.size(), before + 1);
      EXPECT_EQ(Windows().all.back()->configItems, c.configItems);
      EXPECT_EQ(id, Windows().all.back()->id);
    } else {
      EXPECT_EQ(Windows().all.size(), before);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
    }
  }
}

// CloseAllWindows only queues the closes. Flushing the queue closes them from the most recent to
// the first.
TEST_F(SkinAppTest, CloseAllWindowsRunsFromTheQueueTailFirst) {
  for (const char* url : {"a.html", "b.html", "c.html"}) OpenUrlWindow(url);
  EXPECT_TRUE(SkinApp_CloseAllWindows());
  EXPECT_TRUE(Windows().closed.empty()) << "closing waits for the main queue";
  EventQueue_Flush(nullptr);
  EXPECT_EQ(Windows().closed, (std::vector<std::string>{"window-3", "window-2", "window-1"}));
}

// With no window table, opening fails on the missing Create entry, and the single-instance check
// fails on the missing Init entry.
TEST_F(SkinAppTest, EmptyWindowTableFailsClosed) {
  SkinApp_SetWindowInterface(nullptr);
  LogLines log;
  EXPECT_EQ(OpenUrlWindow("a.html"), "(refused)");
  EXPECT_TRUE(log.Has("Skin window table has no Create installed")) << log.Text();
  EXPECT_FALSE(SkinApp_CheckForSingleInstance(nullptr));
  EXPECT_TRUE(log.Has("Skin window table has no Init installed")) << log.Text();
}

// The flag is acted on during Process, which queues the close-all. The flush then closes the
// window.
TEST_F(SkinAppTest, ShutdownRequestBecomesCloseAllAtTheNextPass) {
  OpenUrlWindow("a.html");
  ASSERT_TRUE(SkinApp_Start(false));
  SkinApp_SetShutdown(true);
  EXPECT_TRUE(SkinApp_Process());
  EventQueue_Flush(nullptr);
  EXPECT_EQ(Windows().closed, std::vector<std::string>{"window-1"});
}

// ---- Workflow application shutdown ----------------------------------------------------------

TEST_F(SkinAppTest, ForcedShutdownSetsTheRestartAndClosesAllWindows) {
  OpenUrlWindow("a.html");
  OpenUrlWindow("b.html");
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "restart", true);
  Dictionary_SetBooleanByKey(info, "restartElevated", true);
  Dictionary_SetStringByKey(info, "restartPath", "/opt/tarnwell/host");
  Dictionary_SetStringByKey(info, "restartArguments", "--skin=x");
  Dictionary_SetBooleanByKey(info, "selfUpdate", true);
  Dictionary_SetBooleanByKey(info, "removeLocalStorage", true);

  // Without "force" the request is not the application's to act on.
  NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, info);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(WorkflowApp().restartCalls, 0);
  EXPECT_TRUE(Windows().closed.empty());

  Dictionary_SetBooleanByKey(info, "force", true);
  NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, info);
  Dictionary_Release(&info);
  EXPECT_TRUE(WorkflowApp().restart);
  EXPECT_TRUE(WorkflowApp().restartElevated);
  EXPECT_EQ(WorkflowApp().restartPath, "/opt/tarnwell/host");
  EXPECT_EQ(WorkflowApp().restartArguments, "--skin=x --debugfileid=selfupdate --wfselfupdate");
  bool remove = false;
  EXPECT_TRUE(SkinApp_GetRemoveLocalStorage(&remove));
  EXPECT_TRUE(remove);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(Windows().closed, (std::vector<std::string>{"window-2", "window-1"}));
}

// ---- Data store -----------------------------------------------------------------------------

constexpr const char kDataStoreKey[] = "c2tpbmFwcCB0ZXN0IGtleSBvZiB0aGlydHktdHdvIGI=";

// SetUp decodes the key into a certificate-store key and adds it to authentication's key store
// table under "skinDataStore", the name app.json gives as dataStorePublicKey. Reads go through
// FakeDataStoreGet.
class SkinAppDataStoreTest : public SkinAppTest {
 protected:
  void SetUp() override {
    SkinAppTest::SetUp();
    ASSERT_TRUE(Authenticate_Init());
    CertStoreKey_Create(&keyStore_);
    ASSERT_TRUE(CertStoreKey_Decode(keyStore_, kDataStoreKey));
    CertStoreInterfaceStruct* store = CertStoreKey_GetInterfaceHandle(keyStore_);
    ASSERT_TRUE(CertStoreTable_Add(Authenticate_GetKeyStoreTableHandle(), "skinDataStore", true, store));
    CertStoreInterface_Release(&store);
    SkinApp_SetDataStoreReader(FakeDataStoreGet, FakeDataStoreRelease);
  }
  // Undoes SetUp in reverse order before the base fixture tears down.
  void TearDown() override {
    CertStoreKey_Release(&keyStore_);
    Authenticate_Remove();
    SkinAppTest::TearDown();
  }

  // A data store signed with the key (HS256), its payload the JSON text with "nbf" (a minute ago) and
  // "exp" added.
  std::string Signed(const std::string& payloadJson, double expiresIn) {
    void* payload = nullptr;
    Dictionary_Create(&payload);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, payload);
    EXPECT_TRUE(JSON_LoadBuffer(json, payloadJson.data(), static_cast<int32_t>(payloadJson.size())));
    void* root = payload;
    // The top-level object sits under the dictionary's root entry, so nbf and exp are set on that
    // object.
    Dictionary_SkipRoot(payload, &root);
    // nbf a minute in the past makes the token valid at once.
    Dictionary_SetFloat64ByPath(root, "nbf", static_cast<double>(time(nullptr)) - 60);
    // A negative expiresIn gives an expired token: -3600 sets exp one hour ago.
    Dictionary_SetFloat64ByPath(root, "exp", static_cast<double>(time(nullptr)) + expiresIn);
    std::string key = "skinapp test key of thirty-two b";
    char text[4096] = "";
    // Signs with HS256 and this 32-byte secret into a 4096-byte buffer.
    JWS_KeyEncode(json, nullptr, kJWSAlgorithmHS256, key.data(), static_cast<int32_t>(key.size()), text, sizeof(text));
    JSON_Release(&json);
    Dictionary_Release(&payload);
    return text;
  }
  // Copies exactly length bytes, checks the terminating zero after them, then releases the store
  // and checks that the buffer and length were cleared. Returns "" when nothing was given.
  std::string PagesText(bool* got) {
    char* buffer = nullptr;
    int32_t length = 0;
    *got = SkinApp_GetDataStore(&buffer, &length);
    if (!*got) return "";
    std::string text(buffer, static_cast<size_t>(length));
    EXPECT_EQ(buffer[length], 0) << "a terminating zero follows the text";
    SkinApp_ReleaseDataStore(&buffer, &length);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
    return text;
  }

  void* keyStore_ = nullptr;
};

// The data value is handed out as compact JSON: a list keeps its square brackets, an object its
// braces, and an empty list reads "[]".
TEST_F(SkinAppDataStoreTest, DataListIsGivenInSquareBrackets) {
  SkinFile("app.json", R"({"dataStorePublicKey": "skinDataStore"})");
  ASSERT_TRUE(AttachAndLoad());
  g_dataStore = Signed(R"({"data": ["alpha", "beta"]})", 3600);
  bool got = false;
  EXPECT_EQ(PagesText(&got), R"(["alpha","beta"])");
  EXPECT_TRUE(got);
  g_dataStore = Signed(R"({"data": {"kind": "trial"}})", 3600);
  EXPECT_EQ(PagesText(&got), R"({"kind":"trial"})");
  g_dataStore = Signed(R"({"data": []})", 3600);
  EXPECT_EQ(PagesText(&got), "[]");
}

// An expired token and plain unsigned JSON are both refused, with the same log line.
TEST_F(SkinAppDataStoreTest, ExpiredOrUnsignedDataStoreIsRefused) {
  SkinFile("app.json", R"({"dataStorePublicKey": "skinDataStore"})");
  ASSERT_TRUE(AttachAndLoad());
  for (const std::string& store : {Signed(R"({"data": ["alpha"]})", -3600), std::string(R"({"data": ["alpha"]})")}) {
    g_dataStore = store;
    LogLines log;
    bool got = true;
    PagesText(&got);
    EXPECT_FALSE(got);
    EXPECT_TRUE(log.Has("Failed to authenticate datastore (it is either not a JWS or has expired)")) << log.Text();
  }
}

// Without dataStorePublicKey, nothing is verified, and the stored bytes pass through unchanged.
TEST_F(SkinAppDataStoreTest, WithoutVerificationTheRawBytesAreGiven) {
  SkinFile("app.json", "{}");
  ASSERT_TRUE(AttachAndLoad());
  EXPECT_FALSE(SkinApp_ShouldAuthenticateDataStore());
  g_dataStore = "raw store text";
  bool got = false;
  EXPECT_EQ(PagesText(&got), "raw store text");
  EXPECT_TRUE(got);
}

// ---- Single-instance messages in this process -----------------------------------------------

struct MessageCase {
  const char* label;
  std::string bytes;
  bool delivered;
};

// Refused cases cover a UTF-8 lead byte with no continuation, JSON cut short, and a top-level
// list. Bytes after a zero are not read, so an object followed by a zero and junk is delivered. A
// WARNING appears only for refused messages.
TEST_F(SkinAppTest, OnlyWholeJsonObjectsReachPages) {
  const std::vector<MessageCase> cases = {
      {"object", R"({"args": ["--open=tarnwell://x", "--name=Zoë"]})", true},
      {"cut inside a character", "{\"args\": [\"--name=Zo\xC3", false},
      {"cut inside the JSON", R"({"args": ["--open)", false},
      {"not an object", R"(["--open"])", false},
      {"text after a terminator is not read", std::string(R"({"args": []})") + '\0' + "junk", true},
  };
  char instanceId[kInstanceIdSize] = "";
  SkinApp_GetInstanceId(instanceId, sizeof(instanceId));
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.label);
    notificationtest::Recorder recorder("SkinApp", {"NewCommandLine"}, instanceId);
    LogLines log;
    EXPECT_EQ(SkinApp_OnNewInstanceDataReceived(nullptr, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.delivered);
    // Notifications are processed and the queue flushed before counting, so a delivered message
    // has reached the recorder.
    NotificationCenter_Process();
    EventQueue_Flush(nullptr);
    EXPECT_EQ(recorder.Count("NewCommandLine"), c.delivered ? 1 : 0);
    EXPECT_EQ(log.Has("WARNING"), !c.delivered) << log.Text();
    if (!c.delivered) {
      EXPECT_TRUE(log.Has("Refused single instance message")) << log.Text();
    }
  }
}

// The 11-byte prefix plus 52 x's makes 63 bytes. The 2-byte é would straddle the 64-byte limit, so
// the quote stops before it, and the log shows only the head and a newline.
TEST_F(SkinAppTest, RefusedMessageIsQuotedCutOnACharacterBoundary) {
  // 63 bytes, then a two-byte character across the 64-byte quote limit.
  std::string head = "{\"args\": [\"" + std::string(63 - 11, 'x');
  ASSERT_EQ(head.size(), 63u);
  std::string message = head + "\xC3\xA9" + "\"";  // the list and object are never closed
  LogLines log;
  EXPECT_FALSE(SkinApp_OnNewInstanceDataReceived(nullptr, message.data(), static_cast<int32_t>(message.size())));
  EXPECT_TRUE(log.Has("not a JSON object): " + head + "\n")) << log.Text();
}

// A single argument of 4107 characters makes the message too long, so it is refused whole and
// never sent in part.
TEST_F(SkinAppTest, MessageThatDoesNotFitIsRefusedWhole) {
  void* args = nullptr;
  Dictionary_Create(&args);
  Dictionary_AddString(args, nullptr, ("--note=" + std::string(4100, 'x')).c_str(), nullptr);
  LogLines log;
  EXPECT_FALSE(SkinApp_SendSingleInstanceMessage(args));
  EXPECT_TRUE(log.Has("Single instance message too long")) << log.Text();
  Dictionary_Release(&args);
}

// ---- Real processes -------------------------------------------------------------------------

// A child program with its standard output on a pipe, ended and reaped by the destructor.
class Child {
 public:
  // The pipe is close-on-exec. The dup2 action makes a copy on the child's standard output without
  // that flag, so the child keeps only its stdout end. If the pipe fails, the object stays with no
  // process and no output.
  explicit Child(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // argv[0] is the program's path, and the child inherits this process's environment. A failed
    // spawn leaves pid_ at -1.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so reads see end-of-file once the child's output closes.
    close(pipeEnds[1]);
    output_ = pipeEnds[0];
  }
  // A child not yet reaped is killed and waited for, so no probe outlives its test.
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or "(none)" when none came within the time.
  std::string ReadLine(int timeoutMs = 20000) {
    for (int waited = 0; waited <= timeoutMs;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd entry{output_, POLLIN, 0};
      if (poll(&entry, 1, 50) > 0) {
        char block[512];
        ssize_t count = read(output_, block, sizeof(block));
        if (count <= 0) return "(none)";
        pending_.append(block, static_cast<size_t>(count));
      } else {
        waited += 50;
      }
    }
    return "(none)";
  }
  // The wait status once it has ended within the time; -1 while it runs.
  int WaitEnd(int timeoutMs = 20000) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }
  // Any nonzero waitpid result, whether a reaped child or an error, counts as ended.
  bool Running() {
    int status = 0;
    if (ended_ || waitpid(pid_, &status, WNOHANG) != 0) {
      ended_ = true;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool ended_ = false;
};

// A skin whose application name is this test's own, so parallel runs never share a mark.
std::string WriteProbeSkin(const TestTempDir& folder, const std::string& extra) {
  // The pid plus a counter makes names unique across processes and calls: the second call in pid
  // 4242 gives "skinapp-test-4242-2". The extra text is spliced in before the closing brace, so it
  // must begin with a comma.
  static int counter = 0;
  std::string name = "skinapp-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  TestWriteFile(folder.File("app.json"), R"({"name": ")" + name + R"(", "singleInstanceTimeout": 1)" + extra + "}");
  return folder.path();
}

// The holder reports "holding". The second instance reports "refused" and exits with 0. The holder
// then prints each handed-over argument, with its UTF-8 intact, and "end" before exiting with 0.
TEST(SkinAppProcesses, SecondInstanceHandsItsCommandLineToTheFirst) {
  TestTempDir skin;
  std::string skinPath = WriteProbeSkin(skin, "");
  Child first({TARNWELL_SKINAPP_PROBE, "hold", skinPath});
  ASSERT_EQ(first.ReadLine(), "holding");
  Child second({TARNWELL_SKINAPP_PROBE, "second", skinPath, "--open=tarnwell://launch", "--name=Zo\xC3\xAB"});
  EXPECT_EQ(second.ReadLine(), "refused");
  int secondStatus = second.WaitEnd();
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
  EXPECT_EQ(first.ReadLine(), "args --open=tarnwell://launch");
  EXPECT_EQ(first.ReadLine(), "args --name=Zo\xC3\xAB");
  EXPECT_EQ(first.ReadLine(), "end");
  int firstStatus = first.WaitEnd();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
}

TEST(SkinAppProcesses, KillOtherInstancesEndsOnlyProcessesOfThisVeryFile) {
  TestTempDir programs;
  TestTempDir skin;
  // Copies of the probe, so no other test's probe is ours: "probe" is this test's program, and
  // "probe-other" another program whose path begins with ours.
  std::string ours = programs.File("probe");
  std::string other = ours + "-other";
  // Owner permissions are added to the copies so they can be run.
  std::filesystem::copy_file(TARNWELL_SKINAPP_PROBE, ours);
  std::filesystem::copy_file(TARNWELL_SKINAPP_PROBE, other);
  for (const std::string& path : {ours, other})
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  std::string skinPath = WriteProbeSkin(skin, R"(, "killOtherInstances": true)");

  Child holder({ours, "hold", skinPath});
  ASSERT_EQ(holder.ReadLine(), "holding");
  Child bystander({other, "sleep"});
  ASSERT_EQ(bystander.ReadLine(), "sleeping");

  // The newcomer, run from the same file as the holder, ends the holder with SIGKILL and then
  // reports holding the mark. The program whose path only begins with ours keeps running.
  Child newcomer({ours, "check", skinPath});
  EXPECT_EQ(newcomer.ReadLine(), "holding") << "the mark is taken over once the holder is gone";
  int newcomerStatus = newcomer.WaitEnd();
  EXPECT_TRUE(WIFEXITED(newcomerStatus) && WEXITSTATUS(newcomerStatus) == 0) << newcomerStatus;

  int holderStatus = holder.WaitEnd();
  EXPECT_TRUE(WIFSIGNALED(holderStatus) && WTERMSIG(holderStatus) == SIGKILL) << holderStatus;
  EXPECT_TRUE(bystander.Running()) << "a program whose path only begins with ours is left alone";
}

// The refusing side in this process, against a probe that holds the mark.
int g_informCalls = 0;
// Counts calls and always fails, so the test reaches the path where informing the running instance
// does not work.
bool InformFails() {
  g_informCalls++;
  return false;
}

// Platform_Init runs once per process.
void StartPlatformOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Platform_Init(); });
}

// The probe holds the mark for the same application name that this process loads. Locate finds no
// window and informing fails once. The check then refuses after logging each step and showing one
// alert keyed "Host_SingleInstance". Init is called exactly once.
TEST_F(SkinAppTest, RunningInstanceWithoutAWindowShowsTheMessageAndIsInformed) {
  StartPlatformOnce();
  TestTempDir holderSkin;
  std::string skinPath = WriteProbeSkin(holderSkin, "");
  Child holder({TARNWELL_SKINAPP_PROBE, "hold", skinPath});
  ASSERT_EQ(holder.ReadLine(), "holding");
  SkinFile("app.json", TestReadFile(holderSkin.File("app.json")));
  ASSERT_TRUE(AttachAndLoad());
  Windows().locateFinds = false;
  g_informCalls = 0;
  LogLines log;
  EXPECT_FALSE(SkinApp_CheckForSingleInstance(InformFails));
  EXPECT_EQ(g_informCalls, 1);
  for (const char* line :
       {"Another instance of this application is open (", "Locating window of opened instance of this application",
        "Please close all instances of this application and rerun", "Unable to inform another open instance"}) {
    EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
  }
  ASSERT_EQ(nativeuitest::Fake().alerts.size(), 1u);
  EXPECT_EQ(nativeuitest::Fake().alerts[0].informativeText, "Host_SingleInstance");
  EXPECT_EQ(Windows().initCalls, 1);
}

// With allowMultipleInstances, the check passes without creating a mark, so no singleton name can
// be read back.
TEST_F(SkinAppTest, MultipleInstancesSkipTheMark) {
  SkinFile("app.json", R"({"name": "skinapp-test-never-marked", "allowMultipleInstances": true})");
  ASSERT_TRUE(AttachAndLoad());
  EXPECT_TRUE(SkinApp_CheckForSingleInstance(InformFails));
  char name[64] = "";
  EXPECT_FALSE(Platform_SingletonGetName(name, sizeof(name))) << "no mark was made";
}

}  // namespace
