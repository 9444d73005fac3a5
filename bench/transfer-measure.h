// Side-by-side rounds of the web benchmarks: wall and CPU time of one round of ours (this process,
// every thread) and of one round of the peer (a child program, its own CPU), summed over the
// interleaved rounds and reported as ratios and as CPU time per transfer and per MiB.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace benchtransfer {

struct Usage {
  double cpuSeconds = 0;
  // Pages touched for the first time: on some virtual machines each costs more than a copy of it.
  double pageFaults = 0;
};

inline Usage CurrentUsage(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

struct Totals {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double pageFaults = 0;
};

// Runs round() once, adding its wall time and the CPU time of `who` (RUSAGE_SELF for ours,
// RUSAGE_CHILDREN for a peer program that was waited for inside the round).
inline void MeasureRound(int who, Totals* totals, const std::function<void()>& round) {
  Usage before = CurrentUsage(who);
  auto start = std::chrono::steady_clock::now();
  round();
  totals->wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Usage after = CurrentUsage(who);
  totals->cpuSeconds += after.cpuSeconds - before.cpuSeconds;
  totals->pageFaults += after.pageFaults - before.pageFaults;
}

// Ours and the peer in turns, the order swapped every round so neither always runs on a machine the
// other just warmed or loaded. The benchmark's own time is ours (manual time).
inline void RunInterleaved(benchmark::State& state, int64_t transfersPerRound, int64_t bytesPerTransfer,
                           const std::function<void()>& ours, const std::function<void()>& peer) {
  Totals our;
  Totals their;
  int64_t rounds = 0;
  for (auto _ : state) {
    Totals before = our;
    if (rounds % 2 == 0) {
      MeasureRound(RUSAGE_SELF, &our, ours);
      MeasureRound(RUSAGE_CHILDREN, &their, peer);
    } else {
      MeasureRound(RUSAGE_CHILDREN, &their, peer);
      MeasureRound(RUSAGE_SELF, &our, ours);
    }
    state.SetIterationTime(our.wallSeconds - before.wallSeconds);
    rounds++;
  }
  double transfers = static_cast<double>(rounds * transfersPerRound);
  double mebibytes = transfers * static_cast<double>(bytesPerTransfer) / (1024.0 * 1024.0);
  if (transfers == 0 || our.wallSeconds <= 0 || their.wallSeconds <= 0) return;
  // Rate ratio: above 1 means ours moved the same transfers in less wall time.
  state.counters["vs_peer"] = their.wallSeconds / our.wallSeconds;
  state.counters["cpu_us_per_transfer"] = our.cpuSeconds * 1e6 / transfers;
  state.counters["peer_cpu_us_per_transfer"] = their.cpuSeconds * 1e6 / transfers;
  state.counters["cpu_ms_per_MiB"] = our.cpuSeconds * 1e3 / mebibytes;
  state.counters["peer_cpu_ms_per_MiB"] = their.cpuSeconds * 1e3 / mebibytes;
  state.counters["faults_per_transfer"] = our.pageFaults / transfers;
  state.counters["peer_faults_per_transfer"] = their.pageFaults / transfers;
  state.counters["peer_per_s"] = transfers / their.wallSeconds;
  state.SetItemsProcessed(rounds * transfersPerRound);
  state.SetBytesProcessed(rounds * transfersPerRound * bytesPerTransfer);
}

}  // namespace benchtransfer
