// Speed of the JSON object beside nlohmann::json: parsing 10 MB and 100 MB documents into a tree
// (a Dictionary here, a json value there) and writing the tree back out as minified text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// An array of records like the system's documents: keys, short and long strings (some with
// escapes and non-ASCII text), integers, decimals, Booleans, nulls, nested arrays and objects.
const std::string& DocumentOfSize(int64_t bytes) {
  static std::map<int64_t, std::string> cache;
  std::string& text = cache[bytes];
  if (!text.empty()) return text;
  std::mt19937 random(7);
  text.reserve(static_cast<size_t>(bytes + 4096));
  text += "[\n";
  for (int64_t record = 0; static_cast<int64_t>(text.size()) < bytes; ++record) {
    if (record > 0) text += ",\n";
    text += "  {\"id\": " + std::to_string(record) + ", \"name\": \"item " + std::to_string(random() % 100000) +
            "\", \"path\": \"C:\\\\Program Files\\\\Tarnwell\\\\data\\\\file" + std::to_string(record) +
            ".bin\", \"size\": " + std::to_string(random()) + ", \"ratio\": 0." + std::to_string(random() % 1000) +
            "e-" + std::to_string(random() % 10) + ", \"enabled\": " + (random() % 2 ? "true" : "false") +
            ", \"parent\": null, \"title\": \"caf\\u00e9 \\\"quoted\\\" line\\nbreak\", \"tags\": [\"alpha\", "
            "\"beta\", \"gamma\"], \"hashes\": {\"sha1\": \"da39a3ee5e6b4b0d3255bfef95601890afd80709\", \"crc\": " +
            std::to_string(random() % 4294967296ULL) + "}, \"points\": [1.5, -2.25, 3e10, 42]}";
  }
  text += "\n]\n";
  return text;
}

void SetBytes(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / kMegabyte;
}

// A JSON object with its Dictionary attached, released at the end of a benchmark.
struct JSONWithDictionary {
  void* json = nullptr;
  void* dictionary = nullptr;
  JSONWithDictionary() {
    JSON_Create(&json);
    Dictionary_Create(&dictionary);
    JSON_SetDictionaryHandle(json, dictionary);
  }
  ~JSONWithDictionary() {
    JSON_Release(&json);
    Dictionary_Release(&dictionary);
  }
  JSONWithDictionary(const JSONWithDictionary&) = delete;
  JSONWithDictionary& operator=(const JSONWithDictionary&) = delete;
};

void BM_Parse_Dictionary(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  JSONWithDictionary tree;
  for (auto _ : state) {
    bool loaded = JSON_LoadBuffer(tree.json, text.data(), static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(loaded);
    // The tree is torn down inside the timing, as nlohmann's value is at the end of each loop.
    Dictionary_Reset(tree.dictionary);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

void BM_Write_Dictionary(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  JSONWithDictionary tree;
  JSON_LoadBuffer(tree.json, text.data(), static_cast<int32_t>(text.size()));
  int32_t estimate = 0;
  JSON_SaveBufferEstimate(tree.json, &estimate);
  std::string output;
  for (auto _ : state) {
    // Sized once per pass, as dump() sizes its string.
    output.resize(static_cast<size_t>(estimate));
    int32_t length = 0;
    bool saved = JSON_SaveBuffer(tree.json, output.data(), static_cast<int32_t>(output.size()), &length);
    benchmark::DoNotOptimize(saved);
    benchmark::DoNotOptimize(output.data());
    output.clear();
    output.shrink_to_fit();
  }
  SetBytes(state, estimate);
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  nlohmann::json value = nlohmann::json::parse(text);
  size_t written = 0;
  for (auto _ : state) {
    std::string output = value.dump();
    written = output.size();
    benchmark::DoNotOptimize(output.data());
  }
  SetBytes(state, static_cast<int64_t>(written));
}

#define JSON_SIZES Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0)

BENCHMARK(BM_Parse_Dictionary)->JSON_SIZES;
BENCHMARK(BM_Parse_Nlohmann)->JSON_SIZES;
BENCHMARK(BM_Write_Dictionary)->JSON_SIZES;
BENCHMARK(BM_Write_Nlohmann)->JSON_SIZES;

}  // namespace

// Core switches may follow the benchmark flags, for example "--memorycrt" to measure with the
// plain allocator instead of the default guarded one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string switches;
  for (int index = 1; index < argc; ++index) switches += std::string(argv[index]) + " ";
  uint32_t flags = 0;
  Debug_BuildInitFlags(&flags, switches.c_str());
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  Debug_Init((logDirectory / "json.log").string().c_str(), "bench", flags);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Debug_Remove();
}
