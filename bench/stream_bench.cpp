// Throughput of the buffered stream over a memory stream, against a plain memcpy of the same data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/bufstream.h"
#include "core/core.h"
#include "core/memstream.h"

namespace {

// Each iteration of every benchmark here moves kTotal bytes (256 MiB, 268,435,456). That value
// stays below INT32_MAX, which matters because the buffered benchmarks cast it to int32_t for
// MemoryStream_Size and MemoryStream_Claim.
constexpr int64_t kTotal = 256LL * 1024 * 1024;

// The function-local static runs Debug_Init once per process, however many benchmarks call
// StartCore.
void StartCore() {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
}

void BM_Memcpy(benchmark::State& state) {
  // The copy loop steps through offsets 0, chunk, 2*chunk and so on. Both registered chunks (64
  // and 4096) divide kTotal, so the last copy ends exactly at the vectors' end; 64-byte chunks
  // take 4,194,304 memcpy calls per iteration.
  const auto chunk = static_cast<size_t>(state.range(0));
  std::vector<char> source(kTotal, 'x');
  std::vector<char> target(kTotal);
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kTotal; offset += chunk) memcpy(target.data() + offset, source.data() + offset, chunk);
    // This keeps the copies into target observable, so they cannot be dropped as dead stores.
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_BufferedWrite(benchmark::State& state) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  std::vector<char> piece(chunk, 'y');
  // The memory stream is created and sized to kTotal once, outside the timing. Its stream handle
  // serves as the base for every round's buffered stream.
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  MemoryStream_Size(memory, static_cast<int32_t>(kTotal), false, false);
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  for (auto _ : state) {
    // Discarding at the start of each round lets the check after the loop expect exactly one
    // round's kTotal bytes in use.
    MemoryStream_DiscardAll(memory);
    BufferedStream buffered = nullptr;
    // A fresh buffered stream with a 4096-byte write buffer is created and deleted in every round,
    // so that setup cost is timed too.
    BufferedStream_Create(&buffered);
    BufferedStream_SetWriteBufferSize(buffered, 4096);
    BufferedStream_SetBaseStreamHandle(buffered, base);
    Stream* stream = nullptr;
    BufferedStream_GetStreamHandle(buffered, &stream);
    int32_t count = 0;
    // With 64-byte chunks, 64 writes fill one buffer. With 4096-byte chunks, each write is one
    // full buffer. Results are not checked per call; only the used size after the loop is checked.
    for (int64_t written = 0; written < kTotal; written += chunk) Stream_Write(stream, piece.data(), chunk, &count);
    // Flushing before Delete pushes the last buffered bytes into the memory stream.
    BufferedStream_Flush(buffered);
    BufferedStream_Delete(&buffered);
  }
  // This check sees only the final round's data.
  if (MemoryStream_GetUsed(memory) != kTotal) state.SkipWithError("short write");
  MemoryStream_Delete(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_BufferedRead(benchmark::State& state) {
  StartCore();
  const auto chunk = static_cast<int32_t>(state.range(0));
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  MemoryStream_Size(memory, static_cast<int32_t>(kTotal), false, false);
  void* pointer = nullptr;
  // The stream is filled with kTotal 'z' bytes through its pointer and then claimed, so it holds
  // readable data before timing starts.
  MemoryStream_GetAvailablePointer(memory, &pointer);
  memset(pointer, 'z', kTotal);
  MemoryStream_ReleasePointer(memory, &pointer);
  MemoryStream_Claim(memory, static_cast<int32_t>(kTotal));
  Stream* base = nullptr;
  MemoryStream_GetStreamHandle(memory, &base);
  std::vector<char> piece(chunk);
  for (auto _ : state) {
    // The previous round read the base stream to its end, so each round seeks back to the start.
    Stream_Seek(base, 0, kStreamSeekStart);
    BufferedStream buffered = nullptr;
    BufferedStream_Create(&buffered);
    BufferedStream_SetReadBufferSize(buffered, 4096);
    BufferedStream_SetBaseStreamHandle(buffered, base);
    Stream* stream = nullptr;
    BufferedStream_GetStreamHandle(buffered, &stream);
    int32_t count = 0;
    int64_t total = 0;
    while (Stream_Read(stream, piece.data(), chunk, &count)) total += count;
    benchmark::DoNotOptimize(total);
    // Reading ends when Stream_Read returns false. Any round that sums to less than kTotal marks
    // the benchmark as failed.
    if (total != kTotal) state.SkipWithError("short read");
    BufferedStream_Delete(&buffered);
  }
  MemoryStream_Delete(&memory);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedWrite)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedRead)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
