// Path file-system operations: queries and single changes on the file or directory a path names,
// directory creation with missing parents.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform.h"

namespace {

bool PathOps_IsDirectoryFollowingLinks(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates the directory and, when it is missing, its parent first; path has no trailing separator.
bool PathOps_CreateDirectoryRecursive(const std::string& path, PlatformErrorCode* err) {
  if (path.empty()) return true;
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
  } else {
    const char* name = nullptr;
    Path_ParseFilenamePtr(path.c_str(), &name);
    size_t nameOffset = static_cast<size_t>(name - path.c_str());
    if (nameOffset > 0 && !PathOps_CreateDirectoryRecursive(path.substr(0, nameOffset - 1), err)) return false;
  }
  if (mkdir(path.c_str(), 0777) == 0) {
    *err = 0;
    return true;
  }
  PlatformErrorCode error = Platform_GetLastError();
  // Another thread or process may have made it between the status read and mkdir.
  if (Platform_ErrorAlreadyExists(error) && PathOps_IsDirectoryFollowingLinks(path)) {
    *err = 0;
    return true;
  }
  *err = error;
  if (!Platform_ErrorAlreadyExists(error)) {
    Log_Debug("Unable to create directory (%s) [LE: %d:%.8X]", path.c_str(), error, error);
  }
  return false;
}

}  // namespace

bool Path_CreateDirectory(const char* path, bool parentOfFile, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PlatformErrorCode localError = 0;
  if (err == nullptr) err = &localError;
  *err = 0;
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  if (parentOfFile) Path_RemoveFilename(resolved);
  Path_Fix(resolved, sizeof(resolved), kPathFixNoTrailingSeparator);
  return PathOps_CreateDirectoryRecursive(resolved, err);
}
