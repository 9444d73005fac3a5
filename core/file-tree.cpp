// Path operations on whole directory trees and on the contents of two files: emptiness, the
// disk space of a tree, erasing with retries, copying with modes, times and links, and a byte
// for byte comparison with progress. The tree operations walk with the directory list.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file-internal.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

constexpr int32_t kCompareBlockSize = 128 * 1024;
constexpr int32_t kCopyLinkTextSize = 1024;

// A directory list in memory of its own, ended with the scope.
class ScopedList {
 public:
  ScopedList() : memory_(new (std::align_val_t(kDirectoryListStackAlign)) uint8_t[kDirectoryListStackSize]) {
    DirectoryList_Stack(memory_);
  }
  ~ScopedList() {
    DirectoryList_Unstack(memory_);
    ::operator delete[](memory_, std::align_val_t(kDirectoryListStackAlign));
  }
  ScopedList(const ScopedList&) = delete;
  ScopedList& operator=(const ScopedList&) = delete;
  void* get() const { return memory_; }

 private:
  uint8_t* memory_;
};

bool IsCancelled(volatile int32_t* cancel) { return cancel != nullptr && Platform_CAS(cancel, 0, 0) != 0; }

// ---------------------------------------------------------------------------------------------
// Erase
// ---------------------------------------------------------------------------------------------

struct EraseContext {
  int32_t attempts;
  PlatformErrorCode error;
};

// Removes one empty directory by its path (the root of an erase), with retries.
bool Path_EraseDirectoryInt(const char* path, int32_t attempts, PlatformErrorCode* err) {
  std::string subject = path_internal::Subject("ErasePath", path);
  if (attempts <= 0) {
    Log_Debug("%s failed [LE: %d]", subject.c_str(), 0);
    path_internal::SetError(err, 0);
    return false;
  }
  return path_internal::Retry(subject, attempts, err, [path] {
    Path_EnsureWritable(path);
    return Platform_RemoveDirectory(path);
  });
}

// Removes the entry the list is on, relative to the directory the list enumerates: a link in the
// place of a directory is never followed, and a link is removed as a link. An entry already gone
// counts as removed. The log lines name the entry by path, as the path operations do.
bool RemoveListedEntry(void* list, const char* path, int32_t attempts, PlatformErrorCode* err) {
  bool isDirectory = DirectoryList_IsDirectory(list);
  char name[kPathMaxSize];
  DirectoryList_GetName(list, name, sizeof(name));
  std::string subject = path_internal::Subject(isDirectory ? "ErasePath" : "EraseFile", path);
  if (attempts <= 0) {
    Log_Debug("%s failed [LE: %d]", subject.c_str(), 0);
    path_internal::SetError(err, 0);
    return false;
  }
  void* search = DirectoryList_GetFindHandle(list);
  return path_internal::Retry(subject, attempts, err, [search, &name, isDirectory] {
    return Platform_FindRemoveEntry(search, name, isDirectory) || errno == ENOENT;
  });
}

bool Path_EraseDirectoryWalkCallback(void* list, void* user, int32_t, const char* path) {
  auto* context = static_cast<EraseContext*>(user);
  PlatformErrorCode error = 0;
  if (RemoveListedEntry(list, path, context->attempts, &error)) return true;
  context->error = error;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------------------------

// A copied directory whose mode and times are applied once everything inside it is in place.
struct PendingDirectory {
  std::string target;
  int32_t mode;
  int32_t attributes;
  struct timespec modified;
};

struct CopyContext {
  std::string source;  // resolved, with a trailing separator
  std::string target;  // resolved, with a trailing separator
  PlatformErrorCode error = 0;
  bool overwrite = false;
  bool subdirectories = false;
  // A directory callback's false only skips that directory in the walk: a failure there is kept
  // here so the copy does not report a tree it left out as copied.
  bool failed = false;
  PlatformErrorCode failure = 0;  // the error of the last failed entry
  std::vector<PendingDirectory> directories;
};

bool CopyFailed(CopyContext* context) {
  context->error = path_internal::LastError();
  context->failed = true;
  context->failure = context->error;
  return false;
}

// A symbolic link in the target where the source has a directory would lead the copy out of the
// target tree: with overwrite the link itself gives way to a directory, without it the subtree is
// left out (true: go on into the target directory).
bool TargetDirectoryInTree(CopyContext* context, std::string target) {
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (!Path_IsSymLink(target.c_str())) return true;
  if (!context->overwrite) {
    Log_Debug("CopyDirectory left out (%s): the target is a symbolic link", target.c_str());
    return false;
  }
  if (!Platform_DeleteFile(nullptr, target.c_str())) return CopyFailed(context);
  return true;
}

// Creates the target directory and remembers what to apply to it at the end.
bool CopyDirectoryEntry(CopyContext* context, const std::string& source, const std::string& target,
                        const struct stat& status, bool isRoot) {
  int32_t attributes = 0;
  if (!Path_GetAttributes(source.c_str(), &attributes, &context->error)) return false;
  // The root may arrive under another name: its hidden bit belongs to the name.
  if (isRoot) attributes &= ~kFileAttributeHidden;
  if (!Path_CreateDirectory(target.c_str(), false, &context->error)) return false;
  context->directories.push_back(
      {target, static_cast<int32_t>(status.st_mode & 0xFFFF), attributes, status.st_mtim});
  return true;
}

bool ApplyDirectory(CopyContext* context, const PendingDirectory& directory) {
  const char* target = directory.target.c_str();
  if (!Path_EnsureWritable(target)) return CopyFailed(context);
  if (!Platform_SetModifiedTimeExact(target, &directory.modified, true)) {
    context->error = path_internal::LastError();
    Log_Debug("SetModifiedTime(%s) failed [LE: %d]", target, context->error);
    return false;
  }
  if (!Path_SetMode(target, directory.mode, &context->error)) return false;
  return Path_SetAttributes(target, directory.attributes, &context->error);
}

// A link is made again with the same text; it keeps its own time, and its target is not touched.
bool CopyLinkEntry(CopyContext* context, const char* source, const std::string& target, bool exists,
                   const struct stat& status) {
  char text[kCopyLinkTextSize];
  if (!Path_ReadLink(source, text, sizeof(text))) return CopyFailed(context);
  // With overwrite the old entry gives way (a directory stays: a link cannot replace it).
  if (exists && !Path_IsDirectory(target.c_str()) && !Platform_DeleteFile(nullptr, target.c_str())) {
    return CopyFailed(context);
  }
  // Its own status (not its target's) says it is no directory.
  if (!Platform_CreateSymLink(target.c_str(), text, false)) return CopyFailed(context);
  if (!Platform_SetModifiedTimeExact(target.c_str(), &status.st_mtim, false)) return CopyFailed(context);
  return true;
}

bool Path_CopyDirectoryWalk(void*, void* user, int32_t depth, const char* path) {
  auto* context = static_cast<CopyContext*>(user);
  if (depth > 0 && !context->subdirectories) return true;
  struct stat status;
  if (!Path_Stat(path, false, &status)) return CopyFailed(context);
  bool isDirectory = S_ISDIR(status.st_mode);
  std::string target = context->target + (path + std::min(strlen(path), context->source.size()));
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (isDirectory) target.push_back('/');
  if (isDirectory && context->subdirectories && !TargetDirectoryInTree(context, target)) return false;
  bool exists = Path_Exists(target.c_str());
  if (exists) {
    if (!context->overwrite) return true;
    if (!Path_EnsureWritable(target.c_str())) return CopyFailed(context);
  }
  if (S_ISLNK(status.st_mode)) return CopyLinkEntry(context, path, target, exists, status);
  if (isDirectory) {
    if (!context->subdirectories) return true;
    if (CopyDirectoryEntry(context, path, target, status, false)) return true;
    context->failed = true;
    context->failure = context->error;
    return false;
  }
  // One try of the single-file copy (its parent is in place already). The platform copy carries
  // the data, the mode and the times to the nanosecond; a target found missing is created
  // exclusively, so one made meanwhile by someone else is not overwritten.
  // A single try never pauses, so the retry wrapper is not needed; the log line of a failure is
  // the same, and its subject text is only formatted then (not once for every file copied).
  if (Platform_CopyFileWithProgress(path, target.c_str(), !exists, nullptr, nullptr)) {
    context->error = 0;
    return true;
  }
  context->error = path_internal::LastError();
  Log_Debug("%s failed [LE: %d]", path_internal::Subject("CopyFile", path, target.c_str()).c_str(), context->error);
  context->failure = context->error;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------

bool Path_IsDirectoryEmpty(const char* path) {
  Debug_CheckPointer(path);
  std::string resolved = path_internal::Resolve(path, true);
  ScopedList list;
  if (!DirectoryList_Start(list.get(), false, resolved.c_str())) return true;
  do {
    if (!DirectoryList_IsDots(list.get())) return false;
  } while (DirectoryList_GetNext(list.get()));
  return true;
}

bool Path_GetDirectorySize(const char* directory, volatile int32_t* cancel, uint64_t* total) {
  Debug_CheckPointer(directory);
  Debug_CheckPointer(total);
  *total = 0;
  if (IsCancelled(cancel)) return false;
  ScopedList list;
  if (!DirectoryList_Start(list.get(), false, directory)) return false;
  std::string base = path_internal::Resolve(directory, true);
  uint64_t sum = 0;
  bool cancelled = false;
  do {
    if (DirectoryList_IsDots(list.get())) continue;
    if (DirectoryList_IsDirectory(list.get())) {
      char name[kPathMaxSize];
      DirectoryList_GetName(list.get(), name, sizeof(name));
      uint64_t inner = 0;
      Path_GetDirectorySize((base + name + "/").c_str(), cancel, &inner);
      sum += inner;
    } else {
      uint64_t allocated = 0;
      DirectoryList_GetAllocatedSize(list.get(), &allocated);
      sum += allocated;
    }
    // Read after directories too, so a count cancelled inside one is never reported complete.
    if (IsCancelled(cancel)) {
      cancelled = true;
      break;
    }
  } while (DirectoryList_GetNext(list.get()));
  *total = sum;
  return !cancelled;
}

bool Path_EraseDirectory(const char* path, int32_t attempts, PlatformErrorCode* err) {
  Debug_CheckPointer(path);
  path_internal::SetError(err, 0);
  int32_t attributes = 0;
  PlatformErrorCode error = 0;
  if (!Path_GetAttributes(path, &attributes, &error)) {
    path_internal::SetError(err, error);
    return Platform_ErrorMissing(error);
  }
  // A root that is a link goes as a link: what it points to is not part of the tree.
  if ((attributes & kFileAttributeSymLink) != 0) return Path_EraseFile(path, attempts, err);
  EraseContext context = {attempts, 0};
  ScopedList list;
  DirectoryList_SetWalkOrder(list.get(), kDirectoryListWalkContentsFirst);
  DirectoryList_SetWalkFlags(list.get(), kDirectoryListWalkFiles | kDirectoryListWalkDirectories);
  DirectoryList_SetWalkCallback(list.get(), &context, Path_EraseDirectoryWalkCallback);
  if (!DirectoryList_Walk(list.get(), path, nullptr)) {
    path_internal::SetError(err, context.error);
    return false;
  }
  return Path_EraseDirectoryInt(path, attempts, err);
}

bool Path_CopyDirectory(const char* source, const char* target, bool overwrite, bool subdirectories) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(target);
  CopyContext context;
  context.source = path_internal::Resolve(source, true);
  context.target = path_internal::Resolve(target, true);
  context.overwrite = overwrite;
  context.subdirectories = subdirectories;
  // The root is a directory of the tree like any other: made first (an empty tree copies too),
  // given its mode and times last.
  struct stat rootStatus;
  // A source that is no directory has no tree to copy: that is a failure, not an empty copy.
  if (!Path_Stat(context.source.c_str(), false, &rootStatus)) return false;
  if (!S_ISDIR(rootStatus.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  {
    bool exists = Path_Exists(context.target.c_str());
    if (exists && overwrite && !Path_EnsureWritable(context.target.c_str())) return false;
    if ((!exists || overwrite) &&
        !CopyDirectoryEntry(&context, context.source, context.target, rootStatus, true)) {
      return false;
    }
  }
  ScopedList list;
  DirectoryList_SetWalkCallback(list.get(), &context, Path_CopyDirectoryWalk);
  if (!subdirectories) DirectoryList_SetMaxDepth(list.get(), 0);
  bool result = DirectoryList_Walk(list.get(), context.source.c_str(), "*");
  // Innermost first: a read-only directory is closed only after everything inside it is in place.
  for (auto directory = context.directories.rbegin(); directory != context.directories.rend(); ++directory) {
    if (!ApplyDirectory(&context, *directory)) {
      result = false;
      context.failure = context.error;
    }
  }
  if (context.failed) result = false;
  // Callers read the failure as the platform's last error.
  if (!result && context.failure > kPlatformErrnoBase) errno = context.failure - kPlatformErrnoBase;
  return result;
}

bool Path_CompareFiles(const char* source, const char* target, PlatformErrorCode* err, void* user,
                       PathProgressCallback progress) {
  Debug_CheckPointer(source);
  Debug_CheckPointer(target);
  path_internal::SetError(err, 0);
  char sourcePath[kPathMaxSize];
  char targetPath[kPathMaxSize];
  Path_Resolve(source, sourcePath, sizeof(sourcePath));
  Path_Resolve(target, targetPath, sizeof(targetPath));
  void* sourceFile = nullptr;
  void* targetFile = nullptr;
  File_Create(&sourceFile);
  File_Create(&targetFile);
  core::ScopedCoreHandle releaseSource(sourceFile);
  core::ScopedCoreHandle releaseTarget(targetFile);
  if (!File_Open(sourceFile, sourcePath, FILE_SHAREREAD)) {
    int32_t error = File_GetLastError(sourceFile);
    Log_Debug("CompareFiles(%s, %s) unable to open source file [LE: %d]", source, target, error);
    path_internal::SetError(err, error);
    return false;
  }
  if (!File_Open(targetFile, targetPath, FILE_SHAREREAD)) {
    int32_t error = File_GetLastError(targetFile);
    Log_Debug("CompareFiles(%s, %s) unable to open target file [LE: %d]", source, target, error);
    path_internal::SetError(err, error);
    File_Close(sourceFile);
    return false;
  }
  int64_t sourceSize = 0;
  int64_t targetSize = 0;
  File_GetFilesizeBytes(sourceFile, &sourceSize);
  File_GetFilesizeBytes(targetFile, &targetSize);
  bool result = sourceSize == targetSize;
  std::vector<char> sourceBlock(result ? kCompareBlockSize : 0);
  std::vector<char> targetBlock(result ? kCompareBlockSize : 0);
  uint64_t done = 0;
  while (result) {
    int32_t sourceGot = 0;
    int32_t targetGot = 0;
    bool sourceRead = File_Read(sourceFile, sourceBlock.data(), kCompareBlockSize, &sourceGot);
    if (!sourceRead && File_GetLastError(sourceFile) != 0) {
      int32_t error = File_GetLastError(sourceFile);
      Log_Debug("CompareFiles(%s, %s) unable to read source file [LE: %d]", source, target, error);
      path_internal::SetError(err, error);
      result = false;
      break;
    }
    bool targetRead = File_Read(targetFile, targetBlock.data(), kCompareBlockSize, &targetGot);
    if (!targetRead && File_GetLastError(targetFile) != 0) {
      int32_t error = File_GetLastError(targetFile);
      Log_Debug("CompareFiles(%s, %s) unable to read target file [LE: %d]", source, target, error);
      path_internal::SetError(err, error);
      result = false;
      break;
    }
    if (sourceGot == 0 || targetGot == 0) {
      result = sourceGot == targetGot;
      break;
    }
    int32_t compared = std::min(sourceGot, targetGot);
    // The next pass starts right after the compared part in both files.
    if (sourceGot > compared) File_Seek(sourceFile, compared - sourceGot, kStreamSeekCurrent);
    if (targetGot > compared) File_Seek(targetFile, compared - targetGot, kStreamSeekCurrent);
    bool equal = memcmp(sourceBlock.data(), targetBlock.data(), static_cast<size_t>(compared)) == 0;
    done += static_cast<uint64_t>(compared);
    // A comparison stopped half-way has not shown the files equal, whatever the blocks so far.
    if (progress != nullptr && !progress(user, done, static_cast<uint64_t>(sourceSize))) {
      path_internal::SetError(err, kPlatformErrnoBase + ECANCELED);
      result = false;
      break;
    }
    if (!equal) result = false;
  }
  File_Close(sourceFile);
  File_Close(targetFile);
  return result;
}
