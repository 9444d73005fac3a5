// A document signer for the task tests: an ES256 key made by OpenSSL at test time, compact JWS
// texts signed by OpenSSL (so the signatures do not come from the code under test), and the JSON
// Web Key Set store that trusts the key, registered by name in the application's table.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "tests/engine/engine-test-support.h"

namespace enginetest {

inline std::string Base64Url(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A JWS text with one character of its signature changed (not the last, whose low bits may be
// padding): the header and payload still read, the signature no longer holds.
inline std::string Tampered(std::string token) {
  size_t at = token.rfind('.') + 2;
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

class TestSigner {
 public:
  // The key set names the key by kid; store() trusts exactly this key.
  explicit TestSigner(std::string kid) : kid_(std::move(kid)) {
    key_ = EVP_EC_gen("P-256");
    EXPECT_NE(key_, nullptr);
    std::string keySet = R"({"keys":[{"kty":"EC","crv":"P-256","use":"sig","alg":"ES256","kid":")" + kid_ +
                         R"(","x":")" + Base64Url(Coordinate(OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
                         Base64Url(Coordinate(OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("}]})";
    keySet_ = keySet;
    Json set(keySet.c_str());
    CertStoreJWKS_Create(&store_);
    EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(store_, set.get()));
  }
  ~TestSigner() {
    Unregister();
    CertStoreJWKS_Release(&store_);
    EVP_PKEY_free(key_);
  }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The payload JSON text as a compact ES256 JWS whose header names this key.
  std::string Sign(const std::string& payload) const {
    std::string input = Base64Url(R"({"alg":"ES256","kid":")" + kid_ + R"("})") + "." + Base64Url(payload);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = 0;
    std::string der;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) ==
            1) {
      der.resize(size);
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
      der.resize(size);
    }
    EVP_MD_CTX_free(context);
    // JWS carries R || S, each 32 bytes, where OpenSSL writes a DER sequence.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    EXPECT_NE(signature, nullptr);
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(signature), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(signature), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(signature);
    return input + "." + Base64Url(raw);
  }

  // Adds the store to the application's certificate store table under the name (removable).
  void Register(const std::string& name) {
    Unregister();
    CertStoreInterfaceStruct* store = CertStoreJWKS_GetInterfaceHandle(store_);
    EXPECT_TRUE(CertStoreTable_Add(Authenticate_GetCertStoreTableHandle(), name.c_str(), true, store));
    CertStoreInterface_Release(&store);
    registered_ = name;
  }
  void Unregister() {
    if (!registered_.empty()) CertStoreTable_Remove(Authenticate_GetCertStoreTableHandle(), registered_.c_str());
    registered_.clear();
  }
  // The JSON Web Key Set text that names this key (what a key set document would carry).
  const std::string& keySet() const { return keySet_; }
  // A new reference to the store's interface.
  CertStoreInterfaceStruct* Interface() const { return CertStoreJWKS_GetInterfaceHandle(store_); }

 private:
  std::string Coordinate(const char* name) const {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &number), 1);
    std::string bytes(32, '\0');
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), 32);
    BN_free(number);
    return bytes;
  }

  std::string kid_;
  std::string keySet_;
  EVP_PKEY* key_ = nullptr;
  void* store_ = nullptr;
  std::string registered_;
};

}  // namespace enginetest
