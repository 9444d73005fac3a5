// Tests of the Launch task type, run through the engine: exit codes against the success, warning
// and error rules with and without captured output, capture of standard output only, values that
// a shell would read (in the program's path, its arguments and its working folder), runs whose
// shell cannot start or ends without its end mark, and a root host's run as the console user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/linux/privilegedtask.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "engine/task.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/workflow/launch-test-support.h"
#include "workflow/launcht.h"

namespace {

using fstest::ReadWhole;
using fstest::ScopedEnvironment;
using fstest::WriteWhole;
using launchtest::JsonString;
using launchtest::TaskRun;

constexpr const char* kDefaultSeatFile = "/run/systemd/seats/seat0";

bool AnswerElevated(bool* elevated) {
  *elevated = true;
  return true;
}

bool AnswerNotElevated(bool* elevated) {
  *elevated = false;
  return true;
}

void WriteProgram(const std::string& path, const std::string& body) {
  WriteWhole(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

// The NUL-separated items a program wrote with printf '%s\0' "$@".
std::vector<std::string> SplitRecord(const std::string& record) {
  return TestSplit(record, '\0');
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) list += (list.size() > 1 ? "," : "") + JsonString(item);
  return list + "]";
}

// Every launch runs as a host that is not elevated, with nobody at the console, unless a test
// says otherwise; launched programs may be run by any user.
class LaunchTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform_SetIsElevatedOverride(AnswerNotElevated);
    Platform_SetConsoleSeatFile(seatFile_.c_str());
    chmod(temp_.path().c_str(), 0755);
  }
  void TearDown() override {
    Platform_SetConsoleSeatFile(kDefaultSeatFile);
    Platform_SetIsElevatedOverride(nullptr);
    PrivilegedTask_SetElevatorPath(nullptr);
  }

  // A program that writes a line to each of its standard output and error and exits with code.
  std::string ExitingProgram(int code) {
    std::string path = temp_.File("exits " + std::to_string(code));
    WriteProgram(path, "echo 'to standard output'\necho 'to standard error' >&2\nexit " + std::to_string(code));
    return path;
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  std::string seatFile_ = temp_.File("seat0");
};

// ---- Exit codes and the rules -----------------------------------------------------------------

struct CodeCase {
  const char* label;
  int exitCode;
  const char* rules;  // JSON members added to the arguments
  bool successful;
  const char* errors;
  const char* warnings;
};

constexpr CodeCase kCodeCases[] = {
    {"0 without rules", 0, "", true, "", ""},
    {"errorMap key equal to the code", 3, R"("errorMap": {"3": "Setup_Error_Three"})", false, "Setup_Error_Three", ""},
    {"errorMap without that key", 4, R"("errorMap": {"3": "Setup_Error_Three"})", false, "Launch_Error_UnknownCode",
     ""},
    {"warningFlagsMap bit met: only the warning", 5, R"("warningFlagsMap": {"0x4": "Setup_Warning_Four"})", true, "",
     "Setup_Warning_Four"},
    {"warningFlagsMap bit not met", 3, R"("warningFlagsMap": {"0x4": "Setup_Warning_Four"})", false,
     "Launch_Error_UnknownCode", ""},
    {"successCode item equal", 200, R"("successCode": ["0", "200"])", true, "", ""},
    {"successCode as numbers", 200, R"("successCode": [0, 200])", true, "", ""},
    {"successCode not matched falls to the maps", 7, R"("successCode": ["200"], "errorMap": {"7": "Setup_Error_Seven"})",
     false, "Setup_Error_Seven", ""},
    {"0 succeeds when successCode lacks it", 0, R"("successCode": ["200"])", true, "", ""},
    {"errorFlagsMap octal key", 9, R"("errorFlagsMap": {"010": "Setup_Error_Eight"})", false, "Setup_Error_Eight", ""},
    {"a map stops at its first match", 3, R"("errorFlagsMap": {"1": "Setup_Error_One", "3": "Setup_Error_Three"})",
     false, "Setup_Error_One", ""},
    {"warningMap only", 6, R"("warningMap": {"6": "Setup_Warning_Six"})", true, "", "Setup_Warning_Six"},
    {"maps apply in order", 5,
     R"("errorMap": {"5": "Setup_Error_Five"}, "warningMap": {"5": "Setup_Warning_Five"},)"
     R"( "warningFlagsMap": {"1": "Setup_Warning_Bit"})",
     false, "Setup_Error_Five", "Setup_Warning_Bit Setup_Warning_Five"},
    {"no rule for a failing code", 2, "", false, "Launch_Error_UnknownCode", ""},
    {"a key that is no number never matches", 1, R"("errorMap": {"one": "Setup_Error_One"})", false,
     "Launch_Error_UnknownCode", ""},
};

TEST_F(LaunchTaskTest, ExitCodesAgainstTheRulesCapturedAndNot) {
  for (bool capture : {false, true}) {
    for (const CodeCase& c : kCodeCases) {
      SCOPED_TRACE(std::string(c.label) + (capture ? ", captured" : ", waited for"));
      std::string arguments = "{\"path\": " + JsonString(ExitingProgram(c.exitCode)) + ", " +
                              (capture ? "\"captureOutput\": true" : "\"waitForExit\": true") +
                              (c.rules[0] != 0 ? std::string(", ") + c.rules : std::string()) + "}";
      TaskRun run("Launch", arguments);
      ASSERT_TRUE(run.Run());
      EXPECT_EQ(run.Successful(), c.successful);
      EXPECT_EQ(run.Errors(), c.errors);
      EXPECT_EQ(run.Warnings(), c.warnings);
      EXPECT_EQ(run.Status("exitCode"), std::to_string(c.exitCode));
      EXPECT_EQ(run.Status("output"), capture ? "to standard output\n" : "(missing)");
    }
  }
}

// The output rules, which force capture.
struct OutputCase {
  const char* label;
  int exitCode;
  const char* rules;
  bool successful;
  const char* errors;
};

constexpr OutputCase kOutputCases[] = {
    {"successOutput found", 7, R"("successOutput": ["nothing", "standard output"])", true, ""},
    {"successOutput not found", 7, R"("successOutput": ["nothing"])", false, "Launch_Error_UnknownCode"},
    {"errorOutputMap found", 0, R"("errorOutputMap": {"standard output": "Setup_Error_Output"})", false,
     "Setup_Error_Output"},
    {"errorOutputMap not found", 0, R"("errorOutputMap": {"disk full": "Setup_Error_Disk"})", true, ""},
    {"successCode wins over the output rules", 0,
     R"("successCode": ["0"], "errorOutputMap": {"standard output": "Setup_Error_Output"})", true, ""},
};

TEST_F(LaunchTaskTest, OutputRules) {
  for (const OutputCase& c : kOutputCases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Launch", "{\"path\": " + JsonString(ExitingProgram(c.exitCode)) + ", " + c.rules + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.Successful(), c.successful);
    EXPECT_EQ(run.Errors(), c.errors);
    EXPECT_EQ(run.Status("output"), "to standard output\n") << "the output rules capture";
  }
}

// Only standard output is captured, announced as it arrives and kept in the output stream.
TEST_F(LaunchTaskTest, CaptureTakesStandardOutputOnly) {
  std::string program = temp_.File("talks");
  WriteProgram(program, "printf 'one\\n'\nprintf 'error\\n' >&2\nprintf 'two'");
  TaskRun run("Launch", "{\"path\": " + JsonString(program) + ", \"captureOutput\": true}");
  void* launch = nullptr;
  ASSERT_TRUE(Task_GetInterfaceHandle(run.task(), &launch));
  MemoryStream stream = nullptr;
  EXPECT_FALSE(Launch_GetMemoryStreamHandle(launch, &stream)) << "nothing captured before the start";
  int outputs = 0;
  std::string launchId = Class_ConvertToInstanceId(launch);
  auto count = [](void* user, const char*, const char*, const char*, void*) {
    ++*static_cast<int*>(user);
    return true;
  };
  NotificationCenter_AddInstanceObserver("Launch", "Output", launchId.c_str(), &outputs, count);
  ASSERT_TRUE(run.Run());
  NotificationCenter_RemoveInstanceObserver("Launch", "Output", launchId.c_str(), &outputs, count);
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(run.Status("output"), "one\ntwo") << "the end mark follows the output, without a line of its own";
  EXPECT_GE(outputs, 1);
  ASSERT_TRUE(Launch_GetMemoryStreamHandle(launch, &stream));
  ASSERT_EQ(MemoryStream_GetUsed(stream), 7);
  void* bytes = nullptr;
  MemoryStream_GetPointer(stream, &bytes);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), 7), "one\ntwo");
  MemoryStream_ReleasePointer(stream, &bytes);
}

// ---- Values a shell would read ------------------------------------------------------------------

// A program in a folder and under a name full of blanks and quotes, which records its arguments
// (NUL-separated) and its user, lists its working folder on its output and exits with 3.
class HostileValues : public LaunchTaskTest {
 protected:
  void SetUp() override {
    LaunchTaskTest::SetUp();
    std::filesystem::create_directories(programDirectory_);
    std::filesystem::create_directories(records_);
    std::filesystem::create_directories(workingFolder_);
    chmod(programDirectory_.c_str(), 0755);
    chmod(records_.c_str(), 0777);
    chmod(workingFolder_.c_str(), 0777);
    WriteWhole(workingFolder_ + "/PEOPLE**EOP**.txt", "");
    WriteWhole(workingFolder_ + "/x", "kept");
    WriteProgram(program_, "printf '%s\\0' \"$@\" > '" + records_ + "/argv'\nid -u > '" + records_ +
                               "/uid'\nls\nexit 3");
  }

  std::vector<std::string> RecordedArguments() const { return SplitRecord(ReadWhole(records_ + "/argv")); }
  std::string RecordedUser() const {
    std::string text = ReadWhole(records_ + "/uid");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The arguments of a run with its output rules: code 3 is the error the test expects.
  std::string Arguments(bool capture, const std::string& arguments) const {
    return "{\"path\": " + JsonString(program_) + ", \"arguments\": " + arguments +
           ", \"workingDirectory\": " + JsonString(workingFolder_) + ", " +
           (capture ? "\"captureOutput\": true" : "\"waitForExit\": true") +
           ", \"errorMap\": {\"3\": \"Setup_Error_Three\"}}";
  }
  void ExpectRan(TaskRun& run, bool capture) const {
    EXPECT_FALSE(run.Successful());
    EXPECT_EQ(run.Errors(), "Setup_Error_Three") << "the program's own exit status decided";
    EXPECT_EQ(run.Status("exitCode"), "3");
    EXPECT_EQ(ReadWhole(workingFolder_ + "/x"), "kept") << "no argument became a command";
    if (capture) {
      EXPECT_EQ(run.Status("output"), "PEOPLE**EOP**.txt\nx\n") << "a file name is no end mark";
    }
  }

  std::string programDirectory_ = temp_.File("it's a \"dir\" with  blanks");
  std::string program_ = programDirectory_ + "/prog 'x' \"y\" $(id)";
  std::string records_ = temp_.File("records");
  std::string workingFolder_ = temp_.File("work $(id) 'q'");
  const std::vector<std::string> hostile_ = {"$(id)", ";rm x", "\"a b\"", "it's", "`id`", "*", "", "a\\\"b"};
};

TEST_F(HostileValues, AListArrivesItemByItem) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "captured" : "waited for");
    std::filesystem::remove(records_ + "/argv");
    TaskRun run("Launch", Arguments(capture, JsonList(hostile_)));
    ASSERT_TRUE(run.Run());
    ExpectRan(run, capture);
    EXPECT_EQ(RecordedArguments(), hostile_);
    EXPECT_EQ(run.Status("path"), program_);
  }
}

TEST_F(HostileValues, ATextIsSplitByTheCommandLineRulesOnly) {
  const std::string text = R"($(id) ";rm x" "two  words" 'it' `id` *)";
  const std::vector<std::string> fields = {"$(id)", ";rm x", "two  words", "it", "`id`", "*"};
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "captured" : "waited for");
    std::filesystem::remove(records_ + "/argv");
    TaskRun run("Launch", Arguments(capture, JsonString(text)));
    ASSERT_TRUE(run.Run());
    ExpectRan(run, capture);
    EXPECT_EQ(RecordedArguments(), fields);
    EXPECT_EQ(run.Status("arguments"), text);
  }
}

// The line the shell of a captured run gets: every value single-quoted, the mark quoted.
TEST_F(HostileValues, TheShellLineQuotesEveryValue) {
  interoptest::LogCapture log;
  TaskRun run("Launch", Arguments(true, JsonList({"it's", "$(id)"})));
  ASSERT_TRUE(run.Run());
  std::string quotedProgram = "'" + programDirectory_.substr(0, programDirectory_.find("it's")) +
                              "it'\\''s a \"dir\" with  blanks/prog '\\''x'\\'' \"y\" $(id)'";
  std::string expected = "Arguments - -c \"" + quotedProgram + " 'it'\\''s' '$(id)';echo '**EOP**'$?\"";
  EXPECT_EQ(log.Count(expected), 1) << expected;
  EXPECT_EQ(log.Count("Application name - /bin/sh"), 1);
  EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{"it's", "$(id)"}));
}

// {Path} and {Arguments} of the task name the child's program and argument text.
TEST_F(HostileValues, PathAndArgumentsMacros) {
  TaskRun run("Launch", Arguments(false, JsonList({"one", "two words"})));
  ASSERT_TRUE(run.Run());
  char text[kLaunchArgumentsSize] = "{this.Path}|{this.Arguments}";
  ASSERT_TRUE(Task_ExpandString(run.task(), text, sizeof(text)));
  EXPECT_EQ(std::string(text), program_ + "|\"one\" \"two words\" ");
}

// ---- Runs that cannot run -----------------------------------------------------------------------

TEST_F(LaunchTaskTest, AMissingPathFailsWithoutARun) {
  interoptest::LogCapture log;
  TaskRun run("Launch", R"({"captureOutput": true})");
  ASSERT_TRUE(run.Run());
  EXPECT_FALSE(run.Successful());
  EXPECT_EQ(run.Errors(), "Task_Error_MissingArg");
  EXPECT_EQ(log.Count("\"path\" argument not defined"), 1);
  EXPECT_EQ(log.Count("Launching process"), 0);
}

// A shell that cannot start, or that ends without the end mark, ends a captured run with an error
// instead of leaving it waiting for the mark.
TEST_F(LaunchTaskTest, ACapturedRunWhoseShellCannotStartFails) {
  std::string program = ExitingProgram(0);
  {
    SCOPED_TRACE("no such working folder");
    TaskRun run("Launch", "{\"path\": " + JsonString(program) + ", \"captureOutput\": true, \"workingDirectory\": " +
                              JsonString(temp_.File("missing")) + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_FALSE(run.Successful());
    EXPECT_EQ(run.Errors(), "Launch_Error_Run");
  }
  {
    SCOPED_TRACE("the elevator is missing");
    PrivilegedTask_SetElevatorPath(temp_.File("no elevator").c_str());
    TaskRun run("Launch", "{\"path\": " + JsonString(program) + ", \"captureOutput\": true, \"elevationRights\": "
                          "\"Elevated\"}");
    ASSERT_TRUE(run.Run());
    EXPECT_FALSE(run.Successful());
    EXPECT_EQ(run.Errors(), "Launch_Error_RunElevated");
  }
  {
    SCOPED_TRACE("the shell is killed before the mark");
    std::string killer = temp_.File("kills its shell");
    WriteProgram(killer, "echo partial\nkill -9 $PPID\nexit 0");
    TaskRun run("Launch", "{\"path\": " + JsonString(killer) + ", \"captureOutput\": true}");
    ASSERT_TRUE(run.Run());
    EXPECT_FALSE(run.Successful());
    EXPECT_EQ(run.Errors(), "Launch_Error_Run");
  }
  {
    SCOPED_TRACE("not captured: a program that is not there");
    TaskRun run("Launch", "{\"path\": " + JsonString(temp_.File("not there")) + ", \"waitForExit\": true}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.Errors(), "Launch_Error_Run");
  }
}

// Without waiting and without capture the task succeeds once the child runs, and leaves it running.
TEST_F(LaunchTaskTest, WithoutWaitingTheTaskEndsWhileTheChildRuns) {
  std::string release = temp_.File("release");
  std::string program = temp_.File("waits");
  WriteProgram(program, "while [ ! -e '" + release + "' ]; do sleep 0.01; done");
  TaskRun run("Launch", "{\"path\": " + JsonString(program) + "}");
  interoptest::LogCapture log;
  ASSERT_TRUE(run.Run());
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(log.Count("Not waiting for process to exit"), 1);
  std::string id = run.Status("processId");
  ASSERT_NE(id, "(missing)");
  EXPECT_EQ(kill(std::stoi(id), 0), 0) << "the child still runs";
  EXPECT_EQ(run.Status("exitCode"), "(missing)");
  WriteWhole(release, "");
  kill(std::stoi(id), SIGKILL);
}

// ---- As the console user --------------------------------------------------------------------------

// As root the program runs as nobody at the console; another user stands in for root through the
// launch layer's answer and is its own console user.
class ConsoleUserLaunchTask : public HostileValues {
 protected:
  void SetUp() override {
    HostileValues::SetUp();
    Platform_SetIsElevatedOverride(AnswerElevated);
    WriteWhole(seatFile_, "STATE=active\nACTIVE_UID=" + std::to_string(userId_) + "\n");
    std::filesystem::create_directories(runtime_);
  }

  uid_t userId_ = geteuid() == 0 ? 65534 : getuid();
  std::string runtime_ = temp_.File("runtime");
  ScopedEnvironment home_{"HOME", temp_.File("not the user's home").c_str()};
  ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

TEST_F(ConsoleUserLaunchTask, RunsAsTheUserCapturedAndNot) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "captured" : "waited for");
    std::filesystem::remove(records_ + "/argv");
    std::filesystem::remove(records_ + "/uid");
    TaskRun run("Launch", Arguments(capture, JsonList(hostile_)));
    ASSERT_TRUE(run.Run());
    ExpectRan(run, capture);
    EXPECT_EQ(RecordedArguments(), hostile_);
    EXPECT_EQ(RecordedUser(), std::to_string(userId_));
  }
}

}  // namespace
