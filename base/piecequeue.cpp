// The piece queue of a copy run: which pieces are complete or handed out, how often each failed and
// when each may be tried again, and the hand-out of the lowest eligible piece.
#include "base/piecequeue.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/str.h"
#include "core/time.h"

namespace {

// A set of piece bits with one summary bit per full 64-bit word, so that the lowest clear bit at or
// after any index is found in a handful of word reads: hand-out and the owner's wait for pieces in
// index order cost the same per piece at 10^4 pieces as at 10^6, however the set and clear bits lie.
// Bits past the total read as set, so a search never answers beyond it.
class PieceIndex {
 public:
  // Clears every bit, then sets the tail bits past the total in the last word, and the summary
  // bits past the word count in the last summary word. For total 100 there are 2 words and word 1
  // becomes ~0 << 36, so bits 100..127 read as set; the 2 words need 1 summary word, whose bits
  // 2..63 are set. A total of 0 leaves both vectors empty and back() is never reached.
  void Resize(int32_t total) {
    total_ = total;
    words_.assign(static_cast<size_t>(WordsFor(total)), 0);
    summary_.assign(static_cast<size_t>(WordsFor(static_cast<int32_t>(words_.size()))), 0);
    if (int32_t tail = total % 64; tail != 0) words_.back() = ~uint64_t{0} << tail;
    if (int32_t tail = static_cast<int32_t>(words_.size() % 64); tail != 0) summary_.back() = ~uint64_t{0} << tail;
  }

  // The summary bit goes up only when the whole word is ones. For the last word that counts its
  // preset tail bits, so it fills once its real bits are set.
  void Set(int32_t index) {
    uint64_t& word = words_[static_cast<size_t>(index / 64)];
    word |= uint64_t{1} << (index % 64);
    if (word == ~uint64_t{0}) SummarySet(index / 64);
  }

  // Clearing any bit leaves the word with a clear bit, so its summary bit is cleared without a
  // test.
  void Clear(int32_t index) {
    words_[static_cast<size_t>(index / 64)] &= ~(uint64_t{1} << (index % 64));
    SummaryClear(index / 64);
  }

  // The lowest clear bit at or after start; -1 when there is none.
  int32_t FindClear(int32_t start) const {
    // Bits below start are ORed in as taken, so countr_one gives the first clear bit at or after
    // start. For start 70 that is word 1 with bits 64..69 masked. When that word is full from
    // start on, the summary finds the next open word; its first clear bit is a real piece, because
    // tail bits are always set.
    if (start < 0) start = 0;
    if (start >= total_) return -1;
    int32_t word = start / 64;
    uint64_t taken = words_[static_cast<size_t>(word)] | LowBits(start % 64);
    if (taken != ~uint64_t{0}) return word * 64 + std::countr_one(taken);
    int32_t next = NextOpenWord(word + 1);
    if (next < 0) return -1;
    return next * 64 + std::countr_one(words_[static_cast<size_t>(next)]);
  }

 private:
  // Ceiling division: 100 bits need 2 words, 128 bits need 2, 129 need 3.
  static int32_t WordsFor(int32_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }
  // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
  static uint64_t LowBits(int32_t count) { return count == 0 ? 0 : ~uint64_t{0} >> (64 - count); }

  void SummarySet(int32_t word) { summary_[static_cast<size_t>(word / 64)] |= uint64_t{1} << (word % 64); }
  void SummaryClear(int32_t word) { summary_[static_cast<size_t>(word / 64)] &= ~(uint64_t{1} << (word % 64)); }

  // The lowest word at or after start that is not full.
  int32_t NextOpenWord(int32_t start) const {
    // Each summary word covers 64 words, so 4096 pieces. Bits below start in the first summary
    // word are masked. Summary bits past the word count are preset by Resize, so an answer always
    // names a real word.
    int32_t words = static_cast<int32_t>(words_.size());
    if (start >= words) return -1;
    for (int32_t block = start / 64; block < static_cast<int32_t>(summary_.size()); ++block) {
      uint64_t full = summary_[static_cast<size_t>(block)];
      if (block == start / 64) full |= LowBits(start % 64);
      if (full != ~uint64_t{0}) return block * 64 + std::countr_one(full);
    }
    return -1;
  }

  // One bit per piece in words_, and one bit per full word in summary_.
  int32_t total_ = 0;
  std::vector<uint64_t> words_;
  std::vector<uint64_t> summary_;
};

// A resume time set on a piece; the earliest comes first.
using ResumeEntry = std::pair<double, int32_t>;

struct PieceQueueStruct {
  ClassHeader header;
  ClassPrint print;
  void* metafile = nullptr;
  // Working copy used only by PieceQueue_GetPiecesComplete, so the complete bits are never changed
  // there.
  void* scratchBits = nullptr;
  void* completeBits = nullptr;
  // Set when Process hands a piece out and cleared by PieceQueue_PieceReturn;
  // PieceQueue_PieceComplete leaves it set.
  void* requestedBits = nullptr;
  bool allowDelta = false;
  // Once set, PieceQueue_IsComplete answers true without looking at the bits, and the complete
  // callback is not called again; only Configure clears it.
  bool completeReported = false;
  // Equal to the piece total after Configure and 0 after Reset. Process hands nothing out while it
  // is 0, and the index checks use it as the bound.
  int32_t errorCountSize = 0;
  std::vector<int32_t> errorCounts;
  int32_t resumeTimeSize = 0;
  std::vector<double> resumeTimes;
  // After a step finds no piece to hand out, steps do nothing until this time.
  double idleUntil = 0;
  CallbackBase requestAcquire;
  CallbackBase requestRelease;
  CallbackBase pieceBegin;
  CallbackBase pieceEnd;
  CallbackBase complete;

  // Indexes kept beside the bit fields. Unavailable: complete, handed out, or waiting for a resume
  // time that had not come when it was last looked at. Incomplete: the complete bits again, for the
  // word-wise searches.
  PieceIndex unavailable;
  PieceIndex completeIndex;
  // One byte per piece: 1 from PieceQueue_ResumeTimeSet until ReleaseDueResumeTimes finds that
  // time has come.
  std::vector<uint8_t> waiting;
  // A min-heap on time through std::greater. Entries made stale by a later set or a reset are left
  // in place and skipped when popped.
  std::priority_queue<ResumeEntry, std::vector<ResumeEntry>, std::greater<>> resumeQueue;
};

PieceQueueStruct* Self(void* handle) {
  return Class_CheckTagAs<PieceQueueStruct>(handle, kPieceQueueTag, __FILE__, __LINE__);
}

// The complete bit field was sized to the piece list's total by Configure, so its size is the
// piece count.
int32_t PieceTotal(PieceQueueStruct* self) {
  int32_t total = 0;
  BitField_GetTotalBits(self->completeBits, &total);
  return total;
}

void CheckErrorIndex(PieceQueueStruct* self, int32_t index) {
  Debug_AssertText(index >= 0 && index < self->errorCountSize, "Index >= 0 && Index < PieceQueue->ErrorCountSize",
                   "Index out of range");
}

void CheckResumeIndex(PieceQueueStruct* self, int32_t index) {
  Debug_AssertText(index >= 0 && index < self->resumeTimeSize, "Index >= 0 && Index < PieceQueue->ResumeTimeSize",
                   "Index out of range");
}

// A piece can be handed out when it is neither complete, nor handed out, nor waiting.
void RefreshAvailable(PieceQueueStruct* self, int32_t index) {
  bool unavailable = BitField_IsSet(self->completeBits, index) || BitField_IsSet(self->requestedBits, index) ||
                     self->waiting[static_cast<size_t>(index)] != 0;
  if (unavailable)
    self->unavailable.Set(index);
  else
    self->unavailable.Clear(index);
}

// Ends the wait of every piece whose resume time has come by now. A piece may have several entries
// (one per time set); only its present resume time counts.
void ReleaseDueResumeTimes(PieceQueueStruct* self, double now) {
  while (!self->resumeQueue.empty() && self->resumeQueue.top().first <= now) {
    int32_t index = self->resumeQueue.top().second;
    self->resumeQueue.pop();
    // Entries for indexes outside the arrays, or for pieces no longer waiting, are dropped.
    if (index >= self->resumeTimeSize || self->waiting[static_cast<size_t>(index)] == 0) continue;
    // An older entry for a piece whose time was later moved on. Set 10 then 20, and at now 15 the
    // entry for 10 pops, but 20 > 15 keeps the piece waiting; the entry for 20 releases it later.
    if (self->resumeTimes[static_cast<size_t>(index)] > now) continue;
    self->waiting[static_cast<size_t>(index)] = 0;
    RefreshAvailable(self, index);
  }
}

// Frees the per-piece arrays and the resume heap. The bit fields and both indexes keep their sizes
// and contents until Configure resizes them.
void ClearArrays(PieceQueueStruct* self) {
  self->errorCounts.clear();
  self->errorCounts.shrink_to_fit();
  self->resumeTimes.clear();
  self->resumeTimes.shrink_to_fit();
  self->errorCountSize = 0;
  self->resumeTimeSize = 0;
  self->waiting.clear();
  self->resumeQueue = {};
}

// The request goes by address, so the release callback can clear the caller's pointer. With no
// callback set, nothing happens to it.
void ReleaseRequest(PieceQueueStruct* self, void** request) {
  void* user = nullptr;
  PieceQueueRequestReleaseCallback release = nullptr;
  if (CallbackBase_Get(&self->requestRelease, &user, &release)) release(self, user, request);
}

// The piece-end callback sees the request before it is given back through the release callback.
void EndPiece(PieceQueueStruct* self, void* request) {
  void* user = nullptr;
  PieceQueuePieceEndCallback end = nullptr;
  if (CallbackBase_Get(&self->pieceEnd, &user, &end)) end(self, user, request);
  ReleaseRequest(self, &request);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(PieceQueue, Self, print, "PieceQueue");
CLASS_REFCOUNT_DEFINE(PieceQueue, void*, Self);

bool PieceQueue_GetVerbose(void* queue) { return PieceQueue_IsVerboseLevel(queue, 1); }

// Returns false without formatting anything when verbose level 1 is off.
bool PieceQueue_VerboseLog(void* queue, const char* format, ...) {
  PieceQueueStruct* self = Self(queue);
  if (!PieceQueue_GetVerbose(queue)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool PieceQueue_Create(void** queue) {
  Debug_CheckPointer(queue);
  auto* self = Class_Create(PieceQueueStruct, kPieceQueueTag, PieceQueue_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "PieceQueue", __FILE__, __LINE__);
  // All three bit fields start empty; Configure gives them the piece total.
  BitField_Create(&self->scratchBits);
  BitField_Create(&self->completeBits);
  BitField_Create(&self->requestedBits);
  *queue = self;
  return true;
}

bool PieceQueue_Delete(void** queue) {
  Debug_CheckPointer(queue);
  PieceQueueStruct* self = Self(*queue);
  // Reset first frees the per-piece arrays, then the bit fields and callback slots go before the
  // object itself.
  PieceQueue_Reset(self);
  BitField_Delete(&self->scratchBits);
  BitField_Delete(&self->completeBits);
  BitField_Delete(&self->requestedBits);
  for (CallbackBase* slot : {&self->requestAcquire, &self->requestRelease, &self->pieceBegin, &self->pieceEnd,
                             &self->complete})
    CallbackBase_ResetReal(slot);
  Class_Destroy(self);
  *queue = nullptr;
  return true;
}

bool PieceQueue_SetRequestAcquireCallback(void* queue, void* user, PieceQueueRequestAcquireCallback function) {
  return CallbackBase_Set(&Self(queue)->requestAcquire, false, user, function);
}
bool PieceQueue_SetRequestReleaseCallback(void* queue, void* user, PieceQueueRequestReleaseCallback function) {
  return CallbackBase_Set(&Self(queue)->requestRelease, false, user, function);
}
bool PieceQueue_SetPieceBeginCallback(void* queue, void* user, PieceQueuePieceBeginCallback function) {
  return CallbackBase_Set(&Self(queue)->pieceBegin, false, user, function);
}
bool PieceQueue_SetPieceEndCallback(void* queue, void* user, PieceQueuePieceEndCallback function) {
  return CallbackBase_Set(&Self(queue)->pieceEnd, false, user, function);
}
bool PieceQueue_SetCompleteCallback(void* queue, void* user, PieceQueueCompleteCallback function) {
  return CallbackBase_Set(&Self(queue)->complete, false, user, function);
}

bool PieceQueue_SetMetaFileHandle(void* queue, void* metafile) {
  Self(queue)->metafile = metafile;
  return true;
}

void* PieceQueue_GetMetaFileHandle(void* queue) { return Self(queue)->metafile; }

bool PieceQueue_Configure(void* queue, void* excluded, bool allowDelta) {
  PieceQueueStruct* self = Self(queue);
  // Reset first, so that a queue with no metafile or piece list keeps an error-count size of 0 and
  // Process never hands out a piece.
  PieceQueue_Reset(self);
  self->completeReported = false;
  self->allowDelta = allowDelta;
  self->idleUntil = 0;
  void* pieceList = self->metafile != nullptr ? MetaFile_GetPieceListHandle(self->metafile) : nullptr;
  if (pieceList == nullptr) return true;

  int32_t total = 0;
  PieceList_GetPieceTotal(pieceList, &total);
  for (void* field : {self->completeBits, self->requestedBits, self->scratchBits}) {
    BitField_SetTotalBits(field, total);
    BitField_ClearAll(field);
  }
  // Pieces in excluded count as complete from the start and are never handed out.
  if (excluded != nullptr) BitField_Combine(self->completeBits, excluded);

  self->errorCountSize = total;
  self->resumeTimeSize = total;
  self->errorCounts.assign(static_cast<size_t>(total), 0);
  self->resumeTimes.assign(static_cast<size_t>(total), 0.0);
  self->waiting.assign(static_cast<size_t>(total), 0);
  self->unavailable.Resize(total);
  self->completeIndex.Resize(total);
  // Each complete bit is copied into both indexes. Without excluded every bit is still clear, so
  // the loop is skipped.
  for (int32_t index = 0; excluded != nullptr && index < total; ++index) {
    if (!BitField_IsSet(self->completeBits, index)) continue;
    self->unavailable.Set(index);
    self->completeIndex.Set(index);
  }
  return true;
}

bool PieceQueue_Reset(void* queue) {
  ClearArrays(Self(queue));
  return true;
}

// Hands out at most one piece per call. Completion is checked first, then the idle time, then a
// request is taken from the acquire callback; without a callback, or when it fails, the step does
// nothing.
bool PieceQueue_Process(void* queue) {
  PieceQueueStruct* self = Self(queue);
  if (PieceQueue_IsComplete(queue)) {
    if (!self->completeReported) {
      self->completeReported = true;
      PieceQueue_VerboseLog(queue, "Complete");
      void* user = nullptr;
      PieceQueueCompleteCallback complete = nullptr;
      if (CallbackBase_Get(&self->complete, &user, &complete)) complete(queue, user);
    }
    return true;
  }
  if (Time_GetCurrent() < self->idleUntil) return true;

  void* user = nullptr;
  PieceQueueRequestAcquireCallback acquire = nullptr;
  void* request = nullptr;
  if (!CallbackBase_Get(&self->requestAcquire, &user, &acquire) || !acquire(queue, user, &request)) return true;

  double now = Time_GetCurrent();
  // Waits whose time has come are ended first, so a piece due by now can be chosen in this same
  // step.
  ReleaseDueResumeTimes(self, now);
  // The size test keeps a reset but not reconfigured queue, whose index still has its old size,
  // from handing out pieces.
  int32_t index = self->errorCountSize > 0 ? self->unavailable.FindClear(0) : -1;
  if (index < 0) {
    // Nothing is eligible: the request goes back, and steps rest until the idle time has passed.
    self->idleUntil = now + kPieceQueueIdleSeconds;
    ReleaseRequest(self, &request);
    return true;
  }

  PieceQueue_VerboseLog(queue, "Piece Request (%d)", index);
  // Marked in both places, so the next FindClear skips it until it is returned or completed.
  BitField_Set(self->requestedBits, index);
  self->unavailable.Set(index);
  StorageRequest_Reset(request);
  StorageRequest_SetMetaFileHandle(request, self->metafile);
  StorageRequest_SetIndexStart(request, index);
  // A piece that failed once is fetched whole from then on: a delta may be what failed.
  StorageRequest_SetAllowVCDiff(request, self->allowDelta && self->errorCounts[static_cast<size_t>(index)] == 0);
  PieceQueuePieceBeginCallback begin = nullptr;
  // The begin callback receives the request already set up with the metafile, the piece index and
  // the delta flag.
  if (CallbackBase_Get(&self->pieceBegin, &user, &begin)) begin(queue, user, request);
  return true;
}

bool PieceQueue_PieceComplete(void* queue, void* request) {
  PieceQueueStruct* self = Self(queue);
  // The requested bit is not cleared here; the complete bit alone keeps the piece out of hand-out
  // from now on.
  int32_t index = StorageRequest_GetIndexStart(request);
  BitField_Set(self->completeBits, index);
  self->completeIndex.Set(index);
  self->unavailable.Set(index);
  PieceQueue_VerboseLog(queue, "Piece Complete (%d)", index);
  EndPiece(self, request);
  return true;
}

bool PieceQueue_PieceReturn(void* queue, void* request) {
  PieceQueueStruct* self = Self(queue);
  int32_t index = StorageRequest_GetIndexStart(request);
  BitField_Clear(self->requestedBits, index);
  // Availability is recomputed rather than cleared, so a piece given a resume time before it came
  // back keeps waiting.
  RefreshAvailable(self, index);
  PieceQueue_VerboseLog(queue, "Piece Queue (%d)", index);
  EndPiece(self, request);
  return true;
}

bool PieceQueue_ErrorCountGet(void* queue, int32_t index, int32_t* count) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(count);
  CheckErrorIndex(self, index);
  *count = self->errorCounts[static_cast<size_t>(index)];
  return true;
}

bool PieceQueue_ErrorCountIncrement(void* queue, int32_t index) {
  PieceQueueStruct* self = Self(queue);
  CheckErrorIndex(self, index);
  // No upper bound; any count above 0 turns off delta fetches of this piece in Process.
  ++self->errorCounts[static_cast<size_t>(index)];
  return true;
}

bool PieceQueue_ResumeTimeGet(void* queue, int32_t index, double* time) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(time);
  CheckResumeIndex(self, index);
  *time = self->resumeTimes[static_cast<size_t>(index)];
  return true;
}

// Marks the piece waiting even if the time is already past. It becomes eligible again at the next
// Process step that hands out a piece, through ReleaseDueResumeTimes.
bool PieceQueue_ResumeTimeSet(void* queue, int32_t index, double time) {
  PieceQueueStruct* self = Self(queue);
  CheckResumeIndex(self, index);
  self->resumeTimes[static_cast<size_t>(index)] = time;
  // The piece waits until a process step finds its time has come; so a step never has to look at
  // the resume time of every piece.
  self->waiting[static_cast<size_t>(index)] = 1;
  self->unavailable.Set(index);
  self->resumeQueue.emplace(time, index);
  return true;
}

bool PieceQueue_IndexIsComplete(void* queue, int32_t index) { return BitField_IsSet(Self(queue)->completeBits, index); }

// The range is clipped to the pieces that exist: total 10, first 8 and count 5 give length 2,
// checking 8 and 9. An empty or clipped-away range is complete; a negative first with a non-empty
// range aborts.
bool PieceQueue_IndexIsRangeComplete(void* queue, int32_t first, int32_t count) {
  PieceQueueStruct* self = Self(queue);
  if (self->metafile == nullptr) return false;
  int32_t total = PieceTotal(self);
  int64_t length = std::min<int64_t>(count, static_cast<int64_t>(total) - first);
  if (length <= 0) return true;
  if (first < 0) Debug_Abort("Bit outside boundary %d >= %d", first, total);
  int32_t incomplete = self->completeIndex.FindClear(first);
  return incomplete < 0 || incomplete >= first + length;
}

bool PieceQueue_GetNextIncomplete(void* queue, int32_t start, int32_t* index) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(index);
  *index = self->metafile != nullptr ? self->completeIndex.FindClear(start) : -1;
  return *index >= 0;
}

bool PieceQueue_IsComplete(void* queue) {
  PieceQueueStruct* self = Self(queue);
  if (self->completeReported) return true;
  // Before the complete callback has been reported, completeness is read from the bits and needs a
  // metafile.
  return self->metafile != nullptr && BitField_IsFull(self->completeBits);
}

bool PieceQueue_GetPiecesTotal(void* queue, int32_t* count) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(count);
  *count = PieceTotal(self);
  return true;
}

bool PieceQueue_GetPiecesComplete(void* queue, void* leaveOut, int32_t* count) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(count);
  if (self->metafile == nullptr) return false;
  // With leaveOut, the scratch copy has those pieces removed before counting, so completeBits
  // stays as it was.
  if (leaveOut == nullptr) return BitField_GetNonZeroBits(self->completeBits, count);
  BitField_Copy(self->scratchBits, self->completeBits);
  BitField_Except(self->scratchBits, leaveOut);
  return BitField_GetNonZeroBits(self->scratchBits, count);
}

bool PieceQueue_GetFirstEmpty(void* queue, int32_t* index) {
  PieceQueueStruct* self = Self(queue);
  Debug_CheckPointer(index);
  *index = self->completeIndex.FindClear(0);
  return *index >= 0;
}
