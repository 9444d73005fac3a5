// libFuzzer target for the compact JWS/JWE parser: any input is parsed, and a parsed record is
// checked for its invariants (every decoded segment ends with a zero byte, the payload length is
// the decoded length), its header helpers are run, and it goes through the decoder against a key
// store holding an HMAC secret and one holding a public key, and through JWE decryption.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstore.h"
#include "crypto/jwe.h"
#include "crypto/jws.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"
#include "fuzz/fuzz-support.h"

namespace {

// The RFC 7515 A.1 secret and the A.3 P-256 public key, as standard Base64.
constexpr const char* kSecret =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ+EstJQLr/T+1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow==";
constexpr const char* kPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkL"
    "JK2KRiMohYjlrQ==";
constexpr uint8_t kKeyEncryptionKey[16] = {0x19, 0xac, 0x20, 0x82, 0xe1, 0x72, 0x1a, 0xb5,
                                           0x8a, 0x6a, 0xfe, 0xc0, 0x5f, 0x85, 0x4a, 0x52};

CertStoreInterfaceStruct* MakeKeyStore(const char* base64Key) {
  void* store = nullptr;
  CertStoreKey_Create(&store);
  CertStoreKey_Decode(store, base64Key);
  CertStoreInterfaceStruct* interface = CertStoreKey_GetInterfaceHandle(store);
  CertStoreKey_Release(&store);
  return interface;
}

void CheckSegment(const std::string& segment, const char* what) {
  FuzzCheck(segment.c_str()[segment.size()] == 0, what, "segment not terminated");
}

void Decode(CertStoreInterfaceStruct* store, const FuzzBytes& bytes) {
  void* json = nullptr;
  void* dictionary = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&dictionary);
  JSON_SetDictionaryHandle(json, dictionary);
  void* claims = nullptr;
  JWSClaims_Create(&claims);
  JWSClaims_Add(claims, nullptr, JWSClaim_Exp);
  JWSClaims_Add(claims, &claims, JWSClaim_Nbf);
  JWS_Decode(json, claims, store, bytes.data(), bytes.length(), true);
  JWS_Decode(json, nullptr, store, bytes.data(), bytes.length(), false);
  JWSClaims_Release(&claims);
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static CertStoreInterfaceStruct* secretStore = MakeKeyStore(kSecret);
  static CertStoreInterfaceStruct* publicKeyStore = MakeKeyStore(kPublicKey);
  FuzzBytes bytes(data, size);

  JWSParsed parsed;
  if (JWS_DeserializeAlloc(bytes.data(), bytes.length(), &parsed)) {
    FuzzCheck(parsed.header != nullptr, "parsed without a header");
    CheckSegment(parsed.second, "second");
    CheckSegment(parsed.third, "third");
    bool isJWE = JWS_IsJWE(parsed.header);
    // A JWE has no payload until it is decrypted.
    FuzzCheck(parsed.payloadLength == (isJWE ? 0 : static_cast<int32_t>(parsed.second.size())), "payload length");
    FuzzCheck(parsed.signatureTextLength >= 0 && parsed.signatureTextLength < bytes.length(), "signature text");
    int32_t id = 0;
    JWS_HeaderGetAlgorithm(parsed.header, &id);
    FuzzOutput thumbprint(100);
    if (JWS_HeaderBase64ThumbprintFromX5C(parsed.header, &SHA256_INTERFACE, thumbprint.data(), thumbprint.size())) {
      thumbprint.Text("x5c thumbprint");
    }
    std::vector<X509Struct*> certificates;
    JWS_HeaderX509ListFromX5C(parsed.header, &certificates);
    for (X509Struct* certificate : certificates) JWS_HeaderMatchesThumbprint(parsed.header, certificate);
    JWS_X509ListRelease(&certificates);
    core::X509Chain chain;
    JWS_HeaderX509ChainHandleFromX5C(parsed.header, &chain);
    for (size_t index = 0; index < chain.Count(); index++) JWS_HeaderMatchesThumbprint(parsed.header, chain.At(index));
    if (isJWE) {
      CheckSegment(parsed.ciphertext, "ciphertext");
      CheckSegment(parsed.tag, "tag");
      if (JWS_JWEDecrypt(&parsed, kKeyEncryptionKey, sizeof(kKeyEncryptionKey))) {
        CheckSegment(parsed.second, "plaintext");
        FuzzCheck(parsed.payloadLength == static_cast<int32_t>(parsed.second.size()), "plaintext length");
        FuzzCheck(!JWS_IsJWE(parsed.header), "still a JWE after decryption");
      }
    }
    JWS_DeserializeFree(&parsed);
    FuzzCheck(parsed.header == nullptr, "header left after free");
  }
  Decode(secretStore, bytes);
  Decode(publicKeyStore, bytes);
  return 0;
}
