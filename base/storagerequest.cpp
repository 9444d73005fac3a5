// Storage requests: the members that map a buffer of pieces onto the content's files, and the
// transforms that take a stored piece (header, AES container, gzip/zlib, VCDIFF, padding) to its plain form.
#include "base/storagerequest.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/linux/ioworker.h"
#include "core/str.h"
#include "core/time.h"
#include "core/vcdiffdecoder.h"
#include "crypto/cipher.h"

namespace {

struct RequestMember {
  void* fileMember = nullptr;
  int64_t offset = 0;
  int64_t fileOffset = 0;
  int32_t index = 0;
  int32_t unpadBufferOffset = 0;
  int32_t bufferOffset = 0;
  int32_t length = 0;
  int32_t padding = 0;
  bool skip = false;
  int32_t position = 0;
};

// Page blocks that requests let go of, kept mapped for the next request that needs one. A piece
// buffer given back to the system is faulted in again by the next piece that fills a fresh one
// (and its unmapping flushes every thread's TLB), so the blocks of an update go round between its
// requests instead; they are written whole piece after piece, so huge pages back them where the
// system has them. Blocks stay on the shelf only while everything the shelf has mapped, in use or
// idle, is within kStorageRequestShelfBytes: a block that fits no request in time is given back
// before a new one is mapped past it. StorageRequest_ReleaseIdleBuffers gives every idle block
// back when a sync has ended.
class BlockShelf {
 public:
  struct Block {
    uint8_t* block = nullptr;
    int32_t size = 0;
  };

  // A block of at least bytes and less than a third more (a small copy does not take a piece's
  // block, nor one piece the block of a delta's two old pieces); *clear tells whether it comes
  // straight from the system, zero.
  Block Take(int32_t bytes, bool* clear) {
    std::vector<Block> surplus;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto best = idle_.end();
      for (auto found = idle_.begin(); found != idle_.end(); ++found) {
        if (found->size < bytes || found->size - found->size / 4 > bytes) continue;
        if (best == idle_.end() || found->size < best->size) best = found;
      }
      if (best != idle_.end()) {
        Block block = *best;
        *best = idle_.back();
        idle_.pop_back();
        *clear = false;
        return block;
      }
      while (!idle_.empty() && mapped_ + bytes > kBudgetBytes) {
        surplus.push_back(idle_.back());
        mapped_ -= idle_.back().size;
        idle_.pop_back();
      }
      mapped_ += bytes;
    }
    for (const Block& block : surplus) Memory_PageFree(block.block, block.size);
    *clear = true;
    auto* block = static_cast<uint8_t*>(Memory_PageAllocWhole(bytes));
    if (block == nullptr) {
      std::lock_guard<std::mutex> hold(lock_);
      mapped_ -= bytes;
      return {};
    }
    return {block, bytes};
  }

  void Put(Block block) {
    if (block.block == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (mapped_ <= kBudgetBytes) {
        idle_.push_back(block);
        return;
      }
      mapped_ -= block.size;
    }
    Memory_PageFree(block.block, block.size);
  }

  // A block whose request goes for good is given back at once rather than left idle.
  void Drop(Block block) {
    if (block.block == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      mapped_ -= block.size;
    }
    Memory_PageFree(block.block, block.size);
  }

  void ReleaseIdle() {
    std::vector<Block> blocks;
    {
      std::lock_guard<std::mutex> hold(lock_);
      blocks.swap(idle_);
      for (const Block& block : blocks) mapped_ -= block.size;
    }
    for (const Block& block : blocks) Memory_PageFree(block.block, block.size);
  }

 private:
  static constexpr int64_t kBudgetBytes = kStorageRequestShelfBytes;
  std::mutex lock_;
  std::vector<Block> idle_;
  int64_t mapped_ = 0;  // in use and idle
};

// Never destroyed: a request released by a late thread at exit may still give its block back.
BlockShelf& Shelf() {
  static BlockShelf* shelf = new BlockShelf();
  return *shelf;
}

// A request's buffer: a page block from the shelf, counted by the memory layer while mapped, and
// put back on the shelf the moment the request lets go of it (an old piece once decoded).
struct PageBuffer {
  uint8_t* block = nullptr;
  int32_t size = 0;

  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { Shelf().Drop({block, size}); }

  // *clear: whether the block is known to be zero.
  bool Allocate(int32_t bytes, bool* clear) {
    Reset();
    BlockShelf::Block taken = Shelf().Take(bytes, clear);
    if (taken.block == nullptr) return false;
    block = taken.block;
    size = taken.size;
    return true;
  }
  void Reset() {
    Shelf().Put({block, size});
    block = nullptr;
    size = 0;
  }
};

// A piece, its members and the running offsets must all stay addressable by the 32-bit offsets of
// the interface, with room for the slack and two pages of alignment.
constexpr int64_t kMaxRequestLength = std::numeric_limits<int32_t>::max() - kStorageRequestSlack - 2 * 65536;

struct StorageRequestStruct {
  ClassHeader header;
  ClassPrint print;
  std::deque<RequestMember> members;
  void* decoder = nullptr;
  void* metafile = nullptr;
  void* storage = nullptr;
  void* deltaRequest = nullptr;
  double startTime = 0;
  int32_t errorCount = 0;
  int32_t state = 0;
  int32_t flags = kStorageFlagPad;
  std::atomic<int32_t> bufferRefCount{0};
  int32_t contentLength = 0;
  int32_t length = 0;
  int32_t capacity = 0;
  int32_t indexStart = -1;
  z_stream inflateStream{};
  bool inflateReady = false;
  PageBuffer raw;
  uint8_t* buffer = nullptr;
  // The whole of raw is zero and nothing has been handed a way to write it since: the allocation
  // that follows a reset need not clear the same megabytes again.
  std::atomic<bool> bufferClear{false};
  // The input of a transform that writes its output over the buffer (a delta, compressed
  // contents), held only while the transform runs. Page blocks too: such a copy can be most of a
  // megabyte, and one taken from the allocator of the IO worker that ran the transform would stay
  // with that thread once let go.
  PageBuffer side;
  bool complete = false;
  bool allowVCDiff = true;
  StorageRequestReleaseHook releaseHook = nullptr;
  void* releaseContext = nullptr;
  // Checking while reading: the pieces hashed as their members' bytes arrive, none of them kept.
  struct DigestRead {
    bool active = false;
    bool open = false;  // a piece's hash has begun and not yet ended
    bool hashPadding = true;
    void* pieceList = nullptr;
    void* hash = nullptr;
    int32_t failedIndex = -1;
    int32_t piecesChecked = 0;
  } digestRead;

  ~StorageRequestStruct() {
    if (inflateReady) inflateEnd(&inflateStream);
    if (digestRead.hash != nullptr) Hash_Release(&digestRead.hash);
  }
};

StorageRequestStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageRequestStruct>(handle, kStorageRequestTag, __FILE__, __LINE__);
}

RequestMember* MemberOf(StorageRequestStruct* self, void* member) {
  Debug_CheckPointer(member);
  auto* found = static_cast<RequestMember*>(member);
  Debug_Assert(found->position >= 0 && found->position < static_cast<int32_t>(self->members.size()) &&
                   &self->members[found->position] == found,
               "Member not in request");
  return found;
}

RequestMember* NextOf(StorageRequestStruct* self, const RequestMember* member) {
  size_t next = static_cast<size_t>(member->position) + 1;
  return next < self->members.size() ? &self->members[next] : nullptr;
}

RequestMember* PreviousOf(StorageRequestStruct* self, const RequestMember* member) {
  return member->position > 0 ? &self->members[member->position - 1] : nullptr;
}

void LeaveDigestRead(StorageRequestStruct* self) {
  self->digestRead.active = false;
  self->digestRead.open = false;
}

void FireReleaseHook(StorageRequestStruct* self) {
  StorageRequestReleaseHook hook = self->releaseHook;
  if (hook == nullptr) return;
  self->releaseHook = nullptr;
  hook(self->releaseContext);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageRequest, Self, print, "StorageRequest");
CLASS_REFCOUNT_DEFINE(StorageRequest, void*, Self);

bool StorageRequest_GetVerbose(void* request) { return StorageRequest_IsVerboseLevel(request, 1); }

bool StorageRequest_VerboseLog(void* request, const char* format, ...) {
  StorageRequestStruct* self = Self(request);
  if (!StorageRequest_GetVerbose(request)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageRequest_Delete(void** request) {
  Debug_CheckPointer(request);
  StorageRequestStruct* self = Self(*request);
  Debug_Assert(self->bufferRefCount.load() == 0, "Reference to buffer not released before being deleted [%d]",
               self->bufferRefCount.load());
  FireReleaseHook(self);
  if (self->deltaRequest != nullptr) StorageRequest_Release(&self->deltaRequest);
  if (self->decoder != nullptr) VCDiffDecoder_Release(&self->decoder);
  Class_Destroy(self);
  *request = nullptr;
  return true;
}

bool StorageRequest_Create(void** request) {
  Debug_CheckPointer(request);
  auto* self = Class_Create(StorageRequestStruct, kStorageRequestTag, StorageRequest_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageRequest", __FILE__, __LINE__);
  VCDiffDecoder_Create(&self->decoder);
  int compressError = inflateInit2(&self->inflateStream, 47);
  Debug_AssertText(compressError == Z_OK, "CompressError == Z_OK", "StorageRequest failed initialize zlib stream (%d)",
                   compressError);
  self->inflateReady = true;
  StorageRequest_Reset(self);
  *request = self;
  return true;
}

bool StorageRequest_Reset(void* request) {
  StorageRequestStruct* self = Self(request);
  Debug_AssertText(self->bufferRefCount.load() == 0, "StorageRequest->BufferRefCount == 0",
                   "Reference to buffer not released before being reset [%d]", self->bufferRefCount.load());
  self->members.clear();
  FireReleaseHook(self);
  if (self->deltaRequest != nullptr) StorageRequest_Reset(self->deltaRequest);
  self->complete = false;
  self->allowVCDiff = true;
  self->startTime = Time_GetCurrent();
  self->storage = nullptr;
  self->state = 0;
  self->flags = kStorageFlagPad;
  self->contentLength = 0;
  self->length = 0;
  self->indexStart = -1;
  LeaveDigestRead(self);
  self->side.Reset();
  // The buffer stays mapped and is cleared in place: no page of it faults in again for the next
  // piece, and no byte of the last piece outlives the reset.
  if (self->raw.block != nullptr && !self->bufferClear.load(std::memory_order_relaxed))
    std::memset(self->raw.block, 0, static_cast<size_t>(self->raw.size));
  self->bufferClear.store(self->raw.block != nullptr, std::memory_order_relaxed);
  return true;
}

// ---- Building ----

namespace {

struct PieceBuilder {
  StorageRequestStruct* self;
  int32_t index;
  int64_t bufferOffset;
  int64_t unpadOffset;
  std::vector<RequestMember> built;

  bool Append(void* file, int64_t offset, int64_t fileOffset, int64_t length, int64_t padding) {
    if (length < 0 || padding < 0 || length > kMaxRequestLength || padding > kMaxRequestLength) return false;
    RequestMember member;
    member.fileMember = file;
    member.offset = offset;
    member.fileOffset = fileOffset;
    member.index = index;
    member.bufferOffset = static_cast<int32_t>(bufferOffset);
    member.unpadBufferOffset = static_cast<int32_t>(unpadOffset);
    member.length = static_cast<int32_t>(length);
    member.padding = static_cast<int32_t>(padding);
    built.push_back(member);
    bufferOffset += length + padding;
    unpadOffset += length;
    return bufferOffset <= kMaxRequestLength;
  }
};

struct FileSpan {
  void* member = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
  int64_t padding = 0;
};

bool ReadSpan(void* list, void* member, int64_t offset, FileSpan* span) {
  span->member = member;
  span->offset = offset;
  span->size = 0;
  span->padding = 0;
  FileList_MemberGetSize(list, member, &span->size);
  FileList_MemberGetPadding(list, member, &span->padding);
  return span->size >= 0 && span->padding >= 0 && span->padding <= std::numeric_limits<int32_t>::max();
}

// The next file after span, which starts where span's data and padding end.
bool NextSpan(void* list, const FileSpan& span, FileSpan* next) {
  void* member = nullptr;
  if (!FileList_MemberGetNext(list, span.member, &member) || member == nullptr) return false;
  return ReadSpan(list, member, span.offset + span.size + span.padding, next);
}

// Padding ranges: every file's data is cut around the ranges inside the piece.
bool AddWithRanges(StorageRequestStruct* self, PieceBuilder* builder, void* padding, int64_t start, int64_t end,
                   int32_t pieceLength, int32_t pieceTotal) {
  void* list = MetaFile_GetFileListHandle(self->metafile);
  void* fileIndex = MetaFile_GetFileListIndexHandle(self->metafile);
  void* paddingIndex = MetaFile_GetPaddingIndexHandle(self->metafile);
  void* file = nullptr;
  int64_t fileStart = 0;
  if (!FileList_IndexFindByOffset(fileIndex, start, &file, &fileStart)) return true;

  struct Part {
    int64_t offset;
    int64_t size;
  };
  std::vector<Part> ranges;
  {
    void* intersect = nullptr;
    PaddingIntersect_Create(&intersect);
    PaddingIntersect_Build(intersect, padding, paddingIndex, start, end);
    void* part = nullptr;
    for (bool more = PaddingIntersect_MemberGetFirst(intersect, &part); more && part != nullptr;
         more = PaddingIntersect_MemberGetNext(intersect, part, &part)) {
      int64_t offset = 0;
      int32_t size = 0;
      PaddingIntersect_MemberGetOffset(intersect, part, &offset);
      PaddingIntersect_MemberGetSize(intersect, part, &size);
      ranges.push_back({offset, size});
    }
    PaddingIntersect_Release(&intersect);
  }

  FileSpan span;
  if (!ReadSpan(list, file, fileStart, &span)) return false;
  int64_t fileOffset = start - span.offset;
  if (start > span.offset) {
    void* intersect = nullptr;
    PaddingIntersect_Create(&intersect);
    PaddingIntersect_Build(intersect, padding, paddingIndex, span.offset, start - 1);
    int64_t before = 0;
    PaddingIntersect_GetTotalSize(intersect, &before);
    PaddingIntersect_Release(&intersect);
    fileOffset -= before;
  }
  for (;;) {
    if (span.offset > end && !(span.size == 0 && span.offset / pieceLength >= pieceTotal)) break;
    if (span.size > 0) {
      int64_t lo = std::max(span.offset, start);
      int64_t hi = std::min(span.offset + span.size + span.padding - 1, end);
      if (lo <= hi) {
        for (const Part& range : ranges) {
          int64_t a = std::max(range.offset, lo);
          int64_t b = std::min(range.offset + range.size - 1, hi);
          if (b < a) continue;
          if (!builder->Append(span.member, lo, fileOffset, a - lo, b - a + 1)) return false;
          fileOffset += a - lo;
          lo = b + 1;
        }
        if (lo <= hi && !builder->Append(span.member, lo, fileOffset, hi - lo + 1, 0)) return false;
      }
    } else {
      int64_t k = pieceLength > 0 ? span.offset / pieceLength : 0;
      if (k == builder->index || (k >= pieceTotal && builder->index == pieceTotal - 1)) {
        if (!builder->Append(span.member, span.offset, 0, 0, span.padding)) return false;
      }
    }
    FileSpan next;
    if (!NextSpan(list, span, &next)) break;
    span = next;
    fileOffset = 0;
  }
  return true;
}

// Each file's own padding: the piece is cut from the stream of data and padding runs exactly as
// the range form cuts it, so padding that crosses into the next piece is split across both and
// the next file's member always starts at that file's own stream offset.
bool AddWithOwnPadding(StorageRequestStruct* self, PieceBuilder* builder, int64_t start, int64_t end,
                       int32_t pieceTotal) {
  void* list = MetaFile_GetFileListHandle(self->metafile);
  void* fileIndex = MetaFile_GetFileListIndexHandle(self->metafile);
  void* file = nullptr;
  int64_t fileStart = 0;
  if (!FileList_IndexFindByOffset(fileIndex, start, &file, &fileStart)) {
    StorageRequest_Log(self, "No file holds the start of piece %d", builder->index);
    return false;
  }
  FileSpan span;
  if (!ReadSpan(list, file, fileStart, &span)) return false;
  int64_t covered = 0;
  bool lastPiece = builder->index == pieceTotal - 1;
  for (;;) {
    int64_t spanEnd = span.offset + span.size + span.padding;  // one past
    if (span.offset > end + 1 || (span.offset == end + 1 && !(spanEnd == span.offset && lastPiece))) break;
    int64_t lo = std::max(span.offset, start);
    int64_t hi = std::min(spanEnd - 1, end);
    if (spanEnd == span.offset) {
      if (!builder->Append(span.member, span.offset, 0, 0, 0)) return false;
    } else if (lo <= hi) {
      int64_t dataEnd = span.offset + span.size;  // one past the data
      int64_t length = std::max<int64_t>(0, std::min(dataEnd, hi + 1) - lo);
      int64_t padding = hi + 1 - lo - length;
      int64_t fileOffset = std::min(lo - span.offset, span.size);
      if (!builder->Append(span.member, lo, fileOffset, length, padding)) return false;
      covered += length + padding;
    }
    FileSpan next;
    if (!NextSpan(list, span, &next)) break;
    span = next;
  }
  if (covered != end - start + 1) {
    StorageRequest_Log(self, "Files and padding cover %lld of %lld bytes of piece %d", static_cast<long long>(covered),
                       static_cast<long long>(end - start + 1), builder->index);
    return false;
  }
  return true;
}

}  // namespace

bool StorageRequest_IndexAdd(void* request, int32_t index) {
  StorageRequestStruct* self = Self(request);
  for (const RequestMember& member : self->members)
    if (member.index == index) return true;
  Debug_Assert(index >= 0, "Invalid piece index [%d]", index);
  Debug_AssertText(self->bufferRefCount.load() == 0, "StorageRequest->BufferRefCount == 0",
                   "Reference to buffer not released before adding a piece [%d]", self->bufferRefCount.load());
  Debug_CheckPointer(self->metafile);
  void* pieceList = MetaFile_GetPieceListHandle(self->metafile);
  int32_t pieceLength = 0;
  int32_t pieceTotal = 0;
  PieceList_GetPieceLength(pieceList, &pieceLength);
  PieceList_GetPieceTotal(pieceList, &pieceTotal);
  if (pieceLength <= 0 || static_cast<int64_t>(self->length) + pieceLength > kMaxRequestLength) {
    StorageRequest_Log(self, "Piece %d of %d bytes does not fit the request (%d)", index, pieceLength, self->length);
    return false;
  }
  PieceBuilder builder{self, index, 0, 0, {}};
  if (!self->members.empty()) {
    const RequestMember& last = self->members.back();
    builder.bufferOffset = static_cast<int64_t>(last.bufferOffset) + last.length + last.padding;
    builder.unpadOffset = static_cast<int64_t>(last.unpadBufferOffset) + last.length;
  }
  int64_t start = static_cast<int64_t>(index) * pieceLength;
  int64_t end = start + pieceLength - 1;
  void* padding = nullptr;
  bool built = MetaFile_GetPaddingHandle(self->metafile, &padding)
                   ? AddWithRanges(self, &builder, padding, start, end, pieceLength, pieceTotal)
                   : AddWithOwnPadding(self, &builder, start, end, pieceTotal);
  // A piece the file list does not reach has nothing to read or write: verifying it would pass
  // on no bytes at all.
  if (!built || builder.built.empty()) {
    StorageRequest_Log(self, "Unable to build piece %d", index);
    return false;
  }
  for (RequestMember& member : builder.built) {
    member.position = static_cast<int32_t>(self->members.size());
    self->members.push_back(member);
  }
  self->length += pieceLength;
  self->indexStart = std::min(self->indexStart, index);
  return true;
}

namespace {

// The request's block goes back to the shelf; the request holds no buffer until it takes one.
void GiveBufferBack(StorageRequestStruct* self) {
  self->raw.Reset();
  self->buffer = nullptr;
  self->capacity = 0;
  self->bufferClear.store(false, std::memory_order_relaxed);
}

// A buffer for the request's length, its own kept when large enough, else a block from the shelf.
// Cleared unless the caller is about to write all of it and clear what it leaves itself.
bool TakeBuffer(StorageRequestStruct* self, bool clear) {
  int64_t needed = static_cast<int64_t>(self->length) + kStorageRequestSlack;
  if (needed > std::numeric_limits<int32_t>::max()) return false;
  if (self->raw.block != nullptr && self->raw.size >= needed) {
    // Cleared in place rather than by giving the pages back: the next piece fills them again at
    // once, and a page fault per page costs more than the clear.
    if (clear && !self->bufferClear.load(std::memory_order_relaxed))
      std::memset(self->buffer, 0, static_cast<size_t>(needed));
    self->bufferClear.store(false, std::memory_order_relaxed);
    // The pieces may have changed since the block was taken (a reset, then more or fewer of them):
    // the request holds what they need now.
    self->capacity = static_cast<int32_t>(needed);
    return true;
  }
  Debug_Assert(self->bufferRefCount.load() == 0, "Reference to buffer not released before reallocation [%d]",
               self->bufferRefCount.load());
  self->buffer = nullptr;
  self->capacity = 0;
  bool zero = false;
  if (!self->raw.Allocate(static_cast<int32_t>(needed), &zero)) return false;
  // A block from the shelf holds its last request's bytes.
  if (clear && !zero) std::memset(self->raw.block, 0, static_cast<size_t>(needed));
  self->bufferClear.store(false, std::memory_order_relaxed);
  self->buffer = self->raw.block;
  self->capacity = static_cast<int32_t>(needed);
  return true;
}

}  // namespace

bool StorageRequest_Alloc(void* request) { return TakeBuffer(Self(request), true); }

bool StorageRequest_Free(void* request) {
  StorageRequestStruct* self = Self(request);
  Debug_Assert(self->bufferRefCount.load() == 0, "Reference to buffer not released before being freed [%d]",
               self->bufferRefCount.load());
  GiveBufferBack(self);
  self->side.Reset();
  self->contentLength = 0;
  FireReleaseHook(self);
  return true;
}

bool StorageRequest_ReleaseIdleBuffers() {
  Shelf().ReleaseIdle();
  return true;
}

bool StorageRequest_SetMetaFileHandle(void* request, void* metafile) {
  StorageRequestStruct* self = Self(request);
  self->metafile = metafile;
  return true;
}
void* StorageRequest_GetMetaFileHandle(void* request) { return Self(request)->metafile; }

bool StorageRequest_SetDeltaRequestHandle(void* request, void* deltaRequest) {
  StorageRequestStruct* self = Self(request);
  if (deltaRequest == self->deltaRequest) return true;
  if (deltaRequest != nullptr) StorageRequest_AddRef(deltaRequest);
  if (self->deltaRequest != nullptr) StorageRequest_Release(&self->deltaRequest);
  self->deltaRequest = deltaRequest;
  return true;
}
void* StorageRequest_GetDeltaRequestHandle(void* request) { return Self(request)->deltaRequest; }

bool StorageRequest_SetReleaseHook(void* request, StorageRequestReleaseHook hook, void* context) {
  StorageRequestStruct* self = Self(request);
  self->releaseHook = hook;
  self->releaseContext = context;
  return true;
}

bool StorageRequest_SetStorageHandle(void* request, void* storage) {
  Self(request)->storage = storage;
  return true;
}
void* StorageRequest_GetStorageHandle(void* request) { return Self(request)->storage; }

// ---- Buffer access ----

bool StorageRequest_GetPointerAt(void* request, int32_t offset, uint8_t** pointer) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(pointer);
  *pointer = nullptr;
  if (self->buffer == nullptr || offset < 0 || offset > self->capacity) return false;
  self->bufferRefCount.fetch_add(1);
  self->bufferClear.store(false, std::memory_order_relaxed);
  *pointer = self->buffer + offset;
  return true;
}

bool StorageRequest_ReleasePointer(void* request, uint8_t** pointer) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(pointer);
  if (*pointer == nullptr) return false;
  *pointer = nullptr;
  int32_t before = self->bufferRefCount.fetch_sub(1);
  Debug_Assert(before > 0, "Buffer pointer released more often than taken");
  return true;
}

int32_t StorageRequest_AllocSize(void* request) { return Self(request)->capacity; }
int32_t StorageRequest_GetLength(void* request) { return Self(request)->length; }
int32_t StorageRequest_GetContentLength(void* request) { return Self(request)->contentLength; }

bool StorageRequest_SetContentLength(void* request, int32_t length) {
  StorageRequestStruct* self = Self(request);
  if (length < 0 || length > self->capacity) return false;
  self->contentLength = length;
  return true;
}

bool StorageRequest_AddContentLength(void* request, int32_t amount) {
  StorageRequestStruct* self = Self(request);
  int64_t sum = static_cast<int64_t>(self->contentLength) + amount;
  if (sum < 0 || sum > self->capacity) return false;
  self->contentLength = static_cast<int32_t>(sum);
  return true;
}

// ---- Members ----

bool StorageRequest_MemberGetFirst(void* request, void** member) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(member);
  *member = self->members.empty() ? nullptr : &self->members.front();
  return *member != nullptr;
}

bool StorageRequest_MemberGetNext(void* request, void* member, void** next) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(next);
  *next = NextOf(self, MemberOf(self, member));
  return *next != nullptr;
}

void* StorageRequest_MemberGetFileListMemberHandle(void* request, void* member) {
  return MemberOf(Self(request), member)->fileMember;
}
int64_t StorageRequest_MemberGetOffset(void* request, void* member) { return MemberOf(Self(request), member)->offset; }
int64_t StorageRequest_MemberGetFileOffset(void* request, void* member) {
  return MemberOf(Self(request), member)->fileOffset;
}
int32_t StorageRequest_MemberGetIndex(void* request, void* member) { return MemberOf(Self(request), member)->index; }
int32_t StorageRequest_MemberGetUnpadBufferOffset(void* request, void* member) {
  return MemberOf(Self(request), member)->unpadBufferOffset;
}
int32_t StorageRequest_MemberGetBufferOffset(void* request, void* member) {
  return MemberOf(Self(request), member)->bufferOffset;
}
int32_t StorageRequest_MemberGetLength(void* request, void* member) { return MemberOf(Self(request), member)->length; }
int32_t StorageRequest_MemberGetPadding(void* request, void* member) {
  return MemberOf(Self(request), member)->padding;
}
bool StorageRequest_MemberGetSkip(void* request, void* member) { return MemberOf(Self(request), member)->skip; }
bool StorageRequest_MemberSetSkip(void* request, void* member, bool skip) {
  MemberOf(Self(request), member)->skip = skip;
  return true;
}

bool StorageRequest_MemberIsIndexFirst(void* request, void* member) {
  StorageRequestStruct* self = Self(request);
  RequestMember* found = MemberOf(self, member);
  RequestMember* previous = PreviousOf(self, found);
  return previous == nullptr || previous->index != found->index;
}

bool StorageRequest_MemberIsIndexLast(void* request, void* member) {
  StorageRequestStruct* self = Self(request);
  RequestMember* found = MemberOf(self, member);
  RequestMember* next = NextOf(self, found);
  return next == nullptr || next->index != found->index;
}

bool StorageRequest_MemberIsFileLast(void* request, void* member) {
  StorageRequestStruct* self = Self(request);
  RequestMember* found = MemberOf(self, member);
  RequestMember* next = NextOf(self, found);
  return next == nullptr || next->fileMember != found->fileMember;
}

namespace {

bool MemberName(StorageRequestStruct* self, const RequestMember* member, std::string* name) {
  if (self->metafile == nullptr || member->fileMember == nullptr) return false;
  void* list = MetaFile_GetFileListHandle(self->metafile);
  char text[4096];
  if (!FileList_MemberGetName(list, member->fileMember, text, sizeof(text))) return false;
  name->assign(text);
  return true;
}

}  // namespace

bool StorageRequest_MemberCompare(void* requestA, void* memberA, void* requestB, void* memberB) {
  StorageRequestStruct* selfA = Self(requestA);
  StorageRequestStruct* selfB = Self(requestB);
  RequestMember* a = MemberOf(selfA, memberA);
  RequestMember* b = MemberOf(selfB, memberB);
  if (a->fileOffset != b->fileOffset || a->length != b->length) return false;
  std::string nameA;
  std::string nameB;
  return MemberName(selfA, a, &nameA) && MemberName(selfB, b, &nameB) && nameA == nameB;
}

bool StorageRequest_Compare(void* requestA, void* requestB) {
  StorageRequestStruct* selfA = Self(requestA);
  StorageRequestStruct* selfB = Self(requestB);
  if (selfA->members.empty() || selfB->members.empty() || selfA->members.size() != selfB->members.size()) return false;
  for (size_t k = 0; k < selfA->members.size(); ++k)
    if (!StorageRequest_MemberCompare(selfA, &selfA->members[k], selfB, &selfB->members[k])) return false;
  return true;
}

// ---- State ----

int32_t StorageRequest_GetIndexStart(void* request) { return Self(request)->indexStart; }
bool StorageRequest_SetIndexStart(void* request, int32_t index) {
  Self(request)->indexStart = index;
  return true;
}
int32_t StorageRequest_GetState(void* request) { return Self(request)->state; }
bool StorageRequest_SetState(void* request, int32_t state) {
  Self(request)->state = state;
  return true;
}
bool StorageRequest_GetComplete(void* request) { return Self(request)->complete; }
bool StorageRequest_SetComplete(void* request, bool complete) {
  Self(request)->complete = complete;
  return true;
}
bool StorageRequest_GetAllowVCDiff(void* request) { return Self(request)->allowVCDiff; }
bool StorageRequest_SetAllowVCDiff(void* request, bool allow) {
  Self(request)->allowVCDiff = allow;
  return true;
}
int32_t StorageRequest_GetErrorCount(void* request) { return Self(request)->errorCount; }
bool StorageRequest_SetErrorCount(void* request, int32_t count) {
  Self(request)->errorCount = count;
  return true;
}
int32_t StorageRequest_IncrementErrorCount(void* request) { return ++Self(request)->errorCount; }
double StorageRequest_GetStartTime(void* request) { return Self(request)->startTime; }
int32_t StorageRequest_GetFlags(void* request) { return Self(request)->flags; }
bool StorageRequest_HasFlag(void* request, int32_t flag) { return (Self(request)->flags & flag) != 0; }
bool StorageRequest_SetFlags(void* request, int32_t flags) {
  Self(request)->flags = flags;
  return true;
}

// ---- Piece header ----

bool StorageRequest_HeaderRemove(void* request) {
  StorageRequestStruct* self = Self(request);
  const uint8_t* bytes = self->buffer;
  int32_t available = self->contentLength;
  if (bytes == nullptr || available < kPieceHeaderLength ||
      std::memcmp(bytes, kPieceSignatureVersion1, sizeof(kPieceSignatureVersion1)) != 0)
    return false;
  int32_t flags = (bytes[4] << 8) | bytes[5];
  int32_t headerLength = (flags & kStorageFlagVCDiff) ? kPieceHeaderDeltaLength : kPieceHeaderLength;
  // A header cut short is no header: the piece then fails its digest rather than being read past its end.
  if (available < headerLength) return false;
  self->flags = flags;
  if (flags & kStorageFlagVCDiff) {
    uint32_t sourceIndex = (static_cast<uint32_t>(bytes[6]) << 24) | (bytes[7] << 16) | (bytes[8] << 8) | bytes[9];
    VCDiffDecoder_SetSourceWindowPieceIndex(self->decoder, static_cast<int32_t>(sourceIndex));
    VCDiffDecoder_SetSourceWindowPieceCount(self->decoder, bytes[10]);
  }
  std::memmove(self->buffer, self->buffer + headerLength, static_cast<size_t>(available - headerLength));
  self->contentLength = available - headerLength;
  return true;
}

// ---- AES piece container ----

namespace {

std::mutex keyCacheLock;
// (SHA-256 of the password, salt, iterations, key length) → key. The password itself is not kept.
std::map<std::tuple<std::string, std::string, int32_t, int32_t>, std::vector<uint8_t>> keyCache;
std::atomic<int64_t> keyDerivations{0};
constexpr size_t kKeyCacheLimit = 64;

bool DeriveKey(const char* password, int32_t passwordLength, const uint8_t* salt, int32_t saltLength,
               int32_t iterations, uint8_t* key, int32_t keyLength) {
  uint8_t passwordDigest[32];
  Hash_QuickDigest(&SHA256_INTERFACE, password, passwordLength, passwordDigest, sizeof(passwordDigest));
  auto cacheKey = std::make_tuple(std::string(reinterpret_cast<char*>(passwordDigest), sizeof(passwordDigest)),
                                  std::string(reinterpret_cast<const char*>(salt), static_cast<size_t>(saltLength)),
                                  iterations, keyLength);
  {
    std::lock_guard<std::mutex> hold(keyCacheLock);
    auto found = keyCache.find(cacheKey);
    if (found != keyCache.end()) {
      std::memcpy(key, found->second.data(), static_cast<size_t>(keyLength));
      return true;
    }
  }
  if (!HMACSHA1_DeriveKey(password, passwordLength, salt, saltLength, iterations, key, static_cast<uint16_t>(keyLength)))
    return false;
  keyDerivations.fetch_add(1);
  std::lock_guard<std::mutex> hold(keyCacheLock);
  if (keyCache.size() >= kKeyCacheLimit) keyCache.clear();
  keyCache.emplace(std::move(cacheKey), std::vector<uint8_t>(key, key + keyLength));
  return true;
}

// Reads the container's fields in order, each checked to lie inside the contents.
struct ContainerReader {
  const uint8_t* bytes;
  int64_t length;
  int64_t position = 0;

  bool Take(int64_t count, const uint8_t** out) {
    if (count < 0 || count > length - position) return false;
    *out = bytes + position;
    position += count;
    return true;
  }
  bool Number(int32_t size, uint32_t* value) {
    const uint8_t* field = nullptr;
    if (!Take(size, &field)) return false;
    *value = 0;
    for (int32_t k = 0; k < size; ++k) *value = (*value << 8) | field[k];
    return true;
  }
  bool HashName(const HashInterfaceStruct** hashInterface) {
    uint32_t nameLength = 0;
    const uint8_t* name = nullptr;
    if (!Number(1, &nameLength) || !Take(nameLength, &name)) return false;
    std::string text(reinterpret_cast<const char*>(name), nameLength);
    return Hash_InterfaceFromName(text.c_str(), hashInterface) && *hashInterface != nullptr &&
           (*hashInterface)->DigestSize > 0;
  }
};

struct Container {
  uint32_t iterations = 0;
  const uint8_t* salt = nullptr;
  uint32_t saltLength = 0;
  const uint8_t* iv = nullptr;
  uint32_t ivLength = 0;
  const uint8_t* check = nullptr;
  uint32_t checkLength = 0;
  const HashInterfaceStruct* checkHash = nullptr;
  const uint8_t* checkDigest = nullptr;
  uint32_t padCount = 0;
  int64_t cipherOffset = 0;
  uint32_t cipherLength = 0;
  const HashInterfaceStruct* containerHash = nullptr;
  const uint8_t* containerDigest = nullptr;
};

bool ParseContainer(const uint8_t* bytes, int32_t length, Container* out) {
  ContainerReader reader{bytes, length};
  uint32_t count = 0;
  const uint8_t* unused = nullptr;
  if (!reader.Number(2, &out->iterations) || !reader.Number(2, &out->saltLength) ||
      !reader.Take(out->saltLength, &out->salt) || !reader.Number(2, &out->ivLength) ||
      !reader.Take(out->ivLength, &out->iv) || !reader.Number(2, &out->checkLength) ||
      out->checkLength > static_cast<uint32_t>(kAESPieceCheckMaxLength) || out->checkLength % AES_BLOCKSIZE != 0 ||
      !reader.Take(out->checkLength, &out->check) || !reader.HashName(&out->checkHash) ||
      !reader.Take(out->checkHash->DigestSize, &out->checkDigest) || !reader.Number(1, &out->padCount) ||
      !reader.Number(4, &out->cipherLength) || out->padCount > out->cipherLength)
    return false;
  out->cipherOffset = reader.position;
  if (!reader.Take(out->cipherLength, &unused) || !reader.HashName(&out->containerHash) ||
      !reader.Take(out->containerHash->DigestSize, &out->containerDigest))
    return false;
  (void)count;
  // A key needs at least one iteration, and CBC takes a 16-byte IV and whole blocks; anything
  // else would leave the bytes undecrypted yet reported as opened.
  return out->iterations > 0 && out->ivLength >= static_cast<uint32_t>(AES_BLOCKSIZE) &&
         out->cipherLength % AES_BLOCKSIZE == 0;
}

bool DigestMatches(const HashInterfaceStruct* hashInterface, const uint8_t* bytes, int64_t length,
                   const uint8_t* expected) {
  uint8_t digest[HASH_MAXSIZE];
  if (length > std::numeric_limits<int32_t>::max() ||
      !Hash_QuickDigest(hashInterface, bytes, static_cast<int32_t>(length), digest, sizeof(digest)))
    return false;
  return std::memcmp(digest, expected, static_cast<size_t>(hashInterface->DigestSize)) == 0;
}

}  // namespace

int64_t StorageRequest_GetKeyDerivationCount() { return keyDerivations.load(); }

bool StorageRequest_ClearKeyCache() {
  std::lock_guard<std::mutex> hold(keyCacheLock);
  keyCache.clear();
  return true;
}

int32_t StorageRequest_AESDecrypt(void* request, int32_t bits, const char* password, int32_t passwordLength) {
  StorageRequestStruct* self = Self(request);
  if (!(self->flags & kStorageFlagAES256)) return kStorageRequestAESOk;
  Debug_AssertText(bits % AES_BLOCKSIZE == 0, "Bits %% AES_BLOCKSIZE == 0", "Bits must be a multiple of AES_BLOCKSIZE");
  if (bits <= 0 || bits > 256 || password == nullptr || passwordLength < 0) return kStorageRequestAESMalformed;
  Container container;
  if (self->buffer == nullptr || !ParseContainer(self->buffer, self->contentLength, &container)) {
    StorageRequest_Log(self, "Malformed piece container (%d bytes)", self->contentLength);
    return kStorageRequestAESMalformed;
  }
  uint8_t key[32];
  int32_t keyLength = bits / 8;
  if (!DeriveKey(password, passwordLength, container.salt, static_cast<int32_t>(container.saltLength),
                 static_cast<int32_t>(container.iterations), key, keyLength))
    return kStorageRequestAESMalformed;
  if (!DigestMatches(container.containerHash, self->buffer, container.cipherOffset + container.cipherLength,
                     container.containerDigest)) {
    StorageRequest_Log(self, "Piece container digest mismatch");
    return kStorageRequestAESDigestMismatch;
  }
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  struct ReleaseCipher {
    CryptSymmetric* cipher;
    ~ReleaseCipher() { CryptSymmetric_Release(cipher); }
  } releaseOnReturn{&cipher};
  if (!CryptSymmetric_Reset(cipher, &AES_INTERFACE) || !CryptSymmetric_SetMode(cipher, kAesModeCbc) ||
      !CryptSymmetric_SetDecryptKey(cipher, key, keyLength, container.iv, static_cast<int32_t>(container.ivLength)))
    return kStorageRequestAESMalformed;
  uint8_t scratch[kAESPieceCheckMaxLength];
  std::memcpy(scratch, container.check, container.checkLength);
  if (container.checkLength > 0 &&
      !CryptSymmetric_Decrypt(cipher, nullptr, 0, scratch, static_cast<int32_t>(container.checkLength)))
    return kStorageRequestAESMalformed;
  if (!DigestMatches(container.checkHash, scratch, container.checkLength, container.checkDigest)) {
    StorageRequest_Log(self, "Piece password check failed");
    return kStorageRequestAESWrongPassword;
  }
  uint8_t* cipherText = self->buffer + container.cipherOffset;
  if (container.cipherLength > 0 &&
      !CryptSymmetric_Decrypt(cipher, nullptr, 0, cipherText, static_cast<int32_t>(container.cipherLength)))
    return kStorageRequestAESMalformed;
  int32_t plainLength = static_cast<int32_t>(container.cipherLength - container.padCount);
  std::memmove(self->buffer, cipherText, static_cast<size_t>(plainLength));
  self->contentLength = plainLength;
  self->flags &= ~kStorageFlagAES256;
  return kStorageRequestAESOk;
}

bool StorageRequest_AESEncrypt(void* request, int32_t, const char*) {
  return StorageRequest_HasFlag(request, kStorageFlagAES256);
}

// ---- gzip and zlib ----

namespace {

// The contents as the input of a transform that writes its output over the buffer; the transform
// lets the copy go once it has run.
bool CopyToSide(StorageRequestStruct* self) {
  if (self->contentLength <= 0) return true;
  bool clear = false;
  if (!self->side.Allocate(self->contentLength, &clear)) return false;
  std::memcpy(self->side.block, self->buffer, static_cast<size_t>(self->contentLength));
  return true;
}

}  // namespace

int32_t StorageRequest_GZipInflate(void* request) {
  StorageRequestStruct* self = Self(request);
  if (!(self->flags & kStorageFlagGZip)) return Z_OK;
  int status = inflateReset(&self->inflateStream);
  if (status != Z_OK) return status;
  if (self->buffer == nullptr) return Z_BUF_ERROR;
  if (!CopyToSide(self)) return Z_MEM_ERROR;
  z_stream& stream = self->inflateStream;
  stream.next_in = self->side.block;
  stream.avail_in = static_cast<uInt>(self->contentLength);
  stream.next_out = self->buffer;
  stream.avail_out = static_cast<uInt>(self->capacity);
  status = inflate(&stream, Z_FINISH);
  self->side.Reset();
  if (status != Z_STREAM_END) return status == Z_OK ? Z_BUF_ERROR : status;
  // Pieces never grow past the length they were added with; more output is not this piece.
  if (stream.total_out > static_cast<uLong>(self->length)) {
    StorageRequest_Log(self, "Inflated %lu bytes, more than the request's %d", stream.total_out, self->length);
    return Z_BUF_ERROR;
  }
  self->contentLength = static_cast<int32_t>(stream.total_out);
  self->flags &= ~kStorageFlagGZip;
  return Z_OK;
}

bool StorageRequest_GZipDeflate(void* request) { return StorageRequest_HasFlag(request, kStorageFlagGZip); }

// ---- VCDIFF ----

bool StorageRequest_VCDiffLoad(void* request, int32_t* sourceIndex, int32_t* sourceCount) {
  StorageRequestStruct* self = Self(request);
  if (!(self->flags & kStorageFlagVCDiff)) return true;
  if (self->buffer == nullptr) return false;
  // The decode writes over the buffer, so the delta moves to a copy of its own size here; the
  // piece's block goes back to the shelf while the old pieces are read, and the decode takes one
  // again. A request waiting its turn for old pieces then holds a delta, not a piece.
  if (!CopyToSide(self)) return false;
  VCDiffDecoder_SetDeltaBuffer(self->decoder, self->side.block, self->contentLength);
  if (!VCDiffDecoder_Init(self->decoder)) {
    self->side.Reset();
    return false;
  }
  if (self->bufferRefCount.load() == 0) GiveBufferBack(self);
  int32_t index = 0;
  int32_t count = 0;
  VCDiffDecoder_GetSourceWindowPieceIndex(self->decoder, &index);
  VCDiffDecoder_GetSourceWindowPieceCount(self->decoder, &count);
  if (sourceIndex != nullptr) *sourceIndex = index;
  if (sourceCount != nullptr) *sourceCount = count;
  StorageRequest_VerboseLog(self, "VCDiff DestIndex(%d) SourceIndex(%d) Count(%d)", self->indexStart, index, count);
  return true;
}

bool StorageRequest_VCDiffInflate(void* request) {
  StorageRequestStruct* self = Self(request);
  if (!(self->flags & kStorageFlagVCDiff)) return true;
  // The delta is in the side copy once loaded; a request decoded without a load copies it now.
  if (self->side.block == nullptr && (self->buffer == nullptr || !CopyToSide(self))) return false;
  // A buffer taken again for the decode is not cleared first: the decode writes it from the start
  // and what lies past its output is cleared after.
  bool taken = self->buffer == nullptr;
  if (taken && !TakeBuffer(self, false)) {
    self->side.Reset();
    return false;
  }
  if (self->deltaRequest != nullptr) {
    StorageRequestStruct* source = Self(self->deltaRequest);
    VCDiffDecoder_SetSourceBuffer(self->decoder, source->buffer, source->buffer ? source->contentLength : 0);
  } else {
    VCDiffDecoder_SetSourceBuffer(self->decoder, nullptr, 0);
  }
  VCDiffDecoder_SetDeltaBuffer(self->decoder, self->side.block, self->contentLength);
  int32_t position = 0;
  bool decoded = VCDiffDecoder_Init(self->decoder) &&
                 VCDiffDecoder_Decode(self->decoder, self->buffer, self->length, &position);
  self->side.Reset();
  if (taken) {
    int32_t written = decoded ? std::clamp(position, 0, self->capacity) : 0;
    std::memset(self->buffer + written, 0, static_cast<size_t>(self->capacity - written));
  }
  if (!decoded) return false;
  self->contentLength = position;
  self->flags &= ~kStorageFlagVCDiff;
  return true;
}

// ---- Padding ----

bool StorageRequest_PadInflate(void* request) {
  StorageRequestStruct* self = Self(request);
  if (self->flags & kStorageFlagPad) return true;
  if (self->buffer != nullptr) {
    int64_t content = 0;
    for (auto member = self->members.rbegin(); member != self->members.rend(); ++member) {
      std::memmove(self->buffer + member->bufferOffset, self->buffer + member->unpadBufferOffset,
                   static_cast<size_t>(member->length));
      std::memset(self->buffer + member->bufferOffset + member->length, 0, static_cast<size_t>(member->padding));
      content += static_cast<int64_t>(member->length) + member->padding;
    }
    self->contentLength = static_cast<int32_t>(content);
  }
  self->flags |= kStorageFlagPad;
  return true;
}

bool StorageRequest_PadDeflate(void* request) {
  StorageRequestStruct* self = Self(request);
  if (!(self->flags & kStorageFlagPad)) return true;
  if (self->buffer != nullptr) {
    int64_t content = 0;
    int64_t padding = 0;
    for (const RequestMember& member : self->members) {
      std::memmove(self->buffer + member.unpadBufferOffset, self->buffer + member.bufferOffset,
                   static_cast<size_t>(member.length));
      content += member.length;
      padding += member.padding;
    }
    std::memset(self->buffer + content, 0, static_cast<size_t>(padding));
    self->contentLength = static_cast<int32_t>(content);
  }
  self->flags &= ~kStorageFlagPad;
  return true;
}

// ---- Verification ----

bool StorageRequest_DigestReadBegin(void* request, void* pieceList, bool hashPadding) {
  StorageRequestStruct* self = Self(request);
  const HashInterfaceStruct* hashInterface = nullptr;
  if (self->members.empty() || pieceList == nullptr || !PieceList_GetAlgorithm(pieceList, &hashInterface) ||
      hashInterface == nullptr)
    return false;
  StorageRequestStruct::DigestRead& read = self->digestRead;
  if (read.hash == nullptr) Hash_Create(&read.hash);
  if (!Hash_SetInterface(read.hash, hashInterface)) return false;
  read.active = true;
  read.open = false;
  read.hashPadding = hashPadding;
  read.pieceList = pieceList;
  read.failedIndex = -1;
  read.piecesChecked = 0;
  return true;
}

bool StorageRequest_DigestReadCancel(void* request) {
  LeaveDigestRead(Self(request));
  return true;
}

bool StorageRequest_IsDigestRead(void* request) { return Self(request)->digestRead.active; }

bool StorageRequest_DigestReadAdd(void* request, const uint8_t* bytes, int32_t length) {
  StorageRequestStruct::DigestRead& read = Self(request)->digestRead;
  if (!read.active || length < 0) return false;
  if (!read.open) {
    Hash_Reset(read.hash);
    read.open = true;
  }
  return length == 0 || Hash_Process(read.hash, bytes, length, nullptr);
}

bool StorageRequest_DigestReadMemberEnd(void* request, void* member) {
  StorageRequestStruct* self = Self(request);
  StorageRequestStruct::DigestRead& read = self->digestRead;
  RequestMember* found = MemberOf(self, member);
  if (!read.active || !StorageRequest_DigestReadAdd(request, nullptr, 0)) return false;
  if (read.hashPadding) {
    static const uint8_t kZeros[4096] = {};
    for (int32_t left = found->padding; left > 0; left -= static_cast<int32_t>(sizeof kZeros))
      Hash_Process(read.hash, kZeros, std::min(left, static_cast<int32_t>(sizeof kZeros)), nullptr);
  }
  if (!StorageRequest_MemberIsIndexLast(self, found)) return true;
  read.open = false;
  int32_t pieceTotal = 0;
  PieceList_GetPieceTotal(read.pieceList, &pieceTotal);
  uint8_t expected[kPieceListMaxDigestSize];
  uint8_t digest[HASH_MAXSIZE];
  bool matched = found->index < pieceTotal &&
                 PieceList_GetDigestByIndex(read.pieceList, found->index, expected, sizeof(expected)) &&
                 Hash_GetDigest(read.hash, digest, sizeof(digest)) &&
                 std::memcmp(digest, expected, static_cast<size_t>(Hash_GetDigestSize(read.hash))) == 0;
  if (!matched && read.failedIndex < 0) read.failedIndex = found->index;
  ++read.piecesChecked;
  return matched;
}

bool StorageRequest_DigestReadEnd(void* request, int32_t* failedIndex) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(failedIndex);
  StorageRequestStruct::DigestRead& read = self->digestRead;
  bool active = read.active;
  read.active = false;
  *failedIndex = read.failedIndex;
  if (!active || read.failedIndex >= 0) return false;
  // Every piece of the request was hashed to its last member.
  int32_t pieces = 0;
  for (const RequestMember& member : self->members)
    if (StorageRequest_MemberIsIndexLast(self, const_cast<RequestMember*>(&member))) ++pieces;
  if (read.open || read.piecesChecked != pieces) {
    StorageRequest_Log(self, "Not enough bytes to calculate digest (%d)", self->indexStart);
    *failedIndex = self->indexStart;
    return false;
  }
  return true;
}

bool StorageRequest_Verify(void* request, void* pieceList, int32_t* failedIndex) {
  StorageRequestStruct* self = Self(request);
  Debug_CheckPointer(failedIndex);
  *failedIndex = -1;
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!PieceList_GetAlgorithm(pieceList, &hashInterface) || hashInterface == nullptr) return false;
  int32_t pieceTotal = 0;
  PieceList_GetPieceTotal(pieceList, &pieceTotal);
  if (self->members.empty()) return false;
  bool padded = (self->flags & kStorageFlagPad) != 0;
  struct PieceSpan {
    int32_t index;
    int64_t start;
    int64_t length;
    uint8_t expected[kPieceListMaxDigestSize];
    bool matches = false;
  };
  std::vector<PieceSpan> pieces;
  int64_t start = 0;
  int64_t sum = 0;
  for (const RequestMember& member : self->members) {
    if (StorageRequest_MemberIsIndexFirst(self, const_cast<RequestMember*>(&member))) {
      start = padded ? member.bufferOffset : member.unpadBufferOffset;
      sum = 0;
    }
    sum += member.length + (padded ? member.padding : 0);
    if (!StorageRequest_MemberIsIndexLast(self, const_cast<RequestMember*>(&member))) continue;
    pieces.push_back({member.index, start, sum, {}});
  }
  // Whatever stops the walk before a piece is hashed stops it at that piece, as it would have in
  // a walk that hashed each piece before looking at the next.
  size_t hashable = 0;
  bool shortContents = false;
  for (; hashable < pieces.size(); hashable++) {
    PieceSpan& piece = pieces[hashable];
    if (self->buffer == nullptr || self->contentLength < piece.start + piece.length) {
      shortContents = true;
      break;
    }
    if (piece.index >= pieceTotal ||
        !PieceList_GetDigestByIndex(pieceList, piece.index, piece.expected, sizeof(piece.expected)))
      break;
  }
  auto check = [self, hashInterface](PieceSpan* piece) {
    piece->matches = DigestMatches(hashInterface, self->buffer + piece->start, piece->length, piece->expected);
  };
  // The pieces of a request holding several (the old pieces a delta is decoded against) are hashed
  // side by side on the IO worker, this thread taking the first.
  std::vector<std::shared_ptr<IOWorkerJob>> others;
  if (hashable > 1 && IOWorker_IsRunning()) {
    for (size_t position = 1; position < hashable; position++)
      others.push_back(IOWorkerJob::Post(self, [check, piece = &pieces[position]] { check(piece); }));
  } else {
    for (size_t position = 1; position < hashable; position++) check(&pieces[position]);
  }
  if (hashable > 0) check(&pieces[0]);
  for (const std::shared_ptr<IOWorkerJob>& job : others) job->Join();
  for (size_t position = 0; position < pieces.size(); position++) {
    if (position >= hashable || !pieces[position].matches) {
      if (position == hashable && shortContents)
        StorageRequest_Log(self, "Not enough bytes to calculate digest (%d)", pieces[position].index);
      *failedIndex = pieces[position].index;
      return false;
    }
  }
  return true;
}
