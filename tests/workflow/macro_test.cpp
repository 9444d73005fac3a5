// The Macro task type through a workflow: "key"/"value" and "keyValuePairs" together, macros of the
// workflow against application-wide ones, documents fetched from "url" (only scalar top-level items
// become macros; unsigned documents fail where authentication is required), missing and unusable
// arguments, and macro values that never reach the log as credentials.
#include "workflow/macro.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "tests/workflow/task-test-support.h"
#include "tests/workflow/fetched-document-test-support.h"
#include "workflow/defaulttasks.h"

namespace {

using misc71test::Contains;
using tasktest::TaskRun;

// The text expanded with the workflow's macros (and the application's behind them).
std::string Expanded(void* workflow, const char* text) {
  // The buffer holds kTaskUrlSize chars, so snprintf cuts longer text to fit, and
  // Workflow_ExpandString rewrites it in place within that same size. The result is the text up to
  // its first NUL.
  std::vector<char> buffer(kTaskUrlSize);
  snprintf(buffer.data(), buffer.size(), "%s", text);
  Workflow_ExpandString(workflow, buffer.data(), kTaskUrlSize);
  return buffer.data();
}

// Joins the run's error ids with single spaces, giving "" when there are none. Tests can then
// compare the whole error list, in order, as one string, e.g. "Plist_Error_Open
// Task_Error_MissingArg".
std::string Errors(const TaskRun& run) {
  std::string errors;
  for (const std::string& id : run.errors()) errors += (errors.empty() ? "" : " ") + id;
  return errors;
}

class MacroTest : public ::testing::Test {
 protected:
  // Each test needs a started application, because global macros and WorkflowApp_ExpandString go
  // through it.
  void SetUp() override { ASSERT_TRUE(app_.started()); }
  // CredentialValuesAreLeftOutOfTheLog turns verbose logging on. Resetting it here keeps that
  // setting from carrying into later tests.
  void TearDown() override { WorkflowApp_SetVerbose(false); }

  // Uses EXPECT rather than ASSERT, so a run that does not finish is still returned and its
  // errors, log and macros can be inspected.
  static std::unique_ptr<TaskRun> Run(const std::string& arguments) {
    auto run = std::make_unique<TaskRun>("Macro", arguments);
    EXPECT_TRUE(run->RunToEnd());
    return run;
  }

  // Members are built in declaration order, so services_ exists before app_ starts and is
  // destroyed after app_ is torn down.
  interoptest::ScopedServices services_;
  tasktest::ScopedWorkflowApp app_;
};

TEST_F(MacroTest, KeyValueAndPairsAreAllDefined) {
  // One task gives both forms: "key"/"value" defines product, and each scalar in keyValuePairs
  // defines one macro. Values are expanded before storing, e.g. {Lower:TARN} becomes "tarn" and
  // {Upper:edge} becomes "EDGE". Numbers and bools become their text, e.g. 42 becomes "42" and
  // true becomes "true".
  auto run = Run(R"({"key": "product", "value": "{Lower:TARN}",
                     "keyValuePairs": {"channel": "beta", "build": 42, "fresh": true, "nested": {"x": "1"},
                                       "list": ["a"], "derived": "{Upper:edge}"}})");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_TRUE(run->errors().empty());
  EXPECT_EQ(Expanded(run->workflow(), "{product}|{channel}|{build}|{fresh}|{derived}"), "tarn|beta|42|true|EDGE");
  EXPECT_EQ(Expanded(run->workflow(), "{nested}|{list}"), "{nested}|{list}") << "containers are no macros";
  // The task's status also publishes each defined macro with its expanded value.
  EXPECT_TRUE(Contains(run->status(), R"("product":"tarn")")) << run->status();
  EXPECT_TRUE(Contains(run->status(), R"("channel":"beta")")) << run->status();
  EXPECT_TRUE(Contains(run->status(), R"("derived":"EDGE")")) << run->status();
}

TEST_F(MacroTest, AScalarValueOfAnyTypeIsItsText) {
  auto run = Run(R"({"key": "count", "value": 7})");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(Expanded(run->workflow(), "{count}"), "7");
}

TEST_F(MacroTest, WorkflowMacrosStayInTheirWorkflow) {
  // A second, empty workflow shows where each macro is visible. A local macro must not reach it,
  // but a global one must.
  void* other = nullptr;
  Workflow_Create(&other);
  auto local = Run(R"({"key": "localName", "value": "mine"})");
  EXPECT_EQ(Expanded(local->workflow(), "{localName}"), "mine");
  EXPECT_EQ(Expanded(other, "{localName}"), "{localName}");
  // Only global definitions carry the "(global)" suffix in the log. Local ones log as "Added macro
  // ..." and global ones as "Adding macro ... (global)".
  EXPECT_EQ(local->Logged("(global)"), 0);

  auto global = Run(R"({"key": "sharedName", "value": "ours", "global": true})");
  EXPECT_TRUE(global->successful()) << global->result();
  EXPECT_EQ(Expanded(other, "{sharedName}"), "ours");
  // A global macro reaches the defining task's workflow, other workflows and
  // WorkflowApp_ExpandString alike.
  EXPECT_EQ(Expanded(local->workflow(), "{sharedName}"), "ours");
  std::vector<char> text(kTaskUrlSize);
  ASSERT_TRUE(WorkflowApp_ExpandString("{sharedName}", text.data(), kTaskUrlSize));
  EXPECT_STREQ(text.data(), "ours");
  EXPECT_EQ(global->Logged("Adding macro sharedName=ours (global)"), 1);
  Workflow_Release(&other);
}

TEST_F(MacroTest, ALaterMacroReplacesOneOfTheSameName) {
  // The Queue runs "one" then "two" in the same workflow, so m is defined as 1 and then redefined
  // as 2.
  auto run = std::make_unique<TaskRun>(TaskRun::Document{
      R"({"main": {"type": "Queue", "actions": ["one", "two"]},
          "one": {"type": "Macro", "key": "m", "value": "1"}, "two": {"type": "Macro", "key": "m", "value": "2"}})",
      "main"});
  ASSERT_TRUE(run->RunToEnd());
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(Expanded(run->workflow(), "{m}"), "2");
}

struct FailureCase {
  const char* label;
  const char* arguments;
  const char* errors;
  const char* logged;
};

TEST_F(MacroTest, MissingOrUnusableArgumentsFail) {
  // A value of kMacroTextSize characters must be rejected with InvalidArg rather than stored
  // shortened.
  std::string longValue = R"({"key": "big", "value": ")" + std::string(kMacroTextSize, 'v') + R"("})";
  // The URL is longer than kTaskUrlSize. The log shows only the start of the truncated text, and
  // the task still fails.
  std::string longUrl = R"({"url": "http://127.0.0.1/)" + std::string(kTaskUrlSize, 'a') + R"("})";
  // A missing value, a list value and list-shaped pairs are all reported as a missing argument,
  // not as an invalid one.
  const FailureCase cases[] = {
      {"nothing", R"({})", "Task_Error_MissingArg", "key/keyValuePairs argument not defined"},
      {"key without value", R"({"key": "k"})", "Task_Error_MissingArg", "key/keyValuePairs argument not defined"},
      {"a list value", R"({"key": "k", "value": ["x"]})", "Task_Error_MissingArg",
       "key/keyValuePairs argument not defined"},
      {"pairs that are a list", R"({"keyValuePairs": ["x"]})", "Task_Error_MissingArg",
       "key/keyValuePairs argument not defined"},
      {"a value that does not fit is not cut", longValue.c_str(), "Task_Error_InvalidArg",
       "key/value argument does not fit (1023)"},
      {"a url that does not fit", longUrl.c_str(), "Task_Error_InvalidArg",
       "Url is too long - truncated http://127.0.0.1/aaa"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = Run(c.arguments);
    EXPECT_FALSE(run->successful());
    EXPECT_EQ(Errors(*run), c.errors);
    EXPECT_EQ(run->Logged(c.logged), 1);
    // In each failing case, nothing is defined at all, not even "k", whose key was given without a
    // usable value.
    EXPECT_EQ(Expanded(run->workflow(), "{big}|{k}"), "{big}|{k}") << "nothing is defined";
  }
}

TEST_F(MacroTest, CredentialValuesAreLeftOutOfTheLog) {
  WorkflowApp_SetVerbose(true);
  auto local = Run(R"({"keyValuePairs": {"apiToken": "tk-5521", "mirror": "http://m/?key=k-9123&a=1", "plain": "p",)"
                   R"( "apiKey": "k-4410", "api_key": "k-4411", "sessionId": "k-4412"}})");
  auto global = Run(R"({"key": "userPassword", "value": "pw-7788", "global": true})");
  EXPECT_EQ(Expanded(local->workflow(), "{apiToken}|{plain}"), "tk-5521|p") << "the macros keep their values";
  // The global userPassword defined by the second run is visible in the first run's workflow.
  EXPECT_EQ(Expanded(local->workflow(), "{userPassword}"), "pw-7788");
  EXPECT_EQ(local->Logged("Added macro plain=p"), 1);
  EXPECT_EQ(local->Logged("Added macro apiToken (value left out)"), 1);
  EXPECT_EQ(local->Logged("Added macro mirror=http://m/?a=1"), 1);
  for (const char* name : {"apiKey", "api_key", "sessionId"})
    EXPECT_EQ(local->Logged("Added macro " + std::string(name) + " (value left out)"), 1) << name;
  // None of the three "k-44..." values appears anywhere in the log.
  EXPECT_EQ(local->Logged("k-44"), 0);
  EXPECT_EQ(global->Logged("Adding macro userPassword (value left out) (global)"), 1);
  // Checks both runs' logs, since the secret values could leak through either the local or the
  // global path.
  for (const TaskRun* run : {local.get(), global.get()}) {
    EXPECT_EQ(run->Logged("tk-5521"), 0);
    EXPECT_EQ(run->Logged("k-9123"), 0);
    EXPECT_EQ(run->Logged("pw-7788"), 0);
  }
}

// Exactly one entry in the default task table has TypeName "Macro", and it must use
// Macro_INTERFACE's Create function.
TEST(MacroRegistration, TheLibraryTableHoldsMacro) {
  int found = 0;
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces) {
    if (std::string(record.TypeName) != "Macro") continue;
    EXPECT_EQ(record.Create, Macro_INTERFACE.Create);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

// ---- documents from "url" ------------------------------------------------------------------------

class MacroFetchTest : public misc71test::DocumentFetchTest {
 protected:
  // The key/value pair "ignored"="x" is always appended, so tests can check that a "url" document
  // takes its place. The optional extra arguments go right after the url.
  std::unique_ptr<TaskRun> Fetch(const std::string& body, const std::string& more) {
    std::string arguments = R"({"url": ")" + DocumentUrl(body) + "\"" + (more.empty() ? "" : ", " + more) +
                            R"(, "key": "ignored", "value": "x"})";
    auto run = std::make_unique<TaskRun>("Macro", arguments);
    RunToEnd(*run);
    return run;
  }
};

constexpr const char* kMacroDocument =
    R"({"host": "h.example", "port": 8443, "secure": true, "inner": {"deep": "no"}, "list": [1, 2]})";

TEST_F(MacroFetchTest, OnlyScalarTopLevelItemsBecomeMacros) {
  auto run = Fetch(kMacroDocument, R"("authenticate": false)");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(Expanded(run->workflow(), "{host}|{port}|{secure}"), "h.example|8443|true");
  EXPECT_EQ(Expanded(run->workflow(), "{inner}|{deep}|{list}|{ignored}"), "{inner}|{deep}|{list}|{ignored}")
      << "nested items and the ignored key/value define nothing";
}

TEST_F(MacroFetchTest, AnUnsignedDocumentFailsWhereAuthenticationIsRequired) {
  // Without an "authenticate" argument, authentication is required, so a plain unsigned body fails
  // signature decoding and defines nothing.
  auto run = Fetch(kMacroDocument, "");
  EXPECT_FALSE(run->successful());
  EXPECT_EQ(Errors(*run), "Json_Error_DecodeSignature");
  EXPECT_EQ(Expanded(run->workflow(), "{host}"), "{host}");
}

TEST_F(MacroFetchTest, ASignedDocumentFromATrustedStoreDefinesItsMacros) {
  // The body is signed and "store" names the trusted store. Authentication stays on here, unlike
  // the unsigned test above.
  auto run = Fetch(signer_.Sign(kMacroDocument), R"("store": "docs")");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(Expanded(run->workflow(), "{host}"), "h.example");
}

TEST_F(MacroFetchTest, AFailedFetchFailsTheTask) {
  std::string arguments = R"({"url": ")" + server_->Url("/typed?status=500&body=down") + R"(", "authenticate": false})";
  TaskRun run("Macro", arguments);
  RunToEnd(run);
  EXPECT_FALSE(run.successful());
  EXPECT_EQ(Errors(run), "WebGet_Error_500") << "each attempt's error replaces the one before";
  // The server answers 500 on every attempt. The task logs three retry waits before failing with
  // the last attempt's error.
  EXPECT_EQ(run.Logged("Waiting for retry"), 3);
}

}  // namespace
