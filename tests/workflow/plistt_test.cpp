// Tests of the property-list task types through real task runs: writes checked by Python's
// plistlib and xmllint, reads of what plistlib wrote, typed status values, and refused writes.
#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "engine/task.h"
#include "tests/core/test-support.h"
#include "tests/workflow/document-test-support.h"

namespace {

using docs68::Python;
using docs68::TaskRun;

// The property list's top dict as JSON with each leaf's Python type name.
constexpr const char* kDumpPlist = R"(
import json, plistlib, sys
def typed(v):
    if isinstance(v, dict): return {k: typed(x) for k, x in v.items()}
    if isinstance(v, list): return [typed(x) for x in v]
    return [v, type(v).__name__]
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(typed(plistlib.load(f, fmt=plistlib.FMT_XML)), sort_keys=True))
)";

// Writes a fixed XML property list with str, int, float, bool, nested-dict and list items. Several
// tests use it as an existing file to read or update.
constexpr const char* kWritePlist = R"(
import plistlib, sys
data = {'CFBundleName': 'Tarnwell', 'Count': 42, 'Ratio': 0.5, 'Enabled': True, 'Off': False,
        'Nested': {'Inner': 'deep', 'Level': 2}, 'List': [1, 2]}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(data, f, fmt=plistlib.FMT_XML)
)";

class PlistTest : public docs68::DocumentTest {
 protected:
  std::string Dump(const std::string& path) {
    bool ok = false;
    std::string text = Python(kDumpPlist, {path}, &ok);
    EXPECT_TRUE(ok) << text;
    return text;
  }
  void ExpectWellFormed(const std::string& path) {
    EXPECT_EQ(TestRunProgram({"xmllint", "--noout", path}), 0) << TestReadFile(path);
  }
};

// Workflow documents give every number as a double (a real); a 64-bit integer item, as a document
// reader of integers gives it, is written as an integer.
void SetInt64Pair(TaskRun& run, const char* key, int64_t value) {
  // Replaces the named pair in the task's argument dictionary after construction but before Run.
  // It must be called before run.Run(), and it requires the arguments to contain a keyValuePairs
  // dictionary.
  void* arguments = nullptr;
  Task_GetDictionaryHandle(run.task(), &arguments);
  void* pairs = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs));
  Dictionary_SetInt64ByKey(pairs, key, value);
}

TEST_F(PlistTest, WriteNewFileReadsBackInPlistlib) {
  std::string path = Path("new.plist");
  TaskRun run("PlistWrite", R"({"path": ")" + path + R"(", "keyValuePairs": {
      "Name": "Tarnwell <{this.name}> & co", "Count": 0, "Ratio": 0.25, "Enabled": true, "Seven": 7}})");
  // Count, given as 0 in JSON, becomes the int64 7 and is written as an integer. Seven stays a
  // double and reads back as the float 7.0.
  SetInt64Pair(run, "Count", 7);
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  EXPECT_TRUE(run.successful());
  ExpectWellFormed(path);
  EXPECT_EQ(Dump(path), R"({"Count": [7, "int"], "Enabled": [true, "bool"], "Name": ["Tarnwell <step> & co", "str"], )"
                        R"("Ratio": [0.25, "float"], "Seven": [7.0, "float"]})"
                        "\n");
}

TEST_F(PlistTest, WriteIntoWhatPlistlibWroteRetypesExistingPaths) {
  std::string path = Path("py.plist");
  bool ok = false;
  Python(kWritePlist, {path}, &ok);
  ASSERT_TRUE(ok);
  TaskRun run("PlistWrite", R"({"path": ")" + path + R"(", "keyValuePairs": {
      "Nested.Inner": 0, "Count": "forty-two", "com.example.key": true}})");
  SetInt64Pair(run, "Nested.Inner", 3);
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  ExpectWellFormed(path);
  EXPECT_EQ(Dump(path),
            R"({"CFBundleName": ["Tarnwell", "str"], "Count": ["forty-two", "str"], "Enabled": [true, "bool"], )"
            R"("List": [[1, "int"], [2, "int"]], "Nested": {"Inner": [3, "int"], "Level": [2, "int"]}, )"
            R"("Off": [false, "bool"], "Ratio": [0.5, "float"], "com.example.key": [true, "bool"]})"
            "\n")
      << "a new dotted key is one top-level key";
}

TEST_F(PlistTest, ReadTypedValuesOfWhatPlistlibWrote) {
  std::string path = Path("py.plist");
  bool ok = false;
  Python(kWritePlist, {path}, &ok);
  ASSERT_TRUE(ok);
  {
    TaskRun run("PlistRead", R"({"path": ")" + path + R"(",
        "keys": ["CFBundleName", "Count", "Ratio", "Enabled", "Off", "Nested.Inner"]})");
    ASSERT_TRUE(run.Run());
    // All six keys were found, so the run gets the "read" mark. Nested.Inner resolves the dotted
    // path into the nested dict.
    EXPECT_EQ(run.marks(), "read");
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(run.status(), R"({"CFBundleName":"Tarnwell","Count":42,"Ratio":0.5,"Enabled":true,"Off":false,)"
                            R"("Nested.Inner":"deep"})");
    // Bools log as "name (true)", while other values log as name=value.
    EXPECT_EQ(run.Logged("Key found - Count=42"), 1);
    EXPECT_EQ(run.Logged("Key found - Enabled (true)"), 1);
    EXPECT_EQ(run.Logged("Key found - CFBundleName=Tarnwell"), 1);
  }
  {
    // "key" wins over "keys"; a container is no value.
    TaskRun run("PlistRead", R"({"path": ")" + path + R"(", "key": "Nested", "keys": ["Count"]})");
    ASSERT_TRUE(run.Run());
    // With "key" given, "keys" is ignored. Nested is a dict, so nothing is read and the run gets
    // the "notRead" mark.
    EXPECT_EQ(run.marks(), "notRead");
    EXPECT_EQ(run.status(), "") << "nothing published";
  }
  {
    TaskRun run("PlistRead", R"({"path": ")" + path + R"(", "keys": ["Count", "Missing"]})");
    ASSERT_TRUE(run.Run());
    // One missing key is enough for "notRead", even though Count exists.
    EXPECT_EQ(run.marks(), "notRead");
    EXPECT_EQ(run.Logged("Key not found - Missing"), 1);
  }
}

TEST_F(PlistTest, WriteFailuresSaveNothing) {
  std::string path = Path("keep.plist");
  bool ok = false;
  Python(kWritePlist, {path}, &ok);
  ASSERT_TRUE(ok);
  const std::string before = TestReadFile(path);
  struct {
    const char* label;
    std::string arguments;
    const char* errors;
  } cases[] = {
      {"list value", R"("keyValuePairs": {"Count": 1, "List": [3]})", "Plist_Error_Write"},
      {"null value", R"("key": "Count", "value": null)", "Plist_Error_Write"},
      {"no pairs", R"("value": 1)", "Task_Error_MissingArg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run("PlistWrite", R"({"path": ")" + path + "\", " + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), c.errors);
    // A failed write leaves the existing file byte for byte as it was.
    EXPECT_EQ(TestReadFile(path), before);
  }
  TestWriteFile(Path("array.plist"),
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>");
  TaskRun array("PlistWrite", R"({"path": ")" + Path("array.plist") + R"(", "key": "a", "value": 1})");
  ASSERT_TRUE(array.Run());
  EXPECT_EQ(array.errors(), "Plist_Error_Write") << "an array at the top has no keys";
  TaskRun missing("PlistWrite", R"({"path": ")" + Path("none.plist") + R"(", "key": "a", "value": [1]})");
  ASSERT_TRUE(missing.Run());
  EXPECT_EQ(missing.errors(), "Plist_Error_Write");
  EXPECT_EQ(TestReadFile(Path("none.plist")), "") << "nothing saved";
}

// The date element holds text that is not a date, so bad.plist fails to open just like a file that
// is not there.
TEST_F(PlistTest, ReadFailures) {
  TestWriteFile(Path("bad.plist"), "<plist><dict><key>a</key><date>x</date></dict></plist>");
  struct {
    std::string arguments;
    const char* errors;
  } cases[] = {
      {R"({"key": "a"})", "Task_Error_MissingArg"},
      {R"({"path": ")" + Path("none.plist") + R"(", "key": "a"})", "Plist_Error_Open"},
      {R"({"path": ")" + Path("bad.plist") + R"(", "key": "a"})", "Plist_Error_Open"},
      {R"({"path": ")" + Path("bad.plist") + R"("})", "Plist_Error_Open Task_Error_MissingArg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    TaskRun run("PlistRead", c.arguments);
    ASSERT_TRUE(run.Run());
    // An empty mark means neither "read" nor "notRead" is set when the task fails.
    EXPECT_EQ(run.marks(), "");
    EXPECT_EQ(run.errors(), c.errors);
  }
}

}  // namespace
