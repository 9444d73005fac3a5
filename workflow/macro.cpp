// The Macro task type: {name} macros for the running workflow, or with "global" for the whole
// application, from "key"/"value", "keyValuePairs" or a fetched document's top-level items.
//
// States, and the function behind each edge:
//   created  --Macro_Notification_OnTaskStart without "url"-->  completed (macros defined)
//   created  --Macro_Notification_OnTaskStart with "url"-->     fetching
//   fetching --Macro_OnRequestComplete-->                      completed (the document's macros defined)
#include "workflow/macro.h"

#include <string>
#include <vector>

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
// The error of a task asked for application-wide macros while no workflow application runs.
constexpr const char* kMacroErrorNotAvailable = "Macro_Error_NotAvailable";
// Macro values are shown in the log through a buffer of this size.
constexpr int32_t kMacroLogSize = 8192;

struct Macro {
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
  bool global;  // the "global" argument
};

Macro* Macro_Self(void* handle) { return Class_CheckTagAs<Macro>(handle, kMacroTag, __FILE__, __LINE__); }

// One macro, replacing one of the same name. The log shows no value that a credential's name or a
// signed URL's query would give away.
void DefineMacro(Macro* self, const char* name, const char* value) {
  if (!self->global) {
    void* workflow = nullptr;
    if (Task_GetWorkflowHandle(self->task, &workflow) && workflow != nullptr) Workflow_AddMacro(workflow, name, value);
    return;
  }
  if (!WorkflowApp_IsInitialized()) {
    Task_Log(self->task, "No application for global macro %s", name);
    Task_AddError(self->task, "%s", kMacroErrorNotAvailable);
    return;
  }
  std::vector<char> shown(kMacroLogSize);
  if (Analytics_ScrubText(name, value, shown.data(), kMacroLogSize)) {
    Task_Log(self->task, "Adding macro %s=%s (global)", name, shown.data());
  } else {
    Task_Log(self->task, "Adding macro %s (value left out) (global)", name);
  }
  WorkflowApp_AddMacro(name, value);
}

bool IsScalar(DictionaryType type) {
  return type == kDictionaryTypeBoolean || type == kDictionaryTypeInt64 || type == kDictionaryTypeFloat64 ||
         type == kDictionaryTypeString;
}

// Every keyed scalar item of the dictionary, after {key} expansion of a copy, becomes a macro;
// lists and dictionaries are skipped. The copy goes into the task's status.
void DefineItems(Macro* self, void* items) {
  core::ScopedDictionary copy;
  Dictionary_Merge(copy.get(), items, kDictionaryMergeOverwrite);
  String_ExpandDictionary(copy.get(), self->task, Task_ExpandKey);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(copy.get(), &item); more;
       more = Dictionary_ItemGetNext(copy.get(), item, &item)) {
    const char* key = nullptr;
    const char* text = nullptr;
    int32_t length = 0;
    DictionaryType type = kDictionaryTypeUnknown;
    if (!Dictionary_ItemGetKeyPtr(copy.get(), item, &key) || key == nullptr || key[0] == 0 ||
        !Dictionary_ItemGetType(copy.get(), item, &type) || !IsScalar(type) ||
        !Dictionary_ItemGetBufferPtr(copy.get(), item, &text, &length) || text == nullptr)
      continue;
    DefineMacro(self, key, std::string(text, static_cast<size_t>(length)).c_str());
  }
  int32_t count = 0;
  if (Dictionary_ItemGetCount(copy.get(), &count) && count > 0) Task_SetStatusWithDictionary(self->task, copy.get());
}

bool Macro_OnRequestComplete(void* task, void* user, void* document, int32_t code, int32_t detail) {
  Macro* self = Macro_Self(user);
  if (Task_IsCompleted(task)) return true;
  // The request has added the error of each failed attempt; one that ended without any still fails.
  if (code != 0 && !Task_HasError(task, nullptr)) Task_AddErrorFromCode(task, code, detail);
  if (code == 0 && document != nullptr) {
    void* root = nullptr;
    Dictionary_SkipRoot(document, &root);
    DefineItems(self, root);
  }
  Task_Complete(task, nullptr);
  return true;
}

// "key" with a scalar "value": one macro, its status value beside it; false without the pair.
bool DefineKeyValue(Macro* self, void* arguments) {
  DictionaryType keyType = kDictionaryTypeUnknown;
  DictionaryType valueType = kDictionaryTypeUnknown;
  if (!Dictionary_GetTypeByKey(arguments, "key", &keyType) || keyType != kDictionaryTypeString ||
      !Dictionary_GetTypeByKey(arguments, "value", &valueType) || !IsScalar(valueType))
    return false;
  char name[kMacroTextSize] = "";
  char value[kMacroTextSize] = "";
  // A name or value cut short would define a macro nobody wrote.
  if (!Task_GetStringArgument(self->task, "key", name, kMacroTextSize) ||
      !Task_GetStringArgument(self->task, "value", value, kMacroTextSize)) {
    Task_Log(self->task, "key/value argument does not fit (%d)", kMacroTextSize - 1);
    Task_AddError(self->task, "%s", kTaskErrorInvalidArg);
    return true;
  }
  DefineMacro(self, name, value);
  Task_SetStatusString(self->task, name, value);
  return true;
}

bool Macro_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  Macro* self = Macro_Self(user);
  void* task = self->task;
  bool global = false;
  self->global = Task_GetBooleanArgument(task, "global", &global) && global;
  if (Task_HasArgument(task, "url")) {
    std::vector<char> url(kTaskUrlSize);
    // A URL that cannot be read, or that the request refuses, has been logged with its error.
    if (!Task_GetUrlArgument(task, "url", url.data(), kTaskUrlSize) ||
        !Task_RequestAuto(task, url.data(), self, Macro_OnRequestComplete))
      Task_Complete(task, nullptr);
    return true;
  }
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  bool defined = DefineKeyValue(self, arguments);
  void* pairs = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  if (Dictionary_GetTypeByKey(arguments, "keyValuePairs", &type) && type == kDictionaryTypeDictionary &&
      Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs) && pairs != nullptr) {
    DefineItems(self, pairs);
    defined = true;
  }
  if (!defined) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "%s", kMissingArgument);
  }
  Task_Complete(task, nullptr);
  return true;
}

bool Macro_Delete(void** handle) {
  Macro* self = Macro_Self(*handle);
  Class_UntrackInstance(self);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, Macro_Notification_OnTaskStart);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool Macro_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Macro* self = Class_Create(Macro, kMacroTag, Macro_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, Macro_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* Macro_AddRef(void* macro) { return Class_AddRef(Macro_Self(macro)); }

int32_t Macro_Release(void** macro) {
  Debug_CheckPointer(macro);
  Macro_Self(*macro);
  return Class_Release(macro);
}

const TaskInterface Macro_INTERFACE = {
    .TypeName = "Macro",
    .Create = Macro_Create,
    .AddRef = Macro_AddRef,
    .Release = Macro_Release,
};
