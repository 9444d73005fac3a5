// Storage cleanup: removes from a storage what an old metafile describes and a new one does not
// (after a sync), or everything the old one describes (the new one blank), item by item: pieces on
// the piece back ends, content files otherwise. A bounded number of erasures is in flight, each
// process call has a time budget, and the owner decides about every failure.
//
// States: created → (StorageCleanup_Start) started → processing, items sent by
// StorageCleanup_Process and finished by their erase completions (retried as the owner's error
// callback says) → complete once every item was looked at and none is in flight.
// StorageCleanup_Shutdown stops the sending; a shut-down cleanup never becomes complete. Start may
// be called again once the cleanup is no longer started.
//
// Containment: a file is erased only when the old metafile names it with a safe relative name and,
// on a storage rooted in a local folder, its folder resolves inside that root (no link leads out).
// Any other name is skipped with a WARNING line and counted as handled, not erased. On the piece
// back ends the back end builds each name from the metafile's (safe) id and digest text.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"

constexpr ClassTag kStorageCleanupTag = 0xa18c1b0d;
constexpr uint32_t kStorageCleanupEraseTag = 0x1798cd4;
constexpr uint32_t kStorageCleanupResponseTag = 0x75d8b0e6;

constexpr int32_t kStorageCleanupDefaultInFlightMax = 10;
// The single-precision 0.1 widened, as the owners have always set it.
constexpr double kStorageCleanupDefaultProcessTimeout = static_cast<double>(0.1f);
constexpr int32_t kStorageCleanupSampleSlots = 100;
// Fewer finished items than this give no average.
constexpr int32_t kStorageCleanupMinimumSamples = 20;

// The owner's answers to a failure, the values the storage copy's owner gives too.
constexpr int32_t kStorageCleanupResponseRequeue = 3;
constexpr int32_t kStorageCleanupResponseRetry = 4;
constexpr int32_t kStorageCleanupResponseIgnore = 5;

// (cleanup, user, failures of the item so far, item index, error, detail, out resume time) → the
// response; 3 and 4 send the item again at the resume time, 5 counts it as finished.
typedef int32_t (*StorageCleanupErrorCallback)(void* cleanup, void* user, int32_t errorCount, int32_t index,
                                               int32_t error, int32_t detail, double* resumeTime);

// Items in flight hold a reference: a cleanup released by its owner lives until they end.
bool StorageCleanup_Create(void** cleanup);
bool StorageCleanup_Delete(void** cleanup);
void* StorageCleanup_AddRef(void* cleanup);
int32_t StorageCleanup_Release(void** cleanup);
bool StorageCleanup_GetInstanceId(void* cleanup, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageCleanup);
bool StorageCleanup_GetVerbose(void* cleanup);
bool StorageCleanup_VerboseLog(void* cleanup, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool StorageCleanup_SetStorageHandle(void* cleanup, void* storage);
void* StorageCleanup_GetStorageHandle(void* cleanup);
bool StorageCleanup_SetSourceMetaFileHandle(void* cleanup, void* metafile);
bool StorageCleanup_SetDestMetaFileHandle(void* cleanup, void* metafile);
bool StorageCleanup_SetBlankSourceMetaFileHandle(void* cleanup);
bool StorageCleanup_SetBlankDestMetaFileHandle(void* cleanup);
bool StorageCleanup_SetEventQueueHandle(void* cleanup, EventQueue queue);
bool StorageCleanup_SetErrorCallback(void* cleanup, void* user, StorageCleanupErrorCallback function);
int32_t StorageCleanup_GetInFlightMax(void* cleanup);
bool StorageCleanup_SetInFlightMax(void* cleanup, int32_t maximum);
double StorageCleanup_GetProcessTimeout(void* cleanup);
bool StorageCleanup_SetProcessTimeout(void* cleanup, double seconds);

// Starting a started cleanup aborts ("Cleanup already running").
bool StorageCleanup_Start(void* cleanup);
bool StorageCleanup_Process(void* cleanup);
bool StorageCleanup_Shutdown(void* cleanup);
bool StorageCleanup_IsAlive(void* cleanup);
bool StorageCleanup_IsComplete(void* cleanup);
bool StorageCleanup_GetItemsTotal(void* cleanup, int32_t* total);
bool StorageCleanup_GetItemsComplete(void* cleanup, int32_t* complete);
// Items currently sent and not finished (at most the in-flight maximum + 1).
int32_t StorageCleanup_GetItemsInFlight(void* cleanup);
// Items skipped because their name would reach outside the storage.
int32_t StorageCleanup_GetItemsRefused(void* cleanup);
// Fewer than 20 samples: 0 and false. Otherwise the mean of the recorded durations (the first
// min(count, 100) slots of the ring), leaving out the 25 shortest and 25 longest from 70 on.
bool StorageCleanup_GetItemAverageTime(void* cleanup, double* seconds);
// The same rule over a ring of 100 slots and the number of samples recorded into it.
bool StorageCleanup_AverageOfSamples(const double* ring, int32_t sampleCount, double* seconds);
bool StorageCleanup_GetRemainingTime(void* cleanup, double* seconds);
bool StorageCleanup_Dump(void* cleanup, void* dictionary);
