// Writing 1 GiB in 10,000 files (100 directories of 100) through the file storage, piece by piece
// with eight requests in flight and a completion of every file, against cp -a of the same tree,
// in one run. The cp source tree is made at the start; each copy is removed (and the disk synced)
// outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/ioworker.h"
#include "tests/base/metafile-test-support.h"

// environ is passed to posix_spawnp so cp inherits this process's environment.
extern char** environ;

namespace {

// The tree holds 1,073,741,824 bytes.
constexpr int64_t kTreeBytes = int64_t{1} << 30;
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kFiles = kDirectories * kFilesPerDirectory;
constexpr int32_t kPieceLength = 4 * 1024 * 1024;
constexpr int kInFlight = 8;

// File 1234 is d12/f1234, so each of the 100 folders holds 100 consecutive files.
std::string FileName(int file) {
  return "d" + std::to_string(file / kFilesPerDirectory) + "/f" + std::to_string(file);
}
// 1,073,741,824 / 10,000 is 107,374 with remainder 1,824, so files 0 to 1,823 get 107,375 bytes
// and the rest 107,374, adding up to exactly 1 GiB.
int64_t FileSize(int file) { return kTreeBytes / kFiles + (file < kTreeBytes % kFiles ? 1 : 0); }
// The stream repeats every piece, so a piece is filled by one copy, as a copy's get leaves it.
char StreamByte(int64_t offset) { return static_cast<char>(((offset % kPieceLength) * 131) >> 6); }

// The template is built on first use; main calls it before any benchmark, so building it is never
// timed.
const std::vector<uint8_t>& PieceTemplate() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> piece(kPieceLength);
    for (int64_t k = 0; k < kPieceLength; k++) piece[k] = static_cast<uint8_t>(StreamByte(k));
    return piece;
  }();
  return bytes;
}

class Content {
 public:
  Content() {
    // The process id in the folder name keeps two concurrent runs apart.
    directory_ = std::filesystem::temp_directory_path() / ("tarnwell-storagefile-bench-" + std::to_string(getpid()));
    source_ = (directory_ / "source").string();
    std::string files;
    int64_t offset = 0;
    std::vector<char> block;
    for (int file = 0; file < kFiles; ++file) {
      int64_t size = FileSize(file);
      // Only the last file may be padded to a whole piece; 1 GiB is exactly 256 pieces of 4 MiB,
      // so here the pad comes out 0 and the file entry carries no "pad".
      int64_t pad = file == kFiles - 1 ? (kPieceLength - (offset + size) % kPieceLength) % kPieceLength : 0;
      if (file > 0) files += ",";
      files += "{\"name\":\"" + FileName(file) + "\",\"size\":" + std::to_string(size) +
               (pad > 0 ? ",\"pad\":" + std::to_string(pad) : "") + "}";
      block.resize(static_cast<size_t>(size));
      // Each file holds the stream from its own offset, so the files laid end to end make up the
      // stream the pieces cover.
      for (int64_t k = 0; k < size; k++) block[k] = StreamByte(offset + k);
      std::filesystem::path path = std::filesystem::path(source_) / FileName(file);
      std::filesystem::create_directories(path.parent_path());
      // The file is opened without O_TRUNC and the result of write is not checked.
      int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (descriptor >= 0) {
        (void)!write(descriptor, block.data(), block.size());
        close(descriptor);
      }
      offset += size + pad;
    }
    // The offset stops at 1,073,741,824, giving 256 pieces.
    pieces_ = static_cast<int32_t>(offset / kPieceLength);
    document_ = "{\"id\":\"bench\",\"files\":[" + files + "],\"pieces\":{\"size\":" + std::to_string(kPieceLength) +
                ",\"digests\":" + basetest::DigestArray(pieces_, 20) + "}}";
    // Syncing leaves the source tree on disk before either side is timed.
    sync();
  }
  // The whole tree, source and any copy left over, goes with the process-wide static.
  ~Content() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& source() const { return source_; }
  const std::string& document() const { return document_; }
  int32_t pieces() const { return pieces_; }
  std::string Target(const char* name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
  std::string source_;
  std::string document_;
  int32_t pieces_ = 0;
};

Content& Tree() {
  static Content content;
  return content;
}

// Removing the copy and syncing the disk happen with the timer paused, so neither side pays for
// the other's cleanup.
void RemoveCopy(benchmark::State& state, const std::string& target) {
  state.PauseTiming();
  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);
  sync();
  state.ResumeTiming();
}

// done counts every completion, puts and file completes alike; putting decides whether a completed
// request goes back to idle.
struct Progress {
  int done = 0;
  int failed = 0;
  bool putting = true;
  std::deque<void*> idle;  // requests whose put was handed back
};

// After putting is cleared, file-complete callbacks still count, but their subjects are never
// pushed as idle requests.
void OnComplete(void*, void* user, void* subject, int32_t error, int32_t) {
  auto* progress = static_cast<Progress*>(user);
  progress->done++;
  if (error != 0) progress->failed++;
  if (progress->putting) progress->idle.push_back(subject);
}

// The configure result is not checked here, and no flags are asked for.
void* MakeStorage(const std::string& root) {
  void* app = nullptr;
  Dictionary_Create(&app);
  Dictionary_SetStringByPath(app, "storage.partialExtension", ".tarnpartial");
  Dictionary_SetStringByPath(app, "storage.lockDirectory", "");
  Dictionary_SetBooleanByPath(app, "storage.systemBuffer", true);
  Dictionary_SetBooleanByPath(app, "storage.skipTimestamp", false);
  Dictionary_SetBooleanByPath(app, "storage.skipAttributes", false);
  Dictionary_SetBooleanByPath(app, "storage.selfUpdate", false);
  void* config = nullptr;
  Dictionary_Create(&config);
  Dictionary_SetStringByKey(config, "type", "file");
  Dictionary_SetStringByKey(config, "path", root.c_str());
  void* storage = nullptr;
  Storage_Create(&storage);
  Storage_Configure(storage, app, config, nullptr);
  Dictionary_Release(&config);
  Dictionary_Release(&app);
  return storage;
}

// Fills the request with its piece of the stream, as a copy would have it after a get.
void FillPiece(void* request, int32_t index) {
  uint8_t* bytes = nullptr;
  StorageRequest_GetPointerAt(request, 0, &bytes);
  (void)index;
  memcpy(bytes, PieceTemplate().data(), kPieceLength);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    int32_t padding = StorageRequest_MemberGetPadding(request, member);
    int32_t end = StorageRequest_MemberGetBufferOffset(request, member) + StorageRequest_MemberGetLength(request, member);
    // The bytes after a member's end are zeroed for its padding; with this tree's pad of 0 nothing
    // is cleared.
    if (padding > 0) memset(bytes + end, 0, static_cast<size_t>(padding));
  }
  StorageRequest_ReleasePointer(request, &bytes);
  // The content length is always a full piece.
  StorageRequest_SetContentLength(request, kPieceLength);
}

bool WriteThroughStorage(void* metafile, const std::string& root) {
  void* storage = MakeStorage(root);
  Progress progress;
  std::vector<void*> requests(kInFlight);
  for (void*& request : requests) {
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile);
  }
  // All eight requests start idle; later a request becomes idle only when its put completes.
  progress.idle.assign(requests.begin(), requests.end());
  int32_t next = 0;
  while (progress.done < Tree().pieces()) {
    while (!progress.idle.empty() && next < Tree().pieces()) {
      void* request = progress.idle.front();
      progress.idle.pop_front();
      // A request is reset, given its one piece index and allocated before it is filled and put.
      StorageRequest_Reset(request);
      StorageRequest_IndexAdd(request, next);
      StorageRequest_Alloc(request);
      FillPiece(request, next++);
      Storage_Put(storage, request, &progress, OnComplete);
    }
    // The loop sleeps 50 µs when the flush ran nothing or no request is idle, rather than
    // spinning.
    if (!EventQueue_Flush(GlobalEventQueue) || progress.idle.empty()) usleep(50);
  }
  progress.putting = false;
  // Files that span pieces are completed by the copy's file-complete requests.
  void* list = MetaFile_GetFileListHandle(metafile);
  void* member = nullptr;
  int completes = 0;
  // One file complete goes out for each of the 10,000 files after every put has finished.
  for (bool more = FileList_MemberGetFirst(list, &member); more; more = FileList_MemberGetNext(list, member, &member)) {
    Storage_FileComplete(storage, list, member, &progress, OnComplete);
    completes++;
  }
  // The wait is for 256 put completions plus 10,000 file completes, 10,256 callbacks in all.
  while (progress.done < Tree().pieces() + completes) {
    EventQueue_Flush(GlobalEventQueue);
    usleep(100);
  }
  for (void*& request : requests) StorageRequest_Release(&request);
  Storage_Release(&storage);
  // Any callback that reported an error fails the whole write.
  return progress.failed == 0;
}

void BM_StorageFilePut(benchmark::State& state) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  if (!MetaFile_LoadBuffer(metafile, Tree().document().data(), static_cast<int32_t>(Tree().document().size()), &code,
                           &extended)) {
    state.SkipWithError("metafile did not load");
    MetaFile_Release(&metafile);
    return;
  }
  // The trailing slash ends the root given to the file storage.
  std::string target = Tree().Target("ours") + "/";
  for (auto _ : state) {
    if (!WriteThroughStorage(metafile, target)) {
      state.SkipWithError("storage write failed");
      break;
    }
    RemoveCopy(state, target);
  }
  MetaFile_Release(&metafile);
  // Bytes processed lets the library report a rate of 1 GiB per iteration for both sides.
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_CpArchive(benchmark::State& state) {
  std::string target = Tree().Target("cp");
  for (auto _ : state) {
    std::string source = Tree().source();
    // The target does not exist when cp starts, so cp -a creates it as a copy of the source
    // folder.
    char* arguments[] = {const_cast<char*>("cp"), const_cast<char*>("-a"), source.data(), target.data(), nullptr};
    pid_t child = 0;
    int status = 0;
    // Failing to spawn, reaping a different child, or any nonzero status skips the benchmark.
    if (posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ) != 0 || waitpid(child, &status, 0) != child ||
        status != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    RemoveCopy(state, target);
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

// Each side copies the tree once, timed by wall clock.
BENCHMARK(BM_StorageFilePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Debug_Init(nullptr, "bench", 0);
  EventQueue_Init();
  IOWorker_Init();
  // Building the tree and the template before RunSpecifiedBenchmarks keeps their cost out of both
  // measurements.
  Tree();
  PieceTemplate();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IOWorker_Remove();
  EventQueue_Remove();
  // The result of Debug_Remove becomes the exit status.
  return Debug_Remove();
}
