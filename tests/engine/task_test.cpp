// Tests of the task object: the life cycle in notification order with queued and at-once
// delivery, completion, cancel and delayed cancel, errors with "ignoreError", the result record,
// status recording, the argument readers, loading from a document, logging, the function table,
// and a worker thread that reports back through the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::Drain;
using enginetest::InstanceIdOf;
using enginetest::Json;
using enginetest::kManualType;
using enginetest::SetArguments;
using enginetest::TaskRecorder;
using enginetest::TaskTest;
using enginetest::ToJson;
using interoptest::LogCapture;

std::string ResultOf(void* task) {
  void* result = nullptr;
  Task_GetCompleteDictionaryHandle(task, &result);
  return ToJson(result);
}

std::string StatusOf(void* task) {
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task, &status);
  return ToJson(status);
}

// ---- life cycle -----------------------------------------------------------------------------

TEST_F(TaskTest, LifeCycleInNotificationOrderWithQueuedAndAtOnceDelivery) {
  // "Create" goes out inside Task_Create, before a recorder of the new id can exist: an observer
  // of every sender sees it.
  struct CreateSeen {
    int count = 0;
    static bool Record(void* user, const char* type, const char* notification, const char*, void*) {
      if (strcmp(type, "Task") == 0 && strcmp(notification, "Create") == 0) static_cast<CreateSeen*>(user)->count++;
      return true;
    }
  } createSeen;
  NotificationCenter_AddObserver("Task", "Create", &createSeen, CreateSeen::Record);
  void* task = nullptr;
  ASSERT_TRUE(Task_Create(&task));
  EXPECT_EQ(createSeen.count, 1) << "Create is delivered at once";
  NotificationCenter_RemoveObserver("Task", "Create", &createSeen, CreateSeen::Record);
  Task_Release(&task);

  TaskRecorder events(task_);
  ASSERT_TRUE(Task_Start(task_));
  EXPECT_EQ(events.Names(), "") << "Start is queued";
  Drain();
  EXPECT_EQ(events.Names(), "Start");
  Task_SetProgress(task_, 0.5);
  EXPECT_EQ(events.Names(), "Start Status") << "Status is delivered at once";
  Task_AddError(task_, "E_%d", 1);
  EXPECT_EQ(events.Names(), "Start Status Status Error") << "an error is a status change and an Error, at once";
  EXPECT_EQ(events.LastInfo("Error"), R"({"errors":["E_1"],"message":"E_1"})");
  ASSERT_TRUE(Task_Complete(task_, nullptr));
  EXPECT_TRUE(Task_IsCompleted(task_)) << "without sub-actions the final step runs inside Task_Complete";
  EXPECT_EQ(events.Names(), "Start Status Status Error") << "End and Complete are queued";
  Drain();
  EXPECT_EQ(events.Names(), "Start Status Status Error End Complete");
  EXPECT_EQ(events.LastInfo("End"), R"({"successful":false,"cancelled":false,"errors":["E_1"]})");
  EXPECT_EQ(events.LastInfo("Complete"), events.LastInfo("End"));
}

TEST_F(TaskTest, CompletingTwiceFiresNothing) {
  TaskRecorder events(task_);
  Task_Start(task_);
  Task_Complete(task_, nullptr);
  Drain();
  std::string before = events.Names();
  EXPECT_TRUE(Task_Complete(task_, nullptr));
  Drain();
  EXPECT_EQ(events.Names(), before);
  EXPECT_EQ(events.Count("Complete"), 1);
}

TEST_F(TaskTest, CompletionCallbackRunsOnceBeforeTheCompletedFlag) {
  struct Seen {
    int calls = 0;
    bool completedInside = true;
    void* parent = reinterpret_cast<void*>(1);
    std::string result;
    void* task = nullptr;
    static bool OnComplete(void* parent, void* user, void* result) {
      auto* seen = static_cast<Seen*>(user);
      seen->calls++;
      seen->parent = parent;
      seen->completedInside = Task_IsCompleted(seen->task);
      seen->result = ToJson(result);
      return true;
    }
  } seen;
  seen.task = task_;
  Task_SetCompletionCallback(task_, &seen, Seen::OnComplete);
  Task_Start(task_);
  Task_Complete(task_, nullptr);
  Task_Complete(task_, nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.completedInside);
  EXPECT_EQ(seen.parent, nullptr);
  EXPECT_EQ(seen.result, R"({"successful":true,"cancelled":false})");
}

TEST_F(TaskTest, TimeElapsedGrowsWhileRunningAndStopsAtTheEnd) {
  threadtest::ScopedFakeClock clock;
  Task_Start(task_);
  clock.Advance(5);
  double elapsed = 0;
  Task_GetTimeElapsed(task_, &elapsed);
  EXPECT_DOUBLE_EQ(elapsed, 5);
  clock.Advance(2);
  Task_Complete(task_, nullptr);
  clock.Advance(30);
  Task_GetTimeElapsed(task_, &elapsed);
  EXPECT_DOUBLE_EQ(elapsed, 7);
  Drain();  // queued on the controlled clock: delivered before it goes
}

// ---- cancel ----------------------------------------------------------------------------------

TEST_F(TaskTest, CancelCompletesOnceAsCancelled) {
  TaskRecorder events(task_);
  Task_Start(task_);
  Drain();
  EXPECT_TRUE(Task_Cancel(task_));
  EXPECT_TRUE(Task_IsCancelled(task_));
  EXPECT_TRUE(Task_IsCompleted(task_));
  EXPECT_EQ(ResultOf(task_), R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"]})");
  EXPECT_FALSE(Task_Cancel(task_)) << "a second cancel";
  Drain();
  EXPECT_EQ(events.Names(), "Start Status Error End Complete");
  EXPECT_EQ(events.Count("Cancel"), 0);
}

TEST_F(TaskTest, CancellingACompletedTaskFails) {
  Task_Start(task_);
  Task_Complete(task_, nullptr);
  EXPECT_FALSE(Task_Cancel(task_));
  EXPECT_FALSE(Task_IsCancelled(task_));
}

TEST_F(TaskTest, DelayedCancelOnlyAnnouncesOnce) {
  TaskRecorder events(task_);
  Task_SetDelayedCancel(task_, true);
  Task_Start(task_);
  Drain();
  EXPECT_TRUE(Task_Cancel(task_));
  EXPECT_EQ(events.Names(), "Start Cancel") << "Cancel is delivered at once";
  EXPECT_FALSE(Task_IsCompleted(task_));
  EXPECT_FALSE(Task_IsCancelled(task_));
  bool fired = false;
  Task_GetDelayedCancelFired(task_, &fired);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(Task_Cancel(task_)) << "the delayed cancel already fired";
  // The type stops its work and completes the task itself.
  Task_AddError(task_, "%s", kTaskErrorCancelled);
  Task_Complete(task_, nullptr);
  EXPECT_TRUE(Task_IsCancelled(task_));
  EXPECT_EQ(ResultOf(task_), R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"]})");
}

TEST_F(TaskTest, CancelIsRecordedEvenWhenErrorsAreIgnored) {
  SetArguments(task_, R"({"ignoreError": true})");
  Task_Start(task_);
  EXPECT_TRUE(Task_Cancel(task_));
  EXPECT_TRUE(Task_IsCancelled(task_));
  EXPECT_EQ(ResultOf(task_), R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"]})");
}

// ---- errors and "ignoreError" ----------------------------------------------------------------

struct IgnoreCase {
  const char* label;
  const char* arguments;
  const char* id;
  bool recorded;
};

constexpr IgnoreCase kIgnoreCases[] = {
    {"no ignoreError", R"({})", "E1", true},
    {"boolean true", R"({"ignoreError": true})", "E1", false},
    {"boolean false", R"({"ignoreError": false})", "E1", true},
    {"text yes", R"({"ignoreError": "yes"})", "E1", false},
    {"text off", R"({"ignoreError": "off"})", "E1", true},
    {"list holds the id", R"({"ignoreError": ["E0", "E1"]})", "E1", false},
    {"list lacks the id", R"({"ignoreError": ["E0", "E2"]})", "E1", true},
    {"list compares exactly", R"({"ignoreError": ["e1"]})", "E1", true},
    {"list names the expanded id", R"({"ignoreError": ["Net_E1"]})", "{area}_E1", false},
};

TEST_F(TaskTest, IgnoreErrorAsBooleanAndAsList) {
  for (const IgnoreCase& c : kIgnoreCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    Task_SetInterface(task, &kManualType);
    SetArguments(task, c.arguments);
    void* macros = nullptr;
    Task_GetMacroDictionaryHandle(task, &macros);
    Dictionary_SetStringByKey(macros, "area", "Net");
    Task_Start(task);
    LogCapture log;
    EXPECT_TRUE(Task_AddError(task, "%s", c.id));
    EXPECT_EQ(Task_HasError(task, nullptr), c.recorded);
    EXPECT_EQ(log.Count(" (Ignored)"), c.recorded ? 0 : 1);
    Task_Complete(task, nullptr);
    void* result = nullptr;
    Task_GetCompleteDictionaryHandle(task, &result);
    bool successful = false;
    Dictionary_GetBooleanByKey(result, "successful", &successful);
    EXPECT_EQ(successful, !c.recorded) << "an ignored error leaves the task successful";
    Task_Release(&task);
  }
}

TEST_F(TaskTest, SameErrorTwiceKeepsOneEntryAndFiresTwice) {
  TaskRecorder events(task_);
  Task_Start(task_);
  Task_AddError(task_, "E1");
  Task_AddError(task_, "E1");
  Task_AddError(task_, "E2");
  EXPECT_EQ(Task_GetErrorCount(task_), 2);
  EXPECT_EQ(events.Count("Error"), 3);
  char id[8] = "x";
  EXPECT_TRUE(Task_GetError(task_, 1, id, sizeof(id)));
  EXPECT_STREQ(id, "E2");
  EXPECT_FALSE(Task_GetError(task_, 2, id, sizeof(id)));
  EXPECT_STREQ(id, "");
  EXPECT_TRUE(Task_HasError(task_, "E1"));
  EXPECT_FALSE(Task_HasError(task_, "E3"));
}

TEST_F(TaskTest, ErrorBeforeStartIsAnnouncedButNotRecorded) {
  TaskRecorder events(task_);
  Task_AddError(task_, "Early");
  EXPECT_EQ(events.Names(), "Status Error");
  EXPECT_FALSE(Task_HasError(task_, nullptr));
  Task_Start(task_);
  Task_Complete(task_, nullptr);
  EXPECT_EQ(ResultOf(task_), R"({"successful":true,"cancelled":false})");
}

TEST_F(TaskTest, StatusAfterCompletionIsAnnouncedButNotRecorded) {
  TaskRecorder events(task_);
  Task_Start(task_);
  Task_SetStatus(task_, "working");
  Task_Complete(task_, nullptr);
  Task_SetStatus(task_, "late");
  EXPECT_EQ(events.LastInfo("Status"), R"({"status":"late"})");
  EXPECT_EQ(StatusOf(task_), R"({"status":"working"})");
}

TEST_F(TaskTest, ClearingErrorsAndWarnings) {
  TaskRecorder events(task_);
  Task_Start(task_);
  Task_AddError(task_, "E1");
  Task_AddWarning(task_, "W1");
  Task_AddWarning(task_, "W1");
  EXPECT_EQ(events.LastInfo("Warning"), R"({"message":"W1"})");
  EXPECT_EQ(Task_GetWarningCount(task_), 1);
  EXPECT_TRUE(Task_HasWarning(task_, "W1"));
  EXPECT_TRUE(Task_ClearErrors(task_));
  EXPECT_EQ(events.LastInfo("Error"), R"({"errors":[]})");
  EXPECT_EQ(Task_GetErrorCount(task_), 0);
  EXPECT_TRUE(Task_ClearWarnings(task_));
  EXPECT_EQ(events.LastInfo("Warning"), R"({"warnings":[]})");
  EXPECT_FALSE(Task_HasWarning(task_, nullptr));
  Task_Complete(task_, nullptr);
  EXPECT_EQ(ResultOf(task_), R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})");
}

TEST_F(TaskTest, WarningsDoNotChangeTheOutcome) {
  Task_Start(task_);
  Task_AddWarning(task_, "W_%s", "disk");
  Task_Complete(task_, nullptr);
  EXPECT_EQ(ResultOf(task_), R"({"successful":true,"cancelled":false,"warnings":["W_disk"]})");
}

TEST_F(TaskTest, CopyErrorsReplacesOnlyWithANonEmptyList) {
  Json source(R"({"errors": ["A", "B"], "warnings": []})");
  Json destination(R"({"errors": ["X"], "warnings": ["Y"]})");
  EXPECT_TRUE(Task_CopyErrors(task_, source.get(), destination.get()));
  EXPECT_TRUE(Task_CopyWarnings(task_, source.get(), destination.get()));
  EXPECT_EQ(ToJson(destination.get()), R"({"errors":["A","B"],"warnings":["Y"]})");
  Json empty(R"({})");
  EXPECT_FALSE(Task_CopyErrors(task_, empty.get(), destination.get()));
  Json fresh(R"({})");
  EXPECT_TRUE(Task_CopyErrors(task_, source.get(), fresh.get()));
  EXPECT_EQ(ToJson(fresh.get()), R"({"errors":["A","B"]})");
}

struct ErrorMapCase {
  const char* label;
  const char* arguments;
  int32_t code;
  const char* defaultId;
  const char* status;  // the recorded status afterwards as JSON ("" when empty)
};

constexpr ErrorMapCase kErrorMapCases[] = {
    {"mapped code", R"({"errorMap": {"1": "Launch_Denied"}})", 1, "Launch_Failed", R"({"errors":["Launch_Denied"]})"},
    {"unmapped code adds nothing", R"({"errorMap": {"1": "Launch_Denied"}})", 2, "Launch_Failed", ""},
    {"no map adds the default", R"({})", 2, "Launch_Failed", R"({"errors":["Launch_Failed"]})"},
    {"no map and no default", R"({})", 2, nullptr, ""},
    {"negative code", R"({"errorMap": {"-5": "Neg"}})", -5, nullptr, R"({"errors":["Neg"]})"},
};

TEST_F(TaskTest, ErrorMap) {
  for (const ErrorMapCase& c : kErrorMapCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    SetArguments(task, c.arguments);
    Task_SetInterface(task, &kManualType);
    Task_Start(task);
    EXPECT_TRUE(Task_AddErrorFromMap(task, c.code, c.defaultId));
    EXPECT_EQ(StatusOf(task), c.status);
    Task_Release(&task);
  }
}

// ---- the result record and the outcome ----------------------------------------------------------

struct ResultCase {
  const char* label;
  const char* error;   // added before completion, or null
  const char* given;   // the result handed to Task_Complete, or null
  const char* record;  // the task's result record
  const char* outcome;
};

constexpr ResultCase kResultCases[] = {
    {"plain success", nullptr, nullptr, R"({"successful":true,"cancelled":false})", "success"},
    {"given failure on a task without errors", nullptr, R"({"successful": false})",
     R"({"successful":false,"cancelled":false})", "failure"},
    {"given success on a task with an error", "E1", R"({"successful": true})",
     R"({"successful":false,"cancelled":false,"errors":["E1"]})", "failure"},
    {"given cancel", nullptr, R"({"cancelled": true})", R"({"successful":false,"cancelled":true})", "failure"},
    {"given success and cancel", nullptr, R"({"successful": true, "cancelled": true})",
     R"({"successful":false,"cancelled":true})", "failure"},
    {"given no-cancel on a cancelled task", "Task_Error_Cancelled", R"({"cancelled": false})",
     R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"]})", "none"},
    {"given values are merged in", nullptr, R"({"path": "/tmp/x", "successful": true})",
     R"({"successful":true,"cancelled":false,"path":"/tmp/x"})", "success"},
    {"given errors replace the copied list", "E1", R"({"errors": ["E9"]})",
     R"({"successful":false,"cancelled":false,"errors":["E9"]})", "failure"},
};

TEST_F(TaskTest, ResultRecordHoldsTheComputedOutcome) {
  for (const ResultCase& c : kResultCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    Task_SetInterface(task, &kManualType);
    Task_SetVerbose(task, true);
    Task_Start(task);
    if (c.error != nullptr) Task_AddError(task, "%s", c.error);
    LogCapture log;
    if (c.given != nullptr) {
      Json given(c.given);
      Task_Complete(task, given.get());
    } else {
      Task_Complete(task, nullptr);
    }
    EXPECT_EQ(ResultOf(task), c.record);
    EXPECT_EQ(log.Count("Running subaction success"), std::string(c.outcome) == "success" ? 1 : 0);
    EXPECT_EQ(log.Count("Running subaction failure"), std::string(c.outcome) == "failure" ? 1 : 0);
    EXPECT_EQ(log.Count("Running subaction complete"), std::string(c.outcome) == "none" ? 0 : 1);
    Task_Release(&task);
  }
}

// What a completion announces: "Task"/"End", "Task"/"Complete", the completion callback and the
// record agree with the sub-action that ran. The sub-actions name optional tasks that do not exist,
// so no sub-task result takes the place of the task's own.
struct AnnouncedCase {
  const char* label;
  const char* given;  // the result handed to Task_Complete, or null
  const char* record;
  const char* skipped;  // the sub-task of the sub-action that ran
};

constexpr AnnouncedCase kAnnouncedCases[] = {
    {"cancelled through its result", R"({"cancelled": true})", R"({"successful":false,"cancelled":true})",
     "Skipping subtask cleanup"},
    {"plain success", nullptr, R"({"successful":true,"cancelled":false})", "Skipping subtask announce"},
};

TEST_F(TaskTest, CompletionAnnouncesTheOutcomeOfTheSubActionThatRan) {
  for (const AnnouncedCase& c : kAnnouncedCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    Task_SetInterface(task, &kManualType);
    SetArguments(task, R"({"success": "announce?", "failure": "cleanup?"})");
    std::string handed;
    Task_SetCompletionCallback(task, &handed, [](void*, void* user, void* result) {
      *static_cast<std::string*>(user) = ToJson(result);
      return true;
    });
    TaskRecorder events(task);
    Task_Start(task);
    LogCapture log;
    if (c.given != nullptr) {
      Json given(c.given);
      Task_Complete(task, given.get());
    } else {
      Task_Complete(task, nullptr);
    }
    Drain();
    EXPECT_EQ(log.Count(c.skipped), 1);
    EXPECT_EQ(log.Count("Skipping subtask"), 1) << "one of success and failure, never both";
    EXPECT_EQ(events.LastInfo("End"), c.record);
    EXPECT_EQ(events.LastInfo("Complete"), c.record);
    EXPECT_EQ(handed, c.record);
    EXPECT_EQ(ResultOf(task), c.record);
    Task_Release(&task);
  }
}

// ---- status argument and the start record -----------------------------------------------------

struct StatusCase {
  const char* label;
  const char* arguments;
  bool fail;
  const char* startStatus;  // "status" of the start record, "" when absent
  const char* finalStatus;  // the recorded status "status" after completion, "" when absent
};

constexpr StatusCase kStatusCases[] = {
    {"list on success", R"({"status": ["Installing", "Installed"]})", false, "Installing", "Installed"},
    {"list on failure", R"({"status": ["Installing", "Installed"]})", true, "Installing", ""},
    {"single text only at start", R"({"status": "Installing"})", false, "Installing", ""},
    {"list of one", R"({"status": ["Installing"]})", false, "Installing", ""},
    {"expanded", R"({"status": ["{Upper:copying}", "{Upper:done}"]})", false, "COPYING", "DONE"},
    {"none", R"({})", false, "", ""},
};

TEST_F(TaskTest, StatusArgumentAtStartAndOnSuccess) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    Task_SetInterface(task, &kManualType);
    SetArguments(task, c.arguments);
    TaskRecorder events(task);
    Task_Start(task);
    Drain();
    Json start(events.LastInfo("Start").c_str());
    char text[64] = "";
    Dictionary_GetStringByKey(start.get(), "status", text, sizeof(text));
    EXPECT_STREQ(text, c.startStatus);
    if (c.fail) Task_AddError(task, "E1");
    Task_Complete(task, nullptr);
    void* status = nullptr;
    Task_GetStatusDictionaryHandle(task, &status);
    text[0] = 0;
    Dictionary_GetStringByKey(status, "status", text, sizeof(text));
    EXPECT_STREQ(text, c.finalStatus);
    Task_Release(&task);
  }
}

TEST_F(TaskTest, StartRecordCarriesArgumentsTypeNameWorkflowAndTitle) {
  SetArguments(task_, R"({"url": "http://x/", "workflow": "main", "title": "{Upper:setup}"})");
  TaskRecorder events(task_);
  Task_Start(task_);
  Drain();
  EXPECT_EQ(events.LastInfo("Start"),
            R"({"build":{"url":"http://x/","workflow":"main","title":"{Upper:setup}"},"type":"Manual",)"
            R"("name":"build","workflow":"main","title":"SETUP"})");
}

TEST_F(TaskTest, StartRecordNamesTheWorkflowByInstanceId) {
  void* workflow = nullptr;
  Dictionary_Create(&workflow);  // any object with an instance id stands for the workflow here
  Task_SetWorkflowHandle(task_, workflow);
  TaskRecorder events(task_);
  Task_Start(task_);
  Drain();
  Json start(events.LastInfo("Start").c_str());
  char text[kInstanceIdSize] = "";
  Dictionary_GetStringByKey(start.get(), "workflow", text, sizeof(text));
  EXPECT_STREQ(text, Class_ConvertToInstanceId(workflow));
  Task_SetWorkflowHandle(task_, nullptr);
  Dictionary_Release(&workflow);
}

// ---- argument readers ----------------------------------------------------------------------------

constexpr const char* kReaderArguments = R"({
  "negative": "-2.5", "exponent": "1e3", "integer": "12", "word": "abc", "number": 3, "real": 0.25,
  "macroNumber": "{count}", "yes": "yes", "off": "OFF", "one": 1, "zero": "0", "flag": true, "maybe": "maybe",
  "boolMacro": "{enabled}", "list": ["a", "b"], "object": {"k": "v"}, "nothing": null,
  "text": "hello {who}", "upper": "{Upper:abc}", "unknown": "{Unknown}"
})";

struct NumberCase {
  const char* name;
  bool result;
  double value;
};

constexpr NumberCase kNumberCases[] = {
    {"negative", true, -2.5}, {"exponent", false, 0}, {"integer", true, 12},  {"word", false, 0},
    {"number", true, 3},      {"real", true, 0.25},   {"macroNumber", true, 42}, {"missing", false, 0},
    {"list", false, 0},       {"flag", false, 0},
};

TEST_F(TaskTest, NumberArgument) {
  SetArguments(task_, kReaderArguments);
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(task_, &macros);
  Dictionary_SetStringByKey(macros, "count", "42");
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.name);
    double value = 99;
    EXPECT_EQ(Task_GetNumberArgument(task_, c.name, &value), c.result);
    EXPECT_DOUBLE_EQ(value, c.value);
  }
}

struct BooleanCase {
  const char* name;
  bool result;
  bool value;
};

constexpr BooleanCase kBooleanCases[] = {
    {"yes", true, true},    {"off", true, false},  {"one", true, true},       {"zero", true, false},
    {"flag", true, true},   {"maybe", true, false}, {"boolMacro", true, true}, {"missing", false, false},
    {"list", false, false},
};

TEST_F(TaskTest, BooleanArgument) {
  SetArguments(task_, kReaderArguments);
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(task_, &macros);
  Dictionary_SetStringByKey(macros, "enabled", "on");
  for (const BooleanCase& c : kBooleanCases) {
    SCOPED_TRACE(c.name);
    bool value = !c.value;
    EXPECT_EQ(Task_GetBooleanArgument(task_, c.name, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

struct StringCase {
  const char* name;
  int32_t capacity;
  bool result;
  const char* text;
};

constexpr StringCase kStringCases[] = {
    {"text", 64, true, "hello world"},
    {"upper", 64, true, "ABC"},
    {"unknown", 64, true, "{Unknown}"},
    {"number", 64, true, "3"},
    {"flag", 64, true, "true"},
    {"nothing", 64, true, "null"},
    {"word", 3, false, "ab"},
    {"word", 4, true, "abc"},
    {"list", 64, false, ""},
    {"object", 64, false, ""},
    {"missing", 64, false, ""},
};

TEST_F(TaskTest, StringArgument) {
  SetArguments(task_, kReaderArguments);
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(task_, &macros);
  Dictionary_SetStringByKey(macros, "who", "world");
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.capacity));
    char buffer[64] = "unchanged";
    EXPECT_EQ(Task_GetStringArgument(task_, c.name, buffer, c.capacity), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
  const char* raw = nullptr;
  EXPECT_TRUE(Task_GetArgumentPtr(task_, "text", &raw));
  EXPECT_STREQ(raw, "hello {who}") << "the raw text is not expanded";
  DictionaryType type = kDictionaryTypeUnknown;
  EXPECT_TRUE(Task_GetArgumentType(task_, "list", &type));
  EXPECT_EQ(type, kDictionaryTypeList);
  EXPECT_FALSE(Task_GetArgumentType(task_, "missing", &type));
}

struct MultiStringCase {
  const char* label;
  const char* arguments;
  const char* text;
  std::vector<std::string> fields;  // what the command-line reader makes of the text
};

const MultiStringCase kMultiStringCases[] = {
    {"two items, one with a blank", R"({"a": ["--dir=/Applications/My App", "-v"]})",
     R"("--dir=/Applications/My App" "-v" )", {"--dir=/Applications/My App", "-v"}},
    {"a quote cannot open new arguments", R"({"a": ["x\" --evil \"y", "z"]})", R"("x\" --evil \"y" "z" )",
     {"x\" --evil \"y", "z"}},
    {"a trailing backslash cannot swallow the closing quote", R"({"a": ["C:\\dir\\", "--next"]})",
     R"("C:\\dir\\" "--next" )", {"C:\\dir\\", "--next"}},
    {"items are expanded", R"({"a": ["{Upper:one}", "two"]})", R"("ONE" "two" )", {"ONE", "two"}},
    {"empty list", R"({"a": []})", "", {}},
    {"a text reads as a string", R"({"a": "plain {Upper:x}"})", "plain X", {"plain", "X"}},
};

TEST_F(TaskTest, MultiStringArgumentQuotesEachItemSafely) {
  for (const MultiStringCase& c : kMultiStringCases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    Task_Create(&task);
    SetArguments(task, c.arguments);
    char buffer[256] = "unchanged";
    EXPECT_TRUE(Task_GetMultiStringArgument(task, "a", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, c.text);
    int32_t count = -1;
    CommandLine_GetFieldCount(buffer, &count);
    ASSERT_EQ(count, static_cast<int32_t>(c.fields.size())) << "no item adds or loses an argument";
    for (int32_t index = 0; index < count; ++index) {
      // The field with its quotes, cleaned as the command-line reader cleans a quoted value.
      const char* start = nullptr;
      const char* end = nullptr;
      const char* quoted = nullptr;
      CommandLine_GetFieldBoundary(buffer, index, nullptr, &start, &end);
      CommandLine_GetFieldPtr(buffer, index, &quoted);
      char field[256] = "";
      CommandLine_GetFieldCleanAndCopy(quoted, quoted != start ? end + 1 : end, field, sizeof(field));
      EXPECT_EQ(field, c.fields[static_cast<size_t>(index)]) << "field " << index;
    }
    Task_Release(&task);
  }
}

TEST_F(TaskTest, MultiStringArgumentRefusesACutLine) {
  SetArguments(task_, R"({"a": ["abcdef", "ghijkl"]})");
  char buffer[12] = "unchanged";
  EXPECT_FALSE(Task_GetMultiStringArgument(task_, "a", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(Task_GetMultiStringArgument(task_, "missing", buffer, sizeof(buffer)));
}

TEST_F(TaskTest, KeyValuePairsInOrderUntilTheFirstRefusal) {
  struct Pairs {
    std::string seen;
    std::string stopAt;
    static bool Visit(void* user, const char* key, void* dictionary, void* item) {
      auto* pairs = static_cast<Pairs*>(user);
      const char* value = nullptr;
      Dictionary_ItemGetStringPtr(dictionary, item, &value);
      pairs->seen += std::string(key) + "=" + (value != nullptr ? value : "?") + ";";
      return key != pairs->stopAt;
    }
  };
  EXPECT_FALSE(Task_HasKeyValuePairs(task_));
  SetArguments(task_, R"({"keyValuePairs": {"{Upper:a}": "1", "b": "{x}", "c": "3"}})");
  EXPECT_TRUE(Task_HasKeyValuePairs(task_));
  Pairs all;
  EXPECT_TRUE(Task_EnumerateKeyValuePairs(task_, &all, Pairs::Visit));
  EXPECT_EQ(all.seen, "A=1;b={x};c=3;") << "keys are expanded, values handed over as they are";
  Pairs stopped;
  stopped.stopAt = "A";
  EXPECT_FALSE(Task_EnumerateKeyValuePairs(task_, &stopped, Pairs::Visit));
  EXPECT_EQ(stopped.seen, "A=1;");

  void* task = nullptr;
  Task_Create(&task);
  SetArguments(task, R"({"key": "{Upper:k}", "value": "v"})");
  EXPECT_TRUE(Task_HasKeyValuePairs(task));
  Pairs single;
  EXPECT_TRUE(Task_EnumerateKeyValuePairs(task, &single, Pairs::Visit));
  EXPECT_EQ(single.seen, "K=v;");
  Task_Release(&task);
}

TEST_F(TaskTest, MacrosOfAncestorsAreVisibleAndTheNearestWins) {
  void* parent = nullptr;
  Task_Create(&parent);
  void* parentMacros = nullptr;
  Task_GetMacroDictionaryHandle(parent, &parentMacros);
  Dictionary_SetStringByKey(parentMacros, "product", "Tarnwell");
  Dictionary_SetStringByKey(parentMacros, "channel", "beta");
  Task_SetParentTaskHandle(task_, parent);
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(task_, &macros);
  Dictionary_SetStringByKey(macros, "channel", "stable");
  char text[64] = "{product}-{channel}-{other}";
  EXPECT_TRUE(Task_ExpandString(task_, text, sizeof(text)));
  EXPECT_STREQ(text, "Tarnwell-stable-{other}");
  Task_SetParentTaskHandle(task_, nullptr);
  Task_Release(&parent);
}

// Lookups climb only through tasks whose macros can have been written; macros written later, and
// parents changed later, must still be seen.
TEST_F(TaskTest, MacrosWrittenOrParentsChangedAfterALookupAreSeen) {
  void* grandparent = nullptr;
  void* parent = nullptr;
  void* other = nullptr;
  Task_Create(&grandparent);
  Task_Create(&parent);
  Task_Create(&other);
  Task_SetParentTaskHandle(parent, grandparent);
  Task_SetParentTaskHandle(task_, parent);
  auto expand = [&](void* task) {
    char text[64] = "{edition}";
    Task_ExpandString(task, text, sizeof(text));
    return std::string(text);
  };
  EXPECT_EQ(expand(task_), "{edition}");
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(grandparent, &macros);
  Dictionary_SetStringByKey(macros, "edition", "grand");
  EXPECT_EQ(expand(task_), "grand");
  // A dictionary handed out before is written again later: no new hand-out, the value still counts.
  Dictionary_SetStringByKey(macros, "edition", "grand2");
  EXPECT_EQ(expand(task_), "grand2");
  Task_GetMacroDictionaryHandle(parent, &macros);
  Dictionary_SetStringByKey(macros, "edition", "parent");
  EXPECT_EQ(expand(task_), "parent");
  EXPECT_EQ(expand(grandparent), "grand2");
  // The parent moves under a task with a value of its own.
  Task_GetMacroDictionaryHandle(other, &macros);
  Dictionary_SetStringByKey(macros, "edition", "other");
  Dictionary_RemoveByKey(macros, "missing");
  void* parentMacros = nullptr;
  Task_GetMacroDictionaryHandle(parent, &parentMacros);
  Dictionary_RemoveByKey(parentMacros, "edition");
  EXPECT_EQ(expand(task_), "grand2");
  Task_SetParentTaskHandle(parent, other);
  EXPECT_EQ(expand(task_), "other");
  Task_SetParentTaskHandle(task_, nullptr);
  EXPECT_EQ(expand(task_), "{edition}");
  Task_SetParentTaskHandle(parent, nullptr);
  Task_Release(&other);
  Task_Release(&parent);
  Task_Release(&grandparent);
}

// ---- loading from a document --------------------------------------------------------------------

constexpr const char* kDocument = R"({
  "base": {"url": "http://base/", "retries": 1, "template": "ignored"},
  "more": {"retries": 2, "title": "More"},
  "shared": {"groups": {"net": {"timeout": 30}}},
  "download": {"type": "Download", "template": ["base", "more"], "title": "Own"},
  "fetch": {"template": "shared.groups.net", "verbose": true},
  "quiet": {"verbose": false},
  "notATask": "text"
})";

TEST_F(TaskTest, LoadMergesTemplatesInOrderAndTheEntryWins) {
  Json document(kDocument);
  void* task = nullptr;
  Task_Create(&task);
  ASSERT_TRUE(Task_LoadFromDictionary(task, document.get(), "download"));
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  EXPECT_EQ(ToJson(arguments),
            R"({"url":"http://base/","retries":2,"template":["base","more"],"title":"Own","type":"Download"})");
  const char* name = nullptr;
  Task_GetNamePtr(task, &name);
  EXPECT_STREQ(name, "download");
  bool verbose = true;
  Task_GetVerbose(task, &verbose);
  EXPECT_FALSE(verbose);
  Task_Release(&task);
}

TEST_F(TaskTest, LoadFollowsTemplatePathsAndReadsVerbose) {
  Json document(kDocument);
  void* task = nullptr;
  Task_Create(&task);
  ASSERT_TRUE(Task_LoadFromDictionary(task, document.get(), "fetch"));
  double timeout = 0;
  EXPECT_TRUE(Task_GetNumberArgument(task, "timeout", &timeout));
  EXPECT_EQ(timeout, 30);
  bool verbose = false;
  Task_GetVerbose(task, &verbose);
  EXPECT_TRUE(verbose);
  Task_Release(&task);

  Task_Create(&task);
  Task_SetVerbose(task, true);
  ASSERT_TRUE(Task_LoadFromDictionary(task, document.get(), "quiet"));
  Task_GetVerbose(task, &verbose);
  EXPECT_FALSE(verbose) << "verbose false means the configured level, not silence";
  Task_Release(&task);
}

TEST_F(TaskTest, LoadRefusesMissingAndNonDictionaryEntries) {
  Json document(kDocument);
  EXPECT_FALSE(Task_LoadFromDictionary(task_, document.get(), "absent"));
  EXPECT_FALSE(Task_LoadFromDictionary(task_, document.get(), "notATask"));
}

TEST_F(TaskTest, LoadCopiesThePrivateMark) {
  Json document(kDocument);
  void* item = nullptr;
  Dictionary_ItemFindByKey(document.get(), "more", nullptr, &item);
  Dictionary_ItemSetPrivate(document.get(), item, true);
  ASSERT_TRUE(Task_LoadFromDictionary(task_, document.get(), "more"));
  bool isPrivate = false;
  Task_GetPrivate(task_, &isPrivate);
  EXPECT_TRUE(isPrivate);
}

// ---- sub-actions before workflows ------------------------------------------------------------

TEST_F(TaskTest, SubTaskWithoutAWorkflowFailsOrIsSkipped) {
  struct Continuation {
    int calls = 0;
    void* result = reinterpret_cast<void*>(1);
    static bool Run(void*, void* user, void* result) {
      auto* continuation = static_cast<Continuation*>(user);
      continuation->calls++;
      continuation->result = result;
      return true;
    }
  };
  Task_Start(task_);
  Continuation optional;
  LogCapture log;
  EXPECT_TRUE(Task_RunSubTask(task_, "cleanup?", nullptr, &optional, Continuation::Run));
  EXPECT_EQ(optional.calls, 1);
  EXPECT_EQ(optional.result, nullptr);
  EXPECT_EQ(log.Count("Skipping subtask cleanup"), 1);
  EXPECT_FALSE(Task_HasError(task_, nullptr));
  Continuation required;
  EXPECT_TRUE(Task_RunSubTask(task_, "install", nullptr, &required, Continuation::Run));
  EXPECT_EQ(required.calls, 1);
  EXPECT_TRUE(Task_HasError(task_, kTaskErrorMissingSubTask));
}

// ---- dumps ----------------------------------------------------------------------------------

// The arguments' dump is the log's copy of what a task was given: addresses stay, the user and
// password in them and the credentials beside them do not.
TEST_F(TaskTest, DumpedArgumentsHoldNoSecrets) {
  SetArguments(task_, R"({"url": "http://demo:dump-pw@h.example/file?part=1&access_token=dump-tk",)"
                      R"( "password": "dump-pw2", "mirror": "see ftp://m:dump-pw3@m.example/ too",)"
                      R"( "apiKey": "dump-k1", "api_key": "dump-k2", "sessionId": "dump-s1"})");
  LogCapture log;
  EXPECT_TRUE(Task_Dump(task_));
  EXPECT_EQ(1, log.Count("url=http://h.example/file?part=1 (String)")) << log.Text();
  EXPECT_EQ(1, log.Count("mirror=see ftp://m.example/ too (String)")) << log.Text();
  EXPECT_EQ(0, log.Count("dump-")) << log.Text();
}

// ---- type objects, references and deletion ----------------------------------------------------

struct CountingType {
  static inline int created = 0;
  static inline int released = 0;
  static bool Create(void** object, void* task) {
    created++;
    *object = task;  // any non-null handle
    return true;
  }
  static int32_t Release(void** object) {
    released++;
    *object = nullptr;
    return 0;
  }
};

TEST_F(TaskTest, TypeObjectLivesFromAttachToDeletion) {
  CountingType::created = CountingType::released = 0;
  const TaskInterface first{.TypeName = "First", .Create = CountingType::Create, .AddRef = nullptr,
                            .Release = CountingType::Release};
  const TaskInterface second{.TypeName = "Second", .Create = CountingType::Create, .AddRef = nullptr,
                             .Release = CountingType::Release};
  void* task = nullptr;
  Task_Create(&task);
  Task_SetInterface(task, &first);
  EXPECT_EQ(CountingType::created, 1);
  EXPECT_TRUE(Task_IsType(task, "FIRST"));
  Task_SetInterface(task, &second);
  EXPECT_EQ(CountingType::released, 1);
  EXPECT_STREQ(Task_GetType(task), "Second");
  void* object = nullptr;
  EXPECT_TRUE(Task_GetInterfaceHandle(task, &object));
  EXPECT_EQ(object, task);
  Task_Release(&task);
  EXPECT_EQ(CountingType::created, 2);
  EXPECT_EQ(CountingType::released, 2);
}

TEST_F(TaskTest, ScriptReferencesKeepTheTaskAlive) {
  void* task = nullptr;
  Task_Create(&task);
  std::string id = InstanceIdOf(task);
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference(id.c_str()));
  Drain();
  Task_Release(&task);
  EXPECT_NE(Class_ConvertFromInstanceId(id.c_str()), nullptr) << "the script's reference holds it";
  NotificationCenter_ReleaseInteropReference(id.c_str());
  Drain();
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST_F(TaskTest, TaskReleasedWhileRunningStopsRecordingItsStatus) {
  void* task = nullptr;
  Task_Create(&task);
  Task_SetInterface(task, &kManualType);
  std::string id = InstanceIdOf(task);
  Task_Start(task);
  Drain();
  Task_Release(&task);
  // A status for the dead task's id reaches no observer of it.
  Json status(R"({"status": "late"})");
  EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", id.c_str(), status.get()));
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

// ---- logging ------------------------------------------------------------------------------------

TEST_F(TaskTest, LinesCarryModuleIdAndNameAndTheDefaultCallbackIsInstalled) {
  void* user = reinterpret_cast<void*>(1);
  TaskLogCallback callback = nullptr;
  Task_GetLogCallback(task_, &user, &callback);
  EXPECT_EQ(callback, nullptr);
  LogCapture log;
  Task_Log(task_, "Hello %d", 7);
  std::string prefix = "Task." + InstanceIdOf(task_).substr(0, 8) + ".build - Hello 7";
  EXPECT_EQ(log.Count(prefix), 1);
  Task_GetLogCallback(task_, &user, &callback);
  EXPECT_EQ(callback, Task_LogInternal);
  Task_LogTabbed(task_, 1, "Indented");
  EXPECT_EQ(log.Count(".build -     Indented"), 1);
  Task_LogInterop(task_, "100% done %s");
  EXPECT_EQ(log.Count("100% done %s"), 1);
  Task_SetVerbose(task_, false);
  EXPECT_TRUE(Task_VerboseLog(task_, 0x7FFFFFF0, "Hidden"));
  EXPECT_EQ(log.Count("Hidden"), 0);
  Task_SetVerbose(task_, true);
  Task_VerboseLog(task_, 0x7FFFFFF0, "Shown");
  EXPECT_EQ(log.Count("Shown"), 1);
}

// ---- the function table ------------------------------------------------------------------------

TEST_F(TaskTest, FunctionTableReachesTheTaskApi) {
  const TaskVtbl* table = Task_GetVtbl(task_);
  EXPECT_EQ(table, &GlobalTaskVtbl);
  EXPECT_EQ(table->SubAction_Null, Task_SubAction_Null);
  EXPECT_EQ(table->GetType, Task_GetType);
  EXPECT_EQ(table->Start, Task_Start);
  EXPECT_EQ(table->AddErrorFromMap, Task_AddErrorFromMap);
  EXPECT_EQ(table->GetExpandStringCallback, Task_GetExpandStringCallback);
  EXPECT_EQ(table->Reserved, nullptr);
  EXPECT_EQ(table->RunSubActionNext, Task_RunSubActionNext);
  TaskRecorder events(task_);
  table->Start(task_);
  table->SetStatus(task_, "via table");
  table->Complete(task_, nullptr);
  EXPECT_TRUE(table->IsCompleted(task_));
  Drain();
  EXPECT_EQ(events.Names(), "Status Start End Complete");
}

// ---- misuse ------------------------------------------------------------------------------------

TEST(TaskDeathTest, MisuseAborts) {
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(Task_Start(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Task_Start(dictionary), "Class mismatch pointer");
  void* task = nullptr;
  Task_Create(&task);
  EXPECT_DEATH(Task_GetType(task), "Assertion failed \\(Task->Interface != NULL\\) Task interface is not set");
  EXPECT_DEATH(Task_Start(task), "Task interface is not set");
  EXPECT_DEATH(Task_GetNamePtr(task, nullptr), "Pointer is NULL");
  EXPECT_FALSE(Task_ValidHandle(dictionary));
  EXPECT_FALSE(Task_ValidHandle(nullptr));
  EXPECT_TRUE(Task_ValidHandle(task));
  Task_Release(&task);
  Dictionary_Release(&dictionary);
}

// ---- threads -----------------------------------------------------------------------------------

// A type whose work runs on a worker: it reports status through the notification center (which
// hands the fire to the main thread and waits) and completes the task from the main thread.
struct WorkerJob {
  void* task = nullptr;
  std::string taskId;
  std::atomic<bool> finished{false};
};

void CompleteOnMain(void* instance, void*) {
  auto* job = static_cast<WorkerJob*>(instance);
  Task_SetProgress(job->task, 1);
  Task_Complete(job->task, nullptr);
}

int32_t Work(void* user) {
  auto* job = static_cast<WorkerJob*>(user);
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetStringByKey(status, "phase", "copying");
  NotificationCenter_Fire("Task", "Status", job->taskId.c_str(), status);
  Dictionary_Release(&status);
  EventQueue_Add(nullptr, job, nullptr, 0, CompleteOnMain);
  job->finished = true;
  return 0;
}

void StartOnAnotherThread(void* task) {
  Thread thread = nullptr;
  struct Job {
    void* task;
    static int32_t Run(void* user) {
      Task_Start(static_cast<Job*>(user)->task);
      return 0;
    }
  } job{task};
  Thread_Begin(&thread, &job, Job::Run);
  Thread_Join(-1, &thread);
}

TEST_F(TaskTest, WorkOnAWorkerReportsBackThroughTheMainThread) {
  WorkerJob job;
  job.task = task_;
  job.taskId = InstanceIdOf(task_);
  Task_Start(task_);
  Drain();
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &job, Work));
  ASSERT_TRUE(interoptest::PumpUntil([&] { return Task_IsCompleted(task_); }));
  EXPECT_TRUE(Thread_Join(10000, &thread));
  EXPECT_TRUE(job.finished);
  EXPECT_EQ(StatusOf(task_), R"({"phase":"copying","progress":1})");
  EXPECT_EQ(ResultOf(task_), R"({"successful":true,"cancelled":false})");
}

TEST(TaskDeathTest, StartOnAnotherThreadAborts) {
  interoptest::ScopedServices services;
  void* task = nullptr;
  Task_Create(&task);
  Task_SetInterface(task, &kManualType);
  EXPECT_DEATH(StartOnAnotherThread(task), "Function not on main thread");
  Task_Release(&task);
}

}  // namespace
