// A walk of a tree of 100,000 files (100 directories of 1,000, in 10 groups) with
// DirectoryList_Walk beside find, in one run; the tree is made in a temporary folder at the start
// and removed at the end. Each runs twice: names only, and with each entry's size and time (a
// status read per entry).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"

// Passed to posix_spawnp so find inherits this process's environment.
extern char** environ;

namespace {

// 10 groups of 10 directories of 1,000 files give the 100,000 files walked.
constexpr int kGroups = 10;
constexpr int kDirectoriesPerGroup = 10;
constexpr int kFilesPerDirectory = 1000;

class WalkTree {
 public:
  WalkTree() {
    // The process id in the folder name keeps concurrent runs from sharing, or removing, each
    // other's tree.
    root_ = std::filesystem::temp_directory_path() / ("tarnwell-walk-bench-" + std::to_string(getpid()));
    for (int group = 0; group < kGroups; ++group) {
      for (int directory = 0; directory < kDirectoriesPerGroup; ++directory) {
        std::filesystem::path path = root_ / ("g" + std::to_string(group)) / ("d" + std::to_string(directory));
        std::filesystem::create_directories(path);
        for (int file = 0; file < kFilesPerDirectory; ++file) {
          int descriptor = open((path / ("file" + std::to_string(file) + ".dat")).c_str(),
                                O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          // A file that fails to open is skipped without an error, so the tree may hold fewer
          // files than planned.
          if (descriptor >= 0) {
            (void)!write(descriptor, "x", 1);
            close(descriptor);
          }
        }
      }
    }
  }
  ~WalkTree() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(root_, ignored);
  }
  std::string root() const { return root_.string() + "/"; }

 private:
  std::filesystem::path root_;
};

// The tree is built on the first call and removed by the static's destructor at exit.
WalkTree& Tree() {
  static WalkTree tree;
  return tree;
}

// Counts each entry into the int64_t passed as user data and returns true for every entry.
bool CountEntry(void*, void* user, int32_t, const char*) {
  ++*static_cast<int64_t*>(user);
  return true;
}

void BM_DirectoryListWalk(benchmark::State& state) {
  std::string root = Tree().root();
  void* list = nullptr;
  DirectoryList_Create(&list);
  int64_t entries = 0;
  DirectoryList_SetWalkCallback(list, &entries, CountEntry);
  for (auto _ : state) {
    // Reset on every iteration, so the counter reports the entries of one walk rather than a total
    // over all iterations.
    entries = 0;
    benchmark::DoNotOptimize(DirectoryList_Walk(list, root.c_str(), nullptr));
  }
  DirectoryList_Release(&list);
  state.counters["entries"] = static_cast<double>(entries);
}

// The same walk reading each entry's size and modification time (a status read per entry).
bool ReadEntry(void* list, void* user, int32_t, const char*) {
  uint64_t size = 0;
  double modified = 0;
  DirectoryList_GetSize(list, &size);
  DirectoryList_GetModifiedTime(list, &modified);
  benchmark::DoNotOptimize(size);
  benchmark::DoNotOptimize(modified);
  ++*static_cast<int64_t*>(user);
  return true;
}

void BM_DirectoryListWalkWithStatus(benchmark::State& state) {
  std::string root = Tree().root();
  void* list = nullptr;
  DirectoryList_Create(&list);
  int64_t entries = 0;
  DirectoryList_SetWalkCallback(list, &entries, ReadEntry);
  for (auto _ : state) {
    entries = 0;
    benchmark::DoNotOptimize(DirectoryList_Walk(list, root.c_str(), nullptr));
  }
  DirectoryList_Release(&list);
  state.counters["entries"] = static_cast<double>(entries);
}

void RunFind(benchmark::State& state, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  // argv points into the strings held in arguments, which live until RunFind returns, so the
  // pointers stay valid for every spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // find's standard output goes to /dev/null, so printing to a terminal is not part of the timing.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    // A spawn failure, a wait that returns another pid, or a nonzero exit status ends the
    // benchmark with an error.
    if (posix_spawnp(&child, "find", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || status != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Find(benchmark::State& state) { RunFind(state, {"find", Tree().root()}); }

void BM_FindWithStatus(benchmark::State& state) {
  // Printing size (%s) and modification time (%T@) makes find read each entry's status, matching
  // ReadEntry.
  RunFind(state, {"find", Tree().root(), "-printf", "%s %T@\n"});
}

BENCHMARK(BM_DirectoryListWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DirectoryListWalkWithStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FindWithStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Debug_Init(nullptr, "bench", 0);
  // Building the tree here keeps its cost out of whichever benchmark would otherwise call Tree()
  // first.
  Tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tree goes with the static at exit.
  return Debug_Remove();
}
