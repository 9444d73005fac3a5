// Helpers of the queue and progress tests (see the header).
#include "tests/workflow/queue-test-support.h"

#include <cstring>

#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "workflow/defaulttasks.h"

namespace queuetest {

namespace {

enum class Mode { kSucceed, kFail, kHang, kReport };

struct TestType {
  void* task;
  Mode mode;
  std::string id;
};

bool OnTestStart(void* user, const char*, const char*, const char*, void*) {
  auto* object = static_cast<TestType*>(user);
  const char* name = nullptr;
  Task_GetNamePtr(object->task, &name);
  char password[kTaskTextSize] = "";
  if (!Task_GetStringArgument(object->task, "password", password, sizeof(password))) password[0] = 0;
  Runs().push_back({name != nullptr ? name : "", password});
  switch (object->mode) {
    case Mode::kSucceed:
      Task_Complete(object->task, nullptr);
      break;
    case Mode::kFail:
      Task_AddError(object->task, "%s", "Test_Error_Failed");
      Task_Complete(object->task, nullptr);
      break;
    case Mode::kHang:
      break;
    case Mode::kReport: {
      double at = 0;
      if (Task_GetNumberArgument(object->task, "at", &at)) Task_SetProgress(object->task, at);
      bool wait = false;
      if (!Task_GetBooleanArgument(object->task, "wait", &wait) || !wait) Task_Complete(object->task, nullptr);
      break;
    }
  }
  return true;
}

template <Mode kMode>
bool CreateTestType(void** out, void* task) {
  auto* object = new TestType{task, kMode, enginetest::InstanceIdOf(task)};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnTestStart);
  *out = object;
  return true;
}

int32_t ReleaseTestType(void** handle) {
  auto* object = static_cast<TestType*>(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnTestStart);
  delete object;
  *handle = nullptr;
  return 0;
}

double g_clock = 1000;
double ManualClock() { return g_clock; }

bool OnRunEnd(void*, void* user, void* result) {
  auto* end = static_cast<RunEnd*>(user);
  end->result = enginetest::ToJson(result);
  end->ended = true;
  return true;
}

std::shared_ptr<void> CopyOf(void* info) {
  void* copy = nullptr;
  Dictionary_Create(&copy);
  if (info != nullptr) Dictionary_Merge(copy, info, kDictionaryMergeOverwrite);
  return std::shared_ptr<void>(copy, [](void* dictionary) { Dictionary_Release(&dictionary); });
}

}  // namespace

const TaskInterface kSucceedType = {"Succeed", CreateTestType<Mode::kSucceed>, nullptr, ReleaseTestType};
const TaskInterface kFailType = {"Fail", CreateTestType<Mode::kFail>, nullptr, ReleaseTestType};
const TaskInterface kHangType = {"Hang", CreateTestType<Mode::kHang>, nullptr, ReleaseTestType};
const TaskInterface kReportType = {"Report", CreateTestType<Mode::kReport>, nullptr, ReleaseTestType};

std::vector<Run>& Runs() {
  static std::vector<Run> runs;
  return runs;
}

std::string RunNames() {
  std::string names;
  for (const Run& run : Runs()) names += (names.empty() ? "" : " ") + run.name;
  return names;
}

void SetClock(double seconds) { g_clock = seconds; }
void AdvanceClock(double seconds) { g_clock += seconds; }

StatusRecorder::StatusRecorder() {
  NotificationCenter_AddObserver("Task", "Start", this, OnStart);
  NotificationCenter_AddObserver("Task", "Status", this, OnStatus);
}

StatusRecorder::~StatusRecorder() {
  NotificationCenter_RemoveObserver("Task", "Start", this, OnStart);
  NotificationCenter_RemoveObserver("Task", "Status", this, OnStatus);
}

bool StatusRecorder::OnStart(void* user, const char*, const char*, const char* sender, void* info) {
  auto* self = static_cast<StatusRecorder*>(user);
  const char* name = nullptr;
  if (info != nullptr && Dictionary_GetStringPtrByKey(info, "name", &name) && name != nullptr)
    self->names_[sender] = name;
  return true;
}

bool StatusRecorder::OnStatus(void* user, const char*, const char*, const char* sender, void* info) {
  auto* self = static_cast<StatusRecorder*>(user);
  auto found = self->names_.find(sender);
  self->statuses_.emplace_back(found != self->names_.end() ? found->second : sender, CopyOf(info));
  return true;
}

std::vector<double> StatusRecorder::Numbers(const std::string& task, const char* key) const {
  std::vector<double> numbers;
  for (const auto& [name, status] : statuses_) {
    double value = 0;
    if (name == task && Dictionary_GetFloat64ByKey(status.get(), key, &value)) numbers.push_back(value);
  }
  return numbers;
}

double StatusRecorder::LastPublishedPercent(const std::string& task, const std::string& entryTask) const {
  double last = -2;
  for (const auto& [name, status] : statuses_) {
    void* bounds = nullptr;
    if (name != task || !Dictionary_GetDictionaryByKey(status.get(), "progressBounds", &bounds)) continue;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(bounds, &item); more; more = Dictionary_ItemGetNext(bounds, item, &item)) {
      void* entry = nullptr;
      const char* entryName = nullptr;
      double percent = 0;
      if (Dictionary_ItemGetDictionaryHandle(bounds, item, &entry) &&
          Dictionary_GetStringPtrByKey(entry, "progressTaskName", &entryName) && entryTask == entryName &&
          Dictionary_GetFloat64ByKey(entry, "percent", &percent))
        last = percent;
    }
  }
  return last;
}

int StatusRecorder::StatusCount(const std::string& task) const {
  int count = 0;
  for (const auto& entry : statuses_) count += entry.first == task ? 1 : 0;
  return count;
}

std::string StatusRecorder::IdOf(const std::string& task) const {
  for (const auto& [id, name] : names_)
    if (name == task) return id;
  return "";
}

void WorkflowFixture::SetUp() {
  Runs().clear();
  SetClock(1000);
  Thread_SetClockHook(ManualClock);
  // The built-in types reach the workflow the way the application hands them over.
  ASSERT_TRUE(Workflow_RegisterDefaultTaskTypes());
  TaskTypeList_Create(&application_);
  ASSERT_TRUE(TaskTypeList_AddDefaultTasks(application_));
  WorkflowApp_SetTaskTypeListHandle(application_);
  ASSERT_TRUE(Workflow_Create(&workflow_));
  for (const TaskInterface* type : {&kSucceedType, &kFailType, &kHangType, &kReportType})
    Workflow_RegisterTaskHandler(workflow_, type);
}

void WorkflowFixture::TearDown() {
  if (workflow_ != nullptr) Workflow_Release(&workflow_);
  enginetest::Drain();
  Thread_SetClockHook(nullptr);
  WorkflowApp_SetTaskTypeListHandle(nullptr);
  TaskTypeList_Release(&application_);
}

void WorkflowFixture::Load(const char* json) {
  enginetest::Json document(json);
  ASSERT_TRUE(Workflow_LoadDictionary(workflow_, document.get(), false));
}

void WorkflowFixture::Start(const char* name) {
  end_ = RunEnd();
  // The workflow starts one top-level task per pump step; a second past the last one.
  AdvanceClock(1);
  Workflow_RunTask(workflow_, name, nullptr, &end_, OnRunEnd);
  enginetest::Drain();
}

std::string WorkflowFixture::RunToEnd(const char* name) {
  Start(name);
  EXPECT_TRUE(RunUntilIdle());
  return end_.ended ? end_.result : "";
}

bool WorkflowFixture::RunUntilIdle() {
  for (int pass = 0; pass < 200; ++pass) {
    enginetest::Drain();
    if (!Workflow_IsActivated(workflow_)) {
      enginetest::Drain();
      return true;
    }
  }
  return false;
}

void* WorkflowFixture::FindTask(const char* name) {
  void* task = nullptr;
  Workflow_FindTaskByName(workflow_, name, &task);
  return task;
}

}  // namespace queuetest
