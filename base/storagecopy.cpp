// The storage copy: the piece state machine (prepare, pending, destination, source, write), the
// owner's answers to errors, file completions in file-list order, and the progress figures.
#include "base/storagecopy.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/piecequeue.h"
#include "base/storage.h"
#include "base/storagecopy-internal.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "web/webget.h"

namespace {

struct StorageCopyStruct;

// A file whose pieces are all present and whose completion is waiting or in flight. Records keep
// their address while they move between the copy's lists (std::list splices), because the storage
// hands the record back to the completion callback.
struct FileCompleteRecord {
  // FileCompleteDone checks this tag on the user pointer the storage hands back.
  uint32_t tag = kStorageCopyFileRecordTag;
  StorageCopyStruct* copy = nullptr;
  // The source metafile's file-list member whose completion is sent.
  void* member = nullptr;
  bool inFlight = false;
  // Failures of this file's completion so far, given to the owner; the piece queue's counts do not
  // cover file completions.
  int32_t errorCount = 0;
  int32_t lastError = 0;
  int32_t lastExtendedCode = 0;
  // SubmitFileCompletions sends the record only once this time has come: the queueing time at
  // first, the owner's resume time after a failure.
  double resumeTime = 0;
  int64_t sequence = 0;        // position in file-list order
  bool orphaned = false;       // its run was reset while its completion was out
  // The record's node in whichever of the three lists holds it, used for splicing and erasing
  // without a search.
  std::list<FileCompleteRecord>::iterator position;
};

// One storage call of a piece in flight: it holds a reference on the copy, and names the run it
// belongs to, so a completion that arrives after a shutdown or reset is recognised and dropped.
struct PieceCall {
  // Holds a reference taken when the call is made and dropped in PieceStorageComplete.
  StorageCopyStruct* copy;
  // The copy's run counter when the call was made.
  uint64_t run;
};

enum ErrorEventKind : int32_t {
  kErrorEventRespond = 0,  // carry out the owner's answer
  kErrorEventFailure = 1,  // a step that could not start: report it as an error completion
};

// Built by PostEvent and read by RunEvent, which drops it when its run no longer matches.
struct ErrorEvent {
  uint32_t tag;
  int32_t kind;
  void* request;
  uint64_t run;
  int32_t value;  // the answer, or the error code of a failure
};
static_assert(sizeof(ErrorEvent) <= kEventQueueMaxPayload, "an error event travels as an event payload");

struct StorageCopyStruct {
  ClassHeader header;
  ClassPrint print;
  // The file-complete list: records waiting (file-list order), records in flight, and records of a
  // reset run whose completion is still out.
  std::list<FileCompleteRecord> fileWaiting;
  // Records sent to the storage and not yet back; fileCompletesInFlight counts them.
  std::list<FileCompleteRecord> fileInFlight;
  std::list<FileCompleteRecord> fileOrphans;
  // Next sequence handed to a record as it is queued; rising values give file-list order for
  // RequeueFileRecord.
  int64_t fileSequence = 0;
  EventQueue eventQueue = nullptr;
  void* dest = nullptr;
  // The staging storage: read in the pending state, and the write target when
  // STORAGECOPY_FLAG_WRITEPENDING is set.
  void* pending = nullptr;
  void* sourceMetaFile = nullptr;
  void* destMetaFile = nullptr;
  void* queue = nullptr;
  // Bit field of pieces left out of the copy; handed to the piece queue at Configure and counted
  // by CountMaskedSlice. May be null.
  void* mask = nullptr;
  // The next source file not yet queued for completion; null once every file is queued.
  void* fileCursor = nullptr;
  // Pieces from the cursor file's first piece up to this one are known complete.
  int32_t filePieceCursor = 0;
  // The first piece of the file last looked at; a file that starts earlier resets filePieceCursor.
  int32_t filePieceCursorFirst = 0;
  // Captured at Create; SignalOwner wakes that thread after a piece or a file finishes.
  int32_t threadId = 0;
  int32_t flags = kStorageCopyDefaultFlags;
  // A repository's owner may shut the copy down from any thread while the owner's thread runs it:
  // the run's state flags are atomic, so either thread sees the other's word whole.
  std::atomic<bool> shutDown{false};
  std::atomic<bool> alive{false};
  std::atomic<bool> piecesComplete{false};
  std::atomic<bool> filesComplete{false};
  // Pieces assumed to run side by side; used only to divide the remaining-time estimate, with 0 or
  // less taken as 1.
  int32_t requests = 0;
  // A limit of 0 or less sends every due record.
  int32_t fileCompletesInFlightMax = kStorageCopyDefaultFileCompletesInFlightMax;
  int32_t fileCompletesInFlight = 0;
  int32_t filesCompleteCount = 0;
  int32_t piecesSkipped = 0;
  int32_t piecesWritten = 0;
  // Next mask bit to count, or -1 once bytesMasked is final.
  int32_t maskCursor = 0;
  int64_t bytesMasked = 0;
  int64_t bytesSkipped = 0;
  int64_t bytesWritten = 0;
  double lastPieceCompleteTime = 0;
  double lastFileCompleteTime = 0;
  // Next slot of the piece-time ring, and the number of times recorded; ringSamples keeps counting
  // past the ring size.
  int32_t ringNext = 0;
  int32_t ringSamples = 0;
  double ring[kStorageCopyPieceTimeRingSize] = {};
  // Share of file completions in GetProgress; pieces get pieceWeight, and the weighted sum is
  // divided by the two weights' sum.
  double fileWeight = static_cast<double>(0.8f);
  double pieceWeight = static_cast<double>(0.2f);
  CallbackBase errorCallback;
  // Asked for the storage to fetch from each time a piece enters the source state.
  CallbackBase sourceCallback;
  // The piece queue gets its requests from the owner through these two.
  CallbackBase requestAcquire;
  CallbackBase requestRelease;

  // Bumped by every reset, configuration and shutdown: completions of an earlier run are dropped.
  std::atomic<uint64_t> run{1};
  // Auto mask: the destination's pieces by digest, built at the first lookup of a run. Each digest
  // hash names its lowest destination piece; nextSameDigest chains the others in index order.
  bool destIndexBuilt = false;
  bool destIndexUsable = false;
  // Keyed by a hash of the digest, not the digest itself, so a hit is only a candidate until
  // PieceList_CompareByIndex confirms it.
  std::unordered_map<uint64_t, int32_t> destFirstByDigest;
  // Next destination piece on the same key, or -1 at a chain's end.
  std::vector<int32_t> destNextSameDigest;
  // Made at the first masked lookup and reused for every candidate; released in
  // StorageCopy_DeleteObject.
  void* compareRequest = nullptr;
};

StorageCopyStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageCopyStruct>(handle, kStorageCopyTag, __FILE__, __LINE__);
}

void StateDo(StorageCopyStruct* self, void* request, int32_t state, bool start, int32_t error, int32_t extendedCode);
void StateNext(StorageCopyStruct* self, void* request);

void SignalOwner(StorageCopyStruct* self) { Thread_Signal(self->threadId); }

// Byte figures use the piece's length without padding, from the source metafile.
int32_t UnpaddedPieceLength(StorageCopyStruct* self, int32_t index) {
  int32_t length = 0;
  MetaFile_GetUnpaddedPieceLength(self->sourceMetaFile, index, &length);
  return length;
}

// Marking the request complete makes StateNext finish the piece instead of starting later states,
// and keeps its time out of the ring in PieceFinished.
void CountSkipped(StorageCopyStruct* self, void* request, int32_t index) {
  ++self->piecesSkipped;
  self->bytesSkipped += UnpaddedPieceLength(self, index);
  StorageRequest_SetComplete(request, true);
}

// maskCursor 0 makes CountMaskedSlice walk the mask again from its first bit.
void ClearCounters(StorageCopyStruct* self) {
  self->fileCompletesInFlight = 0;
  self->filesCompleteCount = 0;
  self->piecesSkipped = 0;
  self->piecesWritten = 0;
  self->maskCursor = 0;
  self->bytesMasked = 0;
  self->bytesSkipped = 0;
  self->bytesWritten = 0;
}

// Drops every file record of the run. Records whose completion is still out are kept aside until
// it arrives, since the storage hands them back.
void DropFileRecords(StorageCopyStruct* self) {
  self->fileWaiting.clear();
  // Orphaned records are only unlinked by FileCompleteDone, so their late completion neither
  // counts a file nor touches fileCompletesInFlight.
  for (FileCompleteRecord& record : self->fileInFlight) record.orphaned = true;
  self->fileOrphans.splice(self->fileOrphans.end(), self->fileInFlight);
  self->fileCompletesInFlight = 0;
}

void ForgetDestIndex(StorageCopyStruct* self) {
  self->destIndexBuilt = false;
  self->destIndexUsable = false;
  self->destFirstByDigest.clear();
  self->destNextSameDigest.clear();
  // Gives back the chain vector's memory, which holds one entry per destination piece.
  self->destNextSameDigest.shrink_to_fit();
}

uint64_t DigestKey(const uint8_t* digest, int32_t length) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The auto mask needs a destination metafile whose pieces use the source's digest algorithm.
void BuildDestIndex(StorageCopyStruct* self) {
  self->destIndexBuilt = true;
  if (self->destMetaFile == nullptr) return;
  void* sourceList = MetaFile_GetPieceListHandle(self->sourceMetaFile);
  void* destList = MetaFile_GetPieceListHandle(self->destMetaFile);
  const HashInterfaceStruct* sourceHash = nullptr;
  const HashInterfaceStruct* destHash = nullptr;
  if (sourceList == nullptr || destList == nullptr || !PieceList_GetAlgorithm(sourceList, &sourceHash) ||
      !PieceList_GetAlgorithm(destList, &destHash) || sourceHash != destHash)
    return;
  int32_t total = 0;
  int32_t digestLength = 0;
  PieceList_GetPieceTotal(destList, &total);
  PieceList_GetDigestLength(destList, &digestLength);
  self->destNextSameDigest.assign(static_cast<size_t>(total), -1);
  self->destFirstByDigest.reserve(static_cast<size_t>(total));
  uint8_t digest[kPieceListMaxDigestSize];
  // Walking from the last piece down makes each index seen the head of its key: pieces 2, 5 and 9
  // sharing a digest give head 2, then 5, then 9.
  for (int32_t index = total - 1; index >= 0; --index) {
    PieceList_GetDigestByIndex(destList, index, digest, digestLength);
    auto [entry, added] = self->destFirstByDigest.try_emplace(DigestKey(digest, digestLength), index);
    if (!added) {
      self->destNextSameDigest[static_cast<size_t>(index)] = entry->second;
      entry->second = index;
    }
  }
  self->destIndexUsable = true;
}

// The lowest destination piece with the source piece's digest whose bytes lie at the same place in
// the same files; the request is already mapped onto its files.
bool FindMaskedPlacement(StorageCopyStruct* self, void* request, int32_t index) {
  if (!self->destIndexBuilt) BuildDestIndex(self);
  if (!self->destIndexUsable) return false;
  void* sourceList = MetaFile_GetPieceListHandle(self->sourceMetaFile);
  void* destList = MetaFile_GetPieceListHandle(self->destMetaFile);
  int32_t digestLength = 0;
  PieceList_GetDigestLength(sourceList, &digestLength);
  uint8_t digest[kPieceListMaxDigestSize];
  PieceList_GetDigestByIndex(sourceList, index, digest, digestLength);
  auto found = self->destFirstByDigest.find(DigestKey(digest, digestLength));
  if (found == self->destFirstByDigest.end()) return false;
  if (self->compareRequest == nullptr) StorageRequest_Create(&self->compareRequest);
  // Candidates are tried lowest first; each is mapped onto the destination's files and compared
  // with the source request's placement, and the first match masks the piece.
  for (int32_t candidate = found->second; candidate >= 0;
       candidate = self->destNextSameDigest[static_cast<size_t>(candidate)]) {
    // A candidate that only shares the hash key, not the digest, is passed over.
    if (!PieceList_CompareByIndex(destList, candidate, digest, digestLength)) continue;
    StorageRequest_Reset(self->compareRequest);
    StorageRequest_SetMetaFileHandle(self->compareRequest, self->destMetaFile);
    // A candidate the destination metafile cannot map is passed over.
    if (!StorageRequest_IndexAdd(self->compareRequest, candidate)) continue;
    if (StorageRequest_Compare(request, self->compareRequest)) return true;
  }
  return false;
}

void PostEvent(StorageCopyStruct* self, void* request, int32_t kind, int32_t value, double time);

// ---- Storage calls ----

void PieceStorageComplete(void* storage, void* user, void* subject, int32_t error, int32_t detail) {
  (void)storage;
  auto* call = static_cast<PieceCall*>(user);
  StorageCopyStruct* self = call->copy;
  // Reset, Configure and Shutdown each bump run, so a completion of an earlier run, or one after a
  // shutdown, leaves the request's state untouched.
  bool current = call->run == self->run && !self->shutDown;
  delete call;
  if (current) StateDo(self, subject, StorageRequest_GetState(subject), false, error, detail);
  // The reference goes last: the state machine above needs the copy, and this release may be the
  // final one.
  void* handle = self;
  Class_Release(&handle);
}

// Each storage call takes a reference on the copy and records the run, both for
// PieceStorageComplete.
void PieceStorageGet(StorageCopyStruct* self, void* storage, void* request) {
  auto* call = new PieceCall{Class_AddRef(self), self->run};
  Storage_Get(storage, request, nullptr, call, PieceStorageComplete);
}

// The target's piece is only checked: where it is in place its bytes are of no further use.
void PieceStorageCheck(StorageCopyStruct* self, void* storage, void* request) {
  auto* call = new PieceCall{Class_AddRef(self), self->run};
  Storage_Check(storage, request, call, PieceStorageComplete);
}

void PieceStoragePut(StorageCopyStruct* self, void* storage, void* request) {
  auto* call = new PieceCall{Class_AddRef(self), self->run};
  Storage_Put(storage, request, call, PieceStorageComplete);
}

// Pending storage with STORAGECOPY_FLAG_WRITEPENDING, the destination otherwise; file completions
// go to the same target.
void* WriteTarget(StorageCopyStruct* self) {
  return (self->flags & STORAGECOPY_FLAG_WRITEPENDING) != 0 ? self->pending : self->dest;
}

// ---- Errors ----

struct ErrorInfo {
  int32_t source;
  int32_t requestType;
  int32_t error;
};

// Maps the failing state to the storage named to the owner. A negative error in the source state
// marks the delta source: -5 is reported as error 5 from kStorageCopyErrorSourceDeltaSource.
ErrorInfo GetErrorInfo(StorageCopyStruct* self, int32_t state, int32_t error) {
  switch (state) {
    case kStorageCopyStatePrepare:  // a piece the source metafile cannot describe
      return {kStorageCopyErrorSourceSource, kStorageCopyRequestTypeGet, error};
    case kStorageCopyStatePending:
      return {kStorageCopyErrorSourcePending, kStorageCopyRequestTypeGet, error};
    case kStorageCopyStateDest:
      return {kStorageCopyErrorSourceDest, kStorageCopyRequestTypeGet, error};
    case kStorageCopyStateSource:
      if (error < 0) return {kStorageCopyErrorSourceDeltaSource, kStorageCopyRequestTypeGet, -error};
      return {kStorageCopyErrorSourceSource, kStorageCopyRequestTypeGet, error};
    case kStorageCopyStateWrite:
      return {(self->flags & STORAGECOPY_FLAG_WRITEPENDING) != 0 ? kStorageCopyErrorSourcePending
                                                                 : kStorageCopyErrorSourceDest,
              kStorageCopyRequestTypePut, error};
    default:
      Debug_Abort("Unhandled storage copy state (%d)", state);
  }
}

// Without a callback the answer is retry. resumeTime is zeroed first, so a callback that leaves it
// unset means now. Any answer other than requeue, retry or ignore aborts.
int32_t AskOwner(StorageCopyStruct* self, void* request, int32_t source, int32_t index, int32_t errorCount,
                 int32_t requestType, int32_t error, int32_t extendedCode, double* resumeTime) {
  *resumeTime = 0;
  void* user = nullptr;
  StorageCopyErrorCallback callback = nullptr;
  int32_t response = kStorageErrorResponseRetry;
  if (CallbackBase_Get(&self->errorCallback, &user, &callback))
    response = callback(self, user, request, source, index, errorCount, requestType, error, extendedCode, resumeTime);
  if (response != kStorageErrorResponseRequeue && response != kStorageErrorResponseRetry &&
      response != kStorageErrorResponseIgnore)
    Debug_Abort("Unhandled StorageCopy error response (%d)", response);
  return response;
}

// Ignore moves on to the next state, retry starts the same state again, and requeue hands the
// request back to the piece queue.
void CarryOut(StorageCopyStruct* self, void* request, int32_t response) {
  int32_t state = StorageRequest_GetState(request);
  // A piece that could not be prepared has nothing to go on with: ignoring gives it back instead.
  if (response == kStorageErrorResponseIgnore && state == kStorageCopyStatePrepare)
    response = kStorageErrorResponseRequeue;
  switch (response) {
    case kStorageErrorResponseIgnore:
      StateNext(self, request);
      break;
    case kStorageErrorResponseRetry:
      StateDo(self, request, state, true, 0, 0);
      break;
    default:
      PieceQueue_PieceReturn(self->queue, request);
      break;
  }
}

void HandleError(StorageCopyStruct* self, void* request, int32_t state, int32_t error, int32_t extendedCode) {
  ErrorInfo info = GetErrorInfo(self, state, error);
  int32_t index = StorageRequest_GetIndexStart(request);
  int32_t errorCount = 0;
  // The count is kept per piece index by the queue, so it outlives a request that was handed back;
  // the owner sees it before this failure is added.
  PieceQueue_ErrorCountGet(self->queue, index, &errorCount);
  double resumeTime = 0;
  int32_t response = AskOwner(self, request, info.source, index, errorCount, info.requestType, info.error,
                              extendedCode, &resumeTime);
  if (response != kStorageErrorResponseIgnore) {
    PieceQueue_ErrorCountIncrement(self->queue, index);
    PieceQueue_ResumeTimeSet(self->queue, index, resumeTime);
    StorageRequest_IncrementErrorCount(request);
  }
  // Only a retry waits in the event queue; a requeue goes back at once, with its resume time left
  // in the piece queue, and an ignore or a retry due now is carried out inside this call.
  if (response == kStorageErrorResponseRetry && resumeTime > Time_GetCurrent()) {
    PostEvent(self, request, kErrorEventRespond, response, resumeTime);
    return;
  }
  CarryOut(self, request, response);
}

void RunEvent(void* instance, void* payload) {
  StorageCopyStruct* self = Self(instance);
  ErrorEvent event;
  std::memcpy(&event, payload, sizeof(event));
  Debug_Assert(event.tag == kStorageCopyErrorEventTag, "Error event tag mismatch");
  // An event of an earlier run, or one after a shutdown, is dropped.
  if (event.run != self->run || self->shutDown) return;
  // A failure event runs the full error path as though the storage call had failed in the
  // request's current state, with no extended code.
  if (event.kind == kErrorEventFailure) {
    HandleError(self, event.request, StorageRequest_GetState(event.request), event.value, 0);
    return;
  }
  CarryOut(self, event.request, event.value);
}

void PostEvent(StorageCopyStruct* self, void* request, int32_t kind, int32_t value, double time) {
  ErrorEvent event{kStorageCopyErrorEventTag, kind, request, self->run, value};
  EventQueue_AddTime(self->eventQueue, self, &event, sizeof(event), RunEvent, time);
}

// ---- The piece state machine ----

void StatePrepare(StorageCopyStruct* self, void* request) {
  int32_t index = StorageRequest_GetIndexStart(request);
  bool mapped = false;
  // The auto mask needs the destination metafile; a destination piece with the same digest at the
  // same place in the same files counts the piece as skipped without any storage call.
  if ((self->flags & STORAGECOPY_FLAG_AUTOMASK) != 0 && self->destMetaFile != nullptr) {
    mapped = StorageRequest_IndexAdd(request, index);
    if (mapped && FindMaskedPlacement(self, request, index)) {
      StorageCopy_Log(self, "Piece Skipped (Mask) (%d)", index);
      CountSkipped(self, request, index);
      StorageRequest_SetErrorCount(request, 0);
      StateNext(self, request);
      return;
    }
  }
  // A request the auto-mask path already mapped is not mapped again.
  if (!mapped) mapped = StorageRequest_IndexAdd(request, index);
  // In a copy that looks in its target first, a piece starts without a buffer (see PieceFinished):
  // the target is checked as it is read, and only a piece that has to be fetched takes one, when
  // its fetch starts. A request given back before its piece finished may still hold the old one.
  bool checkFirst = (self->flags & (STORAGECOPY_FLAG_DEST | STORAGECOPY_FLAG_PENDING)) == STORAGECOPY_FLAG_DEST;
  // checkFirst holds with DEST set and PENDING clear; then any old buffer is dropped and none is
  // taken. With both set, the old buffer is dropped and a new one allocated just below.
  if (mapped && (self->flags & STORAGECOPY_FLAG_DEST) != 0) StorageRequest_Free(request);
  if (!mapped || (!checkFirst && !StorageRequest_Alloc(request))) {
    // The metafile describes a stream its pieces do not match; the owner decides, on the next
    // pass of the queue rather than inside this call, so an immediate retry cannot recurse.
    PostEvent(self, request, kErrorEventFailure, kWebGetErrorInvalidContent, 0);
    return;
  }
  // The request's error count restarts for each piece.
  StorageRequest_SetErrorCount(request, 0);
  StateNext(self, request);
}

// The first step of a state.
void StateStart(StorageCopyStruct* self, void* request, int32_t state) {
  // Starts the state's storage call; its result comes back through PieceStorageComplete into
  // StateDo with start false.
  switch (state) {
    case kStorageCopyStatePrepare:
      StatePrepare(self, request);
      return;
    case kStorageCopyStatePending:
      PieceStorageGet(self, self->pending, request);
      break;
    case kStorageCopyStateDest:
      PieceStorageCheck(self, self->dest, request);
      break;
    case kStorageCopyStateSource: {
      // A piece that began without a buffer takes one only here, when it must be fetched.
      if (StorageRequest_AllocSize(request) == 0 && !StorageRequest_Alloc(request)) {
        PostEvent(self, request, kErrorEventFailure, kWebGetErrorInvalidContent, 0);
        return;
      }
      void* user = nullptr;
      StorageCopySourceCallback choose = nullptr;
      void* source = nullptr;
      // The owner picks the source storage for every fetch; no choice is reported through the
      // error path as kStorageErrorNotSupported.
      if (CallbackBase_Get(&self->sourceCallback, &user, &choose)) choose(self, user, &source);
      if (source == nullptr) {
        PostEvent(self, request, kErrorEventFailure, kStorageErrorNotSupported, 0);
        return;
      }
      PieceStorageGet(self, source, request);
      break;
    }
    case kStorageCopyStateWrite:
      PieceStoragePut(self, WriteTarget(self), request);
      break;
    default:
      Debug_Abort("Unhandled state (StorageCopy: %d)", state);
  }
  // Reached only after a storage call was made; the early returns leave the count to the error
  // path.
  StorageRequest_SetErrorCount(request, 0);
}

// A step's storage call completed without error.
void StateSucceeded(StorageCopyStruct* self, void* request, int32_t state) {
  int32_t index = StorageRequest_GetIndexStart(request);
  StorageRequest_SetErrorCount(request, 0);
  switch (state) {
    case kStorageCopyStatePending:
      // With WRITEPENDING the pending storage is the write target, so a piece found there needs no
      // write.
      if ((self->flags & STORAGECOPY_FLAG_WRITEPENDING) != 0) {
        StorageCopy_Log(self, "Piece Skipped (Pending) (%d)", index);
        CountSkipped(self, request, index);
        break;
      }
      // Staged and verified: straight into its target, without looking there first.
      StorageCopy_Log(self, "Piece Pending (%d)", index);
      StateDo(self, request, kStorageCopyStateWrite, true, 0, 0);
      return;
    case kStorageCopyStateDest:
      StorageCopy_Log(self, "Piece Skipped (Exists) (%d)", index);
      // The check found the piece in place: it is skipped and, being complete, finishes in
      // StateNext.
      CountSkipped(self, request, index);
      break;
    case kStorageCopyStateSource:
      // The fetched bytes go on to the write state through StateNext.
      break;
    case kStorageCopyStateWrite:
      ++self->piecesWritten;
      self->bytesWritten += UnpaddedPieceLength(self, index);
      break;
    default:
      Debug_Abort("Unhandled state (StorageCopy: %d)", state);
  }
  StateNext(self, request);
}

// Every state change passes through here: start true begins a state, start false reports the
// result of its storage call.
void StateDo(StorageCopyStruct* self, void* request, int32_t state, bool start, int32_t error, int32_t extendedCode) {
  // After a shutdown nothing more runs and the request stays where it is.
  if (self->shutDown) return;
  if (start) {
    // Starting records the new state on the request and clears its storage handle before the call.
    StorageRequest_SetState(request, state);
    StorageRequest_SetStorageHandle(request, nullptr);
  }
  StorageCopy_VerboseLog(self, "Run State - %p %d %d %d %d", request, state, start ? 1 : 0, error, extendedCode);
  if (!start && error != 0) {
    HandleError(self, request, state, error, extendedCode);
    return;
  }
  if (start)
    StateStart(self, request, state);
  else
    StateSucceeded(self, request, state);
}

bool StateRuns(StorageCopyStruct* self, int32_t state) {
  switch (state) {
    case kStorageCopyStatePending:
      return (self->flags & STORAGECOPY_FLAG_PENDING) != 0;
    case kStorageCopyStateDest:
      return (self->flags & STORAGECOPY_FLAG_DEST) != 0;
    case kStorageCopyStateSource:
      return (self->flags & STORAGECOPY_FLAG_SOURCE) != 0;
    case kStorageCopyStateWrite:
      return (self->flags & STORAGECOPY_FLAG_WRITE) != 0;
    default:
      return false;
  }
}

// A skipped piece is complete and records no time; times are also left out until a piece has been
// written in this run.
void PieceFinished(StorageCopyStruct* self, void* request) {
  int32_t index = StorageRequest_GetIndexStart(request);
  double now = Time_GetCurrent();
  self->lastPieceCompleteTime = now;
  if (!StorageRequest_GetComplete(request) && self->piecesWritten > 0)
    StorageCopy_RecordPieceTime(self, now - StorageRequest_GetStartTime(request));
  StorageCopy_Log(self, "Piece Complete (%d)", index);
  // A copy that looks in its target first finds most pieces there and checks them without the
  // buffer: a piece that had to be fetched gives its pages back now, rather than leave them with a
  // pooled request that may wait idle, or go on to pieces in place, for the rest of the copy.
  if ((self->flags & STORAGECOPY_FLAG_DEST) != 0) StorageRequest_Free(request);
  PieceQueue_PieceComplete(self->queue, request);
  SignalOwner(self);
}

// Example: with DEST, SOURCE and WRITE set, a prepared piece goes to the destination check; if the
// owner ignores a failed check it goes to the source, then the write, after which no state is left
// and the piece finishes.
void StateNext(StorageCopyStruct* self, void* request) {
  if (!StorageRequest_GetComplete(request)) {
    for (int32_t state = StorageRequest_GetState(request) + 1; state <= kStorageCopyStateWrite; ++state) {
      if (!StateRuns(self, state)) continue;
      StateDo(self, request, state, true, 0, 0);
      return;
    }
  }
  PieceFinished(self, request);
}

// ---- Piece queue callbacks ----

bool QueueRequestAcquire(void*, void* user, void** request) {
  // Without an acquire callback the queue gets no request.
  StorageCopyStruct* self = Self(user);
  void* ownerUser = nullptr;
  StorageCopyRequestAcquireCallback acquire = nullptr;
  if (!CallbackBase_Get(&self->requestAcquire, &ownerUser, &acquire)) return false;
  return acquire(self, ownerUser, request);
}

void QueueRequestRelease(void*, void* user, void** request) {
  StorageCopyStruct* self = Self(user);
  void* ownerUser = nullptr;
  StorageCopyRequestReleaseCallback release = nullptr;
  if (CallbackBase_Get(&self->requestRelease, &ownerUser, &release)) release(self, ownerUser, request);
}

// Each piece the queue hands out enters the machine at the prepare state.
void QueuePieceBegin(void*, void* user, void* request) {
  StorageCopyStruct* self = Self(user);
  StateDo(self, request, kStorageCopyStatePrepare, true, 0, 0);
}

// Only the piece half; files are tracked separately by filesComplete.
void QueueComplete(void*, void* user) { Self(user)->piecesComplete = true; }

// ---- File completions ----

void FileCompleteDone(void* storage, void* user, void* subject, int32_t error, int32_t detail);

void* FileCompleteTarget(StorageCopyStruct* self) { return WriteTarget(self); }

// Files whose pieces are all complete join the list, strictly in file-list order.
void QueueCompleteFiles(StorageCopyStruct* self, double now) {
  void* fileList = MetaFile_GetFileListHandle(self->sourceMetaFile);
  void* pieceList = MetaFile_GetPieceListHandle(self->sourceMetaFile);
  while (self->fileCursor != nullptr) {
    int64_t offset = 0;
    int64_t size = 0;
    int64_t padding = 0;
    FileList_MemberGetOffset(fileList, self->fileCursor, &offset);
    FileList_MemberGetSize(fileList, self->fileCursor, &size);
    FileList_MemberGetPadding(fileList, self->fileCursor, &padding);
    // The file's bytes run from its offset for size plus padding; the range searched ends at its
    // last byte, and a zero-size file passes the zero-size flag.
    int64_t span = size + padding;
    int32_t first = 0;
    int32_t last = 0;
    PieceList_GetIndexRangeByOffset(pieceList, offset, span > 0 ? span - 1 : 0, size == 0, &first, &last);
    // filePieceCursor is only valid from the current file's first piece on, so a file starting
    // before the previous one resets it.
    if (first < self->filePieceCursorFirst) self->filePieceCursor = first;
    self->filePieceCursorFirst = first;
    // Example: a file over pieces 4 to 7 with the cursor at 5 searches from 5; if the next
    // incomplete piece is 9 the file is complete and the cursor stays 9 for the next file. No
    // incomplete piece sets it to INT32_MAX.
    int32_t from = std::max(first, self->filePieceCursor);
    if (from <= last) {
      int32_t next = -1;
      PieceQueue_GetNextIncomplete(self->queue, from, &next);
      self->filePieceCursor = next < 0 ? INT32_MAX : next;
      // A file with an incomplete piece stops the walk, so later files wait even when their pieces
      // are done.
      if (next >= 0 && next <= last) return;
    }
    FileCompleteRecord& record = self->fileWaiting.emplace_back();
    record.copy = self;
    record.member = self->fileCursor;
    record.resumeTime = now;
    record.sequence = self->fileSequence++;
    record.position = std::prev(self->fileWaiting.end());
    void* next = nullptr;
    self->fileCursor = FileList_MemberGetNext(fileList, self->fileCursor, &next) ? next : nullptr;
  }
}

void SubmitFileCompletions(StorageCopyStruct* self, double now) {
  void* fileList = MetaFile_GetFileListHandle(self->sourceMetaFile);
  void* target = FileCompleteTarget(self);
  for (auto it = self->fileWaiting.begin(); it != self->fileWaiting.end();) {
    // A limit of 0 or less never stops the loop.
    if (self->fileCompletesInFlightMax > 0 && self->fileCompletesInFlight >= self->fileCompletesInFlightMax) return;
    auto current = it++;
    // A record not yet due is passed over, so a later due record may be sent before it.
    if (current->resumeTime > now) continue;
    current->inFlight = true;
    ++self->fileCompletesInFlight;
    // The splice moves the node without copying, so the address handed to the storage stays valid
    // while the record changes lists.
    self->fileInFlight.splice(self->fileInFlight.end(), self->fileWaiting, current);
    // Each completion holds a reference, dropped in FileCompleteDone.
    Class_AddRef(self);
    Storage_FileComplete(target, fileList, current->member, &*current, FileCompleteDone);
  }
}

// A failed record waits again in file-list order.
void RequeueFileRecord(StorageCopyStruct* self, FileCompleteRecord* record) {
  // Inserts before the first waiting record with a higher sequence: sequence 7 goes between 6 and
  // 9, so a retried file keeps its place in file-list order.
  auto before = std::find_if(self->fileWaiting.begin(), self->fileWaiting.end(),
                             [record](const FileCompleteRecord& other) { return other.sequence > record->sequence; });
  self->fileWaiting.splice(before, self->fileInFlight, record->position);
}

void FileCompleteDone(void* storage, void* user, void* subject, int32_t error, int32_t detail) {
  (void)storage;
  (void)subject;
  auto* record = static_cast<FileCompleteRecord*>(Class_CheckBareTag(user, kStorageCopyFileRecordTag, __FILE__, __LINE__));
  StorageCopyStruct* self = record->copy;
  void* handle = self;
  // A record of a reset run only leaves the orphan list; nothing is counted.
  if (record->orphaned) {
    self->fileOrphans.erase(record->position);
    Class_Release(&handle);
    return;
  }
  --self->fileCompletesInFlight;
  record->inFlight = false;
  // After a shutdown the record waits again without asking the owner or counting an error.
  if (self->shutDown) {
    RequeueFileRecord(self, record);
    Class_Release(&handle);
    return;
  }
  if (error != 0) {
    double resumeTime = 0;
    // A file completion has no request and reports index -1; the storage named follows
    // WriteTarget.
    int32_t response = AskOwner(self, nullptr, (self->flags & STORAGECOPY_FLAG_WRITEPENDING) != 0
                                                   ? kStorageCopyErrorSourcePending
                                                   : kStorageCopyErrorSourceDest,
                                -1, record->errorCount, kStorageCopyRequestTypePut, error, detail, &resumeTime);
    if (response != kStorageErrorResponseIgnore) {
      record->resumeTime = resumeTime;
      ++record->errorCount;
      record->lastError = error;
      record->lastExtendedCode = detail;
      RequeueFileRecord(self, record);
      Class_Release(&handle);
      return;
    }
  }
  // A success and an ignored failure both count the file complete.
  ++self->filesCompleteCount;
  self->lastFileCompleteTime = Time_GetCurrent();
  self->fileInFlight.erase(record->position);
  SignalOwner(self);
  Class_Release(&handle);
}

void CountMaskedSlice(StorageCopyStruct* self) {
  if (self->maskCursor < 0) return;
  if (self->mask == nullptr) {
    self->bytesMasked = 0;
    self->maskCursor = -1;
    return;
  }
  int32_t size = 0;
  BitField_GetTotalBits(self->mask, &size);
  // The mask is counted one slice of kStorageCopyMaskSliceLength bits per Process call, so a mask
  // two and a half slices long takes three calls before maskCursor becomes -1.
  int32_t end = std::min(size, self->maskCursor + kStorageCopyMaskSliceLength);
  for (int32_t index = self->maskCursor; index < end; ++index)
    if (BitField_IsSet(self->mask, index)) self->bytesMasked += UnpaddedPieceLength(self, index);
  self->maskCursor = end >= size ? -1 : end;
}

int32_t PiecesMasked(StorageCopyStruct* self) {
  int32_t count = 0;
  if (self->mask != nullptr) BitField_GetNonZeroBits(self->mask, &count);
  return count;
}

int32_t PiecesCompleteNotMasked(StorageCopyStruct* self) {
  int32_t count = 0;
  PieceQueue_GetPiecesComplete(self->queue, self->mask, &count);
  return count;
}

int32_t PiecesTotal(StorageCopyStruct* self) {
  int32_t count = 0;
  PieceQueue_GetPiecesTotal(self->queue, &count);
  return count;
}

bool StorageCopy_DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  StorageCopyStruct* self = Self(*handle);
  // No storage call can be out here: each holds a reference on the copy.
  self->alive = false;
  // Reset asserts the copy is not alive, so alive is cleared first.
  StorageCopy_Reset(self);
  PieceQueue_Release(&self->queue);
  if (self->compareRequest != nullptr) StorageRequest_Release(&self->compareRequest);
  for (CallbackBase* slot : {&self->errorCallback, &self->sourceCallback, &self->requestAcquire, &self->requestRelease})
    CallbackBase_ResetReal(slot);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageCopy, Self, print, "StorageCopy");
CLASS_REFCOUNT_DEFINE(StorageCopy, void*, Self);

bool StorageCopy_GetVerbose(void* copy) { return StorageCopy_IsVerboseLevel(copy, 1); }

bool StorageCopy_VerboseLog(void* copy, const char* format, ...) {
  StorageCopyStruct* self = Self(copy);
  if (!StorageCopy_GetVerbose(copy)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

// The piece queue is wired to the copy's callbacks here, and the creating thread becomes the one
// SignalOwner wakes.
bool StorageCopy_Create(void** copy) {
  Debug_CheckPointer(copy);
  auto* self = Class_Create(StorageCopyStruct, kStorageCopyTag, StorageCopy_DeleteObject, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageCopy", __FILE__, __LINE__);
  PieceQueue_Create(&self->queue);
  PieceQueue_SetLogCallback(self->queue, self, StorageCopy_Log);
  PieceQueue_SetRequestAcquireCallback(self->queue, self, QueueRequestAcquire);
  PieceQueue_SetRequestReleaseCallback(self->queue, self, QueueRequestRelease);
  PieceQueue_SetPieceBeginCallback(self->queue, self, QueuePieceBegin);
  PieceQueue_SetCompleteCallback(self->queue, self, QueueComplete);
  self->threadId = Thread_GetCurrentId();
  self->lastPieceCompleteTime = Time_GetCurrent();
  *copy = self;
  return true;
}

bool StorageCopy_Delete(void** copy) { return StorageCopy_DeleteObject(copy); }

// ---- Settings ----

bool StorageCopy_GetFlags(void* copy, int32_t* flags) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(flags);
  *flags = self->flags;
  return true;
}
// The flags pick which states run, the write target, the auto mask and VCDIFF; VCDIFF reaches the
// queue only at Configure.
bool StorageCopy_SetFlags(void* copy, int32_t flags) {
  Self(copy)->flags = flags;
  return true;
}
bool StorageCopy_GetRequests(void* copy, int32_t* requests) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(requests);
  *requests = self->requests;
  return true;
}
bool StorageCopy_SetRequests(void* copy, int32_t requests) {
  Self(copy)->requests = requests;
  return true;
}
bool StorageCopy_GetFileCompletesInFlightMax(void* copy, int32_t* maximum) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(maximum);
  *maximum = self->fileCompletesInFlightMax;
  return true;
}
bool StorageCopy_SetFileCompletesInFlightMax(void* copy, int32_t maximum) {
  Self(copy)->fileCompletesInFlightMax = maximum;
  return true;
}
bool StorageCopy_SetFileWeight(void* copy, double weight) {
  Self(copy)->fileWeight = weight;
  return true;
}
bool StorageCopy_SetPieceWeight(void* copy, double weight) {
  Self(copy)->pieceWeight = weight;
  return true;
}
bool StorageCopy_SetEventQueueHandle(void* copy, EventQueue queue) {
  Self(copy)->eventQueue = queue;
  return true;
}
// Taken by the piece queue at Configure, so it must be set before that call.
bool StorageCopy_SetMaskBitFieldHandle(void* copy, void* mask) {
  Self(copy)->mask = mask;
  return true;
}
bool StorageCopy_SetDestHandle(void* copy, void* storage) {
  Self(copy)->dest = storage;
  return true;
}
bool StorageCopy_SetPendingHandle(void* copy, void* storage) {
  Self(copy)->pending = storage;
  return true;
}
bool StorageCopy_SetSourceMetaFileHandle(void* copy, void* metafile) {
  Self(copy)->sourceMetaFile = metafile;
  return true;
}
bool StorageCopy_SetDestMetaFileHandle(void* copy, void* metafile) {
  StorageCopyStruct* self = Self(copy);
  // A different destination makes the auto-mask index stale, so it is dropped and rebuilt at the
  // next lookup.
  if (self->destMetaFile != metafile) ForgetDestIndex(self);
  self->destMetaFile = metafile;
  return true;
}
bool StorageCopy_GetSourceMetaFileHandle(void* copy, void** metafile) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(metafile);
  *metafile = self->sourceMetaFile;
  return *metafile != nullptr;
}
bool StorageCopy_GetDestMetaFileHandle(void* copy, void** metafile) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(metafile);
  *metafile = self->destMetaFile;
  return *metafile != nullptr;
}

bool StorageCopy_SetSourceCallback(void* copy, void* user, StorageCopySourceCallback function) {
  return CallbackBase_Set(&Self(copy)->sourceCallback, false, user, function);
}
bool StorageCopy_SetErrorCallback(void* copy, void* user, StorageCopyErrorCallback function) {
  return CallbackBase_Set(&Self(copy)->errorCallback, false, user, function);
}
bool StorageCopy_SetRequestAcquireCallback(void* copy, void* user, StorageCopyRequestAcquireCallback function) {
  return CallbackBase_Set(&Self(copy)->requestAcquire, false, user, function);
}
bool StorageCopy_SetRequestReleaseCallback(void* copy, void* user, StorageCopyRequestReleaseCallback function) {
  return CallbackBase_Set(&Self(copy)->requestRelease, false, user, function);
}

// ---- Run control ----

bool StorageCopy_Reset(void* copy) {
  // Bumping run drops completions and events of everything started before; the metafile handles
  // are cleared too, so both must be set again before Configure.
  StorageCopyStruct* self = Self(copy);
  Debug_AssertText(!self->alive, "!StorageCopy->Alive", "Unable to reset active storage copy");
  ++self->run;
  PieceQueue_Reset(self->queue);
  EventQueue_RemoveInstance(self->eventQueue, self);
  self->fileCursor = nullptr;
  self->piecesComplete = false;
  self->filesComplete = false;
  self->ringSamples = 0;
  self->ringNext = 0;
  self->sourceMetaFile = nullptr;
  self->destMetaFile = nullptr;
  ForgetDestIndex(self);
  DropFileRecords(self);
  return true;
}

bool StorageCopy_Configure(void* copy) {
  StorageCopyStruct* self = Self(copy);
  Debug_AssertText(!self->alive, "!StorageCopy->Alive", "Unable to configure active storage copy");
  // The source metafile and mask must be set before this call: the queue and the file cursor are
  // built from them here.
  ++self->run;
  double now = Time_GetCurrent();
  self->lastPieceCompleteTime = now;
  self->lastFileCompleteTime = now;
  self->shutDown = false;
  self->alive = false;
  self->piecesComplete = false;
  self->filesComplete = false;
  // Records of an earlier run name members of the metafile that run used.
  DropFileRecords(self);
  ClearCounters(self);
  ForgetDestIndex(self);
  PieceQueue_SetMetaFileHandle(self->queue, self->sourceMetaFile);
  self->fileCursor = nullptr;
  self->filePieceCursor = 0;
  self->filePieceCursorFirst = 0;
  if (self->sourceMetaFile != nullptr) {
    void* first = nullptr;
    if (FileList_MemberGetFirst(MetaFile_GetFileListHandle(self->sourceMetaFile), &first)) self->fileCursor = first;
  }
  PieceQueue_Configure(self->queue, self->mask, (self->flags & STORAGECOPY_FLAG_VCDIFF) != 0);
  return true;
}

bool StorageCopy_Start(void* copy) {
  // Counters are cleared again, so the figures count only this run's pieces.
  StorageCopyStruct* self = Self(copy);
  Debug_AssertText(!self->alive, "!StorageCopy->Alive", "Unable to start active storage copy");
  double now = Time_GetCurrent();
  self->lastPieceCompleteTime = now;
  self->lastFileCompleteTime = now;
  self->alive = true;
  self->shutDown = false;
  self->piecesComplete = false;
  self->filesComplete = false;
  ClearCounters(self);
  return true;
}

bool StorageCopy_Shutdown(void* copy) {
  // Both halves are marked complete, so IsComplete turns true and IsAlive false at once; storage
  // calls still out come back, are dropped by their run and release their references.
  StorageCopyStruct* self = Self(copy);
  ++self->run;
  self->shutDown = true;
  self->alive = false;
  self->piecesComplete = true;
  self->filesComplete = true;
  return true;
}

bool StorageCopy_Process(void* copy) {
  // Each call moves the piece queue, queues newly finished files in order, sends the due
  // completions and counts one slice of the mask.
  StorageCopyStruct* self = Self(copy);
  if (!self->alive) return true;
  if (!self->piecesComplete) PieceQueue_Process(self->queue);
  if (!self->filesComplete && self->sourceMetaFile != nullptr) {
    double now = Time_GetCurrent();
    QueueCompleteFiles(self, now);
    SubmitFileCompletions(self, now);
    // Files are complete once every file is queued and no record waits or is in flight.
    if (self->fileCursor == nullptr && self->fileWaiting.empty() && self->fileInFlight.empty())
      self->filesComplete = true;
  }
  CountMaskedSlice(self);
  return true;
}

bool StorageCopy_IsComplete(void* copy) {
  StorageCopyStruct* self = Self(copy);
  return self->piecesComplete && self->filesComplete;
}

bool StorageCopy_IsAlive(void* copy) {
  StorageCopyStruct* self = Self(copy);
  return self->alive && !StorageCopy_IsComplete(copy);
}

// ---- Figures ----

bool StorageCopy_RecordPieceTime(void* copy, double seconds) {
  StorageCopyStruct* self = Self(copy);
  // The ring holds kStorageCopyPieceTimeRingSize slots; once full, each new time overwrites the
  // oldest.
  self->ring[self->ringNext] = seconds;
  self->ringNext = (self->ringNext + 1) % kStorageCopyPieceTimeRingSize;
  ++self->ringSamples;
  return true;
}

double StorageCopy_AveragePieceTime(const double* samples, int32_t count) {
  constexpr int32_t kTrimFrom = 70;
  constexpr int32_t kTrimEach = 25;
  // An empty sample set averages to 0.
  if (count <= 0) return 0;
  std::vector<double> values(samples, samples + count);
  auto begin = values.begin();
  auto end = values.end();
  if (count >= kTrimFrom) {
    // Two nth_element passes partition rather than sort: the 25 lowest end up before the middle
    // and the 25 highest after it; 80 samples give the mean of the middle 30.
    std::nth_element(values.begin(), values.begin() + kTrimEach, values.end());
    std::nth_element(values.begin() + kTrimEach, values.end() - kTrimEach, values.end());
    begin += kTrimEach;
    end -= kTrimEach;
  }
  double sum = 0;
  for (auto it = begin; it != end; ++it) sum += *it;
  return sum / static_cast<double>(end - begin);
}

bool StorageCopy_GetPiecesTotal(void* copy, int32_t* count) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(count);
  *count = PiecesTotal(self);
  return true;
}

bool StorageCopy_GetPieceLength(void* copy, int32_t* length) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(length);
  *length = 0;
  void* pieceList = self->sourceMetaFile != nullptr ? MetaFile_GetPieceListHandle(self->sourceMetaFile) : nullptr;
  return pieceList != nullptr && PieceList_GetPieceLength(pieceList, length);
}

bool StorageCopy_GetPiecesMasked(void* copy, int32_t* count) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(count);
  *count = PiecesMasked(self);
  return self->mask != nullptr;
}

bool StorageCopy_GetPiecesComplete(void* copy, int32_t* count) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(count);
  *count = PiecesCompleteNotMasked(self);
  return true;
}

bool StorageCopy_GetPiecesSkipped(void* copy, int32_t* count) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(count);
  *count = self->piecesSkipped;
  return true;
}

bool StorageCopy_GetPiecesWritten(void* copy, int32_t* count) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(count);
  *count = self->piecesWritten;
  return true;
}

bool StorageCopy_GetBytesMasked(void* copy, int64_t* bytes) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(bytes);
  *bytes = self->maskCursor < 0 ? self->bytesMasked : 0;
  return true;
}

bool StorageCopy_GetBytesTotal(void* copy, int64_t* bytes) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(bytes);
  *bytes = 0;
  // The source files' total length minus the masked bytes; false when the metafile or its index
  // gives no length.
  void* index = self->sourceMetaFile != nullptr ? MetaFile_GetFileListIndexHandle(self->sourceMetaFile) : nullptr;
  int64_t total = 0;
  if (index == nullptr || !FileList_IndexGetTotalLength(index, &total)) return false;
  int64_t masked = 0;
  StorageCopy_GetBytesMasked(copy, &masked);
  *bytes = total - masked;
  return true;
}

bool StorageCopy_GetBytesSkipped(void* copy, int64_t* bytes) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesSkipped;
  return true;
}

bool StorageCopy_GetBytesWritten(void* copy, int64_t* bytes) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesWritten;
  return true;
}

bool StorageCopy_GetBytesComplete(void* copy, int64_t* bytes) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(bytes);
  *bytes = self->bytesSkipped + self->bytesWritten;
  return true;
}

bool StorageCopy_GetBytesRemaining(void* copy, int64_t* bytes) {
  Debug_CheckPointer(bytes);
  int64_t total = 0;
  *bytes = 0;
  if (!StorageCopy_GetBytesTotal(copy, &total)) return true;
  int64_t complete = 0;
  StorageCopy_GetBytesComplete(copy, &complete);
  *bytes = std::max<int64_t>(0, total - complete);
  return true;
}

bool StorageCopy_GetLastPieceComplete(void* copy, double* time) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(time);
  *time = self->lastPieceCompleteTime;
  return true;
}

bool StorageCopy_GetLastFileComplete(void* copy, double* time) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(time);
  *time = self->lastFileCompleteTime;
  return true;
}

bool StorageCopy_GetPieceAverageTime(void* copy, double* seconds) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(seconds);
  *seconds = 0;
  // Fewer than 20 recorded pieces give no average.
  if (self->ringSamples < 20) return false;
  *seconds = StorageCopy_AveragePieceTime(self->ring, std::min(self->ringSamples, kStorageCopyPieceTimeRingSize));
  return true;
}

bool StorageCopy_GetRemainingTime(void* copy, double* seconds) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(seconds);
  double average = 0;
  if (!StorageCopy_GetPieceAverageTime(copy, &average)) {
    *seconds = -1;
    return false;
  }
  // Pieces left are those neither complete nor masked: 100 pieces with 30 complete, 20 masked, an
  // average of 2 s and 5 requests give 50 times 2 over 5, which is 20 s.
  int32_t left = PiecesTotal(self) - PiecesCompleteNotMasked(self) - PiecesMasked(self);
  *seconds = average * left / (self->requests > 0 ? self->requests : 1);
  return true;
}

bool StorageCopy_GetProgress(void* copy, double* progress) {
  StorageCopyStruct* self = Self(copy);
  Debug_CheckPointer(progress);
  int32_t files = 0;
  if (self->sourceMetaFile != nullptr) FileList_GetCount(MetaFile_GetFileListHandle(self->sourceMetaFile), &files);
  double fileFraction = files > 0 ? static_cast<double>(self->filesCompleteCount) / files : 0;
  int32_t total = PiecesTotal(self);
  int32_t open = total - PiecesMasked(self);
  // With every piece masked there is nothing left to copy: the piece part is done.
  double pieceFraction = total <= 0 ? 0 : open <= 0 ? 1 : static_cast<double>(PiecesCompleteNotMasked(self)) / open;
  double weights = self->fileWeight + self->pieceWeight;
  if (total > 0 && fileFraction >= 1 && pieceFraction >= 1)
    *progress = 1;
  else
    *progress = weights > 0 ? (fileFraction * self->fileWeight + pieceFraction * self->pieceWeight) / weights : 0;
  *progress = std::clamp(*progress, 0.0, 1.0);
  return true;
}

bool StorageCopy_Dump(void* copy, void* dictionary) {
  StorageCopyStruct* self = Self(copy);
  int32_t files = 0;
  if (self->sourceMetaFile != nullptr) FileList_GetCount(MetaFile_GetFileListHandle(self->sourceMetaFile), &files);
  double progress = 0;
  StorageCopy_GetProgress(copy, &progress);
  int32_t pieceLength = 0;
  StorageCopy_GetPieceLength(copy, &pieceLength);
  double average = 0;
  StorageCopy_GetPieceAverageTime(copy, &average);
  double remaining = -1;
  StorageCopy_GetRemainingTime(copy, &remaining);
  Dictionary_SetInt32ByKey(dictionary, "flags", self->flags);
  Dictionary_SetInt32ByKey(dictionary, "filesTotal", files);
  Dictionary_SetInt32ByKey(dictionary, "filesComplete", self->filesCompleteCount);
  Dictionary_SetInt32ByKey(dictionary, "filesPending",
                           static_cast<int32_t>(self->fileWaiting.size() + self->fileInFlight.size()));
  Dictionary_SetInt32ByKey(dictionary, "filesPendingInFlight", self->fileCompletesInFlight);
  Dictionary_SetFloat64ByKey(dictionary, "progress", progress);
  Dictionary_SetInt32ByKey(dictionary, "piecesTotal", PiecesTotal(self));
  Dictionary_SetInt32ByKey(dictionary, "piecesSkipped", self->piecesSkipped);
  Dictionary_SetInt32ByKey(dictionary, "piecesWritten", self->piecesWritten);
  Dictionary_SetInt32ByKey(dictionary, "piecesMasked", PiecesMasked(self));
  Dictionary_SetInt32ByKey(dictionary, "piecesComplete", PiecesCompleteNotMasked(self));
  Dictionary_SetInt32ByKey(dictionary, "pieceLength", pieceLength);
  Dictionary_SetFloat64ByKey(dictionary, "pieceCompleteLastTime", self->lastPieceCompleteTime);
  Dictionary_SetFloat64ByKey(dictionary, "pieceAverageTime", average);
  Dictionary_SetFloat64ByKey(dictionary, "remainingTime", remaining);
  Dictionary_SetFloat64ByKey(dictionary, "fileCompleteLastTime", self->lastFileCompleteTime);
  int64_t bytes = 0;
  // bytesTotal is written only when the total is known; the masked and remaining figures stay 0
  // while unknown.
  if (StorageCopy_GetBytesTotal(copy, &bytes)) Dictionary_SetInt64ByKey(dictionary, "bytesTotal", bytes);
  StorageCopy_GetBytesMasked(copy, &bytes);
  Dictionary_SetInt64ByKey(dictionary, "bytesMasked", bytes);
  Dictionary_SetInt64ByKey(dictionary, "bytesSkipped", self->bytesSkipped);
  Dictionary_SetInt64ByKey(dictionary, "bytesWritten", self->bytesWritten);
  StorageCopy_GetBytesComplete(copy, &bytes);
  Dictionary_SetInt64ByKey(dictionary, "bytesComplete", bytes);
  StorageCopy_GetBytesRemaining(copy, &bytes);
  Dictionary_SetInt64ByKey(dictionary, "bytesRemaining", bytes);
  return true;
}
