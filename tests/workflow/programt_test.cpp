// Process task types driven through a workflow: opening through a recording opener, looking up,
// closing (politely, and by force once "waitForClose" is over) and listing children of this
// process, each with real child processes.
#include "workflow/programt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/linux/platform-launch.h"
#include "core/linux/platform-process.h"
#include "tests/core/test-support.h"
#include "tests/workflow/program-test-support.h"

namespace {

using procs69::Quote;

// A child of this process, ended and collected at the end of the scope.
class Child {
 public:
  // The first element is the program and the rest are its arguments, so the vector must not be
  // empty. If the launch fails, handle_ stays null and the destructor does nothing.
  explicit Child(const std::vector<std::string>& arguments) {
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    EXPECT_TRUE(Platform_ExecuteArgumentVector(arguments[0].c_str(), rest, "", 0, nullptr, nullptr, nullptr, &handle_));
  }
  // A running child is force-terminated, then its exit code is polled for up to 500 × 2 ms, about
  // 1 s, so the process is collected before its handle is deleted.
  ~Child() {
    if (handle_ == nullptr) return;
    if (Platform_ProcessIsRunning(handle_)) Platform_ProcessForceTerminateById(id(), false);
    int32_t code = 0;
    for (int wait = 0; wait < 500 && !Platform_ProcessGetExitCode(handle_, &code); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Platform_ProcessDelete(&handle_);
  }
  int32_t id() const { return Platform_ProcessGetId(handle_); }
  // The exit status once it ended (minus the signal that ended it); false while it runs.
  bool Ended(int32_t* code) {
    // Polls for about 1 s. The tests read -15 as ended by SIGTERM and -9 as killed.
    for (int wait = 0; wait < 500; ++wait) {
      if (Platform_ProcessGetExitCode(handle_, code)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Waits until the child runs the program whose file name is given (after its exec).
  bool Runs(const std::string& fileName) {
    // Polls for up to 1000 × 2 ms, about 2 s. Only the file name of the process's program path is
    // compared, so a shell that later execs sleep matches only after that exec.
    for (int wait = 0; wait < 1000; ++wait) {
      char path[4096] = "";
      if (Platform_ProcessGetPathById(id(), path, sizeof(path)) &&
          std::filesystem::path(path).filename() == fileName)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  // Stays null when the launch failed.
  void* handle_ = nullptr;
};

class ProcessTaskTest : public procs69::TaskTypeTest {};

// The opener script writes its argument count and then each argument on its own line, into a
// ".part" file that it renames, so the record appears complete. A path with an apostrophe, quotes
// and blanks must arrive as exactly one argument: "1\n<path>\n". The opener runs outside the task,
// hence the wait for the file after Run. All three type names must behave alike.
TEST_F(ProcessTaskTest, OpenHandsThePathToTheOpenerAsOneArgument) {
  TestTempDir folder;
  std::string record = folder.File("opened");
  std::string opener = folder.File("opener");
  procs69::WriteScript(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + record + ".part && mv " + record +
                                   ".part " + record + "\n");
  ASSERT_TRUE(Platform_SetShellOpenProgram(opener.c_str()));
  std::string document = folder.File("it's a \"file\".txt");
  for (const char* type : {"Open", "ProgramOpen", "ProcessOpen"}) {
    SCOPED_TRACE(type);
    // Without this, the previous type's record would satisfy the wait at once.
    std::filesystem::remove(record);
    Load(std::string(R"({"open": {"type": ")") + type + R"(", "path": )" + Quote(document) + "}}");
    ASSERT_TRUE(Run("open"));
    EXPECT_TRUE(ended_["open"].successful) << ended_["open"].errors;
    EXPECT_NE(ended_["open"].status.find(R"("path":)" + Quote(document)), std::string::npos) << ended_["open"].status;
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(TestReadFile(record), "1\n" + document + "\n");
  }
  // Clearing the opener keeps later tests from using this script.
  Platform_SetShellOpenProgram(nullptr);
}

TEST_F(ProcessTaskTest, OpenWithoutPathFailsWithMissingArgument) {
  Load(R"({"open": {"type": "ProcessOpen"}})");
  ASSERT_TRUE(Run("open"));
  EXPECT_FALSE(ended_["open"].successful);
  EXPECT_EQ(ended_["open"].errors, "Task_Error_MissingArg");
}

TEST_F(ProcessTaskTest, OpenThatCannotStartTheOpenerFails) {
  ASSERT_TRUE(Platform_SetShellOpenProgram("/nonexistent/opener"));
  Load(R"({"open": {"type": "Open", "path": "/tmp/anything"}})");
  ASSERT_TRUE(Run("open"));
  // The opener is cleared before the check so it is cleared even when the expectation fails.
  Platform_SetShellOpenProgram(nullptr);
  EXPECT_EQ(ended_["open"].errors, "ProcessOpen_Error_Shell");
}

TEST_F(ProcessTaskTest, IsOpenFindsARunningChildByIdAndByPath) {
  Child child({"/bin/sleep", "30"});
  ASSERT_TRUE(child.Runs("sleep"));
  std::string id = std::to_string(child.id());
  struct Case {
    std::string arguments;
    std::string step;
  };
  const Case cases[] = {
      {R"("id": )" + id, "yes"},
      {R"("path": "*/SLEEP")", "yes"},
      {R"("path": "*/sleep", "id": 1)", "yes"},  // the path wins
      {R"("id": 999999999)", "no"},
      {R"("path": "/nonexistent/program")", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // steps_ is static, so it is emptied for each case to count only this run's steps.
    steps_.clear();
    Load(R"({"check": {"type": "ProcessIsOpen", )" + c.arguments +
         R"(, "running": "yes", "notRunning": "no"}, "yes": {"type": "Record"}, "no": {"type": "Record"}})");
    ASSERT_TRUE(Run("check"));
    ASSERT_EQ(steps_.size(), 1u);
    EXPECT_EQ(steps_[0].name, c.step);
    EXPECT_TRUE(ended_["check"].successful);
  }
  // The status must hold "processId" and then "id", both set to the child's process id.
  Load(R"({"check": {"type": "ProgramIsOpen", "id": )" + id + R"(, "running": "yes"}, "yes": {"type": "Record"}})");
  ASSERT_TRUE(Run("check"));
  EXPECT_NE(ended_["check"].status.find(R"("processId":)" + id + R"(,"id":)" + id), std::string::npos)
      << ended_["check"].status;
}

TEST_F(ProcessTaskTest, IsOpenWithoutPathOrIdFails) {
  Load(R"({"check": {"type": "ProcessIsOpen"}})");
  ASSERT_TRUE(Run("check"));
  EXPECT_EQ(ended_["check"].errors, "Task_Error_MissingArg");
}

// sleep exits on SIGTERM, so the polite request ends it within the 30 s wait, and "done" runs
// rather than "left".
TEST_F(ProcessTaskTest, CloseAsksPolitelyAndASleepingChildQuits) {
  Child child({"/bin/sleep", "30"});
  ASSERT_TRUE(child.Runs("sleep"));
  Load(R"({"close": {"type": "ProcessClose", "processId": )" + std::to_string(child.id()) +
       R"(, "waitForClose": 30, "closed": "done", "notClosed": "left"}, "done": {"type": "Record"},
           "left": {"type": "Record"}})");
  ASSERT_TRUE(Run("close"));
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].name, "done");
  int32_t code = 0;
  ASSERT_TRUE(child.Ended(&code));
  EXPECT_EQ(code, -15) << "ended by the polite request, not killed";
}

TEST_F(ProcessTaskTest, ACloseIgnoringChildIsKilledOnceTheWaitIsOver) {
  // The shell ignores TERM and then execs sleep, which keeps the ignored disposition.
  Child child({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"});
  ASSERT_TRUE(child.Runs("sleep")) << "the trap is set before the exec";
  Load(R"({"close": {"type": "ProgramClose", "id": )" + std::to_string(child.id()) +
       R"(, "waitForClose": 0.5, "closed": "done"}, "done": {"type": "Record"}})");
  Start("close");
  // Half a second of the task's clock (0.5 is read as 1 s): the child ignores the request.
  Pump(50);
  EXPECT_EQ(ended_.count("close"), 0u) << "still waiting";
  char path[4096] = "";
  // The path lookup still succeeds, so the process still exists.
  EXPECT_TRUE(Platform_ProcessGetPathById(child.id(), path, sizeof(path))) << "alive after SIGTERM";
  // The clock now stands past 1 s, so the next passes end the wait and the child is killed (-9).
  clock_.Advance(0.6);
  ASSERT_TRUE(PumpUntil([&] { return ended_.count("close") != 0; }));
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].name, "done");
  int32_t code = 0;
  ASSERT_TRUE(child.Ended(&code));
  EXPECT_EQ(code, -9);
}

// With no "waitForClose", the task kills at once even though the child ignores TERM.
TEST_F(ProcessTaskTest, CloseWithoutWaitKillsAtOnce) {
  Child child({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"});
  ASSERT_TRUE(child.Runs("sleep"));
  Load(R"({"close": {"type": "ProcessClose", "id": )" + std::to_string(child.id()) + R"(}})");
  ASSERT_TRUE(Run("close"));
  int32_t code = 0;
  ASSERT_TRUE(child.Ended(&code));
  EXPECT_EQ(code, -9);
}

struct CloseArgumentCase {
  const char* arguments;
  const char* error;
};

constexpr CloseArgumentCase kCloseArgumentCases[] = {
    {R"({})", "Task_Error_MissingArg"},
    {R"({"processId": "abc"})", "Task_Error_InvalidArg"},
    {R"({"id": 0})", "Task_Error_InvalidArg"},   // kill(0) would reach the whole process group
    {R"({"id": -1})", "Task_Error_InvalidArg"},  // kill(-1) would reach every process
};

// The type is inserted right after the opening brace, with a comma only when the object has
// members: "{}" (size 2) becomes {"type": "ProcessClose"}, and {"id": 0} becomes {"type":
// "ProcessClose", "id": 0}.
TEST_F(ProcessTaskTest, CloseRefusesAbsentAndUnusableIds) {
  for (const CloseArgumentCase& c : kCloseArgumentCases) {
    SCOPED_TRACE(c.arguments);
    std::string arguments(c.arguments);
    arguments.insert(1, R"("type": "ProcessClose")" + std::string(arguments.size() > 2 ? ", " : ""));
    Load(R"({"close": )" + arguments + "}");
    ASSERT_TRUE(Run("close"));
    EXPECT_EQ(ended_["close"].errors, c.error);
  }
}

// This test process may have other children, so the test checks that both pids were seen rather
// than counting steps. Each step's parent status is one listed process.
TEST_F(ProcessTaskTest, ListByParentIdRunsForEachChild) {
  Child first({"/bin/sleep", "30"});
  Child second({"/bin/sleep", "31"});
  ASSERT_TRUE(first.Runs("sleep") && second.Runs("sleep"));
  Load(R"({"list": {"type": "ProcessList", "parentId": )" + std::to_string(getpid()) +
       R"(, "forEach": "each"}, "each": {"type": "Record"}})");
  ASSERT_TRUE(Run("list"));
  EXPECT_TRUE(ended_["list"].successful);
  std::vector<int32_t> seen;
  for (const procs69::RecordedStep& step : steps_) {
    EXPECT_NE(step.parentStatus.find(R"("parentId":)" + std::to_string(getpid())), std::string::npos)
        << step.parentStatus;
    size_t at = step.parentStatus.find(R"("processId":)");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of "processId": with its quotes and colon; stoi stops at the first
    // character that is not a digit.
    seen.push_back(std::stoi(step.parentStatus.substr(at + 12)));
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), first.id()), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), second.id()), seen.end());
}

TEST_F(ProcessTaskTest, ListByPathMatchesTheFileNameOrTheDirectory) {
  TestTempDir folder;
  std::string sleeper = folder.File("procs69-sleeper");
  // A copy under its own name lets exactly one process match the filters.
  std::filesystem::copy_file("/bin/sleep", sleeper);
  // This replaces the permissions with read, write and execute for the owner only, so the copy can
  // run.
  std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
  Child child({sleeper, "30"});
  ASSERT_TRUE(child.Runs("procs69-sleeper"));
  // The filters are: the file name with a wildcard and in another case, the folder path, the
  // folder path with a slash, and a wildcard followed by the folder's last component. Each must
  // find the one child.
  const std::string filters[] = {"PROCS69-SLEEP*", folder.path(), folder.path() + "/", "*/" +
                                 std::filesystem::path(folder.path()).filename().string()};
  for (const std::string& filter : filters) {
    SCOPED_TRACE(filter);
    steps_.clear();
    Load(R"({"list": {"type": "ProcessList", "path": )" + Quote(filter) +
         R"(, "forEach": "each"}, "each": {"type": "Record"}})");
    ASSERT_TRUE(Run("list"));
    ASSERT_EQ(steps_.size(), 1u);
    EXPECT_NE(steps_[0].parentStatus.find(R"("path":)" + Quote(sleeper)), std::string::npos)
        << steps_[0].parentStatus;
    EXPECT_NE(steps_[0].parentStatus.find(R"("name":"procs69-sleeper")"), std::string::npos);
    EXPECT_NE(steps_[0].parentStatus.find(R"("processId":)" + std::to_string(child.id())), std::string::npos);
  }
  steps_.clear();
  // A filter that matches nothing runs no step, and the list still succeeds.
  Load(R"({"list": {"type": "ProcessList", "path": "no-such-program", "forEach": "each"},
           "each": {"type": "Record"}})");
  ASSERT_TRUE(Run("list"));
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(ended_["list"].successful);
}

// Without "forEach", the list fails with a missing argument even though no path or id is given
// either.
TEST_F(ProcessTaskTest, ListWithoutForEachFails) {
  Load(R"({"list": {"type": "ProcessList"}})");
  ASSERT_TRUE(Run("list"));
  EXPECT_EQ(ended_["list"].errors, "Task_Error_MissingArg");
}

}  // namespace
