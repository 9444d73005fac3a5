// TWL.TextFileReader: chunks of buffer size less one bytes, one per step of the main event queue,
// the buffer size rules, files that cannot be read, a read error, release with a queued step,
// and the script methods.
#include "skin/textfilereader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "core/unittest.h"
#include "skin/_textfilereader.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using skintest::DispatchCase;

// Every notification of the reader with its chunk kept whole (the JSON of a chunk would escape it).
class ChunkRecorder {
 public:
  // Both the constructor and the destructor pass null for the type and notification arguments with
  // the same this and callback. Record then does the filtering itself, by type and sender.
  explicit ChunkRecorder(const std::string& sender) : sender_(sender) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~ChunkRecorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  // The registration is keyed on this, so a copy would hold no registration of its own. Copying is
  // therefore forbidden.
  ChunkRecorder(const ChunkRecorder&) = delete;
  ChunkRecorder& operator=(const ChunkRecorder&) = delete;

  std::vector<std::string> names;
  std::vector<std::string> chunks;
  // This stays empty until Complete arrives, and PumpUntilComplete waits on exactly that.
  std::string completeInfo;

  // The names are joined with single spaces, for example "Start Read Complete".
  std::string Names() const {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }

 private:
  // Notifications of other types or other senders are skipped. The text of a Read is stored raw,
  // and a missing text is stored as an empty string.
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<ChunkRecorder*>(user);
    if (std::string(type) != "TextFileReader" || self->sender_ != sender) return true;
    self->names.push_back(notification);
    if (std::string(notification) == "Read") {
      const char* text = nullptr;
      EXPECT_TRUE(Dictionary_GetStringPtrByKey(info, "text", &text));
      self->chunks.push_back(text != nullptr ? text : "");
    }
    if (std::string(notification) == "Complete") self->completeInfo = enginetest::ToJson(info);
    return true;
  }

  std::string sender_;
};

// Printable text with line breaks, every byte telling its place.
std::string TextOf(int size) {
  std::string text;
  for (int index = 0; index < size; ++index)
    text.push_back(index % 61 == 60 ? '\n' : static_cast<char>('!' + index % 90));
  return text;
}

// SetUp creates the reader, routes its log lines into lines_, and records notifications sent under
// the reader's id. TearDown drops the recorder first, releases the reader unless a test already
// did, then drains pending work.
class TextFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TextFileReader_Create(&reader_));
    TextFileReader_SetLogCallback(reader_, &lines_, TestCollectLogLine);
    recorder_ = std::make_unique<ChunkRecorder>(skintest::IdOf(reader_));
  }
  void TearDown() override {
    recorder_.reset();
    if (reader_ != nullptr) TextFileReader_Release(&reader_);
    enginetest::Drain();
  }

  // This returns true once the Complete notification has been recorded, and false if the pump
  // gives up first.
  bool PumpUntilComplete() {
    return interoptest::PumpUntil([&] { return !recorder_->completeInfo.empty(); });
  }

  bool Logged(const std::string& piece) const {
    for (const std::string& line : lines_)
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

  // As the first member, services_ is constructed before the others and destroyed after them.
  interoptest::ScopedServices services_;
  TestTempDir temp_;
  void* reader_ = nullptr;
  std::vector<std::string> lines_;
  std::unique_ptr<ChunkRecorder> recorder_;
};

// With the default buffer of 4096, each chunk holds 4095 bytes, so 10000 = 4095 + 4095 + 1810.
// Start sends only the Start notification. Each flush of the main event queue then delivers one
// Read, leaving 5905 bytes after the first.
TEST_F(TextFileReaderTest, TenThousandBytesComeAs4095And4095And1810) {
  std::string text = TextOf(10000);
  std::string path = temp_.File("ten-thousand.txt");
  TestWriteFile(path, text);
  TextFileReader_SetFileName(reader_, path.c_str());
  EXPECT_EQ(TextFileReader_GetBufferSize(reader_), 4096);
  ASSERT_TRUE(TextFileReader_Start(reader_));
  EXPECT_EQ(recorder_->Names(), "Start") << "the chunks come from the main event queue";
  EXPECT_EQ(TextFileReader_GetFileSize(reader_), 10000);
  EXPECT_EQ(TextFileReader_GetBytesLeft(reader_), 10000);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(recorder_->Names(), "Start Read") << "one chunk per step";
  EXPECT_EQ(TextFileReader_GetBytesLeft(reader_), 10000 - 4095);
  ASSERT_TRUE(PumpUntilComplete());
  EXPECT_EQ(recorder_->Names(), "Start Read Read Read Complete");
  ASSERT_EQ(recorder_->chunks.size(), 3u);
  EXPECT_EQ(recorder_->chunks[0].size(), 4095u);
  EXPECT_EQ(recorder_->chunks[1].size(), 4095u);
  EXPECT_EQ(recorder_->chunks[2].size(), 1810u);
  EXPECT_TRUE(recorder_->chunks[0] + recorder_->chunks[1] + recorder_->chunks[2] == text);
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":true})");
  EXPECT_EQ(TextFileReader_GetBytesLeft(reader_), 0);
}

// An empty file sends Start and then a successful Complete, with no Read in between.
TEST_F(TextFileReaderTest, AnEmptyFileCompletesWithoutAChunk) {
  std::string path = temp_.File("empty.txt");
  TestWriteFile(path, "");
  TextFileReader_SetFileName(reader_, path.c_str());
  ASSERT_TRUE(TextFileReader_Start(reader_));
  ASSERT_TRUE(PumpUntilComplete());
  EXPECT_EQ(recorder_->Names(), "Start Complete");
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":true})");
}

struct BufferSizeCase {
  int32_t size;
  bool accepted;
};

// Zero and negative sizes are refused, every size from 1 up to the maximum is accepted, and one
// above the maximum is refused.
constexpr BufferSizeCase kBufferSizeCases[] = {
    {0, false},
    {-1, false},
    {1, true},
    {100, true},
    {kTextFileReaderMaxBufferSize, true},
    {kTextFileReaderMaxBufferSize + 1, false},
};

TEST_F(TextFileReaderTest, BufferSizesOfZeroOrLessOrAboveTheLargestAreRefused) {
  for (const BufferSizeCase& c : kBufferSizeCases) {
    SCOPED_TRACE(c.size);
    // The size is reset to 4096 before each row, so a refused size can be checked against the kept
    // value.
    TextFileReader_SetBufferSize(reader_, 4096);
    EXPECT_EQ(TextFileReader_SetBufferSize(reader_, c.size), c.accepted);
    EXPECT_EQ(TextFileReader_GetBufferSize(reader_), c.accepted ? c.size : 4096);
  }
}

// At size 1 each chunk is still one byte, so "abc" arrives as three separate Reads.
TEST_F(TextFileReaderTest, ABufferOfOneByteStillReadsTheWholeFile) {
  std::string path = temp_.File("short.txt");
  TestWriteFile(path, "abc");
  TextFileReader_SetFileName(reader_, path.c_str());
  TextFileReader_SetBufferSize(reader_, 1);
  TextFileReader_Start(reader_);
  ASSERT_TRUE(PumpUntilComplete());
  EXPECT_EQ(recorder_->chunks, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":true})");
}

// Size 101 gives 100-byte chunks, so 300 bytes make three Reads. The 5000 set after Start does not
// change the chunk size of the read already running.
TEST_F(TextFileReaderTest, ASizeSetDuringAReadTakesEffectAtTheNextStart) {
  std::string path = temp_.File("mid.txt");
  TestWriteFile(path, TextOf(300));
  TextFileReader_SetFileName(reader_, path.c_str());
  TextFileReader_SetBufferSize(reader_, 101);
  TextFileReader_Start(reader_);
  TextFileReader_SetBufferSize(reader_, 5000);
  ASSERT_TRUE(PumpUntilComplete());
  ASSERT_EQ(recorder_->chunks.size(), 3u);
  EXPECT_EQ(recorder_->chunks[0].size(), 100u);
}

// Without a name, Start returns false, logs the reason and sends only an unsuccessful Complete,
// with no Start notification. A missing file behaves the same way.
TEST_F(TextFileReaderTest, NoNameOrNoFileCompletesUnsuccessfully) {
  EXPECT_FALSE(TextFileReader_Start(reader_));
  EXPECT_TRUE(Logged("Filename is empty."));
  EXPECT_EQ(recorder_->Names(), "Complete");
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":false})");
  recorder_->names.clear();
  TextFileReader_SetFileName(reader_, temp_.File("missing.txt").c_str());
  EXPECT_FALSE(TextFileReader_Start(reader_));
  EXPECT_EQ(recorder_->Names(), "Complete");
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":false})");
}

// The second Start returns true and only logs. The 5000 bytes still come as 4095 + 905, in two
// Reads, with a single Start.
TEST_F(TextFileReaderTest, StartingAnOpenFileAgainChangesNothing) {
  std::string path = temp_.File("twice.txt");
  TestWriteFile(path, TextOf(5000));
  TextFileReader_SetFileName(reader_, path.c_str());
  TextFileReader_Start(reader_);
  EXPECT_TRUE(TextFileReader_Start(reader_));
  EXPECT_TRUE(Logged("Trying to start an already open file ("));
  ASSERT_TRUE(PumpUntilComplete());
  EXPECT_EQ(recorder_->Names(), "Start Read Read Complete");
}

// The first flush delivers one Read. The injected error then makes the next read of any path
// matching *failing.txt fail with code 100000 + EIO, which ends the read with an unsuccessful
// Complete and a log line carrying that code.
TEST_F(TextFileReaderTest, AReadErrorEndsUnsuccessfully) {
  std::string path = temp_.File("failing.txt");
  TestWriteFile(path, TextOf(10000));
  TextFileReader_SetFileName(reader_, path.c_str());
  TextFileReader_Start(reader_);
  EventQueue_Flush(nullptr);
  UnitTest_Init();
  UnitTest_AddFileError("*failing.txt", false, 100000 + EIO);
  bool completed = PumpUntilComplete();
  // The injection is removed before asserting, so a failed wait cannot leave it active for later
  // tests.
  UnitTest_Remove();
  ASSERT_TRUE(completed);
  EXPECT_EQ(recorder_->Names(), "Start Read Complete");
  EXPECT_EQ(recorder_->completeInfo, R"({"successful":false})");
  EXPECT_TRUE(Logged("Failed to read from text file (" + path + ") (" + std::to_string(100000 + EIO) + ")."));
}

// Release sets reader_ to null, so TearDown skips a second release, and the step queued by Start
// never delivers a Read.
TEST_F(TextFileReaderTest, ReleasingTheReaderDropsItsQueuedStep) {
  std::string path = temp_.File("dropped.txt");
  TestWriteFile(path, TextOf(10000));
  TextFileReader_SetFileName(reader_, path.c_str());
  TextFileReader_Start(reader_);
  TextFileReader_Release(&reader_);
  enginetest::Drain();
  EXPECT_EQ(recorder_->Names(), "Start");
}

// A name of exactly kTextFileReaderNameSize characters leaves no room for its terminator. It is
// refused whole, and the earlier name stays.
TEST_F(TextFileReaderTest, ANameThatDoesNotFitIsRefusedNotCut) {
  TextFileReader_SetFileName(reader_, "/kept");
  EXPECT_FALSE(TextFileReader_SetFileName(reader_, std::string(kTextFileReaderNameSize, 'n').c_str()));
  EXPECT_STREQ(TextFileReader_GetFileNamePtr(reader_), "/kept");
}

constexpr DispatchCase kDispatchCases[] = {
    {"set the name", R"({"method":"setFileName","fileName":"/no/such/file.txt"})", true, "true"},
    {"read it back", R"({"method":"getFileName"})", true, "\"/no/such/file.txt\""},
    {"default size", R"({"method":"getBufferSize"})", true, "4096"},
    {"size 0 refused", R"({"method":"setBufferSize","bufferSize":0})", true, "false"},
    {"size kept", R"({"method":"getBufferSize"})", true, "4096"},
    {"size 512", R"({"method":"setBufferSize","bufferSize":512})", true, "true"},
    {"size taken", R"({"method":"getBufferSize"})", true, "512"},
    {"size as text", R"({"method":"setBufferSize","bufferSize":"512"})", false, "false"},
    {"no file yet", R"({"method":"getFileSize"})", true, "0"},
    {"nothing left", R"({"method":"getBytesLeft"})", true, "0"},
    {"start without a file", R"({"method":"start"})", true, "false"},
    {"set without its argument", R"({"method":"setFileName"})", false, "false"},
    {"unknown method", R"({"method":"readAll"})", false, "<none>"},
};

TEST_F(TextFileReaderTest, ScriptMethodsByName) {
  skintest::ExpectDispatches(TextFileReader_Invoke, reader_, kDispatchCases);
}

}  // namespace
