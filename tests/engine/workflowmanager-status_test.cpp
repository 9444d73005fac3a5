// Tests of the workflow manager's status: the coalesced "WorkflowManager"/"Status" and what it
// holds, the overall percent, the state interval and its polling, keep-awake through the
// platform's inhibitor, and the relay of task events (merged per task, tagged with the top-level
// workflow, without the product-state signals and without secrets, in relays and in the log).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/manager-test-support.h"

namespace {

using interoptest::LogCapture;
using managertest::IdOf;
using managertest::Json;

// The same product task list as in the queue tests.
const std::vector<std::string> kProduct = {"load", "state", "install", "uninstall", "update", "repair",
                                           "launch", "unload"};

// FireTask fires a "Task" notification with the task id as sender and the JSON parsed into a
// dictionary. Relayed returns the last delivery of that name held by the fixture's recorder. Has
// is a plain substring test.
class StatusTest : public managertest::ManagerFixture {
 protected:
  WorkflowManagerStruct* State() { return WorkflowManager_GetState(); }
  void FireTask(const char* notification, const std::string& taskId, const std::string& info) {
    Json parsed(info.c_str());
    NotificationCenter_Fire("Task", notification, taskId.c_str(), parsed.get());
  }
  std::string Relayed(const std::string& name) { return recorder_.Last(name); }
  static bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
};

// ---- the status notification -----------------------------------------------------------------------

TEST_F(StatusTest, APendingStatusIsReplacedNotDuplicated) {
  void* first = Load(kProduct, R"({"id": "first"})");
  void* second = Load(kProduct, R"({"id": "second"})");
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "install"));
  Pump();
  ASSERT_TRUE(WorkflowManager_QueueTask(second, "update"));
  // Process builds the status while it is dirty, but delivery waits for
  // NotificationCenter_Process. The second change replaces the pending notification instead of
  // adding one.
  WorkflowManager_Process();  // at once: the status is dirty
  EXPECT_EQ(recorder_.Count("Status"), 0) << "delivered later, by the service pump";
  NotificationCenter_Process();
  EXPECT_EQ(recorder_.Count("Status"), 1);
  std::string status = recorder_.Last("Status");
  EXPECT_TRUE(Has(status, R"(")" + IdOf(first) + R"(":"install")")) << status;
  EXPECT_TRUE(Has(status, R"(")" + IdOf(second) + R"(":"update")")) << "the newer info: " << status;
  // No table changed since the last build, so the status stays clean and nothing is delivered.
  Pump();
  NotificationCenter_Process();
  EXPECT_EQ(recorder_.Count("Status"), 1) << "nothing changed, nothing sent";
}

TEST_F(StatusTest, TheStatusHoldsTheQueuesAndTables) {
  // With one place, base's install is taken from the dependency queue and app's install waits in
  // the task queue.
  WorkflowManager_SetMaximumActiveTasks(1);
  void* base = Load(kProduct, R"({"id": "base"})");
  void* app = Load(kProduct, R"({"id": "app", "dependencies": ["base"]})");
  WorkflowManager_SetTaskAvailability(base, "install", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(app, "install"));
  Pump();
  NotificationCenter_Process();
  std::string status = recorder_.Last("Status");
  std::string a = IdOf(app);
  std::string b = IdOf(base);
  // Install is a progress task with no status yet, so the overall progress reads 0.
  EXPECT_TRUE(Has(status, R"("progress":0,)")) << "base's install runs: " << status;
  EXPECT_TRUE(Has(status, R"("active":{")" + b + R"(":"install"})")) << status;
  // "dependencies" is keyed by product id, "active" and "queued" by workflow id, and "workflowId"
  // maps one to the other.
  EXPECT_TRUE(Has(status, R"("dependencies":{"app":"base"})")) << status;
  EXPECT_TRUE(Has(status, R"("queued":{")" + a + R"(":["install"]})")) << status;
  // Empty, because base's entry already left the dependency queue when it started.
  EXPECT_TRUE(Has(status, R"("queuedDependencies":{})")) << status;
  EXPECT_TRUE(Has(status, R"("workflowId":{")" + b + R"(":"base",")" + a + R"(":"app"})")) << status;
  EXPECT_TRUE(Has(status, R"("available":{)")) << status;
}

// ---- overall progress --------------------------------------------------------------------------------

struct ProgressCase {
  const char* label;
  // Values stored under the keys w0, w1 and so on in the progress table.
  std::vector<double> entries;
  // The expected result of WorkflowManager_GetOverallProgress.
  int32_t percent;
  // The expected log line, or null when nothing is checked.
  const char* line;
};

// Each case resets the table, fills it, and lets one Pump compute the result. For example, 0.5 and
// 0.25 give a mean of 0.375: the percent truncates to 37, while the log prints 0.38 with the entry
// count 2. An empty table gives -2, any -1 entry gives -1, and three entries of 1 give 100.
TEST_F(StatusTest, OverallPercent) {
  const ProgressCase cases[] = {
      {"no progress task", {}, -2, nullptr},
      {"the mean of the entries, truncated", {0.5, 0.25}, 37, "WorkflowManager - Overall Progress - 0.38 (2)"},
      {"one unknown makes it unknown", {0.5, -1, 0.9}, -1, "WorkflowManager - Overall Progress - Unknown - -1.00 (3)"},
      {"a zero sum stays 0", {0, 0}, 0, "WorkflowManager - Overall Progress - 0.00 (2)"},
      {"all done", {1, 1, 1}, 100, "WorkflowManager - Overall Progress - 1.00 (3)"},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(State()->progress);
    for (size_t index = 0; index < c.entries.size(); ++index)
      Dictionary_SetFloat64ByKey(State()->progress, ("w" + std::to_string(index)).c_str(), c.entries[index]);
    LogCapture log;
    Pump();
    EXPECT_EQ(WorkflowManager_GetOverallProgress(), c.percent);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
  }
}

// The text entry adds nothing to the sum but counts as an entry: 0.5 / 2 = 0.25, which gives 25.
TEST_F(StatusTest, AnEntryWithoutANumberIsSkippedButCounted) {
  Dictionary_SetFloat64ByKey(State()->progress, "w1", 0.5);
  Dictionary_SetStringByKey(State()->progress, "w2", "pending");
  Pump();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), 25);
}

TEST_F(StatusTest, TaskStatusesMoveTheProgressOfTheirWorkflows) {
  void* first = Load(kProduct);
  void* second = Load(kProduct);
  // One entry per workflow is keyed by workflow id. "launch" is not a progress task name, so it
  // adds nothing.
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(second, "update"));
  ASSERT_TRUE(WorkflowManager_QueueTask(second, "launch"));
  Pump();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), 0);
  // First's status carries both aggregateProgress 0.5 and overallProgress 0.1. The result of 37 is
  // (0.5 + 0.25) / 2 truncated, so aggregateProgress is the value read; 0.1 would have given 17.
  FireTask("Status", "task-1",
           R"({"workflow": ")" + IdOf(first) + R"(", "aggregateProgress": 0.5, "overallProgress": 0.1})");
  FireTask("Status", "task-2", R"({"workflow": ")" + IdOf(second) + R"(", "overallProgress": 0.25})");
  Pump();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), 37);
  NotificationCenter_Process();
  EXPECT_TRUE(Has(recorder_.Last("Status"), R"("progress":37)")) << recorder_.Last("Status");
  // Ending the two progress tasks removes both entries, which brings back the "no progress task"
  // value.
  RunEvent(first, "install", true);
  RunEvent(second, "update", true);
  Pump();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), -2) << "the entries go with their tasks";
}

// ---- state polling -----------------------------------------------------------------------------------

TEST_F(StatusTest, StateIntervalIsAtLeastThirtySecondsOrOff) {
  // Pairs of given and stored intervals. -1 is kept to mean off. Anything else below 30, including
  // 0 and -5, is raised to 30. Values of 30 and above are kept. Each set logs the stored value.
  const std::pair<int32_t, int32_t> cases[] = {{10, 30}, {0, 30}, {-1, -1}, {30, 30}, {45, 45}, {-5, 30}};
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    LogCapture log;
    ASSERT_TRUE(WorkflowManager_SetStateInterval(given));
    EXPECT_EQ(WorkflowManager_GetStateInterval(), stored);
    EXPECT_EQ(log.Count("WorkflowManager - State Interval - " + std::to_string(stored)), 1);
  }
}

TEST_F(StatusTest, ProductsArePolledAfterAQuietInterval) {
  void* withState = Load(kProduct);
  void* withoutState = Load({"load", "update", "unload"});
  // The interval starts at 0, which does not poll, even across forty pumps.
  EXPECT_EQ(WorkflowManager_GetStateInterval(), 0) << "no polling until an interval is set";
  for (int pass = 0; pass < 40; ++pass) Pump();
  EXPECT_EQ(ActiveTask(withState), "");
  WorkflowManager_SetStateInterval(30);
  // Twenty-five pumps after setting 30 do not reach the interval.
  for (int pass = 0; pass < 25; ++pass) Pump();
  NotificationCenter_Fire("WorkflowRun", "Run", "run-task", nullptr);  // activity restarts the wait
  // The wait was restarted, so 29 more pumps still start nothing, and the poll comes only with the
  // two pumps after them.
  for (int pass = 0; pass < 29; ++pass) Pump();
  EXPECT_EQ(ActiveTask(withState), "");
  Pump();
  Pump();
  EXPECT_EQ(ActiveTask(withState), "state");
  // The same poll starts "update" on the product that defines no "state" task.
  EXPECT_EQ(ActiveTask(withoutState), "update");
  // -1 stops polling, and ending the running state task leaves nothing that could restart it.
  WorkflowManager_SetStateInterval(-1);
  RunEvent(withState, "state", true);
  for (int pass = 0; pass < 40; ++pass) Pump();
  EXPECT_EQ(ActiveTask(withState), "") << "-1 stops polling";
}

// ---- keep-awake --------------------------------------------------------------------------------------

TEST_F(StatusTest, ProductTasksKeepTheMachineAwake) {
  void* workflow = Load(kProduct);
  // A state task runs without taking the inhibitor.
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "state"));
  Pump();
  EXPECT_EQ(inhibitor_.Events(), "") << "a state poll does not keep it awake";
  RunEvent(workflow, "state", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  Pump();
  // The first pump with install active takes the inhibitor once, for "sleep:idle".
  EXPECT_EQ(inhibitor_.Events(), "take sleep:idle");
  Pump();
  EXPECT_EQ(inhibitor_.Events(), "take sleep:idle") << "held, not taken again";
  RunEvent(workflow, "install", true);
  Pump();
  // Released on the pump after the install completes.
  EXPECT_EQ(inhibitor_.Events(), "take sleep:idle, release");
  // With the application's setting off, update runs without taking the inhibitor.
  WorkflowApp_SetPreventSystemShutdown(false);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "update"));
  Pump();
  EXPECT_EQ(inhibitor_.Events(), "take sleep:idle, release") << "the application's setting is off";
  bool prevent = true;
  ASSERT_TRUE(WorkflowApp_GetPreventSystemShutdown(&prevent));
  EXPECT_FALSE(prevent);
}

// ---- task relay ----------------------------------------------------------------------------------------

TEST_F(StatusTest, TaskEventsAreMergedPerTaskAndRelayed) {
  void* workflow = Load(kProduct);
  std::string id = IdOf(workflow);
  // The relay adds the task id under "task" and drops "isRemote". A task of a top-level workflow
  // carries no "remoteWorkflow".
  FireTask("Start", "task-1",
           R"({"name": "install", "type": "Manual", "workflow": ")" + id + R"(", "isRemote": true})");
  std::string start = Relayed("TaskStart");
  EXPECT_TRUE(Has(start, R"("name":"install")")) << start;
  EXPECT_TRUE(Has(start, R"("workflow":")" + id + R"(")")) << start;
  EXPECT_TRUE(Has(start, R"("task":"task-1")")) << start;
  EXPECT_FALSE(Has(start, "isRemote")) << start;
  EXPECT_FALSE(Has(start, "remoteWorkflow")) << "a task of a top-level workflow";

  // Both Application_ entries are dropped from the errors and Task_Error_Disk is kept. The relayed
  // record still holds the name given at start.
  FireTask("Status", "task-1",
           R"({"progress": 0.5, "errors": ["Application_NotInstalled", "Task_Error_Disk",)"
           R"( "Application_UpdateRequired"]})");
  std::string status = Relayed("TaskStatus");
  EXPECT_TRUE(Has(status, R"("status":{"progress":0.5,"errors":["Task_Error_Disk"]})")) << status;
  EXPECT_TRUE(Has(status, R"("name":"install")")) << "merged into the record: " << status;

  // An error made only of a product-state signal is not relayed. The disk error is relayed once,
  // without its message.
  FireTask("Error", "task-1", R"({"errors": ["Application_RepairRequired"], "message": "Application_RepairRequired"})");
  EXPECT_EQ(recorder_.Count("TaskError"), 0) << "a product-state signal is not an error to show";
  FireTask("Error", "task-1", R"({"errors": ["Task_Error_Disk"], "message": "Task_Error_Disk"})");
  ASSERT_EQ(recorder_.Count("TaskError"), 1);
  EXPECT_FALSE(Has(Relayed("TaskError"), "message")) << Relayed("TaskError");
  // A task id with no start record is not relayed.
  FireTask("Error", "task-unknown", R"({"errors": ["Task_Error_Disk"], "message": "Task_Error_Disk"})");
  EXPECT_EQ(recorder_.Count("TaskError"), 1) << "no record for that task";

  // Warnings are relayed with their list, and the message is dropped.
  FireTask("Warning", "task-1", R"({"message": "Task_Warning_Slow", "warnings": ["Task_Warning_Slow"]})");
  ASSERT_EQ(recorder_.Count("TaskWarning"), 1);
  EXPECT_TRUE(Has(Relayed("TaskWarning"), R"("warnings":["Task_Warning_Slow"])")) << Relayed("TaskWarning");
  EXPECT_FALSE(Has(Relayed("TaskWarning"), "message"));

  // The product-state error is filtered from the completion too, and the task's record is removed.
  FireTask("Complete", "task-1", R"({"successful": false, "errors": ["Application_NotInstalled"]})");
  std::string complete = Relayed("TaskComplete");
  EXPECT_TRUE(Has(complete, R"("successful":false)")) << complete;
  EXPECT_FALSE(Has(complete, "Application_NotInstalled")) << complete;
  EXPECT_FALSE(Dictionary_ContainsKey(State()->taskEvents, "task-1")) << "the record goes with the task";
}

TEST_F(StatusTest, AnObserverMayEndTheTaskWhileItsStatusIsRelayed) {
  void* workflow = Load(kProduct);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  struct Ender {
    // Ends the task named in the relayed record by firing its completion from inside the relay.
    static bool OnStatus(void*, const char*, const char*, const char*, void* record) {
      const char* task = nullptr;
      Dictionary_GetStringPtrByKey(record, "task", &task);
      std::string id = task != nullptr ? task : "";
      Json done(R"({"successful": true})");
      NotificationCenter_Fire("Task", "Complete", id.c_str(), done.get());
      return true;
    }
  };
  // Registered after the install is queued, so its progress entry for the workflow already exists.
  NotificationCenter_AddObserver("WorkflowManager", "TaskStatus", this, Ender::OnStatus);
  FireTask("Start", "task-1", R"({"name": "install", "workflow": ")" + IdOf(workflow) + R"("})");
  // The status carries overallProgress 0.5, but the observer ends the task while this status is
  // relayed.
  FireTask("Status", "task-1", R"({"workflow": ")" + IdOf(workflow) + R"(", "overallProgress": 0.5})");
  NotificationCenter_RemoveObserver("WorkflowManager", "TaskStatus", this, Ender::OnStatus);
  EXPECT_EQ(recorder_.Count("TaskComplete"), 1);
  EXPECT_FALSE(Dictionary_ContainsKey(State()->taskEvents, "task-1")) << "ended inside the relay";
  // A starting value the lookup must overwrite, so a failed read cannot pass as 0.
  double progress = -5;
  ASSERT_TRUE(Dictionary_GetFloat64ByKey(State()->progress, IdOf(workflow).c_str(), &progress));
  EXPECT_EQ(progress, 0) << "the ended task's record is not read any more";
}

TEST_F(StatusTest, RelayedAndLoggedRecordsCarryNoSecrets) {
  void* workflow = Load(kProduct);
  // Verbose mode dumps each record into the log, so the log is checked too.
  State()->verbose = true;  // the record is dumped into the log
  LogCapture log;
  // Secrets sit in headers, cookies, passwords, the user name, a "#" key and a nested token. The
  // url and "kept" must survive.
  std::string arguments = R"({"url": "https://content.test/app.bin",
      "headers": {"Authorization": "Bearer s3cret-header"},
      "cookies": {"session": "s3cret-cookie"}, "password": "s3cret-password", "proxyPassword": "s3cret-proxy",
      "username": "s3cret-user", "#id": "s3cret-private", "nested": {"token": "s3cret-token", "kept": "visible"}})";
  FireTask("Start", "task-1",
           R"({"name": "download", "workflow": ")" + IdOf(workflow) + R"(", "download": )" + arguments + "}");
  // The status and the completion bring further secrets of their own.
  FireTask("Status", "task-1", R"({"clientSecret": "s3cret-client", "progress": 0.1})");
  FireTask("Complete", "task-1", R"({"successful": true, "credentials": {"user": "s3cret-credential"}})");
  // Each relay must drop every secret but keep the url and the nested "kept" value.
  for (const char* name : {"TaskStart", "TaskStatus", "TaskComplete"}) {
    std::string relayed = Relayed(name);
    SCOPED_TRACE(name);
    EXPECT_FALSE(Has(relayed, "s3cret")) << relayed;
    EXPECT_TRUE(Has(relayed, "https://content.test/app.bin")) << relayed;
    EXPECT_TRUE(Has(relayed, R"("kept":"visible")")) << relayed;
  }
  // The start was logged, so the dump checked below exists.
  EXPECT_EQ(log.Count("WorkflowManager - Task Start - task-1"), 1);
  EXPECT_EQ(log.Count("s3cret"), 0) << "nor in the log's dump";
  EXPECT_GT(log.Count("visible"), 0) << "the dump was written";
}

TEST_F(StatusTest, ATaskOfANestedWorkflowIsRelayedWithItsTopLevelWorkflow) {
  void* outer = Load(kProduct);
  // The top-level run task: no workflow of its own, named by the "Global" sender.
  void* runTask = nullptr;
  // The run task's arguments name "Global" as its workflow. It becomes the outer workflow's task
  // handle.
  ASSERT_TRUE(Task_Create(&runTask));
  Json global(R"({"workflow": "Global"})");
  void* runArguments = nullptr;
  Task_GetDictionaryHandle(runTask, &runArguments);
  Dictionary_Merge(runArguments, global.get(), kDictionaryMergeOverwrite);
  Workflow_SetTaskHandle(outer, runTask);
  // A workflow-run task of the outer workflow runs the inner one.
  void* nestedRun = nullptr;
  // The outer workflow's install task is the handle that runs the inner workflow.
  ASSERT_TRUE(Workflow_CreateTask(outer, "install", nullptr, nullptr, &nestedRun));
  void* inner = nullptr;
  Workflow_Create(&inner);
  Workflow_RegisterTaskHandler(inner, &managertest::kManualType);
  Json document(R"({"copy": {"type": "Manual"}})");
  Workflow_LoadDictionary(inner, document.get(), false);
  Workflow_SetTaskHandle(inner, nestedRun);
  void* innerTask = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(inner, "copy", nullptr, nullptr, &innerTask));
  std::string innerTaskId = enginetest::InstanceIdOf(innerTask);

  char found[kInstanceIdSize] = "";
  // False gives the workflow that owns the task. True climbs to the top-level product workflow.
  ASSERT_TRUE(WorkflowApp_GetWorkflowByTaskId(innerTaskId.c_str(), false, found, sizeof(found)));
  EXPECT_EQ(found, IdOf(inner));
  ASSERT_TRUE(WorkflowApp_GetWorkflowByTaskId(innerTaskId.c_str(), true, found, sizeof(found)));
  EXPECT_EQ(found, IdOf(outer)) << "the product's workflow, not the Global sender of its run";
  // The run task itself resolves to its "Global" sender.
  ASSERT_TRUE(WorkflowApp_GetWorkflowByTaskId(enginetest::InstanceIdOf(runTask).c_str(), true, found, sizeof(found)));
  EXPECT_STREQ(found, "Global");
  EXPECT_FALSE(WorkflowApp_GetWorkflowByTaskId("no-such-task", true, found, sizeof(found)));

  // The relay names the outer workflow and moves the inner one to "remoteWorkflow".
  FireTask("Start", innerTaskId, R"({"name": "copy", "workflow": ")" + IdOf(inner) + R"("})");
  std::string start = Relayed("TaskStart");
  EXPECT_TRUE(Has(start, R"("workflow":")" + IdOf(outer) + R"(")")) << start;
  EXPECT_TRUE(Has(start, R"("remoteWorkflow":")" + IdOf(inner) + R"(")")) << start;

  // The handles are cleared before the inner workflow and the run task are released.
  Workflow_SetTaskHandle(inner, nullptr);
  Workflow_SetTaskHandle(outer, nullptr);
  Workflow_Release(&inner);
  Task_Release(&runTask);
}

}  // namespace
