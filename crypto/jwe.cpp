// JSON web encryption: key unwrap or RSA-OAEP for the content key, then AES-GCM or AES-CBC with
// HMAC for the content, turning the parsed record into a JWS-shaped one holding the plaintext.
#include "crypto/jwe.h"

#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "crypto/cipher.h"
#include "crypto/rsa.h"

namespace {

// 64 bytes holds the largest content key the accepted algorithms take: A256CBC-HS512 needs 32
// MAC-key bytes plus 32 AES-key bytes.
constexpr int32_t kContentKeyCapacity = 64;

// The content key, wiped when the call ends.
struct ContentKey {
  uint8_t bytes[kContentKeyCapacity] = {};
  int32_t length = 0;
  ~ContentKey() { memset(bytes, 0, sizeof(bytes)); }
};

bool EqualInConstantTime(const void* first, const void* second, size_t length) {
  const uint8_t* a = static_cast<const uint8_t*>(first);
  const uint8_t* b = static_cast<const uint8_t*>(second);
  uint8_t difference = 0;
  for (size_t index = 0; index < length; index++) difference |= static_cast<uint8_t>(a[index] ^ b[index]);
  return difference == 0;
}

// Recovers the content key from the record's encrypted-key segment, which the parser keeps in
// parsed.second. AES key wrap and RSA-OAEP are the only paths. Any other algorithm name answers
// false.
bool UnwrapContentKey(const JWSParsed& parsed, std::string_view algorithm, const void* key, int32_t keyLength,
                      ContentKey* contentKey) {
  const std::string& wrapped = parsed.second;
  if (algorithm == "A128KW" || algorithm == "A192KW" || algorithm == "A256KW") {
    // Key wrap adds one 8-byte block, so the output must be at least two blocks, and it must
    // unwrap to no more than 64 bytes. For example, a 32-byte A256GCM key arrives as 40 bytes and
    // unwraps to 32.
    if (wrapped.size() < 16 || wrapped.size() - 8 > static_cast<size_t>(kContentKeyCapacity)) return false;
    if (!AesKeyUnwrap(wrapped.data(), static_cast<int32_t>(wrapped.size()), key, keyLength, kDefaultIV,
                      sizeof(kDefaultIV), contentKey->bytes, kContentKeyCapacity))
      return false;
    contentKey->length = static_cast<int32_t>(wrapped.size()) - 8;
    return true;
  }
  // RSA-OAEP uses SHA-1 and RSA-OAEP-256 uses SHA-256. The decrypted length is written straight
  // into contentKey->length.
  const HashInterfaceStruct* hashInterface = nullptr;
  if (algorithm == "RSA-OAEP") hashInterface = &SHA1_INTERFACE;
  if (algorithm == "RSA-OAEP-256") hashInterface = &SHA256_INTERFACE;
  if (hashInterface == nullptr) return false;
  void* oaep = nullptr;
  RSAES_OAEP_Create(&oaep);
  bool ok = RSAES_OAEP_SetHashInterface(oaep, hashInterface) && RSAES_OAEP_SetPrivateKey(oaep, key, keyLength) &&
            RSAES_OAEP_PrivateKeyDecrypt(oaep, wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                         contentKey->bytes, kContentKeyCapacity, &contentKey->length);
  // The OAEP object is deleted whether or not decryption succeeded.
  RSAES_OAEP_Delete(&oaep);
  return ok;
}

// CBC-HS: HMAC over AAD || IV || ciphertext || AAD length in bits (64-bit big-endian).
bool AuthenticateCbc(const JWSParsed& parsed, const std::string& aad, const HashInterfaceStruct* hashInterface,
                     const ContentKey& contentKey) {
  // The tag is half the digest. With HS256, for example, the digest is 32 bytes and the tag is the
  // first 16 bytes. The MAC key is the first half of the content key, so a 32-byte A128CBC-HS256
  // key gives 16 MAC bytes.
  size_t tagLength = static_cast<size_t>(hashInterface->DigestSize) / 2;
  if (parsed.tag.size() != tagLength) return false;
  // parsed.third holds the decoded initialization vector.
  std::string input = aad + parsed.third + parsed.ciphertext;
  uint64_t bits = static_cast<uint64_t>(aad.size()) * 8;
  // Appends the bit count as eight big-endian bytes. For example, a 100-byte AAD gives 800 bits,
  // written as 00 00 00 00 00 00 03 20.
  for (int32_t shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((bits >> shift) & 0xFF));
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!HMAC_QuickDigest(hashInterface, input.data(), static_cast<int32_t>(input.size()), contentKey.bytes,
                        contentKey.length / 2, digest, sizeof(digest)))
    return false;
  return EqualInConstantTime(digest, parsed.tag.data(), tagLength);
}

bool DecryptContent(const JWSParsed& parsed, const std::string& aad, bool gcm, const ContentKey& contentKey,
                    std::string* plaintext) {
  // GCM uses the whole content key. CBC uses only its second half, because the first half is the
  // MAC key.
  const uint8_t* aesKey = gcm ? contentKey.bytes : contentKey.bytes + contentKey.length / 2;
  int32_t aesKeyLength = gcm ? contentKey.length : contentKey.length / 2;
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  std::string buffer = parsed.ciphertext;
  int32_t length = static_cast<int32_t>(buffer.size());
  int32_t remainder = length % AES_BLOCKSIZE;
  bool ok = CryptSymmetric_Reset(cipher, &AES_INTERFACE) &&
            CryptSymmetric_SetMode(cipher, gcm ? kAesModeGcm : kAesModeCbc) &&
            CryptSymmetric_SetDecryptKey(cipher, aesKey, aesKeyLength, parsed.third.data(),
                                         static_cast<int32_t>(parsed.third.size()));
  // The GCM tag must be exactly AES_GCM_TAGSIZE long. The AAD goes in through a zero-length
  // Decrypt call, and then DecryptFinal deciphers the whole buffer.
  if (ok && gcm) {
    // Nothing leaves before the tag has been checked over the whole message.
    ok = parsed.tag.size() == static_cast<size_t>(AES_GCM_TAGSIZE) &&
         CryptSymmetric_Decrypt(cipher, aad.data(), static_cast<int32_t>(aad.size()), buffer.data(), 0) &&
         CryptSymmetric_DecryptFinal(cipher, buffer.data(), length, parsed.tag.data(),
                                     static_cast<int32_t>(parsed.tag.size()));
  } else if (ok) {
    // Only whole blocks are deciphered, and trailing bytes beyond them are dropped. For example,
    // 37 bytes leaves 32.
    int32_t whole = length - remainder;
    ok = whole == 0 || CryptSymmetric_Decrypt(cipher, nullptr, 0, buffer.data(), whole);
    buffer.resize(static_cast<size_t>(whole));
    if (ok && whole > 0) {
      // Strips the padding: the last byte gives a count from 1 to 16, and every one of that many
      // trailing bytes must equal it. A plaintext ending in 03 03 03 loses three bytes. An empty
      // ciphertext gives an empty plaintext.
      uint8_t pad = static_cast<uint8_t>(buffer.back());
      ok = pad >= 1 && pad <= AES_BLOCKSIZE && pad <= whole;
      for (int32_t index = 0; ok && index < pad; index++) {
        ok = static_cast<uint8_t>(buffer[static_cast<size_t>(whole - 1 - index)]) == pad;
      }
      if (ok) buffer.resize(static_cast<size_t>(whole - pad));
    }
  }
  CryptSymmetric_Release(&cipher);
  // The output string is touched only on success.
  if (ok) plaintext->swap(buffer);
  return ok;
}

}  // namespace

bool JWS_JWEGetAADAlloc(const JWSParsed* parsed, std::string* aad) {
  Debug_CheckPointer(parsed);
  Debug_CheckPointer(aad);
  *aad = parsed->encodedHeader;
  if (!parsed->additionalDataText.empty()) {
    aad->push_back('.');
    aad->append(parsed->additionalDataText);
  }
  return true;
}

// The steps run in a fixed order. First the header is checked, then alg and enc are read and the
// content key is recovered. Next the AAD is built, the CBC tag is checked, and only then is the
// content decrypted. Nothing in the record changes until every step has passed.
bool JWS_JWEDecrypt(JWSParsed* parsed, const void* key, int32_t keyLength) {
  Debug_CheckPointer(parsed);
  if (parsed->header == nullptr || parsed->encodedHeader.empty() || !JWS_IsJWE(parsed->header)) return false;
  void* root = nullptr;
  Dictionary_SkipRoot(parsed->header, &root);
  if (root == nullptr) root = parsed->header;
  const char* algorithm = nullptr;
  const char* encryption = nullptr;
  if (!Dictionary_GetStringPtrByKey(root, "alg", &algorithm) || algorithm == nullptr ||
      !Dictionary_GetStringPtrByKey(root, "enc", &encryption) || encryption == nullptr)
    return false;
  std::string_view enc(encryption);
  // An enc that is neither GCM nor one of the three CBC-HS names leaves gcm false and macInterface
  // null, and is refused just below.
  bool gcm = enc == "A128GCM" || enc == "A192GCM" || enc == "A256GCM";
  const HashInterfaceStruct* macInterface = nullptr;
  if (enc == "A128CBC-HS256") macInterface = &SHA256_INTERFACE;
  if (enc == "A192CBC-HS384") macInterface = &SHA384_INTERFACE;
  if (enc == "A256CBC-HS512") macInterface = &SHA512_INTERFACE;
  if (!gcm && macInterface == nullptr) return false;
  // A CBC tag of the wrong length is refused before any key is touched.
  if (macInterface != nullptr && parsed->tag.size() != static_cast<size_t>(macInterface->DigestSize) / 2)
    return false;
  // ContentKey wipes its bytes on every return from here on, including failures.
  ContentKey contentKey;
  if (!UnwrapContentKey(*parsed, algorithm, key, keyLength, &contentKey)) return false;
  std::string aad;
  JWS_JWEGetAADAlloc(parsed, &aad);
  // For CBC the HMAC is checked before any ciphertext is deciphered, so padding is never examined
  // on unauthenticated data.
  if (macInterface != nullptr && !AuthenticateCbc(*parsed, aad, macInterface, contentKey)) return false;
  std::string plaintext;
  if (!DecryptContent(*parsed, aad, gcm, contentKey, &plaintext)) return false;
  // JWS_IsJWE looks for "enc", so removing it makes the record read as a JWS from now on. The
  // plaintext becomes the payload in parsed->second.
  Dictionary_RemoveByKey(root, "alg");
  Dictionary_RemoveByKey(root, "enc");
  parsed->payloadLength = static_cast<int32_t>(plaintext.size());
  parsed->second.swap(plaintext);
  parsed->third.clear();
  parsed->additionalDataText.clear();
  parsed->ciphertext.clear();
  parsed->tag.clear();
  return true;
}
