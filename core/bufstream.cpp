// The buffered stream: a read buffer and a write buffer in front of a base stream, counting how
// often the base is reached so the efficiency of both buffers can be reported when it closes.
//
// Positions: the buffer position is the base stream's position as seen from here. While reading
// it lies just after the buffered data (logical position = buffer position - unread bytes); while
// writing it is where the write buffer starts (logical position = buffer position + write
// position). Reading and writing are not meant to be mixed: a write after reads moves the base
// back to the logical position; a read after writes leaves the pending bytes in their buffer.
#include "core/bufstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "core/stream-internal.h"

struct BufferedStreamStruct {
  ClassHeader header;
  ClassPrint print;
  Stream stream;  // its base-stream field holds the base stream
  uint8_t* readBuffer;
  int32_t readSize;
  int32_t readFill;      // bytes held in the read buffer
  int32_t readPosition;  // bytes of them already consumed
  int32_t readCopies;
  int32_t baseReads;
  uint8_t* writeBuffer;
  int32_t writeSize;
  int32_t writeLength;    // bytes held in the write buffer
  int32_t writePosition;  // where the next write goes, never beyond the write length
  int32_t writeCopies;
  int32_t baseWrites;
  int64_t bufferPosition;
};

namespace {

constexpr int32_t kTraceLevel = 11;

BufferedStreamStruct* BufferedStream_Self(void* handle) {
  return Class_CheckTagAs<BufferedStreamStruct>(handle, kBufferedStreamTag, __FILE__, __LINE__);
}

// Formats only when the level is on, so the per-call traces cost one comparison otherwise.
void Trace(BufferedStreamStruct* self, int32_t level, const char* format, ...) {
  if (!ClassPrint_IsVerboseLevel(&self->print, level)) return;
  va_list arguments;
  va_start(arguments, format);
  ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
}

Stream* Base(BufferedStreamStruct* self) { return self->stream.baseStream; }
bool BaseCan(BufferedStreamStruct* self, bool (*can)(Stream*)) { return Base(self) != nullptr && can(Base(self)); }

void SetBuffer(uint8_t** buffer, int32_t* size, int32_t bytes) {
  if (*buffer != nullptr) Memory_Free(*buffer, *size);
  *buffer = nullptr;
  *size = 0;
  if (bytes >= 1) {
    *buffer = static_cast<uint8_t*>(Memory_Alloc(bytes));
    *size = bytes;
  }
}

// One base read into the free end of the read buffer; the bytes it gave.
int32_t ReadIntoBuffer(BufferedStreamStruct* self) {
  int32_t asked = self->readSize - self->readFill;
  int32_t got = 0;
  Stream_Read(Base(self), self->readBuffer + self->readFill, asked, &got);
  self->baseReads++;
  got = std::clamp(got, 0, asked);
  self->readFill += got;
  self->bufferPosition += got;
  Trace(self, kTraceLevel, "Filled [Read %d/%d Buf %d:%d Pos %lld]", got, asked, self->readPosition, self->readFill,
        self->bufferPosition);
  return got;
}

// Moves the unread bytes to the front of the read buffer and reads from the base behind them until
// wanted bytes are held, the buffer is full or the base has nothing more.
void FillForPeek(BufferedStreamStruct* self, int32_t wanted) {
  if (!BaseCan(self, Stream_CanRead)) return;
  int32_t unread = self->readFill - self->readPosition;
  if (self->readPosition > 0) {
    memmove(self->readBuffer, self->readBuffer + self->readPosition, unread);
    self->readPosition = 0;
    self->readFill = unread;
  }
  while (self->readFill < std::min(wanted, self->readSize)) {
    if (ReadIntoBuffer(self) == 0) return;
  }
}

double Efficiency(int32_t copies, int32_t baseCalls) {
  return 100.0 * copies / (static_cast<double>(copies) + baseCalls);
}

constexpr StreamVptr kGlobalBufferedStreamVptr = {
    .Peek = StreamSlot<BufferedStream_Peek>,
    .Write = StreamSlot<BufferedStream_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<BufferedStream_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<BufferedStream_Seek>,
    .Flush = StreamSlot<BufferedStream_Flush>,
    .Tell = StreamSlot<BufferedStream_Tell>,
    .Length = StreamSlot<BufferedStream_Length>,
    .IsOpen = StreamSlot<BufferedStream_IsOpen>,
    .Close = StreamSlot<BufferedStream_Close>,
};

bool BufferedStream_DeleteFunction(void** handle) {
  return BufferedStream_Delete(reinterpret_cast<BufferedStream*>(handle));
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(BufferedStream, BufferedStream_Self, print, "BufferedStream");

bool BufferedStream_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  BufferedStreamStruct* self = BufferedStream_Self(handle);
  if (!BufferedStream_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool BufferedStream_GetVerbose(void* handle, bool* on) {
  BufferedStreamStruct* self = BufferedStream_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool BufferedStream_Create(BufferedStream* out) {
  Debug_CheckPointer(out);
  auto* self =
      Class_Create(BufferedStreamStruct, kBufferedStreamTag, BufferedStream_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "BufferedStream", __FILE__, __LINE__);
  self->stream.object = self;
  self->stream.operations = &kGlobalBufferedStreamVptr;
  *out = self;
  return true;
}

bool BufferedStream_Delete(BufferedStream* handle) {
  Debug_CheckPointer(handle);
  BufferedStreamStruct* self = BufferedStream_Self(*handle);
  Class_UntrackInstance(self);
  SetBuffer(&self->readBuffer, &self->readSize, 0);
  SetBuffer(&self->writeBuffer, &self->writeSize, 0);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

BufferedStream BufferedStream_AddRef(BufferedStream stream) { return Class_AddRef(BufferedStream_Self(stream)); }

int32_t BufferedStream_Release(BufferedStream* handle) {
  Debug_CheckPointer(handle);
  BufferedStream_Self(*handle);
  return Class_Release(handle);
}

bool BufferedStream_GetInstanceId(BufferedStream stream, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(BufferedStream_Self(stream), buffer, length);
}

bool BufferedStream_SetReadBufferSize(BufferedStream stream, int32_t bytes) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  SetBuffer(&self->readBuffer, &self->readSize, bytes);
  self->readFill = 0;
  self->readPosition = 0;
  return true;
}

bool BufferedStream_SetWriteBufferSize(BufferedStream stream, int32_t bytes) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  SetBuffer(&self->writeBuffer, &self->writeSize, bytes);
  self->writeLength = 0;
  self->writePosition = 0;
  return true;
}

bool BufferedStream_SetBaseStreamHandle(BufferedStream stream, Stream* base) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  return Stream_SetBaseStreamHandle(&self->stream, base);
}

bool BufferedStream_GetStreamHandle(BufferedStream stream, Stream** out) {
  return StreamRecord_GetStreamHandle(BufferedStream_Self(stream), out);
}

bool BufferedStream_Peek(BufferedStream stream, void* buffer, int32_t length, int32_t* count) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  if (length <= 0) return true;
  int32_t available = self->readFill - self->readPosition;
  int32_t copied = std::min(available, length);
  if (copied > 0) memcpy(buffer, self->readBuffer + self->readPosition, copied);
  if (copied == length) {
    *count = length;
    return true;
  }
  if (!BaseCan(self, Stream_CanPeek)) {
    // The base cannot look ahead, so the bytes are read into the buffer, where they stay unread.
    FillForPeek(self, length);
    *count = std::min(self->readFill - self->readPosition, length);
    if (*count > copied) {
      memcpy(static_cast<uint8_t*>(buffer) + copied, self->readBuffer + self->readPosition + copied, *count - copied);
    }
    return *count > 0;
  }
  int32_t peeked = 0;
  bool result = Stream_Peek(Base(self), static_cast<uint8_t*>(buffer) + copied, length - copied, &peeked);
  *count = copied + peeked;
  return result;
}

bool BufferedStream_Read(BufferedStream stream, void* buffer, int32_t length, int32_t* count) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  if (!BaseCan(self, Stream_CanRead)) return false;
  Trace(self, kTraceLevel, "Read [Size %ld Pos %lld]", length, self->bufferPosition);
  if (self->writeLength > 0) {
    Trace(self, kTraceLevel, "Switch from write to read, not yet supported [%lld]", self->bufferPosition);
  }
  if (length <= 0) return true;
  // Without a read buffer every read goes straight to the base.
  if (self->readSize == 0) {
    self->baseReads++;
    bool result = Stream_Read(Base(self), buffer, length, count);
    self->bufferPosition += *count;
    return result;
  }
  auto* target = static_cast<uint8_t*>(buffer);
  int32_t delivered = 0;
  while (delivered < length) {
    if (self->readPosition >= self->readFill) {
      if (self->readFill == self->readSize) {
        self->readFill = 0;
        self->readPosition = 0;
      }
      if (ReadIntoBuffer(self) == 0) {
        *count = delivered;
        return false;
      }
    }
    int32_t copied = std::min(self->readFill - self->readPosition, length - delivered);
    memcpy(target + delivered, self->readBuffer + self->readPosition, copied);
    self->readCopies++;
    self->readPosition += copied;
    delivered += copied;
    Trace(self, kTraceLevel, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lld]", copied, length - delivered,
          self->readPosition, self->readFill, self->bufferPosition);
  }
  *count = length;
  return true;
}

bool BufferedStream_Write(BufferedStream stream, const void* data, int32_t length, int32_t* count) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  *count = 0;
  if (!BaseCan(self, Stream_CanWrite)) return false;
  Trace(self, kTraceLevel, "Write [Size %ld Len %d Pos %lld]", length, self->writeLength,
        self->bufferPosition);
  if (self->readFill > 0) {
    self->bufferPosition = self->bufferPosition - self->readFill + self->readPosition;
    self->readFill = 0;
    self->readPosition = 0;
    Trace(self, kTraceLevel, "Switch from read to write [%lld]", self->bufferPosition);
    if (!BaseCan(self, Stream_CanSeek) || !Stream_Seek(Base(self), self->bufferPosition, kStreamSeekStart)) return false;
  }
  const auto* source = static_cast<const uint8_t*>(data);
  int32_t accepted = 0;
  while (accepted < length) {
    int32_t remaining = length - accepted;
    int32_t room = self->writeSize - self->writePosition;
    if (room == 0) {
      // What was taken into the buffer before a failed flush is reported, not hidden.
      if (!BufferedStream_Flush(self)) {
        *count = accepted;
        return false;
      }
      continue;
    }
    int32_t copied = std::min(remaining, room);
    memcpy(self->writeBuffer + self->writePosition, source + accepted, copied);
    self->writePosition += copied;
    self->writeLength = std::max(self->writeLength, self->writePosition);
    self->writeCopies++;
    Trace(self, kTraceLevel, "Write copy [Remaining %d Write %d:%d Len %d]", copied, length, remaining,
          self->writeLength);
    accepted += copied;
  }
  *count = length;
  return true;
}

bool BufferedStream_Flush(BufferedStream stream) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  if (!BaseCan(self, Stream_CanWrite)) return false;
  if (self->writeLength == 0) {
    self->writePosition = 0;
    return false;
  }
  int32_t flushed = 0;
  bool result = true;
  while (flushed < self->writeLength) {
    int32_t written = 0;
    bool wrote = Stream_Write(Base(self), self->writeBuffer + flushed, self->writeLength - flushed, &written);
    self->baseWrites++;
    if (!wrote || written <= 0) {
      result = false;
      break;
    }
    flushed += written;
    self->bufferPosition += written;
    Trace(self, kTraceLevel, "Write flush [%d:%d Len %d]", self->writeLength, self->writeLength - flushed,
          self->writeLength);
  }
  if (!result) {
    // Keep what the base did not take, so a later flush can still deliver it.
    memmove(self->writeBuffer, self->writeBuffer + flushed, self->writeLength - flushed);
    self->writeLength -= flushed;
    self->writePosition = std::max(0, self->writePosition - flushed);
    return false;
  }
  self->writeLength = 0;
  self->writePosition = 0;
  return true;
}

bool BufferedStream_Seek(BufferedStream stream, int64_t offset, int32_t origin) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Trace(self, kTraceLevel, "Seek [Origin %d Offset %llu Pos %lld]\n", origin, offset, self->bufferPosition);
  int64_t start = self->bufferPosition;
  int64_t target = 0;
  switch (origin) {
    case kStreamSeekStart:
      if (self->writeLength > 0 && start <= offset && offset <= start + self->writeLength) {
        self->writePosition = static_cast<int32_t>(offset - start);
        return true;
      }
      if (self->readFill > 0 && start - self->readFill <= offset && offset < start) {
        self->readPosition = static_cast<int32_t>(offset - (start - self->readFill));
        return true;
      }
      target = offset;
      break;
    case kStreamSeekCurrent:
      if (self->readPosition + offset >= 0 && self->readPosition + offset <= self->readFill) {
        self->readPosition += static_cast<int32_t>(offset);
        return true;
      }
      if (self->writeLength > 0 && self->writePosition + offset >= 0 &&
          self->writePosition + offset <= self->writeLength) {
        self->writePosition += static_cast<int32_t>(offset);
        return true;
      }
      target = (self->readFill > 0 ? start - self->readFill + self->readPosition : start + self->writePosition) + offset;
      break;
    case kStreamSeekEnd:
      if (self->writeLength > 0) {
        self->writePosition = self->writeLength;
        return true;
      }
      break;
    default:
      return false;
  }
  // Leaving the buffered data: deliver pending bytes and move the base. The read buffer is dropped
  // only once the base has moved, so a failed seek leaves the stream where it was.
  if (!BaseCan(self, Stream_CanSeek)) return false;
  if (self->writeLength > 0 && !BufferedStream_Flush(self)) return false;
  if (origin == kStreamSeekEnd) {
    if (!Stream_Seek(Base(self), 0, kStreamSeekEnd)) return false;
    Stream_Tell(Base(self), &self->bufferPosition);
  } else {
    if (target < 0 || !Stream_Seek(Base(self), target, kStreamSeekStart)) return false;
    self->bufferPosition = target;
  }
  self->readFill = 0;
  self->readPosition = 0;
  return true;
}

bool BufferedStream_Tell(BufferedStream stream, int64_t* position) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Debug_CheckPointer(position);
  *position = 0;
  if (!BaseCan(self, Stream_CanTell)) return false;
  int64_t basePosition = 0;
  if (!Stream_Tell(Base(self), &basePosition)) return false;
  self->bufferPosition = basePosition;
  Trace(self, kTraceLevel, "Tell [Pos %llu ReadPos %d WritePos %d]\n", basePosition, self->readPosition,
        self->writePosition);
  int64_t logical = basePosition;
  if (self->readFill > 0) logical -= self->readFill - self->readPosition;
  if (self->writeLength > 0) logical += self->writePosition;
  *position = logical;
  return true;
}

bool BufferedStream_Length(BufferedStream stream, int64_t* length) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  Debug_CheckPointer(length);
  *length = 0;
  return Base(self) != nullptr && Stream_Length(Base(self), length);
}

bool BufferedStream_IsOpen(BufferedStream stream) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  return Base(self) != nullptr && Stream_IsOpen(Base(self));
}

bool BufferedStream_Close(BufferedStream stream) {
  BufferedStreamStruct* self = BufferedStream_Self(stream);
  BufferedStream_Flush(self);
  Trace(self, 0, "Close");
  if (self->readCopies + self->baseReads > 0) {
    Trace(self, kTraceLevel, "Read efficiency %.02f%%", Efficiency(self->readCopies, self->baseReads));
  }
  if (self->writeCopies + self->baseWrites > 0) {
    Trace(self, kTraceLevel, "Write efficiency %.02f%%", Efficiency(self->writeCopies, self->baseWrites));
  }
  return Base(self) != nullptr && Stream_Close(Base(self));
}
