// The Path family: path texts (resolving '~', normalising separators and dot segments, taking a
// path apart, comparing, file URLs, the path macros) and operations on the file or directory a path names.
#pragma once

#include <cstdint>

#include "core/linux/platform.h"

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
