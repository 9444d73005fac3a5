// Padding ranges of the content stream: filled in document order while the metafile streams in,
// indexed once (ranges must then ascend without overlapping, so that their ends ascend too and a
// lookup is a binary search), and cut against byte ranges for pieces and file heads.
#include "base/padding.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "base/metafile-internal.h"
#include "core/core.h"
#include "core/str.h"

namespace {

// One padding range as read from the document. position is its place in ranges, set when it is
// flushed, and it is how RangeOf and MemberGetNext find the range's neighbours.
struct PaddingRange {
  int64_t offset = 0;
  int64_t size = 0;  // as declared; the index refuses what does not fit 32 bits
  int32_t position = 0;
};

struct PaddingStruct {
  ClassHeader header;
  // Flushed ranges in document order. A deque keeps element addresses stable while ranges are
  // pushed at the back, so handles given to callers and the index's range pointers hold until
  // Padding_Reset, or until a resume pops the last range.
  std::deque<PaddingRange> ranges;
  // The range whose values are still arriving. It is pushed to ranges only when another element
  // starts or the list is flushed.
  std::optional<PaddingRange> filling;
  // Element index of filling, or -1 when nothing is filling. A value with a different index starts
  // a new range.
  int64_t fillingIndex = -1;
};

struct PaddingIndexStruct {
  ClassHeader header;
  // One entry per range, with its end computed once. After Padding_IndexMake succeeds, the entries
  // ascend by offset and by end.
  std::vector<PaddingIndexEntry> entries;
};

// The bytes of one range that fall inside an intersected span. position is its place in parts and
// is used by MemberGetNext.
struct PaddingPart {
  int64_t offset;
  int32_t size;
  int32_t position;
};

struct PaddingIntersectStruct {
  ClassHeader header;
  std::vector<PaddingPart> parts;
};

PaddingStruct* Self(void* handle) { return Class_CheckTagAs<PaddingStruct>(handle, kPaddingTag, __FILE__, __LINE__); }
PaddingIndexStruct* IndexSelf(void* handle) {
  return Class_CheckTagAs<PaddingIndexStruct>(handle, kPaddingIndexTag, __FILE__, __LINE__);
}
PaddingIntersectStruct* IntersectSelf(void* handle) {
  return Class_CheckTagAs<PaddingIntersectStruct>(handle, kPaddingIntersectTag, __FILE__, __LINE__);
}

template <typename T, T* (*SelfFunction)(void*)>
bool DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  T* self = SelfFunction(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A range handle passes only when its position names a slot holding that very address. A pointer
// from another list, or to a popped range, fails the assertion.
PaddingRange* RangeOf(PaddingStruct* self, void* range) {
  Debug_CheckPointer(range);
  auto* member = static_cast<PaddingRange*>(range);
  Debug_Assert(member->position >= 0 && member->position < static_cast<int32_t>(self->ranges.size()) &&
                   &self->ranges[member->position] == member,
               "Range not in list");
  return member;
}

// The first entry that holds x or lies after it. Entries ascend by offset and by end, so "offset
// equals x, or x before the end" is false for a prefix of them and true for the rest.
const PaddingIndexEntry* FindEntry(const PaddingIndexStruct* index, int64_t x) {
  // Example with entries [100,110) and [200,250): x 205 gives the second entry, x 150 also gives
  // the second because it lies after, and x 300 gives null. The equality test lets a zero-length
  // range at x match, since x < end is false for it.
  auto found = std::partition_point(index->entries.begin(), index->entries.end(),
                                    [x](const PaddingIndexEntry& entry) { return !(entry.offset == x || x < entry.end); });
  return found == index->entries.end() ? nullptr : &*found;
}

void FlushRange(PaddingStruct* self) {
  if (self->filling) {
    // The position is fixed at flush time, to the index the range is about to occupy.
    self->filling->position = static_cast<int32_t>(self->ranges.size());
    self->ranges.push_back(*self->filling);
    self->filling.reset();
  }
  self->fillingIndex = -1;
}

// The first value of another element: the range filling is flushed and a new one fills.
[[gnu::noinline]] void StartRange(PaddingStruct* self, int64_t elementIndex) {
  FlushRange(self);
  // The new range starts with offset 0 and size 0. Any field its element never sets keeps that
  // value.
  self->filling.emplace();
  self->fillingIndex = elementIndex;
}

}  // namespace

bool Padding_Create(void** list) {
  Debug_CheckPointer(list);
  *list = Class_Create(PaddingStruct, kPaddingTag, (DeleteObject<PaddingStruct, Self>), kClassCreateInstanceId);
  return true;
}
bool Padding_Delete(void** list) { return DeleteObject<PaddingStruct, Self>(list); }
CLASS_REFCOUNT_DEFINE(Padding, void*, Self);

bool Padding_MemberAddByValue(void* list, const char* path, int32_t, const char* value, int32_t length, int32_t*) {
  Debug_CheckPointer(path);
  Self(list);
  return Padding_MemberAddByComponents(list, MetaFileValue_SplitPath(path), value, length);
}

bool Padding_MemberAddByComponents(void* list, const MetaFilePath& split, const char* value, int32_t length) {
  // Per value of a large document: the handle is the caller's own list, checked where it came in.
  auto* self = static_cast<PaddingStruct*>(list);
  Debug_CheckPointer(value);
  // A one-component path names no element and is ignored. A two-component path names an element
  // without a field and only starts its range.
  if (split.count < 2) return true;
  int64_t elementIndex = MetaFileValue_ElementIndex(split, 1);
  // The values of one element arrive together, so a change of element index closes the previous
  // range. Example: values for elements 0, 0 and 1 flush element 0's range when the first value of
  // element 1 arrives.
  if (!self->filling || elementIndex != self->fillingIndex) StartRange(self, elementIndex);
  if (split.count < 3) return true;
  // A negative length is read as empty text. Keys other than offset and size are ignored below.
  size_t textLength = static_cast<size_t>(std::max(length, 0));
  if (split.key[2] == kMetaFileKeyOffset) self->filling->offset = MetaFileValue_ReadInt64(value, textLength);
  else if (split.key[2] == kMetaFileKeySize) self->filling->size = MetaFileValue_ReadInt64(value, textLength);
  return true;
}

bool Padding_MemberFlush(void* list) {
  FlushRange(Self(list));
  return true;
}

int64_t Padding_MemberSuspend(void* list) {
  PaddingStruct* self = Self(list);
  // Returns the filling element's index, or -1 when nothing is filling, and flushes that range so
  // the list reads as complete while suspended.
  int64_t elementIndex = self->filling ? self->fillingIndex : -1;
  Padding_MemberFlush(self);
  return elementIndex;
}

void Padding_MemberResume(void* list, int64_t elementIndex) {
  PaddingStruct* self = Self(list);
  // A -1 from a suspend that had nothing filling leaves the list exactly as it was flushed.
  if (elementIndex < 0) return;
  // Nothing was added since the suspend: the last range is the one that was filling.
  self->filling = self->ranges.back();
  self->ranges.pop_back();
  self->fillingIndex = elementIndex;
}

bool Padding_Reset(void* list) {
  PaddingStruct* self = Self(list);
  self->ranges.clear();
  // After this the index's range pointers no longer point into the list, so the index has to be
  // remade or reset before it is used again.
  self->ranges.shrink_to_fit();
  self->filling.reset();
  self->fillingIndex = -1;
  return true;
}

bool Padding_GetCount(void* list, int32_t* count) {
  PaddingStruct* self = Self(list);
  Debug_CheckPointer(count);
  *count = static_cast<int32_t>(self->ranges.size());
  return true;
}

bool Padding_MemberGetFirst(void* list, void** range) {
  PaddingStruct* self = Self(list);
  Debug_CheckPointer(range);
  *range = self->ranges.empty() ? nullptr : &self->ranges.front();
  return *range != nullptr;
}

bool Padding_MemberGetNext(void* list, void* range, void** next) {
  PaddingStruct* self = Self(list);
  Debug_CheckPointer(next);
  size_t following = static_cast<size_t>(RangeOf(self, range)->position) + 1;
  *next = following < self->ranges.size() ? &self->ranges[following] : nullptr;
  return *next != nullptr;
}

bool Padding_MemberGetOffset(void* list, void* range, int64_t* offset) {
  PaddingStruct* self = Self(list);
  Debug_CheckPointer(offset);
  *offset = RangeOf(self, range)->offset;
  return true;
}

bool Padding_MemberGetSize(void* list, void* range, int32_t* size) {
  PaddingStruct* self = Self(list);
  Debug_CheckPointer(size);
  *size = static_cast<int32_t>(RangeOf(self, range)->size);
  return true;
}

bool Padding_IndexCreate(void** index) {
  Debug_CheckPointer(index);
  *index = Class_Create(PaddingIndexStruct, kPaddingIndexTag, (DeleteObject<PaddingIndexStruct, IndexSelf>),
                        kClassCreateInstanceId);
  return true;
}
bool Padding_IndexDelete(void** index) { return DeleteObject<PaddingIndexStruct, IndexSelf>(index); }

bool Padding_IndexReset(void* index) {
  PaddingIndexStruct* self = IndexSelf(index);
  self->entries.clear();
  self->entries.shrink_to_fit();
  return true;
}

bool Padding_IndexMake(void* index, void* list) {
  PaddingIndexStruct* self = IndexSelf(index);
  PaddingStruct* padding = Self(list);
  self->entries.clear();
  self->entries.reserve(padding->ranges.size());
  int64_t previousEnd = 0;
  for (PaddingRange& range : padding->ranges) {
    int64_t end = 0;
    // Rejects negative values, sizes above the 32-bit maximum and an end that overflows 64 bits.
    // On any false return, the entries pushed so far stay in the index.
    if (range.offset < 0 || range.size < 0 || range.size > std::numeric_limits<int32_t>::max() ||
        __builtin_add_overflow(range.offset, range.size, &end)) {
      return false;
    }
    // A range that starts before the previous one ends is out of order, or overlaps it; either
    // would count bytes of the stream twice. Equal offsets pass after a range of length 0.
    if (range.offset < previousEnd) return false;
    // Example: ranges (0,10), (10,5) and (12,3) give [0,10) and [10,15) for the first two. The
    // third starts at 12, before 15, so the whole make returns false.
    self->entries.push_back({range.offset, end, &range});
    previousEnd = end;
  }
  return true;
}

// The span views the index's vector and holds only until the next make or reset.
std::span<const PaddingIndexEntry> Padding_IndexGetEntries(void* index) { return IndexSelf(index)->entries; }

bool Padding_IndexFindByOffset(void* index, int64_t offset, void** range) {
  PaddingIndexStruct* self = IndexSelf(index);
  Debug_CheckPointer(range);
  *range = nullptr;
  const PaddingIndexEntry* entry = FindEntry(self, offset);
  if (entry == nullptr) return false;
  *range = entry->range;
  return true;
}

bool PaddingIntersect_Create(void** intersect) {
  Debug_CheckPointer(intersect);
  *intersect = Class_Create(PaddingIntersectStruct, kPaddingIntersectTag,
                            (DeleteObject<PaddingIntersectStruct, IntersectSelf>), kClassCreateInstanceId);
  return true;
}
bool PaddingIntersect_Delete(void** intersect) {
  return DeleteObject<PaddingIntersectStruct, IntersectSelf>(intersect);
}
CLASS_REFCOUNT_DEFINE(PaddingIntersect, void*, IntersectSelf);

bool PaddingIntersect_Build(void* intersect, void* list, void* index, int64_t start, int64_t end) {
  PaddingIntersectStruct* self = IntersectSelf(intersect);
  Self(list);
  PaddingIndexStruct* indexSelf = IndexSelf(index);
  // Starts at the first range that holds start or lies after it. Null means every range ends at or
  // before start, so nothing is added.
  const PaddingIndexEntry* entry = FindEntry(indexSelf, start);
  if (entry == nullptr) return true;
  const PaddingIndexEntry* last = indexSelf->entries.data() + indexSelf->entries.size();
  for (; entry != last && entry->offset <= end; ++entry) {
    int64_t low = std::max(entry->offset, start);
    // end is inclusive here. Example: ranges [100,110) and [120,130) cut against start 105 and end
    // 124 give a part at 105 of size 5 and one at 120 of size 5, 10 bytes in total. A zero-length
    // range gives high below low and is skipped.
    int64_t high = std::min(entry->end - 1, end);
    if (high < low) continue;
    // Parts are appended without clearing, so successive builds accumulate until
    // PaddingIntersect_Reset. position numbers the parts across all those builds.
    self->parts.push_back({low, static_cast<int32_t>(high - low + 1), static_cast<int32_t>(self->parts.size())});
  }
  return true;
}

bool PaddingIntersect_Reset(void* intersect) {
  IntersectSelf(intersect)->parts.clear();
  return true;
}

bool PaddingIntersect_GetTotalSize(void* intersect, int64_t* bytes) {
  PaddingIntersectStruct* self = IntersectSelf(intersect);
  Debug_CheckPointer(bytes);
  *bytes = 0;
  // The 32-bit part sizes are summed in 64 bits, so many parts can add up past the 32-bit range.
  for (const PaddingPart& part : self->parts) *bytes += part.size;
  return true;
}

bool PaddingIntersect_MemberGetFirst(void* intersect, void** part) {
  PaddingIntersectStruct* self = IntersectSelf(intersect);
  Debug_CheckPointer(part);
  *part = self->parts.empty() ? nullptr : &self->parts.front();
  return *part != nullptr;
}

bool PaddingIntersect_MemberGetNext(void* intersect, void* part, void** next) {
  PaddingIntersectStruct* self = IntersectSelf(intersect);
  Debug_CheckPointer(part);
  Debug_CheckPointer(next);
  // The next part is found from this part's position, not by searching the vector.
  size_t following = static_cast<size_t>(static_cast<PaddingPart*>(part)->position) + 1;
  *next = following < self->parts.size() ? &self->parts[following] : nullptr;
  return *next != nullptr;
}

bool PaddingIntersect_MemberGetOffset(void* intersect, void* part, int64_t* offset) {
  IntersectSelf(intersect);
  Debug_CheckPointer(part);
  Debug_CheckPointer(offset);
  *offset = static_cast<PaddingPart*>(part)->offset;
  return true;
}

bool PaddingIntersect_MemberGetSize(void* intersect, void* part, int32_t* size) {
  IntersectSelf(intersect);
  Debug_CheckPointer(part);
  Debug_CheckPointer(size);
  *size = static_cast<PaddingPart*>(part)->size;
  return true;
}
