// The OpenSSL side of the certificate benchmark, behind plain types: OpenSSL's headers name X509 and
// many X509_* functions, so they stay out of every file that includes crypto/x509.h.
#pragma once

#include <cstdint>
#include <vector>

namespace x509bench {

typedef std::vector<uint8_t> Bytes;

// An issuer and a subject certificate of about 2 KB (many DNS names) that it signed, both DER.
struct CertificatePair {
  Bytes issuer;
  Bytes subject;
};

// "RSA" makes RSA-2048 keys, "EC" P-256 keys; signatures use SHA-256. Ends the process on failure.
CertificatePair OpenSslMakePair(const char* algorithm);

// d2i_X509 of the subject and X509_verify with the issuer's key (decoded once, at preparation).
class OpenSslVerifier {
 public:
  explicit OpenSslVerifier(const CertificatePair& pair);
  ~OpenSslVerifier();
  OpenSslVerifier(const OpenSslVerifier&) = delete;
  OpenSslVerifier& operator=(const OpenSslVerifier&) = delete;
  // Parses the subject (public key included) and frees it.
  bool Parse() const;
  // Parses the subject and verifies its signature with the issuer's key.
  bool ParseAndVerify() const;

 private:
  const Bytes& subject_;
  void* issuerKey_;  // EVP_PKEY
};

}  // namespace x509bench
