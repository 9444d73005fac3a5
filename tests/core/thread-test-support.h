// Shared helpers of the thread and event-queue tests: starting both modules and a clock the test
// moves by hand, so nothing depends on how fast the machine runs.
#pragma once

#include <atomic>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/core/test-support.h"

namespace threadtest {

inline void StartThreadsAndQueues() {
  TestCore_Init();
  Thread_Init();  // false after the first call of the process; the main thread stays the same
  EventQueue_Init();
}

// The controlled time, in Time_GetCurrent seconds; events may move it forward themselves.
inline std::atomic<double> g_fakeNow{1000.0};
inline double FakeClock() { return g_fakeNow.load(); }

// Replaces the clock of the thread and queue modules for one test.
class ScopedFakeClock {
 public:
  ScopedFakeClock() {
    g_fakeNow = 1000.0;
    Thread_SetClockHook(FakeClock);
  }
  ~ScopedFakeClock() { Thread_SetClockHook(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void Advance(double seconds) { g_fakeNow = g_fakeNow.load() + seconds; }
};

// Drops wake-ups left on the main thread by earlier tests.
inline void DrainMainWakeUps() {
  while (Thread_Wait(0)) {
  }
}

}  // namespace threadtest
