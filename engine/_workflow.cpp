// The script class TWL.Workflow: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the bound workflow and answers under "returnValue".
#include "engine/_workflow.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "engine/workflow.h"

namespace {

// Every ApiGen reader and ApiGen_GetMethod takes this class name alongside the method being read.
constexpr char kClassName[] = "Workflow";
// The number of characters in the zero-filled buffer that ExpandString writes into; only the text
// before the first zero is sent back, so longer output has to fit in this space, terminator
// included.
constexpr int32_t kTextResultSize = 8192;

// These hashes are compared with the signed value that ApiGen_GetMethod returns. Workflow_Invoke
// casts that value to uint32_t first, so constants above 0x7fffffff still match.
enum WorkflowMethodHash : uint32_t {
  kRunTask = 0x487ee025,
  kQueueTask = 0xe5daf0c6,
  kRunTaskWithMacros = 0xc7a65ae1,
  kQueueTaskWithMacros = 0xbfc8f53a,
  kCancelTasks = 0xa752c218,
  kComplete = 0x4267d023,
  kIsActivated = 0x0994425a,
  kIsGlobal = 0x296d8159,
  kIsTaskRunning = 0x1adb28a8,
  kIsTaskQueued = 0x0310ba79,
  kCanCreateTask = 0x0163cfd8,
  kHasTask = 0x8be7301b,
  kHasRemoteTask = 0x00df5c31,
  kHasRemoteWorkflow = 0x6cbde8ab,
  kSetStatus = 0x626570d0,
  kSetStatusString = 0x35555300,
  kSetStatusNumber = 0x3d7bfefd,
  kAddMacro = 0x3c9344ac,
  kAddMacroJson = 0xce18ac84,
  kExpandString = 0xa0dcb2fd,
};

using WorkflowTextAction = bool (*)(void* workflow, const char* text);

// Reads one string parameter by name and answers with the action's boolean. If the parameter is
// missing or has the wrong type, the reply is refused and the action is never called.
bool WithText(void* request, const char* method, void* workflow, void* reply, const char* name,
              WorkflowTextAction action) {
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, name, &text)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, action(workflow, text));
}

// Both parameters must be read before the action runs. The second is not read when the first
// fails, and either failure gives a refused reply.
bool WithTwoTexts(void* request, const char* method, void* workflow, void* reply, const char* first, const char* second,
                  bool (*action)(void* workflow, const char* first, const char* second)) {
  const char* firstText = nullptr;
  const char* secondText = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, first, &firstText) ||
      !ApiGen_GetStringPtr(request, kClassName, method, second, &secondText)) {
    return ApiGen_ReplyRefused(reply);
  }
  return ApiGen_ReplyBoolean(reply, action(workflow, firstText, secondText));
}

// These four adapters give the run and queue calls the one-text or two-text shape that WithText
// and WithTwoTexts expect, and pass null for each remaining argument.
bool RunTask(void* workflow, const char* name) { return Workflow_RunTask(workflow, name, nullptr, nullptr, nullptr); }
bool QueueTask(void* workflow, const char* name) {
  return Workflow_QueueTask(workflow, name, nullptr, nullptr, nullptr);
}
bool RunTaskWithMacros(void* workflow, const char* name, const char* macros) {
  return Workflow_RunTaskWithMacrosInterop(workflow, name, macros, nullptr, nullptr, nullptr);
}
bool QueueTaskWithMacros(void* workflow, const char* name, const char* macros) {
  return Workflow_QueueTaskWithMacrosInterop(workflow, name, macros, nullptr, nullptr, nullptr);
}

}  // namespace

// Always returns true. Workflow_Release gets the binding's own pointer so that it can drop that
// reference.
bool Workflow_ReleaseInstance(void** workflow) {
  Workflow_Release(workflow);
  return true;
}

// Returns false without writing a reply when the method can't be read or its hash matches no case.
// Every other path returns what its ApiGen reply call returns.
bool Workflow_Invoke(void* workflow, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kRunTask:
      return WithText(request, method, workflow, reply, "name", RunTask);
    case kQueueTask:
      return WithText(request, method, workflow, reply, "name", QueueTask);
    case kRunTaskWithMacros:
      return WithTwoTexts(request, method, workflow, reply, "name", "macros", RunTaskWithMacros);
    case kQueueTaskWithMacros:
      return WithTwoTexts(request, method, workflow, reply, "name", "macros", QueueTaskWithMacros);
    // This case and the three after it take no parameters, so the request is not read past the
    // method name. Complete is passed null as its second argument.
    case kCancelTasks:
      return ApiGen_ReplyBoolean(reply, Workflow_CancelTasks(workflow));
    case kComplete:
      return ApiGen_ReplyBoolean(reply, Workflow_Complete(workflow, nullptr));
    case kIsActivated:
      return ApiGen_ReplyBoolean(reply, Workflow_IsActivated(workflow));
    case kIsGlobal:
      return ApiGen_ReplyBoolean(reply, Workflow_IsGlobal(workflow));
    case kIsTaskRunning:
      return WithText(request, method, workflow, reply, "name", Workflow_IsTaskRunning);
    case kIsTaskQueued:
      return WithText(request, method, workflow, reply, "name", Workflow_IsTaskQueued);
    case kCanCreateTask:
      return WithText(request, method, workflow, reply, "name", Workflow_CanCreateTask);
    case kHasTask:
      // This case and the two after it read "instanceId" instead of "name".
      return WithText(request, method, workflow, reply, "instanceId", Workflow_HasTask);
    case kHasRemoteTask:
      return WithText(request, method, workflow, reply, "instanceId", Workflow_HasRemoteTask);
    case kHasRemoteWorkflow:
      return WithText(request, method, workflow, reply, "instanceId", Workflow_HasRemoteWorkflow);
    case kSetStatus:
      return WithText(request, method, workflow, reply, "status", Workflow_SetStatus);
    case kSetStatusString:
      return WithTwoTexts(request, method, workflow, reply, "key", "value", Workflow_SetStatusString);
    // Needs its own braced case because it reads a string and a 64-bit float. If either is
    // missing, the reply is refused.
    case kSetStatusNumber: {
      const char* key = nullptr;
      double value = 0;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "key", &key) ||
          !ApiGen_GetFloat64(request, kClassName, method, "value", &value)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Workflow_SetStatusNumber(workflow, key, value));
    }
    case kAddMacro:
      return WithTwoTexts(request, method, workflow, reply, "key", "value", Workflow_AddMacro);
    case kAddMacroJson:
      return WithText(request, method, workflow, reply, "json", Workflow_AddMacroJSON);
    case kExpandString: {
      const char* text = nullptr;
      // A missing "expand" gets the string form of refusal, because this method answers with text
      // instead of a boolean.
      if (!ApiGen_GetStringPtr(request, kClassName, method, "expand", &text)) return ApiGen_ReplyStringRefused(reply);
      // The buffer is zero-filled, so whatever the call returns, the reply is the buffer up to its
      // first zero. That is the empty string if nothing was written.
      std::string expanded(kTextResultSize, '\0');
      Workflow_ExpandStringInterop(workflow, text, expanded.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, expanded.c_str());
    }
    default:
      return false;
  }
}
