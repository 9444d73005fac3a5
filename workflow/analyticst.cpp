// The Analytics task type: adds properties to the analytics values of the running workflow (sent
// with its per-task events) or of the application (sent with every event). Values are stored
// without credentials: the analytics client sends these dictionaries as they stand.
#include "workflow/analyticst.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "web/analytics.h"

namespace {

constexpr const char* kMissingArgument = "Task_Error_MissingArg";

struct AnalyticsTask {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
};

AnalyticsTask* AnalyticsTask_Self(void* handle) {
  return Class_CheckTagAs<AnalyticsTask>(handle, kAnalyticsTaskTag, __FILE__, __LINE__);
}

// The dictionary the task adds to; null (with the error added) when there is none.
void* TargetDictionary(AnalyticsTask* self) {
  bool global = false;
  void* target = nullptr;
  if (Task_GetBooleanArgument(self->task, "global", &global) && global) {
    // The analytics service lives with the workflow application.
    if (WorkflowApp_IsInitialized()) Analytics_GetGlobalDictionaryHandle(&target);
  } else {
    void* workflow = nullptr;
    if (Task_GetWorkflowHandle(self->task, &workflow) && workflow != nullptr)
      Workflow_GetAnalyticsDictionaryHandle(workflow, &target);
  }
  if (target == nullptr) {
    Task_Log(self->task, "No analytics values to add to (%s)", global ? "global" : "workflow");
    Task_AddError(self->task, "%s", kAnalyticsTaskErrorNotAvailable);
  }
  return target;
}

// Appends an item of that name to the dictionary with the type and raw text of the source item (a
// container with its content), so that a dictionary allowing duplicate keys keeps both.
void AddItemCopy(void* dictionary, const char* key, void* source, void* sourceItem) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(source, sourceItem, &type);
  void* from = nullptr;
  if (type == kDictionaryTypeDictionary || type == kDictionaryTypeList) {
    void* child = nullptr;
    if (type == kDictionaryTypeDictionary) {
      Dictionary_AddDictionary(dictionary, key, &child, nullptr);
    } else {
      Dictionary_AddList(dictionary, key, &child, nullptr);
    }
    if (child != nullptr && Dictionary_ItemGetDictionaryHandle(source, sourceItem, &from) && from != nullptr)
      Dictionary_Merge(child, from, kDictionaryMergeOverwrite);
    return;
  }
  void* item = nullptr;
  if (!Dictionary_Add(dictionary, key, &item) || item == nullptr) return;
  Dictionary_ItemSetType(dictionary, item, type);
  const char* text = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemGetBufferPtr(source, sourceItem, &text, &length) && text != nullptr)
    Dictionary_ItemSetBuffer(dictionary, item, text, length);
}

int32_t CountItems(void* dictionary) {
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary, &count);
  return count;
}

// "key" with "value": the value as it stands in the task's definition, not expanded.
bool AddKeyValue(AnalyticsTask* self, void* arguments, void* target) {
  DictionaryType keyType = kDictionaryTypeUnknown;
  void* valueItem = nullptr;
  if (!Dictionary_GetTypeByKey(arguments, "key", &keyType) || keyType != kDictionaryTypeString ||
      !Dictionary_ItemFindByKey(arguments, "value", nullptr, &valueItem) || valueItem == nullptr)
    return false;
  char key[kDictionaryMaxKeyLength + 1] = "";
  if (!Task_GetStringArgument(self->task, "key", key, sizeof key)) {
    Task_Log(self->task, "key argument does not fit (%d)", kDictionaryMaxKeyLength);
    Task_AddError(self->task, "%s", kTaskErrorInvalidArg);
    return true;
  }
  // Through a scrubbed copy of the one pair: a credential's name leaves it out, a signed URL loses
  // its credential query values.
  core::ScopedDictionary pair;
  AddItemCopy(pair.get(), key, arguments, valueItem);
  Analytics_ScrubCredentials(pair.get());
  void* scrubbed = nullptr;
  if (!Dictionary_ItemGetFirst(pair.get(), &scrubbed) || scrubbed == nullptr) {
    Task_Log(self->task, "Analytics value left out (%s)", key);
    return true;
  }
  AddItemCopy(target, key, pair.get(), scrubbed);
  return true;
}

// "keyValuePairs": a copy, expanded and scrubbed, merged over what the target holds.
bool AddKeyValuePairs(AnalyticsTask* self, void* arguments, void* target) {
  DictionaryType type = kDictionaryTypeUnknown;
  void* pairs = nullptr;
  if (!Dictionary_GetTypeByKey(arguments, "keyValuePairs", &type) || type != kDictionaryTypeDictionary ||
      !Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs) || pairs == nullptr)
    return false;
  core::ScopedDictionary copy;
  Dictionary_Merge(copy.get(), pairs, kDictionaryMergeOverwrite);
  String_ExpandDictionary(copy.get(), self->task, Task_ExpandKey);
  int32_t before = CountItems(copy.get());
  Analytics_ScrubCredentials(copy.get());
  if (CountItems(copy.get()) < before)
    Task_Log(self->task, "Analytics values left out (%d)", before - CountItems(copy.get()));
  Dictionary_Merge(target, copy.get(), kDictionaryMergeOverwrite);
  return true;
}

bool AnalyticsTask_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  AnalyticsTask* self = AnalyticsTask_Self(user);
  void* task = self->task;
  void* target = TargetDictionary(self);
  if (target != nullptr) {
    void* arguments = nullptr;
    Task_GetDictionaryHandle(task, &arguments);
    bool added = AddKeyValue(self, arguments, target);
    added = AddKeyValuePairs(self, arguments, target) || added;
    if (!added) {
      Task_Log(task, "key/keyValuePairs argument not defined");
      Task_AddError(task, "%s", kMissingArgument);
    }
  }
  Task_Complete(task, nullptr);
  return true;
}

bool AnalyticsTask_Delete(void** handle) {
  AnalyticsTask* self = AnalyticsTask_Self(*handle);
  Class_UntrackInstance(self);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            AnalyticsTask_Notification_OnTaskStart);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool AnalyticsTask_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  AnalyticsTask* self = Class_Create(AnalyticsTask, kAnalyticsTaskTag, AnalyticsTask_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, AnalyticsTask_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* AnalyticsTask_AddRef(void* module) { return Class_AddRef(AnalyticsTask_Self(module)); }

int32_t AnalyticsTask_Release(void** module) {
  Debug_CheckPointer(module);
  AnalyticsTask_Self(*module);
  return Class_Release(module);
}

const TaskInterface Analytics_INTERFACE = {
    .TypeName = "Analytics",
    .Create = AnalyticsTask_Create,
    .AddRef = AnalyticsTask_AddRef,
    .Release = AnalyticsTask_Release,
};

const TaskInterface AnalyticsTask_INTERFACE = {
    .TypeName = "AnalyticsTask",
    .Create = AnalyticsTask_Create,
    .AddRef = AnalyticsTask_AddRef,
    .Release = AnalyticsTask_Release,
};
