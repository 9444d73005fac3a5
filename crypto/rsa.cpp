// RSA keys over a Montgomery context of the modulus: PKCS #1 v1.5 signatures and encryption, raw
// and OAEP decryption, MGF1. Private-exponent powers run in constant time; public-exponent powers
// (verification, encryption) take OpenSSL's ordinary Montgomery ladder, since nothing there is secret.
//
// Verification follows RFC 8017 section 8.2.2: it builds the block a signer would have made for the
// digest and compares the two, so no parser ever sees attacker-chosen padding or DigestInfo bytes.
#include "crypto/rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/authenticate.h"
#include "core/core.h"
#include "crypto/asn1.h"
#include "crypto/asymmetric-internal.h"
#include "crypto/asymmetric.h"

namespace {

constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
// A PKCS #8 key wraps a PKCS #1 key and a SubjectPublicKeyInfo an RSAPublicKey: one level. A few
// more are tolerated; unbounded nesting would let a crafted key exhaust the stack.
constexpr int32_t kMaximumKeyNesting = 4;

struct RSAKey {
  ClassTag Tag;
  BigIntMontgomery* Modulus;  // owned; null until a key is loaded
  BigInt PublicExponent;
  BigInt PrivateExponent;  // meaningful while HasPrivateKey is set
  BigInt Input;            // the number being exponentiated
  BigInt Output;           // the result of the exponentiation
  bool HasPrivateKey;
};

struct RSAESOAEP {
  ClassTag Tag;
  void* Key;  // owned RSA key
  const HashInterfaceStruct* Hash;
};

RSAKey* RSA_Self(void* key, const char* file, int32_t line) {
  return static_cast<RSAKey*>(Class_CheckBareTag(key, kRSATag, file, line));
}
#define RSA_Check(key) RSA_Self((key), __FILE__, __LINE__)

RSAESOAEP* RSAESOAEP_Self(void* object, const char* file, int32_t line) {
  return static_cast<RSAESOAEP*>(Class_CheckBareTag(object, kRSAESOAEPTag, file, line));
}
#define RSAESOAEP_Check(object) RSAESOAEP_Self((object), __FILE__, __LINE__)

// A block of the fixed work area, wiped when it goes out of scope (it holds padded plaintext).
class WipedBlock {
 public:
  WipedBlock() { bytes_.fill(0); }
  ~WipedBlock() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  uint8_t* data() { return bytes_.data(); }
  uint8_t& operator[](size_t index) { return bytes_[index]; }

 private:
  std::array<uint8_t, kRSAMaximumModulusSize> bytes_;
};

// The key's scratch numbers hold blocks and plaintexts: cleared when an operation ends.
class ScratchWiper {
 public:
  explicit ScratchWiper(RSAKey* key) : key_(key) {}
  ~ScratchWiper() {
    BN_clear(key_->Input.Magnitude);
    BN_clear(key_->Output.Magnitude);
  }
  ScratchWiper(const ScratchWiper&) = delete;
  ScratchWiper& operator=(const ScratchWiper&) = delete;

 private:
  RSAKey* key_;
};

BN_CTX* ScratchContext() {
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  if (context == nullptr) Debug_Abort("RSA arithmetic failed (out of memory)");
  return context.get();
}

int32_t ModulusBytes(const RSAKey* self) { return BigInt_MontgomeryGetModuloByteCount(self->Modulus); }

void RequireKey(const RSAKey* self) {
  Debug_AssertText(self->Modulus != nullptr, "Modulus != NULL", "RSA key is not loaded");
}

// A modulus the work area and the Montgomery context can take: odd, above 1, at most 1,024 bytes.
bool SetModulus(RSAKey* self, const BigInt* modulus) {
  if (BigInt_ByteCount(modulus) > kRSAMaximumModulusSize) return false;
  BigIntMontgomery* context = nullptr;
  if (!BigInt_MontgomeryCreate(&context, modulus)) return false;
  if (self->Modulus != nullptr) BigInt_MontgomeryDestroy(&self->Modulus);
  self->Modulus = context;
  return true;
}

// Input^exponent mod n into Output, written as exactly k bytes.
void PrivatePower(RSAKey* self, uint8_t* block) {
  BigInt_MontgomeryPower(&self->Output, &self->Input, &self->PrivateExponent, self->Modulus);
  BigInt_ExportBinaryFixedSize(&self->Output, block, ModulusBytes(self));
}

void PublicPower(RSAKey* self, uint8_t* block) {
  const BigIntMontgomery* modulus = self->Modulus;
  if (BN_mod_exp_mont(self->Output.Magnitude, self->Input.Magnitude, self->PublicExponent.Magnitude,
                      modulus->Modulus.Magnitude, ScratchContext(), modulus->Context) != 1) {
    Debug_Abort("RSA arithmetic failed (out of memory)");
  }
  self->Output.Negative = false;
  BigInt_ExportBinaryFixedSize(&self->Output, block, ModulusBytes(self));
}

bool LoadPrivateKey(RSAKey* self, const void* der, int32_t length, int32_t nesting) {
  if (der == nullptr || length <= 0 || nesting > kMaximumKeyNesting) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(der, length)) return false;
  void* structure = tree.First();
  void* found = nullptr;
  if (ASN1_Find(ASN1_GetElement(structure, 1), kRsaEncryptionOid, 1, &found)) {
    // PKCS #8 PrivateKeyInfo: the RSAPrivateKey is the contents of its OCTET STRING.
    void* octets = ASN1_GetElement(structure, 2);
    if (ASN1_GetType(octets) != ASN1_TYPE_OCTET_STRING) return false;
    return LoadPrivateKey(self, ASN1_GetValuePtr(octets), ASN1_GetValueSize(octets), nesting + 1);
  }
  // PKCS #1 RSAPrivateKey: version, n, e, d, then CRT values that are not needed. The key changes
  // only when all three numbers are good.
  StackedNumber modulus, publicExponent, privateExponent;
  if (!ASN1_ParseBigInt(ASN1_GetElement(structure, 1), modulus) ||
      !ASN1_ParseBigInt(ASN1_GetElement(structure, 2), publicExponent) ||
      !ASN1_ParseBigInt(ASN1_GetElement(structure, 3), privateExponent) || !SetModulus(self, modulus)) {
    return false;
  }
  BigInt_Copy(&self->PublicExponent, publicExponent);
  BigInt_Copy(&self->PrivateExponent, privateExponent);
  self->HasPrivateKey = true;
  return true;
}

bool LoadPublicKey(RSAKey* self, const void* der, int32_t length, int32_t nesting) {
  if (der == nullptr || length <= 0 || nesting > kMaximumKeyNesting) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(der, length)) return false;
  void* structure = tree.First();
  void* found = nullptr;
  if (ASN1_Find(ASN1_GetElement(structure, 0), kRsaEncryptionOid, 1, &found)) {
    // SubjectPublicKeyInfo: the RSAPublicKey follows the BIT STRING's unused-bits count.
    void* bits = ASN1_GetElement(structure, 1);
    if (ASN1_GetType(bits) != ASN1_TYPE_BIT_STRING || ASN1_GetValueSize(bits) < 1) return false;
    return LoadPublicKey(self, ASN1_GetValuePtr(bits) + 1, ASN1_GetValueSize(bits) - 1, nesting + 1);
  }
  StackedNumber modulus, publicExponent;
  if (!ASN1_ParseBigInt(ASN1_GetElement(structure, 0), modulus) ||
      !ASN1_ParseBigInt(ASN1_GetElement(structure, 1), publicExponent) || !SetModulus(self, modulus)) {
    return false;
  }
  BigInt_Copy(&self->PublicExponent, publicExponent);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The encoding a signer makes (EMSA-PKCS1-v1_5)
// ---------------------------------------------------------------------------------------------

struct DigestAlgorithm {
  int32_t DigestSize;
  int32_t OidLength;
  uint8_t Oid[9];  // contents octets of the algorithm's OBJECT IDENTIFIER
};

// The digest's length names its algorithm: no two of these share a length.
constexpr DigestAlgorithm kDigestAlgorithms[] = {
    {16, 8, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}},        // MD5
    {20, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},                          // SHA-1
    {28, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},  // SHA-224
    {32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},  // SHA-256
    {48, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},  // SHA-384
    {64, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},  // SHA-512
};

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL (or nothing) }, OCTET STRING digest }.
// Returns its length (always below 128, so every length is one octet).
int32_t WriteDigestInfo(const DigestAlgorithm& algorithm, bool withNull, const uint8_t* digest, uint8_t* out) {
  int32_t identifierLength = 2 + algorithm.OidLength + (withNull ? 2 : 0);
  int32_t position = 0;
  out[position++] = 0x30;
  out[position++] = static_cast<uint8_t>(2 + identifierLength + 2 + algorithm.DigestSize);
  out[position++] = 0x30;
  out[position++] = static_cast<uint8_t>(identifierLength);
  out[position++] = 0x06;
  out[position++] = static_cast<uint8_t>(algorithm.OidLength);
  memcpy(out + position, algorithm.Oid, static_cast<size_t>(algorithm.OidLength));
  position += algorithm.OidLength;
  if (withNull) {
    out[position++] = 0x05;
    out[position++] = 0x00;
  }
  out[position++] = 0x04;
  out[position++] = static_cast<uint8_t>(algorithm.DigestSize);
  memcpy(out + position, digest, static_cast<size_t>(algorithm.DigestSize));
  return position + algorithm.DigestSize;
}

// 00 01 FF..FF 00 payload in k bytes, with at least eight FF bytes; false when it can't fit.
bool WriteSignatureBlock(const uint8_t* payload, int32_t payloadLength, int32_t k, uint8_t* block) {
  int32_t padding = k - 3 - payloadLength;
  if (padding < kRSAPkcs1Overhead - 3) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xff, static_cast<size_t>(padding));
  block[2 + padding] = 0x00;
  memcpy(block + 3 + padding, payload, static_cast<size_t>(payloadLength));
  return true;
}

// Whether the opened block equals the one a signer makes for this digest.
bool MatchesExpectedBlock(const uint8_t* opened, int32_t k, const uint8_t* digest, int32_t length, int32_t version) {
  WipedBlock expected;
  if (version == RSA_SIGNATURE_VERSION_PCS15) {
    return WriteSignatureBlock(digest, length, k, expected.data()) && CRYPTO_memcmp(opened, expected.data(), k) == 0;
  }
  for (const DigestAlgorithm& algorithm : kDigestAlgorithms) {
    if (algorithm.DigestSize != length) continue;
    // RFC 8017 (appendix B.1) asks verifiers to take the SHA identifiers with NULL parameters and
    // without; each is still one exact encoding.
    for (bool withNull : {true, false}) {
      uint8_t digestInfo[128];
      int32_t digestInfoLength = WriteDigestInfo(algorithm, withNull, digest, digestInfo);
      if (WriteSignatureBlock(digestInfo, digestInfoLength, k, expected.data()) &&
          CRYPTO_memcmp(opened, expected.data(), k) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Both PKCS #1 v1.5 block types share one shape and one size rule.
bool PayloadFits(const RSAKey* self, int32_t length, int32_t capacity) {
  int32_t k = ModulusBytes(self);
  return k > 0 && length >= 0 && length <= k - kRSAPkcs1Overhead && capacity > k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RSA key
// ---------------------------------------------------------------------------------------------

bool RSA_Create(void** key) {
  Debug_CheckPointer(key);
  auto* self = static_cast<RSAKey*>(Memory_AllocZero(static_cast<int32_t>(sizeof(RSAKey))));
  self->Tag = kRSATag;
  for (BigInt* number : {&self->PublicExponent, &self->PrivateExponent, &self->Input, &self->Output}) {
    BigInt_Stack(number);
  }
  *key = self;
  return true;
}

bool RSA_Delete(void** key) {
  Debug_CheckPointer(key);
  RSAKey* self = RSA_Check(*key);
  RSA_Reset(self);
  for (BigInt* number : {&self->PublicExponent, &self->PrivateExponent, &self->Input, &self->Output}) {
    BigInt_Unstack(number);
  }
  self->Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(RSAKey)));
  *key = nullptr;
  return true;
}

bool RSA_InitParams(void* key, const char*) {
  RSA_Check(key);
  return true;
}

bool RSA_HasPrivateKey(void* key) { return RSA_Check(key)->HasPrivateKey; }

bool RSA_SetPrivateKey(void* key, const void* der, int32_t length) {
  return LoadPrivateKey(RSA_Check(key), der, length, 0);
}

bool RSA_SetPublicKey(void* key, const void* der, int32_t length) {
  RSAKey* self = RSA_Check(key);
  self->HasPrivateKey = false;
  return LoadPublicKey(self, der, length, 0);
}

bool RSA_SetPublicKeyPair(void* key, const BigInt* e, const BigInt* n) {
  RSAKey* self = RSA_Check(key);
  BigInt_Copy(&self->PublicExponent, e);
  return SetModulus(self, n);
}

bool RSA_PublicKeyEncrypt(void* key, const void* message, int32_t length, void* output, int32_t capacity,
                          int32_t* outLength) {
  RSAKey* self = RSA_Check(key);
  RequireKey(self);
  if (outLength != nullptr) *outLength = 0;
  if (!PayloadFits(self, length, capacity)) return false;
  Debug_CheckPointer(message);
  Debug_CheckPointer(output);
  ScratchWiper wiper(self);
  int32_t k = ModulusBytes(self);
  int32_t padding = k - 3 - length;
  WipedBlock block;
  block[0] = 0x00;
  block[1] = 0x02;
  if (!Memory_CryptFill(block.data() + 2, padding)) return false;
  // The padding string must not contain the zero byte that ends it.
  std::replace(block.data() + 2, block.data() + 2 + padding, uint8_t{0}, uint8_t{1});
  block[2 + padding] = 0x00;
  memcpy(block.data() + 3 + padding, message, static_cast<size_t>(length));
  BigInt_ImportBinary(&self->Input, block.data(), k);
  PublicPower(self, static_cast<uint8_t*>(output));
  if (outLength != nullptr) *outLength = k;
  return true;
}

bool RSA_Sign(void* key, const void* payload, int32_t length, void* output, int32_t capacity, int32_t* outLength) {
  RSAKey* self = RSA_Check(key);
  if (outLength != nullptr) *outLength = 0;
  if (self->Modulus == nullptr || !PayloadFits(self, length, capacity)) return false;
  Debug_CheckPointer(payload);
  Debug_CheckPointer(output);
  ScratchWiper wiper(self);
  int32_t k = ModulusBytes(self);
  WipedBlock block;
  WriteSignatureBlock(static_cast<const uint8_t*>(payload), length, k, block.data());
  BigInt_ImportBinary(&self->Input, block.data(), k);
  PrivatePower(self, static_cast<uint8_t*>(output));
  if (outLength != nullptr) *outLength = k;
  return true;
}

bool RSA_Verify(void* key, const void* digest, int32_t length, const void* signature, int32_t signatureLength,
                int32_t version) {
  RSAKey* self = RSA_Check(key);
  if (!Authenticate_Enabled()) return true;
  if (self->Modulus == nullptr) return false;
  Debug_AssertText(length < kRSAMaximumModulusSize, "digest_size < countof(block)", "RSA digest overflow");
  if (length <= 0 || signature == nullptr || signatureLength <= 0) return false;
  Debug_CheckPointer(digest);
  // RSAVP1 takes a representative below n, given in at most k bytes.
  int32_t k = ModulusBytes(self);
  if (signatureLength > k) return false;
  ScratchWiper wiper(self);
  BigInt_ImportBinary(&self->Input, signature, signatureLength);
  if (BigInt_Compare(&self->Input, &self->Modulus->Modulus) >= 0) return false;
  WipedBlock opened;
  PublicPower(self, opened.data());
  return MatchesExpectedBlock(opened.data(), k, static_cast<const uint8_t*>(digest), length, version);
}

bool RSA_Reset(void* key) {
  RSAKey* self = RSA_Check(key);
  self->HasPrivateKey = false;
  if (self->Modulus != nullptr) BigInt_MontgomeryDestroy(&self->Modulus);
  for (BigInt* number : {&self->PublicExponent, &self->PrivateExponent, &self->Input, &self->Output}) {
    BN_clear(number->Magnitude);
    number->Negative = false;
  }
  return true;
}

bool RSA_SetModulusHandle(void* key, const BigInt* n) { return SetModulus(RSA_Check(key), n); }

bool RSA_SetPublicExponentHandle(void* key, const BigInt* e) { return BigInt_Copy(&RSA_Check(key)->PublicExponent, e); }

bool RSA_SetPrivateExponentHandle(void* key, const BigInt* d) {
  RSAKey* self = RSA_Check(key);
  BigInt_Copy(&self->PrivateExponent, d);
  self->HasPrivateKey = true;
  return true;
}

bool RSA_PrivateKeyDecrypt(void* key, const void* ciphertext, int32_t length, void* output, int32_t capacity,
                           int32_t* outLength) {
  RSAKey* self = RSA_Check(key);
  RequireKey(self);
  if (outLength != nullptr) *outLength = 0;
  int32_t k = ModulusBytes(self);
  if (ciphertext == nullptr || length < k || length >= kRSAMaximumModulusSize || capacity < k) return false;
  Debug_CheckPointer(output);
  ScratchWiper wiper(self);
  WipedBlock block;
  BigInt_ImportBinary(&self->Input, ciphertext, length);
  PrivatePower(self, block.data());
  const uint8_t* start = block.data();
  const uint8_t* end = block.data() + k;
  if (block[0] == 0x00 && block[1] == 0x02) {
    const uint8_t* separator = std::find(start + 2, end, uint8_t{0});
    start = separator == end ? end : separator + 1;
  }
  auto written = static_cast<int32_t>(end - start);
  memcpy(output, start, static_cast<size_t>(written));
  if (outLength != nullptr) *outLength = written;
  return true;
}

const CryptAsymmetricInterfaceStruct RSA_INTERFACE = {
    .Name = "RSA",
    .Create = RSA_Create,
    .Delete = RSA_Delete,
    .InitParams = RSA_InitParams,
    .HasPrivateKey = RSA_HasPrivateKey,
    .SetPrivateKey = RSA_SetPrivateKey,
    .SetPublicKey = RSA_SetPublicKey,
    .SetPublicKeyPair = RSA_SetPublicKeyPair,
    .PublicKeyEncrypt = RSA_PublicKeyEncrypt,
    .Sign = RSA_Sign,
    .Verify = RSA_Verify,
    .Reset = RSA_Reset,
};

// ---------------------------------------------------------------------------------------------
// MGF1 and RSAES-OAEP
// ---------------------------------------------------------------------------------------------

bool MGF1(const HashInterfaceStruct* table, const void* seed, int32_t seedLength, void* output, int32_t outputLength) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(table);
  if (outputLength <= 0) return outputLength == 0;
  static const uint8_t kEmpty[1] = {0};
  const void* seedBytes = seed != nullptr ? seed : kEmpty;
  if (seedLength < 0 || (seed == nullptr && seedLength > 0)) return false;
  auto* out = static_cast<uint8_t*>(output);
  int32_t digestSize = table->DigestSize;
  void* hash = nullptr;
  Hash_Create(&hash);
  bool produced = digestSize > 0 && digestSize <= HASH_MAXSIZE && Hash_SetInterface(hash, table);
  uint8_t block[HASH_MAXSIZE];
  int32_t done = 0;
  for (uint32_t counter = 0; produced && done < outputLength; counter++) {
    const uint8_t counterBytes[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                     static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    produced = Hash_Reset(hash) && Hash_Process(hash, seedBytes, seedLength, nullptr) &&
               Hash_Process(hash, counterBytes, 4, nullptr) && Hash_GetDigest(hash, block, sizeof(block));
    if (!produced) break;
    int32_t take = std::min(digestSize, outputLength - done);
    memcpy(out + done, block, static_cast<size_t>(take));
    done += take;
  }
  if (!produced) memset(out + done, 0, static_cast<size_t>(outputLength - done));
  OPENSSL_cleanse(block, sizeof(block));
  Hash_Release(&hash);
  return produced;
}

// 1 when value is 0, else 0, without a branch on the value.
static uint32_t ConstantTimeIsZero(uint32_t value) { return static_cast<uint32_t>((static_cast<uint64_t>(value) - 1) >> 63); }

bool RSAES_OAEP_Create(void** object) {
  Debug_CheckPointer(object);
  auto* self = static_cast<RSAESOAEP*>(Memory_AllocZero(static_cast<int32_t>(sizeof(RSAESOAEP))));
  self->Tag = kRSAESOAEPTag;
  RSA_Create(&self->Key);
  self->Hash = &SHA1_INTERFACE;
  *object = self;
  return true;
}

bool RSAES_OAEP_Delete(void** object) {
  Debug_CheckPointer(object);
  RSAESOAEP* self = RSAESOAEP_Check(*object);
  RSA_Delete(&self->Key);
  self->Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(RSAESOAEP)));
  *object = nullptr;
  return true;
}

bool RSAES_OAEP_SetHashInterface(void* object, const HashInterfaceStruct* table) {
  RSAESOAEP* self = RSAESOAEP_Check(object);
  if (table != &SHA1_INTERFACE && table != &SHA256_INTERFACE && table != &SHA384_INTERFACE &&
      table != &SHA512_INTERFACE) {
    return false;
  }
  self->Hash = table;
  return true;
}

bool RSAES_OAEP_SetPrivateKey(void* object, const void* der, int32_t length) {
  return RSA_SetPrivateKey(RSAESOAEP_Check(object)->Key, der, length);
}

bool RSAES_OAEP_PrivateKeyDecrypt(void* object, const void* ciphertext, int32_t length, void* output, int32_t capacity,
                                  int32_t* outLength) {
  RSAESOAEP* self = RSAESOAEP_Check(object);
  Debug_CheckPointer(outLength);
  *outLength = 0;
  RSAKey* key = RSA_Check(self->Key);
  RequireKey(key);
  int32_t k = ModulusBytes(key);
  int32_t digestSize = self->Hash->DigestSize;
  if (ciphertext == nullptr || length < k || length < 2 * digestSize + 2 || k < 2 * digestSize + 2 ||
      length >= kRSAMaximumModulusSize) {
    return false;
  }
  ScratchWiper wiper(key);
  WipedBlock encoded, seed, dataBlock;
  BigInt_ImportBinary(&key->Input, ciphertext, length);
  PrivatePower(key, encoded.data());
  // EM = Y || maskedSeed || maskedDB
  const uint8_t first = encoded[0];
  const uint8_t* maskedSeed = encoded.data() + 1;
  const uint8_t* maskedData = encoded.data() + 1 + digestSize;
  int32_t dataLength = k - digestSize - 1;
  if (!MGF1(self->Hash, maskedData, dataLength, seed.data(), digestSize)) return false;
  for (int32_t index = 0; index < digestSize; index++) seed[index] ^= maskedSeed[index];
  if (!MGF1(self->Hash, seed.data(), digestSize, dataBlock.data(), dataLength)) return false;
  for (int32_t index = 0; index < dataLength; index++) dataBlock[index] ^= maskedData[index];
  // DB = lHash || zero bytes || 01 || M, with lHash the digest of the empty label.
  uint8_t labelHash[HASH_MAXSIZE];
  static const uint8_t kEmptyLabel[1] = {0};
  if (!Hash_QuickDigest(self->Hash, kEmptyLabel, 0, labelHash, sizeof(labelHash))) return false;
  // Every check is folded into one mask over a scan of the whole block, so neither the time nor
  // the answer tells which check failed: an attacker who could tell would open messages one query
  // at a time (Manger's attack).
  uint32_t good = ConstantTimeIsZero(first) &
                  ConstantTimeIsZero(static_cast<uint32_t>(
                      CRYPTO_memcmp(dataBlock.data(), labelHash, static_cast<size_t>(digestSize))));
  uint32_t found = 0;
  uint32_t invalid = 0;
  uint32_t separatorIndex = 0;
  for (int32_t index = digestSize; index < dataLength; index++) {
    uint32_t isZero = ConstantTimeIsZero(dataBlock[index]);
    uint32_t isOne = ConstantTimeIsZero(dataBlock[index] ^ 1u);
    uint32_t firstOne = (found ^ 1u) & isOne;
    separatorIndex |= (0u - firstOne) & static_cast<uint32_t>(index);
    invalid |= (found ^ 1u) & (isZero ^ 1u) & (isOne ^ 1u);
    found |= isOne;
  }
  good &= found & (invalid ^ 1u);
  if (good == 0) return false;
  const uint8_t* message = dataBlock.data() + separatorIndex + 1;
  auto messageLength = static_cast<int32_t>(dataLength - static_cast<int32_t>(separatorIndex) - 1);
  int32_t copied = std::min(std::max(capacity, 0), messageLength);
  if (copied > 0) {
    Debug_CheckPointer(output);
    memcpy(output, message, static_cast<size_t>(copied));
  }
  *outLength = copied;
  return copied == messageLength;
}
