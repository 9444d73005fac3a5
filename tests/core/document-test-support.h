// Shared helpers of the document reader tests (JSON, YAML, XML, INI, property lists): a reader bound
// to a fresh Dictionary with its log lines collected, error positions read back from log lines,
// memory streams holding a document, and running the reference tools of the differential tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/memstream.h"
#include "tests/core/test-support.h"

// The lines, each ended by "\n".
std::string DocumentTest_JoinLines(const std::vector<std::string>& lines);
// Whether one of the lines holds piece.
bool DocumentTest_AnyLineHolds(const std::vector<std::string>& lines, const std::string& piece);

// The "line:column" a log line ends with ("@ 2:1]" or "[2:1]"), with base added to both (readers
// that log from 0 and report from 1 pass 1); (1, 1) for a case that logs nothing, (0, 0) for a line
// without a position.
std::pair<int32_t, int32_t> DocumentTest_LoggedPosition(const char* message, int32_t base);

// The first item of dictionary has a key of length characters.
void DocumentTest_ExpectFirstKeyLength(void* dictionary, int32_t length);

// A document that does not load: its error code and the log line it must give ("" when none).
struct DocumentErrorCase {
  const char* label;
  const char* text;
  int32_t error;
  const char* message;  // expected in the log, "" when no line is logged
};

// How a test reaches one reader for the error checks.
struct DocumentErrorProbe {
  std::function<bool(const std::string&)> load;  // clears the log first
  std::function<int32_t()> lastError;
  std::function<bool(int32_t*, int32_t*)> lastErrorPosition;
  std::function<std::string()> logged;
  int32_t positionBase = 1;
};

// Every case fails with its code, logs its message, and reports the position its line names (or
// some position for a line without one); then a document that loads has no error position.
void DocumentTest_ExpectErrorsAndPositions(std::span<const DocumentErrorCase> cases, const DocumentErrorProbe& probe,
                                           const std::string& goodDocument);

// A document starting with a byte-order mark, and whether it loads.
struct DocumentMarkCase {
  const char* label;
  std::string bytes;
  bool loads;
};

// Each case read through a stream over its bytes: loaded or refused as it says, the reader's and
// the stream's error none or refusedError, and what it loaded checked by expectLoaded.
void DocumentTest_ExpectByteOrderMarks(std::span<const DocumentMarkCase> cases,
                                       const std::function<bool(Stream*)>& loadStream,
                                       const std::function<int32_t()>& lastError, int32_t noError,
                                       int32_t refusedError, const std::function<void()>& expectLoaded);

// A growable memory stream holding bytes, at its start; release it with MemoryStream_Release.
MemoryStream DocumentTest_MemoryStreamWith(const std::string& bytes);
// Everything a memory stream holds, up to its current position.
std::string DocumentTest_MemoryStreamBytes(MemoryStream memory);

// A reader object (void* handle with the core's Create/Release, SetDictionaryHandle and
// SetLogCallback) bound to a fresh Dictionary; its log lines gather in log_.
template <auto Create, auto Release, auto SetDictionaryHandle, auto SetLogCallback>
class DocumentReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Create(&handle_));
    ASSERT_TRUE(Dictionary_Create(&dictionary_));
    SetDictionaryHandle(handle_, dictionary_);
    SetLogCallback(handle_, &log_, TestCollectLogLine);
  }
  void TearDown() override {
    EXPECT_EQ(Release(&handle_), 0);
    EXPECT_EQ(Dictionary_Release(&dictionary_), 0);
  }

  void* handle_ = nullptr;
  void* dictionary_ = nullptr;
  std::vector<std::string> log_;
};

// The same for a reader of text buffers with error codes and positions (JSON, YAML).
template <auto Create, auto Release, auto SetDictionaryHandle, auto SetLogCallback, auto LoadBuffer, auto GetLastError,
          auto GetLastErrorPosition>
class DocumentTextReaderTest : public DocumentReaderTest<Create, Release, SetDictionaryHandle, SetLogCallback> {
 protected:
  bool Load(const std::string& text) {
    this->log_.clear();
    return LoadBuffer(this->handle_, text.data(), static_cast<int32_t>(text.size()));
  }
  int32_t LastError() {
    int32_t code = -1;
    GetLastError(this->handle_, &code);
    return code;
  }
  std::string Logged() const { return DocumentTest_JoinLines(this->log_); }
  // For DocumentTest_ExpectErrorsAndPositions; positionBase as there.
  DocumentErrorProbe ErrorProbe(int32_t positionBase) {
    DocumentErrorProbe probe;
    probe.load = [this](const std::string& text) { return Load(text); };
    probe.lastError = [this]() { return LastError(); };
    probe.lastErrorPosition = [this](int32_t* line, int32_t* column) {
      return GetLastErrorPosition(this->handle_, line, column);
    };
    probe.logged = [this]() { return Logged(); };
    probe.positionBase = positionBase;
    return probe;
  }
};

// The differential tests' reference tools (python3, jq, xmllint) run through the shell.
struct DocumentCommandResult {
  int status = -1;
  std::vector<std::string> lines;
};
// text in single quotes for the shell.
std::string DocumentTest_ShellQuote(const std::string& text);
// Runs a shell command and gives its standard output line by line (a last line without its end
// kept) with its exit status (-1 when it did not exit normally).
DocumentCommandResult DocumentTest_RunCommand(const std::string& command);
// The same, the lines alone, the exit status in *status.
std::vector<std::string> DocumentTest_RunLines(const std::string& command, int* status);
