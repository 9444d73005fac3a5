// The script class TWL.WorkflowApp: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the workflow application and answers under "returnValue".
#include "engine/_workflowapp.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/time.h"
#include "engine/workflowapp.h"

namespace {

// The class name passed to ApiGen_GetMethod and, through Arguments, to every parameter read.
constexpr char kClassName[] = "WorkflowApp";
// The size of every text buffer in this file; each reply sends only the characters before the
// first zero in its buffer.
constexpr int32_t kTextResultSize = 8192;

// Dispatch tries these hashes in three tiers: WorkflowApp_Invoke, then InvokeOperations, then
// InvokeTexts. Each hash is handled in exactly one tier.
enum WorkflowAppMethodHash : uint32_t {
  kLoadInterop = 0x08ce749c,
  kUnloadInterop = 0x0a85f373,
  kGetStartTime = 0x1360fb5a,
  kGetRunningTime = 0x84696948,
  kGetCurrentTime = 0x6a116064,
  kGetRestartPath = 0x174812fa,
  kSetRestartPath = 0x6856a18d,
  kGetRestartArguments = 0x48014164,
  kSetRestartArguments = 0xb22b778c,
  kGetRestart = 0x5b77e81b,
  kSetRestart = 0x7532c989,
  kGetRestartElevated = 0xacafd210,
  kSetRestartElevated = 0x89a4590e,
  kGetPreventSystemShutdown = 0xb3d7ddd4,
  kSetPreventSystemShutdown = 0xa5ba3cb6,
  kImplode = 0xc0c8d5d1,
  kGetExitCode = 0xe3d96558,
  kSetExitCode = 0xfdf6d211,
  kGetSecurityEnabled = 0xe26ce792,
  kIsElevated = 0x86a1b30b,
  kAddMacro = 0x3c9344ac,
  kGetConfig = 0x3cc329cd,
  kExpandString = 0xa0dcb2fd,
  kJwsVerifyCertStore = 0x354a541c,
  kJwsVerifyKeyStore = 0x6b7cbcc4,
  kJwsVerifyKey = 0xf3416bfe,
  kGetWorkflowByTaskId = 0x70fc3e55,
  kIsTaskInWorkflow = 0xdddc2e89,
  kGetCommandFieldCount = 0x3e1ec58d,
  kGetCommandField = 0x79801715,
  kGetCommandFieldByName = 0xef67bb00,
  kIsCommandFieldSet = 0xec7f6988,
  kGetCommandLine = 0xa6504040,
  kGetDebugFilename = 0xe739c0a6,
  kGetDebugFlags = 0x36d23dd7,
  kLog = 0x8f3f68c5,
  kConvertToEntitizedString = 0xf9c32651,
  kConvertFromEntitizedString = 0xcb114374,
  kSendCrashEvent = 0xc7f4be52,
  kCrash = 0xd7e8f0df,
};

using Arguments = ApiGenArguments;

using TextGetter = bool (*)(char* buffer, int32_t capacity);
using TextConverter = bool (*)(const char* text, char* buffer, int32_t capacity);
using FlagGetter = bool (*)(bool* value);
using SecondsGetter = bool (*)(double* seconds);

// Fills a zero-filled buffer through the getter. If the getter reports failure, the reply becomes
// the empty string even if partial text was written. No parameters are read, so there is no
// refused case.
bool ReplyText(void* reply, TextGetter get) {
  std::string text(kTextResultSize, '\0');
  if (!get(text.data(), kTextResultSize)) text.assign("");
  return ApiGen_ReplyString(reply, text.c_str());
}

// Reads one text parameter and converts it into the buffer. A missing parameter gives the string
// refusal, and a failed conversion gives the empty string.
bool ReplyConverted(const Arguments& in, void* reply, const char* name, TextConverter convert) {
  const char* source = nullptr;
  if (!in.Text(name, &source)) return ApiGen_ReplyStringRefused(reply);
  std::string text(kTextResultSize, '\0');
  if (!convert(source, text.data(), kTextResultSize)) text.assign("");
  return ApiGen_ReplyString(reply, text.c_str());
}

// The getter's result is not checked. The value starts false, so the reply is false when the
// getter leaves it unset.
bool ReplyFlag(void* reply, FlagGetter get) {
  bool value = false;
  get(&value);
  return ApiGen_ReplyBoolean(reply, value);
}

// As with ReplyFlag, the value starts at 0, so the reply is 0 seconds when the getter leaves it
// unset.
bool ReplySeconds(void* reply, SecondsGetter get) {
  double seconds = 0;
  get(&seconds);
  return ApiGen_ReplyFloat64(reply, seconds);
}

// A missing text gets the boolean refusal, because the operation answers with a boolean.
bool WithText(const Arguments& in, void* reply, const char* name, bool (*operation)(const char*)) {
  const char* text = nullptr;
  if (!in.Text(name, &text)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(text));
}

// Texts reads both names in one call, filling v[0] from the first and v[1] from the second. If
// either is missing, the reply is refused.
bool WithTwoTexts(const Arguments& in, void* reply, const char* first, const char* second,
                  bool (*operation)(const char*, const char*)) {
  const char* v[2] = {};
  if (!in.Texts({first, second}, v)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(v[0], v[1]));
}

// Reads a boolean parameter. If it is missing or has the wrong type, the reply is refused and the
// operation is not called.
bool WithFlag(const Arguments& in, void* reply, const char* name, bool (*operation)(bool)) {
  bool value = false;
  if (!in.Flag(name, &value)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(value));
}

// Adapts Time_GetCurrent, which returns its value directly, to the SecondsGetter shape. It always
// reports success.
bool CurrentTime(double* seconds) {
  *seconds = Time_GetCurrent();
  return true;
}

// The last tier, for methods that answer with a string. A hash that is not here returns false and
// writes no reply.
bool InvokeTexts(const Arguments& in, uint32_t hash, void* reply) {
  // Shared by the two-text cases of this switch.
  const char* v[2] = {};
  switch (hash) {
    case kGetRestartPath:
      return ReplyText(reply, WorkflowApp_GetRestartPath);
    case kGetRestartArguments:
      return ReplyText(reply, WorkflowApp_GetRestartArguments);
    case kGetCommandLine:
      return ReplyText(reply, WorkflowApp_GetCommandLine);
    case kGetDebugFilename:
      return ReplyText(reply, WorkflowApp_GetDebugFilename);
    // "defaultValue" is required just like "key". The reply is whatever GetConfig left in the
    // buffer, and its return value is not checked.
    case kGetConfig: {
      if (!in.Texts({"key", "defaultValue"}, v)) return ApiGen_ReplyStringRefused(reply);
      std::string text(kTextResultSize, '\0');
      WorkflowApp_GetConfig(v[0], v[1], text.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, text.c_str());
    }
    case kExpandString:
      return ReplyConverted(in, reply, "expand", WorkflowApp_ExpandString);
    case kGetCommandFieldByName:
      return ReplyConverted(in, reply, "commandField", WorkflowApp_GetCommandFieldByName);
    case kConvertToEntitizedString:
      return ReplyConverted(in, reply, "utf8string", WorkflowApp_ConvertToEntitizedString);
    case kConvertFromEntitizedString:
      return ReplyConverted(in, reply, "entitizedString", WorkflowApp_ConvertFromEntitizedString);
    // Both the text "task" and the boolean "traverse" must be read. A failed lookup gives the
    // empty string, not a refusal.
    case kGetWorkflowByTaskId: {
      const char* task = nullptr;
      bool traverse = false;
      if (!in.Text("task", &task) || !in.Flag("traverse", &traverse)) return ApiGen_ReplyStringRefused(reply);
      std::string text(kTextResultSize, '\0');
      if (!WorkflowApp_GetWorkflowByTaskId(task, traverse, text.data(), kTextResultSize)) text.assign("");
      return ApiGen_ReplyString(reply, text.c_str());
    }
    // The index is read as a signed 32-bit number and passed on unchecked; when GetCommandField
    // fails, the reply is the empty string.
    case kGetCommandField: {
      int32_t index = 0;
      if (!in.Int32("index", &index)) return ApiGen_ReplyStringRefused(reply);
      std::string text(kTextResultSize, '\0');
      if (!WorkflowApp_GetCommandField(index, text.data(), kTextResultSize)) text.assign("");
      return ApiGen_ReplyString(reply, text.c_str());
    }
    default:
      return false;
  }
}

// The middle tier, for operations that take parameters and answer with a boolean. Any other hash
// goes on to InvokeTexts.
bool InvokeOperations(const Arguments& in, uint32_t hash, void* reply) {
  const char* v[2] = {};
  switch (hash) {
    case kLoadInterop:
      return WithTwoTexts(in, reply, "name", "path", WorkflowApp_LoadInterop);
    case kUnloadInterop:
      return WithTwoTexts(in, reply, "name", "path", WorkflowApp_UnloadInterop);
    case kSetRestartPath:
      return WithText(in, reply, "restartPath", WorkflowApp_SetRestartPath);
    case kSetRestartArguments:
      return WithText(in, reply, "restartArguments", WorkflowApp_SetRestartArguments);
    case kSetRestart:
      return WithFlag(in, reply, "restart", WorkflowApp_SetRestart);
    case kSetRestartElevated:
      return WithFlag(in, reply, "restartElevated", WorkflowApp_SetRestartElevated);
    case kSetPreventSystemShutdown:
      return WithFlag(in, reply, "preventSystemShutdown", WorkflowApp_SetPreventSystemShutdown);
    // Reads the code as a signed 32-bit number, so negative exit codes pass through unchanged.
    case kSetExitCode: {
      int32_t code = 0;
      if (!in.Int32("exitCode", &code)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, WorkflowApp_SetExitCode(code));
    }
    case kAddMacro:
      return WithTwoTexts(in, reply, "key", "value", WorkflowApp_AddMacro);
    case kJwsVerifyCertStore:
      return WithTwoTexts(in, reply, "signature", "store", WorkflowApp_JwsVerifyCertStore);
    case kJwsVerifyKeyStore:
      return WithTwoTexts(in, reply, "signature", "store", WorkflowApp_JwsVerifyKeyStore);
    case kJwsVerifyKey:
      return WithTwoTexts(in, reply, "signature", "key", WorkflowApp_JwsVerifyKey);
    // Reads the two texts first and then the boolean "traverse"; if any of them is missing, the
    // reply is refused.
    case kIsTaskInWorkflow: {
      bool traverse = false;
      if (!in.Texts({"task", "workflow"}, v) || !in.Flag("traverse", &traverse)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, WorkflowApp_IsTaskInWorkflow(v[0], v[1], traverse));
    }
    case kIsCommandFieldSet:
      return WithText(in, reply, "commandField", WorkflowApp_IsCommandFieldSet);
    case kLog:
      return WithText(in, reply, "message", WorkflowApp_Log);
    case kSendCrashEvent:
      return WithTwoTexts(in, reply, "format", "info", WorkflowApp_SendCrashEventInterop);
    // Falls through to the string-answering tier instead of failing here.
    default:
      return InvokeTexts(in, hash, reply);
  }
}

}  // namespace

// The first tier, for getters that read no parameters. The user context is ignored, because the
// application is reached through free functions. A hash that no tier knows returns false.
bool WorkflowApp_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // Built once after the method is known, so each helper reads parameters by name alone.
  const Arguments in{request, kClassName, method};
  switch (static_cast<uint32_t>(hash)) {
    case kGetStartTime:
      return ReplySeconds(reply, WorkflowApp_GetStartTime);
    case kGetRunningTime:
      return ReplySeconds(reply, WorkflowApp_GetRunningTime);
    case kGetCurrentTime:
      return ReplySeconds(reply, CurrentTime);
    case kGetRestart:
      return ReplyFlag(reply, WorkflowApp_GetRestart);
    case kGetRestartElevated:
      return ReplyFlag(reply, WorkflowApp_GetRestartElevated);
    case kGetPreventSystemShutdown:
      return ReplyFlag(reply, WorkflowApp_GetPreventSystemShutdown);
    case kImplode:
      return ApiGen_ReplyBoolean(reply, WorkflowApp_Implode());
    // The getter's result is unchecked and code starts at 0, so 0 is sent when nothing is written.
    case kGetExitCode: {
      int32_t code = 0;
      WorkflowApp_GetExitCode(&code);
      return ApiGen_ReplyInt32(reply, code);
    }
    // Comes from the Authenticate module, not from the workflow application.
    case kGetSecurityEnabled:
      return ApiGen_ReplyBoolean(reply, Authenticate_Enabled());
    case kIsElevated:
      return ApiGen_ReplyBoolean(reply, WorkflowApp_IsElevated());
    case kGetCommandFieldCount: {
      int32_t count = 0;
      WorkflowApp_GetCommandFieldCount(&count);
      return ApiGen_ReplyInt32(reply, count);
    }
    // The unsigned flags are sent as a signed 32-bit value, so for example 0x80000000 reaches the
    // script as -2147483648.
    case kGetDebugFlags: {
      uint32_t flags = 0;
      WorkflowApp_GetDebugFlags(&flags);
      return ApiGen_ReplyInt32(reply, static_cast<int32_t>(flags));
    }
    case kCrash:
      WorkflowApp_Crash();
    default:
      return InvokeOperations(in, static_cast<uint32_t>(hash), reply);
  }
}
