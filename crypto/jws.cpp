// JSON web signatures (compact serialization): parsing, verification against certificate stores,
// claim validators, HS encoding and the "x5c"/"x5t" helpers that certificate stores use.
#include "crypto/jws.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hmac.h"
#include "core/json.h"
#include "core/str.h"
#include "core/time.h"
#include "crypto/asn1.h"
#include "crypto/asymmetric-internal.h"
#include "crypto/asymmetric.h"
#include "crypto/bigint.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

// The table is indexed by algorithm id, so each name's position must equal its id.
// JWS_TranslateAlgorithmString and JWS_GetHashInterface both depend on this order: HS, RS, ES,
// each in the order 256, 384, 512.
const char* const JWS_AlgorithmStringTable[10] = {"Unknown", "HS256", "HS384", "HS512", "RS256",
                                                  "RS384",   "RS512", "ES256", "ES384", "ES512"};
// These are the curve identifiers the ES ids require. KeyFitsAlgorithm compares them as text, and
// HS and RS ids have none.
const char* const JWS_AlgorithmOidStringTable[10] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};

namespace {

constexpr int32_t kAlgorithmNameCapacity = 320;
// This capacity holds the DER form of an ES signature. ES512 halves are 66 bytes, so each INTEGER
// with its tag, length and sign byte stays well inside it.
constexpr int32_t kDerCapacity = 320;

// Id 0 ("Unknown") and anything past ES512 are outside the table.
bool InTable(int32_t id) { return id > kJWSAlgorithmUnknown && id <= kJWSAlgorithmES512; }

// Tags are compared without an early exit, so the time taken does not tell how many leading
// bytes of a forged tag were right.
bool EqualInConstantTime(const void* first, const void* second, size_t length) {
  const uint8_t* a = static_cast<const uint8_t*>(first);
  const uint8_t* b = static_cast<const uint8_t*>(second);
  uint8_t difference = 0;
  for (size_t index = 0; index < length; index++) difference |= static_cast<uint8_t>(a[index] ^ b[index]);
  return difference == 0;
}

// Base64url text into bytes; the decoded length must be the one the text announces.
bool DecodeSegment(std::string_view text, std::string* out) {
  out->clear();
  int32_t size = 0;
  if (!Base64_CalculateDecodeSize(text.data(), static_cast<int32_t>(text.size()), &size) || size < 0) return false;
  // Text that announces no bytes must be empty: a lone character is no encoding at all.
  if (size == 0 && !text.empty()) return false;
  // One spare byte is given to the decoder. The count check below then requires exactly the
  // announced size, and the resize drops the spare byte. Empty text yields an empty segment and
  // succeeds.
  out->resize(static_cast<size_t>(size) + 1);
  int32_t count = 0;
  if (size > 0 &&
      !Base64_UrlDecode(text.data(), static_cast<int32_t>(text.size()), out->data(), size + 1, &count)) {
    out->clear();
    return false;
  }
  if (count != size) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(size));
  return true;
}

// A loaded dictionary may wrap the object in an unnamed root. Without one, the header itself is
// the root.
void* HeaderRoot(void* header) {
  void* root = nullptr;
  Dictionary_SkipRoot(header, &root);
  return root != nullptr ? root : header;
}

// The clock of the claim validators.
JWSClockFunction gClock = nullptr;
// When the hook is set, it replaces the real clock for the exp and nbf validators.
double CurrentSeconds() { return gClock != nullptr ? gClock() : Time_GetCurrentEncodedGMT(nullptr); }

// ---- key kinds ----

// A DER SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, ... }, BIT STRING } filling the buffer.
bool IsSubjectPublicKeyInfo(const uint8_t* bytes, int32_t length) {
  ScopedASN1Tree tree;
  if (!tree.Decode(bytes, length)) return false;
  void* top = tree.First();
  // The top node must span the whole buffer, so trailing bytes after the structure disqualify it.
  if (top == nullptr || ASN1_GetNodeSize(top) != length) return false;
  uint8_t tag = 0;
  // The DER tags checked are 0x30 for SEQUENCE, 0x06 for OBJECT IDENTIFIER and 0x03 for BIT
  // STRING.
  if (!ASN1_GetTag(top, &tag) || tag != 0x30 || ASN1_ElementCount(top) != 2) return false;
  void* algorithm = ASN1_GetElement(top, 0);
  void* key = ASN1_GetElement(top, 1);
  if (!ASN1_GetTag(algorithm, &tag) || tag != 0x30 || ASN1_ElementCount(algorithm) < 1) return false;
  if (!ASN1_GetTag(ASN1_GetElement(algorithm, 0), &tag) || tag != 0x06) return false;
  return ASN1_GetTag(key, &tag) && tag == 0x03;
}

// Key bytes that are a public key in any form this system reads (a SubjectPublicKeyInfo or a
// certificate) are never usable as an HMAC secret: whoever knows the public key could sign.
bool IsPublicKeyMaterial(const uint8_t* bytes, int32_t length) {
  if (IsSubjectPublicKeyInfo(bytes, length)) return true;
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  CryptAsymmetric key = nullptr;
  // The bytes count as a certificate only if they build and yield a key handle. The certificate is
  // released either way.
  bool isCertificate = X509_BuildFromBuffer(certificate, bytes, length) &&
                       X509_GetCryptAsymmetricHandle(certificate, &key) && key != nullptr;
  X509_Release(&certificate);
  return isCertificate;
}

// The key must belong to the algorithm's family (and, for ES, to its curve).
bool KeyFitsAlgorithm(CryptAsymmetric key, int32_t id) {
  // An RS id needs an RSA key. An ES id needs an ECDSA key on the curve named in the OID table. HS
  // ids always answer false.
  if (JWS_IsRS(id)) return CryptAsymmetric_IsRSA(key);
  if (!JWS_IsES(id) || !CryptAsymmetric_IsECDSA(key)) return false;
  char curve[64] = {};
  if (!CryptAsymmetric_GetCurveIdentifier(key, curve, sizeof(curve))) return false;
  return strcmp(curve, JWS_TranslateAlgorithmOid(id)) == 0;
}

// ---- verifiers ----

bool SignatureVerify(CryptAsymmetric key, int32_t id, std::string_view signingInput, const std::string& signature) {
  // The signing input is hashed with the algorithm's digest. RS signatures go to Verify as they
  // are, while ES signatures are first rebuilt into DER below.
  if (!KeyFitsAlgorithm(key, id)) return false;
  const HashInterfaceStruct* hashInterface = JWS_GetHashInterface(id);
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!Hash_QuickDigest(hashInterface, signingInput.data(), static_cast<int32_t>(signingInput.size()), digest,
                        sizeof(digest)))
    return false;
  int32_t digestSize = static_cast<int32_t>(hashInterface->DigestSize);
  int32_t signatureLength = static_cast<int32_t>(signature.size());
  if (JWS_IsRS(id)) {
    return CryptAsymmetric_Verify(key, digest, digestSize, signature.data(), signatureLength,
                                  RSA_SIGNATURE_VERSION_PCS21);
  }
  // ES: R || S, each half of the signature, turned into DER SEQUENCE { INTEGER r, INTEGER s }.
  if (signatureLength == 0 || signatureLength % 2 != 0) return false;
  // For example, a 64-byte ES256 signature gives two 32-byte halves, r and s.
  int32_t half = signatureLength / 2;
  uint8_t sequence[kDerCapacity] = {};
  int32_t total = 0;
  for (int32_t part = 0; part < 2; part++) {
    StackedNumber number;
    if (!BigInt_ImportBinary(number, signature.data() + part * half, half)) return false;
    uint8_t integer[kDerCapacity] = {};
    if (!ASN1_EncodeBigInt(nullptr, number, integer, sizeof(integer))) return false;
    if (!ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), integer, sizeof(integer), &total))
      return false;
  }
  return CryptAsymmetric_Verify(key, digest, digestSize, sequence, total, RSA_SIGNATURE_VERSION_PCS21);
}

// The store chooses the certificate from the header's x5c, kid or thumbprint members. It answers
// with trust, a distrust flag and the certificate's key, and a distrust flag overrides trust.
bool CertificatePathVerify(CertStoreInterfaceStruct* store, void* header, int32_t id, std::string_view signingInput,
                           const std::string& signature) {
  CryptAsymmetric key = nullptr;
  bool distrust = false;
  bool trusted = CertStoreInterface_X509IsTrustedJWS(store, header, &key, &distrust);
  if (!trusted || distrust) {
    // The key is released on refusal too.
    if (key != nullptr) CryptAsymmetric_Release(&key);
    return false;
  }
  // Trusted without a key is only the answer of switched-off checking; never take it otherwise.
  if (key == nullptr) return !Authenticate_Enabled();
  // A certificate's key is a public key: never an HMAC secret.
  bool verified = !JWS_IsHS(id) && SignatureVerify(key, id, signingInput, signature);
  CryptAsymmetric_Release(&key);
  return verified;
}

// The store's key is the HMAC secret. The signature must be a full digest, for example 32 bytes
// for HS256, and the comparison takes constant time.
bool HmacPathVerify(CertStoreInterfaceStruct* store, int32_t id, std::string_view signingInput,
                    const std::string& signature) {
  if (!JWS_IsHS(id)) return false;
  const uint8_t* key = nullptr;
  int32_t keyLength = 0;
  if (!CertStoreInterface_GetKey(store, &key, &keyLength) || key == nullptr || keyLength <= 0) return false;
  const HashInterfaceStruct* hashInterface = JWS_GetHashInterface(id);
  if (static_cast<int32_t>(signature.size()) != hashInterface->DigestSize) return false;
  if (IsPublicKeyMaterial(key, keyLength)) return false;
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!HMAC_QuickDigest(hashInterface, signingInput.data(), static_cast<int32_t>(signingInput.size()), key,
                        keyLength, digest, sizeof(digest)))
    return false;
  return EqualInConstantTime(digest, signature.data(), signature.size());
}

// The store's key bytes are read as a DER public key. HS ids are refused, so a public key is never
// used as a shared secret here.
bool PublicKeyPathVerify(CertStoreInterfaceStruct* store, int32_t id, std::string_view signingInput,
                         const std::string& signature) {
  if (JWS_IsHS(id)) return false;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  if (!CertStoreInterface_GetKey(store, &bytes, &length) || bytes == nullptr || length <= 0) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(bytes, length) || tree.First() == nullptr) return false;
  CryptAsymmetric key = nullptr;
  CryptAsymmetric_Create(&key);
  bool verified = CryptAsymmetric_SetPublicKeyFromASN1(key, tree.First()) &&
                  SignatureVerify(key, id, signingInput, signature);
  CryptAsymmetric_Release(&key);
  return verified;
}

// Any one of these members sends verification down the certificate path. An HS id with a "kid"
// therefore always fails, because the certificate path refuses HS.
bool HasCertificateMember(void* root) {
  return Dictionary_ContainsKey(root, "x5c") || Dictionary_ContainsKey(root, "kid") ||
         Dictionary_ContainsKey(root, "x5t") || Dictionary_ContainsKey(root, "x5t#S256");
}

// ---- claims ----

struct JWSClaimEntry {
  // The validator, and the pointer passed back to it on every call.
  JWSClaimFunction function;
  void* user;
};

// Claims object: the class header carries the tag and instance id, and the validators run in the
// order they were added.
struct JWSClaims {
  ClassHeader header;
  std::vector<JWSClaimEntry> validators;
};

// Fails the class check when the handle is not a claims object.
JWSClaims* JWSClaims_Self(void* handle) {
  return Class_CheckTagAs<JWSClaims>(handle, kJWSClaimsTag, __FILE__, __LINE__);
}

bool JWSClaims_Delete(void** handle) {
  JWSClaims* self = JWSClaims_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A claim's number; false when absent or not a number.
bool ReadNumericClaim(void* payload, const char* name, double* value, bool* present) {
  *value = 0;
  *present = Dictionary_ContainsKey(payload, name);
  if (!*present) return false;
  DictionaryType type = {};
  if (!Dictionary_GetTypeByKey(payload, name, &type)) return false;
  // Only integer or floating-point members count. A claim given as a string reads as present but
  // fails.
  if (type != kDictionaryTypeInt64 && type != kDictionaryTypeFloat64) return false;
  return Dictionary_GetFloat64ByKey(payload, name, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Algorithms
// ---------------------------------------------------------------------------------------------

bool JWS_IsHS(int32_t id) { return id >= kJWSAlgorithmHS256 && id <= kJWSAlgorithmHS512; }
bool JWS_IsRS(int32_t id) { return id >= kJWSAlgorithmRS256 && id <= kJWSAlgorithmRS512; }
bool JWS_IsES(int32_t id) { return id >= kJWSAlgorithmES256 && id <= kJWSAlgorithmES512; }

// Maps ids to hashes in steps of three. For example, HS256 (id 1) gives (1-1)%3 = 0, which is
// SHA-256. RS384 (id 5) gives 4%3 = 1, which is SHA-384. ES512 (id 9) gives 8%3 = 2, which is
// SHA-512. Ids outside the table give null.
const HashInterfaceStruct* JWS_GetHashInterface(int32_t id) {
  if (!InTable(id)) return nullptr;
  switch ((id - 1) % 3) {
    case 0: return &SHA256_INTERFACE;
    case 1: return &SHA384_INTERFACE;
    default: return &SHA512_INTERFACE;
  }
}

namespace {
// Adds the hash's place in the family to the family's first id. SHA-384 with RS256 gives RS384,
// and any other hash gives Unknown.
int32_t AlgorithmOfFamily(const HashInterfaceStruct* hashInterface, int32_t first) {
  if (hashInterface == &SHA256_INTERFACE) return first;
  if (hashInterface == &SHA384_INTERFACE) return first + 1;
  if (hashInterface == &SHA512_INTERFACE) return first + 2;
  return kJWSAlgorithmUnknown;
}
}  // namespace

int32_t JWS_GetAlgorithmRS(const HashInterfaceStruct* hashInterface) {
  return AlgorithmOfFamily(hashInterface, kJWSAlgorithmRS256);
}
int32_t JWS_GetAlgorithmES(const HashInterfaceStruct* hashInterface) {
  return AlgorithmOfFamily(hashInterface, kJWSAlgorithmES256);
}

// Out-of-range ids give the "Unknown" name, never null.
const char* JWS_TranslateAlgorithm(int32_t id) {
  return InTable(id) ? JWS_AlgorithmStringTable[id] : JWS_AlgorithmStringTable[0];
}

// The comparison ignores case, so "hs256" gives HS256. The loop skips index 0, so the text
// "Unknown" is never matched.
int32_t JWS_TranslateAlgorithmString(const char* name) {
  Debug_CheckPointer(name);
  for (int32_t id = kJWSAlgorithmHS256; id <= kJWSAlgorithmES512; id++) {
    if (strcasecmp(name, JWS_AlgorithmStringTable[id]) == 0) return id;
  }
  return kJWSAlgorithmUnknown;
}

// HS and RS ids also give null, since their table entries are empty.
const char* JWS_TranslateAlgorithmOid(int32_t id) { return InTable(id) ? JWS_AlgorithmOidStringTable[id] : nullptr; }

// A header is a JWE exactly when its root has an "enc" member.
bool JWS_IsJWE(void* header) { return header != nullptr && Dictionary_ContainsKey(HeaderRoot(header), "enc"); }

// Reads "alg" into a 320-byte buffer. A missing, overlong or unrecognized name leaves the id
// Unknown and answers false.
bool JWS_HeaderGetAlgorithm(void* header, int32_t* id) {
  Debug_CheckPointer(id);
  *id = kJWSAlgorithmUnknown;
  char name[kAlgorithmNameCapacity] = {};
  if (!Dictionary_GetStringByKey(HeaderRoot(header), "alg", name, sizeof(name))) return false;
  *id = JWS_TranslateAlgorithmString(name);
  return *id != kJWSAlgorithmUnknown;
}

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

bool JWS_DeserializeFree(JWSParsed* parsed) {
  // Releases the header dictionary and resets every member, so the record can be parsed into
  // again.
  Debug_CheckPointer(parsed);
  if (parsed->header != nullptr) Dictionary_Release(&parsed->header);
  *parsed = JWSParsed{};
  return true;
}

// The first segment is always decoded and loaded as the JSON header. Whether it holds "enc" then
// decides between the three-segment JWS form and the JWE form.
bool JWS_DeserializeAlloc(const char* text, int32_t length, JWSParsed* parsed) {
  Debug_CheckPointer(parsed);
  *parsed = JWSParsed{};
  if (text == nullptr || length <= 0) return false;
  std::string_view all(text, static_cast<size_t>(length));
  size_t firstDot = all.find('.');
  if (firstDot == std::string_view::npos) return false;
  std::string headerBytes;
  if (!DecodeSegment(all.substr(0, firstDot), &headerBytes)) return false;
  void* json = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&parsed->header);
  JSON_SetDictionaryHandle(json, parsed->header);
  bool loaded = JSON_LoadBuffer(json, headerBytes.data(), static_cast<int32_t>(headerBytes.size()));
  JSON_Release(&json);
  size_t lastDot = all.rfind('.');
  bool ok = loaded;
  if (ok && !JWS_IsJWE(parsed->header)) {
    // A single dot leaves no room for a payload and a signature.
    if (lastDot == firstDot) {
      ok = false;
    } else {
      ok = DecodeSegment(all.substr(firstDot + 1, lastDot - firstDot - 1), &parsed->second) &&
           DecodeSegment(all.substr(lastDot + 1), &parsed->third);
      parsed->payloadLength = static_cast<int32_t>(parsed->second.size());
      // For example, "aaa.bbb.ccc" has length 11 and its last dot at 7, so signatureTextLength is
      // 3. JWS_Decode later cuts the signing input to 11-3-1 = 7 characters, which is "aaa.bbb".
      parsed->signatureTextLength = static_cast<int32_t>(all.size() - lastDot - 1);
    }
  } else if (ok) {
    // header . key . vector . [additional data .] ciphertext . tag
    size_t keyEnd = all.find('.', firstDot + 1);
    // A missing key end carries npos forward, and the next check refuses it.
    size_t vectorEnd = keyEnd == std::string_view::npos ? keyEnd : all.find('.', keyEnd + 1);
    // Fewer than five segments puts the vector's end at or after the last dot. For example,
    // "h.k.v.t" has vectorEnd equal to lastDot.
    if (vectorEnd == std::string_view::npos || vectorEnd >= lastDot) {
      ok = false;
    } else {
      std::string_view middle = all.substr(vectorEnd + 1, lastDot - vectorEnd - 1);
      // Between the vector and the tag lies the ciphertext. An extra segment before it is the
      // additional data, which is kept undecoded because the AAD uses its text.
      size_t middleDot = middle.rfind('.');
      std::string_view ciphertext = middle;
      if (middleDot != std::string_view::npos) {
        parsed->additionalDataText.assign(middle.substr(0, middleDot));
        ciphertext = middle.substr(middleDot + 1);
      }
      ok = DecodeSegment(all.substr(firstDot + 1, keyEnd - firstDot - 1), &parsed->second) &&
           DecodeSegment(all.substr(keyEnd + 1, vectorEnd - keyEnd - 1), &parsed->third) &&
           DecodeSegment(ciphertext, &parsed->ciphertext) && DecodeSegment(all.substr(lastDot + 1), &parsed->tag);
      // The header is also kept in its encoded form, since JWS_JWEGetAADAlloc builds the AAD from
      // that text.
      parsed->encodedHeader.assign(all.substr(0, firstDot));
    }
  }
  // Any failure releases the header and leaves an empty record.
  if (!ok) JWS_DeserializeFree(parsed);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------

bool JWS_Decode(void* json, void* claims, CertStoreInterfaceStruct* store, const char* text, int32_t length,
                bool verify) {
  // Parses the text and, when verify is set, checks the signature. It then loads the payload into
  // json and, only for verified input, runs the claims.
  JWSParsed parsed;
  if (!JWS_DeserializeAlloc(text, length, &parsed)) {
    JSON_SetLastError(json, kJSONErrorDecodeSignature);
    return false;
  }
  if (verify) {
    void* root = HeaderRoot(parsed.header);
    int32_t id = kJWSAlgorithmUnknown;
    bool verified = false;
    // A JWE text never verifies here, so it is refused whenever verify is on.
    if (JWS_HeaderGetAlgorithm(parsed.header, &id) && !JWS_IsJWE(parsed.header)) {
      // The signing input is the original text up to, but not including, the last dot.
      std::string_view signingInput(text, static_cast<size_t>(length - parsed.signatureTextLength - 1));
      if (HasCertificateMember(root)) {
        verified = CertificatePathVerify(store, parsed.header, id, signingInput, parsed.third);
      } else if (JWS_IsHS(id)) {
        verified = HmacPathVerify(store, id, signingInput, parsed.third);
      } else {
        verified = PublicKeyPathVerify(store, id, signingInput, parsed.third);
      }
    }
    if (!verified) {
      JSON_SetLastError(json, kJSONErrorAuthenticate);
      JWS_DeserializeFree(&parsed);
      return false;
    }
  }
  // With verify off, the payload is loaded without any check.
  bool loaded = JSON_LoadBuffer(json, parsed.second.data(), parsed.payloadLength);
  JWS_DeserializeFree(&parsed);
  if (!loaded || !verify || claims == nullptr) return loaded;
  void* document = nullptr;
  JSON_GetDictionaryHandle(json, &document);
  // Claims see the payload's root. On failure the json is reset, so no rejected document stays
  // loaded.
  if (document == nullptr || !JWSClaims_Validate(claims, HeaderRoot(document))) {
    JSON_Reset(json);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// "x5c" and thumbprints
// ---------------------------------------------------------------------------------------------

namespace {
// The "x5c" list below the header's root; null without one.
void* X5CList(void* header) {
  void* list = nullptr;
  if (header == nullptr || !Dictionary_GetListByKey(HeaderRoot(header), "x5c", &list)) return nullptr;
  return list;
}

// x5c entries are standard Base64, not base64url. An empty entry or a count that differs from the
// announced size is refused.
bool DecodeCertificateText(void* list, void* item, std::string* der) {
  const char* entry = nullptr;
  if (!Dictionary_ItemGetStringPtr(list, item, &entry) || entry == nullptr) return false;
  int32_t entryLength = static_cast<int32_t>(strlen(entry));
  int32_t size = 0;
  if (!Base64_CalculateDecodeSize(entry, entryLength, &size) || size <= 0) return false;
  der->assign(static_cast<size_t>(size) + 1, '\0');
  int32_t count = 0;
  if (!Base64_Decode(entry, entryLength, der->data(), size + 1, &count) || count != size) return false;
  der->resize(static_cast<size_t>(count));
  return true;
}
}  // namespace

// Hashes the DER of the first x5c certificate and writes the digest as base64url. The text is
// emptied first, so it stays empty on any failure.
bool JWS_HeaderBase64ThumbprintFromX5C(void* header, const HashInterfaceStruct* hashInterface, char* text,
                                       int32_t capacity) {
  Debug_CheckPointer(hashInterface);
  if (capacity > 0) text[0] = 0;
  void* list = X5CList(header);
  void* first = nullptr;
  if (list == nullptr || !Dictionary_ItemGetFirst(list, &first) || first == nullptr) return false;
  std::string der;
  if (!DecodeCertificateText(list, first, &der)) return false;
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!Hash_QuickDigest(hashInterface, der.data(), static_cast<int32_t>(der.size()), digest, sizeof(digest)))
    return false;
  int32_t count = 0;
  return Base64_UrlEncode(digest, static_cast<int32_t>(hashInterface->DigestSize), text, capacity, &count);
}

// Entries are decoded in order. A failure answers false but leaves the certificates already added
// in the vector, so the caller must still call JWS_X509ListRelease. An empty list answers true and
// adds nothing.
bool JWS_HeaderX509ListFromX5C(void* header, std::vector<X509Struct*>* certificates) {
  Debug_CheckPointer(certificates);
  void* list = X5CList(header);
  if (list == nullptr) return false;
  void* item = nullptr;
  Dictionary_ItemGetFirst(list, &item);
  for (; item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    std::string der;
    if (!DecodeCertificateText(list, item, &der)) return false;
    ScopedASN1Tree tree;
    if (!tree.Decode(der.data(), static_cast<int32_t>(der.size())) || tree.First() == nullptr) return false;
    X509Struct* certificate = nullptr;
    X509_Create(&certificate);
    if (!X509_Build(certificate, tree.First())) {
      X509_Release(&certificate);
      return false;
    }
    certificates->push_back(certificate);
  }
  return true;
}

bool JWS_X509ListRelease(std::vector<X509Struct*>* certificates) {
  Debug_CheckPointer(certificates);
  for (X509Struct*& certificate : *certificates) X509_Release(&certificate);
  certificates->clear();
  return true;
}

// Certificates decoded before a failure still go to the chain. The answer tells only whether the
// whole list decoded.
bool JWS_HeaderX509ChainHandleFromX5C(void* header, core::X509Chain* chain) {
  Debug_CheckPointer(chain);
  std::vector<X509Struct*> certificates;
  const bool whole = JWS_HeaderX509ListFromX5C(header, &certificates);
  for (X509Struct*& certificate : certificates) X509Chain_Move(chain, &certificate);
  return whole;
}

// Every thumbprint member present must match the certificate: x5t as SHA-1, x5t#S256 as SHA-256.
// At least one of them must be present, so a header with neither answers false.
bool JWS_HeaderMatchesThumbprint(void* header, X509Struct* certificate) {
  struct Member {
    const char* name;
    const HashInterfaceStruct* hashInterface;
  };
  const Member members[] = {{"x5t", &SHA1_INTERFACE}, {"x5t#S256", &SHA256_INTERFACE}};
  void* root = HeaderRoot(header);
  int32_t named = 0;
  for (const Member& member : members) {
    const char* wanted = nullptr;
    if (!Dictionary_GetStringPtrByKey(root, member.name, &wanted) || wanted == nullptr) continue;
    named++;
    uint8_t digest[HASH_MAXSIZE] = {};
    if (!X509_Thumbprint(certificate, member.hashInterface, digest, sizeof(digest))) return false;
    char encoded[2 * HASH_MAXSIZE] = {};
    int32_t count = 0;
    Base64_UrlEncode(digest, static_cast<int32_t>(member.hashInterface->DigestSize), encoded, sizeof(encoded),
                     &count);
    if (strcmp(encoded, wanted) != 0) return false;
  }
  return named > 0;
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

namespace {
// The header JSON text: one unnamed dictionary with the extra members, then "alg".
std::string HeaderJSON(void* extraHeader, int32_t id) {
  void* header = nullptr;
  Dictionary_Create(&header);
  void* object = nullptr;
  Dictionary_AddDictionary(header, nullptr, &object, nullptr);
  // The extra members are merged first and "alg" is set after them, so a caller-supplied "alg" is
  // always replaced by the id's name.
  if (extraHeader != nullptr) Dictionary_Merge(object, HeaderRoot(extraHeader), kDictionaryMergeOverwrite);
  Dictionary_SetStringByKey(object, "alg", JWS_TranslateAlgorithm(id));
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetMinify(json, true);
  JSON_SetDictionaryHandle(json, header);
  int32_t size = 0;
  JSON_SaveBufferEstimate(json, &size);
  // The estimate plus one byte leaves room for a terminator, and the string is then cut to the
  // bytes actually written.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  int32_t written = 0;
  JSON_SaveBuffer(json, text.data(), size + 1, &written);
  text.resize(static_cast<size_t>(written));
  JSON_Release(&json);
  Dictionary_Release(&header);
  return text;
}

std::string DocumentJSON(void* json) {
  int32_t size = 0;
  JSON_SaveBufferEstimate(json, &size);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  int32_t written = 0;
  JSON_SaveBuffer(json, text.data(), size + 1, &written);
  text.resize(static_cast<size_t>(written));
  return text;
}

int32_t EncodedSize(int32_t length) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(length, &size);
  return size;
}
}  // namespace

// Builds the compact text header.payload.signature. The HMAC is taken over the encoded
// "header.payload" text itself. The result is copied into text cut to capacity, so
// JWS_KeyEncodeEstimate gives the room needed.
bool JWS_KeyEncode(void* json, void* extraHeader, int32_t id, const void* key, int32_t keyLength, char* text,
                   int32_t capacity) {
  if (capacity > 0) text[0] = 0;
  // Only keyed digests are produced here; a public-key id gives no text rather than a wrong one.
  if (!JWS_IsHS(id) || capacity <= 0) return true;
  std::string output;
  auto append = [&output](const std::string& bytes) {
    std::string encoded(static_cast<size_t>(EncodedSize(static_cast<int32_t>(bytes.size()))) + 1, '\0');
    int32_t count = 0;
    Base64_UrlEncode(bytes.data(), static_cast<int32_t>(bytes.size()), encoded.data(),
                     static_cast<int32_t>(encoded.size()), &count);
    output.append(encoded.data(), static_cast<size_t>(count));
  };
  append(HeaderJSON(extraHeader, id));
  output.push_back('.');
  append(DocumentJSON(json));
  const HashInterfaceStruct* hashInterface = JWS_GetHashInterface(id);
  uint8_t digest[HASH_MAXSIZE] = {};
  HMAC_QuickDigest(hashInterface, output.data(), static_cast<int32_t>(output.size()), key, keyLength, digest,
                   sizeof(digest));
  output.push_back('.');
  // The signature is the full digest, for example 48 bytes for HS384.
  append(std::string(reinterpret_cast<const char*>(digest), static_cast<size_t>(hashInterface->DigestSize)));
  String_CopyLength(text, output.c_str(), capacity);
  return true;
}

// The sum covers the encoded header, the encoded payload, two dots and the encoding of
// HASH_MAXSIZE bytes, an upper bound for any digest. Both JSON texts are built once more to
// measure them.
bool JWS_KeyEncodeEstimate(void* json, void* extraHeader, int32_t id, int32_t* size) {
  Debug_CheckPointer(size);
  *size = EncodedSize(static_cast<int32_t>(HeaderJSON(extraHeader, id).size())) +
          EncodedSize(static_cast<int32_t>(DocumentJSON(json).size())) + 2 + EncodedSize(HASH_MAXSIZE);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Claims
// ---------------------------------------------------------------------------------------------

bool JWSClaims_Create(void** claims) {
  Debug_CheckPointer(claims);
  // JWSClaims_Delete is registered as the destructor that runs when the class is destroyed.
  JWSClaims* self = Class_Create(JWSClaims, kJWSClaimsTag, JWSClaims_Delete, 0);
  *claims = self;
  return true;
}

bool JWSClaims_Add(void* claims, void* user, JWSClaimFunction function) {
  JWSClaims* self = JWSClaims_Self(claims);
  Debug_CheckPointer(reinterpret_cast<void*>(function));
  // Duplicates are allowed, and each entry runs in turn.
  self->validators.push_back({function, user});
  return true;
}

// The first failing validator stops the run. With no validators, every payload passes.
bool JWSClaims_Validate(void* claims, void* payload) {
  JWSClaims* self = JWSClaims_Self(claims);
  for (const JWSClaimEntry& entry : self->validators) {
    if (!entry.function(payload, entry.user)) return false;
  }
  return true;
}

void* JWSClaims_AddRef(void* claims) { return Class_AddRef(JWSClaims_Self(claims)); }
int32_t JWSClaims_Release(void** claims) { return Class_Release(claims); }

bool JWSClaims_GetInstanceId(void* claims, char* buffer, int32_t capacity) {
  JWSClaims* self = JWSClaims_Self(claims);
  Debug_CheckPointer(buffer);
  // At most the smaller of capacity and kInstanceIdSize is copied.
  String_CopyLength(buffer, self->header.InstanceId, std::min(capacity, kInstanceIdSize));
  return true;
}

// The hook is global, so it affects every claims object. Null brings back the real clock.
bool JWSClaims_SetClockHook(JWSClockFunction clock) {
  gClock = clock;
  return true;
}

bool JWSClaim_Exp(void* payload, void* user) {
  double exp = 0;
  bool present = false;
  // An absent claim passes only when user is non-null. A present but non-numeric claim always
  // fails.
  if (!ReadNumericClaim(payload, "exp", &exp, &present)) return !present && user != nullptr;
  double now = CurrentSeconds();
  // Expiry is inclusive: at now 1000 and exp 1000, the token is already refused.
  if (now >= exp) {
    Log_Debug("JWS claim exp failed validation (%.0f >= %.0f)", now, exp);
    return false;
  }
  return true;
}

bool JWSClaim_Nbf(void* payload, void* user) {
  double nbf = 0;
  bool present = false;
  if (!ReadNumericClaim(payload, "nbf", &nbf, &present)) return !present && user != nullptr;
  double now = CurrentSeconds();
  // At now equal to nbf the token is accepted. Only a time strictly before nbf fails.
  if (now < nbf) {
    Log_Debug("JWS claim nbf failed validation (%.0f < %.0f)", now, nbf);
    return false;
  }
  return true;
}
