// The steps the document task types share: which keys a read asks for, how a found item reaches
// the task's status, how a read ends, and the load–write–save sequence of the write types.
#include "workflow/doctask-internal.h"

#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/str.h"
#include "web/analytics.h"
#include "workflow/mainmodule-internal.h"

namespace {

// The error both a missing "path" and a write without pairs add.
constexpr const char* kMissingArg = "Task_Error_MissingArg";

// Reads "key" into a buffer of capacity bytes. When it is absent or does not fit, kNone lets
// DocTask_ReadKeys try the list instead. A present key makes exactly one read call, so the result
// is either all found or not all found.
DocTaskKeys ReadKeyArgument(void* task, int32_t capacity, void* user, DocTaskReadKey read) {
  std::vector<char> key(static_cast<size_t>(capacity));
  if (!Task_GetStringArgument(task, "key", key.data(), capacity)) return DocTaskKeys::kNone;
  return read(user, key.data()) ? DocTaskKeys::kAllFound : DocTaskKeys::kNotAllFound;
}

// Gives kNone unless "keys" is a list with at least one item. Every item is read even after a
// miss, so each key gets its read call. A single miss turns the whole result into kNotAllFound.
DocTaskKeys ReadKeysList(void* task, int32_t capacity, void* user, DocTaskReadKey read) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* list = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  int32_t count = 0;
  if (!Dictionary_GetTypeByKey(arguments, "keys", &type) || type != kDictionaryTypeList ||
      !Dictionary_GetListByKey(arguments, "keys", &list) || !Dictionary_ItemGetCount(list, &count) || count == 0) {
    return DocTaskKeys::kNone;
  }
  bool all = true;
  std::vector<char> key(static_cast<size_t>(capacity));
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* text = nullptr;
    int32_t length = 0;
    // Cleared first, so an item with no text is read as an empty key rather than as the key before
    // it.
    key[0] = 0;
    if (Dictionary_ItemGetBufferPtr(list, item, &text, &length) && text != nullptr)
      String_CopyLengthSafe(key.data(), capacity, text, length);
    Task_ExpandString(task, key.data(), capacity);
    if (!read(user, key.data())) all = false;
  }
  return all ? DocTaskKeys::kAllFound : DocTaskKeys::kNotAllFound;
}

}  // namespace

// The second source is tried only when the first gave kNone. With keysFirst false and "key" set,
// for example, "keys" is never looked at.
DocTaskKeys DocTask_ReadKeys(void* task, bool keysFirst, int32_t capacity, void* user, DocTaskReadKey read) {
  DocTaskKeys first = keysFirst ? ReadKeysList(task, capacity, user, read) : ReadKeyArgument(task, capacity, user, read);
  if (first != DocTaskKeys::kNone) return first;
  return keysFirst ? ReadKeyArgument(task, capacity, user, read) : ReadKeysList(task, capacity, user, read);
}

// A null root is logged as not found, like a missing path.
bool DocTask_PublishItem(void* task, void* root, const char* key) {
  void* container = nullptr;
  void* item = nullptr;
  if (root == nullptr || !Dictionary_ItemFindByPath(root, key, &container, &item) || item == nullptr) {
    Task_Log(task, "Key not found - %s", key);
    return false;
  }
  Task_Log(task, "Key found - %s", key);
  core::ScopedDictionary found;
  // Only the found item goes into the new dictionary, not the rest of the document.
  Dictionary_MergeItem(found.get(), container, item, kDictionaryMergeOverwrite);
  void* user = nullptr;
  TaskLogCallback function = nullptr;
  Task_GetLogCallback(task, &user, &function);
  // A document read for its API key or password publishes it; the log shows neither.
  Analytics_DumpScrubbed(found.get(), user, function);
  Task_SetStatusWithDictionary(task, found.get());
  return true;
}

// With errors, the sub-action is skipped and the task completes at once. Otherwise the "read" or
// "notRead" sub-action runs and completes the task.
bool DocTask_FinishRead(void* task, void* module, bool read) {
  if (Task_GetErrorCount(task) > 0) return Task_Complete(task, nullptr);
  return Task_RunSubAction(task, read ? "read" : "notRead", module, Task_SubAction_Complete);
}

// On false the task is already complete, so the caller must only return.
bool DocTask_RequirePath(void* task, char (&path)[kDocTaskPathSize]) {
  if (Task_GetStringArgument(task, "path", path, kDocTaskPathSize)) return true;
  Task_Log(task, "\"path\" argument not defined");
  Task_AddError(task, "%s", kMissingArg);
  Task_Complete(task, nullptr);
  return false;
}

// An item without text leaves an empty string, which is still expanded.
void DocTask_ReadValueText(void* task, void* dictionary, void* item, char (&text)[kDocTaskValueSize]) {
  text[0] = 0;
  const char* value = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemGetBufferPtr(dictionary, item, &value, &length) && value != nullptr)
    String_CopyLengthSafe(text, kDocTaskValueSize, value, length);
  Task_ExpandString(task, text, kDocTaskValueSize);
}

// A missing "path" returns true after DocTask_RequirePath completed the task; otherwise the result
// is Task_Complete's. A load failure adds openError, which skips the pairs and the save. A missing
// file gets PrepareNewFile when the format has one.
bool DocTask_RunWrite(void* task, const DocTaskWriteFormat& format, void* state) {
  char path[kDocTaskPathSize];
  if (!DocTask_RequirePath(task, path)) return true;
  if (format.setsProgress) Task_SetProgress(task, 0);
  if (Path_Exists(path)) {
    if (!format.Load(state, path)) Task_AddError(task, "%s", format.openError);
  } else if (format.PrepareNewFile != nullptr) {
    format.PrepareNewFile(state);
  }
  if (Task_GetErrorCount(task) == 0) {
    if (Task_HasKeyValuePairs(task)) {
      // Errors that WritePair adds also block the save below.
      Task_EnumerateKeyValuePairs(task, state, format.WritePair);
    } else {
      Task_Log(task, "%s", format.missingPairsText);
      Task_AddError(task, "%s", kMissingArg);
    }
  }
  // After any error nothing is saved: the file keeps what it held.
  if (Task_GetErrorCount(task) == 0) {
    // The tree is dumped before saving, so a verbose log shows what was meant to be written even
    // when Save fails.
    mainmodule::DumpWhenVerbose(task, format.GetDictionary(state));
    if (!format.Save(state, path)) Task_AddError(task, "%s", format.saveError);
  }
  return Task_Complete(task, nullptr);
}
