// Extracting a 200 MB archive of 2,000 files through the zip glue (libzip over the core's OS
// stream and mz_os_* calls), and as an Unzip task run by the workflow engine, against the unzip
// program ("unzip -q"). The archive is made with zip in a temporary folder at start: each file
// holds 100 KB of random bytes and 25 KB of text. The task and unzip run in turns in the same
// rounds; "vs_peer" above 1 means the task was faster.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <memory>
#include <thread>

#include "bench/bench-fixture.h"
#include "bench/bench-runtime.h"
#include "bench/transfer-measure.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/minizip-ng/mz_zip_rw_core.h"
#include "crypto/authenticate.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "web/webget.h"
#include "workflow/defaulttasks.h"

extern char** environ;

namespace {

using benchfixture::RunQuietly;

namespace fs = std::filesystem;

constexpr int32_t kFileCount = 2000;
constexpr size_t kRandomBytes = 100 * 1024;
constexpr size_t kTextBytes = 25 * 1024;

// Every file of the archive must be there, whole, after an extraction.
bool ExtractedCompletely(const fs::path& out) {
  int32_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    if (entry.file_size() != kRandomBytes + kTextBytes) return false;
    ++files;
  }
  return files == kFileCount;
}

struct Workspace {
  fs::path root;
  std::string archive;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "tarnwell-zip-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    fs::path tree = root / "tree";
    std::mt19937_64 random(7);
    std::string text;
    while (text.size() < kTextBytes) text += "line " + std::to_string(text.size()) + " of the archived text\n";
    text.resize(kTextBytes);
    std::string data(kRandomBytes, '\0');
    for (int32_t index = 0; index < kFileCount; ++index) {
      fs::path file = tree / ("folder" + std::to_string(index / 100)) / ("file" + std::to_string(index) + ".bin");
      fs::create_directories(file.parent_path());
      for (char& c : data) c = static_cast<char>(random());
      std::ofstream(file, std::ios::binary) << data << text;
    }
    archive = (root / "bench.zip").string();
    std::string here = fs::current_path();
    fs::current_path(tree);
    RunQuietly({"zip", "-q", "-r", "-1", archive, "."}, true);
    fs::current_path(here);
    fs::remove_all(tree);
  }
  ~Workspace() { fs::remove_all(root); }
};

std::unique_ptr<Workspace> g_workspace;

Workspace& Work() {
  if (!g_workspace) g_workspace = std::make_unique<Workspace>();
  return *g_workspace;
}

// The workflow application the task runs under, as the host starts it; started on first use.
bool g_applicationStarted = false;

void StartApplication() {
  if (g_applicationStarted) return;
  Meter_Init();
  WebGet_Init();
  WorkflowApp_InitMinimal("program");
  Workflow_RegisterDefaultTaskTypes();
  g_applicationStarted = true;
}

void StopApplication() {
  if (!g_applicationStarted) return;
  WorkflowApp_RemoveMinimal();
  Authenticate_Remove();
  WebGet_Remove();
  Meter_Remove();
}

bool OnTaskEnd(void*, void* user, void* result) {
  bool successful = false;
  if (result != nullptr) Dictionary_GetBooleanByKey(result, "successful", &successful);
  *static_cast<int*>(user) = successful ? 1 : 2;
  return true;
}

// One Unzip task run as a workflow event, the service pump turning until it ends.
bool RunUnzipTask(const std::string& archive, const std::string& out) {
  std::string json = "{\"unzip\": {\"type\": \"Unzip\", \"path\": \"" + archive + "\", \"outputDirectory\": \"" +
                     out + "\"}}";
  void* document = nullptr;
  void* workflow = nullptr;
  if (!JSON_CreateDictionaryFromText(json.c_str(), &document)) return false;
  Workflow_Create(&workflow);
  Workflow_RegisterDefaultTasks(workflow);
  // The parsed text hangs below a root item.
  void* object = nullptr;
  bool loaded = Dictionary_SkipRoot(document, &object) && Workflow_LoadDictionary(workflow, object, true);
  Dictionary_Release(&document);
  int ended = 0;
  bool started = loaded && Workflow_RunTask(workflow, "unzip", nullptr, &ended, OnTaskEnd);
  while (started && ended == 0) {
    WorkflowApp_Process();
    if (ended == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Workflow_Release(&workflow);
  WorkflowApp_Process();
  return ended == 1;
}

void BM_ExtractThroughGlue(benchmark::State& state) {
  Workspace& work = Work();
  std::string out = (work.root / "glue").string();
  for (auto _ : state) {
    void* reader = mz_zip_reader_create();
    int32_t result = mz_zip_reader_open_file(reader, work.archive.c_str());
    if (result == MZ_OK) result = mz_zip_reader_save_all(reader, out.c_str());
    mz_zip_reader_delete(&reader);
    state.PauseTiming();
    if (result != MZ_OK || !ExtractedCompletely(out)) state.SkipWithError("extraction failed");
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(work.archive)) / 1e6;
}

void BM_ExtractWithUnzip(benchmark::State& state) {
  Workspace& work = Work();
  std::string out = (work.root / "unzip").string();
  for (auto _ : state) {
    int status = RunQuietly({"unzip", "-q", "-o", work.archive, "-d", out}, true);
    state.PauseTiming();
    if (status != 0 || !ExtractedCompletely(out)) state.SkipWithError("unzip failed");
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

// The task and "unzip -q" in turns, the first of the two swapped every round, each into a fresh
// folder; both outputs are checked and removed between rounds, outside either's clock.
void BM_UnzipTaskBesideUnzip(benchmark::State& state) {
  Workspace& work = Work();
  StartApplication();
  std::string ours = (work.root / "task").string();
  std::string theirs = (work.root / "unzip").string();
  bool failed = false;
  auto task = [&] { failed |= !RunUnzipTask(work.archive, ours); };
  auto peer = [&] { failed |= RunQuietly({"unzip", "-q", "-o", work.archive, "-d", theirs}, true) != 0; };
  auto clean = [&] {
    failed |= !ExtractedCompletely(ours) || !ExtractedCompletely(theirs);
    fs::remove_all(ours);
    fs::remove_all(theirs);
  };
  benchtransfer::Totals our;
  benchtransfer::Totals their;
  for (auto _ : state) {
    benchtransfer::Totals before = our;
    if (state.iterations() % 2 == 0) {
      benchtransfer::MeasureRound(RUSAGE_SELF, &our, task);
      benchtransfer::MeasureRound(RUSAGE_CHILDREN, &their, peer);
    } else {
      benchtransfer::MeasureRound(RUSAGE_CHILDREN, &their, peer);
      benchtransfer::MeasureRound(RUSAGE_SELF, &our, task);
    }
    state.SetIterationTime(our.wallSeconds - before.wallSeconds);
    clean();
  }
  if (failed) state.SkipWithError("an extraction failed or came out incomplete");
  if (our.wallSeconds > 0 && their.wallSeconds > 0) {
    state.counters["vs_peer"] = their.wallSeconds / our.wallSeconds;
    state.counters["time_ratio"] = our.wallSeconds / their.wallSeconds;
    state.counters["peer_ms"] = their.wallSeconds * 1e3 / static_cast<double>(state.iterations());
  }
}

}  // namespace

BENCHMARK(BM_UnzipTaskBesideUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_ExtractThroughGlue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ExtractWithUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

int main(int argc, char** argv) {
  return RunBenchmarksOnRuntime(argc, argv, "zip-extract-bench.log", [] {
    StopApplication();
    g_workspace.reset();
  });
}
