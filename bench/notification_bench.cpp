// Speed of the notification center and of script interop dispatch: synchronous fires to one and
// to a hundred observers, queued fires delivered by a pass, and a small request dispatched to an
// instance from JSON text (read, hash, invoke, reply written as JSON).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "bench/bench-runtime.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/interop.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/thread.h"

namespace {

// Observer callback: every delivery adds one to the int64_t passed as user data and returns true.
bool CountDelivery(void* user, const char*, const char*, const char*, void*) {
  ++*static_cast<int64_t*>(user);
  return true;
}

// Fires Task.Complete from one sender to the given number of any-sender observers.
void FireToObservers(benchmark::State& state, int observerCount) {
  // All observers share this counter as user data, so after the loop it holds fires times
  // observers; for example, 1000 iterations with 100 observers give 100,000.
  int64_t delivered = 0;
  for (int index = 0; index < observerCount; ++index)
    NotificationCenter_AddObserver("Task", "Complete", &delivered, CountDelivery);
  // Other keys in the table, so a lookup is not alone in it.
  for (int index = 0; index < 200; ++index) {
    std::string type = "Type" + std::to_string(index);
    NotificationCenter_AddObserver(type.c_str(), "Complete", &delivered, CountDelivery);
  }
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt32ByKey(info, "progress", 50);
  // Each iteration fires once with the same sender string and info dictionary, and the timed loop
  // includes every observer call it triggers.
  for (auto _ : state) NotificationCenter_Fire("Task", "Complete", "5f0c2a9e1d7b4c3a8e6f9b0d2c4a6e8f", info);
  Dictionary_Release(&info);
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the delivery total by the elapsed time.
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  // Each removal passes the same type, name, user and callback as its matching addition.
  for (int index = 0; index < observerCount; ++index)
    NotificationCenter_RemoveObserver("Task", "Complete", &delivered, CountDelivery);
  for (int index = 0; index < 200; ++index) {
    std::string type = "Type" + std::to_string(index);
    NotificationCenter_RemoveObserver(type.c_str(), "Complete", &delivered, CountDelivery);
  }
  NotificationCenter_Process();
}

void BM_FireOneObserver(benchmark::State& state) { FireToObservers(state, 1); }
BENCHMARK(BM_FireOneObserver);

void BM_FireHundredObservers(benchmark::State& state) { FireToObservers(state, 100); }
BENCHMARK(BM_FireHundredObservers);

// A batch of queued fires (each with its own copy of the info) delivered by passes.
void BM_FireAfterDelayAndProcess(benchmark::State& state) {
  constexpr int kBatch = 1000;
  int64_t delivered = 0;
  NotificationCenter_AddObserver("Task", "Progress", &delivered, CountDelivery);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt32ByKey(info, "progress", 50);
  // The timed iteration queues a batch of fires with zero delay and then delivers them.
  for (auto _ : state) {
    for (int index = 0; index < kBatch; ++index)
      NotificationCenter_FireAfterDelay("Task", "Progress", "sender", 0, info);
    // Process is repeated until it returns false, so every fire of the batch is delivered before
    // the next iteration begins.
    while (NotificationCenter_Process()) {
    }
  }
  Dictionary_Release(&info);
  // The main event queue is flushed and Thread_Wait(0) is called until it returns false, all
  // before the observer is removed.
  EventQueue_Flush(nullptr);
  while (Thread_Wait(0)) {
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  NotificationCenter_RemoveObserver("Task", "Progress", &delivered, CountDelivery);
  NotificationCenter_Process();
}
BENCHMARK(BM_FireAfterDelayAndProcess);

// ---- interop dispatch ----------------------------------------------------------------------------

int32_t g_addHash = 0;

// Reads the method from the request and rejects any whose hash differs from g_addHash. It then
// reads int32 a and b and writes their sum as returnValue. It returns false if any step fails.
bool AdderInvoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, "Adder", &method, &hash) || hash != g_addHash) return false;
  int32_t a = 0;
  int32_t b = 0;
  if (!ApiGen_GetInt32(request, "Adder", method, "a", &a) || !ApiGen_GetInt32(request, "Adder", method, "b", &b))
    return false;
  return Dictionary_SetInt32ByKey(reply, "returnValue", a + b);
}

// Accepts only the class name Adder. It installs the invoke callback and no release or process
// callback, with no per-instance context.
bool AdderCreate(const char* className, char*, int32_t, void*, void*, InteropInvokeCallback* invoke,
                 InteropReleaseCallback* release, InteropProcessCallback* process, void** userContext) {
  if (strcmp(className, "Adder") != 0) return false;
  *invoke = AdderInvoke;
  *release = nullptr;
  *process = nullptr;
  *userContext = nullptr;
  return true;
}

// Module hooks that do nothing and report success.
bool AdderLoad() { return true; }
bool AdderUnload() { return true; }
bool AdderSetOverride(const char*, void*) { return true; }
bool AdderSetOption(const char*, const char*) { return true; }

void BM_InteropDispatchInvokeJSON(benchmark::State& state) {
  char text[] = "add";
  // The hash is CRC_Update over the three bytes of "add", starting from 0; AdderInvoke compares it
  // with the hash that ApiGen_GetMethod reports.
  g_addHash = static_cast<int32_t>(CRC_Update(0, text, 3));
  InteropModule module = Interop_Add("Bench", AdderLoad, AdderUnload, AdderCreate, AdderSetOverride, AdderSetOption);
  char id[kInteropIdSize] = "";
  // The created instance's id is written into id, and every dispatch below names the instance by
  // it.
  Interop_DispatchCreateInstance("Adder", id, sizeof(id), nullptr, nullptr, nullptr);
  MemoryStream reply = nullptr;
  MemoryStream_Create(&reply);
  // Auto-grow lets the reply stream expand to hold each reply written into it.
  MemoryStream_SetAutoGrow(reply, true);
  const char* request = R"({"method": "add", "a": 20, "b": 22})";
  int64_t answered = 0;
  // Each iteration parses the same JSON request. answered counts the dispatches that returned
  // true, and any shortfall after the loop marks the run as failed.
  for (auto _ : state) answered += Interop_DispatchInvokeJSON(id, request, reply) ? 1 : 0;
  if (answered != state.iterations()) state.SkipWithError("a dispatch failed");
  state.SetItemsProcessed(state.iterations());
  MemoryStream_Release(&reply);
  // Instances created with a null requester are removed before the module's library is freed.
  Interop_RemoveInstancesActiveInRequester(nullptr);
  Interop_FreeLibrary(module);
}
BENCHMARK(BM_InteropDispatchInvokeJSON);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksOnRuntime(argc, argv, "notification.log"); }
