// What the document task types (INI, JSON, property list, XML) share: the choice of the keys to
// read, the publication of a found item, the end of a read, and the steps of every write.
#pragma once

#include <cstdint>

#include "engine/task.h"

constexpr int32_t kDocTaskPathSize = 1024;
// A key path read from "key" or "keys" (INI keys have one byte more).
constexpr int32_t kDocTaskKeySize = 119;
// A string value to write, expanded.
constexpr int32_t kDocTaskValueSize = 2048;

enum class DocTaskKeys {
  kNone,         // neither "key" nor a non-empty "keys": the caller logs and adds the error
  kAllFound,     // every key was read
  kNotAllFound,  // at least one was missing
};

// Reads every requested key with read(user, key) → found: "key" (through the Task API), else every
// item of a non-empty "keys" list (expanded); with keysFirst the list is tried before "key".
typedef bool (*DocTaskReadKey)(void* user, const char* key);
DocTaskKeys DocTask_ReadKeys(void* task, bool keysFirst, int32_t capacity, void* user, DocTaskReadKey read);

// Finds the key path from root; a found item is published in the task's status as a dictionary
// holding a copy of it under its own name (the path's last component). Logs "Key found - %s" or
// "Key not found - %s".
bool DocTask_PublishItem(void* task, void* root, const char* key);

// The end of a read: "read" or "notRead" when the task has no error, else the task completes.
bool DocTask_FinishRead(void* task, void* module, bool read);

// One format of the write types. state is the format's own record, handed to every function.
struct DocTaskWriteFormat {
  const char* openError;          // "Ini_Error_Open", ...
  const char* saveError;          // "Ini_Error_Save", ...
  const char* missingPairsText;   // the log line when there are no pairs
  bool setsProgress;              // progress 0 once the path is read
  bool (*Load)(void* state, const char* path);
  void (*PrepareNewFile)(void* state);  // may be null: called when the file does not exist yet
  TaskKeyValuePairCallback WritePair;   // user: state; false stops the pairs
  void* (*GetDictionary)(void* state);  // the tree that is written, for the verbose dump
  bool (*Save)(void* state, const char* path);
};

// The common steps of a write: "path" required, the file loaded when it exists, every pair written,
// the document saved when no error came up, the task completed.
bool DocTask_RunWrite(void* task, const DocTaskWriteFormat& format, void* state);

// Reads "path" (kDocTaskPathSize) into path; without it (or when it does not fit) logs "\"path\"
// argument not defined", adds "Task_Error_MissingArg" and completes the task: false.
bool DocTask_RequirePath(void* task, char (&path)[kDocTaskPathSize]);

// The text of a value item to write, copied into kDocTaskValueSize bytes and expanded.
void DocTask_ReadValueText(void* task, void* dictionary, void* item, char (&text)[kDocTaskValueSize]);
