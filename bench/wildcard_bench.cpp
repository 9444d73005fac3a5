// Speed of '*' wildcard matching (String_CompareWildcard) beside fnmatch(3) on the same patterns,
// a many-star pattern that fails late among them.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

#include "core/str.h"

namespace {

struct WildcardInput {
  const char* text;
  const char* pattern;
};

// The text has no 'b', so the last input can fail only after the stars have tried their
// placements.
const std::string kManyA(64, 'a');

// Indexed by the benchmark argument, which DenseRange(0, 3) sets to 0 through 3.
const WildcardInput kInputs[] = {
    {"libtarnwell-core.dylib", "*.dylib"},
    {"Contents/Resources/en.lproj/Localizable.strings", "Contents/*/*.lproj/*.strings"},
    {"report-2024-05-17-final.txt", "report-*-*-*-final*"},
    {kManyA.c_str(), "*a*a*a*a*a*a*b"},
};

void BM_CompareWildcard(benchmark::State& state) {
  const WildcardInput& input = kInputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(String_CompareWildcard(input.text, input.pattern));
  state.SetLabel(input.pattern);
}
BENCHMARK(BM_CompareWildcard)->DenseRange(0, 3);

void BM_Fnmatch(benchmark::State& state) {
  const WildcardInput& input = kInputs[state.range(0)];
  // fnmatch takes the pattern first. Its flags are 0, so '/' is matched by '*' as in
  // String_CompareWildcard.
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch(input.pattern, input.text, 0));
  state.SetLabel(input.pattern);
}
BENCHMARK(BM_Fnmatch)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
