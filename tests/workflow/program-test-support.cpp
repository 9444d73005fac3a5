// The fixture of the process, disk-image and package task tests.
#include "tests/workflow/program-test-support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "web/webget.h"
#include "workflow/defaulttasks.h"

namespace procs69 {

// Filled in start order by OnRecordStart, which is a plain callback with no fixture pointer, hence
// static; SetUp clears it, and tests that run several documents in one test clear it themselves
// between runs.
std::vector<RecordedStep> TaskTypeTest::steps_;
// Keyed by task name and overwritten by OnTaskComplete, so a later run of a task with the same
// name replaces the earlier entry.
std::map<std::string, TaskTypeTest::Ended> TaskTypeTest::ended_;

namespace {

// State of one "Record" instance; the instance id is kept so that the observer is removed with the
// same id string it was added with.
struct RecordObject {
  void* task;
  std::string id;
};

// "Record": notes its parent's status; "fail": true ends it with "Record_Error_Failed".
bool OnRecordStart(void* user, const char*, const char*, const char*, void*) {
  // The parent's status is read as the step starts, so a loop step sees the item it was run for;
  // without a parent or a status, parentStatus stays empty. When "fail" is absent, the boolean
  // read fails and no error is added. The error is added before Task_Complete so it is already on
  // the task when it completes.
  auto* object = static_cast<RecordObject*>(user);
  const char* name = "";
  Task_GetNamePtr(object->task, &name);
  std::string parentStatus;
  void* parent = nullptr;
  void* status = nullptr;
  if (Task_GetParentTaskHandle(object->task, &parent) && parent != nullptr &&
      Task_GetStatusDictionaryHandle(parent, &status))
    parentStatus = enginetest::ToJson(status);
  TaskTypeTest::steps_.push_back({name, parentStatus});
  bool fail = false;
  if (Task_GetBooleanArgument(object->task, "fail", &fail) && fail) Task_AddError(object->task, "Record_Error_Failed");
  Task_Complete(object->task, nullptr);
  return true;
}

bool CreateRecord(void** out, void* task) {
  // The object goes to the caller through out and is freed only by ReleaseRecord; the observer is
  // bound to this task's instance id, so only this task's Start reaches it.
  auto* object = new RecordObject{task, enginetest::InstanceIdOf(task)};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnRecordStart);
  *out = object;
  return true;
}

int32_t ReleaseRecord(void** handle) {
  auto* object = static_cast<RecordObject*>(*handle);
  // The observer must go before the delete; otherwise a later Start notification for this id would
  // reach freed memory.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnRecordStart);
  delete object;
  *handle = nullptr;
  return 0;
}

// No AddRef is given: each instance is created once and released once.
constexpr TaskInterface kRecordType = {
    .TypeName = "Record", .Create = CreateRecord, .AddRef = nullptr, .Release = ReleaseRecord};

// Observes "Complete" from every task; a sender that no longer converts to a valid task handle is
// skipped. successful stays false when info is null or has no "successful" key.
bool OnTaskComplete(void*, const char*, const char*, const char* sender, void* info) {
  void* task = Class_ConvertFromInstanceId(sender);
  if (!Task_ValidHandle(task)) return true;
  const char* name = "";
  Task_GetNamePtr(task, &name);
  TaskTypeTest::Ended ended;
  void* status = nullptr;
  if (Task_GetStatusDictionaryHandle(task, &status)) ended.status = enginetest::ToJson(status);
  ended.errors = enginetest::TaskErrorIds(task);
  if (info != nullptr) Dictionary_GetBooleanByKey(info, "successful", &ended.successful);
  TaskTypeTest::ended_[name] = ended;
  return true;
}

}  // namespace

// Static state is cleared first because it outlives each fixture. The services come up before the
// application, default types are registered before the workflow is created, and the completion
// observer is added last, once the workflow exists.
void TaskTypeTest::SetUp() {
  steps_.clear();
  ended_.clear();
  Meter_Init();
  ASSERT_TRUE(WebGet_Init());
  ASSERT_TRUE(Workflow_RegisterDefaultTaskTypes());
  ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
  ASSERT_TRUE(Workflow_Create(&workflow_));
  Workflow_RegisterDefaultTasks(workflow_);
  Workflow_RegisterTaskHandler(workflow_, &kRecordType);
  NotificationCenter_AddObserver("Task", "Complete", this, OnTaskComplete);
}

// Teardown goes in reverse: the observer leaves first so nothing writes into ended_ while the
// workflow is released. The queue is drained once after the release and again after the services
// are removed.
void TaskTypeTest::TearDown() {
  NotificationCenter_RemoveObserver("Task", "Complete", this, OnTaskComplete);
  if (workflow_ != nullptr) Workflow_Release(&workflow_);
  enginetest::Drain();
  WorkflowApp_RemoveMinimal();
  WebGet_Remove();
  Meter_Remove();
  enginetest::Drain();
}

void TaskTypeTest::Configure(const std::string& json) {
  enginetest::Json document(json.c_str());
  ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(document.get(), true));
}

void TaskTypeTest::Load(const std::string& json) {
  enginetest::Json document(json.c_str());
  ASSERT_TRUE(Workflow_LoadDictionary(workflow_, document.get(), false));
}

// done() is checked before each pass, so a condition that already holds returns true with no pass.
// Each pass moves the fake clock by 0.01, waits, then flushes the event queue and notifications.
// The 20 s limit is measured on the real steady clock, not the fake one.
bool TaskTypeTest::PumpUntil(const std::function<bool()>& done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    clock_.Advance(0.01);
    Thread_Wait(5);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  return true;
}

// The counter makes exactly passes passes: for Pump(3), the checks see 0, 1 and 2 (false) and then
// 3 (true). Pump(0) makes none. The 20 s limit can cut it short, and the result is ignored.
void TaskTypeTest::Pump(int passes) {
  int pass = 0;
  PumpUntil([&] { return pass++ >= passes; });
}

void TaskTypeTest::Start(const std::string& name) {
  ASSERT_TRUE(Workflow_RunTask(workflow_, name.c_str(), nullptr, nullptr, nullptr)) << name;
}

// The old entry is erased so a completion from an earlier run cannot end the wait at once. The
// second wait lets follow-up tasks such as "Record" steps finish; each wait has its own 20 s
// limit.
bool TaskTypeTest::Run(const std::string& name) {
  ended_.erase(name);
  Start(name);
  return PumpUntil([&] { return ended_.count(name) != 0; }) && PumpUntil([&] { return !Workflow_IsActivated(workflow_); });
}

void WriteScript(const std::string& path, const std::string& text) {
  TestWriteFile(path, text);
  // The result of chmod is not checked.
  chmod(path.c_str(), 0755);
}

// Only the double quote, the backslash and the newline are escaped; other characters are copied
// unchanged. For example, it's a "file".txt becomes "it's a \"file\".txt" with the surrounding
// quotes.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace procs69
