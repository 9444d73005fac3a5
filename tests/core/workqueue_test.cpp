// Tests of the work queue's thread pool: which idle thread new work wakes, and that work posted
// while every thread is busy is still served.
#include "core/linux/workqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/linux/platform.h"

namespace {

constexpr int kRounds = 24;

struct ThreadRecord {
  std::mutex mutex;
  std::vector<int32_t> ids;
};

// As many pieces as the pool has threads, each held until all of them run: once they have, every
// thread of the pool has started and waits idle, so that no thread still on its way in takes work
// meant for one already waiting.
struct Meeting {
  int32_t expected;
  std::atomic<int32_t> arrived{0};
};

void Meet(void* context, void*) {
  auto* meeting = static_cast<Meeting*>(context);
  ++meeting->arrived;
  while (meeting->arrived.load() < meeting->expected) std::this_thread::yield();
}

void StartEveryThread(core::WorkQueue* queue) {
  // The pool's own rule for its size.
  Meeting meeting{static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u))};
  for (int32_t index = 0; index < meeting.expected; ++index) queue->Post(Meet, &meeting, nullptr);
  queue->WaitIdle();
}

void RecordThread(void* context, void*) {
  auto* record = static_cast<ThreadRecord*>(context);
  std::lock_guard<std::mutex> hold(record->mutex);
  record->ids.push_back(Platform_ThreadGetCurrentId());
}

// One piece of work at a time, each posted once the one before it has returned: the thread that
// ran the last piece is the one that went idle last, and it takes the next, warm; a pool that
// woke its threads in turn would spread the pieces over all of them.
TEST(WorkQueue, WorkPostedToAnIdlePoolRunsOnTheThreadIdleLast) {
  core::WorkQueue queue("test.workqueue");
  StartEveryThread(&queue);
  ThreadRecord record;
  for (int round = 0; round < kRounds; ++round) {
    queue.Post(RecordThread, &record, nullptr);
    queue.WaitIdle();
  }
  ASSERT_EQ(record.ids.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(std::set<int32_t>(record.ids.begin(), record.ids.end()).size(), 1u);
}

// Two pieces in each round, the first kept running until the second has started: the second goes
// to another thread (the idle one woken last before), and round after round the same two threads
// share the work.
struct PairRound {
  ThreadRecord* record;
  std::atomic<bool> secondStarted{false};
};

void HoldUntilSecond(void* context, void*) {
  auto* round = static_cast<PairRound*>(context);
  RecordThread(round->record, nullptr);
  while (!round->secondStarted.load()) std::this_thread::yield();
}

void ReleaseFirst(void* context, void*) {
  auto* round = static_cast<PairRound*>(context);
  RecordThread(round->record, nullptr);
  round->secondStarted.store(true);
}

TEST(WorkQueue, ConcurrentWorkKeepsToTheThreadsThatRanItBefore) {
  core::WorkQueue queue("test.workqueue");
  StartEveryThread(&queue);
  ThreadRecord record;
  for (int round = 0; round < kRounds; ++round) {
    PairRound pair{&record};
    queue.Post(HoldUntilSecond, &pair, nullptr);
    queue.Post(ReleaseFirst, &pair, nullptr);
    queue.WaitIdle();
  }
  ASSERT_EQ(record.ids.size(), static_cast<size_t>(2 * kRounds));
  EXPECT_EQ(std::set<int32_t>(record.ids.begin(), record.ids.end()).size(), 2u);
}

// Work posted while every thread is busy waits for the first thread that finishes; none is lost and
// the pool still stops cleanly.
struct BusyPool {
  std::atomic<int32_t> running{0};
  std::atomic<bool> release{false};
  std::atomic<int32_t> finished{0};
};

void HoldUntilReleased(void* context, void*) {
  auto* pool = static_cast<BusyPool*>(context);
  ++pool->running;
  while (!pool->release.load()) std::this_thread::yield();
  ++pool->finished;
}

void CountFinished(void* context, void*) { ++static_cast<BusyPool*>(context)->finished; }

TEST(WorkQueue, WorkPostedWhileEveryThreadIsBusyIsServed) {
  BusyPool pool;
  constexpr int32_t kQueuedBehind = 50;
  {
    core::WorkQueue queue("test.workqueue");
    // More holders than any pool has threads: the pool's threads all hold, the rest queue up.
    constexpr int32_t kHolders = 32;
    for (int32_t index = 0; index < kHolders; ++index) queue.Post(HoldUntilReleased, &pool, nullptr);
    while (pool.running.load() < 4) std::this_thread::yield();
    for (int32_t index = 0; index < kQueuedBehind; ++index) queue.Post(CountFinished, &pool, nullptr);
    pool.release.store(true);
    queue.WaitIdle();
    EXPECT_EQ(pool.finished.load(), kHolders + kQueuedBehind);
  }
}

}  // namespace
