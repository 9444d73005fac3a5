// The record and worker plumbing shared by the file and directory task types: every worker type
// is one FiletRecord with its own class tag and a FiletWorkerType saying how it starts, works and ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/core-class.h"
#include "core/file.h"
#include "core/hash.h"
#include "engine/workertask.h"

struct CertStoreInterfaceStruct;

// Digest texts: the longest digest in hexadecimal and its terminator (133 characters).
constexpr int32_t kFiletDigestSize = 134;
// Type names and status texts read from arguments.
constexpr int32_t kFiletNameSize = 120;

struct FiletRecord;

// How one worker type runs. start runs on the main thread when the task starts and reads the
// arguments into the record (false: no thread, the completion runs at once); work runs on the
// worker thread; result runs on the main thread when the work ended without error and the task
// was not cancelled, and ends the task.
struct FiletWorkerType {
  const char* module;
  ClassTag tag;
  bool (*start)(FiletRecord* self);
  void (*work)(FiletRecord* self);
  void (*result)(FiletRecord* self);
  // The work polls the cancel flag and stops early.
  bool stopsOnCancel;
};

struct FiletRecord {
  ClassHeader header;
  void* task;  // borrowed: the task owns this record
  void* worker;
  const FiletWorkerType* type;
  char path[kPathMaxSize];
  char sourcePath[kPathMaxSize];
  char targetPath[kPathMaxSize];
  bool move;
  bool movePreset;
  bool failIfNotDeleted;
  bool readOnlyGiven;
  bool readOnly;
  bool waitForReboot;
  bool failIfMissing;
  bool onlyIfEmpty;
  bool overwrite;
  bool recurse;
  bool targetExisted;  // DirectoryMove: the work found the target in place and left both alone
  double number;       // FileTruncate offset, DiskSpaceCheck required bytes
  uint64_t freeBytes;
  const HashInterfaceStruct* hashInterface;
  char expectedDigest[kFiletDigestSize];
  char actualDigest[kFiletDigestSize];
  double lastProgressTime;
  bool progressPublished;
  CertStoreInterfaceStruct* store;
  // Changed and read only through compare-and-swap.
  volatile int32_t cancelFlag;
  volatile int32_t outcomeFlag;  // equal, exists, valid, empty
  // Set when the record's delete gave up waiting for the work, which then posts nothing more.
  std::atomic<bool> detached;
};

// Life of a worker record (main thread).
bool FiletWorker_Create(void** out, void* task, const FiletWorkerType* type, ClassDeleteFunction deleteFunction,
                        WorkerTaskCallback onStart, WorkerTaskCallback onWork, WorkerTaskCallback onCancel,
                        WorkerTaskCallback onComplete);
bool FiletWorker_Delete(FiletRecord* self, void** handle);
bool FiletWorker_OnStart(FiletRecord* self);
void FiletWorker_OnWork(FiletRecord* self);
bool FiletWorker_OnCancel(FiletRecord* self);
bool FiletWorker_OnComplete(FiletRecord* self);

// Shared steps.
// An absent boolean argument reads as the fallback.
bool Filet_ReadBoolean(void* task, const char* name, bool fallback);
bool Filet_IsSet(volatile int32_t* flag);
void Filet_Set(volatile int32_t* flag);
// A required path argument into buffer: absent gives "Task_Error_MissingArg" (logged), present but
// too long for the buffer "Task_Error_InvalidArg".
bool Filet_RequirePath(FiletRecord* self, const char* name, char* buffer);
// The worker error made from a platform error code ("Platform_Error_<name>").
void Filet_SetPlatformError(FiletRecord* self, PlatformErrorCode code);
// Posts the fraction done to the main thread, where it becomes the task's progress.
void Filet_PostProgress(FiletRecord* self, double fraction);
// Runs the named result sub-action and completes the task when it has ended.
void Filet_RunResult(FiletRecord* self, const char* name);
void Filet_Complete(FiletRecord* self);

// Defines a worker module's functions under its own name: the tag check, the four worker
// callbacks, and Create, AddRef, Release and Delete.
#define FILET_WORKER_MODULE(Module, kType)                                                                \
  namespace {                                                                                             \
  FiletRecord* Module##_Self(void* handle) {                                                              \
    return Class_CheckTagAs<FiletRecord>(handle, (kType).tag, __FILE__, __LINE__);                        \
  }                                                                                                       \
  bool Module##_OnStart(void*, void* user) { return FiletWorker_OnStart(Module##_Self(user)); }            \
  bool Module##_Thread_OnWork(void*, void* user) {                                                        \
    FiletWorker_OnWork(Module##_Self(user));                                                              \
    return true;                                                                                          \
  }                                                                                                       \
  bool Module##_OnCancel(void*, void* user) { return FiletWorker_OnCancel(Module##_Self(user)); }          \
  bool Module##_OnComplete(void*, void* user) { return FiletWorker_OnComplete(Module##_Self(user)); }      \
  }                                                                                                       \
  bool Module##_Delete(void** handle) {                                                                   \
    Debug_CheckPointer(handle);                                                                           \
    return FiletWorker_Delete(Module##_Self(*handle), handle);                                            \
  }                                                                                                       \
  bool Module##_Create(void** out, void* task) {                                                          \
    return FiletWorker_Create(out, task, &(kType), Module##_Delete, Module##_OnStart, Module##_Thread_OnWork, \
                              Module##_OnCancel, Module##_OnComplete);                                    \
  }                                                                                                       \
  void* Module##_AddRef(void* handle) { return Class_AddRef(Module##_Self(handle)); }                     \
  int32_t Module##_Release(void** handle) {                                                               \
    Debug_CheckPointer(handle);                                                                           \
    Module##_Self(*handle);                                                                               \
    return Class_Release(handle);                                                                         \
  }                                                                                                       \
  static_assert(true, "")

// The task type record of a module.
#define FILET_INTERFACE(Name, Module) \
  {.TypeName = Name, .Create = Module##_Create, .AddRef = Module##_AddRef, .Release = Module##_Release}
