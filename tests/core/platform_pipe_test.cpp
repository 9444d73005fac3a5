// Tests of platform pipes: anonymous pipes (ends, blocking modes, close-on-exec, read, write, peek,
// flush, dup) and FIFOs (made, replaced, kept or deleted by name), with the misuse aborts.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/linux/platform-pipe.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::ReadWhole;
using fstest::WriteWhole;

// A pipe handle closed at the end of the scope.
class ScopedPipe {
 public:
  ScopedPipe() = default;
  // Platform_PipeClose aborts with "Pointer is NULL" when the handle it is given is null, as
  // MisuseAborts shows. The check lets a pipe that never opened, or one already closed through
  // address(), go out of scope quietly.
  ~ScopedPipe() {
    if (handle_ != nullptr) Platform_PipeClose(&handle_);
  }
  ScopedPipe(const ScopedPipe&) = delete;
  ScopedPipe& operator=(const ScopedPipe&) = delete;
  // An empty path gives an anonymous pipe and any other path a FIFO at that path; the third
  // argument is always 0 here. When opening fails, the handle stays null, as
  // OtherFilesAtThePathSurvive checks, so the destructor skips the close.
  bool Open(const std::string& path, int32_t flags) { return Platform_PipeOpen(&handle_, path.c_str(), 0, flags); }
  void* get() const { return handle_; }
  // Lets a test close the pipe itself. Platform_PipeClose then nulls the handle, so the destructor
  // does nothing afterwards.
  void** address() { return &handle_; }

 private:
  void* handle_ = nullptr;
};

bool IsNonBlocking(int descriptor) { return (fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloseOnExec(int descriptor) { return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }
// Masking with O_ACCMODE leaves one of O_RDONLY, O_WRONLY or O_RDWR, which the tests compare
// against the expected end.
int AccessMode(int descriptor) { return fcntl(descriptor, F_GETFL) & O_ACCMODE; }

// lstat examines a symbolic link itself and not its target, so a link that points to a FIFO does
// not count as a FIFO here.
bool IsFifo(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// With lstat, a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Reads until a read gives false or 0 bytes. This relies on the pipe's own end being non-blocking,
// so an empty pipe ends the loop instead of hanging. Example: after "tail" is written and the
// writer is closed, the first read gets 4 bytes and the second gets 0.
std::string ReadAvailable(void* pipe) {
  char buffer[256];
  int32_t got = 0;
  std::string text;
  while (Platform_PipeRead(pipe, buffer, sizeof(buffer), &got) && got > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

class PlatformPipe : public ::testing::Test {
 protected:
  // temp_ is a fresh temporary folder for each test; every named pipe path comes from temp_.File.
  void SetUp() override { TestCore_Init(); }
  TestTempDir temp_;
};

// Which end belongs to the child, which one is non-blocking, and that both are close-on-exec.
TEST_F(PlatformPipe, AnonymousEnds) {
  // With kPlatformPipeInbound the child writes, so the child's end is write-only; without it the
  // child reads. kPlatformPipeBlocking changes only the pipe's own end.
  struct EndCase {
    const char* label;
    int32_t flags;
    int secondAccess;  // the child's end
    bool ownEndNonBlocking;
  };
  const EndCase cases[] = {
      {"inbound: child writes", kPlatformPipeInbound, O_WRONLY, true},
      {"outbound: child reads", 0, O_RDONLY, true},
      {"inbound blocking", kPlatformPipeInbound | kPlatformPipeBlocking, O_WRONLY, false},
      {"outbound blocking", kPlatformPipeBlocking, O_RDONLY, false},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedPipe pipe;
    ASSERT_TRUE(pipe.Open("", c.flags));
    // The child's end is a plain descriptor, checked here with fcntl.
    int second = Platform_PipeGetSecondNativeHandle(pipe.get());
    ASSERT_GE(second, 0);
    EXPECT_EQ(AccessMode(second), c.secondAccess);
    // The child's end stays blocking: a program does not expect EAGAIN on its standard streams.
    EXPECT_FALSE(IsNonBlocking(second));
    EXPECT_TRUE(IsCloseOnExec(second));
    // The buffer is filled beforehand so that the check proves GetPath writes an empty string for
    // an anonymous pipe, rather than leaving the buffer untouched.
    char path[kPlatformPipePathSize] = "unchanged";
    EXPECT_TRUE(Platform_PipeGetPath(pipe.get(), path, sizeof(path)));
    EXPECT_STREQ(path, "");
  }
}

TEST_F(PlatformPipe, InboundReadAndPeek) {
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", kPlatformPipeInbound));
  char buffer[16];
  // The count starts at -1 so that a result of 0 proves the read wrote it.
  int32_t count = -1;
  EXPECT_TRUE(Platform_PipeRead(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0) << "an empty non-blocking pipe reads nothing";
  // Peeking with a null buffer and a size of 0 only reports how many bytes are waiting.
  EXPECT_TRUE(Platform_PipePeek(pipe.get(), nullptr, 0, &count));
  EXPECT_EQ(count, 0);

  int second = Platform_PipeGetSecondNativeHandle(pipe.get());
  // The test writes on the child's end directly, just as a child process would.
  ASSERT_EQ(write(second, "hello", 5), 5);
  EXPECT_TRUE(Platform_PipePeek(pipe.get(), nullptr, 0, &count));
  // The test only checks that some bytes are reported, not that all 5 are.
  EXPECT_GT(count, 0);
  EXPECT_TRUE(Platform_PipeRead(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "hello");
}

TEST_F(PlatformPipe, OutboundWriteFillsWithoutBlocking) {
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", 0));
  int second = Platform_PipeGetSecondNativeHandle(pipe.get());
  int32_t written = -1;
  ASSERT_TRUE(Platform_PipeWrite(pipe.get(), "abc", 3, &written));
  EXPECT_EQ(written, 3);
  char buffer[8];
  ASSERT_EQ(read(second, buffer, sizeof(buffer)), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Flushing is checked right after a real write has gone through.
  EXPECT_TRUE(Platform_PipeFlush(pipe.get())) << "a pipe has nothing to flush, so flushing succeeds";

  // Sixty-four rounds of 64 KiB make 4 MiB, far beyond a Linux pipe's default capacity of 64 KiB.
  // Nobody reads from the child's end, so the non-blocking write end fills up and the loop stops
  // at the first write of 0.
  std::string block(65536, 'x');
  int64_t total = 0;
  for (int round = 0; round < 64; ++round) {
    ASSERT_TRUE(Platform_PipeWrite(pipe.get(), block.data(), static_cast<int32_t>(block.size()), &written));
    total += written;
    if (written == 0) break;
  }
  // If all 64 rounds wrote something, the written count from the last round is not 0 and this
  // check fails.
  EXPECT_EQ(written, 0) << "a full pipe gives true with 0 written";
  EXPECT_GT(total, 0);
}

// Dup replaces the pipe's descriptors; reading after the other side closed gives true with 0.
TEST_F(PlatformPipe, DupAndEndOfStream) {
  int outside[2];
  ASSERT_EQ(pipe2(outside, O_CLOEXEC), 0);
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", kPlatformPipeInbound));
  // The own end of an inbound pipe is its read end. Dup swaps in a copy of the outside read end
  // and returns that copy.
  int copy = Platform_PipeDup(pipe.get(), outside[0]);
  ASSERT_GE(copy, 0);
  // The pipe holds its own copy of the read end, so closing the original is harmless.
  close(outside[0]);
  // The outside descriptor was blocking. The copy comes back non-blocking, as the pipe's own end
  // always is in these tests.
  EXPECT_TRUE(IsNonBlocking(copy));
  EXPECT_TRUE(IsCloseOnExec(copy));
  EXPECT_EQ(Platform_PipeGetSecondNativeHandle(pipe.get()), -1) << "the old write end is closed";
  int32_t written = 0;
  // Once the pipe holds only a read descriptor, writing and flushing give false.
  EXPECT_FALSE(Platform_PipeWrite(pipe.get(), "x", 1, &written));
  EXPECT_FALSE(Platform_PipeFlush(pipe.get()));

  ASSERT_EQ(write(outside[1], "tail", 4), 4);
  // Closing the only write end makes the reads after the data end-of-stream.
  close(outside[1]);
  EXPECT_EQ(ReadAvailable(pipe.get()), "tail");
  char buffer[8];
  int32_t count = -1;
  EXPECT_TRUE(Platform_PipeRead(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);

  // Descriptor number 1 << 20 is 1048576, and dup of it fails.
  EXPECT_EQ(Platform_PipeDup(pipe.get(), 1 << 20), -1) << "a bad descriptor leaves the pipe as it was";
  // The read end kept from the earlier dup still gives end-of-stream, so nothing was replaced.
  EXPECT_EQ(ReadAvailable(pipe.get()), "");
}

TEST_F(PlatformPipe, ClosedEndsFail) {
  int outside[2];
  ASSERT_EQ(pipe2(outside, O_CLOEXEC), 0);
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", 0));
  // The outbound pipe's own descriptor becomes a copy of the outside write end, and the outside
  // pipe is then closed entirely.
  ASSERT_GE(Platform_PipeDup(pipe.get(), outside[1]), 0);
  close(outside[0]);
  close(outside[1]);
  char buffer[4];
  int32_t count = -1;
  // Reading through that descriptor fails. The count, preset to -1, is still set to 0.
  EXPECT_FALSE(Platform_PipeRead(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  count = -1;
  EXPECT_FALSE(Platform_PipePeek(pipe.get(), nullptr, 0, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(PlatformPipe, NamedPipeIsMadeAndDeleted) {
  std::string path = temp_.File("named");
  {
    ScopedPipe pipe;
    ASSERT_TRUE(pipe.Open(path, kPlatformPipeInbound));
    EXPECT_TRUE(IsFifo(path));
    char stored[kPlatformPipePathSize];
    ASSERT_TRUE(Platform_PipeGetPath(pipe.get(), stored, sizeof(stored)));
    EXPECT_EQ(std::string(stored), path);
    int descriptor = Platform_PipeGetSecondNativeHandle(pipe.get());
    // A FIFO opened read-write has a single descriptor for both sides, and opening it does not
    // wait for a peer.
    EXPECT_EQ(AccessMode(descriptor), O_RDWR) << "a FIFO has one descriptor for both sides";
    EXPECT_TRUE(IsCloseOnExec(descriptor));

    // Another process side opens it by name and writes.
    int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The FIFO is found by its name alone, just as another process would find it.
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "via name", 8), 8);
    close(writer);
    EXPECT_EQ(ReadAvailable(pipe.get()), "via name");
    int32_t written = 0;
    // Because the descriptor is read-write, the pipe reads back what it wrote itself.
    ASSERT_TRUE(Platform_PipeWrite(pipe.get(), "self", 4, &written));
    EXPECT_EQ(ReadAvailable(pipe.get()), "self");
    EXPECT_TRUE(Platform_PipeFlush(pipe.get()));
  }
  EXPECT_FALSE(Exists(path)) << "closing deletes the FIFO this pipe made";
}

TEST_F(PlatformPipe, StaleFifoIsReplaced) {
  std::string path = temp_.File("stale");
  // Made with other permissions, so the replacement shows in the mode (an inode number may be reused).
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // mkfifo applies the umask to 0644, so chmod is needed to set the exact mode that the test later
  // tells apart from 0600.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  {
    ScopedPipe pipe;
    ASSERT_TRUE(pipe.Open(path, kPlatformPipeInbound));
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
    // A FIFO that the pipe makes gets mode 0600, so this mode shows that the 0644 FIFO was
    // replaced.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(Exists(path)) << "the replacement was made by the pipe, so it goes at close";
}

// Neither opening nor closing a pipe ever deletes a file that is not a FIFO.
TEST_F(PlatformPipe, OtherFilesAtThePathSurvive) {
  struct SurviveCase {
    const char* label;
    int32_t flags;
  };
  const SurviveCase cases[] = {
      {"create", kPlatformPipeInbound},
      {"open existing", kPlatformPipeInbound | kPlatformPipeOpenExisting},
  };
  for (const SurviveCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The flags value in the name gives each case a file of its own.
    std::string path = temp_.File(std::string("regular-") + std::to_string(c.flags));
    WriteWhole(path, "precious");
    ScopedPipe pipe;
    // errno is reset so that EEXIST can only come from this Open.
    errno = 0;
    EXPECT_FALSE(pipe.Open(path, c.flags));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(pipe.get(), nullptr);
    EXPECT_EQ(ReadWhole(path), "precious");

    std::string link = path + ".link";
    // A symbolic link to the regular file must not be followed, replaced or removed either.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(pipe.Open(link, c.flags));
    EXPECT_TRUE(Exists(link));
    EXPECT_EQ(ReadWhole(path), "precious");
  }
}

TEST_F(PlatformPipe, ExistingFifoIsKeptAtClose) {
  std::string path = temp_.File("existing");
  // This FIFO was made by the test, not by the pipe.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  {
    ScopedPipe pipe;
    ASSERT_TRUE(pipe.Open(path, kPlatformPipeOpenExisting | kPlatformPipeInbound));
  }
  EXPECT_TRUE(IsFifo(path)) << "a FIFO this pipe did not make is not its to delete";

  std::string missing = temp_.File("missing");
  ScopedPipe pipe;
  errno = 0;
  // With kPlatformPipeOpenExisting a missing path fails with ENOENT and nothing is created there.
  EXPECT_FALSE(pipe.Open(missing, kPlatformPipeOpenExisting));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Exists(missing));
}

TEST_F(PlatformPipe, ReplacedNameIsNotDeletedAtClose) {
  std::string path = temp_.File("swapped");
  {
    ScopedPipe pipe;
    ASSERT_TRUE(pipe.Open(path, 0));
    // After this swap, the path names a regular file and no longer the FIFO that the pipe made, so
    // closing must leave it alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    WriteWhole(path, "someone else's");
  }
  EXPECT_EQ(ReadWhole(path), "someone else's");
}

TEST_F(PlatformPipe, TooLongPathFails) {
  // The file name alone is already kPlatformPipePathSize characters long, so the whole path cannot
  // fit in a buffer of that size together with its terminator.
  std::string path = temp_.path() + "/" + std::string(kPlatformPipePathSize, 'p');
  ScopedPipe pipe;
  errno = 0;
  EXPECT_FALSE(pipe.Open(path, 0));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(PlatformPipe, EnsureIsFifoTurnsAnAnonymousPipeIntoAFifo) {
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", kPlatformPipeInbound));
  std::string path = temp_.File("made");
  // Root gives the FIFO to nobody; another user can only give it to itself.
  uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  // The third argument is the owner that the FIFO gets.
  ASSERT_TRUE(Platform_PipeEnsureIsFifo(pipe.get(), path.c_str(), static_cast<int32_t>(owner)));
  struct stat status;
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_uid, owner);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  int descriptor = Platform_PipeGetSecondNativeHandle(pipe.get());
  EXPECT_EQ(AccessMode(descriptor), O_RDWR);
  EXPECT_TRUE(IsCloseOnExec(descriptor));
  // After the conversion, the FIFO's single read-write descriptor is the pipe's second native
  // handle, and it is non-blocking and close-on-exec.
  EXPECT_TRUE(IsNonBlocking(descriptor));

  // Already a FIFO: the path stays.
  EXPECT_TRUE(Platform_PipeEnsureIsFifo(pipe.get(), temp_.File("other").c_str(), -1));
  EXPECT_FALSE(Exists(temp_.File("other")));
  char stored[kPlatformPipePathSize];
  ASSERT_TRUE(Platform_PipeGetPath(pipe.get(), stored, sizeof(stored)));
  EXPECT_EQ(std::string(stored), path);

  // Undone: the FIFO goes, the next call makes a new one.
  ASSERT_TRUE(Platform_PipeRemoveFifo(pipe.get()));
  EXPECT_FALSE(Exists(path));
  std::string next = temp_.File("next");
  ASSERT_TRUE(Platform_PipeEnsureIsFifo(pipe.get(), next.c_str(), -1));
  EXPECT_TRUE(IsFifo(next));
  // Closing through address() happens before the check on the next line and leaves the handle null
  // for the destructor.
  Platform_PipeClose(pipe.address());
  EXPECT_FALSE(Exists(next));
}

TEST_F(PlatformPipe, EnsureIsFifoLeavesATakenNameAlone) {
  ScopedPipe pipe;
  ASSERT_TRUE(pipe.Open("", 0));
  std::string path = temp_.File("taken");
  WriteWhole(path, "mine");
  // A name held by a regular file makes the call fail without touching that file.
  EXPECT_FALSE(Platform_PipeEnsureIsFifo(pipe.get(), path.c_str(), -1));
  EXPECT_EQ(ReadWhole(path), "mine");
  char stored[kPlatformPipePathSize];
  ASSERT_TRUE(Platform_PipeGetPath(pipe.get(), stored, sizeof(stored)));
  EXPECT_STREQ(stored, "") << "the pipe stays anonymous";
  EXPECT_GE(Platform_PipeGetSecondNativeHandle(pipe.get()), 0);
}

TEST(PlatformPipeDeathTest, MisuseAborts) {
  TestCore_Init();
  // A zeroed block is passed as a handle. The class check reads a tag of 0 from it, as the
  // expected message shows.
  int notAPipe[16] = {};
  int32_t count = 0;
  char buffer[4];
  EXPECT_DEATH(Platform_PipeOpen(nullptr, "", 0, 0), "Pointer is NULL");
  void* handle = nullptr;
  EXPECT_DEATH(Platform_PipeOpen(&handle, nullptr, 0, 0), "Pointer is NULL");
  EXPECT_DEATH(Platform_PipeClose(nullptr), "Pointer is NULL");
  // A pointer to a null handle aborts, just like a null pointer.
  EXPECT_DEATH(Platform_PipeClose(&handle), "Pointer is NULL");
  EXPECT_DEATH(Platform_PipeRead(nullptr, buffer, 4, &count), "Pointer is NULL");
  EXPECT_DEATH(Platform_PipeRead(notAPipe, buffer, 4, &count),
               "Class mismatch pointer \\(0x.*: expected 0x309a40cd but was 0x00000000\\)");
  // A real pipe is opened so that the remaining checks reach the null output pointers and the
  // functions that are not implemented.
  ASSERT_TRUE(Platform_PipeOpen(&handle, "", 0, 0));
  EXPECT_DEATH(Platform_PipeWrite(handle, "x", 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_PipePeek(handle, nullptr, 0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_PipeAccept(handle), "Not Implemented - Platform_PipeAccept");
  EXPECT_DEATH(Platform_PipeGetRemoteProcessId(handle, &count), "Not Implemented - Platform_PipeGetRemoteProcessId");
  Platform_PipeClose(&handle);
  // Closing nulls the caller's handle.
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
