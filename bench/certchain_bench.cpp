// Certificate-chain verification: a leaf through its intermediate to a root that a table-held store
// trusts, per call, through core::X509Chain beside OpenSSL's X509_verify_cert on the same
// certificates in the same run; RSA-2048 root, P-256 intermediate and leaf, SHA-256 signatures.
// Two forms each: certificates parsed once (a chain kept across checks), and parsed from DER on
// every call (a chain that just arrived with a signature or a connection). The certificates are
// made by OpenSSL at start-up (bench/certchain-openssl.cpp, which alone includes OpenSSL's headers).
// Our decision tests every untrusted certificate for a self-signature before it looks for an issuer,
// so it verifies four signatures (leaf and intermediate twice each) where OpenSSL verifies two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench-fixture.h"
#include "bench/certchain-openssl.h"
#include "core/core.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

namespace {

using certchainbench::Bytes;

X509Struct* Build(const Bytes& der) {
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  X509_BuildFromBuffer(certificate, der.data(), static_cast<int32_t>(der.size()));
  return certificate;
}

void DeleteCertificate(X509Struct* certificate) { X509_Delete(&certificate); }

// Trusts one certificate by its DER bytes; lives as long as the fixture, so its reference slots
// count nothing.
class AnchorStore {
 public:
  explicit AnchorStore(const Bytes& anchor) : anchor_(anchor) {
    CertStoreInterface_Create(&interface_);
    CertStoreInterface_SetAddRefCallback(interface_, this, [](CertStoreInterfaceStruct*, void*) { return true; });
    CertStoreInterface_SetReleaseCallback(interface_, this, [](CertStoreInterfaceStruct** handle, void*) {
      *handle = nullptr;
      return true;
    });
    CertStoreInterface_SetX509IsTrustedCallback(interface_, this, IsTrusted);
    CertStoreInterface_SetX509IsTrustedJWSCallback(
        interface_, this, [](CertStoreInterfaceStruct*, void*, void*, CryptAsymmetric* key, bool* distrust) {
          *key = nullptr;
          *distrust = false;
          return false;
        });
  }
  ~AnchorStore() { CertStoreInterface_Delete(&interface_); }
  AnchorStore(const AnchorStore&) = delete;
  AnchorStore& operator=(const AnchorStore&) = delete;
  CertStoreInterfaceStruct* interface() const { return interface_; }

 private:
  static bool IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
    const Bytes& anchor = static_cast<AnchorStore*>(user)->anchor_;
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    *distrust = false;
    return X509_GetASN1(certificate, &bytes, &length) && static_cast<size_t>(length) == anchor.size() &&
           memcmp(bytes, anchor.data(), anchor.size()) == 0;
  }

  const Bytes& anchor_;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

class Fixture {
 public:
  Fixture() : certificates_(certchainbench::OpenSslMakeChain()), openssl_(certificates_), anchor_(certificates_.root) {
    static bool started = Debug_Init(nullptr, "bench", 0);
    (void)started;
    CertStoreTable_Create(&table_);
    CertStoreTable_Add(table_, "app", false, anchor_.interface());
    CertStoreTable_GetInterfaceHandle(table_, "app", &store_);
    chain_.Add(Build(certificates_.intermediate), DeleteCertificate);
    chain_.Add(Build(certificates_.root), DeleteCertificate);
    leaf_ = Build(certificates_.leaf);
    if (store_ == nullptr || !VerifyOurs() || !ParseAndVerifyOurs()) {
      fprintf(stderr, "certchain_bench: our verification of the chain failed\n");
      exit(1);
    }
  }
  ~Fixture() {
    X509_Delete(&leaf_);
    CertStoreTable_ReleaseInterfaceHandle(&store_);
    CertStoreTable_Release(&table_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool VerifyOurs() { return chain_.VerifyX509(leaf_, store_); }
  bool ParseAndVerifyOurs() {
    core::X509Chain chain;
    chain.Add(Build(certificates_.intermediate), DeleteCertificate);
    chain.Add(Build(certificates_.root), DeleteCertificate);
    X509Struct* leaf = Build(certificates_.leaf);
    bool verified = chain.VerifyX509(leaf, store_);
    X509_Delete(&leaf);
    return verified;
  }
  bool VerifyOpenSsl() { return openssl_.Verify(); }
  bool ParseAndVerifyOpenSsl() { return openssl_.ParseAndVerify(); }

 private:
  certchainbench::Chain certificates_;
  certchainbench::OpenSslChainVerifier openssl_;
  AnchorStore anchor_;
  void* table_ = nullptr;
  CertStoreInterfaceStruct* store_ = nullptr;
  core::X509Chain chain_;
  X509Struct* leaf_ = nullptr;
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

template <bool (Fixture::*Operation)()>
void Run(benchmark::State& state) {
  benchfixture::RunOperation(state, Get(), Operation);
}

}  // namespace

BENCHMARK(Run<&Fixture::VerifyOurs>)->Name("ChainVerify/Ours");
BENCHMARK(Run<&Fixture::VerifyOpenSsl>)->Name("ChainVerify/OpenSSL");
BENCHMARK(Run<&Fixture::ParseAndVerifyOurs>)->Name("ChainParseVerify/Ours");
BENCHMARK(Run<&Fixture::ParseAndVerifyOpenSsl>)->Name("ChainParseVerify/OpenSSL");

BENCHMARK_MAIN();
