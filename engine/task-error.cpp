// Error ids that a task makes from numeric codes (a name after a prefix, or the number when the
// code has no name), the id of a failed web transfer, and the errors and warnings that a result
// dictionary brings back (from a sub-task or an elevated worker).
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/xml.h"
#include "engine/task-internal.h"
#include "engine/task.h"
#include "web/webget.h"

namespace {

// Names that say the code has none of its own: the id then carries the number.
bool IsNamelessName(const char* name) {
  return name == nullptr || name[0] == 0 || strcmp(name, "Unknown") == 0 || strcmp(name, "None") == 0;
}

// Calls add(text) for every String item of the dictionary's list under key, in order.
template <typename Add>
bool ForEachListString(void* dictionary, const char* key, Add&& add) {
  Debug_CheckPointer(dictionary);
  void* list = nullptr;
  if (!Dictionary_GetListByKey(dictionary, key, &list) || list == nullptr) return true;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* text = nullptr;
    if (Dictionary_ItemCompareType(list, item, kDictionaryTypeString) &&
        Dictionary_ItemGetStringPtr(list, item, &text) && text != nullptr)
      add(text);
  }
  return true;
}

}  // namespace

bool Task_AddErrorFromTranslate(void* task, const char* prefix, int32_t code, TaskTranslateErrorFunction translate) {
  Task_CheckHandle(task);
  Debug_CheckPointer(prefix);
  Debug_CheckPointer(translate);
  const char* name = translate(code);
  if (IsNamelessName(name)) return Task_AddError(task, "%s_%d", prefix, code);
  return Task_AddError(task, "%s_%s", prefix, name);
}

bool Task_AddErrorFromCode(void* task, int32_t code, int32_t detail) {
  switch (code) {
    case kWebGetErrorXML:
      return Task_AddErrorFromTranslate(task, "Xml_Error", detail, XML_TranslateError);
    case kWebGetErrorJSON:
      return Task_AddErrorFromTranslate(task, "Json_Error", detail, JSON_TranslateError);
    case kWebGetErrorOS:
      return Task_AddErrorFromTranslate(task, "Platform_Error", detail, Platform_TranslateError);
    default:
      return Task_AddErrorFromTranslate(task, "WebGet_Error", code, WebGet_TranslateError);
  }
}

bool Task_AddErrorFromDictionary(void* task, void* dictionary) {
  Task_CheckHandle(task);
  return ForEachListString(dictionary, "errors", [task](const char* id) { Task_AddError(task, "%s", id); });
}

bool Task_AddWarningFromDictionary(void* task, void* dictionary) {
  Task_CheckHandle(task);
  return ForEachListString(dictionary, "warnings", [task](const char* id) { Task_AddWarning(task, "%s", id); });
}
