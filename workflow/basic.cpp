// The basic task types: chain ends, implode, sleep, log, notification, status, single-instance
// marks and environment variables. Each module observes Task.Start of its own task and works there.
#include "workflow/basic.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/apptrack.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "engine/task.h"
#include "engine/workertask.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"

// Every record begins with the class header, then the task it belongs to (borrowed: the task owns
// the module) and that task's id, the sender of every notification the module observes.
struct EndModule {
  // Every handle passed to this module's callbacks is checked against this tag. End_INTERFACE,
  // Error_INTERFACE and Shutdown_INTERFACE all create this same record, so one record type serves
  // three task names.
  static constexpr ClassTag kTag = kEndTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct ImplodeModule {
  static constexpr ClassTag kTag = kImplodeTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

// The only record with state of its own. It observes Task.Complete of its task from creation and
// Sleep.Complete only during a wait, and both reach the same handler.
struct SleepModule {
  static constexpr ClassTag kTag = kSleepTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  double startTime;  // encoded UTC seconds
  double endTime;
  double seconds;    // the requested wait
  bool waiting;      // between the start of the wait and its end; Sleep.Complete is observed
};

struct LogTaskModule {
  static constexpr ClassTag kTag = kLogTaskTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct NotificationTaskModule {
  static constexpr ClassTag kTag = kNotificationTaskTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct StatusModule {
  static constexpr ClassTag kTag = kStatusTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

// The only record that holds a resource across callbacks: Singleton_Delete releases a mark still
// held, so a task destroyed during its "missing" sub-action does not keep the name taken.
struct SingletonModule {
  static constexpr ClassTag kTag = kSingletonTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* mark;  // the AppMark this task holds while its "missing" sub-action runs, or null
};

// One record for all four Environment type names; the Start handler picks the operation from the
// arguments and, for an unset, from the type name.
struct EnvironmentModule {
  static constexpr ClassTag kTag = kEnvironmentTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

namespace {

// The notification type under which tasks post Start and Complete. Modules observe it with their
// own task's id as sender, so they hear only their own task.
constexpr const char* kTaskType = "Task";
constexpr const char* kMissingArgument = kWorkerTaskErrorMissingArg;
// Time_EncodedString's RFC 822 form ("Sun, 06 Nov 94 08:49:37 GMT") and its buffer.
constexpr int32_t kSleepTimeTextSize = 64;
constexpr int32_t kStatusTargetSize = kTaskTextSize;

// Checks the handle's tag against Module::kTag, passing this file and line for the report, and
// returns it typed as that record. Every callback runs its user pointer through here before
// touching any field.
template <typename Module>
Module* ModuleSelf(void* handle) {
  return Class_CheckTagAs<Module>(handle, Module::kTag, __FILE__, __LINE__);
}

// The common head of every create function: a tracked record bound to its task, observing the
// task's Task.Start.
template <typename Module>
Module* ModuleCreate(void** out, void* task, ClassDeleteFunction deleteFunction, NotificationObserverCallback onStart) {
  Debug_CheckPointer(out);
  *out = nullptr;
  // The delete function given here runs when the last reference goes, and it undoes what this
  // function sets up.
  Module* self = Class_Create(Module, Module::kTag, deleteFunction, kClassCreateTracked);
  self->task = task;
  // The id is copied into the record so that registration, removal and every fire from this module
  // use the same sender.
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  // Registered only after task and taskId are set, since the Start handler reads both.
  NotificationCenter_AddInstanceObserver(kTaskType, "Start", self->taskId, self, onStart);
  *out = self;
  return self;
}

// The common tail of every delete function.
template <typename Module>
bool ModuleDestroy(Module* self, void** handle, NotificationObserverCallback onStart) {
  // The Start observer goes before the record is destroyed, so no later Task.Start reaches freed
  // memory. Sleep removes its extra observers before calling here.
  NotificationCenter_RemoveInstanceObserver(kTaskType, "Start", self->taskId, self, onStart);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

template <typename Module>
void* ModuleAddRef(void* module) {
  return Class_AddRef(ModuleSelf<Module>(module));
}

template <typename Module>
int32_t ModuleRelease(void** module) {
  Debug_CheckPointer(module);
  // Only the tag check runs; its result is unused and the handle is released through Class_Release
  // as given.
  ModuleSelf<Module>(*module);
  return Class_Release(module);
}

// Every handler ends through here with a null result, whether or not errors were added first.
bool CompleteTask(void* task) { return Task_Complete(task, nullptr); }

// The id is passed as an argument to "%s", so a percent sign in it is printed as it stands.
bool FailTask(void* task, const char* errorId) {
  Task_AddError(task, "%s", errorId);
  return CompleteTask(task);
}

// A required argument that is absent: logged with the task's wording, then the task fails.
bool FailMissing(void* task, const char* argument) {
  Task_Log(task, "\"%s\" argument not defined", argument);
  return FailTask(task, kMissingArgument);
}

// A Boolean or a text that reads as true ("true", "yes", "1", ...), after expansion.
bool ItemReadsTrue(void* dictionary, const char* key) {
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(dictionary, key, nullptr, &item)) return false;
  bool value = false;
  if (Dictionary_ItemGetBoolean(dictionary, item, &value)) return value;
  const char* text = nullptr;
  if (!Dictionary_ItemGetStringPtr(dictionary, item, &text) || text == nullptr) return false;
  String_DecodeBoolean(text, &value, false);
  return value;
}

// Truncated toward zero; values beyond the 32-bit range stop at its ends instead of wrapping.
int32_t TruncateToInt32(double value) {
  // Compared as doubles before the cast, because casting an out-of-range double to int32_t is
  // undefined. Examples: 3.9 gives 3, -2.7 gives -2, 5e9 gives INT32_MAX.
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// ---------------------------------------------------------------------------------------------
// End, Error and Shutdown
// ---------------------------------------------------------------------------------------------

// A break point for debugging workflows: it traps only under a debugger, so a document that
// keeps a "break" never crashes a user's program.
void BreakIfAsked(void* task) {
  // An absent or false "break" returns at once, with no debugger check.
  bool breakHere = false;
  if (!Task_GetBooleanArgument(task, "break", &breakHere) || !breakHere) return;
  if (Platform_IsDebuggerPresent()) {
    raise(SIGTRAP);
    return;
  }
  Task_Log(task, "Break ignored: no debugger attached");
}

// The names of the task's ancestors, nearest first, joined by " -> "; nameless ones are skipped
// and the text stops at 118 characters.
std::string ErrorChain(void* task) {
  constexpr size_t kLimit = kErrorChainSize - 2;
  std::string chain;
  void* current = task;
  void* parent = nullptr;
  // The walk starts above the task itself, so the first name taken is the direct parent's, never
  // the task's own. A failed or null parent lookup ends it.
  while (chain.size() < kLimit && Task_GetParentTaskHandle(current, &parent) && parent != nullptr) {
    current = parent;
    const char* name = nullptr;
    // Skipping a nameless ancestor still moves the walk up, because current was advanced before
    // the name was read.
    if (!Task_GetNamePtr(current, &name) || name == nullptr || name[0] == 0) continue;
    if (!chain.empty()) chain += " -> ";
    chain += name;
  }
  if (chain.size() > kLimit) chain.resize(kLimit);
  return chain;
}

// The error id given in the argument; the text is the id and never a format.
void AddGivenError(void* task, const char* argument) {
  // An absent argument, or one that cannot be read into the buffer, adds no error at all.
  char id[kEndErrorSize];
  if (Task_GetStringArgument(task, argument, id, sizeof(id))) Task_AddError(task, "%s", id);
}

void FireShutdown(EndModule* self) {
  core::ScopedDictionary info;  // the queued fire keeps a copy of its own
  void* arguments = nullptr;
  // Without arguments the info stays empty but is still fired.
  if (Task_GetDictionaryHandle(self->task, &arguments) && arguments != nullptr)
    Dictionary_Merge(info.get(), arguments, kDictionaryMergeOverwrite);
  // Expansion runs on the copy, so the task's own arguments keep their unexpanded text.
  String_ExpandDictionary(info.get(), self->task, Task_ExpandKey);
  // Read after expansion, so "selfUpdate" may come from a variable that expands to a true text.
  bool selfUpdate = ItemReadsTrue(info.get(), "selfUpdate");
  // A self-update shuts down this process only; it must not reach an elevated worker.
  if (selfUpdate) Dictionary_SetBooleanByKey(info.get(), "canRemote", false);
  Task_Log(self->task, "Initiating %sshutdown", selfUpdate ? "self-update " : "");
  // Fired as WorkflowApp.Shutdown with this task's id as sender and no delay; the task is then
  // completed by the Start handler.
  NotificationCenter_FireAfterDelay("WorkflowApp", "Shutdown", self->taskId, 0, info.get());
}

bool End_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  EndModule* self = ModuleSelf<EndModule>(user);
  void* task = self->task;
  // "exitCode" is applied for every type name, before the type branch; for example, 2.9 sets exit
  // code 2.
  double exitCode = 0;
  if (Task_GetNumberArgument(task, "exitCode", &exitCode)) Debug_SetExitCode(TruncateToInt32(exitCode));
  // The break check also runs for every type name, after the exit code is set.
  BreakIfAsked(task);
  // One record serves three names, so the work is chosen by type name. Any other name that reaches
  // this module gets the invalid-argument error but still completes.
  if (Task_IsType(task, "End")) {
    AddGivenError(task, "error");
  } else if (Task_IsType(task, "Shutdown")) {
    FireShutdown(self);
  } else if (Task_IsType(task, "Error")) {
    // The chain is logged before the given message is added as the error.
    Task_Log(task, "Error Chain - %s", ErrorChain(task).c_str());
    AddGivenError(task, "message");
  } else {
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
  }
  return CompleteTask(task);
}

// ---------------------------------------------------------------------------------------------
// Implode
// ---------------------------------------------------------------------------------------------

bool Implode_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ImplodeModule* self = ModuleSelf<ImplodeModule>(user);
  // Logged even when the request below is ignored.
  Task_Log(self->task, "Imploding");
  char path[kImplodePathSize];
  if (!WorkflowApp_IsInitialized()) {
    Task_Log(self->task, "Implode request ignored: the workflow application is not running");
  } else if (Task_GetStringArgument(self->task, "path", path, sizeof(path))) {
    WorkflowApp_SetImplodePath(path);
  } else {
    WorkflowApp_Implode();
  }
  return CompleteTask(self->task);
}

// ---------------------------------------------------------------------------------------------
// Sleep
// ---------------------------------------------------------------------------------------------

// Now as encoded UTC seconds, and as the log's text.
double CurrentTime(char (&text)[kSleepTimeTextSize]) {
  // The call also fills fields, but only the encoded number and its text are kept.
  struct tm fields {};
  double now = Time_GetCurrentEncodedGMT(&fields);
  Time_EncodedString(kTimeStringRfc822, text, kSleepTimeTextSize, now);
  return now;
}

// The end of the wait: Sleep.Complete arrived, or the task ended by another road (a cancel).
bool Sleep_Notification_OnSleepComplete(void* user, const char*, const char*, const char*, void*) {
  SleepModule* self = ModuleSelf<SleepModule>(user);
  // Both Sleep.Complete and Task.Complete arrive here, and the flag lets only the first one end
  // the wait. It is cleared before CompleteTask, so a Task.Complete raised by that completion
  // returns here at once.
  if (!self->waiting) return true;
  self->waiting = false;
  // Only the Sleep.Complete observer goes now; the Task.Complete observer stays until
  // Sleep_Delete.
  NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", self->taskId, self,
                                            Sleep_Notification_OnSleepComplete);
  char when[kSleepTimeTextSize];
  self->endTime = CurrentTime(when);
  // "cancelled" or "completed" in the log depends only on Task_IsCancelled, not on which
  // notification arrived.
  Task_Log(self->task, "Wait %s - %s", Task_IsCancelled(self->task) ? "cancelled" : "completed", when);
  return CompleteTask(self->task);
}

bool Sleep_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  SleepModule* self = ModuleSelf<SleepModule>(user);
  void* task = self->task;
  // Absence is tested apart from parsing, so a missing "seconds" gets the missing-argument error
  // and a malformed or negative one gets invalid-argument.
  if (!Task_HasArgument(task, "seconds")) return FailMissing(task, "seconds");
  double seconds = 0;
  // A negative wait would turn into a delay of weeks in the notification center's unsigned count.
  if (!Task_GetNumberArgument(task, "seconds", &seconds) || seconds < 0) {
    Task_Log(task, "\"seconds\" argument is not a wait in seconds");
    return FailTask(task, kTaskErrorInvalidArg);
  }
  // Above kSleepMaxSeconds the error is a formatted text, not an error id, and no wait starts.
  if (seconds > kSleepMaxSeconds) {
    Task_AddError(task, "Sleep timeout %.02f seconds is too long", seconds);
    return CompleteTask(task);
  }
  self->seconds = seconds;
  char when[kSleepTimeTextSize];
  self->startTime = CurrentTime(when);
  Task_Log(task, "Waiting %.02f seconds - %s", seconds, when);
  // The flag and the Sleep.Complete observer are set before the fire is queued, so the delivery
  // finds both in place.
  self->waiting = true;
  NotificationCenter_AddInstanceObserver("Sleep", "Complete", self->taskId, self, Sleep_Notification_OnSleepComplete);
  // Example: 2.5 seconds gives 2500 ms, and 0.0004 seconds gives 0. The cap keeps the cast to
  // int32_t in range.
  auto milliseconds = std::min<int64_t>(static_cast<int64_t>(seconds * 1000), INT32_MAX);
  NotificationCenter_FireAfterDelay("Sleep", "Complete", self->taskId, static_cast<int32_t>(milliseconds), nullptr);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------------

struct LogPass {
  // What each enumerated message needs: the task to expand, report and log it, and a count of
  // messages delivered.
  void* task;
  int32_t logged;
};

bool LogOneMessage(void* user, const char* text) {
  auto* pass = static_cast<LogPass*>(user);
  char message[kLogTaskMessageSize];
  // Copied into a fixed buffer because expansion works in place; the copy is cut to fit the buffer
  // before expansion.
  String_CopyLength(message, text, sizeof(message));
  Task_ExpandString(pass->task, message, sizeof(message));
  // Each message overwrites the "message" status, so after several messages the status holds the
  // last one.
  Task_SetStatusString(pass->task, "message", message);
  Task_Log(pass->task, "%s", message);
  ++pass->logged;
  return true;
}

bool LogTask_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  LogTaskModule* self = ModuleSelf<LogTaskModule>(user);
  void* arguments = nullptr;
  LogPass pass{.task = self->task, .logged = 0};
  if (Task_GetDictionaryHandle(self->task, &arguments) && arguments != nullptr)
    Dictionary_EnumerateListString(arguments, "message", &pass, LogOneMessage);
  // A "message" that exists but yields no strings, such as an empty list, completes without error;
  // only an absent one fails.
  if (pass.logged == 0 && !Task_HasArgument(self->task, "message")) return FailMissing(self->task, "message");
  return CompleteTask(self->task);
}

// ---------------------------------------------------------------------------------------------
// Notification
// ---------------------------------------------------------------------------------------------

bool NotificationTask_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  NotificationTaskModule* self = ModuleSelf<NotificationTaskModule>(user);
  void* task = self->task;
  char event[kNotificationTaskEventSize];
  if (!Task_GetStringArgument(task, "event", event, sizeof(event))) return FailMissing(task, "event");
  std::string_view text(event);
  // The text is split at its first dot: "Task.Start" gives "Task" and "Start", and "A.B.C" gives
  // "A" and "B.C". With no dot, the type and name are both the whole text.
  size_t dot = text.find('.');
  std::string type(text.substr(0, dot));
  std::string name(dot == std::string_view::npos ? text : text.substr(dot + 1));

  double delay = 0;
  // The center counts delays in a 32-bit number of milliseconds: a negative or larger value would
  // not be the wait the document asked for.
  if (Task_HasArgument(task, "delay") &&
      (!Task_GetNumberArgument(task, "delay", &delay) || delay < 0 || delay > 2147483647.0)) {
    Task_Log(task, "\"delay\" argument is not a delay in milliseconds");
    return FailTask(task, kTaskErrorInvalidArg);
  }
  // In range after the check above, and truncated: 1500.7 becomes 1500 ms.
  int32_t milliseconds = static_cast<int32_t>(delay);
  Task_Log(task, "Firing event %s.%s after %.02fms", type.c_str(), name.c_str(), delay);

  core::ScopedDictionary content;
  // With no "content", the empty dictionary is what gets expanded and fired.
  if (Task_HasArgument(task, "content")) {
    // The error count is taken first, so a parse failure that already added its own error is not
    // reported twice.
    int32_t errorsBefore = Task_GetErrorCount(task);
    if (!Task_GetDictionaryArgument(task, "content", content.get())) {
      // A text that does not parse has added its Json_Error already.
      Task_Log(task, "\"content\" argument is not a dictionary");
      if (Task_GetErrorCount(task) == errorsBefore) Task_AddError(task, "%s", kTaskErrorInvalidArg);
      return CompleteTask(task);
    }
  }
  void* payload = nullptr;
  // What is sent is the part under the root of the parsed content, expanded against the task.
  Dictionary_SkipRoot(content.get(), &payload);
  String_ExpandDictionary(payload, task, Task_ExpandKey);
  // Sent with this task's id as sender; the task completes right after the fire call.
  NotificationCenter_FireAfterDelay(type.c_str(), name.c_str(), self->taskId, milliseconds, payload);
  return CompleteTask(task);
}

// ---------------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------------

bool Status_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  StatusModule* self = ModuleSelf<StatusModule>(user);
  void* task = self->task;
  // A copy, so removing keys below leaves the task's arguments untouched.
  core::ScopedDictionary values;
  void* arguments = nullptr;
  if (Task_GetDictionaryHandle(task, &arguments) && arguments != nullptr)
    Dictionary_Merge(values.get(), arguments, kDictionaryMergeOverwrite);
  // "type" and "target" control this task, so they are dropped to keep them out of the written
  // status values.
  Dictionary_RemoveByKey(values.get(), "type");
  Dictionary_RemoveByKey(values.get(), "target");

  char target[kStatusTargetSize];
  // With no readable "target", the values become the status of this task itself.
  if (!Task_GetStringArgument(task, "target", target, sizeof(target))) {
    Task_SetStatusWithDictionary(task, values.get());
    return CompleteTask(task);
  }
  int32_t kind = 0;
  void* object = nullptr;
  // The resolved kind selects the setter: 1 is handled as a workflow, 2 as a task. Any other kind,
  // or a null object, is reported as a target that cannot be located.
  Task_EvaluatePathToObject(task, target, &kind, &object);
  if (kind == 1 && object != nullptr) {
    Workflow_SetStatusWithDictionary(object, values.get());
  } else if (kind == 2 && object != nullptr) {
    Task_SetStatusWithDictionary(object, values.get());
  } else {
    Task_Log(task, "Cannot locate target");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
  }
  return CompleteTask(task);
}

// ---------------------------------------------------------------------------------------------
// Singleton
// ---------------------------------------------------------------------------------------------

void ReleaseMark(SingletonModule* self) {
  // Called when the "missing" sub-action ends, after a failed acquire, and from Singleton_Delete.
  // It does nothing when no mark is held.
  if (self->mark != nullptr) AppMark_Delete(&self->mark);
}

// The end of the "missing" sub-action: the mark goes, then the task ends with the sub-action's
// result. The module is found through the task, which outlives its sub-actions.
bool Singleton_SubAction_Complete(void* task, void* user, void* result) {
  void* module = nullptr;
  // If the module cannot be found, the mark is not released here and is left for Singleton_Delete.
  if (Task_GetInterfaceHandle(task, &module)) ReleaseMark(ModuleSelf<SingletonModule>(module));
  // The sub-action's result is passed on unchanged, as with the plain completion used for
  // "exists".
  return Task_SubAction_Complete(task, user, result);
}

bool Singleton_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  SingletonModule* self = ModuleSelf<SingletonModule>(user);
  void* task = self->task;
  char name[kSingletonTaskNameSize];
  // An empty name has no mark behind it: the mark would always read as free.
  if (!Task_GetStringArgument(task, "name", name, sizeof(name)) || name[0] == 0) return FailMissing(task, "name");
  // A fresh mark is made on each start and named after the expanded-free "name" text read above.
  AppMark_Create(&self->mark);
  AppMark_SetName(self->mark, name);
  // A zero timeout means no waiting: true means this task now holds the name, false means another
  // holder has it.
  if (AppMark_AcquireWithTimeout(self->mark, 0)) {
    Task_Log(task, "Lock does not exist (%s)", name);
    // The mark stays held while "missing" runs, and Singleton_SubAction_Complete releases it when
    // that sub-action ends.
    return Task_RunSubAction(task, "missing", nullptr, Singleton_SubAction_Complete);
  }
  // A mark that was not acquired is released at once, so the "exists" path holds nothing.
  ReleaseMark(self);
  Task_Log(task, "Lock already exists (%s)", name);
  return Task_RunSubAction(task, "exists", nullptr, Task_SubAction_Complete);
}

// ---------------------------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------------------------

// Values can hold secrets (tokens, passwords): only the name goes to the log.
void SetVariable(void* task, const char* name, const char* value) {
  Task_Log(task, "Set environment variable %s", name);
  Platform_SetEnvironmentVariable(name, value);
}

// Each pair whose name fits 119 bytes and whose text value fits 8192 bytes, both expanded.
void SetPairs(void* task, void* pairs) {
  void* item = nullptr;
  // Walks the dictionary item by item; each step passes the current item in and gets the next one
  // back through the same variable.
  for (bool more = Dictionary_ItemGetFirst(pairs, &item); more; more = Dictionary_ItemGetNext(pairs, item, &item)) {
    const char* key = nullptr;
    const char* text = nullptr;
    int32_t length = 0;
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetKeyPtr(pairs, item, &key);
    Dictionary_ItemGetType(pairs, item, &type);
    char name[kEnvironmentTaskNameSize];
    char value[kEnvironmentTaskValueSize];
    // The name must be shorter than its buffer, the item must be a text, and its length must leave
    // room for the terminator in the value buffer.
    bool usable = key != nullptr && strlen(key) < sizeof(name) && type == kDictionaryTypeString &&
                  Dictionary_ItemGetBufferPtr(pairs, item, &text, &length) && length < kEnvironmentTaskValueSize;
    if (usable) {
      String_CopyLength(name, key, sizeof(name));
      String_CopyLengthSafe(value, sizeof(value), text, length);
      // A failed expansion of either the name or the value also skips the pair.
      usable = Task_ExpandString(task, name, sizeof(name)) && Task_ExpandString(task, value, sizeof(value));
    }
    // A skipped pair is only logged; it neither adds an error nor stops the remaining pairs.
    if (!usable) {
      Task_Log(task, "Skipping an environment variable whose name or value does not fit");
      continue;
    }
    SetVariable(task, name, value);
  }
}

bool Environment_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  EnvironmentModule* self = ModuleSelf<EnvironmentModule>(user);
  void* task = self->task;
  char name[kEnvironmentTaskNameSize];
  char value[kEnvironmentTaskValueSize];
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* pairs = nullptr;
  int32_t pairCount = 0;
  // The count stays 0 when there are no arguments or "keyValuePairs" is not a dictionary, so such
  // a value counts as absent.
  if (arguments != nullptr && Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs))
    Dictionary_ItemGetCount(pairs, &pairCount);

  // Precedence: a readable "key" wins over "keyValuePairs", which is used only when no "key"
  // argument exists at all.
  if (Task_GetStringArgument(task, "key", name, sizeof(name))) {
    if (Task_GetStringArgument(task, "value", value, sizeof(value))) {
      SetVariable(task, name, value);
    } else if (Task_HasArgument(task, "value")) {
      // A value too long for its buffer must not turn the task into a read or an unset.
      Task_Log(task, "\"value\" argument does not fit (%s)", name);
      Task_AddError(task, "%s", kTaskErrorInvalidArg);
    } else if (Task_IsType(task, "EnvironmentUnset")) {
      Task_Log(task, "Unset environment variable %s", name);
      Platform_UnsetEnvironmentVariable(name);
    } else {
      // An unset or unreadable variable is read as an empty text, which is still stored.
      if (!Platform_GetEnvironmentVariable(name, value, sizeof(value))) value[0] = 0;
      Task_Log(task, "Get environment variable %s", name);
      // The value is stored under the variable's own name as a status entry of the task.
      Task_SetStatusString(task, name, value);
    }
  } else if (Task_HasArgument(task, "key")) {
    Task_Log(task, "\"key\" argument does not fit");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
  } else if (pairCount > 0) {
    SetPairs(task, pairs);
  } else {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "%s", kMissingArgument);
  }
  // Every branch completes the task here; failures above only add errors first.
  return CompleteTask(task);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycles
// ---------------------------------------------------------------------------------------------

bool End_Create(void** out, void* task) {
  // ModuleCreate returns the record, but End needs nothing more, so creation always reports
  // success.
  ModuleCreate<EndModule>(out, task, End_Delete, End_Notification_OnTaskStart);
  return true;
}
void* End_AddRef(void* module) { return ModuleAddRef<EndModule>(module); }
int32_t End_Release(void** module) { return ModuleRelease<EndModule>(module); }
// The delete function given to Class_Create: it validates the handle, then runs the common tail
// with the same Start callback that was registered.
bool End_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<EndModule>(*module), module, End_Notification_OnTaskStart);
}

bool Implode_Create(void** out, void* task) {
  ModuleCreate<ImplodeModule>(out, task, Implode_Delete, Implode_Notification_OnTaskStart);
  return true;
}
void* Implode_AddRef(void* module) { return ModuleAddRef<ImplodeModule>(module); }
int32_t Implode_Release(void** module) { return ModuleRelease<ImplodeModule>(module); }
bool Implode_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<ImplodeModule>(*module), module, Implode_Notification_OnTaskStart);
}

bool Sleep_Create(void** out, void* task) {
  SleepModule* self = ModuleCreate<SleepModule>(out, task, Sleep_Delete, Sleep_Notification_OnTaskStart);
  // Task.Complete is observed from creation, so a task ended during the wait, for example by a
  // cancel, also reaches Sleep_Notification_OnSleepComplete.
  NotificationCenter_AddInstanceObserver(kTaskType, "Complete", self->taskId, self, Sleep_Notification_OnSleepComplete);
  return true;
}
void* Sleep_AddRef(void* module) { return ModuleAddRef<SleepModule>(module); }
int32_t Sleep_Release(void** module) { return ModuleRelease<SleepModule>(module); }
bool Sleep_Delete(void** module) {
  Debug_CheckPointer(module);
  SleepModule* self = ModuleSelf<SleepModule>(*module);
  // Both extra observers are removed before the common tail; removing Sleep.Complete covers a
  // record deleted in the middle of a wait.
  NotificationCenter_RemoveInstanceObserver(kTaskType, "Complete", self->taskId, self,
                                            Sleep_Notification_OnSleepComplete);
  NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", self->taskId, self,
                                            Sleep_Notification_OnSleepComplete);
  return ModuleDestroy(self, module, Sleep_Notification_OnTaskStart);
}

bool LogTask_Create(void** out, void* task) {
  ModuleCreate<LogTaskModule>(out, task, LogTask_Delete, LogTask_Notification_OnTaskStart);
  return true;
}
void* LogTask_AddRef(void* module) { return ModuleAddRef<LogTaskModule>(module); }
int32_t LogTask_Release(void** module) { return ModuleRelease<LogTaskModule>(module); }
bool LogTask_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<LogTaskModule>(*module), module, LogTask_Notification_OnTaskStart);
}

bool NotificationTask_Create(void** out, void* task) {
  ModuleCreate<NotificationTaskModule>(out, task, NotificationTask_Delete, NotificationTask_Notification_OnTaskStart);
  return true;
}
void* NotificationTask_AddRef(void* module) { return ModuleAddRef<NotificationTaskModule>(module); }
int32_t NotificationTask_Release(void** module) { return ModuleRelease<NotificationTaskModule>(module); }
bool NotificationTask_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<NotificationTaskModule>(*module), module,
                       NotificationTask_Notification_OnTaskStart);
}

bool Status_Create(void** out, void* task) {
  ModuleCreate<StatusModule>(out, task, Status_Delete, Status_Notification_OnTaskStart);
  return true;
}
void* Status_AddRef(void* module) { return ModuleAddRef<StatusModule>(module); }
int32_t Status_Release(void** module) { return ModuleRelease<StatusModule>(module); }
bool Status_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<StatusModule>(*module), module, Status_Notification_OnTaskStart);
}

bool Singleton_Create(void** out, void* task) {
  ModuleCreate<SingletonModule>(out, task, Singleton_Delete, Singleton_Notification_OnTaskStart);
  return true;
}
void* Singleton_AddRef(void* module) { return ModuleAddRef<SingletonModule>(module); }
int32_t Singleton_Release(void** module) { return ModuleRelease<SingletonModule>(module); }
bool Singleton_Delete(void** module) {
  Debug_CheckPointer(module);
  SingletonModule* self = ModuleSelf<SingletonModule>(*module);
  // A mark still held, from a "missing" sub-action that has not ended, is released before the
  // record goes.
  ReleaseMark(self);
  return ModuleDestroy(self, module, Singleton_Notification_OnTaskStart);
}

bool Environment_Create(void** out, void* task) {
  ModuleCreate<EnvironmentModule>(out, task, Environment_Delete, Environment_Notification_OnTaskStart);
  return true;
}
void* Environment_AddRef(void* module) { return ModuleAddRef<EnvironmentModule>(module); }
int32_t Environment_Release(void** module) { return ModuleRelease<EnvironmentModule>(module); }
bool Environment_Delete(void** module) {
  Debug_CheckPointer(module);
  return ModuleDestroy(ModuleSelf<EnvironmentModule>(*module), module, Environment_Notification_OnTaskStart);
}

// ---------------------------------------------------------------------------------------------
// Type records
// ---------------------------------------------------------------------------------------------

namespace {

// Builds one table entry from its four fields, so every record below is a compile-time constant.
constexpr TaskInterface Record(const char* typeName, TaskTypeCreateFunction create, TaskTypeAddRefFunction addRef,
                               TaskTypeReleaseFunction release) {
  return TaskInterface{.TypeName = typeName, .Create = create, .AddRef = addRef, .Release = release};
}

}  // namespace

constexpr TaskInterface End_INTERFACE = Record("End", End_Create, End_AddRef, End_Release);
// Error and Shutdown reuse End's functions, and End_Notification_OnTaskStart tells the three apart
// by type name.
constexpr TaskInterface Error_INTERFACE = Record("Error", End_Create, End_AddRef, End_Release);
constexpr TaskInterface Shutdown_INTERFACE = Record("Shutdown", End_Create, End_AddRef, End_Release);
constexpr TaskInterface Implode_INTERFACE = Record("Implode", Implode_Create, Implode_AddRef, Implode_Release);
constexpr TaskInterface Sleep_INTERFACE = Record("Sleep", Sleep_Create, Sleep_AddRef, Sleep_Release);
constexpr TaskInterface LogTask_INTERFACE = Record("Log", LogTask_Create, LogTask_AddRef, LogTask_Release);
constexpr TaskInterface NotificationTask_INTERFACE =
    Record("Notification", NotificationTask_Create, NotificationTask_AddRef, NotificationTask_Release);
constexpr TaskInterface Status_INTERFACE = Record("Status", Status_Create, Status_AddRef, Status_Release);
constexpr TaskInterface Singleton_INTERFACE =
    Record("Singleton", Singleton_Create, Singleton_AddRef, Singleton_Release);
constexpr TaskInterface Environment_INTERFACE =
    Record("Environment", Environment_Create, Environment_AddRef, Environment_Release);
// The four Environment names share one module. Only EnvironmentUnset changes the outcome, and only
// when a key comes without a value; the other three behave alike.
constexpr TaskInterface EnvironmentGet_INTERFACE =
    Record("EnvironmentGet", Environment_Create, Environment_AddRef, Environment_Release);
constexpr TaskInterface EnvironmentSet_INTERFACE =
    Record("EnvironmentSet", Environment_Create, Environment_AddRef, Environment_Release);
constexpr TaskInterface EnvironmentUnset_INTERFACE =
    Record("EnvironmentUnset", Environment_Create, Environment_AddRef, Environment_Release);
