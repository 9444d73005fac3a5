// SHA-256 of a 1 GiB file: HashFile stepping through it in 64 KiB chunks (as a polling owner
// drives it) against the sha256sum program over the same file. The file is written once and then
// stays in the page cache, so both read from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hash.h"
#include "core/hashfile.h"

namespace {

constexpr int64_t kFileBytes = 1024ll * 1024 * 1024;

std::string g_path;

// Writes the file unless one of the right size is there already.
bool PrepareFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && status.st_size == kFileBytes) return true;
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  std::vector<uint8_t> block(1024 * 1024);
  uint32_t state = 0x9E3779B9;
  for (int64_t written = 0; written < kFileBytes; written += static_cast<int64_t>(block.size())) {
    for (uint8_t& byte : block) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(state >> 24);
    }
    if (write(descriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      close(descriptor);
      return false;
    }
  }
  return close(descriptor) == 0;
}

void BM_HashFileSha256(benchmark::State& state) {
  void* hashfile = nullptr;
  HashFile_Create(&hashfile);
  HashFile_SetInterface(hashfile, &SHA256_INTERFACE);
  char digest[kHashFileDigestTextSize];
  for (auto _ : state) {
    HashFile_SetPath(hashfile, g_path.c_str());
    if (!HashFile_Start(hashfile)) {
      state.SkipWithError("start failed");
      break;
    }
    while (HashFile_IsRunning(hashfile)) HashFile_Process(hashfile);
    if (!HashFile_GetString(hashfile, digest, sizeof(digest))) {
      state.SkipWithError("no digest");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  HashFile_Release(&hashfile);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_HashFileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

// The program's own time, from its start to its end (its output discarded).
void BM_Sha256sumProgram(benchmark::State& state) {
  for (auto _ : state) {
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("sha256sum", "sha256sum", g_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(directory);
  Debug_Init((directory / "hashfile.log").string().c_str(), "bench", 0);
  g_path = (directory / "hashfile-1g.bin").string();
  if (!PrepareFile(g_path)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Debug_Remove();
  return 0;
}
