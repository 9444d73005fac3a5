// Tasks: one running instance of a named entry of a workflow document. The task holds its
// arguments, status, macros and result and announces every step of its life; the work itself is
// done by the object of its type (engine/tasktypelist.h).
//
// States, and the function behind each edge:
//   created    --Task_LoadFromDictionary-->  loaded (name, arguments)
//   loaded     --Task_SetInterface-->        typed (interface and type object attached)
//   typed      --Task_Start-->               started ("Task"/"Status" recorded from here)
//   started    --Task_Complete, Task_Cancel-->  completing ("Task"/"End" queued, outcome sub-actions)
//   completing --Task_SubAction_OnComplete-->  completed ("Task"/"Complete" queued; status no longer recorded)
//   any        --last Task_Release-->        deleted
// A delayed cancel only announces "Task"/"Cancel"; the type then completes the task itself.
//
// Every function runs on the main thread and aborts on a null handle, a wrong class tag or a null
// out-pointer.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kTaskTag = 0xBFFF2674;
// The name buffer (127 characters) and the default certificate store name buffer (63).
constexpr int32_t kTaskNameSize = 128;
constexpr int32_t kTaskCertStoreNameSize = 64;
// Error and warning ids, titles and status texts are printed and expanded in buffers of this size.
constexpr int32_t kTaskTextSize = 1024;
// Boolean and number arguments are read through buffers of this size (319 characters).
constexpr int32_t kTaskValueTextSize = 320;

constexpr const char* kTaskErrorCancelled = "Task_Error_Cancelled";
constexpr const char* kTaskErrorMissingSubTask = "Task_Error_MissingSubTask";
constexpr const char* kTaskErrorInvalidArg = "Task_Error_InvalidArg";
// URLs of tasks are read, normalised and kept in buffers of this size (8191 characters).
constexpr int32_t kTaskUrlSize = 8192;
// Text arguments decoded as JSON are read through a buffer of this size.
constexpr int32_t kTaskJSONArgumentSize = 16320;
// The plain record of a task's HTTP request.
constexpr uint32_t kTaskRequestTag = 0x6506BD2A;

// A continuation: called exactly once when a sub-action ends, with the task that asked for it and
// the result Dictionary of the sub-task (null when none ran).
typedef bool (*TaskSubActionCallback)(void* task, void* user, void* result);
// A resolver of the task's own {key} names.
typedef bool (*TaskExpandStringCallback)(void* task, void* user, const char* key, char* buffer, int32_t capacity);
// One key-value pair: the expanded key and the unexpanded value item of its dictionary.
typedef bool (*TaskKeyValuePairCallback)(void* user, const char* key, void* dictionary, void* item);
typedef bool (*TaskLogCallback)(void* user, const char* format, ...);
// The name of a numeric code ("Unknown" or "None" when it has none).
typedef const char* (*TaskTranslateErrorFunction)(int32_t code);
// Decides whether documents of the task must be authenticated; false stops the fetch (the callback
// has then added the error).
typedef bool (*TaskAuthenticateCallback)(void* task, void* user, bool* authenticate);
// The end of a task's request: code 0 on success, else a WebGetError code (or an HTTP status) and
// its detail. The document is the fetch's dictionary; the body the kept response bytes.
typedef bool (*TaskRequestDocumentCallback)(void* task, void* user, void* document, int32_t code, int32_t detail);
typedef bool (*TaskRequestBodyCallback)(void* task, void* user, const void* body, int32_t length, int32_t code,
                                        int32_t detail);
struct TaskRequest;

// Life cycle and identity.
bool Task_Create(void** out);
void* Task_AddRef(void* task);
int32_t Task_Release(void** task);
bool Task_GetInstanceId(void* task, char* buffer, int32_t capacity);
// True for a non-null handle with the task class tag; never aborts.
bool Task_ValidHandle(void* task);
// The document's dictionary entry of that name, its templates and its own keys; false when the
// document has no dictionary entry of that name or lacks one of the templates (logged by name).
bool Task_LoadFromDictionary(void* task, void* document, const char* name);
// Releases the old type object through the old interface, then lets the new one create its object.
bool Task_SetInterface(void* task, const TaskInterface* interface);
bool Task_GetInterface(void* task, const TaskInterface** interface);
bool Task_GetInterfaceHandle(void* task, void** typeObject);
bool Task_Start(void* task);
// True, and nothing happens, when the task is already completing or completed. The result record's
// "successful" is the outcome: false when the task recorded an error, when the given result says
// "successful": false, and whenever the task is cancelled (by its errors or by the given result).
bool Task_Complete(void* task, void* result);
// True when a cancel was carried out or announced; false when the task was completed, already
// cancelled or its delayed cancel already fired.
bool Task_Cancel(void* task);
// For a page script: the JSON text, past an unnamed root, as the result of Task_Complete; false,
// and the task left running, for a text that does not parse.
bool Task_CompleteInterop(void* task, const char* json);
bool Task_SetDelayedCancel(void* task, bool delayed);
bool Task_GetDelayedCancel(void* task, bool* delayed);
bool Task_GetDelayedCancelFired(void* task, bool* fired);
bool Task_IsCompleted(void* task);
bool Task_GetCompleted(void* task, bool* completed);
bool Task_IsCancelled(void* task);
// End minus start; while the task has not ended, now minus start.
bool Task_GetTimeElapsed(void* task, double* seconds);
bool Task_GetName(void* task, char* buffer, int32_t capacity);
bool Task_GetNamePtr(void* task, const char** name);
bool Task_SetName(void* task, const char* name);
// The interface's type name; aborts when no interface is attached.
const char* Task_GetType(void* task);
bool Task_IsType(void* task, const char* typeName);
bool Task_SetWorkflowHandle(void* task, void* workflow);
bool Task_GetWorkflowHandle(void* task, void** workflow);
bool Task_SetParentTaskHandle(void* task, void* parent);
bool Task_GetParentTaskHandle(void* task, void** parent);
bool Task_SetPrivate(void* task, bool isPrivate);
bool Task_GetPrivate(void* task, bool* isPrivate);
// Called once at the end of the completion sequence with (parent task, user, result).
bool Task_SetCompletionCallback(void* task, void* user, TaskSubActionCallback function);
bool Task_SetDefaultCertStore(void* task, const char* name);
bool Task_GetDefaultCertStore(void* task, char* buffer, int32_t capacity);

// Arguments. Text is read with {key} expansion in the context of the task.
bool Task_HasArgument(void* task, const char* name);
// The raw text of the value, not expanded (booleans and nulls as text); false without one.
bool Task_GetArgumentPtr(void* task, const char* name, const char** text);
bool Task_GetArgumentType(void* task, const char* name, DictionaryType* type);
// Copied, then expanded in place; false when missing, cut, or when the expansion fails.
bool Task_GetStringArgument(void* task, const char* name, char* buffer, int32_t capacity);
// A List becomes one command-line text: each item expanded and enclosed in double quotes (a quote
// or backslash inside escaped with a backslash) and followed by a blank. Other values read as text.
bool Task_GetMultiStringArgument(void* task, const char* name, char* buffer, int32_t capacity);
bool Task_GetBooleanArgument(void* task, const char* name, bool* value);
// Only an optional minus sign, digits and points count as a number.
bool Task_GetNumberArgument(void* task, const char* name, double* value);
bool Task_HasKeyValuePairs(void* task);
bool Task_EnumerateKeyValuePairs(void* task, void* user, TaskKeyValuePairCallback callback);
bool Task_GetDictionaryHandle(void* task, void** arguments);
bool Task_Dump(void* task);

// Status, progress and result.
bool Task_SetStatusWithDictionary(void* task, void* status);
bool Task_SetStatusString(void* task, const char* key, const char* text);
bool Task_SetStatusNumber(void* task, const char* key, double value);
bool Task_SetStatus(void* task, const char* text);
bool Task_SetProgress(void* task, double progress);
bool Task_GetStatusDictionaryHandle(void* task, void** status);
// Null (and false) before the first completion.
bool Task_GetCompleteDictionaryHandle(void* task, void** result);
bool Task_GetMacroDictionaryHandle(void* task, void** macros);

// Errors and warnings: the lists "errors" and "warnings" of the status hold their ids.
bool Task_AddError(void* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Task_AddWarning(void* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
// With a null id: whether the list is not empty.
bool Task_HasError(void* task, const char* id);
bool Task_HasWarning(void* task, const char* id);
int32_t Task_GetErrorCount(void* task);
int32_t Task_GetWarningCount(void* task);
bool Task_GetErrorPtr(void* task, int32_t index, const char** id);
bool Task_GetWarningPtr(void* task, int32_t index, const char** id);
bool Task_GetError(void* task, int32_t index, char* buffer, int32_t capacity);
bool Task_GetWarning(void* task, int32_t index, char* buffer, int32_t capacity);
bool Task_ClearErrors(void* task);
bool Task_ClearWarnings(void* task);
// A null source is the task's status.
bool Task_CopyErrors(void* task, void* source, void* destination);
bool Task_CopyWarnings(void* task, void* source, void* destination);
// Adds the id that the "errorMap" argument gives for "%d" of the code; without a map, the
// default id when one is given.
bool Task_AddErrorFromMap(void* task, int32_t code, const char* defaultId);
// Adds "<prefix>_<name>" with the code's name, or "<prefix>_<code>" when the name is "Unknown" or
// "None".
bool Task_AddErrorFromTranslate(void* task, const char* prefix, int32_t code, TaskTranslateErrorFunction translate);
// The id of a failed web transfer: the parser's or platform's name of the detail for the JSON
// (987), XML (992) and OS (964) codes, else the name of the code itself.
bool Task_AddErrorFromCode(void* task, int32_t code, int32_t detail);
// Every String item of the dictionary's "errors" (or "warnings") list, in order.
bool Task_AddErrorFromDictionary(void* task, void* dictionary);
bool Task_AddWarningFromDictionary(void* task, void* dictionary);

// Certificate stores and authentication of the task's documents. Store names are looked up in the
// application's table, then in the workflow's; a name no table holds, and an argument that names
// no store, give a store that trusts nothing.
// The task's list, made on first use from the "store" argument (the default store without one).
bool Task_GetCertStoreListHandle(void* task, void** list);
// Empties the list and fills it from the argument; the default store only when it is missing.
bool Task_GetCertStoreListArgument(void* task, const char* name, const char* defaultStore, void* list);
bool Task_AddToCertStoreList(void* task, void* list, const char* name);
bool Task_SetAuthenticateCallback(void* task, void* user, TaskAuthenticateCallback function);
// The default rule: an explicit "authenticate" stands whatever the URL; without it, documents
// over https and content under {contentUrl} that the web policy authorises are not
// authenticated; a "store" argument forces authentication; with trust checking off nothing is.
// False (with "Task_Error_InvalidArg") when the URL does not fit its buffer.
bool Task_DefaultAuthenticateCallback(void* task, void* user, bool* authenticate);
// Parses the text into the dictionary: as a JWS verified against the task's stores when it must be
// authenticated, else as a JWS or plain JSON. On failure adds one "Json_Error" id.
bool Task_DecodeJSON(void* task, const char* text, int32_t length, void* dictionary);
// A Dictionary argument is merged, a List appended as an unnamed list, a String decoded with
// Task_DecodeJSON and its root merged; false for anything else or a text that fails.
bool Task_GetDictionaryArgument(void* task, const char* name, void* dictionary);

// The task's HTTP request (at most one; a new one drops the old without its callback). The fetch
// starts on the next processing pass of the notification center, retries a failed transfer three
// times after 15, 30 and 60 seconds, and ends with the callback, once, on the main thread. The
// request goes when the task completes (no callback) or is deleted.
bool Task_RequestJSON(void* task, const char* url, void* user, TaskRequestDocumentCallback callback);
bool Task_RequestXML(void* task, const char* url, void* user, TaskRequestDocumentCallback callback);
// The parser is chosen by the URL's extension, else by the response's content type.
bool Task_RequestAuto(void* task, const char* url, void* user, TaskRequestDocumentCallback callback);
// Keeps the response body, which still passes the JSON checks, and hands it over.
bool Task_RequestURL(void* task, const char* url, void* user, TaskRequestBodyCallback callback);
// Reads a URL argument, expanded, into a buffer of kTaskUrlSize; false (with "Task_Error_InvalidArg"
// and "Url is too long - truncated %s" logged) when it does not fit or cannot be expanded, false
// alone when the task has no such argument.
bool Task_GetUrlArgument(void* task, const char* name, char* buffer, int32_t capacity);
// The common set-up; false (with "Task_Error_InvalidArg") for a URL longer than 8191 characters.
bool Task_RequestCreate(TaskRequest** out, void* task, const char* url);
// Applies the request arguments of the task ("timeout", "allowProxy", "allowResume", "allowGzip",
// "limitBodySize", "headers", "cookies") and its verbose flag to a web request.
bool Task_RequestConfig(void* task, void* request);
// Cancels and frees the request and clears *request; a request whose task already completed gets
// its callback with 956 ("UserAbort") first.
bool Task_RequestDelete(TaskRequest** request);

// Logging through the task's record (module "Task", identifier the task's name).
bool Task_Log(void* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Task_VerboseLog(void* task, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Task_LogTabbed(void* task, int32_t indent, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Task_VLogInt(void* task, int32_t indent, const char* format, va_list arguments);
bool Task_LogInterop(void* task, const char* text);
bool Task_IsVerboseLevel(void* task, int32_t level);
bool Task_SetLogCallback(void* task, void* user, TaskLogCallback function);
bool Task_GetLogCallback(void* task, void** user, TaskLogCallback* function);
// The callback the first log line installs when none is set: the process log at DEBUG.
bool Task_LogInternal(void* user, const char* format, ...);
bool Task_SetLogIdentifier(void* task, const char* identifier);
// On: every level logs; off: the level configured for the module "Task".
bool Task_SetVerbose(void* task, bool verbose);
bool Task_GetVerbose(void* task, bool* verbose);

// {key} expansion: the built-in expanders, then the macros of the task and its ancestors.
bool Task_ExpandString(void* task, char* buffer, int32_t capacity);
bool Task_ExpandKey(void* task, const char* name, const char* arguments, char* buffer, int32_t capacity);
// The macro from the task's macro dictionary, else its parent's, up the ancestors.
bool Task_ExpandMacro(void* task, const char* name, char* buffer, int32_t capacity);
// Kinds: 0 none, 1 workflow, 2 task, 3 dictionary.
bool Task_EvaluatePathToObject(void* task, const char* path, int32_t* kind, void** object);
bool Task_SetExpandStringCallback(void* task, void* user, TaskExpandStringCallback function);
bool Task_GetExpandStringCallback(void* task, void** user, TaskExpandStringCallback* function);

// Sub-actions: an argument naming another task of the document, run as a sub-task made by the
// task's workflow; an argument that names no task runs the continuation at once with the handed-on result.
bool Task_RunSubActionNext(void* task, const char* name, void* result, void* user, TaskSubActionCallback continuation);
bool Task_RunSubAction(void* task, const char* name, void* user, TaskSubActionCallback continuation);
// An optional name (trailing "?") that the document lacks is skipped; any other name the
// workflow cannot make records "Task_Error_MissingSubTask" (and fails the task's result when it
// happens in the completion sequence); the continuation then gets no result.
bool Task_RunSubTask(void* task, const char* name, void* arguments, void* user, TaskSubActionCallback continuation);
// For a page script: the sub-action's result goes to the script callback of that id as
// {"callbackId", "type": "Task", "sender": the task, "info": the result}.
bool Task_RunSubActionInterop(void* task, const char* name, const char* callbackId);
bool Task_SubAction_Interop(void* task, void* user, void* result);
bool Task_SubAction_Null(void* task, void* user, void* result);
bool Task_SubAction_Complete(void* task, void* user, void* result);
bool Task_SubAction_OnResultComplete(void* task, void* user, void* result);
// The final step of the completion sequence.
bool Task_SubAction_OnComplete(void* task, void* user, void* result);

// The function table every task carries, so a module that only holds a task handle reaches the
// task API. Fifty entries, one of them empty; shared and never changed.
struct TaskVtbl {
  decltype(&Task_SubAction_Null) SubAction_Null;
  decltype(&Task_SubAction_Complete) SubAction_Complete;
  decltype(&Task_IsCompleted) IsCompleted;
  decltype(&Task_IsCancelled) IsCancelled;
  decltype(&Task_GetType) GetType;
  decltype(&Task_GetTimeElapsed) GetTimeElapsed;
  decltype(&Task_GetName) GetName;
  decltype(&Task_GetNamePtr) GetNamePtr;
  decltype(&Task_HasArgument) HasArgument;
  decltype(&Task_GetArgumentPtr) GetArgumentPtr;
  decltype(&Task_GetArgumentType) GetArgumentType;
  decltype(&Task_GetStringArgument) GetStringArgument;
  decltype(&Task_GetMultiStringArgument) GetMultiStringArgument;
  decltype(&Task_GetBooleanArgument) GetBooleanArgument;
  decltype(&Task_GetNumberArgument) GetNumberArgument;
  decltype(&Task_SetStatus) SetStatus;
  decltype(&Task_SetStatusString) SetStatusString;
  decltype(&Task_SetStatusNumber) SetStatusNumber;
  decltype(&Task_SetStatusWithDictionary) SetStatusWithDictionary;
  decltype(&Task_SetProgress) SetProgress;
  decltype(&Task_RunSubAction) RunSubAction;
  decltype(&Task_RunSubTask) RunSubTask;
  decltype(&Task_Start) Start;
  decltype(&Task_Complete) Complete;
  decltype(&Task_Cancel) Cancel;
  decltype(&Task_Dump) Dump;
  decltype(&Task_Log) Log;
  decltype(&Task_VerboseLog) VerboseLog;
  decltype(&Task_ExpandString) ExpandString;
  decltype(&Task_LoadFromDictionary) LoadFromDictionary;
  decltype(&Task_HasError) HasError;
  decltype(&Task_HasWarning) HasWarning;
  decltype(&Task_GetErrorCount) GetErrorCount;
  decltype(&Task_GetWarningCount) GetWarningCount;
  decltype(&Task_AddError) AddError;
  decltype(&Task_AddErrorFromMap) AddErrorFromMap;
  decltype(&Task_GetError) GetError;
  decltype(&Task_AddWarning) AddWarning;
  decltype(&Task_GetWarning) GetWarning;
  decltype(&Task_ClearErrors) ClearErrors;
  decltype(&Task_ClearWarnings) ClearWarnings;
  decltype(&Task_SetDelayedCancel) SetDelayedCancel;
  decltype(&Task_GetDelayedCancel) GetDelayedCancel;
  decltype(&Task_GetWorkflowHandle) GetWorkflowHandle;
  decltype(&Task_GetDictionaryHandle) GetDictionaryHandle;
  decltype(&Task_GetStatusDictionaryHandle) GetStatusDictionaryHandle;
  decltype(&Task_SetExpandStringCallback) SetExpandStringCallback;
  decltype(&Task_GetExpandStringCallback) GetExpandStringCallback;
  void* Reserved;
  decltype(&Task_RunSubActionNext) RunSubActionNext;
};
static_assert(sizeof(TaskVtbl) == 50 * sizeof(void*), "the task table has fifty entries");

extern const TaskVtbl GlobalTaskVtbl;
const TaskVtbl* Task_GetVtbl(void* task);
