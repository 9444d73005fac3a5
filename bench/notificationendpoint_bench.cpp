// The host-worker link under load, with the worker in its own process (tests' endpoint_peer):
// frames per second and the host's processor time per frame at 1,000 and 10,000 notifications a
// second and unpaced, and the host-to-worker latency (fire in the host to fire in the worker, both
// read on the shared monotonic clock). The host's loop ticks every 500 microseconds when it has
// nothing to fire, as a main loop waiting for events would; the idle case gives that loop's own cost.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench-runtime.h"
#include "core/dictionary.h"
#include "core/linux/asyncsocket.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform-process.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/notification.h"
#include "engine/notificationendpoint.h"

namespace {

// Reads the given clock and folds seconds and nanoseconds into one signed count, so that 3 s and
// 250 ns give 3000000250. The benchmarks use CLOCK_MONOTONIC for intervals and deadlines, and
// CLOCK_PROCESS_CPUTIME_ID for the processor time of every thread of the host process.
int64_t NowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// All state that the benchmarks and observers share through g_link: the host end point, the pipe
// handed to the worker's launch, and the worker process. The benchmarks reset lastCount to -1 and
// then wait until OnReply makes it non-negative.
struct Link {
  void* host = nullptr;
  void* input = nullptr;
  void* process = nullptr;
  bool connected = false;
  // Set only when StartLink has seen the worker connect, so later benchmarks reuse the same link
  // and worker.
  bool ready = false;
  // Replies of the worker (Task.Progress from the peer).
  int64_t lastCount = -1;
  int32_t lastSequence = -1;
  int64_t lastLatencyNs = 0;
};

Link g_link;

// Task.Progress observer. Any notification whose info lacks an isRemote of true is ignored, so
// progress fired inside the host never passes for a worker reply. It returns true in every case.
bool OnReply(void* user, const char*, const char*, const char*, void* info) {
  auto* link = static_cast<Link*>(user);
  bool remote = false;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &remote) || !remote) return true;
  int64_t value = 0;
  if (Dictionary_GetInt64ByKey(info, "count", &value)) link->lastCount = value;
  int32_t sequence = 0;
  if (Dictionary_GetInt32ByKey(info, "sequence", &sequence)) {
    // Read before lastSequence is stored, because the latency benchmark stops waiting as soon as
    // the sequence matches. If latencyNs is absent, the previous latency stays.
    Dictionary_GetInt64ByKey(info, "latencyNs", &link->lastLatencyNs);
    link->lastSequence = sequence;
  }
  return true;
}

bool OnConnected(void* user, const char*, const char*, const char*, void*) {
  static_cast<Link*>(user)->connected = true;
  return true;
}

// One turn of the host's loop. Nothing from the worker reaches OnReply unless this runs, so every
// wait goes through it.
void Pump() {
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
  NotificationEndPoint_Process(g_link.host);
}

// Pumps without sleeping until done holds. It returns false once the monotonic deadline passes (20
// s by default). done is checked before each pump, so a condition that already holds returns at
// once.
template <typename Done>
bool PumpUntil(Done done, double seconds = 20) {
  int64_t giveUp = NowNs(CLOCK_MONOTONIC) + static_cast<int64_t>(seconds * 1e9);
  while (!done()) {
    if (NowNs(CLOCK_MONOTONIC) > giveUp) return false;
    Pump();
  }
  return true;
}

// Runs once per process; ready makes later calls return at once. The observers, including
// Connected keyed by the host's instance id, are added before Start so that the connection
// notification cannot be missed. On the first failing step it returns false and leaves the handles
// made so far for StopLink.
bool StartLink() {
  if (g_link.ready) return true;
  Meter_Init();
  MIME_Init();
  AsyncSocket_Init();
  NotificationEndPoint_Create(&g_link.host);
  NotificationEndPoint_SetWorker(g_link.host, false);
  NotificationEndPoint_SetElevated(g_link.host, false);
  char id[kInstanceIdSize] = "";
  NotificationEndPoint_GetInstanceId(g_link.host, id, sizeof id);
  NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", id, &g_link, OnConnected);
  NotificationCenter_AddObserver("Task", "Progress", &g_link, OnReply);
  NotificationEndPoint_Start(g_link.host);
  if (!PumpUntil([] { return NotificationEndPoint_IsRunning(g_link.host); })) return false;
  // The pipe gets the host's web server URL and is then handed to the worker's launch.
  Platform_PipeOpen(&g_link.input, "", 0, 0);
  if (!NotificationEndPoint_WriteWebServerURL(g_link.host, g_link.input, nullptr, 0)) return false;
  if (!Platform_Execute(TARNWELL_ENDPOINT_PEER, "--wfworker --wfendpoint=0 --elevated=1", "", kPlatformExecuteAsInvoker,
                        g_link.input, nullptr, nullptr, &g_link.process))
    return false;
  g_link.ready = PumpUntil([] { return g_link.connected; });
  return g_link.ready;
}

// Passed to the runtime runner from main. It force-terminates the worker and polls its exit code
// up to 200 times at 10 ms, about 2 s, before deleting the handle. It then undoes StartLink's
// set-up in reverse. Each handle is checked for null, so it also works after a StartLink that
// stopped part-way.
void StopLink() {
  if (g_link.process != nullptr) {
    Platform_ProcessForceTerminateById(Platform_ProcessGetId(g_link.process), false);
    int32_t code = 0;
    for (int wait = 0; wait < 200 && !Platform_ProcessGetExitCode(g_link.process, &code); ++wait) usleep(10000);
    Platform_ProcessDelete(&g_link.process);
  }
  if (g_link.input != nullptr) Platform_PipeClose(&g_link.input);
  if (g_link.host != nullptr) NotificationEndPoint_Delete(&g_link.host);
  NotificationCenter_RemoveObserver("Task", "Progress", &g_link, OnReply);
  AsyncSocket_Remove();
  MIME_Remove();
  Meter_Remove();
}

// Fires Task.Pause frames at the rate (0: as fast as the loop goes) for about a second, then asks
// the worker how many it has seen and waits for that answer.
void BM_HostToWorker(benchmark::State& state) {
  if (!StartLink()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  const int64_t rate = state.range(0);
  // A rate of 0 means unpaced, with 100000 frames. Otherwise one second's worth is fired, for
  // example 1000 frames at 1000 a second.
  const int64_t total = rate == 0 ? 100000 : rate;
  void* info = nullptr;
  Dictionary_Create(&info);
  for (auto _ : state) {
    Pump();
    // Asks for the worker's count before firing. That count carries over from earlier runs, so
    // received is taken as the difference. Resetting lastCount after the fire is enough, because a
    // reply can only land during Pump.
    NotificationCenter_FireWithJSON("Task", "Resume", nullptr, "%s", "{}");
    g_link.lastCount = -1;
    PumpUntil([] { return g_link.lastCount >= 0; });
    int64_t seenBefore = g_link.lastCount;
    int64_t startWall = NowNs(CLOCK_MONOTONIC);
    int64_t startCpu = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    int64_t fired = 0;
    while (fired < total) {
      // Paced runs fire the frames due by now plus one. For example, at rate 1000 after 2.5 ms,
      // 2500000*1000/1e9 = 2, plus 1 = 3. Unpaced runs fire batches of 100 per pump. Both are
      // capped at total.
      int64_t due = rate == 0 ? fired + 100 : (NowNs(CLOCK_MONOTONIC) - startWall) * rate / 1000000000 + 1;
      due = std::min(due, total);
      if (fired >= due) {
        // Caught up, so the loop idles as a main loop would; paced figures therefore include the
        // cost that BM_IdleLoop measures.
        usleep(500);
      }
      for (; fired < due; ++fired) {
        Dictionary_SetInt32ByKey(info, "sequence", static_cast<int32_t>(fired));
        NotificationCenter_Fire("Task", "Pause", nullptr, info);
      }
      // Sends the batch just fired and takes in any replies.
      Pump();
    }
    g_link.lastCount = -1;
    NotificationCenter_FireWithJSON("Task", "Resume", nullptr, "%s", "{}");
    // Up to 60 s for the closing count. wall includes this wait, so frames/s covers the time until
    // the worker confirms its count.
    if (!PumpUntil([] { return g_link.lastCount >= 0; }, 60)) {
      state.SkipWithError("the worker did not answer");
      break;
    }
    int64_t wall = NowNs(CLOCK_MONOTONIC) - startWall;
    int64_t cpu = NowNs(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
    int64_t received = g_link.lastCount - seenBefore;
    state.SetIterationTime(static_cast<double>(wall) / 1e9);
    state.counters["frames"] = static_cast<double>(received);
    state.counters["frames/s"] = static_cast<double>(received) * 1e9 / static_cast<double>(wall);
    // The max with 1 keeps the division defined when the worker saw nothing.
    state.counters["host_cpu_us/frame"] =
        static_cast<double>(cpu) / 1000.0 / static_cast<double>(std::max<int64_t>(received, 1));
    // Process processor time summed over all threads, so this can exceed 100.
    state.counters["host_cpu_%"] = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
  }
  Dictionary_Release(&info);
}
// One timed run per rate; UseManualTime reports the wall time set by SetIterationTime rather than
// the loop's own timing.
BENCHMARK(BM_HostToWorker)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The host's loop with the link up and nothing to send: what every frame figure above includes.
void BM_IdleLoop(benchmark::State& state) {
  if (!StartLink()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  for (auto _ : state) {
    int64_t startWall = NowNs(CLOCK_MONOTONIC);
    int64_t startCpu = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    // One second of pumping with a 500 µs sleep per turn, the same idle step as in
    // BM_HostToWorker.
    while (NowNs(CLOCK_MONOTONIC) - startWall < 1000000000) {
      Pump();
      usleep(500);
    }
    int64_t wall = NowNs(CLOCK_MONOTONIC) - startWall;
    state.SetIterationTime(static_cast<double>(wall) / 1e9);
    state.counters["host_cpu_%"] =
        100.0 * static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - startCpu) / static_cast<double>(wall);
  }
}
BENCHMARK(BM_IdleLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One frame at a time: fired in the host, timed by the worker when its end point fires it there.
void BM_HostToWorkerLatency(benchmark::State& state) {
  if (!StartLink()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  std::vector<double> latencies;
  std::vector<double> roundTrips;
  int32_t sequence = 0;
  void* info = nullptr;
  Dictionary_Create(&info);
  for (auto _ : state) {
    ++sequence;
    // Unlike the throughput frames, these ask for an answer. sentNs carries the host's monotonic
    // send time, and the reply brings back latencyNs and this sequence.
    Dictionary_SetBooleanByKey(info, "reply", true);
    Dictionary_SetInt32ByKey(info, "sequence", sequence);
    int64_t sent = NowNs(CLOCK_MONOTONIC);
    Dictionary_SetInt64ByKey(info, "sentNs", sent);
    NotificationCenter_Fire("Task", "Pause", nullptr, info);
    // The sequence is captured by value and raised each iteration, so a late reply to an earlier
    // frame never matches.
    if (!PumpUntil([sequence] { return g_link.lastSequence == sequence; }, 10)) {
      state.SkipWithError("no reply");
      break;
    }
    latencies.push_back(static_cast<double>(g_link.lastLatencyNs) / 1000.0);
    // The round trip also includes the return path and the host's pumping.
    roundTrips.push_back(static_cast<double>(NowNs(CLOCK_MONOTONIC) - sent) / 1000.0);
  }
  Dictionary_Release(&info);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  std::sort(roundTrips.begin(), roundTrips.end());
  // Percentiles are taken by index into the sorted samples. With 500 samples, p50 is index 250 and
  // p99 is index 495.
  state.counters["oneway_p50_us"] = latencies[latencies.size() / 2];
  state.counters["oneway_p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["roundtrip_p50_us"] = roundTrips[roundTrips.size() / 2];
}
BENCHMARK(BM_HostToWorkerLatency)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // StopLink goes to the runner with the log file name.
  return RunBenchmarksOnRuntime(argc, argv, "notificationendpoint_bench.log", StopLink);
}
