// Incremental file digests: a HashFile opens a file and hashes the next 64 KiB on each
// HashFile_Process call, so a polling owner never blocks for long; the run's start and end reach
// native owners as callbacks and script objects as HashFile.Start and HashFile.Complete.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"
#include "core/linux/platform.h"

constexpr ClassTag kHashFileTag = 0xf8af52b7;
// Bytes read and hashed by one HashFile_Process call.
constexpr int32_t kHashFileChunkSize = 65536;
// The digest text buffer of the completion notification (the longest digest in hexadecimal fits).
constexpr int32_t kHashFileDigestTextSize = 134;

typedef bool (*HashFileStartCallback)(void* hashfile, void* user);
typedef bool (*HashFileCompleteCallback)(void* hashfile, void* user, bool success);

// Life. HashFile_CreateInterop also gives the object an instance id and registers it, so script
// ids resolve to it; such an object announces notifications instead of calling callbacks.
bool HashFile_Create(void** hashfile);
bool HashFile_CreateInterop(void** hashfile);
void* HashFile_AddRef(void* hashfile);
int32_t HashFile_Release(void** hashfile);
bool HashFile_GetInstanceId(void* hashfile, char* buffer, int32_t length);

// Settings.
bool HashFile_SetInterface(void* hashfile, const HashInterfaceStruct* hashInterface);
// "CRC", "MD5", "SHA1", "SHA256", "SHA384", "SHA512" without regard to case; false (and the
// algorithm kept) for any other name.
bool HashFile_SetInterfaceInterop(void* hashfile, const char* name);
bool HashFile_SetPath(void* hashfile, const char* path);
bool HashFile_GetPath(void* hashfile, char* buffer, int32_t size);
bool HashFile_GetPathPtr(void* hashfile, const char** path);
// The next start reads the file open on descriptor (a duplicate, from its start) instead of
// opening the path, which then only names it; -1 goes back to opening the path. The caller keeps
// its descriptor. HashFile_Reset forgets it.
bool HashFile_SetDescriptor(void* hashfile, int32_t descriptor);
bool HashFile_SetStartCallback(void* hashfile, void* user, HashFileStartCallback function);
bool HashFile_SetCompleteCallback(void* hashfile, void* user, HashFileCompleteCallback function);

// State of the current or last run.
bool HashFile_GetFileSize(void* hashfile, int64_t* size);
bool HashFile_GetBytesLeft(void* hashfile, int64_t* bytes);
bool HashFile_GetBytesRead(void* hashfile, int64_t* bytes);
bool HashFile_GetLastError(void* hashfile, PlatformErrorCode* code);
bool HashFile_IsRunning(void* hashfile);
// The digest of the last complete run (lower-case hexadecimal / raw bytes); false before one.
bool HashFile_GetString(void* hashfile, char* buffer, int32_t size);
bool HashFile_GetDigest(void* hashfile, void* buffer, int32_t length);

// Runs. Start opens the file and announces the start; each Process call hashes the next chunk and
// ends the run (closing the file, raising completion) once the whole file was hashed, or with
// failure when the file cannot be read to its size. Reset closes without raising completion.
bool HashFile_Start(void* hashfile);
bool HashFile_Process(void* hashfile);
bool HashFile_Reset(void* hashfile);

// Hashes a whole file at once into text; false when the run did not start or did not complete.
bool HashFile_QuickString(const HashInterfaceStruct* hashInterface, const char* path, char* text, int32_t size);

// Logging.
bool HashFile_VerboseLog(void* hashfile, int32_t level, const char* format, ...);
bool HashFile_GetVerbose(void* hashfile, bool* on);
CLASS_PRINT_DECLARE_FAMILY(HashFile);
