// Shared helpers of the core tests: starting the core once per process and temporary folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct Stream;

// Starts the core (Debug_Init) with no log output unless it is running already.
void TestCore_Init();

// A fresh empty directory under the temporary folder, removed with its content by the destructor.
class TestTempDir {
 public:
  TestTempDir();
  ~TestTempDir();
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// For children that start a core of their own: every log line is appended to
// TestCore_CapturedLog(); the log file is logName in a temporary folder.
void TestCore_StartCapturing(const char* logName, uint32_t flags = 0);
std::string& TestCore_CapturedLog();

// How many pages of [block, block + length) hold memory of their own (mincore); block is page-aligned.
int64_t TestResidentPages(const void* block, size_t length);

// Writes the bytes to the file (its folders made first), replacing what was there.
void TestWriteFile(const std::string& path, const std::string& content);
// The bytes of a file ("" when it cannot be read).
std::string TestReadFile(const std::string& path);
// The pieces of a text between separators, without them; a last piece without one counts.
std::vector<std::string> TestSplit(const std::string& text, char separator);
// The lines of a text, without their line ends; a last line without one counts.
std::vector<std::string> TestSplitLines(const std::string& text);

// A log callback of the objects' shape: the printed line goes to the std::vector<std::string> given
// as user, or with a null user to TestLoggedLines().
bool TestCollectLogLine(void* user, const char* format, ...);
std::vector<std::string>& TestLoggedLines();
// How many of TestLoggedLines() hold piece.
int TestCountLoggedLines(const std::string& piece);

// The four ELF layouts (both classes in both byte orders): a label for messages and the objcopy
// target that writes the layout.
struct TestELFLayout {
  const char* label;
  const char* target;
  int32_t elfClass;
  bool bigEndian;
};
extern const TestELFLayout kTestELFLayouts[4];

// Bytes as lower-case hexadecimal text, for comparing binary values in messages.
std::string TestHex(std::string_view bytes);

// How many descriptors this process holds open now (the entries of /proc/self/fd, the listing's
// own one included, so two counts compare).
size_t TestOpenDescriptorCount();

// Makes path a FIFO and runs read on a thread of its own. Once read has opened the FIFO it waits
// there for data, so its descriptor can be looked at: the result tells whether it closes on exec.
// Then content is written and the FIFO closed so that read finishes; the FIFO is removed. A read
// that never opens path is reported as a test failure (and the result is false).
bool TestReadsCloseOnExec(const std::string& path, const std::string& content, const std::function<void()>& read);

// Runs a program with its arguments as given (no shell, so no text is ever interpreted), in folder
// when one is named, its output discarded. The exit status, or -1 when it did not exit normally.
int TestRunProgram(const std::vector<std::string>& arguments, const std::string& folder = "");
// The same with variables added to its environment ("NAME=value" each) and its standard output
// kept in *output (standard error discarded).
int TestRunProgramWithOutput(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::string* output);
// The same, answering the wait status itself (WIFSIGNALED tells a killed program), or -1 when the
// program could not be started or waited for.
int TestRunProgramWaitStatus(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::string* output);
// The same without added variables, giving the program's standard output; the exit status, or -1,
// in *status.
std::string TestRunProgramOutput(const std::vector<std::string>& arguments, int* status);
// Runs a tool that makes fixture files (openssl, objcopy, ...) in folder; a failure is reported as a
// test failure naming the tool, its command and its last argument.
bool TestRunTool(const std::string& tool, std::vector<std::string> arguments, const std::string& folder);
// Makes the files of a fixture folder once per build of the test binary. ctest starts one process
// per test: a lock file keeps them apart, and a stamp of the running binary (size and modification
// time) tells whether the folder already holds this build's set. False when make failed.
bool TestMakeOnce(const std::string& directory, const std::function<bool()>& make);

// A program running in the background for the length of a test (a local server): started like
// TestRunProgram, its standard output readable line by line, stopped (SIGTERM, then SIGKILL) and
// waited for by the destructor.
class TestProgram {
 public:
  explicit TestProgram(const std::vector<std::string>& arguments, const std::string& folder = "");
  ~TestProgram();
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;
  bool running() const { return pid_ > 0; }
  // The next line of its standard output without the line break; false at its end or after
  // timeoutMs milliseconds without a full line.
  bool ReadLine(std::string* line, int timeoutMs);

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// A file opened for a test (read only unless a mode is given), closed and released at the end; a
// failed open leaves stream() null.
class TestOpenFile {
 public:
  explicit TestOpenFile(const std::string& path, int32_t mode = 0);
  ~TestOpenFile();
  TestOpenFile(const TestOpenFile&) = delete;
  TestOpenFile& operator=(const TestOpenFile&) = delete;
  Stream* stream() const { return stream_; }
  void* file() const { return file_; }

 private:
  void* file_ = nullptr;
  Stream* stream_ = nullptr;
};
