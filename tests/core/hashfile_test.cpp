// Tests of file hashing: digests against the coreutils tools over generated files, the 64 KiB
// steps and their byte counts, files that shrink or fail while read, the callbacks of native
// objects and the notifications of script objects, algorithm names, and the one-shot digest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/linux/platform.h"
#include "core/unittest.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/notification-recorder.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::WriteWhole;
using notificationtest::Recorder;

// Bytes read per HashFile_Process step; the tests below expect the first step to leave BytesRead
// at exactly this value, and the 200000-byte test counts 65536 per step.
constexpr int64_t kChunk = kHashFileChunkSize;
// The whole text digest the empty-file test expects; it is compared as a string, so its length is
// twice the SHA-1 digest size.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The first word a program prints (no shell; the arguments are passed as they are).
std::string FirstWordOf(const std::vector<std::string>& arguments) {
  // Runs the program in a forked child with its standard output sent to a pipe, reads until end of
  // file, reaps the child and keeps the text before the first space or newline; on a pipe failure
  // it returns a marker that no digest can equal.
  int ends[2];
  if (pipe(ends) != 0) return "(no pipe)";
  // Flushes stdio buffers before fork so output still buffered in the test process is not written
  // a second time by the child.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // Makes the pipe's write end the child's standard output; both original ends are then closed
    // so the child holds the pipe only as descriptor 1.
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    std::vector<char*> argv;
    // execvp takes char* const[]; the strings outlive the call, and the array is ended by the null
    // pointer pushed next.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH, so bare tool names such as "sha256sum" resolve; if it fails,
    // _exit(127) ends the child without running the test process's exit handlers.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its own write end, or read would never see end of file and the loop
  // below would block after the child exits.
  close(ends[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(ends[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = 0;
  // Reaps the child; the exit status is not checked, but a tool that failed prints nothing and the
  // digest-size assertion then fails.
  waitpid(child, &status, 0);
  // Coreutils print the digest, then the path, so the first word is the digest; with no separator,
  // npos makes substr keep the whole output, and empty output gives "".
  return output.substr(0, output.find_first_of(" \n"));
}

// One native hashing object, released with the scope.
class HashFileObject {
 public:
  // The interop form is the one the tests treat as a script object, with a 32-character instance
  // id and notifications instead of callbacks; the plain form calls callbacks and has an empty id.
  explicit HashFileObject(bool interop = false) {
    if (interop)
      HashFile_CreateInterop(&hashfile_);
    else
      HashFile_Create(&hashfile_);
  }
  // Releases only a created object; HashFile_Release also sets the pointer to null, as the release
  // test checks.
  ~HashFileObject() {
    if (hashfile_ != nullptr) HashFile_Release(&hashfile_);
  }
  // Copying is deleted so two wrappers can never release the same object.
  HashFileObject(const HashFileObject&) = delete;
  HashFileObject& operator=(const HashFileObject&) = delete;
  void* get() const { return hashfile_; }
  std::string Id() const {
    // The buffer starts as "" so the result is empty if the getter writes nothing.
    char id[kInstanceIdSize] = "";
    HashFile_GetInstanceId(hashfile_, id, sizeof(id));
    return id;
  }
  std::string Digest() const {
    char text[kHashFileDigestTextSize] = "";
    HashFile_GetString(hashfile_, text, sizeof(text));
    return text;
  }
  int64_t BytesLeft() const {
    // -1 marks a value the getter did not write, which a real byte count can never be.
    int64_t value = -1;
    HashFile_GetBytesLeft(hashfile_, &value);
    return value;
  }
  int64_t BytesRead() const {
    int64_t value = -1;
    HashFile_GetBytesRead(hashfile_, &value);
    return value;
  }
  PlatformErrorCode LastError() const {
    PlatformErrorCode code = -1;
    HashFile_GetLastError(hashfile_, &code);
    return code;
  }

 private:
  void* hashfile_ = nullptr;
};

// What the callbacks of a native object saw.
struct Calls {
  // starts counts start callbacks; completions keeps each success flag in order, so a test can
  // tell one successful completion from none or repeats; digestAtCompletion is the text read
  // inside the completion callback.
  int starts = 0;
  std::vector<bool> completions;
  std::string digestAtCompletion;
};

// user is the Calls pointer given when the callback was set.
bool OnStart(void*, void* user) {
  static_cast<Calls*>(user)->starts++;
  return true;
}

bool OnComplete(void* hashfile, void* user, bool success) {
  auto* calls = static_cast<Calls*>(user);
  calls->completions.push_back(success);
  // Reading the digest inside the callback shows it is already available when completion is
  // reported, not only afterwards.
  char text[kHashFileDigestTextSize] = "";
  HashFile_GetString(hashfile, text, sizeof(text));
  calls->digestAtCompletion = text;
  return true;
}

class HashFileTest : public ::testing::Test {
 protected:
  // Each test starts from an initialised core.
  void SetUp() override { TestCore_Init(); }

  // A native object bound to the algorithm, hashing path, with its callbacks recorded in calls_.
  void Prepare(HashFileObject& object, const HashInterfaceStruct* algorithm, const std::string& path) {
    // Set before HashFile_Start; both callbacks write into calls_, so tests that reuse the fixture
    // reset calls_ between cases.
    HashFile_SetInterface(object.get(), algorithm);
    HashFile_SetPath(object.get(), path.c_str());
    HashFile_SetStartCallback(object.get(), &calls_, OnStart);
    HashFile_SetCompleteCallback(object.get(), &calls_, OnComplete);
  }

  // Steps until the run ends (bounded by the chunk count); the number of steps taken.
  int RunToEnd(HashFileObject& object, int64_t size) {
    int steps = 0;
    // The bound is the full chunk count plus two. For example, 200000 bytes give 3 + 2 = 5 while a
    // finished run needs 4 steps, and an empty file gives 2 and needs 1, so a run that never ends
    // cannot hang the test.
    int limit = static_cast<int>(size / kChunk) + 2;
    while (HashFile_IsRunning(object.get()) && steps < limit) {
      HashFile_Process(object.get());
      ++steps;
    }
    return steps;
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  Calls calls_;
};

TEST_F(HashFileTest, DigestsMatchTheCoreutilsTools) {
  struct Algorithm {
    const HashInterfaceStruct* hashInterface;
    const char* tool;
  };
  const Algorithm algorithms[] = {
      {&MD5_INTERFACE, "md5sum"},     {&SHA1_INTERFACE, "sha1sum"},     {&SHA256_INTERFACE, "sha256sum"},
      {&SHA384_INTERFACE, "sha384sum"}, {&SHA512_INTERFACE, "sha512sum"},
  };
  // The sizes sit around chunk borders: 0, 1, one below, at and one above 65536, a multi-chunk
  // size, and three chunks plus an 11-byte remainder.
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000, 3 * 65536 + 11};
  for (size_t size : sizes) {
    std::string path = temp_.File("data-" + std::to_string(size));
    WriteWhole(path, fstest::Pattern(size));
    for (const Algorithm& algorithm : algorithms) {
      SCOPED_TRACE(std::string(algorithm.tool) + " over " + std::to_string(size) + " bytes");
      HashFileObject object;
      Calls calls;
      // A fresh Calls per algorithm, so the single-completion check is not affected by earlier
      // runs.
      calls_ = calls;
      Prepare(object, algorithm.hashInterface, path);
      ASSERT_TRUE(HashFile_Start(object.get()));
      RunToEnd(object, static_cast<int64_t>(size));
      EXPECT_FALSE(HashFile_IsRunning(object.get()));
      std::string expected = FirstWordOf({algorithm.tool, path});
      // Hex text is two characters per digest byte, e.g. 32 bytes of SHA-256 give 64; this also
      // stops the comparison if the tool printed nothing.
      ASSERT_EQ(expected.size(), static_cast<size_t>(algorithm.hashInterface->DigestSize * 2));
      EXPECT_EQ(calls_.completions, std::vector<bool>{true});
      EXPECT_EQ(calls_.digestAtCompletion, expected);
      EXPECT_EQ(object.Digest(), expected) << "the digest stays readable after the completion";
      char quick[kHashFileDigestTextSize] = "";
      // The one-shot form over the same file must give the same text as the stepped run.
      EXPECT_TRUE(HashFile_QuickString(algorithm.hashInterface, path.c_str(), quick, sizeof(quick)));
      EXPECT_EQ(std::string(quick), expected);
    }
  }
}

TEST_F(HashFileTest, TwoHundredThousandBytesInFourSteps) {
  constexpr int64_t kSize = 200000;
  std::string path = temp_.File("200000");
  WriteWhole(path, fstest::Pattern(kSize));
  HashFileObject object;
  Prepare(object, &SHA256_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(object.get()));
  EXPECT_EQ(calls_.starts, 1);
  int64_t size = 0;
  HashFile_GetFileSize(object.get(), &size);
  EXPECT_EQ(size, kSize);
  // Cumulative counts: three full chunks of 65536, then a last step of 3392 bytes that reaches
  // 200000.
  const int64_t expectedRead[] = {65536, 131072, 196608, 200000};
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE("step " + std::to_string(step + 1));
    EXPECT_TRUE(HashFile_IsRunning(object.get()));
    EXPECT_TRUE(HashFile_Process(object.get()));
    EXPECT_EQ(object.BytesRead(), expectedRead[step]);
    // After every step, read plus left equals the size taken at start.
    EXPECT_EQ(object.BytesLeft() + object.BytesRead(), kSize);
    // Completion is reported in the same step that reads the last bytes, not in an extra step.
    EXPECT_EQ(calls_.completions.size(), step == 3 ? 1u : 0u);
  }
  EXPECT_FALSE(HashFile_IsRunning(object.get()));
  EXPECT_FALSE(HashFile_Process(object.get())) << "nothing left to do";
  EXPECT_EQ(calls_.completions, std::vector<bool>{true});
  EXPECT_EQ(object.Digest(), FirstWordOf({"sha256sum", path}));
}

// A file cut while it is read: the run ends with failure, the file closed, no digest reported.
TEST_F(HashFileTest, AShrinkingFileFails) {
  struct ShrinkCase {
    const char* label;
    int64_t cutTo;
    int stepsAfterCut;  // steps until the run ends
    int64_t readAtEnd;
  };
  // After the first step 65536 bytes are read. Cutting to 100000 lets one more step read up to
  // 100000 and the next fail, so there are 2 steps ending at 100000. Cutting to 1000 or 0 fails on
  // the next step, so the count stays 65536.
  constexpr ShrinkCase kCases[] = {
      {"cut inside the next chunk", 100000, 2, 100000},
      {"cut before what was read", 1000, 1, 65536},
      {"emptied", 0, 1, 65536},
  };
  for (const ShrinkCase& c : kCases) {
    SCOPED_TRACE(c.label);
    calls_ = Calls();
    std::string path = temp_.File("shrinking");
    WriteWhole(path, fstest::Pattern(200000));
    HashFileObject object;
    Prepare(object, &SHA1_INTERFACE, path);
    ASSERT_TRUE(HashFile_Start(object.get()));
    ASSERT_TRUE(HashFile_Process(object.get()));
    // The cut comes after the first step, while the run still expects the 200000 bytes measured at
    // start.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.cutTo));
    LogCapture log;
    int steps = RunToEnd(object, 200000);
    EXPECT_EQ(steps, c.stepsAfterCut);
    EXPECT_FALSE(HashFile_IsRunning(object.get()));
    EXPECT_EQ(calls_.completions, std::vector<bool>{false});
    EXPECT_EQ(object.Digest(), "");
    EXPECT_EQ(object.BytesRead(), c.readAtEnd);
    // The shortfall is reported as ENODATA offset by the platform base, and the log names the
    // position reached and the size measured at start.
    EXPECT_EQ(object.LastError(), kPlatformErrnoBase + ENODATA);
    EXPECT_EQ(log.Count("Unable to read file (" + path + ") at " + std::to_string(c.readAtEnd) + " of 200000 bytes"), 1);
    char quick[kHashFileDigestTextSize] = "unchanged";
    // The one-shot form over a file that is already short only sees the short file.
    EXPECT_TRUE(HashFile_QuickString(&SHA1_INTERFACE, path.c_str(), quick, sizeof(quick)));
  }
}

// A read that fails (a disk error, a file on a server that went away) ends the run with that error.
TEST_F(HashFileTest, AReadErrorFails) {
  std::string path = temp_.File("unreadable");
  WriteWhole(path, fstest::Pattern(150000));
  HashFileObject object;
  Prepare(object, &MD5_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(object.get()));
  ASSERT_TRUE(HashFile_Process(object.get()));
  // Injects an EIO read failure for paths matching the pattern after the first step, so it is the
  // second chunk that fails and BytesRead stays at one chunk.
  UnitTest_Init();
  UnitTest_AddFileError("*unreadable", false, kPlatformErrnoBase + EIO);
  // The failing step still returns true; the failure shows in the completion flag and in
  // LastError.
  ASSERT_TRUE(HashFile_Process(object.get()));
  // The injection is removed before the checks, so later file access is unaffected.
  UnitTest_ResetFileErrors();
  UnitTest_Remove();
  EXPECT_FALSE(HashFile_IsRunning(object.get()));
  EXPECT_EQ(calls_.completions, std::vector<bool>{false});
  EXPECT_EQ(object.LastError(), kPlatformErrnoBase + EIO);
  EXPECT_EQ(object.BytesRead(), kChunk);
  // Prefilled so that the final check shows the failing one-shot call cleared the buffer.
  char quick[kHashFileDigestTextSize] = "unchanged";
  UnitTest_Init();
  UnitTest_AddFileError("*unreadable", false, kPlatformErrnoBase + EIO);
  EXPECT_FALSE(HashFile_QuickString(&MD5_INTERFACE, path.c_str(), quick, sizeof(quick)))
      << "the one-shot form ends instead of looping";
  UnitTest_ResetFileErrors();
  UnitTest_Remove();
  EXPECT_STREQ(quick, "");
}

TEST_F(HashFileTest, EmptyFileCompletesOnTheFirstStep) {
  std::string path = temp_.File("empty");
  WriteWhole(path, "");
  HashFileObject object;
  Prepare(object, &SHA1_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(object.get()));
  // A single step finds no bytes left and finishes the run successfully.
  EXPECT_TRUE(HashFile_Process(object.get()));
  EXPECT_FALSE(HashFile_IsRunning(object.get()));
  EXPECT_EQ(calls_.completions, std::vector<bool>{true});
  EXPECT_EQ(object.Digest(), kEmptySha1);
}

// A link or a path to the file: the whole file is hashed, not as many bytes as the link is long.
TEST_F(HashFileTest, ALinkHashesTheWholeFile) {
  std::string target = temp_.File("target");
  WriteWhole(target, fstest::Pattern(70000));
  std::string link = temp_.File("link");
  // The size of 70000 shows that the target was measured, not the link; the run takes two steps.
  std::filesystem::create_symlink(target, link);
  HashFileObject object;
  Prepare(object, &SHA1_INTERFACE, link);
  ASSERT_TRUE(HashFile_Start(object.get()));
  int64_t size = 0;
  HashFile_GetFileSize(object.get(), &size);
  EXPECT_EQ(size, 70000);
  RunToEnd(object, size);
  EXPECT_EQ(object.Digest(), FirstWordOf({"sha1sum", target}));
}

TEST_F(HashFileTest, ADescriptorIsHashedInsteadOfThePath) {
  std::string original = temp_.File("original");
  WriteWhole(original, "the original content");
  // O_CLOEXEC keeps the descriptor out of the programs that FirstWordOf executes.
  int descriptor = open(original.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::string expected = FirstWordOf({"sha1sum", original});
  // The name now leads to other content; the descriptor still holds the original.
  WriteWhole(temp_.File("replacement"), "something else");
  // The rename points the name at new content, while the open descriptor still refers to the
  // original file.
  std::filesystem::rename(temp_.File("replacement"), original);
  HashFileObject object;
  Prepare(object, &SHA1_INTERFACE, original);
  // Set after the path, and the digest shows the descriptor's content was hashed rather than the
  // path's.
  ASSERT_TRUE(HashFile_SetDescriptor(object.get(), descriptor));
  ASSERT_TRUE(HashFile_Start(object.get()));
  // The 20-byte content fits one step, and the bound for 100 bytes is 2 steps.
  RunToEnd(object, 100);
  EXPECT_EQ(object.Digest(), expected);
  // A second run starts from the beginning again.
  ASSERT_TRUE(HashFile_Start(object.get()));
  RunToEnd(object, 100);
  EXPECT_EQ(object.Digest(), expected);
  // Reset clears the stored path (as the reset test shows), so the path is set again before the
  // next run.
  HashFile_Reset(object.get());
  close(descriptor);
  HashFile_SetPath(object.get(), original.c_str());
  ASSERT_TRUE(HashFile_Start(object.get()));
  RunToEnd(object, 100);
  EXPECT_EQ(object.Digest(), FirstWordOf({"sha1sum", original})) << "after a reset the path is opened";
}

TEST_F(HashFileTest, StartFailures) {
  {
    SCOPED_TRACE("missing file");
    LogCapture log;
    HashFileObject object;
    std::string path = temp_.File("missing");
    Prepare(object, &SHA1_INTERFACE, path);
    // A missing file fails at start: the completion callback reports failure, and no start
    // callback is made.
    EXPECT_FALSE(HashFile_Start(object.get()));
    EXPECT_EQ(log.Count("Unable to open file (" + path + ")."), 1);
    EXPECT_EQ(object.LastError(), kPlatformErrnoBase + ENOENT);
    EXPECT_EQ(calls_.completions, std::vector<bool>{false});
    EXPECT_EQ(calls_.starts, 0);
  }
  {
    SCOPED_TRACE("empty path");
    calls_ = Calls();
    LogCapture log;
    HashFileObject object;
    Prepare(object, &SHA1_INTERFACE, "");
    // An empty path makes Start return true, yet the run is reported as failed through the
    // completion callback.
    EXPECT_TRUE(HashFile_Start(object.get()));
    EXPECT_EQ(log.Count("Path is empty."), 1);
    EXPECT_EQ(calls_.completions, std::vector<bool>{false});
  }
  {
    SCOPED_TRACE("no algorithm");
    calls_ = Calls();
    LogCapture log;
    std::string path = temp_.File("some");
    WriteWhole(path, "content");
    HashFileObject object;
    Prepare(object, nullptr, path);
    // With no algorithm, Start fails before any run begins, and Process afterwards returns false
    // because nothing is running.
    EXPECT_FALSE(HashFile_Start(object.get()));
    EXPECT_FALSE(HashFile_IsRunning(object.get()));
    EXPECT_EQ(log.Count("No hash algorithm set (" + path + ")."), 1);
    EXPECT_EQ(calls_.completions, std::vector<bool>{false});
    EXPECT_FALSE(HashFile_Process(object.get()));
  }
  {
    SCOPED_TRACE("one-shot over a missing file");
    char text[kHashFileDigestTextSize] = "unchanged";
    EXPECT_FALSE(HashFile_QuickString(&SHA1_INTERFACE, temp_.File("missing").c_str(), text, sizeof(text)));
    EXPECT_STREQ(text, "");
  }
}

TEST_F(HashFileTest, StartWhileRunningChangesNothing) {
  std::string path = temp_.File("running");
  WriteWhole(path, fstest::Pattern(150000));
  HashFileObject object;
  Prepare(object, &SHA1_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(object.get()));
  ASSERT_TRUE(HashFile_Process(object.get()));
  LogCapture log;
  // A second Start while running returns true, logs the message, and leaves the position and start
  // count as they were.
  EXPECT_TRUE(HashFile_Start(object.get()));
  EXPECT_EQ(log.Count("Already running."), 1);
  EXPECT_EQ(object.BytesRead(), kChunk);
  EXPECT_EQ(calls_.starts, 1);
  RunToEnd(object, 150000);
  EXPECT_EQ(object.Digest(), FirstWordOf({"sha1sum", path}));
}

TEST_F(HashFileTest, ResetReturnsToIdleWithoutCompletion) {
  std::string path = temp_.File("reset");
  WriteWhole(path, fstest::Pattern(150000));
  HashFileObject object;
  Prepare(object, &SHA1_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(object.get()));
  ASSERT_TRUE(HashFile_Process(object.get()));
  // A reset in the middle of a run makes no completion call and clears the stored path, so the
  // prefilled buffer comes back empty.
  EXPECT_TRUE(HashFile_Reset(object.get()));
  EXPECT_FALSE(HashFile_IsRunning(object.get()));
  EXPECT_TRUE(calls_.completions.empty());
  char stored[kPathMaxSize] = "unchanged";
  HashFile_GetPath(object.get(), stored, sizeof(stored));
  EXPECT_STREQ(stored, "");
}

TEST_F(HashFileTest, AlgorithmByName) {
  std::string path = temp_.File("named");
  WriteWhole(path, fstest::Pattern(1000));
  HashFileObject object;
  HashFile_SetPath(object.get(), path.c_str());
  // Names are matched against the known algorithms; "sha256" and "Md5" are accepted, and a
  // rejected name leaves the earlier choice in place.
  EXPECT_TRUE(HashFile_SetInterfaceInterop(object.get(), "sha256"));
  LogCapture log;
  EXPECT_FALSE(HashFile_SetInterfaceInterop(object.get(), "SHA3"));
  ASSERT_TRUE(HashFile_Start(object.get()));
  RunToEnd(object, 1000);
  EXPECT_EQ(object.Digest(), FirstWordOf({"sha256sum", path})) << "an unknown name keeps the algorithm";
  EXPECT_TRUE(HashFile_SetInterfaceInterop(object.get(), "Md5"));
  ASSERT_TRUE(HashFile_Start(object.get()));
  RunToEnd(object, 1000);
  EXPECT_EQ(object.Digest(), FirstWordOf({"md5sum", path}));
}

// Script objects announce start and end through the center and call no callback; native objects
// call their callbacks and fire nothing.
TEST_F(HashFileTest, ScriptObjectsNotifyNativeObjectsCallBack) {
  std::string path = temp_.File("notified");
  WriteWhole(path, fstest::Pattern(70000));
  std::string expected = FirstWordOf({"sha1sum", path});

  HashFileObject script(true);
  // The id is 32 characters and converts back to the same pointer, so creation registered the
  // object.
  ASSERT_EQ(script.Id().size(), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(script.Id().c_str()), script.get());
  // Records HashFile "Start" and "Complete" notifications sent by this object's id.
  Recorder recorder("HashFile", {"Start", "Complete"}, script.Id());
  Prepare(script, &SHA1_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(script.get()));
  RunToEnd(script, 70000);
  // The run has already ended, yet nothing has arrived, because notifications are queued and
  // delivered only when the center is pumped.
  EXPECT_EQ(recorder.Names(), "") << "queued, delivered by the center's pass";
  ASSERT_TRUE(interoptest::PumpUntil([&] { return recorder.Count("Complete") == 1; }));
  EXPECT_EQ(recorder.Names(), "Start Complete");
  EXPECT_EQ(recorder.Last("Complete")->Value("digest"), expected);
  EXPECT_EQ(recorder.Last("Complete")->Value("successful"), "true");
  EXPECT_EQ(calls_.starts, 0);
  EXPECT_TRUE(calls_.completions.empty());

  // A failed open of a script object: "digest" empty, "successful" false.
  recorder.Clear();
  HashFile_SetPath(script.get(), temp_.File("missing").c_str());
  // A failed open still queues a "Complete", without any "Start".
  EXPECT_FALSE(HashFile_Start(script.get()));
  ASSERT_TRUE(interoptest::PumpUntil([&] { return recorder.Count("Complete") == 1; }));
  EXPECT_EQ(recorder.Names(), "Complete");
  EXPECT_EQ(recorder.Last("Complete")->Value("digest"), "");
  EXPECT_EQ(recorder.Last("Complete")->Value("successful"), "false");

  HashFileObject native;
  Recorder nativeRecorder("HashFile", {"Start", "Complete"}, "Global");
  Prepare(native, &SHA1_INTERFACE, path);
  ASSERT_TRUE(HashFile_Start(native.get()));
  RunToEnd(native, 70000);
  // Pumps once and processes the center so that anything queued by the native object would have
  // been delivered before the check.
  interoptest::PumpUntil([] { return true; });
  NotificationCenter_Process();
  EXPECT_EQ(calls_.starts, 1);
  EXPECT_EQ(calls_.completions, std::vector<bool>{true});
  EXPECT_EQ(nativeRecorder.Names(), "") << "a native object fires nothing";
  // Native objects carry no instance id.
  EXPECT_EQ(native.Id(), "");
}

TEST_F(HashFileTest, ReleaseUnregistersAScriptObject) {
  void* hashfile = nullptr;
  ASSERT_TRUE(HashFile_CreateInterop(&hashfile));
  char id[kInstanceIdSize] = "";
  HashFile_GetInstanceId(hashfile, id, sizeof(id));
  ASSERT_EQ(Class_ConvertFromInstanceId(id), hashfile);
  // Release returns 0, sets the pointer to null and removes the id, so the id no longer converts
  // back.
  EXPECT_EQ(HashFile_Release(&hashfile), 0);
  EXPECT_EQ(hashfile, nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), nullptr);
}

TEST(HashFileDeathTest, MisuseAborts) {
  // A plain TEST gets no fixture SetUp, so the core is initialised here.
  TestCore_Init();
  EXPECT_DEATH(HashFile_Start(nullptr), "Pointer is NULL");
  void* hash = nullptr;
  Hash_Create(&hash);
  // A hash object passed where a hashing-file object is expected aborts with a class mismatch, so
  // each object carries a class that is checked on entry.
  EXPECT_DEATH(HashFile_Process(hash), "Class mismatch pointer");
  Hash_Delete(&hash);
  char text[8];
  EXPECT_DEATH(HashFile_QuickString(&SHA1_INTERFACE, nullptr, text, sizeof(text)), "Pointer is NULL");
  void* hashfile = nullptr;
  HashFile_Create(&hashfile);
  // A null out-pointer aborts even on a valid object.
  EXPECT_DEATH(HashFile_GetBytesLeft(hashfile, nullptr), "Pointer is NULL");
  HashFile_Release(&hashfile);
}

}  // namespace
