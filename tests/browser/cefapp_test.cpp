// The CEF start-up on the stand-in engine: the framework is chosen and loaded from the bundle-shaped
// path, the command line of each engine process is built from the configuration and the host's
// switches, sub-processes are named in launch order, and a host started as a sub-process ends with
// the sub-process's exit code.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "browser/cefapp.h"
#include "browser/cefloader.h"
#include "browser/cefwebbrowser.h"
#include "browser/engine-standin/standin-control.h"
#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "engine/workflowapp.h"
#include "tests/core/test-support.h"
#include "web/webget.h"
#include "tests/core/interop-test-support.h"
#include "tests/browser/standin-test-support.h"

namespace {

using LogLines = interoptest::LogCapture;

// The process's own command line, as the host's switches are read from it.
void SetHostLine(const char* text) {
  const char* current = nullptr;
  // An existing host line is removed only when one is set and non-empty, so an empty or absent
  // line goes straight to a fresh init and each call replaces the whole host line.
  if (CommandLine_Get(&current) && current != nullptr && current[0] != 0) CommandLine_Remove();
  CommandLine_Init(text);
}

// Joins the bundle directory, framework folder and library name with slashes; the same path is
// loaded by the suite and expected back from SelectInterface.
std::string BundleLibrary() {
  return std::string(TARNWELL_APP_BUNDLE_DIR) + "/" + kCEFFrameworkFolder + "/" + kCEFFrameworkLibrary;
}

// The stand-in's own command-line object, filled from a text of "--name=value" fields.
cef_command_line_t* EngineCommandLine(const std::string& text) {
  // Splits the text on single spaces after a placeholder program name "engine", which the loop
  // below skips; for example "--lang=de --enable-logging" yields fields engine, --lang=de and
  // --enable-logging, and an empty text yields no switches at all.
  cef_command_line_t* line = CEF().cef_command_line_create();
  std::vector<std::string> fields{"engine"};
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string field = fields[i];
    // The name keeps its dashes and case as written, yet the tests read switches back by bare
    // lowercase names, e.g. "--Remote-Debugging-Port" as "remote-debugging-port".
    size_t equals = field.find('=');
    cef_string_t name{}, value{};
    CEFString_Set(&name, field.substr(0, equals).c_str());
    // A field without '=' becomes a switch with an empty value, as --enable-logging does.
    CEFString_Set(&value, equals == std::string::npos ? "" : field.substr(equals + 1).c_str());
    line->append_switch_with_value(line, &name, &value);
    CEFString_Clear(&name);
    CEFString_Clear(&value);
  }
  return line;
}

// Converts the whole engine command line to text; the tests use it only in failure messages.
std::string LineText(cef_command_line_t* line) { return CEFString_TakeUserFree(line->get_command_line_string(line)); }

// Presence is reported separately because an absent switch and a switch without a value both
// return an empty value.
std::string SwitchValue(cef_command_line_t* line, const char* name, bool* present) {
  cef_string_t text{};
  CEFString_Set(&text, name);
  *present = line->has_switch(line, &text) != 0;
  std::string value = CEFString_TakeUserFree(line->get_switch_value(line, &text));
  CEFString_Clear(&text);
  return value;
}

// The framework is loaded once per suite; each test re-inits the meter, web get and a minimal
// workflow app with host line "program", turns trust checking off and clears the system proxy
// source, and TearDown undoes these in reverse order.
class CEFStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    ASSERT_TRUE(CEFLoader_Load(BundleLibrary().c_str()));
  }
  void SetUp() override {
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    SetHostLine("program");
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    Authenticate_SetEnabled(false);
    CEFApp_SetSystemProxySource(nullptr);
  }
  void TearDown() override {
    CEFApp_SetSystemProxySource(nullptr);
    Authenticate_SetEnabled(true);
    WorkflowApp_RemoveMinimal();
    WebGet_Remove();
    Meter_Remove();
    SetHostLine("program");
  }
  interoptest::ScopedServices services_;
  // Loads a one-entry configuration at the given path into the workflow app; a failed ASSERT here
  // returns only from this helper, not from the test.
  static void Configure(const char* path, bool value) {
    void* config = nullptr;
    ASSERT_TRUE(Dictionary_Create(&config));
    ASSERT_TRUE(Dictionary_SetBooleanByPath(config, path, value));
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(config, true));
    Dictionary_Delete(&config);
  }
  static void ConfigureText(const char* path, const char* value) {
    void* config = nullptr;
    ASSERT_TRUE(Dictionary_Create(&config));
    ASSERT_TRUE(Dictionary_SetStringByPath(config, path, value));
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(config, true));
    Dictionary_Delete(&config);
  }
  // Runs the application object's command-line callback on a fresh engine command line.
  static cef_command_line_t* Process(const std::string& switches, const char* processType) {
    // A null process type leaves the type string empty, which the tests treat as the browser
    // process.
    cef_command_line_t* line = EngineCommandLine(switches);
    cef_app_t* app = CEFApp_Get();
    cef_string_t type{};
    if (processType != nullptr) CEFString_Set(&type, processType);
    // After the callback the caller still holds one reference and must release the line with
    // CEFObject_Release, as each test does.
    line->base.add_ref(&line->base);  // the callback releases the one it is given
    app->on_before_command_line_processing(app, &type, line);
    CEFString_Clear(&type);
    return line;
  }
};

// With fallback off and no native table, the choice must be the CEF table and the reported path
// the bundle library.
TEST_F(CEFStartupTest, StandinLoadsFromTheBundleShapedPath) {
  const WebBrowserInterface* chosen = nullptr;
  char path[1024] = "";
  ASSERT_TRUE(CEFWebBrowser_SelectInterface(TARNWELL_APP_BUNDLE_DIR, false, nullptr, &chosen, path, sizeof(path)));
  const WebBrowserInterface* cefTable = nullptr;
  CEFWebBrowser_GetInterface(&cefTable);
  EXPECT_EQ(chosen, cefTable);
  EXPECT_EQ(std::string(path), BundleLibrary());
  // The engine's functions come from that very file.
  Dl_info info{};
  // dladdr names the shared object holding cef_api_hash; filesystem::equivalent compares files, so
  // a different spelling of the same path still matches.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(CEF().cef_api_hash), &info), 0);
  EXPECT_TRUE(std::filesystem::equivalent(info.dli_fname, BundleLibrary()));
  EXPECT_STREQ(CEF().cef_api_hash(0), kCEFRequiredApiHash);
}

// fallback is passed to SelectInterface; chosenCef and chosenNative are the expected picks, and
// logged is a message that must appear, or nullptr when no version message may appear.
struct VersionCase {
  const char* label;
  const char* version;  // nullptr: no information values at all
  bool fallback;
  bool chosenCef;
  bool chosenNative;
  const char* logged;
};

constexpr VersionCase kVersionCases[] = {
    {"109.1 with another patch is taken", "109.1.40", false, true, false, nullptr},
    {"major version 0 is taken", "0.0.1", false, true, false, nullptr},
    {"an unreadable version is taken", nullptr, false, true, false, nullptr},
    {"109.2 without fallback fails", "109.2.7", false, false, false, "Wrong CEF version (109.2.7 / 109.1.11)"},
    {"109.2 with fallback takes the native engine", "109.2.7", true, false, true, nullptr},
    {"110.1 without fallback fails", "110.1.11", false, false, false, "Wrong CEF version (110.1.11 / 109.1.11)"},
};

TEST_F(CEFStartupTest, FrameworkVersionChoosesTheEngine) {
  static const WebBrowserInterface kNative{};
  const WebBrowserInterface* cefTable = nullptr;
  CEFWebBrowser_GetInterface(&cefTable);
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.label);
    TestTempDir app;
    std::string framework = app.path() + "/Host.app/" + kCEFFrameworkFolder;
    // The library file holds plain text, so the choice must come from the plist alone.
    TestWriteFile(framework + "/" + kCEFFrameworkLibrary, "not loaded by the choice");
    // A null version writes no plist at all.
    if (c.version != nullptr) {
      TestWriteFile(framework + "/Resources/Info.plist",
                    std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
                                "</key><string>") + c.version + "</string><key>CFBundleName</key><string>CEF</string>"
                                "</dict></plist>");
    }
    LogLines log;
    const WebBrowserInterface* chosen = nullptr;
    // The path starts non-empty so that the check below can see it cleared whenever CEF is not
    // chosen.
    char path[1024] = "x";
    bool result = CEFWebBrowser_SelectInterface((app.path() + "/Host.app/").c_str(), c.fallback, &kNative, &chosen,
                                                path, sizeof(path));
    EXPECT_EQ(result, c.chosenCef || c.chosenNative);
    EXPECT_EQ(chosen == cefTable, c.chosenCef);
    EXPECT_EQ(chosen == &kNative, c.chosenNative);
    EXPECT_EQ(path[0] != 0, c.chosenCef);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    }
    // Cases without an expected message must not log any version mismatch.
    EXPECT_FALSE(!c.logged && log.Has("Wrong CEF version"));
  }
}

// An empty directory has neither plist nor library; the version is then logged as 0.0.0 and, with
// no fallback, nothing is chosen.
TEST_F(CEFStartupTest, MissingLibraryWithoutFallbackFails) {
  TestTempDir app;
  LogLines log;
  const WebBrowserInterface* chosen = nullptr;
  char path[1024] = "";
  EXPECT_FALSE(CEFWebBrowser_SelectInterface(app.path().c_str(), false, nullptr, &chosen, path, sizeof(path)));
  EXPECT_EQ(chosen, nullptr);
  EXPECT_TRUE(log.Has("Wrong CEF version (0.0.0 / 109.1.11)"));
}

struct DebugPortCase {
  const char* label;
  bool developerTools;
  bool trustChecking;
  bool kept;
};

// The debug port survives only when both developer tools and trust checking are off.
constexpr DebugPortCase kDebugPortCases[] = {
    {"neither: the port stays", false, false, true},
    {"developer tools: removed", true, false, false},
    {"trust checking: removed", false, true, false},
    {"both: removed", true, true, false},
};

TEST_F(CEFStartupTest, RemoteDebuggingPortKeptOrRemoved) {
  for (const DebugPortCase& c : kDebugPortCases) {
    SCOPED_TRACE(c.label);
    Configure("enableDeveloperTools", c.developerTools);
    Authenticate_SetEnabled(c.trustChecking);
    // The other switches must pass through untouched whatever happens to the port.
    cef_command_line_t* line = Process("--Remote-Debugging-Port=9222 --lang=de --enable-logging", "renderer");
    bool present = false;
    EXPECT_EQ(SwitchValue(line, "remote-debugging-port", &present), c.kept ? "9222" : "");
    EXPECT_EQ(present, c.kept);
    EXPECT_EQ(SwitchValue(line, "lang", &present), "de");
    // enable-logging has no value, so it counts only if it is present with an empty value.
    EXPECT_TRUE(SwitchValue(line, "enable-logging", &present).empty() && present);
    CEFObject_Release(line);
  }
}

// A browser-process line without a cache path gets both disable-gpu-shader-disk-cache and
// use-mock-keychain.
TEST_F(CEFStartupTest, ShaderCacheSwitchOnlyWithoutCachePath) {
  cef_command_line_t* line = Process("", nullptr);
  bool present = false;
  SwitchValue(line, "disable-gpu-shader-disk-cache", &present);
  EXPECT_TRUE(present) << LineText(line);
  SwitchValue(line, "use-mock-keychain", &present);
  EXPECT_TRUE(present);
  CEFObject_Release(line);

  // Once a cache path is configured, the shader-cache switch is no longer added.
  ConfigureText("cef.cachePath", "/tmp/engine-cache");
  line = Process("", nullptr);
  SwitchValue(line, "disable-gpu-shader-disk-cache", &present);
  EXPECT_FALSE(present) << LineText(line);
  CEFObject_Release(line);

  // A sub-process gets neither browser-process switch.
  line = Process("", "gpu-process");
  SwitchValue(line, "use-mock-keychain", &present);
  EXPECT_FALSE(present);
  CEFObject_Release(line);
}

// Answers only for https, so only an https member can come from the system source.
bool FakeProxy(const char* scheme, char* out, int32_t size) {
  if (std::string(scheme) != "https") return false;
  snprintf(out, static_cast<size_t>(size), "%s", "proxy.example:8443");
  return true;
}
bool FakeBypass(char* out, int32_t size) {
  snprintf(out, static_cast<size_t>(size), "%s", "intranet.example,*.corp");
  return true;
}

struct ProxyCase {
  const char* label;
  const char* hostLine;
  bool systemProxy;
  const char* server;  // nullptr: no switch
  const char* bypass;
};

constexpr ProxyCase kProxyCases[] = {
    {"two members, http then socks5", "program --proxy=http://a.example:3128,socks5://b.example:1080", false,
     "http=a.example:3128;socks5=b.example:1080", "localhost;127.0.0.1"},
    {"a member without a host spoils the switch", "program --proxy=http://a.example:3128;http://", false, nullptr,
     nullptr},
    {"the spoiled switch still takes the system proxy", "program --proxy=http://a.example:3128;http://", true,
     "https=proxy.example:8443", "intranet.example;*.corp;localhost;127.0.0.1"},
    {"system HTTPS proxy only", "program", true, "https=proxy.example:8443",
     "intranet.example;*.corp;localhost;127.0.0.1"},
    {"switch and system proxy", "program --proxy=http://a.example:3128", true,
     "http=a.example:3128;https=proxy.example:8443", "intranet.example;*.corp;localhost;127.0.0.1"},
    {"no proxy at all", "program", false, nullptr, nullptr},
    {"an engine sub-process builds none", "program --type=renderer --proxy=http://a.example:3128", false, nullptr,
     nullptr},
};

TEST_F(CEFStartupTest, ProxySwitches) {
  const CEFSystemProxySource fake{FakeProxy, FakeBypass};
  for (const ProxyCase& c : kProxyCases) {
    SCOPED_TRACE(c.label);
    SetHostLine(c.hostLine);
    // The source is cleared for cases without it, so one case's proxy never reaches the next.
    CEFApp_SetSystemProxySource(c.systemProxy ? &fake : nullptr);
    // The process type is null here, so only the host line's --type makes the sub-process case
    // differ.
    cef_command_line_t* line = Process("", nullptr);
    bool present = false;
    std::string server = SwitchValue(line, "proxy-server", &present);
    EXPECT_EQ(present, c.server != nullptr) << LineText(line);
    if (c.server != nullptr) {
      EXPECT_EQ(server, c.server);
    }
    std::string bypass = SwitchValue(line, "proxy-bypass-list", &present);
    EXPECT_EQ(present, c.bypass != nullptr);
    if (c.bypass != nullptr) {
      EXPECT_EQ(bypass, c.bypass);
    }
    CEFObject_Release(line);
  }
}

// An engine line that already carries a bypass list gets no proxy server and keeps its own list
// unchanged.
TEST_F(CEFStartupTest, GivenBypassListLeavesProxiesAlone) {
  SetHostLine("program --proxy=http://a.example:3128");
  cef_command_line_t* line = Process("--proxy-bypass-list=own.example", nullptr);
  bool present = false;
  SwitchValue(line, "proxy-server", &present);
  EXPECT_FALSE(present);
  EXPECT_EQ(SwitchValue(line, "proxy-bypass-list", &present), "own.example");
  CEFObject_Release(line);
}

// This test runs without the fixture, so it inits the core and loads the library itself.
TEST(CEFWindowInfo, ChildTypes) {
  TestCore_Init();
  ASSERT_TRUE(CEFLoader_Load(BundleLibrary().c_str()));
  int parent = 0;
  struct {
    int32_t childType;
    int hidden;
    int windowless;
    void* parent;
  } cases[] = {{kCEFChildTypeNone, 0, 0, nullptr}, {kCEFChildTypeOffscreen, 1, 1, &parent}, {kCEFChildTypeChildView, 0, 0, &parent}};
  for (const auto& c : cases) {
    cef_window_info_t* info = CEFApp_InitWindowInfo(&parent, 640, 480, c.childType, "CefBrowserWindow");
    EXPECT_EQ(CEFString_ToUtf8(&info->window_name), "CefBrowserWindow");
    EXPECT_EQ(info->bounds.width, 640);
    EXPECT_EQ(info->bounds.height, 480);
    EXPECT_EQ(info->hidden, c.hidden);
    EXPECT_EQ(info->windowless_rendering_enabled, c.windowless);
    EXPECT_EQ(info->parent_view, c.parent);
    CEFApp_DisposeWindowInfo(&info);
    // Disposing also nulls the caller's pointer.
    EXPECT_EQ(info, nullptr);
  }
}

// Child-switch filter: debugdir and debugfile pass only to unsandboxed children, debug and verbose
// always pass, and anything else, such as skin, is withheld.
bool PassLikeTheHost(const char* name, bool sandboxed) {
  std::string text = name;
  if (text == "debugdir" || text == "debugfile") return !sandboxed;
  return text == "debug" || text == "verbose";
}

// The whole start in the browser process, once per test process (the engine starts once).
TEST_F(CEFStartupTest, BrowserProcessStartNamesChildrenInLaunchOrder) {
  static char program[] = "program";
  static char* argv[] = {program, nullptr};
  int32_t argumentCount = 0;
  char** arguments = nullptr;
  // Arguments are set, and later removed, only when none were set before, so arguments set earlier
  // stay untouched.
  bool ownArguments = !Arguments_Get(&argumentCount, &arguments) || arguments == nullptr;
  if (ownArguments) Arguments_Init(1, argv);
  SetHostLine("program --debug --debugdir=/tmp/logs --verbose=WebBrowser --skin=/x");
  CEFApp_SetPassToChildFilter(PassLikeTheHost);
  auto setHash = Control<void (*)(const char*)>("cef_standin_set_api_hash");
  setHash("0000000000000000000000000000000000000000");
  LogLines log;
  ASSERT_TRUE(CEFWebBrowser_Init(BundleLibrary().c_str()));
  setHash(nullptr);
  EXPECT_TRUE(log.Has("CEF library is incompatible with required one"));
  EXPECT_TRUE(log.Has("CEF 109.1.11+g6d4fdb2+chromium-109.0.5414.87"));
  char macros[256] = "";
  WorkflowApp_ExpandString("{host} {hostVersion} {hostMajorVersion} {hostEngineVersion}", macros, sizeof(macros));
  // The engine version gets a fourth field of 0 added to 109.1.11.
  EXPECT_STREQ(macros, "CEF 109.1.11 109 109.1.11.0");
  // The process's own reference and the engine's.
  EXPECT_EQ(CEFApp_GetRefCount(), 2);

  // A browser brings the first renderer.
  cef_window_info_t* info = CEFApp_InitWindowInfo(nullptr, 100, 100, kCEFChildTypeOffscreen, "CefBrowserWindow");
  cef_browser_t* browser = CEF().cef_browser_host_create_browser_sync(info, nullptr, nullptr, nullptr, nullptr, nullptr);
  CEFApp_DisposeWindowInfo(&info);
  ASSERT_NE(browser, nullptr);
  auto count = Control<int (*)()>("cef_standin_child_count");
  auto child = Control<int (*)(int, char*, int)>("cef_standin_child_command_line");
  ASSERT_EQ(count(), 4);
  const char* expected[] = {"--debugfileid=cef.00.gpu-process", "--debugfileid=cef.01.utility",
                            "--debugfileid=cef.02.utility", "--debugfileid=cef.03.renderer"};
  for (int i = 0; i < 4; ++i) {
    char text[4096] = "";
    child(i, text, sizeof(text));
    std::string line = text;
    EXPECT_NE(line.find(expected[i]), std::string::npos) << line;
    // Sandboxed children get the logging switches but never choose where their log goes.
    EXPECT_NE(line.find(" --debug "), std::string::npos) << line;
    EXPECT_NE(line.find("--verbose=WebBrowser"), std::string::npos) << line;
    EXPECT_EQ(line.find("debugdir"), std::string::npos) << line;
    // skin is not among the names the filter lets through.
    EXPECT_EQ(line.find("--skin"), std::string::npos) << line;
  }
  CEFObject_Release(browser);
  CEFApp_SetPassToChildFilter(nullptr);

  // Removing the engine drops its reference, leaving only the process's own.
  EXPECT_TRUE(CEFWebBrowser_Remove());
  EXPECT_EQ(CEFApp_GetRefCount(), 1);
  if (ownArguments) Arguments_Remove();
}

TEST(CEFSubprocess, RendererAddsNoMacrosAndReturnsItsExitCode) {
  std::string output;
  int status = TestRunProgramWithOutput({TARNWELL_CEF_SUBPROCESS_PROBE, "--type=renderer", "--standin-exit-code=7"},
                                        {}, &output);
  EXPECT_EQ(status, 7) << output;
  EXPECT_NE(output.find("init=0 macros=[{host}][{hostVersion}] exit=7"), std::string::npos) << output;

  // The browser process of the same program starts the engine and adds them.
  output.clear();
  // Without --type the same probe is the browser process, so init succeeds, the macros expand and
  // the exit code is 0.
  status = TestRunProgramWithOutput({TARNWELL_CEF_SUBPROCESS_PROBE}, {}, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("init=1 macros=[CEF][109.1.11] exit=0"), std::string::npos) << output;
}

}  // namespace
