// Workflows: one loaded workflow document and the tasks made from it, kept in a task tree, with
// the workflow's macros and status; runs and queues its top-level tasks as events through its
// scheduler and cancels them leaf first.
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
// The pump starts at most one event per step, and steps at most this often.
constexpr double kWorkflowPumpInterval = 0.25;

typedef bool (*WorkflowContinuation)(void* workflow, void* user, void* result);
typedef bool (*WorkflowExpandStringCallback)(void* user, const char* name, const char* arguments, char* buffer,
                                             int32_t capacity);

bool Workflow_Create(void** out);
void* Workflow_AddRef(void* workflow);
int32_t Workflow_Release(void** workflow);
bool Workflow_GetInstanceId(void* workflow, char* buffer, int32_t capacity);
bool Workflow_ValidHandle(void* workflow);

// YAML, or JSON when the path ends in "json" (any case). A document that fails to load leaves the
// document as it was, logs the reader's error and returns false.
bool Workflow_LoadFile(void* workflow, const char* path);
bool Workflow_LoadBuffer(void* workflow, const void* bytes, int32_t length);
bool Workflow_LoadDictionary(void* workflow, void* dictionary, bool merge);

bool Workflow_CreateTaskWithMacros(void* workflow, const char* name, void* arguments, void* macros, void* parent,
                                   void** task);
bool Workflow_CreateTask(void* workflow, const char* name, void* arguments, void* parent, void** task);
bool Workflow_CanCreateTask(void* workflow, const char* name);
bool Workflow_FindTaskByName(void* workflow, const char* name, void** task);
bool Workflow_FindTaskByInstanceId(void* workflow, const char* id, void** task);
bool Workflow_GetParentTaskHandle(void* workflow, void* task, void** parent);
bool Workflow_GetParentTaskHandleByName(void* workflow, void* task, const char* name, void** found);
bool Workflow_GetRootTaskHandle(void* workflow, void* task, void** root);
int32_t Workflow_GetTaskCount(void* workflow);

bool Workflow_FindTaskHandler(void* workflow, const char* typeName, const TaskInterface** record);
bool Workflow_RegisterTaskHandler(void* workflow, const TaskInterface* record);
bool Workflow_UnregisterTaskHandler(void* workflow, const TaskInterface* record);
bool Workflow_GetTaskTypeListHandle(void* workflow, void** list);
bool Workflow_GetUseDefaultTaskTypes(void* workflow, bool* use);
bool Workflow_SetUseDefaultTaskTypes(void* workflow, bool use);

bool Workflow_AddMacro(void* workflow, const char* name, const char* value);
bool Workflow_ExpandKey(void* workflow, const char* name, const char* arguments, char* buffer, int32_t capacity);
bool Workflow_ExpandString(void* workflow, char* buffer, int32_t capacity);
bool Workflow_ExpandTaskName(void* workflow, const char* name, char* buffer, int32_t capacity);
bool Workflow_SetExpandStringCallback(void* workflow, void* user, WorkflowExpandStringCallback function);

bool Workflow_GetDictionaryHandle(void* workflow, void** document);
bool Workflow_GetStatusDictionaryHandle(void* workflow, void** status);
bool Workflow_GetMacroDictionaryHandle(void* workflow, void** macros);
bool Workflow_SetTaskHandle(void* workflow, void* task);
bool Workflow_SetGlobal(void* workflow, bool global);
bool Workflow_IsGlobal(void* workflow);
bool Workflow_SetRemoteInstanceId(void* workflow, const char* id);

// Scheduling, events and cancellation.
bool Workflow_ScheduleTaskWithMacros(void* workflow, const char* name, int32_t startMode, void* macros, void* parent,
                                     void* user, WorkflowContinuation continuation);
bool Workflow_RunTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation);
bool Workflow_RunTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                WorkflowContinuation continuation);
bool Workflow_QueueTask(void* workflow, const char* name, void* parent, void* user, WorkflowContinuation continuation);
bool Workflow_QueueTaskWithMacros(void* workflow, const char* name, void* macros, void* parent, void* user,
                                  WorkflowContinuation continuation);
bool Workflow_IsTaskRunning(void* workflow, const char* name);
bool Workflow_IsTaskQueued(void* workflow, const char* name);
bool Workflow_IsActivated(void* workflow);
bool Workflow_CancelTasks(void* workflow);
bool Workflow_CancelTaskLeaves(void* workflow, void* task);
bool Workflow_ClearTasks(void* workflow);
bool Workflow_ClearTasksByHandle(void* workflow, void* task);
bool Workflow_Reset(void* workflow);

bool Workflow_Log(void* workflow, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Workflow_LogInternal(void* user, const char* format, ...);

// Whether the application shuts down: only tasks under "unload" may then start sub-tasks. The
// application layer sets it; tests use it to drive the shutdown rule.
bool WorkflowApp_SetShuttingDown(bool shuttingDown);
bool WorkflowApp_IsShuttingDown();
// The application's task-type list (searched after a workflow's own); null until one is set.
bool WorkflowApp_SetTaskTypeListHandle(void* list);
void* WorkflowApp_GetTaskTypeListHandle();
