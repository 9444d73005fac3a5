// The skin's files by their relative names, wherever the skin lives: a folder on disk or a zip
// archive from the skin store. A deflated zip entry can be read raw, wrapped on the fly into a
// gzip member, so the content server hands the compressed bytes on without inflating them.
//
// A skin comes from outside: its entry names never leave it. A requested name that is empty,
// absolute, holds a backslash or a ".." component is refused; so no zip entry stored under such a
// name is ever reached; and a folder skin is read without following any link out of its folder.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"

constexpr ClassTag kSkinFileTag = 0x5C1AF11E;
// Size of the attached skin path, terminator included.
constexpr int32_t kSkinFilePathSize = 1024;
// The gzip wrapper of a raw deflated entry: a 10-byte header and an 8-byte trailer.
constexpr int32_t kSkinFileGzipHeaderSize = 10;
constexpr int32_t kSkinFileGzipTrailerSize = 8;

typedef struct SkinFileStruct* SkinFile;

// The reader of the skin store held in a program file: the zip archive's bytes in a new buffer,
// and its release. The host installs the executable's reader at start-up; without one a skin
// that is not a folder cannot be attached.
typedef bool (*SkinFileStoreGetFunction)(const char* path, char** buffer, int32_t* length);
typedef bool (*SkinFileStoreReleaseFunction)(const char* path, char** buffer, int32_t* length);
bool SkinFile_SetStoreReader(SkinFileStoreGetFunction get, SkinFileStoreReleaseFunction release);

// Process-wide: Remove gives the store back and forgets the attached skin; while a skin file still
// reads the store it keeps both and answers false.
bool SkinFile_Init();
bool SkinFile_Remove();
// Attaches the skin at path (a link is followed): a folder, or a file holding a skin store whose
// bytes open as a zip archive. False when a skin is attached already or the path holds none.
bool SkinFile_Attach(const char* path);
bool SkinFile_IsAttached();

// Life.
bool SkinFile_Create(SkinFile* out);
// Closes first.
bool SkinFile_Delete(SkinFile* handle);
SkinFile SkinFile_AddRef(SkinFile file);
int32_t SkinFile_Release(SkinFile* handle);
bool SkinFile_GetInstanceId(SkinFile file, char* buffer, int32_t size);

// Opens the entry of the attached skin by its relative name ('/' separated). In a zip the name is
// matched without regard to case; on disk as the file system does. Opening an open file aborts.
bool SkinFile_Open(SkinFile file, const char* name);
bool SkinFile_Close(SkinFile file);
bool SkinFile_Reset(SkinFile file);
bool SkinFile_IsOpen(SkinFile file);

// True while data follows; false once the end was reached (that call delivers no bytes) or on an
// error.
bool SkinFile_Read(SkinFile file, void* buffer, int32_t size, int32_t* bytesRead);
// On disk any origin. In a zip only from the start (origin 0): the entry is read again from its
// start when the target lies behind the position, and read forward (discarding) to the target or
// the entry's end.
bool SkinFile_Seek(SkinFile file, int64_t offset, int32_t origin);

// The number of bytes a complete read yields (with the gzip wrapper when raw is active).
bool SkinFile_GetFilesize(SkinFile file, int64_t* size);
// Zip entries only: the stored size (plus the wrapper's 18 bytes when raw is active on a deflated
// entry) and the contents' size.
bool SkinFile_GetCompressedSize(SkinFile file, int64_t* size);
bool SkinFile_GetUncompressedSize(SkinFile file, int64_t* size);
// Seconds since 1970 (UTC).
bool SkinFile_GetModifiedDateEncoded(SkinFile file, double* seconds);
bool SkinFile_GetStreamHandle(SkinFile file, Stream** out);
// The name the file was opened under: the entry's stored name, or the full path of a disk file.
const char* SkinFile_GetNamePtr(SkinFile file);

// Raw is asked for before opening; it becomes active only for a deflated zip entry.
bool SkinFile_SetReadRaw(SkinFile file, bool raw);
bool SkinFile_IsOpenedRaw(SkinFile file);

// Whether the attached skin holds the entry (a temporary skin file looks for it).
bool SkinFile_ContentExists(const char* name);

// Whether a requested entry name stays inside the skin (see the file's head).
bool SkinFile_IsNameSafe(const char* name);

// Test hook: with on, folder entries are opened by walking their components without following any
// link, as on kernels without openat2, so that path is tested where openat2 exists.
bool SkinFile_SetComponentWalkForTest(bool on);

// Logging with class name "SkinFile"; the name is the log identifier.
CLASS_PRINT_DECLARE_FAMILY(SkinFile);
bool SkinFile_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool SkinFile_GetVerbose(void* handle, bool* on);
bool SkinFile_VLogInt(void* handle, int32_t indent, const char* format, va_list arguments);
// The default sink's shape: a DEBUG line of the debug log.
bool SkinFile_LogInternal(void* user, const char* format, ...);

// The stream operations of a skin file (read-only, not asynchronous).
extern const StreamVptr kGlobalSkinFileVptr;
