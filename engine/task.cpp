// Tasks: creation and loading from the document, argument readers, status recording, errors and
// warnings, the start and completion sequence, cancellation, logging and the function table.
//
// A task records its status by observing its own "Task"/"Status" from start to the end of the
// completion sequence, so anything announced before or after that window is seen by observers but
// not kept.
#include "engine/task.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/certstore.h"
#include "engine/task-internal.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "web/analytics.h"

// The record behind every task handle. Public functions reach it through Task_Self, which checks
// the tag before any field is read. The request and certificate-store source files reach three of
// its fields only through the slot functions at the end of this file.
struct TaskStruct {
  ClassHeader header;
  // Set to GlobalTaskVtbl by Task_Create and handed out by Task_GetVtbl.
  const TaskVtbl* vtbl;
  // Logging state: identifier, verbosity and log callback. LogThroughRecord installs
  // Task_LogInternal here when no callback has been set yet.
  ClassPrint print;
  const TaskInterface* interface;  // borrowed from a registry entry
  // Made by the interface's Create with this task as its owner. Task_SetInterface releases it
  // through the interface's Release.
  void* typeObject;
  // Cut to kTaskNameSize by Task_SetName, which also makes it the log identifier.
  char name[kTaskNameSize];
  // Starts as "app" in Task_Create; Task_SetDefaultCertStore cuts longer names to the buffer.
  char defaultCertStore[kTaskCertStoreNameSize];
  // Set when Task_Start runs. Task_GetTimeElapsed measures from here.
  double startTime;
  // Zero from Task_Start until Task_SubAction_OnComplete stamps it. While it is zero, elapsed time
  // runs up to the current clock.
  double endTime;
  // Filled by Task_LoadFromDictionary: each template in order, then the task's own entry over
  // them.
  void* arguments;
  // Kept only through OnStatus, which merges each "Task"/"Status" of this instance while
  // observingStatus is set. The "errors" and "warnings" lists read by Task_HasError and the
  // counters live here.
  void* status;
  // Read by Task_ExpandMacro only once macrosShared is set.
  void* macros;
  // Macro lookups climb only through tasks whose macro dictionary was ever handed out (the one
  // way to write it); the nearest such task at or above this one is cached per macro epoch.
  bool macrosShared;
  // Set by Task_SetParentTaskHandle on the parent and never cleared. Moving or deleting such a
  // task bumps g_macroEpoch, because tasks below it may have cached an owner through it.
  bool isParent;  // some task was given this one as its parent
  // The g_macroEpoch value at which macroOwner was cached. Zero forces a new walk, because the
  // global epoch starts at 1 and only grows.
  uint64_t macroEpoch;
  // The nearest task at or above this one whose macros are shared, as found by MacroOwner. Null
  // when none is.
  TaskStruct* macroOwner;
  // Null until the first Task_Complete. That call creates it, and later completions reset it
  // before filling it again.
  void* result;
  void* parent;    // not referenced
  void* workflow;  // not referenced
  void* certStoreList;   // CertStoreList, made on first use
  TaskRequest* request;  // the pending HTTP request, or null
  // Copied from the document item's private flag on load, or set directly.
  bool isPrivate;
  // Set for the whole completion sequence. Together with completed it makes a second Task_Complete
  // return at once.
  bool completing;
  // Set only at the end of Task_SubAction_OnComplete, after the completion callback has run.
  bool completed;
  // When set, Task_Cancel only announces "Task"/"Cancel" and leaves the task's own code to end the
  // task.
  bool delayedCancel;
  // Makes every later Task_Cancel return false once a delayed cancel has been announced.
  bool delayedCancelFired;
  // Lets ObserveStatus be called twice in a row without adding or removing the observer twice.
  bool observingStatus;
  // Errors recorded when the outcome was taken; later ones come from the sub-actions.
  int32_t errorsAtCompletion;
  // Asked by ResolveKey for keys under a task path other than "name", before the path's dictionary
  // value is used.
  CallbackBase expandStringCallback;
  // Preset by Task_Create to Task_DefaultAuthenticateCallback with the task as user. PollStep asks
  // it before each transfer and completes the task when it answers false.
  CallbackBase authenticateCallback;
  // Set on a sub-task by Task_RunSubTask. Task_SubAction_OnComplete calls it with the parent
  // handle and the result.
  CallbackBase completionCallback;
};

namespace {

// The notification type for every "Task" event fired or observed here.
constexpr const char* kTaskType = "Task";
constexpr const char* kErrorsKey = "errors";
constexpr const char* kWarningsKey = "warnings";
// Key-value pair keys are copied into buffers of this size.
constexpr int32_t kTaskPairKeySize = 119;
// Error map keys are printed into buffers of this size.
constexpr int32_t kTaskErrorMapKeySize = 64;
// Level at which the sub-action and completion lines are logged.
constexpr int32_t kTaskVerboseLevel = 1;

// Every function in this file turns a handle into the record through this check.
TaskStruct* Task_Self(void* handle) { return Class_CheckTagAs<TaskStruct>(handle, kTaskTag, __FILE__, __LINE__); }

// Moves whenever a task's macros become writable, or a task that others hang under moves or goes,
// so a cached macro owner is only used while the tree above it and the set of tasks with macros
// stood still.
uint64_t g_macroEpoch = 1;

// The nearest task, this one or an ancestor, that may hold macros; null when none may. A deep
// chain of sub-tasks then costs one step per lookup instead of one per ancestor.
TaskStruct* MacroOwner(TaskStruct* self) {
  // Tasks passed on the way up whose cache is stale. All of them get the owner that is found.
  std::vector<TaskStruct*> walked;
  TaskStruct* owner = self;
  // Stops at the first task that shares its macros (it is the owner), or at the first task whose
  // cached owner is still current.
  while (owner != nullptr && !owner->macrosShared && owner->macroEpoch != g_macroEpoch) {
    walked.push_back(owner);
    owner = owner->parent != nullptr ? Task_Self(owner->parent) : nullptr;
  }
  // When the walk stopped on a current cache rather than on a sharing task, that task's cached
  // owner is the answer. For example, in a chain C under B under A where only A shares, the first
  // lookup from C walks C, B and A and stores A in C and B. The next lookup stops at C and returns
  // A.
  if (owner != nullptr && !owner->macrosShared) owner = owner->macroOwner;
  for (TaskStruct* task : walked) {
    task->macroEpoch = g_macroEpoch;
    task->macroOwner = owner;
  }
  return owner;
}

// The instance id that serves as sender and as observer key for every notification of this task.
const char* SenderOf(TaskStruct* self) { return self->header.InstanceId; }

// Every line goes through the record; the first one without a callback installs the default.
bool LogThroughRecord(TaskStruct* self, int32_t indent, const char* format, va_list arguments) {
  // Routes through this task with Task_LogInternal unless Task_SetLogCallback installed another
  // callback first.
  if (self->print.LogCallback == nullptr) ClassPrint_SetLogCallback(&self->print, self, Task_LogInternal);
  return ClassPrint_VLog(&self->print, indent, format, arguments);
}

// Arguments, macros, status and result are all made here, so their own messages reach this task's
// log.
void* NewLoggingDictionary(TaskStruct* self) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  Dictionary_SetLogCallback(dictionary, self, Task_Log);
  return dictionary;
}

// The raw text of an argument; false for a missing one or a value without text (List, Dictionary).
bool ArgumentText(TaskStruct* self, const char* name, const char** text, int32_t* length) {
  // Both outputs are cleared before the lookup, so callers see null and zero when the argument is
  // missing.
  Debug_CheckPointer(name);
  *text = nullptr;
  *length = 0;
  return Dictionary_GetBufferPtrByKey(self->arguments, name, text, length);
}

// Copies text into the buffer and expands it there; false when it had to be cut or did not expand.
bool CopyAndExpand(TaskStruct* self, const char* text, int32_t length, char* buffer, int32_t capacity) {
  // A non-positive capacity writes nothing at all.
  if (capacity <= 0) return false;
  // The copy comes first, so an oversized value still leaves its cut text in the buffer. For
  // example, capacity 8 and a 10-character value keep 7 characters and return false without
  // expanding.
  String_CopyLengthSafe(buffer, capacity, text, length);
  if (length >= capacity) return false;
  return Task_ExpandString(self, buffer, capacity);
}

// Boolean and number arguments: the text cut to 319 characters and expanded (an expansion that
// fails leaves the text as it was).
bool ReadValueText(TaskStruct* self, const char* name, char (&buffer)[kTaskValueTextSize]) {
  // Callers that find no argument see an empty text.
  buffer[0] = 0;
  const char* text = nullptr;
  int32_t length = 0;
  if (!ArgumentText(self, name, &text, &length)) return false;
  // Unlike CopyAndExpand, a value that is too long is cut without failing.
  String_CopyLengthSafe(buffer, kTaskValueTextSize, text, length);
  // The expansion result is ignored: a boolean or number argument whose expansion fails is decoded
  // from whatever text remains.
  Task_ExpandString(self, buffer, kTaskValueTextSize);
  return true;
}

// The item's text expanded into a buffer of kTaskTextSize; false when cut or not expanded.
bool ReadItemExpanded(TaskStruct* self, void* container, void* item, char (&buffer)[kTaskTextSize]) {
  // An item without text (a List or Dictionary) returns true with an empty buffer.
  // Task_GetMultiStringArgument then writes an empty quoted item for it.
  buffer[0] = 0;
  const char* text = nullptr;
  int32_t length = 0;
  // This returns true on purpose for textless items; only a cut or a failed expansion gives false.
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return true;
  return CopyAndExpand(self, text, length, buffer, kTaskTextSize);
}

// The item at the index of the "status" argument when it is a List.
bool StatusListItem(TaskStruct* self, int32_t index, char (&buffer)[kTaskTextSize]) {
  // Index 0 gives the text announced at start (NewStartRecord), index 1 the text set on a
  // successful completion (Task_Complete). For example, ["Installing", "Installed"].
  void* list = nullptr;
  void* item = nullptr;
  if (!Dictionary_GetListByKey(self->arguments, "status", &list)) return false;
  if (!Dictionary_ItemFindByIndex(list, index, nullptr, &item)) return false;
  return ReadItemExpanded(self, list, item, buffer);
}

// Null when the status holds no list under the key. Callers turn that into a count of zero or a
// false result.
void* StatusList(TaskStruct* self, const char* key) {
  void* list = nullptr;
  Dictionary_GetListByKey(self->status, key, &list);
  return list;
}

// Zero for a null list. Also used to count the items of a Dictionary in
// Task_EnumerateKeyValuePairs.
int32_t ListCount(void* list) {
  int32_t count = 0;
  if (list != nullptr) Dictionary_ItemGetCount(list, &count);
  return count;
}

// False for a null list, a negative or missing index, and whatever Dictionary_ItemGetStringPtr
// refuses.
bool ListItemPtr(void* list, int32_t index, const char** text) {
  *text = nullptr;
  void* item = nullptr;
  if (list == nullptr || index < 0 || !Dictionary_ItemFindByIndex(list, index, nullptr, &item)) return false;
  return Dictionary_ItemGetStringPtr(list, item, text);
}

// {key: the status list with the id appended once}.
void* NewListWithId(TaskStruct* self, const char* key, const char* id) {
  // Built as a new status payload rather than changed in place: the status record only changes
  // through OnStatus.
  void* payload = nullptr;
  Dictionary_Create(&payload);
  void* list = nullptr;
  Dictionary_AddList(payload, key, &list, nullptr);
  // Starts from the list the status holds now, so the announced list carries every earlier id as
  // well.
  if (void* current = StatusList(self, key)) Dictionary_Merge(list, current, kDictionaryMergeOverwrite);
  // An id already present is not added again. Recording the same error twice keeps one entry.
  if (!Dictionary_ContainsString(list, id)) Dictionary_AddString(list, nullptr, id, nullptr);
  return payload;
}

// Without an "ignoreError" argument nothing is ignored.
bool IsErrorIgnored(TaskStruct* self, const char* id) {
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Dictionary_GetTypeByKey(self->arguments, "ignoreError", &type)) return false;
  // The List form ignores only the ids it names, compared as whole strings.
  if (type == kDictionaryTypeList) {
    void* list = nullptr;
    Dictionary_GetListByKey(self->arguments, "ignoreError", &list);
    return Dictionary_ContainsString(list, id);
  }
  // Any other form is read as a boolean argument and ignores every error when true.
  bool ignored = false;
  Task_GetBooleanArgument(self, "ignoreError", &ignored);
  return ignored;
}

// A cancel is recorded whatever "ignoreError" says: an ignored cancel would let the task end as
// successful and run its "success" sub-action.
bool AddErrorId(TaskStruct* self, const char* id, bool honourIgnore) {
  // Task_Cancel passes false here, so a cancel is recorded whatever "ignoreError" holds.
  bool ignored = honourIgnore && IsErrorIgnored(self, id);
  // Ignored errors are still logged, with "(Ignored)" after the id.
  Task_Log(self, "Error - %s%s", id, ignored ? " (Ignored)" : "");
  if (ignored) return true;
  void* payload = NewListWithId(self, kErrorsKey, id);
  // The status gets the payload before "message" is added, so the status record holds the list but
  // no "message" key.
  Task_SetStatusWithDictionary(self, payload);
  Dictionary_SetStringByKey(payload, "message", id);
  // Observers of "Task"/"Error" receive both the whole errors list and the new id under "message".
  NotificationCenter_Fire(kTaskType, "Error", SenderOf(self), payload);
  Dictionary_Release(&payload);
  return true;
}

// Warnings are never filtered by "ignoreError".
bool AddWarningId(TaskStruct* self, const char* id) {
  Task_Log(self, "Warning - %s", id);
  // The status gets the warnings list, and a separate payload with only "message" goes to
  // observers of "Task"/"Warning".
  void* payload = NewListWithId(self, kWarningsKey, id);
  Task_SetStatusWithDictionary(self, payload);
  Dictionary_Release(&payload);
  void* message = nullptr;
  Dictionary_Create(&message);
  Dictionary_SetStringByKey(message, "message", id);
  NotificationCenter_Fire(kTaskType, "Warning", SenderOf(self), message);
  Dictionary_Release(&message);
  return true;
}

// Prints the id (cut to 1023 characters) and expands it.
void PrintId(TaskStruct* self, char (&id)[kTaskTextSize], const char* format, va_list arguments) {
  // The formatted id is cut to the buffer before expansion.
  String_VPrint(id, kTaskTextSize, format, arguments);
  // The expansion result is not checked; the id is recorded with whatever text the buffer then
  // holds.
  Task_ExpandString(self, id, kTaskTextSize);
}

// Fires an empty list under the key, both as status and under the same notification name that
// adding an id uses.
bool ClearList(TaskStruct* self, const char* key, const char* notification) {
  void* payload = nullptr;
  Dictionary_Create(&payload);
  Dictionary_AddList(payload, key, nullptr, nullptr);
  Task_SetStatusWithDictionary(self, payload);
  NotificationCenter_Fire(kTaskType, notification, SenderOf(self), payload);
  Dictionary_Release(&payload);
  return true;
}

// Returns false, and leaves the destination as it was, when the source has no list under the key.
bool CopyList(void* source, void* destination, const char* key) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(destination);
  void* from = nullptr;
  if (!Dictionary_GetListByKey(source, key, &from)) return false;
  void* into = nullptr;
  // A destination key that holds something other than a List is replaced by an empty List.
  if (!Dictionary_GetListByKey(destination, key, &into)) {
    Dictionary_RemoveByKey(destination, key);
    Dictionary_AddList(destination, key, &into, nullptr);
  }
  // An empty source leaves the destination's list untouched. For example, copying errors [] over
  // ["A"] keeps ["A"], while copying ["B"] over ["A"] leaves ["B"].
  if (ListCount(from) > 0) Dictionary_Reset(into);
  Dictionary_Merge(into, from, kDictionaryMergeOverwrite);
  return true;
}

// The task's own "Task"/"Status", merged into its status while it runs.
bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  // Only this task's instance is observed, so the merge sees just the status it announced itself.
  TaskStruct* self = Task_Self(user);
  // Overwrite merge: a key announced again replaces the earlier value.
  if (info != nullptr) Dictionary_Merge(self->status, info, kDictionaryMergeOverwrite);
  return true;
}

// Task_Start turns this on; Task_SubAction_OnComplete and Task_Delete turn it off.
void ObserveStatus(TaskStruct* self, bool observe) {
  if (self->observingStatus == observe) return;
  self->observingStatus = observe;
  if (observe) {
    NotificationCenter_AddInstanceObserver(kTaskType, "Status", SenderOf(self), self, OnStatus);
  } else {
    NotificationCenter_RemoveInstanceObserver(kTaskType, "Status", SenderOf(self), self, OnStatus);
  }
}

// A page script that holds the task keeps it alive.
bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  // A payload without "addRef" changes nothing.
  bool addRef = false;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "addRef", &addRef)) return true;
  if (addRef) {
    Task_AddRef(user);
  } else {
    // Balances a reference the page script took earlier with "addRef" true.
    Task_Release(&user);
  }
  return true;
}

// Passed to Class_Create as the destroy function, so it runs when the last reference is released.
bool Task_Delete(void** handle) {
  TaskStruct* self = Task_Self(*handle);
  // First, while everything the request's callback might read is still there.
  if (self->request != nullptr) Task_RequestDelete(&self->request);
  // Tasks below this one may have cached an owner reached through it. The bump makes them walk
  // again.
  if (self->isParent) g_macroEpoch++;
  if (self->result != nullptr) Dictionary_Release(&self->result);
  if (self->certStoreList != nullptr) CertStoreList_Release(&self->certStoreList);
  // A null interface makes Task_SetInterface release the type object through the old interface and
  // set nothing new.
  Task_SetInterface(self, nullptr);
  // Removed before the record goes, so a later "addRef" message cannot reach freed memory.
  NotificationCenter_RemoveInteropObserver(SenderOf(self), self, OnInteropReference);
  // A task released while it runs must not leave its status observer behind.
  ObserveStatus(self, false);
  CallbackBase_ResetReal(&self->expandStringCallback);
  CallbackBase_ResetReal(&self->authenticateCallback);
  CallbackBase_ResetReal(&self->completionCallback);
  // The dictionaries go last, after everything that could still log through them or read them.
  Dictionary_Release(&self->status);
  Dictionary_Release(&self->macros);
  Dictionary_Release(&self->arguments);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Errors recorded while the sub-actions ran (a sub-task the workflow could not make, a shutdown
// that stopped one) fail the task's result too, so a chain that reached a missing task never
// reports success.
void FoldSubActionErrors(TaskStruct* self) {
  // Only errors recorded after Task_Complete took its snapshot count here. OnComplete runs this
  // while the status is still observed, so those errors are in the list.
  void* recorded = StatusList(self, kErrorsKey);
  int32_t count = ListCount(recorded);
  // Nothing new since the snapshot leaves the result as the completion left it.
  if (count <= self->errorsAtCompletion) return;
  void* reported = nullptr;
  // A result whose "errors" is missing or not a List gets a fresh List.
  if (!Dictionary_GetListByKey(self->result, kErrorsKey, &reported)) {
    Dictionary_RemoveByKey(self->result, kErrorsKey);
    Dictionary_AddList(self->result, kErrorsKey, &reported, nullptr);
  }
  // For example, with one error at completion and three now, indices 1 and 2 are added, skipping
  // any already reported.
  for (int32_t index = self->errorsAtCompletion; index < count; ++index) {
    const char* id = nullptr;
    if (ListItemPtr(recorded, index, &id) && !Dictionary_ContainsString(reported, id))
      Dictionary_AddString(reported, nullptr, id, nullptr);
  }
  // Any new error marks the result failed, whatever the sub-actions reported.
  Dictionary_SetBooleanByKey(self->result, "successful", false);
  // Only a cancel id among the reported errors marks the result cancelled.
  if (Dictionary_ContainsString(reported, kTaskErrorCancelled))
    Dictionary_SetBooleanByKey(self->result, "cancelled", true);
}

// How a completion ends, decided here alone: the result record, the "Task"/"End" and
// "Task"/"Complete" payloads, the workflow's report of the event and the choice between the
// "success" and "failure" sub-actions all read it.
struct Outcome {
  // Decides both the "successful" flag in the result and the choice between the "success" and
  // "failure" sub-actions.
  bool successful;  // false whenever cancelled: a cancelled task failed
  bool cancelled;
};

// A given result may fail a task without errors or mark it cancelled, but never clears an error or
// a cancel that the task recorded itself.
Outcome DecideOutcome(TaskStruct* self, void* result) {
  // Read from the status: the errors and the cancel the task recorded before completing.
  bool cancelled = Task_HasError(self, kTaskErrorCancelled);
  bool successful = !Task_HasError(self, nullptr);
  if (result != nullptr) {
    bool given = false;
    // A given "successful" is read only while the task has no error. For example, errors plus
    // {"successful": true} stays failed, while no errors plus {"successful": false} fails.
    if (successful && Dictionary_GetBooleanByKey(result, "successful", &given)) successful = given;
    // A given "cancelled" is read only when no cancel was recorded, so a recorded cancel cannot be
    // undone. {"cancelled": true} with no errors gives successful false and cancelled true.
    if (!cancelled && Dictionary_GetBooleanByKey(result, "cancelled", &given)) cancelled = given;
  }
  return {.successful = successful && !cancelled, .cancelled = cancelled};
}

// The record the queued "Task"/"Start" carries: the arguments under the task's name, then the
// type, name, workflow, title and start status.
void* NewStartRecord(TaskStruct* self) {
  // Built now, so "Task"/"Start" observers see the arguments as they were when Task_Start was
  // called, even though the notification is queued.
  void* record = nullptr;
  Dictionary_Create(&record);
  void* arguments = nullptr;
  // The arguments are nested under the task's own name rather than at the top level of the record.
  Dictionary_AddDictionary(record, self->name, &arguments, nullptr);
  Dictionary_Merge(arguments, self->arguments, kDictionaryMergeOverwrite);
  Dictionary_SetStringByKey(record, "type", Task_GetType(self));
  Dictionary_SetStringByKey(record, "name", self->name);
  DictionaryType workflowType = kDictionaryTypeUnknown;
  const char* workflowText = nullptr;
  // A String "workflow" argument wins over the workflow handle's instance id.
  if (Dictionary_GetTypeByKey(self->arguments, "workflow", &workflowType) && workflowType == kDictionaryTypeString &&
      Dictionary_GetStringPtrByKey(self->arguments, "workflow", &workflowText)) {
    Dictionary_SetStringByKey(record, "workflow", workflowText);
  } else if (self->workflow != nullptr) {
    Dictionary_SetStringByKey(record, "workflow", Class_ConvertToInstanceId(self->workflow));
  }
  char text[kTaskTextSize];
  // The title is expanded. A title that is cut or fails to expand is left out.
  if (Task_HasArgument(self, "title") && Task_GetStringArgument(self, "title", text, kTaskTextSize))
    Dictionary_SetStringByKey(record, "title", text);
  DictionaryType statusType = kDictionaryTypeUnknown;
  if (Dictionary_GetTypeByKey(self->arguments, "status", &statusType)) {
    // For a List only the first item is used; for any other form the value is read as a string
    // argument.
    bool read = statusType == kDictionaryTypeList ? StatusListItem(self, 0, text)
                                                  : Task_GetStringArgument(self, "status", text, kTaskTextSize);
    if (read) Dictionary_SetStringByKey(record, "status", text);
  }
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and identity
// ---------------------------------------------------------------------------------------------

bool Task_Create(void** out) {
  // Tasks are made, started, completed and cancelled on the main thread only.
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  *out = nullptr;
  // Tracked, and destroyed by Task_Delete once the last reference goes.
  TaskStruct* self = Class_Create(TaskStruct, kTaskTag, Task_Delete, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, kTaskType, __FILE__, __LINE__);
  self->vtbl = &GlobalTaskVtbl;
  String_CopyLength(self->defaultCertStore, "app", kTaskCertStoreNameSize);
  // Until a caller installs its own callback, the default one answers requests for this task.
  CallbackBase_Set(&self->authenticateCallback, false, self, Task_DefaultAuthenticateCallback);
  self->arguments = NewLoggingDictionary(self);
  self->macros = NewLoggingDictionary(self);
  self->status = NewLoggingDictionary(self);
  // Lets a page script keep the task alive through "addRef" messages.
  NotificationCenter_AddInteropObserver(SenderOf(self), self, OnInteropReference);
  *out = self;
  // Fired after the handle is stored, so a "Task"/"Create" observer can already call back into the
  // task.
  NotificationCenter_Fire(kTaskType, "Create", SenderOf(self), nullptr);
  return true;
}

// Returns the handle from Class_AddRef, so callers can keep it in one step.
void* Task_AddRef(void* task) { return Class_AddRef(Task_Self(task)); }

int32_t Task_Release(void** task) {
  Debug_CheckPointer(task);
  return Class_Release(task);
}

bool Task_GetInstanceId(void* task, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(buffer);
  // False when the length String_CopyLength reports reaches the capacity.
  return String_CopyLength(buffer, self->header.InstanceId, capacity) < capacity;
}

// Checks the tag without the checked lookup, so a wrong handle yields false. The pointer must
// still be readable as a ClassHeader.
bool Task_ValidHandle(void* task) {
  return task != nullptr && static_cast<const ClassHeader*>(task)->Tag == kTaskTag;
}

bool Task_LoadFromDictionary(void* task, void* document, const char* name) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(document);
  Debug_CheckPointer(name);
  void* item = nullptr;
  void* entry = nullptr;
  // Only a Dictionary entry under the name can be loaded; anything else leaves the task untouched
  // and returns false.
  if (!Dictionary_ItemFindByKey(document, name, nullptr, &item) ||
      !Dictionary_ItemCompareType(document, item, kDictionaryTypeDictionary) ||
      !Dictionary_ItemGetDictionaryHandle(document, item, &entry))
    return false;
  const char* storedKey = nullptr;
  Dictionary_ItemGetKeyPtr(document, item, &storedKey);
  // The key as the document stores it names the task, falling back to the name asked for.
  Task_SetName(self, storedKey != nullptr ? storedKey : name);
  bool isPrivate = false;
  Dictionary_ItemGetPrivate(document, item, &isPrivate);
  self->isPrivate = isPrivate;

  // Templates in order, a later one over an earlier one; a template's own "template" is plain data.
  DictionaryType templateType = kDictionaryTypeUnknown;
  if (Dictionary_GetTypeByKey(entry, "template", &templateType)) {
    void* names = nullptr;
    Dictionary_Create(&names);
    // Both forms become one list of names, so a single String and a List are handled by the same
    // loop.
    if (templateType == kDictionaryTypeList) {
      void* list = nullptr;
      Dictionary_GetListByKey(entry, "template", &list);
      Dictionary_Merge(names, list, kDictionaryMergeOverwrite);
    } else {
      const char* text = nullptr;
      if (Dictionary_GetStringPtrByKey(entry, "template", &text)) Dictionary_AddString(names, nullptr, text, nullptr);
    }
    void* nameItem = nullptr;
    for (bool more = Dictionary_ItemGetFirst(names, &nameItem); more;
         more = Dictionary_ItemGetNext(names, nameItem, &nameItem)) {
      char templateName[kTaskNameSize] = "";
      const char* text = nullptr;
      int32_t length = 0;
      // Items without text are skipped.
      if (!Dictionary_ItemGetBufferPtr(names, nameItem, &text, &length)) continue;
      String_CopyLengthSafe(templateName, kTaskNameSize, text, length);
      // The name is expanded against the arguments merged so far, which hold only earlier
      // templates and not yet the task's own entry.
      Task_ExpandString(self, templateName, kTaskNameSize);
      void* container = nullptr;
      void* found = nullptr;
      void* source = nullptr;
      // The name is a path into the whole document, so a template can sit inside another
      // dictionary.
      if (!Dictionary_ItemFindByPath(document, templateName, &container, &found) ||
          !Dictionary_ItemCompareType(container, found, kDictionaryTypeDictionary) ||
          !Dictionary_ItemGetDictionaryHandle(container, found, &source) || source == nullptr) {
        // A task without the arguments its template gives would run on a guess.
        Task_Log(self, "Cannot find template %s", templateName);
        // The arguments keep whatever earlier templates merged; the caller only gets false.
        Dictionary_Release(&names);
        return false;
      }
      // For example, templates ["base", "net"] with an entry {"url": x} merge base, then net over
      // base, then the entry over both.
      Dictionary_Merge(self->arguments, source, kDictionaryMergeOverwrite);
    }
    Dictionary_Release(&names);
  }
  // The task's own entry goes last, so its keys win over every template, and its "template" key is
  // copied in as well.
  Dictionary_Merge(self->arguments, entry, kDictionaryMergeOverwrite);

  bool verbose = false;
  // Read after every merge, so a template can switch verbose logging on and the entry can switch
  // it off.
  if (Task_GetBooleanArgument(self, "verbose", &verbose)) Task_SetVerbose(self, verbose);
  return true;
}

bool Task_SetInterface(void* task, const TaskInterface* interface) {
  TaskStruct* self = Task_Self(task);
  // The old type object is released only when the old interface has a Release function.
  if (self->interface != nullptr && self->typeObject != nullptr && self->interface->Release != nullptr)
    self->interface->Release(&self->typeObject);
  self->typeObject = nullptr;
  self->interface = interface;
  // A null interface, or one without Create, leaves the task with no type object and returns true.
  if (interface == nullptr || interface->Create == nullptr) return true;
  // The result of Create is the result of the call; the interface stays set either way.
  return interface->Create(&self->typeObject, self);
}

bool Task_GetInterface(void* task, const TaskInterface** interface) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(interface);
  *interface = self->interface;
  return self->interface != nullptr;
}

bool Task_GetInterfaceHandle(void* task, void** typeObject) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(typeObject);
  *typeObject = self->typeObject;
  return self->typeObject != nullptr;
}

bool Task_Start(void* task) {
  TaskStruct* self = Task_Self(task);
  Thread_AssertMainThread();
  // A task started again gets a new start time and a cleared end time.
  self->startTime = Thread_GetTime();
  self->endTime = 0;
  // Recording starts before anything is announced, so status sent by "Task"/"Start" observers is
  // kept.
  ObserveStatus(self, true);
  void* record = NewStartRecord(self);
  // Queued with no delay rather than fired now, so the caller finishes its own set-up first.
  NotificationCenter_FireAfterDelay(kTaskType, "Start", SenderOf(self), 0, record);
  Dictionary_Release(&record);
  return true;
}

bool Task_Complete(void* task, void* result) {
  TaskStruct* self = Task_Self(task);
  Thread_AssertMainThread();
  // Guards the whole sequence: a second call while completing, or after, does nothing and returns
  // true.
  if (self->completing || self->completed) return true;
  // Stays zero until OnComplete, so elapsed time still runs during the sub-actions.
  self->endTime = 0;
  self->completing = true;

  // Decided before anything changes, from the errors recorded so far and the given result.
  Outcome outcome = DecideOutcome(self, result);
  char text[kTaskTextSize];
  // On success the second item of a List "status" argument is announced, while the status is still
  // observed.
  if (outcome.successful && StatusListItem(self, 1, text)) Task_SetStatus(self, text);

  if (self->result == nullptr) {
    self->result = NewLoggingDictionary(self);
  } else {
    Dictionary_Reset(self->result);
  }
  Dictionary_SetBooleanByKey(self->result, "successful", outcome.successful);
  Dictionary_SetBooleanByKey(self->result, "cancelled", outcome.cancelled);
  // The result starts with the errors and warnings the status holds now.
  Task_CopyErrors(self, nullptr, self->result);
  Task_CopyWarnings(self, nullptr, self->result);
  if (result != nullptr) {
    // The given result's other keys are kept, including lists that overwrite the copied errors and
    // warnings.
    Dictionary_Merge(self->result, result, kDictionaryMergeOverwrite);
    // The record holds the outcome: a given "successful" or "cancelled" never makes a failed or
    // cancelled task read as successful.
    Dictionary_SetBooleanByKey(self->result, "successful", outcome.successful);
    Dictionary_SetBooleanByKey(self->result, "cancelled", outcome.cancelled);
  }
  // Queued: observers of "Task"/"End" run after this sequence has started its sub-actions.
  NotificationCenter_FireAfterDelay(kTaskType, "End", SenderOf(self), 0, self->result);
  // The snapshot that FoldSubActionErrors compares against: errors recorded from here on come from
  // the sub-actions.
  self->errorsAtCompletion = Task_GetErrorCount(self);
  // The task is completing, not completed: its request goes without raising its callback.
  if (self->request != nullptr) Task_RequestDelete(&self->request);

  // A cancelled task skips the "success", "failure" and "complete" sub-actions and goes straight
  // to the end of the sequence.
  if (Task_HasError(self, kTaskErrorCancelled)) {
    Task_VerboseLog(self, kTaskVerboseLevel, "Cancelled");
    return Task_SubAction_OnComplete(self, nullptr, nullptr);
  }
  Task_VerboseLog(self, kTaskVerboseLevel, "Completed");
  // "success" or "failure" runs first; Task_SubAction_OnResultComplete then runs "complete", which
  // leads to Task_SubAction_OnComplete.
  return Task_RunSubActionNext(self, outcome.successful ? "success" : "failure", nullptr, nullptr,
                               Task_SubAction_OnResultComplete);
}

bool Task_Cancel(void* task) {
  TaskStruct* self = Task_Self(task);
  Thread_AssertMainThread();
  // A task that is still completing is not refused. The cancel is recorded, Task_Complete returns
  // at once, and FoldSubActionErrors later marks the result failed and cancelled.
  if (self->completed || Task_HasError(self, kTaskErrorCancelled) || self->delayedCancelFired) return false;
  if (self->delayedCancel) {
    Task_Log(self, "Cancel delayed");
    // The task's own code observes "Task"/"Cancel" and is expected to end the task. Nothing is
    // recorded here.
    NotificationCenter_Fire(kTaskType, "Cancel", SenderOf(self), nullptr);
    self->delayedCancelFired = true;
    return true;
  }
  Task_Log(self, "Cancel");
  // False means "ignoreError" cannot hide the cancel.
  AddErrorId(self, kTaskErrorCancelled, false);
  Task_Complete(self, nullptr);
  return true;
}

bool Task_SetDelayedCancel(void* task, bool delayed) {
  // Read by Task_Cancel only, so it must be set before a cancel arrives.
  Task_Self(task)->delayedCancel = delayed;
  return true;
}

bool Task_GetDelayedCancel(void* task, bool* delayed) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(delayed);
  *delayed = self->delayedCancel;
  return true;
}

bool Task_GetDelayedCancelFired(void* task, bool* fired) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(fired);
  *fired = self->delayedCancelFired;
  return true;
}

bool Task_IsCompleted(void* task) { return Task_Self(task)->completed; }

bool Task_GetCompleted(void* task, bool* completed) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(completed);
  *completed = self->completed;
  return true;
}

// True from the moment the cancel id is in the status, before completion has run.
bool Task_IsCancelled(void* task) { return Task_HasError(task, kTaskErrorCancelled); }

bool Task_GetTimeElapsed(void* task, double* seconds) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(seconds);
  // For example, a task started at 100.0 and completed at 112.5 reports 12.5; before completion it
  // reports the time since 100.0.
  double end = self->endTime != 0 ? self->endTime : Thread_GetTime();
  *seconds = end - self->startTime;
  return true;
}

bool Task_GetName(void* task, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so a zero-capacity call leaves nothing half written.
  if (capacity > 0) buffer[0] = 0;
  return String_CopyLength(buffer, self->name, capacity) < capacity;
}

bool Task_GetNamePtr(void* task, const char** name) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  *name = self->name;
  return true;
}

bool Task_SetName(void* task, const char* name) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  // Longer names are cut to kTaskNameSize.
  String_CopyLength(self->name, name, kTaskNameSize);
  // Log lines of this task carry its name from now on.
  ClassPrint_SetLogIdentifier(&self->print, self->name);
  return true;
}

const char* Task_GetType(void* task) {
  TaskStruct* self = Task_Self(task);
  // Asserts that an interface is set. NewStartRecord calls this, so Task_Start also needs one.
  Debug_AssertText(self->interface != nullptr, "Task->Interface != NULL", "Task interface is not set");
  return self->interface->TypeName;
}

bool Task_IsType(void* task, const char* typeName) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(typeName);
  // Compared without case. A task without an interface is no type at all.
  return self->interface != nullptr && String_CompareWithoutCase(self->interface->TypeName, typeName);
}

bool Task_SetWorkflowHandle(void* task, void* workflow) {
  // Kept without a reference; the workflow must outlive the task.
  Task_Self(task)->workflow = workflow;
  return true;
}

bool Task_GetWorkflowHandle(void* task, void** workflow) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(workflow);
  *workflow = self->workflow;
  return self->workflow != nullptr;
}

bool Task_SetParentTaskHandle(void* task, void* parent) {
  TaskStruct* self = Task_Self(task);
  // Kept without a reference, like the workflow.
  self->parent = parent;
  // Marks the parent so that deleting or moving it later bumps the macro epoch.
  if (parent != nullptr) Task_Self(parent)->isParent = true;
  // Only this task's own cache depends on its link, unless tasks below it cached through it.
  self->macroEpoch = 0;
  // Tasks below this one cached owners through the old link, so they must walk again.
  if (self->isParent) g_macroEpoch++;
  return true;
}

bool Task_GetParentTaskHandle(void* task, void** parent) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(parent);
  *parent = self->parent;
  return self->parent != nullptr;
}

bool Task_SetPrivate(void* task, bool isPrivate) {
  Task_Self(task)->isPrivate = isPrivate;
  return true;
}

bool Task_GetPrivate(void* task, bool* isPrivate) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(isPrivate);
  *isPrivate = self->isPrivate;
  return true;
}

bool Task_SetCompletionCallback(void* task, void* user, TaskSubActionCallback function) {
  TaskStruct* self = Task_Self(task);
  // Any earlier callback goes first; a null function leaves none.
  CallbackBase_ResetReal(&self->completionCallback);
  // Succeeds at once for a null function; otherwise the result of CallbackBase_Set.
  return function == nullptr || CallbackBase_Set(&self->completionCallback, false, user, function);
}

bool Task_SetDefaultCertStore(void* task, const char* name) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  String_CopyLength(self->defaultCertStore, name, kTaskCertStoreNameSize);
  return true;
}

bool Task_GetDefaultCertStore(void* task, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->defaultCertStore, capacity) < capacity;
}

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

bool Task_HasArgument(void* task, const char* name) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  // True for a key of any type, including a List or Dictionary that the text readers refuse.
  return Dictionary_ContainsKey(self->arguments, name);
}

bool Task_GetArgumentPtr(void* task, const char* name, const char** text) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(text);
  int32_t length = 0;
  // The raw stored text, unexpanded; false for a missing argument or one without text.
  return ArgumentText(self, name, text, &length);
}

bool Task_GetArgumentType(void* task, const char* name, DictionaryType* type) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(type);
  return Dictionary_GetTypeByKey(self->arguments, name, type);
}

bool Task_GetStringArgument(void* task, const char* name, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so a missing argument leaves it empty.
  if (capacity > 0) buffer[0] = 0;
  const char* text = nullptr;
  int32_t length = 0;
  if (!ArgumentText(self, name, &text, &length)) return false;
  // False when the argument is missing, has no text, is too long or fails to expand. A long value
  // leaves its cut text in the buffer.
  return CopyAndExpand(self, text, length, buffer, capacity);
}

bool Task_GetMultiStringArgument(void* task, const char* name, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  void* list = nullptr;
  // A non-List argument is read as a plain string argument.
  if (!Dictionary_GetListByKey(self->arguments, name, &list))
    return Task_GetStringArgument(self, name, buffer, capacity);
  // The text becomes a command line: a quote or backslash inside an item is escaped, so no item
  // can close its quotes and add arguments of its own.
  std::string line;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    char value[kTaskTextSize];
    // Any item that is cut or fails to expand fails the whole call, with the buffer still empty.
    if (!ReadItemExpanded(self, list, item, value)) return false;
    line.push_back('"');
    for (const char* cursor = value; *cursor != 0; ++cursor) {
      if (*cursor == '"' || *cursor == '\\') line.push_back('\\');
      line.push_back(*cursor);
    }
    // For example, ["a b", say "hi"] becomes "a b" "say \"hi\"" with a space after each item,
    // including the last.
    line.append("\" ");
  }
  // A cut command line would drop or split arguments: it is refused instead.
  if (static_cast<int64_t>(line.size()) >= capacity) return false;
  String_CopyLength(buffer, line.c_str(), capacity);
  return true;
}

bool Task_GetBooleanArgument(void* task, const char* name, bool* value) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(value);
  *value = false;
  char text[kTaskValueTextSize];
  // Returns false, with the value false, only when the argument is missing or has no text.
  if (!ReadValueText(self, name, text)) return false;
  // Text that is not a boolean decodes with false as its default, and the call still returns true.
  String_DecodeBoolean(text, value, false);
  return true;
}

bool Task_GetNumberArgument(void* task, const char* name, double* value) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(value);
  *value = 0;
  char text[kTaskValueTextSize];
  // Non-numeric text leaves the value at zero and returns false.
  if (!ReadValueText(self, name, text) || !String_IsNumeric(text)) return false;
  *value = strtod(text, nullptr);
  return true;
}

bool Task_HasKeyValuePairs(void* task) {
  TaskStruct* self = Task_Self(task);
  // Either a "keyValuePairs" argument, or both "key" and "value".
  return Dictionary_ContainsKey(self->arguments, "keyValuePairs") ||
         (Dictionary_ContainsKey(self->arguments, "key") && Dictionary_ContainsKey(self->arguments, "value"));
}

bool Task_EnumerateKeyValuePairs(void* task, void* user, TaskKeyValuePairCallback callback) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(callback);
  char key[kTaskPairKeySize];
  void* pairs = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  // An empty "keyValuePairs" dictionary falls through to the key and value form.
  if (Dictionary_GetTypeByKey(self->arguments, "keyValuePairs", &type) && type == kDictionaryTypeDictionary &&
      Dictionary_GetDictionaryByKey(self->arguments, "keyValuePairs", &pairs) && ListCount(pairs) > 0) {
    bool any = false;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(pairs, &item); more; more = Dictionary_ItemGetNext(pairs, item, &item)) {
      const char* itemKey = nullptr;
      Dictionary_ItemGetKeyPtr(pairs, item, &itemKey);
      String_CopyLength(key, itemKey != nullptr ? itemKey : "", kTaskPairKeySize);
      // Each key is expanded before the callback sees it; the value item is passed unexpanded.
      Task_ExpandString(self, key, kTaskPairKeySize);
      // A callback that returns false stops the walk.
      if (!callback(user, key, pairs, item)) break;
      any = true;
    }
    // True when at least one callback returned true before any returned false.
    return any;
  }
  const char* keyText = nullptr;
  void* valueItem = nullptr;
  // The key must be a String; the value may be of any type and is passed as its item in the
  // arguments.
  if (Dictionary_GetTypeByKey(self->arguments, "key", &type) && type == kDictionaryTypeString &&
      Dictionary_GetStringPtrByKey(self->arguments, "key", &keyText) &&
      Dictionary_ItemFindByKey(self->arguments, "value", nullptr, &valueItem)) {
    String_CopyLength(key, keyText, kTaskPairKeySize);
    Task_ExpandString(self, key, kTaskPairKeySize);
    // The callback's own answer becomes the result.
    return callback(user, key, self->arguments, valueItem);
  }
  return false;
}

bool Task_GetDictionaryHandle(void* task, void** arguments) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(arguments);
  *arguments = self->arguments;
  return true;
}

// Task arguments hold request headers, cookies, passwords and URLs with a user and password in them.
bool Task_Dump(void* task) { return Analytics_DumpScrubbed(Task_Self(task)->arguments, nullptr, nullptr); }

// ---------------------------------------------------------------------------------------------
// Status, progress and result
// ---------------------------------------------------------------------------------------------

bool Task_SetStatusWithDictionary(void* task, void* status) {
  TaskStruct* self = Task_Self(task);
  // Fired, not stored: the status record takes it only through OnStatus, while the task is
  // observing.
  return NotificationCenter_Fire(kTaskType, "Status", SenderOf(self), status);
}

bool Task_SetStatusString(void* task, const char* key, const char* text) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(key);
  Debug_CheckPointer(text);
  void* status = nullptr;
  // A one-key dictionary made for each call and released after the notification.
  Dictionary_Create(&status);
  Dictionary_SetStringByKey(status, key, text);
  bool result = Task_SetStatusWithDictionary(self, status);
  Dictionary_Release(&status);
  return result;
}

bool Task_SetStatusNumber(void* task, const char* key, double value) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(key);
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetFloat64ByKey(status, key, value);
  bool result = Task_SetStatusWithDictionary(self, status);
  Dictionary_Release(&status);
  return result;
}

// Announces the text under "status".
bool Task_SetStatus(void* task, const char* text) { return Task_SetStatusString(task, "status", text); }

// Announces the number under "progress".
bool Task_SetProgress(void* task, double progress) { return Task_SetStatusNumber(task, "progress", progress); }

bool Task_GetStatusDictionaryHandle(void* task, void** status) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(status);
  *status = self->status;
  return true;
}

bool Task_GetCompleteDictionaryHandle(void* task, void** result) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(result);
  *result = self->result;
  return self->result != nullptr;
}

bool Task_GetMacroDictionaryHandle(void* task, void** macros) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(macros);
  // Handing out the dictionary is the one way its macros can be written, so it makes this task a
  // macro owner.
  if (!self->macrosShared) {
    self->macrosShared = true;
    // Bumped once, on the first hand-out, so every cached owner below walks again and can find
    // this task.
    g_macroEpoch++;
  }
  *macros = self->macros;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Errors and warnings
// ---------------------------------------------------------------------------------------------

bool Task_AddError(void* task, const char* format, ...) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(format);
  char id[kTaskTextSize];
  va_list arguments;
  va_start(arguments, format);
  // The id is printed, cut to the buffer and expanded before it is recorded.
  PrintId(self, id, format, arguments);
  va_end(arguments);
  // "ignoreError" applies here, unlike on the cancel path.
  return AddErrorId(self, id, true);
}

bool Task_AddWarning(void* task, const char* format, ...) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(format);
  char id[kTaskTextSize];
  va_list arguments;
  va_start(arguments, format);
  PrintId(self, id, format, arguments);
  va_end(arguments);
  // Warnings go through the same printing and expansion, but are never ignored.
  return AddWarningId(self, id);
}

bool Task_HasError(void* task, const char* id) {
  void* list = StatusList(Task_Self(task), kErrorsKey);
  // A null id asks whether there is any error at all; otherwise the id must be in the list.
  return id == nullptr ? ListCount(list) > 0 : list != nullptr && Dictionary_ContainsString(list, id);
}

bool Task_HasWarning(void* task, const char* id) {
  void* list = StatusList(Task_Self(task), kWarningsKey);
  return id == nullptr ? ListCount(list) > 0 : list != nullptr && Dictionary_ContainsString(list, id);
}

// Counts only what the status record holds, so ids announced while not observing are not counted.
int32_t Task_GetErrorCount(void* task) { return ListCount(StatusList(Task_Self(task), kErrorsKey)); }

int32_t Task_GetWarningCount(void* task) { return ListCount(StatusList(Task_Self(task), kWarningsKey)); }

bool Task_GetErrorPtr(void* task, int32_t index, const char** id) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(id);
  // The pointer points into the status record, which later status notifications may change.
  return ListItemPtr(StatusList(self, kErrorsKey), index, id);
}

bool Task_GetWarningPtr(void* task, int32_t index, const char** id) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(id);
  return ListItemPtr(StatusList(self, kWarningsKey), index, id);
}

bool Task_GetError(void* task, int32_t index, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so a missing index leaves it empty.
  if (capacity > 0) buffer[0] = 0;
  const char* id = nullptr;
  if (!Task_GetErrorPtr(task, index, &id)) return false;
  // False also when the id had to be cut to fit.
  return String_CopyLength(buffer, id, capacity) < capacity;
}

bool Task_GetWarning(void* task, int32_t index, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  const char* id = nullptr;
  if (!Task_GetWarningPtr(task, index, &id)) return false;
  return String_CopyLength(buffer, id, capacity) < capacity;
}

// Announces an empty "errors" list under "Error", the same notification name that adding an error
// uses.
bool Task_ClearErrors(void* task) { return ClearList(Task_Self(task), kErrorsKey, "Error"); }

// The same for warnings, under "Warning".
bool Task_ClearWarnings(void* task) { return ClearList(Task_Self(task), kWarningsKey, "Warning"); }

bool Task_CopyErrors(void* task, void* source, void* destination) {
  TaskStruct* self = Task_Self(task);
  // A null source means the task's own status.
  return CopyList(source != nullptr ? source : self->status, destination, kErrorsKey);
}

bool Task_CopyWarnings(void* task, void* source, void* destination) {
  TaskStruct* self = Task_Self(task);
  return CopyList(source != nullptr ? source : self->status, destination, kWarningsKey);
}

bool Task_AddErrorFromMap(void* task, int32_t code, const char* defaultId) {
  TaskStruct* self = Task_Self(task);
  void* map = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  // A map that is present decides alone: the default id is not used even when the code has no
  // entry.
  if (Dictionary_GetTypeByKey(self->arguments, "errorMap", &type) && type == kDictionaryTypeDictionary &&
      Dictionary_GetDictionaryByKey(self->arguments, "errorMap", &map)) {
    // The document's map decides alone which codes count as errors.
    char key[kTaskErrorMapKeySize];
    // The code is written in decimal as the key; for example, -3 looks up "-3".
    String_Print(key, kTaskErrorMapKeySize, "%d", code);
    const char* id = nullptr;
    // Only a String entry is recorded. A code that maps to nothing, or to another type, adds no
    // error.
    if (Dictionary_GetTypeByKey(map, key, &type) && type == kDictionaryTypeString &&
        Dictionary_GetStringPtrByKey(map, key, &id))
      Task_AddError(self, "%s", id);
    return true;
  }
  // Without a map the default id is recorded, unless it is null.
  if (defaultId != nullptr) Task_AddError(self, "%s", defaultId);
  // Returns true in every case, whether or not an error was added.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool Task_VLogInt(void* task, int32_t indent, const char* format, va_list arguments) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(format);
  // Every log entry point ends here, so the callback installation in LogThroughRecord covers all
  // of them.
  return LogThroughRecord(self, indent, format, arguments);
}

bool Task_Log(void* task, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Task_VLogInt(task, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Task_LogTabbed(void* task, int32_t indent, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Task_VLogInt(task, indent, format, arguments);
  va_end(arguments);
  return result;
}

bool Task_VerboseLog(void* task, int32_t level, const char* format, ...) {
  // Lines above the task's verbose level are dropped, and the call still reports success.
  if (!Task_IsVerboseLevel(task, level)) return true;
  va_list arguments;
  va_start(arguments, format);
  bool result = Task_VLogInt(task, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Task_CompleteInterop(void* task, const char* json) {
  Task_Self(task);
  Debug_CheckPointer(json);
  void* root = nullptr;
  // Text that does not parse logs a line and completes nothing.
  if (!JSON_CreateDictionaryFromText(json, &root)) {
    Task_Log(task, "Unable to parse the completion result");
    return false;
  }
  void* result = nullptr;
  // The completion result is the dictionary under the parsed root, not the root itself.
  Dictionary_SkipRoot(root, &result);
  Task_Complete(task, result);
  // Released only after Task_Complete has merged the result into the task's own record.
  Dictionary_Release(&root);
  return true;
}

bool Task_LogInterop(void* task, const char* text) {
  Debug_CheckPointer(text);
  // The text is an argument, not a format, so a "%" in it is printed as it is.
  return Task_Log(task, "%s", text);
}

bool Task_IsVerboseLevel(void* task, int32_t level) {
  return ClassPrint_IsVerboseLevel(&Task_Self(task)->print, level);
}

bool Task_SetLogCallback(void* task, void* user, TaskLogCallback function) {
  return ClassPrint_SetLogCallback(&Task_Self(task)->print, user, function);
}

bool Task_GetLogCallback(void* task, void** user, TaskLogCallback* function) {
  return ClassPrint_GetLogCallback(&Task_Self(task)->print, user, function);
}

// The default log callback: its user is ignored and each line goes to the debug log.
bool Task_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // This file and line are reported as the source of every task line.
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

bool Task_SetLogIdentifier(void* task, const char* identifier) {
  return ClassPrint_SetLogIdentifier(&Task_Self(task)->print, identifier);
}

bool Task_SetVerbose(void* task, bool verbose) { return ClassPrint_SetVerbose(&Task_Self(task)->print, verbose); }

bool Task_GetVerbose(void* task, bool* verbose) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(verbose);
  *verbose = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------------------------

namespace {

// Nested resolutions through owners and values; a value that refers to itself ends here.
constexpr int32_t kTaskExpandMaxNesting = 8;
// How many Task_ExpandKey calls this thread is inside now.
thread_local int32_t g_expandNesting = 0;
// Once set, every nested Task_ExpandKey fails at once until the outermost one returns and clears
// it.
thread_local bool g_expandTooDeep = false;
// Set when a chain went too deep; the outermost expansion then fails as a whole.
thread_local bool g_expandSelfReference = false;

}  // namespace

bool Task_ExpandString(void* task, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(buffer);
  // Only an expansion started outside any key resolution owns the self-reference flag.
  bool outermost = g_expandNesting == 0;
  if (outermost) g_expandSelfReference = false;
  bool result = String_Expand(buffer, capacity, self, Task_ExpandKey);
  // A chain that went too deep fails the whole expansion, even when String_Expand itself reported
  // success.
  if (outermost && g_expandSelfReference) {
    g_expandSelfReference = false;
    return false;
  }
  return result;
}

namespace {

// The kinds Task_EvaluatePathToObject reports: nothing selected, a workflow, a task or a
// dictionary.
enum PathKind : int32_t { kPathNone = 0, kPathWorkflow = 1, kPathTask = 2, kPathDictionary = 3 };


// A whole segment compared without case; "parents" does not match "parent".
bool IsWord(std::string_view segment, const char* word) {
  return segment.size() == strlen(word) && strncasecmp(segment.data(), word, segment.size()) == 0;
}

// Where a path points, and which task or workflow it passed through last. That owner is used to
// expand the value found.
struct PathResult {
  // kPathNone when nothing is selected or a step found nothing.
  int32_t kind = kPathNone;
  void* object = nullptr;
  // Set by each step that moves from a task or workflow into something it holds.
  int32_t ownerKind = kPathNone;
  void* owner = nullptr;
  const char* keyStart = nullptr;  // null when every segment was a path word
};

PathResult EvaluatePath(TaskStruct* self, const char* name) {
  PathResult path;
  const char* cursor = name;
  while (*cursor == '{') ++cursor;
  while (*cursor != 0) {
    const char* end = cursor;
    while (*end != 0 && *end != '.' && *end != '}') ++end;
    std::string_view segment(cursor, static_cast<size_t>(end - cursor));
    const char* next = *end == 0 ? end : end + 1;
    // Compared without case; for example, "Parent:install" selects the parent named "install".
    bool parentByName = segment.size() > 7 && strncasecmp(segment.data(), "parent:", 7) == 0;
    // "parent" with nothing selected yet starts from the task itself.
    if ((IsWord(segment, "parent") || parentByName) && path.kind == kPathNone) {
      path.kind = kPathTask;
      path.object = self;
    }
    if (IsWord(segment, "this") || IsWord(segment, "workflow")) {
      if (path.kind == kPathNone) {
        bool isTask = IsWord(segment, "this");
        path.kind = isTask ? kPathTask : kPathWorkflow;
        path.object = isTask ? static_cast<void*>(self) : self->workflow;
        // A workflow word on a task without a workflow selects nothing.
        if (path.object == nullptr) {
          Task_Log(self, "Path could not be evaluated to an object (%s)", name);
          path.kind = kPathNone;
        }
      }
    } else if (IsWord(segment, "parent") || parentByName) {
      if (path.kind == kPathTask) {
        TaskStruct* selected = Task_Self(path.object);
        path.owner = selected;
        path.ownerKind = kPathTask;
        void* found = nullptr;
        if (parentByName) {
          // The text after "parent:" is the name the workflow searches for among this task's
          // parents.
          std::string wanted(segment.substr(7));
          if (selected->workflow != nullptr)
            Workflow_GetParentTaskHandleByName(selected->workflow, selected, wanted.c_str(), &found);
        } else {
          found = selected->parent;
        }
        path.object = found;
        // After a failed step the next segment is read as a key with nothing selected, so the
        // lookup falls to macros and the workflow with the whole name.
        if (found == nullptr) {
          Task_Log(self, "Path could not be evaluated to an object (%s)", name);
          path.kind = kPathNone;
        }
      }
    } else if (IsWord(segment, "args") && path.kind == kPathTask) {
      TaskStruct* selected = Task_Self(path.object);
      path.owner = selected;
      path.ownerKind = kPathTask;
      // Arguments are reachable only from a task; the selected task becomes the owner.
      path.kind = kPathDictionary;
      path.object = selected->arguments;
    } else if (IsWord(segment, "status") && (path.kind == kPathTask || path.kind == kPathWorkflow)) {
      path.owner = path.object;
      path.ownerKind = path.kind;
      if (path.kind == kPathTask) {
        path.object = Task_Self(path.object)->status;
      } else {
        // A workflow's status comes from the workflow; the workflow stays the owner.
        Workflow_GetStatusDictionaryHandle(path.object, &path.object);
      }
      path.kind = kPathDictionary;
    } else if (!((IsWord(segment, "args") || IsWord(segment, "status")) && path.kind != kPathNone)) {
      // A path word not allowed at its place is skipped; anything else starts the key.
      path.keyStart = cursor;
      return path;
    }
    cursor = next;
  }
  // Reached only when every segment was a path word, so keyStart stays null.
  return path;
}

bool FindInDictionary(void* dictionary, std::string key, std::string* value) {
  // At most two tries: the key as written, then once more with its first letter lowered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    void* container = nullptr;
    void* item = nullptr;
    const char* text = nullptr;
    int32_t length = 0;
    if (Dictionary_ItemFindByPath(dictionary, key.c_str(), &container, &item) &&
        Dictionary_ItemGetBufferPtr(container, item, &text, &length)) {
      value->assign(text, static_cast<size_t>(length));
      return true;
    }
    // Only a key that starts with a capital letter gets the second try; for example, "Url" misses,
    // then "url" is looked up.
    if (key.empty() || !isupper(static_cast<unsigned char>(key[0]))) return false;
    key[0] = static_cast<char>(tolower(static_cast<unsigned char>(key[0])));
  }
  return false;
}

bool ResolveKey(TaskStruct* self, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  PathResult path = EvaluatePath(self, name);
  // A name made only of path words, such as "this", resolves to nothing here.
  if (path.keyStart == nullptr) return false;
  // The key is cut to 511 characters; the closing braces left on it by the path are removed below.
  std::string key(path.keyStart, strnlen(path.keyStart, 511));
  while (!key.empty() && key.back() == '}') key.pop_back();
  std::string value;
  // Only a path ending in a dictionary can find a value there.
  bool found = path.kind == kPathDictionary && FindInDictionary(path.object, key, &value);
  if (path.kind == kPathTask) {
    TaskStruct* selected = Task_Self(path.object);
    // "name" on a task path gives the task's name, before its callback or macros are asked.
    if (strcasecmp(key.c_str(), "name") == 0) {
      String_CopyLengthSafe(buffer, capacity, selected->name, static_cast<int32_t>(strlen(selected->name)));
      return true;
    }
    void* user = nullptr;
    TaskExpandStringCallback function = nullptr;
    // The task's own callback may supply any other key; when it declines, the path's value or the
    // macros are tried.
    if (CallbackBase_Get(&selected->expandStringCallback, &user, &function) && function != nullptr &&
        function(selected, user, key.c_str(), buffer, capacity))
      return true;
  }
  if (found) {
    String_CopyLengthSafe(buffer, capacity, value.data(), static_cast<int32_t>(value.size()));
    // A value is expanded by the owner it came from, so a value in install's arguments expands in
    // install's context.
    if (path.ownerKind == kPathWorkflow) return Workflow_ExpandString(path.owner, buffer, capacity);
    // Expands through Task_ExpandKey, so a value that refers to itself counts against the nesting
    // bound.
    if (path.ownerKind == kPathTask) return String_Expand(buffer, capacity, path.owner, Task_ExpandKey);
    return true;
  }
  // Macros use the whole name as written, not only the key part of a path.
  if (Task_ExpandMacro(self, name, buffer, capacity)) return true;
  // With a workflow, the workflow resolves what the task could not, with the original arguments.
  if (self->workflow != nullptr) return Workflow_ExpandKey(self->workflow, name, arguments, buffer, capacity);
  // Without a workflow, the app-level expander gets the last try.
  return WorkflowApp_ExpandKey(nullptr, name, arguments, buffer, capacity);
}

}  // namespace

bool Task_EvaluatePathToObject(void* task, const char* path, int32_t* kind, void** object) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(path);
  Debug_CheckPointer(kind);
  Debug_CheckPointer(object);
  // The key part is ignored; for example, "this.args.x" reports the arguments dictionary with kind
  // kPathDictionary.
  PathResult result = EvaluatePath(self, path);
  *kind = result.kind;
  *object = result.object;
  // Always true; a path that selects nothing reports kPathNone and a null object.
  return true;
}

// Object paths ({this.name}, {parent:install.args.path}), then the macros of the task, its
// ancestors and its workflow. Owners expand the values they hand out, so a value that refers to
// itself would resolve for ever: nesting is bounded and a chain that goes deeper fails as a whole.
bool Task_ExpandKey(void* task, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  // Once a chain has gone too deep, every deeper call fails fast instead of resolving further.
  if (g_expandTooDeep) return false;
  // For example, an argument x holding "{this.args.x}" expands itself over and over until the
  // ninth nested call stops here.
  if (g_expandNesting >= kTaskExpandMaxNesting) {
    g_expandTooDeep = true;
    g_expandSelfReference = true;
    Task_Log(self, "Expansion of {%s} refers to itself", name);
    return false;
  }
  // The expander splits "parent:install.args.path" at its colon; the path needs it whole.
  std::string joined;
  // Only "parent" is joined; other names keep their arguments for the workflow and app expanders.
  if (arguments != nullptr && strcasecmp(name, "parent") == 0) {
    joined = std::string(name) + ":" + arguments;
    name = joined.c_str();
    arguments = nullptr;
  }
  // Counts this call for the bound check in any resolution nested inside it.
  ++g_expandNesting;
  bool result = ResolveKey(self, name, arguments, buffer, capacity);
  // Only the outermost call clears the flag, and it fails even if its own lookup succeeded.
  if (--g_expandNesting == 0 && g_expandTooDeep) {
    g_expandTooDeep = false;
    result = false;
  }
  return result;
}

bool Task_ExpandMacro(void* task, const char* name, char* buffer, int32_t capacity) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  // Starts at the nearest owner, then from each owner's parent, so only tasks whose macros were
  // handed out are searched.
  for (TaskStruct* owner = MacroOwner(Task_Self(task)); owner != nullptr;
       owner = owner->parent != nullptr ? MacroOwner(Task_Self(owner->parent)) : nullptr) {
    const char* text = nullptr;
    int32_t length = 0;
    // The name is looked up exactly as given, without the lowercase retry that paths get.
    if (!Dictionary_GetBufferPtrByKey(owner->macros, name, &text, &length)) continue;
    // The raw macro text is copied unexpanded, and a cut copy still counts as found.
    String_CopyLengthSafe(buffer, capacity, text, length);
    return true;
  }
  return false;
}

bool Task_SetExpandStringCallback(void* task, void* user, TaskExpandStringCallback function) {
  TaskStruct* self = Task_Self(task);
  // Any earlier callback goes first; a null function leaves none.
  CallbackBase_ResetReal(&self->expandStringCallback);
  return function == nullptr || CallbackBase_Set(&self->expandStringCallback, false, user, function);
}

bool Task_GetExpandStringCallback(void* task, void** user, TaskExpandStringCallback* function) {
  TaskStruct* self = Task_Self(task);
  return CallbackBase_Get(&self->expandStringCallback, user, function);
}

// ---------------------------------------------------------------------------------------------
// Sub-actions and the completion sequence
// ---------------------------------------------------------------------------------------------

bool Task_RunSubActionNext(void* task, const char* name, void* result, void* user, TaskSubActionCallback continuation) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(continuation);
  Task_VerboseLog(self, kTaskVerboseLevel, "Running subaction %s", name);
  DictionaryType type = kDictionaryTypeUnknown;
  const char* text = nullptr;
  // A String argument names the sub-task directly; for example, "success": "notify".
  if (Dictionary_GetTypeByKey(self->arguments, name, &type) && type == kDictionaryTypeString &&
      Dictionary_GetStringPtrByKey(self->arguments, name, &text)) {
    std::string taskName(text);
    return Task_RunSubTask(self, taskName.c_str(), nullptr, user, continuation);
  }
  void* entry = nullptr;
  // A Dictionary with a String "action" runs that task; for example, {"action": "report", "level":
  // 2} gives "report" the arguments {"level": 2}.
  if (type == kDictionaryTypeDictionary && Dictionary_GetDictionaryByKey(self->arguments, name, &entry)) {
    const char* action = nullptr;
    DictionaryType actionType = kDictionaryTypeUnknown;
    if (Dictionary_GetTypeByKey(entry, "action", &actionType) && actionType == kDictionaryTypeString &&
        Dictionary_GetStringPtrByKey(entry, "action", &action)) {
      std::string taskName(action);
      void* extra = nullptr;
      Dictionary_Create(&extra);
      Dictionary_Merge(extra, entry, kDictionaryMergeOverwrite);
      // "action" is removed so the sub-task gets only the remaining keys as arguments.
      Dictionary_RemoveByKey(extra, "action");
      Task_RunSubTask(self, taskName.c_str(), extra, user, continuation);
      Dictionary_Release(&extra);
      return true;
    }
  }
  // No sub-action configured: the continuation runs at once and passes the given result on
  // unchanged.
  continuation(self, user, result);
  return true;
}

bool Task_RunSubAction(void* task, const char* name, void* user, TaskSubActionCallback continuation) {
  return Task_RunSubActionNext(task, name, nullptr, user, continuation);
}

bool Task_RunSubTask(void* task, const char* name, void* arguments, void* user, TaskSubActionCallback continuation) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(continuation);
  char taskName[kTaskNameSize];
  // The workflow expands the name when there is one; otherwise the task expands it itself.
  if (self->workflow != nullptr) {
    Workflow_ExpandTaskName(self->workflow, name, taskName, kTaskNameSize);
  } else {
    String_CopyLength(taskName, name, kTaskNameSize);
    Task_ExpandString(self, taskName, kTaskNameSize);
  }
  size_t length = strlen(taskName);
  bool runs = true;
  // A trailing "?" marks an optional sub-task. It runs only when the workflow can create it, and
  // is skipped otherwise.
  if (length > 0 && taskName[length - 1] == '?') {
    taskName[length - 1] = 0;
    runs = length == 1 || (self->workflow != nullptr && Workflow_CanCreateTask(self->workflow, taskName));
  }
  if (!runs) {
    Task_Log(self, "Skipping subtask %s", taskName);
    // A skipped sub-task adds no error, and the continuation gets no result.
    continuation(self, user, nullptr);
    return true;
  }
  Task_Log(self, "Running subtask %s", taskName);
  // A cancelled task starts no sub-task and adds no further error.
  if (Task_HasError(self, kTaskErrorCancelled)) {
    Task_Log(self, "Cancelled subtask %s", taskName);
    continuation(self, user, nullptr);
    return true;
  }
  if (WorkflowApp_IsShuttingDown()) {
    void* unload = nullptr;
    // During shutdown only a task named "unload", or one below a parent of that name, may start
    // sub-tasks.
    bool underUnload = strcasecmp(self->name, "unload") == 0 ||
                       (self->workflow != nullptr &&
                        Workflow_GetParentTaskHandleByName(self->workflow, self, "unload", &unload));
    if (!underUnload) {
      Task_Log(self, "Shutdown prevented subtask from running (%s)", taskName);
      // This cancel comes after the completion snapshot when it happens in a sub-action, so
      // FoldSubActionErrors marks the result failed and cancelled.
      Task_AddError(self, "%s", kTaskErrorCancelled);
      continuation(self, user, nullptr);
      return true;
    }
  }
  void* subTask = nullptr;
  if (self->workflow == nullptr || !Workflow_CreateTask(self->workflow, taskName, arguments, self, &subTask)) {
    if (self->workflow == nullptr) Task_Log(self, "Cannot find task %s", taskName);
    // A sub-task that cannot be made is recorded as an error, and the chain goes on with no
    // result.
    Task_AddError(self, "%s", kTaskErrorMissingSubTask);
    continuation(self, user, nullptr);
    return true;
  }
  // The sub-task's completion calls the continuation with the sub-task's parent handle and the
  // sub-task's result.
  Task_SetCompletionCallback(subTask, user, continuation);
  Task_Start(subTask);
  return true;
}

bool Task_RunSubActionInterop(void* task, const char* name, const char* callbackId) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(callbackId);
  InteropCallback record = nullptr;
  // The callback record travels as the sub-action's user and is consumed by
  // Task_SubAction_Interop.
  Interop_AddCallback(callbackId, nullptr, Interop_Execute, &record);
  return Task_RunSubAction(self, name, record, Task_SubAction_Interop);
}

bool Task_SubAction_Interop(void* task, void* user, void* result) {
  TaskStruct* self = Task_Self(task);
  Debug_CheckPointer(user);
  auto record = static_cast<InteropCallback>(user);
  void* payload = nullptr;
  Dictionary_Create(&payload);
  // The page receives {callbackId, type "Task", sender, info}, with info holding the sub-action's
  // result when there is one.
  Dictionary_SetStringByKey(payload, "callbackId", Interop_GetCallbackId(record));
  Dictionary_SetStringByKey(payload, "type", kTaskType);
  Dictionary_SetStringByKey(payload, "sender", SenderOf(self));
  void* info = nullptr;
  Dictionary_AddDictionary(payload, "info", &info, nullptr);
  if (result != nullptr) Dictionary_Merge(info, result, kDictionaryMergeOverwrite);
  Interop_RaiseCallback(record, payload);
  Dictionary_Release(&payload);
  // Released after raising, so each record answers a single completion.
  Interop_ReleaseCallback(&record);
  return true;
}

bool Task_SubAction_Null(void*, void*, void*) { return true; }

// A sub-action that ends with this completes the task with the sub-action's result.
bool Task_SubAction_Complete(void* task, void*, void* result) { return Task_Complete(task, result); }

bool Task_SubAction_OnResultComplete(void* task, void* user, void* result) {
  // The result of "success" or "failure" is passed on, so it reaches OnComplete when no "complete"
  // sub-action is configured.
  return Task_RunSubActionNext(task, "complete", result, user, Task_SubAction_OnComplete);
}

bool Task_SubAction_OnComplete(void* task, void*, void* subActionResult) {
  TaskStruct* self = Task_Self(task);
  // Held for the rest of the call: the completion callback may drop the last outside reference to
  // this task.
  Task_AddRef(self);
  if (subActionResult != nullptr) {
    bool value = false;
    if (Dictionary_GetBooleanByKey(subActionResult, "successful", &value))
      Dictionary_SetBooleanByKey(self->result, "successful", value);
    if (Dictionary_GetBooleanByKey(subActionResult, "cancelled", &value))
      Dictionary_SetBooleanByKey(self->result, "cancelled", value);
    void* list = nullptr;
    // Only non-empty lists replace the result's own; an empty list leaves the result's list as it
    // was.
    if (Dictionary_GetListByKey(subActionResult, kErrorsKey, &list) && ListCount(list) > 0)
      CopyList(subActionResult, self->result, kErrorsKey);
    if (Dictionary_GetListByKey(subActionResult, kWarningsKey, &list) && ListCount(list) > 0)
      CopyList(subActionResult, self->result, kWarningsKey);
  }
  // Runs after the sub-action result is merged, so errors from the sub-actions still fail the
  // result.
  FoldSubActionErrors(self);
  // Stops the elapsed time here; Task_GetTimeElapsed no longer reads the clock.
  self->endTime = Thread_GetTime();
  // Queued, carrying the final result record.
  NotificationCenter_FireAfterDelay(kTaskType, "Complete", SenderOf(self), 0, self->result);
  void* user = nullptr;
  TaskSubActionCallback callback = nullptr;
  // Runs while completed is still false, so Task_IsCompleted reads false inside the callback.
  if (CallbackBase_Get(&self->completionCallback, &user, &callback)) callback(self->parent, user, self->result);
  self->completing = false;
  // From here Task_Complete and Task_Cancel refuse this task.
  self->completed = true;
  // Status announced after this point reaches observers but not the record.
  ObserveStatus(self, false);
  void* hold = self;
  // Balances the reference taken at the start of this call; it may be the last one, so nothing
  // follows.
  Task_Release(&hold);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Function table
// ---------------------------------------------------------------------------------------------

const TaskVtbl GlobalTaskVtbl = {
    .SubAction_Null = Task_SubAction_Null,
    .SubAction_Complete = Task_SubAction_Complete,
    .IsCompleted = Task_IsCompleted,
    .IsCancelled = Task_IsCancelled,
    .GetType = Task_GetType,
    .GetTimeElapsed = Task_GetTimeElapsed,
    .GetName = Task_GetName,
    .GetNamePtr = Task_GetNamePtr,
    .HasArgument = Task_HasArgument,
    .GetArgumentPtr = Task_GetArgumentPtr,
    .GetArgumentType = Task_GetArgumentType,
    .GetStringArgument = Task_GetStringArgument,
    .GetMultiStringArgument = Task_GetMultiStringArgument,
    .GetBooleanArgument = Task_GetBooleanArgument,
    .GetNumberArgument = Task_GetNumberArgument,
    .SetStatus = Task_SetStatus,
    .SetStatusString = Task_SetStatusString,
    .SetStatusNumber = Task_SetStatusNumber,
    .SetStatusWithDictionary = Task_SetStatusWithDictionary,
    .SetProgress = Task_SetProgress,
    .RunSubAction = Task_RunSubAction,
    .RunSubTask = Task_RunSubTask,
    .Start = Task_Start,
    .Complete = Task_Complete,
    .Cancel = Task_Cancel,
    .Dump = Task_Dump,
    .Log = Task_Log,
    .VerboseLog = Task_VerboseLog,
    .ExpandString = Task_ExpandString,
    .LoadFromDictionary = Task_LoadFromDictionary,
    .HasError = Task_HasError,
    .HasWarning = Task_HasWarning,
    .GetErrorCount = Task_GetErrorCount,
    .GetWarningCount = Task_GetWarningCount,
    .AddError = Task_AddError,
    .AddErrorFromMap = Task_AddErrorFromMap,
    .GetError = Task_GetError,
    .AddWarning = Task_AddWarning,
    .GetWarning = Task_GetWarning,
    .ClearErrors = Task_ClearErrors,
    .ClearWarnings = Task_ClearWarnings,
    .SetDelayedCancel = Task_SetDelayedCancel,
    .GetDelayedCancel = Task_GetDelayedCancel,
    .GetWorkflowHandle = Task_GetWorkflowHandle,
    .GetDictionaryHandle = Task_GetDictionaryHandle,
    .GetStatusDictionaryHandle = Task_GetStatusDictionaryHandle,
    .SetExpandStringCallback = Task_SetExpandStringCallback,
    .GetExpandStringCallback = Task_GetExpandStringCallback,
    .Reserved = nullptr,
    .RunSubActionNext = Task_RunSubActionNext,
};

// The table set in Task_Create, GlobalTaskVtbl for every task made here.
const TaskVtbl* Task_GetVtbl(void* task) { return Task_Self(task)->vtbl; }

// The checked lookup used by the request and error code in other files, returning the record
// itself.
void* Task_CheckHandle(void* task) { return Task_Self(task); }

// PollStep reads the authenticate callback through this pointer, so a replaced callback takes
// effect on the next poll.
CallbackBase* Task_AuthenticateCallbackSlot(void* task) { return &Task_Self(task)->authenticateCallback; }

// The certificate-store code stores the list here on first use; Task_Delete releases it.
void** Task_CertStoreListSlot(void* task) { return &Task_Self(task)->certStoreList; }

// Task_Complete and Task_Delete delete the pending request through this slot, and the request code
// clears or replaces it.
TaskRequest** Task_RequestSlot(void* task) { return &Task_Self(task)->request; }
