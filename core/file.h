// The Path family: path texts (resolving '~', normalising separators and dot segments, taking a
// path apart, comparing, file URLs, the path macros) and operations on the file or directory a path names;
// the synchronous File (a Stream over one descriptor) and FileMap, a read-only view of an open File.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "core/core-class.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/stream.h"

// Working size of every path buffer in the system; longer results are cut.
constexpr int32_t kPathMaxSize = 1024;

// ---------------------------------------------------------------------------------------------
// Path texts
// ---------------------------------------------------------------------------------------------

// Bits of the Path_Fix flag word.
enum PathFixFlags : uint32_t {
  kPathFixNoTrailingSeparator = 0x1,  // remove one trailing separator
  kPathFixTrailingSeparator = 0x2,    // end with exactly one separator (wins over 0x1)
  kPathFixKeepParentGroups = 0x4,     // keep leading "../" groups
  kPathFixKeepBackslashes = 0x8,      // leave '\' as written (still a separator)
};

// Expands a leading '~' to the console user's home and normalises; the result ends with a
// separator exactly when the input did. Always true.
bool Path_Resolve(const char* path, char* out, int32_t size);
// Normalises in place (see PathFixFlags); false only when size is below 1.
bool Path_Fix(char* path, int32_t size, uint32_t flags);
// Path_Fix with 2 (trailing separator) or 1 (none).
bool Path_FixSlash(char* path, int32_t size, bool trailing);

// The file-name part is the text after the last '/', '\' or ':'; *out points at it (at the path
// itself without a separator). True when the part is not empty; a null out gives false.
bool Path_ParseFilenamePtr(const char* path, const char** out);
// The path with its file-name part cut, keeping the trailing separator. Always true.
bool Path_ParseDirectory(const char* path, char* out, int32_t size);
bool Path_ParseFilename(const char* path, char* out, int32_t size);
bool Path_ParseFilenameWithoutExtension(const char* path, char* out, int32_t size);
// *out points after the extension's dot (at the dot with includeDot), or is null when none.
bool Path_ParseExtensionPtr(const char* path, bool includeDot, const char** out);
bool Path_ParseExtension(const char* path, bool includeDot, char* out, int32_t size);
bool Path_RemoveExtension(char* path);
bool Path_RemoveFilename(char* path);
bool Path_RemoveDirectory(char* path);
bool Path_IsAbsolute(const char* path);
// Byte comparison without normalising; a separator matches either separator.
bool Path_Compare(const char* path, const char* other, bool ignoreCase);
// Joins a name below a directory and normalises the result (Path_Fix: '\\' read as '/', "." and ".."
// segments resolved, no trailing separator), so the file layer and the system read the same
// segments. True only when the result lies strictly inside the directory (normalised alike) and
// fits in size without being cut; otherwise out is empty. Storages build every path from a name
// that comes from content documents or settings through this rule.
bool Path_JoinInside(const char* directory, const char* name, char* out, int32_t size);
bool Path_ConvertToURL(const char* path, char* url, int32_t size);
bool Path_ConvertFromURL(const char* url, char* path, int32_t size);
// Macro expander for PathSlash, PathParse, PathFix, PathJoin, PathToUrl and PathFromUrl.
bool Path_ExpandKey(void* user, const char* name, const char* argument, char* out, int32_t size);

// Mutable-text form for callers that edit at the file name.
inline bool Path_ParseFilenamePtr(char* path, char** out) {
  return Path_ParseFilenamePtr(static_cast<const char*>(path), const_cast<const char**>(out));
}
inline bool Path_ParseExtensionPtr(char* path, bool includeDot, char** out) {
  return Path_ParseExtensionPtr(static_cast<const char*>(path), includeDot, const_cast<const char**>(out));
}

// ---------------------------------------------------------------------------------------------
// Path file-system operations
// ---------------------------------------------------------------------------------------------

// Creates the directory (with parentOfFile: the directory of the file the path names) with all
// missing parents. A directory that already exists, also one another thread made meanwhile,
// is success. err (may be null) receives the platform error (errno + 100000) or 0.
bool Path_CreateDirectory(const char* path, bool parentOfFile, PlatformErrorCode* err);

// Status record of the platform (followLinks: follow a final symbolic link).
bool Path_Stat(const char* path, bool followLinks, struct stat* record);
// Something exists at the path (a dangling link too).
bool Path_Exists(const char* path);
// Not following links: a link to a directory is not one.
bool Path_IsDirectory(const char* path);
// Following links.
bool Path_DirectoryExists(const char* path);
bool Path_IsSymLink(const char* path);
bool Path_ReadLink(const char* path, char* buffer, int32_t size);
// The end of a chain of at most 25 links; the final path need not exist.
bool Path_FollowLink(const char* path, char* out, int32_t size);
bool Path_GetFileSize(const char* path, uint64_t* size);
// Encoded times (seconds since 1970, UTC); 0 on failure.
bool Path_GetCreationTime(const char* path, double* time, PlatformErrorCode* err);
bool Path_GetModifiedTime(const char* path, double* time, PlatformErrorCode* err);
bool Path_GetMode(const char* path, int32_t* mode, PlatformErrorCode* err);
// Attribute bits of PlatformFileAttributes; logs a failure only when err is null.
bool Path_GetAttributes(const char* path, int32_t* flags, PlatformErrorCode* err);
// Compares the fields that tell a changed file (not the access time).
bool Path_HasChanged(const struct stat* record, const struct stat* other);
bool Path_ResetChanged(struct stat* record);

bool Path_SetModifiedTime(const char* path, double time, PlatformErrorCode* err);
bool Path_SetMode(const char* path, int32_t mode, PlatformErrorCode* err);
bool Path_SetGroup(const char* path, const char* name);
bool Path_SetAttributes(const char* path, int32_t flags, PlatformErrorCode* err);
// Makes a file writable by its owner before it is changed, replaced or erased.
bool Path_EnsureWritable(const char* path);
bool Path_CreateSymLink(const char* path, const char* target, bool isDirectory);

// Retrying operations: attempts is the number of tries (callers pass 1 or 4); a retry pauses
// 1000 ms and logs. err receives the error of the last failed try, 0 on success.
bool Path_EraseFile(const char* path, int32_t attempts, PlatformErrorCode* err);
// With eraseExisting an existing target is replaced in one step (never erased before the new
// file is in place); without it an existing target makes the move fail.
bool Path_MoveFile(const char* source, const char* target, bool eraseExisting, int32_t attempts,
                   PlatformErrorCode* err, void* user, PathProgressCallback progress);
bool Path_RenameFile(const char* source, const char* target, int32_t attempts, PlatformErrorCode* err);
// attempts below 1 aborts.
bool Path_CopyFile(const char* source, const char* target, bool failIfExists, int32_t attempts,
                   PlatformErrorCode* err, void* user, PathProgressCallback progress);
bool Path_MoveDirectory(const char* source, const char* target);

// ---------------------------------------------------------------------------------------------
// Directory trees and file comparison
// ---------------------------------------------------------------------------------------------

// A directory that cannot be listed (a missing one too) counts as empty.
bool Path_IsDirectoryEmpty(const char* path);
// Adds up the allocated size (blocks x 512) of every non-directory entry of the tree; directory
// must end with a separator. cancel (may be null) is read atomically after every entry and at the
// start of every directory: any value but 0 stops the count, which then gives false with the
// total so far.
bool Path_GetDirectorySize(const char* directory, volatile int32_t* cancel, uint64_t* total);
// Erases the tree, contents before their directory, each removal relative to its open directory:
// a symbolic link, the root included, is removed as a link and its target left alone. A missing
// path is success; err (may be null) receives the error of the last failure.
bool Path_EraseDirectory(const char* path, int32_t attempts, PlatformErrorCode* err);
// Copies the tree's files, directories and symbolic links (as links) with their modes and times;
// each directory gets its mode and times after its contents are in, so read-only directories copy
// whole. Without overwrite an existing target entry is left untouched; without subdirectories only
// the entries directly inside the source are copied. The copy never leaves the target tree: a
// symbolic link inside it where the source has a directory is replaced by a directory with
// overwrite, and that subtree left out without. A source that is no directory (a link to one
// too) and any entry that could not be copied make it false, with the platform's last error
// (errno) telling the last failure.
bool Path_CopyDirectory(const char* source, const char* target, bool overwrite, bool subdirectories);
// True when both files have the same size and the same bytes. A comparison cancelled through
// progress is never "equal": false with err = ECANCELED (+ 100000). Unequal files leave err 0;
// err (may be null) receives the error of a failed open or read.
bool Path_CompareFiles(const char* source, const char* target, PlatformErrorCode* err, void* user,
                       PathProgressCallback progress);

// ---------------------------------------------------------------------------------------------
// DirectoryList: one directory's entries, and walks of a directory tree
// ---------------------------------------------------------------------------------------------

constexpr ClassTag kDirectoryListTag = 0x146F58AE;

// Bits of the walk flags (0xF at creation).
enum DirectoryListWalkFlags : int32_t {
  kDirectoryListWalkFiles = 0x1,
  kDirectoryListWalkDirectories = 0x2,
};

// Walk orders: a directory is reported before its contents are walked (1, the default) or after.
enum DirectoryListWalkOrder : int32_t {
  kDirectoryListWalkDirectoryFirst = 1,
  kDirectoryListWalkContentsFirst = 2,
};

// Called with the walk's temporary list positioned on the entry, the depth (0 for entries of the
// root) and the entry's full path (directories with a trailing separator). A directory's false
// skips that directory; a file's false makes the walk false after the rest of its directory.
typedef bool (*DirectoryListWalkCallback)(void* list, void* user, int32_t depth, const char* path);
// The replaceable find functions, shaped as the platform's.
typedef bool (*DirectoryListFindFirstFunction)(const char* search, PlatformFindStruct* find, void** handle);
typedef bool (*DirectoryListFindNextFunction)(void* handle, PlatformFindStruct* find);
typedef bool (*DirectoryListFindCloseFunction)(void** handle);

// Caller memory for DirectoryList_Stack: at least DirectoryList_SizeOf() bytes, aligned to
// kDirectoryListStackAlign.
constexpr int32_t kDirectoryListStackSize = 4096;
constexpr int32_t kDirectoryListStackAlign = 16;

bool DirectoryList_Create(void** list);
bool DirectoryList_Delete(void** list);
void* DirectoryList_AddRef(void* list);
int32_t DirectoryList_Release(void** list);
// Lists have no instance id: the text is empty.
bool DirectoryList_GetInstanceId(void* list, char* buffer, int32_t size);
int32_t DirectoryList_SizeOf();
// A list in caller memory (no reference count); DirectoryList_Unstack ends it.
bool DirectoryList_Stack(void* memory);
bool DirectoryList_Unstack(void* list);

// Enumeration. Without withPattern a path ending with a separator lists that directory and a path
// without one lists its parent; with it the last component is a name pattern. The first entry is
// there right after a successful start.
bool DirectoryList_Start(void* list, bool withPattern, const char* path);
bool DirectoryList_GetNext(void* list);
bool DirectoryList_Stop(void* list);

// The current entry.
bool DirectoryList_GetName(void* list, char* buffer, int32_t size);
bool DirectoryList_GetSize(void* list, uint64_t* size);
bool DirectoryList_GetAllocatedSize(void* list, uint64_t* size);
bool DirectoryList_GetCreationTime(void* list, double* time);
bool DirectoryList_GetModifiedTime(void* list, double* time);
bool DirectoryList_IsDirectory(void* list);
bool DirectoryList_IsSymLink(void* list);
bool DirectoryList_IsSystem(void* list);
bool DirectoryList_IsReadOnly(void* list);
bool DirectoryList_IsHidden(void* list);
bool DirectoryList_IsDots(void* list);

// Settings.
bool DirectoryList_SetDirectory(void* list, const char* path);
bool DirectoryList_GetDirectory(void* list, char* buffer, int32_t size);
bool DirectoryList_SetMaxDepth(void* list, int32_t depth);
bool DirectoryList_SetWalkFlags(void* list, int32_t flags);
// Only the two walk orders are taken; any other value is refused and the order stays.
bool DirectoryList_SetWalkOrder(void* list, int32_t order);
bool DirectoryList_SetWalkCallback(void* list, void* user, DirectoryListWalkCallback callback);
bool DirectoryList_SetFindFirstFileCallback(void* list, void* user, DirectoryListFindFirstFunction function);
bool DirectoryList_SetFindNextFileCallback(void* list, void* user, DirectoryListFindNextFunction function);
bool DirectoryList_SetFindCloseCallback(void* list, void* user, DirectoryListFindCloseFunction function);

// Walks the tree under root (pattern: ';'-separated wildcards for file names, null for all). A
// directory is entered through its open parent and never through a symbolic link, the root
// included. A root that cannot be listed gives true with no callbacks.
bool DirectoryList_Walk(void* list, const char* root, const char* pattern);

CLASS_PRINT_DECLARE_FAMILY(DirectoryList);
bool DirectoryList_GetVerbose(void* list);

// ---------------------------------------------------------------------------------------------
// File and FileMap
// ---------------------------------------------------------------------------------------------

// Open mode bits. Read bits are FILE_READ | FILE_SHAREREAD, write bits FILE_WRITE | FILE_SHAREWRITE.
enum FileOpenMode : int32_t {
  FILE_READ = 0x1,
  FILE_WRITE = 0x2,            // a missing file is created
  FILE_TEXT = 0x4,             // accepted, no effect
  FILE_TRUNCATE = 0x8,         // an existing file is emptied after opening
  FILE_APPEND = 0x10,          // position at the end; with read access, no creation
  FILE_SHAREREAD = 0x20,       // counts as read access
  FILE_SHAREWRITE = 0x40,      // counts as write access, does not create
  FILE_QUIETMISSING = 0x80,    // a missing file is not logged
  FILE_NOBUFFER = 0x100,       // not supported by File (aborts)
};

constexpr ClassTag kFileTag = 0xD2D88D63;
constexpr ClassTag kFileMapTag = 0x19EF7243;
constexpr int32_t kFileDefaultRetries = 20;

// Life.
bool File_Create(void** file);
bool File_Delete(void** file);
void* File_AddRef(void* file);
int32_t File_Release(void** file);
bool File_GetInstanceId(void* file, char* buffer, int32_t size);

// Open and close. An existing file that cannot be opened is retried (File_SetRetries) with
// 1000 ms pauses; creating a file creates its missing parent directories (auto-create).
bool File_Open(void* file, const char* path, int32_t mode);
// Opens the File for reading on a duplicate of descriptor (the caller keeps its own), positioned
// at the start; the size is the file's at this call. path only names the file.
bool File_OpenDescriptor(void* file, int32_t descriptor, const char* path);
bool File_IsOpen(void* file);
bool File_Close(void* file);
bool File_Reset(void* file);

// Data: the Stream operations. File_Read gives false at the end of the file with error 0.
bool File_Read(void* file, void* buffer, int32_t count, int32_t* got);
bool File_Write(void* file, const void* data, int32_t count, int32_t* written);
bool File_Peek(void* file, void* buffer, int32_t count, int32_t* got);
bool File_Seek(void* file, int64_t offset, int32_t whence);
bool File_Tell(void* file, int64_t* position);
bool File_Length(void* file, int64_t* length);
bool File_Flush(void* file);
// Cuts the file at the current position / at offset.
bool File_Truncate(void* file);
bool File_TruncateAt(void* file, int64_t offset);

// Byte-range locks on [start, end): exclusive and non-waiting.
bool File_Lock(void* file, int64_t start, int64_t end);
bool File_Unlock(void* file, int64_t start, int64_t end);
bool File_EnableSparseMode(void* file);

// Times of the file's path as encoded time.
bool File_GetCreationTime(void* file, double* time);
bool File_GetModifiedTime(void* file, double* time);
bool File_SetCreationTime(void* file, double time);
bool File_SetModifiedTime(void* file, double time);

// Properties. The size is the one read at open; File_Length measures the open file.
bool File_GetFilesizeBytes(void* file, int64_t* size);
int32_t File_GetLastError(void* file);
bool File_GetStreamHandle(void* file, Stream** stream);
const char* File_GetPathPtr(void* file);
bool File_GetPath(void* file, char* buffer, int32_t size);
bool File_SetRetries(void* file, int32_t count);
bool File_GetRetries(void* file, int32_t* count);
bool File_SetAutoCreateDirectories(void* file, bool on);
bool File_GetAutoCreateDirectories(void* file, bool* on);
bool File_GetVerbose(void* file, bool* on);
CLASS_PRINT_DECLARE_FAMILY(File);

// The Stream operations of File.
extern const StreamVptr kGlobalFileVptr;

// File maps: a read-only view of a whole open File.
bool FileMap_Create(void** map);
bool FileMap_Delete(void** map);
void* FileMap_AddRef(void* map);
int32_t FileMap_Release(void** map);
bool FileMap_GetInstanceId(void* map, char* buffer, int32_t size);
bool FileMap_MapViewOfFile(void* map, void* file);
bool FileMap_UnmapViewOfFile(void* map);
bool FileMap_IsViewMapped(void* map);
// A mapped view gives its address and size and adds a reference to the map, which
// FileMap_ReleasePointer drops.
bool FileMap_GetPointer(void* map, void** address, uint64_t* size);
bool FileMap_ReleasePointer(void* map, void** address);
