// Extracting a 200 MB archive of 2,000 files through the zip glue (libzip over the core's OS
// stream and mz_os_* calls) against the unzip program. The archive is made with zip in a temporary
// folder at start: each file holds 100 KB of random bytes and 25 KB of text.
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

#include "bench/bench-fixture.h"
#include "core/core.h"
#include "core/minizip-ng/mz_zip_rw_core.h"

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
    Debug_Init((fs::temp_directory_path() / "tarnwell-zip-bench.log").c_str(), "bench", 0);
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
  ~Workspace() {
    fs::remove_all(root);
    Debug_Remove();
  }
};

Workspace& Work() {
  static Workspace workspace;
  return workspace;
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

}  // namespace

BENCHMARK(BM_ExtractThroughGlue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ExtractWithUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

BENCHMARK_MAIN();
