// The host's main loop on GLib: the 15 ms pass, the wake-up that brings a worker's event to the
// main thread, the end of the loop when the pass says the application has ended, and the
// terminate logic for quit requests.
#include "host/linux/hostloop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

int g_passesLeft = 0;
bool Ready() { return true; }
bool KeepRunning() { return true; }
bool EndAfterCountdown() { return --g_passesLeft > 0; }

class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadtest::StartThreadsAndQueues();
    threadtest::DrainMainWakeUps();
    EventQueue_Flush(nullptr);
  }
  void TearDown() override {
    Thread_SetUnhandledSignal(nullptr);
    HostLoop_Remove();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(HostLoopTest, WorkerEventRunsOnTheMainThreadWithinOnePass) {
  ASSERT_TRUE(HostLoop_Init(KeepRunning, Ready));
  Thread_SetUnhandledSignal(HostLoop_MainThreadSignal);
  std::atomic<int32_t> ranOn{-1};
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &ranOn, [](void* user) -> int32_t {
    EventQueue_Add(nullptr, user, nullptr, 0, [](void* instance, void*) {
      static_cast<std::atomic<int32_t>*>(instance)->store(Thread_GetCurrentId());
    });
    return 0;
  }));
  ASSERT_TRUE(Thread_Join(-1, &thread));
  uint64_t before = HostLoop_GetPassCount();
  // The pass here never flushes the queue, so only the wake-up can run the event. The timer keeps
  // the context from blocking for good; the bound keeps a broken wake-up from hanging the test.
  for (int turn = 0; turn < 200 && ranOn.load() == -1; turn++) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ranOn.load(), Thread_GetMainId());
  EXPECT_LE(HostLoop_GetPassCount() - before, 1u);
}

TEST_F(HostLoopTest, WithoutTheWakeUpTheEventWaits) {
  ASSERT_TRUE(HostLoop_Init(KeepRunning, Ready));
  std::atomic<int32_t> ranOn{-1};
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &ranOn, [](void* user) -> int32_t {
    EventQueue_Add(nullptr, user, nullptr, 0, [](void* instance, void*) {
      static_cast<std::atomic<int32_t>*>(instance)->store(Thread_GetCurrentId());
    });
    return 0;
  }));
  ASSERT_TRUE(Thread_Join(-1, &thread));
  uint64_t before = HostLoop_GetPassCount();
  while (HostLoop_GetPassCount() - before < 2) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ranOn.load(), -1);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(ranOn.load(), Thread_GetMainId());
}

TEST_F(HostLoopTest, LoopEndsWhenThePassSaysTheApplicationEnded) {
  g_passesLeft = 3;
  ASSERT_TRUE(HostLoop_Init(EndAfterCountdown, Ready));
  EXPECT_FALSE(HostLoop_IsShutdown());
  ASSERT_TRUE(HostLoop_Run());
  EXPECT_TRUE(HostLoop_IsShutdown());
  EXPECT_EQ(HostLoop_GetPassCount(), 3u);
}

bool g_running = true;
int g_shutdownCalls = 0;
bool IsRunning() { return g_running; }
bool Shutdown() {
  g_shutdownCalls++;
  return true;
}

TEST_F(HostLoopTest, QuitWhileRunningBecomesAShutDownRequest) {
  ASSERT_TRUE(HostLoop_Init(KeepRunning, Ready));
  g_running = true;
  g_shutdownCalls = 0;
  EXPECT_FALSE(HostLoop_RequestTerminate(IsRunning, Shutdown));
  EXPECT_EQ(g_shutdownCalls, 1);
  g_running = false;
  EXPECT_TRUE(HostLoop_RequestTerminate(IsRunning, Shutdown));
  EXPECT_EQ(g_shutdownCalls, 1);
}

}  // namespace
