// Shell runs and shell quoting: values reach /bin/sh word for word whatever they hold, the command's
// output and exit status come back after the end mark, and the end mark the command prints itself
// never ends the run.
#include "core/shellrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/eventqueue.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Each case pairs a raw value with the exact text String_ShellQuote must write; label is shown in
// failure output through SCOPED_TRACE.
struct QuoteCase {
  const char* label;
  const char* value;
  const char* quoted;
};

// The whole value goes inside single quotes, where $, backticks and backslashes stay literal; a
// single quote in the value closes the quote, adds an escaped quote and reopens, so a'b becomes
// 'a'\''b'.
constexpr QuoteCase kQuoteCases[] = {
    {"plain", "abc", "'abc'"},
    {"empty", "", "''"},
    {"blank", "a b", "'a b'"},
    {"single quote", "a'b", "'a'\\''b'"},
    {"double quote", "a\"b", "'a'\\\"'b'"},
    {"substitution stays text", "$(id)`id`$HOME", "'$(id)`id`$HOME'"},
    {"backslash at the end", "a\\", "'a\\'"},
};

TEST(StringShellQuote, Cases) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.label);
    // The buffer is prefilled so the test catches a result that leaves old text behind.
    char buffer[64] = "unchanged";
    EXPECT_TRUE(String_ShellQuote(c.value, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, c.quoted);
  }
}

TEST(StringShellQuote, ATextThatDoesNotFitIsRefusedWhole) {
  // "abcd" needs 6 characters plus the terminator, more than 5 bytes, while "ab" needs exactly 5;
  // the refused call must leave an empty string, not a cut one.
  char buffer[5] = "xxxx";
  EXPECT_FALSE(String_ShellQuote("abcd", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(String_ShellQuote("ab", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "'ab'");
}

class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ShellRun_Create(&run_)); }
  void TearDown() override { ShellRun_Release(&run_); }

  // Polls the run to its end (bounded).
  int32_t Finish() {
    // Starting from idle means the loop is skipped when the run is not running, so an already
    // failed or ended run is returned at once; 2000 passes of 5 ms cap the wait near 10 seconds.
    int32_t state = kShellRunIdle;
    ShellRun_GetState(run_, &state);
    for (int pass = 0; pass < 2000 && state == kShellRunRunning; ++pass) {
      Thread_Wait(5);
      // Each pass lets queued events and notifications run before the run is asked to advance.
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      ShellRun_Process(run_, &state);
    }
    return state;
  }
  std::string Output() {
    const char* text = "";
    int32_t length = 0;
    // The string is built from the reported length, not a terminator, and stays empty if nothing
    // was written.
    ShellRun_GetOutputPtr(run_, &text, &length);
    return std::string(text, static_cast<size_t>(length));
  }

  interoptest::ScopedServices services_;
  void* run_ = nullptr;
};

TEST_F(ShellRunTest, OutputAndStatusComeBackAfterTheMark) {
  // The wrapper adds 2>&1, so stderr joins the same output after stdout, and exit 3 reaches the
  // mark through $?.
  ASSERT_TRUE(ShellRun_Start(run_, "echo out; echo err >&2; exit 3"));
  EXPECT_EQ(Finish(), kShellRunEnded);
  int32_t code = 0;
  EXPECT_TRUE(ShellRun_GetExitCode(run_, &code));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Output(), "out\nerr\n");
}

TEST_F(ShellRunTest, TheLineIsTheCommandThenTheQuotedPipeAndMark) {
  ASSERT_TRUE(ShellRun_Start(run_, "true"));
  const char* line = "";
  ShellRun_GetLinePtr(run_, &line);
  char directory[320] = "";
  Platform_GetPipeDirectory(directory, sizeof(directory));
  std::string text(line);
  size_t start = text.find(" >'");
  ASSERT_NE(start, std::string::npos) << text;
  std::string fifo = text.substr(start + 3, text.find('\'', start + 3) - start - 3);
  EXPECT_EQ(fifo.rfind(directory, 0), 0u) << fifo;
  // The FIFO path is the directory text followed directly by 32 characters.
  EXPECT_EQ(fifo.size(), strlen(directory) + 32) << "a 32-digit name in the pipe folder";
  // The subshell keeps the command's exit and redirections from skipping the mark's echo, which
  // appends the status to the same FIFO.
  EXPECT_EQ(text, "( true ) >'" + fifo + "' 2>&1; echo '**EOP**'$? >'" + fifo + "'");
  EXPECT_EQ(Finish(), kShellRunEnded);
}

TEST_F(ShellRunTest, AMarkPrintedByTheCommandDoesNotEndTheRun) {
  // The command prints the mark with status 0 itself; the run must still end only at the wrapper's
  // mark, giving 5 and both lines.
  ASSERT_TRUE(ShellRun_Start(run_, "echo '**EOP**0'; sleep 0.2; echo later; exit 5"));
  EXPECT_EQ(Finish(), kShellRunEnded);
  int32_t code = 0;
  ShellRun_GetExitCode(run_, &code);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(Output(), "**EOP**0\nlater\n");
}

TEST_F(ShellRunTest, HostileValuesReachTheCommandWordForWord) {
  TestTempDir folder;
  const std::string values[] = {
      "it's", "say \"hi\"", "$(touch " + folder.File("pwned") + ")", "`touch " + folder.File("pwned") + "`",
      "a;b|c&d", "back\\slash\\", "*", "line\nbreak", "'\"'\"\\\"",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // printf %s adds no newline, so the output must equal the value byte for byte.
    std::string command = "printf %s ";
    String_AppendShellQuoted(&command, value.c_str());
    ASSERT_TRUE(ShellRun_Start(run_, command.c_str()));
    EXPECT_EQ(Finish(), kShellRunEnded);
    EXPECT_EQ(Output(), value);
  }
  // The file's absence shows no substitution in any value was run.
  EXPECT_FALSE(std::filesystem::exists(folder.File("pwned")));
}

TEST_F(ShellRunTest, AShellThatCannotRunFails) {
  // Start's result is ignored because Finish reports Failed whether the failure shows at start or
  // later.
  ShellRun_SetShell(run_, "/nonexistent/sh");
  ShellRun_Start(run_, "true");
  EXPECT_EQ(Finish(), kShellRunFailed);
  int32_t code = 0;
  EXPECT_FALSE(ShellRun_GetExitCode(run_, &code));
}

TEST_F(ShellRunTest, AShellThatEndsWithoutTheMarkFails) {
  // $$ is the outer shell even inside the subshell, so the mark is never echoed.
  ASSERT_TRUE(ShellRun_Start(run_, "kill -9 $$"));
  EXPECT_EQ(Finish(), kShellRunFailed);
}

TEST_F(ShellRunTest, ALineThatWouldBeCutIsNeverRun) {
  // The wrapped line for this 5005-character command is refused whole and the state becomes
  // Failed.
  std::string command = "echo " + std::string(5000, 'x');
  EXPECT_FALSE(ShellRun_Start(run_, command.c_str()));
  int32_t state = kShellRunIdle;
  ShellRun_GetState(run_, &state);
  EXPECT_EQ(state, kShellRunFailed);
}

}  // namespace
