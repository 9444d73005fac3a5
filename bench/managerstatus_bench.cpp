// Speed of the workflow manager's status: one pump that rebuilds and queues
// "WorkflowManager"/"Status" with 200 loaded workflows (offers, active tasks, waiting tasks,
// progress entries, product ids and dependencies), and the relay of task events at 10^3, 10^4
// and 10^5 events (tasks of ten events each: start, eight statuses, completion); "per_event" must
// stay flat as the count grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench-runtime.h"
#include "bench/engine-bench-support.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"

namespace {

using benchengine::Silent;

double g_clock = 1000;
double PassClock() { return g_clock; }

bool PreLoad(const char*, void*) { return true; }

// The keep-awake inhibitor is the platform's business, not the pump's: a stand-in that holds at once.
int32_t TakeAtOnce(void*, const char*, const char*, const char*, const char*) { return 90; }
void ReleaseAtOnce(void*, int32_t) {}
constexpr PlatformPowerInhibitorVptr kStandInInhibitor = {.Take = TakeAtOnce, .Release = ReleaseAtOnce};

constexpr TaskInterface kIdleType = {.TypeName = "Idle", .Create = nullptr, .AddRef = nullptr, .Release = nullptr};

std::string IdOf(void* workflow) {
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, id, sizeof(id));
  return id;
}

// The manager with `count` loaded product workflows in every state the status shows.
class LoadedManager {
 public:
  explicit LoadedManager(int count) {
    Thread_SetClockHook(PassClock);
    PlatformPowerInhibitor inhibitor = {&kStandInInhibitor, nullptr};
    Platform_SetPowerInhibitor(&inhibitor);
    WorkflowManager_Init();
    WorkflowManager_SetWillLoadCallback(nullptr, PreLoad);
    WorkflowManager_SetFlowControl(false);
    WorkflowManager_SetMaximumActiveTasks(count / 2);
    void* document = nullptr;
    Dictionary_Create(&document);
    for (const char* name : {"load", "state", "install", "update", "repair", "launch", "uninstall", "unload"}) {
      void* entry = nullptr;
      Dictionary_AddDictionary(document, name, &entry, nullptr);
      Dictionary_SetStringByKey(entry, "type", "Idle");
    }
    WorkflowManagerStruct* state = WorkflowManager_GetState();
    for (int index = 0; index < count; ++index) {
      void* workflow = nullptr;
      Workflow_Create(&workflow);
      Workflow_SetLogCallback(workflow, nullptr, Silent);
      Workflow_RegisterTaskHandler(workflow, &kIdleType);
      Workflow_LoadDictionary(workflow, document, false);
      Workflow_SetGlobal(workflow, true);
      std::string id = IdOf(workflow);
      void* info = nullptr;
      Dictionary_Create(&info);
      Dictionary_SetStringByKey(info, "workflow", id.c_str());
      Dictionary_SetStringByKey(info, "task", "run-task");
      NotificationCenter_Fire("WorkflowRun", "RunStart", "run-task", info);
      Dictionary_Release(&info);
      std::string product = "product-" + std::to_string(index);
      Dictionary_SetStringByKey(state->workflowIds, id.c_str(), product.c_str());
      Dictionary_SetInt32ByKey(state->priorities, id.c_str(), index % 7);
      if (index > 0) WorkflowManager_AddDependency(product.c_str(), ("product-" + std::to_string(index - 1)).c_str());
      for (const char* offer : {"launch", "repair", "uninstall"})
        WorkflowManager_SetTaskAvailability(workflow, offer, true);
      WorkflowManager_QueueTaskInt(workflow, "install", nullptr, true, false);
      if (index % 4 == 0) WorkflowManager_QueueTaskInt(workflow, "state", nullptr, false, false);
      workflows_.push_back(workflow);
    }
    Dictionary_Release(&document);
  }
  ~LoadedManager() {
    WorkflowManager_Remove();
    for (void*& workflow : workflows_) Workflow_Release(&workflow);
    for (int pass = 0; pass < 100 && NotificationCenter_Process(); ++pass) {
    }
    Platform_PreventSystemSleep(false);
    Platform_SetPowerInhibitor(nullptr);
    Thread_SetClockHook(nullptr);
  }
  LoadedManager(const LoadedManager&) = delete;
  LoadedManager& operator=(const LoadedManager&) = delete;
  const std::vector<void*>& workflows() const { return workflows_; }

 private:
  std::vector<void*> workflows_;
};

void BM_StatusPump(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  LoadedManager manager(count);
  WorkflowManagerStruct* self = WorkflowManager_GetState();
  int64_t delivered = 0;
  for (auto _ : state) {
    self->statusDirty = true;
    WorkflowManager_Process();
  }
  // The pending status was replaced on every pass: exactly one is delivered.
  struct Size {
    static bool Measure(void* user, const char*, const char*, const char*, void*) {
      ++*static_cast<int64_t*>(user);
      return true;
    }
  };
  NotificationCenter_AddObserver("WorkflowManager", "Status", &delivered, Size::Measure);
  NotificationCenter_Process();
  NotificationCenter_RemoveObserver("WorkflowManager", "Status", &delivered, Size::Measure);
  if (delivered != 1) state.SkipWithError("the status was not delivered exactly once");
  state.counters["workflows"] = count;
}
BENCHMARK(BM_StatusPump)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_TaskEventRelay(benchmark::State& state) {
  const int64_t events = state.range(0);
  LoadedManager manager(4);
  std::string workflow = IdOf(manager.workflows()[0]);
  void* start = nullptr;
  Dictionary_Create(&start);
  Dictionary_SetStringByKey(start, "name", "install");
  Dictionary_SetStringByKey(start, "type", "Download");
  Dictionary_SetStringByKey(start, "workflow", workflow.c_str());
  void* arguments = nullptr;
  Dictionary_AddDictionary(start, "install", &arguments, nullptr);
  Dictionary_SetStringByKey(arguments, "url", "https://content.test/product.bin");
  void* headers = nullptr;
  Dictionary_AddDictionary(arguments, "headers", &headers, nullptr);
  Dictionary_SetStringByKey(headers, "Authorization", "Bearer abc");
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetStringByKey(status, "workflow", workflow.c_str());
  void* complete = nullptr;
  Dictionary_Create(&complete);
  Dictionary_SetBooleanByKey(complete, "successful", true);
  int64_t relayed = 0;
  struct Count {
    static bool Add(void* user, const char*, const char*, const char*, void*) {
      ++*static_cast<int64_t*>(user);
      return true;
    }
  };
  NotificationCenter_AddObserver("WorkflowManager", "TaskStatus", &relayed, Count::Add);
  for (auto _ : state) {
    std::string task;
    for (int64_t event = 0; event < events; ++event) {
      int64_t step = event % 10;
      if (step == 0) task = "task-" + std::to_string(event / 10);
      if (step == 0) {
        NotificationCenter_Fire("Task", "Start", task.c_str(), start);
      } else if (step == 9) {
        NotificationCenter_Fire("Task", "Complete", task.c_str(), complete);
      } else {
        Dictionary_SetFloat64ByKey(status, "overallProgress", static_cast<double>(step) / 10);
        NotificationCenter_Fire("Task", "Status", task.c_str(), status);
      }
    }
  }
  NotificationCenter_RemoveObserver("WorkflowManager", "TaskStatus", &relayed, Count::Add);
  int32_t left = 0;
  Dictionary_ItemGetCount(WorkflowManager_GetState()->taskEvents, &left);
  if (left != 0) state.SkipWithError("task records were left behind");
  if (relayed != state.iterations() * (events / 10) * 8) state.SkipWithError("a status was not relayed");
  Dictionary_Release(&start);
  Dictionary_Release(&status);
  Dictionary_Release(&complete);
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(events),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskEventRelay)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksOnRuntime(argc, argv, "managerstatus.log"); }
