// Workflow tests: documents in YAML and JSON, events and their notifications, templates,
// sub-action chains, object paths, cancellation and the clearing of the task tree. The task types
// are the test's own: "Log" records its expanded "message", "Succeed" and "Fail" complete at once,
// "Hang" waits until it is cancelled.
#include "engine/workflow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/str.h"
#include "core/thread.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::Drain;
using enginetest::Json;
using enginetest::ToJson;

std::vector<std::string> g_logged;

enum class Mode { kLog, kSucceed, kFail, kHang };

struct TestTypeObject {
  void* task;
  Mode mode;
  std::string id;
};

bool OnTestStart(void* user, const char*, const char*, const char*, void*) {
  auto* object = static_cast<TestTypeObject*>(user);
  switch (object->mode) {
    case Mode::kLog: {
      char message[kTaskTextSize] = "";
      if (!Task_GetStringArgument(object->task, "message", message, sizeof(message)))
        String_CopyLength(message, "<unreadable>", sizeof(message));
      g_logged.emplace_back(message);
      Task_Complete(object->task, nullptr);
      break;
    }
    case Mode::kSucceed:
      Task_Complete(object->task, nullptr);
      break;
    case Mode::kFail:
      Task_AddError(object->task, "Test_Error_Failed");
      Task_Complete(object->task, nullptr);
      break;
    case Mode::kHang:
      break;
  }
  return true;
}

template <Mode kMode>
bool CreateTestType(void** typeObject, void* task) {
  auto* object = new TestTypeObject{task, kMode, enginetest::InstanceIdOf(task)};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnTestStart);
  *typeObject = object;
  return true;
}

int32_t ReleaseTestType(void** typeObject) {
  auto* object = static_cast<TestTypeObject*>(*typeObject);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnTestStart);
  delete object;
  *typeObject = nullptr;
  return 0;
}

constexpr TaskInterface kLogType = {"Log", CreateTestType<Mode::kLog>, nullptr, ReleaseTestType};
constexpr TaskInterface kSucceedType = {"Succeed", CreateTestType<Mode::kSucceed>, nullptr, ReleaseTestType};
constexpr TaskInterface kFailType = {"Fail", CreateTestType<Mode::kFail>, nullptr, ReleaseTestType};
constexpr TaskInterface kHangType = {"Hang", CreateTestType<Mode::kHang>, nullptr, ReleaseTestType};

// Each reading of the clock is a second later, so the workflow's pump never waits.
double g_clock = 1000;
double SteppingClock() { return g_clock += 1; }

// Every "WorkflowEvent" of one workflow as "Notification:name" plus the infos of "Complete".
class EventRecorder {
 public:
  explicit EventRecorder(void* workflow) {
    char id[kInstanceIdSize] = "";
    Workflow_GetInstanceId(workflow, id, sizeof(id));
    sender_ = id;
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~EventRecorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  std::vector<std::string> events;
  std::vector<std::string> completes;

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<EventRecorder*>(user);
    if (strcmp(type, "WorkflowEvent") != 0 || self->sender_ != sender) return true;
    const char* name = "";
    Dictionary_GetStringPtrByKey(info, "name", &name);
    self->events.push_back(std::string(notification) + ":" + name);
    if (strcmp(notification, "Complete") == 0) self->completes.push_back(ToJson(info));
    return true;
  }
  std::string sender_;
};

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_logged.clear();
    Thread_SetClockHook(SteppingClock);
    ASSERT_TRUE(Workflow_Create(&workflow_));
    // The application's list knows the test types as built-in ones, so that cancels during
    // "load" and "unload" leave them to finish.
    TaskTypeList_Create(&application_);
    for (const TaskInterface* type : {&kLogType, &kSucceedType, &kFailType, &kHangType}) {
      Workflow_RegisterTaskHandler(workflow_, type);
      TaskTypeList_Add(application_, false, type);
    }
    WorkflowApp_SetTaskTypeListHandle(application_);
  }
  void TearDown() override {
    WorkflowApp_SetShuttingDown(false);
    if (workflow_ != nullptr) Workflow_Release(&workflow_);
    Drain();
    Thread_SetClockHook(nullptr);
    WorkflowApp_SetTaskTypeListHandle(nullptr);
    TaskTypeList_Release(&application_);
  }
  void Load(const char* json) {
    Json document(json);
    ASSERT_TRUE(Workflow_LoadDictionary(workflow_, document.get(), true));
  }
  // Pumps until the workflow is idle and nothing is queued (bounded).
  void RunUntilIdle() {
    for (int pass = 0; pass < 200; ++pass) {
      Drain();
      if (!Workflow_IsActivated(workflow_)) {
        Drain();
        return;
      }
    }
    ADD_FAILURE() << "the workflow did not become idle";
  }
  // Pumps a fixed number of passes, for workflows that wait on a hanging task.
  void Pump(int passes) {
    for (int pass = 0; pass < passes; ++pass) Drain();
  }
  std::string WriteFile(const char* name, const char* text) {
    std::string path = testing::TempDir() + name;
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  ~WorkflowTest() override {
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  interoptest::ScopedServices services_;
  void* workflow_ = nullptr;
  void* application_ = nullptr;
  std::vector<std::string> files_;
};

constexpr const char* kInstallLaunchYaml =
    "install:\n"
    "  type: Log\n"
    "  message: installing\n"
    "launch:\n"
    "  type: Log\n"
    "  message: launching\n";

constexpr const char* kInstallLaunchJson =
    R"({"install": {"type": "Log", "message": "installing"}, "launch": {"type": "Log", "message": "launching"}})";

struct DocumentCase {
  const char* label;
  const char* fileName;
  const char* text;
};

constexpr DocumentCase kDocumentCases[] = {
    {"yaml", "wf-events.yaml", kInstallLaunchYaml},
    {"json in upper case", "wf-events.JSON", kInstallLaunchJson},
    {"json", "wf-events.json", kInstallLaunchJson},
};

TEST_F(WorkflowTest, QueuedEventsRunOneAfterAnotherFromYamlAndJson) {
  for (const DocumentCase& entry : kDocumentCases) {
    SCOPED_TRACE(entry.label);
    g_logged.clear();
    Workflow_Reset(workflow_);
    for (const TaskInterface* type : {&kLogType, &kSucceedType})
      Workflow_RegisterTaskHandler(workflow_, type);
    ASSERT_TRUE(Workflow_LoadFile(workflow_, WriteFile(entry.fileName, entry.text).c_str()));
    EventRecorder recorder(workflow_);
    Workflow_QueueTask(workflow_, "install", nullptr, nullptr, nullptr);
    Workflow_QueueTask(workflow_, "launch", nullptr, nullptr, nullptr);
    Workflow_QueueTask(workflow_, "missing", nullptr, nullptr, nullptr);
    RunUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"installing", "launching"}), g_logged);
    EXPECT_EQ((std::vector<std::string>{"Start:install", "Complete:install", "Start:launch", "Complete:launch",
                                        "Start:missing", "Complete:missing"}),
              recorder.events);
    ASSERT_EQ(3u, recorder.completes.size());
    EXPECT_NE(std::string::npos, recorder.completes[0].find("\"successful\":true")) << recorder.completes[0];
    EXPECT_NE(std::string::npos, recorder.completes[0].find("\"exists\":true")) << recorder.completes[0];
    EXPECT_NE(std::string::npos, recorder.completes[2].find("\"successful\":false")) << recorder.completes[2];
    EXPECT_NE(std::string::npos, recorder.completes[2].find("\"exists\":false")) << recorder.completes[2];
    EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
  }
}

TEST_F(WorkflowTest, DocumentThatFailsToLoadFailsAndKeepsTheDocument) {
  Load(R"({"keep": {"type": "Succeed"}})");
  EXPECT_FALSE(Workflow_LoadFile(workflow_, WriteFile("wf-broken.json", "{\"a\": {\"type\": ").c_str()));
  EXPECT_FALSE(Workflow_LoadFile(workflow_, WriteFile("wf-broken.yaml", "a:\n  b: \"unterminated\n").c_str()));
  EXPECT_FALSE(Workflow_LoadFile(workflow_, (testing::TempDir() + "wf-absent.yaml").c_str()));
  EXPECT_TRUE(Workflow_CanCreateTask(workflow_, "keep"));
  char path[256] = "";
  EXPECT_FALSE(Workflow_ExpandKey(workflow_, "workflowPath", nullptr, path, sizeof(path)));
}

TEST_F(WorkflowTest, TemplatesLaterOneWinsAndTheEntryWins) {
  Load(R"({"base": {"type": "Log", "message": "base", "a": "base", "b": "base"},
           "more": {"a": "more", "c": "more"},
           "task": {"template": ["base", "more"], "c": "entry"}})");
  void* task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "task", nullptr, nullptr, &task));
  char value[64];
  for (auto [key, expected] : {std::pair{"a", "more"}, {"b", "base"}, {"c", "entry"}, {"type", "Log"}}) {
    ASSERT_TRUE(Task_GetStringArgument(task, key, value, sizeof(value))) << key;
    EXPECT_STREQ(expected, value) << key;
  }
}

TEST_F(WorkflowTest, CreationFailuresNameTheCause) {
  Load(R"({"untyped": {"message": "x"}, "unknown": {"type": "Nowhere"}})");
  void* task = &task;
  EXPECT_FALSE(Workflow_CreateTask(workflow_, "absent", nullptr, nullptr, &task));
  EXPECT_EQ(nullptr, task);
  EXPECT_FALSE(Workflow_CreateTask(workflow_, "untyped", nullptr, nullptr, &task));
  EXPECT_FALSE(Workflow_CreateTask(workflow_, "unknown", nullptr, nullptr, &task));
  EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
}

struct PathCase {
  const char* label;
  const char* text;
  const char* expected;
};

// The child "fetch" runs under "install" (args path=/opt/{this.name}, url=http://x).
constexpr PathCase kPathCases[] = {
    {"own name", "{this.name}", "fetch"},
    {"parent's name", "{parent.name}", "install"},
    {"first letter lowered", "{this.args.Url}", "http://x"},
    {"only the first letter", "{this.args.URL}", "{this.args.URL}"},
    {"named ancestor, expanded in its context", "{parent:INSTALL.args.path}", "/opt/install"},
    {"no such ancestor falls back to macros", "{parent:nowhere.args.path}", "{parent:nowhere.args.path}"},
    {"args without this is a macro name", "{args.url}", "macro"},
    {"status is skipped inside a dictionary", "{this.args.status}", "{this.args.status}"},
    {"workflow selects only status", "{workflow.x}", "{workflow.x}"},
    {"workflow status", "{workflow.status.stage}", "two"},
    {"workflow macro", "{release}", "7"},
};

TEST_F(WorkflowTest, ObjectPathsAndMacros) {
  Load(R"({"install": {"type": "Succeed", "path": "/opt/{this.name}"},
           "fetch": {"type": "Succeed", "url": "http://x", "status": "s"}})");
  void* parent = nullptr;
  void* child = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "install", nullptr, nullptr, &parent));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "fetch", nullptr, parent, &child));
  Workflow_AddMacro(workflow_, "Release", "7");
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(parent, &macros);
  Dictionary_SetStringByKey(macros, "args.url", "macro");
  char workflowId[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow_, workflowId, sizeof(workflowId));
  NotificationCenter_FireWithJSON("Workflow", "Status", workflowId, "{\"stage\": \"two\"}");
  for (const PathCase& entry : kPathCases) {
    char buffer[256];
    String_CopyLength(buffer, entry.text, sizeof(buffer));
    Task_ExpandString(child, buffer, sizeof(buffer));
    EXPECT_STREQ(entry.expected, buffer) << entry.label;
  }
  int32_t kind = -1;
  void* object = nullptr;
  Task_EvaluatePathToObject(child, "workflow", &kind, &object);
  EXPECT_EQ(1, kind);
  EXPECT_EQ(workflow_, object);
  Task_EvaluatePathToObject(child, "this.parent", &kind, &object);
  EXPECT_EQ(2, kind);
  EXPECT_EQ(parent, object);
  Task_EvaluatePathToObject(child, "plain", &kind, &object);
  EXPECT_EQ(0, kind);
  EXPECT_EQ(nullptr, object);
}

TEST_F(WorkflowTest, SelfReferenceEndsWithAnError) {
  Load(R"({"loop": {"type": "Succeed", "a": "{this.args.b}", "b": "<{this.args.a}>",
                    "self": "{parent.args.self}", "direct": "{this.args.direct}"},
           "child": {"type": "Succeed", "self": "{parent.args.self}"}})");
  void* task = nullptr;
  void* child = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "loop", nullptr, nullptr, &task));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "child", nullptr, task, &child));
  Workflow_AddMacro(workflow_, "wf", "{wf}");
  char value[256];
  EXPECT_FALSE(Task_GetStringArgument(task, "a", value, sizeof(value)));
  EXPECT_FALSE(Task_GetStringArgument(task, "direct", value, sizeof(value)));
  EXPECT_FALSE(Task_GetStringArgument(child, "self", value, sizeof(value)));
  String_CopyLength(value, "{wf}", sizeof(value));
  EXPECT_FALSE(Task_ExpandString(task, value, sizeof(value)));
  // The guard resets: a sound key still expands afterwards.
  String_CopyLength(value, "{this.name}", sizeof(value));
  EXPECT_TRUE(Task_ExpandString(child, value, sizeof(value)));
  EXPECT_STREQ("child", value);
}

struct ChainCase {
  const char* label;
  const char* document;
  const char* logged;
  bool successful;
};

constexpr ChainCase kChainCases[] = {
    {"success then complete",
     R"({"main": {"type": "Succeed", "success": "ok", "failure": "bad", "complete": "done"},
         "ok": {"type": "Log", "message": "ok"}, "bad": {"type": "Log", "message": "bad"},
         "done": {"type": "Log", "message": "done"}})",
     "ok,done,", true},
    {"failure then complete",
     R"({"main": {"type": "Fail", "success": "ok", "failure": "bad", "complete": "done"},
         "ok": {"type": "Log", "message": "ok"}, "bad": {"type": "Log", "message": "bad"},
         "done": {"type": "Log", "message": "done"}})",
     "bad,done,", true},
    {"failing success sub-task fails the task",
     R"({"main": {"type": "Succeed", "success": "breaks"}, "breaks": {"type": "Fail"}})", "", false},
    {"optional sub-action missing is skipped", R"({"main": {"type": "Succeed", "complete": "absent?"}})", "",
     true},
    {"optional sub-action present runs",
     R"({"main": {"type": "Succeed", "complete": "there?"}, "there": {"type": "Log", "message": "there"}})",
     "there,", true},
    {"missing sub-task fails the task", R"({"main": {"type": "Succeed", "success": "absent", "complete": "done"},
         "done": {"type": "Log", "message": "done"}})",
     "done,", false},
    {"dictionary sub-action overrides for this run",
     R"({"main": {"type": "Succeed", "success": {"action": "say", "message": "{parent.name} says hi"}},
         "say": {"type": "Log", "message": "plain"}})",
     "main says hi,", true},
    {"number is not a sub-action", R"({"main": {"type": "Succeed", "success": 3}})", "", true},
    {"nested chains", R"({"main": {"type": "Succeed", "success": "a"}, "a": {"type": "Log", "message": "a", "success": "b"},
         "b": {"type": "Log", "message": "{parent:main.name}/{parent.name}"}})",
     "a,main/a,", true},
};

TEST_F(WorkflowTest, SubActionChains) {
  for (const ChainCase& entry : kChainCases) {
    SCOPED_TRACE(entry.label);
    g_logged.clear();
    Workflow_Reset(workflow_);
    for (const TaskInterface* type : {&kLogType, &kSucceedType, &kFailType})
      Workflow_RegisterTaskHandler(workflow_, type);
    Load(entry.document);
    EventRecorder recorder(workflow_);
    Workflow_RunTask(workflow_, "main", nullptr, nullptr, nullptr);
    RunUntilIdle();
    std::string logged;
    for (const std::string& line : g_logged) logged += line + ",";
    EXPECT_EQ(entry.logged, logged);
    ASSERT_EQ(1u, recorder.completes.size());
    std::string expected = std::string("\"successful\":") + (entry.successful ? "true" : "false");
    EXPECT_NE(std::string::npos, recorder.completes[0].find(expected)) << recorder.completes[0];
    EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
  }
  void* document = nullptr;
  Workflow_GetDictionaryHandle(workflow_, &document);
  void* say = nullptr;
  Dictionary_GetDictionaryByKey(document, "say", &say);
  (void)say;
}

TEST_F(WorkflowTest, ShutdownLetsOnlyUnloadRunSubTasks) {
  Load(R"({"unload": {"type": "Succeed", "success": "step"}, "step": {"type": "Log", "message": "{this.name}", "success": "deeper"},
           "deeper": {"type": "Log", "message": "deeper"},
           "other": {"type": "Succeed", "success": "step"}})");
  WorkflowApp_SetShuttingDown(true);
  EventRecorder recorder(workflow_);
  Workflow_QueueTask(workflow_, "other", nullptr, nullptr, nullptr);
  Workflow_QueueTask(workflow_, "unload", nullptr, nullptr, nullptr);
  RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"step", "deeper"}), g_logged);
  ASSERT_EQ(2u, recorder.completes.size());
  EXPECT_NE(std::string::npos, recorder.completes[0].find("\"cancelled\":true")) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[0].find("\"shutdown\":true")) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[1].find("\"successful\":true")) << recorder.completes[1];
}

TEST_F(WorkflowTest, CancelLeafAndTree) {
  Load(R"({"wait": {"type": "Hang"}, "tree": {"type": "Succeed", "success": "inner", "complete": "after?"},
           "inner": {"type": "Hang"}, "after": {"type": "Log", "message": "after"}})");
  EventRecorder recorder(workflow_);
  Workflow_RunTask(workflow_, "wait", nullptr, nullptr, nullptr);
  Workflow_RunTask(workflow_, "tree", nullptr, nullptr, nullptr);
  Pump(10);
  EXPECT_TRUE(Workflow_IsTaskRunning(workflow_, "WAIT"));
  EXPECT_TRUE(Workflow_IsTaskQueued(workflow_, "wait"));
  EXPECT_FALSE(Workflow_IsTaskQueued(workflow_, "WAIT"));
  EXPECT_TRUE(Workflow_IsTaskRunning(workflow_, "inner"));
  EXPECT_EQ(3, Workflow_GetTaskCount(workflow_));
  // A leaf alone: the parent of "inner" hears the cancel through its continuation.
  void* inner = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow_, "inner", &inner));
  Task_Cancel(inner);
  Pump(5);
  EXPECT_EQ(std::vector<std::string>{"after"}, g_logged);
  EXPECT_EQ(1, Workflow_GetTaskCount(workflow_));
  EXPECT_TRUE(Workflow_CancelTasks(workflow_));
  RunUntilIdle();
  EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
  ASSERT_EQ(2u, recorder.completes.size());
  // "tree" reports the result of its last sub-task, "after"; "wait" itself was cancelled.
  EXPECT_NE(std::string::npos, recorder.completes[0].find("\"name\":\"tree\"")) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[0].find("\"successful\":true")) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[1].find("\"cancelled\":true")) << recorder.completes[1];
}

TEST_F(WorkflowTest, QueuedUnloadCancelsRunningLeavesOnceAndRuns) {
  Load(R"({"install": {"type": "Succeed", "success": "download"}, "download": {"type": "Hang"},
           "unload": {"type": "Log", "message": "unloading"}})");
  EventRecorder recorder(workflow_);
  Workflow_QueueTask(workflow_, "install", nullptr, nullptr, nullptr);
  Pump(5);
  EXPECT_EQ(2, Workflow_GetTaskCount(workflow_));
  Workflow_QueueTask(workflow_, "unload", nullptr, nullptr, nullptr);
  RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"unloading"}, g_logged);
  ASSERT_EQ(2u, recorder.completes.size());
  EXPECT_NE(std::string::npos, recorder.completes[0].find("Task_Error_Cancelled")) << recorder.completes[0];
  // The flag stays: a repeated full cancel is a no-op that reports success.
  Load(R"({"again": {"type": "Hang"}})");
  Workflow_RunTask(workflow_, "again", nullptr, nullptr, nullptr);
  Pump(5);
  EXPECT_TRUE(Workflow_CancelTasks(workflow_));
  Pump(5);
  EXPECT_TRUE(Workflow_IsTaskRunning(workflow_, "again"));
}

TEST_F(WorkflowTest, CancelDuringUnloadReturnsFalseAndSparesBuiltInLeaves) {
  Load(R"({"unload": {"type": "Succeed", "success": "wait"}, "wait": {"type": "Hang"}})");
  Workflow_QueueTask(workflow_, "unload", nullptr, nullptr, nullptr);
  Pump(5);
  ASSERT_TRUE(Workflow_IsTaskRunning(workflow_, "unload"));
  EXPECT_FALSE(Workflow_CancelTasks(workflow_));
  EXPECT_FALSE(Workflow_CancelTasks(workflow_));
  Pump(5);
  EXPECT_TRUE(Workflow_IsTaskRunning(workflow_, "wait"));
  // A script type is cancelled.
  TaskTypeList_Reset(application_);
  TaskTypeList_Add(application_, true, &kHangType);
  EXPECT_FALSE(Workflow_CancelTasks(workflow_));
  RunUntilIdle();
  EXPECT_FALSE(Workflow_IsTaskRunning(workflow_, "unload"));
}

TEST_F(WorkflowTest, TaskTreeLookupsAndClearing) {
  Load(R"({"a": {"type": "Succeed"}, "b": {"type": "Succeed"}, "c": {"type": "Succeed"}, "d": {"type": "Succeed"}})");
  void *a, *b, *c, *d, *found;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "a", nullptr, nullptr, &a));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "b", nullptr, a, &b));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "c", nullptr, b, &c));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "d", nullptr, nullptr, &d));
  EXPECT_TRUE(Workflow_GetParentTaskHandleByName(workflow_, c, "A", &found));
  EXPECT_EQ(a, found);
  EXPECT_TRUE(Workflow_GetRootTaskHandle(workflow_, c, &found));
  EXPECT_EQ(a, found);
  EXPECT_FALSE(Workflow_GetRootTaskHandle(workflow_, a, &found));
  EXPECT_TRUE(Workflow_FindTaskByName(workflow_, "C", &found));
  EXPECT_FALSE(Workflow_CanCreateTask(workflow_, "C"));
  EXPECT_TRUE(Workflow_ClearTasksByHandle(workflow_, b));
  EXPECT_EQ(2, Workflow_GetTaskCount(workflow_));
  EXPECT_FALSE(Workflow_FindTaskByName(workflow_, "c", &found));
  EXPECT_TRUE(Workflow_ClearTasks(workflow_));
  EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
}

}  // namespace
