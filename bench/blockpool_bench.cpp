// Block pool runs against the allocator: the same sequence of 4096-aligned allocations and frees
// through BlockPool_Alloc/BlockPool_Free, malloc and aligned_alloc. The churn case keeps a set of
// runs of 1 to 4 blocks alive in a pool a quarter full and replaces one at a time, so first fit
// has to scan past taken blocks as it would in the offset cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/blockpool.h"
#include "core/core.h"

namespace {

constexpr int32_t kBlock = 4096;
constexpr int32_t kPoolBlocks = 1024;
constexpr int32_t kLiveRuns = 100;

struct Step {
  int32_t slot;
  int32_t bytes;
};

// One fixed sequence of (slot to replace, new size) shared by every contender.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = [] {
    std::mt19937 random(42);
    std::vector<Step> made(4096);
    for (Step& step : made)
      step = {static_cast<int32_t>(random() % kLiveRuns), static_cast<int32_t>(1 + random() % (4 * kBlock))};
    return made;
  }();
  return steps;
}

void BM_BlockPoolSingleBlock(benchmark::State& state) {
  void* pool = nullptr;
  BlockPool_Create(&pool);
  BlockPool_SetMemorySize(pool, kPoolBlocks * kBlock);
  for (auto _ : state) {
    void* run = nullptr;
    BlockPool_Alloc(pool, kBlock, &run);
    benchmark::DoNotOptimize(run);
    BlockPool_Free(pool, kBlock, &run);
  }
  BlockPool_Delete(&pool);
}

void BM_MallocSingleBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* run = malloc(kBlock);
    benchmark::DoNotOptimize(run);
    free(run);
  }
}

void BM_AlignedAllocSingleBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* run = aligned_alloc(kBlock, kBlock);
    benchmark::DoNotOptimize(run);
    free(run);
  }
}

void BM_BlockPoolChurn(benchmark::State& state) {
  void* pool = nullptr;
  BlockPool_Create(&pool);
  BlockPool_SetMemorySize(pool, kPoolBlocks * kBlock);
  std::vector<void*> runs(kLiveRuns);
  std::vector<int32_t> sizes(kLiveRuns, kBlock);
  for (void*& run : runs) BlockPool_Alloc(pool, kBlock, &run);
  const std::vector<Step>& steps = Steps();
  size_t next = 0;
  for (auto _ : state) {
    const Step& step = steps[next++ % steps.size()];
    BlockPool_Free(pool, sizes[step.slot], &runs[step.slot]);
    BlockPool_Alloc(pool, step.bytes, &runs[step.slot]);
    sizes[step.slot] = step.bytes;
    benchmark::DoNotOptimize(runs[step.slot]);
  }
  for (int32_t slot = 0; slot < kLiveRuns; ++slot) BlockPool_Free(pool, sizes[slot], &runs[slot]);
  BlockPool_Delete(&pool);
}

template <bool kAligned>
void RunAllocatorChurn(benchmark::State& state) {
  auto allocate = [](int32_t bytes) {
    size_t rounded = (static_cast<size_t>(bytes) + kBlock - 1) / kBlock * kBlock;
    return kAligned ? aligned_alloc(kBlock, rounded) : malloc(rounded);
  };
  std::vector<void*> runs(kLiveRuns);
  for (void*& run : runs) run = allocate(kBlock);
  const std::vector<Step>& steps = Steps();
  size_t next = 0;
  for (auto _ : state) {
    const Step& step = steps[next++ % steps.size()];
    free(runs[step.slot]);
    runs[step.slot] = allocate(step.bytes);
    benchmark::DoNotOptimize(runs[step.slot]);
  }
  for (void* run : runs) free(run);
}

void BM_MallocChurn(benchmark::State& state) { RunAllocatorChurn<false>(state); }
void BM_AlignedAllocChurn(benchmark::State& state) { RunAllocatorChurn<true>(state); }

}  // namespace

BENCHMARK(BM_BlockPoolSingleBlock);
BENCHMARK(BM_MallocSingleBlock);
BENCHMARK(BM_AlignedAllocSingleBlock);
BENCHMARK(BM_BlockPoolChurn);
BENCHMARK(BM_MallocChurn);
BENCHMARK(BM_AlignedAllocChurn);

BENCHMARK_MAIN();
