// The key certificate store: holds the key bytes of keyed signatures (an HMAC secret, or a DER
// SubjectPublicKeyInfo), decoded from Base64; it trusts no certificate and no JWS header.
#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <vector>

#include "core/base64.h"
#include "core/core.h"
#include "crypto/certstore-internal.h"
#include "crypto/certstore.h"

namespace {

// The interface hands this struct to each callback as its user pointer; it holds at most one key,
// replaced by each Decode.
struct CertStoreKeyStruct {
  ClassHeader header;
  CertStoreInterfaceStruct* interface;
  std::vector<uint8_t> key;  // empty while the store holds no key
};

CertStoreKeyStruct* CertStoreKey_Self(void* handle) {
  return Class_CheckTagAs<CertStoreKeyStruct>(handle, kCertStoreKeyTag, __FILE__, __LINE__);
}

// A secret leaves no copy behind in freed memory.
void WipeKey(std::vector<uint8_t>* key) {
  // OPENSSL_cleanse is used because a plain memset before clear may be dropped as a dead store.
  if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
  key->clear();
}

bool CertStoreKey_Delete(void** handle) {
  CertStoreKeyStruct* self = CertStoreKey_Self(*handle);
  // The secret is wiped before the object is freed.
  WipeKey(&self->key);
  CertStore_DeleteOwnedInterface(&self->interface);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The pointer aims into the store's vector and stays valid until the next Decode or the store's
// destruction. An empty store fails, so no caller goes on with zero key bytes.
bool CertStoreKey_GetKey(CertStoreInterfaceStruct*, void* user, const uint8_t** key, int32_t* length) {
  CertStoreKeyStruct* self = CertStoreKey_Self(user);
  if (self->key.empty()) return false;
  *key = self->key.data();
  *length = static_cast<int32_t>(self->key.size());
  return true;
}

// This store vouches for nothing: it never trusts or distrusts, so in a store list it neither adds
// trust nor vetoes it.
bool CertStoreKey_X509IsTrusted(CertStoreInterfaceStruct*, void*, X509Struct*, bool* distrust) {
  *distrust = false;
  return false;
}

bool CertStoreKey_X509IsTrustedJWS(CertStoreInterfaceStruct*, void*, void*, CryptAsymmetric* key, bool* distrust) {
  *key = nullptr;
  *distrust = false;
  return false;
}

}  // namespace

bool CertStoreKey_Create(void** store) {
  Debug_CheckPointer(store);
  auto* self = Class_Create(CertStoreKeyStruct, kCertStoreKeyTag, CertStoreKey_Delete, kClassCreateInstanceId);
  self->interface = CertStore_CreateOwnedInterface(self);
  CertStoreInterface_SetGetKeyCallback(self->interface, self, CertStoreKey_GetKey);
  CertStoreInterface_SetX509IsTrustedCallback(self->interface, self, CertStoreKey_X509IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(self->interface, self, CertStoreKey_X509IsTrustedJWS);
  *store = self;
  return true;
}

CertStoreInterfaceStruct* CertStoreKey_GetInterfaceHandle(void* store) {
  CertStoreKeyStruct* self = CertStoreKey_Self(store);
  return CertStore_RetainInterface(self, self->interface);
}

void* CertStoreKey_AddRef(void* store) { return Class_AddRef(CertStoreKey_Self(store)); }

int32_t CertStoreKey_Release(void** store) {
  Debug_CheckPointer(store);
  CertStoreKey_Self(*store);
  return Class_Release(store);
}

bool CertStoreKey_GetInstanceId(void* store, char* buffer, int32_t capacity) {
  return CertStore_CopyInstanceId(&CertStoreKey_Self(store)->header, buffer, capacity);
}

bool CertStoreKey_Decode(void* store, const char* base64Text) {
  CertStoreKeyStruct* self = CertStoreKey_Self(store);
  Debug_CheckPointer(base64Text);
  // The old key is wiped first, so any failure leaves the store empty rather than holding the
  // previous key.
  WipeKey(&self->key);
  size_t textLength = strlen(base64Text);
  // The Base64 routines take int32 lengths; longer text is refused rather than truncated.
  if (textLength > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  int32_t length = static_cast<int32_t>(textLength);
  int32_t size = 0;
  // An empty key would make every keyed signature forgeable: no bytes is no key.
  if (!Base64_CalculateDecodeSize(base64Text, length, &size) || size <= 0) return false;
  std::vector<uint8_t> decoded(static_cast<size_t>(size));
  int32_t count = 0;
  // Standard Base64 here, not base64url as in the JWKS store. A failed decode wipes the partly
  // filled buffer.
  if (!Base64_Decode(base64Text, length, decoded.data(), size, &count) || count <= 0) {
    WipeKey(&decoded);
    return false;
  }
  // Trimmed to the bytes actually decoded before it becomes the store's key.
  decoded.resize(static_cast<size_t>(count));
  self->key = std::move(decoded);
  return true;
}
