// Copy, compare and hash of a tree of 1 GiB in 10,000 files (100 directories of 100) through the
// file and directory task types of a workflow, against cp -a, cmp and sha256sum in the same run.
// The copy is one DirectoryCopy task; the comparison and the digests are one FileCompare or
// FileHash task per file, run one after the other like the peers' loop over the files. The tree,
// and a copy of it to compare with, are made at the start; everything is removed at the end.
// Every timed round starts with the files it reads in the page cache (read once, untimed): the
// first reader of a cold tree would otherwise pay for the disk and hand a warm one to the next.
// The tasks are driven like the host's pump drives them: run what is due, then sleep until woken.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench/bench-runtime.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "engine/workflow.h"
#include "workflow/defaulttasks.h"

extern char** environ;

namespace {

constexpr int64_t kTreeBytes = int64_t{1} << 30;
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kFiles = kDirectories * kFilesPerDirectory;

std::string RelativeName(int file) {
  return "d" + std::to_string(file / kFilesPerDirectory) + "/f" + std::to_string(file);
}

bool RunPeer(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int status = 0;
  return posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
         waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Tree {
 public:
  Tree() {
    directory_ = std::filesystem::temp_directory_path() / ("tarnwell-filet-bench-" + std::to_string(getpid()));
    source_ = (directory_ / "source").string();
    mirror_ = (directory_ / "mirror").string();
    std::vector<char> block(kTreeBytes / kFiles + 1);
    int64_t remainder = kTreeBytes % kFiles;
    for (int file = 0; file < kFiles; ++file) {
      std::filesystem::path path = std::filesystem::path(source_) / RelativeName(file);
      std::filesystem::create_directories(path.parent_path());
      size_t size = static_cast<size_t>(kTreeBytes / kFiles + (file < remainder ? 1 : 0));
      for (size_t index = 0; index < size; index += 64) block[index] = static_cast<char>(file + index);
      int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (descriptor < 0) continue;
      (void)!write(descriptor, block.data(), size);
      close(descriptor);
    }
    RunPeer({"cp", "-a", source_, mirror_});
    sync();
    // The first copy after the tree is made runs several times slower than any later one, for
    // whichever side goes first: one untimed copy takes that round.
    std::string scratch = (directory_ / "scratch").string();
    RunPeer({"cp", "-a", source_, scratch});
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    sync();
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& source() const { return source_; }
  const std::string& mirror() const { return mirror_; }
  std::string Target(const char* name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
  std::string source_;
  std::string mirror_;
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

// A workflow with the built-in types and the document's tasks, run one task at a time to its end.
class TaskRunner {
 public:
  explicit TaskRunner(const std::string& document) {
    Workflow_RegisterDefaultTaskTypes();
    Workflow_Create(&workflow_);
    Workflow_RegisterDefaultTasks(workflow_);
    Workflow_LoadBuffer(workflow_, document.data(), static_cast<int32_t>(document.size()));
  }
  ~TaskRunner() { Workflow_Release(&workflow_); }

  // Runs the task with the macro "file" set; false when it did not succeed.
  bool Run(const char* name, const std::string& file) {
    void* macros = nullptr;
    Dictionary_Create(&macros);
    Dictionary_SetStringByKey(macros, "file", file.c_str());
    ended_ = false;
    successful_ = false;
    Workflow_RunTaskWithMacros(workflow_, name, macros, nullptr, this, OnEnd);
    Dictionary_Release(&macros);
    while (!ended_) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      // The host's pump waits the same way (WorkflowApp_Wait): a posted event wakes it at once.
      if (!ended_) Thread_Wait(1);
    }
    return successful_;
  }

 private:
  static bool OnEnd(void*, void* user, void* result) {
    auto* self = static_cast<TaskRunner*>(user);
    self->ended_ = true;
    if (result != nullptr) Dictionary_GetBooleanByKey(result, "successful", &self->successful_);
    return true;
  }

  void* workflow_ = nullptr;
  bool ended_ = false;
  bool successful_ = false;
};

std::string Document() {
  const std::string source = TheTree().source();
  const std::string mirror = TheTree().mirror();
  return R"({"copy": {"type": "DirectoryCopy", "sourcePath": ")" + source + R"(", "targetPath": "{file}"},
             "compare": {"type": "FileCompare", "sourcePath": ")" + source + R"(/{file}", "targetPath": ")" +
         mirror + R"(/{file}", "notEqualTo": "different"},
             "different": {"type": "FileCompare"},
             "hash": {"type": "FileHash", "algorithm": "sha256", "path": ")" + source + R"(/{file}"}})";
}

// Reads every file of the trees once, outside the timing, so the round finds them cached.
void WarmTrees(benchmark::State& state, std::initializer_list<std::string> roots) {
  state.PauseTiming();
  std::vector<char> buffer(1 << 20);
  for (const std::string& root : roots) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      int descriptor = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor < 0) continue;
      while (read(descriptor, buffer.data(), buffer.size()) > 0) {
      }
      close(descriptor);
    }
  }
  state.ResumeTiming();
}

void RemoveCopy(benchmark::State& state, const std::string& target) {
  state.PauseTiming();
  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);
  sync();
  state.ResumeTiming();
}

void BM_DirectoryCopyTask(benchmark::State& state) {
  TaskRunner runner(Document());
  std::string target = TheTree().Target("ours");
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source()});
    if (!runner.Run("copy", target)) {
      state.SkipWithError("copy failed");
      break;
    }
    RemoveCopy(state, target);
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_CpArchive(benchmark::State& state) {
  std::string target = TheTree().Target("cp");
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source()});
    if (!RunPeer({"cp", "-a", TheTree().source(), target})) {
      state.SkipWithError("cp failed");
      break;
    }
    RemoveCopy(state, target);
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_FileCompareTasks(benchmark::State& state) {
  TaskRunner runner(Document());
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source(), TheTree().mirror()});
    for (int file = 0; file < kFiles; ++file) {
      if (!runner.Run("compare", RelativeName(file))) {
        state.SkipWithError("compare failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_Cmp(benchmark::State& state) {
  std::string script = "cd '" + TheTree().source() + "' && for f in */*; do cmp -s \"$f\" '" + TheTree().mirror() +
                       "'/\"$f\" || exit 1; done";
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source(), TheTree().mirror()});
    if (!RunPeer({"sh", "-c", script})) {
      state.SkipWithError("cmp failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_FileHashTasks(benchmark::State& state) {
  TaskRunner runner(Document());
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source()});
    for (int file = 0; file < kFiles; ++file) {
      if (!runner.Run("hash", RelativeName(file))) {
        state.SkipWithError("hash failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_Sha256sum(benchmark::State& state) {
  std::string script = "cd '" + TheTree().source() + "' && sha256sum */* > /dev/null";
  for (auto _ : state) {
    WarmTrees(state, {TheTree().source()});
    if (!RunPeer({"sh", "-c", script})) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

BENCHMARK(BM_DirectoryCopyTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileCompareTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Cmp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FileHashTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The tree is made (and read once by the mirror's copy) before anything is timed.
  TheTree();
  return RunBenchmarksOnRuntime(argc, argv, "filet_bench.log");
}
