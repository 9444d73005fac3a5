// Cost of one allocate-and-free through each back end of the memory layer, beside the system
// allocator and mimalloc called directly.
#include <benchmark/benchmark.h>
#include <mimalloc.h>
#include <stdlib.h>

#include "core/core.h"

namespace {

constexpr int64_t kSmallBlock = 32;
constexpr int64_t kMediumBlock = 2048;

// Selects the back end the way Debug_Init does, for the length of one benchmark.
class MemoryBackEnd {
 public:
  explicit MemoryBackEnd(uint32_t flags) { Memory_Init(flags); }
  ~MemoryBackEnd() { Memory_Remove(); }
};

void RunMemoryLayer(benchmark::State& state, uint32_t flags) {
  MemoryBackEnd backEnd(flags);
  int32_t size = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    void* block = Memory_Alloc(size);
    benchmark::DoNotOptimize(block);
    Memory_Free(block, size);
  }
}

void BM_MemoryPlain(benchmark::State& state) {
  RunMemoryLayer(state, kDebugFlagMemoryCrt);
}
// The plain back end before set-up counts nothing: the difference to BM_MemoryPlain is the cost of
// the atomic counters.
void BM_MemoryPlainUncounted(benchmark::State& state) {
  int32_t size = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    void* block = Memory_Alloc(size);
    benchmark::DoNotOptimize(block);
    Memory_Free(block, size);
  }
}
void BM_MemoryGuarded(benchmark::State& state) {
  RunMemoryLayer(state, 0);
}
void BM_MemoryTracking(benchmark::State& state) {
  RunMemoryLayer(state, kDebugFlagMemoryTracking);
}

void BM_SystemMalloc(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = malloc(size);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}

void BM_MimallocDirect(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = mi_malloc(size);
    benchmark::DoNotOptimize(block);
    mi_free(block);
  }
}

}  // namespace

BENCHMARK(BM_MimallocDirect)->Arg(kSmallBlock)->Arg(kMediumBlock);
BENCHMARK(BM_SystemMalloc)->Arg(kSmallBlock)->Arg(kMediumBlock);
BENCHMARK(BM_MemoryPlain)->Arg(kSmallBlock)->Arg(kMediumBlock);
BENCHMARK(BM_MemoryPlainUncounted)->Arg(kSmallBlock)->Arg(kMediumBlock);
BENCHMARK(BM_MemoryGuarded)->Arg(kSmallBlock)->Arg(kMediumBlock);
BENCHMARK(BM_MemoryTracking)->Arg(kSmallBlock)->Arg(kMediumBlock);

BENCHMARK_MAIN();
