// Tests of certificate chains on certificates made by the openssl tool at run time: trust through
// the store or through issuers in the chain, loops, distrust at any level, siblings with the wrong
// key, expired issuers, and the constraints an issuer must meet (certificate authority, keyCertSign,
// path length); the extension readers behind them; ownership and the plain functions.
#include "crypto/x509chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "crypto/asn1.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"

namespace {

// Drives core::X509Chain and the X509 reader functions over certificates that ChainCertificates
// makes once per suite, loading each by fixture name through Load. Each trust case fills a
// TableStore with trusted and distrusted names and adds issuers to a chain that owns them through
// a deleter. It then compares VerifyX509 of a separately loaded start certificate with the
// expected answer. Other tests patch or truncate DER bytes to reach the readers' failure paths,
// wrap certificates in a hand-built SET OF for X509Chain_Build, and count deleter calls to check
// ownership on Reset and on destruction. Certificates handed to a chain by Add or X509Chain_Move
// are not deleted by the test; every other loaded certificate is deleted before its case ends.
typedef std::vector<uint8_t> Bytes;

Bytes DerOf(X509Struct* certificate) {
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  X509_GetASN1(certificate, &bytes, &length);
  // A certificate without encoded bytes gives an empty vector rather than reading from a null
  // pointer.
  return bytes == nullptr ? Bytes() : Bytes(bytes, bytes + length);
}

X509Struct* Load(const Bytes& der) {
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  // The build step is expected to succeed for every buffer, including the truncated ones of the
  // later tests, so the failures those tests look for come from the readers afterwards.
  EXPECT_TRUE(X509_BuildFromBuffer(certificate, der.data(), static_cast<int32_t>(der.size())));
  return certificate;
}

X509Struct* Load(const std::string& name) { return Load(ChainCertificates::Get().Der(name)); }

class X509ChainTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are generated a single time and then shared by
  // every test.
  static void SetUpTestSuite() {
    TestCore_Init();
    ChainCertificates::Get();
  }
  void SetUp() override {
    // If generation failed, each test stops here instead of giving misleading trust results.
    ASSERT_TRUE(ChainCertificates::Get().made());
    // Checking is turned back on for every test, because CheckingOffTrustsWithoutAskingTheStore
    // switches it off and on within a single test.
    Authenticate_SetEnabled(true);
  }
};

// One trust decision: the issuers fed to the chain, the certificate judged, the store's trusted
// and distrusted names, and the answer VerifyX509 must give.
struct ChainCase {
  const char* label;
  std::vector<std::string> chain;  // in the order added
  std::string start;               // the certificate decided
  std::vector<std::string> trusted;
  std::vector<std::string> distrusted;
  bool expected;
};

const std::vector<ChainCase>& ChainCases() {
  // Built once on first use. In the case of a later entry of the same subject after a distrusted
  // one, "inter" is distrusted but "expired" also signs "leaf", so the search goes on to it and
  // reaches the trusted "root", and the expected answer is true.
  static const std::vector<ChainCase> cases = {
      {"trusted leaf, empty chain", {}, "leaf", {"leaf"}, {}, true},
      {"root trusted", {"inter", "root"}, "leaf", {"root"}, {}, true},
      {"nothing trusted ends at the self-signed root", {"inter", "root"}, "leaf", {}, {}, false},
      {"intermediate trusted, no root", {"inter"}, "leaf", {"inter"}, {}, true},
      {"issuer missing", {"root"}, "leaf", {"root"}, {}, false},
      {"issuers naming each other", {"loop-a", "loop-b"}, "loop-a", {}, {}, false},
      {"sibling with the wrong key skipped", {"sibling", "inter", "root"}, "leaf", {"root"}, {}, true},
      {"only the sibling with the wrong key", {"sibling", "root"}, "leaf", {"root"}, {}, false},
      {"distrusted intermediate", {"inter", "root"}, "leaf", {"root"}, {"inter"}, false},
      {"distrust of a trusted intermediate wins", {"inter", "root"}, "leaf", {"inter", "root"}, {"inter"}, false},
      {"distrusted root", {"inter", "root"}, "leaf", {"root"}, {"root"}, false},
      {"distrusted leaf trusted too", {}, "leaf", {"leaf"}, {"leaf"}, false},
      {"later entry of the same subject after a distrusted one", {"inter", "expired", "root"}, "leaf", {"root"},
       {"inter"}, true},
      {"expired intermediate accepted", {"expired", "root"}, "leaf", {"root"}, {}, true},
      {"leaf signing a leaf, CA:FALSE", {"leaf"}, "child", {"leaf"}, {}, false},
      {"leaf signing a leaf, no basic constraints", {"plain"}, "plain-child", {"plain"}, {}, false},
      {"leaf under pathlen 0", {"limited", "root"}, "limited-leaf", {"root"}, {}, true},
      {"authority directly under pathlen 0", {"limited", "root"}, "limited-sub", {"root"}, {}, true},
      {"one authority below pathlen 0", {"limited-sub", "limited", "root"}, "limited-sub2", {"root"}, {}, false},
      {"two intermediates below pathlen 0",
       {"limited-sub2", "limited-sub", "limited", "root"},
       "limited-deep",
       {"root"},
       {},
       false},
      {"below pathlen 0, trusted above it", {"limited-sub2", "limited-sub"}, "limited-deep", {"limited-sub"}, {},
       true},
      {"authority without keyCertSign", {"nocertsign"}, "nocertsign-leaf", {"nocertsign"}, {}, false},
      {"authority without key usage", {"nokeyusage"}, "nokeyusage-leaf", {"nokeyusage"}, {}, true},
      // Self-issued certificates are not counted against a path length.
      {"self-issued certificate below pathlen 0", {"limited-link", "limited", "root"}, "limited-link-leaf", {"root"},
       {}, true},
      {"self-issued certificate below pathlen 0, issuers in another order", {"limited", "root", "limited-link"},
       "limited-link-leaf", {"root"}, {}, true},
      {"authority below a self-issued certificate under pathlen 0",
       {"limited-link-sub", "limited-link", "limited", "root"},
       "limited-link-deep",
       {"root"},
       {},
       false},
      // Alike in CN, O and OU but not in every attribute: another authority, which counts.
      {"authority named almost like its pathlen 0 issuer", {"limited-alike", "limited", "root"},
       "limited-alike-leaf", {"root"}, {}, false},
      // Key rollover: the leaf reaches the trusted old root through the link, whatever the order.
      {"rollover, old root first", {"rollover-old", "rollover-new", "rollover-link"}, "rollover-leaf",
       {"rollover-old"}, {}, true},
      {"rollover, new root first", {"rollover-new", "rollover-link", "rollover-old"}, "rollover-leaf",
       {"rollover-old"}, {}, true},
      {"rollover, link first", {"rollover-link", "rollover-old", "rollover-new"}, "rollover-leaf", {"rollover-old"},
       {}, true},
      {"rollover, new root trusted", {"rollover-old", "rollover-link", "rollover-new"}, "rollover-leaf",
       {"rollover-new"}, {}, true},
      {"rollover, trusted old root missing", {"rollover-new", "rollover-link"}, "rollover-leaf", {"rollover-old"}, {},
       false},
      {"rollover, old root distrusted", {"rollover-old", "rollover-new", "rollover-link"}, "rollover-leaf",
       {"rollover-old"}, {"rollover-old"}, false},
      {"rollover link decided itself", {"rollover-new", "rollover-old"}, "rollover-link", {"rollover-old"}, {}, true},
  };
  return cases;
}

TEST_F(X509ChainTest, TrustDecisions) {
  for (const ChainCase& c : ChainCases()) {
    SCOPED_TRACE(c.label);
    // A fresh store for each case, so trust, distrust and the count of questions never carry over
    // between cases.
    TableStore store;
    for (const std::string& name : c.trusted) store.Trust(name);
    for (const std::string& name : c.distrusted) store.Distrust(name);
    core::X509Chain chain;
    // The chain owns each added certificate and frees it through this deleter when the chain is
    // reset or destroyed.
    for (const std::string& name : c.chain) chain.Add(Load(name), [](X509Struct* certificate) {
      X509_Delete(&certificate);
    });
    // The start certificate is never added to the chain, so the test keeps ownership of it and
    // deletes it at the end of the case.
    X509Struct* start = Load(c.start);
    EXPECT_EQ(chain.VerifyX509(start, store.interface()), c.expected);
    // Every certificate is asked about at most once per decision.
    EXPECT_LE(store.asked(), static_cast<int>(c.chain.size()) + 1);
    X509_Delete(&start);
  }
}

// Code-signing chains leave the option off and keep accepting extensions that nothing here reads;
// a chain judging a TLS server sets it and refuses any certificate of the path that has one.
TEST_F(X509ChainTest, UnknownCriticalExtensionsRefusedOnlyWithTheOption) {
  struct ExtensionCase {
    const char* label;
    std::vector<std::string> chain;
    std::string start;
    std::string trusted;
    bool withoutOption;
    bool withOption;
  };
  // Each case gives the expected answer first without the option and then with it.
  const ExtensionCase cases[] = {
      {"known critical extensions only", {"inter", "root"}, "leaf", "root", true, true},
      {"unknown critical extension on the leaf", {"inter", "root"}, "odd-critical", "root", true, false},
      {"unknown extension not critical", {"inter", "root"}, "odd-plain", "root", true, true},
      {"unknown critical extension on the intermediate", {"odd-authority", "root"}, "odd-authority-leaf", "root",
       true, false},
      {"unknown critical extension on a certificate the store trusts", {}, "odd-critical", "odd-critical", true,
       false},
  };
  for (const ExtensionCase& c : cases) {
    // Each case runs twice, first with no options and then with the refusing option, on a chain
    // created anew each time.
    for (uint32_t options : {0u, kX509ChainRefuseUnknownCriticalExtensions}) {
      SCOPED_TRACE(std::string(c.label) + (options != 0 ? ", refusing" : ""));
      TableStore store;
      store.Trust(c.trusted);
      core::X509Chain* chain = nullptr;
      X509Chain_Create(&chain);
      // A newly created chain has no options set.
      EXPECT_EQ(chain->Options(), 0u) << "no option unless asked for";
      ASSERT_TRUE(X509Chain_SetOptions(chain, options));
      for (const std::string& name : c.chain) {
        X509Struct* certificate = Load(name);
        // X509Chain_Move takes the certificate over, so the test never deletes it.
        X509Chain_Move(chain, &certificate);
      }
      X509Struct* start = Load(c.start);
      EXPECT_EQ(X509Chain_VerifyX509(chain, start, store.interface()), options != 0 ? c.withOption : c.withoutOption);
      // Reset clears the entries but must leave the options as they were set.
      chain->Reset();
      EXPECT_EQ(chain->Options(), options) << "a reset keeps the options";
      X509_Delete(&start);
      X509Chain_Delete(&chain);
    }
  }
}

TEST_F(X509ChainTest, SelfIssuedAndUnknownCriticalReaders) {
  struct ReaderCase {
    const char* name;
    bool selfIssued;
    bool unknownCritical;
  };
  constexpr ReaderCase kCases[] = {
      {"root", true, false},           {"leaf", false, false},         {"limited", false, false},
      {"limited-link", true, false},   {"rollover-link", true, false}, {"odd-critical", false, true},
      {"odd-plain", false, false},     {"odd-authority", false, true}, {"limited-alike", false, false},
  };
  for (const ReaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    X509Struct* certificate = Load(c.name);
    EXPECT_EQ(X509_IsSelfIssued(certificate), c.selfIssued);
    // The output starts as the opposite of the expected value, so a reader that never writes it
    // fails the check.
    bool found = !c.unknownCritical;
    EXPECT_TRUE(X509_GetUnknownCriticalExtension(certificate, &found));
    EXPECT_EQ(found, c.unknownCritical);
    X509_Delete(&certificate);
  }
  // A truncated certificate reads neither names nor extensions.
  Bytes cut = ChainCertificates::Get().Der("root");
  // Forty bytes keep the start of the encoding but lose the names and extensions.
  cut.resize(40);
  X509Struct* truncated = Load(cut);
  EXPECT_FALSE(X509_IsSelfIssued(truncated));
  // The output starts at true, so the reader has to clear it on failure for the next check to
  // pass.
  bool found = true;
  EXPECT_FALSE(X509_GetUnknownCriticalExtension(truncated, &found));
  EXPECT_FALSE(found);
  X509_Delete(&truncated);
}

// Every same-named certificate is a candidate issuer of every certificate entered, so a decision
// bounds its issuer checks: a bag stuffed with certificates of the intermediate's name but another
// key fails closed instead of checking signatures for minutes, while a few of them are passed over.
TEST_F(X509ChainTest, IssuerChecksAreBounded) {
  // Ten siblings are passed over and the chain still reaches root, but 1100 siblings exceed the
  // bound and the decision fails.
  for (const auto& [siblings, expected] : {std::pair<int, bool>{10, true}, std::pair<int, bool>{1100, false}}) {
    SCOPED_TRACE(siblings);
    TableStore store;
    store.Trust("root");
    core::X509Chain chain;
    // The sibling's key does not sign the leaf, so it is never entered: every copy costs a check.
    for (int index = 0; index < siblings; index++) {
      // Each load is a separate certificate owned by the chain through its own deleter.
      chain.Add(Load("sibling"), [](X509Struct* certificate) { X509_Delete(&certificate); });
    }
    chain.Add(Load("inter"), [](X509Struct* certificate) { X509_Delete(&certificate); });
    chain.Add(Load("root"), [](X509Struct* certificate) { X509_Delete(&certificate); });
    X509Struct* leaf = Load("leaf");
    EXPECT_EQ(chain.VerifyX509(leaf, store.interface()), expected);
    X509_Delete(&leaf);
  }
}

// VerifyX509 takes a caller's vector of certificates already visited and skips them as issuers.
TEST_F(X509ChainTest, VisitedCertificatesAreNotTriedAgain) {
  TableStore store;
  store.Trust("root");
  core::X509Chain chain;
  X509Struct* inter = Load("inter");
  chain.Add(inter, [](X509Struct* certificate) { X509_Delete(&certificate); });
  chain.Add(Load("root"), [](X509Struct* certificate) { X509_Delete(&certificate); });
  X509Struct* leaf = Load("leaf");
  std::vector<X509Struct*> visited = {inter};
  // With inter marked as visited, the leaf has no other issuer in the chain, so it cannot be
  // trusted.
  EXPECT_FALSE(chain.VerifyX509(leaf, store.interface(), visited));
  visited.clear();
  EXPECT_TRUE(chain.VerifyX509(leaf, store.interface(), visited));
  // On success the vector is filled by the call, so the caller can read it afterwards. Here it
  // holds two entries.
  EXPECT_EQ(visited.size(), 2u);
  X509_Delete(&leaf);
}

// The store trusts nothing, so only the switch can make the stranger pass.
TEST_F(X509ChainTest, CheckingOffTrustsWithoutAskingTheStore) {
  TableStore store;
  core::X509Chain chain;
  X509Struct* stranger = Load("stranger");
  Authenticate_SetEnabled(false);
  // While checking is off the answer is true and the store is never asked.
  EXPECT_TRUE(chain.VerifyX509(stranger, store.interface()));
  Authenticate_SetEnabled(true);
  EXPECT_FALSE(chain.VerifyX509(stranger, store.interface()));
  // The single question comes from the call made with checking on.
  EXPECT_EQ(store.asked(), 1);
  X509_Delete(&stranger);
}

// Expected reader results. A pathLength of -1 means no limit is present, as for every certificate
// here but "limited".
struct ConstraintCase {
  const char* name;
  bool authority;
  int32_t pathLength;
  bool hasKeyUsage;
  uint32_t keyUsage;
};

constexpr ConstraintCase kConstraintCases[] = {
    {"root", true, -1, true, kX509KeyUsageKeyCertSign | kX509KeyUsageCrlSign},
    {"inter", true, -1, true, kX509KeyUsageKeyCertSign | kX509KeyUsageDigitalSignature},
    {"limited", true, 0, true, kX509KeyUsageKeyCertSign},
    {"leaf", false, -1, true, kX509KeyUsageDigitalSignature},
    {"nocertsign", true, -1, true, kX509KeyUsageDigitalSignature},
    {"nokeyusage", true, -1, false, 0},
    {"plain", false, -1, false, 0},
};

TEST_F(X509ChainTest, ExtensionReaders) {
  for (const ConstraintCase& c : kConstraintCases) {
    SCOPED_TRACE(c.name);
    X509Struct* certificate = Load(c.name);
    // Every output starts at a value the reader must overwrite: the booleans at the opposite of
    // the expected value, pathLength at 99, and keyUsage at 0xffff.
    bool authority = !c.authority;
    int32_t pathLength = 99;
    bool hasKeyUsage = !c.hasKeyUsage;
    uint32_t keyUsage = 0xffff;
    EXPECT_TRUE(X509_GetBasicConstraints(certificate, &authority, &pathLength));
    EXPECT_TRUE(X509_GetKeyUsage(certificate, &hasKeyUsage, &keyUsage));
    EXPECT_EQ(authority, c.authority);
    EXPECT_EQ(pathLength, c.pathLength);
    EXPECT_EQ(hasKeyUsage, c.hasKeyUsage);
    EXPECT_EQ(keyUsage, c.keyUsage);
    X509_Delete(&certificate);
  }
}

// Replaces the first occurrence of a byte pattern; false when it is not there.
bool Patch(Bytes& der, const Bytes& from, const Bytes& to) {
  auto found = std::search(der.begin(), der.end(), from.begin(), from.end());
  if (found == der.end()) return false;
  // The pattern is overwritten in place. Every replacement used here has the same length as its
  // pattern, so the DER lengths and offsets stay valid.
  std::copy(to.begin(), to.end(), found);
  return true;
}

TEST_F(X509ChainTest, MalformedConstraintsMakeNoAuthority) {
  struct PatchCase {
    const char* label;
    Bytes from;
    Bytes to;
  };
  const PatchCase cases[] = {
      // BasicConstraints SEQUENCE { BOOLEAN TRUE } with the BOOLEAN turned into INTEGER -1.
      {"negative path length", {0x30, 0x03, 0x01, 0x01, 0xff}, {0x30, 0x03, 0x02, 0x01, 0xff}},
      // The keyUsage identifier turned into a second basicConstraints.
      {"repeated extension", {0x06, 0x03, 0x55, 0x1d, 0x0f}, {0x06, 0x03, 0x55, 0x1d, 0x13}},
      // The basicConstraints value's SEQUENCE length running past its OCTET STRING.
      {"length past the value", {0x30, 0x03, 0x01, 0x01, 0xff}, {0x30, 0x04, 0x01, 0x01, 0xff}},
      // keyUsage BIT STRING claiming 8 unused bits.
      {"unused bits out of range", {0x03, 0x02, 0x01}, {0x03, 0x02, 0x08}},
      // keyUsage value of another type than BIT STRING (an OCTET STRING).
      {"key usage not a bit string",
       {0x04, 0x04, 0x03, 0x02, 0x01, 0x06},
       {0x04, 0x04, 0x04, 0x02, 0x01, 0x06}},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes der = ChainCertificates::Get().Der("root");
    // The root's DER must contain the pattern. Otherwise the case would silently test an unpatched
    // certificate.
    ASSERT_TRUE(Patch(der, c.from, c.to));
    X509Struct* certificate = Load(der);
    // The outputs start at values the failing reader must reset, to false and -1.
    bool authority = true;
    int32_t pathLength = 5;
    EXPECT_FALSE(X509_GetBasicConstraints(certificate, &authority, &pathLength));
    EXPECT_FALSE(authority);
    EXPECT_EQ(pathLength, -1);
    X509_Delete(&certificate);
  }
}

TEST_F(X509ChainTest, TruncatedCertificatesNeverReadConstraints) {
  const Bytes der = ChainCertificates::Get().Der("inter");
  // Tries every proper prefix of the DER, from one byte up to one byte short of the whole
  // certificate.
  for (size_t length = 1; length < der.size(); length++) {
    Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(length));
    X509Struct* certificate = Load(cut);
    bool authority = true;
    // authority starts at true, so each failing read has to clear it.
    int32_t pathLength = 0;
    EXPECT_FALSE(X509_GetBasicConstraints(certificate, &authority, &pathLength)) << length;
    EXPECT_FALSE(authority);
    X509_Delete(&certificate);
  }
}

// A DER SET OF the given elements.
Bytes SetOf(const std::vector<Bytes>& elements) {
  Bytes contents;
  for (const Bytes& element : elements) contents.insert(contents.end(), element.begin(), element.end());
  // Always uses the long form with two length bytes. For example, 300 bytes of contents give 0x31
  // 0x82 0x01 0x2C, so the contents must stay under 65536 bytes.
  Bytes set = {0x31, 0x82, static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())};
  set.insert(set.end(), contents.begin(), contents.end());
  return set;
}

// The leaf added before Build is not counted afterwards: two certificates give a count of 2, not
// 3. Build therefore replaces whatever the chain held.
TEST_F(X509ChainTest, BuildFromCertificateSet) {
  const Bytes inter = ChainCertificates::Get().Der("inter");
  const Bytes root = ChainCertificates::Get().Der("root");
  struct BuildCase {
    const char* label;
    std::vector<Bytes> elements;
    size_t count;
  };
  const BuildCase cases[] = {
      {"two certificates", {inter, root}, 2},
      {"a primitive element ends the walk", {inter, {0x02, 0x01, 0x05}, root}, 1},
      {"empty set", {}, 0},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* tree = nullptr;
    ASN1_Create(&tree);
    const Bytes set = SetOf(c.elements);
    ASSERT_TRUE(ASN1_Decode(tree, set.data(), static_cast<int32_t>(set.size())));
    core::X509Chain* chain = nullptr;
    ASSERT_TRUE(X509Chain_Create(&chain));
    chain->Add(Load("leaf"), [](X509Struct* certificate) { X509_Delete(&certificate); });
    // Build succeeds even when a primitive element stops the walk early. The count then holds only
    // the certificates read before that element.
    EXPECT_TRUE(X509Chain_Build(chain, ASN1_GetElement(tree, 0)));
    ASSERT_EQ(chain->Count(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(DerOf(chain->At(0)), inter);
    }
    X509Struct* first = nullptr;
    // GetFirst reports whether the chain has an entry, and on an empty chain it sets the output to
    // null.
    EXPECT_EQ(X509Chain_GetFirst(chain, &first), c.count > 0);
    EXPECT_EQ(first == nullptr, c.count == 0);
    X509Chain_Delete(&chain);
    // Delete also clears the caller's handle.
    EXPECT_EQ(chain, nullptr);
    ASN1_Release(&tree);
  }
}

TEST_F(X509ChainTest, OwnershipAndLookups) {
  // Counts deleter calls, which checks when the chain frees what it owns.
  std::atomic<int> deleted{0};
  {
    core::X509Chain chain;
    chain.Add(Load("inter"), [&deleted](X509Struct* certificate) {
      deleted++;
      X509_Delete(&certificate);
    });
    chain.Add(Load("root"), [&deleted](X509Struct* certificate) {
      deleted++;
      X509_Delete(&certificate);
    });
    X509Struct* leaf = Load("leaf");
    // The issuer name is built before the lookup, which compares names.
    ASSERT_TRUE(X509_BuildInt(leaf, X509_LEVEL_ISSUER));
    // The second argument is the index the search starts from. Starting at 0 finds inter at index
    // 0, and starting at 1 leaves only root, which did not issue the leaf.
    std::optional<size_t> issuer = chain.FindIssuerOf(leaf, 0);
    ASSERT_TRUE(issuer.has_value());
    EXPECT_EQ(*issuer, 0u);
    EXPECT_FALSE(chain.FindIssuerOf(leaf, 1).has_value());
    X509_Delete(&leaf);
    // Reset calls the deleter of both entries and empties the chain.
    chain.Reset();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(chain.Count(), 0u);
    // This entry is freed when the chain goes out of scope, which brings the count to three.
    chain.Add(Load("leaf"), [&deleted](X509Struct* certificate) {
      deleted++;
      X509_Delete(&certificate);
    });
  }
  EXPECT_EQ(deleted, 3);

  core::X509Chain* chain = nullptr;
  X509Chain_Create(&chain);
  // A non-null value, so the reset to null on a miss can be seen.
  X509Struct* found = reinterpret_cast<X509Struct*>(1);
  EXPECT_FALSE(X509Chain_GetFirst(chain, &found));
  EXPECT_EQ(found, nullptr);
  X509Struct* inter = Load("inter");
  X509Struct* probe = Load("inter");
  X509Chain_Move(chain, &inter);
  EXPECT_EQ(inter, nullptr);
  // probe is a second copy of inter with the same issuer and serial. The lookup must return the
  // entry at index 0.
  X509Chain_Move(chain, &probe);  // a second copy: the first match wins
  X509Struct* reference = Load("inter");
  // A third independent copy supplies the issuer name and serial number. It needs both levels
  // built before its handles are read.
  ASSERT_TRUE(X509_BuildInt(reference, X509_LEVEL_ISSUER) && X509_BuildInt(reference, X509_LEVEL_SERIAL));
  X500 issuer = nullptr;
  const BigInt* serial = nullptr;
  X509_GetIssuerHandle(reference, &issuer);
  X509_GetSerialNumberHandle(reference, &serial);
  EXPECT_TRUE(X509Chain_IssuerAndSerialNumberFind(chain, issuer, serial, &found));
  EXPECT_EQ(found, chain->At(0));
  X509Struct* leaf = Load("leaf");
  ASSERT_TRUE(X509_BuildInt(leaf, X509_LEVEL_SERIAL));
  X509_GetSerialNumberHandle(leaf, &serial);
  // The issuer of inter with the serial of leaf matches no entry, and the output is cleared.
  EXPECT_FALSE(X509Chain_IssuerAndSerialNumberFind(chain, issuer, serial, &found));
  EXPECT_EQ(found, nullptr);
  X509_Delete(&leaf);
  X509_Delete(&reference);
  X509Chain_Delete(&chain);
}

// A null handle, a null pointer to a handle, and null arguments all abort with "Pointer is NULL"
// rather than returning false.
TEST(X509ChainDeathTest, MisuseAborts) {
  TestCore_Init();
  core::X509Chain* chain = nullptr;
  EXPECT_DEATH(X509Chain_Delete(&chain), "Pointer is NULL");
  EXPECT_DEATH(X509Chain_Delete(nullptr), "Pointer is NULL");
  X509Chain_Create(&chain);
  EXPECT_DEATH(X509Chain_IssuerAndSerialNumberFind(chain, nullptr, nullptr, nullptr), "Pointer is NULL");
  X509Chain_Delete(&chain);
}

}  // namespace
