// The workflow application's service half: start-up and tear-down of the services below the
// engine, the service pump, the status of the meters, task and workflow bookkeeping, graceful
// shutdown, restart requests, crash events and the expiry of old log files.
#include "engine/workflowapp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/asyncfile.h"
#include "core/linux/asyncsocket.h"
#include "core/linux/ioworker.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/time.h"
#include "crypto/authenticate.h"
#include "crypto/credentialbroker.h"
#include "engine/task.h"
#include "engine/tasktypelist.h"
#include "engine/workflow.h"
#include "engine/workflowapp-internal.h"
#include "web/analytics.h"
#include "web/asynchttp.h"
#include "web/coreinterop.h"
#include "web/socket.h"
#include "web/webauthenticate.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-share.h"
#include "web/webrequestpool.h"

namespace {

// Buffer size for task names, terminator included: Cut keeps at most 239 bytes of a name, and
// PayloadString never reads more than this many bytes into its stack buffer.
constexpr int32_t kNameSize = 240;  // task names kept up to 239 bytes
// Buffer size for instance ids, terminator included: Cut(sender, kIdSize) keeps the first 35
// characters, so every bookkeeping key and value derived from a sender is at most 35 characters
// long.
constexpr int32_t kIdSize = 36;     // ids up to 35 characters
// Debug flag bit that WorkflowApp_ExpireLogs checks before it does anything; without this bit set,
// log expiry returns false at once.
constexpr uint32_t kDebugFlagExpireLogs = 0x80;

// Set by WorkflowApp_InitMinimal right after the struct is created and cleared by
// WorkflowApp_RemoveMinimal just before it is destroyed. The notification handlers test it for
// null, so a notification delivered outside that window does nothing.
WorkflowAppStruct* g_app = nullptr;

// Flags the engine reads with or without the singleton.
bool g_shuttingDown = false;
// Starts from the "Workflow" log verbosity level 2 in WorkflowApp_InitMinimal, can be changed by
// WorkflowApp_SetVerbose, and goes back to false in WorkflowApp_RemoveMinimal.
bool g_verbose = false;
// Empty until WorkflowApp_InitMinimal reads the "wfworker" switch or WorkflowApp_SetWorker sets
// it. While it is empty, WorkflowApp_IsWorker reads the switch from the process command line
// instead. WorkflowApp_RemoveMinimal empties it again.
std::optional<bool> g_worker;
// Read from the "wfselfupdate" switch at start-up and reset to false at tear-down; only
// WorkflowApp_SetSelfUpdate and WorkflowApp_IsSelfUpdate touch it otherwise.
bool g_selfUpdate = false;
// Points at self->taskTypes once WorkflowApp_InitMinimal has filled the default task list.
// WorkflowApp_SetTaskTypeListHandle can point it elsewhere, and WorkflowApp_RemoveMinimal sets it
// to null after releasing the application's list.
void* g_applicationTaskTypes = nullptr;
// Defaults to true. In this file only WorkflowApp_SetPreventSystemShutdown and
// WorkflowApp_GetPreventSystemShutdown touch it, and tear-down does not reset it.
bool g_preventSystemShutdown = true;

// How long a worker waits for its host to hand over the end point URL; the host writes it as
// soon as the launch returns, so this only bounds a host that died in between.
constexpr int32_t kEndPointURLWaitMs = 30000;

// Nesting deeper than this is taken for a loop of workflow-run tasks.
constexpr int32_t kMaximumNesting = 64;

// The workflow a task runs in, read from the live objects: its workflow, else its "workflow"
// argument (the top-level run task names the "Global" sender there).
bool TaskWorkflowOf(const char* taskId, std::string* workflowId, void** workflow) {
  *workflow = nullptr;
  // The sender id is turned back into a live object. An id whose task is already gone fails the
  // handle check, and the function returns false with *workflow still null.
  void* task = Class_ConvertFromInstanceId(taskId);
  if (!Task_ValidHandle(task)) return false;
  // The task's own workflow handle is preferred. *workflow is left set, which lets
  // WorkflowByTaskId climb to the task that started that workflow.
  if (Task_GetWorkflowHandle(task, workflow)) {
    char id[kInstanceIdSize] = "";
    Workflow_GetInstanceId(*workflow, id, sizeof(id));
    *workflowId = id;
    return true;
  }
  // Fallback for a task with no workflow handle: the "workflow" string argument. *workflow stays
  // null here, so WorkflowByTaskId stops climbing at this level.
  void* arguments = nullptr;
  const char* named = nullptr;
  if (!Task_GetDictionaryHandle(task, &arguments) || arguments == nullptr ||
      !Dictionary_GetStringPtrByKey(arguments, "workflow", &named) || named == nullptr)
    return false;
  *workflowId = named;
  return true;
}

// Works from the live task and workflow objects, not from the bookkeeping dictionaries. The result
// is either the task's own workflow id or the outer result, when the test on the next lines
// accepts it; any other outer id is dropped. Recursion stops once depth reaches 64, so at most 64
// parents are climbed.
std::optional<std::string> WorkflowByTaskId(const char* taskId, bool traverse, int32_t depth) {
  std::string workflowId;
  void* workflow = nullptr;
  if (!TaskWorkflowOf(taskId, &workflowId, &workflow)) return std::nullopt;
  void* parentTask = nullptr;
  // Climbing stops, and the task's own workflow id is returned, when traverse is off, when the id
  // came from the "workflow" argument (no handle), at the depth limit, or when the workflow has no
  // starting task.
  if (!traverse || workflow == nullptr || depth >= kMaximumNesting || !Workflow_GetTaskHandle(workflow, &parentTask))
    return workflowId;
  char parentId[kInstanceIdSize] = "";
  Task_GetInstanceId(parentTask, parentId, sizeof(parentId));
  // Asks the same question of the task that started this workflow, one level deeper.
  std::optional<std::string> outer = WorkflowByTaskId(parentId, traverse, depth + 1);
  // The run that started a product's workflow belongs to no workflow ("Global"): the product's
  // workflow is then the top level.
  if (outer.has_value() && !String_CompareWithoutCase(outer->c_str(), "Global")) return outer;
  return workflowId;
}

// A copy of the table handed to WorkflowApp_SetLinkInterface. Every slot is tested for null before
// it is called, so an empty table turns off the end point and WorkflowRun features without
// failing.
WorkflowAppLinkInterface g_link{};
void* g_probeUser = nullptr;
// Called with the name of each pump step just before that step runs. It stays null until
// WorkflowApp_SetPumpProbe sets it.
WorkflowAppPumpProbe g_probe = nullptr;
// When null, WallClock uses Time_GetCurrentEncoded; WorkflowApp_SetWallClockHook replaces the
// source of "now" for log expiry.
double (*g_wallClock)() = nullptr;
// The core script classes' module, registered once by WorkflowApp_InitInterop and freed in
// WorkflowApp_RemoveMinimal.
InteropModule g_coreInteropModule = nullptr;

void Probe(const char* service) {
  if (g_probe != nullptr) g_probe(g_probeUser, service);
}

// Bounds a C string the way a size-byte buffer would, leaving room for the terminator. Null
// becomes "". For example, with size 36 a 40-character id keeps its first 35 characters.
std::string Cut(const char* text, int32_t size) {
  std::string value = text != nullptr ? text : "";
  if (static_cast<int32_t>(value.size()) > size - 1) value.resize(static_cast<size_t>(size - 1));
  return value;
}

// Returns false without writing when capacity is zero or negative. Otherwise it copies and returns
// true only when value.size() < capacity, that is, when the value plus its terminator fits. A
// 10-character value needs a capacity of at least 11.
bool CopyOut(const std::string& value, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  String_CopyLength(buffer, value.c_str(), capacity);
  return static_cast<int32_t>(value.size()) < capacity;
}

// Case-insensitive test; a null on either side gives false without calling the comparison.
bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && String_CompareWithoutCase(a, b); }

// ---- Payload readers -------------------------------------------------------------------------

std::string PayloadString(void* info, const char* key, int32_t size) {
  char buffer[kNameSize] = "";
  if (info == nullptr || !Dictionary_GetStringByKey(info, key, buffer, std::min<int32_t>(size, sizeof(buffer))))
    return "";
  return buffer;
}

// Presence test only: a key whose value is empty or not a string still counts.
bool PayloadHas(void* info, const char* key) { return info != nullptr && Dictionary_ContainsKey(info, key); }

// False unless the payload exists, the key reads as a boolean and that value is true; a missing
// key therefore means false.
bool PayloadBoolean(void* info, const char* key) {
  bool value = false;
  return info != nullptr && Dictionary_GetBooleanByKey(info, key, &value) && value;
}

// ---- Bookkeeping lookups -----------------------------------------------------------------------

std::optional<std::string> Lookup(void* dictionary, const std::string& key) {
  const char* text = nullptr;
  if (dictionary == nullptr || key.empty() || !Dictionary_GetStringPtrByKey(dictionary, key.c_str(), &text) ||
      text == nullptr)
    return std::nullopt;
  return std::string(text);
}

// Which workflow a task belongs to, climbing through the tasks that started its workflows while
// traverse is set; "Global" found on the way wins.
std::optional<std::string> WorkflowOfTask(WorkflowAppStruct* self, const std::string& taskId, bool traverse,
                                          int depth = 0) {
  std::optional<std::string> workflow = Lookup(self->taskWorkflows, taskId);
  if (!workflow) return std::nullopt;
  std::optional<std::string> parentTask = Lookup(self->workflowParents, *workflow);
  if (!traverse || !parentTask || depth > 64) return workflow;
  std::optional<std::string> upper = WorkflowOfTask(self, *parentTask, traverse, depth + 1);
  if (upper && Equal(upper->c_str(), "Global")) return upper;
  // An upper level that exists but is not "Global" still yields this level's own workflow, so only
  // "Global" passes upward through the levels.
  return upper ? workflow : std::nullopt;
}

// True as soon as the task's workflow, or with traverse the workflow of any task that started an
// enclosing workflow, matches workflowId. For example, with T→W1, W1→P and P→W0, asking about T in
// W0 with traverse gives true, and without traverse gives false.
bool TaskInWorkflow(WorkflowAppStruct* self, const std::string& taskId, const char* workflowId, bool traverse,
                    int depth) {
  std::optional<std::string> workflow = Lookup(self->taskWorkflows, taskId);
  if (!workflow) return false;
  if (Equal(workflow->c_str(), workflowId)) return true;
  if (!traverse || depth > 64) return false;
  std::optional<std::string> parentTask = Lookup(self->workflowParents, *workflow);
  return parentTask && TaskInWorkflow(self, *parentTask, workflowId, traverse, depth + 1);
}

// Starts with the workflow itself, so a workflow is always inside itself. It then climbs from each
// workflow to the task that started it and on to that task's workflow, until a match, a missing
// link or a depth past 64.
bool WorkflowInWorkflow(WorkflowAppStruct* self, const std::string& workflowId, const char* containerId, int depth) {
  if (Equal(workflowId.c_str(), containerId)) return true;
  if (depth > 64) return false;
  std::optional<std::string> parentTask = Lookup(self->workflowParents, workflowId);
  if (!parentTask) return false;
  std::optional<std::string> parentWorkflow = Lookup(self->taskWorkflows, *parentTask);
  return parentWorkflow && WorkflowInWorkflow(self, *parentWorkflow, containerId, depth + 1);
}

// Shaped like a dictionary enumeration callback. A null name compares unequal to "global", so a
// running task recorded without a usable name counts as busy.
bool RunningTaskNotGlobal(void*, const char*, const char* name) { return !Equal(name, "global"); }

// ---- Status ------------------------------------------------------------------------------------

bool StatusChanged(void*, void*, void*, const char*) {
  if (g_app != nullptr) g_app->statusChanged = true;
  return true;
}
bool StatusKeyChanged(void*, void*, void*, const char*, const char*) { return StatusChanged(nullptr, nullptr, nullptr, nullptr); }
bool StatusValueChanged(void*, void*, void*, const char*, const char*, int32_t) {
  return StatusChanged(nullptr, nullptr, nullptr, nullptr);
}

// Runs at most once per 1.0 of Thread_GetTime. The first pass runs at once, because start-up sets
// nextStatusTime to startTime. The meters go into statusWork first, and syncing that into status
// fires the change callbacks, so the flag must be read after the sync.
bool PumpStatus(WorkflowAppStruct* self) {
  double now = Thread_GetTime();
  if (now < self->nextStatusTime) return true;
  WorkflowApp_Dump(self->statusWork);
  Dictionary_Sync(self->status, self->statusWork, nullptr, nullptr);
  if (self->statusChanged) {
    // Cleared before the notification is fired, so a change made while the notification is being
    // handled is reported on the next pass.
    self->statusChanged = false;
    NotificationCenter_FireAfterDelay("WorkflowApp", "Status", self->header.InstanceId, 0, self->status);
  }
  self->nextStatusTime = now + 1.0;
  return true;
}

// Keeps the current value for whichever side is not given. For example, with a read of 500, no
// write and a current write limit of 200, the call sets (500, 200).
bool SetMeterLimit(MeterRW meter, std::optional<int32_t> read, std::optional<int32_t> write) {
  int32_t readLimit = 0;
  int32_t writeLimit = 0;
  MeterRW_GetLimitBandwidth(meter, &readLimit, &writeLimit);
  return MeterRW_SetLimitBandwidth(meter, read.value_or(readLimit), write.value_or(writeLimit));
}

// ---- Task analytics ------------------------------------------------------------------------------

bool ExpandTaskKey(void* task, const char* name, const char* arguments, char* output, int32_t size) {
  return Task_ExpandKey(task, name, arguments, output, size);
}

// A copy of the source without its private items, then without what must never leave the
// machine: the analytics client scrubs "arguments" again, but "status" it does not.
void MergeScrubbed(void* event, const char* key, void* source) {
  void* target = nullptr;
  Dictionary_AddDictionary(event, key, &target, nullptr);
  if (source == nullptr) return;
  Dictionary_Merge(target, source, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  Analytics_ScrubCredentials(target);
}

// Drops the event for notifications relayed from another process, for ids whose task is gone, and
// for private tasks. Otherwise it sends one analytics event named after the task type, with
// expanded arguments, status and the workflow's analytics. Only the two dictionaries created here
// are released.
void SendTaskEvent(const char* sender, void* info) {
  if (PayloadBoolean(info, "isRemote")) return;
  void* task = Class_ConvertFromInstanceId(sender);
  if (!Task_ValidHandle(task)) return;
  bool isPrivate = false;
  Task_GetPrivate(task, &isPrivate);
  if (isPrivate) return;
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* expanded = nullptr;
  // Arguments are expanded in a private copy, so the task's own argument dictionary keeps its
  // unexpanded values.
  Dictionary_Create(&expanded);
  if (arguments != nullptr) Dictionary_Merge(expanded, arguments, kDictionaryMergeOverwrite);
  String_ExpandDictionary(expanded, task, ExpandTaskKey);

  void* event = nullptr;
  Dictionary_Create(&event);
  const char* name = nullptr;
  Task_GetNamePtr(task, &name);
  Dictionary_SetStringByKey(event, "taskName", name != nullptr ? name : "");
  double elapsed = 0;
  Task_GetTimeElapsed(task, &elapsed);
  Dictionary_SetFloat64ByKey(event, "elapsedTime", elapsed);
  bool cancelled = Task_IsCancelled(task);
  Dictionary_SetBooleanByKey(event, "cancelled", cancelled);
  // A cancelled task never counts as successful, even when it reported no errors.
  Dictionary_SetBooleanByKey(event, "successful", !cancelled && Task_GetErrorCount(task) == 0);
  MergeScrubbed(event, "arguments", expanded);
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task, &status);
  MergeScrubbed(event, "status", status);
  void* workflow = nullptr;
  void* workflowAnalytics = nullptr;
  if (Task_GetWorkflowHandle(task, &workflow) && workflow != nullptr)
    Workflow_GetAnalyticsDictionaryHandle(workflow, &workflowAnalytics);
  void* analytics = nullptr;
  // The "analytics" sub-dictionary is added even when the task has no workflow; it then stays
  // empty.
  Dictionary_AddDictionary(event, "analytics", &analytics, nullptr);
  if (workflowAnalytics != nullptr)
    Dictionary_Merge(analytics, workflowAnalytics, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  const TaskInterface* type = nullptr;
  Task_GetInterface(task, &type);
  // A task without an interface or type name sends its event under an empty type name.
  Analytics_SendEvent(type != nullptr && type->TypeName != nullptr ? type->TypeName : "", event);
  Dictionary_Release(&event);
  Dictionary_Release(&expanded);
}

// ---- Notification handlers ---------------------------------------------------------------------

bool OnTaskStart(void*, const char*, const char*, const char* sender, void* info) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || sender == nullptr) return true;
  std::string taskId = Cut(sender, kIdSize);
  // Only a payload with "name" registers the task as running, so a start without a name never
  // holds up a graceful shutdown.
  if (PayloadHas(info, "name"))
    Dictionary_SetStringByKey(self->runningTasks, taskId.c_str(), PayloadString(info, "name", kNameSize).c_str());
  std::string workflow = PayloadString(info, "workflow", kIdSize);
  if (workflow.empty()) return true;
  // A WorkflowRun task's id names the workflow it runs in the worker: its tasks belong to the
  // workflow that task runs in.
  if (std::optional<std::string> outer = Lookup(self->taskWorkflows, workflow)) workflow = *outer;
  Dictionary_SetStringByKey(self->taskWorkflows, taskId.c_str(), workflow.c_str());
  void* list = nullptr;
  // The list for a workflow is created when its first task starts, and it lasts until a
  // WorkflowEvent Complete for that workflow removes it.
  if (!Dictionary_GetListByKey(self->workflowTasks, workflow.c_str(), &list) || list == nullptr)
    Dictionary_AddList(self->workflowTasks, workflow.c_str(), &list, nullptr);
  Dictionary_AddString(list, nullptr, taskId.c_str(), nullptr);
  return true;
}

// Only the running entry goes here. The task→workflow entry stays until its workflow's
// WorkflowEvent Complete, so membership questions still work for finished tasks.
bool OnTaskComplete(void*, const char*, const char*, const char* sender, void* info) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || sender == nullptr) return true;
  Dictionary_RemoveByKey(self->runningTasks, Cut(sender, kIdSize).c_str());
  SendTaskEvent(sender, info);
  return true;
}

// Records workflow→starting task. An entry here is what makes WorkflowApp_IsWorkflowRemote true,
// and it is what the climbs through workflowParents follow.
bool OnWorkflowRunRun(void*, const char*, const char*, const char*, void* info) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || !PayloadHas(info, "task") || !PayloadHas(info, "workflow")) return true;
  Dictionary_SetStringByKey(self->workflowParents, PayloadString(info, "workflow", kIdSize).c_str(),
                            PayloadString(info, "task", kIdSize).c_str());
  return true;
}

// Enumeration callback for one workflow's task list; user is the singleton.
bool RemoveTaskWorkflow(void* user, const char* taskId) {
  Dictionary_RemoveByKey(static_cast<WorkflowAppStruct*>(user)->taskWorkflows, taskId);
  return true;
}

// Any completion event for a workflow drops its tasks from taskWorkflows and removes its list. A
// remote completion also drops the workflow id's own taskWorkflows entry (a run task id). The
// parent link goes only on an event named "unload", so other events keep the workflow marked
// remote.
bool OnWorkflowEventComplete(void*, const char*, const char*, const char*, void* info) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || !PayloadHas(info, "name") || !PayloadHas(info, "workflow")) return true;
  std::string workflow = PayloadString(info, "workflow", kIdSize);
  Dictionary_EnumerateListString(self->workflowTasks, workflow.c_str(), self, RemoveTaskWorkflow);
  Dictionary_RemoveByKey(self->workflowTasks, workflow.c_str());
  if (PayloadBoolean(info, "isRemote")) Dictionary_RemoveByKey(self->taskWorkflows, workflow.c_str());
  if (Equal(PayloadString(info, "name", kNameSize).c_str(), "unload"))
    Dictionary_RemoveByKey(self->workflowParents, workflow.c_str());
  return true;
}

// Declared ahead because OnShutdown registers it.
bool OnShutdownProcess(void* user, const char*, const char*, const char*, void*);

// The flag is set before the worker checks, so a worker that ignores this notification also
// ignores every later one until WorkflowApp_SetShuttingDown(false) or tear-down clears the flag.
bool OnShutdown(void*, const char* type, const char* notification, const char* sender, void* info) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || g_shuttingDown) return true;
  g_shuttingDown = true;
  if (g_worker.value_or(false)) {
    if (PayloadBoolean(info, "isRemote")) {
      Log_Debug("Ignoring shutdown notification from remote process");
      return true;
    }
    bool canRemote = true;
    // A missing "canRemote" keeps the default of true, so a worker ignores a local shutdown unless
    // the payload says canRemote is false.
    if (info != nullptr && Dictionary_ContainsKey(info, "canRemote")) Dictionary_GetBooleanByKey(info, "canRemote", &canRemote);
    if (canRemote) {
      Log_Debug("Ignoring shutdown notification locally, forwarding to remote process");
      return true;
    }
  }
  int32_t exitCode = 0;
  // The exit code is applied before the force test, so it holds whether or not the shutdown is
  // deferred.
  if (info != nullptr && Dictionary_GetInt32ByKey(info, "exitCode", &exitCode)) Debug_SetExitCode(exitCode);
  // A request that is already marked "force" on its first arrival is not deferred. The forced
  // re-fire from OnShutdownProcess returns at the shuttingDown test above instead.
  if (PayloadBoolean(info, "force")) return true;
  (void)type;
  (void)notification;
  // The payload is copied so the later re-fire carries the original fields. A non-null
  // shutdownRequest also tells WorkflowApp_RemoveMinimal that an observer is still registered.
  Dictionary_Create(&self->shutdownRequest);
  if (info != nullptr) Dictionary_Merge(self->shutdownRequest, info, kDictionaryMergeOverwrite);
  // With no sender, the observer and the re-fire use "Global"; OnShutdownProcess turns that back
  // into a null sender.
  self->shutdownSender = sender != nullptr ? sender : "Global";
  NotificationCenter_AddProcessObserver(self->shutdownSender.c_str(), self, OnShutdownProcess);
  return true;
}

// Waits on every pass until no task but "global" runs, then asks again with "force".
bool OnShutdownProcess(void* user, const char*, const char*, const char*, void*) {
  auto* self = static_cast<WorkflowAppStruct*>(user);
  if (WorkflowApp_IsBusy()) return true;
  std::string sender = self->shutdownSender;
  void* request = self->shutdownRequest;
  self->shutdownRequest = nullptr;
  NotificationCenter_RemoveProcessObserver(sender.c_str(), self, OnShutdownProcess);
  Dictionary_SetBooleanByKey(request, "force", true);
  NotificationCenter_Fire("WorkflowApp", "Shutdown", Equal(sender.c_str(), "Global") ? nullptr : sender.c_str(),
                          request);
  Dictionary_Release(&request);
  return true;
}

// Only the bandwidth keys present in the payload change. A payload with neither key leaves the
// meter untouched, and the handler always reports true.
bool OnLimit(MeterRW meter, void* info) {
  std::optional<int32_t> read;
  std::optional<int32_t> write;
  int32_t value = 0;
  if (info != nullptr && Dictionary_GetInt32ByKey(info, "readBandwidth", &value)) read = value;
  if (info != nullptr && Dictionary_GetInt32ByKey(info, "writeBandwidth", &value)) write = value;
  if (read || write) SetMeterLimit(meter, read, write);
  return true;
}

// Returns true without touching anything when there is no singleton; the remote variant below does
// the same.
bool OnLocalLimit(void*, const char*, const char*, const char*, void* info) {
  return g_app == nullptr || OnLimit(g_app->localMeter, info);
}

bool OnRemoteLimit(void*, const char*, const char*, const char*, void* info) {
  return g_app == nullptr || OnLimit(g_app->remoteMeter, info);
}

// Reports only local failures that ask for it ("reportError") and carry both "remoteIp" and
// "remotePort". The port is taken from "remotePort"; any port parsed from the address text is
// discarded. WebGet_ErrorFilter then decides whether the address and port are reported.
bool OnWebGetConnectionError(void*, const char*, const char*, const char*, void* info) {
  if (info == nullptr || PayloadBoolean(info, "isRemote") || !PayloadBoolean(info, "reportError")) return true;
  const char* ipText = nullptr;
  int32_t port = 0;
  if (!Dictionary_GetStringPtrByKey(info, "remoteIp", &ipText) || ipText == nullptr ||
      !Dictionary_GetInt32ByKey(info, "remotePort", &port))
    return true;
  uint32_t address = 0;
  uint16_t ignoredPort = 0;
  String_ConvertToIP(ipText, &address, &ignoredPort);
  if (!WebGet_ErrorFilter(address, port)) return true;
  // The failed URL may carry an access token in its query.
  void* event = nullptr;
  Dictionary_Create(&event);
  Dictionary_Merge(event, info, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  Analytics_ScrubCredentials(event);
  Analytics_SendEvent("WebGetError", event);
  Dictionary_Release(&event);
  return true;
}

bool OnRedirectChanged(void*, const char*, const char*, const char*, void* info) {
  // Only notifications relayed from another process apply the macros here; local ones return
  // unchanged.
  if (!PayloadBoolean(info, "isRemote")) return true;
  void* macros = nullptr;
  if (Dictionary_GetDictionaryByKey(info, "macros", &macros) && macros != nullptr)
    WebGet_RedirectAddMacrosFromDictionary(macros);
  return true;
}

// Hands the host's end point URL to this process's end point, at most once. It needs an end point,
// a linked add function and the "wfendpoint" switch.
bool OnEndPointRunning(void*, const char*, const char*, const char*, void*) {
  WorkflowAppStruct* self = g_app;
  if (self == nullptr || self->endPoint == nullptr || g_link.EndPointAddEndPoint == nullptr) return true;
  // The switch names a descriptor, never the URL: the token in it must not show on a command line.
  if (self->endPointLinked || !WorkflowApp_IsCommandFieldSet("wfendpoint")) return true;
  // Set before the read, so a failed or timed-out read is not tried again on a later Running
  // notification.
  self->endPointLinked = true;
  char url[512] = "";
  // Waits up to 30000 ms for the URL; a URL that does not fit the 512-byte buffer counts as a
  // failed read only if the linked reader reports it so.
  if (g_link.EndPointReadSwitchURL == nullptr ||
      !g_link.EndPointReadSwitchURL(nullptr, kEndPointURLWaitMs, url, sizeof(url))) {
    Log_Error("Unable to read the host's end point");
    return true;
  }
  g_link.EndPointAddEndPoint(self->endPoint, url);
  // The buffer is wiped once the URL has been handed on, so its copy of the token does not outlive
  // the call.
  std::fill(std::begin(url), std::end(url), '\0');
  return true;
}

// Only marks the disconnect. WorkflowApp_Process completes it once no WorkflowRun is running, so
// running runs are not cut off.
bool OnEndPointDisconnected(void*, const char*, const char*, const char*, void*) {
  if (g_app != nullptr) g_app->disconnectPending = true;
  return true;
}

struct PlainObserver {
  const char* type;
  const char* notification;
  NotificationObserverCallback callback;
};

// The same table drives both registration in WorkflowApp_InitMinimal and removal in
// WorkflowApp_RemoveMinimal, so every added observer has a matching removal.
constexpr PlainObserver kPlainObservers[] = {
    {"WebGet", "RedirectChanged", OnRedirectChanged},
    {"WorkflowApp", "Shutdown", OnShutdown},
    {"WorkflowApp", "LocalLimit", OnLocalLimit},
    {"WorkflowApp", "RemoteLimit", OnRemoteLimit},
    {"WebGetConnection", "Error", OnWebGetConnectionError},
    {"Task", "Start", OnTaskStart},
    {"Task", "Complete", OnTaskComplete},
    {"WorkflowRun", "Run", OnWorkflowRunRun},
    {"WorkflowEvent", "Complete", OnWorkflowEventComplete},
};

// ---- The pump -------------------------------------------------------------------------------------

bool PumpEventQueue() {
  // The flush result is ignored here; the pump step always reports success.
  EventQueue_Flush(nullptr);
  return true;
}
bool PumpWebCache() { return WebCache_Expire(false); }
bool PumpNotificationCenter() { return NotificationCenter_Process(); }
// Without a linked end point processor this step is a no-op that reports success.
bool PumpEndPoint() { return g_link.EndPointProcess == nullptr || g_link.EndPointProcess(); }

struct PumpService {
  const char* name;
  bool (*run)();
};

// The services after the status and the library checks, in the order they get their turn.
constexpr PumpService kPumpServices[] = {
    {"EventQueue", PumpEventQueue},
    {"IOWorker", IOWorker_Process},
    {"Meter", Meter_Process},
    {"WebCache", PumpWebCache},
    {"NotificationCenter", PumpNotificationCenter},
    {"Interop", Interop_Process},
    {"NotificationEndPoint", PumpEndPoint},
    {"Analytics", Analytics_Process},
};

// Counts as zero when no run counter is linked. A pending disconnect then completes on the next
// pump, and WorkflowApp_IsActive is false.
int32_t RunningWorkflowRuns() { return g_link.RunGetRunningCount != nullptr ? g_link.RunGetRunningCount() : 0; }

// ---- Log expiry -------------------------------------------------------------------------------------

double WallClock() { return g_wallClock != nullptr ? g_wallClock() : Time_GetCurrentEncoded(); }

}  // namespace

namespace workflowapp {

// Unchecked access for callers that may run when there is no singleton, such as the web request
// routing.
WorkflowAppStruct* Instance() { return g_app; }

WorkflowAppStruct* Self() {
  Debug_CheckPointer(g_app);
  // Also checks the class tag, so a pointer to anything other than the workflow application fails
  // here instead of being used.
  return Class_CheckTagAs<WorkflowAppStruct>(g_app, kWorkflowAppTag, __FILE__, __LINE__);
}

}  // namespace workflowapp

using workflowapp::Self;

// ---- Slots and hooks -------------------------------------------------------------------------------

bool WorkflowApp_SetLinkInterface(const WorkflowAppLinkInterface* table) {
  // A null table resets every slot to empty, which turns the end point and WorkflowRun features
  // off.
  g_link = table != nullptr ? *table : WorkflowAppLinkInterface{};
  return true;
}

// Passing a null probe stops the per-step calls; the user pointer is stored whether or not a probe
// is given.
bool WorkflowApp_SetPumpProbe(void* user, WorkflowAppPumpProbe probe) {
  g_probeUser = user;
  g_probe = probe;
  return true;
}

bool WorkflowApp_SetWallClockHook(double (*clock)()) {
  g_wallClock = clock;
  return true;
}

// ---- Life cycle --------------------------------------------------------------------------------------

bool WorkflowApp_InitMinimal(const char* commandLine) {
  Thread_AssertMainThread();
  Debug_Assert(g_app == nullptr, "WorkflowApp already initialized");
  const char* line = commandLine != nullptr ? commandLine : "";
  WorkflowAppStruct* self = Class_Create(WorkflowAppStruct, kWorkflowAppTag, nullptr, kClassCreateTracked);
  g_app = self;
  if (CommandLine_IsFieldSet(line, "debuginterop")) Interop_SetVerbose(true);
  self->configVerbose = Log_IsVerboseLevel("Config", 1);
  g_verbose = Log_IsVerboseLevel("Workflow", 2);
  self->startTime = Thread_GetTime();
  self->nextStatusTime = self->startTime;
  g_worker = CommandLine_IsFieldSet(line, "wfworker");
  g_selfUpdate = CommandLine_IsFieldSet(line, "wfselfupdate");
  char program[kWorkflowAppRestartPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  // The restart path defaults to this program's own file; WorkflowApp_SetRestartPath can replace
  // it.
  self->restartPath = program;

  // The trust floor first: the stores, the code-signature check lent to the core and the
  // certificate-store table everything below asks.
  Authenticate_Init();
  // The configuration half comes before the certificate stores are taken; its result is not
  // checked.
  workflowapp::ConfigCreate(self);
  // Privilege is enabled only in a worker process.
  if (*g_worker) Platform_EnablePrivilege(nullptr);
  self->interopStore = Authenticate_CertStoreGet("null");
  self->dataStoreStore = Authenticate_CertStoreGet("null");

  Dictionary_Create(&self->status);
  // The callbacks are installed before any sync, so the first PumpStatus pass already reports its
  // changes.
  Dictionary_SetItemRemoveCallback(self->status, self, StatusChanged);
  Dictionary_SetItemKeyChangeCallback(self->status, self, StatusKeyChanged);
  Dictionary_SetItemValueChangeCallback(self->status, self, StatusValueChanged);
  Dictionary_Create(&self->statusWork);
  Dictionary_Create(&self->runningTasks);
  // The three bookkeeping tables are keyed by id with duplicates turned off.
  for (void** table : {&self->workflowTasks, &self->taskWorkflows, &self->workflowParents}) {
    Dictionary_Create(table);
    Dictionary_SetAllowDuplicates(*table, false);
  }

  TaskTypeList_Create(&self->taskTypes);
  TaskTypeList_AddDefaultTasks(self->taskTypes);
  // Published so the engine can find the task types through WorkflowApp_GetTaskTypeListHandle.
  g_applicationTaskTypes = self->taskTypes;

  // Both meters report to the root meter in both directions, so their traffic also shows in the
  // overall totals.
  for (MeterRW* meter : {&self->localMeter, &self->remoteMeter}) {
    MeterRW_Create(meter);
    MeterRW_SetReadParentHandle(*meter, Meter_RootHandle());
    MeterRW_SetWriteParentHandle(*meter, Meter_RootHandle());
  }
  Analytics_Init();
  // Analytics traffic is metered under the application's remote meter, so it counts toward the
  // remote limits and the "remote" status keys.
  MeterRW_SetParentHandle(Analytics_GetRemoteMeterRWHandle(), self->remoteMeter);

  // The challenge layer is told whether this process is a worker.
  Challenge_Init(*g_worker);
  // The slots the web floor left empty: credentials through the broker, the thumbprint cache of
  // verified servers, and the document fetch's requests through this application's routing.
  WebAuthenticate_UseChallengeBroker();
  WebRequestShare_UseThumbprintStore();
  AsyncHTTP_SetWebRequestHandler(WorkflowApp_WebRequestAdd, WorkflowApp_WebRequestRemove);
  // WorkflowApp_InitInterop returns at once if the core module is already registered, so calling
  // it again is harmless.
  WorkflowApp_InitInterop();

  // The end point exists only when the link can create it. Its id is kept for the instance
  // observers, and it starts at once only with the "wfendpoint" switch.
  if (g_link.EndPointCreate != nullptr && g_link.EndPointCreate(&self->endPoint, *g_worker) &&
      self->endPoint != nullptr) {
    char id[kInstanceIdSize] = "";
    if (g_link.EndPointGetInstanceId != nullptr) g_link.EndPointGetInstanceId(self->endPoint, id, sizeof(id));
    self->endPointId = id;
    if (CommandLine_IsFieldSet(line, "wfendpoint") && g_link.EndPointStart != nullptr)
      g_link.EndPointStart(self->endPoint);
  }
  // Without an end point id no end point observers are added, and the matching removal in
  // tear-down is skipped the same way.
  if (!self->endPointId.empty()) {
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", self->endPointId.c_str(), self,
                                           OnEndPointDisconnected);
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", self->endPointId.c_str(), self,
                                           OnEndPointRunning);
  }
  for (const PlainObserver& observer : kPlainObservers)
    NotificationCenter_AddObserver(observer.type, observer.notification, self, observer.callback);

  WebPool_Init();
  WebCache_Init();
  // The WorkflowRun side starts after the web pool and cache, and it is then given the end point,
  // which may be null.
  if (g_link.RunInit != nullptr) g_link.RunInit();
  if (g_link.RunSetEndPoint != nullptr) g_link.RunSetEndPoint(self->endPoint);
  return true;
}

// Undoes WorkflowApp_InitMinimal. Work still queued is drained first. Request routing, stores and
// web services go next, then the end point, observers, bookkeeping, meters and configuration. The
// singleton pointer is cleared before the struct is destroyed.
bool WorkflowApp_RemoveMinimal() {
  Thread_AssertMainThread();
  WorkflowAppStruct* self = Self();
  // Flushes up to 1000 times, stopping early once EventQueue_Flush reports true; the notifications
  // those events queued are then processed.
  for (int pass = 0; pass < 1000 && !EventQueue_Flush(nullptr); ++pass) {
  }
  NotificationCenter_Process();
  // The core script classes' module goes with the application that registered it.
  if (g_coreInteropModule != nullptr) Interop_FreeLibrary(g_coreInteropModule);
  g_coreInteropModule = nullptr;
  Interop_Process();
  self->requestAdd = nullptr;
  self->requestRemove = nullptr;
  // Routing is cleared before the web pool is removed, so no request is routed into a pool that is
  // gone.
  AsyncHTTP_SetWebRequestHandler(nullptr, nullptr);
  void* statistics = nullptr;
  // The cache statistics are read while locked and unlocked right after they are sent.
  if (WebGet_XCacheLockDictionaryHandle(&statistics)) {
    Analytics_SendEventXCache(statistics);
    WebGet_XCacheUnlockDictionaryHandle(&statistics);
  }
  WebGet_SetAllowAuthentication(false);
  Authenticate_CertStoreRelease(&self->interopStore);
  Authenticate_CertStoreRelease(&self->dataStoreStore);
  if (self->workflowCacheStore != nullptr) WebCacheStore_Release(&self->workflowCacheStore);
  if (self->aliasCacheStore != nullptr) WebCacheStore_Release(&self->aliasCacheStore);
  WebPool_Remove();
  WebCache_Remove();
  NotificationCenter_Process();
  // The end point is stopped before the library checks are freed and the observers removed, but it
  // is deleted only after the pending shutdown observer is gone.
  if (self->endPoint != nullptr && g_link.EndPointStop != nullptr) g_link.EndPointStop(self->endPoint);
  workflowapp::FreeInteropLoads(self);
  for (const PlainObserver& observer : kPlainObservers)
    NotificationCenter_RemoveObserver(observer.type, observer.notification, self, observer.callback);
  if (!self->endPointId.empty()) {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", self->endPointId.c_str(), self,
                                              OnEndPointDisconnected);
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", self->endPointId.c_str(), self,
                                              OnEndPointRunning);
  }
  // A deferred shutdown still waiting here has its process observer removed and its copied payload
  // released.
  if (self->shutdownRequest != nullptr) {
    NotificationCenter_RemoveProcessObserver(self->shutdownSender.c_str(), self, OnShutdownProcess);
    Dictionary_Release(&self->shutdownRequest);
  }
  if (self->endPoint != nullptr && g_link.EndPointDelete != nullptr) g_link.EndPointDelete(&self->endPoint);
  if (g_link.RunRemove != nullptr) g_link.RunRemove();
  Analytics_Remove();
  TaskTypeList_RemoveDefaultTasks(self->taskTypes);
  TaskTypeList_Release(&self->taskTypes);
  g_applicationTaskTypes = nullptr;
  for (void** table : {&self->workflowParents, &self->taskWorkflows, &self->workflowTasks, &self->runningTasks,
                       &self->statusWork})
    Dictionary_Release(table);
  // The status callbacks are cleared before release, so emptying the dictionary does not mark the
  // status as changed.
  Dictionary_SetItemRemoveCallback(self->status, nullptr, nullptr);
  Dictionary_SetItemKeyChangeCallback(self->status, nullptr, nullptr);
  Dictionary_SetItemValueChangeCallback(self->status, nullptr, nullptr);
  Dictionary_Release(&self->status);
  MeterRW_Release(&self->localMeter);
  MeterRW_Release(&self->remoteMeter);
  workflowapp::ConfigRemove(self);
  Challenge_Remove();
  // The broker is gone: credential requests must not reach it any more.
  WebAuthenticate_SetChallengeSlot(nullptr);
  // The thumbprint store filled in at start-up goes with the slot; the share outlives it.
  WebRequestShare_SetThumbprintStoreSlot(nullptr);
  // g_app is cleared before Class_Destroy, so any handler that runs during destruction sees no
  // singleton.
  Class_UntrackInstance(self);
  g_app = nullptr;
  Class_Destroy(self);
  // The role flags return to their start values so a later WorkflowApp_InitMinimal starts fresh;
  // g_link, the probe and g_preventSystemShutdown are kept.
  g_shuttingDown = false;
  g_worker.reset();
  g_selfUpdate = false;
  g_verbose = false;
  return true;
}

// Starts every service below the engine, then the application itself, with the process command
// line. Debug flags are the given ones combined with those built from the command line.
bool WorkflowApp_Init(const char* name, uint32_t debugFlags) {
  const char* commandLine = nullptr;
  CommandLine_Get(&commandLine);
  uint32_t builtFlags = 0;
  Debug_BuildInitFlags(&builtFlags, commandLine);
  Executable_Init();
  Debug_Init(name, kWorkflowAppVersion, debugFlags | builtFlags);
  Log_Info("Workflow Library - Startup");
  // The native interface asserts that it starts on the main thread, which the thread module
  // names: it goes first.
  Thread_Init();
  NativeUI_Init();
  Platform_Init();
  Meter_Init();
  IOWorker_Init();
  Socket_Init();
  AsyncSocket_Init();
  AsyncFile_Init();
  Authenticate_Init();
  NotificationCenter_Init();
  WebGet_Init();
  EventQueue_Init();
  // The proxy library (libproxy) needs no global start.
  Interop_Init();
  return WorkflowApp_InitMinimal(commandLine);
}

// Tears down in roughly the reverse order. The exit code is read after the application and interop
// have gone, so codes set during tear-down are included; a null exitCode skips the read.
bool WorkflowApp_Remove(int32_t* exitCode) {
  WorkflowApp_RemoveMinimal();
  Interop_Remove();
  if (exitCode != nullptr) *exitCode = Debug_ExitCode();
  WebGet_Remove();
  NotificationCenter_Remove();
  Authenticate_Remove();
  AsyncFile_Remove();
  AsyncSocket_Remove();
  Socket_Remove();
  IOWorker_Remove();
  Meter_Remove();
  Thread_Remove();
  EventQueue_Remove();
  Platform_Remove();
  NativeUI_Remove();
  Log_Info("Workflow Library - Shutdown");
  Debug_Remove();
  Executable_Remove();
  return true;
}

// The module is named after this program's file name, or after a fixed fallback name when the name
// cannot be parsed out of the path.
bool WorkflowApp_InitInterop() {
  if (g_coreInteropModule != nullptr) return true;
  char program[kWorkflowAppRestartPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  const char* name = nullptr;
  if (!Path_ParseFilenamePtr(program, &name)) name = "tarnwell";
  g_coreInteropModule = Interop_Add(name, CoreInterop_Init, CoreInterop_Remove, CoreInterop_CreateInstance,
                                    CoreInterop_SetOverride, CoreInterop_SetOption);
  return true;
}

bool WorkflowApp_IsInitialized() { return g_app != nullptr; }

// One pass of the service pump, meant to be called repeatedly. The status comes first, then the
// library checks, then each service in the table's order, and last the disconnect check. The probe
// names each step before it runs.
bool WorkflowApp_Process() {
  WorkflowAppStruct* self = Self();
  Probe("Status");
  PumpStatus(self);
  Probe("InteropLoads");
  workflowapp::ProcessInteropLoads(self);
  for (const PumpService& service : kPumpServices) {
    Probe(service.name);
    service.run();
  }
  Probe("Disconnect");
  // A disconnect stays pending while any WorkflowRun is running; once it completes,
  // WorkflowApp_IsDisconnected reports true.
  if (self->disconnectPending && RunningWorkflowRuns() == 0) {
    self->disconnectPending = false;
    self->disconnected = true;
  }
  return true;
}

bool WorkflowApp_Wait(int32_t milliseconds) { return Thread_Wait(milliseconds); }

bool WorkflowApp_SetWebRequestHandler(WorkflowAppWebRequestFunction add, WorkflowAppWebRequestFunction remove) {
  WorkflowAppStruct* self = Self();
  // The two handlers are set or cleared together; a mismatched pair is rejected and the previous
  // handlers stay.
  if ((add == nullptr) != (remove == nullptr)) return false;
  self->requestAdd = add;
  self->requestRemove = remove;
  return true;
}

// A custom handler gets the request first. When there is none, or it returns false, the request
// goes to the shared web pool; the remove function below follows the same rule.
bool WorkflowApp_WebRequestAdd(void* request) {
  WorkflowAppStruct* self = workflowapp::Instance();
  if (self != nullptr && self->requestAdd != nullptr && self->requestAdd(request)) return true;
  return WebPool_RequestAdd(request);
}

bool WorkflowApp_WebRequestRemove(void* request) {
  WorkflowAppStruct* self = workflowapp::Instance();
  if (self != nullptr && self->requestRemove != nullptr && self->requestRemove(request)) return true;
  return WebPool_RequestRemove(request);
}

// ---- Roles and state ------------------------------------------------------------------------------

bool WorkflowApp_SetShuttingDown(bool shuttingDown) {
  g_shuttingDown = shuttingDown;
  return true;
}

bool WorkflowApp_IsShuttingDown() { return g_shuttingDown; }

bool WorkflowApp_SetWorker(bool worker) {
  g_worker = worker;
  return true;
}

// The stored role wins; before one is stored, the "wfworker" switch on the process command line
// decides.
bool WorkflowApp_IsWorker() {
  if (g_worker.has_value()) return *g_worker;
  const char* commandLine = nullptr;
  return CommandLine_Get(&commandLine) && commandLine != nullptr && CommandLine_IsFieldSet(commandLine, "wfworker");
}

bool WorkflowApp_SetSelfUpdate(bool selfUpdate) {
  g_selfUpdate = selfUpdate;
  return true;
}

bool WorkflowApp_IsSelfUpdate() { return g_selfUpdate; }

// With no singleton the application counts as disconnected.
bool WorkflowApp_IsDisconnected() { return g_app == nullptr || g_app->disconnected; }

bool WorkflowApp_IsActive() { return RunningWorkflowRuns() > 0; }

// Busy while any recorded running task has a name other than "global" (compared without case); an
// empty table means not busy. A deferred shutdown waits on this.
bool WorkflowApp_IsBusy() {
  WorkflowAppStruct* self = Self();
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->runningTasks, &item); item != nullptr;
       Dictionary_ItemGetNext(self->runningTasks, item, &item)) {
    const char* name = nullptr;
    Dictionary_ItemGetStringPtr(self->runningTasks, item, &name);
    if (RunningTaskNotGlobal(nullptr, nullptr, name)) return true;
  }
  return false;
}

bool WorkflowApp_IsElevated() {
  bool elevated = false;
  return Platform_IsElevated(&elevated) && elevated;
}

// False when the id does not fit the buffer or capacity is not positive.
bool WorkflowApp_GetInstanceId(char* buffer, int32_t capacity) { return CopyOut(Self()->header.InstanceId, buffer, capacity); }

bool WorkflowApp_SetTaskTypeListHandle(void* list) {
  g_applicationTaskTypes = list;
  return true;
}

void* WorkflowApp_GetTaskTypeListHandle() { return g_applicationTaskTypes; }

// Reports false when no task type list is published, after writing null.
bool WorkflowApp_GetTaskTypeListHandle(void** list) {
  Debug_CheckPointer(list);
  *list = g_applicationTaskTypes;
  return *list != nullptr;
}

bool WorkflowApp_SetVerbose(bool verbose) {
  g_verbose = verbose;
  return true;
}

bool WorkflowApp_GetVerbose() { return g_verbose; }

bool WorkflowApp_GetVerbose(bool* verbose) {
  Debug_CheckPointer(verbose);
  *verbose = g_verbose;
  return true;
}

bool WorkflowApp_GetStartTime(double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = Self()->startTime;
  return true;
}

// Elapsed Thread_GetTime since WorkflowApp_InitMinimal recorded startTime.
bool WorkflowApp_GetRunningTime(double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = Thread_GetTime() - Self()->startTime;
  return true;
}

bool WorkflowApp_GetCurrentTime(double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = Thread_GetTime();
  return true;
}

// ---- Bookkeeping --------------------------------------------------------------------------------------

bool WorkflowApp_IsTaskInWorkflow(const char* taskId, const char* workflowId, bool traverse) {
  Debug_CheckPointer(taskId);
  Debug_CheckPointer(workflowId);
  return TaskInWorkflow(Self(), taskId, workflowId, traverse, 0);
}

bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, const char* containerId) {
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(containerId);
  return WorkflowInWorkflow(Self(), workflowId, containerId, 0);
}

// Remote here means that a WorkflowRun Run notification recorded a starting task for this
// workflow.
bool WorkflowApp_IsWorkflowRemote(const char* workflowId) {
  Debug_CheckPointer(workflowId);
  return Lookup(Self()->workflowParents, workflowId).has_value();
}

// A workflow with no starting task is its own root, and the call returns true even if the copy was
// cut short. Otherwise it climbs through WorkflowOfTask: "Global" becomes the answer, and else the
// workflow's own id is copied, with the result telling whether the climb found a workflow.
bool WorkflowApp_GetRootWorkflow(const char* workflowId, char* buffer, int32_t capacity) {
  Debug_CheckPointer(workflowId);
  WorkflowAppStruct* self = Self();
  std::optional<std::string> parentTask = Lookup(self->workflowParents, workflowId);
  if (!parentTask) return CopyOut(workflowId, buffer, capacity) || true;
  std::optional<std::string> upper = WorkflowOfTask(self, *parentTask, true);
  if (upper && Equal(upper->c_str(), "Global")) {
    CopyOut(*upper, buffer, capacity);
    return true;
  }
  CopyOut(workflowId, buffer, capacity);
  return upper.has_value();
}

// Takes the last task recorded for the workflow and searches workflowParents for a workflow
// started by that task. For example, with workflowTasks W→[T1, T2] and workflowParents R→T2, the
// answer is R. The first match wins, and the result does not report truncation.
bool WorkflowApp_GetRemoteWorkflow(const char* workflowId, char* buffer, int32_t capacity) {
  Debug_CheckPointer(workflowId);
  WorkflowAppStruct* self = Self();
  void* list = nullptr;
  void* last = nullptr;
  const char* taskId = nullptr;
  if (!Dictionary_GetListByKey(self->workflowTasks, workflowId, &list) || list == nullptr ||
      !Dictionary_ItemGetLast(list, &last) || last == nullptr || !Dictionary_ItemGetStringPtr(list, last, &taskId) ||
      taskId == nullptr)
    return false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->workflowParents, &item); item != nullptr;
       Dictionary_ItemGetNext(self->workflowParents, item, &item)) {
    const char* parent = nullptr;
    const char* key = nullptr;
    if (Dictionary_ItemGetStringPtr(self->workflowParents, item, &parent) && Equal(parent, taskId) &&
        Dictionary_ItemGetKeyPtr(self->workflowParents, item, &key) && key != nullptr)
      return CopyOut(key, buffer, capacity) || true;
  }
  return false;
}

bool WorkflowApp_PrintState() {
  WorkflowAppStruct* self = Self();
  Log_Debug("Tracking Task/Workflow");
  Dictionary_Dump(self->taskWorkflows);
  Log_Debug("Tracking Workflow/Task");
  Dictionary_Dump(self->workflowParents);
  Log_Debug("Tracking Task GroupedBy Workflow");
  Dictionary_Dump(self->workflowTasks);
  return true;
}

// A task found directly in the workflow object counts first. Otherwise the bookkeeping is asked by
// the workflow's id, with nested as traverse; this needs a singleton.
bool WorkflowApp_IsTaskInWorkflow(void* workflow, const char* taskId, bool nested) {
  Debug_CheckPointer(taskId);
  void* task = nullptr;
  if (Workflow_FindTaskByInstanceId(workflow, taskId, &task)) return true;
  if (g_app == nullptr) return false;
  char workflowId[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, workflowId, sizeof(workflowId));
  return WorkflowApp_IsTaskInWorkflow(taskId, workflowId, nested);
}

// Without a singleton the answer is false, because the tables live in it.
bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, void* workflow) {
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(workflow);
  if (g_app == nullptr) return false;
  char containerId[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, containerId, sizeof(containerId));
  return WorkflowApp_IsWorkflowInWorkflow(workflowId, containerId);
}

bool WorkflowApp_SetPreventSystemShutdown(bool prevent) {
  g_preventSystemShutdown = prevent;
  return true;
}

bool WorkflowApp_GetPreventSystemShutdown(bool* prevent) {
  Debug_CheckPointer(prevent);
  *prevent = g_preventSystemShutdown;
  return true;
}

// Uses the live objects through WorkflowByTaskId, unlike the bookkeeping-based calls above; a
// result cut short by capacity still reports true.
bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* buffer, int32_t capacity) {
  Debug_CheckPointer(taskId);
  Debug_CheckPointer(buffer);
  std::optional<std::string> workflowId = WorkflowByTaskId(taskId, traverse, 0);
  if (!workflowId.has_value()) return false;
  String_CopyLength(buffer, workflowId->c_str(), capacity);
  return true;
}

// ---- Restart, removal and exit --------------------------------------------------------------------

bool WorkflowApp_SetRestart(bool restart) {
  // The restart settings need the singleton: Self aborts when there is none.
  Self()->restart = restart;
  return true;
}

bool WorkflowApp_GetRestart(bool* restart) {
  Debug_CheckPointer(restart);
  *restart = Self()->restart;
  return true;
}

bool WorkflowApp_SetRestartElevated(bool elevated) {
  Self()->restartElevated = elevated;
  return true;
}

bool WorkflowApp_GetRestartElevated(bool* elevated) {
  Debug_CheckPointer(elevated);
  *elevated = Self()->restartElevated;
  return true;
}

bool WorkflowApp_SetRestartPath(const char* path) {
  // A null path stores an empty string; longer paths keep kWorkflowAppRestartPathSize - 1 bytes.
  Self()->restartPath = Cut(path, kWorkflowAppRestartPathSize);
  return true;
}

bool WorkflowApp_GetRestartPath(char* buffer, int32_t capacity) { return CopyOut(Self()->restartPath, buffer, capacity); }

bool WorkflowApp_SetRestartArguments(const char* text) {
  Self()->restartArguments = Cut(text, kWorkflowAppRestartArgumentsSize);
  return true;
}

bool WorkflowApp_GetRestartArguments(char* buffer, int32_t capacity) {
  return CopyOut(Self()->restartArguments, buffer, capacity);
}

// Joins with one space only when arguments already exist, so "a" plus "b" gives "a b". The joined
// text is then cut to the arguments size.
bool WorkflowApp_AppendRestartArguments(const char* text) {
  WorkflowAppStruct* self = Self();
  std::string joined = self->restartArguments;
  if (!joined.empty()) joined += ' ';
  joined += text != nullptr ? text : "";
  self->restartArguments = Cut(joined.c_str(), kWorkflowAppRestartArgumentsSize);
  return true;
}

bool WorkflowApp_SetImplodePath(const char* path) {
  Self()->implodePath = Cut(path, kWorkflowAppRestartPathSize);
  return true;
}

bool WorkflowApp_GetImplodePath(char* buffer, int32_t capacity) { return CopyOut(Self()->implodePath, buffer, capacity); }

// Points the implode path at this program's file only when that file can be found on disk; on
// failure the previous path stays.
bool WorkflowApp_Implode() {
  WorkflowAppStruct* self = Self();
  char program[kWorkflowAppRestartPathSize] = "";
  if (!Platform_GetModuleFilename(nullptr, program, sizeof(program)) || !Path_Exists(program)) return false;
  self->implodePath = program;
  return true;
}

// Passes through to the debug module's exit code, which WorkflowApp_Remove reads back at
// tear-down.
bool WorkflowApp_SetExitCode(int32_t code) { return Debug_SetExitCode(code); }

bool WorkflowApp_GetExitCode(int32_t* code) {
  Debug_CheckPointer(code);
  *code = Debug_ExitCode();
  return true;
}

bool WorkflowApp_SetSecurityEnabled(bool enabled) { return Authenticate_SetEnabled(enabled); }

bool WorkflowApp_GetSecurityEnabled(bool* enabled) {
  Debug_CheckPointer(enabled);
  *enabled = Authenticate_Enabled();
  return true;
}

// ---- Command line and debugging ------------------------------------------------------------------

bool WorkflowApp_GetCommandFieldCount(int32_t* count) { return CommandLine_GetFieldCount(nullptr, count); }

// Reads the process command line; false when there is none.
bool WorkflowApp_IsCommandFieldSet(const char* name) {
  const char* commandLine = nullptr;
  return CommandLine_Get(&commandLine) && commandLine != nullptr && CommandLine_IsFieldSet(commandLine, name);
}

bool WorkflowApp_GetCommandFieldByName(const char* name, char* buffer, int32_t capacity) {
  return CommandLine_GetFieldByName(nullptr, name, buffer, capacity);
}

bool WorkflowApp_GetCommandField(int32_t index, char* buffer, int32_t capacity) {
  return CommandLine_GetField(nullptr, index, buffer, capacity);
}

// False when there is no command line or the copy was cut short.
bool WorkflowApp_GetCommandLine(char* buffer, int32_t capacity) {
  const char* commandLine = nullptr;
  if (!CommandLine_Get(&commandLine) || commandLine == nullptr) return false;
  return CopyOut(commandLine, buffer, capacity);
}

bool WorkflowApp_GetDebugFilename(char* buffer, int32_t capacity) { return Log_GetFilename(buffer, capacity); }

bool WorkflowApp_GetDebugFlags(uint32_t* flags) {
  Debug_CheckPointer(flags);
  *flags = Debug_Flags();
  return true;
}

// The flags are set before the file name, and the call reports only whether the file name was
// accepted.
bool WorkflowApp_SetDebugLogging(const char* filename, uint32_t flags) {
  Debug_SetFlags(flags);
  return Log_SetFilename(filename);
}

bool WorkflowApp_Log(const char* text) { return Log_PrintString(text); }

bool WorkflowApp_ConvertToEntitizedString(const char* text, char* buffer, int32_t capacity) {
  return StringUtf8_EncodeString(text, buffer, capacity);
}

bool WorkflowApp_ConvertFromEntitizedString(const char* text, char* buffer, int32_t capacity) {
  return StringUtf8_DecodeString(text, buffer, capacity);
}

// Aborts the process on purpose with the message "Crashing".
void WorkflowApp_Crash() { Debug_AbortInt(__FILE__, __LINE__, "Crashing"); }

// ---- Meters and status ---------------------------------------------------------------------------------

bool WorkflowApp_GetLocalMeterRWHandle(MeterRW* meter) {
  Debug_CheckPointer(meter);
  *meter = Self()->localMeter;
  return true;
}

bool WorkflowApp_GetRemoteMeterRWHandle(MeterRW* meter) {
  Debug_CheckPointer(meter);
  *meter = Self()->remoteMeter;
  return true;
}

// Each setter changes one direction and keeps the current limit of the other.
bool WorkflowApp_SetLocalReadBandwidth(int32_t limit) { return SetMeterLimit(Self()->localMeter, limit, std::nullopt); }
bool WorkflowApp_SetLocalWriteBandwidth(int32_t limit) { return SetMeterLimit(Self()->localMeter, std::nullopt, limit); }
bool WorkflowApp_SetRemoteReadBandwidth(int32_t limit) { return SetMeterLimit(Self()->remoteMeter, limit, std::nullopt); }
bool WorkflowApp_SetRemoteWriteBandwidth(int32_t limit) {
  return SetMeterLimit(Self()->remoteMeter, std::nullopt, limit);
}

namespace {

// Reads both limits and hands back the one asked for.
bool GetLimit(MeterRW meter, bool read, int32_t* limit) {
  Debug_CheckPointer(limit);
  int32_t readLimit = 0;
  int32_t writeLimit = 0;
  MeterRW_GetLimitBandwidth(meter, &readLimit, &writeLimit);
  *limit = read ? readLimit : writeLimit;
  return true;
}

// Writes eight keys per meter. For the "local" prefix these are localReadBytes, localWriteBytes,
// localReadSpeed, localWriteSpeed, localMaxReadSpeed, localMaxWriteSpeed, localReadBandwidth and
// localWriteBandwidth. The lambda reads read and write by reference, so each put stores whatever
// the preceding meter call left there.
void DumpMeter(void* dictionary, MeterRW meter, const char* prefix) {
  int64_t read = 0;
  int64_t write = 0;
  auto put = [&](const char* name) {
    Dictionary_SetInt64ByKey(dictionary, (std::string(prefix) + "Read" + name).c_str(), read);
    Dictionary_SetInt64ByKey(dictionary, (std::string(prefix) + "Write" + name).c_str(), write);
  };
  MeterRW_GetOverallUsage(meter, &read, &write);
  put("Bytes");
  MeterRW_GetCurrentBandwidth(meter, &read, &write);
  put("Speed");
  MeterRW_GetMaxBandwidth(meter, &read, &write);
  // "localMaxReadSpeed": the word Max comes before the direction.
  Dictionary_SetInt64ByKey(dictionary, (std::string(prefix) + "MaxReadSpeed").c_str(), read);
  Dictionary_SetInt64ByKey(dictionary, (std::string(prefix) + "MaxWriteSpeed").c_str(), write);
  int32_t readLimit = 0;
  int32_t writeLimit = 0;
  MeterRW_GetLimitBandwidth(meter, &readLimit, &writeLimit);
  // The 32-bit limits are widened so the same put can store them.
  read = readLimit;
  write = writeLimit;
  put("Bandwidth");
}

}  // namespace

bool WorkflowApp_GetLocalReadBandwidth(int32_t* limit) { return GetLimit(Self()->localMeter, true, limit); }
bool WorkflowApp_GetLocalWriteBandwidth(int32_t* limit) { return GetLimit(Self()->localMeter, false, limit); }
bool WorkflowApp_GetRemoteReadBandwidth(int32_t* limit) { return GetLimit(Self()->remoteMeter, true, limit); }
bool WorkflowApp_GetRemoteWriteBandwidth(int32_t* limit) { return GetLimit(Self()->remoteMeter, false, limit); }

// Fills sixteen keys, eight for each meter; PumpStatus calls this once a second on its work
// dictionary.
bool WorkflowApp_Dump(void* dictionary) {
  Debug_CheckPointer(dictionary);
  WorkflowAppStruct* self = Self();
  DumpMeter(dictionary, self->localMeter, "local");
  DumpMeter(dictionary, self->remoteMeter, "remote");
  return true;
}

bool WorkflowApp_FillCrashEvent(const char* format, void* event, void* info) {
  return Analytics_FillCrashEvent(format, kWorkflowAppVersion, event, info);
}

// The event dictionary is released whether or not the send succeeded, and the result is the
// send's.
bool WorkflowApp_SendCrashEvent(const char* format, void* info) {
  void* event = nullptr;
  Dictionary_Create(&event);
  WorkflowApp_FillCrashEvent(format, event, info);
  bool sent = Analytics_SendEvent("CrashDump", event);
  Dictionary_Release(&event);
  return sent;
}

// Parses the JSON text into a fresh dictionary and sends what lies under its root. A parse failure
// sends nothing and returns false.
bool WorkflowApp_SendCrashEventInterop(const char* format, const char* infoJson) {
  Debug_CheckPointer(infoJson);
  void* root = nullptr;
  Dictionary_Create(&root);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, root);
  bool parsed = JSON_LoadBuffer(json, infoJson, static_cast<int32_t>(strlen(infoJson)));
  JSON_Release(&json);
  void* info = nullptr;
  bool sent = parsed && Dictionary_SkipRoot(root, &info) && WorkflowApp_SendCrashEvent(format, info);
  Dictionary_Release(&root);
  return parsed && sent;
}

// Removes old log files that sit next to the current log and share its base name. It runs only
// with the expire-logs debug flag, a non-negative numeric "maxdays" switch and a known log file
// name.
bool WorkflowApp_ExpireLogs() {
  if ((Debug_Flags() & kDebugFlagExpireLogs) == 0) return false;
  char maxDaysText[64] = "";
  if (!WorkflowApp_GetCommandFieldByName("maxdays", maxDaysText, sizeof(maxDaysText)) || maxDaysText[0] == 0)
    return false;
  char* end = nullptr;
  // Base 0 also accepts hexadecimal and octal forms, so "0x7" is seven days; text with no leading
  // digits is rejected.
  long long maxDays = std::strtoll(maxDaysText, &end, 0);
  if (end == maxDaysText || maxDays < 0) return false;
  char logFile[kWorkflowAppRestartPathSize] = "";
  if (!Log_GetFilename(logFile, sizeof(logFile)) || logFile[0] == 0) return false;
  char directory[kWorkflowAppRestartPathSize] = "";
  char stem[kWorkflowAppRestartPathSize] = "";
  Path_ParseDirectory(logFile, directory, sizeof(directory));
  Path_ParseFilenameWithoutExtension(logFile, stem, sizeof(stem));
  std::string pattern = std::string(stem) + "*.log";
  // For example, maxdays 7 puts the cutoff 604801 seconds before now. A file whose time is at or
  // before that is removed; newer files, and files whose time cannot be read, stay.
  double cutoff = WallClock() - (static_cast<double>(maxDays) * 86400.0 + 1.0);
  std::error_code error;
  // The log's own directory is searched, or the working directory when the log name has none. An
  // error opening it gives an empty loop and the call still returns true.
  for (const auto& entry : std::filesystem::directory_iterator(directory[0] != 0 ? directory : ".", error)) {
    if (!entry.is_regular_file(error)) continue;
    std::string name = entry.path().filename().string();
    if (!String_CompareWildcard(name.c_str(), pattern.c_str())) continue;
    int64_t created = 0;
    std::string path = entry.path().string();
    if (!Platform_GetBirthOrModifiedTime(path.c_str(), &created) || static_cast<double>(created) > cutoff) continue;
    Log_Debug("Removing expired log - %s", path.c_str());
    Path_EraseFile(path.c_str(), 1, nullptr);
  }
  return true;
}

// Queues a WorkflowRun Start notification with the url and no sender, delivered after a delay of
// 0. The payload is released here once queued.
bool WorkflowApp_Add(const char* url) {
  Debug_CheckPointer(url);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "url", url);
  bool fired = NotificationCenter_FireAfterDelay("WorkflowRun", "Start", nullptr, 0, info);
  Dictionary_Release(&info);
  return fired;
}

// Always fails; nothing is added.
bool WorkflowApp_AddRegistry() { return false; }
