// The directory walk of TWL.DirectorySize on a thread of its own. The worker reads only the walk
// path fixed at Start and the cancel flag; it hands size and result back through the main event
// queue, so every notification leaves the main thread.
#include "skin/directorysize.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

constexpr char kNotificationType[] = "DirectorySize";

}  // namespace

struct DirectorySizeStruct {
  ClassHeader header;
  ClassPrint print;
  char path[kDirectorySizePathSize] = "";
  char walkPath[kDirectorySizePathSize] = "";  // resolved, with a trailing slash; the worker's
  int32_t inProgress = 0;
  volatile int32_t cancel = 0;  // raised only by compare-and-swap
  uint64_t size = 0;            // written by the worker before it posts its completion
  Thread thread = nullptr;
  bool result = false;
};

namespace {

DirectorySizeStruct* DirectorySize_Self(void* handle) {
  return Class_CheckTagAs<DirectorySizeStruct>(handle, kDirectorySizeTag, __FILE__, __LINE__);
}

bool DirectorySize_DeleteFunction(void** handle) { return DirectorySize_Delete(handle); }

// The path resolved and ended with a slash; false when that does not fit, since a cut path would
// measure another directory.
bool PrepareWalkPath(DirectorySizeStruct* self) {
  char resolved[kDirectorySizePathSize];
  Path_Resolve(self->path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), true);
  if (strlen(resolved) >= static_cast<size_t>(kDirectorySizePathSize - 1)) return false;
  String_CopyLength(self->walkPath, resolved, sizeof(self->walkPath));
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(DirectorySize, DirectorySize_Self, print, "DirectorySize");
SKIN_CLASS_PRINT_DEFINE_EXTRAS(DirectorySize, DirectorySize_Self, print);

bool DirectorySize_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(DirectorySizeStruct, kDirectorySizeTag, DirectorySize_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "DirectorySize", __FILE__, __LINE__);
  *out = self;
  return true;
}

bool DirectorySize_Delete(void** handle) {
  Debug_CheckPointer(handle);
  DirectorySizeStruct* self = DirectorySize_Self(*handle);
  if (self->thread != nullptr) {
    // Nobody is left to hear the result: the walk stops at its next file.
    Platform_CAS(&self->cancel, 1, 0);
    Thread_Join(-1, &self->thread);
  }
  EventQueue_RemoveInstance(nullptr, self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(DirectorySize, void*, DirectorySize_Self);

bool DirectorySize_SetPath(void* handle, const char* path) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  Debug_CheckPointer(path);
  if (strlen(path) >= sizeof(self->path)) return false;
  String_CopyLength(self->path, path, sizeof(self->path));
  return true;
}

bool DirectorySize_GetPath(void* handle, char* buffer, int32_t size) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->path, size);
  return true;
}

const char* DirectorySize_GetPathPtr(void* handle) { return DirectorySize_Self(handle)->path; }

bool DirectorySize_RaiseComplete(void* handle, int64_t size, bool successful) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt64ByKey(info, "size", size);
  Dictionary_SetBooleanByKey(info, "successful", successful);
  bool fired = NotificationCenter_Fire(kNotificationType, "Complete", self->header.InstanceId, info);
  Dictionary_Release(&info);
  return fired;
}

bool DirectorySize_Start(void* handle) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  if (self->inProgress != 0) {
    DirectorySize_Log(self, "Trying to start an already in progress instance (%s).", self->path);
    return true;
  }
  if (self->path[0] == 0) {
    DirectorySize_Log(self, "Path is empty.");
    DirectorySize_RaiseComplete(self, 0, false);
    return true;
  }
  if (!PrepareWalkPath(self)) {
    DirectorySize_Log(self, "Path too long (%s).", self->path);
    DirectorySize_RaiseComplete(self, 0, false);
    return true;
  }
  if (!Path_Exists(self->path)) {
    DirectorySize_Log(self, "Directory  does not exist (%s).", self->path);
    DirectorySize_RaiseComplete(self, 0, false);
    return true;
  }
  // A plain file goes to the walk as it is, which finds no directory to list there.
  if (!Path_DirectoryExists(self->path)) DirectorySize_Log(self, "Is not a directory (%s).", self->path);
  Debug_Assert(self->thread == nullptr, "Worker thread left over");
  self->inProgress = 1;
  NotificationCenter_FireWithJSON(kNotificationType, "Start", self->header.InstanceId, nullptr);
  if (!Thread_Begin(&self->thread, self, DirectorySize_Thread)) {
    self->inProgress = 0;
    DirectorySize_Log(self, "Unable to start worker thread (E:%d).", Platform_GetLastError());
    DirectorySize_RaiseComplete(self, 0, false);
  }
  return true;
}

bool DirectorySize_Stop(void* handle) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  if (self->thread != nullptr && Platform_CAS(&self->cancel, 1, 0) == 0) {
    Thread_Join(-1, &self->thread);
    // The walk was stopped: its posted completion, if any, is not announced.
    EventQueue_RemoveInstance(nullptr, self);
    self->inProgress = 0;
  }
  return true;
}

int32_t DirectorySize_Thread(void* handle) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  uint64_t total = 0;
  self->result = Path_GetDirectorySize(self->walkPath, &self->cancel, &total);
  self->size = total;
  EventQueue_Add(nullptr, self, nullptr, 0, DirectorySize_ThreadComplete);
  return 0;
}

void DirectorySize_ThreadComplete(void* handle, void*) {
  DirectorySizeStruct* self = DirectorySize_Self(handle);
  Thread_Join(-1, &self->thread);
  self->inProgress = 0;
  DirectorySize_RaiseComplete(self, static_cast<int64_t>(self->size), self->result);
}
