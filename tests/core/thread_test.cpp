// Tests of the worker threads: start and join, their own event queues, waking and exit requests,
// ids that are never reused, the host's wake-up hook, the watchdog and main-thread affinity.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using threadtest::DrainMainWakeUps;
using threadtest::ScopedFakeClock;
using threadtest::StartThreadsAndQueues;

// Objects whose deletes are counted, to prove who keeps what alive.
std::atomic<int> g_liveObjects{0};
std::atomic<int> g_deletedObjects{0};
struct CountedObject {
  int value = 0;
  CountedObject() { g_liveObjects++; }
  ~CountedObject() {
    g_liveObjects--;
    g_deletedObjects++;
  }
};

int32_t ReturnSeven(void*) { return 7; }

void SetFlag(void* instance, void*) { static_cast<std::atomic<bool>*>(instance)->store(true); }

TEST(Thread, WorkerThatReturnsAtOnceIsJoinedAndCleared) {
  StartThreadsAndQueues();
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, ReturnSeven));
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(Thread_GetId(thread), 0);
  EXPECT_NE(Thread_GetId(thread), Thread_GetMainId());
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(Thread_Join(0, &thread));  // a null handle is joined at once
  EXPECT_EQ(Thread_GetId(nullptr), 0);
}

// The usual worker loop: leave on an exit request, tick (runs queued events), wait for a wake-up.
struct LoopState {
  std::atomic<int32_t> id{0};
  std::atomic<int> ticks{0};
  std::atomic<bool> sawOwnQueue{false};
};

int32_t WorkerLoop(void* user) {
  auto* state = static_cast<LoopState*>(user);
  state->id = Thread_GetCurrentId();
  EventQueue own = Thread_GetCurrentEventQueueHandle();
  EventQueue byId = Thread_GetEventQueueHandle(Thread_GetCurrentId());
  state->sawOwnQueue = own != nullptr && own == byId && EventQueue_GetThreadId(own) == Thread_GetCurrentId();
  EventQueue_Release(&own);
  EventQueue_Release(&byId);
  while (!Thread_WaitForExit(0)) {
    Thread_Tick();
    state->ticks++;
    Thread_Wait(20);
  }
  return 3;
}

struct WorkerRecord {
  std::vector<int> labels;
  std::atomic<int> wrongThread{0};
  std::atomic<int32_t> expectedId{0};
};

void RecordOnWorker(void* instance, void* payload) {
  auto* record = static_cast<WorkerRecord*>(instance);
  if (Thread_GetCurrentId() != record->expectedId) record->wrongThread++;
  int label = 0;
  memcpy(&label, payload, sizeof(label));
  record->labels.push_back(label);
}

void DeleteCounted(void* instance, void*) { delete static_cast<CountedObject*>(instance); }

TEST(Thread, WorkerRunsEventsPostedToItsOwnQueueInOrder) {
  StartThreadsAndQueues();
  LoopState state;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WorkerLoop));
  int32_t id = Thread_GetId(thread);

  EventQueue queue = Thread_GetEventQueueHandle(id);
  ASSERT_NE(queue, nullptr);
  WorkerRecord record;
  record.expectedId = id;
  int deletesBefore = g_deletedObjects;
  for (int label = 0; label < 200; label++) {
    EventQueue_Add(queue, &record, &label, sizeof(label), RecordOnWorker);
    EventQueue_Add(queue, new CountedObject(), nullptr, 0, DeleteCounted);
  }
  EventQueue_Release(&queue);

  EXPECT_TRUE(Thread_SignalExit(id));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
  // Whatever the loop left behind ran in the drain before the worker finished.
  ASSERT_EQ(record.labels.size(), 200u);
  for (int label = 0; label < 200; label++) EXPECT_EQ(record.labels[label], label);
  EXPECT_EQ(record.wrongThread, 0);
  EXPECT_EQ(g_deletedObjects - deletesBefore, 200);
  EXPECT_EQ(g_liveObjects, 0);
  EXPECT_TRUE(state.sawOwnQueue);
  EXPECT_EQ(state.id, id);
}

int32_t WakeOnceAndTick(void*) {
  Thread_Wait(-1);
  Thread_Tick();
  return 0;
}

// The first post may come before the new thread has run at all; it must still wake the worker.
// Twenty rounds of: start a thread with begin, post to its queue at once, join; the post ran.
void PostRightAfterStartRuns(bool (*begin)(Thread*, void*, ThreadFunction)) {
  StartThreadsAndQueues();
  for (int round = 0; round < 20; round++) {
    Thread thread = nullptr;
    ASSERT_TRUE(begin(&thread, nullptr, WakeOnceAndTick));
    EventQueue queue = Thread_GetEventQueueHandle(Thread_GetId(thread));
    ASSERT_EQ(EventQueue_GetThreadId(queue), Thread_GetId(thread));
    std::atomic<bool> ran{false};
    EventQueue_Add(queue, &ran, nullptr, 0, SetFlag);
    EventQueue_Release(&queue);
    ASSERT_TRUE(Thread_Join(-1, &thread));
    EXPECT_TRUE(ran);
  }
  DrainMainWakeUps();
}

TEST(Thread, PostRightAfterStartWakesTheWorker) { PostRightAfterStartRuns(Thread_Begin); }

TEST(Thread, JoinTimesOutWhileTheWorkerRunsAndExitRequestsStick) {
  StartThreadsAndQueues();
  LoopState state;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WorkerLoop));
  Thread kept = thread;
  EXPECT_FALSE(Thread_Join(0, &thread));
  EXPECT_EQ(thread, kept);  // still valid, joined again below
  EXPECT_FALSE(Thread_SignalExit(Thread_GetMainId()));
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
}

int32_t WaitForExitTwice(void* user) {
  auto* seen = static_cast<std::atomic<int>*>(user);
  while (!Thread_WaitForExit(10)) {
  }
  if (Thread_WaitForExit(0)) (*seen)++;
  if (Thread_WaitForExit(-1)) (*seen)++;
  return 0;
}

TEST(Thread, ExitSignalStaysSet) {
  StartThreadsAndQueues();
  std::atomic<int> seen{0};
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &seen, WaitForExitTwice));
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(seen, 2);
}

TEST(Thread, WakeSignalIsAutoReset) {
  StartThreadsAndQueues();
  DrainMainWakeUps();
  EXPECT_FALSE(Thread_WaitForExit(0));  // nothing sets the main exit signal
  EXPECT_TRUE(Thread_Signal(Thread_GetMainId()));
  EXPECT_TRUE(Thread_Signal(Thread_GetMainId()));
  EXPECT_TRUE(Thread_Wait(0));
  EXPECT_FALSE(Thread_Wait(0));
}

std::vector<std::pair<int32_t, bool>> g_unhandled;
void RecordUnhandled(int32_t threadId, bool event) { g_unhandled.emplace_back(threadId, event); }

TEST(Thread, WakeUpsWithoutAWorkerReachTheMainThreadAndTheHostHook) {
  StartThreadsAndQueues();
  DrainMainWakeUps();
  g_unhandled.clear();
  Thread_SetUnhandledSignal(RecordUnhandled);
  EXPECT_TRUE(Thread_Signal(0x7FFFFFF0));
  EXPECT_TRUE(Thread_Wait(0));
  EXPECT_TRUE(Thread_SignalEvent(0x7FFFFFF1));

  // An event posted to the Global queue from a worker wakes the host for the main thread.
  std::atomic<int> ran{0};
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &ran, [](void* user) -> int32_t {
    EventQueue_Add(nullptr, user, nullptr, 0, [](void* instance, void*) { (*static_cast<std::atomic<int>*>(instance))++; });
    return 0;
  }));
  ASSERT_TRUE(Thread_Join(-1, &thread));
  Thread_SetUnhandledSignal(nullptr);
  EXPECT_TRUE(Thread_Signal(0x7FFFFFF2));

  ASSERT_EQ(g_unhandled.size(), 3u);
  EXPECT_EQ(g_unhandled[0], std::make_pair(int32_t{0x7FFFFFF0}, false));
  EXPECT_EQ(g_unhandled[1], std::make_pair(int32_t{0x7FFFFFF1}, true));
  EXPECT_EQ(g_unhandled[2], std::make_pair(Thread_GetMainId(), true));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(ran, 1);
  DrainMainWakeUps();
}

TEST(Thread, MainThreadHasNoQueueHandleOfItsOwn) {
  StartThreadsAndQueues();
  EXPECT_EQ(Thread_GetCurrentEventQueueHandle(), nullptr);
  EXPECT_EQ(Thread_GetMainEventQueueHandle(), nullptr);
  EXPECT_EQ(Thread_GetEventQueueHandle(Thread_GetMainId()), nullptr);
  EXPECT_EQ(Thread_GetMainId(), Thread_GetCurrentId());
}

// A finished worker's id must never lead to a later worker: ids are not reused.
TEST(Thread, IdsOfFinishedWorkersReachNoOtherWorker) {
  StartThreadsAndQueues();
  std::vector<int32_t> ids;
  for (int i = 0; i < 20; i++) {
    Thread thread = nullptr;
    ASSERT_TRUE(Thread_Begin(&thread, nullptr, ReturnSeven));
    ids.push_back(Thread_GetId(thread));
    ASSERT_TRUE(Thread_Join(-1, &thread));
  }
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  LoopState state;
  Thread live = nullptr;
  ASSERT_TRUE(Thread_Begin(&live, &state, WorkerLoop));
  int instance = 0;
  for (int32_t stale : ids) {
    EXPECT_NE(stale, Thread_GetId(live));
    EXPECT_FALSE(EventQueue_AddProcessByThreadId(stale, &instance, [](void*, void*) { ADD_FAILURE(); }));
    EXPECT_FALSE(Thread_SignalExit(stale));
    EXPECT_EQ(Thread_GetEventQueueHandle(stale), nullptr);
  }
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(live)));
  EXPECT_TRUE(Thread_Join(-1, &live));
  DrainMainWakeUps();
}

TEST(Thread, ProcessByThreadIdReachesAWorker) {
  StartThreadsAndQueues();
  LoopState state;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WorkerLoop));
  std::atomic<int> runs{0};
  auto bump = [](void* instance, void*) { (*static_cast<std::atomic<int>*>(instance))++; };
  EXPECT_TRUE(EventQueue_AddProcessByThreadId(Thread_GetId(thread), &runs, bump));
  while (runs == 0) Platform_Yield();
  EXPECT_TRUE(EventQueue_RemoveInstanceByThreadId(Thread_GetId(thread), &runs));
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(runs, 1);
}

// A worker that posts itself an event for later and returns: the drain keeps it alive until then.
struct LateEvent {
  std::atomic<bool> posted{false};
  std::atomic<bool> ran{false};
};

int32_t PostLateAndReturn(void* user) {
  auto* late = static_cast<LateEvent*>(user);
  EventQueue own = Thread_GetCurrentEventQueueHandle();
  EventQueue_AddDelay(own, late, nullptr, 0, [](void* instance, void*) { static_cast<LateEvent*>(instance)->ran = true; },
                      5.0);
  EventQueue_Release(&own);
  late->posted = true;
  return 0;
}

TEST(Thread, QueuedEventsKeepAFinishingWorkerAliveUntilTheyRan) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  LateEvent late;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &late, PostLateAndReturn));
  // The clock may only move once the event is queued, or it would be due 5 seconds after the move.
  while (!late.posted) Platform_Yield();
  EXPECT_FALSE(Thread_Join(50, &thread));
  EXPECT_FALSE(late.ran);
  clock.Advance(5.0);
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_TRUE(late.ran);
}

// A queue reference taken while the worker ran stays usable after the worker is gone.
TEST(Thread, QueueReferenceOutlivesItsWorker) {
  StartThreadsAndQueues();
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, [](void*) -> int32_t {
    Thread_WaitForExit(-1);
    return 0;
  }));
  EventQueue queue = Thread_GetEventQueueHandle(Thread_GetId(thread));
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  ASSERT_TRUE(Thread_Join(-1, &thread));

  int deletesBefore = g_deletedObjects;
  auto* object = new CountedObject();
  EventQueue_Add(queue, object, nullptr, 0, DeleteCounted);
  EXPECT_EQ(EventQueue_Release(&queue), 0);
  // Nobody runs it any more: freed without the call, so the object is still alive.
  EXPECT_EQ(g_deletedObjects, deletesBefore);
  EXPECT_EQ(g_liveObjects, 1);
  delete object;
  EXPECT_EQ(g_liveObjects, 0);
  DrainMainWakeUps();
}

// Ticks only when woken, so each tick reads the clock after the post that woke it: the test
// decides exactly which clock value every tick records.
int32_t TickWhenWoken(void*) {
  while (!Thread_WaitForExit(0)) {
    Thread_Wait(-1);
    Thread_Tick();
  }
  return 0;
}

// Returns once the worker has ticked after the clock reached its current value.
void WaitForTickAfterNow(int32_t id) {
  std::atomic<bool> ran{false};
  EventQueue queue = Thread_GetEventQueueHandle(id);
  EventQueue_Add(queue, &ran, nullptr, 0, SetFlag);
  EventQueue_Release(&queue);
  while (!ran) Platform_Yield();
}

TEST(Thread, TickingWorkerNeverTripsTheWatchdog) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, TickWhenWoken));
  for (int minute = 0; minute < 5; minute++) {
    clock.Advance(59.0);
    EXPECT_TRUE(Thread_CheckForDeadlock());
    WaitForTickAfterNow(Thread_GetId(thread));
  }
  clock.Advance(60.0);
  EXPECT_TRUE(Thread_CheckForDeadlock());  // exactly 60 seconds of silence still passes
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  clock.Advance(600.0);
  EXPECT_TRUE(Thread_CheckForDeadlock());  // a finished worker is no longer watched
}

TEST(ThreadDeathTest, SilentWorkerTripsTheWatchdog) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, [](void*) -> int32_t {
    Thread_WaitForExit(-1);
    return 0;
  }));
  clock.Advance(60.0);
  EXPECT_TRUE(Thread_CheckForDeadlock());
  clock.Advance(1.0);
  EXPECT_DEATH(Thread_CheckForDeadlock(),
               "Assertion failed \\(current_time - thread->last_tick_time <= 60.0F\\) Deadlock detected on thread "
               "[0-9]+");
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
}

int32_t AssertMainFromWorker(void*) {
  Thread_AssertMainThread();
  return 0;
}

TEST(ThreadDeathTest, MainThreadAffinity) {
  StartThreadsAndQueues();
  Thread_AssertMainThread();  // the main thread passes
  EXPECT_DEATH(
      {
        Thread thread = nullptr;
        Thread_Begin(&thread, nullptr, AssertMainFromWorker);
        Thread_Join(-1, &thread);
      },
      "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main thread");
}

TEST(ThreadDeathTest, MisuseAborts) {
  StartThreadsAndQueues();
  Thread thread = nullptr;
  EXPECT_DEATH(Thread_Begin(nullptr, nullptr, ReturnSeven), "Pointer is NULL");
  EXPECT_DEATH(Thread_Begin(&thread, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_Join(0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_SetName(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(Thread_Tick(), "Pointer is NULL");  // the main thread has no worker record
  uint32_t notAThread[8] = {0x12345678};
  EXPECT_DEATH(Thread_GetId(reinterpret_cast<Thread>(notAThread)),
               "Class mismatch pointer \\(0x.*: expected 0x25b3fa47 but was 0x12345678\\)");
  // Naming from another thread is refused by the platform layer.
  LoopState state;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WorkerLoop));
  EXPECT_DEATH(Thread_SetName(thread, "Renamed"), "thread name must be set from within the thread");
  EXPECT_TRUE(Thread_SignalExit(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
}

TEST(Thread, WorkerNamesItself) {
  StartThreadsAndQueues();
  static Thread self = nullptr;
  std::atomic<bool> named{false};
  ASSERT_TRUE(Thread_Begin(&self, &named, [](void* user) -> int32_t {
    static_cast<std::atomic<bool>*>(user)->store(Thread_SetName(self, "Named worker"));
    return 0;
  }));
  EXPECT_TRUE(Thread_Join(-1, &self));
  EXPECT_TRUE(named);
}

}  // namespace

namespace {

// What a pooled run saw of itself.
struct PooledRunRecord {
  pthread_t native{};
  int32_t id = 0;
  bool exitAtStart = true;
  bool ownQueue = false;
  std::atomic<bool> stop{false};
};

int32_t RecordPooledRun(void* user) {
  auto* record = static_cast<PooledRunRecord*>(user);
  record->native = pthread_self();
  record->id = Thread_GetCurrentId();
  record->exitAtStart = Thread_WaitForExit(0);
  EventQueue own = Thread_GetCurrentEventQueueHandle();
  record->ownQueue = own != nullptr && EventQueue_GetThreadId(own) == record->id;
  EventQueue_Release(&own);
  // Runs until told to stop by an exit request or by the test.
  while (!record->stop.load() && !Thread_WaitForExit(5)) {
  }
  return 0;
}

// Waits (bounded) until a finished pooled run's native thread is parked again.
bool WaitForParkedThread() {
  for (int wait = 0; wait < 2000; ++wait) {
    if (Platform_ThreadGetParkedCount() > 0) return true;
    Platform_SleepMS(1);
  }
  return false;
}

// A pooled run reuses a parked native thread, yet is a worker of its own: a new id that no
// earlier run had, its own queue, and no exit request left over from the run before it.
TEST(ThreadPooled, RunsOnAParkedThreadAsAWorkerOfItsOwn) {
  StartThreadsAndQueues();
  PooledRunRecord first;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_BeginPooled(&thread, &first, RecordPooledRun));
  int32_t firstId = Thread_GetId(thread);
  EXPECT_NE(firstId, Thread_GetMainId());
  EXPECT_TRUE(Thread_SignalExit(firstId));
  ASSERT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(first.id, firstId);
  ASSERT_TRUE(WaitForParkedThread());

  PooledRunRecord second;
  ASSERT_TRUE(Thread_BeginPooled(&thread, &second, RecordPooledRun));
  int32_t secondId = Thread_GetId(thread);
  int instance = 0;
  EXPECT_FALSE(EventQueue_AddProcessByThreadId(firstId, &instance, [](void*, void*) { ADD_FAILURE(); }));
  EXPECT_FALSE(Thread_SignalExit(firstId)) << "the earlier run's id reaches nobody";
  second.stop = true;
  ASSERT_TRUE(Thread_Join(-1, &thread));
  EXPECT_TRUE(pthread_equal(first.native, second.native)) << "the parked thread ran the second run";
  EXPECT_NE(second.id, firstId);
  EXPECT_EQ(second.id, secondId);
  EXPECT_FALSE(second.exitAtStart) << "the first run's exit request stays with the first run";
  EXPECT_TRUE(first.ownQueue);
  EXPECT_TRUE(second.ownQueue);
  DrainMainWakeUps();
}

// A join of a pooled run returns only once the function has returned and its queue has run dry.
TEST(ThreadPooled, JoinWaitsForTheRunAndItsQueue) { PostRightAfterStartRuns(Thread_BeginPooled); }

}  // namespace
