// File-system primitives of the Linux platform layer, under the file, path, directory-list and
// asynchronous-file modules. Every path is resolved ('~', separators) before it reaches the system.
#include "core/linux/platform-fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/appbundle.h"
#include "core/core.h"
#include "core/file.h"
#include "core/str.h"
#include "core/time.h"

namespace {

// Data moves in pieces of this size, so progress is reported and cancelling is honoured often.
constexpr size_t kCopyChunkBytes = 8 * 1024 * 1024;
// Size of the read/write buffer used once the kernel copy is given up; it is allocated at most
// once per copy, and only if that fallback happens.
constexpr size_t kCopyBufferBytes = 1024 * 1024;
// Platform_Lock calls fcntl up to this many times with no pause between tries, and stops at the
// first call that does not return -1.
constexpr int32_t kLockAttempts = 10;

// The resolved path, or false with ENAMETOOLONG when it does not fit the path buffer: a cut path
// would name another file.
bool PlatformFs_Resolve(const char* path, std::string* out, bool trailingSlash = true) {
  // The result goes into a stack buffer. An input of kPathMaxSize bytes or more is refused, and so
  // is a result that reaches the buffer's last usable byte, because such a result cannot be told
  // apart from one that did not fit.
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  size_t length = strlen(resolved);
  if (strlen(path) >= static_cast<size_t>(kPathMaxSize) || length >= static_cast<size_t>(kPathMaxSize - 1)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Callers that act on a link itself (lstat, unlink, readlink, utimensat without following) pass
  // false, so that a final separator cannot make the system resolve the link.
  if (!trailingSlash) {
    Path_FixSlash(resolved, sizeof(resolved), false);
    length = strlen(resolved);
  }
  out->assign(resolved, length);
  return true;
}

// Returns the text after the last '/', the whole input when there is no separator, and an empty
// view for a path ending in '/'. For example "/a/b.txt" gives "b.txt".
std::string_view PlatformFs_Filename(std::string_view path) {
  size_t separator = path.find_last_of('/');
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Three cases: "b" gives ".", "/a" gives "/" (the separator sits at index 0), and "/a/b" gives
// "/a".
std::string PlatformFs_Directory(const std::string& path) {
  size_t separator = path.find_last_of('/');
  if (separator == std::string::npos) return ".";
  if (separator == 0) return "/";
  return path.substr(0, separator);
}

// Compares the tail of text, as long as the suffix, without case, so "Kit.FRAMEWORK" matches
// ".framework". A text shorter than the suffix never matches.
bool PlatformFs_EndsWithoutCase(const std::string& text, const char* suffix) {
  size_t length = strlen(suffix);
  return text.size() >= length && String_CompareWithoutCase(text.c_str() + text.size() - length, suffix);
}

// The executable named by CFBundleExecutable in an information property list, if any.
std::string PlatformFs_BundleExecutableName(const std::string& plistPath) {
  // The property list is read only up to 1 MiB, so a key past that point is not found. A file that
  // cannot be read gives empty text and therefore no name.
  constexpr size_t kMaxPlistBytes = 1024 * 1024;
  std::string text = PlatformFs_ReadWholeFile(plistPath, kMaxPlistBytes).value_or(std::string());
  // This is a plain text search, not an XML parse: the value is the first <string> element after
  // the key.
  size_t key = text.find("<key>CFBundleExecutable</key>");
  if (key == std::string::npos) return std::string();
  size_t open = text.find("<string>", key);
  // A missing "<string>" carries npos into close, so the search for the closing tag never starts
  // from npos.
  size_t close = open == std::string::npos ? open : text.find("</string>", open);
  if (close == std::string::npos) return std::string();
  // 8 is the length of "<string>". For "<string>App</string>" at offset 0, close is 11 and the
  // name is substr(8, 3), which is "App".
  std::string name = text.substr(open + 8, close - open - 8);
  // The name is one path component; anything else would point outside the bundle.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::string();
  return name;
}

// kNotBundle means the path is opened as given, kFound means its executable is opened instead, and
// kFailed means the open fails with ENOENT.
enum class BundleLookup { kNotBundle, kFound, kFailed };

// An application bundle (Name.app/Contents/Info.plist) or framework (Name.framework/Resources/
// Info.plist) opens as its executable.
BundleLookup PlatformFs_BundleExecutable(const std::string& path, std::string* executable) {
  if (!AppBundle_IsValid(path.c_str())) return BundleLookup::kNotBundle;
  std::string bundle = path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  // Anything that does not end in ".framework" (compared without case) is treated as an
  // application bundle.
  bool application = !PlatformFs_EndsWithoutCase(bundle, ".framework");
  char plist[kPathMaxSize];
  AppBundle_GetInfoPlistPath(bundle.c_str(), plist, sizeof(plist));
  struct stat status;
  std::string name = PlatformFs_BundleExecutableName(plist);
  // Without a CFBundleExecutable value, the bundle name minus its last extension is used:
  // "Tool.app" gives "Tool". A name with no dot is used whole, because substr with npos takes
  // everything.
  if (name.empty()) {
    std::string_view base = PlatformFs_Filename(bundle);
    name = std::string(base.substr(0, base.find_last_of('.')));
  }
  *executable = bundle + (application ? "/Contents/MacOS/" : "/") + name;
  // stat follows links, so a link to a regular file is accepted. A directory or a missing file
  // makes the lookup fail.
  if (stat(executable->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    errno = ENOENT;
    return BundleLookup::kFailed;
  }
  return BundleLookup::kFound;
}

// A leading dot in the name means hidden. A link is never marked read-only. Read-only needs all
// three write bits clear, and executable needs all three execute bits set: 0755 is executable,
// while 0744 is not.
int32_t PlatformFs_Attributes(std::string_view path, const struct stat& status) {
  int32_t attributes = 0;
  std::string_view name = PlatformFs_Filename(path);
  if (!name.empty() && name[0] == '.') attributes |= kFileAttributeHidden;
  if (S_ISLNK(status.st_mode)) {
    attributes |= kFileAttributeSymLink;
  } else if ((status.st_mode & 0222) == 0) {
    attributes |= kFileAttributeReadOnly;
  }
  if ((status.st_mode & 0111) == 0111) attributes |= kFileAttributeExecutable;
  if (S_ISDIR(status.st_mode)) attributes |= kFileAttributeDirectory;
  return attributes;
}

// The birth time in whole seconds, when the file system keeps one.
bool PlatformFs_BirthSeconds(const std::string& path, int64_t* seconds) {
  // AT_SYMLINK_NOFOLLOW reads a link's own birth time. The STATX_BTIME bit in stx_mask tells
  // whether the kernel actually filled the field. On false, *seconds is left untouched.
  struct statx extended;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &extended) != 0 ||
      (extended.stx_mask & STATX_BTIME) == 0) {
    return false;
  }
  *seconds = extended.stx_btime.tv_sec;
  return true;
}

// Birth time where the file system keeps one, else the change time; whole seconds.
int64_t PlatformFs_CreationSeconds(const std::string& path, const struct stat& status) {
  // The change time stands in for the creation time when the file system keeps no birth time.
  int64_t seconds = 0;
  return PlatformFs_BirthSeconds(path, &seconds) ? seconds : status.st_ctim.tv_sec;
}

// Seconds are passed to Time_ConvertEncodedToTm as a double, and its success is returned.
bool PlatformFs_ToTm(int64_t seconds, struct tm* out) {
  return Time_ConvertEncodedToTm(out, static_cast<double>(seconds));
}

// Owns one descriptor, with -1 meaning none, and closes it on destruction. Copying is deleted, so
// exactly one owner closes it.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~ScopedDescriptor() { Close(); }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  int Get() const { return descriptor_; }
  // Keeps errno of the failure being reported.
  void Close() {
    if (descriptor_ < 0) return;
    int saved = errno;
    close(descriptor_);
    errno = saved;
    descriptor_ = -1;
  }
  // Releases ownership before calling close, so the destructor never closes the descriptor a
  // second time even when close fails. The close result is reported so that callers can treat a
  // failed close as a failed operation.
  bool CloseChecked() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor < 0 || close(descriptor) == 0;
  }

 private:
  int descriptor_;
};

// With no callback, the work always goes on. A callback that returns false cancels it, and the
// failure is reported as ECANCELED.
bool PlatformFs_ReportProgress(void* user, PathProgressCallback progress, uint64_t done, uint64_t total) {
  if (progress == nullptr || progress(user, done, total)) return true;
  errno = ECANCELED;
  return false;
}

// Copies from the current offsets to the end of the input: in the kernel where it can, else
// through a buffer.
bool PlatformFs_CopyData(int input, int output, uint64_t total, void* user, PathProgressCallback progress) {
  uint64_t done = 0;
  bool kernelCopy = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t moved = -1;
    if (kernelCopy) {
      // With null offsets, copy_file_range advances both file offsets. Each piece therefore starts
      // where the last one ended, and a switch to read/write resumes at the same place.
      moved = copy_file_range(input, nullptr, output, nullptr, kCopyChunkBytes, 0);
      // These errors mean the kernel cannot copy between this pair of descriptors. The copy
      // switches to read/write for the rest of the file and retries the same piece.
      if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EBADF || errno == ETXTBSY)) {
        kernelCopy = false;
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) return false;
    } else {
      // The buffer is allocated only on the first fallback read.
      if (buffer.empty()) buffer.resize(kCopyBufferBytes);
      moved = read(input, buffer.data(), buffer.size());
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) return false;
      // Loops until every byte read has been written, since write may take fewer bytes than asked.
      // EINTR retries the same remainder.
      for (ssize_t written = 0; written < moved;) {
        ssize_t piece = write(output, buffer.data() + written, static_cast<size_t>(moved - written));
        if (piece < 0 && errno == EINTR) continue;
        if (piece < 0) return false;
        written += piece;
      }
    }
    // Zero bytes moved is the end of the input in both modes.
    if (moved == 0) return true;
    done += static_cast<uint64_t>(moved);
    // The reported total is never below the bytes done, so a file that grew since its size was
    // taken shows, for example, 12 of 12 rather than 12 of 10.
    if (!PlatformFs_ReportProgress(user, progress, done, total > done ? total : done)) return false;
  }
}

// Puts a finished temporary file in place of target: replacing it in one step, or only when no
// target exists.
bool PlatformFs_Install(const std::string& temporary, const std::string& target, bool replace) {
  // With replacement allowed, rename swaps the target in a single step.
  if (replace) return rename(temporary.c_str(), target.c_str()) == 0;
  // RENAME_NOREPLACE makes the rename fail with EEXIST when the target exists.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these errors mean the flag is unsupported. Any other error, EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // File systems without the no-replace rename: a hard link also refuses an existing target.
  if (link(temporary.c_str(), target.c_str()) != 0) return false;
  // The temporary name is dropped after the link succeeds. Its result is ignored because the
  // target is already in place.
  unlink(temporary.c_str());
  return true;
}

// Renames a path, replacing the target only when asked.
bool PlatformFs_Rename(const std::string& from, const std::string& to, bool replace) {
  // Same single-step paths as PlatformFs_Install for the replace and no-replace cases.
  if (replace) return rename(from.c_str(), to.c_str()) == 0;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // Where the flag is unsupported, an existing target, a link included since lstat does not follow
  // it, is refused with EEXIST before a plain rename.
  struct stat status;
  if (lstat(to.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Flushes a file by path through a read-only descriptor. A failing close also makes the call fail.
bool PlatformFs_SyncPath(const std::string& path) {
  ScopedDescriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (descriptor.Get() < 0) return false;
  if (fsync(descriptor.Get()) != 0) return false;
  return descriptor.CloseChecked();
}

// Copies a regular file (data, permission bits, times). A target that may be replaced is written as
// a temporary file beside it and put in place at the end; a target that must not exist yet is
// created exclusively and written directly. Either way a failed or cancelled copy leaves the
// target as it was.
bool PlatformFs_CopyInto(const std::string& from, const std::string& to, bool replace, bool sync, void* user,
                         PathProgressCallback progress) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check below
  // refuses it.
  ScopedDescriptor input(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (input.Get() < 0) return false;
  struct stat status;
  // The status comes from the open descriptor, so the type and size checked belong to the same
  // file that is read.
  if (fstat(input.Get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  // Advisory only; its result is ignored.
  posix_fadvise(input.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string written = to;
  // The temporary name sits beside the target, in the same directory, so that the final rename
  // stays within one file system. For example "/d/f.txt" gives "/d/.f.txt.XXXXXX", and mkostemp
  // fills in the Xs inside written's buffer.
  if (replace) written = PlatformFs_Directory(to) + "/." + std::string(PlatformFs_Filename(to)) + ".XXXXXX";
  // A new file is created with mode 0600. The source's permission bits are applied only after the
  // data is written.
  ScopedDescriptor output(replace ? mkostemp(written.data(), O_CLOEXEC)
                                  : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (output.Get() < 0) return false;
  // These are the source's access and modification times. They are set after the data, because
  // writing the data would otherwise overwrite them.
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  // The steps run in order and each runs only if the previous one succeeded: data, mode bits,
  // times, an optional fsync, a checked close, and finally the install in place.
  bool copied = PlatformFs_CopyData(input.Get(), output.Get(), static_cast<uint64_t>(status.st_size), user, progress) &&
                fchmod(output.Get(), status.st_mode & 07777) == 0 && futimens(output.Get(), times) == 0 &&
                (!sync || fsync(output.Get()) == 0) && output.CloseChecked() &&
                (!replace || PlatformFs_Install(written, to, true));
  // written is either the temporary file or the target that this call created exclusively.
  // Removing it undoes only this call's work, and the saved errno keeps the failing step's error
  // through the cleanup.
  if (!copied) {
    int saved = errno;
    output.Close();
    unlink(written.c_str());
    errno = saved;
  }
  return copied;
}

// Device of the path, or of its nearest existing ancestor when it does not exist.
bool PlatformFs_TargetDevice(const std::string& target, dev_t* device) {
  // Walks up one component at a time. For "/mnt/x/new/f", where only "/mnt/x" exists, the loop
  // tries "/mnt/x/new" and then takes the device of "/mnt/x". A relative name without '/' that
  // does not exist gives false.
  struct stat status;
  std::string path = target;
  for (;;) {
    if (lstat(path.c_str(), &status) == 0) {
      *device = status.st_dev;
      return true;
    }
    size_t separator = path.find_last_of('/');
    if (separator == std::string::npos || path == "/") return false;
    // A separator at index 0 keeps "/", so the walk can end at the root.
    path.resize(separator == 0 ? 1 : separator);
  }
}

}  // namespace

// Reads at most maxBytes, and each read is capped at the space left. EINTR is retried. A file
// larger than the cap comes back cut at the cap. A failed open or read gives nullopt.
std::optional<std::string> PlatformFs_ReadWholeFile(const std::string& path, size_t maxBytes) {
  ScopedDescriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (descriptor.Get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < maxBytes) {
    ssize_t got = read(descriptor.Get(), buffer, std::min(sizeof(buffer), maxBytes - text.size()));
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return text;
}

// The third argument is unused. A bundle path is replaced by its executable, and a bundle whose
// executable is missing fails with ENOENT.
int32_t Platform_Open(const char* path, int32_t openFlags, int32_t, int32_t mode) {
  Debug_CheckPointer(path);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved)) return -1;
  std::string executable;
  BundleLookup bundle = PlatformFs_BundleExecutable(resolved, &executable);
  if (bundle == BundleLookup::kFailed) return -1;
  if (bundle == BundleLookup::kFound) resolved = executable;
  mode_t permissions = 0;
  // Each owner bit is spread to all three classes, so 0600 becomes 0666 and 0700 becomes 0777. The
  // process umask then applies when a file is created.
  if ((mode & 0400) != 0) permissions |= 0444;
  if ((mode & 0200) != 0) permissions |= 0222;
  if ((mode & 0100) != 0) permissions |= 0111;
  return open(resolved.c_str(), openFlags | O_CLOEXEC, permissions);
}

bool Platform_Stat(const char* path, struct stat* statOut) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(statOut);
  // The record is zeroed first, so a failure leaves no stale fields in it.
  memset(statOut, 0, sizeof(*statOut));
  std::string resolved;
  // stat follows links. The trailing separator is kept here.
  return PlatformFs_Resolve(path, &resolved) && stat(resolved.c_str(), statOut) == 0;
}

bool Platform_LStat(const char* path, struct stat* statOut) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(statOut);
  memset(statOut, 0, sizeof(*statOut));
  std::string resolved;
  // The trailing separator is dropped so that lstat describes a final link itself.
  return PlatformFs_Resolve(path, &resolved, false) && lstat(resolved.c_str(), statOut) == 0;
}

// Existence is tested with lstat, so a dangling link counts as existing.
bool Platform_FileExists(const char* path) {
  struct stat status;
  return Platform_LStat(path, &status);
}

// With nearestExisting, the check moves up to the closest existing directory, for example to tell
// whether a file could be created there: for "/home/u/new/a.txt", where only "/home/u" exists, the
// rights of "/home/u" are tested.
bool Platform_Access(const char* path, int32_t rights, bool nearestExisting) {
  Debug_CheckPointer(path);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  if (nearestExisting) {
    while (!resolved.empty() && !Path_DirectoryExists(resolved.c_str())) {
      std::string parent = PlatformFs_Directory(resolved);
      // The root ends the walk; a relative path without a directory part leaves nothing.
      if (parent == "/" && resolved != "/") {
        resolved = parent;
      } else if (parent == "." && resolved != ".") {
        resolved.clear();
      } else if (parent == resolved) {
        resolved.clear();
      } else {
        resolved = parent;
      }
    }
  }
  if (resolved.empty()) {
    errno = ENOENT;
    return false;
  }
  // F_OK is zero, so the existence test is always part of the check, and the requested rights add
  // R_OK or W_OK to it.
  int how = F_OK;
  if ((rights & kPlatformAccessRead) != 0) how |= R_OK;
  if ((rights & kPlatformAccessWrite) != 0) how |= W_OK;
  return access(resolved.c_str(), how) == 0;
}

// The first argument is unused. The mode goes to chmod unchanged, and chmod follows a final link.
bool Platform_ChangeMode(void*, const char* path, int32_t mode) {
  Debug_CheckPointer(path);
  std::string resolved;
  return PlatformFs_Resolve(path, &resolved) && chmod(resolved.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Gives the owner write permission only when the file has no write bit at all, so 0444 becomes
// 0644. Links are left alone because chmod would change the file they point to.
bool Platform_EnsurePathMutable(const char* path) {
  Debug_CheckPointer(path);
  std::string resolved;
  struct stat status;
  if (!PlatformFs_Resolve(path, &resolved, false) || lstat(resolved.c_str(), &status) != 0) return false;
  if (S_ISLNK(status.st_mode) || (status.st_mode & 0222) != 0) return true;
  return chmod(resolved.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

// The third argument is unused. The target is stored exactly as given, so a relative target stays
// relative to the link's own directory.
bool Platform_CreateSymLink(const char* linkPath, const char* target, bool) {
  Debug_CheckPointer(linkPath);
  Debug_CheckPointer(target);
  std::string link;
  if (!PlatformFs_Resolve(linkPath, &link, false)) return false;
  PlatformErrorCode error = 0;
  if (!Path_CreateDirectory(link.c_str(), true, &error)) {
    Log_Error("Unable to create symlink parent directory [%s (%d)]", link.c_str(), error);
    return false;
  }
  if (symlink(target, link.c_str()) != 0) {
    Log_Error("Unable to create symbolic link [%s][%d]", link.c_str(), errno);
    return false;
  }
  return true;
}

// readlink writes no terminator, so at most size-1 bytes are read to leave room for one. A longer
// target comes back cut to size-1 bytes.
bool Platform_GetSymLink(const char* path, char* buffer, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  Debug_AssertText(size > 1, "max_target > 1", "%s: Invalid args", "Platform_GetSymLink");
  buffer[0] = 0;
  std::string resolved;
  ssize_t length = -1;
  if (PlatformFs_Resolve(path, &resolved, false)) {
    length = readlink(resolved.c_str(), buffer, static_cast<size_t>(size - 1));
  }
  if (length < 0) {
    Log_Error("Unable to read symbolic link [%s][%d]", path, errno);
    buffer[0] = 0;
    return false;
  }
  buffer[length] = 0;
  return true;
}

bool Platform_CopyFile(const char* from, const char* to, bool failIfExists) {
  return Platform_CopyFileWithProgress(from, to, failIfExists, nullptr, nullptr);
}

// A null path gives false without setting errno. When failIfExists is false, the target is
// replaced through a temporary file.
bool Platform_CopyFileWithProgress(const char* from, const char* to, bool failIfExists, void* user,
                                   PathProgressCallback progress) {
  if (from == nullptr || to == nullptr) return false;
  // Opening the source tells a missing one, and the exclusive creation an existing target (a
  // link too), without status reads of their own.
  std::string source;
  std::string target;
  if (!PlatformFs_Resolve(from, &source, false) || !PlatformFs_Resolve(to, &target, false)) return false;
  return PlatformFs_CopyInto(source, target, !failIfExists, false, user, progress);
}

bool Platform_MoveFile(void*, const char* from, const char* to, int32_t flags) {
  return Platform_MoveFileWithProgress(from, to, flags, nullptr, nullptr);
}

// The flags select replacement, a final fsync (write-through), and whether crossing volumes by
// copying is allowed.
bool Platform_MoveFileWithProgress(const char* from, const char* to, int32_t flags, void* user,
                                   PathProgressCallback progress) {
  if (from == nullptr || to == nullptr) return false;
  bool replace = (flags & kPlatformMoveReplaceExisting) != 0;
  bool sync = (flags & kPlatformMoveWriteThrough) != 0;
  // When replacement is not allowed, an existing target is refused with EEXIST before anything is
  // moved.
  if (!replace && Path_Exists(to)) {
    errno = EEXIST;
    return false;
  }
  struct stat sourceStatus;
  // lstat is used, so a link is moved as the link itself, and its own device is the one compared
  // below.
  if (!Platform_LStat(from, &sourceStatus)) return false;
  std::string source;
  std::string target;
  if (!PlatformFs_Resolve(from, &source, false) || !PlatformFs_Resolve(to, &target, false)) return false;
  dev_t targetDevice = sourceStatus.st_dev;
  // When no ancestor of the target can be read, the source's device is assumed, and the rename
  // below reports the real error.
  if (!PlatformFs_TargetDevice(target, &targetDevice)) targetDevice = sourceStatus.st_dev;
  bool otherVolume = targetDevice != sourceStatus.st_dev;
  // A move across volumes without permission to copy fails with EXDEV.
  if (otherVolume && (flags & kPlatformMoveCopyAllowed) == 0) {
    errno = EXDEV;
    return false;
  }
  if (otherVolume && progress != nullptr) {
    // The source is removed only after the copy is complete and in place.
    if (!PlatformFs_CopyInto(source, target, replace, sync, user, progress)) return false;
    // The copy is in place; a source that cannot be removed makes the move fail, not vanish.
    return unlink(source.c_str()) == 0;
  }
  // On the same volume the move is a rename, and progress is then reported once, as complete,
  // using the source's size.
  if (!PlatformFs_Rename(source, target, replace)) return false;
  uint64_t size = static_cast<uint64_t>(sourceStatus.st_size);
  if (progress != nullptr) progress(user, size, size);
  // The optional sync happens after the rename and applies to the new path.
  return !sync || PlatformFs_SyncPath(target);
}

// unlink removes files and links, never directories.
bool Platform_DeleteFile(void*, const char* path) {
  Debug_CheckPointer(path);
  std::string resolved;
  return PlatformFs_Resolve(path, &resolved, false) && unlink(resolved.c_str()) == 0;
}

// The file is removed at once rather than at a later restart.
bool Platform_DeleteFileOnReboot(const char* path) { return Platform_DeleteFile(nullptr, path); }

// A null path gives false. The mode 0777 is reduced by the umask.
bool Platform_CreateDirectory(const char* path) {
  if (path == nullptr) return false;
  std::string resolved;
  return PlatformFs_Resolve(path, &resolved) && mkdir(resolved.c_str(), 0777) == 0;
}

// rmdir removes only an empty directory.
bool Platform_RemoveDirectory(const char* path) {
  Debug_CheckPointer(path);
  std::string resolved;
  return PlatformFs_Resolve(path, &resolved) && rmdir(resolved.c_str()) == 0;
}

// The first argument is unused. On success the attributes are computed from lstat, so a link
// reports the link bit and not its target's type.
bool Platform_GetFileAttributes(void*, const char* path, int32_t* attributesOut) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(attributesOut);
  *attributesOut = 0;
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  // The hidden bit comes from the name alone, so it is there even when the status cannot be read.
  std::string_view name = PlatformFs_Filename(resolved);
  if (!name.empty() && name[0] == '.') *attributesOut = kFileAttributeHidden;
  struct stat status;
  if (lstat(resolved.c_str(), &status) != 0) return false;
  *attributesOut = PlatformFs_Attributes(resolved, status);
  return true;
}

// The first argument is unused. The hidden attribute cannot be set, only matched: a name without a
// leading dot fails with EACCES. The call only adds execute bits or removes write bits, so
// clearing read-only or executable changes nothing.
bool Platform_SetFileAttributes(void*, const char* path, int32_t attributes) {
  Debug_CheckPointer(path);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  std::string_view name = PlatformFs_Filename(resolved);
  if ((attributes & kFileAttributeHidden) != 0 && (name.empty() || name[0] != '.')) {
    errno = EACCES;
    Log_Error("Hidden attribute not applied (file does not begin with dot) [%s]", path);
    return false;
  }
  bool readOnly = (attributes & kFileAttributeReadOnly) != 0;
  bool executable = (attributes & kFileAttributeExecutable) != 0;
  if (!readOnly && !executable) return true;
  // chmod follows a final link, so the mode to change is that of the file it reaches.
  struct stat status;
  if (stat(resolved.c_str(), &status) != 0) return false;
  mode_t mode = status.st_mode & 07777;
  // Sets execute for all three classes, so 0644 becomes 0755.
  if (executable && (mode & 0111) != 0111) {
    mode |= 0111;
    if (chmod(resolved.c_str(), mode) != 0) return false;
  }
  // Clears every write bit, so 0755 becomes 0555.
  if (readOnly && (mode & 0222) != 0) {
    mode &= ~static_cast<mode_t>(0222);
    if (chmod(resolved.c_str(), mode) != 0) return false;
  }
  return true;
}

// The two pointer arguments are unused. The times come from lstat, so a link gives its own times.
// The result reflects only the last conversion that was asked for.
bool Platform_GetFileTime(const char* path, void*, void*, struct tm* creationOut, struct tm* accessOut,
                          struct tm* modificationOut) {
  struct stat status;
  if (!Platform_LStat(path, &status)) return false;
  bool result = true;
  if (creationOut != nullptr) {
    std::string resolved;
    // The resolve result is ignored because Platform_LStat has already resolved the same path
    // successfully.
    PlatformFs_Resolve(path, &resolved, false);
    result = PlatformFs_ToTm(PlatformFs_CreationSeconds(resolved, status), creationOut);
  }
  if (accessOut != nullptr) result = PlatformFs_ToTm(status.st_atim.tv_sec, accessOut);
  if (modificationOut != nullptr) result = PlatformFs_ToTm(status.st_mtim.tv_sec, modificationOut);
  return result;
}

// Gives the birth time, or the modification time when there is none. Platform_GetFileTime falls
// back to the change time in that case.
bool Platform_GetBirthOrModifiedTime(const char* path, int64_t* seconds) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(seconds);
  *seconds = 0;
  struct stat status;
  if (!Platform_LStat(path, &status)) return false;
  std::string resolved;
  PlatformFs_Resolve(path, &resolved, false);
  if (!PlatformFs_BirthSeconds(resolved, seconds)) *seconds = status.st_mtim.tv_sec;
  return true;
}

// The two pointer arguments are unused. Access and modification are set by separate utimensat
// calls that follow links, and the other slot is UTIME_OMIT so it stays as it is.
bool Platform_SetFileTime(const char* path, void*, void*, const struct tm* creation, const struct tm* access,
                          const struct tm* modification) {
  Debug_CheckPointer(path);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  // No system call sets a birth time here: creation is accepted and left as it is.
  (void)creation;
  for (int index = 0; index < 2; ++index) {
    const struct tm* time = index == 0 ? access : modification;
    if (time == nullptr) continue;
    double encoded = 0;
    if (!Time_ConvertTmToEncoded(time, &encoded)) return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    times[index].tv_sec = static_cast<time_t>(encoded);
    // The fraction becomes nanoseconds: 100.25 gives 100 s and 250000000 ns. For -1.5 the cast
    // gives -1 s and a negative fraction, which is clamped to 0 below.
    times[index].tv_nsec = static_cast<long>((encoded - static_cast<double>(times[index].tv_sec)) * 1e9);
    if (times[index].tv_nsec < 0) times[index].tv_nsec = 0;
    if (utimensat(AT_FDCWD, resolved.c_str(), times, 0) != 0) return false;
  }
  return true;
}

// The access time is left unchanged. followLink chooses between the file a link reaches and the
// link's own modification time.
bool Platform_SetModifiedTimeExact(const char* path, const struct timespec* time, bool followLink) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(time);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, *time};
  return utimensat(AT_FDCWD, resolved.c_str(), times, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Names are matched by prefix, without case. "Everyone…" gives mode 0777, and "Users…" or
// "Authenticated…" gives 0775. Otherwise an account name sets the owner, then a group name sets
// the group, and a name that is neither fails with EINVAL. Account names are tried before group
// names.
bool Platform_SetFileGroup(const char* path, const char* name) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(name);
  std::string resolved;
  if (!PlatformFs_Resolve(path, &resolved, false)) return false;
  auto startsWith = [name](const char* prefix) {
    size_t length = strlen(prefix);
    return strncasecmp(name, prefix, length) == 0;
  };
  if (startsWith("Everyone")) return chmod(resolved.c_str(), 0777) == 0;
  if (startsWith("Users") || startsWith("Authenticated")) return chmod(resolved.c_str(), 0775) == 0;
  if (const struct passwd* account = getpwnam(name)) return chown(resolved.c_str(), account->pw_uid, -1) == 0;
  if (const struct group* group = getgrnam(name)) return chown(resolved.c_str(), -1, group->gr_gid) == 0;
  errno = EINVAL;
  return false;
}

bool Platform_GetFreeDiskSpace(const char* directory, uint64_t* bytesOut) {
  Debug_CheckPointer(directory);
  Debug_CheckPointer(bytesOut);
  *bytesOut = 0;
  std::string resolved;
  if (!PlatformFs_Resolve(directory, &resolved)) return false;
  // Only a resolved path ending in '/' is accepted. Appending "." then names that directory
  // itself.
  if (resolved.empty() || resolved.back() != '/') {
    Log_Debug("path is invalid (%s)", resolved.c_str());
    errno = EINVAL;
    return false;
  }
  struct statvfs space;
  if (statvfs((resolved + ".").c_str(), &space) != 0) return false;
  *bytesOut = static_cast<uint64_t>(space.f_frsize) * static_cast<uint64_t>(space.f_bavail);
  return true;
}

int32_t Platform_Lock(int32_t descriptor, int32_t operation, int64_t length) {
  struct Row {
    short kind;
    int command;
  };
  // Indexed by operation: 0 unlocks, 1 and 2 take an exclusive lock without or with waiting, and 3
  // and 4 take a shared lock without or with waiting.
  static constexpr Row kRows[] = {
      {F_UNLCK, F_SETLK}, {F_WRLCK, F_SETLK}, {F_WRLCK, F_SETLKW}, {F_RDLCK, F_SETLK}, {F_RDLCK, F_SETLKW},
  };
  if (operation < 0 || operation > 4) {
    errno = EINVAL;
    return -1;
  }
  struct flock range = {};
  range.l_type = kRows[operation].kind;
  // The range starts at the descriptor's current offset and spans length bytes. A length of 0
  // reaches to the end of the file, however far it grows.
  range.l_whence = SEEK_CUR;
  range.l_start = 0;
  range.l_len = static_cast<off_t>(length);
  int32_t result = -1;
  for (int32_t attempt = 0; attempt < kLockAttempts; ++attempt) {
    result = fcntl(descriptor, kRows[operation].command, &range);
    if (result != -1) break;
  }
  return result;
}

// Sparse files are not supported: the call always fails with EOPNOTSUPP.
bool Platform_SparseMode(int32_t, bool) {
  errno = EOPNOTSUPP;
  return false;
}

// The third argument is unused. A length of 0 maps the whole file and writes its size back through
// lengthInOut. The mapping always starts at offset 0 and is always readable. MAP_SHARED means
// writes reach the file.
bool Platform_MapViewOfFile(int32_t descriptor, int32_t flags, void*, void** addressOut, uint64_t* lengthInOut) {
  Debug_CheckPointer(addressOut);
  Debug_CheckPointer(lengthInOut);
  *addressOut = nullptr;
  if (*lengthInOut == 0) {
    struct stat status;
    if (fstat(descriptor, &status) != 0) return false;
    *lengthInOut = static_cast<uint64_t>(status.st_size);
  }
  int protection = PROT_READ | ((flags & kPlatformMapWrite) != 0 ? PROT_WRITE : 0);
  void* view = mmap(nullptr, static_cast<size_t>(*lengthInOut), protection, MAP_SHARED, descriptor, 0);
  if (view == MAP_FAILED) return false;
  *addressOut = view;
  return true;
}

// A null address counts as already unmapped. The pointer is cleared only when munmap succeeds.
bool Platform_UnmapViewOfFile(void** addressInOut, uint64_t length) {
  Debug_CheckPointer(addressInOut);
  if (*addressInOut == nullptr) return true;
  if (munmap(*addressInOut, static_cast<size_t>(length)) != 0) return false;
  *addressInOut = nullptr;
  return true;
}

namespace {

// A running directory search: the stream, the wildcard of the pattern's last component (empty:
// every entry) and the entry types it reports.
struct PlatformFindHandle {
  // Owned by the handle and closed by Platform_FindClose, or by PlatformFs_StartSearch when the
  // first entry cannot be read.
  DIR* stream = nullptr;
  // Matched against each name without case.
  std::string wildcard;
  // Either kPlatformFindAll, kPlatformFindDirectories, or any other value, which keeps only
  // non-directories.
  int32_t filter = kPlatformFindAll;
  bool deferStatus = false;  // leave the status to Platform_FindFillDetails when the type is known
};

// An opened directory of a tree walk.
struct PlatformDirectoryHandle {
  // Owned by the handle and closed by Platform_CloseDirectory.
  int descriptor = -1;
};

// O_DIRECTORY refuses anything that is not a directory, and O_NOFOLLOW refuses a final link.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether an entry of this type passes the filter; an unknown type asks for the status.
enum class FilterAnswer { kTake, kSkip, kAsk };

// With the directories filter, DT_REG is skipped and DT_DIR is taken. With any other filter, the
// reverse holds.
FilterAnswer PlatformFs_FilterByType(int32_t filter, unsigned char type) {
  if (filter == kPlatformFindAll) return FilterAnswer::kTake;
  if (type == DT_UNKNOWN) return FilterAnswer::kAsk;
  bool directory = type == DT_DIR;
  return directory == (filter == kPlatformFindDirectories) ? FilterAnswer::kTake : FilterAnswer::kSkip;
}

// The attribute bits the directory entry's type and name tell without a status read.
int32_t PlatformFs_TypeAttributes(const char* name, unsigned char type) {
  // Only the hidden, directory and link bits can be known this way. The read-only and executable
  // bits need the mode.
  int32_t attributes = name[0] == '.' ? kFileAttributeHidden : 0;
  if (type == DT_DIR) attributes |= kFileAttributeDirectory;
  if (type == DT_LNK) attributes |= kFileAttributeSymLink;
  return attributes;
}

// Only the mode is copied into a plain stat, since PlatformFs_Attributes reads nothing else.
// Creation uses the birth time when present and the change time otherwise. stx_blocks counts
// 512-byte units.
void PlatformFs_FillFind(PlatformFindStruct* find, const char* name, const struct statx& status) {
  struct stat plain = {};
  plain.st_mode = status.stx_mode;
  PlatformFs_ToTm((status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime.tv_sec : status.stx_ctime.tv_sec,
                  &find->CreationTime);
  PlatformFs_ToTm(status.stx_atime.tv_sec, &find->LastAccessTime);
  PlatformFs_ToTm(status.stx_mtime.tv_sec, &find->LastWriteTime);
  find->Size = status.stx_size;
  find->AllocatedSize = status.stx_blocks * 512;
  find->Attributes = PlatformFs_Attributes(name, plain);
}

// The handle owns the stream, and the first entry is read at once. When there is none, or on
// error, the stream is closed and the handle freed, with errno kept, and no handle is returned.
bool PlatformFs_StartSearch(DIR* stream, std::string wildcard, int32_t filter, bool deferStatus,
                            PlatformFindStruct* find, void** handleOut) {
  auto* handle = new PlatformFindHandle;
  handle->stream = stream;
  handle->wildcard = std::move(wildcard);
  handle->filter = filter;
  handle->deferStatus = deferStatus;
  if (!Platform_FindNextFile(handle, find)) {
    int saved = errno;
    closedir(stream);
    delete handle;
    errno = saved;
    return false;
  }
  *handleOut = handle;
  return true;
}

}  // namespace

bool Platform_FindFirstFile(const char* pattern, PlatformFindStruct* find, void** handleOut) {
  Debug_CheckPointer(pattern);
  Debug_CheckPointer(find);
  Debug_CheckPointer(handleOut);
  *handleOut = nullptr;
  std::string resolved;
  if (!PlatformFs_Resolve(pattern, &resolved)) return false;
  // The record keeps the pattern for the next calls; a cut one would search elsewhere.
  if (resolved.size() >= sizeof(find->Pattern)) {
    errno = ENAMETOOLONG;
    return false;
  }
  size_t separator = resolved.find_last_of('/');
  std::string directory = separator == std::string::npos ? "." : resolved.substr(0, separator + 1);
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return false;
  String_CopyLength(find->Pattern, resolved.c_str(), sizeof(find->Pattern));
  std::string wildcard = separator == std::string::npos ? resolved : resolved.substr(separator + 1);
  return PlatformFs_StartSearch(stream, std::move(wildcard), kPlatformFindAll, false, find, handleOut);
}

bool Platform_FindNextFile(void* handle, PlatformFindStruct* find) {
  if (handle == nullptr) return false;
  Debug_CheckPointer(find);
  auto* search = static_cast<PlatformFindHandle*>(handle);
  int directory = dirfd(search->stream);
  for (;;) {
    // readdir leaves errno alone at the end of the stream, so a 0 after a null entry means the end
    // rather than an error.
    errno = 0;
    struct dirent* entry = readdir(search->stream);
    if (entry == nullptr) return false;
    if (!search->wildcard.empty() && !String_CompareWildcardWithoutCase(entry->d_name, search->wildcard.c_str())) {
      continue;
    }
    FilterAnswer answer = PlatformFs_FilterByType(search->filter, entry->d_type);
    if (answer == FilterAnswer::kSkip) continue;
    // With deferStatus, an entry of known type is reported from its name and type alone, and
    // Platform_FindFillDetails reads the rest later.
    if (search->deferStatus && entry->d_type != DT_UNKNOWN) {
      String_CopyLength(find->Name, entry->d_name, sizeof(find->Name));
      find->Attributes = PlatformFs_TypeAttributes(entry->d_name, entry->d_type);
      // Nothing of the previous entry may pass for this one's.
      find->Size = 0;
      find->AllocatedSize = 0;
      find->CreationTime = {};
      find->LastAccessTime = {};
      find->LastWriteTime = {};
      find->DetailsPending = 1;
      return true;
    }
    // One status read, relative to the open directory, gives every field (the birth time too).
    struct statx status;
    bool known = statx(directory, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                       STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
    // An entry of unknown type is filtered by its status, and an entry whose status cannot be read
    // is skipped.
    if (answer == FilterAnswer::kAsk) {
      if (!known) continue;
      bool isDirectory = S_ISDIR(status.stx_mode);
      if (isDirectory != (search->filter == kPlatformFindDirectories)) continue;
    }
    String_CopyLength(find->Name, entry->d_name, sizeof(find->Name));
    if (known) PlatformFs_FillFind(find, entry->d_name, status);
    find->DetailsPending = 0;
    return true;
  }
}

// Reads the deferred details of the current entry by name, relative to the search's directory.
// When nothing is pending, it succeeds without a read.
bool Platform_FindFillDetails(void* handle, PlatformFindStruct* find) {
  Debug_CheckPointer(find);
  if (find->DetailsPending == 0) return true;
  if (handle == nullptr) return false;
  auto* search = static_cast<PlatformFindHandle*>(handle);
  struct statx status;
  if (statx(dirfd(search->stream), find->Name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
            &status) != 0) {
    return false;
  }
  PlatformFs_FillFind(find, find->Name, status);
  find->DetailsPending = 0;
  return true;
}

bool Platform_FindClose(void** handleInOut) {
  if (handleInOut == nullptr) return false;
  if (*handleInOut != nullptr) {
    auto* search = static_cast<PlatformFindHandle*>(*handleInOut);
    // Frees the handle and its stream and nulls the caller's pointer. A null handle is success,
    // while a null pointer to it is failure.
    int result = closedir(search->stream);
    delete search;
    *handleInOut = nullptr;
    // The stream is gone whatever closedir reported.
    if (result != 0) return false;
  }
  return true;
}

// With no parent, the name is resolved as a path. Otherwise it is opened relative to the parent's
// descriptor, which keeps a tree walk anchored to the directories it has already opened.
bool Platform_OpenDirectoryAt(void* parent, const char* name, void** directoryOut) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(directoryOut);
  *directoryOut = nullptr;
  int descriptor = -1;
  if (parent == nullptr) {
    // Without its trailing separator, so a final link is not resolved on the way.
    std::string resolved;
    if (!PlatformFs_Resolve(name, &resolved, false)) return false;
    descriptor = open(resolved.c_str(), kDirectoryOpenFlags);
  } else {
    descriptor = openat(static_cast<PlatformDirectoryHandle*>(parent)->descriptor, name, kDirectoryOpenFlags);
  }
  if (descriptor < 0) return false;
  auto* directory = new PlatformDirectoryHandle;
  directory->descriptor = descriptor;
  *directoryOut = directory;
  return true;
}

bool Platform_CloseDirectory(void** directoryInOut) {
  // Frees the handle and nulls the caller's pointer even when close fails.
  if (directoryInOut == nullptr || *directoryInOut == nullptr) return false;
  auto* directory = static_cast<PlatformDirectoryHandle*>(*directoryInOut);
  int result = close(directory->descriptor);
  delete directory;
  *directoryInOut = nullptr;
  return result == 0;
}

// The search takes the given filter and defers the status reads. Its pattern is recorded as "*"
// and its wildcard is empty, so every entry is matched by name.
bool Platform_FindFirstFileIn(void* directory, int32_t filter, PlatformFindStruct* find, void** handleOut) {
  Debug_CheckPointer(directory);
  Debug_CheckPointer(find);
  Debug_CheckPointer(handleOut);
  *handleOut = nullptr;
  // A descriptor of its own: the stream has its own position and closes it.
  int descriptor = openat(static_cast<PlatformDirectoryHandle*>(directory)->descriptor, ".", kDirectoryOpenFlags);
  if (descriptor < 0) return false;
  DIR* stream = fdopendir(descriptor);
  if (stream == nullptr) {
    // The descriptor has no other owner on this path, so it is closed here, with errno kept.
    ScopedDescriptor closeOnReturn(descriptor);
    return false;
  }
  String_CopyLength(find->Pattern, "*", sizeof(find->Pattern));
  return PlatformFs_StartSearch(stream, std::string(), filter, true, find, handleOut);
}

// Removes a name relative to the search's directory. AT_REMOVEDIR is used for an empty directory.
bool Platform_FindRemoveEntry(void* handle, const char* name, bool isDirectory) {
  Debug_CheckPointer(name);
  if (handle == nullptr) {
    errno = EBADF;
    return false;
  }
  auto* search = static_cast<PlatformFindHandle*>(handle);
  return unlinkat(dirfd(search->stream), name, isDirectory ? AT_REMOVEDIR : 0) == 0;
}

// Each UTF-16 unit is converted separately as a wchar_t through the current locale. With a null
// destination, nothing is written and only the length is measured. The copy stops before a
// character that would not fit, and the terminator is written only if there is room. consumedOut
// counts the units converted.
bool Platform_WideChar16ToMultiByte(int32_t* consumedOut, char* destination, int32_t destinationSize,
                                    const uint16_t* source, void*) {
  if (consumedOut != nullptr) *consumedOut = 0;
  if (source == nullptr) return false;
  mbstate_t state = {};
  int32_t written = 0;
  int32_t consumed = 0;
  bool result = true;
  for (; source[consumed] != 0; ++consumed) {
    char bytes[MB_LEN_MAX];
    size_t length = wcrtomb(bytes, static_cast<wchar_t>(source[consumed]), &state);
    if (length == static_cast<size_t>(-1)) {
      result = false;
      break;
    }
    if (destination != nullptr) {
      if (written + static_cast<int32_t>(length) > destinationSize) break;
      memcpy(destination + written, bytes, length);
    }
    written += static_cast<int32_t>(length);
  }
  if (destination != nullptr && written < destinationSize) destination[written] = 0;
  if (consumedOut != nullptr) *consumedOut = consumed;
  return result;
}

// Bytes are fed to mbrtowc one at a time, with the shift state kept across calls. The copy stops
// when the destination is full. consumedOut includes the terminating byte when it is reached: "ab"
// gives 3 consumed and 2 written.
bool Platform_MultiByteToWideChar16(int32_t* consumedOut, uint16_t* destination, int32_t destinationUnits,
                                    const char* source, void*) {
  if (consumedOut != nullptr) *consumedOut = 0;
  if (source == nullptr) return false;
  mbstate_t state = {};
  int32_t written = 0;
  int32_t consumed = 0;
  bool result = true;
  bool complete = false;
  for (;;) {
    if (source[consumed] == 0) {
      complete = true;
      break;
    }
    if (destination != nullptr && written >= destinationUnits) break;
    wchar_t character = 0;
    size_t length = mbrtowc(&character, source + consumed, 1, &state);
    if (length == static_cast<size_t>(-1)) {
      result = false;
      break;
    }
    ++consumed;
    // A byte in the middle of a multibyte character stores nothing yet.
    if (length == static_cast<size_t>(-2)) continue;
    if (destination != nullptr) destination[written] = static_cast<uint16_t>(character);
    ++written;
  }
  if (destination != nullptr && written < destinationUnits) destination[written] = 0;
  if (consumedOut != nullptr) *consumedOut = consumed + (complete ? 1 : 0);
  return result;
}
