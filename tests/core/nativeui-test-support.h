// The fixture of the native user interface tests: the core, threads and the notification center
// started, the recording back end and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "core/core.h"
#include "core/linux/nativeui-backend.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/thread-test-support.h"

namespace nativeuitest {

// Milliseconds of the interface clock while a test runs.
inline std::atomic<uint64_t> g_nowMs{1000};
inline uint64_t FakeClockMs() {
  return g_nowMs.load();
}

// NativeUI_Init installs its own abort hook; death tests still need the abort text on stderr.
inline void AbortToStandardError(const char*, int32_t, const char* text) {
  fputs(text, stderr);
  fflush(stderr);
}

class NativeUIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    threadtest::StartThreadsAndQueues();
    NotificationCenter_Init();
    Fake().Reset();
    Fake().displayAvailable = displayAvailable_;
    g_nowMs = 1000;
    NativeUI_SetClockHook(FakeClockMs);
    NativeUI_SetBackend(&kFakeBackend);
    ASSERT_TRUE(NativeUI_Init());
    Debug_AbortOverride(AbortToStandardError);
  }
  void TearDown() override {
    NativeUI_Remove();
    NativeUI_SetBackend(nullptr);
    NativeUI_SetClockHook(nullptr);
    NativeUI_WindowSenderOverride(nullptr);
    NotificationCenter_Remove();
    Debug_AbortOverride(AbortToStandardError);
  }
  void Advance(uint64_t milliseconds) { g_nowMs = g_nowMs.load() + milliseconds; }

  bool displayAvailable_ = true;
};

}  // namespace nativeuitest
