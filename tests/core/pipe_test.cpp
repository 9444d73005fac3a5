// Tests of pipe objects: Pipe.Read in chunks of at most 4096 bytes with the bytes in Base64, only on
// a read side; byte totals, settings kept across a reopen, named pipes confined to the pipe folder,
// the Stream face, closed-pipe answers, and pipes as a child's standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hashfile.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/pipe.h"
#include "core/stream.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/notification-recorder.h"
#include "tests/core/test-support.h"

namespace {

using notificationtest::Recorder;

// Bounded waits for a child: steps of 1 ms.
constexpr int kWaitSteps = 10000;

// One pipe object, released with the scope.
class PipeObject {
 public:
  // Pipe_Create writes the new object into pipe_. If it leaves pipe_ unset, pipe_ stays null and
  // the destructor skips the release.
  PipeObject() { Pipe_Create(&pipe_); }
  ~PipeObject() {
    if (pipe_ != nullptr) Pipe_Release(&pipe_);
  }
  // Copies are refused because a copy would hold the same pipe_ and release it a second time.
  PipeObject(const PipeObject&) = delete;
  PipeObject& operator=(const PipeObject&) = delete;
  void* get() const { return pipe_; }
  // The buffer starts empty, so a call that writes nothing gives back an empty string. The
  // ValidHandle test expects 32 characters here.
  std::string Id() const {
    char id[kInstanceIdSize] = "";
    Pipe_GetInstanceId(pipe_, id, sizeof(id));
    return id;
  }
  // Returns the platform pipe that the Platform_ calls take. ClosedPipeAnswersFalse expects it to
  // be null while the pipe is not open.
  void* Platform() const {
    void* handle = nullptr;
    Pipe_GetStandardHandle(pipe_, &handle);
    return handle;
  }

 private:
  void* pipe_ = nullptr;
};

// Turns the Base64 text of a Read notification back into raw bytes. The explicit length keeps any
// NUL bytes, and the decoded buffer is freed once it is copied. Text that fails to decode becomes
// "(not Base64)", so a comparison with it fails with a visible value.
std::string Decode(const std::string& text) {
  ApiGen_Base64Buffer buffer = nullptr;
  int32_t length = 0;
  int32_t allocated = 0;
  if (!ApiGen_CreateBase64DecodedBuffer(text.c_str(), &buffer, &length, &allocated)) return "(not Base64)";
  std::string bytes(buffer, static_cast<size_t>(length));
  ApiGen_DeleteBase64DecodedBuffer(&buffer, &allocated);
  return bytes;
}

// Writes bytes into the other end of an inbound anonymous pipe, as a child would.
void WriteAsChild(void* pipe, const std::string& bytes) {
  // The second native handle is used as a file descriptor. The write must take every byte in one
  // call, or the assertion fails.
  int descriptor = Platform_PipeGetSecondNativeHandle(pipe);
  ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Members are initialised in declaration order, so root_ exists before runtime_ is named inside
// it. The folder is created before XDG_RUNTIME_DIR points at it for the length of each test.
// madeRuntime_ exists only so the directory is created during construction.
class PipeTest : public ::testing::Test {
 protected:
  // Tests join this folder directly to a pipe name and compare the result with a pipe path, so
  // they expect it to end in a separator.
  std::string PipeFolder() const {
    char folder[kPipeNameSize] = "";
    Platform_GetPipeDirectory(folder, sizeof(folder));
    return folder;
  }

  interoptest::ScopedServices services_;
  TestTempDir root_;
  std::string runtime_ = root_.File("runtime");
  bool madeRuntime_ = std::filesystem::create_directory(runtime_);
  fstest::ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

TEST_F(PipeTest, TenThousandBytesArriveAsThreeReads) {
  PipeObject pipe;
  ASSERT_TRUE(Pipe_Open(pipe.get()));
  Recorder recorder("Pipe", {"Read"}, pipe.Id());
  std::string sent = fstest::Pattern(10000);
  WriteAsChild(pipe.Platform(), sent);
  // Five polls for 10000 bytes: each of the first three takes one chunk of at most 4096 bytes. The
  // last two find nothing and must fire no further Read.
  for (int poll = 0; poll < 5; ++poll) EXPECT_TRUE(Pipe_Process(pipe.get()));
  ASSERT_EQ(recorder.all().size(), 3u) << recorder.Names();
  std::vector<size_t> sizes;
  std::string received;
  for (const auto& entry : recorder.all()) {
    EXPECT_EQ(entry.sender, pipe.Id());
    std::string bytes = Decode(entry.Value("buffer"));
    sizes.push_back(bytes.size());
    received += bytes;
  }
  // The chunks are 4096 + 4096 + 1808, since 10000 - 2 × 4096 = 1808.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(received, sent);
  int64_t total = 0;
  ASSERT_TRUE(Pipe_GetBytesRead(pipe.get(), &total));
  EXPECT_EQ(total, 10000);
}

// An open read side with nothing waiting must fire no Read when polled.
TEST_F(PipeTest, PollingFiresNothingWithoutDataOrOnAWriteSide) {
  PipeObject readSide;
  ASSERT_TRUE(Pipe_Open(readSide.get()));
  Recorder readRecorder("Pipe", {"Read"}, readSide.Id());
  EXPECT_TRUE(Pipe_Process(readSide.get()));
  EXPECT_EQ(readRecorder.all().size(), 0u);

  // A write side holding bytes: the bytes wait in the pipe, and polling never announces them.
  PipeObject writeSide;
  // Setting IsIn to false before Open makes this a write side. The bytes stay readable from the
  // second native handle afterwards, which shows that polling neither announced nor consumed them.
  ASSERT_TRUE(Pipe_SetIsIn(writeSide.get(), false));
  ASSERT_TRUE(Pipe_Open(writeSide.get()));
  Recorder writeRecorder("Pipe", {"Read"}, writeSide.Id());
  int32_t written = 0;
  ASSERT_TRUE(Pipe_Write(writeSide.get(), "waiting", 7, &written));
  ASSERT_EQ(written, 7);
  for (int poll = 0; poll < 3; ++poll) EXPECT_TRUE(Pipe_Process(writeSide.get()));
  EXPECT_EQ(writeRecorder.all().size(), 0u);
  char waiting[16] = "";
  ASSERT_EQ(read(Platform_PipeGetSecondNativeHandle(writeSide.Platform()), waiting, sizeof(waiting)), 7);
  EXPECT_EQ(std::string(waiting, 7), "waiting");
}

TEST_F(PipeTest, ReadWritePeekAndTotals) {
  PipeObject pipe;
  ASSERT_TRUE(Pipe_Open(pipe.get()));
  char buffer[64];
  int32_t count = -1;
  // Peek fills count even when nothing waits. With "hello" waiting, the test expects 1 rather than
  // the byte total.
  ASSERT_TRUE(Pipe_Peek(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0) << "nothing waiting";
  WriteAsChild(pipe.Platform(), "hello");
  ASSERT_TRUE(Pipe_Peek(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 1);
  // Filling the buffer with 'x' means STREQ can only pass if Read wrote a NUL right after the 5
  // bytes.
  memset(buffer, 'x', sizeof(buffer));
  ASSERT_TRUE(Pipe_Read(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(buffer, "hello") << "a NUL follows the bytes";
  // A buffer filled to the brim gets no terminator past its end.
  WriteAsChild(pipe.Platform(), "abcd");
  // Exactly 4 bytes fill this 4-byte buffer; a terminator would have to land past its end.
  char exact[4] = {'-', '-', '-', '-'};
  ASSERT_TRUE(Pipe_Read(pipe.get(), exact, sizeof(exact), &count));
  EXPECT_EQ(std::string(exact, 4), "abcd");
  int64_t total = 0;
  Pipe_GetBytesRead(pipe.get(), &total);
  // The total is 9 = 5 + 4; the Peek calls add nothing to it.
  EXPECT_EQ(total, 9);

  ASSERT_TRUE(Pipe_Close(pipe.get()));
  Pipe_GetBytesRead(pipe.get(), &total);
  EXPECT_EQ(total, 0) << "closing resets the totals";
  EXPECT_FALSE(Pipe_IsOpen(pipe.get()));
}

// The pipe is never opened. Failing calls set count to 0 and the handle to null, and they leave
// the caller's buffer holding "keep". Process still answers true.
TEST_F(PipeTest, ClosedPipeAnswersFalse) {
  PipeObject pipe;
  char buffer[8] = "keep";
  int32_t count = -1;
  EXPECT_FALSE(Pipe_Read(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  count = -1;
  EXPECT_FALSE(Pipe_Write(pipe.get(), "x", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Pipe_Peek(pipe.get(), buffer, sizeof(buffer), &count));
  EXPECT_FALSE(Pipe_Flush(pipe.get()));
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_FALSE(Pipe_GetStandardHandle(pipe.get(), &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Pipe_Process(pipe.get()));
  EXPECT_FALSE(Pipe_Accept(pipe.get()));
  int32_t remote = -1;
  EXPECT_FALSE(Pipe_GetRemoteProcessId(pipe.get(), &remote));
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(PipeTest, SettingsSurviveAReopen) {
  PipeObject pipe;
  ASSERT_TRUE(Pipe_SetName(pipe.get(), "settings"));
  ASSERT_TRUE(Pipe_SetBufferSize(pipe.get(), 8192));
  // Sizes of 0 and below are refused, and 8192 stays in force.
  EXPECT_FALSE(Pipe_SetBufferSize(pipe.get(), 0));
  EXPECT_FALSE(Pipe_SetBufferSize(pipe.get(), -5));
  int32_t size = 0;
  Pipe_GetBufferSize(pipe.get(), &size);
  EXPECT_EQ(size, 8192) << "a refused size keeps the previous one";
  ASSERT_TRUE(Pipe_SetBlocking(pipe.get(), true));
  ASSERT_TRUE(Pipe_SetIsIn(pipe.get(), false));
  ASSERT_TRUE(Pipe_Open(pipe.get()));
  int32_t written = 0;
  ASSERT_TRUE(Pipe_Write(pipe.get(), "abc", 3, &written));
  ASSERT_TRUE(Pipe_Close(pipe.get()));
  // Start opens the pipe again with the kept name, blocking flag, direction and buffer size. The
  // write total reads 0 because Close reset it.
  ASSERT_TRUE(Pipe_Start(pipe.get()));
  int64_t totalWritten = -1;
  Pipe_GetBytesWritten(pipe.get(), &totalWritten);
  EXPECT_EQ(totalWritten, 0);
  char name[kPipeNameSize] = "";
  Pipe_GetName(pipe.get(), name, sizeof(name));
  EXPECT_STREQ(name, "settings");
  bool blocking = false;
  bool isIn = true;
  Pipe_GetBlocking(pipe.get(), &blocking);
  Pipe_GetIsIn(pipe.get(), &isIn);
  EXPECT_TRUE(blocking);
  EXPECT_FALSE(isIn);
  Pipe_GetBufferSize(pipe.get(), &size);
  EXPECT_EQ(size, 8192);
  char path[kPlatformPipePathSize] = "";
  Platform_PipeGetPath(pipe.Platform(), path, sizeof(path));
  // The named pipe lives at the pipe folder followed by the name.
  EXPECT_EQ(std::string(path), PipeFolder() + "settings");
}

TEST_F(PipeTest, AnonymousAndNamedPipes) {
  PipeObject anonymous;
  ASSERT_TRUE(Pipe_Open(anonymous.get()));
  // The buffer starts as "unchanged", so an empty result proves that an anonymous pipe reports an
  // empty path.
  char path[kPlatformPipePathSize] = "unchanged";
  Platform_PipeGetPath(anonymous.Platform(), path, sizeof(path));
  EXPECT_STREQ(path, "");

  PipeObject named;
  Pipe_SetName(named.get(), "worker");
  ASSERT_TRUE(Pipe_Open(named.get()));
  struct stat status;
  // lstat does not follow links, so only a real FIFO at that path passes.
  ASSERT_EQ(lstat((PipeFolder() + "worker").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  // A second pipe opens the existing one: what one writes, the other reads.
  PipeObject reader;
  Pipe_SetName(reader.get(), "worker");
  // With OpenExisting set, this pipe attaches to the FIFO that named created instead of making its
  // own.
  Pipe_SetOpenExisting(reader.get(), true);
  ASSERT_TRUE(Pipe_Open(reader.get()));
  Stream* stream = nullptr;
  ASSERT_TRUE(Pipe_GetStreamHandle(named.get(), &stream));
  int32_t count = 0;
  ASSERT_TRUE(Stream_Write(stream, "through the FIFO", 16, &count));
  EXPECT_EQ(count, 16);
  // The Stream view reports that a pipe cannot seek.
  EXPECT_FALSE(Stream_CanSeek(stream));
  EXPECT_TRUE(Stream_IsOpen(stream));
  Stream* readStream = nullptr;
  Pipe_GetStreamHandle(reader.get(), &readStream);
  char buffer[32] = "";
  ASSERT_TRUE(Stream_Read(readStream, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "through the FIFO");
  ASSERT_TRUE(Stream_Close(stream));
  // Closing through the Stream view also closes the pipe object.
  EXPECT_FALSE(Pipe_IsOpen(named.get()));
}

TEST_F(PipeTest, NamesLeavingThePipeFolderAreRefused) {
  struct NameCase {
    const char* label;
    const char* name;
  };
  constexpr NameCase kCases[] = {
      {"parent folder", "../escaped"},
      {"parent itself", ".."},
      {"the folder itself", "."},
      {"absolute path", "/tmp/escaped"},
      {"sub-folder", "sub/escaped"},
      {"up and back", "x/../escaped"},
  };
  for (const NameCase& c : kCases) {
    // SCOPED_TRACE labels any failure with its case. A fresh LogCapture per case means the count
    // of 1 belongs to that name alone.
    SCOPED_TRACE(c.label);
    fstest::LogCapture log;
    PipeObject pipe;
    Pipe_SetName(pipe.get(), c.name);
    EXPECT_FALSE(Pipe_Open(pipe.get()));
    EXPECT_FALSE(Pipe_IsOpen(pipe.get()));
    EXPECT_EQ(log.Count(std::string("Pipe name leaves the pipe folder (") + c.name + ")"), 1);
  }
  // Neither path exists afterwards, so no refused name created a file there.
  EXPECT_FALSE(std::filesystem::exists(root_.File("escaped")));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped"));
}

TEST_F(PipeTest, ValidHandle) {
  PipeObject pipe;
  EXPECT_TRUE(Pipe_ValidHandle(pipe.get()));
  // A null pointer and an object of another class are both rejected.
  EXPECT_FALSE(Pipe_ValidHandle(nullptr));
  void* other = nullptr;
  HashFile_Create(&other);
  EXPECT_FALSE(Pipe_ValidHandle(other));
  HashFile_Release(&other);
  char id[kInstanceIdSize] = "";
  Pipe_GetInstanceId(pipe.get(), id, sizeof(id));
  EXPECT_EQ(strlen(id), 32u);
  // The 32-character id maps back to this same object.
  EXPECT_EQ(Class_ConvertFromInstanceId(id), pipe.get()) << "registered with the instance tracker";
}

TEST_F(PipeTest, ReleaseUnregistersAndClearsTheHandle) {
  void* pipe = nullptr;
  ASSERT_TRUE(Pipe_Create(&pipe));
  ASSERT_TRUE(Pipe_Open(pipe));
  char id[kInstanceIdSize] = "";
  Pipe_GetInstanceId(pipe, id, sizeof(id));
  // AddRef brings the count to two. The first release returns 1 and clears the caller's variable,
  // but the object stays registered. The release through the tracker then returns 0 and
  // unregisters it.
  Pipe_AddRef(pipe);
  EXPECT_EQ(Pipe_Release(&pipe), 1);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_NE(Class_ConvertFromInstanceId(id), nullptr);
  void* again = Class_ConvertFromInstanceId(id);
  EXPECT_EQ(Pipe_Release(&again), 0);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), nullptr);
}

// A child's input, output and error on pipe objects: what this process writes reaches the child,
// and the child's output and errors arrive as Pipe.Read.
TEST_F(PipeTest, StandardStreamsOfAChild) {
  PipeObject input;
  PipeObject output;
  PipeObject errors;
  // The input pipe is a write side that this process writes into. Output and errors keep the read
  // side that an open pipe gets by default.
  Pipe_SetIsIn(input.get(), false);
  ASSERT_TRUE(Pipe_Open(input.get()));
  ASSERT_TRUE(Pipe_Open(output.get()));
  ASSERT_TRUE(Pipe_Open(errors.get()));
  Recorder outputRecorder("Pipe", {"Read"}, output.Id());
  Recorder errorRecorder("Pipe", {"Read"}, errors.Id());
  void* process = nullptr;
  // The shell reads one line, echoes it back with "got" in front, then writes "oops" to its error
  // stream.
  ASSERT_TRUE(Platform_Execute("/bin/sh", "-c \"read line; echo got $line; echo oops >&2\"", "", 0, input.Platform(),
                               output.Platform(), errors.Platform(), &process));
  int32_t written = 0;
  ASSERT_TRUE(Pipe_Write(input.get(), "ping\n", 5, &written));
  EXPECT_EQ(written, 5);
  int32_t code = -1;
  bool ended = false;
  // The loop stops once the child has ended and each recorder holds one Read, or after kWaitSteps
  // steps of 1 ms.
  for (int step = 0; step < kWaitSteps && !(ended && outputRecorder.all().size() == 1 && errorRecorder.all().size() == 1);
       ++step) {
    // Once ended is true it stays true. Polling continues after exit so that output still in the
    // pipes arrives.
    ended = ended || Platform_ProcessGetExitCode(process, &code);
    Pipe_Process(output.get());
    Pipe_Process(errors.get());
    Platform_SleepMS(1);
  }
  // The process is deleted before the assertions, so a failing ASSERT does not skip the delete.
  Platform_ProcessDelete(&process);
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(outputRecorder.all().size(), 1u);
  ASSERT_EQ(errorRecorder.all().size(), 1u);
  EXPECT_EQ(Decode(outputRecorder.all()[0].Value("buffer")), "got ping\n");
  EXPECT_EQ(Decode(errorRecorder.all()[0].Value("buffer")), "oops\n");
}

TEST(PipeDeathTest, MisuseAborts) {
  // TestCore_Init runs first. Each EXPECT_DEATH then checks the abort message for a null pointer
  // or an object of another class. The pipe is released before the final check that Pipe_Create
  // aborts on a null out-pointer.
  TestCore_Init();
  EXPECT_DEATH(Pipe_Open(nullptr), "Pointer is NULL");
  void* hashfile = nullptr;
  HashFile_Create(&hashfile);
  EXPECT_DEATH(Pipe_Open(hashfile), "Class mismatch pointer");
  HashFile_Release(&hashfile);
  void* pipe = nullptr;
  Pipe_Create(&pipe);
  EXPECT_DEATH(Pipe_Read(pipe, nullptr, 4, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Pipe_GetStandardHandle(pipe, nullptr), "Pointer is NULL");
  Pipe_Release(&pipe);
  EXPECT_DEATH(Pipe_Create(nullptr), "Pointer is NULL");
}

}  // namespace
