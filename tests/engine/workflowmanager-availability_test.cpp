// Tests of product availability: every row of the table that recomputes the offered tasks from a
// completed task and its result (with the failed-poll special cases and the "kept" column read
// from the snapshot taken when the event began), the entry cleared while an event runs, setting
// and clearing by handle and by id, and queueing every offered task of a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/workflow.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "tests/engine/manager-test-support.h"

namespace {

using managertest::IdOf;

// The full task list that Load gets whenever a case leaves its defined list empty.
const std::vector<std::string> kAllTasks = {"load", "state", "install", "uninstall", "update", "repair", "launch",
                                            "start", "unload"};

// One row of the availability table, run through a fresh workflow: set the tasks in offeredBefore,
// start task, then complete it with successful and extra, and compare the list with offered.
struct AvailabilityCase {
  const char* label;
  std::vector<std::string> defined;  // the workflow's tasks; empty = all
  std::vector<std::string> offeredBefore;  // the list when the event begins
  const char* task;
  bool successful;
  // Non-empty values begin with a comma, so they read as more keys of a JSON object rather than a
  // whole object.
  const char* extra;     // more keys of the event's result
  const char* offered;   // the list afterwards as JSON; "-" while the entry is null
};

// Rows with a non-empty offeredBefore check the kept column. For example, with ["update","repair"]
// offered before, a successful repair yields uninstall, update, repair, launch. With only
// ["repair"] before, it yields the three tasks without update. In the errors-order row,
// NotInstalled wins over UpdateRequired even though it is listed second.
const AvailabilityCase kCases[] = {
    {"state ok", {}, {}, "state", true, "", R"(["uninstall","repair","launch"])"},
    {"state ok, no update defined (defined tasks only)", {"state", "launch", "repair", "uninstall"}, {}, "state",
     true, "", R"(["uninstall","repair","launch"])"},
    {"state not installed", {}, {}, "state", false, R"(, "errors": ["Application_NotInstalled"])",
     R"(["install"])"},
    {"state repair required", {}, {}, "state", false, R"(, "errors": ["Application_RepairRequired"])",
     R"(["uninstall","repair"])"},
    {"state update required", {}, {}, "state", false, R"(, "errors": ["Application_UpdateRequired"])",
     R"(["uninstall","update","repair"])"},
    {"state errors read in table order: not installed first", {}, {}, "state", false,
     R"(, "errors": ["Application_UpdateRequired", "Application_NotInstalled"])", R"(["install"])"},
    {"state failed without errors changes nothing", {}, {}, "state", false, "", "-"},
    {"state failed for another reason is polled again", {}, {}, "state", false,
     R"(, "errors": ["WebGet_Error_Connect"])", R"(["state"])"},
    {"install ok", {}, {}, "install", true, "", R"(["uninstall","repair","launch"])"},
    {"install failed", {}, {}, "install", false, "", R"(["install"])"},
    {"uninstall ok", {}, {}, "uninstall", true, "", R"(["install"])"},
    {"uninstall failed", {}, {}, "uninstall", false, "", R"(["uninstall","repair"])"},
    {"update ok", {}, {}, "update", true, "", R"(["uninstall","repair","launch"])"},
    {"update failed", {}, {}, "update", false, "", R"(["uninstall","update"])"},
    {"repair ok keeps an offered update", {}, {"update", "repair"}, "repair", true, "",
     R"(["uninstall","update","repair","launch"])"},
    {"repair ok offers no update that was not offered", {}, {"repair"}, "repair", true, "",
     R"(["uninstall","repair","launch"])"},
    {"repair failed keeps an offered update", {}, {"update"}, "repair", false, "",
     R"(["uninstall","update","repair"])"},
    {"repair failed", {}, {}, "repair", false, "", R"(["uninstall","repair"])"},
    {"start ok", {}, {}, "start", true, "", R"(["repair","launch"])"},
    {"start failed", {}, {}, "start", false, "", R"(["repair"])"},
    {"launch ok", {}, {}, "launch", true, "", R"(["uninstall","repair","launch"])"},
    {"launch failed", {}, {}, "launch", false, "", R"(["uninstall","repair","launch"])"},
    {"unload ok", {}, {"install"}, "unload", true, "", "[]"},
    {"unload failed", {}, {"install"}, "unload", false, "", "[]"},
    {"names compare without case", {}, {}, "INSTALL", true, "", R"(["uninstall","repair","launch"])"},
    {"any other task changes nothing", {}, {"install"}, "custom", true, "", "-"},
    {"state is never left offered after a row", {}, {"state"}, "install", false, "", R"(["install"])"},
};

// Each test relies on the manager state the fixture sets up, and reads the tables through
// WorkflowManager_GetState.
class AvailabilityTest : public managertest::ManagerFixture {};

TEST_F(AvailabilityTest, EveryRowOfTheTable) {
  for (const AvailabilityCase& c : kCases) {
    SCOPED_TRACE(c.label);
    void* workflow = Load(c.defined.empty() ? kAllTasks : c.defined);
    // Loading alone gives an empty list, not the null entry written as "-".
    EXPECT_EQ(Available(workflow), "[]") << "an entry is made when the run starts";
    // The offers are set before EventStart so that the snapshot taken at the start holds them.
    // Setting them afterwards would leave the kept column with nothing to read.
    for (const std::string& name : c.offeredBefore) WorkflowManager_SetTaskAvailability(workflow, name.c_str(), true);
    EventStart(workflow, c.task);
    // Starting an event nulls the entry, so Available reports "-" until the completion recomputes
    // it.
    EXPECT_EQ(Available(workflow), "-") << "cleared while the event runs";
    EventComplete(workflow, c.task, c.successful, c.extra);
    EXPECT_EQ(Available(workflow), c.offered);
  }
}

// This chains two table rows. The failed state poll offers update. The failed update then drops
// repair and leaves ["uninstall","update"].
TEST_F(AvailabilityTest, UpdateRequiredThenAFailedUpdate) {
  void* workflow = Load(kAllTasks);
  RunEvent(workflow, "state", false, R"(, "errors": ["Application_UpdateRequired"])");
  EXPECT_EQ(Available(workflow), R"(["uninstall","update","repair"])");
  RunEvent(workflow, "update", false);
  EXPECT_EQ(Available(workflow), R"(["uninstall","update"])");
}

TEST_F(AvailabilityTest, TheSnapshotIsACopyTakenWhenTheEventBegins) {
  void* workflow = Load(kAllTasks);
  WorkflowManager_SetTaskAvailability(workflow, "update", true);
  EventStart(workflow, "repair");
  // The snapshot table is keyed by workflow id, as ListText reads it with IdOf.
  void* snapshots = WorkflowManager_GetState()->availabilitySnapshot;
  EXPECT_EQ(ListText(snapshots, IdOf(workflow)), R"(["update"])");
  // What happens to the list meanwhile does not change the snapshot.
  WorkflowManager_SetTaskAvailability(workflow, "install", true);
  // Setting install here makes a new list, because the entry was nulled at the event start. The
  // stored snapshot still shows only update.
  EXPECT_EQ(ListText(snapshots, IdOf(workflow)), R"(["update"])");
  EventStart(workflow, "repair");
  // At the second start the current list is ["install"]. The first start had cleared update, so
  // the new snapshot holds only install.
  EXPECT_EQ(ListText(snapshots, IdOf(workflow)), R"(["install"])") << "replaced by the next event's";
}

TEST_F(AvailabilityTest, TheActiveTaskStartingTellsThePageItIsNoLongerQueued) {
  void* workflow = Load(kAllTasks);
  // Collects the info of each Workflow/Status notification as JSON. Record returns true for every
  // call.
  struct Statuses {
    std::vector<std::string> infos;
    static bool Record(void* user, const char*, const char*, const char*, void* info) {
      static_cast<Statuses*>(user)->infos.push_back(managertest::ToJson(info));
      return true;
    }
  } statuses;
  // The observer is tied to this workflow's id, so only its status notifications are counted.
  NotificationCenter_AddInstanceObserver("Workflow", "Status", IdOf(workflow).c_str(), &statuses, Statuses::Record);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  EventStart(workflow, "install");
  EventStart(workflow, "launch");
  // Notifications reach the observer only when they are processed, which is why this comes before
  // the count.
  NotificationCenter_Process();
  NotificationCenter_RemoveInstanceObserver("Workflow", "Status", IdOf(workflow).c_str(), &statuses,
                                            Statuses::Record);
  // The install task was queued and then started. The later launch start was never queued, so it
  // adds no notification.
  ASSERT_EQ(statuses.infos.size(), 1u) << "only for the active task";
  EXPECT_EQ(statuses.infos[0], R"({"queued":false})");
}

TEST_F(AvailabilityTest, SetAndClearByHandleAndById) {
  void* workflow = Load(kAllTasks);
  std::string id = IdOf(workflow);
  WorkflowManager_SetTaskAvailability(workflow, "install", true);
  // Setting the same name twice must still leave one copy.
  WorkflowManager_SetTaskAvailability(workflow, "install", true);
  EXPECT_EQ(Available(workflow), R"(["install"])") << "no second copy";
  WorkflowManager_SetTaskAvailability(workflow, "launch", false);
  EXPECT_EQ(Available(workflow), R"(["install"])") << "clearing an absent name changes nothing";
  // The interop form finds the workflow by its id string. A name differing only in case is stored
  // as a second entry.
  WorkflowManager_SetTaskAvailabilityInterop(id.c_str(), "Install", true);
  EXPECT_EQ(Available(workflow), R"(["install","Install"])") << "names are added by exact text";
  WorkflowManager_SetTaskAvailabilityInterop(id.c_str(), "Install", false);
  // Clearing removes the whole entry, which is why Available reports "-" and not "[]".
  WorkflowManager_ClearTaskAvailability(workflow);
  EXPECT_EQ(Available(workflow), "-");
  // With no list there is nothing to queue, so the call returns false.
  EXPECT_FALSE(WorkflowManager_QueueAvailableTasksByWorkflow("install", id.c_str())) << "no list";
  WorkflowManager_SetTaskAvailability(workflow, "update", true);
  EXPECT_EQ(Available(workflow), R"(["update"])") << "the next change makes a list again";
  WorkflowManager_ClearTaskAvailabilityInterop(id.c_str());
  EXPECT_EQ(Available(workflow), "-");
  // An unknown id fails both calls. The set call in particular must not create an entry for the
  // id.
  EXPECT_FALSE(WorkflowManager_ClearTaskAvailabilityInterop("no-such-workflow"));
  EXPECT_FALSE(WorkflowManager_SetTaskAvailabilityInterop("no-such-workflow", "install", true));
  EXPECT_FALSE(Dictionary_ContainsKey(WorkflowManager_GetState()->availability, "no-such-workflow"));
}

// Priorities are low 1, high 5, none 3, middle 3. Only none lacks the update offer, and it is
// loaded before middle, which has the same priority.
TEST_F(AvailabilityTest, QueueAvailableTasksQueuesEveryOfferInPriorityOrder) {
  void* low = Load(kAllTasks, R"({"priority": 1})");
  void* high = Load(kAllTasks, R"({"priority": 5})");
  void* none = Load(kAllTasks, R"({"priority": 3})");
  void* middle = Load(kAllTasks, R"({"priority": 3})");
  for (void* workflow : {low, high, middle}) WorkflowManager_SetTaskAvailability(workflow, "update", true);
  WorkflowManager_SetTaskAvailability(none, "install", true);
  // With one active slot, the first queued task starts and the rest wait in taskQueue.
  WorkflowManager_SetMaximumActiveTasks(1);
  // UPDATE matches the lower-case offers, since task names compare without case here.
  ASSERT_TRUE(WorkflowManager_QueueAvailableTasks("UPDATE"));
  EXPECT_EQ(ActiveTask(high), "update") << "the highest priority goes first";
  std::vector<std::pair<void*, std::string>> names = {{low, "low"}, {high, "high"}, {middle, "middle"}, {none, "none"}};
  // Middle (priority 3) waits ahead of low (priority 1). High is already active, so it is not in
  // the queue.
  EXPECT_EQ(QueueOrder(WorkflowManager_GetState()->taskQueue, names), "middle low");
  EXPECT_EQ(Available(none), R"(["install"])") << "a workflow without the offer is left alone";
  EXPECT_EQ(Available(low), "[]") << "a queued task leaves the list";
  // none sorts before middle because both have priority 3 and none arrived first. The table order
  // does not depend on whether a workflow was queued.
  EXPECT_EQ(QueueOrder(WorkflowManager_GetState()->availability, names), "high none middle low")
      << "the table keeps the priority order, equal priorities in arrival order";
}

}  // namespace

namespace {

TEST_F(AvailabilityTest, AnUnloadedProductLeavesNothingBehind) {
  WorkflowManager_SetFlowControl(true);
  // The id and priority options give the product entries in workflowIds and priorities, and the
  // queued install adds one to taskQueue.
  void* workflow = Load(kAllTasks, R"({"id": "app", "priority": 2})");
  std::string id = IdOf(workflow);
  WorkflowManager_SetTaskAvailability(workflow, "install", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  WorkflowManagerStruct* state = WorkflowManager_GetState();
  EXPECT_TRUE(Dictionary_ContainsKey(state->workflowIds, id.c_str()));
  RunEvent(workflow, "unload", true);
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 0);
  // After unload, the product's id must be gone from every per-workflow table checked here,
  // including the queue that still held its install task.
  for (void* table : {state->availability, state->availabilitySnapshot, state->activeTasks, state->progress,
                      state->workflowIds, state->priorities, state->failedWorkflows, state->taskQueue})
    EXPECT_FALSE(Dictionary_ContainsKey(table, id.c_str())) << managertest::ToJson(table);
  // The buffer is sized by kInstanceIdSize, and the call returning false means no id was found for
  // "app".
  char found[kInstanceIdSize] = "";
  EXPECT_FALSE(WorkflowManager_GetDependencyWorkflowId("app", found, sizeof(found)))
      << "a product added again is not shadowed by the unloaded one";
}

// A workflow made directly with Workflow_Create, not through Load, runs events like a product but
// must never get an availability entry. It is released here because the fixture did not create it.
TEST_F(AvailabilityTest, WorkflowsThatAreNoProductsGetNoEntry) {
  void* nested = nullptr;
  Workflow_Create(&nested);
  std::string id = IdOf(nested);
  RunEvent(nested, "state", true);
  RunEvent(nested, "install", false);
  EXPECT_FALSE(Dictionary_ContainsKey(WorkflowManager_GetState()->availability, id.c_str()));
  Workflow_Release(&nested);
}

}  // namespace
