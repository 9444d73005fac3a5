// OpenSSL's certificate parse and verify for the certificate benchmark, and the certificates it uses.
#include "bench/x509-openssl.h"

#include "bench/openssl-certificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace x509bench {

namespace {

using benchopenssl::AddExtension;
using benchopenssl::Encode;
using benchopenssl::Require;

// Any name other than "RSA" asks for the non-RSA key.
EVP_PKEY* MakeKey(const char* algorithm) { return benchopenssl::MakeKey(std::string(algorithm) == "RSA"); }

// A version 3 certificate; the subject's padded with DNS names up to about 2 KB.
X509* MakeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const std::string& commonName, long serial,
                      int dnsNames) {
  X509* certificate = benchopenssl::NewCertificate(
      key, issuer, serial, {{"C", "DE"}, {"O", "Tarnwell Benchmarks"}, {"OU", "Certificates"}, {"CN", commonName}});
  // The self-signed issuer (issuer null) is its own issuer for the extension and gets a critical
  // CA:TRUE. The subject gets CA:FALSE.
  AddExtension(certificate, issuer == nullptr ? certificate : issuer, NID_basic_constraints,
               issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
  if (dnsNames > 0) {
    std::string names;
    // Builds "DNS:host-0.benchmark.example.com,DNS:host-1…", one comma-separated entry per name.
    for (int index = 0; index < dnsNames; index++) {
      names += (index == 0 ? "" : ",") + std::string("DNS:host-") + std::to_string(index) + ".benchmark.example.com";
    }
    AddExtension(certificate, issuer, NID_subject_alt_name, names);
  }
  // The issuer's key signs both certificates, so the CA signs itself.
  Require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

}  // namespace

CertificatePair OpenSslMakePair(const char* algorithm) {
  EVP_PKEY* issuerKey = MakeKey(algorithm);
  EVP_PKEY* subjectKey = MakeKey(algorithm);
  X509* issuer = MakeCertificate(issuerKey, issuerKey, nullptr, "Tarnwell Benchmark CA", 1, 0);
  // RSA keys and signatures are larger: fewer names bring both subjects to about 2 KB.
  const int dnsNames = std::string(algorithm) == "RSA" ? 34 : 50;
  X509* subject = MakeCertificate(subjectKey, issuerKey, issuer, "benchmark.example.com", 4660, dnsNames);
  // Only the DER bytes leave this function, and all OpenSSL objects are freed here.
  CertificatePair pair = {Encode(issuer), Encode(subject)};
  X509_free(subject);
  X509_free(issuer);
  EVP_PKEY_free(subjectKey);
  EVP_PKEY_free(issuerKey);
  return pair;
}

// subject_ is a reference to pair.subject, so the pair must outlive the verifier. The issuer is
// decoded once and only its public key is kept. A single ParseAndVerify then checks the pair
// through Require.
OpenSslVerifier::OpenSslVerifier(const CertificatePair& pair) : subject_(pair.subject), issuerKey_(nullptr) {
  const uint8_t* cursor = pair.issuer.data();
  // d2i_X509 advances the cursor, so a copy of the data pointer is passed.
  X509* issuer = d2i_X509(nullptr, &cursor, static_cast<long>(pair.issuer.size()));
  Require(issuer != nullptr, "d2i_X509 of the issuer");
  issuerKey_ = X509_get_pubkey(issuer);
  X509_free(issuer);
  Require(issuerKey_ != nullptr && ParseAndVerify(), "OpenSSL's verification");
}

// X509_get_pubkey returned a new reference, which this releases.
OpenSslVerifier::~OpenSslVerifier() { EVP_PKEY_free(static_cast<EVP_PKEY*>(issuerKey_)); }

bool OpenSslVerifier::Parse() const {
  const uint8_t* cursor = subject_.data();
  X509* subject = d2i_X509(nullptr, &cursor, static_cast<long>(subject_.size()));
  // X509_get0_pubkey decodes the key without taking a reference. X509_free does nothing on null.
  bool parsed = subject != nullptr && X509_get0_pubkey(subject) != nullptr;
  X509_free(subject);
  return parsed;
}

bool OpenSslVerifier::ParseAndVerify() const {
  const uint8_t* cursor = subject_.data();
  X509* subject = d2i_X509(nullptr, &cursor, static_cast<long>(subject_.size()));
  // Only a result of 1 is a valid signature; 0 and negative values both count as failure.
  bool verified = subject != nullptr && X509_verify(subject, static_cast<EVP_PKEY*>(issuerKey_)) == 1;
  X509_free(subject);
  return verified;
}

}  // namespace x509bench
