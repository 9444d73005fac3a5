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
  void* dependencies;  // product id → the product id it depends on (keys repeat)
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
