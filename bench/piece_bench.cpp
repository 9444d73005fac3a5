// Piece handling over 1 GiB of 4 MiB pieces: digest checks (SHA-1, SHA-256) and gzip inflation
// through storage requests, beside `openssl dgst` and `gzip -dc` over the same bytes on tmpfs (one
// process each for all 256 pieces, so their start-up hardly counts); and encrypted pieces opened
// per second, with the derived key kept and with it derived afresh for every piece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/hash.h"

namespace {

// 4 << 20 = 4194304 bytes, 4 MiB; 256 pieces make 1 GiB.
constexpr int32_t kPieceLength = 4 << 20;
constexpr int32_t kPieces = 256;  // 1 GiB
constexpr int32_t kEncryptedPieces = 32;
// The PBKDF2 iteration count, used both for the openssl kdf call and as the count written into the
// container.
constexpr int32_t kIterations = 10000;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs a program with its standard output to outPath (or discarded); the exit status or -1.
int Run(std::vector<std::string> arguments, const std::string& outPath = "/dev/null") {
  std::vector<char*> argv;
  // argv points into the by-value copy of arguments, which outlives the spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to outPath, created or truncated, and standard error is discarded.
  // posix_spawnp searches PATH. A failed spawn, or a child that ends other than by exiting, gives
  // -1.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two lower-case digits per byte, for example 0x3f becomes "3f".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// Text-like bytes (words over a small alphabet) so that gzip has something to do.
std::string TextLike(size_t count) {
  std::string bytes(count, ' ');
  uint32_t state = 12345;
  for (size_t k = 0; k < count; ++k) {
    // Linear congruential step with a fixed seed, so every run makes the same bytes. The 40 picks
    // split into 26 letters, 10 spaces, 3 commas and 1 newline.
    state = state * 1103515245 + 12345;
    uint32_t pick = (state >> 16) % 40;
    bytes[k] = pick < 26 ? static_cast<char>('a' + pick) : pick < 36 ? ' ' : pick < 39 ? ',' : '\n';
  }
  return bytes;
}

std::string Digest(const HashInterfaceStruct* hashInterface, const std::string& bytes) {
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(hashInterface, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof(digest));
  // Only DigestSize bytes of the buffer are kept.
  return std::string(digest, hashInterface->DigestSize);
}

std::string Base64(const std::string& bytes) {
  // Twice the input plus 8 exceeds the 4 characters per 3 bytes that base64 needs; count trims the
  // result.
  std::vector<char> text(bytes.size() * 2 + 8);
  int32_t count = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()), &count);
  return std::string(text.data(), count);
}

// Built once by TheFixture. Any failed step clears ok, and every benchmark then skips. The files
// sit on tmpfs in a folder named after the pid.
struct Fixture {
  std::string folder = "/dev/shm/tarnwell-piece-bench-" + std::to_string(getpid());
  std::string piece = TextLike(kPieceLength);
  std::string piecePath = folder + "/piece";
  std::string gzipPath = folder + "/piece.gz";
  std::string gzipped;
  std::string container;  // the piece in an AES container, password "bench"
  void* sha1Metafile = nullptr;
  void* sha256Metafile = nullptr;
  bool ok = true;

  Fixture() {
    Debug_Init(nullptr, "bench", 0);
    EventQueue_Init();
    mkdir(folder.c_str(), 0700);
    WriteFile(piecePath, piece);
    // gzip must run after the piece file is written. ok is set here directly, and later steps only
    // AND into it.
    ok = Run({"gzip", "-c", piecePath}, gzipPath) == 0;
    gzipped = ReadFile(gzipPath);
    sha1Metafile = Load("SHA1", Digest(&SHA1_INTERFACE, piece));
    sha256Metafile = Load("SHA256", Digest(&SHA256_INTERFACE, piece));
    MakeContainer();
  }
  ~Fixture() {
    MetaFile_Release(&sha1Metafile);
    MetaFile_Release(&sha256Metafile);
    unlink(piecePath.c_str());
    unlink(gzipPath.c_str());
    unlink((folder + "/chain").c_str());
    unlink((folder + "/key").c_str());
    rmdir(folder.c_str());
  }

  // One file of 1 GiB, every piece the same bytes.
  void* Load(const char* algorithm, const std::string& digest) {
    std::string digests;
    // Every piece holds the same bytes, so one base64 digest is repeated 256 times as quoted,
    // comma-separated strings.
    for (int32_t k = 0; k < kPieces; ++k) digests += (k ? ",\"" : "\"") + Base64(digest) + "\"";
    std::string text = "{\"files\":[{\"name\":\"content.bin\",\"size\":" +
                       std::to_string(static_cast<int64_t>(kPieceLength) * kPieces) + "}],\"pieces\":{\"size\":" +
                       std::to_string(kPieceLength) + ",\"algorithm\":\"" + algorithm + "\",\"digests\":[" + digests +
                       "]}}";
    void* metafile = nullptr;
    MetaFile_Create(&metafile);
    int32_t code = 0;
    int32_t extended = 0;
    // Once ok is false, loading is skipped and an empty metafile comes back.
    ok = ok && MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended);
    return metafile;
  }

  void MakeContainer() {
    const std::string salt = "benchsalt";
    std::string keyText;
    // Derives a 32-byte PBKDF2 key with SHA1 from the password "bench", the hex salt and
    // kIterations rounds, and writes it as text to the key file.
    ok = ok && Run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt", "pass:bench", "-kdfopt",
                    "hexsalt:" + Hex(salt), "-kdfopt", "iter:" + std::to_string(kIterations), "PBKDF2"},
                   folder + "/key") == 0;
    keyText = ReadFile(folder + "/key");
    std::string key;
    // Takes hex digit pairs and skips any other character, such as separators or a newline. k + 1
    // < size keeps a whole pair in range.
    for (size_t k = 0; k + 1 < keyText.size();) {
      if (!isxdigit(static_cast<unsigned char>(keyText[k]))) {
        ++k;
        continue;
      }
      key.push_back(static_cast<char>(std::stoi(keyText.substr(k, 2), nullptr, 16)));
      k += 2;
    }
    std::string iv(16, '\x42');
    std::string check(32, '\x17');
    WriteFile(folder + "/chain.in", check + piece);
    // -nopad works because the 32-byte check and the 4 MiB piece are both multiples of the 16-byte
    // AES block. The check is encrypted ahead of the piece in one CBC chain.
    ok = ok && Run({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", Hex(key), "-iv", Hex(iv), "-in",
                    folder + "/chain.in"},
                   folder + "/chain") == 0;
    unlink((folder + "/chain.in").c_str());
    std::string chain = ReadFile(folder + "/chain");
    // Anything other than plaintext length means the encryption failed.
    if (chain.size() != check.size() + piece.size()) {
      ok = false;
      return;
    }
    // Big-endian in size bytes, so be(16, 2) gives 0x00 0x10.
    auto be = [](uint32_t value, int size) {
      std::string out;
      for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
      return out;
    };
    // Layout, in order: iterations, salt length and salt, IV length and IV, 32 encrypted check
    // bytes, the name "SHA256" with the digest of the plain check, a zero byte, the 4-byte piece
    // length, and the encrypted piece. A trailer follows with "SHA256" and the digest of all of
    // the body.
    std::string body = be(kIterations, 2) + be(salt.size(), 2) + salt + be(16, 2) + iv + be(32, 2) + chain.substr(0, 32) +
                       be(6, 1) + "SHA256" + Digest(&SHA256_INTERFACE, check) + be(0, 1) + be(piece.size(), 4) +
                       chain.substr(32);
    container = body + be(6, 1) + "SHA256" + Digest(&SHA256_INTERFACE, body);
  }
};

Fixture& TheFixture() {
  // Built on first use, so a failed set-up only surfaces when a benchmark runs; it is torn down at
  // exit.
  static Fixture fixture;
  return fixture;
}

// Reset, add the piece, size the buffer and copy the stored bytes in: what a get does before its transforms.
void Fill(void* request, int32_t index, const std::string& stored, int32_t flags) {
  // Resetting first lets one request serve every piece. Flags go last, after the content length,
  // so the request holds the stored bytes with the transforms the benchmark then applies.
  StorageRequest_Reset(request);
  StorageRequest_IndexAdd(request, index);
  StorageRequest_Alloc(request);
  uint8_t* pointer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &pointer);
  std::memcpy(pointer, stored.data(), stored.size());
  StorageRequest_ReleasePointer(request, &pointer);
  StorageRequest_SetContentLength(request, static_cast<int32_t>(stored.size()));
  StorageRequest_SetFlags(request, flags);
}

void Verify(benchmark::State& state, void* metafile) {
  Fixture& fixture = TheFixture();
  if (!fixture.ok) return state.SkipWithError("fixture could not be made");
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, metafile);
  // The digests in this piece list were computed from the same piece bytes, so every check should
  // pass. The failed index is not used.
  void* pieceList = MetaFile_GetPieceListHandle(metafile);
  for (auto _ : state) {
    for (int32_t index = 0; index < kPieces; ++index) {
      Fill(request, index, fixture.piece, kStorageFlagPad);
      int32_t failed = 0;
      if (!StorageRequest_Verify(request, pieceList, &failed)) state.SkipWithError("a piece failed its digest");
    }
  }
  StorageRequest_Release(&request);
  // Each iteration covers all 256 pieces, so the bytes count 1 GiB per iteration.
  state.SetBytesProcessed(state.iterations() * kPieces * static_cast<int64_t>(kPieceLength));
}

void BM_VerifySHA1(benchmark::State& state) { Verify(state, TheFixture().sha1Metafile); }
void BM_VerifySHA256(benchmark::State& state) { Verify(state, TheFixture().sha256Metafile); }

// The peer hashes the 256 pieces as 256 file arguments of one process.
void OpensslDgst(benchmark::State& state, const char* option) {
  Fixture& fixture = TheFixture();
  if (!fixture.ok) return state.SkipWithError("fixture could not be made");
  std::vector<std::string> command = {"openssl", "dgst", option};
  // The same path 256 times, so one process hashes the whole 1 GiB.
  for (int32_t k = 0; k < kPieces; ++k) command.push_back(fixture.piecePath);
  for (auto _ : state)
    if (Run(command) != 0) state.SkipWithError("openssl dgst failed");
  state.SetBytesProcessed(state.iterations() * kPieces * static_cast<int64_t>(kPieceLength));
}

void BM_OpensslDgstSHA1(benchmark::State& state) { OpensslDgst(state, "-sha1"); }
void BM_OpensslDgstSHA256(benchmark::State& state) { OpensslDgst(state, "-sha256"); }

void BM_GZipInflate(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.ok) return state.SkipWithError("fixture could not be made");
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, fixture.sha1Metafile);
  for (auto _ : state) {
    for (int32_t index = 0; index < kPieces; ++index) {
      Fill(request, index, fixture.gzipped, kStorageFlagPad | kStorageFlagGZip);
      // The same gzipped piece stands at every index. Success needs both a zero result and the
      // full 4 MiB back.
      if (StorageRequest_GZipInflate(request) != 0 || StorageRequest_GetContentLength(request) != kPieceLength)
        state.SkipWithError("a piece did not inflate");
    }
  }
  StorageRequest_Release(&request);
  state.SetBytesProcessed(state.iterations() * kPieces * static_cast<int64_t>(kPieceLength));
}

void BM_GzipDc(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.ok) return state.SkipWithError("fixture could not be made");
  // gzip writes the inflated bytes to standard output, which Run discards.
  std::vector<std::string> command = {"gzip", "-dc"};
  for (int32_t k = 0; k < kPieces; ++k) command.push_back(fixture.gzipPath);
  for (auto _ : state)
    if (Run(command) != 0) state.SkipWithError("gzip -dc failed");
  state.SetBytesProcessed(state.iterations() * kPieces * static_cast<int64_t>(kPieceLength));
}

void AESDecrypt(benchmark::State& state, bool keepKey) {
  Fixture& fixture = TheFixture();
  if (!fixture.ok) return state.SkipWithError("fixture could not be made");
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, fixture.sha1Metafile);
  // Cleared once beforehand, so even the kept-key run derives the key for its first piece. With
  // keepKey false it is cleared before every piece, so each one pays for the kIterations rounds.
  StorageRequest_ClearKeyCache();
  for (auto _ : state) {
    for (int32_t index = 0; index < kEncryptedPieces; ++index) {
      if (!keepKey) StorageRequest_ClearKeyCache();
      Fill(request, index, fixture.container, kStorageFlagPad | kStorageFlagAES256);
      // 256-bit AES and the 5-byte password "bench", matching the key MakeContainer derived.
      if (StorageRequest_AESDecrypt(request, 256, "bench", 5) != 0 ||
          StorageRequest_GetContentLength(request) != kPieceLength)
        state.SkipWithError("a piece did not open");
    }
  }
  StorageRequest_Release(&request);
  // Items give pieces opened per second.
  state.SetItemsProcessed(state.iterations() * kEncryptedPieces);
  state.SetBytesProcessed(state.iterations() * kEncryptedPieces * static_cast<int64_t>(kPieceLength));
}

void BM_AESDecryptKeyKept(benchmark::State& state) { AESDecrypt(state, true); }
void BM_AESDecryptKeyDerivedEachPiece(benchmark::State& state) { AESDecrypt(state, false); }

}  // namespace

// Real time, because openssl and gzip run in child processes whose processor time this process
// would not count. Two iterations, each over the full 1 GiB or the 32 encrypted pieces.
BENCHMARK(BM_VerifySHA1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpensslDgstSHA1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_VerifySHA256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpensslDgstSHA256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GZipInflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GzipDc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AESDecryptKeyKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AESDecryptKeyDerivedEachPiece)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_MAIN();
