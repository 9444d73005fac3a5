// Macro expansion of a typical workflow line: three keys, one of them nested; beside it the
// same line without braces (the engine's fast path) and a print of the same text as a yardstick.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string.h>

#include "core/core.h"
#include "core/str.h"

namespace {

constexpr const char* kWorkflowLine = "{Env:TARNWELL_BENCH_ROOT}/products/{Lower:{Copy:Tarnwell}}/build-{Add:41,1}.zip";

void StartCore() {
  static bool started = [] {
    setenv("TARNWELL_BENCH_ROOT", "/home/user/.local/share", 1);
    return Debug_Init(nullptr, "bench", 0);
  }();
  (void)started;
}

void BM_ExpandWorkflowLine(benchmark::State& state) {
  StartCore();
  char buffer[1024];
  for (auto _ : state) {
    memcpy(buffer, kWorkflowLine, strlen(kWorkflowLine) + 1);
    bool ok = String_Expand(buffer, sizeof buffer, nullptr, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  if (strcmp(buffer, "/home/user/.local/share/products/tarnwell/build-42.zip") != 0) state.SkipWithError(buffer);
}

void BM_ExpandWithoutMacros(benchmark::State& state) {
  StartCore();
  const char* line = "/home/user/.local/share/products/tarnwell/build-42.zip";
  char buffer[1024];
  for (auto _ : state) {
    memcpy(buffer, line, strlen(line) + 1);
    bool ok = String_Expand(buffer, sizeof buffer, nullptr, nullptr);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_PrintSameLine(benchmark::State& state) {
  StartCore();
  char buffer[1024];
  for (auto _ : state) {
    int32_t length = String_Print(buffer, sizeof buffer, "%s/products/%s/build-%d.zip", getenv("TARNWELL_BENCH_ROOT"),
                                  "tarnwell", 42);
    benchmark::DoNotOptimize(length);
  }
}

}  // namespace

BENCHMARK(BM_ExpandWorkflowLine);
BENCHMARK(BM_ExpandWithoutMacros);
BENCHMARK(BM_PrintSameLine);
BENCHMARK_MAIN();
