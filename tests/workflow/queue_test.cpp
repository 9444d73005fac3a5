// Tests of the Queue task type: actions run one after another as sub-tasks, the first failure ends
// the queue, skipped optional actions let it go on, its status counts what completed, and the
// queue made by hand for other task types runs actions with their own arguments (which reach the
// log without their secrets).
#include "workflow/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/engine/engine-test-support.h"
#include "tests/workflow/queue-test-support.h"
#include "workflow/defaulttasks.h"
#include "workflow/progress.h"

namespace {

using enginetest::Json;
using interoptest::LogCapture;
using queuetest::RunNames;
using queuetest::StatusRecorder;

class QueueTest : public queuetest::WorkflowFixture {};

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(QueueRegistration, TheLibraryTableHoldsQueueAndProgress) {
  int found = 0;
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces) {
    if (std::string(record.TypeName) == "Queue") {
      EXPECT_EQ(record.Create, Queue_INTERFACE.Create);
      EXPECT_EQ(record.Release, Queue_INTERFACE.Release);
      ++found;
    }
    if (std::string(record.TypeName) == "Progress") {
      EXPECT_EQ(record.Create, Progress_INTERFACE.Create);
      EXPECT_EQ(record.Release, Progress_INTERFACE.Release);
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
}

TEST_F(QueueTest, AnEmptyListCompletesAtOnceSuccessfullyWithProgressZero) {
  Load(R"({"main": {"type": "Queue", "actions": []}})");
  StatusRecorder statuses;
  std::string result = RunToEnd("main");
  EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
  EXPECT_EQ(statuses.Numbers("main", "progress"), std::vector<double>{0});
  EXPECT_EQ(statuses.Numbers("main", "totalActions"), std::vector<double>{0});
  EXPECT_EQ(statuses.Numbers("main", "completeActions"), std::vector<double>{0});
  EXPECT_EQ(RunNames(), "");
}

TEST_F(QueueTest, TheSecondOfThreeFailingEndsTheQueueAndTheThirdNeverRuns) {
  Load(R"({"main": {"type": "Queue", "actions": ["one", "two", "three"]},
           "one": {"type": "Succeed"}, "two": {"type": "Fail"}, "three": {"type": "Succeed"}})");
  StatusRecorder statuses;
  LogCapture log;
  std::string result = RunToEnd("main");
  EXPECT_EQ(RunNames(), "one two");
  EXPECT_TRUE(Contains(result, R"("successful":false)")) << result;
  EXPECT_EQ(statuses.Numbers("main", "completeActions"), (std::vector<double>{0, 1}));
  EXPECT_EQ(statuses.Numbers("main", "currentAction"), (std::vector<double>{1, 2}));
  EXPECT_EQ(statuses.Numbers("main", "totalActions").back(), 3);
  EXPECT_EQ(log.Count("Next task one"), 1);
  EXPECT_EQ(log.Count("Next task two"), 1);
  EXPECT_EQ(log.Count("Next task three"), 0);
}

// Without a result the action counts as done when the queue's task holds no error; the queue then
// runs the next action rather than ending.
TEST_F(QueueTest, AnOptionalMissingActionInTheMiddleLetsTheNextOneRun) {
  Load(R"({"main": {"type": "Queue", "actions": ["one", "absent?", "two"]},
           "one": {"type": "Succeed"}, "two": {"type": "Succeed"}})");
  StatusRecorder statuses;
  std::string result = RunToEnd("main");
  EXPECT_EQ(RunNames(), "one two");
  EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
  EXPECT_EQ(statuses.Numbers("main", "completeActions"), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(statuses.Numbers("main", "progress").back(), 1);
}

struct ListCase {
  const char* label;
  const char* document;
  const char* runs;
  bool successful;
  const char* error;  // an error id the task's result holds, or ""
};

const std::string kLongName(127, 'n');

const ListCase kListCases[] = {
    {"a single string", R"({"main": {"type": "Queue", "actions": "one"}, "one": {"type": "Succeed"}})", "one", true,
     ""},
    {"items that are not strings are passed over",
     R"({"main": {"type": "Queue", "actions": ["one", 7, {"x": 1}, "two"]},
         "one": {"type": "Succeed"}, "two": {"type": "Succeed"}})",
     "one two", true, ""},
    {"names are expanded", R"({"main": {"type": "Queue", "actions": ["{this.name}-step"]},
         "main-step": {"type": "Succeed"}})",
     "main-step", true, ""},
    {"a missing required action fails the queue before the next",
     R"({"main": {"type": "Queue", "actions": ["absent", "one"]}, "one": {"type": "Succeed"}})", "", false,
     "Task_Error_MissingSubTask"},
    {"without actions the task fails at once", R"({"main": {"type": "Queue"}, "one": {"type": "Succeed"}})", "", false,
     "Task_Error_MissingArg"},
    {"the last action's result is the queue's result",
     R"({"main": {"type": "Queue", "actions": ["one", "two"]}, "one": {"type": "Succeed"}, "two": {"type": "Fail"}})",
     "one two", false, "Test_Error_Failed"},
};

TEST_F(QueueTest, ActionListsAndTheirOutcomes) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.label);
    queuetest::Runs().clear();
    Workflow_Reset(workflow_);
    for (const TaskInterface* type :
         {&queuetest::kSucceedType, &queuetest::kFailType, &queuetest::kHangType, &queuetest::kReportType})
      Workflow_RegisterTaskHandler(workflow_, type);
    Load(c.document);
    std::string result = RunToEnd("main");
    EXPECT_EQ(RunNames(), c.runs);
    EXPECT_TRUE(Contains(result, c.successful ? R"("successful":true)" : R"("successful":false)")) << result;
    EXPECT_TRUE(Contains(result, c.error)) << result;
  }
}

TEST_F(QueueTest, AMissingActionsArgumentIsLoggedAsSuch) {
  Load(R"({"main": {"type": "Queue"}})");
  LogCapture log;
  std::string result = RunToEnd("main");
  EXPECT_EQ(log.Count("\"actions\" argument not defined"), 1);
  EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
}

TEST_F(QueueTest, AnActionNameIsCutTo127CharactersBeforeItIsLookedUp) {
  std::string document = R"({"main": {"type": "Queue", "actions": [")" + kLongName + "tail" + R"("]}, ")" + kLongName +
                         R"(": {"type": "Succeed"}})";
  Load(document.c_str());
  void* main = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "main", nullptr, nullptr, &main));
  void* queue = nullptr;
  Queue_CreateManual(&queue, main);
  ASSERT_TRUE(Queue_LoadActions(queue));
  void* action = nullptr;
  ASSERT_TRUE(Queue_ActionGetFirst(queue, &action));
  char name[kQueueActionNameSize + 8] = "";
  Queue_ActionGetName(queue, action, name, sizeof(name));
  EXPECT_EQ(std::string(name), kLongName);
  Queue_Release(&queue);

  std::string result = RunToEnd("main");
  EXPECT_EQ(queuetest::Runs().size(), 1u) << "the cut name finds the task";
  EXPECT_TRUE(Contains(result, R"("successful":true)")) << result;
}

TEST_F(QueueTest, ACancelledActionEndsTheQueueAndNothingFollows) {
  Load(R"({"main": {"type": "Queue", "actions": ["wait", "after"]},
           "wait": {"type": "Hang"}, "after": {"type": "Succeed"}})");
  Start("main");
  ASSERT_EQ(RunNames(), "wait");
  Workflow_CancelTasks(workflow_);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(RunNames(), "wait");
  ASSERT_TRUE(end_.ended);
  EXPECT_TRUE(Contains(end_.result, R"("successful":false)")) << end_.result;
  EXPECT_TRUE(Contains(end_.result, R"("cancelled":true)")) << end_.result;
}

TEST_F(QueueTest, ACancelledQueueStartsNothingMore) {
  Load(R"({"main": {"type": "Queue", "actions": ["wait", "after"]},
           "wait": {"type": "Hang"}, "after": {"type": "Succeed"}})");
  Start("main");
  ASSERT_EQ(RunNames(), "wait");
  Task_Cancel(FindTask("main"));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(RunNames(), "wait");
  EXPECT_EQ(FindTask("wait"), nullptr) << "the running action went with its queue";
  ASSERT_TRUE(end_.ended);
  EXPECT_TRUE(Contains(end_.result, R"("cancelled":true)")) << end_.result;
}

// The queue's task may be ended from outside while an action runs; the queue then starts no
// further action when that action ends.
TEST_F(QueueTest, AQueueWhoseTaskEndedStartsNothingMore) {
  Load(R"({"owner": {"type": "Hang"}, "wait": {"type": "Hang"}, "after": {"type": "Succeed"}})");
  void* owner = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "owner", nullptr, nullptr, &owner));
  void* queue = nullptr;
  Queue_CreateManual(&queue, owner);
  Queue_ActionAdd(queue, "wait", nullptr, nullptr);
  Queue_ActionAdd(queue, "after", nullptr, nullptr);
  Queue_Start(queue);
  enginetest::Drain();
  ASSERT_EQ(RunNames(), "wait");
  Task_Complete(owner, nullptr);
  Task_Complete(FindTask("wait"), nullptr);
  enginetest::Drain();
  EXPECT_EQ(RunNames(), "wait");
  EXPECT_EQ(Queue_GetCompleteActions(queue), 1);
  Queue_Release(&queue);
}

struct ProgressSeen {
  std::vector<std::pair<int32_t, int32_t>> counts;
  static bool Record(void*, void* user, void* progress, int32_t complete, int32_t total) {
    static_cast<ProgressSeen*>(user)->counts.emplace_back(complete, total);
    Dictionary_SetStringByKey(progress, "seenBy", "callback");
    return true;
  }
};

// A queue made by hand runs its actions with their own arguments; the log shows them without
// secrets while the sub-task still receives them.
TEST_F(QueueTest, AManualQueueRunsActionsWithArgumentsAndLogsThemWithoutSecrets) {
  Load(R"({"owner": {"type": "Hang"}, "one": {"type": "Succeed"}, "two": {"type": "Succeed"}})");
  void* owner = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "owner", nullptr, nullptr, &owner));
  void* queue = nullptr;
  ASSERT_TRUE(Queue_CreateManual(&queue, owner));
  LogCapture log;
  Json arguments(R"({"url": "https://127.0.0.1/file?token=abc123", "password": "hunter2",
                    "headers": {"Authorization": "Bearer s3cr3t"}, "cookies": "session=c00kie",
                    "clientCredential": "cr3d", "mode": "fast"})");
  void* first = nullptr;
  ASSERT_TRUE(Queue_ActionAdd(queue, "one", arguments.get(), &first));
  ASSERT_TRUE(Queue_ActionAdd(queue, "two", nullptr, nullptr));
  EXPECT_EQ(Queue_ActionGetCount(queue), 2);
  std::vector<std::string> names;
  for (void* action = first; action != nullptr;) {
    char name[kQueueActionNameSize] = "";
    ASSERT_TRUE(Queue_ActionGetName(queue, action, name, sizeof(name)));
    names.emplace_back(name);
    if (!Queue_ActionGetNext(queue, action, &action)) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  for (const char* secret : {"hunter2", "s3cr3t", "c00kie", "cr3d", "abc123"})
    EXPECT_EQ(log.Count(secret), 0) << secret;
  EXPECT_EQ(log.Count("mode=fast"), 1);

  ProgressSeen seen;
  Queue_SetProgressCallback(queue, ProgressSeen::Record, &seen);
  EXPECT_EQ(RunNames(), "") << "a manual queue waits for its start";
  Queue_Start(queue);
  enginetest::Drain();
  EXPECT_EQ(RunNames(), "one two");
  ASSERT_EQ(queuetest::Runs().size(), 2u);
  EXPECT_EQ(queuetest::Runs()[0].password, "hunter2") << "the sub-task gets its arguments unchanged";
  EXPECT_EQ(seen.counts, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(Queue_GetCompleteActions(queue), 2);
  EXPECT_TRUE(Task_IsCompleted(owner));

  Queue_ActionRemoveAll(queue);
  void* action = nullptr;
  EXPECT_FALSE(Queue_ActionGetFirst(queue, &action));
  Queue_Release(&queue);
  EXPECT_EQ(queue, nullptr);
}

TEST_F(QueueTest, AVerboseTaskNamesEachNewAction) {
  Load(R"({"owner": {"type": "Hang", "verbose": true}})");
  void* owner = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "owner", nullptr, nullptr, &owner));
  void* queue = nullptr;
  Queue_CreateManual(&queue, owner);
  LogCapture log;
  Json arguments(R"({"mode": "fast"})");
  Queue_ActionAdd(queue, "one", arguments.get(), nullptr);
  Queue_ActionAdd(queue, "two", nullptr, nullptr);
  EXPECT_EQ(log.Count("New action one"), 1);
  EXPECT_EQ(log.Count("New action two"), 0) << "only actions with arguments are announced";
  Queue_Release(&queue);
}

TEST(QueueDeathTest, AWrongHandleAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(Queue_Start(dictionary), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
