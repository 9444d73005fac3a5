// Workflows: one loaded workflow document and the tasks made from it, kept in a task tree, with
// the workflow's macros, status, errors and analytics values; runs and queues its top-level tasks
// as events through its scheduler and cancels them leaf first.
//
// Main thread only. Every function aborts on a null handle, a wrong class tag or a null out-pointer.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kWorkflowTag = 0x4B2C3068;
constexpr uint32_t kWorkflowTaskNodeTag = 0x528CA5DC;
constexpr uint32_t kWorkflowScheduleRecordTag = 0x37688B5D;
constexpr uint32_t kWorkflowStartRecordTag = 0x173C4305;
// Expanded task names and their buffers.
constexpr int32_t kWorkflowNameSize = 128;
// Error ids are printed and expanded in buffers of this size.
constexpr int32_t kWorkflowTextSize = 1024;
// The remote instance id keeps at most this many characters.
constexpr int32_t kWorkflowRemoteIdLength = 36;
// The pump starts at most one event per step, and steps at most this often.
constexpr double kWorkflowPumpInterval = 0.25;

typedef bool (*WorkflowContinuation)(void* workflow, void* user, void* result);
typedef bool (*WorkflowExpandStringCallback)(void* user, const char* name, const char* arguments, char* buffer,
                                             int32_t capacity);
typedef bool (*WorkflowLogCallback)(void* user, const char* format, ...);

bool Workflow_Create(void** out);
void* Workflow_AddRef(void* workflow);
int32_t Workflow_Release(void** workflow);
bool Workflow_GetInstanceId(void* workflow, char* buffer, int32_t capacity);
// True for a non-null handle with the workflow class tag; never aborts.
bool Workflow_ValidHandle(void* workflow);

// YAML, or JSON when the path ends in "json" (any case). A document that fails to load leaves the
// document as it was, logs the reader's error with its line and column, and returns false.
bool Workflow_LoadFile(void* workflow, const char* path);
bool Workflow_LoadBuffer(void* workflow, const void* bytes, int32_t length);
bool Workflow_LoadDictionary(void* workflow, void* dictionary, bool merge);

// Tasks. A created task is borrowed: the workflow's task tree holds it until it is cleared.
bool Workflow_CreateTaskWithMacros(void* workflow, const char* name, void* arguments, void* macros, void* parent,
                                   void** task);
bool Workflow_CreateTask(void* workflow, const char* name, void* arguments, void* parent, void** task);
// The macros as JSON text; text that does not parse gives no macros.
bool Workflow_CreateTaskWithMacrosInterop(void* workflow, const char* name, void* arguments, const char* macros,
                                          void* parent, void** task);
bool Workflow_CanCreateTask(void* workflow, const char* name);
// The first of the comma-separated names (blanks trimmed, at most 127 characters) that the
// document has; false, and an empty buffer, when none.
bool Workflow_GetFirstCreatableTask(void* workflow, const char* names, char* buffer, int32_t capacity);
bool Workflow_FindTaskByName(void* workflow, const char* name, void** task);
bool Workflow_FindTaskByInstanceId(void* workflow, const char* id, void** task);
bool Workflow_GetParentTaskHandle(void* workflow, void* task, void** parent);
bool Workflow_GetParentTaskHandleByName(void* workflow, void* task, const char* name, void** found);
bool Workflow_GetRootTaskHandle(void* workflow, void* task, void** root);
bool Workflow_HasTask(void* workflow, const char* taskId);
bool Workflow_HasRemoteTask(void* workflow, const char* taskId);
bool Workflow_HasRemoteWorkflow(void* workflow, const char* workflowId);
int32_t Workflow_GetTaskCount(void* workflow);

// Task types.
bool Workflow_FindTaskHandler(void* workflow, const char* typeName, const TaskInterface** record);
bool Workflow_RegisterTaskHandler(void* workflow, const TaskInterface* record);
// Releases the tasks made with an equal record first.
bool Workflow_UnregisterTaskHandler(void* workflow, const TaskInterface* record);
// The built-in types into or out of the workflow's own list; false while the task library has not
// handed its table to the registry.
bool Workflow_RegisterDefaultTasks(void* workflow);
bool Workflow_UnregisterDefaultTasks(void* workflow);
// Asks loaded libraries to add or remove their types in this workflow ("Workflow" /
// "RegisterTaskHandlers" and "UnregisterTaskHandlers", never sent to the worker link's other end).
bool Workflow_RegisterCustomTasks(void* workflow);
bool Workflow_UnregisterCustomTasks(void* workflow);
bool Workflow_GetTaskTypeListHandle(void* workflow, void** list);
bool Workflow_GetUseDefaultTaskTypes(void* workflow, bool* use);
bool Workflow_SetUseDefaultTaskTypes(void* workflow, bool use);

// Macros and expansion.
bool Workflow_AddMacro(void* workflow, const char* name, const char* value);
// Every top-level member of the JSON object with a text value becomes a macro; false when the
// text does not parse or holds no member.
bool Workflow_AddMacroJSON(void* workflow, const char* json);
bool Workflow_ExpandKey(void* workflow, const char* name, const char* arguments, char* buffer, int32_t capacity);
bool Workflow_ExpandString(void* workflow, char* buffer, int32_t capacity);
bool Workflow_ExpandStringInterop(void* workflow, const char* text, char* buffer, int32_t capacity);
bool Workflow_ExpandTaskName(void* workflow, const char* name, char* buffer, int32_t capacity);
bool Workflow_SetExpandStringCallback(void* workflow, void* user, WorkflowExpandStringCallback function);
bool Workflow_GetExpandStringCallback(void* workflow, void** user, WorkflowExpandStringCallback* function);

// Status, errors and results: "Workflow"/"Status" merges into the status dictionary.
bool Workflow_SetStatusWithDictionary(void* workflow, void* status);
bool Workflow_SetStatusString(void* workflow, const char* key, const char* text);
bool Workflow_SetStatusNumber(void* workflow, const char* key, double value);
bool Workflow_SetStatus(void* workflow, const char* text);
bool Workflow_AddError(void* workflow, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Workflow_ClearErrors(void* workflow);
int32_t Workflow_GetErrorCount(void* workflow);
// Fires "Workflow"/"Complete" queued with the result (or nothing) and "canRemote": false.
bool Workflow_Complete(void* workflow, void* result);

// Accessors.
bool Workflow_GetDictionaryHandle(void* workflow, void** document);
bool Workflow_GetStatusDictionaryHandle(void* workflow, void** status);
bool Workflow_GetMacroDictionaryHandle(void* workflow, void** macros);
bool Workflow_GetAnalyticsDictionaryHandle(void* workflow, void** analytics);
// The certificate stores that tasks of this workflow loaded. The table comes from the trust
// floor's certificate store module; until it exists the slot is empty and the call answers false.
bool Workflow_GetCertStoreTableHandle(void* workflow, void** table);
bool Workflow_SetTaskHandle(void* workflow, void* task);
// The task that runs this workflow (a workflow-run task), or null.
bool Workflow_GetTaskHandle(void* workflow, void** task);
bool Workflow_SetGlobal(void* workflow, bool global);
bool Workflow_IsGlobal(void* workflow);
bool Workflow_SetRemoteInstanceId(void* workflow, const char* id);
bool Workflow_GetRemoteInstanceId(void* workflow, char* buffer, int32_t capacity);

// Scheduling, events and cancellation.
bool Workflow_ScheduleTaskWithMacros(void* workflow, const char* name, int32_t startMode, void* macros, void* parent,
                                     void* user, WorkflowContinuation continuation);
bool Workflow_RunTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation);
bool Workflow_RunTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                WorkflowContinuation continuation);
bool Workflow_QueueTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation);
bool Workflow_QueueTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                  WorkflowContinuation continuation);
// The macros as JSON text; text that does not parse gives no macros.
bool Workflow_RunTaskWithMacrosInterop(void* workflow, const char* name, const char* macros, void* parent, void* user,
                                       WorkflowContinuation continuation);
bool Workflow_QueueTaskWithMacrosInterop(void* workflow, const char* name, const char* macros, void* parent,
                                         void* user, WorkflowContinuation continuation);
bool Workflow_IsTaskRunning(void* workflow, const char* name);
bool Workflow_IsTaskQueued(void* workflow, const char* name);
bool Workflow_IsActivated(void* workflow);
bool Workflow_CancelTasks(void* workflow);
bool Workflow_CancelTaskLeaves(void* workflow, void* task);
bool Workflow_ClearTasks(void* workflow);
bool Workflow_ClearTasksByHandle(void* workflow, void* task);
bool Workflow_Reset(void* workflow);

// Logging through the workflow's record (module "Workflow").
bool Workflow_Log(void* workflow, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Workflow_VerboseLog(void* workflow, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Workflow_LogTabbed(void* workflow, int32_t indent, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Workflow_VLogInt(void* workflow, int32_t indent, const char* format, va_list arguments);
bool Workflow_IsVerboseLevel(void* workflow, int32_t level);
bool Workflow_SetLogCallback(void* workflow, void* user, WorkflowLogCallback function);
bool Workflow_GetLogCallback(void* workflow, void** user, WorkflowLogCallback* function);
bool Workflow_SetLogIdentifier(void* workflow, const char* identifier);
bool Workflow_SetVerbose(void* workflow, bool verbose);
bool Workflow_GetVerbose(void* workflow, bool* verbose);
// The callback the first log line installs when none is set: the process log at DEBUG.
bool Workflow_LogInternal(void* user, const char* format, ...);

// The switches of the worker and self-updater roles and of the log, which a second instance does
// not hand on to the running one (exact names, letter case included).
bool ShouldRemoveWorkflowSwitch(const char* name);

// The function table every workflow carries, so a task type that holds only a workflow handle
// reaches the workflow API. Thirty-three entries; shared and never changed.
struct WorkflowVtbl {
  decltype(&Workflow_FindTaskByInstanceId) FindTaskByInstanceId;
  decltype(&Workflow_FindTaskByName) FindTaskByName;
  decltype(&Workflow_GetParentTaskHandle) GetParentTaskHandle;
  decltype(&Workflow_FindTaskHandler) FindTaskHandler;
  decltype(&Workflow_RegisterTaskHandler) RegisterTaskHandler;
  decltype(&Workflow_UnregisterTaskHandler) UnregisterTaskHandler;
  decltype(&Workflow_CanCreateTask) CanCreateTask;
  decltype(&Workflow_CreateTask) CreateTask;
  decltype(&Workflow_RunTask) RunTask;
  decltype(&Workflow_QueueTask) QueueTask;
  decltype(&Workflow_CancelTasks) CancelTasks;
  decltype(&Workflow_ClearTasks) ClearTasks;
  decltype(&Workflow_IsTaskRunning) IsTaskRunning;
  decltype(&Workflow_IsTaskQueued) IsTaskQueued;
  decltype(&Workflow_IsActivated) IsActivated;
  decltype(&Workflow_Complete) Complete;
  decltype(&Workflow_Reset) Reset;
  decltype(&Workflow_AddMacro) AddMacro;
  decltype(&Workflow_ExpandString) ExpandString;
  decltype(&Workflow_LoadFile) LoadFile;
  decltype(&Workflow_LoadBuffer) LoadBuffer;
  decltype(&Workflow_LoadDictionary) LoadDictionary;
  decltype(&Workflow_RegisterDefaultTasks) RegisterDefaultTasks;
  decltype(&Workflow_UnregisterDefaultTasks) UnregisterDefaultTasks;
  decltype(&Workflow_Log) Log;
  decltype(&Workflow_SetExpandStringCallback) SetExpandStringCallback;
  decltype(&Workflow_GetExpandStringCallback) GetExpandStringCallback;
  decltype(&Workflow_GetMacroDictionaryHandle) GetMacroDictionaryHandle;
  decltype(&Workflow_GetDictionaryHandle) GetDictionaryHandle;
  decltype(&Workflow_IsGlobal) IsGlobal;
  decltype(&Workflow_CreateTaskWithMacros) CreateTaskWithMacros;
  decltype(&Workflow_RunTaskWithMacros) RunTaskWithMacros;
  decltype(&Workflow_QueueTaskWithMacros) QueueTaskWithMacros;
};
static_assert(sizeof(WorkflowVtbl) == 33 * sizeof(void*), "the workflow table has thirty-three entries");

extern const WorkflowVtbl GlobalWorkflowVtbl;
const WorkflowVtbl* Workflow_GetVtbl(void* workflow);
