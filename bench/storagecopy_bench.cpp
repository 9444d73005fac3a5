// The storage copy against curl in the same run, both served by nginx-light on loopback: 2 GiB of
// content in 512 pieces of 4 MiB, fetched through the HTTP-piece storage, verified against their
// SHA1 digests and written into 64 files of a folder through the file storage, eight pieces under
// way at once; curl with "--parallel --parallel-max 8" fetches the same piece URLs into files of
// another folder on the same disk and verifies nothing. Each round starts from empty folders.
// "vs_peer" is the copy's rate as a share of curl's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "bench/nginx-fixture.h"
#include "bench/repository-bench-support.h"
#include "bench/transfer-measure.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/proxy-resolver.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

// Each piece is served as a file of its own on nginx, so 512 pieces of 4,194,304 bytes give
// 2,147,483,648 bytes in all.
constexpr int32_t kPieceLength = 4 * 1024 * 1024;
constexpr int32_t kPieces = 512;  // 2 GiB
// With 8 pieces to a file, every file of the metafile is 33,554,432 bytes and ends on a piece
// boundary, so no file needs padding and 512 / 8 gives the 64 files.
constexpr int32_t kPiecesPerFile = 8;
// One count serves the copy's requests, the pool's connections per host and curl's --parallel-max,
// so both sides work with the same concurrency.
constexpr int kParallel = 8;

using benchrepository::Base64Of;
using benchrepository::Hex;
using benchrepository::SilentLog;

// The piece files under www/pieces/bench, the metafile over 64 files of 32 MiB, and curl's list.
class Fixture {
 public:
  // Everything here runs once per process, because Shared() keeps the fixture as a function-local
  // static; the 2 GiB of pieces are written before the server starts.
  Fixture() : server_("/tmp/tarnwell-storagecopy-bench-XXXXXX", 1024, "", " backlog=1024") {
    std::filesystem::create_directories(server_.www() + "/pieces/bench");
    std::string digests;
    std::vector<std::string> names;
    // One 4 MiB buffer is refilled for every piece instead of being allocated 512 times.
    std::string piece(static_cast<size_t>(kPieceLength), '\0');
    for (int32_t index = 0; index < kPieces; ++index) {
      // Each byte is the low 8 bits of a sum of its offset, the piece index and the offset's
      // 4093-byte block; at offset 0, piece 0 gets 0 and piece 1 gets 13.
      for (size_t k = 0; k < piece.size(); ++k)
        piece[k] = static_cast<char>((k * 7 + static_cast<size_t>(index) * 13 + k / 4093) & 0xFF);
      char digest[HASH_MAXSIZE];
      // The one SHA1 digest serves twice: in hex as the piece's file name and in base64 in the
      // metafile's digest list, in piece order.
      Hash_QuickDigest(&SHA1_INTERFACE, piece.data(), kPieceLength, digest, sizeof digest);
      // The pieces/bench folder and the .tarnpiece suffix line up with the storage.pieceFormat the
      // benchmark sets under the baseUrl pieces/.
      std::string name = Hex(digest, SHA1_INTERFACE.DigestSize) + ".tarnpiece";
      std::ofstream(server_.www() + "/pieces/bench/" + name, std::ios::binary).write(piece.data(), kPieceLength);
      // A comma goes before every entry but the first, so the list drops straight into a JSON
      // array.
      digests += (index > 0 ? ",\"" : "\"") + Base64Of(digest, SHA1_INTERFACE.DigestSize) + "\"";
      names.push_back(name);
    }
    std::string files;
    for (int32_t file = 0; file < kPieces / kPiecesPerFile; ++file) {
      // Files go into four folders by file % 4, so f5 is d1/f5.bin.
      files += (file > 0 ? ",{\"name\":\"d" : "{\"name\":\"d") + std::to_string(file % 4) + "/f" +
               std::to_string(file) + ".bin\",\"size\":" + std::to_string(int64_t{kPiecesPerFile} * kPieceLength) + "}";
    }
    // The metafile names id "bench", the 64 files in order, the piece size, SHA1 as the algorithm
    // and the 512 digests.
    metafileText_ = "{\"id\":\"bench\",\"files\":[" + files + "],\"pieces\":{\"size\":" + std::to_string(kPieceLength) +
                    ",\"algorithm\":\"SHA1\",\"digests\":[" + digests + "]}}";
    server_.Start();
    // The port is known once the server runs.
    std::ofstream curlConfig(server_.folder() + "/curl.conf");
    // curl's config pairs a url line with an output line for each piece, writing into curl-out
    // under the piece's own name.
    for (const std::string& name : names)
      curlConfig << "url = \"" << server_.Url("pieces/bench/" + name) << "\"\noutput = \"" << CurlFolder() << "/"
                 << name << "\"\n";
    curlConfig.close();
    // The web client, the IO worker, a direct proxy list and the per-host connection cap are set
    // once, for every round of both sides.
    benchnginx::StartWebClient();
    IOWorker_Init();
    ProxyResolver_SetFixedList("direct://");
    WebPool_SetMaxHostConnectionCount(kParallel);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string CurlConfig() const { return server_.folder() + "/curl.conf"; }
  std::string CurlFolder() const { return server_.folder() + "/curl-out"; }
  std::string CopyFolder() const { return server_.folder() + "/copy-out"; }
  const std::string& MetaFileText() const { return metafileText_; }

 private:
  benchnginx::Server server_;
  std::string metafileText_;
};

// The fixture is built on the first call, so its setup stays out of every round that follows.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Reached by the callbacks through their user pointer: the idle requests, the single source
// storage, and the count of errors that were not ignored.
struct Owner {
  std::vector<void*> pool;
  void* source = nullptr;
  int32_t failures = 0;
};

// If configuration fails the storage is released through its handle; callers test the result
// against null.
void* MakeStorage(void* app, const std::vector<std::pair<const char*, std::string>>& keys) {
  core::ScopedDictionary config;
  for (const auto& [key, value] : keys) Dictionary_SetStringByKey(config.get(), key, value.c_str());
  void* storage = nullptr;
  Storage_Create(&storage);
  Storage_SetLogCallback(storage, nullptr, SilentLog);
  // The flags that Storage_Configure returns are not read.
  int32_t flags = 0;
  if (!Storage_Configure(storage, app, config.get(), &flags)) Storage_Release(&storage);
  return storage;
}

void BM_StorageCopyFromNginx(benchmark::State& state) {
  Fixture& fixture = Shared();
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  const std::string& text = fixture.MetaFileText();
  // code and extended receive the load error's details, which are not reported.
  if (!MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended)) {
    state.SkipWithError("metafile failed");
    return;
  }
  core::ScopedDictionary app;
  // These application settings are read by Storage_Configure for both the httpPiece source and the
  // file destination.
  Dictionary_SetStringByPath(app.get(), "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnpiece");
  Dictionary_SetStringByPath(app.get(), "storage.deltaFormat", "{sourceInfoHash}/{targetDigest}.tarndelta");
  Dictionary_SetStringByPath(app.get(), "storage.partialExtension", ".tarnpartial");
  Dictionary_SetStringByPath(app.get(), "storage.lockDirectory", "");
  Dictionary_SetBooleanByPath(app.get(), "storage.systemBuffer", true);
  Dictionary_SetBooleanByPath(app.get(), "storage.skipTimestamp", false);
  Dictionary_SetBooleanByPath(app.get(), "storage.skipAttributes", false);
  Dictionary_SetBooleanByPath(app.get(), "storage.selfUpdate", false);
  Owner owner;
  // The source fetches pieces over HTTP below pieces/ on the fixture's server.
  owner.source = MakeStorage(app.get(), {{"type", "httpPiece"}, {"flags", "pad"},
                                         {"baseUrl", fixture.Url("pieces/")}, {"source", ""}});
  // Exactly kParallel requests exist; the acquire and release callbacks only move them in and out
  // of this vector.
  for (int k = 0; k < kParallel; ++k) {
    owner.pool.push_back(nullptr);
    StorageRequest_Create(&owner.pool.back());
  }
  void* copy = nullptr;
  StorageCopy_Create(&copy);
  StorageCopy_SetLogCallback(copy, nullptr, SilentLog);
  // Acquire fails once the pool is empty, which caps the copy at kParallel requests under way.
  StorageCopy_SetRequestAcquireCallback(copy, &owner, [](void*, void* user, void** request) {
    auto* self = static_cast<Owner*>(user);
    if (self->pool.empty()) return false;
    *request = self->pool.back();
    self->pool.pop_back();
    return true;
  });
  // Release hands the request back to the pool and clears the caller's handle.
  StorageCopy_SetRequestReleaseCallback(copy, &owner, [](void*, void* user, void** request) {
    static_cast<Owner*>(user)->pool.push_back(*request);
    *request = nullptr;
  });
  // Every piece the copy asks for comes from the one httpPiece storage.
  StorageCopy_SetSourceCallback(copy, &owner,
                                [](void*, void* user, void** storage) { *storage = static_cast<Owner*>(user)->source; });
  StorageCopy_SetErrorCallback(copy, &owner,
                               [](void*, void* user, void*, int32_t source, int32_t, int32_t, int32_t type, int32_t,
                                  int32_t, double*) {
                                 // The folder starts empty: looking there first finds nothing.
                                 if (source == kStorageCopyErrorSourceDest && type == kStorageCopyRequestTypeGet)
                                   return static_cast<int32_t>(kStorageErrorResponseIgnore);
                                 // Every error that is not ignored is counted and answered with a
                                 // retry; the round's loop stops at the first count.
                                 ++static_cast<Owner*>(user)->failures;
                                 return static_cast<int32_t>(kStorageErrorResponseRetry);
                               });
  // The copy is told to use as many requests as the pool holds.
  StorageCopy_SetRequests(copy, kParallel);

  // Each round starts from an empty copy-out folder and a new file storage on it, bound to the
  // copy before Configure and Start.
  auto ours = [&] {
    std::filesystem::remove_all(fixture.CopyFolder());
    std::filesystem::create_directories(fixture.CopyFolder());
    void* dest = MakeStorage(app.get(), {{"type", "file"}, {"path", fixture.CopyFolder()}});
    if (dest == nullptr || owner.source == nullptr) {
      state.SkipWithError("storage configuration failed");
      return;
    }
    StorageCopy_SetDestHandle(copy, dest);
    StorageCopy_SetSourceMetaFileHandle(copy, metafile);
    StorageCopy_Configure(copy);
    StorageCopy_Start(copy);
    // The loop pumps the copy and the event queue, pausing 5 ms only while the copy is unfinished.
    while (!StorageCopy_IsComplete(copy) && owner.failures == 0) {
      StorageCopy_Process(copy);
      EventQueue_Flush(nullptr);
      if (!StorageCopy_IsComplete(copy)) Thread_Wait(5);
    }
    int32_t written = 0;
    StorageCopy_GetPiecesWritten(copy, &written);
    // A round that met a failure, or wrote anything but all 512 pieces, is reported as an error.
    if (owner.failures != 0 || written != kPieces) state.SkipWithError("pieces failed");
    // Shutdown and Reset come before the destination is released, so the same copy takes a new
    // destination in the next round.
    StorageCopy_Shutdown(copy);
    StorageCopy_Reset(copy);
    Storage_Release(&dest);
  };
  auto curl = [&] {
    // curl's folder is emptied and remade each round, as the copy's is.
    std::filesystem::remove_all(fixture.CurlFolder());
    std::filesystem::create_directories(fixture.CurlFolder());
    if (benchnginx::RunProgram({"curl", "-s", "--parallel", "--parallel-max", std::to_string(kParallel), "--config",
                                fixture.CurlConfig()}) != 0) {
      state.SkipWithError("curl failed");
    }
  };
  // Both sides get the same unit of transfer: 512 pieces of 4 MiB each.
  benchtransfer::RunInterleaved(state, kPieces, kPieceLength, ours, curl);

  StorageCopy_Release(&copy);
  // The copy is released before the source shuts down, and about 100 ms of event-queue flushing
  // separates the shutdown from the release.
  Storage_Shutdown(owner.source);
  for (int k = 0; k < 50; ++k) {
    EventQueue_Flush(nullptr);
    Thread_Wait(2);
  }
  Storage_Release(&owner.source);
  for (void* request : owner.pool) StorageRequest_Release(&request);
  MetaFile_Release(&metafile);
  // Both output folders are removed, leaving only the piece files of the fixture.
  std::filesystem::remove_all(fixture.CopyFolder());
  std::filesystem::remove_all(fixture.CurlFolder());
}

// With UseManualTime the library takes the time set inside RunInterleaved, over exactly 4
// iterations.
BENCHMARK(BM_StorageCopyFromNginx)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
