// The log's line rate: lines without a URL, with a plain URL and with a URL carrying credentials,
// each to the log file and to an external print sink (the cost of a line without the write). Every
// line passes the credential scrubber at the sink, so the first shape shows what the check costs
// a line that has nothing to hide.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/core.h"

namespace {

constexpr const char* kPlainLine = "Task complete: copied %d bytes to /var/lib/tarnwell/content/data-%d.bin (12 of 40)";
constexpr const char* kUrlLine = "Request for url https://cdn.example.com/pieces/%d.bin?part=%d&range=0-65535";
constexpr const char* kSecretLine =
    "Request for url https://demo:pw-%d@cdn.example.com/pieces/%d.bin?part=2&access_token=tk-1#state=1";

void DiscardLine(const char*, int32_t) {}

void RunLines(benchmark::State& state, const char* format, uint32_t flags) {
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(flags);
  int32_t count = 0;
  for (auto _ : state) {
    Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, format, count, count & 7);
    ++count;
  }
  Debug_SetFlags(saved);
  state.SetItemsProcessed(state.iterations());
}

void BM_LogFilePlain(benchmark::State& state) { RunLines(state, kPlainLine, kDebugFlagLogFile); }
void BM_LogFileUrl(benchmark::State& state) { RunLines(state, kUrlLine, kDebugFlagLogFile); }
void BM_LogFileSecretUrl(benchmark::State& state) { RunLines(state, kSecretLine, kDebugFlagLogFile); }
void BM_LogSinkPlain(benchmark::State& state) { RunLines(state, kPlainLine, kDebugFlagExternalPrint); }
void BM_LogSinkUrl(benchmark::State& state) { RunLines(state, kUrlLine, kDebugFlagExternalPrint); }
void BM_LogSinkSecretUrl(benchmark::State& state) { RunLines(state, kSecretLine, kDebugFlagExternalPrint); }

BENCHMARK(BM_LogFilePlain);
BENCHMARK(BM_LogFileUrl);
BENCHMARK(BM_LogFileSecretUrl);
BENCHMARK(BM_LogSinkPlain);
BENCHMARK(BM_LogSinkUrl);
BENCHMARK(BM_LogSinkSecretUrl);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(directory);
  Debug_Init((directory / "log-bench.log").string().c_str(), "bench", 0);
  Log_SetFilename((directory / "log-bench.log").string().c_str());
  Debug_PrintCallback(DiscardLine);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Debug_PrintCallback(nullptr);
  Debug_Remove();
  std::filesystem::remove(directory / "log-bench.log");
  return 0;
}
