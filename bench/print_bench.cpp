// Speed of the print engine (String_Print into a caller buffer) beside snprintf for the same
// integer, string and float formats.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/str.h"

namespace {

void BM_PrintIntegers(benchmark::State& state) {
  char buffer[128];
  int32_t value = 123456;
  for (auto _ : state) {
    // Each pass increments value, so the first field differs every call. DoNotOptimize keeps the
    // call's result, and ClobberMemory makes the writes into buffer count as observed.
    benchmark::DoNotOptimize(String_Print(buffer, sizeof(buffer), "%d %5u %08x %lld", value, 42u, 0xbeefu,
                                          static_cast<long long>(-9876543210LL)));
    benchmark::ClobberMemory();
    ++value;
  }
}
BENCHMARK(BM_PrintIntegers);

void BM_SnprintfIntegers(benchmark::State& state) {
  char buffer[128];
  int value = 123456;
  for (auto _ : state) {
    // Same format string and arguments as BM_PrintIntegers, so the two timings compare like for
    // like.
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "%d %5u %08x %lld", value, 42u, 0xbeefu,
                                      static_cast<long long>(-9876543210LL)));
    benchmark::ClobberMemory();
    ++value;
  }
}
BENCHMARK(BM_SnprintfIntegers);

void BM_PrintStrings(benchmark::State& state) {
  char buffer[256];
  const char* name = "tarnwell-worker";
  const char* path = "/var/lib/tarnwell/cache/objects/0123456789abcdef";
  for (auto _ : state) {
    // %-60s pads path on the right to 60 characters, and %.4s keeps only the first four characters
    // of name. This exercises string width and precision together, and 256 bytes hold the whole
    // result.
    benchmark::DoNotOptimize(String_Print(buffer, sizeof(buffer), "name=%s path=%-60s tag=%.4s", name, path, name));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrintStrings);

void BM_SnprintfStrings(benchmark::State& state) {
  char buffer[256];
  const char* name = "tarnwell-worker";
  const char* path = "/var/lib/tarnwell/cache/objects/0123456789abcdef";
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "name=%s path=%-60s tag=%.4s", name, path, name));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfStrings);

void BM_PrintFloat(benchmark::State& state) {
  char buffer[64];
  double value = 3.14159265358979;
  for (auto _ : state) {
    // Unlike the integer case, value stays the same on every pass, so each call formats the same
    // double to six decimals.
    benchmark::DoNotOptimize(String_Print(buffer, sizeof(buffer), "%.6f", value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrintFloat);

void BM_SnprintfFloat(benchmark::State& state) {
  char buffer[64];
  double value = 3.14159265358979;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "%.6f", value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfFloat);

}  // namespace

// Supplies main, which runs every BENCHMARK registered above.
BENCHMARK_MAIN();
