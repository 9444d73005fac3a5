// The OS stream of the zip library written on the core's File object instead of the library's
// POSIX layer, so archive files get the core's path rules, retries, logging and test hooks.
#include "core/minizip-ng/mz_strm_os_core.h"

#include <cstdlib>

#include "core/core.h"
#include "core/file.h"

namespace {

// Read, share-read: existing files only.
constexpr int32_t kReadMode = FILE_READ | FILE_SHAREREAD;
// Read, write, append, share-read: an existing file at its end; a missing one is not created.
constexpr int32_t kAppendMode = FILE_READ | FILE_WRITE | FILE_APPEND | FILE_SHAREREAD;
// Read, write, truncate, share-read: created when missing, emptied when present.
constexpr int32_t kCreateMode = FILE_READ | FILE_WRITE | FILE_TRUNCATE | FILE_SHAREREAD;
// Pins the combined File flag values, so a change to the core's flag bits stops the build instead
// of changing how archives are opened.
static_assert(kReadMode == 0x21 && kAppendMode == 0x33 && kCreateMode == 0x2B);

// The mz_stream head comes first, so a pointer to this record is also a pointer to its mz_stream,
// and vtbl is reached through either.
struct mz_stream_os {
  mz_stream stream;
  void* file;  // null while closed
  // Last File error, kept after the File object is dropped, and zero from calloc at the start;
  // mz_stream_os_error returns it.
  int32_t error;
};

mz_stream_os* OsStream(void* stream) {
  Debug_CheckPointer(stream);
  return static_cast<mz_stream_os*>(stream);
}

void DeleteFile(mz_stream_os* self) {
  if (self->file != nullptr) File_Delete(&self->file);
}

}  // namespace

const mz_stream_vtbl mz_stream_os_vtbl = {
    .open = mz_stream_os_open,
    .is_open = mz_stream_os_is_open,
    .read = mz_stream_os_read,
    .write = mz_stream_os_write,
    .tell = mz_stream_os_tell,
    .seek = mz_stream_os_seek,
    .close = mz_stream_os_close,
    .error = mz_stream_os_error,
    .create = mz_stream_os_create,
    .destroy = mz_stream_os_delete,
    .get_prop_int64 = nullptr,
    .set_prop_int64 = nullptr,
};

int32_t mz_stream_os_open(void* stream, const char* path, int32_t mode) {
  mz_stream_os* self = OsStream(stream);
  if (path == nullptr) return MZ_PARAM_ERROR;
  int32_t fileMode = 0;
  // Read without the write bit opens read-only. With write set, append takes precedence over
  // create, and write with neither is rejected. Path_EnsureWritable runs only before a writing
  // open.
  if ((mode & MZ_OPEN_MODE_READWRITE) == MZ_OPEN_MODE_READ) {
    fileMode = kReadMode;
  } else if ((mode & MZ_OPEN_MODE_APPEND) != 0) {
    Path_EnsureWritable(path);
    fileMode = kAppendMode;
  } else if ((mode & MZ_OPEN_MODE_CREATE) != 0) {
    Path_EnsureWritable(path);
    fileMode = kCreateMode;
  } else {
    return MZ_PARAM_ERROR;
  }
  // Any File left from an earlier open is dropped first, so reopening the same stream does not
  // keep two.
  DeleteFile(self);
  File_Create(&self->file);
  if (File_Open(self->file, path, fileMode)) return MZ_OK;
  // The error is copied before the File is deleted, and file ends null, so is_open then reports
  // closed.
  self->error = File_GetLastError(self->file);
  DeleteFile(self);
  return MZ_OPEN_ERROR;
}

int32_t mz_stream_os_is_open(void* stream) {
  mz_stream_os* self = OsStream(stream);
  return self->file != nullptr && File_IsOpen(self->file) ? MZ_OK : MZ_OPEN_ERROR;
}

int32_t mz_stream_os_read(void* stream, void* buffer, int32_t size) {
  mz_stream_os* self = OsStream(stream);
  if (mz_stream_os_is_open(self) != MZ_OK) return MZ_OPEN_ERROR;
  int32_t got = 0;
  // A false return with no last error is treated as a short read: the bytes got are returned, 0 at
  // the end of the file.
  if (!File_Read(self->file, buffer, size, &got)) {
    int32_t error = File_GetLastError(self->file);
    if (error != 0) {
      self->error = error;
      return MZ_READ_ERROR;
    }
  }
  return got;
}

int32_t mz_stream_os_write(void* stream, const void* buffer, int32_t size) {
  mz_stream_os* self = OsStream(stream);
  if (mz_stream_os_is_open(self) != MZ_OK) return MZ_OPEN_ERROR;
  int32_t written = 0;
  if (File_Write(self->file, buffer, size, &written)) return written;
  self->error = File_GetLastError(self->file);
  return MZ_WRITE_ERROR;
}

int64_t mz_stream_os_tell(void* stream) {
  mz_stream_os* self = OsStream(stream);
  int64_t position = 0;
  // A closed stream answers MZ_TELL_ERROR without touching error.
  if (self->file != nullptr && File_Tell(self->file, &position)) return position;
  if (self->file != nullptr) self->error = File_GetLastError(self->file);
  return MZ_TELL_ERROR;
}

int32_t mz_stream_os_seek(void* stream, int64_t offset, int32_t origin) {
  mz_stream_os* self = OsStream(stream);
  int32_t whence = 0;
  // The library's seek origins map to the core's; an unknown origin fails before the file is
  // touched.
  switch (origin) {
    case MZ_SEEK_SET:
      whence = kStreamSeekStart;
      break;
    case MZ_SEEK_CUR:
      whence = kStreamSeekCurrent;
      break;
    case MZ_SEEK_END:
      whence = kStreamSeekEnd;
      break;
    default:
      return MZ_SEEK_ERROR;
  }
  if (self->file != nullptr && File_Seek(self->file, offset, whence)) return MZ_OK;
  if (self->file != nullptr) self->error = File_GetLastError(self->file);
  return MZ_SEEK_ERROR;
}

int32_t mz_stream_os_close(void* stream) {
  mz_stream_os* self = OsStream(stream);
  // Closing a closed stream does nothing and returns MZ_OK. The File object is dropped, so the
  // stream can be opened again.
  if (self->file != nullptr) File_Close(self->file);
  DeleteFile(self);
  return MZ_OK;
}

int32_t mz_stream_os_error(void* stream) { return OsStream(stream)->error; }

void* mz_stream_os_create(void) {
  // calloc zeroes file and error, so a new stream starts closed with no error.
  mz_stream_os* self = static_cast<mz_stream_os*>(calloc(1, sizeof(mz_stream_os)));
  if (self != nullptr) self->stream.vtbl = &mz_stream_os_vtbl;
  return self;
}

void mz_stream_os_delete(void** stream) {
  if (stream == nullptr || *stream == nullptr) return;
  mz_stream_os* self = OsStream(*stream);
  DeleteFile(self);
  free(self);
  *stream = nullptr;
}

const mz_stream_vtbl* mz_stream_os_get_interface(void) { return &mz_stream_os_vtbl; }
