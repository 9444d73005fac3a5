// Skin entries by relative name from the attached skin (a folder, or a zip archive from the skin
// store), readable as a Stream; a deflated zip entry may be read raw inside a gzip wrapper.
//
// The raw wrapper's phases (zip, raw active):
//   0 header not yet sent --first Read--> 1 streaming the stored deflate bytes
//   1 --the entry's bytes run out--> 2 trailer sent; a Read then reports the end
// Header and trailer bytes that do not fit the caller's buffer wait in a 10-byte buffer and are
// handed out before anything else. Seek moves only through Read, so the phases stay true.
#include "skin/skinfile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/file.h"
#include "core/minizip-ng/mz.h"
#include "core/minizip-ng/mz_zip_rw_core.h"
#include "core/str.h"
#include "core/stream-internal.h"

// Holds one open skin entry; exactly one of file and zipReader is set while it is open, and the
// Stream member routes generic stream calls back to the SkinFile functions.
struct SkinFileStruct {
  ClassHeader header;
  ClassPrint print;
  std::string name;  // the entry's stored name, or the full path of a disk file
  Stream stream;
  void* file = nullptr;       // content handle of a disk skin
  void* zipReader = nullptr;  // content handle of a zip skin
  // Taken from the zip entry's information; for a disk file these four stay at their last zip
  // values and are not consulted.
  uint16_t compressionMethod = 0;
  uint32_t crc = 0;
  int64_t compressedSize = 0;
  int64_t uncompressedSize = 0;
  double modifiedTime = 0;
  // The size a reader sees: for a raw deflated entry it is compressedSize plus the gzip header and
  // trailer, otherwise the entry's or disk file's uncompressed size.
  int64_t size = 0;
  int64_t position = 0;  // bytes delivered since the entry was opened
  // Wrapper bytes that did not fit the caller's buffer; gzipFill counts the bytes stored and
  // gzipRead counts those already handed out, so gzipRead < gzipFill means bytes are pending.
  uint8_t gzipBuffer[kSkinFileGzipHeaderSize] = {};
  int32_t gzipFill = 0;
  int32_t gzipRead = 0;
  // One of the kGzipPhase values; it only matters while rawActive is set.
  int32_t gzipPhase = 0;
  // rawRequested is the caller's wish, kept across Close; rawActive is whether this open really
  // streams raw, which needs a deflated zip entry.
  bool rawRequested = false;
  bool rawActive = false;
};

namespace {

// The raw wrapper's phases, in the order ReadRaw passes through them.
constexpr int32_t kGzipPhaseHeader = 0;
constexpr int32_t kGzipPhaseStreaming = 1;
constexpr int32_t kGzipPhaseTrailerSent = 2;
// The zip compression method number for deflate; only such entries may be read raw.
constexpr uint16_t kZipMethodDeflate = 8;
// The size of each discard read used when a zip entry is sought forward.
constexpr int32_t kSeekPieceSize = 8192;

// The process's attached skin. Written only at start-up and shut-down.
struct GlobalSkinFileStruct {
  // For a zip skin this is the archive's path.
  char path[kSkinFilePathSize] = "";  // empty: nothing attached; a folder ends with '/'
  bool isDirectory = false;
  int rootDescriptor = -1;  // the folder, opened when attached; every entry is opened below it
  char* storeBuffer = nullptr;
  int32_t storeLength = 0;
  SkinFileStoreGetFunction storeGet = nullptr;
  SkinFileStoreReleaseFunction storeRelease = nullptr;
};

// Filled by SkinFile_Attach and cleared by SkinFile_Remove; while attached, exactly one of
// rootDescriptor and storeBuffer is in use, chosen by isDirectory.
GlobalSkinFileStruct g_skin;
// Skin files reading the store: their readers borrow its bytes, so it is not given back under them.
std::atomic<int32_t> g_openStoreReaders{0};
// When set, OpenBeneath always takes the component walk, so the fallback can be exercised on
// kernels that have openat2.
bool g_componentWalkForTest = false;

// Checks the handle's class tag and gives back the typed struct.
SkinFileStruct* SkinFile_Self(void* handle) {
  return Class_CheckTagAs<SkinFileStruct>(handle, kSkinFileTag, __FILE__, __LINE__);
}

// The deleter that Class_Create is given; it adapts the void** form to SkinFile_Delete.
bool SkinFile_DeleteFunction(void** handle) { return SkinFile_Delete(reinterpret_cast<SkinFile*>(handle)); }

// Writes value least significant byte first, for example 0x12345678 as 78 56 34 12.
void PutLittleEndian32(uint8_t* at, uint32_t value) {
  for (int32_t index = 0; index < 4; ++index) at[index] = static_cast<uint8_t>(value >> (8 * index));
}

// ---- Folder skins: every open stays below the skin's folder ----------------------------------

// The fallback for kernels without openat2: no link is followed at all, so none can lead out.
int OpenByComponents(int rootDescriptor, const char* name, int flags) {
  // The walk keeps exactly one open directory descriptor; dup lets the loop close each step's
  // directory, the first included, without closing the skin's root.
  std::string_view rest(name);
  int directory = dup(rootDescriptor);
  if (directory < 0) return -1;
  for (;;) {
    size_t slash = rest.find('/');
    std::string component(rest.substr(0, slash));
    // An empty or "." component before a slash is skipped, so "a//b" and "./a" both open "a" and
    // then "b" below the root.
    bool last = slash == std::string_view::npos;
    if (!last) rest.remove_prefix(slash + 1);
    if (!last && (component.empty() || component == ".")) continue;
    // Inner components open as O_PATH directories and the last with the caller's flags; O_NOFOLLOW
    // on both means a link anywhere in the name ends the walk.
    int next = last ? openat(directory, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                    : openat(directory, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    int error = errno;
    close(directory);
    if (next < 0) {
      errno = error;
      return -1;
    }
    // With O_PATH and O_NOFOLLOW, openat hands back the link itself instead of failing, so a link
    // in the last place is turned into ELOOP here.
    if (last) {
      struct stat status;
      if (fstat(next, &status) == 0 && S_ISLNK(status.st_mode)) {
        close(next);
        errno = ELOOP;
        return -1;
      }
      return next;
    }
    directory = next;
  }
}

// Opens name below the skin's folder; the kernel refuses any resolution (through "..", an
// absolute link or a link climbing out) that would leave it.
int OpenBeneath(int rootDescriptor, const char* name, int flags) {
  // Everything after the first line relies on openat2's resolve flags; RESOLVE_BENEATH makes the
  // kernel fail with EXDEV, which OpenFromDisk reports as leading out of the skin.
  if (g_componentWalkForTest) return OpenByComponents(rootDescriptor, name, flags);
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long descriptor = syscall(SYS_openat2, rootDescriptor, name, &how, sizeof(how));
  // Only ENOSYS, a kernel without openat2, falls back to the walk; every other error is returned
  // as it stands.
  if (descriptor >= 0 || errno != ENOSYS) return static_cast<int>(descriptor);
  return OpenByComponents(rootDescriptor, name, flags);
}

// ENOTDIR counts as missing because it arises when a middle component of the name is a regular
// file.
bool IsMissingError(int error) { return error == ENOENT || error == ENOTDIR; }

// Opens a folder skin's entry as a File; the full path is used only for logging and as the stored
// name, since the open itself goes through the root descriptor.
bool OpenFromDisk(SkinFileStruct* self, const char* name) {
  std::string fullPath = std::string(g_skin.path) + name;
  int descriptor = -1;
  int error = 0;
  // One retry, for a file that is being replaced at that moment.
  for (int32_t attempt = 0; attempt < 2 && descriptor < 0; ++attempt) {
    // O_NONBLOCK keeps the open from blocking on a FIFO or a device; such entries are refused just
    // below by the regular-file check.
    descriptor = OpenBeneath(g_skin.rootDescriptor, name, O_RDONLY | O_NONBLOCK);
    error = descriptor < 0 ? errno : 0;
    // Missing entries and entries that lead out are final, so only other errors get the second
    // attempt.
    if (descriptor < 0 && (IsMissingError(error) || error == EXDEV || error == ELOOP)) break;
  }
  if (descriptor < 0) {
    if (IsMissingError(error)) {
      SkinFile_VerboseLog(self, 1, "Cannot find %s", fullPath.c_str());
    } else if (error == EXDEV || error == ELOOP) {
      SkinFile_Log(self, "Refusing skin entry that leads out of the skin (%s)", fullPath.c_str());
    } else {
      SkinFile_Log(self, "Cannot open %s", fullPath.c_str());
    }
    return false;
  }
  struct stat status;
  bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  void* file = nullptr;
  File_Create(&file);
  if (!regular || !File_OpenDescriptor(file, descriptor, fullPath.c_str())) {
    SkinFile_Log(self, "Cannot open %s", fullPath.c_str());
    File_Release(&file);
    close(descriptor);
    return false;
  }
  // The descriptor is closed on both outcomes.
  close(descriptor);
  self->file = file;
  self->name = fullPath;
  self->size = status.st_size;
  self->modifiedTime = static_cast<double>(status.st_mtim.tv_sec);
  // Disk files are never wrapped, so the phase is set straight to streaming and ReadOpen takes the
  // File path.
  self->rawActive = false;
  self->gzipPhase = kGzipPhaseStreaming;
  return true;
}

// ---- Zip skins -------------------------------------------------------------------------------

// A reader over the store, positioned on the entry of name (matched without case).
int32_t OpenZipAt(void** reader, const char* name) {
  *reader = mz_zip_reader_create();
  // Without a store buffer the result is MZ_OPEN_ERROR, and the created reader must still be
  // deleted by the caller, as FailZip and SkinFile_ContentExists do.
  int32_t result = g_skin.storeBuffer != nullptr
                       ? mz_zip_reader_open_buffer(*reader, reinterpret_cast<uint8_t*>(g_skin.storeBuffer),
                                                   g_skin.storeLength, 0)
                       : MZ_OPEN_ERROR;
  if (result != MZ_OK) return result;
  // The last argument asks for the entry name to be matched without case; MZ_END_OF_LIST means no
  // entry matched.
  return mz_zip_reader_locate_entry(*reader, name, 1);
}

// Puts the wrapper back to its start: a raw read begins again with the header, a plain read goes
// straight to streaming, and nothing is counted as delivered.
void ResetWrapper(SkinFileStruct* self) {
  self->gzipFill = 0;
  self->gzipRead = 0;
  self->gzipPhase = self->rawActive ? kGzipPhaseHeader : kGzipPhaseStreaming;
  self->position = 0;
}

bool FailZip(SkinFileStruct* self, void** reader, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Logs the formatted message, deletes the reader and always returns false, so each failing step in
// OpenFromZip can end with a single return.
bool FailZip(SkinFileStruct* self, void** reader, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ClassPrint_Setup(&self->print, self, "SkinFile", __FILE__, __LINE__);
  ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  mz_zip_reader_delete(reader);
  return false;
}

bool OpenFromZip(SkinFileStruct* self, const char* name) {
  SkinFile_Log(self, "Opening from zip");
  // The raw wish starts as requested and is dropped below for any entry that is not deflated,
  // since only deflate bytes fit inside a gzip wrapper.
  self->rawActive = self->rawRequested;
  void* reader = nullptr;
  int32_t result = OpenZipAt(&reader, name);
  // Any error other than a missing entry means the store itself could not be opened.
  if (result != MZ_OK && result != MZ_END_OF_LIST) return FailZip(self, &reader, "Unable to open zip for read (%d)", result);
  if (result != MZ_OK) return FailZip(self, &reader, "Cannot locate (%s %d)", name, result);
  mz_zip_file* info = nullptr;
  result = mz_zip_reader_entry_get_info(reader, &info);
  if (result != MZ_OK) return FailZip(self, &reader, "Cannot get entry info (%d)", result);
  // Directory entries are refused; only file entries are read.
  if (mz_zip_reader_entry_is_dir(reader) == MZ_OK) return FailZip(self, &reader, "Cannot open entry (%d)", MZ_EXIST_ERROR);
  // The stored name replaces the requested one, so a case-insensitive match reports the entry's
  // real spelling.
  self->name = info->filename;
  SkinFile_SetLogIdentifier(self, self->name.c_str());
  self->modifiedTime = static_cast<double>(info->modified_date);
  self->compressionMethod = info->compression_method;
  self->crc = info->crc;
  self->compressedSize = info->compressed_size;
  self->uncompressedSize = info->uncompressed_size;
  if (self->compressionMethod != kZipMethodDeflate) {
    self->rawActive = false;
    self->size = self->uncompressedSize;
  } else if (self->rawActive) {
    // For example, 1000 stored deflate bytes give a size of 1000 plus the 10 header bytes plus the
    // trailer's bytes.
    self->size = self->compressedSize + kSkinFileGzipHeaderSize + kSkinFileGzipTrailerSize;
  } else {
    self->size = self->uncompressedSize;
  }
  // ResetWrapper must follow the final rawActive decision, because it chooses the starting phase
  // from it.
  ResetWrapper(self);
  mz_zip_reader_set_raw(reader, self->rawActive ? 1 : 0);
  result = mz_zip_reader_entry_open(reader);
  if (result != MZ_OK) return FailZip(self, &reader, "Failed to read entry in zip (%d)", result);
  self->zipReader = reader;
  // Counted only once the entry is open; SkinFile_Close decrements it when it deletes the reader,
  // and SkinFile_Remove keeps the store while the count is above zero.
  g_openStoreReaders.fetch_add(1);
  return true;
}

// Hands out wrapper bytes waiting in the internal buffer.
int32_t TakeBuffered(SkinFileStruct* self, uint8_t* out, int32_t size) {
  // Hands out at most size bytes and never more than are pending, then advances gzipRead past
  // them.
  int32_t count = std::min(size, self->gzipFill - self->gzipRead);
  memcpy(out, self->gzipBuffer + self->gzipRead, static_cast<size_t>(count));
  self->gzipRead += count;
  return count;
}

// Places wrapper bytes: into the caller's buffer when they fit whole, else into the internal
// buffer, of which as much as fits goes out now.
int32_t PutWrapper(SkinFileStruct* self, const uint8_t* bytes, int32_t length, uint8_t* out, int32_t room) {
  // For example, a 10-byte header with room 4 is stored whole, 4 bytes go out now, and gzipRead 4
  // of gzipFill 10 leaves 6 for the next Read.
  if (room >= length) {
    memcpy(out, bytes, static_cast<size_t>(length));
    return length;
  }
  memcpy(self->gzipBuffer, bytes, static_cast<size_t>(length));
  self->gzipFill = length;
  self->gzipRead = 0;
  return TakeBuffered(self, out, room);
}

// Plain zip read: it returns false both at the end of the entry (got 0) and on an error, where the
// minizip error code becomes the stream's last error.
bool ReadEntry(SkinFileStruct* self, uint8_t* out, int32_t size, int32_t* count) {
  int32_t got = mz_zip_reader_entry_read(self->zipReader, out, size);
  if (got < 0) {
    SkinFile_Log(self, "Failed to read entry in zip (%d)", got);
    Stream_SetLastError(&self->stream, got);
    return false;
  }
  *count = got;
  return got > 0;
}

// Pending wrapper bytes always go first and alone, so header, data and trailer reach the caller in
// order however small the buffer is.
bool ReadRaw(SkinFileStruct* self, uint8_t* out, int32_t size, int32_t* count) {
  if (self->gzipRead < self->gzipFill) {
    *count = TakeBuffered(self, out, size);
    return true;
  }
  int32_t written = 0;
  if (self->gzipPhase == kGzipPhaseHeader) {
    uint8_t header[kSkinFileGzipHeaderSize] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x00};
    // The entry's modified time goes into the header at offset 4 as a 32-bit little-endian value.
    PutLittleEndian32(header + 4, static_cast<uint32_t>(static_cast<int64_t>(self->modifiedTime)));
    self->gzipPhase = kGzipPhaseStreaming;
    written = PutWrapper(self, header, kSkinFileGzipHeaderSize, out, size);
    // A buffer too small for the whole header gets it over this and the next calls.
    if (self->gzipRead < self->gzipFill) {
      *count = written;
      return true;
    }
  }
  if (self->gzipPhase == kGzipPhaseStreaming) {
    // When the header filled the caller's buffer exactly there is no room for data, so the entry
    // is not read in this call.
    if (written == size) {
      *count = written;
      return true;
    }
    int32_t got = mz_zip_reader_entry_read(self->zipReader, out + written, size - written);
    if (got < 0) {
      SkinFile_Log(self, "Failed to read entry in zip (%d)", got);
      Stream_SetLastError(&self->stream, got);
      return false;
    }
    // Zero bytes from the entry means its deflate data is used up, so the trailer follows in the
    // same call.
    if (got > 0) {
      *count = written + got;
      return true;
    }
    uint8_t trailer[kSkinFileGzipTrailerSize];
    // The trailer carries the entry's CRC and then its uncompressed size, truncated to 32 bits,
    // both little-endian.
    PutLittleEndian32(trailer, self->crc);
    PutLittleEndian32(trailer + 4, static_cast<uint32_t>(self->uncompressedSize));
    self->gzipPhase = kGzipPhaseTrailerSent;
    // Once the trailer is placed the phase is TrailerSent; after any buffered trailer bytes are
    // handed out, the next call falls through to false, the end.
    written += PutWrapper(self, trailer, kSkinFileGzipTrailerSize, out + written, size - written);
    *count = written;
    return true;
  }
  return false;
}

// Chooses the reader for the open kind: a disk File first, then the raw gzip wrapper, then the
// plain inflated entry.
bool ReadOpen(SkinFileStruct* self, uint8_t* out, int32_t size, int32_t* count) {
  if (self->file != nullptr) return File_Read(self->file, out, size, count);
  if (self->rawActive) return ReadRaw(self, out, size, count);
  return ReadEntry(self, out, size, count);
}

// Zip entries can be read only forward, so a seek becomes reading and discarding through
// SkinFile_Read, which keeps position and the wrapper phase consistent.
bool SeekZip(SkinFileStruct* self, int64_t offset) {
  if (offset < self->position) {
    // Behind the position: start the entry over; the wrapper starts over with it.
    mz_zip_reader_entry_close(self->zipReader);
    int32_t result = mz_zip_reader_entry_open(self->zipReader);
    if (result != MZ_OK) {
      SkinFile_Log(self, "Failed to read entry in zip (%d)", result);
      return false;
    }
    // ResetWrapper sets position to 0, so the loop below reads the whole way up to offset, for
    // example from position 5000 back to offset 2000 by reading 2000 bytes again.
    ResetWrapper(self);
  }
  uint8_t discard[kSeekPieceSize];
  while (self->position < offset) {
    int32_t got = 0;
    // For example, offset 20000 from position 0 is read as pieces of 8192, 8192 and 3616 bytes.
    int32_t piece = static_cast<int32_t>(std::min<int64_t>(kSeekPieceSize, offset - self->position));
    // A read that reports the end stops the loop; the seek still returns true, with position
    // wherever the entry ended.
    if (!SkinFile_Read(self, discard, piece, &got)) break;
  }
  return true;
}

// ---- Names -----------------------------------------------------------------------------------

bool NameHasParentComponent(std::string_view name) {
  // Each slash-separated component is compared whole, so "a/../b" and ".." match but "a..b" and
  // "..x" do not; start runs to name.size() so the component after a trailing slash is checked
  // too.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// With no logger the refusal goes to the debug log.
bool CheckName(void* logger, const char* name) {
  if (SkinFile_IsNameSafe(name)) return true;
  if (logger != nullptr) {
    SkinFile_Log(logger, "Refusing skin entry name (%s)", name);
  } else {
    Log_Debug("Refusing skin entry name (%s)", name);
  }
  return false;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(SkinFile, SkinFile_Self, print, "SkinFile");

bool SkinFile_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  SkinFileStruct* self = SkinFile_Self(handle);
  if (!SkinFile_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool SkinFile_GetVerbose(void* handle, bool* on) {
  SkinFileStruct* self = SkinFile_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool SkinFile_VLogInt(void* handle, int32_t indent, const char* format, va_list arguments) {
  SkinFileStruct* self = SkinFile_Self(handle);
  Debug_CheckPointer(format);
  return ClassPrint_VLog(&self->print, indent, format, arguments);
}

// The handle is ignored; the message goes straight to the debug log.
bool SkinFile_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

// The Stream operation table for skin files: reading, seeking, length, open state and closing are
// wired, and the null slots leave writing, peeking, asynchronous calls, flushing and telling
// unsupported.
const StreamVptr kGlobalSkinFileVptr = {
    .Peek = nullptr,
    .Write = nullptr,
    .WriteAsync = nullptr,
    .Read = StreamSlot<SkinFile_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<SkinFile_Seek>,
    .Flush = nullptr,
    .Tell = nullptr,
    .Length = StreamSlot<SkinFile_GetFilesize>,
    .IsOpen = StreamSlot<SkinFile_IsOpen>,
    .Close = StreamSlot<SkinFile_Close>,
};

// ---- The attached skin -----------------------------------------------------------------------

bool SkinFile_SetStoreReader(SkinFileStoreGetFunction get, SkinFileStoreReleaseFunction release) {
  // Must be set before SkinFile_Attach is given a zip skin, which needs storeGet; storeRelease is
  // used when the store is given back.
  g_skin.storeGet = get;
  g_skin.storeRelease = release;
  return true;
}

bool SkinFile_SetComponentWalkForTest(bool on) {
  g_componentWalkForTest = on;
  return true;
}

// Nothing to prepare; a skin is attached separately through SkinFile_Attach.
bool SkinFile_Init() { return true; }

bool SkinFile_Remove() {
  // While any skin file still reads the store nothing is released or cleared, and the skin stays
  // attached.
  int32_t open = g_openStoreReaders.load();
  if (open > 0) {
    Log_Error("Skin store kept: %d skin files still read it (%s)", open, g_skin.path);
    return false;
  }
  if (g_skin.storeBuffer != nullptr) {
    if (g_skin.storeRelease != nullptr) {
      g_skin.storeRelease(g_skin.path, &g_skin.storeBuffer, &g_skin.storeLength);
    } else {
      Log_Error("Skin store kept: no release function (%s)", g_skin.path);
    }
  }
  // The store pointer is cleared on both branches.
  g_skin.storeBuffer = nullptr;
  g_skin.storeLength = 0;
  if (g_skin.rootDescriptor >= 0) close(g_skin.rootDescriptor);
  g_skin.rootDescriptor = -1;
  g_skin.path[0] = 0;
  g_skin.isDirectory = false;
  return true;
}

// Attaching a second skin is refused until SkinFile_Remove has cleared the first.
bool SkinFile_Attach(const char* path) {
  Debug_CheckPointer(path);
  if (SkinFile_IsAttached()) {
    Log_Debug("Skin already attached (%s), not attaching (%s)", g_skin.path, path);
    return false;
  }
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    // A link whose name is gone may still open: the kernel's link to a running program's file
    // after an update replaced the file. Its name then ends in " (deleted)", so it is kept as given.
    struct stat linked;
    // Only ENOENT with a path that still stats is kept; any other realpath failure means no skin.
    if (errno != ENOENT || stat(path, &linked) != 0 || strlen(path) >= sizeof(resolved)) {
      Log_Debug("Skin not found (%s)", path);
      return false;
    }
    String_CopyLength(resolved, path, sizeof(resolved));
  }
  struct stat status;
  if (stat(resolved, &status) != 0) return false;
  bool isDirectory = S_ISDIR(status.st_mode);
  size_t length = strlen(resolved);
  // A folder needs room for the added '/' and the terminator, a file only for the terminator; for
  // example, a 10-character folder path needs a size of at least 12.
  if (static_cast<int64_t>(length) + (isDirectory ? 2 : 1) > kSkinFilePathSize) {
    Log_Debug("Skin path too long (%s)", resolved);
    return false;
  }
  if (isDirectory) {
    // The root descriptor anchors every later open in OpenBeneath, so entries resolve below this
    // folder even if the path is changed afterwards.
    int root = open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    g_skin.rootDescriptor = root;
    // realpath gives no trailing slash except for "/" itself, so the check keeps "/" from becoming
    // "//".
    if (resolved[length - 1] != '/') String_CatLength(resolved, "/", sizeof(resolved));
  } else {
    if (g_skin.storeGet == nullptr) {
      Log_Error("No skin store reader to read the skin (%s)", resolved);
      return false;
    }
    char* buffer = nullptr;
    int32_t bufferLength = 0;
    if (!g_skin.storeGet(resolved, &buffer, &bufferLength) || buffer == nullptr) {
      Log_Debug("No skin store in (%s)", resolved);
      return false;
    }
    // The reader opens the buffer only to prove it is a zip archive and is deleted at once; each
    // skin file later opens its own reader over the same buffer.
    void* reader = mz_zip_reader_create();
    int32_t result = mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(buffer), bufferLength, 0);
    mz_zip_reader_delete(&reader);
    if (result != MZ_OK) {
      Log_Debug("Skin store is not a zip archive (%s) (%d)", resolved, result);
      if (g_skin.storeRelease != nullptr) g_skin.storeRelease(resolved, &buffer, &bufferLength);
      return false;
    }
    g_skin.storeBuffer = buffer;
    g_skin.storeLength = bufferLength;
  }
  // The path is written last, and SkinFile_IsAttached tests only it, so a skin counts as attached
  // only after every step has succeeded.
  String_CopyLength(g_skin.path, resolved, sizeof(g_skin.path));
  g_skin.isDirectory = isDirectory;
  return true;
}

bool SkinFile_IsAttached() { return g_skin.path[0] != 0; }

bool SkinFile_IsNameSafe(const char* name) {
  Debug_CheckPointer(name);
  std::string_view text(name);
  // Refuses an empty name, a leading '/', any backslash and any ".." component, so a name can only
  // point inside the skin.
  return !text.empty() && text.front() != '/' && text.find('\\') == std::string_view::npos &&
         !NameHasParentComponent(text);
}

bool SkinFile_ContentExists(const char* name) {
  Debug_CheckPointer(name);
  // The probe SkinFile only carries the log identity for the checks and messages below and is
  // released at the end.
  SkinFile probe = nullptr;
  SkinFile_Create(&probe);
  bool exists = false;
  if (!SkinFile_IsAttached() || !CheckName(probe, name)) {
    exists = false;
  } else if (g_skin.isDirectory) {
    SkinFile_VerboseLog(probe, 1, "Searching on disk (%s)", name);
    // The O_PATH open tests only reachability below the root, so a directory or other non-regular
    // entry counts as existing here, unlike in SkinFile_Open.
    int descriptor = OpenBeneath(g_skin.rootDescriptor, name, O_PATH);
    exists = descriptor >= 0;
    if (exists) close(descriptor);
  } else {
    SkinFile_VerboseLog(probe, 1, "Searching in zip (%s)", name);
    void* reader = nullptr;
    exists = OpenZipAt(&reader, name) == MZ_OK;
    mz_zip_reader_delete(&reader);
  }
  SkinFile_Release(&probe);
  return exists;
}

// ---- Skin files ------------------------------------------------------------------------------

bool SkinFile_Create(SkinFile* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(SkinFileStruct, kSkinFileTag, SkinFile_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "SkinFile", __FILE__, __LINE__);
  // Pointing the stream at this object and the shared table lets generic Stream calls reach
  // SkinFile_Read, Seek and the rest.
  self->stream.object = self;
  self->stream.operations = &kGlobalSkinFileVptr;
  *out = self;
  return true;
}

bool SkinFile_Delete(SkinFile* handle) {
  Debug_CheckPointer(handle);
  SkinFileStruct* self = SkinFile_Self(*handle);
  // Closing first deletes any zip reader, so the store reader count drops before the object is
  // destroyed.
  SkinFile_Close(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

SkinFile SkinFile_AddRef(SkinFile file) { return Class_AddRef(SkinFile_Self(file)); }

int32_t SkinFile_Release(SkinFile* handle) {
  Debug_CheckPointer(handle);
  // Checks the tag before the reference is dropped.
  SkinFile_Self(*handle);
  return Class_Release(handle);
}

bool SkinFile_GetInstanceId(SkinFile file, char* buffer, int32_t size) {
  return StreamRecord_GetInstanceId(SkinFile_Self(file), buffer, size);
}

bool SkinFile_Open(SkinFile file, const char* name) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(name);
  // Opening twice without SkinFile_Close is asserted against.
  Debug_AssertText(self->file == nullptr && self->zipReader == nullptr, "SkinFile->ContentHandle == NULL",
                   "Already open");
  // The requested name serves the log messages until the open replaces it with the stored name or
  // the full disk path.
  self->name = name;
  SkinFile_SetLogIdentifier(self, name);
  if (!SkinFile_IsAttached()) {
    SkinFile_Log(self, "No skin attached");
    return false;
  }
  if (!CheckName(self, name)) return false;
  bool opened = g_skin.isDirectory ? OpenFromDisk(self, name) : OpenFromZip(self, name);
  if (!opened) {
    // Close undoes whatever part of the open succeeded, so a failed open leaves the object ready
    // for another attempt.
    SkinFile_Close(self);
    return false;
  }
  SkinFile_SetLogIdentifier(self, self->name.c_str());
  return true;
}

bool SkinFile_Close(SkinFile file) {
  SkinFileStruct* self = SkinFile_Self(file);
  if (self->file != nullptr) {
    File_Close(self->file);
    File_Release(&self->file);
  }
  if (self->zipReader != nullptr) {
    mz_zip_reader_delete(&self->zipReader);
    g_openStoreReaders.fetch_sub(1);
  }
  self->size = 0;
  self->position = 0;
  self->gzipFill = 0;
  self->gzipRead = 0;
  // rawRequested is kept, so the next Open again asks for raw reading.
  self->gzipPhase = kGzipPhaseHeader;
  self->rawActive = false;
  Stream_SetLastError(&self->stream, 0);
  return true;
}

bool SkinFile_Reset(SkinFile file) { return SkinFile_Close(file); }

bool SkinFile_IsOpen(SkinFile file) {
  SkinFileStruct* self = SkinFile_Self(file);
  return self->file != nullptr || self->zipReader != nullptr;
}

bool SkinFile_Read(SkinFile file, void* buffer, int32_t size, int32_t* bytesRead) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(bytesRead);
  *bytesRead = 0;
  // A closed file or a non-positive size reads nothing and returns false.
  if (!SkinFile_IsOpen(self) || size <= 0) return false;
  Debug_CheckPointer(buffer);
  int32_t count = 0;
  bool more = ReadOpen(self, static_cast<uint8_t*>(buffer), size, &count);
  // position advances by whatever was delivered, also on a call that returns false.
  self->position += count;
  *bytesRead = count;
  // The result is false once the entry is exhausted or on a read error; for a raw entry the call
  // that ends with the trailer still returns true.
  SkinFile_VerboseLog(self, 2, "Read %s(%d)", more ? "" : "complete ", count);
  return more;
}

bool SkinFile_Seek(SkinFile file, int64_t offset, int32_t origin) {
  SkinFileStruct* self = SkinFile_Self(file);
  // Disk files seek directly; zip entries allow only non-negative offsets from the start.
  if (self->file != nullptr) return File_Seek(self->file, offset, origin);
  if (self->zipReader == nullptr) return false;
  if (origin != kStreamSeekStart || offset < 0) {
    SkinFile_Log(self, "Cannot seek from origin (%lld:%d)", static_cast<long long>(offset), origin);
    return false;
  }
  return SeekZip(self, offset);
}

bool SkinFile_GetFilesize(SkinFile file, int64_t* size) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(size);
  *size = self->size;
  return SkinFile_IsOpen(self);
}

bool SkinFile_GetCompressedSize(SkinFile file, int64_t* size) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(size);
  *size = 0;
  if (self->zipReader == nullptr) return false;
  *size = self->compressedSize;
  // The wrapper's bytes are added so the result matches the size a raw reader gets; disk files
  // report 0 and false.
  if (self->rawActive) *size += kSkinFileGzipHeaderSize + kSkinFileGzipTrailerSize;
  return true;
}

bool SkinFile_GetUncompressedSize(SkinFile file, int64_t* size) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(size);
  *size = 0;
  if (self->zipReader == nullptr) return false;
  *size = self->uncompressedSize;
  return true;
}

bool SkinFile_GetModifiedDateEncoded(SkinFile file, double* seconds) {
  SkinFileStruct* self = SkinFile_Self(file);
  Debug_CheckPointer(seconds);
  *seconds = self->modifiedTime;
  return SkinFile_IsOpen(self);
}

bool SkinFile_GetStreamHandle(SkinFile file, Stream** out) { return StreamRecord_GetStreamHandle(SkinFile_Self(file), out); }

const char* SkinFile_GetNamePtr(SkinFile file) { return SkinFile_Self(file)->name.c_str(); }

bool SkinFile_SetReadRaw(SkinFile file, bool raw) {
  // Takes effect at the next SkinFile_Open; an open entry keeps its current mode.
  SkinFile_Self(file)->rawRequested = raw;
  return true;
}

// True only while a deflated zip entry is open with raw reading requested.
bool SkinFile_IsOpenedRaw(SkinFile file) { return SkinFile_Self(file)->rawActive; }
