// The certificate-store function table and the interface calls that every trust decision goes
// through; the trust-checking switch and the rules that hold for every store kind live here.
#include "crypto/certstore.h"

#include <string_view>
#include <vector>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/core.h"
#include "core/str.h"
#include "crypto/certstore-internal.h"
#include "crypto/jws.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

// A class tag, then the five slots; each slot is one 16-byte pair swapped atomically.
struct alignas(CALLBACK_ALIGN_BYTES) CertStoreInterfaceStruct {
  ClassTag tag;
  CallbackBase addRef;
  CallbackBase release;
  CallbackBase getKey;
  CallbackBase x509IsTrusted;
  CallbackBase x509IsTrustedJWS;
};

namespace {

CertStoreInterfaceStruct* CertStoreInterface_Self(void* handle) {
  return static_cast<CertStoreInterfaceStruct*>(Class_CheckBareTag(handle, kCertStoreInterfaceTag, __FILE__, __LINE__));
}

// The function of a slot that the caller cannot do without; an empty slot is misuse.
template <typename F>
F RequiredSlot(const CallbackBase* slot, void** user) {
  F function = nullptr;
  CallbackBase_Get(slot, user, &function);
  Debug_CheckPointer(function);
  return function;
}

// Slots of a store made by CertStore_CreateOwnedInterface: the user pointer is the store object.
bool OwnedStoreAddRef(CertStoreInterfaceStruct*, void* user) {
  Class_AddRef(user);
  return true;
}

bool OwnedStoreRelease(CertStoreInterfaceStruct** interface, void* user) {
  *interface = nullptr;
  Class_Release(&user);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interface calls
// ---------------------------------------------------------------------------------------------

bool CertStoreInterface_X509IsTrusted(CertStoreInterfaceStruct* interface, X509Struct* certificate, bool* distrust) {
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(interface);
  Debug_CheckPointer(distrust);
  void* user = nullptr;
  auto function = RequiredSlot<CertStoreX509IsTrustedCallback>(&self->x509IsTrusted, &user);
  *distrust = false;
  if (!Authenticate_Enabled()) return true;
  bool distrusted = false;
  bool trusted = function(self, user, certificate, &distrusted);
  *distrust = distrusted;
  // Explicit distrust wins over whatever else the store answered.
  return trusted && !distrusted;
}

bool CertStoreInterface_X509IsTrustedJWS(CertStoreInterfaceStruct* interface, void* header, CryptAsymmetric* key,
                                         bool* distrust) {
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(interface);
  Debug_CheckPointer(key);
  Debug_CheckPointer(distrust);
  void* user = nullptr;
  auto function = RequiredSlot<CertStoreX509IsTrustedJWSCallback>(&self->x509IsTrustedJWS, &user);
  *key = nullptr;
  *distrust = false;
  // Only with checking off may "trusted" come without a key: a signature check then passes
  // without verification, which is what switching checks off means.
  if (!Authenticate_Enabled()) return true;
  CryptAsymmetric found = nullptr;
  bool distrusted = false;
  bool trusted = function(self, user, header, &found, &distrusted);
  *distrust = distrusted;
  if (trusted && !distrusted && found != nullptr) {
    *key = found;
    return true;
  }
  // A store that trusts without a key must not let a signature pass unverified.
  if (found != nullptr) CryptAsymmetric_Release(&found);
  return false;
}

bool CertStoreInterface_GetKey(CertStoreInterfaceStruct* interface, const uint8_t** key, int32_t* length) {
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(interface);
  Debug_CheckPointer(key);
  Debug_CheckPointer(length);
  *key = nullptr;
  *length = 0;
  void* user = nullptr;
  CertStoreGetKeyCallback function = nullptr;
  if (!CallbackBase_Get(&self->getKey, &user, &function)) return false;
  const uint8_t* bytes = nullptr;
  int32_t count = 0;
  if (!function(self, user, &bytes, &count) || bytes == nullptr || count <= 0) return false;
  *key = bytes;
  *length = count;
  return true;
}

CertStoreInterfaceStruct* CertStoreInterface_AddRef(CertStoreInterfaceStruct* interface) {
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(interface);
  void* user = nullptr;
  RequiredSlot<CertStoreAddRefCallback>(&self->addRef, &user)(self, user);
  return self;
}

bool CertStoreInterface_Release(CertStoreInterfaceStruct** interface) {
  Debug_CheckPointer(interface);
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(*interface);
  void* user = nullptr;
  // Read before the call: the last release frees the store and with it this interface.
  auto function = RequiredSlot<CertStoreReleaseCallback>(&self->release, &user);
  function(interface, user);
  *interface = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// For store writers
// ---------------------------------------------------------------------------------------------

bool CertStoreInterface_Create(CertStoreInterfaceStruct** out) {
  Debug_CheckPointer(out);
  void* memory = Memory_AllocInt(CertStoreInterface_SizeOf(), kMemoryZeroFill, __FILE__, __LINE__);
  CertStoreInterface_Stack(memory);
  *out = static_cast<CertStoreInterfaceStruct*>(memory);
  return true;
}

bool CertStoreInterface_Delete(CertStoreInterfaceStruct** interface) {
  Debug_CheckPointer(interface);
  CertStoreInterface_Unstack(*interface);
  Memory_FreeInt(*interface, CertStoreInterface_SizeOf(), __FILE__, __LINE__);
  *interface = nullptr;
  return true;
}

bool CertStoreInterface_Stack(void* memory) {
  Debug_CheckPointer(memory);
  Debug_Assert((reinterpret_cast<uintptr_t>(memory) & (CALLBACK_ALIGN_BYTES - 1)) == 0, "Unaligned value");
  new (memory) CertStoreInterfaceStruct{};
  static_cast<CertStoreInterfaceStruct*>(memory)->tag = kCertStoreInterfaceTag;
  return true;
}

bool CertStoreInterface_Unstack(void* memory) {
  CertStoreInterfaceStruct* self = CertStoreInterface_Self(memory);
  for (CallbackBase* slot : {&self->addRef, &self->release, &self->getKey, &self->x509IsTrusted,
                             &self->x509IsTrustedJWS}) {
    CallbackBase_ResetReal(slot);
  }
  self->tag = 0;
  return true;
}

int32_t CertStoreInterface_SizeOf() { return static_cast<int32_t>(sizeof(CertStoreInterfaceStruct)); }

bool CertStoreInterface_SetAddRefCallback(CertStoreInterfaceStruct* interface, void* user,
                                          CertStoreAddRefCallback function) {
  return CallbackBase_Set(&CertStoreInterface_Self(interface)->addRef, false, user, function);
}

bool CertStoreInterface_SetReleaseCallback(CertStoreInterfaceStruct* interface, void* user,
                                           CertStoreReleaseCallback function) {
  return CallbackBase_Set(&CertStoreInterface_Self(interface)->release, false, user, function);
}

bool CertStoreInterface_SetGetKeyCallback(CertStoreInterfaceStruct* interface, void* user,
                                          CertStoreGetKeyCallback function) {
  return CallbackBase_Set(&CertStoreInterface_Self(interface)->getKey, false, user, function);
}

bool CertStoreInterface_SetX509IsTrustedCallback(CertStoreInterfaceStruct* interface, void* user,
                                                 CertStoreX509IsTrustedCallback function) {
  return CallbackBase_Set(&CertStoreInterface_Self(interface)->x509IsTrusted, false, user, function);
}

bool CertStoreInterface_SetX509IsTrustedJWSCallback(CertStoreInterfaceStruct* interface, void* user,
                                                    CertStoreX509IsTrustedJWSCallback function) {
  return CallbackBase_Set(&CertStoreInterface_Self(interface)->x509IsTrustedJWS, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// Shared by the store kinds
// ---------------------------------------------------------------------------------------------

CertStoreInterfaceStruct* CertStore_CreateOwnedInterface(void* store) {
  CertStoreInterfaceStruct* interface = nullptr;
  CertStoreInterface_Create(&interface);
  CertStoreInterface_SetAddRefCallback(interface, store, OwnedStoreAddRef);
  CertStoreInterface_SetReleaseCallback(interface, store, OwnedStoreRelease);
  return interface;
}

void CertStore_DeleteOwnedInterface(CertStoreInterfaceStruct** interface) {
  if (*interface != nullptr) CertStoreInterface_Delete(interface);
}

CertStoreInterfaceStruct* CertStore_RetainInterface(void* store, CertStoreInterfaceStruct* interface) {
  Class_AddRef(store);
  return interface;
}

bool CertStore_CopyInstanceId(const ClassHeader* header, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  return String_CopyLength(buffer, header->InstanceId, capacity) < capacity;
}

// The header's "x5c" array as a chain, in the order given; any entry that is not a certificate
// fails the whole array, and an empty array names no key.
bool CertStore_ChainFromHeader(void* header, core::X509Chain* chain) {
  if (header == nullptr || !JWS_HeaderX509ChainHandleFromX5C(header, chain) || chain->Count() == 0) {
    chain->Reset();
    return false;
  }
  return true;
}
