// The certificate store list: asks its member stores in order, so that trust can be composed (the
// application's stores, a store and its fallback). Explicit distrust from any member wins over
// trust from any other, whatever their order.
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

// Asks each member in turn; ask(member, &memberDistrust) answers the member's trust. A trusting
// member does not end the walk, since a later one may distrust the certificate; the first
// distrust does, as nothing after it can change the answer. onTrust is called for every member
// that trusts, onDistrust once when the answer turns out to be distrust.
template <typename Ask, typename Distrusted>
bool WalkMembers(CertStoreListStruct* self, bool* distrust, Ask&& ask, Distrusted&& onDistrust) {
  core::ScopedCriticalSection hold(self->lock);
  *distrust = false;
  bool trusted = false;
  for (CertStoreInterfaceStruct* member : self->members) {
    bool memberDistrust = false;
    if (ask(member, &memberDistrust)) trusted = true;
    if (memberDistrust) {
      *distrust = true;
      onDistrust();
      return false;
    }
  }
  return trusted;
}

bool CertStoreList_X509IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
  return WalkMembers(
      CertStoreList_Self(user), distrust,
      [&](CertStoreInterfaceStruct* member, bool* memberDistrust) {
        return CertStoreInterface_X509IsTrusted(member, certificate, memberDistrust);
      },
      [] {});
}

// The key comes from the first member that trusts the header; keys from later trusting members are
// given back, and so is the kept one when a member distrusts.
bool CertStoreList_X509IsTrustedJWS(CertStoreInterfaceStruct*, void* user, void* header, CryptAsymmetric* key,
                                    bool* distrust) {
  *key = nullptr;
  CryptAsymmetric kept = nullptr;
  const bool trusted = WalkMembers(
      CertStoreList_Self(user), distrust,
      [&](CertStoreInterfaceStruct* member, bool* memberDistrust) {
        CryptAsymmetric found = nullptr;
        const bool memberTrusts = CertStoreInterface_X509IsTrustedJWS(member, header, &found, memberDistrust);
        if (found != nullptr && kept == nullptr && memberTrusts) {
          kept = found;
        } else if (found != nullptr) {
          CryptAsymmetric_Release(&found);
        }
        return memberTrusts;
      },
      [&] {
        if (kept != nullptr) CryptAsymmetric_Release(&kept);
      });
  *key = trusted ? kept : nullptr;
  return trusted;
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
