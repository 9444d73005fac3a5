// Pipe objects over the platform pipes.
//
// States: created closed -> Pipe_Open / Pipe_Start -> open (reads, writes, polling) -> Pipe_Close
// (or a new open, which closes first) -> closed; the last release closes, unregisters and frees.
// A named pipe lives in the pipe folder: a name that would lead anywhere else is refused, since
// script pages choose names.
#include "core/pipe.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform-pipe.h"
#include "core/notification.h"
#include "core/str.h"

namespace {

// Per-pipe state behind each handle. stream is the Stream face whose object points back here;
// name, bufferSize, blocking, openExisting and isIn are read only by the next Pipe_Open; bytesRead
// and bytesWritten count bytes since the last open or close.
struct PipeStruct {
  ClassHeader header;
  ClassPrint print;
  Stream stream;
  void* platformPipe;  // null while closed
  char name[kPipeNameSize];
  int32_t bufferSize;
  int64_t bytesRead;
  int64_t bytesWritten;
  bool blocking;
  bool openExisting;
  bool isIn;
};

// Every entry point goes through this tag check, so a handle of another class is reported with
// this file and line before any field is touched.
PipeStruct* Pipe_Self(void* handle) { return Class_CheckTagAs<PipeStruct>(handle, kPipeTag, __FILE__, __LINE__); }

// Untracks first, then closes the platform pipe if open, then frees; the caller's handle is nulled
// so it cannot be used again.
bool Pipe_DeleteFunction(void** handle) {
  PipeStruct* self = Pipe_Self(*handle);
  Class_UntrackInstance(self);
  Pipe_Close(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Stream entries receive stream.object, which Pipe_Create sets to the PipeStruct itself, so these
// adapters pass it straight to the public calls.
bool Pipe_PeekCallback(void* object, void* buffer, int32_t length, int32_t* count) {
  return Pipe_Peek(object, buffer, length, count);
}

bool Pipe_WriteCallback(void* object, const void* data, int32_t length, int32_t* count) {
  return Pipe_Write(object, data, length, count);
}

bool Pipe_ReadCallback(void* object, void* buffer, int32_t length, int32_t* count) {
  return Pipe_Read(object, buffer, length, count);
}

// A name leads to an entry of the pipe folder when it is one path component: no separator, and
// not "." or "..".
bool Pipe_NameStaysInFolder(std::string_view name) {
  // Example: "log" passes; "a/b", "../x", "." and ".." fail. Pipe_Open only asks this of a
  // non-empty name.
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Pipe, Pipe_Self, print, "Pipe");

extern const StreamVptr kGlobalPipeStreamVptr;
// The Stream table of pipes: Seek, Tell, Length and both async entries are null, so a Stream user
// gets only peek, read, write, flush, open state and close.
constexpr StreamVptr kGlobalPipeStreamVptr = {
    .Peek = Pipe_PeekCallback,
    .Write = Pipe_WriteCallback,
    .WriteAsync = nullptr,
    .Read = Pipe_ReadCallback,
    .ReadAsync = nullptr,
    .Seek = nullptr,
    .Flush = Pipe_Flush,
    .Tell = nullptr,
    .Length = nullptr,
    .IsOpen = Pipe_IsOpen,
    .Close = Pipe_Close,
};

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool Pipe_Create(void** pipe) {
  Debug_CheckPointer(pipe);
  // Tracked creation registers the instance id that Pipe_Process later uses as the notification
  // sender.
  PipeStruct* self = Class_Create(PipeStruct, kPipeTag, Pipe_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "Pipe", __FILE__, __LINE__);
  self->stream.object = self;
  self->stream.operations = &kGlobalPipeStreamVptr;
  // A new pipe is a read side unless Pipe_SetIsIn(false) is called before opening.
  self->isIn = true;
  *pipe = self;
  return true;
}

void* Pipe_AddRef(void* pipe) { return Class_AddRef(Pipe_Self(pipe)); }

int32_t Pipe_Release(void** pipe) {
  Debug_CheckPointer(pipe);
  // Checks the tag before the count drops, so a wrong handle is caught while it still points at
  // live memory.
  Pipe_Self(*pipe);
  return Class_Release(pipe);
}

bool Pipe_GetInstanceId(void* pipe, char* buffer, int32_t length) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(buffer);
  // Copies min(length, kInstanceIdSize) bytes; a length of 0 or less writes nothing.
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

bool Pipe_ValidHandle(void* pointer) {
  // Reads the tag directly rather than through Pipe_Self, so a wrong pointer yields false instead
  // of a tag failure.
  return pointer != nullptr && static_cast<ClassHeader*>(pointer)->Tag == kPipeTag;
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool Pipe_SetName(void* pipe, const char* name) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(name);
  // A name longer than the field is cut to kPipeNameSize, terminator included.
  String_CopyLength(self->name, name, sizeof(self->name));
  return true;
}

bool Pipe_GetName(void* pipe, char* buffer, int32_t size) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->name, size);
  return true;
}

bool Pipe_GetNamePtr(void* pipe, const char** name) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(name);
  *name = self->name;
  return true;
}

bool Pipe_SetBufferSize(void* pipe, int32_t size) {
  PipeStruct* self = Pipe_Self(pipe);
  // Zero or negative sizes are refused and the previous size is kept.
  if (size <= 0) return false;
  self->bufferSize = size;
  return true;
}

bool Pipe_GetBufferSize(void* pipe, int32_t* size) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(size);
  *size = self->bufferSize;
  return true;
}

bool Pipe_SetBlocking(void* pipe, bool blocking) {
  Pipe_Self(pipe)->blocking = blocking;
  return true;
}

bool Pipe_GetBlocking(void* pipe, bool* blocking) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(blocking);
  *blocking = self->blocking;
  return true;
}

bool Pipe_SetOpenExisting(void* pipe, bool openExisting) {
  Pipe_Self(pipe)->openExisting = openExisting;
  return true;
}

bool Pipe_GetOpenExisting(void* pipe, bool* openExisting) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(openExisting);
  *openExisting = self->openExisting;
  return true;
}

bool Pipe_SetIsIn(void* pipe, bool isIn) {
  Pipe_Self(pipe)->isIn = isIn;
  return true;
}

bool Pipe_GetIsIn(void* pipe, bool* isIn) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(isIn);
  *isIn = self->isIn;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------------------------

bool Pipe_Open(void* pipe) {
  PipeStruct* self = Pipe_Self(pipe);
  // Closing first keeps one platform pipe per object and restarts both byte totals at 0.
  Pipe_Close(self);
  // Example: openExisting false, blocking true, isIn true gives kPlatformPipeBlocking |
  // kPlatformPipeInbound.
  int32_t flags = (self->openExisting ? kPlatformPipeOpenExisting : 0) | (self->blocking ? kPlatformPipeBlocking : 0) |
                  (self->isIn ? kPlatformPipeInbound : 0);
  // An empty name leaves path empty, which opens an anonymous pipe.
  char path[kPipeNameSize] = "";
  if (self->name[0] != 0) {
    // The name is checked before it is joined to the pipe folder, so a name such as "../x" never
    // reaches the platform open.
    if (!Pipe_NameStaysInFolder(self->name)) {
      Pipe_Log(self, "Pipe name leaves the pipe folder (%s)", self->name);
      return false;
    }
    Platform_GetPipeDirectory(path, sizeof(path));
    String_CatLength(path, self->name, sizeof(path));
  }
  // On failure platformPipe stays null, so the pipe reads as closed.
  return Platform_PipeOpen(&self->platformPipe, path, self->bufferSize, flags);
}

bool Pipe_Start(void* pipe) { return Pipe_Open(pipe); }

bool Pipe_Close(void* pipe) {
  PipeStruct* self = Pipe_Self(pipe);
  // Closing an already closed pipe only resets the totals.
  if (self->platformPipe != nullptr) Platform_PipeClose(&self->platformPipe);
  self->bytesRead = 0;
  self->bytesWritten = 0;
  return true;
}

bool Pipe_IsOpen(void* pipe) { return Pipe_Self(pipe)->platformPipe != nullptr; }

bool Pipe_GetStandardHandle(void* pipe, void** handle) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(handle);
  *handle = self->platformPipe;
  // The handle is copied even when null; the result tells the caller whether it can be used.
  return self->platformPipe != nullptr;
}

bool Pipe_GetStreamHandle(void* pipe, Stream** stream) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(stream);
  *stream = &self->stream;
  return true;
}

bool Pipe_GetBytesRead(void* pipe, int64_t* bytes) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesRead;
  return true;
}

bool Pipe_GetBytesWritten(void* pipe, int64_t* bytes) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesWritten;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------------

bool Pipe_Read(void* pipe, void* buffer, int32_t size, int32_t* count) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  if (self->platformPipe == nullptr) return false;
  if (!Platform_PipeRead(self->platformPipe, buffer, size, count)) return false;
  // The NUL goes after the data only when it fits: a size of 10 with 4 bytes read sets buffer[4],
  // while 10 bytes read leave the buffer unterminated.
  if (*count < size) static_cast<char*>(buffer)[*count] = 0;
  // Only successful reads add to the total.
  self->bytesRead += *count;
  return true;
}

bool Pipe_Write(void* pipe, const void* bytes, int32_t length, int32_t* count) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(bytes);
  Debug_CheckPointer(count);
  *count = 0;
  if (self->platformPipe == nullptr) return false;
  if (!Platform_PipeWrite(self->platformPipe, bytes, length, count)) return false;
  // bytesWritten grows by what the platform reports written, which may be less than length.
  self->bytesWritten += *count;
  return true;
}

bool Pipe_Peek(void* pipe, void* buffer, int32_t length, int32_t* count) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  if (self->platformPipe == nullptr) return false;
  if (!Platform_PipePeek(self->platformPipe, buffer, length, count)) return false;
  // Same terminator rule as Pipe_Read; peeking adds nothing to bytesRead.
  if (*count < length) static_cast<char*>(buffer)[*count] = 0;
  return true;
}

bool Pipe_Flush(void* pipe) {
  PipeStruct* self = Pipe_Self(pipe);
  if (self->platformPipe == nullptr) return false;
  return Platform_PipeFlush(self->platformPipe);
}

bool Pipe_Accept(void* pipe) {
  Pipe_Self(pipe);
  // The tag is still checked so a wrong handle is caught.
  return false;
}

bool Pipe_GetRemoteProcessId(void* pipe, int32_t* processId) {
  Pipe_Self(pipe);
  Debug_CheckPointer(processId);
  *processId = 0;
  return false;
}

bool Pipe_Process(void* pipe) {
  PipeStruct* self = Pipe_Self(pipe);
  // A write side has nothing to poll and counts as a successful step.
  if (!self->isIn) return true;
  char buffer[kPipeProcessChunkSize];
  int32_t count = 0;
  // A failed or empty read is not an error for polling; the caller keeps polling.
  if (!Pipe_Read(self, buffer, sizeof(buffer), &count) || count <= 0) return true;
  ApiGen_Base64Buffer text = nullptr;
  int32_t allocated = 0;
  // The bytes are Base64-encoded so arbitrary data fits the dictionary's "buffer" string.
  if (!ApiGen_CreateBase64EncodedBuffer(buffer, count, &text, &allocated)) return true;
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "buffer", text);
  ApiGen_DeleteBase64EncodedBuffer(&text, &allocated);
  // An observer may drop the last reference to the pipe.
  core::ScopedCoreHandle hold(Pipe_AddRef(self));
  // Observers receive the instance id as the sender and the dictionary as info.
  NotificationCenter_Fire("Pipe", "Read", self->header.InstanceId, info);
  Dictionary_Release(&info);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool Pipe_VerboseLog(void* pipe, int32_t level, const char* format, ...) {
  PipeStruct* self = Pipe_Self(pipe);
  // The level check comes first, so no formatting happens when the message is filtered out.
  if (!Pipe_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Pipe_GetVerbose(void* pipe, bool* on) {
  PipeStruct* self = Pipe_Self(pipe);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
