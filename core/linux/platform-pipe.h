// Platform pipes: an anonymous pipe between this process and a child it starts, or a named pipe
// (a FIFO in the file system) that two processes open by path.
#pragma once

#include <cstdint>

constexpr uint32_t kPlatformPipeTag = 0x309A40CD;
// Room for a FIFO path, terminator included.
constexpr int32_t kPlatformPipePathSize = 320;

enum PlatformPipeFlags : int32_t {
  kPlatformPipeOpenExisting = 0x1,  // open a FIFO that exists; never create one
  kPlatformPipeBlocking = 0x2,      // leave this process's end blocking
  kPlatformPipeInbound = 0x4,       // this process reads, the other side writes
};

// A non-empty path makes (or, with kPlatformPipeOpenExisting, opens) a FIFO; an empty one an
// anonymous pipe. A name held by anything but a FIFO is never deleted: the open fails instead.
// Every descriptor is close-on-exec; a launched child gets its end as a standard stream only.
bool Platform_PipeOpen(void** handle, const char* path, int32_t mode, int32_t flags);
// Closes the descriptors, deletes the FIFO when this pipe made it, frees and clears the handle.
bool Platform_PipeClose(void** handle);

// Nothing waiting (EAGAIN) is true with a count of 0; so is the end of the stream.
bool Platform_PipeRead(void* pipe, void* buffer, int32_t size, int32_t* read);
// A full non-blocking pipe is true with 0 written.
bool Platform_PipeWrite(void* pipe, const void* data, int32_t length, int32_t* written);
// Waits at most 1 ms for readable data; the count is poll's answer (0 when nothing is waiting).
bool Platform_PipePeek(void* pipe, void* unused, int32_t unusedSize, int32_t* ready);
bool Platform_PipeFlush(void* pipe);

// Replaces the pipe's descriptors by a duplicate of descriptor (read side when inbound, write side
// when outbound); returns the duplicate, or -1 with the pipe unchanged.
int32_t Platform_PipeDup(void* pipe, int32_t descriptor);
// The end that belongs to the other process: the write end of an inbound pipe, the read end of an
// outbound one (for a FIFO, its one descriptor).
int32_t Platform_PipeGetSecondNativeHandle(void* pipe);
// The FIFO's path; empty for an anonymous pipe.
bool Platform_PipeGetPath(void* pipe, char* buffer, int32_t size);

// Makes the pipe a new FIFO at path, owned by userId (-1 keeps the owner); a pipe that already
// is a FIFO keeps its path and is only given to the user.
bool Platform_PipeEnsureIsFifo(void* pipe, const char* path, int32_t userId);
// Undoes a Platform_PipeEnsureIsFifo that made a FIFO: deletes it and forgets the path; the open
// descriptor stays, so the next Platform_PipeEnsureIsFifo makes a fresh FIFO.
bool Platform_PipeRemoveFifo(void* pipe);

// Not available on this platform: each aborts "Not Implemented - <name>".
[[noreturn]] bool Platform_PipeAccept(void* pipe);
[[noreturn]] bool Platform_PipeGetRemoteProcessId(void* pipe, int32_t* processId);
