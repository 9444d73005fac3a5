// Speed of the event queues: post and flush on one thread, posts from another thread flushed by
// the owner, and how long a post takes to wake a worker that waits on its signal and run there.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/thread.h"

namespace {

constexpr int kBatch = 1000;

void CountEvent(void* instance, void*) {
  auto* counter = static_cast<std::atomic<int64_t>*>(instance);
  counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Post a batch and flush it, all on the owner.
void BM_PostFlushSingleThread(benchmark::State& state) {
  EventQueue queue = nullptr;
  EventQueue_Create(&queue);
  EventQueue_SetFlushTimeout(queue, 1000.0);
  std::atomic<int64_t> ran{0};
  int payload[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) EventQueue_Add(queue, &ran, payload, sizeof(payload), CountEvent);
    EventQueue_Flush(queue);
  }
  // Every add woke the owner; those wake-ups belong to nobody here.
  while (Thread_Wait(0)) {
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  EventQueue_Release(&queue);
}
BENCHMARK(BM_PostFlushSingleThread);

// A worker posts batches on request; the owner waits on its wake signal and flushes.
struct Producer {
  EventQueue queue = nullptr;
  std::atomic<int64_t>* ran = nullptr;
  std::atomic<int> batchesRequested{0};
};

int32_t ProducerLoop(void* user) {
  auto* producer = static_cast<Producer*>(user);
  int batchesDone = 0;
  int payload[4] = {1, 2, 3, 4};
  while (!Thread_WaitForExit(0)) {
    if (producer->batchesRequested.load() == batchesDone) {
      Thread_Wait(1);
      continue;
    }
    for (int i = 0; i < kBatch; i++) EventQueue_Add(producer->queue, producer->ran, payload, sizeof(payload), CountEvent);
    batchesDone++;
  }
  return 0;
}

void BM_PostFlushCrossThread(benchmark::State& state) {
  Producer producer;
  std::atomic<int64_t> ran{0};
  EventQueue_Create(&producer.queue);
  EventQueue_SetFlushTimeout(producer.queue, 1000.0);
  producer.ran = &ran;
  Thread thread = nullptr;
  Thread_Begin(&thread, &producer, ProducerLoop);
  int64_t expected = 0;
  for (auto _ : state) {
    expected += kBatch;
    producer.batchesRequested++;
    Thread_Signal(Thread_GetId(thread));
    while (ran.load(std::memory_order_acquire) < expected) {
      Thread_Wait(10);
      EventQueue_Flush(producer.queue);
    }
  }
  Thread_SignalExit(Thread_GetId(thread));
  Thread_Join(-1, &thread);
  EventQueue_Flush(producer.queue);
  while (Thread_Wait(0)) {
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  EventQueue_Release(&producer.queue);
}
BENCHMARK(BM_PostFlushCrossThread)->UseRealTime();

// A worker sleeping on its wake signal; each iteration posts one event and waits until it ran there.
int32_t SleepingWorker(void*) {
  while (!Thread_WaitForExit(0)) {
    Thread_Wait(-1);
    Thread_Tick();
  }
  return 0;
}

void BM_CrossThreadWakeLatency(benchmark::State& state) {
  Thread thread = nullptr;
  Thread_Begin(&thread, nullptr, SleepingWorker);
  EventQueue queue = Thread_GetEventQueueHandle(Thread_GetId(thread));
  std::atomic<int64_t> ran{0};
  int64_t expected = 0;
  for (auto _ : state) {
    expected++;
    EventQueue_Add(queue, &ran, nullptr, 0, CountEvent);
    while (ran.load(std::memory_order_acquire) < expected) {
    }
  }
  EventQueue_Release(&queue);
  Thread_SignalExit(Thread_GetId(thread));
  Thread_Join(-1, &thread);
}
BENCHMARK(BM_CrossThreadWakeLatency)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  Debug_Init((logDirectory / "eventqueue.log").string().c_str(), "bench", 0);
  Thread_Init();
  EventQueue_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EventQueue_Remove();
  Thread_Remove();
  return Debug_Remove();
}
