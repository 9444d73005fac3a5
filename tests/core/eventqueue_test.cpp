// Tests of the event queues: ordering, due times, merging, cancelling (also while a flush runs),
// the flush budget on a controlled clock, cross-thread posting and the lifetimes of queued events.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using threadtest::DrainMainWakeUps;
using threadtest::g_fakeNow;
using threadtest::ScopedFakeClock;
using threadtest::StartThreadsAndQueues;

// Collects log lines written while it lives.
std::vector<std::string>* g_capturedLines = nullptr;
void CaptureLine(const char* text, int32_t length) {
  if (g_capturedLines != nullptr) g_capturedLines->emplace_back(text, static_cast<size_t>(length));
}

class ScopedLogCapture {
 public:
  ScopedLogCapture() : savedFlags_(Debug_Flags()) {
    g_capturedLines = &lines_;
    Debug_LogOverride(CaptureLine);
    Debug_SetFlags(savedFlags_ | kDebugFlagExternalPrint);
  }
  ~ScopedLogCapture() {
    Debug_SetFlags(savedFlags_);
    Debug_LogOverride(nullptr);
    g_capturedLines = nullptr;
  }
  int Count(const char* piece) const {
    int count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  uint32_t savedFlags_;
  std::vector<std::string> lines_;
};

// A queue of the calling thread, released at the end of the test.
class ScopedQueue {
 public:
  ScopedQueue() { EventQueue_Create(&queue_); }
  ~ScopedQueue() {
    if (queue_ != nullptr) EventQueue_Release(&queue_);
  }
  EventQueue get() const { return queue_; }
  EventQueue* address() { return &queue_; }

 private:
  EventQueue queue_ = nullptr;
};

// What the recording callbacks write: the label of each event that ran, in order.
struct Recorder {
  std::vector<int> ran;
};

void RecordLabel(void* instance, void* payload) {
  int label = 0;
  memcpy(&label, payload, sizeof(label));
  static_cast<Recorder*>(instance)->ran.push_back(label);
}

bool AddLabel(EventQueue queue, Recorder* recorder, int label) {
  return EventQueue_Add(queue, recorder, &label, static_cast<int32_t>(sizeof(label)), RecordLabel);
}

TEST(EventQueue, EmptyFlushReturnsTrue) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_TRUE(EventQueue_Flush(nullptr));  // the Global queue belongs to this (main) thread
}

TEST(EventQueue, DueEventsRunInOrderAndLaterOnesKeepTheirPlace) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedQueue queue;
  Recorder recorder;
  int second = 2;
  EXPECT_TRUE(AddLabel(queue.get(), &recorder, 1));
  EXPECT_TRUE(EventQueue_AddDelay(queue.get(), &recorder, &second, sizeof(second), RecordLabel, 1.0));
  EXPECT_TRUE(AddLabel(queue.get(), &recorder, 3));

  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{1, 3}));
  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran.size(), 2u);

  clock.Advance(1.0);
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{1, 3, 2}));
}

TEST(EventQueue, AddTimeRunsOnceTheTimeIsReached) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedQueue queue;
  Recorder recorder;
  int label = 7;
  EXPECT_TRUE(EventQueue_AddTime(queue.get(), &recorder, &label, sizeof(label), RecordLabel, 1000.5));
  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  clock.Advance(0.5);
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{7}));
}

struct PayloadRecord {
  std::vector<unsigned char> bytes;
  int calls = 0;
};

void ReadPayload(void* instance, void* payload) {
  auto* record = static_cast<PayloadRecord*>(instance);
  record->calls++;
  const auto* bytes = static_cast<const unsigned char*>(payload);
  record->bytes.assign(bytes, bytes + 64);
}

TEST(EventQueue, PayloadIsCopiedAtAddTime) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  PayloadRecord record;
  unsigned char payload[64];
  for (int i = 0; i < 64; i++) payload[i] = static_cast<unsigned char>(i + 1);
  EXPECT_TRUE(EventQueue_Add(queue.get(), &record, payload, 64, ReadPayload));
  memset(payload, 0xEE, sizeof(payload));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  ASSERT_EQ(record.calls, 1);
  for (int i = 0; i < 64; i++) EXPECT_EQ(record.bytes[i], i + 1) << i;
}

struct PayloadSizeCase {
  const char* label;
  int32_t size;
  bool aborts;
};

constexpr PayloadSizeCase kPayloadSizeCases[] = {
    {"largest payload", 64, false},
    {"no payload", 0, false},
    {"negative within range", -64, false},
    {"one byte too many", 65, true},
    {"negative out of range", -65, true},
    {"most negative size", INT32_MIN, true},
};

TEST(EventQueueDeathTest, PayloadSizeLimit) {
  StartThreadsAndQueues();
  unsigned char payload[80] = {};
  for (const PayloadSizeCase& c : kPayloadSizeCases) {
    SCOPED_TRACE(c.label);
    ScopedQueue queue;
    PayloadRecord record;
    if (c.aborts) {
      EXPECT_DEATH(EventQueue_Add(queue.get(), &record, payload, c.size, ReadPayload),
                   "Assertion failed \\(sizeof\\(EventQueueEventStruct\\) \\+ InternalEventSize <= "
                   "EVENTQUEUE_MAXEVENTSIZE\\) Event exceed max size");
    } else {
      EXPECT_TRUE(EventQueue_Add(queue.get(), &record, payload, c.size, ReadPayload));
      EXPECT_TRUE(EventQueue_Flush(queue.get()));
      EXPECT_EQ(record.calls, 1);
    }
  }
}

int g_processRuns = 0;
void CountProcess(void*, void*) { g_processRuns++; }
void OtherProcess(void*, void*) { g_processRuns += 100; }

TEST(EventQueue, ProcessEventsMergeByInstanceAndFunction) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  int first = 0, second = 0;
  g_processRuns = 0;
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &first, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &first, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &second, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &first, OtherProcess));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(g_processRuns, 1 + 1 + 100);
}

// Re-arming an object right after cancelling it must queue a live event, not merge into the
// cancelled one (an object may also be freed and a new one made at the same address).
TEST(EventQueue, ProcessAddAfterCancelRunsOnce) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  int instance = 0;
  g_processRuns = 0;
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &instance, CountProcess));
  EXPECT_TRUE(EventQueue_RemoveInstance(queue.get(), &instance));
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &instance, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &instance, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(g_processRuns, 1);
}

void NoteOtherEvent(void* instance, void*) { (*static_cast<int*>(instance)) += 1000; }

// An event added without payload holds whatever its block held before; a process event must not
// mistake those bytes for its own function and merge into it.
TEST(EventQueue, ProcessEventDoesNotMergeIntoAnEventWithoutPayload) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  int instance = 0;
  g_processRuns = 0;
  for (int round = 1; round <= 5; round++) {
    EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &instance, CountProcess));
    EXPECT_TRUE(EventQueue_Flush(queue.get()));
    EXPECT_TRUE(EventQueue_Add(queue.get(), &instance, nullptr, 0, NoteOtherEvent));
    EXPECT_TRUE(EventQueue_AddProcess(queue.get(), &instance, CountProcess));
    EXPECT_TRUE(EventQueue_Flush(queue.get()));
    EXPECT_EQ(g_processRuns, 2 * round);
    EXPECT_EQ(instance, 1000 * round);
  }
}

bool SameLabel(void* newInstance, const void* newPayload, void* queuedInstance, void* queuedPayload) {
  return newInstance == queuedInstance && memcmp(newPayload, queuedPayload, sizeof(int)) == 0;
}

TEST(EventQueue, UniqueAddBringsTheQueuedEventForward) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedQueue queue;
  Recorder recorder;
  int label = 5;
  EXPECT_TRUE(EventQueue_AddDelay(queue.get(), &recorder, &label, sizeof(label), RecordLabel, 5.0));
  EXPECT_FALSE(EventQueue_AddUnique(queue.get(), &recorder, &label, sizeof(label), RecordLabel, SameLabel));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{5}));

  // A different payload is a different event.
  int other = 6;
  EXPECT_TRUE(EventQueue_AddUnique(queue.get(), &recorder, &label, sizeof(label), RecordLabel, SameLabel));
  EXPECT_TRUE(EventQueue_AddUnique(queue.get(), &recorder, &other, sizeof(other), RecordLabel, SameLabel));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{5, 5, 6}));
}

// A callback that posts to its own queue and cancels another instance from inside the flush.
struct SelfPoster {
  EventQueue queue;
  Recorder* recorder;
  Recorder* victim;
};

void PostAgain(void* instance, void*) {
  auto* poster = static_cast<SelfPoster*>(instance);
  AddLabel(poster->queue, poster->recorder, 99);
  EventQueue_RemoveInstance(poster->queue, poster->victim);
}

TEST(EventQueue, CallbackAddsRunNextFlushAndOwnerCancelReachesTheRunningFlush) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  Recorder recorder, victim;
  SelfPoster poster{queue.get(), &recorder, &victim};
  AddLabel(queue.get(), &victim, 1);
  EventQueue_Add(queue.get(), &poster, nullptr, 0, PostAgain);
  AddLabel(queue.get(), &victim, 2);
  AddLabel(queue.get(), &recorder, 3);

  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(victim.ran, (std::vector<int>{1}));
  EXPECT_EQ(recorder.ran, (std::vector<int>{3}));
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(recorder.ran, (std::vector<int>{3, 99}));
  EXPECT_EQ(victim.ran, (std::vector<int>{1}));
}

TEST(EventQueue, RemoveInstanceCancelsFutureEventsToo) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedQueue queue;
  Recorder keep, drop;
  int label = 1;
  EventQueue_AddDelay(queue.get(), &drop, &label, sizeof(label), RecordLabel, 30.0);
  AddLabel(queue.get(), &drop, 2);
  AddLabel(queue.get(), &keep, 3);
  EXPECT_TRUE(EventQueue_RemoveInstance(queue.get(), &drop));
  // Cancelled events are freed whatever their due time, so nothing is left.
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_TRUE(drop.ran.empty());
  EXPECT_EQ(keep.ran, (std::vector<int>{3}));
}

// Events that each take a fixed amount of (controlled) time.
void TakeFortyMilliseconds(void* instance, void*) {
  (*static_cast<int*>(instance))++;
  g_fakeNow = g_fakeNow.load() + 0.040;
}

TEST(EventQueue, FlushStopsAfterTheEventThatPassesTheBudget) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedQueue queue;  // budget 0: the default 0.1 seconds
  int runs = 0;
  for (int i = 0; i < 8; i++) EventQueue_Add(queue.get(), &runs, nullptr, 0, TakeFortyMilliseconds);
  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(runs, 6);
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(runs, 8);

  // A larger budget lets one flush run them all; the first event always runs.
  for (int i = 0; i < 8; i++) EventQueue_Add(queue.get(), &runs, nullptr, 0, TakeFortyMilliseconds);
  EventQueue_SetFlushTimeout(queue.get(), 10.0);
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(runs, 16);
  EventQueue_SetFlushTimeout(queue.get(), 0.001);
  for (int i = 0; i < 2; i++) EventQueue_Add(queue.get(), &runs, nullptr, 0, TakeFortyMilliseconds);
  EXPECT_FALSE(EventQueue_Flush(queue.get()));
  EXPECT_EQ(runs, 17);
}

// The growth scenario: each of the first four events posts five new ones; the fourth also uses
// up the budget.
struct Grower {
  EventQueue queue;
  Recorder* recorder;
  bool exhaustBudgetAtFour;
};
Grower* g_grower = nullptr;

void GrowingEvent(void* instance, void* payload) {
  RecordLabel(instance, payload);
  int label = static_cast<Recorder*>(instance)->ran.back();
  if (label > 4) return;
  for (int i = 0; i < 5; i++) AddLabel(g_grower->queue, g_grower->recorder, 100 + label * 10 + i);
  if (label == 4 && g_grower->exhaustBudgetAtFour) g_fakeNow = g_fakeNow.load() + 1.0;
}

TEST(EventQueue, QueueGrowingDuringAFlushCatchesUpAndWarnsOnce) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedLogCapture log;
  EventQueue queue = nullptr;
  EventQueue_Create(&queue);
  EventQueue_SetName(queue, "Growing");
  Recorder recorder;
  Grower grower{queue, &recorder, true};
  g_grower = &grower;
  for (int label = 1; label <= 10; label++) {
    int value = label;
    EventQueue_Add(queue, &recorder, &value, sizeof(value), GrowingEvent);
  }
  EXPECT_FALSE(EventQueue_Flush(queue));
  // Four ran in the pass, then half of the ten taken (five) at once; the new ones wait.
  EXPECT_EQ(recorder.ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(log.Count("Detected an increase of event queue [Growing] while flushing events. This may result in "
                      "an unresponsive application\n"),
            1);

  EventQueue_SetFlushTimeout(queue, 100.0);
  EXPECT_TRUE(EventQueue_Flush(queue));
  ASSERT_EQ(recorder.ran.size(), 30u);
  EXPECT_EQ(recorder.ran[9], 10);
  EXPECT_EQ(recorder.ran[10], 110);  // posted ones keep the order they were added in
  EXPECT_EQ(recorder.ran[29], 144);

  // Growing again is counted but not reported again until the queue goes away.
  recorder.ran.clear();
  EventQueue_SetFlushTimeout(queue, 0.5);
  for (int label = 1; label <= 10; label++) {
    int value = label;
    EventQueue_Add(queue, &recorder, &value, sizeof(value), GrowingEvent);
  }
  EXPECT_FALSE(EventQueue_Flush(queue));
  EXPECT_EQ(recorder.ran.size(), 9u);
  EXPECT_EQ(log.Count("This may result in an unresponsive application"), 1);
  EventQueue_Release(&queue);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(log.Count("Detected an increase of event queue [Growing] while flushing events. This happened 2 "
                      "times\n"),
            1);
  g_grower = nullptr;
}

TEST(EventQueue, QueueThatRanEverythingIsNotCountedAsGrowing) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedLogCapture log;
  EventQueue queue = nullptr;
  EventQueue_Create(&queue);
  Recorder recorder;
  Grower grower{queue, &recorder, false};
  g_grower = &grower;
  for (int label = 1; label <= 10; label++) {
    int value = label;
    EventQueue_Add(queue, &recorder, &value, sizeof(value), GrowingEvent);
  }
  EXPECT_FALSE(EventQueue_Flush(queue));
  EXPECT_EQ(recorder.ran.size(), 10u);  // the 20 new ones wait for the next flush
  EXPECT_TRUE(EventQueue_Flush(queue));
  EXPECT_EQ(recorder.ran.size(), 30u);
  EventQueue_Release(&queue);
  EXPECT_EQ(log.Count("Detected an increase"), 0);
  g_grower = nullptr;
}

// A worker's queue is named after its thread: the event that overruns the budget posts more,
// so the queue grows during the worker's own flush and its name shows in both warnings.
void DoNothing(void*, void*) {}

void OverrunAndPostMore(void*, void*) {
  EventQueue own = Thread_GetCurrentEventQueueHandle();
  for (int i = 0; i < 3; i++) EventQueue_Add(own, nullptr, nullptr, 0, DoNothing);
  EventQueue_Release(&own);
  g_fakeNow = g_fakeNow.load() + 1.0;
}

int32_t GrowOwnQueueOnce(void*) {
  EventQueue own = Thread_GetCurrentEventQueueHandle();
  EventQueue_Add(own, nullptr, nullptr, 0, OverrunAndPostMore);
  EventQueue_Add(own, nullptr, nullptr, 0, DoNothing);
  EventQueue_Release(&own);
  Thread_Tick();
  return 0;
}

TEST(EventQueue, WorkerQueueCarriesItsThreadName) {
  StartThreadsAndQueues();
  ScopedFakeClock clock;
  ScopedLogCapture log;
  Thread thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, GrowOwnQueueOnce));
  std::string name = "[Thread-" + std::to_string(Thread_GetId(thread)) + "]";
  ASSERT_TRUE(Thread_Join(-1, &thread));  // the last reference: the queue goes with the record
  EXPECT_EQ(log.Count(("Detected an increase of event queue " + name +
                       " while flushing events. This may result in an unresponsive application\n").c_str()),
            1);
  EXPECT_EQ(log.Count(("Detected an increase of event queue " + name +
                       " while flushing events. This happened 1 times\n").c_str()),
            1);
}

TEST(EventQueue, QueuedEventsAreFreedWithoutRunningWhenTheQueueGoesAway) {
  StartThreadsAndQueues();
  {
    ScopedQueue warmUp;  // lets the instance registry reach its steady size first
  }
  int32_t blocksBefore = 0, blocksAfter = 0;
  Memory_GetCount(&blocksBefore);
  Recorder recorder;
  {
    ScopedQueue queue;
    for (int label = 0; label < 5; label++) AddLabel(queue.get(), &recorder, label);
    EventQueue_AddDelay(queue.get(), &recorder, nullptr, 0, RecordLabel, 60.0);
  }
  Memory_GetCount(&blocksAfter);
  EXPECT_TRUE(recorder.ran.empty());
  EXPECT_EQ(blocksAfter, blocksBefore);
}

TEST(EventQueue, NamesInstanceIdsAndOwners) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  EXPECT_EQ(EventQueue_GetThreadId(queue.get()), Thread_GetCurrentId());
  EXPECT_EQ(EventQueue_GetThreadId(nullptr), Thread_GetMainId());

  char id[64];
  EXPECT_TRUE(EventQueue_GetInstanceId(queue.get(), id, sizeof(id)));
  EXPECT_EQ(strlen(id), 32u);
  EXPECT_EQ(strspn(id, "0123456789abcdef"), 32u);
  char shortId[9] = "xxxxxxxx";
  EXPECT_TRUE(EventQueue_GetInstanceId(queue.get(), shortId, sizeof(shortId)));
  EXPECT_EQ(std::string(shortId), std::string(id, 8));  // cut, and still terminated

  EXPECT_TRUE(EventQueue_SetThreadId(queue.get(), 12345));
  EXPECT_EQ(EventQueue_GetThreadId(queue.get()), 12345);
  EXPECT_TRUE(EventQueue_SetThreadId(queue.get(), Thread_GetCurrentId()));
}

TEST(EventQueueDeathTest, MisuseAborts) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  EXPECT_DEATH(EventQueue_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_SetName(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_SetName(queue.get(), nullptr), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_SetThreadId(nullptr, 1), "Pointer is NULL");
  uint32_t notAQueue[16] = {};
  EXPECT_DEATH(EventQueue_Flush(reinterpret_cast<EventQueue>(notAQueue)),
               "Class mismatch pointer \\(0x.*: expected 0xc97be418 but was 0x00000000\\)");
  EventQueue_SetThreadId(queue.get(), Thread_GetCurrentId() + 1000);
  EXPECT_DEATH(EventQueue_Flush(queue.get()),
               "Assertion failed \\(Thread_GetCurrentId\\(\\) == EventQueue->ThreadId\\) Unable to flush event "
               "queue on invalid thread");
  EventQueue_SetThreadId(queue.get(), Thread_GetCurrentId());
}

TEST(EventQueueDeathTest, GlobalQueueMustExist) {
  StartThreadsAndQueues();
  EXPECT_DEATH(
      {
        EventQueue_Remove();
        EventQueue_Flush(nullptr);
      },
      "Pointer is NULL");
}

// Cross-thread posting: producers post numbered events; the owner runs them in each producer's order.
struct Received {
  std::vector<std::vector<int>> perProducer;
  int total = 0;
  int wrongThread = 0;
  int owner = 0;
};

struct Numbered {
  int producer;
  int sequence;
};

void ReceiveNumbered(void* instance, void* payload) {
  auto* received = static_cast<Received*>(instance);
  Numbered numbered;
  memcpy(&numbered, payload, sizeof(numbered));
  if (Thread_GetCurrentId() != received->owner) received->wrongThread++;
  received->perProducer[numbered.producer].push_back(numbered.sequence);
  received->total++;
}

TEST(EventQueue, EventsPostedFromWorkerThreadsRunOnTheOwnerInOrder) {
  StartThreadsAndQueues();
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  ScopedQueue queue;
  Received received;
  received.perProducer.resize(kProducers);
  received.owner = Thread_GetCurrentId();
  DrainMainWakeUps();

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int s = 0; s < kEach; s++) {
        Numbered numbered{p, s};
        EventQueue_Add(queue.get(), &received, &numbered, sizeof(numbered), ReceiveNumbered);
      }
    });
  }
  int wakeUps = 0;
  while (received.total < kProducers * kEach) {
    // Only due adds wake the owner, and the wake-up stays set until taken: an event not yet
    // flushed always has a wake-up waiting behind it, so this wait cannot hang.
    if (Thread_Wait(-1)) wakeUps++;
    EventQueue_Flush(queue.get());
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_GT(wakeUps, 0);
  EXPECT_EQ(received.wrongThread, 0);
  for (int p = 0; p < kProducers; p++) {
    ASSERT_EQ(received.perProducer[p].size(), static_cast<size_t>(kEach));
    for (int s = 0; s < kEach; s++) ASSERT_EQ(received.perProducer[p][s], s) << "producer " << p;
  }
}

// Cancelling from another thread while the owner is inside a callback of that instance.
struct CancelScene {
  EventQueue queue;
  std::atomic<bool> insideCallback{false};
  std::atomic<bool> removerCalling{false};
  std::atomic<bool> callbackDone{false};
  std::atomic<bool> instanceGone{false};
  std::atomic<int> runs{0};
  std::atomic<int> runsAfterGone{0};
};

void CountCancelRun(void* instance, void*) {
  auto* scene = static_cast<CancelScene*>(instance);
  scene->runs++;
  if (scene->instanceGone) scene->runsAfterGone++;
}

void BlockingFirstEvent(void* instance, void* payload) {
  auto* scene = static_cast<CancelScene*>(instance);
  CountCancelRun(instance, payload);
  // Added during the flush, so it waits in the pending list and must be cancelled.
  EventQueue_Add(scene->queue, scene, nullptr, 0, CountCancelRun);
  scene->insideCallback = true;
  while (!scene->removerCalling) Platform_Yield();
  // Give the remover time to return early if it did not wait for this flush.
  Platform_SleepMS(30);
  scene->callbackDone = true;
}

TEST(EventQueue, RemoveInstanceFromAnotherThreadWaitsForTheRunningFlush) {
  StartThreadsAndQueues();
  ScopedQueue queue;
  CancelScene scene;
  scene.queue = queue.get();
  EventQueue_Add(queue.get(), &scene, nullptr, 0, BlockingFirstEvent);
  EventQueue_Add(queue.get(), &scene, nullptr, 0, CountCancelRun);  // taken by the same flush

  bool doneWhenRemoveReturned = false;
  std::thread remover([&] {
    while (!scene.insideCallback) Platform_Yield();
    scene.removerCalling = true;
    EventQueue_RemoveInstance(scene.queue, &scene);
    doneWhenRemoveReturned = scene.callbackDone;
    scene.instanceGone = true;  // the object may be destroyed now
  });
  EventQueue_Flush(queue.get());
  remover.join();
  EXPECT_TRUE(EventQueue_Flush(queue.get()));
  EXPECT_TRUE(doneWhenRemoveReturned);
  EXPECT_EQ(scene.runs, 2);  // the two taken by the flush; the one added during it was cancelled
  EXPECT_EQ(scene.runsAfterGone, 0);
}

TEST(EventQueue, ProcessByThreadIdReachesTheGlobalQueueOrNothing) {
  StartThreadsAndQueues();
  int instance = 0;
  g_processRuns = 0;
  EXPECT_TRUE(EventQueue_AddProcessByThreadId(Thread_GetMainId(), &instance, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_processRuns, 1);
  EXPECT_FALSE(EventQueue_AddProcessByThreadId(0x7FFFFFF0, &instance, CountProcess));
  EXPECT_FALSE(EventQueue_RemoveInstanceByThreadId(0x7FFFFFF0, &instance));

  EXPECT_TRUE(EventQueue_AddProcessByThreadId(Thread_GetMainId(), &instance, CountProcess));
  EXPECT_TRUE(EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), &instance));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_processRuns, 1);
}

}  // namespace
