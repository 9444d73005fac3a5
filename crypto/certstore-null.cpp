// The null certificate store: trusts nothing and distrusts nothing, so whatever relies on it fails
// closed (the fallback for an unknown store name).
#include "core/core.h"
#include "crypto/certstore-internal.h"
#include "crypto/certstore.h"

namespace {

struct CertStoreNullStruct {
  ClassHeader header;
  CertStoreInterfaceStruct* interface;
};

CertStoreNullStruct* CertStoreNull_Self(void* handle) {
  return Class_CheckTagAs<CertStoreNullStruct>(handle, kCertStoreNullTag, __FILE__, __LINE__);
}

// Passed to Class_Create as the deleter. It frees the owned interface before the object itself,
// because that interface's slots point at this store. It then nulls the caller's handle.
bool CertStoreNull_Delete(void** handle) {
  CertStoreNullStruct* self = CertStoreNull_Self(*handle);
  CertStore_DeleteOwnedInterface(&self->interface);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Answers "not trusted" without setting distrust, so a list containing this store still takes the
// other members' answers. A distrust flag here would override them.
bool CertStoreNull_X509IsTrusted(CertStoreInterfaceStruct*, void*, X509Struct*, bool* distrust) {
  *distrust = false;
  return false;
}

// Clears the key on every call. A false answer with no key is what the interface call reads as
// "not trusted".
bool CertStoreNull_X509IsTrustedJWS(CertStoreInterfaceStruct*, void*, void*, CryptAsymmetric* key, bool* distrust) {
  *key = nullptr;
  *distrust = false;
  return false;
}

}  // namespace

// The owned interface brings the AddRef and Release slots, and only the two trust slots are added
// here. With no GetKey slot, CertStoreInterface_GetKey on this store returns false.
bool CertStoreNull_Create(void** store) {
  Debug_CheckPointer(store);
  auto* self = Class_Create(CertStoreNullStruct, kCertStoreNullTag, CertStoreNull_Delete, kClassCreateInstanceId);
  self->interface = CertStore_CreateOwnedInterface(self);
  CertStoreInterface_SetX509IsTrustedCallback(self->interface, self, CertStoreNull_X509IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(self->interface, self, CertStoreNull_X509IsTrustedJWS);
  *store = self;
  return true;
}

// Adds a reference to the store. The caller gives it back with CertStoreInterface_Release on the
// returned handle.
CertStoreInterfaceStruct* CertStoreNull_GetInterfaceHandle(void* store) {
  CertStoreNullStruct* self = CertStoreNull_Self(store);
  return CertStore_RetainInterface(self, self->interface);
}

void* CertStoreNull_AddRef(void* store) { return Class_AddRef(CertStoreNull_Self(store)); }

// The Self call checks the tag first, so a handle of another class ends the process instead of
// being released.
int32_t CertStoreNull_Release(void** store) {
  Debug_CheckPointer(store);
  CertStoreNull_Self(*store);
  return Class_Release(store);
}

// Returns false for a capacity of zero or less, and when the id copy does not come out shorter
// than the capacity.
bool CertStoreNull_GetInstanceId(void* store, char* buffer, int32_t capacity) {
  return CertStore_CopyInstanceId(&CertStoreNull_Self(store)->header, buffer, capacity);
}
