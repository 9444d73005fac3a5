// Tests of the special paths (XDG directories, console user's home, temporary folders) under a
// controlled environment, and of the module paths of the running test program.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::ScopedEnvironment;

// Fills the buffer with "unchanged" first. On failure it returns "(false:" plus whatever the
// buffer then holds plus ")", so "(false:)" means the call failed and left an empty string.
std::string SpecialPath(int32_t type) {
  char buffer[kPathMaxSize] = "unchanged";
  if (!Platform_GetSpecialPath(type, buffer, sizeof(buffer))) return "(false:" + std::string(buffer) + ")";
  return buffer;
}

// Reads the /proc/self/exe link, giving the absolute path of the running test binary.
std::string ExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Every variable the special paths read is set (or cleared) for the test; nobody is at the console.
class PlatformPaths : public ::testing::Test {
 protected:
  // Creates the config folder, because XdgVariablesAndUserDirs writes user-dirs.dirs into it. The
  // seat lookup is only pointed at a path in the temporary directory here, so that file stays
  // absent until WriteSeat is called.
  void SetUp() override {
    TestCore_Init();
    std::filesystem::create_directories(home_ + "/config");
    Platform_SetConsoleSeatFile(seatFile_.c_str());
  }
  // Points the seat lookup back at the system file, so tests outside this fixture do not read a
  // temporary file that is gone.
  void TearDown() override { Platform_SetConsoleSeatFile("/run/systemd/seats/seat0"); }

  // std::ofstream truncates the file, so each call replaces the whole seat file rather than adding
  // to it.
  void WriteSeat(const std::string& text) { std::ofstream(seatFile_) << text; }

  // Members are initialised in declaration order. temp_ must precede home_ and seatFile_, which
  // build on its path, and home_ must precede the environment members that read it; they are
  // destroyed in reverse order.
  TestTempDir temp_;
  std::string home_ = temp_.path() + "/home";
  std::string seatFile_ = temp_.path() + "/seat0";
  ScopedEnvironment homeVariable_{"HOME", home_.c_str()};
  ScopedEnvironment configHome_{"XDG_CONFIG_HOME", (home_ + "/config").c_str()};
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", nullptr};
  ScopedEnvironment dataDirs_{"XDG_DATA_DIRS", nullptr};
  ScopedEnvironment stateHome_{"XDG_STATE_HOME", nullptr};
  ScopedEnvironment runtimeDir_{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnvironment tmpDir_{"TMPDIR", nullptr};
};

// No user-dirs.dirs exists and XDG_DATA_HOME, XDG_DATA_DIRS and TMPDIR are cleared, so each type
// gets its default under HOME or a fixed folder, always with a trailing slash.
TEST_F(PlatformPaths, FixedAndHomeBasedDirectories) {
  struct Case {
    int32_t type;
    std::string expected;
  };
  const Case cases[] = {
      {kSpecialPathUserStartMenu, "/opt/"},
      {kSpecialPathProgramFiles64, "/opt/"},
      {kSpecialPathUserHome, home_ + "/"},
      {kSpecialPathUserDocuments, home_ + "/Documents/"},
      {kSpecialPathUserDesktop, home_ + "/Desktop/"},
      {kSpecialPathCommonDesktop, home_ + "/Desktop/"},
      {kSpecialPathUserDownloads, home_ + "/Downloads/"},
      {kSpecialPathUserAppData, home_ + "/.local/share/"},
      {kSpecialPathUserAppDataRoaming, home_ + "/.local/share/"},
      {kSpecialPathUserAppDataLow, home_ + "/.local/share/"},
      {kSpecialPathCommonAppData, "/usr/local/share/"},
      {kSpecialPathTemp, "/tmp/"},
      {kSpecialPathPipePath, "/tmp/"},
      {kSpecialPathAdminTemp, "/var/run/"},
      {kSpecialPathSystemDirectory, "/usr/"},
      {kSpecialPathSystemDrive, "/"},
  };
  for (const Case& c : cases) {
    // Adds the type number to any failure message, since otherwise a failing loop iteration cannot
    // be told apart from the others.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(SpecialPath(c.type), c.expected);
  }
}

TEST_F(PlatformPaths, XdgVariablesAndUserDirs) {
  // The file covers three line forms: $HOME is expanded, an absolute path is used as given, and a
  // relative path is ignored. That is why Downloads later falls back to home_/Downloads/.
  std::ofstream(home_ + "/config/user-dirs.dirs")
      << "# written by a test\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
      << "XDG_DOWNLOAD_DIR=\"relative/ignored\"\n";
  ScopedEnvironment dataHome("XDG_DATA_HOME", "/data/home");
  // The relative first entry is skipped, so common app data becomes the first absolute entry,
  // /shared/one/.
  ScopedEnvironment dataDirs("XDG_DATA_DIRS", "relative:/shared/one:/shared/two");
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(SpecialPath(kSpecialPathUserDesktop), home_ + "/Schreibtisch/");
  EXPECT_EQ(SpecialPath(kSpecialPathUserDocuments), "/srv/docs/");
  EXPECT_EQ(SpecialPath(kSpecialPathUserDownloads), home_ + "/Downloads/");
  EXPECT_EQ(SpecialPath(kSpecialPathUserAppData), "/data/home/");
  EXPECT_EQ(SpecialPath(kSpecialPathCommonAppData), "/shared/one/");
  // With XDG_RUNTIME_DIR set, the temporary path is that folder rather than /tmp/.
  EXPECT_EQ(SpecialPath(kSpecialPathTemp), "/run/user/4242/");
}

TEST_F(PlatformPaths, TemporaryDirectoryOrder) {
  char buffer[kPathMaxSize];
  {
    // A TMPDIR given without a trailing slash comes back with one appended.
    ScopedEnvironment tmp("TMPDIR", "/var/tmp/mine");
    EXPECT_TRUE(Platform_GetTempDirectory(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "/var/tmp/mine/");
    // A runtime folder that already ends in a slash gets no second one. The pipe folder takes it
    // here even though TMPDIR is still set.
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/7/");
    EXPECT_TRUE(Platform_GetPipeDirectory(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "/run/user/7/");
  }
  // A null buffer makes this call return false; it does not abort.
  EXPECT_FALSE(Platform_GetPipeDirectory(nullptr, 10));
  char small[4] = "xyz";
  // "/tmp/" needs 6 bytes, so a 4-byte buffer fails. The buffer is emptied rather than left as
  // "xyz" or truncated.
  EXPECT_FALSE(Platform_GetTempDirectory(small, sizeof(small)));
  EXPECT_STREQ(small, "");
  // Another user without a session of their own shares the system folder.
  EXPECT_TRUE(Platform_GetTempDirectoryInt(65534, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/tmp/");
}

TEST_F(PlatformPaths, ConsoleUserHome) {
  // The test needs an account entry for uid 65534, and stops here if the machine has none.
  struct passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  // The expected home is the pw_dir of uid 65534's account entry, not HOME; the other lines in the
  // file do not change that.
  WriteSeat("# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=65534\n");
  EXPECT_EQ(SpecialPath(kSpecialPathUserHome), std::string(nobody->pw_dir) + "/");
  // '~' goes to the console user's home, whoever runs the process.
  char resolved[kPathMaxSize];
  Path_Resolve("~/x", resolved, sizeof(resolved));
  EXPECT_EQ(std::string(resolved), std::string(nobody->pw_dir) + "/x");

  // When the console uid is the process's own, the HOME variable is used, so home_ is expected.
  WriteSeat("ACTIVE_UID=" + std::to_string(getuid()) + "\n");
  EXPECT_EQ(SpecialPath(kSpecialPathUserHome), home_ + "/");

  // For ACTIVE_UID=4000000000 the call fails with an empty buffer; it does not fall back to HOME.
  WriteSeat("ACTIVE_UID=4000000000\n");
  EXPECT_EQ(SpecialPath(kSpecialPathUserHome), "(false:)");

  // A seat file without an ACTIVE_UID line leads back to HOME.
  WriteSeat("ACTIVE=\n");
  EXPECT_EQ(SpecialPath(kSpecialPathUserHome), home_ + "/");
}

TEST_F(PlatformPaths, HomeFromAccountWithoutHomeVariable) {
  // With HOME cleared, the home comes from the process's account entry. A slash is appended only
  // when pw_dir lacks one.
  ScopedEnvironment noHome("HOME", nullptr);
  struct passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  std::string expected = self->pw_dir;
  if (expected.back() != '/') expected += "/";
  EXPECT_EQ(SpecialPath(kSpecialPathUserHome), expected);
}

TEST_F(PlatformPaths, WorkingDirectory) {
  char saved[kPathMaxSize];
  // The working directory is process-wide, so it is saved here and restored at the end to keep it
  // from leaking into later tests.
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  std::filesystem::create_directories(home_ + "/work");
  // "~" expands to the console user's home; with no seat file written that is HOME, so
  // home_/work/.
  EXPECT_TRUE(Platform_SetCurrentDirectory("~/work/"));
  EXPECT_EQ(SpecialPath(kSpecialPathWorkingDirectory), home_ + "/work/");
  char current[kPathMaxSize];
  EXPECT_TRUE(Platform_GetCurrentDirectory(current, sizeof(current)));
  EXPECT_EQ(std::string(current), home_ + "/work/");
  // A folder that does not exist makes the change fail and return false.
  EXPECT_FALSE(Platform_SetCurrentDirectory("~/missing"));
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PlatformPaths, ModulePaths) {
  std::string executable = ExecutablePath();
  // Keeps the trailing slash: for /x/y/test the directory is /x/y/.
  std::string directory = executable.substr(0, executable.rfind('/') + 1);
  EXPECT_EQ(SpecialPath(kSpecialPathModulePath), executable);
  EXPECT_EQ(SpecialPath(kSpecialPathModuleDirectory), directory);
  // The core is linked into the test program, so its image is the program itself.
  EXPECT_EQ(SpecialPath(kSpecialPathModuleDllPath), executable);
  EXPECT_EQ(SpecialPath(kSpecialPathModuleDllDirectory), directory);
  // A program outside an application bundle is its own folder.
  EXPECT_EQ(SpecialPath(kSpecialPathModuleAppPath), directory.substr(0, directory.size() - 1));
  EXPECT_EQ(SpecialPath(kSpecialPathModuleAppDirectory), directory);
  char buffer[kPathMaxSize];
  // For this pointer value the lookup returns false and empties the buffer.
  EXPECT_FALSE(Platform_GetModuleFilename(reinterpret_cast<void*>(0x1234), buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  // The path comes back unchanged.
  EXPECT_TRUE(Platform_GetLongPath("/a/b", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/a/b");
}

TEST_F(PlatformPaths, LoadedLibraryModuleFilename) {
  // Assumes libz.so.1 is installed. RTLD_LOCAL keeps its symbols out of the global lookup scope.
  void* library = dlopen("libz.so.1", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  char buffer[kPathMaxSize];
  EXPECT_TRUE(Platform_GetModuleFilename(library, buffer, sizeof(buffer)));
  // Only the file name is checked, since the install folder differs between systems; the buffer is
  // printed on failure.
  EXPECT_NE(std::string(buffer).find("libz.so"), std::string::npos) << buffer;
  char directory[kPathMaxSize];
  EXPECT_TRUE(Platform_GetModuleDirectory(library, directory, sizeof(directory)));
  std::string expected(buffer);
  EXPECT_EQ(std::string(directory), expected.substr(0, expected.rfind('/') + 1));
  char tooSmall[4];
  // The library path cannot fit in 4 bytes, so the call fails.
  EXPECT_FALSE(Platform_GetModuleFilename(library, tooSmall, sizeof(tooSmall)));
  dlclose(library);
}

// Writes a fixed folder, which snprintf truncates to size, and reports success every time.
bool LogDirectoryOverride(char* buffer, int32_t size) {
  snprintf(buffer, static_cast<size_t>(size), "/override/logs/");
  return true;
}

TEST_F(PlatformPaths, AppLogDirectory) {
  // Log folders are named after the executable's file name without its extension.
  std::string name = std::filesystem::path(ExecutablePath()).stem().string();
  char buffer[kPathMaxSize];
  EXPECT_TRUE(Platform_GetAppLogDirectory(buffer, sizeof(buffer)));
  // With XDG_STATE_HOME cleared, the default is HOME/.local/state/<name>/.
  EXPECT_EQ(std::string(buffer), home_ + "/.local/state/" + name + "/");
  {
    ScopedEnvironment state("XDG_STATE_HOME", "/state/here");
    // A null module gives the application's log folder, here under XDG_STATE_HOME.
    EXPECT_TRUE(Platform_GetModuleLogDirectory(nullptr, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), "/state/here/" + name + "/");
  }
  // Installing an override returns the function it replaces, at first
  // Platform_GetAppLogDirectoryBase. It is kept so the last line can restore it; otherwise later
  // tests would get /override/logs/.
  PlatformAppLogDirectoryFunction previous = Platform_SetAppLogDirectoryOverride(LogDirectoryOverride);
  EXPECT_EQ(previous, &Platform_GetAppLogDirectoryBase);
  // Passing nullptr returns the installed override and, as the next call shows, leaves it in
  // place.
  EXPECT_EQ(Platform_SetAppLogDirectoryOverride(nullptr), &LogDirectoryOverride);
  EXPECT_TRUE(Platform_GetAppLogDirectory(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/override/logs/");
  Platform_SetAppLogDirectoryOverride(previous);
}

TEST(PlatformPathsDeathTest, UnsupportedTypesAbort) {
  char buffer[kPathMaxSize];
  // EXPECT_DEATH runs each call in a child process. Types 26 and 0 abort with a message naming the
  // type.
  EXPECT_DEATH(Platform_GetSpecialPath(26, buffer, sizeof(buffer)), "Unsupported directory \\[type: 26\\]");
  EXPECT_DEATH(Platform_GetSpecialPath(0, buffer, sizeof(buffer)), "Unsupported directory \\[type: 0\\]");
  EXPECT_DEATH(Platform_GetModuleFilename(nullptr, nullptr, 10), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetModuleLogDirectory(nullptr, nullptr, 10), "Pointer is NULL");
  EXPECT_FALSE(Platform_GetSpecialPath(5, nullptr, 10));
}

// The test runs a copy of this program placed in Name.app/Contents/MacOS; inside that copy
// (marked by TARNWELL_BUNDLE_PROBE) it only prints the bundle path the copy sees.
TEST(PlatformPathsBundle, ApplicationBundleIsRecognised) {
  // In the child copy, the test only prints the app path in a marked form that the parent searches
  // for, then returns.
  if (getenv("TARNWELL_BUNDLE_PROBE") != nullptr) {
    char buffer[kPathMaxSize];
    ASSERT_TRUE(Platform_GetSpecialPath(kSpecialPathModuleAppPath, buffer, sizeof(buffer)));
    printf("BUNDLE[%s]\n", buffer);
    return;
  }
  TestTempDir temp;
  std::string bundle = temp.path() + "/Tool.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  // A minimal Info.plist; its presence is what makes Tool.app count as a bundle.
  std::ofstream(bundle + "/Contents/Info.plist") << "<plist version=\"1.0\"><dict/></plist>\n";
  std::string copy = bundle + "/Contents/MacOS/tool";
  std::filesystem::copy_file(ExecutablePath(), copy);
  // Adds the owner execute bit so the copy can be run.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // Runs only this test in the copy with the probe variable set. 2>&1 merges stderr so all output
  // reaches the pipe.
  std::string command =
      "TARNWELL_BUNDLE_PROBE=1 '" + copy + "' --gtest_filter=PlatformPathsBundle.ApplicationBundleIsRecognised 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  pclose(pipe);
  // With Info.plist present, the app path is the Tool.app folder.
  EXPECT_NE(output.find("BUNDLE[" + bundle + "]"), std::string::npos) << output;

  // Without the information list the folder is not a bundle: the program's own folder is.
  std::filesystem::remove(bundle + "/Contents/Info.plist");
  pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  output.clear();
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  pclose(pipe);
  // Without Info.plist, the app path is the copy's own folder with no trailing slash.
  EXPECT_NE(output.find("BUNDLE[" + bundle + "/Contents/MacOS]"), std::string::npos) << output;
}

}  // namespace
