// Certificates made with OpenSSL for the certificate benchmarks, on OpenSSL's side of the split:
// only files that never include crypto/x509.h include this header.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchopenssl {

// Ends the benchmark with a message when a step of the set-up failed.
void Require(bool condition, const char* what);
// An RSA-2048 or a P-256 key.
EVP_PKEY* MakeKey(bool rsa);
void AddName(X509_NAME* name, const char* field, const std::string& value);
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value);
// A version 3 certificate valid from now for a year, with the key and an "O" of the benchmarks
// plus the named fields; its issuer name is the issuer's subject (its own when issuer is null).
// Extensions and the signature are the caller's.
X509* NewCertificate(EVP_PKEY* key, X509* issuer, long serial, const std::vector<std::pair<const char*, std::string>>& fields);
std::vector<uint8_t> Encode(X509* certificate);
X509* Decode(const std::vector<uint8_t>& bytes);

}  // namespace benchopenssl
