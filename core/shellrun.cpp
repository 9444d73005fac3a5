// One command run through /bin/sh with its output, end mark and exit status captured through a
// named pipe.
//
// States and the function behind each edge:
//   idle/ended/failed -> running   ShellRun_Start, when the pipe opened and the shell launched
//   idle/ended/failed -> failed    ShellRun_Start, when the line, the pipe or the launch fails
//   running -> ended               ShellRun_Process, once the shell exited 0 and the output ends
//                                  with the end mark and a status
//   running -> failed              ShellRun_Process, once the shell exited otherwise
// The shell's end is learnt from Process.Complete; the pipe is drained after it (a FIFO keeps what
// was written after its writers closed), so the end mark is never missed and never taken from the
// middle of the command's own output.
#include "core/shellrun.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/str.h"

namespace {

constexpr const char* kDefaultShell = "/bin/sh";
constexpr int32_t kPipeBufferSize = 1024;
// Reads per polling step while the shell runs; after its end the pipe is read to its end.
constexpr int32_t kReadsPerStep = 16;

struct ShellRunStruct {
  ClassHeader header;
  void* process;  // the Process of the current run, null before the first start
  void* pipe;     // the named Pipe of the current run
  InstanceId processId;
  std::string shell;
  std::string workingDirectory;
  int32_t rights;
  std::string line;
  std::string output;
  int32_t state;
  int32_t exitCode;
  bool shellEnded;
  bool shellSuccessful;
  int32_t shellCode;
};

ShellRunStruct* ShellRun_Self(void* handle) {
  return Class_CheckTagAs<ShellRunStruct>(handle, kShellRunTag, __FILE__, __LINE__);
}

bool ShellRun_OnProcessComplete(void* user, const char*, const char*, const char*, void* info) {
  ShellRunStruct* self = ShellRun_Self(user);
  bool successful = false;
  int32_t code = 0;
  if (info != nullptr) {
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    Dictionary_GetInt32ByKey(info, "exitCode", &code);
  }
  self->shellEnded = true;
  self->shellSuccessful = successful;
  self->shellCode = code;
  return true;
}

// Lets go of the previous run's process (its child is not stopped) and pipe.
void ShellRun_Reset(ShellRunStruct* self) {
  if (self->process != nullptr) {
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", self->processId, self,
                                              ShellRun_OnProcessComplete);
    Process_Release(&self->process);
  }
  if (self->pipe != nullptr) Pipe_Release(&self->pipe);
  self->processId[0] = 0;
  self->line.clear();
  self->output.clear();
  self->state = kShellRunIdle;
  self->exitCode = 0;
  self->shellEnded = false;
  self->shellSuccessful = false;
  self->shellCode = 0;
}

bool ShellRun_Delete(void** handle) {
  ShellRunStruct* self = ShellRun_Self(*handle);
  ShellRun_Reset(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Takes what the pipe holds: at most limit reads, fewer when it runs dry.
void ShellRun_ReadPipe(ShellRunStruct* self, int32_t limit) {
  char buffer[kShellRunReadSize + 1];
  for (int32_t read = 0; read < limit; ++read) {
    int32_t count = 0;
    if (!Pipe_Read(self->pipe, buffer, kShellRunReadSize, &count) || count <= 0) return;
    self->output.append(buffer, static_cast<size_t>(count));
  }
}

// The output must end with the mark, a decimal status and a line feed: what the echo wrote.
bool ShellRun_TakeEndMark(ShellRunStruct* self) {
  size_t mark = self->output.rfind(kShellRunEndMark);
  if (mark == std::string::npos) return false;
  std::string_view status = std::string_view(self->output).substr(mark + strlen(kShellRunEndMark));
  if (!status.empty() && status.back() == '\n') status.remove_suffix(1);
  if (status.empty() || status.size() > 3 || status.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  self->exitCode = static_cast<int32_t>(strtol(std::string(status).c_str(), nullptr, 10));
  self->output.resize(mark);
  return true;
}

bool ShellRun_Fail(ShellRunStruct* self) {
  self->state = kShellRunFailed;
  return false;
}

}  // namespace

bool ShellRun_Create(void** run) {
  Debug_CheckPointer(run);
  ShellRunStruct* self = Class_Create(ShellRunStruct, kShellRunTag, ShellRun_Delete, kClassCreateInstanceId);
  self->shell = kDefaultShell;
  *run = self;
  return true;
}

void* ShellRun_AddRef(void* run) { return Class_AddRef(ShellRun_Self(run)); }

int32_t ShellRun_Release(void** run) {
  Debug_CheckPointer(run);
  ShellRun_Self(*run);
  return Class_Release(run);
}

bool ShellRun_SetElevationRights(void* run, int32_t rights) {
  ShellRun_Self(run)->rights = rights;
  return true;
}

bool ShellRun_SetWorkingDirectory(void* run, const char* directory) {
  Debug_CheckPointer(directory);
  ShellRun_Self(run)->workingDirectory = directory;
  return true;
}

bool ShellRun_SetShell(void* run, const char* path) {
  ShellRun_Self(run)->shell = path != nullptr && path[0] != 0 ? path : kDefaultShell;
  return true;
}

bool ShellRun_Start(void* run, const char* command) {
  ShellRunStruct* self = ShellRun_Self(run);
  Debug_CheckPointer(command);
  ShellRun_Reset(self);

  char name[kInstanceIdSize] = "";
  String_Guid(name, sizeof(name), false);
  char directory[kPipeNameSize] = "";
  Platform_GetPipeDirectory(directory, sizeof(directory));
  std::string fifo = std::string(directory) + name;
  std::string quotedFifo;
  String_AppendShellQuoted(&quotedFifo, fifo.c_str());
  // The command runs in a subshell, so a list or an "exit" in it is captured whole and the mark
  // still follows. The mark is quoted: unquoted, "**EOP**" is a pattern the shell may expand.
  self->line = "( " + std::string(command) + " ) >" + quotedFifo + " 2>&1; echo '" + kShellRunEndMark + "'$? >" +
               quotedFifo;
  // The whole line is one double-quoted field of the shell's command line; quoting leaves no bare
  // double quote in it, and a line that would be cut is never run.
  std::string arguments = "-c \"" + self->line + "\"";
  if (arguments.size() >= static_cast<size_t>(kProcessArgumentsSize)) {
    Log_Debug("Shell line too long (%d bytes)", static_cast<int32_t>(arguments.size()));
    return ShellRun_Fail(self);
  }

  Pipe_Create(&self->pipe);
  Pipe_SetName(self->pipe, name);
  Pipe_SetBufferSize(self->pipe, kPipeBufferSize);
  if (!Pipe_Start(self->pipe)) {
    Log_Debug("Unable to open pipe (%s)", fifo.c_str());
    return ShellRun_Fail(self);
  }

  Process_Create(&self->process);
  Process_GetInstanceId(self->process, self->processId, sizeof(self->processId));
  Process_SetApplicationName(self->process, self->shell.c_str());
  Process_SetArguments(self->process, arguments.c_str());
  Process_SetWorkingDirectory(self->process, self->workingDirectory.c_str());
  Process_SetElevationRights(self->process, self->rights);
  Process_SetShowWindow(self->process, false);
  NotificationCenter_AddInstanceObserver("Process", "Complete", self->processId, self, ShellRun_OnProcessComplete);
  self->state = kShellRunRunning;
  Process_Launch(self->process);
  // A launch that failed at once has already told its end.
  if (self->shellEnded && !self->shellSuccessful) return ShellRun_Fail(self);
  return true;
}

bool ShellRun_GetLinePtr(void* run, const char** line) {
  Debug_CheckPointer(line);
  *line = ShellRun_Self(run)->line.c_str();
  return true;
}

bool ShellRun_GetProcessHandle(void* run, void** process) {
  Debug_CheckPointer(process);
  *process = ShellRun_Self(run)->process;
  return *process != nullptr;
}

bool ShellRun_Process(void* run, int32_t* state) {
  ShellRunStruct* self = ShellRun_Self(run);
  Debug_CheckPointer(state);
  if (self->state == kShellRunRunning) {
    // An observer of this run may drop it while a notification is delivered.
    core::ScopedCoreHandle hold(ShellRun_AddRef(self));
    Process_Process(self->process);
    ShellRun_ReadPipe(self, kReadsPerStep);
    if (self->shellEnded) {
      ShellRun_ReadPipe(self, INT32_MAX);
      bool marked = self->shellSuccessful && self->shellCode == 0 && ShellRun_TakeEndMark(self);
      self->state = marked ? kShellRunEnded : kShellRunFailed;
    }
  }
  *state = self->state;
  return true;
}

bool ShellRun_GetState(void* run, int32_t* state) {
  Debug_CheckPointer(state);
  *state = ShellRun_Self(run)->state;
  return true;
}

bool ShellRun_GetOutputPtr(void* run, const char** text, int32_t* length) {
  ShellRunStruct* self = ShellRun_Self(run);
  Debug_CheckPointer(text);
  Debug_CheckPointer(length);
  *text = self->output.c_str();
  *length = static_cast<int32_t>(self->output.size());
  return true;
}

bool ShellRun_GetExitCode(void* run, int32_t* code) {
  ShellRunStruct* self = ShellRun_Self(run);
  Debug_CheckPointer(code);
  *code = self->state == kShellRunEnded ? self->exitCode : 0;
  return self->state == kShellRunEnded;
}

bool ShellRun_GetShellResult(void* run, bool* successful, int32_t* code) {
  ShellRunStruct* self = ShellRun_Self(run);
  Debug_CheckPointer(successful);
  Debug_CheckPointer(code);
  *successful = self->shellSuccessful;
  *code = self->shellCode;
  return self->shellEnded;
}
