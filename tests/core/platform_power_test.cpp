// Tests of the keep-awake window on a controlled clock with a recording inhibitor: the inhibitor is
// taken, held while the window's end lies ahead, and released by "off", at the end (by the check
// and by the watcher thread), with none left afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "tests/core/test-support.h"

namespace {

// Records every take and release with the clock's reading.
struct RecordingInhibitor {
  // This lock guards every field below, because Take and Release can also run on the keep-awake
  // watcher thread.
  std::mutex lock;
  // Notified on each release, so that a test can wait for the watcher thread.
  std::condition_variable released;
  std::vector<std::string> events;
  // Lock ids count up from 40. Release checks that it gets back the id that is held.
  int32_t nextLock = 40;
  // The value is -1 while no lock is held, which Held() tests.
  int32_t held = -1;
  bool refuse = false;
};

RecordingInhibitor* g_inhibitor = nullptr;
// Atomic because the watcher thread reads the clock while the tests move it.
std::atomic<double> g_now{1000};

double ControlledClock() { return g_now.load(); }

// Whole seconds are used, so 1400.0 gives "@1400".
std::string At() { return "@" + std::to_string(static_cast<int>(g_now.load())); }

// A refusal records "refused" and returns -1. Otherwise the call checks that no lock is already
// held and that the reason names the process id, then records an event such as "take sleep:idle
// block@1000".
int32_t RecordTake(void* user, const char* what, const char*, const char* why, const char* mode) {
  RecordingInhibitor* self = static_cast<RecordingInhibitor*>(user);
  std::lock_guard<std::mutex> hold(self->lock);
  if (self->refuse) {
    self->events.push_back("refused" + At());
    return -1;
  }
  EXPECT_EQ(self->held, -1) << "a second inhibitor while one is held";
  EXPECT_NE(std::string(why).find("System Activity (PID: "), std::string::npos);
  self->held = self->nextLock++;
  self->events.push_back(std::string("take ") + what + " " + mode + At());
  return self->held;
}

void RecordRelease(void* user, int32_t lock) {
  RecordingInhibitor* self = static_cast<RecordingInhibitor*>(user);
  std::lock_guard<std::mutex> hold(self->lock);
  EXPECT_EQ(lock, self->held);
  self->held = -1;
  self->events.push_back("release" + At());
  self->released.notify_all();
}

constexpr PlatformPowerInhibitorVptr kRecordingVptr = {.Take = RecordTake, .Release = RecordRelease};

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    g_inhibitor = &recorder_;
    g_now = 1000;
    // The inhibitor pairs the recording functions with recorder_, which reaches them as their user
    // pointer.
    PlatformPowerInhibitor inhibitor = {&kRecordingVptr, &recorder_};
    Platform_SetPowerInhibitor(&inhibitor);
    Platform_SetPowerClockHook(ControlledClock);
  }
  void TearDown() override {
    // Switching off first releases any held lock into the recorder while it is still installed and
    // recorder_ is still alive.
    Platform_PreventSystemSleep(false);
    Platform_SetPowerInhibitor(nullptr);
    Platform_SetPowerClockHook(nullptr);
    g_inhibitor = nullptr;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    return recorder_.events;
  }
  bool Held() {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    return recorder_.held >= 0;
  }
  RecordingInhibitor recorder_;
};

TEST_F(KeepAwakeTest, HeldUntil300SecondsAfterTheLastCall) {
  ASSERT_TRUE(Platform_PreventSystemSleep(true));
  g_now = 1100;
  // The second call takes no new lock; it only moves the window's end to 1100 + 300 = 1400.
  ASSERT_TRUE(Platform_PreventSystemSleep(true));  // the window now ends at 1400
  g_now = 1399;
  // At 1399 the end still lies ahead, so the lock stays held. At 1400 the end has been reached,
  // and the check releases it.
  Platform_CheckSystemSleepDeadline();
  EXPECT_TRUE(Held());
  g_now = 1400;
  Platform_CheckSystemSleepDeadline();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Events(), (std::vector<std::string>{"take sleep:idle block@1000", "release@1400"}));
}

TEST_F(KeepAwakeTest, OffReleasesAtOnceAndOnReturnsIt) {
  ASSERT_TRUE(Platform_PreventSystemSleep(true));
  g_now = 1010;
  ASSERT_TRUE(Platform_PreventSystemSleep(false));
  EXPECT_FALSE(Held());
  // With nothing held, "off" still gives true and records no event.
  ASSERT_TRUE(Platform_PreventSystemSleep(false));  // nothing left to release
  g_now = 1020;
  ASSERT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_TRUE(Held());
  EXPECT_EQ(Events(), (std::vector<std::string>{"take sleep:idle block@1000", "release@1010",
                                                "take sleep:idle block@1020"}));
}

TEST_F(KeepAwakeTest, TheWatcherReleasesAtTheEndWithoutAnyCall) {
  ASSERT_TRUE(Platform_PreventSystemSleep(true));
  g_now = 1300;
  Platform_SetPowerClockHook(ControlledClock);  // the watcher reads the moved clock
  std::unique_lock<std::mutex> hold(recorder_.lock);
  // This waits up to 30 real seconds, with the predicate tested under the lock. At 1300 the window
  // that began at 1000 has ended, so the watcher releases the lock without any call from the test.
  ASSERT_TRUE(recorder_.released.wait_for(hold, std::chrono::seconds(30), [this] { return recorder_.held < 0; }));
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"take sleep:idle block@1000", "release@1300"}));
}

TEST_F(KeepAwakeTest, AnInhibitorThatCannotBeHadGivesFalseAndHoldsNothing) {
  // A refused take gives false and holds nothing, so the next call at 1005 takes a lock at once.
  recorder_.refuse = true;
  EXPECT_FALSE(Platform_PreventSystemSleep(true));
  recorder_.refuse = false;
  g_now = 1005;
  EXPECT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(Events(), (std::vector<std::string>{"refused@1000", "take sleep:idle block@1005"}));
}

}  // namespace
