// An install beside curl while other work keeps the CPU busy: the repository's refresh and sync of
// 256 MiB in 2,048 files of 128 KiB, cut into 64 pieces of 4 MiB (SHA1), every piece fetched from
// nginx-light on loopback through the HTTP-piece storage (eight requests under way), verified and
// written into the file storage; beside it "curl --parallel --parallel-max 8" fetching the same
// piece files. The argument is the number of CPU burners (child processes spinning, killed when the
// row ends) running through both sides' rounds: 0 is the quiet row, 6 keeps 6 of 8 cores busy.
// "vs_peer" is our rate as a share of curl's; "transfers_in_flight" is the mean number of our
// transfers under way during the syncs (curl keeps its 8).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/repository.h"
#include "bench/nginx-fixture.h"
#include "bench/repository-bench-support.h"
#include "bench/transfer-measure.h"
#include "core/authenticate.h"
#include "core/hash.h"
#include "core/linux/ioworker.h"
#include "core/notification.h"
#include "web/proxy-resolver.h"
#include "web/webcache.h"
#include "web/webrequestpool.h"

namespace {

constexpr int32_t kPieceLength = 4 * 1024 * 1024;
constexpr int32_t kPieces = 64;  // 256 MiB
constexpr int32_t kFileLength = 128 * 1024;
constexpr int32_t kFiles = kPieces * (kPieceLength / kFileLength);
constexpr int kParallel = 8;

std::string FileName(int32_t file) { return "d" + std::to_string(file % 16) + "/f" + std::to_string(file) + ".bin"; }

// www/tree (the files), www/pieces (every piece, named by digest), www/metafile.json; curl's list
// of the piece URLs.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-install-load-bench-XXXXXX", 1024, "", " backlog=1024") {
    std::string piece(static_cast<size_t>(kPieceLength), '\0');
    std::string digests;
    std::vector<std::string> names;
    std::filesystem::create_directories(Www() + "/pieces");
    for (int32_t index = 0; index < kPieces; ++index) {
      std::mt19937_64 random(static_cast<uint64_t>(index) * 7919 + 3);
      auto* words = reinterpret_cast<uint64_t*>(piece.data());
      for (size_t k = 0; k < piece.size() / 8; ++k) words[k] = random();
      for (int32_t part = 0; part < kPieceLength / kFileLength; ++part) {
        int32_t file = index * (kPieceLength / kFileLength) + part;
        std::string path = Www() + "/tree/" + FileName(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(piece.data() + int64_t{part} * kFileLength, kFileLength);
      }
      char digest[HASH_MAXSIZE];
      Hash_QuickDigest(&SHA1_INTERFACE, piece.data(), kPieceLength, digest, sizeof digest);
      digests += (index > 0 ? ",\"" : "\"") + benchrepository::Base64Of(digest, SHA1_INTERFACE.DigestSize) + "\"";
      names.push_back(benchrepository::Hex(digest, SHA1_INTERFACE.DigestSize) + ".tarnpiece");
      std::ofstream(Www() + "/pieces/" + names.back(), std::ios::binary).write(piece.data(), kPieceLength);
    }
    std::string files;
    for (int32_t file = 0; file < kFiles; ++file) {
      files += std::string(file > 0 ? "," : "") + "{\"name\":\"" + FileName(file) +
               "\",\"size\":" + std::to_string(kFileLength) + "}";
    }
    std::ofstream(Www() + "/metafile.json") << "{\"id\":\"v1\",\"files\":[" << files << "],\"pieces\":{\"size\":"
                                            << kPieceLength << ",\"algorithm\":\"SHA1\",\"digests\":[" << digests
                                            << "]}}";
    server_.Start();
    benchrepository::WriteCurlConfig(server_, names, Work("curl"), server_.folder() + "/curl.conf");
    appRoot_ = benchrepository::StartSyncClient(kParallel, &app_);
  }

  std::string Www() const { return server_.www(); }
  std::string Work(const std::string& name) const { return server_.folder() + "/" + name; }
  std::string CurlConfig() const { return server_.folder() + "/curl.conf"; }
  void* App() const { return appRoot_; }

  // Pieces over HTTP, the remote id and metafile given, the install and its metafile under work/ours.
  std::string Config() const {
    return "{\"repository\":\"bench\",\"metafile\":\"" + Work("ours/state/metafile.json") +
           "\",\"remote\":{\"type\":\"httpPiece\",\"flags\":5,\"url\":\"" + server_.Url("pieces/") +
           "\",\"id\":\"v1\",\"metafile\":\"" + server_.Url("metafile.json") + "\"},\"local\":{\"type\":\"file\"," +
           "\"path\":\"" + Work("ours/install") + "\"},\"pending\":{\"type\":\"filePiece\",\"path\":\"" +
           Work("ours/pending") + "\"}}";
  }

 private:
  benchnginx::Server server_;
  void* app_ = nullptr;
  void* appRoot_ = nullptr;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Child processes that only spin, as other programs busy on the machine would; killed and reaped
// when the object ends. Forked before anything is measured, so no round pays for the copies.
class CpuBurners {
 public:
  explicit CpuBurners(int count) {
    for (int k = 0; k < count; ++k) {
      pid_t child = fork();
      if (child == 0) {
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~CpuBurners() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;

 private:
  std::vector<pid_t> children_;
};

void BM_Install256MiB(benchmark::State& state) {
  Fixture& fixture = Shared();
  benchrepository::TransfersInFlight inFlight;
  auto ours = [&] {
    std::filesystem::remove_all(fixture.Work("ours"));
    if (benchrepository::Sync(fixture.App(), fixture.Config(), &inFlight) < 0) state.SkipWithError("our sync failed");
  };
  auto curl = [&] {
    if (!benchrepository::RunCurlInstall(fixture.CurlConfig(), fixture.Work("curl"), kParallel)) {
      state.SkipWithError("curl failed");
    }
  };
  {
    CpuBurners burners(static_cast<int>(state.range(0)));
    benchtransfer::RunInterleaved(state, kPieces, kPieceLength, ours, curl);
  }
  state.counters["transfers_in_flight"] = inFlight.Mean();
  // The last install, checked outside the measured rounds: 1 when it is the served tree.
  state.counters["installed_equal"] =
      benchnginx::RunProgram({"diff", "-rq", fixture.Work("ours/install"), fixture.Www() + "/tree"}) == 0;
  std::filesystem::remove_all(fixture.Work("curl"));
}

BENCHMARK(BM_Install256MiB)
    ->ArgName("burners")
    ->Arg(0)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
