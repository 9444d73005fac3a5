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
// The task queues and priorities, product availability and the status pump are separate modules
// that plug into the manager through WorkflowManager_SetQueueInterface; until one is installed,
// queue requests are refused with an error in the log.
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
// The pump; does nothing in the worker, and answers false while no queue module is installed.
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
