// The file list of a metafile and its index. Members keep document order; the index gives every
// member its stream offset (the running sum of sizes and paddings, computed in 64 bits and checked)
// and answers by name through a case-blind open-addressing table (built once, read many times, no
// node per name) and by offset through a binary search.
#include "base/filelist.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/metafile-internal.h"
#include "base/padding.h"
#include "core/core.h"
#include "core/linux/ioworker.h"
#include "core/str.h"

namespace {

// 64 bytes: a list of 100,000 files is written once while the document streams in and walked
// again by every build, so its size is most of what both cost. Few members are links: theirs are
// kept aside and found by number.
struct FileListMember {
  std::string_view name;  // in the list's name store
  uint32_t present = 0;
  uint32_t link = 0;      // 1 + its place in the list's links (in the name store too); 0 for none
  int32_t attributes = 0;
  int32_t position = 0;
  double modifiedTime = 0;
  int64_t padding = 0;
  int64_t size = 0;
  int64_t offset = 0;
};
static_assert(sizeof(FileListMember) == 64, "a member fills one cache line");

// Every member's name back to back in large blocks: a list of 100,000 files makes a few dozen
// allocations for its names rather than one per name, and frees them as quickly.
class NameStore {
 public:
  std::string_view Add(const char* text, size_t length) {
    if (length == 0) return std::string_view("", 0);
    if (length > kBlockSize / 4) {
      large_.emplace_back(new char[length]);
      std::memcpy(large_.back().get(), text, length);
      return {large_.back().get(), length};
    }
    if (blocks_.empty() || kBlockSize - used_ < length) {
      blocks_.emplace_back(new char[kBlockSize]);
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text, length);
    used_ += length;
    return {at, length};
  }
  void Clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    large_.clear();
    large_.shrink_to_fit();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t used_ = 0;  // bytes taken of the last block
};

// Members in fixed blocks: their addresses never change while the list grows (members are handed
// out by pointer), and 100,000 files take a hundred allocations instead of a deque's 20,000.
class MemberBlocks {
 public:
  size_t size() const { return size_; }
  FileListMember& operator[](size_t position) {
    return blocks_[position / kBlockMembers][position % kBlockMembers];
  }
  FileListMember& front() { return (*this)[0]; }
  FileListMember& back() { return (*this)[size_ - 1]; }
  FileListMember& emplace_back() {
    if (size_ == blocks_.size() * kBlockMembers) blocks_.emplace_back(new FileListMember[kBlockMembers]);
    // Blocks are never reused (clear frees them), so every slot is still as its block made it.
    return (*this)[size_++];
  }
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }

 private:
  static constexpr size_t kBlockMembers = 1024;
  std::vector<std::unique_ptr<FileListMember[]>> blocks_;
  size_t size_ = 0;
};

struct FileListStruct {
  ClassHeader header;
  // While a member fills, it is already the last one here (filling points to it), but no reader
  // of the list sees it until it is flushed.
  MemberBlocks members;
  FileListMember* filling = nullptr;
  int64_t fillingIndex = -1;
  NameStore names;
  std::vector<std::string_view> links;
};

// The members a reader of the list sees: all but one still filling.
size_t VisibleCount(const FileListStruct* self) { return self->members.size() - (self->filling != nullptr ? 1 : 0); }

// The first value of another element: the member filling is flushed and a new one fills.
[[gnu::noinline]] FileListMember* StartMember(FileListStruct* self, int64_t elementIndex) {
  FileListMember& added = self->members.emplace_back();
  added.position = static_cast<int32_t>(self->members.size() - 1);
  self->filling = &added;
  self->fillingIndex = elementIndex;
  return &added;
}

struct FileListIndexEntry {
  int64_t offset;
  int64_t end;  // one past the member's last byte of data and padding
  FileListMember* member;
};

struct FileListIndexStruct {
  ClassHeader header;
  // Open-addressing table of (name hash, entry number + 1; 0 = empty slot), hashed by name without
  // case; a power of two of at least twice the entries, so probes stay short. The hash in the slot
  // spares a visit to a member whose name cannot match.
  std::vector<std::pair<uint32_t, int32_t>> names;
  std::vector<FileListIndexEntry> entries;
  int64_t totalLength = 0;
  int64_t totalPadding = 0;
};

FileListStruct* Self(void* handle) {
  return Class_CheckTagAs<FileListStruct>(handle, kFileListTag, __FILE__, __LINE__);
}
FileListIndexStruct* IndexSelf(void* handle) {
  return Class_CheckTagAs<FileListIndexStruct>(handle, kFileListIndexTag, __FILE__, __LINE__);
}

FileListMember* MemberOf(FileListStruct* self, void* member) {
  Debug_CheckPointer(member);
  auto* found = static_cast<FileListMember*>(member);
  Debug_Assert(found->position >= 0 && static_cast<size_t>(found->position) < VisibleCount(self) &&
                   &self->members[found->position] == found,
               "Member not in list");
  return found;
}

bool FileList_DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  FileListStruct* self = Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

void ClearIndex(FileListIndexStruct* self) {
  self->names = std::vector<std::pair<uint32_t, int32_t>>();
  self->entries.clear();
  self->entries.shrink_to_fit();
  self->totalLength = 0;
  self->totalPadding = 0;
}

bool FileList_IndexDeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  FileListIndexStruct* self = IndexSelf(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool CopyText(const FileListMember* member, uint32_t field, std::string_view text, char* buffer, int32_t size) {
  if ((member->present & field) == 0) return false;
  if (size > 0) String_CopyLengthSafe(buffer, size, text.data(), static_cast<int32_t>(text.size()));
  return true;
}

// The padding that the ranges give a member of size > 0 starting at start: every range that lies
// inside its data or touches its end, each one absorbed widening that end. False when no range lies
// at or after the start, or the sum leaves 64 bits.
// The search starts at *first, the range found for the previous member: members ascend, and the
// first range holding or following an offset never lies before the one found for a lower offset
// (the ranges' offsets and ends both ascend), so the walk over all members visits each range a
// bounded number of times instead of searching the whole index per member.
bool PaddingFromRanges(std::span<const PaddingIndexEntry> ranges, size_t* first, int64_t start, int64_t size,
                       int64_t* result) {
  size_t at = *first;
  while (at < ranges.size() && !(ranges[at].offset == start || start < ranges[at].end)) ++at;
  *first = at;
  if (at == ranges.size()) return false;
  int64_t total = 0;
  for (; at < ranges.size(); ++at) {
    int64_t rangeOffset = ranges[at].offset;
    int64_t rangeSize = ranges[at].end - rangeOffset;  // the index checked that it fits 32 bits
    int64_t end = 0;
    if (__builtin_add_overflow(start, size, &end) || __builtin_add_overflow(end, total, &end)) return false;
    int64_t rangeLast = rangeOffset + rangeSize - 1;
    if (std::max(start, rangeOffset) <= std::min(end, rangeLast)) {
      total += rangeSize;
    } else if (end < rangeLast) {
      break;
    }
  }
  *result = total;
  return true;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The name eight bytes at a time with ASCII letters folded to lower case, each word mixed in by a
// multiply: names are hashed once per file at every build, and a byte-at-a-time hash spends most
// of the build's time on them. Names equal but for case fold to the same words.
uint64_t LowerCaseWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t sevenBits = word & ~kHighBits;
  uint64_t atLeastA = sevenBits + kOnes * (0x80 - 'A');
  uint64_t aboveZ = sevenBits + kOnes * (0x80 - 'Z' - 1);
  uint64_t upper = atLeastA & ~aboveZ & ~word & kHighBits;  // bytes 'A' to 'Z' only
  return word | (upper >> 2);
}

// rest bytes (from one to two halves' worth) from two loads of a half each that overlap.
template <typename Half>
uint64_t OverlappingWord(const char* start, size_t rest) {
  Half low = 0;
  Half high = 0;
  std::memcpy(&low, start, sizeof(Half));
  std::memcpy(&high, start + rest - sizeof(Half), sizeof(Half));
  return low | (static_cast<uint64_t>(high) << (8 * (rest - sizeof(Half))));
}

// The last rest bytes of text (size bytes; rest below 8) as the low bytes of a word, the rest
// zero, with no load outside the text: from the last eight bytes when there are as many, else
// from loads that overlap.
uint64_t TailWord(const char* text, size_t size, size_t rest) {
  if (size >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, text + size - 8, 8);
    return word >> (8 * (8 - rest));
  }
  const char* start = text + size - rest;
  if (rest >= 4) return OverlappingWord<uint32_t>(start, rest);
  if (rest >= 2) return OverlappingWord<uint16_t>(start, rest);
  return rest == 1 ? static_cast<unsigned char>(start[0]) : 0;
}

// The high bit of every byte of word that equals byte, and of no other (no borrow between bytes).
uint64_t BytesEqual(uint64_t word, unsigned char byte) {
  constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
  uint64_t differ = word ^ (0x0101010101010101ULL * byte);
  return ~(((differ & kLowSeven) + kLowSeven) | differ | kLowSeven);
}

// Whether the dot at name[at] is a whole component "." or the start of one "..".
bool IsDotComponent(const char* name, size_t size, size_t at) {
  if (at != 0 && name[at - 1] != '/') return false;
  size_t next = at + 1;
  if (next == size || name[next] == '/') return true;
  return name[next] == '.' && (next + 1 == size || name[next + 1] == '/');
}

// The bytes of word (name[first] on) whose high bits are in valid: none a backslash or NUL, and no
// dot among them starting a "." or ".." component.
[[gnu::always_inline]] inline bool IsSafeWord(const char* name, size_t size, size_t first, uint64_t word,
                                              uint64_t valid) {
  if (((BytesEqual(word, '\\') | BytesEqual(word, 0)) & valid) != 0) return false;
  for (uint64_t dots = BytesEqual(word, '.') & valid; dots != 0; dots &= dots - 1) {
    if (IsDotComponent(name, size, first + static_cast<size_t>(std::countr_zero(dots) / 8))) return false;
  }
  return true;
}

[[gnu::always_inline]] inline uint32_t NameHash(std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  uint64_t hash = name.size() * kMultiplier;
  size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + at, 8);
    hash = (hash ^ LowerCaseWord(word)) * kMultiplier;
  }
  if (at < name.size()) {
    hash = (hash ^ LowerCaseWord(TailWord(name.data(), name.size(), name.size() - at))) * kMultiplier;
  }
  hash ^= hash >> 32;
  hash *= kMultiplier;
  return static_cast<uint32_t>(hash >> 32);
}

// The slot that holds the name, or the empty slot where it would go (lookups only read); nameOf
// gives the name of an entry by its number.
template <typename NameOf>
std::pair<uint32_t, int32_t>& FindSlot(std::vector<std::pair<uint32_t, int32_t>>& names, std::string_view name,
                                       uint32_t hash, NameOf nameOf) {
  size_t mask = names.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::pair<uint32_t, int32_t>& held = names[slot];
    if (held.second == 0) return held;
    if (held.first == hash && MetaFileValue_Is(nameOf(static_cast<size_t>(held.second - 1)), name)) return held;
  }
}

std::pair<uint32_t, int32_t>& NameSlot(FileListIndexStruct* self, std::string_view name, uint32_t hash) {
  return FindSlot(self->names, name, hash, [self](size_t entry) { return self->entries[entry].member->name; });
}

// The name table, from the members themselves: entry n is member n, so it can be filled while the
// entries are. The table is far larger than the cache and every name lands in a random slot: the
// hashes are taken first, so that the slot of a name a few places ahead is already on its way in.
void FillNames(std::vector<std::pair<uint32_t, int32_t>>& names, FileListStruct* files, size_t count) {
  constexpr size_t kPrefetchAhead = 8;
  std::vector<uint32_t> hashes(count);
  for (size_t entry = 0; entry < count; entry++) hashes[entry] = NameHash(files->members[entry].name);
  size_t mask = names.size() - 1;
  auto nameOf = [files](size_t entry) { return files->members[entry].name; };
  for (size_t entry = 0; entry < count; entry++) {
    if (entry + kPrefetchAhead < count) __builtin_prefetch(&names[hashes[entry + kPrefetchAhead] & mask]);
    std::pair<uint32_t, int32_t>& slot = FindSlot(names, files->members[entry].name, hashes[entry], nameOf);
    slot = {hashes[entry], static_cast<int32_t>(entry + 1)};
  }
}

// From this many files on, the name table is filled on a second worker while the offsets are
// summed; the two take about as long.
constexpr size_t kParallelNamesMinimum = 16384;

// Fails the build: the index is left empty.
bool FailIndex(FileListIndexStruct* self) {
  ClearIndex(self);
  return false;
}

}  // namespace

bool FileList_Create(void** list) {
  Debug_CheckPointer(list);
  *list = Class_Create(FileListStruct, kFileListTag, FileList_DeleteObject, kClassCreateInstanceId);
  return true;
}
bool FileList_Delete(void** list) { return FileList_DeleteObject(list); }
CLASS_REFCOUNT_DEFINE(FileList, void*, Self);

bool FileList_MemberAddByValue(void* list, const char* path, int32_t, const char* value, int32_t length, int32_t*) {
  Debug_CheckPointer(path);
  Self(list);
  return FileList_MemberAddByComponents(list, MetaFileValue_SplitPath(path), value, length);
}

bool FileList_MemberAddByComponents(void* list, const MetaFilePath& split, const char* value, int32_t length) {
  // Per value of a large document: the handle is the caller's own list, checked where it came in.
  auto* self = static_cast<FileListStruct*>(list);
  Debug_CheckPointer(value);
  if (split.count < 2) return true;
  int64_t elementIndex = MetaFileValue_ElementIndex(split, 1);
  FileListMember* member = self->filling;
  if (member == nullptr || elementIndex != self->fillingIndex) member = StartMember(self, elementIndex);
  if (split.count < 3) return true;
  size_t textLength = static_cast<size_t>(std::max(length, 0));
  switch (split.key[2]) {
    case kMetaFileKeyName:
      member->name = self->names.Add(value, textLength);
      member->present |= kFileListFieldName;
      break;
    case kMetaFileKeySize:
      member->size = MetaFileValue_ReadInt64(value, textLength);
      member->present |= kFileListFieldSize;
      break;
    case kMetaFileKeyPad:
      member->padding = MetaFileValue_ReadInt64(value, textLength);
      member->present |= kFileListFieldPadding;
      break;
    case kMetaFileKeyModifiedTime:
      member->modifiedTime = MetaFileValue_ReadFloat64(value, textLength);
      member->present |= kFileListFieldModifiedTime;
      break;
    case kMetaFileKeyAttributes:
      member->attributes = static_cast<int32_t>(MetaFileValue_ReadInt64(value, textLength));
      member->present |= kFileListFieldAttributes;
      break;
    case kMetaFileKeyLink:
      if (member->link == 0) {
        self->links.push_back(self->names.Add(value, textLength));
        member->link = static_cast<uint32_t>(self->links.size());
      } else {
        self->links[member->link - 1] = self->names.Add(value, textLength);
      }
      member->present |= kFileListFieldLink;
      break;
    case kMetaFileKeyOffset:
      member->offset = MetaFileValue_ReadInt64(value, textLength);
      member->present |= kFileListFieldOffset;
      break;
    default:
      break;
  }
  return true;
}

bool FileList_MemberFlush(void* list) {
  FileListStruct* self = Self(list);
  self->filling = nullptr;
  self->fillingIndex = -1;
  return true;
}

int64_t FileList_MemberSuspend(void* list) {
  FileListStruct* self = Self(list);
  int64_t elementIndex = self->filling != nullptr ? self->fillingIndex : -1;
  FileList_MemberFlush(self);
  return elementIndex;
}

void FileList_MemberResume(void* list, int64_t elementIndex) {
  FileListStruct* self = Self(list);
  if (elementIndex < 0) return;
  // Nothing was added since the suspend: the last member is the one that was filling.
  self->filling = &self->members.back();
  self->fillingIndex = elementIndex;
}

bool FileList_Reset(void* list) {
  FileListStruct* self = Self(list);
  self->members.clear();
  self->names.Clear();
  self->links = std::vector<std::string_view>();
  self->filling = nullptr;
  self->fillingIndex = -1;
  return true;
}

bool FileList_GetCount(void* list, int32_t* count) {
  FileListStruct* self = Self(list);
  Debug_CheckPointer(count);
  *count = static_cast<int32_t>(VisibleCount(self));
  return true;
}

bool FileList_MemberGetFirst(void* list, void** member) {
  FileListStruct* self = Self(list);
  Debug_CheckPointer(member);
  *member = VisibleCount(self) == 0 ? nullptr : &self->members.front();
  return *member != nullptr;
}

bool FileList_MemberGetNext(void* list, void* member, void** next) {
  FileListStruct* self = Self(list);
  Debug_CheckPointer(next);
  size_t following = static_cast<size_t>(MemberOf(self, member)->position) + 1;
  *next = following < VisibleCount(self) ? &self->members[following] : nullptr;
  return *next != nullptr;
}

bool FileList_MemberGetName(void* list, void* member, char* buffer, int32_t size) {
  const FileListMember* found = MemberOf(Self(list), member);
  return CopyText(found, kFileListFieldName, found->name, buffer, size);
}

bool FileList_MemberGetLink(void* list, void* member, char* buffer, int32_t size) {
  FileListStruct* self = Self(list);
  const FileListMember* found = MemberOf(self, member);
  std::string_view link = found->link == 0 ? std::string_view() : self->links[found->link - 1];
  return CopyText(found, kFileListFieldLink, link, buffer, size);
}

#define FILELIST_DEFINE_GETTER(Name, Type, field, bit)                  \
  bool FileList_MemberGet##Name(void* list, void* member, Type* out) {  \
    const FileListMember* found = MemberOf(Self(list), member);         \
    Debug_CheckPointer(out);                                            \
    if ((found->present & (bit)) == 0) return false;                    \
    *out = found->field;                                                \
    return true;                                                        \
  }                                                                     \
  static_assert(true, "")

FILELIST_DEFINE_GETTER(Size, int64_t, size, kFileListFieldSize);
FILELIST_DEFINE_GETTER(Padding, int64_t, padding, kFileListFieldPadding);
FILELIST_DEFINE_GETTER(Offset, int64_t, offset, kFileListFieldOffset);
FILELIST_DEFINE_GETTER(ModifiedTime, double, modifiedTime, kFileListFieldModifiedTime);
FILELIST_DEFINE_GETTER(Attributes, int32_t, attributes, kFileListFieldAttributes);

bool FileList_IsSafeName(const char* name, int32_t length) {
  if (name == nullptr || length <= 0 || name[0] == '/') return false;
  // Every name of a large list is checked at each build: sixteen bytes at a time where the
  // processor compares them at once (every x86-64 one does), else eight, a backslash or NUL
  // anywhere fails, and only the dots are looked at more closely, since only a "." or ".." between
  // slashes (or the ends) fails. The last bytes come from a block that overlaps the one before.
  size_t size = static_cast<size_t>(length);
#if defined(__SSE2__)
  if (size >= 16) {
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i nul = _mm_setzero_si128();
    auto isSafeBlock = [&](size_t first, uint32_t valid) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + first));
      __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(bytes, nul));
      if ((static_cast<uint32_t>(_mm_movemask_epi8(bad)) & valid) != 0) return false;
      uint32_t dots = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, dot))) & valid;
      for (; dots != 0; dots &= dots - 1) {
        if (IsDotComponent(name, size, first + static_cast<size_t>(std::countr_zero(dots)))) return false;
      }
      return true;
    };
    size_t at = 0;
    for (; at + 16 <= size; at += 16) {
      if (!isSafeBlock(at, 0xFFFF)) return false;
    }
    size_t rest = size - at;
    return rest == 0 || isSafeBlock(size - 16, (0xFFFFu << (16 - rest)) & 0xFFFF);
  }
#endif
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, name + at, 8);
    if (!IsSafeWord(name, size, at, word, kHighBits)) return false;
  }
  size_t rest = size - at;
  return rest == 0 || IsSafeWord(name, size, at, TailWord(name, size, rest), kHighBits >> (8 * (8 - rest)));
}

bool FileList_IndexCreate(void** index) {
  Debug_CheckPointer(index);
  *index = Class_Create(FileListIndexStruct, kFileListIndexTag, FileList_IndexDeleteObject, kClassCreateInstanceId);
  return true;
}

bool FileList_IndexDelete(void** index) { return FileList_IndexDeleteObject(index); }

bool FileList_IndexReset(void* index) {
  ClearIndex(IndexSelf(index));
  return true;
}

namespace {

// Every member's entry: its offset, the running sum of the sizes and paddings before it, checked
// as it goes; false at the first member the index cannot take.
bool MakeEntries(FileListIndexStruct* self, FileListStruct* files, size_t count, void* padding, void* paddingIndex) {
  std::span<const PaddingIndexEntry> ranges;
  if (padding != nullptr) ranges = Padding_IndexGetEntries(paddingIndex);
  size_t firstRange = 0;
  int64_t offset = 0;
  for (size_t position = 0; position < count; ++position) {
    FileListMember& member = files->members[position];
    if ((member.present & kFileListFieldName) == 0 ||
        !FileList_IsSafeName(member.name.data(), static_cast<int32_t>(member.name.size()))) {
      return false;
    }
    int64_t size = (member.present & kFileListFieldSize) != 0 ? member.size : 0;
    if (size < 0) return false;
    int64_t memberPadding = 0;
    if (padding != nullptr) {
      if (size > 0 && !PaddingFromRanges(ranges, &firstRange, offset, size, &memberPadding)) return false;
    } else if ((member.present & kFileListFieldPadding) != 0) {
      // "pad" is a 32-bit count; a value that does not fit is not a count at all.
      if (member.padding < 0 || member.padding > std::numeric_limits<int32_t>::max()) return false;
      memberPadding = member.padding;
    }
    int64_t end = 0;
    if (__builtin_add_overflow(offset, size, &end) || __builtin_add_overflow(end, memberPadding, &end)) return false;
    member.padding = memberPadding;
    member.offset = offset;
    member.present |= kFileListFieldPadding | kFileListFieldOffset;
    self->totalLength += size;  // never beyond the stream's end, which fits
    self->totalPadding += memberPadding;
    self->entries.push_back({offset, end, &member});
    offset = end;
  }
  return true;
}

}  // namespace

bool FileList_IndexMake(void* index, void* list, void* padding, void* paddingIndex) {
  FileListIndexStruct* self = IndexSelf(index);
  FileListStruct* files = Self(list);
  if (padding != nullptr) Debug_CheckPointer(paddingIndex);
  ClearIndex(self);
  // Twice as many slots as files; a later name equal to an earlier one replaces it.
  size_t count = VisibleCount(files);
  size_t slots = std::bit_ceil(std::max<size_t>(count * 2, kFileListNameBuckets));
  self->entries.reserve(count);
  self->names.assign(slots, {0, 0});
  // The names only read the members' names, which the offsets below leave alone.
  std::shared_ptr<IOWorkerJob> fill;
  if (count >= kParallelNamesMinimum && IOWorker_IsRunning()) {
    fill = IOWorkerJob::Post(self, [self, files, count] { FillNames(self->names, files, count); });
  }
  bool made = MakeEntries(self, files, count, padding, paddingIndex);
  if (fill != nullptr) fill->Join();
  if (!made) return FailIndex(self);
  if (fill == nullptr) FillNames(self->names, files, count);
  return true;
}

bool FileList_IndexFindByName(void* index, const char* name, void** member, int64_t* offset) {
  FileListIndexStruct* self = IndexSelf(index);
  Debug_CheckPointer(name);
  Debug_CheckPointer(member);
  Debug_CheckPointer(offset);
  *member = nullptr;
  *offset = 0;
  if (self->names.empty()) return false;
  int32_t held = NameSlot(self, name, NameHash(name)).second;
  if (held == 0) return false;
  *member = self->entries[static_cast<size_t>(held - 1)].member;
  *offset = self->entries[static_cast<size_t>(held - 1)].offset;
  return true;
}

bool FileList_IndexFindByOffset(void* index, int64_t offset, void** member, int64_t* memberOffset) {
  FileListIndexStruct* self = IndexSelf(index);
  Debug_CheckPointer(member);
  Debug_CheckPointer(memberOffset);
  *member = nullptr;
  *memberOffset = 0;
  if (offset < 0) return false;
  // Entries lie back to back, so "starts at the offset, or ends after it" is false for a prefix of
  // them and true for the rest: the answer is the first entry of that rest.
  auto found = std::partition_point(self->entries.begin(), self->entries.end(), [offset](const FileListIndexEntry& e) {
    return !(e.offset == offset || offset < e.end);
  });
  if (found == self->entries.end()) return false;
  *member = found->member;
  *memberOffset = found->offset;
  return true;
}

bool FileList_IndexGetTotalLength(void* index, int64_t* bytes) {
  FileListIndexStruct* self = IndexSelf(index);
  Debug_CheckPointer(bytes);
  *bytes = self->totalLength;
  return true;
}

bool FileList_IndexGetTotalPadding(void* index, int64_t* bytes) {
  FileListIndexStruct* self = IndexSelf(index);
  Debug_CheckPointer(bytes);
  *bytes = self->totalPadding;
  return true;
}
