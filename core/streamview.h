// A Stream over memory the caller owns: reading a document from a buffer or writing one into a
// fixed-size buffer. The caller keeps the memory alive while the view is attached.
#pragma once

#include <cstdint>

#include "core/stream.h"

typedef struct StreamViewStruct* StreamView;

constexpr uint32_t kStreamViewTag = 0x48929FC0;

bool StreamView_Create(StreamView* out);
bool StreamView_Delete(StreamView* handle);
StreamView StreamView_AddRef(StreamView view);
int32_t StreamView_Release(StreamView* handle);
bool StreamView_GetInstanceId(StreamView view, char* buffer, int32_t length);
bool StreamView_GetStreamHandle(StreamView view, Stream** out);

// Closes the view, then attaches memory (when not null): length valid bytes in capacity bytes.
bool StreamView_SetPointer(StreamView view, void* memory, int32_t length, int32_t capacity);
bool StreamView_Peek(StreamView view, void* buffer, int32_t length, int32_t* count);
bool StreamView_Read(StreamView view, void* buffer, int32_t length, int32_t* count);
bool StreamView_Write(StreamView view, const void* data, int32_t length, int32_t* count);
bool StreamView_Seek(StreamView view, int64_t offset, int32_t origin);
bool StreamView_Tell(StreamView view, int64_t* position);
bool StreamView_Length(StreamView view, int64_t* length);
bool StreamView_IsOpen(StreamView view);
bool StreamView_Close(StreamView view);
