// The workflow application's process-wide answers that workflows and tasks ask for: whether the
// application shuts down, its task-type list, its verbose flag, its {key} resolver and which
// workflow a task or workflow runs in. The application module fills these at start-up; until it
// does, they answer for a process with no application state.
//
// Main thread only.
#pragma once

#include <cstdint>

// Whether the application shuts down: only tasks under "unload" may then start sub-tasks.
bool WorkflowApp_SetShuttingDown(bool shuttingDown);
bool WorkflowApp_IsShuttingDown();
// The role of the process: the elevated workflow worker (set by the application; until then,
// whether the command line has the switch "wfworker") and the self-updater (false until set).
bool WorkflowApp_SetWorker(bool worker);
bool WorkflowApp_IsWorker();
bool WorkflowApp_SetSelfUpdate(bool selfUpdate);
bool WorkflowApp_IsSelfUpdate();
// The application's task-type list (searched after a workflow's own); null until one is set.
bool WorkflowApp_SetTaskTypeListHandle(void* list);
void* WorkflowApp_GetTaskTypeListHandle();
bool WorkflowApp_SetVerbose(bool verbose);
bool WorkflowApp_GetVerbose();
// The application's resolver of {key} names, the last one a workflow asks; knows no key yet.
bool WorkflowApp_ExpandKey(void* user, const char* name, const char* arguments, char* buffer, int32_t capacity);
// Whether the task of that id belongs to the workflow (nested: also through the workflows its
// workflow-run tasks started), and whether a workflow of that id runs inside it. Only the
// workflow's own task list is known here, so nested lookups find what a direct one finds.
bool WorkflowApp_IsTaskInWorkflow(void* workflow, const char* taskId, bool nested);
bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, void* workflow);
// Whether product tasks keep the machine awake while they run (the manager's pump asks); on by
// default.
bool WorkflowApp_SetPreventSystemShutdown(bool prevent);
bool WorkflowApp_GetPreventSystemShutdown(bool* prevent);
// The workflow the task runs in; with traverse, the top-level one: the outermost workflow reached
// through the workflow-run tasks that started it, never the "Global" sender of the top-level run.
// False, and the buffer left as it was, when the task is unknown.
bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* buffer, int32_t capacity);
