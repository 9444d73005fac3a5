// Archive reader and writer on libzip, with the archive reached through a libzip source built on
// the OS stream, and every extracted or added file opened, listed, dated and linked through the
// glue's mz_os_* functions.
#include "core/minizip-ng/mz_zip_rw_core.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/minizip-ng/mz_os_core.h"
#include "core/minizip-ng/mz_strm_os_core.h"
#include "core/str.h"

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr int32_t kTemporarySuffixBytes = 6;

// ---- The libzip source over the OS stream ----------------------------------------------------

struct OsSource {
  std::string path;
  bool writable = false;
  void* readStream = nullptr;
  void* writeStream = nullptr;
  std::string temporaryPath;
  zip_error_t error;
};

void SetStreamError(OsSource* source, int libzipError, void* stream) {
  int32_t platformError = stream != nullptr ? mz_stream_os_error(stream) : 0;
  zip_error_set(&source->error, libzipError, platformError > kPlatformErrnoBase ? platformError - kPlatformErrnoBase : 0);
}

void CloseStream(void** stream) {
  if (*stream == nullptr) return;
  mz_stream_os_close(*stream);
  mz_stream_os_delete(stream);
}

int32_t OpenStream(void** stream, const char* path, int32_t mode) {
  CloseStream(stream);
  *stream = mz_stream_os_create();
  if (*stream == nullptr) return MZ_INTERNAL_ERROR;
  return mz_stream_os_open(*stream, path, mode);
}

zip_int64_t Seek(OsSource* source, void* stream, void* data, zip_uint64_t length) {
  zip_source_args_seek_t* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &source->error);
  if (seek == nullptr) return -1;
  if (stream == nullptr || mz_stream_os_seek(stream, seek->offset, seek->whence) != MZ_OK) {
    SetStreamError(source, ZIP_ER_SEEK, stream);
    return -1;
  }
  return 0;
}

zip_int64_t Tell(OsSource* source, void* stream) {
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
  if (mz_os_file_exists(source->path.c_str()) != MZ_OK) {
    zip_error_set(&source->error, ZIP_ER_READ, ENOENT);
    return -1;
  }
  zip_stat_init(stat);
  stat->size = static_cast<zip_uint64_t>(mz_os_get_file_size(source->path.c_str()));
  stat->valid |= ZIP_STAT_SIZE;
  time_t modified = 0;
  if (mz_os_get_file_date(source->path.c_str(), &modified, nullptr, nullptr) == MZ_OK) {
    stat->mtime = modified;
    stat->valid |= ZIP_STAT_MTIME;
  }
  return sizeof(*stat);
}

// A name beside the archive for the new one; random so two writers never share it.
std::string TemporaryPath(const std::string& path) {
  uint8_t random[kTemporarySuffixBytes] = {};
  mz_os_rand(random, sizeof(random));
  char hex[2 * kTemporarySuffixBytes + 1];
  String_ConvertToHex(random, sizeof(random), true, hex, sizeof(hex));
  return path + "." + hex + ".part";
}

zip_int64_t BeginWrite(OsSource* source) {
  source->temporaryPath = TemporaryPath(source->path);
  if (OpenStream(&source->writeStream, source->temporaryPath.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE) !=
      MZ_OK) {
    SetStreamError(source, ZIP_ER_TMPOPEN, source->writeStream);
    CloseStream(&source->writeStream);
    return -1;
  }
  return 0;
}

zip_int64_t CommitWrite(OsSource* source) {
  CloseStream(&source->writeStream);
  CloseStream(&source->readStream);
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
  if (!source->temporaryPath.empty()) mz_os_unlink(source->temporaryPath.c_str());
  source->temporaryPath.clear();
  return 0;
}

zip_int64_t ReadInto(OsSource* source, void* data, zip_uint64_t length) {
  int32_t asked = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  int32_t got = source->readStream != nullptr ? mz_stream_os_read(source->readStream, data, asked) : MZ_OPEN_ERROR;
  if (got < 0) {
    SetStreamError(source, ZIP_ER_READ, source->readStream);
    return -1;
  }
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
      return mz_os_unlink(source->path.c_str()) == MZ_OK ? 0 : (zip_error_set(&source->error, ZIP_ER_REMOVE, 0), -1);
    case ZIP_SOURCE_SUPPORTS:
      return source->writable ? ZIP_SOURCE_SUPPORTS_WRITABLE : ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* CreateSource(const char* path, bool writable, void* openStream, zip_error_t* error) {
  OsSource* source = new OsSource();
  source->path = path;
  source->writable = writable;
  source->readStream = openStream;
  zip_error_init(&source->error);
  zip_source_t* made = zip_source_function_create(OsSourceCallback, source, error);
  if (made == nullptr) {
    source->readStream = nullptr;
    zip_error_fini(&source->error);
    delete source;
  }
  return made;
}

// ---- Entry names and where they may go ------------------------------------------------------

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasDriveLetter(std::string_view name) { return name.size() >= 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0])); }

// Walks the segments of a relative path from a folder depth, failing when ".." climbs above 0.
bool StaysInside(std::string_view path, int32_t depth) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Absolute names, drive letters and any ".." segment are refused outright: the core's path
// normalisation folds "..", and turns '\' into '/', so such names could name a place elsewhere.
bool EntryNameIsSafe(std::string_view name) {
  if (name.empty() || IsSeparator(name[0]) || HasDriveLetter(name)) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A link target is taken from the link's own folder (depth = the link's folder segments).
bool LinkTargetIsSafe(std::string_view linkName, std::string_view target) {
  if (target.empty() || IsSeparator(target[0]) || HasDriveLetter(target)) return false;
  size_t lastSeparator = linkName.find_last_of("/\\");
  std::string_view folder = lastSeparator == std::string_view::npos ? std::string_view() : linkName.substr(0, lastSeparator);
  int32_t depth = 0;
  if (!StaysInside(folder, 0)) return false;
  for (size_t start = 0; start <= folder.size();) {
    size_t end = start;
    while (end < folder.size() && !IsSeparator(folder[end])) ++end;
    std::string_view segment = folder.substr(start, end - start);
    if (!segment.empty() && segment != ".") ++depth;
    start = end + 1;
  }
  return StaysInside(target, depth);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool IsWithin(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// ---- Reader ---------------------------------------------------------------------------------

struct MzZipReader {
  zip_t* archive = nullptr;
  zip_int64_t entryCount = 0;
  zip_int64_t entryIndex = -1;
  int32_t streamError = 0;
  std::string entryName;
  mz_zip_file entryInfo = {};
  bool raw = false;                  // entry reads give the stored (compressed) bytes
  zip_file_t* openEntry = nullptr;   // the current entry opened for reading
};

void CloseOpenEntry(MzZipReader* self) {
  if (self->openEntry != nullptr) zip_fclose(self->openEntry);
  self->openEntry = nullptr;
}

MzZipReader* Reader(void* handle) {
  Debug_CheckPointer(handle);
  return static_cast<MzZipReader*>(handle);
}

// The name as UTF-8: libzip's strict reading converts exactly the names not flagged UTF-8, so a
// raw name that it leaves unchanged is UTF-8 (or ASCII) and any other is code page 437.
int32_t LoadEntry(MzZipReader* self) {
  if (self->archive == nullptr || self->entryIndex < 0 || self->entryIndex >= self->entryCount) return MZ_END_OF_LIST;
  zip_uint64_t index = static_cast<zip_uint64_t>(self->entryIndex);
  const char* raw = zip_get_name(self->archive, index, ZIP_FL_ENC_RAW);
  const char* strict = zip_get_name(self->archive, index, ZIP_FL_ENC_STRICT);
  zip_stat_t stat;
  if (raw == nullptr || strict == nullptr || zip_stat_index(self->archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
    return MZ_FORMAT_ERROR;
  bool storedAsUtf8 = strcmp(raw, strict) == 0;
  uint8_t* converted =
      mz_os_utf8_string_create(raw, storedAsUtf8 ? MZ_ENCODING_UTF8 : MZ_ENCODING_CODEPAGE_437);
  self->entryName = converted != nullptr ? reinterpret_cast<const char*>(converted) : "";
  mz_os_utf8_string_delete(&converted);

  mz_zip_file& info = self->entryInfo;
  info = {};
  bool nonAscii = false;
  for (const char* byte = raw; *byte != 0; ++byte) nonAscii |= (static_cast<unsigned char>(*byte) & 0x80) != 0;
  info.flag = storedAsUtf8 && nonAscii ? MZ_ZIP_FLAG_UTF8 : 0;
  info.compression_method = stat.comp_method;
  info.modified_date = stat.mtime;
  info.crc = stat.crc;
  info.compressed_size = static_cast<int64_t>(stat.comp_size);
  info.uncompressed_size = static_cast<int64_t>(stat.size);
  zip_file_get_external_attributes(self->archive, index, 0, &info.host_system, &info.external_fa);
  info.filename = self->entryName.c_str();
  return MZ_OK;
}

bool EntryIsDir(const MzZipReader* self) {
  const std::string& name = self->entryName;
  if (!name.empty() && IsSeparator(name.back())) return true;
  if (self->entryInfo.host_system == ZIP_OPSYS_UNIX) return S_ISDIR(self->entryInfo.external_fa >> 16);
  return (self->entryInfo.external_fa & 0x10) != 0;
}

bool EntryIsSymlink(const MzZipReader* self) {
  return self->entryInfo.host_system == ZIP_OPSYS_UNIX && S_ISLNK(self->entryInfo.external_fa >> 16);
}

// The entry's bytes: into a string (link targets) or an OS stream.
int32_t CopyEntry(MzZipReader* self, void* stream, std::string* into) {
  zip_file_t* entry = zip_fopen_index(self->archive, static_cast<zip_uint64_t>(self->entryIndex), 0);
  if (entry == nullptr) return MZ_FORMAT_ERROR;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  int32_t result = MZ_OK;
  for (;;) {
    zip_int64_t got = zip_fread(entry, buffer.get(), kCopyBufferSize);
    if (got < 0) {
      zip_error_t* error = zip_file_get_error(entry);
      result = zip_error_code_zip(error) == ZIP_ER_CRC ? MZ_CRC_ERROR : MZ_READ_ERROR;
      break;
    }
    if (got == 0) break;
    if (into != nullptr) {
      into->append(buffer.get(), static_cast<size_t>(got));
    } else if (mz_stream_os_write(stream, buffer.get(), static_cast<int32_t>(got)) != got) {
      result = MZ_WRITE_ERROR;
      break;
    }
  }
  zip_fclose(entry);
  return result;
}

void ApplyDateAndAttributes(const MzZipReader* self, const char* path) {
  const mz_zip_file& info = self->entryInfo;
  mz_os_set_file_date(path, info.modified_date, info.modified_date, info.modified_date);
  uint32_t posix = 0;
  if (info.host_system == ZIP_OPSYS_UNIX && (info.external_fa >> 16) != 0) {
    posix = info.external_fa >> 16;
  } else {
    mz_zip_attrib_win32_to_posix(info.external_fa & 0xFF, &posix);
  }
  mz_os_set_file_attribs(path, posix);
}

// linkName places the link below the folder its target may not leave: the entry's whole name
// when extracting everything, only its file name when the caller picked the path.
int32_t SaveLink(MzZipReader* self, const char* path, std::string_view linkName) {
  std::string target;
  int32_t result = CopyEntry(self, nullptr, &target);
  if (result != MZ_OK) return result;
  if (!LinkTargetIsSafe(linkName, target)) {
    Log_Error("Refusing archive link leaving its folder (%s -> %s)", self->entryName.c_str(), target.c_str());
    return MZ_PARAM_ERROR;
  }
  mz_os_unlink(path);
  return mz_os_make_symlink(path, target.c_str());
}

int32_t SaveRegular(MzZipReader* self, const char* path) {
  // A link left at the target (by an earlier entry) would carry the data elsewhere: the file
  // takes the link's place instead.
  if (mz_os_is_symlink(path) == MZ_OK) mz_os_unlink(path);
  void* stream = mz_stream_os_create();
  int32_t result = mz_stream_os_open(stream, path, MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE);
  if (result == MZ_OK) result = CopyEntry(self, stream, nullptr);
  mz_stream_os_close(stream);
  mz_stream_os_delete(&stream);
  if (result == MZ_OK) ApplyDateAndAttributes(self, path);
  return result;
}

int32_t SaveEntryTo(MzZipReader* self, const char* path, std::string_view linkName) {
  if (EntryIsDir(self)) return mz_dir_make(path);
  if (EntryIsSymlink(self)) return SaveLink(self, path, linkName);
  return SaveRegular(self, path);
}

// ---- Writer ---------------------------------------------------------------------------------

struct MzZipWriter {
  zip_t* archive = nullptr;
};

MzZipWriter* Writer(void* handle) {
  Debug_CheckPointer(handle);
  return static_cast<MzZipWriter*>(handle);
}

int32_t SetEntryMetadata(MzZipWriter* self, zip_int64_t index, const char* path, uint32_t posix) {
  time_t modified = 0;
  if (mz_os_get_file_date(path, &modified, nullptr, nullptr) == MZ_OK)
    zip_file_set_mtime(self->archive, static_cast<zip_uint64_t>(index), modified, 0);
  zip_file_set_external_attributes(self->archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, posix << 16);
  return MZ_OK;
}

// The name of path inside the archive: its part below root ("" for the root itself).
std::string ArchiveName(std::string_view path, std::string_view root) {
  while (!root.empty() && IsSeparator(root.back())) root.remove_suffix(1);
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && IsSeparator(path[root.size()]))
    return std::string(path.substr(root.size() + 1));
  return path == root ? std::string() : std::string(path);
}

int32_t AddPathBelow(MzZipWriter* self, const char* path, const std::string& root, bool recursive) {
  std::string name = ArchiveName(path, root);
  bool isFolder = mz_os_is_dir(path) == MZ_OK;
  if (!name.empty()) {
    int32_t result = mz_zip_writer_add_file(self, path, name.c_str());
    if (result != MZ_OK) return result;
  }
  if (!isFolder || !recursive) return MZ_OK;
  void* dir = mz_os_open_dir(path);
  if (dir == nullptr) return MZ_EXIST_ERROR;
  std::vector<std::string> children;
  for (struct dirent* entry = mz_os_read_dir(dir); entry != nullptr; entry = mz_os_read_dir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    children.emplace_back(entry->d_name);
  }
  mz_os_close_dir(dir);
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
  return CreateSource(path, writable, nullptr, error);
}

// ---- Reader interface -----------------------------------------------------------------------

void* mz_zip_reader_create(void) { return new MzZipReader(); }

void mz_zip_reader_delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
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
  if (mz_stream_os_open(stream, path, MZ_OPEN_MODE_READ) != MZ_OK) {
    self->streamError = mz_stream_os_error(stream);
    mz_stream_os_delete(&stream);
    return MZ_OPEN_ERROR;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateSource(path, false, stream, &error);
  if (source == nullptr) {
    mz_stream_os_delete(&stream);
    zip_error_fini(&error);
    return MZ_INTERNAL_ERROR;
  }
  self->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (self->archive == nullptr) {
    Log_Debug("Unable to read archive (%s) (%s)", path, zip_error_strerror(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return MZ_FORMAT_ERROR;
  }
  zip_error_fini(&error);
  self->entryCount = zip_get_num_entries(self->archive, 0);
  self->entryIndex = -1;
  return MZ_OK;
}

int32_t mz_zip_reader_close(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  if (self->archive != nullptr) zip_discard(self->archive);
  self->archive = nullptr;
  self->entryCount = 0;
  self->entryIndex = -1;
  self->entryName.clear();
  return MZ_OK;
}

int32_t mz_zip_reader_get_stream_error(void* handle) { return Reader(handle)->streamError; }

int32_t mz_zip_reader_goto_first_entry(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  self->entryIndex = 0;
  return LoadEntry(self);
}

int32_t mz_zip_reader_goto_next_entry(void* handle) {
  MzZipReader* self = Reader(handle);
  CloseOpenEntry(self);
  if (self->entryIndex < self->entryCount) ++self->entryIndex;
  return LoadEntry(self);
}

int32_t mz_zip_reader_entry_get_info(void* handle, mz_zip_file** info) {
  MzZipReader* self = Reader(handle);
  if (info == nullptr) return MZ_PARAM_ERROR;
  *info = nullptr;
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
  const char* fileName = nullptr;
  mz_path_get_filename(self->entryName.c_str(), &fileName);
  return SaveEntryTo(self, path, fileName != nullptr ? fileName : "");
}

int32_t mz_zip_reader_save_all(void* handle, const char* destination_dir) {
  MzZipReader* self = Reader(handle);
  if (destination_dir == nullptr || self->archive == nullptr) return MZ_PARAM_ERROR;
  for (int32_t result = mz_zip_reader_goto_first_entry(self); result == MZ_OK;
       result = mz_zip_reader_goto_next_entry(self)) {
    if (!EntryNameIsSafe(self->entryName)) {
      Log_Error("Refusing archive entry outside the target folder (%s)", self->entryName.c_str());
      return MZ_PARAM_ERROR;
    }
  }
  if (mz_dir_make(destination_dir) != MZ_OK) return MZ_INTERNAL_ERROR;
  char destination[kPathMaxSize];
  mz_path_resolve(destination_dir, destination, sizeof(destination));
  std::string root = RealPath(destination);
  if (root.empty()) return MZ_INTERNAL_ERROR;
  std::string checkedFolder;
  int32_t result = mz_zip_reader_goto_first_entry(self);
  for (; result == MZ_OK; result = mz_zip_reader_goto_next_entry(self)) {
    std::string target = root + "/" + self->entryName;
    std::string folder = target.substr(0, target.find_last_of('/'));
    if (folder != checkedFolder) {
      if (mz_dir_make(folder.c_str()) != MZ_OK) return MZ_INTERNAL_ERROR;
      // A link made by an earlier entry (or left in the folder) must not carry files elsewhere.
      if (!IsWithin(RealPath(folder), root)) {
        Log_Error("Refusing archive entry outside the target folder (%s)", self->entryName.c_str());
        return MZ_PARAM_ERROR;
      }
      checkedFolder = folder;
    }
    int32_t saved = SaveEntryTo(self, target.c_str(), self->entryName);
    if (saved != MZ_OK) return saved;
  }
  return result == MZ_END_OF_LIST ? MZ_OK : result;
}

int32_t mz_zip_reader_open_buffer(void* handle, uint8_t* buf, int32_t len, uint8_t copy) {
  MzZipReader* self = Reader(handle);
  if (buf == nullptr || len < 0) return MZ_PARAM_ERROR;
  mz_zip_reader_close(self);
  void* bytes = buf;
  if (copy != 0) {
    bytes = malloc(len > 0 ? static_cast<size_t>(len) : 1);
    memcpy(bytes, buf, static_cast<size_t>(len));
  }
  zip_error_t error;
  zip_error_init(&error);
  // With copy the source frees its own bytes when the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(bytes, static_cast<zip_uint64_t>(len), copy != 0 ? 1 : 0, &error);
  if (source == nullptr) {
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
  self->entryCount = zip_get_num_entries(self->archive, 0);
  self->entryIndex = -1;
  return MZ_OK;
}

int32_t mz_zip_reader_locate_entry(void* handle, const char* filename, uint8_t ignore_case) {
  MzZipReader* self = Reader(handle);
  if (filename == nullptr) return MZ_PARAM_ERROR;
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
  self->openEntry = zip_fopen_index(self->archive, index, self->raw ? ZIP_FL_COMPRESSED : 0);
  return self->openEntry != nullptr ? MZ_OK : MZ_FORMAT_ERROR;
}

int32_t mz_zip_reader_entry_is_open(void* handle) { return Reader(handle)->openEntry != nullptr ? MZ_OK : MZ_EXIST_ERROR; }

int32_t mz_zip_reader_entry_read(void* handle, void* buf, int32_t len) {
  MzZipReader* self = Reader(handle);
  if (buf == nullptr || len < 0) return MZ_PARAM_ERROR;
  if (self->openEntry == nullptr) return MZ_PARAM_ERROR;
  zip_int64_t got = zip_fread(self->openEntry, buf, static_cast<zip_uint64_t>(len));
  if (got < 0) return zip_error_code_zip(zip_file_get_error(self->openEntry)) == ZIP_ER_CRC ? MZ_CRC_ERROR : MZ_READ_ERROR;
  return static_cast<int32_t>(got);
}

int32_t mz_zip_reader_entry_close(void* handle) {
  CloseOpenEntry(Reader(handle));
  return MZ_OK;
}

// ---- Writer interface -----------------------------------------------------------------------

void* mz_zip_writer_create(void) { return new MzZipWriter(); }

void mz_zip_writer_delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  MzZipWriter* self = Writer(*handle);
  if (self->archive != nullptr) zip_discard(self->archive);
  delete self;
  *handle = nullptr;
}

int32_t mz_zip_writer_open_file(void* handle, const char* path, int64_t, uint8_t append) {
  MzZipWriter* self = Writer(handle);
  if (path == nullptr || self->archive != nullptr) return MZ_PARAM_ERROR;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateSource(path, true, nullptr, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return MZ_INTERNAL_ERROR;
  }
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
  if (mz_os_is_symlink(path) == MZ_OK) {
    char target[kPathMaxSize];
    if (mz_os_read_symlink(path, target, sizeof(target)) != MZ_OK) return MZ_OPEN_ERROR;
    size_t length = strlen(target);
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, target, length + 1);
    source = zip_source_buffer(self->archive, copy, length, 1);
    if (source == nullptr) free(copy);
    posix = (posix & ~0170000u) | 0120000u | 0777u;
  } else if (mz_os_is_dir(path) == MZ_OK) {
    std::string name = filename_in_zip;
    if (name.empty() || !IsSeparator(name.back())) name += '/';
    zip_int64_t index = zip_dir_add(self->archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return MZ_WRITE_ERROR;
    return SetEntryMetadata(self, index, path, posix);
  } else {
    zip_error_t error;
    zip_error_init(&error);
    source = CreateSource(path, false, nullptr, &error);
    zip_error_fini(&error);
  }
  if (source == nullptr) return MZ_INTERNAL_ERROR;
  zip_int64_t index = zip_file_add(self->archive, filename_in_zip, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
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
  if (zip_close(self->archive) != 0) {
    Log_Debug("Unable to write archive (%s)", zip_strerror(self->archive));
    zip_discard(self->archive);
    self->archive = nullptr;
    return MZ_WRITE_ERROR;
  }
  self->archive = nullptr;
  return MZ_OK;
}
