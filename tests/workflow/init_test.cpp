// Tests of the INI task types through real task runs: reads of keys and sections with their
// outcomes and status values, writes checked by Python's configparser (and files configparser
// wrote read back), a new "unicode" file in UTF-16LE with its byte-order mark, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "tests/core/test-support.h"
#include "tests/workflow/document-test-support.h"

namespace {

using docs68::Python;
using docs68::TaskRun;

// Prints every section's items as JSON, keys in file order.
constexpr const char* kDumpIni = R"(
import configparser, json, sys
parser = configparser.RawConfigParser()
parser.optionxform = str
with open(sys.argv[1], encoding=sys.argv[2]) as f:
    parser.read_file(f)
print(json.dumps({s: dict(parser.items(s)) for s in parser.sections()}, sort_keys=True))
)";

// Writes an [app] section with three keys, including a value with a blank inside it, and an empty
// section.
constexpr const char* kWriteIni = R"(
import configparser, sys
parser = configparser.RawConfigParser()
parser.optionxform = str
parser['app'] = {'name': 'Tarnwell Host', 'version': '7.1.46', 'path': '/opt/t w'}
parser['empty'] = {}
# The INI reader takes the text on either side of '=' as it stands, so no blanks around it.
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    parser.write(f, space_around_delimiters=False)
)";

// Each test writes its files with Path and checks runs through TaskRun.
class IniTest : public docs68::DocumentTest {};

TEST_F(IniTest, ReadThreeKeysOneMissingSetsAllAndRunsNotRead) {
  // The file uses CRLF line endings and has a key before any section header.
  TestWriteFile(Path("a.ini"), "top=1\r\n[app]\r\nname=Tarnwell\r\nversion=7.1\r\n");
  TaskRun run("IniRead", R"({"path": ")" + Path("a.ini") +
                             R"(", "section": "app", "keys": ["name", "missing", "version"]})");
  ASSERT_TRUE(run.Run());
  // One missing key makes the whole read notRead. The other keys are still returned, and the
  // missing key appears with an empty value.
  EXPECT_EQ(run.marks(), "notRead");
  EXPECT_EQ(run.errors(), "");
  EXPECT_EQ(run.status(), R"({"name":"Tarnwell","missing":"","version":"7.1"})");
  // The missing key is logged with an empty value after "=".
  EXPECT_EQ(run.Logged("Read value missing = "), 1);
  EXPECT_EQ(run.Logged("Read value name = Tarnwell"), 1);
}

// Values whose keys name credentials are read and written, but never reach the log; a URL's user
// information does not either.
TEST_F(IniTest, CredentialValuesStayOutOfTheLog) {
  TestWriteFile(Path("c.ini"), "[app]\r\npassword=ini-pw1\r\napiKey=ini-k1\r\nmirror=http://u:ini-pw2@m/\r\n");
  TaskRun read("IniRead", R"({"path": ")" + Path("c.ini") +
                              R"(", "section": "app", "keys": ["password", "apiKey", "mirror"]})");
  ASSERT_TRUE(read.Run());
  EXPECT_EQ(read.status(), R"({"password":"ini-pw1","apiKey":"ini-k1","mirror":"http://u:ini-pw2@m/"})");
  EXPECT_EQ(read.Logged("Read value password (value left out)"), 1);
  EXPECT_EQ(read.Logged("Read value apiKey (value left out)"), 1);
  // The user information "u:ini-pw2@" is cut from the logged URL, while the status keeps the full
  // value.
  EXPECT_EQ(read.Logged("Read value mirror = http://m/"), 1);
  // Every secret used here contains "ini-", so a zero count shows that none of them reached the
  // log.
  EXPECT_EQ(read.Logged("ini-"), 0);
  TaskRun write("IniWrite", R"({"path": ")" + Path("w.ini") +
                                R"(", "keyValuePairs": {"password": "ini-pw3", "session_id": "ini-s1", "name": "n"}})");
  ASSERT_TRUE(write.Run());
  EXPECT_EQ(write.Logged("Write value password (value left out)"), 1);
  // session_id is treated as a credential, while name is logged with its value.
  EXPECT_EQ(write.Logged("Write value session_id (value left out)"), 1);
  EXPECT_EQ(write.Logged("Write value name = n"), 1);
  EXPECT_EQ(write.Logged("ini-"), 0);
}

struct ReadCase {
  const char* label;
  const char* arguments;  // after "path"
  // The result sub-actions expected, joined as one string: "read" or "notRead".
  const char* marks;
  // The expected status JSON, keyed by the key that was read.
  const char* status;
};

// A non-empty keys list is used instead of key, while an empty list falls back to key. A key that
// sits inside [app] is not found at the top level. "{this.name}" expands to "step" before lookup,
// and "step" is not in [app].
constexpr ReadCase kReads[] = {
    {"top level key", R"("key": "top")", "read", R"({"top":"1"})"},
    {"section key", R"("section": "app", "key": "name")", "read", R"({"name":"Tarnwell"})"},
    {"keys before key", R"("section": "app", "key": "name", "keys": ["version"])", "read", R"({"version":"7.1"})"},
    {"empty keys list: key", R"("section": "app", "key": "name", "keys": [])", "read", R"({"name":"Tarnwell"})"},
    {"missing section", R"("section": "nothere", "key": "name")", "notRead", R"({"name":""})"},
    {"section key not at top", R"("key": "name")", "notRead", R"({"name":""})"},
    {"expanded key", R"("section": "app", "keys": ["{this.name}"])", "notRead", R"({"step":""})"},
};

TEST_F(IniTest, ReadKeysAndSections) {
  TestWriteFile(Path("a.ini"), "top=1\n[app]\nname=Tarnwell\nversion=7.1\n");
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.label);
    // The case's arguments are spliced in after the path member.
    TaskRun run("IniRead", R"({"path": ")" + Path("a.ini") + "\", " + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), c.marks);
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(run.status(), c.status);
  }
}

TEST_F(IniTest, ReadFailures) {
  struct {
    const char* label;
    std::string arguments;
    const char* errors;
    const char* log;
  } cases[] = {
      {"no path", R"({"key": "a"})", "Task_Error_MissingArg", "\"path\" argument not defined"},
      {"no keys", R"({"path": ")" + Path("a.ini") + R"("})", "Task_Error_MissingArg", "keys/key argument not defined"},
      {"missing file", R"({"path": ")" + Path("none.ini") + R"(", "key": "a"})", "Ini_Error_Open", nullptr},
  };
  // Written only for the "no keys" row. The missing-file row points at none.ini, which is never
  // created.
  TestWriteFile(Path("a.ini"), "a=1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run("IniRead", c.arguments);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), "") << "an error completes without a sub-action";
    EXPECT_EQ(run.errors(), c.errors);
    EXPECT_FALSE(run.successful());
    if (c.log != nullptr) {
      EXPECT_EQ(run.Logged(c.log), 1);
    }
  }
}

TEST_F(IniTest, ReadsWhatConfigparserWrote) {
  bool ok = false;
  // configparser writes without blanks around '=', so the read below sees exactly the same keys
  // and values.
  Python(kWriteIni, {Path("py.ini")}, &ok);
  ASSERT_TRUE(ok);
  TaskRun run("IniRead", R"({"path": ")" + Path("py.ini") + R"(", "section": "app", "keys": ["name", "version", "path"]})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.marks(), "read");
  EXPECT_EQ(run.status(), R"({"name":"Tarnwell Host","version":"7.1.46","path":"/opt/t w"})");
}

TEST_F(IniTest, WriteNewFileReadsBackInConfigparser) {
  TaskRun run("IniWrite", R"({"path": ")" + Path("new.ini") + R"(", "section": "app",
      "keyValuePairs": {"name": "Tarnwell {this.name}", "dotted.key": "one key", "count": 3, "flag": true}})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  EXPECT_TRUE(run.successful());
  EXPECT_EQ(run.marks(), "") << "writes run no result sub-action";
  EXPECT_EQ(run.Logged("Write value name = Tarnwell {this.name}"), 1) << "logged before expansion";
  bool ok = false;
  std::string dumped = Python(kDumpIni, {Path("new.ini"), "utf-8"}, &ok);
  ASSERT_TRUE(ok) << dumped;
  // sort_keys orders the dump alphabetically, and print adds the trailing newline.
  EXPECT_EQ(dumped, R"({"app": {"count": "3", "dotted.key": "one key", "flag": "true", "name": "Tarnwell step"}})"
                    "\n");
}

TEST_F(IniTest, WriteKeepsWhatConfigparserWroteAndAddsTopLevelAndSection) {
  bool ok = false;
  Python(kWriteIni, {Path("py.ini")}, &ok);
  ASSERT_TRUE(ok);
  {
    // Changes an existing key in the file that configparser wrote.
    TaskRun run("IniWrite", R"({"path": ")" + Path("py.ini") + R"(", "section": "app", "key": "version", "value": "8.0"})");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), "");
  }
  {
    // Adds a new section. The dump below shows the untouched keys and the empty section kept.
    TaskRun run("IniWrite", R"({"path": ")" + Path("py.ini") + R"(", "section": "more", "key": "x", "value": "y"})");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), "");
  }
  std::string dumped = Python(kDumpIni, {Path("py.ini"), "utf-8"}, &ok);
  ASSERT_TRUE(ok) << dumped;
  EXPECT_EQ(dumped, R"({"app": {"name": "Tarnwell Host", "path": "/opt/t w", "version": "8.0"}, "empty": {}, )"
                    R"("more": {"x": "y"}})"
                    "\n");
}

// "unicode" asks a new file for a byte-order mark: UTF-16LE with FF FE first. An existing file
// keeps its own encoding.
TEST_F(IniTest, UnicodeNewFileIsUtf16LittleEndianWithMark) {
  std::string path = Path("unicode.ini");
  {
    // The file does not exist yet, so unicode makes the task write it as UTF-16LE with a
    // byte-order mark.
    TaskRun run("IniWrite", R"({"path": ")" + path + R"(", "unicode": true, "section": "s",
        "keyValuePairs": {"greeting": "gr\u00fc\u00df dich \u2713"}})");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), "");
  }
  std::string bytes = TestReadFile(path);
  ASSERT_GE(bytes.size(), 4u);
  // FF FE is the mark, and 5B 00 is '[' as UTF-16LE.
  EXPECT_EQ(TestHex(bytes.substr(0, 4)), "fffe5b00") << "mark, then '[' as UTF-16LE";
  bool ok = false;
  // Python's "utf-16" codec reads the mark and decodes the rest as little-endian.
  std::string dumped = Python(kDumpIni, {path, "utf-16"}, &ok);
  ASSERT_TRUE(ok) << dumped;
  EXPECT_EQ(dumped, "{\"s\": {\"greeting\": \"gr\\u00fc\\u00df dich \\u2713\"}}\n");
  {
    TaskRun read("IniRead", R"({"path": ")" + path + R"(", "section": "s", "key": "greeting"})");
    ASSERT_TRUE(read.Run());
    EXPECT_EQ(read.marks(), "read");
    EXPECT_EQ(read.status(), R"({"greeting":"gr\u00FC\u00DF dich \u2713"})");
  }
  // A second write keeps the file's UTF-16 form.
  {
    // No unicode argument this time, yet the file keeps its mark as UTF-16.
    TaskRun run("IniWrite", R"({"path": ")" + path + R"(", "section": "s", "key": "more", "value": "x"})");
    ASSERT_TRUE(run.Run());
  }
  EXPECT_EQ(TestHex(TestReadFile(path).substr(0, 2)), "fffe");
  dumped = Python(kDumpIni, {path, "utf-16"}, &ok);
  EXPECT_TRUE(ok) << dumped;
}

TEST_F(IniTest, UnicodeOnAnExistingFileRequestsNoMark) {
  std::string path = Path("plain.ini");
  TestWriteFile(path, "[s]\na=1\n");
  // The file already exists in plain text, so unicode adds no mark. The first bytes stay "[s]".
  TaskRun run("IniWrite", R"({"path": ")" + path + R"(", "unicode": true, "section": "s", "key": "b", "value": "2"})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.errors(), "");
  std::string bytes = TestReadFile(path);
  EXPECT_EQ(bytes.substr(0, 3), "[s]") << TestHex(bytes);
  bool ok = false;
  EXPECT_EQ(Python(kDumpIni, {path, "utf-8"}, &ok), R"({"s": {"a": "1", "b": "2"}})" "\n");
}

// Files of "key = value" lines, the common form: the reader keeps the blanks with the key and the
// value, and the writer writes them back, so a write changes its own line and no other.
TEST_F(IniTest, WriteIntoAFileWithBlanksAroundTheEqualsSignKeepsItsOtherLines) {
  std::string path = Path("blanks.ini");
  // Blanks around '=', CRLF endings and blank lines all have to survive the write unchanged.
  const std::string before = "name = Tarnwell\r\n\r\n[app]\r\nversion = 7.1\r\npath = /opt/t w\r\n\r\n";
  struct {
    const char* label;
    const char* arguments;  // after "path"
    std::string after;
  } cases[] = {
      {"a new key", R"("section": "app", "key": "build", "value": "3")",
       "name = Tarnwell\r\n\r\n[app]\r\nversion = 7.1\r\npath = /opt/t w\r\nbuild=3\r\n\r\n"},
      {"a key as the file spells it", R"("section": "app", "keyValuePairs": {"version ": " 8.0"})",
       "name = Tarnwell\r\n\r\n[app]\r\nversion = 8.0\r\npath = /opt/t w\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestWriteFile(path, before);
    TaskRun run("IniWrite", R"({"path": ")" + path + "\", " + c.arguments + "}");
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), "");
    EXPECT_TRUE(run.successful());
    EXPECT_EQ(TestReadFile(path), c.after);
  }
}

TEST_F(IniTest, WriteFailuresLeaveTheFileAsItWas) {
  std::string path = Path("keep.ini");
  const std::string before = "[s]\na=1\n";
  struct {
    const char* label;
    std::string arguments;
    const char* errors;
    const char* log;
  } cases[] = {
      {"no path", R"({"key": "a", "value": "b"})", "Task_Error_MissingArg", "\"path\" argument not defined"},
      {"no pairs", R"({"path": ")" + path + R"(", "key": "a"})", "Task_Error_MissingArg",
       "keyValuePairs/key argument not defined"},
      {"key that would not read back", R"({"path": ")" + path + R"(", "section": "s", "key": "x=y", "value": "1"})",
       "Ini_Error_Save", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestWriteFile(path, before);
    TaskRun run("IniWrite", c.arguments);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.errors(), c.errors);
    EXPECT_FALSE(run.successful());
    if (c.log != nullptr) {
      EXPECT_EQ(run.Logged(c.log), 1);
    }
    EXPECT_EQ(TestReadFile(path), before);
  }
}

}  // namespace
