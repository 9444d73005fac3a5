// The repository's refresh and sync beside its peers on the same generated content, served by
// nginx-light on loopback: 2 GiB in 128 files of 16 MiB, cut into 512 pieces of 4 MiB (SHA1), as
// v1 and as v2, in which 2 % of the pieces (every 50th) differ by a few bytes.
//  - BM_FullInstall: our refresh and sync from nothing (every piece fetched through the HTTP-piece
//    storage, verified and written into the file storage, eight requests under way) beside
//    "curl --parallel --parallel-max 8" fetching the same piece files; "vs_peer" is our rate as a
//    share of curl's. "peak_rss_MiB" is this process's peak resident size after our installs
//    (the fixture's own generation streams and stays far below it).
//  - BM_Update2Percent: v1 installed, then our sync to v2 (pieces that differ come as VCDIFF
//    deltas against the installed ones, made with xdelta3, then applied), against rsync
//    (--no-whole-file, v1 tree copied to v2's) and zsync (every v2 file from its .zsync with the v1
//    file as seed, over HTTP) on the same two trees. Counters: the bytes each fetched
//    ("ours_bytes" counts the remote metafile and the deltas, "rsync_bytes" what rsync's sender
//    sent, "zsync_bytes" the .zsync files and the ranges fetched) and ours as a share of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/repository.h"
#include "bench/bench-fixture.h"
#include "bench/nginx-fixture.h"
#include "bench/repository-bench-support.h"
#include "bench/transfer-measure.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/authenticate.h"
#include "core/thread.h"
#include "tests/core/vcdiff-test-support.h"
#include "web/proxy-resolver.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

constexpr int32_t kPieceLength = 4 * 1024 * 1024;
constexpr int32_t kPieces = 512;  // 2 GiB
constexpr int32_t kPiecesPerFile = 4;
constexpr int32_t kFiles = kPieces / kPiecesPerFile;
constexpr int32_t kChangeEvery = 50;  // 2 % of the pieces
constexpr int kParallel = 8;

using benchrepository::Base64Of;
using benchrepository::Hex;

std::string FileName(int32_t file) { return "d" + std::to_string(file % 4) + "/f" + std::to_string(file) + ".bin"; }

// Incompressible piece bytes from the index; v2 changes a few bytes in every 50th piece.
void FillPiece(int32_t index, bool v2, std::string* piece) {
  std::mt19937_64 random(static_cast<uint64_t>(index) * 7919 + 1);
  auto* words = reinterpret_cast<uint64_t*>(piece->data());
  for (size_t k = 0; k < piece->size() / 8; ++k) words[k] = random();
  if (v2 && index % kChangeEvery == 0) {
    for (size_t offset : {size_t{1000}, size_t{kPieceLength / 2}, size_t{kPieceLength - 3000}}) {
      (*piece)[offset] = static_cast<char>((*piece)[offset] ^ 0x5a);
    }
  }
}

int64_t NumberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t k = at + label.size(); k < text.size(); ++k) {
    if (text[k] >= '0' && text[k] <= '9') digits.push_back(text[k]);
    else if (text[k] != ',' && !(digits.empty() && text[k] == ' ')) break;
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

// www/v1/tree, www/v2/tree (the files), www/pieces (every v1 piece and the changed v2 pieces,
// named by digest, and the deltas under pieces/v1/), www/v1/metafile.json, www/v2/metafile.json,
// www/zsync/<file>.zsync; curl's list of the v1 piece URLs.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-repository-bench-XXXXXX", 1024, "", " backlog=1024") {
    std::string piece(static_cast<size_t>(kPieceLength), '\0');
    std::vector<std::string> v1Names;
    for (const char* version : {"v1", "v2"}) {
      bool v2 = std::string(version) == "v2";
      std::string digests;
      for (int32_t file = 0; file < kFiles; ++file) {
        std::string path = Www() + "/" + version + "/tree/" + FileName(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        for (int32_t part = 0; part < kPiecesPerFile; ++part) {
          int32_t index = file * kPiecesPerFile + part;
          FillPiece(index, v2, &piece);
          out.write(piece.data(), kPieceLength);
          char digest[HASH_MAXSIZE];
          Hash_QuickDigest(&SHA1_INTERFACE, piece.data(), kPieceLength, digest, sizeof digest);
          digests += (index > 0 ? ",\"" : "\"") + Base64Of(digest, SHA1_INTERFACE.DigestSize) + "\"";
          std::string name = Hex(digest, SHA1_INTERFACE.DigestSize) + ".tarnpiece";
          if (!v2) v1Names.push_back(name);
          if (!v2 || index % kChangeEvery == 0) {
            std::filesystem::create_directories(Www() + "/pieces");
            std::ofstream(Www() + "/pieces/" + name, std::ios::binary).write(piece.data(), kPieceLength);
          }
          if (v2 && index % kChangeEvery == 0) WriteDelta(index, piece, Hex(digest, SHA1_INTERFACE.DigestSize));
        }
      }
      std::string files;
      for (int32_t file = 0; file < kFiles; ++file) {
        files += std::string(file > 0 ? "," : "") + "{\"name\":\"" + FileName(file) +
                 "\",\"size\":" + std::to_string(int64_t{kPiecesPerFile} * kPieceLength) + "}";
      }
      std::ofstream(Www() + "/" + version + "/metafile.json")
          << "{\"id\":\"" << version << "\",\"files\":[" << files << "],\"pieces\":{\"size\":" << kPieceLength
          << ",\"algorithm\":\"SHA1\",\"digests\":[" << digests << "]}}";
    }
    server_.Start();
    benchrepository::WriteCurlConfig(server_, v1Names, Work("curl"), server_.folder() + "/curl.conf");
    for (int32_t file = 0; file < kFiles; ++file) {
      std::string zsync = Www() + "/zsync/" + FileName(file) + ".zsync";
      std::filesystem::create_directories(std::filesystem::path(zsync).parent_path());
      benchfixture::RunQuietly({"zsyncmake", "-o", zsync, "-u", server_.Url("v2/tree/" + FileName(file)),
                                Www() + "/v2/tree/" + FileName(file)});
    }
    appRoot_ = benchrepository::StartSyncClient(kParallel, &app_);
  }

  std::string Www() const { return server_.www(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string Work(const std::string& name) const { return server_.folder() + "/" + name; }
  std::string CurlConfig() const { return server_.folder() + "/curl.conf"; }
  void* App() const { return appRoot_; }
  int32_t Deltas() const { return deltas_; }

  // Our configuration for a version: pieces and deltas over HTTP, the remote id and metafile
  // given (no alias, no catalog), the install and its metafile under work/ours.
  std::string Config(const std::string& version) const {
    return "{\"repository\":\"bench\",\"metafile\":\"" + Work("ours/state/metafile.json") +
           "\",\"remote\":{\"type\":\"httpPiece\",\"flags\":5,\"url\":\"" + Url("pieces/") + "\",\"id\":\"" +
           version + "\",\"metafile\":\"" + Url(version + "/metafile.json") + "\"},\"local\":{\"type\":\"file\"," +
           "\"path\":\"" + Work("ours/install") + "\"},\"pending\":{\"type\":\"filePiece\",\"path\":\"" +
           Work("ours/pending") + "\"}}";
  }

 private:
  // The delta of a changed v2 piece against the v1 piece at the same index: the piece header
  // (vcdiff + pad, source index, count 1) and xdelta3's one window.
  void WriteDelta(int32_t index, const std::string& target, const std::string& targetHex) {
    std::string source(static_cast<size_t>(kPieceLength), '\0');
    FillPiece(index, false, &source);
    std::string scratch = server_.folder() + "/delta";
    std::ofstream(scratch + ".source", std::ios::binary).write(source.data(), kPieceLength);
    std::ofstream(scratch + ".target", std::ios::binary).write(target.data(), kPieceLength);
    benchfixture::RunQuietly({"xdelta3", "-e", "-f", "-A", "-S", "none", "-s", scratch + ".source",
                              scratch + ".target", scratch + ".vcdiff"});
    std::ifstream in(scratch + ".vcdiff", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VCDiffTestFile file;
    std::string error;
    if (!VCDiffTest_Reframe(bytes, {}, &file, &error) || file.windows.size() != 1) return;
    std::string header = {'\x6e', '\x2b', '\x3b', '\x61', '\x00', '\x05'};
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((index >> shift) & 0xff);
    header += '\x01';
    std::filesystem::create_directories(Www() + "/pieces/v1");
    std::ofstream(Www() + "/pieces/v1/" + targetHex + ".tarndelta", std::ios::binary)
        << header << file.windows[0].delta;
    deltas_++;
  }

  benchnginx::Server server_;
  void* app_ = nullptr;
  void* appRoot_ = nullptr;
  int32_t deltas_ = 0;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Refresh and sync of a version into work/ours; the bytes the remote storage read, or -1 when the
// sync did not end without errors.
int64_t OurSync(const std::string& version) {
  Fixture& fixture = Shared();
  return benchrepository::Sync(fixture.App(), fixture.Config(version));
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FullInstall(benchmark::State& state) {
  Fixture& fixture = Shared();
  state.counters["rss_before_MiB"] = PeakRssMiB();
  auto ours = [&] {
    std::filesystem::remove_all(fixture.Work("ours"));
    if (OurSync("v1") < 0) state.SkipWithError("our sync failed");
  };
  auto curl = [&] {
    if (!benchrepository::RunCurlInstall(fixture.CurlConfig(), fixture.Work("curl"), kParallel)) {
      state.SkipWithError("curl failed");
    }
  };
  benchtransfer::RunInterleaved(state, kPieces, kPieceLength, ours, curl);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  // The last install, checked outside the measured rounds: 1 when it is the v1 tree.
  state.counters["installed_equal"] =
      benchnginx::RunProgram({"diff", "-rq", fixture.Work("ours/install"), fixture.Www() + "/v1/tree"}) == 0;
  std::filesystem::remove_all(fixture.Work("curl"));
}

void BM_Update2Percent(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::string v1 = fixture.Www() + "/v1/tree";
  std::string v2 = fixture.Www() + "/v2/tree";
  const auto copyAll = std::filesystem::copy_options::recursive;
  int64_t ours = 0;
  int64_t rsync = 0;
  int64_t zsync = 0;
  for (auto _ : state) {
    // Ours: v1 installed (not counted), then the update.
    std::filesystem::remove_all(fixture.Work("ours"));
    if (OurSync("v1") < 0) {
      state.SkipWithError("our install failed");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    int64_t fetched = OurSync("v2");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (fetched < 0) {
      state.SkipWithError("our update failed");
      return;
    }
    ours = fetched + static_cast<int64_t>(std::filesystem::file_size(fixture.Www() + "/v2/metafile.json"));
    // The update counts only when it really installed v2.
    if (benchnginx::RunProgram({"diff", "-rq", fixture.Work("ours/install"), v2}) != 0) {
      state.SkipWithError("our update differs from v2");
      return;
    }

    // rsync: a copy of v1 brought to v2; what its sender sent is what it downloaded.
    std::filesystem::remove_all(fixture.Work("rsync"));
    std::filesystem::copy(v1, fixture.Work("rsync"), copyAll);
    std::string output;
    benchfixture::RunCapturing({"rsync", "-r", "--no-whole-file", "--stats", v2 + "/", fixture.Work("rsync") + "/"},
                               &output);
    rsync = NumberAfter(output, "Total bytes sent:");

    // zsync: every v2 file from its control file, the v1 file as seed.
    std::filesystem::remove_all(fixture.Work("zsync"));
    zsync = 0;
    for (int32_t file = 0; file < kFiles; ++file) {
      std::string out = fixture.Work("zsync") + "/" + FileName(file);
      std::filesystem::create_directories(std::filesystem::path(out).parent_path());
      std::string control = "zsync/" + FileName(file) + ".zsync";
      benchfixture::RunCapturing({"zsync", "-i", v1 + "/" + FileName(file), "-o", out, fixture.Url(control)},
                                 &output);
      int64_t ranges = NumberAfter(output, "fetched ");
      zsync += static_cast<int64_t>(std::filesystem::file_size(fixture.Www() + "/" + control)) +
               (ranges > 0 ? ranges : 0);
    }
  }
  state.counters["deltas"] = fixture.Deltas();
  state.counters["ours_bytes"] = static_cast<double>(ours);
  state.counters["rsync_bytes"] = static_cast<double>(rsync);
  state.counters["zsync_bytes"] = static_cast<double>(zsync);
  if (rsync > 0) state.counters["ours_vs_rsync"] = static_cast<double>(ours) / static_cast<double>(rsync);
  if (zsync > 0) state.counters["ours_vs_zsync"] = static_cast<double>(ours) / static_cast<double>(zsync);
  std::filesystem::remove_all(fixture.Work("rsync"));
  std::filesystem::remove_all(fixture.Work("zsync"));
  std::filesystem::remove_all(fixture.Work("ours"));
}

BENCHMARK(BM_FullInstall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Update2Percent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
