// The stream view: a Stream over memory the caller owns and keeps alive, for reading a document
// from a buffer or writing one into a fixed-size buffer.
#include "core/streamview.h"

#include <algorithm>
#include <cstring>

#include "core/stream-internal.h"

// Invariant kept by every call: 0 <= position <= length <= capacity. Read moves position only up
// to length, Write grows length along with position, Seek refuses targets past length, and Close
// resets all three to 0.
struct StreamViewStruct {
  ClassHeader header;
  Stream stream;
  // The view never frees this memory, not even in Close or Delete; the caller owns it and must
  // keep it alive while it is attached.
  uint8_t* buffer;  // borrowed
  int32_t capacity;  // bytes that may be written; 0 when nothing is attached
  // Held as int64_t to match the Tell and Seek signatures, but it never exceeds length, so the
  // casts back to int32_t are exact.
  int64_t position;
  int32_t length;  // valid bytes from the start
};

namespace {

// Each public call turns its handle into the struct through this tag check, so a handle of another
// class is caught before any field is touched.
StreamViewStruct* StreamView_Self(void* handle) {
  return Class_CheckTagAs<StreamViewStruct>(handle, kStreamViewTag, __FILE__, __LINE__);
}

// WriteAsync, ReadAsync and Flush are left null, so Stream_CanFlush and the asynchronous Can calls
// report false and the forwarding calls return false for a view.
constexpr StreamVptr kStreamViewVptr = {
    .Peek = StreamSlot<StreamView_Peek>,
    .Write = StreamSlot<StreamView_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<StreamView_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<StreamView_Seek>,
    .Flush = nullptr,
    .Tell = StreamSlot<StreamView_Tell>,
    .Length = StreamSlot<StreamView_Length>,
    .IsOpen = StreamSlot<StreamView_IsOpen>,
    .Close = StreamSlot<StreamView_Close>,
};

// Passed to Class_Create below as the deleter, adapting its void** to the StreamView* that
// StreamView_Delete expects.
bool StreamView_DeleteFunction(void** handle) { return StreamView_Delete(reinterpret_cast<StreamView*>(handle)); }

}  // namespace

bool StreamView_Create(StreamView* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(StreamViewStruct, kStreamViewTag, StreamView_DeleteFunction, kClassCreateTracked);
  // The embedded Stream points back at this struct, so the slots in kStreamViewVptr receive the
  // view itself as their object.
  self->stream.object = self;
  self->stream.operations = &kStreamViewVptr;
  *out = self;
  return true;
}

bool StreamView_Delete(StreamView* handle) {
  Debug_CheckPointer(handle);
  // Closing first detaches the borrowed buffer; the view is then untracked before its storage is
  // destroyed.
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
  // Called only for its tag check; the result is dropped and the reference count is left to
  // Class_Release.
  StreamView_Self(*handle);
  return Class_Release(handle);
}

bool StreamView_GetInstanceId(StreamView view, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(StreamView_Self(view), buffer, length);
}

bool StreamView_GetStreamHandle(StreamView view, Stream** out) {
  return StreamRecord_GetStreamHandle(StreamView_Self(view), out);
}

bool StreamView_SetPointer(StreamView view, void* memory, int32_t length, int32_t capacity) {
  StreamViewStruct* self = StreamView_Self(view);
  // Closing first means a null memory pointer simply leaves the view detached, with IsOpen false.
  // Example: length 10 with capacity 4 attaches 4 valid bytes; a negative capacity becomes 0, so
  // the view reports closed even though memory is set.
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
  *count = StreamSpan(self->length - self->position, length);
  if (*count > 0) memcpy(buffer, self->buffer + self->position, *count);
  return *count > 0;
}

bool StreamView_Read(StreamView view, void* buffer, int32_t length, int32_t* count) {
  bool result = StreamView_Peek(view, buffer, length, count);
  // Advances by exactly the bytes Peek copied, which keeps position within length.
  StreamView_Self(view)->position += *count;
  return result;
}

bool StreamView_Write(StreamView view, const void* data, int32_t length, int32_t* count) {
  StreamViewStruct* self = StreamView_Self(view);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  *count = 0;
  if (length <= 0) return false;
  int32_t written = StreamSpan(self->capacity - self->position, length);
  if (written == 0) return false;
  // memmove rather than memcpy, so data may overlap the attached buffer itself.
  memmove(self->buffer + self->position, data, written);
  self->position += written;
  // Overwriting inside the existing data leaves length alone. Writing 3 bytes at position 2 of a
  // 4-byte length gives position 5 and length 5.
  if (self->position > self->length) self->length = static_cast<int32_t>(self->position);
  *count = written;
  return true;
}

bool StreamView_Seek(StreamView view, int64_t offset, int32_t origin) {
  StreamViewStruct* self = StreamView_Self(view);
  int64_t target = 0;
  if (!StreamSeekTarget(self->position, self->length, offset, origin, &target)) return false;
  // Targets past the valid data are refused even when capacity is larger, so the only way to
  // extend the data is to write at its end.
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

// Open means writable room is attached: a view with capacity 0 reports closed.
bool StreamView_IsOpen(StreamView view) { return StreamView_Self(view)->capacity > 0; }

bool StreamView_Close(StreamView view) {
  StreamViewStruct* self = StreamView_Self(view);
  self->buffer = nullptr;
  self->capacity = 0;
  self->position = 0;
  self->length = 0;
  return true;
}
