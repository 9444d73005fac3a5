// Throughput of SHA-1 and SHA-256 through the Hash object over 256 MiB, beside OpenSSL's EVP
// interface called directly on the same buffer in the same chunks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/core.h"
#include "core/hash.h"

namespace {

constexpr size_t kTotalBytes = 256u * 1024 * 1024;
constexpr int32_t kChunkBytes = 1024 * 1024;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kTotalBytes);
    uint32_t state = 0x12345678;
    for (uint8_t& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
  }();
  return data;
}

void HashObject(benchmark::State& state, const HashInterfaceStruct* hashInterface) {
  const std::vector<uint8_t>& data = Data();
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, hashInterface);
  uint8_t digest[HASH_MAXSIZE];
  for (auto _ : state) {
    Hash_Reset(hash);
    for (size_t offset = 0; offset < data.size(); offset += kChunkBytes) {
      Hash_Process(hash, data.data() + offset, kChunkBytes, nullptr);
    }
    Hash_GetDigest(hash, digest, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  Hash_Delete(&hash);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotalBytes));
}

void OpensslDirect(benchmark::State& state, const EVP_MD* algorithm) {
  const std::vector<uint8_t>& data = Data();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    EVP_DigestInit_ex(context, algorithm, nullptr);
    for (size_t offset = 0; offset < data.size(); offset += kChunkBytes) {
      EVP_DigestUpdate(context, data.data() + offset, kChunkBytes);
    }
    EVP_DigestFinal_ex(context, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotalBytes));
}

void BM_HashObjectSha1(benchmark::State& state) { HashObject(state, &SHA1_INTERFACE); }
void BM_OpensslSha1(benchmark::State& state) { OpensslDirect(state, EVP_sha1()); }
void BM_HashObjectSha256(benchmark::State& state) { HashObject(state, &SHA256_INTERFACE); }
void BM_OpensslSha256(benchmark::State& state) { OpensslDirect(state, EVP_sha256()); }

BENCHMARK(BM_HashObjectSha1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpensslSha1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HashObjectSha256)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpensslSha256)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  Debug_Init((logDirectory / "hash.log").string().c_str(), "bench", 0);
  Data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Debug_Remove();
  return 0;
}
