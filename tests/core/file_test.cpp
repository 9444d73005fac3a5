// Tests of the File stream and file maps: open modes, retries (in an unprivileged child),
// errors injected through the test hooks, data operations, locks and views.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file.h"
#include "core/stream.h"
#include "core/unittest.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::WriteWhole;

// A File released at the end of the scope.
class ScopedFile {
 public:
  // The return value of File_Create is not checked. If file_ stays null, the destructor skips the
  // release.
  ScopedFile() { File_Create(&file_); }
  ~ScopedFile() {
    if (file_ != nullptr) File_Release(&file_);
  }
  void* get() const { return file_; }
  // For calls that take the handle's address, such as those that release it and set it to null.
  void** address() { return &file_; }

 private:
  void* file_ = nullptr;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // The temporary directory is opened to every user so the unprivileged child in the retry test
    // can reach the files in it.
    chmod(dir_.path().c_str(), 0777);
  }
  // UnitTest_Remove runs after every test, including tests that never called UnitTest_Init.
  void TearDown() override { UnitTest_Remove(); }
  TestTempDir dir_;
};

// Reads 7 bytes at a time until File_Read returns false. "hello world" takes a read of 7, a read
// of 4, then a false return. An error also ends the loop, so it reads the same as end of file.
std::string ReadAll(void* file) {
  std::string text;
  char buffer[7];
  int32_t got = 0;
  while (File_Read(file, buffer, sizeof(buffer), &got)) text.append(buffer, static_cast<size_t>(got));
  return text;
}

TEST_F(FileTest, MissingFileForReadingFailsAtOnceAndQuietlyWhenAsked) {
  std::string path = dir_.File("missing.txt");
  LogCapture capture;
  ScopedFile file;
  // The first failure logs exactly one line. A second open with other flags gives the same error,
  // adds no line and makes no retry.
  EXPECT_FALSE(File_Open(file.get(), path.c_str(), 0x21));
  EXPECT_EQ(File_GetLastError(file.get()), 100002);
  EXPECT_EQ(capture.Count("Unable to open file [" + path + "][00000000](100002 : 000186A2)"), 1);
  EXPECT_FALSE(File_IsOpen(file.get()));
  EXPECT_FALSE(File_Open(file.get(), path.c_str(), 0xA1));
  EXPECT_EQ(File_GetLastError(file.get()), 100002);
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.Count("Retrying"), 0);
}

TEST_F(FileTest, CreatingMakesTheMissingDirectories) {
  std::string path = dir_.File("new/deeper/file.txt");
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x22));
  int64_t size = -1;
  // File_GetFilesizeBytes reports the size found at open, 0 here, even after 10 bytes are written.
  // File_Length gives the current length.
  File_GetFilesizeBytes(file.get(), &size);
  EXPECT_EQ(size, 0);
  int32_t written = 0;
  ASSERT_TRUE(File_Write(file.get(), "0123456789", 10, &written));
  EXPECT_EQ(written, 10);
  int64_t length = 0;
  ASSERT_TRUE(File_Length(file.get(), &length));
  EXPECT_EQ(length, 10);
  File_GetFilesizeBytes(file.get(), &size);
  EXPECT_EQ(size, 0) << "the size is the one read at open";
  EXPECT_TRUE(File_Close(file.get()));
  EXPECT_EQ(ReadWhole(path), "0123456789");
  EXPECT_STREQ(File_GetPathPtr(file.get()), path.c_str());
  ScopedFile noDirectories;
  // With automatic directory creation turned off, the open fails and the missing parent "other" is
  // not made.
  File_SetAutoCreateDirectories(noDirectories.get(), false);
  EXPECT_FALSE(File_Open(noDirectories.get(), dir_.File("other/file.txt").c_str(), 0x22));
  EXPECT_FALSE(Path_Exists(dir_.File("other").c_str()));
}

// The size at open is the opened file's: a link's target, not the link.
TEST_F(FileTest, SizeAtOpenIsTheOpenedFiles) {
  std::string target = dir_.File("target.bin");
  WriteWhole(target, std::string(5000, 'x'));
  std::string link = dir_.File("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), link.c_str(), FILE_READ));
  int64_t size = 0;
  File_GetFilesizeBytes(file.get(), &size);
  EXPECT_EQ(size, 5000);
  File_Close(file.get());
}

// A File on a caller's descriptor reads the file from its start, whatever the name holds by then,
// and leaves the caller's descriptor open.
TEST_F(FileTest, OpenOnADescriptor) {
  std::string path = dir_.File("held.txt");
  WriteWhole(path, "held content");
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  char skip[4];
  // The descriptor is moved 4 bytes in, and the name is then given to a new file. Reading the held
  // text shows the File starts at offset 0 on the caller's descriptor.
  ASSERT_EQ(read(descriptor, skip, sizeof(skip)), 4);
  ASSERT_EQ(unlink(path.c_str()), 0);
  WriteWhole(path, "another file");
  ScopedFile file;
  ASSERT_TRUE(File_OpenDescriptor(file.get(), descriptor, path.c_str()));
  int64_t size = 0;
  File_GetFilesizeBytes(file.get(), &size);
  EXPECT_EQ(size, 12);
  EXPECT_STREQ(File_GetPathPtr(file.get()), path.c_str());
  EXPECT_EQ(ReadAll(file.get()), "held content");
  EXPECT_TRUE(File_Close(file.get()));
  // FD_CLOEXEC is still readable after File_Close, which shows the descriptor was not closed. Once
  // the test closes it, opening on it fails with EBADF and logs.
  EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the caller's descriptor stays open";
  close(descriptor);

  LogCapture capture;
  EXPECT_FALSE(File_OpenDescriptor(file.get(), descriptor, path.c_str()));
  EXPECT_EQ(File_GetLastError(file.get()), kPlatformErrnoBase + EBADF);
  EXPECT_FALSE(File_IsOpen(file.get()));
  EXPECT_EQ(capture.Count("Unable to open file [" + path + "] on descriptor"), 1);
}

TEST_F(FileTest, TruncateAndAppendModes) {
  std::string path = dir_.File("data.txt");
  WriteWhole(path, "existing");
  {
    ScopedFile file;
    // This open is positioned at the end (Tell gives 8) and the write appends. The next open
    // empties the file.
    ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x33));
    int64_t position = -1;
    ASSERT_TRUE(File_Tell(file.get(), &position));
    EXPECT_EQ(position, 8);
    int32_t written = 0;
    ASSERT_TRUE(File_Write(file.get(), "+more", 5, &written));
  }
  EXPECT_EQ(ReadWhole(path), "existing+more");
  {
    ScopedFile file;
    ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x2B));
    int64_t length = -1;
    ASSERT_TRUE(File_Length(file.get(), &length));
    EXPECT_EQ(length, 0);
  }
  WriteWhole(path, "existing");
  {
    // Append and truncate together: positioned at the end, then emptied.
    ScopedFile file;
    ASSERT_TRUE(File_Open(file.get(), path.c_str(), FILE_READ | FILE_WRITE | FILE_APPEND | FILE_TRUNCATE));
    int64_t length = -1;
    ASSERT_TRUE(File_Length(file.get(), &length));
    EXPECT_EQ(length, 0);
  }
  // Opening a missing file this way fails, but its parent directory has already been made.
  ScopedFile appendMissing;
  EXPECT_FALSE(File_Open(appendMissing.get(), dir_.File("made/missing.txt").c_str(), 0x33));
  EXPECT_FALSE(Path_Exists(dir_.File("made/missing.txt").c_str()));
  EXPECT_TRUE(Path_DirectoryExists(dir_.File("made").c_str())) << "the parent is created all the same";
}

TEST_F(FileTest, OpenIsRetriedWhenAccessIsDenied) {
  std::string path = dir_.File("denied.txt");
  WriteWhole(path, "x");
  // A file with no permission bits can still be opened by root, so the open runs in a child
  // without privileges.
  chmod(path.c_str(), 0);
  ASSERT_TRUE(UnitTest_Init());
  // A delay of 0 keeps the retries from slowing the test; the sleeps are still counted.
  ASSERT_TRUE(UnitTest_SetRetryDelay(0));
  // The child returns a different code for each failed check, so the code shows which check
  // failed. Three retries give two sleeps and two "Retrying" lines, numbered 0 and 1.
  int code = fstest::RunUnprivileged([&] {
    LogCapture capture;
    void* file = nullptr;
    File_Create(&file);
    File_SetRetries(file, 3);
    bool opened = File_Open(file, path.c_str(), 0x21);
    int32_t error = File_GetLastError(file);
    File_Release(&file);
    if (opened) return 1;
    if (error != 100013) return 2;
    if (UnitTest_GetRetrySleepCount() != 2) return 3;
    if (capture.Count("Retrying open file (" + path + ") (0) [Err: 100013]") != 1) return 4;
    if (capture.Count("Retrying open file (" + path + ") (1) [Err: 100013]") != 1) return 5;
    if (capture.Count("Retrying") != 2) return 6;
    if (capture.Count("Unable to open file [" + path + "]") != 1) return 7;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileTest, NoRetriesFailsAtOnce) {
  WriteWhole(dir_.File("f"), "x");
  ASSERT_TRUE(UnitTest_Init());
  ScopedFile file;
  File_SetRetries(file.get(), 0);
  int32_t retries = -1;
  // File_GetRetries reports back the value just set.
  File_GetRetries(file.get(), &retries);
  EXPECT_EQ(retries, 0);
  EXPECT_FALSE(File_Open(file.get(), dir_.File("f").c_str(), 0x21));
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 0);
}

TEST_F(FileTest, ReadAtTheEndAndPeek) {
  std::string path = dir_.File("r.txt");
  WriteWhole(path, "hello world");
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x21));
  char buffer[5];
  int32_t got = 0;
  // File_Peek fills the buffer without moving the position, which is still 0 afterwards.
  ASSERT_TRUE(File_Peek(file.get(), buffer, 5, &got));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  int64_t position = -1;
  File_Tell(file.get(), &position);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(ReadAll(file.get()), "hello world");
  got = 99;
  // Reading at the end returns false with got set to 0 and last error 0, which tells end of file
  // apart from a failure.
  EXPECT_FALSE(File_Read(file.get(), buffer, 5, &got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(File_GetLastError(file.get()), 0);
  ASSERT_TRUE(File_Seek(file.get(), -5, kStreamSeekEnd));
  Stream* stream = nullptr;
  // The stream handle shares the File's position, so it reads the last five bytes after the seek
  // from the end.
  ASSERT_TRUE(File_GetStreamHandle(file.get(), &stream));
  ASSERT_TRUE(Stream_Read(stream, buffer, 5, &got));
  EXPECT_EQ(std::string(buffer, 5), "world");
  LogCapture capture;
  // A seek before the start fails with 100000 + EINVAL and logs the origin and offset.
  EXPECT_FALSE(File_Seek(file.get(), -100, kStreamSeekStart));
  EXPECT_EQ(File_GetLastError(file.get()), 100000 + EINVAL);
  EXPECT_EQ(capture.Count("Failed to seek [" + path + "] (0:-100) [Err: 22]"), 1);
}

TEST_F(FileTest, InjectedErrorsFailWithoutTouchingTheFile) {
  std::string path = dir_.File("inject.txt");
  WriteWhole(path, "abc");
  ASSERT_TRUE(UnitTest_Init());
  ASSERT_TRUE(UnitTest_AddFileError("*/INJECT.txt", false, 100005));
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x22));
  char buffer[3];
  int32_t got = 42;
  EXPECT_FALSE(File_Read(file.get(), buffer, 3, &got));
  // The failed read leaves got untouched. The write of "xy" then lands at offset 0 over "abc",
  // giving "xyc", so the read did not move the position.
  EXPECT_EQ(got, 42);
  EXPECT_EQ(File_GetLastError(file.get()), 100005);
  int32_t written = 0;
  EXPECT_TRUE(File_Write(file.get(), "xy", 2, &written)) << "an entry for reads leaves writes alone";
  // A second entry with true also makes writes fail.
  ASSERT_TRUE(UnitTest_AddFileError("*inject*", true, 100028));
  EXPECT_FALSE(File_Write(file.get(), "z", 1, &written));
  EXPECT_EQ(File_GetLastError(file.get()), 100028);
  File_Close(file.get());
  EXPECT_EQ(ReadWhole(path), "xyc");
}

TEST_F(FileTest, ClosedFileOperationsLogAndFail) {
  ScopedFile file;
  LogCapture capture;
  char buffer[4];
  int32_t got = 0;
  EXPECT_FALSE(File_Read(file.get(), buffer, 4, &got));
  // Each operation on a File that was never opened fails and logs its own line.
  EXPECT_EQ(File_GetLastError(file.get()), 9);
  EXPECT_EQ(capture.Count("No file handle is open - cannot read [] (4)"), 1);
  EXPECT_FALSE(File_Write(file.get(), "x", 1, &got));
  EXPECT_EQ(capture.Count("No file handle is open - cannot write [] (1)"), 1);
  EXPECT_FALSE(File_Seek(file.get(), 0, 0));
  EXPECT_EQ(capture.Count("No file handle is open - cannot seek"), 1);
  EXPECT_FALSE(File_Flush(file.get()));
  EXPECT_EQ(capture.Count("No file handle is open - cannot flush"), 1);
  int64_t position = 5;
  EXPECT_FALSE(File_Tell(file.get(), &position));
  // File_Tell fails and sets the position to 0. File_Close on a File that was never opened still
  // returns true.
  EXPECT_EQ(position, 0);
  EXPECT_TRUE(File_Close(file.get()));
  EXPECT_FALSE(File_EnableSparseMode(file.get()));
}

TEST_F(FileTest, DeletingAnOpenFileLogsAndCloses) {
  std::string path = dir_.File("open.txt");
  LogCapture capture;
  void* file = nullptr;
  ASSERT_TRUE(File_Create(&file));
  ASSERT_TRUE(File_Open(file, path.c_str(), 0x2B));
  Stream* stream = nullptr;
  File_GetStreamHandle(file, &stream);
  EXPECT_TRUE(Stream_IsOpen(stream));
  // Deleting a File that is still open logs the fact, sets the caller's pointer to null and leaves
  // the file on disk.
  ASSERT_TRUE(File_Delete(&file));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(capture.Count("File not properly closed on delete [" + path + "]"), 1);
  EXPECT_TRUE(Path_Exists(path.c_str()));
}

TEST_F(FileTest, TruncateAtCutsTheFile) {
  std::string path = dir_.File("cut.txt");
  WriteWhole(path, "0123456789");
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x3));
  // The flush comes before the close, and the file on disk keeps only the first 4 bytes.
  ASSERT_TRUE(File_TruncateAt(file.get(), 4));
  ASSERT_TRUE(File_Flush(file.get()));
  File_Close(file.get());
  EXPECT_EQ(ReadWhole(path), "0123");
}

TEST_F(FileTest, LockedRangeIsRefusedToAnotherProcess) {
  std::string path = dir_.File("lock.bin");
  WriteWhole(path, std::string(1000, 'x'));
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x3));
  ASSERT_TRUE(File_Seek(file.get(), 7, kStreamSeekStart));
  // Locking leaves the position where it was, at 7.
  ASSERT_TRUE(File_Lock(file.get(), 100, 200));
  int64_t position = 0;
  File_Tell(file.get(), &position);
  EXPECT_EQ(position, 7) << "the position is restored";
  // Each call runs in a child process with its own handle, so the lock is tested against another
  // process. A lock on 150–160 is refused while 100–200 is held. 200–300 is allowed, so 200 lies
  // outside the held range.
  auto childLocks = [&](int64_t start, int64_t end) {
    return fstest::RunInChild([&] {
      void* other = nullptr;
      File_Create(&other);
      if (!File_Open(other, path.c_str(), 0x3)) return 2;
      return File_Lock(other, start, end) ? 0 : 1;
    });
  };
  EXPECT_EQ(childLocks(150, 160), 1);
  EXPECT_EQ(childLocks(200, 300), 0);
  ASSERT_TRUE(File_Unlock(file.get(), 100, 200));
  EXPECT_EQ(childLocks(150, 160), 0);
}

TEST_F(FileTest, TimesThroughThePath) {
  std::string path = dir_.File("t.txt");
  WriteWhole(path, "x");
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x21));
  // The modified time reads back exactly. Setting the creation time returns true, but the value
  // read back is not the 1000 that was set.
  ASSERT_TRUE(File_SetModifiedTime(file.get(), 1500000000.0));
  double time = 0;
  ASSERT_TRUE(File_GetModifiedTime(file.get(), &time));
  EXPECT_EQ(time, 1500000000.0);
  EXPECT_TRUE(File_SetCreationTime(file.get(), 1000.0));
  ASSERT_TRUE(File_GetCreationTime(file.get(), &time));
  EXPECT_GT(time, 1600000000.0);
}

TEST_F(FileTest, MapGivesTheContentAndCountsPointers) {
  std::string path = dir_.File("map.txt");
  WriteWhole(path, "mapped bytes");
  ScopedFile file;
  ASSERT_TRUE(File_Open(file.get(), path.c_str(), 0x21));
  void* map = nullptr;
  ASSERT_TRUE(FileMap_Create(&map));
  void* address = reinterpret_cast<void*>(1);
  uint64_t size = 9;
  // Before a view is mapped, the call fails and sets both outputs to zero.
  EXPECT_FALSE(FileMap_GetPointer(map, &address, &size));
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(FileMap_MapViewOfFile(map, file.get()));
  EXPECT_TRUE(FileMap_IsViewMapped(map));
  ASSERT_TRUE(FileMap_GetPointer(map, &address, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(address), size), "mapped bytes");
  // A held pointer raises the reference count from 1 to 2, and releasing it brings the count back
  // and sets the pointer to null.
  EXPECT_EQ(static_cast<ClassHeader*>(map)->RefCount, 2);
  ASSERT_TRUE(FileMap_ReleasePointer(map, &address));
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(static_cast<ClassHeader*>(map)->RefCount, 1);
  ASSERT_TRUE(FileMap_UnmapViewOfFile(map));
  EXPECT_FALSE(FileMap_IsViewMapped(map));
  FileMap_Release(&map);
  EXPECT_EQ(map, nullptr);
}

TEST(FileDeathTest, ProgrammingErrorsAbort) {
  TestCore_Init();
  void* file = nullptr;
  File_Create(&file);
  // Each EXPECT_DEATH statement runs in a child process, so file stays unopened in the parent. The
  // messages are regular expressions, hence the escaped brackets and parentheses.
  EXPECT_DEATH(File_Open(file, "/tmp/x", 0x121),
               "Assertion failed \\(ThisIsNot\\(flags, FILE_NOBUFFER\\)\\) Unbuffered I/O not supported in "
               "synchronous files");
  EXPECT_DEATH(File_Open(file, "/tmp/x", 0x10), "Unknown mode \\[16\\]");
  EXPECT_DEATH(File_Open(file, nullptr, 0x21), "Pointer is NULL");
  EXPECT_DEATH(
      {
        File_Open(file, "/dev/null", 0x21);
        File_Open(file, "/dev/zero", 0x21);
      },
      "Assertion failed \\(self->handle == 0\\) Previous file \\[/dev/null\\] must be closed before opening "
      "\\[/dev/zero\\]");
  void* map = nullptr;
  FileMap_Create(&map);
  // A FileMap passed where a File is expected aborts with a class mismatch.
  EXPECT_DEATH(File_IsOpen(map), "Class mismatch pointer");
  // The second map of the same view aborts because the first view was not unmapped.
  EXPECT_DEATH(
      {
        File_Open(file, "/etc/hostname", 0x21);
        FileMap_MapViewOfFile(map, file);
        FileMap_MapViewOfFile(map, file);
      },
      "Assertion failed \\(self->view == nullptr\\) Previous view of file must be unmapped before mapping new view "
      "of file \\[/etc/hostname\\]");
  FileMap_Release(&map);
  File_Release(&file);
}

}  // namespace
