// The platform certificate store: the system's trust evaluation, and JWS keys whose "x5c"
// certificates lead to a certificate the system trusts.
#include "core/core.h"
#include "core/linux/platform.h"
#include "crypto/certstore-internal.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

namespace {

struct CertStorePlatformStruct {
  ClassHeader header;
  CertStoreInterfaceStruct* interface;
};

CertStorePlatformStruct* CertStorePlatform_Self(void* handle) {
  return Class_CheckTagAs<CertStorePlatformStruct>(handle, kCertStorePlatformTag, __FILE__, __LINE__);
}

bool CertStorePlatform_Delete(void** handle) {
  CertStorePlatformStruct* self = CertStorePlatform_Self(*handle);
  CertStore_DeleteOwnedInterface(&self->interface);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A certificate whose DER bytes cannot be read is untrusted but not distrusted. The system's
// denied flag becomes the distrust flag, and a denial cancels any "trusted" result, which matches
// the interface rule.
bool CertStorePlatform_X509IsTrusted(CertStoreInterfaceStruct*, void*, X509Struct* certificate, bool* distrust) {
  *distrust = false;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  if (!X509_GetASN1(certificate, &bytes, &length)) return false;
  bool denied = false;
  const bool trusted = Platform_AuthenticateCertificate(bytes, length, true, &denied);
  *distrust = denied;
  return trusted && !denied;
}

// The distrust argument is left untouched here. The interface call has already set it to false, so
// this store never reports distrust for a JWS.
bool CertStorePlatform_X509IsTrustedJWS(CertStoreInterfaceStruct* interface, void*, void* header,
                                        CryptAsymmetric* key, bool*) {
  *key = nullptr;
  core::X509Chain chain;
  if (!CertStore_ChainFromHeader(header, &chain)) return false;
  // CertStore_ChainFromHeader returns false for an empty "x5c" array, so index 0 always exists
  // here. It holds the first certificate as given in the header.
  X509Struct* first = chain.At(0);
  // The first certificate is verified through the chain against this store's own interface, so the
  // platform's certificate trust decides the JWS.
  if (!chain.VerifyX509(first, interface)) return false;
  CryptAsymmetric publicKey = nullptr;
  if (!X509_GetCryptAsymmetricHandle(first, &publicKey) || publicKey == nullptr) return false;
  *key = CryptAsymmetric_AddRef(publicKey);
  return true;
}

}  // namespace

// Same wiring as the other stores. There is no AddRef entry point, so holders keep the store alive
// through the interface handle.
bool CertStorePlatform_Create(void** store) {
  Debug_CheckPointer(store);
  auto* self =
      Class_Create(CertStorePlatformStruct, kCertStorePlatformTag, CertStorePlatform_Delete, kClassCreateInstanceId);
  self->interface = CertStore_CreateOwnedInterface(self);
  CertStoreInterface_SetX509IsTrustedCallback(self->interface, self, CertStorePlatform_X509IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(self->interface, self, CertStorePlatform_X509IsTrustedJWS);
  *store = self;
  return true;
}

CertStoreInterfaceStruct* CertStorePlatform_GetInterfaceHandle(void* store) {
  CertStorePlatformStruct* self = CertStorePlatform_Self(store);
  return CertStore_RetainInterface(self, self->interface);
}

// The tag check comes before Class_Release, so only a platform store is released here.
int32_t CertStorePlatform_Release(void** store) {
  Debug_CheckPointer(store);
  CertStorePlatform_Self(*store);
  return Class_Release(store);
}

bool CertStorePlatform_GetInstanceId(void* store, char* buffer, int32_t capacity) {
  return CertStore_CopyInstanceId(&CertStorePlatform_Self(store)->header, buffer, capacity);
}
