// Read and write buffers in front of another Stream, so that readers taking one character at a
// time and writers writing many small pieces reach the base stream only in large blocks.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"

typedef struct BufferedStreamStruct* BufferedStream;

// Its own tag, distinct from the null stream's, so a handle of one passed as the other is caught.
constexpr uint32_t kBufferedStreamTag = 0xFE7794FB;

bool BufferedStream_Create(BufferedStream* out);
// Frees both buffers without flushing: call BufferedStream_Flush first.
bool BufferedStream_Delete(BufferedStream* handle);
BufferedStream BufferedStream_AddRef(BufferedStream stream);
int32_t BufferedStream_Release(BufferedStream* handle);
bool BufferedStream_GetInstanceId(BufferedStream stream, char* buffer, int32_t length);

// 0 leaves the side without a buffer; the side starts empty again.
bool BufferedStream_SetReadBufferSize(BufferedStream stream, int32_t bytes);
bool BufferedStream_SetWriteBufferSize(BufferedStream stream, int32_t bytes);
bool BufferedStream_SetBaseStreamHandle(BufferedStream stream, Stream* base);
bool BufferedStream_GetStreamHandle(BufferedStream stream, Stream** out);

bool BufferedStream_Peek(BufferedStream stream, void* buffer, int32_t length, int32_t* count);
bool BufferedStream_Read(BufferedStream stream, void* buffer, int32_t length, int32_t* count);
bool BufferedStream_Write(BufferedStream stream, const void* data, int32_t length, int32_t* count);
bool BufferedStream_Flush(BufferedStream stream);
bool BufferedStream_Seek(BufferedStream stream, int64_t offset, int32_t origin);
bool BufferedStream_Tell(BufferedStream stream, int64_t* position);
bool BufferedStream_Length(BufferedStream stream, int64_t* length);
bool BufferedStream_IsOpen(BufferedStream stream);
// Flushes, logs the buffers' efficiency and closes the base stream.
bool BufferedStream_Close(BufferedStream stream);

// Logging; lines go to the core log at DEBUG level unless a callback is set.
CLASS_PRINT_DECLARE_FAMILY(BufferedStream);
bool BufferedStream_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool BufferedStream_GetVerbose(void* handle, bool* on);
