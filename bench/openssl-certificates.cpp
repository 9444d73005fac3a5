/*
 * Builds keys and certificates for the benchmarks with OpenSSL and converts certificates to and
 * from DER. Every set-up step but Decode ends the process through Require on failure, so callers
 * never see a null key or certificate. A typical path is MakeKey, then NewCertificate, then
 * AddExtension, then the caller signs, then Encode.
 */
#include "bench/openssl-certificates.h"

#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace benchopenssl {

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "benchmark set-up: %s failed\n", what);
    exit(1);
  }
}

EVP_PKEY* MakeKey(bool rsa) {
  // EVP_PKEY_Q_keygen reads the RSA bit count as a size_t variadic argument, hence the cast.
  EVP_PKEY* key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Require(key != nullptr, "key generation");
  return key;
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // Length -1 takes the value up to its NUL; loc -1 appends, and set 0 starts a new name entry.
  Require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                     -1, -1, 0) == 1,
          "name entry");
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The context names both issuer and subject, so extensions that draw on the issuer can be built.
  // X509_add_ext adds a copy, so the extension is freed here.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

X509* NewCertificate(EVP_PKEY* key, X509* issuer, long serial,
                     const std::vector<std::pair<const char*, std::string>>& fields) {
  X509* certificate = X509_new();
  Require(certificate != nullptr, "X509_new");
  // Version numbers count from zero, so 2 is X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : fields) AddName(name, field, value);
  // A null issuer makes the certificate self-issued: the issuer name is its own subject.
  X509_set_issuer_name(certificate, issuer == nullptr ? name : X509_get_subject_name(issuer));
  X509_set_pubkey(certificate, key);
  return certificate;
}

std::vector<uint8_t> Encode(X509* certificate) {
  // First pass with a null output gets the length. The second pass advances its output pointer,
  // which is why a local copy is passed.
  int length = i2d_X509(certificate, nullptr);
  Require(length > 0, "i2d_X509");
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  uint8_t* out = bytes.data();
  i2d_X509(certificate, &out);
  return bytes;
}

X509* Decode(const std::vector<uint8_t>& bytes) {
  const uint8_t* cursor = bytes.data();
  // Returns null on malformed bytes.
  return d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
}

}  // namespace benchopenssl
