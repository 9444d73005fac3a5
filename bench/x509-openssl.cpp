// OpenSSL's certificate parse and verify for the certificate benchmark, and the certificates it uses.
#include "bench/x509-openssl.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace x509bench {

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "x509_bench: %s failed\n", what);
    exit(1);
  }
}

EVP_PKEY* MakeKey(const char* algorithm) {
  EVP_PKEY* key = std::string(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Require(key != nullptr, "key generation");
  return key;
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  Require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                     -1, -1, 0) == 1,
          "name entry");
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A version 3 certificate; the subject's padded with DNS names up to about 2 KB.
X509* MakeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const std::string& commonName, long serial,
                      int dnsNames) {
  X509* certificate = X509_new();
  Require(certificate != nullptr, "X509_new");
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(certificate);
  AddName(name, "C", "DE");
  AddName(name, "O", "Tarnwell Benchmarks");
  AddName(name, "OU", "Certificates");
  AddName(name, "CN", commonName);
  X509_set_issuer_name(certificate, issuer == nullptr ? name : X509_get_subject_name(issuer));
  X509_set_pubkey(certificate, key);
  AddExtension(certificate, issuer == nullptr ? certificate : issuer, NID_basic_constraints,
               issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
  if (dnsNames > 0) {
    std::string names;
    for (int index = 0; index < dnsNames; index++) {
      names += (index == 0 ? "" : ",") + std::string("DNS:host-") + std::to_string(index) + ".benchmark.example.com";
    }
    AddExtension(certificate, issuer, NID_subject_alt_name, names);
  }
  Require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

Bytes Encode(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  Require(length > 0, "i2d_X509");
  Bytes bytes(static_cast<size_t>(length));
  uint8_t* out = bytes.data();
  i2d_X509(certificate, &out);
  return bytes;
}

}  // namespace

CertificatePair OpenSslMakePair(const char* algorithm) {
  EVP_PKEY* issuerKey = MakeKey(algorithm);
  EVP_PKEY* subjectKey = MakeKey(algorithm);
  X509* issuer = MakeCertificate(issuerKey, issuerKey, nullptr, "Tarnwell Benchmark CA", 1, 0);
  // RSA keys and signatures are larger: fewer names bring both subjects to about 2 KB.
  const int dnsNames = std::string(algorithm) == "RSA" ? 34 : 50;
  X509* subject = MakeCertificate(subjectKey, issuerKey, issuer, "benchmark.example.com", 4660, dnsNames);
  CertificatePair pair = {Encode(issuer), Encode(subject)};
  X509_free(subject);
  X509_free(issuer);
  EVP_PKEY_free(subjectKey);
  EVP_PKEY_free(issuerKey);
  return pair;
}

OpenSslVerifier::OpenSslVerifier(const CertificatePair& pair) : subject_(pair.subject), issuerKey_(nullptr) {
  const uint8_t* cursor = pair.issuer.data();
  X509* issuer = d2i_X509(nullptr, &cursor, static_cast<long>(pair.issuer.size()));
  Require(issuer != nullptr, "d2i_X509 of the issuer");
  issuerKey_ = X509_get_pubkey(issuer);
  X509_free(issuer);
  Require(issuerKey_ != nullptr && ParseAndVerify(), "OpenSSL's verification");
}

OpenSslVerifier::~OpenSslVerifier() { EVP_PKEY_free(static_cast<EVP_PKEY*>(issuerKey_)); }

bool OpenSslVerifier::Parse() const {
  const uint8_t* cursor = subject_.data();
  X509* subject = d2i_X509(nullptr, &cursor, static_cast<long>(subject_.size()));
  bool parsed = subject != nullptr && X509_get0_pubkey(subject) != nullptr;
  X509_free(subject);
  return parsed;
}

bool OpenSslVerifier::ParseAndVerify() const {
  const uint8_t* cursor = subject_.data();
  X509* subject = d2i_X509(nullptr, &cursor, static_cast<long>(subject_.size()));
  bool verified = subject != nullptr && X509_verify(subject, static_cast<EVP_PKEY*>(issuerKey_)) == 1;
  X509_free(subject);
  return verified;
}

}  // namespace x509bench
