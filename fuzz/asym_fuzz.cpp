// libFuzzer target for the public-key loaders and verifiers: any input, taken as an RSA or ECDSA
// key in each DER form, a SubjectPublicKeyInfo, an encoded point or a signature, is refused or
// accepted without reading outside it or ending the process.
#include <cstddef>
#include <cstdint>

#include "crypto/asn1.h"
#include "crypto/asymmetric.h"
#include "crypto/ec.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"

namespace {

// The P-256 generator as a public key: a valid point for signatures to be checked against.
const uint8_t kP256Generator[] = {
    0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F,
    0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE,
    0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

const uint8_t kDigest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const auto length = static_cast<int32_t>(size);

  void* rsa = nullptr;
  RSA_Create(&rsa);
  if (RSA_SetPublicKey(rsa, data, length)) {
    RSA_Verify(rsa, kDigest, sizeof(kDigest), data, length, RSA_SIGNATURE_VERSION_PCS21);
  }
  RSA_SetPrivateKey(rsa, data, length);
  RSA_Delete(&rsa);

  void* ecdsa = nullptr;
  ECDSA_Create(&ecdsa);
  if (ECDSA_SetPublicKeyFromASN1(ecdsa, data, length)) {
    ECDSA_Verify(ecdsa, kDigest, sizeof(kDigest), data, length, 0);
  }
  ECDSA_SetPrivateKeyFromASN1(ecdsa, data, length);
  ECDSA_InitParams(ecdsa, "1.2.840.10045.3.1.7");
  ECDSA_SetPublicKey(ecdsa, kP256Generator, sizeof(kP256Generator));
  ECDSA_Verify(ecdsa, kDigest, sizeof(kDigest), data, length, 0);
  // Encoded points on a curve with p = 3 (mod 4) and on one that needs a general square root.
  for (const char* curve : {"1.2.840.10045.3.1.7", "1.3.132.0.33"}) {
    ECDSA_InitParams(ecdsa, curve);
    ECDSA_SetPublicKey(ecdsa, data, length);
  }
  ECDSA_Delete(&ecdsa);

  void* root = nullptr;
  ASN1_Create(&root);
  if (size > 0 && ASN1_Decode(root, data, length)) {
    CryptAsymmetric handle = nullptr;
    CryptAsymmetric_Create(&handle);
    if (CryptAsymmetric_SetPublicKeyFromASN1(handle, ASN1_GetElement(root, 0))) {
      CryptAsymmetric_Verify(handle, kDigest, sizeof(kDigest), data, length, RSA_SIGNATURE_VERSION_PCS21);
    }
    CryptAsymmetric_Release(&handle);
  }
  ASN1_Release(&root);
  return 0;
}
