// Tests of the platform file-system primitives in temporary folders: opening, access, copying
// and moving (also between file systems), attributes, times, free space, locks, searches, maps.
#include "core/linux/platform-fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/linux/platform.h"
#include "core/time.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::WriteWhole;

// Collects every progress call and decides when RecordProgress cancels.
struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int32_t cancelAfter = -1;  // calls answered true before the first false; -1 never cancels
};

// Progress callback that records (done, total) and returns true to go on; with cancelAfter 1 the
// first call (size 1) answers true and the second (size 2) false, while with cancelAfter 0 the
// first call already answers false.
bool RecordProgress(void* user, uint64_t done, uint64_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  log->calls.emplace_back(done, total);
  return log->cancelAfter < 0 || static_cast<int32_t>(log->calls.size()) <= log->cancelAfter;
}

// Permission bits of the path itself (lstat does not follow a link), including setuid, setgid and
// sticky, or 0 when the status cannot be read.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Counts directory entries through the platform search, leaving out "." and ".."; gives 0 when the
// search finds nothing. Tests use it to show that no temporary file was left behind.
int CountEntries(const std::string& directory) {
  int count = 0;
  void* handle = nullptr;
  PlatformFindStruct find = {};
  if (!Platform_FindFirstFile((directory + "/*").c_str(), &find, &handle)) return 0;
  do {
    std::string name = find.Name;
    if (name != "." && name != "..") ++count;
  } while (Platform_FindNextFile(handle, &find));
  Platform_FindClose(&handle);
  return count;
}

// A folder on /dev/shm (tmpfs), removed with its content at the end.
class ShmDir {
 public:
  // mkdtemp replaces the X's in place; on failure path_ stays empty, which the tests assert on.
  ShmDir() {
    char pattern[] = "/dev/shm/tarnwell-fs-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ShmDir() {
    // Removes the folder and its content through the shell, with the path in single quotes on the
    // command line.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// False when either stat fails; otherwise compares device numbers, which differ between file
// systems.
bool SameDevice(const std::string& first, const std::string& second) {
  struct stat a;
  struct stat b;
  return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// Each test runs in its own temporary folder, dir_.
class PlatformFs : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  TestTempDir dir_;
};

// Platform_Open is expected to give group and others the owner's rights before the umask applies:
// 0600 becomes 0666, which mask 022 cuts to 0644 and mask 0 leaves at 0666.
TEST_F(PlatformFs, OpenCopiesOwnerRightsToAllClassesLessTheMask) {
  mode_t saved = umask(022);
  int descriptor = Platform_Open(dir_.File("a").c_str(), O_CREAT | O_WRONLY, 0, 0600);
  // The saved mask is restored before any assertion, so a failed assert cannot leave the process
  // with a changed umask.
  umask(0);
  int other = Platform_Open(dir_.File("b").c_str(), O_CREAT | O_WRONLY, 0, 0600);
  umask(saved);
  ASSERT_NE(descriptor, -1);
  ASSERT_NE(other, -1);
  EXPECT_EQ(ModeOf(dir_.File("a")), 0644u);
  EXPECT_EQ(ModeOf(dir_.File("b")), 0666u);
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << "descriptors are close-on-exec";
  close(descriptor);
  close(other);
  EXPECT_EQ(Platform_Open(dir_.File("missing").c_str(), O_RDONLY, 0, 0600), -1);
  // Errors are reported as 100000 plus the errno value.
  EXPECT_EQ(Platform_GetLastError(), 100000 + ENOENT);
}

// A directory ending in ".app" whose Contents/Info.plist names CFBundleExecutable is opened as
// Contents/MacOS/<name>, here "runner".
TEST_F(PlatformFs, OpeningAnApplicationBundleOpensItsExecutable) {
  std::string bundle = dir_.File("Tool.app");
  ASSERT_TRUE(Path_CreateDirectory((bundle + "/Contents/MacOS").c_str(), false, nullptr));
  WriteWhole(bundle + "/Contents/Info.plist",
             "<plist><dict><key>CFBundleExecutable</key><string>runner</string></dict></plist>");
  WriteWhole(bundle + "/Contents/MacOS/runner", "executable bytes");
  int descriptor = Platform_Open(bundle.c_str(), O_RDONLY, 0, 0600);
  ASSERT_NE(descriptor, -1);
  char buffer[32] = {};
  // 16 is the length of "executable bytes"; one byte of the buffer stays zero for EXPECT_STREQ.
  EXPECT_EQ(read(descriptor, buffer, sizeof(buffer) - 1), 16);
  EXPECT_STREQ(buffer, "executable bytes");
  close(descriptor);
  unlink((bundle + "/Contents/MacOS/runner").c_str());
  // Without the named executable the bundle cannot be opened.
  EXPECT_EQ(Platform_Open(bundle.c_str(), O_RDONLY, 0, 0600), -1);
}

// With the nearest-existing flag, access is checked on the deepest directory of the path that
// exists instead of failing on the missing part.
TEST_F(PlatformFs, AccessWithNearestExistingTestsTheDeepestDirectory) {
  // The folder must be searchable by the unprivileged child.
  chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(mkdir(dir_.File("locked").c_str(), 0555), 0);
  std::string inMissing = dir_.File("open/missing/deeper/file.txt");
  ASSERT_EQ(mkdir(dir_.File("open").c_str(), 0777), 0);
  // chmod follows mkdir because mkdir's mode is cut by the umask.
  chmod(dir_.File("open").c_str(), 0777);
  std::string inLocked = dir_.File("locked/missing/file.txt");
  // The checks run in an unprivileged process, where permission bits apply; each return code from
  // 1 to 4 names the check that failed.
  int code = fstest::RunUnprivileged([&] {
    // The path under "open" does not exist, so the plain check fails, while the nearest-existing
    // check tests the writable "open" and passes.
    if (Platform_Access(inMissing.c_str(), kPlatformAccessWrite, false)) return 1;
    if (!Platform_Access(inMissing.c_str(), kPlatformAccessWrite, true)) return 2;
    // Under "locked" (0555) the nearest existing directory can be read but not written.
    if (Platform_Access(inLocked.c_str(), kPlatformAccessWrite, true)) return 3;
    if (!Platform_Access(inLocked.c_str(), kPlatformAccessRead, true)) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Platform_Access("", kPlatformAccessRead, true));
}

TEST_F(PlatformFs, CopyCarriesDataModeAndTimesAndReportsProgress) {
  std::string source = dir_.File("source.bin");
  // A little over 20 MiB, enough for at least two progress calls.
  std::string content = fstest::Pattern(20 * 1024 * 1024 + 17);
  WriteWhole(source, content);
  chmod(source.c_str(), 0640);
  // Access time 1000000000 s and modification time 1200000000 s plus 500 ns; only the modification
  // seconds are checked on the copy.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  utimensat(AT_FDCWD, source.c_str(), times, 0);
  ProgressLog progress;
  ASSERT_TRUE(Platform_CopyFileWithProgress(source.c_str(), dir_.File("copy.bin").c_str(), true, &progress,
                                            RecordProgress));
  EXPECT_TRUE(ReadWhole(dir_.File("copy.bin")) == content);
  EXPECT_EQ(ModeOf(dir_.File("copy.bin")), 0640u);
  struct stat status;
  ASSERT_EQ(stat(dir_.File("copy.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
  ASSERT_GE(progress.calls.size(), 2u);
  EXPECT_EQ(progress.calls.back().first, content.size());
  EXPECT_EQ(progress.calls.back().second, content.size());
  // Pairs compare by done first, so this checks that done never goes down from one call to the
  // next.
  EXPECT_TRUE(std::is_sorted(progress.calls.begin(), progress.calls.end()));
  // Only the source and the copy are in the folder.
  EXPECT_EQ(CountEntries(dir_.path()), 2) << "no temporary file is left behind";
}

TEST_F(PlatformFs, CancelledOrRefusedCopyLeavesTheTargetAsItWas) {
  std::string source = dir_.File("source.bin");
  WriteWhole(source, fstest::Pattern(20 * 1024 * 1024));
  WriteWhole(dir_.File("target.bin"), "old target");
  ProgressLog cancel;
  // Cancels at the second progress call.
  cancel.cancelAfter = 1;
  EXPECT_FALSE(Platform_CopyFileWithProgress(source.c_str(), dir_.File("target.bin").c_str(), false, &cancel,
                                             RecordProgress));
  EXPECT_EQ(Platform_GetLastError(), 100000 + ECANCELED);
  EXPECT_EQ(ReadWhole(dir_.File("target.bin")), "old target");
  // With the third argument true an existing target makes the copy fail; the copy above used true
  // with a new target and succeeded.
  EXPECT_FALSE(Platform_CopyFile(source.c_str(), dir_.File("target.bin").c_str(), true));
  EXPECT_EQ(ReadWhole(dir_.File("target.bin")), "old target");
  // Only source and target remain: the cancelled copy left no temporary file.
  EXPECT_EQ(CountEntries(dir_.path()), 2);
  // A directory cannot be copied as a file.
  EXPECT_FALSE(Platform_CopyFile(dir_.path().c_str(), dir_.File("dircopy").c_str(), false));
  EXPECT_FALSE(Platform_FileExists(dir_.File("dircopy").c_str()));
  // A file copied onto itself keeps its content.
  ASSERT_TRUE(Platform_CopyFile(dir_.File("target.bin").c_str(), dir_.File("target.bin").c_str(), false));
  EXPECT_EQ(ReadWhole(dir_.File("target.bin")), "old target");
}

TEST_F(PlatformFs, MoveOnOneVolumeRenamesAndNeverReplacesUnasked) {
  WriteWhole(dir_.File("a"), "alpha");
  WriteWhole(dir_.File("b"), "beta");
  // Without kPlatformMoveReplaceExisting an existing target makes the move fail even on one
  // volume, and both files stay as they were.
  EXPECT_FALSE(Platform_MoveFile(nullptr, dir_.File("a").c_str(), dir_.File("b").c_str(), kPlatformMoveCopyAllowed));
  EXPECT_EQ(ReadWhole(dir_.File("a")), "alpha");
  EXPECT_EQ(ReadWhole(dir_.File("b")), "beta");
  ProgressLog progress;
  ASSERT_TRUE(Platform_MoveFileWithProgress(dir_.File("a").c_str(), dir_.File("c").c_str(), 0, &progress,
                                            RecordProgress));
  EXPECT_FALSE(Platform_FileExists(dir_.File("a").c_str()));
  EXPECT_EQ(ReadWhole(dir_.File("c")), "alpha");
  // On one volume the move is a rename and progress is called once, with done and total both 5,
  // the size of "alpha".
  ASSERT_EQ(progress.calls.size(), 1u);
  EXPECT_EQ(progress.calls[0], std::make_pair(uint64_t{5}, uint64_t{5}));
  ASSERT_TRUE(Platform_MoveFile(nullptr, dir_.File("c").c_str(), dir_.File("b").c_str(),
                                kPlatformMoveReplaceExisting | kPlatformMoveWriteThrough));
  EXPECT_EQ(ReadWhole(dir_.File("b")), "alpha");
}

TEST_F(PlatformFs, MoveAcrossFileSystemsCopiesWithProgressAndReplacesInOneStep) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  // The cross-device case needs the two folders on different file systems; otherwise the test
  // stops here.
  ASSERT_FALSE(SameDevice(shm.path(), dir_.path())) << "/dev/shm and the temporary folder share a device";
  std::string source = shm.path() + "/moving.bin";
  std::string content = fstest::Pattern(9 * 1024 * 1024 + 3);
  WriteWhole(source, content);
  // With no flags, a move across file systems fails with 100000 + EXDEV instead of copying.
  EXPECT_FALSE(Platform_MoveFile(nullptr, source.c_str(), dir_.File("moved.bin").c_str(), 0));
  EXPECT_EQ(Platform_GetLastError(), 100000 + EXDEV);
  EXPECT_FALSE(Platform_MoveFile(nullptr, source.c_str(), dir_.File("moved.bin").c_str(), kPlatformMoveCopyAllowed))
      << "without a progress callback the rename is tried and fails";
  EXPECT_TRUE(Platform_FileExists(source.c_str()));

  // An existing target refuses the copy-move without kPlatformMoveReplaceExisting and keeps
  // "previous".
  WriteWhole(dir_.File("moved.bin"), "previous");
  ProgressLog progress;
  EXPECT_FALSE(Platform_MoveFileWithProgress(source.c_str(), dir_.File("moved.bin").c_str(), kPlatformMoveCopyAllowed,
                                             &progress, RecordProgress));
  EXPECT_EQ(ReadWhole(dir_.File("moved.bin")), "previous");
  // With copy, replace and write-through allowed, the file is copied and the source removed.
  ASSERT_TRUE(Platform_MoveFileWithProgress(source.c_str(), dir_.File("moved.bin").c_str(),
                                            kPlatformMoveCopyAllowed | kPlatformMoveReplaceExisting |
                                                kPlatformMoveWriteThrough,
                                            &progress, RecordProgress));
  EXPECT_FALSE(Platform_FileExists(source.c_str()));
  EXPECT_TRUE(ReadWhole(dir_.File("moved.bin")) == content);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().first, content.size());
  // Only moved.bin is in the folder, so no temporary file remains.
  EXPECT_EQ(CountEntries(dir_.path()), 1);

  // And back onto the other file system, cancelled half-way: nothing changes on either side.
  ProgressLog cancel;
  // Cancels at the very first progress call.
  cancel.cancelAfter = 0;
  std::string back = shm.path() + "/back.bin";
  EXPECT_FALSE(Platform_MoveFileWithProgress(dir_.File("moved.bin").c_str(), back.c_str(), kPlatformMoveCopyAllowed,
                                             &cancel, RecordProgress));
  EXPECT_TRUE(Platform_FileExists(dir_.File("moved.bin").c_str()));
  EXPECT_FALSE(Platform_FileExists(back.c_str()));
  // The target folder on /dev/shm holds no partial or temporary file.
  EXPECT_EQ(CountEntries(shm.path()), 0);
}

// Here a file is hidden by its name: the attribute cannot be set on a name without a leading dot,
// and setting it on ".notes" changes no mode bits.
TEST_F(PlatformFs, HiddenAttributeNeedsALeadingDot) {
  WriteWhole(dir_.File("notes.txt"), "x");
  WriteWhole(dir_.File(".notes"), "x");
  mode_t before = ModeOf(dir_.File(".notes"));
  LogCapture capture;
  errno = 0;
  EXPECT_FALSE(Platform_SetFileAttributes(nullptr, dir_.File("notes.txt").c_str(), kFileAttributeHidden));
  // errno 13 is EACCES.
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(capture.Count("Hidden attribute not applied (file does not begin with dot) [" + dir_.File("notes.txt") + "]"),
            1);
  EXPECT_TRUE(Platform_SetFileAttributes(nullptr, dir_.File(".notes").c_str(), kFileAttributeHidden));
  EXPECT_EQ(ModeOf(dir_.File(".notes")), before);
  int32_t attributes = 0;
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, dir_.File(".notes").c_str(), &attributes));
  EXPECT_EQ(attributes & kFileAttributeHidden, kFileAttributeHidden);
}

// Read-only clears the write bits and executable sets all three execute bits: 0640 becomes 0440,
// then 0551.
TEST_F(PlatformFs, ReadOnlyAndExecutableAttributes) {
  std::string file = dir_.File("tool");
  WriteWhole(file, "x");
  chmod(file.c_str(), 0640);
  int32_t attributes = -1;
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, file.c_str(), &attributes));
  EXPECT_EQ(attributes, 0);
  ASSERT_TRUE(Platform_SetFileAttributes(nullptr, file.c_str(), kFileAttributeReadOnly | kFileAttributeExecutable));
  EXPECT_EQ(ModeOf(file), 0551u);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, file.c_str(), &attributes));
  EXPECT_EQ(attributes, kFileAttributeReadOnly | kFileAttributeExecutable);
  // Making the path mutable gives the owner write again: 0551 becomes 0751.
  ASSERT_TRUE(Platform_EnsurePathMutable(file.c_str()));
  EXPECT_EQ(ModeOf(file), 0751u);
  ASSERT_EQ(symlink("tool", dir_.File("link").c_str()), 0);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, dir_.File("link").c_str(), &attributes));
  // The link itself is reported, not its target: a link to a file carries kFileAttributeSymLink
  // without kFileAttributeDirectory.
  EXPECT_EQ(attributes & (kFileAttributeSymLink | kFileAttributeDirectory), kFileAttributeSymLink);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, dir_.path().c_str(), &attributes));
  EXPECT_NE(attributes & kFileAttributeDirectory, 0);
  EXPECT_FALSE(Platform_GetFileAttributes(nullptr, dir_.File("missing").c_str(), &attributes));
  // attributes is zeroed when the status cannot be read.
  EXPECT_EQ(attributes, 0);
  // The hidden bit is read from the name before the status, so it survives a failed status.
  EXPECT_FALSE(Platform_GetFileAttributes(nullptr, dir_.File(".missing").c_str(), &attributes));
  EXPECT_EQ(attributes, kFileAttributeHidden);
}

// Times travel as struct tm converted from seconds; modification and access are set in separate
// calls to show that one does not reset the other.
TEST_F(PlatformFs, TimesRoundTripAndCreationIsAcceptedUnchanged) {
  std::string file = dir_.File("timed");
  WriteWhole(file, "x");
  struct tm modification = {};
  ASSERT_TRUE(Time_ConvertEncodedToTm(&modification, 1300000000.0));
  struct tm access = {};
  ASSERT_TRUE(Time_ConvertEncodedToTm(&access, 1100000000.0));
  struct tm creationBefore = {};
  ASSERT_TRUE(Platform_GetFileTime(file.c_str(), nullptr, nullptr, &creationBefore, nullptr, nullptr));
  ASSERT_TRUE(Platform_SetFileTime(file.c_str(), nullptr, nullptr, nullptr, nullptr, &modification));
  // This call passes the access time in both the creation and access fields; the creation time is
  // taken without error but not applied.
  ASSERT_TRUE(Platform_SetFileTime(file.c_str(), nullptr, nullptr, &access, &access, nullptr));
  struct tm creation = {};
  struct tm readAccess = {};
  struct tm readModification = {};
  ASSERT_TRUE(Platform_GetFileTime(file.c_str(), nullptr, nullptr, &creation, &readAccess, &readModification));
  double encoded = 0;
  Time_ConvertTmToEncoded(&readModification, &encoded);
  EXPECT_EQ(encoded, 1300000000.0) << "setting the access time keeps the modification time";
  Time_ConvertTmToEncoded(&readAccess, &encoded);
  EXPECT_EQ(encoded, 1100000000.0);
  double createdBefore = 0;
  double createdAfter = 0;
  Time_ConvertTmToEncoded(&creationBefore, &createdBefore);
  Time_ConvertTmToEncoded(&creation, &createdAfter);
  // The read-back creation time differs from the one passed and stays above the bound checked
  // next.
  EXPECT_NE(createdAfter, 1100000000.0);
  EXPECT_GT(createdAfter, 1600000000.0);
  EXPECT_FALSE(Platform_GetFileTime(dir_.File("missing").c_str(), nullptr, nullptr, &creation, nullptr, nullptr));
}

TEST_F(PlatformFs, BirthTimeFallsBackToTheModificationTimeNotTheChangeTime) {
  std::string file = dir_.File("born");
  WriteWhole(file, "x");
  struct tm modification = {};
  ASSERT_TRUE(Time_ConvertEncodedToTm(&modification, 1300000000.0));
  ASSERT_TRUE(Platform_SetFileTime(file.c_str(), nullptr, nullptr, nullptr, nullptr, &modification));
  struct statx status = {};
  // AT_SYMLINK_NOFOLLOW with STATX_BTIME asks for the birth time; stx_mask tells whether the file
  // system supplied one.
  ASSERT_EQ(statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status), 0);
  // Setting the modification time moved the change time to now: only the birth time or the
  // modification time may come back.
  int64_t expected = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime.tv_sec : 1300000000;
  int64_t seconds = 0;
  ASSERT_TRUE(Platform_GetBirthOrModifiedTime(file.c_str(), &seconds));
  EXPECT_EQ(seconds, expected);
  // A missing file answers false.
  EXPECT_FALSE(Platform_GetBirthOrModifiedTime(dir_.File("missing").c_str(), &seconds));
}

TEST_F(PlatformFs, FreeSpaceAgreesWithDf) {
  // df prints the available space in bytes under a header line; tail keeps only the number.
  std::string command = "df -B1 --output=avail '" + dir_.path() + "' | tail -n 1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  unsigned long long reported = 0;
  ASSERT_EQ(fscanf(pipe, "%llu", &reported), 1);
  pclose(pipe);
  uint64_t bytes = 0;
  // The path ends in "/"; the same folder without it is refused below.
  ASSERT_TRUE(Platform_GetFreeDiskSpace((dir_.path() + "/").c_str(), &bytes));
  double difference = static_cast<double>(bytes) - static_cast<double>(reported);
  // Other programs write meanwhile: within 1% or 256 MiB.
  double tolerance = std::max(static_cast<double>(reported) * 0.01, 256.0 * 1024 * 1024);
  EXPECT_LT(std::abs(difference), tolerance) << bytes << " against df " << reported;

  LogCapture capture;
  // Without the trailing slash the call fails, sets bytes to 0 and logs the path once.
  EXPECT_FALSE(Platform_GetFreeDiskSpace(dir_.path().c_str(), &bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(capture.Count("path is invalid (" + dir_.path() + ")"), 1);
}

TEST_F(PlatformFs, ByteRangeLockIsSeenByAnotherProcess) {
  std::string file = dir_.File("locked.bin");
  WriteWhole(file, std::string(4096, 'x'));
  int descriptor = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_NE(descriptor, -1);
  // The lock range starts at the current offset, so 100 bytes from 100 cover bytes 100 to 199.
  ASSERT_EQ(lseek(descriptor, 100, SEEK_SET), 100);
  ASSERT_NE(Platform_Lock(descriptor, kPlatformLockExclusive, 100), -1);
  // Each attempt opens the file anew in a child process at the given offset and returns 1 when the
  // lock is refused, 0 when it is granted.
  auto tryInChild = [&](off_t start, int64_t length, int32_t operation) {
    return fstest::RunInChild([&] {
      int other = open(file.c_str(), O_RDWR | O_CLOEXEC);
      lseek(other, start, SEEK_SET);
      return Platform_Lock(other, operation, length) == -1 ? 1 : 0;
    });
  };
  EXPECT_EQ(tryInChild(150, 10, kPlatformLockExclusive), 1) << "overlapping exclusive lock refused";
  EXPECT_EQ(tryInChild(150, 10, kPlatformLockShared), 1) << "overlapping shared lock refused";
  // Byte 200 is just past the locked range, so this lock is granted.
  EXPECT_EQ(tryInChild(200, 10, kPlatformLockExclusive), 0) << "range after the lock is free";
  // The offset is set to 100 again so the release names the same range as the lock.
  ASSERT_EQ(lseek(descriptor, 100, SEEK_SET), 100);
  ASSERT_NE(Platform_Lock(descriptor, kPlatformLockRelease, 100), -1);
  EXPECT_EQ(tryInChild(150, 10, kPlatformLockExclusive), 0) << "released";
  // An operation code not used above is refused with -1.
  EXPECT_EQ(Platform_Lock(descriptor, 7, 10), -1);
  close(descriptor);
}

// The pattern must match the whole last name, ignoring case: "TWO.TXT" matches "*.txt" and
// "four.txt.bak" does not.
TEST_F(PlatformFs, SearchMatchesTheLastComponentWithoutCase) {
  for (const char* name : {"one.txt", "TWO.TXT", "three.doc", "four.txt.bak"}) WriteWhole(dir_.File(name), "12345");
  PlatformFindStruct find = {};
  void* handle = nullptr;
  ASSERT_TRUE(Platform_FindFirstFile((dir_.path() + "/*.txt").c_str(), &find, &handle));
  std::vector<std::string> names;
  do {
    names.emplace_back(find.Name);
    EXPECT_EQ(find.Size, 5u);
  } while (Platform_FindNextFile(handle, &find));
  EXPECT_TRUE(Platform_FindClose(&handle));
  // Closing sets the handle to null.
  EXPECT_EQ(handle, nullptr);
  // Names are sorted before comparing so the test does not depend on the search order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"TWO.TXT", "one.txt"}));
  // The search record keeps the pattern it was started with.
  EXPECT_EQ(std::string(find.Pattern), dir_.path() + "/*.txt");
  // A missing folder fails the search and leaves the handle null.
  EXPECT_FALSE(Platform_FindFirstFile((dir_.path() + "/missing/*").c_str(), &find, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(Platform_FindFirstFile((dir_.path() + "/*.none").c_str(), &find, &handle));
  // A null handle is refused by both next and close.
  EXPECT_FALSE(Platform_FindNextFile(nullptr, &find));
  EXPECT_FALSE(Platform_FindClose(nullptr));
}

TEST_F(PlatformFs, SymbolicLinksAndTheirParents) {
  std::string link = dir_.File("made/for/link");
  // The parent folders "made/for" do not exist yet; the call creates them.
  ASSERT_TRUE(Platform_CreateSymLink(link.c_str(), "../target", false));
  char text[64];
  ASSERT_TRUE(Platform_GetSymLink(link.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "../target");
  char small[4];
  // The link text is cut to fit with its terminator: 4 bytes give "../".
  ASSERT_TRUE(Platform_GetSymLink(link.c_str(), small, sizeof(small)));
  EXPECT_STREQ(small, "../");
  LogCapture capture;
  EXPECT_FALSE(Platform_CreateSymLink(link.c_str(), "other", false));
  // The log carries the path and errno 17, EEXIST, because the link already exists.
  EXPECT_EQ(capture.Count("Unable to create symbolic link [" + link + "][17]"), 1);
}

TEST_F(PlatformFs, MapsTheWholeFile) {
  std::string file = dir_.File("mapped");
  WriteWhole(file, "mapped content");
  int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  void* address = nullptr;
  uint64_t length = 0;
  // Offset 0 with a null length argument maps the whole file; length comes back as 14, the size of
  // "mapped content".
  ASSERT_TRUE(Platform_MapViewOfFile(descriptor, 0, nullptr, &address, &length));
  EXPECT_EQ(length, 14u);
  EXPECT_EQ(std::string(static_cast<const char*>(address), length), "mapped content");
  // Unmapping sets the address to null, and unmapping the null address again still answers true.
  ASSERT_TRUE(Platform_UnmapViewOfFile(&address, length));
  EXPECT_EQ(address, nullptr);
  EXPECT_TRUE(Platform_UnmapViewOfFile(&address, length));
  close(descriptor);
  // The descriptor is already closed, so sparse mode cannot be set.
  EXPECT_FALSE(Platform_SparseMode(descriptor, true));
}

TEST_F(PlatformFs, GroupNamesChangeModeOrFail) {
  std::string file = dir_.File("shared");
  WriteWhole(file, "x");
  // The group name decides the mode here: "everyone" gives 0777, "Users" 0775, and an unknown name
  // fails.
  ASSERT_TRUE(Platform_SetFileGroup(file.c_str(), "everyone"));
  EXPECT_EQ(ModeOf(file), 0777u);
  ASSERT_TRUE(Platform_SetFileGroup(file.c_str(), "Users"));
  EXPECT_EQ(ModeOf(file), 0775u);
  EXPECT_FALSE(Platform_SetFileGroup(file.c_str(), "no-such-account-or-group-xyz"));
}

TEST_F(PlatformFs, SixteenBitTextRoundTrip) {
  const uint16_t source[] = {'a', 'b', 'c', 0};
  char narrow[8];
  int32_t consumed = 0;
  // The narrow count leaves the terminator out: "abc" gives 3.
  ASSERT_TRUE(Platform_WideChar16ToMultiByte(&consumed, narrow, sizeof(narrow), source, nullptr));
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(consumed, 3);
  char tight[2];
  // A 2-byte buffer still answers true, with a count of 2.
  EXPECT_TRUE(Platform_WideChar16ToMultiByte(&consumed, tight, sizeof(tight), source, nullptr));
  EXPECT_EQ(consumed, 2);
  uint16_t wide[8];
  // The wide count includes the terminator: "xyz" gives 4, with wide[3] zero.
  ASSERT_TRUE(Platform_MultiByteToWideChar16(&consumed, wide, 8, "xyz", nullptr));
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(wide[0], 'x');
  EXPECT_EQ(wide[2], 'z');
  EXPECT_EQ(wide[3], 0);
  // A null source fails.
  EXPECT_FALSE(Platform_MultiByteToWideChar16(&consumed, wide, 8, nullptr, nullptr));
}

TEST(PlatformFsDeathTest, ShortLinkBufferAborts) {
  TestCore_Init();
  char buffer[1];
  // A 1-byte link buffer has no room for any text besides its terminator, and the call aborts; a
  // null path to Platform_Stat aborts as well.
  EXPECT_DEATH(Platform_GetSymLink("/tmp", buffer, 1),
               "Assertion failed \\(max_target > 1\\) Platform_GetSymLink: Invalid args");
  EXPECT_DEATH(Platform_Stat(nullptr, nullptr), "Pointer is NULL");
}

}  // namespace
