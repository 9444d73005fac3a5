// The stream view: a Stream over memory the caller owns and keeps alive, for reading a document
// from a buffer or writing one into a fixed-size buffer.
#include "core/streamview.h"

#include <algorithm>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"

struct StreamViewStruct {
  ClassHeader header;
  Stream stream;
  uint8_t* buffer;  // borrowed
  int32_t capacity;  // bytes that may be written; 0 when nothing is attached
  int64_t position;
  int32_t length;  // valid bytes from the start
};

namespace {

StreamViewStruct* StreamView_Self(void* handle) {
  return Class_CheckTagAs<StreamViewStruct>(handle, kStreamViewTag, __FILE__, __LINE__);
}

int32_t Readable(StreamViewStruct* self, int32_t length) {
  return static_cast<int32_t>(std::clamp<int64_t>(self->length - self->position, 0, length < 0 ? 0 : length));
}

bool Slot_Peek(void* object, void* buffer, int32_t length, int32_t* count) {
  return StreamView_Peek(static_cast<StreamView>(object), buffer, length, count);
}
bool Slot_Write(void* object, const void* data, int32_t length, int32_t* count) {
  return StreamView_Write(static_cast<StreamView>(object), data, length, count);
}
bool Slot_Read(void* object, void* buffer, int32_t length, int32_t* count) {
  return StreamView_Read(static_cast<StreamView>(object), buffer, length, count);
}
bool Slot_Seek(void* object, int64_t offset, int32_t origin) {
  return StreamView_Seek(static_cast<StreamView>(object), offset, origin);
}
bool Slot_Tell(void* object, int64_t* position) { return StreamView_Tell(static_cast<StreamView>(object), position); }
bool Slot_Length(void* object, int64_t* length) { return StreamView_Length(static_cast<StreamView>(object), length); }
bool Slot_IsOpen(void* object) { return StreamView_IsOpen(static_cast<StreamView>(object)); }
bool Slot_Close(void* object) { return StreamView_Close(static_cast<StreamView>(object)); }

constexpr StreamVptr kStreamViewVptr = {
    .Peek = Slot_Peek,
    .Write = Slot_Write,
    .WriteAsync = nullptr,
    .Read = Slot_Read,
    .ReadAsync = nullptr,
    .Seek = Slot_Seek,
    .Flush = nullptr,
    .Tell = Slot_Tell,
    .Length = Slot_Length,
    .IsOpen = Slot_IsOpen,
    .Close = Slot_Close,
};

bool StreamView_DeleteFunction(void** handle) { return StreamView_Delete(reinterpret_cast<StreamView*>(handle)); }

}  // namespace

bool StreamView_Create(StreamView* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(StreamViewStruct, kStreamViewTag, StreamView_DeleteFunction, kClassCreateTracked);
  self->stream.object = self;
  self->stream.operations = &kStreamViewVptr;
  *out = self;
  return true;
}

bool StreamView_Delete(StreamView* handle) {
  Debug_CheckPointer(handle);
  StreamViewStruct* self = StreamView_Self(*handle);
  StreamView_Close(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

StreamView StreamView_AddRef(StreamView view) { return Class_AddRef(StreamView_Self(view)); }

int32_t StreamView_Release(StreamView* handle) {
  Debug_CheckPointer(handle);
  StreamView_Self(*handle);
  return Class_Release(handle);
}

bool StreamView_GetInstanceId(StreamView view, char* buffer, int32_t length) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, length);
  return true;
}

bool StreamView_GetStreamHandle(StreamView view, Stream** out) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(out);
  *out = &self->stream;
  return true;
}

bool StreamView_SetPointer(StreamView view, void* memory, int32_t length, int32_t capacity) {
  StreamViewStruct* self = StreamView_Self(view);
  StreamView_Close(self);
  if (memory == nullptr) return true;
  // Valid data can never lie outside the region the caller owns.
  self->capacity = std::max(capacity, 0);
  self->length = std::clamp(length, 0, self->capacity);
  self->buffer = static_cast<uint8_t*>(memory);
  return true;
}

bool StreamView_Peek(StreamView view, void* buffer, int32_t length, int32_t* count) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = Readable(self, length);
  if (*count > 0) memcpy(buffer, self->buffer + self->position, *count);
  return *count > 0;
}

bool StreamView_Read(StreamView view, void* buffer, int32_t length, int32_t* count) {
  bool result = StreamView_Peek(view, buffer, length, count);
  StreamView_Self(view)->position += *count;
  return result;
}

bool StreamView_Write(StreamView view, const void* data, int32_t length, int32_t* count) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  *count = 0;
  if (length <= 0) return false;
  auto written = static_cast<int32_t>(std::clamp<int64_t>(self->capacity - self->position, 0, length));
  if (written == 0) return false;
  memmove(self->buffer + self->position, data, written);
  self->position += written;
  if (self->position > self->length) self->length = static_cast<int32_t>(self->position);
  *count = written;
  return true;
}

bool StreamView_Seek(StreamView view, int64_t offset, int32_t origin) {
  StreamViewStruct* self = StreamView_Self(view);
  int64_t target = 0;
  switch (origin) {
    case kStreamSeekStart:
      target = offset;
      break;
    case kStreamSeekCurrent:
      target = self->position + offset;
      break;
    case kStreamSeekEnd:
      target = self->length;
      break;
    default:
      return false;
  }
  if (target < 0 || target > self->length) return false;
  self->position = target;
  return true;
}

bool StreamView_Tell(StreamView view, int64_t* position) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(position);
  *position = self->position;
  return true;
}

bool StreamView_Length(StreamView view, int64_t* length) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(length);
  *length = self->length;
  return true;
}

bool StreamView_IsOpen(StreamView view) { return StreamView_Self(view)->capacity > 0; }

bool StreamView_Close(StreamView view) {
  StreamViewStruct* self = StreamView_Self(view);
  self->buffer = nullptr;
  self->capacity = 0;
  self->position = 0;
  self->length = 0;
  return true;
}
