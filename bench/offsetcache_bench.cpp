// Offset cache lookups at 10^3, 10^4 and 10^5 entries: hits copied into the caller's buffer under
// the lock, against the linear scan of an LRU list from least to most recently used (the lookup
// the cache would make without its offset index), which grows with the number of entries.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <random>
#include <vector>

#include "base/offsetcache.h"
#include "core/core.h"

namespace {

constexpr int32_t kRunLength = 64;
constexpr int64_t kStride = 4096;

std::vector<int64_t> LookupOrder(int64_t entries) {
  std::mt19937_64 random(7);
  std::vector<int64_t> offsets(4096);
  for (int64_t& offset : offsets) offset = static_cast<int64_t>(random() % static_cast<uint64_t>(entries)) * kStride;
  return offsets;
}

void BM_OffsetCacheLookup(benchmark::State& state) {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
  const int64_t entries = state.range(0);
  void* cache = nullptr;
  OffsetCache_Create(&cache);
  // One 4096-byte block per entry.
  OffsetCache_SetSize(cache, static_cast<int32_t>(entries * 4096));
  char run[kRunLength];
  std::memset(run, 'r', sizeof(run));
  for (int64_t k = 0; k < entries; ++k) OffsetCache_Put(cache, k * kStride, run, kRunLength);
  std::vector<int64_t> order = LookupOrder(entries);
  char buffer[kRunLength];
  size_t next = 0;
  int64_t misses = 0;
  for (auto _ : state) {
    int32_t length = 0;
    if (!OffsetCache_Get(cache, order[next++ & 4095], buffer, sizeof(buffer), &length)) misses++;
    benchmark::DoNotOptimize(buffer);
  }
  if (misses > 0) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations());
  OffsetCache_Release(&cache);
}

struct ScanEntry {
  int64_t offset;
  int32_t length;
  std::vector<char> bytes;
};

// The same hit, found by walking the LRU list and moved to its most recent end.
void BM_LinearScanLookup(benchmark::State& state) {
  const int64_t entries = state.range(0);
  std::list<ScanEntry> lru;
  for (int64_t k = 0; k < entries; ++k) lru.push_back({k * kStride, kRunLength, std::vector<char>(kRunLength, 'r')});
  std::vector<int64_t> order = LookupOrder(entries);
  char buffer[kRunLength];
  size_t next = 0;
  for (auto _ : state) {
    int64_t offset = order[next++ & 4095];
    for (auto entry = lru.begin(); entry != lru.end(); ++entry) {
      if (entry->offset != offset) continue;
      std::memcpy(buffer, entry->bytes.data(), static_cast<size_t>(entry->length));
      lru.splice(lru.end(), lru, entry);
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_OffsetCacheLookup)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LinearScanLookup)->Arg(1000)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
