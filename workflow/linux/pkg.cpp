// PKG: the installer run on one package.
//
// States and the function behind each edge:
//   started -> installer running    PKG_Notification_OnTaskStart (the run starts)
//   installer running -> run over   PKG_OnProcess (the shell ended; the run is judged)
//   run over -> completed           PKG_RunOver (log file written, task completed)
// The run is judged by the launch rules ("successCode", "successOutput", "errorOutputMap", the
// exit-code maps) with the installer's exit status read after the end mark; a transcript without
// a success text never counts as an install.
#include "workflow/linux/pkg.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/process.h"
#include "core/shellrun.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/workflowapp.h"

namespace {

constexpr int32_t kPathSize = 1024;
constexpr int32_t kArgumentsSize = 4096;
constexpr int32_t kMapValueSize = 120;
constexpr const char* kSuccessTexts[] = {"upgrade was successful", "installer was successful"};
constexpr const char* kPhasePrefix = "installer:PHASE:";
constexpr const char* kProgressPrefix = "installer:%";

// The default installer: the "-pkg <package> -target <volume>" shape over dpkg, printing the
// installer's phase, progress and result lines.
constexpr const char* kAdapterScript =
    "package=; target=/\n"
    "while [ $# -gt 0 ]; do\n"
    "  case $1 in\n"
    "  -pkg) package=$2; shift; shift ;;\n"
    "  -target) target=$2; shift; shift ;;\n"
    "  *) shift ;;\n"
    "  esac\n"
    "done\n"
    "[ -n \"$package\" ] || { echo 'installer: no package given'; exit 1; }\n"
    "echo 'installer:PHASE:Preparing for installation'\n"
    "echo 'installer:%0'\n"
    "if [ \"$target\" = / ]; then set -- dpkg --install \"$package\"\n"
    "else set -- dpkg --root=\"$target\" --install \"$package\"; fi\n"
    "echo 'installer:PHASE:Installing'\n"
    "if \"$@\"; then\n"
    "  echo 'installer:%100'\n"
    "  echo 'installer: The installer was successful.'\n"
    "else\n"
    "  echo 'installer: The install failed.'; exit 1\n"
    "fi\n";

struct PKGStruct {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* run;  // ShellRun of the installer; null before the first start
  char packagePath[kPathSize];
  char target[kPathSize];
  std::string installerArguments;
  // Offset into the ShellRun output text. It persists between pumps so a line already handled is
  // not handled again when the output is re-read, and it is reset to zero when a task starts.
  size_t lineStart;    // offset of the first output line not read yet
  int32_t linesRead;   // output lines handled so far
  bool elevated;
  // Makes sure the "processId" status is published at most once per run; it is cleared when a task
  // starts.
  bool processIdSet;
};

PKGStruct* PKG_Self(void* handle) { return Class_CheckTagAs<PKGStruct>(handle, kPKGTag, __FILE__, __LINE__); }

// Each field of a command-line text (a string argument, or a list joined in double quotes) as one
// quoted shell word.
std::string PKG_QuotedFields(const char* text) {
  // Empty fields are skipped, and a space goes only between words. For example, the fields a and b
  // c become two quoted words, so b c stays one argument.
  std::string words;
  int32_t count = 0;
  CommandLine_GetFieldCount(text, &count);
  for (int32_t index = 0; index < count; ++index) {
    char field[kArgumentsSize] = "";
    if (!CommandLine_GetField(text, index, field, sizeof(field)) || field[0] == 0) continue;
    if (!words.empty()) words += " ";
    String_AppendShellQuoted(&words, field);
  }
  return words;
}

// The items of a list or dictionary argument, expanded: (key, value) pairs; lists have no keys.
template <typename Visit>
void PKG_ForEachItem(void* task, const char* name, Visit visit) {
  // When the argument is absent, the visitor is never called.
  if (!Task_HasArgument(task, name)) return;
  void* holder = nullptr;
  Dictionary_Create(&holder);
  Task_GetDictionaryArgument(task, name, holder);
  void* container = holder;
  // A list argument arrives as the holder's one child list; a dictionary's items are merged in.
  DictionaryType type = kDictionaryTypeUnknown;
  void* first = nullptr;
  // For a list argument, the loop below walks the child list instead of the holder. For a
  // dictionary, it walks the holder itself.
  if (Task_GetArgumentType(task, name, &type) && type == kDictionaryTypeList &&
      Dictionary_ItemGetFirst(holder, &first) && first != nullptr) {
    Dictionary_ItemGetDictionaryHandle(holder, first, &container);
  }
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    const char* key = "";
    // List items have no key and get "". PKG_ParseCode rejects "", so code maps given as lists
    // never match.
    if (!Dictionary_ItemGetKeyPtr(container, item, &key) || key == nullptr) key = "";
    char value[kMapValueSize] = "";
    Dictionary_ItemGetString(container, item, value, sizeof(value));
    // The value is read into a 120-byte buffer, so it is truncated to 119 characters and then
    // expanded in place within the same buffer.
    Task_ExpandString(task, value, sizeof(value));
    // The visitor returns false to stop at the first item it acts on.
    if (!visit(key, value)) break;
  }
  // The container is either the holder or a handle read from it, so only the holder is released.
  Dictionary_Release(&holder);
}

// A map key read as a number: decimal, "0x" hexadecimal or leading-zero octal.
bool PKG_ParseCode(const char* text, int64_t* code) {
  char* end = nullptr;
  *code = strtoll(text, &end, 0);
  return end != text && *end == 0;
}

void PKG_ApplyCodeMap(void* task, const char* name, int32_t exitCode, bool flags, bool warning) {
  PKG_ForEachItem(task, name, [&](const char* key, const char* value) {
    int64_t code = 0;
    if (!PKG_ParseCode(key, &code)) return true;
    // Flag maps match on any shared bit, so key 0x4 hits exit code 6. The other maps need the
    // exact value. The first hit adds its message and stops the walk, so each map adds at most one
    // entry.
    bool hit = flags ? (code & exitCode) != 0 : code == exitCode;
    if (!hit) return true;
    if (warning) {
      Task_AddWarning(task, "%s", value);
    } else {
      Task_AddError(task, "%s", value);
    }
    return false;
  });
}

// Phase and progress lines of the installer; only whole lines are read, each once.
void PKG_ReadLines(PKGStruct* self, std::string_view output, bool final) {
  while (self->lineStart < output.size()) {
    size_t end = output.find('\n', self->lineStart);
    // While the run is live, a trailing line without a newline is left for a later pump. On the
    // final pass, it is taken as a whole line.
    if (end == std::string_view::npos && !final) return;
    if (end == std::string_view::npos) end = output.size();
    std::string line(output.substr(self->lineStart, end - self->lineStart));
    // This moves past the newline. On a final unterminated line, lineStart becomes size + 1, which
    // ends the loop.
    self->lineStart = end + 1;
    ++self->linesRead;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t phaseLength = strlen(kPhasePrefix);
    size_t progressLength = strlen(kProgressPrefix);
    // The phase prefix is compared without case. The progress prefix below is compared exactly.
    if (line.size() >= phaseLength && String_CompareLengthWithoutCase(line.c_str(), kPhasePrefix,
                                                                      static_cast<int32_t>(phaseLength))) {
      Task_SetStatus(self->task, line.c_str() + phaseLength);
    } else if (line.compare(0, progressLength, kProgressPrefix) == 0) {
      // The number after the prefix is read as a percentage, so "installer:%42" gives 0.42. A
      // non-numeric tail gives 0.
      Task_SetProgress(self->task, strtod(line.c_str() + progressLength, nullptr) / 100.0);
    }
  }
}

// The launch rules over the installer's transcript and exit status.
void PKG_Judge(PKGStruct* self, int32_t state, std::string_view output) {
  void* task = self->task;
  int32_t exitCode = 0;
  ShellRun_GetExitCode(self->run, &exitCode);
  // The "exitCode" and "output" statuses are set before any judgment, so a failed run also records
  // them.
  Task_SetStatusNumber(task, "exitCode", exitCode);
  Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", state == kShellRunEnded ? 1 : 0, exitCode, exitCode);
  std::string text(output);
  if (!text.empty()) Task_Log(task, "Output: %s", text.c_str());
  Task_SetStatusString(task, "output", text.c_str());
  // A run that did not end normally gets one run error, only when no error is already recorded.
  // The elevated flag picks which id is used.
  if (state != kShellRunEnded) {
    if (Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", self->elevated ? "Launch_Error_RunElevated" : "Launch_Error_Run");
    return;
  }
  bool success = false;
  // When "successCode" is present, it alone decides success. The built-in texts, "successOutput"
  // and "errorOutputMap" are then not consulted. The first value equal to the exit code stops the
  // walk.
  if (Task_HasArgument(task, "successCode")) {
    PKG_ForEachItem(task, "successCode", [&](const char*, const char* value) {
      int64_t code = 0;
      success = PKG_ParseCode(value, &code) && code == exitCode;
      return !success;
    });
  } else {
    // The adapter's "The installer was successful." contains the second text, so a dpkg install
    // that succeeds counts as success.
    for (const char* found : kSuccessTexts) success = success || text.find(found) != std::string::npos;
    PKG_ForEachItem(task, "successOutput", [&](const char*, const char* value) {
      // An empty "successOutput" value would match any transcript, so it is ignored.
      success = success || (value[0] != 0 && text.find(value) != std::string::npos);
      return !success;
    });
    // The keys are substrings searched for in the transcript. The first one found adds its value
    // as an error. This runs even when a success text was found, and such an error is kept.
    PKG_ForEachItem(task, "errorOutputMap", [&](const char* key, const char* value) {
      if (key[0] == 0 || text.find(key) == std::string::npos) return true;
      Task_AddError(task, "%s", value);
      return false;
    });
  }
  // A success skips every exit-code map below.
  if (success) return;
  // The maps are applied in this order: warning flags, error flags, exact warnings, exact errors.
  // Each can add one entry.
  PKG_ApplyCodeMap(task, "warningFlagsMap", exitCode, true, true);
  PKG_ApplyCodeMap(task, "errorFlagsMap", exitCode, true, false);
  PKG_ApplyCodeMap(task, "warningMap", exitCode, false, true);
  PKG_ApplyCodeMap(task, "errorMap", exitCode, false, false);
  // No success text: the install did not happen, whatever the exit status says.
  if (Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", "Launch_Error_UnknownCode");
}

void PKG_WriteLog(PKGStruct* self, std::string_view output) {
  void* task = self->task;
  char logFile[kPathSize] = "";
  // No log is written unless "logFilename" is non-empty.
  if (!Task_GetStringArgument(task, "logFilename", logFile, sizeof(logFile)) || logFile[0] == 0) return;
  bool onlyErrors = false;
  Task_GetBooleanArgument(task, "logOnlyErrors", &onlyErrors);
  if (onlyErrors && Task_GetErrorCount(task) == 0) return;
  // The whole transcript replaces any existing file. A write failure is only logged and does not
  // change the task's result.
  std::ofstream file(logFile, std::ios::binary | std::ios::trunc);
  file.write(output.data(), static_cast<std::streamsize>(output.size()));
  if (!file) Task_Log(task, "Unable to write log file - %s", logFile);
}

void PKG_RunOver(PKGStruct* self, int32_t state) {
  const char* text = "";
  int32_t length = 0;
  ShellRun_GetOutputPtr(self->run, &text, &length);
  std::string_view output(text, static_cast<size_t>(length));
  // The final read shows a last line that has no trailing newline. Judging comes before the log
  // because "logOnlyErrors" depends on the error count, and completion comes last.
  PKG_ReadLines(self, output, true);
  PKG_Judge(self, state, output);
  Task_Log(self->task, "Installed (%d)", Task_GetErrorCount(self->task));
  PKG_WriteLog(self, output);
  Task_Complete(self->task, nullptr);
}

// This is the service pump, called on process notifications for this task. It works only while the
// run is running. Once ShellRun_Process reports an end, the state is no longer running, so
// PKG_RunOver happens once per run.
bool PKG_OnProcess(void* user, const char*, const char*, const char*, void*) {
  PKGStruct* self = PKG_Self(user);
  if (self->run == nullptr) return true;
  int32_t state = kShellRunIdle;
  ShellRun_GetState(self->run, &state);
  if (state != kShellRunRunning) return true;
  ShellRun_Process(self->run, &state);
  void* process = nullptr;
  int32_t processId = 0;
  // The process id is queried after the pump step and published the first time it is positive.
  if (!self->processIdSet && ShellRun_GetProcessHandle(self->run, &process) && Process_GetId(process, &processId) &&
      processId > 0) {
    self->processIdSet = true;
    Task_SetStatusNumber(self->task, "processId", processId);
  }
  if (state != kShellRunRunning) {
    PKG_RunOver(self, state);
    return true;
  }
  const char* text = "";
  int32_t length = 0;
  ShellRun_GetOutputPtr(self->run, &text, &length);
  // The whole output is handed over on each pump. lineStart limits the handling to new lines.
  PKG_ReadLines(self, std::string_view(text, static_cast<size_t>(length)), false);
  return true;
}

bool PKG_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  PKGStruct* self = PKG_Self(user);
  void* task = self->task;
  // Without "path", the task fails with Task_Error_MissingArg and no run is started.
  if (!Task_GetStringArgument(task, "path", self->packagePath, sizeof(self->packagePath))) {
    Task_Log(task, "\"path\" argument not defined");
    Task_AddError(task, "%s", "Task_Error_MissingArg");
    Task_Complete(task, nullptr);
    return true;
  }
  Task_SetProgress(task, 0);
  // Line reading and process-id state are reset for the new run.
  self->lineStart = 0;
  self->linesRead = 0;
  self->processIdSet = false;
  if (!Task_GetStringArgument(task, "target", self->target, sizeof(self->target)) || self->target[0] == 0)
    String_CopyLength(self->target, "/", sizeof(self->target));
  char arguments[kArgumentsSize] = "";
  Task_GetMultiStringArgument(task, "arguments", arguments, sizeof(arguments));

  self->installerArguments = "-pkg ";
  String_AppendShellQuoted(&self->installerArguments, self->packagePath);
  self->installerArguments += " -target ";
  String_AppendShellQuoted(&self->installerArguments, self->target);
  // "-verboseR" is always passed. The adapter skips words it does not know, so it and any extra
  // arguments reach dpkg only through a configured tool.
  self->installerArguments += " -verboseR";
  std::string extra = PKG_QuotedFields(arguments);
  if (!extra.empty()) self->installerArguments += " " + extra;

  char tool[kPathSize] = "";
  WorkflowApp_GetConfig(kPKGToolSetting, "", tool, sizeof(tool));
  std::string command;
  if (tool[0] != 0) {
    String_AppendShellQuoted(&command, tool);
  } else {
    // With the built-in adapter, the "path" status names /bin/sh.
    String_CopyLength(tool, "/bin/sh", sizeof(tool));
    command = "/bin/sh -c ";
    String_AppendShellQuoted(&command, kAdapterScript);
    // "installer" becomes the script's $0, so -pkg and the words after it are its positional
    // parameters.
    command += " installer";
  }
  command += " " + self->installerArguments;
  Task_SetStatusString(task, "path", tool);
  Task_SetStatusString(task, "arguments", self->installerArguments.c_str());
  Task_Log(task, "Installer %s -> %s", self->packagePath, self->target);

  if (self->run == nullptr) ShellRun_Create(&self->run);
  char rights[kTaskValueTextSize] = "";
  int32_t rightsValue = Task_GetStringArgument(task, "elevationRights", rights, sizeof(rights))
                            ? Process_TranslateRightsString(rights)
                            : kProcessRightsUser;
  // This is remembered so that PKG_Judge can report Launch_Error_RunElevated.
  self->elevated = rightsValue == kProcessRightsElevated;
  ShellRun_SetElevationRights(self->run, rightsValue);
  char directory[kPathSize] = "";
  Task_GetStringArgument(task, "workingDirectory", directory, sizeof(directory));
  // An empty directory is passed when "workingDirectory" is not given.
  ShellRun_SetWorkingDirectory(self->run, directory);
  Task_Log(task, "Launching process");
  if (!ShellRun_Start(self->run, command.c_str())) {
    // A start failure goes through the same judging, logging and completion path as a failed run.
    PKG_RunOver(self, kShellRunFailed);
    return true;
  }
  void* process = nullptr;
  if (ShellRun_GetProcessHandle(self->run, &process)) Process_Dump(process);
  return true;
}

bool PKG_Delete(void** handle) {
  PKGStruct* self = PKG_Self(*handle);
  // Both observers are removed before the run is released, so no pump reaches a released ShellRun.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, PKG_Notification_OnTaskStart);
  NotificationCenter_RemoveProcessObserver(self->taskId, self, PKG_OnProcess);
  if (self->run != nullptr) ShellRun_Release(&self->run);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool PKG_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  // Nothing runs at creation. The work begins when the task's Start notification arrives.
  PKGStruct* self = Class_Create(PKGStruct, kPKGTag, PKG_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, PKG_Notification_OnTaskStart);
  NotificationCenter_AddProcessObserver(self->taskId, self, PKG_OnProcess);
  *out = self;
  return true;
}

void* PKG_AddRef(void* handle) { return Class_AddRef(PKG_Self(handle)); }

int32_t PKG_Release(void** handle) {
  Debug_CheckPointer(handle);
  // The tag is checked before the reference is dropped.
  PKG_Self(*handle);
  return Class_Release(handle);
}
