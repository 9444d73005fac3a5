// The synchronous File: a reference-counted Stream over one descriptor with open modes, bounded
// open retries, parent-directory creation and one log line per failure; and FileMap, a read-only
// memory view of an open File.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/time.h"
#include "core/unittest.h"

namespace {

// Pause between open attempts of an existing file that fails to open, given to
// UnitTest_RetrySleep.
constexpr int32_t kOpenRetryPauseMs = 1000;
// Permission bits for a file the open creates: read and write for the owner only.
constexpr int32_t kNewFileMode = 0600;
// The error of an operation on a closed File (the system's bad-descriptor number).
constexpr int32_t kFileErrorNotOpen = EBADF;
// Masks that decide access in File_PlatformFlags. A share bit alone counts as the matching access,
// so FILE_SHAREWRITE by itself opens for writing.
constexpr int32_t kFileReadBits = FILE_READ | FILE_SHAREREAD;
constexpr int32_t kFileWriteBits = FILE_WRITE | FILE_SHAREWRITE;
constexpr int32_t kFileShareBits = FILE_SHAREREAD | FILE_SHAREWRITE;

}  // namespace

// Record behind a File handle. The stream member points back here through stream.object, so calls
// made through kGlobalFileVptr reach the functions below.
struct FileStruct {
  ClassHeader header;
  ClassPrint print;
  Stream stream;
  struct stat status;  // read at open; later writes do not update it
  // Number of open attempts for an existing file; File_Open makes none when this is 0 or below.
  int32_t retries;
  std::string path;  // resolved path of the last open, kept after close
  // Mode bits of the last open, read by File_AfterOpen.
  int32_t mode;
  int32_t descriptor;  // -1 when closed
  bool autoCreateDirectories;
};

// Record behind a FileMap handle; view is null while nothing is mapped.
struct FileMapStruct {
  ClassHeader header;
  void* view;
  uint64_t size;
};

namespace {

// Turns a handle into its record once Class_CheckTagAs has compared the tag with kFileTag.
FileStruct* File_Self(void* handle) { return Class_CheckTagAs<FileStruct>(handle, kFileTag, __FILE__, __LINE__); }

FileMapStruct* FileMap_Self(void* handle) {
  return Class_CheckTagAs<FileMapStruct>(handle, kFileMapTag, __FILE__, __LINE__);
}

void File_ClearError(FileStruct* self) { Stream_SetLastError(&self->stream, 0); }

// The stream keeps the first error until cleared, so a new failure replaces the old one.
void File_SetError(FileStruct* self, int32_t error) {
  Stream_SetLastError(&self->stream, 0);
  Stream_SetLastError(&self->stream, error);
}

// The platform error of the failure just seen, never 0.
PlatformErrorCode File_LastPlatformError() {
  PlatformErrorCode error = Platform_GetLastError();
  // When the platform reports no error, an I/O error is substituted, so a failed call never leaves
  // error 0 in the stream.
  return error != 0 ? error : kPlatformErrnoBase + EIO;
}

// Closed means -1, which File_Create, File_Close and failed opens store.
bool File_IsOpenSelf(const FileStruct* self) { return self->descriptor != -1; }

// Only access is decided here; truncation and appending are done after the open by File_AfterOpen.
// Examples: READ|WRITE gives O_RDWR|O_CREAT, READ|WRITE|APPEND gives O_RDWR with no creation, and
// SHAREWRITE alone gives O_WRONLY|O_CREAT.
int32_t File_PlatformFlags(int32_t mode) {
  bool read = (mode & kFileReadBits) != 0;
  bool write = (mode & kFileWriteBits) != 0;
  if (read && write) return (mode & FILE_APPEND) != 0 ? O_RDWR : O_RDWR | O_CREAT;
  if (read) return O_RDONLY;
  if (write) return O_WRONLY | O_CREAT;
  // A mode with no access bits, FILE_TEXT alone for instance, aborts.
  Debug_Abort("Unknown mode [%d]", mode);
}

bool File_Quiet(int32_t mode, PlatformErrorCode error) {
  // Silences logging only for the pair of FILE_QUIETMISSING and a not-found error; every other
  // failure is still logged.
  return (mode & FILE_QUIETMISSING) != 0 && Platform_ErrorMissing(error);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(File, File_Self, print, "File");

namespace {

// Shared exit for Read, Write and Peek on a closed File: it logs, records EBADF and returns false
// so callers can return its result directly.
bool File_NotOpen(void* file, FileStruct* self, const char* action, int32_t count) {
  File_Log(file, "No file handle is open - cannot %s [%s] (%d)", action, self->path.c_str(), count);
  File_SetError(self, kFileErrorNotOpen);
  return false;
}

// Positions and truncation asked for by the mode once an existing file is open; a mode with both
// bits ends up emptied.
bool File_AfterOpen(void* file, FileStruct* self) {
  if ((self->mode & FILE_APPEND) != 0 && !File_Seek(file, 0, kStreamSeekEnd)) return false;
  // File_Truncate cuts at the current position, so seeking to 0 first empties the file.
  if ((self->mode & FILE_TRUNCATE) != 0) return File_Seek(file, 0, kStreamSeekStart) && File_Truncate(file);
  return true;
}

// The reference and id operations that File and FileMap share.
template <typename Record>
int32_t File_ReleaseChecked(void** handle, Record* (*check)(void*)) {
  // The tag is checked before the count changes, so a handle of the wrong family is caught first;
  // a null handle goes straight to Class_Release.
  Debug_CheckPointer(handle);
  if (*handle != nullptr) check(*handle);
  return Class_Release(handle);
}

// Neither object gets an instance id, so this copies the empty id text of the head.
bool File_CopyInstanceId(const ClassHeader& header, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  // A size of 0 or below writes nothing; otherwise at most kInstanceIdSize bytes are copied.
  if (size > 0) memcpy(buffer, header.InstanceId, static_cast<size_t>(std::min(size, kInstanceIdSize)));
  return true;
}

// Creates the missing directory of the path the caller gave, whatever the outcome.
void File_CreateParent(const char* path) {
  char directory[kPathMaxSize];
  // The copy is cut at kPathMaxSize, so a longer path creates the directory of the cut text.
  String_CopyLength(directory, path, sizeof(directory));
  Path_RemoveFilename(directory);
  // A bare file name has no directory part and needs nothing created.
  if (directory[0] == 0) return;
  struct stat status;
  // Only a directory with nothing at its path is created. A failure here is ignored, and the open
  // that follows reports it.
  if (!Path_Stat(directory, false, &status)) Path_CreateDirectory(directory, false, nullptr);
}

}  // namespace

// The extern declaration gives this namespace-scope constant external linkage, which const alone
// would not, so other files can name it.
extern const StreamVptr kGlobalFileVptr;
constexpr StreamVptr kGlobalFileVptr = {
    .Peek = File_Peek,
    .Write = File_Write,
    .WriteAsync = nullptr,
    .Read = File_Read,
    .ReadAsync = nullptr,
    .Seek = File_Seek,
    .Flush = File_Flush,
    .Tell = File_Tell,
    .Length = File_Length,
    .IsOpen = File_IsOpen,
    .Close = File_Close,
};

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool File_Create(void** file) {
  Debug_CheckPointer(file);
  FileStruct* self = Class_Create(FileStruct, kFileTag, File_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "File", __FILE__, __LINE__);
  // Links the embedded stream back to this record before the operations table is attached.
  self->stream.object = self;
  self->stream.operations = &kGlobalFileVptr;
  self->retries = kFileDefaultRetries;
  self->descriptor = -1;
  // New Files start closed, with 20 attempts and parent directories created on open.
  self->autoCreateDirectories = true;
  *file = self;
  return true;
}

bool File_Delete(void** file) {
  Debug_CheckPointer(file);
  FileStruct* self = File_Self(*file);
  // An open File is closed here, with a log line, so its descriptor is not lost with the record.
  if (File_IsOpenSelf(self)) {
    File_Log(self, "File not properly closed on delete [%s]", self->path.c_str());
    File_Close(self);
  }
  File_Reset(self);
  Class_Destroy(self);
  *file = nullptr;
  return true;
}

void* File_AddRef(void* file) { return Class_AddRef(File_Self(file)); }

int32_t File_Release(void** file) { return File_ReleaseChecked(file, File_Self); }

bool File_GetInstanceId(void* file, char* buffer, int32_t size) {
  return File_CopyInstanceId(File_Self(file)->header, buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------------------------

bool File_Open(void* file, const char* path, int32_t mode) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(path);
  // Unbuffered mode is refused outright, because File keeps no buffer to bypass.
  Debug_AssertText((mode & FILE_NOBUFFER) == 0, "ThisIsNot(flags, FILE_NOBUFFER)",
                   "Unbuffered I/O not supported in synchronous files");
  File_ClearError(self);
  // A File holds one descriptor, so opening over an open one is a programming error.
  Debug_AssertText(self->descriptor == -1, "self->handle == 0",
                   "Previous file [%s] must be closed before opening [%s]", self->path.c_str(), path);
  // Flags are derived before any state changes, so a mode without access aborts before path or
  // mode are stored.
  int32_t flags = File_PlatformFlags(mode);
  self->mode = mode;
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_Fix(resolved, sizeof(resolved), kPathFixNoTrailingSeparator);
  // The resolved path is stored even when the open fails, so log lines and File_GetPath name the
  // file that was tried.
  self->path = resolved;
  int32_t share = mode & kFileShareBits;

  // With 20 retries, an existing file that keeps failing is tried 20 times with 19 pauses.
  for (int32_t attempt = 0; attempt < self->retries; ++attempt) {
    // Status is read without following a final link, and it fills self->status; the open below
    // then replaces it.
    if (Path_Stat(resolved, false, &self->status)) {
      int32_t descriptor = Platform_Open(resolved, flags, share, kNewFileMode);
      if (descriptor != -1) {
        self->descriptor = descriptor;
        // The size is the opened file's: a symbolic link or a bundle leads to another file.
        fstat(descriptor, &self->status);
        if (File_AfterOpen(file, self)) return true;
        // A file that could not be emptied or positioned as asked is not handed out.
        int32_t error = File_GetLastError(file);
        close(self->descriptor);
        self->descriptor = -1;
        File_SetError(self, error);
        return false;
      }
      // No pause after the last attempt, which goes straight to the failure report.
      if (attempt + 1 >= self->retries) break;
      // The error is read before the pause, so the log line shows the failed open.
      PlatformErrorCode error = File_LastPlatformError();
      UnitTest_RetrySleep(kOpenRetryPauseMs);
      if (!File_Quiet(mode, error)) File_Log(file, "Retrying open file (%s) (%d) [Err: %d]", resolved, attempt, error);
      continue;
    }
    // A missing file is not retried: it is created when the mode writes, else the open fails.
    if ((mode & FILE_WRITE) == 0) break;
    // Directories are created only when the file is missing at the first attempt, from the path as
    // the caller wrote it.
    if (attempt == 0 && self->autoCreateDirectories) File_CreateParent(path);
    int32_t descriptor = Platform_Open(resolved, flags, share, kNewFileMode);
    if (descriptor == -1) break;
    self->descriptor = descriptor;
    fstat(descriptor, &self->status);
    return true;
  }

  // Taken from the last failed stat or open. A missing file opened without FILE_WRITE ends here
  // with the stat's not-found error.
  PlatformErrorCode error = Platform_GetLastError();
  self->descriptor = -1;
  File_SetError(self, error);
  if (!File_Quiet(mode, error)) {
    File_Log(file, "Unable to open file [%s][%.8X](%d : %.8X)", resolved, flags, error, error);
  }
  return false;
}

bool File_OpenDescriptor(void* file, int32_t descriptor, const char* path) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(path);
  File_ClearError(self);
  Debug_AssertText(self->descriptor == -1, "self->handle == 0",
                   "Previous file [%s] must be closed before opening [%s]", self->path.c_str(), path);
  // Files opened on a descriptor are always read-only; path is kept only for logs and the time
  // functions.
  self->mode = FILE_READ;
  self->path = path;
  // The duplicate gets close-on-exec and shares the file offset with the caller's descriptor, so
  // the rewind below also moves the caller's position.
  int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  // A descriptor that cannot seek, such as a pipe, fails here and the duplicate is closed again.
  if (duplicate >= 0 && fstat(duplicate, &self->status) == 0 && lseek(duplicate, 0, SEEK_SET) == 0) {
    self->descriptor = duplicate;
    return true;
  }
  PlatformErrorCode error = File_LastPlatformError();
  if (duplicate >= 0) close(duplicate);
  File_SetError(self, error);
  File_Log(file, "Unable to open file [%s] on descriptor %d (%d : %.8X)", path, descriptor, error, error);
  return false;
}

bool File_IsOpen(void* file) { return File_IsOpenSelf(File_Self(file)); }

bool File_Close(void* file) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  if (!File_IsOpenSelf(self)) return true;
  int descriptor = self->descriptor;
  // Linux releases the descriptor even when close reports an error; keeping the number would
  // let a later close hit a descriptor opened elsewhere meanwhile.
  self->descriptor = -1;
  if (close(descriptor) == 0) return true;
  // errno is saved for the log line before File_LastPlatformError reads the platform error.
  int systemError = errno;
  File_SetError(self, File_LastPlatformError());
  File_Log(file, "Unable to close [%s] [Err: %d]", self->path.c_str(), systemError);
  return false;
}

bool File_Reset(void* file) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  // Any failure of the close stays in the stream error and the log, but Reset still returns true.
  File_Close(file);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------------

bool File_Read(void* file, void* buffer, int32_t count, int32_t* got) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(got);
  int32_t injected = 0;
  // An error injected by the unit-test layer for this path (false asks about reads) wins before
  // any reading or clearing.
  if (UnitTest_GetFileError(self->path.c_str(), false, &injected)) {
    File_SetError(self, injected);
    return false;
  }
  File_ClearError(self);
  *got = 0;
  if (!File_IsOpenSelf(self)) return File_NotOpen(file, self, "read", count);
  ssize_t bytes = -1;
  do {
    // A negative count sets EINVAL without calling read, and takes the same failure path as a
    // failed read.
    bytes = count < 0 ? (errno = EINVAL, -1) : read(self->descriptor, buffer, static_cast<size_t>(count));
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0) {
    PlatformErrorCode error = File_LastPlatformError();
    File_SetError(self, error);
    File_Log(file, "Failed to read [%s] %d [Err: %d]", self->path.c_str(), count, error);
    return false;
  }
  *got = static_cast<int32_t>(bytes);
  // End of file gives false with got 0 and error 0; callers tell it from a failure through
  // File_GetLastError.
  return bytes > 0;
}

bool File_Write(void* file, const void* data, int32_t count, int32_t* written) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(data);
  Debug_CheckPointer(written);
  int32_t injected = 0;
  if (UnitTest_GetFileError(self->path.c_str(), true, &injected)) {
    File_SetError(self, injected);
    return false;
  }
  File_ClearError(self);
  *written = 0;
  if (!File_IsOpenSelf(self)) return File_NotOpen(file, self, "write", count);
  // A negative count is refused before anything is written, with written left at 0.
  if (count < 0) {
    File_SetError(self, kPlatformErrnoBase + EINVAL);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  int32_t done = 0;
  // Partial writes are continued until all bytes are out. Example: count 10, a first write of 6
  // and a second of 4 give written 10 and true.
  while (done < count) {
    ssize_t piece = write(self->descriptor, bytes + done, static_cast<size_t>(count - done));
    if (piece < 0 && errno == EINTR) continue;
    if (piece <= 0) {
      // A write that returns 0 bytes would never finish, so it is reported as an I/O error.
      PlatformErrorCode error = piece < 0 ? File_LastPlatformError() : kPlatformErrnoBase + EIO;
      File_SetError(self, error);
      File_Log(file, "Failed to write [%s] %d (%d)", self->path.c_str(), count, error);
      break;
    }
    done += static_cast<int32_t>(piece);
  }
  *written = done;
  return done == count;
}

// Reads like File_Read without the test-injection hook, then moves back by what was read. Example:
// at 100, peeking 16 bytes gets 16 and the position returns to 100.
bool File_Peek(void* file, void* buffer, int32_t count, int32_t* got) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(got);
  File_ClearError(self);
  *got = 0;
  if (!File_IsOpenSelf(self)) return File_NotOpen(file, self, "read", count);
  ssize_t bytes = -1;
  do {
    bytes = count < 0 ? (errno = EINVAL, -1) : read(self->descriptor, buffer, static_cast<size_t>(count));
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0) {
    PlatformErrorCode error = File_LastPlatformError();
    File_SetError(self, error);
    File_Log(file, "Failed to peek [%s] %d [Err: %d]", self->path.c_str(), count, error);
    return false;
  }
  if (bytes > 0) lseek(self->descriptor, -static_cast<off_t>(bytes), SEEK_CUR);
  *got = static_cast<int32_t>(bytes);
  return bytes > 0;
}

bool File_Seek(void* file, int64_t offset, int32_t whence) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  if (!File_IsOpenSelf(self)) {
    File_Log(file, "No file handle is open - cannot %s", "seek");
    return false;
  }
  int origin = whence == kStreamSeekCurrent ? SEEK_CUR : whence == kStreamSeekEnd ? SEEK_END : SEEK_SET;
  // A whence outside the three stream origins becomes -1, so lseek refuses it and the failure is
  // logged.
  if (whence < kStreamSeekStart || whence > kStreamSeekEnd) origin = -1;
  if (lseek(self->descriptor, static_cast<off_t>(offset), origin) != -1) return true;
  int systemError = errno;
  File_SetError(self, File_LastPlatformError());
  File_Log(file, "Failed to seek [%s] (%d:%I64d) [Err: %d]", self->path.c_str(), whence, offset, systemError);
  return false;
}

bool File_Tell(void* file, int64_t* position) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(position);
  *position = 0;
  if (!File_IsOpenSelf(self)) {
    File_Log(file, "No file handle is open - cannot tell");
    return false;
  }
  off_t current = lseek(self->descriptor, 0, SEEK_CUR);
  // A failed lseek gives false with position 0, and nothing is logged.
  if (current == -1) return false;
  *position = current;
  return true;
}

// Measures the open file now, unlike File_GetFilesizeBytes. Example: at 40 in a 1000-byte file,
// start is 40, end is 1000, and the position returns to 40.
bool File_Length(void* file, int64_t* length) {
  Debug_CheckPointer(length);
  *length = 0;
  int64_t start = 0;
  int64_t end = 0;
  if (!File_Tell(file, &start) || !File_Seek(file, 0, kStreamSeekEnd) || !File_Tell(file, &end)) return false;
  File_Seek(file, start, kStreamSeekStart);
  *length = end;
  return true;
}

bool File_Flush(void* file) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  if (!File_IsOpenSelf(self)) {
    File_Log(file, "No file handle is open - cannot %s", "flush");
    return false;
  }
  // fsync pushes data to storage; File keeps no buffer of its own to empty first.
  if (fsync(self->descriptor) == 0) return true;
  PlatformErrorCode error = File_LastPlatformError();
  File_SetError(self, error);
  File_Log(file, "Failed to flush [%s] [Err: %d]", self->path.c_str(), error);
  return false;
}

bool File_Truncate(void* file) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  int64_t position = 0;
  // A closed File fails in File_Tell, which logs.
  if (!File_Tell(file, &position)) return false;
  if (ftruncate(self->descriptor, static_cast<off_t>(position)) == 0) return true;
  PlatformErrorCode error = File_LastPlatformError();
  File_SetError(self, error);
  File_Log(file, "Unable to truncate file [%s] [%I64d] [LE: %d]", self->path.c_str(), position, error);
  return false;
}

bool File_TruncateAt(void* file, int64_t offset) {
  FileStruct* self = File_Self(file);
  if (!File_Seek(file, offset, kStreamSeekStart)) {
    File_Log(file, "Unable to seek to position for truncation [%s] [%I64d]", self->path.c_str(), offset);
    return false;
  }
  // The position stays at offset after the cut.
  return File_Truncate(file);
}

// ---------------------------------------------------------------------------------------------
// Locks and sparse files
// ---------------------------------------------------------------------------------------------

namespace {

// Platform_Lock works from the current position for a length, so the position is moved to start
// and put back. Example: at 500, locking [100, 200) seeks to 100, locks 100 bytes and returns to
// 500.
bool File_LockRange(void* file, int64_t start, int64_t end, bool lock) {
  FileStruct* self = File_Self(file);
  int64_t position = 0;
  if (!File_Tell(file, &position)) return false;
  bool moved = position != start;
  if (moved && !File_Seek(file, start, kStreamSeekStart)) return false;
  // The full 64-bit length: a cut one could lock a range other than the one asked for.
  int32_t result = Platform_Lock(self->descriptor, lock ? kPlatformLockExclusive : kPlatformLockRelease, end - start);
  // The lock's error is taken before the position is restored, so the seek cannot replace it.
  PlatformErrorCode error = result == -1 ? File_LastPlatformError() : 0;
  if (moved) File_Seek(file, position, kStreamSeekStart);
  if (result != -1) return true;
  File_SetError(self, error);
  if (File_IsVerboseLevel(file, 1)) {
    File_Log(file, "Failed to %s %d [%s](%I64d - %I64d)", lock ? "Lock" : "Unlock", result, self->path.c_str(),
             start, end);
  }
  return false;
}

}  // namespace

bool File_Lock(void* file, int64_t start, int64_t end) { return File_LockRange(file, start, end, true); }

bool File_Unlock(void* file, int64_t start, int64_t end) { return File_LockRange(file, start, end, false); }

bool File_EnableSparseMode(void* file) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  // A closed File gives false with no error and no log.
  if (!File_IsOpenSelf(self)) return false;
  if (Platform_SparseMode(self->descriptor, true)) return true;
  PlatformErrorCode error = File_LastPlatformError();
  File_SetError(self, error);
  if (File_IsVerboseLevel(file, 1)) File_Log(file, "Failed to set file to sparse mode (%d:%.8X)", error, error);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------------------------

namespace {

// Times are read through the stored path, not the descriptor, so they are those of whatever lies
// at that path now.
bool File_GetTime(void* file, bool creation, double* time) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(time);
  *time = 0;
  struct tm broken = {};
  const char* path = self->path.c_str();
  bool done = creation ? Platform_GetFileTime(path, nullptr, nullptr, &broken, nullptr, nullptr)
                       : Platform_GetFileTime(path, nullptr, nullptr, nullptr, nullptr, &broken);
  if (!done) {
    File_SetError(self, File_LastPlatformError());
    return false;
  }
  // If the conversion fails, the result is false with the error cleared.
  File_ClearError(self);
  return Time_ConvertTmToEncoded(&broken, time);
}

bool File_SetTime(void* file, bool creation, double time) {
  FileStruct* self = File_Self(file);
  File_ClearError(self);
  struct tm broken = {};
  // An encoded time that cannot be converted gives false with error 0, and the file is left
  // untouched.
  if (!Time_ConvertEncodedToTm(&broken, time)) return false;
  const char* path = self->path.c_str();
  bool done = creation ? Platform_SetFileTime(path, nullptr, nullptr, &broken, nullptr, nullptr)
                       : Platform_SetFileTime(path, nullptr, nullptr, nullptr, nullptr, &broken);
  if (!done) File_SetError(self, File_LastPlatformError());
  return done;
}

}  // namespace

bool File_GetCreationTime(void* file, double* time) { return File_GetTime(file, true, time); }
bool File_GetModifiedTime(void* file, double* time) { return File_GetTime(file, false, time); }
bool File_SetCreationTime(void* file, double time) { return File_SetTime(file, true, time); }
bool File_SetModifiedTime(void* file, double time) { return File_SetTime(file, false, time); }

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

bool File_GetFilesizeBytes(void* file, int64_t* size) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(size);
  *size = static_cast<int64_t>(self->status.st_size);
  return true;
}

int32_t File_GetLastError(void* file) { return Stream_GetLastError(&File_Self(file)->stream); }

bool File_GetStreamHandle(void* file, Stream** stream) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(stream);
  *stream = &self->stream;
  return true;
}

// The pointer lives inside the path string and is invalid once a later open replaces the path.
const char* File_GetPathPtr(void* file) { return File_Self(file)->path.c_str(); }

bool File_GetPath(void* file, char* buffer, int32_t size) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(buffer);
  // The copy is cut to size.
  String_CopyLength(buffer, self->path.c_str(), size);
  return true;
}

bool File_SetRetries(void* file, int32_t count) {
  // 0 or below makes File_Open fail without trying.
  File_Self(file)->retries = count;
  return true;
}

bool File_GetRetries(void* file, int32_t* count) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(count);
  *count = self->retries;
  return true;
}

bool File_SetAutoCreateDirectories(void* file, bool on) {
  File_Self(file)->autoCreateDirectories = on;
  return true;
}

bool File_GetAutoCreateDirectories(void* file, bool* on) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(on);
  *on = self->autoCreateDirectories;
  return true;
}

bool File_GetVerbose(void* file, bool* on) {
  FileStruct* self = File_Self(file);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

// ---------------------------------------------------------------------------------------------
// File maps
// ---------------------------------------------------------------------------------------------

bool FileMap_Create(void** map) {
  Debug_CheckPointer(map);
  *map = Class_Create(FileMapStruct, kFileMapTag, FileMap_Delete, kClassCreatePlain);
  return true;
}

bool FileMap_Delete(void** map) {
  Debug_CheckPointer(map);
  FileMapStruct* self = FileMap_Self(*map);
  // A view still mapped is unmapped, with a debug line, so the mapping is not left behind.
  if (self->view != nullptr) {
    Log_Debug("View not properly unmapped on delete");
    FileMap_UnmapViewOfFile(self);
  }
  Class_Destroy(self);
  *map = nullptr;
  return true;
}

void* FileMap_AddRef(void* map) { return Class_AddRef(FileMap_Self(map)); }

int32_t FileMap_Release(void** map) { return File_ReleaseChecked(map, FileMap_Self); }

bool FileMap_GetInstanceId(void* map, char* buffer, int32_t size) {
  return File_CopyInstanceId(FileMap_Self(map)->header, buffer, size);
}

bool FileMap_MapViewOfFile(void* map, void* file) {
  FileMapStruct* self = FileMap_Self(map);
  FileStruct* source = File_Self(file);
  Debug_AssertText(self->view == nullptr, "self->view == nullptr",
                   "Previous view of file must be unmapped before mapping new view of file [%s]", source->path.c_str());
  // The length asked for is the size recorded when the File was opened, not its current length.
  int64_t size = 0;
  File_GetFilesizeBytes(file, &size);
  self->size = static_cast<uint64_t>(size);
  if (Platform_MapViewOfFile(source->descriptor, 0, nullptr, &self->view, &self->size)) return true;
  // On failure the record returns to the unmapped state, so FileMap_IsViewMapped stays false.
  self->view = nullptr;
  self->size = 0;
  return false;
}

bool FileMap_UnmapViewOfFile(void* map) {
  FileMapStruct* self = FileMap_Self(map);
  if (self->view == nullptr) return true;
  // If unmapping fails, the size is kept, so a later call can try again with the same length.
  if (!Platform_UnmapViewOfFile(&self->view, self->size)) return false;
  self->size = 0;
  return true;
}

bool FileMap_IsViewMapped(void* map) { return FileMap_Self(map)->view != nullptr; }

bool FileMap_GetPointer(void* map, void** address, uint64_t* size) {
  FileMapStruct* self = FileMap_Self(map);
  Debug_CheckPointer(address);
  Debug_CheckPointer(size);
  if (self->view == nullptr) {
    *address = nullptr;
    *size = 0;
    return false;
  }
  *address = self->view;
  *size = self->size;
  // Each successful call adds one reference, and FileMap_ReleasePointer must drop it.
  Class_AddRef(self);
  return true;
}

bool FileMap_ReleasePointer(void* map, void** address) {
  FileMapStruct* self = FileMap_Self(map);
  Debug_CheckPointer(address);
  *address = nullptr;
  // Class_Release takes the address of a pointer, so a local copy keeps the caller's map handle
  // out of its reach.
  void* copy = self;
  Class_Release(&copy);
  return true;
}
