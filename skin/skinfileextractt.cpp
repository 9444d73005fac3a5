// The task type "SkinFileExtract". The output is where the task's "outputPath" says: a file, or
// an existing directory (not a link to one) that receives the entry under the entry's last name
// component; a last component that could lead elsewhere ("", ".", "..") is refused.
#include "skin/skinfileextractt.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "skin/skinfileextract.h"

namespace {

constexpr char kErrorMissingArgument[] = "Task_Error_MissingArg";
constexpr char kErrorInvalidArgument[] = "Task_Error_InvalidArg";
constexpr char kErrorAccessInvalid[] = "Platform_Error_AccessInvalid";

struct SkinFileExtractTaskStruct {
  ClassHeader header;
  void* task = nullptr;  // not referenced: the task owns this object
  InstanceId taskId = "";
  void* extractor = nullptr;
  bool observingProcess = false;
};

SkinFileExtractTaskStruct* SkinFileExtractTask_Self(void* handle) {
  return Class_CheckTagAs<SkinFileExtractTaskStruct>(handle, kSkinFileExtractTaskTag, __FILE__, __LINE__);
}

bool StopObservingProcess(SkinFileExtractTaskStruct* self) {
  if (!self->observingProcess) return true;
  self->observingProcess = false;
  return NotificationCenter_RemoveProcessObserver(self->taskId, self, SkinFileExtractTask_Notification_OnTaskProcess);
}

// Completion goes last: the task may release this object from inside it.
bool FailTask(void* task, const char* error) {
  Task_AddError(task, "%s", error);
  Task_Complete(task, nullptr);
  return true;
}

bool RequireArgument(void* task, const char* name) {
  if (Task_HasArgument(task, name)) return true;
  Task_Log(task, "\"%s\" argument not defined", name);
  return false;
}

// The argument expanded and resolved; false when it does not fit the 1024-byte path, which would
// otherwise name another file.
bool ResolvedArgument(void* task, const char* name, char* out) {
  char raw[kPathMaxSize];
  if (!Task_GetStringArgument(task, name, raw, sizeof(raw))) {
    Task_Log(task, "\"%s\" argument too long", name);
    return false;
  }
  Path_Resolve(raw, out, kPathMaxSize);
  if (strlen(out) >= static_cast<size_t>(kPathMaxSize - 1)) {
    Task_Log(task, "\"%s\" argument too long", name);
    return false;
  }
  return true;
}

// A name that stays inside the directory it is joined to.
bool IsPlainFileName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// outputPath naming a directory: the entry goes into it under its last name component.
bool JoinEntryName(void* task, const char* entryPath, char* output) {
  const char* name = nullptr;
  Path_ParseFilenamePtr(entryPath, &name);
  if (name == nullptr || !IsPlainFileName(name)) {
    Task_Log(task, "Entry has no file name to extract under (%s)", entryPath);
    return false;
  }
  std::string joined(output);
  if (joined.back() != '/') joined += '/';
  joined += name;
  if (joined.size() >= static_cast<size_t>(kPathMaxSize - 1)) {
    Task_Log(task, "\"outputPath\" argument too long");
    return false;
  }
  String_CopyLength(output, joined.c_str(), kPathMaxSize);
  return true;
}

}  // namespace

const TaskInterface SkinFileExtractTask_INTERFACE = {
    .TypeName = "SkinFileExtract",
    .Create = SkinFileExtractTask_Create,
    .AddRef = SkinFileExtractTask_AddRef,
    .Release = SkinFileExtractTask_Release,
};

bool SkinFileExtractTask_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(task);
  auto* self =
      Class_Create(SkinFileExtractTaskStruct, kSkinFileExtractTaskTag, SkinFileExtractTask_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  SkinFileExtract_Create(&self->extractor);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self,
                                         SkinFileExtractTask_Notification_OnTaskStart);
  *out = self;
  return true;
}

bool SkinFileExtractTask_Delete(void** handle) {
  Debug_CheckPointer(handle);
  SkinFileExtractTaskStruct* self = SkinFileExtractTask_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self,
                                            SkinFileExtractTask_Notification_OnTaskStart);
  StopObservingProcess(self);
  SkinFileExtract_Release(&self->extractor);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

void* SkinFileExtractTask_AddRef(void* handle) { return Class_AddRef(SkinFileExtractTask_Self(handle)); }

int32_t SkinFileExtractTask_Release(void** handle) {
  Debug_CheckPointer(handle);
  SkinFileExtractTask_Self(*handle);
  return Class_Release(handle);
}

bool SkinFileExtractTask_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  SkinFileExtractTaskStruct* self = SkinFileExtractTask_Self(user);
  void* task = self->task;
  if (!RequireArgument(task, "path") || !RequireArgument(task, "outputPath"))
    return FailTask(task, kErrorMissingArgument);
  char path[kPathMaxSize];
  char output[kPathMaxSize];
  if (!ResolvedArgument(task, "path", path) || !ResolvedArgument(task, "outputPath", output))
    return FailTask(task, kErrorInvalidArgument);
  // Not following a link: one to a directory is taken as the file to write, which the extractor
  // then refuses to write through.
  if (Path_IsDirectory(output) && !JoinEntryName(task, path, output)) return FailTask(task, kErrorInvalidArgument);
  SkinFileExtract_Reset(self->extractor);
  SkinFileExtract_SetFilename(self->extractor, path);
  SkinFileExtract_SetOutputFilename(self->extractor, output);
  SkinFileExtract_Start(self->extractor);
  Task_SetStatusString(task, "path", path);
  Task_SetStatusString(task, "outputPath", output);
  if (!self->observingProcess) {
    self->observingProcess = true;
    NotificationCenter_AddProcessObserver(self->taskId, self, SkinFileExtractTask_Notification_OnTaskProcess);
  }
  return true;
}

bool SkinFileExtractTask_Notification_OnTaskProcess(void* user, const char*, const char*, const char*, void*) {
  SkinFileExtractTaskStruct* self = SkinFileExtractTask_Self(user);
  SkinFileExtract_Process(self->extractor);
  if (!SkinFileExtract_IsDone(self->extractor)) return true;
  StopObservingProcess(self);
  void* task = self->task;
  if (!SkinFileExtract_IsOk(self->extractor)) return FailTask(task, kErrorAccessInvalid);
  Task_Complete(task, nullptr);
  return true;
}
