// Tests of the basic task types, each run as a workflow event through the engine: chain ends with
// exit codes, errors and shutdowns, implode requests, waits on a controlled clock, log lines,
// fired notifications, status values, single-instance marks against a second process, and
// environment variables.
#include "workflow/basic.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/apptrack.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/workflow/task-test-support.h"

namespace {

using tasktest::TaskRun;

// The engine's clock, moved only by the tests.
double g_now = 1000.0;
double ManualClock() { return g_now; }

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// The text that follows the piece in the first log line holding it (its line end dropped).
std::string LoggedAfter(const TaskRun& run, const std::string& piece) {
  for (const std::string& line : run.log()) {
    size_t at = line.find(piece);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + piece.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    return rest;
  }
  return "(not logged)";
}

class BasicTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000.0;
    Thread_SetClockHook(ManualClock);
    savedExitCode_ = Debug_ExitCode();
  }
  void TearDown() override {
    Thread_SetClockHook(nullptr);
    WorkflowApp_SetShuttingDown(false);
    Debug_SetExitCode(savedExitCode_);
  }

  interoptest::ScopedServices services_;
  int32_t savedExitCode_ = 0;
};

// ---- End, Error, Shutdown ---------------------------------------------------------------------

struct EndCase {
  const char* label;
  const char* type;
  const char* arguments;
  bool successful;
  const char* errors;  // the result's error ids, joined by blanks
  int32_t exitCode;    // 77 stands for "left as it was"
  const char* logged;  // a piece of one log line, or null
};

constexpr EndCase kEndCases[] = {
    {"End ends well", "End", "{}", true, "", 77, nullptr},
    {"End adds its error id", "End", R"({"error": "Setup_Error_Disk"})", false, "Setup_Error_Disk", 77, nullptr},
    {"the error id is never a format", "End", R"({"error": "Odd_%s_%n"})", false, "Odd_%s_%n", 77, nullptr},
    {"exit code truncated toward zero", "End", R"({"exitCode": "3.9"})", true, "", 3, nullptr},
    {"negative exit code truncated toward zero", "End", R"({"exitCode": "-2.7"})", true, "", -2, nullptr},
    {"exit code beyond 32 bits stops at the end", "End", R"({"exitCode": 99999999999})", true, "", 2147483647,
     nullptr},
    {"exit code that is not a number is left out", "End", R"({"exitCode": "soon"})", true, "", 77, nullptr},
    {"Error adds its message and records the exit code", "Error",
     R"({"message": "Install_Error_Failed", "exitCode": 5})", false, "Install_Error_Failed", 5, "Error Chain - "},
    {"Error without a message only logs its chain", "Error", "{}", true, "", 77, "Error Chain - "},
    {"break without a debugger is logged and the handler goes on", "End",
     R"({"break": true, "error": "After_Break"})", false, "After_Break", 77, "Break ignored: no debugger attached"},
};

TEST_F(BasicTaskTest, EndAndErrorTable) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.label);
    Debug_SetExitCode(77);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(run.successful(), c.successful) << run.result();
    EXPECT_EQ(Joined(run.errors()), c.errors);
    EXPECT_EQ(Debug_ExitCode(), c.exitCode);
    if (c.logged != nullptr) { EXPECT_EQ(run.Logged(c.logged), 1); }
  }
}

struct ChainCase {
  const char* label;
  const char* document;
  const char* start;
  const char* chain;
};

// Task names of 70 characters, so two of them overflow the chain's 118.
#define NAME70_A "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#define NAME70_B "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"

constexpr ChainCase kChainCases[] = {
    {"a top-level Error logs an empty chain", R"({"fail": {"type": "Error"}})", "fail", ""},
    {"three levels deep: ancestors nearest first",
     R"({"outer": {"type": "Log", "message": "o", "success": "middle"},
         "middle": {"type": "Log", "message": "m", "success": "leaf"},
         "leaf": {"type": "Error", "message": "Leaf_Error"}})",
     "outer", "middle -> outer"},
    {"a dictionary sub-action is a parent too",
     R"({"outer": {"type": "Log", "message": "o", "complete": {"action": "leaf", "message": "Other_Error"}},
         "leaf": {"type": "Error"}})",
     "outer", "outer"},
    {"the chain stops at 118 characters",
     "{\"" NAME70_B "\": {\"type\": \"Log\", \"message\": \"o\", \"success\": \"" NAME70_A "\"},"
     "\"" NAME70_A "\": {\"type\": \"Log\", \"message\": \"m\", \"success\": \"leaf\"},"
     "\"leaf\": {\"type\": \"Error\"}}",
     NAME70_B, NAME70_A " -> " "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
};

TEST_F(BasicTaskTest, ErrorChainTable) {
  for (const ChainCase& c : kChainCases) {
    SCOPED_TRACE(c.label);
    TaskRun run(TaskRun::Document{c.document, c.start});
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(run.Logged("Error Chain - "), 1);
    EXPECT_EQ(LoggedAfter(run, "Error Chain - "), c.chain);
  }
}

TEST_F(BasicTaskTest, TheEndModuleUnderAnotherTypeNameFails) {
  constexpr TaskInterface kFinish = {.TypeName = "Finish", .Create = End_Create, .AddRef = End_AddRef,
                                     .Release = End_Release};
  TaskRun run(TaskRun::Document{R"({"task": {"type": "Finish", "error": "Unused_Error"}})", "task"});
  run.AddType(&kFinish);
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_FALSE(run.successful());
  EXPECT_EQ(Joined(run.errors()), "Task_Error_InvalidArg");
}

struct ShutdownCase {
  const char* label;
  const char* arguments;
  const char* logged;
  bool canRemoteFalse;             // the info holds "canRemote": false
  std::vector<std::string> infos;  // pieces of the info's JSON
};

const ShutdownCase kShutdownCases[] = {
    {"a self-update stays in this process", R"({"selfUpdate": true})", "Initiating self-update shutdown", true,
     {R"("selfUpdate":true)"}},
    {"a self-update given as text", R"({"selfUpdate": "true"})", "Initiating self-update shutdown", true, {}},
    {"selfUpdate false", R"({"selfUpdate": false})", "Initiating shutdown", false, {R"("selfUpdate":false)"}},
    {"selfUpdate absent", R"({"force": true})", "Initiating shutdown", false, {R"("force":true)"}},
    {"every key goes on, expanded", R"({"restart": true, "restartArguments": "--from {this.name}", "exitCode": 4})",
     "Initiating shutdown", false,
     {R"("type":"Shutdown")", R"("restart":true)", R"("restartArguments":"--from task")", R"("exitCode":4)"}},
};

TEST_F(BasicTaskTest, ShutdownTable) {
  for (const ShutdownCase& c : kShutdownCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Shutdown", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_TRUE(run.successful()) << run.result();
    EXPECT_EQ(run.Logged(c.logged), 1);
    ASSERT_EQ(run.Count("WorkflowApp.Shutdown"), 1);
    const tasktest::Delivery* shutdown = run.Last("WorkflowApp.Shutdown");
    EXPECT_EQ(shutdown->sender, run.taskId());
    EXPECT_EQ(shutdown->info.find(R"("canRemote":false)") != std::string::npos, c.canRemoteFalse) << shutdown->info;
    if (!c.canRemoteFalse) { EXPECT_EQ(shutdown->info.find("canRemote"), std::string::npos) << shutdown->info; }
    for (const std::string& piece : c.infos) EXPECT_NE(shutdown->info.find(piece), std::string::npos) << shutdown->info;
  }
}

// ---- Implode ------------------------------------------------------------------------------------

TEST_F(BasicTaskTest, ImplodeHandsThePathToTheApplication) {
  tasktest::ScopedWorkflowApp app;
  ASSERT_TRUE(app.started());
  char program[kWorkflowAppRestartPathSize] = "";
  ASSERT_TRUE(Platform_GetModuleFilename(nullptr, program, sizeof(program)));
  struct {
    const char* label;
    std::string arguments;
    std::string path;
  } cases[] = {
      {"a given path", R"({"path": "/opt/product/{this.name}.bin"})", "/opt/product/task.bin"},
      {"the program's own file by default", "{}", program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowApp_SetImplodePath("");
    TaskRun run("Implode", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_TRUE(run.successful()) << run.result();
    EXPECT_EQ(run.Logged("Imploding"), 1);
    char path[kWorkflowAppRestartPathSize] = "";
    WorkflowApp_GetImplodePath(path, sizeof(path));
    EXPECT_EQ(std::string(path), c.path);
  }
  WorkflowApp_SetImplodePath("");
}

TEST_F(BasicTaskTest, ImplodeWithoutTheApplicationIsLoggedAndSucceeds) {
  TaskRun run("Implode", R"({"path": "/tmp/never"})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(run.Logged("Implode request ignored"), 1);
}

// ---- Sleep on the controlled clock --------------------------------------------------------------

struct SleepBoundaryCase {
  const char* label;
  const char* arguments;
  const char* waitingLine;
  double notYet;  // seconds after the start at which the wait has not ended
  double due;     // seconds after the start at which it has
};

const SleepBoundaryCase kSleepBoundaryCases[] = {
    {"half a second", R"({"seconds": 0.5})", "Waiting 0.50 seconds - ", 0.499, 0.5},
    {"whole milliseconds: 1.0009 waits 1000 ms", R"({"seconds": "1.0009"})", "Waiting 1.00 seconds - ", 0.999, 1.0},
    {"the longest wait", R"({"seconds": "2147483.647"})", "Waiting 2147483.65 seconds - ", 2147483.646, 2147483.648},
};

TEST_F(BasicTaskTest, SleepBoundaries) {
  const std::regex date(R"(^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} GMT$)");
  for (const SleepBoundaryCase& c : kSleepBoundaryCases) {
    SCOPED_TRACE(c.label);
    g_now = 1000.0;
    TaskRun run("Sleep", c.arguments);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.PumpUntil([&] { return run.Logged("Waiting ") == 1; }));
    EXPECT_TRUE(std::regex_match(LoggedAfter(run, c.waitingLine), date)) << LoggedAfter(run, c.waitingLine);
    g_now = 1000.0 + c.notYet;
    run.Pump(5);
    EXPECT_FALSE(run.ended());
    EXPECT_EQ(run.Count("Sleep.Complete"), 0);
    g_now = 1000.0 + c.due;
    ASSERT_TRUE(run.PumpUntil([&] { return run.ended(); }));
    EXPECT_TRUE(run.successful()) << run.result();
    EXPECT_EQ(run.CountFromTask("Sleep.Complete"), 1);
    EXPECT_TRUE(std::regex_match(LoggedAfter(run, "Wait completed - "), date));
  }
}

struct SleepFailureCase {
  const char* label;
  const char* arguments;
  const char* error;
  const char* logged;  // or null
};

constexpr SleepFailureCase kSleepFailureCases[] = {
    {"just over the longest wait fails at once", R"({"seconds": "2147483.648"})",
     "Sleep timeout 2147483.65 seconds is too long", nullptr},
    {"seconds absent", "{}", "Task_Error_MissingArg", "\"seconds\" argument not defined"},
    {"a negative wait", R"({"seconds": -1})", "Task_Error_InvalidArg", "\"seconds\" argument is not a wait"},
    {"not a number", R"({"seconds": "soon"})", "Task_Error_InvalidArg", "\"seconds\" argument is not a wait"},
};

TEST_F(BasicTaskTest, SleepFailures) {
  for (const SleepFailureCase& c : kSleepFailureCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Sleep", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_FALSE(run.successful());
    EXPECT_EQ(Joined(run.errors()), c.error);
    EXPECT_EQ(run.Logged("Waiting "), 0);
    EXPECT_EQ(run.Logged("Wait "), 0) << "no wait began, so none ends";
    EXPECT_EQ(run.Count("Sleep.Complete"), 0);
    if (c.logged != nullptr) { EXPECT_EQ(run.Logged(c.logged), 1); }
  }
}

// Whether the sender's task had completed when its Sleep.Complete was delivered.
std::vector<bool> g_completedAtSleepComplete;
bool RecordSleepComplete(void*, const char*, const char*, const char* sender, void*) {
  g_completedAtSleepComplete.push_back(Task_IsCompleted(Class_ConvertFromInstanceId(sender)));
  return true;
}

TEST_F(BasicTaskTest, ZeroSecondsStillEndsThroughThePump) {
  g_completedAtSleepComplete.clear();
  NotificationCenter_AddObserver("Sleep", "Complete", nullptr, RecordSleepComplete);
  TaskRun run("Sleep", R"({"seconds": 0})");
  ASSERT_TRUE(run.RunToEnd());
  NotificationCenter_RemoveObserver("Sleep", "Complete", nullptr, RecordSleepComplete);
  EXPECT_TRUE(run.successful());
  EXPECT_EQ(g_completedAtSleepComplete, std::vector<bool>{false}) << "the start handler does not end the task";
  EXPECT_EQ(run.Logged("Wait completed - "), 1);
}

TEST_F(BasicTaskTest, CancellingAWaitEndsItAtOnceAndTheLateCompleteDoesNothing) {
  TaskRun run("Sleep", R"({"seconds": 10})");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.PumpUntil([&] { return run.Logged("Waiting 10.00 seconds") == 1; }));
  ASSERT_NE(run.task(), nullptr);
  EXPECT_TRUE(Task_Cancel(run.task()));
  ASSERT_TRUE(run.PumpUntil([&] { return run.ended(); }));
  EXPECT_TRUE(run.cancelled()) << run.result();
  EXPECT_EQ(Joined(run.errors()), "Task_Error_Cancelled");
  EXPECT_EQ(run.Logged("Wait cancelled - "), 1);
  g_now += 11;
  run.Pump(5);
  EXPECT_EQ(run.Count("Sleep.Complete"), 1) << "still delivered, to no one";
  EXPECT_EQ(run.Logged("Wait completed"), 0);
  EXPECT_EQ(run.CountFromTask("Task.End"), 1);
}

// ---- Log ------------------------------------------------------------------------------------------

struct LogCase {
  const char* label;
  const char* arguments;
  std::vector<std::string> lines;  // whole message lines logged
  const char* status;              // the status "message" piece, or null for none
  const char* errors;
};

const LogCase kLogCases[] = {
    {"one message, expanded", R"({"message": "hello {this.name}"})", {"hello task"}, R"("message":"hello task")", ""},
    {"a list: the number is skipped, the last stays", R"({"message": ["a", 5, "b"]})", {"a", "b"},
     R"("message":"b")", ""},
    {"an empty list logs nothing and succeeds", R"({"message": []})", {}, nullptr, ""},
    {"message absent", R"({"title": "x"})", {}, nullptr, "Task_Error_MissingArg"},
};

TEST_F(BasicTaskTest, LogTable) {
  for (const LogCase& c : kLogCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Log", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), c.errors);
    std::vector<std::string> logged;
    for (const char* candidate : {"hello task", "a", "5", "b"})
      if (LoggedAfter(run, ".task - " + std::string(candidate)) == "") logged.push_back(candidate);
    EXPECT_EQ(logged, c.lines);
    if (c.status != nullptr) {
      EXPECT_NE(run.status().find(c.status), std::string::npos) << run.status();
    } else {
      EXPECT_EQ(run.status().find("\"message\""), std::string::npos) << run.status();
    }
    if (*c.errors != 0) { EXPECT_EQ(run.Logged("\"message\" argument not defined"), 1); }
  }
}

// A message expanded from a switch that names a server with its login ("--demoserver=http://u:pw@...")
// reaches the log without the login.
TEST_F(BasicTaskTest, ALogMessageShowsNoUrlCredentials) {
  TaskRun run("Log", R"({"message": "Installing from http://demo:log-pw-3@127.0.0.1:8/?token=log-tk-4&a=1"})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(run.Logged("Installing from http://127.0.0.1:8/?a=1"), 1);
  EXPECT_EQ(run.Logged("log-"), 0);
}

TEST_F(BasicTaskTest, ALogMessageIsCutToItsBuffer) {
  std::string longText(5000, 'x');
  TaskRun run("Log", "{\"message\": \"" + longText + "\"}");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_NE(run.status().find("\"message\":\"" + std::string(kLogTaskMessageSize - 1, 'x') + "\""), std::string::npos);
}

// ---- Notification ---------------------------------------------------------------------------------

struct NotificationCase {
  const char* label;
  const char* arguments;
  const char* type;
  const char* notification;
  const char* info;
  const char* logged;
};

constexpr NotificationCase kNotificationCases[] = {
    {"no dot: Foo fires Foo.Foo (with an empty payload)", R"({"event": "Foo"})", "Foo", "Foo", "",
     "Firing event Foo.Foo after 0.00ms"},
    {"two dots: the type is before the first", R"({"event": "Alpha.Beta.Gamma"})", "Alpha", "Beta.Gamma", "",
     "Firing event Alpha.Beta.Gamma after 0.00ms"},
    {"content is expanded", R"({"event": "App.Ready", "content": {"who": "{this.name}", "n": 2}})", "App", "Ready",
     R"({"who":"task","n":2})", nullptr},
    {"content as JSON text, unsigned where the document allows it",
     R"({"event": "App.Ready", "content": "{\"count\": 3}", "authenticate": false})", "App", "Ready",
     R"({"count":3})", nullptr},
};

TEST_F(BasicTaskTest, NotificationTable) {
  for (const NotificationCase& c : kNotificationCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Notification", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_TRUE(run.successful()) << run.result();
    run.Pump(3);
    int fired = 0;
    for (const tasktest::Delivery& delivery : run.deliveries()) {
      if (delivery.type != c.type || delivery.notification != c.notification) continue;
      ++fired;
      EXPECT_EQ(delivery.sender, run.taskId());
      EXPECT_EQ(delivery.info, c.info);
    }
    EXPECT_EQ(fired, 1);
    if (c.logged != nullptr) { EXPECT_EQ(run.Logged(c.logged), 1); }
  }
}

constexpr NotificationCase kNotificationFailureCases[] = {
    {"event absent", R"({"delay": 5})", nullptr, nullptr, "Task_Error_MissingArg", "\"event\" argument not defined"},
    {"a negative delay", R"({"event": "App.Late", "delay": -5})", nullptr, nullptr, "Task_Error_InvalidArg",
     "\"delay\" argument is not a delay"},
    {"a delay beyond 32 bits", R"({"event": "App.Late", "delay": 4294967296})", nullptr, nullptr,
     "Task_Error_InvalidArg", "\"delay\" argument is not a delay"},
    {"content that does not parse", R"({"event": "App.Late", "content": "{", "authenticate": false})", nullptr,
     nullptr, "Json_Error", "\"content\" argument is not a dictionary"},
    {"unsigned content text while documents must be signed", R"({"event": "App.Late", "content": "{\"n\": 1}"})",
     nullptr, nullptr, "Json_Error_DecodeSignature", "\"content\" argument is not a dictionary"},
};

TEST_F(BasicTaskTest, NotificationFailures) {
  for (const NotificationCase& c : kNotificationFailureCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Notification", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_FALSE(run.successful());
    ASSERT_FALSE(run.errors().empty());
    EXPECT_EQ(run.errors()[0].rfind(c.info, 0), 0u) << Joined(run.errors());
    EXPECT_EQ(run.Logged(c.logged), 1);
    run.Pump(3);
    EXPECT_EQ(run.Count("App.Late"), 0);
  }
}

TEST_F(BasicTaskTest, ADelayedNotificationComesAfterTheTaskHasEnded) {
  TaskRun run("Notification", R"({"event": "App.Late", "delay": 250.7})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(run.Logged("Firing event App.Late after 250.70ms"), 1);
  g_now += 0.249;
  run.Pump(3);
  EXPECT_EQ(run.Count("App.Late"), 0);
  g_now += 0.001;
  run.Pump(3);
  EXPECT_EQ(run.Count("App.Late"), 1);
}

// ---- Status ---------------------------------------------------------------------------------------

struct StatusCase {
  const char* label;
  const char* document;
  const char* start;
  bool onWorkflow;  // else on the started task
  const char* errors;
};

constexpr StatusCase kStatusCases[] = {
    {"without a target: the task itself", R"({"task": {"type": "Status", "phase": "copy"}})", "task", false, ""},
    {"this", R"({"task": {"type": "Status", "target": "this", "phase": "copy"}})", "task", false, ""},
    {"the workflow", R"({"task": {"type": "Status", "target": "workflow", "phase": "copy"}})", "task", true, ""},
    {"the parent", R"({"outer": {"type": "Log", "message": "o", "success": "set"},
                       "set": {"type": "Status", "target": "parent", "phase": "copy"}})",
     "outer", false, ""},
    {"a named ancestor", R"({"outer": {"type": "Log", "message": "o", "success": "mid"},
                             "mid": {"type": "Log", "message": "m", "success": "set"},
                             "set": {"type": "Status", "target": "parent:outer", "phase": "copy"}})",
     "outer", false, ""},
    {"a target that names nothing", R"({"task": {"type": "Status", "target": "parent:nobody", "phase": "copy"}})",
     "task", false, "Task_Error_InvalidArg"},
};

TEST_F(BasicTaskTest, StatusTable) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.label);
    TaskRun run(TaskRun::Document{c.document, c.start});
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), c.errors);
    void* workflowStatus = nullptr;
    Workflow_GetStatusDictionaryHandle(run.workflow(), &workflowStatus);
    std::string onWorkflow = enginetest::ToJson(workflowStatus);
    std::string set = *c.errors != 0 ? "" : R"("phase":"copy")";
    if (set.empty()) {
      EXPECT_EQ(run.Logged("Cannot locate target"), 1);
      EXPECT_EQ(run.status().find("phase"), std::string::npos) << run.status();
      continue;
    }
    EXPECT_EQ(onWorkflow.find(set) != std::string::npos, c.onWorkflow) << onWorkflow;
    EXPECT_EQ(run.status().find(set) != std::string::npos, !c.onWorkflow) << run.status();
    EXPECT_EQ(run.status().find(R"("type":"Status")"), std::string::npos) << "type and target stay out";
    EXPECT_EQ(onWorkflow.find(R"("target")"), std::string::npos);
  }
}

// ---- Environment ------------------------------------------------------------------------------------

constexpr const char* kVariable = "TARNWELL_BASIC_TEST_VARIABLE";

struct EnvironmentCase {
  const char* label;
  const char* type;
  const char* arguments;
  const char* before;  // null: unset
  const char* after;   // null: unset
  const char* status;  // a piece of the task's status, or null
  const char* errors;
  const char* logged;
};

constexpr EnvironmentCase kEnvironmentCases[] = {
    {"set, expanded", "Environment", R"({"key": "TARNWELL_BASIC_TEST_VARIABLE", "value": "s3cret-{this.name}"})",
     "old", "s3cret-task", nullptr, "", "Set environment variable TARNWELL_BASIC_TEST_VARIABLE"},
    {"EnvironmentGet with a value sets", "EnvironmentGet",
     R"({"key": "TARNWELL_BASIC_TEST_VARIABLE", "value": "s3cret"})", nullptr, "s3cret", nullptr, "",
     "Set environment variable"},
    {"EnvironmentSet without a value reads", "EnvironmentSet", R"({"key": "TARNWELL_BASIC_TEST_VARIABLE"})", "abc",
     "abc", R"("TARNWELL_BASIC_TEST_VARIABLE":"abc")", "", "Get environment variable TARNWELL_BASIC_TEST_VARIABLE"},
    {"an unset variable reads as empty", "Environment", R"({"key": "TARNWELL_BASIC_TEST_VARIABLE"})", nullptr,
     nullptr, R"("TARNWELL_BASIC_TEST_VARIABLE":"")", "", "Get environment variable"},
    {"EnvironmentUnset removes", "EnvironmentUnset", R"({"key": "TARNWELL_BASIC_TEST_VARIABLE"})", "abc", nullptr,
     nullptr, "", "Unset environment variable TARNWELL_BASIC_TEST_VARIABLE"},
    {"EnvironmentUnset with a value sets", "EnvironmentUnset",
     R"({"key": "TARNWELL_BASIC_TEST_VARIABLE", "value": "s3cret"})", "abc", "s3cret", nullptr, "", nullptr},
    {"neither key nor pairs", "Environment", R"({"keyValuePairs": {}})", "abc", "abc", nullptr,
     "Task_Error_MissingArg", "key/keyValuePairs argument not defined"},
};

TEST_F(BasicTaskTest, EnvironmentTable) {
  for (const EnvironmentCase& c : kEnvironmentCases) {
    SCOPED_TRACE(c.label);
    if (c.before != nullptr) setenv(kVariable, c.before, 1);
    if (c.before == nullptr) unsetenv(kVariable);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), c.errors);
    const char* now = getenv(kVariable);
    if (c.after == nullptr) {
      EXPECT_EQ(now, nullptr);
    } else {
      EXPECT_STREQ(now, c.after);
    }
    if (c.status != nullptr) { EXPECT_NE(run.status().find(c.status), std::string::npos) << run.status(); }
    if (c.logged != nullptr) { EXPECT_EQ(run.Logged(c.logged), 1); }
    for (const std::string& line : run.log()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  unsetenv(kVariable);
}

TEST_F(BasicTaskTest, EnvironmentPairsSetWhatFits) {
  std::string longName(130, 'N');
  for (const char* name : {"TARNWELL_BASIC_A", "TARNWELL_BASIC_B", "TARNWELL_BASIC_C"}) unsetenv(name);
  TaskRun run("EnvironmentSet", R"({"keyValuePairs": {"TARNWELL_BASIC_A": "1", "TARNWELL_BASIC_B": "{this.name}",
                                     "TARNWELL_BASIC_C": 5, ")" + longName + R"(": "x"}})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_STREQ(getenv("TARNWELL_BASIC_A"), "1");
  EXPECT_STREQ(getenv("TARNWELL_BASIC_B"), "task");
  EXPECT_EQ(getenv("TARNWELL_BASIC_C"), nullptr) << "only text values are set";
  EXPECT_EQ(getenv(longName.c_str()), nullptr);
  EXPECT_EQ(run.Logged("Skipping an environment variable"), 2);
  for (const char* name : {"TARNWELL_BASIC_A", "TARNWELL_BASIC_B"}) unsetenv(name);
}

TEST_F(BasicTaskTest, AValueTooLongNeitherSetsNorUnsets) {
  setenv(kVariable, "kept", 1);
  TaskRun run("EnvironmentUnset",
              std::string(R"({"key": "TARNWELL_BASIC_TEST_VARIABLE", "value": ")") + std::string(9000, 'v') + "\"}");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(Joined(run.errors()), "Task_Error_InvalidArg");
  EXPECT_STREQ(getenv(kVariable), "kept");
  unsetenv(kVariable);
}

// ---- Singleton against a second process -----------------------------------------------------------

// A second process is this test binary again, running the same test with this variable set
// ("hold:<name>" or "probe:<name>"): it tries the mark once with a timeout of 0 and prints the
// answer. A holder then keeps the mark until it is stopped (SIGTERM), a probe lets go at once.
constexpr char kChildVariable[] = "TARNWELL_SINGLETON_CHILD";
constexpr char kChildHeld[] = "singleton-child: held";
constexpr char kChildRefused[] = "singleton-child: refused";

void PlaySingletonChildIfAsked() {
  const char* role = getenv(kChildVariable);
  if (role == nullptr) return;
  std::string text(role);
  bool hold = text.rfind("hold:", 0) == 0;
  std::string name = text.substr(text.find(':') + 1);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);  // a stop now always lets the mark go
  void* mark = nullptr;
  AppMark_Create(&mark);
  AppMark_SetName(mark, name.c_str());
  bool held = AppMark_AcquireWithTimeout(mark, 0);
  printf("\n%s\n", held ? kChildHeld : kChildRefused);
  fflush(stdout);
  if (hold) {
    struct timespec limit = {30, 0};
    sigtimedwait(&stop, nullptr, &limit);
  }
  AppMark_Delete(&mark);
  _exit(0);
}

std::vector<std::string> ChildCommand(const std::string& role) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return {"/usr/bin/env", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_TOTAL_SHARDS",
          std::string(kChildVariable) + "=" + role, std::filesystem::read_symlink("/proc/self/exe").string(),
          std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
}

// What a second process finds when it tries the mark now.
std::string Probe(const std::string& name) {
  std::string output;
  TestRunProgramWithOutput(ChildCommand("probe:" + name), {}, &output);
  for (const char* answer : {kChildHeld, kChildRefused})
    if (output.find(answer) != std::string::npos) return answer;
  return "no answer: " + output;
}

// Whether the shared-memory object behind the mark is still there (a holder removes it when it lets
// go normally).
bool MarkObjectExists(const std::string& name) {
  return std::filesystem::exists("/dev/shm/" + core::linux_platform::AppTrackImpl::ObjectNameFor(name));
}

std::string UniqueMarkName(const char* purpose) {
  static int counter = 0;
  return std::string("tarnwell-basic-test-") + purpose + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

// A type for the sub-action: it probes the mark named by its "name" while the Singleton task waits.
std::vector<std::string> g_probeAnswers;

struct ProbeTypeObject {
  void* task;
  std::string id;
};

bool ProbeOnStart(void* user, const char*, const char*, const char*, void*) {
  auto* object = static_cast<ProbeTypeObject*>(user);
  char name[kSingletonTaskNameSize] = "";
  Task_GetStringArgument(object->task, "name", name, sizeof(name));
  g_probeAnswers.push_back(Probe(name));
  return Task_Complete(object->task, nullptr);
}

bool ProbeCreate(void** typeObject, void* task) {
  auto* object = new ProbeTypeObject{task, enginetest::InstanceIdOf(task)};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, ProbeOnStart);
  *typeObject = object;
  return true;
}

int32_t ProbeRelease(void** typeObject) {
  auto* object = static_cast<ProbeTypeObject*>(*typeObject);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, ProbeOnStart);
  delete object;
  *typeObject = nullptr;
  return 0;
}

constexpr TaskInterface kProbeType = {.TypeName = "Probe", .Create = ProbeCreate, .AddRef = nullptr,
                                      .Release = ProbeRelease};

constexpr const char* kSubActions =
    R"({"sawExists": {"type": "Log", "message": "exists ran"},
        "sawMissing": {"type": "Log", "message": "missing ran"}})";

TEST(BasicSingleton, ANameHeldByAnotherProcessRunsExistsAndHoldsNothing) {
  PlaySingletonChildIfAsked();
  interoptest::ScopedServices services;
  std::string name = UniqueMarkName("held");
  {
    TestProgram holder(ChildCommand("hold:" + name));
    std::string line;
    while (holder.ReadLine(&line, 10000) && line != kChildHeld && line != kChildRefused) {
    }
    ASSERT_EQ(line, kChildHeld);
    TaskRun run("Singleton", R"({"name": ")" + name + R"(", "exists": "sawExists", "missing": "sawMissing"})",
                kSubActions);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_TRUE(run.successful()) << run.result();
    EXPECT_EQ(run.Logged("Lock already exists (" + name + ")"), 1);
    EXPECT_EQ(run.Logged("exists ran"), 1);
    EXPECT_EQ(run.Logged("missing ran"), 0);
  }
  EXPECT_EQ(Probe(name), kChildHeld) << "once the other process let go, nobody holds the mark";
  EXPECT_FALSE(MarkObjectExists(name));
}

TEST(BasicSingleton, AFreeNameRunsMissingAndHoldsTheMarkUntilItEnds) {
  PlaySingletonChildIfAsked();
  interoptest::ScopedServices services;
  std::string name = UniqueMarkName("free");
  g_probeAnswers.clear();
  TaskRun run("Singleton", R"({"name": ")" + name + R"(", "exists": "sawExists", "missing": "probe"})",
              R"({"sawExists": {"type": "Log", "message": "exists ran"},
                  "probe": {"type": "Probe", "name": ")" + name + R"("}})");
  run.AddType(&kProbeType);
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(run.Logged("Lock does not exist (" + name + ")"), 1);
  EXPECT_EQ(run.Logged("exists ran"), 0);
  EXPECT_EQ(g_probeAnswers, std::vector<std::string>{kChildRefused}) << "held while the sub-action runs";
  EXPECT_EQ(Probe(name), kChildHeld) << "let go when the task ended";
  EXPECT_FALSE(MarkObjectExists(name));
}

// A sub-action that never ends, so the Singleton task is still waiting when it is deleted.
bool HangCreate(void** typeObject, void*) {
  *typeObject = new int(0);
  return true;
}
int32_t HangRelease(void** typeObject) {
  delete static_cast<int*>(*typeObject);
  *typeObject = nullptr;
  return 0;
}
constexpr TaskInterface kHangType = {.TypeName = "Hang", .Create = HangCreate, .AddRef = nullptr,
                                     .Release = HangRelease};

TEST(BasicSingleton, DeletingTheWaitingTaskLetsTheMarkGo) {
  PlaySingletonChildIfAsked();
  interoptest::ScopedServices services;
  std::string name = UniqueMarkName("deleted");
  TaskRun run("Singleton", R"({"name": ")" + name + R"(", "missing": "hang"})", R"({"hang": {"type": "Hang"}})");
  run.AddType(&kHangType);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.PumpUntil([&] { return run.Logged("Running subtask hang") == 1; }));
  EXPECT_EQ(Probe(name), kChildRefused);
  EXPECT_TRUE(MarkObjectExists(name));
  Workflow_ClearTasks(run.workflow());
  EXPECT_EQ(Probe(name), kChildHeld) << "the module's delete released the mark";
  EXPECT_FALSE(MarkObjectExists(name));
}

TEST_F(BasicTaskTest, SingletonWithoutSubActionsEndsAtOnceAndLetsGo) {
  std::string name = UniqueMarkName("plain");
  TaskRun run("Singleton", R"({"name": ")" + name + R"("})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(run.Logged("Lock does not exist (" + name + ")"), 1);
  void* mark = nullptr;
  AppMark_Create(&mark);
  AppMark_SetName(mark, name.c_str());
  EXPECT_TRUE(AppMark_AcquireWithTimeout(mark, 0)) << "the task no longer holds the mark";
  AppMark_Delete(&mark);
  EXPECT_FALSE(MarkObjectExists(name));
}

TEST_F(BasicTaskTest, SingletonWithoutANameFails) {
  for (const char* arguments : {"{}", R"({"name": ""})"}) {
    SCOPED_TRACE(arguments);
    TaskRun run("Singleton", arguments, kSubActions);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), "Task_Error_MissingArg");
    EXPECT_EQ(run.Logged("\"name\" argument not defined"), 1);
    EXPECT_EQ(run.Logged(" ran"), 0);
  }
}

}  // namespace
