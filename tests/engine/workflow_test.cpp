// Workflow tests: documents in YAML and JSON, events and their notifications, templates,
// sub-action chains, object paths, cancellation and the clearing of the task tree. The task types
// are the test's own: "Log" records its expanded "message", "Succeed" and "Fail" complete at once,
// "Abandon" records its "message" and completes with {"cancelled": true}, "Hang" waits until it is
// cancelled.
#include "engine/workflow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/interop.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/workflowapp.h"
#include "tests/core/fs-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::Drain;
using enginetest::Json;
using enginetest::ToJson;
using interoptest::LogCapture;

std::vector<std::string> g_logged;

enum class Mode { kLog, kSucceed, kFail, kAbandon, kHang };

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
    case Mode::kAbandon: {
      char message[kTaskTextSize] = "";
      if (Task_GetStringArgument(object->task, "message", message, sizeof(message))) g_logged.emplace_back(message);
      Json cancelled(R"({"cancelled": true})");
      Task_Complete(object->task, cancelled.get());
      break;
    }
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
constexpr TaskInterface kAbandonType = {"Abandon", CreateTestType<Mode::kAbandon>, nullptr, ReleaseTestType};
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
  // "Workflow" notifications of the workflow: "Name {info}".
  std::vector<std::string> workflow;

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<EventRecorder*>(user);
    if (self->sender_ != sender) return true;
    if (strcmp(type, "Workflow") == 0) {
      self->workflow.push_back(std::string(notification) + (info != nullptr ? " " + ToJson(info) : ""));
      return true;
    }
    if (strcmp(type, "WorkflowEvent") != 0) return true;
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
    for (const TaskInterface* type : {&kLogType, &kSucceedType, &kFailType, &kAbandonType, &kHangType}) {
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
    LogCapture log;
    Workflow_QueueTask(workflow_, "install", nullptr, nullptr, nullptr);
    Workflow_QueueTask(workflow_, "launch", nullptr, nullptr, nullptr);
    Workflow_QueueTask(workflow_, "missing", nullptr, nullptr, nullptr);
    EXPECT_TRUE(Workflow_IsActivated(workflow_));
    EXPECT_TRUE(g_logged.empty()) << "a queue request never starts its task inside the call";
    RunUntilIdle();
    EXPECT_EQ((std::vector<std::string>{R"(Activate {"sender":""})", R"(Deactivate {"sender":""})"}),
              recorder.workflow);
    // Durations are written as durations, never as a plain number of seconds.
    EXPECT_EQ(1, log.Count("Event install completed in ")) << "one completion line per event";
    EXPECT_EQ(0, log.Count("0.000s"));
    EXPECT_EQ(1, log.Count("Event missing completed in "));
    EXPECT_EQ(1, log.Count("Cannot find task missing"));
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

struct BrokenCase {
  const char* label;
  const char* fileName;
  const char* text;
  const char* logged;  // the reader's error with the line and column it stopped at
};

constexpr BrokenCase kBrokenCases[] = {
    {"json ends inside an object", "wf-broken.json", "{\"a\": {\"type\": ", "FieldType (4) at 1:16"},
    {"json with a stray byte on line 2", "wf-stray.json", "{\"a\":\n  @}", "FieldType (4) at 2:3"},
    {"yaml ends inside quotes", "wf-broken.yaml", "a:\n  b: \"unterminated\n", "YAML error (3) at 3:1"},
    {"yaml flow collection at a line start", "wf-flow.yml", "a: 1\n{b: 2}\n", "YAML error (8) at 2:1"},
    {"empty json", "wf-empty.json", "", "ZeroLength (1) at 1:1"},
};

TEST_F(WorkflowTest, DocumentThatFailsToLoadFailsWithTheReadersErrorAndPosition) {
  Load(R"({"keep": {"type": "Succeed"}})");
  for (const BrokenCase& entry : kBrokenCases) {
    SCOPED_TRACE(entry.label);
    LogCapture log;
    EXPECT_FALSE(Workflow_LoadFile(workflow_, WriteFile(entry.fileName, entry.text).c_str()));
    EXPECT_EQ(1, log.Count(entry.logged));
  }
  LogCapture log;
  EXPECT_FALSE(Workflow_LoadFile(workflow_, (testing::TempDir() + "wf-absent.yaml").c_str()));
  EXPECT_EQ(1, log.Count("the document cannot be read"));
  // The reader takes "}" for the array's end and stops at the end of the text, inside the object.
  const char* broken = "{\"a\": [1,\n 2}";
  EXPECT_FALSE(Workflow_LoadBuffer(workflow_, broken, static_cast<int32_t>(strlen(broken))));
  EXPECT_EQ(1, log.Count("Cannot load workflow buffer: FieldType (4) at 2:4"));
  EXPECT_TRUE(Workflow_CanCreateTask(workflow_, "keep"));
  char path[256] = "";
  EXPECT_FALSE(Workflow_ExpandKey(workflow_, "workflowPath", nullptr, path, sizeof(path)));
  // A second document keeps the entries it does not name and adds the path macros.
  std::string second = WriteFile("wf-second.yaml", "other:\n  type: Log\n");
  ASSERT_TRUE(Workflow_LoadFile(workflow_, second.c_str()));
  EXPECT_TRUE(Workflow_CanCreateTask(workflow_, "keep"));
  EXPECT_TRUE(Workflow_CanCreateTask(workflow_, "other"));
  ASSERT_TRUE(Workflow_ExpandKey(workflow_, "WORKFLOWPATH", nullptr, path, sizeof(path)));
  EXPECT_EQ(second, path);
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

struct OutcomeCase {
  const char* label;
  const char* document;
  const char* logged;
  const char* successful;  // the event's "successful"
  int flag;                // the completion line's (0) or (1)
};

constexpr OutcomeCase kOutcomeCases[] = {
    {"cancelled through its result runs failure, not success",
     R"({"main": {"type": "Abandon", "message": "main", "success": "ok", "failure": "cleanup?"},
         "ok": {"type": "Log", "message": "ok"}})",
     "main,", "\"successful\":false", 0},
    {"a failure task cancelled the same way",
     R"({"main": {"type": "Abandon", "message": "main", "success": "ok", "failure": "noted"},
         "ok": {"type": "Log", "message": "ok"}, "noted": {"type": "Abandon", "message": "noted"}})",
     "main,noted,", "\"successful\":false", 0},
    {"plain success", R"({"main": {"type": "Succeed", "success": "ok", "failure": "noted"},
         "ok": {"type": "Log", "message": "ok"}, "noted": {"type": "Abandon", "message": "noted"}})",
     "ok,", "\"successful\":true", 1},
};

// A task that ends cancelled is reported as failed by the event and by the workflow's log line.
TEST_F(WorkflowTest, EventReportsTheTasksOutcome) {
  for (const OutcomeCase& entry : kOutcomeCases) {
    SCOPED_TRACE(entry.label);
    g_logged.clear();
    Workflow_Reset(workflow_);
    for (const TaskInterface* type : {&kLogType, &kSucceedType, &kAbandonType})
      Workflow_RegisterTaskHandler(workflow_, type);
    Load(entry.document);
    EventRecorder recorder(workflow_);
    fstest::LogCapture log;
    Workflow_RunTask(workflow_, "main", nullptr, nullptr, nullptr);
    RunUntilIdle();
    std::string logged;
    for (const std::string& line : g_logged) logged += line + ",";
    EXPECT_EQ(entry.logged, logged);
    ASSERT_EQ(1u, recorder.completes.size());
    EXPECT_NE(std::string::npos, recorder.completes[0].find(entry.successful)) << recorder.completes[0];
    std::vector<std::string> completed;
    for (const std::string& line : log.lines())
      if (line.find("Event main completed in ") != std::string::npos) completed.push_back(line);
    ASSERT_EQ(1u, completed.size());
    std::string flag = "(" + std::to_string(entry.flag) + ")";
    EXPECT_NE(std::string::npos, completed[0].find(flag)) << completed[0];
  }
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
  {
    LogCapture log;
    EXPECT_FALSE(Workflow_CancelTasks(workflow_));
    EXPECT_FALSE(Workflow_CancelTasks(workflow_));
    EXPECT_EQ(2, log.Count("Cannot cancel load/unload tasks. Waiting for its finish."));
  }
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

namespace {

// ---- status, errors and completion -------------------------------------------------------------

TEST_F(WorkflowTest, StatusErrorsAndCompletion) {
  EventRecorder recorder(workflow_);
  Workflow_SetStatus(workflow_, "loading");
  Workflow_SetStatusNumber(workflow_, "progress", 0.5);
  Workflow_SetStatusString(workflow_, "stage", "two");
  Workflow_AddMacro(workflow_, "product", "Tarn");
  Workflow_AddError(workflow_, "Error_%s", "{product}");
  Workflow_AddError(workflow_, "Error_Tarn");
  Workflow_AddError(workflow_, "Error_Other");
  EXPECT_EQ(2, Workflow_GetErrorCount(workflow_));
  void* status = nullptr;
  Workflow_GetStatusDictionaryHandle(workflow_, &status);
  EXPECT_EQ(R"({"status":"loading","progress":0.5,"stage":"two","errors":["Error_Tarn","Error_Other"]})",
            ToJson(status));
  Workflow_ClearErrors(workflow_);
  EXPECT_EQ(0, Workflow_GetErrorCount(workflow_));
  EXPECT_EQ(R"({"status":"loading","progress":0.5,"stage":"two"})", ToJson(status));
  void* result = nullptr;
  Dictionary_Create(&result);
  Dictionary_SetInt64ByKey(result, "exitCode", 3);
  Workflow_Complete(workflow_, result);
  Dictionary_Release(&result);
  std::vector<std::string> fired = recorder.workflow;
  EXPECT_EQ((std::vector<std::string>{
                R"(Status {"status":"loading"})", R"(Status {"progress":0.5})", R"(Status {"stage":"two"})",
                R"(Status {"errors":["Error_Tarn"]})", R"(Error {"errors":["Error_Tarn"],"message":"Error_Tarn"})",
                R"(Status {"errors":["Error_Tarn"]})", R"(Error {"errors":["Error_Tarn"],"message":"Error_Tarn"})",
                R"(Status {"errors":["Error_Tarn","Error_Other"]})",
                R"(Error {"errors":["Error_Tarn","Error_Other"],"message":"Error_Other"})",
                R"(Status {"status":"loading","progress":0.5,"stage":"two"})", "Error"}),
            fired);
  // "Complete" is queued.
  Drain();
  ASSERT_EQ(fired.size() + 1, recorder.workflow.size());
  EXPECT_EQ(R"(Complete {"exitCode":3,"canRemote":false})", recorder.workflow.back());
}

struct MacroJsonCase {
  const char* label;
  const char* json;
  bool result;
  const char* macros;
};

constexpr MacroJsonCase kMacroJsonCases[] = {
    {"two text members", R"({"Alpha": "a", "beta": "b"})", true, R"({"Alpha":"a","beta":"b"})"},
    {"only text members become macros", R"({"n": 1, "t": "x", "d": {"k": "v"}})", true, R"({"t":"x"})"},
    {"members seen but none is text", R"({"n": 1})", true, ""},
    {"empty object", "{}", false, ""},
    {"text that does not parse", R"({"a": )", false, ""},
};

TEST_F(WorkflowTest, MacrosFromJson) {
  for (const MacroJsonCase& entry : kMacroJsonCases) {
    SCOPED_TRACE(entry.label);
    Workflow_Reset(workflow_);
    EXPECT_EQ(entry.result, Workflow_AddMacroJSON(workflow_, entry.json));
    void* macros = nullptr;
    Workflow_GetMacroDictionaryHandle(workflow_, &macros);
    EXPECT_EQ(entry.macros, ToJson(macros));
  }
  Workflow_AddMacroJSON(workflow_, R"({"Alpha": "a"})");
  char value[16] = "";
  ASSERT_TRUE(Workflow_ExpandStringInterop(workflow_, "<{ALPHA}>", value, sizeof(value)));
  EXPECT_STREQ("<a>", value);
}

struct FirstCase {
  const char* names;
  bool found;
  const char* expected;
};

constexpr FirstCase kFirstCases[] = {
    {"start", true, "start"},
    {"  absent , apply ,start", true, "apply"},
    {"absent,Start", false, ""},
    {"", false, ""},
    {",,apply", true, "apply"},
};

TEST_F(WorkflowTest, FirstCreatableTask) {
  Load(R"({"start": {"type": "Log"}, "apply": {"type": "Log"}})");
  for (const FirstCase& entry : kFirstCases) {
    SCOPED_TRACE(entry.names);
    char buffer[kWorkflowNameSize] = "unchanged";
    EXPECT_EQ(entry.found, Workflow_GetFirstCreatableTask(workflow_, entry.names, buffer, sizeof(buffer)));
    EXPECT_STREQ(entry.expected, buffer);
  }
}

TEST(WorkflowSwitches, OnlyTheFiveNamesAsWritten) {
  for (const char* name : {"wfworker", "wfselfupdate", "wfendpoint", "debuginterop", "maxdays"})
    EXPECT_TRUE(ShouldRemoveWorkflowSwitch(name)) << name;
  for (const char* name : {"WFENDPOINT", "wfEndpoint", "wfendpoint2", "maxday", "", "skin"})
    EXPECT_FALSE(ShouldRemoveWorkflowSwitch(name)) << name;
}

// ---- macros given with run and create requests -------------------------------------------------

TEST_F(WorkflowTest, RequestsWithMacrosAsJsonText) {
  Load(R"({"say": {"type": "Log", "message": "{greeting} {name}"}})");
  Workflow_AddMacro(workflow_, "greeting", "hello");
  Workflow_RunTaskWithMacrosInterop(workflow_, "say", R"({"name": "run"})", nullptr, nullptr, nullptr);
  RunUntilIdle();
  Workflow_QueueTaskWithMacrosInterop(workflow_, "say", R"({"name": "queue", "greeting": "hi"})", nullptr, nullptr,
                                      nullptr);
  RunUntilIdle();
  Workflow_QueueTaskWithMacrosInterop(workflow_, "say", "not json", nullptr, nullptr, nullptr);
  RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"hello run", "hi queue", "hello {name}"}), g_logged);
  void* task = nullptr;
  ASSERT_TRUE(Workflow_CreateTaskWithMacrosInterop(workflow_, "say", nullptr, R"({"name": "made"})", nullptr, &task));
  char message[64] = "";
  ASSERT_TRUE(Task_GetStringArgument(task, "message", message, sizeof(message)));
  EXPECT_STREQ("hello made", message);
}

// The continuation a module holding only the workflow handle gets: once, with the event's result.
TEST_F(WorkflowTest, ContinuationRunsOnceWithTheResult) {
  Load(R"({"install": {"type": "Fail"}})");
  struct Seen {
    int calls = 0;
    std::string result;
    static bool Run(void* workflow, void* user, void* result) {
      auto* seen = static_cast<Seen*>(user);
      seen->calls++;
      seen->result = ToJson(result);
      EXPECT_TRUE(Workflow_ValidHandle(workflow));
      return true;
    }
  } seen;
  Workflow_QueueTask(workflow_, "install", nullptr, &seen, Seen::Run);
  RunUntilIdle();
  EXPECT_EQ(1, seen.calls);
  EXPECT_NE(std::string::npos, seen.result.find(R"("errors":["Test_Error_Failed"])")) << seen.result;
  EXPECT_NE(std::string::npos, seen.result.find(R"("exists":true)")) << seen.result;
  EXPECT_NE(std::string::npos, seen.result.find(R"("global":false)")) << seen.result;
}

// ---- dumps ----------------------------------------------------------------------------------

// The result a workflow completes with goes to the log without the secrets a task put in it.
TEST_F(WorkflowTest, DumpedResultHoldsNoSecrets) {
  void* result = nullptr;
  Dictionary_Create(&result);
  Dictionary_SetStringByKey(result, "source", "https://demo:dump-pw@h.example/app.wflow?user=bob&passwd=dump-pw2");
  Dictionary_SetStringByKey(result, "apiToken", "dump-tk");
  LogCapture log;
  Workflow_Complete(workflow_, result);
  Dictionary_Release(&result);
  EXPECT_EQ(1, log.Count("source=https://h.example/app.wflow?user=bob (String)")) << log.Text();
  EXPECT_EQ(0, log.Count("dump-")) << log.Text();
  Drain();
}

// ---- templates and sub-actions that reach missing tasks ----------------------------------------

TEST_F(WorkflowTest, MissingTemplateFailsCreationByName) {
  Load(R"({"base": {"type": "Log"}, "task": {"template": ["base", "gone"], "message": "x"}})");
  LogCapture log;
  void* task = nullptr;
  EXPECT_FALSE(Workflow_CreateTask(workflow_, "task", nullptr, nullptr, &task));
  EXPECT_EQ(1, log.Count("Cannot find template gone"));
  EXPECT_EQ(0, Workflow_GetTaskCount(workflow_));
}

TEST_F(WorkflowTest, MissingSubTaskIsReportedByNameAndFailsTheEvent) {
  Load(R"({"main": {"type": "Succeed", "success": "absent"}})");
  EventRecorder recorder(workflow_);
  LogCapture log;
  Workflow_RunTask(workflow_, "main", nullptr, nullptr, nullptr);
  RunUntilIdle();
  EXPECT_EQ(1, log.Count("Cannot find task absent"));
  ASSERT_EQ(1u, recorder.completes.size());
  EXPECT_NE(std::string::npos, recorder.completes[0].find(R"("successful":false)")) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[0].find(kTaskErrorMissingSubTask)) << recorder.completes[0];
  EXPECT_NE(std::string::npos, recorder.completes[0].find(R"("cancelled":false)")) << recorder.completes[0];
}

// ---- task types --------------------------------------------------------------------------------

TEST_F(WorkflowTest, RemovingATypeReleasesExactlyItsTasks) {
  Load(R"({"wait": {"type": "Hang"}, "log": {"type": "Log"}, "child": {"type": "Log"}})");
  void *wait, *log, *child, *found;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "wait", nullptr, nullptr, &wait));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "log", nullptr, nullptr, &log));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "child", nullptr, wait, &child));
  std::string waitId = enginetest::InstanceIdOf(wait);
  std::string childId = enginetest::InstanceIdOf(child);
  // An equal record built elsewhere names the same type.
  TaskInterface hang = kHangType;
  EXPECT_TRUE(Workflow_UnregisterTaskHandler(workflow_, &hang));
  EXPECT_EQ(2, Workflow_GetTaskCount(workflow_));
  EXPECT_FALSE(Workflow_HasTask(workflow_, waitId.c_str()));
  EXPECT_TRUE(Workflow_HasTask(workflow_, childId.c_str()));
  EXPECT_TRUE(Workflow_HasRemoteTask(workflow_, childId.c_str()));
  EXPECT_FALSE(Workflow_GetParentTaskHandle(workflow_, child, &found));
  const TaskInterface* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(workflow_, "Hang", &record));
  // Without the application's list the type is unknown now.
  Workflow_SetUseDefaultTaskTypes(workflow_, false);
  EXPECT_FALSE(Workflow_CreateTask(workflow_, "wait", nullptr, nullptr, &found));
  Workflow_SetUseDefaultTaskTypes(workflow_, true);
  EXPECT_TRUE(Workflow_CreateTask(workflow_, "wait", nullptr, nullptr, &found));
}

constexpr TaskInterface kBuiltInTable[] = {
    {"BuiltIn", CreateTestType<Mode::kLog>, nullptr, ReleaseTestType},
};

TEST_F(WorkflowTest, DefaultAndCustomTaskTypes) {
  Load(R"({"task": {"type": "BuiltIn", "message": "built in"}})");
  Workflow_SetUseDefaultTaskTypes(workflow_, false);
  const TaskInterface* savedTable = nullptr;
  int32_t savedCount = 0;
  TaskTypeList_GetDefaultTaskInterfaces(&savedTable, &savedCount);
  TaskTypeList_SetDefaultTaskInterfaces(nullptr, 0);
  EXPECT_FALSE(Workflow_RegisterDefaultTasks(workflow_));
  TaskTypeList_SetDefaultTaskInterfaces(kBuiltInTable, 1);
  EXPECT_TRUE(Workflow_RegisterDefaultTasks(workflow_));
  Workflow_RunTask(workflow_, "task", nullptr, nullptr, nullptr);
  RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"built in"}, g_logged);
  EXPECT_TRUE(Workflow_UnregisterDefaultTasks(workflow_));
  const TaskInterface* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(workflow_, "BuiltIn", &record));
  TaskTypeList_SetDefaultTaskInterfaces(savedTable, savedCount);

  EventRecorder recorder(workflow_);
  Workflow_RegisterCustomTasks(workflow_);
  Workflow_UnregisterCustomTasks(workflow_);
  EXPECT_EQ((std::vector<std::string>{R"(RegisterTaskHandlers {"canRemote":false})",
                                      R"(UnregisterTaskHandlers {"canRemote":false})"}),
            recorder.workflow);
}

TEST_F(WorkflowTest, FunctionTableInOrder) {
  const WorkflowVtbl* table = Workflow_GetVtbl(workflow_);
  EXPECT_EQ(&GlobalWorkflowVtbl, table);
  const void* expected[] = {
      reinterpret_cast<const void*>(Workflow_FindTaskByInstanceId),
      reinterpret_cast<const void*>(Workflow_FindTaskByName),
      reinterpret_cast<const void*>(Workflow_GetParentTaskHandle),
      reinterpret_cast<const void*>(Workflow_FindTaskHandler),
      reinterpret_cast<const void*>(Workflow_RegisterTaskHandler),
      reinterpret_cast<const void*>(Workflow_UnregisterTaskHandler),
      reinterpret_cast<const void*>(Workflow_CanCreateTask),
      reinterpret_cast<const void*>(Workflow_CreateTask),
      reinterpret_cast<const void*>(Workflow_RunTask),
      reinterpret_cast<const void*>(Workflow_QueueTask),
      reinterpret_cast<const void*>(Workflow_CancelTasks),
      reinterpret_cast<const void*>(Workflow_ClearTasks),
      reinterpret_cast<const void*>(Workflow_IsTaskRunning),
      reinterpret_cast<const void*>(Workflow_IsTaskQueued),
      reinterpret_cast<const void*>(Workflow_IsActivated),
      reinterpret_cast<const void*>(Workflow_Complete),
      reinterpret_cast<const void*>(Workflow_Reset),
      reinterpret_cast<const void*>(Workflow_AddMacro),
      reinterpret_cast<const void*>(Workflow_ExpandString),
      reinterpret_cast<const void*>(Workflow_LoadFile),
      reinterpret_cast<const void*>(Workflow_LoadBuffer),
      reinterpret_cast<const void*>(Workflow_LoadDictionary),
      reinterpret_cast<const void*>(Workflow_RegisterDefaultTasks),
      reinterpret_cast<const void*>(Workflow_UnregisterDefaultTasks),
      reinterpret_cast<const void*>(Workflow_Log),
      reinterpret_cast<const void*>(Workflow_SetExpandStringCallback),
      reinterpret_cast<const void*>(Workflow_GetExpandStringCallback),
      reinterpret_cast<const void*>(Workflow_GetMacroDictionaryHandle),
      reinterpret_cast<const void*>(Workflow_GetDictionaryHandle),
      reinterpret_cast<const void*>(Workflow_IsGlobal),
      reinterpret_cast<const void*>(Workflow_CreateTaskWithMacros),
      reinterpret_cast<const void*>(Workflow_RunTaskWithMacros),
      reinterpret_cast<const void*>(Workflow_QueueTaskWithMacros),
  };
  static_assert(sizeof(expected) == sizeof(WorkflowVtbl));
  const void* const* slots = reinterpret_cast<const void* const*>(table);
  for (size_t slot = 0; slot < std::size(expected); ++slot) EXPECT_EQ(expected[slot], slots[slot]) << slot;
  // Through the table as a task type would use it.
  Load(R"({"a": {"type": "Succeed"}})");
  EXPECT_TRUE(table->CanCreateTask(workflow_, "a"));
  void* user = &user;
  WorkflowExpandStringCallback function = nullptr;
  EXPECT_TRUE(table->GetExpandStringCallback(workflow_, &user, &function));
  EXPECT_EQ(nullptr, user);
  EXPECT_EQ(reinterpret_cast<void*>(WorkflowApp_ExpandKey), reinterpret_cast<void*>(function));
}

TEST_F(WorkflowTest, AccessorsAndOwnState) {
  void* analytics = nullptr;
  ASSERT_TRUE(Workflow_GetAnalyticsDictionaryHandle(workflow_, &analytics));
  ASSERT_NE(nullptr, analytics);
  Dictionary_SetStringByKey(analytics, "product", "tarn");
  void* again = nullptr;
  Workflow_GetAnalyticsDictionaryHandle(workflow_, &again);
  EXPECT_EQ(analytics, again);
  // The table of the stores its tasks load, made with the workflow and the same on every call.
  void* table = nullptr;
  EXPECT_TRUE(Workflow_GetCertStoreTableHandle(workflow_, &table));
  EXPECT_NE(nullptr, table);
  void* sameTable = nullptr;
  Workflow_GetCertStoreTableHandle(workflow_, &sameTable);
  EXPECT_EQ(table, sameTable);
  LogCapture log;
  Workflow_SetRemoteInstanceId(workflow_, "0123456789abcdef0123456789abcdef0123456789");
  char remote[64] = "";
  ASSERT_TRUE(Workflow_GetRemoteInstanceId(workflow_, remote, sizeof(remote)));
  EXPECT_EQ(std::string("0123456789abcdef0123456789abcdef0123"), remote);
  EXPECT_EQ(1, log.Count("Remote instance - 0123456789abcdef0123456789abcdef0123"));
  Workflow_SetGlobal(workflow_, true);
  EXPECT_TRUE(Workflow_IsGlobal(workflow_));
  bool verbose = true;
  Workflow_SetVerbose(workflow_, false);
  Workflow_GetVerbose(workflow_, &verbose);
  EXPECT_FALSE(verbose);
  Workflow_SetVerbose(workflow_, true);
  EXPECT_TRUE(Workflow_IsVerboseLevel(workflow_, 5));
  // The macro log line follows the application's verbose flag.
  WorkflowApp_SetVerbose(true);
  Workflow_AddMacro(workflow_, "shown", "1");
  WorkflowApp_SetVerbose(false);
  Workflow_AddMacro(workflow_, "hidden", "2");
  EXPECT_EQ(1, log.Count("Added macro shown=1"));
  EXPECT_EQ(0, log.Count("Added macro hidden"));
}

// ---- retry -------------------------------------------------------------------------------------

TEST_F(WorkflowTest, RetryCancelsLeavesAndTellsTheOwningTask) {
  Load(R"({"wait": {"type": "Hang"}})");
  void* owner = nullptr;
  ASSERT_TRUE(Task_Create(&owner));
  Task_SetName(owner, "run");
  Workflow_SetTaskHandle(workflow_, owner);
  enginetest::TaskRecorder ownerEvents(owner);
  Workflow_RunTask(workflow_, "wait", nullptr, nullptr, nullptr);
  Pump(5);
  ASSERT_TRUE(Workflow_IsTaskRunning(workflow_, "wait"));
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow_, id, sizeof(id));
  NotificationCenter_Fire("Workflow", "Retry", id, nullptr);
  EXPECT_EQ(0, ownerEvents.Count("Retry")) << "queued, not at once";
  RunUntilIdle();
  EXPECT_EQ(1, ownerEvents.Count("Retry"));
  EXPECT_FALSE(Workflow_IsTaskRunning(workflow_, "wait"));
  Task_Release(&owner);
}

// ---- page scripts ------------------------------------------------------------------------------

struct Page {
  std::vector<std::string> batches;
  static bool Receive(void* user, const char*, const char* batch) {
    static_cast<Page*>(user)->batches.emplace_back(batch);
    return true;
  }
};

TEST_F(WorkflowTest, SubActionForAPageScriptReportsItsResult) {
  Load(R"({"main": {"type": "Hang", "next": "step", "none": 4}, "step": {"type": "Log", "message": "step"}})");
  Page page;
  InteropExecuteCallback record = nullptr;
  Interop_AddExecuteCallback(&record, &page, Page::Receive);
  Workflow_RunTask(workflow_, "main", nullptr, nullptr, nullptr);
  Pump(5);
  void* main = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow_, "main", &main));
  std::string mainId = enginetest::InstanceIdOf(main);
  EXPECT_TRUE(Task_RunSubActionInterop(main, "next", "page-callback-1"));
  EXPECT_TRUE(Task_RunSubActionInterop(main, "none", "page-callback-2"));
  ASSERT_TRUE(interoptest::PumpUntil([&] { return page.batches.size() >= 1 && g_logged.size() == 1; }));
  Interop_Process();
  std::string all;
  for (const std::string& batch : page.batches) all += batch;
  EXPECT_NE(std::string::npos, all.find("page-callback-1")) << all;
  EXPECT_NE(std::string::npos, all.find("page-callback-2")) << all;
  EXPECT_NE(std::string::npos, all.find(mainId)) << all;
  EXPECT_NE(std::string::npos, all.find("successful")) << all;
  EXPECT_EQ(std::vector<std::string>{"step"}, g_logged);
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&record));
  Task_Cancel(main);
  RunUntilIdle();
}

// ---- bounded expansion -------------------------------------------------------------------------

TEST_F(WorkflowTest, SoundNestedKeysStillExpand) {
  Load(R"({"top": {"type": "Succeed", "root": "/opt/{this.name}"},
           "mid": {"type": "Succeed", "path": "{parent.args.root}/bin"},
           "leaf": {"type": "Succeed", "exe": "{parent.args.path}/{parent:top.args.root}/{tool}"}})");
  void *top, *mid, *leaf;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "top", nullptr, nullptr, &top));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "mid", nullptr, top, &mid));
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "leaf", nullptr, mid, &leaf));
  Workflow_AddMacro(workflow_, "tool", "{name}");
  Workflow_AddMacro(workflow_, "name", "tarn");
  char value[256] = "";
  ASSERT_TRUE(Task_GetStringArgument(leaf, "exe", value, sizeof(value)));
  EXPECT_STREQ("/opt/top/bin//opt/top/tarn", value);
}

// ---- misuse ------------------------------------------------------------------------------------

TEST(WorkflowDeathTest, MisuseAborts) {
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(Workflow_AddRef(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Workflow_CanCreateTask(dictionary, "a"), "Class mismatch pointer");
  EXPECT_DEATH(Workflow_Create(nullptr), "Pointer is NULL");
  void* workflow = nullptr;
  ASSERT_TRUE(Workflow_Create(&workflow));
  EXPECT_DEATH(Workflow_GetAnalyticsDictionaryHandle(workflow, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Workflow_FindTaskByName(workflow, nullptr, &dictionary), "Pointer is NULL");
  EXPECT_DEATH(ShouldRemoveWorkflowSwitch(nullptr), "Pointer is NULL");
  Workflow_Release(&workflow);
  EXPECT_EQ(nullptr, workflow);
  Dictionary_Release(&dictionary);
}

}  // namespace
