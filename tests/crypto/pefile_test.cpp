// Tests of the PE reader on a program built by the MinGW cross compiler with a version resource
// and signed by osslsigncode under a test root: information values, the certificate table, and
// the Authenticode digest compared with the one the signing tool embedded.
#include "crypto/pefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/memstream.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/pkcs7.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/filereader-test-support.h"
#include "tests/crypto/pe-test-support.h"

namespace {

using readertest::ReadBytes;
using readertest::WriteBytes;

// The Authenticode digest the signature carries: the SHA-256 DigestInfo of the indirect data.
std::string SignedImageDigest(std::span<const uint8_t> signedData) {
  static const uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // std::search takes the first place where the prefix appears in the signed data; the 32 digest
  // bytes are expected to follow it directly.
  auto found = std::search(signedData.begin(), signedData.end(), std::begin(kDigestInfo), std::end(kDigestInfo));
  // The prefix must be followed by at least 32 more bytes, so at least sizeof(kDigestInfo) + 32
  // bytes must remain from the match. Otherwise an empty string is returned, and the verifier
  // double treats that as a failure. For example, a match 40 bytes before the end gives 40 < 51
  // and is refused.
  if (found == signedData.end() || signedData.end() - found < static_cast<ptrdiff_t>(sizeof(kDigestInfo) + 32))
    return std::string();
  // Skips the prefix and copies exactly the 32 bytes that follow it.
  return std::string(reinterpret_cast<const char*>(&*found) + sizeof(kDigestInfo), 32);
}

// A verifier double doing what the PKCS #7 layer does with the image digest: hash the content
// through the reader's callback and compare with the digest the signature carries.
struct VerifierRecord {
  // Counts how often the reader called the verifier, so a test can prove that an unsigned file
  // never reached it.
  int calls = 0;
  // The digest produced through the reader's hashing callback, kept so a test can compare it with
  // the signing tool's digest.
  std::string computed;
};
// The verifier table holds plain functions, so the record lives at namespace scope. SetUp resets
// it before every test.
VerifierRecord g_record;
// The store is ignored. This double judges only the digest, never trust, which lets the tests pass
// a null store to PEFile_Verify.
bool DigestComparingVerifyContent(void* /*store*/, std::span<const uint8_t> signedData,
                                  CodeSignatureHashFunction hashContent, void* user) {
  g_record.calls++;
  bool fed = false;
  // fed reports whether hashing through the callback worked. The digest is taken even when it did
  // not, but the result below then fails.
  g_record.computed = readertest::DigestThrough(hashContent, user, &SHA256_INTERFACE, &fed);
  std::string expected = SignedImageDigest(signedData);
  // Three things must all hold: hashing worked, the signature carried a digest, and the two
  // digests are equal. An empty expected digest fails even when the computed one is also empty.
  return fed && !expected.empty() && expected == g_record.computed;
}
// Only VerifyContent is given, so the PE reader must reach the double through the content path for
// these tests to pass.
constexpr CodeSignatureVerifier kDigestComparingVerifier = {
    .VerifyContent = DigestComparingVerifyContent, .VerifyDigest = nullptr, .VerifyCertificateSignature = nullptr};

class PEFileTest : public ::testing::Test {
 protected:
  // The fixture programs are built and signed once for the whole suite. A build failure is kept in
  // failure rather than asserted here, so every test reports it from SetUp.
  static void SetUpTestSuite() {
    TestCore_Init();
    fixtures_ = new petest::PEFixtures(petest::BuildFixtures());
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    // Stops each test early with the build message when the fixtures could not be made.
    ASSERT_TRUE(fixtures_->failure.empty()) << fixtures_->failure;
    // Resets the call count and digest so counts such as calls == 1 are per test.
    g_record = VerifierRecord{};
  }

  // The image digest of the bytes, as the reader computes it.
  std::string Digest(const std::string& bytes, bool* fed) {
    // The reader works on a File stream, so the bytes go through a temporary file. Every call
    // reuses digest.exe and overwrites it.
    std::string path = directory_.File("digest.exe");
    WriteBytes(path, bytes);
    void* file = nullptr;
    File_Create(&file);
    // Releases the file handle on every return path, including the early return below.
    core::ScopedCoreHandle release(file);
    Stream* stream = nullptr;
    *fed = false;
    if (!File_Open(file, path.c_str(), FILE_READ) || !File_GetStreamHandle(file, &stream)) return std::string();
    // The reader's own hashing function is the callback, and the stream is its user data. This
    // gives the image digest exactly as PEFile_Verify would feed it.
    std::string digest = readertest::DigestThrough(PEFile_CalcSignedHash, stream, &SHA256_INTERFACE, fed);
    File_Close(file);
    return digest;
  }

  static petest::PEFixtures* fixtures_;
  TestTempDir directory_;
};
petest::PEFixtures* PEFileTest::fixtures_ = nullptr;

// Copies with memcpy, so any offset is fine regardless of alignment. It reads host byte order,
// which matches the little-endian PE fields only on a little-endian host. The caller must keep at
// + 4 within the string.
uint32_t ReadU32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}
// The counterpart of ReadU32: host byte order, and no bounds check.
void WriteU32(std::string* bytes, size_t at, uint32_t value) { memcpy(bytes->data() + at, &value, sizeof(value)); }

TEST_F(PEFileTest, InformationValuesOfABuiltProgram) {
  const char* path = fixtures_->unsignedProgram.c_str();
  EXPECT_TRUE(PEFile_IsValid(path));
  struct ValueCase {
    const char* key;
    const char* value;
  };
  // The fixed file information gives the versions, whatever the StringFileInfo says.
  constexpr ValueCase kValues[] = {
      {"CompanyName", "Tarnwell Test Company"},
      {"companyname", "Tarnwell Test Company"},
      {"ProductName", "Tarnwell Probe"},
      {"LegalCopyright", "Copyright (C) Tarnwell"},
      {"FileVersion", "1.2.3.4"},
      {"PRODUCTVERSION", "5.6.7.8"},
  };
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(c.key);
    // Each buffer starts as "unchanged", so a success that never wrote the value would show up in
    // the string comparison.
    char value[128] = "unchanged";
    EXPECT_TRUE(PEFile_GetInfoValue(path, c.key, value, sizeof(value)));
    EXPECT_STREQ(value, c.value);
  }
  char value[16] = "unchanged";
  // A key the resource lacks fails, and the buffer is expected to be cleared to an empty string,
  // not left as it was.
  EXPECT_FALSE(PEFile_GetInfoValue(path, "Comments", value, sizeof(value)));
  EXPECT_STREQ(value, "");
}

TEST_F(PEFileTest, HeadersAndEntryPointMatchTheToolchain) {
  int status = -1;
  // objdump from the same toolchain parses the same program independently, and its numbers are the
  // reference for the reader.
  std::string dump = readertest::RunCapture({"x86_64-w64-mingw32-objdump", "-p", fixtures_->unsignedProgram}, &status);
  ASSERT_EQ(status, 0);
  // Finds the field name in the dump, skips the spaces and tabs after it, and parses the rest as
  // hex; stoull stops at the first non-hex character. For example, "ImageBase\t\t0000000140000000"
  // gives 0x140000000. A missing field records a failure and yields 0.
  auto field = [&](const std::string& name) {
    size_t at = dump.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos
               ? 0
               : std::stoull(dump.substr(dump.find_first_not_of(" \t", at + name.size())), nullptr, 16);
  };
  uint64_t entry = field("AddressOfEntryPoint");
  uint64_t imageBase = field("ImageBase");

  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  ASSERT_TRUE(File_Open(file, fixtures_->unsignedProgram.c_str(), FILE_READ));
  Stream* stream = nullptr;
  ASSERT_TRUE(File_GetStreamHandle(file, &stream));
  uint32_t peOffset = 0;
  PEHeader32 narrow;
  PEHeader64 header;
  // The 64 return means a PE32+ image. narrow starts uninitialised, so its magic being 0 shows
  // that the reader clears the 32-bit header when the image is 64-bit.
  EXPECT_EQ(PEFile_GetHeaders(stream, &peOffset, &narrow, &header), 64);
  EXPECT_EQ(header.magic, kPEMagic64);
  EXPECT_EQ(header.imageBase, imageBase);
  EXPECT_EQ(narrow.magic, 0);
  uint64_t address = 0;
  // true asks for the entry point relative to the image; false asks for it with the image base
  // added, as the next comparison checks.
  EXPECT_TRUE(PEFile_GetEntryPointStream(stream, true, &address));
  EXPECT_EQ(address, entry);
  EXPECT_TRUE(PEFile_GetEntryPointStream(stream, false, &address));
  EXPECT_EQ(address, imageBase + entry);
  // Unsigned: no certificate table, so no signature and no data store.
  uint32_t offset = 1;
  uint32_t size = 1;
  EXPECT_FALSE(PEFile_GetDataStoreOffset(stream, &offset, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(PEFile_HasCertificateData(stream));
  uint32_t imageSize = 0;
  EXPECT_TRUE(PEFile_GetImageSize(stream, &imageSize));
  // With no certificate table appended, the size the reader reports equals the whole file length.
  EXPECT_EQ(imageSize, std::filesystem::file_size(fixtures_->unsignedProgram));
  File_Close(file);
}

TEST_F(PEFileTest, CertificateTableGivesTheSignatureBlob) {
  std::string bytes = ReadBytes(fixtures_->signedProgram);
  EXPECT_TRUE(PEFile_HasCertificate(fixtures_->signedProgram.c_str()));
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  ASSERT_TRUE(File_Open(file, fixtures_->signedProgram.c_str(), FILE_READ));
  Stream* stream = nullptr;
  ASSERT_TRUE(File_GetStreamHandle(file, &stream));
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
  // The certificate table entry gives the file offset and size of the table.
  ASSERT_TRUE(PEFile_GetDataStoreOffset(stream, &tableOffset, &tableSize));
  EXPECT_EQ(uint64_t{tableOffset} + tableSize, bytes.size());  // the table ends the signed file
  int32_t length = 0;
  // A null buffer of size 0 asks only for the length of the certificate entry.
  ASSERT_TRUE(PEFile_GetCertificate(stream, nullptr, 0, &length));
  // The length reported is the entry's own length field, the first 32-bit value at the table
  // offset.
  EXPECT_EQ(static_cast<uint32_t>(length), ReadU32(bytes, tableOffset));
  std::vector<uint8_t> entry(static_cast<size_t>(length));
  int32_t got = 0;
  // A buffer one byte too small must be refused, not partly filled with success.
  EXPECT_FALSE(PEFile_GetCertificate(stream, entry.data(), length - 1, &got));
  ASSERT_TRUE(PEFile_GetCertificate(stream, entry.data(), length, &got));
  ASSERT_EQ(got, length);
  // After the 8-byte WIN_CERTIFICATE header: the PKCS #7 blob the signing tool extracts.
  const std::string& blob = fixtures_->extractedSignature;
  // Guards the substring below against reading past the entry.
  ASSERT_GE(entry.size(), blob.size() + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data()) + 8, blob.size()), blob);
  File_Close(file);
}

TEST_F(PEFileTest, DigestEqualsTheOneTheSigningToolEmbedded) {
  std::string signedBytes = ReadBytes(fixtures_->signedProgram);
  std::string blob = fixtures_->extractedSignature;
  // The digest the signing tool put inside its own signature, found by the DigestInfo prefix.
  std::string embedded =
      SignedImageDigest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  ASSERT_EQ(embedded.size(), 32u);
  EXPECT_EQ(TestHex(embedded), fixtures_->toolDigest);
  bool fed = false;
  EXPECT_EQ(TestHex(Digest(signedBytes, &fed)), fixtures_->toolDigest);
  EXPECT_TRUE(fed);
  // Signing only added the certificate table and set its entry and the checksum.
  EXPECT_EQ(TestHex(Digest(ReadBytes(fixtures_->unsignedProgram), &fed)), fixtures_->toolDigest);

  // Installs the digest-comparing double for this scope only.
  readertest::ScopedVerifier verifier(&kDigestComparingVerifier);
  // A null store is enough, because the double never looks at trust.
  EXPECT_TRUE(PEFile_Verify(nullptr, fixtures_->signedProgram.c_str()));
  EXPECT_EQ(g_record.calls, 1);
  EXPECT_EQ(TestHex(g_record.computed), fixtures_->toolDigest);
  EXPECT_FALSE(PEFile_Verify(nullptr, fixtures_->unsignedProgram.c_str()));
  // An unsigned file fails before any verifier is called, so the count stays at 1.
  EXPECT_EQ(g_record.calls, 1);  // no signature, nothing to verify
}

TEST_F(PEFileTest, DigestCoversEverythingButChecksumAndCertificates) {
  const std::string original = ReadBytes(fixtures_->signedProgram);
  // The 32-bit value at offset 60 of the DOS header is e_lfanew, the file offset of the PE
  // signature.
  uint32_t peOffset = ReadU32(original, 60);
  // These offsets count from the PE signature, where the optional header starts 24 bytes in. For a
  // PE32+ image this puts the checksum at 24 + 64 and the certificate table's directory entry at
  // 24 + 144.
  size_t checkSum = peOffset + 88;
  size_t entry = peOffset + 168;
  // The directory entry holds the table's file offset, and then its size.
  uint32_t tableOffset = ReadU32(original, entry);
  uint32_t tableSize = ReadU32(original, entry + 4);
  ASSERT_EQ(uint64_t{tableOffset} + tableSize, original.size());
  size_t lastSection = tableOffset - 16;  // inside the last section's raw data

  struct MutationCase {
    const char* label;
    std::function<void(std::string*)> change;
    bool digestKept;
  };
  // Four regions are expected to be excluded from the digest and so keep it: the checksum, the
  // table contents, the directory entry, and bytes added to the table. The other cases flip a byte
  // on either side of the excluded regions, in headers and in sections, to show that the exclusion
  // is exact.
  const MutationCase cases[] = {
      {"checksum changed", [&](std::string* b) { WriteU32(b, checkSum, 0x12345678); }, true},
      {"bytes appended to the certificate table",
       [&](std::string* b) {
         // Grows the table at the end of the file by 64 bytes.
         b->append(64, '\x5a');
         // Updates the size in the directory entry, so the grown table still ends the file and all
         // of it stays excluded.
         WriteU32(b, entry + 4, tableSize + 64);
       },
       true},
      {"certificate table byte flipped", [&](std::string* b) { (*b)[tableOffset + 100] ^= 0x01; }, true},
      {"certificate entry offset changed", [&](std::string* b) { (*b)[entry] ^= 0x08; }, true},
      {"DOS stub byte flipped", [&](std::string* b) { (*b)[0x50] ^= 0x01; }, false},
      {"e_lfanew neighbour flipped", [&](std::string* b) { (*b)[58] ^= 0x01; }, false},
      {"byte before the checksum flipped", [&](std::string* b) { (*b)[checkSum - 1] ^= 0x01; }, false},
      {"byte after the checksum flipped", [&](std::string* b) { (*b)[checkSum + 4] ^= 0x01; }, false},
      {"byte before the certificate entry flipped", [&](std::string* b) { (*b)[entry - 1] ^= 0x01; }, false},
      {"byte after the certificate entry flipped", [&](std::string* b) { (*b)[entry + 8] ^= 0x01; }, false},
      {"section table flipped", [&](std::string* b) { (*b)[peOffset + 24 + 240 + 3] ^= 0x01; }, false},
      {"first section byte flipped", [&](std::string* b) { (*b)[0x400 + 7] ^= 0x01; }, false},
      {"last section byte flipped", [&](std::string* b) { (*b)[lastSection] ^= 0x01; }, false},
  };
  bool fed = false;
  // The digest of the untouched signed file, which each mutated copy is compared with.
  const std::string reference = Digest(original, &fed);
  ASSERT_TRUE(fed);
  for (const MutationCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts again from an unchanged copy, so one mutation never carries into the next.
    std::string changed = original;
    c.change(&changed);
    std::string digest = Digest(changed, &fed);
    if (c.digestKept) {
      EXPECT_TRUE(fed);
      EXPECT_EQ(TestHex(digest), TestHex(reference));
    } else {
      // A change counts as detected when hashing fails or when the digest differs; only a
      // successful hash that gives the same digest fails here.
      EXPECT_FALSE(fed && digest == reference);
    }
  }

  // Verification follows the digest: a flipped section byte fails, a new checksum does not.
  readertest::ScopedVerifier verifier(&kDigestComparingVerifier);
  std::string path = directory_.File("changed.exe");
  std::string changed = original;
  // A new checksum, written to a file so PEFile_Verify reads it through its own path.
  WriteU32(&changed, checkSum, 1);
  WriteBytes(path, changed);
  EXPECT_TRUE(PEFile_Verify(nullptr, path.c_str()));
  // Applied on top of the new checksum, so the failure that follows comes from the section byte
  // alone.
  changed[lastSection] ^= 0x01;
  WriteBytes(path, changed);
  EXPECT_FALSE(PEFile_Verify(nullptr, path.c_str()));
}

TEST_F(PEFileTest, DataAfterTheLastSectionIsDigested) {
  std::string bytes = ReadBytes(fixtures_->unsignedProgram);
  bool fed = false;
  // The unsigned program has no certificate table, so nothing after its last section is excluded
  // from the digest.
  std::string plain = Digest(bytes, &fed);
  std::string appended = Digest(bytes + "trailing data", &fed);
  EXPECT_TRUE(fed);
  EXPECT_NE(TestHex(plain), TestHex(appended));
  // Changing only the last trailing byte must also change the digest.
  EXPECT_NE(TestHex(Digest(bytes + "trailing datb", &fed)), TestHex(appended));
}

TEST_F(PEFileTest, WithoutAVerifierSignaturesFailClosed) {
  // Relies on every test that installs a verifier removing it again, through ScopedVerifier or
  // CodeSignature_SetVerifier(nullptr).
  ASSERT_FALSE(CodeSignature_HasVerifier());
  // Captures log lines for the rest of the test, so the refusal message can be counted.
  readertest::LogLines log;
  EXPECT_FALSE(PEFile_Verify(nullptr, fixtures_->signedProgram.c_str()));
  EXPECT_EQ(log.Count("Signature not verified, no signed-data verifier installed (PEFile)"), 1) << log.All();
}

TEST_F(PEFileTest, AuthenticodeVerifiesAgainstTheTrustedRoot) {
  // The real PKCS #7 verifier, which checks the chain against the store as well as the digest.
  ASSERT_TRUE(PKCS7_InstallCodeSignatureVerifier());
  TableStore store;
  store.TrustDer(fixtures_->rootDer);
  TableStore stranger;
  // The stranger store holds no usable certificate, so nothing can chain to it.
  stranger.TrustDer("not a certificate");
  EXPECT_TRUE(PEFile_Verify(store.interface(), fixtures_->chainSignedProgram.c_str()));
  EXPECT_FALSE(PEFile_Verify(stranger.interface(), fixtures_->chainSignedProgram.c_str()));
  // Without the root among its certificates the signer has no path to the trusted root.
  EXPECT_FALSE(PEFile_Verify(store.interface(), fixtures_->signedProgram.c_str()));
  EXPECT_FALSE(PEFile_Verify(store.interface(), fixtures_->unsignedProgram.c_str()));

  // One flipped byte of the image, then one of the signature's indirect data.
  std::string bytes = ReadBytes(fixtures_->chainSignedProgram);
  const std::string path = directory_.File("flipped.exe");
  std::string flipped = bytes;
  // A byte a quarter of the way into the file, expected to fall in the digested image.
  flipped[flipped.size() / 4] ^= 0x01;
  WriteBytes(path, flipped);
  readertest::LogLines log;
  EXPECT_FALSE(PEFile_Verify(store.interface(), path.c_str()));
  // The image change is reported once as a verification failure.
  EXPECT_EQ(log.Count("Verification failed"), 1) << log.All();
  static const uint8_t kIndirectDataOid[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
  // Finds the indirect data by its OID inside the certificate table of the chain-signed copy.
  const size_t oid =
      bytes.find(std::string(reinterpret_cast<const char*>(kIndirectDataOid), sizeof(kIndirectDataOid)));
  ASSERT_NE(oid, std::string::npos);
  flipped = bytes;
  // Past the content's [0] and SEQUENCE headers: inside the indirect data, which the signed
  // messageDigest attribute covers.
  flipped[oid + sizeof(kIndirectDataOid) + 8] ^= 0x01;
  WriteBytes(path, flipped);
  EXPECT_FALSE(PEFile_Verify(store.interface(), path.c_str()));
  // The second failure adds one more "Verification failed" line to the same captured log.
  EXPECT_EQ(log.Count("Verification failed"), 2) << log.All();
  // Neither failure is reported as a header failure: both show up as the digest check failing, not
  // the signed attributes.
  EXPECT_EQ(log.Count("Failed to verify header"), 0) << log.All();
  // Removes the real verifier so later tests start with none installed.
  CodeSignature_SetVerifier(nullptr);
}

TEST_F(PEFileTest, ResourceSectionNameIgnoresCase) {
  std::string bytes = ReadBytes(fixtures_->unsignedProgram);
  // The first ".rsrc" in the file is taken to be the section name in the section table.
  size_t at = bytes.find(".rsrc");
  ASSERT_NE(at, std::string::npos);
  // The upper-case name must still find the resource section, so the version is still read.
  memcpy(bytes.data() + at, ".RSRC", 5);
  std::string path = directory_.File("capitals.exe");
  WriteBytes(path, bytes);
  char value[64] = "";
  EXPECT_TRUE(PEFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));
  EXPECT_STREQ(value, "1.2.3.4");
  // With any other name the resource section is not found, and the version lookup fails.
  memcpy(bytes.data() + at, ".rsrx", 5);
  WriteBytes(path, bytes);
  EXPECT_FALSE(PEFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));
}

TEST_F(PEFileTest, CraftedHeadersAreRefused) {
  const std::string good = ReadBytes(fixtures_->signedProgram);
  uint32_t peOffset = ReadU32(good, 60);
  size_t entry = peOffset + 168;
  uint32_t tableOffset = ReadU32(good, entry);
  struct CraftCase {
    const char* label;
    std::function<void(std::string*)> change;
    bool valid;        // headers still read
    bool certificate;  // a certificate is still found
    bool digest;       // the image digest can still be computed
  };
  // Damage to the DOS or PE headers fails all three checks. Damage to the certificate length, the
  // directory entry, or the table's extent loses only the certificate. Damage to the alignment,
  // the section count, or the section extents loses only the digest. A file cut short keeps
  // readable headers but loses the rest.
  const CraftCase cases[] = {
      {"untouched", [](std::string*) {}, true, true, true},
      {"no MZ", [](std::string* b) { (*b)[0] = 'X'; }, false, false, false},
      {"e_lfanew past the end", [&](std::string* b) { WriteU32(b, 60, static_cast<uint32_t>(b->size())); }, false,
       false, false},
      {"e_lfanew huge", [&](std::string* b) { WriteU32(b, 60, 0xfffffff0u); }, false, false, false},
      {"no PE signature", [&](std::string* b) { (*b)[peOffset + 1] = 'X'; }, false, false, false},
      {"unknown optional magic", [&](std::string* b) { (*b)[peOffset + 24] = 0x0c; }, false, false, false},
      {"dwLength above the table", [&](std::string* b) { WriteU32(b, tableOffset, 0x7fffffffu); }, true, false, true},
      {"dwLength of 10", [&](std::string* b) { WriteU32(b, tableOffset, 10); }, true, false, true},
      {"table past the end", [&](std::string* b) { WriteU32(b, entry + 4, 0x10000000u); }, true, false, true},
      {"no directories", [&](std::string* b) { WriteU32(b, peOffset + 24 + 108, 4); }, true, false, false},
      {"zero file alignment", [&](std::string* b) { WriteU32(b, peOffset + 24 + 36, 0); }, true, true, false},
      {"section count huge",
       [&](std::string* b) {
         (*b)[peOffset + 6] = '\xff';
         (*b)[peOffset + 7] = '\xff';
       },
       true, true, false},
      {"section data past the end", [&](std::string* b) { WriteU32(b, peOffset + 24 + 240 + 20, 0x7ffffff0u); }, true,
       true, false},
      {"cut after the headers", [&](std::string* b) { b->resize(0x300); }, true, false, false},
  };
  for (const CraftCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = good;
    c.change(&bytes);
    std::string path = directory_.File("crafted.exe");
    // All cases overwrite the same file, since each one is checked before the next is written.
    WriteBytes(path, bytes);
    EXPECT_EQ(PEFile_IsValid(path.c_str()), c.valid);
    EXPECT_EQ(PEFile_HasCertificate(path.c_str()), c.certificate);
    bool fed = false;
    // Only fed matters here; the digest value is ignored.
    Digest(bytes, &fed);
    EXPECT_EQ(fed, c.digest);
  }
  // A directory and a missing path are not valid images.
  EXPECT_FALSE(PEFile_IsValid(directory_.path().c_str()));
  EXPECT_FALSE(PEFile_IsValid(directory_.File("missing.exe").c_str()));
}

TEST_F(PEFileTest, ImageInsideALargerStreamIsReadFromItsStart) {
  // Offsets are taken from the stream's position at the call: an image after a prefix reads alike.
  std::string bytes = std::string(100, 'p') + ReadBytes(fixtures_->signedProgram);
  std::string path = directory_.File("prefixed.bin");
  WriteBytes(path, bytes);
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  ASSERT_TRUE(File_Open(file, path.c_str(), FILE_READ));
  Stream* stream = nullptr;
  ASSERT_TRUE(File_GetStreamHandle(file, &stream));
  // Places the stream at the start of the image, which the reader treats as offset 0.
  ASSERT_TRUE(Stream_Seek(stream, 100, kStreamSeekStart));
  bool fed = false;
  std::string digest = readertest::DigestThrough(PEFile_CalcSignedHash, stream, &SHA256_INTERFACE, &fed);
  EXPECT_TRUE(fed);
  EXPECT_EQ(TestHex(digest), fixtures_->toolDigest);
  readertest::ScopedVerifier verifier(&kDigestComparingVerifier);
  // Hashing moved the stream, so it is set back to the image start before verifying.
  ASSERT_TRUE(Stream_Seek(stream, 100, kStreamSeekStart));
  EXPECT_TRUE(PEFile_VerifyData(nullptr, stream));
  File_Close(file);
}

}  // namespace
