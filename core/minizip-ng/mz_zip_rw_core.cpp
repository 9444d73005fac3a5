// Archive reader and writer on libzip, with the archive reached through a libzip source built on
// the OS stream. Added files are opened, listed and dated through the glue's mz_os_* functions;
// extracted entries are written relative to folder descriptors (openat, renameat), so no name of
// the archive and no link on the way can place a byte outside the destination.
#include "core/minizip-ng/mz_zip_rw_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/minizip-ng/mz_os_core.h"
#include "core/minizip-ng/mz_strm_os_core.h"
#include "core/scoped-generic.h"
#include "core/str.h"
#include "core/unittest.h"

namespace {

// Size of each piece CopyEntry asks zip_fread for; one buffer of this size is allocated per entry
// copied.
constexpr size_t kCopyBufferSize = 64 * 1024;
// Six random bytes, printed as twelve hex digits in temporary names.
constexpr int32_t kTemporarySuffixBytes = 6;

// ---- The libzip source over the OS stream ----------------------------------------------------

struct OsSource {
  // Path of the archive file; Stat, REMOVE and the commit rename use it by name.
  std::string path;
  // Answers libzip's SUPPORTS query: a writable source takes the write commands, any other is
  // read-only and seekable.
  bool writable = false;
  // Stream libzip reads through; it may arrive already open from mz_zip_reader_open_file.
  void* readStream = nullptr;
  // Stream to temporaryPath from BEGIN_WRITE until commit or rollback; null otherwise.
  void* writeStream = nullptr;
  // Set by BeginWrite and cleared once committed or rolled back, so FREE removes only an
  // unfinished file.
  std::string temporaryPath;
  int64_t bytesRead = 0;  // from the file since the source was made
  // Error libzip fetches with ZIP_SOURCE_ERROR; every failing command sets it.
  zip_error_t error;
};

void SetStreamError(OsSource* source, int libzipError, void* stream) {
  int32_t platformError = stream != nullptr ? mz_stream_os_error(stream) : 0;
  // The OS stream reports errno plus kPlatformErrnoBase. Only such values are turned back into
  // errno for libzip; any other value gives 0.
  zip_error_set(&source->error, libzipError, platformError > kPlatformErrnoBase ? platformError - kPlatformErrnoBase : 0);
}

void CloseStream(void** stream) {
  // Calling again does nothing, since mz_stream_os_delete clears the pointer.
  if (*stream == nullptr) return;
  mz_stream_os_close(*stream);
  mz_stream_os_delete(stream);
}

int32_t OpenStream(void** stream, const char* path, int32_t mode) {
  // Any earlier stream in the slot is closed first, so the slot never leaks one.
  CloseStream(stream);
  *stream = mz_stream_os_create();
  if (*stream == nullptr) return MZ_INTERNAL_ERROR;
  return mz_stream_os_open(*stream, path, mode);
}

zip_int64_t Seek(OsSource* source, void* stream, void* data, zip_uint64_t length) {
  zip_source_args_seek_t* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &source->error);
  if (seek == nullptr) return -1;
  // whence from libzip is handed on unchanged as the MZ_SEEK origin (0, 1 or 2). A missing stream
  // fails as a seek error.
  if (stream == nullptr || mz_stream_os_seek(stream, seek->offset, seek->whence) != MZ_OK) {
    SetStreamError(source, ZIP_ER_SEEK, stream);
    return -1;
  }
  return 0;
}

zip_int64_t Tell(OsSource* source, void* stream) {
  // A missing stream is reported the same as a failed tell.
  int64_t position = stream != nullptr ? mz_stream_os_tell(stream) : MZ_TELL_ERROR;
  if (position < 0) {
    SetStreamError(source, ZIP_ER_TELL, stream);
    return -1;
  }
  return position;
}

zip_int64_t Stat(OsSource* source, void* data, zip_uint64_t length) {
  zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
  if (stat == nullptr) return -1;
  // Size and date are read by path from the file itself, not from the open stream; a missing file
  // reports ENOENT.
  if (mz_os_file_exists(source->path.c_str()) != MZ_OK) {
    zip_error_set(&source->error, ZIP_ER_READ, ENOENT);
    return -1;
  }
  zip_stat_init(stat);
  // The size is taken by path, so it is the file's length at the time of the query.
  stat->size = static_cast<zip_uint64_t>(mz_os_get_file_size(source->path.c_str()));
  stat->valid |= ZIP_STAT_SIZE;
  time_t modified = 0;
  // The modification time is flagged valid only when the date could be read.
  if (mz_os_get_file_date(source->path.c_str(), &modified, nullptr, nullptr) == MZ_OK) {
    stat->mtime = modified;
    stat->valid |= ZIP_STAT_MTIME;
  }
  // libzip expects the size of the filled record as the answer.
  return sizeof(*stat);
}

// A name beside the archive for the new one; random so two writers never share it.
std::string TemporaryPath(const std::string& path) {
  // The name sits beside the archive; for example, "a.zip" becomes "a.zip." followed by twelve hex
  // digits and ".part".
  uint8_t random[kTemporarySuffixBytes] = {};
  mz_os_rand(random, sizeof(random));
  char hex[2 * kTemporarySuffixBytes + 1];
  String_ConvertToHex(random, sizeof(random), true, hex, sizeof(hex));
  return path + "." + hex + ".part";
}

zip_int64_t BeginWrite(OsSource* source) {
  source->temporaryPath = TemporaryPath(source->path);
  // WRITE|CREATE opens with truncation, so a leftover file of that name would be emptied rather
  // than appended to.
  if (OpenStream(&source->writeStream, source->temporaryPath.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE) !=
      MZ_OK) {
    SetStreamError(source, ZIP_ER_TMPOPEN, source->writeStream);
    CloseStream(&source->writeStream);
    return -1;
  }
  return 0;
}

zip_int64_t CommitWrite(OsSource* source) {
  // Both streams are closed before the rename, so no handle stays on the old or the new archive. A
  // later OPEN reopens the archive under its name.
  CloseStream(&source->writeStream);
  CloseStream(&source->readStream);
  // When the rename fails, the new archive is removed and the old one is left as it was.
  if (mz_os_rename(source->temporaryPath.c_str(), source->path.c_str()) != MZ_OK) {
    zip_error_set(&source->error, ZIP_ER_RENAME, 0);
    mz_os_unlink(source->temporaryPath.c_str());
    return -1;
  }
  source->temporaryPath.clear();
  return 0;
}

zip_int64_t RollbackWrite(OsSource* source) {
  CloseStream(&source->writeStream);
  // The half-written file is removed only if a write began. FREE also calls this, so an
  // uncommitted archive leaves no temporary behind.
  if (!source->temporaryPath.empty()) mz_os_unlink(source->temporaryPath.c_str());
  source->temporaryPath.clear();
  return 0;
}

zip_int64_t ReadInto(OsSource* source, void* data, zip_uint64_t length) {
  // The OS stream takes an int32_t size, so a larger request is cut to INT32_MAX and libzip sees a
  // short read.
  int32_t asked = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  int32_t got = source->readStream != nullptr ? mz_stream_os_read(source->readStream, data, asked) : MZ_OPEN_ERROR;
  if (got < 0) {
    SetStreamError(source, ZIP_ER_READ, source->readStream);
    return -1;
  }
  // The running count lets the compress stream report how far into an entry the archive has been
  // read.
  source->bytesRead += got;
  return got;
}

zip_int64_t WriteFrom(OsSource* source, const void* data, zip_uint64_t length) {
  int32_t asked = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  int32_t written = source->writeStream != nullptr ? mz_stream_os_write(source->writeStream, data, asked)
                                                   : MZ_OPEN_ERROR;
  if (written < 0) {
    SetStreamError(source, ZIP_ER_WRITE, source->writeStream);
    return -1;
  }
  return written;
}

zip_int64_t OsSourceCallback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  OsSource* source = static_cast<OsSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // A stream already open, such as the one mz_zip_reader_open_file hands over, is rewound and
      // reused instead of reopened.
      if (source->readStream != nullptr && mz_stream_os_is_open(source->readStream) == MZ_OK)
        return mz_stream_os_seek(source->readStream, 0, MZ_SEEK_SET) == MZ_OK ? 0 : -1;
      if (OpenStream(&source->readStream, source->path.c_str(), MZ_OPEN_MODE_READ) != MZ_OK) {
        SetStreamError(source, ZIP_ER_OPEN, source->readStream);
        CloseStream(&source->readStream);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ:
      return ReadInto(source, data, length);
    case ZIP_SOURCE_CLOSE:
      CloseStream(&source->readStream);
      return 0;
    case ZIP_SOURCE_STAT:
      return Stat(source, data, length);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    // libzip sends FREE when the source is released. The record owns its streams and is deleted
    // here, so no pointer to it may outlive the archive.
    case ZIP_SOURCE_FREE:
      CloseStream(&source->readStream);
      RollbackWrite(source);
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK:
      return Seek(source, source->readStream, data, length);
    case ZIP_SOURCE_TELL:
      return Tell(source, source->readStream);
    case ZIP_SOURCE_BEGIN_WRITE:
      return BeginWrite(source);
    case ZIP_SOURCE_WRITE:
      return WriteFrom(source, data, length);
    case ZIP_SOURCE_SEEK_WRITE:
      return Seek(source, source->writeStream, data, length);
    case ZIP_SOURCE_TELL_WRITE:
      return Tell(source, source->writeStream);
    case ZIP_SOURCE_COMMIT_WRITE:
      return CommitWrite(source);
    case ZIP_SOURCE_ROLLBACK_WRITE:
      return RollbackWrite(source);
    case ZIP_SOURCE_REMOVE:
      CloseStream(&source->readStream);
      // The read stream is closed before the archive file is unlinked; a failure is reported as
      // ZIP_ER_REMOVE.
      return mz_os_unlink(source->path.c_str()) == MZ_OK ? 0 : (zip_error_set(&source->error, ZIP_ER_REMOVE, 0), -1);
    case ZIP_SOURCE_SUPPORTS:
      // Writable sources answer the write-capable set, all others the seekable read set.
      return source->writable ? ZIP_SOURCE_SUPPORTS_WRITABLE : ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The new record takes openStream. If libzip cannot make the source, the record forgets the stream
// again, so the caller still owns it and must delete it. made, when given, receives the record, or
// null on failure.
zip_source_t* CreateSource(const char* path, bool writable, void* openStream, zip_error_t* error,
                           OsSource** made = nullptr) {
  OsSource* source = new OsSource();
  source->path = path;
  source->writable = writable;
  source->readStream = openStream;
  zip_error_init(&source->error);
  zip_source_t* created = zip_source_function_create(OsSourceCallback, source, error);
  if (created == nullptr) {
    source->readStream = nullptr;
    zip_error_fini(&source->error);
    delete source;
    source = nullptr;
  }
  if (made != nullptr) *made = source;
  return created;
}

// ---- Entry names and where they may go ------------------------------------------------------

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" and "c:x" count as drive letters; a one-character name never does.
bool HasDriveLetter(std::string_view name) { return name.size() >= 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0])); }

// The segments of a name, '\' counted as a separator (archives made on Windows use it), empty and
// "." segments dropped, so "a//./b" and "a\b" both name b inside a.
std::vector<std::string> Segments(std::string_view name) {
  // Example: "a//./b" gives ["a","b"], "a/" gives ["a"], and "" gives none. The loop runs while
  // start <= size, so the part after the last separator is also read.
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    start = end + 1;
  }
  return segments;
}

// The first count segments joined with '/'.
std::string JoinSegments(const std::vector<std::string>& segments, size_t count) {
  // Example: ["a","b","c"] with count 2 gives "a/b"; count 0 gives "".
  std::string joined;
  for (size_t index = 0; index < count && index < segments.size(); ++index) {
    if (index > 0) joined += '/';
    joined += segments[index];
  }
  return joined;
}

// Absolute names, drive letters and any ".." segment are refused outright: the core's path
// normalisation folds "..", and turns '\' into '/', so such names could name a place elsewhere.
bool EntryNameIsSafe(std::string_view name) {
  // Checked on the text before any path work: "/x", "\x", "C:x" and "a/../b" are all refused,
  // while "./a" passes.
  if (name.empty() || IsSeparator(name[0]) || HasDriveLetter(name)) return false;
  for (const std::string& segment : Segments(name))
    if (segment == "..") return false;
  return true;
}

// A link target is followed from the link's own folder. It must be relative, and ".." may only
// lead it, climbing no higher than that folder's depth below the extraction root: after a named
// segment, ".." would climb from wherever that segment leads when it is itself a link (the kernel
// does not fold "x/.." by text), so two links that each look inside could together lead out.
bool LinkTargetIsSafe(std::string_view linkName, std::string_view target) {
  // Empty, overlong or NUL-containing targets are refused first. symlinkat would stop at a NUL, so
  // the link made could differ from the text that was checked.
  if (target.empty() || target.size() >= kPathMaxSize || target.find('\0') != std::string_view::npos) return false;
  if (IsSeparator(target[0]) || HasDriveLetter(target)) return false;
  size_t linkSegments = Segments(linkName).size();
  // Depth is the number of folders above the link: "d/e/l" has depth 2, and a link at the top has
  // depth 0.
  size_t depth = linkSegments > 0 ? linkSegments - 1 : 0;
  size_t climbs = 0;
  bool named = false;
  for (const std::string& segment : Segments(target)) {
    if (segment != "..") {
      named = true;
    } else if (named || ++climbs > depth) {
      return false;
    }
  }
  return true;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Returns empty when the path cannot be resolved, for example a missing file or a link to
  // nothing.
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool IsWithin(const std::string& path, const std::string& root) {
  // A match must end at a separator: "/r/x" is within "/r", but "/r2/x" is not. A root ending in
  // '/', such as "/", accepts any path starting with it.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// ---- Reader ---------------------------------------------------------------------------------

struct MzZipReader;

// The entry's compressed stream as the progress callback sees it: only its byte count is asked.
struct CompressStream {
  // The head comes first, so mz_stream_get_prop_int64 finds kCompressStreamVtbl through a cast of
  // the record.
  mz_stream head;
  MzZipReader* reader;
};

struct MzZipReader {
  zip_t* archive = nullptr;
  OsSource* source = nullptr;  // the archive file's source (counts the bytes read); none in memory
  zip_int64_t entryCount = 0;
  // -1 before the first goto; it equals entryCount once the walk is past the last entry.
  zip_int64_t entryIndex = -1;
  // Platform error of a failed open, returned by mz_zip_reader_get_stream_error.
  int32_t streamError = 0;
  std::string entryName;
  // Filled by LoadEntry. Its filename points into entryName, so both change with each entry.
  mz_zip_file entryInfo = {};
  bool raw = false;                  // entry reads give the stored (compressed) bytes
  zip_file_t* openEntry = nullptr;   // the current entry opened for reading
  int32_t encoding = 0;              // of names without the UTF-8 flag; 0: code page 437
  // A set pattern filters every goto, and with it locate, check and save_all.
  bool hasPattern = false;
  bool patternIgnoreCase = false;
  std::string pattern;
  bool hasPassword = false;
  std::string password;
  void* progressUser = nullptr;
  mz_zip_reader_progress_cb progress = nullptr;
  void* entryUser = nullptr;
  mz_zip_reader_entry_cb entryCallback = nullptr;
  CompressStream compressStream = {};
  int64_t entryReadStart = -1;  // the source's byte count when the entry being saved was opened
};

void CloseOpenEntry(MzZipReader* self) {
  // The entry is closed once, and the pointer is cleared, so a second call does nothing.
  if (self->openEntry != nullptr) zip_fclose(self->openEntry);
  self->openEntry = nullptr;
}

MzZipReader* Reader(void* handle) {
  Debug_CheckPointer(handle);
  return static_cast<MzZipReader*>(handle);
}

// The name as UTF-8: libzip's strict reading converts exactly the names not flagged UTF-8, so a
// raw name that it leaves unchanged is UTF-8 (or ASCII) and any other is in the reader's encoding
// (code page 437 unless one was set).
int32_t LoadEntry(MzZipReader* self) {
  if (self->archive == nullptr || self->entryIndex < 0 || self->entryIndex >= self->entryCount) return MZ_END_OF_LIST;
  zip_uint64_t index = static_cast<zip_uint64_t>(self->entryIndex);
  // Both renderings of the name are fetched; comparing them below decides the encoding, so either
  // failing makes the entry unreadable.
  const char* raw = zip_get_name(self->archive, index, ZIP_FL_ENC_RAW);
  const char* strict = zip_get_name(self->archive, index, ZIP_FL_ENC_STRICT);
  zip_stat_t stat;
  if (raw == nullptr || strict == nullptr || zip_stat_index(self->archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
    return MZ_FORMAT_ERROR;
  bool storedAsUtf8 = strcmp(raw, strict) == 0;
  int32_t encoding = storedAsUtf8 ? MZ_ENCODING_UTF8 : (self->encoding > 0 ? self->encoding : MZ_ENCODING_CODEPAGE_437);
  uint8_t* converted = mz_os_utf8_string_create(raw, encoding);
  // A failed conversion leaves the name empty, which CheckEntries refuses through EntryNameIsSafe.
  self->entryName = converted != nullptr ? reinterpret_cast<const char*>(converted) : "";
  mz_os_utf8_string_delete(&converted);

  mz_zip_file& info = self->entryInfo;
  info = {};
  bool nonAscii = false;
  for (const char* byte = raw; *byte != 0; ++byte) nonAscii |= (static_cast<unsigned char>(*byte) & 0x80) != 0;
  // The UTF-8 flag is reported only for names with a byte above 0x7F; pure ASCII names stay
  // unflagged either way.
  info.flag = storedAsUtf8 && nonAscii ? MZ_ZIP_FLAG_UTF8 : 0;
  info.compression_method = stat.comp_method;
  info.modified_date = stat.mtime;
  info.crc = stat.crc;
  info.compressed_size = static_cast<int64_t>(stat.comp_size);
  info.uncompressed_size = static_cast<int64_t>(stat.size);
  // The host system and the raw external attributes decide below whether the entry is a folder, a
  // link, or a file, and with which mode.
  zip_file_get_external_attributes(self->archive, index, 0, &info.host_system, &info.external_fa);
  info.filename = self->entryName.c_str();
  return MZ_OK;
}

// Loads the entry at the index or, with a pattern, the first matching one from there on.
int32_t LoadMatchingEntry(MzZipReader* self) {
  // The index moves past non-matching entries until one matches or LoadEntry reports the end. With
  // no pattern, the first load is returned whatever its result.
  for (;; ++self->entryIndex) {
    int32_t result = LoadEntry(self);
    if (result != MZ_OK || !self->hasPattern) return result;
    if (mz_path_compare_wc(self->entryName.c_str(), self->pattern.c_str(), self->patternIgnoreCase ? 1 : 0) == MZ_OK)
      return MZ_OK;
  }
}

bool EntryIsDir(const MzZipReader* self) {
  const std::string& name = self->entryName;
  // A trailing separator marks a folder whatever the attributes say. Unix archives keep the mode
  // in the upper 16 bits; others keep the DOS folder bit 0x10.
  if (!name.empty() && IsSeparator(name.back())) return true;
  if (self->entryInfo.host_system == ZIP_OPSYS_UNIX) return S_ISDIR(self->entryInfo.external_fa >> 16);
  return (self->entryInfo.external_fa & 0x10) != 0;
}

bool EntryIsSymlink(const MzZipReader* self) {
  // Links are recognised only in entries marked as made on Unix.
  return self->entryInfo.host_system == ZIP_OPSYS_UNIX && S_ISLNK(self->entryInfo.external_fa >> 16);
}

int32_t ResultOf(zip_error_t* error) {
  // CRC and password errors keep their meaning; every other libzip error becomes a read error.
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
      return MZ_CRC_ERROR;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return MZ_PASSWORD_ERROR;
    default:
      return MZ_READ_ERROR;
  }
}

zip_file_t* OpenEntryFile(MzZipReader* self, int32_t* result) {
  auto index = static_cast<zip_uint64_t>(self->entryIndex);
  // The encrypted open is used only when a password was set.
  zip_file_t* entry = self->hasPassword ? zip_fopen_index_encrypted(self->archive, index, 0, self->password.c_str())
                                        : zip_fopen_index(self->archive, index, 0);
  if (entry == nullptr) {
    int32_t code = ResultOf(zip_get_error(self->archive));
    *result = code == MZ_READ_ERROR ? MZ_FORMAT_ERROR : code;
    zip_error_clear(self->archive);
  }
  return entry;
}

bool WriteWhole(int descriptor, const char* bytes, size_t count) {
  // write may take fewer bytes than given, so the rest is written again and an interrupted call is
  // retried. An error or a zero-byte write fails the whole copy.
  while (count > 0) {
    ssize_t written = write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

int32_t ReportProgress(MzZipReader* self, int64_t position) {
  // Without a callback, progress always continues.
  if (self->progress == nullptr) return MZ_OK;
  return self->progress(self, self->progressUser, &self->entryInfo, position);
}

// Where an entry's bytes go: into a string (link targets, at most kPathMaxSize bytes) or to a
// descriptor, with progress after each piece written; faultPath names the file for the tests'
// injected write errors.
struct CopyTarget {
  int descriptor = -1;
  // When set, bytes are gathered here and descriptor is ignored.
  std::string* text = nullptr;
  const char* faultPath = nullptr;
};

// The entry's contents, verified: libzip checks the CRC-32 (and the password) as the end is read,
// so a result of MZ_OK means every byte arrived as stored. A progress callback answering other
// than MZ_OK stops the copy with its answer.
int32_t CopyEntry(MzZipReader* self, const CopyTarget& target, int64_t* position) {
  *position = 0;
  int32_t result = MZ_OK;
  zip_file_t* entry = OpenEntryFile(self, &result);
  if (entry == nullptr) return result;
  // The source count is recorded here, so the compress stream measures only bytes read for this
  // entry; it is -1 for an archive in memory.
  self->entryReadStart = self->source != nullptr ? self->source->bytesRead : -1;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  int64_t size = self->entryInfo.uncompressed_size;
  for (;;) {
    // libzip checks the CRC when it reads the last byte, so a mismatch shows up as a negative
    // result here.
    zip_int64_t got = zip_fread(entry, buffer.get(), kCopyBufferSize);
    if (got < 0) {
      result = ResultOf(zip_file_get_error(entry));
      break;
    }
    if (got == 0) break;
    *position += got;
    if (target.text != nullptr) {
      target.text->append(buffer.get(), static_cast<size_t>(got));
      // A text of kPathMaxSize bytes or more stops the copy with MZ_PARAM_ERROR.
      if (target.text->size() >= static_cast<size_t>(kPathMaxSize)) {
        result = MZ_PARAM_ERROR;
        break;
      }
      continue;
    }
    int32_t injected = 0;
    // An injected test fault for faultPath counts as a write failure before the piece is written.
    if (UnitTest_GetFileError(target.faultPath, true, &injected) ||
        !WriteWhole(target.descriptor, buffer.get(), static_cast<size_t>(got))) {
      result = MZ_WRITE_ERROR;
      break;
    }
    // The call for the entry's end comes once it stands whole under its name.
    if (*position < size && (result = ReportProgress(self, *position)) != MZ_OK) break;
  }
  // The entry is closed on every way out of the loop; the descriptor stays the caller's.
  zip_fclose(entry);
  return result;
}

int32_t ReadLinkTarget(MzZipReader* self, std::string* target) {
  int64_t position = 0;
  CopyTarget into;
  into.text = target;
  // The link's contents are its target text. Reading them through CopyEntry keeps the CRC check
  // and the kPathMaxSize cap.
  return CopyEntry(self, into, &position);
}

// ---- Writing entries below a folder, never through a link ------------------------------------

struct DescriptorTraits {
  // -1 means no descriptor. Free closes it when a Descriptor is reset or goes out of scope.
  static int InvalidValue() { return -1; }
  static void Free(int descriptor) { close(descriptor); }
};
using Descriptor = core::ScopedGeneric<DescriptorTraits>;

// Where one entry goes: a name inside an open folder.
struct Placement {
  // Directory descriptor, owned by the caller, in which leaf is created.
  int folder = -1;
  // Final name inside folder: a single segment with no separator.
  const char* leaf = nullptr;
  std::string path;       // the whole output path, for logs, callbacks and injected faults
  std::string root;       // real path of the folder no link may lead out of
  std::string linkName;   // the entry's name below root, which gives a link target its depth
};

// A fresh name in the entry's folder for the bytes in flight; random, so it never meets a name
// of the archive or of another extraction, and short, so any leaf name fits beside it.
std::string TemporaryLeaf() {
  uint8_t random[kTemporarySuffixBytes] = {};
  mz_os_rand(random, sizeof(random));
  char hex[2 * kTemporarySuffixBytes + 1];
  String_ConvertToHex(random, sizeof(random), true, hex, sizeof(hex));
  // Example: ".mz-" followed by twelve hex digits and ".part", 21 characters in all.
  return std::string(".mz-") + hex + ".part";
}

mode_t EntryMode(const mz_zip_file& info) {
  uint32_t posix = 0;
  // A Unix archive's mode in the upper 16 bits is used when present; otherwise the low DOS byte is
  // translated.
  if (info.host_system == ZIP_OPSYS_UNIX && (info.external_fa >> 16) != 0) {
    posix = info.external_fa >> 16;
  } else {
    mz_zip_attrib_win32_to_posix(info.external_fa & 0xFF, &posix);
  }
  // Permission bits only: set-id and sticky bits from an archive are not honoured.
  mode_t mode = static_cast<mode_t>(posix & 0777);
  // Owner read is always added, and a mode with no permission bits becomes 0644. Examples: 0100755
  // gives 0755, 04755 gives 0755, 0200 gives 0600, 0100000 gives 0644, and DOS 0x01 gives 0444.
  return mode != 0 ? mode | 0400 : 0644;
}

// The bytes go to a temporary name and take the entry's name only when whole and verified, so a
// damaged, cut, wrongly decrypted or cancelled entry never leaves a file under its name; renaming
// replaces a link found there instead of writing through it.
int32_t SaveRegularAt(MzZipReader* self, const Placement& place) {
  std::string temporary = TemporaryLeaf();
  // O_EXCL and O_NOFOLLOW refuse an existing name or a link at the temporary name. Mode 0600 keeps
  // the file private until the entry's mode is set after a full copy.
  Descriptor file(openat(place.folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_valid()) {
    Log_Debug("Unable to create file for archive entry (%s) (%d)", place.path.c_str(), errno);
    return MZ_OPEN_ERROR;
  }
  CopyTarget target;
  target.descriptor = file.get();
  target.faultPath = place.path.c_str();
  int64_t position = 0;
  int32_t result = CopyEntry(self, target, &position);
  if (result == MZ_OK) {
    // Access and modification times both take the entry's date.
    const timespec times[2] = {{self->entryInfo.modified_date, 0}, {self->entryInfo.modified_date, 0}};
    fchmod(file.get(), EntryMode(self->entryInfo));
    futimens(file.get(), times);
    // close is checked because a write error may surface only there. release hands the descriptor
    // over, so the reset below does not close it twice.
    if (close(file.release()) != 0) result = MZ_WRITE_ERROR;
  }
  // After a failed copy, this closes the descriptor before the temporary file is removed.
  file.reset();
  // renameat replaces whatever is at leaf, a link included, in one step without following it.
  if (result == MZ_OK && renameat(place.folder, temporary.c_str(), place.folder, place.leaf) != 0) {
    Log_Debug("Unable to place archive entry (%s) (%d)", place.path.c_str(), errno);
    result = MZ_WRITE_ERROR;
  }
  if (result != MZ_OK) {
    unlinkat(place.folder, temporary.c_str(), 0);
    return result;
  }
  // The final progress call, with the full length, comes only after the rename.
  return ReportProgress(self, position);
}

int32_t SaveLinkAt(MzZipReader* self, const Placement& place) {
  std::string target;
  // The target is read and checked again here, because mz_zip_reader_entry_save_file reaches this
  // without CheckEntries.
  int32_t result = ReadLinkTarget(self, &target);
  if (result != MZ_OK) return result;
  if (!LinkTargetIsSafe(place.linkName, target)) {
    Log_Error("Refusing archive link leaving its folder (%s -> %s)", self->entryName.c_str(), target.c_str());
    return MZ_PARAM_ERROR;
  }
  std::string temporary = TemporaryLeaf();
  // The link is made under a temporary name and then renamed, so an existing file or link at leaf
  // is replaced in one step.
  if (symlinkat(target.c_str(), place.folder, temporary.c_str()) != 0) return MZ_WRITE_ERROR;
  if (renameat(place.folder, temporary.c_str(), place.folder, place.leaf) != 0) {
    unlinkat(place.folder, temporary.c_str(), 0);
    return MZ_WRITE_ERROR;
  }
  // The text stays inside; a link already in the folder (not the archive's) could still carry it
  // elsewhere, so where it leads now is checked too.
  std::string resolved = RealPath(place.path);
  // A link that cannot be resolved is kept; only one resolving outside root is removed again.
  if (!resolved.empty() && !IsWithin(resolved, place.root)) {
    unlinkat(place.folder, place.leaf, 0);
    Log_Error("Refusing archive link leading out of its folder (%s -> %s)", self->entryName.c_str(), target.c_str());
    return MZ_PARAM_ERROR;
  }
  return ReportProgress(self, static_cast<int64_t>(target.size()));
}

int32_t SaveFolderAt(MzZipReader* self, const Placement& place) {
  // New folders get 0755, and an existing folder is accepted as it is.
  if (mkdirat(place.folder, place.leaf, 0755) == 0) return MZ_OK;
  if (errno != EEXIST) return MZ_WRITE_ERROR;
  struct stat status;
  // AT_SYMLINK_NOFOLLOW inspects the name itself, so a link pointing at a folder is still refused.
  if (fstatat(place.folder, place.leaf, &status, AT_SYMLINK_NOFOLLOW) != 0) return MZ_WRITE_ERROR;
  if (S_ISLNK(status.st_mode)) {
    Log_Error("Refusing archive folder that is a link (%s)", self->entryName.c_str());
    return MZ_PARAM_ERROR;
  }
  // Anything else already at that name, such as a file, fails as a write error.
  return S_ISDIR(status.st_mode) ? MZ_OK : MZ_WRITE_ERROR;
}

int32_t SaveEntryAt(MzZipReader* self, const Placement& place) {
  // The folder test comes first, so a name ending in a separator is saved as a folder even if its
  // mode says link.
  if (EntryIsDir(self)) return SaveFolderAt(self, place);
  if (EntryIsSymlink(self)) return SaveLinkAt(self, place);
  return SaveRegularAt(self, place);
}

// Opens the folder of the first count segments below root, making what is missing. No link is
// followed: one in the way (made by an earlier entry, or already in the folder) refuses the entry.
int32_t OpenFolderBelow(MzZipReader* self, int root, const std::vector<std::string>& segments, size_t count,
                        Descriptor* out) {
  // The walk works on a duplicate, so the caller's root descriptor stays open and unchanged.
  Descriptor current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.is_valid()) return MZ_OPEN_ERROR;
  for (size_t index = 0; index < count; ++index) {
    const char* name = segments[index].c_str();
    // mkdirat failing with EEXIST is accepted; the name is then opened to see what it is.
    if (mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return MZ_WRITE_ERROR;
    // O_NOFOLLOW with O_DIRECTORY refuses both a link and a non-folder. Only after a failure does
    // fstatat tell the two apart for the error code.
    int next = openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat status;
      if (fstatat(current.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        Log_Error("Refusing archive entry written through a link (%s)", self->entryName.c_str());
        return MZ_PARAM_ERROR;
      }
      return MZ_WRITE_ERROR;
    }
    // reset closes the previous level's descriptor as the walk moves down.
    current.reset(next);
  }
  *out = std::move(current);
  return MZ_OK;
}

// Before anything is written, every matching entry is checked: its name, a link's target, and
// that no entry lies below a link of the archive (it would be written through the link).
int32_t CheckEntries(MzZipReader* self) {
  // links holds the full names of link entries; folders holds every proper prefix of every name.
  std::set<std::string> links;
  std::set<std::string> folders;
  // This walk uses the reader's own cursor, so the current entry is lost; mz_zip_reader_save_all
  // restarts from the first entry afterwards.
  int32_t result = mz_zip_reader_goto_first_entry(self);
  if (result != MZ_OK) return result;  // MZ_END_OF_LIST: nothing to extract
  for (; result == MZ_OK; result = mz_zip_reader_goto_next_entry(self)) {
    if (!EntryNameIsSafe(self->entryName)) {
      Log_Error("Refusing archive entry outside the target folder (%s)", self->entryName.c_str());
      return MZ_PARAM_ERROR;
    }
    std::vector<std::string> segments = Segments(self->entryName);
    // Only a folder entry may have a name with no segment; that entry is the destination itself.
    if (segments.empty() && !EntryIsDir(self)) return MZ_PARAM_ERROR;
    // Example: "a/b/c" adds "a" and "a/b".
    for (size_t count = 1; count < segments.size(); ++count) folders.insert(JoinSegments(segments, count));
    if (!EntryIsSymlink(self)) continue;
    std::string target;
    // Each link's target is read and checked here, before any byte is written, so one bad link
    // refuses the whole extraction.
    int32_t read = ReadLinkTarget(self, &target);
    if (read != MZ_OK) return read;
    if (!LinkTargetIsSafe(self->entryName, target)) {
      Log_Error("Refusing archive link leaving its folder (%s -> %s)", self->entryName.c_str(), target.c_str());
      return MZ_PARAM_ERROR;
    }
    links.insert(JoinSegments(segments, segments.size()));
  }
  // Only a clean end of the list goes on; a format error during the walk stops the check.
  if (result != MZ_END_OF_LIST) return result;
  for (const std::string& link : links) {
    // Example: a link "a/l" and a file "a/l/f" put "a/l" in both sets, so the archive is refused.
    if (folders.count(link) != 0) {
      Log_Error("Refusing archive entry written through a link (%s)", link.c_str());
      return MZ_PARAM_ERROR;
    }
  }
  return MZ_OK;
}

int64_t CompressStream_TotalIn(const CompressStream* stream) {
  const MzZipReader* self = stream->reader;
  // Returns -1 without a file source (an archive in memory) or before an entry has been opened for
  // copying.
  if (self->source == nullptr || self->entryReadStart < 0) return -1;
  int64_t read = self->source->bytesRead - self->entryReadStart;
  // Clamped to the entry's compressed size. Example: with 1000 compressed bytes and 1200 read
  // since the entry opened (read-ahead), it reports 1000.
  return std::clamp<int64_t>(read, 0, self->entryInfo.compressed_size);
}

int32_t CompressStream_GetPropInt64(void* stream, int32_t prop, int64_t* value) {
  if (stream == nullptr || value == nullptr || prop != MZ_STREAM_PROP_TOTAL_IN) return MZ_PARAM_ERROR;
  int64_t total = CompressStream_TotalIn(static_cast<const CompressStream*>(stream));
  if (total < 0) return MZ_PARAM_ERROR;
  *value = total;
  return MZ_OK;
}

// Only get_prop_int64 is filled, so this record serves byte counts and nothing else.
constexpr mz_stream_vtbl kCompressStreamVtbl = {
    .open = nullptr,
    .is_open = nullptr,
    .read = nullptr,
    .write = nullptr,
    .tell = nullptr,
    .seek = nullptr,
    .close = nullptr,
    .error = nullptr,
    .create = nullptr,
    .destroy = nullptr,
    .get_prop_int64 = CompressStream_GetPropInt64,
    .set_prop_int64 = nullptr,
};

// ---- Writer ---------------------------------------------------------------------------------

struct MzZipWriter {
  // Null until mz_zip_writer_open_file succeeds, and null again after close.
  zip_t* archive = nullptr;
};

MzZipWriter* Writer(void* handle) {
  Debug_CheckPointer(handle);
  return static_cast<MzZipWriter*>(handle);
}

int32_t SetEntryMetadata(MzZipWriter* self, zip_int64_t index, const char* path, uint32_t posix) {
  time_t modified = 0;
  // The file's date is set only when it can be read; otherwise the entry keeps libzip's own time.
  if (mz_os_get_file_date(path, &modified, nullptr, nullptr) == MZ_OK)
    zip_file_set_mtime(self->archive, static_cast<zip_uint64_t>(index), modified, 0);
  // The POSIX mode goes in the upper 16 bits with host Unix, the layout that EntryIsDir and
  // EntryMode read back.
  zip_file_set_external_attributes(self->archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, posix << 16);
  return MZ_OK;
}

// The name of path inside the archive: its part below root ("" for the root itself).
std::string ArchiveName(std::string_view path, std::string_view root) {
  while (!root.empty() && IsSeparator(root.back())) root.remove_suffix(1);
  // Example: path "/x/y/z" with root "/x/" gives "y/z", and path "/x" with root "/x" gives "". A
  // path outside root keeps its whole text.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && IsSeparator(path[root.size()]))
    return std::string(path.substr(root.size() + 1));
  return path == root ? std::string() : std::string(path);
}

int32_t AddPathBelow(MzZipWriter* self, const char* path, const std::string& root, bool recursive) {
  std::string name = ArchiveName(path, root);
  // Tested before adding, so a folder is both stored and then walked.
  bool isFolder = mz_os_is_dir(path) == MZ_OK;
  if (!name.empty()) {
    // The root itself, whose name is empty, is not stored; only what lies below it.
    int32_t result = mz_zip_writer_add_file(self, path, name.c_str());
    if (result != MZ_OK) return result;
  }
  if (!isFolder || !recursive) return MZ_OK;
  void* dir = mz_os_open_dir(path);
  if (dir == nullptr) return MZ_EXIST_ERROR;
  // Names are collected and the search is closed before recursing, so only one search is open at a
  // time.
  std::vector<std::string> children;
  for (struct dirent* entry = mz_os_read_dir(dir); entry != nullptr; entry = mz_os_read_dir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    children.emplace_back(entry->d_name);
  }
  mz_os_close_dir(dir);
  // Each child path is the parent joined with '/', cut at kPathMaxSize.
  for (const std::string& child : children) {
    char childPath[kPathMaxSize];
    String_CopyLength(childPath, path, sizeof(childPath));
    mz_path_combine(childPath, child.c_str(), sizeof(childPath));
    int32_t result = AddPathBelow(self, childPath, root, recursive);
    if (result != MZ_OK) return result;
  }
  return MZ_OK;
}

}  // namespace

zip_source_t* mz_zip_source_os_create(const char* path, bool writable, zip_error_t* error) {
  if (path == nullptr) {
    if (error != nullptr) zip_error_set(error, ZIP_ER_INVAL, 0);
    return nullptr;
  }
  // The source starts with no stream; libzip opens one through ZIP_SOURCE_OPEN.
  return CreateSource(path, writable, nullptr, error);
}

// ---- Reader interface -----------------------------------------------------------------------

void* mz_zip_reader_create(void) { return new MzZipReader(); }

void mz_zip_reader_delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  // Closing first discards the archive, freeing its source and streams, before the reader record
  // goes.
  mz_zip_reader_close(*handle);
  delete Reader(*handle);
  *handle = nullptr;
}

int32_t mz_zip_reader_open_file(void* handle, const char* path) {
  MzZipReader* self = Reader(handle);
  if (path == nullptr) return MZ_PARAM_ERROR;
  mz_zip_reader_close(self);
  // Opened here, so a missing or unreadable file reports the OS stream's own error.
  void* stream = mz_stream_os_create();
  // The stream opened here goes into the source, which rewinds and reuses it on libzip's first
  // OPEN.
  if (mz_stream_os_open(stream, path, MZ_OPEN_MODE_READ) != MZ_OK) {
    self->streamError = mz_stream_os_error(stream);
    mz_stream_os_delete(&stream);
    return MZ_OPEN_ERROR;
  }
  zip_error_t error;
  zip_error_init(&error);
  OsSource* made = nullptr;
  zip_source_t* source = CreateSource(path, false, stream, &error, &made);
  if (source == nullptr) {
    // The source was not made, so the stream is still owned here and deleted.
    mz_stream_os_delete(&stream);
    zip_error_fini(&error);
    return MZ_INTERNAL_ERROR;
  }
  self->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (self->archive == nullptr) {
    Log_Debug("Unable to read archive (%s) (%s)", path, zip_error_strerror(&error));
    // Freeing the source sends FREE, which closes the stream and deletes the record, so neither is
    // touched again here.
    zip_source_free(source);
    zip_error_fini(&error);
    return MZ_FORMAT_ERROR;
  }
  zip_error_fini(&error);
  // Kept only to read its byte count; the archive owns it.
  self->source = made;  // freed with the archive
  self->entryCount = zip_get_num_entries(self->archive, 0);
  self->entryIndex = -1;
  return MZ_OK;
}

int32_t mz_zip_reader_close(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  // zip_discard drops the archive and its source without writing anything back.
  if (self->archive != nullptr) zip_discard(self->archive);
  self->archive = nullptr;
  // The source record was freed with the archive, so this pointer is only cleared.
  self->source = nullptr;
  self->entryReadStart = -1;
  self->entryCount = 0;
  self->entryIndex = -1;
  self->entryName.clear();
  return MZ_OK;
}

int32_t mz_zip_reader_get_stream_error(void* handle) { return Reader(handle)->streamError; }

int32_t mz_zip_reader_goto_first_entry(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  self->entryReadStart = -1;
  self->entryIndex = 0;
  return LoadMatchingEntry(self);
}

int32_t mz_zip_reader_goto_next_entry(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  self->entryReadStart = -1;
  // Capped at entryCount, so calling again after the end keeps answering MZ_END_OF_LIST.
  if (self->entryIndex < self->entryCount) ++self->entryIndex;
  return LoadMatchingEntry(self);
}

int32_t mz_zip_reader_entry_get_info(void* handle, mz_zip_file** info) {
  MzZipReader* self = Reader(handle);
  if (info == nullptr) return MZ_PARAM_ERROR;
  *info = nullptr;
  // The pointer returned is the reader's own record, valid until the next goto, close or delete.
  if (self->archive == nullptr || self->entryIndex < 0 || self->entryIndex >= self->entryCount) return MZ_PARAM_ERROR;
  *info = &self->entryInfo;
  return MZ_OK;
}

int32_t mz_zip_reader_entry_is_dir(void* handle) { return EntryIsDir(Reader(handle)) ? MZ_OK : MZ_EXIST_ERROR; }

int32_t mz_zip_reader_entry_is_symlink(void* handle) {
  return EntryIsSymlink(Reader(handle)) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_zip_reader_entry_save_file(void* handle, const char* path) {
  MzZipReader* self = Reader(handle);
  if (path == nullptr) return MZ_PARAM_ERROR;
  if (self->archive == nullptr || self->entryIndex < 0 || self->entryIndex >= self->entryCount) return MZ_PARAM_ERROR;
  char resolved[kPathMaxSize];
  // The path is resolved and stripped of trailing slashes before it is split.
  mz_path_resolve(path, resolved, sizeof(resolved));
  mz_path_remove_slash(resolved);
  if (EntryIsDir(self)) return mz_dir_make(resolved);
  std::string whole = resolved;
  size_t lastSeparator = whole.find_last_of('/');
  // Example: "/out/a.txt" splits into "/out" and "a.txt". "/a.txt" gives folder "/", and a name
  // with no slash gets folder ".".
  std::string folder = lastSeparator == std::string::npos ? "." : whole.substr(0, lastSeparator);
  if (folder.empty()) folder = "/";
  std::string leaf = lastSeparator == std::string::npos ? whole : whole.substr(lastSeparator + 1);
  // The folder is created when missing; an empty leaf is refused.
  if (leaf.empty() || mz_dir_make(folder.c_str()) != MZ_OK) return MZ_PARAM_ERROR;
  // Unlike save_all's folders, this folder is opened by path and may be reached through links;
  // only the leaf is placed without following one.
  Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.is_valid()) return MZ_OPEN_ERROR;
  const char* fileName = nullptr;
  mz_path_get_filename(self->entryName.c_str(), &fileName);
  Placement place;
  place.folder = opened.get();
  place.leaf = leaf.c_str();
  place.path = whole;
  // root is the real folder path, so SaveLinkAt's final check keeps a link's resolved target at or
  // below that folder.
  place.root = RealPath(folder);
  // The caller chose the folder: a link may only name something beside it.
  place.linkName = fileName != nullptr ? fileName : "";
  return SaveEntryAt(self, place);
}

int32_t mz_zip_reader_save_all(void* handle, const char* destination_dir) {
  MzZipReader* self = Reader(handle);
  if (destination_dir == nullptr || self->archive == nullptr) return MZ_PARAM_ERROR;
  // Every entry is checked before the destination is even created, so a refused archive writes
  // nothing.
  int32_t result = CheckEntries(self);
  if (result != MZ_OK) return result;
  if (mz_dir_make(destination_dir) != MZ_OK) return MZ_INTERNAL_ERROR;
  char destination[kPathMaxSize];
  mz_path_resolve(destination_dir, destination, sizeof(destination));
  mz_path_remove_slash(destination);
  // The destination itself is the caller's to choose and may be reached through links.
  Descriptor root(open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string rootPath = RealPath(destination);
  // Both are needed: the descriptor for the openat walk, and the real path for the link checks.
  if (!root.is_valid() || rootPath.empty()) return MZ_INTERNAL_ERROR;
  Descriptor folder;
  std::string folderName;
  for (result = mz_zip_reader_goto_first_entry(self); result == MZ_OK; result = mz_zip_reader_goto_next_entry(self)) {
    std::vector<std::string> segments = Segments(self->entryName);
    if (segments.empty()) continue;  // the destination itself, which exists
    std::string name = JoinSegments(segments, segments.size());
    std::string entryFolder = JoinSegments(segments, segments.size() - 1);
    // The folder descriptor is kept while consecutive entries share a folder, so they open their
    // path once.
    if (!folder.is_valid() || entryFolder != folderName) {
      folder.reset();
      // Passing segments.size() - 1 opens the entry's folder, not the entry itself.
      int32_t opened = OpenFolderBelow(self, root.get(), segments, segments.size() - 1, &folder);
      if (opened != MZ_OK) return opened;
      folderName = entryFolder;
    }
    Placement place;
    place.folder = folder.get();
    place.leaf = segments.back().c_str();
    // Example: destination "/out" and entry "a/./b" give "/out/a/b", with leaf "b" in folder "a".
    place.path = std::string(destination) + "/" + name;
    place.root = rootPath;
    place.linkName = name;
    // The entry callback hears of each entry, with its full output path, before it is written; its
    // answer is not checked.
    if (self->entryCallback != nullptr) self->entryCallback(self, self->entryUser, &self->entryInfo, place.path.c_str());
    int32_t saved = SaveEntryAt(self, place);
    if (saved != MZ_OK) return saved;
  }
  // A clean end of the list is success; any other code from the walk is passed on.
  return result == MZ_END_OF_LIST ? MZ_OK : result;
}

int32_t mz_zip_reader_open_buffer(void* handle, uint8_t* buf, int32_t len, uint8_t copy) {
  MzZipReader* self = Reader(handle);
  if (buf == nullptr || len < 0) return MZ_PARAM_ERROR;
  mz_zip_reader_close(self);
  void* bytes = buf;
  if (copy != 0) {
    // For an empty buffer, one byte is allocated.
    bytes = malloc(len > 0 ? static_cast<size_t>(len) : 1);
    memcpy(bytes, buf, static_cast<size_t>(len));
  }
  zip_error_t error;
  zip_error_init(&error);
  // With copy the source frees its own bytes when the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(bytes, static_cast<zip_uint64_t>(len), copy != 0 ? 1 : 0, &error);
  if (source == nullptr) {
    // The copy is freed here only when the source was not made; once made, the source owns it.
    if (copy != 0) free(bytes);
    zip_error_fini(&error);
    return MZ_INTERNAL_ERROR;
  }
  self->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (self->archive == nullptr) {
    Log_Debug("Unable to read archive in memory (%s)", zip_error_strerror(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return MZ_FORMAT_ERROR;
  }
  zip_error_fini(&error);
  // source stays null, so byte counts for progress are unavailable for archives in memory.
  self->entryCount = zip_get_num_entries(self->archive, 0);
  self->entryIndex = -1;
  return MZ_OK;
}

int32_t mz_zip_reader_locate_entry(void* handle, const char* filename, uint8_t ignore_case) {
  MzZipReader* self = Reader(handle);
  if (filename == nullptr) return MZ_PARAM_ERROR;
  // The walk goes through goto, so a set pattern limits what can be found, and on success the
  // cursor stays on the match.
  for (int32_t result = mz_zip_reader_goto_first_entry(self); result == MZ_OK;
       result = mz_zip_reader_goto_next_entry(self)) {
    bool same = ignore_case != 0 ? String_CompareWithoutCase(self->entryName.c_str(), filename)
                                 : self->entryName == filename;
    if (same) return MZ_OK;
  }
  return MZ_END_OF_LIST;
}

void mz_zip_reader_set_raw(void* handle, uint8_t raw) { Reader(handle)->raw = raw != 0; }

int32_t mz_zip_reader_get_raw(void* handle, uint8_t* raw) {
  if (raw == nullptr) return MZ_PARAM_ERROR;
  *raw = Reader(handle)->raw ? 1 : 0;
  return MZ_OK;
}

int32_t mz_zip_reader_entry_open(void* handle) {
  MzZipReader* self = Reader(handle);
  if (self->archive == nullptr || self->entryIndex < 0 || self->entryIndex >= self->entryCount) return MZ_PARAM_ERROR;
  CloseOpenEntry(self);
  auto index = static_cast<zip_uint64_t>(self->entryIndex);
  zip_stat_t stat;
  if (zip_stat_index(self->archive, index, 0, &stat) != 0) return MZ_FORMAT_ERROR;
  // Stored bytes of an enciphered entry are ciphertext: they are never handed out as data.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) return MZ_PARAM_ERROR;
  // With raw set, ZIP_FL_COMPRESSED hands out the stored bytes without decompressing them.
  self->openEntry = zip_fopen_index(self->archive, index, self->raw ? ZIP_FL_COMPRESSED : 0);
  return self->openEntry != nullptr ? MZ_OK : MZ_FORMAT_ERROR;
}

int32_t mz_zip_reader_entry_is_open(void* handle) { return Reader(handle)->openEntry != nullptr ? MZ_OK : MZ_EXIST_ERROR; }

int32_t mz_zip_reader_entry_read(void* handle, void* buf, int32_t len) {
  MzZipReader* self = Reader(handle);
  // A len of 0 is allowed and reads nothing.
  if (buf == nullptr || len < 0) return MZ_PARAM_ERROR;
  if (self->openEntry == nullptr) return MZ_PARAM_ERROR;
  zip_int64_t got = zip_fread(self->openEntry, buf, static_cast<zip_uint64_t>(len));
  // Only a CRC mismatch is told apart; every other failure is a read error.
  if (got < 0) return zip_error_code_zip(zip_file_get_error(self->openEntry)) == ZIP_ER_CRC ? MZ_CRC_ERROR : MZ_READ_ERROR;
  return static_cast<int32_t>(got);
}

int32_t mz_zip_reader_entry_close(void* handle) {
  CloseOpenEntry(Reader(handle));
  return MZ_OK;
}

void mz_zip_reader_set_pattern(void* handle, const char* pattern, uint8_t ignore_case) {
  MzZipReader* self = Reader(handle);
  // A null pattern turns filtering off.
  self->hasPattern = pattern != nullptr;
  self->pattern = pattern != nullptr ? pattern : "";
  self->patternIgnoreCase = ignore_case != 0;
}

void mz_zip_reader_set_password(void* handle, const char* password) {
  MzZipReader* self = Reader(handle);
  // A null password turns the encrypted open off.
  self->hasPassword = password != nullptr;
  self->password = password != nullptr ? password : "";
}

void mz_zip_reader_set_encoding(void* handle, int32_t encoding) { Reader(handle)->encoding = encoding; }

void mz_zip_reader_set_progress_cb(void* handle, void* userdata, mz_zip_reader_progress_cb cb) {
  MzZipReader* self = Reader(handle);
  self->progressUser = userdata;
  self->progress = cb;
}

void mz_zip_reader_set_entry_cb(void* handle, void* userdata, mz_zip_reader_entry_cb cb) {
  MzZipReader* self = Reader(handle);
  self->entryUser = userdata;
  self->entryCallback = cb;
}

int32_t mz_zip_reader_get_zip_handle(void* handle, void** zip_handle) {
  MzZipReader* self = Reader(handle);
  if (zip_handle == nullptr) return MZ_PARAM_ERROR;
  *zip_handle = self->archive != nullptr ? self : nullptr;
  return self->archive != nullptr ? MZ_OK : MZ_PARAM_ERROR;
}

int32_t mz_zip_entry_get_compress_stream(void* zip_handle, void** stream) {
  if (stream == nullptr) return MZ_PARAM_ERROR;
  MzZipReader* self = Reader(zip_handle);
  // Nothing is allocated: the stream is a record inside the reader and lives as long as the
  // reader.
  self->compressStream.head.vtbl = &kCompressStreamVtbl;
  self->compressStream.reader = self;
  *stream = &self->compressStream;
  return MZ_OK;
}

int32_t mz_stream_get_prop_int64(void* stream, int32_t prop, int64_t* value) {
  auto* head = static_cast<mz_stream*>(stream);
  // A stream without a get_prop_int64 slot, such as the OS stream, answers MZ_PARAM_ERROR.
  if (head == nullptr || head->vtbl == nullptr || head->vtbl->get_prop_int64 == nullptr) return MZ_PARAM_ERROR;
  return head->vtbl->get_prop_int64(stream, prop, value);
}

// ---- Writer interface -----------------------------------------------------------------------

void* mz_zip_writer_create(void) { return new MzZipWriter(); }

void mz_zip_writer_delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  MzZipWriter* self = Writer(*handle);
  // Discarding drops any changes that mz_zip_writer_close has not written.
  if (self->archive != nullptr) zip_discard(self->archive);
  delete self;
  *handle = nullptr;
}

int32_t mz_zip_writer_open_file(void* handle, const char* path, int64_t, uint8_t append) {
  MzZipWriter* self = Writer(handle);
  // A writer holds one archive at a time; opening again before close is refused.
  if (path == nullptr || self->archive != nullptr) return MZ_PARAM_ERROR;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateSource(path, true, nullptr, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return MZ_INTERNAL_ERROR;
  }
  // Without append, the archive is truncated. With append, an existing archive is extended, and
  // ZIP_CREATE makes a missing one.
  self->archive = zip_open_from_source(source, ZIP_CREATE | (append != 0 ? 0 : ZIP_TRUNCATE), &error);
  if (self->archive == nullptr) {
    Log_Debug("Unable to open archive for writing (%s) (%s)", path, zip_error_strerror(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return MZ_OPEN_ERROR;
  }
  zip_error_fini(&error);
  return MZ_OK;
}

int32_t mz_zip_writer_add_file(void* handle, const char* path, const char* filename_in_zip) {
  MzZipWriter* self = Writer(handle);
  if (path == nullptr || filename_in_zip == nullptr || self->archive == nullptr) return MZ_PARAM_ERROR;
  uint32_t posix = 0;
  if (mz_os_get_file_attribs(path, &posix) != MZ_OK) return MZ_OPEN_ERROR;
  zip_source_t* source = nullptr;
  // The link test comes before the folder test, so a link to a folder is stored here as a link.
  if (mz_os_is_symlink(path) == MZ_OK) {
    char target[kPathMaxSize];
    if (mz_os_read_symlink(path, target, sizeof(target)) != MZ_OK) return MZ_OPEN_ERROR;
    size_t length = strlen(target);
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, target, length + 1);
    // The entry's contents are the link's target text; the buffer source frees the copy once done.
    source = zip_source_buffer(self->archive, copy, length, 1);
    if (source == nullptr) free(copy);
    // The mode becomes a link with 0777 permissions, whatever the link's own attributes said.
    posix = (posix & ~0170000u) | 0120000u | 0777u;
  } else if (mz_os_is_dir(path) == MZ_OK) {
    std::string name = filename_in_zip;
    // Folder names gain a trailing '/', which EntryIsDir takes as the folder mark.
    if (name.empty() || !IsSeparator(name.back())) name += '/';
    zip_int64_t index = zip_dir_add(self->archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return MZ_WRITE_ERROR;
    return SetEntryMetadata(self, index, path, posix);
  } else {
    zip_error_t error;
    zip_error_init(&error);
    // The file's source reads it by path when libzip writes the archive at close, so the file must
    // still exist then.
    source = CreateSource(path, false, nullptr, &error);
    zip_error_fini(&error);
  }
  if (source == nullptr) return MZ_INTERNAL_ERROR;
  // ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing.
  zip_int64_t index = zip_file_add(self->archive, filename_in_zip, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // libzip did not take the source, so it is freed here.
    zip_source_free(source);
    return MZ_WRITE_ERROR;
  }
  return SetEntryMetadata(self, index, path, posix);
}

int32_t mz_zip_writer_add_path(void* handle, const char* path, const char* root_path, uint8_t recursive) {
  MzZipWriter* self = Writer(handle);
  if (path == nullptr || self->archive == nullptr) return MZ_PARAM_ERROR;
  std::string root;
  if (root_path != nullptr) {
    root = root_path;
  } else {
    // With no root_path, the root is path without its trailing slashes and last name, so stored
    // names begin with that last name.
    char parent[kPathMaxSize];
    String_CopyLength(parent, path, sizeof(parent));
    mz_path_remove_slash(parent);
    mz_path_remove_filename(parent);
    root = parent;
  }
  return AddPathBelow(self, path, root, recursive != 0);
}

int32_t mz_zip_writer_close(void* handle) {
  MzZipWriter* self = Writer(handle);
  if (self->archive == nullptr) return MZ_OK;
  // zip_close writes everything through the source's BEGIN_WRITE to COMMIT_WRITE. On failure the
  // archive is discarded, so the handle is free for another open either way.
  if (zip_close(self->archive) != 0) {
    Log_Debug("Unable to write archive (%s)", zip_strerror(self->archive));
    zip_discard(self->archive);
    self->archive = nullptr;
    return MZ_WRITE_ERROR;
  }
  self->archive = nullptr;
  return MZ_OK;
}
