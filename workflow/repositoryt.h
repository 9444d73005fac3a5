// The repository task types: RepositoryCheck, RepositorySync and RepositoryErase run one content
// repository on the task's worker thread (the RepositoryTask module); RepositoryFileCheck checks
// the files a local metafile lists against the disk on a worker thread of its own.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kRepositoryTaskTag = 0x3C7A52E9;
constexpr ClassTag kRepositoryFileCheckTag = 0x6B0D94F1;

// A phase's status text keeps at most 319 characters; the file check's paths 1023.
constexpr int32_t kRepositoryTaskPhaseStatusSize = 320;
constexpr int32_t kRepositoryFileCheckPathSize = 1024;
// How long a worker thread waits for the main thread's answer (the repository's configuration,
// the decoded metafile) before it gives up; deleting the task ends the wait at once.
constexpr int32_t kRepositoryTaskMainWaitMs = 30000;
// How long a repository being shut down for a task's delete may keep its thread.
constexpr int32_t kRepositoryTaskCloseMs = 1000;

constexpr const char* kRepositorySyncErrorStallTimeout = "RepositorySync_Error_StallTimeout";
constexpr const char* kRepositoryErrorSourceConfig = "Repository_ErrorSource_Config";
constexpr const char* kRepositoryFileCheckErrorMetaFile = "RepositoryFileCheck_Error_MetaFile";
constexpr const char* kRepositorySyncStalledEvent = "RepositorySyncStalled";

// RepositoryCheck, RepositorySync and RepositoryErase share this module, told apart by the type
// name (and the "check" argument).
bool RepositoryTask_Create(void** out, void* task);
void* RepositoryTask_AddRef(void* module);
int32_t RepositoryTask_Release(void** module);
bool RepositoryTask_Delete(void** module);
// A check: the type RepositoryCheck, or the argument "check" true.
bool RepositoryTask_IsCheck(void* task);

bool RepositoryFileCheck_Create(void** out, void* task);
void* RepositoryFileCheck_AddRef(void* module);
int32_t RepositoryFileCheck_Release(void** module);
bool RepositoryFileCheck_Delete(void** module);

extern const TaskInterface RepositoryCheck_INTERFACE;
extern const TaskInterface RepositorySync_INTERFACE;
extern const TaskInterface RepositoryErase_INTERFACE;
extern const TaskInterface RepositoryFileCheck_INTERFACE;
