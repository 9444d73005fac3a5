// The script class TWL.WorkflowManager: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the manager and answers under "returnValue".
#include "engine/_workflowmanager.h"

#include <cstdint>

#include "core/apigen.h"
#include "engine/workflowmanager.h"

namespace {

// The class name given to every ApiGen reader in this file.
constexpr char kClassName[] = "WorkflowManager";

// Matched against the hash from ApiGen_GetMethod after a cast to uint32_t. The run and queue
// values are the same as in the Workflow class, because those method names are the same.
enum WorkflowManagerMethodHash : uint32_t {
  kAdd = 0xfd1a73e7,
  kUnload = 0xc86dcffc,
  kRunTask = 0x487ee025,
  kRunTaskWithMacros = 0xc7a65ae1,
  kQueueTask = 0xe5daf0c6,
  kQueueTaskWithMacros = 0xbfc8f53a,
  kSetTaskAvailability = 0xd1d7f858,
  kClearTaskAvailability = 0x8cdc8397,
  kQueueAvailableTasks = 0x042bdd66,
  kQueueAvailableTasksByWorkflow = 0xb5b66706,
  kAddDependency = 0x94c7c937,
  kSetQueueTaskNames = 0x5df050dc,
  kSetProgressTaskNames = 0x7c74dc44,
  kSetDependencyTaskNames = 0xc7daafaa,
  kSetMaximumActiveTasks = 0x47652707,
  kGetMaximumActiveTasks = 0x1e783150,
  kSetMaximumActiveStateTasks = 0x9174f6bd,
  kGetMaximumActiveStateTasks = 0x11b23b1b,
  kSetStateInterval = 0xf6fd90b9,
  kGetStateInterval = 0xc4ebe2a0,
  kSetFlowControl = 0x1c461798,
  kGetFlowControl = 0x6358a4ef,
  kSetHardDependency = 0x3b8fa57a,
  kGetHardDependency = 0x5fd61bc8,
};

// Uses the list reader with a single name, filling v[0]. A missing parameter gives the boolean
// refusal.
bool WithText(void* request, const char* method, void* reply, const char* name, bool (*operation)(const char*)) {
  const char* v[1] = {};
  if (!ApiGen_GetStringPtrs(request, kClassName, method, {name}, v)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(v[0]));
}

// Both names are read through one call, in the order given. If either is missing, nothing runs and
// the reply is refused.
bool WithTwoTexts(void* request, const char* method, void* reply, const char* first, const char* second,
                  bool (*operation)(const char*, const char*)) {
  const char* v[2] = {};
  if (!ApiGen_GetStringPtrs(request, kClassName, method, {first, second}, v)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(v[0], v[1]));
}

// The parameter names are fixed as "workflow", "name" and "macros", in that order. Both callers
// pass operations that take their arguments in the same order.
bool WithThreeTexts(void* request, const char* method, void* reply,
                    bool (*operation)(const char*, const char*, const char*)) {
  const char* v[3] = {};
  if (!ApiGen_GetStringPtrs(request, kClassName, method, {"workflow", "name", "macros"}, v))
    return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(v[0], v[1], v[2]));
}

// Reads a signed 32-bit number and passes it on unchecked; any range rule is left to the
// operation.
bool WithNumber(void* request, const char* method, void* reply, const char* name, bool (*operation)(int32_t)) {
  int32_t value = 0;
  if (!ApiGen_GetInt32(request, kClassName, method, name, &value)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(value));
}

// A missing or mistyped boolean gives a refused reply, and the operation is not called.
bool WithFlag(void* request, const char* method, void* reply, const char* name, bool (*operation)(bool)) {
  bool value = false;
  if (!ApiGen_GetBoolean(request, kClassName, method, name, &value)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(value));
}

}  // namespace

// Returns false without a reply when the method can't be read or its hash is unknown. Every known
// method writes exactly one reply.
bool WorkflowManager_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    // Registers a workflow from JSON under a callback id; Unload below takes that same
    // "callbackId".
    case kAdd:
      return WithTwoTexts(request, method, reply, "json", "callbackId", WorkflowManager_AddInterop);
    case kUnload:
      return WithText(request, method, reply, "callbackId", WorkflowManager_UnloadInterop);
    // The workflow comes first and the task name second, matching the argument order of the
    // interop call.
    case kRunTask:
      return WithTwoTexts(request, method, reply, "workflow", "name", WorkflowManager_RunTaskInterop);
    case kRunTaskWithMacros:
      return WithThreeTexts(request, method, reply, WorkflowManager_RunTaskWithMacrosInterop);
    case kQueueTask:
      return WithTwoTexts(request, method, reply, "workflow", "name", WorkflowManager_QueueTaskInterop);
    case kQueueTaskWithMacros:
      return WithThreeTexts(request, method, reply, WorkflowManager_QueueTaskWithMacrosInterop);
    // Reads two texts and a boolean, so it can't use the shared helpers. If any of the three is
    // missing, the reply is refused.
    case kSetTaskAvailability: {
      const char* v[2] = {};
      bool available = false;
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"workflow", "name"}, v) ||
          !ApiGen_GetBoolean(request, kClassName, method, "available", &available)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, WorkflowManager_SetTaskAvailabilityInterop(v[0], v[1], available));
    }
    case kClearTaskAvailability:
      return WithText(request, method, reply, "workflow", WorkflowManager_ClearTaskAvailabilityInterop);
    case kQueueAvailableTasks:
      return WithText(request, method, reply, "name", WorkflowManager_QueueAvailableTasks);
    // Here "name" is read before "workflow", the reverse of the run and queue cases, to match the
    // argument order of QueueAvailableTasksByWorkflow.
    case kQueueAvailableTasksByWorkflow:
      return WithTwoTexts(request, method, reply, "name", "workflow", WorkflowManager_QueueAvailableTasksByWorkflow);
    case kAddDependency:
      return WithTwoTexts(request, method, reply, "id", "dependencyId", WorkflowManager_AddDependency);
    case kSetQueueTaskNames:
      return WithText(request, method, reply, "queueTaskNames", WorkflowManager_SetQueueTaskNames);
    case kSetProgressTaskNames:
      return WithText(request, method, reply, "progressTaskNames", WorkflowManager_SetProgressTaskNames);
    case kSetDependencyTaskNames:
      return WithText(request, method, reply, "dependencyTaskNames", WorkflowManager_SetDependencyTaskNames);
    case kSetMaximumActiveTasks:
      return WithNumber(request, method, reply, "maximumActiveTasks", WorkflowManager_SetMaximumActiveTasks);
    // This getter and the other bare getters read no parameters and answer directly with the
    // manager's current value.
    case kGetMaximumActiveTasks:
      return ApiGen_ReplyInt32(reply, WorkflowManager_GetMaximumActiveTasks());
    case kSetMaximumActiveStateTasks:
      return WithNumber(request, method, reply, "maximumActiveStateTasks", WorkflowManager_SetMaximumActiveStateTasks);
    case kGetMaximumActiveStateTasks:
      return ApiGen_ReplyInt32(reply, WorkflowManager_GetMaximumActiveStateTasks());
    case kSetStateInterval:
      return WithNumber(request, method, reply, "stateInterval", WorkflowManager_SetStateInterval);
    case kGetStateInterval:
      return ApiGen_ReplyInt32(reply, WorkflowManager_GetStateInterval());
    case kSetFlowControl:
      return WithFlag(request, method, reply, "flowControl", WorkflowManager_SetFlowControl);
    case kGetFlowControl:
      return ApiGen_ReplyBoolean(reply, WorkflowManager_GetFlowControl());
    case kSetHardDependency:
      return WithFlag(request, method, reply, "hardDependency", WorkflowManager_SetHardDependency);
    case kGetHardDependency:
      return ApiGen_ReplyBoolean(reply, WorkflowManager_GetHardDependency());
    default:
      return false;
  }
}
