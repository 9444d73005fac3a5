// Tests of launching programs: the plain, console-user and elevated routes with standard streams
// on pipes and FIFOs, arguments that reach the program unchanged, exit codes, programs that cannot
// run, the descriptors a program inherits, opening paths and URLs, the restart and the privileged
// task. The launch probe reports how it was started.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/linux/privilegedtask.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::ScopedEnvironment;
using fstest::WriteWhole;

// Seat file that TearDown hands back to the core after each Launch test has pointed the core at
// its own temporary copy. The tests write STATE and ACTIVE_UID lines into that copy.
constexpr const char* kDefaultSeatFile = "/run/systemd/seats/seat0";
// Generous bound on how long a launched test program may take; a launch that never ends fails.
constexpr int kWaitSteps = 20000;

// An argument text whose fields a shell would expand or split, and the arguments it must give.
constexpr const char* kTrickyArguments = R"text("$(id -un)" "two  words" ;echo `id` '$HOME' "a\"b")text";
// These are the fields kTrickyArguments must split into. Quotes group a field and are removed, and
// nothing is expanded. In the raw text the inner a\"b keeps both its backslash and its quote, so
// the expected field is a\"b, written here as "a\\\"b".
const std::vector<std::string> kTrickyFields = {"$(id -un)", "two  words", ";echo", "`id`", "$HOME", "a\\\"b"};

// ---- Helpers --------------------------------------------------------------------------------

class ScopedPipe {
 public:
  // An empty path opens an anonymous pipe and a path opens a FIFO there, as CatThroughFifos shows.
  // A failed open is only recorded in opened_, so each test checks opened() itself. Output pipes
  // the test reads from pass kPlatformPipeInbound; input pipes the test writes into pass 0.
  explicit ScopedPipe(int32_t flags, const std::string& path = "") {
    opened_ = Platform_PipeOpen(&handle_, path.c_str(), 0, flags);
  }
  // Closes only while a handle is held, so a pipe that never opened is not passed to
  // Platform_PipeClose.
  ~ScopedPipe() {
    if (handle_ != nullptr) Platform_PipeClose(&handle_);
  }
  ScopedPipe(const ScopedPipe&) = delete;
  ScopedPipe& operator=(const ScopedPipe&) = delete;
  bool opened() const { return opened_; }
  void* get() const { return handle_; }
  void Close() { Platform_PipeClose(&handle_); }
  // The buffer starts empty, so when Platform_PipeGetPath writes nothing the result is an empty
  // string.
  std::string Path() const {
    char path[kPlatformPipePathSize] = "";
    Platform_PipeGetPath(handle_, path, sizeof(path));
    return path;
  }

 private:
  void* handle_ = nullptr;
  bool opened_ = false;
};

// Owns the process handle that Platform_Execute fills through address(). The handle is deleted at
// scope end. After a failed launch, get() lets a test check that no handle was produced.
class ScopedProcess {
 public:
  ScopedProcess() = default;
  ~ScopedProcess() {
    if (handle_ != nullptr) Platform_ProcessDelete(&handle_);
  }
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;
  void* get() const { return handle_; }
  void** address() { return &handle_; }

 private:
  void* handle_ = nullptr;
};

// Drains what the pipe holds now. It appends 4096-byte chunks while a read both succeeds and
// returns bytes, and stops at the first failure or empty read. It returns an empty string when
// nothing was waiting.
std::string ReadAvailable(void* pipe) {
  std::string text;
  char buffer[4096];
  int32_t got = 0;
  while (Platform_PipeRead(pipe, buffer, sizeof(buffer), &got) && got > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Waits (bounded) for the program to end; false when it did not.
bool WaitForExit(void* process, int32_t* code) {
  // The bound is kWaitSteps polls with a 1 ms sleep each, so the wait lasts at least about 20
  // seconds before giving up.
  for (int step = 0; step < kWaitSteps; ++step) {
    if (Platform_ProcessGetExitCode(process, code)) return true;
    Platform_SleepMS(1);
  }
  return false;
}

// Everything the program wrote to the pipe until it ended; "(did not end)" when it did not.
std::string OutputUntilExit(void* process, void* pipe, int32_t* code) {
  // Each step reads before checking for exit, so the pipe keeps being emptied while the program
  // runs.
  std::string output;
  for (int step = 0; step < kWaitSteps; ++step) {
    output += ReadAvailable(pipe);
    // After the exit is seen, one more read picks up whatever the program wrote just before
    // ending. Without it the tail of the output could be missed.
    if (Platform_ProcessGetExitCode(process, code)) return output + ReadAvailable(pipe);
    Platform_SleepMS(1);
  }
  // The marker text never equals real probe output, so comparisons fail with a readable value
  // instead of hanging.
  return "(did not end)";
}

// Polls the file's whole content for lastLine. It is used with report files that the probe writes
// through TARNWELL_PROBE_REPORT when it has no output pipe.
bool WaitForFile(const std::string& path, const std::string& lastLine) {
  for (int step = 0; step < kWaitSteps; ++step) {
    if (ReadWhole(path).find(lastLine) != std::string::npos) return true;
    Platform_SleepMS(1);
  }
  return false;
}

// The launch probe's report, parsed.
struct ProbeReport {
  std::map<std::string, std::string> values;  // pid, uid, euid, gid, groups, cwd, env names
  std::vector<std::string> argv;
  std::map<int, std::string> descriptors;  // descriptor -> what it leads to
  // Set only when the final "end" line arrives, so a report cut short by a crash or a timeout can
  // be told apart from a full one.
  bool complete = false;

  // An absent key gives "(missing)", which differs from any real id or path, so the EXPECT message
  // shows what was lacking.
  std::string Value(const std::string& key) const {
    auto found = values.find(key);
    return found != values.end() ? found->second : "(missing)";
  }
  // The set of descriptor numbers the probe listed. Tests compare it with
  // InheritableFromOutside().
  std::set<int> DescriptorNumbers() const {
    std::set<int> numbers;
    for (const auto& [number, target] : descriptors) numbers.insert(number);
    return numbers;
  }
};

// Recognised line shapes are "end", "argv[N]=value", "fd N target", "env NAME=value" and,
// otherwise, space-separated key=value words. The argv index is ignored, so entries are kept in
// the order the lines arrive.
ProbeReport ParseReport(const std::string& text) {
  ProbeReport report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "end") {
      report.complete = true;
    } else if (line.rfind("argv[", 0) == 0) {
      report.argv.push_back(line.substr(line.find("]=") + 2));
    } else if (line.rfind("fd ", 0) == 0) {
      // The number runs from column 3 to the next space. The rest is the target, for example "fd 1
      // pipe:[77]" gives descriptors[1] = "pipe:[77]".
      size_t space = line.find(' ', 3);
      report.descriptors[std::stoi(line.substr(3, space - 3))] = line.substr(space + 1);
    } else if (line.rfind("env ", 0) == 0) {
      size_t equals = line.find('=');
      report.values[line.substr(4, equals - 4)] = line.substr(equals + 1);
    } else {
      // Each word containing '=' becomes a key and value split at its first '='. A word without
      // '=' is skipped.
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos) report.values[word.substr(0, equals)] = word.substr(equals + 1);
      }
      // A cwd line is taken whole after the word split. For "cwd=/t/work dir" the words give
      // cwd="/t/work", and this line replaces it with "/t/work dir".
      if (line.rfind("cwd=", 0) == 0) report.values["cwd"] = line.substr(4);
    }
  }
  return report;
}

// Expected argv for a launch: the program path as argv[0], then the arguments in order.
std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// Gives the /proc link text of one of this process's own descriptors, for example "pipe:[77]".
// Matching it with the probe's link text shows that both descriptors lead to the same pipe.
std::string DescriptorTarget(int descriptor) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor)).string();
}

// Descriptors this test process holds open across an exec that the core did not open (handed down
// by whatever started the tests); a launched program may see those, and only those, besides 0-2.
std::set<int> InheritableFromOutside() {
  // Descriptors 0 to 2 are always allowed. Any other listed descriptor is added only when fcntl
  // answers and close-on-exec is clear.
  std::set<int> numbers = {0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int descriptor = std::stoi(entry.path().filename().string());
    int flags = fcntl(descriptor, F_GETFD);
    if (descriptor > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) numbers.insert(descriptor);
  }
  return numbers;
}

// The account fields the console-user tests compare with what the probe reports.
struct AccountInfo {
  uid_t userId;
  gid_t groupId;
  std::string name;
  std::string home;
};

AccountInfo Account(uid_t userId) {
  struct passwd* record = getpwuid(userId);
  // With no password record the group is 0 and the name and home are empty. Comparisons then fail
  // instead of dereferencing null.
  if (record == nullptr) return {userId, 0, "", ""};
  return {userId, record->pw_gid, record->pw_name, record->pw_dir};
}

// Answers for Platform_SetIsElevatedOverride. They let a test choose whether the core believes it
// runs elevated, whatever the real effective uid. Both report success.
bool AnswerElevated(bool* elevated) {
  *elevated = true;
  return true;
}

bool AnswerNotElevated(bool* elevated) {
  *elevated = false;
  return true;
}

// Every launch test runs with nobody at the console unless it says otherwise, a probe copy in a
// folder with spaces that any user may run, and a fake elevator that records its arguments.
class Launch : public ::testing::Test {
 protected:
  // TestCore_Init runs first because every later call here goes into the core.
  void SetUp() override {
    TestCore_Init();
    // The console-user route runs the probe as nobody: the folders on its path must be open to it.
    chmod(temp_.path().c_str(), 0755);
    std::filesystem::create_directories(probeDirectory_);
    // The probe copy sits in a folder with spaces, so a launch that split the path at spaces would
    // fail to find it.
    std::filesystem::copy_file(TARNWELL_LAUNCH_PROBE, probe_);
    chmod(probeDirectory_.c_str(), 0755);
    chmod(probe_.c_str(), 0755);
    // The fake elevator writes each argument on its own line to elevatorRecord_ and then execs
    // them. The program still runs, and the record shows both that the elevator ran and exactly
    // what it was given.
    WriteWhole(elevator_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + elevatorRecord_ + "'\nexec \"$@\"\n");
    chmod(elevator_.c_str(), 0755);
    // These two setters point the core at the fixture's files. Because the setting outlives the
    // test, TearDown resets them.
    PrivilegedTask_SetElevatorPath(elevator_.c_str());
    Platform_SetConsoleSeatFile(seatFile_.c_str());
  }
  // The overrides live in the core beyond this fixture. Without the reset, later tests would keep
  // the fake elevator, the temporary seat file or an elevated answer.
  void TearDown() override {
    Platform_SetConsoleSeatFile(kDefaultSeatFile);
    Platform_SetIsElevatedOverride(nullptr);
    PrivilegedTask_SetElevatorPath(nullptr);
  }

  // Writes the seat file the core reads when it looks for the user at the console, marking userId
  // as active. Removing the file means nobody is at the console.
  void SeatUser(uid_t userId) { WriteWhole(seatFile_, "STATE=active\nACTIVE_UID=" + std::to_string(userId) + "\n"); }
  // The record file appears only when the fake elevator ran. Callers remove it before each case
  // that checks this.
  bool ElevatorRan() const { return std::filesystem::exists(elevatorRecord_); }

  // Starts the probe with the tricky arguments and its output on a pipe; returns its report.
  ProbeReport RunProbe(int32_t flags, void* stdinPipe = nullptr, int32_t* pid = nullptr) {
    ScopedPipe output(kPlatformPipeInbound);
    ScopedProcess process;
    EXPECT_TRUE(output.opened());
    // On failure the errno is reported and an empty report returned. Its complete flag is false,
    // so the caller's checks fail at once instead of waiting.
    if (!Platform_Execute(probe_.c_str(), kTrickyArguments, "", flags, stdinPipe, output.get(), nullptr,
                          process.address())) {
      ADD_FAILURE() << "launch failed: " << strerror(errno);
      return ProbeReport();
    }
    // The id is read right after the launch, while the handle is surely valid.
    if (pid != nullptr) *pid = Platform_ProcessGetId(process.get());
    int32_t code = -1;
    ProbeReport report = ParseReport(OutputUntilExit(process.get(), output.get(), &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(report.complete);
    return report;
  }

  // temp_ is declared before the path members because they call temp_.File during construction,
  // and members are built in declaration order.
  TestTempDir temp_;
  std::string probeDirectory_ = temp_.File("dir with spaces");
  std::string probe_ = probeDirectory_ + "/launch probe";
  std::string elevator_ = temp_.File("fake-elevator");
  std::string elevatorRecord_ = temp_.File("elevator-arguments");
  std::string seatFile_ = temp_.File("seat0");
};

// ---- The plain route ------------------------------------------------------------------------

TEST_F(Launch, EchoWritesToAPipe) {
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  // The quoted field keeps its two spaces. echo joins fields with one space, so "hello  world
  // again" shows the quotes grouped one argument and no shell re-split it.
  ASSERT_TRUE(Platform_Execute("/bin/echo", "\"hello  world\" again", "", kPlatformExecuteAsInvoker, nullptr,
                               output.get(), nullptr, process.address()));
  EXPECT_GT(Platform_ProcessGetId(process.get()), 0);
  int32_t code = -1;
  EXPECT_EQ(OutputUntilExit(process.get(), output.get(), &code), "hello  world again\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Launch, CatThroughAnonymousPipes) {
  // Flags 0 make this a pipe the test writes into. Its other end becomes cat's standard input.
  ScopedPipe input(0);
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute("/bin/cat", "", "", kPlatformExecuteAsInvoker, input.get(), output.get(), nullptr,
                               process.address()));
  // The program's input end stays blocking: cat waits for data instead of failing with EAGAIN.
  Platform_SleepMS(20);
  int32_t written = 0;
  // 18 bytes: "line one\n" and "line two\n" are 9 each.
  ASSERT_TRUE(Platform_PipeWrite(input.get(), "line one\nline two\n", 18, &written));
  ASSERT_EQ(written, 18);
  // Closing the write end gives cat end of input, so it finishes and exits 0. Without it,
  // OutputUntilExit would time out.
  input.Close();
  int32_t code = -1;
  EXPECT_EQ(OutputUntilExit(process.get(), output.get(), &code), "line one\nline two\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Launch, CatThroughFifos) {
  // Both ends go by FIFO path instead of anonymous pipes. The launch must still wire them to cat's
  // standard input and output.
  ScopedPipe input(0, temp_.File("cat-in"));
  ScopedPipe output(kPlatformPipeInbound, temp_.File("cat-out"));
  ASSERT_TRUE(input.opened());
  ASSERT_TRUE(output.opened());
  ScopedProcess process;
  // A bare name: the launch has to find cat through the search path.
  ASSERT_TRUE(Platform_Execute("cat", "", "", kPlatformExecuteAsInvoker, input.get(), output.get(), nullptr,
                               process.address()));
  int32_t written = 0;
  ASSERT_TRUE(Platform_PipeWrite(input.get(), "through a fifo\n", 15, &written));
  std::string echoed;
  // Reads until all 15 bytes of "through a fifo\n" have come back, or the bound runs out.
  for (int step = 0; step < kWaitSteps && echoed.size() < 15; ++step) {
    echoed += ReadAvailable(output.get());
    if (echoed.size() < 15) Platform_SleepMS(1);
  }
  EXPECT_EQ(echoed, "through a fifo\n");
  // cat opened the input FIFO for itself: once this side closes it, cat reads to the end and stops.
  input.Close();
  int32_t code = -1;
  ASSERT_TRUE(WaitForExit(process.get(), &code));
  EXPECT_EQ(code, 0);
}

TEST_F(Launch, ExitCodes) {
  struct ExitCase {
    const char* program;
    const char* arguments;
    int32_t code;
  };
  // Codes from 0 to 255 come back as the program gave them. A program ended by a signal reports
  // the negated signal number, so a shell killing itself with 9 gives -9.
  const ExitCase cases[] = {
      {"/bin/true", "", 0},
      {"/bin/false", "", 1},
      {"/bin/sh", "-c \"exit 3\"", 3},
      {"/bin/sh", "-c \"exit 255\"", 255},
      {"/bin/sh", "-c \"kill -9 $$\"", -9},
      {"/bin/sh", "-c \"kill -15 $$\"", -15},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
    ScopedProcess process;
    ASSERT_TRUE(Platform_Execute(c.program, c.arguments, "", kPlatformExecuteAsInvoker, nullptr, nullptr, nullptr,
                                 process.address()));
    // The start value 12345 is no expected code, so an exit code that was never written is
    // noticed.
    int32_t code = 12345;
    ASSERT_TRUE(WaitForExit(process.get(), &code));
    EXPECT_EQ(code, c.code);
    // Collected once; asking again gives the same answer.
    EXPECT_TRUE(Platform_ProcessGetExitCode(process.get(), &code));
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(Launch, RunningUntilKilled) {
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute("/bin/sleep", "30", "", kPlatformExecuteAsInvoker, nullptr, nullptr, nullptr,
                               process.address()));
  int32_t code = 12345;
  EXPECT_TRUE(Platform_ProcessIsRunning(process.get()));
  EXPECT_TRUE(Platform_ProcessIsIdle(process.get()));
  EXPECT_FALSE(Platform_ProcessGetExitCode(process.get(), &code));
  EXPECT_EQ(code, 0) << "the code reads 0 while the program runs";
  // Kills by the id the core reports, so this also checks that the id is the real child.
  ASSERT_EQ(kill(Platform_ProcessGetId(process.get()), SIGKILL), 0);
  ASSERT_TRUE(WaitForExit(process.get(), &code));
  EXPECT_EQ(code, -9);
  EXPECT_FALSE(Platform_ProcessIsRunning(process.get()));
}

// A program that cannot be executed fails the launch with the exec error, on every route.
TEST_F(Launch, ProgramsThatCannotRunFail) {
  std::string plainFile = temp_.File("not executable");
  WriteWhole(plainFile, "#!/bin/sh\nexit 0\n");
  chmod(plainFile.c_str(), 0644);
  struct FailCase {
    std::string program;
    int error;
  };
  // A script with mode 0644 fails with EACCES although its content is valid. A directory also
  // gives EACCES. A missing path and a bare name found nowhere on the search path both give
  // ENOENT.
  const FailCase cases[] = {
      {temp_.File("missing program"), ENOENT},
      {plainFile, EACCES},
      {temp_.path(), EACCES},
      {"no-such-program-of-tarnwell", ENOENT},
  };
  struct RouteCase {
    const char* label;
    int32_t flags;
    PlatformIsElevatedFunction elevated;
    const char* route;
  };
  // Each route is reached by its flags together with the elevated answer. The last entry needs a
  // user at the console, which is seated below.
  const RouteCase routes[] = {
      {"plain", kPlatformExecuteAsInvoker, nullptr, "Platform_ExecuteNormal"},
      {"elevated", kPlatformExecuteElevated, AnswerNotElevated, "Platform_ExecuteElevated"},
      {"console user", 0, AnswerElevated, "Platform_ExecuteDowngrade"},
  };
  // The console user is the account with id 65534 when running as root, and otherwise the test's
  // own uid.
  SeatUser(geteuid() == 0 ? 65534 : getuid());
  for (const RouteCase& route : routes) {
    Platform_SetIsElevatedOverride(route.elevated);
    for (const FailCase& c : cases) {
      SCOPED_TRACE(std::string(route.label) + ": " + c.program);
      LogCapture log;
      ScopedProcess process;
      errno = 0;
      EXPECT_FALSE(Platform_Execute(c.program.c_str(), "x", "", route.flags, nullptr, nullptr, nullptr,
                                    process.address()));
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(process.get(), nullptr);
      // Each failure logs exactly one line that names the route's function and the program.
      EXPECT_EQ(log.Count(std::string(route.route) + " failed to execute (" + c.program + ")"), 1);
    }
  }
  EXPECT_FALSE(ElevatorRan()) << "the elevator is not asked for a program that cannot run";
}

TEST_F(Launch, WorkingDirectory) {
  std::string directory = temp_.File("work dir");
  std::filesystem::create_directories(directory);
  chmod(directory.c_str(), 0755);
  // With this variable set and no output pipe, the probe writes its report to the file instead.
  ScopedEnvironment report("TARNWELL_PROBE_REPORT", temp_.File("report").c_str());
  {
    LogCapture log;
    ScopedProcess process;
    ASSERT_TRUE(Platform_Execute(probe_.c_str(), "", directory.c_str(), kPlatformExecuteAsInvoker, nullptr, nullptr,
                                 nullptr, process.address()));
    int32_t code = -1;
    ASSERT_TRUE(WaitForExit(process.get(), &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ParseReport(ReadWhole(temp_.File("report"))).Value("cwd"), directory);
    // The plain route applies the folder, so it logs no warning. The elevated route, by contrast,
    // logs one in ThroughTheElevatorWithTheArgumentsUnchanged.
    EXPECT_EQ(log.Count("Working path is not respected"), 0);
  }
  // A folder that is not there fails the launch instead of running the program elsewhere.
  ScopedProcess process;
  errno = 0;
  EXPECT_FALSE(Platform_Execute(probe_.c_str(), "", temp_.File("gone").c_str(), kPlatformExecuteAsInvoker, nullptr,
                                nullptr, nullptr, process.address()));
  EXPECT_EQ(errno, ENOENT);
}

// Descriptors the core holds (pipes, files, the standard streams' other ends) stay out of a
// launched program: it sees its three standard streams and nothing else of ours.
TEST_F(Launch, ProgramsInheritOnlyTheirStandardStreams) {
  ScopedPipe unrelatedAnonymous(kPlatformPipeInbound);
  ScopedPipe unrelatedFifo(0, temp_.File("unrelated"));
  void* file = nullptr;
  ASSERT_TRUE(File_Create(&file));
  ASSERT_TRUE(File_Open(file, temp_.File("open file").c_str(), FILE_WRITE));
  ScopedPipe input(0);
  ScopedPipe errors(kPlatformPipeInbound);
  // Computed after the unrelated pipes are open. If any of them lacked close-on-exec it would land
  // in this set, and the check below would catch it.
  std::set<int> allowed = InheritableFromOutside();
  for (void* pipe : {unrelatedAnonymous.get(), unrelatedFifo.get(), input.get(), errors.get()}) {
    // The second native handle is the end this process keeps. It must be close-on-exec and must
    // not be among the descriptors a child may see.
    int own = Platform_PipeGetSecondNativeHandle(pipe);
    EXPECT_TRUE((fcntl(own, F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_EQ(allowed.count(own), 0u);
  }
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute(probe_.c_str(), "", "", kPlatformExecuteAsInvoker, input.get(), output.get(),
                               errors.get(), process.address()));
  int32_t code = -1;
  ProbeReport report = ParseReport(OutputUntilExit(process.get(), output.get(), &code));
  // The file is released only after the probe ended, so it was open during the launch.
  File_Release(&file);
  ASSERT_TRUE(report.complete);
  // Set equality: the probe sees no more and no fewer descriptors than 0 to 2 plus those handed
  // down from outside.
  EXPECT_EQ(report.DescriptorNumbers(), allowed);
  // The probe's descriptor 0 leads to the same pipe as the input pipe's other end, so the probe's
  // stdin reads what the test writes.
  EXPECT_EQ(report.descriptors[0], DescriptorTarget(Platform_PipeGetSecondNativeHandle(input.get())));
  EXPECT_EQ(report.descriptors[2], DescriptorTarget(Platform_PipeGetSecondNativeHandle(errors.get())));
}

// ---- Route selection ------------------------------------------------------------------------

TEST_F(Launch, RouteSelection) {
  enum class Route { kPlain, kConsoleUser, kElevated };
  const uid_t consoleUser = geteuid() == 0 ? 65534 : getuid();
  struct RouteCase {
    const char* label;
    bool elevated;
    int32_t flags;
    int64_t seatUser;  // -1: nobody at the console
    Route route;
  };
  // The route shows in the probe's standard output. Plain gives an anonymous "pipe:[" and the
  // elevator gives a "socket:[". The console-user route gives a FIFO path ending in "-1". Being
  // already elevated skips the elevator, and root or nobody at the console keeps the plain route.
  const RouteCase cases[] = {
      {"user, no flags", false, 0, consoleUser, Route::kPlain},
      {"user, as invoker", false, kPlatformExecuteAsInvoker, consoleUser, Route::kPlain},
      {"user, elevated", false, kPlatformExecuteElevated, consoleUser, Route::kElevated},
      {"user, hidden window", false, kPlatformExecuteHideWindow, -1, Route::kPlain},
      {"root, elevated", true, kPlatformExecuteElevated, consoleUser, Route::kPlain},
      {"root, as invoker", true, kPlatformExecuteAsInvoker, consoleUser, Route::kPlain},
      {"root, nobody at the console", true, 0, -1, Route::kPlain},
      {"root, root at the console", true, 0, 0, Route::kPlain},
      {"root, a user at the console", true, 0, consoleUser, Route::kConsoleUser},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Record and seat file are cleared each case, so a previous case cannot make the elevator look
    // run or leave a user seated.
    std::filesystem::remove(elevatorRecord_);
    std::filesystem::remove(seatFile_);
    if (c.seatUser >= 0) SeatUser(static_cast<uid_t>(c.seatUser));
    Platform_SetIsElevatedOverride(c.elevated ? AnswerElevated : AnswerNotElevated);
    ProbeReport report = RunProbe(c.flags);
    EXPECT_EQ(ElevatorRan(), c.route == Route::kElevated);
    const std::string& output = report.descriptors[1];
    switch (c.route) {
      case Route::kPlain:
        EXPECT_EQ(output.rfind("pipe:[", 0), 0u) << output;
        break;
      case Route::kElevated:
        EXPECT_EQ(output.rfind("socket:[", 0), 0u) << output;
        break;
      case Route::kConsoleUser:
        // "-1" marks the standard output FIFO in the names checked by ConsoleUserLaunch.
        EXPECT_NE(output.find("-1"), std::string::npos) << output;
        EXPECT_EQ(output.front(), '/') << "a FIFO by path: " << output;
        break;
    }
  }
}

// ---- Launching an opened program -------------------------------------------------------------

// On every route the program that runs is the file open on the descriptor, though its path leads
// to another program by then; the descriptor is never handed down.
TEST_F(Launch, FromADescriptorEveryRouteRunsTheOpenedFile) {
  enum class Route { kPlain, kConsoleUser, kElevated };
  const uid_t consoleUser = geteuid() == 0 ? 65534 : getuid();
  struct DescriptorCase {
    const char* label;
    bool elevated;
    int32_t flags;
    Route route;
  };
  const DescriptorCase cases[] = {
      {"plain", false, 0, Route::kPlain},
      {"as invoker", true, kPlatformExecuteAsInvoker, Route::kPlain},
      {"the user at the console", true, 0, Route::kConsoleUser},
      {"through the elevator", false, kPlatformExecuteElevated, Route::kElevated},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(elevatorRecord_);
    SeatUser(consoleUser);
    Platform_SetIsElevatedOverride(c.elevated ? AnswerElevated : AnswerNotElevated);
    // A fresh copy each case, because the previous case replaced this name with the script.
    std::string program = probeDirectory_ + "/opened probe";
    std::filesystem::remove(program);
    std::filesystem::copy_file(probe_, program);
    chmod(program.c_str(), 0755);
    int32_t descriptor = -1;
    char file[kPathMaxSize] = "";
    // The program is opened while the name still leads to the probe. The returned path must equal
    // the name given.
    ASSERT_TRUE(Platform_OpenProgram(program.c_str(), &descriptor, file, sizeof(file)));
    EXPECT_EQ(std::string(file), program);
    // Another program now has the name.
    WriteWhole(program + ".new", "#!/bin/sh\necho replaced\nexit 5\n");
    chmod((program + ".new").c_str(), 0755);
    // After the rename the name leads to a script that prints "replaced" and exits 5. Any launch
    // that went by path would give code 5 and an incomplete report.
    std::filesystem::rename(program + ".new", program);

    ScopedPipe output(kPlatformPipeInbound);
    ScopedProcess process;
    ASSERT_TRUE(Platform_ExecuteDescriptor(descriptor, program.c_str(), kTrickyArguments, "", c.flags, nullptr,
                                           output.get(), nullptr, process.address()));
    // Closed right after the launch returns. The running program no longer needs this descriptor.
    close(descriptor);
    int32_t code = -1;
    std::string text = OutputUntilExit(process.get(), output.get(), &code);
    ProbeReport report = ParseReport(text);
    ASSERT_TRUE(report.complete) << text;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ElevatorRan(), c.route == Route::kElevated);
    std::vector<std::string> arguments(report.argv.begin() + 1, report.argv.end());
    EXPECT_EQ(arguments, kTrickyFields);
    // Through the elevator, argv[0] is a /proc path to a descriptor of this test process. That
    // path is how the elevator reaches the opened file.
    if (c.route == Route::kElevated) {
      EXPECT_EQ(report.argv[0].rfind("/proc/" + std::to_string(getpid()) + "/fd/", 0), 0u) << report.argv[0];
    } else {
      EXPECT_EQ(report.argv[0], program);
    }
    if (c.route == Route::kConsoleUser) {
      EXPECT_EQ(report.Value("uid"), std::to_string(consoleUser));
    }
    // Even after the rename the opened file's link text still contains the old name. So no
    // descriptor of the probe may lead to it, which shows the descriptor was not handed down.
    for (const auto& [number, target] : report.descriptors) {
      EXPECT_EQ(target.find("opened probe"), std::string::npos) << "descriptor " << number << " leads to the program";
    }
  }
}

TEST_F(Launch, ProgramDescriptors) {
  ScopedProcess process;
  errno = 0;
  EXPECT_FALSE(Platform_ExecuteDescriptor(-1, "/bin/true", "", "", 0, nullptr, nullptr, nullptr, process.address()));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(process.get(), nullptr);

  // A bare name is looked up in $PATH, as the launch looks it up.
  ScopedEnvironment path("PATH", (temp_.path() + ":/usr/bin:/bin").c_str());
  WriteWhole(temp_.File("tarnwell-found"), "#!/bin/sh\nexit 4\n");
  chmod(temp_.File("tarnwell-found").c_str(), 0755);
  int32_t descriptor = -1;
  char file[kPathMaxSize] = "";
  // Found through PATH, with the full path returned. The launch below then runs the script from
  // the descriptor, and the script's exit code of 4 proves it.
  ASSERT_TRUE(Platform_OpenProgram("tarnwell-found", &descriptor, file, sizeof(file)));
  EXPECT_EQ(std::string(file), temp_.File("tarnwell-found"));
  ASSERT_TRUE(Platform_ExecuteDescriptor(descriptor, "tarnwell-found", "", "", 0, nullptr, nullptr, nullptr,
                                         process.address()));
  close(descriptor);
  int32_t code = -1;
  ASSERT_TRUE(WaitForExit(process.get(), &code));
  EXPECT_EQ(code, 4) << "a script runs from its descriptor too";

  errno = 0;
  EXPECT_FALSE(Platform_OpenProgram(temp_.File("missing").c_str(), &descriptor, file, sizeof(file)));
  EXPECT_EQ(errno, ENOENT);
  // A failed open sets the descriptor back to -1, even though it still held the earlier, closed
  // number.
  EXPECT_EQ(descriptor, -1);
}

// ---- The console-user route -----------------------------------------------------------------

// As root the program runs as nobody; another user stands in for root through the test answer and
// is its own console user, so nothing is dropped but everything else is the same.
class ConsoleUserLaunch : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    // Without root, the elevated answer makes the core take the console-user route. The seated
    // user is the test's own account, so no identity is dropped.
    if (geteuid() != 0) Platform_SetIsElevatedOverride(AnswerElevated);
    SeatUser(user_.userId);
    std::filesystem::create_directories(runtime_);
  }

  // Built before SetUp runs, so SetUp can seat this user.
  AccountInfo user_ = Account(geteuid() == 0 ? 65534 : getuid());
  std::string runtime_ = temp_.File("runtime");
  // HOME points to a folder that is not the user's, so the probe's HOME must come from the account
  // record and not from inheritance.
  ScopedEnvironment home_{"HOME", temp_.File("not the user's home").c_str()};
  // Without root, the FIFOs are made under this folder, as checked below.
  ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

TEST_F(ConsoleUserLaunch, RunsAsTheUserWithTheArgumentsUnchanged) {
  ScopedPipe errors(kPlatformPipeInbound);
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute(probe_.c_str(), kTrickyArguments, "", 0, nullptr, output.get(), errors.get(),
                               process.address()));
  // The FIFO paths exist only once the launch has made them.
  std::string outputFifo = output.Path();
  std::string errorFifo = errors.Path();
  int32_t code = -1;
  ProbeReport report = ParseReport(OutputUntilExit(process.get(), output.get(), &code));
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report.argv, WithProgram(probe_, kTrickyFields));
  EXPECT_EQ(report.Value("uid"), std::to_string(user_.userId));
  EXPECT_EQ(report.Value("euid"), std::to_string(user_.userId));
  EXPECT_EQ(report.Value("gid"), std::to_string(user_.groupId));
  EXPECT_EQ(report.Value("HOME"), user_.home);
  EXPECT_EQ(report.Value("USER"), user_.name);
  EXPECT_EQ(report.Value("LOGNAME"), user_.name);
  std::string userRuntime = "/run/user/" + std::to_string(user_.userId);
  // The probe gets /run/user/<uid> when that folder exists and no value otherwise, never the
  // XDG_RUNTIME_DIR this test set.
  EXPECT_EQ(report.Value("XDG_RUNTIME_DIR"), std::filesystem::is_directory(userRuntime) ? userRuntime : "(unset)");
  if (geteuid() == 0) {
    EXPECT_EQ(report.Value("groups"), "65534") << "the groups are nobody's alone";
  }

  // The standard streams are FIFOs named after the executable, a GUID and the stream, owned by the user.
  EXPECT_EQ(report.descriptors[1], outputFifo);
  EXPECT_EQ(report.descriptors[2], errorFifo);
  std::string fifoName = std::filesystem::path(outputFifo).filename().string();
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(fifoName.rfind(executable + "-", 0), 0u) << fifoName;
  // The length is the executable name, a dash, 32 characters and "-1". For an executable named
  // "tests" that is 5 + 1 + 32 + 2 = 40.
  EXPECT_EQ(fifoName.size(), executable.size() + 1 + 32 + 2) << fifoName;
  EXPECT_EQ(fifoName.substr(fifoName.size() - 2), "-1");
  // The error FIFO's path differs from the output FIFO's only in its last character, the stream's
  // number.
  EXPECT_EQ(errorFifo.substr(0, errorFifo.size() - 1), outputFifo.substr(0, outputFifo.size() - 1));
  struct stat status;
  // lstat checks the FIFO entry itself. Its owner must be the user the program runs as.
  ASSERT_EQ(lstat(outputFifo.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user_.userId);
  if (geteuid() != 0) {
    EXPECT_EQ(outputFifo.rfind(runtime_ + "/", 0), 0u) << "the user's temporary folder";
  }

  // Closing each pipe also removes its FIFO from the folder.
  output.Close();
  errors.Close();
  EXPECT_FALSE(std::filesystem::exists(outputFifo));
  EXPECT_FALSE(std::filesystem::exists(errorFifo));
}

TEST_F(ConsoleUserLaunch, CatThroughTheUsersFifos) {
  ScopedPipe input(0);
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute("/bin/cat", "", "", 0, input.get(), output.get(), nullptr, process.address()));
  std::string inputFifo = input.Path();
  // The input FIFO's name ends in "-0", following the same naming as the output FIFO's "-1".
  EXPECT_EQ(inputFifo.substr(inputFifo.size() - 2), "-0");
  int32_t written = 0;
  ASSERT_TRUE(Platform_PipeWrite(input.get(), "as the user\n", 12, &written));
  ASSERT_EQ(written, 12);
  // Closing our side of the input FIFO leaves cat without a writer: it reads to the end and stops.
  input.Close();
  int32_t code = -1;
  EXPECT_EQ(OutputUntilExit(process.get(), output.get(), &code), "as the user\n");
  EXPECT_EQ(code, 0);
}

TEST_F(ConsoleUserLaunch, WithoutPipesAndInAFolder) {
  std::string directory = temp_.File("user dir");
  std::filesystem::create_directories(directory);
  // Mode 0777 lets the user the probe runs as write its report into this folder.
  chmod(directory.c_str(), 0777);
  std::string reportFile = directory + "/report";
  ScopedEnvironment report("TARNWELL_PROBE_REPORT", reportFile.c_str());
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute(probe_.c_str(), kTrickyArguments, directory.c_str(), 0, nullptr, nullptr, nullptr,
                               process.address()));
  int32_t code = -1;
  ASSERT_TRUE(WaitForExit(process.get(), &code));
  EXPECT_EQ(code, 0);
  ProbeReport parsed = ParseReport(ReadWhole(reportFile));
  EXPECT_EQ(parsed.argv, WithProgram(probe_, kTrickyFields));
  EXPECT_EQ(parsed.Value("uid"), std::to_string(user_.userId));
  EXPECT_EQ(parsed.Value("cwd"), directory);
}

TEST_F(ConsoleUserLaunch, AUserWithoutAnAccountFails) {
  // A uid no account has. The launch fails and logs the lookup failure exactly once.
  SeatUser(4000000000u);
  LogCapture log;
  ScopedProcess process;
  EXPECT_FALSE(Platform_Execute(probe_.c_str(), "", "", 0, nullptr, nullptr, nullptr, process.address()));
  EXPECT_EQ(log.Count("Platform_ExecuteDowngrade failed to retrieve the user currently logged into the system"), 1);
}

// ---- The elevated route ---------------------------------------------------------------------

class ElevatedLaunch : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    // The not-elevated answer makes kPlatformExecuteElevated go through the fake elevator.
    Platform_SetIsElevatedOverride(AnswerNotElevated);
  }
};

TEST_F(ElevatedLaunch, ThroughTheElevatorWithTheArgumentsUnchanged) {
  ScopedPipe errors(kPlatformPipeInbound);
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  LogCapture log;
  ASSERT_TRUE(Platform_Execute(probe_.c_str(), kTrickyArguments, temp_.path().c_str(), kPlatformExecuteElevated,
                               nullptr, output.get(), errors.get(), process.address()));
  // This route does not apply the working folder. The core logs that once, and the launch still
  // succeeds.
  EXPECT_EQ(log.Count("Working path is not respected for this platform"), 1);
  int32_t reportedId = Platform_ProcessGetId(process.get());
  int32_t code = -1;
  ProbeReport report = ParseReport(OutputUntilExit(process.get(), output.get(), &code));
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report.argv, WithProgram(probe_, kTrickyFields));
  // The core takes the id from the elevator's first output line. The shell printed it with echo $$
  // before exec, and exec keeps the id, so it matches the probe's own pid.
  EXPECT_EQ(report.Value("pid"), std::to_string(reportedId)) << "the first line is the program's own id";

  // The fake elevator records one argument per line. It is given "sh -c", the script that prints
  // the shell's id and execs the rest, "sh" as $0, then the program and each field as $@.
  std::vector<std::string> elevatorArguments = {"/bin/sh", "-c", "echo $$; exec \"$@\"", "sh", probe_};
  elevatorArguments.insert(elevatorArguments.end(), kTrickyFields.begin(), kTrickyFields.end());
  std::string expected;
  for (const std::string& argument : elevatorArguments) expected += argument + "\n";
  EXPECT_EQ(ReadWhole(elevatorRecord_), expected);

  // Input and output share the one stream; errors go to the error pipe; nothing else is inherited.
  EXPECT_EQ(report.descriptors[0], report.descriptors[1]);
  // A "socket:[" link: input and output are one two-way stream, not a pair of pipes.
  EXPECT_EQ(report.descriptors[1].rfind("socket:[", 0), 0u);
  EXPECT_EQ(report.descriptors[2], DescriptorTarget(Platform_PipeGetSecondNativeHandle(errors.get())));
  EXPECT_EQ(report.DescriptorNumbers(), InheritableFromOutside());
}

TEST_F(ElevatedLaunch, CatEchoesThroughTheSharedStream) {
  ScopedPipe input(0);
  ScopedPipe output(kPlatformPipeInbound);
  ScopedProcess process;
  ASSERT_TRUE(Platform_Execute("/bin/cat", "", "", kPlatformExecuteElevated, input.get(), output.get(), nullptr,
                               process.address()));
  int32_t written = 0;
  ASSERT_TRUE(Platform_PipeWrite(input.get(), "ping\n", 5, &written));
  ASSERT_EQ(written, 5);
  std::string echoed;
  for (int step = 0; step < kWaitSteps && echoed.size() < 5; ++step) {
    echoed += ReadAvailable(output.get());
    if (echoed.size() < 5) Platform_SleepMS(1);
  }
  EXPECT_EQ(echoed, "ping\n");
  // The shared stream stays open, so cat does not see end of input and keeps running until it is
  // killed.
  EXPECT_TRUE(Platform_ProcessIsRunning(process.get()));
  ASSERT_EQ(kill(Platform_ProcessGetId(process.get()), SIGKILL), 0);
  int32_t code = 0;
  ASSERT_TRUE(WaitForExit(process.get(), &code));
  EXPECT_EQ(code, -9);
}

TEST_F(ElevatedLaunch, AMissingElevatorFails) {
  PrivilegedTask_SetElevatorPath(temp_.File("no elevator").c_str());
  LogCapture log;
  ScopedProcess process;
  errno = 0;
  EXPECT_FALSE(Platform_Execute("/bin/true", "", "", kPlatformExecuteElevated, nullptr, nullptr, nullptr,
                                process.address()));
  // A missing elevator gives ENOENT, no process handle, and exactly one log line.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(process.get(), nullptr);
  EXPECT_EQ(log.Count("Platform_ExecuteElevated failed to execute (/bin/true) [LE: 100002]"), 1);
}

// ---- Privileged task ------------------------------------------------------------------------

class PrivilegedTaskTest : public Launch {
 protected:
  // Replaces the fake elevator's body. The task reads the elevator's first output line as the id
  // of the started program.
  void UseElevator(const std::string& script) {
    WriteWhole(elevator_, "#!/bin/sh\n" + script + "\n");
    chmod(elevator_.c_str(), 0755);
  }
};

TEST_F(PrivilegedTaskTest, FirstLineIsTheProcessId) {
  UseElevator("echo 1234; echo after");
  void* task = nullptr;
  ASSERT_TRUE(PrivilegedTask_Create(&task));
  // Pre-filled so the test can see that GetInstanceId wrote an empty string.
  char id[40] = "unchanged";
  ASSERT_TRUE(PrivilegedTask_GetInstanceId(task, id, sizeof(id)));
  EXPECT_STREQ(id, "");
  ASSERT_TRUE(PrivilegedTask_SetLaunchPath(task, "/bin/true"));
  ASSERT_TRUE(PrivilegedTask_Launch(task));
  // 1234 is what the elevator script printed first, and the task takes it as the id.
  EXPECT_EQ(PrivilegedTask_GetPID(task), 1234);
  int stream = PrivilegedTask_GetFile(task);
  ASSERT_GE(stream, 0);
  char rest[16] = "";
  // Exactly "after\n" follows, so the task consumed only the id's line.
  ASSERT_EQ(read(stream, rest, 6), 6) << "the line after the id stays in the stream";
  EXPECT_EQ(std::string(rest, 6), "after\n");
  int32_t code = -1;
  for (int step = 0; step < kWaitSteps && PrivilegedTask_IsRunning(task); ++step) Platform_SleepMS(1);
  EXPECT_TRUE(PrivilegedTask_GetExitCode(task, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(PrivilegedTask_GetErrorCode(task, &code));
  EXPECT_EQ(code, 0);
  // Release returns 0 and clears the caller's pointer.
  EXPECT_EQ(PrivilegedTask_Release(&task), 0);
  EXPECT_EQ(task, nullptr);
}

TEST_F(PrivilegedTaskTest, LaunchFailures) {
  struct FailureCase {
    const char* label;
    const char* script;  // null: no launch path
    int32_t errorCode;
  };
  // Without a launch path, Launch fails before the elevator runs. Output that lacks a line feed
  // counts as no process id, and so does an elevator that printed nothing and exited 126.
  const FailureCase cases[] = {
      {"no launch path", nullptr, kPrivilegedTaskErrorNoLaunchPath},
      {"no line feed", "printf 1234", kPrivilegedTaskErrorNoProcessId},
      {"nothing printed (the user cancelled)", "exit 126", kPrivilegedTaskErrorNoProcessId},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* task = nullptr;
    ASSERT_TRUE(PrivilegedTask_Create(&task));
    if (c.script != nullptr) {
      UseElevator(c.script);
      // The return value is not checked. Only the launch's failure and its error code are
      // compared.
      PrivilegedTask_SetLaunchPath(task, "/bin/true");
    }
    EXPECT_FALSE(PrivilegedTask_Launch(task));
    int32_t code = 0;
    EXPECT_TRUE(PrivilegedTask_GetErrorCode(task, &code));
    EXPECT_EQ(code, c.errorCode);
    PrivilegedTask_Delete(&task);
  }
}

TEST(PrivilegedTaskDeathTest, HandleChecks) {
  TestCore_Init();
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, 0));
  EXPECT_DEATH(PrivilegedTask_Launch(nullptr), "Pointer is NULL");
  // A pipe handle passed where a task is expected aborts with a class mismatch message that shows
  // both tags.
  EXPECT_DEATH(PrivilegedTask_GetPID(pipe), "Class mismatch pointer \\(0x.*: expected 0x9e5f7c03 but was 0x309a40cd\\)");
  Platform_PipeClose(&pipe);
}

// ---- Opening paths and URLs -----------------------------------------------------------------

class ShellOpen : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    // The opener writes its arguments to a ".part" file, then renames it. Opened() only sees the
    // record once it is complete.
    WriteWhole(opener_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_ + ".part'\nmv '" + record_ + ".part' '" +
                            record_ + "'\n");
    chmod(opener_.c_str(), 0755);
    Platform_SetShellOpenProgram(opener_.c_str());
  }
  void TearDown() override {
    Platform_SetShellOpenProgram(nullptr);
    Launch::TearDown();
  }
  // Waits for the record, reads it, then removes it, so the next case waits for its own fresh
  // record.
  std::string Opened() {
    for (int step = 0; step < kWaitSteps && !std::filesystem::exists(record_); ++step) Platform_SleepMS(1);
    std::string text = ReadWhole(record_);
    std::filesystem::remove(record_);
    return text;
  }

  std::string opener_ = temp_.File("fake opener");
  std::string record_ = temp_.File("opened");
  std::string home_ = temp_.File("home");
  // HOME is fixed so that "~/" expands to a known folder.
  ScopedEnvironment homeVariable_{"HOME", home_.c_str()};
};

// The opener gets the path or URL as one argument, URLs exactly as written.
TEST_F(ShellOpen, HandsOverOneArgument) {
  struct OpenCase {
    std::string path;
    std::string opened;
  };
  // URLs arrive exactly as written, including "//", spaces, "$(…)" and backquotes. Only a leading
  // "~/" is replaced by HOME, while "$(id -un)" in the path stays literal, and quotes inside a
  // path are kept.
  const OpenCase cases[] = {
      {"https://x/y", "https://x/y"},
      {"https://example.test//a b?q=$(id -un)&r=`id`", "https://example.test//a b?q=$(id -un)&r=`id`"},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
      {"~/dir with spaces/$(id -un).txt", home_ + "/dir with spaces/$(id -un).txt"},
      {"/tmp/it's \"quoted\".txt", "/tmp/it's \"quoted\".txt"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(Platform_ShellOpen(c.path.c_str(), ""));
    EXPECT_EQ(Opened(), c.opened + "\n");
  }
}

TEST_F(ShellOpen, WithArgumentsStartsTheProgram) {
  std::string reportFile = temp_.File("report");
  ScopedEnvironment report("TARNWELL_PROBE_REPORT", reportFile.c_str());
  // With arguments the path itself is started as the program, and its arguments split into
  // kTrickyFields.
  ASSERT_TRUE(Platform_ShellOpen(probe_.c_str(), kTrickyArguments));
  ASSERT_TRUE(WaitForFile(reportFile, "end\n"));
  EXPECT_EQ(ParseReport(ReadWhole(reportFile)).argv, WithProgram(probe_, kTrickyFields));
  EXPECT_FALSE(std::filesystem::exists(record_)) << "the opener is not involved";
}

// Whether processId still is a child of this process (running, or ended and not collected).
bool IsOwnChild(int processId) {
  // The stat line is read fresh each call. An empty or unreadable read has no ')' and gives false.
  std::string stat = ReadWhole("/proc/" + std::to_string(processId) + "/stat");
  // The name in parentheses may hold spaces or ')', so the last ')' marks its end. Next come the
  // state letter and the parent's id.
  size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return false;
  char state = 0;
  int parent = 0;
  if (sscanf(stat.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2) return false;
  return parent == getpid();
}

// Nobody follows what an open starts, so it is collected once it ended: no zombie stays behind.
TEST_F(ShellOpen, LeavesNoZombieBehind) {
  std::string started = temp_.File("started");
  std::string opener = temp_.File("pid opener");
  // Each start appends its shell's id to the file. The number of lines counts how many programs
  // ran.
  WriteWhole(opener, "#!/bin/sh\necho $$ >> '" + started + "'\n");
  chmod(opener.c_str(), 0755);
  Platform_SetShellOpenProgram(opener.c_str());
  struct OpenCase {
    const char* label;
    const char* arguments;  // with arguments the path itself is the program started
  };
  // Without arguments the URL goes to the opener. With arguments the opener script is itself the
  // program started, so both cases append to the same file.
  constexpr OpenCase kCases[] = {{"through the opener", ""}, {"a program with arguments", "one two"}};
  constexpr int kOpens = 10;
  for (const OpenCase& c : kCases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(started);
    // Index 0 tests for an empty argument string.
    const char* path = c.arguments[0] != 0 ? opener.c_str() : "https://x/y";
    for (int open = 0; open < kOpens; ++open) ASSERT_TRUE(Platform_ShellOpen(path, c.arguments));
    std::vector<int> processIds;
    // Re-reads the whole file each step until every one of the 10 ids is there.
    for (int step = 0; step < kWaitSteps && processIds.size() < kOpens; ++step) {
      std::istringstream lines(ReadWhole(started));
      processIds.clear();
      for (int processId = 0; lines >> processId;) processIds.push_back(processId);
      if (processIds.size() < kOpens) Platform_SleepMS(1);
    }
    ASSERT_EQ(processIds.size(), static_cast<size_t>(kOpens));
    for (int processId : processIds) {
      bool collected = false;
      // Polls until the id no longer has this process as parent. The process must have been
      // collected, not left as a zombie of ours.
      for (int step = 0; step < kWaitSteps && !(collected = !IsOwnChild(processId)); ++step) Platform_SleepMS(1);
      EXPECT_TRUE(collected) << "process " << processId << " was never collected";
    }
  }
}

TEST_F(ShellOpen, AMissingOpenerFails) {
  Platform_SetShellOpenProgram(temp_.File("no opener").c_str());
  errno = 0;
  // Null arguments are accepted here. The missing opener gives ENOENT.
  EXPECT_FALSE(Platform_ShellOpen("https://x/y", nullptr));
  EXPECT_EQ(errno, ENOENT);
}

// ---- Other services -------------------------------------------------------------------------

std::vector<std::string>* g_rebootSteps = nullptr;
// The lambdas below capture nothing, so they reach the step record and the answer through these
// globals.
int32_t g_rebootAnswer = 0;

TEST(PlatformReboot, SyncsBeforeRebooting) {
  TestCore_Init();
  std::vector<std::string> steps;
  g_rebootSteps = &steps;
  // Designated initialisers fill the sync and reboot actions. The reboot action's return value is
  // what Platform_Reboot judges.
  const PlatformRebootActions recording = {
      .Sync = [] { g_rebootSteps->push_back("sync"); },
      .Reboot =
          [] {
            g_rebootSteps->push_back("reboot");
            return g_rebootAnswer;
          },
  };
  ASSERT_TRUE(Platform_SetRebootActions(&recording));
  g_rebootAnswer = 0;
  // An answer of 0 gives true and -1 gives false. The recorded steps show each call syncs before
  // it reboots.
  EXPECT_TRUE(Platform_Reboot());
  g_rebootAnswer = -1;
  EXPECT_FALSE(Platform_Reboot());
  // Restores the core's own actions before the globals are cleared.
  Platform_SetRebootActions(nullptr);
  g_rebootSteps = nullptr;
  EXPECT_EQ(steps, (std::vector<std::string>{"sync", "reboot", "sync", "reboot"}));
}

TEST(PlatformLaunchServices, FixedAnswers) {
  TestCore_Init();
  // On this platform, enabling this privilege reports success.
  EXPECT_TRUE(Platform_EnablePrivilege("SeShutdownPrivilege"));
}

TEST(CommandLineToMutableArray, Fields) {
  TestCore_Init();
  struct FieldCase {
    const char* commandLine;
    bool result;
    std::vector<std::string> fields;
  };
  // Fields are appended after whatever the array already holds. Empty quotes give no field, and
  // quotes inside a word stay as written. An empty or all-blank line returns false and appends
  // nothing.
  const FieldCase cases[] = {
      {"a \"b c\" '' d", true, {"a", "b c", "d"}},
      {"--name=\"x y\" plain", true, {"--name=\"x y\"", "plain"}},
      {"", false, {}},
      {"   ", false, {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // "kept" must stay first, showing the call appends instead of replacing.
    std::vector<std::string> array = {"kept"};
    EXPECT_EQ(CommandLineToMutableArray(c.commandLine, &array), c.result);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(array, expected);
  }
}

TEST(PlatformLaunchDeathTest, MisuseAborts) {
  TestCore_Init();
  void* process = nullptr;
  // Each null pointer argument aborts with the same message.
  EXPECT_DEATH(Platform_Execute(nullptr, "", "", 0, nullptr, nullptr, nullptr, &process), "Pointer is NULL");
  EXPECT_DEATH(Platform_Execute("/bin/true", nullptr, "", 0, nullptr, nullptr, nullptr, &process), "Pointer is NULL");
  EXPECT_DEATH(Platform_Execute("/bin/true", "", nullptr, 0, nullptr, nullptr, nullptr, &process), "Pointer is NULL");
  EXPECT_DEATH(Platform_Execute("/bin/true", "", "", 0, nullptr, nullptr, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_ShellOpen(nullptr, ""), "Pointer is NULL");
  EXPECT_DEATH(Platform_ProcessDelete(nullptr), "Pointer is NULL");
  // A pointer to a null handle also aborts, not only a null pointer.
  EXPECT_DEATH(Platform_ProcessDelete(&process), "Pointer is NULL");
  EXPECT_DEATH(CommandLineToMutableArray(nullptr, nullptr), "Pointer is NULL");
  ASSERT_TRUE(Platform_Execute("/bin/true", "", "", kPlatformExecuteAsInvoker, nullptr, nullptr, nullptr, &process));
  EXPECT_DEATH(Platform_ProcessGetExitCode(process, nullptr), "Pointer is NULL");
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, 0));
  // A pipe handle given where a process is expected aborts with a class mismatch.
  EXPECT_DEATH(Platform_ProcessIsRunning(pipe), "Class mismatch pointer \\(0x.*: expected 0x574a8ebc");
  Platform_PipeClose(&pipe);
  int32_t code = -1;
  // /bin/true is waited for before deleting. ProcessDelete then clears the caller's pointer.
  ASSERT_TRUE(WaitForExit(process, &code));
  Platform_ProcessDelete(&process);
  EXPECT_EQ(process, nullptr);
}

}  // namespace
