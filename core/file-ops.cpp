// Path file-system operations: queries and single changes on the file or directory a path names,
// directory creation with missing parents, and the retrying erase, move and copy of single files.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/file-internal.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/time.h"
#include "core/unittest.h"

namespace {

// Path_FollowLink reads at most this many links; a chain still showing a link after that, such as
// two links naming each other, ends in failure with an empty result.
constexpr int32_t kFollowLinkLimit = 25;

// Local names for the shared helpers; resolving expands a leading '~' and normalises, then drops
// the trailing separator unless trailingSeparator asks for one.
std::string PathOps_Resolve(const char* path, bool trailingSeparator = false) {
  return path_internal::Resolve(path, trailingSeparator);
}
void PathOps_SetError(PlatformErrorCode* err, PlatformErrorCode value) { path_internal::SetError(err, value); }
PlatformErrorCode PathOps_LastError() { return path_internal::LastError(); }

// Creates the directory and, when it is missing, its parent first; path has no trailing separator.
bool PathOps_CreateDirectoryRecursive(const std::string& path, PlatformErrorCode* err) {
  // An empty path means the recursion climbed past the root of an absolute path, as "/a" has the
  // parent "", so there is nothing left to make.
  if (path.empty()) return true;
  struct stat status;
  // An existing entry that is not a directory skips the parent step and goes straight to the
  // creation, whose error is then returned.
  if (Platform_Stat(path.c_str(), &status)) {
    if (S_ISDIR(status.st_mode)) return true;
  } else {
    // The parent is the text before the last separator: for "/a/b" the name starts at offset 3 and
    // substr(0, 2) gives "/a", which in turn recurses to "". A bare name such as "b" has offset 0,
    // so no parent is made.
    const char* name = nullptr;
    Path_ParseFilenamePtr(path.c_str(), &name);
    size_t nameOffset = static_cast<size_t>(name - path.c_str());
    if (nameOffset > 0 && !PathOps_CreateDirectoryRecursive(path.substr(0, nameOffset - 1), err)) return false;
  }
  // err must be non-null here; Path_CreateDirectory passes a local code when its own caller gave
  // none.
  if (Platform_CreateDirectory(path.c_str())) {
    *err = 0;
    return true;
  }
  PlatformErrorCode error = PathOps_LastError();
  // Another thread or process may have made it between the status read and the creation.
  if (Platform_ErrorAlreadyExists(error) && Path_DirectoryExists(path.c_str())) {
    *err = 0;
    return true;
  }
  *err = error;
  // An already-exists error with no directory behind it, such as a file in the way, is returned
  // without a log line.
  if (!Platform_ErrorAlreadyExists(error)) {
    Log_Debug("Unable to create directory (%s) [LE: %d:%.8X]", path.c_str(), error, error);
  }
  return false;
}

std::string PathOps_Subject(const char* operation, const char* path, const char* other = nullptr) {
  return path_internal::Subject(operation, path, other);
}

template <typename Try>
bool PathOps_Retry(const std::string& subject, int32_t attempts, PlatformErrorCode* err, Try tryOnce) {
  return path_internal::Retry(subject, attempts, err, tryOnce);
}

// Reads the attributes of the text as given, without resolving; a path whose attributes cannot be
// read counts as not a link.
bool PathOps_IsLinkText(const char* path) {
  int32_t attributes = 0;
  return Platform_GetFileAttributes(nullptr, path, &attributes) && (attributes & kFileAttributeSymLink) != 0;
}

// Link text is absolute when it starts with a separator or with a letter and ':'; any other text
// is taken relative to the link's own directory. text[1] is read only after text[0] proved to be a
// letter, so a one-letter text stops at its terminator.
bool PathOps_IsAbsoluteLinkText(const char* text) {
  if (text[0] == '/' || text[0] == '\\') return true;
  return ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) && text[1] == ':';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------

bool Path_Stat(const char* path, bool followLinks, struct stat* record) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(record);
  // followLinks picks stat or lstat: without it a symbolic link is described itself, not its
  // target.
  std::string resolved = PathOps_Resolve(path);
  return followLinks ? Platform_Stat(resolved.c_str(), record) : Platform_LStat(resolved.c_str(), record);
}

bool Path_Exists(const char* path) {
  Debug_CheckPointer(path);
  return Platform_FileExists(PathOps_Resolve(path).c_str());
}

bool Path_IsDirectory(const char* path) {
  // Uses lstat, so a link to a directory is not a directory here; Path_DirectoryExists below
  // follows links and says yes for it.
  struct stat status;
  return Path_Stat(path, false, &status) && S_ISDIR(status.st_mode);
}

bool Path_DirectoryExists(const char* path) {
  struct stat status;
  return Path_Stat(path, true, &status) && S_ISDIR(status.st_mode);
}

bool Path_IsSymLink(const char* path) {
  Debug_CheckPointer(path);
  return PathOps_IsLinkText(PathOps_Resolve(path).c_str());
}

bool Path_ReadLink(const char* path, char* buffer, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  return Platform_GetSymLink(PathOps_Resolve(path).c_str(), buffer, size);
}

bool Path_FollowLink(const char* path, char* out, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  // The path is normalised but not resolved, so '~' is not expanded and backslashes stay. Work is
  // limited to kPathMaxSize, the size of the local buffers, even when the caller's buffer is
  // larger.
  int32_t workingSize = size < kPathMaxSize ? size : kPathMaxSize;
  char current[kPathMaxSize];
  String_CopyLength(current, path, workingSize);
  Path_Fix(current, workingSize, kPathFixNoTrailingSeparator | kPathFixKeepBackslashes);
  // Each round replaces the text with an absolute link text or appends a relative one to the
  // link's directory: "/a/l" holding "../b" becomes "/a/../b", then "/b". The first text not seen
  // as a link is returned; its existence is not checked.
  for (int32_t reads = 0; PathOps_IsLinkText(current); ++reads) {
    char text[kPathMaxSize];
    // Reaching the limit or failing to read a link empties out before failing.
    if (reads == kFollowLinkLimit || !Platform_GetSymLink(current, text, sizeof(text))) {
      out[0] = 0;
      return false;
    }
    if (PathOps_IsAbsoluteLinkText(text)) {
      String_CopyLength(current, text, workingSize);
    } else {
      Path_RemoveFilename(current);
      String_CatLength(current, text, workingSize);
    }
    Path_Fix(current, workingSize, kPathFixNoTrailingSeparator | kPathFixKeepBackslashes);
  }
  String_CopyLength(out, current, size);
  return true;
}

bool Path_GetFileSize(const char* path, uint64_t* size) {
  Debug_CheckPointer(size);
  *size = 0;
  struct stat status;
  // lstat, so a link reports its own size, not its target's; failure leaves the size at 0.
  if (!Path_Stat(path, false, &status)) return false;
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

namespace {

bool PathOps_GetTime(const char* path, bool creation, double* time, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(time);
  *time = 0;
  PathOps_SetError(err, 0);
  std::string resolved = PathOps_Resolve(path);
  struct tm broken = {};
  // Creation fills the fourth argument of Platform_GetFileTime, modification the sixth; a failed
  // read or a failed conversion both end below with time 0.
  bool done = creation ? Platform_GetFileTime(resolved.c_str(), nullptr, nullptr, &broken, nullptr, nullptr)
                       : Platform_GetFileTime(resolved.c_str(), nullptr, nullptr, nullptr, nullptr, &broken);
  if (done && Time_ConvertTmToEncoded(&broken, time)) return true;
  PlatformErrorCode error = PathOps_LastError();
  *time = 0;
  PathOps_SetError(err, error);
  // The log shows the caller's text, not the resolved one.
  Log_Debug(creation ? "GetCreationTime(%s) failed [LE: %d]" : "GetModifiedTime(%s) failed [LE: %d]", path, error);
  return false;
}

}  // namespace

bool Path_GetCreationTime(const char* path, double* time, PlatformErrorCode* err) {
  return PathOps_GetTime(path, true, time, err);
}

bool Path_GetModifiedTime(const char* path, double* time, PlatformErrorCode* err) {
  return PathOps_GetTime(path, false, time, err);
}

bool Path_GetMode(const char* path, int32_t* mode, PlatformErrorCode* err) {
  Debug_CheckPointer(mode);
  *mode = 0;
  PathOps_SetError(err, 0);
  struct stat status;
  if (Path_Stat(path, false, &status)) {
    *mode = static_cast<int32_t>(status.st_mode & 0xFFFF);
    return true;
  }
  PlatformErrorCode error = PathOps_LastError();
  PathOps_SetError(err, error);
  Log_Debug("GetMode(%s) failed [LE: %d]", path, error);
  return false;
}

bool Path_GetAttributes(const char* path, int32_t* flags, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(flags);
  PathOps_SetError(err, 0);
  if (Platform_GetFileAttributes(nullptr, PathOps_Resolve(path).c_str(), flags)) return true;
  PlatformErrorCode error = PathOps_LastError();
  *flags = 0;
  // Unlike the other queries this one logs only when the caller takes no error code, so a caller
  // that handles err gets a quiet failure.
  if (err != nullptr) {
    *err = error;
  } else {
    Log_Debug("GetAttributes(%s) failed [LE: %d]", path, error);
  }
  return false;
}

bool Path_HasChanged(const struct stat* record, const struct stat* other) {
  Debug_CheckPointer(record);
  Debug_CheckPointer(other);
  // Only whole seconds of ctime and mtime are compared, so two changes within one second look
  // alike; access time is left out, so reading the file is no change.
  return record->st_gid != other->st_gid || record->st_ctim.tv_sec != other->st_ctim.tv_sec ||
         record->st_dev != other->st_dev || record->st_ino != other->st_ino || record->st_mode != other->st_mode ||
         record->st_mtim.tv_sec != other->st_mtim.tv_sec || record->st_nlink != other->st_nlink ||
         record->st_rdev != other->st_rdev || record->st_size != other->st_size || record->st_uid != other->st_uid;
}

bool Path_ResetChanged(struct stat* record) {
  Debug_CheckPointer(record);
  // A zeroed record differs from any record that has a compared field set, so the next comparison
  // with one reports a change; the result is always true.
  memset(record, 0, sizeof(*record));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------------------------

bool Path_SetModifiedTime(const char* path, double time, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PathOps_SetError(err, 0);
  std::string resolved = PathOps_Resolve(path);
  struct tm broken = {};
  // Existence is checked first so a missing file fails without a set attempt; a failure at any of
  // the three steps reports the last platform error, or EIO when that is clear.
  if (Platform_FileExists(resolved.c_str()) && Time_ConvertEncodedToTm(&broken, time) &&
      Platform_SetFileTime(resolved.c_str(), nullptr, nullptr, nullptr, nullptr, &broken)) {
    return true;
  }
  PlatformErrorCode error = PathOps_LastError();
  PathOps_SetError(err, error);
  Log_Debug("SetModifiedTime(%s) failed [LE: %d]", path, error);
  return false;
}

bool Path_SetMode(const char* path, int32_t mode, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PathOps_SetError(err, 0);
  std::string resolved = PathOps_Resolve(path);
  // Same pattern as SetModifiedTime; mode is passed on as given once the file is found.
  if (Platform_FileExists(resolved.c_str()) && Platform_ChangeMode(nullptr, resolved.c_str(), mode)) return true;
  PlatformErrorCode error = PathOps_LastError();
  PathOps_SetError(err, error);
  Log_Debug("SetMode(%s) failed [LE: %d]", path, error);
  return false;
}

bool Path_SetGroup(const char* path, const char* name) {
  Debug_CheckPointer(path);
  return Platform_SetFileGroup(PathOps_Resolve(path).c_str(), name);
}

bool Path_SetAttributes(const char* path, int32_t flags, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PathOps_SetError(err, 0);
  if (Platform_SetFileAttributes(nullptr, PathOps_Resolve(path).c_str(), flags)) return true;
  PlatformErrorCode error = PathOps_LastError();
  PathOps_SetError(err, error);
  Log_Debug("SetAttributes(%s) failed [LE: %d]", path, error);
  return false;
}

bool Path_EnsureWritable(const char* path) {
  Debug_CheckPointer(path);
  // Each change below is read back and checked, so a setter that reports success without effect
  // still makes this fail.
  if (!Platform_EnsurePathMutable(PathOps_Resolve(path).c_str())) return false;
  int32_t mode = 0;
  if (!Path_GetMode(path, &mode, nullptr)) return false;
  if ((mode & S_IWUSR) == 0) {
    // Adds the owner write bit while keeping the permission bits and dropping the type bits:
    // st_mode 0100444 gives 0444 | 0200 = 0644.
    if (!Path_SetMode(path, (mode & 07777) | S_IWUSR, nullptr) || !Path_GetMode(path, &mode, nullptr) ||
        (mode & S_IWUSR) == 0) {
      return false;
    }
  }
  int32_t attributes = 0;
  if (!Path_GetAttributes(path, &attributes, nullptr)) return false;
  // Directories return here whatever their read-only attribute; for files a set read-only
  // attribute is cleared and checked.
  if (Path_IsDirectory(path) || (attributes & kFileAttributeReadOnly) == 0) return true;
  return Path_SetAttributes(path, attributes & ~kFileAttributeReadOnly, nullptr) &&
         Path_GetAttributes(path, &attributes, nullptr) && (attributes & kFileAttributeReadOnly) == 0;
}

bool Path_CreateSymLink(const char* path, const char* target, bool isDirectory) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(target);
  return Platform_CreateSymLink(PathOps_Resolve(path).c_str(), target, isDirectory);
}

bool Path_CreateDirectory(const char* path, bool parentOfFile, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PlatformErrorCode localError = 0;
  // A local code lets the recursion write its error unconditionally.
  if (err == nullptr) err = &localError;
  *err = 0;
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  // parentOfFile cuts the name so the file's directory is made: "/a/b/f.txt" becomes "/a/b/", and
  // the Path_Fix call drops the separator the recursion must not see.
  if (parentOfFile) Path_RemoveFilename(resolved);
  Path_Fix(resolved, sizeof(resolved), kPathFixNoTrailingSeparator);
  return PathOps_CreateDirectoryRecursive(resolved, err);
}

// ---------------------------------------------------------------------------------------------
// Retrying operations
// ---------------------------------------------------------------------------------------------

bool Path_EraseFile(const char* path, int32_t attempts, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  PathOps_SetError(err, 0);
  // A missing file counts as erased, with err 0; a directory is refused without a try.
  if (!Path_Exists(path)) return true;
  if (Path_IsDirectory(path)) {
    Log_Debug("Unable to erase path that is not a file (%s)", path);
    return false;
  }
  std::string subject = PathOps_Subject("EraseFile", path);
  // Retry would still make one try for 0 or less, since it checks the count only after a failure,
  // so this check is what keeps such a call from deleting; err stays 0.
  if (attempts <= 0) {
    Log_Debug("%s failed [LE: %d]", subject.c_str(), 0);
    return false;
  }
  std::string resolved = PathOps_Resolve(path);
  return PathOps_Retry(subject, attempts, err, [&resolved] {
    // Preparing may fail where deleting still works (a file in a writable directory); the
    // deletion's own error is the one reported.
    Path_EnsureWritable(resolved.c_str());
    return Platform_DeleteFile(nullptr, resolved.c_str());
  });
}

bool Path_MoveFile(const char* source, const char* target, bool eraseExisting, int32_t attempts,
                   PlatformErrorCode* err, void* user, PathProgressCallback progress) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(target);
  PathOps_SetError(err, 0);
  // A missing source reports whatever error the existence check left, or EIO when none.
  if (!Path_Exists(source)) {
    PathOps_SetError(err, PathOps_LastError());
    Log_Debug("MoveFile(%s, %s) source does not exist", source, target);
    return false;
  }
  PlatformErrorCode directoryError = 0;
  // The target's directory is made before anything else, even when attempts later turns out to be
  // 0.
  if (!Path_CreateDirectory(target, true, &directoryError)) {
    PathOps_SetError(err, directoryError);
    Log_Debug("MoveFile(%s, %s) unable to create destination directory [LE: %d]", source, target, directoryError);
    return false;
  }
  // Replace-existing is added only when eraseExisting is set; the other two flags go with every
  // move.
  int32_t flags = kPlatformMoveCopyAllowed | kPlatformMoveWriteThrough;
  if (eraseExisting) {
    // A directory in the way is refused as erasing would refuse it; a file is replaced by the
    // move itself, so the old one is never gone before the new one is in place.
    if (Path_IsDirectory(target)) return Path_EraseFile(target, attempts, err);
    flags |= kPlatformMoveReplaceExisting;
  }
  std::string resolvedSource = PathOps_Resolve(source);
  std::string resolvedTarget = PathOps_Resolve(target);
  std::string subject = PathOps_Subject("MoveFile", source, target);
  if (attempts <= 0) {
    Log_Debug("%s failed [LE: %d]", subject.c_str(), 0);
    return false;
  }
  return PathOps_Retry(subject, attempts, err, [&] {
    return Platform_MoveFileWithProgress(resolvedSource.c_str(), resolvedTarget.c_str(), flags, user, progress);
  });
}

bool Path_RenameFile(const char* source, const char* target, int32_t attempts, PlatformErrorCode* err) {
  // err is required here, unlike MoveFile; the rename always replaces an existing file and reports
  // no progress.
  Debug_CheckPointer(err);
  return Path_MoveFile(source, target, true, attempts, err, nullptr, nullptr);
}

bool Path_CopyFile(const char* source, const char* target, bool failIfExists, int32_t attempts,
                   PlatformErrorCode* err, void* user, PathProgressCallback progress) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(target);
  // Only a debug check guards attempts; elsewhere Retry still makes one try for 0 or less. No
  // source existence check is made, so a missing source fails inside the copy and is retried.
  Debug_Assert(attempts > 0, "Number of attempts must be at least 1");
  PathOps_SetError(err, 0);
  PlatformErrorCode directoryError = 0;
  if (!Path_CreateDirectory(target, true, &directoryError)) {
    PathOps_SetError(err, directoryError);
    Log_Debug("CopyFile(%s, %s) unable to create destination directory [LE: %d]", source, target, directoryError);
    return false;
  }
  std::string resolvedSource = PathOps_Resolve(source);
  std::string resolvedTarget = PathOps_Resolve(target);
  return PathOps_Retry(PathOps_Subject("CopyFile", source, target), attempts, err, [&] {
    return Platform_CopyFileWithProgress(resolvedSource.c_str(), resolvedTarget.c_str(), failIfExists, user,
                                         progress);
  });
}

bool Path_MoveDirectory(const char* source, const char* target) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(target);
  // Both paths keep a trailing separator. One try only, with no retry and no parent directory
  // creation, unlike the file operations.
  std::string resolvedSource = PathOps_Resolve(source, true);
  std::string resolvedTarget = PathOps_Resolve(target, true);
  if (Platform_MoveFile(nullptr, resolvedSource.c_str(), resolvedTarget.c_str(), kPlatformMoveCopyAllowed)) {
    return true;
  }
  Log_Debug("MoveDirectory(%s, %s) failed [LE: %d]", source, target, PathOps_LastError());
  return false;
}
