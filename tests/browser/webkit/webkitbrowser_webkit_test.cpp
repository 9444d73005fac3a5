// The WebKitGTK engine in real skin windows under Xvfb: a skin page served by the loopback skin
// server creates a script object over the instances end point and receives its callbacks intact;
// developer tools, mouse presses, HTTP Basic challenges, alerts, and pages of other origins. One
// web context serves every test of the binary: WebKit starts its processes once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "browser/linux/skinwindow-gtk.h"
#include "browser/linux/webkitbrowser.h"
#include "browser/skinwindow.h"
#include "browser/webbrowser.h"
#include "core/linux/asyncsocket.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/credentialbroker.h"
#include "engine/workflowapp.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinwebserver.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"

namespace {

constexpr char kFixturePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title></head>
<body style="margin:0">
<div style="position:absolute;left:0;top:0;width:300px;height:200px;background:#36c"></div>
<script>
window.received = [];
window.texts = [];
window.presses = [];
function DispatchInteropCallback(id, batch) {
  window.texts.push(id + '|' + batch);
  try {
    for (const call of JSON.parse(batch)) window.received.push(call.payload);
  } catch (error) {
  }
}
document.addEventListener('mousedown', e => window.presses.push(e.button + ':' + e.clientX + ',' + e.clientY));
const windowId = new URLSearchParams(location.search).get('window');
async function instances(path, body) {
  const answer = await fetch('instances/' + path, {method: 'POST', body: body});
  return {status: answer.status, text: await answer.text()};
}
window.bridge = async function (payload) {
  const created = await instances('', JSON.stringify({typename: 'Test.Echo', window: windowId}));
  if (created.status != 201) return 'create ' + created.status;
  const called = await instances(created.text, JSON.stringify({method: 'echo', payload: payload}));
  return 'call ' + called.status;
};
document.title = 'ready';
</script></body></html>
)";

// ---- The fixture script class: "echo" raises one callback carrying its payload ----------------

struct EchoInstance {
  // The page's execute callback, registered in EchoCreate and removed in EchoRelease.
  InteropExecuteCallback page = nullptr;
};

// Refuses any method other than echo, and any missing payload. For echo it registers a callback
// under a fresh id, raises it once with callbackId and payload, and drops its own references
// before answering returnValue true.
bool EchoInvoke(void*, void* request, void* reply) {
  char method[32] = "";
  const char* payload = nullptr;
  Dictionary_GetStringByKey(request, "method", method, sizeof method);
  if (strcmp(method, "echo") != 0 || !Dictionary_GetStringPtrByKey(request, "payload", &payload) || payload == nullptr)
    return false;
  InteropCallback callback = nullptr;
  char id[kInteropIdSize] = "";
  Interop_GenerateInstanceId(id, sizeof id);
  if (!Interop_AddCallback(id, nullptr, Interop_Execute, &callback)) return false;
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "callbackId", id);
  Dictionary_SetStringByKey(info, "payload", payload);
  Interop_RaiseCallback(callback, info);
  Dictionary_Release(&info);
  Interop_ReleaseCallback(&callback);
  return Dictionary_SetBooleanByKey(reply, "returnValue", true);
}

bool EchoRelease(void** context) {
  // The handle is copied to a local and removed through that copy, then the instance is deleted
  // and the caller's context is nulled.
  auto* instance = static_cast<EchoInstance*>(*context);
  void* page = instance->page;
  Interop_RemoveExecuteCallback(&page);
  delete instance;
  *context = nullptr;
  return true;
}

// The page's execute callback (its window and the window's script function) holds the instance.
bool EchoCreate(const char* className, char* id, int32_t idSize, void* caller, void* execute,
                InteropInvokeCallback* invoke, InteropReleaseCallback* release, InteropProcessCallback*,
                void** context) {
  // Only Test.Echo with an execute function is created; anything else makes creation fail.
  if (strcmp(className, "Test.Echo") != 0 || execute == nullptr) return false;
  auto* instance = new EchoInstance();
  Interop_AddExecuteCallback(&instance->page, caller, reinterpret_cast<InteropExecuteFunction>(execute));
  // Writes an empty id, and only when the buffer has room for its terminator.
  if (idSize > 0) id[0] = 0;
  *invoke = EchoInvoke;
  *release = EchoRelease;
  *context = instance;
  return true;
}
// The module's other hooks succeed and do nothing; EchoCreate is its only real entry.
bool ModuleLoad() { return true; }
bool ModuleUnload() { return true; }
bool ModuleSetOverride(const char*, void*) { return true; }
bool ModuleSetOption(const char*, const char*) { return true; }

// ---- The main loop -------------------------------------------------------------------------------

// Runs GLib, the skin server, the main thread's queues and the windows until done() holds or the
// limit has gone by; the limit only keeps a broken build from hanging.
std::vector<void*> g_windows;

// Checks done before the deadline, so a condition that is already true succeeds at once. It
// returns false only on timeout.
bool PumpUntil(const std::function<bool()>& done, int seconds = 30) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    bool busy = false;
    // Dispatches at most 50 pending GLib events per turn, so a busy GLib source cannot starve the
    // skin server, queues and windows below. It never blocks.
    for (int turn = 0; turn < 50 && g_main_context_iteration(nullptr, FALSE); ++turn) busy = true;
    SkinApp_ProcessWebServer();
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Interop_Process();
    for (void* window : g_windows) SkinWindow_Process(window);
    // Waits only when GLib had nothing to dispatch, so busy turns run back to back.
    if (!busy) Thread_Wait(1);
  }
  return true;
}

struct ScriptResult {
  bool done = false;
  std::string text;
  std::string error;
};

// Copies the result text, with a null string treated as empty, and any error message. It sets done
// last, after both are stored.
void ScriptFinished(GObject* view, GAsyncResult* result, gpointer user) {
  auto* answer = static_cast<ScriptResult*>(user);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    answer->text = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) {
    answer->error = error->message;
    g_error_free(error);
  }
  answer->done = true;
}

// Runs an async function body in the page with the arguments (a{sv}, or null) and waits for it.
ScriptResult RunInPage(WebKitWebView* view, const char* body, GVariant* arguments = nullptr) {
  ScriptResult answer;
  // The page sees each key of arguments as a variable of the function body; OneString below builds
  // such an argument.
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, ScriptFinished,
                                                 &answer);
  EXPECT_TRUE(PumpUntil([&] { return answer.done; })) << body;
  return answer;
}

// ---- One process-wide set-up ---------------------------------------------------------------------

InteropModule g_module = nullptr;
// The temporary directory holding the page source and skin.zip; it is deleted in TearDown.
TestTempDir* g_temp = nullptr;

class WebKitEnvironment : public ::testing::Environment {
 public:
  // Core services start first, then the display, which needs a real X server. Interop, web,
  // configuration, the credential broker and the skin store follow. The page is zipped and
  // attached and the Test module registered, and the window and script interfaces are set before
  // the browser table is initialised with WebKit. The skin server starts last, so its content URL
  // exists before any window opens.
  void SetUp() override {
    TestCore_Init();
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    ASSERT_TRUE(NativeUI_Init());
    ASSERT_FALSE(NativeUI_IsHeadless()) << "this test needs an X server (run it under xvfb-run)";
    Interop_Init();
    Meter_Init();
    AsyncSocket_Init();
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    Challenge_Init(false);
    SkinFile_Init();
    SkinFile_SetStoreReader(ReadStore, ReleaseStore);
    g_temp = new TestTempDir();
    std::string source = g_temp->File("source");
    TestWriteFile(source + "/page.html", kFixturePage);
    std::string archive = g_temp->File("skin.zip");
    // zip runs inside the source directory, so page.html sits at the archive's root, matching the
    // URL OpenWindow builds.
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-r", archive, "page.html"}, source), 0);
    ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
    SkinHandler_SetAccessLevel(0);
    g_module = Interop_Add("Test", ModuleLoad, ModuleUnload, EchoCreate, ModuleSetOverride, ModuleSetOption);
    ScriptInvoker_SetWindowInterface(AWKWebBrowser_GetScriptInvokerWindowInterface());
    SkinWindow_SetNativeInterface(SkinWindowGtk_GetNativeInterface());
    ASSERT_TRUE(WebBrowser_Init(AWKWebBrowser_GetInterface(), ""));
    SkinApp_SetContentInterface(SkinWebServer_GetContentInterface());
    ASSERT_TRUE(SkinApp_Init());
    SkinApp_WebServerSetEnableChildAccess(1);
    ASSERT_TRUE(SkinApp_StartWebServer(true));
  }
  // Shuts down roughly in reverse order of SetUp: the skin server and browser go before the window
  // and script interfaces they use.
  void TearDown() override {
    SkinApp_Remove();
    SkinApp_SetContentInterface(nullptr);
    WebBrowser_Remove();
    SkinWindow_SetNativeInterface(nullptr);
    ScriptInvoker_SetWindowInterface(nullptr);
    SkinFile_Remove();
    delete g_temp;
    Challenge_Remove();
    WorkflowApp_RemoveMinimal();
    WebGet_Remove();
  }

 private:
  static bool ReadStore(const char* path, char** buffer, int32_t* length) {
    std::string bytes = TestReadFile(path);
    // An empty or missing file counts as failure, so no zero-length buffer is ever handed out.
    if (bytes.empty()) return false;
    *buffer = static_cast<char*>(malloc(bytes.size()));
    memcpy(*buffer, bytes.data(), bytes.size());
    *length = static_cast<int32_t>(bytes.size());
    return true;
  }
  static bool ReleaseStore(const char*, char** buffer, int32_t* length) {
    free(*buffer);
    *buffer = nullptr;
    *length = 0;
    return true;
  }
};

// Registered during static initialisation, so it runs before any test of the binary; gtest takes
// ownership of the environment.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new WebKitEnvironment);

// ---- One skin window per test ----------------------------------------------------------------------

class WebKitBrowserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The window is taken by reference so SkinWindow_Release can null the entry.
    for (void*& window : windows_) {
      // The page's instances hold the window's script function: they go before the window.
      Interop_RemoveInstancesActiveInRequester(window);
      SkinWindow_Release(&window);
    }
    // Clearing this stops the next test's PumpUntil from processing windows that have already been
    // released.
    g_windows.clear();
    // Drops any message box override a test installed, so later tests show real boxes again.
    NativeUI_MessageBoxOverride(nullptr);
  }

  // A skin window on the fixture page (extra: more configuration keys).
  void* OpenWindow(const std::string& extra = "") {
    // extra is spliced in before the closing brace, so it must begin with a comma, as every
    // caller's text does.
    std::string text = R"({"title": "WebKit", "minWidth": 400, "minHeight": 300, "visible": true, "loadTimeout": 0,)"
                       R"("url": ")" + std::string(SkinApp_GetContentUrl()) + "page.html\"" + extra + "}";
    void* config = nullptr;
    EXPECT_TRUE(JSON_CreateDictionaryFromText(text.c_str(), &config));
    void* window = nullptr;
    EXPECT_TRUE(SkinWindow_Create(&window));
    EXPECT_TRUE(SkinWindow_LoadConfig(window, config));
    Dictionary_Release(&config);
    // windows_ is used for release in TearDown; g_windows is walked by PumpUntil.
    windows_.push_back(window);
    g_windows.push_back(window);
    return window;
  }

  WebKitWebView* View(void* window) {
    // Null when the window's browser has no WebKit view; callers check for this.
    return WEBKIT_WEB_VIEW(AWKWebBrowser_GetWebView(SkinWindow_GetBrowser(window)));
  }

  // A window whose fixture page has run its script.
  WebKitWebView* OpenReadyPage(void** window) {
    *window = OpenWindow();
    WebKitWebView* view = View(*window);
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return nullptr;
    // The title ready is set at the end of the fixture's script, so once it shows, bridge and the
    // handlers exist.
    EXPECT_TRUE(PumpUntil([&] {
      const char* title = webkit_web_view_get_title(view);
      return title != nullptr && strcmp(title, "ready") == 0;
    })) << "the skin page did not load";
    return view;
  }

  std::vector<void*> windows_;
};

// Builds an a{sv} dictionary with one string entry, which the page receives as a variable called
// name.
GVariant* OneString(const char* name, const std::string& value) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", name, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&builder);
}

// Texts that would end a quoted script argument, or a line of script, early.
const std::string kHostilePayloads[] = {
    "plain",
    "it's",
    "back\\slash \\' \\\\",
    "line\nbreak\r\nand\ttab",
    "separators \xE2\x80\xA8 and \xE2\x80\xA9",
    "');window.pwned=1;//",
    "\"]);window.pwned=2;//",
    "'}]'); window.pwned=3; ('",
};

TEST_F(WebKitBrowserTest, PageCreatesInstancesAndReceivesHostilePayloadsIntact) {
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  int index = 0;
  for (const std::string& payload : kHostilePayloads) {
    SCOPED_TRACE(payload);
    // Each round creates a new instance and calls echo on it; "call 200" means the call itself was
    // accepted.
    ScriptResult called = RunInPage(view, "return await bridge(payload);", OneString("payload", payload));
    EXPECT_EQ(called.text, "call 200") << called.error;
    ScriptResult got;
    ASSERT_TRUE(PumpUntil([&] {
      // The echo callback arrives asynchronously after the call returns, so the length is polled
      // until it reaches this round's count.
      got = RunInPage(view, "return window.received.length;");
      return got.text == std::to_string(index + 1);
    })) << "no callback reached the page";
    got = RunInPage(view, "return window.received[index];", OneString("index", std::to_string(index)));
    // The index travels as text: the page reads received["0"], the same element.
    EXPECT_EQ(got.text, payload);
    ++index;
  }
  // None of the injection payloads ran as script.
  EXPECT_EQ(RunInPage(view, "return typeof window.pwned;").text, "undefined");
  // Each round created one instance and none is released before TearDown, so the count equals the
  // number of payloads: eight.
  EXPECT_EQ(Interop_InstancesActiveInRequester(window), index) << "one instance per create, filed under the window";
}

// The engine's side of the contract whatever the texts: both reach the page's function unchanged,
// and none of them runs as script.
TEST_F(WebKitBrowserTest, ExecuteScriptHandsBothTextsToThePageAsData) {
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  int index = 0;
  for (const std::string& payload : kHostilePayloads) {
    SCOPED_TRACE(payload);
    // The id is also hostile, with a quote and a backslash. It carries the index so each round's
    // text is distinct.
    const std::string first = "id'\\" + std::to_string(index);
    ASSERT_TRUE(SkinWindow_ExecuteScript(window, first.c_str(), payload.c_str()));
    ScriptResult got;
    ASSERT_TRUE(PumpUntil([&] {
      got = RunInPage(view, "return window.texts.length;");
      return got.text == std::to_string(index + 1);
    })) << "the page's function was not called";
    got = RunInPage(view, "return window.texts[index];", OneString("index", std::to_string(index)));
    // texts holds id|batch, so the expected value proves both texts arrived unchanged.
    EXPECT_EQ(got.text, first + "|" + payload);
    ++index;
  }
  EXPECT_EQ(RunInPage(view, "return typeof window.pwned;").text, "undefined");
}

TEST_F(WebKitBrowserTest, DeveloperExtrasFollowTheApplicationOverTheWindow) {
  struct ToolsCase {
    const char* label;
    const char* windowKeys;
    const char* application;  // "enableDeveloperTools" in the application configuration, or null
    bool extras;
  };
  // An application value of false overrides the window's request. When the application is silent,
  // the window decides, and the earlier of two conflicting window keys decides.
  const ToolsCase cases[] = {
      {"window on, application off", R"(, "awk": {"developerTools": true})", "false", false},
      {"window on, application silent", R"(, "awk": {"developerTools": true})", nullptr, true},
      {"window's first key wins", R"(, "awk": {"enableDeveloperTools": false, "developerTools": true})", nullptr,
       false},
      {"window silent, application on", "", "true", true},
      {"neither", "", nullptr, false},
  };
  void* config = nullptr;
  ASSERT_TRUE(WorkflowApp_GetConfigHandle(&config));
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The key is removed before each case, so one case's application setting cannot leak into the
    // next.
    Dictionary_RemoveByKey(config, "enableDeveloperTools");
    if (c.application != nullptr) Dictionary_SetBooleanByKey(config, "enableDeveloperTools", strcmp(c.application, "true") == 0);
    void* window = OpenWindow(c.windowKeys);
    WebKitWebView* view = View(window);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)) != FALSE, c.extras);
  }
  // Restores the shared configuration for the later tests.
  Dictionary_RemoveByKey(config, "enableDeveloperTools");
}

TEST_F(WebKitBrowserTest, MousePressNeedsExactlyOneButton) {
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  void* browser = SkinWindow_GetBrowser(window);
  // Each of these modifier combinations is refused by both the press and the release, and none
  // reaches the page.
  for (int32_t modifiers : {9, 3, 0, 8, 6}) {
    SCOPED_TRACE(modifiers);
    EXPECT_FALSE(WebBrowser_SimulateMouseDown(browser, 50, 40, modifiers));
    EXPECT_FALSE(WebBrowser_SimulateMouseUp(browser, 50, 40, modifiers));
  }
  // The valid press is sent only after the view is mapped; the page's presses log checks that it
  // arrived.
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  EXPECT_TRUE(WebBrowser_SimulateMouseDown(browser, 50, 40, kWebBrowserModifierLeftButton));
  EXPECT_TRUE(WebBrowser_SimulateMouseUp(browser, 50, 40, kWebBrowserModifierLeftButton));
  ScriptResult presses;
  EXPECT_TRUE(PumpUntil([&] {
    presses = RunInPage(view, "return window.presses.join(' ');");
    return !presses.text.empty();
  }));
  // Button 0 at client 50,40: one press, at unchanged coordinates.
  EXPECT_EQ(presses.text, "0:50,40") << "only the one valid press reached the page";
}

// The broker's answers are filed by "host:port" and realm, as a prompt of the user interface
// would have stored them.
void StoreBrokerAnswer(int port, const char* username, const char* password) {
  // Files one answer for this port: the broker is asked, the test waits until the request is
  // waiting, and a PromptResponse notification carries the credentials. The function returns once
  // something is stored.
  std::string host = "127.0.0.1:" + std::to_string(port);
  void* request = nullptr;
  Dictionary_Create(&request);
  Dictionary_SetStringByKey(request, "filter", "webgetserver");
  Dictionary_SetStringByKey(request, "host", host.c_str());
  Dictionary_SetStringByKey(request, "realm", "Files");
  Dictionary_SetInt32ByKey(request, "type", 0);
  Challenge_Request(request, "test");
  EXPECT_TRUE(PumpUntil([] { return Challenge_GetWaitingCount() >= 1; }));
  Dictionary_SetStringByKey(request, "username", username);
  Dictionary_SetStringByKey(request, "password", password);
  Dictionary_SetBooleanByKey(request, "isRemote", false);
  NotificationCenter_Fire(kChallengeNotificationType, "PromptResponse", "ui", request);
  Dictionary_Release(&request);
  EXPECT_TRUE(PumpUntil([] { return Challenge_GetStoredCount() > 0; }));
}

int LoadStatus(WebKitWebView* view, const std::string& url) {
  bool finished = false;
  // The unary plus turns the captureless lambda into a function pointer, as G_CALLBACK requires.
  gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                                        gpointer user) {
                                      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(user) = true;
                                    }),
                                    &finished);
  webkit_web_view_load_uri(view, url.c_str());
  // The load must have finished and the view must show the requested URI, so a finish from an
  // earlier load does not end the wait.
  EXPECT_TRUE(PumpUntil([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return finished && uri != nullptr && url == uri;
  })) << url;
  g_signal_handler_disconnect(view, handler);
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
  // The HTTP status of the main resource, or -1 when there is no response.
  return response != nullptr ? static_cast<int>(webkit_uri_response_get_status_code(response)) : -1;
}

TEST_F(WebKitBrowserTest, BasicChallengeIsAnsweredThroughTheCredentialBroker) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/basic";
  // Nothing stored: the page goes on without a credential and shows the refusal; no prompt
  // of WebKit's own holds it up.
  EXPECT_EQ(LoadStatus(view, url), 401);
  StoreBrokerAnswer(server.port(), "alice", "s3cret");
  ASSERT_GE(Challenge_GetStoredCount(), 1);
  // The query makes the URI differ from the refused load, so LoadStatus waits for this new load.
  EXPECT_EQ(LoadStatus(view, url + "?again"), 200);
}

TEST_F(WebKitBrowserTest, AlertShowsAMessageBoxOfTheApplication) {
  // Static because the override must be a captureless lambda, which cannot capture a local vector.
  static std::vector<std::string> shown;
  shown.clear();
  NativeUI_MessageBoxOverride([](NativeWindowHandle window, const char* text, const char* caption,
                                 NativeMessageBoxStyle style) -> NativeMessageBoxResult {
    shown.push_back(std::string(window == nullptr ? "no parent" : "parent") + "|" + text + "|" + caption + "|" +
                    std::to_string(style));
    // Answering OK lets alert return, so the script goes on to return after.
    return kNativeMessageBoxResultOk;
  });
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  ScriptResult alerted = RunInPage(view, "alert('Hello from the skin'); return 'after';");
  EXPECT_EQ(alerted.text, "after") << alerted.error;
  ASSERT_EQ(shown.size(), 1u);
  // The box has no parent window, the caption Host and style 0.
  EXPECT_EQ(shown[0], "no parent|Hello from the skin|Host|0");
}

TEST_F(WebKitBrowserTest, PageOfAnotherOriginCannotReachTheBridge) {
  void* window = nullptr;
  WebKitWebView* view = OpenReadyPage(&window);
  ASSERT_NE(view, nullptr);
  char windowId[kInstanceIdSize] = "";
  SkinWindow_GetInstanceId(window, windowId, sizeof windowId);
  // The window's real id is used, so only the page's origin differs from a valid request.
  std::string create = std::string(R"({"typename": "Test.Echo", "window": ")") + windowId + "\"}";
  // Both the forms a page can send without the server's consent: a simple CORS request and no-cors.
  std::string page = "<!doctype html><title>loading</title><script>\n"
                     "const target = '" + std::string(SkinApp_GetContentUrl()) + "instances/';\n"
                     "const body = '" + create + "';\n"
                     "Promise.allSettled([fetch(target, {method: 'POST', body}),\n"
                     "                    fetch(target, {method: 'POST', mode: 'no-cors', body})])\n"
                     "  .then(() => { document.title = 'sent'; });\n"
                     "</script>";
  // The HTML is loaded with a foreign base URI, so its fetches go out with that origin.
  webkit_web_view_load_html(view, page.c_str(), "http://foreign.example/");
  // The title sent appears only after both fetches have settled, whether they succeeded or were
  // rejected.
  ASSERT_TRUE(PumpUntil([&] {
    const char* title = webkit_web_view_get_title(view);
    return title != nullptr && strcmp(title, "sent") == 0;
  }));
  EXPECT_EQ(Interop_InstancesActiveInRequester(window), 0) << "a page of another origin created a script object";
  // Callbacks for the window's instances are withheld from such a page too.
  EXPECT_FALSE(SkinWindow_ExecuteScript(window, "id", "[]"));
}

}  // namespace
