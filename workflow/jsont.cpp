// The JSON document task types. JSONRead takes its document from "url" (fetched as the task's
// document request), "path" or the inline "content", and publishes each found item under its own
// name; JSONWrite writes booleans, integers, doubles and strings at key paths below the file's
// root object, making the parent objects on the way.
#include "workflow/jsont.h"

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "engine/task.h"
#include "workflow/doctask-internal.h"
#include "workflow/mainmodule-internal.h"

struct JSONReadModule {
  static constexpr ClassTag kTag = kJSONReadTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  core::ScopedDictionary document;  // made with the module, released with it
};

struct JSONWriteModule {
  static constexpr ClassTag kTag = kJSONWriteTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* root;  // the root object pairs are written into, while they are written
};

namespace {

// Key paths and their parents are taken apart in buffers of this size.
constexpr int32_t kJSONPathPartSize = 320;

bool ReadJSONKey(void* user, const char* key) {
  auto* self = static_cast<JSONReadModule*>(user);
  void* root = nullptr;
  Dictionary_SkipRoot(self->document.get(), &root);
  return DocTask_PublishItem(self->task, root, key);
}

bool FinishJSONRead(JSONReadModule* self, bool loaded) {
  void* task = self->task;
  void* root = nullptr;
  Dictionary_SkipRoot(self->document.get(), &root);
  mainmodule::DumpWhenVerbose(task, root);
  bool read = false;
  if (loaded || Task_GetErrorCount(task) > 0) {
    DocTaskKeys keys = DocTask_ReadKeys(task, false, kDocTaskKeySize, self, ReadJSONKey);
    if (keys == DocTaskKeys::kNone) {
      Task_Log(task, "key/keys argument not defined");
      Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    read = keys == DocTaskKeys::kAllFound;
  }
  if (!loaded && Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", "Json_Error_Open");
  return DocTask_FinishRead(task, self, loaded && read);
}

bool JSONRead_OnDocument(void* task, void* user, void* document, int32_t code, int32_t) {
  // The request goes with its task, so the module is still there.
  JSONReadModule* self = mainmodule::Self<JSONReadModule>(user);
  Debug_Assert(task == self->task, "a request answers its own task");
  if (code == 0 && document != nullptr) Dictionary_Merge(self->document.get(), document, kDictionaryMergeOverwrite);
  return FinishJSONRead(self, code == 0);
}

bool LoadJSONFile(void* dictionary, const char* path) {
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  bool loaded = JSON_LoadFile(json, path);
  JSON_Release(&json);
  return loaded;
}

bool JSONRead_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  JSONReadModule* self = mainmodule::Self<JSONReadModule>(user);
  void* task = self->task;
  if (Task_HasArgument(task, "url")) {
    std::vector<char> url(kTaskUrlSize);
    if (!Task_GetStringArgument(task, "url", url.data(), kTaskUrlSize) &&
        strlen(url.data()) >= static_cast<size_t>(kTaskUrlSize - 1)) {
      Task_Log(task, "Url is too long - truncated %s", url.data());
      Task_AddError(task, "%s", kTaskErrorInvalidArg);
      return FinishJSONRead(self, false);
    }
    Task_RequestJSON(task, url.data(), self, JSONRead_OnDocument);
    return true;
  }
  char path[kDocTaskPathSize];
  if (Task_GetStringArgument(task, "path", path, kDocTaskPathSize))
    return FinishJSONRead(self, LoadJSONFile(self->document.get(), path));
  if (Task_HasArgument(task, "content"))
    return FinishJSONRead(self, Task_GetDictionaryArgument(task, "content", self->document.get()));
  Task_Log(task, "path/content argument not defined");
  Task_AddError(task, "%s", "Task_Error_MissingArg");
  return FinishJSONRead(self, false);
}

struct JSONWriteState {
  JSONWriteModule* module;
  core::ScopedDictionary document;
  void* json = nullptr;
  JSONWriteState() { JSON_Create(&json); }
  ~JSONWriteState() { JSON_Release(&json); }
  JSONWriteState(const JSONWriteState&) = delete;
  JSONWriteState& operator=(const JSONWriteState&) = delete;
};

bool FailJSONPair(void* task) {
  if (Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", "Json_Error_Write");
  return false;
}

// The document's root object; a new or empty document gets one. A document whose root is not an
// object (an array, a lone value) has no place for keys: writing into it would save a different
// kind of document, so it is refused.
bool EnsureJSONRoot(JSONWriteState* state) {
  if (state->module->root != nullptr) return true;
  void* document = state->document.get();
  int32_t count = 0;
  Dictionary_ItemGetCount(document, &count);
  if (count == 0) return Dictionary_AddDictionary(document, nullptr, &state->module->root, nullptr);
  void* root = nullptr;
  Dictionary_SkipRoot(document, &root);
  if (root == document) {
    Task_Log(state->module->task, "Root of the document is not an object");
    return false;
  }
  state->module->root = root;
  return true;
}

bool WriteJSONPair(void* user, const char* key, void* dictionary, void* item) {
  auto* state = static_cast<JSONWriteState*>(user);
  void* task = state->module->task;
  if (!EnsureJSONRoot(state)) return FailJSONPair(task);
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  if (type != kDictionaryTypeBoolean && type != kDictionaryTypeInt64 && type != kDictionaryTypeFloat64 &&
      type != kDictionaryTypeString) {
    return true;  // nothing a key path can hold as one value: the pair is left out
  }
  char parentPath[kJSONPathPartSize];
  char name[kJSONPathPartSize];
  Dictionary_PathGetKey(key, name, kJSONPathPartSize);
  if (name[0] == 0) return FailJSONPair(task);
  void* parent = state->module->root;
  if (Dictionary_PathGetParent(key, parentPath, kJSONPathPartSize) &&
      !Dictionary_EnsureDictionaryByPath(state->module->root, parentPath, &parent)) {
    return FailJSONPair(task);
  }
  void* target = nullptr;
  if (!Dictionary_EnsureKey(parent, name, &target) || target == nullptr) return FailJSONPair(task);
  if (type == kDictionaryTypeString) {
    char text[kDocTaskValueSize];
    DocTask_ReadValueText(task, dictionary, item, text);
    return Dictionary_ItemSetString(parent, target, text) || FailJSONPair(task);
  }
  // Typed scalars keep the text they were written with, so a double loses no digits.
  const char* text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  return (Dictionary_ItemSetType(parent, target, type) && Dictionary_ItemSetBuffer(parent, target, text, length)) ||
         FailJSONPair(task);
}

bool LoadJSON(void* state, const char* path) {
  auto* self = static_cast<JSONWriteState*>(state);
  return JSON_LoadFile(self->json, path);
}

void* JSONDictionary(void* state) { return static_cast<JSONWriteState*>(state)->document.get(); }

bool SaveJSON(void* state, const char* path) { return JSON_SaveFile(static_cast<JSONWriteState*>(state)->json, path); }

constexpr DocTaskWriteFormat kJSONWriteFormat = {
    .openError = "Json_Error_Open",
    .saveError = "Json_Error_Save",
    .missingPairsText = "key/keyValuePairs argument not defined",
    .setsProgress = false,
    .Load = LoadJSON,
    .PrepareNewFile = nullptr,
    .WritePair = WriteJSONPair,
    .GetDictionary = JSONDictionary,
    .Save = SaveJSON,
};

bool JSONWrite_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  JSONWriteModule* self = mainmodule::Self<JSONWriteModule>(user);
  JSONWriteState state;
  state.module = self;
  JSON_SetDictionaryHandle(state.json, state.document.get());
  JSON_SetMinify(state.json, false);
  DocTask_RunWrite(self->task, kJSONWriteFormat, &state);
  self->root = nullptr;
  return true;
}

}  // namespace

MAIN_MODULE_DEFINE(JSONRead, "JSONRead", JSONReadModule, JSONRead_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(JSONWrite, "JSONWrite", JSONWriteModule, JSONWrite_Notification_OnTaskStart);
