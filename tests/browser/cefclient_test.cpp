// The engine's client, popup client and log-in prompts on the stand-in engine, with skin windows on
// the fake engine table and the recording native back end: prompts through the challenge
// notifications, external URLs through a recording xdg-open, request headers, the error page,
// popups placed and titled, developer tools and the close order with popups.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/cefapp.h"
#include "browser/cefauth.h"
#include "browser/cefclient.h"
#include "browser/cefloader.h"
#include "browser/cefpopup.h"
#include "browser/cefwebbrowser.h"
#include "browser/engine-standin/standin-control.h"
#include "browser/skinwindow-script.h"
#include "browser/skinwindow.h"
#include "core/base64.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/notification.h"
#include "engine/workflowapp.h"
#include "skin/l10n.h"
#include "tests/browser/fake-browser.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/nativeui-test-support.h"
#include "web/webget.h"

namespace {

using nativeuitest::FakeWindow;
using nativeuitest::NativeUIFixture;

std::string BundleLibrary() {
  return std::string(TARNWELL_APP_BUNDLE_DIR) + "/" + kCEFFrameworkFolder + "/" + kCEFFrameworkLibrary;
}

// The stand-in's control functions, resolved from the loaded engine.
struct Standin {
// X-macro step: each entry of CEF_STANDIN_FUNCTIONS becomes a function-pointer field named after
// the function, starting as nullptr so a test can tell a name that was never resolved.
#define STANDIN_POINTER(result, name, arguments) result(*name) arguments = nullptr;
  CEF_STANDIN_FUNCTIONS(STANDIN_POINTER)
#undef STANDIN_POINTER
  void Resolve() {
// Each pointer is looked up by its own name with dlsym on the handle CEFLoader_Load opened, so
// Resolve must run after the load; a name the library lacks stays nullptr, which is why SetUp
// checks cef_standin_set_window_provider before calling it.
#define STANDIN_RESOLVE(result, name, arguments) \
  name = reinterpret_cast<result(*) arguments>(dlsym(CEFLoader_GetHandle(), #name));
    CEF_STANDIN_FUNCTIONS(STANDIN_RESOLVE)
#undef STANDIN_RESOLVE
  }
};
// One shared table for every test; SetUp resolves it again after each load, so a pointer from an
// earlier engine load is never reused.
Standin g_standin;

// The engine's windows: a fake window per browser, popups placed where the test says.
struct EngineWindows {
  std::vector<std::unique_ptr<FakeWindow>> windows;
  NativeRect mainFrame = {300, 150, 800, 622};
  NativeRect popupFrame = {100, 200, 400, 322};
  // Window provider the engine calls for each new browser: it creates a FakeWindow with the main
  // or popup frame, keeps ownership in `windows`, and returns a raw pointer that stays valid until
  // the fixture is destroyed. Because every call appends, `windows.back()` is the window of the
  // most recently created browser.
  static void* Provide(void* user, int, int popup) {
    auto* self = static_cast<EngineWindows*>(user);
    auto window = std::make_unique<FakeWindow>();
    window->frame = popup ? self->popupFrame : self->mainFrame;
    self->windows.push_back(std::move(window));
    return self->windows.back().get();
  }
};

struct ChallengeSeen {
  std::string sender, filter, host, realm;
  int32_t type = -1;
};

// Challenge observer: copies the notification's sender and the filter, host and realm strings into
// a ChallengeSeen and appends it to the vector passed as `user`. An absent key leaves its field
// empty and an absent type leaves -1. The one 256-byte buffer is reused for each key, so longer
// values are cut to fit.
bool RecordChallenge(void* user, const char*, const char*, const char* sender, void* info) {
  ChallengeSeen seen;
  seen.sender = sender;
  char text[256] = "";
  if (Dictionary_GetStringByKey(info, "filter", text, sizeof(text))) seen.filter = text;
  if (Dictionary_GetStringByKey(info, "host", text, sizeof(text))) seen.host = text;
  if (Dictionary_GetStringByKey(info, "realm", text, sizeof(text))) seen.realm = text;
  Dictionary_GetInt32ByKey(info, "type", &seen.type);
  static_cast<std::vector<ChallengeSeen>*>(user)->push_back(seen);
  return true;
}

struct Unembedded {
  int32_t calls = 0;
  int32_t popupsLeft = -1;
  void* handler = nullptr;
};

// Unembed callback: counts calls and records how many popups the handler still has at that moment,
// which lets the close tests check that unembedding comes only after the last popup has gone
// (popupsLeft 0).
void OnUnembed(void* user) {
  auto* record = static_cast<Unembedded*>(user);
  ++record->calls;
  record->popupsLeft = ClientHandler_GetPopupCount(record->handler);
}

// One skin window with its engine browser and client.
struct Window {
  void* skinWindow = nullptr;
  void* handler = nullptr;
  cef_browser_t* browser = nullptr;  // the test's own reference
  // Its address is handed to the handler as the callback's user data, so a Window must not move
  // once Open has registered it; windows_ is a deque for this reason.
  Unembedded unembedded;
};

class CEFClientTest : public NativeUIFixture {
 protected:
  // Setup order matters: the fake browser and skin window back end come first, then the engine
  // library is loaded and its control table resolved, and only after CEFWebBrowser_Init is the
  // window provider installed, so every browser the tests create gets a FakeWindow. The command
  // line is initialised only when none exists yet.
  void SetUp() override {
    NativeUIFixture::SetUp();
    ASSERT_TRUE(Interop_Init());
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    const char* current = nullptr;
    if (!CommandLine_Get(&current) || current == nullptr || current[0] == 0) CommandLine_Init("program");
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    FakeBrowser_Install();
    SkinWindow_SetNativeInterface(FakeBrowser_PlainWindows());
    ASSERT_TRUE(CEFLoader_Load(BundleLibrary().c_str()));
    g_standin.Resolve();
    ASSERT_NE(g_standin.cef_standin_set_window_provider, nullptr);
    ASSERT_TRUE(CEFWebBrowser_Init(BundleLibrary().c_str()));
    g_standin.cef_standin_set_window_provider(EngineWindows::Provide, &engineWindows_);
    L10N_SetLanguage("en-US");
    // Every "Challenge"/"Request" notification lands in challenges_ for the whole test; TearDown
    // removes the same observer, user and callback.
    NotificationCenter_AddObserver("Challenge", "Request", &challenges_, RecordChallenge);
  }
  // Teardown order: windows are closed first, so each handler is shut down before it is released.
  // Releasing a handler that still holds its browser aborts, as the last test shows. Pending
  // credentials are cancelled and the provider and canned responses are cleared before the engine
  // is removed; handlers and skin windows are released after that.
  void TearDown() override {
    NotificationCenter_RemoveObserver("Challenge", "Request", &challenges_, RecordChallenge);
    for (Window& window : windows_) Close(&window);
    CancelAllAuthCredentials();
    g_standin.cef_standin_set_window_provider(nullptr, nullptr);
    g_standin.cef_standin_clear_network_responses();
    CEFWebBrowser_Remove();
    for (Window& window : windows_) {
      ClientHandler_Release(&window.handler);
      SkinWindow_Release(&window.skinWindow);
    }
    windows_.clear();
    WorkflowApp_RemoveMinimal();
    WebGet_Remove();
    Meter_Remove();
    Interop_Remove();
    SkinWindow_SetNativeInterface(nullptr);
    WebBrowser_Remove();
    NativeUIFixture::TearDown();
  }

  static void RunPending() { g_standin.cef_standin_run_pending(20, 2000); }
  // Five rounds of running the engine's pending work and then the notification queue, so work that
  // one side posts to the other (a prompt becoming a notification, an answer going back) gets
  // through several hops.
  static void Pump() {
    for (int i = 0; i < 5; ++i) {
      RunPending();
      NotificationCenter_Process();
    }
  }

  // Parses JSON text, skips its root container and loads the object as workflow configuration; the
  // parsed document is released once loaded.
  static void Configure(const char* json) {
    void* config = nullptr;
    ASSERT_TRUE(JSON_CreateDictionaryFromText(json, &config)) << json;
    void* object = nullptr;
    ASSERT_TRUE(Dictionary_SkipRootContainer(config, &object));
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(object, true));
    Dictionary_Release(&config);
  }

  // A skin window with its configuration and an engine browser under a new client.
  Window* Open(const char* windowConfig = R"({"title": "Skin Title"})") {
    // emplace_back on a deque leaves references to earlier elements valid, so the Window pointers
    // returned by earlier Open calls stay usable.
    windows_.emplace_back();
    Window* window = &windows_.back();
    EXPECT_TRUE(SkinWindow_Create(&window->skinWindow));
    void* document = nullptr;
    EXPECT_TRUE(JSON_CreateDictionaryFromText(windowConfig, &document));
    EXPECT_TRUE(SkinWindow_LoadConfig(window->skinWindow, document));
    Dictionary_Release(&document);
    EXPECT_TRUE(ClientHandler_Create(&window->handler));
    ClientHandler_SetSkinWindowHandle(window->handler, window->skinWindow);
    window->unembedded.handler = window->handler;
    // From here the handler can report unembedding into this window's own record, which also names
    // the handler so OnUnembed can read its popup count.
    ClientHandler_SetUnembedCallback(window->handler, &window->unembedded, OnUnembed);
    cef_window_info_t* info = CEFApp_InitWindowInfo(nullptr, 800, 600, kCEFChildTypeNone, "CefBrowserWindow");
    cef_browser_settings_t settings{};
    settings.size = sizeof(settings);
    cef_string_t url{};
    CEFString_Set(&url, "about:blank");
    cef_browser_t* browser = CEF().cef_browser_host_create_browser_sync(info, ClientHandler_GetClient(window->handler),
                                                                        &url, &settings, nullptr, nullptr);
    CEFString_Clear(&url);
    CEFApp_DisposeWindowInfo(&info);
    EXPECT_NE(browser, nullptr);
    // The create call's reference goes to the handler through ClientHandler_SetBrowser, so the
    // test takes one more for its own use; Close releases that one.
    browser->base.add_ref(&browser->base);
    window->browser = browser;
    ClientHandler_SetBrowser(window->handler, browser);
    // Lets the engine finish creating the browser and deliver its first callbacks before the test
    // goes on.
    RunPending();
    return window;
  }

  // The engine closes the browser; the client shuts down when its popups are gone.
  void Close(Window* window) {
    // Returns at once for a window already closed, so TearDown can close every window again safely
    // after a test has closed some.
    if (window->browser == nullptr) return;
    cef_browser_host_t* host = window->browser->get_host(window->browser);
    // Forced close (1); Pump then lets the engine run the close callbacks, through which the
    // handler closes any popups, unembeds and shuts down before the test's browser reference is
    // dropped.
    host->close_browser(host, 1);
    CEFObject_Release(host);
    Pump();
    CEFObject_Release(window->browser);
    window->browser = nullptr;
  }

  // Reads the engine's log of host calls for one browser into a 64 KiB buffer. The returned length
  // may exceed what fitted, so it is clamped to one less than the buffer size before trimming the
  // string.
  static std::string HostCalls(cef_browser_t* browser) {
    std::string text(65536, '\0');
    int length = g_standin.cef_standin_host_calls(browser, text.data(), static_cast<int>(text.size()));
    text.resize(std::min<size_t>(static_cast<size_t>(length), text.size() - 1));
    return text;
  }
  // Counts matches of `piece`, including overlapping ones, because each search restarts one byte
  // after the previous match.
  static int Count(const std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
  }

  // Starts a main-frame GET as if from a link and waits up to 5000 ms for it; a timeout fails the
  // expectation but still returns the zero-initialised result.
  cef_standin_fetch_result_t Fetch(cef_browser_t* browser, const char* url) {
    int id = g_standin.cef_standin_fetch(browser, url, "GET", RT_MAIN_FRAME, TT_LINK);
    auto result = std::make_unique<cef_standin_fetch_result_t>();
    EXPECT_EQ(g_standin.cef_standin_fetch_wait(id, 5000, result.get()), 1) << url;
    return *result;
  }

  // Answers a prompt the way a log-in dialog would: fires "Challenge"/"Response" with the sender
  // recorded from the request, so the answer goes to that prompt only.
  static void Answer(const std::string& sender, const char* json) {
    void* info = nullptr;
    ASSERT_TRUE(JSON_CreateDictionaryFromText(json, &info));
    void* object = nullptr;
    ASSERT_TRUE(Dictionary_SkipRootContainer(info, &object));
    NotificationCenter_Fire("Challenge", "Response", sender.c_str(), object);
    Dictionary_Release(&info);
  }

  cef_browser_t* OpenPopup(Window* window, const char* url, const cef_popup_features_t& features) {
    // The engine opens the popup as if the page had asked for it with these features; RunPending
    // lets the client's popup callbacks run before the popup is returned with the caller's
    // reference.
    cef_browser_t* popup = g_standin.cef_standin_open_popup(window->browser, url, &features);
    RunPending();
    return popup;
  }

  std::vector<ChallengeSeen> challenges_;
  EngineWindows engineWindows_;
  std::deque<Window> windows_;
};

// ---- Log-in prompts -----------------------------------------------------------------------------

struct AnswerCase {
  const char* label;
  const char* response;
  cef_standin_auth_state_t state;
  const char* username;
  const char* password;
};

TEST_F(CEFClientTest, PromptGoesToTheBrokerAndItsAnswerToTheEngine) {
  // Only a user name together with a password continues; an explicit cancel wins even when
  // credentials come with it, and a user name alone cancels with empty credentials.
  const AnswerCase kCases[] = {
      {"user name and password continue", R"({"username": "ann", "password": "s3cret"})", STANDIN_AUTH_CONTINUED,
       "ann", "s3cret"},
      {"cancel cancels", R"({"cancel": true, "username": "ann", "password": "x"})", STANDIN_AUTH_CANCELLED, "", ""},
      {"a user name alone cancels", R"({"username": "ann"})", STANDIN_AUTH_CANCELLED, "", ""},
  };
  Window* window = Open();
  for (const AnswerCase& c : kCases) {
    SCOPED_TRACE(c.label);
    challenges_.clear();
    // A proxy prompt (second argument 1) for host "h" port 8080; the broker sees filter
    // "webgetproxy", type 1 and the host and port joined with a colon.
    int id = g_standin.cef_standin_request_auth(window->browser, 1, "h", 8080, "Proxy Realm");
    Pump();
    ASSERT_EQ(challenges_.size(), 1u);
    EXPECT_EQ(challenges_[0].filter, "webgetproxy");
    EXPECT_EQ(challenges_[0].type, 1);
    EXPECT_EQ(challenges_[0].host, "h:8080");
    EXPECT_EQ(challenges_[0].realm, "Proxy Realm");
    // Still pending until the answer arrives; once answered, no credentials wait in the client
    // (count 0), whichever way the prompt ended.
    EXPECT_EQ(g_standin.cef_standin_auth_state(id, nullptr, 0, nullptr, 0), STANDIN_AUTH_PENDING);
    Answer(challenges_[0].sender, c.response);
    char username[64] = "", password[64] = "";
    EXPECT_EQ(g_standin.cef_standin_auth_state(id, username, sizeof(username), password, sizeof(password)), c.state);
    EXPECT_STREQ(username, c.username);
    EXPECT_STREQ(password, c.password);
    EXPECT_EQ(GetPendingAuthCredentialsCount(), 0);
  }
  // A server prompt names the server filter.
  challenges_.clear();
  // Second argument 0 asks as a server; the empty realm is not checked.
  g_standin.cef_standin_request_auth(window->browser, 0, "example.org", 443, "");
  Pump();
  ASSERT_EQ(challenges_.size(), 1u);
  EXPECT_EQ(challenges_[0].filter, "webgetserver");
  EXPECT_EQ(challenges_[0].type, 0);
  EXPECT_EQ(challenges_[0].host, "example.org:443");
}

TEST_F(CEFClientTest, ClosingOneWindowCancelsOnlyItsOwnPrompts) {
  Window* first = Open();
  Window* second = Open();
  // One pending prompt per window; both must reach the broker before either window closes.
  int firstPrompt = g_standin.cef_standin_request_auth(first->browser, 0, "a.example", 80, "A");
  int secondPrompt = g_standin.cef_standin_request_auth(second->browser, 0, "b.example", 80, "B");
  Pump();
  ASSERT_EQ(challenges_.size(), 2u);
  ASSERT_EQ(GetPendingAuthCredentialsCount(), 2);

  // Closing the first window must cancel only the prompt made through its browser and leave the
  // second one pending.
  Close(first);
  EXPECT_EQ(first->unembedded.calls, 1);
  EXPECT_EQ(g_standin.cef_standin_auth_state(firstPrompt, nullptr, 0, nullptr, 0), STANDIN_AUTH_CANCELLED);
  EXPECT_EQ(g_standin.cef_standin_auth_state(secondPrompt, nullptr, 0, nullptr, 0), STANDIN_AUTH_PENDING);
  EXPECT_EQ(GetPendingAuthCredentialsCount(), 1);

  // A late answer for the closed window changes nothing; the other window's answer still counts.
  const std::string& firstSender = challenges_[0].host == "a.example:80" ? challenges_[0].sender : challenges_[1].sender;
  const std::string& secondSender = challenges_[0].host == "a.example:80" ? challenges_[1].sender : challenges_[0].sender;
  Answer(firstSender, R"({"username": "late", "password": "late"})");
  EXPECT_EQ(g_standin.cef_standin_auth_state(firstPrompt, nullptr, 0, nullptr, 0), STANDIN_AUTH_CANCELLED);
  Answer(secondSender, R"({"username": "bob", "password": "pw"})");
  char username[32] = "";
  EXPECT_EQ(g_standin.cef_standin_auth_state(secondPrompt, username, sizeof(username), nullptr, 0),
            STANDIN_AUTH_CONTINUED);
  EXPECT_STREQ(username, "bob");
}

// Plain death test without the fixture: GetAuthCredentials is called from the test thread, not the
// engine's IO thread, and must end the process with the thread assertion.
TEST(CEFAuthDeathTest, PromptOffTheIoThreadAborts) {
  TestCore_Init();
  ASSERT_TRUE(CEFLoader_Load(BundleLibrary().c_str()));
  EXPECT_DEATH(GetAuthCredentials(1, false, "h", 80, "", nullptr),
               "Assertion failed \\(cef_currently_on\\(TID_IO\\)\\) Must be called on the IO thread");
}

// ---- Navigation rules -----------------------------------------------------------------------------

// A recording xdg-open on PATH: each run appends its argument count and arguments to a file.
class RecordingOpener {
 public:
  // mkdtemp fills in the X's in place, so directory_ takes the created name. The script appends
  // the argument count and a bar, then each argument on its own line, to a .part file, and then
  // moves it to the record name. Wait therefore only ever sees a finished record. Every argument
  // is quoted, so the shell expands none of it.
  RecordingOpener() {
    char pattern[] = "/tmp/cefclient-open-XXXXXX";
    directory_ = mkdtemp(pattern);
    record_ = directory_ + "/opened.txt";
    std::ofstream script(directory_ + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" >> \"" << record_ << ".part\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \""
           << record_ << ".part\"; done\nmv \"" << record_ << ".part\" \"" << record_ << "\"\n";
    script.close();
    std::filesystem::permissions(directory_ + "/xdg-open", std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // The recording directory is put first on PATH, so a plain "xdg-open" lookup finds the script;
    // the destructor restores the old PATH and removes the directory.
    setenv("PATH", (directory_ + ":" + savedPath_).c_str(), 1);
  }
  ~RecordingOpener() {
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(directory_);
  }
  // What the opener recorded, once it has run (bounded wait); empty when it never ran.
  std::string Wait(int milliseconds) const {
    // Polls every 10 ms and returns the whole record the first time the file exists; after the
    // bound it returns empty, which is how a test checks that nothing was opened.
    for (int waited = 0; waited < milliseconds; waited += 10) {
      std::ifstream file(record_);
      if (file) {
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  }

 private:
  std::string directory_, record_, savedPath_;
};

TEST_F(CEFClientTest, ExternalUrlOpensInTheSystemBrowserAndStopsTheLoad) {
  // The pattern is upper case while the URL's host is lower case, so the match is expected to
  // ignore case.
  Configure(R"({"cef": {"externalUrls": ["*EXT.example*"]}})");
  RecordingOpener opener;
  Window* window = Open();
  // Shell text inside the URL must reach the opener as one argument and never run: the record must
  // be exactly "1|" plus the URL, and the touched file must not exist.
  const char* external = "http://ext.example/page?a=1&b=$(touch /tmp/cefclient-never);c='x y'";
  cef_standin_fetch_result_t result = Fetch(window->browser, external);
  EXPECT_EQ(result.status, UR_CANCELED);
  EXPECT_EQ(opener.Wait(5000), std::string("1|") + external + "\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/cefclient-never"));

  // A host that matches no pattern still loads normally after an external one was turned away.
  g_standin.cef_standin_set_network_response("http://other.example/", 200, "text/html", "", "<p>hi</p>");
  result = Fetch(window->browser, "http://other.example/");
  EXPECT_EQ(result.status, UR_SUCCESS);
}

TEST_F(CEFClientTest, UrlsOfOtherHostsAreNotOpened) {
  Configure(R"({"cef": {"externalUrls": ["*ext.example*"]}})");
  RecordingOpener opener;
  Window* window = Open();
  g_standin.cef_standin_set_network_response("http://inside.example/page", 200, "text/html", "", "x");
  cef_standin_fetch_result_t result = Fetch(window->browser, "http://inside.example/page");
  EXPECT_EQ(result.status, UR_SUCCESS);
  // A data URL has no host: it never leaves for the system's browser.
  result = Fetch(window->browser, "data:text/html,ext.example");
  EXPECT_EQ(result.status, UR_SUCCESS);
  EXPECT_EQ(opener.Wait(200), "");
}

struct LanguageCase {
  const char* label;
  const char* given;  // nullptr: no header
  const char* language;
  const char* encoding;  // "" when not set
};

// An absent Accept-Language, or the engine's "zz", is replaced with "en-US,en;q=0.9" and an
// Accept-Encoding is added; a language the page set itself is kept, and then no Accept-Encoding is
// set.
TEST_F(CEFClientTest, AcceptLanguageOnlyWhenAbsentOrTheEnginesOwn) {
  const LanguageCase kCases[] = {
      {"absent", nullptr, "en-US,en;q=0.9", "gzip, deflate, br"},
      {"the engine's zz", "zz", "en-US,en;q=0.9", "gzip, deflate, br"},
      {"the page's own", "de-DE,de;q=0.5", "de-DE,de;q=0.5", ""},
  };
  Window* window = Open();
  for (const LanguageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    cef_request_t* request = CEF().cef_request_create();
    cef_string_t text{};
    CEFString_Set(&text, "http://127.0.0.1/page");
    request->set_url(request, &text);
    CEFString_Clear(&text);
    if (c.given != nullptr) {
      cef_string_t name{}, value{};
      CEFString_Set(&name, "Accept-Language");
      CEFString_Set(&value, c.given);
      request->set_header_by_name(request, &name, &value, 1);
      CEFString_Clear(&name);
      CEFString_Clear(&value);
    }
    // The handler is given references to the request and the browser that it consumes, so each
    // gets an extra reference first; the test's own request reference is released at the end of
    // the case.
    request->base.add_ref(&request->base);
    window->browser->base.add_ref(&window->browser->base);
    EXPECT_EQ(ClientHandler_BeforeResourceLoad(window->handler, nullptr, window->browser, nullptr, request, nullptr),
              RV_CONTINUE);
    auto header = [request](const char* headerName) {
      cef_string_t name{};
      CEFString_Set(&name, headerName);
      // The getter returns a user-free string; CEFString_TakeUserFree turns it into a std::string
      // and takes over freeing it.
      std::string value = CEFString_TakeUserFree(request->get_header_by_name(request, &name));
      CEFString_Clear(&name);
      return value;
    };
    EXPECT_EQ(header("Accept-Language"), c.language);
    EXPECT_EQ(header("Accept-Encoding"), c.encoding);
    CEFObject_Release(request);
  }
}

TEST_F(CEFClientTest, RedirectRulesRewriteRequestUrls) {
  // The pattern escapes the dot, so only "old.example" is rewritten to "new.example"; the canned
  // response exists only for the new URL, so success together with the final URL shows the rewrite
  // happened.
  ASSERT_TRUE(WebGet_RedirectAdd("moved", kWebGetRedirectResource, true, "old\\.example", "new.example", 0, 0));
  g_standin.cef_standin_set_network_response("http://new.example/a", 200, "text/plain", "", "moved");
  Window* window = Open();
  cef_standin_fetch_result_t result = Fetch(window->browser, "http://old.example/a");
  EXPECT_EQ(result.status, UR_SUCCESS);
  EXPECT_STREQ(result.url, "http://new.example/a");
}

// ---- Error page ---------------------------------------------------------------------------------

std::string DecodeDataUrl(const std::string& hostCalls) {
  // Finds the first load_url with a base64 HTML data URL in a host-call log and decodes the text
  // up to the end of that line; it returns empty when there is none. Base64 never decodes to more
  // bytes than it encodes, so a buffer the size of the input is enough before it is trimmed to the
  // decoded count.
  const std::string prefix = "load_url data:text/html;base64,";
  size_t start = hostCalls.find(prefix);
  if (start == std::string::npos) return std::string();
  start += prefix.size();
  std::string encoded = hostCalls.substr(start, hostCalls.find('\n', start) - start);
  std::string decoded(encoded.size(), '\0');
  int32_t count = 0;
  Base64_Decode(encoded.c_str(), static_cast<int32_t>(encoded.size()), decoded.data(),
                static_cast<int32_t>(decoded.size()), &count);
  decoded.resize(static_cast<size_t>(count));
  return decoded;
}

TEST_F(CEFClientTest, UnreachableHostShowsTheEscapedErrorPage) {
  Window* window = Open();
  const char* failing = "http://unreachable.example/?q=<script>alert('x')</script>&r=\"1\"";
  cef_frame_t* frame = window->browser->get_main_frame(window->browser);
  cef_string_t url{};
  CEFString_Set(&url, failing);
  frame->load_url(frame, &url);
  CEFString_Clear(&url);
  CEFObject_Release(frame);
  // Nothing answers this host, so the engine reports a refused connection and the client loads its
  // error page as a data URL.
  Pump();

  std::string calls = HostCalls(window->browser);
  // Exactly one data-URL load: the error page's own load must not fail into a second error page.
  EXPECT_EQ(Count(calls, "load_url data:text/html;base64,"), 1) << calls;  // the page itself loads
  std::string page = DecodeDataUrl(calls);
  // The failed URL appears twice, in the href and as the link text, with <, >, ', & and " all
  // turned into entities, so no script tag survives.
  const std::string escaped =
      "http://unreachable.example/?q=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;r=&quot;1&quot;";
  EXPECT_EQ(page,
            "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to "
            "load.</h3><p>URL: <a href=\"" + escaped + "\">" + escaped +
                "</a><br/>Error: ERR_CONNECTION_REFUSED (-102)</p></body></html>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  bool canClose = false;
  // After an error page the skin window may still be closed.
  ASSERT_TRUE(SkinWindow_GetFlag(window->skinWindow, kSkinWindowFlagCanClose, &canClose));
  EXPECT_TRUE(canClose);
}

struct LoadErrorCase {
  const char* label;
  int code;
  const char* text;
  const char* expectedPiece;  // nullptr: no error page
};

TEST_F(CEFClientTest, LoadErrorTable) {
  // An aborted load shows no page at all; for other errors the engine's error text is escaped like
  // the URL and followed by the numeric code (-2 here).
  const LoadErrorCase kCases[] = {
      {"aborted load shows nothing", ERR_ABORTED, "ERR_ABORTED", nullptr},
      {"error text is escaped", ERR_FAILED, "<b>bad</b> & worse", "Error: &lt;b&gt;bad&lt;/b&gt; &amp; worse (-2)"},
  };
  for (const LoadErrorCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh window per case, so each host-call log holds only that case's loads.
    Window* window = Open();
    cef_client_t* client = ClientHandler_GetClient(window->handler);
    cef_load_handler_t* load = client->get_load_handler(client);
    cef_string_t text{}, failed{};
    CEFString_Set(&text, c.text);
    CEFString_Set(&failed, "http://127.0.0.1:1/");
    // on_load_error takes over the browser and frame references it is given, so the browser gets
    // an extra reference first and the frame is passed straight from get_main_frame.
    window->browser->base.add_ref(&window->browser->base);
    load->on_load_error(load, window->browser, window->browser->get_main_frame(window->browser), c.code, &text, &failed);
    CEFString_Clear(&text);
    CEFString_Clear(&failed);
    CEFObject_Release(load);
    CEFObject_Release(client);
    std::string page = DecodeDataUrl(HostCalls(window->browser));
    if (c.expectedPiece == nullptr) {
      EXPECT_EQ(HostCalls(window->browser).find("load_url"), std::string::npos);
    } else {
      EXPECT_NE(page.find(c.expectedPiece), std::string::npos) << page;
    }
  }
}

TEST_F(CEFClientTest, CertificateErrorIsNotAllowed) {
  Window* window = Open();
  // The client must refuse the certificate error (0) rather than let the load go on.
  EXPECT_EQ(g_standin.cef_standin_certificate_error(window->browser, "https://127.0.0.1/"), 0);
}

// ---- Popups and closing -------------------------------------------------------------------------

TEST_F(CEFClientTest, ClosingWithTwoPopupsShutsDownAfterTheSecond) {
  Window* window = Open();
  cef_popup_features_t features{};
  cef_browser_t* first = OpenPopup(window, "http://127.0.0.1/one", features);
  cef_browser_t* second = OpenPopup(window, "http://127.0.0.1/two", features);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each popup opened from the window is counted on the main handler.
  EXPECT_EQ(ClientHandler_GetPopupCount(window->handler), 2);

  // Closing the main browser forces every popup closed; the unembed callback runs once, when no
  // popups are left, the handler ends up shut down and the engine holds no browsers.
  Close(window);
  EXPECT_EQ(HostCalls(first).find("close_browser 1") != std::string::npos, true);
  EXPECT_EQ(HostCalls(second).find("close_browser 1") != std::string::npos, true);
  EXPECT_EQ(window->unembedded.calls, 1);
  EXPECT_EQ(window->unembedded.popupsLeft, 0);
  EXPECT_TRUE(ClientHandler_IsShutDown(window->handler));
  EXPECT_EQ(g_standin.cef_standin_browser_count(), 0);
  // The popups are gone from the engine but the test still holds the references OpenPopup
  // returned.
  CEFObject_Release(first);
  CEFObject_Release(second);
}

TEST_F(CEFClientTest, PopupClosedAloneDoesNotShutTheMainClientDown) {
  Window* window = Open();
  cef_popup_features_t features{};
  cef_browser_t* popup = OpenPopup(window, "http://127.0.0.1/one", features);
  ASSERT_NE(popup, nullptr);
  // A popup closed by itself only leaves the popup count; the main client neither unembeds nor
  // shuts down.
  cef_browser_host_t* host = popup->get_host(popup);
  host->close_browser(host, 1);
  CEFObject_Release(host);
  Pump();
  EXPECT_EQ(ClientHandler_GetPopupCount(window->handler), 0);
  EXPECT_EQ(window->unembedded.calls, 0);
  EXPECT_FALSE(ClientHandler_IsShutDown(window->handler));
  CEFObject_Release(popup);
}

struct PlacementCase {
  const char* label;
  cef_popup_features_t features;
  int32_t x, contentTop, contentWidth, contentHeight;
};

// In aggregate order the first eight feature values are x, xSet, y, ySet, width, widthSet, height,
// heightSet. With the scale factor of 2, a requested 400 x 300 becomes 800 x 600. The centred left
// edge is 300 + (800 - 400) / 2 = 500.
TEST_F(CEFClientTest, PopupPlacementFromTheFeatures) {
  // The main window's content is 800 x 600 at (300, 172); a new popup (400 x 300) is first centred
  // on it: left edge 500, content top 300.
  const PlacementCase kCases[] = {
      {"400 x 300 at scale 2 asks for 800 x 600", {0, 0, 0, 0, 400, 1, 300, 1, 0, 0, 0, 0}, 500, 300, 800, 600},
      {"without a size the window keeps its own", {}, 500, 300, 400, 300},
      {"only a left position keeps the vertical one", {50, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 300, 400, 300},
      {"both positions", {50, 1, 60, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 60, 400, 300},
  };
  Window* window = Open();
  // The scale factor applies to every popup this handler places from here on.
  ClientHandler_SetDeviceScaleFactor(window->handler, 2.0f);
  for (const PlacementCase& c : kCases) {
    SCOPED_TRACE(c.label);
    cef_browser_t* popup = OpenPopup(window, "http://127.0.0.1/popup", c.features);
    ASSERT_NE(popup, nullptr);
    // The popup's window is the last one the provider made, since Provide appends one for each
    // browser.
    FakeWindow* native = engineWindows_.windows.back().get();
    EXPECT_EQ(native->frame.x, c.x);
    EXPECT_EQ(native->ContentTop(), c.contentTop);
    EXPECT_EQ(native->frame.width, c.contentWidth);
    // Content height is the frame height less the fake window's title bar.
    EXPECT_EQ(native->frame.height - native->TitleBar(), c.contentHeight);
    CEFObject_Release(popup);
  }
}

TEST_F(CEFClientTest, PopupKeepsTheSkinWindowsTitle) {
  // "popupFrame": "resizable" must give the popup's native window the resizable style as well as
  // the skin window's title.
  Window* window = Open(R"({"title": "Skin Title", "popupFrame": "resizable"})");
  cef_popup_features_t features{};
  cef_browser_t* popup = OpenPopup(window, "http://127.0.0.1/popup", features);
  ASSERT_NE(popup, nullptr);
  FakeWindow* native = engineWindows_.windows.back().get();
  EXPECT_EQ(native->title, "Skin Title");
  EXPECT_NE(native->styleMask & kNativeStyleResizable, 0u);

  cef_browser_host_t* host = popup->get_host(popup);
  cef_client_t* client = host->get_client(host);
  cef_display_handler_t* display = client->get_display_handler(client);
  cef_string_t title{};
  CEFString_Set(&title, "The Page's Own Title");
  popup->base.add_ref(&popup->base);
  // A page title change on the popup must not replace the skin window's title on its native
  // window.
  display->on_title_change(display, popup, &title);
  CEFString_Clear(&title);
  EXPECT_EQ(native->title, "Skin Title");
  CEFObject_Release(display);
  CEFObject_Release(client);
  CEFObject_Release(host);
  CEFObject_Release(popup);
}

TEST_F(CEFClientTest, DeveloperToolsOpenOnTheFirstRequestOnly) {
  g_standin.cef_standin_set_network_response("http://127.0.0.1/a", 200, "text/plain", "", "a");
  g_standin.cef_standin_set_network_response("http://127.0.0.1/b", 200, "text/plain", "", "b");
  Window* window = Open(R"({"title": "Skin Title"})");
  // Developer tools open with the first request of each browser only; the main window's are titled
  // with the skin title plus " - DevTools".
  ClientHandler_SetEnableDeveloperTools(window->handler, true);
  Fetch(window->browser, "http://127.0.0.1/a");
  Fetch(window->browser, "http://127.0.0.1/b");
  std::string calls = HostCalls(window->browser);
  EXPECT_EQ(Count(calls, "show_dev_tools"), 1) << calls;
  EXPECT_NE(calls.find("show_dev_tools Skin Title - DevTools\n"), std::string::npos) << calls;

  // A popup opens its own once, titled with its first request's URL (cut to 99 bytes).
  const std::string longPath(120, 'p');
  const std::string first = "http://127.0.0.1/" + longPath;
  cef_popup_features_t features{};
  cef_browser_t* popup = OpenPopup(window, "about:blank", features);
  ASSERT_NE(popup, nullptr);
  Fetch(popup, first.c_str());
  Fetch(popup, "http://127.0.0.1/b");
  std::string popupCalls = HostCalls(popup);
  EXPECT_EQ(Count(popupCalls, "show_dev_tools"), 1) << popupCalls;
  EXPECT_NE(popupCalls.find("show_dev_tools " + first.substr(0, 99) + "... - DevTools\n"), std::string::npos)
      << popupCalls;
  CEFObject_Release(popup);
}

TEST_F(CEFClientTest, DeveloperToolsStayClosedWhenNotEnabled) {
  g_standin.cef_standin_set_network_response("http://127.0.0.1/a", 200, "text/plain", "", "a");
  Window* window = Open();
  // Without ClientHandler_SetEnableDeveloperTools the host log must not show a single
  // show_dev_tools call.
  Fetch(window->browser, "http://127.0.0.1/a");
  EXPECT_EQ(Count(HostCalls(window->browser), "show_dev_tools"), 0);
}

TEST_F(CEFClientTest, RendererUserAgentReachesTheHttpClient) {
  Window* window = Open();
  cef_string_t name{};
  CEFString_Set(&name, "UserAgent");
  // A "UserAgent" process message as the renderer would send it, with the agent string as argument
  // 0; after the browser takes it (1), the HTTP client reports exactly that agent.
  cef_process_message_t* message = CEF().cef_process_message_create(&name);
  CEFString_Clear(&name);
  cef_list_value_t* arguments = message->get_argument_list(message);
  cef_string_t agent{};
  CEFString_Set(&agent, "StandinAgent/1.0");
  arguments->set_string(arguments, 0, &agent);
  CEFString_Clear(&agent);
  CEFObject_Release(arguments);
  EXPECT_EQ(g_standin.cef_standin_send_to_browser(window->browser, message), 1);
  ASSERT_NE(WebGet_GetUserAgent(), nullptr);
  EXPECT_STREQ(WebGet_GetUserAgent(), "StandinAgent/1.0");
}

TEST_F(CEFClientTest, ReleasingAHandlerThatWasNotShutDownAborts) {
  Window* window = Open();
  // The block runs in a child process: a handler holding a browser and released without shutting
  // down must abort there with the shut-down assertion, which leaves the parent's window and
  // references untouched.
  EXPECT_DEATH(
      {
        void* handler = nullptr;
        ClientHandler_Create(&handler);
        window->browser->base.add_ref(&window->browser->base);
        ClientHandler_SetBrowser(handler, window->browser);
        ClientHandler_Release(&handler);
      },
      "Assertion failed \\(!client_handler->browser\\) client_handler is not shut down");
}

}  // namespace
