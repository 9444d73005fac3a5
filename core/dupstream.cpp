// The duplex stream: two locking, bounded memory streams behind one handle. Every side operation
// is one forwarding call, written once over a side selector and named twice below.
#include "core/dupstream.h"

#include <algorithm>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"

// Each side is a MemoryStream made by CreateSide and owned by this object; DuplexStream_Delete
// deletes both.
struct DuplexStreamStruct {
  ClassHeader header;
  MemoryStream read;
  MemoryStream write;
};

namespace {

// Picks the member that every shared helper below forwards to, so one body serves both the Read
// and the Write entry points.
enum class Side { kRead, kWrite };

DuplexStreamStruct* DuplexStream_Self(void* handle) {
  return Class_CheckTagAs<DuplexStreamStruct>(handle, kDuplexStreamTag, __FILE__, __LINE__);
}

// Every helper resolves its side here, so each forwarded call also passes through
// DuplexStream_Self and its tag check.
MemoryStream SideOf(DuplexStream stream, Side side) {
  DuplexStreamStruct* self = DuplexStream_Self(stream);
  return side == Side::kRead ? self->read : self->write;
}

// Handed to Class_Create as the delete function; it only adapts the void** handle for
// DuplexStream_Delete.
bool DuplexStream_DeleteFunction(void** handle) { return DuplexStream_Delete(reinterpret_cast<DuplexStream*>(handle)); }

// Each side grows as needed up to kDuplexStreamSideCapacity and allows locking from the start;
// DuplexStream_SetAllowLock can later change that for both.
MemoryStream CreateSide() {
  MemoryStream side = nullptr;
  MemoryStream_Create(&side);
  MemoryStream_SetAutoGrow(side, true);
  MemoryStream_SetMaxCapacity(side, kDuplexStreamSideCapacity);
  MemoryStream_SetAllowLock(side, true);
  return side;
}

// Locking is starting a transaction, so ReadLock and ReadTransactionStart are the same call, and
// likewise on the write side.
bool Lock(DuplexStream stream, Side side) { return MemoryStream_TransactionStart(SideOf(stream, side)); }

// Unlock is TransactionEnd with rollBack fixed to false; only the TransactionEnd entry points can
// ask for a rollback.
bool Unlock(DuplexStream stream, Side side) { return MemoryStream_TransactionEnd(SideOf(stream, side), false); }

bool TransactionEnd(DuplexStream stream, Side side, bool rollBack) {
  return MemoryStream_TransactionEnd(SideOf(stream, side), rollBack);
}

bool TransactionActive(DuplexStream stream, Side side) {
  return MemoryStream_TransactionActive(SideOf(stream, side));
}

// SideOf runs before the pointer check, and the result is always true.
bool GetBufferUsed(DuplexStream stream, Side side, int32_t* used) {
  MemoryStream memory = SideOf(stream, side);
  Debug_CheckPointer(used);
  *used = MemoryStream_GetUsed(memory);
  return true;
}

bool GetBufferLeft(DuplexStream stream, Side side, int32_t* left) {
  MemoryStream memory = SideOf(stream, side);
  Debug_CheckPointer(left);
  *left = MemoryStream_GetAvailableCapacity(memory);
  return true;
}

bool Get(DuplexStream stream, Side side, void* buffer, int32_t length, int32_t* count) {
  return MemoryStream_Get(SideOf(stream, side), buffer, length, count);
}

// The count reported by MemoryStream_Put is dropped, so callers only see its boolean result.
bool Put(DuplexStream stream, Side side, const void* data, int32_t length) {
  int32_t count = 0;
  return MemoryStream_Put(SideOf(stream, side), data, length, &count);
}

// Formatted text goes in through MemoryStream_VLog on the chosen side.
bool VPutFormat(DuplexStream stream, Side side, const char* format, va_list arguments) {
  return MemoryStream_VLog(SideOf(stream, side), format, arguments);
}

// The same side is used on both objects: ReadFill works between the two read streams and WriteFill
// between the two write streams, never across them.
bool Fill(DuplexStream stream, Side side, DuplexStream other) {
  return MemoryStream_Fill(SideOf(stream, side), SideOf(other, side));
}

// *length is the side's used size and is set even when getting the pointer fails. Each pointer is
// given back through ReleasePointer, as Document_SaveFile does with its MemoryStream.
bool GetPointer(DuplexStream stream, Side side, void** pointer, int32_t* length) {
  MemoryStream memory = SideOf(stream, side);
  Debug_CheckPointer(length);
  bool result = MemoryStream_GetPointer(memory, pointer);
  *length = MemoryStream_GetUsed(memory);
  return result;
}

bool ReleasePointer(DuplexStream stream, Side side, void** pointer) {
  return MemoryStream_ReleasePointer(SideOf(stream, side), pointer);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life and settings
// ---------------------------------------------------------------------------------------------

bool DuplexStream_Create(DuplexStream* out) {
  // The object is tracked at creation, which DuplexStream_Delete undoes with
  // Class_UntrackInstance.
  Debug_CheckPointer(out);
  DuplexStreamStruct* self =
      Class_Create(DuplexStreamStruct, kDuplexStreamTag, DuplexStream_DeleteFunction, kClassCreateTracked);
  self->read = CreateSide();
  self->write = CreateSide();
  *out = self;
  return true;
}

bool DuplexStream_Delete(DuplexStream* handle) {
  Debug_CheckPointer(handle);
  DuplexStreamStruct* self = DuplexStream_Self(*handle);
  // The sides are deleted outright, not released, and before Class_Destroy, since self and its
  // members are gone afterwards.
  MemoryStream_Delete(&self->read);
  MemoryStream_Delete(&self->write);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

DuplexStream DuplexStream_AddRef(DuplexStream stream) { return Class_AddRef(DuplexStream_Self(stream)); }

int32_t DuplexStream_Release(DuplexStream* handle) {
  Debug_CheckPointer(handle);
  // The tag check runs only for a non-null handle; a null one goes on to Class_Release as it is.
  if (*handle != nullptr) DuplexStream_Self(*handle);
  return Class_Release(handle);
}

bool DuplexStream_GetInstanceId(DuplexStream stream, char* buffer, int32_t length) {
  DuplexStreamStruct* self = DuplexStream_Self(stream);
  Debug_CheckPointer(buffer);
  // Copies min(length, kInstanceIdSize) bytes and adds no terminator of its own; length 0 or less
  // copies nothing yet still returns true.
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

bool DuplexStream_Reset(DuplexStream stream) {
  DuplexStreamStruct* self = DuplexStream_Self(stream);
  // Both sides are emptied together, and both objects stay in place.
  MemoryStream_DiscardAll(self->read);
  MemoryStream_DiscardAll(self->write);
  return true;
}

bool DuplexStream_SetAllowLock(DuplexStream stream, bool on) {
  DuplexStreamStruct* self = DuplexStream_Self(stream);
  // Both sides always receive the same setting here.
  MemoryStream_SetAllowLock(self->read, on);
  MemoryStream_SetAllowLock(self->write, on);
  return true;
}

bool DuplexStream_GetAllowLock(DuplexStream stream, bool* on) {
  // Only the read side is asked. It matches the write side unless a caller has changed one side
  // through the handles from the getters below.
  return MemoryStream_GetAllowLock(DuplexStream_Self(stream)->read, on);
}

bool DuplexStream_GetReadMemoryStreamHandle(DuplexStream stream, MemoryStream* out) {
  // Handed out with no added reference; DuplexStream_Delete deletes it along with this object.
  Debug_CheckPointer(out);
  *out = DuplexStream_Self(stream)->read;
  return *out != nullptr;
}

bool DuplexStream_GetWriteMemoryStreamHandle(DuplexStream stream, MemoryStream* out) {
  Debug_CheckPointer(out);
  *out = DuplexStream_Self(stream)->write;
  return *out != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The read side
// ---------------------------------------------------------------------------------------------

bool DuplexStream_ReadLock(DuplexStream stream) { return Lock(stream, Side::kRead); }
bool DuplexStream_ReadUnlock(DuplexStream stream) { return Unlock(stream, Side::kRead); }
bool DuplexStream_ReadTransactionStart(DuplexStream stream) { return Lock(stream, Side::kRead); }
// rollBack is passed through unchanged; this and ReadUnlock end the same transaction that ReadLock
// or ReadTransactionStart began.
bool DuplexStream_ReadTransactionEnd(DuplexStream stream, bool rollBack) {
  return TransactionEnd(stream, Side::kRead, rollBack);
}
bool DuplexStream_ReadTransactionActive(DuplexStream stream) { return TransactionActive(stream, Side::kRead); }
bool DuplexStream_ReadGetBufferUsed(DuplexStream stream, int32_t* used) {
  return GetBufferUsed(stream, Side::kRead, used);
}
bool DuplexStream_ReadGetBufferLeft(DuplexStream stream, int32_t* left) {
  return GetBufferLeft(stream, Side::kRead, left);
}
bool DuplexStream_ReadGet(DuplexStream stream, void* buffer, int32_t length, int32_t* count) {
  return Get(stream, Side::kRead, buffer, length, count);
}
bool DuplexStream_ReadPut(DuplexStream stream, const void* data, int32_t length) {
  return Put(stream, Side::kRead, data, length);
}
bool DuplexStream_ReadVPutFormat(DuplexStream stream, const char* format, va_list arguments) {
  return VPutFormat(stream, Side::kRead, format, arguments);
}
// Same as ReadVPutFormat, with the arguments collected here; va_end runs after the forwarded call
// returns.
bool DuplexStream_ReadPutFormat(DuplexStream stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = VPutFormat(stream, Side::kRead, format, arguments);
  va_end(arguments);
  return result;
}
bool DuplexStream_ReadFill(DuplexStream stream, DuplexStream other) { return Fill(stream, Side::kRead, other); }
bool DuplexStream_ReadGetPointer(DuplexStream stream, void** pointer, int32_t* length) {
  return GetPointer(stream, Side::kRead, pointer, length);
}
bool DuplexStream_ReadReleasePointer(DuplexStream stream, void** pointer) {
  return ReleasePointer(stream, Side::kRead, pointer);
}
// Discards count from the beginning of the read side through MemoryStream_DiscardBegin; the write
// side is not touched.
bool DuplexStream_ReadDiscard(DuplexStream stream, int32_t count) {
  return MemoryStream_DiscardBegin(SideOf(stream, Side::kRead), count);
}

// ---------------------------------------------------------------------------------------------
// The write side
// ---------------------------------------------------------------------------------------------

bool DuplexStream_WriteLock(DuplexStream stream) { return Lock(stream, Side::kWrite); }
// The write side mirrors the read side entry for entry; only the Side passed to the shared helper
// differs.
bool DuplexStream_WriteUnlock(DuplexStream stream) { return Unlock(stream, Side::kWrite); }
bool DuplexStream_WriteTransactionStart(DuplexStream stream) { return Lock(stream, Side::kWrite); }
bool DuplexStream_WriteTransactionEnd(DuplexStream stream, bool rollBack) {
  return TransactionEnd(stream, Side::kWrite, rollBack);
}
bool DuplexStream_WriteTransactionActive(DuplexStream stream) { return TransactionActive(stream, Side::kWrite); }
bool DuplexStream_WriteGetBufferUsed(DuplexStream stream, int32_t* used) {
  return GetBufferUsed(stream, Side::kWrite, used);
}
bool DuplexStream_WriteGetBufferLeft(DuplexStream stream, int32_t* left) {
  return GetBufferLeft(stream, Side::kWrite, left);
}
// WriteGet takes data back out of the write side itself, not from the read side.
bool DuplexStream_WriteGet(DuplexStream stream, void* buffer, int32_t length, int32_t* count) {
  return Get(stream, Side::kWrite, buffer, length, count);
}
bool DuplexStream_WritePut(DuplexStream stream, const void* data, int32_t length) {
  return Put(stream, Side::kWrite, data, length);
}
bool DuplexStream_WriteVPutFormat(DuplexStream stream, const char* format, va_list arguments) {
  return VPutFormat(stream, Side::kWrite, format, arguments);
}
bool DuplexStream_WritePutFormat(DuplexStream stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = VPutFormat(stream, Side::kWrite, format, arguments);
  va_end(arguments);
  return result;
}
bool DuplexStream_WriteFill(DuplexStream stream, DuplexStream other) { return Fill(stream, Side::kWrite, other); }
bool DuplexStream_WriteGetPointer(DuplexStream stream, void** pointer, int32_t* length) {
  // As on the read side, *length reports the write side's used size.
  return GetPointer(stream, Side::kWrite, pointer, length);
}
bool DuplexStream_WriteReleasePointer(DuplexStream stream, void** pointer) {
  return ReleasePointer(stream, Side::kWrite, pointer);
}
