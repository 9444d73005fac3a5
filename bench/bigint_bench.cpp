// 2048-bit modular exponentiation through BigInt (Montgomery context and binary method) beside
// OpenSSL's BN_mod_exp on the same numbers, and the decoding of a certificate of about 2 KB made by
// the openssl tool at start-up.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto/asn1.h"
#include "crypto/bigint.h"

namespace {

// An odd 2048-bit modulus, a base below it and a full-length exponent, as big-endian bytes.
struct PowerOperands {
  std::vector<uint8_t> modulus, base, exponent;
};

const PowerOperands& Operands() {
  // Built once on first use with a fixed seed, so the BigInt and OpenSSL benchmarks exponentiate
  // exactly the same numbers.
  static const PowerOperands operands = [] {
    std::mt19937 random(2048);
    auto draw = [&random] {
      std::vector<uint8_t> bytes(256);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
      // Setting the top bit makes every draw a full 2048-bit number (256 bytes × 8).
      bytes[0] |= 0x80;
      return bytes;
    };
    PowerOperands made{draw(), draw(), draw()};
    // The last byte is the least significant in big-endian order, so this makes the modulus odd,
    // which Montgomery reduction requires.
    made.modulus[255] |= 1;
    // Clearing the base's top bit keeps it below 2^2047, while the modulus is at least 2^2047, so
    // base < modulus.
    made.base[0] &= 0x7f;
    return made;
  }();
  return operands;
}

class Numbers {
 public:
  // Each of the four numbers goes through BigInt_Stack before any import; the destructor undoes
  // the same four with BigInt_Unstack.
  Numbers() {
    for (BigInt* number : {&modulus, &base, &exponent, &result}) BigInt_Stack(number);
    const PowerOperands& operands = Operands();
    BigInt_ImportBinary(&modulus, operands.modulus.data(), 256);
    BigInt_ImportBinary(&base, operands.base.data(), 256);
    BigInt_ImportBinary(&exponent, operands.exponent.data(), 256);
  }
  ~Numbers() {
    for (BigInt* number : {&modulus, &base, &exponent, &result}) BigInt_Unstack(number);
  }
  // result is reused by every iteration of a benchmark.
  BigInt modulus, base, exponent, result;
};

void BM_BigIntMontgomeryPower2048(benchmark::State& state) {
  Numbers numbers;
  BigIntMontgomery* context = nullptr;
  // The Montgomery context is made from the modulus before the loop and destroyed after it, so its
  // set-up stays out of the timing.
  BigInt_MontgomeryCreate(&context, &numbers.modulus);
  for (auto _ : state) {
    BigInt_MontgomeryPower(&numbers.result, &numbers.base, &numbers.exponent, context);
    benchmark::DoNotOptimize(numbers.result.Magnitude);
  }
  BigInt_MontgomeryDestroy(&context);
}
BENCHMARK(BM_BigIntMontgomeryPower2048)->Unit(benchmark::kMillisecond);

void BM_BigIntModuloPower2048(benchmark::State& state) {
  Numbers numbers;
  for (auto _ : state) {
    // No context is prepared here; each call takes the modulus directly.
    BigInt_ModuloPower(&numbers.result, &numbers.base, &numbers.exponent, &numbers.modulus);
    benchmark::DoNotOptimize(numbers.result.Magnitude);
  }
}
BENCHMARK(BM_BigIntModuloPower2048)->Unit(benchmark::kMillisecond);

void BM_OpenSslModExp2048(benchmark::State& state) {
  const PowerOperands& operands = Operands();
  BIGNUM* modulus = BN_bin2bn(operands.modulus.data(), 256, nullptr);
  BIGNUM* base = BN_bin2bn(operands.base.data(), 256, nullptr);
  BIGNUM* exponent = BN_bin2bn(operands.exponent.data(), 256, nullptr);
  BIGNUM* result = BN_new();
  // One BN_CTX serves every iteration and is freed with the four numbers after the loop.
  BN_CTX* context = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_exp(result, base, exponent, modulus, context);
    benchmark::DoNotOptimize(result);
  }
  for (BIGNUM* number : {modulus, base, exponent, result}) BN_free(number);
  BN_CTX_free(context);
}
BENCHMARK(BM_OpenSslModExp2048)->Unit(benchmark::kMillisecond);

// A self-signed RSA-3072 certificate with a list of alternative names: about 2 KB of DER.
const std::vector<uint8_t>& Certificate() {
  // Made once on first call; an empty vector stands for any failure, whether of mkdtemp or of the
  // openssl command.
  static const std::vector<uint8_t> der = [] {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // string.
    std::filesystem::path directory = std::filesystem::temp_directory_path() / "tarnwell-bigint-bench-XXXXXX";
    std::string pattern = directory.string();
    if (mkdtemp(pattern.data()) == nullptr) return std::vector<uint8_t>();
    std::string names = "subjectAltName=DNS:host0.tarnwell.example";
    // host0 plus host1 to host35 give 36 names, which make up much of the certificate's size.
    for (int index = 1; index < 36; index++) names += ",DNS:host" + std::to_string(index) + ".tarnwell.example";
    // The command runs inside the fresh directory so key.pem and cert.der land there; -nodes
    // leaves the key unencrypted and the tool's errors are discarded.
    std::string command = "cd '" + pattern +
                          "' && openssl req -x509 -newkey rsa:3072 -nodes -keyout key.pem -days 30"
                          " -subj '/CN=Tarnwell Bench/O=Tarnwell/OU=Crypto' -addext '" +
                          names + "' -outform DER -out cert.der 2>/dev/null";
    std::vector<uint8_t> bytes;
    // std::system returns 0 only when the shell and openssl both succeeded; only then is cert.der
    // read.
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(pattern + "/cert.der", std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The directory and the key are removed whether or not the certificate was made.
    std::filesystem::remove_all(pattern);
    return bytes;
  }();
  return der;
}

void BM_ASN1DecodeCertificate(benchmark::State& state) {
  const std::vector<uint8_t>& der = Certificate();
  if (der.empty()) {
    state.SkipWithError("openssl could not make the certificate");
    return;
  }
  void* root = nullptr;
  ASN1_Create(&root);
  for (auto _ : state) {
    // The decoder is reset before each decode, so every iteration parses the whole certificate
    // from scratch.
    ASN1_Reset(root);
    benchmark::DoNotOptimize(ASN1_Decode(root, der.data(), static_cast<int32_t>(der.size())));
  }
  ASN1_Release(&root);
  state.counters["bytes"] = static_cast<double>(der.size());
  // Bytes processed are iterations times the DER length, so the rate is in certificate bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(der.size()));
}
BENCHMARK(BM_ASN1DecodeCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
