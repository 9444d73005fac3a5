// The host's start-up: the role a command line chooses, the environment macros, restart
// arguments, the headless roles' refusals, and the service order of a real process read back
// from its call log.
#include "host/hostapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/workflowapp.h"
#include "web/webget.h"
#include "tests/core/test-support.h"

namespace {

namespace fs = std::filesystem;

TEST(HostApp, RoleFollowsTheSwitchesInTheirOrder) {
  struct Case {
    const char* commandLine;
    HostRole role;
  };
  const Case cases[] = {
      {"host", kHostRoleInteractive},
      {"host --type=renderer --crashreport", kHostRoleBrowserChild},
      {"host --crashreport --wfworker", kHostRoleCrashReporter},
      {"host --wfworker --wfselfupdate", kHostRoleWorker},
      {"host --wfselfupdate", kHostRoleSelfUpdater},
      {"host --skin=/tmp/x --open=\"tarnwell://a --wfworker\"", kHostRoleInteractive},
      {"host --crashreportx", kHostRoleInteractive},
      {"host --open=\"tarnwell://x?a=\\\" --crashreport\"", kHostRoleInteractive},
      {"host --open=\"tarnwell://x?a=%22 --type=gpu\"", kHostRoleInteractive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Host_ChooseRole(c.commandLine), c.role) << c.commandLine;
  }
  EXPECT_STREQ(Host_RoleName(kHostRoleSelfUpdater), "SelfUpdaterRole");
}

TEST(HostApp, ProductionEnvironmentsHaveNoStageName) {
  struct Case {
    const char* environment;
    const char* stage;
  };
  const Case cases[] = {
      {"PROD", ""}, {"prod", ""}, {"Production", ""}, {"LIVE", ""}, {"staging", "staging"}, {"qa2", "qa2"},
      {"prod2", "prod2"},
  };
  for (const Case& c : cases) {
    char stage[120] = "unchanged";
    ASSERT_TRUE(Host_StageEnvironment(c.environment, stage, sizeof(stage))) << c.environment;
    EXPECT_STREQ(stage, c.stage) << c.environment;
  }
  char small[4] = "";
  EXPECT_FALSE(Host_StageEnvironment("staging", small, sizeof(small)));
}

TEST(HostApp, ElevatedRestartAddsTheSwitchOnce) {
  struct Case {
    const char* arguments;
    bool elevated;
    const char* formed;
  };
  const Case cases[] = {
      {"--skin=a", true, "--skin=a --elevated"},
      {"--skin=a --elevated", true, "--skin=a --elevated"},
      {"--elevated --skin=a", true, "--elevated --skin=a"},
      {"--skin=a", false, "--skin=a"},
      {"--skin=elevated", true, "--skin=elevated --elevated"},
      {"", true, " --elevated"},
  };
  for (const Case& c : cases) {
    char out[256] = "";
    ASSERT_TRUE(Host_FormRestartArguments(c.arguments, c.elevated, out, sizeof(out))) << c.arguments;
    EXPECT_STREQ(out, c.formed) << c.arguments;
  }
  char small[8] = "";
  EXPECT_FALSE(Host_FormRestartArguments("--skin=a", true, small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST(HostApp, DeveloperSwitchesFollowTheReleaseOption) {
#if defined(TARNWELL_TEST_RELEASE_BUILD)
  EXPECT_FALSE(Host_DeveloperSwitchesHonoured());
#else
  EXPECT_TRUE(Host_DeveloperSwitchesHonoured());
#endif
}

class HostAppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Debug_IsInitialized()) Debug_Remove();
    TestCore_StartCapturing("hostapp_test.log");
    TestCore_CapturedLog().clear();
  }
};

TEST_F(HostAppLog, CrashReporterWithoutIdSaysSoAndRunsNoLoop) {
  EXPECT_FALSE(Host_RunCrashReporterRole("host --crashreport"));
  EXPECT_NE(TestCore_CapturedLog().find("Crash report id not specified"), std::string::npos);
  TestCore_CapturedLog().clear();
  EXPECT_FALSE(Host_RunCrashReporterRole("host --crashreport --crashid=abc"));
  EXPECT_EQ(TestCore_CapturedLog().find("Crash report id not specified"), std::string::npos);
}

TEST_F(HostAppLog, SelfUpdaterWithTheWorkerSwitchIsRefused) {
  EXPECT_FALSE(Host_CheckSelfUpdateSwitches("host --wfworker --wfselfupdate"));
  EXPECT_NE(TestCore_CapturedLog().find("Misconfigured self-update process"), std::string::npos);
  TestCore_CapturedLog().clear();
  EXPECT_TRUE(Host_CheckSelfUpdateSwitches("host --wfselfupdate"));
  EXPECT_TRUE(Host_CheckSelfUpdateSwitches("host --wfworker"));
  EXPECT_EQ(TestCore_CapturedLog().find("Misconfigured"), std::string::npos);
}

// A run of the program in a folder of its own: a fixture skin, its own state folder for the log,
// and the call log. The program is started without a shell.
struct ProgramRun {
  int status = -1;
  std::string log;
  std::vector<std::string> calls;
};

const char kSelfUpdateFixture[] =
    "load:\n  type: Log\n  message: \"self-update fixture loaded\"\n"
    "start:\n  type: Log\n  message: \"self-update fixture started\"\n";

// launcher: the command that starts the program, given its path and the switches after it.
ProgramRun RunHost(const std::vector<std::string>& switches, bool withSkin = true,
                   const char* program = TARNWELL_BINARY_DIR "/host/tarnwell-host",
                   const std::vector<std::string>& launcher = {}) {
  fs::path folder = fs::temp_directory_path() / ("tarnwell-hostapp-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> arguments = launcher;
  arguments.insert(arguments.end(), {program, "--debug"});
  if (withSkin) {
    TestWriteFile((folder / "skin" / "app.yaml").string(), "name: Fixture " + std::to_string(getpid()) + "\n");
    TestWriteFile((folder / "skin" / "selfupdate.yaml").string(), kSelfUpdateFixture);
    arguments.push_back("--skin=" + (folder / "skin").string());
  }
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  std::string callLog = (folder / "calls.txt").string();
  std::string output;
  ProgramRun run;
  run.status = TestRunProgramWithOutput(
      arguments,
      {"TARNWELL_HOST_CALL_LOG=" + callLog, "HOME=" + folder.string(), "XDG_STATE_HOME=" + (folder / "state").string(),
       "XDG_RUNTIME_DIR=" + folder.string(), "TMPDIR=" + folder.string(), "DISPLAY=", "WAYLAND_DISPLAY="},
      &output);
  // The log's folder is named after the program; once its file is gone, after the name the kernel
  // gives it ("<name> (deleted)").
  const std::string name = fs::path(program).filename().string();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "state", error)) {
    const std::string folderName = entry.path().filename().string();
    fs::path logPath = entry.path() / "host.developer.log";
    if ((folderName == name || folderName.rfind(name + " ", 0) == 0) && fs::exists(logPath)) {
      run.log = TestReadFile(logPath.string());
    }
  }
  std::string text = fs::exists(callLog) ? TestReadFile(callLog) : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run.calls.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  fs::remove_all(folder);
  return run;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every started service is stopped, in exactly the reverse order, whatever the role and outcome.
TEST(HostAppProgram, StopsEveryServiceInReverseOrder) {
  const std::vector<std::vector<std::string>> runs = {{"--crashreport"}, {"--wfselfupdate"}, {}};
  for (const std::vector<std::string>& switches : runs) {
    ProgramRun run = RunHost(switches, !switches.empty());
    std::vector<std::string> started;
    std::vector<std::string> stopped;
    for (const std::string& line : run.calls) {
      if (line.rfind("start ", 0) == 0) {
        ASSERT_TRUE(stopped.empty()) << "a start after the first stop: " << line;
        started.push_back(line.substr(6));
      } else if (line.rfind("stop ", 0) == 0) {
        stopped.push_back(line.substr(5));
      }
    }
    // The fixed start order of the services every role shares, the filled slots among them.
    const std::vector<std::string> expected = {
        "Debug", "Thread", "NativeUI", "Platform", "Authenticate", "Meter", "NotificationCenter", "Socket",
        "WebGet", "EventQueue", "Interop", "ThreadSignal", "ChallengeBroker", "ThumbprintStore", "TrustFloor",
        "CertStoreTable", "DataStoreReader", "IOWorker", "AsyncFile", "AsyncSocket", "L10N", "SkinStoreReader", "SkinFile",
        "ConsoleControl", "MessageBoxes", "LinkTable", "DefaultTaskTypes", "WorkflowApp", "RequestPool",
        "CoreInterop", "WorkflowManager", "SkinContentTable", "SkinWorkflowTable", "SkinWindowTable",
        "SkinWindowScriptTable", "SkinWindowNative", "ScriptInvokerWindows", "SkinApp", "SkinAppCallbacks"};
    ASSERT_GE(started.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + static_cast<long>(expected.size())),
              expected);
    std::vector<std::string> reversed(started.rbegin(), started.rend());
    EXPECT_EQ(stopped, reversed);
  }
}

TEST(HostAppProgram, SelfUpdaterRunsTheSkinsWorkflowHeadlessAndExitsZero) {
  ProgramRun run = RunHost({"--wfselfupdate"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.log.find("Applying self-update"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("self-update fixture loaded"), std::string::npos) << run.log;
  EXPECT_TRUE(Contains(run.calls, "start CrashReport"));
  EXPECT_TRUE(Contains(run.calls, "start WorkflowInterop"));
}

TEST(HostAppProgram, HeadlessRefusalsAreLoggedAndFail) {
  struct Case {
    std::vector<std::string> switches;
    bool withSkin;
    const char* logged;
    int status;
  };
  const Case cases[] = {
      {{"--wfworker", "--wfselfupdate"}, true, "Misconfigured self-update process", 1},
      {{"--crashreport"}, true, "Crash report id not specified", 0},
      {{"--wfselfupdate"}, false, "Failed to load the embedded skin resources", 1},
      // The test runs without a display: the web view cannot start, and the role says so.
      {{}, true, "Browser failed to start", 1},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunHost(c.switches, c.withSkin);
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << c.logged << "\n" << run.log;
    EXPECT_EQ(run.status, c.status) << c.logged;
    EXPECT_FALSE(Contains(run.calls, "start CrashReport")) << c.logged;
    EXPECT_EQ(run.log.find("Applying self-update"), std::string::npos) << c.logged;
  }
}

// A copy of the program with a skin folder put inside it by the build step starts without
// "--skin": the self-updater runs the workflow it reads through the embedded skin's content, and
// gives every block back by its exit.
TEST(HostAppProgram, ProgramCarryingItsSkinStartsWithoutTheSwitch) {
  TestTempDir directory;
  const std::string skin = directory.File("skin");
  TestWriteFile(skin + "/app.yaml", "name: Embedded Fixture " + std::to_string(getpid()) + "\n");
  TestWriteFile(skin + "/selfupdate.yaml", kSelfUpdateFixture);
  // Starts the program from a descriptor opened on its file after removing the file, as when an
  // update has replaced the program since it started: its own link then names a file that is gone.
  const std::vector<std::string> fileGone = {"/bin/sh", "-c", "exec 3<\"$0\" && rm -f \"$0\" && exec /proc/self/fd/3 \"$@\""};
  struct Case {
    const char* label;
    std::vector<std::string> toolSwitches;
    const char* program;
    std::vector<std::string> launcher;
  };
  const Case cases[] = {
      {"store in the program's section", {}, "tarnwell-host-sectioned", {}},
      {"store appended behind the program", {"--append"}, "tarnwell-host-appended", {}},
      {"program file replaced after the start", {}, "tarnwell-host-replaced", fileGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string program = directory.File(c.program);
    std::vector<std::string> embed = {TARNWELL_BINARY_DIR "/host/tarnwell-embed-skin"};
    embed.insert(embed.end(), c.toolSwitches.begin(), c.toolSwitches.end());
    embed.insert(embed.end(), {skin, TARNWELL_BINARY_DIR "/host/tarnwell-host", program});
    ASSERT_EQ(TestRunProgram(embed), 0);
    ProgramRun run = RunHost({"--wfselfupdate", "--memorytracking"}, false, program.c_str(), c.launcher);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("self-update fixture loaded"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Failed to load the embedded skin resources"), std::string::npos);
    // The store's buffer goes back with the skin, and nothing else is left at the exit's count.
    EXPECT_NE(run.log.find("Maximum memory in use"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Not all memory was free'd"), std::string::npos) << run.log;
  }
}

}  // namespace

namespace {

// The macros a start-up sets from the executable's "Environment" value, read back by expansion.
TEST(HostAppEnvironment, MacrosFollowTheEnvironmentValue) {
  TestCore_Init();
  Thread_Init();  // names this thread the main thread (false when already done)
  EventQueue_Init();
  NotificationCenter_Init();
  Interop_Init();
  Meter_Init();
  ASSERT_TRUE(WebGet_Init());
  ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
  struct Case {
    const char* environment;
    const char* expanded;
  };
  const Case cases[] = {{"PROD", "[PROD][]"}, {"live", "[live][]"}, {"staging", "[staging][staging]"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Host_ApplyEnvironment(c.environment));
    char out[256] = "";
    ASSERT_TRUE(WorkflowApp_ExpandString("[{BuildEnv}][{StageEnv}]", out, sizeof(out)));
    EXPECT_STREQ(out, c.expanded) << c.environment;
  }
  EXPECT_FALSE(Host_ApplyEnvironment(""));
  WorkflowApp_RemoveMinimal();
  WebGet_Remove();
  Meter_Remove();
  Interop_Remove();
  NotificationCenter_Remove();
  EventQueue_Flush(nullptr);
}

}  // namespace

namespace {

// The developer switches count only in a build that is not a release build, and the banner says
// which build is running.
TEST(HostAppProgram, ReleaseBuildIgnoresDeveloperSwitches) {
  struct Case {
    const char* program;
    const char* banner;
    bool honoured;
  };
  const Case cases[] = {
      {TARNWELL_BINARY_DIR "/host/tarnwell-host-release", "(release build: yes", false},
#if !defined(TARNWELL_TEST_RELEASE_BUILD)
      {TARNWELL_BINARY_DIR "/host/tarnwell-host", "(release build: no", true},
#endif
  };
  for (const Case& c : cases) {
    ProgramRun run = RunHost({"--crashreport", "--disablesecurity"}, true, c.program);
    EXPECT_NE(run.log.find(c.banner), std::string::npos) << c.program << "\n" << run.log;
    EXPECT_EQ(run.log.find("Developer switch: security disabled") != std::string::npos, c.honoured) << c.program;
  }
  // A URL opened through the URL scheme carries no switch, even one spelt inside it.
  ProgramRun run = RunHost({"--crashreport", "--open=tarnwell://x?a=\" --disablesecurity"}, true);
  EXPECT_EQ(run.log.find("Developer switch: security disabled"), std::string::npos) << run.log;
}

}  // namespace

namespace {

// The self-updater hands a document that needs administrator rights to a worker: the same program
// started through a fake elevator in the worker role, linked back over the notification end
// point. The worker's task statuses reach the host as remote notifications.
TEST(HostAppProgram, ElevatedWorkRunsInTheWorkerAndItsProgressReachesTheHost) {
  TestTempDir folder;
  std::string skin = folder.File("skin");
  TestWriteFile(skin + "/app.yaml", "name: Worker Fixture " + std::to_string(getpid()) + "\n");
  TestWriteFile(skin + "/inner.yaml",
                "install:\n  type: Log\n  message: \"worker progress 50\"\n"
                "unload:\n  type: Log\n  message: \"worker unloading\"\n");
  TestWriteFile(skin + "/selfupdate.yaml",
                "apply:\n  type: WorkflowRun\n  url: \"file://" + skin +
                    "/inner.yaml\"\n  elevated: true\n  authenticate: false\n  start: install\n"
                    "  arguments: \"--skin=" + skin + " --disablesecurity\"\n");
  // The elevator starts the program as it is, telling it that it now has administrator rights.
  std::string elevator = folder.File("elevator");
  TestWriteFile(elevator, "#!/bin/sh\nTARNWELL_TEST_ELEVATED=1 exec \"$@\"\n");
  chmod(elevator.c_str(), 0755);
  std::string output;
  int status = TestRunProgramWithOutput(
      {TARNWELL_HOST_PROBE, "--debug", "--skin=" + skin, "--wfselfupdate", "--disablesecurity"},
      {"HOME=" + folder.path(), "XDG_STATE_HOME=" + folder.File("state"), "XDG_RUNTIME_DIR=" + folder.path(),
       "TMPDIR=" + folder.path(), "DISPLAY=", "WAYLAND_DISPLAY=", "TARNWELL_TEST_ELEVATED=0",
       "TARNWELL_TEST_ELEVATOR=" + elevator},
      &output);
  EXPECT_EQ(status, 0) << output;
  // The host saw the worker's statuses, marked as remote, and the run completed there.
  EXPECT_NE(output.find(R"({"message":"worker progress 50","isRemote":true})"), std::string::npos) << output;
  EXPECT_NE(output.find(R"({"message":"worker unloading","isRemote":true})"), std::string::npos) << output;
  EXPECT_NE(output.find("--debugfileid=elevated --wfworker --wfendpoint=0"), std::string::npos) << output;
  // The worker is a process of its own in the worker role, with its own log.
  std::string workerLog = TestReadFile(folder.File("state/host_probe/host.developer.elevated.log"));
  EXPECT_NE(workerLog.find("role WorkerRole"), std::string::npos) << workerLog;
  EXPECT_NE(workerLog.find("- worker progress 50"), std::string::npos) << workerLog;
  std::string hostLog = TestReadFile(folder.File("state/host_probe/host.developer.log"));
  EXPECT_NE(hostLog.find("Launching as elevated"), std::string::npos) << hostLog;
  EXPECT_EQ(hostLog.find("- worker progress 50"), std::string::npos) << "the task ran in the worker, not here";
}

}  // namespace
