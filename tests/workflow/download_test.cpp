// The Download task against a loopback server: an existing file of the same size, a shorter one
// resumed with a byte range (and restarted by a server without ranges), a larger one and a
// zero-length source fetched again, retries on a controlled clock, pause and resume, skip, the
// partial file, and hostile file names from the URL and from "Content-Disposition".
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/authenticate.h"
#include "core/notification.h"
#include "core/unittest.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/web/web-test-support.h"
#include "tests/workflow/download-test-support.h"
#include "web/webget.h"
#include "web/webrequestpool.h"
#include "workflow/download.h"

namespace {

using downloadtest::DownloadRun;
using downloadtest::DownloadServer;
using downloadtest::PumpUntil;
using downloadtest::Served;
using webtest::PatternBytes;
using webtest::ReadFileBytes;
using webtest::WriteFileBytes;

// The IO worker and the server are created once per suite and shared by every test. The services,
// web floor, fake clock and temporary folder are built anew for each test, in the order they are
// declared.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A single server serves the whole suite, which is why every test reads the log under its own
    // key from Key().
    workers_ = new webtest::IOWorkerScope();
    server_ = new DownloadServer();
  }
  static void TearDownTestSuite() {
    // The pool is removed before the server and the IO workers are deleted, so no transfer is left
    // running against either one.
    WebPool_Remove();
    delete server_;
    delete workers_;
  }
  void SetUp() override {
    // If the server never announced a port, every test stops here instead of making requests to
    // port 0.
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
  }
  void TearDown() override {
    WebPool_Remove();
    // The guard matters when WorkflowApp_InitMinimal failed in SetUp: the app was then never
    // initialized and must not be removed.
    if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
  }

  // A key of the server's log that no other test uses.
  static std::string Key() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The counter is shared by all tests in the process. The table tests that take several keys in
    // one test therefore get distinct ones, for example "AnExistingFileIsResumedOrFetchedAgain-3".
    static int serial = 0;
    return std::string(info->name()) + "-" + std::to_string(serial++);
  }
  static std::string Url(const std::string& pathAndQuery) { return server_->Url(pathAndQuery); }
  // The JSON is built by plain concatenation with no escaping, so the URL, the path and more must
  // not hold quotes or backslashes. For example, Arguments("u", "/o", "\"allowResume\": true")
  // gives {"url": "u", "outputPath": "/o", "allowResume": true}.
  static std::string Arguments(const std::string& url, const std::string& outputPath, const std::string& more = "") {
    return "{\"url\": \"" + url + "\", \"outputPath\": \"" + outputPath + "\"" + (more.empty() ? "" : ", " + more) +
           "}";
  }
  static bool RunToEnd(DownloadRun& run) {
    // This returns false when the task has not completed after PumpUntil's limit of about 20
    // seconds.
    return PumpUntil([&] { return run.Completed(); });
  }
  static int Gets(const std::vector<Served>& log) {
    int count = 0;
    // Only GET requests are counted, so a HEAD inspection before the transfer does not change the
    // count.
    for (const Served& served : log) count += served.method == "GET" ? 1 : 0;
    return count;
  }

  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  threadtest::ScopedFakeClock clock_;
  TestTempDir dir_;
  static webtest::IOWorkerScope* workers_;
  static DownloadServer* server_;
};

webtest::IOWorkerScope* DownloadTest::workers_ = nullptr;
DownloadServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, AFreshDownloadLandsUnderItsNameAndReportsWhereItWent) {
  std::string key = Key();
  std::string output = dir_.File("fresh.bin");
  DownloadRun run(Arguments(Url("/file/fresh.bin?n=70000&key=" + key), output));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(ReadFileBytes(output), PatternBytes(70000));
  EXPECT_FALSE(std::filesystem::exists(output + kDownloadPartialExtension));
  std::vector<Served> log = server_->Log(key);
  // With no file on disk there is nothing to compare sizes against, so the single logged request
  // is the transfer itself, without a range.
  ASSERT_EQ(log.size(), 1u) << "no inspection without a file on disk";
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(run.Status("outputPath"), output);
  EXPECT_EQ(run.Status("outputFilename"), "fresh.bin");
  // The directory is reported with a trailing slash.
  EXPECT_EQ(run.Status("outputDirectory"), dir_.path() + "/");
  EXPECT_EQ(run.Status("responseCode"), "200");
  EXPECT_EQ(run.Status("name"), "fresh.bin");
  EXPECT_EQ(run.Status("totalBytes"), "70000");
  EXPECT_EQ(run.Status("completeBytes"), "70000");
}

TEST_F(DownloadTest, ASameSizeFileIsAlreadyThereAndNoBodyIsFetched) {
  std::string key = Key();
  std::string output = dir_.File("same.bin");
  // The file holds 'x' bytes instead of the server's pattern. If the body had been fetched, the
  // content check below would fail.
  WriteFileBytes(output, std::string(1000, 'x'));
  DownloadRun run(Arguments(Url("/file/same.bin?n=1000&key=" + key), output));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(run.Lines("File already exists at " + output), 1);
  EXPECT_EQ(run.Lines("Content length detected 1000B"), 1);
  EXPECT_EQ(ReadFileBytes(output), std::string(1000, 'x')) << "the file is left as it was";
  std::vector<Served> log = server_->Log(key);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "HEAD");
  // The size came from the HEAD response alone, and the server sent no body bytes.
  EXPECT_EQ(log[0].sent, 0);
}

TEST_F(DownloadTest, ASameSizeFileFoundWithAGetInspectionStopsAfterTheHeaders) {
  std::string key = Key();
  std::string output = dir_.File("same-get.bin");
  WriteFileBytes(output, PatternBytes(4000000));
  // With allowHeadRequest false, the inspection has to be a GET. The chunk and pause parameters
  // make the server send the 4 MB body slowly, so it is still sending when the task has seen
  // enough.
  DownloadRun run(Arguments(Url("/file/same-get.bin?n=4000000&chunk=65536&pause=5&key=" + key), output,
                            "\"allowHeadRequest\": false"));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(run.Lines("File already exists at " + output), 1);
  std::vector<Served> log = server_->Log(key);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  // A count below 4000000 shows that the task dropped the GET once the headers matched the file's
  // size.
  EXPECT_LT(log[0].sent, 4000000) << "the inspection's body is not read to its end";
}

struct ExistingCase {
  const char* label;
  const char* query;
  // existing is the number of bytes on disk before the task, with 0 meaning an empty file.
  // existingIsPattern tells whether those bytes are the server's pattern or 'x' filler.
  size_t existing;      // bytes of the pattern on disk before the task (0: an empty file)
  bool existingIsPattern;
  const char* expectedRange;  // of the transfer after the HEAD
  size_t expectedSize;
  const char* logLine;        // "" when none is required
};

constexpr ExistingCase kExistingCases[] = {
    {"a shorter file is resumed with a byte range", "n=100000", 40000, true, "bytes=40000-", 100000,
     "Resuming download from 40000"},
    {"a server without ranges restarts the file from 0", "n=100000&ranges=0", 40000, true, "bytes=40000-", 100000,
     "Resuming download from 40000"},
    {"a larger file is fetched again", "n=1000", 1500, false, "-", 1000, "Output file too large (1500 > 1000)"},
    {"a zero-length source replaces a larger file", "n=0", 50, false, "-", 0, "Output file too large (50 > 0)"},
    {"an empty local file is fetched whole", "n=3000", 0, false, "-", 3000, ""},
};

TEST_F(DownloadTest, AnExistingFileIsResumedOrFetchedAgain) {
  for (const ExistingCase& c : kExistingCases) {
    SCOPED_TRACE(c.label);
    std::string key = Key();
    std::string output = dir_.File(key + ".bin");
    // A resumed file keeps its first bytes. Writing the pattern there makes a correct resume equal
    // PatternBytes(expectedSize). Any 'x' filler that survived a refetch would make the comparison
    // fail.
    WriteFileBytes(output, c.existingIsPattern ? PatternBytes(c.existing) : std::string(c.existing, 'x'));
    DownloadRun run(Arguments(Url("/file/" + key + ".bin?" + c.query + "&key=" + key), output,
                              "\"allowResume\": true"));
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_TRUE(run.Successful()) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    EXPECT_EQ(ReadFileBytes(output), PatternBytes(c.expectedSize));
    EXPECT_FALSE(std::filesystem::exists(output + kDownloadPartialExtension));
    EXPECT_EQ(run.Lines("File already exists"), 0);
    if (c.logLine[0] != 0) {
      EXPECT_EQ(run.Lines(c.logLine), 1);
    }
    std::vector<Served> log = server_->Log(key);
    // The log may also hold a HEAD. Exactly one GET is allowed, and since the transfer comes last,
    // log.back() is the transfer.
    ASSERT_EQ(Gets(log), 1) << "one transfer";
    EXPECT_EQ(log.back().method, "GET");
    EXPECT_EQ(log.back().range, c.expectedRange);
  }
}

TEST_F(DownloadTest, WithoutResumeAShorterFileIsFetchedAgainFromTheStart) {
  std::string key = Key();
  std::string output = dir_.File("noresume.bin");
  WriteFileBytes(output, std::string(400, 'x'));
  DownloadRun run(Arguments(Url("/file/noresume.bin?n=1000&key=" + key), output));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(ReadFileBytes(output), PatternBytes(1000));
  // Without allowResume, a 400-byte file against a 1000-byte source is fetched with no range.
  EXPECT_EQ(server_->Log(key).back().range, "-");
}

TEST_F(DownloadTest, AnInterruptedPartialFileIsContinuedAndMovedIntoPlace) {
  std::string key = Key();
  std::string output = dir_.File("partial.bin");
  // Only the partial file exists, under the output name plus kDownloadPartialExtension. The task
  // is expected to continue it from its 30000 bytes and then move it to the output name.
  WriteFileBytes(output + kDownloadPartialExtension, PatternBytes(30000));
  DownloadRun run(Arguments(Url("/file/partial.bin?n=90000&key=" + key), output, "\"allowResume\": true"));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(ReadFileBytes(output), PatternBytes(90000));
  EXPECT_FALSE(std::filesystem::exists(output + kDownloadPartialExtension));
  EXPECT_EQ(server_->Log(key).back().range, "bytes=30000-");
}

// Tries at 0, 0, 15 and 45 seconds (waits of 0, 15 and 30 s): each starts when its time comes and
// not a moment before; the last error stays.
TEST_F(DownloadTest, ThreeRetriesMakeFourTriesWithWaitsOf0_15And30Seconds) {
  std::string key = Key();
  std::string output = dir_.File("retry.bin");
  DownloadRun run(Arguments(Url("/file/retry.bin?n=10&fail=100&key=" + key), output));
  // All try times are offsets from this fake-clock reading. fail=100 makes every one of the four
  // tries fail.
  const double start = threadtest::g_fakeNow.load();
  // The waits 0, 15 and 30 accumulate to 0, 0, 15 and 45 seconds. The first two tries start
  // without any clock move.
  const double tryAt[] = {0, 0, 15, 45};
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 0 && tryAt[attempt] > 0) {
      // The clock is set 0.01 s before the try is due. Twenty passes must then still leave the log
      // at attempt entries.
      threadtest::g_fakeNow = start + tryAt[attempt] - 0.01;
      for (int pass = 0; pass < 20; ++pass) downloadtest::PumpOnce();
      EXPECT_EQ(server_->Log(key).size(), static_cast<size_t>(attempt)) << "not before its time";
    }
    threadtest::g_fakeNow = start + tryAt[attempt];
    // Once the clock is at the try's time, the pump runs until that try's request shows up in the
    // server log.
    ASSERT_TRUE(PumpUntil([&] { return server_->Log(key).size() == static_cast<size_t>(attempt + 1); }));
    if (attempt < 3) {
      // Only tries 0 to 2 announce a wait. The fourth try is the last of maxRetries 3, so no retry
      // follows it.
      ASSERT_TRUE(PumpUntil([&] { return run.Lines("Waiting for retry") == attempt + 1; }));
    }
  }
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_FALSE(run.Successful());
  EXPECT_EQ(run.Errors(), "WebGet_Error_503");
  EXPECT_EQ(run.LinesFrom("Waiting for retry"),
            (std::vector<std::string>{"Waiting for retry 0.00s (0/3)", "Waiting for retry 15.00s (1/3)",
                                      "Waiting for retry 30.00s (2/3)"}));
  // A jump of 10000 s, far past any wait, shows that nothing schedules a fifth try.
  threadtest::g_fakeNow = start + 10000;
  for (int pass = 0; pass < 20; ++pass) downloadtest::PumpOnce();
  EXPECT_EQ(server_->Log(key).size(), 4u) << "no fifth try";
  EXPECT_FALSE(std::filesystem::exists(output)) << "no error page under the output name";
}

TEST_F(DownloadTest, AFailureThenSuccessEndsWithoutErrors) {
  std::string key = Key();
  std::string output = dir_.File("flaky.bin");
  // fail=1 fails the first request only, so the single retry succeeds and no error from the failed
  // try is left behind.
  DownloadRun run(Arguments(Url("/file/flaky.bin?n=5000&fail=1&key=" + key), output));
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(ReadFileBytes(output), PatternBytes(5000));
}

// The body's last writes land when the transfer is joined; one that fails there fails the task with
// the disk's error (not as a short file), and nothing is moved under the output name.
TEST_F(DownloadTest, AFailedWriteFailsTheTaskWithTheDiskError) {
  std::string key = Key();
  std::string output = dir_.File("nospace.bin");
  // Writes to any path ending in "nospace.bin" plus the partial extension fail with ENOSPC.
  // maxRetries 0 makes this single failure final.
  UnitTest_AddFileError(("*nospace.bin" + std::string(kDownloadPartialExtension)).c_str(), true, ENOSPC);
  DownloadRun run(Arguments(Url("/file/nospace.bin?n=5000&key=" + key), output, "\"maxRetries\": 0"));
  bool ended = RunToEnd(run);
  // The injected error is reset before the assertion, so a timeout cannot leave it active for the
  // tests that run after this one.
  UnitTest_ResetFileErrors();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(run.Successful());
  EXPECT_EQ(run.Errors(), "Platform_Error_28") << "ENOSPC";
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(DownloadTest, PauseKeepsThePartialFileAndResumeContinuesIt) {
  std::string key = Key();
  std::string output = dir_.File("paused.bin");
  std::string partial = output + kDownloadPartialExtension;
  const size_t total = 3000000;
  // Chunks of 32768 bytes with pauses make the 3000000-byte body take long enough for the pause to
  // land mid-transfer.
  DownloadRun run(Arguments(Url("/file/paused.bin?n=3000000&chunk=32768&pause=10&key=" + key), output,
                            "\"allowResume\": true"));
  ASSERT_TRUE(PumpUntil([&] {
    std::error_code error;
    // The condition waits until more than 100000 bytes are on disk. file_size takes an error_code
    // so that a file vanishing between the two calls does not throw.
    return std::filesystem::exists(partial) && std::filesystem::file_size(partial, error) > 100000;
  }));
  // Pause is sent as a "Download" notification to the module's instance id. Fifty passes then let
  // it take hold.
  NotificationCenter_Fire("Download", "Pause", run.ModuleId().c_str(), nullptr);
  for (int pass = 0; pass < 50; ++pass) downloadtest::PumpOnce();
  uintmax_t kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, total);
  EXPECT_FALSE(std::filesystem::exists(output)) << "nothing half-written under the final name";
  EXPECT_FALSE(run.Completed());
  for (int pass = 0; pass < 50; ++pass) downloadtest::PumpOnce();
  // Fifty more passes must leave the size unchanged, which shows the transfer really stopped.
  EXPECT_EQ(std::filesystem::file_size(partial), kept) << "paused: nothing more is written";
  // Resume goes to the task's own instance id under "Task", not to the module's.
  NotificationCenter_Fire("Task", "Resume", enginetest::InstanceIdOf(run.task()).c_str(), nullptr);
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful()) << run.Errors();
  EXPECT_EQ(ReadFileBytes(output), PatternBytes(total));
  // The resumed transfer must start at exactly the kept size, both in the log line and in the
  // requested range.
  EXPECT_EQ(run.Lines("Resuming download from " + std::to_string(kept)), 1);
  EXPECT_EQ(server_->Log(key).back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloadTest, SkipCompletesTheTaskSuccessfully) {
  std::string key = Key();
  std::string output = dir_.File("skipped.bin");
  DownloadRun run(Arguments(Url("/file/skipped.bin?n=10&fail=100&key=" + key), output,
                            "\"allowSkip\": true, \"maxRetries\": 2"));
  ASSERT_TRUE(PumpUntil([&] { return run.Lines("Waiting for retry 15.00s") == 1; }));
  EXPECT_EQ(run.Lines("Re-configuring for ability to skip download"), 1);
  // Once skipping is configured, the retry count shows -1 as its limit instead of maxRetries 2.
  EXPECT_EQ(run.LinesFrom("Waiting for retry 15.00s"), std::vector<std::string>{"Waiting for retry 15.00s (1/-1)"});
  EXPECT_FALSE(run.Completed());
  NotificationCenter_Fire("Download", "Skip", run.ModuleId().c_str(), nullptr);
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_TRUE(run.Successful());
  EXPECT_EQ(run.Errors(), "");
  // A skipped download counts as successful with no errors, and the status marks it both as
  // skipped and as supporting skip.
  EXPECT_EQ(run.Status("skipped"), "true");
  EXPECT_EQ(run.Status("supportSkip"), "true");
}

struct HostileCase {
  const char* label;
  const char* path;  // the URL's path and query before "&key="
  bool completes;    // true: downloaded under the safe name; false: refused before any request
  const char* savedAs;
};

// The first five rows get no usable name, either from the URL or from Content-Disposition, and no
// request is made. In the sixth, the URL's name wins over the disposition. In the seventh, %20
// decodes to a blank.
constexpr HostileCase kHostileCases[] = {
    {"encoded slashes climb out", "/file/..%2F..%2Fx?n=10", false, ""},
    {"encoded dot-dot", "/file/%2e%2e?n=10", false, ""},
    {"encoded backslashes", "/file/..%5C..%5Cx?n=10", false, ""},
    {"an encoded NUL", "/file/x%00.sh?n=10", false, ""},
    {"a URL without a file name and a hostile Content-Disposition", "/file/?n=10&disposition=../../x", false, ""},
    {"Content-Disposition does not name the file", "/file/data.bin?n=10&disposition=../../x", true, "data.bin"},
    {"an encoded plain name is decoded", "/file/my%20file.bin?n=10", true, "my file.bin"},
};

TEST_F(DownloadTest, HostileFileNamesAreRefusedAndNothingLandsOutsideTheOutputFolder) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh sandbox. The output folder sits two levels down at a/b, so a name
    // climbing "../../" would land inside the sandbox, where the recursive listing would show it.
    TestTempDir sandbox;
    std::string folder = sandbox.File("a/b");
    std::filesystem::create_directories(folder);
    std::string key = Key();
    DownloadRun run(Arguments(Url(std::string(c.path) + "&key=" + key), folder));
    ASSERT_TRUE(RunToEnd(run));
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.path()))
      entries.push_back(entry.path().string().substr(sandbox.path().size()));
    if (c.completes) {
      EXPECT_TRUE(run.Successful()) << run.Errors();
      EXPECT_EQ(ReadFileBytes(folder + "/" + c.savedAs), PatternBytes(10));
      EXPECT_EQ(entries, (std::vector<std::string>{"/a", "/a/b", std::string("/a/b/") + c.savedAs}));
    } else {
      EXPECT_FALSE(run.Successful());
      EXPECT_EQ(run.Errors(), "Task_Error_InvalidArg");
      EXPECT_EQ(run.Lines("Filename not specified in output path or url"), 1);
      EXPECT_EQ(server_->Log(key).size(), 0u) << "refused before any request";
      EXPECT_EQ(entries, (std::vector<std::string>{"/a", "/a/b"}));
    }
    // The check also covers a relative "x" that might have been resolved against the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
  }
}

struct NameCase {
  const char* segment;
  bool accepted;
  const char* name;
};

constexpr NameCase kNameCases[] = {
    {"setup.pkg", true, "setup.pkg"},   {"my%20file", true, "my file"},  {"..%2F..%2Fx", false, ""},
    {"%2e%2e", false, ""},              {"%2E", false, ""},              {".", false, ""},
    {"..", false, ""},                  {"a%5Cb", false, ""},            {"a%00b", false, ""},
    {"", false, ""},                    {"..hidden", true, "..hidden"},  {"%41%42", true, "AB"},
};

TEST(DownloadFileName, DecodedNamesWithSeparatorsNulOrDotsAreRefused) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.segment);
    // The buffer starts non-empty, so the refused cases also prove that the decoder writes an
    // empty name when it returns false.
    char name[64] = "unchanged";
    EXPECT_EQ(Download_DecodeFileName(c.segment, name, sizeof name), c.accepted);
    // Only an exact "." or ".." is refused among the dot names, so "..hidden" passes. "%2E"
    // decodes to "." and is refused. "%41%42" decodes to "AB".
    EXPECT_STREQ(name, c.name);
  }
}

TEST_F(DownloadTest, MissingArgumentsFailTheTask) {
  // Each run lacks one required argument. The check is that the task fails with MissingArg and
  // logs the missing name exactly once.
  DownloadRun run(R"({"url": "http://127.0.0.1:1/x"})");
  ASSERT_TRUE(RunToEnd(run));
  EXPECT_EQ(run.Errors(), "Task_Error_MissingArg");
  EXPECT_EQ(run.Lines("\"outputPath\" argument not defined"), 1);
  DownloadRun second(R"({"outputPath": "/tmp/x"})");
  ASSERT_TRUE(RunToEnd(second));
  EXPECT_EQ(second.Errors(), "Task_Error_MissingArg");
  EXPECT_EQ(second.Lines("\"url\" argument not defined"), 1);
}

}  // namespace
