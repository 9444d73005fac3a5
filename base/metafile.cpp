// The metafile: its fetch object reads the document on the IO worker and hands every value to
// the lists (no value tree is built); the build that follows, still on the IO worker, indexes the
// lists and checks what later becomes paths and offsets. A load that fails leaves empty lists.
#include "base/metafile.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/filelist.h"
#include "base/metafile-internal.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/ioworker.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "web/asynchttp.h"
#include "web/webget.h"

namespace {

// From this many files on, the file list is indexed on a second worker while the pieces stream in
// (the pieces follow the files in a metafile, and its digests are about half of its text); below
// it the hand-off costs more than the index.
constexpr int32_t kEarlyIndexMinimumFiles = 8192;

enum class IndexOutcome : uint8_t { kMade, kPaddingInvalid, kFileListInvalid };

struct IndexResult {
  IndexOutcome outcome = IndexOutcome::kMade;
  bool hasPadding = false;
};

// From this size on, a document in memory is read in two parts at once: the padding ranges and
// the pieces, about half of a metafile's text and its last members, by a second reader on another
// worker, from the first of them.
constexpr int32_t kPartsMinimumSize = 1024 * 1024;
constexpr const char* kPartsTailKeys[] = {"pad", "pieces"};
std::atomic<int32_t> g_partsMinimumSize{kPartsMinimumSize};
std::atomic<int32_t> g_partsRead{0};
// Tests: the head waits for the tail's decision, which a small document could otherwise outrun.
std::atomic<bool> g_partsAwaitTail{false};
// Tests: the tail decides only once the head has read its part, as when the head passes the tail's
// start before a busy pool has started the tail.
std::atomic<bool> g_partsLateTail{false};

// The tail of a load in parts. The tail's job finds where the ranges or the pieces begin and takes
// the document from there if the head has not read that far; the head stops there, or reads on
// when the tail cannot stand for the rest (a value only the head may fill follows). The load drops
// or joins the job before it ends.
struct TailLoad {
  std::shared_ptr<IOWorkerJob> job;
  std::mutex mutex;
  std::condition_variable decision;
  // Guarded by mutex.
  int64_t headPosition = 0;  // the head owns the document up to here
  bool started = false;      // the tail's job runs
  bool decided = false;      // the tail has looked for its start, or never will
  bool split = false;        // the tail took the document from point on
  JSONSplitPoint point;
  bool loaded = false;
  // Set by the tail's thread while it reads, read by the head once the tail is done.
  bool refused = false;
  bool handedOver = false;  // the head's thread only: the head stopped where the tail began
  std::atomic<bool> abandon{false};  // the head failed or read on: the tail stops at its next value
};

// What one reader of the document keeps between its values, on cache lines of its own: the two
// readers of a load in parts write theirs for every value.
struct alignas(64) ReaderPath {
  MetaFileStepPath last;
};

struct MetaFileStruct {
  ClassHeader header;
  ClassPrint print;
  void* fetch = nullptr;
  void* fileList = nullptr;
  void* fileIndex = nullptr;
  void* pieceList = nullptr;
  void* paddingIndex = nullptr;
  void* padding = nullptr;
  std::vector<int32_t> unpaddedLengths;
  // The id is written by the load's thread while others may ask for it (a repository's status):
  // whole or not at all.
  std::mutex idLock;
  char id[kMetaFileIdSize] = "";
  int32_t idLength = 0;
  bool hasPadding = false;
  bool writeAlign = false;
  bool reportError = true;
  // Set by a reset while a load runs: the load's own thread stops filling and empties the lists,
  // since only that thread may touch them until the load has ended.
  std::atomic<bool> cancelled{false};
  std::unique_ptr<ReaderPath> headPath = std::make_unique<ReaderPath>();  // the document's reading only
  // A load in parts: the tail's reader, its own path, and the state the two parts share. The flag
  // is written by the head's thread only, before the tail's job is posted and after it is done.
  void* tailReader = nullptr;
  std::unique_ptr<ReaderPath> tailPath = std::make_unique<ReaderPath>();
  std::unique_ptr<TailLoad> tail = std::make_unique<TailLoad>();
  bool readingInParts = false;
  CallbackBase errorCallback{};
  // The indexes of the files and padding ranges made while the pieces are read, and what they
  // came to (read once the job is joined).
  std::shared_ptr<IOWorkerJob> earlyIndex;
  IndexResult earlyIndexResult;
  // The load's own thread only: whether an early index was asked for in this load, whether it is
  // still good (no file or range came after it), and the element numbers its suspend flushed.
  bool earlyIndexTried = false;
  bool earlyIndexActive = false;
  int64_t earlyFileFilling = -1;
  int64_t earlyPaddingFilling = -1;
};

MetaFileStruct* Self(void* handle) {
  return Class_CheckTagAs<MetaFileStruct>(handle, kMetaFileTag, __FILE__, __LINE__);
}

IndexResult MakeIndexes(MetaFileStruct* self) {
  IndexResult result;
  int32_t ranges = 0;
  Padding_GetCount(self->padding, &ranges);
  result.hasPadding = ranges > 0;
  if (result.hasPadding && !Padding_IndexMake(self->paddingIndex, self->padding)) {
    result.outcome = IndexOutcome::kPaddingInvalid;
  } else if (!FileList_IndexMake(self->fileIndex, self->fileList, result.hasPadding ? self->padding : nullptr,
                                 self->paddingIndex)) {
    result.outcome = IndexOutcome::kFileListInvalid;
  }
  return result;
}

// Once this returns, no worker touches the lists for the early index: it is done (made here when
// no worker had started it) or was never asked for.
void JoinEarlyIndex(MetaFileStruct* self) {
  if (self->earlyIndex != nullptr) self->earlyIndex->Join();
}

// The early index forgotten, on the load's own thread: more files or ranges follow, so the build
// indexes again at the end, and the members the early index flushed fill on.
void DiscardEarlyIndex(MetaFileStruct* self) {
  JoinEarlyIndex(self);
  self->earlyIndex = nullptr;
  self->earlyIndexActive = false;
  FileList_IndexReset(self->fileIndex);
  Padding_IndexReset(self->paddingIndex);
  FileList_MemberResume(self->fileList, self->earlyFileFilling);
  Padding_MemberResume(self->padding, self->earlyPaddingFilling);
}

// At the first value of the pieces: the files and ranges read so far are indexed beside the rest
// of the document, when there are enough of them and a worker pool to take the work.
void StartEarlyIndex(MetaFileStruct* self) {
  self->earlyIndexTried = true;
  int32_t files = 0;
  FileList_GetCount(self->fileList, &files);
  if (files < kEarlyIndexMinimumFiles || !IOWorker_IsRunning()) return;
  self->earlyFileFilling = FileList_MemberSuspend(self->fileList);
  self->earlyPaddingFilling = Padding_MemberSuspend(self->padding);
  self->earlyIndexActive = true;
  self->earlyIndex = IOWorkerJob::Post(self, [self] { self->earlyIndexResult = MakeIndexes(self); });
}

// Everything the document filled or the build made, back to the empty state.
void ResetLists(MetaFileStruct* self) {
  JoinEarlyIndex(self);
  self->earlyIndex = nullptr;
  self->earlyIndexTried = false;
  self->earlyIndexActive = false;
  // The next document's first value carries on no path.
  self->headPath->last.depth = -1;
  self->tailPath->last.depth = -1;
  self->unpaddedLengths = std::vector<int32_t>();
  self->hasPadding = false;
  self->writeAlign = false;
  {
    std::lock_guard<std::mutex> hold(self->idLock);
    self->id[0] = 0;
    self->idLength = 0;
  }
  FileList_Reset(self->fileList);
  FileList_IndexReset(self->fileIndex);
  PieceList_Reset(self->pieceList);
  Padding_Reset(self->padding);
  Padding_IndexReset(self->paddingIndex);
}

// Any steps, byte by byte, for keys that are not known keys (which may hold the separator or NUL).
void SplitSteps(const JSONStep* steps, int32_t depth, MetaFilePath* split) {
  MetaFileValue_ClearPath(split);
  for (int32_t level = 0; level < depth && split->count < 3; ++level) {
    const JSONStep& step = steps[level];
    if (step.key == nullptr) {
      split->position[split->count++] = step.index;
      continue;
    }
    const char* start = step.key;
    const char* end = step.key + step.keyLength;
    for (const char* at = start;; ++at) {
      if (at != end && *at != kDocumentPathSeparator && *at != 0) continue;
      std::string_view component(start, static_cast<size_t>(at - start));
      split->component[split->count] = component.substr(0, kMetaFileComponentMaximum);
      split->key[split->count] = MetaFileValue_KeyOf(split->component[split->count]);
      split->count++;
      if (split->count == 3 || at == end) break;
      if (*at == 0) return;
      start = at + 1;
    }
  }
}

// One step as its component of the path, for a step that is an array position or a known key.
// False for any other key, which may hold the separator or a NUL and is split byte by byte.
[[gnu::always_inline]] inline bool TakeStep(const JSONStep& step, int32_t level, MetaFilePath* split) {
  if (step.key == nullptr) {
    split->component[level] = {};
    split->position[level] = step.index;
    split->key[level] = kMetaFileKeyOther;
    return true;
  }
  std::string_view key(step.key, static_cast<size_t>(step.keyLength));
  MetaFileKey known = MetaFileValue_KeyOf(key);
  if (known == kMetaFileKeyOther) return false;
  split->component[level] = key;
  split->position[level] = -1;
  split->key[level] = known;
  return true;
}

[[gnu::always_inline]] inline void ClearLevel(MetaFilePath* split, int32_t level) {
  split->component[level] = {};
  split->position[level] = -1;
  split->key[level] = kMetaFileKeyOther;
}

// The path of a value from the last value's: every value is reported after the containers around
// it and before anything that follows it, so those containers are the last value's own or the last
// value itself, and only the innermost step is new to the path; below the third step nothing
// changes what the lists read. The outer keys are the same texts, at the same addresses only with
// sameOuter: otherwise their components are pointed at this call's steps again, without being
// told apart anew. False when the last path cannot be carried on (there is none, or it was split
// byte by byte) or the new step has to be split byte by byte.
[[gnu::always_inline]] inline bool TakeNextStep(const JSONStep* steps, int32_t depth, bool sameOuter,
                                                MetaFileStepPath* last) {
  MetaFilePath& split = last->path;
  if (last->depth < 1 || depth < 1 || depth > last->depth + 1) return false;
  if (!sameOuter) {
    int32_t outer = std::min(depth - 1, 3);
    for (int32_t level = 0; level < outer; ++level) {
      if (steps[level].key != nullptr) {
        split.component[level] = std::string_view(steps[level].key, static_cast<size_t>(steps[level].keyLength));
      }
    }
  }
  if (depth <= 3) {
    if (!TakeStep(steps[depth - 1], depth - 1, &split)) return false;
    // Levels past the value's own belonged to the last value's deeper path (at most the second
    // and third, cleared one by one rather than by a loop the compiler makes into library calls).
    if (split.count > depth) {
      ClearLevel(&split, depth);
      if (split.count > depth + 1) ClearLevel(&split, depth + 1);
    }
    split.count = depth;
  }
  last->depth = depth;
  return true;
}

// Taken into the caller: nearly every value needs only its innermost step read, with no call.
[[gnu::always_inline]] inline const MetaFilePath& FillPath(const JSONStep* steps, int32_t depth, bool sameOuter,
                                                         MetaFileStepPath* last) {
  MetaFilePath& split = last->path;
  if (TakeNextStep(steps, depth, sameOuter, last)) return split;
  if (depth == 0) {
    MetaFileValue_ClearPath(&split);
    split.count = 1;  // the top-level value: the empty path, one empty component
    last->depth = -1;
    return split;
  }
  // A known key is letters only, so it is one whole component: the common document needs no
  // byte-by-byte split.
  int32_t count = std::min(depth, 3);
  int32_t level = 0;
  while (level < count && TakeStep(steps[level], level, &split)) ++level;
  if (level == count) {
    for (; level < 3; ++level) ClearLevel(&split, level);
    split.count = count;
    last->depth = depth;
    return split;
  }
  SplitSteps(steps, depth, &split);
  last->depth = -1;
  return split;
}

// The tail's job: where it starts, then the document from there.
void ReadTail(MetaFileStruct* self, TailLoad* tail, const char* body, int32_t size) {
  {
    std::lock_guard<std::mutex> hold(tail->mutex);
    tail->started = true;
  }
  JSONSplitPoint point;
  bool found = JSON_FindMember(body, size, kPartsTailKeys, std::size(kPartsTailKeys), &point);
  bool split = false;
  {
    std::lock_guard<std::mutex> hold(tail->mutex);
    if (found && tail->headPosition <= point.offset && !tail->abandon.load()) {
      tail->point = point;
      tail->split = split = true;
    }
    tail->decided = true;
  }
  tail->decision.notify_all();
  bool loaded = split && JSON_LoadBufferTail(self->tailReader, body, size, point);
  std::lock_guard<std::mutex> hold(tail->mutex);
  tail->loaded = loaded;
}

// Once this returns, the tail's job no longer reads the document nor fills a list.
void JoinTail(TailLoad* tail) {
  if (tail->job == nullptr || tail->job->Drop()) return;
  {
    std::lock_guard<std::mutex> hold(tail->mutex);
    tail->decided = true;  // dropped before it started: it takes nothing
  }
  tail->decision.notify_all();
}

const JSONSplitPoint* HeadLimit(void* user, int64_t position) {
  TailLoad* tail = static_cast<MetaFileStruct*>(user)->tail.get();
  std::unique_lock<std::mutex> hold(tail->mutex);
  if (g_partsAwaitTail.load() && !tail->decided && tail->job != nullptr) {
    if (tail->started) {
      tail->decision.wait(hold, [tail] { return tail->decided; });
    } else {
      // A tail no pool thread has taken may wait behind heads like this one filling every thread:
      // it is read here instead, before the head goes on.
      hold.unlock();
      tail->job->Join();
      hold.lock();
    }
  }
  if (tail->split) return &tail->point;
  tail->headPosition = position;
  return nullptr;
}

// The head reads on alone: the tail stops, and the ranges and pieces it read go.
void TakeBackTail(MetaFileStruct* self) {
  TailLoad* tail = self->tail.get();
  tail->abandon.store(true);
  JoinTail(tail);
  {
    std::lock_guard<std::mutex> hold(tail->mutex);
    if (tail->split) {
      Padding_Reset(self->padding);
      PieceList_Reset(self->pieceList);
    }
    tail->split = false;
  }
  self->readingInParts = false;
}

// The head where the tail began. The tail's ranges and pieces stand when the head arrived there
// ready and the tail read to the end or failed on its own; otherwise the head reads on. The index
// is left to the build: the ranges it needs are the tail's.
bool HeadReached(void* user, bool ready) {
  MetaFileStruct* self = static_cast<MetaFileStruct*>(user);
  TailLoad* tail = self->tail.get();
  if (ready) {
    JoinTail(tail);
    if (!tail->refused) {
      tail->handedOver = true;
      g_partsRead.fetch_add(1);
      return true;
    }
  }
  TakeBackTail(self);
  return false;
}

// Every value but the common one below: the document's top-level members, keys that are split byte
// by byte, the metafile's own keys, the values that start or forget the early index, and those a
// load in parts hands between its readers.
[[gnu::noinline]] bool StepCallbackFull(MetaFileStruct* self, bool tail, MetaFileStepPath* last, const JSONStep* steps,
                                        int32_t depth, bool sameOuter, const char* text, int32_t length,
                                        int32_t* errorCode) {
  if (self->cancelled.load(std::memory_order_relaxed)) {
    // Read in parts, the lists are emptied once both parts have stopped.
    if (!self->readingInParts) ResetLists(self);
    *errorCode = kJSONErrorBuild;
    return false;
  }
  const MetaFilePath& split = FillPath(steps, depth, sameOuter, last);
  if (tail) {
    // The tail fills the ranges and the pieces only: anything else the head would fill is the
    // head's to read, in document order.
    switch (split.key[0]) {
      case kMetaFileKeyFiles:
      case kMetaFileKeyId:
      case kMetaFileKeyWriteAlign:
        self->tail->refused = true;
        *errorCode = kJSONErrorBuild;
        return false;
      default:
        break;
    }
    if (self->tail->abandon.load(std::memory_order_relaxed)) {
      *errorCode = kJSONErrorBuild;
      return false;
    }
  }
  switch (split.key[0]) {
    case kMetaFileKeyFiles:
      if (self->earlyIndexActive) DiscardEarlyIndex(self);
      return FileList_MemberAddByComponents(self->fileList, split, text, length);
    case kMetaFileKeyPieces:
      // Pieces or ranges before the tail's start (a member the tail's search passed over): the
      // head reads them, and the rest, itself.
      if (self->readingInParts && !tail) TakeBackTail(self);
      if (!self->readingInParts && !self->earlyIndexTried) StartEarlyIndex(self);
      return PieceList_MemberAddByComponents(self->pieceList, split, text, length, errorCode);
    case kMetaFileKeyPad:
      if (self->readingInParts && !tail) TakeBackTail(self);
      if (!self->readingInParts && self->earlyIndexActive) DiscardEarlyIndex(self);
      return Padding_MemberAddByComponents(self->padding, split, text, length);
    case kMetaFileKeyId: {
      std::lock_guard<std::mutex> hold(self->idLock);
      self->idLength = std::clamp(length, 0, kMetaFileIdSize - 1);
      std::memcpy(self->id, text, static_cast<size_t>(self->idLength));
      self->id[self->idLength] = 0;
      return true;
    }
    case kMetaFileKeyWriteAlign:
      self->writeAlign = MetaFileValue_IsTrue(text);
      return true;
    default:
      return true;
  }
}

// Every value of the document, with its place as the reader's steps: no path text is built or
// split per value, which for a document of 100,000 files is most of what its reading costs. The
// common value (a file or range, or one of its fields, or a digest) goes straight to its list: only
// its innermost step is new, and there is no early index to start or forget. This road makes no
// call but the list's, into which it jumps.
bool StepCallback(void* reader, void* user, const JSONStep* steps, int32_t depth, bool sameOuter, int32_t,
                  const char* text, int32_t length, int32_t* errorCode) {
  auto* self = static_cast<MetaFileStruct*>(user);  // set by MetaFile_Create to the object itself
  // Read in parts, each reader carries on its own path. The tail's ranges and pieces take this road
  // while the head has not given up on it, its other values the second, where they are refused; the
  // head's ranges and pieces take the second, where it takes the rest back.
  bool tail = reader == self->tailReader;
  MetaFileStepPath* last = &(tail ? self->tailPath : self->headPath)->last;
  if (!self->cancelled.load(std::memory_order_relaxed) && TakeNextStep(steps, depth, sameOuter, last)) {
    switch (last->path.key[0]) {
      case kMetaFileKeyFiles:
        if (!tail && !self->earlyIndexActive) {
          return FileList_MemberAddByComponents(self->fileList, last->path, text, length);
        }
        break;
      case kMetaFileKeyPieces:
        if (tail ? !self->tail->abandon.load(std::memory_order_relaxed)
                 : !self->readingInParts && self->earlyIndexTried) {
          return PieceList_MemberAddByComponents(self->pieceList, last->path, text, length, errorCode);
        }
        break;
      case kMetaFileKeyPad:
        if (tail ? !self->tail->abandon.load(std::memory_order_relaxed)
                 : !self->readingInParts && !self->earlyIndexActive) {
          return Padding_MemberAddByComponents(self->padding, last->path, text, length);
        }
        break;
      default:
        break;
    }
  }
  return StepCallbackFull(self, tail, last, steps, depth, sameOuter, text, length, errorCode);
}

// The document, from memory: in two parts at once when it is large, a worker pool can take the
// tail, and the ranges and pieces follow the other members; otherwise in one. Results, errors and
// what the lists hold are those of reading it whole.
bool LoadDocument(void*, void* user, void* json, const char* body, int32_t size) {
  MetaFileStruct* self = Self(user);
  if (size < g_partsMinimumSize.load() || !IOWorker_IsRunning() || !JSON_CanLoadInParts(json)) {
    return JSON_LoadBuffer(json, body, size);
  }
  // The last load's tail was dropped or joined before that load ended.
  self->tail = std::make_unique<TailLoad>();
  TailLoad* tail = self->tail.get();
  self->tailPath->last.depth = -1;
  self->readingInParts = true;
  const bool lateTail = g_partsLateTail.load();
  if (!lateTail) {
    tail->job = IOWorkerJob::Post(self, [self, tail, body, size] { ReadTail(self, tail, body, size); });
  }
  JSONSplitHooks hooks{self, HeadLimit, HeadReached};
  bool loaded = JSON_LoadBufferHead(json, body, size, hooks);
  if (lateTail) ReadTail(self, tail, body, size);
  // Ranges and pieces the tail read where the head did not stop for them are not the document's.
  if (!tail->handedOver) TakeBackTail(self);
  JoinTail(tail);
  self->readingInParts = false;
  if (loaded && tail->handedOver && !tail->loaded) {
    JSON_TakeLastError(json, self->tailReader);
    loaded = false;
  }
  if (self->cancelled.load()) ResetLists(self);
  return loaded;
}

// Piece length and digests: a length that cuts the stream sensibly, and digests of the size the
// algorithm makes, so that no later comparison reads past a digest or compares a prefix.
bool CheckPieces(MetaFileStruct* self) {
  int32_t pieceLength = 0;
  PieceList_GetPieceLength(self->pieceList, &pieceLength);
  if (pieceLength <= 0 || pieceLength > kPieceListMaxLength) {
    MetaFile_Log(self, "Invalid piece size (%d)", pieceLength);
    return false;
  }
  int32_t total = 0;
  PieceList_GetPieceTotal(self->pieceList, &total);
  if (total == 0) return true;
  const HashInterfaceStruct* hash = nullptr;
  int32_t digestLength = 0;
  PieceList_GetDigestLength(self->pieceList, &digestLength);
  if (!PieceList_GetAlgorithm(self->pieceList, &hash)) {
    MetaFile_Log(self, "Unknown piece digest algorithm");
    return false;
  }
  if (digestLength != hash->DigestSize) {
    MetaFile_Log(self, "Piece digest length %d does not match %s (%d)", digestLength, hash->Name, hash->DigestSize);
    return false;
  }
  return true;
}

bool BuildUnpaddedLengths(MetaFileStruct* self) {
  int32_t total = 0;
  int32_t pieceLength = 0;
  PieceList_GetPieceTotal(self->pieceList, &total);
  PieceList_GetPieceLength(self->pieceList, &pieceLength);
  self->unpaddedLengths = std::vector<int32_t>();
  if (total <= 0) return true;
  self->unpaddedLengths.assign(static_cast<size_t>(total), pieceLength);
  if (!self->hasPadding) return true;
  // One walk over the ranges, each taken from the pieces it touches: the ranges ascend without
  // overlapping, so this is the padding each piece's own intersection would find, without a
  // search per piece.
  const int64_t length = pieceLength;  // checked positive
  for (const PaddingIndexEntry& range : Padding_IndexGetEntries(self->paddingIndex)) {
    if (range.end <= range.offset) continue;
    int64_t first = range.offset / length;
    if (first >= total) break;
    int64_t last = std::min<int64_t>((range.end - 1) / length, total - 1);
    for (int64_t piece = first; piece <= last; ++piece) {
      int64_t low = std::max(range.offset, piece * length);
      int64_t high = std::min(range.end, (piece + 1) * length);
      self->unpaddedLengths[static_cast<size_t>(piece)] -= static_cast<int32_t>(high - low);
    }
  }
  return true;
}

bool Build(MetaFileStruct* self) {
  // An early index still good covers every file and range: the flushes below find nothing more.
  if (self->earlyIndexActive) JoinEarlyIndex(self);
  FileList_MemberFlush(self->fileList);
  PieceList_MemberFlush(self->pieceList);
  Padding_MemberFlush(self->padding);
  if (!MetaFile_IsSafeId(self->id) || static_cast<int32_t>(std::strlen(self->id)) != self->idLength) {
    MetaFile_Log(self, "Invalid metafile id");
    return false;
  }
  IndexResult indexes;
  if (self->earlyIndexActive) {
    indexes = self->earlyIndexResult;
  } else {
    indexes = MakeIndexes(self);
  }
  self->hasPadding = indexes.hasPadding;
  if (indexes.outcome == IndexOutcome::kPaddingInvalid) {
    MetaFile_Log(self, "Padding ranges out of order or invalid");
    return false;
  }
  if (indexes.outcome == IndexOutcome::kFileListInvalid) {
    MetaFile_Log(self, "Unable to index the file list");
    return false;
  }
  if (!CheckPieces(self)) return false;
  return BuildUnpaddedLengths(self);
}

void WorkerBuild(void*, void* user, int32_t* errorCode, int32_t* extendedCode) {
  MetaFileStruct* self = Self(user);
  if (!self->cancelled.load() && Build(self)) return;
  ResetLists(self);
  *errorCode = kWebGetErrorInvalidContent;
  *extendedCode = 0;
}

// Every failed load ends here on the event queue's thread: whatever the parse filled before it
// stopped goes, then the owner's callback decides. Without one the load simply ends.
int32_t FetchError(void*, void* user, int32_t errorCount, int32_t operation, int32_t code, int32_t extendedCode,
                   double* resumeTime) {
  MetaFileStruct* self = Self(user);
  if (operation == kAsyncHTTPOperationLoad) ResetLists(self);
  void* callbackUser = nullptr;
  MetaFileErrorCallback function = nullptr;
  if (CallbackBase_Get(&self->errorCallback, &callbackUser, &function) && function != nullptr) {
    return function(self, callbackUser, errorCount, operation, code, extendedCode, resumeTime);
  }
  return kAsyncHTTPDecisionGiveUp;
}

bool MetaFile_DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  MetaFileStruct* self = Self(*handle);
  AsyncHTTP_Reset(self->fetch);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetErrorCallback(self->fetch, nullptr, nullptr);
  JSON_SetStepCallback(AsyncHTTP_GetJSONHandle(self->fetch), nullptr, nullptr);
  AsyncHTTP_SetJSONLoadCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_Release(&self->fetch);
  JSON_Release(&self->tailReader);
  JoinEarlyIndex(self);
  FileList_IndexDelete(&self->fileIndex);
  FileList_Release(&self->fileList);
  PieceList_Release(&self->pieceList);
  Padding_IndexDelete(&self->paddingIndex);
  Padding_Release(&self->padding);
  CallbackBase_ResetReal(&self->errorCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

const MetaFilePath& MetaFileValue_PathFromSteps(const JSONStep* steps, int32_t depth, bool sameOuter,
                                                MetaFileStepPath* last) {
  return FillPath(steps, depth, sameOuter, last);
}

CLASS_PRINT_DEFINE_FAMILY(MetaFile, Self, print, "MetaFile");
CLASS_REFCOUNT_DEFINE(MetaFile, void*, Self);

bool MetaFile_GetVerbose(void* metafile) { return MetaFile_IsVerboseLevel(metafile, kLogLevelDebug); }

bool MetaFile_VerboseLog(void* metafile, int32_t level, const char* format, ...) {
  MetaFileStruct* self = Self(metafile);
  if (!MetaFile_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool MetaFile_Create(void** metafile) {
  Debug_CheckPointer(metafile);
  *metafile = nullptr;
  auto* self = Class_Create(MetaFileStruct, kMetaFileTag, MetaFile_DeleteObject, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "MetaFile", __FILE__, __LINE__);
  FileList_Create(&self->fileList);
  FileList_IndexCreate(&self->fileIndex);
  PieceList_Create(&self->pieceList);
  Padding_IndexCreate(&self->paddingIndex);
  Padding_Create(&self->padding);
  AsyncHTTP_Create(&self->fetch);
  AsyncHTTP_SetParser(self->fetch, kAsyncHTTPParserJSON);
  AsyncHTTP_SetBuildDictionary(self->fetch, false);
  JSON_SetStepCallback(AsyncHTTP_GetJSONHandle(self->fetch), self, StepCallback);
  AsyncHTTP_SetJSONLoadCallback(self->fetch, self, LoadDocument);
  JSON_Create(&self->tailReader);
  JSON_SetStepCallback(self->tailReader, self, StepCallback);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, self, WorkerBuild);
  AsyncHTTP_SetErrorCallback(self->fetch, self, FetchError);
  *metafile = self;
  return true;
}

bool MetaFile_Delete(void** metafile) { return MetaFile_DeleteObject(metafile); }

bool MetaFile_Load(void* metafile, const char* url, bool authenticate) {
  MetaFileStruct* self = Self(metafile);
  Debug_CheckPointer(url);
  // The lists fill by appending, and a running load still fills them: no second start.
  if (AsyncHTTP_IsAlive(self->fetch)) return false;
  MetaFile_Reset(self);
  self->cancelled.store(false);
  AsyncHTTP_SetReportError(self->fetch, self->reportError);
  return AsyncHTTP_Load(self->fetch, url, authenticate);
}

bool MetaFile_Save(void* metafile, const char* path) { return AsyncHTTP_Save(Self(metafile)->fetch, path); }

bool MetaFile_GetOriginal(void* metafile, const void** bytes, int32_t* size) {
  Debug_CheckPointer(bytes);
  Debug_CheckPointer(size);
  return AsyncHTTP_GetOriginal(Self(metafile)->fetch, bytes, size);
}

bool MetaFile_Reset(void* metafile) {
  MetaFileStruct* self = Self(metafile);
  if (AsyncHTTP_IsAlive(self->fetch)) {
    // The running load's thread still fills the lists: it is told to stop and empty them itself.
    self->cancelled.store(true);
  } else {
    self->cancelled.store(false);
    ResetLists(self);
  }
  return AsyncHTTP_Reset(self->fetch);
}

bool MetaFile_LoadBuffer(void* metafile, const void* bytes, int32_t length, int32_t* code, int32_t* extendedCode) {
  MetaFileStruct* self = Self(metafile);
  Debug_CheckPointer(code);
  Debug_CheckPointer(extendedCode);
  *code = 0;
  *extendedCode = 0;
  Debug_AssertText(!AsyncHTTP_IsAlive(self->fetch), "!AsyncHTTP_IsAlive(MetaFile->AsyncHTTP)",
                   "Buffer load while a load or save is running");
  self->cancelled.store(false);
  ResetLists(self);
  void* json = AsyncHTTP_GetJSONHandle(self->fetch);
  if (!LoadDocument(self->fetch, self, json, static_cast<const char*>(bytes), length)) {
    *code = kWebGetErrorJSON;
    JSON_GetLastError(json, extendedCode);
  } else {
    WorkerBuild(self->fetch, self, code, extendedCode);
  }
  if (*code == 0) return true;
  ResetLists(self);
  return false;
}

bool MetaFile_SetPartsMinimumSizeForTest(int32_t size) {
  g_partsMinimumSize.store(size < 0 ? kPartsMinimumSize : size);
  g_partsAwaitTail.store(size >= 0);
  return true;
}

bool MetaFile_SetPartsLateTailForTest(bool late) {
  g_partsLateTail.store(late);
  return true;
}

int32_t MetaFile_GetPartsReadForTest() { return g_partsRead.load(); }

bool MetaFile_GetLastErrorPosition(void* metafile, int32_t* line, int32_t* column) {
  return JSON_GetLastErrorPosition(AsyncHTTP_GetJSONHandle(Self(metafile)->fetch), line, column);
}

bool MetaFile_IsOkLocal(void* metafile) {
  MetaFileStruct* self = Self(metafile);
  if (AsyncHTTP_IsAlive(self->fetch)) return false;
  int32_t code = 0;
  int32_t extendedCode = 0;
  AsyncHTTP_GetLastError(self->fetch, &code, &extendedCode);
  if (code == kWebGetErrorOS && Platform_ErrorMissing(extendedCode)) return true;
  return code == 0 && extendedCode == 0;
}

bool MetaFile_GetId(void* metafile, char* buffer, int32_t size) {
  MetaFileStruct* self = Self(metafile);
  std::lock_guard<std::mutex> hold(self->idLock);
  String_CopyLength(buffer, self->id, size);
  return self->id[0] != 0;
}

bool MetaFile_IsSafeId(const char* id) {
  Debug_CheckPointer(id);
  std::string_view text(id);
  if (text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool MetaFile_GetWriteAlign(void* metafile, bool* flag) {
  MetaFileStruct* self = Self(metafile);
  Debug_CheckPointer(flag);
  *flag = self->writeAlign;
  return true;
}

bool MetaFile_GetReportError(void* metafile) { return Self(metafile)->reportError; }
bool MetaFile_SetReportError(void* metafile, bool report) {
  Self(metafile)->reportError = report;
  return true;
}

void* MetaFile_GetFileListHandle(void* metafile) { return Self(metafile)->fileList; }
void* MetaFile_GetFileListIndexHandle(void* metafile) { return Self(metafile)->fileIndex; }
void* MetaFile_GetPieceListHandle(void* metafile) { return Self(metafile)->pieceList; }
void* MetaFile_GetPaddingIndexHandle(void* metafile) { return Self(metafile)->paddingIndex; }

bool MetaFile_GetPaddingHandle(void* metafile, void** padding) {
  MetaFileStruct* self = Self(metafile);
  Debug_CheckPointer(padding);
  *padding = self->hasPadding ? self->padding : nullptr;
  return self->hasPadding;
}

bool MetaFile_GetUnpaddedPieceLength(void* metafile, int32_t index, int32_t* length) {
  MetaFileStruct* self = Self(metafile);
  Debug_CheckPointer(length);
  Debug_AssertText(index >= 0 && index < static_cast<int32_t>(self->unpaddedLengths.size()),
                   "Index >= 0 && Index < MetaFile->PieceLengthArraySize", "Index out of range (%d)", index);
  *length = self->unpaddedLengths[static_cast<size_t>(index)];
  return true;
}

bool MetaFile_Dump(void* metafile, void* dictionary) {
  MetaFileStruct* self = Self(metafile);
  AsyncHTTP_Dump(self->fetch, dictionary);
  int64_t totalLength = 0;
  int64_t totalPadding = 0;
  FileList_IndexGetTotalLength(self->fileIndex, &totalLength);
  FileList_IndexGetTotalPadding(self->fileIndex, &totalPadding);
  Dictionary_SetInt64ByKey(dictionary, "totalLength", totalLength);
  Dictionary_SetInt64ByKey(dictionary, "totalPadding", totalPadding);
  return true;
}

bool MetaFile_IsAlive(void* metafile) { return AsyncHTTP_IsAlive(Self(metafile)->fetch); }
bool MetaFile_IsOk(void* metafile) { return AsyncHTTP_IsOk(Self(metafile)->fetch); }
bool MetaFile_IsLoadComplete(void* metafile) { return AsyncHTTP_IsLoadComplete(Self(metafile)->fetch); }
bool MetaFile_IsSaveComplete(void* metafile) { return AsyncHTTP_IsSaveComplete(Self(metafile)->fetch); }
bool MetaFile_GetLastError(void* metafile, int32_t* code, int32_t* extendedCode) {
  return AsyncHTTP_GetLastError(Self(metafile)->fetch, code, extendedCode);
}
int32_t MetaFile_GetErrorCount(void* metafile) { return AsyncHTTP_GetErrorCount(Self(metafile)->fetch); }
double MetaFile_GetResumeTime(void* metafile) { return AsyncHTTP_GetResumeTime(Self(metafile)->fetch); }
int32_t MetaFile_GetLimitSize(void* metafile) { return AsyncHTTP_GetLimitSize(Self(metafile)->fetch); }
bool MetaFile_SetLimitSize(void* metafile, int32_t bytes) {
  return AsyncHTTP_SetLimitSize(Self(metafile)->fetch, bytes);
}
EventQueue MetaFile_GetEventQueueHandle(void* metafile) {
  return AsyncHTTP_GetEventQueueHandle(Self(metafile)->fetch);
}
bool MetaFile_SetEventQueueHandle(void* metafile, EventQueue queue) {
  return AsyncHTTP_SetEventQueueHandle(Self(metafile)->fetch, queue);
}
bool MetaFile_SetErrorCallback(void* metafile, void* user, MetaFileErrorCallback function) {
  return CallbackBase_Set(&Self(metafile)->errorCallback, false, user, function);
}
bool MetaFile_SetCertStoreHandle(void* metafile, CertStoreInterfaceStruct* store) {
  return AsyncHTTP_SetCertStoreHandle(Self(metafile)->fetch, store);
}
bool MetaFile_GetKeepOriginal(void* metafile) { return AsyncHTTP_GetKeepOriginal(Self(metafile)->fetch); }
bool MetaFile_SetKeepOriginal(void* metafile, bool keep) {
  return AsyncHTTP_SetKeepOriginal(Self(metafile)->fetch, keep);
}
bool MetaFile_GetHashAlgorithm(void* metafile, char* buffer, int32_t capacity) {
  return AsyncHTTP_GetHashAlgorithm(Self(metafile)->fetch, buffer, capacity);
}
bool MetaFile_SetHashAlgorithm(void* metafile, const char* name) {
  return AsyncHTTP_SetHashAlgorithm(Self(metafile)->fetch, name);
}
bool MetaFile_GetDigest(void* metafile, char* buffer, int32_t capacity) {
  return AsyncHTTP_GetDigest(Self(metafile)->fetch, buffer, capacity);
}
bool MetaFile_SetDigest(void* metafile, const char* hexadecimal) {
  return AsyncHTTP_SetDigest(Self(metafile)->fetch, hexadecimal);
}
MeterRW MetaFile_GetMeterRWHandle(void* metafile) { return AsyncHTTP_GetMeterRWHandle(Self(metafile)->fetch); }
bool MetaFile_GetOverallUsage(void* metafile, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetOverallUsage(Self(metafile)->fetch, read, write);
}
bool MetaFile_GetMaxBandwidth(void* metafile, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetMaxBandwidth(Self(metafile)->fetch, read, write);
}
bool MetaFile_GetCurrentBandwidth(void* metafile, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetCurrentBandwidth(Self(metafile)->fetch, read, write);
}
bool MetaFile_GetLimitBandwidth(void* metafile, int32_t* read, int32_t* write) {
  return AsyncHTTP_GetLimitBandwidth(Self(metafile)->fetch, read, write);
}
bool MetaFile_SetLimitBandwidth(void* metafile, int32_t readLimit, int32_t writeLimit) {
  return AsyncHTTP_SetLimitBandwidth(Self(metafile)->fetch, readLimit, writeLimit);
}
