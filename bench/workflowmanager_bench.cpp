// Speed of the workflow manager: N workflow documents added through the manager, each loaded by
// a stand-in run and driven by the manager's flow control through "load", "start" and "unload"
// (tasks that complete as soon as they start), until every workflow is unloaded and every add
// callback has answered. Runs at 100, 1,000 and 10,000 workflows at once; "per_workflow" must
// stay flat as N grows.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench-runtime.h"
#include "bench/engine-bench-support.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager.h"

namespace {

using benchengine::kStepType;
using benchengine::Silent;

// Time stands still within a pass of the main loop and moves a second between passes, so every
// pass delivers all that is due (no budget runs out) and no workflow's pump waits.
double g_clock = 1000;
double PassClock() { return g_clock; }

void Drain() {
  for (int pass = 0; pass < 1000; ++pass) {
    g_clock += 1;
    bool empty = EventQueue_Flush(nullptr);
    bool queued = NotificationCenter_Process();
    if (empty && !queued && EventQueue_Flush(nullptr)) return;
  }
}

void* g_document = nullptr;

// The part of a workflow run the manager relies on: on "WorkflowRun"/"Start" make the workflow,
// announce it with "WorkflowRun"/"RunStart" and queue its "load"; the manager's reference keeps
// it from then on.
bool OnRunRequested(void*, const char*, const char*, const char*, void* info) {
  void* workflow = nullptr;
  Workflow_Create(&workflow);
  Workflow_SetLogCallback(workflow, nullptr, Silent);
  Workflow_RegisterTaskHandler(workflow, &kStepType);
  Workflow_LoadDictionary(workflow, g_document, false);
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, id, sizeof(id));
  void* started = nullptr;
  Dictionary_Create(&started);
  Dictionary_SetStringByKey(started, "task", id);
  Dictionary_SetStringByKey(started, "workflow", id);
  const char* url = nullptr;
  Dictionary_GetStringPtrByKey(info, "url", &url);
  Dictionary_SetStringByKey(started, "url", url != nullptr ? url : "");
  void* arguments = nullptr;
  Dictionary_AddDictionary(started, "arguments", &arguments, nullptr);
  Dictionary_Merge(arguments, info, kDictionaryMergeOverwrite);
  NotificationCenter_Fire("WorkflowRun", "RunStart", id, started);
  Dictionary_Release(&started);
  Workflow_QueueTask(workflow, "load", nullptr, nullptr, nullptr);
  Workflow_Release(&workflow);
  return true;
}

bool PreLoad(const char*, void*) { return true; }

bool CountAnswer(void* user, void*) {
  ++*static_cast<int64_t*>(user);
  return true;
}

// The queue module is not measured here: plain workflows never queue through it.
bool NoQueue(void*, const char*, void*, bool, bool) { return false; }
bool NoAvailability(void*) { return true; }
bool NoPump() { return true; }
constexpr WorkflowManagerQueueInterface kNoQueue = {
    .QueueTask = NoQueue, .AddWorkflow = NoAvailability, .Process = NoPump};

void BM_ManagerAddRunUnload(benchmark::State& state) {
  const int64_t count = state.range(0);
  Dictionary_Create(&g_document);
  for (const char* name : {"load", "start", "unload"}) {
    void* entry = nullptr;
    Dictionary_AddDictionary(g_document, name, &entry, nullptr);
    Dictionary_SetStringByKey(entry, "type", "Step");
  }
  Thread_SetClockHook(PassClock);
  WorkflowManager_Init();
  WorkflowManager_SetWillLoadCallback(nullptr, PreLoad);
  WorkflowManager_SetQueueInterface(&kNoQueue);
  NotificationCenter_AddObserver("WorkflowRun", "Start", nullptr, OnRunRequested);
  int64_t answered = 0;
  bool complete = true;
  for (auto _ : state) {
    int64_t before = answered;
    for (int64_t index = 0; index < count; ++index) {
      std::string url = "https://content.test/product-" + std::to_string(index) + ".json";
      WorkflowManager_Add(url.c_str(), &answered, CountAnswer);
    }
    Drain();
    for (int pass = 0; pass < 1000 && WorkflowManager_GetLoadedCount() > 0; ++pass) Drain();
    Interop_Process();
    complete = complete && answered - before == count && WorkflowManager_GetLoadedCount() == 0;
  }
  NotificationCenter_RemoveObserver("WorkflowRun", "Start", nullptr, OnRunRequested);
  WorkflowManager_Remove();
  Drain();
  Thread_SetClockHook(nullptr);
  Dictionary_Release(&g_document);
  if (!complete) state.SkipWithError("an add was not answered or a workflow was not unloaded");
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_workflow"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ManagerAddRunUnload)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksOnRuntime(argc, argv, "workflowmanager.log"); }
