// Certificate parsing and issuer checks: a subject of about 2 KB read to its last field group, and
// read plus its issuer's signature verified, per call, through X509Struct beside OpenSSL's d2i_X509
// (+ X509_verify) on the same bytes in the same run; RSA-2048 and P-256 issuers, SHA-256 signatures.
// The certificates are made by OpenSSL at start-up (bench/x509-openssl.cpp, which alone includes
// OpenSSL's certificate headers).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench-fixture.h"
#include "bench/x509-openssl.h"
#include "core/core.h"
#include "crypto/x509.h"

namespace {

using x509bench::CertificatePair;

class Fixture {
 public:
  explicit Fixture(const char* algorithm) : pair_(x509bench::OpenSslMakePair(algorithm)), openssl_(pair_) {
    static bool started = Debug_Init(nullptr, "bench", 0);
    (void)started;
    X509_Create(&issuer_);
    X509_Create(&subject_);
    // The issuer's key is read once, as a chain keeps its certificates.
    X509_BuildFromBuffer(issuer_, pair_.issuer.data(), static_cast<int32_t>(pair_.issuer.size()));
    if (!X509_BuildInt(issuer_, X509_LEVEL_PUBLIC_KEY) || !ParseAndVerifyOurs()) {
      fprintf(stderr, "x509_bench: our verification of the %s pair failed\n", algorithm);
      exit(1);
    }
    fprintf(stderr, "x509_bench: %s subject certificate of %zu bytes\n", algorithm, pair_.subject.size());
  }
  ~Fixture() {
    X509_Release(&subject_);
    X509_Release(&issuer_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Every field group, as a trust decision on a new certificate reads them.
  bool ParseOurs() {
    X509_BuildFromBuffer(subject_, pair_.subject.data(), static_cast<int32_t>(pair_.subject.size()));
    bool parsed = true;
    for (int32_t level = X509_LEVEL_SERIAL; level <= X509_LEVEL_PUBLIC_KEY; level++) {
      parsed = X509_BuildInt(subject_, level) && parsed;
    }
    return parsed;
  }
  bool ParseAndVerifyOurs() { return ParseOurs() && X509_VerifyIssued(issuer_, subject_); }
  bool ParseOpenSsl() { return openssl_.Parse(); }
  bool ParseAndVerifyOpenSsl() { return openssl_.ParseAndVerify(); }

 private:
  CertificatePair pair_;
  x509bench::OpenSslVerifier openssl_;
  X509Struct* issuer_ = nullptr;
  X509Struct* subject_ = nullptr;
};

Fixture& Rsa2048() {
  static Fixture fixture("RSA");
  return fixture;
}
Fixture& P256() {
  static Fixture fixture("EC");
  return fixture;
}

template <Fixture& (*Get)(), bool (Fixture::*Operation)()>
void Run(benchmark::State& state) {
  benchfixture::RunOperation(state, Get(), Operation);
}

}  // namespace

BENCHMARK(Run<Rsa2048, &Fixture::ParseOurs>)->Name("RSA2048_Parse/Ours");
BENCHMARK(Run<Rsa2048, &Fixture::ParseOpenSsl>)->Name("RSA2048_Parse/OpenSSL");
BENCHMARK(Run<Rsa2048, &Fixture::ParseAndVerifyOurs>)->Name("RSA2048_ParseVerify/Ours");
BENCHMARK(Run<Rsa2048, &Fixture::ParseAndVerifyOpenSsl>)->Name("RSA2048_ParseVerify/OpenSSL");
BENCHMARK(Run<P256, &Fixture::ParseOurs>)->Name("P256_Parse/Ours");
BENCHMARK(Run<P256, &Fixture::ParseOpenSsl>)->Name("P256_Parse/OpenSSL");
BENCHMARK(Run<P256, &Fixture::ParseAndVerifyOurs>)->Name("P256_ParseVerify/Ours");
BENCHMARK(Run<P256, &Fixture::ParseAndVerifyOpenSsl>)->Name("P256_ParseVerify/OpenSSL");

BENCHMARK_MAIN();
