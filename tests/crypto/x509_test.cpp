// Tests of X.509 certificates and X.500 names on real certificates made by the openssl tool at run
// time: lazy field groups and sticky failures, name comparison by CN, O and OU, issuer signatures
// (RSA, ECDSA; MD5, PSS and DSA refused), host-name matching, thumbprints against openssl's own
// fingerprints, PEM and DER loading, and malformed bytes that must fail without reading past them.
#include "crypto/x509.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"
#include "crypto/asn1.h"
#include "crypto/asymmetric.h"
#include "crypto/bigint.h"
#include "tests/core/test-support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Reads the whole file in binary mode. A file that cannot be opened gives empty text.
std::string ReadText(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream content;
  content << stream.rdbuf();
  return content.str();
}

Bytes ReadBytes(const std::string& path) {
  std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

// Binary mode, so "\n" is written unchanged into dates.cnf, index.txt and chain.pem.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream stream(path, std::ios::binary);
  stream << text;
}

// Every certificate the tests use, made by the openssl tool when the test binary first runs after a
// build and shared by all its processes (ctest starts one per test): a lock file keeps them apart,
// and a stamp of the binary tells whether the folder holds this build's set. Each name gets
// name.der; ca and multi also name.pem; the ones listed in kFingerprinted name.sha1, name.sha256
// (openssl's fingerprints) and name.dates.
class CertificateFiles {
 public:
  // A function-local static, so the openssl set is made, or found already made, on the first call
  // only.
  static CertificateFiles& Get() {
    static CertificateFiles files;
    return files;
  }
  bool made() const { return made_; }
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }
  Bytes Der(const std::string& name) const { return ReadBytes(Path(name + ".der")); }
  std::string Pem(const std::string& name) const { return ReadText(Path(name + ".pem")); }

  // Host patterns, each the only name (the CN) of its own certificate "host-<index>".
  static constexpr const char* kHostPatterns[] = {"*.q.r", "*.r", "*", "p.q.r", "p*.q.r", "*.*.r", "*.Q.R"};
  static constexpr int32_t kHostPatternCount = sizeof(kHostPatterns) / sizeof(kHostPatterns[0]);
  // Only these certificates get openssl's .sha1, .sha256 and .dates files, which the thumbprint
  // and validity tests read back.
  static constexpr const char* kFingerprinted[] = {"ca", "multi", "v1", "ec-signed"};
  // Validity dates given to "openssl ca", which writes years 1950-2049 as UTCTime and the others as
  // GeneralizedTime (RFC 5280); each pair is the certificate "dated-<index>".
  struct Dates {
    const char* notBefore;
    const char* notAfter;
  };
  // dated-i carries kDates[i]. Each date needs the full fourteen digits and Z, because the type
  // check compares them as text against "1950" and "2050".
  static constexpr Dates kDates[] = {
      {"19950101000000Z", "20491231235959Z"},
      {"19500101000000Z", "20500101000000Z"},
      {"20491231235959Z", "99991231235959Z"},
      {"20000229120000Z", "21060207062816Z"},
  };

 private:
  // The lambda also writes chain.pem as multi followed by ca, a two-certificate PEM whose first
  // certificate is multi.
  CertificateFiles() : directory_(std::string(TARNWELL_BINARY_DIR) + "/x509-test-certificates") {
    made_ = TestMakeOnce(directory_, [this] {
      if (!Make()) return false;
      WriteText(Path("chain.pem"), Pem("multi") + Pem("ca"));
      return true;
    });
  }

  // Runs openssl with the certificate folder as its working directory, so every relative file name
  // below resolves there.
  bool Run(std::vector<std::string> arguments) { return TestRunTool("openssl", std::move(arguments), directory_); }

  // A DER certificate signed by an issuer (or by its own key when the issuer is empty).
  bool Issue(const std::string& name, const std::string& key, const std::string& subject, const std::string& issuer,
             const std::vector<std::string>& extra) {
    // With an issuer, openssl reads issuer.pem and issuer-key.pem, so an issuer needs both files
    // before any certificate it signs.
    std::vector<std::string> arguments = {"req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "30"};
    if (!issuer.empty()) {
      arguments.insert(arguments.end(), {"-CA", issuer + ".pem", "-CAkey", issuer + "-key.pem"});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {"-outform", "DER", "-out", name + ".der"});
    return Run(arguments);
  }

  bool Convert(const std::string& from, const std::string& inform, const std::string& outform,
               const std::string& to) {
    // Converts between PEM and DER with "openssl x509".
    return Run({"x509", "-inform", inform, "-in", from, "-outform", outform, "-out", to});
  }

  bool Describe(const std::string& name) {
    const std::string der = name + ".der";
    // The three runs are joined with &&, so the first failure stops the rest and Describe returns
    // false.
    return Run({"x509", "-inform", "DER", "-in", der, "-noout", "-fingerprint", "-sha1", "-out", name + ".sha1"}) &&
           Run({"x509", "-inform", "DER", "-in", der, "-noout", "-fingerprint", "-sha256", "-out", name + ".sha256"}) &&
           Run({"x509", "-inform", "DER", "-in", der, "-noout", "-startdate", "-enddate", "-out", name + ".dates"});
  }

  bool Make() {
    // The issuer name that multi, twin and the name tests expect: CN, O and OU, with no country.
    const std::string caSubject = "/CN=Tarnwell Test CA/O=Tarnwell/OU=Trust";
    // The CA key is 2048-bit RSA, which is why encrypting with ca gives 256 bytes. The steps are
    // joined with &&, so any failure stops the chain.
    bool made = Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-subj", caSubject,
                     "-days", "3650", "-out", "ca.pem"}) &&
                Convert("ca.pem", "PEM", "DER", "ca.der") &&
                Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "ec-ca-key.pem", "-subj", "/CN=Tarnwell EC CA/O=Tarnwell/OU=Trust", "-days", "3650", "-out",
                     "ec-ca.pem"}) &&
                Convert("ec-ca.pem", "PEM", "DER", "ec-ca.der") &&
                Run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "leaf-key.pem"});
    // Every leaf shares the P-256 key in leaf-key.pem, so multi has an ECDSA public key although
    // ca signs it with RSA. twin reuses multi's serial 0x1234 under the same issuer, and
    // ec-signed's serial 4661 is 0x1235.
    made = made &&
           Issue("multi", "leaf-key.pem", "/CN=cn.example.com/O=Tarnwell/OU=Web", "ca",
                 {"-set_serial", "0x1234", "-addext",
                  "subjectAltName=DNS:one.example.com,IP:127.0.0.1,DNS:*.wild.example.com,email:a@b.example,"
                  "DNS:Mixed.Example.ORG"}) &&
           Convert("multi.der", "DER", "PEM", "multi.pem") &&
           Issue("twin", "leaf-key.pem", "/CN=twin.example.com/O=Tarnwell/OU=Web", "ca", {"-set_serial", "0x1234"}) &&
           Issue("ec-signed", "leaf-key.pem", "/CN=ec-leaf.example/O=Tarnwell", "ec-ca", {"-set_serial", "4661"}) &&
           Issue("critical", "leaf-key.pem", "/CN=critical.example", "ca",
                 {"-addext", "subjectAltName=critical,DNS:critical.example"}) &&
           Issue("sha1", "leaf-key.pem", "/CN=sha1.example", "ca", {"-sha1"}) &&
           Issue("md5", "leaf-key.pem", "/CN=md5.example", "ca", {"-md5"}) &&
           Issue("pss", "leaf-key.pem", "/CN=pss.example", "ca", {"-sigopt", "rsa_padding_mode:pss"}) &&
           Issue("country", "leaf-key.pem", "/C=DE/L=Berlin", "", {}) &&
           Issue("name-de", "leaf-key.pem", "/C=DE/CN=Same/O=Org/OU=Unit", "", {}) &&
           Issue("name-fr", "leaf-key.pem", "/C=FR/L=Paris/CN=Same/O=Org/OU=Unit", "", {}) &&
           Issue("name-lower", "leaf-key.pem", "/C=DE/CN=same/O=Org/OU=Unit", "", {});
    // A version 1 certificate has no extensions and no version field.
    made = made && Run({"req", "-new", "-key", "leaf-key.pem", "-subj", "/CN=v1.example/O=Tarnwell", "-out", "v1.csr"}) &&
           Run({"x509", "-req", "-in", "v1.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-set_serial", "77", "-days",
                "30", "-outform", "DER", "-out", "v1.der"});
    // A 1024-bit DSA key, self-signed with SHA-1, for the refused-algorithm cases.
    made = made &&
           Run({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                "dsa-param.pem"}) &&
           Run({"genpkey", "-paramfile", "dsa-param.pem", "-out", "dsa-key.pem"}) &&
           Issue("dsa", "dsa-key.pem", "/CN=dsa.example", "", {"-sha1"});
    // Each host certificate is self-signed and carries its pattern as its only name, the CN.
    for (int32_t index = 0; made && index < kHostPatternCount; index++) {
      made = Issue("host-" + std::to_string(index), "leaf-key.pem", std::string("/CN=") + kHostPatterns[index], "",
                   {});
    }
    for (const char* name : kFingerprinted) made = made && Describe(name);
    return made && MakeDated();
  }

  // "openssl x509" sets no dates of our choosing; "openssl ca" takes any start and end date.
  bool MakeDated() {
    // A minimal "openssl ca" setup. The policy asks only for a commonName, unique_subject = no
    // lets the same subject be certified four times, and index.txt starts as an empty database.
    WriteText(Path("dates.cnf"),
              "[ca]\ndefault_ca = dated\n"
              "[dated]\ndatabase = index.txt\nnew_certs_dir = .\nrand_serial = yes\ndefault_md = sha256\n"
              "policy = anything\nunique_subject = no\n"
              "[anything]\ncommonName = supplied\n");
    WriteText(Path("index.txt"), "");
    // One request, reused for every dated certificate.
    bool made = Run({"req", "-new", "-key", "leaf-key.pem", "-subj", "/CN=dated.example", "-out", "dated.csr"});
    for (size_t index = 0; made && index < std::size(kDates); index++) {
      const std::string name = "dated-" + std::to_string(index);
      // For each date pair, issue the PEM, convert it to DER, and keep openssl's own printed dates
      // for comparison.
      made = Run({"ca", "-batch", "-config", "dates.cnf", "-cert", "ca.pem", "-keyfile", "ca-key.pem", "-in",
                  "dated.csr", "-startdate", kDates[index].notBefore, "-enddate", kDates[index].notAfter, "-notext",
                  "-out", name + ".pem"}) &&
             Convert(name + ".pem", "PEM", "DER", name + ".der") &&
             Run({"x509", "-inform", "DER", "-in", name + ".der", "-noout", "-startdate", "-enddate", "-out",
                  name + ".dates"});
    }
    return made;
  }

  std::string directory_;
  bool made_ = false;
};

// One certificate handle, released at the end of the scope.
class Certificate {
 public:
  // An empty handle. A load that fails is expected to leave it without bytes, which der() shows as
  // an empty vector.
  Certificate() { X509_Create(&handle_); }
  // In these tests, building from a buffer succeeds on any non-empty bytes, even truncated or
  // malformed ones. Fields are read only later, one level at a time.
  explicit Certificate(const Bytes& der) : Certificate() {
    EXPECT_TRUE(X509_BuildFromBuffer(handle_, der.data(), static_cast<int32_t>(der.size())));
  }
  ~Certificate() { X509_Release(&handle_); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  X509Struct* get() const { return handle_; }
  // Lets the object be passed straight to the X509_ functions.
  operator X509Struct*() const { return handle_; }
  // Returns the bytes the handle holds, or an empty vector when it holds none. Tests use it to
  // tell whether a failed load kept or cleared the earlier certificate.
  Bytes der() const {
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    X509_GetASN1(handle_, &bytes, &length);
    return bytes == nullptr ? Bytes() : Bytes(bytes, bytes + length);
  }

 private:
  X509Struct* handle_ = nullptr;
};

class Name {
 public:
  Name() { X500_Create(&handle_); }
  ~Name() { X500_Release(&handle_); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  operator X500() const { return handle_; }

 private:
  X500 handle_ = nullptr;
};

// The getter's result is not checked. Tests compare the text it wrote, which for a missing
// attribute is "".
std::string FieldOf(X500 name, bool (*getter)(X500, char*, int32_t)) {
  char text[kX500FieldSize];
  getter(name, text, sizeof(text));
  return text;
}

// The lines TestCollectLogLine gathers, shared by every test that installs it as a certificate's
// log callback.
std::vector<std::string>& g_lines = TestLoggedLines();

// The message part of collected lines ("X509.1234abcd - message").
std::vector<std::string> Messages() {
  // Only the first " - " is cut. "X509.1234abcd - SHA1 Thumbprint - ab12" gives "SHA1 Thumbprint -
  // ab12".
  std::vector<std::string> messages;
  for (const std::string& line : g_lines) {
    size_t at = line.find(" - ");
    messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return messages;
}

// "sha1 Fingerprint=AB:CD:..." as lower-case hexadecimal without colons.
std::string FingerprintHex(const std::string& text) {
  std::string hex;
  // Starting after '=' keeps the hex digits of "Fingerprint" out. "sha1 Fingerprint=AB:CD\n" gives
  // "abcd".
  for (char c : text.substr(text.find('=') + 1)) {
    if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
  }
  return hex;
}

std::string HexToBase64(const std::string& hex) {
  Bytes bytes;
  // Two hex digits per byte. An odd last digit is dropped by the index + 1 bound. The
  // 200-character buffer holds the 44-character base64 form of a 32-byte digest.
  for (size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(index, 2), nullptr, 16)));
  }
  char text[200];
  int32_t count = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof(text), &count);
  return text;
}

double SecondsOfOpenSslDate(const std::string& text) {
  struct tm parts = {};
  // Parses openssl's "Jan  1 00:00:00 2030 GMT" up to the year; the trailing zone is left unread.
  // timegm reads the parts as UTC, so the result does not depend on the local time zone.
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parts), nullptr) << text;
  return static_cast<double>(timegm(&parts));
}

std::string LineValue(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Returns the rest of the first line that starts with "name=", or "" when none does.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Offset of the last occurrence of a byte run, or npos.
size_t FindLast(const Bytes& haystack, const Bytes& needle) {
  // Starts one past the last possible start and decrements on test. For a haystack of 10 and a
  // needle of 3, the first position compared is 7, the last one where all 3 bytes fit, and the
  // walk ends after 0.
  for (size_t at = haystack.size() - needle.size() + 1; at-- > 0;) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at))) return at;
  }
  return std::string::npos;
}

class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // Fails each test early if the openssl set could not be made, instead of reporting misleading
    // mismatches.
    ASSERT_TRUE(CertificateFiles::Get().made());
  }
  const CertificateFiles& files() { return CertificateFiles::Get(); }
};

// ---- field groups ---------------------------------------------------------------------------------

TEST_F(X509Test, SerialNumberFollowsTheVersionField) {
  struct Case {
    const char* name;
    int32_t version;
    const char* serialHex;
  };
  // The version is the raw field value: 0 for v1, which has no version field, and 2 for v3. The
  // serials are 77 = 0x4D, 0x1234 and 4661 = 0x1235, exported as upper-case hex.
  constexpr Case kCases[] = {{"v1", 0, "4D"}, {"multi", 2, "1234"}, {"ec-signed", 2, "1235"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Certificate certificate(files().Der(c.name));
    ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SERIAL));
    int32_t version = -1;
    EXPECT_TRUE(X509_GetVersion(certificate, &version));
    EXPECT_EQ(version, c.version);
    const BigInt* serial = nullptr;
    ASSERT_TRUE(X509_GetSerialNumberHandle(certificate, &serial));
    char hex[32];
    ASSERT_TRUE(BigInt_ExportHex(serial, hex, sizeof(hex)));
    EXPECT_STREQ(hex, c.serialHex);
  }
}

TEST_F(X509Test, FieldGroupsAreReadOnlyWhenAskedFor) {
  Certificate certificate(files().Der("multi"));
  X500 name = nullptr;
  const BigInt* serial = nullptr;
  // Before any build no handle is available, not even the subject. Each group is read only when a
  // level asks for it.
  EXPECT_FALSE(X509_GetSubjectHandle(certificate, &name));
  EXPECT_FALSE(X509_GetIssuerHandle(certificate, &name));
  EXPECT_FALSE(X509_GetSerialNumberHandle(certificate, &serial));
  ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SUBJECT));
  EXPECT_TRUE(X509_GetSubjectHandle(certificate, &name));
  EXPECT_EQ(FieldOf(name, X500_GetCN), "cn.example.com");
  EXPECT_FALSE(X509_GetIssuerHandle(certificate, &name));
  // A failed getter also writes null into the output.
  EXPECT_EQ(name, nullptr);
  EXPECT_FALSE(X509_GetSerialNumberHandle(certificate, &serial));
  ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_ISSUER));
  ASSERT_TRUE(X509_GetIssuerHandle(certificate, &name));
  EXPECT_EQ(FieldOf(name, X500_GetCN), "Tarnwell Test CA");
  EXPECT_EQ(FieldOf(name, X500_GetO), "Tarnwell");
  EXPECT_EQ(FieldOf(name, X500_GetOU), "Trust");
}

TEST_F(X509Test, ShrinkKeepsWhatWasReadAndRefusesTheRest) {
  Certificate certificate(files().Der("multi"));
  ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SUBJECT));
  ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SIGNATURE));
  // After Shrink, the levels already read stay readable. Every other level fails, and fails again
  // on a second try.
  X509_Shrink(certificate);
  EXPECT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SUBJECT));
  EXPECT_TRUE(X509_CompareSubjectName(certificate, "one.example.com"));
  for (int32_t level : {X509_LEVEL_SERIAL, X509_LEVEL_ISSUER, X509_LEVEL_VALIDITY, X509_LEVEL_PUBLIC_KEY}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(X509_BuildInt(certificate, level));
    EXPECT_FALSE(X509_BuildInt(certificate, level));
  }
  // The signed region and signature were kept: the certificate can still be checked as a subject.
  Certificate issuer(files().Der("ca"));
  EXPECT_TRUE(X509_VerifyIssued(issuer, certificate));
  // A new build starts over.
  Bytes der = files().Der("multi");
  // Building from the buffer again clears the shrink, and levels not read before become readable.
  ASSERT_TRUE(X509_BuildFromBuffer(certificate, der.data(), static_cast<int32_t>(der.size())));
  EXPECT_TRUE(X509_BuildInt(certificate, X509_LEVEL_ISSUER));
}

TEST_F(X509Test, FailedLevelIsStickyAndStopsLaterReads) {
  struct Case {
    const char* name;
    int32_t failingLevel;
    int32_t laterLevel;  // readable on a fresh object, not after the failure
  };
  // critical fails at the subject (its alternative names are critical), country fails at the
  // subject and issuer (names of only C and L), and pss fails at the signature. laterLevel is
  // later in call order, not in number, since pss's is SUBJECT.
  constexpr Case kCases[] = {
      {"critical", X509_LEVEL_SUBJECT, X509_LEVEL_ISSUER},
      {"country", X509_LEVEL_SUBJECT, X509_LEVEL_PUBLIC_KEY},
      {"country", X509_LEVEL_ISSUER, X509_LEVEL_SERIAL},
      {"pss", X509_LEVEL_SIGNATURE, X509_LEVEL_SUBJECT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(c.failingLevel));
    Certificate fresh(files().Der(c.name));
    EXPECT_TRUE(X509_BuildInt(fresh, c.laterLevel));
    Certificate certificate(files().Der(c.name));
    // Validity is read first, so the last check shows that a level read before the failure stays
    // available.
    ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_VALIDITY));
    EXPECT_FALSE(X509_BuildInt(certificate, c.failingLevel));
    EXPECT_FALSE(X509_BuildInt(certificate, c.failingLevel));
    EXPECT_FALSE(X509_BuildInt(certificate, c.laterLevel));
    EXPECT_TRUE(X509_BuildInt(certificate, X509_LEVEL_VALIDITY));
  }
}

TEST_F(X509Test, ValidityDatesAreOpenSslsAndNeverCompared) {
  for (const char* name : {"v1", "multi", "ca"}) {
    SCOPED_TRACE(name);
    std::string dates = ReadText(files().Path(std::string(name) + ".dates"));
    Certificate certificate(files().Der(name));
    double notBefore = 0, notAfter = 0;
    // Unlike the handle getters, GetValidity needs no build call first. It gives both dates as
    // seconds since 1970, equal to openssl's printed dates.
    ASSERT_TRUE(X509_GetValidity(certificate, &notBefore, &notAfter));
    EXPECT_EQ(notBefore, SecondsOfOpenSslDate(LineValue(dates, "notBefore")));
    EXPECT_EQ(notAfter, SecondsOfOpenSslDate(LineValue(dates, "notAfter")));
  }
}

// "YYYYMMDDhhmmssZ" as seconds since 1970, by the C library.
double SecondsOfDigits(const std::string& text) {
  // The trailing Z is left unread. timegm reads the parts as UTC.
  struct tm parts = {};
  EXPECT_NE(strptime(text.c_str(), "%Y%m%d%H%M%S", &parts), nullptr) << text;
  return static_cast<double>(timegm(&parts));
}

// The identifier octet of the validity's dates: UTCTime (0x17) through 2049, GeneralizedTime (0x18)
// from 2050 on, so the table covers both readers and both centuries of UTCTime.
uint8_t DateType(const Bytes& der, int32_t which) {
  void* tree = nullptr;
  // Element 0 of the decoded tree is the certificate SEQUENCE, and its element 0 is
  // tbsCertificate.
  ASN1_Create(&tree);
  EXPECT_TRUE(ASN1_Decode(tree, der.data(), static_cast<int32_t>(der.size())));
  void* tbs = ASN1_GetElement(ASN1_GetElement(tree, 0), 0);
  uint8_t first = 0;
  // 0xa0 is the tag of the explicit version field that begins a v3 tbsCertificate.
  ASN1_GetTag(ASN1_GetElement(tbs, 0), &first);
  // Validity follows serial, signature and issuer, behind the version field when there is one.
  void* validity = ASN1_GetElement(tbs, first == 0xa0 ? 4 : 3);
  uint8_t tag = 0;
  // which 0 is notBefore and 1 is notAfter. The tag is copied out before the tree is released.
  ASN1_GetTag(ASN1_GetElement(validity, which), &tag);
  ASN1_Release(&tree);
  return tag;
}

TEST_F(X509Test, ValidityDatesOfBothTimeTypesAndCenturies) {
  for (size_t index = 0; index < std::size(CertificateFiles::kDates); index++) {
    const CertificateFiles::Dates& dates = CertificateFiles::kDates[index];
    const std::string name = "dated-" + std::to_string(index);
    SCOPED_TRACE(name + " " + dates.notBefore + " " + dates.notAfter);
    const Bytes der = files().Der(name);
    const std::string notBeforeText = dates.notBefore;
    const std::string notAfterText = dates.notAfter;
    // kDates[1] shows both sides. "19500101000000Z" is at least "1950" and below "2050", so it is
    // UTCTime (0x17). "20500101000000Z" is not below "2050", so it is GeneralizedTime (0x18).
    EXPECT_EQ(DateType(der, 0), notBeforeText < "2050" && notBeforeText >= "1950" ? 0x17 : 0x18);
    EXPECT_EQ(DateType(der, 1), notAfterText < "2050" && notAfterText >= "1950" ? 0x17 : 0x18);
    Certificate certificate(der);
    double notBefore = 0, notAfter = 0;
    ASSERT_TRUE(X509_GetValidity(certificate, &notBefore, &notAfter));
    EXPECT_EQ(notBefore, SecondsOfDigits(dates.notBefore));
    EXPECT_EQ(notAfter, SecondsOfDigits(dates.notAfter));
    // And as openssl itself reads them back.
    const std::string printed = ReadText(files().Path(name + ".dates"));
    EXPECT_EQ(notBefore, SecondsOfOpenSslDate(LineValue(printed, "notBefore")));
    EXPECT_EQ(notAfter, SecondsOfOpenSslDate(LineValue(printed, "notAfter")));
  }
}

TEST_F(X509Test, PublicKeyIsTheCertificatesAlgorithm) {
  struct Case {
    const char* name;
    bool rsa;
  };
  // multi is RSA-signed but carries the shared EC leaf key, so its public key is ECDSA.
  constexpr Case kCases[] = {{"ca", true}, {"ec-ca", false}, {"multi", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Certificate certificate(files().Der(c.name));
    CryptAsymmetric key = nullptr;
    ASSERT_TRUE(X509_GetCryptAsymmetricHandle(certificate, &key));
    EXPECT_EQ(CryptAsymmetric_IsRSA(key), c.rsa);
    EXPECT_EQ(CryptAsymmetric_IsECDSA(key), !c.rsa);
  }
  Certificate ca(files().Der("ca"));
  uint8_t encrypted[512];
  int32_t length = 0;
  // ca's 2048-bit RSA key gives 2048 / 8 = 256 bytes of ciphertext for a 6-byte message.
  EXPECT_TRUE(X509_Encrypt(ca, "secret", 6, encrypted, sizeof(encrypted), &length));
  EXPECT_EQ(length, 256);
}

// ---- signature algorithms and issuers ----------------------------------------------------------

TEST_F(X509Test, SignatureAlgorithms) {
  struct Case {
    const char* name;
    const HashInterfaceStruct* hashInterface;  // null: level 1 fails
    const char* logLine;
  };
  // A null interface means GetHashInterface fails. A log line, when given, must appear exactly
  // once with verbose logging on.
  const Case kCases[] = {
      {"multi", &SHA256_INTERFACE, nullptr},
      {"ec-signed", &SHA256_INTERFACE, nullptr},
      {"sha1", &SHA1_INTERFACE, nullptr},
      {"v1", &SHA256_INTERFACE, nullptr},
      {"md5", nullptr, "Weak signature digest refused 1.2.840.113549.1.1.4"},
      {"pss", nullptr, nullptr},
      {"dsa", nullptr, "Unsupported crypto algorithm 1.2.840.10040.4.3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    Certificate certificate(files().Der(c.name));
    X509_SetLogCallback(certificate, nullptr, TestCollectLogLine);
    X509_SetVerbose(certificate, true);
    const HashInterfaceStruct* hashInterface = nullptr;
    // The result is true exactly when an interface is expected, and on failure the output stays
    // null.
    EXPECT_EQ(X509_GetHashInterface(certificate, &hashInterface), c.hashInterface != nullptr);
    EXPECT_EQ(hashInterface, c.hashInterface);
    if (c.logLine != nullptr) {
      EXPECT_EQ(TestCountLoggedLines(c.logLine), 1);
    }
  }
}

TEST_F(X509Test, IssuerSignatures) {
  struct Case {
    const char* issuer;
    const char* subject;
    bool issued;
  };
  // Issuance fails on a mismatched key type, on a certificate that is not a CA, and on the refused
  // MD5, PSS and DSA signatures. Self-signed CAs verify themselves.
  constexpr Case kCases[] = {
      {"ca", "multi", true},       {"ca", "ca", true},          {"ec-ca", "ec-signed", true},
      {"ca", "sha1", true},        {"ca", "v1", true},          {"ec-ca", "ec-ca", true},
      {"ca", "ec-signed", false},  {"ec-ca", "multi", false},   {"multi", "multi", false},
      {"ca", "md5", false},        {"ca", "pss", false},        {"dsa", "dsa", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.issuer) + " -> " + c.subject);
    Certificate issuer(files().Der(c.issuer));
    Certificate subject(files().Der(c.subject));
    EXPECT_EQ(X509_VerifyIssued(issuer, subject), c.issued);
  }
  Certificate ca(files().Der("ca"));
  EXPECT_TRUE(X509_IsSelfSigned(ca));
  Certificate multi(files().Der("multi"));
  EXPECT_FALSE(X509_IsSelfSigned(multi));
}

TEST_F(X509Test, AlteredCertificatesFailTheIssuerCheck) {
  Bytes original = files().Der("multi");
  Certificate ca(files().Der("ca"));
  // One byte of the subject's common name changed: the signature no longer covers the bytes.
  Bytes tampered = original;
  const std::string commonName = "cn.example.com";
  // The first occurrence is the subject's CN, since the issuer is the CA and no alternative name
  // contains this text. Changing its first byte to 'C' breaks the signature.
  auto at = std::search(tampered.begin(), tampered.end(), commonName.begin(), commonName.end());
  ASSERT_NE(at, tampered.end());
  *at = 'C';
  Certificate altered(tampered);
  EXPECT_FALSE(X509_VerifyIssued(ca, altered));
  // The outer algorithm sha256WithRSA becomes sha384WithRSA; the signed one stays.
  Bytes outerChanged = original;
  // The OID 1.2.840.113549.1.1.11 with its tag and length. Changing the last byte from 0x0b to
  // 0x0c gives .12.
  const Bytes kSha256WithRsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
  // The last occurrence is the outer signatureAlgorithm, which follows tbsCertificate and its
  // inner copy of the OID.
  size_t outer = FindLast(outerChanged, kSha256WithRsa);
  ASSERT_NE(outer, std::string::npos);
  outerChanged[outer + kSha256WithRsa.size() - 1] = 0x0c;
  Certificate mismatched(outerChanged);
  // The outer algorithm no longer equals the signed one, so the signature level fails. A new
  // object is used for the issuer check, because the failure would stick to the first.
  EXPECT_FALSE(X509_BuildInt(mismatched, X509_LEVEL_SIGNATURE));
  Certificate mismatchedSubject(outerChanged);
  EXPECT_FALSE(X509_VerifyIssued(ca, mismatchedSubject));
}

// The MD5 signature itself is valid: only the refusal makes the checks fail.
TEST_F(X509Test, Md5DigestsAreRefusedEvenWhenTheSignatureHolds) {
  Bytes der = files().Der("md5");
  void* tree = nullptr;
  ASN1_Create(&tree);
  ASSERT_TRUE(ASN1_Decode(tree, der.data(), static_cast<int32_t>(der.size())));
  void* certificate = ASN1_GetElement(tree, 0);
  void* tbs = ASN1_GetElement(certificate, 0);
  // Element 2 of the certificate is the signature BIT STRING. Its first value byte is the count of
  // unused bits, skipped by the +1 and −1 below.
  void* bits = ASN1_GetElement(certificate, 2);
  uint8_t digest[16];
  ASSERT_TRUE(Hash_QuickDigest(&MD5_INTERFACE, ASN1_GetNodePtr(tbs), ASN1_GetNodeSize(tbs), digest, sizeof(digest)));
  const uint8_t* signature = ASN1_GetValuePtr(bits) + 1;
  const int32_t signatureLength = ASN1_GetValueSize(bits) - 1;

  Certificate ca(files().Der("ca"));
  CryptAsymmetric key = nullptr;
  ASSERT_TRUE(X509_GetCryptAsymmetricHandle(ca, &key));
  // The raw RSA check with ca's key succeeds, so only the refusals below make the checks fail.
  EXPECT_TRUE(CryptAsymmetric_Verify(key, digest, sizeof(digest), signature, signatureLength,
                                     RSA_SIGNATURE_VERSION_PCS21));
  g_lines.clear();
  X509_SetLogCallback(ca, nullptr, TestCollectLogLine);
  X509_SetVerbose(ca, true);
  // VerifyDigest refuses a 16-byte digest by its length alone, logging "(16 bytes)". VerifyHash
  // refuses by the interface, logging "(MD5)".
  EXPECT_FALSE(X509_VerifyDigest(ca, digest, sizeof(digest), signature, signatureLength));
  EXPECT_EQ(TestCountLoggedLines("Weak digest refused (16 bytes)"), 1);

  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, &MD5_INTERFACE);
  Hash_Process(hash, ASN1_GetNodePtr(tbs), ASN1_GetNodeSize(tbs), nullptr);
  EXPECT_FALSE(X509_VerifyHash(ca, hash, signature, signatureLength));
  EXPECT_EQ(TestCountLoggedLines("Weak digest refused (MD5)"), 1);
  Hash_Release(&hash);
  ASN1_Release(&tree);

  Certificate subject(der);
  EXPECT_FALSE(X509_VerifyIssued(ca, subject));
}

TEST_F(X509Test, VerifyDigestAndHashWithTheCertificatesKey) {
  Bytes der = files().Der("multi");
  void* tree = nullptr;
  ASN1_Create(&tree);
  ASSERT_TRUE(ASN1_Decode(tree, der.data(), static_cast<int32_t>(der.size())));
  void* tbs = ASN1_GetElement(ASN1_GetElement(tree, 0), 0);
  void* bits = ASN1_GetElement(ASN1_GetElement(tree, 0), 2);
  // The same extraction as for md5. Here the SHA-256 digest of tbsCertificate verifies under ca's
  // key.
  const uint8_t* signature = ASN1_GetValuePtr(bits) + 1;
  const int32_t signatureLength = ASN1_GetValueSize(bits) - 1;
  uint8_t digest[32];
  ASSERT_TRUE(Hash_QuickDigest(&SHA256_INTERFACE, ASN1_GetNodePtr(tbs), ASN1_GetNodeSize(tbs), digest, 32));
  Certificate ca(files().Der("ca"));
  EXPECT_TRUE(X509_VerifyDigest(ca, digest, sizeof(digest), signature, signatureLength));
  g_lines.clear();
  X509_SetLogCallback(ca, nullptr, TestCollectLogLine);
  X509_SetVerbose(ca, true);
  // One bit of the digest flipped is enough to fail, with one "Verify signature failed" line.
  digest[0] ^= 1;
  EXPECT_FALSE(X509_VerifyDigest(ca, digest, sizeof(digest), signature, signatureLength));
  EXPECT_EQ(TestCountLoggedLines("Verify signature failed"), 1);
  ASN1_Release(&tree);
}

// ---- names ------------------------------------------------------------------------------------------

TEST_F(X509Test, NamesCompareByCommonNameOrganizationAndUnitOnly) {
  struct Case {
    const char* first;
    const char* second;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"name-de", "name-fr", true},      // country and locality never take part
      {"name-de", "name-lower", false},  // case counts
      {"multi", "twin", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    Certificate first(files().Der(c.first));
    Certificate second(files().Der(c.second));
    ASSERT_TRUE(X509_BuildInt(first, X509_LEVEL_SUBJECT));
    ASSERT_TRUE(X509_BuildInt(second, X509_LEVEL_SUBJECT));
    X500 a = nullptr, b = nullptr;
    X509_GetSubjectHandle(first, &a);
    X509_GetSubjectHandle(second, &b);
    EXPECT_EQ(X500_Compare(a, b), c.equal);
  }
  Certificate multi(files().Der("multi"));
  Certificate ca(files().Der("ca"));
  // The first certificate's issuer is compared with the second's subject. multi's issuer is ca's
  // subject, but ca's issuer is not multi's subject, and ca is its own issuer.
  EXPECT_TRUE(X509_CompareIssuer(multi, ca));
  EXPECT_FALSE(X509_CompareIssuer(ca, multi));
  EXPECT_TRUE(X509_CompareIssuer(ca, ca));
}

TEST_F(X509Test, IssuerAndSerialNumberIdentifyACertificate) {
  Name caName;
  // Spaces around keys and values, the tab and the trailing CR LF are all ignored, so this builds
  // the same name as ca's issuer.
  ASSERT_TRUE(X500_StringBuild(caName, " CN = Tarnwell Test CA ,O=Tarnwell,\tOU=Trust\r\n"));
  BigInt* serial = nullptr;
  BigInt_Create(&serial);
  BigInt_ImportHex(serial, "1234");
  Certificate multi(files().Der("multi"));
  Certificate twin(files().Der("twin"));
  // multi and twin differ as certificates, yet share issuer and serial 0x1234, so both match by
  // issuer and serial. Only subject and serial tell them apart.
  EXPECT_FALSE(X509_Compare(multi, twin));
  EXPECT_TRUE(X509_CompareByIssuerAndSerialNumber(multi, caName, serial));
  EXPECT_TRUE(X509_CompareByIssuerAndSerialNumber(twin, caName, serial));
  Name multiName;
  ASSERT_TRUE(X500_StringBuild(multiName, "CN=cn.example.com,O=Tarnwell,OU=Web"));
  EXPECT_TRUE(X509_CompareBySubjectAndSerialNumber(multi, multiName, serial));
  EXPECT_FALSE(X509_CompareBySubjectAndSerialNumber(twin, multiName, serial));
  BigInt_ImportHex(serial, "1235");
  EXPECT_FALSE(X509_CompareByIssuerAndSerialNumber(multi, caName, serial));
  BigInt_Delete(&serial);
  Certificate copy;
  ASSERT_TRUE(X509_Copy(copy, multi));
  EXPECT_TRUE(X509_Compare(copy, multi));
}

TEST(X500Test, StringGet) {
  struct Case {
    const char* text;
    const char* attribute;
    bool found;
    const char* value;
  };
  // Attributes match regardless of case, values are trimmed, the first of duplicates wins, and a
  // pair without "=" ends the search. Every not-found case expects "" in place of "unchanged", so
  // the output is cleared even when nothing is found.
  constexpr Case kCases[] = {
      {"CN=Host,O=Org,OU=Unit", "O", true, "Org"},
      {"CN=Host,O=Org,OU=Unit", "ou", true, "Unit"},
      {" cn = spaced value \t, O=x", "CN", true, "spaced value"},
      {"CN=first,CN=second", "CN", true, "first"},
      {"OU=Unit", "O", false, ""},
      {"CN=Host,broken,O=Org", "O", false, ""},  // a pair without "=" ends the walk
      {"C=DE,O=", "O", true, ""},
      {"", "CN", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.attribute);
    char out[64] = "unchanged";
    EXPECT_EQ(X500_StringGet(c.text, c.attribute, out, sizeof(out)), c.found);
    EXPECT_STREQ(out, c.value);
  }
  char small[4];
  // A value longer than the buffer is cut to size − 1 characters, "abc", and still counts as
  // found.
  EXPECT_TRUE(X500_StringGet("CN=abcdef", "CN", small, sizeof(small)));
  EXPECT_STREQ(small, "abc");
}

TEST(X500Test, StringBuildAndFields) {
  TestCore_Init();
  Name name;
  // A name of only C and L is refused, as country's subject is.
  EXPECT_FALSE(X500_StringBuild(name, "C=DE,L=Berlin"));
  ASSERT_TRUE(X500_StringBuild(name, "OU=Unit,CN=Host"));
  EXPECT_EQ(FieldOf(name, X500_GetCN), "Host");
  EXPECT_EQ(FieldOf(name, X500_GetO), "");
  EXPECT_EQ(FieldOf(name, X500_GetOU), "Unit");
  char small[3];
  // Unlike X500_StringGet, the getter returns false when it has to cut, while still writing "Ho".
  EXPECT_FALSE(X500_GetCN(name, small, sizeof(small)));
  EXPECT_STREQ(small, "Ho");
  X500_Reset(name);
  EXPECT_EQ(FieldOf(name, X500_GetOU), "");
}

// ---- host names -----------------------------------------------------------------------------------

TEST_F(X509Test, HostNamesAgainstTheCommonName) {
  struct Case {
    int32_t pattern;  // index into kHostPatterns
    const char* host;
    bool matches;
  };
  // Patterns: 0 is "*.q.r", 1 "*.r", 2 "*", 3 "p.q.r", 4 "p*.q.r", 5 "*.*.r", 6 "*.Q.R". Only a
  // leading "*" matches, covering exactly one label, so "*.q.r" rejects "o.p.q.r" and "q.r".
  // Letters compare without case, and a trailing dot or an empty host never matches.
  constexpr Case kCases[] = {
      {0, "p.q.r", true},   {0, "P.Q.R", true},      {0, "q.r", false},    {0, "o.p.q.r", false},
      {0, ".q.r", false},   {0, "p.q.r.", false},    {1, "p.q.r", false},  {1, "q.r", false},
      {2, "p.q.r", false},  {2, "r", false},         {3, "P.Q.R", true},   {3, "p.q.r", true},
      {3, "p.q.r.s", false}, {3, "p.q", false},      {4, "p.q.r", false},  {4, "px.q.r", false},
      {5, "p.q.r", false},  {6, "p.q.r", true},      {0, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(CertificateFiles::kHostPatterns[c.pattern]) + " ~ " + c.host);
    Certificate certificate(files().Der("host-" + std::to_string(c.pattern)));
    EXPECT_EQ(X509_CompareSubjectName(certificate, c.host), c.matches);
  }
}

TEST_F(X509Test, HostNamesAgainstDnsNamesOnly) {
  struct Case {
    const char* host;
    bool matches;
  };
  constexpr Case kCases[] = {
      {"one.example.com", true},     {"ONE.Example.com", true},      {"a.wild.example.com", true},
      {"wild.example.com", false},   {"a.b.wild.example.com", false}, {"mixed.example.org", true},
      {"cn.example.com", false},     // the CN is not a host name once DNS names exist
      {"127.0.0.1", false},          // nor is an IP address entry
      {"a@b.example", false},        {"example.com", false},
  };
  // Among multi's alternative names, only the DNS entries count. A wildcard covers exactly one
  // label, so "a.b.wild.example.com" fails.
  Certificate certificate(files().Der("multi"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(X509_CompareSubjectName(certificate, c.host), c.matches);
  }
  // Without a readable subject nothing matches.
  Certificate country(files().Der("country"));
  EXPECT_FALSE(X509_CompareSubjectName(country, "de"));
}

// A NUL inside a name would make it compare as the text before it: such a name matches nothing.
TEST_F(X509Test, NamesWithANulCharacterMatchNothing) {
  struct Case {
    const char* name;
    const char* text;     // in the certificate; its fourth byte becomes NUL
    const char* host;     // the text before the NUL
    const char* control;  // matches the unchanged certificate
  };
  constexpr Case kCases[] = {
      {"host-3", "p.q.r", "p", "p.q.r"},  // the common name
      {"multi", "one.example.com", "one", "one.example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes der = files().Der(c.name);
    Certificate control(der);
    EXPECT_TRUE(X509_CompareSubjectName(control, c.control));
    // The last occurrence: a self-signed certificate names itself as its issuer first.
    const std::string text = c.text;
    // The first dot of the text becomes NUL, so "one.example.com" reads "one" followed by NUL and
    // "example.com". Neither the part before the NUL nor the whole text may match.
    size_t at = FindLast(der, Bytes(text.begin(), text.end()));
    ASSERT_NE(at, std::string::npos);
    der[at + text.find('.')] = 0;
    Certificate certificate(der);
    EXPECT_FALSE(X509_CompareSubjectName(certificate, c.host));
    EXPECT_FALSE(X509_CompareSubjectName(certificate, c.control));
  }
  Bytes der = files().Der("host-3");
  const std::string commonName = "p.q.r";
  size_t at = FindLast(der, Bytes(commonName.begin(), commonName.end()));
  ASSERT_NE(at, std::string::npos);
  // With the second byte of "p.q.r" zeroed, the subject still builds. Its CN comes back empty
  // rather than as "p", so such a name is dropped whole.
  der[at + 1] = 0;
  Certificate certificate(der);
  ASSERT_TRUE(X509_BuildInt(certificate, X509_LEVEL_SUBJECT));
  X500 subject = nullptr;
  X509_GetSubjectHandle(certificate, &subject);
  EXPECT_EQ(FieldOf(subject, X500_GetCN), "");
}

// ---- summary and thumbprints ------------------------------------------------------------------------

TEST_F(X509Test, DumpThumbprintsAreOpenSslsFingerprints) {
  for (const char* name : CertificateFiles::kFingerprinted) {
    SCOPED_TRACE(name);
    const std::string sha1 = FingerprintHex(ReadText(files().Path(std::string(name) + ".sha1")));
    const std::string sha256 = FingerprintHex(ReadText(files().Path(std::string(name) + ".sha256")));
    // 40 and 64 hex digits are the 20-byte SHA-1 and 32-byte SHA-256 fingerprints.
    ASSERT_EQ(sha1.size(), 40u);
    ASSERT_EQ(sha256.size(), 64u);
    g_lines.clear();
    Certificate certificate(files().Der(name));
    X509_SetLogCallback(certificate, nullptr, TestCollectLogLine);
    ASSERT_TRUE(X509_Dump(certificate));
    std::vector<std::string> messages = Messages();
    // Compares whole messages, so each thumbprint line must match exactly, in hex and in base64.
    auto has = [&messages](const std::string& line) {
      return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    EXPECT_TRUE(has("SHA1 Thumbprint - " + sha1));
    EXPECT_TRUE(has("SHA1 Base64 Thumbprint - " + HexToBase64(sha1)));
    EXPECT_TRUE(has("SHA256 Thumbprint - " + sha256));
    EXPECT_TRUE(has("SHA256 Base64 Thumbprint - " + HexToBase64(sha256)));
    uint8_t digest[32];
    // X509_Thumbprint must give the same SHA-256 bytes as openssl and the dump.
    ASSERT_TRUE(X509_Thumbprint(certificate, &SHA256_INTERFACE, digest, sizeof(digest)));
    EXPECT_EQ(TestHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest))), sha256);
  }
}

TEST_F(X509Test, DumpListsNamesInOrder) {
  g_lines.clear();
  Certificate certificate(files().Der("multi"));
  X509_SetLogCallback(certificate, nullptr, TestCollectLogLine);
  ASSERT_TRUE(X509_Dump(certificate));
  std::vector<std::string> messages = Messages();
  // The first seven messages, in order: CN, the DNS alternative names (no IP or e-mail entry), O,
  // OU, and the serial in hex.
  ASSERT_GE(messages.size(), 7u);
  const std::vector<std::string> kExpected = {"Common Name - cn.example.com",    "Alt Name - one.example.com",
                                              "Alt Name - *.wild.example.com",   "Alt Name - Mixed.Example.ORG",
                                              "Organization - Tarnwell",         "Organization Unit - Web",
                                              "Serial Number - 1234"};
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 7), kExpected);
  // A certificate without O and OU skips those lines.
  g_lines.clear();
  Certificate sha1(files().Der("sha1"));
  X509_SetLogCallback(sha1, nullptr, TestCollectLogLine);
  ASSERT_TRUE(X509_Dump(sha1));
  // sha1's subject has only a CN, so no Organization line is written.
  EXPECT_EQ(TestCountLoggedLines("Organization"), 0);
  EXPECT_EQ(TestCountLoggedLines("Common Name - sha1.example"), 1);
}

// ---- loading --------------------------------------------------------------------------------------

std::string WithCrlf(const std::string& text) {
  std::string out;
  // Turns each "\n" into "\r\n".
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The base64 lines of a PEM block without its markers.
std::string BareBase64(const std::string& pem) {
  std::istringstream lines(pem);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // Drops the lines that start with "-----" and keeps each base64 line with its line break.
    if (line.rfind("-----", 0) != 0) out += line + "\n";
  }
  return out;
}

TEST_F(X509Test, SetBase64) {
  const Bytes der = files().Der("multi");
  const std::string pem = files().Pem("multi");
  struct Case {
    const char* label;
    std::string text;
    bool loads;
  };
  // Trailing text after the end marker and CR LF line ends are accepted. A two-certificate file
  // loads its first, multi.
  const Case kCases[] = {
      {"PEM", pem, true},
      {"PEM with CRLF and text after the end marker", WithCrlf(pem) + "trailing words\r\n", true},
      {"bare base64 without markers", BareBase64(pem), true},
      {"chain file gives its first certificate", ReadText(files().Path("chain.pem")), true},
      {"not base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n", false},
      {"markers only", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case starts from ca, so a failed load can be told apart from a load that cleared the
    // object.
    Certificate certificate(files().Der("ca"));
    EXPECT_EQ(X509_SetBase64(certificate, c.text.data(), static_cast<int32_t>(c.text.size())), c.loads);
    // A text that does not decode leaves the certificate as it was.
    EXPECT_EQ(certificate.der(), c.loads ? der : files().Der("ca"));
  }
  Certificate empty;
  // Zero length fails even when the pointer holds a valid PEM.
  EXPECT_FALSE(X509_SetBase64(empty, pem.data(), 0));
}

TEST_F(X509Test, ZeroLengthLeavesTheCertificateEmpty) {
  const Bytes der = files().Der("multi");
  const std::string pem = files().Pem("multi");
  Certificate fromBuffer(der);
  // Unlike SetBase64, these loads clear the earlier certificate when given zero length, and so
  // does copying an empty object.
  EXPECT_FALSE(X509_BuildFromBuffer(fromBuffer, der.data(), 0));
  EXPECT_TRUE(fromBuffer.der().empty());
  Certificate fromBase64(der);
  EXPECT_FALSE(X509_BuildFromBase64(fromBase64, pem.data(), 0));
  EXPECT_TRUE(fromBase64.der().empty());
  Certificate copy(der);
  Certificate empty;
  EXPECT_FALSE(X509_Copy(copy, empty));
  EXPECT_TRUE(copy.der().empty());
}

TEST_F(X509Test, BuildFromBase64TakesExactlyOneCertificate) {
  const Bytes der = files().Der("multi");
  const std::string pem = files().Pem("multi");
  // The PEM with its trailing line breaks cut off.
  std::string pemWithoutFinalNewline = pem.substr(0, pem.find_last_not_of('\n') + 1);
  struct Case {
    const char* label;
    std::string text;
    bool loads;
  };
  const Case kCases[] = {
      {"PEM", pem, true},
      {"PEM with CRLF", WithCrlf(pem), true},
      {"PEM without final line break", pemWithoutFinalNewline, true},
      {"bare base64 with line breaks", BareBase64(pem), true},
      {"a character outside base64", std::string(pem).replace(pem.size() / 2, 1, "@"), false},
      {"markers only", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Certificate certificate;
    EXPECT_EQ(X509_BuildFromBase64(certificate, c.text.data(), static_cast<int32_t>(c.text.size())), c.loads);
    // A failed build leaves the new object empty.
    EXPECT_EQ(certificate.der(), c.loads ? der : Bytes());
  }
}

TEST_F(X509Test, FilesInAndOut) {
  TestTempDir directory;
  Certificate certificate;
  EXPECT_TRUE(X509_BuildFromFile(certificate, files().Path("multi.der").c_str()));
  EXPECT_EQ(certificate.der(), files().Der("multi"));
  const std::string saved = directory.File("saved.der");
  EXPECT_TRUE(X509_Save(certificate, saved.c_str()));
  EXPECT_EQ(ReadBytes(saved), files().Der("multi"));

  WriteText(directory.File("empty.der"), "");
  WriteText(directory.File("junk.der"), "not a certificate");
  // A PEM file, an empty file, junk and a missing path all fail, and each clears the ca bytes
  // loaded before. BuildFromFile reads DER only.
  for (const std::string& path : {files().Path("multi.pem"), directory.File("empty.der"), directory.File("junk.der"),
                                  directory.File("missing.der")}) {
    SCOPED_TRACE(path);
    Certificate other(files().Der("ca"));
    EXPECT_FALSE(X509_BuildFromFile(other, path.c_str()));
    EXPECT_TRUE(other.der().empty());
  }
  g_lines.clear();
  X509_SetLogCallback(certificate, nullptr, TestCollectLogLine);
  // A regular file where a folder of the path should be: the file can't be made.
  WriteText(directory.File("plain"), "x");
  const std::string blocked = directory.File("plain/saved.der");
  EXPECT_FALSE(X509_Save(certificate, blocked.c_str()));
  // The failed save logs the path it tried, in parentheses.
  EXPECT_EQ(TestCountLoggedLines("Unable to open file (" + blocked + ")"), 1);
}

// ---- malformed bytes ------------------------------------------------------------------------------

// Every read of a certificate cut short, in a buffer of exactly its size, fails without reading past
// it; the sanitizer builds and the fuzz target see the reads themselves.
TEST_F(X509Test, TruncatedCertificatesFailEveryLevel) {
  const Bytes der = files().Der("multi");
  // Every prefix length from 1 to size − 1. Each prefix is in its own heap buffer of exactly that
  // length.
  for (size_t length = 1; length < der.size(); length++) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[length]);
    memcpy(cut.get(), der.data(), length);
    Certificate certificate;
    // Building accepts the cut bytes; the failures come from the level reads.
    ASSERT_TRUE(X509_BuildFromBuffer(certificate, cut.get(), static_cast<int32_t>(length)));
    // Walks the levels from SERIAL to PUBLIC_KEY as consecutive numbers.
    for (int32_t level = X509_LEVEL_SERIAL; level <= X509_LEVEL_PUBLIC_KEY; level++) {
      ASSERT_FALSE(X509_BuildInt(certificate, level)) << length;
    }
    ASSERT_FALSE(X509_CompareSubjectName(certificate, "one.example.com"));
  }
}

TEST_F(X509Test, MalformedStructuresFailTheirLevel) {
  struct Case {
    const char* label;
    Bytes der;
    bool layoutReads;  // a certificate SEQUENCE holding a tbsCertificate SEQUENCE
  };
  // "empty tbs" is an outer SEQUENCE of length 2 holding an empty SEQUENCE. "length past the end"
  // uses the long form 0x84 with four length bytes giving 0x7fffffff, far beyond the 8 bytes
  // there. The last case ends with an element that claims 5 bytes when none follow.
  const Case kCases[] = {
      {"not a sequence", {0x02, 0x01, 0x05}, false},
      {"empty sequence", {0x30, 0x00}, false},
      {"tbs not a sequence", {0x30, 0x03, 0x02, 0x01, 0x01}, false},
      {"empty tbs", {0x30, 0x02, 0x30, 0x00}, true},
      {"version without serial", {0x30, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x02}, true},
      {"version of five octets", {0x30, 0x0b, 0x30, 0x09, 0xa0, 0x07, 0x02, 0x05, 1, 2, 3, 4, 5}, false},
      {"length past the end", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x30, 0x00}, false},
      {"element past the end after the certificate", {0x30, 0x02, 0x30, 0x00, 0x04, 0x05}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    for (int32_t level = X509_LEVEL_SERIAL; level <= X509_LEVEL_PUBLIC_KEY; level++) {
      // A new object per level, so a failure at one level can't stick to the next.
      Certificate certificate(c.der);
      // Dates never fail: once the outer layout reads, an unreadable date is 0.
      bool layout = c.layoutReads && level == X509_LEVEL_VALIDITY;
      EXPECT_EQ(X509_BuildInt(certificate, level), layout) << level;
    }
    if (c.layoutReads) {
      Certificate certificate(c.der);
      double notBefore = -1, notAfter = -1;
      // With the layout readable but no dates present, both come back as 0.
      EXPECT_TRUE(X509_GetValidity(certificate, &notBefore, &notAfter));
      EXPECT_EQ(notBefore, 0);
      EXPECT_EQ(notAfter, 0);
    }
    Certificate certificate(c.der);
    Certificate ca(files().Der("ca"));
    EXPECT_FALSE(X509_VerifyIssued(ca, certificate));
    EXPECT_FALSE(X509_VerifyIssued(certificate, ca));
    EXPECT_FALSE(X509_CompareSubjectName(certificate, "a"));
    // Dump succeeds on malformed non-empty bytes and fails only on an object holding none.
    EXPECT_TRUE(X509_Dump(certificate));
  }
  Certificate empty;
  EXPECT_FALSE(X509_BuildFromBuffer(empty, "", 0));
  EXPECT_FALSE(X509_BuildInt(empty, X509_LEVEL_SERIAL));
  EXPECT_FALSE(X509_Dump(empty));
  // Levels 6 and −1 are refused on an empty object.
  EXPECT_FALSE(X509_BuildInt(empty, 6));
  EXPECT_FALSE(X509_BuildInt(empty, -1));
}

// ---- misuse -----------------------------------------------------------------------------------------

TEST(X509DeathTest, MisuseEndsTheProcess) {
  TestCore_Init();
  EXPECT_DEATH(X509_BuildInt(nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(X500_Compare(nullptr, nullptr), "Pointer is NULL");
  X500 name = nullptr;
  X500_Create(&name);
  // A name handle passed as a certificate, or a certificate passed as a name, ends the process
  // with "Class mismatch pointer".
  EXPECT_DEATH(X509_Dump(reinterpret_cast<X509Struct*>(name)), "Class mismatch pointer");
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  EXPECT_DEATH(X500_Reset(reinterpret_cast<X500>(certificate)), "Class mismatch pointer");
  EXPECT_DEATH(X509_GetSubjectHandle(certificate, nullptr), "Pointer is NULL");
  EXPECT_DEATH(X509_CompareSubjectName(certificate, nullptr), "Pointer is NULL");
  X509_Release(&certificate);
  // Release nulls the caller's pointer.
  EXPECT_EQ(certificate, nullptr);
  X500_Release(&name);
}

}  // namespace
