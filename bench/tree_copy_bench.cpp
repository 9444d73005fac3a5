// Copy of a tree of 1 GiB in 10,000 files (100 directories of 100) on the work disk:
// Path_CopyDirectory against cp -a, in one run. The source tree is made in a temporary folder at
// the start and removed at the end; each copy is removed (and the disk synced) outside the timing.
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

extern char** environ;

namespace {

constexpr int64_t kTreeBytes = int64_t{1} << 30;
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kFiles = kDirectories * kFilesPerDirectory;

class CopyTree {
 public:
  CopyTree() {
    directory_ = std::filesystem::temp_directory_path() / ("tarnwell-tree-bench-" + std::to_string(getpid()));
    source_ = (directory_ / "source").string();
    std::vector<char> block(kTreeBytes / kFiles + 1);
    int64_t remainder = kTreeBytes % kFiles;
    for (int file = 0; file < kFiles; ++file) {
      std::filesystem::path folder = std::filesystem::path(source_) / ("d" + std::to_string(file / kFilesPerDirectory));
      std::filesystem::create_directories(folder);
      size_t size = static_cast<size_t>(kTreeBytes / kFiles + (file < remainder ? 1 : 0));
      for (size_t index = 0; index < size; index += 64) block[index] = static_cast<char>(file + index);
      int descriptor = open((folder / ("f" + std::to_string(file))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (descriptor < 0) continue;
      (void)!write(descriptor, block.data(), size);
      close(descriptor);
    }
    sync();
  }
  ~CopyTree() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& source() const { return source_; }
  std::string Target(const char* name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
  std::string source_;
};

CopyTree& Tree() {
  static CopyTree tree;
  return tree;
}

void RemoveCopy(benchmark::State& state, const std::string& target) {
  state.PauseTiming();
  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);
  sync();
  state.ResumeTiming();
}

void BM_PathCopyDirectory(benchmark::State& state) {
  std::string target = Tree().Target("ours");
  for (auto _ : state) {
    if (!Path_CopyDirectory(Tree().source().c_str(), target.c_str(), false, true)) {
      state.SkipWithError("copy failed");
      break;
    }
    RemoveCopy(state, target);
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_CpArchive(benchmark::State& state) {
  std::string target = Tree().Target("cp");
  for (auto _ : state) {
    std::string source = Tree().source();
    char* arguments[] = {const_cast<char*>("cp"), const_cast<char*>("-a"), source.data(), target.data(), nullptr};
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ) != 0 || waitpid(child, &status, 0) != child ||
        status != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    RemoveCopy(state, target);
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

BENCHMARK(BM_PathCopyDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Debug_Init(nullptr, "bench", 0);
  // One untimed copy first, so the first timed one does not meet the source's first reads.
  std::string warm = Tree().Target("warm");
  Path_CopyDirectory(Tree().source().c_str(), warm.c_str(), false, true);
  std::error_code ignored;
  std::filesystem::remove_all(warm, ignored);
  sync();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tree goes with the static at exit.
  return Debug_Remove();
}
