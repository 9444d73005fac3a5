// Error ids of tasks made from numeric codes, the document's "errorMap", and the errors and
// warnings that a result dictionary brings back.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/linux/platform.h"
#include "core/xml.h"
#include "engine/task.h"
#include "tests/engine/engine-test-support.h"
#include "web/webget.h"

namespace {

using enginetest::Json;
using enginetest::SetArguments;
using enginetest::TaskErrorIds;
using enginetest::TaskRecorder;

// Warning ids in index order, joined with single spaces, or "" when there are none.
std::string Warnings(void* task) {
  std::string ids;
  for (int32_t index = 0; index < Task_GetWarningCount(task); ++index) {
    const char* id = nullptr;
    Task_GetWarningPtr(task, index, &id);
    ids += (ids.empty() ? "" : " ") + std::string(id);
  }
  return ids;
}

class TaskErrorTest : public enginetest::TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // Every test works on a task that has already been started.
    Task_Start(task_);
  }
};

// "%s_%s" for a code with a name, "%s_%d" for one whose name is "Unknown" or "None".
TEST_F(TaskErrorTest, TranslatedIdsTakeTheNameOrTheNumber) {
  struct Case {
    const char* prefix;
    int32_t code;
    TaskTranslateErrorFunction translate;
    const char* id;
  };
  // The prefix is joined to the translator's name for the code. For example, kPlatformErrnoBase +
  // EACCES gives "Platform_Error_AccessDenied". Codes translated as "None" or "Unknown" keep the
  // number, as in "Platform_Error_-12345". The prefix need not match the translator, as the
  // "Repository_ErrorSource" row shows.
  const Case cases[] = {
      {"Platform_Error", kPlatformErrnoBase + EACCES, Platform_TranslateError, "Platform_Error_AccessDenied"},
      {"Platform_Error", kPlatformErrnoBase + ENOENT, Platform_TranslateError, "Platform_Error_Missing"},
      {"Platform_Error", 0, Platform_TranslateError, "Platform_Error_0"},            // "None"
      {"Platform_Error", -12345, Platform_TranslateError, "Platform_Error_-12345"},  // "Unknown"
      {"Json_Error", kJSONErrorAuthenticate, JSON_TranslateError, "Json_Error_Authenticate"},
      {"Json_Error", 0, JSON_TranslateError, "Json_Error_0"},
      {"Json_Error", 77, JSON_TranslateError, "Json_Error_77"},
      {"Xml_Error", kXMLErrorZeroLength, XML_TranslateError, "Xml_Error_ZeroLength"},
      {"WebGet_Error", kWebGetErrorHashFailure, WebGet_TranslateError, "WebGet_Error_HashFailure"},
      {"WebGet_Error", 404, WebGet_TranslateError, "WebGet_Error_404"},
      {"Repository_ErrorSource", kWebGetErrorConnect, WebGet_TranslateError, "Repository_ErrorSource_Connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Task_ClearErrors(task_);
    EXPECT_TRUE(Task_AddErrorFromTranslate(task_, c.prefix, c.code, c.translate));
    EXPECT_EQ(TaskErrorIds(task_), c.id);
  }
}

TEST_F(TaskErrorTest, FailedTransfersNameTheirDetailOrTheirCode) {
  struct Case {
    int32_t code;
    int32_t detail;
    const char* id;
  };
  // For JSON, XML and OS codes, the detail is named through that family's translator. Any other
  // code is named itself and its detail is dropped: kWebGetErrorHashFailure with detail 7 gives
  // "WebGet_Error_HashFailure", and 503 gives "WebGet_Error_503".
  const Case cases[] = {
      {kWebGetErrorJSON, kJSONErrorAuthenticate, "Json_Error_Authenticate"},
      {kWebGetErrorJSON, kJSONErrorDecodeSignature, "Json_Error_DecodeSignature"},
      {kWebGetErrorJSON, 42, "Json_Error_42"},
      {kWebGetErrorJSON, 0, "Json_Error_0"},
      {kWebGetErrorXML, kXMLErrorZeroLength, "Xml_Error_ZeroLength"},
      {kWebGetErrorXML, 9, "Xml_Error_9"},
      {kWebGetErrorOS, kPlatformErrnoBase + EACCES, "Platform_Error_AccessDenied"},
      {kWebGetErrorOS, 0, "Platform_Error_0"},
      {kWebGetErrorUserAbort, 0, "WebGet_Error_UserAbort"},
      {kWebGetErrorHashFailure, 7, "WebGet_Error_HashFailure"},
      // YAML has no branch of its own: the code names the error.
      {kWebGetErrorYAML, 3, "WebGet_Error_YAML"},
      {503, 0, "WebGet_Error_503"},
      {0, 0, "WebGet_Error_0"},  // "Unknown"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Task_ClearErrors(task_);
    EXPECT_TRUE(Task_AddErrorFromCode(task_, c.code, c.detail));
    EXPECT_EQ(TaskErrorIds(task_), c.id);
  }
}

TEST_F(TaskErrorTest, ErrorMapDecidesAloneWhichCodesAreErrors) {
  struct Case {
    const char* label;
    const char* arguments;
    int32_t code;
    const char* defaultId;
    const char* errors;
  };
  // When "errorMap" is a dictionary, it alone decides. An unmapped code, or one mapped to a
  // number, adds nothing even with a default id, and "-5" is matched as text. A map that is not a
  // dictionary counts as absent, so the default id applies.
  const Case cases[] = {
      {"mapped code", R"({"errorMap": {"1": "Setup_Error_Exit1"}})", 1, "Setup_Error_Default", "Setup_Error_Exit1"},
      {"unmapped code, default ignored", R"({"errorMap": {"1": "Setup_Error_Exit1"}})", 2, "Setup_Error_Default", ""},
      {"negative code", R"({"errorMap": {"-5": "Setup_Error_Minus5"}})", -5, nullptr, "Setup_Error_Minus5"},
      {"mapped to a number", R"({"errorMap": {"3": 7}})", 3, "Setup_Error_Default", ""},
      {"no map, default", R"({})", 2, "Setup_Error_Default", "Setup_Error_Default"},
      {"no map, no default", R"({})", 2, nullptr, ""},
      {"map that is no Dictionary", R"({"errorMap": "1"})", 1, "Setup_Error_Default", "Setup_Error_Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* arguments = nullptr;
    Task_GetDictionaryHandle(task_, &arguments);
    // The key is removed first because the "{}" rows set no map of their own and must not see an
    // earlier row's map.
    Dictionary_RemoveByKey(arguments, "errorMap");
    SetArguments(task_, c.arguments);
    Task_ClearErrors(task_);
    EXPECT_TRUE(Task_AddErrorFromMap(task_, c.code, c.defaultId));
    EXPECT_EQ(TaskErrorIds(task_), c.errors);
  }
}

TEST_F(TaskErrorTest, ErrorMapIsReachedThroughTheFunctionTable) {
  SetArguments(task_, R"({"errorMap": {"4": "Setup_Error_Four"}})");
  // The same call made through the task's function table, with no default id.
  EXPECT_TRUE(Task_GetVtbl(task_)->AddErrorFromMap(task_, 4, nullptr));
  EXPECT_EQ(TaskErrorIds(task_), "Setup_Error_Four");
}

TEST_F(TaskErrorTest, ResultErrorsAreAddedInOrderEachFiringOnce) {
  TaskRecorder recorder(task_);
  Json result(R"({"errors": ["Worker_Error_A", 5, "Worker_Error_B"], "warnings": ["Worker_Warning_C"]})");
  // The number 5 in the list is skipped. Each string adds one error and fires one "Error"
  // notification, in list order.
  EXPECT_TRUE(Task_AddErrorFromDictionary(task_, result.get()));
  EXPECT_EQ(TaskErrorIds(task_), "Worker_Error_A Worker_Error_B");
  EXPECT_EQ(recorder.Count("Error"), 2);
  // Adding errors from the result does not add its warnings.
  EXPECT_EQ(Warnings(task_), "");
  EXPECT_TRUE(Task_AddWarningFromDictionary(task_, result.get()));
  EXPECT_EQ(Warnings(task_), "Worker_Warning_C");
  EXPECT_EQ(recorder.Count("Warning"), 1);
}

TEST_F(TaskErrorTest, ResultErrorsHonourIgnoreError) {
  // An id listed in "ignoreError" is dropped from the result's errors.
  SetArguments(task_, R"({"ignoreError": ["Worker_Error_B"]})");
  Json result(R"({"errors": ["Worker_Error_A", "Worker_Error_B"]})");
  EXPECT_TRUE(Task_AddErrorFromDictionary(task_, result.get()));
  EXPECT_EQ(TaskErrorIds(task_), "Worker_Error_A");
}

TEST_F(TaskErrorTest, ResultWithoutListsAddsNothing) {
  // "errors" is a string, not a list, so nothing is added, and both calls still return true.
  Json result(R"({"errors": "Worker_Error_A", "successful": false})");
  EXPECT_TRUE(Task_AddErrorFromDictionary(task_, result.get()));
  EXPECT_TRUE(Task_AddWarningFromDictionary(task_, result.get()));
  EXPECT_EQ(Task_GetErrorCount(task_), 0);
  EXPECT_EQ(Task_GetWarningCount(task_), 0);
}

TEST(TaskErrorDeathTest, MisuseAborts) {
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A dictionary in place of a task aborts with a class mismatch, and a null task aborts with a
  // null-pointer message.
  EXPECT_DEATH(Task_AddErrorFromCode(dictionary, 987, 10), "Class mismatch pointer");
  EXPECT_DEATH(Task_AddErrorFromDictionary(nullptr, dictionary), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
