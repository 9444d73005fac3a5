// The script class TWL.HashFile: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the instance's file hasher and answers under "returnValue".
#include "web/_hashfile.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/hashfile.h"

namespace {

constexpr char kClassName[] = "HashFile";
constexpr int32_t kTextResultSize = 8192;

// kStart has the same value as kStart in the Pipe class.
enum HashFileMethodHash : uint32_t {
  kSetPath = 0x9ea53603,
  kGetPath = 0x0d348ede,
  kSetAlgorithm = 0x07ddd047,
  kStart = 0x9f79558f,
  kGetFileSize = 0x2167ceb2,
  kGetBytesLeft = 0xbf389ace,
  kGetDigest = 0xe55ba603,
};

}  // namespace

// Releases the hasher through HashFile_Release and always answers true.
bool HashFile_ReleaseInstance(void** hashfile) {
  HashFile_Release(hashfile);
  return true;
}

// The call answers false with no reply when the method cannot be read or its hash is unknown. The
// getters take no parameters and answer whatever the hasher leaves in their zeroed or null
// outputs.
bool HashFile_Invoke(void* hashfile, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kSetPath: {
      const char* path = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "path", &path)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, HashFile_SetPath(hashfile, path));
    }
    case kGetPath: {
      const char* path = nullptr;
      HashFile_GetPathPtr(hashfile, &path);
      return ApiGen_ReplyString(reply, path);
    }
    case kSetAlgorithm: {
      const char* algorithm = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "algorithm", &algorithm)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, HashFile_SetInterfaceInterop(hashfile, algorithm));
    }
    case kStart:
      return ApiGen_ReplyBoolean(reply, HashFile_Start(hashfile));
    case kGetFileSize: {
      int64_t size = 0;
      // size stays 0 if HashFile_GetFileSize does not set it.
      HashFile_GetFileSize(hashfile, &size);
      return ApiGen_ReplyInt64(reply, size);
    }
    case kGetBytesLeft: {
      int64_t bytes = 0;
      HashFile_GetBytesLeft(hashfile, &bytes);
      return ApiGen_ReplyInt64(reply, bytes);
    }
    case kGetDigest: {
      // The digest is written into a zero-filled buffer of kTextResultSize bytes. c_str ends the
      // answer at the first zero, so only the text the hasher wrote is sent.
      std::string digest(kTextResultSize, '\0');
      HashFile_GetString(hashfile, digest.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, digest.c_str());
    }
    default:
      return false;
  }
}
