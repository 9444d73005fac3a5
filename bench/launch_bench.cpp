// Launch and wait of /bin/true: Platform_Execute (plain route, status pipe, exit code through the
// process handle) against posix_spawn and waitpid called directly.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/spawn-peer.h"
#include "core/core.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"

extern char** environ;

namespace {

void StartCore() {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
}

// Launches through the platform layer; the wait blocks like waitpid does (waitid with WNOWAIT
// leaves the status in place) and the exit code is then collected through the process handle.
void BM_PlatformExecute(benchmark::State& state) {
  StartCore();
  for (auto _ : state) {
    void* process = nullptr;
    if (!Platform_Execute("/bin/true", "", "", kPlatformExecuteAsInvoker, nullptr, nullptr, nullptr, &process)) {
      state.SkipWithError("launch failed");
      break;
    }
    siginfo_t information = {};
    waitid(P_PID, static_cast<id_t>(Platform_ProcessGetId(process)), &information, WEXITED | WNOWAIT);
    int32_t code = -1;
    bool collected = Platform_ProcessGetExitCode(process, &code);
    Platform_ProcessDelete(&process);
    if (!collected || code != 0) {
      state.SkipWithError("unexpected exit code");
      break;
    }
  }
}
BENCHMARK(BM_PlatformExecute)->Unit(benchmark::kMicrosecond);

// The same launch followed by the polling callers use (ask, then sleep 1 ms), for reference.
void BM_PlatformExecutePolling(benchmark::State& state) {
  StartCore();
  for (auto _ : state) {
    void* process = nullptr;
    if (!Platform_Execute("/bin/true", "", "", kPlatformExecuteAsInvoker, nullptr, nullptr, nullptr, &process)) {
      state.SkipWithError("launch failed");
      break;
    }
    int32_t code = -1;
    while (!Platform_ProcessGetExitCode(process, &code)) Platform_SleepMS(1);
    Platform_ProcessDelete(&process);
  }
}
BENCHMARK(BM_PlatformExecutePolling)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnWaitpid(benchmark::State& state) { PosixSpawnWaitpid(state); }
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
