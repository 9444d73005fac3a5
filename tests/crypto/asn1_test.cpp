// Tests of the ASN.1 decoder, readers and encoders: real DER made by the openssl tool at run time
// (certificates, RSA and EC keys, ECDSA signatures, a streamed PKCS #7 in indefinite-length BER)
// compared with openssl's own parse, typed values, the nesting, empty-element and length limits,
// and the aborts on misuse.
#include "crypto/asn1.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "crypto/bigint.h"
#include "tests/core/test-support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Keeps only hex digits, so the spaces used to group octets in the literals are ignored, then
// reads them two at a time; "3003 020101" gives 30 03 02 01 01. An odd digit left at the end is
// dropped.
Bytes HexBytes(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t index = 0; index + 1 < digits.size(); index += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(index, 2), nullptr, 16)));
  }
  return bytes;
}

// A file that cannot be opened records a test failure but still returns an empty vector, so the
// caller goes on with no bytes.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True only when the command exits with 0. The generating scripts start with "set -e", so any
// failing openssl step makes the whole call false.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A root that is released when the test ends, with a copy of the bytes its nodes point into.
class Tree {
 public:
  // The root is created once per Tree and released by the destructor, so every test that uses a
  // Tree frees its nodes even when an ASSERT returns early.
  Tree() { ASN1_Create(&root_); }
  ~Tree() { ASN1_Release(&root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // The reset comes before the bytes are replaced, so no node from the previous decode is left
  // pointing into freed memory. The decoder's nodes point into the buffer rather than owning a
  // copy, so bytes_ must hold the data for as long as the tree is read. The reset is also needed
  // because ASN1_Decode appends to whatever the root already holds (see LifeCycle).
  bool Decode(const Bytes& bytes) {
    ASN1_Reset(root_);
    bytes_ = bytes;
    return ASN1_Decode(root_, bytes_.data(), static_cast<int32_t>(bytes_.size()));
  }
  const uint8_t* data() const { return bytes_.data(); }
  void* root() const { return root_; }
  int32_t count() const { return Count(root_); }
  // Starts at -1 so that a call which leaves the output untouched stands out. For a null node
  // ASN1_GetElementCount sets 0 (see ReadersOfSmallValues).
  static int32_t Count(void* node) {
    int32_t count = -1;
    ASN1_GetElementCount(node, &count);
    return count;
  }

 private:
  void* root_ = nullptr;
  Bytes bytes_;
};

// The element reached by a path of child indexes from the node.
void* At(void* node, std::initializer_list<int32_t> path) {
  // ASN1_GetElement returns null for an index out of range and for a null node, so a path through
  // a missing element ends as nullptr instead of crashing.
  for (int32_t index : path) node = ASN1_GetElement(node, index);
  return node;
}

// On failure this returns a marker that can never equal a dotted identifier, so a comparison with
// the expected text fails and prints the marker.
std::string Oid(void* node) {
  char text[320];
  if (!ASN1_ParseOid(node, text, sizeof(text))) return "(not an identifier)";
  return text;
}

std::string StringOf(void* node) {
  char text[320];
  if (!ASN1_ParseString(node, text, sizeof(text))) return "(not a string)";
  return text;
}

// 2100 characters hold the 2000 hex digits of the 1000-octet integers in
// EncodedIntegersReadBackByOpenSsl, plus a terminator.
std::string HexOf(BigInt* number) {
  char text[2100];
  EXPECT_TRUE(BigInt_ExportHex(number, text, sizeof(text)));
  return text;
}

// A BigInt on the stack that is released by the destructor. Its implicit conversion to BigInt*
// lets it be passed directly to ASN1_ParseBigInt, ASN1_EncodeBigInt and the BigInt_ functions.
class BigNumber {
 public:
  BigNumber() { BigInt_Stack(&value_); }
  ~BigNumber() { BigInt_Unstack(&value_); }
  BigNumber(const BigNumber&) = delete;
  BigNumber& operator=(const BigNumber&) = delete;
  operator BigInt*() { return &value_; }

 private:
  BigInt value_;
};

// One element as openssl asn1parse lists it: offset, depth, header length, contents length (-1
// for an indefinite length), constructed.
struct Listed {
  int64_t offset;
  int32_t depth;
  int32_t headerLength;
  int64_t length;
  bool constructed;
  // Needed so that EXPECT_EQ can compare whole vectors of elements; operator<< below lets gtest
  // print both listings when they differ.
  bool operator==(const Listed& other) const {
    return offset == other.offset && depth == other.depth && headerLength == other.headerLength &&
           length == other.length && constructed == other.constructed;
  }
};

std::ostream& operator<<(std::ostream& out, const Listed& item) {
  return out << item.offset << ":d=" << item.depth << " hl=" << item.headerLength << " l=" << item.length
             << (item.constructed ? " cons" : " prim");
}

// One line of openssl asn1parse: "   17:d=3  hl=2 l=   1 prim: INTEGER           :01".
struct ListingLine {
  Listed element;
  std::string type;   // SEQUENCE, INTEGER, EOC, ...
  std::string value;  // what follows the type's colon, if anything
};

// Returns false unless sscanf fills all six fields (%n is not counted), so headers, blank lines
// and error text are skipped. "l= %15s" skips the padding that asn1parse puts before the length.
// "%7[a-z]" stops at the colon after prim or cons. For the example above this gives offset 17,
// depth 3, hl 2, length "1", primitive, type INTEGER and value "01".
bool ParseListingLine(const std::string& line, ListingLine* out) {
  long long offset = 0;
  int depth = 0, headerLength = 0, consumed = 0;
  char length[16] = "", form[8] = "", type[32] = "";
  if (sscanf(line.c_str(), " %lld:d=%d hl=%d l= %15s %7[a-z]: %31s%n", &offset, &depth, &headerLength, length, form, type,
             &consumed) != 6) {
    return false;
  }
  // The length "inf" marks an indefinite length and becomes -1; any other text is read as a
  // number.
  out->element = {offset, depth, headerLength, strcmp(length, "inf") == 0 ? -1 : atoll(length), strcmp(form, "cons") == 0};
  out->type = type;
  // The search starts where sscanf stopped, after the type word, so the colon found is the one in
  // front of the value. A line such as "cons: SEQUENCE" has no later colon and gets an empty
  // value.
  size_t colon = line.find(':', static_cast<size_t>(consumed));
  out->value = colon == std::string::npos ? "" : line.substr(colon + 1);
  return true;
}

// openssl's listing without its end-of-contents lines; an indefinite length becomes the octets up
// to the next element at the same or a lower depth (or the end of the file), markers included.
std::vector<Listed> OpenSslListing(const std::string& listing, int64_t fileSize) {
  std::vector<Listed> all;
  std::vector<bool> endOfContents;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    ListingLine parsed;
    // Lines that do not parse are dropped and never reach the boundary search below.
    if (!ParseListingLine(line, &parsed)) continue;
    all.push_back(parsed.element);
    endOfContents.push_back(parsed.type == "EOC");
  }
  std::vector<Listed> elements;
  // End-of-contents lines are dropped from the result but stay in `all`, so they still count as
  // boundaries when an indefinite length is measured.
  for (size_t index = 0; index < all.size(); index++) {
    if (endOfContents[index]) continue;
    Listed item = all[index];
    // For "308005000000", if no later line is at depth 0, end is the file size 6 and the length is
    // 6 - 0 - 2 = 4. That matches the contents size the decoder reports, with the two-octet marker
    // included.
    if (item.length < 0) {
      int64_t end = fileSize;
      for (size_t next = index + 1; next < all.size(); next++) {
        if (all[next].depth <= item.depth) {
          end = all[next].offset;
          break;
        }
      }
      item.length = end - item.offset - item.headerLength;
    }
    elements.push_back(item);
  }
  return elements;
}

// The same listing of our tree: descends into constructed elements only, as openssl does.
void ListTree(void* node, const uint8_t* buffer, int32_t depth, std::vector<Listed>* out) {
  // Walks the children in order and emits each element before its descendants, which is the same
  // order asn1parse prints its lines.
  for (int32_t index = 0; index < Tree::Count(node); index++) {
    void* child = ASN1_GetElement(node, index);
    uint8_t tag = 0;
    ASN1_GetTag(child, &tag);
    // The header length is the distance from the start of the node to the start of its contents.
    // It covers the identifier and all length octets, including the long forms.
    int32_t headerLength = static_cast<int32_t>(ASN1_GetValuePtr(child) - ASN1_GetNodePtr(child));
    // The offset is taken from the start of the decoded buffer. Bit 0x20 of the identifier octet
    // is the ASN.1 constructed flag.
    out->push_back({ASN1_GetNodePtr(child) - buffer, depth, headerLength, ASN1_GetValueSize(child), (tag & 0x20) != 0});
    // Holds for every element: the node spans exactly its header plus its contents, also for
    // indefinite lengths, whose contents include the marker.
    EXPECT_EQ(ASN1_GetNodeSize(child), headerLength + ASN1_GetValueSize(child));
    // Primitive elements are not descended even when the decoder gave them children, such as an
    // OCTET STRING holding DER. asn1parse does not list those children either, so the two listings
    // stay comparable.
    if ((tag & 0x20) != 0) ListTree(child, buffer, depth + 1, out);
  }
}

// Real DER from the openssl tool, made once per test process.
class OpenSslFiles {
 public:
  // A function-local static, so the script runs on the first call only and every later test reuses
  // the same directory. If generation failed, the fixture's SetUp fails each test that needs these
  // files.
  static OpenSslFiles& Get() {
    static OpenSslFiles files;
    return files;
  }
  std::string Path(const std::string& name) const { return directory_.File(name); }
  Bytes Read(const std::string& name) const { return ReadFile(Path(name)); }
  bool made() const { return made_; }
  // Equals the number of signatures the script makes with "for i in 1 2 3 4".
  // EcdsaSignaturesRebuilt signs again for every index above it.
  static constexpr int32_t kSignatureCount = 4;
  // Each of these files has a ".listing" beside it, made by the last line of the script, which is
  // what TreesMatchOpenSslParse compares against. Only the first ECDSA signature is listed here.
  static constexpr const char* kDerFiles[] = {"cert.der",      "rsa-pkcs1.der", "rsa-pkcs8.der", "rsa-spki.der",
                                              "ec-sec1.der",   "ec-pkcs8.der",  "ec-spki.der",   "signed.p7s",
                                              "ec-sig-1.der",  "empty.der"};

 private:
  OpenSslFiles() {
    // Runs in the object's own temporary directory, and "set -e" stops at the first failing
    // command. It makes a self-signed RSA certificate and its key in three DER forms, a P-256 key
    // in three forms, four signatures over data.txt, a streamed CMS signature with indefinite
    // lengths, and a structure with an empty SEQUENCE and an empty SET. It also saves openssl's
    // text output for the serial, the dates and the modulus, to compare with what the readers
    // return.
    std::string script = "set -e; cd '" + directory_.path() + "'\n" + R"(
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa-key.pem -out cert.pem -days 400 \
  -subj "/CN=Tarnwell Test/O=Tarnwell/OU=Crypto" \
  -addext "subjectAltName=DNS:one.example,DNS:two.example" 2>/dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
openssl x509 -in cert.pem -noout -serial -startdate -enddate > cert-fields.txt
openssl rsa -in rsa-key.pem -traditional -outform DER -out rsa-pkcs1.der 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in rsa-key.pem -outform DER -out rsa-pkcs8.der
openssl rsa -in rsa-key.pem -pubout -outform DER -out rsa-spki.der 2>/dev/null
openssl rsa -in rsa-key.pem -noout -modulus > modulus.txt
openssl ecparam -name prime256v1 -genkey -noout -out ec-key.pem
openssl ec -in ec-key.pem -outform DER -out ec-sec1.der 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in ec-key.pem -outform DER -out ec-pkcs8.der
openssl ec -in ec-key.pem -pubout -out ec-public.pem 2>/dev/null
openssl ec -in ec-key.pem -pubout -outform DER -out ec-spki.der 2>/dev/null
printf 'signed text' > data.txt
for i in 1 2 3 4; do openssl dgst -sha256 -sign ec-key.pem -out ec-sig-$i.der data.txt; done
openssl cms -sign -in data.txt -signer cert.pem -inkey rsa-key.pem -outform DER -stream -out signed.p7s
printf 'asn1=SEQUENCE:tbs\n[tbs]\nversion=INTEGER:2\nsubject=SEQUENCE:empty\nissuer=SET:empty\nalg=SEQUENCE:alg\n[empty]\n[alg]\noid=OID:1.2.840.113549.1.1.11\nnull=NULL\n' > empty.cnf
openssl asn1parse -genconf empty.cnf -noout -out empty.der
for f in *.der signed.p7s; do openssl asn1parse -inform DER -in "$f" > "$f.listing"; done
)";
    // Records success instead of asserting, because a constructor cannot use ASSERT. The fixture
    // checks made() instead.
    made_ = Shell(script);
  }
  // Declared before made_, so the directory exists by the time the constructor body builds the
  // script from its path.
  TestTempDir directory_;
  bool made_ = false;
};

// DER of single values made by openssl asn1parse -genstr, one script for all of them.
class GeneratedValues {
 public:
  // Every generator line becomes value-N.der, where N is its position in the list, so the whole
  // list is made by a single shell call.
  explicit GeneratedValues(const std::vector<std::string>& generatorLines) : generatorLines_(generatorLines) {
    std::string script = "set -e; cd '" + directory_.path() + "'\n";
    for (size_t index = 0; index < generatorLines.size(); index++) {
      script += "openssl asn1parse -genstr '" + generatorLines[index] + "' -noout -out value-" + std::to_string(index) +
                ".der\n";
    }
    made_ = Shell(script);
  }
  bool made() const { return made_; }
  // Maps the line back to its position to find the file. If a line appears twice, the first copy
  // is used; both files hold the same bytes. A line that was never generated records a failure,
  // and the read of the file that does not exist returns no bytes.
  Bytes Get(const std::string& generatorLine) const {
    auto found = std::find(generatorLines_.begin(), generatorLines_.end(), generatorLine);
    EXPECT_NE(found, generatorLines_.end()) << generatorLine;
    return ReadFile(directory_.File("value-" + std::to_string(found - generatorLines_.begin()) + ".der"));
  }

 private:
  TestTempDir directory_;
  std::vector<std::string> generatorLines_;
  bool made_ = false;
};

// "name=value" lines as openssl x509 prints them.
std::string FieldOf(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test: only a line that starts with "name=" matches, and
    // the text after the '=' is returned. The result is empty when no line matches.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// strptime stops after the year, so any zone text that follows is ignored. timegm reads the parts
// as UTC, the same basis the ASN.1 time readers use.
double SecondsOfOpenSslDate(const std::string& text) {
  struct tm parts = {};
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parts), nullptr) << text;
  return static_cast<double>(timegm(&parts));
}

class ASN1Test : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

class ASN1OpenSslTest : public ASN1Test {
 protected:
  void SetUp() override {
    ASN1Test::SetUp();
    // Fails each openssl-backed test at once when generation failed, instead of letting them fail
    // on missing files.
    ASSERT_TRUE(OpenSslFiles::Get().made());
  }
  const OpenSslFiles& files() { return OpenSslFiles::Get(); }
};

// ---- real DER made by openssl ------------------------------------------------------------------

TEST_F(ASN1OpenSslTest, TreesMatchOpenSslParse) {
  // Every DER file is compared with openssl's own listing, element by element: offset, depth,
  // header length, contents length and form.
  for (const char* name : OpenSslFiles::kDerFiles) {
    SCOPED_TRACE(name);
    Bytes der = files().Read(name);
    Tree tree;
    ASSERT_TRUE(tree.Decode(der));
    std::vector<Listed> ours;
    ListTree(tree.root(), tree.data(), 0, &ours);
    std::vector<Listed> theirs =
        OpenSslListing(ReadText(files().Path(std::string(name) + ".listing")), static_cast<int64_t>(der.size()));
    // Requires a real listing. An empty or unreadable listing would otherwise compare equal to a
    // tree that also failed to list anything.
    ASSERT_GT(theirs.size(), 2u);
    EXPECT_EQ(ours, theirs);
    // One top-level element covering the whole file.
    EXPECT_EQ(tree.count(), 1);
    // The only top-level element starts at the first octet of the buffer and spans the whole file,
    // so nothing is left undecoded at the end.
    EXPECT_EQ(ASN1_GetNodePtr(ASN1_GetElement(tree.root(), 0)), tree.data());
    EXPECT_EQ(ASN1_GetNodeSize(ASN1_GetElement(tree.root(), 0)), static_cast<int32_t>(der.size()));
  }
}

TEST_F(ASN1OpenSslTest, CertificateFields) {
  Bytes der = files().Read("cert.der");
  std::string fields = ReadText(files().Path("cert-fields.txt"));
  Tree tree;
  ASSERT_TRUE(tree.Decode(der));
  // Index 0 of the root is the Certificate SEQUENCE. Its first child is the to-be-signed part,
  // followed by the signature algorithm and the signature value.
  void* certificate = At(tree.root(), {0});
  void* tbs = At(certificate, {0});
  EXPECT_EQ(Tree::Count(certificate), 3);
  uint8_t tag = 0;
  ASSERT_TRUE(ASN1_GetTag(At(tbs, {0}), &tag));
  // 0xa0 is a context-specific, constructed tag number 0, the explicit wrapper around the version.
  // The INTEGER is therefore one level further down, at {0, 0}.
  EXPECT_EQ(tag, 0xa0);
  // Preset to 99 so that a reader which never writes its output cannot pass.
  uint32_t version = 99;
  EXPECT_TRUE(ASN1_ParseInt32(At(tbs, {0, 0}), &version));
  EXPECT_EQ(version, 2u);

  BigNumber serial;
  ASSERT_TRUE(ASN1_ParseBigInt(At(tbs, {1}), serial));
  // The serial can be longer than 32 bits, so it is read as a BigInt and compared with the hex
  // text that openssl x509 -serial prints.
  EXPECT_EQ(HexOf(serial), FieldOf(fields, "serial"));

  // The signature algorithm appears twice, inside the signed part and after it, and both must
  // carry the same identifier.
  EXPECT_EQ(Oid(At(tbs, {2, 0})), "1.2.840.113549.1.1.11");
  EXPECT_EQ(Oid(At(certificate, {1, 0})), "1.2.840.113549.1.1.11");

  // Subject: one attribute per relative distinguished name.
  void* subject = At(tbs, {5});
  ASSERT_EQ(Tree::Count(subject), 3);
  const std::pair<const char*, const char*> kNames[] = {
      {"2.5.4.3", "Tarnwell Test"}, {"2.5.4.10", "Tarnwell"}, {"2.5.4.11", "Crypto"}};
  for (int32_t index = 0; index < 3; index++) {
    // Path {index, 0, 0} is the RDN SET, then the single attribute SEQUENCE in it, then the
    // attribute type; {index, 0, 1} is the value.
    EXPECT_EQ(Oid(At(subject, {index, 0, 0})), kNames[index].first);
    EXPECT_EQ(ASN1_GetType(At(subject, {index, 0, 1})), ASN1_TYPE_UTF8_STRING);
    EXPECT_EQ(StringOf(At(subject, {index, 0, 1})), kNames[index].second);
  }

  double notBefore = 0, notAfter = 0;
  // Validity is at index 4 of the signed part: version 0, serial 1, algorithm 2, issuer 3,
  // validity 4, subject 5, key 6 and extensions 7. The certificate is valid for 400 days from now,
  // so both dates are before 2050 and are encoded as UTCTime.
  ASSERT_TRUE(ASN1_ParseUTCTime(At(tbs, {4, 0}), &notBefore));
  ASSERT_TRUE(ASN1_ParseUTCTime(At(tbs, {4, 1}), &notAfter));
  EXPECT_EQ(notBefore, SecondsOfOpenSslDate(FieldOf(fields, "notBefore")));
  EXPECT_EQ(notAfter, SecondsOfOpenSslDate(FieldOf(fields, "notAfter")));

  // The subjectAltName value follows its identifier, two levels below the extensions SEQUENCE.
  void* extensions = At(tbs, {7, 0});
  void* found = nullptr;
  // The level limits how deep below the given node the identifier may sit. Here it is inside an
  // Extension SEQUENCE inside the extensions SEQUENCE, so level 1 fails and level 2 finds it. The
  // result is the element that follows the identifier, the OCTET STRING value.
  EXPECT_FALSE(ASN1_Find(extensions, "2.5.29.17", 1, &found));
  ASSERT_TRUE(ASN1_Find(extensions, "2.5.29.17", 2, &found));
  ASSERT_EQ(ASN1_GetType(found), ASN1_TYPE_OCTET_STRING);
  // The decoder has already decoded the DER inside the OCTET STRING, so its child {0} is the
  // GeneralNames SEQUENCE.
  void* names = At(found, {0});
  ASSERT_EQ(Tree::Count(names), 2);
  for (int32_t index = 0; index < 2; index++) {
    void* name = At(names, {index});
    ASSERT_TRUE(ASN1_GetTag(name, &tag));
    EXPECT_EQ(tag, 0x82);  // dNSName
    // A dNSName is an IA5 value with a context tag, so its contents octets are read directly
    // rather than through ASN1_ParseString.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_GetValuePtr(name)), ASN1_GetValueSize(name)),
              index == 0 ? "one.example" : "two.example");
  }
  void* viaRoot = nullptr;
  // A level of -1 means any depth. Searching from the root reaches the same node, because no
  // earlier use of this identifier occurs in the tree.
  ASSERT_TRUE(ASN1_Find(tree.root(), "2.5.29.17", -1, &viaRoot));
  EXPECT_EQ(viaRoot, found);
  // The first common name in the certificate is the issuer's.
  ASSERT_TRUE(ASN1_Find(tree.root(), "2.5.4.3", -1, &found));
  // The issuer comes before the subject in the signed part. In a self-signed certificate both hold
  // the same names, so the first match is the issuer's value at {3, 0, 0, 1}.
  EXPECT_EQ(found, At(tbs, {3, 0, 0, 1}));
  // A failed search also clears the output, so no stale match is left from the previous call.
  EXPECT_FALSE(ASN1_Find(tree.root(), "1.2.3.4", -1, &found));
  EXPECT_EQ(found, nullptr);
}

TEST_F(ASN1OpenSslTest, RsaKeyIntegers) {
  // openssl rsa -modulus prints "Modulus=" followed by hex. This is compared directly with the
  // BigInt's hex export, so both sides must use the same digit formatting.
  std::string modulus = FieldOf(ReadText(files().Path("modulus.txt")), "Modulus");
  ASSERT_FALSE(modulus.empty());
  Tree tree;

  // PKCS #1: version, n, e, d, ...
  ASSERT_TRUE(tree.Decode(files().Read("rsa-pkcs1.der")));
  BigNumber n;
  uint32_t exponent = 0;
  ASSERT_TRUE(ASN1_ParseBigInt(At(tree.root(), {0, 1}), n));
  EXPECT_EQ(HexOf(n), modulus);
  ASSERT_TRUE(ASN1_ParseInt32(At(tree.root(), {0, 2}), &exponent));
  EXPECT_EQ(exponent, 65537u);
  // The private exponent has about as many octets as the modulus, so the 32-bit reader refuses it
  // and resets the output from 65537 to 0.
  EXPECT_FALSE(ASN1_ParseInt32(At(tree.root(), {0, 3}), &exponent));  // d is far longer than 4 octets
  EXPECT_EQ(exponent, 0u);

  // PKCS #8: rsaEncryption one level inside the second element, the key in the OCTET STRING.
  ASSERT_TRUE(tree.Decode(files().Read("rsa-pkcs8.der")));
  void* found = nullptr;
  // Searching the AlgorithmIdentifier at level 1 returns the element after the rsaEncryption
  // identifier, which is the NULL parameter.
  ASSERT_TRUE(ASN1_Find(At(tree.root(), {0, 1}), "1.2.840.113549.1.1.1", 1, &found));
  EXPECT_EQ(ASN1_GetType(found), ASN1_TYPE_NULL);
  void* wrapped = At(tree.root(), {0, 2});
  ASSERT_EQ(ASN1_GetType(wrapped), ASN1_TYPE_OCTET_STRING);
  // Inside the OCTET STRING, {0} is the decoded PKCS #1 SEQUENCE and {1} is its modulus. Index 0
  // is the version.
  ASSERT_TRUE(ASN1_ParseBigInt(At(wrapped, {0, 1}), n));
  EXPECT_EQ(HexOf(n), modulus);

  // SubjectPublicKeyInfo: the key follows the BIT STRING's unused-bits octet.
  ASSERT_TRUE(tree.Decode(files().Read("rsa-spki.der")));
  void* bits = At(tree.root(), {0, 1});
  ASSERT_EQ(ASN1_GetType(bits), ASN1_TYPE_BIT_STRING);
  EXPECT_EQ(ASN1_GetValuePtr(bits)[0], 0);
  Tree key;
  // The BIT STRING's children would start at the unused-bits octet (see EncapsulatedContents), so
  // the contents are decoded again one octet in, into a separate root. key's nodes point into
  // tree's buffer. key is declared later, so it is destroyed first.
  ASSERT_TRUE(ASN1_Decode(key.root(), ASN1_GetValuePtr(bits) + 1, ASN1_GetValueSize(bits) - 1));
  ASSERT_TRUE(ASN1_ParseBigInt(At(key.root(), {0, 0}), n));
  EXPECT_EQ(HexOf(n), modulus);
}

TEST_F(ASN1OpenSslTest, EcKeys) {
  Tree tree;
  ASSERT_TRUE(tree.Decode(files().Read("ec-spki.der")));
  // Path {0, 0} is the AlgorithmIdentifier, which holds the key-type identifier followed by the
  // curve identifier as its parameter.
  EXPECT_EQ(Oid(At(tree.root(), {0, 0, 0})), "1.2.840.10045.2.1");
  EXPECT_EQ(Oid(At(tree.root(), {0, 0, 1})), "1.2.840.10045.3.1.7");
  ASSERT_TRUE(tree.Decode(files().Read("ec-sec1.der")));
  uint32_t version = 0;
  ASSERT_TRUE(ASN1_ParseInt32(At(tree.root(), {0, 0}), &version));
  EXPECT_EQ(version, 1u);
  // The SEC1 private key is an OCTET STRING of 32 octets, one scalar for the 256-bit curve the
  // script names.
  EXPECT_EQ(ASN1_GetValueSize(At(tree.root(), {0, 1})), 32);
  EXPECT_EQ(Oid(At(tree.root(), {0, 2, 0})), "1.2.840.10045.3.1.7");
  // The curve is the only element inside [0]: a match without a following element finds nothing.
  void* curve = nullptr;
  EXPECT_FALSE(ASN1_Find(tree.root(), "1.2.840.10045.3.1.7", -1, &curve));
  ASSERT_TRUE(tree.Decode(files().Read("ec-pkcs8.der")));
  // At level 1 of the AlgorithmIdentifier, the element that follows the key-type identifier is the
  // curve's OID, so found is that OID node.
  ASSERT_TRUE(ASN1_Find(At(tree.root(), {0, 1}), "1.2.840.10045.2.1", 1, &curve));
  EXPECT_EQ(Oid(curve), "1.2.840.10045.3.1.7");
}

// ECDSA signatures taken apart and rebuilt the way the JWS layer does: r and s as INTEGERs
// appended to an empty sequence.
TEST_F(ASN1OpenSslTest, EcdsaSignaturesRebuilt) {
  // More signatures until one has neither top bit set (each does with probability 1/4).
  bool identical = false;
  // Stops early as soon as one signature passes the exact-bytes check. Sixty tries make it very
  // unlikely that every signature has a top bit set in r or s.
  for (int32_t index = 1; index <= 60 && !identical; index++) {
    SCOPED_TRACE(index);
    std::string name = "ec-sig-" + std::to_string(index) + ".der";
    // Only the first four signatures come from the generation script. Each later index signs
    // data.txt again with the same key, so every try gets fresh r and s values.
    if (index > OpenSslFiles::kSignatureCount) {
      ASSERT_TRUE(Shell("openssl dgst -sha256 -sign '" + files().Path("ec-key.pem") + "' -out '" + files().Path(name) +
                        "' '" + files().Path("data.txt") + "'"));
    }
    Bytes der = files().Read(name);
    Tree tree;
    ASSERT_TRUE(tree.Decode(der));
    ASSERT_EQ(Tree::Count(At(tree.root(), {0})), 2);
    BigNumber r, s;
    ASSERT_TRUE(ASN1_ParseBigInt(At(tree.root(), {0, 0}), r));
    ASSERT_TRUE(ASN1_ParseBigInt(At(tree.root(), {0, 1}), s));
    // The buffer starts zeroed, as in AppendToSequence. The first append writes a SEQUENCE header,
    // and later appends extend it.
    uint8_t sequence[320] = {};
    uint8_t scratch[320];
    int32_t length = 0;
    for (BigInt* part : {static_cast<BigInt*>(r), static_cast<BigInt*>(s)}) {
      // Passing a null node only writes the INTEGER encoding into scratch; no tree is built.
      ASSERT_TRUE(ASN1_EncodeBigInt(nullptr, part, scratch, sizeof(scratch)));
      // The whole scratch buffer is passed as the element. Only the INTEGER its header describes
      // is appended, and length is updated to the SEQUENCE's new total.
      ASSERT_TRUE(ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), scratch, sizeof(scratch), &length));
    }
    Tree rebuilt;
    ASSERT_TRUE(ASN1_Decode(rebuilt.root(), sequence, length));
    BigNumber r2, s2;
    ASSERT_TRUE(ASN1_ParseBigInt(At(rebuilt.root(), {0, 0}), r2));
    ASSERT_TRUE(ASN1_ParseBigInt(At(rebuilt.root(), {0, 1}), s2));
    EXPECT_TRUE(BigInt_Equal(r, r2));
    EXPECT_TRUE(BigInt_Equal(s, s2));
    // Without a top bit set in r or s no sign octet is missing: the bytes are openssl's own, and
    // openssl accepts them as the signature.
    if (BigInt_BitCount(r) % 8 != 0 && BigInt_BitCount(s) % 8 != 0) {
      EXPECT_EQ(Bytes(sequence, sequence + length), der);
      std::string path = files().Path("rebuilt.der");
      WriteFile(path, Bytes(sequence, sequence + length));
      // openssl verifies the rebuilt bytes as a signature over data.txt with the public key, so
      // the encoding is valid DER as openssl reads it.
      EXPECT_TRUE(Shell("openssl dgst -sha256 -verify '" + files().Path("ec-public.pem") + "' -signature '" + path +
                        "' '" + files().Path("data.txt") + "' >/dev/null"));
      identical = true;
    }
  }
  EXPECT_TRUE(identical);
}

TEST_F(ASN1OpenSslTest, EncodedIntegersReadBackByOpenSsl) {
  TestTempDir directory;
  // The sizes cross the length-form boundaries: 127 and 128 switch from the short form to one
  // length octet, and 255 and 256 switch from one length octet to two.
  for (int32_t byteCount : {1, 2, 127, 128, 200, 255, 256, 300, 1000}) {
    SCOPED_TRACE(byteCount);
    Bytes magnitude(byteCount);
    for (int32_t index = 0; index < byteCount; index++) magnitude[index] = static_cast<uint8_t>(index * 37 + 11);
    magnitude[0] = 0x5a;  // top bit clear: a positive DER INTEGER
    BigNumber value;
    ASSERT_TRUE(BigInt_ImportBinary(value, magnitude.data(), byteCount));
    // Eight spare octets are more than the largest header here: 1000 octets give 02 82 03 e8, a
    // 4-octet header.
    Bytes encoded(byteCount + 8);
    Tree node;
    // With a node, the encoding is also decoded into it, so the node size of the first element
    // gives the exact number of octets written.
    ASSERT_TRUE(ASN1_EncodeBigInt(node.root(), value, encoded.data(), static_cast<int32_t>(encoded.size())));
    int32_t total = ASN1_GetNodeSize(ASN1_GetElement(node.root(), 0));
    encoded.resize(total);
    std::string path = directory.File("integer.der");
    WriteFile(path, encoded);
    ASSERT_TRUE(Shell("openssl asn1parse -inform DER -in '" + path + "' > '" + path + ".listing'"));
    std::string listing = ReadText(path + ".listing");
    ListingLine parsed;
    ASSERT_TRUE(ParseListingLine(listing.substr(0, listing.find('\n')), &parsed)) << listing;
    EXPECT_EQ(parsed.type, "INTEGER");
    // The contents are exactly byteCount octets: with the leading 0x5a no sign octet is needed,
    // and none is added.
    EXPECT_EQ(parsed.element.length, byteCount);
    // The text after the colon in the listing is openssl's hex of the value; it must equal the
    // BigInt's own hex export.
    EXPECT_EQ(parsed.value, HexOf(value));
  }
}

TEST_F(ASN1Test, StringsTimesAndIdentifiersFromOpenSsl) {
  struct Case {
    const char* generatorLine;
    int32_t type;
    const char* text;
  };
  // Each case pairs a generator line with the type tag it should decode to and the UTF-8 text the
  // string reader should return. The BMPString is built from UTF-8 input, so reading it back also
  // checks the conversion from UTF-16 units to UTF-8.
  const Case kCases[] = {
      {"FORMAT:UTF8,UTF8:h\xc3\xa9llo w\xc3\xb6rld", ASN1_TYPE_UTF8_STRING, "h\xc3\xa9llo w\xc3\xb6rld"},
      {"FORMAT:UTF8,UTF8:\xf0\x9d\x84\x9e clef", ASN1_TYPE_UTF8_STRING, "\xf0\x9d\x84\x9e clef"},
      {"PRINTABLESTRING:Tarnwell Test", ASN1_TYPE_PRINTABLE_STRING, "Tarnwell Test"},
      {"IA5STRING:one@example.com", ASN1_TYPE_IA5_STRING, "one@example.com"},
      {"T61STRING:teletex", ASN1_TYPE_TELETEX_STRING, "teletex"},
      {"FORMAT:UTF8,BMPSTRING:h\xc3\xa9llo \xe2\x82\xac", ASN1_TYPE_BMP_STRING, "h\xc3\xa9llo \xe2\x82\xac"},
  };
  // VisibleString and UniversalString are refused along with the types that are not strings, so
  // only the types above are read as text.
  const char* const kNotStrings[] = {"INTEGER:5", "OCTETSTRING:abc", "VISIBLESTRING:abc", "UNIVERSALSTRING:abc"};
  // "491231235959Z" is 2049-12-31 23:59:59 UTC, which is 2524607999 seconds after the epoch.
  // "240229" checks a leap day.
  const std::pair<const char*, double> kTimes[] = {
      {"UTCTIME:491231235959Z", 2524607999.0},
      {"UTCTIME:000101000000Z", 946684800.0},
      {"UTCTIME:240229120000Z", 1709208000.0},
      {"UTCTIME:300102030405+0200", 1893553445.0},  // the zone is ignored: taken as UTC
  };
  const char* const kGeneralizedTime = "GENERALIZEDTIME:20491231235959Z";
  const char* const kOids[] = {"1.2.840.113549.1.7.2",       "2.5.4.3",           "1.3.6.1.4.1.311.2.1.4",
                               "0.9.2342.19200300.100.1.25", "1.2.840.10045.3.1.7", "2.16.840.1.101.3.4.2.1",
                               "1.3.6.1.4.1.4294967295"};
  struct IntegerCase {
    const char* generatorLine;
    bool result;
    uint32_t value;
  };
  // Each case gives the result of the 32-bit reader and the value it leaves in its output, 0 when
  // the reader refuses.
  constexpr IntegerCase kIntegers[] = {
      {"INTEGER:0", true, 0},
      {"INTEGER:127", true, 0x7f},
      {"INTEGER:128", true, 0x80},  // 00 80
      {"INTEGER:0x7FFFFFFF", true, 0x7fffffff},
      {"INTEGER:0xFFFFFFFF", false, 0},  // five octets with the sign octet
      {"INTEGER:-1", true, 0xff},        // contents read as an unsigned magnitude
  };
  // All generator lines are collected into one GeneratedValues, so openssl is launched by a single
  // shell call for the whole test. This fixture does not need OpenSslFiles, so it asserts that its
  // own generation succeeded.
  std::vector<std::string> generatorLines = {kGeneralizedTime};
  for (const Case& c : kCases) generatorLines.push_back(c.generatorLine);
  for (const char* generatorLine : kNotStrings) generatorLines.push_back(generatorLine);
  for (const auto& time : kTimes) generatorLines.push_back(time.first);
  for (const char* oid : kOids) generatorLines.push_back(std::string("OID:") + oid);
  for (const IntegerCase& c : kIntegers) generatorLines.push_back(c.generatorLine);
  GeneratedValues values(generatorLines);
  ASSERT_TRUE(values.made());

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.generatorLine);
    Tree tree;
    ASSERT_TRUE(tree.Decode(values.Get(c.generatorLine)));
    void* value = At(tree.root(), {0});
    EXPECT_EQ(ASN1_GetType(value), c.type);
    EXPECT_EQ(StringOf(value), c.text);
  }
  // Types the string reader does not take.
  for (const char* generatorLine : kNotStrings) {
    SCOPED_TRACE(generatorLine);
    Tree tree;
    ASSERT_TRUE(tree.Decode(values.Get(generatorLine)));
    char text[16] = "unchanged";
    EXPECT_FALSE(ASN1_ParseString(At(tree.root(), {0}), text, sizeof(text)));
    // A refused string still writes an empty terminated text, replacing "unchanged".
    EXPECT_STREQ(text, "");
  }

  for (const auto& [generatorLine, seconds] : kTimes) {
    SCOPED_TRACE(generatorLine);
    Tree tree;
    ASSERT_TRUE(tree.Decode(values.Get(generatorLine)));
    double parsed = -1;
    ASSERT_TRUE(ASN1_ParseUTCTime(At(tree.root(), {0}), &parsed));
    EXPECT_EQ(parsed, seconds);
  }
  Tree generalized;
  ASSERT_TRUE(generalized.Decode(values.Get(kGeneralizedTime)));
  double parsed = -1;
  EXPECT_FALSE(ASN1_ParseUTCTime(At(generalized.root(), {0}), &parsed));
  // The UTC reader refuses the GeneralizedTime tag and sets its output to 0, not leaving the -1
  // that was put there.
  EXPECT_EQ(parsed, 0);

  for (const char* oid : kOids) {
    SCOPED_TRACE(oid);
    Tree tree;
    ASSERT_TRUE(tree.Decode(values.Get(std::string("OID:") + oid)));
    EXPECT_EQ(Oid(At(tree.root(), {0})), oid) << "arcs print whole, also past 31 bits";
  }
  for (const IntegerCase& c : kIntegers) {
    SCOPED_TRACE(c.generatorLine);
    Tree tree;
    ASSERT_TRUE(tree.Decode(values.Get(c.generatorLine)));
    // Preset to 1 so that the cases expecting 0 show that the reader wrote its output.
    uint32_t value = 1;
    EXPECT_EQ(ASN1_ParseInt32(At(tree.root(), {0}), &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ASN1OpenSslTest, EmptyNameSwallowsNothing) {
  // SEQUENCE { INTEGER 2, SEQUENCE {}, SET {}, SEQUENCE { OID, NULL } } as openssl writes it.
  Tree tree;
  ASSERT_TRUE(tree.Decode(files().Read("empty.der")));
  void* outer = At(tree.root(), {0});
  // The empty SEQUENCE and SET must not take their siblings as contents, so the outer element
  // keeps all four children.
  ASSERT_EQ(Tree::Count(outer), 4);
  for (int32_t index : {1, 2}) {
    EXPECT_EQ(Tree::Count(At(outer, {index})), 0);
    EXPECT_EQ(ASN1_GetValueSize(At(outer, {index})), 0);
    // Each empty element is just its two header octets, with zero contents.
    EXPECT_EQ(ASN1_GetNodeSize(At(outer, {index})), 2);
  }
  EXPECT_EQ(Oid(At(outer, {3, 0})), "1.2.840.113549.1.1.11");
}

// ---- the design's edge cases and the decoder's limits -------------------------------------------

struct DecodeCase {
  const char* label;
  const char* hex;
  bool result;
  int32_t topLevel;  // elements under the root after the decode
};

TEST_F(ASN1Test, DecodeCases) {
  // topLevel counts what is left under the root after the decode. After a refusal at the top
  // level, the complete elements before it stay ("a refused element after a complete one" keeps
  // 1). A refusal inside a constructed element's contents drops everything, including the NULL
  // decoded before it.
  constexpr DecodeCase kCases[] = {
      {"one element", "0500", true, 1},
      {"NULL after an element is a second element", "0201050500", true, 2},
      {"a single trailing octet is ignored", "02010505", true, 1},
      {"definite zero length is an empty SEQUENCE", "30000500", true, 2},
      {"empty SET before an INTEGER", "3100020105", true, 2},
      {"empty SEQUENCE last in its range", "3000", true, 1},
      {"indefinite SEQUENCE with marker", "308005000000", true, 1},
      {"indefinite SEQUENCE running to the end", "30800500", true, 1},
      {"indefinite SEQUENCE with nothing left", "3080", true, 1},
      {"non-minimal long length", "3082000205000500", true, 2},
      {"eight length octets", "3088000000000000000205000500", true, 2},
      {"OCTET STRING of arbitrary bytes", "0403ffffff", true, 1},
      {"high tag number refused", "1f0100", false, 0},
      {"tag 13 refused", "0d00", false, 0},
      {"tag 29 refused", "1d00", false, 0},
      {"length octet 0xff", "30ff", false, 0},
      {"element past its enclosing element", "30030403000000", false, 0},
      {"contents past the end", "30030500", false, 0},
      {"length octets past the end", "048201", false, 0},
      {"no length octet", "30", false, 0},
      {"four-octet length far past the end", "3084ffffffff0500", false, 0},
      {"largest 31-bit length", "04847fffffff00", false, 0},
      {"length that overflows 64 bits", "3089010000000000000000000500", false, 0},
      {"126 length octets", "30fe0000", false, 0},
      {"a refused element after a complete one", "0500ff00", false, 1},
      {"failed contents free every element", "05003002ff00", false, 0},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = HexBytes(c.hex);
    Tree tree;
    // The root is fresh for each case, so the count covers only this decode.
    EXPECT_EQ(ASN1_Decode(tree.root(), bytes.data(), static_cast<int32_t>(bytes.size())), c.result);
    EXPECT_EQ(tree.count(), c.topLevel);
  }
  Tree tree;
  uint8_t none = 0;
  // Empty input, null data and a null root all return false without aborting. The accessors in
  // MisuseAborts abort on a null pointer instead.
  EXPECT_FALSE(ASN1_Decode(tree.root(), &none, 0));
  EXPECT_FALSE(ASN1_Decode(tree.root(), nullptr, 4));
  EXPECT_FALSE(ASN1_Decode(nullptr, &none, 1));
}

TEST_F(ASN1Test, EmptyAndIndefiniteElements) {
  Tree tree;
  // 30 07 { 30 00, 02 01 05, 05 00 }: the empty SEQUENCE keeps none of its siblings.
  ASSERT_TRUE(tree.Decode(HexBytes("3007 3000 020105 0500")));
  void* outer = At(tree.root(), {0});
  ASSERT_EQ(Tree::Count(outer), 3);
  EXPECT_EQ(Tree::Count(At(outer, {0})), 0);
  uint32_t value = 0;
  // The INTEGER after the empty SEQUENCE is still a sibling at index 1 and reads as 5.
  EXPECT_TRUE(ASN1_ParseInt32(At(outer, {1}), &value));
  EXPECT_EQ(value, 5u);

  // The indefinite form: contents octets with the marker.
  ASSERT_TRUE(tree.Decode(HexBytes("3080 0500 0000")));
  // The contents size of 4 covers the NULL and the 00 00 marker, and the node size of 6 adds the
  // two header octets. The marker is not a child, so the count is 1.
  EXPECT_EQ(ASN1_GetValueSize(At(tree.root(), {0})), 4);
  EXPECT_EQ(ASN1_GetNodeSize(At(tree.root(), {0})), 6);
  EXPECT_EQ(Tree::Count(At(tree.root(), {0})), 1);
  // Nested indefinite elements each end at their own marker.
  ASSERT_TRUE(tree.Decode(HexBytes("3080 3080 0500 0000 020101 0000")));
  ASSERT_EQ(Tree::Count(At(tree.root(), {0})), 2);
  // The inner element's contents are 0500 0000, 4 octets. The outer contents are the inner node's
  // 6 octets, plus 020101 (3), plus the outer marker (2), which makes 11.
  EXPECT_EQ(ASN1_GetValueSize(At(tree.root(), {0, 0})), 4);
  EXPECT_EQ(ASN1_GetValueSize(At(tree.root(), {0})), 11);
  // With nothing after its header the indefinite element stays empty.
  ASSERT_TRUE(tree.Decode(HexBytes("3080")));
  EXPECT_EQ(ASN1_GetValueSize(At(tree.root(), {0})), 0);
  EXPECT_EQ(Tree::Count(At(tree.root(), {0})), 0);
}

TEST_F(ASN1Test, EncapsulatedContents) {
  Tree tree;
  // An OCTET STRING holding DER (an extension value) has the decoded elements as children.
  ASSERT_TRUE(tree.Decode(HexBytes("0405 3003 020107")));
  void* octets = At(tree.root(), {0});
  ASSERT_EQ(Tree::Count(octets), 1);
  uint32_t value = 0;
  EXPECT_TRUE(ASN1_ParseInt32(At(octets, {0, 0}), &value));
  EXPECT_EQ(value, 7u);
  // Arbitrary bytes: what decodes before a refused element stays.
  ASSERT_TRUE(tree.Decode(HexBytes("0406 0500 ff00 0000")));
  EXPECT_EQ(Tree::Count(At(tree.root(), {0})), 1);
  // Here the refused octet is inside the nested SEQUENCE, so no children are kept at all. The
  // outer decode still succeeds, because the OCTET STRING's contents are only tried as DER.
  ASSERT_TRUE(tree.Decode(HexBytes("0406 0500 3002 ff00")));
  EXPECT_EQ(Tree::Count(At(tree.root(), {0})), 0);
  // A BIT STRING's unused-bits octet is decoded with the rest.
  ASSERT_TRUE(tree.Decode(HexBytes("0304 00000500")));
  ASSERT_EQ(Tree::Count(At(tree.root(), {0})), 2);
  EXPECT_EQ(ASN1_GetType(At(tree.root(), {0, 0})), 0);
  EXPECT_EQ(ASN1_GetType(At(tree.root(), {0, 1})), ASN1_TYPE_NULL);
}

// Elements inside each other, levels deep, around the innermost contents (definite lengths).
Bytes Nested(int32_t levels, const Bytes& innermost, uint8_t identifier = 0x30) {
  // Contents lengths from the inside out.
  std::vector<size_t> lengths = {innermost.size()};
  // The contents of each wrapper are the node size of the level inside it: that level's contents
  // plus 2 header octets below 0x80, or 5 with the 0x83 long form. For 0500 the levels are 2, 4, 6
  // and so on.
  for (int32_t level = 1; level < levels; level++) {
    lengths.push_back(lengths.back() + (lengths.back() < 0x80 ? 2 : 5));
  }
  Bytes bytes;
  // The headers are written from the outermost level inwards, so the innermost contents follow the
  // last header. The long form always uses three length octets, even where fewer would do; the
  // decoder accepts this (see "non-minimal long length").
  for (int32_t level = levels - 1; level >= 0; level--) {
    size_t length = lengths[level];
    bytes.push_back(identifier);
    if (length < 0x80) {
      bytes.push_back(static_cast<uint8_t>(length));
    } else {
      bytes.insert(bytes.end(), {0x83, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length)});
    }
  }
  bytes.insert(bytes.end(), innermost.begin(), innermost.end());
  return bytes;
}

// An element without children counts 0, and each level that has children adds 1. A root holding a
// single NULL therefore has depth 1, and 63 SEQUENCEs around a NULL give 64.
int32_t TreeDepth(void* node) {
  int32_t deepest = 0;
  for (int32_t index = 0; index < Tree::Count(node); index++) {
    deepest = std::max(deepest, TreeDepth(ASN1_GetElement(node, index)));
  }
  return Tree::Count(node) == 0 ? 0 : deepest + 1;
}

TEST_F(ASN1Test, NestingDepthIsCapped) {
  Tree tree;
  // 64 levels: 63 SEQUENCEs around a NULL, or 64 around nothing.
  ASSERT_TRUE(tree.Decode(Nested(63, HexBytes("0500"))));
  EXPECT_EQ(TreeDepth(tree.root()), kASN1MaximumDepth);
  // 64 SEQUENCEs with the innermost one empty also reach 64: an empty element adds no level of its
  // own, but its parent counts it.
  ASSERT_TRUE(tree.Decode(Nested(64, {})));
  EXPECT_EQ(TreeDepth(tree.root()), kASN1MaximumDepth);
  // 65 levels fail the whole decode.
  EXPECT_FALSE(tree.Decode(Nested(64, HexBytes("0500"))));
  // A refused nesting level fails the whole decode, and no elements are left under the root.
  EXPECT_EQ(tree.count(), 0);
  EXPECT_FALSE(tree.Decode(Nested(65, {})));
  // Far deeper input of every shape fails without exhausting the stack.
  EXPECT_FALSE(tree.Decode(Nested(100000, {})));
  Bytes indefinite;
  for (int32_t level = 0; level < 200000; level++) indefinite.insert(indefinite.end(), {0x30, 0x80});
  EXPECT_FALSE(tree.Decode(indefinite));
  Bytes constructedStrings;
  // 0x24 is a constructed OCTET STRING, so each 24 80 pair opens an indefinite-length level, like
  // 30 80 above.
  for (int32_t level = 0; level < 200000; level++) constructedStrings.insert(constructedStrings.end(), {0x24, 0x80});
  EXPECT_FALSE(tree.Decode(constructedStrings));
  // Nested OCTET STRINGs are only tried as DER: the decode succeeds, the tree stops at the cap.
  ASSERT_TRUE(tree.Decode(Nested(5000, HexBytes("0500"), 0x04)));
  EXPECT_LE(TreeDepth(tree.root()), kASN1MaximumDepth);
  EXPECT_EQ(tree.count(), 1);
}

TEST_F(ASN1Test, ReadersOfSmallValues) {
  struct IntCase {
    const char* hex;
    bool result;
    uint32_t value;
  };
  // Only the tag number is checked: 82 is a context-specific primitive tag 2, and it is read as an
  // INTEGER. An empty INTEGER reads as 0. A NULL is refused and its output set to 0.
  constexpr IntCase kIntegers[] = {
      {"0202ffff", true, 65535},     {"020400000001", true, 1},      {"0204ffffffff", true, 0xffffffff},
      {"02050100000000", false, 0},  {"0200", true, 0},              {"0500", false, 0},
      {"82020105", true, 0x0105},  // the tag number decides, in any class
  };
  for (const IntCase& c : kIntegers) {
    SCOPED_TRACE(c.hex);
    Tree tree;
    ASSERT_TRUE(tree.Decode(HexBytes(c.hex)));
    uint32_t value = 77;
    EXPECT_EQ(ASN1_ParseInt32(At(tree.root(), {0}), &value), c.result);
    EXPECT_EQ(value, c.value);
  }

  struct OidCase {
    const char* hex;
    bool result;
    const char* text;
  };
  // The first subidentifier X packs two arcs. Below 80 they are X/40 and X%40, so 2a (42) is 1.2.
  // From 80 up they are 2 and X-80, so 50 is 2.0 and 88 37 (1079) is 2.999. On failure the text
  // still holds the arcs read before the open or overflowing one.
  constexpr OidCase kOids[] = {
      {"06092a864886f70d010702", true, "1.2.840.113549.1.7.2"},
      {"0603550403", true, "2.5.4.3"},
      {"0601 00", true, "0.0"},
      {"0603 2a8648", true, "1.2.840"},
      {"0602 2a86", false, "1.2"},  // an arc still open at the last octet
      {"0602 8837", true, "2.999"},  // the first subidentifier spans two octets
      {"0601 50", true, "2.0"},
      {"0606 2a 9080808000", true, "1.2.4294967296"},  // an arc past 32 bits
      {"060b 2a 82ffffffffffffffff7f", false, "1.2"},  // an arc past 64 bits
      {"060b 2a 81ffffffffffffffff7f", true, "1.2.18446744073709551615"},
      {"0600", false, ""},
  };
  for (const OidCase& c : kOids) {
    SCOPED_TRACE(c.hex);
    Tree tree;
    ASSERT_TRUE(tree.Decode(HexBytes(c.hex)));
    // The text is preset so that the empty result of "0600" shows the reader cleared it.
    char text[64] = "unchanged";
    EXPECT_EQ(ASN1_ParseOid(At(tree.root(), {0}), text, sizeof(text)), c.result);
    EXPECT_STREQ(text, c.text);
  }
  // The text is cut at the capacity.
  Tree tree;
  ASSERT_TRUE(tree.Decode(HexBytes("06092a864886f70d010702")));
  char small[8];
  EXPECT_TRUE(ASN1_ParseOid(At(tree.root(), {0}), small, sizeof(small)));
  // A capacity of 8 leaves 7 characters and a terminator, which is exactly "1.2.840". The cut text
  // is still returned as success.
  EXPECT_STREQ(small, "1.2.840");

  struct TimeCase {
    const char* contents;
    bool result;
    double seconds;
  };
  // "2001010000" is 2020-01-01 00:00 UTC, 1577836800. Adding only the hour 12 gives 43200 seconds
  // more, 1577880000. Five digits or month 13 are refused, and the output is set to 0.
  constexpr TimeCase kTimes[] = {
      {"491231235959Z", true, 2524607999.0},
      // Two-digit years of 50 and above are the twentieth century's.
      {"500101000000Z", true, -631152000.0},
      {"691231235959Z", true, -1.0},
      {"950101000000Z", true, 788918400.0},
      {"2001010000", true, 1577836800.0},  // ten octets, no seconds, no zone letter
      {"200101", true, 1577836800.0},
      {"20010112", true, 1577880000.0},
      {"20010", false, 0},
      {"201301000000Z", false, 0},  // month 13
  };
  for (const TimeCase& c : kTimes) {
    SCOPED_TRACE(c.contents);
    // The UTCTime element is built by hand from tag 0x17 and a one-octet length; every case is
    // shorter than 128 octets.
    Bytes bytes = {0x17, static_cast<uint8_t>(strlen(c.contents))};
    bytes.insert(bytes.end(), c.contents, c.contents + strlen(c.contents));
    ASSERT_TRUE(tree.Decode(bytes));
    double seconds = -1;
    EXPECT_EQ(ASN1_ParseUTCTime(At(tree.root(), {0}), &seconds), c.result);
    EXPECT_EQ(seconds, c.seconds);
  }

  // GeneralizedTime: the year written out, read by its own reader and by the one for either type.
  constexpr TimeCase kGeneralizedTimes[] = {
      {"20500101000000Z", true, 2524608000.0},
      {"20500301123000.5Z", true, 2529750600.0},  // a fraction of a second is ignored
      {"99991231235959Z", true, 253402300799.0},
      {"19691231235959Z", true, -1.0},
      {"16000229120000Z", true, -11670955200.0},
      {"2050010112", true, 2524651200.0},  // the hour alone
      {"205001011", false, 0},
      {"20501301000000Z", false, 0},  // month 13
  };
  for (const TimeCase& c : kGeneralizedTimes) {
    SCOPED_TRACE(c.contents);
    // 0x18 is the GeneralizedTime tag; each case is read by three readers, preset to -2 each time.
    Bytes bytes = {0x18, static_cast<uint8_t>(strlen(c.contents))};
    bytes.insert(bytes.end(), c.contents, c.contents + strlen(c.contents));
    ASSERT_TRUE(tree.Decode(bytes));
    double seconds = -2;
    EXPECT_EQ(ASN1_ParseGeneralizedTime(At(tree.root(), {0}), &seconds), c.result);
    EXPECT_EQ(seconds, c.seconds);
    seconds = -2;
    EXPECT_EQ(ASN1_ParseTime(At(tree.root(), {0}), &seconds), c.result);
    EXPECT_EQ(seconds, c.seconds);
    seconds = -2;
    EXPECT_FALSE(ASN1_ParseUTCTime(At(tree.root(), {0}), &seconds)) << "another type";
    EXPECT_EQ(seconds, 0);
  }
  // The reader for either type takes UTCTime too, and neither of the others.
  ASSERT_TRUE(tree.Decode(HexBytes("170d 3935303130313030303030305a")));
  double either = -2;
  EXPECT_TRUE(ASN1_ParseTime(At(tree.root(), {0}), &either));
  EXPECT_EQ(either, 788918400.0);
  EXPECT_FALSE(ASN1_ParseGeneralizedTime(At(tree.root(), {0}), &either));
  ASSERT_TRUE(tree.Decode(HexBytes("0201 05")));
  either = -2;
  EXPECT_FALSE(ASN1_ParseTime(At(tree.root(), {0}), &either));
  EXPECT_EQ(either, 0);

  // Strings are cut at the capacity; a BMPString keeps whole characters.
  ASSERT_TRUE(tree.Decode(HexBytes("0c0d 5461726e77656c6c2054657374")));
  char text[5];
  EXPECT_TRUE(ASN1_ParseString(At(tree.root(), {0}), text, sizeof(text)));
  EXPECT_STREQ(text, "Tarn");
  // The UTF-8 of h, é and € needs 1 + 2 + 3 octets. A capacity of 4 fits "h" and "é" with the
  // terminator, and the euro sign is left out whole rather than split.
  ASSERT_TRUE(tree.Decode(HexBytes("1e06 0068 00e9 20ac")));
  char accented[4];
  EXPECT_TRUE(ASN1_ParseString(At(tree.root(), {0}), accented, sizeof(accented)));
  EXPECT_STREQ(accented, "h\xc3\xa9");
  // Empty and one-octet BMPStrings hold no character (found by the fuzzer: no units to convert).
  for (const char* hex : {"1e00", "1e0141", "1e03004142"}) {
    SCOPED_TRACE(hex);
    ASSERT_TRUE(tree.Decode(HexBytes(hex)));
    char out[8] = "x";
    EXPECT_TRUE(ASN1_ParseString(At(tree.root(), {0}), out, sizeof(out)));
    EXPECT_STREQ(out, std::string(hex) == "1e03004142" ? "A" : "");
  }

  // Null nodes: false, outputs cleared.
  uint32_t value = 5;
  double seconds = 5;
  char out[8] = "x";
  BigNumber number;
  BigInt_SetWord(number, 9);
  EXPECT_FALSE(ASN1_ParseInt32(nullptr, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(ASN1_ParseUTCTime(nullptr, &seconds));
  EXPECT_EQ(seconds, 0);
  seconds = 5;
  EXPECT_FALSE(ASN1_ParseGeneralizedTime(nullptr, &seconds));
  EXPECT_EQ(seconds, 0);
  seconds = 5;
  EXPECT_FALSE(ASN1_ParseTime(nullptr, &seconds));
  EXPECT_EQ(seconds, 0);
  EXPECT_FALSE(ASN1_ParseOid(nullptr, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(ASN1_ParseString(nullptr, out, sizeof(out)));
  EXPECT_FALSE(ASN1_ParseBigInt(nullptr, number));
  EXPECT_TRUE(BigInt_IsZero(number));
  // Preset to a non-null address so that the check below shows the search cleared it.
  void* found = &value;
  EXPECT_FALSE(ASN1_Find(nullptr, "1.2", -1, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(ASN1_GetType(nullptr), 0);
  EXPECT_EQ(ASN1_GetElement(nullptr, 0), nullptr);
  int32_t count = 5;
  // Unlike the accessors in MisuseAborts, the count on a null node returns false and sets 0
  // instead of aborting.
  EXPECT_FALSE(ASN1_GetElementCount(nullptr, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(ASN1Test, SearchRules) {
  Tree tree;
  // SEQUENCE { SEQUENCE { OID 2.5.4.3, UTF8 "a" }, SEQUENCE { NULL, OID 2.5.4.10 }, SEQUENCE { OID 2.5.4.10, INTEGER 1 } }
  ASSERT_TRUE(tree.Decode(HexBytes("301d 3008 0603550403 0c0161 3007 0500 060355040a 3008 060355040a 020101")));
  void* outer = At(tree.root(), {0});
  void* found = nullptr;
  // The first identifier sits inside the first inner SEQUENCE, two levels below outer, so level 2
  // finds it and returns the UTF8String "a" that follows it.
  ASSERT_TRUE(ASN1_Find(outer, "2.5.4.3", 2, &found));
  EXPECT_EQ(StringOf(found), "a");
  EXPECT_FALSE(ASN1_Find(outer, "2.5.4.3", 1, &found));
  EXPECT_FALSE(ASN1_Find(outer, "2.5.4.3", 0, &found));
  // The first match is the last of its siblings: that level fails, the search goes on after it.
  ASSERT_TRUE(ASN1_Find(outer, "2.5.4.10", -1, &found));
  EXPECT_EQ(found, At(outer, {2, 1}));
  // A node that is the identifier itself: true with nothing found.
  found = outer;
  EXPECT_TRUE(ASN1_Find(At(outer, {0, 0}), "2.5.4.3", 0, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(ASN1_Find(outer, "2.5.4", -1, &found));  // exact text only
}

TEST_F(ASN1Test, EncodeIntegers) {
  struct Case {
    int32_t byteCount;
    const char* header;
  };
  constexpr Case kCases[] = {{0, "0200"}, {1, "0201"}, {127, "027f"}, {128, "028180"}, {200, "0281c8"},
                             {255, "0281ff"}, {256, "02820100"}, {65535, "0282ffff"}, {65536, "0283010000"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.byteCount);
    // Every magnitude octet is 0xc3. The expected contents are those octets as they stand, and the
    // header length matches byteCount: 128 octets give 02 81 80.
    Bytes magnitude(c.byteCount, 0xc3);
    BigNumber value;
    const uint8_t none = 0;
    // A non-null pointer is passed even for zero octets, because data() of an empty vector may be
    // null.
    ASSERT_TRUE(BigInt_ImportBinary(value, c.byteCount > 0 ? magnitude.data() : &none, c.byteCount));
    Bytes header = HexBytes(c.header);
    const int32_t total = static_cast<int32_t>(header.size()) + c.byteCount;
    // The four guard octets after total, filled with 0xee, show that the encoder writes nothing
    // past the encoding's end.
    Bytes out(total + 4, 0xee);
    ASSERT_TRUE(ASN1_EncodeBigInt(nullptr, value, out.data(), total));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + header.size()), header);
    EXPECT_EQ(Bytes(out.begin() + header.size(), out.begin() + total), magnitude);
    EXPECT_EQ(out[total], 0xee);
    // One octet short of the whole encoding fails.
    EXPECT_FALSE(ASN1_EncodeBigInt(nullptr, value, out.data(), total - 1));
  }
  // With a node, the encoding is decoded into it (replacing what it held).
  Tree tree;
  // The root holds two NULLs before the encode; afterwards it holds only the new INTEGER.
  ASSERT_TRUE(tree.Decode(HexBytes("05000500")));
  BigNumber value;
  BigInt_SetWord(value, 0x1234);
  uint8_t out[8];
  ASSERT_TRUE(ASN1_EncodeBigInt(tree.root(), value, out, sizeof(out)));
  ASSERT_EQ(tree.count(), 1);
  uint32_t parsed = 0;
  EXPECT_TRUE(ASN1_ParseInt32(At(tree.root(), {0}), &parsed));
  EXPECT_EQ(parsed, 0x1234u);
  // One octet cannot hold even the two-octet header.
  EXPECT_FALSE(ASN1_EncodeBigInt(nullptr, value, out, 1));
}

TEST_F(ASN1Test, AppendToSequence) {
  // Two 68-octet INTEGER encodings.
  Bytes element = {0x02, 66};
  for (int32_t index = 0; index < 66; index++) element.push_back(static_cast<uint8_t>(index + 1));
  uint8_t sequence[320] = {};
  int32_t length = 0;
  // The first append into the zeroed buffer writes 30 44 and the 68-octet element, 70 octets in
  // all.
  ASSERT_TRUE(ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), element.data(),
                                         static_cast<int32_t>(element.size()), &length));
  EXPECT_EQ(length, 70);
  EXPECT_EQ(Bytes(sequence, sequence + 2), HexBytes("3044"));
  Tree tree;
  // The second append makes the contents 136 (0x88) octets, which needs the long form 81 88. The
  // header grows to 3 octets, the first element moves up by one and the total is 3 + 136 = 139.
  // Passing the tree's root also decodes the result into it.
  ASSERT_TRUE(ASN1_EncodeSequenceAddNode(tree.root(), sequence, sizeof(sequence), element.data(),
                                         static_cast<int32_t>(element.size()), &length));
  EXPECT_EQ(length, 139);
  EXPECT_EQ(Bytes(sequence, sequence + 3), HexBytes("308188"));
  EXPECT_EQ(Bytes(sequence + 3, sequence + 71), element);
  EXPECT_EQ(Bytes(sequence + 71, sequence + 139), element);
  ASSERT_EQ(Tree::Count(At(tree.root(), {0})), 2);

  // Refusals: no room, an incomplete element, a buffer that holds something else.
  uint8_t tight[139] = {};
  // The first element needs 70 octets, which fit in 72.
  EXPECT_TRUE(ASN1_EncodeSequenceAddNode(nullptr, tight, 72, element.data(), 68, &length));
  // tight is still zeroed, so the call below would first need 70 octets as before. This fails with
  // a capacity of 138 and sets length to 0.
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, tight, 138, element.data(), 68, &length));
  EXPECT_EQ(length, 0);
  uint8_t fresh[16] = {};
  // 67 octets are one short of the 68 that the INTEGER's header claims, so the element is
  // incomplete.
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, fresh, sizeof(fresh), element.data(), 67, &length));
  Bytes integer = HexBytes("020105");
  // 0x31 is a SET, and only a SEQUENCE can be appended to.
  uint8_t notSequence[16] = {0x31, 0x00};
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, notSequence, sizeof(notSequence), integer.data(), 3, &length));
  // The header claims 16 contents octets, but the buffer is only 8 octets long.
  uint8_t longerThanItsBuffer[8] = {0x30, 0x10};
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, longerThanItsBuffer, 8, integer.data(), 3, &length));
  uint8_t sequenceWithContents[16] = {0x30, 0x03, 0x02, 0x01, 0x07};
  // Existing contents are kept: 30 03 020107 becomes 30 06 with the new INTEGER after the old one.
  ASSERT_TRUE(ASN1_EncodeSequenceAddNode(nullptr, sequenceWithContents, 16, integer.data(), 3, &length));
  EXPECT_EQ(Bytes(sequenceWithContents, sequenceWithContents + length), HexBytes("3006 020107 020105"));
}

TEST_F(ASN1Test, LifeCycle) {
  void* root = nullptr;
  ASSERT_TRUE(ASN1_Create(&root));
  char id[kInstanceIdSize];
  ASSERT_TRUE(ASN1_GetInstanceId(root, id, sizeof(id)));
  // The instance id is a 32-character text. Each node gets its own, so a child's id differs from
  // the root's.
  EXPECT_EQ(strlen(id), 32u);
  // A created root has no bytes of its own: its node pointer is null and its size is 0.
  EXPECT_EQ(ASN1_GetNodePtr(root), nullptr);
  EXPECT_EQ(ASN1_GetNodeSize(root), 0);
  Bytes bytes = HexBytes("3003020101 0500");
  // Decoding appends; resetting empties.
  ASSERT_TRUE(ASN1_Decode(root, bytes.data(), static_cast<int32_t>(bytes.size())));
  ASSERT_TRUE(ASN1_Decode(root, bytes.data(), static_cast<int32_t>(bytes.size())));
  // Two decodes of the same two top-level elements leave four children, because decoding appends.
  EXPECT_EQ(Tree::Count(root), 4);
  char childId[kInstanceIdSize];
  ASSERT_TRUE(ASN1_GetInstanceId(ASN1_GetElement(root, 0), childId, sizeof(childId)));
  EXPECT_EQ(strlen(childId), 32u);
  EXPECT_STRNE(childId, id);
  EXPECT_EQ(ASN1_GetElement(root, 4), nullptr);
  EXPECT_EQ(ASN1_GetElement(root, -1), nullptr);
  ASSERT_TRUE(ASN1_Reset(root));
  EXPECT_EQ(Tree::Count(root), 0);

  // AddRef returns the same pointer. Each Release returns the count that remains, 1 and then 0,
  // and sets the caller's pointer to null.
  void* second = ASN1_AddRef(root);
  EXPECT_EQ(second, root);
  EXPECT_EQ(ASN1_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ASN1_Release(&root), 0);
  EXPECT_EQ(root, nullptr);
  ASSERT_TRUE(ASN1_Create(&root));
  ASSERT_TRUE(ASN1_Decode(root, bytes.data(), static_cast<int32_t>(bytes.size())));
  // Delete also frees a root that still holds decoded children, and sets the pointer to null.
  ASSERT_TRUE(ASN1_Delete(&root));
  EXPECT_EQ(root, nullptr);
}

class ASN1DeathTest : public ASN1Test {};

TEST_F(ASN1DeathTest, MisuseAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  uint8_t tag = 0;
  // A dictionary object passed where an ASN.1 node is expected aborts with a class mismatch.
  EXPECT_DEATH(ASN1_GetTag(dictionary, &tag), "Class mismatch pointer");
  EXPECT_DEATH(ASN1_Decode(dictionary, &tag, 1), "Class mismatch pointer");
  EXPECT_DEATH(ASN1_GetElement(dictionary, 0), "Class mismatch pointer");
  // A null output pointer aborts with its own message here, even though the node is also of the
  // wrong class.
  EXPECT_DEATH(ASN1_ParseInt32(dictionary, nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
  EXPECT_DEATH(ASN1_GetTag(nullptr, &tag), "Pointer is NULL");
  // Unlike ASN1_Decode, which returned false for a null root, these calls abort on a null node.
  EXPECT_DEATH(ASN1_Reset(nullptr), "Pointer is NULL");
  EXPECT_DEATH(ASN1_GetValueSize(nullptr), "Pointer is NULL");
  EXPECT_DEATH(ASN1_Create(nullptr), "Pointer is NULL");
  Tree tree;
  EXPECT_DEATH(ASN1_GetElementCount(tree.root(), nullptr), "Pointer is NULL");
  uint8_t sequence[4] = {};
  int32_t length = 0;
  Bytes element = HexBytes("0500");
  // A data size below 2 cannot hold even a SEQUENCE header, and the assertion aborts with the
  // message given.
  EXPECT_DEATH(ASN1_EncodeSequenceAddNode(nullptr, sequence, 1, element.data(), 2, &length),
               "Assertion failed \\(data_size >= 2\\) DataSize is too small");
  // The length output is required: a null pointer aborts even though the buffer and element are
  // valid.
  EXPECT_DEATH(ASN1_EncodeSequenceAddNode(nullptr, sequence, 4, element.data(), 2, nullptr), "Pointer is NULL");
}

}  // namespace
