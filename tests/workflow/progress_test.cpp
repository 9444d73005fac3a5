// Tests of the Progress task type: shares of the overall range by weight, the overall progress
// written into chain tasks' statuses, the scale of "maxPercentage", simulated progress on a clock
// the test moves, the walk of the task chain and its limits.
#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/engine/engine-test-support.h"
#include "tests/workflow/queue-test-support.h"

namespace {

using interoptest::LogCapture;
using queuetest::RunNames;
using queuetest::StatusRecorder;

class ProgressTest : public queuetest::WorkflowFixture {
 protected:
  // Sizes are asserted first so the loop never indexes past either vector; the tolerance absorbs
  // fractions such as 1/6.
  void ExpectNumbers(const std::vector<double>& seen, const std::vector<double>& expected) {
    ASSERT_EQ(seen.size(), expected.size()) << ::testing::PrintToString(seen);
    for (size_t index = 0; index < seen.size(); ++index) EXPECT_NEAR(seen[index], expected[index], 1e-9) << index;
  }
  // Reads a task's definition from the workflow's document, where the Progress task writes its
  // marks.
  void* DefinitionOf(const char* name) {
    void* document = nullptr;
    void* definition = nullptr;
    Workflow_GetDictionaryHandle(workflow_, &document);
    Dictionary_GetDictionaryByKey(document, name, &definition);
    return definition;
  }
  // Passes of the service pump, each one second after the last.
  void Seconds(int count) {
    // Each pass moves the shared clock by one second and drains the queue, so each simulation
    // interval of 1 fires once.
    for (int second = 0; second < count; ++second) {
      queuetest::AdvanceClock(1);
      enginetest::Drain();
    }
  }
};

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// An empty list means the task never got an "overallProgress" at all.
struct Expected {
  const char* task;
  std::vector<double> overall;  // every "overallProgress" of that task's statuses, in order
};

struct OverallCase {
  const char* label;
  const char* document;
  std::vector<Expected> expected;
};

// "Report" publishes its "at" as its progress and ends; a successful end moves it to 1.
const OverallCase kOverallCases[] = {
    {"weights 0.25 and 0.75: the second at 0.5 is 0.625",
     R"({"main": {"type": "Progress", "actions": ["a", "b"]},
         "a": {"type": "Report", "at": 0.5, "progressWeight": 0.25},
         "b": {"type": "Report", "at": 0.5, "progressWeight": 0.75}})",
     {{"a", {0.125, 0.25}}, {"b", {0.625, 1}}}},
    {"three tasks without weights share the range in thirds",
     R"({"main": {"type": "Progress", "actions": ["a", "b", "c"]},
         "a": {"type": "Report", "at": 0.5}, "b": {"type": "Report", "at": 0.5}, "c": {"type": "Report", "at": 0.5}})",
     {{"a", {1.0 / 6, 1.0 / 3}}, {"b", {0.5, 2.0 / 3}}, {"c", {5.0 / 6, 1}}}},
    {"weight 0 stays out of the chain and never moves the overall progress",
     R"({"main": {"type": "Progress", "actions": ["a", "b"]},
         "a": {"type": "Report", "at": 0.5, "progressWeight": 0},
         "b": {"type": "Report", "at": 0.5}})",
     {{"a", {}}, {"b", {0.5, 1}}}},
    {"maxPercentage 50 halves every overall value",
     R"({"main": {"type": "Progress", "maxPercentage": 50, "actions": ["a", "b"]},
         "a": {"type": "Report", "at": 0.5, "progressWeight": 0.25},
         "b": {"type": "Report", "at": 0.5, "progressWeight": 0.75}})",
     {{"a", {0.0625, 0.125}}, {"b", {0.3125, 0.5}}}},
    {"a weighted task leaves the rest to the unweighted ones",
     R"({"main": {"type": "Progress", "actions": ["a", "b", "c"]},
         "a": {"type": "Report", "at": 1, "progressWeight": 0.5},
         "b": {"type": "Report", "at": 0.5}, "c": {"type": "Report", "at": 0.5}})",
     {{"a", {0.5}}, {"b", {0.625, 0.75}}, {"c", {0.875, 1}}}},
    {"sub-actions of chain tasks belong to the chain",
     R"({"main": {"type": "Progress", "actions": ["a"]},
         "a": {"type": "Report", "at": 0.5, "complete": "b"}, "b": {"type": "Report", "at": 0.5}})",
     {{"a", {0.25, 0.5}}, {"b", {0.75, 1}}}},
    {"the walk ends at taskChainEnd",
     R"({"main": {"type": "Progress", "actions": ["a", "b"]},
         "a": {"type": "Report", "at": 0.5, "taskChainEnd": true}, "b": {"type": "Report", "at": 0.5}})",
     {{"a", {0.5, 1}}, {"b", {}}}},
    {"a progress above 1 gives 0",
     R"({"main": {"type": "Progress", "actions": ["a"]}, "a": {"type": "Report", "at": 2}})", {{"a", {0, 1}}}},
    {"an unknown progress gives -1",
     R"({"main": {"type": "Progress", "actions": ["a"]}, "a": {"type": "Report", "at": -1}})", {{"a", {-1, 1}}}},
};

TEST_F(ProgressTest, OverallProgressOfChainTasks) {
  for (const OverallCase& c : kOverallCases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a reset workflow with the four test types registered on it.
    Workflow_Reset(workflow_);
    for (const TaskInterface* type :
         {&queuetest::kSucceedType, &queuetest::kFailType, &queuetest::kHangType, &queuetest::kReportType})
      Workflow_RegisterTaskHandler(workflow_, type);
    Load(c.document);
    StatusRecorder statuses;
    std::string result = RunToEnd("main");
    EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
    for (const Expected& expected : c.expected) {
      SCOPED_TRACE(expected.task);
      ExpectNumbers(statuses.Numbers(expected.task, "overallProgress"), expected.overall);
    }
  }
}

struct ScaleCase {
  const char* maxPercentage;
  double overall;
  double published;  // the task's "percent" in the published bounds
};

// With 50, the scale is 0.5: b spans 0.25 to 1, so at 0.5 it is 0.625 × 0.5 = 0.3125, its
// published percent is 0.5 × 0.5 = 0.25, and a, once ended, is published at 0.5.
constexpr ScaleCase kScaleCases[] = {{"50", 0.3125, 0.25}, {"100", 0.625, 0.5}};

TEST_F(ProgressTest, MaxPercentageScalesTheOverallValueAndThePublishedPercent) {
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(c.maxPercentage);
    queuetest::Runs().clear();
    Workflow_Reset(workflow_);
    Workflow_RegisterTaskHandler(workflow_, &queuetest::kReportType);
    std::string document = std::string(R"({"main": {"type": "Progress", "maxPercentage": )") + c.maxPercentage +
                           R"(, "actions": ["a", "b"]},
        "a": {"type": "Report", "progressWeight": 0.25},
        "b": {"type": "Report", "at": 0.5, "wait": true, "progressWeight": 0.75}})";
    Load(document.c_str());
    StatusRecorder statuses;
    Start("main");
    // b waits, so its statuses can be read before it ends; the test then completes it by hand.
    ASSERT_EQ(RunNames(), "a b");
    ExpectNumbers(statuses.Numbers("b", "overallProgress"), {c.overall});
    EXPECT_NEAR(statuses.LastPublishedPercent("b", "b"), c.published, 1e-9);
    EXPECT_NEAR(statuses.LastPublishedPercent("b", "a"), std::stod(c.maxPercentage) / 100, 1e-9)
        << "a ended: its percent 1 on the overall scale";
    Task_Complete(FindTask("b"), nullptr);
    ASSERT_TRUE(RunUntilIdle());
  }
}

// The simulated progress climbs by limit × interval ÷ waitTime each interval on the test's clock.
TEST_F(ProgressTest, ASimulatedTaskClimbsByATenthPerSecondAndStopsAtOne) {
  Load(R"({"main": {"type": "Progress", "actions": ["wait"]}, "wait": {"type": "Hang", "progressWaitTime": 10}})");
  StatusRecorder statuses;
  Start("main");
  ASSERT_EQ(RunNames(), "wait");
  Seconds(1);
  ExpectNumbers(statuses.Numbers("wait", "overallProgress"), {0.1});
  Seconds(14);
  ExpectNumbers(statuses.Numbers("wait", "overallProgress"), {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1});
  Task_Complete(FindTask("wait"), nullptr);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(statuses.Numbers("wait", "overallProgress").size(), 10u) << "ending at 1 changes nothing";
  ASSERT_TRUE(end_.ended);
}

struct SimulationCase {
  const char* label;
  const char* wait;  // the "wait" task's definition
  int seconds;
  std::vector<double> overall;
};

// Worked through: time 10 with interval 2 gives 0.2 every 2 s, so 7 s give 3 steps. Time 4 with
// limit 0.5 gives 0.125 per second up to 0.5. Interval 3 gives 0.5 × 3 ÷ 4 = 0.375 at 3 s; at 6 s,
// 0.75 is cut to 0.5, and nothing more follows by 10 s.
const SimulationCase kSimulationCases[] = {
    {"steps every interval", R"({"type": "Hang", "progressWaitTime": 10, "progressWaitInterval": 2})", 7,
     {0.2, 0.4, 0.6}},
    {"stops at its limit", R"({"type": "Hang", "progressWaitTime": 4, "progressWaitLimit": 0.5})", 6,
     {0.125, 0.25, 0.375, 0.5}},
    {"a last step never passes its limit",
     R"({"type": "Hang", "progressWaitTime": 4, "progressWaitInterval": 3, "progressWaitLimit": 0.5})", 10,
     {0.375, 0.5}},
    {"a paused simulation waits", R"({"type": "Hang", "progressWaitTime": 10, "progressWaitPaused": true})", 5, {}},
    {"its own progress is ignored while simulated",
     R"({"type": "Report", "at": 0.9, "wait": true, "progressWaitTime": 10})", 2, {0.1, 0.2}},
};

TEST_F(ProgressTest, SimulationSettings) {
  for (const SimulationCase& c : kSimulationCases) {
    SCOPED_TRACE(c.label);
    queuetest::Runs().clear();
    Workflow_Reset(workflow_);
    Workflow_RegisterTaskHandler(workflow_, &queuetest::kHangType);
    Workflow_RegisterTaskHandler(workflow_, &queuetest::kReportType);
    std::string document = std::string(R"({"main": {"type": "Progress", "actions": ["wait", "rest?"]}, "wait": )") +
                           c.wait + "}";
    Load(document.c_str());
    StatusRecorder statuses;
    Start("main");
    ASSERT_EQ(RunNames(), "wait");
    Seconds(c.seconds);
    ExpectNumbers(statuses.Numbers("wait", "overallProgress"), c.overall);
    Task_Complete(FindTask("wait"), nullptr);
    ASSERT_TRUE(RunUntilIdle());
  }
}

// A chain task that runs another: both simulations climb on every second.
TEST_F(ProgressTest, TwoSimulatedTasksRunningAtOnceBothClimb) {
  Load(R"({"main": {"type": "Progress", "actions": ["inner"]},
           "inner": {"type": "Queue", "actions": ["wait"], "progressWaitTime": 10},
           "wait": {"type": "Hang", "progressWaitTime": 10}})");
  StatusRecorder statuses;
  Start("main");
  ASSERT_EQ(RunNames(), "wait");
  Seconds(2);
  ExpectNumbers(statuses.Numbers("inner", "overallProgress"), {0.05, 0.1});
  ExpectNumbers(statuses.Numbers("wait", "overallProgress"), {0.55, 0.6});
  Task_Complete(FindTask("wait"), nullptr);
  ASSERT_TRUE(RunUntilIdle());
  ASSERT_TRUE(end_.ended);
  EXPECT_TRUE(Contains(end_.result, R"("successful":true)")) << end_.result;
}

// The toggle is fired on the Progress task's interface instance id. The first toggle starts the
// paused simulation; the second stops it, and no value follows.
TEST_F(ProgressTest, TogglePauseStopsAndRestartsTheSimulation) {
  Load(R"({"main": {"type": "Progress", "actions": ["wait"]},
           "wait": {"type": "Hang", "progressWaitTime": 10, "progressWaitPaused": true}})");
  StatusRecorder statuses;
  Start("main");
  void* module = nullptr;
  ASSERT_TRUE(Task_GetInterfaceHandle(FindTask("main"), &module));
  const char* moduleId = Class_ConvertToInstanceId(module);
  Seconds(3);
  EXPECT_TRUE(statuses.Numbers("wait", "overallProgress").empty());
  NotificationCenter_Fire("Progress", "TogglePause", moduleId, nullptr);
  Seconds(2);
  ExpectNumbers(statuses.Numbers("wait", "overallProgress"), {0.1, 0.2});
  NotificationCenter_Fire("Progress", "TogglePause", moduleId, nullptr);
  Seconds(3);
  EXPECT_EQ(statuses.Numbers("wait", "overallProgress").size(), 2u);
  Task_Complete(FindTask("wait"), nullptr);
  ASSERT_TRUE(RunUntilIdle());
}

// A document of "levels" tasks, each naming the next under "next", walked through
// "taskChainParameter": the Progress task is level 0.
std::string LinkedDocument(int levels) {
  std::string document = R"({"main": {"type": "Progress", "taskChainParameter": ["next", "actions"], "next": "t1"})";
  for (int level = 1; level <= levels; ++level) {
    document += ", \"t" + std::to_string(level) + R"(": {"type": "Succeed")";
    if (level < levels) document += R"(, "next": "t)" + std::to_string(level + 1) + "\"";
    document += "}";
  }
  return document + "}";
}

struct DepthCase {
  const char* label;
  std::string document;
  bool successful;
};

// 1000 levels below main pass; one more is refused with one log line and an invalid-argument
// error. The loop a → b → a is refused the same way.
TEST_F(ProgressTest, ChainsDeeperThanAThousandLevelsAreRefused) {
  const DepthCase cases[] = {
      {"a thousand levels", LinkedDocument(1000), true},
      {"a thousand and one levels", LinkedDocument(1001), false},
      {"a loop", R"({"main": {"type": "Progress", "actions": ["a"]},
                     "a": {"type": "Succeed", "complete": "b"}, "b": {"type": "Succeed", "complete": "a"}})",
       false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.label);
    queuetest::Runs().clear();
    Workflow_Reset(workflow_);
    Workflow_RegisterTaskHandler(workflow_, &queuetest::kSucceedType);
    Load(c.document.c_str());
    LogCapture log;
    std::string result = RunToEnd("main");
    EXPECT_TRUE(Contains(result, c.successful ? R"("successful":true)" : R"("successful":false)")) << c.label;
    EXPECT_EQ(Contains(result, "Task_Error_InvalidArg"), !c.successful);
    EXPECT_EQ(log.Count("Task chain length exceeds maximum (1000)"), c.successful ? 0 : 1);
    EXPECT_EQ(RunNames(), "") << "no action runs after a refused chain";
  }
}

// Layers of two tasks that both lead to the next layer: each task is walked once, not once per
// path (2^40 paths here).
TEST_F(ProgressTest, SharedSubTasksAreWalkedOnce) {
  constexpr int kLayers = 40;
  std::string document = R"({"main": {"type": "Progress", "actions": ["l0"]})";
  for (int layer = 0; layer < kLayers; ++layer) {
    std::string next = "l" + std::to_string(layer + 1);
    std::string left = "a" + std::to_string(layer);
    std::string right = "b" + std::to_string(layer);
    document += ", \"l" + std::to_string(layer) + R"(": {"type": "Report", "at": 0.5, "actions": [")" + left +
                R"(", ")" + right + R"("]})";
    document += ", \"" + left + R"(": {"type": "Succeed", "complete": ")" + next + R"("})";
    document += ", \"" + right + R"(": {"type": "Succeed", "complete": ")" + next + R"("})";
  }
  document += R"(, "l40": {"type": "Succeed"}})";
  Load(document.c_str());
  StatusRecorder statuses;
  std::string result = RunToEnd("main");
  EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
  // The 121 tasks of the chain hold equal shares; the first runs in the first one.
  ExpectNumbers(statuses.Numbers("l0", "overallProgress"), {0.5 / 121, 1.0 / 121});
}

// The missing name is found during the walk, so "one" never runs either.
TEST_F(ProgressTest, ARequiredChainTaskMissingFromTheDocumentFailsBeforeAnythingRuns) {
  Load(R"({"main": {"type": "Progress", "actions": ["one", "absent"]}, "one": {"type": "Succeed"}})");
  LogCapture log;
  std::string result = RunToEnd("main");
  EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
  EXPECT_EQ(log.Count("Cannot find task absent"), 1);
  EXPECT_EQ(RunNames(), "");
}

TEST_F(ProgressTest, WithoutActionsTheTaskCompletesAtOnce) {
  Load(R"({"main": {"type": "Progress"}})");
  std::string result = RunToEnd("main");
  EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
}

// A running task's definition keeps its "progressId" as a private item; the marks leave when the
// task completes, so a stays clean and b is cleaned only after its completion.
TEST_F(ProgressTest, TheProgressMarksLeaveEachDefinitionWhenItsTaskCompletes) {
  Load(R"({"main": {"type": "Progress", "actions": ["a", "b"]},
           "a": {"type": "Succeed"}, "b": {"type": "Hang"}})");
  Start("main");
  ASSERT_EQ(RunNames(), "a b");
  EXPECT_FALSE(Dictionary_ContainsKey(DefinitionOf("a"), "progressId"));
  EXPECT_FALSE(Dictionary_ContainsKey(DefinitionOf("a"), "progressTaskName"));
  EXPECT_TRUE(Dictionary_ContainsKey(DefinitionOf("b"), "progressId")) << "b still runs";
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(DefinitionOf("b"), "progressId", nullptr, &item));
  EXPECT_TRUE(Dictionary_ItemGetPrivate(DefinitionOf("b"), item, nullptr));
  Task_Complete(FindTask("b"), nullptr);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_FALSE(Dictionary_ContainsKey(DefinitionOf("b"), "progressId"));
}

TEST_F(ProgressTest, AVerboseTaskLogsItsChainAndRanges) {
  Load(R"({"main": {"type": "Progress", "verbose": true, "actions": ["a"]},
           "a": {"type": "Report", "at": 0.5, "progressWeight": 0.4}})");
  LogCapture log;
  RunToEnd("main");
  for (const char* line : {"Task name chain:", "All tasks:", "Unweighted tasks:", "Bounds:", "Overall progress - 0.50",
                           "Overall progress - 1.00"})
    EXPECT_EQ(log.Count(line), 1) << line;
  // Weight 0.4 gives a the range 0 to 0.40, which is logged at each of its two progress updates.
  EXPECT_EQ(log.Count("a - Range (0.00 - 0.40 / 0.40)"), 2) << "at 0.5 and at its end";
}

}  // namespace
