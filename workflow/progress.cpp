// The Progress task type: runs its actions through a queue and maps the progress of every task of
// its chain into that task's share (bounds) of one overall progress.
//
// States, and the function behind each edge:
//   created  --OnTaskStart (chain built, bounds set)-->  started, queue running
//   started  --OnAnyTaskStart, OnAnyNotification, OnSimulationStep, OnAnyTaskEnd-->  reporting
//   started  --the queue completes the task-->            completed
// Chain tasks carry the private "progressId" of their definition; it names their bounds entry and
// is taken off the definition again when the task completes (OnAnyTaskComplete).
#include "workflow/progress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "workflow/queue.h"

namespace {

// Serves as the type name, the log identifier and the notification type of TogglePause.
constexpr const char* kProgressType = "Progress";
// Buffer for the id written by String_Guid, terminator included; ids longer than this would be
// cut.
constexpr int32_t kProgressIdSize = 33;
// Walk results.
constexpr int kChainFailed = 0;
constexpr int kChainGoOn = 1;
constexpr int kChainEnd = 2;
// Simulated progress within this distance of its limit has reached it (steps add up in binary).
constexpr double kSimulationSnap = 1e-9;

// A chain task whose progress creeps up while it runs.
struct Simulation {
  // Instance id of the running chain task; process notifications from this sender drive the steps.
  std::string taskId;
  // Key of the task's entry in bounds.
  std::string progressId;
  // Seconds between steps, compared with differences of Thread_GetTime; never zero, since
  // StartSimulation puts 1 in place of a non-positive value.
  double interval;
  // Time of the last step; a step happens only once interval has passed since it.
  double lastStep;
};

// One per Progress task. It is built by Progress_Create and torn down by Progress_Delete once its
// references are released.
struct Progress {
  ClassHeader header;
  ClassPrint print;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  void* queue;
  // Duplicates are off, so each progress id has one entry. Entries are added in chain order, and
  // SetBoundsProgress relies on that order when it sums the weights ahead of a task.
  void* bounds;  // progress id -> bounds entry, in chain order
  // Scales every published figure: with 100 the overall progress runs 0..1, with 50 it stops at
  // 0.5.
  double maxPercentage;
  // One flag for all running simulations: StartSimulation overwrites it and TogglePause flips it.
  bool simulationPaused;
  std::vector<Simulation> simulations;
  // The walk of one start: the names whose walk has ended, and the chain in walk order.
  std::unordered_set<std::string> walked;
  // Chain names in walk order, each at most once; depth 0, the Progress task itself, is never in
  // it.
  std::vector<std::string> chain;
  // Extra definition keys, from the "taskChainParameter" argument, whose string values are
  // followed like "actions".
  std::vector<std::string> chainParameters;
};

Progress* Progress_Self(void* handle) {
  return Class_CheckTagAs<Progress>(handle, kProgressTag, __FILE__, __LINE__);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Progress, Progress_Self, print, kProgressType);

namespace {

// The Progress object's own instance id, not the task's, so TogglePause must be sent to this id.
const char* SenderOf(Progress* self) { return self->header.InstanceId; }

void* WorkflowOf(Progress* self) {
  void* workflow = nullptr;
  Task_GetWorkflowHandle(self->task, &workflow);
  return workflow;
}

bool TaskIsVerbose(Progress* self) {
  bool verbose = false;
  return Task_GetVerbose(self->task, &verbose) && verbose;
}

// The definition of a task in the workflow document, or null.
void* FindDefinition(Progress* self, const char* name) {
  // The definition returned is the document's own dictionary, so the keys written to it later land
  // in the workflow document.
  void* workflow = WorkflowOf(self);
  void* document = nullptr;
  void* definition = nullptr;
  if (workflow == nullptr || !Workflow_GetDictionaryHandle(workflow, &document) ||
      !Dictionary_GetDictionaryByKey(document, name, &definition))
    return nullptr;
  return definition;
}

// A number, written as a number or as numeric text; false when absent or not a number.
bool NumberOf(void* dictionary, const char* key, double* value) {
  *value = 0;
  // Tries a stored number first; otherwise, for example, "0.25" gives 0.25, while "0.25s" fails
  // because strtod stops before the end and "" fails outright.
  if (Dictionary_GetFloat64ByKey(dictionary, key, value)) return true;
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(dictionary, key, &text) || text == nullptr || text[0] == 0) return false;
  char* end = nullptr;
  double parsed = strtod(text, &end);
  if (end == nullptr || *end != 0) return false;
  *value = parsed;
  return true;
}

double NumberOr(void* dictionary, const char* key, double fallback) {
  double value = 0;
  return NumberOf(dictionary, key, &value) ? value : fallback;
}

void SetPrivateString(void* dictionary, const char* key, const char* text) {
  Dictionary_SetStringByKey(dictionary, key, text);
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(dictionary, key, nullptr, &item)) Dictionary_ItemSetPrivate(dictionary, item, true);
}

// Calls visit(name) for the string, or each string of the list, under the key.
template <typename Visit>
int VisitNames(void* dictionary, const char* key, Visit visit) {
  // An absent key, or a value that is neither string nor list, visits nothing and lets the walk go
  // on. Non-string list items are skipped.
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Dictionary_GetTypeByKey(dictionary, key, &type)) return kChainGoOn;
  if (type == kDictionaryTypeString) {
    const char* text = nullptr;
    Dictionary_GetStringPtrByKey(dictionary, key, &text);
    return text != nullptr ? visit(std::string(text)) : kChainGoOn;
  }
  void* list = nullptr;
  if (type != kDictionaryTypeList || !Dictionary_GetListByKey(dictionary, key, &list)) return kChainGoOn;
  // Copied first: the walk writes into the document that holds the list.
  std::vector<std::string> names;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* text = nullptr;
    if (Dictionary_ItemCompareType(list, item, kDictionaryTypeString) &&
        Dictionary_ItemGetStringPtr(list, item, &text) && text != nullptr)
      names.emplace_back(text);
  }
  for (const std::string& name : names) {
    int result = visit(name);
    if (result != kChainGoOn) return result;
  }
  return kChainGoOn;
}

// Walks the definitions from the name: every task that can run under the Progress task joins the
// chain once. A name whose walk has ended is not walked again (a document of shared sub-tasks
// would otherwise cost exponential time); a name met again on its own path is walked until the
// depth limit, so a loop fails.
int BuildTaskChain(Progress* self, const std::string& rawName, int32_t depth) {
  // The depth check comes first, so a loop in the definitions ends here with an error instead of
  // recursing without bound.
  if (depth > kProgressMaxChainDepth) {
    Task_Log(self->task, "Task chain length exceeds maximum (%d)", kProgressMaxChainDepth);
    Task_AddError(self->task, "%s", kTaskErrorInvalidArg);
    return kChainFailed;
  }
  char name[kWorkflowNameSize] = "";
  void* workflow = WorkflowOf(self);
  if (workflow != nullptr) {
    Workflow_ExpandTaskName(workflow, rawName.c_str(), name, kWorkflowNameSize);
  } else {
    String_CopyLength(name, rawName.c_str(), kWorkflowNameSize);
  }
  size_t length = strlen(name);
  // A trailing '?' marks an optional name. "Setup?" with no definition is skipped, while "Setup"
  // with no definition fails the start.
  bool optional = length > 0 && name[length - 1] == '?';
  if (optional) name[length - 1] = 0;
  void* definition = FindDefinition(self, name);
  if (definition == nullptr) {
    if (optional) return kChainGoOn;
    Task_Log(self->task, "Cannot find task %s", name);
    Task_AddError(self->task, "%s", "Task_Error_MissingArg");
    return kChainFailed;
  }
  // The walked test comes after the lookup, so a missing required name fails even when it appears
  // more than once.
  if (self->walked.count(name) != 0) return kChainGoOn;

  char progressId[kProgressIdSize] = "";
  String_Guid(progressId, kProgressIdSize, false);
  // A fresh id is written onto the definition at every walk. The task started from it carries the
  // id in its arguments, and OnAnyTaskStart reads it back there.
  SetPrivateString(definition, "progressId", progressId);
  SetPrivateString(definition, "progressTaskName", name);
  double weight = 0;
  // A weight at or below zero keeps the task out of the chain, but its own actions are still
  // walked. Example: weight 0 on a wrapper task gives it no share, while its sub-tasks can still
  // have one.
  bool excluded = NumberOf(definition, "progressWeight", &weight) && weight <= 0;
  if (depth > 0 && !excluded && std::find(self->chain.begin(), self->chain.end(), name) == self->chain.end())
    self->chain.emplace_back(name);
  bool chainEnd = false;
  // The task that ends the chain is already in it; only what lies beyond it is left out.
  if (Dictionary_GetBooleanByKey(definition, "taskChainEnd", &chainEnd) && chainEnd) return kChainEnd;

  auto recurse = [&](const std::string& next) { return BuildTaskChain(self, next, depth + 1); };
  int result = VisitNames(definition, "actions", recurse);
  // Chain parameters and "complete" are followed only when their value is a single string;
  // "actions" alone also accepts a list.
  for (size_t index = 0; result == kChainGoOn && index < self->chainParameters.size(); ++index) {
    DictionaryType type = kDictionaryTypeUnknown;
    const char* key = self->chainParameters[index].c_str();
    if (Dictionary_GetTypeByKey(definition, key, &type) && type == kDictionaryTypeString)
      result = VisitNames(definition, key, recurse);
  }
  if (result == kChainGoOn) {
    DictionaryType type = kDictionaryTypeUnknown;
    if (Dictionary_GetTypeByKey(definition, "complete", &type) && type == kDictionaryTypeString)
      result = VisitNames(definition, "complete", recurse);
  }
  // Only a walk that went on to its end marks the name. After kChainEnd or a failure the name
  // stays unmarked, so meeting it again rewrites its id.
  if (result == kChainGoOn) self->walked.emplace(name);
  return result;
}

void ReadChainParameters(Progress* self) {
  // Runs at every start, so changes to the argument take effect at the next start. An absent list
  // leaves no parameters, and "actions" is dropped because it is always walked first.
  self->chainParameters.clear();
  void* arguments = nullptr;
  void* list = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  if (!Dictionary_GetListByKey(arguments, "taskChainParameter", &list)) return;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* text = nullptr;
    if (Dictionary_ItemGetStringPtr(list, item, &text) && text != nullptr && strcmp(text, "actions") != 0)
      self->chainParameters.emplace_back(text);
  }
}

// Gives every chain task its weight: weighted tasks their own, the others an equal part of what
// the weighted ones leave. Returns the names of the others.
std::vector<std::string> AssignBounds(Progress* self) {
  // Example: A with weight 0.5, B with none and C with "2" (outside 0..1). Then remaining is 0.5,
  // B and C are unweighted, and each gets 0.25. If the weights sum to 1 or more, the unweighted
  // tasks get 0.
  double remaining = 1.0;
  std::vector<void*> unweighted;
  std::vector<std::string> unweightedNames;
  for (const std::string& name : self->chain) {
    void* definition = FindDefinition(self, name.c_str());
    const char* progressId = nullptr;
    if (definition == nullptr || !Dictionary_GetStringPtrByKey(definition, "progressId", &progressId) ||
        progressId == nullptr) {
      // The task is logged as an error but the start goes on without its entry.
      Task_AddError(self->task, "Unknown task in chain: %s", name.c_str());
      continue;
    }
    void* entry = nullptr;
    // Reuses the entry of this id if one exists, and Reset drops anything left in it from before.
    Dictionary_EnsureDictionary(self->bounds, progressId, nullptr, &entry);
    Dictionary_Reset(entry);
    double weight = NumberOr(definition, "progressWeight", -1);
    Dictionary_SetStringByKey(entry, "progressTaskName", name.c_str());
    Dictionary_SetFloat64ByKey(entry, "progressWeight", weight);
    double waitTime = 0;
    // Simulation settings are written only when the definition asks for a wait time. The interval
    // defaults to 0, which StartSimulation turns into 1, and the limit defaults to 1.
    if (NumberOf(definition, "progressWaitTime", &waitTime)) {
      Dictionary_SetFloat64ByKey(entry, "progressWaitInterval", NumberOr(definition, "progressWaitInterval", 0));
      Dictionary_SetFloat64ByKey(entry, "progressWaitLimit", NumberOr(definition, "progressWaitLimit", 1));
      bool paused = false;
      Dictionary_GetBooleanByKey(definition, "progressWaitPaused", &paused);
      Dictionary_SetBooleanByKey(entry, "progressWaitPaused", paused);
    }
    // Always written; a zero here means the task reports its own progress, and OnAnyNotification
    // checks exactly that.
    Dictionary_SetFloat64ByKey(entry, "progressWaitTime", waitTime);
    Dictionary_SetFloat64ByKey(entry, "percent", 0);
    if (weight >= 0 && weight <= 1) {
      remaining -= weight;
    } else {
      unweighted.push_back(entry);
      unweightedNames.push_back(name);
    }
  }
  double share = remaining > 0 && !unweighted.empty() ? remaining / static_cast<double>(unweighted.size()) : 0;
  for (void* entry : unweighted) Dictionary_SetFloat64ByKey(entry, "progressWeight", share);
  return unweightedNames;
}

void LogChain(Progress* self, const std::vector<std::string>& unweighted) {
  Task_Log(self->task, "Task name chain:");
  for (const std::string& name : self->chain) Task_LogTabbed(self->task, 1, "%s", name.c_str());
  Task_Log(self->task, "All tasks:");
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(self->bounds, &item); more;
       more = Dictionary_ItemGetNext(self->bounds, item, &item)) {
    void* entry = nullptr;
    const char* name = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(self->bounds, item, &entry) &&
        Dictionary_GetStringPtrByKey(entry, "progressTaskName", &name))
      Task_LogTabbed(self->task, 1, "%s (%.4f)", name, NumberOr(entry, "progressWeight", 0));
  }
  Task_Log(self->task, "Unweighted tasks:");
  for (const std::string& name : unweighted) Task_LogTabbed(self->task, 1, "%s", name.c_str());
  Task_Log(self->task, "Bounds:");
  // Routes the dump that follows through the task's log.
  Dictionary_SetLogCallback(self->bounds, self->task, Task_Log);
  Dictionary_Dump(self->bounds);
}

// The bounds entry of a running chain task, by its instance id; null when it has none.
void* FindEntryByTask(Progress* self, const char* taskId, const char** progressId = nullptr) {
  // A linear scan over bounds, matching the instance id that OnAnyTaskStart stored as
  // "progressTask". The key written to progressId points into bounds.
  if (taskId == nullptr || taskId[0] == 0) return nullptr;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(self->bounds, &item); more;
       more = Dictionary_ItemGetNext(self->bounds, item, &item)) {
    void* entry = nullptr;
    const char* running = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(self->bounds, item, &entry) &&
        Dictionary_GetStringPtrByKey(entry, "progressTask", &running) && running != nullptr &&
        strcmp(running, taskId) == 0) {
      if (progressId != nullptr) Dictionary_ItemGetKeyPtr(self->bounds, item, progressId);
      return entry;
    }
  }
  return nullptr;
}

// "progressBounds": a private copy of the bounds with every known percent on the overall scale.
void AddPublishedBounds(Progress* self, void* status) {
  // Replaces any copy left by an earlier call, so a status holds one copy. Each percent is scaled
  // on its own: 0.5 with maxPercentage 200 becomes 1.0, and an unknown -1 is left as it is.
  Dictionary_RemoveByKey(status, "progressBounds");
  void* copy = nullptr;
  void* holder = nullptr;
  Dictionary_AddDictionary(status, "progressBounds", &copy, &holder);
  Dictionary_ItemSetPrivate(status, holder, true);
  Dictionary_Merge(copy, self->bounds, kDictionaryMergeOverwrite);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(copy, &item); more; more = Dictionary_ItemGetNext(copy, item, &item)) {
    void* entry = nullptr;
    double percent = 0;
    if (Dictionary_ItemGetDictionaryHandle(copy, item, &entry) && NumberOf(entry, "percent", &percent) &&
        percent >= 0)
      Dictionary_SetFloat64ByKey(entry, "percent", percent * self->maxPercentage / 100);
  }
}

// Maps the task's own progress (0..1, or -1 while unknown) into its bounds and publishes the
// overall progress: into the given status, or as a "Task"/"Status" of its own for the task.
void SetBoundsProgress(Progress* self, void* entry, void* status, double value) {
  double percent = 0;
  // An unchanged value returns at once, so repeated reports of the same progress fire nothing new.
  if (NumberOf(entry, "percent", &percent) && percent == value) return;
  Dictionary_SetFloat64ByKey(entry, "percent", value);
  double lower = 0;
  double upper = 0;
  double total = 0;
  bool before = true;
  void* item = nullptr;
  // Entries whose weight is negative are skipped. Example with weights A 0.5, B 0.25, C 0.25 and
  // entry B: lower is 0.5, upper is 0.75 and total is 1.
  for (bool more = Dictionary_ItemGetFirst(self->bounds, &item); more;
       more = Dictionary_ItemGetNext(self->bounds, item, &item)) {
    void* other = nullptr;
    if (!Dictionary_ItemGetDictionaryHandle(self->bounds, item, &other)) continue;
    double weight = NumberOr(other, "progressWeight", -1);
    if (weight < 0) continue;
    if (other == entry) {
      before = false;
      upper = lower + weight;
    } else if (before) {
      lower += weight;
    }
    total += weight;
  }
  // Guards the division below when no entry has a weight.
  if (total == 0) total = 1;
  const char* name = "";
  Dictionary_GetStringPtrByKey(entry, "progressTaskName", &name);
  if (TaskIsVerbose(self)) Task_Log(self->task, "%s - Range (%.2f - %.2f / %.02f)", name, lower, upper, total);
  // Nothing is published when the entry was not found among the weighted entries, or when it has
  // no width.
  if (before || upper - lower <= 0) return;
  double overall = 0;
  // Continuing the example, B at 0.4 gives (0.5 + 0.25 × 0.4) / 1 = 0.6, times maxPercentage/100.
  // An unknown value publishes -1, and a value above 1 publishes 0.
  if (value < 0) {
    overall = -1;
  } else if (value <= 1) {
    overall = (lower + (upper - lower) * value) / total * self->maxPercentage / 100;
  }
  if (Progress_IsVerboseLevel(self, 1)) Progress_Log(self, "Overall progress - %.2f", overall);
  // With a status, the figure goes into the notification already on its way, so later observers
  // read it there; otherwise a Status of its own is fired.
  if (status != nullptr) {
    Dictionary_SetFloat64ByKey(status, "overallProgress", overall);
    AddPublishedBounds(self, status);
    return;
  }
  const char* running = nullptr;
  // A task without a recorded running id is reported under the Progress task's own id.
  if (!Dictionary_GetStringPtrByKey(entry, "progressTask", &running) || running == nullptr) running = self->taskId;
  std::string sender(running);
  core::ScopedDictionary fired;
  Dictionary_SetFloat64ByKey(fired.get(), "overallProgress", overall);
  AddPublishedBounds(self, fired.get());
  void* workflow = WorkflowOf(self);
  void* found = nullptr;
  // A sender this workflow cannot find among its own tasks is marked remote.
  if (workflow != nullptr && sender != self->taskId && !Workflow_FindTaskByInstanceId(workflow, sender.c_str(), &found))
    Dictionary_SetBooleanByKey(fired.get(), "isRemote", true);
  // The fired status already holds "overallProgress", so OnAnyNotification lets it pass without
  // mapping it again.
  NotificationCenter_Fire("Task", "Status", sender.c_str(), fired.get());
}

std::vector<Simulation>::iterator FindSimulation(Progress* self, const char* taskId) {
  return std::find_if(self->simulations.begin(), self->simulations.end(),
                      [taskId](const Simulation& simulation) { return simulation.taskId == taskId; });
}

// Declared ahead so that StopSimulation can name it when it removes the observer.
bool OnSimulationStep(void* user, const char*, const char*, const char* sender, void*);

void StopSimulation(Progress* self, const char* taskId) {
  // Does nothing when the task has no simulation. The observer is removed before erasing, while
  // the element's taskId is still valid.
  auto simulation = FindSimulation(self, taskId);
  if (simulation == self->simulations.end()) return;
  NotificationCenter_RemoveProcessObserver(simulation->taskId.c_str(), self, OnSimulationStep);
  self->simulations.erase(simulation);
}

// Each chain task keeps its own step clock, so two simulations that run at once both climb.
bool OnSimulationStep(void* user, const char*, const char*, const char* sender, void*) {
  // Runs on each process notification of the task and steps only once the interval has passed.
  // Paused simulations keep their observer.
  Progress* self = Progress_Self(user);
  auto simulation = FindSimulation(self, sender);
  if (simulation == self->simulations.end() || self->simulationPaused) return true;
  double now = Thread_GetTime();
  if (now - simulation->lastStep < simulation->interval) return true;
  simulation->lastStep = now;
  void* entry = nullptr;
  // An entry that has gone away also ends the simulation.
  if (!Dictionary_GetDictionaryByKey(self->bounds, simulation->progressId.c_str(), &entry)) {
    StopSimulation(self, sender);
    return true;
  }
  // An unknown (-1) percent counts as 0, and a limit above 1 is held to 1.
  double percent = std::max(NumberOr(entry, "percent", 0), 0.0);
  double limit = std::min(NumberOr(entry, "progressWaitLimit", 1), 1.0);
  double waitTime = NumberOr(entry, "progressWaitTime", 0);
  if (percent >= limit || waitTime <= 0) {
    StopSimulation(self, sender);
    return true;
  }
  // Example: waitTime 10, interval 1, limit 0.9 gives steps of 0.09 and reaches 0.9 after ten
  // steps, about ten seconds; a sum that ends just under the limit is snapped onto it.
  double next = percent + limit * simulation->interval / waitTime;
  if (next > limit - kSimulationSnap) next = limit;
  // Holds a reference across the status fire inside SetBoundsProgress.
  Class_AddRef(self);
  SetBoundsProgress(self, entry, nullptr, next);
  Class_Release(&self);
  return true;
}

void StartSimulation(Progress* self, const char* taskId, const char* progressId, void* entry) {
  // Starting again restarts any simulation already running for the task.
  StopSimulation(self, taskId);
  double interval = NumberOr(entry, "progressWaitInterval", 0);
  Simulation simulation{.taskId = taskId, .progressId = progressId, .interval = interval > 0 ? interval : 1,
                        .lastStep = Thread_GetTime()};
  bool paused = false;
  Dictionary_GetBooleanByKey(entry, "progressWaitPaused", &paused);
  // This entry's paused setting replaces the flag shared by all simulations.
  self->simulationPaused = paused;
  self->simulations.push_back(simulation);
  NotificationCenter_AddProcessObserver(taskId, self, OnSimulationStep);
}

bool IsOwnTask(Progress* self, const char* sender) { return sender != nullptr && strcmp(sender, self->taskId) == 0; }

bool OnAnyTaskStart(void* user, const char*, const char*, const char* sender, void* info) {
  Progress* self = Progress_Self(user);
  void* workflow = WorkflowOf(self);
  // Only starts that carry info, come from another task, and are accepted by
  // Workflow_HasRemoteTask are taken.
  if (info == nullptr || IsOwnTask(self, sender) || workflow == nullptr || !Workflow_HasRemoteTask(workflow, sender))
    return true;
  const char* name = nullptr;
  void* arguments = nullptr;
  const char* progressId = nullptr;
  void* entry = nullptr;
  // The info holds the task's "name" and, under that name, its arguments, where the "progressId"
  // written during the walk comes back.
  if (!Dictionary_GetStringPtrByKey(info, "name", &name) || name == nullptr ||
      !Dictionary_GetDictionaryByKey(info, name, &arguments) ||
      !Dictionary_GetStringPtrByKey(arguments, "progressId", &progressId) || progressId == nullptr ||
      !Dictionary_GetDictionaryByKey(self->bounds, progressId, &entry))
    return true;
  // From here on the entry is found by instance id, through FindEntryByTask.
  Dictionary_SetStringByKey(entry, "progressTask", sender);
  // A simulation runs only for tasks with both a positive share and a wait time.
  if (NumberOr(entry, "progressWeight", -1) > 0 && NumberOr(entry, "progressWaitTime", 0) > 0)
    StartSimulation(self, sender, progressId, entry);
  return true;
}

bool OnAnyTaskEnd(void* user, const char*, const char*, const char* sender, void* info) {
  Progress* self = Progress_Self(user);
  if (IsOwnTask(self, sender)) return true;
  void* entry = FindEntryByTask(self, sender);
  if (entry == nullptr) return true;
  // A successful end fills the task's whole share; a failed one leaves its percent where it
  // stopped.
  StopSimulation(self, sender);
  bool successful = false;
  if (info != nullptr && Dictionary_GetBooleanByKey(info, "successful", &successful) && successful)
    SetBoundsProgress(self, entry, nullptr, 1);
  return true;
}

bool OnAnyTaskComplete(void* user, const char*, const char*, const char* sender, void*) {
  // The bounds entry stays; only the marks on the definition are removed.
  Progress* self = Progress_Self(user);
  if (IsOwnTask(self, sender)) return true;
  const char* progressId = nullptr;
  void* entry = FindEntryByTask(self, sender, &progressId);
  const char* name = nullptr;
  if (entry == nullptr || progressId == nullptr || !Dictionary_GetStringPtrByKey(entry, "progressTaskName", &name))
    return true;
  void* definition = FindDefinition(self, name);
  const char* current = nullptr;
  // Only the mark this module wrote: a later start has written a new one.
  if (definition == nullptr || !Dictionary_GetStringPtrByKey(definition, "progressId", &current) ||
      current == nullptr || strcmp(current, progressId) != 0)
    return true;
  Dictionary_RemoveByKey(definition, "progressId");
  Dictionary_RemoveByKey(definition, "progressTaskName");
  return true;
}

// Ahead of every other observer, so the overall progress is in a chain task's status before
// anyone else reads it.
bool OnAnyNotification(void* user, const char* type, const char* notification, const char* sender, void* info) {
  // Only a Task/Status with "progress" and no "overallProgress" is handled, so statuses already
  // mapped here or by another Progress task pass untouched.
  if (info == nullptr || strcmp(type, "Task") != 0 || strcmp(notification, "Status") != 0) return true;
  Progress* self = Progress_Self(user);
  if (IsOwnTask(self, sender) || !Dictionary_ContainsKey(info, "progress") ||
      Dictionary_ContainsKey(info, "overallProgress"))
    return true;
  void* entry = FindEntryByTask(self, sender);
  double value = 0;
  // Tasks with a wait time are driven only by their simulation, so progress they report is
  // ignored.
  if (entry == nullptr || NumberOr(entry, "progressWaitTime", 0) != 0 || !NumberOf(info, "progress", &value))
    return true;
  SetBoundsProgress(self, entry, info, value);
  return true;
}

bool OnTogglePause(void* user, const char*, const char*, const char*, void*) {
  Progress* self = Progress_Self(user);
  // Flips every running simulation at once, until the next StartSimulation sets the flag again.
  self->simulationPaused = !self->simulationPaused;
  return true;
}

bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  Progress* self = Progress_Self(user);
  // Keeps the object alive for the whole start, across the Task_Complete on failure.
  Class_AddRef(self);
  if (TaskIsVerbose(self)) Progress_SetVerbose(self, true);
  self->walked.clear();
  self->chain.clear();
  ReadChainParameters(self);
  const char* name = nullptr;
  Task_GetNamePtr(self->task, &name);
  // Walking starts at the Progress task's own name, at depth 0; walked is cleared again
  // afterwards, since it only serves one walk.
  int result = BuildTaskChain(self, name != nullptr ? name : "", 0);
  self->walked.clear();
  if (result == kChainFailed) {
    // The walk has already added its errors to the task, which completes without starting any
    // action.
    Task_Complete(self->task, nullptr);
    Class_Release(&self);
    return true;
  }
  // The bounds must exist before the queue starts, so the first action's start already finds its
  // entry.
  std::vector<std::string> unweighted = AssignBounds(self);
  if (TaskIsVerbose(self)) LogChain(self, unweighted);
  Queue_LoadActions(self->queue);
  Queue_Start(self->queue);
  Class_Release(&self);
  return true;
}

bool Progress_Delete(void** handle) {
  // Removes every observer that Create added, plus the process observer of each running
  // simulation, before the queue and bounds it uses are released.
  Progress* self = Progress_Self(*handle);
  Class_UntrackInstance(self);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, OnTaskStart);
  NotificationCenter_RemoveObserver("Task", "Start", self, OnAnyTaskStart);
  NotificationCenter_RemoveObserver("Task", "End", self, OnAnyTaskEnd);
  NotificationCenter_RemoveObserver("Task", "Complete", self, OnAnyTaskComplete);
  NotificationCenter_RemoveObserver(nullptr, nullptr, self, OnAnyNotification);
  NotificationCenter_RemoveInstanceObserver(kProgressType, "TogglePause", SenderOf(self), self, OnTogglePause);
  for (const Simulation& simulation : self->simulations)
    NotificationCenter_RemoveProcessObserver(simulation.taskId.c_str(), self, OnSimulationStep);
  self->simulations.clear();
  Queue_Release(&self->queue);
  Dictionary_Release(&self->bounds);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool Progress_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  // The object is created tracked; Progress_Delete untracks it.
  Progress* self = Class_Create(Progress, kProgressTag, Progress_Delete, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, kProgressType, __FILE__, __LINE__);
  ClassPrint_SetLogIdentifier(&self->print, kProgressType);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  Queue_CreateManual(&self->queue, task);
  Dictionary_Create(&self->bounds);
  Dictionary_SetAllowDuplicates(self->bounds, false);
  double maxPercentage = 0;
  // Without a "maxPercentage" argument the overall progress runs 0..1.
  self->maxPercentage = Task_GetNumberArgument(task, "maxPercentage", &maxPercentage) ? maxPercentage : 100;
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, OnTaskStart);
  NotificationCenter_AddObserver("Task", "Start", self, OnAnyTaskStart);
  NotificationCenter_AddObserver("Task", "End", self, OnAnyTaskEnd);
  NotificationCenter_AddObserver("Task", "Complete", self, OnAnyTaskComplete);
  // Registered as the first observer of every notification, for the reason given at
  // OnAnyNotification.
  NotificationCenter_AddFirstObserver(nullptr, nullptr, self, OnAnyNotification);
  NotificationCenter_AddInstanceObserver(kProgressType, "TogglePause", SenderOf(self), self, OnTogglePause);
  *out = self;
  return true;
}

void* Progress_AddRef(void* progress) { return Class_AddRef(Progress_Self(progress)); }

int32_t Progress_Release(void** progress) {
  Debug_CheckPointer(progress);
  // Checks the tag before releasing, so a handle of another type is caught here.
  Progress_Self(*progress);
  return Class_Release(progress);
}

// The single record of this type, named "Progress".
const TaskInterface Progress_INTERFACE = {
    .TypeName = "Progress",
    .Create = Progress_Create,
    .AddRef = Progress_AddRef,
    .Release = Progress_Release,
};
