// The workflow application's process-wide answers, as the engine asks for them.
#include "engine/workflowapp.h"

#include <optional>

#include "core/cmdline.h"
#include "core/core.h"
#include "engine/workflow.h"

namespace {

bool g_shuttingDown = false;
bool g_verbose = false;
std::optional<bool> g_worker;
bool g_selfUpdate = false;
void* g_applicationTaskTypes = nullptr;

}  // namespace

bool WorkflowApp_SetShuttingDown(bool shuttingDown) {
  g_shuttingDown = shuttingDown;
  return true;
}

bool WorkflowApp_IsShuttingDown() { return g_shuttingDown; }

bool WorkflowApp_SetWorker(bool worker) {
  g_worker = worker;
  return true;
}

bool WorkflowApp_IsWorker() {
  if (g_worker.has_value()) return *g_worker;
  const char* commandLine = nullptr;
  return CommandLine_Get(&commandLine) && commandLine != nullptr && CommandLine_IsFieldSet(commandLine, "wfworker");
}

bool WorkflowApp_SetSelfUpdate(bool selfUpdate) {
  g_selfUpdate = selfUpdate;
  return true;
}

bool WorkflowApp_IsSelfUpdate() { return g_selfUpdate; }

bool WorkflowApp_SetTaskTypeListHandle(void* list) {
  g_applicationTaskTypes = list;
  return true;
}

void* WorkflowApp_GetTaskTypeListHandle() { return g_applicationTaskTypes; }

bool WorkflowApp_SetVerbose(bool verbose) {
  g_verbose = verbose;
  return true;
}

bool WorkflowApp_GetVerbose() { return g_verbose; }

bool WorkflowApp_ExpandKey(void*, const char* name, const char*, char* buffer, int32_t) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  return false;
}

bool WorkflowApp_IsTaskInWorkflow(void* workflow, const char* taskId, bool) {
  Debug_CheckPointer(taskId);
  void* task = nullptr;
  return Workflow_FindTaskByInstanceId(workflow, taskId, &task);
}

bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, void* workflow) {
  Debug_CheckPointer(workflowId);
  Debug_CheckPointer(workflow);
  // No workflow-run task starts nested workflows yet, so no workflow runs inside another.
  return false;
}
