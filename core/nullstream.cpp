// The null stream: accepts every write without looking at the data and keeps only the position
// and the end reached, so a writer can measure its output.
#include "core/nullstream.h"

#include "core/stream-internal.h"

struct NullStreamStruct {
  ClassHeader header;
  Stream stream;
  int64_t position;
  int64_t length;  // the end of what has been written
};

namespace {

// Every entry point passes its handle through this tag check, even where the record is not
// otherwise used, so a handle of another class is caught at the call.
NullStreamStruct* NullStream_Self(void* handle) {
  return Class_CheckTagAs<NullStreamStruct>(handle, kNullStreamTag, __FILE__, __LINE__);
}

// Peek and the asynchronous slots are left null; the other slots forward to the NullStream
// functions below.
constexpr StreamVptr kNullStreamVptr = {
    .Peek = nullptr,
    .Write = StreamSlot<NullStream_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<NullStream_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<NullStream_Seek>,
    .Flush = StreamSlot<NullStream_Flush>,
    .Tell = StreamSlot<NullStream_Tell>,
    .Length = StreamSlot<NullStream_Length>,
    .IsOpen = StreamSlot<NullStream_IsOpen>,
    .Close = StreamSlot<NullStream_Close>,
};

// Adapts Class_Create's delete callback, which receives a void**, to NullStream_Delete's handle
// type.
bool NullStream_DeleteFunction(void** handle) { return NullStream_Delete(reinterpret_cast<NullStream*>(handle)); }

}  // namespace

// Pointing stream.object back at the record lets the generic Stream operations reach this record
// through the table.
bool NullStream_Create(NullStream* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(NullStreamStruct, kNullStreamTag, NullStream_DeleteFunction, kClassCreateTracked);
  self->stream.object = self;
  self->stream.operations = &kNullStreamVptr;
  *out = self;
  return true;
}

bool NullStream_Delete(NullStream* handle) {
  Debug_CheckPointer(handle);
  NullStreamStruct* self = NullStream_Self(*handle);
  // The record was created tracked, so it is untracked before Class_Destroy frees it.
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

NullStream NullStream_AddRef(NullStream stream) { return Class_AddRef(NullStream_Self(stream)); }

int32_t NullStream_Release(NullStream* handle) {
  Debug_CheckPointer(handle);
  NullStream_Self(*handle);
  return Class_Release(handle);
}

bool NullStream_GetInstanceId(NullStream stream, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(NullStream_Self(stream), buffer, length);
}

bool NullStream_GetStreamHandle(NullStream stream, Stream** out) {
  return StreamRecord_GetStreamHandle(NullStream_Self(stream), out);
}

// Negative lengths fail with count 0. Otherwise the position always advances by length, and the
// end moves up when the write starts at it, or starts inside it and runs past it. For example,
// with position 4 and length 10, a 10-byte write gives end 14 and length 14, while a 3-byte write
// leaves the length at 10 and the position at 7.
bool NullStream_Write(NullStream stream, const void* data, int32_t length, int32_t* count) {
  NullStreamStruct* self = NullStream_Self(stream);
  Debug_CheckPointer(count);
  (void)data;
  *count = 0;
  if (length < 0) return false;
  int64_t end = self->position + length;
  // A write that starts beyond the end moves the position and leaves the length.
  if (self->position == self->length || (self->position < self->length && self->length < end)) self->length = end;
  self->position = end;
  *count = length;
  return true;
}

// Reports the whole request as read without touching the buffer, and leaves the position
// unchanged.
bool NullStream_Read(NullStream stream, void* buffer, int32_t length, int32_t* count) {
  NullStream_Self(stream);
  Debug_CheckPointer(count);
  (void)buffer;
  *count = length;
  return true;
}

bool NullStream_Seek(NullStream stream, int64_t offset, int32_t origin) {
  NullStreamStruct* self = NullStream_Self(stream);
  // No bound check: a writer may seek past the end and write there.
  if (!StreamSeekTarget(self->position, self->length, offset, origin, &self->position)) {
    Debug_Abort("Invalid seek origin (%d)", origin);
  }
  return true;
}

bool NullStream_Flush(NullStream stream) {
  NullStream_Self(stream);
  return true;
}

bool NullStream_Tell(NullStream stream, int64_t* position) {
  NullStreamStruct* self = NullStream_Self(stream);
  Debug_CheckPointer(position);
  *position = self->position;
  return true;
}

bool NullStream_Length(NullStream stream, int64_t* length) {
  NullStreamStruct* self = NullStream_Self(stream);
  Debug_CheckPointer(length);
  *length = self->length;
  return true;
}

// The end reached by writing, which is the measured size of the output.
int64_t NullStream_GetUsed(NullStream stream) { return NullStream_Self(stream)->length; }

bool NullStream_IsOpen(NullStream stream) {
  NullStream_Self(stream);
  return true;
}

// Resetting position and length lets the same stream measure again; IsOpen stays true after Close.
bool NullStream_Close(NullStream stream) {
  NullStreamStruct* self = NullStream_Self(stream);
  self->position = 0;
  self->length = 0;
  return true;
}
