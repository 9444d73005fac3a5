// The INI document task types. IniRead loads the file, picks the section and publishes one status
// string per requested key; IniWrite sets string values in a section (made when missing) or at the
// top level, and saves the file in the encoding it had, or with a byte-order mark when asked for a
// new one.
#include "workflow/init.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/ini.h"
#include "core/str.h"
#include "core/stream.h"
#include "engine/task.h"
#include "web/analytics.h"
#include "workflow/doctask-internal.h"
#include "workflow/mainmodule-internal.h"

struct IniReadModule {
  static constexpr ClassTag kTag = kIniReadTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct IniWriteModule {
  static constexpr ClassTag kTag = kIniWriteTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* target;  // the dictionary pairs are written into, while they are written
};

namespace {

// An Ini object bound to a fresh dictionary for the length of a task step (the object empties the
// dictionary when it goes, so it goes first).
class IniDocument {
 public:
  IniDocument() {
    Ini_Create(&ini_);
    Ini_SetDictionaryHandle(ini_, dictionary_.get());
  }
  ~IniDocument() { Ini_Release(&ini_); }
  IniDocument(const IniDocument&) = delete;
  IniDocument& operator=(const IniDocument&) = delete;
  void* ini() const { return ini_; }
  void* dictionary() const { return dictionary_.get(); }

 private:
  core::ScopedDictionary dictionary_;
  void* ini_ = nullptr;
};

// "Read value name = value" or "Write value name = value": a credential's value (by its key) is
// left out, as are the secrets of a URL in any other.
void LogIniValue(void* task, const char* verb, const char* key, const char* value) {
  std::string shown(strlen(value) + 64, '\0');
  if (Analytics_ScrubText(key, value, shown.data(), static_cast<int32_t>(shown.size()))) {
    Task_Log(task, "%s value %s = %s", verb, key, shown.c_str());
  } else {
    Task_Log(task, "%s value %s (value left out)", verb, key);
  }
}

struct IniReadState {
  void* task;
  void* section;  // null: the file has no such section, every key reads empty
};

bool ReadIniKey(void* user, const char* key) {
  auto* state = static_cast<IniReadState*>(user);
  char value[kIniTaskValueSize] = "";
  bool found = state->section != nullptr && Dictionary_GetStringByKey(state->section, key, value, kIniTaskValueSize);
  Task_SetStatusString(state->task, key, value);
  LogIniValue(state->task, "Read", key, value);
  return found;
}

struct IniWriteState {
  explicit IniWriteState(IniWriteModule* owner) : module(owner) {}
  IniWriteModule* module;
  IniDocument document;
};

bool LoadIni(void* state, const char* path) {
  return Ini_LoadFile(static_cast<IniWriteState*>(state)->document.ini(), path);
}

void PrepareNewIni(void* state) {
  auto* self = static_cast<IniWriteState*>(state);
  bool unicode = false;
  Task_GetBooleanArgument(self->module->task, "unicode", &unicode);
  if (unicode) Ini_SetBOM(self->document.ini(), STREAM_BOM_UTF16LE);
}

// A dotted key is one INI key, not a path: INI files have only sections and their keys.
bool WriteIniPair(void* user, const char* key, void* dictionary, void* item) {
  auto* state = static_cast<IniWriteState*>(user);
  void* task = state->module->task;
  if (state->module->target == nullptr) {
    state->module->target = state->document.dictionary();
    char section[kIniTaskSectionSize];
    if (Task_GetStringArgument(task, "section", section, kIniTaskSectionSize))
      Dictionary_EnsureDictionary(state->document.dictionary(), section, nullptr, &state->module->target);
  }
  const char* raw = nullptr;
  Dictionary_ItemGetStringPtr(dictionary, item, &raw);
  char value[kDocTaskValueSize];
  DocTask_ReadValueText(task, dictionary, item, value);
  LogIniValue(task, "Write", key, raw != nullptr ? raw : value);
  Dictionary_SetStringByKey(state->module->target, key, value);
  return true;
}

void* IniDictionary(void* state) { return static_cast<IniWriteState*>(state)->document.dictionary(); }

bool SaveIni(void* state, const char* path) {
  return Ini_SaveFile(static_cast<IniWriteState*>(state)->document.ini(), path);
}

constexpr DocTaskWriteFormat kIniWriteFormat = {
    .openError = "Ini_Error_Open",
    .saveError = "Ini_Error_Save",
    .missingPairsText = "keyValuePairs/key argument not defined",
    .setsProgress = true,
    .Load = LoadIni,
    .PrepareNewFile = PrepareNewIni,
    .WritePair = WriteIniPair,
    .GetDictionary = IniDictionary,
    .Save = SaveIni,
};

bool IniRead_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  IniReadModule* self = mainmodule::Self<IniReadModule>(user);
  void* task = self->task;
  char path[kDocTaskPathSize];
  if (!DocTask_RequirePath(task, path)) return true;
  Task_SetProgress(task, 0);
  IniDocument document;
  bool loaded = Ini_LoadFile(document.ini(), path);
  mainmodule::DumpWhenVerbose(task, document.dictionary());
  // A file that did not load publishes no value of its own: the lines read before the failure
  // could be anything.
  if (!loaded) Task_AddError(task, "%s", "Ini_Error_Open");
  IniReadState state = {.task = task, .section = loaded ? document.dictionary() : nullptr};
  char section[kIniTaskSectionSize];
  if (loaded && Task_GetStringArgument(task, "section", section, kIniTaskSectionSize) &&
      !Dictionary_GetDictionaryByKey(document.dictionary(), section, &state.section)) {
    state.section = nullptr;
  }
  DocTaskKeys keys = DocTask_ReadKeys(task, true, kIniTaskKeySize, &state, ReadIniKey);
  if (keys == DocTaskKeys::kNone) {
    Task_Log(task, "keys/key argument not defined");
    Task_AddError(task, "%s", "Task_Error_MissingArg");
  }
  return DocTask_FinishRead(task, self, keys == DocTaskKeys::kAllFound && state.section != nullptr);
}

bool IniWrite_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  IniWriteModule* self = mainmodule::Self<IniWriteModule>(user);
  IniWriteState state(self);
  DocTask_RunWrite(self->task, kIniWriteFormat, &state);
  self->target = nullptr;
  return true;
}

}  // namespace

MAIN_MODULE_DEFINE(IniRead, "IniRead", IniReadModule, IniRead_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(IniWrite, "IniWrite", IniWriteModule, IniWrite_Notification_OnTaskStart);
