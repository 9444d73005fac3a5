// The Launch task type: one child process per start, followed from the service pump.
//
// States of one run, and the function behind each edge:
//   created  --Launch_Create-->                                      idle (a process observer of the task)
//   idle     --"Task"/"Start": Launch_Notification_OnTaskStart-->   launched (Process_Launch)
//   launched --"Process"/"Ready": Launch_Notification_OnProcessReady--> ready; without waiting and
//                                                                    without capture: decided (success)
//   ready    --"Process"/"Complete": Launch_Notification_OnProcessComplete--> decided (Launch_Evaluate)
//   decided  --"Launch"/"Complete": Launch_Notification_OnLaunchComplete--> task completed
// A start that cannot launch decides at once with "Launch_Error_Run" (or its elevated form).
//
// A captured run is "/bin/sh -c" with one line: the program and its arguments, each single-quoted,
// then `echo '**EOP**'$?`. The shell's standard output is the output pipe, handed to the launch
// layer like any standard stream (so a root host's console-user run gets a FIFO that user owns),
// so the program's standard output and then the end mark with the program's exit status arrive
// there; its standard error stays the shell's. The run is decided when the shell has ended and
// the pipe is drained: the last end mark followed by a number carries the program's exit status, and
// a shell that ended without one (it could not run the program's line, or was killed) fails the run
// instead of leaving the task waiting for a mark that never comes.
#include "workflow/launcht.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/str.h"
#include "engine/task.h"

namespace {

constexpr const char* kLaunchType = "Launch";
constexpr const char* kShellProgram = "/bin/sh";
constexpr const char* kErrorMissingArgument = "Task_Error_MissingArg";

struct LaunchStruct {
  ClassHeader header;
  void* task = nullptr;  // borrowed: the task owns this object
  InstanceId taskId = "";
  void* process = nullptr;
  InstanceId processId = "";  // the sender of the process's notifications
  void* pipe = nullptr;
  MemoryStream output = nullptr;
  bool captureOutput = false;
  bool waitForExit = false;
  bool success = false;
  bool elevated = false;
  bool polling = false;         // a process observer of the task
  bool observingProcess = false;
  bool decided = false;         // the outcome is known and "Launch"/"Complete" is on its way
  std::string path;             // {Path}
  std::string argumentText;     // {Arguments}
};

LaunchStruct* Launch_Self(void* handle) {
  return Class_CheckTagAs<LaunchStruct>(handle, kLaunchTag, __FILE__, __LINE__);
}

bool Launch_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void* info);
bool Launch_Notification_OnLaunchComplete(void* user, const char*, const char*, const char*, void* info);
bool Launch_Notification_OnProcessReady(void* user, const char*, const char*, const char*, void* info);
bool Launch_Notification_OnProcessComplete(void* user, const char*, const char*, const char*, void* info);
bool Launch_OnProcessStep(void* user, const char*, const char*, const char*, void* info);

void Launch_SetPolling(LaunchStruct* self, bool on) {
  if (self->polling == on) return;
  self->polling = on;
  if (on)
    NotificationCenter_AddProcessObserver(self->taskId, self, Launch_OnProcessStep);
  else
    NotificationCenter_RemoveProcessObserver(self->taskId, self, Launch_OnProcessStep);
}

void Launch_ObserveProcess(LaunchStruct* self, bool on) {
  if (self->observingProcess == on) return;
  self->observingProcess = on;
  if (on) {
    NotificationCenter_AddInstanceObserver("Process", "Ready", self->processId, self,
                                           Launch_Notification_OnProcessReady);
    NotificationCenter_AddInstanceObserver("Process", "Complete", self->processId, self,
                                           Launch_Notification_OnProcessComplete);
  } else {
    NotificationCenter_RemoveInstanceObserver("Process", "Ready", self->processId, self,
                                              Launch_Notification_OnProcessReady);
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", self->processId, self,
                                              Launch_Notification_OnProcessComplete);
  }
}

// Lets go of the previous run's process, pipe and output; the child itself keeps running.
void Launch_ResetRun(LaunchStruct* self) {
  Launch_ObserveProcess(self, false);
  if (self->process != nullptr) Process_Release(&self->process);
  self->processId[0] = 0;
  if (self->pipe != nullptr) Pipe_Release(&self->pipe);
  if (self->output != nullptr) MemoryStream_Release(&self->output);
  self->success = false;
  self->decided = false;
  self->elevated = false;
}

bool Launch_Delete(void** handle) {
  LaunchStruct* self = Launch_Self(*handle);
  Class_UntrackInstance(self);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, Launch_Notification_OnTaskStart);
  NotificationCenter_RemoveInstanceObserver(kLaunchType, "Complete", self->header.InstanceId, self,
                                            Launch_Notification_OnLaunchComplete);
  Launch_SetPolling(self, false);
  Launch_ResetRun(self);
  // The task may outlive this object (a new type bound to it): its resolver must not reach here.
  void* user = nullptr;
  TaskExpandStringCallback function = nullptr;
  if (Task_GetExpandStringCallback(self->task, &user, &function) && user == self)
    Task_SetExpandStringCallback(self->task, nullptr, nullptr);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// {Path} and {Arguments} of the task: the child's program and argument text.
bool Launch_ExpandStringCallback(void*, void* user, const char* key, char* buffer, int32_t capacity) {
  LaunchStruct* self = Launch_Self(user);
  const std::string* value = nullptr;
  if (String_CompareWithoutCase(key, "Path")) value = &self->path;
  if (String_CompareWithoutCase(key, "Arguments")) value = &self->argumentText;
  if (value == nullptr) return false;
  String_CopyLengthSafe(buffer, capacity, value->c_str(), static_cast<int32_t>(value->size()));
  return true;
}

// The process logs through the task.
bool Launch_ProcessLog(void* user, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Task_VLogInt(user, 0, format, arguments);
  va_end(arguments);
  return result;
}

// ---- Arguments -------------------------------------------------------------------------------

// The text of a list item or argument with its {key} references expanded; false when it does not
// fit the capacity or the expansion fails.
bool Launch_ExpandText(void* task, std::string_view raw, int32_t capacity, std::string* out) {
  if (static_cast<int64_t>(raw.size()) >= capacity) return false;
  std::vector<char> buffer(static_cast<size_t>(capacity));
  String_CopyLengthSafe(buffer.data(), capacity, raw.data(), static_cast<int32_t>(raw.size()));
  if (!Task_ExpandString(task, buffer.data(), capacity)) return false;
  out->assign(buffer.data());
  return true;
}

bool Launch_ItemText(void* container, void* item, std::string_view* text) {
  const char* pointer = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &pointer, &length) || pointer == nullptr) {
    *text = std::string_view();
    return true;
  }
  *text = std::string_view(pointer, static_cast<size_t>(length));
  return true;
}

// The expanded texts of an argument that is a list, or of a single value as a list of one;
// false when an item cannot be read in the capacity.
bool Launch_ReadTextList(void* task, const char* name, int32_t capacity, std::vector<std::string>* texts) {
  texts->clear();
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* list = nullptr;
  if (Dictionary_GetListByKey(arguments, name, &list)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
      std::string_view raw;
      Launch_ItemText(list, item, &raw);
      std::string text;
      if (!Launch_ExpandText(task, raw, capacity, &text)) return false;
      texts->push_back(std::move(text));
    }
    return true;
  }
  const char* raw = nullptr;
  if (!Task_GetArgumentPtr(task, name, &raw) || raw == nullptr) return true;
  std::string text;
  if (!Launch_ExpandText(task, raw, capacity, &text)) return false;
  texts->push_back(std::move(text));
  return true;
}

// The child's arguments, apart: a list's items as they are (expanded), a text split into fields by
// the command-line rules, as the launch layer splits it. The display text is the argument as the
// task reads it. False when "arguments" is there but cannot be read in 4096 bytes.
bool Launch_ReadArguments(LaunchStruct* self, std::vector<std::string>* vector, bool* isList) {
  vector->clear();
  self->argumentText.clear();
  *isList = false;
  if (!Task_HasArgument(self->task, "arguments")) return true;
  std::vector<char> text(kLaunchArgumentsSize);
  if (!Task_GetMultiStringArgument(self->task, "arguments", text.data(), kLaunchArgumentsSize)) return false;
  self->argumentText = text.data();
  DictionaryType type;
  *isList = Task_GetArgumentType(self->task, "arguments", &type) && type == kDictionaryTypeList;
  if (*isList) return Launch_ReadTextList(self->task, "arguments", kLaunchArgumentsSize, vector);
  int32_t count = 0;
  char** fields = nullptr;
  if (!Arguments_Build(text.data(), &count, &fields)) return true;
  vector->assign(fields, fields + count);
  Arguments_Free(&count, &fields);
  return true;
}

// One shell word holding exactly the text: single quotes, each quote inside written as '\''.
std::string Launch_ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

// The captured run's shell line: program, arguments, then the end mark with the program's status.
std::string Launch_ShellLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = Launch_ShellQuote(program);
  for (const std::string& argument : arguments) line += " " + Launch_ShellQuote(argument);
  line += ";echo " + Launch_ShellQuote(kLaunchEndMark) + "$?";
  return line;
}

// ---- Output ----------------------------------------------------------------------------------

std::string Launch_OutputText(LaunchStruct* self) {
  if (self->output == nullptr) return std::string();
  int32_t used = MemoryStream_GetUsed(self->output);
  if (used <= 0) return std::string();
  void* pointer = nullptr;
  if (!MemoryStream_GetPointer(self->output, &pointer)) return std::string();
  std::string text(static_cast<const char*>(pointer), static_cast<size_t>(used));
  MemoryStream_ReleasePointer(self->output, &pointer);
  return text;
}

// Moves what the pipe holds into the output: one chunk, or everything when draining. Fires
// "Launch"/"Output" when something arrived.
void Launch_ReadOutput(LaunchStruct* self, bool drain) {
  if (self->pipe == nullptr || self->output == nullptr) return;
  bool arrived = false;
  char buffer[kLaunchReadChunkSize + 1];
  for (;;) {
    int32_t count = 0;
    if (!Pipe_Read(self->pipe, buffer, kLaunchReadChunkSize, &count) || count <= 0) break;
    int32_t written = 0;
    MemoryStream_Put(self->output, buffer, count, &written);
    arrived = true;
    if (!drain) break;
  }
  if (arrived) NotificationCenter_Fire(kLaunchType, "Output", self->header.InstanceId, nullptr);
}

// The end mark is the last "**EOP**" followed by a number and the end of its line: a mark that the
// program printed itself, or a file name holding one, sits before it. Cuts the output at the mark.
bool Launch_TakeEndMark(LaunchStruct* self, int32_t* exitCode) {
  std::string text = Launch_OutputText(self);
  const std::string_view mark = kLaunchEndMark;
  size_t at = text.rfind(mark);
  while (at != std::string::npos) {
    const char* number = text.c_str() + at + mark.size();
    char* end = nullptr;
    errno = 0;
    long code = strtol(number, &end, 10);
    bool hasDigits = isdigit(static_cast<unsigned char>(number[0])) != 0 ||
                     (number[0] == '-' && isdigit(static_cast<unsigned char>(number[1])) != 0);
    if (hasDigits && errno == 0 && (*end == '\n' || *end == 0)) {
      *exitCode = static_cast<int32_t>(code);
      MemoryStream_DiscardEnd(self->output, static_cast<int32_t>(text.size() - at));
      return true;
    }
    if (at == 0) break;
    at = text.rfind(mark, at - 1);
  }
  return false;
}

// ---- Evaluation ------------------------------------------------------------------------------

// A map key as a number: decimal, "0x" hexadecimal or leading-zero octal, all of the key.
bool Launch_ParseCode(const char* text, long* code) {
  if (text == nullptr || text[0] == 0) return false;
  char* end = nullptr;
  errno = 0;
  *code = strtol(text, &end, 0);
  return errno == 0 && end != text && *end == 0;
}

// Applies a map of codes to ids against the exit code: the first key equal to it (or, for a flags
// map, sharing a bit with it) adds its id as an error or a warning.
void Launch_ApplyCodeMap(LaunchStruct* self, const char* name, int32_t exitCode, bool flags, bool error) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  void* map = nullptr;
  if (!Dictionary_GetDictionaryByKey(arguments, name, &map)) return;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(map, &item); more; more = Dictionary_ItemGetNext(map, item, &item)) {
    const char* key = nullptr;
    long code = 0;
    if (!Dictionary_ItemGetKeyPtr(map, item, &key) || !Launch_ParseCode(key, &code)) continue;
    bool matches = flags ? (code & static_cast<long>(exitCode)) != 0 : code == static_cast<long>(exitCode);
    if (!matches) continue;
    const char* id = nullptr;
    if (!Dictionary_ItemGetStringPtr(map, item, &id) || id == nullptr) id = "";
    if (error)
      Task_AddError(self->task, "%s", id);
    else
      Task_AddWarning(self->task, "%s", id);
    return;
  }
}

bool Launch_MatchSuccessCode(LaunchStruct* self, int32_t exitCode) {
  std::vector<std::string> codes;
  Launch_ReadTextList(self->task, "successCode", kLaunchCodeTextSize, &codes);
  for (const std::string& text : codes) {
    if (String_IsNumeric(text.c_str()) && strtod(text.c_str(), nullptr) == static_cast<double>(exitCode)) return true;
  }
  return false;
}

// "successOutput" texts in the output mark success; "errorOutputMap" keys in it add their ids.
void Launch_MatchOutput(LaunchStruct* self, const std::string& output) {
  std::vector<std::string> texts;
  Launch_ReadTextList(self->task, "successOutput", kTaskTextSize, &texts);
  for (const std::string& text : texts) {
    if (output.find(text) != std::string::npos) {
      self->success = true;
      break;
    }
  }
  void* arguments = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  void* map = nullptr;
  if (!Dictionary_GetDictionaryByKey(arguments, "errorOutputMap", &map)) return;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(map, &item); more; more = Dictionary_ItemGetNext(map, item, &item)) {
    const char* key = nullptr;
    std::string text;
    if (!Dictionary_ItemGetKeyPtr(map, item, &key) || key == nullptr ||
        !Launch_ExpandText(self->task, key, kTaskTextSize, &text) || output.find(text) == std::string::npos)
      continue;
    const char* id = nullptr;
    if (!Dictionary_ItemGetStringPtr(map, item, &id) || id == nullptr) id = "";
    Task_AddError(self->task, "%s", id);
    return;
  }
}

// Decides the run from whether the child ran and its exit code, then sends "Launch"/"Complete".
void Launch_Evaluate(LaunchStruct* self, bool successful, int32_t exitCode) {
  self->decided = true;
  void* task = self->task;
  Task_SetStatusNumber(task, "exitCode", exitCode);
  Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0, static_cast<uint32_t>(exitCode),
           exitCode);
  std::string output = Launch_OutputText(self);
  if (!output.empty()) {
    Task_Log(task, "Output: %s", output.c_str());
    if (self->captureOutput) Task_SetStatusString(task, "output", output.c_str());
  }
  if (!successful) {
    if (!Task_HasError(task, nullptr)) Task_AddError(task, "%s", self->elevated ? kLaunchErrorRunElevated : kLaunchErrorRun);
  } else {
    if (Task_HasArgument(task, "successCode"))
      self->success = Launch_MatchSuccessCode(self, exitCode);
    else
      Launch_MatchOutput(self, output);
    if (!self->success && !Task_HasError(task, nullptr)) self->success = exitCode == 0;
    if (!self->success) {
      Launch_ApplyCodeMap(self, "warningFlagsMap", exitCode, true, false);
      Launch_ApplyCodeMap(self, "errorFlagsMap", exitCode, true, true);
      Launch_ApplyCodeMap(self, "warningMap", exitCode, false, false);
      Launch_ApplyCodeMap(self, "errorMap", exitCode, false, true);
      if (!Task_HasError(task, nullptr) && !Task_HasWarning(task, nullptr))
        Task_AddError(task, "%s", kLaunchErrorUnknownCode);
    }
  }
  NotificationCenter_FireAfterDelay(kLaunchType, "Complete", self->header.InstanceId, 0, nullptr);
}

// ---- Notifications ---------------------------------------------------------------------------

// Makes the output pipe and hands it to the process as the shell's standard output.
bool Launch_PrepareCapture(LaunchStruct* self) {
  MemoryStream_Create(&self->output);
  MemoryStream_SetAutoGrow(self->output, true);
  Pipe_Create(&self->pipe);
  Pipe_SetBufferSize(self->pipe, kLaunchPipeBufferSize);
  Pipe_SetIsIn(self->pipe, true);
  if (!Pipe_Start(self->pipe)) {
    Task_Log(self->task, "Unable to open the output pipe [%d]", errno);
    return false;
  }
  char pipeId[kInstanceIdSize] = "";
  Pipe_GetInstanceId(self->pipe, pipeId, sizeof(pipeId));
  void* standardOutput = nullptr;
  Dictionary_Create(&standardOutput);
  Dictionary_SetStringByKey(standardOutput, "instanceId", pipeId);
  bool set = Process_SetStdout(self->process, standardOutput);
  Dictionary_Release(&standardOutput);
  return set;
}

// Reads the arguments into a new process; false (with the error added) when one is unusable.
bool Launch_PrepareProcess(LaunchStruct* self) {
  void* task = self->task;
  std::vector<char> text(kLaunchPathSize);
  if (!Task_GetStringArgument(task, "path", text.data(), kLaunchPathSize)) {
    Task_Log(task, "Unable to read the \"path\" argument");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    return false;
  }
  self->path = text.data();
  std::vector<std::string> arguments;
  bool isList = false;
  if (!Launch_ReadArguments(self, &arguments, &isList)) {
    Task_Log(task, "Unable to read the \"arguments\" argument");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    return false;
  }
  std::string directory;
  if (Task_HasArgument(task, "workingDirectory")) {
    if (!Task_GetStringArgument(task, "workingDirectory", text.data(), kLaunchPathSize)) {
      Task_Log(task, "Unable to read the \"workingDirectory\" argument");
      Task_AddError(task, "%s", kTaskErrorInvalidArg);
      return false;
    }
    directory = text.data();
  }
  Task_SetStatusString(task, "path", self->path.c_str());
  Task_SetStatusString(task, "arguments", self->argumentText.c_str());

  Process_Create(&self->process);
  Process_GetInstanceId(self->process, self->processId, sizeof(self->processId));
  Process_SetLogCallback(self->process, task, Launch_ProcessLog);
  Launch_ObserveProcess(self, true);
  Process_SetWorkingDirectory(self->process, directory.c_str());
  if (Task_GetStringArgument(task, "elevationRights", text.data(), kLaunchPathSize)) {
    int32_t rights = Process_TranslateRightsString(text.data());
    Process_SetElevationRights(self->process, rights);
    self->elevated = rights == kProcessRightsElevated;
  }
  if (Task_HasArgument(task, "showWindow")) {
    bool show = false;
    Task_GetBooleanArgument(task, "showWindow", &show);
    Process_SetShowWindow(self->process, show);
  }
  Task_GetBooleanArgument(task, "waitForExit", &self->waitForExit);
  Task_GetBooleanArgument(task, "captureOutput", &self->captureOutput);
  if (Task_HasArgument(task, "successOutput") || Task_HasArgument(task, "errorOutputMap")) self->captureOutput = true;

  if (!self->captureOutput) {
    Process_SetApplicationName(self->process, self->path.c_str());
    if (isList) {
      std::vector<const char*> pointers;
      for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
      Process_SetArgumentVector(self->process, static_cast<int32_t>(pointers.size()), pointers.data());
    } else {
      Process_SetArguments(self->process, self->argumentText.c_str());
    }
    return true;
  }
  char program[kLaunchPathSize];
  Path_Resolve(self->path.c_str(), program, sizeof(program));
  std::string line = Launch_ShellLine(program, arguments);
  const char* shellArguments[] = {"-c", line.c_str()};
  Process_SetApplicationName(self->process, kShellProgram);
  Process_SetArgumentVector(self->process, 2, shellArguments);
  if (Launch_PrepareCapture(self)) return true;
  Task_AddError(task, "%s", self->elevated ? kLaunchErrorRunElevated : kLaunchErrorRun);
  return false;
}

bool Launch_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  LaunchStruct* self = Launch_Self(user);
  void* task = self->task;
  if (!Task_HasArgument(task, "path")) {
    Task_Log(task, "\"path\" argument not defined");
    Task_AddError(task, "%s", kErrorMissingArgument);
    Task_Complete(task, nullptr);
    return true;
  }
  Launch_ResetRun(self);
  if (!Launch_PrepareProcess(self)) {
    Launch_ResetRun(self);
    Task_Complete(task, nullptr);
    return true;
  }
  Launch_SetPolling(self, true);
  Task_Log(task, "Launching process");
  Process_Dump(self->process);
  // A launch that fails completes inside Process_Launch: "Process"/"Complete" decides the run.
  Process_Launch(self->process);
  return true;
}

bool Launch_Notification_OnProcessReady(void* user, const char*, const char*, const char*, void* info) {
  LaunchStruct* self = Launch_Self(user);
  if (self->decided) return true;
  int32_t processId = 0;
  if (info != nullptr && Dictionary_GetInt32ByKey(info, "id", &processId))
    Task_SetStatusNumber(self->task, "processId", processId);
  if (!self->waitForExit && !self->captureOutput) {
    Task_Log(self->task, "Not waiting for process to exit");
    self->decided = true;
    NotificationCenter_FireAfterDelay(kLaunchType, "Complete", self->header.InstanceId, 0, nullptr);
    return true;
  }
  Task_Log(self->task, "Waiting for process to exit%s", self->captureOutput ? " to capture output" : "");
  return true;
}

bool Launch_Notification_OnProcessComplete(void* user, const char*, const char*, const char*, void* info) {
  LaunchStruct* self = Launch_Self(user);
  if (self->decided) return true;
  bool successful = false;
  int32_t exitCode = 0;
  if (info != nullptr) {
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    Dictionary_GetInt32ByKey(info, "exitCode", &exitCode);
  }
  if (self->captureOutput) {
    // Everything the shell wrote is in the pipe once it has ended.
    Launch_ReadOutput(self, true);
    int32_t programCode = 0;
    if (successful && Launch_TakeEndMark(self, &programCode)) {
      exitCode = programCode;
    } else if (successful) {
      Task_Log(self->task, "The shell ended without the end mark (exit code %d)", exitCode);
      successful = false;
    }
  }
  Launch_Evaluate(self, successful, exitCode);
  return true;
}

// Every pass of the service pump: the process moves on, captured output is taken in.
bool Launch_OnProcessStep(void* user, const char*, const char*, const char*, void*) {
  LaunchStruct* self = Launch_Self(user);
  if (self->process == nullptr || self->decided) return true;
  if (Task_IsCompleted(self->task)) {
    // Cancelled or completed from outside: the child is no longer followed.
    Launch_ObserveProcess(self, false);
    Launch_SetPolling(self, false);
    return true;
  }
  Process_Process(self->process);
  if (!self->decided) Launch_ReadOutput(self, false);
  return true;
}

bool Launch_Notification_OnLaunchComplete(void* user, const char*, const char*, const char*, void*) {
  LaunchStruct* self = Launch_Self(user);
  Launch_SetPolling(self, false);
  Launch_ObserveProcess(self, false);
  // Last: completing may release the task, and this object with it.
  Task_Complete(self->task, nullptr);
  return true;
}

}  // namespace

const TaskInterface Launch_INTERFACE = {
    .TypeName = kLaunchType,
    .Create = Launch_Create,
    .AddRef = Launch_AddRef,
    .Release = Launch_Release,
};

bool Launch_Create(void** launch, void* task) {
  Debug_CheckPointer(launch);
  Debug_CheckPointer(task);
  *launch = nullptr;
  LaunchStruct* self = Class_Create(LaunchStruct, kLaunchTag, Launch_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, Launch_Notification_OnTaskStart);
  NotificationCenter_AddInstanceObserver(kLaunchType, "Complete", self->header.InstanceId, self,
                                         Launch_Notification_OnLaunchComplete);
  Launch_SetPolling(self, true);
  Task_SetExpandStringCallback(task, self, Launch_ExpandStringCallback);
  *launch = self;
  return true;
}

void* Launch_AddRef(void* launch) { return Class_AddRef(Launch_Self(launch)); }

int32_t Launch_Release(void** launch) {
  Debug_CheckPointer(launch);
  Launch_Self(*launch);
  return Class_Release(launch);
}

bool Launch_GetMemoryStreamHandle(void* launch, MemoryStream* stream) {
  LaunchStruct* self = Launch_Self(launch);
  Debug_CheckPointer(stream);
  *stream = self->output;
  return self->output != nullptr;
}
