// Tests of the installer-package reader on xar archives written by the test's own generator: a
// zlib table of contents with its SHA-1 checksum and signature in the heap, and files whose
// archived checksums are checked, nested directories included.
#include "crypto/pkgfile.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "crypto/codesignature.h"
#include "crypto/pkcs7.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/cms-test-support.h"
#include "tests/crypto/filereader-test-support.h"

namespace {

using readertest::ReadBytes;
using readertest::WriteBytes;

// Returns the 20 raw SHA-1 digest bytes, not hex. The builder uses it for the checksum of the
// compressed table of contents, and through TestHex for each file's archived and extracted
// checksums.
std::string Sha1(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Writes value big-endian in width bytes, most significant first, and drops any bits above
// width*8. For example, Big(28, 2) gives the bytes 0x00 0x1c, which is the header-size field of
// the xar header.
std::string Big(uint64_t value, int width) {
  std::string bytes;
  for (int index = width - 1; index >= 0; index--) bytes += static_cast<char>(value >> (8 * index));
  return bytes;
}

// Base64 output is about 4/3 of the input, so a buffer of twice the input plus 8 always has room.
// The result is cut to the count that Base64_Encode reports writing.
std::string Base64(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t count = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &count);
  text.resize(static_cast<size_t>(count));
  return text;
}

// Each signature slot holds its marker followed by the 20 checksum bytes. The verifier doubles
// below accept a signature only when it equals exactly that, with the digest the reader hands
// them.
constexpr char kCMSMarker[] = "CMS-STAND-IN:";
constexpr char kRSAMarker[] = "RSA-STAND-IN:";
// A certificate entry that stands in the table of contents as the text that follows.
constexpr char kRawText[] = "raw-text:";
// Two short byte strings listed in this order. The plain-signature test checks that they reach the
// certificate callback in the same order.
const std::string kSignerCertificate = std::string("\x30\x82\x00\x05signer", 10);
const std::string kRootCertificate = std::string("\x30\x82\x00\x03root", 8);

// Path components before the last '/' become nested directory elements in FilesXML. When
// checksummed is false, the archived-checksum element is left out, and the reader then does not
// check that file. style is written as that element's style attribute.
struct PackageFile {
  std::string path;  // "Payload" or "Resources/en.lproj/Welcome.txt"
  std::string data;
  bool checksummed = true;
  std::string style = "sha1";
};

// checksumStyle is the style attribute of the table's checksum element, and an empty string leaves
// the attribute out. algorithm fills the header's 4-byte checksum-algorithm field. numberFormat is
// the printf format used for every number in the table. checksumSize is both the declared size and
// the size of the checksum slot in the heap.
struct PackageSpec {
  std::string checksumStyle = "sha1";
  uint32_t algorithm = 1;
  std::string signatureElement = "x-signature";  // "signature", "both" or "" (none)
  std::vector<std::string> certificates = {kSignerCertificate, kRootCertificate};
  std::string numberFormat = "%llu";
  uint64_t checksumSize = 20;
  std::vector<PackageFile> files = {
      {"Distribution", "<installer-gui-script/>"},
      {"Payload", std::string(5000, 'P') + "payload-end"},
      {"Resources/en.lproj/Welcome.txt", "Welcome to Tarnwell"},
      {"Resources/Unchecked.txt", "no archived checksum", false},
  };
  // Makes the x-signature from the checksum bytes; none: the stand-in (marker and checksum).
  std::function<std::string(const std::string& checksum)> signChecksum;
};

// tocStart is where the compressed table begins, just after the 28-byte header. heapStart is where
// the heap begins, just after the compressed table. checksum is the SHA-1 of the compressed table.
// bytes is empty when no signature of the declared size was produced.
struct BuiltPackage {
  std::string bytes;
  size_t tocStart = 0;
  size_t heapStart = 0;
  std::string checksum;
  std::vector<size_t> fileOffsets;  // of each file's data in the package
};

// Using the spec's format lets a test write every offset and size in hex ("0x%llx") or octal
// ("0%llo"). 32 bytes holds even a 64-bit value in octal with its prefix.
std::string Number(const PackageSpec& spec, uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), spec.numberFormat.c_str(), static_cast<unsigned long long>(value));
  return text;
}

// One <file> element per path component, nested for directories.
std::string FilesXML(const PackageSpec& spec, const std::vector<uint64_t>& heapOffsets) {
  std::string xml;
  std::vector<std::string> open;  // current directory chain
  // Closes open directory elements until only depth of them remain, popping the chain as it goes.
  auto closeTo = [&](size_t depth) {
    while (open.size() > depth) {
      xml += "</file>";
      open.pop_back();
    }
  };
  for (size_t index = 0; index < spec.files.size(); index++) {
    const PackageFile& file = spec.files[index];
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each '/'. For example, "Resources/en.lproj/Welcome.txt" gives parts {Resources,
    // en.lproj} and name Welcome.txt.
    for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', start)) {
      parts.push_back(file.path.substr(start, slash - start));
      start = slash + 1;
    }
    std::string name = file.path.substr(start);
    // Keeps the directories this path shares with the current chain. After Welcome.txt the chain
    // is {Resources, en.lproj}, and "Resources/Unchecked.txt" shares 1, so only en.lproj is
    // closed. Files must be grouped by directory, or a directory element is opened a second time.
    size_t common = 0;
    while (common < open.size() && common < parts.size() && open[common] == parts[common]) common++;
    closeTo(common);
    for (size_t part = common; part < parts.size(); part++) {
      xml += "<file><name>" + parts[part] + "</name><type>directory</type>";
      open.push_back(parts[part]);
    }
    // The data is stored uncompressed (octet-stream), so length and size are equal, and the
    // archived and extracted checksums carry the same hex digest.
    std::string hex = TestHex(Sha1(file.data));
    xml += "<file><name>" + name + "</name><type>file</type><data><length>" + Number(spec, file.data.size()) +
           "</length><offset>" + Number(spec, heapOffsets[index]) + "</offset><size>" + Number(spec, file.data.size()) +
           "</size><encoding style=\"application/octet-stream\"/>";
    // Only this archived checksum is what the tampering tests show the reader comparing against
    // the heap bytes.
    if (file.checksummed) xml += "<archived-checksum style=\"" + file.style + "\">" + hex + "</archived-checksum>";
    xml += "<extracted-checksum style=\"sha1\">" + hex + "</extracted-checksum></data></file>";
  }
  // Closes the directories still open after the last file.
  closeTo(0);
  return xml;
}

// Both elements declare style RSA and point to their slot in the heap. A certificate starting with
// kRawText is written as the text after the prefix instead of as Base64, which lets tests supply
// malformed or empty certificate text.
std::string SignatureXML(const PackageSpec& spec, const std::string& element, uint64_t offset, uint64_t size) {
  std::string xml = "<" + element + " style=\"RSA\"><offset>" + Number(spec, offset) + "</offset><size>" +
                    Number(spec, size) + "</size><KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>";
  for (const std::string& certificate : spec.certificates) {
    std::string text = Base64(certificate);
    if (certificate.rfind(kRawText, 0) == 0) text = certificate.substr(strlen(kRawText));
    // Breaks the text after its 8th character, so the reader must ignore whitespace inside Base64.
    // Texts of 8 characters or fewer stay on one line.
    if (text.size() > 8) text.insert(8, "\n  ");  // certificates come wrapped in lines
    xml += "<X509Certificate>" + text + "</X509Certificate>";
  }
  return xml + "</X509Data></KeyInfo></" + element + ">";
}

// 13 is the length of each marker string, and 20 is the SHA-1 checksum size. This is the size of
// the plain signature slot and of the default x-signature.
constexpr uint64_t kStandInSignatureSize = 13 + 20;

// The package with an x-signature slot of cmsSize bytes; *signature is the x-signature made over
// the resulting checksum (PackageSpec::signChecksum), placed in the slot only when it has that size.
BuiltPackage BuildPackageWithSignatureSize(const PackageSpec& spec, uint64_t cmsSize, std::string* signature) {
  BuiltPackage built;
  // Heap: checksum, signature(s), then the files' data.
  const uint64_t checksumOffset = 0;
  // The heap is laid out as: checksum slot at 0, x-signature slot of cmsSize, plain signature
  // slot, then the files. Both slots are reserved even when the table lists neither. With the
  // defaults (20, 33, 33) the first file starts at heap offset 86.
  uint64_t next = spec.checksumSize;
  uint64_t cmsOffset = next;
  uint64_t rsaOffset = next + cmsSize;
  next += cmsSize + kStandInSignatureSize;
  std::vector<uint64_t> heapOffsets;
  for (const PackageFile& file : spec.files) {
    heapOffsets.push_back(next);
    next += file.data.size();
  }
  std::string toc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc><creation-time>2026-12-15T01:00:00Z"
      "</creation-time><checksum";
  // An empty style leaves the checksum element with no style attribute, the "no style" case below.
  if (!spec.checksumStyle.empty()) toc += " style=\"" + spec.checksumStyle + "\"";
  toc += "><offset>" + Number(spec, checksumOffset) + "</offset><size>" + Number(spec, spec.checksumSize) +
         "</size></checksum>";
  if (spec.signatureElement == "x-signature" || spec.signatureElement == "both")
    toc += SignatureXML(spec, "x-signature", cmsOffset, cmsSize);
  if (spec.signatureElement == "signature" || spec.signatureElement == "both")
    toc += SignatureXML(spec, "signature", rsaOffset, kStandInSignatureSize);
  toc += FilesXML(spec, heapOffsets) + "</toc></xar>\n";

  // The table is compressed at level 9 into a buffer of compressBound size, then cut to the size
  // compress2 reports.
  uLongf compressedSize = compressBound(toc.size());
  std::string compressed(compressedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressedSize, reinterpret_cast<const Bytef*>(toc.data()),
            toc.size(), 9);
  compressed.resize(compressedSize);
  // The checksum is over the compressed bytes. Since the table declares cmsSize, every slot size
  // gives a different checksum, so the signature can only be made here, after compression.
  built.checksum = Sha1(compressed);
  *signature = spec.signChecksum ? spec.signChecksum(built.checksum) : std::string(kCMSMarker) + built.checksum;
  // On a size mismatch this returns with empty bytes, and BuildPackage tries again with another
  // slot size.
  if (signature->size() != cmsSize) return built;

  // The header has 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes: magic, header size, version, compressed
  // length, uncompressed length, checksum algorithm. CraftedHeadersAreRefused patches these fields
  // at offsets 4, 8 and 16.
  std::string header =
      "xar!" + Big(28, 2) + Big(1, 2) + Big(compressed.size(), 8) + Big(toc.size(), 8) + Big(spec.algorithm, 4);
  built.tocStart = header.size();
  built.heapStart = header.size() + compressed.size();
  std::string heap = built.checksum;
  // Pads the checksum with zero bytes to the declared size, or cuts it short. A size of 21 adds
  // one zero, and 65 adds 45.
  heap.resize(spec.checksumSize, '\0');
  heap += *signature;
  // The plain signature is always written with the real checksum, whichever elements the table
  // lists.
  heap += std::string(kRSAMarker) + built.checksum;
  for (size_t index = 0; index < spec.files.size(); index++) {
    // Offsets are absolute within the package, so tests can flip a file's bytes in
    // BuiltPackage::bytes directly.
    built.fileOffsets.push_back(built.heapStart + heap.size());
    heap += spec.files[index].data;
  }
  built.bytes = header + compressed + heap;
  return built;
}

// The table of contents declares the signature's size and the signature covers the table's
// checksum. An ECDSA signature's size varies from one signing to the next, so the package is
// signed again until the signature has the declared size, which moves to the latest size now and
// then in case the first one was a rare size.
BuiltPackage BuildPackage(const PackageSpec& spec) {
  // Starts with the size that the default signChecksum always produces, so default packages are
  // built on the first attempt.
  uint64_t cmsSize = kStandInSignatureSize;
  std::string signature;
  for (int attempt = 0; attempt < 256; attempt++) {
    BuiltPackage built = BuildPackageWithSignatureSize(spec, cmsSize, &signature);
    if (signature.size() == cmsSize) return built;
    // An empty signature means signing failed, and retrying cannot help.
    if (signature.empty()) break;
    // Attempt 0 adopts the first real size right away; after that, the size changes only every 16
    // attempts. For example, if the first ECDSA signature has 71 bytes, attempt 1 reserves 71 and
    // succeeds if the new signature again has 71 bytes.
    if (attempt % 16 == 0) cmsSize = signature.size();
  }
  // Reached after 256 attempts or a failed signing. The test fails, and the empty package makes
  // later checks fail too.
  ADD_FAILURE() << "no signature of the declared size";
  return BuiltPackage();
}

// Verifier doubles: the stand-ins carry the checksum they vouch for.
struct VerifierRecord {
  int digestCalls = 0;
  int certificateCalls = 0;
  std::vector<std::string> certificates;
  std::string digest;
};
// A global, so the plain-function callbacks can write to it. SetUp resets it, and tests also reset
// it before a second verification.
VerifierRecord g_record;

// The store is ignored. The call succeeds only if the signed data equals kCMSMarker followed by
// the digest the reader passes, which is the package checksum.
bool StandInVerifyDigest(void* /*store*/, std::span<const uint8_t> signedData, std::span<const uint8_t> digest) {
  g_record.digestCalls++;
  g_record.digest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  return std::string(reinterpret_cast<const char*>(signedData.data()), signedData.size()) ==
         std::string(kCMSMarker) + g_record.digest;
}

// The call succeeds only with the SHA-1 interface, at least one certificate, and a signature equal
// to kRSAMarker plus the digest. All certificates are recorded in the order the reader lists them.
bool StandInVerifyCertificateSignature(void* /*store*/, std::span<const std::span<const uint8_t>> certificates,
                                       std::span<const uint8_t> signature, std::span<const uint8_t> digest,
                                       const HashInterfaceStruct* digestInterface) {
  g_record.certificateCalls++;
  g_record.digest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  for (std::span<const uint8_t> certificate : certificates)
    g_record.certificates.emplace_back(reinterpret_cast<const char*>(certificate.data()), certificate.size());
  return digestInterface == &SHA1_INTERFACE && !certificates.empty() &&
         std::string(reinterpret_cast<const char*>(signature.data()), signature.size()) ==
             std::string(kRSAMarker) + g_record.digest;
}

// VerifyContent is null, so packages that pass must reach the x-signature through VerifyDigest.
constexpr CodeSignatureVerifier kStandInVerifier = {.VerifyContent = nullptr,
                                                    .VerifyDigest = StandInVerifyDigest,
                                                    .VerifyCertificateSignature = StandInVerifyCertificateSignature};

class PKGFileTest : public ::testing::Test {
 protected:
  // Clears the call record so each test counts only its own callbacks.
  void SetUp() override {
    TestCore_Init();
    g_record = VerifierRecord{};
  }
  // Every call writes the same file name, so each write replaces the previous package and any
  // earlier path now holds the newest bytes.
  std::string Write(const std::string& bytes) {
    std::string path = directory_.File("package.pkg");
    WriteBytes(path, bytes);
    return path;
  }
  TestTempDir directory_;
};

// PKGFile_IsValid is checked before any verifier is installed. The CMS path makes exactly one
// digest call, with the table checksum as the digest.
TEST_F(PKGFileTest, SignedPackageVerifiesThroughTheCMSSignature) {
  BuiltPackage built = BuildPackage(PackageSpec());
  std::string path = Write(built.bytes);
  EXPECT_TRUE(PKGFile_IsValid(path.c_str()));
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  EXPECT_TRUE(PKGFile_Verify(nullptr, path.c_str()));
  EXPECT_EQ(g_record.digestCalls, 1);
  EXPECT_EQ(g_record.certificateCalls, 0);
  EXPECT_EQ(TestHex(g_record.digest), TestHex(built.checksum));
}

// The plain signature element goes to VerifyCertificateSignature with all the listed certificates,
// first the signer's, then the root's.
TEST_F(PKGFileTest, PlainSignatureIsCheckedByTheFirstCertificate) {
  PackageSpec spec;
  spec.signatureElement = "signature";
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  EXPECT_TRUE(PKGFile_Verify(nullptr, Write(BuildPackage(spec).bytes).c_str()));
  EXPECT_EQ(g_record.digestCalls, 0);
  ASSERT_EQ(g_record.certificates.size(), 2u);
  EXPECT_EQ(g_record.certificates[0], kSignerCertificate);
  EXPECT_EQ(g_record.certificates[1], kRootCertificate);

  // With both elements the CMS signature is the one used.
  spec.signatureElement = "both";
  // The record is reset so the counts below come from the "both" package only.
  g_record = VerifierRecord{};
  EXPECT_TRUE(PKGFile_Verify(nullptr, Write(BuildPackage(spec).bytes).c_str()));
  EXPECT_EQ(g_record.digestCalls, 1);
  EXPECT_EQ(g_record.certificateCalls, 0);
}

TEST_F(PKGFileTest, NumbersFollowTheirPrefix) {
  // Whole packages whose every number is in hex, octal or decimal still verify.
  for (const char* format : {"0x%llx", "0%llo", "%llu"}) {
    SCOPED_TRACE(format);
    PackageSpec spec;
    spec.numberFormat = format;
    readertest::ScopedVerifier verifier(&kStandInVerifier);
    EXPECT_TRUE(PKGFile_Verify(nullptr, Write(BuildPackage(spec).bytes).c_str()));
  }
  struct NumberCase {
    const char* offset;
    const char* size;
    bool found;
    uint64_t expectedOffset;
    uint64_t expectedSize;
  };
  // "0x10" reads as 16 and "010" as octal 8. Negative values, non-digits, trailing characters and
  // a missing offset all fail. Expected outputs of 0 instead of the preset 99 show that a failed
  // read sets both outputs to zero.
  constexpr NumberCase kNumbers[] = {
      {"0x10", "010", true, 16, 8}, {"12", "0", true, 12, 0},  {"abc", "1", false, 0, 0},
      {"-1", "1", false, 0, 0},     {"1", "12x", false, 0, 0}, {nullptr, "1", false, 0, 0},
  };
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.offset != nullptr ? c.offset : "missing");
    void* node = nullptr;
    Dictionary_Create(&node);
    core::ScopedCoreHandle release(node);
    if (c.offset != nullptr) Dictionary_SetStringByKey(node, "offset", c.offset);
    Dictionary_SetStringByKey(node, "size", c.size);
    uint64_t offset = 99;
    uint64_t size = 99;
    EXPECT_EQ(PKGFile_GetTocSizeAndOffset(node, &offset, &size), c.found);
    EXPECT_EQ(offset, c.expectedOffset);
    EXPECT_EQ(size, c.expectedSize);
  }
}

TEST_F(PKGFileTest, TamperedPayloadIsReportedWithBothDigests) {
  PackageSpec spec;
  BuiltPackage built = BuildPackage(spec);
  struct TamperCase {
    size_t file;
    const char* path;
  };
  constexpr TamperCase kCases[] = {{1, "./Payload"}, {2, "./Resources/en.lproj/Welcome.txt"}, {0, "./Distribution"}};
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  for (const TamperCase& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string bytes = built.bytes;
    // Flips a bit in byte 3 of the file in the package, and the same bit in a copy of the data.
    // The log line must then show the archived SHA-1 and the SHA-1 of the changed bytes, with the
    // file's path below "./".
    bytes[built.fileOffsets[c.file] + 3] ^= 0x01;
    std::string changed = spec.files[c.file].data;
    changed[3] ^= 0x01;
    std::string path = Write(bytes);
    readertest::LogLines log;
    EXPECT_FALSE(PKGFile_Verify(nullptr, path.c_str()));
    std::string expected = std::string("PKG file does not match expected hash [") + c.path + "] (" +
                           TestHex(Sha1(spec.files[c.file].data)) + " != " + TestHex(Sha1(changed)) + ")";
    EXPECT_EQ(log.Count(expected), 1) << log.All();
  }
  // A file without an archived checksum is not checked.
  std::string bytes = built.bytes;
  // File 3 is Resources/Unchecked.txt, which has no archived checksum, so changing its first byte
  // still verifies.
  bytes[built.fileOffsets[3]] ^= 0x01;
  EXPECT_TRUE(PKGFile_Verify(nullptr, Write(bytes).c_str()));
}

TEST_F(PKGFileTest, TableOfContentsAndChecksumTampering) {
  const BuiltPackage built = BuildPackage(PackageSpec());
  struct ByteCase {
    const char* label;
    size_t position;
  };
  // The positions are: inside the compressed table; its final byte; inside the stored checksum
  // (heap bytes 0 to 19); and inside the x-signature past its 13-byte marker, where the checksum
  // copy starts at heapStart + 33.
  const ByteCase cases[] = {
      {"compressed table of contents", built.tocStart + 40},
      {"last byte of the table of contents", built.heapStart - 1},
      {"stored checksum", built.heapStart + 5},
      {"CMS signature", built.heapStart + 20 + 15},
  };
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = built.bytes;
    bytes[c.position] ^= 0x01;
    EXPECT_FALSE(PKGFile_Verify(nullptr, Write(bytes).c_str()));
  }
  // A new table of contents with its own checksum, but the old signature: the signature fails.
  PackageSpec other;
  other.files[1].data = "replaced payload";
  BuiltPackage replaced = BuildPackage(other);
  std::string bytes = replaced.bytes;
  // With default sizes, the x-signature starts at heapStart + 20 and its checksum copy 13 bytes
  // later. Writing the first package's checksum there leaves a signature vouching for another
  // table, so the single digest call fails.
  size_t signatureAt = replaced.heapStart + 20 + 13;
  bytes.replace(signatureAt, 20, built.checksum);
  g_record = VerifierRecord{};
  EXPECT_FALSE(PKGFile_Verify(nullptr, Write(bytes).c_str()));
  EXPECT_EQ(g_record.digestCalls, 1);
}

TEST_F(PKGFileTest, ChecksumAlgorithmsAndSizes) {
  struct ChecksumCase {
    const char* label;
    std::function<void(PackageSpec*)> change;
    const char* logged;
  };
  // Each lambda changes a fresh default spec. Cases whose logged text is null only require that
  // verification fails. For example, "SHA1 named, MD5 declared" keeps style sha1 but sets header
  // algorithm 2.
  const ChecksumCase cases[] = {
      {"MD5 named and declared",
       [](PackageSpec* s) {
         s->checksumStyle = "md5";
         s->algorithm = 2;
       },
       "PKG file checksum MD5 is not accepted"},
      {"SHA1 named, MD5 declared", [](PackageSpec* s) { s->algorithm = 2; }, "PKG file checksum type mismatch"},
      {"MD5 named, SHA1 declared", [](PackageSpec* s) { s->checksumStyle = "md5"; }, "PKG file checksum type mismatch"},
      {"no style", [](PackageSpec* s) { s->checksumStyle = ""; }, "PKG file checksum type mismatch"},
      {"unknown style", [](PackageSpec* s) { s->checksumStyle = "sha3"; }, "PKG file checksum type mismatch"},
      {"SHA256 named", [](PackageSpec* s) { s->checksumStyle = "sha256"; }, "PKG file checksum type mismatch"},
      {"other algorithm", [](PackageSpec* s) { s->algorithm = 3; }, "PKG file checksum type mismatch"},
      {"checksum of 65 bytes", [](PackageSpec* s) { s->checksumSize = 65; }, "PKG file checksum verification failed"},
      {"checksum of 21 bytes", [](PackageSpec* s) { s->checksumSize = 21; }, nullptr},
      {"no signature", [](PackageSpec* s) { s->signatureElement = ""; }, nullptr},
      {"no certificates", [](PackageSpec* s) { s->certificates.clear(); }, nullptr},
      {"certificate not base64", [](PackageSpec* s) { s->certificates = {kRawText + std::string("MII*not base64")}; },
       nullptr},
      {"empty certificate", [](PackageSpec* s) { s->certificates = {kRawText}; }, nullptr},
      {"unknown file checksum style", [](PackageSpec* s) { s->files[1].style = "crc64"; }, nullptr},
  };
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.label);
    PackageSpec spec;
    c.change(&spec);
    BuiltPackage built = BuildPackage(spec);
    readertest::LogLines log;
    EXPECT_FALSE(PKGFile_Verify(nullptr, Write(built.bytes).c_str()));
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.All();
    }
  }
}

TEST_F(PKGFileTest, CraftedHeadersAreRefused) {
  const BuiltPackage built = BuildPackage(PackageSpec());
  // Overwrites a big-endian header field of width bytes at byte offset at.
  auto setBig = [](std::string* bytes, size_t at, uint64_t value, int width) {
    bytes->replace(at, width, Big(value, width));
  };
  struct CraftCase {
    const char* label;
    std::function<void(std::string*)> change;
    bool valid;
  };
  // Only a wrong magic and a cut at 27 bytes make PKGFile_IsValid false. Every other crafted
  // header still counts as valid, yet verification refuses all of them.
  const CraftCase cases[] = {
      {"not xar", [](std::string* b) { (*b)[0] = 'y'; }, false},
      {"cut inside the header", [](std::string* b) { b->resize(27); }, false},
      {"header size below 28", [&](std::string* b) { setBig(b, 4, 20, 2); }, true},
      {"compressed length 0", [&](std::string* b) { setBig(b, 8, 0, 8); }, true},
      {"length 0", [&](std::string* b) { setBig(b, 16, 0, 8); }, true},
      {"compressed length 2^31", [&](std::string* b) { setBig(b, 8, 2147483648ull, 8); }, true},
      {"length 2^31", [&](std::string* b) { setBig(b, 16, 2147483648ull, 8); }, true},
      {"compressed length past the file", [&](std::string* b) { setBig(b, 8, 0x7ffffff0ull, 8); }, true},
      {"declared length too small", [&](std::string* b) { setBig(b, 16, 100, 8); }, true},
      {"cut inside the heap", [&](std::string* b) { b->resize(built.heapStart + 10); }, true},
      {"cut inside the payload", [&](std::string* b) { b->resize(built.fileOffsets[1] + 100); }, true},
  };
  readertest::ScopedVerifier verifier(&kStandInVerifier);
  for (const CraftCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = built.bytes;
    c.change(&bytes);
    std::string path = Write(bytes);
    EXPECT_EQ(PKGFile_IsValid(path.c_str()), c.valid);
    EXPECT_FALSE(PKGFile_Verify(nullptr, path.c_str()));
  }
  // A directory is neither valid nor verifiable, and a path with no file fails verification.
  EXPECT_FALSE(PKGFile_IsValid(directory_.path().c_str()));
  EXPECT_FALSE(PKGFile_Verify(nullptr, directory_.path().c_str()));
  EXPECT_FALSE(PKGFile_Verify(nullptr, directory_.File("missing.pkg").c_str()));
}

// ---- Packages signed by the openssl tool ---------------------------------------------------------

// The signers of the real x-signatures, made once per build of the test binary.
class PackageSigners {
 public:
  // A function-local static, so signers are made on first use and shared by every test in the
  // process.
  static PackageSigners& Get() {
    static PackageSigners signers;
    return signers;
  }
  bool made() const { return made_; }
  // "openssl cms -sign -binary" of the checksum bytes as the signed content.
  std::string Sign(const std::string& checksum, const std::string& signer, const std::string& digest,
                   bool attributes) const {
    TestTempDir folder;
    WriteBytes(folder.File("checksum.bin"), checksum);
    const bool signedIt = cmstest::Sign(directory_, {.signer = signer,
                                                     .digest = digest,
                                                     .attributes = attributes,
                                                     .in = folder.File("checksum.bin"),
                                                     .out = folder.File("checksum.der")});
    EXPECT_TRUE(signedIt) << "openssl cms -sign " << signer << " " << digest;
    return signedIt ? ReadBytes(folder.File("checksum.der")) : std::string();
  }
  // The signer's certificate, as a package lists it first among its certificates.
  std::string Certificate(const std::string& signer) const {
    // "rsa" reads rsa.der from the signer directory. Any other signer reads the chain's leaf.der.
    return signer == "rsa" ? ReadBytes(directory_ + "/rsa.der") : ReadBytes(ChainCertificates::Get().Path("leaf.der"));
  }

 private:
  // TestMakeOnce makes the signers in a directory under the build directory. made_ records whether
  // that succeeded, and tests assert it before use.
  PackageSigners() : directory_(std::string(TARNWELL_BINARY_DIR) + "/pkgfile-test-signers") {
    made_ = TestMakeOnce(directory_, [this] { return cmstest::MakeSigners(directory_); });
  }
  std::string directory_;
  bool made_ = false;
};

// The PKCS #7 layer as the signed-data verifier for the length of a test.
struct ScopedPKCS7Verifier {
  // The constructor installs the PKCS #7 verifier; the destructor clears the verifier again.
  // Copying is deleted so the verifier is cleared only once.
  ScopedPKCS7Verifier() { EXPECT_TRUE(PKCS7_InstallCodeSignatureVerifier()); }
  ~ScopedPKCS7Verifier() { CodeSignature_SetVerifier(nullptr); }
  ScopedPKCS7Verifier(const ScopedPKCS7Verifier&) = delete;
  ScopedPKCS7Verifier& operator=(const ScopedPKCS7Verifier&) = delete;
};

struct CmsPackageCase {
  const char* signer;
  const char* digest;
  bool attributes;
  bool verifies;
};

// A CMS signature without signed attributes signs the checksum bytes themselves, whatever its
// digest algorithm. One with signed attributes carries the digest of the checksum in its
// messageDigest attribute, where the checksum itself is expected: such packages are refused.
constexpr CmsPackageCase kCmsPackageCases[] = {
    {"rsa", "sha1", false, true},  {"rsa", "sha256", false, true}, {"ec", "sha1", false, true},
    {"ec", "sha256", false, true}, {"rsa", "sha1", true, false},   {"rsa", "sha256", true, false},
    {"ec", "sha1", true, false},   {"ec", "sha256", true, false},
};

TEST_F(PKGFileTest, OpensslCmsSignedPackages) {
  // Both the certificate chain and the signers must exist before any package can be signed.
  ASSERT_TRUE(ChainCertificates::Get().made());
  ASSERT_TRUE(PackageSigners::Get().made());
  // store trusts "root", while stranger trusts only an unrelated root, so the same package must
  // fail against stranger.
  TableStore store;
  store.Trust("root");
  TableStore stranger;
  stranger.Trust("stranger-root");
  ScopedPKCS7Verifier verifier;
  for (const CmsPackageCase& c : kCmsPackageCases) {
    SCOPED_TRACE(std::string(c.signer) + " " + c.digest + (c.attributes ? "" : " -noattr"));
    const PackageSigners& signers = PackageSigners::Get();
    PackageSpec spec;
    const std::vector<uint8_t> root = ChainCertificates::Get().Der("root");
    // The signer's certificate comes first, then the root in DER form, matching the order the
    // reader takes certificates.
    spec.certificates = {signers.Certificate(c.signer), std::string(root.begin(), root.end())};
    // Captures signers and c by reference. These are valid for this iteration, which is the only
    // time BuildPackage calls the lambda.
    spec.signChecksum = [&](const std::string& checksum) {
      return signers.Sign(checksum, c.signer, c.digest, c.attributes);
    };
    const BuiltPackage built = BuildPackage(spec);
    ASSERT_FALSE(built.bytes.empty());
    const std::string path = Write(built.bytes);
    EXPECT_EQ(PKGFile_Verify(store.interface(), path.c_str()), c.verifies);
    // Only the trusted root makes the signer trusted.
    EXPECT_FALSE(PKGFile_Verify(stranger.interface(), path.c_str()));

    // A signature over other checksum bytes (one of them changed) fails at the signature.
    spec.signChecksum = [&](const std::string& checksum) {
      std::string changed = checksum;
      // Byte 7 of the checksum is flipped before signing, so the signature vouches for bytes that
      // differ from the table's checksum.
      changed[7] ^= 0x01;
      return signers.Sign(changed, c.signer, c.digest, c.attributes);
    };
    EXPECT_FALSE(PKGFile_Verify(store.interface(), Write(BuildPackage(spec).bytes).c_str()));
    // A changed payload byte still fails at the file check after a good signature.
    std::string tampered = built.bytes;
    tampered[built.fileOffsets[1] + 3] ^= 0x01;
    readertest::LogLines log;
    EXPECT_FALSE(PKGFile_Verify(store.interface(), Write(tampered).c_str()));
    // Only packages whose signature passes reach the file checks. Packages refused at the
    // signature log no hash mismatch.
    EXPECT_EQ(log.Count("PKG file does not match expected hash [./Payload]"), c.verifies ? 1 : 0) << log.All();
  }
}

TEST_F(PKGFileTest, WithoutAVerifierPackagesFailClosed) {
  // No ScopedVerifier or ScopedPKCS7Verifier is active here, so no signed-data verifier is
  // installed and the signed package must be refused with the logged reason.
  std::string path = Write(BuildPackage(PackageSpec()).bytes);
  readertest::LogLines log;
  EXPECT_FALSE(PKGFile_Verify(nullptr, path.c_str()));
  EXPECT_EQ(log.Count("Signature not verified, no signed-data verifier installed (PKGFile)"), 1) << log.All();
}

}  // namespace
