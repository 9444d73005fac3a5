// The OpenSSL side of the certificate-chain benchmark, behind plain types: OpenSSL's headers name
// X509 and many X509_* functions, so they stay out of every file that includes crypto/x509.h.
#pragma once

#include <cstdint>
#include <vector>

namespace certchainbench {

typedef std::vector<uint8_t> Bytes;

// A self-signed RSA-2048 root (CA), a P-256 intermediate (CA) it signed, and a P-256 leaf the
// intermediate signed; SHA-256 signatures, DER. Ends the process on failure.
struct Chain {
  Bytes root;
  Bytes intermediate;
  Bytes leaf;
};
Chain OpenSslMakeChain();

// X509_verify_cert of the leaf with the root as the only trust anchor and the intermediate as an
// untrusted certificate, dates not checked (as the chain module never checks them).
class OpenSslChainVerifier {
 public:
  explicit OpenSslChainVerifier(const Chain& chain);
  ~OpenSslChainVerifier();
  OpenSslChainVerifier(const OpenSslChainVerifier&) = delete;
  OpenSslChainVerifier& operator=(const OpenSslChainVerifier&) = delete;
  // The certificates parsed once, at preparation.
  bool Verify() const;
  // The intermediate and the leaf parsed from their DER bytes on every call.
  bool ParseAndVerify() const;

 private:
  const Chain& chain_;
  void* store_;         // X509_STORE holding the root
  void* intermediate_;  // X509
  void* leaf_;          // X509
};

}  // namespace certchainbench
