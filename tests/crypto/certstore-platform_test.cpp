// Tests of the platform certificate store on certificates made by the openssl tool at run time,
// judged against a test CA bundle set through the trust-file setting: direct trust of certificates
// under the test root, strangers refused, and JWS keys from "x5c" chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/linux/platform.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Asks the encoder for the encoded length first, then gives it one more byte of room, and finally
// shrinks the string to the count actually written. A failed encode is recorded as a test failure
// and still returns whatever the count says.
std::string Base64Of(const Bytes& bytes) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(static_cast<int32_t>(bytes.size()), &size);
  // The extra byte leaves the encoder room past the reported size, since the buffer length handed
  // over is size + 1.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  int32_t count = 0;
  EXPECT_TRUE(Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), size + 1, &count));
  // Cutting to count drops the unused tail and any terminator, so the result holds only Base64
  // characters.
  text.resize(static_cast<size_t>(count));
  return text;
}

class CertStorePlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    // Called once for the suite so the shared certificate set is in place before any test; SetUp
    // then only checks that it was made.
    ChainCertificates::Get();
  }
  void SetUp() override {
    // Every test needs the generated certificates, so a failed generation stops each test here
    // rather than giving misleading trust answers.
    ASSERT_TRUE(ChainCertificates::Get().made());
    // Checking must be on or the store would trust everything without looking, as
    // CheckingOffAsksNothing shows.
    Authenticate_SetEnabled(true);
    // The test root alone is the trust bundle.
    ChainCertificates::WriteText(bundle_.File("bundle.pem"), ChainCertificates::Get().Pem("root"));
    // The store reads this setting when a question is asked, not only at creation, as
    // TheBundleIsASetting shows by changing it afterwards.
    Platform_SetCertificateTrustFile(bundle_.File("bundle.pem").c_str());
    ASSERT_TRUE(CertStorePlatform_Create(&store_));
    interface_ = CertStorePlatform_GetInterfaceHandle(store_);
  }
  void TearDown() override {
    CertStoreInterface_Release(&interface_);
    // Zero means the interface release above and this one together dropped the last reference, so
    // the store is freed between tests.
    EXPECT_EQ(CertStorePlatform_Release(&store_), 0);
    // Clears the trust file and turns checking back on so neither leaks into the next test.
    Platform_SetCertificateTrustFile(nullptr);
    Authenticate_SetEnabled(true);
  }

  // Builds a certificate from the named DER bytes, asks the interface, and deletes the certificate
  // before returning. The create and build results are not checked, so a certificate that fails to
  // build shows up only as an untrusted answer.
  bool IsTrusted(const std::string& name, bool* distrust) {
    const Bytes der = ChainCertificates::Get().Der(name);
    X509Struct* certificate = nullptr;
    X509_Create(&certificate);
    X509_BuildFromBuffer(certificate, der.data(), static_cast<int32_t>(der.size()));
    bool trusted = CertStoreInterface_X509IsTrusted(interface_, certificate, distrust);
    X509_Delete(&certificate);
    return trusted;
  }

  // A JWS header whose "x5c" holds the named certificates in order; a name starting with "!" is
  // put in as it stands instead.
  static void* Header(const std::vector<std::string>& names) {
    void* header = nullptr;
    Dictionary_Create(&header);
    Dictionary_AddString(header, "alg", "ES256", nullptr);
    void* list = nullptr;
    Dictionary_AddList(header, "x5c", &list, nullptr);
    for (const std::string& name : names) {
      // Real names become the Base64 of their DER form; "!" names let a case put raw or broken
      // text into the array.
      const std::string text = name[0] == '!' ? name.substr(1) : Base64Of(ChainCertificates::Get().Der(name));
      // A null key appends the string to the list in order, so the array keeps the order of names.
      Dictionary_AddString(list, nullptr, text.c_str(), nullptr);
    }
    // The caller owns the header and releases it with Dictionary_Release.
    return header;
  }

  TestTempDir bundle_;
  void* store_ = nullptr;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

TEST_F(CertStorePlatformTest, CertificatesAgainstTheTestBundle) {
  struct Case {
    const char* name;
    bool trusted;
  };
  const Case cases[] = {
      {"root", true},
      {"direct", true},      // issued by the root in the bundle
      {"inter", true},
      {"leaf", false},       // its intermediate is not in the bundle, and nothing is fetched
      {"stranger", false},   // another root
      {"stranger-root", false},
      {"expired", true},     // dates do not decide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at true shows that the call itself wrote false.
    bool distrust = true;
    EXPECT_EQ(IsTrusted(c.name, &distrust), c.trusted);
    // None of these certificates is explicitly distrusted, so even the refused ones come back
    // without distrust.
    EXPECT_FALSE(distrust);
  }
}

TEST_F(CertStorePlatformTest, TheBundleIsASetting) {
  bool distrust = true;
  EXPECT_TRUE(IsTrusted("direct", &distrust));
  Platform_SetCertificateTrustFile(nullptr);  // the system's bundle knows no test root
  EXPECT_FALSE(IsTrusted("direct", &distrust));
  // A file that does not exist gives no trust at all rather than a fall back to another bundle.
  Platform_SetCertificateTrustFile(bundle_.File("missing.pem").c_str());
  EXPECT_FALSE(IsTrusted("direct", &distrust));
}

TEST_F(CertStorePlatformTest, NoKeyBytes) {
  // A non-null starting value; only the refusal is checked, since the platform store has no key
  // bytes to give.
  const uint8_t* key = reinterpret_cast<const uint8_t*>(1);
  int32_t length = 5;
  EXPECT_FALSE(CertStoreInterface_GetKey(interface_, &key, &length));
}

TEST_F(CertStorePlatformTest, JwsKeyFromTheChainLeaf) {
  // Leaf first, then its intermediate: the bundle holds only the root, so the chain must supply
  // "inter" (compare the "intermediate missing" case).
  void* header = Header({"leaf", "inter"});
  CryptAsymmetric key = nullptr;
  bool distrust = true;
  // Asserted so the key is never used when the call refused.
  ASSERT_TRUE(CertStoreInterface_X509IsTrustedJWS(interface_, header, &key, &distrust));
  ASSERT_NE(key, nullptr);
  // The key handed out is the leaf's: it verifies what the leaf's private key signed.
  const std::string message = ChainCertificates::ReadText(ChainCertificates::Get().Path("message.txt"));
  const std::string signature = ChainCertificates::ReadText(ChainCertificates::Get().Path("message.sig"));
  // A SHA-256 digest is 32 bytes.
  uint8_t digest[32];
  ASSERT_TRUE(Hash_QuickDigest(&SHA256_INTERFACE, message.data(), static_cast<int32_t>(message.size()), digest,
                               sizeof(digest)));
  EXPECT_TRUE(CryptAsymmetric_Verify(key, digest, sizeof(digest), signature.data(),
                                     static_cast<int32_t>(signature.size()), RSA_SIGNATURE_VERSION_PCS21));
  // The key handed out belongs to the caller and must be released, as must the header.
  CryptAsymmetric_Release(&key);
  Dictionary_Release(&header);
}

TEST_F(CertStorePlatformTest, JwsChainsThatGiveNoKey) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"intermediate missing", {"leaf"}},
      {"stranger's chain", {"stranger", "stranger-root"}},
      {"leaf signing a leaf", {"child", "leaf", "inter"}},
      {"not base64", {"!not*base64", "inter"}},
      {"base64 of no certificate", {"!AAAA"}},
      {"empty text", {"!"}},
      {"empty array", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* header = Header(c.names);
    // A non-null starting value, so the null check below proves a refusing call clears the key
    // itself.
    CryptAsymmetric key = reinterpret_cast<CryptAsymmetric>(1);
    bool distrust = false;
    EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(interface_, header, &key, &distrust));
    EXPECT_EQ(key, nullptr);
    Dictionary_Release(&header);
  }
  void* header = nullptr;
  Dictionary_Create(&header);
  CryptAsymmetric key = nullptr;
  bool distrust = false;
  // The key is not reset between these calls; only the refusals are checked.
  EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(interface_, header, &key, &distrust));  // no "x5c"
  // "x5c" is now a string, so there is no list of certificates to walk.
  Dictionary_AddString(header, "x5c", "MIIB", nullptr);                                   // not an array
  EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(interface_, header, &key, &distrust));
  Dictionary_Release(&header);
}

TEST_F(CertStorePlatformTest, CheckingOffAsksNothing) {
  Authenticate_SetEnabled(false);
  void* header = Header({"stranger"});
  CryptAsymmetric key = reinterpret_cast<CryptAsymmetric>(1);
  bool distrust = true;
  // With checking off the answer is trusted but no key is handed out, so callers cannot rely on a
  // key from a "trusted" JWS answer in that mode.
  EXPECT_TRUE(CertStoreInterface_X509IsTrustedJWS(interface_, header, &key, &distrust));
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(IsTrusted("stranger", &distrust));
  Dictionary_Release(&header);
}

TEST(CertStorePlatformDeathTest, MisuseAborts) {
  // No fixture runs here, so the core is set up directly.
  TestCore_Init();
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A dictionary passed where a platform store is expected is caught by the class check and
  // aborts.
  EXPECT_DEATH(CertStorePlatform_GetInterfaceHandle(dictionary), "Class mismatch pointer");
  EXPECT_DEATH(CertStorePlatform_Create(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
