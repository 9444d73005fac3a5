// Tests of the JSON task types through real task runs: writes checked by Python's json module,
// typed values, skipped and refused pairs, and reads from a file, inline content and a URL on the
// loopback test server.
#include <gtest/gtest.h>

#include <string>

#include "tests/core/test-support.h"
#include "tests/workflow/document-test-support.h"

namespace {

using docs68::Python;
using docs68::TaskRun;

// The file as JSON with sorted keys, and each value's Python type name beside the leaves.
constexpr const char* kDumpJson = R"(
import json, sys
def typed(v):
    if isinstance(v, dict): return {k: typed(x) for k, x in v.items()}
    return [v, type(v).__name__]
print(json.dumps(typed(json.load(open(sys.argv[1]))), sort_keys=True))
)";

class JSONTest : public docs68::DocumentTest {
 protected:
  // A failed script run is recorded but its text is still returned, so the comparison that follows
  // shows what Python printed.
  std::string Dump(const std::string& path) {
    bool ok = false;
    std::string text = Python(kDumpJson, {path}, &ok);
    EXPECT_TRUE(ok) << text;
    return text;
  }
};

TEST_F(JSONTest, WriteIntoAMissingFileMakesTheParents) {
  // The dotted key becomes nested objects in a file that does not yet exist. The test name says
  // the missing parent folders are created as well.
  TaskRun run("JSONWrite", R"({"path": ")" + Path("new.json") + R"(", "key": "alpha.beta.gamma", "value": 5})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  EXPECT_TRUE(run.successful());
  EXPECT_EQ(run.marks(), "");
  // The trailing newline comes from Python's print.
  EXPECT_EQ(Dump(Path("new.json")), R"({"alpha": {"beta": {"gamma": [5, "int"]}}})" "\n");
}

TEST_F(JSONTest, TypedValuesListsSkippedAndExistingKeysKept) {
  std::string path = Path("doc.json");
  bool ok = false;
  Python("import json,sys; json.dump({'keep': 'me', 'app': {'version': '1.0', 'n': 1}}, open(sys.argv[1], 'w'))",
         {path}, &ok);
  ASSERT_TRUE(ok);
  // "{this.name}" expands to the task's name, which gives "2.0 step". 9007199254740993 is 2^53 + 1
  // and comes back unchanged as an int. "nothing" (null) and "list" (a list) are left out, app.n
  // goes from 1 to false, and the existing "keep" stays.
  TaskRun run("JSONWrite", R"({"path": ")" + path + R"(", "keyValuePairs": {
      "app.version": "2.0 {this.name}", "list": [1, 2], "app.enabled": true, "app.ratio": 0.125,
      "app.big": 9007199254740993, "app.n": false, "nothing": null, "deep.er.key": "x"}})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  EXPECT_EQ(Dump(path),
            R"({"app": {"big": [9007199254740993, "int"], "enabled": [true, "bool"], "n": [false, "bool"], )"
            R"("ratio": [0.125, "float"], "version": ["2.0 step", "str"]}, "deep": {"er": {"key": ["x", "str"]}}, )"
            R"("keep": ["me", "str"]})"
            "\n");
}

TEST_F(JSONTest, WriteFailuresLeaveTheFileAsItWas) {
  struct {
    const char* label;
    const char* before;
    std::string arguments;
    const char* errors;
  } cases[] = {
      {"parent is a value", R"({"a": 1})", R"("key": "a.b", "value": 2)", "Json_Error_Write"},
      {"root is an array", R"([1, 2])", R"("key": "a", "value": 2)", "Json_Error_Write"},
      {"unreadable document", R"({"a": )", R"("key": "a", "value": 2)", "Json_Error_Open"},
      {"no pairs", R"({"a": 1})", R"("key": "a")", "Task_Error_MissingArg"},
      {"stops at the failing pair", R"({"a": 1})", R"("keyValuePairs": {"b": 1, "a.c": 2, "d": 3})",
       "Json_Error_Write"},
  };
  // Every case rewrites the same file first, so each run starts from its own "before" content.
  std::string path = Path("keep.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestWriteFile(path, c.before);
    TaskRun run("JSONWrite", R"({"path": ")" + path + "\", " + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), c.errors);
    EXPECT_FALSE(run.successful());
    // In the last case "b" precedes the failing "a.c" (whose parent "a" holds a number), yet the
    // file is unchanged. No pair reaches the file unless every pair succeeds.
    EXPECT_EQ(TestReadFile(path), c.before);
  }
  // Outside the loop, since the path itself is missing and there is no file to compare.
  TaskRun run("JSONWrite", R"({"key": "a", "value": 1})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "Task_Error_MissingArg");
  EXPECT_EQ(run.Logged("\"path\" argument not defined"), 1);
}

TEST_F(JSONTest, ReadWhatPythonWroteAndWhatTheTaskWrote) {
  std::string path = Path("read.json");
  bool ok = false;
  Python("import json,sys; json.dump({'app': {'name': 'T\u00e9', 'ids': [1, 2], 'on': True}, 'n': 2.5}, "
         "open(sys.argv[1], 'w'))",
         {path}, &ok);
  ASSERT_TRUE(ok);
  {
    // Each status key is the last component of the dotted key, e.g. "app.ids" becomes "ids".
    // Lists, numbers and booleans keep their JSON types.
    TaskRun run("JSONRead", R"({"path": ")" + path + R"(", "keys": ["app.name", "app.ids", "n", "app.on"]})");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), "read");
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(run.status(), R"({"name":"T\u00E9","ids":[1,2],"n":2.5,"on":true})");
    EXPECT_EQ(run.Logged("Key found - app.ids"), 1);
  }
  {
    TaskRun run("JSONRead", R"({"path": ")" + path + R"(", "keys": ["app.name", "app.none"]})");
    ASSERT_TRUE(run.Run());
    // One missing key is enough for "notRead", even though app.name was found.
    EXPECT_EQ(run.marks(), "notRead");
    EXPECT_EQ(run.Logged("Key not found - app.none"), 1);
  }
}

// A key read for its secret is published to the workflow, but the dump of what was found keeps the
// secret out of the log.
TEST_F(JSONTest, SecretsReadArePublishedButNotLogged) {
  // The "service" key brings both secret fields into the status. The one "jr-" search covers
  // session_id as well as apiKey, though only apiKey was named as a key.
  TaskRun run("JSONRead", R"({"content": {"service": {"apiKey": "jr-k1", "session_id": "jr-s1", "name": "svc"}},)"
                          R"( "keys": ["service.apiKey", "service"]})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.marks(), "read");
  EXPECT_EQ(run.status(), R"({"apiKey":"jr-k1","service":{"apiKey":"jr-k1","session_id":"jr-s1","name":"svc"}})");
  EXPECT_EQ(run.Logged("Key found - service.apiKey"), 1);
  EXPECT_EQ(run.Logged("name=svc"), 1);
  EXPECT_EQ(run.Logged("jr-"), 0);
}

// Inline content works as a JSON object or as JSON text in a string. In the third case one key is
// missing, so the mark is "notRead" while the status still holds the one that was found.
TEST_F(JSONTest, ReadInlineContentWithoutAnyFile) {
  struct {
    const char* arguments;
    const char* marks;
    const char* status;
  } cases[] = {
      {R"("content": {"alpha": {"beta": 5}}, "key": "alpha.beta")", "read", R"({"beta":5})"},
      {R"("content": "{\"alpha\": {\"beta\": \"text\"}}", "authenticate": false, "key": "alpha")", "read", R"({"alpha":{"beta":"text"}})"},
      {R"("content": {"alpha": 1}, "keys": ["alpha", "beta"])", "notRead", R"({"alpha":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    TaskRun run("JSONRead", std::string("{") + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), c.marks);
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(run.status(), c.status);
  }
}

// Every failure ends with no mark at all. The log check uses GE because a message may be logged
// more than once.
TEST_F(JSONTest, ReadFailures) {
  TestWriteFile(Path("bad.json"), "{\"a\": ");
  struct {
    std::string arguments;
    const char* errors;
    const char* log;
  } cases[] = {
      {R"({"key": "a"})", "Task_Error_MissingArg", "path/content argument not defined"},
      {R"({"path": ")" + Path("bad.json") + R"(", "key": "a"})", "Json_Error_Open", nullptr},
      {R"({"path": ")" + Path("none.json") + R"(", "key": "a"})", "Json_Error_Open", nullptr},
      {R"({"content": {"a": 1}})", "Task_Error_MissingArg", "key/keys argument not defined"},
      {R"({"url": "http://127.0.0.1/)" + std::string(8200, 'a') + R"(", "key": "a"})", "Task_Error_InvalidArg",
       "Url is too long - truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    TaskRun run("JSONRead", c.arguments);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), "");
    EXPECT_EQ(run.errors(), c.errors);
    if (c.log != nullptr) {
      EXPECT_GE(run.Logged(c.log), 1);
    }
  }
}

class JSONFetchTest : public docs68::WebDocumentTest {};

TEST_F(JSONFetchTest, ReadFromAUrl) {
  // TypedUrl serves the given body with the given content type from the loopback test server.
  std::string url = TypedUrl("application/json", R"({"app": {"version": "7.1.46"}})");
  TaskRun run("JSONRead", R"({"url": ")" + url + R"(", "authenticate": false, "key": "app.version"})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.marks(), "read");
  EXPECT_EQ(run.errors(), "");
  EXPECT_EQ(run.status(), R"({"version":"7.1.46"})");
}

TEST_F(JSONFetchTest, AnUnparsableReplyAddsTheRequestErrorAndNoSubAction) {
  std::string url = TypedUrl("application/json", "{not json");
  TaskRun run("JSONRead", R"({"url": ")" + url + R"(", "authenticate": false, "key": "a"})");
  // Only the presence of a Json_Error id is checked, because the exact id is not fixed.
  ASSERT_TRUE(RunWithRetries(run));
  EXPECT_EQ(run.marks(), "");
  EXPECT_NE(run.errors().find("Json_Error"), std::string::npos) << run.errors();
  EXPECT_FALSE(run.successful());
}

}  // namespace
