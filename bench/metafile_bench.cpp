// Speed of the metafile load beside RapidJSON parsing the same text into its DOM (a metafile of
// 100,000 files and 250,000 pieces), the whole load over file:// through the document fetch (also
// as the repository loads its remote metafile: original kept, proven by its expected digest), and
// lookups by stream offset over 10^4 and 10^5 files (the cost of one should grow only with the
// logarithm of the file count).
//
// The loads over file:// also parse the text with RapidJSON in every iteration, just before their
// own load, and report the median of those paired ratios ("paired") and the peer's median time in
// them ("peer_ms"): on a machine shared with other work, or whose speed drifts between runs, both
// sides of one pair meet the same conditions. The peer parses twice and its second parse is the one
// timed, so that it meets a heap and caches as warm as in its own row. To set the rows themselves
// side by side on such a machine, run them in turns and read the medians:
//   --benchmark_filter='RapidJSON|Url' --benchmark_enable_random_interleaving=true
//   --benchmark_repetitions=4
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "bench/bench-runtime.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/meter.h"
#include "tests/base/metafile-test-support.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

constexpr int32_t kFiles = 100000;
constexpr int32_t kPieces = 250000;
constexpr int32_t kPieceLength = 16384;

const basetest::GeneratedMetaFile& LargeDocument() {
  static const basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(kFiles, kPieceLength, true, kPieces);
  return document;
}

// Seconds per load of the last RapidJSON row, read by the rows of ours that follow it.
double g_peerSeconds = 0;

void Report(benchmark::State& state, double seconds, bool peer) {
  const std::string& text = LargeDocument().text;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / (1024 * 1024);
  double perLoad = seconds / static_cast<double>(state.iterations());
  if (peer) g_peerSeconds = perLoad;
  else if (g_peerSeconds > 0) state.counters["vs_rapidjson"] = perLoad / g_peerSeconds;
}

class Stopwatch {
 public:
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

bool ParseWithRapidJSON(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  benchmark::DoNotOptimize(document);
  return !document.HasParseError() && document["files"].IsArray();
}

void BM_Load_RapidJSON(benchmark::State& state) {
  const std::string& text = LargeDocument().text;
  Stopwatch watch;
  for (auto _ : state) {
    if (!ParseWithRapidJSON(text)) {
      state.SkipWithError("RapidJSON failed");
      break;
    }
  }
  Report(state, watch.Seconds(), true);
}

// Loads the text with the reader as set up, every iteration, and releases the reader.
void TimeLoads(benchmark::State& state, void** json, const std::string& text) {
  Stopwatch watch;
  for (auto _ : state) {
    if (!JSON_LoadBuffer(*json, text.data(), static_cast<int32_t>(text.size()))) {
      state.SkipWithError("JSON failed");
      break;
    }
  }
  Report(state, watch.Seconds(), false);
  JSON_Release(json);
}

// The JSON reader under the metafile alone, handing every value to a callback that does nothing:
// what is left of the metafile's time once its lists are taken away.
void BM_Load_JSONReaderOnly(benchmark::State& state) {
  const std::string& text = LargeDocument().text;
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetValueCallback(json, nullptr,
                        [](void*, void*, const char*, int32_t, const char*, int32_t, int64_t, int32_t, int32_t,
                           int32_t*) { return true; });
  TimeLoads(state, &json, text);
}

// The same reader handing every value to a step callback that does nothing, as the metafile reads
// it: no path text per value.
void BM_Load_JSONReaderSteps(benchmark::State& state) {
  const std::string& text = LargeDocument().text;
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetStepCallback(json, nullptr,
                       [](void*, void*, const JSONStep*, int32_t, bool, int32_t, const char*, int32_t, int32_t*) {
                         return true;
                       });
  TimeLoads(state, &json, text);
}

// The metafile's own reading: values dispatched into the lists, the index, the checks and the
// unpadded piece lengths, from text in memory.
void BM_Load_MetaFileBuffer(benchmark::State& state) {
  const std::string& text = LargeDocument().text;
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  Stopwatch watch;
  for (auto _ : state) {
    int32_t code = 0;
    int32_t extended = 0;
    if (!MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended)) {
      state.SkipWithError(("load failed " + std::to_string(code) + "/" + std::to_string(extended)).c_str());
      break;
    }
  }
  Report(state, watch.Seconds(), false);
  int32_t pieces = 0;
  PieceList_GetPieceTotal(MetaFile_GetPieceListHandle(metafile), &pieces);
  state.counters["pieces"] = pieces;
  MetaFile_Release(&metafile);
}

// The web floor and the IO worker under the file load, started on first use.
class WebRuntime {
 public:
  WebRuntime() {
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    IOWorker_Init();
    path_ = (std::filesystem::temp_directory_path() / "tarnwell-metafile-bench.json").string();
    std::ofstream(path_, std::ios::binary) << LargeDocument().text;
  }
  ~WebRuntime() {
    std::filesystem::remove(path_);
    WebPool_Remove();
    IOWorker_Remove();
    EventQueue_Flush(nullptr);
    WebGet_Remove();
    AsyncFile_Remove();
    Meter_Remove();
  }
  std::string url() const { return "file://" + path_; }

 private:
  std::string path_;
};

std::unique_ptr<WebRuntime> g_web;

// The middle value (the upper one of an even count); values is not empty.
double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The whole load: the document read over file:// by the fetch, parsed and built on the IO worker,
// completed on the main queue. Only the load is timed; RapidJSON's parse before it is the pair's peer.
void TimeUrlLoads(benchmark::State& state, void* metafile, bool authenticate) {
  if (!g_web) g_web = std::make_unique<WebRuntime>();
  const std::string& text = LargeDocument().text;
  std::string url = g_web->url();
  std::vector<double> ratios;
  std::vector<double> peers;
  double total = 0;
  for (auto _ : state) {
    // The peer's second parse is timed: its first finds the memory our load has just given back.
    ParseWithRapidJSON(text);
    Stopwatch peer;
    if (!ParseWithRapidJSON(text)) {
      state.SkipWithError("RapidJSON failed");
      break;
    }
    double peerSeconds = peer.Seconds();
    Stopwatch watch;
    MetaFile_Load(metafile, url.c_str(), authenticate);
    while (!(MetaFile_IsLoadComplete(metafile) && !MetaFile_IsAlive(metafile))) {
      EventQueue_Flush(nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double seconds = watch.Seconds();
    if (!MetaFile_IsOk(metafile)) {
      state.SkipWithError("load failed");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    ratios.push_back(seconds / peerSeconds);
    peers.push_back(peerSeconds);
  }
  Report(state, total, false);
  if (!ratios.empty()) {
    state.counters["paired"] = Median(ratios);
    state.counters["peer_ms"] = Median(peers) * 1000;
  }
}

void BM_Load_MetaFileUrl(benchmark::State& state) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  MetaFile_SetLimitSize(metafile, 0x7FFFFFFF);
  TimeUrlLoads(state, metafile, false);
  MetaFile_Release(&metafile);
}

// As the repository loads its remote metafile: the original kept for the atomic save, the text
// proven by the expected digest it was given (SHA-256 here), with authentication asked for.
void BM_Load_MetaFileUrlProven(benchmark::State& state) {
  const std::string& text = LargeDocument().text;
  const HashInterfaceStruct* sha256 = nullptr;
  Hash_InterfaceFromName("SHA256", &sha256);
  char digest[2 * 32 + 1] = "";
  Hash_QuickString(sha256, text.data(), static_cast<int32_t>(text.size()), digest, sizeof digest);
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  MetaFile_SetLimitSize(metafile, 0x7FFFFFFF);
  MetaFile_SetKeepOriginal(metafile, true);
  if (!MetaFile_SetDigest(metafile, digest)) state.SkipWithError("digest refused");
  else TimeUrlLoads(state, metafile, true);
  MetaFile_Release(&metafile);
}

// A metafile of n files loaded once per count.
void* IndexedMetaFile(int32_t files, int64_t* streamLength) {
  static std::map<int32_t, std::pair<void*, int64_t>> loaded;
  auto& entry = loaded[files];
  if (entry.first == nullptr) {
    basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(files, kPieceLength, true);
    MetaFile_Create(&entry.first);
    int32_t code = 0;
    int32_t extended = 0;
    MetaFile_LoadBuffer(entry.first, document.text.data(), static_cast<int32_t>(document.text.size()), &code,
                        &extended);
    entry.second = document.streamLength;
  }
  *streamLength = entry.second;
  return entry.first;
}

// range(0) files, range(1) lookups of random stream offsets per iteration.
void BM_FindByOffset(benchmark::State& state) {
  int64_t streamLength = 0;
  void* index = MetaFile_GetFileListIndexHandle(IndexedMetaFile(static_cast<int32_t>(state.range(0)), &streamLength));
  int64_t lookups = state.range(1);
  std::mt19937_64 random(11);
  std::vector<int64_t> offsets(static_cast<size_t>(lookups));
  for (int64_t& offset : offsets) offset = static_cast<int64_t>(random() % static_cast<uint64_t>(streamLength));
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t offset : offsets) {
      void* member = nullptr;
      int64_t memberOffset = 0;
      found += FileList_IndexFindByOffset(index, offset, &member, &memberOffset) ? 1 : 0;
    }
    if (found != lookups) {
      state.SkipWithError("lookup missed");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * lookups);
  state.counters["ns_per_lookup"] = benchmark::Counter(static_cast<double>(state.iterations() * lookups),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Load_RapidJSON)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Load_JSONReaderOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Load_JSONReaderSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Load_MetaFileBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Load_MetaFileUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(BM_Load_MetaFileUrlProven)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(BM_FindByOffset)
    ->ArgsProduct({{10000, 100000}, {10000, 100000, 1000000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksOnRuntime(argc, argv, "metafile-bench.log", [] { g_web.reset(); });
}
