// Tests of PKCS #7 signed data on signatures made by the openssl tool at run time ("openssl cms
// -sign" and "openssl smime -sign", detached, with and without signed attributes, RSA and ECDSA
// signers, SHA-1 and SHA-256) over the chain test certificates: trust through the store, the
// failures a verification must report, weak digests, a second build, and the readers' verifier.
#include "crypto/pkcs7.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/hash.h"
#include "crypto/asn1.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/cms-test-support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The text signed by every openssl signature below, written to content.txt; the tests hash the
// same text.
constexpr char kContent[] = "Tarnwell signed content\nsecond line\n";

// Signatures over content.txt, made once per build of the test binary (see ChainCertificates).
class Signatures {
 public:
  // Built on first use. SetUpTestSuite calls this so the signatures exist before any test runs.
  static Signatures& Get() {
    static Signatures files;
    return files;
  }
  bool made() const { return made_; }
  Bytes Der(const std::string& name) const {
    // Signatures are stored as <name>.der in the signature directory.
    std::string text = ChainCertificates::ReadText(directory_ + "/" + name + ".der");
    return Bytes(text.begin(), text.end());
  }
  Bytes Read(const std::string& file) const {
    std::string text = ChainCertificates::ReadText(directory_ + "/" + file);
    return Bytes(text.begin(), text.end());
  }

 private:
  // Without the chain certificates nothing can be signed, so made_ stays false and every test
  // stops in SetUp.
  Signatures() : directory_(std::string(TARNWELL_BINARY_DIR) + "/pkcs7-test-signatures") {
    if (!ChainCertificates::Get().made()) return;
    made_ = TestMakeOnce(directory_, [this] { return Make(); });
  }

  static std::string Chain(const std::string& file) { return ChainCertificates::Get().Path(file); }

  // openssl runs inside the signature directory, so relative file names such as content.txt
  // resolve there.
  bool Run(std::vector<std::string> arguments) { return TestRunTool("openssl", std::move(arguments), directory_); }

  bool Sign(const std::string& name, const std::string& tool, const std::string& signer, const std::string& digest,
            bool attributes, std::vector<std::string> extra = {}) {
    // Every signature covers content.txt and is written to <name>.der.
    return cmstest::Sign(directory_, {.tool = tool,
                                      .signer = signer,
                                      .digest = digest,
                                      .attributes = attributes,
                                      .in = "content.txt",
                                      .out = name + ".der",
                                      .extra = std::move(extra)});
  }

  // Each step is joined with &&, so after the first failure no further openssl commands run, and
  // the result is false.
  bool Make() {
    ChainCertificates::WriteText(directory_ + "/content.txt", kContent);
    bool made = cmstest::MakeSigners(directory_);
    // Sixteen signatures: two tools, two signer keys, two digests, with and without signed
    // attributes, named by Name().
    for (const char* tool : {"cms", "smime"}) {
      for (const char* signer : {"rsa", "ec"}) {
        for (const char* digest : {"sha1", "sha256"}) {
          for (bool attributes : {true, false}) {
            made = made && Sign(Name(tool, signer, digest, attributes), tool, signer, digest, attributes);
          }
        }
      }
    }
    // Special cases follow: a signature without certificates, a signer under another root, an MD5
    // digest, a signer with an unusual critical extension, and a bare RSA signature of the content
    // made by dgst.
    made = made && Sign("nocerts", "cms", "rsa", "sha256", true, {"-nocerts"}) &&
           Sign("stranger", "cms", "stranger", "sha256", true) && Sign("md5", "cms", "rsa", "md5", true) &&
           Sign("odd-critical", "cms", "odd", "sha256", true) &&
           Run({"dgst", "-sha256", "-sign", "rsa-key.pem", "-out", "content.sig", "content.txt"});
    // Two signers, one under the trusted root and one under a stranger.
    ChainCertificates::WriteText(directory_ + "/both-roots.pem",
                                 ChainCertificates::Get().Pem("root") + ChainCertificates::Get().Pem("stranger-root"));
    // Two -signer/-inkey pairs give one signature with two signer infos. -certfile adds both roots
    // to the certificates carried.
    made = made && Run({"cms",
                        "-sign",
                        "-binary",
                        "-in",
                        "content.txt",
                        "-md",
                        "sha256",
                        "-outform",
                        "DER",
                        "-signer",
                        "rsa.pem",
                        "-inkey",
                        "rsa-key.pem",
                        "-signer",
                        Chain("stranger.pem"),
                        "-inkey",
                        Chain("leaf-key.pem"),
                        "-certfile",
                        "both-roots.pem",
                        "-out",
                        "two-signers.der"});
    return made;
  }

 public:
  // The naming scheme shared by Make and the tests. For example, cms, rsa, sha256, false gives
  // "cms-rsa-sha256-noattr", and with true the suffix is dropped.
  static std::string Name(const std::string& tool, const std::string& signer, const std::string& digest,
                          bool attributes) {
    return tool + "-" + signer + "-" + digest + (attributes ? "" : "-noattr");
  }

 private:
  std::string directory_;
  bool made_ = false;
};

// The lines the log callback collects. Tests clear it and count messages in it.
std::vector<std::string>& g_lines = TestLoggedLines();

Bytes DigestOf(const HashInterfaceStruct* hashInterface, const std::string& text) {
  // Sized by the algorithm's digest length, for example 32 bytes for SHA-256 and 64 for SHA-512.
  Bytes digest(static_cast<size_t>(hashInterface->DigestSize));
  Hash_QuickDigest(hashInterface, text.data(), static_cast<int32_t>(text.size()), digest.data(),
                   static_cast<int32_t>(digest.size()));
  return digest;
}

// Feeds the text given as user data.
bool HashText(void* user, void* hash) {
  const auto* text = static_cast<const std::string*>(user);
  return Hash_Process(hash, text->data(), static_cast<int32_t>(text->size()), nullptr);
}

// Always fails, to drive the "Hash process failed" path of PKCS7_Verify.
bool FailHashing(void*, void*) { return false; }

// The position of the last occurrence of needle in bytes; bytes.size() when absent.
size_t FindLast(const Bytes& bytes, const Bytes& needle) {
  // find_end returns end() when the needle is absent, which becomes bytes.size(); callers check
  // the result with ASSERT_LT.
  auto at = std::find_end(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  return static_cast<size_t>(at - bytes.begin());
}

// Each pattern includes the DER tag and length bytes, so it matches only the encoded OID, not
// loose bytes.
const Bytes kSha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kSigningTimeOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};

class PKCS7Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    Signatures::Get();
  }
  void SetUp() override {
    ASSERT_TRUE(ChainCertificates::Get().made());
    ASSERT_TRUE(Signatures::Get().made());
    Authenticate_SetEnabled(true);
    // Each test starts with the chain root trusted. Tests that need other trust build their own
    // TableStore.
    store_.Trust("root");
    PKCS7_Create(&signature_);
    // Routes the signature's log lines into g_lines; the clear below drops anything logged while
    // setting up.
    PKCS7_SetLogCallback(signature_, nullptr, TestCollectLogLine);
    g_lines.clear();
  }
  // Deletes the signature object made in SetUp.
  void TearDown() override { PKCS7_Delete(&signature_); }

  bool Build(const Bytes& der) {
    return PKCS7_BuildFromBuffer(signature_, der.data(), static_cast<int32_t>(der.size()));
  }
  bool VerifyDigest(const Bytes& digest) {
    return PKCS7_VerifyDigest(signature_, store_.interface(), digest.data(), static_cast<int32_t>(digest.size()));
  }

  TableStore store_;
  PKCS7Struct* signature_ = nullptr;
  const std::string content_ = kContent;
};

struct SignatureCase {
  const char* tool;
  const char* signer;
  const char* digest;
  const HashInterfaceStruct* hashInterface;
  bool attributes;
};

// Must match the sixteen files Make produced; the order inside each tool and signer pair does not
// matter.
std::vector<SignatureCase> SignatureCases() {
  std::vector<SignatureCase> cases;
  for (const char* tool : {"cms", "smime"}) {
    for (const char* signer : {"rsa", "ec"}) {
      cases.push_back({tool, signer, "sha1", &SHA1_INTERFACE, true});
      cases.push_back({tool, signer, "sha1", &SHA1_INTERFACE, false});
      cases.push_back({tool, signer, "sha256", &SHA256_INTERFACE, true});
      cases.push_back({tool, signer, "sha256", &SHA256_INTERFACE, false});
    }
  }
  return cases;
}

// What PKCS7_VerifyDigest is handed for a signature: the content's digest when the signature
// carries one (its messageDigest attribute), else the signed content itself.
Bytes SignedBytesFor(const SignatureCase& c, const std::string& content) {
  return c.attributes ? DigestOf(c.hashInterface, content) : Bytes(content.begin(), content.end());
}

TEST_F(PKCS7Test, OpensslSignaturesVerifyOverTheirContentOnly) {
  for (const SignatureCase& c : SignatureCases()) {
    const std::string name = Signatures::Name(c.tool, c.signer, c.digest, c.attributes);
    SCOPED_TRACE(name);
    ASSERT_TRUE(Build(Signatures::Get().Der(name)));
    // Cleared after Build, so only lines logged by verification are counted.
    g_lines.clear();
    std::string content = content_;
    EXPECT_TRUE(PKCS7_Verify(signature_, store_.interface(), HashText, &content));
    EXPECT_TRUE(VerifyDigest(SignedBytesFor(c, content_)));
    // The stream insertion runs only when the check fails, so front() is never read on an empty
    // vector.
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();

    // The trailing newline becomes '!', a one-byte change to the last byte of the content.
    content.back() = '!';
    EXPECT_FALSE(PKCS7_Verify(signature_, store_.interface(), HashText, &content));
    EXPECT_EQ(TestCountLoggedLines("Verification failed"), 1);
    EXPECT_FALSE(VerifyDigest(SignedBytesFor(c, content)));
    // The log is not cleared between the two failures, so the count rises from 1 to 2.
    EXPECT_EQ(TestCountLoggedLines("Verification failed"), 2);
    // The digest of the content by another algorithm is no digest of this signer.
    const HashInterfaceStruct* other = c.hashInterface == &SHA1_INTERFACE ? &SHA256_INTERFACE : &SHA384_INTERFACE;
    // For signatures without attributes this wrong digest is taken as content, and it fails as
    // well.
    EXPECT_FALSE(VerifyDigest(DigestOf(other, content_)));
  }
}

// Without signed attributes the bytes handed to PKCS7_VerifyDigest are the signed content, which
// it hashes with the signer's algorithm; PKCS7_Verify, which has hashed the content already, must
// not hash that digest again.
TEST_F(PKCS7Test, WithoutAttributesVerifyDigestTakesTheSignedContent) {
  for (const SignatureCase& c : SignatureCases()) {
    if (c.attributes) continue;
    const std::string name = Signatures::Name(c.tool, c.signer, c.digest, c.attributes);
    SCOPED_TRACE(name);
    ASSERT_TRUE(Build(Signatures::Get().Der(name)));
    g_lines.clear();
    const Bytes content(content_.begin(), content_.end());
    // The 36 bytes of the content itself are what was signed here, and they verify.
    EXPECT_TRUE(VerifyDigest(content));
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();
    // The content's digest is not what was signed.
    EXPECT_FALSE(VerifyDigest(DigestOf(c.hashInterface, content_)));
    // Both counts are 1 because the log was cleared after Build and this is the first failure.
    EXPECT_EQ(TestCountLoggedLines("Header verify signature failed"), 1);
    EXPECT_EQ(TestCountLoggedLines("Verification failed"), 1);
    // One changed byte anywhere in the content fails.
    for (size_t at : {size_t{0}, content.size() / 2, content.size() - 1}) {
      Bytes changed = content;
      changed[at] ^= 0x01;
      EXPECT_FALSE(VerifyDigest(changed)) << at;
    }
    // Content shorter than one digest of the signer's algorithm is content like any other.
    EXPECT_FALSE(VerifyDigest(Bytes(content.begin(), content.begin() + 8)));
    EXPECT_EQ(TestCountLoggedLines("Digest shorter than the signer digest"), 0);
    // The same signature through the hashing path.
    std::string hashed = content_;
    // The same signature also verifies when the content is fed through the hashing callback
    // instead.
    EXPECT_TRUE(PKCS7_Verify(signature_, store_.interface(), HashText, &hashed));
  }
}

// Signing certificates carry critical extensions of their platform that nothing here reads; a
// code signature is still judged by its chain alone.
TEST_F(PKCS7Test, SignerWithAnUnknownCriticalExtensionVerifies) {
  ASSERT_TRUE(Build(Signatures::Get().Der("odd-critical")));
  std::string content = content_;
  // Verifies despite the critical extension, and the changed content below still fails, so the
  // signature is still checked.
  EXPECT_TRUE(PKCS7_Verify(signature_, store_.interface(), HashText, &content));
  content.back() = '!';
  EXPECT_FALSE(PKCS7_Verify(signature_, store_.interface(), HashText, &content));
}

TEST_F(PKCS7Test, WithoutTrustInTheRootNothingVerifies) {
  TableStore empty;
  for (const SignatureCase& c : SignatureCases()) {
    const std::string name = Signatures::Name(c.tool, c.signer, c.digest, c.attributes);
    SCOPED_TRACE(name);
    ASSERT_TRUE(Build(Signatures::Get().Der(name)));
    const Bytes signedBytes = SignedBytesFor(c, content_);
    // With an empty store even correct bytes fail. The next line shows the same bytes pass with
    // the root trusted, so trust alone decides.
    EXPECT_FALSE(PKCS7_VerifyDigest(signature_, empty.interface(), signedBytes.data(),
                                    static_cast<int32_t>(signedBytes.size())));
    EXPECT_TRUE(VerifyDigest(signedBytes));
  }
}

TEST_F(PKCS7Test, TamperedAttributeFailsTheHeader) {
  Bytes der = Signatures::Get().Der("cms-rsa-sha256");
  // The last occurrence is used, which is taken to be the signingTime inside the signer's signed
  // attributes.
  const size_t at = FindLast(der, kSigningTimeOid);
  ASSERT_LT(at, der.size());
  // OID, SET header, UTCTime header, then YYMMDDhhmmssZ: change the seconds' last digit.
  const size_t digit = at + kSigningTimeOid.size() + 2 + 2 + 11;
  ASSERT_TRUE(der[digit] >= '0' && der[digit] <= '9');
  // '0' becomes '1' and any other digit becomes '0', so the digit always changes.
  der[digit] = der[digit] == '0' ? '1' : '0';
  ASSERT_TRUE(Build(der));
  // The content digest still matches messageDigest, so only the signature over the attributes can
  // fail.
  EXPECT_FALSE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  EXPECT_EQ(TestCountLoggedLines("Failed to verify header"), 1);
  EXPECT_EQ(TestCountLoggedLines("Header verify signature failed"), 1);
}

TEST_F(PKCS7Test, AlteredSignatureValueFails) {
  // Covers EC and RSA signers, with and without signed attributes.
  for (const char* name : {"cms-ec-sha256", "cms-ec-sha256-noattr", "cms-rsa-sha1", "cms-rsa-sha1-noattr"}) {
    SCOPED_TRACE(name);
    Bytes der = Signatures::Get().Der(name);
    der[der.size() - 3] ^= 0x01;  // the signature value ends the blob
    ASSERT_TRUE(Build(der));
    std::string content = content_;
    EXPECT_FALSE(PKCS7_Verify(signature_, store_.interface(), HashText, &content));
  }
}

TEST_F(PKCS7Test, MissingSignerCertificate) {
  ASSERT_TRUE(Build(Signatures::Get().Der("nocerts")));
  // Without the carried certificates, the signer info cannot be matched to a certificate.
  EXPECT_FALSE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  EXPECT_EQ(TestCountLoggedLines("Signer info certificate not found in chain"), 1);
}

TEST_F(PKCS7Test, UntrustedSignerIsDumpedWithItsChain) {
  ASSERT_TRUE(Build(Signatures::Get().Der("stranger")));
  EXPECT_FALSE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  EXPECT_EQ(TestCountLoggedLines("Unable to verify certificate chain"), 1);
  // Both carried certificates are dumped after it.
  EXPECT_EQ(TestCountLoggedLines("Common Name - Stranger"), 2);
  EXPECT_EQ(TestCountLoggedLines("Common Name - Stranger Root"), 1);
  EXPECT_EQ(TestCountLoggedLines("Organization - Elsewhere"), 2);
  EXPECT_EQ(TestCountLoggedLines("SHA256 Thumbprint - "), 2);
  EXPECT_EQ(TestCountLoggedLines("Serial Number - "), 2);
  // Trusting the stranger's root makes the same signature verify with nothing logged.
  store_.Trust("stranger-root");
  g_lines.clear();
  EXPECT_TRUE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  EXPECT_TRUE(g_lines.empty());
}

// The common name of the issuer of the first SignerInfo, read from the tree directly.
std::string FirstSignerIssuerCN(const Bytes& der) {
  void* tree = nullptr;
  ASN1_Create(&tree);
  ASN1_Decode(tree, der.data(), static_cast<int32_t>(der.size()));
  // Goes from the outer ContentInfo, through its explicit [0] content, to the SignedData sequence.
  void* signedData = ASN1_GetElement(ASN1_GetElement(ASN1_GetElement(tree, 0), 1), 0);
  int32_t count = 0;
  ASN1_GetElementCount(signedData, &count);
  // The last element of SignedData is the signer infos set. From the first SignerInfo it takes the
  // issuer-and-serial element, then that element's issuer name.
  void* issuerName = ASN1_GetElement(ASN1_GetElement(ASN1_GetElement(ASN1_GetElement(signedData, count - 1), 0), 1), 0);
  X500 name = nullptr;
  X500_Create(&name);
  char cn[kX500FieldSize] = "";
  // The name stays empty when the issuer cannot be built.
  if (X500_Build(name, issuerName)) X500_GetCN(name, cn, sizeof(cn));
  X500_Delete(&name);
  ASN1_Delete(&tree);
  return cn;
}

TEST_F(PKCS7Test, OnlyTheFirstSignerIsJudged) {
  const Bytes der = Signatures::Get().Der("two-signers");
  // Which signer openssl writes first is not assumed; the test reads it and sets its expectations
  // from it.
  const std::string first = FirstSignerIssuerCN(der);
  ASSERT_TRUE(first == "Chain Root" || first == "Stranger Root") << first;
  ASSERT_TRUE(Build(der));
  const Bytes digest = DigestOf(&SHA256_INTERFACE, content_);
  // Verification succeeds exactly when the first signer chains to the trusted chain root.
  EXPECT_EQ(VerifyDigest(digest), first == "Chain Root");
  EXPECT_EQ(TestCountLoggedLines("Unable to verify certificate chain"), first == "Chain Root" ? 0 : 1);
  // Trusting only the first signer's root verifies; trusting only the second signer's does not.
  TableStore firstRoot;
  firstRoot.Trust(first == "Chain Root" ? "root" : "stranger-root");
  EXPECT_TRUE(
      PKCS7_VerifyDigest(signature_, firstRoot.interface(), digest.data(), static_cast<int32_t>(digest.size())));
  TableStore secondRoot;
  secondRoot.Trust(first == "Chain Root" ? "stranger-root" : "root");
  // The second signer's root alone is not enough, since the second signer info is never looked at.
  EXPECT_FALSE(
      PKCS7_VerifyDigest(signature_, secondRoot.interface(), digest.data(), static_cast<int32_t>(digest.size())));
}

TEST_F(PKCS7Test, DigestSizeMismatch) {
  // The signer's digest algorithm turned into SHA-512 (an OID of the same length), while the
  // messageDigest attribute still holds a SHA-256 digest.
  Bytes der = Signatures::Get().Der("cms-rsa-sha256");
  const size_t at = FindLast(der, kSha256Oid);
  ASSERT_LT(at, der.size());
  // Changes only the final byte of the last SHA-256 OID, which is taken to be the signer's digest
  // algorithm.
  der[at + kSha256Oid.size() - 1] = 0x03;
  ASSERT_TRUE(Build(der));
  Bytes digest = DigestOf(&SHA512_INTERFACE, content_);
  EXPECT_FALSE(VerifyDigest(digest));
  // The 64-byte SHA-512 digest is compared with the 32-byte messageDigest, and the sizes are
  // logged as 64:32.
  EXPECT_EQ(TestCountLoggedLines("Digest size doesn't match content hash size (64:32)"), 1);
  // A digest shorter than the signer's fails before anything else is looked at.
  g_lines.clear();
  // 32 bytes are shorter than the signer's 64, and this check runs first, so the size-mismatch
  // message is not logged.
  digest.resize(32);
  EXPECT_FALSE(VerifyDigest(digest));
  EXPECT_EQ(TestCountLoggedLines("Digest shorter than the signer digest (64:32)"), 1);
  EXPECT_EQ(TestCountLoggedLines("Digest size doesn't match"), 0);
}

TEST_F(PKCS7Test, Md5SignerRefused) {
  EXPECT_FALSE(Build(Signatures::Get().Der("md5")));
  // MD5 is refused while the signature is being built, so nothing is built.
  EXPECT_EQ(TestCountLoggedLines("Signer digest algorithm refused (MD5)"), 1);
  EXPECT_FALSE(VerifyDigest(DigestOf(&MD5_INTERFACE, content_)));
  // With nothing built, verification finds no hash type for the signer.
  EXPECT_EQ(TestCountLoggedLines("Missing signer info hash type"), 1);
}

TEST_F(PKCS7Test, SecondBuildStartsEmpty) {
  ASSERT_TRUE(Build(Signatures::Get().Der("cms-rsa-sha256")));
  EXPECT_TRUE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  // Same signer, no certificates: the first signature's certificates must be gone.
  ASSERT_TRUE(Build(Signatures::Get().Der("nocerts")));
  // Same signer, but now without certificates. This can fail only if the first build's
  // certificates were discarded.
  EXPECT_FALSE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  EXPECT_EQ(TestCountLoggedLines("Signer info certificate not found in chain"), 1);
  // A failed build leaves nothing to verify.
  const Bytes good = Signatures::Get().Der("cms-rsa-sha256");
  ASSERT_TRUE(Build(good));
  // Cutting the last byte makes the build fail after a good build.
  EXPECT_FALSE(PKCS7_BuildFromBuffer(signature_, good.data(), static_cast<int32_t>(good.size()) - 1));
  g_lines.clear();
  EXPECT_FALSE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));
  // The failed build also cleared the good signature, so nothing is left to verify.
  EXPECT_EQ(TestCountLoggedLines("Missing signer info hash type"), 1);
}

TEST_F(PKCS7Test, BuildFromNodeAndMalformedInput) {
  const Bytes der = Signatures::Get().Der("smime-ec-sha256");
  void* tree = nullptr;
  ASN1_Create(&tree);
  ASSERT_TRUE(ASN1_Decode(tree, der.data(), static_cast<int32_t>(der.size())));
  // Builds from a node of an already decoded tree instead of from bytes.
  EXPECT_TRUE(PKCS7_Build(signature_, ASN1_GetElement(tree, 0)));
  ASN1_Delete(&tree);
  // Verifies after the tree was deleted, so the built signature does not depend on the tree.
  EXPECT_TRUE(VerifyDigest(DigestOf(&SHA256_INTERFACE, content_)));

  // A zero length and a null buffer are both refused.
  EXPECT_FALSE(PKCS7_BuildFromBuffer(signature_, der.data(), 0));
  EXPECT_FALSE(PKCS7_BuildFromBuffer(signature_, nullptr, 10));
  // A certificate, not signed data.
  const Bytes certificate = ChainCertificates::Get().Der("root");
  // Valid DER that is not signed data must be refused.
  EXPECT_FALSE(Build(certificate));
  // Every truncation of the header fails, none crashes.
  for (size_t length : {size_t{1}, size_t{2}, size_t{15}, der.size() / 2}) {
    EXPECT_FALSE(PKCS7_BuildFromBuffer(signature_, der.data(), static_cast<int32_t>(length))) << length;
  }
}

TEST_F(PKCS7Test, VerifyReportsHashingFailures) {
  // Nothing has been built, so verification stops before hashing, and the null user data is never
  // used.
  EXPECT_FALSE(PKCS7_Verify(signature_, store_.interface(), HashText, nullptr));
  EXPECT_EQ(TestCountLoggedLines("Missing essential information"), 1);
  ASSERT_TRUE(Build(Signatures::Get().Der("cms-ec-sha1")));
  // The callback's failure is reported as a hashing failure, not as a signature mismatch.
  EXPECT_FALSE(PKCS7_Verify(signature_, store_.interface(), FailHashing, nullptr));
  EXPECT_EQ(TestCountLoggedLines("Hash process failed"), 1);
}

TEST_F(PKCS7Test, SaveWritesTheBytes) {
  const Bytes der = Signatures::Get().Der("cms-rsa-sha1");
  ASSERT_TRUE(Build(der));
  TestTempDir folder;
  const std::string path = folder.File("signature.der");
  ASSERT_TRUE(PKCS7_Save(signature_, path.c_str()));
  const std::string saved = ChainCertificates::ReadText(path);
  // The saved file holds exactly the bytes the signature was built from.
  EXPECT_EQ(Bytes(saved.begin(), saved.end()), der);
  // A file where the folder should be.
  ChainCertificates::WriteText(folder.File("blocker"), "");
  EXPECT_FALSE(PKCS7_Save(signature_, (folder.File("blocker") + "/signature.der").c_str()));
  EXPECT_EQ(TestCountLoggedLines("Unable to open file"), 1);
}

TEST_F(PKCS7Test, InstalledVerifierServesTheReaders) {
  // After this, the CodeSignature calls below reach the PKCS #7 verifier. It is removed at the end
  // of the test.
  ASSERT_TRUE(PKCS7_InstallCodeSignatureVerifier());
  const Bytes der = Signatures::Get().Der("cms-ec-sha256");
  const Bytes digest = DigestOf(&SHA256_INTERFACE, content_);
  std::string content = content_;
  EXPECT_TRUE(CodeSignature_VerifyDigest("test", store_.interface(), der, digest));
  EXPECT_TRUE(CodeSignature_VerifyContent("test", store_.interface(), der, HashText, &content));
  EXPECT_FALSE(CodeSignature_VerifyDigest("test", store_.interface(), der, DigestOf(&SHA256_INTERFACE, "other")));
  // A null store gives no trust, so even a correct digest fails.
  EXPECT_FALSE(CodeSignature_VerifyDigest("test", nullptr, der, digest));
  // A two-byte blob that is no signed data.
  EXPECT_FALSE(CodeSignature_VerifyDigest("test", store_.interface(), Bytes{0x30, 0x00}, digest));
  // MD5 signatures are refused through the readers' path as well.
  EXPECT_FALSE(CodeSignature_VerifyDigest("test", store_.interface(), Signatures::Get().Der("md5"),
                                          DigestOf(&MD5_INTERFACE, content_)));

  // A bare RSA signature by the signing leaf, trusted through the root.
  const Bytes signature = Signatures::Get().Read("content.sig");
  const Bytes leaf = Signatures::Get().Der("rsa");
  const Bytes root = ChainCertificates::Get().Der("root");
  // The signing leaf first, then its root, which is the certificate the store trusts.
  const std::vector<std::span<const uint8_t>> chain = {leaf, root};
  EXPECT_TRUE(CodeSignature_VerifyCertificateSignature("test", store_.interface(), chain, signature, digest,
                                                       &SHA256_INTERFACE));
  Bytes altered = digest;
  altered[0] ^= 1;
  EXPECT_FALSE(CodeSignature_VerifyCertificateSignature("test", store_.interface(), chain, signature, altered,
                                                        &SHA256_INTERFACE));
  TableStore empty;
  EXPECT_FALSE(
      CodeSignature_VerifyCertificateSignature("test", empty.interface(), chain, signature, digest, &SHA256_INTERFACE));
  const Bytes md5 = DigestOf(&MD5_INTERFACE, content_);
  // An MD5 digest is refused even with a trusted chain.
  EXPECT_FALSE(
      CodeSignature_VerifyCertificateSignature("test", store_.interface(), chain, signature, md5, &MD5_INTERFACE));
  // Removes the verifier so later tests start with none installed.
  CodeSignature_SetVerifier(nullptr);
}

TEST(PKCS7DeathTest, Misuse) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PKCS7_BuildFromBuffer(nullptr, "x", 1), "Pointer is NULL");
  EXPECT_DEATH(PKCS7_Create(nullptr), "Pointer is NULL");
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  // An X509 object passed as a PKCS7 one trips the class check, which aborts with a class-mismatch
  // message.
  EXPECT_DEATH(PKCS7_VerifyDigest(reinterpret_cast<PKCS7Struct*>(certificate), nullptr, "x", 1),
               "Class mismatch pointer");
  X509_Delete(&certificate);
}

}  // namespace
