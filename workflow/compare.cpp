// The comparison task types. Each compares on the main thread inside the Task.Start handler of its
// task and ends through the result sub-actions of its outcome; unequal outcomes run "notEqualTo"
// first and the direction ("greaterThan" or "lessThan") from its completion.
#include "workflow/compare.h"

#include <vector>

#include "core/core.h"
#include "core/str.h"
#include "engine/task.h"
#include "workflow/mainmodule-internal.h"

// The four module structs have the same layout and differ only in kTag, which ties each to its own
// class tag when mainmodule::Self checks a handle. task and taskId belong to the one task the
// module serves.
struct StringContainsModule {
  static constexpr ClassTag kTag = kStringContainsTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct StringCompareModule {
  static constexpr ClassTag kTag = kStringCompareTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct NumberCompareModule {
  static constexpr ClassTag kTag = kNumberCompareTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct VersionCompareModule {
  static constexpr ClassTag kTag = kVersionCompareTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

namespace {

// This is the same error id that CertStoreLoad reports for a missing "url" or "name".
constexpr const char* kMissingArg = "Task_Error_MissingArg";

// Both compared arguments must be there: the first missing one is logged and the task fails.
bool RequireBoth(void* task, const char* first, const char* second) {
  // Only the first missing name is reported. If both are missing, the task logs "stringOne" alone
  // and gets a single error. If stringOne is present and stringTwo is not, it logs "stringTwo".
  const char* missing = !Task_HasArgument(task, first) ? first : !Task_HasArgument(task, second) ? second : nullptr;
  if (missing == nullptr) return true;
  Task_Log(task, "\"%s\" argument not defined", missing);
  Task_AddError(task, "%s", kMissingArg);
  // The task is already complete when false comes back, so each Start handler returns true at once
  // and runs no result sub-action.
  Task_Complete(task, nullptr);
  return false;
}

// The text of a present argument: expanded when it fits, else its cut raw form.
std::vector<char> ReadText(void* task, const char* name, int32_t capacity) {
  // The buffer starts zero-filled. Its capacity counts the terminator, so 1024 leaves room for
  // 1023 bytes of text.
  std::vector<char> text(static_cast<size_t>(capacity));
  // The return value is ignored. A text too long for the buffer does not fail the task; it is
  // compared in whatever form the buffer holds.
  Task_GetStringArgument(task, name, text.data(), capacity);
  return text;
}

// "equalTo" for 0; otherwise "notEqualTo", whose completion runs the direction.
bool RunOutcome(void* task, void* module, int32_t order, TaskSubActionCallback greater, TaskSubActionCallback less) {
  // Only the sign of order is used. 0 runs "equalTo", which ends the task. 7 runs "notEqualTo" and
  // then the greater continuation; -2 runs it and then the less continuation.
  if (order == 0) return Task_RunSubAction(task, "equalTo", module, Task_SubAction_Complete);
  return Task_RunSubAction(task, "notEqualTo", module, order > 0 ? greater : less);
}

// The second step of an unequal outcome; without that sub-action the task completes with the
// result of "notEqualTo".
bool RunDirection(void* task, void* user, void* result, const char* direction) {
  // user is the module that RunOutcome passed to "notEqualTo", handed on unchanged so the
  // direction step gets the same callback user.
  return Task_RunSubActionNext(task, direction, result, user, Task_SubAction_Complete);
}

// The continuations named after their module, so a log or a debugger shows whose step it is.
bool StringCompare_SubAction_OnNotEqualToGreaterThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "greaterThan");
}
bool StringCompare_SubAction_OnNotEqualToLessThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "lessThan");
}
bool NumberCompare_SubAction_OnNotEqualToGreaterThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "greaterThan");
}
bool NumberCompare_SubAction_OnNotEqualToLessThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "lessThan");
}
bool VersionCompare_SubAction_OnNotEqualToGreaterThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "greaterThan");
}
bool VersionCompare_SubAction_OnNotEqualToLessThan(void* task, void* user, void* result) {
  return RunDirection(task, user, result, "lessThan");
}

// StringContains has two outcomes only, so it skips RunOutcome and branches straight to "found" or
// "notFound".
bool StringContains_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  StringContainsModule* self = mainmodule::Self<StringContainsModule>(user);
  void* task = self->task;
  if (!RequireBoth(task, "stringOne", "stringTwo")) return true;
  std::vector<char> one = ReadText(task, "stringOne", kStringContainsTextSize);
  std::vector<char> two = ReadText(task, "stringTwo", kStringContainsTextSize);
  // ignoreCase starts false, and the default holds unless Task_GetBooleanArgument gives a value.
  bool ignoreCase = false;
  Task_GetBooleanArgument(task, "ignoreCase", &ignoreCase);
  bool found = ignoreCase ? String_ContainsStringWithoutCase(one.data(), two.data())
                          : String_ContainsString(one.data(), two.data());
  Task_Log(task, "String %s contains %s = %d", one.data(), two.data(), found ? 1 : 0);
  // The result of the sub-action call is not checked. The handler returns true whatever it
  // reports.
  Task_RunSubAction(task, found ? "found" : "notFound", self, Task_SubAction_Complete);
  return true;
}

bool StringCompare_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  StringCompareModule* self = mainmodule::Self<StringCompareModule>(user);
  void* task = self->task;
  if (!RequireBoth(task, "stringOne", "stringTwo")) return true;
  std::vector<char> one = ReadText(task, "stringOne", kStringCompareTextSize);
  std::vector<char> two = ReadText(task, "stringTwo", kStringCompareTextSize);
  bool ignoreCase = false;
  Task_GetBooleanArgument(task, "ignoreCase", &ignoreCase);
  // Both compare functions return a signed order, which RunOutcome reads by sign only.
  int32_t result = ignoreCase ? String_CompareWithoutCaseReturn(one.data(), two.data())
                              : String_CompareReturn(one.data(), two.data());
  Task_Log(task, "Compare string %s to %s = %d", one.data(), two.data(), result);
  RunOutcome(task, self, result, StringCompare_SubAction_OnNotEqualToGreaterThan,
             StringCompare_SubAction_OnNotEqualToLessThan);
  return true;
}

bool NumberCompare_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  NumberCompareModule* self = mainmodule::Self<NumberCompareModule>(user);
  void* task = self->task;
  if (!RequireBoth(task, "numberOne", "numberTwo")) return true;
  double one = 0;
  double two = 0;
  // The table gives both arguments the same check in order. If numberOne is not numeric, it is
  // logged and the task fails before numberTwo is read.
  const struct {
    const char* name;
    double* value;
  } numbers[] = {{"numberOne", &one}, {"numberTwo", &two}};
  for (const auto& number : numbers) {
    if (Task_GetNumberArgument(task, number.name, number.value)) continue;
    Task_Log(task, "%s argument is not numeric", number.name);
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return true;
  }
  Task_Log(task, "Compare number %f to %f", one, two);
  // The numbers are compared as doubles with exact equality. For example, 2 against 10 gives -1,
  // which runs "notEqualTo" and then "lessThan".
  int32_t order = one == two ? 0 : one > two ? 1 : -1;
  RunOutcome(task, self, order, NumberCompare_SubAction_OnNotEqualToGreaterThan,
             NumberCompare_SubAction_OnNotEqualToLessThan);
  return true;
}

bool VersionCompare_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  VersionCompareModule* self = mainmodule::Self<VersionCompareModule>(user);
  void* task = self->task;
  if (!RequireBoth(task, "versionOne", "versionTwo")) return true;
  std::vector<char> one = ReadText(task, "versionOne", kVersionCompareTextSize);
  std::vector<char> two = ReadText(task, "versionTwo", kVersionCompareTextSize);
  int32_t order = 0;
  // On a format error the task fails with kTaskErrorInvalidArg and no result sub-action runs.
  // order is only read when the comparison succeeds.
  if (!String_CompareVersionLenient(one.data(), two.data(), &order)) {
    Task_Log(task, "versionOne or versionTwo has incorrect format");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return true;
  }
  Task_Log(task, "Compare version %s to %s = %d", one.data(), two.data(), order);
  RunOutcome(task, self, order, VersionCompare_SubAction_OnNotEqualToGreaterThan,
             VersionCompare_SubAction_OnNotEqualToLessThan);
  return true;
}

}  // namespace

// Each line binds one task type name to its module struct and to the Start handler above.
MAIN_MODULE_DEFINE(StringContains, "StringContains", StringContainsModule, StringContains_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(StringCompare, "StringCompare", StringCompareModule, StringCompare_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(NumberCompare, "NumberCompare", NumberCompareModule, NumberCompare_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(VersionCompare, "VersionCompare", VersionCompareModule, VersionCompare_Notification_OnTaskStart);
