// A bounded, least-recently-used store of content bytes keyed by their offset in the content
// stream: old pieces that several deltas are decoded against are read from disk once.
//
// Entries live in a block arena of the cache's size; the cache is off (stores nothing, answers
// every lookup with a miss without counting it) while its size is 0. Every access happens under
// the cache's lock, and a hit is copied into the caller's buffer before the lock is released, so
// no pointer into the arena ever leaves it: other threads may evict and reuse the blocks at once.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kOffsetCacheTag = 0x0FC5E3A1;

// Life cycle: created empty and off (size 0).
bool OffsetCache_Create(void** cache);
bool OffsetCache_Delete(void** cache);
void* OffsetCache_AddRef(void* cache);
int32_t OffsetCache_Release(void** cache);
bool OffsetCache_GetInstanceId(void* cache, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(OffsetCache);
bool OffsetCache_GetVerbose(void* cache);
bool OffsetCache_VerboseLog(void* cache, const char* format, ...);

// Evicts every entry, then sets the limit and sizes the arena to it; 0 turns the cache off. False
// (and the cache off) for a negative size or one the arena cannot hold.
bool OffsetCache_SetSize(void* cache, int32_t bytes);
int32_t OffsetCache_GetSize(void* cache);

// Looks the offset up and, on a hit, copies the entry's bytes into buffer[0, capacity) while the
// lock is held; the entry becomes the most recently used. False on a miss (*length 0). An entry
// longer than capacity is not copied: false with *length set to the entry's length, so a caller
// can tell a mismatched entry from a miss. With the cache off: false at once, nothing counted.
bool OffsetCache_Get(void* cache, int64_t offset, void* buffer, int32_t capacity, int32_t* length);
// Stores a copy of length (> 0) bytes under the offset, evicting least recently used entries until
// they fit. An offset already cached only becomes the most recently used (its bytes stay). A run
// that cannot fit is logged ("Unable to clear enough cache space (%d)") and dropped; the result is
// still true. False only while the cache is off.
bool OffsetCache_Put(void* cache, int64_t offset, const void* bytes, int32_t length);

// Evicts every entry (used bytes 0); the counters stay.
bool OffsetCache_AllocEvictAll(void* cache);
// Evicts every entry and zeroes used bytes, hits, misses and read bytes.
bool OffsetCache_Reset(void* cache);
// "size", "hits", "misses", "used" (32-bit) and "readBytes" (64-bit), read together under the lock.
bool OffsetCache_Dump(void* cache, void* dictionary);

// The same counters as one snapshot, and the number of entries.
struct OffsetCacheCounters {
  int32_t size;
  int32_t hits;
  int32_t misses;
  int32_t used;
  int32_t count;
  int64_t readBytes;
};
bool OffsetCache_GetCounters(void* cache, OffsetCacheCounters* counters);
// The cached offsets from the least to the most recently used: up to capacity of them are written,
// *count is the number of entries.
bool OffsetCache_GetOffsets(void* cache, int64_t* offsets, int32_t capacity, int32_t* count);
