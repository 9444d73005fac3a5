// Workflow runs: a task of type "WorkflowRun" fetches a workflow document from its "url", loads it
// into a new workflow and runs it here, or, when the document needs administrator rights that this
// process lacks, forwards it to the elevated workflow worker over the notification end point. Every
// "WorkflowRun"/"Start" (the workflow manager's adds, a host's forward in the worker) becomes a
// top-level run task named "global".
//
// States of one run, and the function behind each edge:
//   created   --WorkflowRun_Create (the task gets its type)-->            idle
//   idle      --"Task"/"Start" or "Task"/"Retry": document requested-->   fetching
//   fetching  --request failed: "WorkflowRun_Error_Request", canRetry-->  idle (a retry fetches again)
//   fetching  --document prepared, runs here: "load" queued-->           running here
//   fetching  --document prepared, needs elevation-->                    forwarding (worker launched
//                                                                         when no link is up)
//   forwarding --"NotificationEndPoint"/"Connected": "WorkflowRun"/"Start" to the worker--> remote
//   running here --"unload" event of its workflow-->                     completed
//   remote    --"WorkflowRun"/"Complete" from the worker-->              completed
//   any       --"Task"/"Cancel": "unload" here, "Workflow"/"Cancel" to the worker-->  completing
// A run that fails its fetch in the worker completes at once: no retry can reach it there.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "engine/tasktypelist.h"
#include "engine/workflowapp.h"

constexpr ClassTag kWorkflowRunTag = 0x42682E29;
// The expanded url grows its buffer up to this size before the run gives up.
constexpr int32_t kWorkflowRunUrlLimit = 65536;
constexpr const char* kWorkflowRunErrorRequest = "WorkflowRun_Error_Request";
constexpr const char* kWorkflowRunErrorLaunch = "Launch_Error_RunElevated";
// The worker reads the host's end point URL from its standard input.
constexpr const char* kWorkflowRunEndPointDescriptor = "0";

bool WorkflowRun_Init();
bool WorkflowRun_Remove();
bool WorkflowRun_SetNotificationEndPointHandle(void* endPoint);
int32_t WorkflowRun_GetRunningCount();

// The task type: {"WorkflowRun", WorkflowRun_Create, WorkflowRun_AddRef, WorkflowRun_Release}.
bool WorkflowRun_Create(void** out, void* task);
void* WorkflowRun_AddRef(void* run);
int32_t WorkflowRun_Release(void** run);
extern const TaskInterface WorkflowRun_INTERFACE;

// The table the workflow application's link slots take: the end point and the runs of this floor.
const WorkflowAppLinkInterface* WorkflowRun_GetLinkInterface();

// The worker's arguments after its program, one element per argument. The "arguments" text is split
// into fields by the command-line rules first and each field is expanded on its own (expand may be
// null), so no value brings in an argument of its own; then come the worker switches and, each only
// when the arguments lack it and ownCommandLine has it, "--skin", "--debug", "--debugfile" and
// "--verbose". False, with the reason in refusal, when a field sets a switch the host sets itself
// ("wfworker", "wfendpoint", "debugfileid") or an element would not read back as itself from the
// worker's command line.
typedef bool (*WorkflowRunExpandFunction)(void* user, char* buffer, int32_t capacity);
bool WorkflowRun_BuildWorkerArguments(const char* arguments, const char* ownCommandLine, void* user,
                                      WorkflowRunExpandFunction expand, std::vector<std::string>* out,
                                      std::string* refusal);

// Test setting: the program started as the worker (null or empty: this program itself).
bool WorkflowRun_SetWorkerProgram(const char* path);
