// Runs one task of the task library through a real workflow event and keeps what the run saw.
#include "tests/workflow/task-test-support.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "crypto/authenticate.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "web/webget.h"
#include "workflow/defaulttasks.h"

namespace tasktest {

namespace {

// Collects each string of the list under the key, in order; the callback returns true so that the
// enumeration goes on.
std::vector<std::string> StringList(void* dictionary, const char* key) {
  std::vector<std::string> items;
  Dictionary_EnumerateListString(dictionary, key, &items, [](void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(text);
    return true;
  });
  return items;
}

// Tears the run down within a bounded number of passes.
constexpr int kCancelPasses = 20;

}  // namespace

// Builds {"task": {"type": type, ...arguments}} on top of the other entries, which sub-actions
// name, and the run starts at "task". The arguments are merged after "type" with overwrite, so a
// "type" among them replaces it. Example: ("Log", {"message": "x"}) gives {"task": {"type": "Log",
// "message": "x"}}.
TaskRun::TaskRun(const std::string& type, const std::string& arguments, const std::string& others)
    : start_("task") {
  enginetest::Json document(others.c_str());
  enginetest::Json entry(arguments.c_str());
  void* task = nullptr;
  Dictionary_AddDictionary(document.get(), "task", &task, nullptr);
  Dictionary_SetStringByKey(task, "type", type.c_str());
  Dictionary_Merge(task, entry.get(), kDictionaryMergeOverwrite);
  Load(document.get());
}

TaskRun::TaskRun(const Document& document) : start_(document.start) {
  enginetest::Json json(document.json.c_str());
  Load(json.get());
}

void TaskRun::Load(void* document) {
  EXPECT_TRUE(Workflow_RegisterDefaultTaskTypes());
  Workflow_Create(&workflow_);
  EXPECT_TRUE(Workflow_RegisterDefaultTasks(workflow_));
  EXPECT_TRUE(Workflow_LoadDictionary(workflow_, document, true)) << enginetest::ToJson(document);
  // An observer with no type or name, so Record sees every notification while the run lives.
  NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
}

TaskRun::~TaskRun() {
  // A run that was started but has not ended is cancelled, then pumped for at most kCancelPasses
  // passes waiting for OnEnd. The observer is removed before the workflow is released, and the
  // final flush empties what is still queued.
  if (started_ && !ended_) {
    Workflow_CancelTasks(workflow_);
    for (int pass = 0; pass < kCancelPasses && !ended_; ++pass) Pump();
  }
  NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record);
  Workflow_Release(&workflow_);
  EventQueue_Flush(nullptr);
}

void TaskRun::AddType(const TaskInterface* record) { Workflow_RegisterTaskHandler(workflow_, record); }

bool TaskRun::Start() {
  // Set before the call, so the destructor also cancels a run whose start failed partway. The run
  // itself is the user value that OnEnd receives.
  started_ = true;
  return Workflow_RunTask(workflow_, start_.c_str(), nullptr, this, OnEnd);
}

void TaskRun::Pump(int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    // With ScopedWorkflowApp alive, the app's own processing runs; without it, the event queue and
    // the notification center are driven directly.
    if (WorkflowApp_IsInitialized()) {
      WorkflowApp_Process();
    } else {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
  }
}

bool TaskRun::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Pumps at least once before each check, then sleeps 200 microseconds. It gives up only when a
    // check fails after the deadline.
    Pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool TaskRun::RunToEnd() {
  // A failed start returns false without pumping. A run that does not end in time also records a
  // test failure.
  if (!Start()) return false;
  bool endedInTime = PumpUntil([this] { return ended_; });
  EXPECT_TRUE(endedInTime) << "the task did not end";
  return endedInTime;
}

void* TaskRun::task() const {
  void* task = nullptr;
  // After the end this returns null without asking the workflow.
  if (ended_ || !Workflow_FindTaskByName(workflow_, start_.c_str(), &task)) return nullptr;
  return task;
}

int TaskRun::Count(const std::string& name) const {
  int count = 0;
  for (const Delivery& delivery : deliveries_) count += delivery.name == name ? 1 : 0;
  return count;
}

const Delivery* TaskRun::Last(const std::string& name) const {
  for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

int TaskRun::CountFromTask(const std::string& name) const {
  int count = 0;
  for (const Delivery& delivery : deliveries_)
    count += delivery.name == name && !taskId_.empty() && delivery.sender == taskId_ ? 1 : 0;
  return count;
}

bool TaskRun::OnEnd(void*, void* user, void* result) {
  auto* self = static_cast<TaskRun*>(user);
  // ended_ and result_ are set even for a null result; the flags and lists then keep their earlier
  // values.
  self->ended_ = true;
  self->result_ = enginetest::ToJson(result);
  if (result == nullptr) return true;
  Dictionary_GetBooleanByKey(result, "successful", &self->successful_);
  Dictionary_GetBooleanByKey(result, "cancelled", &self->cancelled_);
  self->errors_ = StringList(result, "errors");
  self->warnings_ = StringList(result, "warnings");
  return true;
}

bool TaskRun::Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* self = static_cast<TaskRun*>(user);
  std::string name = std::string(type) + "." + notification;
  std::string from = sender != nullptr ? sender : "";
  self->deliveries_.push_back({type, notification, name, from, enginetest::ToJson(info)});
  // Other tasks, such as sub-actions, fire Task.Start too. Matching the sender to the started
  // task's instance id learns its id once, from the first Task.Start that is its own.
  if (name == "Task.Start" && self->taskId_.empty()) {
    void* task = self->task();
    if (task != nullptr && enginetest::InstanceIdOf(task) == from) self->taskId_ = from;
  }
  // The status as the task keeps it, taken after each delivery while the task lives.
  void* task = self->taskId_.empty() ? nullptr : Class_ConvertFromInstanceId(self->taskId_.c_str());
  void* status = nullptr;
  if (Task_ValidHandle(task) && Task_GetStatusDictionaryHandle(task, &status))
    self->status_ = enginetest::ToJson(status);
  return true;
}

ScopedWorkflowApp::ScopedWorkflowApp() {
  // Meter, WebGet and then the minimal app are started in that order. The destructor removes them
  // in the reverse order, with Authenticate removed as well.
  Meter_Init();
  EXPECT_TRUE(WebGet_Init());
  started_ = WorkflowApp_InitMinimal("program");
  EXPECT_TRUE(started_);
}

ScopedWorkflowApp::~ScopedWorkflowApp() {
  if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
  Authenticate_Remove();
  WebGet_Remove();
  Meter_Remove();
  // Bounded: a wait of weeks may still be queued in the notification center.
  for (int pass = 0; pass < kCancelPasses; ++pass) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
}

}  // namespace tasktest
