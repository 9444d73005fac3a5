// The offset cache: an LRU list of runs of old content with a hash index by stream offset, so a
// lookup costs the same with ten entries or a hundred thousand; the bytes live in a block arena.
#include "base/offsetcache.h"

#include <cstdarg>
#include <cstring>
#include <list>
#include <unordered_map>

#include "core/blockpool.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

// A cached run. The offset in the stream is its key, and bytes points to length bytes in an arena
// block that Evict frees.
struct CacheEntry {
  int64_t offset;
  int32_t length;
  void* bytes;
};

// Front: least recently used; back: most recently used.
using EntryList = std::list<CacheEntry>;

struct OffsetCacheStruct {
  ClassHeader header;
  ClassPrint print;
  // The list order is the recency order. Get and Put splice an entry to the back, and eviction
  // takes it from the front.
  EntryList entries;
  // Maps each cached offset to its list node, so there is at most one entry per offset. Splice
  // keeps list iterators valid, so moving an entry never touches the index.
  std::unordered_map<int64_t, EntryList::iterator> index;
  CriticalSection lock = nullptr;
  void* arena = nullptr;
  // Bytes held by live entries, raised in Put and lowered in Evict.
  int32_t used = 0;
  // The limit in bytes, which also switches the cache on and off. It is written under the lock
  // with atomic stores, so Get and Put can read it without the lock and return early while it is
  // 0.
  int32_t size = 0;
  int32_t hits = 0;
  int32_t misses = 0;
  int64_t readBytes = 0;
};

OffsetCacheStruct* Self(void* handle) {
  return Class_CheckTagAs<OffsetCacheStruct>(handle, kOffsetCacheTag, __FILE__, __LINE__);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(OffsetCache, Self, print, "OffsetCache");
CLASS_REFCOUNT_DEFINE(OffsetCache, void*, Self);

bool OffsetCache_GetVerbose(void* cache) { return OffsetCache_IsVerboseLevel(cache, 1); }

bool OffsetCache_VerboseLog(void* cache, const char* format, ...) {
  OffsetCacheStruct* self = Self(cache);
  if (!OffsetCache_GetVerbose(cache)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

namespace {

// Called with the lock held.
void Evict(OffsetCacheStruct* self, EntryList::iterator entry) {
  OffsetCache_VerboseLog(self, "Evict (%I64d) (%d)", entry->offset, entry->length);
  // The block is freed and the index entry erased before the list node is erased, because these
  // steps still read that node's fields.
  BlockPool_Free(self->arena, entry->length, &entry->bytes);
  self->used -= entry->length;
  self->index.erase(entry->offset);
  self->entries.erase(entry);
}

// Evicts from the front, least recently used first, until the list is empty, which leaves used at
// 0.
void EvictAll(OffsetCacheStruct* self) {
  while (!self->entries.empty()) Evict(self, self->entries.begin());
}

}  // namespace

bool OffsetCache_Delete(void** cache) {
  Debug_CheckPointer(cache);
  OffsetCacheStruct* self = Self(*cache);
  {
    core::ScopedCriticalSection hold(self->lock);
    // Entries are freed into the arena while it still exists. The arena and then the lock are
    // deleted afterwards.
    EvictAll(self);
  }
  BlockPool_Delete(&self->arena);
  CriticalSection_Delete(&self->lock);
  Class_Destroy(self);
  *cache = nullptr;
  return true;
}

bool OffsetCache_Create(void** cache) {
  Debug_CheckPointer(cache);
  auto* self = Class_Create(OffsetCacheStruct, kOffsetCacheTag, OffsetCache_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "OffsetCache", __FILE__, __LINE__);
  CriticalSection_Create(&self->lock);
  BlockPool_Create(&self->arena);
  *cache = self;
  return true;
}

bool OffsetCache_SetSize(void* cache, int32_t bytes) {
  OffsetCacheStruct* self = Self(cache);
  core::ScopedCriticalSection hold(self->lock);
  EvictAll(self);
  // Turning the cache off first makes concurrent Get and Put calls return at their unlocked check
  // while the arena is resized.
  __atomic_store_n(&self->size, 0, __ATOMIC_RELAXED);
  // On failure the arena is shrunk to 0 and size stays 0, so the cache is off. For example,
  // SetSize(-1) returns false and nothing is stored after it.
  if (bytes < 0 || !BlockPool_SetMemorySize(self->arena, bytes)) {
    BlockPool_SetMemorySize(self->arena, 0);
    OffsetCache_Log(self, "Unable to size cache (%d)", bytes);
    return false;
  }
  __atomic_store_n(&self->size, bytes, __ATOMIC_RELAXED);
  return true;
}

int32_t OffsetCache_GetSize(void* cache) {
  OffsetCacheStruct* self = Self(cache);
  core::ScopedCriticalSection hold(self->lock);
  return self->size;
}

bool OffsetCache_Get(void* cache, int64_t offset, void* buffer, int32_t capacity, int32_t* length) {
  OffsetCacheStruct* self = Self(cache);
  Debug_CheckPointer(length);
  *length = 0;
  // The unlocked read only skips the lock while the cache is off; the decision is made under it.
  if (__atomic_load_n(&self->size, __ATOMIC_RELAXED) == 0) return false;
  core::ScopedCriticalSection hold(self->lock);
  // Checked again under the lock, since SetSize may have turned the cache off after the unlocked
  // read.
  if (self->size == 0) return false;
  auto found = self->index.find(offset);
  if (found == self->index.end()) {
    self->misses++;
    return false;
  }
  EntryList::iterator entry = found->second;
  // Example: a 4096-byte entry asked for with capacity 1024 returns false with *length 4096 and
  // counts a miss. The entry keeps its place in the recency order.
  if (entry->length > capacity) {
    *length = entry->length;
    self->misses++;
    return false;
  }
  Debug_CheckPointer(buffer);
  std::memcpy(buffer, entry->bytes, static_cast<size_t>(entry->length));
  // Moves the node to the back, making it the most recently used. The index keeps pointing at the
  // same node.
  self->entries.splice(self->entries.end(), self->entries, entry);
  self->hits++;
  self->readBytes += entry->length;
  *length = entry->length;
  return true;
}

bool OffsetCache_Put(void* cache, int64_t offset, const void* bytes, int32_t length) {
  OffsetCacheStruct* self = Self(cache);
  if (__atomic_load_n(&self->size, __ATOMIC_RELAXED) == 0) return false;
  core::ScopedCriticalSection hold(self->lock);
  if (self->size == 0) return false;
  auto found = self->index.find(offset);
  // A duplicate offset is neither compared nor replaced. Its old bytes and length stay, whatever
  // length is passed now.
  if (found != self->index.end()) {
    self->entries.splice(self->entries.end(), self->entries, found->second);
    return true;
  }
  Debug_AssertText(length > 0, "Length > 0", "OffsetCache length must be greater than 0");
  Debug_CheckPointer(bytes);
  // A run longer than the whole arena can never fit: evicting everything for it would only empty
  // the cache.
  void* block = nullptr;
  if (length <= self->size) {
    // Each failed allocation evicts the least recently used entry and retries, until one succeeds
    // or nothing is left. With entries of 400 and 300 bytes in a 1000-byte arena, a 500-byte run
    // first evicts whichever of them is least recently used, then tries again.
    while (!BlockPool_Alloc(self->arena, length, &block) && !self->entries.empty())
      Evict(self, self->entries.begin());
  }
  // Reached when length exceeds size, or when even an emptied arena refused the block. The run is
  // dropped and true is still returned.
  if (block == nullptr) {
    OffsetCache_Log(self, "Unable to clear enough cache space (%d)", length);
    return true;
  }
  std::memcpy(block, bytes, static_cast<size_t>(length));
  self->used += length;
  self->entries.push_back(CacheEntry{offset, length, block});
  // The index records the new back node, which is now the most recently used entry.
  self->index.emplace(offset, std::prev(self->entries.end()));
  OffsetCache_VerboseLog(self, "Alloc (%I64d) (%d)", offset, length);
  return true;
}

bool OffsetCache_AllocEvictAll(void* cache) {
  OffsetCacheStruct* self = Self(cache);
  core::ScopedCriticalSection hold(self->lock);
  EvictAll(self);
  return true;
}

bool OffsetCache_Reset(void* cache) {
  OffsetCacheStruct* self = Self(cache);
  core::ScopedCriticalSection hold(self->lock);
  EvictAll(self);
  self->used = 0;
  self->hits = 0;
  self->misses = 0;
  self->readBytes = 0;
  return true;
}

bool OffsetCache_GetCounters(void* cache, OffsetCacheCounters* counters) {
  OffsetCacheStruct* self = Self(cache);
  Debug_CheckPointer(counters);
  core::ScopedCriticalSection hold(self->lock);
  counters->size = self->size;
  counters->hits = self->hits;
  counters->misses = self->misses;
  counters->used = self->used;
  // count is the only value not kept in a field. It is the list length at the moment of the
  // snapshot.
  counters->count = static_cast<int32_t>(self->entries.size());
  counters->readBytes = self->readBytes;
  return true;
}

bool OffsetCache_Dump(void* cache, void* dictionary) {
  OffsetCacheCounters counters{};
  // One locked snapshot makes the five values agree. count is read but not written to the
  // dictionary.
  OffsetCache_GetCounters(cache, &counters);
  Dictionary_SetInt32ByKey(dictionary, "size", counters.size);
  Dictionary_SetInt32ByKey(dictionary, "hits", counters.hits);
  Dictionary_SetInt32ByKey(dictionary, "misses", counters.misses);
  Dictionary_SetInt32ByKey(dictionary, "used", counters.used);
  Dictionary_SetInt64ByKey(dictionary, "readBytes", counters.readBytes);
  return true;
}

bool OffsetCache_GetOffsets(void* cache, int64_t* offsets, int32_t capacity, int32_t* count) {
  OffsetCacheStruct* self = Self(cache);
  Debug_CheckPointer(count);
  core::ScopedCriticalSection hold(self->lock);
  int32_t written = 0;
  // Walks from the front, so offsets come out least recently used first. With capacity 0 nothing
  // is written, but *count still gives the number of entries.
  for (const CacheEntry& entry : self->entries) {
    if (written >= capacity) break;
    offsets[written++] = entry.offset;
  }
  *count = static_cast<int32_t>(self->entries.size());
  return true;
}
