// Shared helpers of the core tests.
#include "tests/core/test-support.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "core/str.h"
#include "core/elffile.h"
#include "core/file.h"

namespace {

// Death tests re-run the test binary for the dying statement, so a child starts with a core
// state of its own and no threads copied half-way.
// Aborts also print their text on standard error, so death tests can match it.
void WriteAbortToStandardError(const char*, int32_t, const char* text) {
  fputs(text, stderr);
  fflush(stderr);
}

// Set from an environment, not a static constructor: gtest's own flags are initialised
// statically too, in an order this file does not control.
class CoreTestEnvironment : public ::testing::Environment {
 public:
  // The threadsafe style runs each death test by re-executing the test binary, so the dying child
  // never inherits threads this process already started.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // A core started by the tests is stopped again, so what it allocated is released.
  void TearDown() override {
    // Checking first lets TearDown run after tests that never started a core, and lets
    // TestCore_Init start a fresh one on the next repeat.
    if (Debug_IsInitialized()) Debug_Remove();
  }
};

// The global object's constructor installs the abort override during static initialisation, before
// main and before any test can abort.
struct AbortToStandardError {
  AbortToStandardError() { Debug_AbortOverride(WriteAbortToStandardError); }
} g_abortToStandardError;

::testing::Environment* const g_coreTestEnvironment = ::testing::AddGlobalTestEnvironment(new CoreTestEnvironment());

}  // namespace

// The mutex makes concurrent first calls from several test threads start the core only once; any
// later call returns while a core exists, and create_directories does nothing when the folder is
// already there.
void TestCore_Init() {
  // Started again after the environment stopped it, so every --gtest_repeat pass has a core.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (Debug_IsInitialized()) return;
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-tests";
  std::filesystem::create_directories(logDirectory);
  std::string logName = (logDirectory / "tests.log").string();
  Debug_Init(logName.c_str(), "test", 0);
}

TestTempDir::TestTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX inside pattern's own buffer, so the returned pointer is
  // that buffer with a unique name; throwing on failure means every constructed object owns a real
  // directory.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TestTempDir::~TestTempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; the directory is removed with
  // everything still inside it.
  std::filesystem::remove_all(path_, ignored);
}

std::string& TestCore_CapturedLog() {
  // A function-local static exists from first use whatever the static initialisation order;
  // nothing here clears it, so callers reset it between captures.
  static std::string text;
  return text;
}

namespace {
void AppendCapturedLine(const char* text, int32_t length) {
  // Exactly length bytes are appended, so text need not end in a null.
  TestCore_CapturedLog().append(text, static_cast<size_t>(length));
}
}  // namespace

void TestCore_StartCapturing(const char* logName, uint32_t flags) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "tarnwell-tests";
  std::filesystem::create_directories(directory);
  // The override is set before Debug_Init, so the new core has it from its first logged line;
  // kDebugFlagExternalPrint is always added to the caller's flags.
  Debug_LogOverride(AppendCapturedLine);
  Debug_Init((directory / logName).c_str(), "test", kDebugFlagExternalPrint | flags);
}

int64_t TestResidentPages(const void* block, size_t length) {
  size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Length is rounded up to whole pages: 10000 bytes with 4096-byte pages gives 3 entries. mincore
  // sets bit 0 for each resident page, and it fails, giving -1, when block is not page-aligned.
  std::vector<unsigned char> pages((length + pageSize - 1) / pageSize);
  if (mincore(const_cast<void*>(block), length, pages.data()) != 0) return -1;
  return std::count_if(pages.begin(), pages.end(), [](unsigned char page) { return (page & 1) != 0; });
}

void TestWriteFile(const std::string& path, const std::string& content) {
  // Missing parent folders are made first, and an existing file is truncated, not appended to.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TestReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Empty fields are kept but a trailing separator adds none: "a,,b" gives "a", "", "b"; "a,b,"
// gives "a", "b"; ",a" gives "", "a"; empty text gives no items.
std::vector<std::string> TestSplit(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::vector<std::string> TestSplitLines(const std::string& text) {
  return TestSplit(text, '\n');
}

// The four entries cover both ELF classes in both byte orders; the last field is true for the
// big-endian ones.
const TestELFLayout kTestELFLayouts[4] = {
    {"32-bit little-endian", "elf32-little", kELFClass32, false},
    {"32-bit big-endian", "elf32-big", kELFClass32, true},
    {"64-bit little-endian", "elf64-little", kELFClass64, false},
    {"64-bit big-endian", "elf64-big", kELFClass64, true},
};

size_t TestOpenDescriptorCount() {
  size_t count = 0;
  // The listing includes the descriptor the iteration itself holds open, so counts are best
  // compared with one another rather than read as an absolute number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

namespace {

// Bound on the waits for a reader thread to reach a FIFO.
constexpr int kFifoWaitSteps = 20000;

// The descriptor this process has open for reading on path (canonical), or -1.
int ReadingDescriptorOn(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload turns a failed listing into an empty loop and a -1 result instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    // Each /proc/self/fd entry links to the file it holds; the caller passes the canonical path so
    // the link target can equal it. A descriptor closed mid-listing just fails to match.
    if (std::filesystem::read_symlink(entry.path(), linkError) != path) continue;
    int descriptor = std::stoi(entry.path().filename().string());
    int flags = fcntl(descriptor, F_GETFL);
    // Only read-only descriptors count, which excludes the write-only descriptor the caller itself
    // holds on the same FIFO.
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return descriptor;
  }
  return -1;
}

}  // namespace

// read runs on its own thread and is expected to open path and block waiting for data. While it
// waits, its descriptor's FD_CLOEXEC flag is checked; content is then written and the write end
// closed so the read can finish. The result is whether that flag was set.
bool TestReadsCloseOnExec(const std::string& path, const std::string& content, const std::function<void()>& read) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << path << ": " << strerror(errno);
    return false;
  }
  std::filesystem::path canonical = std::filesystem::canonical(path);
  std::thread reader(read);
  // A FIFO opens for writing without waiting only once a reader has it open.
  int writer = -1;
  // A non-blocking write open of a FIFO fails until a reader has it open; up to 20000 tries 1 ms
  // apart give the thread about 20 seconds.
  for (int step = 0; step < kFifoWaitSteps && writer < 0; ++step) {
    writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) usleep(1000);
  }
  bool closesOnExec = false;
  if (writer >= 0) {
    int held = -1;
    for (int step = 0; step < kFifoWaitSteps && held < 0; ++step) {
      held = ReadingDescriptorOn(canonical);
      if (held < 0) usleep(1000);
    }
    // The flag is read before writing, while the reader is still blocked with its descriptor open;
    // once data and end of file arrive it may close it.
    int flags = held >= 0 ? fcntl(held, F_GETFD) : -1;
    if (held < 0) ADD_FAILURE() << "the reader's descriptor on " << path << " never appeared";
    closesOnExec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
    if (write(writer, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      ADD_FAILURE() << "writing to " << path << ": " << strerror(errno);
  } else {
    ADD_FAILURE() << "nothing opened " << path;
    writer = open(path.c_str(), O_RDWR | O_CLOEXEC);  // never waits, and lets a late reader end
  }
  // Closing the only write end gives the reader end of file, which lets its read return and the
  // join below finish.
  close(writer);
  reader.join();
  std::filesystem::remove(path);
  return closesOnExec;
}

std::string TestHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char byte : bytes) {
    // The cast to uint8_t keeps bytes above 0x7F from indexing with a negative value; byte 0xA7
    // gives "a7", high nibble first.
    hex += kDigits[static_cast<uint8_t>(byte) >> 4];
    hex += kDigits[static_cast<uint8_t>(byte) & 0xF];
  }
  return hex;
}

namespace {

// Starts arguments[0] (looked up on PATH) with its standard output on outputFd (-1: discarded)
// and its error output discarded, in folder when one is named, with environment added to its
// own. Everything the child needs is built before the fork, so the child only calls what is
// safe after forking a threaded process. The child's id, or -1.
pid_t SpawnTestProgram(const std::vector<std::string>& arguments, const std::string& folder,
                       const std::vector<std::string>& environment, int outputFd) {
  if (arguments.empty()) return -1;
  std::vector<char*> argv;
  // The pointers refer into the caller's strings, which stay alive across the fork and exec.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An added variable replaces an inherited one of the same name.
  auto added = [&](const char* variable) {
    const char* equals = strchr(variable, '=');
    size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - variable) : strlen(variable);
    for (const std::string& entry : environment) {
      if (entry.size() > nameLength && entry[nameLength] == '=' && entry.compare(0, nameLength, variable, nameLength) == 0)
        return true;
    }
    return false;
  };
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!added(*variable)) envp.push_back(*variable);
  }
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    // dup2 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC still becomes the
    // child's standard output after exec.
    dup2(outputFd >= 0 ? outputFd : null, 1);
    dup2(null, 2);
    // Exit code 126 marks a failed chdir and 127 a failed exec, so callers see these as ordinary
    // exit codes.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    // execvpe looks the program up with the PATH of this process, not the PATH in envp.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // A failed fork also returns -1 here, which WaitForTestProgram reports as -1.
  return child;
}

int WaitForTestProgram(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  // A child killed by a signal, or a failed wait, gives -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int TestRunProgram(const std::vector<std::string>& arguments, const std::string& folder) {
  return WaitForTestProgram(SpawnTestProgram(arguments, folder, {}, -1));
}

int TestRunProgramWithOutput(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::string* output) {
  int status = TestRunProgramWaitStatus(arguments, environment, output);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TestRunProgramWaitStatus(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             std::string* output) {
  // Output is cleared first, so every failure path leaves it empty.
  output->clear();
  int channel[2];
  if (arguments.empty() || pipe2(channel, O_CLOEXEC) != 0) return -1;
  pid_t child = SpawnTestProgram(arguments, "", environment, channel[1]);
  // The parent's copy of the write end must close, or read would never see end of file while this
  // process still held a writer.
  close(channel[1]);
  char chunk[4096];
  ssize_t count = 0;
  // The pipe is drained before waitpid, so a child that fills the pipe buffer cannot block
  // forever; EINTR retries, any other error stops reading.
  while ((count = read(channel[0], chunk, sizeof(chunk))) != 0) {
    if (count > 0)
      output->append(chunk, static_cast<size_t>(count));
    else if (errno != EINTR)
      break;
  }
  close(channel[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  // The raw wait status is returned, so callers can tell a signal from an exit code.
  return status;
}

std::string TestRunProgramOutput(const std::vector<std::string>& arguments, int* status) {
  std::string output;
  *status = TestRunProgramWithOutput(arguments, {}, &output);
  return output;
}

bool TestRunTool(const std::string& tool, std::vector<std::string> arguments, const std::string& folder) {
  // arguments is taken by value so the tool can become argv[0]; the message names the first
  // argument and the last one, usually the file being made.
  arguments.insert(arguments.begin(), tool);
  if (TestRunProgram(arguments, folder) == 0) return true;
  ADD_FAILURE() << tool << " " << (arguments.size() > 1 ? arguments[1] : "") << " failed making " << arguments.back();
  return false;
}

bool TestMakeOnce(const std::string& directory, const std::function<bool()>& make) {
  // mkdir's result is ignored because the folder may already exist.
  mkdir(directory.c_str(), 0700);
  int lock = open((directory + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // The exclusive flock serialises test processes sharing directory; closing the descriptor
  // releases it.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "no lock on " << directory;
    if (lock >= 0) close(lock);
    return false;
  }
  struct stat binary = {};
  stat("/proc/self/exe", &binary);
  // The stamp is the test binary's size and modification time: 2048 bytes at 10 s and 5 ns gives
  // "2048:10.5", so a rebuilt binary forces make to run again.
  const std::string stamp = std::to_string(binary.st_size) + ":" + std::to_string(binary.st_mtim.tv_sec) + "." +
                            std::to_string(binary.st_mtim.tv_nsec);
  const std::string stampPath = directory + "/.made";
  std::ifstream stampIn(stampPath, std::ios::binary);
  std::string found((std::istreambuf_iterator<char>(stampIn)), std::istreambuf_iterator<char>());
  bool made = found == stamp;
  if (!made && make()) {
    // The stamp is written only after make succeeds, so a failed make is retried next time.
    std::ofstream(stampPath, std::ios::binary | std::ios::trunc) << stamp;
    made = true;
  }
  close(lock);
  return made;
}

TestProgram::TestProgram(const std::vector<std::string>& arguments, const std::string& folder) {
  int pipeEnds[2];
  if (arguments.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  pid_t child = SpawnTestProgram(arguments, folder, {}, pipeEnds[1]);
  // Closing the parent's write end lets ReadLine see end of file once the child exits; on any
  // failure the constructor returns without setting pid_ or output_.
  close(pipeEnds[1]);
  if (child < 0) {
    close(pipeEnds[0]);
    return;
  }
  pid_ = child;
  output_ = pipeEnds[0];
}

TestProgram::~TestProgram() {
  if (output_ >= 0) close(output_);
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The child gets up to 200 polls 10 ms apart, about 2 seconds, to exit on SIGTERM before
  // SIGKILL; the final blocking wait reaps it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool TestProgram::ReadLine(std::string* line, int timeoutMs) {
  line->clear();
  if (output_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // pending_ keeps the bytes after the last returned newline, so a line split over several
    // reads, or several lines in one read, come out one per call; a last line with no newline
    // stays in pending_.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{output_, POLLIN, 0};
    // Each poll gets only the time left, so timeoutMs bounds the whole call; a timeout, poll error
    // or interruption returns false.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char block[512];
    ssize_t count = read(output_, block, sizeof block);
    if (count <= 0) return false;
    pending_.append(block, static_cast<size_t>(count));
  }
}

TestOpenFile::TestOpenFile(const std::string& path, int32_t mode) {
  File_Create(&file_);
  // Mode 0 means FILE_READ, and the stream handle is fetched only when the open succeeds; the
  // destructor closes and releases in every case.
  if (File_Open(file_, path.c_str(), mode != 0 ? mode : FILE_READ)) File_GetStreamHandle(file_, &stream_);
}

TestOpenFile::~TestOpenFile() {
  File_Close(file_);
  File_Release(&file_);
}

bool TestCollectLogLine(void* user, const char* format, ...) {
  char line[16384];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(line, sizeof line, format, arguments);
  va_end(arguments);
  // A null user collects into the shared TestLoggedLines; otherwise user must point to a
  // caller-owned vector of strings.
  auto* lines = user != nullptr ? static_cast<std::vector<std::string>*>(user) : &TestLoggedLines();
  lines->emplace_back(line);
  return true;
}

std::vector<std::string>& TestLoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

int TestCountLoggedLines(const std::string& piece) {
  int count = 0;
  // Each line counts once however often piece occurs in it.
  for (const std::string& line : TestLoggedLines()) count += line.find(piece) != std::string::npos ? 1 : 0;
  return count;
}
