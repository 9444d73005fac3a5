// The JSON Web Key Set certificate store: trusts certificates whose thumbprints the set lists as
// signing keys, and hands out the RSA or EC public key that a JWS header names.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "crypto/asymmetric.h"
#include "crypto/bigint.h"
#include "crypto/certstore-internal.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "crypto/x509.h"

namespace {

// One buffer size serves every thumbprint text here, whichever digest produced it, and the SHA-256
// and SHA-1 lookups below reuse it.
constexpr int32_t kThumbprintCapacity = 320;

// The interface hands this struct to each callback as its user pointer, so the callbacks recover
// it through CertStoreJWKS_Self.
struct CertStoreJWKSStruct {
  ClassHeader header;
  CertStoreInterfaceStruct* interface;
  void* set;  // Dictionary, the store's own copy of the key set
};

// Every entry point and callback passes its handle through this tag check before it touches any
// field.
CertStoreJWKSStruct* CertStoreJWKS_Self(void* handle) {
  return Class_CheckTagAs<CertStoreJWKSStruct>(handle, kCertStoreJWKSTag, __FILE__, __LINE__);
}

// Registered with Class_Create as the destroy routine; it releases the key set, empties the owned
// interface and frees the object, in that order.
bool CertStoreJWKS_Delete(void** handle) {
  CertStoreJWKSStruct* self = CertStoreJWKS_Self(*handle);
  if (self->set != nullptr) Dictionary_Release(&self->set);
  CertStore_DeleteOwnedInterface(&self->interface);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A document loaded from JSON text sits below one unnamed root item.
void* RootOf(void* dictionary) {
  void* root = nullptr;
  Dictionary_SkipRoot(dictionary, &root);
  // A dictionary with no root item is used as it is, so both loaded documents and sets built in
  // memory are accepted.
  return root != nullptr ? root : dictionary;
}

// True only when the member exists as a string and matches byte for byte. A null expected value
// never matches, so an ES identifier with no curve name rejects every key.
bool MemberEquals(void* dictionary, const char* name, const char* expected) {
  const char* value = nullptr;
  return expected != nullptr && Dictionary_GetStringPtrByKey(dictionary, name, &value) && value != nullptr &&
         strcmp(value, expected) == 0;
}

// The JWK curve name of each ES algorithm.
const char* CurveNameOf(int32_t id) {
  switch (id) {
    case kJWSAlgorithmES256: return "P-256";
    case kJWSAlgorithmES384: return "P-384";
    case kJWSAlgorithmES512: return "P-521";
    // Any other identifier gives null, which MemberEquals treats as no match.
    default: return nullptr;
  }
}

// The key's own kind must be the one the algorithm verifies with; nothing is inferred from the
// members a key happens to carry.
bool KindFitsAlgorithm(void* key, int32_t id) {
  if (JWS_IsRS(id)) return MemberEquals(key, "kty", "RSA");
  if (JWS_IsES(id)) return MemberEquals(key, "kty", "EC") && MemberEquals(key, "crv", CurveNameOf(id));
  return false;
}

// A key qualifies only with use "sig", an alg naming exactly this algorithm, and the matching kty
// (and crv for EC). Keys without use or alg are never chosen. Example: a P-256 key with alg ES256
// fits ES256 but not ES384.
bool KeyFitsAlgorithm(void* key, int32_t id) {
  const char* algorithm = nullptr;
  if (!MemberEquals(key, "use", "sig")) return false;
  if (!Dictionary_GetStringPtrByKey(key, "alg", &algorithm) || algorithm == nullptr) return false;
  return JWS_TranslateAlgorithmString(algorithm) == id && KindFitsAlgorithm(key, id);
}

// The first signing key of the set for the algorithm whose identifier member equals the value.
void* FindKey(void* set, int32_t id, const char* identifier, const char* value) {
  void* keys = nullptr;
  // A set without a keys list finds nothing.
  if (!Dictionary_GetListByKey(set, "keys", &keys) || keys == nullptr) return nullptr;
  void* item = nullptr;
  Dictionary_ItemGetFirst(keys, &item);
  for (; item != nullptr; Dictionary_ItemGetNext(keys, item, &item)) {
    void* key = nullptr;
    // Entries that are not objects are skipped rather than failing the search.
    if (!Dictionary_ItemCompareType(keys, item, kDictionaryTypeDictionary) ||
        !Dictionary_ItemGetDictionaryHandle(keys, item, &key) || key == nullptr) {
      continue;
    }
    // The first match in list order wins; later keys with the same identifier are never looked at.
    if (KeyFitsAlgorithm(key, id) && MemberEquals(key, identifier, value)) return key;
  }
  return nullptr;
}

// Lets ReadMagnitude drop its number on every early return.
struct BigIntDeleter {
  void operator()(BigInt* number) const { BigInt_Delete(&number); }
};
typedef std::unique_ptr<BigInt, BigIntDeleter> ScopedBigInt;

// A base64url member as an unsigned big-endian number; a missing, empty or malformed member fails.
ScopedBigInt ReadMagnitude(void* key, const char* name) {
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(key, name, &text) || text == nullptr) return nullptr;
  const int32_t length = static_cast<int32_t>(strlen(text));
  int32_t size = 0;
  if (!Base64_CalculateDecodeSize(text, length, &size) || size <= 0) return nullptr;
  // The decoder gets one spare byte beyond the computed size. The check that count equals size
  // then rejects any text whose decoded length differs from the computed one.
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  int32_t count = 0;
  if (!Base64_UrlDecode(text, length, bytes.data(), size + 1, &count) || count != size) return nullptr;
  BigInt* number = nullptr;
  BigInt_Create(&number);
  ScopedBigInt scoped(number);
  if (!BigInt_ImportBinary(number, bytes.data(), count)) return nullptr;
  return scoped;
}

// RSA keys supply e then n, EC keys x then y, as the first and second numbers of the public pair.
// Both must read before the pair is set into output.
bool LoadKey(void* key, int32_t id, CryptAsymmetric output) {
  const char* firstName = JWS_IsRS(id) ? "e" : "x";
  const char* secondName = JWS_IsRS(id) ? "n" : "y";
  // The names are picked before this check, but nothing is read for any other family.
  if (!JWS_IsRS(id) && !JWS_IsES(id)) return false;
  ScopedBigInt first = ReadMagnitude(key, firstName);
  ScopedBigInt second = ReadMagnitude(key, secondName);
  if (first == nullptr || second == nullptr) return false;
  return CryptAsymmetric_SetPublicKeyPair(output, first.get(), second.get());
}

// The digest of DER bytes as base64url text without fill characters.
bool ThumbprintText(X509Struct* certificate, const HashInterfaceStruct* hashInterface, char* text,
                    int32_t capacity) {
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!X509_Thumbprint(certificate, hashInterface, digest, sizeof(digest))) return false;
  int32_t count = 0;
  return Base64_UrlEncode(digest, static_cast<int32_t>(hashInterface->DigestSize), text, capacity, &count);
}

// Never distrusts: a certificate absent from the set is only untrusted. The certificate's own hash
// picks the RS algorithm, so only keys declared for it with kty RSA can vouch. The SHA-256
// thumbprint against x5t#S256 is tried before the SHA-1 one against x5t.
bool CertStoreJWKS_X509IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
  CertStoreJWKSStruct* self = CertStoreJWKS_Self(user);
  *distrust = false;
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!X509_GetHashInterface(certificate, &hashInterface)) return false;
  const int32_t id = JWS_GetAlgorithmRS(hashInterface);
  // A hash with no RS algorithm leaves the certificate untrusted.
  if (id == kJWSAlgorithmUnknown) return false;
  void* set = RootOf(self->set);
  char thumbprint[kThumbprintCapacity] = {};
  if (ThumbprintText(certificate, &SHA256_INTERFACE, thumbprint, sizeof(thumbprint)) &&
      FindKey(set, id, "x5t#S256", thumbprint) != nullptr) {
    return true;
  }
  return ThumbprintText(certificate, &SHA1_INTERFACE, thumbprint, sizeof(thumbprint)) &&
         FindKey(set, id, "x5t", thumbprint) != nullptr;
}

// An empty key bound to the table of the algorithm's family, on the algorithm's curve for ES.
bool CreateOutputKey(int32_t id, CryptAsymmetric* key) {
  // The key exists even when binding fails, so the caller releases it on false.
  CryptAsymmetric_Create(key);
  if (JWS_IsES(id)) {
    return CryptAsymmetric_ResetInterface(*key, &ECDSA_INTERFACE) &&
           CryptAsymmetric_InitParams(*key, JWS_TranslateAlgorithmOid(id));
  }
  return CryptAsymmetric_ResetInterface(*key, &RSA_INTERFACE);
}

// On success *key holds a new public key that the caller owns; on every failure it stays null.
// Lookup order is the header's kid, x5t#S256 and x5t members, then thumbprints computed from x5c,
// SHA-256 before SHA-1. The first key that is found and loads ends the search.
bool CertStoreJWKS_X509IsTrustedJWS(CertStoreInterfaceStruct*, void* user, void* header, CryptAsymmetric* key,
                                    bool* distrust) {
  CertStoreJWKSStruct* self = CertStoreJWKS_Self(user);
  *key = nullptr;
  *distrust = false;
  int32_t id = kJWSAlgorithmUnknown;
  if (header == nullptr || !JWS_HeaderGetAlgorithm(header, &id)) return false;
  // HS documents are keyed by a shared secret, which a key set of public keys never supplies.
  if (!JWS_IsRS(id) && !JWS_IsES(id)) return false;
  CryptAsymmetric candidate = nullptr;
  if (!CreateOutputKey(id, &candidate)) {
    CryptAsymmetric_Release(&candidate);
    return false;
  }
  void* set = RootOf(self->set);
  // Both the stored set and the header may be loaded JSON, so each is stepped past its root.
  void* headerRoot = RootOf(header);
  auto tryIdentifier = [&](const char* identifier, const char* value) {
    void* found = FindKey(set, id, identifier, value);
    // A found key that fails to load does not stop the search; the next identifier is tried with
    // the same candidate.
    return found != nullptr && LoadKey(found, id, candidate);
  };
  auto tryHeaderMember = [&](const char* name) {
    const char* value = nullptr;
    // The header member's name is also the set member's name, so kid matches kid and x5t matches
    // x5t.
    return Dictionary_GetStringPtrByKey(headerRoot, name, &value) && value != nullptr && tryIdentifier(name, value);
  };
  auto tryX5C = [&](const HashInterfaceStruct* hashInterface, const char* identifier) {
    char thumbprint[kThumbprintCapacity] = {};
    // This thumbprint is computed from the header's own certificates, not taken from a header
    // member.
    return JWS_HeaderBase64ThumbprintFromX5C(header, hashInterface, thumbprint, sizeof(thumbprint)) &&
           tryIdentifier(identifier, thumbprint);
  };
  const bool found = tryHeaderMember("kid") || tryHeaderMember("x5t#S256") || tryHeaderMember("x5t") ||
                     tryX5C(&SHA256_INTERFACE, "x5t#S256") || tryX5C(&SHA1_INTERFACE, "x5t");
  if (!found) {
    CryptAsymmetric_Release(&candidate);
    return false;
  }
  *key = candidate;
  return true;
}

}  // namespace

bool CertStoreJWKS_Create(void** store) {
  Debug_CheckPointer(store);
  auto* self = Class_Create(CertStoreJWKSStruct, kCertStoreJWKSTag, CertStoreJWKS_Delete, kClassCreateInstanceId);
  Dictionary_Create(&self->set);
  self->interface = CertStore_CreateOwnedInterface(self);
  CertStoreInterface_SetX509IsTrustedCallback(self->interface, self, CertStoreJWKS_X509IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(self->interface, self, CertStoreJWKS_X509IsTrustedJWS);
  *store = self;
  return true;
}

bool CertStoreJWKS_SetJWKSHandle(void* store, void* dictionary) {
  CertStoreJWKSStruct* self = CertStoreJWKS_Self(store);
  Debug_CheckPointer(dictionary);
  Dictionary_Sync(self->set, dictionary, nullptr, nullptr);
  return true;
}

CertStoreInterfaceStruct* CertStoreJWKS_GetInterfaceHandle(void* store) {
  CertStoreJWKSStruct* self = CertStoreJWKS_Self(store);
  return CertStore_RetainInterface(self, self->interface);
}

void* CertStoreJWKS_AddRef(void* store) { return Class_AddRef(CertStoreJWKS_Self(store)); }

int32_t CertStoreJWKS_Release(void** store) {
  Debug_CheckPointer(store);
  CertStoreJWKS_Self(*store);
  return Class_Release(store);
}

bool CertStoreJWKS_GetInstanceId(void* store, char* buffer, int32_t capacity) {
  return CertStore_CopyInstanceId(&CertStoreJWKS_Self(store)->header, buffer, capacity);
}
