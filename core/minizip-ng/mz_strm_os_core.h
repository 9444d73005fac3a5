// The zip library's OS stream on the core's File: every archive byte read or written goes through
// File_Open, File_Read and File_Write, with their retries, parent-directory creation and hooks.
#pragma once

#include <cstdint>

#include "core/minizip-ng/mz.h"

// Read-only opens read; with the write bit, append opens an existing file at its end (a missing
// one is an open error) and create empties or creates it. A failed open keeps File's error.
int32_t mz_stream_os_open(void* stream, const char* path, int32_t mode);
int32_t mz_stream_os_is_open(void* stream);
// Bytes read (0 at the end of the file) or MZ_READ_ERROR.
int32_t mz_stream_os_read(void* stream, void* buffer, int32_t size);
int32_t mz_stream_os_write(void* stream, const void* buffer, int32_t size);
int64_t mz_stream_os_tell(void* stream);
int32_t mz_stream_os_seek(void* stream, int64_t offset, int32_t origin);
int32_t mz_stream_os_close(void* stream);
// The platform error (errno + 100000) of the last failed File operation.
int32_t mz_stream_os_error(void* stream);

void* mz_stream_os_create(void);
void mz_stream_os_delete(void** stream);
const mz_stream_vtbl* mz_stream_os_get_interface(void);

extern const mz_stream_vtbl mz_stream_os_vtbl;
