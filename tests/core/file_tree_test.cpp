// Tests of the tree operations and the file comparison: emptiness, tree sizes against du (also
// cancelled half-way), erasing (refusals in an unprivileged child, links never followed), copying
// checked with diff -r and stat (read-only directories as an unprivileged user, links, overwrite,
// no subdirectories), and comparing files block by block with progress and cancel.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/unittest.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

// Directory listings open their directory with opendir; a test can act at the moment a given
// directory is opened (the product never installs a hook, every call passes straight through).
namespace {
// Called with each directory's path just before the real opendir runs; TearDown resets it, so a
// hook that captures one test's locals never fires in a later test.
std::function<void(const char*)> g_onOpenDirectory;
}  // namespace

// The test executable defines opendir itself, so calls resolved through the dynamic linker reach
// this function first; dlsym with RTLD_NEXT finds the next definition in search order, the C
// library's, so the listing itself is unchanged.
extern "C" DIR* opendir(const char* name) {
  using OpenDirectoryFunction = DIR* (*)(const char*);
  // The function-local static is looked up once, on the first call, and C++ makes that first
  // initialisation thread-safe.
  static OpenDirectoryFunction real = reinterpret_cast<OpenDirectoryFunction>(dlsym(RTLD_NEXT, "opendir"));
  // The hook runs before the directory is opened, so a flag it sets is already visible when the
  // caller starts reading that directory's entries.
  if (g_onOpenDirectory) g_onOpenDirectory(name);
  return real(name);
}

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::RunUnprivileged;
using fstest::WriteWhole;

// Platform error codes in these expectations are errno values shifted by this base; for example, a
// missing path is expected as kErrnoBase + ENOENT.
constexpr PlatformErrorCode kErrnoBase = 100000;

// Returns everything the shell command writes to standard output, read in 4 KiB pieces. An empty
// string means either no output or a failed popen, and the command's exit status is ignored.
std::string RunText(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char block[4096];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof(block), pipe)) > 0) output.append(block, got);
  // pclose waits for the command to finish, so no child process outlives the call.
  pclose(pipe);
  return output;
}

// Returns the command's exit code, or -1 when the shell did not exit normally (for example, when
// it was killed by a signal).
int RunStatus(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every entry of the tree (the root as "."), with type, mode, size, modification time to the
// nanosecond and link text, as stat prints them.
std::string StatTree(const std::string& root) {
  // The command first changes into the root, so names are printed as "./..." and listings of two
  // trees can be compared line by line. NUL-separated names survive any character, and sorting
  // with LC_ALL=C makes the order independent of the locale and of directory order. For a link, %N
  // prints "'name' -> 'text'", and sed strips the quoted name so only the link text remains. Other
  // lines pass through sed unchanged.
  return RunText("cd '" + root + "' && find . -print0 | LC_ALL=C sort -z | xargs -0 stat -c '%n|%F|%a|%s|%y|%N'"
                 " | sed \"s|'[^']*' -> |-> |\"");
}

// Sets both the access and the modification time. AT_SYMLINK_NOFOLLOW stamps a link itself rather
// than its target, which is why the directory behind dir-link keeps its own time. Failures are
// ignored.
void SetTime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class PathTree : public ::testing::Test {
 protected:
  // The temporary directory is opened to everyone, so a child that RunUnprivileged switches to
  // another user can still create and remove entries inside it.
  void SetUp() override {
    TestCore_Init();
    chmod(dir_.path().c_str(), 0777);
    ASSERT_TRUE(UnitTest_Init());
    ASSERT_TRUE(UnitTest_SetRetryDelay(0));
  }
  // TearDown runs before the fixture's members are destroyed, so restoring write permission here
  // lets dir_ remove directories that a test left at mode 0555.
  void TearDown() override {
    UnitTest_Remove();
    g_onOpenDirectory = nullptr;
    // Read-only directories made by a test must not stop the clean-up.
    RunStatus("chmod -R u+w '" + dir_.path() + "' 2>/dev/null");
  }

  // A path ending in "/" makes a directory and returns its path without the slash; any other path
  // writes a file, creating missing parent directories first. Errors are ignored. For example,
  // Make("a/b/") creates the directories a and a/b and returns the path of b.
  std::string Make(const std::string& relative, const std::string& content = "") {
    std::string path = dir_.File(relative);
    std::error_code ignored;
    if (!relative.empty() && relative.back() == '/') {
      std::filesystem::create_directories(path, ignored);
      // The slash is dropped so callers can append "/name" without producing a double slash.
      path.pop_back();
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
      WriteWhole(path, content);
    }
    return path;
  }

  // A tree with nested and empty directories, hidden files, several modes, a sparse file, links
  // (relative, absolute, dangling, to a directory outside) and fixed times with nanoseconds.
  std::string MakeSourceTree(const std::string& name) {
    std::string root = Make(name + "/");
    Make(name + "/a/b/c/deep.txt", "deep");
    Make(name + "/a/x.bin", fstest::Pattern(300000));
    Make(name + "/a/.hidden", "h");
    Make(name + "/empty/");
    Make(name + "/top.txt", "top");
    Make(name + "/ro.txt", "read only");
    // The read-only mode is applied only after the content is written, because the write needs
    // permission.
    chmod((root + "/ro.txt").c_str(), 0444);
    Make(name + "/run.sh", "#!/bin/sh\n");
    chmod((root + "/run.sh").c_str(), 0755);
    // ftruncate to 1 MiB writes no data, and only the last three bytes are written, so the file's
    // length is far larger than its allocated blocks; the size test depends on this.
    int sparse = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ftruncate(sparse, 1024 * 1024);
    pwrite(sparse, "end", 3, 1024 * 1024 - 3);
    close(sparse);
    // This directory sits beside the tree rather than inside it, and dir-link points at it. It
    // lets tests check that erasing and copying never reach what a link points at.
    Make("outside/keep.txt", "outside");
    symlink("top.txt", (root + "/rel-link").c_str());
    symlink((dir_.path() + "/outside").c_str(), (root + "/dir-link").c_str());
    symlink("nowhere", (root + "/dangling").c_str());
    // The locked directories get their entries first, because once they have mode 0555 nothing
    // more can be created in them.
    Make(name + "/locked/inside.txt", "inside");
    Make(name + "/locked/sub/more.txt", "more");
    chmod((root + "/locked/sub").c_str(), 0555);
    chmod((root + "/locked").c_str(), 0555);
    // Each entry gets nanoseconds that grow by 1111 and seconds of 1400000000 plus the nanoseconds
    // modulo 1000, so every timestamp differs. For example, the first entry gets 123456789 ns and
    // 1400000789 s; the second gets 123457900 ns and 1400000900 s. The last entry, "", gives root
    // + "/", so the root itself is stamped last.
    long nanoseconds = 123456789;
    for (const char* entry : {"a/b/c/deep.txt", "a/b/c", "a/b", "a/x.bin", "a/.hidden", "a", "empty", "top.txt",
                              "ro.txt", "run.sh", "sparse", "rel-link", "dir-link", "dangling", "locked/inside.txt",
                              "locked/sub/more.txt", "locked/sub", "locked", ""}) {
      SetTime(root + "/" + entry, 1400000000 + static_cast<time_t>(nanoseconds % 1000), nanoseconds);
      nanoseconds += 1111;
    }
    return root;
  }

  // A fresh temporary directory for each test, holding everything the test makes.
  TestTempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Emptiness and sizes
// ---------------------------------------------------------------------------------------------

TEST_F(PathTree, EmptinessOfDirectories) {
  // The cases below show three rules: a missing path counts as empty, a trailing slash is
  // accepted, and a single hidden entry makes a directory non-empty.
  Make("empty/");
  Make("hidden/.only", "x");
  struct Case {
    const char* path;
    bool empty;
  } cases[] = {{"missing", true}, {"empty", true}, {"empty/", true}, {"hidden", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Path_IsDirectoryEmpty(dir_.File(c.path).c_str()), c.empty);
  }
}

// The one-byte file is expected to count as its allocated size, st_blocks × 512 (lstat counts
// blocks of 512 bytes). The total is therefore a multiple of 512 and larger than the file's
// one-byte length.
TEST_F(PathTree, SizeIsTheAllocatedSpaceOfEveryNonDirectoryAsDuCountsIt) {
  std::string one = Make("one/file", "x");
  uint64_t total = 0;
  ASSERT_TRUE(Path_GetDirectorySize((dir_.File("one") + "/").c_str(), nullptr, &total));
  struct stat status;
  ASSERT_EQ(lstat(one.c_str(), &status), 0);
  EXPECT_EQ(total, static_cast<uint64_t>(status.st_blocks) * 512);
  EXPECT_EQ(total % 512, 0u);
  EXPECT_GT(total, 1u);

  std::string root = MakeSourceTree("tree");
  ASSERT_TRUE(Path_GetDirectorySize((root + "/").c_str(), nullptr, &total));
  // du over exactly the same entries (directories left out: their own blocks are not counted).
  std::string du = RunText("find '" + root + "' -mindepth 1 ! -type d -print0 | du -B1 -c --files0-from=- | tail -1");
  EXPECT_EQ(std::to_string(total), du.substr(0, du.find('\t')));
  // The sparse file counts by its blocks, not its length.
  EXPECT_LT(total, 1024u * 1024);

  // A flag that is already set makes the count fail at once. total starts at 99 only to show that
  // the function writes it, here with 0.
  volatile int32_t cancel = 1;
  total = 99;
  EXPECT_FALSE(Path_GetDirectorySize((root + "/").c_str(), &cancel, &total));
  EXPECT_EQ(total, 0u);
}

// The tree holds 12 subdirectories, each with three files of 5000 bytes, so stopping after three
// subdirectories must give a total strictly between zero and the full size.
TEST_F(PathTree, SizeCancelledHalfWayIsFalseWithThePartialTotal) {
  std::string root = Make("many/") + "/";
  for (int directory = 0; directory < 12; ++directory) {
    for (int file = 0; file < 3; ++file) {
      Make("many/d" + std::to_string(directory) + "/f" + std::to_string(file), std::string(5000, 'x'));
    }
  }
  uint64_t full = 0;
  ASSERT_TRUE(Path_GetDirectorySize(root.c_str(), nullptr, &full));
  // The flag is set the moment the count opens its third subdirectory.
  volatile int32_t cancel = 0;
  int opened = 0;
  // The match on "/many/d" counts only the subdirectories; the root's own path ends in "/many/"
  // and never matches. The sequentially consistent store makes the flag visible to the count
  // before it reads the third directory.
  g_onOpenDirectory = [&](const char* name) {
    if (std::string(name).find("/many/d") != std::string::npos && ++opened == 3) {
      __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
    }
  };
  uint64_t total = 0;
  EXPECT_FALSE(Path_GetDirectorySize(root.c_str(), &cancel, &total));
  g_onOpenDirectory = nullptr;
  // Exactly three opens shows that the count checks the flag before opening the next subdirectory.
  EXPECT_EQ(opened, 3);
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, full);
}

// ---------------------------------------------------------------------------------------------
// Erase
// ---------------------------------------------------------------------------------------------

TEST_F(PathTree, EraseMissingIsSuccessWithTheMissingCode) {
  // A missing directory counts as erased: the call succeeds and still reports the ENOENT-based
  // code.
  PlatformErrorCode err = 0;
  EXPECT_TRUE(Path_EraseDirectory(dir_.File("missing").c_str(), 1, &err));
  EXPECT_EQ(err, kErrnoBase + ENOENT);
}

TEST_F(PathTree, EraseRemovesTheWholeTreeButNothingALinkPointsAt) {
  std::string root = MakeSourceTree("tree");
  Make("outside/file.txt", "target of a link");
  // A link to a file outside the tree is added. After the erase, both link targets must still hold
  // their text, which shows that links are removed, not followed.
  symlink(dir_.File("outside/file.txt").c_str(), (root + "/a/file-link").c_str());
  // err starts at -1 so the expectation of 0 proves that success writes the code.
  PlatformErrorCode err = -1;
  ASSERT_TRUE(Path_EraseDirectory(root.c_str(), 1, &err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(Path_Exists(root.c_str()));
  EXPECT_EQ(ReadWhole(dir_.File("outside/keep.txt")), "outside");
  EXPECT_EQ(ReadWhole(dir_.File("outside/file.txt")), "target of a link");
}

TEST_F(PathTree, ARootThatIsALinkIsRemovedAsALink) {
  Make("real/inside.txt", "stays");
  std::string link = dir_.File("link");
  ASSERT_EQ(symlink(dir_.File("real").c_str(), link.c_str()), 0);
  // Each pass erases the link, once named with a trailing slash and once without. symlink runs
  // again at the top of each pass to remake it; on the first pass the link from the line above
  // still exists, so that call fails harmlessly.
  for (std::string root : {link + "/", link}) {
    SCOPED_TRACE(root);
    symlink(dir_.File("real").c_str(), link.c_str());
    PlatformErrorCode err = -1;
    EXPECT_TRUE(Path_EraseDirectory(root.c_str(), 1, &err));
    EXPECT_EQ(err, 0);
    struct stat status;
    // lstat looks at the link itself, so its failure means the link is gone, while the directory
    // it pointed at keeps its file.
    EXPECT_NE(lstat(link.c_str(), &status), 0);
    EXPECT_EQ(ReadWhole(dir_.File("real/inside.txt")), "stays");
  }
}

TEST_F(PathTree, ErasingWhatCannotBeErasedLeavesTheRoot) {
  // Unprivileged: a directory the user cannot change hides its own failure from its parent, so
  // the walk goes on and only the root's removal fails; a file in a sticky directory owned by
  // someone else makes the walk itself fail.
  std::string root = Make("tree/");
  // The tree and free are 0777 and locked is 0555, so the child can empty free but cannot remove
  // kept.txt. The locked directory, and then the root, are left not empty.
  Make("tree/locked/kept.txt", "kept");
  Make("tree/free.txt", "free");
  Make("tree/free/inner.txt", "inner");
  chmod((root + "/free").c_str(), 0777);
  chmod((root + "/locked").c_str(), 0555);
  chmod(root.c_str(), 0777);
  // The child runs in a forked copy of this process, so it reads root from its own copy of memory.
  // Each number it returns names the first check that failed, and 0 means all passed.
  int code = RunUnprivileged([&root] {
    PlatformErrorCode err = 0;
    if (Path_EraseDirectory(root.c_str(), 1, &err)) return 1;
    if (err != kErrnoBase + ENOTEMPTY) return 2;
    if (!Path_Exists((root + "/locked/kept.txt").c_str())) return 3;
    if (Path_Exists((root + "/free.txt").c_str()) || Path_Exists((root + "/free").c_str())) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);

  // The root is 01777, so the sticky bit is set and only an entry's owner may remove it from the
  // directory. The entries were created by this process, so the child that has switched user
  // cannot unlink owned-by-root.txt.
  std::string sticky = Make("sticky/");
  Make("sticky/owned-by-root.txt", "root's");
  Make("sticky/sub/inner.txt", "inner");
  chmod((sticky + "/sub").c_str(), 0777);
  chmod((sticky + "/sub/inner.txt").c_str(), 0666);
  chmod(sticky.c_str(), 01777);
  code = RunUnprivileged([&sticky] {
    PlatformErrorCode err = 0;
    if (Path_EraseDirectory(sticky.c_str(), 1, &err)) return 1;
    // Either a permission code or an access code is accepted for the refused removal.
    if (err != kErrnoBase + EPERM && err != kErrnoBase + EACCES) return 2;
    if (!Path_Exists((sticky + "/owned-by-root.txt").c_str())) return 3;
    if (!Path_Exists(sticky.c_str())) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------------------------

TEST_F(PathTree, CopyMatchesTheSourceByDiffAndStat) {
  // Both copy calls in this section pass overwrite false and subdirectories true.
  std::string source = MakeSourceTree("source");
  std::string target = dir_.File("target");
  ASSERT_TRUE(Path_CopyDirectory(source.c_str(), target.c_str(), false, true));
  // --no-dereference compares links by their text instead of following them, so the dangling link
  // and dir-link are compared as links.
  EXPECT_EQ(RunStatus("diff -r --no-dereference '" + source + "' '" + target + "'"), 0);
  std::string expected = StatTree(source);
  // These two searches show the source listing really holds a read-only subdirectory and a link's
  // text. Without them, two empty listings would also compare equal.
  EXPECT_NE(expected.find("locked/sub|directory|555|"), std::string::npos) << expected;
  EXPECT_NE(expected.find("-> 'nowhere'"), std::string::npos) << expected;
  EXPECT_EQ(StatTree(target), expected);
  // What a link points at keeps its mode and time.
  struct stat outside;
  // stat follows the path; the outside directory must not have taken any of the tree's fixed times
  // or a changed mode from copying dir-link.
  ASSERT_EQ(stat(dir_.File("outside").c_str(), &outside), 0);
  EXPECT_NE(outside.st_mtim.tv_sec, 1400000000 + 123);
  EXPECT_EQ(outside.st_mode & 07777, 0755u);
}

// This child gets no permission override, so a whole copy means each directory is filled before it
// takes its read-only mode. Because adding entries changes a directory's time, the times must also
// be applied after the contents for the listings to match.
TEST_F(PathTree, ReadOnlyDirectoriesCopyWholeForAnUnprivilegedUser) {
  std::string source = MakeSourceTree("source");
  std::string target = dir_.File("target");
  int code = RunUnprivileged([&source, &target] {
    if (!Path_CopyDirectory(source.c_str(), target.c_str(), false, true)) return 1;
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(RunStatus("diff -r --no-dereference '" + source + "' '" + target + "'"), 0);
  EXPECT_EQ(StatTree(target), StatTree(source));
}

TEST_F(PathTree, CopyWithoutOverwriteKeepsTargetsAndWithoutSubdirectoriesStaysFlat) {
  std::string source = MakeSourceTree("source");
  // Make returns the file's path; the next line switches to the directory that holds it.
  std::string target = Make("target/top.txt", "mine");
  target = dir_.File("target");
  // With overwrite false, the existing top.txt keeps "mine" while entries missing from the target
  // are still added.
  ASSERT_TRUE(Path_CopyDirectory(source.c_str(), target.c_str(), false, true));
  EXPECT_EQ(ReadWhole(target + "/top.txt"), "mine");
  EXPECT_EQ(ReadWhole(target + "/a/b/c/deep.txt"), "deep");
  // With overwrite everything is replaced, links included.
  ASSERT_TRUE(Path_CopyDirectory(source.c_str(), target.c_str(), true, true));
  EXPECT_EQ(ReadWhole(target + "/top.txt"), "top");
  EXPECT_EQ(StatTree(target), StatTree(source));

  // With subdirectories false, only the top level's files and links are copied; a, empty and
  // locked are not made at all.
  std::string flat = dir_.File("flat");
  ASSERT_TRUE(Path_CopyDirectory(source.c_str(), flat.c_str(), false, false));
  EXPECT_EQ(ReadWhole(flat + "/top.txt"), "top");
  EXPECT_TRUE(Path_IsSymLink((flat + "/rel-link").c_str()));
  EXPECT_FALSE(Path_Exists((flat + "/a").c_str()));
  EXPECT_FALSE(Path_Exists((flat + "/empty").c_str()));
}

TEST_F(PathTree, LinksAreCopiedAsLinksWithTheirText) {
  std::string source = MakeSourceTree("source");
  std::string target = dir_.File("target");
  ASSERT_TRUE(Path_CopyDirectory(source.c_str(), target.c_str(), false, true));
  for (const char* link : {"rel-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(link);
    // ReadLink is given buffers of 1024 bytes, enough for the link texts of this temporary tree.
    char text[1024];
    char expected[1024];
    ASSERT_TRUE(Path_IsSymLink((target + "/" + link).c_str()));
    ASSERT_TRUE(Path_ReadLink((target + "/" + link).c_str(), text, sizeof(text)));
    ASSERT_TRUE(Path_ReadLink((source + "/" + link).c_str(), expected, sizeof(expected)));
    EXPECT_STREQ(text, expected);
  }
  // The link to a directory was made again, not walked into.
  EXPECT_TRUE(Path_IsSymLink((target + "/dir-link").c_str()));
}

// A link in the target where the source has a directory never leads the copy out of the target.
TEST_F(PathTree, CopyNeverWritesThroughALinkInTheTarget) {
  // Each pass uses its own directories, with the suffix 0 or 1, so the second pass never sees what
  // the first one left behind.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep");
    std::string source = Make(std::string("src") + (overwrite ? "1" : "0") + "/sub/inner.txt", "inner");
    source = dir_.File(std::string("src") + (overwrite ? "1" : "0"));
    std::string outside = Make(std::string("outside") + (overwrite ? "1" : "0") + "/");
    std::string target = Make(std::string("dst") + (overwrite ? "1" : "0") + "/");
    // In the target, sub is a link to an empty directory outside the target, while the source has
    // a real sub with a file in it.
    ASSERT_EQ(symlink(outside.c_str(), (target + "/sub").c_str()), 0);
    ASSERT_TRUE(Path_CopyDirectory(source.c_str(), target.c_str(), overwrite, true));
    EXPECT_FALSE(Path_Exists((outside + "/inner.txt").c_str())) << "nothing was written outside the tree";
    // Without overwrite, the link stays and nothing goes through it. With overwrite, the link is
    // replaced by a real directory that then receives inner.txt.
    EXPECT_EQ(Path_IsSymLink((target + "/sub").c_str()), !overwrite);
    EXPECT_EQ(Path_Exists((target + "/sub/inner.txt").c_str()), overwrite);
  }
}

TEST_F(PathTree, CopyOfNoDirectoryFailsWithTheLastError) {
  std::string target = dir_.File("target");
  // errno is cleared first so a stale ENOENT cannot satisfy the check. The second check wants
  // ENOTDIR, so a leftover value cannot pass it either.
  errno = 0;
  EXPECT_FALSE(Path_CopyDirectory(dir_.File("absent").c_str(), target.c_str(), true, true));
  EXPECT_EQ(errno, ENOENT);
  std::string file = Make("plain.txt", "x");
  EXPECT_FALSE(Path_CopyDirectory(file.c_str(), target.c_str(), true, true));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(Path_Exists(target.c_str()));
}

TEST_F(PathTree, ASubdirectoryThatCannotBeMadeFailsTheCopy) {
  std::string source = Make("src/sub/inner.txt", "inner");
  source = dir_.File("src");
  // A plain file sits where the copy needs the directory sub, so even with overwrite the copy is
  // expected to fail and leave errno set.
  Make("dst/sub", "a file where the directory goes");
  errno = 0;
  EXPECT_FALSE(Path_CopyDirectory(source.c_str(), dir_.File("dst").c_str(), true, true));
  EXPECT_NE(errno, 0);
}

// ---------------------------------------------------------------------------------------------
// Comparing files
// ---------------------------------------------------------------------------------------------

struct ProgressLog {
  // One pair of (done, total) for each progress call, in order.
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // The progress call with this number is answered false; -1 never refuses. For example, with 2
  // the first call gets true (one call is fewer than 2) and the second gets false.
  int32_t cancelAfter = -1;
};

// Records the call and answers whether the comparison may go on.
bool RecordProgress(void* user, uint64_t done, uint64_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  log->calls.emplace_back(done, total);
  return log->cancelAfter < 0 || static_cast<int32_t>(log->calls.size()) < log->cancelAfter;
}

struct CompareCase {
  const char* label;
  size_t size;
  long changeAt;       // -1: identical
  size_t targetSize;   // 0: same as size
  bool equal;
  int32_t cancelAfter;  // progress calls answered before the false one; -1 never
  PlatformErrorCode err;
};

// The cases assume the comparison works in blocks of this size, with one progress call per block.
// For example, 2 * kBlock bytes give two calls, so refusing the second one cancels on the last
// block.
constexpr size_t kBlock = 128 * 1024;

// 3 * kBlock + 17 bytes make four blocks, the last one 17 bytes long. Index 3 * kBlock + 16 is
// therefore the final byte, and kBlock + 5 lies inside the second block.
const CompareCase kCompareCases[] = {
    {"equal over several blocks", 3 * kBlock + 17, -1, 0, true, -1, 0},
    {"two empty files", 0, -1, 0, true, -1, 0},
    {"different in the first byte", 3 * kBlock + 17, 0, 0, false, -1, 0},
    {"different in the second block", 3 * kBlock, static_cast<long>(kBlock + 5), 0, false, -1, 0},
    {"different in the last byte", 3 * kBlock + 17, static_cast<long>(3 * kBlock + 16), 0, false, -1, 0},
    {"different sizes", 1000, -1, 999, false, -1, 0},
    {"cancelled after an equal first block is not equal", 3 * kBlock, -1, 0, false, 1, kErrnoBase + ECANCELED},
    {"cancelled on the last block is not equal", 2 * kBlock, -1, 0, false, 2, kErrnoBase + ECANCELED},
};

TEST_F(PathTree, CompareFilesCases) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.label);
    std::string content = fstest::Pattern(c.size);
    // The second file is a copy of the first unless a different size is given. XOR with a nonzero
    // value always changes the chosen byte.
    std::string other = c.targetSize != 0 ? fstest::Pattern(c.targetSize) : content;
    if (c.changeAt >= 0) other[static_cast<size_t>(c.changeAt)] ^= 0x5A;
    // The same two file names are reused in every case; WriteWhole truncates them each time.
    WriteWhole(dir_.File("first"), content);
    WriteWhole(dir_.File("second"), other);
    ProgressLog log;
    log.cancelAfter = c.cancelAfter;
    PlatformErrorCode err = -1;
    EXPECT_EQ(Path_CompareFiles(dir_.File("first").c_str(), dir_.File("second").c_str(), &err, &log, RecordProgress),
              c.equal);
    EXPECT_EQ(err, c.err);
    // Progress counts the compared bytes of the source's size; different sizes read nothing.
    uint64_t done = 0;
    // Progress must grow strictly, and every call reports the first file's size as the total.
    for (const auto& call : log.calls) {
      EXPECT_GT(call.first, done);
      EXPECT_EQ(call.second, c.size);
      done = call.first;
    }
    // When the sizes differ the files are not read, so no progress is reported.
    if (c.targetSize != 0) {
      EXPECT_TRUE(log.calls.empty());
    }
    if (c.equal && c.size > 0) {
      EXPECT_EQ(done, c.size);
    }
    // The comparison stops at the first refused call, so the number of calls equals cancelAfter.
    if (c.cancelAfter > 0) {
      EXPECT_EQ(log.calls.size(), static_cast<size_t>(c.cancelAfter));
    }
  }
}

TEST_F(PathTree, CompareFilesReportsOpenAndReadFailures) {
  WriteWhole(dir_.File("present"), "abc");
  LogCapture capture;
  PlatformErrorCode err = 0;
  // Failures are logged with "[LE: code]" after the message. A missing source is reported as a
  // failure to open the source, with the ENOENT-based code.
  EXPECT_FALSE(Path_CompareFiles(dir_.File("missing").c_str(), dir_.File("present").c_str(), &err, nullptr, nullptr));
  EXPECT_EQ(err, kErrnoBase + ENOENT);
  EXPECT_EQ(capture.Count("unable to open source file [LE: " + std::to_string(kErrnoBase + ENOENT) + "]"), 1);
  EXPECT_FALSE(Path_CompareFiles(dir_.File("present").c_str(), dir_.File("missing").c_str(), &err, nullptr, nullptr));
  EXPECT_EQ(capture.Count("unable to open target file"), 1);
  WriteWhole(dir_.File("copy"), "abc");
  // After this registration, the test expects reading the file whose path matches "*copy" to fail
  // with the EIO-based code, logged as a read failure of the target.
  ASSERT_TRUE(UnitTest_AddFileError("*copy", false, kErrnoBase + EIO));
  EXPECT_FALSE(Path_CompareFiles(dir_.File("present").c_str(), dir_.File("copy").c_str(), &err, nullptr, nullptr));
  EXPECT_EQ(err, kErrnoBase + EIO);
  EXPECT_EQ(capture.Count("unable to read target file [LE: " + std::to_string(kErrnoBase + EIO) + "]"), 1);
}

// This test has no fixture, so the core is initialised here. Each EXPECT_DEATH runs its call in a
// child process and expects it to die with the null-pointer message.
TEST(PathTreeDeathTest, NullPathsAbort) {
  TestCore_Init();
  uint64_t total = 0;
  EXPECT_DEATH(Path_IsDirectoryEmpty(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Path_GetDirectorySize(nullptr, nullptr, &total), "Pointer is NULL");
  EXPECT_DEATH(Path_GetDirectorySize("/tmp/", nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Path_EraseDirectory(nullptr, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Path_CopyDirectory("/tmp/", nullptr, false, false), "Pointer is NULL");
  EXPECT_DEATH(Path_CompareFiles(nullptr, "/tmp/x", nullptr, nullptr, nullptr), "Pointer is NULL");
}

}  // namespace
