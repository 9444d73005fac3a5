// Base64 encoding and decoding throughput, against OpenSSL's block codec as the baseline.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core.h"

namespace {

// Fixed seed 7, so every run and every benchmark sees the same bytes; each byte is the low eight
// bits of one 32-bit draw.
std::vector<unsigned char> RandomData(size_t length) {
  std::vector<unsigned char> data(length);
  std::mt19937 random(7);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  return data;
}

void StartCore() {
  // The static local runs Debug_Init only on the first call, so benchmarks that each call
  // StartCore share one initialisation.
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
}

void BM_Base64Encode(benchmark::State& state) {
  StartCore();
  auto data = RandomData(static_cast<size_t>(state.range(0)));
  int32_t size = 0;
  // The text buffer is sized once, outside the timed loop, so each iteration only encodes into the
  // same reused buffer.
  Base64_CalculateEncodeSize(static_cast<int32_t>(data.size()), &size);
  std::string out(size, '\0');
  for (auto _ : state) {
    int32_t count = 0;
    Base64_Encode(data.data(), static_cast<int32_t>(data.size()), out.data(), size, &count);
    benchmark::DoNotOptimize(count);
  }
  // Throughput counts the raw input bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslEncode(benchmark::State& state) {
  auto data = RandomData(static_cast<size_t>(state.range(0)));
  // EVP_EncodeBlock writes four characters per three-byte group plus a terminating NUL: for 1 MiB,
  // 349526 groups give 1398104 characters, and 1398101 + 8 leaves room for them and the NUL.
  std::string out(data.size() * 4 / 3 + 8, '\0');
  for (auto _ : state) {
    int count = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  StartCore();
  auto data = RandomData(static_cast<size_t>(state.range(0)));
  int32_t size = 0;
  Base64_CalculateEncodeSize(static_cast<int32_t>(data.size()), &size);
  std::string text(size, '\0');
  int32_t length = 0;
  // Encoded once before timing; length, the characters actually produced, is the decode input each
  // round.
  Base64_Encode(data.data(), static_cast<int32_t>(data.size()), text.data(), size, &length);
  std::vector<unsigned char> out(data.size());
  for (auto _ : state) {
    int32_t count = 0;
    Base64_Decode(text.data(), length, out.data(), static_cast<int32_t>(out.size()), &count);
    benchmark::DoNotOptimize(count);
  }
  // Decode throughput is also counted in raw bytes, not in characters of text, so the four rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslDecode(benchmark::State& state) {
  auto data = RandomData(static_cast<size_t>(state.range(0)));
  std::string text(data.size() * 4 / 3 + 8, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
  // Four spare bytes because EVP_DecodeBlock writes three bytes for every four characters, padding
  // included: 28 characters give 21 bytes, which fit in 24.
  std::vector<unsigned char> out(data.size() + 4);
  for (auto _ : state) {
    int count = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char*>(text.data()), length);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 1 MiB is 3 × 349525 + 1 bytes, so its encoding ends in two '=' characters.
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);
BENCHMARK(BM_OpenSslEncode)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);
BENCHMARK(BM_OpenSslDecode)->Arg(1 << 20);
// One piece digest: 20 bytes, 28 characters ending in one '=', decoded into a slot of its size.
BENCHMARK(BM_Base64Decode)->Arg(20);
BENCHMARK(BM_OpenSslDecode)->Arg(20);
BENCHMARK_MAIN();
