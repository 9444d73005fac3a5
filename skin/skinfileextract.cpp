// One skin entry copied into a file or into memory, a piece of at most 16 KB per step; each step
// queues the next on the main event queue, and a run ends with SkinFileExtract.Complete.
//
// A step (Process, state started):
//   1. entry not open: fire Start, open it (failure ends the run), size the buffer
//   2. output named and not open: open it (failure ends the run)
//   3. read the next piece; 4. write it out, or keep it in the buffer
//   5. whole entry in memory, or the entry's end reached: end the run; otherwise queue the next step
// The run is successful only when the entry gave exactly its size without a read error, so a cut
// or damaged entry never reads as extracted.
#include "skin/skinfileextract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/unittest.h"
#include "skin/skin-classprint.h"
#include "skin/skinfile.h"

namespace {

constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateStarted = 1;
constexpr char kNotificationType[] = "SkinFileExtract";

}  // namespace

struct SkinFileExtractStruct {
  ClassHeader header;
  ClassPrint print;
  SkinFile skinFile = nullptr;
  int outputDescriptor = -1;
  char filename[kSkinFileExtractNameSize] = "";
  char outputFilename[kSkinFileExtractNameSize] = "";  // empty: extract into memory
  std::vector<uint8_t> buffer;
  int32_t fill = 0;       // bytes of the buffer filled in memory mode
  int64_t entrySize = 0;  // the entry's size when it was opened
  int64_t delivered = 0;  // bytes the entry gave in this run
  int32_t state = kStateIdle;
  bool done = false;
  bool ok = false;
};

namespace {

SkinFileExtractStruct* SkinFileExtract_Self(void* handle) {
  return Class_CheckTagAs<SkinFileExtractStruct>(handle, kSkinFileExtractTag, __FILE__, __LINE__);
}

bool SkinFileExtract_DeleteFunction(void** handle) { return SkinFileExtract_Delete(handle); }

void ProcessEvent(void* instance, void*) { SkinFileExtract_Process(instance); }

bool SetName(char* field, const char* name) {
  Debug_CheckPointer(name);
  if (strlen(name) >= static_cast<size_t>(kSkinFileExtractNameSize)) return false;
  String_CopyLength(field, name, kSkinFileExtractNameSize);
  return true;
}

void CloseOutput(SkinFileExtractStruct* self) {
  if (self->outputDescriptor >= 0) close(self->outputDescriptor);
  self->outputDescriptor = -1;
}

bool HasOutput(const SkinFileExtractStruct* self) { return self->outputFilename[0] != 0; }

// Opens the named file for writing without following a link at its last component, and only when
// it is (or becomes) a regular file; then empties it, so the file ends as the entry does.
bool OpenOutput(SkinFileExtractStruct* self) {
  char path[kSkinFileExtractNameSize];
  Path_Resolve(self->outputFilename, path, sizeof(path));
  if (strlen(path) >= static_cast<size_t>(kSkinFileExtractNameSize - 1)) {
    SkinFileExtract_Log(self, "Output path too long (%s)", self->outputFilename);
    return false;
  }
  PlatformErrorCode error = 0;
  Path_CreateDirectory(path, true, &error);
  // Non-blocking only for the open itself: a FIFO without a reader fails instead of waiting.
  int descriptor = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    if (errno == ELOOP) {
      SkinFileExtract_Log(self, "Refusing to write through a link (%s)", path);
    } else {
      SkinFileExtract_Log(self, "Unable to open output file (%s) (%d)", path, Platform_GetLastError());
    }
    return false;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    SkinFileExtract_Log(self, "Refusing output that is not a regular file (%s)", path);
    close(descriptor);
    return false;
  }
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(descriptor, 0) != 0) {
    SkinFileExtract_Log(self, "Unable to prepare output file (%s) (%d)", path, Platform_GetLastError());
    close(descriptor);
    return false;
  }
  self->outputDescriptor = descriptor;
  return true;
}

bool WriteOutput(SkinFileExtractStruct* self, const uint8_t* bytes, int32_t count) {
  int32_t injected = 0;
  if (UnitTest_GetFileError(self->outputFilename, true, &injected)) {
    SkinFileExtract_Log(self, "Unable to write output file (%s) (%d)", self->outputFilename, injected);
    return false;
  }
  while (count > 0) {
    ssize_t written = write(self->outputDescriptor, bytes, static_cast<size_t>(count));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      SkinFileExtract_Log(self, "Unable to write output file (%s) (%d)", self->outputFilename, Platform_GetLastError());
      return false;
    }
    bytes += written;
    count -= static_cast<int32_t>(written);
  }
  return true;
}

bool ReadErrorReported(SkinFileExtractStruct* self) {
  Stream* stream = nullptr;
  return SkinFile_GetStreamHandle(self->skinFile, &stream) && Stream_GetLastError(stream) != 0;
}

// Ends the run. The entry is closed too, so a later start reads it again from its beginning.
void Finish(SkinFileExtractStruct* self, bool ok) {
  self->ok = ok;
  self->done = true;
  self->state = kStateIdle;
  CloseOutput(self);
  SkinFile_Close(self->skinFile);
  NotificationCenter_FireWithJSON(kNotificationType, "Complete", self->header.InstanceId, "{\"successful\":%s}",
                                  ok ? "true" : "false");
}

// Step 1: the entry, and a buffer for it.
bool OpenEntry(SkinFileExtractStruct* self) {
  self->fill = 0;
  self->delivered = 0;
  self->done = false;
  self->ok = false;
  NotificationCenter_FireWithJSON(kNotificationType, "Start", self->header.InstanceId, nullptr);
  if (!SkinFile_Open(self->skinFile, self->filename)) {
    SkinFileExtract_Log(self, "Unable to extract skin file (%s)", self->filename);
    return false;
  }
  SkinFileExtract_Log(self, "Extracting skin file (%s)", self->filename);
  SkinFile_GetFilesize(self->skinFile, &self->entrySize);
  int64_t bufferSize = self->entrySize;
  // Into a file one piece at a time is enough; into memory the whole entry must fit 32 bits.
  if (HasOutput(self)) bufferSize = std::min<int64_t>(bufferSize, kSkinFileExtractPieceSize);
  if (bufferSize < 0 || bufferSize > INT32_MAX) {
    SkinFileExtract_Log(self, "Skin file too large to extract into memory (%s)", self->filename);
    return false;
  }
  self->buffer.assign(static_cast<size_t>(bufferSize), 0);
  self->buffer.shrink_to_fit();
  return true;
}

// Steps 3 to 5. True when the run goes on.
bool Step(SkinFileExtractStruct* self) {
  int32_t room = static_cast<int32_t>(self->buffer.size()) - self->fill;
  int32_t piece = std::min(kSkinFileExtractPieceSize, room);
  int32_t got = 0;
  bool ended = piece <= 0 || !SkinFile_Read(self->skinFile, self->buffer.data() + self->fill, piece, &got);
  self->delivered += got;
  if (HasOutput(self)) {
    if (got > 0 && !WriteOutput(self, self->buffer.data(), got)) {
      Finish(self, false);
      return false;
    }
    self->fill = 0;
  } else {
    self->fill += got;
  }
  bool whole = self->delivered == self->entrySize;
  if (!HasOutput(self) && whole) {
    Finish(self, !ReadErrorReported(self));
    return false;
  }
  if (self->fill > static_cast<int32_t>(self->buffer.size())) {
    Finish(self, false);
    return false;
  }
  if (ended) {
    if (!whole)
      SkinFileExtract_Log(self, "Skin file gave %lld of %lld bytes (%s)", static_cast<long long>(self->delivered),
                          static_cast<long long>(self->entrySize), self->filename);
    Finish(self, whole && !ReadErrorReported(self));
    return false;
  }
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(SkinFileExtract, SkinFileExtract_Self, print, "SkinFileExtract");

SKIN_CLASS_PRINT_DEFINE_EXTRAS(SkinFileExtract, SkinFileExtract_Self, print);

bool SkinFileExtract_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self =
      Class_Create(SkinFileExtractStruct, kSkinFileExtractTag, SkinFileExtract_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "SkinFileExtract", __FILE__, __LINE__);
  SkinFileExtract_SetVerbose(self, true);
  SkinFile_Create(&self->skinFile);
  *out = self;
  return true;
}

bool SkinFileExtract_Delete(void** handle) {
  Debug_CheckPointer(handle);
  SkinFileExtractStruct* self = SkinFileExtract_Self(*handle);
  EventQueue_RemoveInstance(nullptr, self);
  CloseOutput(self);
  SkinFile_Release(&self->skinFile);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(SkinFileExtract, void*, SkinFileExtract_Self);

bool SkinFileExtract_SetFilename(void* handle, const char* name) {
  return SetName(SkinFileExtract_Self(handle)->filename, name);
}

bool SkinFileExtract_GetFilename(void* handle, char* buffer, int32_t size) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->filename, size);
  return true;
}

const char* SkinFileExtract_GetFilenamePtr(void* handle) { return SkinFileExtract_Self(handle)->filename; }

bool SkinFileExtract_SetOutputFilename(void* handle, const char* name) {
  return SetName(SkinFileExtract_Self(handle)->outputFilename, name);
}

bool SkinFileExtract_GetOutputFilename(void* handle, char* buffer, int32_t size) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->outputFilename, size);
  return true;
}

const char* SkinFileExtract_GetOutputFilenamePtr(void* handle) { return SkinFileExtract_Self(handle)->outputFilename; }

bool SkinFileExtract_Start(void* handle) {
  SkinFileExtract_Self(handle)->state = kStateStarted;
  return true;
}

bool SkinFileExtract_Process(void* handle) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  if (self->state != kStateStarted) return true;
  // Observers of the notifications may drop the last other reference.
  core::ScopedCoreHandle keepAlive(Class_AddRef(self));
  if (!SkinFile_IsOpen(self->skinFile) && !OpenEntry(self)) {
    Finish(self, false);
    return true;
  }
  if (HasOutput(self) && self->outputDescriptor < 0 && !OpenOutput(self)) {
    Finish(self, false);
    return true;
  }
  if (Step(self)) EventQueue_AddProcess(nullptr, self, ProcessEvent);
  return true;
}

bool SkinFileExtract_Reset(void* handle) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  std::vector<uint8_t>().swap(self->buffer);
  self->done = false;
  self->ok = false;
  self->fill = 0;
  self->delivered = 0;
  self->entrySize = 0;
  self->state = kStateStarted;
  SkinFile_Close(self->skinFile);
  self->filename[0] = 0;
  self->outputFilename[0] = 0;
  CloseOutput(self);
  return true;
}

bool SkinFileExtract_IsDone(void* handle) { return SkinFileExtract_Self(handle)->done; }

bool SkinFileExtract_IsOk(void* handle) { return SkinFileExtract_Self(handle)->ok; }

bool SkinFileExtract_GetBufferPtr(void* handle, const uint8_t** pointer, int32_t* size) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  Debug_CheckPointer(pointer);
  Debug_CheckPointer(size);
  *pointer = self->buffer.data();
  *size = static_cast<int32_t>(self->buffer.size());
  return true;
}

int32_t SkinFileExtract_GetBufferSize(void* handle) {
  return static_cast<int32_t>(SkinFileExtract_Self(handle)->buffer.size());
}

bool SkinFileExtract_GetBuffer(void* handle, int64_t offset, int32_t length, const uint8_t** pointer, int32_t* count) {
  SkinFileExtractStruct* self = SkinFileExtract_Self(handle);
  Debug_CheckPointer(pointer);
  Debug_CheckPointer(count);
  *pointer = nullptr;
  *count = 0;
  int64_t size = static_cast<int64_t>(self->buffer.size());
  if (offset < 0 || offset >= size) return false;
  int64_t available = std::min<int64_t>(length, size - offset);
  if (available <= 0) return false;
  *pointer = self->buffer.data() + offset;
  *count = static_cast<int32_t>(available);
  return true;
}
