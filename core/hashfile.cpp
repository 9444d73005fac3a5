// Incremental file digests: one bounded read and hash step per HashFile_Process call.
//
// States: idle (file closed) -> HashFile_Start -> running (file open) -> HashFile_Process until
// the whole size read at the start has been hashed -> idle with completion raised. A start that
// fails raises completion with false and stays idle; a run whose file ends early or cannot be
// read ends with completion false, never with the digest of part of the file; HashFile_Reset
// returns to idle without completion. The digest of a complete run is kept for the getters.
#include "core/hashfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"

namespace {

// The last error of a run whose file ended before its size was read.
constexpr PlatformErrorCode kHashFileErrorShortened = kPlatformErrnoBase + ENODATA;

// Settings and state of one run. While a file is open, bytesLeft plus bytesRead always equals
// fileSize: Start sets them to size and 0, and each Process step moves the same count from one to
// the other. The buffer holds one chunk and is reused by every step. lastError is cleared on each
// Start.
struct HashFileStruct {
  ClassHeader header;
  ClassPrint print;
  char path[kPathMaxSize];
  int64_t fileSize;
  int64_t bytesLeft;
  int64_t bytesRead;
  void* file;
  void* hash;
  uint8_t buffer[kHashFileChunkSize];
  PlatformErrorCode lastError;
  CallbackBase startCallback;
  CallbackBase completeCallback;
  int32_t descriptor = -1;  // owned duplicate to read instead of opening the path; -1 when none
  uint8_t digest[HASH_MAXSIZE];
  int32_t digestSize;  // 0 until a run completed
};

HashFileStruct* HashFile_Self(void* handle) {
  return Class_CheckTagAs<HashFileStruct>(handle, kHashFileTag, __FILE__, __LINE__);
}

// An instance id is present only for objects made with HashFile_CreateInterop. It decides whether
// events go out as notifications or as callbacks, and whether deletion untracks the object.
bool HashFile_HasInstanceId(const HashFileStruct* self) { return self->header.InstanceId[0] != 0; }

// Safe to call repeatedly: it closes only a held duplicate and always leaves -1, so Reset,
// SetDescriptor and deletion can all call it.
void HashFile_CloseDescriptor(HashFileStruct* self) {
  if (self->descriptor >= 0) close(self->descriptor);
  self->descriptor = -1;
}

// Runs when the last reference goes. It untracks the object first, closes any open run without
// raising completion, then frees the file, hash and duplicate descriptor, and drops both
// callbacks.
bool HashFile_DeleteFunction(void** handle) {
  HashFileStruct* self = HashFile_Self(*handle);
  if (HashFile_HasInstanceId(self)) Class_UntrackInstance(self);
  if (File_IsOpen(self->file)) File_Close(self->file);
  File_Release(&self->file);
  Hash_Delete(&self->hash);
  HashFile_CloseDescriptor(self);
  CallbackBase_ResetReal(&self->startCallback);
  CallbackBase_ResetReal(&self->completeCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The file and hash objects are made once here and reused by every run. Start reopens the one and
// resets the other.
bool HashFile_CreateWith(void** hashfile, uint32_t flags) {
  Debug_CheckPointer(hashfile);
  HashFileStruct* self = Class_Create(HashFileStruct, kHashFileTag, HashFile_DeleteFunction, flags);
  ClassPrint_Setup(&self->print, self, "HashFile", __FILE__, __LINE__);
  File_Create(&self->file);
  Hash_Create(&self->hash);
  *hashfile = self;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(HashFile, HashFile_Self, print, "HashFile");

namespace {

// Script objects learn of the run through the notification center, native owners through their
// callbacks; never both.
void HashFile_AnnounceStart(HashFileStruct* self) {
  if (HashFile_HasInstanceId(self)) {
    NotificationCenter_FireAfterDelay("HashFile", "Start", self->header.InstanceId, 0, nullptr);
    return;
  }
  // With no start callback set, CallbackBase_Get fails and nothing is called.
  void* user = nullptr;
  HashFileStartCallback function = nullptr;
  if (CallbackBase_Get(&self->startCallback, &user, &function)) function(self, user);
}

// Native owners get success directly. Script objects get a dictionary with "digest" and
// "successful", where the digest text stays empty on failure.
void HashFile_RaiseComplete(HashFileStruct* self, bool success) {
  if (!HashFile_HasInstanceId(self)) {
    void* user = nullptr;
    HashFileCompleteCallback function = nullptr;
    if (CallbackBase_Get(&self->completeCallback, &user, &function)) function(self, user, success);
    return;
  }
  char digestText[kHashFileDigestTextSize] = "";
  if (success) Hash_ConvertDigestToString(self->digest, self->digestSize, digestText, sizeof(digestText));
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "digest", digestText);
  Dictionary_SetBooleanByKey(info, "successful", success);
  NotificationCenter_FireAfterDelay("HashFile", "Complete", self->header.InstanceId, 0, info);
  Dictionary_Release(&info);
}

// Ends the run: the file is closed first, so an owner may start again from its completion.
void HashFile_Finish(HashFileStruct* self, bool success) {
  // The file is closed before completion is raised, so IsRunning is already false inside the
  // handler.
  File_Close(self->file);
  if (success) {
    // digestSize is set before fetching and put back to 0 if fetching fails. A success can turn
    // into a failure here, and the getters then report no digest.
    self->digestSize = Hash_GetDigestSize(self->hash);
    success = Hash_GetDigest(self->hash, self->digest, sizeof(self->digest));
    if (!success) self->digestSize = 0;
  }
  HashFile_RaiseComplete(self, success);
}

bool HashFile_OpenFile(HashFileStruct* self) {
  // A held duplicate takes precedence; the path is then passed along only to name the file.
  if (self->descriptor >= 0) return File_OpenDescriptor(self->file, self->descriptor, self->path);
  return File_Open(self->file, self->path, FILE_READ);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool HashFile_Create(void** hashfile) { return HashFile_CreateWith(hashfile, kClassCreatePlain); }

// Tracked creation gives the object an instance id, so its start and completion go out as
// notifications.
bool HashFile_CreateInterop(void** hashfile) { return HashFile_CreateWith(hashfile, kClassCreateTracked); }

void* HashFile_AddRef(void* hashfile) { return Class_AddRef(HashFile_Self(hashfile)); }

int32_t HashFile_Release(void** hashfile) {
  Debug_CheckPointer(hashfile);
  // Checks the tag before Class_Release touches the object.
  HashFile_Self(*hashfile);
  return Class_Release(hashfile);
}

bool HashFile_GetInstanceId(void* hashfile, char* buffer, int32_t length) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(buffer);
  // Copies min(length, kInstanceIdSize) raw bytes. For example, a length of 4 copies just the
  // first 4 bytes of the id, and nothing is terminated by this code.
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool HashFile_SetInterface(void* hashfile, const HashInterfaceStruct* hashInterface) {
  return Hash_SetInterface(HashFile_Self(hashfile)->hash, hashInterface);
}

bool HashFile_SetInterfaceInterop(void* hashfile, const char* name) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(name);
  const HashInterfaceStruct* hashInterface = nullptr;
  // An unknown name returns false and leaves the current algorithm in place.
  if (!Hash_InterfaceFromName(name, &hashInterface)) return false;
  return Hash_SetInterface(self->hash, hashInterface);
}

bool HashFile_SetPath(void* hashfile, const char* path) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(path);
  // The copy is bounded by the path buffer. It takes effect at the next Start, because a running
  // file stays open.
  String_CopyLength(self->path, path, sizeof(self->path));
  return true;
}

bool HashFile_GetPath(void* hashfile, char* buffer, int32_t size) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->path, size);
  return true;
}

// Returns a pointer into the object. It stays valid while the object lives, and its text changes
// with SetPath and Reset.
bool HashFile_GetPathPtr(void* hashfile, const char** path) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(path);
  *path = self->path;
  return true;
}

bool HashFile_SetDescriptor(void* hashfile, int32_t descriptor) {
  HashFileStruct* self = HashFile_Self(hashfile);
  // The previous duplicate is always closed first, so a negative descriptor simply clears it.
  HashFile_CloseDescriptor(self);
  if (descriptor < 0) return true;
  // Duplicates with close-on-exec, so the caller keeps and later closes its own descriptor. If
  // duplication fails, descriptor is -1 and false is returned.
  self->descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  return self->descriptor >= 0;
}

bool HashFile_SetStartCallback(void* hashfile, void* user, HashFileStartCallback function) {
  return CallbackBase_Set(&HashFile_Self(hashfile)->startCallback, false, user, function);
}

bool HashFile_SetCompleteCallback(void* hashfile, void* user, HashFileCompleteCallback function) {
  return CallbackBase_Set(&HashFile_Self(hashfile)->completeCallback, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------------

bool HashFile_GetFileSize(void* hashfile, int64_t* size) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(size);
  *size = self->fileSize;
  return true;
}

bool HashFile_GetBytesLeft(void* hashfile, int64_t* bytes) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesLeft;
  return true;
}

bool HashFile_GetBytesRead(void* hashfile, int64_t* bytes) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesRead;
  return true;
}

bool HashFile_GetLastError(void* hashfile, PlatformErrorCode* code) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(code);
  *code = self->lastError;
  return true;
}

// Running means exactly that the file is open. Start, Finish and Reset are the only places that
// change this.
bool HashFile_IsRunning(void* hashfile) { return File_IsOpen(HashFile_Self(hashfile)->file); }

bool HashFile_GetString(void* hashfile, char* buffer, int32_t size) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(buffer);
  // Empties the buffer first, so every false return leaves an empty string when size is positive.
  if (size > 0) buffer[0] = 0;
  if (self->digestSize == 0) return false;
  return Hash_ConvertDigestToString(self->digest, self->digestSize, buffer, size);
}

bool HashFile_GetDigest(void* hashfile, void* buffer, int32_t length) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(buffer);
  // Fails before the first complete run, or when the buffer is too small. For example, a 32-byte
  // digest needs a length of at least 32.
  if (self->digestSize == 0 || length < self->digestSize) return false;
  memcpy(buffer, self->digest, static_cast<size_t>(self->digestSize));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------------------------

bool HashFile_Start(void* hashfile) {
  HashFileStruct* self = HashFile_Self(hashfile);
  // The completion may drop the owner's last reference.
  core::ScopedCoreHandle hold(HashFile_AddRef(self));
  // Cleared even when the call below finds a run already going.
  self->lastError = 0;
  // A second Start during a run changes nothing and reports success.
  if (File_IsOpen(self->file)) {
    HashFile_Log(self, "Already running.");
    return true;
  }
  // Clearing the digest makes the getters return false until this run completes.
  self->digestSize = 0;
  // A path is required even when a descriptor is set. The empty-path failure raises completion but
  // returns true.
  if (self->path[0] == 0) {
    HashFile_Log(self, "Path is empty.");
    HashFile_RaiseComplete(self, false);
    return true;
  }
  // Without an algorithm there is nothing to feed: refused before the file is touched.
  if (Hash_GetDigestSize(self->hash) == 0) {
    HashFile_Log(self, "No hash algorithm set (%s).", self->path);
    HashFile_RaiseComplete(self, false);
    return false;
  }
  if (!HashFile_OpenFile(self)) {
    self->lastError = File_GetLastError(self->file);
    HashFile_Log(self, "Unable to open file (%s).", self->path);
    HashFile_RaiseComplete(self, false);
    return false;
  }
  // Clears what an earlier or abandoned run fed into the hash before the first chunk.
  Hash_Reset(self->hash);
  // The size is read once. A file that grows later is hashed only up to this size, and one that
  // shrinks ends the run in failure.
  File_GetFilesizeBytes(self->file, &self->fileSize);
  self->bytesLeft = self->fileSize;
  self->bytesRead = 0;
  // Announced after the counters are set, so a start handler can already read the size.
  HashFile_AnnounceStart(self);
  return true;
}

bool HashFile_Process(void* hashfile) {
  HashFileStruct* self = HashFile_Self(hashfile);
  if (!File_IsOpen(self->file)) return false;
  // Held because Finish raises completion, which may release the owner's last reference.
  core::ScopedCoreHandle hold(HashFile_AddRef(self));
  // Reads min(bytesLeft, 65536) bytes. A 150000-byte file takes 65536, 65536, then 18928, and the
  // third call finishes the run. An empty file asks for 0 bytes.
  int32_t wanted = static_cast<int32_t>(std::min<int64_t>(self->bytesLeft, kHashFileChunkSize));
  int32_t got = 0;
  PlatformErrorCode readError = 0;
  // Any bytes that came back are hashed even when the read reported an error, and that error is
  // kept for the failure path.
  if (!File_Read(self->file, self->buffer, wanted, &got)) readError = File_GetLastError(self->file);
  if (got > 0) {
    Hash_Process(self->hash, self->buffer, got, nullptr);
    self->bytesLeft -= got;
    self->bytesRead += got;
  }
  // Checked before the got == 0 case, so a zero-size file completes successfully on its first step
  // with the digest of empty input.
  if (self->bytesLeft == 0) {
    HashFile_Finish(self, true);
    return true;
  }
  if (got == 0) {
    // The file ended before its size at the start (it was shortened) or cannot be read: what was
    // hashed is not the file's digest.
    self->lastError = readError != 0 ? readError : kHashFileErrorShortened;
    HashFile_Log(self, "Unable to read file (%s) at %lld of %lld bytes [Err: %d].", self->path,
                 static_cast<long long>(self->bytesRead), static_cast<long long>(self->fileSize), self->lastError);
    HashFile_Finish(self, false);
  }
  // A short read that still returned bytes just leaves the run going for the next call.
  return true;
}

bool HashFile_Reset(void* hashfile) {
  HashFileStruct* self = HashFile_Self(hashfile);
  // Closing here raises no completion. The path is cleared, so the next Start fails until SetPath.
  // The counters and lastError keep their last values.
  if (File_IsOpen(self->file)) File_Close(self->file);
  Hash_Reset(self->hash);
  self->path[0] = 0;
  self->digestSize = 0;
  HashFile_CloseDescriptor(self);
  return true;
}

bool HashFile_QuickString(const HashInterfaceStruct* hashInterface, const char* path, char* text, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(text);
  if (size > 0) text[0] = 0;
  // A plain object with no callbacks set, so this run announces nothing.
  void* hashfile = nullptr;
  HashFile_Create(&hashfile);
  core::ScopedCoreHandle release(hashfile);
  HashFile_SetInterface(hashfile, hashInterface);
  HashFile_SetPath(hashfile, path);
  // With an empty path Start returns true, the loop never runs, and GetString returns false
  // because no digest was kept.
  if (!HashFile_Start(hashfile)) return false;
  // Every run ends: a step either reads bytes or ends the run.
  while (HashFile_IsRunning(hashfile)) HashFile_Process(hashfile);
  // Returns false when the run ended in failure, since its digestSize stayed 0.
  return HashFile_GetString(hashfile, text, size);
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool HashFile_VerboseLog(void* hashfile, int32_t level, const char* format, ...) {
  HashFileStruct* self = HashFile_Self(hashfile);
  // Below the object's verbosity, nothing is formatted and false is returned.
  if (!HashFile_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool HashFile_GetVerbose(void* hashfile, bool* on) {
  HashFileStruct* self = HashFile_Self(hashfile);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
