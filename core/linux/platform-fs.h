// The platform's file-system primitives: descriptors, status, links, copying and moving with
// progress, attributes, times, ownership, directories, free space, byte-range locks, directory
// searches, memory maps and the 16-bit text conversions. Paths may begin with '~'.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// File attribute bits, shared with Path_GetAttributes / Path_SetAttributes.
enum PlatformFileAttributes : int32_t {
  kFileAttributeReadOnly = 0x01,    // no write permission bit is set; setting clears them all
  kFileAttributeHidden = 0x02,      // the file name begins with '.'; cannot be set otherwise
  kFileAttributeExecutable = 0x08,  // all three execute bits (0111)
  kFileAttributeDirectory = 0x10,   // read only
  kFileAttributeSymLink = 0x20,     // read only
};

// Filled by a directory search (and by a process enumeration); callers zero-fill it.
struct PlatformFindStruct {
  int32_t Id;
  int32_t ParentId;
  int32_t Attributes;
  struct tm CreationTime;
  struct tm LastAccessTime;
  struct tm LastWriteTime;
  uint64_t Size;
  uint64_t AllocatedSize;  // 512-byte blocks x 512
  char Name[1024];
  char ShortName[14];
  char Pattern[320];  // the resolved search pattern
  // Set by searches inside an opened directory when only the name, the type bits (directory,
  // link) and the hidden bit are filled yet; Platform_FindFillDetails reads the rest.
  int32_t DetailsPending;
};

// Operations of Platform_Lock.
enum PlatformLockOperation : int32_t {
  kPlatformLockRelease = 0,
  kPlatformLockExclusive = 1,
  kPlatformLockExclusiveWait = 2,
  kPlatformLockShared = 3,
  kPlatformLockSharedWait = 4,
};

// Flags of Platform_MoveFile / Platform_MoveFileWithProgress.
enum PlatformMoveFlags : int32_t {
  kPlatformMoveCopyAllowed = 0x1,      // another volume: copy, then delete the source
  kPlatformMoveReplaceExisting = 0x2,  // replace an existing target (atomically)
  kPlatformMoveWriteThrough = 0x4,     // flush the target to disk before returning
};

// Access rights of Platform_Access.
enum PlatformAccessRights : int32_t {
  kPlatformAccessRead = 0x1,
  kPlatformAccessWrite = 0x2,
};

// Flags of Platform_MapViewOfFile.
constexpr int32_t kPlatformMapWrite = 0x2;

// Progress of a copy or move: bytes done of bytes total; false cancels (the operation fails).
typedef bool (*PathProgressCallback)(void* user, uint64_t done, uint64_t total);

// The whole of a file (at most maxBytes), read through a close-on-exec descriptor, so a program
// that another thread launches meanwhile never inherits it; nothing when it cannot be opened or
// read. The path is used as it stands (no '~', no bundle lookup): for system and settings files.
std::optional<std::string> PlatformFs_ReadWholeFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Descriptors and status. Platform_Open returns a close-on-exec descriptor or -1; the owner
// triplet of mode is copied to group and others (0600 gives 0666 before the umask).
int32_t Platform_Open(const char* path, int32_t openFlags, int32_t share, int32_t mode);
bool Platform_Stat(const char* path, struct stat* statOut);
bool Platform_LStat(const char* path, struct stat* statOut);
bool Platform_FileExists(const char* path);
// With nearestExisting, a path that is not an existing directory is shortened until it is one.
bool Platform_Access(const char* path, int32_t rights, bool nearestExisting);
bool Platform_ChangeMode(void* unused, const char* path, int32_t mode);
// Gives the owner write permission when no write bit is set (the read-only attribute).
bool Platform_EnsurePathMutable(const char* path);

// Links.
bool Platform_CreateSymLink(const char* linkPath, const char* target, bool unused);
bool Platform_GetSymLink(const char* path, char* buffer, int32_t size);

// Copying, moving, deleting. A copy carries the data, the permission bits and the times.
bool Platform_CopyFile(const char* from, const char* to, bool failIfExists);
bool Platform_CopyFileWithProgress(const char* from, const char* to, bool failIfExists, void* user,
                                   PathProgressCallback progress);
bool Platform_MoveFile(void* unused, const char* from, const char* to, int32_t flags);
bool Platform_MoveFileWithProgress(const char* from, const char* to, int32_t flags, void* user,
                                   PathProgressCallback progress);
bool Platform_DeleteFile(void* unused, const char* path);
bool Platform_DeleteFileOnReboot(const char* path);
bool Platform_CreateDirectory(const char* path);
bool Platform_RemoveDirectory(const char* path);

// Attributes, times, ownership, space. Times are broken-down UTC records (Time_ConvertEncodedToTm).
bool Platform_GetFileAttributes(void* unused, const char* path, int32_t* attributesOut);
bool Platform_SetFileAttributes(void* unused, const char* path, int32_t attributes);
// Creation is the birth time where the file system keeps one, else the change time.
bool Platform_GetFileTime(const char* path, void* unused1, void* unused2, struct tm* creationOut,
                          struct tm* accessOut, struct tm* modificationOut);
// The creation time cannot be set here: asking for it succeeds and changes nothing.
// The birth time in seconds since 1970 where the file system keeps one, else the modification
// time (which, unlike the change time, a copy or restore carries over); false when there is no file.
bool Platform_GetBirthOrModifiedTime(const char* path, int64_t* seconds);
bool Platform_SetFileTime(const char* path, void* unused1, void* unused2, const struct tm* creation,
                          const struct tm* access, const struct tm* modification);
// The modification time to the nanosecond (the access time is left); without followLink a final
// symbolic link gets the time itself.
bool Platform_SetModifiedTimeExact(const char* path, const struct timespec* time, bool followLink);
bool Platform_SetFileGroup(const char* path, const char* name);
// directory must end with '/'.
bool Platform_GetFreeDiskSpace(const char* directory, uint64_t* bytesOut);

// Locks, sparse files, maps. Platform_Lock locks length bytes from the current position; the
// result is fcntl's (-1 failure).
int32_t Platform_Lock(int32_t descriptor, int32_t operation, int64_t length);
bool Platform_SparseMode(int32_t descriptor, bool on);
// A length of 0 maps the whole file and receives its size.
bool Platform_MapViewOfFile(int32_t descriptor, int32_t flags, void* unused, void** addressOut,
                            uint64_t* lengthInOut);
bool Platform_UnmapViewOfFile(void** addressInOut, uint64_t length);

// Directory search: the last component of the pattern is a wildcard matched without case.
bool Platform_FindFirstFile(const char* pattern, PlatformFindStruct* find, void** handleOut);
bool Platform_FindNextFile(void* handle, PlatformFindStruct* find);
bool Platform_FindClose(void** handleInOut);

// Which entries a search inside an opened directory reports. The entry type is known from the
// directory itself, so entries left out cost no status read.
enum PlatformFindFilter : int32_t {
  kPlatformFindAll = 0,
  kPlatformFindDirectories = 1,     // directories, not links to them ("." and ".." included)
  kPlatformFindNonDirectories = 2,  // everything else, links included
};

// Tree walks hold each directory open and reach the next one relative to it, never following a
// final symbolic link, so a path swapped for a link meanwhile cannot lead a walk (or an erase) out
// of the tree. parent null: name is a path (its earlier components may be links).
bool Platform_OpenDirectoryAt(void* parent, const char* name, void** directoryOut);
bool Platform_CloseDirectory(void** directoryInOut);
// A search over all entries of an opened directory (a fresh enumeration each time). Entries whose
// type the directory tells come without their status (DetailsPending), so a walk that only looks
// at names and types reads no status at all.
bool Platform_FindFirstFileIn(void* directory, int32_t filter, PlatformFindStruct* find, void** handleOut);
// Reads the status of the current entry of a running search when it is still pending.
bool Platform_FindFillDetails(void* handle, PlatformFindStruct* find);
// Removes the entry name (an empty directory with isDirectory) of the directory a running search
// enumerates; a link is removed as a link. errno tells a failure.
bool Platform_FindRemoveEntry(void* handle, const char* name, bool isDirectory);

// 16-bit text through the process's current locale.
bool Platform_WideChar16ToMultiByte(int32_t* consumedOut, char* destination, int32_t destinationSize,
                                    const uint16_t* source, void* unused);
bool Platform_MultiByteToWideChar16(int32_t* consumedOut, uint16_t* destination, int32_t destinationUnits,
                                    const char* source, void* unused);
