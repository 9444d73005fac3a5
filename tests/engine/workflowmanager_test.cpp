// Tests of the workflow manager: adding by url, info list, dictionary and JSON text (with the
// forced cache, GUID ids and the add callback), the will-load slot, tracking with the elevation
// filter, the flow control from "load" to "unload" with the workflow events fired by hand, the
// unload of every workflow (also one that ends inside the manager's own call), the settings and
// the queue module's slots (installed at start, and emptied to see the refusals).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/platform-info.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::Drain;
using enginetest::Json;
using enginetest::ToJson;
using interoptest::LogCapture;

// The elevation the fake reports to the platform override. Each case of the tracking test sets it.
bool g_elevated = false;
// Reports g_elevated and always succeeds.
bool FakeElevation(bool* elevated) {
  *elevated = g_elevated;
  return true;
}

// The queue module's slots, recorded.
struct QueueCall {
  // One record of each call the manager makes to the fake queue slot.
  std::string workflow;
  std::string names;
  bool startIfFree;
  bool useDependencies;
};
// Cleared in SetUp, so each test sees only its own calls.
std::vector<QueueCall> g_queueCalls;
std::vector<std::string> g_availabilityAdds;
int g_processCalls = 0;

std::string IdOf(void* workflow) {
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, id, sizeof(id));
  return id;
}

// Ignores the macros and accepts every request.
bool FakeQueueTask(void* workflow, const char* names, void*, bool startIfFree, bool useDependencies) {
  g_queueCalls.push_back({IdOf(workflow), names, startIfFree, useDependencies});
  return true;
}
// Records each workflow the tracking hands over to the availability slot.
bool FakeAddWorkflow(void* workflow) {
  g_availabilityAdds.push_back(IdOf(workflow));
  return true;
}
// Counts the pumps forwarded to the module.
bool FakeProcess() {
  g_processCalls++;
  return true;
}
// Installed by tests through WorkflowManager_SetQueueInterface. Init itself installs the real
// module, as TheQueueModuleIsInstalledAtStart shows.
constexpr WorkflowManagerQueueInterface kFakeQueue = {
    .QueueTask = FakeQueueTask, .AddWorkflow = FakeAddWorkflow, .Process = FakeProcess};

// What a "WorkflowRun"/"Start" carried.
struct RunRequest {
  std::string sender;
  std::string url;
  std::string cache;
  std::string id;
  std::string callbackId;
  // The whole run info as JSON, for checks on fields not listed above.
  std::string json;
};

std::string StringOf(void* info, const char* key) {
  const char* text = nullptr;
  // Returns "" when the key is missing or holds no text.
  return Dictionary_GetStringPtrByKey(info, key, &text) && text != nullptr ? text : "";
}

// A name list as its comma-separated text.
std::string NamesOf(void* list) {
  // Joins the list's names with commas, in enumeration order.
  std::string names;
  Dictionary_EnumerateString(list, &names, [](void* user, const char* name) {
    auto* joined = static_cast<std::string*>(user);
    *joined += (joined->empty() ? "" : ",") + std::string(name);
    return true;
  });
  return names;
}

// True only for 32 characters that are all lowercase hexadecimal digits, with no dashes.
bool IsGuid(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c)) || isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// Results raised to an add or unload callback, as JSON.
struct Callbacks {
  std::vector<std::string> results;
  // Keeps each result as JSON, in the order it was raised.
  static bool Record(void* user, void* result) {
    static_cast<Callbacks*>(user)->results.push_back(ToJson(result));
    return true;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker flag is set before Init, because the worker fixture expects a manager without
    // tables.
    WorkflowApp_SetWorker(worker_);
    WorkflowApp_SetSelfUpdate(false);
    g_elevated = false;
    savedElevation_ = Platform_SetIsElevatedOverride(FakeElevation);
    g_queueCalls.clear();
    g_availabilityAdds.clear();
    g_processCalls = 0;
    // Init runs after the globals are reset. The will-load slot is filled afterwards, since an add
    // without it fails.
    ASSERT_TRUE(WorkflowManager_Init());
    WorkflowManager_SetWillLoadCallback(this, RecordWillLoad);
    NotificationCenter_AddObserver("WorkflowRun", "Start", this, RecordRun);
  }
  // The observer is removed first. Remove then drops the manager's references before the test
  // drops its own, and Drain runs what is still pending before the elevation override is restored.
  void TearDown() override {
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", this, RecordRun);
    WorkflowManager_Remove();
    for (void*& workflow : workflows_)
      if (workflow != nullptr) Workflow_Release(&workflow);
    Drain();
    Platform_SetIsElevatedOverride(savedElevation_);
    WorkflowApp_SetWorker(false);
    WorkflowApp_SetSelfUpdate(false);
  }

  static bool RecordWillLoad(const char* url, void* user) {
    static_cast<ManagerTest*>(user)->willLoad_.emplace_back(url);
    return true;
  }
  // Keeps the sender, the fields the tests check, and the whole info.
  static bool RecordRun(void* user, const char*, const char*, const char* sender, void* info) {
    static_cast<ManagerTest*>(user)->runs_.push_back({sender, StringOf(info, "url"), StringOf(info, "cache"),
                                                      StringOf(info, "id"), StringOf(info, "callbackId"),
                                                      ToJson(info)});
    return true;
  }

  // A workflow whose document defines the given tasks, all of a type that never completes.
  void* MakeWorkflow(bool global, std::vector<std::string> tasks = {"load", "state", "start", "unload"}) {
    // Kept in workflows_ so TearDown releases it.
    void* workflow = enginetest::CreateManualWorkflow(tasks, global);
    workflows_.push_back(workflow);
    return workflow;
  }

  // "WorkflowRun"/"RunStart" as a run fires it once it has created its workflow.
  void FireRunStart(void* workflow, const std::string& arguments = "{}", const std::string& extra = "") {
    // Extra text lands after "arguments" at the top level of the info, for example a run's
    // "errors".
    std::string text = R"({"task": "run-task-1", "workflow": ")" + IdOf(workflow) +
                       R"(", "url": "https://content.test/w.json", "arguments": )" + arguments + extra + "}";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowRun", "RunStart", "run-task-1", info.get());
  }

  // "WorkflowEvent"/"Complete" as the workflow fires it when an event ends.
  void FireEvent(void* workflow, const char* name, bool successful, const std::string& extra = "") {
    std::string text = std::string(R"({"name": ")") + name + R"(", "workflow": ")" + IdOf(workflow) +
                       R"(", "successful": )" + (successful ? "true" : "false") + extra + "}";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowEvent", "Complete", IdOf(workflow).c_str(), info.get());
  }

  // Adds and drops one reference, leaving the count as it was, and returns what the release
  // reports. Tests compare it before and after a step.
  int32_t References(void* workflow) {
    Workflow_AddRef(workflow);
    void* handle = workflow;
    return Workflow_Release(&handle);
  }

  // Read by SetUp. WorkerManagerTest sets it to true in its constructor.
  bool worker_ = false;
  interoptest::ScopedServices services_;
  PlatformIsElevatedFunction savedElevation_ = nullptr;
  std::vector<std::string> willLoad_;
  std::vector<RunRequest> runs_;
  std::vector<void*> workflows_;
};

// ---- adding --------------------------------------------------------------------------------------

TEST_F(ManagerTest, AddByUrlRequestsOneRunWithTheWorkflowCacheAndAGuidId) {
  // The will-load slot is called at once with the url. The run request is delivered only when
  // Drain runs the queued work.
  ASSERT_TRUE(WorkflowManager_Add("https://content.test/a.json", nullptr, nullptr));
  EXPECT_EQ(willLoad_, std::vector<std::string>{"https://content.test/a.json"}) << "called before the run";
  EXPECT_TRUE(runs_.empty()) << "the run request is queued, not fired at once";
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].sender, "Global");
  EXPECT_EQ(runs_[0].url, "https://content.test/a.json");
  EXPECT_EQ(runs_[0].cache, "workflow");
  EXPECT_TRUE(IsGuid(runs_[0].id)) << runs_[0].id;
  // The callback id is a fresh GUID even though no callback was passed.
  EXPECT_TRUE(IsGuid(runs_[0].callbackId)) << "without a callback the private callback id is a new GUID";
}

TEST_F(ManagerTest, AddByDictionaryForcesTheWorkflowCacheAndKeepsTheGivenId) {
  // The given cache "skin" is replaced by "workflow", the given id is kept, and the other keys
  // reach the run info as they are.
  Json info(R"({"url": "https://content.test/b.json", "cache": "skin", "id": "product-b", "priority": 7,
                "elevated": false})");
  ASSERT_TRUE(WorkflowManager_AddDictionary(info.get(), nullptr, nullptr));
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].cache, "workflow");
  EXPECT_EQ(runs_[0].id, "product-b");
  EXPECT_NE(runs_[0].json.find(R"("priority":7)"), std::string::npos) << runs_[0].json;
  EXPECT_NE(runs_[0].json.find(R"("elevated":false)"), std::string::npos) << "run arguments pass through";
}

// The same url twice gives two runs with distinct GUID ids.
TEST_F(ManagerTest, EveryAddGetsItsOwnGuid) {
  WorkflowManager_Add("https://content.test/a.json", nullptr, nullptr);
  WorkflowManager_Add("https://content.test/a.json", nullptr, nullptr);
  Drain();
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_TRUE(IsGuid(runs_[0].id));
  EXPECT_TRUE(IsGuid(runs_[1].id));
  EXPECT_NE(runs_[0].id, runs_[1].id);
}

TEST_F(ManagerTest, AddByJsonText) {
  ASSERT_TRUE(WorkflowManager_AddJSON(R"({"url": "https://content.test/c.json", "id": "c"})", nullptr, nullptr));
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].url, "https://content.test/c.json");
  EXPECT_EQ(runs_[0].id, "c");
}

struct RefusedAdd {
  const char* label;
  const char* json;
  const char* logged;
};

// Each input, and the log line its refusal writes.
constexpr RefusedAdd kRefusedAdds[] = {
    {"text that is not JSON", R"({"url": )", "WorkflowManager - Add - Failed to parse json"},
    {"no url and no dictionary items", R"({"id": "x", "list": [1, 2]})", "WorkflowManager - Add info must contain url"},
    {"a url that is not text", R"({"url": 5})", "WorkflowManager - Add info must contain url"},
};

// Each refused add returns false and logs once. Neither the will-load slot nor a run is reached.
TEST_F(ManagerTest, RefusedAdds) {
  for (const RefusedAdd& c : kRefusedAdds) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_FALSE(WorkflowManager_AddJSON(c.json, nullptr, nullptr));
    EXPECT_EQ(log.Count(c.logged), 1);
  }
  Drain();
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(willLoad_.empty());
}

// The host fills the will-load slot at start-up; an add before that must not look like success.
TEST_F(ManagerTest, AddWithoutWillLoadCallbackFailsClosed) {
  // Clears the slot that SetUp filled.
  WorkflowManager_SetWillLoadCallback(nullptr, nullptr);
  LogCapture log;
  EXPECT_FALSE(WorkflowManager_Add("https://content.test/a.json", nullptr, nullptr));
  EXPECT_EQ(log.Count("WorkflowManager - Add - No will-load callback is set"), 1);
  Drain();
  EXPECT_TRUE(runs_.empty());
}

// The list entry without a url is skipped without failing the add. The two runs share one callback
// id, and the will-load slot is called once for each of them.
TEST_F(ManagerTest, InfoListAddsEveryRunWithOneSharedCallback) {
  Callbacks callbacks;
  Json list(R"([{"url": "https://content.test/1.json", "id": "one"}, {"nothing": true},
                {"url": "https://content.test/2.json", "id": "two"}])");
  ASSERT_TRUE(WorkflowManager_AddDictionary(list.get(), &callbacks, Callbacks::Record));
  Drain();
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].url, "https://content.test/1.json");
  EXPECT_EQ(runs_[1].url, "https://content.test/2.json");
  EXPECT_FALSE(runs_[0].callbackId.empty());
  EXPECT_EQ(runs_[0].callbackId, runs_[1].callbackId) << "one callback for both adds";
  EXPECT_EQ(willLoad_.size(), 2u);

  // Each run's start raises the shared callback once; a third start finds nobody waiting.
  void* first = MakeWorkflow(false);
  void* second = MakeWorkflow(false);
  // Both runs answer with the shared callback id, as the run's arguments carry it.
  std::string arguments = R"({"callbackId": ")" + runs_[0].callbackId + R"("})";
  FireRunStart(first, arguments);
  ASSERT_EQ(callbacks.results.size(), 1u);
  EXPECT_NE(callbacks.results[0].find(IdOf(first)), std::string::npos);
  FireRunStart(second, arguments);
  ASSERT_EQ(callbacks.results.size(), 2u);
  EXPECT_NE(callbacks.results[1].find(IdOf(second)), std::string::npos);
  // Both adds were answered, so this start raises nothing.
  FireRunStart(MakeWorkflow(false), arguments);
  EXPECT_EQ(callbacks.results.size(), 2u);
}

TEST_F(ManagerTest, AddCallbackReceivesTheRunAndRecordsProductPriorityAndDependencies) {
  Callbacks callbacks;
  ASSERT_TRUE(WorkflowManager_AddJSON(R"({"url": "https://content.test/app.json"})", &callbacks, Callbacks::Record));
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  void* workflow = MakeWorkflow(false);
  std::string id = IdOf(workflow);
  WorkflowManagerStruct* state = WorkflowManager_GetState();
  // Cleared so the check below sees only what this run start sets.
  state->statusDirty = false;
  // The arguments carry the callback id, a product id, a priority, a dependency list with a number
  // in it, and a "workflow" of "kept". The extra text adds top-level run errors.
  FireRunStart(workflow,
               R"({"callbackId": ")" + runs_[0].callbackId +
                   R"(", "id": "app", "priority": 3, "dependencies": ["lib", 4, "base"], "workflow": "kept"})",
               R"(, "errors": ["WorkflowRun_Error_Request"])");
  ASSERT_EQ(callbacks.results.size(), 1u);
  // The info holds the run's real workflow id in place of "kept", the run task and the argument
  // fields, followed by the errors. The url is not carried.
  EXPECT_EQ(callbacks.results[0],
            R"({"callbackId":")" + runs_[0].callbackId + R"(","type":"Workflow","sender":")" + id +
                R"(","info":{"workflow":")" + id +
                R"(","task":"run-task-1","callbackId":")" + runs_[0].callbackId +
                R"(","id":"app","priority":3,"dependencies":["lib",4,"base"],"errors":["WorkflowRun_Error_Request"]}})");
  EXPECT_TRUE(state->statusDirty) << "errors mark the status";
  EXPECT_EQ(ToJson(state->workflowIds), R"({")" + id + R"(":"app"})");
  EXPECT_EQ(ToJson(state->priorities), R"({")" + id + R"(":3})");
  // One pair per text dependency is stored under the key "app", so the key appears twice and the
  // number 4 is skipped.
  EXPECT_EQ(ToJson(state->dependencies), R"({"app":"lib","app":"base"})");
  // The run start was marked as answered for observers behind the manager.
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 1);
}

TEST_F(ManagerTest, AddInteropDeliversTheResultToThePageCallback) {
  // Page stands in for the web page and collects each batch delivered to it.
  struct Page {
    std::string batches;
    static bool Receive(void* user, const char*, const char* batch) {
      static_cast<Page*>(user)->batches += batch;
      return true;
    }
  } page;
  InteropExecuteCallback record = nullptr;
  Interop_AddExecuteCallback(&record, &page, Page::Receive);
  // The page's callback id is used as the run's callback id, instead of a GUID.
  ASSERT_TRUE(WorkflowManager_AddInterop(R"({"url": "https://content.test/p.json"})", "page-add-1"));
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].callbackId, "page-add-1");
  void* workflow = MakeWorkflow(false);
  FireRunStart(workflow, R"({"callbackId": "page-add-1"})");
  // The answer reaches the page only when Interop_Process delivers the queued batch.
  Interop_Process();
  EXPECT_NE(page.batches.find("page-add-1"), std::string::npos) << page.batches;
  EXPECT_NE(page.batches.find(IdOf(workflow)), std::string::npos) << page.batches;
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&record));
}

// ---- tracking ------------------------------------------------------------------------------------

struct ElevationCase {
  const char* label;
  bool processElevated;
  const char* arguments;
  bool tracked;
};

// A run is tracked when the "elevated" value it gives, if any, matches the process's elevation.
constexpr ElevationCase kElevationCases[] = {
    {"no elevation asked", false, "{}", true},
    {"elevated run in a plain process belongs to the worker", false, R"({"elevated": true})", false},
    {"plain run in a plain process", false, R"({"elevated": false})", true},
    {"elevated run in the elevated process", true, R"({"elevated": true})", true},
    {"plain run in the elevated process belongs to the host", true, R"({"elevated": false})", false},
};

TEST_F(ManagerTest, RunStartIsTrackedOnlyInTheProcessOfItsElevation) {
  // With the fake slot installed, each tracked run shows up as one AddWorkflow call.
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  for (const ElevationCase& c : kElevationCases) {
    SCOPED_TRACE(c.label);
    g_elevated = c.processElevated;
    g_availabilityAdds.clear();
    void* workflow = MakeWorkflow(false);
    int32_t before = References(workflow);
    int32_t loaded = WorkflowManager_GetLoadedCount();
    // Tracked means one more loaded workflow, one more reference and one availability add.
    FireRunStart(workflow, c.arguments);
    EXPECT_EQ(WorkflowManager_GetLoadedCount(), loaded + (c.tracked ? 1 : 0));
    EXPECT_EQ(References(workflow), before + (c.tracked ? 1 : 0));
    EXPECT_EQ(g_availabilityAdds.size(), c.tracked ? 1u : 0u);
  }
}

TEST_F(ManagerTest, RunStartOfAnUnknownOrAlreadyLoadedWorkflowAddsNothing) {
  Json unknown(R"({"task": "t", "workflow": "00000000000000000000000000000000", "arguments": {}})");
  NotificationCenter_Fire("WorkflowRun", "RunStart", "t", unknown.get());
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 0);
  // The first RunStart tracks the workflow. The repeated one changes neither the loaded count nor
  // the references.
  void* workflow = MakeWorkflow(false);
  FireRunStart(workflow);
  int32_t references = References(workflow);
  FireRunStart(workflow);
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 1);
  EXPECT_EQ(References(workflow), references) << "one reference per loaded workflow";
}

TEST_F(ManagerTest, AvailabilitySlotEmptyIsReported) {
  // Without a queue module the workflow is still tracked, and the missing availability is logged
  // under its id.
  WorkflowManager_SetQueueInterface(nullptr);
  LogCapture log;
  void* workflow = MakeWorkflow(false);
  FireRunStart(workflow);
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 1);
  EXPECT_EQ(log.Count("WorkflowManager - Availability not available - " + IdOf(workflow)), 1);
}

// ---- flow control --------------------------------------------------------------------------------

enum class Role { kHost, kWorker, kSelfUpdater };

struct LoadCase {
  const char* label;
  Role role;
  bool global;
  std::vector<std::string> tasks;
  bool autoUnload;
  // Expected to be queued on the workflow itself, or null when nothing is.
  const char* direct;   // queued on the workflow itself, or null
  // The names expected in the one request to the queue module, or null when no request is made.
  const char* managed;  // queued through the manager, or null
};

// A workflow from the host gets "start" directly when plain. When global, it polls "state" through
// the manager, or falls back to "start", or stays loaded, or unloads with autoUnload. The worker
// starts directly, and the self-updater applies.
const LoadCase kLoadCases[] = {
    {"plain workflow in the host starts", Role::kHost, false, {"load", "state", "start", "unload"}, false, "start",
     nullptr},
    {"global workflow in the host polls its state", Role::kHost, true, {"load", "state", "start", "unload"}, false,
     nullptr, "state"},
    {"global workflow without state starts through the manager", Role::kHost, true, {"load", "start", "unload"},
     false, nullptr, "start"},
    {"global workflow with neither stays", Role::kHost, true, {"load", "unload"}, false, nullptr, nullptr},
    {"global workflow with neither unloads with autoUnload", Role::kHost, true, {"load", "unload"}, true, "unload",
     nullptr},
    {"global workflow in the worker starts", Role::kWorker, true, {"load", "state", "start", "unload"}, false,
     "start", nullptr},
    {"global workflow in the self-updater applies", Role::kSelfUpdater, true, {"load", "state", "apply", "unload"},
     false, "apply", nullptr},
    {"plain workflow in the self-updater applies", Role::kSelfUpdater, false, {"load", "apply", "unload"}, false,
     "apply", nullptr},
};

TEST_F(ManagerTest, LoadSucceededQueuesTheNextStepByRoleAndDocument) {
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.label);
    WorkflowApp_SetWorker(c.role == Role::kWorker);
    WorkflowApp_SetSelfUpdate(c.role == Role::kSelfUpdater);
    WorkflowManager_SetAutoUnload(c.autoUnload);
    g_queueCalls.clear();
    void* workflow = MakeWorkflow(c.global, c.tasks);
    FireRunStart(workflow);
    FireEvent(workflow, "load", true);
    // Of the four names, only the expected direct task may be queued on the workflow.
    for (const char* name : {"start", "apply", "state", "unload"})
      EXPECT_EQ(Workflow_IsTaskQueued(workflow, name), c.direct != nullptr && std::string(c.direct) == name) << name;
    if (c.managed == nullptr) {
      EXPECT_TRUE(g_queueCalls.empty());
    } else {
      ASSERT_EQ(g_queueCalls.size(), 1u);
      EXPECT_EQ(g_queueCalls[0].workflow, IdOf(workflow));
      EXPECT_EQ(g_queueCalls[0].names, c.managed);
      // A flow request never starts at once, and it goes through the product dependencies.
      EXPECT_FALSE(g_queueCalls[0].startIfFree);
      EXPECT_TRUE(g_queueCalls[0].useDependencies);
    }
  }
}

TEST_F(ManagerTest, FlowFromLoadThroughStateAndStartToUnload) {
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  void* workflow = MakeWorkflow(true);
  int32_t references = References(workflow);
  FireRunStart(workflow);
  // Tracking adds the manager's reference.
  EXPECT_EQ(References(workflow), references + 1);

  FireEvent(workflow, "load", true);
  ASSERT_EQ(g_queueCalls.size(), 1u);
  EXPECT_EQ(g_queueCalls[0].names, "state");
  // The upper-case "STATE" result is still recognised, and the workflow stays loaded.
  FireEvent(workflow, "STATE", true);
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "unload")) << "the state result keeps the workflow";
  FireEvent(workflow, "start", false);
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "unload")) << "a global workflow in the host stays loaded";
  WorkflowManager_SetAutoUnload(true);
  // With autoUnload on, a successful start queues the unload.
  FireEvent(workflow, "Start", true);
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "unload")) << "names compare without regard to case";

  bool completed = false;
  struct Seen {
    static bool Complete(void* user, const char*, const char*, const char*, void*) {
      *static_cast<bool*>(user) = true;
      return true;
    }
  };
  // Watches this instance's "Workflow"/"Complete" to see that the workflow is completed.
  NotificationCenter_AddInstanceObserver("Workflow", "Complete", IdOf(workflow).c_str(), &completed, Seen::Complete);
  // Ending "unload" untracks the workflow. Its completion arrives only with Drain.
  FireEvent(workflow, "unload", true);
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 0);
  EXPECT_EQ(References(workflow), references) << "the manager's reference is released";
  Drain();
  EXPECT_TRUE(completed) << "the workflow is completed";
  NotificationCenter_RemoveInstanceObserver("Workflow", "Complete", IdOf(workflow).c_str(), &completed,
                                            Seen::Complete);
}

TEST_F(ManagerTest, PlainWorkflowUnloadsAfterStartWhateverItsResult) {
  // A fresh plain workflow is used for each result.
  for (bool successful : {true, false}) {
    void* workflow = MakeWorkflow(false);
    FireRunStart(workflow);
    FireEvent(workflow, "load", true);
    EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "start"));
    FireEvent(workflow, "start", successful);
    EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "unload"));
  }
}

// A global workflow is used here, yet a failed load still unloads and never starts.
TEST_F(ManagerTest, FailedLoadUnloads) {
  void* workflow = MakeWorkflow(true);
  FireRunStart(workflow);
  FireEvent(workflow, "load", false);
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "unload"));
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "start"));
}

struct IgnoredEvent {
  const char* label;
  const char* json;  // %s is the workflow id
};

// Each event is remote or lacks a name, a result or a workflow, or names an id the label calls
// gone.
constexpr IgnoredEvent kIgnoredEvents[] = {
    {"remote event", R"({"name": "load", "workflow": "%s", "successful": false, "isRemote": true})"},
    {"no name", R"({"workflow": "%s", "successful": false})"},
    {"no result", R"({"name": "load", "workflow": "%s"})"},
    {"no workflow", R"({"name": "load", "successful": false})"},
    {"workflow gone", R"({"name": "load", "workflow": "ffffffffffffffffffffffffffffffff", "successful": false})"},
};

TEST_F(ManagerTest, FlowIgnoresRemoteIncompleteAndForeignEvents) {
  void* workflow = MakeWorkflow(false);
  FireRunStart(workflow);
  for (const IgnoredEvent& c : kIgnoredEvents) {
    SCOPED_TRACE(c.label);
    std::string text(c.json);
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, IdOf(workflow));
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowEvent", "Complete", IdOf(workflow).c_str(), info.get());
    // Without the filter, a failed "load" would queue "unload", as in FailedLoadUnloads.
    EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "unload"));
  }
}

TEST_F(ManagerTest, FlowControlOffStopsTheFlow) {
  // With flow control off, a successful load queues nothing.
  WorkflowManager_SetFlowControl(false);
  EXPECT_FALSE(WorkflowManager_GetFlowControl());
  void* workflow = MakeWorkflow(false);
  FireRunStart(workflow);
  FireEvent(workflow, "load", true);
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "start"));
  WorkflowManager_SetFlowControl(true);
  // Setting it twice leaves one flow working, and the same load event then queues "start".
  WorkflowManager_SetFlowControl(true);
  FireEvent(workflow, "load", true);
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "start"));
}

// ---- unloading -----------------------------------------------------------------------------------

TEST_F(ManagerTest, UnloadWithNothingLoadedRaisesTheCallbackAtOnce) {
  Callbacks callbacks;
  // With nothing loaded, the callback is raised inside the call. The sender is the manager's id
  // and the info is empty.
  ASSERT_TRUE(WorkflowManager_Unload(&callbacks, Callbacks::Record));
  ASSERT_EQ(callbacks.results.size(), 1u);
  char managerId[kInstanceIdSize] = "";
  WorkflowManager_GetInstanceId(managerId, sizeof(managerId));
  EXPECT_NE(callbacks.results[0].find(R"("type":"WorkflowManager","sender":")" + std::string(managerId) +
                                      R"(","info":{}})"),
            std::string::npos)
      << callbacks.results[0];
  EXPECT_FALSE(WorkflowManager_IsUnloading());
}

TEST_F(ManagerTest, UnloadAllUnloadsGlobalWorkflowsAndRaisesTheCallbackAfterTheLast) {
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  void* first = MakeWorkflow(true);
  void* second = MakeWorkflow(true);
  void* plain = MakeWorkflow(false);
  // All three are tracked. Only the global ones get an unload from the request.
  for (void* workflow : {first, second, plain}) FireRunStart(workflow);
  Callbacks callbacks;
  Callbacks ignored;
  ASSERT_TRUE(WorkflowManager_Unload(&callbacks, Callbacks::Record));
  EXPECT_TRUE(WorkflowManager_IsUnloading());
  // Returns true, but the second request's callback is never raised.
  EXPECT_TRUE(WorkflowManager_Unload(&ignored, Callbacks::Record)) << "a second request is ignored";
  EXPECT_TRUE(Workflow_IsTaskQueued(first, "unload"));
  EXPECT_TRUE(Workflow_IsTaskQueued(second, "unload"));
  EXPECT_FALSE(Workflow_IsTaskQueued(plain, "unload")) << "the flow unloads it after its start";
  // The refusal happens before the module, so the fake records nothing.
  EXPECT_FALSE(WorkflowManager_QueueTask(first, "install")) << "queue requests are refused while unloading";
  EXPECT_TRUE(g_queueCalls.empty());

  // A load that ends during the unload goes straight to "unload".
  FireEvent(plain, "load", true);
  EXPECT_TRUE(Workflow_IsTaskQueued(plain, "unload"));
  // The callback waits until the last tracked workflow has unloaded.
  FireEvent(first, "unload", true);
  FireEvent(second, "unload", true);
  EXPECT_TRUE(callbacks.results.empty());
  FireEvent(plain, "unload", true);
  EXPECT_EQ(callbacks.results.size(), 1u);
  EXPECT_TRUE(ignored.results.empty());
  EXPECT_FALSE(WorkflowManager_IsUnloading());
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 0);
}

struct Unloader {
  void* workflow;
  // On its workflow's "Activate", fires that workflow's unload completion, ending it inside the
  // manager's own call.
  static bool OnActivate(void* user, const char*, const char*, const char*, void*) {
    auto* self = static_cast<Unloader*>(user);
    std::string text = R"({"name": "unload", "successful": true, "workflow": ")" + IdOf(self->workflow) + R"("})";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowEvent", "Complete", IdOf(self->workflow).c_str(), info.get());
    return true;
  }
};

// The unload walk used to hold the loaded list while calling into each workflow; a workflow
// whose "unload" ended inside that call released itself under the walk.
TEST_F(ManagerTest, WorkflowThatUnloadsItselfDuringUnloadAllLeavesTheOthersUnloading) {
  void* self = MakeWorkflow(true);
  void* second = MakeWorkflow(true);
  void* third = MakeWorkflow(true);
  for (void* workflow : {self, second, third}) FireRunStart(workflow);
  Unloader unloader{self};
  std::string selfId = IdOf(self);
  NotificationCenter_AddInstanceObserver("Workflow", "Activate", selfId.c_str(), &unloader, Unloader::OnActivate);
  // Only the manager holds it now, so its own callback drops the last reference.
  workflows_[0] = nullptr;
  Workflow_Release(&self);
  Callbacks callbacks;
  // The unload request makes self activate, end, and lose its last reference inside this call.
  ASSERT_TRUE(WorkflowManager_Unload(&callbacks, Callbacks::Record));
  NotificationCenter_RemoveInstanceObserver("Workflow", "Activate", selfId.c_str(), &unloader, Unloader::OnActivate);
  EXPECT_EQ(WorkflowManager_FindWorkflow(selfId.c_str()), nullptr) << "released once the manager let go";
  // The other two stay tracked, each with "unload" queued.
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 2);
  EXPECT_TRUE(Workflow_IsTaskQueued(second, "unload"));
  EXPECT_TRUE(Workflow_IsTaskQueued(third, "unload"));
  FireEvent(second, "unload", true);
  FireEvent(third, "unload", true);
  EXPECT_EQ(callbacks.results.size(), 1u);
}

TEST_F(ManagerTest, UnloadCallbackMayStartTheNextUnload) {
  struct Again {
    int raised = 0;
    // The first raise starts a second unload. With nothing loaded, that one raises at once, inside
    // this callback.
    static bool Record(void* user, void*) {
      auto* self = static_cast<Again*>(user);
      if (++self->raised == 1) WorkflowManager_Unload(self, Record);
      return true;
    }
  } again;
  WorkflowManager_Unload(&again, Again::Record);
  EXPECT_EQ(again.raised, 2) << "the first unload had ended when its callback ran";
  EXPECT_FALSE(WorkflowManager_IsUnloading());
}

TEST_F(ManagerTest, UnloadInteropRaisesThePageCallback) {
  struct Page {
    std::string batches;
    static bool Receive(void* user, const char*, const char* batch) {
      static_cast<Page*>(user)->batches += batch;
      return true;
    }
  } page;
  InteropExecuteCallback record = nullptr;
  Interop_AddExecuteCallback(&record, &page, Page::Receive);
  // Nothing is loaded, so the page's answer is queued at once and delivered by Interop_Process.
  ASSERT_TRUE(WorkflowManager_UnloadInterop("page-unload-1"));
  Interop_Process();
  EXPECT_NE(page.batches.find("page-unload-1"), std::string::npos) << page.batches;
  EXPECT_NE(page.batches.find("WorkflowManager"), std::string::npos) << page.batches;
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&record));
}

// ---- tasks, settings and slots -------------------------------------------------------------------

TEST_F(ManagerTest, LimitsAndNameListsHaveTheirDefaultsAndAreLogged) {
  // -1 places for product tasks and 4 for state tasks.
  EXPECT_EQ(WorkflowManager_GetMaximumActiveTasks(), -1);
  EXPECT_EQ(WorkflowManager_GetMaximumActiveStateTasks(), 4);
  WorkflowManagerStruct* state = WorkflowManager_GetState();
  EXPECT_EQ(NamesOf(state->queueTaskNames), "state,start,install,uninstall,update,repair");
  EXPECT_EQ(NamesOf(state->progressTaskNames), "start,install,uninstall,update,repair");
  // The "!" entry marks uninstall, whose dependencies run after the product, nearest first.
  EXPECT_EQ(NamesOf(state->dependencyTaskNames), "install,!uninstall,update,repair");
  LogCapture log;
  // Each setter writes one log line with the value it stored.
  WorkflowManager_SetMaximumActiveTasks(2);
  WorkflowManager_SetMaximumActiveStateTasks(-1);
  EXPECT_EQ(WorkflowManager_GetMaximumActiveTasks(), 2);
  EXPECT_EQ(WorkflowManager_GetMaximumActiveStateTasks(), -1);
  EXPECT_EQ(log.Count("WorkflowManager - Maximum Active Tasks - 2"), 1);
  EXPECT_EQ(log.Count("WorkflowManager - Maximum Active State Tasks - -1"), 1);
  // Each name setter replaces the whole list.
  WorkflowManager_SetQueueTaskNames("install,launch");
  WorkflowManager_SetProgressTaskNames("install");
  WorkflowManager_SetDependencyTaskNames("!install");
  EXPECT_EQ(NamesOf(state->queueTaskNames), "install,launch");
  EXPECT_EQ(NamesOf(state->progressTaskNames), "install");
  EXPECT_EQ(NamesOf(state->dependencyTaskNames), "!install");
}

TEST_F(ManagerTest, FlagsAndIdentity) {
  EXPECT_TRUE(WorkflowManager_GetFlowControl());
  EXPECT_FALSE(WorkflowManager_GetHardDependency());
  EXPECT_FALSE(WorkflowManager_GetAutoUnload());
  WorkflowManager_SetHardDependency(true);
  WorkflowManager_SetAutoUnload(true);
  EXPECT_TRUE(WorkflowManager_GetHardDependency());
  EXPECT_TRUE(WorkflowManager_GetAutoUnload());
  char id[kInstanceIdSize] = "";
  ASSERT_TRUE(WorkflowManager_GetInstanceId(id, sizeof(id)));
  EXPECT_TRUE(IsGuid(id));
  // The manager's GUID converts back to its state.
  EXPECT_EQ(Class_ConvertFromInstanceId(id), WorkflowManager_GetState()) << "found by its id";
  // A second Init returns true and keeps the same instance and id.
  EXPECT_TRUE(WorkflowManager_Init()) << "a second init keeps the singleton";
  char again[kInstanceIdSize] = "";
  WorkflowManager_GetInstanceId(again, sizeof(again));
  EXPECT_STREQ(id, again);
}

TEST_F(ManagerTest, QueueRequestsWithoutAQueueModuleFailClosed) {
  WorkflowManager_SetQueueInterface(nullptr);
  void* workflow = MakeWorkflow(false);
  LogCapture log;
  EXPECT_FALSE(WorkflowManager_QueueTask(workflow, "install"));
  // The refusal is logged with the names that were asked for.
  EXPECT_EQ(log.Count("No task queue is installed - install"), 1);
  EXPECT_FALSE(WorkflowManager_Process());
  EXPECT_FALSE(WorkflowManager_Process());
  // Process returns false each time, but it logs the missing module only once.
  EXPECT_EQ(log.Count("WorkflowManager - Process - No task queue is installed"), 1) << "said once";
  EXPECT_EQ(WorkflowManager_GetQueuedTaskCount(), 0);
}

TEST_F(ManagerTest, TheQueueModuleIsInstalledAtStart) {
  void* workflow = MakeWorkflow(false, {"load", "install", "unload"});
  // The real module starts the install on the workflow at once.
  EXPECT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "install"));
}

TEST_F(ManagerTest, QueueRequestsAndThePumpGoToTheQueueModule) {
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  void* workflow = MakeWorkflow(false);
  Json macros(R"({"mode": "quiet"})");
  // A direct request asks to start at once if there is room and to use dependencies, unlike the
  // flow's request.
  EXPECT_TRUE(WorkflowManager_QueueTask(workflow, "state,update"));
  EXPECT_TRUE(WorkflowManager_QueueTaskWithMacros(workflow, "install", macros.get()));
  ASSERT_EQ(g_queueCalls.size(), 2u);
  EXPECT_EQ(g_queueCalls[0].names, "state,update");
  EXPECT_TRUE(g_queueCalls[0].startIfFree);
  EXPECT_TRUE(g_queueCalls[0].useDependencies);
  EXPECT_EQ(g_queueCalls[1].names, "install");
  // The pump is forwarded once, and the module's result is returned.
  EXPECT_TRUE(WorkflowManager_Process());
  EXPECT_EQ(g_processCalls, 1);
}

TEST_F(ManagerTest, RunTaskGoesToTheWorkflowAtOnce) {
  // "launch" goes straight to the workflow, whatever the queue limits or names.
  void* workflow = MakeWorkflow(false, {"launch"});
  Json macros(R"({"mode": "quiet"})");
  EXPECT_TRUE(WorkflowManager_RunTask(workflow, "launch"));
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "launch"));
  EXPECT_TRUE(WorkflowManager_RunTaskWithMacros(workflow, "launch", macros.get()));
}

TEST_F(ManagerTest, TablesMarkTheStatusDirtyWhenTheyChange) {
  WorkflowManagerStruct* state = WorkflowManager_GetState();
  // The first set happens before dirty is cleared, so only the later change is measured.
  Dictionary_SetStringByKey(state->activeTasks, "w", "install");
  state->statusDirty = false;
  Dictionary_SetStringByKey(state->activeTasks, "w", "update");
  EXPECT_TRUE(state->statusDirty) << "value changed";
  state->statusDirty = false;
  Dictionary_RemoveByKey(state->activeTasks, "w");
  EXPECT_TRUE(state->statusDirty) << "item removed";
  state->statusDirty = false;
  Dictionary_SetStringByKey(state->workflowIds, "w", "app");
  Dictionary_RemoveByKey(state->workflowIds, "w");
  // workflowIds changes leave the flag as it was.
  EXPECT_FALSE(state->statusDirty) << "the product ids are not part of the status";
}

TEST_F(ManagerTest, PrintStateLogsEveryTableUnderItsTitle) {
  LogCapture log;
  WorkflowManager_PrintState();
  // Each table's title appears exactly once in the dump.
  for (const char* title : {"Queuable Tasks List", "Progressable Tasks List", "Available Task List", "Queued Task List",
                            "Active Task List", "Active Progress Task List", "Workflow Id List",
                            "Workflow Priority List", "Dependency/Workflow List", "Dependency Task List",
                            "Dependency Task Names List"})
    EXPECT_EQ(log.Count(title), 1) << title;
}

TEST_F(ManagerTest, RemoveReleasesTheLoadedWorkflows) {
  void* workflow = MakeWorkflow(false);
  int32_t references = References(workflow);
  FireRunStart(workflow);
  EXPECT_EQ(References(workflow), references + 1);
  // Remove drops the manager's reference, and the manager no longer exists.
  WorkflowManager_Remove();
  EXPECT_FALSE(WorkflowManager_Exists());
  EXPECT_EQ(References(workflow), references);
  // With the observers gone, the load event queues nothing.
  FireEvent(workflow, "load", true);
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "start")) << "no observer is left behind";
}

// ---- the worker ----------------------------------------------------------------------------------

class WorkerManagerTest : public ManagerTest {
 protected:
  // Set before SetUp runs, so Init builds the worker's manager.
  WorkerManagerTest() { worker_ = true; }
};

TEST_F(WorkerManagerTest, TheWorkerKeepsNoTablesAndTracksNothing) {
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  WorkflowManagerStruct* state = WorkflowManager_GetState();
  EXPECT_TRUE(state->worker);
  // The worker keeps neither a loaded list nor a task queue.
  EXPECT_EQ(state->loaded, nullptr);
  EXPECT_EQ(state->taskQueue, nullptr);
  void* workflow = MakeWorkflow(true);
  int32_t references = References(workflow);
  // A RunStart in the worker takes no reference and adds no availability.
  FireRunStart(workflow);
  EXPECT_EQ(References(workflow), references);
  EXPECT_TRUE(g_availabilityAdds.empty());
  // Process returns true without reaching the module.
  EXPECT_TRUE(WorkflowManager_Process());
  EXPECT_EQ(g_processCalls, 0) << "the worker's pump does nothing";

  FireEvent(workflow, "load", true);
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "start")) << "flow control runs in the worker";
  FireEvent(workflow, "start", true);
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "unload"));
  Callbacks callbacks;
  // Nothing is loaded, so the callback is raised at once.
  WorkflowManager_Unload(&callbacks, Callbacks::Record);
  EXPECT_EQ(callbacks.results.size(), 1u) << "nothing is loaded here";
}

TEST_F(WorkerManagerTest, AnAddCallbackIsStillAnsweredInTheWorker) {
  Callbacks callbacks;
  ASSERT_TRUE(WorkflowManager_Add("https://content.test/w.json", &callbacks, Callbacks::Record));
  Drain();
  ASSERT_EQ(runs_.size(), 1u);
  // The add's callback is still answered from the run start in the worker.
  FireRunStart(MakeWorkflow(false), R"({"callbackId": ")" + runs_[0].callbackId + R"("})");
  EXPECT_EQ(callbacks.results.size(), 1u);
}

// Calling the manager without Init aborts with this message.
TEST(WorkflowManagerDeathTest, UseBeforeInitAborts) {
  interoptest::ScopedServices services;
  EXPECT_DEATH(WorkflowManager_IsUnloading(), "WorkflowManager not initialized");
}

// ---- end to end ----------------------------------------------------------------------------------

// A task type that completes its task as soon as it starts.
struct StepObject {
  void* task;
  std::string id;
  // Completes the task as soon as it starts.
  static bool OnStart(void* user, const char*, const char*, const char*, void*) {
    Task_Complete(static_cast<StepObject*>(user)->task, nullptr);
    return true;
  }
  // Observes the start of its own task by instance id. The object lives until Release removes the
  // observer and deletes it.
  static bool Create(void** typeObject, void* task) {
    auto* object = new StepObject{task, enginetest::InstanceIdOf(task)};
    NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnStart);
    *typeObject = object;
    return true;
  }
  static int32_t Release(void** typeObject) {
    auto* object = static_cast<StepObject*>(*typeObject);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnStart);
    delete object;
    *typeObject = nullptr;
    return 0;
  }
};
constexpr TaskInterface kStepType = {"Step", StepObject::Create, nullptr, StepObject::Release};

// What a workflow run does for the manager: make the workflow on "WorkflowRun"/"Start", announce
// it with "WorkflowRun"/"RunStart" and queue its "load".
struct StandInRun {
  std::vector<std::string> events;
  // The workflow's id doubles as the run task's id, and the run info becomes its arguments. After
  // its RunStart the manager holds a reference, so the release below leaves the workflow alive.
  static bool OnStart(void*, const char*, const char*, const char*, void* info) {
    void* workflow = nullptr;
    Workflow_Create(&workflow);
    Workflow_RegisterTaskHandler(workflow, &kStepType);
    Json document(R"({"load": {"type": "Step"}, "start": {"type": "Step"}, "unload": {"type": "Step"}})");
    Workflow_LoadDictionary(workflow, document.get(), false);
    std::string id = IdOf(workflow);
    std::string text = R"({"task": ")" + id + R"(", "workflow": ")" + id + R"(", "arguments": )" + ToJson(info) + "}";
    Json started(text.c_str());
    NotificationCenter_Fire("WorkflowRun", "RunStart", id.c_str(), started.get());
    Workflow_QueueTask(workflow, "load", nullptr, nullptr, nullptr);
    Workflow_Release(&workflow);
    return true;
  }
  // Records the name of each completed workflow event, or "?" when it has none.
  static bool OnEvent(void* user, const char*, const char*, const char*, void* info) {
    const char* name = nullptr;
    Dictionary_GetStringPtrByKey(info, "name", &name);
    static_cast<StandInRun*>(user)->events.emplace_back(name != nullptr ? name : "?");
    return true;
  }
};

TEST_F(ManagerTest, AddedWorkflowRunsThroughLoadStartAndUnload) {
  threadtest::ScopedFakeClock clock;
  StandInRun run;
  NotificationCenter_AddObserver("WorkflowRun", "Start", &run, StandInRun::OnStart);
  NotificationCenter_AddObserver("WorkflowEvent", "Complete", &run, StandInRun::OnEvent);
  // The fake module receives the flow's requests, so only tasks queued on the workflow run.
  WorkflowManager_SetQueueInterface(&kFakeQueue);
  Callbacks callbacks;
  ASSERT_TRUE(WorkflowManager_Add("https://content.test/e2e.json", &callbacks, Callbacks::Record));
  // Up to 200 rounds of draining and advancing the fake clock by one, stopping once the callback
  // is raised and nothing is loaded.
  for (int pass = 0; pass < 200 && (callbacks.results.empty() || WorkflowManager_GetLoadedCount() > 0); ++pass) {
    Drain();
    clock.Advance(1);
  }
  EXPECT_EQ(callbacks.results.size(), 1u);
  EXPECT_EQ(WorkflowManager_GetLoadedCount(), 0);
  std::string events;
  for (const std::string& event : run.events) events += event + " ";
  // Each Step task ends as it starts, so the events come in order: load, start, unload.
  EXPECT_EQ(events, "load start unload ");
  NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &run, StandInRun::OnEvent);
  NotificationCenter_RemoveObserver("WorkflowRun", "Start", &run, StandInRun::OnStart);
}

}  // namespace

namespace {

TEST_F(ManagerTest, RemoveWithAddsStillWaitingGivesTheirCallbacksBack) {
  Callbacks callbacks;
  Json list(R"([{"url": "https://content.test/1.json"}, {"url": "https://content.test/2.json"}])");
  ASSERT_TRUE(WorkflowManager_AddDictionary(list.get(), &callbacks, Callbacks::Record));
  // The two adds share one pending entry that counts them.
  ASSERT_EQ(WorkflowManager_GetState()->pendingAdds.size(), 1u);
  EXPECT_EQ(WorkflowManager_GetState()->pendingAdds.begin()->second.adds, 2);
  // Remove drops the waiting entry, and its callback is never raised even after Drain.
  WorkflowManager_Remove();
  Drain();
  EXPECT_TRUE(callbacks.results.empty()) << "never raised";
}

}  // namespace
