// The loop of the benchmarks that time one operation of a fixture built once per binary.
#pragma once

#include <benchmark/benchmark.h>

namespace benchfixture {

// Runs the operation once per iteration; a failed run ends the benchmark with an error, so a
// broken set-up never passes for a fast one.
template <typename Fixture>
void RunOperation(benchmark::State& state, Fixture& fixture, bool (Fixture::*operation)()) {
  for (auto _ : state) {
    bool result = (fixture.*operation)();
    benchmark::DoNotOptimize(result);
    if (!result) state.SkipWithError("operation failed");
  }
}

}  // namespace benchfixture
