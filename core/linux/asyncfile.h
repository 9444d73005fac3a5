// Asynchronous files: positional reads and writes that return at once and complete on the
// process-wide concurrent work queue "com.tarnwell.asyncfile", several at a time on one file. The
// bytes moved are counted on the file's meter pair. An AsyncFile is also a Stream offering the
// asynchronous read and write, seek, tell, is-open and close operations.
//
// Open modes (the File bits as an asynchronous file reads them): FILE_READ, FILE_WRITE;
// FILE_TRUNCATE empties an existing file after opening; FILE_APPEND moves to the end of an existing
// file and, with read and write access, does not create a missing one; FILE_WRITE alone creates a
// missing file and empties an existing one; FILE_QUIETMISSING keeps a missing file out of the log;
// FILE_NOBUFFER keeps the file out of the system's cache. The share bits have no effect.
#pragma once

#include <cstdint>

#include "core/meterrw.h"
#include "core/stream.h"

typedef struct AsyncFileStruct* AsyncFile;

constexpr uint32_t kAsyncFileTag = 0x36BBE9BA;

// Completion: offset and buffer of the start call, bytes transferred, error 0 on success (a
// platform error code otherwise). Runs on a queue thread; its result is ignored.
typedef bool (*AsyncFileCallback)(void* file, void* user, int64_t offset, unsigned char* buffer, int bytes,
                                  int error);

// Process-wide: the work queue. Remove waits until every channel has been cleaned up.
bool AsyncFile_Init();
bool AsyncFile_Remove();

// Objects. While open, the file holds a reference on itself, so owners close it before releasing.
bool AsyncFile_Create(AsyncFile* out);
bool AsyncFile_Delete(AsyncFile* handle);
AsyncFile AsyncFile_AddRef(AsyncFile file);
int32_t AsyncFile_Release(AsyncFile* handle);
bool AsyncFile_GetInstanceId(AsyncFile file, char* buffer, int32_t length);

// Opening and closing. Close waits until the I/O of every outstanding operation has finished;
// their callbacks may still run after it returned, with the file object alive.
bool AsyncFile_Open(AsyncFile file, const char* path, int32_t mode);
// The same open of the entry leaf of an open directory, in one attempt, following no link at the
// leaf (a link there fails with ELOOP); path names the file in logs and the test hooks.
bool AsyncFile_OpenAt(AsyncFile file, int32_t directory, const char* leaf, const char* path, int32_t mode);
bool AsyncFile_Close(AsyncFile file);
bool AsyncFile_IsOpen(AsyncFile file);

// Transfers at an absolute offset; true once started. The buffer stays the caller's and untouched
// until the callback has run (a write does not copy it).
bool AsyncFile_Read(AsyncFile file, int64_t offset, void* buffer, int32_t length, void* user,
                    AsyncFileCallback callback);
bool AsyncFile_Write(AsyncFile file, int64_t offset, const void* buffer, int32_t length, void* user,
                     AsyncFileCallback callback);
// The same write done on the calling thread: the callback has run when it returns. For the last
// few bytes of something the caller is about to wait for anyway.
bool AsyncFile_WriteNow(AsyncFile file, int64_t offset, const void* buffer, int32_t length, void* user,
                        AsyncFileCallback callback);
bool AsyncFile_HasPendingReads(AsyncFile file);
bool AsyncFile_HasPendingWrites(AsyncFile file);

// Synchronous operations on the open file: false with the platform error as the last error. Those
// that need a quiet file abort while operations are outstanding, unless called from the callback
// of the last outstanding one.
bool AsyncFile_Seek(AsyncFile file, int64_t offset, int32_t whence);
bool AsyncFile_Tell(AsyncFile file, int64_t* position);
bool AsyncFile_TruncateAt(AsyncFile file, int64_t length);
bool AsyncFile_GetFilesizeBytes(AsyncFile file, int64_t* size);
bool AsyncFile_GetCreationTime(AsyncFile file, double* time);
bool AsyncFile_GetModifiedTime(AsyncFile file, double* time);
bool AsyncFile_SetModifiedTime(AsyncFile file, double time);
bool AsyncFile_GetAttributes(AsyncFile file, int32_t* attributes);
bool AsyncFile_SetAttributes(AsyncFile file, int32_t attributes);
bool AsyncFile_Rename(AsyncFile file, const char* newPath);
// Not available on this platform.
bool AsyncFile_EnableSparseMode(AsyncFile file);

// Queries and settings.
int32_t AsyncFile_GetLastError(AsyncFile file);
bool AsyncFile_GetStreamHandle(AsyncFile file, Stream** out);
bool AsyncFile_GetPath(AsyncFile file, char* buffer, int32_t length);
bool AsyncFile_GetOpenFlags(AsyncFile file, int32_t* flags);
bool AsyncFile_GetLastUsedTime(AsyncFile file, double* time);
bool AsyncFile_SetRetries(AsyncFile file, int32_t retries);
bool AsyncFile_GetRetries(AsyncFile file, int32_t* retries);
bool AsyncFile_SetAutoCreateDirectories(AsyncFile file, bool on);
bool AsyncFile_GetAutoCreateDirectories(AsyncFile file, bool* on);
bool AsyncFile_SetVerbose(AsyncFile file, bool on);
bool AsyncFile_GetVerbose(AsyncFile file, bool* on);

// Bandwidth: the file's meter pair.
bool AsyncFile_GetMeterRWHandle(AsyncFile file, MeterRW* out);
bool AsyncFile_GetOverallUsage(AsyncFile file, int64_t* read, int64_t* write);
bool AsyncFile_GetMaxBandwidth(AsyncFile file, int64_t* read, int64_t* write);
bool AsyncFile_GetCurrentBandwidth(AsyncFile file, int64_t* read, int64_t* write);
bool AsyncFile_GetLimitBandwidth(AsyncFile file, int32_t* read, int32_t* write);
bool AsyncFile_SetLimitBandwidth(AsyncFile file, int32_t readLimit, int32_t writeLimit);
