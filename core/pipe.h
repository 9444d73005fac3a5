// Pipe objects: one platform pipe (a named pipe in the pipe folder, or an anonymous pipe that
// serves as a child's standard stream), reference-counted and known by instance id, with a Stream
// face; when polled, a read side announces what it read as Pipe.Read in Base64.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"

constexpr ClassTag kPipeTag = 0xd37c58a8;
// Room for a name, terminator included (the path in the pipe folder is cut to the same size).
constexpr int32_t kPipeNameSize = 320;
// Bytes read and announced by one Pipe_Process call.
constexpr int32_t kPipeProcessChunkSize = 4096;

// Life. A pipe is created closed, with an instance id registered with the instance tracker.
bool Pipe_Create(void** pipe);
void* Pipe_AddRef(void* pipe);
int32_t Pipe_Release(void** pipe);
bool Pipe_GetInstanceId(void* pipe, char* buffer, int32_t length);
// Non-null and carrying the pipe tag; never aborts.
bool Pipe_ValidHandle(void* pointer);

// Settings, used by the next open. A name makes the pipe a FIFO in the pipe folder; the name must
// lead to an entry of that folder (no separator, no "..") or the open is refused.
bool Pipe_SetName(void* pipe, const char* name);
bool Pipe_GetName(void* pipe, char* buffer, int32_t size);
bool Pipe_GetNamePtr(void* pipe, const char** name);
// False, and the size kept, for a size of 0 or less.
bool Pipe_SetBufferSize(void* pipe, int32_t size);
bool Pipe_GetBufferSize(void* pipe, int32_t* size);
bool Pipe_SetBlocking(void* pipe, bool blocking);
bool Pipe_GetBlocking(void* pipe, bool* blocking);
bool Pipe_SetOpenExisting(void* pipe, bool openExisting);
bool Pipe_GetOpenExisting(void* pipe, bool* openExisting);
// True (the default): this process reads; false: it writes (a child's standard input).
bool Pipe_SetIsIn(void* pipe, bool isIn);
bool Pipe_GetIsIn(void* pipe, bool* isIn);

// Open and close. Pipe_Open and Pipe_Start are one operation; opening closes first, so the byte
// totals restart at 0. Close resets both totals.
bool Pipe_Open(void* pipe);
bool Pipe_Start(void* pipe);
bool Pipe_Close(void* pipe);
bool Pipe_IsOpen(void* pipe);
// The platform pipe handle (for a launch's standard streams); false while closed.
bool Pipe_GetStandardHandle(void* pipe, void** handle);
bool Pipe_GetStreamHandle(void* pipe, Stream** stream);
bool Pipe_GetBytesRead(void* pipe, int64_t* bytes);
bool Pipe_GetBytesWritten(void* pipe, int64_t* bytes);

// Data; all false on a closed pipe. Read and Peek write a NUL after the bytes when there is room.
bool Pipe_Read(void* pipe, void* buffer, int32_t size, int32_t* count);
bool Pipe_Write(void* pipe, const void* bytes, int32_t length, int32_t* count);
// count is how many descriptors are ready (0 when nothing is waiting); never blocks.
bool Pipe_Peek(void* pipe, void* buffer, int32_t length, int32_t* count);
bool Pipe_Flush(void* pipe);
// Not available on this platform: both false.
bool Pipe_Accept(void* pipe);
bool Pipe_GetRemoteProcessId(void* pipe, int32_t* processId);

// One polling step: a read side reads up to 4096 bytes and fires Pipe.Read {"buffer": Base64}.
bool Pipe_Process(void* pipe);

// The Stream table of pipes.
extern const StreamVptr kGlobalPipeStreamVptr;

// Logging.
bool Pipe_VerboseLog(void* pipe, int32_t level, const char* format, ...);
bool Pipe_GetVerbose(void* pipe, bool* on);
CLASS_PRINT_DECLARE_FAMILY(Pipe);
