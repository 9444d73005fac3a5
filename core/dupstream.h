// The duplex stream: the two buffers of one network connection. The read side holds bytes received
// and not yet consumed, the write side bytes produced and not yet sent. Both are locking memory
// streams that grow on demand and stop at 1 MiB, which is the connection's back-pressure.
//
// Each data operation exists for both sides (DuplexStream_Read..., DuplexStream_Write...) and
// forwards to the side's memory stream under its lock. A side's Lock/Unlock pair is a transaction
// on it, so "look at the bytes, then take them" or "ask for room, then append" runs without the
// socket threads interleaving; locking a side twice from one caller stops the program.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/memstream.h"

typedef struct DuplexStreamStruct* DuplexStream;

constexpr uint32_t kDuplexStreamTag = 0x6D8A9D1F;
constexpr int32_t kDuplexStreamSideCapacity = 0x100000;

// Life and settings.
bool DuplexStream_Create(DuplexStream* out);
bool DuplexStream_Delete(DuplexStream* handle);
DuplexStream DuplexStream_AddRef(DuplexStream stream);
int32_t DuplexStream_Release(DuplexStream* handle);
bool DuplexStream_GetInstanceId(DuplexStream stream, char* buffer, int32_t length);
// Empties both sides; buffers and settings stay.
bool DuplexStream_Reset(DuplexStream stream);
bool DuplexStream_SetAllowLock(DuplexStream stream, bool on);
// The read side's setting.
bool DuplexStream_GetAllowLock(DuplexStream stream, bool* on);
bool DuplexStream_GetReadMemoryStreamHandle(DuplexStream stream, MemoryStream* out);
bool DuplexStream_GetWriteMemoryStreamHandle(DuplexStream stream, MemoryStream* out);

// The read side.
bool DuplexStream_ReadLock(DuplexStream stream);
bool DuplexStream_ReadUnlock(DuplexStream stream);
bool DuplexStream_ReadTransactionStart(DuplexStream stream);
bool DuplexStream_ReadTransactionEnd(DuplexStream stream, bool rollBack);
bool DuplexStream_ReadTransactionActive(DuplexStream stream);
bool DuplexStream_ReadGetBufferUsed(DuplexStream stream, int32_t* used);
// Room left below 1 MiB.
bool DuplexStream_ReadGetBufferLeft(DuplexStream stream, int32_t* left);
// Takes bytes off the front; a null buffer drops them.
bool DuplexStream_ReadGet(DuplexStream stream, void* buffer, int32_t length, int32_t* count);
// Appends; false when nothing could be appended.
bool DuplexStream_ReadPut(DuplexStream stream, const void* data, int32_t length);
bool DuplexStream_ReadVPutFormat(DuplexStream stream, const char* format, va_list arguments);
bool DuplexStream_ReadPutFormat(DuplexStream stream, const char* format, ...);
// Moves the other stream's read-side bytes to the end of this one's (as many as fit).
bool DuplexStream_ReadFill(DuplexStream stream, DuplexStream other);
// A pointer to the pending bytes and their count; release it before the side changes size.
bool DuplexStream_ReadGetPointer(DuplexStream stream, void** pointer, int32_t* length);
bool DuplexStream_ReadReleasePointer(DuplexStream stream, void** pointer);
// Drops count bytes off the front; true while data remains.
bool DuplexStream_ReadDiscard(DuplexStream stream, int32_t count);

// The write side.
bool DuplexStream_WriteLock(DuplexStream stream);
bool DuplexStream_WriteUnlock(DuplexStream stream);
bool DuplexStream_WriteTransactionStart(DuplexStream stream);
bool DuplexStream_WriteTransactionEnd(DuplexStream stream, bool rollBack);
bool DuplexStream_WriteTransactionActive(DuplexStream stream);
bool DuplexStream_WriteGetBufferUsed(DuplexStream stream, int32_t* used);
bool DuplexStream_WriteGetBufferLeft(DuplexStream stream, int32_t* left);
bool DuplexStream_WriteGet(DuplexStream stream, void* buffer, int32_t length, int32_t* count);
bool DuplexStream_WritePut(DuplexStream stream, const void* data, int32_t length);
bool DuplexStream_WriteVPutFormat(DuplexStream stream, const char* format, va_list arguments);
bool DuplexStream_WritePutFormat(DuplexStream stream, const char* format, ...);
bool DuplexStream_WriteFill(DuplexStream stream, DuplexStream other);
bool DuplexStream_WriteGetPointer(DuplexStream stream, void** pointer, int32_t* length);
bool DuplexStream_WriteReleasePointer(DuplexStream stream, void** pointer);
