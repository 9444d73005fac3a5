// Asynchronous files over positional reads and writes (pread/pwrite) run on the
// "com.tarnwell.asyncfile" work queue.
//
// Each open makes a channel: the descriptor, a reference on the file and a completion group that
// counts operations whose I/O is still running. An operation leaves the group just before its
// callback runs, so a close waits for the I/O and not for the callbacks, and may itself be called
// from a callback. The channel's clean-up, posted by the close, closes the descriptor and drops the
// file reference on the queue.
//
// Reads run side by side. A channel's writes are served by one queue thread at a time, which takes
// every write queued meanwhile in one go: a download hands over many small buffers, and waking a
// thread for each cost more than the writes. The writes of a batch leave the group together, and
// writes queued during their callbacks go on on another queue thread, so a callback may close.
//
// States: closed (handle -1, no channel) --AsyncFile_Open--> open --AsyncFile_Close--> closed
#include "core/linux/asyncfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/critsection.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/linux/workqueue.h"
#include "core/stream-internal.h"
#include "core/time.h"
#include "core/unittest.h"

namespace {

constexpr const char* kFileQueueLabel = "com.tarnwell.asyncfile";
constexpr uint32_t kFileChannelTag = 0x28B822FE;
constexpr int32_t kDefaultRetries = 20;
constexpr int32_t kOpenRetryPauseMs = 100;
constexpr int32_t kNewFileMode = 0600;  // read and write for everyone, less the umask
constexpr mode_t kNewFilePermissions = 0666;  // kNewFileMode as Platform_Open gives it to the system
// Transfers are delivered (and counted on the meter) in pieces of at most this size.
constexpr int32_t kDeliveryBytes = 1 << 20;
// Rename replaces an existing target and flushes it to disk.
constexpr int32_t kRenameFlags = kPlatformMoveReplaceExisting | kPlatformMoveWriteThrough;
constexpr PlatformErrorCode kErrorNoChannel = kPlatformErrnoBase + EBADF;
constexpr PlatformErrorCode kErrorConversion = kPlatformErrnoBase + EINVAL;

}  // namespace

struct FileChannel;
struct AsyncFileOperation;

struct AsyncFileStruct {
  ClassHeader header;
  Stream stream;
  int32_t handle;  // -1 when closed
  MeterRW meter;
  CriticalSection lock;  // guards the channel
  std::atomic<int32_t> pendingReads;
  std::atomic<int32_t> pendingWrites;
  std::string path;
  int32_t retries;
  int32_t openFlags;
  std::atomic<double> lastUsedTime;
  FileChannel* context;
  bool autoCreateDirectories;
  std::atomic<bool> lastCallback;  // the callback of the last outstanding operation of its kind runs
  bool verbose;
};

struct FileChannel {
  ClassHeader header;
  AsyncFileStruct* file;  // a reference, dropped by the clean-up
  int32_t descriptor;
  std::mutex groupMutex;
  std::condition_variable groupEmpty;
  int32_t outstanding;  // operations whose I/O has not finished; guarded by groupMutex
  std::vector<AsyncFileOperation*> writes;  // queued, not yet taken; guarded by groupMutex
  bool writing = false;  // a queue thread serves the writes; guarded by groupMutex
};

struct AsyncFileOperation {
  int64_t offset;
  int32_t bufferSize;
  int32_t done;
  uint8_t* buffer;
  bool write;
  AsyncFileStruct* file;
  FileChannel* channel;
  void* user;
  AsyncFileCallback callback;
  int32_t error;
};

namespace {

struct AsyncFileGlobal {
  std::atomic<int32_t> openChannels{0};
  core::WorkQueue* queue = nullptr;
};

std::atomic<AsyncFileGlobal*> g_async_file{nullptr};

AsyncFileStruct* AsyncFile_Self(void* handle) {
  return Class_CheckTagAs<AsyncFileStruct>(handle, kAsyncFileTag, __FILE__, __LINE__);
}

AsyncFileGlobal* AsyncFile_Global() {
  AsyncFileGlobal* global = g_async_file.load();
  Debug_CheckPointer(global);
  return global;
}

bool AsyncFile_DeleteFunction(void** handle) { return AsyncFile_Delete(reinterpret_cast<AsyncFile*>(handle)); }

// The start of every synchronous operation.
void BeginSynchronous(AsyncFileStruct* self) {
  Stream_SetLastError(&self->stream, 0);
  self->lastUsedTime = Time_GetCurrent();
}

bool FailWith(AsyncFileStruct* self, PlatformErrorCode error) {
  Stream_SetLastError(&self->stream, error);
  return false;
}

bool FailWithPlatformError(AsyncFileStruct* self) { return FailWith(self, Platform_GetLastError()); }

// The platform's flags for a mode; which of them create and which empty an existing file.
int32_t PlatformFlags(int32_t mode) {
  bool read = (mode & FILE_READ) != 0;
  bool write = (mode & FILE_WRITE) != 0;
  if (read && write) return (mode & FILE_APPEND) != 0 ? O_RDWR : O_RDWR | O_CREAT;
  if (read) return O_RDONLY;
  if (write) return O_WRONLY | O_CREAT | O_TRUNC;
  Debug_Abort("Unknown mode [%d]", mode);
}

void KeepOutOfCache(AsyncFileStruct* self, int32_t descriptor) {
  int32_t result = posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  if (result != 0) Stream_SetLastError(&self->stream, kPlatformErrnoBase + result);
}

// What the mode asks of a file that existed before the open; failures are recorded, the open stands.
void AfterOpeningExisting(AsyncFileStruct* self, int32_t descriptor, int32_t mode) {
  if ((mode & FILE_NOBUFFER) != 0) KeepOutOfCache(self, descriptor);
  if ((mode & FILE_APPEND) != 0 && lseek(descriptor, 0, SEEK_END) == -1) FailWithPlatformError(self);
  if ((mode & FILE_TRUNCATE) != 0 && ftruncate(descriptor, 0) != 0) FailWithPlatformError(self);
}

// The directory of the path as the caller gave it, when it names one.
void CreateParentDirectory(const char* path) {
  char directory[kPathMaxSize];
  if (!Path_ParseDirectory(path, directory, sizeof(directory)) || directory[0] == 0) return;
  if (!Path_DirectoryExists(directory)) Path_CreateDirectory(path, true, nullptr);
}

void CleanUpChannel(void*, void* item) {
  auto* channel = static_cast<FileChannel*>(item);
  close(channel->descriptor);
  AsyncFileStruct* file = channel->file;
  Class_Destroy(channel);
  AsyncFile_Release(&file);
  AsyncFile_Global()->openChannels.fetch_sub(1);
}

// Under the file's lock.
void MakeChannel(AsyncFileStruct* self) {
  Debug_AssertText(self->context == nullptr, "!self->context", "File channel already created");
  FileChannel* channel = Class_Create(FileChannel, kFileChannelTag, nullptr, kClassCreatePlain);
  channel->file = Class_AddRef(self);
  channel->descriptor = self->handle;
  AsyncFile_Global()->openChannels.fetch_add(1);
  self->context = channel;
}

// The end of every open: the descriptor becomes the file's channel, or the failure its last error.
bool FinishOpen(AsyncFileStruct* self, int32_t descriptor, PlatformErrorCode failure, int32_t flags, int32_t mode) {
  if (descriptor == -1) {
    if (failure == 0) failure = Platform_GetLastError();
    Stream_SetLastError(&self->stream, 0);
    Stream_SetLastError(&self->stream, failure);
    self->handle = -1;
    if ((mode & FILE_QUIETMISSING) == 0 || !Platform_ErrorMissing(failure)) {
      Log_Debug("Unable to open file [%s][%.8X](%d : %.8X)", self->path.c_str(), flags, failure, failure);
    }
    return false;
  }
  self->handle = descriptor;
  core::ScopedCriticalSection hold(self->lock);
  MakeChannel(self);
  return true;
}

void LeaveGroup(FileChannel* channel) {
  std::lock_guard<std::mutex> hold(channel->groupMutex);
  if (--channel->outstanding == 0) channel->groupEmpty.notify_all();
}

std::atomic<int32_t>& PendingOf(AsyncFileStruct* self, bool write) {
  return write ? self->pendingWrites : self->pendingReads;
}

void CompleteOperation(AsyncFileOperation* operation, int32_t error) {
  AsyncFileStruct* self = operation->file;
  int32_t injected = 0;
  if (UnitTest_GetFileError(self->path.c_str(), operation->write, &injected)) error = injected;
  Stream_SetLastError(&self->stream, error);
  std::atomic<int32_t>& pending = PendingOf(self, operation->write);
  if (operation->callback != nullptr) {
    bool last = pending.load() == 1;
    if (last) self->lastCallback = true;
    operation->callback(self, operation->user, operation->offset, operation->buffer, operation->done, error);
    if (last) self->lastCallback = false;
  }
  pending.fetch_sub(1);
  delete operation;
}

// The operation's transfer; the error, 0 when all of it moved.
int32_t Transfer(AsyncFileOperation* operation) {
  AsyncFileStruct* self = operation->file;
  int32_t descriptor = operation->channel->descriptor;
  while (operation->done < operation->bufferSize) {
    size_t piece = static_cast<size_t>(std::min(operation->bufferSize - operation->done, kDeliveryBytes));
    uint8_t* at = operation->buffer + operation->done;
    off_t position = static_cast<off_t>(operation->offset + operation->done);
    ssize_t moved = operation->write ? pwrite(descriptor, at, piece, position) : pread(descriptor, at, piece, position);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return Platform_GetLastError();
    if (moved == 0) {
      // A read at the end of the file completes short and without error.
      return operation->write ? kPlatformErrnoBase + EIO : 0;
    }
    operation->done += static_cast<int32_t>(moved);
    if (operation->write) {
      MeterRW_ReportWrite(self->meter, static_cast<int32_t>(moved));
    } else {
      MeterRW_ReportRead(self->meter, static_cast<int32_t>(moved));
    }
  }
  return 0;
}

// Ends an operation whose transfer is done and that has left its group.
void Finish(AsyncFileOperation* operation) {
  AsyncFileStruct* self = operation->file;
  CompleteOperation(operation, operation->error);
  AsyncFile_Release(&self);
}

void RunOperation(void*, void* item) {
  auto* operation = static_cast<AsyncFileOperation*>(item);
  operation->error = Transfer(operation);
  LeaveGroup(operation->channel);
  Finish(operation);
}

// Every write queued on the channel so far, in queue order; see the top of the file.
void RunWrites(void* context, void*) {
  auto* channel = static_cast<FileChannel*>(context);
  std::vector<AsyncFileOperation*> batch;
  {
    std::lock_guard<std::mutex> hold(channel->groupMutex);
    batch.swap(channel->writes);
  }
  for (AsyncFileOperation* operation : batch) operation->error = Transfer(operation);
  {
    std::lock_guard<std::mutex> hold(channel->groupMutex);
    channel->outstanding -= static_cast<int32_t>(batch.size());
    if (channel->writes.empty()) {
      channel->writing = false;
    } else {
      // Still outstanding, so the channel stays until that thread has served them.
      AsyncFile_Global()->queue->Post(RunWrites, channel, nullptr);
    }
    if (channel->outstanding == 0) channel->groupEmpty.notify_all();
  }
  for (AsyncFileOperation* operation : batch) Finish(operation);
}

// An operation run on a queue thread, or on the calling thread when now is set.
bool StartOperation(AsyncFileStruct* self, int64_t offset, void* buffer, int32_t length, void* user,
                    AsyncFileCallback callback, bool write, bool now = false) {
  Debug_CheckPointer(buffer);
  Debug_AssertText(self->handle != -1, "self->handle != -1", "Attempted to use an invalid handle");
  self->lastUsedTime = Time_GetCurrent();
  auto* operation = new AsyncFileOperation{
      offset, std::max(length, 0), 0, static_cast<uint8_t*>(buffer), write, self, nullptr, user, callback, 0};
  PendingOf(self, write).fetch_add(1);
  {
    core::ScopedCriticalSection hold(self->lock);
    FileChannel* channel = self->context;
    if (channel != nullptr) {
      Class_AddRef(self);
      operation->channel = channel;
      bool serving = false;
      {
        std::lock_guard<std::mutex> holdGroup(channel->groupMutex);
        ++channel->outstanding;
        if (write && !now) {
          channel->writes.push_back(operation);
          serving = channel->writing;
          channel->writing = true;
        }
      }
      if (now) {
        // Counted in the group, the operation keeps the channel (and its descriptor) open.
      } else if (!write) {
        AsyncFile_Global()->queue->Post(RunOperation, nullptr, operation);
        return true;
      } else {
        if (!serving) AsyncFile_Global()->queue->Post(RunWrites, channel, nullptr);
        return true;
      }
    }
  }
  if (operation->channel != nullptr) {
    RunOperation(nullptr, operation);
    return true;
  }
  // Closed meanwhile: the operation ends at once.
  CompleteOperation(operation, kErrorNoChannel);
  return true;
}

constexpr const char* kNotAllowedWhileActive = "Not allowed while asynchronous read/write operations are active.";

// Seek and truncate need a file without outstanding operations (or the last one's callback).
void RequireQuietForPosition(AsyncFile handle, AsyncFileStruct* self) {
  Debug_AssertText((!AsyncFile_HasPendingWrites(handle) && !AsyncFile_HasPendingReads(handle)) || self->lastCallback,
                   "(!AsyncFile_HasPendingWrites(handle) && !AsyncFile_HasPendingReads(handle)) || self->last_callback",
                   "%s", kNotAllowedWhileActive);
}

void RequireQuietForPath(AsyncFile handle, AsyncFileStruct* self) {
  Debug_AssertText((!AsyncFile_HasPendingReads(handle) && !AsyncFile_HasPendingWrites(handle)) || self->lastCallback,
                   "(!AsyncFile_HasPendingReads(handle) && !AsyncFile_HasPendingWrites(handle)) || self->last_callback",
                   "%s", kNotAllowedWhileActive);
}

void RequireNoWrites(AsyncFile handle, AsyncFileStruct* self) {
  Debug_AssertText(!AsyncFile_HasPendingWrites(handle) || self->lastCallback,
                   "!AsyncFile_HasPendingWrites(handle) || self->last_callback", "%s", kNotAllowedWhileActive);
}

// A time query through the path layer: 0 and the error on failure, 22 when no error was given.
bool TimeResult(AsyncFileStruct* self, bool succeeded, PlatformErrorCode error, double* time) {
  if (succeeded) return true;
  *time = 0;
  return FailWith(self, error != 0 ? error : kErrorConversion);
}

bool StreamRead(void* object, int64_t offset, void* buffer, int32_t length, void* user, AsyncFileCallback callback) {
  return AsyncFile_Read(static_cast<AsyncFile>(object), offset, buffer, length, user, callback);
}

bool StreamWrite(void* object, int64_t offset, const void* buffer, int32_t length, void* user,
                 AsyncFileCallback callback) {
  return AsyncFile_Write(static_cast<AsyncFile>(object), offset, buffer, length, user, callback);
}

// The common start of an open: the previous file must be closed; the mode is kept and its
// platform flags returned.
int32_t BeginOpen(AsyncFileStruct* self, const char* path, int32_t mode) {
  Debug_CheckPointer(path);
  Stream_SetLastError(&self->stream, 0);
  Debug_AssertText(self->handle == -1, "self->handle == -1", "Previous file [%s] must be closed before opening [%s]",
                   self->path.c_str(), path);
  self->lastUsedTime = Time_GetCurrent();
  self->openFlags = mode;
  return PlatformFlags(mode);
}

}  // namespace

extern const StreamVptr kGlobalAsyncFileVptr;
constexpr StreamVptr kGlobalAsyncFileVptr = {
    .Peek = nullptr,
    .Write = nullptr,
    .WriteAsync = StreamWrite,
    .Read = nullptr,
    .ReadAsync = StreamRead,
    .Seek = StreamSlot<AsyncFile_Seek>,
    .Flush = nullptr,
    .Tell = StreamSlot<AsyncFile_Tell>,
    .Length = nullptr,
    .IsOpen = StreamSlot<AsyncFile_IsOpen>,
    .Close = StreamSlot<AsyncFile_Close>,
};

// ---------------------------------------------------------------------------------------------
// Process-wide
// ---------------------------------------------------------------------------------------------

bool AsyncFile_Init() {
  Debug_Assert(!g_async_file, "AsyncFile already initialized");
  auto* global = new AsyncFileGlobal();
  global->queue = new core::WorkQueue(kFileQueueLabel);
  g_async_file = global;
  return true;
}

bool AsyncFile_Remove() {
  AsyncFileGlobal* global = g_async_file.load();
  if (global == nullptr) return true;
  while (global->openChannels.load() != 0) Platform_Yield();
  // Callbacks still queued run before the threads stop.
  delete global->queue;
  g_async_file = nullptr;
  delete global;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------------------------

bool AsyncFile_Create(AsyncFile* out) {
  Debug_CheckPointer(out);
  AsyncFileStruct* self = Class_Create(AsyncFileStruct, kAsyncFileTag, AsyncFile_DeleteFunction, kClassCreateTracked);
  self->stream.object = self;
  self->stream.operations = &kGlobalAsyncFileVptr;
  self->handle = -1;
  self->retries = kDefaultRetries;
  self->autoCreateDirectories = true;
  self->lastUsedTime = Time_GetCurrent();
  MeterRW_Create(&self->meter);
  CriticalSection_Create(&self->lock);
  *out = self;
  return true;
}

bool AsyncFile_Delete(AsyncFile* handle) {
  Debug_CheckPointer(handle);
  AsyncFileStruct* self = AsyncFile_Self(*handle);
  AsyncFile_Close(self);
  MeterRW_Delete(&self->meter);
  CriticalSection_Delete(&self->lock);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

AsyncFile AsyncFile_AddRef(AsyncFile file) { return Class_AddRef(AsyncFile_Self(file)); }

int32_t AsyncFile_Release(AsyncFile* handle) {
  Debug_CheckPointer(handle);
  if (*handle != nullptr) AsyncFile_Self(*handle);
  return Class_Release(handle);
}

bool AsyncFile_GetInstanceId(AsyncFile file, char* buffer, int32_t length) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(buffer);
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

bool AsyncFile_Open(AsyncFile file, const char* path, int32_t mode) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  int32_t flags = BeginOpen(self, path, mode);
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), false);
  self->path = resolved;

  int32_t descriptor = -1;
  PlatformErrorCode failure = 0;
  for (int32_t attempt = 0; attempt < self->retries && descriptor == -1; ++attempt) {
    if (Path_Exists(resolved)) {
      descriptor = Platform_Open(resolved, flags, 0, kNewFileMode);
      if (descriptor != -1) {
        AfterOpeningExisting(self, descriptor, mode);
        break;
      }
      failure = Platform_GetLastError();
      if (self->retries > 1) UnitTest_RetrySleep(kOpenRetryPauseMs);
      continue;
    }
    // A missing file is created when the mode writes, else the open fails without a pause.
    if ((mode & FILE_WRITE) == 0) {
      failure = kPlatformErrnoBase + ENOENT;
      break;
    }
    if (attempt == 0 && self->autoCreateDirectories) CreateParentDirectory(path);
    descriptor = Platform_Open(resolved, flags, 0, kNewFileMode);
    if (descriptor == -1) {
      failure = Platform_GetLastError();
      break;
    }
    if ((mode & FILE_NOBUFFER) != 0) KeepOutOfCache(self, descriptor);
  }

  return FinishOpen(self, descriptor, failure, flags, mode);
}

bool AsyncFile_OpenAt(AsyncFile file, int32_t directory, const char* leaf, const char* path, int32_t mode) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(leaf);
  int32_t flags = BeginOpen(self, path, mode);
  self->path = path;
  int32_t descriptor = openat(directory, leaf, flags | O_NOFOLLOW | O_CLOEXEC, kNewFilePermissions);
  PlatformErrorCode failure = descriptor == -1 ? Platform_GetLastError() : 0;
  // Appending to or emptying a file just created changes nothing, so one rule serves both.
  if (descriptor != -1) AfterOpeningExisting(self, descriptor, mode);
  return FinishOpen(self, descriptor, failure, flags, mode);
}

bool AsyncFile_Close(AsyncFile file) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  if (self->handle == -1) return true;
  {
    core::ScopedCriticalSection hold(self->lock);
    FileChannel* channel = self->context;
    if (channel != nullptr) {
      {
        std::unique_lock<std::mutex> holdGroup(channel->groupMutex);
        channel->groupEmpty.wait(holdGroup, [channel] { return channel->outstanding == 0; });
      }
      AsyncFile_Global()->queue->Post(CleanUpChannel, nullptr, channel);
      self->context = nullptr;
    }
  }
  self->handle = -1;
  self->lastUsedTime = Time_GetCurrent();
  return true;
}

bool AsyncFile_IsOpen(AsyncFile file) { return AsyncFile_Self(file)->handle != -1; }

// ---------------------------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------------------------

bool AsyncFile_Read(AsyncFile file, int64_t offset, void* buffer, int32_t length, void* user,
                    AsyncFileCallback callback) {
  return StartOperation(AsyncFile_Self(file), offset, buffer, length, user, callback, false);
}

bool AsyncFile_Write(AsyncFile file, int64_t offset, const void* buffer, int32_t length, void* user,
                     AsyncFileCallback callback) {
  // The platform only reads the bytes; the callback hands the caller's pointer back unchanged.
  return StartOperation(AsyncFile_Self(file), offset, const_cast<void*>(buffer), length, user, callback, true);
}

bool AsyncFile_WriteNow(AsyncFile file, int64_t offset, const void* buffer, int32_t length, void* user,
                        AsyncFileCallback callback) {
  return StartOperation(AsyncFile_Self(file), offset, const_cast<void*>(buffer), length, user, callback, true, true);
}

bool AsyncFile_HasPendingReads(AsyncFile file) { return AsyncFile_Self(file)->pendingReads.load() > 0; }

bool AsyncFile_HasPendingWrites(AsyncFile file) { return AsyncFile_Self(file)->pendingWrites.load() > 0; }

// ---------------------------------------------------------------------------------------------
// Synchronous operations
// ---------------------------------------------------------------------------------------------

bool AsyncFile_Seek(AsyncFile file, int64_t offset, int32_t whence) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  RequireQuietForPosition(file, self);
  BeginSynchronous(self);
  if (lseek(self->handle, static_cast<off_t>(offset), whence) == -1) return FailWithPlatformError(self);
  return true;
}

bool AsyncFile_Tell(AsyncFile file, int64_t* position) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(position);
  BeginSynchronous(self);
  *position = 0;
  off_t current = lseek(self->handle, 0, SEEK_CUR);
  if (current == -1) return FailWithPlatformError(self);
  *position = current;
  return true;
}

bool AsyncFile_TruncateAt(AsyncFile file, int64_t length) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  RequireQuietForPosition(file, self);
  BeginSynchronous(self);
  if (ftruncate(self->handle, static_cast<off_t>(length)) == 0) return true;
  PlatformErrorCode error = Platform_GetLastError();
  Log_Debug("Unable to truncate file [%s] [%d:%.8X]", self->path.c_str(), error, error);
  return FailWith(self, error);
}

bool AsyncFile_GetFilesizeBytes(AsyncFile file, int64_t* size) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(size);
  RequireNoWrites(file, self);
  BeginSynchronous(self);
  uint64_t found = 0;
  *size = 0;
  if (!Path_GetFileSize(self->path.c_str(), &found)) return FailWithPlatformError(self);
  *size = static_cast<int64_t>(found);
  return true;
}

bool AsyncFile_GetCreationTime(AsyncFile file, double* time) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(time);
  BeginSynchronous(self);
  PlatformErrorCode error = 0;
  bool succeeded = Path_GetCreationTime(self->path.c_str(), time, &error);
  return TimeResult(self, succeeded, error, time);
}

bool AsyncFile_GetModifiedTime(AsyncFile file, double* time) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(time);
  RequireNoWrites(file, self);
  BeginSynchronous(self);
  PlatformErrorCode error = 0;
  bool succeeded = Path_GetModifiedTime(self->path.c_str(), time, &error);
  return TimeResult(self, succeeded, error, time);
}

bool AsyncFile_SetModifiedTime(AsyncFile file, double time) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  RequireNoWrites(file, self);
  BeginSynchronous(self);
  PlatformErrorCode error = 0;
  if (Path_SetModifiedTime(self->path.c_str(), time, &error)) return true;
  return FailWith(self, error != 0 ? error : kErrorConversion);
}

bool AsyncFile_GetAttributes(AsyncFile file, int32_t* attributes) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(attributes);
  BeginSynchronous(self);
  if (Platform_GetFileAttributes(nullptr, self->path.c_str(), attributes)) return true;
  return FailWithPlatformError(self);
}

bool AsyncFile_SetAttributes(AsyncFile file, int32_t attributes) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  RequireQuietForPath(file, self);
  BeginSynchronous(self);
  if (Platform_SetFileAttributes(nullptr, self->path.c_str(), attributes)) return true;
  return FailWithPlatformError(self);
}

bool AsyncFile_Rename(AsyncFile file, const char* newPath) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(newPath);
  RequireQuietForPath(file, self);
  BeginSynchronous(self);
  if (!Platform_MoveFile(nullptr, self->path.c_str(), newPath, kRenameFlags)) return FailWithPlatformError(self);
  self->path = newPath;
  return true;
}

bool AsyncFile_EnableSparseMode(AsyncFile file) {
  AsyncFile_Self(file)->lastUsedTime = Time_GetCurrent();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Queries and settings
// ---------------------------------------------------------------------------------------------

int32_t AsyncFile_GetLastError(AsyncFile file) { return Stream_GetLastError(&AsyncFile_Self(file)->stream); }

bool AsyncFile_GetStreamHandle(AsyncFile file, Stream** out) {
  return StreamRecord_GetStreamHandle(AsyncFile_Self(file), out);
}

bool AsyncFile_GetPath(AsyncFile file, char* buffer, int32_t length) {
  AsyncFileStruct* self = AsyncFile_Self(file);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->path.c_str(), length);
  return true;
}

bool AsyncFile_GetOpenFlags(AsyncFile file, int32_t* flags) {
  Debug_CheckPointer(flags);
  *flags = AsyncFile_Self(file)->openFlags;
  return true;
}

bool AsyncFile_GetLastUsedTime(AsyncFile file, double* time) {
  Debug_CheckPointer(time);
  *time = AsyncFile_Self(file)->lastUsedTime.load();
  return true;
}

bool AsyncFile_SetRetries(AsyncFile file, int32_t retries) {
  AsyncFile_Self(file)->retries = retries;
  return true;
}

bool AsyncFile_GetRetries(AsyncFile file, int32_t* retries) {
  Debug_CheckPointer(retries);
  *retries = AsyncFile_Self(file)->retries;
  return true;
}

bool AsyncFile_SetAutoCreateDirectories(AsyncFile file, bool on) {
  AsyncFile_Self(file)->autoCreateDirectories = on;
  return true;
}

bool AsyncFile_GetAutoCreateDirectories(AsyncFile file, bool* on) {
  Debug_CheckPointer(on);
  *on = AsyncFile_Self(file)->autoCreateDirectories;
  return true;
}

bool AsyncFile_SetVerbose(AsyncFile file, bool on) {
  AsyncFile_Self(file)->verbose = on;
  return true;
}

bool AsyncFile_GetVerbose(AsyncFile file, bool* on) {
  Debug_CheckPointer(on);
  *on = AsyncFile_Self(file)->verbose;
  return true;
}

bool AsyncFile_GetMeterRWHandle(AsyncFile file, MeterRW* out) {
  Debug_CheckPointer(out);
  *out = AsyncFile_Self(file)->meter;
  return *out != nullptr;
}

bool AsyncFile_GetOverallUsage(AsyncFile file, int64_t* read, int64_t* write) {
  return MeterRW_GetOverallUsage(AsyncFile_Self(file)->meter, read, write);
}

bool AsyncFile_GetMaxBandwidth(AsyncFile file, int64_t* read, int64_t* write) {
  return MeterRW_GetMaxBandwidth(AsyncFile_Self(file)->meter, read, write);
}

bool AsyncFile_GetCurrentBandwidth(AsyncFile file, int64_t* read, int64_t* write) {
  return MeterRW_GetCurrentBandwidth(AsyncFile_Self(file)->meter, read, write);
}

bool AsyncFile_GetLimitBandwidth(AsyncFile file, int32_t* read, int32_t* write) {
  return MeterRW_GetLimitBandwidth(AsyncFile_Self(file)->meter, read, write);
}

bool AsyncFile_SetLimitBandwidth(AsyncFile file, int32_t readLimit, int32_t writeLimit) {
  return MeterRW_SetLimitBandwidth(AsyncFile_Self(file)->meter, readLimit, writeLimit);
}
