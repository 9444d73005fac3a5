// Starting external programs and following them.
//
// Routes: flag 0x10 always forks and executes as the caller. Otherwise a process that is not
// elevated starts flag-0x08 programs through the elevator and others plainly; a root process
// starts programs without flags as the user at the console (when there is one who is not root)
// and flag-0x08 programs plainly. No route builds a shell command from a path or an argument:
// every program receives its argument vector as given.
//
// The child is made like posix_spawn makes it: clone with a shared address space and the parent
// suspended until the exec (a full fork copies the page tables of the whole process, which costs
// more than starting the program). So between clone and exec the child only makes
// async-signal-safe system calls and writes nothing but its own stack; everything it needs
// (vectors, environment, groups) is built before. Identity changes are the raw system calls:
// glibc's wrappers would try to change the other threads of what they take for this process. An
// exec failure travels back through a close-on-exec status pipe, so a program that cannot run
// makes the launch fail with its error.
//
// A program that was checked before its launch is launched from the descriptor it was checked
// through (execveat with AT_EMPTY_PATH; the elevator gets that descriptor's /proc name), so a file
// put in its place after the check is never the one that runs.
#include "core/linux/platform-launch.h"
#include "core/linux/platform-info.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-launch-internal.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/linux/privilegedtask.h"
#include "core/str.h"

extern char** environ;

namespace {

constexpr const char* kDefaultShellOpenProgram = "xdg-open";
// Tries at naming the FIFOs of one launch before it gives up.
constexpr int32_t kFifoAttempts = 10;
// The child's exit code when it could not execute the program (its error went to the parent).
constexpr int kChildFailedExitCode = 127;
// The stack the child runs on until its exec.
constexpr size_t kChildStackSize = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer run-times cannot follow a child that shares their memory: there it is a full fork.
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif

std::mutex g_settingsLock;
std::string g_shellOpenProgram = kDefaultShellOpenProgram;

void Launch_SystemSync() { sync(); }
int32_t Launch_SystemReboot() { return reboot(RB_AUTOBOOT); }
constexpr PlatformRebootActions kSystemRebootActions = {.Sync = Launch_SystemSync, .Reboot = Launch_SystemReboot};
PlatformRebootActions g_rebootActions = kSystemRebootActions;

// What one launch asks for, whatever route it takes.
struct LaunchRequest {
  std::string path;                    // resolved; the program's first argument
  int programDescriptor = -1;          // when set, the file that runs (path only names it)
  std::vector<std::string> arguments;  // the arguments after it
  std::string workingDirectory;
  void* pipes[3] = {nullptr, nullptr, nullptr};  // standard input, output, error

  bool HasPipes() const { return pipes[0] != nullptr || pipes[1] != nullptr || pipes[2] != nullptr; }
};

// The account a console-user launch runs as, looked up before the fork.
struct LaunchAccount {
  uid_t userId = 0;
  gid_t groupId = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

bool IsElevated() {
  bool elevated = false;
  Platform_IsElevated(&elevated);
  return elevated;
}

PlatformProcessStruct* PlatformProcess_Self(void* handle) {
  return static_cast<PlatformProcessStruct*>(Class_CheckBareTag(handle, kPlatformProcessTag, __FILE__, __LINE__));
}

void* PlatformProcess_New(pid_t processId, void* privilegedTask, int programDescriptor = -1) {
  auto* self =
      static_cast<PlatformProcessStruct*>(Memory_AllocZero(static_cast<int32_t>(sizeof(PlatformProcessStruct))));
  self->tag = kPlatformProcessTag;
  self->processId = static_cast<int32_t>(processId);
  self->privilegedTask = privilegedTask;
  self->programDescriptor = programDescriptor;
  return self;
}

std::string Launch_Resolve(const char* path) {
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  return resolved;
}

// "scheme:" of two or more characters; a drive letter ("C:") is not a scheme.
bool Launch_IsUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text[0])) return false;
  for (size_t index = 1; index < colon; ++index) {
    char c = text[index];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The fields of an argument text; an empty quoted field stays an empty argument.
std::vector<std::string> Launch_SplitArguments(const char* text) {
  std::vector<std::string> fields;
  int32_t count = 0;
  char** vector = nullptr;
  if (!Arguments_Build(text, &count, &vector)) return fields;
  fields.assign(vector, vector + count);
  Arguments_Free(&count, &vector);
  return fields;
}

// ---- The child ------------------------------------------------------------------------------

// Everything the child reads, as plain pointers into memory the parent prepared.
struct ChildArguments {
  const char* file;
  int programDescriptor;  // -1: execute file
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // null: stay
  int descriptors[3];
  const char* paths[3];
  bool changeIdentity;
  uid_t userId;
  gid_t groupId;
  const gid_t* groups;
  size_t groupCount;
  const sigset_t* originalMask;
  int statusDescriptor;
};

// Moves a descriptor above the standard streams (the original is closed), so a later dup2 onto
// 0, 1 or 2 cannot overwrite it.
int Launch_AboveStandardStreams(int descriptor) {
  if (descriptor < 0 || descriptor > 2) return descriptor;
  int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  close(descriptor);
  return moved;
}

[[noreturn]] void Launch_ChildFail(int statusDescriptor, int error) {
  ssize_t ignored = write(statusDescriptor, &error, sizeof(error));
  (void)ignored;
  _exit(kChildFailedExitCode);
}

// Handlers of this process must not run in the child: caught signals go back to their default.
void Launch_ResetSignalHandlers() {
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    struct sigaction action;
    if (sigaction(signalNumber, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

// Executes the file open on descriptor. A script's interpreter opens the script again by the
// name /dev/fd/N, which fails while N closes on exec (ENOENT): the script keeps it open then.
void Launch_ExecuteDescriptor(int descriptor, char* const* argv, char* const* envp) {
  execveat(descriptor, "", argv, envp, AT_EMPTY_PATH);
  if (errno != ENOENT || fcntl(descriptor, F_SETFD, 0) != 0) return;
  execveat(descriptor, "", argv, envp, AT_EMPTY_PATH);
}

[[noreturn]] void Launch_RunChild(const ChildArguments& child) {
  int status = child.statusDescriptor;
  Launch_ResetSignalHandlers();
  // Above the standard streams, so the dup2 calls below cannot replace the program.
  int program = -1;
  if (child.programDescriptor >= 0) {
    program = fcntl(child.programDescriptor, F_DUPFD_CLOEXEC, 3);
    if (program < 0) Launch_ChildFail(status, errno);
  }
  int standard[3] = {-1, -1, -1};
  for (int index = 0; index < 3; ++index) {
    if (child.descriptors[index] < 0) continue;
    standard[index] = fcntl(child.descriptors[index], F_DUPFD_CLOEXEC, 3);
    if (standard[index] < 0) Launch_ChildFail(status, errno);
  }
  if (child.changeIdentity) {
    if (syscall(SYS_setgroups, child.groupCount, child.groups) != 0) Launch_ChildFail(status, errno);
    if (syscall(SYS_setresgid, child.groupId, child.groupId, child.groupId) != 0) Launch_ChildFail(status, errno);
    if (syscall(SYS_setresuid, child.userId, child.userId, child.userId) != 0) Launch_ChildFail(status, errno);
  }
  // FIFOs are opened as the user the program runs as, so the user's rights decide.
  for (int index = 0; index < 3; ++index) {
    if (child.paths[index] == nullptr) continue;
    int mode = (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
    standard[index] = Launch_AboveStandardStreams(open(child.paths[index], mode));
    if (standard[index] < 0) Launch_ChildFail(status, errno);
  }
  for (int index = 0; index < 3; ++index) {
    if (standard[index] >= 0 && dup2(standard[index], index) < 0) Launch_ChildFail(status, errno);
  }
  if (child.workingDirectory != nullptr && chdir(child.workingDirectory) != 0) Launch_ChildFail(status, errno);
  sigprocmask(SIG_SETMASK, child.originalMask, nullptr);
  if (program >= 0)
    Launch_ExecuteDescriptor(program, child.argv, child.envp);
  else
    execve(child.file, child.argv, child.envp);
  Launch_ChildFail(status, errno);
}

int Launch_ChildEntry(void* argument) { Launch_RunChild(*static_cast<const ChildArguments*>(argument)); }

std::vector<char*> Launch_PointerVector(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// ---- FIFOs for a console-user launch ---------------------------------------------------------

// Makes each given pipe a FIFO in the user's temporary directory, named after the executable, a
// new GUID and the stream ("-0" input, "-1" output, "-2" error), owned by the user. The paths the
// child opens are read back from the pipes: a pipe that already was a FIFO keeps its own.
bool Launch_MakeFifos(void* const pipes[3], uid_t userId, std::string paths[3]) {
  char directory[kPathMaxSize];
  char module[kPathMaxSize];
  if (!Platform_GetTempDirectoryInt(static_cast<int32_t>(userId), directory, sizeof(directory))) return false;
  const char* moduleName = nullptr;
  if (!Platform_GetModuleFilename(nullptr, module, sizeof(module)) || !Path_ParseFilenamePtr(module, &moduleName))
    moduleName = "process";
  for (int32_t attempt = 0; attempt < kFifoAttempts; ++attempt) {
    char guid[33];
    if (!String_Guid(guid, sizeof(guid), false)) break;
    std::string base = std::string(directory) + moduleName + "-" + guid + "-";
    std::vector<void*> made;
    bool ready = true;
    for (int index = 2; index >= 0 && ready; --index) {
      if (pipes[index] == nullptr) continue;
      char existing[kPlatformPipePathSize];
      bool hadPath = Platform_PipeGetPath(pipes[index], existing, sizeof(existing)) && existing[0] != 0;
      std::string path = base + static_cast<char>('0' + index);
      ready = Platform_PipeEnsureIsFifo(pipes[index], path.c_str(), static_cast<int32_t>(userId));
      if (ready && !hadPath) made.push_back(pipes[index]);
    }
    if (ready) {
      for (int index = 0; index < 3; ++index) {
        if (pipes[index] == nullptr) continue;
        char path[kPlatformPipePathSize];
        Platform_PipeGetPath(pipes[index], path, sizeof(path));
        paths[index] = path;
      }
      return true;
    }
    for (void* pipe : made) Platform_PipeRemoveFifo(pipe);
  }
  Log_Error("Unable to set up process pipes");
  return false;
}

bool Launch_LookUpAccount(uid_t userId, LaunchAccount* account) {
  struct passwd record;
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  if (getpwuid_r(userId, &record, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) return false;
  account->userId = userId;
  account->groupId = found->pw_gid;
  account->name = found->pw_name != nullptr ? found->pw_name : "";
  account->home = found->pw_dir != nullptr ? found->pw_dir : "";
  int count = 16;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account->groups.resize(static_cast<size_t>(count));
    int asked = count;
    if (getgrouplist(account->name.c_str(), account->groupId, account->groups.data(), &count) >= 0) {
      account->groups.resize(static_cast<size_t>(count));
      return true;
    }
    if (count <= asked) count = asked * 2;
  }
  return false;
}

// This process's environment with the user's HOME, USER, LOGNAME and runtime directory. The
// runtime directory exists only while the user has a session; without one it is left out rather
// than pointing at this process's own.
std::vector<std::string> Launch_UserEnvironment(const LaunchAccount& account) {
  constexpr std::string_view kReplaced[] = {"HOME=", "USER=", "LOGNAME=", "XDG_RUNTIME_DIR="};
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (std::string_view prefix : kReplaced) replaced = replaced || text.substr(0, prefix.size()) == prefix;
    if (!replaced) environment.emplace_back(text);
  }
  environment.push_back("HOME=" + account.home);
  environment.push_back("USER=" + account.name);
  environment.push_back("LOGNAME=" + account.name);
  std::string runtime = "/run/user/" + std::to_string(account.userId);
  struct stat status;
  if (stat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == account.userId) {
    environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  }
  return environment;
}

// ---- Routes ---------------------------------------------------------------------------------

LaunchPlan Launch_BasePlan(const LaunchRequest& request) {
  LaunchPlan plan;
  plan.file = request.programDescriptor >= 0 ? request.path : PlatformLaunch_FindProgram(request.path);
  plan.programDescriptor = request.programDescriptor;
  plan.arguments.push_back(request.path);
  plan.arguments.insert(plan.arguments.end(), request.arguments.begin(), request.arguments.end());
  plan.workingDirectory = request.workingDirectory;
  return plan;
}

bool Launch_Finish(const char* route, const LaunchRequest& request, const LaunchPlan& plan, void** process) {
  pid_t child = 0;
  if (!PlatformLaunch_StartChild(plan, &child)) {
    int error = errno;
    Log_Error("%s failed to execute (%s) [LE: %d]", route, request.path.c_str(), error);
    errno = error;
    return false;
  }
  *process = PlatformProcess_New(child, nullptr);
  return true;
}

bool Platform_ExecuteNormal(const LaunchRequest& request, void** process) {
  LaunchPlan plan = Launch_BasePlan(request);
  for (int index = 0; index < 3; ++index) {
    if (request.pipes[index] != nullptr) PlatformLaunch_AttachPipe(&plan, index, request.pipes[index]);
  }
  return Launch_Finish("Platform_ExecuteNormal", request, plan, process);
}

// A root process starts the program as the user at the console: identity, groups and the
// user's environment, its standard streams on FIFOs that user owns. With nobody at the console
// (or root there) nothing is dropped and the launch is a plain one.
bool Platform_ExecuteDowngrade(const LaunchRequest& request, void** process) {
  uint32_t consoleUser = 0;
  if (!Platform_GetConsoleUserId(&consoleUser) || consoleUser == 0) return Platform_ExecuteNormal(request, process);
  Log_Debug("%s", "Platform_ExecuteDowngrade");
  LaunchAccount account;
  if (!Launch_LookUpAccount(static_cast<uid_t>(consoleUser), &account)) {
    Log_Debug("%s failed to retrieve the user currently logged into the system", "Platform_ExecuteDowngrade");
    errno = ESRCH;
    return false;
  }
  LaunchPlan plan = Launch_BasePlan(request);
  if (request.HasPipes() && !Launch_MakeFifos(request.pipes, account.userId, plan.standardPaths)) {
    int error = errno;
    Log_Debug("%s failed to create pipes", "Platform_ExecuteDowngrade");
    errno = error;
    return false;
  }
  plan.replaceEnvironment = true;
  plan.environment = Launch_UserEnvironment(account);
  // A process that already is that user (a test standing in for root) has nothing to drop.
  plan.changeIdentity = getuid() != account.userId || geteuid() != account.userId;
  plan.userId = account.userId;
  plan.groupId = account.groupId;
  plan.groups = account.groups;
  return Launch_Finish("Platform_ExecuteDowngrade", request, plan, process);
}

// The program must exist and be executable by someone before the elevator is asked, since the
// shell that would execute it only reports a failure after the launch succeeded.
bool Launch_CheckExecutable(const std::string& file, int descriptor) {
  struct stat status;
  if ((descriptor >= 0 ? fstat(descriptor, &status) : stat(file.c_str(), &status)) != 0) return false;
  if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// The elevator runs as another process and inherits nothing: it is given the /proc name of a
// descriptor this process keeps open (in the process handle) for as long as the program is
// followed, which leads to the opened file whatever its path names by now.
std::string Launch_DescriptorName(int descriptor) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor);
}

bool Platform_ExecuteElevated(const LaunchRequest& request, void** process) {
  bool fromDescriptor = request.programDescriptor >= 0;
  std::string file = fromDescriptor ? request.path : PlatformLaunch_FindProgram(request.path);
  int kept = -1;
  bool ready = Launch_CheckExecutable(file, request.programDescriptor);
  if (ready && fromDescriptor) {
    kept = fcntl(request.programDescriptor, F_DUPFD_CLOEXEC, 3);
    ready = kept >= 0;
    if (ready) file = Launch_DescriptorName(kept);
  }
  if (!ready) {
    int error = errno;
    Log_Error("%s failed to execute (%s) [LE: %d]", "Platform_ExecuteElevated", request.path.c_str(),
              Platform_GetLastError());
    errno = error;
    return false;
  }
  void* task = nullptr;
  PrivilegedTask_Create(&task);
  PrivilegedTask_SetLaunchPath(task, file.c_str());
  PrivilegedTask_SetArguments(task, &request.arguments);
  PrivilegedTask_SetStandardError(task, request.pipes[2]);
  if (!PrivilegedTask_Launch(task)) {
    int32_t errorCode = 0;
    PrivilegedTask_GetErrorCode(task, &errorCode);
    Log_Error("%s failed to execute (%s) [LE: %d]", "Platform_ExecuteElevated", request.path.c_str(), errorCode);
    PrivilegedTask_Delete(&task);
    if (kept >= 0) close(kept);
    errno = errorCode > kPlatformErrnoBase ? errorCode - kPlatformErrnoBase : EIO;
    return false;
  }
  int32_t stream = PrivilegedTask_GetFile(task);
  if (request.pipes[0] != nullptr) Platform_PipeDup(request.pipes[0], stream);
  if (request.pipes[1] != nullptr) Platform_PipeDup(request.pipes[1], stream);
  *process = PlatformProcess_New(0, task, kept);
  return true;
}

bool Launch_Route(const LaunchRequest& request, int32_t flags, void** process) {
  if ((flags & kPlatformExecuteAsInvoker) != 0) return Platform_ExecuteNormal(request, process);
  bool elevated = IsElevated();
  if ((flags & kPlatformExecuteElevated) != 0) {
    if (elevated) return Platform_ExecuteNormal(request, process);
    // The elevator starts the program where it chooses.
    if (!request.workingDirectory.empty()) Log_Debug("Working path is not respected for this platform");
    return Platform_ExecuteElevated(request, process);
  }
  return elevated ? Platform_ExecuteDowngrade(request, process) : Platform_ExecuteNormal(request, process);
}

// The state letter of /proc/<id>/stat; false when there is no such process.
bool Launch_ProcessState(int32_t processId, char* state) {
  if (processId <= 0) return false;
  char path[64];
  String_Print(path, sizeof(path), "/proc/%d/stat", processId);
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char text[512];
  ssize_t got = read(descriptor, text, sizeof(text) - 1);
  close(descriptor);
  if (got <= 0) return false;
  text[got] = 0;
  // The name in parentheses may hold anything, ')' too: the state follows the last one.
  const char* nameEnd = strrchr(text, ')');
  if (nameEnd == nullptr || nameEnd[1] != ' ' || nameEnd[2] == 0) return false;
  *state = nameEnd[2];
  return true;
}

}  // namespace

// ---- Child start ----------------------------------------------------------------------------

std::string PlatformLaunch_FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  char value[kPathMaxSize * 4];
  std::string searchPath = Platform_GetEnvironmentVariable("PATH", value, sizeof(value)) ? value : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string directory = searchPath.substr(start, end - start);
    std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return name;
}

void* PlatformLaunch_NewProcessHandle(pid_t processId) { return PlatformProcess_New(processId, nullptr); }

void PlatformLaunch_AttachPipe(LaunchPlan* plan, int stream, void* pipe) {
  char path[kPlatformPipePathSize];
  if (Platform_PipeGetPath(pipe, path, sizeof(path)) && path[0] != 0)
    plan->standardPaths[stream] = path;
  else
    plan->standardDescriptors[stream] = Platform_PipeGetSecondNativeHandle(pipe);
}

bool PlatformLaunch_StartChild(const LaunchPlan& plan, pid_t* processId) {
  *processId = 0;
  std::vector<char*> argv = Launch_PointerVector(plan.arguments);
  std::vector<char*> envp = Launch_PointerVector(plan.environment);
  // The child shares this address space: it gets a copy of the environment's pointer array, which
  // another thread's setenv may move, but not its strings, which glibc never frees.
  if (!plan.replaceEnvironment) {
    envp.clear();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) envp.push_back(*entry);
    envp.push_back(nullptr);
  }
  ChildArguments child = {};
  child.file = plan.file.c_str();
  child.programDescriptor = plan.programDescriptor;
  child.argv = argv.data();
  child.envp = envp.data();
  child.workingDirectory = plan.workingDirectory.empty() ? nullptr : plan.workingDirectory.c_str();
  for (int index = 0; index < 3; ++index) {
    child.descriptors[index] = plan.standardDescriptors[index];
    child.paths[index] = plan.standardPaths[index].empty() ? nullptr : plan.standardPaths[index].c_str();
  }
  child.changeIdentity = plan.changeIdentity;
  child.userId = plan.userId;
  child.groupId = plan.groupId;
  child.groups = plan.groups.data();
  child.groupCount = plan.groups.size();

  // A child sharing this memory releases this thread only once it executed the program or wrote
  // its error and ended, so the status is there to read at once: no wait for the exec to close
  // the child's end. A forked child is waited for until its end closes.
  int status[2];
  if (pipe2(status, O_CLOEXEC | (kChildSharesMemory ? O_NONBLOCK : 0)) != 0) return false;
  status[0] = Launch_AboveStandardStreams(status[0]);
  status[1] = Launch_AboveStandardStreams(status[1]);
  if (status[0] < 0 || status[1] < 0) {
    int error = errno;
    if (status[0] >= 0) close(status[0]);
    if (status[1] >= 0) close(status[1]);
    errno = error;
    return false;
  }
  child.statusDescriptor = status[1];

  void* stack = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int error = errno;
    close(status[0]);
    close(status[1]);
    errno = error;
    return false;
  }
  // No signal is delivered between clone and the child's reset of its handlers.
  sigset_t all;
  sigset_t original;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &original);
  child.originalMask = &original;
  pid_t forked = kChildSharesMemory ? clone(Launch_ChildEntry, static_cast<char*>(stack) + kChildStackSize,
                                            CLONE_VM | CLONE_VFORK | SIGCHLD, &child)
                                     : fork();
  if (forked == 0) Launch_RunChild(child);
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
  munmap(stack, kChildStackSize);
  close(status[1]);
  if (forked < 0) {
    close(status[0]);
    errno = forkError;
    return false;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = read(status[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  close(status[0]);
  if (got == static_cast<ssize_t>(sizeof(childError))) {
    int ignored = 0;
    while (waitpid(forked, &ignored, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return false;
  }
  *processId = forked;
  return true;
}

// ---- Launching ------------------------------------------------------------------------------

namespace {

void* Launch_CollectChild(void* argument) {
  pid_t child = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// A child nobody follows (the opener of a path or URL) would stay a zombie for the life of this
// process. A detached thread waits for its end, for that one process id only: the waits of other
// launches and of the rest of the program never lose a child to it, and no SIGCHLD handler is
// involved. The thread blocks every signal, so none meant for the process lands on it.
void Launch_CollectInBackground(pid_t child) {
  sigset_t all;
  sigset_t original;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &original);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result =
      pthread_create(&thread, &attributes, Launch_CollectChild, reinterpret_cast<void*>(static_cast<intptr_t>(child)));
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
  if (result == 0) return;
  // Without a thread, collect it now if it already ended; otherwise it stays a zombie once it ends.
  int status = 0;
  if (waitpid(child, &status, WNOHANG) == 0)
    Log_Error("Unable to follow process %d [LE: %d]", static_cast<int>(child), kPlatformErrnoBase + result);
}

bool Launch_Execute(int descriptor, const char* path, std::vector<std::string> arguments,
                    const char* workingDirectory, int32_t flags, void* stdinPipe, void* stdoutPipe, void* stderrPipe,
                    void** process) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(workingDirectory);
  Debug_CheckPointer(process);
  *process = nullptr;
  LaunchRequest request;
  request.path = Launch_Resolve(path);
  request.programDescriptor = descriptor;
  request.arguments = std::move(arguments);
  request.workingDirectory = workingDirectory;
  request.pipes[0] = stdinPipe;
  request.pipes[1] = stdoutPipe;
  request.pipes[2] = stderrPipe;
  return Launch_Route(request, flags, process);
}

}  // namespace

bool Platform_Execute(const char* path, const char* arguments, const char* workingDirectory, int32_t flags,
                      void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process) {
  Debug_CheckPointer(arguments);
  return Launch_Execute(-1, path, Launch_SplitArguments(arguments), workingDirectory, flags, stdinPipe, stdoutPipe,
                        stderrPipe, process);
}

bool Platform_ExecuteArgumentVector(const char* path, const std::vector<std::string>& arguments,
                                    const char* workingDirectory, int32_t flags, void* stdinPipe, void* stdoutPipe,
                                    void* stderrPipe, void** process) {
  return Launch_Execute(-1, path, arguments, workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe, process);
}

bool Platform_ExecuteDescriptor(int32_t descriptor, const char* path, const char* arguments,
                                const char* workingDirectory, int32_t flags, void* stdinPipe, void* stdoutPipe,
                                void* stderrPipe, void** process) {
  Debug_CheckPointer(arguments);
  return Platform_ExecuteDescriptorArgumentVector(descriptor, path, Launch_SplitArguments(arguments),
                                                  workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe,
                                                  process);
}

bool Platform_ExecuteDescriptorArgumentVector(int32_t descriptor, const char* path,
                                              const std::vector<std::string>& arguments,
                                              const char* workingDirectory, int32_t flags, void* stdinPipe,
                                              void* stdoutPipe, void* stderrPipe, void** process) {
  if (descriptor < 0) {
    Debug_CheckPointer(process);
    *process = nullptr;
    errno = EBADF;
    return false;
  }
  return Launch_Execute(descriptor, path, arguments, workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe,
                        process);
}

bool Platform_OpenProgram(const char* path, int32_t* descriptor, char* file, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(descriptor);
  Debug_CheckPointer(file);
  *descriptor = -1;
  std::string found = PlatformLaunch_FindProgram(Launch_Resolve(path));
  String_CopyLength(file, found.c_str(), size);
  int opened = open(found.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) return false;
  *descriptor = opened;
  return true;
}

bool Platform_ShellOpen(const char* path, const char* arguments) {
  Debug_CheckPointer(path);
  LaunchRequest request;
  std::string target = Launch_IsUrl(path) ? std::string(path) : Launch_Resolve(path);
  if (arguments != nullptr && arguments[0] != 0) {
    request.path = target;
    request.arguments = Launch_SplitArguments(arguments);
  } else {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    request.path = g_shellOpenProgram;
    request.arguments = {target};
  }
  void* process = nullptr;
  if (!Launch_Route(request, 0, &process)) return false;
  pid_t opener = static_cast<pid_t>(Platform_ProcessGetId(process));
  Platform_ProcessDelete(&process);
  if (opener > 0) Launch_CollectInBackground(opener);
  return true;
}

// ---- The process handle ---------------------------------------------------------------------

int32_t Platform_ProcessGetId(void* process) {
  PlatformProcessStruct* self = PlatformProcess_Self(process);
  if (self->privilegedTask != nullptr) return PrivilegedTask_GetPID(self->privilegedTask);
  return self->processId;
}

bool Platform_ProcessIsRunning(void* process) {
  PlatformProcessStruct* self = PlatformProcess_Self(process);
  if (self->privilegedTask != nullptr) return PrivilegedTask_IsRunning(self->privilegedTask);
  char state = 0;
  return Launch_ProcessState(self->processId, &state) && state != 'Z' && state != 'X';
}

bool Platform_ProcessIsIdle(void* process) {
  PlatformProcessStruct* self = PlatformProcess_Self(process);
  if (self->privilegedTask != nullptr) return PrivilegedTask_IsRunning(self->privilegedTask);
  // This system has no state for a process still being created: any process that exists counts.
  char state = 0;
  return Launch_ProcessState(self->processId, &state);
}

bool Platform_ProcessGetExitCode(void* process, int32_t* code) {
  PlatformProcessStruct* self = PlatformProcess_Self(process);
  Debug_CheckPointer(code);
  *code = 0;
  errno = 0;
  if (self->privilegedTask != nullptr) {
    if (PrivilegedTask_IsRunning(self->privilegedTask)) return false;
    return PrivilegedTask_GetExitCode(self->privilegedTask, code);
  }
  if (self->processId == 0) return true;
  if (self->hasStatus == 0) {
    for (;;) {
      int status = 0;
      pid_t answer = waitpid(self->processId, &status, WNOHANG);
      if (answer == 0) {
        if (Platform_ProcessIsRunning(process)) return false;
        // Ended but not yet collectable: ask again shortly.
        Platform_SleepMS(1);
        continue;
      }
      if (answer != self->processId) return false;
      self->exitStatus = status;
      self->hasStatus = 1;
      break;
    }
  }
  int status = self->exitStatus;
  if (WIFSTOPPED(status)) return false;
  *code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

bool Platform_ProcessDelete(void** process) {
  Debug_CheckPointer(process);
  PlatformProcessStruct* self = PlatformProcess_Self(*process);
  if (self->privilegedTask != nullptr) PrivilegedTask_Delete(&self->privilegedTask);
  if (self->programDescriptor >= 0) close(self->programDescriptor);
  self->tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(PlatformProcessStruct)));
  *process = nullptr;
  return true;
}

// ---- Other services -------------------------------------------------------------------------

bool Platform_EnablePrivilege(const char*) { return true; }

bool Platform_Reboot() {
  PlatformRebootActions actions;
  {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    actions = g_rebootActions;
  }
  // Whatever the page cache still holds reaches the disks before the machine goes down.
  actions.Sync();
  return actions.Reboot() == 0;
}

bool CommandLineToMutableArray(const char* commandLine, std::vector<std::string>* array) {
  Debug_CheckPointer(commandLine);
  Debug_CheckPointer(array);
  int32_t count = 0;
  if (!CommandLine_GetFieldCount(commandLine, &count)) return false;
  for (int32_t index = 0; index < count; ++index) {
    const char* start = nullptr;
    const char* end = nullptr;
    if (!CommandLine_GetFieldBoundary(commandLine, index, nullptr, &start, &end) || end <= start) continue;
    array->emplace_back(start, static_cast<size_t>(end - start));
  }
  return true;
}

bool Platform_SetShellOpenProgram(const char* path) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_shellOpenProgram = path != nullptr ? path : kDefaultShellOpenProgram;
  return true;
}

bool Platform_SetRebootActions(const PlatformRebootActions* actions) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_rebootActions = actions != nullptr ? *actions : kSystemRebootActions;
  return true;
}
