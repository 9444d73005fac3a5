// A program started with administrator rights through the elevator. The elevator runs a shell
// whose fixed script prints its own process id and then becomes the program; the program path and
// the arguments follow the script as positional parameters, so no shell ever reads them as text.
// The program's standard input and output are one socket shared with this process.
#include "core/linux/privilegedtask.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-launch-internal.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

// The shell script: the first line is the shell's id, which exec hands on to the program.
constexpr const char* kLaunchScript = "echo $$; exec \"$@\"";
// The longest first line accepted, without its line feed.
constexpr int32_t kProcessIdLineSize = 1024;
// After the stream ends without a process id, the elevator is given this long to be collected.
constexpr int32_t kReapAttempts = 100;

struct PrivilegedTask {
  ClassHeader header;
  std::vector<std::string> arguments;
  int communication = -1;
  std::string launchPath;
  std::string command;
  int32_t processId = 0;
  int32_t exitCode = 0;
  int32_t errorCode = 0;
  void* standardErrorPipe = nullptr;  // not owned
  // The elevator process this task forked (the program once the elevator executed it); 0 once
  // collected.
  pid_t elevatorId = 0;
};

std::mutex g_elevatorLock;
std::string g_elevatorPath = kPrivilegedTaskDefaultElevator;

PrivilegedTask* PrivilegedTask_Self(void* handle) {
  return Class_CheckTagAs<PrivilegedTask>(handle, kPrivilegedTaskTag, __FILE__, __LINE__);
}

std::string PrivilegedTask_Elevator() {
  std::lock_guard<std::mutex> guard(g_elevatorLock);
  return g_elevatorPath;
}

void PrivilegedTask_CloseCommunication(PrivilegedTask* self) {
  if (self->communication >= 0) close(self->communication);
  self->communication = -1;
}

// Stores the exit code of a collected status: minus the signal number for a signalled process.
void PrivilegedTask_StoreStatus(PrivilegedTask* self, int status) {
  if (WIFSIGNALED(status))
    self->exitCode = -WTERMSIG(status);
  else if (WIFEXITED(status))
    self->exitCode = WEXITSTATUS(status);
}

// Collects an elevator that ended its stream without a process id, waiting a little for it.
void PrivilegedTask_Collect(PrivilegedTask* self) {
  for (int32_t attempt = 0; attempt < kReapAttempts && self->elevatorId > 0; ++attempt) {
    int status = 0;
    pid_t answer = waitpid(self->elevatorId, &status, WNOHANG);
    if (answer == self->elevatorId) {
      PrivilegedTask_StoreStatus(self, status);
      self->elevatorId = 0;
    } else if (answer < 0 && errno != EINTR) {
      self->elevatorId = 0;
    } else {
      Platform_SleepMS(1);
    }
  }
}

// Reads the first line byte by byte, so nothing the program writes after it is taken from the stream.
bool PrivilegedTask_ReadProcessId(PrivilegedTask* self) {
  char line[kProcessIdLineSize];
  int32_t length = 0;
  while (length < kProcessIdLineSize - 1) {
    char byte = 0;
    ssize_t got = read(self->communication, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (byte == '\n') {
      line[length] = 0;
      int value = 0;
      if (sscanf(line, "%d", &value) == 1) self->processId = value;
      return true;
    }
    line[length++] = byte;
  }
  return false;
}

bool PrivilegedTask_DeleteFunction(void** handle) {
  PrivilegedTask* self = PrivilegedTask_Self(*handle);
  PrivilegedTask_CloseCommunication(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool PrivilegedTask_Create(void** task) {
  Debug_CheckPointer(task);
  *task = Class_Create(PrivilegedTask, kPrivilegedTaskTag, PrivilegedTask_DeleteFunction, kClassCreatePlain);
  return true;
}

bool PrivilegedTask_Delete(void** task) {
  Debug_CheckPointer(task);
  return PrivilegedTask_DeleteFunction(task);
}

void* PrivilegedTask_AddRef(void* task) { return Class_AddRef(PrivilegedTask_Self(task)); }

int32_t PrivilegedTask_Release(void** task) {
  Debug_CheckPointer(task);
  PrivilegedTask_Self(*task);
  return Class_Release(task);
}

bool PrivilegedTask_GetInstanceId(void* task, char* buffer, int32_t size) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, std::min(size, kInstanceIdSize));
  return true;
}

bool PrivilegedTask_SetArguments(void* task, const std::vector<std::string>* arguments) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  Debug_CheckPointer(arguments);
  self->arguments = *arguments;
  return true;
}

bool PrivilegedTask_SetLaunchPath(void* task, const char* path) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  Debug_CheckPointer(path);
  self->launchPath = path;
  self->command = kLaunchScript;
  return true;
}

bool PrivilegedTask_SetStandardError(void* task, void* pipe) {
  PrivilegedTask_Self(task)->standardErrorPipe = pipe;
  return true;
}

bool PrivilegedTask_Launch(void* task) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  self->errorCode = 0;
  if (self->launchPath.empty()) {
    self->errorCode = kPrivilegedTaskErrorNoLaunchPath;
    return false;
  }
  PrivilegedTask_CloseCommunication(self);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    self->errorCode = Platform_GetLastError();
    return false;
  }
  self->communication = ends[0];

  LaunchPlan plan;
  plan.file = PrivilegedTask_Elevator();
  plan.arguments = {plan.file, "/bin/sh", "-c", self->command, "sh", self->launchPath};
  plan.arguments.insert(plan.arguments.end(), self->arguments.begin(), self->arguments.end());
  plan.standardDescriptors[0] = ends[1];
  plan.standardDescriptors[1] = ends[1];
  if (self->standardErrorPipe != nullptr) PlatformLaunch_AttachPipe(&plan, 2, self->standardErrorPipe);
  pid_t child = 0;
  bool started = PlatformLaunch_StartChild(plan, &child);
  int error = errno;
  close(ends[1]);
  if (!started) {
    errno = error;
    self->errorCode = Platform_GetLastError();
    PrivilegedTask_CloseCommunication(self);
    return false;
  }
  self->elevatorId = child;
  self->processId = 0;
  if (!PrivilegedTask_ReadProcessId(self)) {
    self->errorCode = kPrivilegedTaskErrorNoProcessId;
    PrivilegedTask_Collect(self);
    return false;
  }
  return true;
}

int32_t PrivilegedTask_GetFile(void* task) { return PrivilegedTask_Self(task)->communication; }

int32_t PrivilegedTask_GetPID(void* task) { return PrivilegedTask_Self(task)->processId; }

bool PrivilegedTask_GetExitCode(void* task, int32_t* code) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  Debug_CheckPointer(code);
  *code = self->exitCode;
  return true;
}

bool PrivilegedTask_GetErrorCode(void* task, int32_t* code) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  Debug_CheckPointer(code);
  *code = self->errorCode;
  return true;
}

bool PrivilegedTask_IsRunning(void* task) {
  PrivilegedTask* self = PrivilegedTask_Self(task);
  if (self->elevatorId <= 0) return false;
  int status = 0;
  pid_t answer = waitpid(self->elevatorId, &status, WNOHANG);
  if (answer == 0) return true;
  if (answer == self->elevatorId && !WIFSTOPPED(status)) {
    PrivilegedTask_StoreStatus(self, status);
    self->elevatorId = 0;
  }
  return false;
}

bool PrivilegedTask_SetElevatorPath(const char* path) {
  std::lock_guard<std::mutex> guard(g_elevatorLock);
  g_elevatorPath = path != nullptr ? path : kPrivilegedTaskDefaultElevator;
  return true;
}
