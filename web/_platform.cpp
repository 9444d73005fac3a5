// The script class TWL.Platform: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the platform layer and answers under "returnValue".
#include "web/_platform.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-process.h"
#include "core/linux/platform.h"
#include "core/time.h"
#include "crypto/authenticate.h"
#include "crypto/executable.h"

namespace {

constexpr char kClassName[] = "Platform";
// Size of every zero-filled text buffer handed to the platform layer. Each answer ends at the
// buffer's first zero byte.
constexpr int32_t kTextResultSize = 8192;
// The RFC 1123 form of Time_EncodedString.
constexpr uint32_t kHttpDateFlag = 0x40000000;
// The web credential access types the platform layer knows (any other aborts there).
constexpr int32_t kLastWebAccessType = 5;

// Hash values for the served methods. Platform_Invoke sends the six credential hashes to
// InvokeCredential, and every hash it does not name to InvokeProcessOrSystem.
enum PlatformMethodHash : uint32_t {
  kGetName = 0x58437bd7,
  kGetShortName = 0x59fc4220,
  kGetBitness = 0x4699d37b,
  kGetUserName = 0x4cd17bcc,
  kGetUserLanguage = 0x1ed34f4b,
  kGetUserCountry = 0xe18fbd97,
  kGetSystemTheme = 0xfb7dba32,
  kTranslateError = 0xe8cdf3b8,
  kGetEnvironmentVariable = 0x6f5a6d98,
  kSetEnvironmentVariable = 0x9a0cb4d9,
  kUnsetEnvironmentVariable = 0x34fa6b67,
  kAccess = 0x06692b54,
  kShellOpen = 0xf3559519,
  kFindWindow = 0x48a1ac89,
  kFindProcess = 0xead8c82e,
  kGetProcessPath = 0x3bef935b,
  kTerminateProcess = 0xbc7fc4f0,
  // Served by hash alone: the script name of these two is not settled.
  kForceTerminateProcess = 0x73eb7a99,
  kEncodeHttpDate = 0x07bfa61d,
  kReboot = 0xc153848c,
  kPreventSystemSleep = 0xcd62c621,
  kCreateShortcut = 0x81fe2bb0,
  kRemoveShortcut = 0xe3b8dbed,
  kGetCredential = 0x2b56d600,
  kSetCredential = 0x5fe81a4c,
  kRemoveCredential = 0x943cbedd,
  kGetWebCredential = 0xcf618ab4,
  kSetWebCredential = 0xfd77f8ad,
  kRemoveWebCredential = 0x4a734581,
  kAuthenticateX509 = 0x4ad55b1c,
  kGetDataStore = 0x453a06f7,
  kGetFileDataStore = 0xd3ee7032,
};

using Arguments = ApiGenArguments;

using TextInfo = bool (*)(char* buffer, int32_t size);

// Fills a zero-filled buffer through read and answers it up to the first zero. read's return value
// is not looked at, so a read that writes nothing answers an empty string.
bool ReplyInfo(void* reply, TextInfo read) {
  std::string text(kTextResultSize, '\0');
  read(text.data(), kTextResultSize);
  return ApiGen_ReplyString(reply, text.c_str());
}

// The valid range is 0 to kLastWebAccessType inclusive. The check runs before every web credential
// call, so no other value reaches the platform layer. For example, accessType 6 makes Get answer
// false with empty username and password, and makes Set or Remove answer false.
bool ValidWebAccessType(int32_t accessType) { return accessType >= 0 && accessType <= kLastWebAccessType; }

// "username" and "password" always go with the answer, empty when nothing was found.
bool ReplyCredential(void* reply, bool found, const std::string& userName, const std::string& password) {
  // When found is false, the strings are not used and both keys are set empty, so a failed lookup
  // never passes on buffer contents.
  Dictionary_SetStringByKey(reply, "username", found ? userName.c_str() : "");
  Dictionary_SetStringByKey(reply, "password", found ? password.c_str() : "");
  return ApiGen_ReplyBoolean(reply, found);
}

// The refused form also sets both keys, so a script always finds username and password in the
// reply.
bool ReplyCredentialRefused(void* reply) {
  Dictionary_SetStringByKey(reply, "username", "");
  Dictionary_SetStringByKey(reply, "password", "");
  return ApiGen_ReplyRefused(reply);
}

// The store as Base64 text, or null when the file has none.
bool ReplyDataStore(void* reply, const char* path) {
  char* store = nullptr;
  int32_t length = 0;
  // A source with no store answers null before anything is allocated.
  if (!Executable_GetDataStore(path, &store, &length)) return ApiGen_ReplyNull(reply);
  ApiGen_Base64Buffer encoded = nullptr;
  int32_t allocated = 0;
  bool made = ApiGen_CreateBase64EncodedBuffer(store, length, &encoded, &allocated);
  // The store is released right after encoding, before made is checked, so it is released whether
  // or not encoding worked.
  Executable_ReleaseDataStore(path, &store, &length);
  if (!made) return ApiGen_ReplyNull(reply);
  ApiGen_ReplyString(reply, encoded);
  // The encoded buffer is deleted only after it has been given to the reply. A successful encoding
  // always answers true.
  ApiGen_DeleteBase64EncodedBuffer(&encoded, &allocated);
  return true;
}

// Serves the six credential methods. The caller sends no other hash, which is why the default
// branch can stand for kRemoveWebCredential.
bool InvokeCredential(const Arguments& in, uint32_t hash, void* reply) {
  const char* target = nullptr;
  const char* userName = nullptr;
  const char* password = nullptr;
  const char* host = nullptr;
  const char* realm = nullptr;
  int32_t accessType = 0;
  switch (hash) {
    case kGetCredential: {
      if (!in.Text("target", &target)) return ReplyCredentialRefused(reply);
      // User name and secret get separate buffers of kTextResultSize; c_str cuts each at its first
      // zero before ReplyCredential sees it.
      std::string user(kTextResultSize, '\0');
      std::string secret(kTextResultSize, '\0');
      bool found = Platform_GetCredential(target, user.data(), kTextResultSize, secret.data(), kTextResultSize);
      return ReplyCredential(reply, found, user.c_str(), secret.c_str());
    }
    case kSetCredential:
      if (!in.Text("target", &target) || !in.Text("username", &userName) || !in.Text("password", &password)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Platform_SetCredential(target, userName, password));
    case kRemoveCredential:
      if (!in.Text("target", &target)) return ApiGen_ReplyRefused(reply);
      // Removing a credential is Platform_SetCredential with a null user name and password.
      return ApiGen_ReplyBoolean(reply, Platform_SetCredential(target, nullptr, nullptr));
    case kGetWebCredential: {
      if (!in.Int32("accessType", &accessType) || !in.Text("host", &host) || !in.Text("realm", &realm)) {
        return ReplyCredentialRefused(reply);
      }
      // An out-of-range access type answers "not found" with empty keys, without calling the
      // platform layer.
      if (!ValidWebAccessType(accessType)) return ReplyCredential(reply, false, "", "");
      std::string user(kTextResultSize, '\0');
      std::string secret(kTextResultSize, '\0');
      bool found = Platform_GetWebCredential(accessType, host, realm, user.data(), kTextResultSize, secret.data(),
                                             kTextResultSize);
      return ReplyCredential(reply, found, user.c_str(), secret.c_str());
    }
    case kSetWebCredential:
      if (!in.Int32("accessType", &accessType) || !in.Text("host", &host) || !in.Text("realm", &realm) ||
          !in.Text("username", &userName) || !in.Text("password", &password)) {
        return ApiGen_ReplyRefused(reply);
      }
      // The && skips Platform_SetWebCredential when the access type is out of range, and the
      // answer is false.
      return ApiGen_ReplyBoolean(reply, ValidWebAccessType(accessType) &&
                                            Platform_SetWebCredential(accessType, host, realm, userName, password));
    default:  // kRemoveWebCredential
      if (!in.Int32("accessType", &accessType) || !in.Text("host", &host) || !in.Text("realm", &realm)) {
        return ApiGen_ReplyRefused(reply);
      }
      // Removing a web credential is a set with a null user name and password, under the same
      // range check.
      return ApiGen_ReplyBoolean(reply, ValidWebAccessType(accessType) &&
                                            Platform_SetWebCredential(accessType, host, realm, nullptr, nullptr));
  }
}

// Serves every hash that Platform_Invoke does not handle itself. Its default case is therefore
// where unknown methods end, answering false with no reply.
bool InvokeProcessOrSystem(const Arguments& in, uint32_t hash, void* reply) {
  const char* path = nullptr;
  const char* text = nullptr;
  int32_t id = 0;
  switch (hash) {
    case kFindWindow: {
      const char* className = nullptr;
      bool visibleOnly = false;
      if (!in.Text("caption", &text) || !in.Text("className", &className) ||
          !in.Flag("searchOnlyVisible", &visibleOnly)) {
        return ApiGen_ReplyRefused(reply);
      }
      int32_t window = 0;
      // The window found is written to window but not passed on; the answer is only whether a
      // window was found.
      return ApiGen_ReplyBoolean(reply, Platform_FindWindow(text, className, visibleOnly, &window));
    }
    case kFindProcess: {
      if (!in.Text("path", &path)) return ApiGen_ReplyNumberRefused(reply);
      int32_t found = -1;
      // -1 is answered both when no process is found and when the call fails, even if found was
      // written.
      if (!Platform_FindProcess(path, &found)) found = -1;
      return ApiGen_ReplyInt32(reply, found);
    }
    case kGetProcessPath: {
      if (!in.Int32("id", &id)) return ApiGen_ReplyStringRefused(reply);
      std::string processPath(kTextResultSize, '\0');
      // The buffer stays empty if Platform_ProcessGetPathById writes nothing, which makes the
      // answer an empty string.
      Platform_ProcessGetPathById(id, processPath.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, processPath.c_str());
    }
    case kTerminateProcess:
      if (!in.Int32("id", &id)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Platform_ProcessTerminateById(id));
    case kForceTerminateProcess: {
      int32_t exitCode = 0;
      if (!in.Int32("id", &id) || !in.Int32("exitCode", &exitCode)) return ApiGen_ReplyRefused(reply);
      // Only whether exitCode is nonzero reaches Platform_ProcessForceTerminateById.
      return ApiGen_ReplyBoolean(reply, Platform_ProcessForceTerminateById(id, exitCode != 0));
    }
    case kEncodeHttpDate: {
      double date = 0;
      // The date is a 64-bit float, read through ApiGen_GetFloat64 with the request and method
      // held in Arguments. kHttpDateFlag then selects the RFC 1123 form.
      if (!ApiGen_GetFloat64(in.request, kClassName, in.method, "date", &date)) {
        return ApiGen_ReplyStringRefused(reply);
      }
      std::string encoded(kTextResultSize, '\0');
      Time_EncodedString(kHttpDateFlag, encoded.data(), kTextResultSize, date);
      return ApiGen_ReplyString(reply, encoded.c_str());
    }
    case kReboot:
      return ApiGen_ReplyBoolean(reply, Platform_Reboot());
    case kPreventSystemSleep:
      // The argument is always true; no method of this class passes false.
      return ApiGen_ReplyBoolean(reply, Platform_PreventSystemSleep(true));
    case kCreateShortcut: {
      const char* parameter = nullptr;
      const char* location = nullptr;
      const char* description = nullptr;
      const char* iconLocation = nullptr;
      int32_t iconId = 0;
      int32_t flags = 0;
      // Seven parameters are read in order, and the first missing one refuses the call. flags
      // reaches the platform layer only as whether it is nonzero.
      if (!in.Text("executable", &path) || !in.Text("parameter", &parameter) || !in.Int32("iconId", &iconId) ||
          !in.Text("location", &location) || !in.Text("description", &description) ||
          !in.Text("iconLocation", &iconLocation) || !in.Int32("flags", &flags)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(
          reply, Platform_CreateShortcut(path, parameter, iconId, location, description, iconLocation, flags != 0));
    }
    case kRemoveShortcut: {
      const char* location = nullptr;
      // Here text holds the description.
      if (!in.Text("location", &location) || !in.Text("description", &text)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Platform_RemoveShortcut(location, text));
    }
    case kAuthenticateX509:
      // Here text holds the certificate store name.
      if (!in.Text("certStoreName", &text) || !in.Text("path", &path)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Authenticate_ValidateX509Interop(text, path));
    case kGetDataStore:
      // GetDataStore passes a null path to ReplyDataStore and GetFileDataStore passes the script's
      // path. Both answer Base64 text or null.
      return ReplyDataStore(reply, nullptr);
    case kGetFileDataStore:
      if (!in.Text("path", &path)) return ApiGen_ReplyStringRefused(reply);
      return ReplyDataStore(reply, path);
    default:
      return false;
  }
}

}  // namespace

// An unreadable method gives false with no reply. name and value are shared by the cases below,
// and name also holds the path for Access and ShellOpen.
bool Platform_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  const Arguments in{request, kClassName, method};
  const char* name = nullptr;
  const char* value = nullptr;
  switch (static_cast<uint32_t>(hash)) {
    case kGetName:
      return ReplyInfo(reply, Platform_GetName);
    case kGetShortName:
      return ReplyInfo(reply, Platform_GetShortName);
    case kGetBitness: {
      int32_t bits = 0;
      // bits stays 0 if Platform_GetSystemBitness sets nothing.
      Platform_GetSystemBitness(&bits);
      return ApiGen_ReplyInt32(reply, bits);
    }
    case kGetUserName:
      return ReplyInfo(reply, Platform_GetUserName);
    case kGetUserLanguage:
      return ReplyInfo(reply, Platform_GetUserLang);
    case kGetUserCountry:
      return ReplyInfo(reply, Platform_GetUserCountry);
    case kGetSystemTheme:
      return ReplyInfo(reply, Platform_GetSystemTheme);
    case kTranslateError: {
      int32_t error = 0;
      if (!in.Int32("error", &error)) return ApiGen_ReplyStringRefused(reply);
      // The text from Platform_TranslateError is answered directly, without a local buffer.
      return ApiGen_ReplyString(reply, Platform_TranslateError(error));
    }
    case kGetEnvironmentVariable: {
      if (!in.Text("name", &name)) return ApiGen_ReplyStringRefused(reply);
      std::string text(kTextResultSize, '\0');
      // If nothing is written into the zeroed buffer, the answer is an empty string.
      Platform_GetEnvironmentVariable(name, text.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, text.c_str());
    }
    case kSetEnvironmentVariable:
      if (!in.Text("name", &name) || !in.Text("value", &value)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Platform_SetEnvironmentVariable(name, value));
    case kUnsetEnvironmentVariable:
      if (!in.Text("name", &name)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Platform_UnsetEnvironmentVariable(name));
    case kAccess: {
      int32_t permissions = 0;
      bool recurse = false;
      if (!in.Text("path", &name) || !in.Int32("permissions", &permissions) || !in.Flag("recurse", &recurse)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Platform_Access(name, permissions, recurse));
    }
    case kShellOpen:
      if (!in.Text("path", &name) || !in.Text("arguments", &value)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Platform_ShellOpen(name, value));
    case kGetCredential:
    case kSetCredential:
    case kRemoveCredential:
    case kGetWebCredential:
    case kSetWebCredential:
    case kRemoveWebCredential:
      // The hash is passed on so that InvokeCredential can choose among the six methods.
      return InvokeCredential(in, static_cast<uint32_t>(hash), reply);
    default:
      return InvokeProcessOrSystem(in, static_cast<uint32_t>(hash), reply);
  }
}
