// Tests of the IO worker pool: concurrent execution of posted operations and draining at removal.
#include "core/linux/ioworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/signal.h"
#include "tests/core/test-support.h"

namespace {

constexpr int32_t kGenerousWaitMs = 20000;
constexpr int32_t kSettleMs = 50;

// The caller's own data follows the two fields of the operation.
struct CountingOperation {
  IOWorkerOperation base;
  std::atomic<int32_t>* finished;
  void* expectedContext;
  std::atomic<int32_t>* wrongArguments;
};

void CountOperation(void* context, IOWorkerOperation* operation) {
  CountingOperation* self = reinterpret_cast<CountingOperation*>(operation);
  if (context != self->expectedContext) ++*self->wrongArguments;
  ++*self->finished;
}

// Operations of the concurrency test: the first kTogether of them wait until all of them are
// running at once, which only a pool of several threads allows.
constexpr int32_t kTogether = 3;

struct MeetingOperation {
  IOWorkerOperation base;
  std::atomic<int32_t>* arrived;
  Signal allArrived;
  std::atomic<int32_t>* met;
  std::atomic<int32_t>* finished;
};

void MeetOperation(void*, IOWorkerOperation* operation) {
  MeetingOperation* self = reinterpret_cast<MeetingOperation*>(operation);
  if (++*self->arrived == kTogether) Signal_Set(self->allArrived, true);
  bool signaled = false;
  Signal_Wait(self->allArrived, &signaled, kGenerousWaitMs);
  if (signaled) ++*self->met;
  ++*self->finished;
}

class IOWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(IOWorker_Init());
  }
};

TEST_F(IOWorkerTest, PostedOperationsRunWithTheirContext) {
  constexpr int kCount = 200;
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> wrongArguments{0};
  std::vector<CountingOperation> operations(kCount);
  std::vector<int> contexts(kCount);
  for (int index = 0; index < kCount; ++index) {
    operations[index] = CountingOperation{{nullptr, CountOperation}, &finished, &contexts[index], &wrongArguments};
    EXPECT_TRUE(IOWorker_Post(nullptr, &contexts[index], &operations[index].base));
  }
  EXPECT_TRUE(IOWorker_Process());
  EXPECT_TRUE(IOWorker_Remove());
  EXPECT_EQ(finished, kCount);
  EXPECT_EQ(wrongArguments, 0);
}

// Callers that only hand work off when a pool takes it ask first: the pool runs from its start to
// its removal, and not after.
TEST_F(IOWorkerTest, RunningFromInitToRemove) {
  EXPECT_TRUE(IOWorker_IsRunning());
  EXPECT_TRUE(IOWorker_Remove());
  EXPECT_FALSE(IOWorker_IsRunning());
  ASSERT_TRUE(IOWorker_Init());
  EXPECT_TRUE(IOWorker_IsRunning());
  EXPECT_TRUE(IOWorker_Remove());
}

TEST_F(IOWorkerTest, OperationsRunConcurrently) {
  std::atomic<int32_t> arrived{0};
  std::atomic<int32_t> met{0};
  std::atomic<int32_t> finished{0};
  Signal allArrived = nullptr;
  Signal_Create(&allArrived);
  std::vector<MeetingOperation> operations(kTogether);
  for (MeetingOperation& operation : operations) {
    operation = MeetingOperation{{nullptr, MeetOperation}, &arrived, allArrived, &met, &finished};
    IOWorker_Post(nullptr, nullptr, &operation.base);
  }
  IOWorker_Remove();
  EXPECT_EQ(finished, kTogether);
  EXPECT_EQ(met, kTogether);
  Signal_Delete(&allArrived);
}

// Blocks until the test opens the gate, then counts itself finished.
struct GatedOperation {
  IOWorkerOperation base;
  Signal gate;
  std::atomic<int32_t>* started;
  std::atomic<int32_t>* finished;
};

void GatedRun(void*, IOWorkerOperation* operation) {
  GatedOperation* self = reinterpret_cast<GatedOperation*>(operation);
  ++*self->started;
  bool signaled = false;
  Signal_Wait(self->gate, &signaled, -1);
  ++*self->finished;
}

// Posts its follow-up from inside the pool, as chained callers do.
struct ChainOperation {
  IOWorkerOperation base;
  CountingOperation* next;
  std::atomic<int32_t>* finished;
};

void ChainRun(void*, IOWorkerOperation* operation) {
  ChainOperation* self = reinterpret_cast<ChainOperation*>(operation);
  Platform_SleepMS(kSettleMs);
  IOWorker_Post(nullptr, self->next->expectedContext, &self->next->base);
  ++*self->finished;
}

TEST_F(IOWorkerTest, RemoveWaitsForRunningAndQueuedWork) {
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> wrongArguments{0};
  Signal gate = nullptr;
  Signal_Create(&gate);

  std::vector<GatedOperation> gated(3);
  for (GatedOperation& operation : gated) {
    operation = GatedOperation{{nullptr, GatedRun}, gate, &started, &finished};
    IOWorker_Post(nullptr, nullptr, &operation.base);
  }
  int chainedContext = 0;
  CountingOperation chained{{nullptr, CountOperation}, &finished, &chainedContext, &wrongArguments};
  ChainOperation chain{{nullptr, ChainRun}, &chained, &finished};
  IOWorker_Post(nullptr, nullptr, &chain.base);
  std::vector<CountingOperation> quick(50);
  for (CountingOperation& operation : quick) {
    operation = CountingOperation{{nullptr, CountOperation}, &finished, nullptr, &wrongArguments};
    IOWorker_Post(nullptr, nullptr, &operation.base);
  }
  while (started < 3) Platform_Yield();

  std::atomic<bool> removed{false};
  int32_t finishedWhenRemoved = -1;
  std::thread remover([&] {
    IOWorker_Remove();
    finishedWhenRemoved = finished.load();
    removed = true;
  });
  Platform_SleepMS(kSettleMs);
  EXPECT_FALSE(removed);  // the three gated operations are still running
  Signal_Set(gate, true);
  remover.join();
  EXPECT_EQ(finishedWhenRemoved, 3 + 1 + 1 + 50);
  EXPECT_EQ(wrongArguments, 0);
  Signal_Delete(&gate);
}

// A thread outside the pool that saw it running and posts on while it is removed: from the start of
// the removal its posts are refused and the pool no longer counts as running, while what it posted
// before still runs. The poster's operations hold every pool thread until it has been refused, so
// the removal cannot have ended when the refusal comes.
TEST_F(IOWorkerTest, PostsFromOutsideAreRefusedFromTheStartOfRemove) {
  constexpr int32_t kMostPosts = 1000000;
  Signal gate = nullptr;
  Signal_Create(&gate);
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> finished{0};
  GatedOperation operation{{nullptr, GatedRun}, gate, &started, &finished};
  std::atomic<int32_t> posted{0};
  bool refused = false;
  bool runningWhenRefused = true;
  std::thread poster([&] {
    while (posted < kMostPosts) {
      if (!IOWorker_Post(nullptr, nullptr, &operation.base)) {
        refused = true;
        runningWhenRefused = IOWorker_IsRunning();
        break;
      }
      ++posted;
    }
    Signal_Set(gate, true);
  });
  while (posted < 100) Platform_Yield();
  std::thread remover([] { IOWorker_Remove(); });
  poster.join();
  remover.join();
  EXPECT_TRUE(refused) << posted << " posts, none refused";
  EXPECT_FALSE(runningWhenRefused);
  EXPECT_FALSE(IOWorker_IsRunning());
  EXPECT_EQ(finished, posted);
  Signal_Delete(&gate);
}

// A thread outside the pool posting in a loop while another removes the pool: no post reaches the
// stopping pool, none is taken after the pool has been seen not running, every one taken runs, and
// once the removal has begun the posts are refused.
TEST_F(IOWorkerTest, PosterLoopingThroughRemove) {
  constexpr int32_t kMostPosts = 1000000;
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> wrongArguments{0};
  CountingOperation operation{{nullptr, CountOperation}, &finished, nullptr, &wrongArguments};
  std::atomic<int32_t> posted{0};
  bool refused = false;
  int32_t takenWhenNotRunning = 0;
  std::thread poster([&] {
    while (posted < kMostPosts) {
      bool running = IOWorker_IsRunning();
      if (!IOWorker_Post(nullptr, nullptr, &operation.base)) {
        refused = true;
        break;
      }
      if (!running) ++takenWhenNotRunning;
      ++posted;
    }
  });
  while (posted < 100) Platform_Yield();
  EXPECT_TRUE(IOWorker_Remove());
  poster.join();
  EXPECT_TRUE(refused) << posted << " posts, none refused";
  EXPECT_EQ(takenWhenNotRunning, 0);
  EXPECT_EQ(finished, posted);
  EXPECT_EQ(wrongArguments, 0);
}

// A job a pool thread has started is waited for; one no thread has started yet is run by Join on
// the joining thread, or never run at all after Drop, and the pool's operation for it then does
// nothing. Every thread is kept busy by more gated operations than a pool has threads.
TEST_F(IOWorkerTest, JobsAreJoinedOrDropped) {
  Signal gate = nullptr;
  Signal_Create(&gate);
  std::atomic<int32_t> ranOnPool{0};
  std::atomic<bool> poolStarted{false};
  auto started = IOWorkerJob::Post(nullptr, [&] {
    poolStarted = true;
    bool signaled = false;
    Signal_Wait(gate, &signaled, kGenerousWaitMs);
    ++ranOnPool;
  });
  while (!poolStarted) Platform_Yield();
  std::atomic<int32_t> blockersStarted{0};
  std::atomic<int32_t> blockersFinished{0};
  std::vector<GatedOperation> blockers(64);
  for (GatedOperation& operation : blockers) {
    operation = GatedOperation{{nullptr, GatedRun}, gate, &blockersStarted, &blockersFinished};
    IOWorker_Post(nullptr, nullptr, &operation.base);
  }
  std::atomic<int32_t> joinedRuns{0};
  std::thread::id joinedOn;
  auto joined = IOWorkerJob::Post(nullptr, [&] {
    joinedOn = std::this_thread::get_id();
    ++joinedRuns;
  });
  std::atomic<int32_t> droppedRuns{0};
  auto dropped = IOWorkerJob::Post(nullptr, [&] { ++droppedRuns; });
  joined->Join();
  EXPECT_EQ(joinedRuns, 1);
  EXPECT_EQ(joinedOn, std::this_thread::get_id());
  EXPECT_FALSE(dropped->Drop());
  Signal_Set(gate, true);
  started->Join();
  EXPECT_EQ(ranOnPool, 1);
  EXPECT_TRUE(started->Drop());  // done already: nothing to drop
  IOWorker_Remove();
  EXPECT_EQ(blockersFinished, 64);
  EXPECT_EQ(joinedRuns, 1);
  EXPECT_EQ(droppedRuns, 0);
  Signal_Delete(&gate);
}

TEST_F(IOWorkerTest, InitAgainAfterRemove) {
  EXPECT_TRUE(IOWorker_Remove());
  EXPECT_TRUE(IOWorker_Init());
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> wrongArguments{0};
  CountingOperation operation{{nullptr, CountOperation}, &finished, nullptr, &wrongArguments};
  IOWorker_Post(nullptr, nullptr, &operation.base);
  EXPECT_TRUE(IOWorker_Remove());
  EXPECT_EQ(finished, 1);
}

TEST(IOWorkerDeathTest, MisuseAborts) {
  TestCore_Init();
  IOWorkerOperation operation{nullptr, [](void*, IOWorkerOperation*) {}};
  EXPECT_DEATH(IOWorker_Post(nullptr, nullptr, &operation), "Pointer is NULL");
  EXPECT_DEATH(IOWorker_AssociateDevice(nullptr, nullptr), "Not implemented");
  EXPECT_DEATH(
      {
        IOWorker_Init();
        IOWorker_Init();
      },
      "Assertion failed \\(g_io_worker == nullptr\\) IOWorker already initialized");
}

}  // namespace
