// Tests of the hash table: hashes, growth, replace-on-add, case-less keys, iteration order,
// long keys and the provided key kinds.
#include "core/hashtbl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/core/test-support.h"

namespace {

// Fixture holding one table handle in table_ for each test; a test may replace it through Make
// after deleting the previous one, as the long-key test does per case.
class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  void TearDown() override {
    // HashTable_Delete sets the handle to null, as the death test checks, so a table the test
    // already deleted is not deleted a second time here.
    if (table_ != nullptr) HashTable_Delete(&table_);
  }
  // keySize and buckets go straight to HashTable_Create; a failed create ends only this helper,
  // because ASSERT in a void function returns from that function and not from the test.
  void Make(int32_t keySize, int32_t buckets) { ASSERT_TRUE(HashTable_Create(&table_, keySize, buckets)); }
  int32_t Count() {
    // Starts at -1 so a call that writes nothing shows as -1 instead of a believable 0.
    int32_t count = -1;
    HashTable_GetCount(table_, &count);
    return count;
  }
  void* table_ = nullptr;
};

// One hash callback, the key handed to it and the value it must return.
struct HashCase {
  const char* label;
  uint32_t (*function)(void*, void*, const void*);
  const void* key;
  uint32_t expected;
};

// The expected numbers are the fixed results of the hash callbacks; "abc" and "ABC" expect the
// same value, and the integer and pointer hashes give the same result for a null key.
const HashCase kHashCases[] = {
    {"empty text", HashTable_StringValue, "", 0x5902879E},
    {"abc", HashTable_StringValue, "abc", 0x02062503},
    {"case-less folds letters", HashTable_StringValueWithoutCase, "ABC", 0x02062503},
    {"integer zero", HashTable_Int32Value, nullptr, 0x4636B9C9},
    {"pointer zero", HashTable_PointerValue, nullptr, 0x4636B9C9},
};

TEST_F(HashTableTest, HashValues) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.label);
    // Both leading arguments are passed as null, so these hashes must compute from the key alone.
    EXPECT_EQ(c.function(nullptr, nullptr, c.key), c.expected);
  }
}

TEST_F(HashTableTest, AddingTheSameKeyTwiceKeepsOneMemberWithTheSecondValue) {
  Make(32, 8);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_TRUE(HashTable_AddEx(table_, "key", 1, &first));
  ASSERT_TRUE(HashTable_AddEx(table_, "key", 2, &second));
  // AddEx returns the member it stored into; getting the same member twice shows the second add
  // replaced the value in place rather than adding a node.
  EXPECT_EQ(first, second);
  EXPECT_EQ(Count(), 1);
  int64_t value = 0;
  ASSERT_TRUE(HashTable_GetValue(table_, "key", &value));
  EXPECT_EQ(value, 2);
}

TEST_F(HashTableTest, MissingKeyGivesFalseAndZero) {
  Make(32, 8);
  HashTable_Add(table_, "present", 7);
  // Starts at 99 so the test can see GetValue write 0 on a miss instead of leaving the output
  // alone.
  int64_t value = 99;
  EXPECT_FALSE(HashTable_GetValue(table_, "absent", &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(HashTable_ContainsKey(table_, "absent"));
  EXPECT_FALSE(HashTable_Remove(table_, "absent"));
  EXPECT_TRUE(HashTable_Remove(table_, "present"));
  EXPECT_EQ(Count(), 0);
}

TEST_F(HashTableTest, CaselessTableKeepsTheFirstSpelling) {
  Make(32, 8);
  // Hash and compare are both made case-less, so "TEXT" lands in the bucket of "Text" and then
  // compares equal to it.
  HashTable_SetValueCallback(table_, nullptr, HashTable_StringValueWithoutCase);
  HashTable_SetCompareCallback(table_, nullptr, HashTable_StringCompareWithoutCase);
  HashTable_Add(table_, "Text", 1);
  void* member = nullptr;
  HashTable_AddEx(table_, "TEXT", 2, &member);
  EXPECT_EQ(Count(), 1);
  const void* key = nullptr;
  int64_t value = 0;
  HashTable_MemberGet(table_, member, &key, &value);
  // The replace keeps the key spelled as first added but takes the new value 2.
  EXPECT_STREQ(static_cast<const char*>(key), "Text");
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(HashTable_ContainsKey(table_, "text"));
}

// Growth is off unless SetGrowth is called, so all 40 keys stay in 8 buckets and several share
// each one.
TEST_F(HashTableTest, IterationVisitsEveryMemberOnceBucketByBucketNewestFirst) {
  Make(16, 8);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) HashTable_Add(table_, keys[i].c_str(), static_cast<int64_t>(i));
  std::multiset<std::string> seen;
  // Starts below every real bucket so the first member passes the ordering check.
  int32_t previousBucket = -1;
  int64_t previousValueInBucket = INT64_MAX;
  void* member = nullptr;
  for (bool more = HashTable_MemberGetFirst(table_, &member); more; more = HashTable_MemberGetNext(table_, member, &member)) {
    const void* key = nullptr;
    int64_t value = 0;
    HashTable_MemberGet(table_, member, &key, &value);
    seen.insert(static_cast<const char*>(key));
    // Recomputes the bucket for default string keys as hash modulo the bucket count; a hash of 13
    // would give bucket 5.
    int32_t bucket = static_cast<int32_t>(HashTable_StringValue(nullptr, nullptr, key) % 8);
    ASSERT_GE(bucket, previousBucket);
    if (bucket == previousBucket) {
      // Values rise with add order, so newest-first inside one bucket means each value is lower
      // than the one before it.
      EXPECT_LT(value, previousValueInBucket);  // most recent first
    }
    previousBucket = bucket;
    previousValueInBucket = value;
  }
  // Multiset equality proves each key came back exactly once, with none missing and none repeated.
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
}

TEST_F(HashTableTest, FixedTableKeepsItsBuckets) {
  Make(16, 4);
  for (int i = 0; i < 100; ++i) HashTable_Add(table_, ("k" + std::to_string(i)).c_str(), i);
  int32_t buckets = 0;
  HashTable_GetBucketCount(table_, &buckets);
  // Without SetGrowth the count stays at its starting 4 however many members are added.
  EXPECT_EQ(buckets, 4);
}

TEST_F(HashTableTest, GrowingTableDoublesItsBucketsAndKeepsEveryMember) {
  Make(16, 4);
  HashTable_SetGrowth(table_, true);
  HashTable_SetValueCallback(table_, nullptr, HashTable_StringValueWithoutCase);
  HashTable_SetCompareCallback(table_, nullptr, HashTable_StringCompareWithoutCase);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("Sender" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) HashTable_Add(table_, keys[i].c_str(), static_cast<int64_t>(i));
  int32_t buckets = 0;
  HashTable_GetBucketCount(table_, &buckets);
  // With 1000 members, 256 buckets would hold about 3.9 each while 512 hold about 1.95, so
  // doubling from 4 stops at 512.
  EXPECT_EQ(buckets, 512) << "at most two members per bucket";
  EXPECT_EQ(Count(), 1000);
  for (size_t i = 0; i < keys.size(); ++i) {
    int64_t value = -1;
    // Looks each key up in a different case, which checks that members rehashed during growth
    // still use the case-less hash.
    ASSERT_TRUE(HashTable_GetValue(table_, ("sENDER" + std::to_string(i)).c_str(), &value)) << keys[i];
    EXPECT_EQ(value, static_cast<int64_t>(i));
  }
  std::multiset<std::string> seen;
  void* member = nullptr;
  for (bool more = HashTable_MemberGetFirst(table_, &member); more; more = HashTable_MemberGetNext(table_, member, &member)) {
    const void* key = nullptr;
    HashTable_MemberGetKey(table_, member, &key);
    seen.insert(static_cast<const char*>(key));
  }
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
  // Removes the even indices, so 500 members remain and keys[1] stays.
  for (size_t i = 0; i < keys.size(); i += 2) EXPECT_TRUE(HashTable_Remove(table_, keys[i].c_str()));
  EXPECT_EQ(Count(), 500);
  EXPECT_FALSE(HashTable_ContainsKey(table_, keys[0].c_str()));
  EXPECT_TRUE(HashTable_ContainsKey(table_, keys[1].c_str()));
}

TEST_F(HashTableTest, RemovingAfterFetchingTheSuccessorIsSafe) {
  Make(16, 2);
  for (int i = 0; i < 10; ++i) HashTable_Add(table_, std::to_string(i).c_str(), i);
  void* member = nullptr;
  bool more = HashTable_MemberGetFirst(table_, &member);
  int visited = 0;
  while (more) {
    void* next = nullptr;
    // The successor is read before removal, because a removed member can no longer be passed to
    // MemberGetNext.
    more = HashTable_MemberGetNext(table_, member, &next);
    HashTable_MemberRemove(table_, &member);
    // MemberRemove clears the caller's handle.
    EXPECT_EQ(member, nullptr);
    member = next;
    ++visited;
  }
  EXPECT_EQ(visited, 10);
  EXPECT_EQ(Count(), 0);
}

TEST_F(HashTableTest, RemoveAllOnEmptyAndFull) {
  Make(16, 4);
  // Clearing a table that is already empty still reports success.
  EXPECT_TRUE(HashTable_RemoveAll(table_));
  void* member = nullptr;
  EXPECT_FALSE(HashTable_MemberGetFirst(table_, &member));
  for (int i = 0; i < 5; ++i) HashTable_Add(table_, std::to_string(i).c_str(), i);
  EXPECT_TRUE(HashTable_Reset(table_));
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(HashTable_MemberGetFirst(table_, &member));
}

struct LongKeyCase {
  const char* label;
  int32_t keySize;
  size_t keyLength;
};

// Cases just at, one below and far past keySize, to show a key longer than keySize is still kept
// whole.
const LongKeyCase kLongKeyCases[] = {
    {"exactly key size", 10, 10},
    {"one below key size", 10, 9},
    {"several hundred characters", 40, 700},
};

TEST_F(HashTableTest, LongStringKeysAreKeptWholeAndFoundAgain) {
  for (const LongKeyCase& c : kLongKeyCases) {
    SCOPED_TRACE(c.label);
    Make(c.keySize, 16);
    std::string key(c.keyLength, 'x');
    // The last character differs, so a table keeping only a prefix of the key would match the
    // shortened key checked below.
    key[c.keyLength - 1] = 'z';
    ASSERT_TRUE(HashTable_Add(table_, key.c_str(), 5));
    int64_t value = 0;
    EXPECT_TRUE(HashTable_GetValue(table_, key.c_str(), &value));
    EXPECT_EQ(value, 5);
    std::string cut = key.substr(0, key.size() - 1);
    EXPECT_FALSE(HashTable_ContainsKey(table_, cut.c_str()));
    HashTable_Add(table_, key.c_str(), 6);
    EXPECT_EQ(Count(), 1);
    void* member = nullptr;
    ASSERT_TRUE(HashTable_MemberFindByKey(table_, key.c_str(), &member));
    const void* stored = nullptr;
    HashTable_MemberGetKey(table_, member, &stored);
    // The stored key is compared in full, including for the 700-character key in a table made with
    // key size 40.
    EXPECT_EQ(std::string(static_cast<const char*>(stored)), key);
    HashTable_Delete(&table_);
  }
}

TEST_F(HashTableTest, LongKeysSharingAPrefixStayDistinct) {
  Make(32, 64);
  // Twenty keys share a 300-character prefix and differ only in their final digits.
  std::string prefix(300, 'p');
  for (int i = 0; i < 20; ++i) HashTable_Add(table_, (prefix + std::to_string(i)).c_str(), i);
  EXPECT_EQ(Count(), 20);
  for (int i = 0; i < 20; ++i) {
    int64_t value = -1;
    ASSERT_TRUE(HashTable_GetValue(table_, (prefix + std::to_string(i)).c_str(), &value));
    EXPECT_EQ(value, i);
  }
}

TEST_F(HashTableTest, IntegerAndPointerKeys) {
  // Key size 4 fits the 32-bit integer that Int32KeyAssign stores; the integer travels in the
  // pointer argument itself and is not read through it.
  Make(4, 8);
  HashTable_SetKeyAssignCallback(table_, nullptr, HashTable_Int32KeyAssign);
  HashTable_SetValueCallback(table_, nullptr, HashTable_Int32Value);
  HashTable_SetCompareCallback(table_, nullptr, HashTable_Int32Compare);
  for (intptr_t i = -3; i < 30; ++i) HashTable_Add(table_, reinterpret_cast<const void*>(i), i * 10);
  int64_t value = 0;
  ASSERT_TRUE(HashTable_GetValue(table_, reinterpret_cast<const void*>(intptr_t{-3}), &value));
  EXPECT_EQ(value, -30);
  ASSERT_TRUE(HashTable_GetValue(table_, reinterpret_cast<const void*>(intptr_t{29}), &value));
  EXPECT_EQ(value, 290);
  HashTable_Delete(&table_);

  Make(8, 8);
  HashTable_SetKeyAssignCallback(table_, nullptr, HashTable_PointerKeyAssign);
  HashTable_SetValueCallback(table_, nullptr, HashTable_PointerValue);
  HashTable_SetCompareCallback(table_, nullptr, HashTable_PointerCompare);
  int objects[3] = {};
  // Each key is a distinct address of an array element, even though every element holds the same
  // value.
  for (int& object : objects) HashTable_Add(table_, &object, 1);
  EXPECT_TRUE(HashTable_ContainsKey(table_, &objects[1]));
  int other = 0;
  // other holds 0 like the stored elements, so a miss shows keys compare by address.
  EXPECT_FALSE(HashTable_ContainsKey(table_, &other));
}

TEST_F(HashTableTest, BorrowedStringKeysCompareTheTextPointedTo) {
  Make(8, 8);
  // The pointer to the caller's text is stored, not the text, so owned must outlive its use in the
  // table.
  HashTable_SetKeyAssignCallback(table_, nullptr, HashTable_StringPointerKeyAssign);
  HashTable_SetCompareCallback(table_, nullptr, HashTable_StringPointerCompareWithoutCase);
  HashTable_SetValueCallback(table_, nullptr, HashTable_StringValueWithoutCase);
  std::string owned = "Some/Path/File.txt";
  HashTable_Add(table_, owned.c_str(), 3);
  std::string probe = "some/path/file.TXT";
  int64_t value = 0;
  EXPECT_TRUE(HashTable_GetValue(table_, probe.c_str(), &value));
  EXPECT_EQ(value, 3);
  void* member = nullptr;
  HashTable_MemberFindByKey(table_, probe.c_str(), &member);
  const void* key = nullptr;
  HashTable_MemberGetKey(table_, member, &key);
  const char* stored = nullptr;
  // The stored key is the pointer's bytes, so they are copied out; equality with owned.c_str()
  // shows the table kept the caller's pointer.
  memcpy(&stored, key, sizeof(stored));
  EXPECT_EQ(stored, owned.c_str());
}

TEST(HashTableDeathTest, MisuseAborts) {
  TestCore_Init();
  int32_t count = 0;
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its error
  // output.
  EXPECT_DEATH(HashTable_GetCount(nullptr, &count), "Pointer is NULL");
  void* table = nullptr;
  HashTable_Create(&table, 8, 4);
  EXPECT_DEATH(HashTable_GetCount(table, nullptr), "Pointer is NULL");
  // A zeroed buffer passed in place of a table handle, to trigger the class check.
  uint32_t notATable[32] = {};
  EXPECT_DEATH(HashTable_GetCount(notATable, &count), "Class mismatch pointer");
  EXPECT_DEATH(HashTable_MemberSetValue(table, notATable, 1), "Class mismatch pointer");
  EXPECT_FALSE(HashTable_ValidHandle(notATable));
  EXPECT_TRUE(HashTable_ValidHandle(table));
  HashTable_Delete(&table);
  // Delete clears the caller's handle as well as freeing the table.
  EXPECT_EQ(table, nullptr);
}

}  // namespace
