// The workflow runner of the file and directory task tests.
#include "tests/workflow/filet-test-support.h"

#include <atomic>
#include <cstring>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/engine/engine-test-support.h"
#include "workflow/defaulttasks.h"

namespace filettest {

namespace {

// Each reading of the clock is a second later, so the workflow's pump never waits; worker threads
// read it too.
std::atomic<double> g_clock{5000};
// Each call advances the shared clock by one and returns the new value: from 5000 the first call
// answers 5001 and the next 5002, and fetch_add gives concurrent readers distinct values.
double SteppingClock() { return g_clock.fetch_add(1) + 1; }

// The fixture whose marks_ OnRecordingStart appends to; it is set in SetUp and cleared in
// TearDown, so a start outside a test records nothing.
FiletTest* g_current = nullptr;

// State of one Mark or Refuse task: its handle, the instance id its Start observer is keyed by,
// and whether it fails.
struct RecordingType {
  void* task;
  std::string id;
  bool refuse;
};

// On Start, a Refuse task adds an error and completes at once. A Mark task records a text and
// completes.
bool OnRecordingStart(void* user, const char*, const char*, const char*, void*) {
  auto* object = static_cast<RecordingType*>(user);
  if (object->refuse) {
    Task_AddError(object->task, "%s", "Test_Error_Refused");
    Task_Complete(object->task, nullptr);
    return true;
  }
  char text[1024] = "";
  void* parent = nullptr;
  void* status = nullptr;
  // The parent's status is read only when the task has no "text" argument, so a Mark run as a
  // listing's sub-action records the listed entry's "path".
  if (!Task_GetStringArgument(object->task, "text", text, sizeof(text)) &&
      Task_GetParentTaskHandle(object->task, &parent) && parent != nullptr &&
      Task_GetStatusDictionaryHandle(parent, &status)) {
    Dictionary_GetStringByKey(status, "path", text, sizeof(text));
  }
  if (g_current != nullptr) g_current->marks_.emplace_back(text);
  Task_Complete(object->task, nullptr);
  return true;
}

template <bool kRefuse>
bool CreateRecording(void** out, void* task) {
  // The id is kept in the object so ReleaseRecording removes the observer under the same key it
  // was added with.
  auto* object = new RecordingType{task, enginetest::InstanceIdOf(task), kRefuse};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnRecordingStart);
  *out = object;
  return true;
}

int32_t ReleaseRecording(void** handle) {
  auto* object = static_cast<RecordingType*>(*handle);
  // The observer goes before the delete, so no later Start can reach a freed object.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnRecordingStart);
  delete object;
  *handle = nullptr;
  return 0;
}

// Mark and Refuse share their callbacks and differ only in the template flag.
constexpr TaskInterface kMarkType = {"Mark", CreateRecording<false>, nullptr, ReleaseRecording};
constexpr TaskInterface kRefuseType = {"Refuse", CreateRecording<true>, nullptr, ReleaseRecording};

std::string NameOf(void* task) {
  const char* name = "";
  Task_GetNamePtr(task, &name);
  return name != nullptr ? name : "";
}

// Sees every notification. A "Status" from "main" appends its progress, dropping a direct repeat,
// so 0, 0.5, 0.5, 1 is stored as 0, 0.5, 1. A "Complete" from any task stores its outcome by name.
bool OnAnyTask(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* self = static_cast<FiletTest*>(user);
  if (strcmp(type, "Task") != 0) return true;
  void* task = Class_ConvertFromInstanceId(sender);
  if (!Task_ValidHandle(task)) return true;
  std::string name = NameOf(task);
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task, &status);
  if (strcmp(notification, "Status") == 0 && name == "main") {
    double progress = -1;
    if (info != nullptr && Dictionary_GetFloat64ByKey(info, "progress", &progress) &&
        (self->progress_.empty() || self->progress_.back() != progress)) {
      self->progress_.push_back(progress);
    }
    return true;
  }
  if (strcmp(notification, "Complete") != 0) return true;
  Outcome outcome;
  outcome.completed = true;
  // successful stays false when the info is missing or has no such key.
  if (info != nullptr) Dictionary_GetBooleanByKey(info, "successful", &outcome.successful);
  outcome.errors = enginetest::TaskErrorIds(task);
  outcome.status = status != nullptr ? enginetest::ToJson(status) : "";
  if (status != nullptr) Dictionary_GetFloat64ByKey(status, "progress", &outcome.progress);
  // A later task of the same name overwrites the earlier outcome.
  self->outcomes_[name] = outcome;
  return true;
}

}  // namespace

// For example, a"b\c becomes "a\"b\\c". Other characters are copied unchanged.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char letter : text) {
    if (letter == '"' || letter == '\\') quoted.push_back('\\');
    quoted.push_back(letter);
  }
  return quoted + "\"";
}

void FiletTest::SetUp() {
  g_current = this;
  Thread_SetClockHook(SteppingClock);
  ASSERT_TRUE(Workflow_RegisterDefaultTaskTypes());
  NotificationCenter_AddObserver(nullptr, nullptr, this, OnAnyTask);
}

void FiletTest::TearDown() {
  // The workflow is released and pending work drained before the observer and clock hook are
  // removed, so anything delivered during the drain still finds both.
  if (workflow_ != nullptr) Workflow_Release(&workflow_);
  enginetest::Drain();
  NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnAnyTask);
  Thread_SetClockHook(nullptr);
  g_current = nullptr;
}

Outcome FiletTest::Run(const std::string& document) { return RunWith(document, nullptr); }

Outcome FiletTest::RunWith(const std::string& document, const std::function<bool(void* task)>& whileRunning) {
  if (workflow_ != nullptr) Workflow_Release(&workflow_);
  enginetest::Drain();
  marks_.clear();
  progress_.clear();
  outcomes_.clear();
  Workflow_Create(&workflow_);
  Workflow_RegisterDefaultTasks(workflow_);
  Workflow_RegisterTaskHandler(workflow_, &kMarkType);
  Workflow_RegisterTaskHandler(workflow_, &kRefuseType);
  enginetest::Json parsed(document.c_str());
  EXPECT_TRUE(Workflow_LoadDictionary(workflow_, parsed.get(), false)) << document;
  Workflow_RunTask(workflow_, "main", nullptr, nullptr, nullptr);
  // With no callback, done starts true and whileRunning is never called. Once it answers true, it
  // is not called again.
  bool done = !whileRunning;
  bool idle = interoptest::PumpUntil([&] {
    void* task = nullptr;
    if (!done && Workflow_FindTaskByName(workflow_, "main", &task) && task != nullptr) done = whileRunning(task);
    // The pump stops only when the workflow is inactive and "main" has reported its completion.
    return !Workflow_IsActivated(workflow_) && outcomes_.count("main") != 0;
  });
  EXPECT_TRUE(idle) << "the workflow did not finish: " << document;
  enginetest::Drain();
  // If "main" never completed, operator[] yields a default Outcome with completed false.
  return outcomes_["main"];
}

}  // namespace filettest
