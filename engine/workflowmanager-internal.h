// The workflow manager's record, shared with the modules that plug into it (queues and
// priorities, availability, status) and with its tests. Every table is a Dictionary keyed by the
// workflow's instance id; the tables are null in the worker.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/core-class.h"
#include "core/interop.h"
#include "engine/workflowmanager.h"

// An add callback waiting for the "WorkflowRun"/"RunStart" of its runs: one reference per add.
struct WorkflowManagerPendingAdd {
  InteropCallback callback;
  int32_t adds;
};

struct WorkflowManagerStruct {
  ClassHeader header;
  bool worker;        // the elevated workflow worker: flow control only
  bool removed;       // WorkflowManager_Remove ran; observers still on the stack must stop
  void* loaded;       // workflow id → workflow id, in load order; one reference held on each
  void* taskQueue;    // workflow id → {task name → macros}, in priority order
  void* dependencyQueue;
  void* activeTasks;  // workflow id → task name
  void* failedWorkflows;
  void* workflowIds;  // workflow id → product id
  void* priorities;   // workflow id → priority
  void* availability;
  void* availabilitySnapshot;
  void* progress;
  void* taskEvents;
  void* dependencyChain;  // DependencyChain: product id → the product id it depends on
  void* dependencies;     // the chain's pairs, borrowed from it (keys repeat)
  void* queueTaskNames;
  void* progressTaskNames;
  void* dependencyTaskNames;
  int32_t maximumActiveTasks;
  int32_t maximumActiveStateTasks;
  int32_t stateInterval;
  bool flowControl;
  bool observingFlow;
  bool observingRunStart;
  bool hardDependency;
  bool autoUnload;
  bool unloading;
  bool statusDirty;
  bool verbose;
  bool reportedNoPump;
  bool observing;  // the queue, availability and status observers are registered
  int32_t overallPercent;
  char unloadCallbackId[kInteropIdSize];
  InteropCallback unloadCallback;
  CallbackBase willLoadCallback;
  WorkflowManagerQueueInterface queue;
  double lastProcessTime;
  double lastStatePollTime;
  // Add callbacks by their id; one entry for the adds of a list.
  std::unordered_map<std::string, WorkflowManagerPendingAdd> pendingAdds;
};

// The singleton; aborts when the manager does not exist.
WorkflowManagerStruct* WorkflowManager_GetState();
// The workflow of that id when it is alive, else null.
void* WorkflowManager_FindWorkflow(const char* workflowId);

// The queue module the manager installs at start-up (queues, availability and the status pump).
extern const WorkflowManagerQueueInterface kWorkflowManagerDefaultQueue;
// Start or stop the observers of each part; called by WorkflowManager_Init and _Remove outside
// the worker.
void WorkflowManager_ObserveQueue(WorkflowManagerStruct* self, bool on);
void WorkflowManager_ObserveAvailability(WorkflowManagerStruct* self, bool on);
void WorkflowManager_ObserveStatus(WorkflowManagerStruct* self, bool on);

// Shared between the parts.
std::string WorkflowManager_WorkflowIdOf(void* workflow);
bool WorkflowManager_IsQueueTaskName(WorkflowManagerStruct* self, const char* task);
bool WorkflowManager_IsProgressTaskName(WorkflowManagerStruct* self, const char* task);
// The pump: the queue step, then the status.
bool WorkflowManager_Pump();
// The queue step of the pump; true when it took a task.
bool WorkflowManager_ProcessQueues(WorkflowManagerStruct* self);
// Availability by workflow id; the workflow object may be gone (null).
bool WorkflowManager_ClearAvailabilityById(WorkflowManagerStruct* self, const char* workflowId);
bool WorkflowManager_SetAvailabilityById(WorkflowManagerStruct* self, const char* workflowId, const char* task,
                                         bool available);
bool WorkflowManager_UpdateAvailabilityById(WorkflowManagerStruct* self, const char* workflowId, void* workflow,
                                            void* eventInfo, const char* task, bool successful);
// Drops everything the tables keep for a workflow that is no longer loaded (the product pairs of
// the dependency chain stay: they name products, not workflows).
void WorkflowManager_ForgetWorkflow(WorkflowManagerStruct* self, const char* workflowId);
// Task arguments and event infos as they may leave the process or reach the log: private items,
// "headers", "cookies" and credential fields left out, at every depth.
bool WorkflowManager_CopyWithoutSecrets(void* destination, void* source);
