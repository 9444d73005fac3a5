// Tests of the XML task types through real task runs: writes checked by xmllint and Python's
// ElementTree (attributes, sibling elements, typed texts), refused pairs, and reads from a file
// URL and from the loopback test server.
#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "engine/task.h"
#include "tests/core/test-support.h"
#include "tests/workflow/document-test-support.h"

namespace {

using docs68::Python;
using docs68::TaskRun;

// Every element as path, attributes and text, in document order.
constexpr const char* kDumpXml = R"(
import sys, xml.etree.ElementTree as ET
def walk(e, path):
    p = path + '/' + e.tag
    text = (e.text or '').strip()
    print(p, sorted(e.attrib.items()), repr(text))
    for c in e: walk(c, p)
walk(ET.parse(sys.argv[1]).getroot(), '')
)";

// Fixture for the write tests: Path gives a file in the fixture's directory, and Dump turns a
// written file into text that the expectations compare.
class XMLTest : public docs68::DocumentTest {
 protected:
  // Dump requires xmllint to accept the file with exit code 0, and prints the file's text when it
  // does not. It then runs kDumpXml, which prints one line per element: the path from the root,
  // the attributes sorted as (name, value) pairs, and the stripped text in Python repr, e.g.
  // /config [('version', '2')] ''.
  std::string Dump(const std::string& path) {
    EXPECT_EQ(TestRunProgram({"xmllint", "--noout", path}), 0) << TestReadFile(path);
    bool ok = false;
    std::string text = Python(kDumpXml, {path}, &ok);
    EXPECT_TRUE(ok) << text;
    return text;
  }
};

// Writing an element name that is there as an element adds a sibling; the pairs come from the
// arguments in order, so the second "item" is appended to the list of pairs directly.
TEST_F(XMLTest, AttributesElementsAndSiblings) {
  std::string path = Path("new.xml");
  TaskRun run("XMLWrite", R"({"path": ")" + path + R"(", "keyValuePairs": {
      "config.-version": "2", "config.name": "a < b & {this.name}", "config.count": 3, "config.on": true,
      "config.ratio": 0.5, "config.items.item": "one"}})");
  // The task's argument dictionary is reached after construction but before Run, so whatever is
  // changed here is what the task reads when it starts.
  void* arguments = nullptr;
  Task_GetDictionaryHandle(run.task(), &arguments);
  void* pairs = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs));
  // A JSON object names each key once, so the second config.items.item pair is added to the parsed
  // keyValuePairs. The dump expects 'two' after 'one', so pairs are applied in dictionary order,
  // and an element name already there gets a sibling.
  Dictionary_AddString(pairs, "config.items.item", "two", nullptr);
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  EXPECT_TRUE(run.successful());
  // A key whose last part starts with '-' becomes an attribute, and the number, true and 0.5 are
  // written as their text. The < and & come back as given and xmllint accepted the file, so they
  // were escaped when written. {this.name} is expected to come back as 'step'.
  EXPECT_EQ(Dump(path),
            "/config [('version', '2')] ''\n"
            "/config/name [] 'a < b & step'\n"
            "/config/count [] '3'\n"
            "/config/on [] 'true'\n"
            "/config/ratio [] '0.5'\n"
            "/config/items [] ''\n"
            "/config/items/item [] 'one'\n"
            "/config/items/item [] 'two'\n")
      << "the same element name twice gives two siblings";
}

// An element read back from a file with text only is a value, not an element: writing its name
// replaces the text.
TEST_F(XMLTest, WriteIntoADocumentWithDeclarationKeepsIt) {
  std::string path = Path("doc.xml");
  // The starting file has a declaration, an id of 7 on root, and a text-only element a.
  TestWriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root id=\"7\"><a>old</a></root>\n");
  TaskRun run("XMLWrite", R"({"path": ")" + path + R"(", "keyValuePairs": {"root.a": "new", "root.-id": "8"}})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  // rfind at position 0 checks only that the rewritten file still begins with the declaration.
  EXPECT_EQ(TestReadFile(path).rfind("<?xml", 0), 0u) << TestReadFile(path);
  EXPECT_EQ(Dump(path), "/root [('id', '8')] ''\n/root/a [] 'new'\n");
}

// Each refused case must leave the file byte for byte as before, including the case whose earlier
// pair root.b was valid.
TEST_F(XMLTest, RefusedPairsLeaveTheFileAsItWas) {
  std::string path = Path("keep.xml");
  const std::string before = "<root><a>text</a></root>";
  struct {
    const char* label;
    std::string arguments;
    const char* errors;
  } cases[] = {
      {"second root element", R"("key": "other", "value": "x")", "XML_Error_Write"},
      {"name no parser reads", R"("key": "root.1st", "value": "x")", "XML_Error_Write"},
      {"blank in a name", R"("key": "root.a b", "value": "x")", "XML_Error_Write"},
      {"attribute without an element", R"("key": "-id", "value": "x")", "XML_Error_Write"},
      {"stops at the failing pair", R"("keyValuePairs": {"root.b": "1", "root.a.c": "2", "root.d": "3"})",
       "XML_Error_Write"},
      {"no pairs", R"("value": "x")", "Task_Error_MissingArg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file is rewritten before every case, so one case's outcome cannot carry into the next.
    TestWriteFile(path, before);
    TaskRun run("XMLWrite", R"({"path": ")" + path + "\", " + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    // errors() is compared exactly, so each case must add this one id and no other.
    EXPECT_EQ(run.errors(), c.errors);
    EXPECT_EQ(TestReadFile(path), before);
  }
  // An empty existing file cannot be read, so even a valid key stops with the open error, which is
  // spelled Xml_Error_Open rather than XML_Error_Write.
  TestWriteFile(path, "");
  TaskRun empty("XMLWrite", R"({"path": ")" + path + R"(", "key": "root.a", "value": "x"})");
  ASSERT_TRUE(empty.Run());
  EXPECT_EQ(empty.errors(), "Xml_Error_Open");
}

// Read tests on the fixture that also serves content for TypedUrl.
class XMLFetchTest : public docs68::WebDocumentTest {};

TEST_F(XMLFetchTest, ReadFromAFileAndAUrl) {
  std::string path = Path("read.xml");
  TestWriteFile(path, "<?xml version=\"1.0\"?><config version=\"2\"><name>Tarnwell</name><opt a=\"1\">x</opt></config>");
  {
    TaskRun run("XMLRead", R"({"path": ")" + path + R"(", "authenticate": false,
        "keys": ["config.name", "config.opt", "config.-version"]})");
    // marks() of "read" means the read outcome's Mark task was the only one that ran.
    ASSERT_TRUE(RunWithRetries(run));
    EXPECT_EQ(run.marks(), "read");
    EXPECT_EQ(run.errors(), "");
    // Each key's value lands in the status under the key's last part. An element with attributes
    // becomes an object, with '-'-prefixed attributes and its text under ".text". config.-version
    // appears as "-version".
    EXPECT_EQ(run.status(), R"({"name":"Tarnwell","opt":{"-a":"1",".text":"x"},"-version":"2"})");
  }
  {
    TaskRun run("XMLRead", R"({"url": ")" + TypedUrl("application/xml", "<doc><v>7.1</v></doc>") +
                               R"(", "authenticate": false, "keys": ["doc.v", "doc.w"]})");
    ASSERT_TRUE(RunWithRetries(run));
    // The key doc.w is absent, so the outcome is notRead. The found doc.v is still put in the
    // status, and the missing key is logged exactly once.
    EXPECT_EQ(run.marks(), "notRead");
    EXPECT_EQ(run.status(), R"({"v":"7.1"})");
    EXPECT_EQ(run.Logged("Key not found - doc.w"), 1);
  }
}

// A source that cannot be read runs no outcome sub-action at all, not even notRead.
TEST_F(XMLFetchTest, UnreadableDocumentsAddXmlErrorOpenWithoutSubAction) {
  TestWriteFile(Path("empty.xml"), "");
  struct {
    const char* label;
    std::string arguments;
    const char* error;
  } cases[] = {
      {"empty file", R"({"path": ")" + Path("empty.xml") + R"(", "authenticate": false, "key": "a"})", "Xml_Error_Open"},
      {"missing file", R"({"path": ")" + Path("none.xml") + R"(", "authenticate": false, "key": "a"})",
       "Xml_Error_Open"},
      {"neither url nor path", R"({"key": "a"})", "Task_Error_MissingArg Xml_Error_Open"},
  };
  // errors() is searched rather than compared, because the last case adds two ids.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run("XMLRead", c.arguments);
    ASSERT_TRUE(RunWithRetries(run));
    // By default every outcome name has a Mark task, so an empty list means that none of them ran.
    EXPECT_EQ(run.marks(), "");
    EXPECT_NE(run.errors().find(c.error), std::string::npos) << run.errors();
    EXPECT_FALSE(run.successful());
  }
}

}  // namespace
