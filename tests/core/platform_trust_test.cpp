// Tests of certificate trust: certificates made here with the openssl tool (a CA, a leaf, an
// expired leaf, a not-yet-valid leaf, an unrelated self-signed one, and a CA the bundle rejects)
// judged against a bundle of this test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "tests/core/test-support.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, and Sign
// relies on that to tell that a CA's serial file has not been written yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the platform answered for one certificate.
struct Verdict {
  // What Platform_AuthenticateCertificate returned.
  bool trusted;
  // What it wrote through its denied out-parameter. It is kept apart from trusted because
  // "untrusted" and "denied" are separate answers in the cases below: unrelated is untrusted but
  // not denied, while shunned is both.
  bool denied;
  // The defaulted equality lets each test compare a whole verdict with one EXPECT_EQ.
  bool operator==(const Verdict&) const = default;
};

// Lets gtest print a failing Verdict as "{trusted 1, denied 0}" instead of as raw bytes.
void PrintTo(const Verdict& verdict, std::ostream* out) {
  *out << "{trusted " << verdict.trusted << ", denied " << verdict.denied << "}";
}

class TrustTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so every test shares the directory and the certificates in it. made_
  // only records whether each openssl step succeeded; the failure is then reported by each test's
  // SetUp.
  static void SetUpTestSuite() {
    directory_ = new TestTempDir();
    made_ = MakeCertificates();
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  // Every test starts from the shared bundle as its trust file, whatever an earlier test switched
  // it to. A failed openssl run stops the test here, before any certificate is judged.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(made_) << "the openssl tool could not make the test certificates";
    Platform_SetCertificateTrustFile(File("bundle.pem").c_str());
  }
  // Clears the trust file so a path set inside one test, such as unrelated.pem, does not reach the
  // next test.
  void TearDown() override { Platform_SetCertificateTrustFile(nullptr); }

  static std::string File(const std::string& name) { return directory_->File(name); }
  // Runs the openssl tool in the temporary directory, which is why the helpers pass bare file
  // names. Success means an exit status of 0.
  static bool Openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    return TestRunProgram(arguments, directory_->path()) == 0;
  }
  // Makes a self-signed certificate with its key, valid for 30 days. The critical CA basic
  // constraint and the keyCertSign usage let it sign the leaves.
  static bool SelfSigned(const std::string& name, const std::string& subject) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".pem", "-subj", subject, "-days", "30", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // Makes name.key and a signing request name.csr whose common name is name.example, for example
  // leaf.example for "leaf".
  static bool Request(const std::string& name) {
    return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name + ".example"});
  }
  // Signs name.csr with a CA over the given dates through "openssl ca", which accepts any dates.
  static bool Sign(const std::string& ca, const std::string& name, const std::string& start, const std::string& end) {
    // Writes a minimal "openssl ca" configuration next to the CA. It records issued certificates
    // in ca.index, numbers them from ca.serial, writes them to the working directory, and requires
    // only a common name in the request.
    std::ofstream(File(ca + ".cnf")) << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << ca
                                     << ".index\nnew_certs_dir = .\nserial = " << ca
                                     << ".serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                        "[any]\ncommonName = supplied\n";
    // Opens the index in append mode, which creates it when it is absent and never truncates the
    // entries left by an earlier Sign with the same CA.
    std::ofstream(File(ca + ".index"), std::ios::app).flush();
    // The serial is seeded only when the file is missing or empty. "openssl ca" advances it after
    // each certificate, so the three leaves signed by "ca" keep distinct serials.
    if (ReadAll(File(ca + ".serial")).empty()) std::ofstream(File(ca + ".serial")) << "1000\n";
    return Openssl({"ca", "-batch", "-notext", "-config", ca + ".cnf", "-cert", ca + ".pem", "-keyfile", ca + ".key",
                    "-in", name + ".csr", "-out", name + ".pem", "-startdate", start, "-enddate", end});
  }
  static bool Der(const std::string& name) {
    return Openssl({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
  }
  // Each step is joined with &&, so the first failing openssl run skips the rest and makes the
  // result false. The bundle file is still written at the end either way.
  static bool MakeCertificates() {
    bool made = SelfSigned("ca", "/CN=Tarnwell Test CA") && SelfSigned("rejected-ca", "/CN=Rejected Test CA") &&
                SelfSigned("unrelated", "/CN=Unrelated Self-Signed");
    for (const char* name : {"leaf", "expired", "future", "shunned"}) made = made && Request(name);
    // The leaf's dates enclose the present, expired's period has already ended, and future's has
    // not yet begun. shunned is signed by the CA that the bundle rejects.
    made = made && Sign("ca", "leaf", "20240101000000Z", "20991231000000Z") &&
           Sign("ca", "expired", "20200101000000Z", "20200201000000Z") &&
           Sign("ca", "future", "20980101000000Z", "20990101000000Z") &&
           Sign("rejected-ca", "shunned", "20240101000000Z", "20991231000000Z");
    // The rejected CA goes into the bundle as a trusted certificate that is rejected for every use.
    made = made && Openssl({"x509", "-in", "rejected-ca.pem", "-addreject", "anyExtendedKeyUsage", "-out",
                            "rejected-ca-trust.pem"});
    // Writes DER copies of the six certificates, because Judge hands DER bytes to the platform.
    for (const char* name : {"ca", "leaf", "expired", "future", "shunned", "unrelated"}) made = made && Der(name);
    // The bundle holds only the CA and the rejected CA's trust form. unrelated.pem is left out, so
    // the self-signed "unrelated" has no chain to the store.
    std::ofstream(File("bundle.pem")) << ReadAll(File("ca.pem")) << ReadAll(File("rejected-ca-trust.pem"));
    return made;
  }

  // denied is preset to true, so a verdict with denied false shows that the call wrote it.
  static Verdict Judge(const std::string& name) {
    std::string der = ReadAll(File(name + ".der"));
    bool denied = true;
    bool trusted = Platform_AuthenticateCertificate(der.data(), static_cast<int32_t>(der.size()), true, &denied);
    return {trusted, denied};
  }

  // Both statics live for the whole suite and are set in SetUpTestSuite.
  static TestTempDir* directory_;
  static bool made_;
};

TestTempDir* TrustTest::directory_ = nullptr;
bool TrustTest::made_ = false;

struct TrustCase {
  const char* name;
  bool trusted;
  bool denied;
};

// Judges each certificate against the shared bundle. SCOPED_TRACE names the certificate in any
// failure, so one bad case does not hide the others.
TEST_F(TrustTest, CertificatesAreJudgedWithTheTolerances) {
  const TrustCase cases[] = {
      {"leaf", true, false},       // a valid chain to the CA
      {"ca", true, false},         // the CA itself
      {"expired", true, false},    // expired, otherwise a valid chain: tolerated
      {"future", true, false},     // not yet valid: tolerated
      {"unrelated", false, false}, // no chain to the store
      {"shunned", false, true},    // the store rejects its CA: denied
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.name), (Verdict{c.trusted, c.denied}));
  }
}

TEST_F(TrustTest, TheTrustFileDecides) {
  // With unrelated.pem as the only trust file, the CA's leaf loses its anchor and the self-signed
  // certificate becomes trusted. Neither one is denied.
  Platform_SetCertificateTrustFile(File("unrelated.pem").c_str());
  EXPECT_EQ(Judge("leaf"), (Verdict{false, false}));
  EXPECT_EQ(Judge("unrelated"), (Verdict{true, false}));
  // A trust file that does not exist trusts nothing, and it denies nothing either.
  Platform_SetCertificateTrustFile(File("missing.pem").c_str());
  EXPECT_EQ(Judge("leaf"), (Verdict{false, false}));
}

// A program launched while the bundle loads must not inherit it.
TEST_F(TrustTest, TheTrustFileIsReadThroughACloseOnExecDescriptor) {
  std::string held = File("held/bundle.pem");
  Platform_SetCertificateTrustFile(held.c_str());
  // The verdict starts as the opposite of the expected answer, so a callback that never ran fails
  // the check below.
  Verdict verdict = {false, true};
  EXPECT_TRUE(TestReadsCloseOnExec(held, ReadAll(File("bundle.pem")), [&] { verdict = Judge("leaf"); }));
  EXPECT_EQ(verdict, (Verdict{true, false})) << "the bundle read from the FIFO is the one used";
  EXPECT_EQ(Judge("shunned"), (Verdict{false, true})) << "trust settings of the bundle are kept";
}

// Half of a valid DER, seven bytes of text and a zero length are each refused. For the truncated
// input the call also clears the preset denied flag.
TEST_F(TrustTest, BytesThatAreNoCertificateAreNotTrusted) {
  std::string der = ReadAll(File("leaf.der"));
  bool denied = true;
  EXPECT_FALSE(Platform_AuthenticateCertificate(der.data(), static_cast<int32_t>(der.size() / 2), false, &denied));
  EXPECT_FALSE(denied);
  EXPECT_FALSE(Platform_AuthenticateCertificate("garbage", 7, false, &denied));
  EXPECT_FALSE(Platform_AuthenticateCertificate(der.data(), 0, false, &denied));
}

// A null denied pointer stops the program with the core's "Pointer is NULL" message instead of
// returning.
TEST(TrustDeathTest, ANullDeniedOutputAborts) {
  EXPECT_DEATH(Platform_AuthenticateCertificate("x", 1, false, nullptr), "Pointer is NULL");
}

}  // namespace
