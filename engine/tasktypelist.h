// The task-type registry: the records that implement each "type" of a workflow task, found by
// type name (without regard to case) in a list kept in registration order.
//
// The built-in types live in the task library, a floor above the engine: it hands its table to
// TaskTypeList_SetDefaultTaskInterfaces at start-up, and TaskTypeList_AddDefaultTasks fails until
// it has done so.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kTaskTypeListTag = 0x22F704CD;
constexpr uint32_t kTaskTypeListEntryTag = 0x8985AE37;
// Type names are kept in buffers of this size (39 characters).
constexpr int32_t kTaskTypeNameSize = 40;

// Makes the type's object for one task; the object observes "Task"/"Start" of that task and does
// the type's work from there.
typedef bool (*TaskTypeCreateFunction)(void** typeObject, void* task);
typedef void* (*TaskTypeAddRefFunction)(void* typeObject);
// Releases the type's object and clears the handle.
typedef int32_t (*TaskTypeReleaseFunction)(void** typeObject);

// A plain record; the registry keeps a copy, so callers may build one on the stack.
struct TaskInterface {
  const char* TypeName;
  TaskTypeCreateFunction Create;
  TaskTypeAddRefFunction AddRef;  // may be null
  TaskTypeReleaseFunction Release;
};

// Called with the entry's record before the entry is freed.
typedef bool (*TaskTypeListRemoveCallback)(void* user, const TaskInterface* record);

bool TaskTypeList_Create(void** out);
void* TaskTypeList_AddRef(void* list);
int32_t TaskTypeList_Release(void** list);
bool TaskTypeList_GetInstanceId(void* list, char* buffer, int32_t capacity);

// Appends a copy of the record (name cut to 39 characters) unless an equal record (same name and
// functions) is registered already. Always true.
bool TaskTypeList_Add(void* list, bool isScript, const TaskInterface* record);
// The first entry of that name in registration order; false and null when there is none. The
// record stays valid until its entry is removed.
bool TaskTypeList_Find(void* list, const char* typeName, const TaskInterface** record);
// The script flag of the first entry of that name; true for a name without an entry.
bool TaskTypeList_IsScriptTask(void* list, const char* typeName);
bool TaskTypeList_Remove(void* list, const TaskInterface* record);
bool TaskTypeList_RemoveByName(void* list, const char* typeName);
// Removes every entry, head first.
bool TaskTypeList_Reset(void* list);
bool TaskTypeList_SetRemoveCallback(void* list, void* user, TaskTypeListRemoveCallback function);
int32_t TaskTypeList_GetCount(void* list);

// The built-in types, in table order with the script flag off; false (logged) while the task
// library has not handed its table over.
bool TaskTypeList_AddDefaultTasks(void* list);
// Removes the built-in records by record, in reverse table order.
bool TaskTypeList_RemoveDefaultTasks(void* list);

// The table slot the task library fills at start-up (a null table empties it). The table must
// outlive every list that holds its records.
bool TaskTypeList_SetDefaultTaskInterfaces(const TaskInterface* table, int32_t count);
bool TaskTypeList_GetDefaultTaskInterfaces(const TaskInterface** table, int32_t* count);
