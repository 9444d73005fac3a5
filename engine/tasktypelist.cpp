// The task-type registry: entries in registration order, each owning a copy of its record whose
// name points at the entry's own cut copy, so lookups hand out records that live as long as the entry.
#include "engine/tasktypelist.h"

#include <list>

#include "core/core.h"
#include "core/str.h"

namespace {

// An entry owns its own copy of the registered record; Add repoints the copy's TypeName at the
// entry's name buffer, so the record handed out by Find stays valid until the entry is erased.
// RemoveEntry zeroes the tag before erasing.
struct TaskTypeListEntry {
  uint32_t tag = kTaskTypeListEntryTag;
  char name[kTaskTypeNameSize] = {};
  TaskInterface record{};
  bool isScript = false;
};

}  // namespace

struct TaskTypeListStruct {
  ClassHeader header;
  // A std::list keeps every entry at its address until it is erased.
  std::list<TaskTypeListEntry> entries;
  // Run by RemoveEntry for each entry removed, whether by Remove, RemoveByName or Reset. Delete
  // also goes through Reset, so it runs for every entry left when the list is destroyed.
  CallbackBase removeCallback;
};

namespace {

// The table of the task library; empty until it registers.
const TaskInterface* g_defaultTable = nullptr;
// Process-wide and shared by every list. SetDefaultTaskInterfaces keeps it at 0 whenever the table
// is null.
int32_t g_defaultCount = 0;

TaskTypeListStruct* TaskTypeList_Self(void* handle) {
  return Class_CheckTagAs<TaskTypeListStruct>(handle, kTaskTypeListTag, __FILE__, __LINE__);
}

// Only Add and Remove check the record. Find and the name lookups take a plain name instead.
void CheckRecord(const TaskInterface* record) {
  Debug_CheckPointer(record);
  Debug_CheckPointer(record->TypeName);
}

// Entries hold names cut to 39 characters; a record is compared in the same cut form.
bool NameMatches(const TaskTypeListEntry& entry, const char* typeName) {
  char cut[kTaskTypeNameSize];
  String_CopyLength(cut, typeName, kTaskTypeNameSize);
  return String_CompareWithoutCase(entry.name, cut);
}

// A record is identified by its three function pointers plus its name. For example, two records
// both named "Copy" with different Create functions become two entries, and FindByName then
// returns the one registered first.
bool RecordMatches(const TaskTypeListEntry& entry, const TaskInterface* record) {
  return entry.record.Create == record->Create && entry.record.AddRef == record->AddRef &&
         entry.record.Release == record->Release && NameMatches(entry, record->TypeName);
}

// A linear scan in registration order; the first match wins.
template <typename Match>
std::list<TaskTypeListEntry>::iterator FindEntry(TaskTypeListStruct* self, Match match) {
  for (auto entry = self->entries.begin(); entry != self->entries.end(); ++entry)
    if (match(*entry)) return entry;
  return self->entries.end();
}

// Compared whole: a name longer than any stored one finds nothing.
std::list<TaskTypeListEntry>::iterator FindByName(TaskTypeListStruct* self, const char* typeName) {
  return FindEntry(self, [typeName](const TaskTypeListEntry& entry) {
    return String_CompareWithoutCase(entry.name, typeName);
  });
}

std::list<TaskTypeListEntry>::iterator FindByRecord(TaskTypeListStruct* self, const TaskInterface* record) {
  return FindEntry(self, [record](const TaskTypeListEntry& entry) { return RecordMatches(entry, record); });
}

// An empty slot fails closed: the lists would otherwise run without any built-in type.
bool DefaultTableAvailable() {
  if (g_defaultTable != nullptr) return true;
  Log_Error("TaskTypeList - Default task types are not available: the task library has not registered them");
  return false;
}

// The callback sees the entry while it still exists; it may not remove that same entry.
void RemoveEntry(TaskTypeListStruct* self, std::list<TaskTypeListEntry>::iterator entry) {
  void* user = nullptr;
  TaskTypeListRemoveCallback callback = nullptr;
  // The callback gets the entry's own record, whose TypeName points into the entry. Neither
  // pointer may be kept after the erase below.
  if (CallbackBase_Get(&self->removeCallback, &user, &callback)) callback(user, &entry->record);
  entry->tag = 0;
  self->entries.erase(entry);
}

// Resetting first runs the remove callback for each remaining entry while the list is still
// intact.
bool TaskTypeList_Delete(void** handle) {
  TaskTypeListStruct* self = TaskTypeList_Self(*handle);
  TaskTypeList_Reset(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool TaskTypeList_Create(void** out) {
  Debug_CheckPointer(out);
  *out = Class_Create(TaskTypeListStruct, kTaskTypeListTag, TaskTypeList_Delete, kClassCreateTracked);
  return true;
}

void* TaskTypeList_AddRef(void* list) { return Class_AddRef(TaskTypeList_Self(list)); }

int32_t TaskTypeList_Release(void** list) {
  Debug_CheckPointer(list);
  return Class_Release(list);
}

bool TaskTypeList_GetInstanceId(void* list, char* buffer, int32_t capacity) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->header.InstanceId, capacity) < capacity;
}

bool TaskTypeList_Add(void* list, bool isScript, const TaskInterface* record) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  CheckRecord(record);
  // Adding a record that is already present succeeds without a new entry, and the existing entry
  // keeps its isScript flag.
  if (FindByRecord(self, record) != self->entries.end()) return true;
  TaskTypeListEntry& entry = self->entries.emplace_back();
  // The name is copied, cut to the buffer size, before the record is copied.
  String_CopyLength(entry.name, record->TypeName, kTaskTypeNameSize);
  entry.record = *record;
  // Without this line, the stored record would keep pointing at the caller's string, which may not
  // outlive the entry.
  entry.record.TypeName = entry.name;
  entry.isScript = isScript;
  return true;
}

bool TaskTypeList_Find(void* list, const char* typeName, const TaskInterface** record) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  Debug_CheckPointer(typeName);
  Debug_CheckPointer(record);
  *record = nullptr;
  auto entry = FindByName(self, typeName);
  if (entry == self->entries.end()) return false;
  *record = &entry->record;
  return true;
}

bool TaskTypeList_IsScriptTask(void* list, const char* typeName) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  Debug_CheckPointer(typeName);
  auto entry = FindByName(self, typeName);
  // A name with no entry also reports true. Only a registered entry with isScript false gives
  // false.
  return entry == self->entries.end() || entry->isScript;
}

bool TaskTypeList_Remove(void* list, const TaskInterface* record) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  CheckRecord(record);
  auto entry = FindByRecord(self, record);
  if (entry == self->entries.end()) return false;
  RemoveEntry(self, entry);
  return true;
}

bool TaskTypeList_RemoveByName(void* list, const char* typeName) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  Debug_CheckPointer(typeName);
  auto entry = FindByName(self, typeName);
  if (entry == self->entries.end()) return false;
  RemoveEntry(self, entry);
  return true;
}

bool TaskTypeList_Reset(void* list) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  while (!self->entries.empty()) RemoveEntry(self, self->entries.begin());
  return true;
}

bool TaskTypeList_SetRemoveCallback(void* list, void* user, TaskTypeListRemoveCallback function) {
  TaskTypeListStruct* self = TaskTypeList_Self(list);
  // Any previous callback is dropped first. A null function leaves the slot empty and still
  // returns true.
  CallbackBase_ResetReal(&self->removeCallback);
  return function == nullptr || CallbackBase_Set(&self->removeCallback, false, user, function);
}

int32_t TaskTypeList_GetCount(void* list) {
  return static_cast<int32_t>(TaskTypeList_Self(list)->entries.size());
}

bool TaskTypeList_AddDefaultTasks(void* list) {
  TaskTypeList_Self(list);
  if (!DefaultTableAvailable()) return false;
  // Add's duplicate check makes repeated calls harmless. Each Add's result is ignored.
  for (int32_t index = 0; index < g_defaultCount; ++index) TaskTypeList_Add(list, false, &g_defaultTable[index]);
  return true;
}

bool TaskTypeList_RemoveDefaultTasks(void* list) {
  TaskTypeList_Self(list);
  if (!DefaultTableAvailable()) return false;
  // Runs in reverse, so remove callbacks fire for the last default registered first. Defaults not
  // in the list are skipped, because Remove returns false and that result is ignored.
  for (int32_t index = g_defaultCount - 1; index >= 0; --index) TaskTypeList_Remove(list, &g_defaultTable[index]);
  return true;
}

bool TaskTypeList_SetDefaultTaskInterfaces(const TaskInterface* table, int32_t count) {
  // The count is only checked when a table is given. A null table clears the slot, and
  // DefaultTableAvailable then refuses both the add and the remove of defaults.
  Debug_Assert(table == nullptr || count >= 0, "Default task table count is negative");
  g_defaultTable = table;
  g_defaultCount = table != nullptr ? count : 0;
  return true;
}

bool TaskTypeList_GetDefaultTaskInterfaces(const TaskInterface** table, int32_t* count) {
  Debug_CheckPointer(table);
  Debug_CheckPointer(count);
  *table = g_defaultTable;
  *count = g_defaultCount;
  // Writes null and 0 and returns false while no table is registered.
  return g_defaultTable != nullptr;
}
