// The runtime the engine and notification benchmarks run on: logging into a file of the
// temporary folder, threads, the event queue, the notification center and interop, started
// around Google Benchmark's run and removed after it; beforeRemove (if any) runs between the two,
// for what the benchmarks started on top of the runtime.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"

inline int RunBenchmarksOnRuntime(int argc, char** argv, const std::string& logName,
                                  const std::function<void()>& beforeRemove = {}) {
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  Debug_Init((logDirectory / logName).string().c_str(), "bench", 0);
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  Interop_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (beforeRemove) beforeRemove();
  Interop_Remove();
  NotificationCenter_Remove();
  EventQueue_Flush(nullptr);
  EventQueue_Remove();
  Thread_Remove();
  Debug_Remove();
  return 0;
}
