// The script class TWL.FileSystem: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the path module and answers under "returnValue".
#include "web/_path.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"

namespace {

constexpr char kClassName[] = "Path";
constexpr int32_t kTextResultSize = 8192;

// Hash values for the served methods. The file and directory methods share this class and
// dispatcher with the path methods.
enum PathMethodHash : uint32_t {
  kPathResolve = 0x31f5c758,
  kPathConvertToUrl = 0x498eae40,
  kPathConvertFromUrl = 0x5e9b09cf,
  kPathParseExtension = 0x4b8e3623,
  kPathParseName = 0x9c69d6b3,
  kPathParseNameWithoutExtension = 0x51af0934,
  kPathParseDirectory = 0x92414f8e,
  kPathFixSlash = 0xc05cda25,
  kPathCompare = 0xead94b39,
  kFileExists = 0x95883f2d,
  kFileGetSize = 0x7f39d91b,
  kFileCopy = 0x8fa083df,
  kFileErase = 0x33014eb3,
  kDirectoryCreate = 0x4c305d0c,
  kDirectoryErase = 0xcc2a2f3f,
  kDirectoryExists = 0x7179db47,
  kDirectoryIsEmpty = 0x42cacdf8,
  kSetGroup = 0x64e3f953,
  kGetFreeDiskSpace = 0xb4d59855,
  kGetCreationTime = 0xe6cc6031,
  kGetModifiedTime = 0xeb30fe54,
};

using Arguments = ApiGenArguments;

using PathToText = bool (*)(const char* path, char* out, int32_t size);
using PathTest = bool (*)(const char* path);
using PathTime = bool (*)(const char* path, double* time, PlatformErrorCode* err);

// Reads the text parameter given by name: "url" for ConvertFromUrl, "path" otherwise. convert
// fills a zero-filled buffer of kTextResultSize, and the answer is that text up to its first zero.
// convert's return value is not looked at. A missing parameter gets the string form of refusal.
bool TextOfPath(const Arguments& in, void* reply, const char* name, PathToText convert) {
  const char* path = nullptr;
  if (!in.Text(name, &path)) return ApiGen_ReplyStringRefused(reply);
  std::string text(kTextResultSize, '\0');
  convert(path, text.data(), kTextResultSize);
  return ApiGen_ReplyString(reply, text.c_str());
}

// Answers test's result for the path parameter; a missing path gets the boolean refusal.
bool TestOfPath(const Arguments& in, void* reply, PathTest test) {
  const char* path = nullptr;
  if (!in.Text("path", &path)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, test(path));
}

// time starts at 0 and the error output is passed as null. Only the time is answered, which is 0
// if read never sets it.
bool TimeOfPath(const Arguments& in, void* reply, PathTime read) {
  const char* path = nullptr;
  if (!in.Text("path", &path)) return ApiGen_ReplyNumberRefused(reply);
  double time = 0;
  read(path, &time, nullptr);
  return ApiGen_ReplyFloat64(reply, time);
}

// The operations that answer an error number (0 for none).
bool ErrorOfPath(const Arguments& in, void* reply, bool (*operation)(const char* path, PlatformErrorCode* err)) {
  // The operation's own return value is ignored and its error number is answered instead. error
  // starts at 0, so an operation that sets none answers 0.
  const char* path = nullptr;
  if (!in.Text("path", &path)) return ApiGen_ReplyNumberRefused(reply);
  PlatformErrorCode error = 0;
  operation(path, &error);
  return ApiGen_ReplyInt32(reply, static_cast<int32_t>(error));
}

// These adapters give Path_EraseFile, Path_CreateDirectory and Path_EraseDirectory the one-path
// signature that ErrorOfPath takes, fixing their extra argument at 1, false and 1.
bool EraseFileOnce(const char* path, PlatformErrorCode* err) { return Path_EraseFile(path, 1, err); }
bool CreateDirectoryWithParents(const char* path, PlatformErrorCode* err) {
  return Path_CreateDirectory(path, false, err);
}
bool EraseDirectoryOnce(const char* path, PlatformErrorCode* err) { return Path_EraseDirectory(path, 1, err); }

}  // namespace

// Arguments bundles the request, class name and method, so the helpers read parameters without
// repeating them. path is shared by the cases that read it here.
bool Path_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  const Arguments in{request, kClassName, method};
  const char* path = nullptr;
  switch (static_cast<uint32_t>(hash)) {
    case kPathResolve:
      return TextOfPath(in, reply, "path", Path_Resolve);
    case kPathConvertToUrl:
      return TextOfPath(in, reply, "path", Path_ConvertToURL);
    case kPathConvertFromUrl:
      return TextOfPath(in, reply, "url", Path_ConvertFromURL);
    case kPathParseExtension: {
      bool includeDot = false;
      // Both parameters must be read before anything is parsed; includeDot is passed through
      // unchanged.
      if (!in.Text("path", &path) || !in.Flag("includeDot", &includeDot)) return ApiGen_ReplyStringRefused(reply);
      std::string text(kTextResultSize, '\0');
      Path_ParseExtension(path, includeDot, text.data(), kTextResultSize);
      return ApiGen_ReplyString(reply, text.c_str());
    }
    case kPathParseName:
      return TextOfPath(in, reply, "path", Path_ParseFilename);
    case kPathParseNameWithoutExtension:
      return TextOfPath(in, reply, "path", Path_ParseFilenameWithoutExtension);
    case kPathParseDirectory:
      return TextOfPath(in, reply, "path", Path_ParseDirectory);
    case kPathFixSlash: {
      bool trailingSlash = false;
      if (!in.Text("path", &path) || !in.Flag("trailingSlash", &trailingSlash)) {
        return ApiGen_ReplyStringRefused(reply);
      }
      // The input is copied into a buffer of kTextResultSize padded with zeros, so Path_FixSlash
      // can change it in place, for example by adding a trailing slash. resize cuts a longer path
      // to the buffer's size.
      std::string copy(kTextResultSize, '\0');
      copy.assign(path);
      copy.resize(kTextResultSize, '\0');
      Path_FixSlash(copy.data(), kTextResultSize, trailingSlash);
      return ApiGen_ReplyString(reply, copy.c_str());
    }
    case kPathCompare: {
      const char* comparePath = nullptr;
      bool ignoreCase = false;
      if (!in.Text("path", &path) || !in.Text("comparePath", &comparePath) || !in.Flag("ignoreCase", &ignoreCase)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Path_Compare(path, comparePath, ignoreCase));
    }
    case kFileExists:
      return TestOfPath(in, reply, Path_Exists);
    case kFileGetSize: {
      // size starts at 0, and the unsigned size is answered as a signed 64-bit number.
      if (!in.Text("path", &path)) return ApiGen_ReplyNumberRefused(reply);
      uint64_t size = 0;
      Path_GetFileSize(path, &size);
      return ApiGen_ReplyInt64(reply, static_cast<int64_t>(size));
    }
    case kFileCopy: {
      const char* source = nullptr;
      const char* target = nullptr;
      bool failIfExists = false;
      if (!in.Text("sourceFilename", &source) || !in.Text("targetFilename", &target) ||
          !in.Flag("failIfExists", &failIfExists)) {
        return ApiGen_ReplyRefused(reply);
      }
      // Only whether the copy succeeded is answered; the three trailing arguments are left null.
      return ApiGen_ReplyBoolean(reply, Path_CopyFile(source, target, failIfExists, 1, nullptr, nullptr, nullptr));
    }
    // Erasing and creating answer an error number through ErrorOfPath, not a boolean.
    case kFileErase:
      return ErrorOfPath(in, reply, EraseFileOnce);
    case kDirectoryCreate:
      return ErrorOfPath(in, reply, CreateDirectoryWithParents);
    case kDirectoryErase:
      return ErrorOfPath(in, reply, EraseDirectoryOnce);
    case kDirectoryExists:
      return TestOfPath(in, reply, Path_DirectoryExists);
    case kDirectoryIsEmpty:
      return TestOfPath(in, reply, Path_IsDirectoryEmpty);
    case kSetGroup: {
      const char* type = nullptr;
      if (!in.Text("path", &path) || !in.Text("type", &type)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Path_SetGroup(path, type));
    }
    case kGetFreeDiskSpace: {
      if (!in.Text("path", &path)) return ApiGen_ReplyNumberRefused(reply);
      uint64_t bytes = 0;
      // bytes starts at 0 and is answered as a signed 64-bit number; the return value of
      // Platform_GetFreeDiskSpace is not looked at.
      Platform_GetFreeDiskSpace(path, &bytes);
      return ApiGen_ReplyInt64(reply, static_cast<int64_t>(bytes));
    }
    case kGetCreationTime:
      return TimeOfPath(in, reply, Path_GetCreationTime);
    case kGetModifiedTime:
      return TimeOfPath(in, reply, Path_GetModifiedTime);
    // An unknown hash answers false with no reply.
    default:
      return false;
  }
}
