// The host with the CEF engine (the build's stand-in framework beside the program), headless: an
// engine sub-process ends with the engine's exit code and opens nothing, and the developer switch
// "cef" chooses the engine only in a development build; the system proxy as the engine takes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/hostbrowser.h"
#include "tests/core/test-support.h"
#include "tests/host/cef-app-folder.h"
#include "web/proxy-resolver.h"

namespace {

// Result of one run of the program. status stays -1 when the application folder could not be made,
// because the program is then never started; log and calls stay empty in that case.
struct CefRun {
  int status = -1;
  std::string log;
  std::vector<std::string> calls;
};

// Runs the program copied into an application folder with the stand-in framework, without a
// display. The log is the program's own (under the state folder, named after the program).
CefRun RunInAppFolder(const TestTempDir& temp, const char* program, const std::vector<std::string>& switches,
                      bool withSkin) {
  CefRun run;
  std::string copy = hosttest::MakeCefAppFolder(temp.File("app"), program, TARNWELL_CEF_FRAMEWORK_DIR);
  EXPECT_FALSE(copy.empty());
  // The EXPECT_FALSE above already records the failure; returning here with status -1 makes the
  // caller's checks fail as well, instead of running a program path that is empty.
  if (copy.empty()) return run;
  // --debug makes the program write the developer log that run.log is read from below.
  std::vector<std::string> arguments = {copy, "--debug"};
  if (withSkin) {
    // The skin name carries the test process id, so each test process writes a differently named
    // skin; offscreenRender is set to false for this fixture.
    TestWriteFile(temp.File("skin/app.yaml"), "name: CEF Fixture " + std::to_string(getpid()) + "\ncef:\n  offscreenRender: false\n");
    TestWriteFile(temp.File("skin/main.json"), R"({"url": "{contentUrl}index.html", "width": 400, "height": 300})");
    TestWriteFile(temp.File("skin/index.html"), "<html><body>fixture</body></html>\n");
    arguments.push_back("--skin=" + temp.File("skin"));
  }
  // The case's switches come after --debug and the optional --skin, so a case can add switches but
  // not remove those two.
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  std::string output;
  // HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and TMPDIR all point into the temporary folder; DISPLAY
  // and WAYLAND_DISPLAY are emptied so no display is reachable. TARNWELL_HOST_CALL_LOG names the
  // file whose "start <service>" lines Started() checks.
  run.status = TestRunProgramWithOutput(
      arguments,
      {"TARNWELL_HOST_CALL_LOG=" + temp.File("calls.txt"), "HOME=" + temp.path(), "XDG_STATE_HOME=" + temp.File("state"),
       "XDG_RUNTIME_DIR=" + temp.path(), "TMPDIR=" + temp.path(), "DISPLAY=", "WAYLAND_DISPLAY="},
      &output);
  // The log folder is named after the copied program's last path part; for example
  // ".../app/tarnwell-host" gives state/tarnwell-host/host.developer.log.
  std::string name = copy.substr(copy.rfind('/') + 1);
  run.log = TestReadFile(temp.File("state/" + name + "/host.developer.log"));
  std::string text = TestReadFile(temp.File("calls.txt"));
  // Splits the call log into lines. A final newline ends the loop, since start then equals the
  // size, and a last line without a newline is still kept. For example "start A\nstart B\n" gives
  // two entries, and a missing file gives none.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run.calls.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

// Needs an exact whole-line match, so "start Browser" does not count as "start BrowserChild".
bool Started(const CefRun& run, const std::string& service) {
  return std::find(run.calls.begin(), run.calls.end(), "start " + service) != run.calls.end();
}

TEST(HostCefProgram, EngineSubProcessEndsWithTheEnginesExitCodeAndOpensNothing) {
  struct Case {
    const char* type;
    int exitCode;
  };
  // Both zero and non-zero codes, so the test shows that the code is passed through and not just
  // success or failure.
  const Case cases[] = {{"renderer", 7}, {"gpu-process", 0}, {"utility", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh folder for each case, so no log or call list carries over from the case before.
    TestTempDir temp;
    // Not sandboxed, so that the sub-process keeps a log to read.
    CefRun run = RunInAppFolder(temp, TARNWELL_BINARY_DIR "/host/tarnwell-host",
                                {std::string("--type=") + c.type, "--no-sandbox",
                                 "--standin-exit-code=" + std::to_string(c.exitCode)},
                                false);
    EXPECT_EQ(run.status, c.exitCode) << run.log;
    EXPECT_NE(run.log.find("Exit Code - " + std::to_string(c.exitCode) + " (CEF)"), std::string::npos) << run.log;
    // BrowserChild is the one service that must start; each service in the loop below must stay
    // unstarted.
    EXPECT_TRUE(Started(run, "BrowserChild"));
    for (const char* service : {"SkinApp", "HostLoop", "Browser", "SkinFile", "CrashReport", "WorkflowApp"})
      EXPECT_FALSE(Started(run, service)) << service;
  }
}

TEST(HostCefProgram, SubProcessWithoutTheFrameworkFails) {
  // Runs the program straight from the build folder, with no application folder and no call log
  // variable.
  TestTempDir temp;
  std::vector<std::string> arguments = {TARNWELL_BINARY_DIR "/host/tarnwell-host", "--debug", "--type=renderer",
                                        "--no-sandbox", "--standin-exit-code=0"};
  std::string output;
  int status = TestRunProgramWithOutput(
      arguments, {"HOME=" + temp.path(), "XDG_STATE_HOME=" + temp.File("state"), "XDG_RUNTIME_DIR=" + temp.path(),
                  "TMPDIR=" + temp.path(), "DISPLAY=", "WAYLAND_DISPLAY="},
      &output);
  EXPECT_NE(status, 0) << "a sub-process that ran nothing never reports success";
}

TEST(HostCefProgram, CefSwitchChoosesTheEngineOnlyInADevelopmentBuild) {
  struct Case {
    const char* program;
    const char* engine;
  };
  // The release program must stay on webkitgtk even when given --cef. The development program is
  // only checked when TARNWELL_TEST_RELEASE_BUILD is not defined.
  const Case cases[] = {
      {TARNWELL_BINARY_DIR "/host/tarnwell-host-release", "Host - browser engine webkitgtk"},
#if !defined(TARNWELL_TEST_RELEASE_BUILD)
      {TARNWELL_BINARY_DIR "/host/tarnwell-host", "Host - browser engine cef"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TestTempDir temp;
    // With a skin, so the program gets as far as choosing an engine and opening a window.
    CefRun run = RunInAppFolder(temp, c.program, {"--cef"}, true);
    EXPECT_NE(run.log.find(c.engine), std::string::npos) << run.log;
    // No run may log that CEF views are unavailable, whichever engine it chose.
    EXPECT_EQ(run.log.find("CEF browser views are not available"), std::string::npos) << run.log;
  }
}

}  // namespace


namespace {

// The engine's proxy switch takes "host:port": the system's first proxy that is not direct.
TEST(HostBrowserProxy, FirstProxyOfTheSystemAsHostAndPort) {
  TestCore_Init();
  struct Case {
    const char* label;
    const char* list;
    bool found;
    const char* proxy;
  };
  const Case cases[] = {
      {"one proxy", "http://proxy.test:3128", true, "proxy.test:3128"},
      {"direct first", "direct://,http://second.test:8080", true, "second.test:8080"},
      {"only direct", "direct://", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(ProxyResolver_SetFixedList(c.list));
    // Filled beforehand, so the test shows that the buffer is overwritten even when no proxy is
    // found.
    char proxy[64] = "unchanged";
    EXPECT_EQ(HostBrowser_GetSystemProxy("http", proxy, sizeof(proxy)), c.found);
    EXPECT_STREQ(proxy, c.proxy);
  }
  // Eight bytes cannot hold "a-long-proxy-name.test:3128", so the call must fail instead of
  // answering with a cut host and port.
  char small[8] = "";
  ASSERT_TRUE(ProxyResolver_SetFixedList("http://a-long-proxy-name.test:3128"));
  EXPECT_FALSE(HostBrowser_GetSystemProxy("http", small, sizeof(small))) << "a cut value is no answer";
  // Called with nullptr after the checks so that the fixed list set here is not left in place; its
  // result is not checked.
  ProxyResolver_SetFixedList(nullptr);
}

}  // namespace
