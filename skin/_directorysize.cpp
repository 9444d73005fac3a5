// The script class TWL.DirectorySize: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the measurer and answers under "returnValue".
#include "skin/_directorysize.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "skin/directorysize.h"

namespace {

constexpr char kClassName[] = "DirectorySize";

enum DirectorySizeMethodHash : uint32_t {
  kGetPath = 0x0d348ede,
  kSetPath = 0x9ea53603,
  kStart = 0x9f79558f,
  kStop = 0xb95616b6,
};

}  // namespace

bool DirectorySize_Invoke(void* handle, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kGetPath:
      Dictionary_SetStringByKey(reply, "returnValue", DirectorySize_GetPathPtr(handle));
      return true;
    case kSetPath: {
      const char* path = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "path", &path)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, DirectorySize_SetPath(handle, path));
    }
    case kStart:
      return ApiGen_ReplyBoolean(reply, DirectorySize_Start(handle));
    case kStop:
      return ApiGen_ReplyBoolean(reply, DirectorySize_Stop(handle));
    default:
      return false;
  }
}
