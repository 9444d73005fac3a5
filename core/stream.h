// The one byte-stream abstraction: a Stream handle embedded in each implementation object, its
// table of operations, and the generic calls (typed data, byte-order marks, printing, copies).
#pragma once

#include <cstdint>

// Completion of an asynchronous read or write (asynchronous files). Repeated identically by the
// asynchronous file module, which owns it.
typedef bool (*AsyncFileCallback)(void* file, void* user, int64_t offset, unsigned char* buffer, int bytes,
                                  int error);

// Operations of one implementation; a null slot means the stream does not support it.
struct StreamVptr {
  bool (*Peek)(void* object, void* buffer, int32_t length, int32_t* count);
  bool (*Write)(void* object, const void* data, int32_t length, int32_t* count);
  bool (*WriteAsync)(void* object, int64_t offset, const void* buffer, int32_t length, void* user,
                     AsyncFileCallback callback);
  bool (*Read)(void* object, void* buffer, int32_t length, int32_t* count);
  bool (*ReadAsync)(void* object, int64_t offset, void* buffer, int32_t length, void* user,
                    AsyncFileCallback callback);
  bool (*Seek)(void* object, int64_t offset, int32_t origin);
  bool (*Flush)(void* object);
  bool (*Tell)(void* object, int64_t* position);
  bool (*Length)(void* object, int64_t* length);
  bool (*IsOpen)(void* object);
  bool (*Close)(void* object);
};

// The handle. Implementations embed one and hand out its address; nobody frees a Stream.
struct Stream {
  void* object;
  const StreamVptr* operations;
  int32_t lastError;  // only through Stream_SetLastError / Stream_GetLastError (compare-and-swap)
  Stream* baseStream;  // the stream a wrapper wraps; the generic calls never follow it
};

// Seek origins.
enum StreamSeekOrigin : int32_t {
  kStreamSeekStart = 0,
  kStreamSeekCurrent = 1,
  kStreamSeekEnd = 2,
};

// Encodings found or written by the byte-order-mark calls.
#define STREAM_BOM_UTF8 0xBFBBEF
#define STREAM_BOM_UTF16LE 0xFEFF
#define STREAM_BOM_UTF16BE 0xFFFE
#define STREAM_UTF16LE 1
#define STREAM_UTF16BE 2

// Capabilities: true when the slot is filled.
bool Stream_CanPeek(Stream* stream);
bool Stream_CanWrite(Stream* stream);
bool Stream_CanWriteAsync(Stream* stream);
bool Stream_CanRead(Stream* stream);
bool Stream_CanReadAsync(Stream* stream);
bool Stream_CanSeek(Stream* stream);
bool Stream_CanFlush(Stream* stream);
bool Stream_CanTell(Stream* stream);
bool Stream_CanLength(Stream* stream);
bool Stream_CanIsOpen(Stream* stream);
bool Stream_CanClose(Stream* stream);

// Forwarding: false without a slot, else the slot's result. Counts and out values are cleared first.
bool Stream_Peek(Stream* stream, void* buffer, int32_t length, int32_t* count);
bool Stream_Write(Stream* stream, const void* data, int32_t length, int32_t* count);
bool Stream_WriteAsync(Stream* stream, int64_t offset, const void* buffer, int32_t length, void* user,
                       AsyncFileCallback callback);
bool Stream_Read(Stream* stream, void* buffer, int32_t length, int32_t* count);
bool Stream_ReadAsync(Stream* stream, int64_t offset, void* buffer, int32_t length, void* user,
                      AsyncFileCallback callback);
bool Stream_Seek(Stream* stream, int64_t offset, int32_t origin);
bool Stream_Flush(Stream* stream);
bool Stream_Tell(Stream* stream, int64_t* position);
bool Stream_Length(Stream* stream, int64_t* length);
bool Stream_IsOpen(Stream* stream);
bool Stream_Close(Stream* stream);

// Typed writes (little-endian); the count receives the bytes written.
bool Stream_WriteChar(Stream* stream, uint8_t byte, int32_t* count);
bool Stream_WriteString(Stream* stream, const char* text, int32_t* count);
bool Stream_WriteInt16(Stream* stream, int16_t value, int32_t* count);
bool Stream_WriteUInt16(Stream* stream, uint16_t value, int32_t* count);
bool Stream_WriteInt32(Stream* stream, int32_t value, int32_t* count);
bool Stream_WriteUInt32(Stream* stream, uint32_t value, int32_t* count);
bool Stream_WriteInt64(Stream* stream, int64_t value, int32_t* count);
bool Stream_WriteUInt64(Stream* stream, uint64_t value, int32_t* count);

// Typed reads (little-endian): true only when every byte of the value arrived.
bool Stream_ReadChar(Stream* stream, uint8_t* byte, int32_t* count);
bool Stream_ReadInt16(Stream* stream, int16_t* value, int32_t* count);
bool Stream_ReadUInt16(Stream* stream, uint16_t* value, int32_t* count);
bool Stream_ReadInt32(Stream* stream, int32_t* value, int32_t* count);
bool Stream_ReadUInt32(Stream* stream, uint32_t* value, int32_t* count);
bool Stream_ReadInt64(Stream* stream, int64_t* value, int32_t* count);
bool Stream_ReadUInt64(Stream* stream, uint64_t* value, int32_t* count);

// Formatted output straight through the print engine into the stream.
bool Stream_WritePrint(Stream* stream, const char* format, ...);
// The engine's sink: user is the Stream.
bool Stream_PrintCallback(void* stream, const char* data, int32_t length, int32_t* count);

// Byte-order marks: true when a mark was found and consumed; a false result may still carry a
// guessed UTF-16 encoding.
bool Stream_ReadBOM(Stream* stream, int32_t* encoding, int32_t* markLength);
bool Stream_WriteBOM(Stream* stream, int32_t encoding, int32_t* count);

// Copies: the whole source until it reports its end, or exactly length bytes.
bool Stream_Copy(Stream* destination, Stream* source);
bool Stream_CopyLength(Stream* destination, Stream* source, int64_t length);

// Last error: the first non-zero code sticks until cleared with 0.
bool Stream_SetLastError(Stream* stream, int32_t code);
int32_t Stream_GetLastError(Stream* stream);
bool Stream_HasError(Stream* stream);
bool Stream_SetBaseStreamHandle(Stream* stream, Stream* base);
