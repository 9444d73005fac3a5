// The workflow manager: the process-wide coordinator of product workflows. Each added document
// becomes a workflow run ("WorkflowRun"/"Start"); once the run has loaded its workflow the manager
// keeps it as a loaded workflow, drives its "load", then "state" or "start" ("apply" in the
// self-updater), then "unload" (flow control), and unloads every workflow on request.
//
// A workflow's life in the manager, and the function behind each edge:
//   added     --WorkflowManager_Add*-->                 run requested ("WorkflowRun"/"Start" queued)
//   requested --"WorkflowRun"/"RunStart"-->             loaded (referenced, tracked; add callback raised)
//   loaded    --"WorkflowEvent"/"Complete" (flow)-->    "start"/"apply"/"state"/"unload" queued
//   loaded    --"unload" completed (flow)-->            removed (reference released)
// The manager: none --WorkflowManager_Init--> ready --WorkflowManager_Unload--> unloading
// --last loaded workflow removed--> ready (unload callback raised) --WorkflowManager_Remove--> none.
//
// In the elevated workflow worker the manager only runs the flow control: no tables, no tracking.
// The task queues and priorities, product availability and the status pump live in their own
// files (workflowmanager-queue, -availability, -status) and plug into the manager through its
// queue interface, which WorkflowManager_Init fills; WorkflowManager_SetQueueInterface replaces
// it (tests, benchmarks), and with empty slots queue requests are refused with an error in the log.
//
// Main thread only. Every function but WorkflowManager_Init aborts when the manager does not exist.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kWorkflowManagerTag = 0xA36E5270;
// Task names are kept in buffers of this size (119 characters).
constexpr int32_t kWorkflowManagerTaskNameSize = 120;
constexpr int32_t kWorkflowManagerDefaultMaximumActiveTasks = -1;
constexpr int32_t kWorkflowManagerDefaultMaximumActiveStateTasks = 4;
constexpr const char* kWorkflowManagerDefaultQueueTaskNames = "state,start,install,uninstall,update,repair";
constexpr const char* kWorkflowManagerDefaultProgressTaskNames = "start,install,uninstall,update,repair";
constexpr const char* kWorkflowManagerDefaultDependencyTaskNames = "install,!uninstall,update,repair";

// Called with each added url just before its run is requested (the host pre-loads the document
// into its web cache). The manager relies on nothing it returns.
typedef bool (*WorkflowManagerWillLoadCallback)(const char* url, void* user);
// The add and unload callbacks: (user, result Dictionary borrowed for the call).
typedef bool (*WorkflowManagerCallback)(void* user, void* result);

// The parts of the manager that live in their own modules. Every slot may be null.
struct WorkflowManagerQueueInterface {
  // Queues a product task under the limits, priorities and dependencies; false when refused.
  bool (*QueueTask)(void* workflow, const char* taskNames, void* macros, bool startIfFree, bool useDependencies);
  // Makes the availability entry of a workflow whose run has just started here.
  bool (*AddWorkflow)(void* workflow);
  // The pump: takes queued tasks and publishes the status.
  bool (*Process)();
};

bool WorkflowManager_Init();
bool WorkflowManager_Remove();
// True between WorkflowManager_Init and WorkflowManager_Remove.
bool WorkflowManager_Exists();
// The pump (at most once a second unless the status changed); does nothing in the worker, and
// answers false while the queue interface's pump slot is empty.
bool WorkflowManager_Process();
// The copy is kept; null empties the slots.
bool WorkflowManager_SetQueueInterface(const WorkflowManagerQueueInterface* interface);

// The host's will-load callback. Until one is set every add is refused: the host has not started.
bool WorkflowManager_SetWillLoadCallback(void* user, WorkflowManagerWillLoadCallback function);

// Adding. The info is a Dictionary with "url" (required), "id", "dependencies", "priority",
// "callbackId" and the run's arguments, or a list or dictionary of such dictionaries (one add
// callback for all of them). The add callback (may be null) receives
// {"callbackId", "type": "Workflow", "sender": workflow id, "info": {"workflow", "task", arguments…, "errors"}}
// once the run has created its workflow.
bool WorkflowManager_Add(const char* url, void* user, WorkflowManagerCallback function);
bool WorkflowManager_AddDictionary(void* info, void* user, WorkflowManagerCallback function);
// False, logging "WorkflowManager - Add - Failed to parse json", when the text does not parse.
bool WorkflowManager_AddJSON(const char* json, void* user, WorkflowManagerCallback function);
// The result goes to the page's script callback of that id.
bool WorkflowManager_AddInterop(const char* json, const char* callbackId);

// Unloads every loaded workflow, then raises the callback with
// {"callbackId", "type": "WorkflowManager", "sender": manager id, "info": {}}. A request while an
// unload runs is ignored (its callback is never raised).
bool WorkflowManager_Unload(void* user, WorkflowManagerCallback function);
bool WorkflowManager_UnloadInterop(const char* callbackId);
bool WorkflowManager_IsUnloading();

// Product tasks through the manager's queues (start-if-free and use-dependencies on), refused
// while unloading; and tasks run through the workflow at once, bypassing queues and limits.
bool WorkflowManager_QueueTask(void* workflow, const char* taskNames);
bool WorkflowManager_QueueTaskWithMacros(void* workflow, const char* taskNames, void* macros);
bool WorkflowManager_QueueTaskInt(void* workflow, const char* taskNames, void* macros, bool startIfFree,
                                  bool useDependencies);
bool WorkflowManager_RunTask(void* workflow, const char* taskName);
bool WorkflowManager_RunTaskWithMacros(void* workflow, const char* taskName, void* macros);
// The same for a page script: the workflow by its instance id (false when it names no live
// workflow), the macros as JSON text (text that does not parse gives no macros).
bool WorkflowManager_RunTaskInterop(const char* workflowId, const char* taskName);
bool WorkflowManager_RunTaskWithMacrosInterop(const char* workflowId, const char* taskName, const char* macros);
// The number of workflow entries in the task queue.
int32_t WorkflowManager_GetQueuedTaskCount();
// The number of loaded workflows.
int32_t WorkflowManager_GetLoadedCount();

// Settings. Name lists: comma-separated, matched by exact text.
bool WorkflowManager_SetQueueTaskNames(const char* names);
bool WorkflowManager_SetProgressTaskNames(const char* names);
bool WorkflowManager_SetDependencyTaskNames(const char* names);
bool WorkflowManager_SetMaximumActiveTasks(int32_t maximum);
int32_t WorkflowManager_GetMaximumActiveTasks();
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t maximum);
int32_t WorkflowManager_GetMaximumActiveStateTasks();
// Starts or stops observing "WorkflowEvent"/"Complete" for the flow control.
bool WorkflowManager_SetFlowControl(bool on);
bool WorkflowManager_GetFlowControl();
bool WorkflowManager_SetHardDependency(bool on);
bool WorkflowManager_GetHardDependency();
bool WorkflowManager_SetAutoUnload(bool on);
bool WorkflowManager_GetAutoUnload();
bool WorkflowManager_GetVerbose();
bool WorkflowManager_GetInstanceId(char* buffer, int32_t capacity);
// Logs every table under its title.
bool WorkflowManager_PrintState();

// ---- task queues and priorities ----------------------------------------------------------------
// A limit of -1 or 0 means no limit, for "state" tasks as for the others.
//
// Puts the task into the queue (the manager's task queue or dependency queue); the workflow's entries
// keep the order of the workflows' priorities.
bool WorkflowManager_PushToQueue(void* workflow, const char* task, void* macros, void* queue);
// Takes at most one task off the queue and queues it again (start-if-free on, dependencies off).
bool WorkflowManager_PopFromQueue(void* queue, bool dependencyCheck, bool stateOnly);
// Inserts an entry for the workflow before the first entry whose workflow has a recorded priority
// lower than this one's (a workflow without one counts as 0), else at the end.
bool WorkflowManager_InsertToQueueSorted(void* table, const char* workflowId, void** item);
int32_t WorkflowManager_GetActiveStateTaskCount();
int32_t WorkflowManager_GetActiveTaskCount();
bool WorkflowManager_QueueTaskInterop(const char* workflowId, const char* taskNames);
bool WorkflowManager_QueueTaskWithMacrosInterop(const char* workflowId, const char* taskNames, const char* macros);

// ---- product availability -------------------------------------------------------------------------
bool WorkflowManager_EnsureWorkflowAvailability(const char* workflowId);
bool WorkflowManager_SetTaskAvailability(void* workflow, const char* task, bool available);
bool WorkflowManager_SetTaskAvailabilityInterop(const char* workflowId, const char* task, bool available);
bool WorkflowManager_ClearTaskAvailability(void* workflow);
bool WorkflowManager_ClearTaskAvailabilityInterop(const char* workflowId);
// Queues every offered task of that name (without regard to case); false when the workflow has
// no list.
bool WorkflowManager_QueueAvailableTasksByWorkflow(const char* task, const char* workflowId);
bool WorkflowManager_QueueAvailableTasks(const char* task);
// Recomputes the offered tasks from a completed task and its result (eventInfo may be null).
bool WorkflowManager_UpdateAvailability(void* workflow, void* eventInfo, const char* task, bool successful);

// ---- product dependencies -------------------------------------------------------------------------
bool WorkflowManager_AddDependency(const char* productId, const char* dependencyId);
// The first workflow whose product id is that id (exact text).
bool WorkflowManager_GetDependencyWorkflowId(const char* productId, char* buffer, int32_t capacity);
// The loaded workflow of the primary dependency of the workflow's product, or null.
void* WorkflowManager_GetDependentWorkflow(void* workflow);
// Queues the task on every dependency of the workflow's product that offers it (the dependency
// queue); true when a direct dependency got it.
bool WorkflowManager_QueueAvailableDependencies(void* workflow, int32_t order, const char* task);

// ---- status, progress and task events -------------------------------------------------------------
// Stores the value when it is at least 30 or exactly -1, else 30; restarts the poll timer.
bool WorkflowManager_SetStateInterval(int32_t seconds);
int32_t WorkflowManager_GetStateInterval();
// The overall percent of the running product tasks; -2 when none runs.
int32_t WorkflowManager_GetOverallProgress();
