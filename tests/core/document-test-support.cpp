/*
 * Helpers behind the document reader tests: they join and search collected log lines, read the
 * "line:column" at the end of an expected log message and compare it with the position a reader
 * reports, run byte-order-mark cases through a stream view over fixed bytes, fill and drain
 * growable memory streams, and run shell commands, capturing output lines and exit status. The
 * error check relies on the probe's load clearing the log, so each case sees only its own lines.
 * After the failing cases it loads a good document to show that the error position is cleared.
 */
#include "tests/core/document-test-support.h"

#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/str.h"
#include "core/stream.h"
#include "core/streamview.h"

// Every line, the last one included, gains "\n": {"a", "b"} gives "a\nb\n", and an empty vector
// gives "".
std::string DocumentTest_JoinLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Plain substring search; an empty piece matches any line, but an empty vector still gives false.
bool DocumentTest_AnyLineHolds(const std::vector<std::string>& lines, const std::string& piece) {
  for (const std::string& line : lines) {
    if (line.find(piece) != std::string::npos) return true;
  }
  return false;
}

// For "bad value [2:1]" the scan stops at '2', atoi reads 2 and atoi after the colon reads 1 and
// stops at ']', so with base 1 the result is (3, 2). An empty message answers (1, 1) with no base
// added. A message with no colon, a leading colon or a non-digit before the colon answers (0, 0),
// which the caller takes as "any positive position".
std::pair<int32_t, int32_t> DocumentTest_LoggedPosition(const char* message, int32_t base) {
  if (message[0] == 0) return {1, 1};
  // The last colon is used, so colons earlier in the message text do not matter.
  const char* colon = strrchr(message, ':');
  if (colon == nullptr || colon == message || colon[-1] < '0' || colon[-1] > '9') return {0, 0};
  const char* start = colon;
  while (start > message && start[-1] >= '0' && start[-1] <= '9') --start;
  return {atoi(start) + base, atoi(colon + 1) + base};
}

// ASSERT inside a void helper returns from this helper only; the calling test goes on unless it
// checks for a fatal failure.
void DocumentTest_ExpectFirstKeyLength(void* dictionary, int32_t length) {
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetFirst(dictionary, &item));
  const char* stored = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetKeyPtr(dictionary, item, &stored));
  EXPECT_EQ(static_cast<int32_t>(strlen(stored)), length);
}

void DocumentTest_ExpectErrorsAndPositions(std::span<const DocumentErrorCase> cases, const DocumentErrorProbe& probe,
                                           const std::string& goodDocument) {
  for (const DocumentErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(probe.load(c.text));
    EXPECT_EQ(probe.lastError(), c.error);
    // An empty message means the failure must log nothing at all.
    if (c.message[0] == 0) {
      EXPECT_EQ(probe.logged(), "");
    } else {
      EXPECT_NE(probe.logged().find(c.message), std::string::npos) << probe.logged();
    }
    std::pair<int32_t, int32_t> position{0, 0};
    // A failed load must still report a position, and the call must return true.
    EXPECT_TRUE(probe.lastErrorPosition(&position.first, &position.second));
    std::pair<int32_t, int32_t> logged = DocumentTest_LoggedPosition(c.message, probe.positionBase);
    // (0, 0) means the message names no position, so only a positive line and column are required.
    if (logged.first == 0) {
      EXPECT_GT(position.first, 0);
      EXPECT_GT(position.second, 0);
    } else {
      EXPECT_EQ(position, logged);
    }
  }
  // A load that succeeds has no error position.
  EXPECT_TRUE(probe.load(goodDocument));
  // Seeded with 7s so that the zeros expected below prove the call writes its outputs on success.
  std::pair<int32_t, int32_t> position{7, 7};
  EXPECT_FALSE(probe.lastErrorPosition(&position.first, &position.second));
  EXPECT_EQ(position, (std::pair<int32_t, int32_t>{0, 0}));
}

void DocumentTest_ExpectByteOrderMarks(std::span<const DocumentMarkCase> cases,
                                       const std::function<bool(Stream*)>& loadStream,
                                       const std::function<int32_t()>& lastError, int32_t noError,
                                       int32_t refusedError, const std::function<void()>& expectLoaded) {
  for (const DocumentMarkCase& c : cases) {
    SCOPED_TRACE(c.label);
    StreamView view = nullptr;
    // The view is set over the case's own bytes, with size and length both equal to the byte
    // count, so the whole buffer reads as content.
    StreamView_Create(&view);
    StreamView_SetPointer(view, const_cast<char*>(c.bytes.data()), static_cast<int32_t>(c.bytes.size()),
                          static_cast<int32_t>(c.bytes.size()));
    Stream* stream = nullptr;
    StreamView_GetStreamHandle(view, &stream);
    EXPECT_EQ(loadStream(stream), c.loads);
    // On success the reader's error must be noError while the stream's own error is 0; on refusal
    // both carry refusedError.
    EXPECT_EQ(lastError(), c.loads ? noError : refusedError);
    EXPECT_EQ(Stream_GetLastError(stream), c.loads ? 0 : refusedError);
    if (c.loads) expectLoaded();
    StreamView_Release(&view);
  }
}

// Returns nullptr after recording a failure when creation fails; otherwise the stream is
// positioned at 0, so a reader starts at the first byte.
MemoryStream DocumentTest_MemoryStreamWith(const std::string& bytes) {
  MemoryStream memory = nullptr;
  if (!MemoryStream_Create(&memory)) {
    ADD_FAILURE() << "MemoryStream_Create failed";
    return nullptr;
  }
  // Auto-grow lets the single write below hold bytes of any size.
  MemoryStream_SetAutoGrow(memory, true);
  int32_t count = 0;
  // An empty input skips the write and leaves the stream empty.
  if (!bytes.empty()) MemoryStream_Write(memory, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
  MemoryStream_Seek(memory, 0, kStreamSeekStart);
  return memory;
}

std::string DocumentTest_MemoryStreamBytes(MemoryStream memory) {
  int64_t length = 0;
  // The length comes from Tell, so only bytes before the current position are returned; after a
  // write that is everything written, but after a seek back to 0 it is "".
  MemoryStream_Tell(memory, &length);
  std::string bytes(static_cast<size_t>(length), '\0');
  MemoryStream_Seek(memory, 0, kStreamSeekStart);
  int32_t count = 0;
  if (length > 0) MemoryStream_Read(memory, bytes.data(), static_cast<int32_t>(length), &count);
  return bytes;
}

std::string DocumentTest_ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each ' becomes '\'' (close the quote, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char character : text) quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
  return quoted + "'";
}

DocumentCommandResult DocumentTest_RunCommand(const std::string& command) {
  DocumentCommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  // When popen fails, the result keeps status -1 and no lines.
  if (pipe == nullptr) return result;
  std::string line;
  char block[4096];
  // fgets returns at most 4095 bytes per call, so a longer line arrives in pieces; they build up
  // in line until a piece ends in '\n', which is stripped before the line is stored.
  while (fgets(block, sizeof(block), pipe) != nullptr) {
    line += block;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      result.lines.push_back(line);
      line.clear();
    }
  }
  // A final line without a trailing newline is still kept.
  if (!line.empty()) result.lines.push_back(line);
  int status = pclose(pipe);
  // A child ended by a signal is not WIFEXITED and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// status must point to writable storage; it is written unconditionally.
std::vector<std::string> DocumentTest_RunLines(const std::string& command, int* status) {
  DocumentCommandResult result = DocumentTest_RunCommand(command);
  *status = result.status;
  return result.lines;
}
