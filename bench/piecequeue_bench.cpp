// Per-piece cost of handing pieces out, at 10^4, 10^5 and 2.5·10^5 pieces: the piece queue alone
// (in order, and with every tenth piece failing once and coming back), a whole storage copy whose
// pieces the destination metafile already holds (auto mask: digest lookups, file completions in
// order), and beside them the plain scan of every piece per hand-out that the queue's indexes
// replace (10^4 and 10^5 only: it grows with the piece total).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/metafile.h"
#include "base/piecequeue.h"
#include "base/storage.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/ioworker.h"
#include "core/time.h"
#include "tests/base/storagecopy-test-support.h"

namespace {

constexpr int32_t kPieceLength = 4096;
constexpr int32_t kPiecesPerFile = 4;
constexpr int32_t kRequests = 8;

void StartCore() {
  static bool started = [] {
    Debug_Init("piecequeue_bench", "0", 0);
    EventQueue_Init();
    IOWorker_Init();
    return true;
  }();
  (void)started;
}

bool SilentLog(void*, const char*, ...) { return true; }

// A metafile of count pieces with distinct digests, files of four pieces each.
void* MakeMetaFile(int32_t count) {
  std::string files;
  for (int32_t file = 0; file * kPiecesPerFile < count; ++file) {
    int32_t pieces = std::min(kPiecesPerFile, count - file * kPiecesPerFile);
    if (!files.empty()) files += ",";
    files += "{\"name\":\"d" + std::to_string(file / 1000) + "/f" + std::to_string(file) + ".bin\",\"size\":" +
             std::to_string(int64_t{pieces} * kPieceLength) + "}";
  }
  std::string digests;
  digests.reserve(static_cast<size_t>(count) * 32);
  for (int32_t index = 0; index < count; ++index) {
    uint8_t digest[20] = {};
    for (int32_t k = 0; k < 20; ++k) digest[k] = static_cast<uint8_t>((index >> ((k % 4) * 8)) * 31 + k * 7);
    char text[64];
    int32_t written = 0;
    Base64_Encode(digest, sizeof(digest), text, sizeof(text), &written);
    digests += (index > 0 ? ",\"" : "\"") + std::string(text, static_cast<size_t>(written)) + "\"";
  }
  std::string document = "{\"id\":\"bench\",\"files\":[" + files + "],\"pieces\":{\"size\":" +
                         std::to_string(kPieceLength) + ",\"digests\":[" + digests + "]}}";
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  if (!MetaFile_LoadBuffer(metafile, document.data(), static_cast<int32_t>(document.size()), &code, &extended))
    Debug_Abort("Bench metafile does not load (%d)", code);
  return metafile;
}

void* CachedMetaFile(int32_t count) {
  static std::vector<std::pair<int32_t, void*>> made;
  for (auto& [total, metafile] : made)
    if (total == count) return metafile;
  made.emplace_back(count, MakeMetaFile(count));
  return made.back().second;
}

// The owner of a queue: a pool of requests and the pieces handed out, in order.
struct QueueOwner {
  std::vector<void*> pool;
  std::vector<void*> out;
  QueueOwner() {
    for (int32_t k = 0; k < kRequests; ++k) {
      void* request = nullptr;
      StorageRequest_Create(&request);
      pool.push_back(request);
    }
  }
  ~QueueOwner() {
    for (void* request : pool) StorageRequest_Release(&request);
  }
  void Install(void* queue) {
    PieceQueue_SetRequestAcquireCallback(queue, this, [](void*, void* user, void** request) {
      auto* owner = static_cast<QueueOwner*>(user);
      if (owner->pool.empty()) return false;
      *request = owner->pool.back();
      owner->pool.pop_back();
      return true;
    });
    PieceQueue_SetRequestReleaseCallback(queue, this, [](void*, void* user, void** request) {
      static_cast<QueueOwner*>(user)->pool.push_back(*request);
      *request = nullptr;
    });
    PieceQueue_SetPieceBeginCallback(queue, this, [](void*, void* user, void* request) {
      static_cast<QueueOwner*>(user)->out.push_back(request);
    });
  }
};

// Hands out every piece, kRequests at a time, and completes them oldest first; with failEvery, each
// such piece fails once first (error counted, resume time now, given back).
void RunQueue(benchmark::State& state, int32_t failEvery) {
  StartCore();
  int32_t count = static_cast<int32_t>(state.range(0));
  void* metafile = CachedMetaFile(count);
  void* queue = nullptr;
  PieceQueue_Create(&queue);
  PieceQueue_SetMetaFileHandle(queue, metafile);
  QueueOwner owner;
  owner.Install(queue);
  for (auto _ : state) {
    state.PauseTiming();
    PieceQueue_Configure(queue, nullptr, true);
    state.ResumeTiming();
    while (!PieceQueue_IsComplete(queue)) {
      size_t before = owner.out.size();
      PieceQueue_Process(queue);
      if (owner.out.size() > before) {
        // A piece chosen to fail does so at once, as a source that answers with an error would.
        void* request = owner.out.back();
        int32_t index = StorageRequest_GetIndexStart(request);
        int32_t errors = 0;
        PieceQueue_ErrorCountGet(queue, index, &errors);
        if (failEvery > 0 && index % failEvery == 0 && errors == 0) {
          owner.out.pop_back();
          PieceQueue_ErrorCountIncrement(queue, index);
          PieceQueue_ResumeTimeSet(queue, index, 0);
          PieceQueue_PieceReturn(queue, request);
          continue;
        }
        if (owner.out.size() < kRequests) continue;
      }
      if (owner.out.empty()) continue;
      void* request = owner.out.front();
      owner.out.erase(owner.out.begin());
      PieceQueue_PieceComplete(queue, request);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  PieceQueue_Release(&queue);
}

void BM_QueueHandOut(benchmark::State& state) { RunQueue(state, 0); }
void BM_QueueHandOutEveryTenthFailsOnce(benchmark::State& state) { RunQueue(state, 10); }

// The plain scan per hand-out: complete and handed-out bits merged into a scratch field, then every
// piece looked at from the first until one qualifies.
void BM_PlainScanHandOut(benchmark::State& state) {
  StartCore();
  int32_t count = static_cast<int32_t>(state.range(0));
  void* complete = nullptr;
  void* requested = nullptr;
  void* scratch = nullptr;
  for (void** field : {&complete, &requested, &scratch}) {
    BitField_Create(field);
    BitField_SetTotalBits(*field, count);
  }
  std::vector<double> resumeTimes(static_cast<size_t>(count), 0.0);
  for (auto _ : state) {
    BitField_ClearAll(complete);
    BitField_ClearAll(requested);
    std::vector<int32_t> out;
    for (int32_t handed = 0; handed < count;) {
      double now = Time_GetCurrent();
      BitField_Copy(scratch, complete);
      BitField_Combine(scratch, requested);
      int32_t chosen = -1;
      for (int32_t index = 0; index < count && chosen < 0; ++index)
        if (BitField_IsClear(scratch, index) && resumeTimes[static_cast<size_t>(index)] <= now) chosen = index;
      if (chosen < 0) break;
      BitField_Set(requested, chosen);
      out.push_back(chosen);
      ++handed;
      if (out.size() == kRequests) {
        BitField_Set(complete, out.front());
        out.erase(out.begin());
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (void** field : {&complete, &requested, &scratch}) BitField_Release(field);
}

// A whole copy whose destination metafile holds every piece in place: each piece goes through the
// queue, the auto-mask lookup and the file cursor; files complete on a storage held in memory.
void BM_CopyAutoMask(benchmark::State& state) {
  StartCore();
  int32_t count = static_cast<int32_t>(state.range(0));
  void* metafile = CachedMetaFile(count);
  copytest::MemoryStore* store = nullptr;
  void* dest = copytest::MakeMemoryStorage(&store);
  QueueOwner owner;
  void* copy = nullptr;
  StorageCopy_Create(&copy);
  StorageCopy_SetLogCallback(copy, nullptr, SilentLog);
  StorageCopy_SetRequestAcquireCallback(copy, &owner, [](void*, void* user, void** request) {
    auto* self = static_cast<QueueOwner*>(user);
    if (self->pool.empty()) return false;
    *request = self->pool.back();
    self->pool.pop_back();
    return true;
  });
  StorageCopy_SetRequestReleaseCallback(copy, &owner, [](void*, void* user, void** request) {
    static_cast<QueueOwner*>(user)->pool.push_back(*request);
    *request = nullptr;
  });
  StorageCopy_SetDestHandle(copy, dest);
  StorageCopy_SetFileCompletesInFlightMax(copy, 0);
  for (auto _ : state) {
    state.PauseTiming();
    StorageCopy_Shutdown(copy);
    StorageCopy_Reset(copy);
    StorageCopy_SetSourceMetaFileHandle(copy, metafile);
    StorageCopy_SetDestMetaFileHandle(copy, metafile);
    StorageCopy_SetFlags(copy, STORAGECOPY_FLAG_AUTOMASK | STORAGECOPY_FLAG_DEST);
    StorageCopy_Configure(copy);
    StorageCopy_Start(copy);
    state.ResumeTiming();
    while (!StorageCopy_IsComplete(copy)) {
      StorageCopy_Process(copy);
      EventQueue_Flush(nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  StorageCopy_Shutdown(copy);
  StorageCopy_Reset(copy);
  StorageCopy_Release(&copy);
  Storage_Shutdown(dest);
  for (int32_t round = 0; round < 100; ++round) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Storage_Release(&dest);
}

}  // namespace

BENCHMARK(BM_QueueHandOut)->Arg(10000)->Arg(100000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueHandOutEveryTenthFailsOnce)->Arg(10000)->Arg(100000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAutoMask)->Arg(10000)->Arg(100000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScanHandOut)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
