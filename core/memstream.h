// Growable in-memory byte buffer, usable as a Stream and directly: appending, taking bytes off the
// front, borrowed pointers guarded by a count, optional locking and transactions holding the lock.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/stream.h"

typedef struct MemoryStreamStruct* MemoryStream;

constexpr uint32_t kMemoryStreamTag = 0xA2214518;

// Shapes of the Write and Read slots, for the callback movers.
typedef bool (*MemoryStreamWriteFunction)(void* user, const void* data, int32_t length, int32_t* count);
typedef bool (*MemoryStreamReadFunction)(void* user, void* buffer, int32_t length, int32_t* count);

// Life and identity.
bool MemoryStream_Create(MemoryStream* out);
bool MemoryStream_Delete(MemoryStream* handle);
MemoryStream MemoryStream_AddRef(MemoryStream stream);
int32_t MemoryStream_Release(MemoryStream* handle);
bool MemoryStream_GetInstanceId(MemoryStream stream, char* buffer, int32_t length);
bool MemoryStream_GetStreamHandle(MemoryStream stream, Stream** out);

// Buffer management. Sizing makes the buffer at least size bytes (0 frees it).
bool MemoryStream_SizeInt(MemoryStream stream, int32_t size, bool keepData, bool force, const char* file,
                          int32_t line);
#define MemoryStream_Size(stream, size, keepData, force) \
  MemoryStream_SizeInt((stream), (size), (keepData), (force), __FILE__, __LINE__)
bool MemoryStream_Close(MemoryStream stream);
bool MemoryStream_DiscardAll(MemoryStream stream);
// Counts above the used length are cut to it.
bool MemoryStream_DiscardBegin(MemoryStream stream, int32_t count);
bool MemoryStream_DiscardEnd(MemoryStream stream, int32_t count);
// Adds bytes the caller placed at the available pointer; a count beyond the size is refused.
bool MemoryStream_Claim(MemoryStream stream, int32_t count);

// Direct access: each pointer handed out counts one reference until released.
bool MemoryStream_GetPointerAt(MemoryStream stream, int32_t offset, void** pointer);
bool MemoryStream_GetPointer(MemoryStream stream, void** pointer);
bool MemoryStream_GetAvailablePointer(MemoryStream stream, void** pointer);
bool MemoryStream_ReleasePointer(MemoryStream stream, void** pointer);

// Measures.
int32_t MemoryStream_GetUsed(MemoryStream stream);
int32_t MemoryStream_GetSize(MemoryStream stream);
int32_t MemoryStream_GetCapacity(MemoryStream stream);
int32_t MemoryStream_GetAvailable(MemoryStream stream);
int32_t MemoryStream_GetAvailableCapacity(MemoryStream stream);
bool MemoryStream_Tell(MemoryStream stream, int64_t* position);
bool MemoryStream_Length(MemoryStream stream, int64_t* length);
bool MemoryStream_IsOpen(MemoryStream stream);
bool MemoryStream_Seek(MemoryStream stream, int64_t offset, int32_t origin);

// Reading: true when at least one byte was copied.
bool MemoryStream_Peek(MemoryStream stream, void* buffer, int32_t length, int32_t* count);
bool MemoryStream_Read(MemoryStream stream, void* buffer, int32_t length, int32_t* count);
bool MemoryStream_ReadAt(MemoryStream stream, int64_t offset, void* buffer, int32_t length, int32_t* count);
// Takes bytes off the front; a null buffer drops them uncopied.
bool MemoryStream_Get(MemoryStream stream, void* buffer, int32_t length, int32_t* count);

// Writing: false for a length of 0, else true when at least one byte was written.
bool MemoryStream_Write(MemoryStream stream, const void* data, int32_t length, int32_t* count);
bool MemoryStream_Put(MemoryStream stream, const void* data, int32_t length, int32_t* count);
// Appends formatted text after the data; a terminating zero follows it outside the used length.
bool MemoryStream_Log(MemoryStream stream, const char* format, ...);
bool MemoryStream_VLog(MemoryStream stream, const char* format, va_list arguments);

// Moving data.
bool MemoryStream_ReadToWriteCallback(MemoryStream stream, void* user, MemoryStreamWriteFunction write,
                                      int32_t* count);
bool MemoryStream_WriteFromReadCallback(MemoryStream stream, void* user, MemoryStreamReadFunction read,
                                        int32_t* count);
bool MemoryStream_Fill(MemoryStream destination, MemoryStream source);

// Settings, made before the stream is shared.
bool MemoryStream_SetAutoGrow(MemoryStream stream, bool on);
bool MemoryStream_GetAutoGrow(MemoryStream stream, bool* on);
bool MemoryStream_SetMaxCapacity(MemoryStream stream, int32_t bytes);
bool MemoryStream_SetAllowLock(MemoryStream stream, bool on);
bool MemoryStream_GetAllowLock(MemoryStream stream, bool* on);

// Transactions hold the lock from start to end; a roll-back restores the used length of the start.
bool MemoryStream_TransactionStart(MemoryStream stream);
bool MemoryStream_TransactionEnd(MemoryStream stream, bool rollBack);
bool MemoryStream_TransactionActive(MemoryStream stream);
