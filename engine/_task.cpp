// The script class TWL.Task: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the bound task and answers under "returnValue".
#include "engine/_task.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "engine/task.h"

namespace {

// The class name under which ApiGen_GetMethod finds the method and each parameter of a call is
// read.
constexpr char kClassName[] = "Task";
// Capacity handed to Task_GetStringArgument; the buffer starts filled with NULs and the reply
// takes its text up to the first NUL through c_str().
constexpr int32_t kTextResultSize = 8192;

// The keys Task_Invoke switches on, compared with the method hash after a cast to unsigned.
enum TaskMethodHash : uint32_t {
  kIsCompleted = 0x0360eda9,
  kIsCancelled = 0xc06d4a00,
  kStart = 0x9f79558f,
  kCancel = 0x5616c572,
  kComplete = 0x4267d023,
  kGetName = 0x58437bd7,
  kGetType = 0x8abe52f8,
  kGetTimeElapsed = 0x7e0341ec,
  kHasArgument = 0xe7ded0fa,
  kGetStringArgument = 0xf10624bf,
  kGetNumberArgument = 0xbec2b80d,
  kGetBooleanArgument = 0x4b4f1f83,
  kSetStatus = 0x626570d0,
  kSetStatusString = 0x35555300,
  kSetStatusNumber = 0x3d7bfefd,
  kSetProgress = 0x2893978a,
  kAddError = 0xcfc13e9e,
  kAddWarning = 0x9a1e03f5,
  kHasError = 0x9c653831,
  kHasWarning = 0x5ae25542,
  kGetErrorCount = 0x73631d0a,
  kGetWarningCount = 0x409d6411,
  kGetError = 0xac0f3e36,
  kGetWarning = 0xfcc056da,
  kRunSubAction = 0xb11b84fa,
  kLog = 0x8f3f68c5,
  kPrint = 0x15d67c66,
};

using Arguments = ApiGenArguments;

using TaskTextAction = bool (*)(void* task, const char* text);

// A missing parameter gets the refused reply without calling the action; otherwise the action's
// result is the boolean reply.
bool WithText(const Arguments& in, void* task, void* reply, const char* name, TaskTextAction action) {
  const char* text = nullptr;
  if (!in.Text(name, &text)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, action(task, text));
}

// The message goes in as the argument of "%s", so a "%" in script text is not taken as a format
// directive.
bool AddErrorText(void* task, const char* text) { return Task_AddError(task, "%s", text); }
bool AddWarningText(void* task, const char* text) { return Task_AddWarning(task, "%s", text); }
// Adapters that give Task_HasError and Task_HasWarning the (task, text) shape WithText calls.
bool HasErrorId(void* task, const char* id) { return Task_HasError(task, id); }
bool HasWarningId(void* task, const char* id) { return Task_HasWarning(task, id); }

// A missing "index" gets the string-refused reply; an index the entry reader rejects answers the
// empty string instead of failing the call.
bool ReplyListEntry(const Arguments& in, void* task, void* reply,
                    bool (*entry)(void* task, int32_t index, const char** id)) {
  int32_t index = 0;
  if (!in.Int32("index", &index)) return ApiGen_ReplyStringRefused(reply);
  const char* id = nullptr;
  if (!entry(task, index, &id)) id = "";
  return ApiGen_ReplyString(reply, id);
}

// The argument readers that may meet no argument: the empty answer then.
bool InvokeArgument(const Arguments& in, uint32_t hash, void* task, void* reply) {
  const char* name = nullptr;
  // Without "name" the refused reply matches the method's return kind: string for
  // GetStringArgument, number for GetNumberArgument, and plain for HasArgument and
  // GetBooleanArgument.
  if (!in.Text("name", &name)) {
    if (hash == kGetStringArgument) return ApiGen_ReplyStringRefused(reply);
    if (hash == kGetNumberArgument) return ApiGen_ReplyNumberRefused(reply);
    return ApiGen_ReplyRefused(reply);
  }
  switch (hash) {
    case kHasArgument:
      return ApiGen_ReplyBoolean(reply, Task_HasArgument(task, name));
    case kGetStringArgument: {
      std::string text(kTextResultSize, '\0');
      // A failed read answers the empty string, never whatever the buffer holds.
      if (!Task_GetStringArgument(task, name, text.data(), kTextResultSize)) text.assign("");
      return ApiGen_ReplyString(reply, text.c_str());
    }
    case kGetNumberArgument: {
      double value = 0;
      // A failed read answers 0, whatever the call left in value.
      if (!Task_GetNumberArgument(task, name, &value)) value = 0;
      return ApiGen_ReplyFloat64(reply, value);
    }
    // Only GetBooleanArgument reaches here, as Task_Invoke routes just the four argument hashes to
    // this function.
    default: {  // kGetBooleanArgument
      bool value = false;
      if (!Task_GetBooleanArgument(task, name, &value)) value = false;
      return ApiGen_ReplyBoolean(reply, value);
    }
  }
}

}  // namespace

// Reports success whatever Task_Release returns.
bool Task_ReleaseInstance(void** task) {
  Task_Release(task);
  return true;
}

bool Task_Invoke(void* task, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  // A failed method lookup returns false and writes no reply.
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // Bundles request, class and method so each parameter read below names them once.
  const Arguments in{request, kClassName, method};
  // Shared by the cases that read "name" before a second parameter.
  const char* text = nullptr;
  switch (static_cast<uint32_t>(hash)) {
    case kIsCompleted:
      return ApiGen_ReplyBoolean(reply, Task_IsCompleted(task));
    case kIsCancelled:
      return ApiGen_ReplyBoolean(reply, Task_IsCancelled(task));
    case kStart:
      return ApiGen_ReplyBoolean(reply, Task_Start(task));
    case kCancel:
      return ApiGen_ReplyBoolean(reply, Task_Cancel(task));
    case kComplete:
      return WithText(in, task, reply, "json", Task_CompleteInterop);
    case kGetName: {
      const char* name = nullptr;
      Task_GetNamePtr(task, &name);
      return ApiGen_ReplyString(reply, name);
    }
    case kGetType: {
      // A task not yet typed has no type name (asking the task would abort).
      const TaskInterface* interface = nullptr;
      Task_GetInterface(task, &interface);
      return ApiGen_ReplyString(reply, interface != nullptr ? Task_GetType(task) : "");
    }
    case kGetTimeElapsed: {
      double seconds = 0;
      Task_GetTimeElapsed(task, &seconds);
      return ApiGen_ReplyFloat64(reply, seconds);
    }
    case kHasArgument:
    case kGetStringArgument:
    case kGetNumberArgument:
    case kGetBooleanArgument:
      return InvokeArgument(in, static_cast<uint32_t>(hash), task, reply);
    case kSetStatus:
      return WithText(in, task, reply, "status", Task_SetStatus);
    case kSetStatusString: {
      const char* value = nullptr;
      // Both parameters must be present; if either is missing the call is refused and the status
      // stays untouched.
      if (!in.Text("name", &text) || !in.Text("value", &value)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Task_SetStatusString(task, text, value));
    }
    case kSetStatusNumber: {
      double value = 0;
      if (!in.Text("name", &text) || !in.Float64("value", &value)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Task_SetStatusNumber(task, text, value));
    }
    case kSetProgress: {
      double progress = 0;
      // The progress value goes to the task as given; no range is checked here.
      if (!in.Float64("progress", &progress)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Task_SetProgress(task, progress));
    }
    case kAddError:
      return WithText(in, task, reply, "message", AddErrorText);
    case kAddWarning:
      return WithText(in, task, reply, "message", AddWarningText);
    case kHasError:
      return WithText(in, task, reply, "errorId", HasErrorId);
    case kHasWarning:
      return WithText(in, task, reply, "warningId", HasWarningId);
    case kGetErrorCount:
      return ApiGen_ReplyInt32(reply, Task_GetErrorCount(task));
    case kGetWarningCount:
      return ApiGen_ReplyInt32(reply, Task_GetWarningCount(task));
    case kGetError:
      return ReplyListEntry(in, task, reply, Task_GetErrorPtr);
    case kGetWarning:
      return ReplyListEntry(in, task, reply, Task_GetWarningPtr);
    case kRunSubAction: {
      const char* callbackId = nullptr;
      // Both "name" and "callbackId" must be present before the sub-action runs.
      if (!in.Text("name", &text) || !in.Text("callbackId", &callbackId)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Task_RunSubActionInterop(task, text, callbackId));
    }
    // Log and Print share one handler: both hand "message" to Task_LogInterop.
    case kLog:
    case kPrint:
      return WithText(in, task, reply, "message", Task_LogInterop);
    // An unknown hash returns false without a reply, as a failed method lookup does.
    default:
      return false;
  }
}
