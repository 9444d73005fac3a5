// Tests of the path texts: normalising, resolving '~', taking paths apart, comparing, file URLs,
// the path macros, and directory creation with missing parents.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::ScopedEnvironment;

// One Path_Fix case: the label that SCOPED_TRACE prints, the input text, the flags passed through
// unchanged, and the text the buffer must hold afterwards.
struct FixCase {
  const char* label;
  const char* input;
  uint32_t flags;
  const char* expected;
};

// The table pins down how parent segments behave. A relative path loses whatever a '..' cannot
// remove: "a/b/../../.." drops b, then a, then has nothing left, so the result is "". An absolute
// path stops at the root instead, so "/a/b/../../.." gives "/". In the rows with flags 4 and 5,
// leading '..' groups are kept. A '..' past them adds another group, so "../a/../../b" gives
// "../../b".
constexpr FixCase kFixCases[] = {
    {"backslashes become slashes", "a\\b\\c", 1, "a/b/c"},
    {"dot segment inside", "/a/./b", 1, "/a/b"},
    {"trailing separator removed", "/a/b/", 1, "/a/b"},
    {"root stays root", "/", 1, "/"},
    {"root stays root without flags", "/", 0, "/"},
    {"separator runs fold", "a//b///c", 1, "a/b/c"},
    {"leading double separator folds", "//server/share", 1, "/server/share"},
    {"relative dot segment", "a/./b", 1, "a/b"},
    {"absolute leading dot segment keeps root", "/./a", 1, "/a"},
    {"leading dot slash dropped", "./a", 1, "a"},
    {"lone dot stays", ".", 1, "."},
    {"root dot stays", "/.", 1, "/."},
    {"trailing dot dropped", "a/.", 0, "a/"},
    {"trailing dot then separator removed", "a/.", 1, "a"},
    {"two parents", "a/b/c/../../d", 1, "a/d"},
    {"parent at end", "/a/b/..", 1, "/a"},
    {"parent then separator", "/a/b/../", 0, "/a/"},
    {"parent in the middle", "x/a/../b", 1, "x/b"},
    {"absolute parent keeps root", "/a/../b", 1, "/b"},
    {"relative parent to nothing", "a/../b", 1, "b"},
    {"leading parents dropped", "../../x", 1, "x"},
    {"above the root stays at the root", "/a/b/../../..", 1, "/"},
    {"absolute lone parent", "/..", 1, "/"},
    {"parents past the start", "a/b/../../..", 1, ""},
    {"no separator appears after parents", "a/../..//b", 1, "b"},
    {"dot names are names", ".b", 1, ".b"},
    {"two-dot names are names", "..b", 1, "..b"},
    {"three dots are a name", "...", 1, "..."},
    {"dot-dot prefix of a name", "a/..b/c", 1, "a/..b/c"},
    {"trailing added", "x", 2, "x/"},
    {"trailing after absolute parent", "/..", 2, "/"},
    {"dot gets a trailing separator", ".", 2, "./"},
    {"empty stays empty", "", 2, ""},
    {"parent step leaves a trailing separator", "a/b/..", 2, "a/"},
    {"relative to nothing gets dot slash", "..", 2, "./"},
    {"one trailing separator only", "a//", 2, "a/"},
    {"backslashes kept with 9", "a\\b", 9, "a\\b"},
    {"runs fold with 9", "a//b", 9, "a/b"},
    {"kept parent group", "../a/../b", 4, "../b"},
    {"kept parent groups", "../../x", 4, "../../x"},
    {"parent above kept groups adds a group", "../a/../../b", 4, "../../b"},
    {"lone parent after kept group", "../..", 5, "../.."},
};

// Each input is copied into a fresh kPathMaxSize buffer because Path_Fix rewrites the text in
// place; strcpy needs every table input to be shorter than that buffer.
TEST(PathFix, Cases) {
  for (const FixCase& c : kFixCases) {
    SCOPED_TRACE(c.label);
    char buffer[kPathMaxSize];
    strcpy(buffer, c.input);
    // Every table entry must succeed, so a row is checked only through the buffer's contents.
    EXPECT_TRUE(Path_Fix(buffer, sizeof(buffer), c.flags));
    EXPECT_STREQ(buffer, c.expected);
  }
}

// A size of 0 returns false and leaves the text alone. A size of 4 succeeds and cuts "abcdef" to
// three characters and a terminator.
TEST(PathFix, SizeLimits) {
  char buffer[16] = "abcdef";
  EXPECT_FALSE(Path_Fix(buffer, 0, 1));
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_TRUE(Path_Fix(buffer, 4, 1));
  EXPECT_STREQ(buffer, "abc");
  // Nothing is written before the start of the buffer, whatever the parents ask for.
  char guarded[32] = "XXXXa/b/../../..";
  EXPECT_TRUE(Path_Fix(guarded + 4, sizeof(guarded) - 4, 1));
  EXPECT_STREQ(guarded + 4, "");
  EXPECT_EQ(std::string(guarded, 4), "XXXX");
}

TEST(PathFix, FixSlash) {
  char buffer[kPathMaxSize] = "a/b";
  EXPECT_TRUE(Path_FixSlash(buffer, sizeof(buffer), true));
  EXPECT_STREQ(buffer, "a/b/");
  EXPECT_TRUE(Path_FixSlash(buffer, sizeof(buffer), false));
  EXPECT_STREQ(buffer, "a/b");
}

// EXPECT_DEATH runs each call in a child process and matches the abort message as a regular
// expression.
TEST(PathFixDeathTest, NullPathAborts) {
  EXPECT_DEATH(Path_Fix(nullptr, 10, 1), "Pointer is NULL");
  char out[8];
  EXPECT_DEATH(Path_Resolve(nullptr, out, sizeof(out)), "Pointer is NULL");
}

// Runs with a home of our own and no console user, so '~' is predictable.
class PathResolve : public ::testing::Test {
 protected:
  // The console seat file is pointed at a name in the temporary directory that this fixture never
  // creates, so no console user is found and '~' expands from HOME.
  void SetUp() override {
    TestCore_Init();
    Platform_SetConsoleSeatFile((temp_.path() + "/no-seat").c_str());
  }
  // Puts the seat file back to the systemd seat0 path after each test.
  void TearDown() override { Platform_SetConsoleSeatFile("/run/systemd/seats/seat0"); }
  // Members are initialised in declaration order. temp_ exists before home_ reads its path, and
  // home_ exists before homeVariable_ takes its c_str().
  TestTempDir temp_;
  std::string home_ = temp_.path() + "/home";
  ScopedEnvironment homeVariable_{"HOME", home_.c_str()};
};

TEST_F(PathResolve, Cases) {
  struct Case {
    const char* input;
    std::string expected;
  };
  // A name right after the tilde ("~x") goes below the home directory. Backslashes become slashes
  // after the expansion, and a trailing separator survives ("~/Docs/").
  const Case cases[] = {
      {"~/Docs/", home_ + "/Docs/"},
      {"~/Docs", home_ + "/Docs"},
      {"~", home_},
      {"~x", home_ + "/x"},
      {"~\\a\\b", home_ + "/a/b"},
      {"a\\b/", "a/b/"},
      {"/a//b/../c", "/a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    char out[kPathMaxSize];
    EXPECT_TRUE(Path_Resolve(c.input, out, sizeof(out)));
    EXPECT_EQ(std::string(out), c.expected);
  }
}

// A result longer than the buffer is cut and still reported as success. The 8 bytes hold 7
// characters and a terminator, "/abcdef".
TEST_F(PathResolve, CutToBuffer) {
  char out[8];
  EXPECT_TRUE(Path_Resolve("/abcdefghij", out, sizeof(out)));
  EXPECT_STREQ(out, "/abcdef");
}

struct ParseCase {
  const char* path;
  bool filenameResult;
  const char* filename;
  const char* directory;
  const char* withoutExtension;
  const char* extension;
  const char* extensionWithDot;
};

// ':' counts as a separator ("vol:" is the directory). A dot inside a directory name is no
// extension ("dir.d/file"). Only the last dot counts ("a.tar.gz" gives "gz" and title "a.tar"). A
// name that starts with a dot is all extension, with an empty title.
constexpr ParseCase kParseCases[] = {
    {"/a/b/c.txt", true, "c.txt", "/a/b/", "c", "txt", ".txt"},
    {"c.txt", true, "c.txt", "", "c", "txt", ".txt"},
    {"a.tar.gz", true, "a.tar.gz", "", "a.tar", "gz", ".gz"},
    {".profile", true, ".profile", "", "", "profile", ".profile"},
    {"vol:name", true, "name", "vol:", "name", "", ""},
    {"/a/", false, "", "/a/", "", "", ""},
    {"dir.d/file", true, "file", "dir.d/", "file", "", ""},
    {"a\\b.x", true, "b.x", "a\\", "b", "x", ".x"},
};

TEST(PathParse, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.path);
    // out is reused for every call and starts as "unchanged". Each expected value is checked, so
    // every call must overwrite it, even when the result is empty or Path_ParseFilename returns
    // false ("/a/").
    char out[kPathMaxSize] = "unchanged";
    EXPECT_EQ(Path_ParseFilename(c.path, out, sizeof(out)), c.filenameResult);
    EXPECT_STREQ(out, c.filename);
    EXPECT_TRUE(Path_ParseDirectory(c.path, out, sizeof(out)));
    EXPECT_STREQ(out, c.directory);
    // The return value of this call is not checked; only the text it writes is.
    Path_ParseFilenameWithoutExtension(c.path, out, sizeof(out));
    EXPECT_STREQ(out, c.withoutExtension);
    EXPECT_TRUE(Path_ParseExtension(c.path, false, out, sizeof(out)));
    EXPECT_STREQ(out, c.extension);
    EXPECT_TRUE(Path_ParseExtension(c.path, true, out, sizeof(out)));
    EXPECT_STREQ(out, c.extensionWithDot);
  }
}

// The pointer variants return positions inside the caller's string. In "a.b.x" the extension
// without its dot starts at offset 4, and with its dot at offset 3. When there is no extension,
// the result is false and a null pointer.
TEST(PathParse, Pointers) {
  const char* path = "a.b.x";
  const char* found = nullptr;
  EXPECT_TRUE(Path_ParseExtensionPtr(path, false, &found));
  EXPECT_EQ(found, path + 4);
  EXPECT_TRUE(Path_ParseExtensionPtr(path, true, &found));
  EXPECT_EQ(found, path + 3);
  EXPECT_FALSE(Path_ParseExtensionPtr("dir.d/file", false, &found));
  EXPECT_EQ(found, nullptr);

  const char* name = nullptr;
  const char* plain = "plain";
  EXPECT_TRUE(Path_ParseFilenamePtr(plain, &name));
  EXPECT_EQ(name, plain);
  // A path that ends in a separator has no file name. The result is false, but the pointer is
  // still set to the terminator, offset 3 of "/a/". A null output pointer also gives false.
  const char* directory = "/a/";
  EXPECT_FALSE(Path_ParseFilenamePtr(directory, &name));
  EXPECT_EQ(name, directory + 3);
  EXPECT_FALSE(Path_ParseFilenamePtr(plain, static_cast<const char**>(nullptr)));
}

TEST(PathParse, InPlaceRemovals) {
  struct Case {
    const char* path;
    bool extensionResult;
    const char* withoutExtension;
    bool filenameResult;
    const char* withoutFilename;
    bool directoryResult;
    const char* withoutDirectory;
  };
  // Each removal runs on a fresh copy. When there is nothing to remove, it returns false and
  // leaves the text as it was. "name" has no directory, yet Path_RemoveDirectory still reports
  // true.
  const Case cases[] = {
      {"/a/b.txt", true, "/a/b", true, "/a/", true, "b.txt"},
      {"/a/", false, "/a/", false, "/a/", false, "/a/"},
      {"name", false, "name", true, "", true, "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[kPathMaxSize];
    strcpy(buffer, c.path);
    EXPECT_EQ(Path_RemoveExtension(buffer), c.extensionResult);
    EXPECT_STREQ(buffer, c.withoutExtension);
    strcpy(buffer, c.path);
    EXPECT_EQ(Path_RemoveFilename(buffer), c.filenameResult);
    EXPECT_STREQ(buffer, c.withoutFilename);
    strcpy(buffer, c.path);
    EXPECT_EQ(Path_RemoveDirectory(buffer), c.directoryResult);
    EXPECT_STREQ(buffer, c.withoutDirectory);
  }
}

TEST(PathParse, IsAbsolute) {
  // Both '/' and '\\' start an absolute path; an empty string is not absolute.
  EXPECT_TRUE(Path_IsAbsolute("/a"));
  EXPECT_TRUE(Path_IsAbsolute("\\a"));
  EXPECT_FALSE(Path_IsAbsolute("a/b"));
  EXPECT_FALSE(Path_IsAbsolute(""));
}

struct CompareCase {
  const char* path;
  const char* other;
  bool ignoreCase;
  bool equal;
};

// '/' and '\\' compare equal in either order. Runs of separators are not folded ("a//b" differs
// from "a/b"). A prefix is never equal. Case is ignored only when asked.
constexpr CompareCase kCompareCases[] = {
    {"a/b", "a\\b", false, true},
    {"a\\b", "a/b", false, true},
    {"A", "a", false, false},
    {"A", "a", true, true},
    {"a//b", "a/b", false, false},
    {"a", "ab", false, false},
    {"ab", "a", false, false},
    {"", "", false, true},
    {"/x/Y.TXT", "/x/y.txt", true, true},
};

TEST(PathCompare, Cases) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(std::string(c.path) + " vs " + c.other);
    EXPECT_EQ(Path_Compare(c.path, c.other, c.ignoreCase), c.equal);
  }
}

TEST(PathUrl, ToUrl) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"//host/x", "file://host/x"},
      {"/a/b", "file:///a/b"},
      {"/a b", "file:///a b"},
      {"\\a\\b", "file:///a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char url[kPathMaxSize];
    EXPECT_TRUE(Path_ConvertToURL(c.path, url, sizeof(url)));
    EXPECT_STREQ(url, c.url);
  }
}

// A relative path is joined to the current directory and normalised, so "x/./y" becomes "x/y". The
// expected text is built from getcwd after the chdir, so it is spelled the way the system reports
// the directory, which need not match temp.path().
TEST(PathUrl, RelativePathUsesCurrentDirectory) {
  TestTempDir temp;
  char saved[kPathMaxSize];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(temp.path().c_str()), 0);
  char url[kPathMaxSize];
  EXPECT_TRUE(Path_ConvertToURL("x/./y", url, sizeof(url)));
  char real[kPathMaxSize];
  ASSERT_NE(getcwd(real, sizeof(real)), nullptr);
  EXPECT_EQ(std::string(url), std::string("file://") + real + "/x/y");
  ASSERT_EQ(chdir(saved), 0);
}

TEST(PathUrl, FromUrl) {
  struct Case {
    const char* url;
    bool result;
    const char* path;
  };
  const Case cases[] = {
      {"file:///a/b", true, "/a/b"},
      {"file:////a", true, "/a"},
      {"file://LOCALHOST/x", true, "/x"},
      {"file://127.0.0.1/y/z", true, "/y/z"},
      {"file://host/p", true, "//host/p"},
      {"file:./rel/x", true, "./rel/x"},
      {"file:/x", false, ""},
      {"file://", false, ""},
      {"file:", false, ""},
      {"FILE:///a", false, ""},
      {"http://host/a", false, ""},
      {"file:x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char path[kPathMaxSize] = "unchanged";
    EXPECT_EQ(Path_ConvertFromURL(c.url, path, sizeof(path)), c.result);
    EXPECT_STREQ(path, c.path);
  }
}

TEST(PathExpandKey, Macros) {
  TestCore_Init();
  struct Case {
    const char* name;
    const char* argument;
    bool handled;
    const char* result;
  };
  // Key names match without regard to case ("pathjoin"). Arguments are split at commas. PathFix
  // adds a trailing separator unless given "false". An unknown PathParse selector, or an argument
  // with no comma, is still handled and gives empty text. A missing argument or an unknown name is
  // not handled.
  const Case cases[] = {
      {"PathSlash", nullptr, true, "/"},
      {"pathjoin", "/a,b/,c", true, "/a/b/c"},
      {"PathJoin", "a,b/", true, "a/b/"},
      {"PathFix", "/a//b/,false", true, "/a/b"},
      {"PathFix", "/a//b", true, "/a/b/"},
      {"PathParse", "extensionWithDot,/x/y.tar.gz", true, ".gz"},
      {"PathParse", "extension,/x/y.tar.gz", true, "gz"},
      {"PathParse", "title,/x/y.tar.gz", true, "y.tar"},
      {"PathParse", "dir,/x/y.tar.gz", true, "/x/"},
      {"PathParse", "filename,/x/y.tar.gz", true, "y.tar.gz"},
      {"PathParse", "bogus,/x/y", true, ""},
      {"PathParse", "no comma", true, ""},
      {"PathToUrl", "/a/b", true, "file:///a/b"},
      {"PathFromUrl", "file:///a/b", true, "/a/b"},
      {"PathFix", nullptr, false, ""},
      {"PathNothing", "x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.argument ? c.argument : "(none)"));
    char out[kPathMaxSize] = "";
    // The first argument is always null here; the tests rely only on name, argument and output.
    EXPECT_EQ(Path_ExpandKey(nullptr, c.name, c.argument, out, sizeof(out)), c.handled);
    EXPECT_STREQ(out, c.result);
  }
}

// A buffer of size 0 is neither written nor read: in a sanitizer build (TARNWELL_SANITIZE=address)
// the one-byte block below makes a read of it past its end fail the run.
TEST(PathExpandKey, SizeZeroLeavesTheBufferAlone) {
  TestCore_Init();
  for (const char* name : {"PathSlash", "PathJoin", "PathFix", "PathParse", "PathToUrl", "PathFromUrl"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<char[]> out(new char[1]{'x'});
    // The same argument serves every macro. Even with size 0, each key must still be reported as
    // handled.
    EXPECT_TRUE(Path_ExpandKey(nullptr, name, "dir,/a/b,c/", out.get(), 0));
    EXPECT_EQ(out[0], 'x');
  }
}

// The file-name title used to cut the caller's buffer at its last dot even when its size was 0.
TEST(PathParse, SizeZeroLeavesTheBufferAlone) {
  // All three calls report success with size 0 and leave "a.b" in place, so a true result does not
  // mean anything was written.
  char out[8] = "a.b";
  EXPECT_TRUE(Path_ParseFilenameWithoutExtension("/x/name.ext", out, 0));
  EXPECT_STREQ(out, "a.b");
  EXPECT_TRUE(Path_ParseFilename("/x/name.ext", out, 0));
  EXPECT_STREQ(out, "a.b");
  EXPECT_TRUE(Path_ParseExtension("/x/name.ext", true, out, 0));
  EXPECT_STREQ(out, "a.b");
}

class PathCreateDirectory : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  // stat follows symbolic links. The helper is false both for a missing path and for a path that
  // is not a directory.
  static bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }
  TestTempDir temp_;
};

TEST_F(PathCreateDirectory, ParentOfFileWithMissingParents) {
  PlatformErrorCode err = -1;
  // With true, the path names a file, so only its parent chain a/b/c is made and file.txt is not
  // created. A second call on the existing directory still succeeds with err 0.
  EXPECT_TRUE(Path_CreateDirectory(temp_.File("a/b/c/file.txt").c_str(), true, &err));
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(IsDirectory(temp_.File("a/b/c")));
  EXPECT_FALSE(IsDirectory(temp_.File("a/b/c/file.txt")));
  err = -1;
  EXPECT_TRUE(Path_CreateDirectory(temp_.File("a/b/c").c_str(), false, &err));
  EXPECT_EQ(err, 0);
}

TEST_F(PathCreateDirectory, DirectoryWithBackslashesAndTrailingSeparator) {
  std::string path = temp_.path() + "\\x\\y\\";
  // Backslashes act as separators and a trailing one is accepted. A null error pointer is allowed.
  EXPECT_TRUE(Path_CreateDirectory(path.c_str(), false, nullptr));
  EXPECT_TRUE(IsDirectory(temp_.File("x/y")));
}

TEST_F(PathCreateDirectory, FileInTheWayFails) {
  // A regular file at the target fails with 100000 + EEXIST. A file partway along the chain also
  // fails, but only a nonzero code is checked.
  std::ofstream(temp_.File("plain")) << "x";
  PlatformErrorCode err = 0;
  EXPECT_FALSE(Path_CreateDirectory(temp_.File("plain").c_str(), false, &err));
  EXPECT_EQ(err, 100000 + EEXIST);
  EXPECT_FALSE(Path_CreateDirectory(temp_.File("plain/below").c_str(), false, &err));
  EXPECT_NE(err, 0);
}

TEST_F(PathCreateDirectory, ConcurrentCreatorsAllSucceed) {
  // Many threads racing for the same missing chain must all report success.
  for (int round = 0; round < 20; round++) {
    std::string target = temp_.File("race" + std::to_string(round) + "/p/q/r/s");
    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    for (size_t index = 0; index < results.size(); index++) {
      threads.emplace_back([&target, &results, index] {
        PlatformErrorCode err = -1;
        bool created = Path_CreateDirectory(target.c_str(), false, &err);
        results[index] = created && err == 0 ? 1 : 0;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int result : results) EXPECT_EQ(result, 1) << "round " << round;
    EXPECT_TRUE(IsDirectory(target));
  }
}

}  // namespace

// Names from content documents and settings below a storage root: only what stays strictly inside
// the root comes back, normalised so every later reader sees the same segments.
struct JoinInsideCase {
  const char* label;
  const char* directory;
  const char* name;
  bool inside;
  const char* expected;
};

// A leading separator in the name stays below the root. Containment is checked by segments, not by
// text: "../pieces2/x" shares the root's prefix but is refused. A result equal to the root itself
// ("a/..", ".") is refused. The root is normalised before the join. Backslashes in the name are
// separators, so "a\\b/../../../c" climbs out.
constexpr JoinInsideCase kJoinInsideCases[] = {
    {"plain piece name", "/data/pieces/", "content-1/0a1b.tarnpiece", true, "/data/pieces/content-1/0a1b.tarnpiece"},
    {"directory without trailing separator", "/data/pieces", "a/b", true, "/data/pieces/a/b"},
    {"leading separator stays below", "/data/pieces/", "/etc/passwd", true, "/data/pieces/etc/passwd"},
    {"dot segments resolved", "/data/pieces/", "./a/./b", true, "/data/pieces/a/b"},
    {"a climb that comes back", "/data/pieces/", "a/../b", true, "/data/pieces/b"},
    {"parent of the root", "/data/pieces/", "../x", false, ""},
    {"climb past the root", "/data/pieces/", "a/../../x", false, ""},
    {"back into a sibling with the root's prefix", "/data/pieces/", "../pieces2/x", false, ""},
    {"backslash climb", "/data/pieces/", "a\\..\\..\\x", false, ""},
    {"backslash hidden in a segment", "/data/pieces/", "a\\b/../../../c", false, ""},
    {"the root itself", "/data/pieces/", "a/..", false, ""},
    {"empty name", "/data/pieces/", "", false, ""},
    {"just a dot", "/data/pieces/", ".", false, ""},
    {"unnormalised root", "/data/./x/../pieces//", "p", true, "/data/pieces/p"},
    {"relative root keeps its parent groups", "../pieces/", "p", true, "../pieces/p"},
    {"relative root climb", "../pieces/", "../../p", false, ""},
    {"empty directory", "", "p", false, ""},
};

TEST(PathJoinInside, Cases) {
  for (const JoinInsideCase& c : kJoinInsideCases) {
    SCOPED_TRACE(c.label);
    // A refusal empties the buffer, which started as "unchanged".
    char buffer[kPathMaxSize] = "unchanged";
    EXPECT_EQ(Path_JoinInside(c.directory, c.name, buffer, sizeof(buffer)), c.inside);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(PathJoinInside, ResultThatWouldBeCutIsRefused) {
  // A result that would not fit is refused, not cut: "/r/" plus 40 characters needs 44 bytes, but
  // only 32 are available. In the 3000-character name, the first '..' removes the long segment and
  // the next one leaves the root, so that name is refused as well.
  std::string name(40, 'n');
  char small[32] = "unchanged";
  EXPECT_FALSE(Path_JoinInside("/r/", name.c_str(), small, sizeof(small)));
  EXPECT_STREQ(small, "");
  std::string longName(3000, 'a');
  char buffer[kPathMaxSize];
  EXPECT_FALSE(Path_JoinInside("/r/", (longName + "/../../../x").c_str(), buffer, sizeof(buffer)));
  // After the refusals, the same small buffer still takes a result that fits.
  EXPECT_TRUE(Path_JoinInside("/r/", "x", small, sizeof(small)));
  EXPECT_STREQ(small, "/r/x");
}
