// Copy of a 1 GiB file on the work disk: Path_CopyFile against the system's cp, in one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"

// Passed to posix_spawnp so cp runs with this process's environment.
extern char** environ;

namespace {

// 1 GiB, written below as 1,024 blocks of 1 MiB.
constexpr int64_t kFileBytes = int64_t{1} << 30;

// The source file, made once per process and removed at exit.
class CopySource {
 public:
  // The pid in the folder name keeps concurrent runs apart; only every 64th byte of a block is
  // set, from the running offset, so blocks differ without filling every byte.
  CopySource() {
    directory_ = std::filesystem::temp_directory_path() / ("tarnwell-copy-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    source_ = (directory_ / "source.bin").string();
    std::ofstream stream(source_, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (int64_t written = 0; written < kFileBytes; written += static_cast<int64_t>(block.size())) {
      for (size_t index = 0; index < block.size(); index += 64) block[index] = static_cast<char>(written + index);
      stream.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~CopySource() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& source() const { return source_; }
  std::string Target(const char* name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
  std::string source_;
};

// Made on first call; both benchmarks call it before their loops, so writing the file is never
// timed.
CopySource& Source() {
  static CopySource source;
  return source;
}

void BM_PathCopyFile(benchmark::State& state) {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
  std::string target = Source().Target("ours.bin");
  for (auto _ : state) {
    PlatformErrorCode err = 0;
    // Any failure stops the benchmark with an error instead of timing a partial run.
    if (!Path_CopyFile(Source().source().c_str(), target.c_str(), false, 1, &err, nullptr, nullptr)) {
      state.SkipWithError("copy failed");
      break;
    }
    // The target is removed untimed so every iteration copies onto a missing file.
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_SystemCp(benchmark::State& state) {
  std::string target = Source().Target("cp.bin");
  for (auto _ : state) {
    std::string source = Source().source();
    char* arguments[] = {const_cast<char*>("cp"), source.data(), target.data(), nullptr};
    pid_t child = 0;
    int status = 0;
    // Success needs the spawn, the reap of that same child and a zero status.
    if (posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ) != 0 || waitpid(child, &status, 0) != child ||
        status != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Real time is used because cp's work happens in a child process, not in this thread's CPU time; 5
// repetitions of 3 copies each, reported as aggregates only.
BENCHMARK(BM_PathCopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SystemCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
