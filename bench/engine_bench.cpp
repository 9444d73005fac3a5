// Speed of the workflow engine's first floor: the scheduler moving a large queue through a limit
// of 8 (items started and completed per second), and the whole life of a task (create, start,
// complete, release) with ten observers of every notification. Each runs at 10^3, 10^4 and 10^5
// items, so a cost that grows faster than the items shows as a rising time per item ("per_item").
//
// Tasks run in waves of 8 alive at once, as a workflow under its scheduler runs them; the variant
// with every task alive at once shows the notification center's observer table, which holds two
// groups per live task (its buckets grow with it).
#include <benchmark/benchmark.h>

#include <deque>
#include <filesystem>
#include <vector>

#include "bench/bench-runtime.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/taskscheduler.h"

namespace {

constexpr int32_t kSchedulerLimit = 8;
constexpr int kObserverCount = 10;

void ReportPerItem(benchmark::State& state, int64_t itemsPerIteration) {
  state.SetItemsProcessed(state.iterations() * itemsPerIteration);
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(itemsPerIteration),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// All items queued and ready; the scheduler keeps 8 running, the oldest completes first.
void BM_SchedulerThroughput(benchmark::State& state) {
  const int64_t count = state.range(0);
  std::vector<TaskSchedulerItem> items(static_cast<size_t>(count));
  for (auto _ : state) {
    void* scheduler = nullptr;
    TaskScheduler_Create(&scheduler);
    TaskScheduler_SetMaxActive(scheduler, kSchedulerLimit);
    for (int64_t index = 0; index < count; ++index) {
      TaskScheduler_AddItem(scheduler, index % 2 == 0 ? "download" : "install", nullptr, nullptr,
                            &items[static_cast<size_t>(index)]);
      TaskScheduler_SetItemReady(scheduler, items[static_cast<size_t>(index)]);
    }
    std::deque<TaskSchedulerItem> running;
    int64_t completed = 0;
    while (completed < count) {
      TaskSchedulerItem started = nullptr;
      while (TaskScheduler_StartNextReadyItem(scheduler, &started)) running.push_back(started);
      TaskScheduler_CompleteItem(scheduler, running.front(), nullptr);
      running.pop_front();
      ++completed;
    }
    TaskScheduler_Release(&scheduler);
  }
  ReportPerItem(state, count);
}
BENCHMARK(BM_SchedulerThroughput)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

bool CountDelivery(void* user, const char*, const char*, const char*, void*) {
  ++*static_cast<int64_t*>(user);
  return true;
}

void Drain() {
  for (;;) {
    bool empty = EventQueue_Flush(nullptr);
    bool queued = NotificationCenter_Process();
    if (empty && !queued && EventQueue_Flush(nullptr)) return;
  }
}

constexpr TaskInterface kBenchType = {.TypeName = "Bench", .Create = nullptr, .AddRef = nullptr, .Release = nullptr};

// Creates, starts, completes and releases `count` tasks, `alive` of them at a time, with ten
// observers of every notification.
void RunTaskLives(benchmark::State& state, int64_t count, int64_t alive) {
  int64_t delivered = 0;
  for (int index = 0; index < kObserverCount; ++index)
    NotificationCenter_AddObserver(nullptr, nullptr, &delivered, CountDelivery);
  std::vector<void*> tasks(static_cast<size_t>(alive));
  for (auto _ : state) {
    for (int64_t done = 0; done < count; done += alive) {
      for (void*& task : tasks) {
        Task_Create(&task);
        Task_SetName(task, "install");
        Task_SetInterface(task, &kBenchType);
        Task_Start(task);
      }
      Drain();
      for (void* task : tasks) {
        Task_SetProgress(task, 100);
        Task_Complete(task, nullptr);
      }
      Drain();
      for (void*& task : tasks) Task_Release(&task);
    }
    Drain();
  }
  for (int index = 0; index < kObserverCount; ++index)
    NotificationCenter_RemoveObserver(nullptr, nullptr, &delivered, CountDelivery);
  NotificationCenter_Process();
  ReportPerItem(state, count);
  state.counters["deliveries/task"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations() * count * kObserverCount);
}

void BM_TaskLifeCycle(benchmark::State& state) { RunTaskLives(state, state.range(0), kSchedulerLimit); }
BENCHMARK(BM_TaskLifeCycle)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TaskLifeCycleAllAlive(benchmark::State& state) { RunTaskLives(state, state.range(0), state.range(0)); }
BENCHMARK(BM_TaskLifeCycleAllAlive)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksOnRuntime(argc, argv, "engine.log"); }
