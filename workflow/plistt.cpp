// The property-list task types. PlistRead publishes each found boolean, integer, real or string
// under its key text; PlistWrite sets values through the property list's typed setters (an existing
// item at the path is retyped, a new key is a top-level key) and saves the XML form.
#include "workflow/plistt.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/plist.h"
#include "core/str.h"
#include "engine/task.h"
#include "workflow/doctask-internal.h"
#include "workflow/mainmodule-internal.h"

// The PlistRead record, laid out as mainmodule::Self and Create expect: kTag is the tag checked on
// each handle, and header, task and taskId come first in that order.
struct PlistReadModule {
  static constexpr ClassTag kTag = kPlistReadTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

// The PlistWrite record; plist is set only while PlistWrite_Notification_OnTaskStart runs
// DocTask_RunWrite, so WritePlistPair reaches the document through the module, and it is null
// otherwise.
struct PlistWriteModule {
  static constexpr ClassTag kTag = kPlistWriteTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* plist;  // the property list pairs are written into, while they are written
};

namespace {

// A Plist object over a fresh dictionary for the length of a task step.
class PlistDocument {
 public:
  // Binds the new Plist to the dictionary member, which already exists because it is declared
  // first.
  PlistDocument() {
    Plist_Create(&plist_);
    Plist_SetDictionaryHandle(plist_, dictionary_.get());
  }
  // Members are destroyed in reverse order of declaration, so the Plist is released here before
  // the dictionary it is bound to goes.
  ~PlistDocument() { Plist_Release(&plist_); }
  PlistDocument(const PlistDocument&) = delete;
  PlistDocument& operator=(const PlistDocument&) = delete;
  void* plist() const { return plist_; }
  void* dictionary() const { return dictionary_.get(); }

 private:
  core::ScopedDictionary dictionary_;
  void* plist_ = nullptr;
};

// The user pointer of ReadPlistKey: the task to publish into and the document's dictionary below
// its root, which is empty after a failed load.
struct PlistReadState {
  void* task;
  void* root;
};

// Looks the key up as a path under the root and publishes a scalar under the key text itself;
// false for a missing key or a container or null item.
bool ReadPlistKey(void* user, const char* key) {
  auto* state = static_cast<PlistReadState*>(user);
  void* task = state->task;
  void* container = nullptr;
  void* item = nullptr;
  if (!Dictionary_ItemFindByPath(state->root, key, &container, &item) || item == nullptr) {
    Task_Log(task, "Key not found - %s", key);
    return false;
  }
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(container, item, &type);
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      Task_Log(task, "Key found - %s (%s)", key, value ? "true" : "false");
      // The boolean goes through a one-item dictionary so the status keeps its boolean type.
      core::ScopedDictionary status;
      Dictionary_SetBooleanByKey(status.get(), key, value);
      Task_SetStatusWithDictionary(task, status.get());
      return true;
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      Task_Log(task, "Key found - %s=%lld", key, static_cast<long long>(value));
      // The status number is a double, so integers beyond 2^53 are rounded: 9007199254740993 is
      // published as 9007199254740992.
      Task_SetStatusNumber(task, key, static_cast<double>(value));
      return true;
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat64(container, item, &value);
      Task_Log(task, "Key found - %s=%f", key, value);
      Task_SetStatusNumber(task, key, value);
      return true;
    }
    case kDictionaryTypeString: {
      const char* text = nullptr;
      Dictionary_ItemGetStringPtr(container, item, &text);
      Task_Log(task, "Key found - %s=%s", key, text != nullptr ? text : "");
      Task_SetStatusString(task, key, text != nullptr ? text : "");
      return true;
    }
    default:
      return false;  // a container or a null is no value to publish
  }
}

// Requires a path, loads the property list, and reads the keys even when the load failed, so each
// one is logged as not found.
bool PlistRead_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  PlistReadModule* self = mainmodule::Self<PlistReadModule>(user);
  void* task = self->task;
  char path[kDocTaskPathSize];
  if (!DocTask_RequirePath(task, path)) return true;
  PlistDocument document;
  bool loaded = Plist_Load(document.plist(), path);
  if (!loaded) {
    // The entries converted before the failure are not the document.
    Dictionary_Reset(document.dictionary());
    Task_AddError(task, "%s", "Plist_Error_Open");
  }
  PlistReadState state = {.task = task, .root = nullptr};
  Dictionary_SkipRoot(document.dictionary(), &state.root);
  DocTaskKeys keys = DocTask_ReadKeys(task, false, kDocTaskKeySize, &state, ReadPlistKey);
  // kNone means neither a key nor a keys argument was given.
  if (keys == DocTaskKeys::kNone) {
    Task_Log(task, "key/keys argument not defined");
    Task_AddError(task, "%s", "Task_Error_MissingArg");
  }
  // The read counts as a success only when the document loaded and every requested key was found.
  return DocTask_FinishRead(task, self, loaded && keys == DocTaskKeys::kAllFound);
}

// One write run: the module, the document the pairs go into, and whether the top-level check has
// been made.
struct PlistWriteState {
  explicit PlistWriteState(PlistWriteModule* owner) : module(owner) {}
  PlistWriteModule* module;
  PlistDocument document;
  bool checked = false;
};

// Adds the generic write error only when the task has none yet, so an earlier, more specific error
// stays alone; always false, so callers can return its value.
bool FailPlistPair(void* task) {
  if (Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", "Plist_Error_Write");
  return false;
}

// A loaded property list whose top level is not a dict (an array, a lone value) has no place for
// keys: they would be saved as a dict without the document's own top level.
bool HasDictTop(PlistWriteState* state) {
  void* document = state->document.dictionary();
  int32_t count = 0;
  Dictionary_ItemGetCount(document, &count);
  void* root = nullptr;
  Dictionary_SkipRoot(document, &root);
  // An empty document (a new or empty file) passes, as does one whose SkipRoot lands on an item
  // other than the document itself; a loaded top level left at the document fails.
  if (count == 0 || root != document) return true;
  Task_Log(state->module->task, "Top level of the property list is not a dict");
  return false;
}

// Writes one pair through the typed setter matching the item's type; a string is first read by
// DocTask_ReadValueText into a kDocTaskValueSize buffer.
bool WritePlistPair(void* user, const char* key, void* dictionary, void* item) {
  auto* state = static_cast<PlistWriteState*>(user);
  void* task = state->module->task;
  void* plist = state->module->plist;
  // The top level is checked once, at the first pair, after the document has been loaded.
  if (!state->checked) {
    if (!HasDictTop(state)) return FailPlistPair(task);
    state->checked = true;
  }
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  bool written = false;
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(dictionary, item, &value);
      written = Plist_SetValueBoolean(plist, key, value);
      break;
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(dictionary, item, &value);
      written = Plist_SetValueInt64(plist, key, value);
      break;
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat64(dictionary, item, &value);
      written = Plist_SetValueFloat64(plist, key, value);
      break;
    }
    case kDictionaryTypeString: {
      char text[kDocTaskValueSize];
      DocTask_ReadValueText(task, dictionary, item, text);
      written = Plist_SetValue(plist, key, text);
      break;
    }
    // Lists, dictionaries and nulls have no setter here and fail the pair.
    default:
      break;
  }
  return written || FailPlistPair(task);
}

// Adapters from the format's untyped state pointer, a PlistWriteState here, to the Plist calls on
// its document.
bool LoadPlist(void* state, const char* path) {
  return Plist_Load(static_cast<PlistWriteState*>(state)->document.plist(), path);
}

void* PlistDictionary(void* state) { return static_cast<PlistWriteState*>(state)->document.dictionary(); }

bool SavePlist(void* state, const char* path) {
  return Plist_Save(static_cast<PlistWriteState*>(state)->document.plist(), path);
}

constexpr DocTaskWriteFormat kPlistWriteFormat = {
    .openError = "Plist_Error_Open",
    .saveError = "Plist_Error_Save",
    .missingPairsText = "key/keyValuePairs argument not defined",
    .setsProgress = false,
    .Load = LoadPlist,
    .PrepareNewFile = nullptr,
    .WritePair = WritePlistPair,
    .GetDictionary = PlistDictionary,
    .Save = SavePlist,
};

bool PlistWrite_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  PlistWriteModule* self = mainmodule::Self<PlistWriteModule>(user);
  PlistWriteState state(self);
  // Set before the run and cleared after it, because the document lives in state and is destroyed
  // when this function returns.
  self->plist = state.document.plist();
  DocTask_RunWrite(self->task, kPlistWriteFormat, &state);
  self->plist = nullptr;
  return true;
}

}  // namespace

// Each line expands to the Delete, Create, AddRef and Release functions and the TaskInterface
// record of one type.
MAIN_MODULE_DEFINE(PlistRead, "PlistRead", PlistReadModule, PlistRead_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(PlistWrite, "PlistWrite", PlistWriteModule, PlistWrite_Notification_OnTaskStart);
