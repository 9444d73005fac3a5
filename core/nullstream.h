// A Stream that swallows what is written and counts it, so writers can measure their output.
#pragma once

#include <cstdint>

#include "core/stream.h"

typedef struct NullStreamStruct* NullStream;

constexpr uint32_t kNullStreamTag = 0xFE7794FA;

bool NullStream_Create(NullStream* out);
bool NullStream_Delete(NullStream* handle);
NullStream NullStream_AddRef(NullStream stream);
int32_t NullStream_Release(NullStream* handle);
bool NullStream_GetInstanceId(NullStream stream, char* buffer, int32_t length);
bool NullStream_GetStreamHandle(NullStream stream, Stream** out);

bool NullStream_Write(NullStream stream, const void* data, int32_t length, int32_t* count);
// Reports length bytes read without touching the buffer.
bool NullStream_Read(NullStream stream, void* buffer, int32_t length, int32_t* count);
// Origins 0, 1, 2; any other aborts "Invalid seek origin (%d)".
bool NullStream_Seek(NullStream stream, int64_t offset, int32_t origin);
bool NullStream_Flush(NullStream stream);
bool NullStream_Tell(NullStream stream, int64_t* position);
bool NullStream_Length(NullStream stream, int64_t* length);
int64_t NullStream_GetUsed(NullStream stream);
bool NullStream_IsOpen(NullStream stream);
// Position and length back to 0; the stream stays usable.
bool NullStream_Close(NullStream stream);
