// Skin entries extracted from folder and zip skins into memory and into files: the steps of 16 KB,
// empty entries, the buffer read back through the script class, output that would go through a
// link or to something other than a regular file, failures, and the object's life.
#include "skin/skinfileextract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/unittest.h"
#include "skin/_skinfileextract.h"
#include "skin/skinfile.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using skintest::Call;
using skintest::DispatchCase;
using skintest::Recorder;

// The entry every run extracts, named by its path inside the skin. With the 16 KB piece these
// tests assume, its 40000 bytes split as 16384 + 16384 + 7232, so a run into memory ends at the
// third step and a run into a file at the fourth.
constexpr char kEntryName[] = "data/blob.bin";
constexpr int kEntrySize = 40000;

// Bytes that neither repeat nor compress, so every piece is told apart.
std::string EntryBytes(int size) {
  std::string bytes;
  // A 32-bit xorshift step from a fixed nonzero seed, since a zero state would stay zero and give
  // only zero bytes. Because the seed is fixed, entry_ is the same in every test.
  uint32_t state = 2463534242u;
  for (int index = 0; index < size; ++index) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The cast keeps only the low eight bits of the state.
    bytes.push_back(static_cast<char>(state));
  }
  return bytes;
}

std::string Base64(const std::string& bytes) {
  // Holds four characters for each started group of three bytes, plus the terminator
  // EVP_EncodeBlock writes: 10 bytes need 4 * 4 + 1 = 17. The returned length leaves the
  // terminator out, so the resize drops it, and the text has no line breaks.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// Copies the extractor's buffer, from the start and size GetBufferPtr reports, into a string the
// tests can compare with entry_.
std::string BufferOf(void* extractor) {
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  SkinFileExtract_GetBufferPtr(extractor, &bytes, &size);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

// A folder skin is attached as the folder itself; a zip skin is built from an identical folder and
// the archive is attached instead.
enum class SkinKind { kFolder, kZip };

class SkinFileExtractTest : public ::testing::Test {
 protected:
  // The store reader is set right after SkinFile_Init and before any attach. The extractor is made
  // only once the entry bytes exist, and its log lines go into lines_, which Logged searches.
  void SetUp() override {
    SkinFile_Init();
    SkinFile_SetStoreReader(skintest::ReadWholeFileAsStore, skintest::ReleaseStore);
    entry_ = EntryBytes(kEntrySize);
    ASSERT_TRUE(SkinFileExtract_Create(&extractor_));
    SkinFileExtract_SetLogCallback(extractor_, &lines_, TestCollectLogLine);
  }
  // A test may release the extractor itself and leave the pointer null, hence the check. Queued
  // steps are drained before the skin files go, and the store reader is cleared so the next test
  // starts without it.
  void TearDown() override {
    if (extractor_ != nullptr) SkinFileExtract_Release(&extractor_);
    enginetest::Drain();
    SkinFile_Remove();
    SkinFile_SetStoreReader(nullptr, nullptr);
  }

  // The skin's files: the 40000-byte entry, an empty one, and one named "x:..".
  std::string MakeSkinFolder(const std::string& name) {
    std::string folder = temp_.File(name);
    TestWriteFile(folder + "/" + kEntryName, entry_);
    TestWriteFile(folder + "/data/empty.txt", "");
    TestWriteFile(folder + "/x:..", "colon");
    return folder;
  }

  void Attach(SkinKind kind) {
    // The folder skin lives at temp/skin, which the truncation test builds its path from; for a
    // zip the folder is only the archive's source.
    std::string folder = MakeSkinFolder(kind == SkinKind::kFolder ? "skin" : "source");
    if (kind == SkinKind::kFolder) {
      ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
      return;
    }
    std::string archive = temp_.File("skin.zip");
    // zip runs inside the folder, so its entries are named relative to it, data/... and x:.., just
    // as the folder skin names them.
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-r", archive, "data", "x:.."}, folder), 0);
    ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
  }

  // Steps until the run is done (at most limit steps); the number of steps taken.
  int RunToEnd(int limit = 100) {
    // The limit only stops a run that never reports done. Tests compare the count returned: 3 into
    // memory, 4 into a file, 1 for a run that fails.
    int steps = 0;
    while (!SkinFileExtract_IsDone(extractor_) && steps < limit) {
      SkinFileExtract_Process(extractor_);
      ++steps;
    }
    return steps;
  }

  // True when any collected log line contains piece anywhere in it.
  bool Logged(const std::string& piece) const {
    for (const std::string& line : lines_)
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  std::string entry_;
  // Null after a test releases the extractor itself; TearDown then skips the release.
  void* extractor_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(SkinFileExtractTest, A40000ByteEntryGoesIntoMemoryInThreeSteps) {
  // Both kinds run on one extractor. Reset clears the previous kind's run and names, and
  // SkinFile_Remove at the end of each pass lets the next Attach begin fresh.
  for (SkinKind kind : {SkinKind::kFolder, SkinKind::kZip}) {
    SCOPED_TRACE(kind == SkinKind::kFolder ? "folder skin" : "zip skin");
    Attach(kind);
    // Made after Attach and before Start, so it records this pass's notices and none from the
    // previous pass.
    Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
    SkinFileExtract_Reset(extractor_);
    ASSERT_TRUE(SkinFileExtract_SetFilename(extractor_, kEntryName));
    ASSERT_TRUE(SkinFileExtract_Start(extractor_));
    SkinFileExtract_Process(extractor_);
    // After the first step only the Start notice has been recorded; Complete waits for the step
    // that reads the last piece.
    EXPECT_EQ(recorder.Names(), "Start");
    SkinFileExtract_Process(extractor_);
    EXPECT_FALSE(SkinFileExtract_IsDone(extractor_)) << "32768 of 40000 bytes after two steps";
    SkinFileExtract_Process(extractor_);
    EXPECT_TRUE(SkinFileExtract_IsDone(extractor_));
    EXPECT_TRUE(SkinFileExtract_IsOk(extractor_));
    EXPECT_EQ(recorder.Names(), "Start Complete");
    EXPECT_EQ(recorder.LastInfo("Complete"), R"({"successful":true})");
    EXPECT_EQ(SkinFileExtract_GetBufferSize(extractor_), kEntrySize);
    EXPECT_TRUE(BufferOf(extractor_) == entry_);
    // The script method answers the same size as JSON number text.
    EXPECT_EQ(Call(SkinFileExtract_Invoke, extractor_, R"({"method":"getBufferSize"})").value, "40000");
    EXPECT_TRUE(Logged("Extracting skin file (data/blob.bin)"));
    SkinFile_Remove();
  }
}

TEST_F(SkinFileExtractTest, AnEmptyEntryCompletesAtTheFirstStep) {
  Attach(SkinKind::kZip);
  // The memory pass comes first. Nothing has made the output by then, so stat failing there shows
  // that no file is written when no output name is set.
  for (bool intoFile : {false, true}) {
    SCOPED_TRACE(intoFile ? "into a file" : "into memory");
    std::string output = temp_.File("out/empty.txt");
    Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
    // Reset clears both names, so the memory pass runs with no output name even though the
    // extractor is reused.
    SkinFileExtract_Reset(extractor_);
    SkinFileExtract_SetFilename(extractor_, "data/empty.txt");
    if (intoFile) SkinFileExtract_SetOutputFilename(extractor_, output.c_str());
    SkinFileExtract_Start(extractor_);
    SkinFileExtract_Process(extractor_);
    EXPECT_TRUE(SkinFileExtract_IsDone(extractor_));
    EXPECT_TRUE(SkinFileExtract_IsOk(extractor_));
    EXPECT_EQ(recorder.LastInfo("Complete"), R"({"successful":true})");
    // status is only read when stat succeeded.
    struct stat status;
    bool made = stat(output.c_str(), &status) == 0;
    EXPECT_EQ(made, intoFile);
    if (intoFile) {
      EXPECT_EQ(status.st_size, 0);
    } else {
      EXPECT_EQ(SkinFileExtract_GetBufferSize(extractor_), 0);
    }
  }
}

TEST_F(SkinFileExtractTest, IntoAFileTheEntryReplacesWhatWasThere) {
  Attach(SkinKind::kZip);
  // The test makes none of these folders, so in the first pass the run has to create the path to
  // the output itself.
  std::string output = temp_.File("made/on/demand/blob.bin");
  // The string only labels the pass. The second pass first writes 50000 bytes of 'x', 10000 more
  // than the entry, so a write that did not truncate would leave a tail and fail the whole-file
  // comparison.
  for (const char* before : {"", "a longer file that the entry must not leave a tail of"}) {
    SCOPED_TRACE(before);
    if (before[0] != 0) TestWriteFile(output, std::string(50000, 'x'));
    SkinFileExtract_Reset(extractor_);
    SkinFileExtract_SetFilename(extractor_, kEntryName);
    SkinFileExtract_SetOutputFilename(extractor_, output.c_str());
    SkinFileExtract_Start(extractor_);
    // Three pieces, then the read that reports the end.
    EXPECT_EQ(RunToEnd(), 4);
    EXPECT_TRUE(SkinFileExtract_IsOk(extractor_));
    EXPECT_TRUE(TestReadFile(output) == entry_);
  }
}

// Only the first step is called by hand; it queues the next one, and PumpUntil runs the queue
// until the run reports done, with no further Process calls.
TEST_F(SkinFileExtractTest, StepsRunFromTheMainEventQueueUntilTheRunEnds) {
  Attach(SkinKind::kFolder);
  Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Start(extractor_);
  SkinFileExtract_Process(extractor_);
  EXPECT_FALSE(SkinFileExtract_IsDone(extractor_));
  EXPECT_TRUE(interoptest::PumpUntil([&] { return SkinFileExtract_IsDone(extractor_); }));
  EXPECT_EQ(recorder.Names(), "Start Complete");
  EXPECT_TRUE(BufferOf(extractor_) == entry_);
}

// Process before Start does nothing: no notice is recorded and the run does not report done.
TEST_F(SkinFileExtractTest, NothingHappensUntilStarted) {
  Attach(SkinKind::kFolder);
  Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Process(extractor_);
  EXPECT_EQ(recorder.Names(), "");
  EXPECT_FALSE(SkinFileExtract_IsDone(extractor_));
}

// One getBuffer request and what it must return. offset and length go into the request;
// expectedStart and expectedCount pick the slice of entry_ that the Base64 answer must hold.
struct GetBufferCase {
  const char* label;
  int64_t offset;
  int32_t length;
  int64_t expectedStart;  // -1: null
  int64_t expectedCount;
};

// An offset must lie in [0, 40000) and the length must be positive, or the answer is null. A
// length past the end is cut, so offset 39990 with length 100 gives the last 10 bytes, while
// offset 40000 is already past the last byte.
constexpr GetBufferCase kGetBufferCases[] = {
    {"the first bytes", 0, 10, 0, 10},
    {"cut at the buffer's end", 39990, 100, 39990, 10},
    {"the last byte", 39999, 1, 39999, 1},
    {"offset equal to the size", 40000, 1, -1, 0},
    {"offset past the size", 50000, 1, -1, 0},
    {"negative offset", -1, 5, -1, 0},
    {"length 0", 0, 0, -1, 0},
    {"negative length", 0, -5, -1, 0},
};

TEST_F(SkinFileExtractTest, GetBufferAnswersBase64OrNull) {
  Attach(SkinKind::kFolder);
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Start(extractor_);
  // Into memory the whole entry takes three steps, as in the first test.
  ASSERT_EQ(RunToEnd(), 3);
  for (const GetBufferCase& c : kGetBufferCases) {
    SCOPED_TRACE(c.label);
    // Both numbers go into the JSON as plain integers, the negative ones with their minus sign.
    std::string request = "{\"method\":\"getBuffer\",\"offset\":" + std::to_string(c.offset) +
                          ",\"length\":" + std::to_string(c.length) + "}";
    skintest::Answer answer = Call(SkinFileExtract_Invoke, extractor_, request);
    EXPECT_TRUE(answer.dispatched);
    if (c.expectedStart < 0) {
      // null arrives as the bare JSON literal, not as a quoted string.
      EXPECT_EQ(answer.value, "null");
    } else {
      std::string bytes = entry_.substr(static_cast<size_t>(c.expectedStart), static_cast<size_t>(c.expectedCount));
      // A hit arrives as a JSON string of standard Base64 with no line breaks.
      EXPECT_EQ(answer.value, "\"" + Base64(bytes) + "\"");
    }
  }
}

// The cases depend on their order: each getter expects what the setter just before it stored, and
// an empty output name sets the extractor back to memory. Missing or badly typed arguments expect
// false in both fields, while the unknown method expects no value at all.
constexpr DispatchCase kDispatchCases[] = {
    {"set the entry", R"({"method":"setFilename","filename":"data/blob.bin"})", true, "true"},
    {"read it back", R"({"method":"getFilename"})", true, "\"data/blob.bin\""},
    {"set the output", R"({"method":"setOutputFilename","outputFilename":"/tmp/out.bin"})", true, "true"},
    {"read the output back", R"({"method":"getOutputFilename"})", true, "\"/tmp/out.bin\""},
    {"back into memory", R"({"method":"setOutputFilename","outputFilename":""})", true, "true"},
    {"size before any run", R"({"method":"getBufferSize"})", true, "0"},
    {"start", R"({"method":"start"})", true, "true"},
    {"set without its argument", R"({"method":"setFilename"})", false, "false"},
    {"set with a number", R"({"method":"setFilename","filename":7})", false, "false"},
    {"getBuffer without length", R"({"method":"getBuffer","offset":0})", false, "false"},
    {"getBuffer with a text offset", R"({"method":"getBuffer","offset":"0","length":1})", false, "false"},
    {"unknown method", R"({"method":"extractEverything"})", false, "<none>"},
};

// No skin is attached; the table checks only the answers, including that start itself answers
// true.
TEST_F(SkinFileExtractTest, ScriptMethodsByName) {
  skintest::ExpectDispatches(SkinFileExtract_Invoke, extractor_, kDispatchCases);
}

// A name of kSkinFileExtractNameSize characters is refused by both setters and leaves the earlier
// names in place; one character fewer is accepted.
TEST_F(SkinFileExtractTest, ANameThatDoesNotFitIsRefusedNotCut) {
  std::string longName(kSkinFileExtractNameSize, 'a');
  SkinFileExtract_SetFilename(extractor_, "kept");
  SkinFileExtract_SetOutputFilename(extractor_, "/tmp/kept");
  EXPECT_FALSE(SkinFileExtract_SetFilename(extractor_, longName.c_str()));
  EXPECT_FALSE(SkinFileExtract_SetOutputFilename(extractor_, longName.c_str()));
  EXPECT_STREQ(SkinFileExtract_GetFilenamePtr(extractor_), "kept");
  EXPECT_STREQ(SkinFileExtract_GetOutputFilenamePtr(extractor_), "/tmp/kept");
  longName.pop_back();
  EXPECT_TRUE(SkinFileExtract_SetFilename(extractor_, longName.c_str()));
}

// Output that is not a regular file at the named place: the run fails and nothing is written
// anywhere else.
TEST_F(SkinFileExtractTest, OutputIsNeverWrittenThroughALinkNorToAFifo) {
  Attach(SkinKind::kFolder);
  // victim.txt lives outside out/, so any write that followed a link would show up there.
  std::string elsewhere = temp_.File("elsewhere");
  TestWriteFile(elsewhere + "/victim.txt", "precious");
  std::string toFile = temp_.File("out/link-to-file");
  std::string dangling = temp_.File("out/dangling");
  std::string fifo = temp_.File("out/fifo");
  // mkdir succeeding shows that out/ did not exist while its paths were only being named; the
  // links and the FIFO are then made inside it.
  ASSERT_EQ(mkdir(temp_.File("out").c_str(), 0700), 0);
  ASSERT_EQ(symlink((elsewhere + "/victim.txt").c_str(), toFile.c_str()), 0);
  // A dangling link: following it would create created.txt in elsewhere.
  ASSERT_EQ(symlink((elsewhere + "/created.txt").c_str(), dangling.c_str()), 0);
  // No process opens the FIFO for reading. A plain write-only open would block, so this case needs
  // the open to fail instead.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::string output;
    const char* logged;
  };
  const Case cases[] = {
      {"a link to a file", toFile, "Refusing to write through a link"},
      {"a link to a file that does not exist", dangling, "Refusing to write through a link"},
      {"a FIFO with no reader: the open does not wait", fifo, "Unable to open output file"},
      {"a device", "/dev/null", "Refusing output that is not a regular file"},
      {"a directory", temp_.File("out"), "Unable to open output file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so Logged sees only that case's messages.
    lines_.clear();
    Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
    SkinFileExtract_Reset(extractor_);
    SkinFileExtract_SetFilename(extractor_, kEntryName);
    SkinFileExtract_SetOutputFilename(extractor_, c.output.c_str());
    SkinFileExtract_Start(extractor_);
    // Each refusal ends the run at its first step.
    EXPECT_EQ(RunToEnd(), 1);
    EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
    EXPECT_EQ(recorder.LastInfo("Complete"), R"({"successful":false})");
    EXPECT_TRUE(Logged(c.logged));
  }
  // Checked after all five cases: the file behind the first link keeps its text, the dangling
  // link's target was never made, and lstat, which does not follow links, still finds a link at
  // out/link-to-file.
  EXPECT_EQ(TestReadFile(elsewhere + "/victim.txt"), "precious");
  EXPECT_FALSE(access((elsewhere + "/created.txt").c_str(), F_OK) == 0);
  struct stat status;
  ASSERT_EQ(lstat(toFile.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link itself is left alone";
}

TEST_F(SkinFileExtractTest, AMissingEntryEndsTheRunUnsuccessfully) {
  Attach(SkinKind::kZip);
  std::string output = temp_.File("never.bin");
  Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
  SkinFileExtract_SetFilename(extractor_, "data/missing.bin");
  SkinFileExtract_SetOutputFilename(extractor_, output.c_str());
  SkinFileExtract_Start(extractor_);
  EXPECT_EQ(RunToEnd(), 1);
  EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
  EXPECT_EQ(recorder.Names(), "Start Complete");
  EXPECT_EQ(recorder.LastInfo("Complete"), R"({"successful":false})");
  EXPECT_TRUE(Logged("Unable to extract skin file (data/missing.bin)"));
  EXPECT_FALSE(access(output.c_str(), F_OK) == 0) << "no output is made for an entry that is not there";
}

TEST_F(SkinFileExtractTest, AFailedWriteEndsTheRunUnsuccessfully) {
  Attach(SkinKind::kFolder);
  // The pattern's leading * covers the temp folder in front, so only writes to this output path
  // get the injected error.
  UnitTest_Init();
  std::string output = temp_.File("full/blob.bin");
  UnitTest_AddFileError("*full/blob.bin", true, 100000 + ENOSPC);
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_SetOutputFilename(extractor_, output.c_str());
  SkinFileExtract_Start(extractor_);
  int steps = RunToEnd();
  // Removed right after the run and before the expectations, so nothing after the run sees the
  // injected error.
  UnitTest_Remove();
  // The first piece's write fails, so the run ends at its first step.
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
  EXPECT_TRUE(Logged("Unable to write output file"));
}

TEST_F(SkinFileExtractTest, AnEntryShorterThanItsSizeIsNotReportedExtracted) {
  // A folder skin's file that loses its tail between the open and the reads.
  Attach(SkinKind::kFolder);
  // The on-disk copy of the entry inside the folder skin that Attach made at temp/skin.
  std::string onDisk = temp_.File("skin/") + kEntryName;
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Start(extractor_);
  // Whatever the first step read, the file now holds 20000 bytes. The run therefore gets 20000 of
  // the 40000 it expected and must fail.
  SkinFileExtract_Process(extractor_);
  ASSERT_EQ(truncate(onDisk.c_str(), 20000), 0);
  RunToEnd();
  EXPECT_TRUE(SkinFileExtract_IsDone(extractor_));
  EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
  EXPECT_TRUE(Logged("Skin file gave 20000 of 40000 bytes"));
}

TEST_F(SkinFileExtractTest, AStartAfterARunReadsTheEntryAgain) {
  Attach(SkinKind::kFolder);
  Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Start(extractor_);
  EXPECT_EQ(RunToEnd(), 3);
  // Start after a finished run begins a new one. This step and two more make three, and the buffer
  // ends as the entry once, not twice.
  SkinFileExtract_Start(extractor_);
  SkinFileExtract_Process(extractor_);
  EXPECT_FALSE(SkinFileExtract_IsDone(extractor_)) << "a new run, not the ended one";
  EXPECT_EQ(RunToEnd(), 2);
  EXPECT_EQ(recorder.Names(), "Start Complete Start Complete");
  EXPECT_TRUE(BufferOf(extractor_) == entry_);
}

TEST_F(SkinFileExtractTest, ResetClearsTheRunAndBothNames) {
  Attach(SkinKind::kFolder);
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_Start(extractor_);
  RunToEnd();
  ASSERT_EQ(SkinFileExtract_GetBufferSize(extractor_), kEntrySize);
  // The output name is set after the run, so Reset is shown to clear that name too.
  SkinFileExtract_SetOutputFilename(extractor_, temp_.File("x").c_str());
  SkinFileExtract_Reset(extractor_);
  EXPECT_EQ(SkinFileExtract_GetBufferSize(extractor_), 0);
  EXPECT_FALSE(SkinFileExtract_IsDone(extractor_));
  EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
  EXPECT_STREQ(SkinFileExtract_GetFilenamePtr(extractor_), "");
  EXPECT_STREQ(SkinFileExtract_GetOutputFilenamePtr(extractor_), "");
  // Reset leaves it started: the next step tries the (now empty) entry name.
  SkinFileExtract_Process(extractor_);
  EXPECT_TRUE(SkinFileExtract_IsDone(extractor_));
  EXPECT_FALSE(SkinFileExtract_IsOk(extractor_));
}

TEST_F(SkinFileExtractTest, ReleasingTheExtractorCancelsItsQueuedStep) {
  Attach(SkinKind::kFolder);
  std::string output = temp_.File("partial.bin");
  Recorder recorder("SkinFileExtract", skintest::IdOf(extractor_));
  SkinFileExtract_SetFilename(extractor_, kEntryName);
  SkinFileExtract_SetOutputFilename(extractor_, output.c_str());
  SkinFileExtract_Start(extractor_);
  SkinFileExtract_Process(extractor_);  // queues the next step
  // Release clears the caller's pointer, so TearDown skips its own release.
  SkinFileExtract_Release(&extractor_);
  EXPECT_EQ(extractor_, nullptr);
  // Drain runs whatever is still queued; the canceled step must not be among it.
  enginetest::Drain();
  EXPECT_EQ(recorder.Names(), "Start");
  // The file holds exactly one piece: the first step wrote it, and no later step ran.
  EXPECT_EQ(TestReadFile(output).size(), static_cast<size_t>(kSkinFileExtractPieceSize));
}

TEST_F(SkinFileExtractTest, CreatedTrackedAndVerbose) {
  bool verbose = false;
  // A new extractor starts verbose.
  SkinFileExtract_GetVerbose(extractor_, &verbose);
  EXPECT_TRUE(verbose);
  char id[kInstanceIdSize] = "";
  SkinFileExtract_GetInstanceId(extractor_, id, sizeof(id));
  // The instance id is 32 characters and maps back through the class table to the same object.
  EXPECT_EQ(strlen(id), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), extractor_);
}

}  // namespace
