// The certificate store list: asks its member stores in order, so that trust can be composed (the
// application's stores, a store and its fallback). The first explicit distrust ends the walk.
#include <list>
#include <utility>

#include "core/core.h"
#include "crypto/certstore-internal.h"
#include "crypto/certstore.h"

namespace {

struct CertStoreListStruct {
  ClassHeader header;
  CertStoreInterfaceStruct* interface;
  CriticalSection lock;  // recursive; held across the calls into members
  std::list<CertStoreInterfaceStruct*> members;  // one reference each
};

CertStoreListStruct* CertStoreList_Self(void* handle) {
  return Class_CheckTagAs<CertStoreListStruct>(handle, kCertStoreListTag, __FILE__, __LINE__);
}

void ReleaseMembers(std::list<CertStoreInterfaceStruct*>* members) {
  for (CertStoreInterfaceStruct*& member : *members) CertStoreInterface_Release(&member);
  members->clear();
}

bool CertStoreList_Delete(void** handle) {
  CertStoreListStruct* self = CertStoreList_Self(*handle);
  ReleaseMembers(&self->members);
  CriticalSection_Delete(&self->lock);
  CertStore_DeleteOwnedInterface(&self->interface);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Asks each member in turn; ask(member) answers the member's trust and sets *distrust when the
// member explicitly distrusts.
template <typename Ask>
bool WalkMembers(CertStoreListStruct* self, bool* distrust, Ask&& ask) {
  core::ScopedCriticalSection hold(self->lock);
  *distrust = false;
  for (CertStoreInterfaceStruct* member : self->members) {
    if (ask(member)) return true;
    if (*distrust) return false;
  }
  return false;
}

bool CertStoreList_X509IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
  return WalkMembers(CertStoreList_Self(user), distrust, [&](CertStoreInterfaceStruct* member) {
    return CertStoreInterface_X509IsTrusted(member, certificate, distrust);
  });
}

bool CertStoreList_X509IsTrustedJWS(CertStoreInterfaceStruct*, void* user, void* header, CryptAsymmetric* key,
                                    bool* distrust) {
  *key = nullptr;
  return WalkMembers(CertStoreList_Self(user), distrust, [&](CertStoreInterfaceStruct* member) {
    return CertStoreInterface_X509IsTrustedJWS(member, header, key, distrust);
  });
}

}  // namespace

bool CertStoreList_Create(void** list) {
  Debug_CheckPointer(list);
  auto* self = Class_Create(CertStoreListStruct, kCertStoreListTag, CertStoreList_Delete, kClassCreateInstanceId);
  CriticalSection_Create(&self->lock);
  self->interface = CertStore_CreateOwnedInterface(self);
  CertStoreInterface_SetX509IsTrustedCallback(self->interface, self, CertStoreList_X509IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(self->interface, self, CertStoreList_X509IsTrustedJWS);
  *list = self;
  return true;
}

CertStoreInterfaceStruct* CertStoreList_GetInterfaceHandle(void* list) {
  CertStoreListStruct* self = CertStoreList_Self(list);
  return CertStore_RetainInterface(self, self->interface);
}

void* CertStoreList_AddRef(void* list) { return Class_AddRef(CertStoreList_Self(list)); }

int32_t CertStoreList_Release(void** list) {
  Debug_CheckPointer(list);
  CertStoreList_Self(*list);
  return Class_Release(list);
}

bool CertStoreList_GetInstanceId(void* list, char* buffer, int32_t capacity) {
  return CertStore_CopyInstanceId(&CertStoreList_Self(list)->header, buffer, capacity);
}

bool CertStoreList_Add(void* list, CertStoreInterfaceStruct* interface) {
  CertStoreListStruct* self = CertStoreList_Self(list);
  CertStoreInterfaceStruct* member = CertStoreInterface_AddRef(interface);
  core::ScopedCriticalSection hold(self->lock);
  self->members.push_back(member);
  return true;
}

bool CertStoreList_Reset(void* list) {
  CertStoreListStruct* self = CertStoreList_Self(list);
  std::list<CertStoreInterfaceStruct*> removed;
  {
    core::ScopedCriticalSection hold(self->lock);
    removed.swap(self->members);
  }
  // Outside the lock: a member's last release may free a store that takes locks of its own.
  ReleaseMembers(&removed);
  return true;
}
