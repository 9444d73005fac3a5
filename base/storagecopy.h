// The storage copy: brings every piece of a source metafile into a destination (or pending)
// storage, looking first where it may already be, fetching the rest from a source storage chosen
// by the owner, then tells the storage that each file is complete, strictly in file-list order.
//
// Each piece runs through a state machine whose steps the flags choose:
//   0 prepare (auto mask) → 1 pending → 2 destination → 3 source → 4 write → complete.
// A step that finds the piece (pending with write-pending, destination, auto mask) marks it complete
// and skips the rest; a failed step asks the owner's error callback: 3 gives the piece back to the
// queue, 4 runs the step again at the resume time, 5 goes on as if it had succeeded.
//
// Run states: created (not alive) → (StorageCopy_Configure) → (StorageCopy_Start) alive →
// StorageCopy_Process steps until pieces complete (the queue reports it) and files complete →
// complete (StorageCopy_IsComplete). StorageCopy_Shutdown ends a run at once; it counts as complete
// and every completion that still arrives is dropped. StorageCopy_Reset prepares a new run.
// Everything runs on the owner's thread: the process step, storage completions (the storages'
// event queue) and delayed retries (the copy's event queue).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"

constexpr ClassTag kStorageCopyTag = 0x7C0B5D21;
constexpr uint32_t kStorageCopyFileRecordTag = 0x7C0B5D22;
constexpr uint32_t kStorageCopyErrorEventTag = 0x7C0B5D23;

// The steps a copy runs.
enum StorageCopyFlags : int32_t {
  STORAGECOPY_FLAG_DEST = 0x01,          // look in the destination; found and verified: skipped
  STORAGECOPY_FLAG_PENDING = 0x02,       // look in the pending storage
  STORAGECOPY_FLAG_SOURCE = 0x04,        // fetch from the source storage the source callback names
  STORAGECOPY_FLAG_WRITE = 0x08,         // write the piece
  STORAGECOPY_FLAG_WRITEPENDING = 0x10,  // write into (and complete files on) the pending storage
  STORAGECOPY_FLAG_AUTOMASK = 0x20,      // skip pieces the destination metafile holds at the same place
  STORAGECOPY_FLAG_VCDIFF = 0x40,        // first attempts may be fetched as deltas
};
constexpr int32_t kStorageCopyDefaultFlags = STORAGECOPY_FLAG_DEST | STORAGECOPY_FLAG_SOURCE | STORAGECOPY_FLAG_WRITE;
constexpr int32_t kStorageCopyDefaultFileCompletesInFlightMax = 10;
// Pieces of the mask counted per process step.
constexpr int32_t kStorageCopyMaskSliceLength = 1000;
constexpr int32_t kStorageCopyPieceTimeRingSize = 100;

// The state stored in each request.
enum StorageCopyState : int32_t {
  kStorageCopyStatePrepare = 0,
  kStorageCopyStatePending = 1,
  kStorageCopyStateDest = 2,
  kStorageCopyStateSource = 3,
  kStorageCopyStateWrite = 4,
};

// An owner's answer to an error of a copy, cleanup or document fetch.
enum StorageErrorResponse : int32_t {
  kStorageErrorResponseRequeue = 3,  // give the piece back; tried again after its resume time
  kStorageErrorResponseRetry = 4,    // run the same step again at the resume time
  kStorageErrorResponseIgnore = 5,   // go on as if the step had succeeded
};

// Where a failure happened, as the error callback is told.
enum StorageCopyErrorSource : int32_t {
  kStorageCopyErrorSourceSource = 0,
  kStorageCopyErrorSourceDest = 1,
  kStorageCopyErrorSourcePending = 2,
  kStorageCopyErrorSourceDeltaSource = 3,
};

// Request types passed to the error callback.
constexpr int32_t kStorageCopyRequestTypeGet = 1;
constexpr int32_t kStorageCopyRequestTypePut = 3;

// Choose the source storage for one fetch; leave *storage null when there is none.
typedef void (*StorageCopySourceCallback)(void* copy, void* user, void** storage);
// Decide how to answer an error. request is null and index -1 for a file completion. *resumeTime
// (0 on entry) is read only when the answer is not 5.
typedef int32_t (*StorageCopyErrorCallback)(void* copy, void* user, void* request, int32_t source, int32_t index,
                                            int32_t errorCount, int32_t requestType, int32_t errorCode,
                                            int32_t extendedCode, double* resumeTime);
// Lend a free storage request; false when none is free now.
typedef bool (*StorageCopyRequestAcquireCallback)(void* copy, void* user, void** request);
// Take a lent request back; the callee clears *request.
typedef void (*StorageCopyRequestReleaseCallback)(void* copy, void* user, void** request);

bool StorageCopy_Create(void** copy);
bool StorageCopy_Delete(void** copy);
void* StorageCopy_AddRef(void* copy);
int32_t StorageCopy_Release(void** copy);
bool StorageCopy_GetInstanceId(void* copy, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageCopy);
bool StorageCopy_GetVerbose(void* copy);
bool StorageCopy_VerboseLog(void* copy, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Plain settings (each true; a null out pointer aborts).
bool StorageCopy_GetFlags(void* copy, int32_t* flags);
bool StorageCopy_SetFlags(void* copy, int32_t flags);
bool StorageCopy_GetRequests(void* copy, int32_t* requests);
bool StorageCopy_SetRequests(void* copy, int32_t requests);
bool StorageCopy_GetFileCompletesInFlightMax(void* copy, int32_t* maximum);
bool StorageCopy_SetFileCompletesInFlightMax(void* copy, int32_t maximum);
bool StorageCopy_SetFileWeight(void* copy, double weight);
bool StorageCopy_SetPieceWeight(void* copy, double weight);
bool StorageCopy_SetEventQueueHandle(void* copy, EventQueue queue);
// Borrowed; one bit per piece of the source metafile, a set bit excludes the piece.
bool StorageCopy_SetMaskBitFieldHandle(void* copy, void* mask);
bool StorageCopy_SetDestHandle(void* copy, void* storage);
bool StorageCopy_SetPendingHandle(void* copy, void* storage);
bool StorageCopy_SetSourceMetaFileHandle(void* copy, void* metafile);
bool StorageCopy_SetDestMetaFileHandle(void* copy, void* metafile);
// False (and null) when no metafile is set.
bool StorageCopy_GetSourceMetaFileHandle(void* copy, void** metafile);
bool StorageCopy_GetDestMetaFileHandle(void* copy, void** metafile);

bool StorageCopy_SetSourceCallback(void* copy, void* user, StorageCopySourceCallback function);
bool StorageCopy_SetErrorCallback(void* copy, void* user, StorageCopyErrorCallback function);
bool StorageCopy_SetRequestAcquireCallback(void* copy, void* user, StorageCopyRequestAcquireCallback function);
bool StorageCopy_SetRequestReleaseCallback(void* copy, void* user, StorageCopyRequestReleaseCallback function);

// Run control. Reset, Configure and Start abort on an alive copy.
bool StorageCopy_Reset(void* copy);
bool StorageCopy_Configure(void* copy);
bool StorageCopy_Start(void* copy);
bool StorageCopy_Shutdown(void* copy);
bool StorageCopy_Process(void* copy);
bool StorageCopy_IsComplete(void* copy);
bool StorageCopy_IsAlive(void* copy);

// Figures.
bool StorageCopy_GetPiecesTotal(void* copy, int32_t* count);
bool StorageCopy_GetPieceLength(void* copy, int32_t* length);
bool StorageCopy_GetPiecesMasked(void* copy, int32_t* count);
bool StorageCopy_GetPiecesComplete(void* copy, int32_t* count);
bool StorageCopy_GetPiecesSkipped(void* copy, int32_t* count);
bool StorageCopy_GetPiecesWritten(void* copy, int32_t* count);
bool StorageCopy_GetBytesMasked(void* copy, int64_t* bytes);
bool StorageCopy_GetBytesTotal(void* copy, int64_t* bytes);
bool StorageCopy_GetBytesSkipped(void* copy, int64_t* bytes);
bool StorageCopy_GetBytesWritten(void* copy, int64_t* bytes);
bool StorageCopy_GetBytesComplete(void* copy, int64_t* bytes);
bool StorageCopy_GetBytesRemaining(void* copy, int64_t* bytes);
bool StorageCopy_GetLastPieceComplete(void* copy, double* time);
bool StorageCopy_GetLastFileComplete(void* copy, double* time);
// 0 and false with fewer than 20 samples; over 70 or more, the 25 shortest and 25 longest are left out.
bool StorageCopy_GetPieceAverageTime(void* copy, double* seconds);
// -1 and false without an average.
bool StorageCopy_GetRemainingTime(void* copy, double* seconds);
bool StorageCopy_GetProgress(void* copy, double* progress);
bool StorageCopy_Dump(void* copy, void* dictionary);
