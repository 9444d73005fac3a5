// Reading a 1 GiB file: asynchronous reads with 4 and 16 operations in flight against pread in a
// loop, the same block size for both. The file is made in a temporary folder at start and read once
// before measuring, so every run reads it from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"

namespace {

// 1 GiB is 1024 blocks of 1 MiB, so both loops below end exactly at the file size and every read
// asks for a full block.
constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int32_t kBlockBytes = 1 << 20;

class ReadSource {
 public:
  // Runs once through Source(): the core, meter and asynchronous file layers are started here,
  // before any AsyncFile call is made.
  ReadSource() {
    Debug_Init(nullptr, "bench", 0);
    Meter_Init();
    AsyncFile_Init();
    // The process id keeps the folders of runs going at the same time apart.
    directory_ = std::filesystem::temp_directory_path() / ("tarnwell-asyncfile-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    path_ = (directory_ / "source.bin").string();
    std::ofstream stream(path_, std::ios::binary);
    std::vector<char> block(kBlockBytes);
    for (int64_t written = 0; written < kFileBytes; written += kBlockBytes) {
      // Only every 64th byte is set; written is always a multiple of 1 MiB, so the stored value is
      // the low byte of index alone, e.g. index 320 stores 64.
      for (size_t index = 0; index < block.size(); index += 64) block[index] = static_cast<char>(written + index);
      stream.write(block.data(), kBlockBytes);
    }
    stream.close();
    // One full read puts the file in the page cache for every measurement after it.
    int descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    for (int64_t offset = 0; offset < kFileBytes; offset += kBlockBytes) {
      // Stops early on an error or end of file; the warm-up result is not otherwise checked.
      if (pread(descriptor, block.data(), kBlockBytes, offset) <= 0) break;
    }
    close(descriptor);
  }
  ~ReadSource() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing during exit.
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path directory_;
  std::string path_;
};

// The function-local static builds the file on the first call, which each benchmark makes before
// its timed loop, so creation is never measured.
ReadSource& Source() {
  static ReadSource source;
  return source;
}

// One descriptor, opened outside the timed loop, reads the whole file front to back on each
// iteration.
void BM_PreadLoop(benchmark::State& state) {
  std::vector<char> block(kBlockBytes);
  int descriptor = open(Source().path().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileBytes; offset += kBlockBytes) {
      // A short or failed read marks the run as an error, but the loop still goes on to the end of
      // the file.
      if (pread(descriptor, block.data(), kBlockBytes, offset) != kBlockBytes) state.SkipWithError("pread failed");
    }
  }
  close(descriptor);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Keeps a fixed number of reads in flight: each completion starts the next block.
struct InFlight {
  AsyncFile file = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  // Offset of the next block no read has claimed yet; guarded by mutex, like the two counters
  // below.
  int64_t nextOffset = 0;
  // Counts reads whose chain has not ended; it drops only when a completion finds no block left to
  // start.
  int32_t outstanding = 0;
  int32_t failures = 0;

  // Completion callback: records a failure for an error or short read, claims the next block under
  // the lock, and starts it with the same buffer, so each buffer always carries one read.
  static bool OnRead(void*, void* user, int64_t, unsigned char* buffer, int bytes, int error) {
    auto* self = static_cast<InFlight*>(user);
    int64_t offset = -1;
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      if (error != 0 || bytes != kBlockBytes) ++self->failures;
      if (self->nextOffset < kFileBytes) {
        offset = self->nextOffset;
        self->nextOffset += kBlockBytes;
      } else if (--self->outstanding == 0) {
        self->finished.notify_all();
      }
    }
    // The next read starts after the lock is released.
    if (offset >= 0) AsyncFile_Read(self->file, offset, buffer, kBlockBytes, self, OnRead);
    return true;
  }
};

void BM_AsyncFileRead(benchmark::State& state) {
  auto depth = static_cast<int32_t>(state.range(0));
  std::vector<std::vector<unsigned char>> buffers(depth, std::vector<unsigned char>(kBlockBytes));
  InFlight flight;
  AsyncFile_Create(&flight.file);
  if (!AsyncFile_Open(flight.file, Source().path().c_str(), FILE_READ)) state.SkipWithError("open failed");
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(flight.mutex);
      // Blocks 0 to depth-1 are started directly below, so the hand-out starts after them, e.g.
      // depth 16 gives 16 MiB.
      flight.nextOffset = static_cast<int64_t>(depth) * kBlockBytes;
      // Both values are reset before the first read starts, because the callbacks read them.
      flight.outstanding = depth;
    }
    for (int32_t index = 0; index < depth; ++index) {
      AsyncFile_Read(flight.file, static_cast<int64_t>(index) * kBlockBytes, buffers[index].data(), kBlockBytes,
                     &flight, InFlight::OnRead);
    }
    std::unique_lock<std::mutex> hold(flight.mutex);
    // Wakes when the last chain finds no block left, after 1024 completions in all.
    flight.finished.wait(hold, [&flight] { return flight.outstanding == 0; });
  }
  // Failures are checked only once, after every iteration has finished.
  if (flight.failures != 0) state.SkipWithError("a read failed");
  AsyncFile_Close(flight.file);
  AsyncFile_Release(&flight.file);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

}  // namespace

BENCHMARK(BM_PreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AsyncFileRead)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
