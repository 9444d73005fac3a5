// The interactive role as a real program on a private X server, with the fake browser engine: the
// start-up window opens, a second start hands its URL to the first as one "--open" value and ends,
// a termination request closes the windows and ends the program, and every service stops in the
// reverse of its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test-support.h"
#include "tests/host/cef-app-folder.h"

namespace {

class HostInteractive : public ::testing::Test {
 protected:
  void SetUp() override {
    TestWriteFile(temp_.File("skin/app.yaml"), "name: Interactive Fixture " + std::to_string(getpid()) + "\n");
    TestWriteFile(temp_.File("skin/main.json"), R"({"url": "{contentUrl}index.html", "width": 400, "height": 300})");
    TestWriteFile(temp_.File("skin/index.html"), "<html><body>fixture</body></html>\n");
  }
  std::vector<std::string> Environment(const std::string& callLog) const {
    return {"HOME=" + temp_.path(), "XDG_STATE_HOME=" + temp_.File("state"), "XDG_RUNTIME_DIR=" + temp_.path(),
            "TMPDIR=" + temp_.path(), "TARNWELL_HOST_CALL_LOG=" + callLog};
  }
  // Starts the probe with its standard output in a file; the process id.
  pid_t Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
              const std::string& output, const std::string& program = TARNWELL_HOST_PROBE) {
    pid_t child = fork();
    if (child == 0) {
      int descriptor = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(descriptor, 1);
      for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return child;
  }
  // Waits (bounded) until the file holds the text.
  static bool WaitFor(const std::string& path, const std::string& text) {
    for (int pass = 0; pass < 300; pass++) {
      if (TestReadFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static int Wait(pid_t child) {
    int status = 0;
    for (int pass = 0; pass < 600; pass++) {
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -2;
  }

  TestTempDir temp_;
};

TEST_F(HostInteractive, SecondStartHandsOverItsUrlAsOneValueAndTerminationEndsTheFirst) {
  std::string skin = "--skin=" + temp_.File("skin");
  std::string firstOutput = temp_.File("first.txt");
  pid_t first = Start({skin}, Environment(temp_.File("first-calls.txt")), firstOutput);
  ASSERT_TRUE(WaitFor(firstOutput, "notify SkinApp.OpenWindow")) << TestReadFile(firstOutput);

  // The second start needs no display: it only hands over and ends (its message box shows nothing).
  std::vector<std::string> secondEnvironment = Environment(temp_.File("second-calls.txt"));
  secondEnvironment.push_back("DISPLAY=");
  std::string secondOutput = temp_.File("second.txt");
  pid_t second = Start({skin, "tarnwell://open?x=%22 --disablesecurity\" --crashreport\\"}, secondEnvironment,
                       secondOutput);
  EXPECT_EQ(Wait(second), 0);
  ASSERT_TRUE(WaitFor(firstOutput, "notify SkinApp.NewCommandLine")) << TestReadFile(firstOutput);
  std::string first_text = TestReadFile(firstOutput);
  EXPECT_NE(first_text.find(R"({"args":["--open=tarnwell://open?x=%2522%20--disablesecurity%22%20--crashreport%5C"]})"),
            std::string::npos)
      << first_text;
  // The second start never became a crash reporter or a worker, and opened no window.
  std::vector<std::string> secondCalls = TestSplitLines(TestReadFile(temp_.File("second-calls.txt")));
  EXPECT_EQ(std::count(secondCalls.begin(), secondCalls.end(), "start CrashReport"), 0);
  EXPECT_EQ(std::count(secondCalls.begin(), secondCalls.end(), "start Browser"), 0);

  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0) << TestReadFile(firstOutput);
  first_text = TestReadFile(firstOutput);
  EXPECT_NE(first_text.find("engine Init \nengine RunMessagePump\nengine QuitMessagePump\nengine Remove\n"),
            std::string::npos)
      << first_text;

  std::vector<std::string> started;
  std::vector<std::string> stopped;
  for (const std::string& line : TestSplitLines(TestReadFile(temp_.File("first-calls.txt")))) {
    if (line.rfind("start ", 0) == 0) started.push_back(line.substr(6));
    if (line.rfind("stop ", 0) == 0) stopped.push_back(line.substr(5));
  }
  std::vector<std::string> tail = {"BaseInterop", "WorkflowInterop", "SkinInterop", "HostLoop", "Browser", "CrashReport"};
  ASSERT_GE(started.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(started.end() - static_cast<long>(tail.size()), started.end()), tail);
  EXPECT_EQ(stopped, std::vector<std::string>(started.rbegin(), started.rend()));
}

// With "--cef" a development build takes the CEF engine found beside the program (the stand-in,
// its renderer inside the browser process): the start-up window's page is answered by the skin
// loader in process and runs its own script, whose request reaches the skin loader too.
TEST_F(HostInteractive, CefSwitchLoadsTheSkinPageInCefAndRunsItsScript) {
  TestWriteFile(temp_.File("skin/app.yaml"), "name: CEF Fixture " + std::to_string(getpid()) + "\ncef:\n  offscreenRender: false\n");
  TestWriteFile(temp_.File("skin/index.html"),
                "<html><body>fixture<script>\n"
                "var request = new XMLHttpRequest();\n"
                "request.open('GET', location.href.replace(/index\\.html.*$/, 'script-ran.txt?from=page'), false);\n"
                "request.send();\n"
                "</script></body></html>\n");
  TestWriteFile(temp_.File("skin/script-ran.txt"), "ran\n");
  std::string program = hosttest::MakeCefAppFolder(temp_.File("app"), TARNWELL_HOST_CEF_PROBE, TARNWELL_CEF_FRAMEWORK_DIR);
  ASSERT_FALSE(program.empty());
  std::string output = temp_.File("cef.txt");
  pid_t host = Start({"--debug", "--skin=" + temp_.File("skin"), "--cef", "--single-process"},
                     Environment(temp_.File("cef-calls.txt")), output, program);
  ASSERT_TRUE(WaitFor(output, "script-ran.txt?from=page")) << TestReadFile(output);
  std::string text = TestReadFile(output);
  EXPECT_NE(text.find(".skin/index.html"), std::string::npos) << text;
  EXPECT_LT(text.find(".skin/index.html"), text.find("script-ran.txt")) << text;

  kill(host, SIGTERM);
  EXPECT_EQ(Wait(host), 0) << TestReadFile(output);
  std::string log = TestReadFile(temp_.File("state/host_cef_probe/host.developer.log"));
  EXPECT_NE(log.find("Host - browser engine cef"), std::string::npos) << log;
  EXPECT_EQ(log.find("CEF browser views are not available"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to register cef script invoker"), std::string::npos) << log;
  std::vector<std::string> calls = TestSplitLines(TestReadFile(temp_.File("cef-calls.txt")));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start Browser"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop Browser"), 1);
}

}  // namespace
