// The task runner of the comparison and document task tests.
#include "tests/workflow/document-test-support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/engine/engine-test-support.h"
#include "web/webrequestpool.h"
#include "workflow/defaulttasks.h"

namespace docs68 {

// The eight result sub-action names; TaskRun gives each a Mark task named "mark-" plus the name.
const std::vector<std::string> kOutcomeNames = {"found", "notFound",    "equalTo",  "notEqualTo",
                                                "greaterThan", "lessThan", "read", "notRead"};

namespace {

constexpr const char* kMarkPrefix = "mark-";

std::vector<std::string>& Marks() {
  // Shared by every TaskRun and cleared by each constructor, so the marks of one run are read
  // before the next one is made.
  static std::vector<std::string> marks;
  return marks;
}

// A Mark task records its outcome name and completes at once; it needs no object.
bool OnMarkStart(void*, const char* type, const char* notification, const char* sender, void*) {
  // Every Task Start notification reaches this observer; only those of tasks bound to the Mark
  // type are handled.
  if (strcmp(type, "Task") != 0 || strcmp(notification, "Start") != 0) return true;
  void* task = Class_ConvertFromInstanceId(sender);
  if (!Task_ValidHandle(task) || !Task_IsType(task, "Mark")) return true;
  const char* name = nullptr;
  Task_GetNamePtr(task, &name);
  // Strips the prefix, so the task "mark-equalTo" records "equalTo".
  Marks().push_back(std::string(name).substr(strlen(kMarkPrefix)));
  Task_Complete(task, nullptr);
  return true;
}

// No Create, so the type has no object; the Start observer above does its whole work.
constexpr TaskInterface kMarkType = {.TypeName = "Mark", .Create = nullptr, .AddRef = nullptr, .Release = nullptr};

// Passes of the main thread's queues until they are empty, bounded: a web transfer's pool may
// keep posting to the main queue while it winds down.
void Settle() {
  // At most 100 passes, then it returns without complaint.
  for (int pass = 0; pass < 100; ++pass) {
    bool empty = EventQueue_Flush(nullptr);
    bool queued = NotificationCenter_Process();
    // Stops only after a pass where the flush returned true, processing returned false and a
    // second flush also returned true.
    if (empty && !queued && EventQueue_Flush(nullptr)) return;
  }
}

const TaskInterface* DefaultRecord(const std::string& type) {
  // Exact, case-sensitive comparison with each TypeName of the table.
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces)
    if (type == record.TypeName) return &record;
  return nullptr;
}

}  // namespace

TaskRun::TaskRun(const std::string& type, const std::string& arguments, bool markOutcomes) {
  Marks().clear();
  NotificationCenter_AddObserver("Task", "Start", this, OnMarkStart);
  Workflow_Create(&workflow_);
  Workflow_RegisterTaskHandler(workflow_, &kMarkType);
  core::ScopedDictionary document;
  for (const std::string& name : kOutcomeNames) {
    void* entry = nullptr;
    // The workflow document gets one entry per outcome, "mark-found" through "mark-notRead", each
    // of type "Mark".
    Dictionary_AddDictionary(document.get(), (kMarkPrefix + name).c_str(), &entry, nullptr);
    Dictionary_SetStringByKey(entry, "type", "Mark");
  }
  Workflow_LoadDictionary(workflow_, document.get(), false);

  Task_Create(&task_);
  Task_SetName(task_, "step");
  Task_SetWorkflowHandle(task_, workflow_);
  enginetest::SetArguments(task_, arguments.c_str());
  void* taskArguments = nullptr;
  Task_GetDictionaryHandle(task_, &taskArguments);
  if (markOutcomes) {
    for (const std::string& name : kOutcomeNames)
      if (!Dictionary_ContainsKey(taskArguments, name.c_str()))
        Dictionary_SetStringByKey(taskArguments, name.c_str(), (kMarkPrefix + name).c_str());
  }
  const TaskInterface* record = DefaultRecord(type);
  EXPECT_NE(record, nullptr) << type << " is not in the default table";
  // Without a record the task stays without a type.
  if (record != nullptr) Task_SetInterface(task_, record);
}

TaskRun::~TaskRun() {
  // The task goes first and its queued work drains before the workflow goes; the observer is
  // removed last so it stays registered while both drains run.
  Task_Release(&task_);
  Settle();
  Workflow_Release(&workflow_);
  Settle();
  NotificationCenter_RemoveObserver("Task", "Start", this, OnMarkStart);
}

bool TaskRun::Run(const std::function<void()>& pass) {
  Task_Start(task_);
  // The deadline uses the steady clock, so a test's fake clock does not shorten or lengthen the
  // ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    if (Task_IsCompleted(task_)) {
      // Draining after completion lets the sub-actions the completion queued run before the caller
      // reads marks().
      Settle();
      return true;
    }
    if (pass) pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the task did not complete";
  return false;
}

std::string TaskRun::marks() const {
  std::string joined;
  // {"found", "read"} gives "found,read".
  for (const std::string& mark : Marks()) joined += (joined.empty() ? "" : ",") + mark;
  return joined;
}

std::string TaskRun::errors() const { return enginetest::TaskErrorIds(task_); }

std::string TaskRun::status() const {
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task_, &status);
  core::ScopedDictionary copy;
  // The status is merged into a fresh dictionary so removing the three keys leaves the task's own
  // status untouched.
  Dictionary_Merge(copy.get(), status, kDictionaryMergeOverwrite);
  Dictionary_RemoveByKey(copy.get(), "errors");
  Dictionary_RemoveByKey(copy.get(), "warnings");
  Dictionary_RemoveByKey(copy.get(), "progress");
  return enginetest::ToJson(copy.get());
}

bool TaskRun::successful() const {
  void* result = nullptr;
  bool successful = false;
  // False when there is no complete dictionary, no "successful" key, or the key is false.
  return Task_GetCompleteDictionaryHandle(task_, &result) && result != nullptr &&
         Dictionary_GetBooleanByKey(result, "successful", &successful) && successful;
}

webtest::IOWorkerScope* WebDocumentTest::workers_ = nullptr;
webtest::PythonServer* WebDocumentTest::server_ = nullptr;

void WebDocumentTest::SetUpTestSuite() {
  // The workers and the Python server are made once and shared by every test of the suite.
  workers_ = new webtest::IOWorkerScope();
  server_ = new webtest::PythonServer();
}

void WebDocumentTest::TearDownTestSuite() {
  // The pool goes before the server and the workers it may still use.
  WebPool_Remove();
  delete server_;
  delete workers_;
}

void WebDocumentTest::TearDown() { WebPool_Remove(); }

bool WebDocumentTest::RunWithRetries(TaskRun& run) {
  int retries = 0;
  return run.Run([&] {
    int now = run.Logged("Waiting for retry");
    // The fake clock moves only when the count of "Waiting for retry" lines grows, by 61 per pass
    // that sees growth, so each announced retry comes due.
    if (now == retries) return;
    retries = now;
    clock_.Advance(61);
  });
}

std::string WebDocumentTest::TypedUrl(const std::string& type, const std::string& body) const {
  std::string query;
  for (const std::string* text : {&type, &body}) {
    std::string encoded;
    for (unsigned char c : *text) {
      // Percent-encodes all but letters, digits, '-', '_' and '.'; "text/plain" becomes
      // "text%2Fplain".
      if (isalnum(c) || c == '-' || c == '_' || c == '.') {
        encoded.push_back(static_cast<char>(c));
      } else {
        // "%XX" and its null; an unsigned char never needs more than two hex digits.
        char escape[4];
        snprintf(escape, sizeof escape, "%%%02X", c);
        encoded += escape;
      }
    }
    // The first text always adds "type=", even when empty, so the second always gets "&body=".
    query += (query.empty() ? "type=" : "&body=") + encoded;
  }
  return server_->Url("/typed?" + query);
}

std::string Python(const std::string& script, const std::vector<std::string>& arguments, bool* ok) {
  std::vector<std::string> command = {"python3", "-c", script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Starts at -1 so *ok is false unless the run reports status 0.
  int status = -1;
  std::string output = TestRunProgramOutput(command, &status);
  *ok = status == 0;
  return output;
}

}  // namespace docs68
