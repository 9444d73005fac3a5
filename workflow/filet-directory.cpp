// The directory task types: tree operations and tests on the task's worker thread, and the two
// that stay on the main thread, the listing (one entry at a time, each possibly waiting for its
// sub-action) and the write-access test.
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "workflow/filet-internal.h"
#include "workflow/filet.h"

namespace {

// Error text set when a directory that has to exist is missing; used by DirectoryDelete and
// DirectoryIsEmpty when "failIfMissing" is true.
constexpr const char* kPlatformErrorAccessInvalid = "Platform_Error_AccessInvalid";
// Passed to Path_EraseDirectory as its attempt count.
constexpr int32_t kEraseAttempts = 4;

// The tree operations of the core report a failure through the platform's last error.
void SetLastPlatformError(FiletRecord* self) { Filet_SetPlatformError(self, Platform_GetLastError()); }

// ---------------------------------------------------------------------------------------------
// DirectoryCreate
// ---------------------------------------------------------------------------------------------

bool DirectoryCreateStart(FiletRecord* self) {
  // A start that returns false here does not reach the log line below.
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  Task_Log(self->task, "Creating directory (%s)", self->path);
  return true;
}

void DirectoryCreateWork(FiletRecord* self) {
  // A directory that already exists counts as success, and no error is recorded.
  if (Path_DirectoryExists(self->path)) return;
  PlatformErrorCode error = 0;
  // The error code filled in by the create call is what gets recorded, not the last platform
  // error.
  if (!Path_CreateDirectory(self->path, false, &error)) Filet_SetPlatformError(self, error);
}

constexpr FiletWorkerType kDirectoryCreateType = {
    .module = "DirectoryCreate",
    .tag = kDirectoryCreateTag,
    .start = DirectoryCreateStart,
    .work = DirectoryCreateWork,
    .result = Filet_Complete,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// DirectoryCopy
// ---------------------------------------------------------------------------------------------

bool DirectoryCopyStart(FiletRecord* self) {
  // The check short-circuits, so "targetPath" is only checked once "sourcePath" has passed.
  if (!Filet_RequirePath(self, "sourcePath", self->sourcePath) ||
      !Filet_RequirePath(self, "targetPath", self->targetPath)) {
    return false;
  }
  // Both options are read with true as the value passed for an absent argument, so a bare copy
  // recurses and overwrites.
  self->recurse = Filet_ReadBoolean(self->task, "recurse", true);
  self->overwrite = Filet_ReadBoolean(self->task, "overwrite", true);
  Task_Log(self->task, "Copying directory (%s -> %s)", self->sourcePath, self->targetPath);
  return true;
}

void DirectoryCopyWork(FiletRecord* self) {
  // Path_CopyDirectory gives no error code of its own, so on failure the platform's last error is
  // recorded.
  if (!Path_CopyDirectory(self->sourcePath, self->targetPath, self->overwrite, self->recurse))
    SetLastPlatformError(self);
}

constexpr FiletWorkerType kDirectoryCopyType = {
    .module = "DirectoryCopy",
    .tag = kDirectoryCopyTag,
    .start = DirectoryCopyStart,
    .work = DirectoryCopyWork,
    .result = Filet_Complete,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// DirectoryMove
// ---------------------------------------------------------------------------------------------

bool DirectoryMoveStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "sourcePath", self->sourcePath) ||
      !Filet_RequirePath(self, "targetPath", self->targetPath)) {
    return false;
  }
  Task_Log(self->task, "Moving directory (%s -> %s)", self->sourcePath, self->targetPath);
  return true;
}

void DirectoryMoveWork(FiletRecord* self) {
  // An existing target is not an error: nothing is moved, and the flag is left for the result step
  // to report.
  if (Path_DirectoryExists(self->targetPath)) {
    self->targetExisted = true;
    return;
  }
  if (!Path_MoveDirectory(self->sourcePath, self->targetPath)) SetLastPlatformError(self);
}

void DirectoryMoveResult(FiletRecord* self) {
  // targetExisted is only set by the work step, so this warning appears only when the move was
  // skipped.
  if (self->targetExisted) {
    Task_Log(self->task, "Target directory already exists");
    // The move succeeds without moving: an update that kept an old tree must show in the log.
    Log_Warning("Directory not moved, target directory already exists (%s -> %s)", self->sourcePath,
                self->targetPath);
  }
  // The task completes the same way whether or not the tree was moved.
  Filet_Complete(self);
}

constexpr FiletWorkerType kDirectoryMoveType = {
    .module = "DirectoryMove",
    .tag = kDirectoryMoveTag,
    .start = DirectoryMoveStart,
    .work = DirectoryMoveWork,
    .result = DirectoryMoveResult,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// DirectoryDelete
// ---------------------------------------------------------------------------------------------

bool DirectoryDeleteStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  // Both options default to false, so a plain delete removes a non-empty tree and ignores a
  // missing one.
  self->failIfMissing = Filet_ReadBoolean(self->task, "failIfMissing", false);
  self->onlyIfEmpty = Filet_ReadBoolean(self->task, "onlyIfEmpty", false);
  // With onlyIfEmpty set and path "/tmp/x", this logs "Erasing directory if empty (/tmp/x)".
  Task_Log(self->task, "Erasing directory %s(%s)", self->onlyIfEmpty ? "if empty " : "", self->path);
  return true;
}

void DirectoryDeleteWork(FiletRecord* self) {
  if (!Path_DirectoryExists(self->path)) {
    // A missing directory without failIfMissing ends the work with no error, so the task succeeds.
    if (self->failIfMissing) WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessInvalid);
    return;
  }
  if (self->onlyIfEmpty && !Path_IsDirectoryEmpty(self->path)) {
    // A non-empty directory is only logged, not treated as an error, so the task still completes
    // as successful.
    Task_Log(self->task, "Directory is not empty");
    return;
  }
  PlatformErrorCode error = 0;
  // The error code filled in by the erase call is what gets recorded.
  if (!Path_EraseDirectory(self->path, kEraseAttempts, &error)) Filet_SetPlatformError(self, error);
}

constexpr FiletWorkerType kDirectoryDeleteType = {
    .module = "DirectoryDelete",
    .tag = kDirectoryDeleteTag,
    .start = DirectoryDeleteStart,
    .work = DirectoryDeleteWork,
    .result = Filet_Complete,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// DirectoryExists and DirectoryIsEmpty
// ---------------------------------------------------------------------------------------------

bool DirectoryExistsStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  Task_Log(self->task, "Checking if directory exists (%s)", self->path);
  return true;
}

void DirectoryExistsWork(FiletRecord* self) {
  // The flag is only ever set here, so any outcome other than a found directory leads to the
  // "missing" branch.
  if (Path_DirectoryExists(self->path)) Filet_Set(&self->outcomeFlag);
}

void DirectoryExistsResult(FiletRecord* self) {
  // The sub-action named by the outcome is run through Filet_RunResult.
  Filet_RunResult(self, Filet_IsSet(&self->outcomeFlag) ? "exists" : "missing");
}

constexpr FiletWorkerType kDirectoryExistsType = {
    .module = "DirectoryExists",
    .tag = kDirectoryExistsTag,
    .start = DirectoryExistsStart,
    .work = DirectoryExistsWork,
    .result = DirectoryExistsResult,
    .stopsOnCancel = false,
};

bool DirectoryIsEmptyStart(FiletRecord* self) {
  if (!Filet_RequirePath(self, "path", self->path)) return false;
  // Defaults to false, which makes a missing directory count as empty.
  self->failIfMissing = Filet_ReadBoolean(self->task, "failIfMissing", false);
  Task_Log(self->task, "Checking if directory is empty (%s)", self->path);
  return true;
}

void DirectoryIsEmptyWork(FiletRecord* self) {
  // A missing directory either fails the task (failIfMissing) or sets the flag, which selects the
  // "empty" branch.
  if (!Path_DirectoryExists(self->path)) {
    if (self->failIfMissing) {
      WorkerTask_SetError(self->worker, "%s", kPlatformErrorAccessInvalid);
    } else {
      Filet_Set(&self->outcomeFlag);
    }
    return;
  }
  if (Path_IsDirectoryEmpty(self->path)) Filet_Set(&self->outcomeFlag);
}

void DirectoryIsEmptyResult(FiletRecord* self) {
  // Anything that did not set the flag, including an existing non-empty directory, selects
  // "notEmpty".
  Filet_RunResult(self, Filet_IsSet(&self->outcomeFlag) ? "empty" : "notEmpty");
}

constexpr FiletWorkerType kDirectoryIsEmptyType = {
    .module = "DirectoryIsEmpty",
    .tag = kDirectoryIsEmptyTag,
    .start = DirectoryIsEmptyStart,
    .work = DirectoryIsEmptyWork,
    .result = DirectoryIsEmptyResult,
    .stopsOnCancel = false,
};

// ---------------------------------------------------------------------------------------------
// DiskSpaceCheck
// ---------------------------------------------------------------------------------------------

bool DiskSpaceCheckStart(FiletRecord* self) {
  // "requiredBytes" has to be present, even though its value is read without a check.
  if (!WorkerTask_RequireArgument(self->worker, "requiredBytes")) return false;
  // Not a number reads as 0: nothing is required.
  Task_GetNumberArgument(self->task, "requiredBytes", &self->number);
  // "path" is optional; without it the space is measured where the program's module directory
  // lies.
  if (Task_HasArgument(self->task, "path")) {
    if (!Filet_RequirePath(self, "path", self->path)) return false;
  } else {
    Platform_GetModuleDirectory(nullptr, self->path, sizeof(self->path));
    // The module directory is normalised with Path_FixSlash before it is used and logged.
    Path_FixSlash(self->path, sizeof(self->path), true);
  }
  Task_Log(self->task, "Checking free disk space (%s)", self->path);
  Task_Log(self->task, "Required bytes (%.2f)", self->number);
  return true;
}

void DiskSpaceCheckWork(FiletRecord* self) {
  // On failure, freeBytes keeps the value it had before the call and the platform's last error is
  // recorded.
  if (!Platform_GetFreeDiskSpace(self->path, &self->freeBytes)) {
    SetLastPlatformError(self);
    return;
  }
  Task_Log(self->task, "Free bytes (%lld)", static_cast<long long>(self->freeBytes));
}

void DiskSpaceCheckResult(FiletRecord* self) {
  // Written as a negated ">" so that equal values count as enough: required 1000 with 1000 free
  // gives "enough", required 1001 gives "notEnough". A NaN requirement also gives "enough",
  // because the comparison is false.
  bool enough = !(self->number > static_cast<double>(self->freeBytes));
  Filet_RunResult(self, enough ? "enough" : "notEnough");
}

constexpr FiletWorkerType kDiskSpaceCheckType = {
    .module = "DiskSpaceCheck",
    .tag = kDiskSpaceCheckTag,
    .start = DiskSpaceCheckStart,
    .work = DiskSpaceCheckWork,
    .result = DiskSpaceCheckResult,
    .stopsOnCancel = false,
};

}  // namespace

FILET_WORKER_MODULE(DirectoryCreate, kDirectoryCreateType);
FILET_WORKER_MODULE(DirectoryCopy, kDirectoryCopyType);
FILET_WORKER_MODULE(DirectoryMove, kDirectoryMoveType);
FILET_WORKER_MODULE(DirectoryDelete, kDirectoryDeleteType);
FILET_WORKER_MODULE(DirectoryExists, kDirectoryExistsType);
FILET_WORKER_MODULE(DirectoryIsEmpty, kDirectoryIsEmptyType);
FILET_WORKER_MODULE(DiskSpaceCheck, kDiskSpaceCheckType);

// ---------------------------------------------------------------------------------------------
// DirectoryList (main thread)
// ---------------------------------------------------------------------------------------------
//
// States: created --Task.Start--> listing (one entry at a time) --entry with a sub-action-->
// waiting --sub-action ended, successful--> listing --no next entry--> completed. A failing
// sub-action, an error of the task, or an enumeration that cannot start completes at once.

struct DirectoryListTaskStruct {
  ClassHeader header;
  // Never released here.
  void* task;  // borrowed
  // The id under which the "Task"/"Start" observer is added in Create and removed in Delete.
  char taskId[kInstanceIdSize];
  // The "path" argument as given; its last part may hold a "*" pattern.
  char path[kPathMaxSize];
  // The directory part of path, used as the prefix of each entry's "path" status value.
  char directory[kPathMaxSize];
  // Owned: created in Create, released in Delete; it holds the current entry between callbacks.
  void* enumerator;
  // Owned dictionary that is reset and refilled for each entry, then published as the task's
  // status.
  void* entryStatus;
  bool skipHidden;
  bool skipReadOnly;
  // Set while a sub-action is being started, so one that ends at once continues the loop there
  // instead of nesting a new one (a large directory would otherwise nest once per entry).
  bool starting;
  // Set by OnEntryDone when a sub-action ends inside Task_RunSubAction, so that Continue keeps
  // looping instead of waiting.
  bool endedWhileStarting;
};

namespace {

DirectoryListTaskStruct* DirectoryListTask_Self(void* handle) {
  // Checks that the handle carries this class's tag before the cast.
  return Class_CheckTagAs<DirectoryListTaskStruct>(handle, kDirectoryListTaskTag, __FILE__, __LINE__);
}

// Publishes the current entry as the task's status before any sub-action for it runs. For
// directory "/data/" and a subdirectory "logs", "path" becomes "/data/logs/". Times or size that
// the enumerator does not fill stay 0, because each is zeroed before its read.
void DirectoryListTask_FillEntry(DirectoryListTaskStruct* self, const char* name, bool isDirectory) {
  void* status = self->entryStatus;
  Dictionary_Reset(status);
  Dictionary_SetStringByKey(status, "directory", self->directory);
  Dictionary_SetStringByKeyPrint(status, "path", "%s%s%s", self->directory, name, isDirectory ? "/" : "");
  Dictionary_SetStringByKey(status, "name", name);
  double time = 0;
  DirectoryList_GetModifiedTime(self->enumerator, &time);
  Dictionary_SetFloat64ByKey(status, "modifiedTime", time);
  time = 0;
  DirectoryList_GetCreationTime(self->enumerator, &time);
  Dictionary_SetFloat64ByKey(status, "creationTime", time);
  uint64_t size = 0;
  DirectoryList_GetSize(self->enumerator, &size);
  Dictionary_SetInt64ByKey(status, "size", static_cast<int64_t>(size));
  Dictionary_SetBooleanByKey(status, "hidden", DirectoryList_IsHidden(self->enumerator));
  Dictionary_SetBooleanByKey(status, "readOnly", DirectoryList_IsReadOnly(self->enumerator));
  Dictionary_SetBooleanByKey(status, "symLink", DirectoryList_IsSymLink(self->enumerator));
  Task_SetStatusWithDictionary(self->task, status);
}

// Declared early because Continue hands it to Task_RunSubAction, and it calls Continue back.
bool DirectoryListTask_OnEntryDone(void* task, void* user, void* result);

// Works through the entries from the current one (after moving on when advance is set) until a
// sub-action has to be waited for or the listing ends.
void DirectoryListTask_Continue(DirectoryListTaskStruct* self, bool advance, void* lastResult) {
  for (;;) {
    // The first call comes with advance false, so the entry the enumerator stands on after
    // DirectoryList_Start is handled before moving on.
    if (advance && !DirectoryList_GetNext(self->enumerator)) {
      // Running out of entries completes with the last sub-action's result, which is nullptr when
      // no sub-action ran.
      Task_SubAction_Complete(self->task, self, lastResult);
      return;
    }
    advance = true;
    void* list = self->enumerator;
    // "." and ".." are always skipped; hidden entries are skipped by default, read-only ones only
    // when asked.
    if (DirectoryList_IsDots(list) || (self->skipHidden && DirectoryList_IsHidden(list)) ||
        (self->skipReadOnly && DirectoryList_IsReadOnly(list))) {
      continue;
    }
    char name[kPathMaxSize] = "";
    DirectoryList_GetName(list, name, sizeof(name));
    bool isDirectory = DirectoryList_IsDirectory(list);
    DirectoryListTask_FillEntry(self, name, isDirectory);
    const char* action = isDirectory ? "forEachDirectory" : "forEachFile";
    // Without a matching sub-action argument, the entry is only published as status and the loop
    // moves on.
    if (!Task_HasArgument(self->task, action)) continue;
    self->starting = true;
    self->endedWhileStarting = false;
    // OnEntryDone may run inside this call; the flags tell it to record the end rather than call
    // Continue again.
    Task_RunSubAction(self->task, action, self, DirectoryListTask_OnEntryDone);
    self->starting = false;
    // The sub-action is still running, so its later OnEntryDone resumes the listing.
    if (!self->endedWhileStarting) return;
    // If the task was completed meanwhile, the loop stops rather than running further sub-actions.
    if (Task_IsCompleted(self->task)) return;
  }
}

// True when the listing must stop here; the task is then completed with the result.
bool DirectoryListTask_StopsAfter(DirectoryListTaskStruct* self, void* result) {
  // A task that is already completed is never completed a second time.
  if (Task_IsCompleted(self->task)) return true;
  bool successful = false;
  if (result != nullptr) {
    Dictionary_Dump(result);
    Dictionary_GetBooleanByKey(result, "successful", &successful);
  }
  // A null result counts as success; an error on the task, or a result whose "successful" is false
  // or absent, completes the task with that result.
  if (Task_HasError(self->task, nullptr) || (result != nullptr && !successful)) {
    Task_Complete(self->task, result);
    return true;
  }
  return false;
}

bool DirectoryListTask_OnEntryDone(void* task, void* user, void* result) {
  (void)task;
  DirectoryListTaskStruct* self = DirectoryListTask_Self(user);
  // When this returns true the task has already been completed, so the listing goes no further.
  if (DirectoryListTask_StopsAfter(self, result)) return true;
  if (self->starting) {
    self->endedWhileStarting = true;
    return true;
  }
  // The sub-action ended on its own later, so the listing resumes from the next entry.
  DirectoryListTask_Continue(self, true, result);
  return true;
}

bool DirectoryListTask_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  DirectoryListTaskStruct* self = DirectoryListTask_Self(user);
  void* task = self->task;
  // A missing "path" and an unreadable one are reported with different error texts.
  if (!Task_HasArgument(task, "path")) {
    Task_Log(task, "\"path\" argument not defined");
    Task_AddError(task, "%s", kWorkerTaskErrorMissingArg);
    Task_Complete(task, nullptr);
    return true;
  }
  if (!Task_GetStringArgument(task, "path", self->path, sizeof(self->path))) {
    Task_Log(task, "\"path\" argument not readable");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return true;
  }
  bool verbose = false;
  Task_GetVerbose(task, &verbose);
  DirectoryList_SetVerbose(self->enumerator, verbose);
  self->skipHidden = Filet_ReadBoolean(task, "skipHidden", true);
  self->skipReadOnly = Filet_ReadBoolean(task, "skipReadOnly", false);
  // Split first so that every entry's "path" carries the same directory prefix.
  Path_ParseDirectory(self->path, self->directory, sizeof(self->directory));
  const char* pattern = nullptr;
  bool withPattern = Path_ParseFilenamePtr(self->path, &pattern) && strchr(pattern, '*') != nullptr;
  // A directory that cannot be listed has nothing to run the sub-actions for.
  if (!DirectoryList_Start(self->enumerator, withPattern, self->path)) {
    // Completes with no result and no added error: an unlistable directory is not a task error
    // here.
    Task_Complete(task, nullptr);
    return true;
  }
  // advance is false, so the first entry is handled before moving on.
  DirectoryListTask_Continue(self, false, nullptr);
  return true;
}

}  // namespace

bool DirectoryListTask_Delete(void** handle) {
  Debug_CheckPointer(handle);
  DirectoryListTaskStruct* self = DirectoryListTask_Self(*handle);
  *handle = nullptr;
  Class_UntrackInstance(self);
  // Removed with the same id, object and callback that Create registered, so no Start arrives
  // after destruction.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            DirectoryListTask_Notification_OnTaskStart);
  DirectoryList_Release(&self->enumerator);
  Dictionary_Release(&self->entryStatus);
  Class_Destroy(self);
  return true;
}

bool DirectoryListTask_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(task);
  auto* self =
      Class_Create(DirectoryListTaskStruct, kDirectoryListTaskTag, DirectoryListTask_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  DirectoryList_Create(&self->enumerator);
  Dictionary_Create(&self->entryStatus);
  // Nothing is listed until this task instance's "Task"/"Start" arrives.
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self,
                                         DirectoryListTask_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* DirectoryListTask_AddRef(void* handle) { return Class_AddRef(DirectoryListTask_Self(handle)); }

int32_t DirectoryListTask_Release(void** handle) {
  Debug_CheckPointer(handle);
  // Verifies the tag before the reference count is dropped.
  DirectoryListTask_Self(*handle);
  return Class_Release(handle);
}

// ---------------------------------------------------------------------------------------------
// DirectoryIsWritable (main thread)
// ---------------------------------------------------------------------------------------------

struct DirectoryIsWritableStruct {
  ClassHeader header;
  // Never released here.
  void* task;  // borrowed
  char taskId[kInstanceIdSize];
  bool recurse;
};

namespace {

DirectoryIsWritableStruct* DirectoryIsWritable_Self(void* handle) {
  return Class_CheckTagAs<DirectoryIsWritableStruct>(handle, kDirectoryIsWritableTag, __FILE__, __LINE__);
}

// path is expanded in place.
bool DirectoryIsWritable_Test(DirectoryIsWritableStruct* self, char* path) {
  // The buffer has to hold kPathMaxSize bytes, because expansion may lengthen the text in place.
  Task_ExpandString(self->task, path, kPathMaxSize);
  Task_Log(self->task, "Checking if directory is writable (%s)", path);
  return Platform_Access(path, kPlatformAccessWrite, self->recurse);
}

bool DirectoryIsWritable_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  DirectoryIsWritableStruct* self = DirectoryIsWritable_Self(user);
  void* task = self->task;
  // Passed as the last argument of Platform_Access for every path tested.
  self->recurse = Filet_ReadBoolean(task, "recurse", false);
  Task_SetProgress(task, 0);
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* list = nullptr;
  int32_t count = 0;
  bool writable = true;
  char path[kPathMaxSize] = "";
  // "path" may be a list; an empty list falls through to reading "path" as a single string below.
  if (Dictionary_GetListByKey(arguments, "path", &list) && list != nullptr &&
      Dictionary_ItemGetCount(list, &count) && count > 0) {
    int32_t index = 0;
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
      // Progress moves in equal steps: with 3 items it goes 1/3, 2/3, then 1.
      ++index;
      // An item that is no text, or too long to be a path, cannot be shown writable.
      if (!Dictionary_ItemGetString(list, item, path, sizeof(path)) || !DirectoryIsWritable_Test(self, path)) {
        // The first item that fails ends the loop, so later paths are never tested.
        writable = false;
        break;
      }
      Task_SetProgress(task, static_cast<double>(index) / static_cast<double>(count));
    }
  } else if (Task_GetStringArgument(task, "path", path, sizeof(path))) {
    writable = DirectoryIsWritable_Test(self, path);
  } else {
    Task_Log(task, "path argument not defined");
    Task_AddError(task, "%s", kWorkerTaskErrorMissingArg);
  }
  // A missing argument completes the task with no result, and neither sub-action runs.
  if (Task_HasError(task, nullptr)) {
    Task_Complete(task, nullptr);
    return true;
  }
  // On failure the progress stays at the last item that passed.
  if (writable) Task_SetProgress(task, 1);
  // The outcome picks the sub-action, and Task_SubAction_Complete ends the task when that
  // sub-action ends.
  Task_RunSubAction(task, writable ? "writable" : "notWritable", self, Task_SubAction_Complete);
  return true;
}

}  // namespace

bool DirectoryIsWritable_Delete(void** handle) {
  Debug_CheckPointer(handle);
  DirectoryIsWritableStruct* self = DirectoryIsWritable_Self(*handle);
  *handle = nullptr;
  Class_UntrackInstance(self);
  // Removed with the same id, object and callback that Create registered.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            DirectoryIsWritable_Notification_OnTaskStart);
  Class_Destroy(self);
  return true;
}

bool DirectoryIsWritable_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(task);
  auto* self = Class_Create(DirectoryIsWritableStruct, kDirectoryIsWritableTag, DirectoryIsWritable_Delete,
                            kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  // The test only runs once this task instance's "Task"/"Start" arrives.
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self,
                                         DirectoryIsWritable_Notification_OnTaskStart);
  *out = self;
  return true;
}

void* DirectoryIsWritable_AddRef(void* handle) { return Class_AddRef(DirectoryIsWritable_Self(handle)); }

int32_t DirectoryIsWritable_Release(void** handle) {
  Debug_CheckPointer(handle);
  // Verifies the tag before the reference count is dropped.
  DirectoryIsWritable_Self(*handle);
  return Class_Release(handle);
}

const TaskInterface DirectoryCreate_INTERFACE = FILET_INTERFACE("DirectoryCreate", DirectoryCreate);
const TaskInterface DirectoryCopy_INTERFACE = FILET_INTERFACE("DirectoryCopy", DirectoryCopy);
const TaskInterface DirectoryMove_INTERFACE = FILET_INTERFACE("DirectoryMove", DirectoryMove);
const TaskInterface DirectoryDelete_INTERFACE = FILET_INTERFACE("DirectoryDelete", DirectoryDelete);
const TaskInterface DirectoryExists_INTERFACE = FILET_INTERFACE("DirectoryExists", DirectoryExists);
// The task type is named "DirectoryList", while its functions carry the DirectoryListTask prefix.
const TaskInterface DirectoryListTask_INTERFACE = FILET_INTERFACE("DirectoryList", DirectoryListTask);
const TaskInterface DirectoryIsEmpty_INTERFACE = FILET_INTERFACE("DirectoryIsEmpty", DirectoryIsEmpty);
const TaskInterface DirectoryIsWritable_INTERFACE = FILET_INTERFACE("DirectoryIsWritable", DirectoryIsWritable);
const TaskInterface DiskSpaceCheck_INTERFACE = FILET_INTERFACE("DiskSpaceCheck", DiskSpaceCheck);
