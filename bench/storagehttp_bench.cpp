// The HTTP storage against curl in the same run, both served by nginx-light on loopback: a content
// of 10,000 files of 1 to 64 KiB in pieces of 1 MiB, every piece fetched member by member (the
// members of a piece side by side) and verified, four pieces under way at once, the pool allowed 8
// connections to the host; curl with "--parallel --parallel-max 8" over the same files into
// /dev/null. "vs_peer" is the storage's rate as a share of curl's. The storage's pieces end in
// memory: writing the content's files belongs to the repository's copy, not measured here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "bench/nginx-fixture.h"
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

constexpr int kFileCount = 10000;
constexpr int32_t kPieceLength = 1024 * 1024;
constexpr int kParallel = 8;
constexpr int kPiecesInFlight = 4;

// Twice the input plus 8 bytes is always room enough for base64, which grows the input by a third.
std::string Base64Of(const std::string& bytes) {
  std::vector<char> text(bytes.size() * 2 + 8);
  int32_t count = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &count);
  return std::string(text.data(), count);
}

// The raw digest of SHA1_INTERFACE.DigestSize bytes is returned as a string, ready for Base64Of.
std::string Sha1(const char* bytes, size_t length) {
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(&SHA1_INTERFACE, bytes, static_cast<int32_t>(length), digest, sizeof digest);
  return std::string(digest, SHA1_INTERFACE.DigestSize);
}

// The files under www/c, the metafile of the content (the last file padded to a whole piece) and
// curl's list of the same URLs.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-storagehttp-bench-XXXXXX", 1024, "", " backlog=1024") {
    std::string stream;
    std::string files;
    // A 32-bit linear congruential generator with a fixed seed gives the same sizes every run.
    uint32_t seed = 12345;
    std::vector<std::string> names;
    for (int index = 0; index < kFileCount; ++index) {
      seed = seed * 1103515245u + 12345u;
      // (seed >> 8) % 64,513 ranges over 0 to 64,512, so files hold 1,024 to 65,536 bytes.
      size_t size = 1024 + (seed >> 8) % (63 * 1024 + 1);
      std::string bytes(size, '\0');
      for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 7 + static_cast<size_t>(index)) % 251);
      std::string name = "d" + std::to_string(index % 100) + "/f" + std::to_string(index) + ".bin";
      std::filesystem::create_directories(std::filesystem::path(server_.www() + "/c/" + name).parent_path());
      std::ofstream(server_.www() + "/c/" + name, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(size));
      // The stream concatenates the files in order, plus the last file's padding, so the digests
      // are taken over the content the metafile describes.
      stream += bytes;
      // Only the last file is padded, up to the next multiple of 1 MiB; a stream that already ends
      // on a boundary gets no pad.
      int64_t padding = index + 1 == kFileCount ? (kPieceLength - stream.size() % kPieceLength) % kPieceLength : 0;
      stream.append(static_cast<size_t>(padding), '\0');
      files += (index > 0 ? "," : "") + std::string("{\"name\":\"") + name + "\",\"size\":" + std::to_string(size) +
               (padding > 0 ? ",\"pad\":" + std::to_string(padding) : std::string()) + "}";
      names.push_back(name);
      // bytes_ counts only the files' bytes, leaving padding out, the same bytes curl fetches.
      bytes_ += static_cast<int64_t>(size);
    }
    // The padding makes the stream an exact multiple of the piece length, so the division leaves
    // nothing out.
    pieceCount_ = static_cast<int32_t>(stream.size() / kPieceLength);
    std::string digests;
    for (int32_t piece = 0; piece < pieceCount_; ++piece) {
      digests += (piece > 0 ? ",\"" : "\"") +
                 Base64Of(Sha1(stream.data() + static_cast<size_t>(piece) * kPieceLength, kPieceLength)) + "\"";
    }
    metafileText_ = "{\"id\":\"bench\",\"files\":[" + files + "],\"pieces\":{\"size\":" + std::to_string(kPieceLength) +
                    ",\"algorithm\":\"SHA1\",\"digests\":[" + digests + "]}}";
    server_.Start();
    std::ofstream curlConfig(server_.folder() + "/curl.conf");
    for (const std::string& name : names) {
      // curl discards everything it fetches, which matches the storage keeping its pieces in
      // memory.
      curlConfig << "url = \"" << server_.Url("c/" + name) << "\"\noutput = \"/dev/null\"\n";
    }
    benchnginx::StartWebClient();
    IOWorker_Init();
    ProxyResolver_SetFixedList("direct://");
    WebPool_SetMaxHostConnectionCount(kParallel);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string CurlConfig() const { return server_.folder() + "/curl.conf"; }
  const std::string& MetaFileText() const { return metafileText_; }
  int32_t PieceCount() const { return pieceCount_; }
  int64_t Bytes() const { return bytes_; }

 private:
  benchnginx::Server server_;
  std::string metafileText_;
  int32_t pieceCount_ = 0;
  int64_t bytes_ = 0;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// One Sync is shared by all slots: the next piece to start, the completions and the failures.
struct Sync {
  void* storage = nullptr;
  void* metafile = nullptr;
  int32_t next = 0;
  int32_t done = 0;
  int32_t failed = 0;
};

// A slot holds one request; its pieces follow one another, so four slots keep four pieces under
// way.
struct Slot {
  Sync* sync = nullptr;
  void* request = nullptr;
};

void StartNext(Slot* slot);

// A completed piece is counted and its slot at once starts the next piece, chaining until every
// piece has started.
void PieceDone(void*, void* user, void*, int32_t error, int32_t) {
  auto* slot = static_cast<Slot*>(user);
  slot->sync->done++;
  if (error != 0) slot->sync->failed++;
  StartNext(slot);
}

void StartNext(Slot* slot) {
  Sync* sync = slot->sync;
  // Once every piece has started, the slot stays idle.
  if (sync->next >= Shared().PieceCount()) return;
  StorageRequest_Reset(slot->request);
  StorageRequest_IndexAdd(slot->request, sync->next++);
  StorageRequest_Alloc(slot->request);
  Storage_Get(sync->storage, slot->request, nullptr, slot, PieceDone);
}

void BM_HttpStorageContent(benchmark::State& state) {
  Fixture& fixture = Shared();
  Sync sync;
  sync.metafile = nullptr;
  MetaFile_Create(&sync.metafile);
  int32_t code = 0;
  int32_t extended = 0;
  const std::string& text = fixture.MetaFileText();
  // code and extended receive the load error's details, which are not reported.
  if (!MetaFile_LoadBuffer(sync.metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended)) {
    state.SkipWithError("metafile failed");
    return;
  }
  core::ScopedDictionary app;
  core::ScopedDictionary config;
  Dictionary_SetStringByKey(config.get(), "type", "http");
  Dictionary_SetStringByKey(config.get(), "url", fixture.Url("c/").c_str());
  Storage_Create(&sync.storage);
  // The storage reads each member from its file below c/ on the fixture's server.
  Storage_Configure(sync.storage, app.get(), config.get(), nullptr);
  std::vector<Slot> slots(kPiecesInFlight);
  for (Slot& slot : slots) {
    slot.sync = &sync;
    StorageRequest_Create(&slot.request);
    StorageRequest_SetMetaFileHandle(slot.request, sync.metafile);
  }
  // Counters are reset each round so the same slots and requests run again.
  auto ours = [&] {
    sync.next = 0;
    sync.done = 0;
    sync.failed = 0;
    for (Slot& slot : slots) StartNext(&slot);
    // Only the event-queue flush drives completions here, with a 20 ms wait between flushes while
    // pieces remain.
    while (sync.done < fixture.PieceCount()) {
      EventQueue_Flush(nullptr);
      if (sync.done < fixture.PieceCount()) Thread_Wait(20);
    }
    if (sync.failed != 0) state.SkipWithError("pieces failed");
  };
  auto curl = [&] {
    if (benchnginx::RunProgram({"curl", "-s", "--parallel", "--parallel-max", std::to_string(kParallel), "--config",
                                fixture.CurlConfig()}) != 0) {
      state.SkipWithError("curl failed");
    }
  };
  // The unit handed over is one file of mean size, 10,000 of them.
  benchtransfer::RunInterleaved(state, kFileCount, fixture.Bytes() / kFileCount, ours, curl);
  for (Slot& slot : slots) StorageRequest_Release(&slot.request);
  // Requests are released first, then the storage is shut down and released, with about 100 ms of
  // flushing before the metafile goes.
  Storage_Shutdown(sync.storage);
  Storage_Release(&sync.storage);
  for (int k = 0; k < 50; ++k) {
    EventQueue_Flush(nullptr);
    Thread_Wait(2);
  }
  MetaFile_Release(&sync.metafile);
}

// Manual time means the library takes the time set inside RunInterleaved, over exactly 4
// iterations.
BENCHMARK(BM_HttpStorageContent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
