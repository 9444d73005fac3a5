// Tests of asynchronous files: the open modes and their retries, reads and writes at offsets with
// their callbacks, many operations at once, closing while operations are outstanding, the meter
// pair, injected and platform errors, and the operations that need a quiet file.
#include "core/linux/asyncfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/unittest.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::WriteWhole;

// Upper bound for every wait in these tests, 20000 ms, so a stuck operation fails its test instead
// of hanging it.
constexpr int32_t kGenerousWaitMs = 20000;

// Polls until the condition holds or the generous bound runs out; the result tells which.
bool WaitUntil(const std::function<bool()>& condition) {
  // A steady clock keeps the bound from moving if the wall clock is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousWaitMs);
  // The condition is checked once more after each 1 ms sleep, so a condition that becomes true
  // just before the deadline still returns true.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Platform_SleepMS(1);
  }
  return true;
}

// Gives deterministic bytes for read-back checks: each is (index * 131 + seed) >> 3, cut to a
// char. For example, index 1 with seed 1 gives 132 >> 3 = 16. Blocks made with different seeds are
// not identical, so a block that lands at the wrong offset shows up in a comparison.
std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, 0);
  for (size_t index = 0; index < size; ++index) data[index] = static_cast<char>((index * 131 + seed) >> 3);
  return data;
}

// What one callback saw.
struct Completion {
  void* file = nullptr;
  int64_t offset = -1;
  unsigned char* buffer = nullptr;
  int32_t bytes = -1;
  int32_t error = -1;
};

// Collects completions; the user pointer of every operation of a test.
struct Recorder {
  // Guards the vector, because callbacks append to it from the queue's threads.
  std::mutex mutex;
  std::vector<Completion> completions;
  // Read by waiters without taking the mutex.
  std::atomic<int32_t> count{0};

  // Matches the callback signature the file calls, with the Recorder passed as the user pointer.
  // It returns true for every completion.
  static bool Record(void* file, void* user, int64_t offset, unsigned char* buffer, int bytes, int error) {
    auto* self = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->completions.push_back(Completion{file, offset, buffer, bytes, error});
    }
    // Raised only after the entry is stored, so a waiter that sees a count of n can find n
    // entries.
    ++self->count;
    return true;
  }
  // True once at least the expected number of completions has arrived, false if the bound ran out
  // first.
  bool WaitFor(int32_t expected) {
    return WaitUntil([this, expected] { return count.load() >= expected; });
  }
};

// Holds its caller's operation outstanding until the flag is set (or the generous bound ran out).
bool HoldOn(void*, void* user, int64_t, unsigned char*, int, int) {
  // The user pointer must be a std::atomic<int32_t> flag; the callback returns once the flag is
  // nonzero, or after the 20 s bound.
  WaitUntil([user] { return static_cast<std::atomic<int32_t>*>(user)->load() != 0; });
  return true;
}

// Keeps every thread of the work queue inside a callback: reads of a file of their own (reads run
// side by side, a file's writes on one thread) whose callbacks hold on, one per thread the queue
// can have at most. Work posted after them waits.
AsyncFile BlockTheQueue(const std::string& path, std::atomic<int32_t>* release) {
  AsyncFile blocker = nullptr;
  AsyncFile_Create(&blocker);
  // Read-write mode creates the blocker empty next to the test's file. Its reads therefore
  // complete short, but their callbacks still block in HoldOn.
  AsyncFile_Open(blocker, (path + ".blocker").c_str(), FILE_READ | FILE_WRITE);
  // Static, so the buffer outlives this function while the reads it receives are still
  // outstanding.
  static unsigned char data[16];
  // Sixteen one-byte reads at offsets 0 to 15, all sharing the release flag. The caller must set
  // the flag, then close and release the returned file.
  for (int32_t index = 0; index < 16; ++index) AsyncFile_Read(blocker, index, data + index, 1, release, HoldOn);
  return blocker;
}

class ScopedAsyncFile {
 public:
  // Only creates the handle; each test opens it itself.
  ScopedAsyncFile() { AsyncFile_Create(&file_); }
  // Closes before releasing. A null handle is skipped.
  ~ScopedAsyncFile() {
    if (file_ == nullptr) return;
    AsyncFile_Close(file_);
    AsyncFile_Release(&file_);
  }
  // Copying is disabled because two copies would close and release the same handle.
  ScopedAsyncFile(const ScopedAsyncFile&) = delete;
  ScopedAsyncFile& operator=(const ScopedAsyncFile&) = delete;
  AsyncFile get() const { return file_; }
  AsyncFile* handle() { return &file_; }

 private:
  AsyncFile file_ = nullptr;
};

class AsyncFileTest : public ::testing::Test {
 protected:
  // AsyncFile_Init comes after Meter_Init and AsyncFile_Remove before Meter_Remove, so the file
  // layer lives inside the meter layer's lifetime.
  void SetUp() override {
    TestCore_Init();
    Meter_Init();
    AsyncFile_Init();
    UnitTest_Init();
    // A zero delay lets retried opens fail fast; the tests still read the number of pauses from
    // UnitTest_GetRetrySleepCount.
    UnitTest_SetRetryDelay(0);
  }
  void TearDown() override {
    AsyncFile_Remove();
    Meter_Remove();
    UnitTest_Remove();
  }

  TestTempDir dir_;
};

// Returns -1 if AsyncFile_Tell does not write the position.
int64_t TellOf(AsyncFile file) {
  int64_t position = -1;
  AsyncFile_Tell(file, &position);
  return position;
}

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(AsyncFileTest, OpenModesTable) {
  // One row per mode: whether the file exists beforehand, whether the open succeeds, the content
  // after close (null means the file must not exist), and the position right after opening.
  struct ModeCase {
    const char* label;
    int32_t mode;
    bool exists;
    bool opens;
    const char* content;  // after the open; null: the file does not exist
    int64_t position;
  };
  constexpr ModeCase kCases[] = {
      {"read", FILE_READ, true, true, "0123456789", 0},
      {"read of a missing file", FILE_READ, false, false, nullptr, 0},
      {"read with truncate keeps the data it cannot cut", FILE_READ | FILE_TRUNCATE, true, true, "0123456789", 0},
      {"write alone empties", FILE_WRITE, true, true, "", 0},
      {"write alone with append empties too", FILE_WRITE | FILE_APPEND, true, true, "", 0},
      {"write creates", FILE_WRITE, false, true, "", 0},
      {"read and write keeps", FILE_READ | FILE_WRITE, true, true, "0123456789", 0},
      {"read and write creates", FILE_READ | FILE_WRITE, false, true, "", 0},
      {"read, write and truncate empties", FILE_READ | FILE_WRITE | FILE_TRUNCATE, true, true, "", 0},
      {"read, write and append keeps and goes to the end", FILE_READ | FILE_WRITE | FILE_APPEND, true, true,
       "0123456789", 10},
      {"read, write and append does not create", FILE_READ | FILE_WRITE | FILE_APPEND, false, false, nullptr, 0},
      {"truncate does not apply to a new file", FILE_READ | FILE_WRITE | FILE_TRUNCATE, false, true, "", 0},
      {"share bits change nothing", FILE_READ | FILE_SHAREREAD | FILE_SHAREWRITE, true, true, "0123456789", 0},
      {"no buffering", FILE_READ | FILE_NOBUFFER, true, true, "0123456789", 0},
  };
  // Every mode means the same opened by path and as an entry of an open directory.
  int directory = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // An O_PATH descriptor is enough to serve as the directory of the *at opens below.
  ASSERT_GE(directory, 0);
  int index = 0;
  for (const ModeCase& c : kCases) {
    // Every row runs twice, once through AsyncFile_Open and once through AsyncFile_OpenAt.
    for (bool openAt : {false, true}) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(openAt ? "open at" : "open");
      // The counter advances in both loops, so the 14 rows times 2 give 28 distinct files and no
      // run sees a file left by another.
      std::string leaf = "mode" + std::to_string(index++) + ".bin";
      std::string path = dir_.File(leaf);
      // Only rows that need an existing file get the ten bytes.
      if (c.exists) WriteWhole(path, "0123456789");
      ScopedAsyncFile file;
      // OpenAt gets the directory descriptor and the leaf relative to it, plus the full path.
      bool opened = openAt ? AsyncFile_OpenAt(file.get(), directory, leaf.c_str(), path.c_str(), c.mode)
                           : AsyncFile_Open(file.get(), path.c_str(), c.mode);
      EXPECT_EQ(opened, c.opens);
      EXPECT_EQ(AsyncFile_IsOpen(file.get()), c.opens);
      if (c.opens) {
        // Checked only after a successful open. The append row starts at 10, the end of the ten
        // bytes; all other rows start at 0.
        EXPECT_EQ(TellOf(file.get()), c.position);
      }
      int32_t flags = 0;
      AsyncFile_GetOpenFlags(file.get(), &flags);
      // The flags equal the requested mode even for the rows whose open fails.
      EXPECT_EQ(flags, c.mode);
      AsyncFile_Close(file.get());
      // Existence is checked after the close, so a failed open of a missing file must not have
      // created it.
      EXPECT_EQ(Path_Exists(path.c_str()), c.content != nullptr);
      if (c.content != nullptr) {
        EXPECT_EQ(ReadWhole(path), c.content);
      }
    }
  }
  close(directory);
}

// An entry that is a link is not opened through it, whatever the mode: its target stays as it was.
TEST_F(AsyncFileTest, OpenAtFollowsNoLinkAtTheEntry) {
  std::string target = dir_.File("target.bin");
  WriteWhole(target, "0123456789");
  // link.bin in the test directory points at target.bin.
  ASSERT_EQ(symlink(target.c_str(), dir_.File("link.bin").c_str()), 0);
  int directory = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const int32_t modes[] = {FILE_READ, FILE_WRITE, FILE_READ | FILE_WRITE, FILE_READ | FILE_WRITE | FILE_TRUNCATE};
  for (int32_t mode : modes) {
    SCOPED_TRACE(mode);
    ScopedAsyncFile file;
    // Each of these modes fails on the link. The read-write mode with truncate would otherwise
    // empty the target.
    EXPECT_FALSE(AsyncFile_OpenAt(file.get(), directory, "link.bin", dir_.File("link.bin").c_str(), mode));
    // Errors are reported as 100000 plus the errno. ELOOP is what Linux gives when the last
    // component of an open that does not follow links is a link.
    EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100000 + ELOOP);
    EXPECT_FALSE(AsyncFile_IsOpen(file.get()));
  }
  close(directory);
  // The target keeps its ten bytes after every mode.
  EXPECT_EQ(ReadWhole(target), "0123456789");
}

TEST_F(AsyncFileTest, NewFilesGetReadAndWriteForEveryoneLessTheMask) {
  // With a mask of 022, read and write for everyone (0666) becomes 0644.
  mode_t old = umask(022);
  std::string path = dir_.File("new.bin");
  {
    ScopedAsyncFile file;
    ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  }
  // Restores the process mask, which is shared by every test that runs after this one.
  umask(old);
  struct stat status = {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // Only the permission bits are compared, not the file type bits.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(AsyncFileTest, MissingFileFailsAtOnceAndQuietlyWhenAsked) {
  std::string path = dir_.File("missing.bin");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    UnitTest_SetRetryDelay(0);
    LogCapture capture;
    ScopedAsyncFile file;
    // The quiet round adds FILE_QUIETMISSING. This suppresses the log line but not the failure or
    // the error code.
    EXPECT_FALSE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ | (quiet ? FILE_QUIETMISSING : 0)));
    EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100000 + ENOENT);
    EXPECT_EQ(UnitTest_GetRetrySleepCount(), 0) << "a missing file is not retried";
    // Counts captured log lines that contain this text.
    EXPECT_EQ(capture.Count("Unable to open file [" + path + "]"), quiet ? 0 : 1);
  }
}

// A directory exists but cannot be opened for writing: every attempt fails, each one pausing.
TEST_F(AsyncFileTest, FailedOpensOfAnExistingPathPauseAfterEveryAttempt) {
  struct RetryCase {
    int32_t retries;
    int32_t pauses;
  };
  // Retries against expected pauses. Three retries give three pauses and two give two, but one
  // retry and zero retries both give none.
  constexpr RetryCase kCases[] = {{3, 3}, {2, 2}, {1, 0}, {0, 0}};
  for (const RetryCase& c : kCases) {
    SCOPED_TRACE(c.retries);
    // The expected counts are per case rather than running totals (3, then 2), so calling this
    // before each case starts the count again.
    UnitTest_SetRetryDelay(0);
    ScopedAsyncFile file;
    AsyncFile_SetRetries(file.get(), c.retries);
    // Opening a directory for writing always fails, whatever the retry count.
    EXPECT_FALSE(AsyncFile_Open(file.get(), dir_.path().c_str(), FILE_WRITE));
    EXPECT_EQ(UnitTest_GetRetrySleepCount(), c.pauses);
    EXPECT_FALSE(AsyncFile_IsOpen(file.get()));
  }
  ScopedAsyncFile file;
  // One retry means a single attempt without a pause, which yields exactly one log line to check.
  AsyncFile_SetRetries(file.get(), 1);
  LogCapture capture;
  EXPECT_FALSE(AsyncFile_Open(file.get(), dir_.path().c_str(), FILE_WRITE));
  EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100000 + EISDIR);
  // The log line holds the path followed by codes; exactly one such line is expected.
  EXPECT_EQ(capture.Count("Unable to open file [" + dir_.path() + "][00000241](100021 : 000186B5)"), 1);
}

TEST_F(AsyncFileTest, AccessDeniedIsRetriedAndReported) {
  std::string path = dir_.File("denied.bin");
  WriteWhole(path, "x");
  // The directory is opened to everyone so the unprivileged code can reach the file. The file's
  // mode 0 then denies the read.
  chmod(dir_.path().c_str(), 0777);
  chmod(path.c_str(), 0);
  // Runs without privileges because root is not held back by permission bits. The result is the
  // lambda's return code.
  int code = fstest::RunUnprivileged([&] {
    UnitTest_SetRetryDelay(0);
    AsyncFile file = nullptr;
    AsyncFile_Create(&file);
    AsyncFile_SetRetries(file, 3);
    bool opened = AsyncFile_Open(file, path.c_str(), FILE_READ);
    int32_t error = AsyncFile_GetLastError(file);
    AsyncFile_Release(&file);
    // Each failed expectation returns its own code (1, 2 or 3); 0 means all held.
    if (opened) return 1;
    if (error != 100000 + EACCES) return 2;
    // Three retries give three pauses: access denied is retried, while a missing file is not.
    if (UnitTest_GetRetrySleepCount() != 3) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AsyncFileTest, WriteOnlyOpenCreatesTheMissingDirectoryWhenAsked) {
  for (bool autoCreate : {true, false}) {
    SCOPED_TRACE(autoCreate);
    // A separate base per round, so a directory created in the first round cannot help the second.
    std::string base = dir_.File(autoCreate ? "on" : "off");
    std::string path = base + "/sub/new.bin";
    ScopedAsyncFile file;
    AsyncFile_SetAutoCreateDirectories(file.get(), autoCreate);
    // Starts as the opposite of the set value, so the check passes only if the getter writes it.
    bool on = !autoCreate;
    AsyncFile_GetAutoCreateDirectories(file.get(), &on);
    EXPECT_EQ(on, autoCreate);
    // Both base and base/sub are missing; with auto-create on, the open makes them and succeeds.
    EXPECT_EQ(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE), autoCreate);
    EXPECT_EQ(Path_DirectoryExists((base + "/sub").c_str()), autoCreate);
  }
}

TEST_F(AsyncFileTest, ObjectCanBeOpenedAgainAfterCloseAndAfterAFailure) {
  std::string path = dir_.File("again.bin");
  ScopedAsyncFile file;
  // Fails because the file is missing, yet the object can still be opened afterwards.
  EXPECT_FALSE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  // Write mode creates the file that the previous read could not find.
  EXPECT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  EXPECT_TRUE(AsyncFile_Close(file.get()));
  EXPECT_TRUE(AsyncFile_Close(file.get())) << "closing a closed file";
  EXPECT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  char stored[1024];
  // The stored path is the one from the latest open.
  AsyncFile_GetPath(file.get(), stored, sizeof(stored));
  EXPECT_EQ(std::string(stored), path);
}

// ---- Transfers ---------------------------------------------------------------------------------

TEST_F(AsyncFileTest, ReadPastTheEndCompletesShortWithoutError) {
  std::string path = dir_.File("short.bin");
  // 3000 bytes, so a 4096-byte read at offset 1000 can only get 3000 - 1000 = 2000 bytes.
  std::string data = Pattern(3000, 1);
  WriteWhole(path, data);
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  std::vector<unsigned char> buffer(4096);
  Recorder recorder;
  EXPECT_TRUE(AsyncFile_Read(file.get(), 1000, buffer.data(), 4096, &recorder, Recorder::Record));
  ASSERT_TRUE(recorder.WaitFor(1));
  const Completion& done = recorder.completions[0];
  EXPECT_EQ(done.file, file.get());
  EXPECT_EQ(done.offset, 1000);
  EXPECT_EQ(done.buffer, buffer.data());
  // The short count comes with error 0: reaching the end is not a failure.
  EXPECT_EQ(done.bytes, 2000);
  EXPECT_EQ(done.error, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 2000), data.substr(1000));
}

TEST_F(AsyncFileTest, ManyWritesAndReadsAtOffsetsAtOnce) {
  // 64 blocks of 65536 bytes make a file of 4194304 bytes.
  constexpr int32_t kOperations = 64;
  constexpr int32_t kBlock = 65536;
  std::string path = dir_.File("many.bin");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ | FILE_WRITE));
  std::vector<std::string> blocks;
  for (int32_t index = 0; index < kOperations; ++index) blocks.push_back(Pattern(kBlock, index));
  Recorder writes;
  // Written in reverse order, so the file only comes out right if each lands at its offset.
  for (int32_t index = kOperations - 1; index >= 0; --index) {
    // Block index goes to offset index * 65536, posted from the last block to the first.
    AsyncFile_Write(file.get(), static_cast<int64_t>(index) * kBlock, blocks[index].data(), kBlock, &writes,
                    Recorder::Record);
  }
  ASSERT_TRUE(writes.WaitFor(kOperations));
  // Waits for both the callbacks and the end of the pending writes before the data is read back.
  ASSERT_TRUE(WaitUntil([&] { return !AsyncFile_HasPendingWrites(file.get()); }));
  for (const Completion& done : writes.completions) {
    EXPECT_EQ(done.bytes, kBlock);
    EXPECT_EQ(done.error, 0);
    // Each callback reports the offset of its own request, a multiple of the block size.
    EXPECT_EQ(done.offset % kBlock, 0);
  }
  // Each read gets its own buffer, because all 64 reads are outstanding at once.
  std::vector<std::vector<unsigned char>> buffers(kOperations, std::vector<unsigned char>(kBlock));
  Recorder reads;
  for (int32_t index = 0; index < kOperations; ++index) {
    AsyncFile_Read(file.get(), static_cast<int64_t>(index) * kBlock, buffers[index].data(), kBlock, &reads,
                   Recorder::Record);
  }
  ASSERT_TRUE(reads.WaitFor(kOperations));
  for (int32_t index = 0; index < kOperations; ++index) {
    // The index is printed on failure to show which block differs.
    EXPECT_EQ(memcmp(buffers[index].data(), blocks[index].data(), kBlock), 0) << index;
  }
  int64_t read = 0;
  int64_t written = 0;
  // Both directions count every byte moved: 64 * 65536 = 4194304 read and the same written.
  AsyncFile_GetOverallUsage(file.get(), &read, &written);
  EXPECT_EQ(read, static_cast<int64_t>(kOperations) * kBlock);
  EXPECT_EQ(written, static_cast<int64_t>(kOperations) * kBlock);
  int64_t size = 0;
  // The reads are waited out before the size query.
  ASSERT_TRUE(WaitUntil([&] { return !AsyncFile_HasPendingReads(file.get()); }));
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file.get(), &size));
  EXPECT_EQ(size, static_cast<int64_t>(kOperations) * kBlock);
}

TEST_F(AsyncFileTest, WriteDeliveredInPartsCountsExactlyItsLength) {
  // 5 MiB / 2 = 2621440 bytes in a single request.
  constexpr int32_t kLength = (5 << 20) / 2;  // delivered in three pieces
  std::string data = Pattern(kLength, 9);
  std::string path = dir_.File("parts.bin");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  MeterRW meter = nullptr;
  // The file's meter pair. Setting its write meter verbose makes each delivered piece log a line
  // containing "reported".
  ASSERT_TRUE(AsyncFile_GetMeterRWHandle(file.get(), &meter));
  Meter writeMeter = nullptr;
  MeterRW_GetWriteMeterHandle(meter, &writeMeter);
  Meter_SetVerbose(writeMeter, true);
  LogCapture capture;
  Recorder recorder;
  AsyncFile_Write(file.get(), 0, data.data(), kLength, &recorder, Recorder::Record);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.completions[0].bytes, kLength);
  int64_t written = 0;
  // A null pointer for the read total is accepted when only the written total is wanted.
  AsyncFile_GetOverallUsage(file.get(), nullptr, &written);
  EXPECT_EQ(written, kLength);
  EXPECT_EQ(capture.Count("reported"), 3) << "one report per delivered piece";
  AsyncFile_Close(file.get());
  // Read back only after the close.
  EXPECT_EQ(ReadWhole(path), data);
}

TEST_F(AsyncFileTest, CloseWaitsForTheIOOfOutstandingReads) {
  // Two reads of the same 8388608 bytes, both outstanding when the close starts.
  constexpr int32_t kLength = 8 << 20;
  std::string data = Pattern(kLength, 3);
  std::string path = dir_.File("close.bin");
  WriteWhole(path, data);
  AsyncFile file = nullptr;
  AsyncFile_Create(&file);
  ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), FILE_READ));
  std::vector<unsigned char> first(kLength);
  std::vector<unsigned char> second(kLength);
  // Atomic counters, because the callbacks run on queue threads.
  struct Observed {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> bytes{0};
    std::atomic<int32_t> pathsSeen{0};
  } observed;
  // A lambda without captures converts to the plain function pointer the read call takes.
  auto callback = [](void* handle, void* user, int64_t, unsigned char*, int bytes, int error) -> bool {
    auto* seen = static_cast<Observed*>(user);
    char stored[1024] = {};
    // The object is alive although its owner let go of it after the close.
    if (AsyncFile_GetPath(static_cast<AsyncFile>(handle), stored, sizeof(stored)) && stored[0] != 0) ++seen->pathsSeen;
    // Bytes are summed only for completions without error.
    if (error == 0) seen->bytes += bytes;
    ++seen->count;
    return true;
  };
  AsyncFile_Read(file, 0, first.data(), kLength, &observed, callback);
  AsyncFile_Read(file, 0, second.data(), kLength, &observed, callback);
  // Close succeeds while both reads are still outstanding.
  EXPECT_TRUE(AsyncFile_Close(file));
  // The I/O of both is finished the moment the close returns.
  EXPECT_EQ(memcmp(first.data(), data.data(), kLength), 0);
  EXPECT_EQ(memcmp(second.data(), data.data(), kLength), 0);
  // Released before the callbacks may have run.
  AsyncFile_Release(&file);
  // Both callbacks must have run before observed, which lives on this stack, goes out of scope.
  ASSERT_TRUE(WaitUntil([&] { return observed.count.load() == 2; }));
  // 2 * 8388608 = 16777216 bytes delivered in total.
  EXPECT_EQ(observed.bytes.load(), 2 * kLength);
  EXPECT_EQ(observed.pathsSeen.load(), 2);
}

TEST_F(AsyncFileTest, CloseFromTheCallbackOfTheLastOperation) {
  std::string path = dir_.File("inside.bin");
  WriteWhole(path, Pattern(100, 4));
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  std::vector<unsigned char> buffer(100);
  std::atomic<int32_t> closed{0};
  // The read's own callback closes the file while that read is the file's only operation, so the
  // close must not wait on the callback.
  AsyncFile_Read(file.get(), 0, buffer.data(), 100, &closed,
                 [](void* handle, void* user, int64_t, unsigned char*, int, int) -> bool {
                   if (AsyncFile_Close(static_cast<AsyncFile>(handle))) ++*static_cast<std::atomic<int32_t>*>(user);
                   return true;
                 });
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  // The callback's close took effect on the file.
  EXPECT_FALSE(AsyncFile_IsOpen(file.get()));
}

// A file's writes are served in batches on one thread: a write callback that closes the file while
// later writes are still queued must not wait on itself, and every queued write still lands.
TEST_F(AsyncFileTest, CloseFromAWriteCallbackWhileLaterWritesAreQueued) {
  // 200 writes of 100 bytes cover 20000 bytes.
  constexpr int32_t kWrites = 200;
  std::string path = dir_.File("closing-writes.bin");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  std::string data = Pattern(kWrites * 100, 6);
  struct Seen {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> closes{0};
    std::atomic<bool> allQueued{false};
  } seen;
  // The first callback closes once every write is queued (none may be queued after the close).
  auto closeOnFirst = [](void* handle, void* user, int64_t, unsigned char*, int, int) -> bool {
    auto* counts = static_cast<Seen*>(user);
    // fetch_add returns the count before the increment, so only the very first callback goes on to
    // close.
    if (counts->count.fetch_add(1) != 0) return true;
    WaitUntil([counts] { return counts->allQueued.load(); });
    if (AsyncFile_Close(static_cast<AsyncFile>(handle))) ++counts->closes;
    return true;
  };
  for (int32_t index = 0; index < kWrites; ++index) {
    // Write index covers bytes index * 100 to index * 100 + 99 of the pattern, at the same file
    // offset.
    AsyncFile_Write(file.get(), index * 100, data.data() + index * 100, 100, &seen, closeOnFirst);
  }
  // Set after the last write is posted; this releases the first callback to close.
  seen.allQueued = true;
  // Every callback has run and exactly one close succeeded.
  ASSERT_TRUE(WaitUntil([&] { return seen.count.load() == kWrites && seen.closes.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !AsyncFile_HasPendingWrites(file.get()); }));
  // All 20000 bytes are in place, including the writes queued behind the closing callback.
  EXPECT_EQ(ReadWhole(path), data);
}

// A write done now has moved its bytes and run its callback, on the caller's thread, when it
// returns.
TEST_F(AsyncFileTest, WriteNowRunsOnTheCallingThread) {
  std::string path = dir_.File("now.bin");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  struct Seen {
    std::thread::id thread;
    int bytes = -1;
    int error = -1;
  } seen;
  auto record = [](void*, void* user, int64_t, unsigned char*, int bytes, int error) -> bool {
    auto* into = static_cast<Seen*>(user);
    into->thread = std::this_thread::get_id();
    into->bytes = bytes;
    into->error = error;
    return true;
  };
  std::string data = Pattern(3000, 2);
  // Returns only after the bytes are written and the callback has run.
  ASSERT_TRUE(AsyncFile_WriteNow(file.get(), 0, data.data(), 3000, &seen, record));
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.bytes, 3000);
  EXPECT_EQ(seen.error, 0);
  // Nothing is left pending after the call.
  EXPECT_FALSE(AsyncFile_HasPendingWrites(file.get()));
  EXPECT_EQ(ReadWhole(path), data);
}

TEST_F(AsyncFileTest, PlatformErrorsReachTheCallback) {
  std::string path = dir_.File("wrongway.bin");
  WriteWhole(path, "data");
  std::vector<unsigned char> buffer(4);
  {
    ScopedAsyncFile writeOnly;
    // Per the mode table, this mode keeps the content, so the four bytes are still there after the
    // close.
    ASSERT_TRUE(AsyncFile_Open(writeOnly.get(), path.c_str(), FILE_WRITE | FILE_READ | FILE_APPEND));
    AsyncFile_Close(writeOnly.get());
  }
  struct DirectionCase {
    const char* label;
    int32_t mode;
    bool write;
  };
  // Write mode alone empties the file and gives a descriptor that cannot read; read mode gives one
  // that cannot write.
  constexpr DirectionCase kCases[] = {{"read from a write-only file", FILE_WRITE, false},
                                      {"write to a read-only file", FILE_READ, true}};
  for (const DirectionCase& c : kCases) {
    SCOPED_TRACE(c.label);
    ScopedAsyncFile file;
    ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), c.mode));
    Recorder recorder;
    if (c.write) {
      AsyncFile_Write(file.get(), 0, "abcd", 4, &recorder, Recorder::Record);
    } else {
      AsyncFile_Read(file.get(), 0, buffer.data(), 4, &recorder, Recorder::Record);
    }
    ASSERT_TRUE(recorder.WaitFor(1));
    // Both directions fail with 100000 + EBADF and 0 bytes, and the error also becomes the file's
    // last error.
    EXPECT_EQ(recorder.completions[0].error, 100000 + EBADF);
    EXPECT_EQ(recorder.completions[0].bytes, 0);
    EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100000 + EBADF);
  }
}

TEST_F(AsyncFileTest, InjectedErrorsReplaceTheResultByDirection) {
  std::string path = dir_.File("inject.bin");
  WriteWhole(path, Pattern(64, 2));
  // The rule matches the file by a path pattern. With false, as the write below shows, it applies
  // to reads only; 100005 is the code delivered.
  ASSERT_TRUE(UnitTest_AddFileError("*inject.bin", false, 100005));
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ | FILE_WRITE));
  std::vector<unsigned char> buffer(64);
  Recorder reads;
  AsyncFile_Read(file.get(), 0, buffer.data(), 64, &reads, Recorder::Record);
  ASSERT_TRUE(reads.WaitFor(1));
  // The injected code replaces the result of a read that would otherwise have succeeded.
  EXPECT_EQ(reads.completions[0].error, 100005);
  EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100005);
  Recorder writes;
  AsyncFile_Write(file.get(), 0, buffer.data(), 64, &writes, Recorder::Record);
  ASSERT_TRUE(writes.WaitFor(1));
  EXPECT_EQ(writes.completions[0].error, 0) << "no write error was injected";
  EXPECT_EQ(AsyncFile_GetLastError(file.get()), 0) << "a successful completion clears the error";
}

TEST_F(AsyncFileTest, TheStreamOffersOnlyTheAsynchronousSlots) {
  std::string path = dir_.File("stream.bin");
  WriteWhole(path, "stream bytes");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  // A stream view of the same file.
  Stream* stream = nullptr;
  ASSERT_TRUE(AsyncFile_GetStreamHandle(file.get(), &stream));
  // The synchronous slots are absent: a stream user must take the async, seek and tell slots.
  EXPECT_FALSE(Stream_CanRead(stream));
  EXPECT_FALSE(Stream_CanWrite(stream));
  EXPECT_FALSE(Stream_CanPeek(stream));
  EXPECT_FALSE(Stream_CanLength(stream));
  EXPECT_FALSE(Stream_CanFlush(stream));
  EXPECT_TRUE(Stream_CanReadAsync(stream));
  EXPECT_TRUE(Stream_CanWriteAsync(stream));
  EXPECT_TRUE(Stream_CanSeek(stream));
  EXPECT_TRUE(Stream_CanTell(stream));
  EXPECT_TRUE(Stream_IsOpen(stream));
  std::vector<unsigned char> buffer(6);
  Recorder recorder;
  // Six bytes requested at offset 7 of the 12-byte content; only 5 exist there.
  EXPECT_TRUE(Stream_ReadAsync(stream, 7, buffer.data(), 6, &recorder, Recorder::Record));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 5), "bytes");
  // Closing through the stream closes the file itself.
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_FALSE(AsyncFile_IsOpen(file.get()));
}

// ---- Synchronous operations ---------------------------------------------------------------------

TEST_F(AsyncFileTest, SeekTellTruncateAndSize) {
  std::string path = dir_.File("sync.bin");
  WriteWhole(path, "0123456789");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ | FILE_WRITE));
  // Origin 0 is the start, 1 the current position and 2 the end: 4, then 4 + 2 = 6, then the end
  // at 10.
  EXPECT_TRUE(AsyncFile_Seek(file.get(), 4, 0));
  EXPECT_EQ(TellOf(file.get()), 4);
  EXPECT_TRUE(AsyncFile_Seek(file.get(), 2, 1));
  EXPECT_EQ(TellOf(file.get()), 6);
  EXPECT_TRUE(AsyncFile_Seek(file.get(), 0, 2));
  EXPECT_EQ(TellOf(file.get()), 10);
  // -20 from the start lies before the file and fails with EINVAL.
  EXPECT_FALSE(AsyncFile_Seek(file.get(), -20, 0));
  EXPECT_EQ(AsyncFile_GetLastError(file.get()), 100000 + EINVAL);
  // A successful truncate clears the error left by the failed seek.
  EXPECT_TRUE(AsyncFile_TruncateAt(file.get(), 3));
  EXPECT_EQ(AsyncFile_GetLastError(file.get()), 0);
  int64_t size = 0;
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file.get(), &size));
  EXPECT_EQ(size, 3);
  // Sparse mode is not available here.
  EXPECT_FALSE(AsyncFile_EnableSparseMode(file.get()));
  LogCapture capture;
  // A negative length fails and logs exactly one line.
  EXPECT_FALSE(AsyncFile_TruncateAt(file.get(), -1));
  EXPECT_EQ(capture.Count("Unable to truncate file [" + path + "] [100022:000186B6]"), 1);
}

TEST_F(AsyncFileTest, TimesAttributesAndRename) {
  std::string path = dir_.File("meta.bin");
  WriteWhole(path, "x");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  double modified = 0;
  // The time set is read back exactly.
  EXPECT_TRUE(AsyncFile_SetModifiedTime(file.get(), 1000000000.0));
  EXPECT_TRUE(AsyncFile_GetModifiedTime(file.get(), &modified));
  EXPECT_EQ(modified, 1000000000.0);
  double created = 0;
  EXPECT_TRUE(AsyncFile_GetCreationTime(file.get(), &created));
  // Only checked to be positive, since the creation time is not set by the test.
  EXPECT_GT(created, 0);
  std::string moved = dir_.File("moved.bin");
  // The file moves, and the stored path follows it.
  EXPECT_TRUE(AsyncFile_Rename(file.get(), moved.c_str()));
  EXPECT_FALSE(Path_Exists(path.c_str()));
  char stored[1024];
  AsyncFile_GetPath(file.get(), stored, sizeof(stored));
  EXPECT_EQ(std::string(stored), moved);
  int32_t attributes = -1;
  // The read-only attribute clears every write bit of the renamed file.
  EXPECT_TRUE(AsyncFile_SetAttributes(file.get(), kFileAttributeReadOnly));
  EXPECT_TRUE(AsyncFile_GetAttributes(file.get(), &attributes));
  EXPECT_EQ(attributes & kFileAttributeReadOnly, kFileAttributeReadOnly);
  struct stat status = {};
  stat(moved.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0222, 0u) << "the attribute is on the renamed file";
  AsyncFile_Close(file.get());
  // Closing leaves the renamed file in place.
  EXPECT_TRUE(Path_Exists(moved.c_str()));
  double missingTime = -1;
  ScopedAsyncFile gone;
  // The open fails because the file is missing; its result is not checked here.
  AsyncFile_Open(gone.get(), dir_.File("nothing").c_str(), FILE_READ);
  // The getter fails on the missing file, writes 0, and leaves ENOENT as the last error.
  EXPECT_FALSE(AsyncFile_GetModifiedTime(gone.get(), &missingTime));
  EXPECT_EQ(missingTime, 0);
  EXPECT_EQ(AsyncFile_GetLastError(gone.get()), 100000 + ENOENT);
}

// Whether a callback is the last outstanding one is settled when it starts: here the first read
// has completed entirely before the second is started.
TEST_F(AsyncFileTest, SeekFromTheCallbackOfTheLastOutstandingRead) {
  std::string path = dir_.File("last.bin");
  WriteWhole(path, Pattern(4096, 5));
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  std::vector<unsigned char> one(10);
  Recorder first;
  AsyncFile_Read(file.get(), 0, one.data(), 10, &first, Recorder::Record);
  // The first read must be fully done, so the second read's callback is the file's only
  // outstanding operation.
  ASSERT_TRUE(WaitUntil([&] { return !AsyncFile_HasPendingReads(file.get()); }));
  std::atomic<int32_t> seekResult{-1};
  std::vector<unsigned char> two(10);
  AsyncFile_Read(file.get(), 100, two.data(), 10, &seekResult,
                 [](void* handle, void* user, int64_t, unsigned char*, int, int) {
                   // A quiet-file operation, allowed here because it is called from the callback
                   // of the last outstanding operation.
                   bool moved = AsyncFile_Seek(static_cast<AsyncFile>(handle), 5, 0);
                   static_cast<std::atomic<int32_t>*>(user)->store(moved ? 1 : 0);
                   return true;
                 });
  ASSERT_TRUE(WaitUntil([&] { return seekResult.load() != -1; }));
  EXPECT_EQ(seekResult.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return !AsyncFile_HasPendingReads(file.get()); }));
  // The seek made in the callback stays in effect after the read ends.
  EXPECT_EQ(TellOf(file.get()), 5);
}

TEST_F(AsyncFileTest, OutstandingReadsLeaveSizeAndTimesAvailable) {
  std::string path = dir_.File("reading.bin");
  WriteWhole(path, "0123456789");
  std::atomic<int32_t> release{0};
  // Every queue thread is held, so the read below stays outstanding until release is set.
  AsyncFile blocker = BlockTheQueue(path, &release);
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_READ));
  std::vector<unsigned char> buffer(4);
  Recorder recorder;
  AsyncFile_Read(file.get(), 0, buffer.data(), 4, &recorder, Recorder::Record);
  // Still pending, because no queue thread is free to run it.
  EXPECT_TRUE(AsyncFile_HasPendingReads(file.get()));
  int64_t size = 0;
  // Size and time queries work while only reads are outstanding.
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file.get(), &size));
  EXPECT_EQ(size, 10);
  double modified = 0;
  EXPECT_TRUE(AsyncFile_GetModifiedTime(file.get(), &modified));
  // Frees the held threads; the blocked reads and then this file's read can run.
  release = 1;
  ASSERT_TRUE(recorder.WaitFor(1));
  // 4 bytes from the start of the ten.
  EXPECT_EQ(recorder.completions[0].bytes, 4);
  // The blocker is closed only after its callbacks have been released.
  AsyncFile_Close(blocker);
  AsyncFile_Release(&blocker);
}

TEST_F(AsyncFileTest, RemoveWaitsForTheChannelCleanUp) {
  std::string path = dir_.File("remove.bin");
  ScopedAsyncFile file;
  ASSERT_TRUE(AsyncFile_Open(file.get(), path.c_str(), FILE_WRITE));
  AsyncFile_Close(file.get());
  // Removing the layer right after a close succeeds. Init runs again so the fixture's TearDown has
  // a layer to remove.
  EXPECT_TRUE(AsyncFile_Remove());
  EXPECT_TRUE(AsyncFile_Init());
}

TEST(AsyncFileDeathTest, MisuseAborts) {
  // Death tests have no fixture, so each one sets up what it needs.
  TestCore_Init();
  TestTempDir dir;
  std::string path = dir.File("f.bin");
  fstest::WriteWhole(path, "0123456789");
  // The statement runs in a separate child process, so the double init there leaves this process
  // uninitialised; the Init below is its first.
  EXPECT_DEATH(
      {
        AsyncFile_Init();
        AsyncFile_Init();
      },
      "Assertion failed \\(!g_async_file\\) AsyncFile already initialized");
  Meter_Init();
  AsyncFile_Init();
  AsyncFile file = nullptr;
  AsyncFile_Create(&file);
  std::vector<unsigned char> buffer(16);
  EXPECT_DEATH(AsyncFile_Open(file, nullptr, FILE_READ), "Pointer is NULL");
  // Share bits without read or write are rejected as an unknown mode, and the message shows the
  // value.
  EXPECT_DEATH(AsyncFile_Open(file, path.c_str(), FILE_SHAREREAD | FILE_SHAREWRITE), "Unknown mode \\[96\\]");
  // Reading from a created but unopened file aborts on the invalid handle.
  EXPECT_DEATH(AsyncFile_Read(file, 0, buffer.data(), 16, nullptr, nullptr),
               "Assertion failed \\(self->handle != -1\\) Attempted to use an invalid handle");
  ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), FILE_READ));
  // A null buffer aborts even on an open file.
  EXPECT_DEATH(AsyncFile_Read(file, 0, nullptr, 16, nullptr, nullptr), "Pointer is NULL");
  std::string other = dir.File("g.bin");
  // Opening again without closing first aborts, and the message names both paths.
  EXPECT_DEATH(AsyncFile_Open(file, other.c_str(), FILE_READ),
               "Assertion failed \\(self->handle == -1\\) Previous file \\[.*/f\\.bin\\] must be closed before "
               "opening \\[.*/g\\.bin\\]");
  Meter meter = nullptr;
  Meter_Create(&meter);
  // A handle of another class is rejected by the class check.
  EXPECT_DEATH(AsyncFile_IsOpen(reinterpret_cast<AsyncFile>(meter)), "Class mismatch pointer");
  Meter_Release(&meter);
  // Cleanup mirrors the setup in reverse: file, then async layer, then meters.
  AsyncFile_Close(file);
  AsyncFile_Release(&file);
  AsyncFile_Remove();
  Meter_Remove();
}

// An open file with one read outstanding whose callback has not run (nor will, while the flag is 0).
AsyncFile BusyFile(const std::string& path, std::atomic<int32_t>* release) {
  // Initialises here because it runs inside each death test's child, which has no fixture.
  Meter_Init();
  AsyncFile_Init();
  // The blocker's handle is not kept; its reads stay held until the child ends.
  BlockTheQueue(path, release);
  AsyncFile file = nullptr;
  AsyncFile_Create(&file);
  AsyncFile_Open(file, path.c_str(), FILE_READ | FILE_WRITE);
  static unsigned char buffer[4];
  // With every queue thread held, this read cannot start, so it stays outstanding.
  AsyncFile_Read(file, 0, buffer, 4, release, HoldOn);
  return file;
}

// Adds an outstanding write to a busy file, after which the size query must abort.
void SizeWhileWriting(const std::string& path, std::atomic<int32_t>* release) {
  AsyncFile file = BusyFile(path, release);
  static unsigned char data[4] = {1, 2, 3, 4};
  // Writes are served on one thread per file, and they wait behind the held queue as well.
  AsyncFile_Write(file, 0, data, 4, release, HoldOn);
  int64_t size = 0;
  AsyncFile_GetFilesizeBytes(file, &size);
}

// An outstanding operation keeps the file busy: quiet-file operations from outside the last
// operation's callback stop the program.
TEST(AsyncFileDeathTest, QuietFileOperationsAbortWhileOperationsAreOutstanding) {
  TestCore_Init();
  TestTempDir dir;
  std::string path = dir.File("busy.bin");
  fstest::WriteWhole(path, "0123456789");
  const char* kText = "Not allowed while asynchronous read/write operations are active.";
  // Never set, so the holds last until the child aborts or the bound runs out.
  std::atomic<int32_t> never{0};
  // Each statement builds its own busy file inside its child, so every abort starts from one held
  // read.
  EXPECT_DEATH(AsyncFile_Seek(BusyFile(path, &never), 0, 0),
               "Assertion failed \\(\\(!AsyncFile_HasPendingWrites\\(handle\\) && !AsyncFile_HasPendingReads\\(handle\\)\\) "
               "\\|\\| self->last_callback\\) Not allowed");
  EXPECT_DEATH(AsyncFile_TruncateAt(BusyFile(path, &never), 0), kText);
  // This operation's assertion checks reads first and writes second, unlike Seek's.
  EXPECT_DEATH(AsyncFile_SetAttributes(BusyFile(path, &never), 0),
               "\\(\\(!AsyncFile_HasPendingReads\\(handle\\) && !AsyncFile_HasPendingWrites\\(handle\\)\\)");
  // The rename must abort before it moves anything.
  EXPECT_DEATH(AsyncFile_Rename(BusyFile(path, &never), "/tmp/elsewhere"), kText);
  // Only outstanding writes keep the size and time operations from running.
  EXPECT_DEATH(SizeWhileWriting(path, &never),
               "Assertion failed \\(!AsyncFile_HasPendingWrites\\(handle\\) \\|\\| self->last_callback\\) Not allowed");
}

}  // namespace
