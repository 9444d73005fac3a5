// Writes a response body to disk without making the transfer wait: every piece is copied into its
// own buffer and written in the background, or held for Join when the answer is small; only Join
// waits. Write errors, reported on the file I/O threads, reach the request through the error
// callback.
#include "web/webrequest-asyncfile.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/asyncfile.h"
#include "core/str.h"
#include "core/time.h"
#include "web/webget.h"

namespace {

struct WriteBuffer;

// An answer's first buffers are held back and written by Join on its own thread, which waits for
// the writes anyway: a small file then wakes no file I/O thread at all. Once an answer outgrows
// them, they and everything after go to the background writes.
constexpr size_t kHeldBuffers = 16;

// Tracks one download's target file. Push creates the file object lazily, and Join or Delete close
// and release it. Fields other than the atomics are used from the thread that pushes and joins.
struct WebRequestAsyncFileStruct {
  ClassHeader header;
  ClassPrint print;
  // Created by the first Push and released by Join or Delete, so a Push after Join opens the file
  // anew.
  AsyncFile file = nullptr;
  char fileName[kWebRequestAsyncFileNameSize] = "";
  // Taken from a Last-Modified header that parsed, and set as the file's modified time by Join
  // when above 0 and timestamps are not skipped.
  double lastModified = 0;
  // The existing file's size when the answer resumes it, else 0; OpenFile starts writePosition
  // here.
  int64_t resumeStart = 0;
  // File offset of the next piece. It advances when a piece is queued, not when it is written, so
  // each buffer carries its own offset and completion order does not matter.
  int64_t writePosition = 0;
  // Where the partial answer begins in the whole resource; never negative. Resuming needs it above
  // 0 and equal to the file's size.
  int64_t answerOffset = 0;
  // 1 while RaiseError runs the callback; Detach spins until it drops back to 0.
  std::atomic<int32_t> inCallback{0};
  bool byteRangeAvailable = false;
  bool allowResume = false;
  bool skipTimestamp = false;
  // Atomic because WriteComplete reads the callback on file I/O threads while the request may
  // replace it.
  std::atomic<WebRequestAsyncFileErrorCallback> errorCallback{nullptr};
  std::atomic<void*> errorUser{nullptr};
  std::vector<WriteBuffer*> held;  // in file order; only the pushing thread touches them
  bool streaming = false;          // writes go to the background since the held buffers filled up
};

// One write; once handed to the file it holds a reference on its owner until it has completed.
struct WriteBuffer {
  void* owner;
  int64_t offset;
  int32_t length;
  unsigned char data[kWebRequestAsyncFileWriteSize];
};

// Finished write buffers are kept for the next writes (up to 4 MiB of them): a download moves tens
// of thousands of pieces, and fresh 16 KiB blocks freed on another thread cost more than the copy.
class WriteBufferPool {
 public:
  // Reuses a pooled buffer if there is one, else allocates outside the lock. A reused buffer keeps
  // stale fields and data, so the caller sets every field.
  WriteBuffer* Take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!free_.empty()) {
        WriteBuffer* buffer = free_.back();
        free_.pop_back();
        return buffer;
      }
    }
    return new WriteBuffer;
  }
  // Keeps at most kKept buffers; any beyond that are deleted outside the lock.
  void Give(WriteBuffer* buffer) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (free_.size() < kKept) {
        free_.push_back(buffer);
        return;
      }
    }
    delete buffer;
  }
  // Frees only pooled buffers; buffers still out at that point are not reached.
  ~WriteBufferPool() {
    for (WriteBuffer* buffer : free_) delete buffer;
  }

 private:
  static constexpr size_t kKept = 256;
  std::mutex lock_;
  std::vector<WriteBuffer*> free_;
};

// A function-local static, so the pool is built on first use with thread-safe initialisation.
WriteBufferPool& Buffers() {
  static WriteBufferPool pool;
  return pool;
}

WebRequestAsyncFileStruct* Self(void* handle) {
  return Class_CheckTagAs<WebRequestAsyncFileStruct>(handle, kWebRequestAsyncFileTag, __FILE__, __LINE__);
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// Either separator counts; an empty path does not end with a slash.
bool EndsWithSlash(const char* path) {
  size_t length = strlen(path);
  return length > 0 && IsSlash(path[length - 1]);
}

// Runs the error callback with the in-callback flag raised, so Detach can wait for it.
void RaiseError(WebRequestAsyncFileStruct* self, int32_t code, int32_t extendedCode) {
  self->inCallback.store(1);
  WebRequestAsyncFileErrorCallback callback = self->errorCallback.load();
  if (callback != nullptr) callback(self->errorUser.load(), code, extendedCode);
  self->inCallback.store(0);
}

// Completion of one write, on whichever thread finished it. A nonzero error becomes kWebGetErrorOS
// with the OS code as the extended code.
bool WriteComplete(void*, void* user, int64_t, unsigned char*, int, int error) {
  auto* buffer = static_cast<WriteBuffer*>(user);
  // The owner is read before Give, since another thread may take and refill the buffer at once.
  // The reference is dropped last because it may be the one keeping the object alive.
  void* owner = buffer->owner;
  if (error != 0) RaiseError(Self(owner), kWebGetErrorOS, error);
  Buffers().Give(buffer);
  Class_Release(&owner);
  return true;
}

// Chooses between appending and starting from offset 0. Example: with resume allowed and byte
// ranges available, a 1000-byte file and answer offset 1000 append from 1000. An answer offset of
// 900 raises kWebGetErrorBadByteRange and fails instead.
bool OpenFile(WebRequestAsyncFileStruct* self) {
  int32_t mode = FILE_WRITE;
  uint64_t existing = 0;
  // An empty existing file counts as none, so it is never resumed.
  bool hasExisting = Path_GetFileSize(self->fileName, &existing) && existing > 0;
  self->resumeStart = 0;
  if (self->allowResume && self->byteRangeAvailable && hasExisting && self->answerOffset > 0) {
    // Appending is only right when the partial answer begins exactly where the file ends.
    if (static_cast<int64_t>(existing) != self->answerOffset) {
      WebRequestAsyncFile_Log(self, "Partial answer does not continue the file [%s][%lld][%lld]", self->fileName,
                              static_cast<long long>(existing), static_cast<long long>(self->answerOffset));
      RaiseError(self, kWebGetErrorBadByteRange, 0);
      return false;
    }
    if (WebRequestAsyncFile_IsVerboseLevel(self, 0))
      WebRequestAsyncFile_Log(self, "Existing file being resumed [%s][%lld]", self->fileName,
                              static_cast<long long>(existing));
    self->resumeStart = static_cast<int64_t>(existing);
    mode = FILE_READ | FILE_WRITE | FILE_APPEND;
  } else {
    if (WebRequestAsyncFile_IsVerboseLevel(self, 0)) {
      WebRequestAsyncFile_Log(self, "New file being created [%s][%lld]", self->fileName, 0LL);
    }
  }
  self->writePosition = self->resumeStart;
  // Converted to KiB by shifting right 10 bits; the start, end and position logged are all this
  // same value.
  long long startKiB = static_cast<long long>(self->resumeStart >> 10);
  if (WebRequestAsyncFile_IsVerboseLevel(self, 0))
    WebRequestAsyncFile_Log(self, "Start file [%s] [S:%lldk] [E:%lldk] [P:%lldk]", self->fileName, startKiB, startKiB,
                            startKiB);
  if (!AsyncFile_Open(self->file, self->fileName, mode)) {
    WebRequestAsyncFile_Log(self, "Unable to open file [%s]", self->fileName);
    RaiseError(self, kWebGetErrorOS, AsyncFile_GetLastError(self->file));
    return false;
  }
  return true;
}

// Hands a filled buffer to the file, in the background or (now) on this thread.
bool Send(WebRequestAsyncFileStruct* self, WriteBuffer* buffer, bool now) {
  // Taken before the write starts, so the object outlives a completion on another thread.
  // WriteComplete gives it back.
  buffer->owner = Class_AddRef(static_cast<void*>(self));
  bool started = now ? AsyncFile_WriteNow(self->file, buffer->offset, buffer->data, buffer->length, buffer,
                                          WriteComplete)
                     : AsyncFile_Write(self->file, buffer->offset, buffer->data, buffer->length, buffer,
                                       WriteComplete);
  if (started) return true;
  // When the write does not start, no completion will run, so the buffer and reference are
  // returned here and the failure is reported.
  void* owner = buffer->owner;
  Buffers().Give(buffer);
  Class_Release(&owner);
  RaiseError(self, kWebGetErrorOS, AsyncFile_GetLastError(self->file));
  return false;
}

// The held buffers, in order; false after the first that could not be handed over (the rest are
// dropped with it).
bool SendHeld(WebRequestAsyncFileStruct* self, bool now) {
  // Swapped out first, so self->held is empty whatever happens and Delete never gives these
  // buffers twice.
  std::vector<WriteBuffer*> held;
  held.swap(self->held);
  bool ok = true;
  for (WriteBuffer* buffer : held) {
    if (ok) {
      ok = Send(self, buffer, now);
    } else {
      Buffers().Give(buffer);
    }
  }
  return ok;
}

bool QueueWrite(WebRequestAsyncFileStruct* self, const unsigned char* data, int32_t length) {
  WriteBuffer* buffer = Buffers().Take();
  buffer->owner = nullptr;
  // The offset is fixed at queue time. Held and background buffers therefore land in the right
  // place even though the held ones are written later.
  buffer->offset = self->writePosition;
  buffer->length = length;
  if (length > 0) memcpy(buffer->data, data, static_cast<size_t>(length));
  // The first kHeldBuffers pieces are held. The next one switches to streaming: the held ones are
  // handed over in order, then this piece, and later pieces go straight out until Join resets the
  // switch.
  if (!self->streaming && self->held.size() < kHeldBuffers) {
    self->held.push_back(buffer);
  } else {
    self->streaming = true;
    if (!SendHeld(self, false)) {
      // The new piece never got a reference, so it is only returned to the pool.
      Buffers().Give(buffer);
      return false;
    }
    if (!Send(self, buffer, false)) return false;
  }
  if (WebRequestAsyncFile_IsVerboseLevel(self, 1)) {
    WebRequestAsyncFile_Log(self, "Write queued [%lld][%d]", static_cast<long long>(self->writePosition), length);
  }
  self->writePosition += length;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(WebRequestAsyncFile, Self, print, "WebRequestAsyncFile");

// Held buffers carry no reference and no started write, so they are simply returned to the pool.
bool WebRequestAsyncFile_Delete(void** handle) {
  Debug_CheckPointer(handle);
  WebRequestAsyncFileStruct* self = Self(*handle);
  // Buffers never written (no join) go with the object.
  for (WriteBuffer* buffer : self->held) Buffers().Give(buffer);
  self->held.clear();
  if (self->file != nullptr) {
    AsyncFile_Close(self->file);
    AsyncFile_Release(&self->file);
  }
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool WebRequestAsyncFile_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(WebRequestAsyncFileStruct, kWebRequestAsyncFileTag, WebRequestAsyncFile_Delete,
                            kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "WebRequestAsyncFile", __FILE__, __LINE__);
  *out = self;
  return true;
}

void* WebRequestAsyncFile_AddRef(void* handle) { return Class_AddRef(static_cast<void*>(Self(handle))); }

int32_t WebRequestAsyncFile_Release(void** handle) {
  Debug_CheckPointer(handle);
  // Checks the tag before the reference count changes.
  Self(*handle);
  return Class_Release(handle);
}

bool WebRequestAsyncFile_GetInstanceId(void* handle, char* buffer, int32_t capacity) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(buffer);
  // True only when the copy holds the whole instance id, that is, when it fit in the buffer.
  return String_CopyLength(buffer, self->header.InstanceId, capacity) ==
         static_cast<int32_t>(strlen(self->header.InstanceId));
}

bool WebRequestAsyncFile_SetFileName(void* handle, const char* path) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(path);
  // A path longer than the field is cut to fit, and the result is still true.
  String_CopyLength(self->fileName, path, sizeof self->fileName);
  return true;
}

bool WebRequestAsyncFile_GetFileNamePtr(void* handle, const char** path) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(path);
  *path = self->fileName;
  return true;
}

// Keeps only the text after the last '/' or '\', drops control bytes and DEL, then strips leading
// dots. Example: "dir\..a.txt" becomes "a.txt", and "..." leaves nothing and fails.
bool WebRequestAsyncFile_SanitizeFileName(const char* name, char* out, int32_t capacity) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  if (capacity <= 0) return false;
  out[0] = 0;
  std::string_view text(name);
  size_t slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string clean;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    clean += c;
  }
  size_t firstKept = clean.find_first_not_of('.');
  clean.erase(0, firstKept == std::string::npos ? clean.size() : firstKept);
  // Fails when nothing is left or when the name plus its NUL does not fit.
  if (clean.empty() || static_cast<int32_t>(clean.size()) >= capacity) return false;
  String_CopyLength(out, clean.c_str(), capacity);
  return true;
}

bool WebRequestAsyncFile_SetHeaderPtr(void* handle, const char* headers, int32_t length) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(headers);
  // Missing headers are not an error; the settings stay as they are.
  if (length <= 0 || headers[0] == 0) return true;
  char disposition[8192] = "";
  if (WebGet_HeaderGetByName(headers, length, "Content-Disposition", disposition, sizeof disposition)) {
    char offered[kWebRequestAsyncFileNameSize] = "";
    char safe[kWebRequestAsyncFileNameSize] = "";
    if (WebGet_HeaderValueExtractParameter(disposition, "filename", offered, sizeof offered) &&
        WebRequestAsyncFile_SanitizeFileName(offered, safe, sizeof safe)) {
      // The offered name is used only when no name is set, or appended when the set name is a
      // directory ending in a slash. Any other name set by the caller wins.
      if (self->fileName[0] == 0) {
        String_CopyLength(self->fileName, safe, sizeof self->fileName);
      } else if (EndsWithSlash(self->fileName)) {
        String_CatLength(self->fileName, safe, sizeof self->fileName);
      }
    } else if (offered[0] != 0) {
      WebRequestAsyncFile_Log(self, "Unusable file name offered [%s]", offered);
    }
  }
  char modified[320] = "";
  if (WebGet_HeaderGetByName(headers, length, "Last-Modified", modified, sizeof modified)) {
    double time = 0;
    if (Time_ParseStringEncoded(modified, &time)) self->lastModified = time;
  }
  return true;
}

bool WebRequestAsyncFile_Push(void* handle, const void* data, int32_t length, int32_t* written) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(written);
  *written = 0;
  if (length > 0) Debug_CheckPointer(data);
  if (self->file == nullptr) AsyncFile_Create(&self->file);
  // A failed open returns false and leaves the file closed, so the next Push tries to open it
  // again.
  if (!AsyncFile_IsOpen(self->file) && !OpenFile(self)) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  int32_t offset = 0;
  // An empty push still queues one empty write, which is what creates an empty file.
  do {
    // Splits the data into pieces of at most kWebRequestAsyncFileWriteSize. *written counts bytes
    // queued, not yet written; after a failure it holds the bytes queued before it.
    int32_t piece = std::min(length - offset, kWebRequestAsyncFileWriteSize);
    if (!QueueWrite(self, bytes + offset, piece)) return false;
    offset += piece;
    *written += piece;
  } while (offset < length);
  return true;
}

bool WebRequestAsyncFile_Join(void* handle) {
  WebRequestAsyncFileStruct* self = Self(handle);
  if (self->file != nullptr) {
    // The held buffers are written on this thread. Failures reach only the callback, and Join
    // still returns true.
    SendHeld(self, true);
    // Reset so that a later Push, which opens a new file, again holds its first pieces.
    self->streaming = false;
    while (AsyncFile_HasPendingWrites(self->file)) sched_yield();
    if (!self->skipTimestamp && self->lastModified > 0 && AsyncFile_IsOpen(self->file) &&
        !AsyncFile_SetModifiedTime(self->file, self->lastModified)) {
      RaiseError(self, kWebGetErrorOS, AsyncFile_GetLastError(self->file));
    }
  }
  // Cleared before closing, so no error raised after Join reaches the request.
  WebRequestAsyncFile_SetErrorCallback(self, nullptr, nullptr);
  if (self->file != nullptr) {
    AsyncFile_Close(self->file);
    AsyncFile_Release(&self->file);
  }
  return true;
}

// Once this returns, no callback is running or will start, so the caller may free the user data.
bool WebRequestAsyncFile_Detach(void* handle) {
  WebRequestAsyncFileStruct* self = Self(handle);
  WebRequestAsyncFile_SetErrorCallback(self, nullptr, nullptr);
  while (self->inCallback.load() != 0) sched_yield();
  return true;
}

bool WebRequestAsyncFile_IsPendingWrite(void* handle) {
  WebRequestAsyncFileStruct* self = Self(handle);
  return self->file != nullptr && AsyncFile_HasPendingWrites(self->file);
}

bool WebRequestAsyncFile_GetFilePosition(void* handle, int64_t* position) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(position);
  *position = self->writePosition;
  // The position is written even when the result is false because no file is open.
  return self->file != nullptr && AsyncFile_IsOpen(self->file);
}

bool WebRequestAsyncFile_GetStreamHandle(void* handle, Stream** stream) {
  WebRequestAsyncFileStruct* self = Self(handle);
  Debug_CheckPointer(stream);
  *stream = nullptr;
  if (self->file == nullptr) return false;
  return AsyncFile_GetStreamHandle(self->file, stream);
}

bool WebRequestAsyncFile_SetByteRangeAvailable(void* handle, bool available) {
  Self(handle)->byteRangeAvailable = available;
  return true;
}

bool WebRequestAsyncFile_GetByteRangeAvailable(void* handle, bool* available) {
  Debug_CheckPointer(available);
  *available = Self(handle)->byteRangeAvailable;
  return true;
}

bool WebRequestAsyncFile_SetAnswerOffset(void* handle, int64_t offset) {
  // A negative offset is stored as 0, which turns resuming off.
  Self(handle)->answerOffset = std::max<int64_t>(offset, 0);
  return true;
}

bool WebRequestAsyncFile_SetAllowResume(void* handle, bool allow) {
  Self(handle)->allowResume = allow;
  return true;
}

bool WebRequestAsyncFile_GetAllowResume(void* handle, bool* allow) {
  Debug_CheckPointer(allow);
  *allow = Self(handle)->allowResume;
  return true;
}

bool WebRequestAsyncFile_SetSkipTimestamp(void* handle, bool skip) {
  Self(handle)->skipTimestamp = skip;
  return true;
}

bool WebRequestAsyncFile_GetSkipTimestamp(void* handle, bool* skip) {
  Debug_CheckPointer(skip);
  *skip = Self(handle)->skipTimestamp;
  return true;
}

bool WebRequestAsyncFile_SetErrorCallback(void* handle, void* user, WebRequestAsyncFileErrorCallback callback) {
  WebRequestAsyncFileStruct* self = Self(handle);
  // Cleared first, then the user and the new callback are stored. A reader that loads the new
  // callback then also sees its user.
  self->errorCallback.store(nullptr);
  self->errorUser.store(user);
  self->errorCallback.store(callback);
  return true;
}
