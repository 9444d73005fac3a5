// Workflow runs: the "WorkflowRun" task type and the "WorkflowRun"/"Start" observer that makes the
// top-level run tasks. A run fetches its document, prepares it (progress ids, the macro "load"
// task, the role tasks renamed) and loads it here or hands it to the elevated worker.
#include "engine/workflowrun.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-pipe.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/notificationendpoint.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "web/analytics.h"
#include "web/url.h"
#include "web/webget.h"

namespace {

// The notification type shared by every run notification in this module: Start and Stop (observed
// by the module), RunStart, Run and Complete (fired by runs and by OnStop).
constexpr const char* kRunType = "WorkflowRun";
// The type under which the end point announces Running, Connected and Disconnected; every observer
// here is registered per instance, with the end point's id as sender.
constexpr const char* kEndPointType = "NotificationEndPoint";
// Name and log identifier of the top-level tasks OnStart makes; CreateWorkflow marks a workflow as
// global when its task carries this name.
constexpr const char* kGlobalName = "global";
// The default "workflow" argument of a top-level task; a Stop or Complete whose target equals it
// (case ignored) is fired with no sender at all.
constexpr const char* kGlobalSender = "Global";
// Buffer size for switch names and role task names; longer names are cut by the getters that fill
// these buffers.
constexpr int32_t kNameSize = 128;
constexpr int32_t kPathSize = 1024;
// Buffer size passed to String_Guid for the suffix of set-aside task names.
constexpr int32_t kGuidSize = 33;
// The roles whose tasks a run's arguments may name, in the order they are renamed.
constexpr const char* kRoles[] = {"start", "load", "unload"};
// The switches that make a process the worker and link it: the host sets them on the worker's
// command line itself, and no argument of a document may set them, nor hold them inside a value
// (the worker finds a switch by a plain search of its command line).
constexpr const char* kHostSwitches[] = {"wfworker", "wfendpoint", "debugfileid", "wfselfupdate"};
// Sub-actions of the run task stay with it: the worker's copy would run them a second time.
constexpr const char* kLocalOnlyKeys[] = {"complete", "failure", "success"};
// Macros that FillLoadMacros sets from the run's own url: NewForwardInfo removes them from the
// forwarded macros so the receiving process sets its own.
constexpr const char* kLoadMacroKeys[] = {"workflowUrl", "workflowPath", "workflowDirectory"};

// Process-wide state, created by WorkflowRun_Init and deleted by WorkflowRun_Remove; every handler
// that reaches it first checks g_module for null.
struct ModuleState {
  // Not owned: set through WorkflowRun_SetNotificationEndPointHandle. While null, Elevate fails
  // the run and no Disconnected observer is added for top-level tasks.
  void* endPoint = nullptr;
  // Raised by each Start that OnStart accepts and lowered by each Stop that OnStop handles;
  // WorkflowRun_GetRunningCount reads it.
  std::atomic<int32_t> running{0};
  // Count of Starts accepted by OnStart; it only grows.
  int64_t started = 0;
  // The top-level run tasks still going, each holding its own reference, with the end point whose
  // drop it watches. A run may outlast the process's last pass (an interactive host ends with its
  // global workflow loaded): the module lets go of those at its removal.
  std::unordered_map<void*, std::string> globalTasks;
};

// Null before WorkflowRun_Init and again after WorkflowRun_Remove.
ModuleState* g_module = nullptr;
// Set by WorkflowRun_SetWorkerProgram; while empty, WorkerProgram falls back to this process's own
// module file.
std::string g_workerProgram;

// One per task of the run type, made by WorkflowRun_Create and reference counted; the last
// WorkflowRun_Release runs Run_Delete, which undoes every observer the run added.
struct WorkflowRunStruct {
  ClassHeader header;
  void* task = nullptr;  // not referenced: the task owns the run
  // The task's instance id, copied once at creation: the sender filter for the task observers and
  // the sender of RunStart, Run and the forwarded Start.
  char taskId[kInstanceIdSize] = "";
  // Created by the first start that reads a valid url, then kept across retries; the reference is
  // released in Run_Delete.
  void* workflow = nullptr;
  // The expanded url, written by ReadUrl before the workflow is created.
  std::string url;
  // The fetched and prepared document; each successful fetch resets it and fills it again.
  void* document = nullptr;
  void* worker = nullptr;  // the platform process of a worker this run launched
  // True while a fetch is in flight, so a second Start or Retry does not issue a second request;
  // every end of the fetch path sets it back to false.
  bool started = false;
  // Raised on each start that passes the "url" and in-flight checks; nothing here reads it.
  int32_t startCount = 0;
  bool loadedHere = false;      // the document runs in this process
  bool forwarded = false;       // the document went to the worker
  bool waitingForLink = false;  // observing the end point's Running and Connected
  bool observingDrop = false;   // observing the end point's Disconnected for a forwarded run
  // The end point id captured when observers were added, so their removal uses the same sender
  // even if the end point changes.
  std::string endPointId;
  // The worker's workflow id for this document, learned from its RunStart; OnTaskCancel sends the
  // cancel to it.
  std::string remoteWorkflowId;
};

// Checks the class tag of a raw handle before the cast; every entry point that receives the run as
// a void* goes through here.
WorkflowRunStruct* Run_Self(void* handle) {
  return Class_CheckTagAs<WorkflowRunStruct>(handle, kWorkflowRunTag, __FILE__, __LINE__);
}

// A reference on the run and on its task for the length of a handler that may complete the task.
class RunHold {
 public:
  // Takes one reference on the task and one on the run; the destructor releases the run first and
  // the task second, so the run is released while this hold still keeps its task alive.
  explicit RunHold(WorkflowRunStruct* run) : run_(run), task_(Task_AddRef(run->task)) { WorkflowRun_AddRef(run); }
  ~RunHold() {
    void* run = run_;
    WorkflowRun_Release(&run);
    Task_Release(&task_);
  }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

 private:
  WorkflowRunStruct* run_;
  void* task_;
};

// Case-insensitive comparison that is false when either side is null, so two nulls do not count as
// equal; for example, "Load" and "load" are equal.
bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && String_CompareWithoutCase(a, b); }

// The instance id as a string; it is empty for a null workflow.
std::string IdOf(void* workflow) {
  char id[kInstanceIdSize] = "";
  if (workflow != nullptr) Workflow_GetInstanceId(workflow, id, sizeof(id));
  return id;
}

// Empty when the module or its end point is missing; callers skip adding Disconnected observers
// when it is empty.
std::string EndPointId() {
  char id[kInstanceIdSize] = "";
  if (g_module != nullptr && g_module->endPoint != nullptr)
    NotificationEndPoint_GetInstanceId(g_module->endPoint, id, sizeof(id));
  return id;
}

// Sets a value that stays out of documents written out: the item is marked private.
void SetPrivateString(void* dictionary, const char* key, const char* value) {
  Dictionary_SetStringByKey(dictionary, key, value);
  void* item = nullptr;
  // The setter does not hand back the item, so it is looked up again to mark it private.
  if (Dictionary_ItemFindByKey(dictionary, key, nullptr, &item)) Dictionary_ItemSetPrivate(dictionary, item, true);
}

// The task's live argument dictionary: the merges here write straight into the task's arguments.
void* ArgumentsOf(void* task) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  return arguments;
}

// True only when the "elevated" argument is present and true and this process lacks elevation; a
// missing argument means no elevation.
bool ShouldElevate(void* task) {
  bool elevated = false;
  return Task_GetBooleanArgument(task, "elevated", &elevated) && elevated && !WorkflowApp_IsElevated();
}

// Whether the document runs in this process: its "elevated" agrees with this process's rights.
bool RunsHere(void* task) {
  bool elevated = false;
  Task_GetBooleanArgument(task, "elevated", &elevated);
  // A missing "elevated" reads as false, so an elevated process given no argument gets false here,
  // while ShouldElevate is also false for it.
  return elevated == WorkflowApp_IsElevated();
}

// The workflow that holds the task, or null when it belongs to none.
void* ParentWorkflowOf(void* task) {
  void* parent = nullptr;
  Task_GetWorkflowHandle(task, &parent);
  return parent;
}

// The macros of the task that heads the run task's tree in its workflow.
void* RootTaskMacros(void* task) {
  void* parent = ParentWorkflowOf(task);
  void* root = nullptr;
  // When there is no parent, or the root cannot be found, the task's own macros are used.
  if (parent == nullptr || !Workflow_GetRootTaskHandle(parent, task, &root) || root == nullptr) root = task;
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(root, &macros);
  return macros;
}

// Merges the parent workflow's macros into the given dictionary with the caller's flags; with no
// parent or no macros it changes nothing.
void MergeParentMacros(void* into, void* task, uint32_t flags) {
  void* parent = ParentWorkflowOf(task);
  void* macros = nullptr;
  if (parent != nullptr && Workflow_GetMacroDictionaryHandle(parent, &macros) && macros != nullptr)
    Dictionary_Merge(into, macros, flags);
}

// ---- Notifications fired ---------------------------------------------------------------------

void RaiseStatus(WorkflowRunStruct* self, bool loading, bool canRetry) {
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetBooleanByKey(status, "isLoading", loading);
  Dictionary_SetBooleanByKey(status, "canRetry", canRetry);
  Workflow_SetStatusWithDictionary(self->workflow, status);
  Dictionary_Release(&status);
}

// The caller releases the result. Its "arguments" are a snapshot of the task's arguments at the
// moment of the call.
void* NewRunInfo(WorkflowRunStruct* self) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "task", self->taskId);
  Dictionary_SetStringByKey(info, "workflow", IdOf(self->workflow).c_str());
  Dictionary_SetStringByKey(info, "url", self->url.c_str());
  void* arguments = nullptr;
  Dictionary_AddDictionary(info, "arguments", &arguments, nullptr);
  Dictionary_Merge(arguments, ArgumentsOf(self->task), kDictionaryMergeOverwrite);
  return info;
}

// Fired once per created workflow with the task id as sender; in a worker, the forwarding host's
// OnRemoteRunStart picks this up to learn the remote workflow id.
void RaiseRunStart(WorkflowRunStruct* self) {
  void* info = NewRunInfo(self);
  NotificationCenter_Fire(kRunType, "RunStart", self->taskId, info);
  Dictionary_Release(&info);
}

// The status is merged without the overwrite flag, so keys already set by NewRunInfo stand;
// "successful" is true exactly when the task has no errors at the moment of firing.
void RaiseRunComplete(WorkflowRunStruct* self) {
  void* info = NewRunInfo(self);
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(self->task, &status);
  if (status != nullptr) Dictionary_Merge(info, status, 0);
  Dictionary_SetBooleanByKey(info, "successful", Task_GetErrorCount(self->task) == 0);
  NotificationCenter_Fire(kRunType, "Run", self->taskId, info);
  Dictionary_Release(&info);
}

// ---- Worker command line -----------------------------------------------------------------------

// One field of the text as the program it names will read it: a quoted field without its quotes,
// a switch with a quoted value as name, "=" and the value without its quotes.
std::string CleanField(const char* start, const char* end) {
  // For `--name="a b"` the prefix `--name=` is kept as written and only `"a b"` is cleaned; any
  // other field is cleaned as a whole.
  std::string_view span(start, static_cast<size_t>(end - start));
  size_t equals = span.find('=');
  bool quotedValue = span.size() > 1 && span[0] == '-' && span[1] == '-' && equals != std::string_view::npos &&
                     equals + 1 < span.size() && (span[equals + 1] == '"' || span[equals + 1] == '\'');
  const char* valueStart = quotedValue ? start + equals + 1 : start;
  // Sized to the raw span from the value's start plus a terminator.
  std::vector<char> cleaned(static_cast<size_t>(end - valueStart) + 1);
  CommandLine_GetFieldCleanAndCopy(valueStart, end, cleaned.data(), static_cast<int32_t>(cleaned.size()));
  return std::string(start, static_cast<size_t>(valueStart - start)) + cleaned.data();
}

// The fields of a command-line text, each as the program reads it (quoted ones unquoted).
std::vector<std::string> SplitFields(const char* text) {
  std::vector<std::string> fields;
  int32_t count = 0;
  CommandLine_GetFieldCount(text, &count);
  for (int32_t index = 0; index < count; ++index) {
    const char* start = nullptr;
    const char* end = nullptr;
    // Reading stops at the first field whose boundary cannot be found, dropping it and every field
    // after it.
    if (!CommandLine_GetFieldBoundary(text, index, nullptr, &start, &end)) break;
    // A field that was quoted as a whole starts after its quote; the quote goes with it.
    bool afterQuote = start > text && (start[-1] == '"' || start[-1] == '\'');
    // A quote counts as opening the field only when it starts the text or follows a byte at or
    // below 32 (space or control); a quote inside a switch value does not.
    bool wholeQuoted = afterQuote && (start - 1 == text || static_cast<unsigned char>(start[-2]) <= 32);
    // Whole-quoted fields are taken verbatim between their quotes; every other field goes through
    // CleanField.
    fields.push_back(wholeQuoted ? std::string(start, static_cast<size_t>(end - start)) : CleanField(start, end));
  }
  return fields;
}

// Case-insensitive search for the piece at any offset from `from` on. For example, text
// "x--WFWorker" with piece "--wfworker" from 1 matches at offset 1; if `from` leaves no room for
// the piece, the result is false.
bool ContainsWithoutCase(const std::string& text, const std::string& piece, size_t from) {
  for (size_t at = from; at + piece.size() <= text.size(); ++at)
    if (String_CompareLengthWithoutCase(text.c_str() + at, piece.c_str(), static_cast<int32_t>(piece.size())))
      return true;
  return false;
}

std::string SwitchName(const std::string& field) {
  char name[kNameSize] = "";
  // Takes the name part of a switch field as CommandLine_GetFieldName reads it, cut to kNameSize.
  CommandLine_GetFieldName(field.c_str(), name, sizeof(name));
  return name;
}

bool HasSwitch(const std::vector<std::string>& fields, const char* name) {
  // True when any field's switch name matches, with case ignored.
  return std::any_of(fields.begin(), fields.end(),
                     [name](const std::string& field) { return Equal(SwitchName(field).c_str(), name); });
}

// Whether the worker, which joins its arguments into one command line and reads its switches back
// from it, gets every element back as it was given.
bool ReadsBackAsGiven(const std::vector<std::string>& elements) {
  // The check is an exact comparison of the two vectors: an element that changes, splits into two
  // or joins its neighbour when the line is built and read again makes them differ.
  std::vector<char*> pointers;
  for (const std::string& element : elements) pointers.push_back(const_cast<char*>(element.c_str()));
  std::vector<char> line(kCommandLineSize);
  CommandLine_Build(static_cast<int32_t>(pointers.size()), pointers.data(), line.data(), kCommandLineSize);
  std::vector<std::string> readBack = SplitFields(line.data());
  return readBack == elements;
}

// ---- Top-level runs ----------------------------------------------------------------------------

bool OnGlobalComplete(void* user, const char*, const char*, const char*, void* info);

// The user pointer is the top-level task itself: losing the end point cancels it, and its
// completion then runs OnGlobalComplete.
bool OnGlobalDisconnected(void* user, const char*, const char*, const char*, void*) {
  Task_Cancel(user);
  return true;
}

// Mirrors the two observers added in OnStart; with an empty end point id no Disconnected observer
// was ever added, so none is removed.
void StopGlobalObservers(void* task, const std::string& taskId, const std::string& endPointId) {
  if (!endPointId.empty())
    NotificationCenter_RemoveInstanceObserver(kEndPointType, "Disconnected", endPointId.c_str(), task,
                                              OnGlobalDisconnected);
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", taskId.c_str(), task, OnGlobalComplete);
}

// The end point a top-level run task watches, forgotten with the task.
std::string ForgetGlobalTask(void* task) {
  // With no module, or a task not in the map, the current end point id is used instead.
  if (g_module == nullptr) return EndPointId();
  auto found = g_module->globalTasks.find(task);
  if (found == g_module->globalTasks.end()) return EndPointId();
  std::string endPointId = std::move(found->second);
  g_module->globalTasks.erase(found);
  return endPointId;
}

// Runs when a top-level task completes. It turns the completion into a Stop for the task's
// "workflow" (fired with no sender for the global one) and drops the reference the task has held
// since Task_Create in OnStart.
bool OnGlobalComplete(void* user, const char*, const char*, const char* sender, void* info) {
  void* task = user;
  StopGlobalObservers(task, sender, ForgetGlobalTask(task));
  void* stop = nullptr;
  Dictionary_Create(&stop);
  Dictionary_SetBooleanByKey(stop, "canRemote", false);
  // Merged without the overwrite flag, so the canRemote false set just before stands over the
  // completion info's own value.
  if (info != nullptr) Dictionary_Merge(stop, info, 0);
  Task_CopyErrors(task, nullptr, stop);
  Task_CopyWarnings(task, nullptr, stop);
  const char* workflow = nullptr;
  std::string stopSender = kGlobalSender;
  if (Dictionary_GetStringPtrByKey(ArgumentsOf(task), "workflow", &workflow) && workflow != nullptr)
    stopSender = workflow;
  const char* target = Equal(stopSender.c_str(), kGlobalSender) ? nullptr : stopSender.c_str();
  // Fired after a delay of zero rather than directly, so OnStop runs outside this Complete
  // notification.
  NotificationCenter_FireAfterDelay(kRunType, "Stop", target, 0, stop);
  Dictionary_Release(&stop);
  // The last use of the task: after this release it may be gone.
  Task_Release(&task);
  return true;
}

// Turns every Stop into a Complete for the same workflow and lowers the running count; in a
// worker, the target is the forwarding run's task id, which is how that run's OnRemoteComplete
// receives the result.
bool OnStop(void*, const char*, const char*, const char* sender, void* info) {
  if (g_module == nullptr) return true;
  void* complete = nullptr;
  Dictionary_Create(&complete);
  if (info != nullptr) Dictionary_Merge(complete, info, kDictionaryMergeOverwrite);
  // Repeated until no canRemote is left, in case the merge brought more than one.
  while (Dictionary_RemoveByKey(complete, "canRemote")) {
  }
  int32_t exitCode = 0;
  WorkflowApp_GetExitCode(&exitCode);
  if (exitCode != 0) Dictionary_SetInt32ByKey(complete, "exitCode", exitCode);
  const char* workflow = nullptr;
  std::string target = sender != nullptr ? sender : kGlobalSender;
  if (Dictionary_GetStringPtrByKey(complete, "workflow", &workflow) && workflow != nullptr) target = workflow;
  // The "workflow" in the info wins over the sender; the global name becomes a Complete with no
  // sender.
  NotificationCenter_Fire(kRunType, "Complete", Equal(target.c_str(), kGlobalSender) ? nullptr : target.c_str(),
                          complete);
  Dictionary_Release(&complete);
  g_module->running.fetch_sub(1);
  return true;
}

// Makes one top-level task per accepted Start. A remote Start is taken only with its "_remote"
// arguments; a local one is refused when it says canLocal false, as Forward's does, so the
// forwarding process does not run it itself.
bool OnStart(void*, const char*, const char*, const char* sender, void* info) {
  if (g_module == nullptr || info == nullptr) return true;
  bool isRemote = false;
  Dictionary_GetBooleanByKey(info, "isRemote", &isRemote);
  if (isRemote) {
    if (!Dictionary_ContainsKey(info, "_remote")) return true;
  } else {
    bool canLocal = true;
    if (Dictionary_GetBooleanByKey(info, "canLocal", &canLocal) && !canLocal) return true;
  }
  g_module->running.fetch_add(1);
  g_module->started++;

  void* task = nullptr;
  Task_Create(&task);
  Task_SetName(task, kGlobalName);
  Task_SetPrivate(task, true);
  Task_SetLogIdentifier(task, kGlobalName);
  void* arguments = ArgumentsOf(task);
  void* remote = nullptr;
  // For a forwarded run, the original task's arguments come first and the Start info is laid over
  // them; the "_remote" copy itself is then dropped.
  if (Dictionary_GetDictionaryByKey(info, "_remote", &remote) && remote != nullptr) {
    Dictionary_Merge(arguments, remote, kDictionaryMergeOverwrite);
    Dictionary_Merge(arguments, info, kDictionaryMergeOverwrite);
    Dictionary_RemoveByKey(arguments, "_remote");
  }
  // The sender becomes the task's "workflow": for a forwarded Start this is the host run's task
  // id, which OnRemoteRunStart and OnStop later rely on.
  Dictionary_SetStringByKey(arguments, "workflow", sender != nullptr && sender[0] != 0 ? sender : kGlobalSender);
  const char* url = nullptr;
  if (Dictionary_GetStringPtrByKey(info, "url", &url) && url != nullptr)
    Dictionary_SetStringByKey(arguments, "url", url);
  // Kept for the manager under the private form of each key: left out of documents written out.
  for (const char* key : {"callbackId", "id", "priority"}) {
    void* item = nullptr;
    if (!Dictionary_ItemFindByKey(info, key, nullptr, &item)) continue;
    Dictionary_MergeItem(arguments, info, item, kDictionaryMergeOverwrite);
    if (Dictionary_ItemFindByKey(arguments, key, nullptr, &item)) Dictionary_ItemSetPrivate(arguments, item, true);
  }
  // Without the overwrite flag: it only adds info keys the task does not yet have.
  Dictionary_Merge(arguments, info, 0);

  // Gives the task the run interface defined below.
  Task_SetInterface(task, &WorkflowRun_INTERFACE);
  Task_Log(task, "Trigger workflow with parameters");
  Task_Dump(task);
  char taskId[kInstanceIdSize] = "";
  Task_GetInstanceId(task, taskId, sizeof(taskId));
  std::string endPointId = EndPointId();
  // The observers are registered before Task_Start, so a completion or a drop is seen whenever it
  // comes.
  if (!endPointId.empty())
    NotificationCenter_AddInstanceObserver(kEndPointType, "Disconnected", endPointId.c_str(), task,
                                           OnGlobalDisconnected);
  NotificationCenter_AddInstanceObserver("Task", "Complete", taskId, task, OnGlobalComplete);
  // The map keeps the task's reference from Task_Create together with the end point id it watches,
  // for OnGlobalComplete or WorkflowRun_Remove to release.
  g_module->globalTasks.emplace(task, endPointId);
  Task_Start(task);
  return true;
}

// ---- The run -------------------------------------------------------------------------------------

bool OnTaskStart(void* user, const char*, const char*, const char*, void*);
bool OnTaskCancel(void* user, const char*, const char*, const char*, void*);
bool OnTaskComplete(void* user, const char*, const char*, const char*, void*);
bool OnRemoteComplete(void* user, const char*, const char*, const char*, void* info);
bool OnRemoteRunStart(void* user, const char*, const char*, const char*, void* info);
bool OnWorkflowEvent(void* user, const char*, const char*, const char*, void* info);
bool OnEndPointRunning(void* user, const char*, const char*, const char*, void*);
bool OnEndPointConnected(void* user, const char*, const char*, const char*, void*);
bool OnLinkDropped(void* user, const char*, const char*, const char*, void*);

// One row of the observer table: the notification type, its name, and the handler that receives
// the run as user.
struct TaskObserver {
  const char* type;
  const char* notification;
  NotificationObserverCallback callback;
};

// The run's observers of its own task (sender: the task).
constexpr TaskObserver kTaskObservers[] = {
    {"Task", "Start", OnTaskStart},           {"Task", "Retry", OnTaskStart},
    {"Task", "Cancel", OnTaskCancel},         {"Task", "Complete", OnTaskComplete},
    {kRunType, "Complete", OnRemoteComplete},
};

// Idempotent through the flag; it uses the stored end point id so the removal matches the earlier
// addition.
void StopWaitingForLink(WorkflowRunStruct* self) {
  if (!self->waitingForLink) return;
  self->waitingForLink = false;
  NotificationCenter_RemoveInstanceObserver(kEndPointType, "Running", self->endPointId.c_str(), self,
                                            OnEndPointRunning);
  NotificationCenter_RemoveInstanceObserver(kEndPointType, "Connected", self->endPointId.c_str(), self,
                                            OnEndPointConnected);
}

// Removes the Disconnected and RunStart observers that Forward adds together.
void StopWatchingDrop(WorkflowRunStruct* self) {
  if (!self->observingDrop) return;
  self->observingDrop = false;
  NotificationCenter_RemoveInstanceObserver(kEndPointType, "Disconnected", self->endPointId.c_str(), self,
                                            OnLinkDropped);
  NotificationCenter_RemoveObserver(kRunType, "RunStart", self, OnRemoteRunStart);
}

// Runs on the last release. Observers go first, so no notification can reach the run while it is
// being torn down; the workflow and document references follow.
bool Run_Delete(void** handle) {
  WorkflowRunStruct* self = Run_Self(*handle);
  for (const TaskObserver& observer : kTaskObservers)
    NotificationCenter_RemoveInstanceObserver(observer.type, observer.notification, self->taskId, self,
                                              observer.callback);
  NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", self, OnWorkflowEvent);
  StopWaitingForLink(self);
  StopWatchingDrop(self);
  if (self->workflow != nullptr) {
    // Undoes the registration made in CreateWorkflow.
    Workflow_UnregisterCustomTasks(self->workflow);
    Workflow_UnregisterDefaultTasks(self->workflow);
    // The workflow may outlive its run (the manager holds it until its unload): it must not
    // reach the task that is going away.
    Workflow_SetTaskHandle(self->workflow, nullptr);
    Workflow_Release(&self->workflow);
  }
  if (self->document != nullptr) Dictionary_Release(&self->document);
  if (self->worker != nullptr) {
    int32_t exitCode = 0;
    // A worker that has exited hands its exit code to the application and the log; a running one
    // is not waited for, and only its process handle is deleted.
    if (Platform_ProcessGetExitCode(self->worker, &exitCode)) {
      WorkflowApp_SetExitCode(exitCode);
      Log_Error("Workflow worker exit code - %d", exitCode);
    } else {
      Log_Info("Workflow worker is running, not waiting for exit");
    }
    Platform_ProcessDelete(&self->worker);
  }
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The expanded url; false (with the error added) when it does not fit 65536 bytes.
bool ReadUrl(WorkflowRunStruct* self) {
  const char* raw = nullptr;
  Task_GetArgumentPtr(self->task, "url", &raw);
  // The first try uses the unexpanded length plus a terminator.
  int32_t size = static_cast<int32_t>(raw != nullptr ? strlen(raw) : 0) + 1;
  std::vector<char> buffer(static_cast<size_t>(size));
  // While the read fails, the buffer grows by half plus one: for example, 100 then 151 then 227,
  // capped at kWorkflowRunUrlLimit. The error is reported only after a try at the cap has failed.
  while (!Task_GetStringArgument(self->task, "url", buffer.data(), size)) {
    if (size >= kWorkflowRunUrlLimit) {
      std::string shown = String_ScrubbedUrls(raw != nullptr ? raw : "");
      Task_Log(self->task, "Url is too long or can't be expanded %s", shown.c_str());
      Task_AddError(self->task, "%s", kTaskErrorInvalidArg);
      return false;
    }
    size = std::min(size + size / 2 + 1, kWorkflowRunUrlLimit);
    buffer.assign(static_cast<size_t>(size), 0);
  }
  self->url = buffer.data();
  return true;
}

// Links the new workflow to the task and registers its custom tasks. A task named like OnStart's
// top-level tasks makes a global workflow, and RunStart announces the workflow id.
void CreateWorkflow(WorkflowRunStruct* self) {
  Workflow_Create(&self->workflow);
  Workflow_SetTaskHandle(self->workflow, self->task);
  Workflow_RegisterCustomTasks(self->workflow);
  const char* name = nullptr;
  Task_GetNamePtr(self->task, &name);
  if (Equal(name, kGlobalName)) Workflow_SetGlobal(self->workflow, true);
  Task_Log(self->task, "Created workflow - %s", IdOf(self->workflow).c_str());
  RaiseRunStart(self);
}

bool OnRequestComplete(void* task, void* user, void* document, int32_t code, int32_t detail);

// Handles both Start and Retry. It checks "url", creates the workflow once, then issues the fetch
// whose result arrives in OnRequestComplete; a retry reuses the workflow and fetches again.
bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  // A late Start or Retry for a completed task is ignored.
  if (Task_IsCompleted(self->task)) return true;
  RunHold hold(self);
  if (!Task_HasArgument(self->task, "url")) {
    Task_Log(self->task, "\"url\" argument not defined");
    Task_AddError(self->task, "%s", "Task_Error_MissingArg");
    Task_Complete(self->task, nullptr);
    return true;
  }
  // A fetch is already in flight for this run.
  if (self->started) return true;
  self->started = true;
  self->startCount++;
  if (self->workflow == nullptr) {
    // A url too long to expand ends the run before any workflow exists; the error was already
    // added by ReadUrl.
    if (!ReadUrl(self)) {
      self->started = false;
      Task_Complete(self->task, nullptr);
      return true;
    }
    CreateWorkflow(self);
  }
  RaiseStatus(self, true, false);
  // Clears errors that a failed earlier attempt copied onto the workflow.
  Workflow_ClearErrors(self->workflow);
  // Without a "cache" argument, a private default is stored under "#cache", kept out of documents
  // written out.
  if (!Task_HasArgument(self->task, "cache")) SetPrivateString(ArgumentsOf(self->task), "#cache", "workflow");
  if (ShouldElevate(self->task)) {
    Task_Log(self->task, "Elevation %s to run workflow", "required");
  } else {
    Task_VerboseLog(self->task, 1, "Elevation %s to run workflow", "not required");
  }
  // If the request cannot be issued the run ends here; otherwise OnRequestComplete continues with
  // the run as its user.
  if (!Task_RequestAuto(self->task, self->url.c_str(), self, OnRequestComplete)) {
    self->started = false;
    Task_Complete(self->task, nullptr);
  }
  return true;
}

// A fetched document is a workflow only as a mapping that names at least one task.
bool IsWorkflowDocument(void* root) {
  int32_t count = 0;
  // A null root, or a root with no items, is refused.
  if (root == nullptr || !Dictionary_ItemGetCount(root, &count) || count == 0) return false;
  void* item = nullptr;
  // Every item must have a key; a root holding a keyless item is refused.
  for (Dictionary_ItemGetFirst(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    const char* key = nullptr;
    if (!Dictionary_ItemGetKeyPtr(root, item, &key) || key == nullptr) return false;
  }
  // At least one value must itself be a mapping: for example, {"version":"1"} is refused, while
  // {"load":{...}} passes.
  for (Dictionary_ItemGetFirst(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    if (Dictionary_ItemCompareType(root, item, kDictionaryTypeDictionary)) return true;
  }
  return false;
}

// Changes the key in place; nothing happens when the key is absent.
void RenameItem(void* document, const char* from, const char* to) {
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(document, from, nullptr, &item)) Dictionary_ItemSetKey(document, item, to);
}

// "<role>.<guid>", or with a fresh GUID when that name is taken already.
std::string SetAsideName(void* document, const char* role, const char* guid) {
  // For role "load" and guid G, the name tried first is "load.G".
  std::string name = std::string(role) + "." + guid;
  while (Dictionary_ContainsKey(document, name.c_str())) {
    char fresh[kGuidSize] = "";
    String_Guid(fresh, sizeof(fresh), false);
    name = std::string(role) + "." + fresh;
  }
  return name;
}

// Applies the "_progress" argument, built by NewForwardInfo in the forwarding process, to the
// tasks of the same names in this document; values already present there are overwritten.
void MergeProgress(WorkflowRunStruct* self, void* document) {
  void* progress = nullptr;
  if (!Dictionary_GetDictionaryByKey(ArgumentsOf(self->task), "_progress", &progress) || progress == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(progress, &item); item != nullptr; Dictionary_ItemGetNext(progress, item, &item)) {
    const char* name = nullptr;
    void* entry = nullptr;
    void* target = nullptr;
    if (!Dictionary_ItemGetKeyPtr(progress, item, &name) || name == nullptr ||
        !Dictionary_ItemGetDictionaryHandle(progress, item, &entry) || entry == nullptr)
      continue;
    // Only tasks of this document get ids: an entry without a task would be a task without a type.
    if (!Dictionary_GetDictionaryByKey(document, name, &target) || target == nullptr) continue;
    for (const char* key : {"progressId", "progressTaskName"}) {
      const char* value = nullptr;
      if (Dictionary_GetStringPtrByKey(entry, key, &value) && value != nullptr)
        Dictionary_SetStringByKey(target, key, value);
    }
  }
}

// Gives each task of the new document that shares a name with a task of the parent workflow's
// document that task's progress id and progress task name, when it has them.
void CopyParentProgress(WorkflowRunStruct* self, void* document) {
  void* parent = ParentWorkflowOf(self->task);
  void* parentDocument = nullptr;
  if (parent == nullptr || !Workflow_GetDictionaryHandle(parent, &parentDocument) || parentDocument == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(parentDocument, &item); item != nullptr;
       Dictionary_ItemGetNext(parentDocument, item, &item)) {
    const char* name = nullptr;
    void* entry = nullptr;
    void* target = nullptr;
    if (!Dictionary_ItemGetKeyPtr(parentDocument, item, &name) || name == nullptr ||
        !Dictionary_ItemGetDictionaryHandle(parentDocument, item, &entry) || entry == nullptr ||
        !Dictionary_GetDictionaryByKey(document, name, &target) || target == nullptr)
      continue;
    for (const char* key : {"progressId", "progressTaskName"}) {
      const char* value = nullptr;
      if (Dictionary_GetStringPtrByKey(entry, key, &value) && value != nullptr)
        Dictionary_SetStringByKey(target, key, value);
    }
  }
}

// Makes sure the document's "load" is a macro task and returns its keyValuePairs for
// FillLoadMacros to fill.
void* PrepareLoadTask(void* document, const char* guid) {
  void* load = nullptr;
  const char* type = nullptr;
  if (Dictionary_GetDictionaryByKey(document, "load", &load) && load != nullptr &&
      Dictionary_GetStringPtrByKey(load, "type", &type) && Equal(type, "macro")) {
    void* pairs = nullptr;
    if (!Dictionary_GetDictionaryByKey(load, "keyValuePairs", &pairs) || pairs == nullptr)
      Dictionary_AddDictionary(load, "keyValuePairs", &pairs, nullptr);
    const char* key = nullptr;
    void* valueItem = nullptr;
    if (Dictionary_GetStringPtrByKey(load, "key", &key) && key != nullptr &&
        Dictionary_ItemFindByKey(load, "value", nullptr, &valueItem)) {
      // Copied before "key" is removed, since the pointer belongs to that item.
      std::string name = key;
      Dictionary_MergeItem(pairs, load, valueItem, kDictionaryMergeOverwrite);
      RenameItem(pairs, "value", name.c_str());
      Dictionary_RemoveByKey(load, "key");
      Dictionary_RemoveByKey(load, "value");
    }
    return pairs;
  }
  // Any other "load" is set aside under "load.<guid>" and named as the new macro task's
  // "complete", so the original runs after the macros are set. With no "load" at all, the new one
  // is marked private.
  bool wasPrivate = true;
  std::string setAside;
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(document, "load", nullptr, &item)) {
    Dictionary_ItemGetPrivate(document, item, &wasPrivate);
    setAside = SetAsideName(document, "load", guid);
    Dictionary_ItemSetKey(document, item, setAside.c_str());
  }
  void* created = nullptr;
  void* createdItem = nullptr;
  Dictionary_AddDictionary(document, "load", &created, &createdItem);
  Dictionary_ItemSetPrivate(document, createdItem, wasPrivate);
  Dictionary_SetStringByKey(created, "type", "macro");
  if (!setAside.empty()) Dictionary_SetStringByKey(created, "complete", setAside.c_str());
  void* pairs = nullptr;
  Dictionary_AddDictionary(created, "keyValuePairs", &pairs, nullptr);
  return pairs;
}

// Layers the macros in this order: parent workflow, then "_macros" (or else "macros") added at the
// front, then, for a run loaded here, parent and root-task macros again over them, and the url
// macros last so they win.
void FillLoadMacros(WorkflowRunStruct* self, void* pairs) {
  void* arguments = ArgumentsOf(self->task);
  MergeParentMacros(pairs, self->task, kDictionaryMergeOverwrite);
  void* given = nullptr;
  if ((Dictionary_GetDictionaryByKey(arguments, "_macros", &given) && given != nullptr) ||
      (Dictionary_GetDictionaryByKey(arguments, "macros", &given) && given != nullptr))
    Dictionary_Merge(pairs, given, kDictionaryMergeOverwrite | kDictionaryMergeFront);
  if (RunsHere(self->task)) {
    // The second merge lets the parent's values override the given ones for a run loaded here; for
    // a run sent on to the worker, the given ones stand over the parent's.
    MergeParentMacros(pairs, self->task, kDictionaryMergeOverwrite);
    void* rootMacros = RootTaskMacros(self->task);
    if (rootMacros != nullptr) Dictionary_Merge(pairs, rootMacros, kDictionaryMergeOverwrite);
  }
  Dictionary_SetStringByKey(pairs, "workflowUrl", self->url.c_str());
  // Only a file url yields a path and directory; other urls get "workflowUrl" alone.
  if (URL_CompareProtocol(self->url.c_str(), "file")) {
    std::vector<char> path(self->url.size() + 1);
    if (Path_ConvertFromURL(self->url.c_str(), path.data(), static_cast<int32_t>(path.size()))) {
      char directory[kPathSize] = "";
      Path_ParseDirectory(path.data(), directory, sizeof(directory));
      Dictionary_SetStringByKey(pairs, "workflowPath", path.data());
      Dictionary_SetStringByKey(pairs, "workflowDirectory", directory);
    }
  }
  void* analytics = nullptr;
  void* global = nullptr;
  // Forwarded analytics values are merged into this process's global analytics dictionary,
  // overwriting keys it already has.
  if (Dictionary_GetDictionaryByKey(arguments, "_analytics", &analytics) && analytics != nullptr &&
      Analytics_GetGlobalDictionaryHandle(&global) && global != nullptr)
    Dictionary_Merge(global, analytics, kDictionaryMergeOverwrite);
}

// When the run's argument for a role names another task, that task takes the role's name and keeps
// its old name in "_name". For example, with start: "begin", an existing "start" becomes
// "start.<guid>" and "begin" becomes "start".
void RenameRoleTask(WorkflowRunStruct* self, void* document, const char* role, const char* guid) {
  DictionaryType type = kDictionaryTypeUnknown;
  const char* raw = nullptr;
  // Only a string argument that differs from the role itself triggers the renaming.
  if (!Dictionary_GetTypeByKey(ArgumentsOf(self->task), role, &type) || type != kDictionaryTypeString ||
      !Task_GetArgumentPtr(self->task, role, &raw) || raw == nullptr || Equal(raw, role))
    return;
  // The role's current task is set aside before the lookup, even when the named task turns out to
  // be absent.
  if (Dictionary_ContainsKey(document, role)) RenameItem(document, role, SetAsideName(document, role, guid).c_str());
  char name[kNameSize] = "";
  Task_GetStringArgument(self->task, role, name, sizeof(name));
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(document, name, nullptr, &item)) return;
  std::string previous = name;
  Dictionary_ItemSetKey(document, item, role);
  void* entry = nullptr;
  if (Dictionary_ItemGetDictionaryHandle(document, item, &entry) && entry != nullptr)
    Dictionary_SetStringByKey(entry, "_name", previous.c_str());
}

void Forward(WorkflowRunStruct* self);
void LaunchWorker(WorkflowRunStruct* self);

// Waits for the end point: Running leads to LaunchWorker, Connected to Forward. The flag keeps a
// second call from adding the observers twice.
void ObserveLink(WorkflowRunStruct* self) {
  self->endPointId = EndPointId();
  if (!self->waitingForLink) {
    self->waitingForLink = true;
    NotificationCenter_AddInstanceObserver(kEndPointType, "Running", self->endPointId.c_str(), self,
                                           OnEndPointRunning);
    NotificationCenter_AddInstanceObserver(kEndPointType, "Connected", self->endPointId.c_str(), self,
                                           OnEndPointConnected);
  }
}

// Ends the run with the launch error and drops any wait on the end point.
void FailLaunch(WorkflowRunStruct* self) {
  StopWaitingForLink(self);
  Task_AddError(self->task, "%s", kWorkflowRunErrorLaunch);
  Task_Complete(self->task, nullptr);
}

// Acts on the end point's state: when connected, it forwards at once; when running but not
// connected, it launches the worker and waits for Connected; otherwise it starts the end point and
// waits for Running first.
void Elevate(WorkflowRunStruct* self) {
  void* endPoint = g_module != nullptr ? g_module->endPoint : nullptr;
  if (endPoint == nullptr || WorkflowApp_IsWorker()) {
    // A worker that lacks the rights itself would only start another worker like it.
    Task_Log(self->task, "No elevated worker can run this workflow");
    FailLaunch(self);
    return;
  }
  if (NotificationEndPoint_IsConnected(endPoint)) {
    Forward(self);
    return;
  }
  ObserveLink(self);
  if (NotificationEndPoint_IsRunning(endPoint)) {
    LaunchWorker(self);
  } else {
    NotificationEndPoint_Start(endPoint);
  }
}

// From here on a cancel queues "unload" instead of ending the task, and the task completes when
// the workflow's unload event arrives in OnWorkflowEvent.
void RunHere(WorkflowRunStruct* self) {
  if (Task_IsVerboseLevel(self->task, 1)) Analytics_DumpScrubbed(self->document, nullptr, nullptr);
  RaiseRunComplete(self);
  RaiseStatus(self, false, false);
  self->loadedHere = true;
  Workflow_LoadDictionary(self->workflow, self->document, false);
  Workflow_QueueTask(self->workflow, "load", nullptr, nullptr, nullptr);
}

// The task's errors are copied onto the workflow so its status shows them; outside a worker the
// task stays open, so a Retry can start the fetch again.
void FailRequest(WorkflowRunStruct* self, int32_t code, int32_t detail) {
  Task_Log(self->task, "Failed to load workflow json (Err: %d/%d)", code, detail);
  Task_AddError(self->task, "%s", kWorkflowRunErrorRequest);
  RaiseRunComplete(self);
  RaiseStatus(self, false, true);
  for (int32_t index = 0; index < Task_GetErrorCount(self->task); ++index) {
    const char* id = nullptr;
    if (Task_GetErrorPtr(self->task, index, &id) && id != nullptr) Workflow_AddError(self->workflow, "%s", id);
  }
}

// Continues OnTaskStart once the fetch ends: it checks the document, prepares a copy and either
// loads it here or hands it on through Elevate.
bool OnRequestComplete(void*, void* user, void* document, int32_t code, int32_t detail) {
  WorkflowRunStruct* self = Run_Self(user);
  RunHold hold(self);
  void* root = nullptr;
  if (code == 0 && document != nullptr) Dictionary_SkipRoot(document, &root);
  // A fetch that succeeded but returned something other than a workflow is turned into an
  // invalid-content failure.
  if (code == 0 && !IsWorkflowDocument(root)) {
    std::string shown = String_ScrubbedUrls(self->url);
    Task_Log(self->task, "Document is not a workflow (%s)", shown.c_str());
    code = kWebGetErrorInvalidContent;
    Task_AddErrorFromCode(self->task, code, 0);
  }
  if (code != 0) {
    FailRequest(self, code, detail);
    self->started = false;
    // Nothing reaches the worker that could ask for a retry: the run ends with its error there.
    if (WorkflowApp_IsWorker()) Task_Complete(self->task, nullptr);
    return true;
  }
  if (self->document == nullptr) Dictionary_Create(&self->document);
  Dictionary_Reset(self->document);
  // The run keeps its own copy of the fetched root; every step below changes this copy.
  Dictionary_Merge(self->document, root, kDictionaryMergeOverwrite);
  char guid[kGuidSize] = "";
  // One GUID serves every set-aside name in this preparation.
  String_Guid(guid, sizeof(guid), false);
  // Progress ids are applied before any renaming, so they match tasks by the names they were
  // fetched under.
  MergeProgress(self, self->document);
  if (RunsHere(self->task)) CopyParentProgress(self, self->document);
  FillLoadMacros(self, PrepareLoadTask(self->document, guid));
  for (const char* role : kRoles) RenameRoleTask(self, self->document, role, guid);
  if (ShouldElevate(self->task)) {
    Elevate(self);
  } else {
    RunHere(self);
  }
  // The fetch is over whichever way the run went; a later Start or Retry may begin another.
  self->started = false;
  return true;
}

// ---- Launching and forwarding --------------------------------------------------------------------

bool ExpandWithTask(void* task, char* buffer, int32_t capacity) { return Task_ExpandString(task, buffer, capacity); }

// {task.rest}: the rest expanded in the context of the workflow's task of that name.
bool ExpandStringCallback(void* task, void* user, const char* key, char* buffer, int32_t capacity) {
  WorkflowRunStruct* self = Run_Self(user);
  const char* dot = strchr(key, '.');
  // A key with no dot, or a dot first or last, or a run with no workflow yet, is left unexpanded.
  if (dot == nullptr || dot == key || dot[1] == 0 || self->workflow == nullptr) return false;
  std::string name(key, static_cast<size_t>(dot - key));
  void* found = nullptr;
  if (!Workflow_FindTaskByName(self->workflow, name.c_str(), &found) || found == nullptr) {
    Task_Log(task, "Cannot find task %s for path evaluation", name.c_str());
    return false;
  }
  // For the key "download.path", task "download" expands "{path}" into the buffer.
  String_Print(buffer, capacity, "{%s}", dot + 1);
  return Task_ExpandString(found, buffer, capacity);
}

// The configured program, or else this process's own executable.
std::string WorkerProgram() {
  if (!g_workerProgram.empty()) return g_workerProgram;
  char program[kPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  return program;
}

// Starts the elevated worker once per run, since both Elevate and the Running notification lead
// here. The end point's URL reaches it through a pipe, and its process id is then trusted by the
// end point.
void LaunchWorker(WorkflowRunStruct* self) {
  if (self->worker != nullptr) return;
  void* endPoint = g_module->endPoint;
  std::string program = WorkerProgram();
  Task_Log(self->task, "Launching as elevated [%s]", program.c_str());
  const char* arguments = "";
  Task_GetArgumentPtr(self->task, "arguments", &arguments);
  const char* ownCommandLine = nullptr;
  CommandLine_Get(&ownCommandLine);
  std::vector<std::string> vector;
  std::string refusal;
  // A refused argument list ends the run before any process starts.
  if (!WorkflowRun_BuildWorkerArguments(arguments != nullptr ? arguments : "", ownCommandLine, self->task,
                                        ExpandWithTask, &vector, &refusal)) {
    Task_Log(self->task, "Worker arguments refused: %s", refusal.c_str());
    FailLaunch(self);
    return;
  }
  char directory[kPathSize] = "";
  Path_ParseDirectory(program.c_str(), directory, sizeof(directory));
  std::vector<char*> pointers;
  for (const std::string& element : vector) pointers.push_back(const_cast<char*>(element.c_str()));
  std::vector<char> shown(kCommandLineSize);
  // The joined line only serves the task's "arguments" status; the process gets the vector itself.
  CommandLine_Build(static_cast<int32_t>(pointers.size()), pointers.data(), shown.data(), kCommandLineSize);
  Task_SetStatusString(self->task, "path", program.c_str());
  Task_SetStatusString(self->task, "arguments", shown.data());
  // From here, {task.key} in this task's strings expands through the named task of the run's
  // workflow.
  Task_SetExpandStringCallback(self->task, self, ExpandStringCallback);
  Task_Log(self->task, "Launching process");
  void* input = nullptr;
  bool launched = Platform_PipeOpen(&input, "", 0, 0) &&
                  Platform_ExecuteArgumentVector(program.c_str(), vector, directory,
                                                 kPlatformExecuteElevated | kPlatformExecuteHideWindow, input, nullptr,
                                                 nullptr, &self->worker);
  // The URL with its one-time token goes to the worker's standard input, never onto its command line.
  char url[kNotificationEndPointURLSize] = "";
  bool handed = launched && NotificationEndPoint_WriteWebServerURL(endPoint, input, url, sizeof(url));
  if (input != nullptr) Platform_PipeClose(&input);
  if (handed) {
    // Only the process just launched is trusted by the end point.
    NotificationEndPoint_TrustPid(endPoint, Platform_ProcessGetId(self->worker));
  } else {
    // A URL that was issued but not delivered is withdrawn from the end point.
    if (url[0] != 0) NotificationEndPoint_RemoveWebServerURL(endPoint, url);
    FailLaunch(self);
  }
  // Clears the stack copy of the URL and its token before returning.
  std::fill(std::begin(url), std::end(url), '\0');
}

// Every key except ContentUrl expands with the run's task; refusing one leaves it in the url as
// written.
bool UrlExpandKey(void* user, const char* name, const char* arguments, char* buffer, int32_t capacity) {
  // The worker expands the content url with its own.
  if (Equal(name, "ContentUrl")) return false;
  return Task_ExpandKey(user, name, arguments, buffer, capacity);
}

// Builds the forwarded Start: "_remote" carries the task's arguments without its sub-actions, plus
// "_macros", "_analytics" and "_progress", which the worker's OnStart merges into its arguments
// for FillLoadMacros and MergeProgress to read.
void* NewForwardInfo(WorkflowRunStruct* self) {
  void* info = nullptr;
  Dictionary_Create(&info);
  // canLocal false keeps this process's own OnStart from taking the Start.
  Dictionary_SetBooleanByKey(info, "canLocal", false);
  void* remote = nullptr;
  Dictionary_AddDictionary(info, "_remote", &remote, nullptr);
  Dictionary_Merge(remote, ArgumentsOf(self->task), kDictionaryMergeOverwrite);
  const char* raw = nullptr;
  if (Task_GetArgumentPtr(self->task, "url", &raw) && raw != nullptr) {
    std::vector<char> url(static_cast<size_t>(kWorkflowRunUrlLimit));
    // The url is cut at kWorkflowRunUrlLimit before expansion.
    String_CopyLength(url.data(), raw, kWorkflowRunUrlLimit);
    String_Expand(url.data(), kWorkflowRunUrlLimit, self->task, UrlExpandKey);
    Dictionary_SetStringByKey(remote, "url", url.data());
  }
  for (const char* key : kLocalOnlyKeys) Dictionary_RemoveByKey(remote, key);

  void* macros = nullptr;
  Dictionary_AddDictionary(info, "_macros", &macros, nullptr);
  MergeParentMacros(macros, self->task, kDictionaryMergeOverwrite);
  void* rootMacros = RootTaskMacros(self->task);
  // Unlike in FillLoadMacros, here the given macros are applied last, over the parent and root
  // macros.
  if (rootMacros != nullptr) Dictionary_Merge(macros, rootMacros, kDictionaryMergeOverwrite);
  void* given = nullptr;
  if (Dictionary_GetDictionaryByKey(ArgumentsOf(self->task), "macros", &given) && given != nullptr) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(given, &item); item != nullptr; Dictionary_ItemGetNext(given, item, &item)) {
      const char* key = nullptr;
      const char* value = nullptr;
      if (!Dictionary_ItemGetKeyPtr(given, item, &key) || key == nullptr) continue;
      // Values that are not strings are copied as they are; strings are expanded in this task's
      // context and cut at kTaskUrlSize.
      if (!Dictionary_ItemGetStringPtr(given, item, &value) || value == nullptr) {
        Dictionary_MergeItem(macros, given, item, kDictionaryMergeOverwrite);
        continue;
      }
      std::vector<char> expanded(static_cast<size_t>(kTaskUrlSize));
      String_CopyLength(expanded.data(), value, kTaskUrlSize);
      Task_ExpandString(self->task, expanded.data(), kTaskUrlSize);
      Dictionary_SetStringByKey(macros, key, expanded.data());
    }
  }
  for (const char* key : kLoadMacroKeys) Dictionary_RemoveByKey(macros, key);

  void* analytics = nullptr;
  Dictionary_AddDictionary(info, "_analytics", &analytics, nullptr);
  void* global = nullptr;
  if (Analytics_GetGlobalDictionaryHandle(&global) && global != nullptr)
    Dictionary_Merge(analytics, global, kDictionaryMergeOverwrite);

  void* progress = nullptr;
  Dictionary_AddDictionary(info, "_progress", &progress, nullptr);
  void* parent = ParentWorkflowOf(self->task);
  void* parentDocument = nullptr;
  if (parent != nullptr && Workflow_GetDictionaryHandle(parent, &parentDocument) && parentDocument != nullptr) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(parentDocument, &item); item != nullptr;
         Dictionary_ItemGetNext(parentDocument, item, &item)) {
      const char* name = nullptr;
      void* entry = nullptr;
      if (!Dictionary_ItemGetKeyPtr(parentDocument, item, &name) || name == nullptr ||
          !Dictionary_ItemGetDictionaryHandle(parentDocument, item, &entry) || entry == nullptr)
        continue;
      const char* progressId = nullptr;
      const char* type = nullptr;
      // A missing progressWeight keeps this default of 1, so only an explicit 0 drops the entry.
      double weight = 1;
      if (!Dictionary_GetStringPtrByKey(entry, "progressId", &progressId) || progressId == nullptr) continue;
      if (Dictionary_GetFloat64ByKey(entry, "progressWeight", &weight) && weight == 0) continue;
      // Tasks of type "progress" are left out of the forwarded ids.
      if (Dictionary_GetStringPtrByKey(entry, "type", &type) && Equal(type, "progress")) continue;
      void* copy = nullptr;
      void* copyItem = nullptr;
      Dictionary_AddDictionary(progress, name, &copy, &copyItem);
      bool isPrivate = false;
      Dictionary_ItemGetPrivate(parentDocument, item, &isPrivate);
      Dictionary_ItemSetPrivate(progress, copyItem, isPrivate);
      Dictionary_SetStringByKey(copy, "progressId", progressId);
      const char* taskName = nullptr;
      if (Dictionary_GetStringPtrByKey(entry, "progressTaskName", &taskName) && taskName != nullptr)
        Dictionary_SetStringByKey(copy, "progressTaskName", taskName);
    }
  }
  return info;
}

// Sends the document to the worker once: the flag stops a second Connected from forwarding again.
// The task id as sender becomes the worker's "workflow", which routes its RunStart and Complete
// back to this run.
void Forward(WorkflowRunStruct* self) {
  StopWaitingForLink(self);
  if (self->forwarded) return;
  self->forwarded = true;
  // Taken again because Forward may be reached without ObserveLink, when the end point was already
  // connected.
  self->endPointId = EndPointId();
  if (!self->observingDrop) {
    self->observingDrop = true;
    NotificationCenter_AddInstanceObserver(kEndPointType, "Disconnected", self->endPointId.c_str(), self,
                                           OnLinkDropped);
    NotificationCenter_AddObserver(kRunType, "RunStart", self, OnRemoteRunStart);
  }
  void* info = NewForwardInfo(self);
  if (Task_IsVerboseLevel(self->task, 1)) Analytics_DumpScrubbed(info, nullptr, nullptr);
  NotificationCenter_Fire(kRunType, "Start", self->taskId, info);
  Dictionary_Release(&info);
}

// The end point is now running, so the worker can be given its URL.
bool OnEndPointRunning(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  RunHold hold(self);
  LaunchWorker(self);
  return true;
}

bool OnEndPointConnected(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  RunHold hold(self);
  // The redirect macros go first, so the worker has them before the run arrives.
  WebGet_RaiseRedirectMacros();
  Forward(self);
  return true;
}

// Ends a forwarded run that lost its worker, unless it has already completed; the cancelled error
// is added only once.
bool OnLinkDropped(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  RunHold hold(self);
  StopWatchingDrop(self);
  if (Task_IsCompleted(self->task)) return true;
  Task_Log(self->task, "The link to the workflow worker dropped");
  if (!Task_HasError(self->task, kTaskErrorCancelled)) Task_AddError(self->task, "%s", kTaskErrorCancelled);
  Task_Complete(self->task, nullptr);
  return true;
}

// The worker's run of this document names this task as its "workflow": its workflow is the one a
// cancel must reach.
bool OnRemoteRunStart(void* user, const char*, const char*, const char*, void* info) {
  // RunStart is observed from every sender; this run takes only a remote one whose arguments name
  // this task as their "workflow".
  WorkflowRunStruct* self = Run_Self(user);
  bool isRemote = false;
  const char* owner = nullptr;
  const char* workflow = nullptr;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) || !isRemote ||
      !Dictionary_GetStringPtrByPath(info, "arguments.workflow", &owner) || !Equal(owner, self->taskId) ||
      !Dictionary_GetStringPtrByKey(info, "workflow", &workflow) || workflow == nullptr)
    return true;
  self->remoteWorkflowId = workflow;
  // The workflow also learns the remote instance id.
  if (self->workflow != nullptr) Workflow_SetRemoteInstanceId(self->workflow, workflow);
  return true;
}

// ---- Ending ----------------------------------------------------------------------------------------

bool OnWorkflowEvent(void* user, const char*, const char*, const char*, void* info) {
  // Observes workflow event completions from every sender and keeps only those of this run's
  // workflow.
  WorkflowRunStruct* self = Run_Self(user);
  const char* workflow = nullptr;
  const char* name = nullptr;
  if (info == nullptr || self->workflow == nullptr || !Dictionary_GetStringPtrByKey(info, "workflow", &workflow) ||
      !Equal(workflow, IdOf(self->workflow).c_str()) || !Dictionary_GetStringPtrByKey(info, "name", &name) ||
      name == nullptr)
    return true;
  RunHold hold(self);
  std::string event = name;
  Analytics_DumpScrubbed(info, self->workflow, Workflow_Log);
  // A failed "load" fails the run as a failed "start" does: its errors are the run's.
  if (Equal(event.c_str(), "start") || Equal(event.c_str(), "apply") || Equal(event.c_str(), "load")) {
    Task_AddErrorFromDictionary(self->task, info);
    Task_AddWarningFromDictionary(self->task, info);
  } else if (Equal(event.c_str(), "unload")) {
    Task_Log(self->task, "Completed from unload event");
    Task_Complete(self->task, nullptr);
  }
  return true;
}

// The worker's Complete for this run, routed here by OnStop with this task id as target: its
// errors, warnings and any nonzero exit code become the run's, and the task completes.
bool OnRemoteComplete(void* user, const char*, const char*, const char*, void* info) {
  WorkflowRunStruct* self = Run_Self(user);
  bool isRemote = false;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) || !isRemote) return true;
  RunHold hold(self);
  Task_AddErrorFromDictionary(self->task, info);
  Task_AddWarningFromDictionary(self->task, info);
  int32_t exitCode = 0;
  if (Dictionary_GetInt32ByKey(info, "exitCode", &exitCode) && exitCode != 0) WorkflowApp_SetExitCode(exitCode);
  Task_Complete(self->task, nullptr);
  return true;
}

// Drops the end point observers once the task ends; the task observers stay until Run_Delete.
bool OnTaskComplete(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  StopWaitingForLink(self);
  StopWatchingDrop(self);
  return true;
}

// Cancel ends the run by one of three routes: a document loaded here is unloaded, a forwarded one
// is cancelled in the worker, and anything else completes at once.
bool OnTaskCancel(void* user, const char*, const char*, const char*, void*) {
  WorkflowRunStruct* self = Run_Self(user);
  if (Task_IsCompleted(self->task)) return true;
  RunHold hold(self);
  if (!Task_HasError(self->task, kTaskErrorCancelled)) Task_AddError(self->task, "%s", kTaskErrorCancelled);
  if (self->loadedHere) {
    // "unload" is queued only once; the run completes when the unload event arrives.
    if (!Workflow_IsTaskQueued(self->workflow, "unload"))
      Workflow_QueueTask(self->workflow, "unload", nullptr, nullptr, nullptr);
    return true;
  }
  std::string remote = self->remoteWorkflowId;
  // Without a RunStart from the worker, the remote workflow is asked of the application by the
  // parent workflow's id or, failing that, by the "workflow" argument.
  if (remote.empty() && self->workflow != nullptr) {
    char found[kInstanceIdSize] = "";
    void* parent = ParentWorkflowOf(self->task);
    std::string container = parent != nullptr ? IdOf(parent) : "";
    const char* named = nullptr;
    if (container.empty() && Dictionary_GetStringPtrByKey(ArgumentsOf(self->task), "workflow", &named) && named)
      container = named;
    if (WorkflowApp_IsInitialized() && !container.empty() &&
        WorkflowApp_GetRemoteWorkflow(container.c_str(), found, sizeof(found)))
      remote = found;
  }
  bool linked = g_module != nullptr && g_module->endPoint != nullptr &&
                NotificationEndPoint_IsConnected(g_module->endPoint);
  // The worker's Complete, handled by OnRemoteComplete, then ends the task.
  if (self->forwarded && linked && !remote.empty()) {
    NotificationCenter_Fire("Workflow", "Cancel", remote.c_str(), nullptr);
    return true;
  }
  Task_Complete(self->task, nullptr);
  return true;
}

// ---- Link table --------------------------------------------------------------------------------------

bool LinkEndPointCreate(void** endPoint, bool worker) {
  if (!NotificationEndPoint_Create(endPoint)) return false;
  NotificationEndPoint_SetWorker(*endPoint, worker);
  return true;
}

// True when there is no module or no end point to process.
bool LinkEndPointProcess() {
  return g_module == nullptr || g_module->endPoint == nullptr || NotificationEndPoint_Process(g_module->endPoint);
}

// The link operations handed to the application through WorkflowRun_GetLinkInterface.
constexpr WorkflowAppLinkInterface kLinkInterface = {
    .EndPointCreate = LinkEndPointCreate,
    .EndPointStart = NotificationEndPoint_Start,
    .EndPointStop = NotificationEndPoint_Stop,
    .EndPointDelete = NotificationEndPoint_Delete,
    .EndPointAddEndPoint = NotificationEndPoint_AddEndPoint,
    .EndPointReadSwitchURL = NotificationEndPoint_ReadSwitchURL,
    .EndPointGetInstanceId = NotificationEndPoint_GetInstanceId,
    .EndPointProcess = LinkEndPointProcess,
    .RunInit = WorkflowRun_Init,
    .RunRemove = WorkflowRun_Remove,
    .RunSetEndPoint = WorkflowRun_SetNotificationEndPointHandle,
    .RunGetRunningCount = WorkflowRun_GetRunningCount,
};

}  // namespace

// The interface OnStart sets on its top-level tasks: creation and reference counting of the run.
const TaskInterface WorkflowRun_INTERFACE = {
    .TypeName = "WorkflowRun",
    .Create = WorkflowRun_Create,
    .AddRef = WorkflowRun_AddRef,
    .Release = WorkflowRun_Release,
};

// Main thread only; a second call without WorkflowRun_Remove aborts. The module then observes
// Start and Stop.
bool WorkflowRun_Init() {
  Thread_AssertMainThread();
  if (g_module != nullptr)
    Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (GlobalWorkflowRun == NULL) WorkflowRun already initialized");
  g_module = new ModuleState();
  NotificationCenter_AddObserver(kRunType, "Start", g_module, OnStart);
  NotificationCenter_AddObserver(kRunType, "Stop", g_module, OnStop);
  return true;
}

bool WorkflowRun_Remove() {
  if (g_module == nullptr) return true;
  // Each one holds its run and, through it, its workflow and that workflow's tasks.
  std::unordered_map<void*, std::string> globalTasks;
  // The loop works on a local map, leaving the member map empty while tasks are released.
  globalTasks.swap(g_module->globalTasks);
  for (auto& [task, endPointId] : globalTasks) {
    char taskId[kInstanceIdSize] = "";
    Task_GetInstanceId(task, taskId, sizeof(taskId));
    // Observers come off before the release, so releasing the task does not run OnGlobalComplete.
    StopGlobalObservers(task, taskId, endPointId);
    void* reference = task;
    Task_Release(&reference);
  }
  NotificationCenter_RemoveObserver(kRunType, "Start", g_module, OnStart);
  NotificationCenter_RemoveObserver(kRunType, "Stop", g_module, OnStop);
  delete g_module;
  g_module = nullptr;
  return true;
}

// Requires WorkflowRun_Init; the module stores the handle and never deletes it.
bool WorkflowRun_SetNotificationEndPointHandle(void* endPoint) {
  Debug_CheckPointer(g_module);
  g_module->endPoint = endPoint;
  return true;
}

// Zero when the module does not exist.
int32_t WorkflowRun_GetRunningCount() { return g_module != nullptr ? g_module->running.load() : 0; }

// Registers the task observers and the workflow event observer that Run_Delete later removes;
// delayed cancel is set on the task.
bool WorkflowRun_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  WorkflowRunStruct* self = Class_Create(WorkflowRunStruct, kWorkflowRunTag, Run_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  Task_SetDelayedCancel(task, true);
  NotificationCenter_AddObserver("WorkflowEvent", "Complete", self, OnWorkflowEvent);
  for (const TaskObserver& observer : kTaskObservers)
    NotificationCenter_AddInstanceObserver(observer.type, observer.notification, self->taskId, self,
                                           observer.callback);
  *out = self;
  return true;
}

void* WorkflowRun_AddRef(void* run) { return Class_AddRef(Run_Self(run)); }

int32_t WorkflowRun_Release(void** run) {
  Debug_CheckPointer(run);
  // Checks the class tag before the release.
  Run_Self(*run);
  return Class_Release(run);
}

const WorkflowAppLinkInterface* WorkflowRun_GetLinkInterface() { return &kLinkInterface; }

// Turns the document's argument text into the worker's argument vector: it expands each field,
// refuses host switches, appends the link switches and some of this process's own switches, and
// requires the result to survive building and splitting again.
bool WorkflowRun_BuildWorkerArguments(const char* arguments, const char* ownCommandLine, void* user,
                                      WorkflowRunExpandFunction expand, std::vector<std::string>* out,
                                      std::string* refusal) {
  Debug_CheckPointer(arguments);
  Debug_CheckPointer(out);
  Debug_CheckPointer(refusal);
  out->clear();
  refusal->clear();
  std::vector<std::string> fields;
  for (std::string& field : SplitFields(arguments)) {
    if (expand != nullptr) {
      std::vector<char> expanded(static_cast<size_t>(kCommandLineSize));
      String_CopyLength(expanded.data(), field.c_str(), kCommandLineSize);
      expand(user, expanded.data(), kCommandLineSize);
      field = expanded.data();
    }
    // A field that expands to nothing is dropped.
    if (field.empty()) continue;
    for (const char* name : kHostSwitches) {
      std::string text = std::string("--") + name;
      // A field is refused when its switch name is a host switch, or when "--" plus that name
      // appears anywhere after its first character. For example, `--x=a--wfendpoint` is refused.
      if (Equal(SwitchName(field).c_str(), name) || ContainsWithoutCase(field, text, 1)) {
        *refusal = "the arguments may not set " + text;
        return false;
      }
    }
    fields.push_back(field);
  }
  std::vector<std::string> elements = fields;
  elements.push_back("--debugfileid=elevated");
  elements.push_back("--wfworker");
  elements.push_back(std::string("--wfendpoint=") + kWorkflowRunEndPointDescriptor);
  const char* own = ownCommandLine != nullptr ? ownCommandLine : "";
  char value[kCommandLineSize] = "";
  // The own skin is passed on only when the document's arguments do not set one.
  if (!HasSwitch(fields, "skin") && CommandLine_GetFieldByName(own, "skin", value, sizeof(value)))
    elements.push_back(std::string("--skin=") + value);
  for (const char* name : {"debug", "debugfile"}) {
    if (!HasSwitch(fields, name) && CommandLine_IsFieldSet(own, name)) elements.push_back(std::string("--") + name);
  }
  if (!HasSwitch(fields, "verbose") && CommandLine_IsFieldSet(own, "verbose")) {
    value[0] = 0;
    // A valued verbose is passed on with its value; a bare one is passed on bare.
    if (CommandLine_GetFieldByName(own, "verbose", value, sizeof(value)) && value[0] != 0)
      elements.push_back(std::string("--verbose=") + value);
    else
      elements.push_back("--verbose");
  }
  // Refuses the whole vector when any element would not read back from the joined line exactly as
  // given.
  if (!ReadsBackAsGiven(elements)) {
    *refusal = "an argument would not reach the worker as it stands";
    return false;
  }
  *out = std::move(elements);
  return true;
}

bool WorkflowRun_SetWorkerProgram(const char* path) {
  // A null path clears the setting, so this process's own program is used again.
  g_workerProgram = path != nullptr ? path : "";
  return true;
}
