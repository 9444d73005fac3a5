// The file-piece back end: one file per piece under a root directory, read and written whole with
// asynchronous file I/O, erased one at a time with the directories it leaves empty.
//
// Piece names are built only from the piece-name format expanded with the metafile's checked id and
// the piece's digest text, and only when that name stays inside the root by the file storage's rule.
// Every piece file is then reached as the file storage reaches its files: its directory resolved
// below the root without following any link, the file opened, tested and erased relative to it, so
// a link planted anywhere under the root cannot carry a write or an erase outside it.
#include "base/storagefilepiece.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <string_view>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagefile.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/asyncfile.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr int32_t kPieceFormatSize = 320;
constexpr int32_t kRootPathSize = 1024;
constexpr int32_t kDigestTextSize = 134;
// Open modes of the file layer.
constexpr int32_t kOpenRead = FILE_READ | FILE_SHAREREAD;
constexpr int32_t kOpenWrite = FILE_READ | FILE_WRITE;
constexpr int32_t kOpenWriting = FILE_WRITE | FILE_APPEND;
// The detail a piece name that could leave the root, or pass a link, is refused with (the file
// storage's errno).
constexpr int32_t kOutsideRootError = kPlatformErrnoBase + EXDEV;

struct StorageFilePieceStruct {
  ClassHeader header;
  ClassPrint print;
  CriticalSection lock = nullptr;
  int32_t extraOpenFlags = 0;
  std::string pieceFormat;
  std::string rootPath;
};

StorageFilePieceStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageFilePieceStruct>(handle, kStorageFilePieceTag, __FILE__, __LINE__);
}

// One read or write of a piece file, from its start to its completion on a file-layer thread.
struct PieceTransfer {
  StorageFilePieceStruct* backEnd;
  StorageOperation* operation;
  void* request;
  uint8_t* pointer;
  AsyncFile file;
  int32_t length;
  bool write;
};

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageFilePiece, Self, print, "StorageFilePiece");
CLASS_REFCOUNT_DEFINE(StorageFilePiece, void*, Self);

bool StorageFilePiece_GetVerbose(void* backEnd) { return StorageFilePiece_IsVerboseLevel(backEnd, 1); }

bool StorageFilePiece_VerboseLog(void* backEnd, const char* format, ...) {
  StorageFilePieceStruct* self = Self(backEnd);
  if (!StorageFilePiece_GetVerbose(backEnd)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageFilePiece_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFilePieceStruct* self = Self(*backEnd);
  CriticalSection_Delete(&self->lock);
  Class_Destroy(self);
  *backEnd = nullptr;
  return true;
}

bool StorageFilePiece_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFilePieceStruct* self =
      Class_Create(StorageFilePieceStruct, kStorageFilePieceTag, StorageFilePiece_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageFilePiece", __FILE__, __LINE__);
  CriticalSection_Create(&self->lock);
  *backEnd = self;
  return true;
}

// ---- Configuration ----

namespace {

bool MissingSetting(StorageFilePieceStruct* self, const char* key) {
  StorageFilePiece_Log(self, "Configuration dictionary missing %s", key);
  return false;
}

}  // namespace

bool StorageFilePiece_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags) {
  StorageFilePieceStruct* self = Self(backEnd);
  char pieceFormat[kPieceFormatSize] = "";
  if (!Storage_ConfigGetString(appConfig, storageConfig, "pieceFormat", pieceFormat, sizeof(pieceFormat)))
    return MissingSetting(self, "pieceFormat");
  bool systemBuffer = true;
  if (!Storage_ConfigGetBoolean(appConfig, storageConfig, "systemBuffer", &systemBuffer))
    return MissingSetting(self, "systemBuffer");
  char path[kRootPathSize] = "";
  if (storageConfig == nullptr || !Dictionary_GetStringByKey(storageConfig, "path", path, sizeof(path)) || path[0] == 0)
    return MissingSetting(self, "path");
  char root[kRootPathSize] = "";
  Path_Resolve(path, root, sizeof(root));
  Path_FixSlash(root, sizeof(root), true);

  self->pieceFormat = pieceFormat;
  self->extraOpenFlags = systemBuffer ? 0 : FILE_NOBUFFER;
  self->rootPath = root;
  if (flags != nullptr && (!Path_DirectoryExists(root) || Path_IsDirectoryEmpty(root))) *flags |= 1;
  Storage_SetIdentifier(storage, root);
  return true;
}

bool StorageFilePiece_Shutdown(void* backEnd, void*) {
  // Transfers in flight finish on the file layer's threads and complete their own operations.
  Self(backEnd);
  return true;
}

bool StorageFilePiece_SetActive(void* backEnd, void*, bool) {
  Self(backEnd);
  return true;
}

bool StorageFilePiece_Process(void* backEnd, void*) {
  Self(backEnd);
  return true;
}

bool StorageFilePiece_Dump(void* backEnd, void*, void* dictionary) {
  StorageFilePieceStruct* self = Self(backEnd);
  Dictionary_SetInt32ByKey(dictionary, "extraFileFlags", self->extraOpenFlags);
  Dictionary_SetStringByKey(dictionary, "outputPath", self->rootPath.c_str());
  Dictionary_SetStringByKey(dictionary, "pieceFormat", self->pieceFormat.c_str());
  return true;
}

// ---- Paths and files ----

namespace {

// The piece's file name relative to the root. False, with a log line, when the name cannot be
// expanded or could leave the root. The expanded name must pass the rule content names pass for
// the file storage: relative, no "." or ".." component, no backslash. Leading separators are
// dropped first: the system reads "root//name" as "root/name" as well.
bool StorageFilePiece_GetPath(StorageFilePieceStruct* self, void* storage, void* metafile, int32_t index,
                              std::string* relative) {
  relative->clear();
  char name[kPathMaxSize] = "";
  bool expanded = !self->rootPath.empty() &&
                  Storage_Format(storage, self->pieceFormat.c_str(), metafile, index, nullptr, name, sizeof(name));
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  if (!expanded || !FileList_IsSafeName(trimmed.data(), static_cast<int32_t>(trimmed.size())) ||
      self->rootPath.size() + trimmed.size() >= static_cast<size_t>(kPathMaxSize)) {
    StorageFilePiece_Log(self, "Piece path outside storage (%s)", name);
    return false;
  }
  *relative = trimmed;
  return true;
}

// Where a piece file is: its directory, resolved below the root, and its entry there.
struct PiecePlace {
  int directory = -1;
  std::string leaf;
  std::string path;  // the whole path, for log lines and the file layer
  PiecePlace() = default;
  PiecePlace(const PiecePlace&) = delete;
  PiecePlace& operator=(const PiecePlace&) = delete;
  ~PiecePlace() {
    if (directory >= 0) close(directory);
  }
};

// The detail a failed resolution or open completes with: a link or a way out is a refusal.
int32_t PlaceError(int error) {
  return error == EXDEV || error == ELOOP ? kOutsideRootError : kPlatformErrnoBase + error;
}

// Resolves the piece's directory below the root (made, with the root, when create is set); 0, or
// the errno value of the failure (EXDEV for a link or a way out in the way).
int ResolvePlace(StorageFilePieceStruct* self, const std::string& relative, bool create, PiecePlace* place) {
  size_t slash = relative.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  place->leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  place->path = self->rootPath + relative;
  int error = 0;
  place->directory = StorageFile_OpenDirectoryBeneath(self->rootPath.c_str(), directory.c_str(), create, &error);
  return place->directory >= 0 ? 0 : error;
}

// What is at the piece's entry, without following a link there: 0 with *status filled, ENOENT when
// there is nothing, EXDEV for a link, else the errno value.
int StatPlace(const PiecePlace& place, struct stat* status) {
  if (fstatat(place.directory, place.leaf.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(status->st_mode) ? EXDEV : 0;
}

bool StorageFilePiece_Open(StorageFilePieceStruct* self, void* storage, const PiecePlace& place, int32_t mode,
                           int32_t* error, AsyncFile* file) {
  *error = 0;
  *file = nullptr;
  AsyncFile opened = nullptr;
  AsyncFile_Create(&opened);
  AsyncFile_SetRetries(opened, 1);
  MeterRW meter = nullptr;
  if (AsyncFile_GetMeterRWHandle(opened, &meter)) MeterRW_SetParentHandle(meter, Storage_GetMeterRWHandle(storage));
  struct stat status;
  if ((mode & kOpenWriting) == 0) {
    mode |= FILE_QUIETMISSING;
  } else if (StatPlace(place, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0) {
    // Made writable through the directory, never through a link at the entry.
    fchmodat(place.directory, place.leaf.c_str(), (status.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
  }
  if (!AsyncFile_OpenAt(opened, place.directory, place.leaf.c_str(), place.path.c_str(), mode | self->extraOpenFlags)) {
    *error = AsyncFile_GetLastError(opened);
    if (*error == kPlatformErrnoBase + ELOOP) *error = kOutsideRootError;
    StorageFilePiece_VerboseLog(self, "Unable to open (%s) (%d)", place.path.c_str(), *error);
    AsyncFile_Release(&opened);
    return false;
  }
  *file = opened;
  return true;
}

void StorageFilePiece_FileOperationComplete(PieceTransfer* transfer, int32_t error, int32_t detail) {
  StorageRequest_ReleasePointer(transfer->request, &transfer->pointer);
  AsyncFile_Close(transfer->file);
  AsyncFile_Release(&transfer->file);
  StorageOperation* operation = transfer->operation;
  void* backEnd = transfer->backEnd;
  delete transfer;
  StorageFilePiece_Release(&backEnd);
  Storage_OperationComplete(operation, error, detail);
}

bool StorageFilePiece_FileReadOperationComplete(void*, void* user, int64_t, unsigned char*, int bytes, int error) {
  auto* transfer = static_cast<PieceTransfer*>(user);
  if (error != 0) {
    StorageFilePiece_FileOperationComplete(transfer, kStorageErrorOS, error);
    return true;
  }
  StorageRequest_AddContentLength(transfer->request, bytes);
  StorageFilePiece_FileOperationComplete(transfer, 0, 0);
  return true;
}

bool StorageFilePiece_FileWriteOperationComplete(void*, void* user, int64_t, unsigned char*, int bytes, int error) {
  auto* transfer = static_cast<PieceTransfer*>(user);
  if (error != 0) {
    StorageFilePiece_FileOperationComplete(transfer, kStorageErrorOS, error);
    return true;
  }
  if (bytes != transfer->length) {
    StorageFilePiece_FileOperationComplete(transfer, kStorageErrorUnderflow, 0);
    return true;
  }
  // A shorter piece replacing a longer one must not keep the old one's tail.
  if (!AsyncFile_TruncateAt(transfer->file, transfer->length)) {
    StorageFilePiece_FileOperationComplete(transfer, kStorageErrorOS, AsyncFile_GetLastError(transfer->file));
    return true;
  }
  StorageFilePiece_FileOperationComplete(transfer, 0, 0);
  return true;
}

// Opens the piece file of the member's piece and starts the transfer of length bytes between its
// start and the request buffer at bufferOffset.
bool StartTransfer(StorageFilePieceStruct* self, StorageOperation* operation, void* request, void* member,
                   int32_t mode, int32_t bufferOffset, int32_t length, bool write) {
  void* storage = Storage_OperationGetStorage(operation);
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  int32_t index = StorageRequest_MemberGetIndex(request, member);
  std::string relative;
  if (!StorageFilePiece_GetPath(self, storage, metafile, index, &relative))
    return Storage_OperationComplete(operation, kStorageErrorOS, kOutsideRootError);
  PiecePlace place;
  if (int failure = ResolvePlace(self, relative, write, &place); failure != 0)
    return Storage_OperationComplete(operation, kStorageErrorOS, PlaceError(failure));
  int32_t error = 0;
  AsyncFile file = nullptr;
  if (!StorageFilePiece_Open(self, storage, place, mode, &error, &file))
    return Storage_OperationComplete(operation, kStorageErrorOS, error);
  auto* transfer = new PieceTransfer{self, operation, request, nullptr, file, length, write};
  StorageFilePiece_AddRef(self);
  StorageRequest_GetPointerAt(request, bufferOffset, &transfer->pointer);
  if (write)
    AsyncFile_Write(file, 0, transfer->pointer, length, transfer, StorageFilePiece_FileWriteOperationComplete);
  else
    AsyncFile_Read(file, 0, transfer->pointer, length, transfer, StorageFilePiece_FileReadOperationComplete);
  return true;
}

void* OperationMember(StorageOperation* operation) {
  return reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
}

}  // namespace

// ---- Entries ----

bool StorageFilePiece_Exists(void* backEnd, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backEnd);
  void* request = Storage_OperationGetArgument1(operation);
  void* member = OperationMember(operation);
  std::string relative;
  if (!StorageFilePiece_GetPath(self, Storage_OperationGetStorage(operation), StorageRequest_GetMetaFileHandle(request),
                                StorageRequest_MemberGetIndex(request, member), &relative))
    return Storage_OperationComplete(operation, kStorageErrorOS, kOutsideRootError);
  PiecePlace place;
  struct stat status;
  int failure = ResolvePlace(self, relative, false, &place);
  if (failure == 0) failure = StatPlace(place, &status);
  if (failure == ENOENT) return Storage_OperationComplete(operation, kStorageErrorNotFound, 0);
  if (failure != 0) return Storage_OperationComplete(operation, kStorageErrorOS, PlaceError(failure));
  return Storage_OperationComplete(operation, 0, 0);
}

bool StorageFilePiece_Get(void* backEnd, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backEnd);
  void* request = Storage_OperationGetArgument1(operation);
  void* member = OperationMember(operation);
  if (!StorageRequest_MemberIsIndexFirst(request, member)) return Storage_OperationComplete(operation, 0, 0);
  int32_t pieceLength = 0;
  PieceList_GetPieceLength(MetaFile_GetPieceListHandle(StorageRequest_GetMetaFileHandle(request)), &pieceLength);
  // The piece's place in the buffer in the storage's form: pieces stored without padding are
  // packed at their unpadded offsets.
  bool padded = (Storage_GetFlags(Storage_OperationGetStorage(operation)) & kStorageFlagPad) != 0;
  int32_t bufferOffset = padded ? StorageRequest_MemberGetBufferOffset(request, member)
                                : StorageRequest_MemberGetUnpadBufferOffset(request, member);
  // The piece, a header and a container's fields, but never past the end of the buffer.
  int64_t room = static_cast<int64_t>(StorageRequest_AllocSize(request)) - bufferOffset;
  int64_t length = std::min<int64_t>(static_cast<int64_t>(pieceLength) + kStorageRequestSlack, room);
  if (length <= 0) return Storage_OperationComplete(operation, kStorageErrorUnderflow, 0);
  return StartTransfer(self, operation, request, member, kOpenRead, bufferOffset, static_cast<int32_t>(length), false);
}

bool StorageFilePiece_Put(void* backEnd, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backEnd);
  void* request = Storage_OperationGetArgument1(operation);
  void* member = OperationMember(operation);
  if (!StorageRequest_MemberIsIndexFirst(request, member)) return Storage_OperationComplete(operation, 0, 0);
  int32_t bufferOffset = StorageRequest_MemberGetBufferOffset(request, member);
  int64_t length = 0;
  if (StorageRequest_HasFlag(request, kStorageFlagGZip | kStorageFlagAES256)) {
    // A compressed or encrypted piece is one opaque run from the start of the contents; it cannot
    // share the request with another piece.
    void* last = member;
    void* next = nullptr;
    while (StorageRequest_MemberGetNext(request, last, &next)) last = next;
    int32_t index = StorageRequest_MemberGetIndex(request, member);
    if (bufferOffset != 0 || StorageRequest_MemberGetIndex(request, last) != index)
      return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
    length = StorageRequest_GetContentLength(request);
  } else {
    bool padded = StorageRequest_HasFlag(request, kStorageFlagPad);
    void* current = member;
    do {
      length += StorageRequest_MemberGetLength(request, current);
      if (padded) length += StorageRequest_MemberGetPadding(request, current);
      if (StorageRequest_MemberIsIndexLast(request, current)) break;
    } while (StorageRequest_MemberGetNext(request, current, &current));
    if (!padded) bufferOffset = StorageRequest_MemberGetUnpadBufferOffset(request, member);
  }
  if (length <= 0 || bufferOffset + length > StorageRequest_AllocSize(request))
    return Storage_OperationComplete(operation, kStorageErrorUnderflow, 0);
  return StartTransfer(self, operation, request, member, kOpenWrite, bufferOffset, static_cast<int32_t>(length), true);
}

namespace {

void LogCollapsed(void* user, const char* path) {
  StorageFilePiece_VerboseLog(user, "Collapse Directory (%s)", path);
}

// Removes the directories the erased piece leaves empty, up to and including the root.
void CollapseDirectories(StorageFilePieceStruct* self, const std::string& relative) {
  core::ScopedCriticalSection hold(self->lock);
  StorageFile_CollapseDirectoriesBeneath(self->rootPath.c_str(), relative.c_str(), LogCollapsed, self);
}

}  // namespace

bool StorageFilePiece_Erase(void* backEnd, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backEnd);
  void* storage = Storage_OperationGetStorage(operation);
  void* metafile = Storage_OperationGetArgument1(operation);
  int32_t index = static_cast<int32_t>(Storage_OperationGetArgument2(operation));
  void* pieceList = MetaFile_GetPieceListHandle(metafile);
  int32_t pieceTotal = 0;
  PieceList_GetPieceTotal(pieceList, &pieceTotal);
  char digest[kDigestTextSize] = "";
  if (index < 0 || index >= pieceTotal || !PieceList_GetDigestStringByIndex(pieceList, index, digest, sizeof(digest)) ||
      digest[0] == 0)
    return Storage_OperationComplete(operation, 0, 0);
  StorageFilePiece_VerboseLog(self, "Erase (%s)", digest);
  std::string relative;
  if (!StorageFilePiece_GetPath(self, storage, metafile, index, &relative))
    return Storage_OperationComplete(operation, kStorageErrorOS, kOutsideRootError);
  PiecePlace place;
  struct stat status;
  int failure = ResolvePlace(self, relative, false, &place);
  if (failure == 0) failure = StatPlace(place, &status);
  if (failure == 0 && S_ISDIR(status.st_mode)) failure = EISDIR;
  if (failure == 0 && unlinkat(place.directory, place.leaf.c_str(), 0) != 0) failure = errno;
  if (failure == ENOENT) return Storage_OperationComplete(operation, 0, 0);
  if (failure != 0) return Storage_OperationComplete(operation, kStorageErrorOS, PlaceError(failure));
  CollapseDirectories(self, relative);
  Storage_SetIOTime(storage, Time_GetCurrent());
  return Storage_OperationComplete(operation, 0, 0);
}

bool StorageFilePiece_FileErase(void* backEnd, StorageOperation* operation) {
  Self(backEnd);
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

bool StorageFilePiece_FileComplete(void* backEnd, StorageOperation* operation) {
  Self(backEnd);
  return Storage_OperationComplete(operation, 0, 0);
}

const StorageInterface StorageFilePiece_INTERFACE = {
    .Name = "StorageFilePiece",
    .Create = StorageFilePiece_Create,
    .AddRef = StorageFilePiece_AddRef,
    .Release = StorageFilePiece_Release,
    .SetLogCallback = StorageFilePiece_SetLogCallback,
    .Configure = StorageFilePiece_Configure,
    .Shutdown = StorageFilePiece_Shutdown,
    .SetActive = StorageFilePiece_SetActive,
    .Dump = StorageFilePiece_Dump,
    .Process = StorageFilePiece_Process,
    .Exists = StorageFilePiece_Exists,
    .Get = StorageFilePiece_Get,
    .Put = StorageFilePiece_Put,
    .Erase = StorageFilePiece_Erase,
    .FileErase = StorageFilePiece_FileErase,
    .FileComplete = StorageFilePiece_FileComplete,
};
