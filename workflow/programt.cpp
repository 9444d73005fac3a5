// Task types acting on processes: ProcessOpen, ProcessIsOpen, ProcessClose and ProcessList. Each
// works on the main thread from its task's Task.Start; ProcessClose waits for the process through
// the service pump, ProcessList walks its enumeration one "forEach" sub-action at a time.
#include "workflow/programt.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-process.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

constexpr const char* kMissingArg = "Task_Error_MissingArg";
// Sizes of the path and arguments buffers filled from task arguments.
constexpr int32_t kPathSize = 1024;
constexpr int32_t kArgumentsSize = 4096;

// A required argument that is absent ends the task at once.
void CompleteMissingArgument(void* task, const char* line) {
  Task_Log(task, "%s", line);
  Task_AddError(task, "%s", kMissingArg);
  Task_Complete(task, nullptr);
}

// Like CompleteMissingArgument, but with the invalid-argument error, for an argument that is
// present yet unusable.
void CompleteInvalidArgument(void* task, const char* line) {
  Task_Log(task, "%s", line);
  Task_AddError(task, "%s", kTaskErrorInvalidArg);
  Task_Complete(task, nullptr);
}

// A process id from a number argument: false when absent; *valid false when the text is not a
// number or no process id (kill(2) reads 0 and negative ids as groups of processes).
bool ReadProcessId(void* task, const char* name, int32_t* processId, bool* valid) {
  *processId = 0;
  *valid = false;
  if (!Task_HasArgument(task, name)) return false;
  // Only a whole number from 1 to INT32_MAX passes: 12 gives 12, while 12.5, 0, -3 and 3e9 leave
  // *valid false.
  double number = 0;
  if (Task_GetNumberArgument(task, name, &number) && number >= 1 && number <= INT32_MAX &&
      std::floor(number) == number) {
    *processId = static_cast<int32_t>(number);
    *valid = true;
  }
  // True even for an unusable value, so callers can tell an absent argument from a bad one.
  return true;
}

// Runs a result sub-action that completes the task when it ends.
void RunResult(void* task, void* module, const char* name) {
  // Task_SubAction_Complete is the continuation, so the task ends once the named sub-action ends.
  Task_RunSubAction(task, name, module, Task_SubAction_Complete);
}

// ---- ProcessOpen ---------------------------------------------------------------------------------

struct ProcessOpenStruct {
  // ProcessOpen keeps no state beyond its task: it launches and completes within Task.Start.
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

ProcessOpenStruct* ProcessOpen_Self(void* handle) {
  return Class_CheckTagAs<ProcessOpenStruct>(handle, kProcessOpenTag, __FILE__, __LINE__);
}

bool ProcessOpen_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ProcessOpenStruct* self = ProcessOpen_Self(user);
  void* task = self->task;
  char path[kPathSize] = "";
  // Only path is required; arguments stays empty when absent.
  if (!Task_GetStringArgument(task, "path", path, sizeof(path))) {
    CompleteMissingArgument(task, "\"path\" argument not defined");
    return true;
  }
  char arguments[kArgumentsSize] = "";
  Task_GetMultiStringArgument(task, "arguments", arguments, sizeof(arguments));
  // The status is set before the launch, so it holds what was attempted even when the launch
  // fails.
  Task_SetStatusString(task, "path", path);
  Task_SetStatusString(task, "arguments", arguments);
  Task_Log(task, "Opening - %s %s", path, arguments);
  // A failed launch adds an error, yet the task completes either way.
  if (!Platform_ShellOpen(path, arguments)) Task_AddError(task, "%s", "ProcessOpen_Error_Shell");
  Task_Complete(task, nullptr);
  return true;
}

bool ProcessOpen_Delete(void** handle) {
  ProcessOpenStruct* self = ProcessOpen_Self(*handle);
  // The observer is removed before the record is destroyed, so no later Task.Start is delivered to
  // it.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, ProcessOpen_Notification_OnTaskStart);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// ---- ProcessIsOpen -------------------------------------------------------------------------------

struct ProcessIsOpenStruct {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  // Created by the SetUp step of Create, reset for each result and released in
  // ProcessIsOpen_Delete.
  void* status;  // Dictionary
};

ProcessIsOpenStruct* ProcessIsOpen_Self(void* handle) {
  return Class_CheckTagAs<ProcessIsOpenStruct>(handle, kProcessIsOpenTag, __FILE__, __LINE__);
}

// An id that cannot be looked up counts as not running; the looked-up handle is released before
// returning.
bool ProcessIsOpen_IsRunning(int32_t processId) {
  void* process = nullptr;
  if (!Platform_ProcessGetById(processId, &process)) return false;
  bool running = Platform_ProcessIsRunning(process);
  Platform_ProcessDelete(&process);
  return running;
}

// A path argument wins over id: the path is resolved and matched by Platform_FindProcess, while an
// id is checked directly; the result sub-action is "running" or "notRunning".
bool ProcessIsOpen_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ProcessIsOpenStruct* self = ProcessIsOpen_Self(user);
  void* task = self->task;
  char path[kPathSize] = "";
  int32_t processId = -1;
  bool found = false;
  int32_t requestedId = 0;
  bool validId = false;
  if (Task_GetStringArgument(task, "path", path, sizeof(path))) {
    char resolved[kPathSize] = "";
    Path_Resolve(path, resolved, sizeof(resolved));
    Task_Log(task, "Checking for process - %s", resolved);
    found = Platform_FindProcess(resolved, &processId);
  } else if (ReadProcessId(task, "id", &requestedId, &validId)) {
    if (!validId) {
      CompleteInvalidArgument(task, "Unable to evaluate process id");
      return true;
    }
    Task_Log(task, "Checking for process - %d", requestedId);
    found = ProcessIsOpen_IsRunning(requestedId);
    // For an id check the published id is the requested one.
    processId = requestedId;
  } else {
    CompleteMissingArgument(task, "path/id argument not defined");
    return true;
  }
  if (!found) {
    RunResult(task, self, "notRunning");
    return true;
  }
  Task_Log(task, "Found process id - %d", processId);
  // Reset first so nothing from an earlier run stays in the published status.
  Dictionary_Reset(self->status);
  Dictionary_SetInt32ByKey(self->status, "processId", processId);
  // The same id goes under both "processId" and "id".
  Dictionary_SetInt32ByKey(self->status, "id", processId);
  Task_SetStatusWithDictionary(task, self->status);
  RunResult(task, self, "running");
  return true;
}

bool ProcessIsOpen_Delete(void** handle) {
  ProcessIsOpenStruct* self = ProcessIsOpen_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            ProcessIsOpen_Notification_OnTaskStart);
  Dictionary_Release(&self->status);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// ---- ProcessClose --------------------------------------------------------------------------------

struct ProcessCloseStruct {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  // Opened when a wait starts and released by ProcessClose_StopWaiting.
  void* process;    // platform process handle, held while waiting
  // After this time a process still running is killed.
  double deadline;  // Thread_GetTime seconds
  int32_t processId;
  int32_t exitCode;  // logged only: a killed process here ends by its signal
  // True only while the process observer is registered; ProcessClose_OnProcess ignores
  // notifications once it is false.
  bool observing;
};

ProcessCloseStruct* ProcessClose_Self(void* handle) {
  return Class_CheckTagAs<ProcessCloseStruct>(handle, kProcessCloseTag, __FILE__, __LINE__);
}

// Declared ahead because ProcessClose_StopWaiting removes this observer.
bool ProcessClose_OnProcess(void* user, const char*, const char*, const char*, void*);

// Removes the observer only when registered and releases the handle only when held, so Start,
// OnProcess and Delete can each call it any number of times.
void ProcessClose_StopWaiting(ProcessCloseStruct* self) {
  if (self->observing) NotificationCenter_RemoveProcessObserver(self->taskId, self, ProcessClose_OnProcess);
  self->observing = false;
  if (self->process != nullptr) Platform_ProcessDelete(&self->process);
}

void ProcessClose_Kill(ProcessCloseStruct* self) {
  void* task = self->task;
  Task_Log(task, "Terminating process - %d", self->processId);
  // SIGKILL ends the process with its own status; the requested exit code cannot be imposed here.
  if (self->exitCode != 0) Task_Log(task, "Exit code %d not applicable", self->exitCode);
  // Kills by id, so it needs no handle; the outcome picks "closed" or "notClosed".
  bool killed = Platform_ProcessForceTerminateById(self->processId, false);
  Task_Log(task, killed ? "Closed" : "Not closed");
  RunResult(task, self, killed ? "closed" : "notClosed");
}

// Runs on each process notification while waiting, checking in order: no longer waiting, task
// completed, process gone, deadline reached.
bool ProcessClose_OnProcess(void* user, const char*, const char*, const char*, void*) {
  ProcessCloseStruct* self = ProcessClose_Self(user);
  if (!self->observing) return true;
  // A task cancelled while waiting is over: nothing is killed after that.
  if (Task_IsCompleted(self->task)) {
    ProcessClose_StopWaiting(self);
    return true;
  }
  if (!Platform_ProcessIsRunning(self->process)) {
    ProcessClose_StopWaiting(self);
    Task_Log(self->task, "Closed");
    RunResult(self->task, self, "closed");
    return true;
  }
  // Before the deadline it keeps waiting: a wait of 5 started at time 100 has deadline 105, so a
  // notification at 104.9 returns here and one at 105.0 kills.
  if (Thread_GetTime() < self->deadline) return true;
  ProcessClose_StopWaiting(self);
  ProcessClose_Kill(self);
  return true;
}

bool ProcessClose_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ProcessCloseStruct* self = ProcessClose_Self(user);
  void* task = self->task;
  // Drops any wait left from an earlier start before reading the arguments.
  ProcessClose_StopWaiting(self);
  // "processId" is preferred over "id" when both are given.
  const char* name = Task_HasArgument(task, "processId") ? "processId" : "id";
  bool valid = false;
  if (!ReadProcessId(task, name, &self->processId, &valid)) {
    CompleteMissingArgument(task, "ArgName argument not defined");
    return true;
  }
  if (!valid) {
    CompleteInvalidArgument(task, "Unable to evaluate process id");
    return true;
  }
  double wait = 0;
  Task_GetNumberArgument(task, "waitForClose", &wait);
  // A wait under one second is raised to one: 0.3 becomes 1.
  if (wait > 0 && wait < 1) wait = 1;
  double exitCode = 0;
  Task_GetNumberArgument(task, "exitCode", &exitCode);
  // The conversion truncates toward zero, so 2.7 becomes 2; ProcessClose_Kill only logs it.
  self->exitCode = static_cast<int32_t>(exitCode);

  // A wait not above zero, NaN included, kills at once without first asking the process to
  // terminate.
  if (!(wait > 0)) {
    ProcessClose_Kill(self);
    return true;
  }
  Task_Log(task, "Wait %.02f sec for closing process - %d", wait, self->processId);
  // The handle is taken before the terminate request so the wait can poll that process; if either
  // step fails, whatever was taken is released and the result is "notClosed".
  if (!Platform_ProcessGetById(self->processId, &self->process) ||
      !Platform_ProcessTerminateById(self->processId)) {
    ProcessClose_StopWaiting(self);
    Task_Log(task, "Not closed");
    RunResult(task, self, "notClosed");
    return true;
  }
  Task_Log(task, "Waiting %.02f seconds for PID closed - %d", wait, self->processId);
  // The deadline counts from after the terminate request.
  self->deadline = Thread_GetTime() + wait;
  // Set before the observer is added, so the first notification is not ignored.
  self->observing = true;
  NotificationCenter_AddProcessObserver(self->taskId, self, ProcessClose_OnProcess);
  return true;
}

bool ProcessClose_Delete(void** handle) {
  ProcessCloseStruct* self = ProcessClose_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, ProcessClose_Notification_OnTaskStart);
  // Removes the process observer and releases the handle if a wait is still going.
  ProcessClose_StopWaiting(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// ---- ProcessList ---------------------------------------------------------------------------------

struct ProcessListStruct {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* status;       // Dictionary
  void* enumeration;  // platform enumeration; null when closed
  // The next unread entry, valid only while hasEntry: the enumeration always reads one ahead.
  PlatformFindStruct entry;
  bool hasEntry;
  int32_t parentId;  // 0: any parent
  // Empty means no path filter; Start sets it only when no parentId is given.
  char pathFilter[kPathSize];
  // True when the filter holds a slash of either kind; the filter is then matched against the
  // directory rather than the file name.
  bool directoryFilter;
};

ProcessListStruct* ProcessList_Self(void* handle) {
  return Class_CheckTagAs<ProcessListStruct>(handle, kProcessListTag, __FILE__, __LINE__);
}

// Clearing hasEntry ends the loop in ProcessList_SubAction_NextEntry.
void ProcessList_Close(ProcessListStruct* self) {
  if (self->enumeration != nullptr) Platform_ProcessFindClose(&self->enumeration);
  self->hasEntry = false;
}

void ProcessList_Advance(ProcessListStruct* self) {
  // The end of the enumeration, or a failed read, closes it.
  if (self->enumeration == nullptr || !Platform_ProcessFindNext(self->enumeration, &self->entry)) ProcessList_Close(self);
}

// The directory of an executable path without its trailing separator.
void ProcessList_DirectoryOf(const char* path, char* directory, int32_t size) {
  Path_ParseDirectory(path, directory, size);
  Path_FixSlash(directory, size, false);
}

// Start never sets both filters; a path filter with a slash matches the directory, otherwise the
// file name, both as case-insensitive wildcards, so "/usr/bin" and "ssh*" each match
// "/usr/bin/ssh".
bool ProcessList_Matches(const ProcessListStruct* self, const PlatformFindStruct& entry) {
  if (self->parentId != 0 && self->parentId != entry.ParentId) return false;
  if (self->pathFilter[0] == 0) return true;
  if (self->directoryFilter) {
    char directory[kPathSize] = "";
    ProcessList_DirectoryOf(entry.Name, directory, sizeof(directory));
    return String_CompareWildcardWithoutCase(directory, self->pathFilter);
  }
  const char* fileName = nullptr;
  return Path_ParseFilenamePtr(entry.Name, &fileName) && String_CompareWildcardWithoutCase(fileName, self->pathFilter);
}

void ProcessList_PublishEntry(ProcessListStruct* self, const PlatformFindStruct& entry) {
  char directory[kPathSize] = "";
  // The published directory is Path_ParseDirectory's own output, not passed through Path_FixSlash
  // as the filter comparison is.
  Path_ParseDirectory(entry.Name, directory, sizeof(directory));
  const char* fileName = "";
  if (!Path_ParseFilenamePtr(entry.Name, &fileName)) fileName = "";
  Dictionary_Reset(self->status);
  Dictionary_SetStringByKey(self->status, "path", entry.Name);
  Dictionary_SetStringByKey(self->status, "name", fileName);
  Dictionary_SetStringByKey(self->status, "directory", directory);
  // Id and parent id each go under two keys with the same value.
  Dictionary_SetInt32ByKey(self->status, "id", entry.Id);
  Dictionary_SetInt32ByKey(self->status, "processId", entry.Id);
  Dictionary_SetInt32ByKey(self->status, "parentId", entry.ParentId);
  Dictionary_SetInt32ByKey(self->status, "processParentId", entry.ParentId);
  Task_SetStatusWithDictionary(self->task, self->status);
}

// The next matching entry runs "forEach" with this step as its continuation; none left ends the
// task with the last sub-action's result.
bool ProcessList_SubAction_NextEntry(void* task, void* user, void* result) {
  ProcessListStruct* self = ProcessList_Self(user);
  // A task completed meanwhile, such as one cancelled during a sub-action, closes the enumeration
  // and stops the walk.
  if (Task_IsCompleted(task)) {
    ProcessList_Close(self);
    return true;
  }
  while (self->hasEntry) {
    // Copied before ProcessList_Advance overwrites self->entry with the next one.
    PlatformFindStruct entry = self->entry;
    ProcessList_Advance(self);
    if (!ProcessList_Matches(self, entry)) continue;
    bool verbose = false;
    if (Task_GetVerbose(task, &verbose) && verbose) Task_Log(task, "Enumerating - %s (%d)", entry.Name, entry.Id);
    ProcessList_PublishEntry(self, entry);
    // This function is the sub-action's continuation, so entries are handled one at a time, each
    // after the previous sub-action ends; returning here leaves the rest of the loop to that next
    // call.
    Task_RunSubAction(task, "forEach", self, ProcessList_SubAction_NextEntry);
    return true;
  }
  Task_Log(task, "End of list");
  // result is the last sub-action's result, or null when no entry matched on the first call from
  // Start.
  Task_Complete(task, result);
  return true;
}

bool ProcessList_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ProcessListStruct* self = ProcessList_Self(user);
  void* task = self->task;
  // An enumeration left from an earlier start is closed before a new one opens.
  ProcessList_Close(self);
  if (!Task_HasArgument(task, "forEach")) {
    CompleteMissingArgument(task, "\"forEach\" argument not defined");
    return true;
  }
  // Filters are reset so values from an earlier start do not carry over.
  self->parentId = 0;
  self->pathFilter[0] = 0;
  self->directoryFilter = false;
  bool validId = false;
  // parentId, when present, wins over path.
  if (ReadProcessId(task, "parentId", &self->parentId, &validId)) {
    if (!validId) {
      CompleteInvalidArgument(task, "Unable to evaluate process id");
      return true;
    }
    Task_Log(task, "Listing all child processes - %d", self->parentId);
  } else if (Task_GetStringArgument(task, "path", self->pathFilter, sizeof(self->pathFilter))) {
    Path_FixSlash(self->pathFilter, sizeof(self->pathFilter), false);
    self->directoryFilter = strpbrk(self->pathFilter, "/\\") != nullptr;
    Task_Log(task, "Listing all processes running from directory - %s", self->pathFilter);
  } else {
    Task_Log(task, "Listing all processes");
  }
  // FindFirst fills entry with the first process, which the call below examines first.
  self->hasEntry = Platform_ProcessFindFirst(&self->entry, &self->enumeration);
  if (!self->hasEntry) ProcessList_Close(self);
  // Called directly with no result for the first entry; later entries come through the sub-action
  // continuation.
  ProcessList_SubAction_NextEntry(task, self, nullptr);
  return true;
}

bool ProcessList_Delete(void** handle) {
  ProcessListStruct* self = ProcessList_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, ProcessList_Notification_OnTaskStart);
  // Closes the enumeration before the status dictionary is released.
  ProcessList_Close(self);
  Dictionary_Release(&self->status);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

// ---- Module entry points -------------------------------------------------------------------------

#define PROCESS_MODULE_DEFINE(Module, Tag, SetUp)                                                              \
  bool Module##_Create(void** out, void* task) {                                                               \
    Debug_CheckPointer(out);                                                                                  \
    Module##Struct* self = Class_Create(Module##Struct, Tag, Module##_Delete, kClassCreateTracked);           \
    self->task = task;                                                                                        \
    Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));                                             \
    SetUp;                                                                                                    \
    NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, Module##_Notification_OnTaskStart); \
    *out = self;                                                                                              \
    return true;                                                                                              \
  }                                                                                                           \
  void* Module##_AddRef(void* handle) { return Class_AddRef(Module##_Self(handle)); }                         \
  int32_t Module##_Release(void** handle) {                                                                   \
    Debug_CheckPointer(handle);                                                                               \
    Module##_Self(*handle);                                                                                   \
    return Class_Release(handle);                                                                             \
  }

// Each line defines Create, AddRef and Release for one process type; SetUp runs before the
// Task.Start observer is added, so the status dictionary exists before any start.
PROCESS_MODULE_DEFINE(ProcessOpen, kProcessOpenTag, (void)0)
PROCESS_MODULE_DEFINE(ProcessIsOpen, kProcessIsOpenTag, Dictionary_Create(&self->status))
PROCESS_MODULE_DEFINE(ProcessClose, kProcessCloseTag, (void)0)
PROCESS_MODULE_DEFINE(ProcessList, kProcessListTag, Dictionary_Create(&self->status))
