// The generic stream calls: capability tests, forwarding to the implementation's table, typed
// little-endian values, byte-order marks, formatted output, copies and the last-error slot.
#include "core/stream.h"

#include <cstdarg>
#include <cstring>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

constexpr int32_t kCopyChunk = 4096;
constexpr int32_t kCopyLengthChunk = 16384;

// Every public call fetches the implementation's table here, so a null stream or table is caught
// in debug builds; some calls invoke it only for that check and ignore the result.
const StreamVptr* Operations(Stream* stream) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(stream->operations);
  return stream->operations;
}

// Writes the value in little-endian order whatever the host order: an int16_t 0x1234 goes out as
// 34 12. A negative value is sign-extended by the cast to uint64_t, but only its low sizeof(Value)
// bytes are kept, which are its two's-complement form. A short write is not retried; *count
// reports what the stream took.
template <typename Value>
bool WriteValue(Stream* stream, Value value, int32_t* count) {
  uint8_t bytes[sizeof(Value)];
  for (size_t index = 0; index < sizeof(Value); index++) {
    bytes[index] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * index));
  }
  return Stream_Write(stream, bytes, sizeof(Value), count);
}

// Unlike WriteValue, this loops until every byte has arrived. It stops early on a failed read or a
// read of zero bytes. *count holds the bytes actually read, and *value stays 0 unless all of them
// came in.
template <typename Value>
bool ReadValue(Stream* stream, Value* value, int32_t* count) {
  Debug_CheckPointer(value);
  Debug_CheckPointer(count);
  *value = 0;
  uint8_t bytes[sizeof(Value)] = {};
  // Short reads are retried so a value split across a stream's internal blocks still arrives.
  int32_t total = 0;
  while (total < static_cast<int32_t>(sizeof(Value))) {
    int32_t got = 0;
    if (!Stream_Read(stream, bytes + total, sizeof(Value) - total, &got) || got <= 0) break;
    total += got;
  }
  *count = total;
  if (total != static_cast<int32_t>(sizeof(Value))) return false;
  // Rebuilds the value from the lowest byte up, the reverse of WriteValue: bytes 34 12 give
  // 0x1234.
  uint64_t assembled = 0;
  for (size_t index = 0; index < sizeof(Value); index++) assembled |= static_cast<uint64_t>(bytes[index]) << (8 * index);
  *value = static_cast<Value>(assembled);
  return true;
}

}  // namespace

// A capability is a non-null slot in the table. When the slot is null, the matching forwarding
// call below returns false without calling anything.
bool Stream_CanPeek(Stream* stream) { return Operations(stream)->Peek != nullptr; }
bool Stream_CanWrite(Stream* stream) { return Operations(stream)->Write != nullptr; }
bool Stream_CanWriteAsync(Stream* stream) { return Operations(stream)->WriteAsync != nullptr; }
bool Stream_CanRead(Stream* stream) { return Operations(stream)->Read != nullptr; }
bool Stream_CanReadAsync(Stream* stream) { return Operations(stream)->ReadAsync != nullptr; }
bool Stream_CanSeek(Stream* stream) { return Operations(stream)->Seek != nullptr; }
bool Stream_CanFlush(Stream* stream) { return Operations(stream)->Flush != nullptr; }
bool Stream_CanTell(Stream* stream) { return Operations(stream)->Tell != nullptr; }
bool Stream_CanLength(Stream* stream) { return Operations(stream)->Length != nullptr; }
bool Stream_CanIsOpen(Stream* stream) { return Operations(stream)->IsOpen != nullptr; }
bool Stream_CanClose(Stream* stream) { return Operations(stream)->Close != nullptr; }

// The out-count is zeroed before the slot is checked, so a caller sees 0 bytes on every failure
// path, including a stream that cannot peek.
bool Stream_Peek(Stream* stream, void* buffer, int32_t length, int32_t* count) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  return operations->Peek != nullptr && operations->Peek(stream->object, buffer, length, count);
}

bool Stream_Write(Stream* stream, const void* data, int32_t length, int32_t* count) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(data);
  Debug_CheckPointer(count);
  *count = 0;
  return operations->Write != nullptr && operations->Write(stream->object, data, length, count);
}

// The asynchronous calls have no count to zero. Offset, user and callback pass through unchanged,
// and false means only that the slot is missing or the implementation refused.
bool Stream_WriteAsync(Stream* stream, int64_t offset, const void* buffer, int32_t length, void* user,
                       AsyncFileCallback callback) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(buffer);
  return operations->WriteAsync != nullptr &&
         operations->WriteAsync(stream->object, offset, buffer, length, user, callback);
}

bool Stream_Read(Stream* stream, void* buffer, int32_t length, int32_t* count) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  return operations->Read != nullptr && operations->Read(stream->object, buffer, length, count);
}

bool Stream_ReadAsync(Stream* stream, int64_t offset, void* buffer, int32_t length, void* user,
                      AsyncFileCallback callback) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(buffer);
  return operations->ReadAsync != nullptr &&
         operations->ReadAsync(stream->object, offset, buffer, length, user, callback);
}

// The origin is passed through untouched; implementations built on stream-internal.h resolve it
// with StreamSeekTarget.
bool Stream_Seek(Stream* stream, int64_t offset, int32_t origin) {
  const StreamVptr* operations = Operations(stream);
  return operations->Seek != nullptr && operations->Seek(stream->object, offset, origin);
}

bool Stream_Flush(Stream* stream) {
  const StreamVptr* operations = Operations(stream);
  return operations->Flush != nullptr && operations->Flush(stream->object);
}

// *position is zeroed first, so it reads 0 when the stream cannot tell or fails.
bool Stream_Tell(Stream* stream, int64_t* position) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(position);
  *position = 0;
  return operations->Tell != nullptr && operations->Tell(stream->object, position);
}

bool Stream_Length(Stream* stream, int64_t* length) {
  const StreamVptr* operations = Operations(stream);
  Debug_CheckPointer(length);
  *length = 0;
  return operations->Length != nullptr && operations->Length(stream->object, length);
}

bool Stream_IsOpen(Stream* stream) {
  const StreamVptr* operations = Operations(stream);
  return operations->IsOpen != nullptr && operations->IsOpen(stream->object);
}

bool Stream_Close(Stream* stream) {
  const StreamVptr* operations = Operations(stream);
  return operations->Close != nullptr && operations->Close(stream->object);
}

// The byte is written from the local parameter, one byte, with no retry.
bool Stream_WriteChar(Stream* stream, uint8_t byte, int32_t* count) { return Stream_Write(stream, &byte, 1, count); }

// The length comes from strlen, so the terminator is never written.
bool Stream_WriteString(Stream* stream, const char* text, int32_t* count) {
  Debug_CheckPointer(text);
  return Stream_Write(stream, text, static_cast<int32_t>(strlen(text)), count);
}

bool Stream_WriteInt16(Stream* stream, int16_t value, int32_t* count) { return WriteValue(stream, value, count); }
bool Stream_WriteUInt16(Stream* stream, uint16_t value, int32_t* count) { return WriteValue(stream, value, count); }
bool Stream_WriteInt32(Stream* stream, int32_t value, int32_t* count) { return WriteValue(stream, value, count); }
bool Stream_WriteUInt32(Stream* stream, uint32_t value, int32_t* count) { return WriteValue(stream, value, count); }
bool Stream_WriteInt64(Stream* stream, int64_t value, int32_t* count) { return WriteValue(stream, value, count); }
bool Stream_WriteUInt64(Stream* stream, uint64_t value, int32_t* count) { return WriteValue(stream, value, count); }

// A single one-byte read with no retry; at the end of the data *count stays 0.
bool Stream_ReadChar(Stream* stream, uint8_t* byte, int32_t* count) {
  Debug_CheckPointer(byte);
  return Stream_Read(stream, byte, 1, count);
}

bool Stream_ReadInt16(Stream* stream, int16_t* value, int32_t* count) { return ReadValue(stream, value, count); }
bool Stream_ReadUInt16(Stream* stream, uint16_t* value, int32_t* count) { return ReadValue(stream, value, count); }
bool Stream_ReadInt32(Stream* stream, int32_t* value, int32_t* count) { return ReadValue(stream, value, count); }
bool Stream_ReadUInt32(Stream* stream, uint32_t* value, int32_t* count) { return ReadValue(stream, value, count); }
bool Stream_ReadInt64(Stream* stream, int64_t* value, int32_t* count) { return ReadValue(stream, value, count); }
bool Stream_ReadUInt64(Stream* stream, uint64_t* value, int32_t* count) { return ReadValue(stream, value, count); }

// This is the simple sink handed to the print engine. The user pointer is the Stream itself, and
// each formatted piece becomes one Stream_Write.
bool Stream_PrintCallback(void* stream, const char* data, int32_t length, int32_t* count) {
  return Stream_Write(static_cast<Stream*>(stream), data, length, count);
}

// The result is the engine's. The text is streamed in pieces, so on failure part of it may already
// be written.
bool Stream_WritePrint(Stream* stream, const char* format, ...) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(format);
  va_list arguments;
  va_start(arguments, format);
  bool result = String_VPrintFormat(format, stream, Stream_PrintCallback, arguments);
  va_end(arguments);
  return result;
}

// Looks at up to four leading bytes through Peek, so a stream without Peek always fails here. With
// fewer than two bytes it also fails. It returns true only when a mark was found and then read,
// leaving the stream just past the mark; *markLength is the count that read delivered.
bool Stream_ReadBOM(Stream* stream, int32_t* encoding, int32_t* markLength) {
  Debug_CheckPointer(encoding);
  Debug_CheckPointer(markLength);
  *encoding = 0;
  *markLength = 0;
  if (!Stream_CanPeek(stream)) return false;
  uint8_t head[4] = {0, 0, 0, 0};
  int32_t peeked = 0;
  if (!Stream_Peek(stream, head, sizeof(head), &peeked) || peeked < 2) return false;
  int32_t mark = 0;
  // The UTF-8 mark needs three bytes, so it is tested only when three were peeked.
  if (peeked >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    *encoding = STREAM_BOM_UTF8;
    mark = 3;
  } else if (head[0] == 0xFE && head[1] == 0xFF) {
    *encoding = STREAM_BOM_UTF16BE;
    mark = 2;
  } else if (head[0] == 0xFF && head[1] == 0xFE) {
    *encoding = STREAM_BOM_UTF16LE;
    mark = 2;
  }
  // Without a mark, *encoding becomes a guess from zero bytes and the result is false. "A\0" gives
  // UTF16LE and "\0A" gives UTF16BE; when both bytes are zero, the second test wins and the guess
  // is UTF16BE.
  if (mark == 0) {
    if (head[1] == 0) *encoding = STREAM_UTF16LE;
    if (head[0] == 0) *encoding = STREAM_UTF16BE;
    return false;
  }
  // Three bytes hold the longest mark, UTF-8's.
  uint8_t skipped[3];
  return Stream_Read(stream, skipped, mark, markLength);
}

// Only the three marked encodings write bytes. The unmarked UTF-16 forms succeed with *count 0,
// and any other value fails; both branches still check the stream through Operations.
bool Stream_WriteBOM(Stream* stream, int32_t encoding, int32_t* count) {
  Debug_CheckPointer(count);
  *count = 0;
  static const uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
  static const uint8_t kUtf16LeMark[] = {0xFF, 0xFE};
  static const uint8_t kUtf16BeMark[] = {0xFE, 0xFF};
  switch (encoding) {
    case STREAM_BOM_UTF8:
      return Stream_Write(stream, kUtf8Mark, sizeof(kUtf8Mark), count);
    case STREAM_BOM_UTF16LE:
      return Stream_Write(stream, kUtf16LeMark, sizeof(kUtf16LeMark), count);
    case STREAM_BOM_UTF16BE:
      return Stream_Write(stream, kUtf16BeMark, sizeof(kUtf16BeMark), count);
    case STREAM_UTF16LE:
    case STREAM_UTF16BE:
      Operations(stream);
      return true;
    default:
      Operations(stream);
      return false;
  }
}

// Copies 4096 bytes at a time until a read fails or delivers nothing; both are treated as the end,
// so the result is true. A source without Read copies nothing and succeeds. Any write that takes
// fewer bytes than were read fails the copy.
bool Stream_Copy(Stream* destination, Stream* source) {
  Operations(destination);
  if (!Stream_CanRead(source)) return true;
  uint8_t chunk[kCopyChunk];
  for (;;) {
    int32_t got = 0;
    // A read that delivers nothing ends the copy even when the stream calls it a success.
    if (!Stream_Read(source, chunk, sizeof(chunk), &got) || got <= 0) return true;
    int32_t written = 0;
    if (!Stream_Write(destination, chunk, got, &written) || written < got) return false;
  }
}

// The do-while makes at least one read even when length is 0; that read asks for 0 bytes. For a
// length of 20000, the reads ask for 16384 and then 3616. A failed read, or a write that differs
// from the read count, fails the copy.
bool Stream_CopyLength(Stream* destination, Stream* source, int64_t length) {
  Operations(destination);
  Operations(source);
  uint8_t chunk[kCopyLengthChunk];
  int64_t remaining = length;
  do {
    // A negative remainder asks for 0 bytes.
    auto wanted = static_cast<int32_t>(remaining < 0 ? 0 : remaining < kCopyLengthChunk ? remaining : kCopyLengthChunk);
    int32_t got = 0;
    if (!Stream_Read(source, chunk, wanted, &got)) return false;
    int32_t written = 0;
    if (!Stream_Write(destination, chunk, got, &written) || written != got) return false;
    remaining -= written;
  } while (remaining > 0);
  return true;
}

// With the argument order these calls use (slot, new, expected, returning the previous value), a
// nonzero code is stored only into an empty slot. The first error therefore wins, and true means
// this code was stored. A zero code clears the slot and returns false if the slot changed between
// the read and the exchange.
bool Stream_SetLastError(Stream* stream, int32_t code) {
  Debug_CheckPointer(stream);
  if (code != 0) return Platform_CAS(&stream->lastError, code, 0) == 0;
  int32_t current = Platform_CAS(&stream->lastError, 0, 0);
  return Platform_CAS(&stream->lastError, 0, current) == current;
}

// An exchange of 0 for 0 reads the slot atomically without changing its value.
int32_t Stream_GetLastError(Stream* stream) {
  Debug_CheckPointer(stream);
  return Platform_CAS(&stream->lastError, 0, 0);
}

// Only positive codes count as an error here; a negative code stored by Stream_SetLastError is not
// reported.
bool Stream_HasError(Stream* stream) { return Stream_GetLastError(stream) > 0; }

// The base pointer is stored as given, null included, and is not checked.
bool Stream_SetBaseStreamHandle(Stream* stream, Stream* base) {
  Debug_CheckPointer(stream);
  stream->baseStream = base;
  return true;
}
