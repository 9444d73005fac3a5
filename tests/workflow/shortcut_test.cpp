// Tests of the ShortcutCreate and ShortcutDelete task types, run through the engine: the entry made
// passes desktop-file-validate, the user's desktop folder is the default location, the error ids
// and log lines of every failure, and "ignoreError" letting a workflow go on past a failed create.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/workflow/task-test-support.h"
#include "workflow/shortcut.h"

namespace {

using fstest::ScopedEnvironment;
using tasktest::TaskRun;

// The user's folders live in the test's own home, with no user-dirs.dirs: the desktop folder is
// "<home>/Desktop".
class ShortcutTaskTest : public ::testing::Test {
 protected:
  std::string Desktop() const { return home_.path() + "/Desktop"; }

  interoptest::ScopedServices services_;
  TestTempDir home_;
  TestTempDir folder_;
  ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
  ScopedEnvironment configVariable_{"XDG_CONFIG_HOME", (home_.path() + "/config").c_str()};
};

// The run writes into folder_ rather than the desktop. The checks go by the text of the entry
// made: the Exec line is built from the admin flag, the path and each argument, and the Icon line
// holds the icon location.
TEST_F(ShortcutTaskTest, TheEntryMadeIsAValidDesktopEntry) {
  TaskRun run("ShortcutCreate", R"({"path": "/opt/Tool Box/bin/tool", "name": "Tool Box", "location": ")" +
                                    folder_.path() +
                                    R"(", "arguments": ["--open", "a b", "50%"], "iconLocation": "/opt/tool.png",)"
                                    R"( "iconIndex": 2.9, "runAsAdmin": true})");
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(run.Logged("Creating shortcut - Tool Box - " + folder_.path() + " (admin)"), 1);
  std::string entry = folder_.File("Tool Box.desktop");
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  int status = -1;
  // Both the exit status and the printed output are checked, so a complaint printed with a zero
  // status still fails the test.
  std::string complaints = TestRunProgramOutput({"desktop-file-validate", entry}, &status);
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "");
  std::string text = TestReadFile(entry);
  // Every word of Exec is quoted, which keeps the spaces in "/opt/Tool Box" and "a b" inside one
  // word. "runAsAdmin" puts the pkexec path first, and the "%" of "50%" is written "%%" because a
  // single "%" opens a field code in a desktop entry.
  EXPECT_NE(text.find(R"(Exec="/usr/bin/pkexec" "/opt/Tool Box/bin/tool" "--open" "a b" "50%%")"), std::string::npos)
      << text;
  // The match includes the newline, so the line ends right after the icon path: the iconIndex of
  // 2.9 adds nothing to it.
  EXPECT_NE(text.find("Icon=/opt/tool.png\n"), std::string::npos) << text;
}

TEST_F(ShortcutTaskTest, TheDesktopFolderIsTheDefaultLocation) {
  // No "location" is given, so the entry goes to Desktop(). The logged location ends with "/",
  // which the expected log text includes.
  TaskRun create("ShortcutCreate", R"({"path": "/bin/true", "name": "Plain"})");
  ASSERT_TRUE(create.RunToEnd());
  EXPECT_TRUE(create.successful()) << create.result();
  EXPECT_EQ(create.Logged("Creating shortcut - Plain - " + Desktop() + "/"), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(Desktop() + "/Plain.desktop"));
  // A location longer than the delete's 511 bytes reads as absent: the desktop folder is used.
  std::string longLocation = "/" + std::string(600, 'x');
  // The delete names the same entry but with an oversized location, so finding it in Desktop()
  // shows the long value was dropped rather than used.
  TaskRun remove("ShortcutDelete", R"({"name": "Plain", "location": ")" + longLocation + R"("})");
  ASSERT_TRUE(remove.RunToEnd());
  EXPECT_TRUE(remove.successful()) << remove.result();
  EXPECT_EQ(remove.Logged("Deleting shortcut - Plain - " + Desktop() + "/"), 1);
  EXPECT_FALSE(std::filesystem::exists(Desktop() + "/Plain.desktop"));
}

// "arguments" is a std::string because several cases build it at run time from folder_ paths.
struct ErrorCase {
  const char* label;
  const char* type;
  std::string arguments;
  const char* error;
  const char* logged;
};

TEST_F(ShortcutTaskTest, Errors) {
  // A regular file used as a location, so no entry can be made inside it.
  TestWriteFile(folder_.File("a-file"), "x");
  // A fragment that starts with a comma, appended before the closing brace of a case's arguments.
  const std::string inFolder = R"(, "location": ")" + folder_.path() + "\"";
  const ErrorCase cases[] = {
      {"create without path", "ShortcutCreate", R"({"name": "N"})", "Task_Error_MissingArg",
       "\"path\" argument not defined"},
      {"create without name", "ShortcutCreate", R"({"path": "/bin/true"})", "Task_Error_MissingArg",
       "\"name\" argument not defined"},
      {"create with neither names the path", "ShortcutCreate", R"({})", "Task_Error_MissingArg",
       "\"path\" argument not defined"},
      {"delete without name", "ShortcutDelete", R"({})", "Task_Error_MissingArg", "\"name\" argument not defined"},
      {"create in a folder that is a file", "ShortcutCreate",
       R"({"path": "/bin/true", "name": "N", "location": ")" + folder_.File("a-file") + "\"}", kShortcutErrorCreate,
       "Creating shortcut - N - "},
      {"create under a name that is a path", "ShortcutCreate", R"({"path": "/bin/true", "name": "../N")" + inFolder + "}",
       kShortcutErrorCreate, "Creating shortcut - ../N - "},
      {"delete of a shortcut that is not there", "ShortcutDelete", R"({"name": "Absent")" + inFolder + "}",
       kShortcutErrorDelete, "Deleting shortcut - Absent - "},
      {"arguments too long to read", "ShortcutCreate",
       R"({"path": "/bin/true", "name": "N", "arguments": ")" + std::string(5000, 'a') + "\"" + inFolder + "}",
       "Task_Error_InvalidArg", "Unable to read arguments"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_FALSE(run.successful());
    // The list must hold exactly the one error id, so each failure reports a single error and
    // nothing else.
    EXPECT_EQ(run.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(run.Logged(c.logged), 1);
  }
  // These run after every case: neither the failed creates nor the "../N" name left an entry in
  // folder_ or in its parent.
  EXPECT_FALSE(std::filesystem::exists(folder_.File("N.desktop")));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/../N.desktop"));
}

// The create fails because its location is a file, yet with "ignoreError" the run ends successful
// with no errors and follows "success" on to the "after" entry.
TEST_F(ShortcutTaskTest, IgnoreErrorLetsTheWorkflowGoOn) {
  TestWriteFile(folder_.File("a-file"), "x");
  std::string document = R"({"make": {"type": "ShortcutCreate", "path": "/bin/true", "name": "N", "location": ")" +
                         folder_.File("a-file") + R"(", "ignoreError": true, "success": "after"},)"
                         R"( "after": {"type": "Log", "message": "went on"}})";
  // The document form runs a whole workflow, starting at its "make" entry.
  TaskRun run(TaskRun::Document{document, "make"});
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_TRUE(run.errors().empty()) << run.result();
  EXPECT_EQ(run.Logged("Creating shortcut - N - "), 1);
  EXPECT_EQ(run.Logged("went on"), 1);
}

}  // namespace
