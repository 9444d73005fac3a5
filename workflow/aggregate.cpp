// The Aggregate task type: one queue action per entry of a data document, each entry merged into a
// copy of the definition of a task of the workflow, run one after another by a queue of its own task.
//
// States, and the function behind each edge:
//   created (queue idle)  --Aggregate_OnTaskStart with "url"-->            fetching
//   created               --Aggregate_OnTaskStart with "content"-->        loaded, queue started
//   fetching              --Aggregate_OnRequestComplete (document)-->      loaded, queue started
//   fetching, created     --an error (argument, fetch, source path)-->     completed
//   queue started         --the queue completes the task-->               completed
#include "workflow/aggregate.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "workflow/queue.h"

namespace {

constexpr const char* kAggregateErrorMerge = "Aggregate_Error_Merge";
constexpr const char* kMissingArgument = "Task_Error_MissingArg";

struct Aggregate {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  void* queue;            // made with Queue_CreateManual for the same task; owned
  bool reportsProgress;   // the "progress" argument
};

Aggregate* Aggregate_Self(void* handle) {
  return Class_CheckTagAs<Aggregate>(handle, kAggregateTag, __FILE__, __LINE__);
}

// The definition of the task of that name in the workflow document, or null.
void* FindDefinition(Aggregate* self, const char* name) {
  void* workflow = nullptr;
  void* document = nullptr;
  void* definition = nullptr;
  if (!Task_GetWorkflowHandle(self->task, &workflow) || workflow == nullptr ||
      !Workflow_GetDictionaryHandle(workflow, &document) || document == nullptr ||
      !Dictionary_GetDictionaryByKey(document, name, &definition))
    return nullptr;
  return definition;
}

// One action: the named task's definition with the entry's data merged in, at the top level or
// under the sub key that "target" names after its ".".
void Aggregate_AddAction(Aggregate* self, const char* entryName, void* data) {
  std::string name(entryName);
  std::string subKey;
  std::vector<char> target(kAggregateTargetSize);
  if (Task_GetStringArgument(self->task, "target", target.data(), kAggregateTargetSize)) {
    const char* dot = strchr(target.data(), '.');
    if (dot != nullptr) {
      name.assign(target.data(), static_cast<size_t>(dot - target.data()));
      subKey = dot + 1;
    }
  }
  core::ScopedDictionary arguments;
  void* definition = FindDefinition(self, name.c_str());
  if (definition != nullptr) {
    Dictionary_Merge(arguments.get(), definition, kDictionaryMergeOverwrite);
  } else {
    Task_Log(self->task, "Cannot find task in workflow - %s", name.c_str());
  }
  void* destination = arguments.get();
  if (!subKey.empty()) Dictionary_EnsureDictionary(arguments.get(), subKey.c_str(), nullptr, &destination);
  if (destination != nullptr) Dictionary_Merge(destination, data, kDictionaryMergeOverwrite);
  // The queue logs the action when the task is verbose and dumps its arguments without private
  // items and secrets (an entry may carry passwords or keys for the task it feeds).
  Queue_ActionAdd(self->queue, name.c_str(), arguments.get(), nullptr);
}

// One action per dictionary element of the list, in list order.
void Aggregate_AddActionsFromList(Aggregate* self, const char* name, void* list) {
  void* element = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &element); more;
       more = Dictionary_ItemGetNext(list, element, &element)) {
    void* child = nullptr;
    if (Dictionary_ItemCompareType(list, element, kDictionaryTypeDictionary) &&
        Dictionary_ItemGetDictionaryHandle(list, element, &child) && child != nullptr)
      Aggregate_AddAction(self, name, child);
  }
}

// A keyed container: the key names the task.
bool IsKeyedContainer(void* document, void* item) {
  const char* key = nullptr;
  return Dictionary_ItemIsContainer(document, item) && Dictionary_ItemGetKeyPtr(document, item, &key) &&
         key != nullptr && key[0] != 0;
}

// Adds the actions of one container item for the task of that name; false for a plain value.
bool AddActionsFromItem(Aggregate* self, const char* name, void* document, void* item) {
  void* child = nullptr;
  if (!Dictionary_ItemGetDictionaryHandle(document, item, &child) || child == nullptr) return false;
  if (Dictionary_ItemCompareType(document, item, kDictionaryTypeList)) {
    Aggregate_AddActionsFromList(self, name, child);
    return true;
  }
  if (Dictionary_ItemCompareType(document, item, kDictionaryTypeDictionary)) {
    Aggregate_AddAction(self, name, child);
    return true;
  }
  return false;
}

// Entries without a key run the task that "target" names: a list adds one action per dictionary
// element, a dictionary one action; the first other item makes one action of the whole document.
void AddUnkeyedActions(Aggregate* self, void* document, void* first) {
  char target[kAggregateTargetNameSize] = "";
  if (!Task_GetStringArgument(self->task, "target", target, kAggregateTargetNameSize) || target[0] == 0) return;
  char* dot = strchr(target, '.');
  if (dot != nullptr) *dot = 0;
  for (void* item = first; item != nullptr;) {
    if (!AddActionsFromItem(self, target, document, item)) {
      Aggregate_AddAction(self, target, document);
      return;
    }
    if (!Dictionary_ItemGetNext(document, item, &item)) break;
  }
}

void Aggregate_LoadDictionary(Aggregate* self, void* document) {
  Queue_ActionRemoveAll(self->queue);
  void* item = nullptr;
  bool more = Dictionary_ItemGetFirst(document, &item);
  void* first = item;
  for (; more && IsKeyedContainer(document, item); more = Dictionary_ItemGetNext(document, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(document, item, &key);
    AddActionsFromItem(self, key, document, item);
  }
  if (more && item == first) AddUnkeyedActions(self, document, first);
  // Also without actions: the queue then completes the task at once.
  Queue_Start(self->queue);
}

bool Aggregate_QueueProgressCallback(void*, void* user, void* progress, int32_t completeActions,
                                     int32_t totalActions) {
  Aggregate* self = Aggregate_Self(user);
  if (!self->reportsProgress) return true;
  void* aggregate = nullptr;
  Dictionary_EnsureDictionary(progress, "aggregateProgress", nullptr, &aggregate);
  if (aggregate == nullptr) return false;
  Dictionary_SetInt32ByKey(aggregate, "completeActions", completeActions);
  Dictionary_SetInt32ByKey(aggregate, "totalActions", totalActions);
  return true;
}

void CompleteWithError(Aggregate* self, const char* id) {
  Task_AddError(self->task, "%s", id);
  Task_Complete(self->task, nullptr);
}

bool Aggregate_OnRequestComplete(void* task, void* user, void* document, int32_t code, int32_t detail) {
  Aggregate* self = Aggregate_Self(user);
  if (Task_IsCompleted(task)) return true;
  // The request has added the error of each failed attempt; one that ended without any still fails.
  if (code != 0 && !Task_HasError(task, nullptr)) Task_AddErrorFromCode(task, code, detail);
  if (code == 0 && document != nullptr) {
    void* root = nullptr;
    Dictionary_SkipRoot(document, &root);
    std::vector<char> source(kAggregateSourceSize);
    if (!Task_HasArgument(task, "source")) {
      Aggregate_LoadDictionary(self, root);
    } else {
      void* container = nullptr;
      void* found = nullptr;
      void* child = nullptr;
      bool read = Task_GetStringArgument(task, "source", source.data(), kAggregateSourceSize);
      if (read && Dictionary_ItemFindByPath(root, source.data(), &container, &found) && found != nullptr &&
          Dictionary_ItemCompareType(container, found, kDictionaryTypeDictionary) &&
          Dictionary_ItemGetDictionaryHandle(container, found, &child) && child != nullptr) {
        Aggregate_LoadDictionary(self, child);
      } else {
        Task_Log(task, "Failed to find source path - %s", source.data());
        Task_AddError(task, "%s", kAggregateErrorMerge);
      }
    }
  }
  if (Task_HasError(task, nullptr)) Task_Complete(task, nullptr);
  return true;
}

// Fetches the "url" document; false when the task has already been ended.
bool StartFetch(Aggregate* self) {
  std::vector<char> url(kTaskUrlSize);
  // A URL that cannot be read, or that the request refuses, has been logged with its error.
  if (!Task_GetUrlArgument(self->task, "url", url.data(), kTaskUrlSize) ||
      !Task_RequestAuto(self->task, url.data(), self, Aggregate_OnRequestComplete)) {
    Task_Complete(self->task, nullptr);
    return false;
  }
  return true;
}

bool Aggregate_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  Aggregate* self = Aggregate_Self(user);
  bool progress = false;
  self->reportsProgress = Task_GetBooleanArgument(self->task, "progress", &progress) && progress;
  if (Task_HasArgument(self->task, "url")) {
    StartFetch(self);
    return true;
  }
  core::ScopedDictionary content;
  if (Task_HasArgument(self->task, "content") && Task_GetDictionaryArgument(self->task, "content", content.get())) {
    Aggregate_LoadDictionary(self, content.get());
    return true;
  }
  Task_Log(self->task, "url/content argument not defined");
  CompleteWithError(self, kMissingArgument);
  return true;
}

bool Aggregate_Delete(void** handle) {
  Aggregate* self = Aggregate_Self(*handle);
  Class_UntrackInstance(self);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, Aggregate_Notification_OnTaskStart);
  Queue_Release(&self->queue);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool Aggregate_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Aggregate* self = Class_Create(Aggregate, kAggregateTag, Aggregate_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  Queue_CreateManual(&self->queue, task);
  Queue_SetProgressCallback(self->queue, Aggregate_QueueProgressCallback, self);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, Aggregate_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* Aggregate_AddRef(void* aggregate) { return Class_AddRef(Aggregate_Self(aggregate)); }

int32_t Aggregate_Release(void** aggregate) {
  Debug_CheckPointer(aggregate);
  Aggregate_Self(*aggregate);
  return Class_Release(aggregate);
}

const TaskInterface Aggregate_INTERFACE = {
    .TypeName = "Aggregate",
    .Create = Aggregate_Create,
    .AddRef = Aggregate_AddRef,
    .Release = Aggregate_Release,
};
