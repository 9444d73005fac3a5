// Tests of the single-instance mark: object names, the holder's poll and mailbox inside one process,
// and real competing processes (copies of this test binary) for holding, pings, takeovers, races
// and messages.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/apptrack.h"
#include "core/linux/platform.h"
#include "core/unittest.h"
#include "tests/core/test-support.h"

extern char** environ;

namespace {

using core::linux_platform::AppTrackImpl;
using std::chrono::steady_clock;

constexpr auto kReportDeadline = std::chrono::seconds(30);
constexpr int32_t kPollPassMs = 10;

// ---- Helpers --------------------------------------------------------------------------------

// The name computed here, not by the hash module: the first 31 hex digits of the name's MD5.
std::string ExpectedObjectName(const std::string& markName) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(markName.data(), markName.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string text;
  char pair[3];
  for (unsigned int index = 0; index < size; index++) {
    snprintf(pair, sizeof(pair), "%02x", digest[index]);
    text += pair;
  }
  return text.substr(0, 31);
}

bool ObjectExists(const std::string& objectName) {
  int descriptor = shm_open(("/" + objectName).c_str(), O_RDONLY, 0);
  if (descriptor < 0) return false;
  close(descriptor);
  return true;
}

// Deletes a shared-memory object at the end of a test, whatever happened.
class ObjectCleanup {
 public:
  explicit ObjectCleanup(std::string objectName) : objectName_(std::move(objectName)) {}
  ~ObjectCleanup() { shm_unlink(("/" + objectName_).c_str()); }
  ObjectCleanup(const ObjectCleanup&) = delete;
  ObjectCleanup& operator=(const ObjectCleanup&) = delete;
  const std::string& objectName() const { return objectName_; }

 private:
  std::string objectName_;
};

std::string UniqueName(const char* label) {
  static std::atomic<int32_t> counter{0};
  return "apptrack-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + label;
}

// A mark name no other test or parallel test run uses; its object is deleted at the end. With
// exclusive, the object is the one of the process's own mark made from the name.
class UniqueMark {
 public:
  explicit UniqueMark(const char* label, bool exclusive = false)
      : name_(UniqueName(label)), cleanup_(ExpectedObjectName(exclusive ? name_ + "-EXCLUSIVE" : name_)) {}

  const std::string& name() const { return name_; }
  const std::string& objectName() const { return cleanup_.objectName(); }

 private:
  std::string name_;
  ObjectCleanup cleanup_;
};

// This test's own mapping of a mark's block, as any other process could make it.
class BlockView {
 public:
  explicit BlockView(const std::string& objectName) {
    int descriptor = shm_open(("/" + objectName).c_str(), O_RDWR, 0);
    if (descriptor < 0) return;
    void* mapped = mmap(nullptr, sizeof(AppTrackBlock), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (mapped != MAP_FAILED) block_ = static_cast<AppTrackBlock*>(mapped);
  }
  ~BlockView() {
    if (block_ != nullptr) munmap(block_, sizeof(AppTrackBlock));
  }
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;

  AppTrackBlock* get() const { return block_; }
  int32_t OwnerWord() const {
    return __atomic_load_n(reinterpret_cast<int32_t*>(block_->ownerStamp), __ATOMIC_SEQ_CST);
  }
  char FirstByte() const {
    int32_t word = OwnerWord();
    char bytes[4];
    memcpy(bytes, &word, sizeof(bytes));
    return bytes[0];
  }
  // What a pinging process does: the holder's word with 'z' as its first byte.
  void Ping() const {
    int32_t word = OwnerWord();
    char bytes[4];
    memcpy(bytes, &word, sizeof(bytes));
    bytes[0] = kAppTrackPingByte;
    int32_t ping = 0;
    memcpy(&ping, bytes, sizeof(ping));
    __atomic_compare_exchange_n(reinterpret_cast<int32_t*>(block_->ownerStamp), &word, ping, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  uint32_t State() const { return __atomic_load_n(&block_->mailboxState, __ATOMIC_SEQ_CST); }
  bool DataIsZero() const {
    for (char byte : block_->data)
      if (byte != 0) return false;
    return true;
  }

 private:
  AppTrackBlock* block_ = nullptr;
};

// A message whose every byte depends on its position.
std::string MessagePattern(size_t size) {
  std::string text(size, ' ');
  for (size_t index = 0; index < size; index++) text[index] = static_cast<char>('a' + (index * 7 + index / 26) % 26);
  return text;
}

struct Received {
  std::vector<std::string> messages;
  bool zeroAfterEveryMessage = true;
};

bool RecordMessage(void* user, const void* data, int32_t length) {
  Received* received = static_cast<Received*>(user);
  const char* bytes = static_cast<const char*>(data);
  received->messages.emplace_back(bytes, static_cast<size_t>(length));
  // The data area is zero after the message, so short texts read as NUL-terminated.
  if (length < kAppTrackDataSize && bytes[length] != 0) received->zeroAfterEveryMessage = false;
  return true;
}

// The 16 hex digits of a mapping address in memory order, as the holder stamps itself.
std::string AddressStamp(uintptr_t address) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
  std::string text;
  char pair[3];
  for (size_t index = 0; index < sizeof(address); index++) {
    snprintf(pair, sizeof(pair), "%02x", bytes[index]);
    text += pair;
  }
  return text;
}

// Start addresses of this process's mappings of a shared-memory object.
std::vector<uintptr_t> MappingsOf(const std::string& objectName) {
  std::ifstream maps("/proc/self/maps");
  std::vector<uintptr_t> starts;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < objectName.size() + 10 ||
        line.compare(line.size() - objectName.size() - 9, std::string::npos, "/dev/shm/" + objectName) != 0)
      continue;
    starts.push_back(static_cast<uintptr_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16)));
  }
  return starts;
}

// Changes the soft limit only, so that the old one can be restored.
rlim_t LimitResource(int resource, rlim_t value) {
  struct rlimit limit = {};
  getrlimit(resource, &limit);
  rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = value;
  setrlimit(resource, &limit);
  return previous;
}

// ---- Competing processes --------------------------------------------------------------------
//
// A child plays one role and leaves with _exit. It reports one character per step on its report
// pipe: 'R' ready (then it waits until the start pipe is closed), '1' or '0' per acquisition, 'S'
// or 'F' for a send. Then it polls as a holder would until the parent closes its stay pipe, and
// deletes the mark (a holder thereby deletes the object).
//
// Children are copies of this test binary running the same test, marked by the variables below,
// so each starts clean. The race rounds need many children at once; there a plain fork serves,
// as long as this process has no other thread whose locks a child could inherit.

constexpr char kChildVariable[] = "TARNWELL_APPTRACK_CHILD";  // "mark" or "singleton"
constexpr char kNameVariable[] = "TARNWELL_APPTRACK_NAME";
constexpr char kTimeoutsVariable[] = "TARNWELL_APPTRACK_TIMEOUTS";  // e.g. "0,0,1000"
constexpr char kSendVariable[] = "TARNWELL_APPTRACK_SEND";          // bytes of MessagePattern
constexpr char kPipesVariable[] = "TARNWELL_APPTRACK_PIPES";        // "start report stay"

struct ChildOptions {
  std::string name;
  std::string timeouts;
  int32_t sendBytes = -1;  // -1: no send
  int startDescriptor = -1;
  bool singleton = false;
  bool forkOnly = false;
};

void ChildReport(int descriptor, char step) {
  while (write(descriptor, &step, 1) < 0 && errno == EINTR) {
  }
}

// True once the other side closed the pipe (or the wait ran out).
bool WaitClosed(int descriptor, int32_t timeoutMs) {
  struct pollfd watched = {descriptor, POLLIN, 0};
  if (poll(&watched, 1, timeoutMs) <= 0) return false;
  char byte;
  return read(descriptor, &byte, 1) <= 0;
}

[[noreturn]] void PlayChildRole(const ChildOptions& options, int start, int report, int stay) {
  if (start >= 0) {
    ChildReport(report, 'R');
    while (!WaitClosed(start, 60000)) {
    }
  }
  const char* name = options.name.c_str();
  void* mark = nullptr;
  if (options.singleton) {
    Platform_CommonInit();
  } else {
    AppMark_Create(&mark);
    AppMark_SetName(mark, name);
  }
  std::stringstream list(options.timeouts);
  std::string timeout;
  while (std::getline(list, timeout, ',')) {
    int32_t milliseconds = std::stoi(timeout);
    bool holds = options.singleton ? !Platform_Singleton(name, milliseconds)
                                   : AppMark_AcquireWithTimeout(mark, milliseconds);
    ChildReport(report, holds ? '1' : '0');
  }
  if (options.sendBytes >= 0) {
    std::string message = MessagePattern(static_cast<size_t>(options.sendBytes));
    int32_t length = static_cast<int32_t>(message.size());
    bool sent = options.singleton ? Platform_SingletonSendData(message.data(), length)
                                  : AppMark_WriteData(mark, message.data(), length);
    ChildReport(report, sent ? 'S' : 'F');
  }

  auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (!WaitClosed(stay, kPollPassMs) && steady_clock::now() < deadline) {
    if (options.singleton)
      Platform_SingletonReadData();
    else
      AppMark_ReadData(mark);
  }
  if (options.singleton) {
    Platform_SingletonEnd();
    Platform_CommonRemove();
  } else {
    AppMark_Delete(&mark);
  }
  _exit(0);
}

// At the top of every test that starts children: in a child, plays the role and never returns.
void RunAsChildIfAsked() {
  const char* role = getenv(kChildVariable);
  if (role == nullptr) return;
  const char* name = getenv(kNameVariable);
  const char* timeouts = getenv(kTimeoutsVariable);
  const char* pipes = getenv(kPipesVariable);
  const char* send = getenv(kSendVariable);
  int start = -1;
  int report = -1;
  int stay = -1;
  if (name == nullptr || timeouts == nullptr || pipes == nullptr ||
      sscanf(pipes, "%d %d %d", &start, &report, &stay) != 3)
    _exit(90);
  ChildOptions options{.name = name,
                       .timeouts = timeouts,
                       .sendBytes = send != nullptr ? atoi(send) : -1,
                       .singleton = strcmp(role, "singleton") == 0};
  PlayChildRole(options, start, report, stay);
}

bool SingleThreaded() {
  std::error_code error;
  auto threads = std::filesystem::directory_iterator("/proc/self/task", error);
  return !error && std::distance(threads, std::filesystem::directory_iterator()) == 1;
}

class MarkChild {
 public:
  explicit MarkChild(const ChildOptions& options) {
    int reportPipe[2];
    int stayPipe[2];
    if (pipe2(reportPipe, O_CLOEXEC) != 0) return;
    if (pipe2(stayPipe, O_CLOEXEC) != 0) {
      close(reportPipe[0]);
      close(reportPipe[1]);
      return;
    }
    report_ = reportPipe[0];
    stay_ = stayPipe[1];
    if (options.forkOnly && SingleThreaded())
      Fork(options, reportPipe[1], stayPipe[0]);
    else
      ForkAndExec(options, reportPipe[1], stayPipe[0]);
    close(reportPipe[1]);
    close(stayPipe[0]);
  }

  ~MarkChild() {
    if (pid_ > 0) Kill();
    if (report_ >= 0) close(report_);
    if (stay_ >= 0) close(stay_);
  }
  MarkChild(const MarkChild&) = delete;
  MarkChild& operator=(const MarkChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads count steps of the report; eachPass runs between looks (a holder's poll).
  std::string Read(size_t count, const std::function<void()>& eachPass = nullptr) {
    std::string steps;
    auto deadline = steady_clock::now() + kReportDeadline;
    while (steps.size() < count && steady_clock::now() < deadline) {
      struct pollfd watched = {report_, POLLIN, 0};
      if (poll(&watched, 1, kPollPassMs) > 0) {
        char step;
        ssize_t got = read(report_, &step, 1);
        if (got <= 0) break;
        steps += step;
      }
      if (eachPass) eachPass();
    }
    return steps;
  }

  // Lets the child end normally; its exit status, or -1 when it had to be killed.
  int Finish() {
    if (stay_ >= 0) close(stay_);
    stay_ = -1;
    auto deadline = steady_clock::now() + kReportDeadline;
    while (steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(1000);
    }
    Kill();
    return -1;
  }

  // Ends the child at once, without any cleanup of its own.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void ForkAndExec(const ChildOptions& options, int report, int stay) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; entry++) {
      // A sharded parent must not leave the child's only test to another shard.
      if (strncmp(*entry, "GTEST_", 6) == 0 || strncmp(*entry, "TARNWELL_APPTRACK_", 18) == 0) continue;
      environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kChildVariable) + "=" + (options.singleton ? "singleton" : "mark"));
    environment.push_back(std::string(kNameVariable) + "=" + options.name);
    environment.push_back(std::string(kTimeoutsVariable) + "=" + options.timeouts);
    if (options.sendBytes >= 0)
      environment.push_back(std::string(kSendVariable) + "=" + std::to_string(options.sendBytes));
    environment.push_back(std::string(kPipesVariable) + "=" + std::to_string(options.startDescriptor) + " " +
                          std::to_string(report) + " " + std::to_string(stay));
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    char* arguments[] = {executable.data(), filter.data(), nullptr};
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec: every other descriptor is close-on-exec.
      fcntl(report, F_SETFD, 0);
      fcntl(stay, F_SETFD, 0);
      if (options.startDescriptor >= 0) fcntl(options.startDescriptor, F_SETFD, 0);
      if (quiet >= 0) dup2(quiet, 1);
      execve(executable.c_str(), arguments, environmentPointers.data());
      _exit(127);
    }
    if (quiet >= 0) close(quiet);
  }

  void Fork(const ChildOptions& options, int report, int stay) {
    pid_ = fork();
    if (pid_ != 0) return;
    // Keep only this child's own pipe ends (as 3 start, 4 report, 5 stay): copies of the others'
    // would keep their pipes from ever reading as closed.
    const int keep[] = {options.startDescriptor, report, stay};
    int moved[3];
    for (int index = 0; index < 3; index++) moved[index] = keep[index] >= 0 ? fcntl(keep[index], F_DUPFD, 10) : -1;
    for (int index = 0; index < 3; index++)
      if (moved[index] >= 0) dup2(moved[index], 3 + index);
    close_range(6, ~0U, 0);
    PlayChildRole(options, moved[0] >= 0 ? 3 : -1, 4, 5);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int stay_ = -1;
};

// A pipe whose closing releases every child waiting on it at the same moment.
class StartGate {
 public:
  StartGate() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_ = ends[0];
      write_ = ends[1];
    }
  }
  ~StartGate() {
    Open();
    if (read_ >= 0) close(read_);
  }
  int readDescriptor() const { return read_; }
  void Open() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A mark of this process on the name (not yet acquired); deleted at the end.
struct LocalMark {
  void* handle = nullptr;
  explicit LocalMark(const std::string& name) {
    AppMark_Create(&handle);
    AppMark_SetName(handle, name.c_str());
  }
  ~LocalMark() { AppMark_Delete(&handle); }
  LocalMark(const LocalMark&) = delete;
  LocalMark& operator=(const LocalMark&) = delete;
  const AppTrackImpl* impl() const { return static_cast<const AppTrackImpl*>(static_cast<core::AppTrack*>(handle)); }
};

// ---- Object names ---------------------------------------------------------------------------

TEST(AppTrackName, ObjectNameIsTheFirst31HexDigitsOfTheMd5) {
  const std::string names[] = {"Tool-EXCLUSIVE", "x", "Tarnwell Host-EXCLUSIVE", "caf\xc3\xa9-EXCLUSIVE",
                               std::string(500, 'n')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string objectName = AppTrackImpl::ObjectNameFor(name);
    EXPECT_EQ(objectName, ExpectedObjectName(name));
    EXPECT_EQ(objectName.size(), 31u);
  }
}

TEST(AppTrackName, AcquiringCreatesThatPrivateObjectOfTheBlocksSize) {
  UniqueMark mark("create");
  {
    LocalMark holder(mark.name());
    ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
    EXPECT_EQ(holder.impl()->object_name(), mark.objectName());
    struct stat status = {};
    ASSERT_EQ(stat(("/dev/shm/" + mark.objectName()).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, static_cast<off_t>(sizeof(AppTrackBlock)));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(ObjectExists(mark.objectName()));
}

// The mark relies on the C library opening shared memory close-on-exec.
TEST(AppTrackName, SharedMemoryDescriptorsAreCloseOnExec) {
  UniqueMark mark("cloexec");
  int descriptor = shm_open(("/" + mark.objectName()).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(descriptor, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  close(descriptor);
}

// ---- Handles --------------------------------------------------------------------------------

TEST(AppMarkHandle, NameIsCopiedWholeOrReportedCut) {
  struct NameCase {
    const char* label;
    int32_t size;
    bool fits;
    const char* text;
  };
  constexpr NameCase kCases[] = {
      {"room to spare", 16, true, "Tool"},
      {"exactly with terminator", 5, true, "Tool"},
      {"one short", 4, false, "Too"},
      {"size 0 writes nothing", 0, false, "unchanged"},
  };
  void* mark = nullptr;
  ASSERT_TRUE(AppMark_Create(&mark));
  ASSERT_NE(mark, nullptr);
  char buffer[16] = "x";
  EXPECT_TRUE(AppMark_GetName(mark, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  ASSERT_TRUE(AppMark_SetName(mark, "Tool"));
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.label);
    char text[16] = "unchanged";
    EXPECT_EQ(AppMark_GetName(mark, text, c.size), c.fits);
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_TRUE(AppMark_Delete(&mark));
  EXPECT_EQ(mark, nullptr);
}

TEST(AppMarkHandleDeathTest, NullOutputsAbort) {
  EXPECT_DEATH(AppMark_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(AppMark_Delete(nullptr), "Pointer is NULL");
  EXPECT_DEATH(AppMark_AcquireWithTimeout(nullptr, 0), "Pointer is NULL");
}

TEST(AppMarkHandle, UnmappedMarkNeitherReadsNorSends) {
  LocalMark mark("never-acquired");
  EXPECT_FALSE(AppMark_ReadData(mark.handle));
  EXPECT_FALSE(AppMark_WriteData(mark.handle, "hi", 2));
}

// ---- Failures of the mechanism count as no other instance ----------------------------------

TEST(AppTrackFailures, EmptyNameIsLoggedAndAcquires) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("apptrack.log");
        void* mark = nullptr;
        AppMark_Create(&mark);
        bool acquired = AppMark_AcquireWithTimeout(mark, 0);
        bool mapped = AppMark_ReadData(mark);
        AppMark_Delete(&mark);
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(acquired && !mapped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ERROR - App name is not specified\n");
}

// The child (a fresh run of this test) names its own mark, so it checks its exact line itself.
TEST(AppTrackFailures, OpenFailureIsLoggedAndAcquires) {
  UniqueMark mark("open-fails");
  std::string line = "ERROR - Unable to open shared memory object " + mark.objectName() + " [LE: " +
                     std::to_string(kPlatformErrnoBase + EMFILE) + "]\n";
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("apptrack.log");
        void* handle = nullptr;
        AppMark_Create(&handle);
        AppMark_SetName(handle, mark.name().c_str());
        // No descriptor can be opened any more.
        rlim_t previous = LimitResource(RLIMIT_NOFILE, 0);
        bool acquired = AppMark_AcquireWithTimeout(handle, 0);
        LimitResource(RLIMIT_NOFILE, previous);
        bool mapped = AppMark_ReadData(handle);
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(acquired && !mapped && TestCore_CapturedLog().find(line) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ERROR - Unable to open shared memory object [0-9a-f]{31} \\[LE: [0-9]+\\]\n");
}

TEST(AppTrackFailures, SizeFailureIsLoggedDeletesTheObjectAndAcquires) {
  UniqueMark mark("size-fails");
  std::string line = "ERROR - Unable to write file " + mark.objectName() + " [LE: " +
                     std::to_string(kPlatformErrnoBase + EFBIG) + "]\n";
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("apptrack.log");
        void* handle = nullptr;
        AppMark_Create(&handle);
        AppMark_SetName(handle, mark.name().c_str());
        // Files may not grow past 100 bytes, and the signal for it is ignored.
        signal(SIGXFSZ, SIG_IGN);
        rlim_t previous = LimitResource(RLIMIT_FSIZE, 100);
        bool acquired = AppMark_AcquireWithTimeout(handle, 0);
        LimitResource(RLIMIT_FSIZE, previous);
        bool mapped = AppMark_ReadData(handle);
        fputs(TestCore_CapturedLog().c_str(), stderr);
        bool deleted = !ObjectExists(mark.objectName());
        _exit(acquired && !mapped && deleted && TestCore_CapturedLog().find(line) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ERROR - Unable to write file [0-9a-f]{31} \\[LE: [0-9]+\\]\n");
}

// ---- The holder's poll within one process ---------------------------------------------------

TEST(AppTrackHolder, StampIsTheMappingAddressAndAPingIsAnswered) {
  UniqueMark mark("stamp");
  LocalMark holder(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  // Asked again, the holder holds at once.
  EXPECT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);

  std::vector<uintptr_t> mappings = MappingsOf(mark.objectName());
  ASSERT_EQ(mappings.size(), 2u);
  uintptr_t holderAddress = mappings[0] == reinterpret_cast<uintptr_t>(view.get()) ? mappings[1] : mappings[0];
  std::string stamp = AddressStamp(holderAddress);
  const char* owner = view.get()->ownerStamp;
  EXPECT_EQ(std::string(owner), stamp);
  for (int32_t index = 16; index < kAppTrackStampSize; index++) EXPECT_EQ(owner[index], 0) << index;

  view.Ping();
  ASSERT_EQ(view.FirstByte(), kAppTrackPingByte);
  EXPECT_TRUE(AppMark_ReadData(holder.handle));
  EXPECT_EQ(std::string(owner), stamp);
}

TEST(AppTrackHolder, OnlyTheHolderAnswersAndTakesTheMail) {
  UniqueMark mark("non-holder");
  LocalMark holder(mark.name());
  LocalMark other(mark.name());
  Received received;
  AppMark_SetOnDataCallback(holder.handle, &received, RecordMessage);
  AppMark_SetOnDataCallback(other.handle, &received, RecordMessage);
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  ASSERT_FALSE(AppMark_AcquireWithTimeout(other.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);

  view.Ping();
  ASSERT_TRUE(AppMark_WriteData(other.handle, "hello", 5));
  EXPECT_TRUE(AppMark_ReadData(other.handle));
  EXPECT_EQ(view.FirstByte(), kAppTrackPingByte);
  EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFull));
  EXPECT_TRUE(received.messages.empty());

  EXPECT_TRUE(AppMark_ReadData(holder.handle));
  EXPECT_NE(view.FirstByte(), kAppTrackPingByte);
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0], "hello");
  EXPECT_TRUE(received.zeroAfterEveryMessage);
  EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFree));
  EXPECT_EQ(view.get()->length, 0);
  EXPECT_TRUE(view.DataIsZero());
}

// Another process may leave any length in the block; the holder never reads past the data area.
TEST(AppTrackHolder, CorruptedLengthIsClamped) {
  struct LengthCase {
    int32_t stored;
    int32_t delivered;
  };
  constexpr LengthCase kCases[] = {
      {5, 5}, {kAppTrackDataSize, kAppTrackDataSize}, {kAppTrackDataSize + 1, kAppTrackDataSize},
      {100000, kAppTrackDataSize}, {INT32_MAX, kAppTrackDataSize}, {-7, 0}, {INT32_MIN, 0},
  };
  UniqueMark mark("clamp");
  LocalMark holder(mark.name());
  Received received;
  AppMark_SetOnDataCallback(holder.handle, &received, RecordMessage);
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);
  std::string full = MessagePattern(kAppTrackDataSize);
  for (const LengthCase& c : kCases) {
    SCOPED_TRACE(c.stored);
    received.messages.clear();
    memcpy(view.get()->data, full.data(), full.size());
    view.get()->length = c.stored;
    __atomic_store_n(&view.get()->mailboxState, kAppTrackMailboxFull, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(AppMark_ReadData(holder.handle));
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0], full.substr(0, static_cast<size_t>(c.delivered)));
    EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFree));
    EXPECT_EQ(view.get()->length, 0);
    EXPECT_TRUE(view.DataIsZero());
  }
}

// Without a callback the message is dropped, so the mailbox does not stay full for every sender.
TEST(AppTrackHolder, MessageWithoutCallbackClearsTheMailbox) {
  UniqueMark mark("no-callback");
  LocalMark holder(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);
  ASSERT_TRUE(AppMark_WriteData(holder.handle, "first", 5));
  EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFull));
  EXPECT_TRUE(AppMark_ReadData(holder.handle));
  EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFree));
  EXPECT_TRUE(view.DataIsZero());

  Received received;
  AppMark_SetOnDataCallback(holder.handle, &received, RecordMessage);
  ASSERT_TRUE(AppMark_WriteData(holder.handle, "second", 6));
  EXPECT_TRUE(AppMark_ReadData(holder.handle));
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0], "second");
}

TEST(AppTrackHolder, FullMailboxThatNeverEmptiesFailsTheSend) {
  UniqueMark mark("full-mailbox");
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("apptrack.log");
        UnitTest_Init();
        UnitTest_SetRetryDelay(0);
        void* holder = nullptr;
        AppMark_Create(&holder);
        AppMark_SetName(holder, mark.name().c_str());
        AppMark_AcquireWithTimeout(holder, 0);
        bool first = AppMark_WriteData(holder, "first", 5);
        bool second = AppMark_WriteData(holder, "second", 6);
        int32_t pauses = UnitTest_GetRetrySleepCount();
        BlockView view(mark.objectName());
        bool kept = view.get() != nullptr && view.get()->length == 5 && memcmp(view.get()->data, "first", 5) == 0;
        AppMark_Delete(&holder);
        bool deleted = !ObjectExists(mark.objectName());
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(first && !second && pauses == 40 && kept && deleted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ERROR - Unable to send data to the first instance\n");
}

// ---- Competing processes --------------------------------------------------------------------

TEST(AppTrackProcesses, SecondStartIsRefusedAndAsksTheHolderEachTime) {
  RunAsChildIfAsked();
  UniqueMark mark("second-start");
  LocalMark holder(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);

  // Timeout 0, then 0 again (asking again tests the holder again), then 1000 with a ping.
  MarkChild second({.name = mark.name(), .timeouts = "0,0,1000"});
  ASSERT_TRUE(second.started());
  int32_t pings = 0;
  // The holder's loop; it answers only pings it has seen, so each one is counted.
  std::string steps = second.Read(3, [&] {
    if (view.FirstByte() != kAppTrackPingByte) return;
    pings++;
    AppMark_ReadData(holder.handle);
  });
  EXPECT_EQ(steps, "000");
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(second.Finish(), 0);
  // The refused process never deletes the holder's object.
  EXPECT_TRUE(ObjectExists(mark.objectName()));
}

// An answer is seen even when a third process pings again before the one look at the end of the
// second: the holder is alive and keeps the mark.
TEST(AppTrackProcesses, AnswerFollowedByAnotherPingStillCounts) {
  RunAsChildIfAsked();
  UniqueMark mark("re-ping");
  LocalMark holder(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);

  MarkChild second({.name = mark.name(), .timeouts = "1000"});
  ASSERT_TRUE(second.started());
  auto repingAt = steady_clock::time_point::max();
  std::string steps = second.Read(1, [&] {
    if (repingAt == steady_clock::time_point::max() && view.FirstByte() == kAppTrackPingByte) {
      AppMark_ReadData(holder.handle);
      repingAt = steady_clock::now() + std::chrono::milliseconds(400);
    } else if (steady_clock::now() >= repingAt && view.FirstByte() != kAppTrackPingByte) {
      view.Ping();  // a third start, left unanswered until the second has decided
    }
  });
  EXPECT_EQ(steps, "0");
  EXPECT_NE(repingAt, steady_clock::time_point::max());
  EXPECT_EQ(view.FirstByte(), kAppTrackPingByte);
  AppMark_ReadData(holder.handle);
  EXPECT_NE(view.FirstByte(), kAppTrackPingByte);
  EXPECT_EQ(second.Finish(), 0);
}

TEST(AppTrackProcesses, MessageIsHandedOverCutToTheDataArea) {
  RunAsChildIfAsked();
  struct MessageCase {
    int32_t sent;
    int32_t delivered;
  };
  constexpr MessageCase kCases[] = {{11, 11}, {kAppTrackDataSize, kAppTrackDataSize}, {5000, kAppTrackDataSize}};
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.sent);
    UniqueMark mark("message");
    LocalMark holder(mark.name());
    Received received;
    AppMark_SetOnDataCallback(holder.handle, &received, RecordMessage);
    ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));

    MarkChild sender({.name = mark.name(), .timeouts = "0", .sendBytes = c.sent});
    ASSERT_TRUE(sender.started());
    auto holderPass = [&] { AppMark_ReadData(holder.handle); };
    EXPECT_EQ(sender.Read(2, holderPass), "0S");
    auto deadline = steady_clock::now() + kReportDeadline;
    while (received.messages.empty() && steady_clock::now() < deadline) {
      holderPass();
      usleep(kPollPassMs * 1000);
    }
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].size(), static_cast<size_t>(c.delivered));
    EXPECT_EQ(received.messages[0], MessagePattern(static_cast<size_t>(c.sent)).substr(0, c.delivered));
    EXPECT_TRUE(received.zeroAfterEveryMessage);
    EXPECT_EQ(sender.Finish(), 0);
  }
}

TEST(AppTrackProcesses, SecondSenderWaitsForTheMailboxToEmpty) {
  RunAsChildIfAsked();
  UniqueMark mark("two-senders");
  LocalMark holder(mark.name());
  Received received;
  AppMark_SetOnDataCallback(holder.handle, &received, RecordMessage);
  ASSERT_TRUE(AppMark_AcquireWithTimeout(holder.handle, 0));
  BlockView view(mark.objectName());
  ASSERT_NE(view.get(), nullptr);

  // The holder does not poll yet: the first message stays in the mailbox.
  MarkChild first({.name = mark.name(), .timeouts = "0", .sendBytes = 30});
  ASSERT_TRUE(first.started());
  EXPECT_EQ(first.Read(2), "0S");
  MarkChild second({.name = mark.name(), .timeouts = "0", .sendBytes = 20});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Read(1), "0");
  EXPECT_EQ(view.State(), static_cast<uint32_t>(kAppTrackMailboxFull));
  EXPECT_EQ(view.get()->length, 30);

  EXPECT_EQ(second.Read(1, [&] { AppMark_ReadData(holder.handle); }), "S");
  auto deadline = steady_clock::now() + kReportDeadline;
  while (received.messages.size() < 2 && steady_clock::now() < deadline) {
    AppMark_ReadData(holder.handle);
    usleep(kPollPassMs * 1000);
  }
  ASSERT_EQ(received.messages.size(), 2u);
  EXPECT_EQ(received.messages[0], MessagePattern(30));
  EXPECT_EQ(received.messages[1], MessagePattern(20));
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_EQ(second.Finish(), 0);
}

TEST(AppTrackProcesses, KilledHolderIsTakenOverOnlyAfterAPing) {
  RunAsChildIfAsked();
  UniqueMark mark("killed-holder");
  MarkChild crashed({.name = mark.name(), .timeouts = "0"});
  ASSERT_TRUE(crashed.started());
  ASSERT_EQ(crashed.Read(1), "1");
  crashed.Kill();
  ASSERT_TRUE(ObjectExists(mark.objectName()));

  LocalMark next(mark.name());
  EXPECT_FALSE(AppMark_AcquireWithTimeout(next.handle, 0));
  EXPECT_TRUE(next.impl()->object_name().empty());
  EXPECT_TRUE(AppMark_AcquireWithTimeout(next.handle, 1000));
  EXPECT_EQ(next.impl()->object_name(), mark.objectName());

  // The mark is really held now: a later start is refused.
  MarkChild later({.name = mark.name(), .timeouts = "0"});
  ASSERT_TRUE(later.started());
  EXPECT_EQ(later.Read(1), "0");
  EXPECT_EQ(later.Finish(), 0);
  AppMark_Delete(&next.handle);
  EXPECT_FALSE(ObjectExists(mark.objectName()));
}

TEST(AppTrackProcesses, NormalEndDeletesTheObjectAndTheNextStartNeedsNoPing) {
  RunAsChildIfAsked();
  UniqueMark mark("normal-end");
  MarkChild first({.name = mark.name(), .timeouts = "0"});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.Read(1), "1");
  EXPECT_TRUE(ObjectExists(mark.objectName()));
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_FALSE(ObjectExists(mark.objectName()));

  LocalMark next(mark.name());
  EXPECT_TRUE(AppMark_AcquireWithTimeout(next.handle, 0));
}

// A process refused earlier asks again after the holder ended normally and a new start took the
// mark: it must contest the new holder, not the unlinked object it still has mapped.
TEST(AppTrackProcesses, AskingAgainAfterTheHolderEndedContestsTheNewHolder) {
  UniqueMark mark("new-holder");
  auto first = std::make_unique<LocalMark>(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(first->handle, 0));
  LocalMark refused(mark.name());
  ASSERT_FALSE(AppMark_AcquireWithTimeout(refused.handle, 0));
  first.reset();  // normal end: the object is deleted
  LocalMark next(mark.name());
  ASSERT_TRUE(AppMark_AcquireWithTimeout(next.handle, 0));
  // The new holder answers pings from its loop while the refused one asks again.
  std::atomic<bool> asking{true};
  std::thread holderLoop([&] {
    while (asking.load()) {
      AppMark_ReadData(next.handle);
      Platform_SleepMS(5);
    }
  });
  EXPECT_FALSE(AppMark_AcquireWithTimeout(refused.handle, 1000)) << "two holders of one mark";
  asking.store(false);
  holderLoop.join();
}

// Starts count children that wait at one gate, opens it so they ask for the mark together with
// the given timeout, and returns how many of them hold it afterwards.
int32_t RaceForTheMark(const std::string& name, int32_t count, const char* timeouts) {
  StartGate gate;
  std::vector<std::unique_ptr<MarkChild>> children;
  for (int32_t index = 0; index < count; index++) {
    children.push_back(std::make_unique<MarkChild>(
        ChildOptions{.name = name, .timeouts = timeouts, .startDescriptor = gate.readDescriptor(), .forkOnly = true}));
    EXPECT_TRUE(children.back()->started());
  }
  for (auto& child : children) EXPECT_EQ(child->Read(1), "R");
  gate.Open();
  int32_t holders = 0;
  for (auto& child : children) {
    std::string step = child->Read(1);
    EXPECT_TRUE(step == "0" || step == "1") << step;
    holders += step == "1";
  }
  for (auto& child : children) EXPECT_EQ(child->Finish(), 0);
  return holders;
}

TEST(AppTrackProcesses, SimultaneousStartsYieldOneHolder) {
  RunAsChildIfAsked();
  for (int32_t round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    UniqueMark mark("race");
    EXPECT_EQ(RaceForTheMark(mark.name(), 20, "0"), 1);
    EXPECT_FALSE(ObjectExists(mark.objectName()));
  }
}

TEST(AppTrackProcesses, SimultaneousTakeoversOfADeadHolderYieldOne) {
  RunAsChildIfAsked();
  for (int32_t round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    UniqueMark mark("takeover-race");
    MarkChild crashed({.name = mark.name(), .timeouts = "0"});
    ASSERT_TRUE(crashed.started());
    ASSERT_EQ(crashed.Read(1), "1");
    crashed.Kill();
    EXPECT_EQ(RaceForTheMark(mark.name(), 4, "1000"), 1);
    EXPECT_FALSE(ObjectExists(mark.objectName()));
  }
}

// ---- The process's own mark -----------------------------------------------------------------

TEST(PlatformSingleton, WithoutAMarkNothingIsAvailable) {
  Platform_CommonInit();
  char name[64] = "unchanged";
  EXPECT_FALSE(Platform_SingletonGetName(name, sizeof(name)));
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(Platform_SingletonReadData());
  EXPECT_FALSE(Platform_SingletonSendData("hi", 2));
  EXPECT_FALSE(Platform_SingletonSetDataCallback(nullptr, RecordMessage));
  EXPECT_TRUE(Platform_SingletonEnd());
  Platform_CommonRemove();
}

TEST(PlatformSingleton, SecondInstanceSendsToTheFirst) {
  RunAsChildIfAsked();
  UniqueMark mark("singleton", true);
  Platform_CommonInit();
  EXPECT_FALSE(Platform_Singleton(mark.name().c_str(), 0));
  char name[320];
  ASSERT_TRUE(Platform_SingletonGetName(name, sizeof(name)));
  EXPECT_EQ(std::string(name), mark.name() + "-EXCLUSIVE");
  // Later calls reuse the mark, which this process already holds.
  EXPECT_FALSE(Platform_Singleton("another name", 0));
  ASSERT_TRUE(Platform_SingletonGetName(name, sizeof(name)));
  EXPECT_EQ(std::string(name), mark.name() + "-EXCLUSIVE");
  EXPECT_TRUE(ObjectExists(mark.objectName()));
  Received received;
  EXPECT_TRUE(Platform_SingletonSetDataCallback(&received, RecordMessage));

  // The second instance is told another one runs ('0': it does not hold the mark), then sends.
  MarkChild second({.name = mark.name(), .timeouts = "0", .sendBytes = 40, .singleton = true});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Read(2, [] { Platform_SingletonReadData(); }), "0S");
  auto deadline = steady_clock::now() + kReportDeadline;
  while (received.messages.empty() && steady_clock::now() < deadline) {
    EXPECT_TRUE(Platform_SingletonReadData());
    usleep(kPollPassMs * 1000);
  }
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0], MessagePattern(40));
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_TRUE(ObjectExists(mark.objectName()));

  EXPECT_TRUE(Platform_SingletonEnd());
  EXPECT_EQ(Platform_GetSingletonMark(), nullptr);
  EXPECT_FALSE(ObjectExists(mark.objectName()));

  // A new mark after the end; the layer's own end deletes it.
  UniqueMark again("singleton-again", true);
  EXPECT_FALSE(Platform_Singleton(again.name().c_str(), 0));
  EXPECT_TRUE(ObjectExists(again.objectName()));
  Platform_CommonRemove();
  EXPECT_FALSE(ObjectExists(again.objectName()));
}

TEST(PlatformSingleton, LongNamesAreCutToTheNameBuffer) {
  std::string longName = UniqueName("long") + std::string(400, 'n');
  std::string kept = (longName + "-EXCLUSIVE").substr(0, 319);
  ObjectCleanup cleanup(ExpectedObjectName(kept));
  Platform_CommonInit();
  EXPECT_FALSE(Platform_Singleton(longName.c_str(), 0));
  char name[400];
  ASSERT_TRUE(Platform_SingletonGetName(name, sizeof(name)));
  EXPECT_EQ(std::string(name), kept);
  EXPECT_TRUE(ObjectExists(cleanup.objectName()));
  Platform_SingletonEnd();
  EXPECT_FALSE(ObjectExists(cleanup.objectName()));
  Platform_CommonRemove();
}

}  // namespace
