// Tests of the thumbprint certificate store on a controlled clock: pinned thumbprints (and pins
// taken with another digest), the cache with its expiry and its bound, pins outranking an expired
// cache entry, the thumbprint texts of a dictionary with their log lines, JWS keys from "x5c"
// chains and the reference counting of the interface handle.
#include "crypto/thumbprintstore.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"

namespace {

// The clock the stores read through TestClock. SetUp puts it back to 1000 before each test, so
// every expiry below is 1000 plus the 1800-second lifetime, which is 2800. Tests move it forward
// to age cache entries.
double g_now = 1000.0;
double TestClock() { return g_now; }

using Bytes = std::vector<uint8_t>;

// Gets the encoded size first and encodes into a buffer of that size. It then cuts the text to the
// count actually written, so no spare room of the computed size is left as trailing NULs.
std::string Base64Of(const void* bytes, int32_t length) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(length, &size);
  std::string text(static_cast<size_t>(size), '\0');
  int32_t count = 0;
  EXPECT_TRUE(Base64_Encode(bytes, length, text.data(), size, &count));
  text.resize(static_cast<size_t>(count));
  return text;
}

// Digests the whole DER encoding with the given interface into a buffer of its DigestSize. This is
// the thumbprint form that TrustForever and the dictionary texts take.
Bytes DigestOf(const Bytes& der, const HashInterfaceStruct* hashInterface) {
  Bytes digest(static_cast<size_t>(hashInterface->DigestSize));
  EXPECT_TRUE(Hash_QuickDigest(hashInterface, der.data(), static_cast<int32_t>(der.size()), digest.data(),
                               hashInterface->DigestSize));
  return digest;
}

// A certificate from DER bytes, deleted with the object.
class Certificate {
 public:
  // Keeps its own copy of the DER so that Pin and DigestOf hash exactly the bytes this handle was
  // built from.
  explicit Certificate(const Bytes& der) : der_(der) {
    X509_Create(&handle_);
    EXPECT_TRUE(X509_BuildFromBuffer(handle_, der.data(), static_cast<int32_t>(der.size())));
  }
  // Builds a named certificate of the shared chain set by delegating to the DER constructor.
  explicit Certificate(const std::string& name) : Certificate(ChainCertificates::Get().Der(name)) {}
  ~Certificate() { X509_Delete(&handle_); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  X509Struct* get() const { return handle_; }
  const Bytes& der() const { return der_; }

 private:
  Bytes der_;
  X509Struct* handle_ = nullptr;
};

// Distinct certificates for filling the cache: the leaf with the last two bytes of its signature
// changed. The store digests bytes and never checks the signature, so each is a new thumbprint.
Bytes Variant(int index) {
  Bytes der = ChainCertificates::Get().Der("leaf");
  // The index's low byte goes last and its high byte just before it. For example, 300 = 0x012C
  // gives a last byte of 0x2C and 0x01 before it, so indices 0 to 65535 all give different bytes.
  der[der.size() - 1] = static_cast<uint8_t>(index & 0xFF);
  der[der.size() - 2] = static_cast<uint8_t>((index >> 8) & 0xFF);
  return der;
}

// Holds the lines RecordLine formats. It is cleared in SetUp and again before each dictionary
// case, so its lines belong to one store only.
std::vector<std::string> g_lines;

// Log callback for the store. It formats into a 1024-character buffer, where vsnprintf cuts longer
// lines, and keeps each line in g_lines.
bool RecordLine(void*, const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  g_lines.emplace_back(line);
  return true;
}

class ThumbprintStoreTest : public ::testing::Test {
 protected:
  // Runs once for the suite. It sets up the core and builds the chain certificate set, so SetUp
  // only has to check that the set was made.
  static void SetUpTestSuite() {
    TestCore_Init();
    ChainCertificates::Get();
  }
  // Each test gets a new store that holds at most 256 cached entries, each with a lifetime of 1800
  // seconds, as the tests below show. The store reads the time only through TestClock, and its log
  // lines go to RecordLine.
  void SetUp() override {
    ASSERT_TRUE(ChainCertificates::Get().made());
    Authenticate_SetEnabled(true);
    g_now = 1000.0;
    g_lines.clear();
    store_ = new core::CertStoreThumbprint(256, 1800, TestClock);
    store_->SetLogCallback(nullptr, RecordLine);
  }
  void TearDown() override {
    // Release nulls store_. A test that has already released it leaves nullptr behind, so TearDown
    // skips it.
    if (store_ != nullptr) core::CertStoreThumbprint::Release(&store_);
  }

  // distrust starts out true, so the check after the call shows that the store wrote false into
  // it.
  bool Trusted(const Certificate& certificate, bool otherDigests = false) {
    bool distrust = true;
    bool trusted = store_->IsTrusted(certificate.get(), otherDigests, &distrust);
    EXPECT_FALSE(distrust);
    return trusted;
  }

  // Takes a new interface reference for this one question and releases it again, so each call
  // leaves the count of references as it found it.
  bool TrustedThroughInterface(const Certificate& certificate) {
    CertStoreInterfaceStruct* interface = store_->GetInterfaceHandle();
    bool distrust = true;
    bool trusted = CertStoreInterface_X509IsTrusted(interface, certificate.get(), &distrust);
    EXPECT_FALSE(distrust);
    CertStoreInterface_Release(&interface);
    return trusted;
  }

  // Pins the digest of the certificate's DER made with the given hash, which need not be the
  // certificate's own signature digest.
  void Pin(const Certificate& certificate, const HashInterfaceStruct* hashInterface) {
    const Bytes digest = DigestOf(certificate.der(), hashInterface);
    ASSERT_TRUE(store_->TrustForever(digest.data(), static_cast<int32_t>(digest.size())));
  }

  // Owned by the fixture and replaced by tests that need a new store; it is nullptr once released.
  core::CertStoreThumbprint* store_ = nullptr;
};

TEST_F(ThumbprintStoreTest, NothingIsTrustedByAnEmptyStore) {
  Certificate leaf("leaf");
  // Even with other digests allowed, an empty store trusts nothing, whether asked directly or
  // through the interface.
  EXPECT_FALSE(Trusted(leaf, true));
  EXPECT_FALSE(TrustedThroughInterface(leaf));
}

TEST_F(ThumbprintStoreTest, PinnedOwnDigestIsTrustedWithOrWithoutOtherDigests) {
  Certificate leaf("leaf");
  Certificate root("root");
  Pin(leaf, &SHA256_INTERFACE);
  EXPECT_TRUE(Trusted(leaf, false));
  EXPECT_TRUE(Trusted(leaf, true));
  EXPECT_FALSE(Trusted(root, true));
}

// Every certificate of the set is signed over SHA-256; a pin taken with another digest counts only
// when other digests are allowed, as the interface allows them.
TEST_F(ThumbprintStoreTest, PinOfAnotherDigestNeedsOtherDigestsAllowed) {
  // Confirms that the leaf's own digest is SHA-256, so each digest in the loop really is another
  // one.
  const HashInterfaceStruct* own = nullptr;
  Certificate leaf("leaf");
  ASSERT_TRUE(X509_GetHashInterface(leaf.get(), &own));
  ASSERT_EQ(own, &SHA256_INTERFACE);
  for (const HashInterfaceStruct* other : {&SHA1_INTERFACE, &SHA384_INTERFACE, &SHA512_INTERFACE}) {
    SCOPED_TRACE(other->Name);
    // A new store for each digest, so a pin from an earlier iteration can't make the leaf trusted.
    core::CertStoreThumbprint::Release(&store_);
    store_ = new core::CertStoreThumbprint(256, 1800, TestClock);
    Pin(leaf, other);
    // A direct query without other digests ignores the pin. The interface query on the next lines
    // trusts it, which shows that the interface asks with other digests allowed.
    EXPECT_FALSE(Trusted(leaf, false));
    EXPECT_TRUE(Trusted(leaf, true));
    EXPECT_TRUE(TrustedThroughInterface(leaf));
  }
}

TEST_F(ThumbprintStoreTest, CachedCertificateIsTrustedUntilItsLifetimeEndsThenRemoved) {
  Certificate leaf("leaf");
  // Cached at time 1000, so this entry expires at 2800.
  ASSERT_TRUE(store_->Trust(leaf.get()));
  EXPECT_EQ(store_->CachedCount(), 1u);
  EXPECT_FALSE(Trusted(Certificate("root")));
  // 2799.5 is still before 2800, so the entry is live and nothing is removed.
  g_now += 1799.5;
  EXPECT_TRUE(Trusted(leaf));
  EXPECT_EQ(store_->CachedCount(), 1u);
  // The expiry must lie after the current time: at exactly 1800 seconds it has passed.
  g_now = 1000.0 + 1800.0;
  EXPECT_FALSE(Trusted(leaf));
  // A lookup that meets the expired entry also removes it, so the count drops to 0, and the
  // repeated query finds nothing.
  EXPECT_EQ(store_->CachedCount(), 0u);
  EXPECT_FALSE(Trusted(leaf));
}

TEST_F(ThumbprintStoreTest, SecondTrustDoesNotExtendTheExpiry) {
  Certificate leaf("leaf");
  ASSERT_TRUE(store_->Trust(leaf.get()));
  g_now += 1000.0;
  // The second Trust at time 2000 keeps the first expiry of 2800. Had it reset the expiry, it
  // would be 3800, and the check at 2801 would still trust the leaf.
  ASSERT_TRUE(store_->Trust(leaf.get()));
  EXPECT_EQ(store_->CachedCount(), 1u);
  g_now = 1000.0 + 1801.0;
  EXPECT_FALSE(Trusted(leaf));
}

TEST_F(ThumbprintStoreTest, PinnedCertificateStaysTrustedWhenItsCacheEntryExpires) {
  Certificate leaf("leaf");
  Pin(leaf, &SHA256_INTERFACE);
  ASSERT_TRUE(store_->Trust(leaf.get()));
  // Time 6000 is far past the cache expiry of 2800. Only the SHA-256 pin can still answer.
  g_now += 5000.0;
  EXPECT_TRUE(Trusted(leaf, false));
  EXPECT_EQ(store_->CachedCount(), 0u) << "the expired entry is removed all the same";
  EXPECT_TRUE(TrustedThroughInterface(leaf));
}

TEST_F(ThumbprintStoreTest, PinOfAnotherDigestAlsoOutranksAnExpiredEntry) {
  Certificate leaf("leaf");
  // A SHA-1 pin counts only when other digests are allowed, which the interface query below does.
  Pin(leaf, &SHA1_INTERFACE);
  ASSERT_TRUE(store_->Trust(leaf.get()));
  g_now += 5000.0;
  EXPECT_TRUE(TrustedThroughInterface(leaf));
  EXPECT_EQ(store_->CachedCount(), 0u);
}

TEST_F(ThumbprintStoreTest, FullCacheOfLiveEntriesMakesRoomAndNeverExceedsTheBound) {
  std::vector<Bytes> variants;
  // 256 distinct variants, all cached at time 1000 and all still live, fill the store exactly to
  // its bound.
  for (int index = 0; index < 256; index++) {
    variants.push_back(Variant(index));
    Certificate certificate(variants.back());
    ASSERT_TRUE(store_->Trust(certificate.get()));
  }
  ASSERT_EQ(store_->CachedCount(), 256u);
  // Each of these 44 further variants must push out a live entry, since none has expired.
  for (int index = 256; index < 300; index++) {
    Certificate certificate(Variant(index));
    ASSERT_TRUE(store_->Trust(certificate.get()));
    EXPECT_LE(store_->CachedCount(), 256u);
    EXPECT_TRUE(Trusted(certificate)) << "the new entry is the one kept";
  }
  int stillTrusted = 0;
  // Counts how many of the first 256 survived. Some must have been dropped and some kept.
  for (const Bytes& der : variants) stillTrusted += Trusted(Certificate(der)) ? 1 : 0;
  EXPECT_LT(stillTrusted, 256) << "older entries made room";
  EXPECT_GT(stillTrusted, 0);
}

TEST_F(ThumbprintStoreTest, FullCacheDropsExpiredEntriesBeforeLiveOnes) {
  // These 200 entries, cached at 1000, expire at 2800.
  for (int index = 0; index < 200; index++) {
    Certificate certificate(Variant(index));
    ASSERT_TRUE(store_->Trust(certificate.get()));
  }
  g_now += 1000.0;
  // These 56 entries, cached at 2000, expire at 3800.
  for (int index = 200; index < 256; index++) {
    Certificate certificate(Variant(index));
    ASSERT_TRUE(store_->Trust(certificate.get()));
  }
  ASSERT_EQ(store_->CachedCount(), 256u);
  g_now += 900.0;  // the first 200 have expired, the other 56 live on
  Certificate newcomer(Variant(256));
  ASSERT_TRUE(store_->Trust(newcomer.get()));
  // At time 2900 the newcomer meets a full cache. It drops all 200 expired entries and no live
  // one: 56 + 1 = 57.
  EXPECT_EQ(store_->CachedCount(), 57u);
  for (int index = 200; index <= 256; index++) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(Trusted(Certificate(Variant(index))));
  }
}

TEST_F(ThumbprintStoreTest, DefaultStoreHasTheDocumentedBound) {
  core::CertStoreThumbprint* store = nullptr;
  // The store made by CertStoreThumbprint_Create has the default bound. 300 distinct entries leave
  // exactly 256 cached, and Release returns true and nulls the pointer.
  ASSERT_TRUE(CertStoreThumbprint_Create(&store));
  for (int index = 0; index < 300; index++) {
    Certificate certificate(Variant(index));
    ASSERT_TRUE(store->Trust(certificate.get()));
  }
  EXPECT_EQ(store->CachedCount(), 256u);
  EXPECT_TRUE(CertStoreThumbprint_Release(&store));
  EXPECT_EQ(store, nullptr);
}

// One dictionary case: the texts added to the list, the expected result of TrustDictionary, how
// many thumbprints end up pinned, and fragments of the expected log lines, in order.
struct DictionaryCase {
  const char* label;
  std::vector<std::string> texts;
  bool result;
  size_t pinned;
  std::vector<std::string> lines;
};

TEST_F(ThumbprintStoreTest, TrustDictionaryPinsTextsAndLogsTheOthers) {
  Certificate leaf("leaf");
  // The leaf's SHA-256 and SHA-1 thumbprints as base64 texts. Either one, once pinned, identifies
  // the leaf.
  const Bytes sha256 = DigestOf(leaf.der(), &SHA256_INTERFACE);
  const Bytes sha1 = DigestOf(leaf.der(), &SHA1_INTERFACE);
  const std::string leafText = Base64Of(sha256.data(), static_cast<int32_t>(sha256.size()));
  const std::string sha1Text = Base64Of(sha1.data(), static_cast<int32_t>(sha1.size()));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  const uint8_t four[4] = {1, 2, 3, 4};
  // Aggregate initialization zeroes the rest of both arrays. tooLong has 65 bytes, one more than
  // the 64 that the case below names as the limit.
  const uint8_t sixteen[16] = {7};
  const uint8_t tooLong[65] = {9};
  const std::string fiveText = Base64Of(five, 5);
  const std::string tooLongText = Base64Of(tooLong, 65);
  // In every case the result is true exactly when at least one text got pinned. A bad text is
  // logged and skipped without stopping the others.
  const std::vector<DictionaryCase> cases = {
      {"empty list", {}, false, 0, {}},
      {"one bad text and one good thumbprint",
       {"not base64!", leafText},
       true,
       1,
       {"Unable to decode certificate base64 thumbprint (not base64!)"}},
      {"no digest has that size",
       {fiveText},
       false,
       0,
       {"Unable to detect hash for base64 thumbprint (" + fiveText + ")"}},
      {"more than 64 bytes",
       {tooLongText},
       false,
       0,
       {"Unable to decode certificate base64 thumbprint (" + tooLongText + ")"}},
      {"4 and 16 bytes are stored", {Base64Of(four, 4), Base64Of(sixteen, 16)}, true, 2, {}},
      {"two digests", {leafText, sha1Text}, true, 2, {}},
  };
  for (const DictionaryCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new store and log per case, so the pinned count and the lines belong to this case alone.
    core::CertStoreThumbprint::Release(&store_);
    store_ = new core::CertStoreThumbprint(256, 1800, TestClock);
    store_->SetLogCallback(nullptr, RecordLine);
    g_lines.clear();
    void* root = nullptr;
    void* list = nullptr;
    Dictionary_Create(&root);
    // The texts go into a list under "thumbprints", and the list itself, not the root, is what
    // TrustDictionary receives.
    Dictionary_AddList(root, "thumbprints", &list, nullptr);
    for (const std::string& text : c.texts) Dictionary_AddString(list, nullptr, text.c_str(), nullptr);
    EXPECT_EQ(CertStoreThumbprint_TrustDictionary(store_, list), c.result);
    EXPECT_EQ(store_->PinnedCount(), c.pinned);
    ASSERT_EQ(g_lines.size(), c.lines.size());
    for (size_t index = 0; index < c.lines.size(); index++) {
      // Every line must name the store's class and hold the expected fragment.
      EXPECT_NE(g_lines[index].find("CertStoreThumbprint"), std::string::npos) << g_lines[index];
      EXPECT_NE(g_lines[index].find(c.lines[index]), std::string::npos) << g_lines[index];
    }
    Dictionary_Release(&root);
  }
  // The pinned text of the second case's kind makes the leaf trusted.
  core::CertStoreThumbprint::Release(&store_);
  // Outside the list form: a dictionary whose keyed string value is a thumbprint text is also
  // pinned, through the member function this time.
  store_ = new core::CertStoreThumbprint(256, 1800, TestClock);
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  Dictionary_SetStringByKey(dictionary, "leaf", leafText.c_str());
  EXPECT_TRUE(store_->TrustDictionary(dictionary));
  EXPECT_TRUE(Trusted(leaf));
  Dictionary_Release(&dictionary);
}

TEST(ThumbprintStoreLog, WithoutCallbackLinesGoToTheLogAsErrors) {
  // Runs in a child process. Without a log callback, the line goes to the captured log with an
  // "ERROR - " prefix and is copied to stderr for the regular expression. The child exits with 0
  // only if TrustDictionary returned false for its single undecodable text.
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("thumbprint.log");
        core::CertStoreThumbprint* store = nullptr;
        CertStoreThumbprint_Create(&store);
        void* list = nullptr;
        Dictionary_Create(&list);
        Dictionary_AddString(list, nullptr, "%%%", nullptr);
        bool added = store->TrustDictionary(list);
        Dictionary_Release(&list);
        CertStoreThumbprint_Release(&store);
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(added ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "ERROR - Unable to decode certificate base64 thumbprint \\(%%%\\)");
}

// A JWS header whose "x5c" holds the named certificates in order.
void* HeaderWithChain(const std::vector<std::string>& names) {
  // Each named certificate is added as the base64 text of its DER, in the order given. The caller
  // releases the returned dictionary.
  void* header = nullptr;
  void* list = nullptr;
  Dictionary_Create(&header);
  Dictionary_AddList(header, "x5c", &list, nullptr);
  for (const std::string& name : names) {
    const Bytes der = ChainCertificates::Get().Der(name);
    Dictionary_AddString(list, nullptr, Base64Of(der.data(), static_cast<int32_t>(der.size())).c_str(), nullptr);
  }
  return header;
}

TEST_F(ThumbprintStoreTest, JwsKeyComesFromAChainLeadingToAPinnedCertificate) {
  // Only the root is pinned. The leaf and the intermediate are not, so any trust must come through
  // the chain leading to the root.
  Certificate root("root");
  Pin(root, &SHA256_INTERFACE);
  CertStoreInterfaceStruct* interface = CertStoreThumbprint_GetInterfaceHandle(store_);
  void* header = HeaderWithChain({"leaf", "inter", "root"});
  CryptAsymmetric key = nullptr;
  bool distrust = true;
  ASSERT_TRUE(CertStoreInterface_X509IsTrustedJWS(interface, header, &key, &distrust));
  ASSERT_NE(key, nullptr);
  // The key is the leaf's: it verifies the leaf's signature over the test message.
  const std::string message = ChainCertificates::ReadText(ChainCertificates::Get().Path("message.txt"));
  const std::string signature = ChainCertificates::ReadText(ChainCertificates::Get().Path("message.sig"));
  uint8_t digest[32];
  Hash_QuickDigest(&SHA256_INTERFACE, message.data(), static_cast<int32_t>(message.size()), digest, sizeof digest);
  EXPECT_TRUE(CryptAsymmetric_Verify(key, digest, sizeof digest, signature.data(),
                                     static_cast<int32_t>(signature.size()), RSA_SIGNATURE_VERSION_PCS21));
  CryptAsymmetric_Release(&key);
  Dictionary_Release(&header);

  // A chain that never reaches the pinned root is refused, and key is left null.
  header = HeaderWithChain({"stranger", "stranger-root"});
  EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(interface, header, &key, &distrust));
  EXPECT_EQ(key, nullptr);
  Dictionary_Release(&header);
  CertStoreInterface_Release(&interface);
}

TEST_F(ThumbprintStoreTest, InterfaceHandlesKeepTheStoreAlive) {
  // AddRef returns the same handle, so first and second are two references to one object.
  CertStoreInterfaceStruct* first = store_->GetInterfaceHandle();
  CertStoreInterfaceStruct* second = CertStoreInterface_AddRef(first);
  EXPECT_EQ(first, second);
  // Releasing the store nulls store_ but not the store itself, since the two interface references
  // keep it alive. Queries still work and answer false because the leaf is not pinned. TearDown
  // then skips its release.
  core::CertStoreThumbprint::Release(&store_);
  EXPECT_EQ(store_, nullptr);
  Certificate leaf("leaf");
  bool distrust = true;
  EXPECT_FALSE(CertStoreInterface_X509IsTrusted(first, leaf.get(), &distrust));
  // Releasing one reference nulls only that variable. The other stays usable until the last
  // release.
  CertStoreInterface_Release(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(CertStoreInterface_X509IsTrusted(second, leaf.get(), &distrust));
  CertStoreInterface_Release(&second);
}

TEST(ThumbprintStoreDeathTest, MisuseAborts) {
  // A null store pointer ends the process with "Pointer is NULL" instead of returning false.
  EXPECT_DEATH(CertStoreThumbprint_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreThumbprint_TrustDictionary(nullptr, nullptr), "Pointer is NULL");
}

}  // namespace
