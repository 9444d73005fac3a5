// The script class TWL.Process: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the instance's process object and answers under "returnValue".
#include "web/_process.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/process.h"

namespace {

// The class name passed with every parameter read, so the request reader can tie a missing or
// mistyped parameter to "Process" and the method being called.
constexpr char kClassName[] = "Process";
// Capacity in bytes of the buffer that receives the short application name;
// Process_GetShortApplicationName is given exactly this much room.
constexpr int32_t kTextResultSize = 8192;

// Values compared with the hash that ApiGen_GetMethod reads from the request; each case in
// Process_Invoke maps one of them to a single process call.
enum ProcessMethodHash : uint32_t {
  kSetApplicationName = 0xaabae254,
  kGetApplicationName = 0x8fb1694a,
  kGetShortApplicationName = 0xe0d8bd85,
  kSetArguments = 0x690e2bd0,
  kGetArguments = 0x6610fd53,
  kSetWorkingDirectory = 0x72d22cf8,
  kGetWorkingDirectory = 0x88f81a10,
  kSetShowWindow = 0x5e5673ac,
  kGetShowWindow = 0x2ae8bfe0,
  kSetElevationRights = 0xb462ff0c,
  kGetElevationRights = 0x91697412,
  kSetSHA1 = 0x0b0acf64,
  kGetSHA1 = 0x989b77b9,
  kSetSHA1Target = 0xda0b1709,
  kGetSHA1Target = 0xaeb5db45,
  kSetAuthenticateTarget = 0x44395bb6,
  kGetAuthenticateTarget = 0x1d244de1,
  kLaunch = 0x79b757f5,
  kGetId = 0xd954caf0,
  kGetRunningTime = 0x84696948,
  kGetStdin = 0x3c3427c3,
  kGetStdout = 0x2a804aad,
  kGetStderr = 0x8135fc89,
};

using TextSetter = bool (*)(void* process, const char* text);
using TextGetter = bool (*)(void* process, const char** text);
using StandardGetter = bool (*)(void* process, void* dictionary);

// Reads the named string parameter and hands it to the setter. A parameter that cannot be read
// answers the refusal and the setter is not called; otherwise the setter's success is the boolean
// answer.
bool SetText(void* process, void* request, void* reply, const char* method, const char* name, TextSetter set) {
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, name, &text)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, set(process, text));
}

// The getter's own result is not checked: whatever pointer it left, including the initial null
// when it set nothing, is answered as the string.
bool GetText(void* process, void* reply, TextGetter get) {
  const char* text = nullptr;
  get(process, &text);
  return ApiGen_ReplyString(reply, text);
}

// The pipe serving the stream as {"instanceId"}, or null when the process has none.
bool GetStandard(void* process, void* reply, StandardGetter get) {
  // Clearing any earlier return value first lets the next line add a fresh, empty dictionary under
  // the same key for the getter to fill.
  Dictionary_RemoveByKey(reply, "returnValue");
  void* pipe = nullptr;
  Dictionary_AddDictionary(reply, "returnValue", &pipe, nullptr);
  // A getter that fails, or that fills the dictionary without "instanceId", turns the answer into
  // null, so a script sees either a pipe reference or null.
  if (!get(process, pipe) || !Dictionary_ContainsKey(pipe, "instanceId")) return ApiGen_ReplyNull(reply);
  return true;
}

}  // namespace

// Always reports success; the handle is passed by address so Process_Release can clear the
// caller's copy.
bool Process_ReleaseInstance(void** process) {
  Process_Release(process);
  return true;
}

// Returns false without answering when the request has no readable method or a hash that no case
// knows; every known method writes its own answer.
bool Process_Invoke(void* process, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // The hash arrives signed; casting it to unsigned lets values above 0x7fffffff, such as
  // kSetSHA1Target, match their enumerators.
  switch (static_cast<uint32_t>(hash)) {
    case kSetApplicationName:
      return SetText(process, request, reply, method, "applicationName", Process_SetApplicationName);
    case kGetApplicationName:
      return GetText(process, reply, Process_GetApplicationNamePtr);
    case kGetShortApplicationName: {
      // Zero-filled, so c_str stops at the first zero: the reply carries only the text written,
      // and a buffer left unwritten answers an empty string.
      std::string name(kTextResultSize, '\0');
      Process_GetShortApplicationName(process, name.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, name.c_str());
    }
    case kSetArguments:
      return SetText(process, request, reply, method, "arguments", Process_SetArguments);
    case kGetArguments:
      return GetText(process, reply, Process_GetArgumentsPtr);
    case kSetWorkingDirectory:
      return SetText(process, request, reply, method, "workingDirectory", Process_SetWorkingDirectory);
    case kGetWorkingDirectory:
      return GetText(process, reply, Process_GetWorkingDirectoryPtr);
    case kSetShowWindow: {
      bool show = false;
      // A missing or non-boolean "showWindow" answers the refusal without touching the process.
      if (!ApiGen_GetBoolean(request, kClassName, method, "showWindow", &show)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Process_SetShowWindow(process, show));
    }
    case kGetShowWindow: {
      bool show = false;
      // The getters' results are ignored here and below, so a failed read answers the initial
      // false, 0 or 0.0.
      Process_GetShowWindow(process, &show);
      return ApiGen_ReplyBoolean(reply, show);
    }
    case kSetElevationRights: {
      int32_t rights = 0;
      if (!ApiGen_GetInt32(request, kClassName, method, "elevationRights", &rights)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Process_SetElevationRights(process, rights));
    }
    case kGetElevationRights: {
      int32_t rights = 0;
      Process_GetElevationRights(process, &rights);
      return ApiGen_ReplyInt32(reply, rights);
    }
    case kSetSHA1:
      return SetText(process, request, reply, method, "sHA1", Process_SetSHA1);
    case kGetSHA1:
      return GetText(process, reply, Process_GetSHA1Ptr);
    case kSetSHA1Target:
      return SetText(process, request, reply, method, "sHA1Target", Process_SetSHA1Target);
    case kGetSHA1Target:
      return GetText(process, reply, Process_GetSHA1TargetPtr);
    case kSetAuthenticateTarget:
      return SetText(process, request, reply, method, "authenticateTarget", Process_SetAuthenticateTarget);
    case kGetAuthenticateTarget:
      return GetText(process, reply, Process_GetAuthenticateTargetPtr);
    case kLaunch:
      // Launch takes no parameters; the answer is Process_Launch's own success.
      return ApiGen_ReplyBoolean(reply, Process_Launch(process));
    case kGetId: {
      int32_t id = 0;
      Process_GetId(process, &id);
      return ApiGen_ReplyInt32(reply, id);
    }
    case kGetRunningTime: {
      double seconds = 0;
      Process_GetRunningTime(process, &seconds);
      return ApiGen_ReplyFloat64(reply, seconds);
    }
    case kGetStdin:
      return GetStandard(process, reply, Process_GetStdin);
    case kGetStdout:
      return GetStandard(process, reply, Process_GetStdout);
    case kGetStderr:
      return GetStandard(process, reply, Process_GetStderr);
    default:
      return false;
  }
}
