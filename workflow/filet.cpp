// The file task types, and the worker plumbing every file and directory worker type shares: the
// blocking file operation runs on the task's worker thread, its outcome becomes a result
// sub-action or an error id on the main thread.
#include "workflow/filet.h"

#include <cstring>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/hashfile.h"
#include "core/str.h"
#include "core/time.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "engine/task.h"
#include "workflow/filet-internal.h"

namespace {

// Combined with a platform error code by WorkerTask_SetErrorFromTranslate, which makes ids of the
// form "Platform_Error_<name>" from the translated name.
constexpr const char* kPlatformErrorDomain = "Platform_Error";
// Fixed error ids for failures that have no platform code to translate, such as a source left in
// place or a file that is missing or could not be opened.
constexpr const char* kPlatformErrorAccessDenied = "Platform_Error_AccessDenied";
constexpr const char* kPlatformErrorAccessInvalid = "Platform_Error_AccessInvalid";
constexpr const char* kPlatformErrorMissing = "Platform_Error_Missing";
// Attempts of an erase (one second apart).
constexpr int32_t kEraseAttempts = 4;
// FileHash publishes its progress at most this often (seconds).
constexpr double kHashProgressInterval = 1.0;

// The payload posted by Filet_PostProgress; the tag lets OnProgressEvent assert that the queued
// data really came from this module.
struct ProgressEvent {
  uint32_t tag;
  double fraction;
};

// Adapts Platform_TranslateError to the callback shape that WorkerTask_SetErrorFromTranslate
// takes.
const char* TranslatePlatformError(int32_t code) { return Platform_TranslateError(code); }

// Runs from the event queue with the record that Filet_PostProgress posted as its instance, and
// turns the fraction into the task's progress there.
void OnProgressEvent(void* instance, void* payload) {
  const auto* event = static_cast<const ProgressEvent*>(payload);
  Debug_AssertText(event->tag == kFiletProgressEventTag, "event->tag == kFiletProgressEventTag",
                   "Progress event with a foreign tag");
  auto* self = static_cast<FiletRecord*>(instance);
  Task_VerboseLog(self->task, 3, "Progress %.02f", event->fraction);
  Task_SetProgress(self->task, event->fraction);
}

// The copy and compare progress: posted for every call with a known total; false stops the
// operation once the task was cancelled.
bool OnOperationProgress(void* user, uint64_t done, uint64_t total) {
  auto* self = static_cast<FiletRecord*>(user);
  // A total of zero, as with an empty file, posts nothing and avoids dividing by zero; done 512 of
  // total 2048 posts 0.25.
  if (total >= 1) Filet_PostProgress(self, static_cast<double>(done) / static_cast<double>(total));
  // The cancel flag is only set by FiletWorker_OnCancel for types with stopsOnCancel, or by
  // FiletWorker_Delete, so only then does the operation stop.
  return !Filet_IsSet(&self->cancelFlag);
}

// A target that names a directory (empty, or ending in a separator) gets the source's file name.
bool CompleteTargetName(FiletRecord* self) {
  // Example: source "/in/b.txt" with target "/out/" becomes "/out/b.txt"; an empty target counts
  // as ending in '/', so it becomes "b.txt".
  const char* fileName = nullptr;
  // A source with no file name to take leaves the target as given.
  if (!Path_ParseFilenamePtr(self->sourcePath, &fileName)) return true;
  size_t length = strlen(self->targetPath);
  char last = length == 0 ? '/' : self->targetPath[length - 1];
  if (last != '/' && last != ':' && last != '\\') return true;
  // The test uses >= so that room is left for the terminator after the appended name.
  if (length + strlen(fileName) >= sizeof(self->targetPath)) {
    // A cut name would be another file than the one asked for.
    Task_Log(self->task, "Target path too long (%s%s)", self->targetPath, fileName);
    WorkerTask_SetError(self->worker, "%s", kTaskErrorInvalidArg);
    return false;
  }
  // Appends the name in place after the existing target text, limited to the space left in the
  // buffer.
  String_CopyLength(self->targetPath + length, fileName, static_cast<int32_t>(sizeof(self->targetPath) - length));
  return true;
}

// The order matters: the target can only be completed once the source has been read, and the chain
// stops at the first step that fails, with that step's error already set.
bool RequireSourceAndTarget(FiletRecord* self) {
  return Filet_RequirePath(self, "sourcePath", self->sourcePath) &&
         Filet_RequirePath(self, "targetPath", self->targetPath) && CompleteTargetName(self);
}

// ---------------------------------------------------------------------------------------------
// FileCompare
// ---------------------------------------------------------------------------------------------

bool FileCompareStart(FiletRecord* self) {
  if (!RequireSourceAndTarget(self)) return false;
  Task_Log(self->task, "Comparing files (%s <-> %s)", self->sourcePath, self->targetPath);
  return true;
}

void FileCompareWork(FiletRecord* self) {
  PlatformErrorCode error = 0;
  // A true result means the files are equal; false with error 0 means they differ and is no error,
  // so the result then runs "notEqualTo".
  if (Path_CompareFiles(self->sourcePath, self->targetPath, &error, self, OnOperationProgress)) {
    Filet_Set(&self->outcomeFlag);
  } else if (error != 0) {
    Filet_SetPlatformError(self, error);
  }
}

void FileCompareResult(FiletRecord* self) {
  // The last posted fraction can be below 1, or nothing may have been posted for an empty file, so
  // the result sets the end value itself.
  Task_SetProgress(self->task, 1);
  Filet_RunResult(self, Filet_IsSet(&self->outcomeFlag) ? "equalTo" : "notEqualTo");
}

// stopsOnCancel is true because the comparison checks the cancel flag through OnOperationProgress.
constexpr FiletWorkerType kFileCompareType = {
    .module = "FileCompare",
    .tag = kFileCompareTag,
    .start = FileCompareStart,
    .work = FileCompareWork,
    .result = FileCompareResult,
    .stopsOnCancel = true,
};

// ---------------------------------------------------------------------------------------------
// FileCopy and FileMove
// ---------------------------------------------------------------------------------------------

bool FileCopyStart(FiletRecord* self) {
  if (!RequireSourceAndTarget(self)) return false;
  // movePreset is set by FileMove_Create; an explicit "move" argument still overrides it in either
  // direction.
  self->move = Filet_ReadBoolean(self->task, "move", self->movePreset);
  // Keeps an absent "readOnly" apart from false: when it is absent, the target's attributes are
  // left as the copy made them.
  self->readOnlyGiven = Task_HasArgument(self->task, "readOnly");
  self->readOnly = Filet_ReadBoolean(self->task, "readOnly", false);
  self->failIfNotDeleted = Filet_ReadBoolean(self->task, "failIfNotDeleted", false);
  Task_Log(self->task, "%s file (%s -> %s)", self->move ? "Moving" : "Copying", self->sourcePath, self->targetPath);
  return true;
}

// Any failure here, whether reading or writing the attributes, is not made a task error; the copy
// or move itself has already succeeded.
void ApplyReadOnly(FiletRecord* self) {
  int32_t attributes = 0;
  PlatformErrorCode error = 0;
  if (!Path_GetAttributes(self->targetPath, &attributes, &error)) return;
  // readOnly true ORs the read-only bit in and false masks it out; when the bit is already as
  // wanted, nothing is written.
  int32_t wanted = self->readOnly ? (attributes | kFileAttributeReadOnly) : (attributes & ~kFileAttributeReadOnly);
  if (wanted == attributes) return;
  // The platform's attribute write only ever sets the read-only bit; clearing it is making the
  // file writable by its owner.
  if (self->readOnly) {
    Path_SetAttributes(self->targetPath, wanted, &error);
  } else {
    Path_EnsureWritable(self->targetPath);
  }
}

void FileCopyWork(FiletRecord* self) {
  PlatformErrorCode error = 0;
  bool done = false;
  if (self->move) {
    // A failed move sets the platform error; the source check below can set another error even
    // after a move that reported success.
    done = Path_MoveFile(self->sourcePath, self->targetPath, true, 1, &error, self, OnOperationProgress);
    if (!done) Filet_SetPlatformError(self, error);
    if (self->failIfNotDeleted && Path_Exists(self->sourcePath)) {
      Task_Log(self->task, "Failed to delete source %s", self->sourcePath);
      WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessDenied);
    }
  } else {
    // An existing target is made writable first, so a read-only target does not make the copy
    // fail.
    if (Path_Exists(self->targetPath)) Path_EnsureWritable(self->targetPath);
    done = Path_CopyFile(self->sourcePath, self->targetPath, false, 1, &error, self, OnOperationProgress);
    if (!done) Filet_SetPlatformError(self, error);
  }
  // The attribute is applied only after a successful copy or move and only when the argument was
  // given.
  if (done && self->readOnlyGiven) ApplyReadOnly(self);
}

void FileCopyResult(FiletRecord* self) {
  Task_SetProgress(self->task, 1);
  Filet_Complete(self);
}

constexpr FiletWorkerType kFileCopyType = {
    .module = "FileCopy",
    .tag = kFileCopyTag,
    .start = FileCopyStart,
    .work = FileCopyWork,
    .result = FileCopyResult,
    .stopsOnCancel = true,
};

// ---------------------------------------------------------------------------------------------
// FileDelete
// ---------------------------------------------------------------------------------------------

bool FileDeleteStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  // waitForReboot schedules the removal instead of erasing now; failIfMissing turns a missing file
  // into an error.
  self->waitForReboot = Filet_ReadBoolean(self->task, "waitForReboot", false);
  self->failIfMissing = Filet_ReadBoolean(self->task, "failIfMissing", false);
  Task_Log(self->task, "Erasing file %s(%s)", self->waitForReboot ? "on reboot " : "", self->path);
  return true;
}

void FileDeleteWork(FiletRecord* self) {
  // A missing file counts as deleted and succeeds, unless failIfMissing asks for an error.
  if (!Path_Exists(self->path)) {
    if (self->failIfMissing) WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessInvalid);
    return;
  }
  if (self->waitForReboot) {
    if (!Platform_DeleteFileOnReboot(self->path)) WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessDenied);
    return;
  }
  PlatformErrorCode error = 0;
  // Path_EraseFile gets kEraseAttempts tries, so a file that is briefly locked can still go.
  if (!Path_EraseFile(self->path, kEraseAttempts, &error)) Filet_SetPlatformError(self, error);
}

// The erase has no cancel checks, so stopsOnCancel is false; a cancelled task still gets the
// cancelled error and completes without a result.
constexpr FiletWorkerType kFileDeleteType = {
    .module = "FileDelete",
    .tag = kFileDeleteTag,
    .start = FileDeleteStart,
    .work = FileDeleteWork,
    .result = Filet_Complete,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// FileExists
// ---------------------------------------------------------------------------------------------

bool FileExistsStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  Task_Log(self->task, "Checking if file exists (%s)", self->path);
  return true;
}

void FileExistsWork(FiletRecord* self) {
  // The outcome flag is set only when the path exists; it starts at zero from FiletWorker_OnStart,
  // so a missing path leaves it clear and the result runs "missing".
  if (Path_Exists(self->path)) Filet_Set(&self->outcomeFlag);
}

void FileExistsResult(FiletRecord* self) {
  bool exists = Filet_IsSet(&self->outcomeFlag);
  Task_Log(self->task, exists ? "File exists" : "File is missing");
  Filet_RunResult(self, exists ? "exists" : "missing");
}

constexpr FiletWorkerType kFileExistsType = {
    .module = "FileExists",
    .tag = kFileExistsTag,
    .start = FileExistsStart,
    .work = FileExistsWork,
    .result = FileExistsResult,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// FileTruncate
// ---------------------------------------------------------------------------------------------

bool FileTruncateStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  // RequireArgument reports a missing offset itself; the check below handles an offset that is
  // present but unusable.
  if (!WorkerTask_RequireArgument(self->worker, "offset")) return false;
  // An offset that is no number (or a negative one) would cut the file to nothing or fail in the
  // platform call: it is refused before anything is touched.
  if (!Task_GetNumberArgument(self->task, "offset", &self->number) || self->number < 0) {
    Task_Log(self->task, "offset argument is not a length");
    WorkerTask_SetError(self->worker, "%s", kTaskErrorInvalidArg);
    return false;
  }
  Task_Log(self->task, "Truncating file (%s) at offset (%.0f)", self->path, self->number);
  return true;
}

void FileTruncateWork(FiletRecord* self) {
  if (!Path_Exists(self->path)) {
    WorkerTask_SetError(self->worker, "%s", kPlatformErrorMissing);
    return;
  }
  void* file = nullptr;
  File_Create(&file);
  // Releases the file handle on every return path out of the work.
  core::ScopedCoreHandle release(file);
  // One try: a file that cannot be opened for writing now is an answer, not a wait.
  File_SetRetries(file, 1);
  if (!File_Open(file, self->path, FILE_SHAREWRITE)) {
    WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessDenied);
    return;
  }
  // Start has already checked that the offset is zero or more, so the cast through uint64_t is in
  // range; any fraction is dropped, so 10.7 truncates at 10.
  if (!File_TruncateAt(file, static_cast<int64_t>(static_cast<uint64_t>(self->number)))) {
    WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessInvalid);
  }
  File_Close(file);
}

constexpr FiletWorkerType kFileTruncateType = {
    .module = "FileTruncate",
    .tag = kFileTruncateTag,
    .start = FileTruncateStart,
    .work = FileTruncateWork,
    .result = Filet_Complete,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// FileHash
// ---------------------------------------------------------------------------------------------

bool FileHashStart(FiletRecord* self) {
  // Resets the progress before the arguments are read, so a run that fails early shows 0, not an
  // earlier value.
  Task_SetProgress(self->task, 0);
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  Task_Log(self->task, "Checking file hash (%s)", self->path);
  // An absent expectedDigest leaves an empty string, which means the digest is only computed and
  // no comparison sub-action runs.
  if (Task_GetStringArgument(self->task, "expectedDigest", self->expectedDigest, sizeof(self->expectedDigest))) {
    Task_Log(self->task, "Expected digest - %s", self->expectedDigest);
  } else {
    self->expectedDigest[0] = 0;
  }
  char algorithm[kFiletNameSize] = "";
  // Without an "algorithm" argument, sha1 is used.
  if (!Task_GetStringArgument(self->task, "algorithm", algorithm, sizeof(algorithm)))
    String_CopyLength(algorithm, "sha1", sizeof(algorithm));
  // An unknown algorithm is refused at start, so no thread is started for it.
  if (!Hash_InterfaceFromName(algorithm, &self->hashInterface)) {
    Task_Log(self->task, "Unknown digest algorithm (%s)", algorithm);
    WorkerTask_SetError(self->worker, "%s", kTaskErrorInvalidArg);
    return false;
  }
  return true;
}

// On success the digest text is kept for the result; on failure the last hash error becomes the
// worker error, which makes FiletWorker_OnComplete report it instead of running the result.
bool OnHashComplete(void* hashfile, void* user, bool success) {
  auto* self = static_cast<FiletRecord*>(user);
  if (success) {
    HashFile_GetString(hashfile, self->actualDigest, sizeof(self->actualDigest));
    Task_Log(self->task, "Actual digest - %s", self->actualDigest);
    return true;
  }
  PlatformErrorCode error = 0;
  HashFile_GetLastError(hashfile, &error);
  Filet_SetPlatformError(self, error);
  return true;
}

// Posts at most once per kHashProgressInterval: with the last post at 9.6 s, a call at 10.2 s is
// skipped (0.6 < 1.0) and one at 10.7 s posts. The first call of a run always posts because
// progressPublished was reset at start, and always=true forces the final post.
void PublishHashProgress(FiletRecord* self, void* hashfile, int64_t fileSize, bool always) {
  double now = Time_GetCurrent();
  if (!always && self->progressPublished && now - self->lastProgressTime < kHashProgressInterval) return;
  int64_t read = 0;
  HashFile_GetBytesRead(hashfile, &read);
  // An empty file, or a file of unknown size, reports 1.0 and avoids dividing by zero.
  double fraction = fileSize > 0 ? static_cast<double>(read) / static_cast<double>(fileSize) : 1.0;
  self->lastProgressTime = now;
  self->progressPublished = true;
  Filet_PostProgress(self, fraction);
}

void FileHashWork(FiletRecord* self) {
  void* hashfile = nullptr;
  HashFile_Create(&hashfile);
  HashFile_SetInterface(hashfile, self->hashInterface);
  HashFile_SetPath(hashfile, self->path);
  HashFile_SetCompleteCallback(hashfile, self, OnHashComplete);
  HashFile_Start(hashfile);
  int64_t fileSize = 0;
  // An unknown size is treated as 0, which makes every progress post 1.0.
  if (!HashFile_GetFileSize(hashfile, &fileSize)) fileSize = 0;
  while (!Filet_IsSet(&self->cancelFlag) && HashFile_Process(hashfile)) PublishHashProgress(self, hashfile, fileSize, false);
  // The final post is forced so that the last fraction reaches the task even if the throttle
  // skipped it.
  PublishHashProgress(self, hashfile, fileSize, true);
  HashFile_Release(&hashfile);
}

void FileHashResult(FiletRecord* self) {
  // Both digests are published as status, even when no expected digest was given and no comparison
  // follows.
  Task_SetStatusString(self->task, "actualDigest", self->actualDigest);
  Task_SetStatusString(self->task, "expectedDigest", self->expectedDigest);
  if (self->expectedDigest[0] == 0) {
    Filet_Complete(self);
    return;
  }
  // The comparison ignores case, so upper- and lower-case hexadecimal forms of the same digest
  // match.
  bool equal = String_CompareWithoutCase(self->expectedDigest, self->actualDigest);
  Filet_RunResult(self, equal ? "equalTo" : "notEqualTo");
}

constexpr FiletWorkerType kFileHashType = {
    .module = "FileHash",
    .tag = kFileHashTag,
    .start = FileHashStart,
    .work = FileHashWork,
    .result = FileHashResult,
    .stopsOnCancel = true,
};

// ---------------------------------------------------------------------------------------------
// FileAuthenticate
// ---------------------------------------------------------------------------------------------

bool FileAuthenticateStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  Task_Log(self->task, "Authenticating file (%s)", self->path);
  // The task's store list is a main-thread object: its interface is taken here, used by the work
  // and given back with the record.
  void* list = nullptr;
  // The store interface is taken here only if the task has a store list; it is released in
  // FiletWorker_Delete.
  if (Task_GetCertStoreListHandle(self->task, &list) && list != nullptr)
    self->store = CertStoreList_GetInterfaceHandle(list);
  return true;
}

void FileAuthenticateWork(FiletRecord* self) {
  // Without a store nothing can be trusted: the file is not valid.
  if (self->store != nullptr && Authenticate_Validate(self->store, self->path)) Filet_Set(&self->outcomeFlag);
}

// Runs "valid" only when the work set the outcome flag; a missing store or a failed validation
// both lead to "notValid".
void FileAuthenticateResult(FiletRecord* self) {
  Filet_RunResult(self, Filet_IsSet(&self->outcomeFlag) ? "valid" : "notValid");
}

constexpr FiletWorkerType kFileAuthenticateType = {
    .module = "FileAuthenticate",
    .tag = kFileAuthenticateTag,
    .start = FileAuthenticateStart,
    .work = FileAuthenticateWork,
    .result = FileAuthenticateResult,
    .stopsOnCancel = false,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared steps
// ---------------------------------------------------------------------------------------------

bool Filet_ReadBoolean(void* task, const char* name, bool fallback) {
  bool value = false;
  // An absent argument returns the fallback; for a present one, the result of the read is not
  // checked, and value starts false.
  if (!Task_HasArgument(task, name)) return fallback;
  Task_GetBooleanArgument(task, name, &value);
  return value;
}

// The exchange value equals the comparand, so the flag keeps its value and the call only reads it
// atomically.
bool Filet_IsSet(volatile int32_t* flag) { return Platform_CAS(flag, 1, 1) == 1; }

// Changes the flag from 0 to 1; a flag that is already set stays set.
void Filet_Set(volatile int32_t* flag) { Platform_CAS(flag, 1, 0); }

bool Filet_RequirePath(FiletRecord* self, const char* name, char* buffer) {
  // The buffer is cleared first, so every failure path leaves an empty path rather than stale
  // text.
  buffer[0] = 0;
  if (!WorkerTask_RequireArgument(self->worker, name)) return false;
  // A present argument that cannot be read into kPathMaxSize, for instance because it is too long,
  // becomes Task_Error_InvalidArg below.
  if (Task_GetStringArgument(self->task, name, buffer, kPathMaxSize)) return true;
  buffer[0] = 0;
  Task_Log(self->task, "%s argument not readable", name);
  WorkerTask_SetError(self->worker, "%s", kTaskErrorInvalidArg);
  return false;
}

void Filet_SetPlatformError(FiletRecord* self, PlatformErrorCode code) {
  WorkerTask_SetErrorFromTranslate(self->worker, kPlatformErrorDomain, code, TranslatePlatformError);
}

void Filet_PostProgress(FiletRecord* self, double fraction) {
  // A work that outlived its record's delete finds detached set and posts nothing to the queue.
  if (self->detached) return;
  ProgressEvent event = {kFiletProgressEventTag, fraction};
  EventQueue_Add(nullptr, self, &event, static_cast<int32_t>(sizeof(event)), OnProgressEvent);
}

void Filet_RunResult(FiletRecord* self, const char* name) {
  // The record is passed as the sub-action's user, and Task_SubAction_Complete completes the task
  // once the named sub-action has ended.
  Task_RunSubAction(self->task, name, self, Task_SubAction_Complete);
}

void Filet_Complete(FiletRecord* self) { Task_Complete(self->task, nullptr); }

// ---------------------------------------------------------------------------------------------
// Worker records
// ---------------------------------------------------------------------------------------------

bool FiletWorker_Create(void** out, void* task, const FiletWorkerType* type, ClassDeleteFunction deleteFunction,
                        WorkerTaskCallback onStart, WorkerTaskCallback onWork, WorkerTaskCallback onCancel,
                        WorkerTaskCallback onComplete) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(task);
  *out = nullptr;
  // The instance is tracked on creation; FiletWorker_Delete untracks it before it tears anything
  // down.
  FiletRecord* self = Class_Create(FiletRecord, type->tag, deleteFunction, kClassCreateTracked);
  self->task = task;
  self->type = type;
  // The worker task is bound to the task, and all four callbacks get the record as their user; the
  // module's Self functions check its tag.
  WorkerTask_Create(&self->worker);
  WorkerTask_SetTaskHandle(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, onStart);
  WorkerTask_SetRunCallback(self->worker, self, onWork);
  WorkerTask_SetCancelCallback(self->worker, self, onCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, onComplete);
  *out = self;
  return true;
}

bool FiletWorker_Delete(FiletRecord* self, void** handle) {
  *handle = nullptr;
  Class_UntrackInstance(self);
  // A work that can stop early does so now instead of running on for a task that is going.
  Filet_Set(&self->cancelFlag);
  // Join waits for the work; false means the work did not end in time and may still be reading the
  // record.
  bool joined = WorkerTask_Join(self->worker);
  WorkerTask_Release(&self->worker);
  // A work that did not stop in time still reads the record: it is left to it (the worker task
  // has logged the stuck work) rather than freed under it, and posts no more progress.
  if (!joined) self->detached = true;
  // Progress still queued for the record must not reach a task that is gone.
  EventQueue_RemoveInstance(nullptr, self);
  // A record whose work is still running is not freed, and its store interface is kept too, since
  // the work may still be using both.
  if (!joined) return true;
  if (self->store != nullptr) CertStoreInterface_Release(&self->store);
  Class_Destroy(self);
  return true;
}

bool FiletWorker_OnStart(FiletRecord* self) {
  // Resets the per-run state, so a task that starts again does not see an earlier outcome, digest
  // or progress throttle.
  self->cancelFlag = 0;
  self->outcomeFlag = 0;
  self->actualDigest[0] = 0;
  self->progressPublished = false;
  return self->type->start(self);
}

void FiletWorker_OnWork(FiletRecord* self) { self->type->work(self); }

bool FiletWorker_OnCancel(FiletRecord* self) {
  // The cancelled error is recorded for every type; only types with stopsOnCancel also get the
  // flag their work polls.
  Task_AddError(self->task, "%s", kTaskErrorCancelled);
  if (self->type->stopsOnCancel) Filet_Set(&self->cancelFlag);
  return true;
}

bool FiletWorker_OnComplete(FiletRecord* self) {
  void* task = self->task;
  // The checks run in a fixed order: cancellation first, then any worker error, and only then the
  // type's result, which is the only step that can run a sub-action.
  if (Task_IsCancelled(task)) {
    Task_Complete(task, nullptr);
    return true;
  }
  char error[kWorkerTaskErrorSize] = "";
  if (WorkerTask_GetError(self->worker, error, sizeof(error))) {
    Task_AddError(task, "%s", error);
    Task_Complete(task, nullptr);
    return true;
  }
  self->type->result(self);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Modules and their records
// ---------------------------------------------------------------------------------------------

FILET_WORKER_MODULE(FileCompare, kFileCompareType);
FILET_WORKER_MODULE(FileCopy, kFileCopyType);
FILET_WORKER_MODULE(FileDelete, kFileDeleteType);
FILET_WORKER_MODULE(FileExists, kFileExistsType);
FILET_WORKER_MODULE(FileTruncate, kFileTruncateType);
FILET_WORKER_MODULE(FileHash, kFileHashType);
FILET_WORKER_MODULE(FileAuthenticate, kFileAuthenticateType);

// Only the preset changes; FileCopyStart reads it as the fallback when the task has no "move"
// argument.
bool FileCopy_SetMove(void* handle, bool move) {
  FileCopy_Self(handle)->movePreset = move;
  return true;
}

namespace {

// A FileMove is a FileCopy record with the move preset set, so it carries FileCopy's tag and uses
// its callbacks.
bool FileMove_Create(void** out, void* task) {
  if (!FileCopy_Create(out, task)) return false;
  return FileCopy_SetMove(*out, true);
}

}  // namespace

const TaskInterface FileCompare_INTERFACE = FILET_INTERFACE("FileCompare", FileCompare);
const TaskInterface FileCopy_INTERFACE = FILET_INTERFACE("FileCopy", FileCopy);
// Uses FileCopy's AddRef and Release, because FileMove records carry the FileCopy tag that their
// tag check expects.
const TaskInterface FileMove_INTERFACE = {
    .TypeName = "FileMove", .Create = FileMove_Create, .AddRef = FileCopy_AddRef, .Release = FileCopy_Release};
const TaskInterface FileDelete_INTERFACE = FILET_INTERFACE("FileDelete", FileDelete);
const TaskInterface FileExists_INTERFACE = FILET_INTERFACE("FileExists", FileExists);
const TaskInterface FileTruncate_INTERFACE = FILET_INTERFACE("FileTruncate", FileTruncate);
const TaskInterface FileHash_INTERFACE = FILET_INTERFACE("FileHash", FileHash);
const TaskInterface FileAuthenticate_INTERFACE = FILET_INTERFACE("FileAuthenticate", FileAuthenticate);
