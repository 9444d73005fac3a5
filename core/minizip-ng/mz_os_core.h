// The zip library's platform interface on the core: file and directory operations on Path, the
// platform's directory search, name conversion, random bytes and the path helpers the library uses.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <ctime>

#include "core/minizip-ng/mz.h"

// Entry names as UTF-8: names flagged UTF-8 (65001) are copied unchanged, code page 437 names are
// converted from CP437; any other encoding gives null. Free with mz_os_utf8_string_delete.
uint8_t* mz_os_utf8_string_create(const char* string, int32_t encoding);
void mz_os_utf8_string_delete(uint8_t** string);

// Fills buffer with size random bytes from the system; returns the count (0 when none could be
// had), so salts and encryption headers are never left empty or predictable.
int32_t mz_os_rand(uint8_t* buffer, int32_t size);

int32_t mz_os_rename(const char* source_path, const char* target_path);
// A missing file counts as erased.
int32_t mz_os_unlink(const char* path);
int32_t mz_os_delete(const char* path);
int32_t mz_os_file_exists(const char* path);
// 0 when the file is missing.
int64_t mz_os_get_file_size(const char* path);
// Seconds since 1970 (UTC) in both directions, so a date read and written back stays the same.
int32_t mz_os_get_file_date(const char* path, time_t* modified_date, time_t* accessed_date, time_t* creation_date);
int32_t mz_os_set_file_date(const char* path, time_t modified_date, time_t accessed_date, time_t creation_date);
// POSIX mode bits, derived from the core's attribute flags.
int32_t mz_os_get_file_attribs(const char* path, uint32_t* attributes);
int32_t mz_os_set_file_attribs(const char* path, uint32_t attributes);
// Creates the directory with all missing parents.
int32_t mz_os_make_dir(const char* path);
int32_t mz_dir_make(const char* path);

// Directory listing through the platform's file search; the entries include "." and "..".
void* mz_os_open_dir(const char* path);
struct dirent* mz_os_read_dir(void* dir);
int32_t mz_os_close_dir(void* dir);

int32_t mz_os_is_dir(const char* path);
int32_t mz_os_is_symlink(const char* path);
int32_t mz_os_make_symlink(const char* path, const char* target_path);
int32_t mz_os_read_symlink(const char* path, char* target_path, int32_t max_target_path);
// Monotonic milliseconds.
uint64_t mz_os_ms_time(void);

// Path helpers: resolve ('~' expanded, normalised by the core's rules) and the file-name parts.
int32_t mz_path_resolve(const char* path, char* output, int32_t max_output);
int32_t mz_path_remove_filename(char* path);
int32_t mz_path_remove_extension(char* path);
int32_t mz_path_get_filename(const char* path, const char** filename);
// Text-only helpers with the library's own behaviour.
int32_t mz_path_combine(char* path, const char* join, int32_t max_path);
int32_t mz_path_append_slash(char* path, int32_t max_path, char slash);
int32_t mz_path_remove_slash(char* path);
int32_t mz_path_has_slash(const char* path);
int32_t mz_path_convert_slashes(char* path, char slash);
// '*' matches any run of characters; '/' and '\' match each other.
int32_t mz_path_compare_wc(const char* path, const char* wildcard, uint8_t ignore_case);

// The library's attribute and time conversions the glue relies on.
int32_t mz_zip_attrib_posix_to_win32(uint32_t posix_attrib, uint32_t* win32_attrib);
int32_t mz_zip_attrib_win32_to_posix(uint32_t win32_attrib, uint32_t* posix_attrib);
// UTC calendar fields, matching the platform layer's file times.
int32_t mz_zip_time_t_to_tm(time_t unix_time, struct tm* ptm);
