// The growable in-memory byte buffer: a Stream implementation plus queue-style appends and
// removals, borrowed pointers counted against the buffer, optional locking and transactions.
#include "core/memstream.h"

#include <algorithm>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/stream-internal.h"

// Holds one stream's state. The functions below keep used at or below size, size at or below
// capacity, and position at or below used, and cut each one whenever the one above it shrinks.
struct MemoryStreamStruct {
  ClassHeader header;
  Stream stream;
  // SizeBuffer allocates it with capacity bytes, and FreeBuffer gives it back with that same
  // count.
  uint8_t* buffer;
  int32_t refCount;  // pointers into the buffer handed out and not yet released (atomic)
  int32_t capacity;
  int32_t maxCapacity;  // 0 or less: unlimited
  int32_t size;         // usable size last asked for, never above the capacity
  int64_t position;     // 0 .. used
  int32_t used;         // 0 .. size
  int32_t transactionStart;  // used length when the running transaction began; -1 when none
  // Present only after MemoryStream_SetAllowLock(true). While it is null, StreamLock and the
  // transaction calls take no lock at all.
  CriticalSection lock;
  bool allowLock;
  // Every sizing sets it, and every FreeBuffer clears it.
  bool open;
  // Lets WriteAt and VLog enlarge the buffer on demand instead of cutting or refusing the write.
  bool autoGrow;
};

namespace {

// Smallest step of automatic growth. A write that is 20 bytes short of room grows the size by
// 4096, not by 20, so a run of small appends does not reallocate each time.
constexpr int32_t kMinimumGrowth = 4096;
// Keeps every capacity within int32_t, because capacity, size and used are stored as 32-bit
// values.
constexpr int64_t kLargestBuffer = INT32_MAX;

// Every public entry point passes its handle through here before touching a field.
MemoryStreamStruct* MemoryStream_Self(void* handle) {
  return Class_CheckTagAs<MemoryStreamStruct>(handle, kMemoryStreamTag, __FILE__, __LINE__);
}

// Holds the stream's lock for a scope when locking is allowed.
class StreamLock {
 public:
  // Copies the lock handle once, so the handle that was locked is the one unlocked. A stream
  // without a lock runs unlocked.
  explicit StreamLock(MemoryStreamStruct* self) : lock_(self->lock) {
    if (lock_ != nullptr) CriticalSection_Lock(lock_);
  }
  ~StreamLock() {
    if (lock_ != nullptr) CriticalSection_Unlock(lock_);
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  CriticalSection lock_;
};

void CheckNoReferences(MemoryStreamStruct* self) {
  // Swapping 0 for 0 leaves the count as it was, so the compare-and-swap serves as an atomic read
  // of it.
  int32_t references = Platform_CAS(&self->refCount, 0, 0);
  Debug_AssertText(references == 0, "self->ref_count == 0", "Reference to buffer not released before being reset [%d]",
                   references);
}

// Runs before a buffer is given up, so a pointer still borrowed into it trips the assertion. It
// leaves transactionStart and refCount as they are.
void FreeBuffer(MemoryStreamStruct* self) {
  CheckNoReferences(self);
  if (self->buffer != nullptr) Memory_Free(self->buffer, self->capacity);
  self->buffer = nullptr;
  self->capacity = 0;
  self->size = 0;
  self->used = 0;
  self->position = 0;
  self->open = false;
}

// Makes size equal to the request as far as the capacity and maximum allow, and reallocates with
// 50% slack except on the first allocation. Example: with no buffer, a request of 1000 gives
// capacity 1000. A request of 1500 then gives capacity 2250 and size 1500. A request of 800 then
// keeps the 2250 buffer, sets size 800 and cuts used to 800. With a maximum of 1000 and capacity
// 1000, a request of 1500 keeps the buffer, leaves size at 1000 and still returns true.
bool SizeBuffer(MemoryStreamStruct* self, int64_t requested, bool keepData, bool force, const char* file, int32_t line) {
  if (requested <= 0) {
    FreeBuffer(self);
    return true;
  }
  requested = std::min(requested, kLargestBuffer);
  int64_t capacity = self->buffer == nullptr ? requested : requested + requested / 2;
  capacity = std::min(capacity, kLargestBuffer);
  if (self->maxCapacity > 0) capacity = std::min<int64_t>(capacity, self->maxCapacity);
  // A buffer that already holds the request, or that a maximum keeps from growing, stays.
  bool keepBuffer = self->buffer != nullptr && !force && (self->capacity >= requested || capacity <= self->capacity);
  // force reallocates even a buffer that fits, so the capacity becomes the request plus half,
  // which can shrink it.
  if (!keepBuffer) {
    CheckNoReferences(self);
    auto* fresh = static_cast<uint8_t*>(Memory_AllocInt(static_cast<int32_t>(capacity), 0, file, line));
    // A forced shrink below the used length keeps only the first capacity bytes.
    int32_t kept = keepData ? std::min<int32_t>(self->used, static_cast<int32_t>(capacity)) : 0;
    // Saved here because FreeBuffer zeroes the position before the fresh buffer is installed.
    int64_t position = self->position;
    if (kept > 0) memcpy(fresh, self->buffer, kept);
    FreeBuffer(self);
    self->buffer = fresh;
    self->capacity = static_cast<int32_t>(capacity);
    self->used = kept;
    self->position = std::min<int64_t>(position, kept);
  }
  // Set again because FreeBuffer clears it whenever a fresh buffer replaces the old one.
  self->open = true;
  self->size = static_cast<int32_t>(std::min<int64_t>(requested, self->capacity));
  // Without keepData the bytes are dropped even when the buffer itself is kept.
  if (!keepData) self->used = 0;
  self->used = std::min(self->used, self->size);
  self->position = std::min<int64_t>(self->position, self->used);
  return true;
}

// Writes at offset, growing first when allowed, and leaves the position to the caller. Example:
// size 100, offset 90 and length 30 leave room 10, so the growth is max(20, 4096) and the size
// asked for is 4196.
bool WriteAt(MemoryStreamStruct* self, int64_t offset, const void* data, int32_t length, int32_t* count) {
  *count = 0;
  if (length <= 0) return false;
  int64_t room = self->size - offset;
  if (room < length && self->autoGrow) {
    int64_t growth = std::max<int64_t>(length - room, kMinimumGrowth);
    // The maximum capacity can stop the growth short, so the room is measured again rather than
    // assumed.
    SizeBuffer(self, self->size + growth, true, false, __FILE__, __LINE__);
    room = self->size - offset;
  }
  int32_t written = StreamSpan(room, length);
  // Nothing fits, so nothing is copied and count stays 0.
  if (written == 0) return false;
  // memmove, not memcpy, because data may be a borrowed pointer into this same buffer.
  memmove(self->buffer + offset, data, written);
  // Overwriting inside the data leaves the used length as it was. Only writing past it extends it.
  if (offset + written > self->used) self->used = static_cast<int32_t>(offset + written);
  *count = written;
  return true;
}

// Copies from offset toward the used length, never into the unwritten room beyond it, and leaves
// the position to the caller.
bool ReadAt(MemoryStreamStruct* self, int64_t offset, void* buffer, int32_t length, int32_t* count) {
  *count = 0;
  int32_t available = StreamSpan(self->used - offset, length);
  if (available == 0) return false;
  memcpy(buffer, self->buffer + offset, available);
  *count = available;
  return true;
}

// Removes count bytes at offset (cut to the data there), closing the gap.
void RemoveAt(MemoryStreamStruct* self, int32_t offset, int32_t count) {
  // A negative count becomes 0. Example: with used 10, removing 4 at offset 0 moves the last 6
  // bytes down and leaves used at 6.
  count = std::clamp(count, 0, self->used - offset);
  if (count == 0) return;
  memmove(self->buffer + offset, self->buffer + offset + count, self->used - offset - count);
  self->used -= count;
  // The position is only cut to the new length. It is not shifted back by the removed count.
  self->position = std::min<int64_t>(self->position, self->used);
}

// Calls on the embedded Stream reach the functions below through this table. The asynchronous and
// flush slots are left empty.
constexpr StreamVptr kMemoryStreamVptr = {
    .Peek = StreamSlot<MemoryStream_Peek>,
    .Write = StreamSlot<MemoryStream_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<MemoryStream_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<MemoryStream_Seek>,
    .Flush = nullptr,
    .Tell = StreamSlot<MemoryStream_Tell>,
    .Length = StreamSlot<MemoryStream_Length>,
    .IsOpen = StreamSlot<MemoryStream_IsOpen>,
    .Close = StreamSlot<MemoryStream_Close>,
};

// The destroy hook given to Class_Create. It adapts the void** handle to MemoryStream_Delete.
bool MemoryStream_DeleteFunction(void** handle) { return MemoryStream_Delete(reinterpret_cast<MemoryStream*>(handle)); }

}  // namespace

bool MemoryStream_Create(MemoryStream* out) {
  Debug_CheckPointer(out);
  // The stream starts without a buffer. The first positive sizing or auto-grown write allocates
  // one.
  auto* self = Class_Create(MemoryStreamStruct, kMemoryStreamTag, MemoryStream_DeleteFunction, kClassCreateTracked);
  // Points the embedded Stream back at this object and its table, so Stream calls dispatch here.
  self->stream.object = self;
  self->stream.operations = &kMemoryStreamVptr;
  // -1 marks that no transaction is running, which TransactionStart asserts and TransactionActive
  // reports.
  self->transactionStart = -1;
  *out = self;
  return true;
}

bool MemoryStream_Delete(MemoryStream* handle) {
  Debug_CheckPointer(handle);
  MemoryStreamStruct* self = MemoryStream_Self(*handle);
  // Closing first frees the buffer, asserting that no pointers are borrowed, while the lock it
  // takes still exists. The lock is deleted only after that.
  MemoryStream_Close(self);
  CriticalSection_Delete(&self->lock);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

MemoryStream MemoryStream_AddRef(MemoryStream stream) { return Class_AddRef(MemoryStream_Self(stream)); }

int32_t MemoryStream_Release(MemoryStream* handle) {
  Debug_CheckPointer(handle);
  // The tag is checked before the count drops.
  MemoryStream_Self(*handle);
  return Class_Release(handle);
}

bool MemoryStream_GetInstanceId(MemoryStream stream, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(MemoryStream_Self(stream), buffer, length);
}

bool MemoryStream_GetStreamHandle(MemoryStream stream, Stream** out) {
  return StreamRecord_GetStreamHandle(MemoryStream_Self(stream), out);
}

bool MemoryStream_SizeInt(MemoryStream stream, int32_t size, bool keepData, bool force, const char* file,
                          int32_t line) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  // file and line come from the MemoryStream_Size macro and are passed on to the allocation.
  return SizeBuffer(self, size, keepData, force, file, line);
}

bool MemoryStream_Close(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  // The stream stays usable: a later positive sizing allocates a buffer and reopens it.
  FreeBuffer(self);
  return true;
}

bool MemoryStream_DiscardAll(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  // Keeps the buffer and its size; only the data and the position go.
  self->used = 0;
  self->position = 0;
  return true;
}

bool MemoryStream_DiscardBegin(MemoryStream stream, int32_t count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  RemoveAt(self, 0, count);
  // Reports whether data remains. Example: with used 10, a count of 4 leaves 6 bytes and returns
  // true. A count of 20 is cut to 10 and returns false.
  return self->used > 0;
}

bool MemoryStream_DiscardEnd(MemoryStream stream, int32_t count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  // Drops bytes from the tail. Example: with used 10, a count of 3 leaves 7, and a position of 9
  // becomes 7.
  self->used -= std::clamp(count, 0, self->used);
  self->position = std::min<int64_t>(self->position, self->used);
  return true;
}

// Counts bytes the caller already wrote directly after the data. Example: with size 100 and used
// 90, a claim of 10 is accepted and a claim of 11 is refused.
bool MemoryStream_Claim(MemoryStream stream, int32_t count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  // Bytes beyond the size were never the caller's to place: the claim is refused whole.
  if (count < 0 || static_cast<int64_t>(self->used) + count > self->size) return false;
  self->used += count;
  return true;
}

bool MemoryStream_GetPointerAt(MemoryStream stream, int32_t offset, void** pointer) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(pointer);
  *pointer = nullptr;
  // Reaches anywhere below the size, including the room past the used length, and takes no lock.
  // With no buffer it fails.
  if (self->buffer == nullptr || offset < 0 || offset >= self->size) return false;
  // Each pointer handed out must come back through ReleasePointer, or the next free or
  // reallocation asserts.
  Platform_Increment(&self->refCount);
  *pointer = self->buffer + offset;
  return true;
}

bool MemoryStream_GetPointer(MemoryStream stream, void** pointer) { return MemoryStream_GetPointerAt(stream, 0, pointer); }

bool MemoryStream_GetAvailablePointer(MemoryStream stream, void** pointer) {
  // When used equals size, the offset is not below the size, so no pointer is given.
  return MemoryStream_GetPointerAt(stream, MemoryStream_Self(stream)->used, pointer);
}

bool MemoryStream_ReleasePointer(MemoryStream stream, void** pointer) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(pointer);
  // A null pointer is refused. That includes one already released, because a release sets the
  // caller's pointer to null.
  if (*pointer == nullptr) return false;
  auto* at = static_cast<uint8_t*>(*pointer);
  // The bound includes buffer + size, so a pointer one past the end, such as an available pointer
  // advanced by the bytes written, is accepted.
  Debug_AssertText((self->buffer <= at) && (at <= self->buffer + self->size),
                   "(self->buffer <= (uint8_t *)*buffer_ptr) && ((uint8_t *)*buffer_ptr <= self->buffer + self->size)",
                   "Invalid pointer (0x%p <= 0x%p <= 0x%p)", static_cast<void*>(self->buffer), *pointer,
                   static_cast<void*>(self->buffer + self->size));
  Platform_Decrement(&self->refCount);
  *pointer = nullptr;
  return true;
}

int32_t MemoryStream_GetUsed(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  return self->used;
}

// Both read without the lock, unlike the used length.
int32_t MemoryStream_GetSize(MemoryStream stream) { return MemoryStream_Self(stream)->size; }
int32_t MemoryStream_GetCapacity(MemoryStream stream) { return MemoryStream_Self(stream)->capacity; }

int32_t MemoryStream_GetAvailable(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  // Measures the room up to the size, not the capacity, so room that auto-grow could add is not
  // counted.
  return self->size - self->used;
}

int32_t MemoryStream_GetAvailableCapacity(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  // Asked by one thread while another appends or takes bytes (a connection's buffers).
  StreamLock hold(self);
  // With no maximum this reports 0. Example: a maximum of 8192 and used 1000 give 7192.
  return self->maxCapacity > 0 ? self->maxCapacity - self->used : 0;
}

// Reads the position without the lock.
bool MemoryStream_Tell(MemoryStream stream, int64_t* position) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(position);
  *position = self->position;
  return true;
}

// Reports the used length, not the size or the capacity.
bool MemoryStream_Length(MemoryStream stream, int64_t* length) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(length);
  StreamLock hold(self);
  *length = self->used;
  return true;
}

bool MemoryStream_IsOpen(MemoryStream stream) { return MemoryStream_Self(stream)->open; }

bool MemoryStream_Seek(MemoryStream stream, int64_t offset, int32_t origin) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  StreamLock hold(self);
  int64_t target = 0;
  if (!StreamSeekTarget(self->position, self->used, offset, origin, &target)) return false;
  // The target is kept within the data. Seeking into the unwritten room past the used length fails
  // and leaves the position as it was.
  if (target < 0 || target > self->used) return false;
  self->position = target;
  return true;
}

bool MemoryStream_Peek(MemoryStream stream, void* buffer, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  // Reads at the position without moving it.
  return ReadAt(self, self->position, buffer, length, count);
}

bool MemoryStream_Read(MemoryStream stream, void* buffer, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  bool result = ReadAt(self, self->position, buffer, length, count);
  // Advances by whatever was copied, so a failed read leaves the position where it was.
  self->position += *count;
  return result;
}

bool MemoryStream_ReadAt(MemoryStream stream, int64_t offset, void* buffer, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  // A negative offset is refused here because ReadAt does not check for one. The position is never
  // moved.
  if (offset < 0) {
    *count = 0;
    return false;
  }
  return ReadAt(self, offset, buffer, length, count);
}

bool MemoryStream_Get(MemoryStream stream, void* buffer, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  *count = 0;
  // Always takes from the front, whatever the position. Example: with used 10, a length of 4 and a
  // null buffer drop 4 bytes without copying them.
  if (buffer == nullptr) {
    *count = std::clamp(length, 0, self->used);
  } else {
    ReadAt(self, 0, buffer, length, count);
  }
  // RemoveAt then cuts the position to the shorter data.
  RemoveAt(self, 0, *count);
  return *count > 0;
}

bool MemoryStream_Write(MemoryStream stream, const void* data, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  // Writes at the position, possibly over existing data, then advances the position past what was
  // written.
  bool result = WriteAt(self, self->position, data, length, count);
  self->position += *count;
  return result;
}

bool MemoryStream_Put(MemoryStream stream, const void* data, int32_t length, int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  // Appends after the data and leaves the position where it was.
  return WriteAt(self, self->used, data, length, count);
}

bool MemoryStream_Log(MemoryStream stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = MemoryStream_VLog(stream, format, arguments);
  va_end(arguments);
  return result;
}

// Measures first, then prints, each from its own copy of the arguments, because a va_list can be
// walked only once.
bool MemoryStream_VLog(MemoryStream stream, const char* format, va_list arguments) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(format);
  StreamLock hold(self);
  va_list measuring;
  va_copy(measuring, arguments);
  int32_t length = String_GetVPrintLength(format, measuring);
  va_end(measuring);
  if (length <= 0) return true;
  // Needs length + 1 bytes for the terminating zero. Example: size 100, used 90 and length 10
  // leave room 10, which is too little, so the size grows by max(11, 4096) to 4196.
  if (self->size - self->used <= length) {
    if (!self->autoGrow) return false;
    SizeBuffer(self, static_cast<int64_t>(self->size) + std::max(length + 1, kMinimumGrowth), true, false, __FILE__,
               __LINE__);
    // The maximum capacity can stop the growth short of what is needed.
    if (self->size - self->used <= length) return false;
  }
  va_list printing;
  va_copy(printing, arguments);
  String_VPrint(reinterpret_cast<char*>(self->buffer) + self->used, self->size - self->used, format, printing);
  va_end(printing);
  // The terminating zero stays outside the used length, so the next append overwrites it.
  self->used += length;
  return true;
}

bool MemoryStream_ReadToWriteCallback(MemoryStream stream, void* user, MemoryStreamWriteFunction write,
                                      int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(write);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  *count = 0;
  auto offset = static_cast<int32_t>(self->position);
  int32_t pending = self->used - offset;
  if (pending <= 0) return true;
  // The callback is offered everything from the position to the used length, and it runs while the
  // stream's lock is held. Example: if it accepts 60 of 100 offered bytes, 40 remain.
  bool result = write(user, self->buffer + offset, pending, count);
  // What the callback accepted is removed from exactly the region it was offered.
  RemoveAt(self, offset, std::clamp(*count, 0, pending));
  return result;
}

bool MemoryStream_WriteFromReadCallback(MemoryStream stream, void* user, MemoryStreamReadFunction read,
                                        int32_t* count) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_CheckPointer(read);
  Debug_CheckPointer(count);
  StreamLock hold(self);
  *count = 0;
  // The room after the data, so what the callback delivers is exactly what the used length gains.
  int32_t room = self->size - self->used;
  // Nothing grows here: a full buffer refuses before the callback is called.
  if (room <= 0) return false;
  // The callback writes straight into the room and runs under the stream's lock.
  bool result = read(user, self->buffer + self->used, room, count);
  self->used += std::clamp(*count, 0, room);
  return result;
}

bool MemoryStream_Fill(MemoryStream destination, MemoryStream source) {
  MemoryStreamStruct* target = MemoryStream_Self(destination);
  MemoryStreamStruct* origin = MemoryStream_Self(source);
  // Locks the destination first, then the source.
  StreamLock holdTarget(target);
  StreamLock holdOrigin(origin);
  // Example: a destination with maximum 1000 and used 900 takes at most 100 of the source's bytes.
  // With no maximum, the room is INT32_MAX.
  int64_t room = target->maxCapacity > 0 ? target->maxCapacity - target->used : INT32_MAX;
  if (target->maxCapacity > 0 && room <= 0) return false;
  if (origin->used == 0) return true;
  auto amount = static_cast<int32_t>(std::min<int64_t>(origin->used, room));
  int32_t appended = 0;
  // Appending may auto-grow the destination. Without growth, the destination takes only what its
  // size allows.
  bool result = WriteAt(target, target->used, origin->buffer, amount, &appended);
  // Only the bytes actually appended leave the front of the source.
  RemoveAt(origin, 0, appended);
  return result;
}

bool MemoryStream_SetAutoGrow(MemoryStream stream, bool on) {
  // Written without the lock.
  MemoryStream_Self(stream)->autoGrow = on;
  return true;
}

bool MemoryStream_GetAutoGrow(MemoryStream stream, bool* on) {
  Debug_CheckPointer(on);
  *on = MemoryStream_Self(stream)->autoGrow;
  return true;
}

bool MemoryStream_SetMaxCapacity(MemoryStream stream, int32_t bytes) {
  // Takes effect from the next sizing on; an existing larger buffer is kept.
  MemoryStream_Self(stream)->maxCapacity = bytes;
  return true;
}

bool MemoryStream_SetAllowLock(MemoryStream stream, bool on) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  self->allowLock = on;
  // The critical section is created or deleted here, so the locking functions become locked or
  // unlocked along with it.
  if (on && self->lock == nullptr) CriticalSection_Create(&self->lock);
  if (!on && self->lock != nullptr) CriticalSection_Delete(&self->lock);
  return true;
}

bool MemoryStream_GetAllowLock(MemoryStream stream, bool* on) {
  Debug_CheckPointer(on);
  *on = MemoryStream_Self(stream)->allowLock;
  return true;
}

bool MemoryStream_TransactionStart(MemoryStream stream) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  // Takes the lock directly and keeps it until TransactionEnd, so locked calls from other threads
  // wait for the whole transaction.
  if (self->lock != nullptr) CriticalSection_Lock(self->lock);
  Debug_AssertText(self->transactionStart == -1, "self->transaction_start == -1", "Buffer already in transaction");
  // Records the used length as the point a roll-back returns to.
  self->transactionStart = self->used;
  return true;
}

bool MemoryStream_TransactionEnd(MemoryStream stream, bool rollBack) {
  MemoryStreamStruct* self = MemoryStream_Self(stream);
  Debug_AssertText(self->transactionStart != -1, "self->transaction_start != -1", "Buffer not in transaction");
  // A roll-back drops what the transaction appended; data consumed meanwhile is not restored.
  if (rollBack && self->used > self->transactionStart) {
    self->used = self->transactionStart;
    self->position = std::min<int64_t>(self->position, self->used);
  }
  self->transactionStart = -1;
  // Releases the lock that TransactionStart took.
  if (self->lock != nullptr) CriticalSection_Unlock(self->lock);
  return true;
}

// Read without the lock.
bool MemoryStream_TransactionActive(MemoryStream stream) { return MemoryStream_Self(stream)->transactionStart != -1; }
