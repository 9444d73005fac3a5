// Tests of the readiness sources under the asynchronous sockets: they fire only while resumed (and
// at once when resumed after readiness was reported), a handler that leaves its source ready runs
// again, one source's handler never runs twice at once, and a cancel tears the source down exactly
// once, after a running handler has returned.
#include "core/linux/eventsource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "core/linux/platform.h"
#include "core/linux/workqueue.h"
#include "tests/core/test-support.h"

namespace {

constexpr int32_t kSettleMs = 50;
constexpr int32_t kGenerousWaitMs = 20000;

bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousWaitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Platform_SleepMS(1);
  }
  return true;
}

// What the handlers of one registration saw.
struct Watched {
  int32_t descriptor = -1;
  bool consume = true;  // read the byte that made the descriptor ready
  std::atomic<bool> holdHandler{false};
  std::atomic<int32_t> runs{0};
  std::atomic<int32_t> inside{0};
  std::atomic<int32_t> overlaps{0};
  std::atomic<int32_t> writeRuns{0};
  std::atomic<int32_t> teardowns{0};
  std::atomic<int32_t> teardownsWhileInside{0};
};

// Takes every byte (the descriptor is drained) or none (it stays ready and the source runs again).
bool OnReadable(void* context) {
  auto* watched = static_cast<Watched*>(context);
  if (watched->inside.fetch_add(1) != 0) ++watched->overlaps;
  if (watched->consume) {
    char bytes[64];
    while (read(watched->descriptor, bytes, sizeof(bytes)) > 0) {
    }
  }
  ++watched->runs;
  Platform_SleepMS(1);
  while (watched->holdHandler.load()) Platform_SleepMS(1);
  watched->inside.fetch_sub(1);
  return watched->consume;
}

bool OnWritable(void* context) {
  ++static_cast<Watched*>(context)->writeRuns;
  return true;
}

void OnTeardown(void* context) {
  auto* watched = static_cast<Watched*>(context);
  if (watched->inside.load() != 0) ++watched->teardownsWhileInside;
  ++watched->teardowns;
}

class EventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    watched_.descriptor = pipe_[0];
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  void Poke() {
    ssize_t written = write(pipe_[1], "x", 1);
    (void)written;
  }

  core::WorkQueue queue_{"test.events"};
  core::EventReactor reactor_{&queue_, "test.reactor"};
  int32_t pipe_[2] = {-1, -1};
  Watched watched_;
};

TEST_F(EventSourceTest, FiresOnlyWhileResumed) {
  core::EventSource* source = nullptr;
  ASSERT_TRUE(reactor_.Register(pipe_[0], &watched_, OnReadable, OnTeardown, nullptr, nullptr, &source, nullptr));
  Poke();
  Platform_SleepMS(kSettleMs);
  EXPECT_EQ(watched_.runs.load(), 0) << "sources start suspended";
  reactor_.Resume(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.runs.load() == 1; }));
  Poke();
  ASSERT_TRUE(WaitUntil([&] { return watched_.runs.load() == 2; }));
  reactor_.Suspend(source);
  Poke();
  Platform_SleepMS(kSettleMs);
  EXPECT_EQ(watched_.runs.load(), 2);
  reactor_.Resume(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.runs.load() == 3; }));
  reactor_.Cancel(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.teardowns.load() == 1; }));
  Poke();
  Platform_SleepMS(kSettleMs);
  EXPECT_EQ(watched_.runs.load(), 3) << "a cancelled source never fires";
}

TEST_F(EventSourceTest, OneSourceNeverRunsItsHandlerTwiceAtOnce) {
  watched_.consume = false;  // the handler leaves the source ready, so it runs again and again
  core::EventSource* source = nullptr;
  ASSERT_TRUE(reactor_.Register(pipe_[0], &watched_, OnReadable, OnTeardown, nullptr, nullptr, &source, nullptr));
  Poke();
  reactor_.Resume(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.runs.load() >= 100; }));
  reactor_.Cancel(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.teardowns.load() == 1; }));
  EXPECT_EQ(watched_.overlaps.load(), 0);
  EXPECT_EQ(watched_.teardownsWhileInside.load(), 0);
}

TEST_F(EventSourceTest, CancelDuringTheHandlerTearsDownAfterIt) {
  core::EventSource* source = nullptr;
  ASSERT_TRUE(reactor_.Register(pipe_[0], &watched_, OnReadable, OnTeardown, nullptr, nullptr, &source, nullptr));
  watched_.holdHandler = true;
  Poke();
  reactor_.Resume(source);
  ASSERT_TRUE(WaitUntil([&] { return watched_.inside.load() == 1; }));
  reactor_.Cancel(source);
  reactor_.Cancel(source);  // a second cancel changes nothing
  Platform_SleepMS(kSettleMs);
  EXPECT_EQ(watched_.teardowns.load(), 0) << "the handler is still running";
  watched_.holdHandler = false;
  ASSERT_TRUE(WaitUntil([&] { return watched_.teardowns.load() == 1; }));
  queue_.WaitIdle();
  EXPECT_EQ(watched_.teardowns.load(), 1);
  EXPECT_EQ(watched_.teardownsWhileInside.load(), 0);
}

TEST_F(EventSourceTest, ReadAndWriteSourcesOfOneDescriptor) {
  core::EventSource* readSource = nullptr;
  core::EventSource* writeSource = nullptr;
  // The pipe's write end is writable at once; its read side never becomes ready.
  watched_.descriptor = pipe_[1];
  ASSERT_TRUE(reactor_.Register(pipe_[1], &watched_, OnReadable, OnTeardown, OnWritable, OnTeardown, &readSource,
                                &writeSource));
  ASSERT_NE(writeSource, nullptr);
  reactor_.Resume(readSource);
  reactor_.Resume(writeSource);
  ASSERT_TRUE(WaitUntil([&] { return watched_.writeRuns.load() >= 1; }));
  reactor_.Suspend(writeSource);
  int32_t seen = watched_.writeRuns.load();
  Platform_SleepMS(kSettleMs);
  EXPECT_LE(watched_.writeRuns.load(), seen + 1) << "at most one event already on its way";
  EXPECT_EQ(watched_.runs.load(), 0);
  reactor_.Cancel(writeSource);
  reactor_.Cancel(readSource);
  ASSERT_TRUE(WaitUntil([&] { return watched_.teardowns.load() == 2; }));
}

}  // namespace
