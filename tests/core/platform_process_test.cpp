// Tests of the process queries: this process and children found by id, by executable pattern and by
// a socket they hold, listed with their paths, names and parents; processes that end between the
// listing and the reading; ending processes; window lookups on a private X server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-process.h"
#include "core/linux/platform.h"
#include "core/pipe.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;

// At 1 ms per step, a wait gives up after about ten seconds.
constexpr int kWaitSteps = 10000;

// A program started for a test (plain fork and exec, no shell), with its input and output on
// pipes; ended and collected by the destructor.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, bool silenceErrors = false) {
    int input[2];
    int output[2];
    // If a pipe cannot be made, pid_ stays -1, and both the destructor and Collect skip the
    // process.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // dup2 clears close-on-exec on descriptors 0 and 1, so only these copies of the pipes
      // survive the exec.
      dup2(input[0], 0);
      dup2(output[1], 1);
      if (silenceErrors) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      std::vector<char*> argv;
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // If exec fails, the child exits at once with 127, without running the test process's exit
      // handlers.
      _exit(127);
    }
    // The parent closes the child's ends, so reads see end-of-file once the child exits.
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~Program() {
    CloseInput();
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      // The child is killed and collected, so no zombie and no running copy outlives the test.
      kill(pid_, SIGKILL);
      Collect();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The first line of output, waiting at most ten seconds; empty when none came.
  std::string ReadLine() {
    std::string line;
    // A thousand polls of 10 ms each allow about ten seconds. A read that fails or hits
    // end-of-file ends the loop with what was read so far.
    for (int step = 0; step < 1000; ++step) {
      struct pollfd ready = {output_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char byte = 0;
      if (read(output_, &byte, 1) != 1) break;
      if (byte == '\n') return line;
      line += byte;
    }
    return line;
  }
  // Waits for the end; the raw status.
  int Collect() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    // pid_ is cleared so that the destructor never signals an id that may belong to another
    // process by then.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

std::vector<PlatformFindStruct> AllProcesses() {
  std::vector<PlatformFindStruct> records;
  PlatformFindStruct record;
  void* state = nullptr;
  // When the listing cannot start, the result is empty and there is no state to close.
  if (!Platform_ProcessFindFirst(&record, &state)) return records;
  do {
    records.push_back(record);
  } while (Platform_ProcessFindNext(state, &record));
  Platform_ProcessFindClose(&state);
  return records;
}

// The pointer returned points into the vector and stays valid only while the vector lives.
const PlatformFindStruct* FindRecord(const std::vector<PlatformFindStruct>& records, int32_t processId) {
  for (const PlatformFindStruct& record : records) {
    if (record.Id == processId) return &record;
  }
  return nullptr;
}

class ProcessQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // A program with a long mixed-case name, so matching without case and the short name's cut
    // show.
    std::filesystem::copy_file("/bin/sleep", program_);
    // The copied program is made executable.
    chmod(program_.c_str(), 0755);
  }

  TestTempDir temp_;
  // The name carries this test process's id: the fixture's tests run side by side in processes of
  // their own, and a search by name alone must find only this test's child.
  std::string suffix_ = "-" + std::to_string(getpid());
  // Members are set up in declaration order, so temp_ and suffix_ already exist when this path is
  // built.
  std::string program_ = temp_.File("Tarnwell-Query-Child" + suffix_);
};

TEST_F(ProcessQueries, ThisProcess) {
  void* self = nullptr;
  ASSERT_TRUE(Platform_ProcessGetById(getpid(), &self));
  EXPECT_EQ(Platform_ProcessGetId(self), getpid());
  EXPECT_TRUE(Platform_ProcessIsRunning(self));
  Platform_ProcessDelete(&self);
  EXPECT_EQ(self, nullptr);

  char path[kPlatformProcessPathSize] = "";
  ASSERT_TRUE(Platform_ProcessGetPathById(getpid(), path, sizeof(path)));
  // The path must equal the target of /proc/self/exe.
  EXPECT_EQ(std::string(path), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(Platform_GetParentProcessId(getpid()), getppid());
  // A process is its own responsible process.
  EXPECT_EQ(Platform_GetResponsibleProcessId(getpid()), getpid());

  std::vector<PlatformFindStruct> records = AllProcesses();
  const PlatformFindStruct* own = FindRecord(records, getpid());
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own->Name, path);
  EXPECT_EQ(own->ParentId, getppid());
  // The listing names this binary core_tests. substr(0, 13) leaves all 10 of its characters.
  EXPECT_EQ(std::string(own->ShortName), std::string("core_tests").substr(0, 13));
}

TEST_F(ProcessQueries, AChildByIdPatternAndListing) {
  void* launched = nullptr;
  // The child is a copy of sleep run with argument "30", so it lasts long enough for every query
  // below.
  ASSERT_TRUE(Platform_Execute(program_.c_str(), "30", "", 0, nullptr, nullptr, nullptr, &launched));
  int32_t child = Platform_ProcessGetId(launched);

  void* found = nullptr;
  ASSERT_TRUE(Platform_ProcessGetById(child, &found));
  EXPECT_EQ(Platform_ProcessGetId(found), child);
  EXPECT_TRUE(Platform_ProcessIsRunning(found));
  Platform_ProcessDelete(&found);

  char path[kPlatformProcessPathSize] = "";
  ASSERT_TRUE(Platform_ProcessGetPathById(child, path, sizeof(path)));
  EXPECT_EQ(std::string(path), program_);
  EXPECT_EQ(Platform_GetParentProcessId(child), getpid());

  struct PatternCase {
    std::string label;
    std::string pattern;
    bool found;
  };
  std::string upperPath = program_;
  for (char& c : upperPath) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const PatternCase cases[] = {
      {"the file name between two '*', other case", "*tarnwell-query-child" + suffix_ + "*", true},
      {"the file name alone (the whole path does not match it)", "TARNWELL-query-CHILD" + suffix_, true},
      {"the whole path, other case", upperPath, true},
      {"the folder and a wildcard", temp_.path() + "/Tarnwell-*", true},
      {"nothing like it", "*no-such-program-anywhere*", false},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.label);
    int32_t processId = 0;
    EXPECT_EQ(Platform_FindProcess(c.pattern.c_str(), &processId), c.found);
    // A search that fails sets the id to -1.
    EXPECT_EQ(processId, c.found ? child : -1);
  }

  std::vector<PlatformFindStruct> records = AllProcesses();
  const PlatformFindStruct* record = FindRecord(records, child);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->Name), program_);
  EXPECT_STREQ(record->ShortName, "Tarnwell-Quer") << "the kernel's 15 characters, cut to 13";
  EXPECT_EQ(record->ParentId, getpid());
  EXPECT_EQ(record->Size, 0u) << "the rest of the record is cleared";

  ASSERT_TRUE(Platform_ProcessTerminateById(child));
  int32_t code = 0;
  // The loop polls once per millisecond until the exit code is known. A process ended by a signal
  // reports the negative signal number.
  for (int step = 0; step < kWaitSteps && !Platform_ProcessGetExitCode(launched, &code); ++step) Platform_SleepMS(1);
  EXPECT_EQ(code, -SIGTERM);
  Platform_ProcessDelete(&launched);

  ASSERT_TRUE(Platform_Execute(program_.c_str(), "30", "", 0, nullptr, nullptr, nullptr, &launched));
  ASSERT_TRUE(Platform_ProcessForceTerminateById(Platform_ProcessGetId(launched), true));
  for (int step = 0; step < kWaitSteps && !Platform_ProcessGetExitCode(launched, &code); ++step) Platform_SleepMS(1);
  EXPECT_EQ(code, -SIGKILL);
  Platform_ProcessDelete(&launched);
}

// A process listed by the enumeration that ends before its turn is skipped; the others still come.
TEST_F(ProcessQueries, AProcessThatEndsAfterTheListingIsSkipped) {
  Program ending({program_, "30"});
  Program staying({program_, "30"});
  PlatformFindStruct record;
  void* state = nullptr;
  // The listing is taken first. Then one child is killed and collected, so it is gone before
  // FindNext reaches it.
  ASSERT_TRUE(Platform_ProcessFindFirst(&record, &state));
  pid_t ended = ending.pid();
  kill(ended, SIGKILL);
  // Collecting the child removes its zombie, which could otherwise still be listed.
  ending.Collect();
  std::vector<int32_t> seen = {record.Id};
  while (Platform_ProcessFindNext(state, &record)) seen.push_back(record.Id);
  Platform_ProcessFindClose(&state);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), ended), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), staying.pid()), 1);
  // An id of -1 would mean a record that was only partly filled.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0) << "no half-filled record";

  // The ended process answers as gone everywhere.
  void* handle = reinterpret_cast<void*>(1);
  // The handle starts out non-null to show that a failed lookup clears it.
  EXPECT_FALSE(Platform_ProcessGetById(ended, &handle));
  EXPECT_EQ(handle, nullptr);
  // The buffer starts out filled to show that a failed lookup empties it.
  char path[64] = "unchanged";
  EXPECT_FALSE(Platform_ProcessGetPathById(ended, path, sizeof(path)));
  EXPECT_STREQ(path, "");
  EXPECT_EQ(Platform_GetParentProcessId(ended), 0);
  EXPECT_FALSE(Platform_ProcessTerminateById(ended));
}

TEST_F(ProcessQueries, AProcessThatEndedIsNoRunningApplication) {
  // /bin/true exits at once, and Program does not collect it until its destructor runs.
  Program zombie({"/bin/true"});
  // Not collected yet: the process exists only as its exit status.
  char state = 0;
  // Polls the state in /proc for up to about ten seconds, until it reads 'Z'.
  for (int step = 0; step < kWaitSteps && state != 'Z'; ++step) {
    std::string stat = fstest::ReadWhole("/proc/" + std::to_string(zombie.pid()) + "/stat");
    size_t end = stat.rfind(')');
    // The state is the character two places after the last ')', because the name in parentheses
    // may itself contain ')' or spaces. In "1234 (true) Z 1", the ')' is at index 10 and 'Z' is at
    // index 12.
    state = end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
    if (state != 'Z') Platform_SleepMS(1);
  }
  ASSERT_EQ(state, 'Z');
  void* handle = nullptr;
  // A zombie does not count as a running process.
  EXPECT_FALSE(Platform_ProcessGetById(zombie.pid(), &handle));
  EXPECT_EQ(handle, nullptr);
}

// ---- Sockets ----------------------------------------------------------------------------------

// A listening TCP socket on 127.0.0.1 with a port of the system's choice; its port.
int ListenOnLoopback(uint16_t* port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port is left at 0 so that the system picks one; getsockname reads the choice back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(descriptor, 1) != 0 ||
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(descriptor);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return descriptor;
}

TEST_F(ProcessQueries, TheProcessBehindASocket) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint16_t port = 0;
  int own = ListenOnLoopback(&port);
  ASSERT_GE(own, 0);
  int32_t processId = -1;
  // The lookup is given the address as four bytes and the port in host order.
  ASSERT_TRUE(Platform_GetSocketPID(loopback, port, &processId));
  EXPECT_EQ(processId, getpid());

  // A socket held by a child only.
  int ready[2];
  // The ready pipe carries the child's port to the parent. The release pipe keeps the child alive
  // until the parent closes its write end.
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The child closes its copy of the write end, so its read sees end-of-file as soon as the
    // parent closes its own.
    close(release[1]);
    uint16_t childPort = 0;
    int descriptor = ListenOnLoopback(&childPort);
    ssize_t ignored = write(ready[1], &childPort, sizeof(childPort));
    char byte = 0;
    ignored = read(release[0], &byte, 1);
    (void)ignored;
    close(descriptor);
    _exit(0);
  }
  uint16_t childPort = 0;
  // Blocks until the child is listening, so the socket exists before the lookup.
  ASSERT_EQ(read(ready[0], &childPort, sizeof(childPort)), static_cast<ssize_t>(sizeof(childPort)));
  EXPECT_TRUE(Platform_GetSocketPID(loopback, childPort, &processId));
  EXPECT_EQ(processId, child);
  // Closing the write end lets the child's read return and the child exit.
  close(release[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  for (int descriptor : {ready[0], ready[1], release[0]}) close(descriptor);

  // A port nobody holds any more.
  close(own);
  // From here on, log messages are captured.
  LogCapture log;
  EXPECT_FALSE(Platform_GetSocketPID(loopback, port, &processId));
  EXPECT_EQ(processId, 0);
  char hex[16];
  // The log prints the port in hexadecimal, so port 40000 appears as "9c40".
  snprintf(hex, sizeof(hex), "%x", port);
  EXPECT_EQ(log.Count(std::string("Unable to find socket PID (127.0.0.1:") + hex + ")"), 1);
}

// ---- Windows ----------------------------------------------------------------------------------

// A private X server for one test: DISPLAY points at it while the object lives.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int number[2];
    // The pipe has no close-on-exec flag, so number[1] stays open through exec for -displayfd.
    if (pipe(number) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(number[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string descriptor = std::to_string(number[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", descriptor.c_str(), "-nolisten", "tcp", "-screen", "0", "320x200x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(number[1]);
    // The server writes its display number once it accepts clients.
    std::string text;
    // Waits about ten seconds for a full line holding the display number.
    for (int step = 0; step < 1000 && text.find('\n') == std::string::npos; ++step) {
      struct pollfd ready = {number[0], POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char buffer[16];
      ssize_t got = read(number[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    close(number[0]);
    // Without a full line, display_ stays empty and ready() gives false.
    if (text.find('\n') != std::string::npos) {
      display_ = ":" + text.substr(0, text.find('\n'));
      environment_ = std::make_unique<fstest::ScopedEnvironment>("DISPLAY", display_.c_str());
    }
  }
  ~PrivateDisplay() {
    // DISPLAY is restored before the server is stopped and collected.
    environment_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ready() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::unique_ptr<fstest::ScopedEnvironment> environment_;
};

TEST_F(ProcessQueries, WindowsByTitleAndOwner) {
  PrivateDisplay display;
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  // The probe opens one window for each title and answers with "ready" followed by the three
  // window numbers. The title given with a leading '-' becomes the window that is not shown, found
  // later as "Hidden*".
  Program windows({TARNWELL_WINDOW_PROBE, "First Window", "Second Window", "-Hidden Window"});
  std::string line = windows.ReadLine();
  // Returning 0 from rfind with a start of 0 means the line begins with "ready ".
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  std::map<std::string, int32_t> ids;
  {
    std::istringstream words(line.substr(6));
    unsigned long first = 0, second = 0, hidden = 0;
    // The window numbers are read as unsigned long and then kept as int32_t, the type
    // Platform_FindWindow reports.
    words >> first >> second >> hidden;
    ids = {{"first", static_cast<int32_t>(first)}, {"second", static_cast<int32_t>(second)},
           {"hidden", static_cast<int32_t>(hidden)}};
  }
  struct WindowCase {
    const char* label;
    const char* title;
    const char* owner;
    bool onScreenOnly;
    const char* found;  // key of the window found, or null
  };
  // Without a window manager the list is the server's stacking order, newest window first.
  constexpr WindowCase kCases[] = {
      {"owner, any title, on screen: the first shown window", "", "window_probe", true, "second"},
      {"owner, any title, all windows", "", "window_probe", false, "hidden"},
      {"title pattern", "First*", "window_probe", true, "first"},
      {"title without owner", "Second Window", "", true, "second"},
      {"a hidden window by title, all windows", "Hidden*", nullptr, false, "hidden"},
      {"a hidden window is not on screen", "Hidden*", nullptr, true, nullptr},
      {"titles match with case", "first*", "window_probe", true, nullptr},
      {"owners match with case", "", "WINDOW_PROBE", true, nullptr},
      {"another owner", "", "someone-else", false, nullptr},
      {"nothing like it", "Nothing*", "", false, nullptr},
  };
  for (const WindowCase& c : kCases) {
    SCOPED_TRACE(c.label);
    int32_t number = -1;
    EXPECT_EQ(Platform_FindWindow(c.title, c.owner, c.onScreenOnly, &number), c.found != nullptr);
    // A failed lookup sets the number to 0.
    EXPECT_EQ(number, c.found != nullptr ? ids[c.found] : 0);
  }
  EXPECT_TRUE(Platform_FindWindow("First*", nullptr, true, nullptr)) << "the number is optional";

  // Setting a library that does not exist still succeeds, but every lookup after it fails and
  // reports 0.
  ASSERT_TRUE(Platform_SetWindowSystemLibrary(temp_.File("no such library.so").c_str()));
  int32_t number = -1;
  EXPECT_FALSE(Platform_FindWindow("First*", nullptr, false, &number));
  EXPECT_EQ(number, 0);
  // Passing null puts back the library used before.
  Platform_SetWindowSystemLibrary(nullptr);
  // Once its input is closed, the probe exits, and its status must be 0.
  windows.CloseInput();
  EXPECT_EQ(windows.Collect(), 0);
}

TEST_F(ProcessQueries, NoWindowsWithoutADisplay) {
  // With DISPLAY unset for this scope, no window can be found.
  fstest::ScopedEnvironment noDisplay("DISPLAY", nullptr);
  int32_t number = -1;
  EXPECT_FALSE(Platform_FindWindow("", "", false, &number));
  EXPECT_EQ(number, 0);
}

TEST(ProcessQueriesDeathTest, MisuseAborts) {
  TestCore_Init();
  void* state = nullptr;
  EXPECT_DEATH(Platform_ProcessFindFirst(nullptr, &state), "Pointer is NULL");
  PlatformFindStruct record;
  EXPECT_DEATH(Platform_ProcessFindNext(nullptr, &record), "Pointer is NULL");
  void* pipe = nullptr;
  // A pipe object is of another class, so the find state checks reject it.
  Pipe_Create(&pipe);
  EXPECT_DEATH(Platform_ProcessFindNext(pipe, &record), "Class mismatch pointer");
  EXPECT_DEATH(Platform_ProcessFindClose(&pipe), "Class mismatch pointer");
  Pipe_Release(&pipe);
  EXPECT_DEATH(Platform_FindProcess(nullptr, nullptr), "Pointer is NULL");
  // Even with a valid pattern, a null output pointer aborts.
  EXPECT_DEATH(Platform_FindProcess("x", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_ProcessGetById(1, nullptr), "Pointer is NULL");
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_DEATH(Platform_GetSocketPID(loopback, 80, nullptr), "Pointer is NULL");
}

}  // namespace
