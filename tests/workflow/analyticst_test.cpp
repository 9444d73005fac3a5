// The Analytics task type through a workflow: "value" stored raw with its type, "keyValuePairs"
// expanded, duplicate keys kept by "key" and replaced by pairs, the application's values with
// "global", missing arguments, credentials never stored; and the values posted to a capturing
// loopback server with the events, without the secrets.
#include "workflow/analyticst.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/authenticate.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "tests/workflow/task-test-support.h"
#include "tests/workflow/fetched-document-test-support.h"
#include "web/analytics.h"
#include "web/webrequestpool.h"
#include "workflow/defaulttasks.h"

namespace {

using misc71test::Contains;
using tasktest::TaskRun;

std::string WorkflowValues(const TaskRun& run) {
  void* analytics = nullptr;
  Workflow_GetAnalyticsDictionaryHandle(run.workflow(), &analytics);
  return enginetest::ToJson(analytics);
}

std::string GlobalValues() {
  void* analytics = nullptr;
  Analytics_GetGlobalDictionaryHandle(&analytics);
  return enginetest::ToJson(analytics);
}

std::string Errors(const TaskRun& run) {
  std::string errors;
  for (const std::string& id : run.errors()) errors += (errors.empty() ? "" : " ") + id;
  return errors;
}

class AnalyticsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.started()); }

  static std::unique_ptr<TaskRun> Run(const std::string& type, const std::string& arguments) {
    auto run = std::make_unique<TaskRun>(type, arguments);
    EXPECT_TRUE(run->RunToEnd());
    return run;
  }
  // The two tasks one after another in one workflow.
  static std::unique_ptr<TaskRun> RunTwo(const std::string& first, const std::string& second) {
    auto run = std::make_unique<TaskRun>(TaskRun::Document{
        R"({"main": {"type": "Queue", "actions": ["one", "two"]}, "one": )" + first + R"(, "two": )" + second + "}",
        "main"});
    // The second name of the type is not among the built-in table's names; a workflow may add it.
    run->AddType(&AnalyticsTask_INTERFACE);
    EXPECT_TRUE(run->RunToEnd());
    return run;
  }

  interoptest::ScopedServices services_;
  tasktest::ScopedWorkflowApp app_;
};

struct ValueCase {
  const char* label;
  const char* arguments;
  const char* values;  // the workflow's analytics values afterwards, as JSON
};

TEST_F(AnalyticsTaskTest, ValuesLandInTheWorkflowsDictionary) {
  const ValueCase cases[] = {
      {"a value keeps its {key} reference", R"({"key": "page", "value": "{Lower:HOME}"})", R"({"page":"{Lower:HOME}"})"},
      {"the same text among the pairs is expanded", R"({"keyValuePairs": {"page": "{Lower:HOME}"}})",
       R"({"page":"home"})"},
      {"a value keeps its type", R"({"key": "count", "value": 12})", R"({"count":12})"},
      {"a boolean value", R"({"key": "fresh", "value": false})", R"({"fresh":false})"},
      {"a dictionary value", R"({"key": "shape", "value": {"w": 2}})", R"({"shape":{"w":2}})"},
      {"key and pairs together",
       R"({"key": "a", "value": "1", "keyValuePairs": {"b": "2"}})", R"({"a":"1","b":"2"})"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = Run("Analytics", c.arguments);
    EXPECT_TRUE(run->successful()) << run->result();
    EXPECT_EQ(WorkflowValues(*run), c.values);
  }
}

TEST_F(AnalyticsTaskTest, TheSameKeyTwiceIsKeptButPairsReplace) {
  auto keys = RunTwo(R"({"type": "Analytics", "key": "step", "value": "1"})",
                     R"({"type": "Analytics", "key": "step", "value": "2"})");
  EXPECT_EQ(WorkflowValues(*keys), R"({"step":"1","step":"2"})");
  auto pairs = RunTwo(R"({"type": "Analytics", "keyValuePairs": {"step": "1"}})",
                      R"({"type": "AnalyticsTask", "keyValuePairs": {"step": "2"}})");
  EXPECT_EQ(WorkflowValues(*pairs), R"({"step":"2"})");
}

TEST_F(AnalyticsTaskTest, GlobalValuesGoToTheApplication) {
  auto run = Run("Analytics", R"({"key": "channel", "value": "beta", "global": true})");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_TRUE(Contains(GlobalValues(), R"("channel":"beta")")) << GlobalValues();
  EXPECT_EQ(WorkflowValues(*run), "") << "nothing added";
}

TEST_F(AnalyticsTaskTest, WithoutValuesTheTaskFails) {
  for (const char* arguments : {R"({})", R"({"key": "k"})", R"({"value": "v"})", R"({"keyValuePairs": "x"})"}) {
    SCOPED_TRACE(arguments);
    auto run = Run("Analytics", arguments);
    EXPECT_FALSE(run->successful());
    EXPECT_EQ(Errors(*run), "Task_Error_MissingArg");
    EXPECT_EQ(run->Logged("key/keyValuePairs argument not defined"), 1);
    EXPECT_EQ(WorkflowValues(*run), "") << "nothing added";
  }
}

TEST_F(AnalyticsTaskTest, CredentialsAreNeverStored) {
  auto single = Run("Analytics", R"({"key": "licensePassword", "value": "pw-3131"})");
  EXPECT_TRUE(single->successful()) << single->result();
  EXPECT_EQ(WorkflowValues(*single), "") << "nothing added";
  EXPECT_EQ(single->Logged("Analytics value left out (licensePassword)"), 1);
  auto pairs = Run("Analytics", R"({"keyValuePairs": {"product": "tarn", "apiToken": "tk-4242",
                                                       "page": "http://h/p?token=tq-5151&x=1"}})");
  EXPECT_EQ(WorkflowValues(*pairs), R"({"product":"tarn","page":"http://h/p?x=1"})");
  EXPECT_EQ(pairs->Logged("Analytics values left out (1)"), 1);
  auto signedUrl = Run("Analytics", R"({"key": "page", "value": "http://h/p?key=kq-6161&y=2"})");
  EXPECT_EQ(WorkflowValues(*signedUrl), R"({"page":"http://h/p?y=2"})");
}

TEST(AnalyticsRegistration, TheLibraryTableHoldsAnalytics) {
  int found = 0;
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces) {
    if (std::string(record.TypeName) != "Analytics") continue;
    EXPECT_EQ(record.Create, Analytics_INTERFACE.Create);
    ++found;
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(AnalyticsTask_INTERFACE.Create, Analytics_INTERFACE.Create) << "one module under two names";
  EXPECT_STREQ(AnalyticsTask_INTERFACE.TypeName, "AnalyticsTask");
}

// ---- values posted to a capturing server --------------------------------------------------------

class AnalyticsPostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new webtest::PythonServer(); }
  static void TearDownTestSuite() {
    WebPool_Remove();
    delete server_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    std::string endPoint = server_->Url("/track/?body=" + misc71test::Encode(posts_));
    std::string yaml = "analytics:\n  key: capture-key\n  endPoint: \"" + endPoint + "\"\n";
    ASSERT_TRUE(Analytics_LoadConfigFromString(yaml.c_str()));
  }
  void TearDown() override {
    Analytics_SetEnabled(false);
    WebPool_Remove();
    if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
  }
  std::string Posted() const {
    std::ifstream input(posts_);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
  }

  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  TestTempDir folder_;
  std::string posts_ = folder_.File("posts.txt");
  static webtest::PythonServer* server_;
};

webtest::PythonServer* AnalyticsPostTest::server_ = nullptr;

TEST_F(AnalyticsPostTest, ValuesReachTheServerWithoutSecrets) {
  TaskRun run(TaskRun::Document{
      R"({"main": {"type": "Queue", "actions": ["values", "global", "after"]},
          "values": {"type": "Analytics", "keyValuePairs": {"product": "tarn-7", "licenseSecret": "S-9911",
                                                             "page": "http://h/p?token=tq-5151&x=1"}},
          "global": {"type": "Analytics", "global": true, "key": "userPassword", "value": "pw-3131",
                     "keyValuePairs": {"channel": "beta-3", "sessionToken": "st-8282"}},
          "after": {"type": "Analytics", "key": "step", "value": "done-5"}})",
      "main"});
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  ASSERT_TRUE(Analytics_Flush());
  std::string posted = Posted();
  EXPECT_TRUE(Contains(posted, R"("product":"tarn-7")")) << posted;
  EXPECT_TRUE(Contains(posted, R"("channel":"beta-3")")) << posted;
  EXPECT_TRUE(Contains(posted, R"("step":"done-5")")) << posted;
  EXPECT_TRUE(Contains(posted, R"("page":"http://h/p?x=1")")) << posted;
  for (const char* secret : {"S-9911", "tq-5151", "pw-3131", "st-8282", "licenseSecret"})
    EXPECT_FALSE(Contains(posted, secret)) << secret << " in " << posted;
}

}  // namespace
