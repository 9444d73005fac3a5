// The zip library's platform layer on the core: Path operations, the platform's file search and
// File-level conventions, so archive work sees '~' expansion, normalised paths and the core's logs.
#include "core/minizip-ng/mz_os_core.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/time.h"

namespace {

// Unicode code points of the CP437 bytes 0x80-0xFF (the bytes below are ASCII).
constexpr char32_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Windows attribute bits the library converts from and to.
constexpr uint32_t kWin32ReadOnly = 0x01;
// Only these four Windows bits are produced or tested by the attribute conversions below: 0x10
// marks a folder, 0x400 a link, and 0x80 a file that carries no other bit.
constexpr uint32_t kWin32Directory = 0x10;
constexpr uint32_t kWin32Normal = 0x80;
constexpr uint32_t kWin32ReparsePoint = 0x400;

// The POSIX file type is the field under 0170000, and it is compared as a whole value, because a
// single bit test would mistake a link (0120000) for a regular file (0100000).
constexpr uint32_t kPosixTypeMask = 0170000;
constexpr uint32_t kPosixLink = 0120000;
constexpr uint32_t kPosixDirectory = 0040000;
constexpr uint32_t kPosixRegular = 0100000;

// The directory handle: the platform search, the record of the entry found last, and the entry
// handed to the library (only its name is filled).
struct MzDirectory {
  // Search handle from Platform_FindFirstFile; mz_os_close_dir closes it before freeing the
  // record.
  void* find;
  PlatformFindStruct found;
  struct dirent entry;
  // Set by mz_os_open_dir because the first match already sits in found, so the first read hands
  // that match out instead of searching on.
  bool firstPending;
  // Stays set once the search runs dry, so later reads return null without calling the platform
  // again.
  bool end;
};

// Both slashes count, so names built on either platform are split and compared alike.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Returns a heap copy made by String_CreateCopy, which the caller owns and releases through
// mz_os_utf8_string_delete.
uint8_t* CopyOut(const std::string& text) {
  char* copy = nullptr;
  String_CreateCopy(text.c_str(), &copy);
  return reinterpret_cast<uint8_t*>(copy);
}

// Each byte below 0x80 maps to itself. A higher byte indexes the table at byte minus 0x80, and
// that code point is encoded as UTF-8. For example, "A" stays one byte, while byte 0x80 reads
// table slot 0. Conversion stops at the first NUL.
std::string Cp437ToUtf8(const char* text) {
  std::string out;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != 0; ++byte) {
    char32_t codePoint = *byte < 0x80 ? *byte : kCodePage437High[*byte - 0x80];
    char encoded[8];
    int32_t count = 0;
    CharUtf64_CopyToUtf8(codePoint, encoded, sizeof(encoded), &count);
    out.append(encoded, static_cast<size_t>(count));
  }
  return out;
}

// Gives the core's encoded time for a tm, or 0 when the conversion does not fill it.
double ToEncoded(const struct tm& time) {
  double encoded = 0;
  Time_ConvertTmToEncoded(&time, &encoded);
  return encoded;
}

}  // namespace

// ---- Names and random bytes -----------------------------------------------------------------

uint8_t* mz_os_utf8_string_create(const char* string, int32_t encoding) {
  // A null string gives null before the encoding is looked at.
  if (string == nullptr) return nullptr;
  switch (encoding) {
    case MZ_ENCODING_UTF8:
      return CopyOut(string);
    case MZ_ENCODING_CODEPAGE_437:
      return CopyOut(Cp437ToUtf8(string));
    default:
      return nullptr;
  }
}

void mz_os_utf8_string_delete(uint8_t** string) {
  if (string == nullptr) return;
  char* text = reinterpret_cast<char*>(*string);
  StringAnsi_DeleteUtf8(&text);
  *string = nullptr;
}

int32_t mz_os_rand(uint8_t* buffer, int32_t size) {
  // A null buffer or a size of zero or less asks for nothing and reports 0 bytes.
  if (buffer == nullptr || size <= 0) return 0;
  int32_t filled = 0;
  // getrandom may return fewer bytes than asked, so it is called again for the rest. An
  // interrupted call is retried. An error or an empty answer ends the loop, and the count so far
  // is returned, which may be below size.
  while (filled < size) {
    ssize_t got = getrandom(buffer + filled, static_cast<size_t>(size - filled), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<int32_t>(got);
  }
  return filled;
}

// ---- Files ----------------------------------------------------------------------------------

int32_t mz_os_rename(const char* source_path, const char* target_path) {
  if (source_path == nullptr || target_path == nullptr) return MZ_PARAM_ERROR;
  // Any failure of the core's move becomes MZ_INTERNAL_ERROR; no platform code is passed back.
  return Path_MoveFile(source_path, target_path, true, 1, nullptr, nullptr, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_unlink(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_EraseFile(path, 1, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

// Alias of mz_os_unlink, so either entry point erases a file the same way.
int32_t mz_os_delete(const char* path) { return mz_os_unlink(path); }

int32_t mz_os_file_exists(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_Exists(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int64_t mz_os_get_file_size(const char* path) {
  uint64_t size = 0;
  // A null path and a failed size query both give 0, the same answer as an empty file.
  if (path == nullptr || !Path_GetFileSize(path, &size)) return 0;
  return static_cast<int64_t>(size);
}

int32_t mz_os_get_file_date(const char* path, time_t* modified_date, time_t* accessed_date, time_t* creation_date) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  // The path is resolved first, so '~' and the core's normalisation apply before the platform sees
  // it.
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  struct tm creation = {};
  struct tm access = {};
  struct tm modification = {};
  // All three times come from one platform call, and if it fails no output is written. Each
  // requested time is then converted through the core's encoded-time form and cast to time_t. A
  // null pointer skips that time.
  if (!Platform_GetFileTime(resolved, nullptr, nullptr, &creation, &access, &modification)) return MZ_INTERNAL_ERROR;
  if (modified_date != nullptr) *modified_date = static_cast<time_t>(ToEncoded(modification));
  if (accessed_date != nullptr) *accessed_date = static_cast<time_t>(ToEncoded(access));
  if (creation_date != nullptr) *creation_date = static_cast<time_t>(ToEncoded(creation));
  return MZ_OK;
}

int32_t mz_os_set_file_date(const char* path, time_t modified_date, time_t accessed_date, time_t creation_date) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  struct tm creation = {};
  struct tm access = {};
  struct tm modification = {};
  // Each time_t becomes UTC calendar fields via gmtime_r; a time it cannot convert leaves its tm
  // zeroed.
  mz_zip_time_t_to_tm(creation_date, &creation);
  mz_zip_time_t_to_tm(accessed_date, &access);
  mz_zip_time_t_to_tm(modified_date, &modification);
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  return Platform_SetFileTime(resolved, nullptr, nullptr, &creation, &access, &modification) ? MZ_OK
                                                                                             : MZ_INTERNAL_ERROR;
}

int32_t mz_os_get_file_attribs(const char* path, uint32_t* attributes) {
  if (path == nullptr || attributes == nullptr) return MZ_PARAM_ERROR;
  int32_t flags = 0;
  PlatformErrorCode error = 0;
  // The core's flags are read as Windows-style bits and translated, so the caller receives POSIX
  // mode bits.
  if (!Path_GetAttributes(path, &flags, &error)) return MZ_INTERNAL_ERROR;
  return mz_zip_attrib_win32_to_posix(static_cast<uint32_t>(flags), attributes);
}

int32_t mz_os_set_file_attribs(const char* path, uint32_t attributes) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  uint32_t flags = 0;
  // Only the read-only bit and the file type survive this conversion, so setting attributes can
  // change write permission but not individual rwx bits.
  mz_zip_attrib_posix_to_win32(attributes, &flags);
  return Path_SetAttributes(path, static_cast<int32_t>(flags), nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_make_dir(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_CreateDirectory(path, false, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_dir_make(const char* path) { return mz_os_make_dir(path); }

// ---- Directories ----------------------------------------------------------------------------

void* mz_os_open_dir(const char* path) {
  if (path == nullptr) return nullptr;
  char pattern[kPathMaxSize];
  // The search pattern is the folder path, slashes fixed by Path_FixSlash, with '*' appended so
  // every name in it is listed. Each copy is bounded by kPathMaxSize.
  String_CopyLength(pattern, path, sizeof(pattern));
  Path_FixSlash(pattern, sizeof(pattern), true);
  String_CatLength(pattern, "*", sizeof(pattern));
  PlatformFindStruct found = {};
  void* find = nullptr;
  if (!Platform_FindFirstFile(pattern, &found, &find)) return nullptr;
  // The record is allocated only after the first search succeeds, so a failed open allocates
  // nothing. Zeroed memory makes end start false and leaves no stale name in entry.
  MzDirectory* dir = static_cast<MzDirectory*>(Memory_AllocZero(static_cast<int32_t>(sizeof(MzDirectory))));
  dir->find = find;
  dir->found = found;
  dir->firstPending = true;
  return dir;
}

struct dirent* mz_os_read_dir(void* dir) {
  MzDirectory* self = static_cast<MzDirectory*>(dir);
  if (self == nullptr || self->end) return nullptr;
  if (self->firstPending) {
    self->firstPending = false;
  } else if (!Platform_FindNextFile(self->find, &self->found)) {
    self->end = true;
    return nullptr;
  }
  // Only d_name is filled, cut to fit its array; every other dirent field stays zero. The pointer
  // returned is into the record, so the next read overwrites it and close frees it.
  String_CopyLength(self->entry.d_name, self->found.Name, sizeof(self->entry.d_name));
  return &self->entry;
}

int32_t mz_os_close_dir(void* dir) {
  MzDirectory* self = static_cast<MzDirectory*>(dir);
  if (self == nullptr) return MZ_PARAM_ERROR;
  Platform_FindClose(&self->find);
  // Freed with the same size it was allocated with, as Memory_Free takes it.
  Memory_Free(self, static_cast<int32_t>(sizeof(MzDirectory)));
  return MZ_OK;
}

int32_t mz_os_is_dir(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_IsDirectory(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_os_is_symlink(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_IsSymLink(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_os_make_symlink(const char* path, const char* target_path) {
  if (path == nullptr || target_path == nullptr) return MZ_PARAM_ERROR;
  // The link is made as a folder link when the target currently names a folder.
  return Path_CreateSymLink(path, target_path, Path_IsDirectory(target_path)) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_read_symlink(const char* path, char* target_path, int32_t max_target_path) {
  // max_target_path must be positive; Path_ReadLink gets it to bound the copy.
  if (path == nullptr || target_path == nullptr || max_target_path <= 0) return MZ_PARAM_ERROR;
  return Path_ReadLink(path, target_path, max_target_path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

uint64_t mz_os_ms_time(void) { return Time_GetCycleCount(); }

// ---- Paths ----------------------------------------------------------------------------------

int32_t mz_path_resolve(const char* path, char* output, int32_t max_output) {
  if (path == nullptr || output == nullptr || max_output <= 0) return MZ_PARAM_ERROR;
  Path_Resolve(path, output, max_output);
  return MZ_OK;
}

int32_t mz_path_remove_filename(char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_RemoveFilename(path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_path_remove_extension(char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  return Path_RemoveExtension(path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_path_get_filename(const char* path, const char** filename) {
  if (path == nullptr || filename == nullptr) return MZ_PARAM_ERROR;
  return Path_ParseFilenamePtr(path, filename) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_path_combine(char* path, const char* join, int32_t max_path) {
  if (path == nullptr || join == nullptr || max_path <= 0) return MZ_PARAM_ERROR;
  // An empty path takes join as it is, with no slash added. Otherwise one '/' is added only when
  // path lacks a trailing separator: "a" plus "b" gives "a/b", and "a/" plus "b" also gives "a/b".
  if (path[0] == 0) {
    String_CopyLength(path, join, max_path);
    return MZ_OK;
  }
  mz_path_append_slash(path, max_path, '/');
  String_CatLength(path, join, max_path);
  return MZ_OK;
}

int32_t mz_path_append_slash(char* path, int32_t max_path, char slash) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  size_t length = strlen(path);
  // Room for a slash and the terminator is checked even when no slash is needed. With max_path 10,
  // a 7-character path passes (7+2 < 10), but an 8-character one returns MZ_BUF_ERROR.
  if (static_cast<int64_t>(length) + 2 >= max_path) return MZ_BUF_ERROR;
  if (length == 0 || !IsSeparator(path[length - 1])) {
    path[length] = slash;
    path[length + 1] = 0;
  }
  return MZ_OK;
}

int32_t mz_path_remove_slash(char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  // All trailing separators go, so "a//" becomes "a", and a path of only slashes becomes empty.
  size_t length = strlen(path);
  while (length > 0 && IsSeparator(path[length - 1])) path[--length] = 0;
  return MZ_OK;
}

int32_t mz_path_has_slash(const char* path) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  size_t length = strlen(path);
  // Returns MZ_OK when the last character is a separator, and also for an empty path; otherwise
  // MZ_EXIST_ERROR.
  return length > 0 && !IsSeparator(path[length - 1]) ? MZ_EXIST_ERROR : MZ_OK;
}

int32_t mz_path_convert_slashes(char* path, char slash) {
  if (path == nullptr) return MZ_PARAM_ERROR;
  // Every separator of either kind is replaced in place by the given slash.
  for (char* cursor = path; *cursor != 0; ++cursor)
    if (IsSeparator(*cursor)) *cursor = slash;
  return MZ_OK;
}

int32_t mz_path_compare_wc(const char* path, const char* wildcard, uint8_t ignore_case) {
  if (path == nullptr || wildcard == nullptr) return MZ_PARAM_ERROR;
  for (; *path != 0; ++path, ++wildcard) {
    if (*wildcard == '*') {
      if (wildcard[1] == 0) return MZ_OK;
      for (; *path != 0; ++path)
        if (mz_path_compare_wc(path, wildcard + 1, ignore_case) == MZ_OK) return MZ_OK;
      return MZ_EXIST_ERROR;
    }
    // A '/' in the path matches a '\' in the wildcard, and the reverse.
    if (IsSeparator(*path) && IsSeparator(*wildcard)) continue;
    unsigned char left = static_cast<unsigned char>(*path);
    unsigned char right = static_cast<unsigned char>(*wildcard);
    // Bytes are compared as unsigned char, so tolower sees valid values for bytes above 0x7F.
    if (ignore_case != 0 ? tolower(left) != tolower(right) : left != right) return MZ_EXIST_ERROR;
  }
  // Once the path is used up, a remaining wildcard that is empty or starts with '*' counts as a
  // match, so "ab" matches both "ab" and "ab*".
  return *wildcard != 0 && *wildcard != '*' ? MZ_EXIST_ERROR : MZ_OK;
}

// ---- Attribute and time conversions ---------------------------------------------------------

int32_t mz_zip_attrib_posix_to_win32(uint32_t posix_attrib, uint32_t* win32_attrib) {
  if (win32_attrib == nullptr) return MZ_PARAM_ERROR;
  *win32_attrib = 0;
  // Read-only: someone may read it and nobody may write or run it.
  if ((posix_attrib & 0333) == 0 && (posix_attrib & 0444) != 0) *win32_attrib |= kWin32ReadOnly;
  // Link takes the reparse-point bit, folder takes the directory bit, and any other type becomes a
  // normal file. Example: 0100444 has some read bit and no write or execute bit, so it gives 0x01
  // | 0x80 = 0x81.
  if ((posix_attrib & kPosixTypeMask) == kPosixLink) {
    *win32_attrib |= kWin32ReparsePoint;
  } else if ((posix_attrib & kPosixTypeMask) == kPosixDirectory) {
    *win32_attrib |= kWin32Directory;
  } else {
    *win32_attrib |= kWin32Normal;
  }
  return MZ_OK;
}

int32_t mz_zip_attrib_win32_to_posix(uint32_t win32_attrib, uint32_t* posix_attrib) {
  if (posix_attrib == nullptr) return MZ_PARAM_ERROR;
  *posix_attrib = 0444;
  // Read bits are always set, write bits unless the entry is read-only, and only folders gain
  // execute bits. Example: 0x10 gives 0444 | 0222 | 040000 | 0111 = 040777, and 0x01 gives
  // 0100444.
  if ((win32_attrib & kWin32ReadOnly) == 0) *posix_attrib |= 0222;
  if ((win32_attrib & kWin32ReparsePoint) != 0) {
    *posix_attrib |= kPosixLink;
  } else if ((win32_attrib & kWin32Directory) != 0) {
    *posix_attrib |= kPosixDirectory | 0111;
  } else {
    *posix_attrib |= kPosixRegular;
  }
  return MZ_OK;
}

int32_t mz_zip_time_t_to_tm(time_t unix_time, struct tm* ptm) {
  if (ptm == nullptr) return MZ_PARAM_ERROR;
  // gmtime_r gives UTC fields; when it fails, the tm is cleared so the caller never reads leftover
  // values.
  if (gmtime_r(&unix_time, ptm) == nullptr) {
    memset(ptm, 0, sizeof(*ptm));
    return MZ_INTERNAL_ERROR;
  }
  return MZ_OK;
}
