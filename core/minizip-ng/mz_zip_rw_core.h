// Reading and writing zip archives with libzip through the core's glue: the archive itself and
// every file added are opened as OS streams (core File objects) and listed with mz_os_*; extracted
// entries are written below a folder descriptor, never through a link; entry names reach callers
// as UTF-8 by mz_os_utf8_string_create.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>

#include "core/minizip-ng/mz.h"

// A libzip source over the file at path, read through the OS stream. With writable, libzip may
// also replace the file: the new archive is written to a temporary file beside it (through the OS
// stream as well) and renamed over it on commit. A missing file stats as ENOENT, so
// ZIP_CREATE starts a new archive.
zip_source_t* mz_zip_source_os_create(const char* path, bool writable, zip_error_t* error);

// What the reader knows of the current entry.
struct mz_zip_file {
  uint16_t flag;  // MZ_ZIP_FLAG_UTF8 when a non-ASCII name was stored as UTF-8
  uint16_t compression_method;
  time_t modified_date;
  uint32_t crc;
  int64_t compressed_size;
  int64_t uncompressed_size;
  uint8_t host_system;   // the "made by" system (3 = UNIX)
  uint32_t external_fa;  // external attributes; for UNIX hosts the mode sits in the high 16 bits
  const char* filename;  // UTF-8, valid until the next move or close
};

void* mz_zip_reader_create(void);
void mz_zip_reader_delete(void** handle);
// MZ_OPEN_ERROR when the file cannot be opened (the OS stream's error is kept), MZ_FORMAT_ERROR
// when it is no archive.
int32_t mz_zip_reader_open_file(void* handle, const char* path);
// Opens the archive held in len bytes at buf. With copy the reader keeps a copy of its own;
// without, buf must stay unchanged until the reader closes. MZ_FORMAT_ERROR when it is no archive.
int32_t mz_zip_reader_open_buffer(void* handle, uint8_t* buf, int32_t len, uint8_t copy);
int32_t mz_zip_reader_close(void* handle);
// The platform error (errno + 100000) of the last failed open.
int32_t mz_zip_reader_get_stream_error(void* handle);
// MZ_END_OF_LIST after the last entry.
int32_t mz_zip_reader_goto_first_entry(void* handle);
int32_t mz_zip_reader_goto_next_entry(void* handle);
// Makes the first entry stored under filename the current one (with ignore_case, ASCII letters
// compared without case; names are compared as given, so '/' and a backslash differ); MZ_END_OF_LIST
// when there is none.
int32_t mz_zip_reader_locate_entry(void* handle, const char* filename, uint8_t ignore_case);
// With raw set, entries opened afterwards read as their stored bytes (compressed data as it is in
// the archive); without, as their contents.
void mz_zip_reader_set_raw(void* handle, uint8_t raw);
int32_t mz_zip_reader_get_raw(void* handle, uint8_t* raw);
// Opens the current entry for reading (an enciphered entry is refused, MZ_PARAM_ERROR); moving to
// another entry or closing the archive closes it.
int32_t mz_zip_reader_entry_open(void* handle);
int32_t mz_zip_reader_entry_is_open(void* handle);
// Bytes read (up to len), 0 at the entry's end, MZ_CRC_ERROR when the contents fail their CRC-32,
// else another negative code.
int32_t mz_zip_reader_entry_read(void* handle, void* buf, int32_t len);
int32_t mz_zip_reader_entry_close(void* handle);
int32_t mz_zip_reader_entry_get_info(void* handle, mz_zip_file** info);
int32_t mz_zip_reader_entry_is_dir(void* handle);
int32_t mz_zip_reader_entry_is_symlink(void* handle);
// Writes the current entry to path, chosen by the caller. A link entry becomes a link only when
// its target stays beside it (relative, never climbing above the link's folder).
int32_t mz_zip_reader_entry_save_file(void* handle, const char* path);
// Extracts every entry (every one the pattern lets through) under destination_dir; MZ_END_OF_LIST
// when there is none. This is where archive names are checked. Before anything is written, a name
// that is absolute, carries a drive letter or has a ".." segment ('\' counted as a separator), a
// link whose target is absolute, climbs above the destination or has ".." after a named segment,
// or an entry lying below a link of the archive refuses the whole archive. While extracting,
// folders are opened without following links, so an entry is never written through a link (one
// found in the way stops the extraction), and a link that would lead out of the destination
// through a link already there is removed again. These refusals give MZ_PARAM_ERROR and log the
// entry. Every file is written under a temporary name in its folder and renamed once whole and
// verified (CRC-32, password), so a failed entry never leaves a file under its name.
// Other results: MZ_CRC_ERROR, MZ_PASSWORD_ERROR (missing or wrong password), MZ_READ_ERROR,
// MZ_WRITE_ERROR, or whatever the progress callback answered to stop.
int32_t mz_zip_reader_save_all(void* handle, const char* destination_dir);

// Only entries whose UTF-8 name matches the pattern ('*' any run of characters, '/' and '\'
// alike) are visited by goto_first_entry, goto_next_entry, locate_entry and save_all. Null
// removes it.
void mz_zip_reader_set_pattern(void* handle, const char* pattern, uint8_t ignore_case);
// The password of enciphered entries saved by save_all and save_file (null: none).
void mz_zip_reader_set_password(void* handle, const char* password);
// The encoding of names stored without the UTF-8 flag: MZ_ENCODING_UTF8 takes them as UTF-8;
// otherwise (and by default) they are code page 437.
void mz_zip_reader_set_encoding(void* handle, int32_t encoding);

// Called on the saving thread while an entry's file is written: after each piece with the bytes
// written so far (below the entry's size), and once more when the entry stands whole under its
// name. Any answer but MZ_OK stops the extraction with that answer; the entry's temporary file
// is removed.
typedef int32_t (*mz_zip_reader_progress_cb)(void* handle, void* userdata, mz_zip_file* file_info, int64_t position);
// Called by save_all before each entry is written, with its output path.
typedef int32_t (*mz_zip_reader_entry_cb)(void* handle, void* userdata, mz_zip_file* file_info, const char* path);
void mz_zip_reader_set_progress_cb(void* handle, void* userdata, mz_zip_reader_progress_cb cb);
void mz_zip_reader_set_entry_cb(void* handle, void* userdata, mz_zip_reader_entry_cb cb);

// The open archive, and the compressed stream of the entry being saved: its
// MZ_STREAM_PROP_TOTAL_IN is the count of archive bytes read for the entry so far (at most its
// compressed size; MZ_PARAM_ERROR for an archive in memory or when no entry is being read).
int32_t mz_zip_reader_get_zip_handle(void* handle, void** zip_handle);
int32_t mz_zip_entry_get_compress_stream(void* zip_handle, void** stream);
int32_t mz_stream_get_prop_int64(void* stream, int32_t prop, int64_t* value);

void* mz_zip_writer_create(void);
void mz_zip_writer_delete(void** handle);
// Without append an existing archive is replaced when the writer closes.
int32_t mz_zip_writer_open_file(void* handle, const char* path, int64_t disk_size, uint8_t append);
// Adds the file (or link) at path under filename_in_zip, with its date and attributes.
int32_t mz_zip_writer_add_file(void* handle, const char* path, const char* filename_in_zip);
// Adds path (a file, or a folder with its content when recursive) under its name relative to
// root_path; without root_path under its own file name.
int32_t mz_zip_writer_add_path(void* handle, const char* path, const char* root_path, uint8_t recursive);
// Writes the archive; MZ_WRITE_ERROR when libzip could not.
int32_t mz_zip_writer_close(void* handle);
