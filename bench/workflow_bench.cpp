// Speed of the workflow engine's second floor: a workflow document of N tasks loaded from YAML
// and run as queued events whose tasks follow one another through "success" sub-actions (tasks
// completed per second; chains of ten, and one chain as long as the document), and the expansion
// of N task arguments whose values reach through parents, arguments and macros. Each runs at 100,
// 1,000 and 10,000, so a cost that grows faster than the tasks shows as a rising time per task
// ("per_task").
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

namespace {

using benchengine::kStepType;
using benchengine::Silent;

void ReportPerTask(benchmark::State& state, int64_t tasksPerIteration) {
  state.SetItemsProcessed(state.iterations() * tasksPerIteration);
  state.counters["per_task"] = benchmark::Counter(static_cast<double>(tasksPerIteration),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Each reading of the clock is a second later, so the workflow's pump never waits.
double g_clock = 1000;
double SteppingClock() { return g_clock += 1; }

void Drain() {
  for (;;) {
    bool empty = EventQueue_Flush(nullptr);
    bool queued = NotificationCenter_Process();
    if (empty && !queued && EventQueue_Flush(nullptr)) return;
  }
}

// Chains of `length` tasks: "c<k>.0" runs "c<k>.1" on success, and so on; each task reads one
// expanded argument (its name and a workflow macro).
std::string WriteChainDocument(int64_t count, int64_t length) {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tarnwell-chain-" + std::to_string(count) + "-" + std::to_string(length) + ".yaml");
  std::ofstream out(path);
  for (int64_t index = 0; index < count; ++index) {
    int64_t chain = index / length;
    int64_t step = index % length;
    out << "c" << chain << "." << step << ":\n  type: Step\n  title: \"{this.name} of {product}\"\n";
    if (step + 1 < length && index + 1 < count) out << "  success: c" << chain << "." << step + 1 << "\n";
  }
  return path.string();
}

bool CountCompletion(void*, void* user, void* result) {
  bool successful = false;
  Dictionary_GetBooleanByKey(result, "successful", &successful);
  if (successful) ++*static_cast<int64_t*>(user);
  return true;
}

// Loads the document and queues the head of every chain as an event; the events run one after
// another, as a workflow's queue runs them.
void RunChains(benchmark::State& state, int64_t count, int64_t length) {
  std::string path = WriteChainDocument(count, length);
  const int64_t chains = (count + length - 1) / length;
  Thread_SetClockHook(SteppingClock);
  int64_t completed = 0;
  for (auto _ : state) {
    void* workflow = nullptr;
    Workflow_Create(&workflow);
    Workflow_SetLogCallback(workflow, nullptr, Silent);
    Workflow_RegisterTaskHandler(workflow, &kStepType);
    Workflow_AddMacro(workflow, "product", "tarn");
    if (!Workflow_LoadFile(workflow, path.c_str())) state.SkipWithError("the document did not load");
    for (int64_t chain = 0; chain < chains; ++chain)
      Workflow_QueueTask(workflow, ("c" + std::to_string(chain) + ".0").c_str(), nullptr, &completed,
                         CountCompletion);
    while (Workflow_IsActivated(workflow)) Drain();
    Drain();
    Workflow_Release(&workflow);
  }
  Thread_SetClockHook(nullptr);
  std::filesystem::remove(path);
  if (completed != static_cast<int64_t>(state.iterations()) * chains) state.SkipWithError("an event did not succeed");
  ReportPerTask(state, count);
}

// Events of ten chained tasks each.
void BM_WorkflowChains(benchmark::State& state) { RunChains(state, state.range(0), 10); }
BENCHMARK(BM_WorkflowChains)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One event whose every task is a sub-task of the one before: the tree is as deep as the document
// is long and every task stays alive until the event ends, so the notification center's observer
// table holds groups for all of them at once.
void BM_WorkflowDeepChain(benchmark::State& state) { RunChains(state, state.range(0), state.range(0)); }
BENCHMARK(BM_WorkflowDeepChain)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A task under two ancestors with `count` arguments, each a path through the parents' arguments,
// its own name and a workflow macro that names another macro.
void BM_ExpandArguments(benchmark::State& state) {
  const int64_t count = state.range(0);
  void* workflow = nullptr;
  Workflow_Create(&workflow);
  Workflow_SetLogCallback(workflow, nullptr, Silent);
  Workflow_RegisterTaskHandler(workflow, &kStepType);
  Workflow_AddMacro(workflow, "tool", "{product}-cli");
  Workflow_AddMacro(workflow, "product", "tarn");
  void* document = nullptr;
  Dictionary_Create(&document);
  void* entry = nullptr;
  Dictionary_AddDictionary(document, "install", &entry, nullptr);
  Dictionary_SetStringByKey(entry, "type", "Step");
  Dictionary_SetStringByKey(entry, "root", "/opt/{this.name}");
  Dictionary_AddDictionary(document, "fetch", &entry, nullptr);
  Dictionary_SetStringByKey(entry, "type", "Step");
  Dictionary_SetStringByKey(entry, "path", "{parent.args.root}/bin");
  Dictionary_AddDictionary(document, "leaf", &entry, nullptr);
  Dictionary_SetStringByKey(entry, "type", "Step");
  std::vector<std::string> names;
  for (int64_t index = 0; index < count; ++index) {
    names.push_back("file" + std::to_string(index));
    std::string value = "{parent.args.path}/{parent:install.args.root}/{this.name}/{tool}/" + names.back();
    Dictionary_SetStringByKey(entry, names.back().c_str(), value.c_str());
  }
  Workflow_LoadDictionary(workflow, document, false);
  Dictionary_Release(&document);
  void *install, *fetch, *leaf;
  Workflow_CreateTask(workflow, "install", nullptr, nullptr, &install);
  Workflow_CreateTask(workflow, "fetch", nullptr, install, &fetch);
  Workflow_CreateTask(workflow, "leaf", nullptr, fetch, &leaf);
  char value[kTaskTextSize];
  int64_t expanded = 0;
  for (auto _ : state) {
    for (const std::string& name : names)
      expanded += Task_GetStringArgument(leaf, name.c_str(), value, sizeof(value)) ? 1 : 0;
  }
  if (std::string(value) != "/opt/install/bin//opt/install/leaf/tarn-cli/" + names.back())
    state.SkipWithError(("unexpected expansion: " + std::string(value)).c_str());
  if (expanded != static_cast<int64_t>(state.iterations()) * count) state.SkipWithError("an argument did not expand");
  Workflow_Release(&workflow);
  Drain();
  ReportPerTask(state, count);
}
BENCHMARK(BM_ExpandArguments)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksOnRuntime(argc, argv, "workflow.log"); }
