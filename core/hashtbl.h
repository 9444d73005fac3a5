// Fixed-bucket (optionally growing) associative table with chained members: one 64-bit value per key, keys held inside
// the member records, and replaceable callbacks that decide how a key is stored, hashed and compared.
#pragma once

#include <cstdint>

// Keys travel as one pointer-sized argument: a text pointer for string keys, the value itself
// (cast to a pointer) for pointer and integer keys.
typedef bool (*HashTableKeyAssignCallback)(void* table, void* user, void* keyArea, int32_t keySize, const void* key);
typedef uint32_t (*HashTableValueCallback)(void* table, void* user, const void* key);
typedef bool (*HashTableCompareCallback)(void* table, void* user, const void* memberKey, const void* key);

constexpr uint32_t kHashTableTag = 0x3CF21D39;
constexpr uint32_t kHashTableNodeTag = 0x1E7D9D7A;

bool HashTable_Create(void** table, int32_t keySize, int32_t bucketCount);
bool HashTable_Delete(void** table);
bool HashTable_ValidHandle(void* table);

bool HashTable_SetKeyAssignCallback(void* table, void* user, HashTableKeyAssignCallback function);
bool HashTable_SetValueCallback(void* table, void* user, HashTableValueCallback function);
bool HashTable_SetCompareCallback(void* table, void* user, HashTableCompareCallback function);

// Off by default: the table keeps its bucket count. On: an add that leaves more than two members
// per bucket doubles the buckets, so lookups stay short however many members there are. Growing
// moves members between buckets, so a walk with HashTable_MemberGetNext must not add members.
bool HashTable_SetGrowth(void* table, bool grow);
bool HashTable_GetBucketCount(void* table, int32_t* count);

bool HashTable_GetKeySize(void* table, int32_t* size);
bool HashTable_GetCount(void* table, int32_t* count);

bool HashTable_Add(void* table, const void* key, int64_t value);
bool HashTable_AddEx(void* table, const void* key, int64_t value, void** member);
bool HashTable_GetValue(void* table, const void* key, int64_t* value);
bool HashTable_ContainsKey(void* table, const void* key);
bool HashTable_MemberFindByKey(void* table, const void* key, void** member);
bool HashTable_Remove(void* table, const void* key);
bool HashTable_RemoveAll(void* table);
bool HashTable_Reset(void* table);

bool HashTable_MemberGetKey(void* table, void* member, const void** key);
bool HashTable_MemberGetValue(void* table, void* member, int64_t* value);
bool HashTable_MemberSetValue(void* table, void* member, int64_t value);
bool HashTable_MemberGet(void* table, void* member, const void** key, int64_t* value);
bool HashTable_MemberRemove(void* table, void** member);
bool HashTable_MemberGetFirst(void* table, void** member);
bool HashTable_MemberGetNext(void* table, void* member, void** next);

// Provided callbacks. String keys are kept whole: a text longer than the key size gets a member
// with a key area large enough for it, so it is found again by the same text.
bool HashTable_StringKeyAssign(void* table, void* user, void* keyArea, int32_t keySize, const void* key);
bool HashTable_StringPointerKeyAssign(void* table, void* user, void* keyArea, int32_t keySize, const void* key);
bool HashTable_PointerKeyAssign(void* table, void* user, void* keyArea, int32_t keySize, const void* key);
bool HashTable_Int32KeyAssign(void* table, void* user, void* keyArea, int32_t keySize, const void* key);

uint32_t HashTable_StringValue(void* table, void* user, const void* key);
uint32_t HashTable_StringValueWithoutCase(void* table, void* user, const void* key);
uint32_t HashTable_PointerValue(void* table, void* user, const void* key);
uint32_t HashTable_Int32Value(void* table, void* user, const void* key);

bool HashTable_StringCompare(void* table, void* user, const void* memberKey, const void* key);
bool HashTable_StringCompareWithoutCase(void* table, void* user, const void* memberKey, const void* key);
bool HashTable_StringPointerCompare(void* table, void* user, const void* memberKey, const void* key);
bool HashTable_StringPointerCompareWithoutCase(void* table, void* user, const void* memberKey, const void* key);
bool HashTable_PointerCompare(void* table, void* user, const void* memberKey, const void* key);
bool HashTable_Int32Compare(void* table, void* user, const void* memberKey, const void* key);
