// The file back end: content files on disk under one root, written in place under a partial name
// and completed (size, time, attributes, links, final name) when whole.
//
// Names come from a server's metafile, so every file is reached through descriptors relative to
// the root: directories are resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the
// kernel has it, else component by component with O_NOFOLLOW, and every later open, rename,
// truncation, time, mode, link and erase acts on a descriptor or relative to the file's directory
// descriptor. No path of the content can leave the root or pass through a symbolic link.
//
// A file moves: absent → partial (first open for writing) → written piece by piece (its record
// stays open for writing) → completed (truncated, renamed, time and attributes set, recorded).
#include "base/storagefile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/meterrw.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"

namespace {

constexpr int32_t kExtraFlagNoBuffer = 0x100;
constexpr int32_t kAttributeReadOnly = 0x01;
constexpr int32_t kAttributeExecutable = 0x04;
constexpr int32_t kAttributeLink = 0x08;
constexpr int32_t kAttributeDirectoryLink = 0x20;
constexpr int32_t kNameSize = 1024;
// The error a name that would leave the root, or pass a link, is refused with.
constexpr int kContainmentError = EXDEV;

// One open file, shared by every request that uses it.
struct OpenRecord {
  std::atomic<int32_t> access{0};
  std::mutex lock;  // one opener at a time
  int fd = -1;
  int directoryFd = -1;  // the file's directory, resolved beneath the root
  std::string leaf;      // the file's present name in its directory (final or partial)
  bool write = false;
  int32_t release = 0;
  std::string name;
};

struct StorageFileStruct {
  ClassHeader header;
  ClassPrint print;
  std::mutex tableLock;
  std::unordered_map<std::string, OpenRecord*> open;  // names compared exactly: this file system has case
  bool ignoreBuilt = false;
  std::unordered_set<std::string> ignore;
  std::mutex completedLock;
  std::unordered_set<std::string> completed;
  int32_t extraOpenFlags = 0;
  int32_t pageSize = 4096;
  std::string partialExtension;
  std::string rootPath;  // ends in "/"
  std::string ignoreFile;
  std::string lockDirectory;
  bool selfUpdate = false;
  bool skipTimestamp = false;
  bool skipAttributes = false;
  void* storage = nullptr;  // borrowed: the storage that configured this back end
};

StorageFileStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageFileStruct>(handle, kStorageFileTag, __FILE__, __LINE__);
}

void CloseDescriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// ---- Containment ----

std::atomic<bool> g_noOpenat2{false};

std::atomic<bool> g_componentWalk{false};  // test hook

// The root directory; created (from the trusted configured path) when asked.
int OpenRoot(const char* rootPath, bool create, int* error) {
  if (create) {
    std::error_code ignored;
    std::filesystem::create_directories(rootPath, ignored);
  }
  int fd = open(rootPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *error = errno;
  return fd;
}

int WalkBeneath(int rootFd, std::string_view relative, bool create, int* error) {
  int current = dup(rootFd);
  if (current < 0) {
    *error = errno;
    return -1;
  }
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    std::string component(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // "a//b" and a last "/" name the directory before them, as openat2 reads them: nothing to make.
    if (component.empty()) continue;
    int next = openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(current, component.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = errno;
        close(current);
        return -1;
      }
      next = openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // A symbolic link in the way reads as "not a directory"; report it as refused.
      *error = errno == ENOTDIR || errno == ELOOP ? kContainmentError : errno;
      close(current);
      return -1;
    }
    close(current);
    current = next;
  }
  return current;
}

// The directory of a relative path, resolved beneath the root without following any link.
int OpenDirectoryBeneath(int rootFd, std::string_view relative, bool create, int* error) {
  if (relative.empty()) return WalkBeneath(rootFd, relative, false, error);
  if (!g_noOpenat2.load() && !g_componentWalk.load()) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    std::string path(relative);
    long fd = syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) {
      g_noOpenat2 = true;
    } else if (errno == EXDEV || errno == ELOOP || errno == ENOTDIR) {
      *error = kContainmentError;
      return -1;
    } else if (!(errno == ENOENT && create)) {
      *error = errno;
      return -1;
    }
  }
  return WalkBeneath(rootFd, relative, create, error);
}

// Splits a content name into its directory part and leaf; false for a name that could leave the
// root (absolute, "..", ".", backslash, empty) whatever the metafile said.
bool SplitName(std::string_view name, std::string_view* directory, std::string* leaf) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (!FileList_IsSafeName(name.data(), static_cast<int32_t>(name.size()))) return false;
  size_t slash = name.rfind('/');
  *directory = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  *leaf = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return !leaf->empty();
}

// The directory descriptor and leaf of a content name. *error is set on failure.
int ResolveName(const StorageFileStruct* self, std::string_view name, bool create, std::string* leaf, int* error) {
  std::string_view directory;
  if (!SplitName(name, &directory, leaf)) {
    *error = kContainmentError;
    return -1;
  }
  return StorageFile_OpenDirectoryBeneath(self->rootPath.c_str(), std::string(directory).c_str(), create, error);
}

// lstat of a leaf in a directory; false with errno when there is nothing.
bool StatLeaf(int directoryFd, const std::string& leaf, struct stat* status) {
  return fstatat(directoryFd, leaf.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- Times and attributes ----

struct WholeTime {
  int64_t seconds;
  int64_t nanoseconds;
};

// Times are compared in whole nanoseconds, so a fractional time written and read back is equal.
WholeTime ToWholeTime(double time) {
  double seconds = std::floor(time);
  int64_t nanoseconds = std::llround((time - seconds) * 1e9);
  WholeTime whole = {static_cast<int64_t>(seconds), nanoseconds};
  if (whole.nanoseconds >= 1000000000) {
    whole.seconds++;
    whole.nanoseconds -= 1000000000;
  }
  return whole;
}

int32_t AttributesOf(mode_t mode) {
  int32_t attributes = 0;
  if ((mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
  if ((mode & S_IXUSR) != 0) attributes |= kAttributeExecutable;
  return attributes;
}

mode_t ModeFor(mode_t mode, int32_t attributes) {
  mode &= 0777;
  mode |= S_IRUSR | S_IWUSR;
  if ((attributes & kAttributeExecutable) != 0) {
    mode |= (mode & 0444) >> 2;
  } else {
    mode &= ~static_cast<mode_t>(0111);
  }
  if ((attributes & kAttributeReadOnly) != 0) mode &= ~static_cast<mode_t>(0222);
  return mode;
}

// ---- Entries of the file list ----

struct Entry {
  char name[kNameSize] = "";
  int64_t size = 0;
  int64_t padding = 0;
  int64_t offset = 0;
  bool hasAttributes = false;
  int32_t attributes = 0;
  double mtime = 0;
  char link[kNameSize] = "";
};

Entry ReadEntry(void* fileList, void* member) {
  Entry entry;
  FileList_MemberGetName(fileList, member, entry.name, sizeof entry.name);
  FileList_MemberGetSize(fileList, member, &entry.size);
  FileList_MemberGetPadding(fileList, member, &entry.padding);
  FileList_MemberGetOffset(fileList, member, &entry.offset);
  entry.hasAttributes = FileList_MemberGetAttributes(fileList, member, &entry.attributes);
  FileList_MemberGetModifiedTime(fileList, member, &entry.mtime);
  FileList_MemberGetLink(fileList, member, entry.link, sizeof entry.link);
  return entry;
}

void* FileListOfRequest(void* request) {
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  return metafile != nullptr ? MetaFile_GetFileListHandle(metafile) : nullptr;
}

// ---- Open records ----

void DeleteRecord(OpenRecord* record) {
  Debug_Assert(record->access.load() == 0, "Attempting to delete file reference while still in use");
  CloseDescriptor(&record->fd);
  CloseDescriptor(&record->directoryFd);
  delete record;
}

// Makes an existing leaf writable for its owner; the descriptor never follows a link.
void EnsureWritable(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && (status.st_mode & S_IWUSR) == 0) fchmod(fd, (status.st_mode & 07777) | S_IWUSR);
}

// Clears a leaf a regular file is to take: a link there is removed (the link, never its target);
// a directory is refused.
bool ClearLeafForFile(int directoryFd, const std::string& leaf, int* error) {
  struct stat status;
  if (!StatLeaf(directoryFd, leaf, &status)) return true;
  if (S_ISLNK(status.st_mode)) {
    if (unlinkat(directoryFd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      *error = errno;
      return false;
    }
    return true;
  }
  if (S_ISDIR(status.st_mode)) {
    *error = EISDIR;
    return false;
  }
  return true;
}

// Opens the record's file: read from the final or else the partial name; write under the partial
// name, renaming a final file there first. The record's lock is held.
bool OpenRecordFile(StorageFileStruct* self, OpenRecord* record, int* error) {
  std::string finalLeaf;
  int directoryFd = ResolveName(self, record->name, record->write, &finalLeaf, error);
  if (directoryFd < 0) return false;
  std::string partialLeaf = finalLeaf + self->partialExtension;
  StorageFile_VerboseLog(self, "Open (%s) (%d)", record->name.c_str(), record->write ? 3 : 0x21);
  int fd = -1;
  std::string leaf = finalLeaf;
  if (!record->write) {
    fd = openat(directoryFd, finalLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      leaf = partialLeaf;
      fd = openat(directoryFd, partialLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) *error = errno == ELOOP ? kContainmentError : errno;
  } else if (ClearLeafForFile(directoryFd, finalLeaf, error) && ClearLeafForFile(directoryFd, partialLeaf, error)) {
    fd = openat(directoryFd, finalLeaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      EnsureWritable(fd);
      // A file being written always carries the partial name; a failed rename keeps the final one.
      if (!self->partialExtension.empty() &&
          renameat(directoryFd, finalLeaf.c_str(), directoryFd, partialLeaf.c_str()) == 0) {
        leaf = partialLeaf;
      }
    } else if (errno == ENOENT) {
      leaf = partialLeaf;
      fd = openat(directoryFd, partialLeaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) EnsureWritable(fd);
    }
    if (fd < 0) *error = errno == ELOOP ? kContainmentError : errno;
  }
  if (fd < 0) {
    close(directoryFd);
    return false;
  }
  record->fd = fd;
  record->directoryFd = directoryFd;
  record->leaf = leaf;
  if (record->write) {
    std::lock_guard<std::mutex> hold(self->completedLock);
    self->completed.erase(record->name);
  }
  return true;
}

void CloseMember(StorageFileStruct* self, OpenRecord* record, int32_t release);

// One use of the open file of a name; null with *error on failure.
OpenRecord* OpenMember(StorageFileStruct* self, const std::string& name, bool write, int* error) {
  std::unique_lock<std::mutex> table(self->tableLock);
  auto found = self->open.find(name);
  if (found != self->open.end() && write) {
    // A writer waits for the readers of a file open read-only to go.
    while (found != self->open.end() && !found->second->write) {
      table.unlock();
      Thread_Wait(1);
      table.lock();
      found = self->open.find(name);
    }
  }
  OpenRecord* record = nullptr;
  if (found == self->open.end()) {
    record = new OpenRecord();
    record->name = name;
    record->write = write;
    self->open.emplace(name, record);
  } else {
    // A writer only gets here for a record already open for writing: its mode is never set again
    // under another thread's open of the file.
    record = found->second;
  }
  record->access++;
  std::unique_lock<std::mutex> opening(record->lock);
  table.unlock();
  if (record->fd < 0 && !OpenRecordFile(self, record, error)) {
    opening.unlock();
    // A record that never opened must not linger as an open writer.
    CloseMember(self, record, 1);
    return nullptr;
  }
  return record;
}

void CloseMember(StorageFileStruct* self, OpenRecord* record, int32_t release) {
  bool remove = false;
  {
    std::lock_guard<std::mutex> table(self->tableLock);
    std::lock_guard<std::mutex> hold(record->lock);
    if (record->release == 0) record->release = release;
    int32_t left = --record->access;
    remove = !(left > 0 || (record->write && record->release == 0));
    if (remove) {
      StorageFile_VerboseLog(self, "Close (%s)", record->name.c_str());
      self->open.erase(record->name);
    }
  }
  if (remove) DeleteRecord(record);
}

// ---- Completion ----

struct Failure {
  int32_t error = 0;
  int32_t detail = 0;
};

bool Fail(Failure* failure, int32_t detail) {
  failure->error = kStorageErrorOS;
  failure->detail = detail;
  return false;
}

bool CompleteLink(StorageFileStruct* self, const Entry& entry, Failure* failure) {
  std::string leaf;
  int error = 0;
  int directoryFd = ResolveName(self, entry.name, true, &leaf, &error);
  if (directoryFd < 0) return Fail(failure, error);
  struct stat status;
  bool ok = true;
  if (StatLeaf(directoryFd, leaf, &status)) {
    if (S_ISDIR(status.st_mode)) {
      // A link never replaces a directory tree: erasing it could reach far beyond this entry.
      ok = Fail(failure, EISDIR);
    } else if (S_ISLNK(status.st_mode)) {
      char target[kNameSize];
      ssize_t length = readlinkat(directoryFd, leaf.c_str(), target, sizeof target - 1);
      bool same = length >= 0 && std::string_view(target, static_cast<size_t>(length)) == entry.link;
      if (same) {
        close(directoryFd);
        return true;
      }
      if (unlinkat(directoryFd, leaf.c_str(), 0) != 0) ok = Fail(failure, errno);
    } else if (unlinkat(directoryFd, leaf.c_str(), 0) != 0) {
      ok = Fail(failure, errno);
    }
  }
  if (ok && symlinkat(entry.link, directoryFd, leaf.c_str()) != 0) ok = Fail(failure, errno);
  close(directoryFd);
  return ok;
}

// Whether the open file differs from its entry in size, attributes or time. false with failure set
// when one of them cannot be read.
bool CheckNeedsWork(StorageFileStruct* self, OpenRecord* record, const Entry& entry, bool setAttributes,
                    double expectedTime, bool* needsWork, Failure* failure) {
  std::string finalLeaf;
  std::string_view directory;
  SplitName(entry.name, &directory, &finalLeaf);
  if (record->leaf != finalLeaf || record->write) {
    *needsWork = true;
    return true;
  }
  struct stat status;
  if (fstat(record->fd, &status) != 0) {
    StorageFile_Log(self, "Failed to get file size (%s) (%d)", entry.name, errno);
    return Fail(failure, errno);
  }
  if (status.st_size != entry.size) {
    *needsWork = true;
    return true;
  }
  // Hidden has no meaning on this platform: only read-only and executable are compared.
  if (setAttributes &&
      AttributesOf(status.st_mode) != (entry.attributes & (kAttributeReadOnly | kAttributeExecutable))) {
    *needsWork = true;
    return true;
  }
  if (expectedTime > 0) {
    WholeTime expected = ToWholeTime(expectedTime);
    if (status.st_mtim.tv_sec != expected.seconds || status.st_mtim.tv_nsec != expected.nanoseconds) *needsWork = true;
  }
  return true;
}

bool DoWork(StorageFileStruct* self, const Entry& entry, bool setAttributes, double expectedTime, Failure* failure) {
  int error = 0;
  OpenRecord* record = OpenMember(self, entry.name, true, &error);
  if (record == nullptr) return Fail(failure, error);
  bool ok = true;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    std::string finalLeaf;
    std::string_view directory;
    SplitName(entry.name, &directory, &finalLeaf);
    if (ftruncate(record->fd, entry.size) != 0) {
      StorageFile_Log(self, "Failed to truncate (%s) (%d)", entry.name, errno);
      ok = Fail(failure, errno);
    }
    if (ok && record->leaf != finalLeaf) {
      if (renameat(record->directoryFd, record->leaf.c_str(), record->directoryFd, finalLeaf.c_str()) != 0) {
        StorageFile_Log(self, "Failed to rename file (%s) (%d)", entry.name, errno);
        ok = Fail(failure, errno);
      } else {
        record->leaf = finalLeaf;
      }
    }
    if (ok && expectedTime > 0) {
      WholeTime whole = ToWholeTime(expectedTime);
      timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(whole.seconds), static_cast<long>(whole.nanoseconds)}};
      if (futimens(record->fd, times) != 0) {
        StorageFile_Log(self, "Failed to set modified time (%s) (%d)", entry.name, errno);
        ok = Fail(failure, errno);
      }
    }
    if (ok && setAttributes) {
      struct stat status;
      if (fstat(record->fd, &status) != 0 || fchmod(record->fd, ModeFor(status.st_mode, entry.attributes)) != 0) {
        StorageFile_Log(self, "Failed to set attributes (%s) (%d)", entry.name, errno);
        ok = Fail(failure, errno);
      }
    }
  }
  CloseMember(self, record, 1);
  return ok;
}

bool FileCompleteInt(StorageFileStruct* self, void* fileList, void* member, Failure* failure) {
  Entry entry = ReadEntry(fileList, member);
  {
    std::lock_guard<std::mutex> hold(self->completedLock);
    if (self->completed.count(entry.name) != 0) return true;
  }
  if ((entry.attributes & kAttributeLink) != 0) return CompleteLink(self, entry, failure);
  bool setAttributes = entry.hasAttributes && !self->skipAttributes;
  double expectedTime = self->skipTimestamp ? 0 : entry.mtime;

  std::string leaf;
  int error = 0;
  int directoryFd = ResolveName(self, entry.name, false, &leaf, &error);
  bool anyFile = false;
  if (directoryFd >= 0) {
    struct stat status;
    anyFile = StatLeaf(directoryFd, leaf, &status) || StatLeaf(directoryFd, leaf + self->partialExtension, &status);
    close(directoryFd);
  } else if (error != ENOENT) {
    return Fail(failure, error);
  }
  bool needsWork = false;
  if (!anyFile) {
    if (entry.size != 0) {
      StorageFile_VerboseLog(self, "Skipping File Complete (%s)", entry.name);
      return true;
    }
    needsWork = true;  // an empty file is created
  } else {
    OpenRecord* record = OpenMember(self, entry.name, false, &error);
    if (record == nullptr) return Fail(failure, error);
    bool checked = false;
    {
      std::lock_guard<std::mutex> hold(record->lock);
      checked = CheckNeedsWork(self, record, entry, setAttributes, expectedTime, &needsWork, failure);
    }
    CloseMember(self, record, checked && needsWork ? 0 : 1);
    if (!checked) return false;
  }
  if (needsWork && !DoWork(self, entry, setAttributes, expectedTime, failure)) return false;
  {
    std::lock_guard<std::mutex> hold(self->completedLock);
    self->completed.insert(entry.name);
  }
  StorageFile_VerboseLog(self, "File Complete (%s)", entry.name);
  return true;
}

// ---- Reads and writes ----

// Moves the member's bytes between the request buffer and the file; the count moved.
int64_t Transfer(StorageFileStruct* self, OpenRecord* record, uint8_t* buffer, int32_t length, int64_t offset,
                 bool write, int* error) {
  int64_t moved = 0;
  while (moved < length) {
    ssize_t step = write ? pwrite(record->fd, buffer + moved, static_cast<size_t>(length - moved), offset + moved)
                         : pread(record->fd, buffer + moved, static_cast<size_t>(length - moved), offset + moved);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) {
      *error = errno;
      break;
    }
    if (step == 0) break;
    moved += step;
  }
  // The page-cache hint instead of lengthened transfers: the member's own range, nothing more.
  if ((self->extraOpenFlags & kExtraFlagNoBuffer) != 0 && moved > 0) {
    if (write) fdatasync(record->fd);
    posix_fadvise(record->fd, offset, moved, POSIX_FADV_DONTNEED);
  }
  MeterRW meter = self->storage != nullptr ? Storage_GetMeterRWHandle(self->storage) : nullptr;
  if (meter != nullptr && moved > 0) {
    if (write) {
      MeterRW_ReportWrite(meter, static_cast<int32_t>(moved));
    } else {
      MeterRW_ReportRead(meter, static_cast<int32_t>(moved));
    }
  }
  return moved;
}

void FileOperationComplete(StorageFileStruct* self, OpenRecord* record, StorageOperation* operation,
                           int64_t moved, int error, bool write) {
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  int32_t length = StorageRequest_MemberGetLength(request, member);
  if (error == 0 && moved < length) {
    CloseMember(self, record, 0);
    Storage_OperationComplete(operation, kStorageErrorUnderflow, 0);
    return;
  }
  void* fileList = FileListOfRequest(request);
  void* fileMember = StorageRequest_MemberGetFileListMemberHandle(request, member);
  Entry entry = ReadEntry(fileList, fileMember);
  void* pieceList = MetaFile_GetPieceListHandle(StorageRequest_GetMetaFileHandle(request));
  int64_t span = entry.size + entry.padding - 1;
  int32_t first = 0;
  int32_t last = 0;
  PieceList_GetIndexRangeByOffset(pieceList, entry.offset, span > 0 ? span : 0, false, &first, &last);
  if (error == 0 && first == last && StorageRequest_MemberIsFileLast(request, member)) {
    if (write && record->write) {
      int truncateError = 0;
      if (ftruncate(record->fd, entry.size) != 0) {
        truncateError = errno;
        StorageFile_Log(self, "Failed to truncate (%s) (%d)", entry.name, truncateError);
      }
      CloseMember(self, record, 0);
      Failure failure;
      if (!FileCompleteInt(self, fileList, fileMember, &failure)) {
        Storage_OperationComplete(operation, failure.error, failure.detail);
      } else {
        Storage_OperationComplete(operation, truncateError != 0 ? kStorageErrorOS : 0, truncateError);
      }
      return;
    }
    CloseMember(self, record, 1);
    Storage_OperationComplete(operation, 0, 0);
    return;
  }
  CloseMember(self, record, 0);
  Storage_OperationComplete(operation, error != 0 ? kStorageErrorOS : 0, error);
}

// A member read for a check made while reading: its bytes pass through a small buffer of the
// thread into the request's running digest, so that a piece found in place is never held whole.
int64_t TransferIntoDigest(StorageFileStruct* self, OpenRecord* record, void* request, int32_t length,
                           int64_t offset, int* error) {
  constexpr int32_t kChunk = 64 * 1024;
  thread_local std::unique_ptr<uint8_t[]> chunk;
  if (!chunk) chunk = std::make_unique<uint8_t[]>(kChunk);
  int64_t moved = 0;
  while (moved < length && *error == 0) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(kChunk, length - moved));
    int64_t got = Transfer(self, record, chunk.get(), want, offset + moved, false, error);
    if (got > 0) StorageRequest_DigestReadAdd(request, chunk.get(), static_cast<int32_t>(got));
    moved += got;
    if (got < want) break;
  }
  return moved;
}

void ReadOrWrite(StorageFileStruct* self, StorageOperation* operation, bool write) {
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  int32_t length = StorageRequest_MemberGetLength(request, member);
  bool digestRead = !write && StorageRequest_IsDigestRead(request);
  if (length == 0) {
    // No bytes to move; a read still accounts for the member's zero padding.
    if (digestRead) {
      StorageRequest_DigestReadMemberEnd(request, member);
    } else if (!write) {
      StorageRequest_AddContentLength(request, StorageRequest_MemberGetPadding(request, member));
    }
    Storage_OperationComplete(operation, 0, 0);
    return;
  }
  Entry entry = ReadEntry(FileListOfRequest(request), StorageRequest_MemberGetFileListMemberHandle(request, member));
  int error = 0;
  OpenRecord* record = OpenMember(self, entry.name, write, &error);
  if (record == nullptr) {
    Storage_OperationComplete(operation, kStorageErrorOS, error);
    return;
  }
  if (digestRead) {
    int64_t moved = TransferIntoDigest(self, record, request, length,
                                       StorageRequest_MemberGetFileOffset(request, member), &error);
    if (error == 0 && moved == length) StorageRequest_DigestReadMemberEnd(request, member);
    FileOperationComplete(self, record, operation, moved, error, false);
    return;
  }
  uint8_t* buffer = nullptr;
  StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &buffer);
  int64_t moved = Transfer(self, record, buffer, length, StorageRequest_MemberGetFileOffset(request, member), write,
                           &error);
  StorageRequest_ReleasePointer(request, &buffer);
  if (!write) {
    // The zero padding is not stored on disk; the buffer already holds zeros there.
    StorageRequest_AddContentLength(request,
                                    static_cast<int32_t>(moved) + StorageRequest_MemberGetPadding(request, member));
  }
  FileOperationComplete(self, record, operation, moved, error, write);
}

// ---- Erasing ----

void BuildIgnoreNames(StorageFileStruct* self) {
  self->ignore.clear();
  std::ifstream input(self->ignoreFile, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  std::string bytes = text.str();
  void* json = nullptr;
  void* tree = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&tree);
  JSON_SetDictionaryHandle(json, tree);
  if (!JSON_LoadBuffer(json, bytes.data(), static_cast<int32_t>(bytes.size()))) {
    int32_t code = 0;
    JSON_GetLastError(json, &code);
    StorageFile_Log(self, "Unable to parse ignore file (%s) (%d)", self->ignoreFile.c_str(), code);
  } else {
    void* root = nullptr;
    if (!Dictionary_SkipRootContainer(tree, &root) || root == nullptr) root = tree;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
      const char* name = nullptr;
      if (Dictionary_ItemCompareType(root, item, kDictionaryTypeString) &&
          Dictionary_ItemGetStringPtr(root, item, &name) && name != nullptr) {
        self->ignore.insert(name);
      }
    }
  }
  JSON_SetDictionaryHandle(json, nullptr);
  Dictionary_Release(&tree);
  JSON_Release(&json);
}

void LogCollapsed(void* user, const char* path) {
  StorageFile_VerboseLog(user, "Collapse directory (%s)", path);
}

// Removes the directories the erase emptied, deepest first, up to and including the root.
void CollapseDirectories(StorageFileStruct* self, std::string_view name) {
  StorageFile_CollapseDirectoriesBeneath(self->rootPath.c_str(), std::string(name).c_str(), LogCollapsed, self);
}

}  // namespace

// ---- Containment shared with the other back ends that keep files under a root ----

int StorageFile_OpenDirectoryBeneath(const char* rootPath, const char* relative, bool create, int* error) {
  Debug_CheckPointer(rootPath);
  Debug_CheckPointer(relative);
  // The walk follows "..", and openat2 hands it any name with a component still to make: such a
  // name is refused here, whatever the callers checked, before the root or anything in it is made.
  std::string_view directory = relative;
  if (!directory.empty() && !FileList_IsSafeName(directory.data(), static_cast<int32_t>(directory.size()))) {
    *error = kContainmentError;
    return -1;
  }
  int rootFd = OpenRoot(rootPath, create, error);
  if (rootFd < 0) return -1;
  int fd = OpenDirectoryBeneath(rootFd, relative, create, error);
  close(rootFd);
  return fd;
}

void StorageFile_CollapseDirectoriesBeneath(const char* rootPath, const char* name,
                                            void (*removed)(void* user, const char* path), void* user) {
  Debug_CheckPointer(rootPath);
  Debug_CheckPointer(name);
  std::string_view directory = name;
  std::string root = rootPath;
  if (root.empty() || root.back() != '/') root += '/';
  int error = 0;
  for (;;) {
    size_t slash = directory.rfind('/');
    if (slash == std::string_view::npos) break;
    directory = directory.substr(0, slash);
    size_t parentSlash = directory.rfind('/');
    std::string parent(parentSlash == std::string_view::npos ? std::string_view() : directory.substr(0, parentSlash));
    std::string leaf(parentSlash == std::string_view::npos ? directory : directory.substr(parentSlash + 1));
    int parentFd = StorageFile_OpenDirectoryBeneath(root.c_str(), parent.c_str(), false, &error);
    if (parentFd < 0) return;
    int directoryFd = openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd >= 0) {
      EnsureWritable(directoryFd);
      close(directoryFd);
    }
    bool gone = unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR) == 0;
    close(parentFd);
    if (!gone) return;
    if (removed != nullptr) removed(user, (root + std::string(directory)).c_str());
  }
  root.pop_back();
  if (rmdir(root.c_str()) == 0 && removed != nullptr) removed(user, root.c_str());
}

bool StorageFile_SetComponentWalkForTest(bool on) {
  g_componentWalk = on;
  return true;
}

CLASS_PRINT_DEFINE_FAMILY(StorageFile, Self, print, "StorageFile");
CLASS_REFCOUNT_DEFINE(StorageFile, void*, Self);

bool StorageFile_GetVerbose(void* backEnd) { return StorageFile_IsVerboseLevel(backEnd, 1); }

bool StorageFile_VerboseLog(void* backEnd, const char* format, ...) {
  StorageFileStruct* self = Self(backEnd);
  if (!StorageFile_GetVerbose(backEnd)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageFile_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFileStruct* self = Self(*backEnd);
  std::unique_lock<std::mutex> table(self->tableLock);
  while (!self->open.empty()) {
    OpenRecord* record = self->open.begin()->second;
    // Wait for the users of the record to finish.
    while (record->access.load() > 0) {
      table.unlock();
      Thread_Wait(1);
      table.lock();
    }
    self->open.erase(self->open.begin());
    DeleteRecord(record);
  }
  table.unlock();
  Class_Destroy(self);
  *backEnd = nullptr;
  return true;
}

bool StorageFile_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFileStruct* self =
      Class_Create(StorageFileStruct, kStorageFileTag, StorageFile_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageFile", __FILE__, __LINE__);
  int32_t pageSize = 0;
  if (Platform_GetPageSize(&pageSize) && pageSize > 0) self->pageSize = pageSize;
  *backEnd = self;
  return true;
}

bool StorageFile_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags) {
  StorageFileStruct* self = Self(backEnd);
  auto missing = [self](const char* key) {
    StorageFile_Log(self, "Configuration dictionary missing %s", key);
    return false;
  };
  char text[kNameSize] = "";
  if (!Storage_ConfigGetString(appConfig, storageConfig, "partialExtension", text, 32)) {
    return missing("partialExtension");
  }
  self->partialExtension = text;
  text[0] = 0;
  if (appConfig == nullptr || !Dictionary_GetStringByPath(appConfig, "storage.lockDirectory", text, sizeof text)) {
    return missing("lockDirectory");
  }
  String_Expand(text, sizeof text, nullptr, nullptr);
  if (text[0] != 0) Path_FixSlash(text, sizeof text, true);
  self->lockDirectory = text;
  bool systemBuffer = true;
  if (!Storage_ConfigGetBoolean(appConfig, storageConfig, "systemBuffer", &systemBuffer)) {
    return missing("systemBuffer");
  }
  if (!Storage_ConfigGetBoolean(appConfig, storageConfig, "skipTimestamp", &self->skipTimestamp)) {
    return missing("skipTimestamp");
  }
  if (!Storage_ConfigGetBoolean(appConfig, storageConfig, "skipAttributes", &self->skipAttributes)) {
    return missing("skipAttributes");
  }
  if (systemBuffer) {
    self->extraOpenFlags &= ~kExtraFlagNoBuffer;
  } else {
    self->extraOpenFlags |= kExtraFlagNoBuffer;
  }
  if (!Storage_ConfigGetBoolean(appConfig, storageConfig, "selfUpdate", &self->selfUpdate)) {
    return missing("selfUpdate");
  }
  text[0] = 0;
  if (storageConfig == nullptr || !Dictionary_GetStringByKey(storageConfig, "path", text, sizeof text) ||
      text[0] == 0) {
    return missing("path");
  }
  Path_FixSlash(text, sizeof text, true);
  self->rootPath = text;
  if (flags != nullptr) {
    std::error_code ignored;
    if (!std::filesystem::exists(self->rootPath, ignored) || std::filesystem::is_empty(self->rootPath, ignored)) {
      *flags |= kStorageFlagPad;
    }
  }
  text[0] = 0;
  self->ignoreFile.clear();
  if (storageConfig != nullptr && Dictionary_GetStringByKey(storageConfig, "ignore", text, sizeof text)) {
    char resolved[kNameSize] = "";
    Path_Resolve(text, resolved, sizeof resolved);
    self->ignoreFile = resolved;
  }
  self->storage = storage;
  return Storage_SetIdentifier(storage, self->rootPath.c_str());
}

bool StorageFile_Shutdown(void* backEnd, void*) {
  Self(backEnd);  // transfers finish within their step: nothing is held to complete here
  return true;
}
bool StorageFile_SetActive(void* backEnd, void*, bool) {
  Self(backEnd);
  return true;
}
bool StorageFile_Process(void* backEnd, void*) {
  Self(backEnd);
  return true;
}

bool StorageFile_Dump(void* backEnd, void*, void* dictionary) {
  StorageFileStruct* self = Self(backEnd);
  Dictionary_SetInt32ByKey(dictionary, "extraFileFlags", self->extraOpenFlags);
  Dictionary_SetStringByKey(dictionary, "lockDirectory", self->lockDirectory.c_str());
  Dictionary_SetStringByKey(dictionary, "outputPath", self->rootPath.c_str());
  Dictionary_SetStringByKey(dictionary, "partialExtension", self->partialExtension.c_str());
  std::lock_guard<std::mutex> hold(self->tableLock);
  Dictionary_SetInt32ByKey(dictionary, "openFiles", static_cast<int32_t>(self->open.size()));
  return true;
}

bool StorageFile_Exists(void* backEnd, StorageOperation* operation) {
  StorageFileStruct* self = Self(backEnd);
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  Entry entry = ReadEntry(FileListOfRequest(request), StorageRequest_MemberGetFileListMemberHandle(request, member));
  std::string leaf;
  int error = 0;
  int directoryFd = ResolveName(self, entry.name, false, &leaf, &error);
  struct stat status;
  bool exists = directoryFd >= 0 && StatLeaf(directoryFd, leaf, &status);
  if (directoryFd >= 0) close(directoryFd);
  return Storage_OperationComplete(operation, exists ? 0 : kStorageErrorNotFound, 0);
}

bool StorageFile_Get(void* backEnd, StorageOperation* operation) {
  ReadOrWrite(Self(backEnd), operation, false);
  return true;
}

bool StorageFile_Put(void* backEnd, StorageOperation* operation) {
  ReadOrWrite(Self(backEnd), operation, true);
  return true;
}

bool StorageFile_Erase(void* backEnd, StorageOperation* operation) {
  Self(backEnd);
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

bool StorageFile_FileErase(void* backEnd, StorageOperation* operation) {
  StorageFileStruct* self = Self(backEnd);
  void* fileList = Storage_OperationGetArgument1(operation);
  Entry entry = ReadEntry(fileList, reinterpret_cast<void*>(Storage_OperationGetArgument2(operation)));
  {
    std::lock_guard<std::mutex> table(self->tableLock);
    if (!self->ignoreBuilt) {
      if (!self->ignoreFile.empty() && access(self->ignoreFile.c_str(), F_OK) == 0) {
        int fd = open(self->ignoreFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Storage_OperationComplete(operation, kStorageErrorOS, errno);
        close(fd);
        BuildIgnoreNames(self);
      }
      self->ignoreBuilt = true;
    }
    if (self->ignore.count(entry.name) != 0) return Storage_OperationComplete(operation, 0, 0);
  }
  StorageFile_VerboseLog(self, "Erase (%s)", entry.name);
  std::string leaf;
  int error = 0;
  int directoryFd = ResolveName(self, entry.name, false, &leaf, &error);
  if (directoryFd < 0) {
    if (error == ENOENT) return Storage_OperationComplete(operation, 0, 0);
    return Storage_OperationComplete(operation, kStorageErrorOS, error);
  }
  // The file goes under its final name and under the partial name a write stopped midway left.
  std::vector<std::string> leaves = {leaf};
  if (!self->partialExtension.empty()) leaves.push_back(leaf + self->partialExtension);
  for (const std::string& name : leaves) {
    struct stat status;
    if (!StatLeaf(directoryFd, name, &status)) continue;
    // A link is removed as a link; a directory under a file's name is not this entry's to erase.
    if (S_ISDIR(status.st_mode)) {
      close(directoryFd);
      return Storage_OperationComplete(operation, kStorageErrorOS, EISDIR);
    }
    if (unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      int unlinkError = errno;
      close(directoryFd);
      return Storage_OperationComplete(operation, kStorageErrorOS, unlinkError);
    }
  }
  close(directoryFd);
  {
    std::lock_guard<std::mutex> table(self->tableLock);
    CollapseDirectories(self, entry.name);
  }
  Storage_SetIOTime(Storage_OperationGetStorage(operation), Time_GetCurrent());
  return Storage_OperationComplete(operation, 0, 0);
}

bool StorageFile_FileComplete(void* backEnd, StorageOperation* operation) {
  StorageFileStruct* self = Self(backEnd);
  Failure failure;
  bool done = FileCompleteInt(self, Storage_OperationGetArgument1(operation),
                              reinterpret_cast<void*>(Storage_OperationGetArgument2(operation)), &failure);
  return Storage_OperationComplete(operation, done ? 0 : failure.error, done ? 0 : failure.detail);
}

const StorageInterface StorageFile_INTERFACE = {
    .Name = "StorageFile",
    .Create = StorageFile_Create,
    .AddRef = StorageFile_AddRef,
    .Release = StorageFile_Release,
    .SetLogCallback = StorageFile_SetLogCallback,
    .Configure = StorageFile_Configure,
    .Shutdown = StorageFile_Shutdown,
    .SetActive = StorageFile_SetActive,
    .Dump = StorageFile_Dump,
    .Process = StorageFile_Process,
    .Exists = StorageFile_Exists,
    .Get = StorageFile_Get,
    .Put = StorageFile_Put,
    .Erase = StorageFile_Erase,
    .FileErase = StorageFile_FileErase,
    .FileComplete = StorageFile_FileComplete,
};
