// Shared by the files of the Path family: resolving, error codes and the retry pattern of the
// retrying operations, and the directory list's hold on its running search.
#pragma once

#include <errno.h>

#include <string>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/unittest.h"

namespace path_internal {

constexpr int32_t kRetryPauseMs = 1000;

// The resolved, normalised path without a trailing separator (with one when asked).
inline std::string Resolve(const char* path, bool trailingSeparator = false) {
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), trailingSeparator);
  return resolved;
}

inline void SetError(PlatformErrorCode* err, PlatformErrorCode value) {
  if (err != nullptr) *err = value;
}

// The error of the failure just seen; a failure that left errno clear still reports one.
inline PlatformErrorCode LastError() {
  PlatformErrorCode error = Platform_GetLastError();
  return error != 0 ? error : kPlatformErrnoBase + EIO;
}

// Pauses between two tries; the test hooks may shorten the pause and count it.
inline void RetryPause() { UnitTest_RetrySleep(kRetryPauseMs); }

// The name of a retrying operation with its paths, as its log lines show it: "EraseFile(path)".
inline std::string Subject(const char* operation, const char* path, const char* other = nullptr) {
  std::string subject = std::string(operation) + "(" + path;
  if (other != nullptr) subject = subject + ", " + other;
  return subject + ")";
}

// Tries until one try succeeds or attempts tries (at least 1) have failed, pausing between two
// tries. err receives the error of the last failed try, 0 after a success; the retry line names
// the zero-based try that failed.
template <typename Try>
bool Retry(const std::string& subject, int32_t attempts, PlatformErrorCode* err, Try tryOnce) {
  for (int32_t attempt = 0;; ++attempt) {
    if (tryOnce()) {
      SetError(err, 0);
      return true;
    }
    PlatformErrorCode error = LastError();
    SetError(err, error);
    if (attempt + 1 >= attempts) {
      Log_Debug("%s failed [LE: %d]", subject.c_str(), error);
      return false;
    }
    RetryPause();
    Log_Debug("Retrying %s [LE: %d Try: %d/%d]", subject.c_str(), error, attempt, attempts);
  }
}

}  // namespace path_internal

// The platform search a list is running (null when stopped); removals relative to the listed
// directory go through it.
void* DirectoryList_GetFindHandle(void* list);
