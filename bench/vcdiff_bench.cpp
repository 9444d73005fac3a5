// VCDIFF window decoding: 1 GiB of 4 MiB targets (256 decodes over four distinct pieces: random,
// text-like, run-heavy and mixed), decoded in memory by our decoder and by `xdelta3 -d` over the
// same deltas. xdelta3 also starts a process, reads the source and delta files and writes the
// target file on every decode; it runs with its files on tmpfs (/dev/shm) to keep the disk out,
// with and without its checksum check, and once with files on disk (/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench-fixture.h"
#include "core/core.h"
#include "core/vcdiffdecoder.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

using benchfixture::RunQuietly;

// 4 << 20 is 4,194,304 bytes, the length of each source piece.
constexpr size_t kPieceLength = 4 << 20;
// The 256 decodes cycle through the four pieces, so each piece is decoded 64 times per iteration.
constexpr int32_t kDecodes = 256;  // 1 GiB of targets

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing or unreadable file yields an empty string, which then fails the comparisons against
// the expected target.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Piece {
  std::string source;
  std::string target;
  std::string sourcePath;
  std::string deltaPath;
  VCDiffTestWindow window;  // the delta re-framed into the window form
  std::string heldSource;   // the source segment the window names, as the caller holds it
};

// The four pieces, their xdelta3 deltas written under folder and re-framed; built once per folder.
class Pieces {
 public:
  // Four 4 MiB sources are built with distinct seeds. The mixed piece joins 2 MiB of random bytes
  // and 2 MiB of text-like bytes. Add derives each target from its source with another seed.
  explicit Pieces(const std::string& folder) : folder_(folder) {
    mkdir(folder_.c_str(), 0700);
    std::string random = VCDiffTest_RandomBytes(kPieceLength, 1);
    std::string text = VCDiffTest_TextLike(kPieceLength, 2);
    std::string runs = VCDiffTest_WithRuns(kPieceLength, 3);
    std::string mixed = VCDiffTest_RandomBytes(kPieceLength / 2, 4) + VCDiffTest_TextLike(kPieceLength / 2, 5);
    Add(random, 11);
    Add(text, 12);
    Add(runs, 13);
    Add(mixed, 14);
  }
  // The shared "target" and "out" scratch files are removed along with each piece's source and
  // delta.
  ~Pieces() {
    for (const Piece& piece : pieces_) {
      unlink(piece.sourcePath.c_str());
      unlink(piece.deltaPath.c_str());
    }
    unlink((folder_ + "/target").c_str());
    unlink((folder_ + "/out").c_str());
    rmdir(folder_.c_str());
  }
  const std::vector<Piece>& pieces() const { return pieces_; }
  const std::string& folder() const { return folder_; }
  bool ok() const { return ok_; }

 private:
  // Every piece overwrites the same folder_/target file, which serves only as xdelta3's encode
  // input. The piece's own target stays in memory for later comparisons.
  void Add(const std::string& source, uint32_t seed) {
    Piece piece;
    piece.source = source;
    piece.target = VCDiffTest_Edit(source, seed);
    std::string name = folder_ + "/" + std::to_string(pieces_.size());
    piece.sourcePath = name + ".source";
    piece.deltaPath = name + ".vcdiff";
    WriteFile(piece.sourcePath, piece.source);
    WriteFile(folder_ + "/target", piece.target);
    // Short-circuiting keeps ok_ false after the first failure. From then on, no further xdelta3
    // runs or reframes happen.
    ok_ = ok_ && RunQuietly({"xdelta3", "-e", "-f", "-S", "none", "-A", "-s", piece.sourcePath,
                             folder_ + "/target", piece.deltaPath}) == 0;
    VCDiffTestFile file;
    std::string error;
    // The delta must reframe into exactly one window, because the decoder benchmark drives one
    // window per decode.
    ok_ = ok_ && VCDiffTest_Reframe(ReadFile(piece.deltaPath), {}, &file, &error) && file.windows.size() == 1;
    if (ok_) {
      piece.window = file.windows[0];
      // The decoder is handed only the source slice this window names, as a caller holding just
      // that segment would be.
      piece.heldSource = piece.source.substr(piece.window.sourcePosition, piece.window.sourceLength);
    }
    // Pieces are kept even after a failure. Their users first check ok().
    pieces_.push_back(std::move(piece));
  }

  std::string folder_;
  std::vector<Piece> pieces_;
  bool ok_ = true;
};

// Built once, on first use. The process id in the folder name keeps concurrent runs apart, and the
// destructor at exit removes the files.
const Pieces& OnTmpfs() {
  static Pieces pieces("/dev/shm/tarnwell-vcdiff-bench-" + std::to_string(getpid()));
  return pieces;
}

const Pieces& OnDisk() {
  static Pieces pieces("/tmp/tarnwell-vcdiff-bench-" + std::to_string(getpid()));
  return pieces;
}

void BM_VCDiffDecode(benchmark::State& state) {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
  const Pieces& pieces = OnTmpfs();
  if (!pieces.ok()) return state.SkipWithError("xdelta3 could not make the deltas");
  void* decoder = nullptr;
  VCDiffDecoder_Create(&decoder);
  // A single output buffer of one piece's length is reused by every decode.
  std::string output(kPieceLength, '\0');
  // Each piece decodes to its target once before timing.
  for (const Piece& piece : pieces.pieces()) {
    VCDiffDecoder_SetDeltaBuffer(decoder, piece.window.delta.data(), static_cast<int32_t>(piece.window.delta.size()));
    VCDiffDecoder_SetSourceBuffer(decoder, piece.heldSource.data(), static_cast<int32_t>(piece.heldSource.size()));
    int32_t position = 0;
    if (!VCDiffDecoder_Init(decoder) ||
        !VCDiffDecoder_Decode(decoder, output.data(), static_cast<int32_t>(output.size()), &position) ||
        output.compare(0, static_cast<size_t>(position), piece.target) != 0 ||
        static_cast<size_t>(position) != piece.target.size())
      state.SkipWithError("a delta did not decode to its target");
  }
  for (auto _ : state) {
    for (int32_t decode = 0; decode < kDecodes; ++decode) {
      // Pieces are used round-robin, so decode 5 uses piece 1.
      const Piece& piece = pieces.pieces()[static_cast<size_t>(decode) % pieces.pieces().size()];
      VCDiffDecoder_SetDeltaBuffer(decoder, piece.window.delta.data(), static_cast<int32_t>(piece.window.delta.size()));
      VCDiffDecoder_SetSourceBuffer(decoder, piece.heldSource.data(), static_cast<int32_t>(piece.heldSource.size()));
      int32_t position = 0;
      // The decoder is created once and re-initialized for each decode. Decode runs only if Init
      // succeeded.
      bool decoded = VCDiffDecoder_Init(decoder) &&
                     VCDiffDecoder_Decode(decoder, output.data(), static_cast<int32_t>(output.size()), &position);
      benchmark::DoNotOptimize(output.data());
      if (!decoded) state.SkipWithError("decode failed");
    }
  }
  VCDiffDecoder_Release(&decoder);
  state.SetBytesProcessed(state.iterations() * kDecodes * static_cast<int64_t>(kPieceLength));
}

// xdelta3 -d over the same deltas; extra options before the files.
void Xdelta3Decode(benchmark::State& state, const Pieces& pieces, const std::vector<std::string>& options) {
  // Each delta is decoded once untimed and its output file compared with the target, so the timed
  // runs are known to produce correct output.
  if (!pieces.ok()) return state.SkipWithError("xdelta3 could not make the deltas");
  const std::string out = pieces.folder() + "/out";
  for (const Piece& piece : pieces.pieces()) {
    std::vector<std::string> command = {"xdelta3", "-d", "-f"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-s", piece.sourcePath, piece.deltaPath, out});
    if (RunQuietly(command) != 0 || ReadFile(out) != piece.target) {
      state.SkipWithError("xdelta3 did not decode a delta");
    }
  }
  for (auto _ : state) {
    for (int32_t decode = 0; decode < kDecodes; ++decode) {
      const Piece& piece = pieces.pieces()[static_cast<size_t>(decode) % pieces.pieces().size()];
      std::vector<std::string> command = {"xdelta3", "-d", "-f"};
      command.insert(command.end(), options.begin(), options.end());
      command.insert(command.end(), {"-s", piece.sourcePath, piece.deltaPath, out});
      // Only the exit status is checked here. Each decode spawns a process and rewrites the shared
      // out file.
      if (RunQuietly(command) != 0) state.SkipWithError("xdelta3 failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDecodes * static_cast<int64_t>(kPieceLength));
}

void BM_Xdelta3DecodeTmpfs(benchmark::State& state) { Xdelta3Decode(state, OnTmpfs(), {}); }
void BM_Xdelta3DecodeTmpfsNoChecksum(benchmark::State& state) { Xdelta3Decode(state, OnTmpfs(), {"-n"}); }
void BM_Xdelta3DecodeDisk(benchmark::State& state) { Xdelta3Decode(state, OnDisk(), {}); }

}  // namespace

// Our decoder runs three iterations. Each xdelta3 variant runs one, since every iteration spawns
// 256 processes.
BENCHMARK(BM_VCDiffDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Xdelta3DecodeTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Xdelta3DecodeTmpfsNoChecksum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Xdelta3DecodeDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
