// Launch to completion of /bin/true: a Process object (launch, then polls until Process.Complete,
// as its owner's loop drives it) against posix_spawn and waitpid called directly. Both polled
// and blocking forms of the platform layer are in launch_bench.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bench/spawn-peer.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/process.h"
#include "core/thread.h"

extern char** environ;

namespace {

// The owner's loop without pauses: each pass is one Process_Process.
void BM_ProcessLaunchToComplete(benchmark::State& state) {
  void* process = nullptr;
  Process_Create(&process);
  Process_SetApplicationName(process, "/bin/true");
  int64_t polls = 0;
  for (auto _ : state) {
    if (!Process_Launch(process)) {
      state.SkipWithError("launch failed");
      break;
    }
    int32_t processState = kProcessStateRunning;
    while (processState != kProcessStateIdle) {
      Process_Process(process);
      Process_GetState(process, &processState);
      ++polls;
    }
  }
  Process_Release(&process);
  state.counters["polls"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessLaunchToComplete)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same launch with a SHA-1 check of the program, read and run through one descriptor.
void BM_ProcessLaunchToCompleteChecked(benchmark::State& state) {
  void* process = nullptr;
  Process_Create(&process);
  Process_SetApplicationName(process, "/bin/true");
  char digest[kHashFileDigestTextSize] = "";
  HashFile_QuickString(&SHA1_INTERFACE, "/bin/true", digest, sizeof(digest));
  Process_SetSHA1(process, digest);
  for (auto _ : state) {
    if (!Process_Launch(process)) {
      state.SkipWithError("launch failed");
      break;
    }
    int32_t processState = kProcessStateHashing;
    while (processState != kProcessStateIdle) {
      Process_Process(process);
      Process_GetState(process, &processState);
    }
  }
  Process_Release(&process);
}
BENCHMARK(BM_ProcessLaunchToCompleteChecked)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state) { PosixSpawnWaitpid(state); }
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(directory);
  Debug_Init((directory / "process.log").string().c_str(), "bench", 0);
  // Process objects announce their notifications through the center on this thread.
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  NotificationCenter_Remove();
  EventQueue_Remove();
  Thread_Remove();
  Debug_Remove();
  return 0;
}
