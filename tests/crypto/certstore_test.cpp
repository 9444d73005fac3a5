// Tests of the certificate stores: the interface calls and their trust rules (checking switched
// off, explicit distrust winning, no "trusted" JWS answer without a key), the list walk in order,
// the null and key stores, the table's names and replace/remove rules, reference counting down to
// the freeing of stores held only through their interfaces, the misuse aborts and concurrent use.
#include "crypto/certstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

// ---- deletions of class objects, counted through their delete functions ---------------------

std::mutex g_watchLock;
// Maps each watched object to its original delete function and the counter to bump. g_watchLock
// guards it because keys are made and deleted on several threads in the concurrent tests.
std::map<void*, std::pair<ClassDeleteFunction, std::atomic<int>*>> g_watched;

// Installed as the delete callback of watched objects. Under the lock it finds and erases the
// entry, then counts and chains to the original delete outside the lock. Erasing first means each
// object is counted at most once; an object with no entry returns false without being deleted.
bool CountingDelete(void** handle) {
  std::pair<ClassDeleteFunction, std::atomic<int>*> watched;
  {
    std::lock_guard<std::mutex> hold(g_watchLock);
    auto found = g_watched.find(*handle);
    if (found == g_watched.end()) return false;
    watched = found->second;
    g_watched.erase(found);
  }
  watched.second->fetch_add(1);
  return watched.first(handle);
}

// Counts the object's deletion in *counter.
void WatchDeletion(void* object, std::atomic<int>* counter) {
  // Reads the object's current delete function, records it with the counter, and only then
  // installs CountingDelete, so CountingDelete always finds the entry. If no callback can be read,
  // the assertion returns early and leaves the object unwatched.
  ClassDeleteFunction original = nullptr;
  ASSERT_TRUE(Class_GetDeleteCallback(object, &original));
  {
    std::lock_guard<std::mutex> hold(g_watchLock);
    g_watched[object] = {original, counter};
  }
  Class_SetDeleteCallback(object, CountingDelete);
}

// ---- test stores made through the interface's slot setters ------------------------------------

enum class Opinion {
  kNone,              // no opinion: false, no distrust
  kTrust,             // true (a JWS answer comes with a new key)
  kDistrust,          // false with distrust
  kTrustWithoutKey,   // true, but a JWS answer comes without a key
  kTrustAndDistrust,  // true with distrust set (and a key for a JWS)
  kNoneWithKey,       // false, yet a JWS answer hands out a key
};

// Running totals across all tests; the fixture snapshots both in SetUp and compares the
// differences in TearDown.
std::atomic<int> g_keysMade{0};
std::atomic<int> g_keysDeleted{0};

// A store counting its own references: created with the one reference its interface handle holds,
// deleted (and counted in *deletions) when the last is released.
class TestStore {
 public:
  // Fills the AddRef, Release and both trust slots, each with the store as user pointer, and
  // leaves the GetKey slot empty. The returned store's interface carries the single starting
  // reference.
  static TestStore* Make(Opinion opinion, std::atomic<int>* deletions) {
    auto* store = new TestStore(opinion, deletions);
    CertStoreInterface_Create(&store->interface);
    CertStoreInterface_SetAddRefCallback(store->interface, store, AddRef);
    CertStoreInterface_SetReleaseCallback(store->interface, store, Release);
    CertStoreInterface_SetX509IsTrustedCallback(store->interface, store, IsTrusted);
    CertStoreInterface_SetX509IsTrustedJWSCallback(store->interface, store, IsTrustedJWS);
    return store;
  }

  // Owned by the store and deleted in Release with the last reference.
  CertStoreInterfaceStruct* interface = nullptr;
  // Starts at one for the handle that Make's caller receives.
  std::atomic<int> references{1};
  // Counts every question asked through either trust slot, so two means once per question.
  std::atomic<int> asked{0};
  // Atomics because the concurrent tests read these while other threads write them.
  std::atomic<X509Struct*> lastCertificate{nullptr};
  std::atomic<void*> lastHeader{nullptr};

 private:
  TestStore(Opinion opinion, std::atomic<int>* deletions) : opinion_(opinion), deletions_(deletions) {}

  // Every AddRef counts and succeeds.
  static bool AddRef(CertStoreInterfaceStruct*, void* user) {
    static_cast<TestStore*>(user)->references.fetch_add(1);
    return true;
  }
  // Always nulls the caller's pointer. fetch_sub returns the value before the decrement, so 1
  // means this was the last reference. For example, with two holders the first release goes from 2
  // to 1 and keeps the store, and the second goes from 1 to 0 and frees it.
  static bool Release(CertStoreInterfaceStruct** interface, void* user) {
    auto* self = static_cast<TestStore*>(user);
    *interface = nullptr;
    if (self->references.fetch_sub(1) == 1) {
      // The interface is a member, so it is deleted before the store itself.
      CertStoreInterface_Delete(&self->interface);
      if (self->deletions_ != nullptr) self->deletions_->fetch_add(1);
      delete self;
    }
    return true;
  }
  // The opinion as an answer; counts the question.
  bool Answer(bool* distrust) {
    // kNoneWithKey answers false without distrust here; its only difference from kNone is the key
    // it hands out in IsTrustedJWS.
    asked.fetch_add(1);
    *distrust = opinion_ == Opinion::kDistrust || opinion_ == Opinion::kTrustAndDistrust;
    return opinion_ == Opinion::kTrust || opinion_ == Opinion::kTrustWithoutKey ||
           opinion_ == Opinion::kTrustAndDistrust;
  }
  static bool IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
    auto* self = static_cast<TestStore*>(user);
    self->lastCertificate = certificate;
    return self->Answer(distrust);
  }
  // Records the header and answers, then hands out a freshly made key for kTrust,
  // kTrustAndDistrust and kNoneWithKey. Each key is watched so its deletion lands in
  // g_keysDeleted. TearDown's balance therefore requires the interface to release keys it drops,
  // as for kTrustAndDistrust and kNoneWithKey.
  static bool IsTrustedJWS(CertStoreInterfaceStruct*, void* user, void* header, CryptAsymmetric* key,
                           bool* distrust) {
    auto* self = static_cast<TestStore*>(user);
    self->lastHeader = header;
    bool trusted = self->Answer(distrust);
    *key = nullptr;
    if (self->opinion_ == Opinion::kTrust || self->opinion_ == Opinion::kTrustAndDistrust ||
        self->opinion_ == Opinion::kNoneWithKey) {
      CryptAsymmetric_Create(key);
      WatchDeletion(*key, &g_keysDeleted);
      g_keysMade.fetch_add(1);
    }
    return trusted;
  }

  Opinion opinion_;
  std::atomic<int>* deletions_;
};

// Switches checking off for the scope.
class ChecksOff {
 public:
  // Puts the switch back to true on exit, not to its earlier value; the fixture sets true in
  // SetUp, so the two agree.
  ChecksOff() { Authenticate_SetEnabled(false); }
  ~ChecksOff() { Authenticate_SetEnabled(true); }
  ChecksOff(const ChecksOff&) = delete;
  ChecksOff& operator=(const ChecksOff&) = delete;
};

// Only the address is used: test stores record it, and InterfaceAnswersWithCheckingOn checks it
// reaches the store unchanged.
alignas(8) char g_certificateBytes[8];
X509Struct* const kCertificate = reinterpret_cast<X509Struct*>(g_certificateBytes);

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with no override and checking on, so a test that failed midway cannot leave
    // either state behind.
    TestCore_Init();
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    ASSERT_TRUE(Dictionary_Create(&header_));
    // Snapshots of the global key counters, so only keys made during this test are balanced in
    // TearDown.
    keysMadeBefore_ = g_keysMade.load();
    keysDeletedBefore_ = g_keysDeleted.load();
  }
  void TearDown() override {
    Dictionary_Release(&header_);
    // Every key a store handed out went either to the test (released there) or was dropped.
    EXPECT_EQ(g_keysMade.load() - keysMadeBefore_, g_keysDeleted.load() - keysDeletedBefore_);
  }

  // An empty dictionary used as the JWS header; the test stores only record the pointer.
  void* header_ = nullptr;
  int keysMadeBefore_ = 0;
  int keysDeletedBefore_ = 0;
};

// Asks both questions of a store and releases any key it hands out.
struct Answers {
  // trusted and distrust come from X509IsTrusted; the jws fields come from X509IsTrustedJWS, and
  // jwsKey says whether a key came back.
  bool trusted;
  bool distrust;
  bool jwsTrusted;
  bool jwsDistrust;
  bool jwsKey;
};

// Both out values start at sentinels, distrust at true and the key at a non-null address, so a
// call that leaves them untouched shows up. Any returned key is released here so the fixture's key
// balance holds.
Answers Ask(CertStoreInterfaceStruct* interface, void* header) {
  Answers answers{};
  answers.distrust = true;  // must be written by the call
  answers.trusted = CertStoreInterface_X509IsTrusted(interface, kCertificate, &answers.distrust);
  CryptAsymmetric key = reinterpret_cast<CryptAsymmetric>(&answers);  // must be written by the call
  answers.jwsDistrust = true;
  answers.jwsTrusted = CertStoreInterface_X509IsTrustedJWS(interface, header, &key, &answers.jwsDistrust);
  answers.jwsKey = key != nullptr;
  // The key is the caller's to release.
  if (key != nullptr) CryptAsymmetric_Release(&key);
  return answers;
}

// ---- the interface ---------------------------------------------------------------------------

struct OpinionCase {
  const char* label;
  Opinion opinion;
  // Read in field order: trusted, distrust, jwsTrusted, jwsDistrust, jwsKey.
  Answers expected;
};

// Each case makes a fresh store and releases its only handle. In "distrust wins over trust" the
// store answers true with distrust, yet the interface reports false and must release the store's
// key itself. TearDown's balance checks that release.
TEST_F(CertStoreTest, InterfaceAnswersWithCheckingOn) {
  const OpinionCase cases[] = {
      {"trust", Opinion::kTrust, {true, false, true, false, true}},
      {"no opinion", Opinion::kNone, {false, false, false, false, false}},
      {"distrust", Opinion::kDistrust, {false, true, false, true, false}},
      {"trust without a key is no JWS key", Opinion::kTrustWithoutKey, {true, false, false, false, false}},
      {"distrust wins over trust", Opinion::kTrustAndDistrust, {false, true, false, true, false}},
      {"a key without trust is dropped", Opinion::kNoneWithKey, {false, false, false, false, false}},
  };
  for (const OpinionCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> deletions{0};
    TestStore* store = TestStore::Make(c.opinion, &deletions);
    CertStoreInterfaceStruct* handle = store->interface;
    Answers answers = Ask(handle, header_);
    EXPECT_EQ(answers.trusted, c.expected.trusted);
    EXPECT_EQ(answers.distrust, c.expected.distrust);
    EXPECT_EQ(answers.jwsTrusted, c.expected.jwsTrusted);
    EXPECT_EQ(answers.jwsDistrust, c.expected.jwsDistrust);
    EXPECT_EQ(answers.jwsKey, c.expected.jwsKey);
    // Two means each question reached the store exactly once.
    EXPECT_EQ(store->asked.load(), 2);
    EXPECT_EQ(store->lastCertificate.load(), kCertificate);
    EXPECT_EQ(store->lastHeader.load(), header_);
    EXPECT_TRUE(CertStoreInterface_Release(&handle));
    EXPECT_EQ(handle, nullptr);
    // The single release freed the store, since Make's handle was its only reference.
    EXPECT_EQ(deletions.load(), 1);
  }
}

// For every opinion, even distrust, the answer is trusted without distrust. The store is never
// asked, so a kTrust store makes no key and none needs dropping.
TEST_F(CertStoreTest, CheckingOffTrustsWithoutAskingTheStore) {
  const Opinion opinions[] = {Opinion::kNone, Opinion::kDistrust, Opinion::kTrust, Opinion::kTrustAndDistrust};
  for (Opinion opinion : opinions) {
    SCOPED_TRACE(static_cast<int>(opinion));
    TestStore* store = TestStore::Make(opinion, nullptr);
    CertStoreInterfaceStruct* handle = store->interface;
    {
      ChecksOff off;
      Answers answers = Ask(handle, header_);
      EXPECT_TRUE(answers.trusted);
      EXPECT_FALSE(answers.distrust);
      EXPECT_TRUE(answers.jwsTrusted);
      EXPECT_FALSE(answers.jwsDistrust);
      EXPECT_FALSE(answers.jwsKey) << "with checking off no key is handed out";
      EXPECT_EQ(store->asked.load(), 0);
    }
    // With a null deletions counter the store is freed uncounted.
    CertStoreInterface_Release(&handle);
  }
}

// SetUp left the flag on, yet an override returning false switches checking off. Clearing the
// override brings back the flag, and the distrusting store is asked again.
TEST_F(CertStoreTest, OverrideDecidesOverTheFlag) {
  TestStore* store = TestStore::Make(Opinion::kDistrust, nullptr);
  CertStoreInterfaceStruct* handle = store->interface;
  Authenticate_EnabledOverride([] { return false; });
  bool distrust = true;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(handle, kCertificate, &distrust));
  EXPECT_FALSE(distrust);
  Authenticate_EnabledOverride(nullptr);
  EXPECT_FALSE(CertStoreInterface_X509IsTrusted(handle, kCertificate, &distrust));
  EXPECT_TRUE(distrust);
  CertStoreInterface_Release(&handle);
}

// An empty GetKey slot returns false and clears both outputs, even from non-null starting values.
// A filled slot answers whatever the switch says. A slot that returns false has its outputs
// cleared despite what the callback wrote.
TEST_F(CertStoreTest, GetKeyFollowsTheSlotNotTheSwitch) {
  CertStoreInterfaceStruct* interface = nullptr;
  ASSERT_TRUE(CertStoreInterface_Create(&interface));
  const uint8_t* key = reinterpret_cast<const uint8_t*>("x");
  int32_t length = 5;
  EXPECT_FALSE(CertStoreInterface_GetKey(interface, &key, &length)) << "no GetKey slot";
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(length, 0);

  // Static, so the captureless lambdas below, which must convert to plain function pointers, can
  // refer to it.
  static const uint8_t kSecret[] = {1, 2, 3};
  CertStoreInterface_SetGetKeyCallback(interface, nullptr,
                                       [](CertStoreInterfaceStruct*, void*, const uint8_t** bytes, int32_t* count) {
                                         *bytes = kSecret;
                                         *count = 3;
                                         return true;
                                       });
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    Authenticate_SetEnabled(enabled);
    EXPECT_TRUE(CertStoreInterface_GetKey(interface, &key, &length));
    EXPECT_EQ(key, kSecret);
    EXPECT_EQ(length, 3);
  }
  Authenticate_SetEnabled(true);

  CertStoreInterface_SetGetKeyCallback(interface, nullptr,
                                       [](CertStoreInterfaceStruct*, void*, const uint8_t** bytes, int32_t* count) {
                                         *bytes = kSecret;
                                         *count = 3;
                                         return false;
                                       });
  EXPECT_FALSE(CertStoreInterface_GetKey(interface, &key, &length));
  EXPECT_EQ(key, nullptr) << "a refusing store leaves nothing behind";
  EXPECT_EQ(length, 0);
  // Deleted directly: this interface has no Release slot, and calling Release on it aborts, as
  // StoreWithoutARequiredSlot shows.
  EXPECT_TRUE(CertStoreInterface_Delete(&interface));
  EXPECT_EQ(interface, nullptr);
}

TEST_F(CertStoreTest, StackedInterfaceInCallerMemory) {
  // At least a tag and one callback per slot, one for each of the five slot setters used in this
  // file.
  ASSERT_GE(CertStoreInterface_SizeOf(), static_cast<int32_t>(sizeof(ClassTag) + 5 * sizeof(CallbackBase)));
  // The buffer is aligned for callbacks, and the next line checks that 256 bytes are enough for
  // the interface.
  alignas(CALLBACK_ALIGN_BYTES) unsigned char memory[256];
  ASSERT_LE(CertStoreInterface_SizeOf(), static_cast<int32_t>(sizeof(memory)));
  // Filled with a non-zero pattern, so Stack must empty every slot itself; the GetKey refusal
  // below proves it did.
  memset(memory, 0xA5, sizeof(memory));
  ASSERT_TRUE(CertStoreInterface_Stack(memory));
  auto* interface = reinterpret_cast<CertStoreInterfaceStruct*>(memory);
  const uint8_t* key = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStoreInterface_GetKey(interface, &key, &length)) << "every slot starts empty";
  CertStoreInterface_SetX509IsTrustedCallback(interface, nullptr,
                                              [](CertStoreInterfaceStruct*, void*, X509Struct*, bool* distrust) {
                                                *distrust = false;
                                                return true;
                                              });
  bool distrust = true;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(interface, kCertificate, &distrust));
  EXPECT_TRUE(CertStoreInterface_Unstack(memory));
  ClassTag tag = 0;
  // Copied out with memcpy to read the tag from raw bytes.
  memcpy(&tag, memory, sizeof(tag));
  EXPECT_NE(tag, kCertStoreInterfaceTag) << "an unstacked interface is no longer one";
}

// ---- null and key stores ---------------------------------------------------------------------

TEST_F(CertStoreTest, NullStoreTrustsNothingUnlessCheckingIsOff) {
  // The null store holds one reference and its interface handle another, so both are released at
  // the end.
  void* store = nullptr;
  ASSERT_TRUE(CertStoreNull_Create(&store));
  CertStoreInterfaceStruct* handle = CertStoreNull_GetInterfaceHandle(store);
  Answers answers = Ask(handle, header_);
  EXPECT_FALSE(answers.trusted);
  EXPECT_FALSE(answers.distrust);
  EXPECT_FALSE(answers.jwsTrusted);
  EXPECT_FALSE(answers.jwsDistrust);
  EXPECT_FALSE(answers.jwsKey);
  const uint8_t* key = nullptr;
  int32_t length = 0;
  // The null store has no key bytes either.
  EXPECT_FALSE(CertStoreInterface_GetKey(handle, &key, &length));
  {
    ChecksOff off;
    answers = Ask(handle, header_);
    EXPECT_TRUE(answers.trusted);
    EXPECT_TRUE(answers.jwsTrusted);
    // Even with checking off no key is handed out.
    EXPECT_FALSE(answers.jwsKey);
  }
  CertStoreInterface_Release(&handle);
  CertStoreNull_Release(&store);
}

struct DecodeCase {
  const char* label;
  const char* text;
  bool decoded;
  // Expected GetKey bytes after decoding text; empty when decoding fails.
  std::vector<uint8_t> bytes;
};

// Each case first decodes a good key, so a failing decode can be seen to drop the old key rather
// than keep it. Only the standard Base64 alphabet is taken, and empty text is refused.
TEST_F(CertStoreTest, KeyStoreDecodes) {
  const DecodeCase cases[] = {
      {"text", "c2VjcmV0", true, {'s', 'e', 'c', 'r', 'e', 't'}},
      {"binary with padding", "AAEC/w==", true, {0x00, 0x01, 0x02, 0xFF}},
      {"one byte", "QQ==", true, {'A'}},
      {"not Base64", "not base64!", false, {}},
      {"base64url alphabet", "-_-_", false, {}},
      {"empty text is no key", "", false, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* store = nullptr;
    ASSERT_TRUE(CertStoreKey_Create(&store));
    CertStoreInterfaceStruct* handle = CertStoreKey_GetInterfaceHandle(store);
    const uint8_t* key = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(CertStoreInterface_GetKey(handle, &key, &length)) << "a new key store holds no key";
    // A good key first, so that a failed decode is seen to drop it.
    ASSERT_TRUE(CertStoreKey_Decode(store, "b2xk"));
    ASSERT_TRUE(CertStoreInterface_GetKey(handle, &key, &length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), length), "old");

    EXPECT_EQ(CertStoreKey_Decode(store, c.text), c.decoded);
    EXPECT_EQ(CertStoreInterface_GetKey(handle, &key, &length), c.decoded);
    // After a refusal key and length are null and zero, which gives an empty range, so the vector
    // matches the empty expected bytes.
    EXPECT_EQ(std::vector<uint8_t>(key, key + length), c.bytes);

    // Holding key bytes never makes the key store trust a certificate or answer a JWS question.
    Answers answers = Ask(handle, header_);
    EXPECT_FALSE(answers.trusted);
    EXPECT_FALSE(answers.distrust);
    EXPECT_FALSE(answers.jwsTrusted);
    EXPECT_FALSE(answers.jwsKey);
    CertStoreInterface_Release(&handle);
    CertStoreKey_Release(&store);
  }
}

// ---- lists -----------------------------------------------------------------------------------

struct WalkCase {
  const char* label;
  std::vector<Opinion> members;
  bool trusted;
  bool distrust;
  // Sized like members; indexed in the same order as stores_.
  std::vector<int> asked;  // how often each member was asked (once per question)
};

class CertStoreListTest : public CertStoreTest {
 protected:
  // A list holding test stores of the given opinions, held by the test only through its interface.
  CertStoreInterfaceStruct* MakeList(const std::vector<Opinion>& opinions) {
    void* list = nullptr;
    CertStoreList_Create(&list);
    for (Opinion opinion : opinions) {
      TestStore* store = TestStore::Make(opinion, &deletions_);
      CertStoreInterfaceStruct* handle = store->interface;
      EXPECT_TRUE(CertStoreList_Add(list, handle));
      // Add takes the list's own reference, so this release does not free the member.
      CertStoreInterface_Release(&handle);
      stores_.push_back(store);
    }
    CertStoreInterfaceStruct* interface = CertStoreList_GetInterfaceHandle(list);
    CertStoreList_Release(&list);
    return interface;
  }

  std::atomic<int> deletions_{0};
  std::vector<TestStore*> stores_;
};

// The walk stops at the first member that reports distrust, whose later members are asked zero
// times, while trust never ends it. In {kTrust, kDistrust} both members are asked twice, and the
// list must drop the key the trusting member handed out. jwsKey equals trusted because only kTrust
// members supply keys here.
TEST_F(CertStoreListTest, WalkInOrder) {
  const WalkCase cases[] = {
      {"empty list", {}, false, false, {}},
      {"denying store before a trusting one", {Opinion::kDistrust, Opinion::kTrust}, false, true, {2, 0}},
      // Distrust wins over trust whatever the order: a trusting member does not end the walk.
      {"trusting store before a denying one", {Opinion::kTrust, Opinion::kDistrust}, false, true, {2, 2}},
      {"trust, no opinion, then distrust", {Opinion::kTrust, Opinion::kNone, Opinion::kDistrust}, false, true,
       {2, 2, 2}},
      {"trusting store before one without opinion", {Opinion::kTrust, Opinion::kNone}, true, false, {2, 2}},
      {"two trusting stores", {Opinion::kTrust, Opinion::kTrust}, true, false, {2, 2}},
      {"no opinion goes on", {Opinion::kNone, Opinion::kTrust}, true, false, {2, 2}},
      {"nobody trusts", {Opinion::kNone, Opinion::kNone}, false, false, {2, 2}},
      {"distrust after no opinion", {Opinion::kNone, Opinion::kDistrust, Opinion::kTrust}, false, true, {2, 2, 0}},
      {"a member answering trust and distrust stops the walk", {Opinion::kTrustAndDistrust, Opinion::kTrust}, false,
       true, {2, 0}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.label);
    stores_.clear();
    deletions_ = 0;
    CertStoreInterfaceStruct* list = MakeList(c.members);
    Answers answers = Ask(list, header_);
    EXPECT_EQ(answers.trusted, c.trusted);
    EXPECT_EQ(answers.distrust, c.distrust);
    EXPECT_EQ(answers.jwsTrusted, c.trusted);
    EXPECT_EQ(answers.jwsDistrust, c.distrust);
    EXPECT_EQ(answers.jwsKey, c.trusted);
    // Each member is asked twice when reached, once per question.
    for (size_t i = 0; i < stores_.size(); ++i) EXPECT_EQ(stores_[i]->asked.load(), c.asked[i]) << "member " << i;
    const uint8_t* key = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(CertStoreInterface_GetKey(list, &key, &length)) << "a list has no key";
    CertStoreInterface_Release(&list);
    // Releasing the list's only handle frees the list and every member it held.
    EXPECT_EQ(deletions_.load(), static_cast<int>(c.members.size())) << "the list's members go with it";
  }
}

TEST_F(CertStoreListTest, JwsKeyComesFromTheMemberThatHasOne) {
  // The first member claims trust but has no key: with checking on that is no answer, and the walk
  // goes on to the member that can supply the key.
  CertStoreInterfaceStruct* list = MakeList({Opinion::kTrustWithoutKey, Opinion::kTrust});
  CryptAsymmetric key = nullptr;
  bool distrust = true;
  // The key-less trusting member is passed over, and the second member supplies both the answer
  // and the key.
  EXPECT_TRUE(CertStoreInterface_X509IsTrustedJWS(list, header_, &key, &distrust));
  EXPECT_FALSE(distrust);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(stores_[1]->lastHeader.load(), header_);
  CryptAsymmetric_Release(&key);
  CertStoreInterface_Release(&list);
}

// The inner list's distrust stops the outer walk, so the trusting member after it is never asked.
// The outer list takes its own reference to both members, so freeing happens in steps: the inner
// members go once the last holder of the inner list is gone, and the trusting store goes only
// after the test's own handle is released.
TEST_F(CertStoreListTest, NestedListPassesDistrustUp) {
  CertStoreInterfaceStruct* inner = MakeList({Opinion::kNone, Opinion::kDistrust});
  void* outer = nullptr;
  ASSERT_TRUE(CertStoreList_Create(&outer));
  CertStoreList_Add(outer, inner);
  TestStore* trusting = TestStore::Make(Opinion::kTrust, &deletions_);
  CertStoreInterfaceStruct* trustingHandle = trusting->interface;
  CertStoreList_Add(outer, trustingHandle);
  CertStoreInterfaceStruct* outerHandle = CertStoreList_GetInterfaceHandle(outer);
  // Ask drops the key.
  Answers answers = Ask(outerHandle, header_);
  EXPECT_FALSE(answers.trusted);
  EXPECT_TRUE(answers.distrust);
  EXPECT_FALSE(answers.jwsKey);
  EXPECT_EQ(trusting->asked.load(), 0);
  CertStoreInterface_Release(&outerHandle);
  CertStoreInterface_Release(&inner);
  CertStoreList_Release(&outer);
  // Outer's handle, the inner handle and outer itself are all released, so the inner list and its
  // two members are freed.
  EXPECT_EQ(deletions_.load(), 2) << "the inner list's members";
  CertStoreInterface_Release(&trustingHandle);
  EXPECT_EQ(deletions_.load(), 3);
}

// A key store's bytes do not make a list trust anything, and a list does not pass its members'
// keys out through GetKey.
TEST_F(CertStoreListTest, ListOfBuiltInStores) {
  void* nullStore = nullptr;
  void* keyStore = nullptr;
  CertStoreNull_Create(&nullStore);
  CertStoreKey_Create(&keyStore);
  ASSERT_TRUE(CertStoreKey_Decode(keyStore, "c2VjcmV0"));
  void* list = nullptr;
  CertStoreList_Create(&list);
  for (CertStoreInterfaceStruct* handle : {CertStoreNull_GetInterfaceHandle(nullStore),
                                           CertStoreKey_GetInterfaceHandle(keyStore)}) {
    CertStoreList_Add(list, handle);
    CertStoreInterface_Release(&handle);
  }
  CertStoreInterfaceStruct* listHandle = CertStoreList_GetInterfaceHandle(list);
  Answers answers = Ask(listHandle, header_);
  EXPECT_FALSE(answers.trusted);
  EXPECT_FALSE(answers.distrust);
  EXPECT_FALSE(answers.jwsTrusted);
  const uint8_t* key = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStoreInterface_GetKey(listHandle, &key, &length)) << "a list does not lend its members' keys";
  {
    ChecksOff off;
    EXPECT_TRUE(Ask(listHandle, header_).trusted);
  }
  // The list's references to the members are released with it; each built-in store still needs its
  // own release.
  CertStoreInterface_Release(&listHandle);
  CertStoreList_Release(&list);
  CertStoreNull_Release(&nullStore);
  CertStoreKey_Release(&keyStore);
}

// kept is added twice, so it has three references: its own plus one per list entry. dropped has
// only the list's reference. Reset must release every entry: dropped is freed, and kept falls back
// to its own single reference.
TEST_F(CertStoreListTest, ResetReleasesEveryMember) {
  void* list = nullptr;
  ASSERT_TRUE(CertStoreList_Create(&list));
  TestStore* kept = TestStore::Make(Opinion::kTrust, &deletions_);
  CertStoreInterfaceStruct* keptHandle = kept->interface;
  CertStoreList_Add(list, keptHandle);
  CertStoreList_Add(list, keptHandle);
  EXPECT_EQ(kept->references.load(), 3);
  TestStore* dropped = TestStore::Make(Opinion::kTrust, &deletions_);
  CertStoreInterfaceStruct* droppedHandle = dropped->interface;
  CertStoreList_Add(list, droppedHandle);
  CertStoreInterface_Release(&droppedHandle);
  EXPECT_EQ(deletions_.load(), 0) << "the list keeps its member alive";

  CertStoreInterfaceStruct* listHandle = CertStoreList_GetInterfaceHandle(list);
  EXPECT_TRUE(Ask(listHandle, header_).trusted);
  EXPECT_TRUE(CertStoreList_Reset(list));
  EXPECT_EQ(deletions_.load(), 1);
  EXPECT_EQ(kept->references.load(), 1);
  Answers answers = Ask(listHandle, header_);
  // Like the empty-list case in WalkInOrder.
  EXPECT_FALSE(answers.trusted) << "an emptied list trusts nothing";
  EXPECT_FALSE(answers.distrust);
  CertStoreInterface_Release(&listHandle);
  CertStoreList_Release(&list);
  CertStoreInterface_Release(&keptHandle);
  // The list's handle and the list itself were released before this, so kept's own handle was the
  // last reference.
  EXPECT_EQ(deletions_.load(), 2);
}

// ---- reference counting of the built-in kinds ---------------------------------------------

struct KindCase {
  const char* label;
  // Per-kind entry points, so one loop can run the same checks on the list, null and key stores.
  bool (*create)(void**);
  CertStoreInterfaceStruct* (*getInterfaceHandle)(void*);
  void* (*addRef)(void*);
  int32_t (*release)(void**);
  bool (*getInstanceId)(void*, char*, int32_t);
};

const KindCase kKinds[] = {
    {"list", CertStoreList_Create, CertStoreList_GetInterfaceHandle, CertStoreList_AddRef, CertStoreList_Release,
     CertStoreList_GetInstanceId},
    {"null", CertStoreNull_Create, CertStoreNull_GetInterfaceHandle, CertStoreNull_AddRef, CertStoreNull_Release,
     CertStoreNull_GetInstanceId},
    {"key", CertStoreKey_Create, CertStoreKey_GetInterfaceHandle, CertStoreKey_AddRef, CertStoreKey_Release,
     CertStoreKey_GetInstanceId},
};

// For each kind, the reference count is traced through the returned values. Create gives 1, the
// interface handle 2, CertStoreInterface_AddRef 3, and the kind's AddRef 4. Releasing extra
// reports 3 and releasing store reports 2. The store is then freed only at the second handle
// release.
TEST_F(CertStoreTest, StoreHeldOnlyThroughItsInterfaceIsFreedAtTheLastRelease) {
  for (const KindCase& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    std::atomic<int> deletions{0};
    void* store = nullptr;
    ASSERT_TRUE(kind.create(&store));
    WatchDeletion(store, &deletions);
    char id[kInstanceIdSize] = {};
    EXPECT_TRUE(kind.getInstanceId(store, id, sizeof(id)));
    // An instance id is 32 characters.
    EXPECT_EQ(strlen(id), 32u) << id;
    char small[4] = "xyz";
    // Too small a buffer fails but still holds the first three characters and a terminator.
    EXPECT_FALSE(kind.getInstanceId(store, small, sizeof(small))) << "cut to the buffer";
    EXPECT_EQ(std::string(small), std::string(id, 3));

    CertStoreInterfaceStruct* first = kind.getInterfaceHandle(store);
    CertStoreInterfaceStruct* second = CertStoreInterface_AddRef(first);
    EXPECT_EQ(second, first);
    void* extra = kind.addRef(store);
    EXPECT_EQ(extra, store);
    EXPECT_EQ(kind.release(&extra), 3);
    EXPECT_EQ(extra, nullptr);
    // The creation reference goes: from here on the store lives only through the two handles.
    EXPECT_EQ(kind.release(&store), 2);
    EXPECT_EQ(store, nullptr);
    CertStoreInterface_Release(&first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(deletions.load(), 0) << "one handle is still out";
    CertStoreInterface_Release(&second);
    EXPECT_EQ(deletions.load(), 1);
  }
}

// ---- tables ----------------------------------------------------------------------------------

class CertStoreTableTest : public CertStoreTest {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first, so the core is ready before the table is made.
    CertStoreTest::SetUp();
    ASSERT_TRUE(CertStoreTable_Create(&table_));
  }
  void TearDown() override {
    // Tests that release table_ themselves leave it null, so it is released here only if still
    // held.
    if (table_ != nullptr) CertStoreTable_Release(&table_);
    CertStoreTest::TearDown();
  }

  // Registers a new test store (the table keeps the only reference).
  TestStore* AddStore(const char* name, bool removable, bool* added) {
    TestStore* store = TestStore::Make(Opinion::kTrust, &deletions_);
    CertStoreInterfaceStruct* handle = store->interface;
    *added = CertStoreTable_Add(table_, name, removable, handle);
    CertStoreInterface_Release(&handle);
    return store;
  }

  // The interface registered under name, or null (the reference taken by the lookup is given back).
  CertStoreInterfaceStruct* Lookup(const char* name) {
    // A non-null starting value, so both a hit and a miss must write the pointer.
    CertStoreInterfaceStruct* handle = reinterpret_cast<CertStoreInterfaceStruct*>(&deletions_);
    bool found = CertStoreTable_GetInterfaceHandle(table_, name, &handle);
    // The result must match whether a handle came back.
    EXPECT_EQ(found, handle != nullptr);
    CertStoreInterfaceStruct* seen = handle;
    CertStoreTable_ReleaseInterfaceHandle(&handle);
    EXPECT_EQ(handle, nullptr);
    return seen;
  }

  void* table_ = nullptr;
  std::atomic<int> deletions_{0};
};

// Names match in any letter case but only in full: a prefix, a longer name, a trailing space and
// the empty name all miss.
TEST_F(CertStoreTableTest, NamesWithoutRegardToCase) {
  bool added = false;
  TestStore* app = AddStore("App", false, &added);
  ASSERT_TRUE(added);
  for (const char* name : {"App", "app", "APP", "aPp"}) EXPECT_EQ(Lookup(name), app->interface) << name;
  for (const char* name : {"ap", "apps", "App ", ""}) EXPECT_EQ(Lookup(name), nullptr) << name;
}

// A missing name gives false, clears the handle and logs nothing; releasing a null handle, or
// passing a null pointer, both succeed.
TEST_F(CertStoreTableTest, AbsentNameFailsQuietly) {
  fstest::LogCapture log;
  CertStoreInterfaceStruct* handle = reinterpret_cast<CertStoreInterfaceStruct*>(&deletions_);
  EXPECT_FALSE(CertStoreTable_GetInterfaceHandle(table_, "missing", &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(CertStoreTable_Remove(table_, "missing"));
  // The message is built only when the check fails, so front() is read only when a line exists.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_TRUE(CertStoreTable_ReleaseInterfaceHandle(&handle)) << "nothing to release";
  EXPECT_TRUE(CertStoreTable_ReleaseInterfaceHandle(nullptr));
}

struct ReplaceCase {
  const char* label;
  bool firstRemovable;
  const char* secondName;
  // Whether the second Add succeeds.
  bool secondAdded;  // and then registered under the name
};

// A second Add under the same name, in any letter case, replaces the entry only when that entry is
// removable. Either way exactly one store is freed: the replaced one, or the refused newcomer,
// whose only handle AddStore already released. Remove then succeeds only when the surviving entry
// is removable, and the second was added removable.
TEST_F(CertStoreTableTest, ReplaceRules) {
  const ReplaceCase cases[] = {
      {"removable entry replaced", true, "platform", true},
      {"removable entry replaced in another letter case", true, "PLATFORM", true},
      {"fixed entry stays", false, "platform", false},
      {"fixed entry stays in another letter case", false, "Platform", false},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    deletions_ = 0;
    bool added = false;
    TestStore* first = AddStore("platform", c.firstRemovable, &added);
    ASSERT_TRUE(added);
    TestStore* second = AddStore(c.secondName, true, &added);
    EXPECT_EQ(added, c.secondAdded);
    EXPECT_EQ(Lookup("platform"), c.secondAdded ? second->interface : first->interface);
    EXPECT_EQ(deletions_.load(), 1) << "the store that lost its place is released";
    EXPECT_EQ(CertStoreTable_Remove(table_, "Platform"), c.secondAdded) << "the entry's own removable flag decides";
    // A fresh table each round, so the cases do not share entries.
    CertStoreTable_Release(&table_);
    EXPECT_EQ(deletions_.load(), 2) << "every entry goes with the table";
    ASSERT_TRUE(CertStoreTable_Create(&table_));
  }
}

// A fixed entry cannot be removed in any letter case. A handle taken before a removal keeps the
// store alive: it is still asked and answers, and it is freed only when that handle is released. A
// removed name can be registered again, here as a fixed entry.
TEST_F(CertStoreTableTest, RemoveRules) {
  bool added = false;
  AddStore("fixed", false, &added);
  ASSERT_TRUE(added);
  TestStore* loose = AddStore("Loose", true, &added);
  ASSERT_TRUE(added);
  EXPECT_FALSE(CertStoreTable_Remove(table_, "FIXED"));
  EXPECT_NE(Lookup("fixed"), nullptr);
  // A handle taken before the removal stays usable after it.
  CertStoreInterfaceStruct* held = nullptr;
  ASSERT_TRUE(CertStoreTable_GetInterfaceHandle(table_, "loose", &held));
  EXPECT_TRUE(CertStoreTable_Remove(table_, "LOOSE"));
  EXPECT_EQ(Lookup("loose"), nullptr);
  EXPECT_FALSE(CertStoreTable_Remove(table_, "loose")) << "already gone";
  EXPECT_EQ(deletions_.load(), 0);
  bool distrust = true;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(held, kCertificate, &distrust));
  EXPECT_EQ(loose->asked.load(), 1);
  CertStoreTable_ReleaseInterfaceHandle(&held);
  EXPECT_EQ(deletions_.load(), 1);
  // The name is free again.
  AddStore("loose", false, &added);
  EXPECT_TRUE(added);
}

// Each Add takes its own reference: two entries plus the test's handle give three. Overwriting the
// string after the add does not change the lookup, so the table keeps its own copy of the name.
// Releasing the extra table reference reports 1 left.
TEST_F(CertStoreTableTest, TableAddsItsOwnReferenceAndCopiesTheName) {
  TestStore* store = TestStore::Make(Opinion::kTrust, &deletions_);
  CertStoreInterfaceStruct* handle = store->interface;
  std::string name = "workflow";
  ASSERT_TRUE(CertStoreTable_Add(table_, name.c_str(), true, handle));
  ASSERT_TRUE(CertStoreTable_Add(table_, "second", true, handle));
  EXPECT_EQ(store->references.load(), 3);
  name.assign("xxxxxxxx");
  EXPECT_EQ(Lookup("WORKFLOW"), handle);
  CertStoreInterface_Release(&handle);
  void* extra = CertStoreTable_AddRef(table_);
  EXPECT_EQ(CertStoreTable_Release(&extra), 1);
  EXPECT_EQ(deletions_.load(), 0);
  // The table's release gives back both entry references, freeing the store.
  CertStoreTable_Release(&table_);
  EXPECT_EQ(deletions_.load(), 1);
}

// Four threads each run 500 rounds. Each round a new store replaces "Shared" and the thread's own
// entry, and it must be refused for the fixed "app" entry. Lookups of "App" must always find the
// fixed store, "shared" must always be found and trust. Removing the own name succeeds every third
// round, since the same thread registered it earlier in that round and no other thread touches it.
TEST_F(CertStoreTableTest, ConcurrentUse) {
  bool added = false;
  TestStore* fixed = AddStore("app", false, &added);
  ASSERT_TRUE(added);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> made{0};
  std::atomic<int> lookupFailures{0};
  std::atomic<int> fixedReplaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "thread-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        TestStore* store = TestStore::Make(Opinion::kTrust, &deletions_);
        made.fetch_add(1);
        CertStoreInterfaceStruct* handle = store->interface;
        // Every thread replaces the shared removable entry and its own one.
        CertStoreTable_Add(table_, (round % 2 == 0) ? "Shared" : "SHARED", true, handle);
        CertStoreTable_Add(table_, own.c_str(), true, handle);
        if (CertStoreTable_Add(table_, "APP", true, handle)) fixedReplaced.fetch_add(1);
        CertStoreInterface_Release(&handle);

        CertStoreInterfaceStruct* found = nullptr;
        if (!CertStoreTable_GetInterfaceHandle(table_, "App", &found) || found != fixed->interface)
          lookupFailures.fetch_add(1);
        // Released even after a failed lookup; releasing a null handle succeeds.
        CertStoreTable_ReleaseInterfaceHandle(&found);
        if (CertStoreTable_GetInterfaceHandle(table_, "shared", &found)) {
          bool distrust = false;
          if (!CertStoreInterface_X509IsTrusted(found, kCertificate, &distrust)) lookupFailures.fetch_add(1);
          CertStoreTable_ReleaseInterfaceHandle(&found);
        } else {
          lookupFailures.fetch_add(1);
        }
        if (round % 3 == 0 && !CertStoreTable_Remove(table_, own.c_str())) lookupFailures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lookupFailures.load(), 0);
  EXPECT_EQ(fixedReplaced.load(), 0);
  CertStoreTable_Release(&table_);
  // Every made store plus the fixed one is freed exactly once: on replacement, refusal or removal,
  // or with the table.
  EXPECT_EQ(deletions_.load(), made.load() + 1) << "every store released exactly once";
}

TEST_F(CertStoreListTest, ConcurrentWalksAndChanges) {
  void* list = nullptr;
  ASSERT_TRUE(CertStoreList_Create(&list));
  CertStoreInterfaceStruct* listHandle = CertStoreList_GetInterfaceHandle(list);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongAnswers{0};
  std::atomic<int> made{0};
  // The writer keeps the list as [no opinion, trust] or [distrust, trust] or empty; a walk sees
  // one of these whole, never a mix, since changes and walks hold the list's lock.
  std::thread writer([&] {
    // Every third round leaves the list empty; the others add a pair with the chosen first
    // opinion.
    for (int round = 0; round < 300; ++round) {
      // Reset releases the previous round's members, which are freed since the list held their
      // only reference.
      CertStoreList_Reset(list);
      if (round % 3 == 2) continue;
      for (Opinion opinion : {round % 3 == 0 ? Opinion::kNone : Opinion::kDistrust, Opinion::kTrust}) {
        TestStore* store = TestStore::Make(opinion, &deletions_);
        made.fetch_add(1);
        CertStoreInterfaceStruct* handle = store->interface;
        CertStoreList_Add(list, handle);
        CertStoreInterface_Release(&handle);
      }
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Each reader takes its own reference for the question and gives it back after.
        CertStoreInterfaceStruct* handle = CertStoreInterface_AddRef(listHandle);
        bool distrust = false;
        bool trusted = CertStoreInterface_X509IsTrusted(handle, kCertificate, &distrust);
        // Under the list's rules distrust always comes with a false answer, so trusted with
        // distrust could only come from a walk over a half-changed list.
        if (trusted && distrust) wrongAnswers.fetch_add(1);
        CertStoreInterface_Release(&handle);
      }
    });
  }
  // The writer sets stop, so it is joined first and the readers then end.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  CertStoreInterface_Release(&listHandle);
  CertStoreList_Release(&list);
  // Every store the writer made was freed by a later Reset or by the list's release.
  EXPECT_EQ(deletions_.load(), made.load());
}

// ---- misuse ----------------------------------------------------------------------------------

class CertStoreDeathTest : public CertStoreTest {};

// A plain function with no opinion, usable wherever a slot needs filling.
bool AnswerNothing(CertStoreInterfaceStruct*, void*, X509Struct*, bool* distrust) {
  *distrust = false;
  return false;
}

// EXPECT_DEATH runs each call in a child process, so the objects made here are still intact for
// the cleanup calls afterwards. Passing a pointer to a null handle aborts just as a null pointer
// does.
TEST_F(CertStoreDeathTest, NullHandlesAndOutPointers) {
  bool distrust = false;
  CryptAsymmetric key = nullptr;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  CertStoreInterfaceStruct* none = nullptr;
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(nullptr, kCertificate, &distrust), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_X509IsTrustedJWS(nullptr, header_, &key, &distrust), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_GetKey(nullptr, &bytes, &length), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_AddRef(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_Release(&none), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_Stack(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_SetX509IsTrustedCallback(nullptr, nullptr, AnswerNothing), "Pointer is NULL");

  void* store = nullptr;
  CertStoreNull_Create(&store);
  CertStoreInterfaceStruct* handle = CertStoreNull_GetInterfaceHandle(store);
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(handle, kCertificate, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_X509IsTrustedJWS(handle, header_, nullptr, &distrust), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_X509IsTrustedJWS(handle, header_, &key, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_GetKey(handle, nullptr, &length), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_GetKey(handle, &bytes, nullptr), "Pointer is NULL");
  CertStoreInterface_Release(&handle);
  CertStoreNull_Release(&store);

  for (const KindCase& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    // Every built-in kind checks its pointer arguments the same way.
    EXPECT_DEATH(kind.create(nullptr), "Pointer is NULL");
    EXPECT_DEATH(kind.getInterfaceHandle(nullptr), "Pointer is NULL");
    EXPECT_DEATH(kind.addRef(nullptr), "Pointer is NULL");
    EXPECT_DEATH(kind.release(nullptr), "Pointer is NULL");
  }
  void* list = nullptr;
  CertStoreList_Create(&list);
  EXPECT_DEATH(CertStoreList_Add(list, nullptr), "Pointer is NULL");
  CertStoreList_Release(&list);
  void* keyStore = nullptr;
  CertStoreKey_Create(&keyStore);
  EXPECT_DEATH(CertStoreKey_Decode(keyStore, nullptr), "Pointer is NULL");
  CertStoreKey_Release(&keyStore);

  void* table = nullptr;
  CertStoreTable_Create(&table);
  // Made with no deletion counter; its handle is released at the end, which frees it.
  TestStore* test = TestStore::Make(Opinion::kTrust, nullptr);
  EXPECT_DEATH(CertStoreTable_Add(table, nullptr, true, test->interface), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_Add(table, "name", true, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_Remove(table, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_GetInterfaceHandle(table, "name", nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_GetInterfaceHandle(nullptr, "name", &none), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_Create(nullptr), "Pointer is NULL");
  CertStoreInterfaceStruct* testHandle = test->interface;
  CertStoreInterface_Release(&testHandle);
  CertStoreTable_Release(&table);
}

// With no slots set, both trust questions, AddRef and Release abort. The trust slot is required
// even when checking is off, although then the store would not be asked. A slot that was set and
// then cleared counts as missing again.
TEST_F(CertStoreDeathTest, StoreWithoutARequiredSlot) {
  CertStoreInterfaceStruct* interface = nullptr;
  CertStoreInterface_Create(&interface);
  bool distrust = false;
  CryptAsymmetric key = nullptr;
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(interface, kCertificate, &distrust), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_X509IsTrustedJWS(interface, header_, &key, &distrust), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_AddRef(interface), "Pointer is NULL");
  CertStoreInterfaceStruct* handle = interface;
  EXPECT_DEATH(CertStoreInterface_Release(&handle), "Pointer is NULL");
  {
    // The slot is required whatever the switch says.
    ChecksOff off;
    EXPECT_DEATH(CertStoreInterface_X509IsTrusted(interface, kCertificate, &distrust), "Pointer is NULL");
  }
  CertStoreInterface_SetX509IsTrustedCallback(interface, nullptr, AnswerNothing);
  EXPECT_FALSE(CertStoreInterface_X509IsTrusted(interface, kCertificate, &distrust));
  CertStoreInterface_SetX509IsTrustedCallback(interface, nullptr, nullptr);
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(interface, kCertificate, &distrust), "Pointer is NULL")
      << "an emptied slot is missing again";
  CertStoreInterface_Delete(&interface);
}

// Each call checks that its handle belongs to its own kind and aborts on a store of another kind,
// including a store passed as an interface.
TEST_F(CertStoreDeathTest, WrongKinds) {
  void* nullStore = nullptr;
  void* keyStore = nullptr;
  void* table = nullptr;
  CertStoreNull_Create(&nullStore);
  CertStoreKey_Create(&keyStore);
  CertStoreTable_Create(&table);
  bool distrust = false;
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(static_cast<CertStoreInterfaceStruct*>(nullStore), kCertificate,
                                                &distrust),
               "Class mismatch pointer");
  EXPECT_DEATH(CertStoreKey_Decode(nullStore, "c2VjcmV0"), "Class mismatch pointer");
  EXPECT_DEATH(CertStoreList_Add(keyStore, CertStoreKey_GetInterfaceHandle(keyStore)), "Class mismatch pointer");
  EXPECT_DEATH(CertStoreTable_Remove(keyStore, "name"), "Class mismatch pointer");
  EXPECT_DEATH(CertStoreNull_GetInterfaceHandle(table), "Class mismatch pointer");
  CertStoreTable_Release(&table);
  CertStoreKey_Release(&keyStore);
  CertStoreNull_Release(&nullStore);
}

}  // namespace
