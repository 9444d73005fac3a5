// The output file of a web request: the body goes through an asynchronous file in write buffers of
// at most 16384 bytes, written in the background (the first few by Join); the name may come from "Content-Disposition",
// a download may be continued after the bytes already on disk, and "Last-Modified" stamps the file.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"

constexpr uint32_t kWebRequestAsyncFileTag = 0x8F175D3D;
constexpr int32_t kWebRequestAsyncFileNameSize = 1024;
constexpr int32_t kWebRequestAsyncFileWriteSize = 16384;

// (user, error code, extended code); may run on a file I/O thread.
typedef void (*WebRequestAsyncFileErrorCallback)(void* user, int32_t code, int32_t extendedCode);

bool WebRequestAsyncFile_Create(void** out);
bool WebRequestAsyncFile_Delete(void** handle);
void* WebRequestAsyncFile_AddRef(void* handle);
int32_t WebRequestAsyncFile_Release(void** handle);
bool WebRequestAsyncFile_GetInstanceId(void* handle, char* buffer, int32_t capacity);

bool WebRequestAsyncFile_SetFileName(void* handle, const char* path);
bool WebRequestAsyncFile_GetFileNamePtr(void* handle, const char** path);
// Reads "Content-Disposition" (the file name when none or only a directory is set) and
// "Last-Modified" from the answer's header block; true.
bool WebRequestAsyncFile_SetHeaderPtr(void* handle, const char* headers, int32_t length);
// Opens the file when needed and queues the data; false when the file cannot be opened or a
// partial answer does not continue the file on disk.
bool WebRequestAsyncFile_Push(void* handle, const void* data, int32_t length, int32_t* written);
// Writes the held buffers on this thread, waits for every background write, stamps the
// modification time, closes the file.
bool WebRequestAsyncFile_Join(void* handle);
// Clears the error callback and waits until no call of it is running.
bool WebRequestAsyncFile_Detach(void* handle);
// Background writes not yet done (held buffers are not: Join writes them).
bool WebRequestAsyncFile_IsPendingWrite(void* handle);
// The write position; the result says whether the file is open.
bool WebRequestAsyncFile_GetFilePosition(void* handle, int64_t* position);
bool WebRequestAsyncFile_GetStreamHandle(void* handle, Stream** stream);
bool WebRequestAsyncFile_SetByteRangeAvailable(void* handle, bool available);
bool WebRequestAsyncFile_GetByteRangeAvailable(void* handle, bool* available);
// Where the answer's body starts in the whole resource: the first byte of a 206 answer, 0 for a
// whole answer. A file on disk is continued only when it ends exactly there.
bool WebRequestAsyncFile_SetAnswerOffset(void* handle, int64_t offset);
bool WebRequestAsyncFile_SetAllowResume(void* handle, bool allow);
bool WebRequestAsyncFile_GetAllowResume(void* handle, bool* allow);
bool WebRequestAsyncFile_SetSkipTimestamp(void* handle, bool skip);
bool WebRequestAsyncFile_GetSkipTimestamp(void* handle, bool* skip);
bool WebRequestAsyncFile_SetErrorCallback(void* handle, void* user, WebRequestAsyncFileErrorCallback callback);

// A name offered by the other side ("Content-Disposition", the URL) made safe to join to a folder:
// only its last path component, control characters dropped, leading dots removed (no "..", no
// hidden files). False (and empty) when nothing usable remains.
bool WebRequestAsyncFile_SanitizeFileName(const char* name, char* out, int32_t capacity);

CLASS_PRINT_DECLARE_FAMILY(WebRequestAsyncFile);
