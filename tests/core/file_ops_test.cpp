// Tests of the path file-system operations: queries, single changes, and the retrying erase,
// move and copy (retries and access-denied cases in an unprivileged child).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/unittest.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::WriteWhole;

// Path_ functions report errno offset by 100000, as the EEXIST and ENOENT checks below show;
// EACCES is 13 on Linux, so this is the "LE: 100013" the logs print.
constexpr PlatformErrorCode kDenied = 100000 + EACCES;

class PathOps : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // The unprivileged child works in here too.
    chmod(dir_.path().c_str(), 0777);
    ASSERT_TRUE(UnitTest_Init());
    // A zero delay keeps the retry tests fast, while UnitTest_GetRetrySleepCount still counts each
    // pause between attempts.
    ASSERT_TRUE(UnitTest_SetRetryDelay(0));
  }
  void TearDown() override { UnitTest_Remove(); }

  // A file in a directory nobody but root may change.
  std::string LockedFile(const char* name) {
    // The folder name is fixed, so a test can call this only once. Mode 0555 stops a non-root
    // process from unlinking entries, and root ignores it, so the denial can only be seen in an
    // unprivileged child. The test must restore 0755 afterwards.
    std::string locked = dir_.File("locked");
    mkdir(locked.c_str(), 0755);
    WriteWhole(locked + "/" + name, "kept");
    chmod(locked.c_str(), 0555);
    return locked + "/" + name;
  }

  TestTempDir dir_;
};

int g_failuresBeforeSuccess = 0;
// Returns false while the counter was still positive before the decrement. With the counter at 1,
// the first call sees 1 and refuses; the second call sees 0 and allows. Only the first attempt
// fails.
bool FailFirstTries(void*, uint64_t, uint64_t) { return g_failuresBeforeSuccess-- <= 0; }

// Erasing a missing file counts as success with err 0. A directory is refused at once, with no
// sleep and no errno. A read-only file is still erased, because the folder's permission governs
// unlinking.
TEST_F(PathOps, EraseMissingSucceedsAndDirectoryIsRefusedWithoutRetry) {
  PlatformErrorCode err = -1;
  EXPECT_TRUE(Path_EraseFile(dir_.File("missing").c_str(), 4, &err));
  EXPECT_EQ(err, 0);
  LogCapture capture;
  err = -1;
  EXPECT_FALSE(Path_EraseFile(dir_.path().c_str(), 4, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(capture.Count("Unable to erase path that is not a file (" + dir_.path() + ")"), 1);
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 0);
  WriteWhole(dir_.File("plain"), "x");
  chmod(dir_.File("plain").c_str(), 0444);
  EXPECT_TRUE(Path_EraseFile(dir_.File("plain").c_str(), 1, &err));
  EXPECT_FALSE(Path_Exists(dir_.File("plain").c_str()));
}

TEST_F(PathOps, EraseRetriesThreeTimesWhenDeletingIsDenied) {
  std::string file = LockedFile("stuck");
  // Each failed check returns its own code, so the parent's single EXPECT_EQ shows which check
  // broke inside the child.
  int code = fstest::RunUnprivileged([&] {
    LogCapture capture;
    PlatformErrorCode err = 0;
    if (Path_EraseFile(file.c_str(), 4, &err)) return 1;
    if (err != kDenied) return 2;
    // Four attempts give three pauses. Tries 0 to 2 each log a retry line. The last try logs only
    // the final failure.
    if (UnitTest_GetRetrySleepCount() != 3) return 3;
    for (const char* tries : {"Try: 0/4]", "Try: 1/4]", "Try: 2/4]"}) {
      if (capture.Count("Retrying EraseFile(" + file + ") [LE: 100013 " + tries) != 1) return 4;
    }
    if (capture.Count("Try: 3/4") != 0) return 5;
    if (capture.Count("EraseFile(" + file + ") failed [LE: 100013]") != 1) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Path_Exists(file.c_str()));
  // Restores write permission on the locked folder, so it can be emptied again.
  chmod(dir_.File("locked").c_str(), 0755);
}

TEST_F(PathOps, MoveReplacesOnlyWhenAskedAndInOneStep) {
  WriteWhole(dir_.File("source"), "new");
  WriteWhole(dir_.File("target"), "old");
  PlatformErrorCode err = 0;
  LogCapture capture;
  // With the replace flag false, an existing target is kept and the move fails with EEXIST.
  EXPECT_FALSE(Path_MoveFile(dir_.File("source").c_str(), dir_.File("target").c_str(), false, 1, &err, nullptr, nullptr));
  EXPECT_EQ(err, 100000 + EEXIST);
  EXPECT_EQ(ReadWhole(dir_.File("target")), "old");
  chmod(dir_.File("target").c_str(), 0444);
  // The target's missing parent folders sub/dir are created by the move itself.
  ASSERT_TRUE(Path_MoveFile(dir_.File("source").c_str(), dir_.File("sub/dir/target").c_str(), false, 1, &err,
                            nullptr, nullptr));
  // The rename replaces a target made read-only at 0444 in one step. The source path is gone
  // afterwards.
  ASSERT_TRUE(Path_RenameFile(dir_.File("sub/dir/target").c_str(), dir_.File("target").c_str(), 4, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ReadWhole(dir_.File("target")), "new");
  EXPECT_FALSE(Path_Exists(dir_.File("sub/dir/target").c_str()));
  EXPECT_FALSE(Path_MoveFile(dir_.File("gone").c_str(), dir_.File("x").c_str(), true, 1, &err, nullptr, nullptr));
  EXPECT_EQ(err, 100000 + ENOENT);
  EXPECT_EQ(capture.Count("MoveFile(" + dir_.File("gone") + ", " + dir_.File("x") + ") source does not exist"), 1);
}

TEST_F(PathOps, MoveAcrossFileSystemsSucceedsOnTheSecondTry) {
  char pattern[] = "/dev/shm/tarnwell-ops-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string shm = pattern;
  struct stat a;
  struct stat b;
  stat(shm.c_str(), &a);
  stat(dir_.path().c_str(), &b);
  // Every tmpfs mount is a file system of its own, so /dev/shm is another device than the
  // temporary folder on any ordinary machine.
  if (a.st_dev == b.st_dev) std::system(("rm -rf '" + shm + "'").c_str());
  ASSERT_NE(a.st_dev, b.st_dev) << "/dev/shm and the temporary folder share a device";
  std::string source = shm + "/data";
  // 1 << 20 bytes (1 MiB) makes the cross-device move copy real data rather than rename a
  // directory entry.
  WriteWhole(source, fstest::Pattern(1 << 20));
  WriteWhole(dir_.File("data"), "previous");
  LogCapture capture;
  // The callback refuses only the first attempt. Exactly one pause and one retry line (Try 0/4)
  // are expected, and then the move succeeds, replacing "previous".
  g_failuresBeforeSuccess = 1;
  PlatformErrorCode err = -1;
  ASSERT_TRUE(Path_MoveFile(source.c_str(), dir_.File("data").c_str(), true, 4, &err, nullptr, FailFirstTries));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 1);
  EXPECT_EQ(capture.Count("Retrying MoveFile(" + source + ", " + dir_.File("data") + ") [LE: 100125 Try: 0/4]"), 1);
  EXPECT_TRUE(ReadWhole(dir_.File("data")) == fstest::Pattern(1 << 20));
  EXPECT_FALSE(Path_Exists(source.c_str()));
  std::system(("rm -rf '" + shm + "'").c_str());
}

TEST_F(PathOps, CopyRetriesWhenTheSourceCannotBeRead) {
  WriteWhole(dir_.File("secret"), "s");
  // Mode 0 blocks reads only for a non-root process, so the denied copy runs in the unprivileged
  // child.
  chmod(dir_.File("secret").c_str(), 0);
  std::string source = dir_.File("secret");
  std::string target = dir_.File("out/copy");
  int code = fstest::RunUnprivileged([&] {
    LogCapture capture;
    PlatformErrorCode err = 0;
    if (Path_CopyFile(source.c_str(), target.c_str(), false, 2, &err, nullptr, nullptr)) return 1;
    if (err != kDenied) return 2;
    // Two attempts mean one pause. After both fail, the last try is logged as the failure.
    if (UnitTest_GetRetrySleepCount() != 1) return 3;
    if (capture.Count("Retrying CopyFile(" + source + ", " + target + ") [LE: 100013 Try: 0/2]") != 1) return 4;
    if (capture.Count("CopyFile(" + source + ", " + target + ") failed [LE: 100013]") != 1) return 5;
    // The target's parent folder "out" is created even though the copy itself failed.
    if (!Path_DirectoryExists(dir_.File("out").c_str())) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  chmod(source.c_str(), 0644);
  PlatformErrorCode err = 0;
  ASSERT_TRUE(Path_CopyFile(source.c_str(), target.c_str(), true, 1, &err, nullptr, nullptr));
  EXPECT_EQ(ReadWhole(target), "s");
  // The same call fails with EEXIST once the target exists.
  EXPECT_FALSE(Path_CopyFile(source.c_str(), target.c_str(), true, 1, &err, nullptr, nullptr));
  EXPECT_EQ(err, 100000 + EEXIST);
}

// Only owner write is added: 0444 becomes 0644 and 0555 becomes 0755. A missing path returns
// false.
TEST_F(PathOps, EnsureWritableAddsOwnerWrite) {
  WriteWhole(dir_.File("ro"), "x");
  chmod(dir_.File("ro").c_str(), 0444);
  ASSERT_TRUE(Path_EnsureWritable(dir_.File("ro").c_str()));
  int32_t mode = 0;
  ASSERT_TRUE(Path_GetMode(dir_.File("ro").c_str(), &mode, nullptr));
  EXPECT_EQ(mode & 07777, 0644);
  mkdir(dir_.File("folder").c_str(), 0555);
  ASSERT_TRUE(Path_EnsureWritable(dir_.File("folder").c_str()));
  ASSERT_TRUE(Path_GetMode(dir_.File("folder").c_str(), &mode, nullptr));
  EXPECT_EQ(mode & 07777, 0755);
  EXPECT_FALSE(Path_EnsureWritable(dir_.File("missing").c_str()));
}

TEST_F(PathOps, LinksToDirectoriesAndChains) {
  mkdir(dir_.File("real").c_str(), 0755);
  ASSERT_TRUE(Path_CreateSymLink(dir_.File("dirlink").c_str(), "real", true));
  // IsDirectory looks at the link itself, while DirectoryExists follows it to the real folder.
  EXPECT_FALSE(Path_IsDirectory(dir_.File("dirlink").c_str()));
  EXPECT_TRUE(Path_DirectoryExists(dir_.File("dirlink").c_str()));
  EXPECT_TRUE(Path_IsSymLink(dir_.File("dirlink").c_str()));
  symlink("two", dir_.File("one").c_str());
  symlink("three", dir_.File("two").c_str());
  // Relative targets resolve against the link's folder. The chain one→two→three→end yields
  // dir_/end even though "end" does not exist.
  symlink("end", dir_.File("three").c_str());
  char out[kPathMaxSize];
  ASSERT_TRUE(Path_FollowLink(dir_.File("one").c_str(), out, sizeof(out)));
  EXPECT_EQ(std::string(out), dir_.File("end"));
  symlink("loopb", dir_.File("loopa").c_str());
  symlink("loopa", dir_.File("loopb").c_str());
  // A link loop fails and leaves the output as an empty string.
  EXPECT_FALSE(Path_FollowLink(dir_.File("loopa").c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "");
  // ReadLink returns the raw one-step target, unresolved.
  ASSERT_TRUE(Path_ReadLink(dir_.File("one").c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "two");
}

TEST_F(PathOps, HasChangedLooksAtContentFieldsOnly) {
  WriteWhole(dir_.File("f"), "abc");
  struct stat record;
  ASSERT_TRUE(Path_Stat(dir_.File("f").c_str(), false, &record));
  EXPECT_FALSE(Path_HasChanged(&record, &record));
  struct stat other = record;
  other.st_size = 4;
  EXPECT_TRUE(Path_HasChanged(&record, &other));
  other = record;
  other.st_atim.tv_sec += 100;
  // An access-time change alone is not reported, while a size change is.
  EXPECT_FALSE(Path_HasChanged(&record, &other));
  // ResetChanged alters the record so it no longer matches, which forces a later comparison to
  // report a change.
  ASSERT_TRUE(Path_ResetChanged(&other));
  EXPECT_TRUE(Path_HasChanged(&record, &other));
  uint64_t size = 0;
  ASSERT_TRUE(Path_GetFileSize(dir_.File("f").c_str(), &size));
  EXPECT_EQ(size, 3u);
}

TEST_F(PathOps, TimesAndFailuresReportTheirError) {
  WriteWhole(dir_.File("f"), "abc");
  PlatformErrorCode err = -1;
  // Whole seconds round-trip exactly through the set and get calls.
  ASSERT_TRUE(Path_SetModifiedTime(dir_.File("f").c_str(), 1234567890.0, &err));
  EXPECT_EQ(err, 0);
  double time = 0;
  ASSERT_TRUE(Path_GetModifiedTime(dir_.File("f").c_str(), &time, &err));
  EXPECT_EQ(time, 1234567890.0);
  ASSERT_TRUE(Path_GetCreationTime(dir_.File("f").c_str(), &time, &err));
  // Creation time is the file's real present-day clock value, not the modified time just set.
  EXPECT_GT(time, 1600000000.0);
  LogCapture capture;
  EXPECT_FALSE(Path_GetModifiedTime(dir_.File("none").c_str(), &time, &err));
  // On failure the output time is zeroed and err gets ENOENT. GetModifiedTime logs even when given
  // an err pointer.
  EXPECT_EQ(time, 0);
  EXPECT_EQ(err, 100000 + ENOENT);
  EXPECT_EQ(capture.Count("GetModifiedTime(" + dir_.File("none") + ") failed [LE: 100002]"), 1);
  int32_t flags = -1;
  EXPECT_FALSE(Path_GetAttributes(dir_.File("none").c_str(), &flags, &err));
  EXPECT_EQ(flags, 0);
  // GetAttributes stays silent when given an err pointer and logs only when it is null. SetMode,
  // by contrast, logs even with an err pointer.
  EXPECT_EQ(capture.Count("GetAttributes("), 0) << "an err pointer takes the error instead of the log";
  EXPECT_FALSE(Path_GetAttributes(dir_.File("none").c_str(), &flags, nullptr));
  EXPECT_EQ(capture.Count("GetAttributes(" + dir_.File("none") + ") failed [LE: 100002]"), 1);
  EXPECT_FALSE(Path_SetMode(dir_.File("none").c_str(), 0600, &err));
  EXPECT_EQ(capture.Count("SetMode(" + dir_.File("none") + ") failed [LE: 100002]"), 1);
}

TEST_F(PathOps, MoveDirectoryOnce) {
  mkdir(dir_.File("from").c_str(), 0755);
  WriteWhole(dir_.File("from/inner"), "x");
  ASSERT_TRUE(Path_MoveDirectory(dir_.File("from").c_str(), dir_.File("to").c_str()));
  EXPECT_EQ(ReadWhole(dir_.File("to/inner")), "x");
  mkdir(dir_.File("from").c_str(), 0755);
  LogCapture capture;
  // The second move fails because "to" already exists; 100017 is 100000 plus EEXIST (17 on Linux).
  EXPECT_FALSE(Path_MoveDirectory(dir_.File("from").c_str(), dir_.File("to").c_str()));
  EXPECT_EQ(capture.Count("MoveDirectory(" + dir_.File("from") + ", " + dir_.File("to") + ") failed [LE: 100017]"), 1);
}

TEST(PathOpsDeathTest, CopyWithoutAttemptsAborts) {
  // This test has no fixture, so the core is initialised here before the abort checks.
  TestCore_Init();
  EXPECT_DEATH(Path_CopyFile("/tmp/a", "/tmp/b", false, 0, nullptr, nullptr, nullptr),
               "Assertion failed \\(attempts > 0\\) Number of attempts must be at least 1");
  EXPECT_DEATH(Path_EraseFile(nullptr, 1, nullptr), "Pointer is NULL");
}

}  // namespace
