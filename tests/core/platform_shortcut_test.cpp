// Shortcuts as desktop entries: the entry read back by GLib's own parser gives the program and
// every argument unchanged (blanks, quotes, '$', '%', backslashes), the elevator for "run as
// administrator" and the icon; an existing shortcut is replaced whole; names that are not one file
// name, and texts an entry cannot hold, make nothing; removing takes only an entry.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/linux/platform-launch.h"
#include "core/linux/privilegedtask.h"
#include "tests/core/test-support.h"

namespace {

// What ReadEntry found in one desktop file. read is true only when the file parsed and had an Exec
// key, so a missing or unparsable file leaves read false and exec empty.
struct Entry {
  bool read = false;
  std::vector<std::string> exec;
  std::string name;
  std::string icon;
};

// The entry as a desktop reads it: the keys unescaped, the Exec line split into its words.
Entry ReadEntry(const std::string& path) {
  Entry entry;
  GKeyFile* file = g_key_file_new();
  // G_KEY_FILE_NONE with no error out-parameter: a file GLib cannot parse just skips the block,
  // and the Entry comes back with read still false.
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // g_key_file_get_string undoes the key-file escapes such as \s, \n and \\, so the words below
    // are what a desktop would see, not the raw text in the file.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    gchar* icon = g_key_file_get_string(file, "Desktop Entry", "Icon", nullptr);
    std::string line = exec != nullptr ? exec : "";
    // "%%" is the field code of a literal '%'.
    for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
    gchar** words = nullptr;
    // g_shell_parse_argv splits the line by shell quoting rules. On an empty or badly quoted line
    // it returns false, and exec stays empty, so a quoting mistake in the written entry shows up
    // as a mismatch.
    if (g_shell_parse_argv(line.c_str(), nullptr, &words, nullptr)) {
      for (gchar** word = words; *word != nullptr; ++word) entry.exec.emplace_back(*word);
      g_strfreev(words);
    }
    entry.name = name != nullptr ? name : "";
    entry.icon = icon != nullptr ? icon : "";
    // read depends only on Exec. Name and Icon may be absent and still read as "".
    entry.read = exec != nullptr;
    g_free(exec);
    g_free(name);
    g_free(icon);
  }
  g_key_file_free(file);
  return entry;
}

// arguments is the single text handed to Platform_CreateShortcut. words is what a desktop must get
// back after the program path.
struct ArgumentCase {
  const char* label;
  const char* arguments;
  std::vector<std::string> words;
};

TEST(PlatformShortcut, TheEntryStartsTheProgramWithItsArguments) {
  TestCore_Init();
  TestTempDir temp;
  // The program path holds a blank and a '$', so the quoting of the program itself is checked, not
  // only the quoting of the arguments.
  const std::string program = "/opt/My App/bin/run$me";
  // The quotes group the words of the arguments text. The expectations require that '$', '%',
  // backquotes, a double quote inside single quotes, and a backslash inside a word all come back
  // exactly as written.
  const ArgumentCase cases[] = {
      {"none", "", {}},
      {"plain words", "--fast -v", {"--fast", "-v"}},
      {"quoted with a blank", R"("a b" c)", {"a b", "c"}},
      {"shell and field characters", R"("$HOME" 100% `x` 'q"uote' back\slash)",
       {"$HOME", "100%", "`x`", "q\"uote", "back\\slash"}},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case writes the same name into the same folder, so each call also replaces the entry
    // of the case before it.
    ASSERT_TRUE(Platform_CreateShortcut(program.c_str(), c.arguments, 3, temp.path().c_str(), "My App", "", false));
    Entry entry = ReadEntry(temp.File("My App.desktop"));
    ASSERT_TRUE(entry.read);
    // Exec must be the program first, then the words. For "none" that is just {program}.
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(entry.exec, expected);
    EXPECT_EQ(entry.name, "My App");
    EXPECT_EQ(entry.icon, "");
  }
}

TEST(PlatformShortcut, AdministratorIconAndReplacement) {
  TestCore_Init();
  TestTempDir temp;
  // Both calls use the name "Tool". After the second call nothing of /bin/old may remain, since
  // the entry is replaced whole.
  ASSERT_TRUE(Platform_CreateShortcut("/bin/old", "", 0, temp.path().c_str(), "Tool", "", false));
  ASSERT_TRUE(Platform_CreateShortcut("/usr/bin/tool", "--x", 0, temp.path().c_str(), "Tool", "/opt/icons/tool.png",
                                      true));
  Entry entry = ReadEntry(temp.File("Tool.desktop"));
  // With the administrator flag true, the elevator becomes the first word, and the program and its
  // arguments follow it unchanged.
  EXPECT_EQ(entry.exec, (std::vector<std::string>{kPrivilegedTaskDefaultElevator, "/usr/bin/tool", "--x"}));
  EXPECT_EQ(entry.icon, "/opt/icons/tool.png");
  struct stat record {};
  ASSERT_EQ(stat(temp.File("Tool.desktop").c_str(), &record), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared: the
  // entry must be executable.
  EXPECT_EQ(record.st_mode & 0777, 0755u);
  // Nothing of the write is left beside it.
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(temp.path())) files += item.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(PlatformShortcut, AMissingFolderIsMade) {
  TestCore_Init();
  TestTempDir temp;
  // Neither Desktop nor sub exists yet, so the call must create both levels of folder.
  std::string folder = temp.File("Desktop/sub");
  ASSERT_TRUE(Platform_CreateShortcut("/bin/true", "", 0, folder.c_str(), "T", "", false));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/T.desktop"));
}

struct RefusedCase {
  const char* label;
  const char* path;
  const char* arguments;
  const char* name;
  const char* icon;
};

TEST(PlatformShortcut, NothingIsMadeOfWhatAnEntryCannotHold) {
  TestCore_Init();
  TestTempDir temp;
  // Each case has exactly one bad field. A newline in any text could add a key of its own, such as
  // a second Exec line, so every text with one is refused.
  const RefusedCase cases[] = {
      {"a name with a separator", "/bin/true", "", "../escape", ""},
      {"a name with a backslash", "/bin/true", "", "a\\b", ""},
      {"an empty name", "/bin/true", "", "", ""},
      {"a dot name", "/bin/true", "", "..", ""},
      {"a name over two lines", "/bin/true", "", "a\nExec=/bin/evil", ""},
      {"an empty program", "", "", "T", ""},
      {"a program over two lines", "/bin/true\nX=1", "", "T", ""},
      {"arguments over two lines", "/bin/true", "a\nb", "T", ""},
      {"an icon over two lines", "/bin/true", "", "T", "/i.png\nExec=/bin/evil"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Platform_CreateShortcut(c.path, c.arguments, 0, temp.path().c_str(), c.name, c.icon, false));
  }
  // The folder being still empty proves that no refused call left a partial file or a created
  // subfolder behind.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  // "../escape" would have landed beside the temp folder, outside it.
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/../escape.desktop"));
  // A folder that is a file.
  TestWriteFile(temp.File("file"), "x");
  // The target folder cannot be created because a regular file already holds that path.
  EXPECT_FALSE(Platform_CreateShortcut("/bin/true", "", 0, temp.File("file").c_str(), "T", "", false));
}

TEST(PlatformShortcut, RemovingTakesOnlyAnEntry) {
  TestCore_Init();
  TestTempDir temp;
  ASSERT_TRUE(Platform_CreateShortcut("/bin/true", "", 0, temp.path().c_str(), "T", "", false));
  EXPECT_TRUE(Platform_RemoveShortcut(temp.path().c_str(), "T"));
  EXPECT_FALSE(std::filesystem::exists(temp.File("T.desktop")));
  // A second removal finds nothing, so it returns false.
  EXPECT_FALSE(Platform_RemoveShortcut(temp.path().c_str(), "T")) << "already gone";
  // A directory that carries an entry's file name is neither removed nor reported as removed.
  std::filesystem::create_directory(temp.File("D.desktop"));
  EXPECT_FALSE(Platform_RemoveShortcut(temp.path().c_str(), "D"));
  EXPECT_TRUE(std::filesystem::is_directory(temp.File("D.desktop")));
  // A name with a separator is refused on removal, just as it is on creation.
  EXPECT_FALSE(Platform_RemoveShortcut(temp.path().c_str(), "../x"));
}

}  // namespace
