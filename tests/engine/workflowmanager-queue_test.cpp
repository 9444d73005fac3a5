// Tests of the workflow manager's task queues: the two limits (also -1 and 0, which mean no limit
// for "state" tasks as for the others), priority order, refusals, tasks outside the queue names,
// "Activate"/"Deactivate", and the product dependencies the queues honour on an app → lib → base
// fixture, with hard dependencies and with cycles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/workflow.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/manager-test-support.h"

namespace {

using interoptest::LogCapture;
using managertest::IdOf;

// The task names every product fixture defines. "launch" is not among the default queue names, so
// it shows a task that bypasses the manager's queues.
const std::vector<std::string> kProduct = {"load", "state", "install", "uninstall", "update", "repair",
                                           "launch", "unload"};

// Helpers over the manager's singleton. Started accepts a task that is queued on the workflow
// itself or already running there, which is how a task handed straight to its workflow shows up.
// Waiting reads the number of entries still held back in the manager's queues.
class QueueTest : public managertest::ManagerFixture {
 protected:
  WorkflowManagerStruct* State() { return WorkflowManager_GetState(); }
  bool Started(void* workflow, const char* task) {
    return Workflow_IsTaskQueued(workflow, task) || Workflow_IsTaskRunning(workflow, task);
  }
  int32_t Waiting() { return WorkflowManager_GetQueuedTaskCount(); }
};

// ---- limits ------------------------------------------------------------------------------------------

struct LimitCase {
  // The value handed to WorkflowManager_SetMaximumActiveTasks for this pass.
  int32_t limit;
  // Whether the second install starts on its queue request or has to wait until the first install
  // finishes.
  bool secondStartsAtOnce;
};

// Limit 1 holds the second install back as one waiting entry until the first completes and a later
// Pump frees its place. Under -1 and 0 it starts at once. Each pass finishes both installs, so the
// next case begins with nothing active.
TEST_F(QueueTest, MaximumActiveTasksOneQueuesTheSecondMinusOneStartsBoth) {
  for (LimitCase c : {LimitCase{1, false}, LimitCase{-1, true}, LimitCase{0, true}}) {
    SCOPED_TRACE(c.limit);
    // Set before the two products are loaded, because the limit carries over from the previous
    // pass.
    WorkflowManager_SetMaximumActiveTasks(c.limit);
    void* first = Load(kProduct);
    void* second = Load(kProduct);
    ASSERT_TRUE(WorkflowManager_QueueTask(first, "install"));
    ASSERT_TRUE(WorkflowManager_QueueTask(second, "install"));
    EXPECT_EQ(ActiveTask(first), "install");
    EXPECT_TRUE(Started(first, "install"));
    EXPECT_EQ(ActiveTask(second), c.secondStartsAtOnce ? "install" : "");
    EXPECT_EQ(Started(second, "install"), c.secondStartsAtOnce);
    EXPECT_EQ(Waiting(), c.secondStartsAtOnce ? 0 : 1);
    Pump();
    EXPECT_EQ(ActiveTask(second), c.secondStartsAtOnce ? "install" : "") << "nothing frees a place yet";
    RunEvent(first, "install", true);
    // Completion removes the active entry at once, without waiting for a pump.
    EXPECT_EQ(ActiveTask(first), "");
    Pump();
    EXPECT_EQ(ActiveTask(second), "install") << "started by the first pump after the first completed";
    EXPECT_EQ(Waiting(), 0);
    // Leaves both workflows idle before the next case.
    RunEvent(second, "install", true);
  }
}

// One state limit, and the active state count expected after each of six pumps.
struct StateLimitCase {
  const char* label;
  int32_t limit;
  std::vector<int32_t> activeAfterEachPump;  // six workflows, nothing completes
};

// Six state tasks are queued without being started, and each Pump then starts at most one of them.
// Under limit 4 the count climbs 1, 2, 3, 4 and stays there; under -1 or 0 it reaches 6. Under
// limit 4, ending the first task lets the fifth start on the next pump, and only the sixth keeps
// waiting.
TEST_F(QueueTest, StateTasksWaitForTheStateLimitAndMinusOneOrZeroMeansNoLimit) {
  const StateLimitCase cases[] = {
      {"four at a time", 4, {1, 2, 3, 4, 4, 4}},
      {"-1 is unlimited, as for the other limit", -1, {1, 2, 3, 4, 5, 6}},
      {"0 is unlimited too: queued states always run", 0, {1, 2, 3, 4, 5, 6}},
  };
  for (const StateLimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowManager_SetMaximumActiveStateTasks(c.limit);
    std::vector<void*> products;
    for (int index = 0; index < 6; ++index) products.push_back(Load(kProduct));
    // As the flow control queues them after "load": never started at once.
    for (void* product : products) ASSERT_TRUE(WorkflowManager_QueueTaskInt(product, "state", nullptr, false, true));
    EXPECT_EQ(Waiting(), 6);
    // Nothing is active yet, because startIfFree was false.
    EXPECT_EQ(WorkflowManager_GetActiveStateTaskCount(), 0);
    for (int32_t expected : c.activeAfterEachPump) {
      Pump();
      EXPECT_EQ(WorkflowManager_GetActiveStateTaskCount(), expected);
    }
    if (c.limit == 4) {
      RunEvent(products[0], "state", true);
      Pump();
      EXPECT_EQ(WorkflowManager_GetActiveStateTaskCount(), 4) << "the fifth starts as the first ends";
      // Six queued minus five started leaves one entry waiting.
      EXPECT_EQ(Waiting(), 1);
    }
    EXPECT_EQ(WorkflowManager_GetActiveTaskCount(), 0) << "state tasks are counted apart";
    // The first pass ends whatever runs, three pumps start what still waits, and the second pass
    // ends those. This leaves no state task behind for the next case.
    for (void* product : products) RunEvent(product, "state", true);
    for (int pass = 0; pass < 3; ++pass) Pump();
    for (void* product : products) RunEvent(product, "state", true);
    EXPECT_EQ(Waiting(), 0);
  }
}

// With limit 1 and an install taking the only place, "launch" is still started on its workflow. It
// is neither held by the limit nor recorded as the workflow's active task.
TEST_F(QueueTest, ANameOutsideTheQueueNamesStartsAtOnceAndIsNotActive) {
  WorkflowManager_SetMaximumActiveTasks(1);
  void* busy = Load(kProduct);
  void* other = Load(kProduct);
  ASSERT_TRUE(WorkflowManager_QueueTask(busy, "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(other, "launch"));
  EXPECT_TRUE(Started(other, "launch"));
  EXPECT_EQ(ActiveTask(other), "");
  EXPECT_EQ(Waiting(), 0);
}

// A request is refused when the workflow already has that task active, compared without regard to
// case, or when none of the listed names is defined. For a comma list, the first name the workflow
// defines wins: "state,update" gives "update" on a workflow without "state", and "state" on one
// that has it.
TEST_F(QueueTest, Refusals) {
  void* workflow = Load(kProduct);
  void* noState = Load({"load", "update", "unload"});
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "update"));
  EXPECT_FALSE(WorkflowManager_QueueTask(workflow, "UPDATE")) << "the same task is already active";
  EXPECT_FALSE(WorkflowManager_QueueTask(workflow, "missing,absent")) << "nothing the workflow can create";
  ASSERT_TRUE(WorkflowManager_QueueTask(noState, "state,update"));
  EXPECT_EQ(ActiveTask(noState), "update") << "the first name the workflow defines";
  void* withState = Load(kProduct);
  ASSERT_TRUE(WorkflowManager_QueueTask(withState, "state,update"));
  EXPECT_EQ(ActiveTask(withState), "state");
  // The interop entry points take the workflow id as text, and an id that names no workflow is
  // refused.
  EXPECT_FALSE(WorkflowManager_QueueTaskInterop("not-a-workflow", "update"));
  // The macros arrive as JSON text. The request is accepted because "repair" is defined and
  // nothing else is active on that workflow.
  EXPECT_TRUE(WorkflowManager_QueueTaskWithMacrosInterop(IdOf(workflow).c_str(), "repair", R"({"mode": "quiet"})"));
}

// ---- priorities ------------------------------------------------------------------------------------

TEST_F(QueueTest, WaitingTasksKeepThePriorityOrder) {
  // Priority 9 for busy does not matter here. Its install takes the only place at once, so the
  // other four wait and their order can be read.
  WorkflowManager_SetMaximumActiveTasks(1);
  void* busy = Load(kProduct, R"({"priority": 9})");
  void* unranked = Load(kProduct);
  void* low = Load(kProduct, R"({"priority": 1})");
  void* high = Load(kProduct, R"({"priority": 5})");
  void* equal = Load(kProduct, R"({"priority": 5})");
  ASSERT_TRUE(WorkflowManager_QueueTask(busy, "install"));
  // Queued in arrival order: unranked, low (1), high (5), equal (5).
  for (void* workflow : {unranked, low, high, equal}) ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  std::vector<std::pair<void*, std::string>> names = {
      {unranked, "unranked"}, {low, "low"}, {high, "high"}, {equal, "equal"}};
  // Traced: unranked enters first. Low goes behind it. High passes low but stops behind unranked.
  // Equal passes low and stays behind high.
  EXPECT_EQ(QueueOrder(State()->taskQueue, names), "unranked high equal low")
      << "a higher priority passes lower ones, equal ones keep arrival order, one without a priority is never passed";
  ASSERT_TRUE(WorkflowManager_QueueTask(low, "update"));
  EXPECT_EQ(QueueOrder(State()->taskQueue, names), "unranked high equal low low") << "a further entry goes last";
  // Completing busy frees the place, and the next pump takes the head of the queue, which is
  // unranked's install.
  RunEvent(busy, "install", true);
  Pump();
  EXPECT_EQ(ActiveTask(unranked), "install");
}

TEST_F(QueueTest, AWaitingTaskTellsItsWorkflowAndLeavesTheOffer) {
  WorkflowManager_SetMaximumActiveTasks(1);
  void* busy = Load(kProduct);
  void* waiting = Load(kProduct);
  // Both tasks are offered first, so the test can see which offer queueing withdraws.
  WorkflowManager_SetTaskAvailability(waiting, "install", true);
  WorkflowManager_SetTaskAvailability(waiting, "launch", true);
  managertest::WorkflowStatuses statuses(IdOf(waiting));
  ASSERT_TRUE(WorkflowManager_QueueTask(busy, "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(waiting, "install"));
  // The duplicate request still returns true, but it adds no entry.
  ASSERT_TRUE(WorkflowManager_QueueTask(waiting, "install"));
  EXPECT_EQ(Waiting(), 1) << "the same task is not queued twice";
  EXPECT_EQ(Available(waiting), R"(["launch"])");
  // The status for the workflow is delivered only by NotificationCenter_Process.
  // "queuedDependencies" is false because this product names no dependencies.
  NotificationCenter_Process();
  EXPECT_EQ(statuses.infos, std::vector<std::string>{R"({"queued":true,"queuedDependencies":false})"});
}

// ---- activation ------------------------------------------------------------------------------------

TEST_F(QueueTest, ActivateWithTheFirstProductTaskDeactivateAfterTheLast) {
  void* first = Load(kProduct);
  void* second = Load(kProduct);
  // A state task on first runs without firing Activate.
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "state"));
  EXPECT_EQ(recorder_.Count("Activate"), 0) << "state tasks do not activate";
  ASSERT_TRUE(WorkflowManager_QueueTask(second, "install"));
  EXPECT_EQ(recorder_.Count("Activate"), 1) << "fired at once";
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "update"));
  EXPECT_EQ(recorder_.Count("Activate"), 1) << "only for the first";
  // Ending the install leaves update running, so even after delivery no Deactivate has arrived.
  RunEvent(second, "install", true);
  NotificationCenter_Process();
  EXPECT_EQ(recorder_.Count("Deactivate"), 0) << "update still runs";
  RunEvent(first, "update", true);
  EXPECT_EQ(recorder_.Count("Deactivate"), 0) << "fired after a delay";
  NotificationCenter_Process();
  EXPECT_EQ(recorder_.Count("Deactivate"), 1);

  // With one place, first's repair starts and fires the second Activate, while second's repair
  // waits.
  WorkflowManager_SetMaximumActiveTasks(1);
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "repair"));
  ASSERT_TRUE(WorkflowManager_QueueTask(second, "repair"));
  EXPECT_EQ(recorder_.Count("Activate"), 2);
  // Ending first's repair empties the active set, but Deactivate stays held back while a repair
  // waits.
  RunEvent(first, "repair", true);
  NotificationCenter_Process();
  EXPECT_EQ(recorder_.Count("Deactivate"), 1) << "a task still waits";
  // The pump starts the waiting repair, and Activate fires again from an empty active set, with no
  // Deactivate between.
  Pump();
  EXPECT_EQ(recorder_.Count("Activate"), 3);
  std::string order;
  // Only these two names are kept from the recorded deliveries of both halves, in the order they
  // came.
  for (const auto& [name, info] : recorder_.deliveries)
    if (name == "Activate" || name == "Deactivate") order += (order.empty() ? "" : " ") + name;
  EXPECT_EQ(order, "Activate Deactivate Activate Activate");
}

// ---- dependencies ------------------------------------------------------------------------------------

class DependencyQueueTest : public QueueTest {
 protected:
  // app → lib → base, every one offering the given tasks.
  void LoadFixture(std::vector<std::string> appOffers, std::vector<std::string> libOffers,
                   std::vector<std::string> baseOffers) {
    // The "id" values are the product names that the "dependencies" lists and the dependencies
    // tables refer to.
    base_ = Load(kProduct, R"({"id": "base"})");
    lib_ = Load(kProduct, R"({"id": "lib", "dependencies": ["base"]})");
    app_ = Load(kProduct, R"({"id": "app", "dependencies": ["lib"]})");
    // A dependency is put in line only for a task it offers, so each list decides which links of
    // the chain take part.
    for (const std::string& task : appOffers) WorkflowManager_SetTaskAvailability(app_, task.c_str(), true);
    for (const std::string& task : libOffers) WorkflowManager_SetTaskAvailability(lib_, task.c_str(), true);
    for (const std::string& task : baseOffers) WorkflowManager_SetTaskAvailability(base_, task.c_str(), true);
  }
  // Labels queue entries by fixture workflow, so an order reads as for example "base lib".
  std::string Order(void* queue) { return QueueOrder(queue, {{app_, "app"}, {lib_, "lib"}, {base_, "base"}}); }
  // Reads failedWorkflows, which is keyed by workflow id and holds the failed task's name, or
  // returns "" when the workflow has no entry.
  std::string Failed(void* workflow) {
    const char* task = nullptr;
    return Dictionary_GetStringPtrByKey(State()->failedWorkflows, IdOf(workflow).c_str(), &task) ? task : "";
  }
  void* app_ = nullptr;
  void* lib_ = nullptr;
  void* base_ = nullptr;
};

TEST_F(DependencyQueueTest, InstallRunsTheDependenciesFirstDeepestFirst) {
  LoadFixture({"install"}, {"install"}, {"install"});
  char productWorkflow[kInstanceIdSize] = "";
  // Maps the product id "lib" to the instance id of lib's workflow.
  ASSERT_TRUE(WorkflowManager_GetDependencyWorkflowId("lib", productWorkflow, sizeof(productWorkflow)));
  EXPECT_EQ(productWorkflow, IdOf(lib_));
  // For app this returns lib's workflow. For base, which names no dependencies, it returns
  // nullptr.
  EXPECT_EQ(WorkflowManager_GetDependentWorkflow(app_), lib_);
  EXPECT_EQ(WorkflowManager_GetDependentWorkflow(base_), nullptr);
  managertest::WorkflowStatuses statuses(IdOf(app_));
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "install"));
  // Queueing app's install puts its chain in the dependency queue deepest first, base before lib.
  // App itself waits in the task queue.
  EXPECT_EQ(Order(State()->dependencyQueue), "base lib");
  NotificationCenter_Process();
  EXPECT_EQ(statuses.infos, std::vector<std::string>{R"({"queued":true,"queuedDependencies":true})"})
      << "its dependency waits in the dependency queue";
  EXPECT_EQ(Order(State()->taskQueue), "app");
  EXPECT_EQ(ActiveTask(app_), "");
  // Each pump starts one entry from the dependency queue before anything in the task queue.
  Pump();
  EXPECT_EQ(ActiveTask(base_), "install") << "the dependency queue is served first";
  Pump();
  EXPECT_EQ(ActiveTask(lib_), "install");
  Pump();
  EXPECT_EQ(ActiveTask(app_), "") << "held while lib is active";
  RunEvent(base_, "install", true);
  Pump();
  // Base is done, but lib is still active, so app stays held.
  EXPECT_EQ(ActiveTask(app_), "");
  RunEvent(lib_, "install", true);
  Pump();
  EXPECT_EQ(ActiveTask(app_), "install");
}

TEST_F(DependencyQueueTest, OnlyADirectDependencyHoldsTheProduct) {
  // Lib offers only "launch", so it has no install to hold app back, and app starts at once. Base,
  // which does offer install, is still put in the dependency queue.
  LoadFixture({"install"}, {"launch"}, {"install"});
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "install"));
  EXPECT_EQ(ActiveTask(app_), "install") << "lib has nothing to install";
  EXPECT_EQ(Order(State()->dependencyQueue), "base");
}

// Under the default "!uninstall" entry, app's own uninstall starts first, and its dependencies
// follow nearest first.
TEST_F(DependencyQueueTest, UninstallStartsAtOnceAndThenTheDependenciesNearestFirst) {
  LoadFixture({"uninstall"}, {"uninstall"}, {"uninstall"});
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "uninstall"));
  EXPECT_EQ(ActiveTask(app_), "uninstall");
  EXPECT_EQ(Order(State()->dependencyQueue), "lib base");
}

TEST_F(DependencyQueueTest, WithoutHardDependencyAFailedLibraryHoldsNothing) {
  // Hard dependency is off, as by default. Base offers nothing, so only lib is put ahead of app.
  LoadFixture({"install"}, {"install", "repair"}, {});
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "install"));
  Pump();
  EXPECT_EQ(ActiveTask(lib_), "install");
  WorkflowManager_SetTaskAvailability(lib_, "repair", true);
  // Queued with startIfFree and useDependencies both false, so lib gets a second entry waiting
  // behind app.
  ASSERT_TRUE(WorkflowManager_QueueTaskInt(lib_, "repair", nullptr, false, false));
  RunEvent(lib_, "install", false);
  // The failed install is recorded under lib's workflow id.
  EXPECT_EQ(Failed(lib_), "install");
  EXPECT_EQ(Order(State()->taskQueue), "app lib") << "app's install stays queued";
  Pump();
  EXPECT_EQ(ActiveTask(app_), "install") << "a failed lib never holds app, even with more queued";
  EXPECT_EQ(Workflow_GetErrorCount(app_), 0);
}

TEST_F(DependencyQueueTest, WithHardDependencyAFailedBaseFailsItsDependents) {
  // Switched on before the fixture loads, so the failure below spreads to dependents.
  WorkflowManager_SetHardDependency(true);
  LoadFixture({"install"}, {"install"}, {"install"});
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "install"));
  // Lib's own install waits in the task queue behind app, on top of its entry in the dependency
  // queue.
  ASSERT_TRUE(WorkflowManager_QueueTaskInt(lib_, "install", nullptr, false, true));
  EXPECT_EQ(Order(State()->taskQueue), "app lib");
  Pump();
  EXPECT_EQ(ActiveTask(base_), "install");
  LogCapture log;
  // Base fails under hard dependency. Each dependent loses its waiting task, is recorded as failed
  // with one error, gets its install offered again and gets one log line.
  RunEvent(base_, "install", false);
  EXPECT_EQ(Order(State()->taskQueue), "") << "the dependents' waiting tasks are dropped";
  EXPECT_EQ(Order(State()->dependencyQueue), "lib") << "what waits on the dependency queue stays";
  EXPECT_EQ(Failed(app_), "install");
  EXPECT_EQ(Failed(lib_), "install");
  EXPECT_EQ(Workflow_GetErrorCount(app_), 1);
  EXPECT_EQ(Workflow_GetErrorCount(lib_), 1);
  EXPECT_EQ(Available(app_), R"(["install"])") << "offered again";
  EXPECT_EQ(Available(lib_), R"(["install"])");
  EXPECT_EQ(log.Count("WorkflowManager - Failed Dependent - Queue - app"), 1);
  EXPECT_EQ(log.Count("WorkflowManager - Failed Dependent - Queue - lib"), 1);
}

TEST_F(DependencyQueueTest, ACycleOfProductsEndsWithAnErrorInsteadOfRecursing) {
  // A page adds "base depends on app" to the chain the documents made: app → lib → base → app.
  WorkflowManager_SetHardDependency(true);
  LoadFixture({"install"}, {"install"}, {"install"});
  // Adds the edge after loading, closing the chain into a loop.
  ASSERT_TRUE(WorkflowManager_AddDependency("base", "app"));
  LogCapture log;
  ASSERT_TRUE(WorkflowManager_QueueTask(app_, "install"));
  // The walk over dependencies logs the whole chain once and stops, rather than recursing.
  EXPECT_EQ(log.Count("DependencyChain - Cycle - app -> lib -> base -> app"), 1);
  EXPECT_EQ(Order(State()->dependencyQueue), "") << "the walk ended at the cycle";
  // Nothing was put ahead of app, so it starts at once.
  EXPECT_EQ(ActiveTask(app_), "install");
  // Failing app walks its dependents the other way round and meets the same loop.
  RunEvent(app_, "install", false);
  EXPECT_EQ(log.Count("DependencyChain - Cycle - app -> base -> lib -> app"), 1) << "the dependents' walk too";
}

TEST_F(DependencyQueueTest, ACycleFromTheDocumentsEndsWithAnErrorToo) {
  // Each document names the other as a dependency. Hard dependency is left off.
  void* first = Load(kProduct, R"({"id": "first", "dependencies": ["second"]})");
  void* second = Load(kProduct, R"({"id": "second", "dependencies": ["first"]})");
  WorkflowManager_SetTaskAvailability(second, "install", true);
  LogCapture log;
  // The cycle is logged, and the walk puts nothing ahead of first, which starts at once.
  ASSERT_TRUE(WorkflowManager_QueueTask(first, "install"));
  EXPECT_EQ(log.Count("DependencyChain - Cycle - first -> second -> first"), 1);
  EXPECT_EQ(ActiveTask(first), "install");
  Pump();
  // Nothing was queued for second, so the pump leaves it idle even though it offers install.
  EXPECT_EQ(ActiveTask(second), "");
}

}  // namespace
