// Response bodies written to files: write pieces, new and resumed files, names from
// "Content-Disposition" made safe, time stamps, and errors reported through the callback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/str.h"
#include "core/unittest.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequest-asyncfile.h"

namespace {

// Log lines captured from the file layer. Each test starts by clearing them.
std::vector<std::string> g_lines;

// Formats each log line into a 2048-byte buffer, stores it and reports success back to the logger.
bool CaptureLine(void*, const char* format, ...) {
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(text, sizeof text, format, arguments);
  va_end(arguments);
  g_lines.emplace_back(text);
  return true;
}

// Each matching line is cut to start at the searched part, so expectations compare only from that
// part onward.
std::vector<std::string> LinesWith(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : g_lines) {
    if (line.find(part) != std::string::npos) found.push_back(line.substr(line.find(part)));
  }
  return found;
}

// Filled on the file layer's thread, read by the test's.
struct ReportedError {
  // These counters are atomic because the file layer's thread writes them while the test's thread
  // reads them.
  std::atomic<int32_t> code{0};
  std::atomic<int32_t> extended{0};
  std::atomic<int32_t> calls{0};
  void Clear() {
    code = 0;
    extended = 0;
    calls = 0;
  }
};

// Keeps the last error's codes and counts every report, so a test can check that none arrived.
void RecordError(void* user, int32_t code, int32_t extendedCode) {
  auto* error = static_cast<ReportedError*>(user);
  error->code = code;
  error->extended = extendedCode;
  error->calls++;
}

class WebRequestAsyncFileTest : public ::testing::Test {
 protected:
  // Verbose logging is needed for the "Write queued" lines that the tests compare.
  void SetUp() override {
    g_lines.clear();
    WebRequestAsyncFile_Create(&file_);
    WebRequestAsyncFile_SetVerbose(file_, true);
    WebRequestAsyncFile_SetLogCallback(file_, nullptr, CaptureLine);
    WebRequestAsyncFile_SetErrorCallback(file_, &error_, RecordError);
  }
  void TearDown() override { WebRequestAsyncFile_Release(&file_); }

  // "written" starts at -1, so a successful push that left it unset would fail the byte-count
  // check.
  bool Push(const std::string& bytes) {
    int32_t written = -1;
    bool pushed = WebRequestAsyncFile_Push(file_, bytes.data(), static_cast<int32_t>(bytes.size()), &written);
    if (pushed) {
      EXPECT_EQ(written, static_cast<int32_t>(bytes.size()));
    }
    return pushed;
  }

  webtest::WebFloor floor_;
  TestTempDir dir_;
  void* file_ = nullptr;
  ReportedError error_;
};

// 40000 bytes split into writes of 16384: 16384 + 16384 + 7232. The log shows each write's offset
// and length.
TEST_F(WebRequestAsyncFileTest, FortyThousandBytesBecomeThreeWrites) {
  std::string path = dir_.File("out.bin");
  WebRequestAsyncFile_SetFileName(file_, path.c_str());
  std::string bytes = webtest::PatternBytes(40000);
  ASSERT_TRUE(Push(bytes));
  // Join waits for the queued writes, so the file is complete before it is read.
  WebRequestAsyncFile_Join(file_);
  EXPECT_EQ(LinesWith("Write queued"),
            (std::vector<std::string>{"Write queued [0][16384]", "Write queued [16384][16384]",
                                      "Write queued [32768][7232]"}));
  EXPECT_EQ(webtest::ReadFileBytes(path), bytes);
  EXPECT_EQ(error_.calls.load(), 0);
}

// A push of zero bytes still creates the file.
TEST_F(WebRequestAsyncFileTest, EmptyPushCreatesAnEmptyFile) {
  std::string path = dir_.File("empty.bin");
  WebRequestAsyncFile_SetFileName(file_, path.c_str());
  ASSERT_TRUE(Push(""));
  WebRequestAsyncFile_Join(file_);
  EXPECT_TRUE(Path_Exists(path.c_str()));
  EXPECT_EQ(webtest::ReadFileBytes(path), "");
}

struct ResumeCase {
  const char* label;
  bool allowResume;
  bool rangesAvailable;
  int64_t answerOffset;
  bool pushSucceeds;
  const char* expected;  // file content after pushing "NEW"
  const char* logPart;
};

// Resuming needs resume allowed, byte ranges available and an answer that starts at the existing
// length, 1000. A whole answer at offset 0 rewrites the file. A partial answer at 400 fails with a
// bad byte range and leaves the file untouched.
TEST_F(WebRequestAsyncFileTest, ResumeOnlyWhereTheAnswerContinuesTheFile) {
  const std::string existing = webtest::PatternBytes(1000);
  const ResumeCase cases[] = {
      {"resumed at its end", true, true, 1000, true, nullptr, "Existing file being resumed"},
      {"ranges not available: rewritten", true, false, 1000, true, "NEW", "New file being created"},
      {"resume not allowed: rewritten", false, true, 1000, true, "NEW", "New file being created"},
      {"whole answer starts over", true, true, 0, true, "NEW", "New file being created"},
      {"partial answer elsewhere fails", true, true, 400, false, nullptr, "Partial answer does not continue"},
  };
  // Each case rewrites the 1000-byte file and uses a new object, so no state carries over from one
  // case to the next.
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    g_lines.clear();
    error_.Clear();
    void* file = nullptr;
    WebRequestAsyncFile_Create(&file);
    WebRequestAsyncFile_SetVerbose(file, true);
    WebRequestAsyncFile_SetLogCallback(file, nullptr, CaptureLine);
    WebRequestAsyncFile_SetErrorCallback(file, &error_, RecordError);
    std::string path = dir_.File("resume.bin");
    webtest::WriteFileBytes(path, existing);
    WebRequestAsyncFile_SetFileName(file, path.c_str());
    WebRequestAsyncFile_SetAllowResume(file, c.allowResume);
    WebRequestAsyncFile_SetByteRangeAvailable(file, c.rangesAvailable);
    WebRequestAsyncFile_SetAnswerOffset(file, c.answerOffset);
    int32_t written = 0;
    EXPECT_EQ(WebRequestAsyncFile_Push(file, "NEW", 3, &written), c.pushSucceeds);
    WebRequestAsyncFile_Join(file);
    WebRequestAsyncFile_Release(&file);
    EXPECT_EQ(LinesWith(c.logPart).size(), 1u);
    if (!c.pushSucceeds) {
      EXPECT_EQ(error_.code.load(), kWebGetErrorBadByteRange);
      EXPECT_EQ(webtest::ReadFileBytes(path), existing);
    } else if (c.expected == nullptr) {
      EXPECT_EQ(webtest::ReadFileBytes(path), existing + "NEW");
      // The single write starts at offset 1000, directly after the existing bytes.
      EXPECT_EQ(LinesWith("Write queued"), std::vector<std::string>{"Write queued [1000][3]"});
    } else {
      EXPECT_EQ(webtest::ReadFileBytes(path), c.expected);
    }
  }
}

struct DispositionCase {
  const char* label;
  const char* setName;  // relative to the temporary folder; "" keeps it empty
  const char* offered;
  const char* expected;  // the completed name, relative to the folder
};

// A set name that ends in "/" is a folder, and the sanitised offered name is added to it. A full
// file name is kept, and the offered name is ignored.
TEST_F(WebRequestAsyncFileTest, ContentDispositionNamesAreSafe) {
  std::string folder = dir_.path() + "/";
  const DispositionCase cases[] = {
      {"plain name into a folder", "/", "report.pdf", "/report.pdf"},
      {"directory part dropped", "/", "a/b/c.txt", "/c.txt"},
      {"backslash directory part dropped", "/", "..\\..\\evil.sh", "/evil.sh"},
      {"dot-dot alone is refused", "/", "..", "/"},
      {"leading dots removed", "/", "..hidden", "/hidden"},
      {"control characters removed", "/", "a\tb\x01.txt", "/ab.txt"},
      {"full path is kept", "/fixed.bin", "other.bin", "/fixed.bin"},
  };
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* file = nullptr;
    WebRequestAsyncFile_Create(&file);
    std::string name = dir_.path() + c.setName;
    WebRequestAsyncFile_SetFileName(file, name.c_str());
    std::string headers =
        std::string("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"") + c.offered + "\"\r\n\r\n";
    // The headers are given as a raw response, status line included, ending with the blank line.
    EXPECT_TRUE(WebRequestAsyncFile_SetHeaderPtr(file, headers.c_str(), static_cast<int32_t>(headers.size())));
    const char* completed = nullptr;
    WebRequestAsyncFile_GetFileNamePtr(file, &completed);
    EXPECT_EQ(std::string(completed), dir_.path() + c.expected);
    WebRequestAsyncFile_Release(&file);
  }
}

struct SanitizeCase {
  const char* offered;
  bool usable;
  const char* safe;
};

// The part after the last "/" or "\" is kept, and leading dots and control characters are removed.
// A name with nothing left, such as "..", "dir/" or "", is refused with empty output.
constexpr SanitizeCase kSanitizeCases[] = {
    {"report.pdf", true, "report.pdf"},
    {"/etc/passwd", true, "passwd"},
    {"../../x", true, "x"},
    {"..", false, ""},
    {".", false, ""},
    {"...", false, ""},
    {"dir/", false, ""},
    {"\x1b[31m.txt", true, "[31m.txt"},
    {".bashrc", true, "bashrc"},
    {"a\\b", true, "b"},
    {"", false, ""},
};

TEST(WebRequestAsyncFileSanitize, Cases) {
  for (const SanitizeCase& c : kSanitizeCases) {
    SCOPED_TRACE(c.offered);
    // "unchanged" shows that the output is written even when the name is refused.
    char safe[64] = "unchanged";
    EXPECT_EQ(WebRequestAsyncFile_SanitizeFileName(c.offered, safe, sizeof safe), c.usable);
    EXPECT_STREQ(safe, c.safe);
  }
}

// "Last-Modified" sets the file's time to the header's time in seconds since the epoch. When
// skipped, the file keeps its write time, which is later.
TEST_F(WebRequestAsyncFileTest, LastModifiedStampsTheFileUnlessSkipped) {
  const char headers[] = "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    void* file = nullptr;
    WebRequestAsyncFile_Create(&file);
    std::string path = dir_.File(skip ? "skipped.bin" : "stamped.bin");
    WebRequestAsyncFile_SetFileName(file, path.c_str());
    WebRequestAsyncFile_SetSkipTimestamp(file, skip);
    WebRequestAsyncFile_SetHeaderPtr(file, headers, sizeof headers - 1);
    int32_t written = 0;
    ASSERT_TRUE(WebRequestAsyncFile_Push(file, "data", 4, &written));
    WebRequestAsyncFile_Join(file);
    WebRequestAsyncFile_Release(&file);
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    if (skip) {
      EXPECT_GT(record.st_mtime, 784111777);
    } else {
      EXPECT_EQ(record.st_mtime, 784111777);
    }
  }
}

TEST_F(WebRequestAsyncFileTest, UnopenableFileReportsAnOSError) {
  // A regular file where a folder should be: no privilege opens a file below it.
  webtest::WriteFileBytes(dir_.File("plain"), "x");
  std::string path = dir_.File("plain/out.bin");
  WebRequestAsyncFile_SetFileName(file_, path.c_str());
  int32_t written = 0;
  // The file is opened during the push, so failure shows at once: nothing is written and the OS
  // error number arrives as the extended code.
  EXPECT_FALSE(WebRequestAsyncFile_Push(file_, "x", 1, &written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(error_.code.load(), kWebGetErrorOS);
  EXPECT_NE(error_.extended.load(), 0);
  EXPECT_EQ(LinesWith("Unable to open file").size(), 1u);
}

TEST_F(WebRequestAsyncFileTest, FailedWriteReportsItsError) {
  std::string path = dir_.File("failing.bin");
  // The injected ENOSPC hits writes to matching files. The push still succeeds because the write
  // is queued, and the error is reported by the time Join returns.
  UnitTest_AddFileError("*failing.bin", true, ENOSPC);
  WebRequestAsyncFile_SetFileName(file_, path.c_str());
  EXPECT_TRUE(Push("abc"));
  WebRequestAsyncFile_Join(file_);
  UnitTest_ResetFileErrors();
  EXPECT_EQ(error_.code.load(), kWebGetErrorOS);
  EXPECT_EQ(error_.extended.load(), ENOSPC);
}

// Small answers are written by Join, larger ones move to background writes part-way: either way the
// file holds every byte in order, and a failing write is reported.
TEST_F(WebRequestAsyncFileTest, AnswersOfEverySizeArriveWholeAndInOrder) {
  WebRequestAsyncFile_SetVerbose(file_, false);
  // Sizes cover one byte, exactly sixteen buffers, one byte over, and more than a MiB sent in both
  // small and large pushes.
  const int32_t kBuffer = kWebRequestAsyncFileWriteSize;
  const struct {
    int32_t size;
    int32_t pushSize;
  } cases[] = {{1, 1},
               {3 * kBuffer + 5, 5000},
               {16 * kBuffer, kBuffer},
               {16 * kBuffer + 1, 7000},
               {(1 << 20) + 7, 5000},
               {(1 << 20) + 7, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pushes of " << c.pushSize);
    std::string path = dir_.File("whole-" + std::to_string(c.size) + "-" + std::to_string(c.pushSize) + ".bin");
    WebRequestAsyncFile_SetErrorCallback(file_, &error_, RecordError);  // a join clears it
    WebRequestAsyncFile_SetFileName(file_, path.c_str());
    std::string body(static_cast<size_t>(c.size), 0);
    // The index / 251 term keeps the bytes from repeating every 256, so a piece written at the
    // wrong offset would not match.
    for (size_t index = 0; index < body.size(); ++index) body[index] = static_cast<char>((index * 7 + index / 251) & 0xFF);
    for (int32_t offset = 0; offset < c.size; offset += c.pushSize) {
      ASSERT_TRUE(Push(body.substr(static_cast<size_t>(offset), static_cast<size_t>(c.pushSize))));
    }
    WebRequestAsyncFile_Join(file_);
    EXPECT_EQ(webtest::ReadFileBytes(path), body);
    EXPECT_EQ(error_.calls.load(), 0);
  }
  // The failing write is tried both at a size written by Join and at a size that moves to
  // background writes.
  for (int32_t size : {100, (1 << 20)}) {
    SCOPED_TRACE(size);
    error_.Clear();
    std::string name = "failing" + std::to_string(size) + ".bin";
    std::string path = dir_.File(name);
    UnitTest_AddFileError(("*" + name).c_str(), true, EIO);
    WebRequestAsyncFile_SetErrorCallback(file_, &error_, RecordError);
    WebRequestAsyncFile_SetFileName(file_, path.c_str());
    EXPECT_TRUE(Push(std::string(static_cast<size_t>(size), 'x')));
    WebRequestAsyncFile_Join(file_);
    UnitTest_ResetFileErrors();
    EXPECT_EQ(error_.code.load(), kWebGetErrorOS);
    EXPECT_EQ(error_.extended.load(), EIO);
  }
}

// The position is unavailable before the first push and after Join, which closes the file. In
// between it equals the 20000 bytes accepted.
TEST_F(WebRequestAsyncFileTest, PositionFollowsTheWritesAndJoinCloses) {
  std::string path = dir_.File("position.bin");
  WebRequestAsyncFile_SetFileName(file_, path.c_str());
  int64_t position = -1;
  EXPECT_FALSE(WebRequestAsyncFile_GetFilePosition(file_, &position));
  ASSERT_TRUE(Push(std::string(20000, 'x')));
  EXPECT_TRUE(WebRequestAsyncFile_GetFilePosition(file_, &position));
  EXPECT_EQ(position, 20000);
  WebRequestAsyncFile_Join(file_);
  EXPECT_FALSE(WebRequestAsyncFile_IsPendingWrite(file_));
  EXPECT_FALSE(WebRequestAsyncFile_GetFilePosition(file_, &position));
}

// A null object, an object of another class and a null "written" pointer each abort.
TEST(WebRequestAsyncFileDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(WebRequestAsyncFile_Push(nullptr, "x", 1, nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(WebRequestAsyncFile_SetAllowResume(dictionary, true), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
  void* file = nullptr;
  WebRequestAsyncFile_Create(&file);
  EXPECT_DEATH(WebRequestAsyncFile_Push(file, "x", 1, nullptr), "Pointer is NULL");
  WebRequestAsyncFile_Release(&file);
}

}  // namespace
