// Fixed-bucket hash table with chained members holding their keys inline; the key-assign, hash
// and compare callbacks make one table serve strings, borrowed strings, pointers and integers.
#include "core/hashtbl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"

namespace {

// One member, allocated as this fixed part followed by its key area. The hash is stored so Grow
// can relink members without the value callback. previous and next link members within a single
// bucket, and bucket lets Unlink replace the bucket head and lets iteration resume at the next
// bucket.
struct HashTableNode {
  uint32_t tag;
  uint32_t hash;
  int64_t value;
  HashTableNode* previous;
  HashTableNode* next;
  int32_t bucket;
  int32_t keyAreaSize;  // at least the table's key size; larger for a long string key
  // The key area follows the fixed part.
  unsigned char* KeyArea() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// buckets has bucketCount chain heads. The three callbacks decide how keys are stored, hashed and
// matched, and all three must agree on one key type.
struct HashTable {
  ClassHeader header;
  HashTableNode** buckets;
  int32_t bucketCount;
  int32_t keySize;
  int32_t memberSize;
  std::atomic<int32_t> count;
  bool grow;
  CallbackBase keyAssign;
  CallbackBase value;
  CallbackBase compare;
};

HashTable* TableSelf(void* handle) { return Class_CheckTagAs<HashTable>(handle, kHashTableTag, __FILE__, __LINE__); }

HashTableNode* NodeSelf(void* member) {
  return static_cast<HashTableNode*>(Class_CheckBareTag(member, kHashTableNodeTag, __FILE__, __LINE__));
}

// For example, a key area of 11 bytes gives sizeof(HashTableNode) + 11 bytes.
int32_t NodeAllocationSize(int32_t keyAreaSize) { return static_cast<int32_t>(sizeof(HashTableNode)) + keyAreaSize; }

uint32_t HashOf(HashTable* self, const void* key) {
  void* user = nullptr;
  HashTableValueCallback function = nullptr;
  // With no value callback, every key hashes to 0 and all members share bucket 0.
  if (!CallbackBase_Get(&self->value, &user, &function)) return 0;
  return function(self, user, key);
}

HashTableNode* Lookup(HashTable* self, const void* key) {
  uint32_t hash = HashOf(self, key);
  void* user = nullptr;
  HashTableCompareCallback compare = nullptr;
  // A missing compare callback means no lookup ever succeeds, so each add inserts a new member.
  CallbackBase_Get(&self->compare, &user, &compare);
  for (HashTableNode* node = self->buckets[hash % static_cast<uint32_t>(self->bucketCount)]; node != nullptr;
       node = node->next) {
    // The stored hash is checked first, so compare runs only on members whose full 32-bit hash
    // matches.
    if (node->hash == hash && compare != nullptr && compare(self, user, node->KeyArea(), key)) return node;
  }
  return nullptr;
}

void Unlink(HashTable* self, HashTableNode* node) {
  (node->previous != nullptr ? node->previous->next : self->buckets[node->bucket]) = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;
  // The tag is zeroed before the memory goes back.
  node->tag = 0;
  Memory_Free(node, NodeAllocationSize(node->keyAreaSize));
  self->count.fetch_sub(1);
}

// Growth is triggered once members exceed twice the number of buckets.
constexpr int32_t kGrowthMembersPerBucket = 2;

// Doubles the buckets and relinks every member by its stored hash.
void Grow(HashTable* self) {
  int32_t newCount = self->bucketCount * 2;
  auto** buckets =
      static_cast<HashTableNode**>(Memory_AllocZero(static_cast<int32_t>(sizeof(HashTableNode*)) * newCount));
  for (int32_t bucket = 0; bucket < self->bucketCount; ++bucket) {
    for (HashTableNode* node = self->buckets[bucket]; node != nullptr;) {
      // next is saved first, because relinking overwrites node->next.
      HashTableNode* next = node->next;
      // For example, hash 53 sits in bucket 5 with 16 buckets and moves to bucket 21 with 32,
      // while hash 37 stays in bucket 5.
      node->bucket = static_cast<int32_t>(node->hash % static_cast<uint32_t>(newCount));
      node->previous = nullptr;
      node->next = buckets[node->bucket];
      if (node->next != nullptr) node->next->previous = node;
      buckets[node->bucket] = node;
      node = next;
    }
  }
  Memory_Free(self->buckets, static_cast<int32_t>(sizeof(HashTableNode*)) * self->bucketCount);
  self->buckets = buckets;
  self->bucketCount = newCount;
}

void RemoveEveryMember(HashTable* self) {
  for (int32_t bucket = 0; bucket < self->bucketCount; ++bucket)
    while (self->buckets[bucket] != nullptr) Unlink(self, self->buckets[bucket]);
}

uint32_t FinalMix(uint32_t hash) {
  // Shift-add and xor steps spread the bits of the byte-wise hash before it is reduced modulo the
  // bucket count.
  hash += hash << 13;
  hash ^= hash >> 7;
  hash += hash << 3;
  hash ^= hash >> 17;
  hash += hash << 5;
  return hash;
}

template <bool kWithoutCase>
uint32_t TextHash(const char* text) {
  uint32_t hash = 0x811C9DC5;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != 0; ++byte) {
    // When case is ignored, bytes are lower-cased before mixing, so "ABC" and "abc" hash alike.
    // This matches the compare callbacks that ignore case.
    unsigned char c = kWithoutCase ? static_cast<unsigned char>(tolower(*byte)) : *byte;
    hash = (hash ^ c) * 0x01000193;
  }
  return FinalMix(hash);
}

uint32_t IntegerHash(uint32_t k) {
  // Works on 32 bits only, so keys that differ only above their low 32 bits hash alike.
  k += ~(k << 15);
  k ^= k >> 10;
  k += k << 3;
  k ^= k >> 6;
  k += ~(k << 11);
  k ^= k >> 16;
  return k;
}

const char* StoredPointer(const void* memberKey) {
  const char* pointer = nullptr;
  // Reads back the pointer bytes that the pointer key-assign callbacks wrote into the key area.
  memcpy(&pointer, memberKey, sizeof(pointer));
  return pointer;
}

}  // namespace

bool HashTable_Create(void** table, int32_t keySize, int32_t bucketCount) {
  Debug_CheckPointer(table);
  Debug_Assert(bucketCount > 0, "Bucket count must be positive");
  Debug_Assert(keySize >= 0, "Key size must not be negative");
  // Growth starts off. The bucket count then stays fixed unless HashTable_SetGrowth enables it.
  HashTable* self = Class_Create(HashTable, kHashTableTag, nullptr, kClassCreatePlain);
  self->buckets = static_cast<HashTableNode**>(
      Memory_AllocZero(static_cast<int32_t>(sizeof(HashTableNode*)) * bucketCount));
  self->bucketCount = bucketCount;
  self->keySize = keySize;
  self->memberSize = NodeAllocationSize(keySize);
  // A new table is set up for owned string keys until its callbacks are replaced.
  CallbackBase_Set(&self->keyAssign, false, nullptr, HashTable_StringKeyAssign);
  CallbackBase_Set(&self->value, false, nullptr, HashTable_StringValue);
  CallbackBase_Set(&self->compare, false, nullptr, HashTable_StringCompare);
  *table = self;
  return true;
}

bool HashTable_Delete(void** table) {
  Debug_CheckPointer(table);
  HashTable* self = TableSelf(*table);
  // Members are freed before the bucket array that links them.
  RemoveEveryMember(self);
  Memory_Free(self->buckets, static_cast<int32_t>(sizeof(HashTableNode*)) * self->bucketCount);
  Class_Destroy(self);
  *table = nullptr;
  return true;
}

bool HashTable_ValidHandle(void* table) {
  // A non-asserting check: only null and a wrong tag are rejected.
  return table != nullptr && static_cast<ClassHeader*>(table)->Tag == kHashTableTag;
}

bool HashTable_SetKeyAssignCallback(void* table, void* user, HashTableKeyAssignCallback function) {
  HashTable* self = TableSelf(table);
  // The old callback is dropped first, so null leaves none set and returns true. With no
  // key-assign callback, new key areas stay zeroed.
  CallbackBase_ResetReal(&self->keyAssign);
  return function == nullptr || CallbackBase_Set(&self->keyAssign, false, user, function);
}

bool HashTable_SetValueCallback(void* table, void* user, HashTableValueCallback function) {
  HashTable* self = TableSelf(table);
  CallbackBase_ResetReal(&self->value);
  return function == nullptr || CallbackBase_Set(&self->value, false, user, function);
}

bool HashTable_SetCompareCallback(void* table, void* user, HashTableCompareCallback function) {
  HashTable* self = TableSelf(table);
  CallbackBase_ResetReal(&self->compare);
  return function == nullptr || CallbackBase_Set(&self->compare, false, user, function);
}

bool HashTable_SetGrowth(void* table, bool grow) {
  TableSelf(table)->grow = grow;
  return true;
}

bool HashTable_GetBucketCount(void* table, int32_t* count) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(count);
  *count = self->bucketCount;
  return true;
}

bool HashTable_GetKeySize(void* table, int32_t* size) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(size);
  *size = self->keySize;
  return true;
}

bool HashTable_GetCount(void* table, int32_t* count) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(count);
  *count = self->count.load();
  return true;
}

bool HashTable_Add(void* table, const void* key, int64_t value) {
  void* member = nullptr;
  return HashTable_AddEx(table, key, value, &member);
}

bool HashTable_AddEx(void* table, const void* key, int64_t value, void** member) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(member);
  // An existing key only gets its value replaced. No member is added and the count is unchanged.
  if (HashTableNode* found = Lookup(self, key)) {
    found->value = value;
    *member = found;
    return true;
  }
  void* user = nullptr;
  HashTableKeyAssignCallback assign = nullptr;
  bool hasAssign = CallbackBase_Get(&self->keyAssign, &user, &assign);
  // A string key longer than the key area gets a member large enough for the whole text, so the
  // stored key matches the hash and is found again by the same text.
  int32_t keyAreaSize = std::max<int32_t>(self->keySize, 8);
  if (hasAssign && assign == HashTable_StringKeyAssign && key != nullptr)
    keyAreaSize = std::max(keyAreaSize, static_cast<int32_t>(strlen(static_cast<const char*>(key))) + 1);
  auto* node = static_cast<HashTableNode*>(Memory_AllocZero(NodeAllocationSize(keyAreaSize)));
  node->tag = kHashTableNodeTag;
  node->keyAreaSize = keyAreaSize;
  // The assign callback receives the member's actual area size, not the table's key size.
  if (hasAssign) assign(self, user, node->KeyArea(), keyAreaSize, key);
  node->value = value;
  // The hash is taken from the caller's key, not from the stored copy.
  node->hash = HashOf(self, key);
  node->bucket = static_cast<int32_t>(node->hash % static_cast<uint32_t>(self->bucketCount));
  // New members are pushed at the head of their bucket.
  node->next = self->buckets[node->bucket];
  if (node->next != nullptr) node->next->previous = node;
  self->buckets[node->bucket] = node;
  self->count.fetch_add(1);
  // With 16 buckets, the 33rd member doubles the table to 32. Doubling stops once the bucket count
  // passes 1 << 28.
  if (self->grow && self->count.load() > kGrowthMembersPerBucket * self->bucketCount &&
      self->bucketCount <= (1 << 28))
    Grow(self);
  *member = node;
  return true;
}

bool HashTable_GetValue(void* table, const void* key, int64_t* value) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(value);
  *value = 0;
  HashTableNode* node = Lookup(self, key);
  if (node == nullptr) return false;
  *value = node->value;
  return true;
}

bool HashTable_ContainsKey(void* table, const void* key) { return Lookup(TableSelf(table), key) != nullptr; }

bool HashTable_MemberFindByKey(void* table, const void* key, void** member) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(member);
  *member = Lookup(self, key);
  return *member != nullptr;
}

bool HashTable_Remove(void* table, const void* key) {
  HashTable* self = TableSelf(table);
  HashTableNode* node = Lookup(self, key);
  if (node == nullptr) return false;
  // The member is freed, so any handle to it held elsewhere must not be used again.
  Unlink(self, node);
  return true;
}

bool HashTable_RemoveAll(void* table) {
  RemoveEveryMember(TableSelf(table));
  return true;
}

bool HashTable_Reset(void* table) { return HashTable_RemoveAll(table); }

// The table argument is not used. The key area belongs to the member and lives until the member is
// removed.
bool HashTable_MemberGetKey(void*, void* member, const void** key) {
  HashTableNode* node = NodeSelf(member);
  Debug_CheckPointer(key);
  *key = node->KeyArea();
  return true;
}

bool HashTable_MemberGetValue(void* table, void* member, int64_t* value) {
  TableSelf(table);
  HashTableNode* node = NodeSelf(member);
  Debug_CheckPointer(value);
  *value = node->value;
  return true;
}

bool HashTable_MemberSetValue(void* table, void* member, int64_t value) {
  TableSelf(table);
  NodeSelf(member)->value = value;
  return true;
}

bool HashTable_MemberGet(void* table, void* member, const void** key, int64_t* value) {
  TableSelf(table);
  HashTableNode* node = NodeSelf(member);
  Debug_CheckPointer(key);
  Debug_CheckPointer(value);
  *key = node->KeyArea();
  *value = node->value;
  return true;
}

bool HashTable_MemberRemove(void* table, void** member) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(member);
  // Frees the member. Get the next member before calling this while iterating.
  Unlink(self, NodeSelf(*member));
  *member = nullptr;
  return true;
}

bool HashTable_MemberGetFirst(void* table, void** member) {
  HashTable* self = TableSelf(table);
  Debug_CheckPointer(member);
  *member = nullptr;
  // An empty table returns at once without scanning the buckets.
  if (self->count.load() == 0) return false;
  // The first member is the head of the lowest non-empty bucket.
  for (int32_t bucket = 0; bucket < self->bucketCount; ++bucket) {
    if (self->buckets[bucket] != nullptr) {
      *member = self->buckets[bucket];
      return true;
    }
  }
  return false;
}

bool HashTable_MemberGetNext(void* table, void* member, void** next) {
  HashTable* self = TableSelf(table);
  HashTableNode* node = NodeSelf(member);
  Debug_CheckPointer(next);
  *next = node->next;
  if (*next != nullptr) return true;
  for (int32_t bucket = node->bucket + 1; bucket < self->bucketCount; ++bucket) {
    if (self->buckets[bucket] != nullptr) {
      *next = self->buckets[bucket];
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Provided callbacks
// ---------------------------------------------------------------------------------------------

bool HashTable_StringKeyAssign(void*, void*, void* keyArea, int32_t keySize, const void* key) {
  if (key == nullptr || keySize <= 0) return false;
  // Copies the text bounded by the area size. AddEx sizes the area so that the whole string fits.
  String_CopyLength(static_cast<char*>(keyArea), static_cast<const char*>(key), keySize);
  return true;
}

// Stores the pointer, not the text, so the string must outlive its member.
bool HashTable_StringPointerKeyAssign(void* table, void* user, void* keyArea, int32_t keySize, const void* key) {
  return HashTable_PointerKeyAssign(table, user, keyArea, keySize, key);
}

bool HashTable_PointerKeyAssign(void*, void*, void* keyArea, int32_t keySize, const void* key) {
  // Copies at most the pointer's size. The area is at least 8 bytes wide.
  memcpy(keyArea, &key, static_cast<size_t>(std::clamp<int32_t>(keySize, 0, sizeof(key))));
  return true;
}

bool HashTable_Int32KeyAssign(void*, void*, void* keyArea, int32_t keySize, const void* key) {
  // The key pointer carries the integer itself, and only its low 32 bits are kept.
  uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  memcpy(keyArea, &low, static_cast<size_t>(std::clamp<int32_t>(keySize, 0, sizeof(low))));
  return true;
}

uint32_t HashTable_StringValue(void*, void*, const void* key) {
  // A null key hashes as an empty string.
  return TextHash<false>(key != nullptr ? static_cast<const char*>(key) : "");
}

uint32_t HashTable_StringValueWithoutCase(void*, void*, const void* key) {
  return TextHash<true>(key != nullptr ? static_cast<const char*>(key) : "");
}

uint32_t HashTable_PointerValue(void*, void*, const void* key) {
  return IntegerHash(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
}

uint32_t HashTable_Int32Value(void*, void*, const void* key) {
  return IntegerHash(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
}

bool HashTable_StringCompare(void*, void*, const void* memberKey, const void* key) {
  // A null key never matches.
  return key != nullptr && String_Compare(static_cast<const char*>(memberKey), static_cast<const char*>(key));
}

bool HashTable_StringCompareWithoutCase(void*, void*, const void* memberKey, const void* key) {
  return key != nullptr &&
         String_CompareWithoutCase(static_cast<const char*>(memberKey), static_cast<const char*>(key));
}

bool HashTable_StringPointerCompare(void*, void*, const void* memberKey, const void* key) {
  const char* stored = StoredPointer(memberKey);
  // A member holding a null pointer, or a null key, never matches.
  return stored != nullptr && key != nullptr && String_Compare(stored, static_cast<const char*>(key));
}

bool HashTable_StringPointerCompareWithoutCase(void*, void*, const void* memberKey, const void* key) {
  const char* stored = StoredPointer(memberKey);
  return stored != nullptr && key != nullptr && String_CompareWithoutCase(stored, static_cast<const char*>(key));
}

bool HashTable_PointerCompare(void*, void*, const void* memberKey, const void* key) {
  // Matches by pointer identity only; the text is never looked at.
  return StoredPointer(memberKey) == static_cast<const char*>(key);
}

bool HashTable_Int32Compare(void*, void*, const void* memberKey, const void* key) {
  uint32_t stored = 0;
  memcpy(&stored, memberKey, sizeof(stored));
  // Compares the stored 32 bits with the low 32 bits of the key, the same bits Int32KeyAssign
  // kept.
  return stored == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}
