// Running one task of a built-in type to its end through the engine.
#include "tests/workflow/launch-test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/dictionary.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "workflow/defaulttasks.h"

namespace launchtest {

// Escapes the text into a buffer that already holds the opening quote, then closes it. For
// example, a"b becomes "a\"b".
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  String_AppendJsonEscaped(&quoted, text.data(), static_cast<int32_t>(text.size()), false);
  return quoted + "\"";
}

// Registers the default types on every run and builds a private type list. If the type is not
// found, the failure is recorded and the task is left with no interface.
TaskRun::TaskRun(const char* typeName, const std::string& argumentsJson) {
  EXPECT_TRUE(Workflow_RegisterDefaultTaskTypes());
  TaskTypeList_Create(&list_);
  TaskTypeList_AddDefaultTasks(list_);
  Task_Create(&task_);
  Task_SetName(task_, "step");
  enginetest::SetArguments(task_, argumentsJson.c_str());
  const TaskInterface* record = nullptr;
  EXPECT_TRUE(TaskTypeList_Find(list_, typeName, &record)) << typeName;
  if (record != nullptr) Task_SetInterface(task_, record);
}

// Releases the task before the list that supplied its type, then drains work left queued by the
// run.
TaskRun::~TaskRun() {
  Task_Release(&task_);
  TaskTypeList_Release(&list_);
  enginetest::Drain();
}

// Returns false when PumpUntil gives up before completion. The drain still runs, so queued
// notifications are delivered before the test reads the outcome.
bool TaskRun::Run() {
  Task_Start(task_);
  bool completed = interoptest::PumpUntil([this] { return Task_IsCompleted(task_); });
  enginetest::Drain();
  return completed;
}

// Gives false when there is no complete dictionary or it has no "successful" boolean.
bool TaskRun::Successful() const {
  void* result = nullptr;
  bool successful = false;
  if (Task_GetCompleteDictionaryHandle(task_, &result) && result != nullptr)
    Dictionary_GetBooleanByKey(result, "successful", &successful);
  return successful;
}

std::string TaskRun::Errors() const { return enginetest::TaskErrorIds(task_); }

// Joined with single blanks, with none leading or trailing. Two warnings give "A B", and none give
// "".
std::string TaskRun::Warnings() const {
  std::string ids;
  for (int32_t index = 0; index < Task_GetWarningCount(task_); ++index) {
    const char* id = nullptr;
    Task_GetWarningPtr(task_, index, &id);
    ids += (ids.empty() ? "" : " ") + std::string(id);
  }
  return ids;
}

// A string is returned as it is, or as "" when its pointer is null. A whole number prints as an
// integer (3.0 gives "3"), and any other number goes through std::to_string (2.5 gives
// "2.500000"). A key of another type fails the float read and gives "0.000000".
std::string TaskRun::Status(const char* key) const {
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task_, &status);
  DictionaryType type;
  if (!Dictionary_GetTypeByKey(status, key, &type)) return "(missing)";
  if (type == kDictionaryTypeString) {
    const char* text = nullptr;
    Dictionary_GetStringPtrByKey(status, key, &text);
    return text != nullptr ? text : "";
  }
  double number = 0;
  if (Dictionary_GetFloat64ByKey(status, key, &number) && number == std::floor(number))
    return std::to_string(static_cast<long long>(number));
  return std::to_string(number);
}

}  // namespace launchtest
