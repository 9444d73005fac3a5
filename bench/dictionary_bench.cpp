// Speed of the dictionary value tree beside nlohmann::json doing the same work: building an
// object, looking items up by key and by dotted path, merging one object into another and copying.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"

namespace {

using nlohmann::json;

// Each group in the two-level tree holds this many members, so item i lands in group i / 100 as
// member i % 100; for example, i = 1234 becomes path "g12.k34" and pointer "/g12/k34".
constexpr int32_t kGroupSize = 100;

// Keys "key0".."key<n-1>" and values "value0".., made once per size.
struct Names {
  // Index i means the same item in keys, values, paths and pointers, so one entry of probeOrder
  // can pick from any of these lists.
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::string> paths;     // "g<a>.k<b>" for the two-level tree
  std::vector<std::string> pointers;  // "/g<a>/k<b>" for nlohmann's path form
  std::vector<uint32_t> probeOrder;   // a shuffled order of lookups
};

// Builds the names for a size once and caches them in a function-local map, so later benchmarks at
// the same size reuse them. A count of 0 leaves keys empty, so that size is rebuilt (to nothing)
// on every call.
const Names& NamesFor(int64_t count) {
  static std::map<int64_t, Names> cache;
  // operator[] inserts an empty Names on first use. References into a std::map stay valid when
  // other sizes are added later, so callers may keep the returned reference.
  Names& names = cache[count];
  if (!names.keys.empty()) return names;
  for (int64_t i = 0; i < count; ++i) {
    names.keys.push_back("key" + std::to_string(i));
    names.values.push_back("value" + std::to_string(i));
    std::string group = "g" + std::to_string(i / kGroupSize);
    std::string member = "k" + std::to_string(i % kGroupSize);
    names.paths.push_back(group + "." + member);
    names.pointers.push_back("/" + group + "/" + member);
  }
  // A fixed seed gives the same shuffled probe order on every run, so lookup timings can be
  // compared between runs.
  std::mt19937 random(42);
  // probeOrder is a permutation of 0..count-1, so cycling through it visits every key once before
  // any key repeats.
  names.probeOrder.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < names.probeOrder.size(); ++i) names.probeOrder[i] = static_cast<uint32_t>(i);
  std::shuffle(names.probeOrder.begin(), names.probeOrder.end(), random);
  return names;
}

// Fills a new one-level dictionary with the items in [from, to). Merge uses a range that does not
// start at 0. The caller releases the result with Dictionary_Release.
void* BuildFlat(const Names& names, size_t from, size_t to) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  for (size_t i = from; i < to; ++i) Dictionary_SetStringByKey(dictionary, names.keys[i].c_str(), names.values[i].c_str());
  return dictionary;
}

// Returned by value, so callers either keep it on the stack or move it into a heap object they
// delete later.
json BuildFlatJson(const Names& names, size_t from, size_t to) {
  json object = json::object();
  for (size_t i = from; i < to; ++i) object[names.keys[i]] = names.values[i];
  return object;
}

// Groups of kGroupSize members under "g<a>", each member a String "k<b>".
void* BuildTree(const Names& names) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  void* group = nullptr;
  for (size_t i = 0; i < names.keys.size(); ++i) {
    // A new group opens at every multiple of kGroupSize (i = 0 opens g0, i = 100 opens g1).
    // AddDictionary stores the handle in `group`, and the following AddString calls write into it
    // until the next group opens.
    if (i % kGroupSize == 0)
      Dictionary_AddDictionary(dictionary, ("g" + std::to_string(i / kGroupSize)).c_str(), &group, nullptr);
    Dictionary_AddString(group, ("k" + std::to_string(i % kGroupSize)).c_str(), names.values[i].c_str(), nullptr);
  }
  return dictionary;
}

json BuildTreeJson(const Names& names) {
  json object = json::object();
  for (size_t i = 0; i < names.keys.size(); ++i)
    object["g" + std::to_string(i / kGroupSize)]["k" + std::to_string(i % kGroupSize)] = names.values[i];
  return object;
}

// Reports iterations times items per iteration, so the library prints a per-item rate that can be
// compared across sizes.
void SetItems(benchmark::State& state, int64_t perIteration) {
  state.SetItemsProcessed(state.iterations() * perIteration);
}

// ---------------------------------------------------------------------------------------------

void BM_Build_Dictionary(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  for (auto _ : state) {
    void* dictionary = BuildFlat(names, 0, names.keys.size());
    benchmark::DoNotOptimize(dictionary);
    // Release runs with timing paused, so only building is measured.
    state.PauseTiming();
    Dictionary_Release(&dictionary);
    state.ResumeTiming();
  }
  SetItems(state, state.range(0));
}

void BM_Build_Json(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  for (auto _ : state) {
    // Put on the heap so its destruction can happen with timing paused. A local would be destroyed
    // inside the timed loop body.
    auto* object = new json(BuildFlatJson(names, 0, names.keys.size()));
    benchmark::DoNotOptimize(object);
    state.PauseTiming();
    delete object;
    state.ResumeTiming();
  }
  SetItems(state, state.range(0));
}

// Each timed iteration does this many lookups whatever the dictionary size, so the items reported
// per iteration stay at kProbes.
constexpr int64_t kProbes = 1000;

void BM_KeyLookup_Dictionary(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  void* dictionary = BuildFlat(names, 0, names.keys.size());
  // next carries over between iterations and wraps at the end of probeOrder, so successive
  // iterations keep walking the shuffled order instead of repeating its start.
  size_t next = 0;
  for (auto _ : state) {
    for (int64_t probe = 0; probe < kProbes; ++probe) {
      const char* text = nullptr;
      Dictionary_GetStringPtrByKey(dictionary, names.keys[names.probeOrder[next]].c_str(), &text);
      benchmark::DoNotOptimize(text);
      if (++next == names.probeOrder.size()) next = 0;
    }
  }
  Dictionary_Release(&dictionary);
  SetItems(state, kProbes);
}

void BM_KeyLookup_Json(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  json object = BuildFlatJson(names, 0, names.keys.size());
  size_t next = 0;
  for (auto _ : state) {
    for (int64_t probe = 0; probe < kProbes; ++probe) {
      auto found = object.find(names.keys[names.probeOrder[next]]);
      // get_ptr yields null if the value is not a string, and a missing key also gives null, so
      // both paths hand a pointer to DoNotOptimize.
      const std::string* text = found != object.end() ? found->get_ptr<const std::string*>() : nullptr;
      benchmark::DoNotOptimize(text);
      if (++next == names.probeOrder.size()) next = 0;
    }
  }
  SetItems(state, kProbes);
}

void BM_PathLookup_Dictionary(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  void* dictionary = BuildTree(names);
  size_t next = 0;
  for (auto _ : state) {
    for (int64_t probe = 0; probe < kProbes; ++probe) {
      const char* text = nullptr;
      Dictionary_GetStringPtrByPath(dictionary, names.paths[names.probeOrder[next]].c_str(), &text);
      benchmark::DoNotOptimize(text);
      if (++next == names.probeOrder.size()) next = 0;
    }
  }
  Dictionary_Release(&dictionary);
  SetItems(state, kProbes);
}

// nlohmann's own path form: a JSON pointer parsed from its text, as a dotted path is.
void BM_PathLookup_Json(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  const json object = BuildTreeJson(names);
  size_t next = 0;
  for (auto _ : state) {
    for (int64_t probe = 0; probe < kProbes; ++probe) {
      // at() throws std::out_of_range on a missing path. Every pointer here was built by
      // BuildTreeJson's layout, so each lookup is found.
      const json& found = object.at(json::json_pointer(names.pointers[names.probeOrder[next]]));
      benchmark::DoNotOptimize(found.get_ptr<const std::string*>());
      if (++next == names.probeOrder.size()) next = 0;
    }
  }
  SetItems(state, kProbes);
}

// Merging a source of n keys, half of them new, into a destination of n keys, overwriting.
void BM_Merge_Dictionary(benchmark::State& state) {
  // The names must cover 1.5n items. For n = 1000, the 1500 names split into a source of 500..1499
  // and a destination of 0..999, so 500 keys are overwritten and 500 are added.
  const Names& names = NamesFor(state.range(0) * 3 / 2);
  size_t count = static_cast<size_t>(state.range(0));
  void* source = BuildFlat(names, count / 2, count / 2 + count);
  for (auto _ : state) {
    state.PauseTiming();
    // The merge changes the destination, so a fresh one is built on every iteration with timing
    // paused.
    void* destination = BuildFlat(names, 0, count);
    state.ResumeTiming();
    Dictionary_Merge(destination, source, kDictionaryMergeOverwrite);
    state.PauseTiming();
    Dictionary_Release(&destination);
    state.ResumeTiming();
  }
  Dictionary_Release(&source);
  SetItems(state, state.range(0));
}

void BM_Merge_Json(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0) * 3 / 2);
  size_t count = static_cast<size_t>(state.range(0));
  json source = BuildFlatJson(names, count / 2, count / 2 + count);
  for (auto _ : state) {
    state.PauseTiming();
    auto* destination = new json(BuildFlatJson(names, 0, count));
    state.ResumeTiming();
    // update() overwrites keys that are already present, matching the overwrite flag passed to
    // Dictionary_Merge.
    destination->update(source);
    state.PauseTiming();
    delete destination;
    state.ResumeTiming();
  }
  SetItems(state, state.range(0));
}

// A copy is a merge into an empty dictionary.
void BM_Copy_Dictionary(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  void* source = BuildTree(names);
  for (auto _ : state) {
    void* copy = nullptr;
    // Creating the empty target is timed, just as the JSON copy's allocation is timed inside new
    // json(source).
    Dictionary_Create(&copy);
    Dictionary_Merge(copy, source, 0);
    state.PauseTiming();
    Dictionary_Release(&copy);
    state.ResumeTiming();
  }
  Dictionary_Release(&source);
  SetItems(state, state.range(0));
}

void BM_Copy_Json(benchmark::State& state) {
  const Names& names = NamesFor(state.range(0));
  json source = BuildTreeJson(names);
  for (auto _ : state) {
    // The JSON copy constructor copies the whole tree, including the nested group objects.
    auto* copy = new json(source);
    state.PauseTiming();
    delete copy;
    state.ResumeTiming();
  }
  SetItems(state, state.range(0));
}

// Appended after "->" on each registration below, so every benchmark runs at 10^3, 10^5 and 10^6
// items, reported in microseconds. The merge benchmarks need 1.5 times that many names.
#define DICTIONARY_SIZES Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_Build_Dictionary)->DICTIONARY_SIZES;
BENCHMARK(BM_Build_Json)->DICTIONARY_SIZES;
BENCHMARK(BM_KeyLookup_Dictionary)->DICTIONARY_SIZES;
BENCHMARK(BM_KeyLookup_Json)->DICTIONARY_SIZES;
BENCHMARK(BM_PathLookup_Dictionary)->DICTIONARY_SIZES;
BENCHMARK(BM_PathLookup_Json)->DICTIONARY_SIZES;
BENCHMARK(BM_Merge_Dictionary)->DICTIONARY_SIZES;
BENCHMARK(BM_Merge_Json)->DICTIONARY_SIZES;
BENCHMARK(BM_Copy_Dictionary)->DICTIONARY_SIZES;
BENCHMARK(BM_Copy_Json)->DICTIONARY_SIZES;

}  // namespace

int main(int argc, char** argv) {
  // create_directories does not fail when the folder already exists, so repeated runs reuse the
  // same log folder.
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  // Debug_Init runs before any benchmark makes dictionary calls, and Debug_Remove's result becomes
  // the exit status.
  Debug_Init((logDirectory / "dictionary.log").string().c_str(), "bench", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Debug_Remove();
}
