// OpenSSL's chain verification for the certificate-chain benchmark, and the certificates it uses.
#include "bench/certchain-openssl.h"

#include "bench/openssl-certificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace certchainbench {

namespace {

using benchopenssl::AddExtension;
using benchopenssl::Decode;
using benchopenssl::Encode;
using benchopenssl::MakeKey;
using benchopenssl::Require;

// With no issuer the certificate is its own signer for the extensions; the signature always uses
// issuerKey, which the caller passes as the root's own key for the root.
X509* MakeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* commonName, long serial,
                      bool authority) {
  X509* certificate =
      benchopenssl::NewCertificate(key, issuer, serial, {{"O", "Tarnwell Benchmarks"}, {"CN", commonName}});
  X509* signer = issuer == nullptr ? certificate : issuer;
  // authority chooses between a CA and an end-entity profile; both extensions are marked critical.
  AddExtension(certificate, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(certificate, signer, NID_key_usage,
               authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  Require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

bool VerifyWith(X509_STORE* store, X509* intermediate, X509* leaf) {
  // sk_X509_free frees only the stack, not its certificates, so the intermediate stays owned by
  // the caller.
  auto freeStack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
  sk_X509_push(untrusted.get(), intermediate);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                           X509_STORE_CTX_free);
  // A failed allocation or initialisation reports the chain as unverified.
  if (context == nullptr || X509_STORE_CTX_init(context.get(), store, leaf, untrusted.get()) != 1) return false;
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace

Chain OpenSslMakeChain() {
  // The root is signed by its own key, the intermediate by the root's key and the leaf by the
  // intermediate's key, with serials 1, 2 and 3.
  EVP_PKEY* rootKey = MakeKey(true);
  EVP_PKEY* intermediateKey = MakeKey(false);
  EVP_PKEY* leafKey = MakeKey(false);
  X509* root = MakeCertificate(rootKey, rootKey, nullptr, "Tarnwell Benchmark Root", 1, true);
  X509* intermediate = MakeCertificate(intermediateKey, rootKey, root, "Tarnwell Benchmark Intermediate", 2, true);
  X509* leaf = MakeCertificate(leafKey, intermediateKey, intermediate, "benchmark.example.com", 3, false);
  // Encoded to DER before the objects and keys are freed, so the returned chain owns only plain
  // bytes.
  Chain chain = {Encode(root), Encode(intermediate), Encode(leaf)};
  X509_free(leaf);
  X509_free(intermediate);
  X509_free(root);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(intermediateKey);
  EVP_PKEY_free(rootKey);
  return chain;
}

OpenSslChainVerifier::OpenSslChainVerifier(const Chain& chain)
    : chain_(chain), store_(X509_STORE_new()), intermediate_(Decode(chain.intermediate)), leaf_(Decode(chain.leaf)) {
  X509* root = Decode(chain.root);
  // X509_STORE_add_cert takes its own reference to the root, which is why the local copy is freed
  // right after.
  Require(store_ != nullptr && root != nullptr && X509_STORE_add_cert(static_cast<X509_STORE*>(store_), root) == 1,
          "the trust store");
  X509_free(root);
  // Both forms are run once at construction, so a chain OpenSSL rejects stops the process before
  // any timing.
  Require(intermediate_ != nullptr && leaf_ != nullptr && Verify() && ParseAndVerify(), "OpenSSL's verification");
}

OpenSslChainVerifier::~OpenSslChainVerifier() {
  X509_free(static_cast<X509*>(leaf_));
  X509_free(static_cast<X509*>(intermediate_));
  X509_STORE_free(static_cast<X509_STORE*>(store_));
}

bool OpenSslChainVerifier::Verify() const {
  return VerifyWith(static_cast<X509_STORE*>(store_), static_cast<X509*>(intermediate_), static_cast<X509*>(leaf_));
}

bool OpenSslChainVerifier::ParseAndVerify() const {
  // Both certificates are decoded on every call and freed when the unique_ptrs leave scope.
  std::unique_ptr<X509, decltype(&X509_free)> intermediate(Decode(chain_.intermediate), X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(Decode(chain_.leaf), X509_free);
  return intermediate != nullptr && leaf != nullptr &&
         VerifyWith(static_cast<X509_STORE*>(store_), intermediate.get(), leaf.get());
}

}  // namespace certchainbench
