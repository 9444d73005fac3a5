// The workflow application's process-wide answers, as the engine asks for them.
#include "engine/workflowapp.h"

#include <optional>
#include <string>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/workflow.h"

namespace {

bool g_shuttingDown = false;
bool g_verbose = false;
std::optional<bool> g_worker;
bool g_selfUpdate = false;
void* g_applicationTaskTypes = nullptr;
bool g_preventSystemShutdown = true;

// Nesting deeper than this is taken for a loop of workflow-run tasks.
constexpr int32_t kMaximumNesting = 64;

// The workflow a task runs in, read from the live objects: its workflow, else its "workflow"
// argument (the top-level run task names the "Global" sender there).
bool TaskWorkflowOf(const char* taskId, std::string* workflowId, void** workflow) {
  *workflow = nullptr;
  void* task = Class_ConvertFromInstanceId(taskId);
  if (!Task_ValidHandle(task)) return false;
  if (Task_GetWorkflowHandle(task, workflow)) {
    char id[kInstanceIdSize] = "";
    Workflow_GetInstanceId(*workflow, id, sizeof(id));
    *workflowId = id;
    return true;
  }
  void* arguments = nullptr;
  const char* named = nullptr;
  if (!Task_GetDictionaryHandle(task, &arguments) || arguments == nullptr ||
      !Dictionary_GetStringPtrByKey(arguments, "workflow", &named) || named == nullptr)
    return false;
  *workflowId = named;
  return true;
}

std::optional<std::string> WorkflowByTaskId(const char* taskId, bool traverse, int32_t depth) {
  std::string workflowId;
  void* workflow = nullptr;
  if (!TaskWorkflowOf(taskId, &workflowId, &workflow)) return std::nullopt;
  void* parentTask = nullptr;
  if (!traverse || workflow == nullptr || depth >= kMaximumNesting || !Workflow_GetTaskHandle(workflow, &parentTask))
    return workflowId;
  char parentId[kInstanceIdSize] = "";
  Task_GetInstanceId(parentTask, parentId, sizeof(parentId));
  std::optional<std::string> outer = WorkflowByTaskId(parentId, traverse, depth + 1);
  // The run that started a product's workflow belongs to no workflow ("Global"): the product's
  // workflow is then the top level.
  if (outer.has_value() && !String_CompareWithoutCase(outer->c_str(), "Global")) return outer;
  return workflowId;
}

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

bool WorkflowApp_SetPreventSystemShutdown(bool prevent) {
  g_preventSystemShutdown = prevent;
  return true;
}

bool WorkflowApp_GetPreventSystemShutdown(bool* prevent) {
  Debug_CheckPointer(prevent);
  *prevent = g_preventSystemShutdown;
  return true;
}

bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* buffer, int32_t capacity) {
  Debug_CheckPointer(taskId);
  Debug_CheckPointer(buffer);
  std::optional<std::string> workflowId = WorkflowByTaskId(taskId, traverse, 0);
  if (!workflowId.has_value()) return false;
  String_CopyLength(buffer, workflowId->c_str(), capacity);
  return true;
}
