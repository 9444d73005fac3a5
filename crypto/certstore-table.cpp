// The certificate store table: stores registered under names (compared without regard to case) so
// that documents and scripts can refer to them. Built-in entries are added not removable and stay
// until the table goes.
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hashtbl.h"
#include "crypto/certstore.h"

namespace {

// Bucket count handed to HashTable_Create.
constexpr int32_t kCertStoreTableBuckets = 512;

// Allocated with new and kept in the hash table as its int64 value. The destructor gives back the
// entry's one store reference.
struct CertStoreTableEntry {
  std::string name;  // the hash table's key points at this copy
  bool removable = false;
  CertStoreInterfaceStruct* interface = nullptr;  // one reference

  ~CertStoreTableEntry() {
    if (interface != nullptr) CertStoreInterface_Release(&interface);
  }
};

struct CertStoreTableStruct {
  ClassHeader header;
  CriticalSection lock;  // recursive; held for the whole of every operation
  void* entries;         // HashTable of name -> CertStoreTableEntry*
};

CertStoreTableStruct* CertStoreTable_Self(void* handle) {
  return Class_CheckTagAs<CertStoreTableStruct>(handle, kCertStoreTableTag, __FILE__, __LINE__);
}

// Casts the member's int64 value back to the entry pointer that CertStoreTable_Add stored.
CertStoreTableEntry* EntryOf(void* entries, void* member) {
  int64_t value = 0;
  HashTable_MemberGetValue(entries, member, &value);
  return reinterpret_cast<CertStoreTableEntry*>(value);
}

// Unlinks the member; the caller releases the entry (outside the lock, since a store's last
// release may take locks of its own).
std::unique_ptr<CertStoreTableEntry> TakeEntry(void* entries, void** member) {
  // The value is read before the member is unlinked. The unique_ptr then owns the entry, so the
  // store is released wherever the caller drops it.
  std::unique_ptr<CertStoreTableEntry> entry(EntryOf(entries, *member));
  HashTable_MemberRemove(entries, member);
  return entry;
}

// Repeatedly takes the first member until none is left, since each TakeEntry unlinks it. The
// entries are destroyed by clear() only after the hash table, lock and object are gone.
bool CertStoreTable_Delete(void** handle) {
  CertStoreTableStruct* self = CertStoreTable_Self(*handle);
  std::vector<std::unique_ptr<CertStoreTableEntry>> released;
  void* member = nullptr;
  while (HashTable_MemberGetFirst(self->entries, &member)) released.push_back(TakeEntry(self->entries, &member));
  HashTable_Delete(&self->entries);
  CriticalSection_Delete(&self->lock);
  Class_Destroy(self);
  *handle = nullptr;
  released.clear();
  return true;
}

}  // namespace

bool CertStoreTable_Create(void** table) {
  Debug_CheckPointer(table);
  auto* self = Class_Create(CertStoreTableStruct, kCertStoreTableTag, CertStoreTable_Delete, kClassCreateInstanceId);
  CriticalSection_Create(&self->lock);
  // The key is a pointer, not the text. It points into the entry's own name, and both the value
  // and compare callbacks ignore case, so "Root" and "root" find the same entry.
  HashTable_Create(&self->entries, static_cast<int32_t>(sizeof(const char*)), kCertStoreTableBuckets);
  HashTable_SetKeyAssignCallback(self->entries, nullptr, HashTable_StringPointerKeyAssign);
  HashTable_SetValueCallback(self->entries, nullptr, HashTable_StringValueWithoutCase);
  HashTable_SetCompareCallback(self->entries, nullptr, HashTable_StringPointerCompareWithoutCase);
  *table = self;
  return true;
}

void* CertStoreTable_AddRef(void* table) { return Class_AddRef(CertStoreTable_Self(table)); }

int32_t CertStoreTable_Release(void** table) {
  Debug_CheckPointer(table);
  CertStoreTable_Self(*table);
  return Class_Release(table);
}

// For example, after Add("Root", false, a), a later Add("root", true, b) returns false, takes no
// reference to b, and a stays. A replaced entry is moved into `replaced`, which outlives the
// braced lock scope, so its store is released after the lock is let go.
bool CertStoreTable_Add(void* table, const char* name, bool removable, CertStoreInterfaceStruct* interface) {
  CertStoreTableStruct* self = CertStoreTable_Self(table);
  Debug_CheckPointer(name);
  std::unique_ptr<CertStoreTableEntry> replaced;
  {
    core::ScopedCriticalSection hold(self->lock);
    void* member = nullptr;
    if (HashTable_MemberFindByKey(self->entries, name, &member)) {
      if (!EntryOf(self->entries, member)->removable) return false;
      replaced = TakeEntry(self->entries, &member);
    }
    // The entry takes its own reference to the store. Its copied name serves as the hash key, so
    // the caller's string need not outlive the call.
    auto* entry = new CertStoreTableEntry{name, removable, CertStoreInterface_AddRef(interface)};
    HashTable_AddEx(self->entries, entry->name.c_str(), reinterpret_cast<int64_t>(entry), &member);
  }
  return true;
}

bool CertStoreTable_Remove(void* table, const char* name) {
  CertStoreTableStruct* self = CertStoreTable_Self(table);
  Debug_CheckPointer(name);
  // Declared before `hold`, so it is destroyed after the lock is released. Locals are destroyed in
  // reverse order, which keeps the store's last release outside the lock.
  std::unique_ptr<CertStoreTableEntry> removed;
  core::ScopedCriticalSection hold(self->lock);
  void* member = nullptr;
  if (!HashTable_MemberFindByKey(self->entries, name, &member)) return false;
  if (!EntryOf(self->entries, member)->removable) return false;
  removed = TakeEntry(self->entries, &member);
  return true;
}

bool CertStoreTable_GetInterfaceHandle(void* table, const char* name, CertStoreInterfaceStruct** interface) {
  CertStoreTableStruct* self = CertStoreTable_Self(table);
  Debug_CheckPointer(name);
  Debug_CheckPointer(interface);
  *interface = nullptr;
  core::ScopedCriticalSection hold(self->lock);
  void* member = nullptr;
  if (!HashTable_MemberFindByKey(self->entries, name, &member)) return false;
  *interface = CertStoreInterface_AddRef(EntryOf(self->entries, member)->interface);
  return true;
}

// Tolerates a null pointer and a null handle, and returns true either way.
bool CertStoreTable_ReleaseInterfaceHandle(CertStoreInterfaceStruct** interface) {
  if (interface != nullptr && *interface != nullptr) CertStoreInterface_Release(interface);
  return true;
}
