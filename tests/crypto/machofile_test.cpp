// Tests of the Mach-O code-signature reader on thin and universal files written by the test's own
// generator: a CodeDirectory with page hashes and a CMS slot whose stand-in carries the digest of
// the code directory, as the messageDigest attribute does. Also disk-image trailers and bundle paths.
#include "crypto/machofile.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/hash.h"
#include "crypto/codesignature.h"
#include "crypto/pkcs7.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/filereader-test-support.h"

namespace {

using readertest::ReadBytes;
using readertest::WriteBytes;

// Writes value as four bytes, most significant first, at offset at; the string must already reach
// at + 4, since operator[] does not grow it. For example, 0x01020304 becomes 01 02 03 04.
void PutBig32(std::string* bytes, size_t at, uint32_t value) {
  for (int index = 0; index < 4; index++) (*bytes)[at + index] = static_cast<char>(value >> (24 - 8 * index));
}
// The least significant byte goes first, so 0x01020304 becomes 04 03 02 01. The Mach-O header and
// load commands are written this way; the fat header and signature blobs use PutBig32.
void PutLittle32(std::string* bytes, size_t at, uint32_t value) {
  for (int index = 0; index < 4; index++) (*bytes)[at + index] = static_cast<char>(value >> (8 * index));
}
// Returns a fresh four-byte big-endian string, so superblob fields can be joined with +.
std::string Big32(uint32_t value) {
  std::string bytes(4, '\0');
  PutBig32(&bytes, 0, value);
  return bytes;
}

// Only hashType 1 selects SHA-1 (20 bytes). Every other value, unknown types included, gives
// SHA-256 (32 bytes). The buffer is sized for the larger digest.
std::string Sha(int hashType, const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (hashType == 1) {
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), SHA_DIGEST_LENGTH);
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), SHA256_DIGEST_LENGTH);
}

// slot is the type written into the superblob index entry; hashType goes into the code directory's
// hash-type byte.
struct DirectorySpec {
  uint32_t slot;
  int hashType;  // 1 SHA-1, 2 SHA-256, other: unknown
};

// The defaults give a 64-bit file of 13288 bytes before the signature. With 4096-byte pages that
// is four page slots. There is one SHA-256 directory in slot 0.
struct ThinSpec {
  bool wide = true;
  // The count includes the header and load commands, because the filler loop starts at the current
  // size.
  size_t codeSize = 3 * 4096 + 1000;  // pages before the signature; the last one partial
  uint8_t pageShift = 12;
  std::vector<DirectorySpec> directories = {{0, 2}};
  // Code bytes are fill plus (index * 7) % 13, so neighbouring pages differ and a changed fill
  // changes every page hash.
  char fill = 'c';
  // Makes the CMS slot's contents from the first code directory; empty: the stand-in below.
  std::function<std::string(const std::string&)> sign;
};

struct BuiltThin {
  std::string bytes;
  // The same value as the code limit, since the superblob is appended right there.
  uint32_t signatureOffset = 0;
  uint32_t signatureSize = 0;
  std::string cms;                       // the CMS slot's contents
  std::vector<std::string> directories;  // each code directory blob, in index order
};

// A code directory over the first codeLimit bytes of code.
std::string CodeDirectory(const std::string& code, uint32_t codeLimit, uint8_t pageShift, int hashType) {
  // Any hash type other than 1 gets 32-byte slots, even an unknown one.
  size_t hashSize = hashType == 1 ? 20 : 32;
  size_t pageSize = size_t{1} << pageShift;
  // Rounds up to whole pages: 13288 bytes at 4096 per page gives 4 slots.
  uint32_t slots = static_cast<uint32_t>((codeLimit + pageSize - 1) / pageSize);
  const std::string identifier = std::string("com.tarnwell.probe") + '\0';
  // A fixed 44-byte header, then the NUL-terminated identifier, then the hashes. With the 19-byte
  // identifier the hashes start at 63.
  uint32_t hashOffset = static_cast<uint32_t>(44 + identifier.size());
  // With 4 SHA-256 slots the blob is 63 + 128 = 191 bytes long.
  std::string blob(hashOffset + slots * hashSize, '\0');
  // Big-endian fields at offset 4 (total length), 16 (hash offset), 20 (identifier offset), 28
  // (code slot count) and 32 (code limit). Bytes 36, 37 and 39 hold the hash size, hash type and
  // page shift. The bounds test changes exactly these offsets.
  PutBig32(&blob, 0, kMachOCodeDirectoryMagic);
  PutBig32(&blob, 4, static_cast<uint32_t>(blob.size()));
  PutBig32(&blob, 8, 0x20400);
  PutBig32(&blob, 16, hashOffset);
  PutBig32(&blob, 20, 44);
  PutBig32(&blob, 28, slots);
  PutBig32(&blob, 32, codeLimit);
  blob[36] = static_cast<char>(hashSize);
  blob[37] = static_cast<char>(hashType);
  blob[39] = static_cast<char>(pageShift);
  blob.replace(44, identifier.size(), identifier);
  for (uint32_t index = 0; index < slots; index++) {
    size_t start = index * pageSize;
    // The last page is cut at the code limit: 13288 - 12288 leaves 1000 bytes.
    std::string page = code.substr(start, std::min(pageSize, codeLimit - start));
    // Unknown hash types are filled with SHA-256 digests, so only the type byte marks them
    // unknown.
    std::string digest = Sha(hashType == 1 ? 1 : 2, page);
    blob.replace(hashOffset + index * hashSize, hashSize, digest.substr(0, hashSize));
  }
  return blob;
}

// The stand-in for a CMS SignedData: a marker and the SHA-256 digest the signature vouches for.
constexpr char kCMSMarker[] = "CMS-STAND-IN:";

// Lays out a header, two load commands and filler code, then appends a superblob at the code
// limit. That superblob holds each requested code directory followed by the CMS blob.
BuiltThin BuildThin(const ThinSpec& spec) {
  BuiltThin built;
  std::string& bytes = built.bytes;
  // The 64-bit header is 32 bytes and the 32-bit one is 28, which moves every command offset by 4.
  size_t headerSize = spec.wide ? 32 : 28;
  // A segment-like command, then LC_CODE_SIGNATURE.
  uint32_t filler = 72;
  // 72 bytes for the first command plus 16 for the signature command: 88 in all.
  uint32_t commandsSize = filler + 16;
  bytes.assign(headerSize + commandsSize, '\0');
  PutLittle32(&bytes, 0, spec.wide ? kMachOMagic64 : kMachOMagic32);
  PutLittle32(&bytes, 4, spec.wide ? 0x01000007 : 7);
  PutLittle32(&bytes, 8, 3);
  PutLittle32(&bytes, 12, 2);
  // Offset 16 is the command count (2) and offset 20 the commands' total size. The crafted-file
  // test corrupts both offsets.
  PutLittle32(&bytes, 16, 2);
  PutLittle32(&bytes, 20, commandsSize);
  // The first command carries only its type and its 72-byte size; its body stays zero.
  PutLittle32(&bytes, headerSize, 0x19);
  PutLittle32(&bytes, headerSize + 4, filler);
  // On a 64-bit file this is 32 + 72 = 104, the signatureCommand value the crafted-file test uses.
  size_t signatureCommand = headerSize + filler;
  PutLittle32(&bytes, signatureCommand, kMachOLoadCodeSignature);
  // The offset and size fields at +8 and +12 stay zero until the signature's length is known.
  PutLittle32(&bytes, signatureCommand + 4, 16);
  // If the header and commands already reach codeSize, nothing is added and the code ends at the
  // commands.
  for (size_t index = bytes.size(); index < spec.codeSize; index++)
    bytes += static_cast<char>(spec.fill + (index * 7) % 13);
  // Everything before this point, header and commands included, is hashed as code pages.
  uint32_t codeLimit = static_cast<uint32_t>(bytes.size());

  // The signature's place is written into the command before the pages are hashed, as a signing
  // tool does: its size does not depend on the hashes.
  auto signature = [&]() {
    // The lambda runs twice, so the directories from the sizing pass are dropped.
    built.directories.clear();
    for (const DirectorySpec& directory : spec.directories)
      built.directories.push_back(CodeDirectory(bytes, codeLimit, spec.pageShift, directory.hashType));
    const std::string first = built.directories.empty() ? "" : built.directories.front();
    // By default the CMS content is the marker followed by the SHA-256 of the first directory.
    // MessageDigestVerifyContent expects exactly this.
    built.cms = spec.sign ? spec.sign(first) : std::string(kCMSMarker) + Sha(2, first);
    // The CMS blob's length field counts its own 8-byte header.
    std::string cmsBlob =
        Big32(kMachOSignatureBlobMagic) + Big32(static_cast<uint32_t>(8 + built.cms.size())) + built.cms;
    uint32_t count = static_cast<uint32_t>(spec.directories.size() + 1);
    std::string index;
    std::string blobs;
    // Blob offsets count from the superblob start: a 12-byte header plus 8 bytes per index entry.
    // With one directory that is 12 + 16 = 28, the directory offset the bounds test uses.
    uint32_t offset = 12 + count * 8;
    for (size_t which = 0; which < spec.directories.size(); which++) {
      // Each index entry is a slot type then an offset. Blobs follow in the same order as their
      // entries.
      index += Big32(spec.directories[which].slot) + Big32(offset + static_cast<uint32_t>(blobs.size()));
      blobs += built.directories[which];
    }
    // The CMS entry is always last, after every code directory.
    index += Big32(kMachOSlotSignature) + Big32(offset + static_cast<uint32_t>(blobs.size()));
    blobs += cmsBlob;
    return Big32(kMachOSuperBlobMagic) + Big32(offset + static_cast<uint32_t>(blobs.size())) + Big32(count) + index +
           blobs;
  };
  built.signatureOffset = codeLimit;
  // The first pass is used only for its length. That length depends on blob sizes, not on hash
  // values, so it matches the second pass as long as sign returns the same size each time.
  built.signatureSize = static_cast<uint32_t>(signature().size());
  // Written before the second pass, so page 0's hash covers the final offset and size.
  PutLittle32(&bytes, signatureCommand + 8, built.signatureOffset);
  PutLittle32(&bytes, signatureCommand + 12, built.signatureSize);
  // This pass hashes the finished header, and it is the one appended.
  std::string superBlob = signature();
  bytes += superBlob;
  return built;
}

struct BuiltFat {
  std::string bytes;
  std::vector<uint32_t> sliceOffsets;
  std::vector<BuiltThin> slices;
};

// Writes a big-endian fat header and a 20-byte entry per slice. Each slice starts on a 4096-byte
// boundary, and its bytes are copied unchanged from BuildThin.
BuiltFat BuildFat(const std::vector<ThinSpec>& specs) {
  BuiltFat fat;
  fat.bytes = Big32(kMachOFatMagic) + Big32(static_cast<uint32_t>(specs.size()));
  fat.bytes.append(specs.size() * 20, '\0');
  for (size_t index = 0; index < specs.size(); index++) {
    BuiltThin slice = BuildThin(specs[index]);
    // Rounds up to the next multiple of 4096. With two slices the 48-byte table pads to 4096.
    fat.bytes.resize((fat.bytes.size() + 4095) / 4096 * 4096, '\0');
    uint32_t offset = static_cast<uint32_t>(fat.bytes.size());
    size_t arch = 8 + index * 20;
    // The first slice gets one CPU type value and every later slice another.
    PutBig32(&fat.bytes, arch, index == 0 ? 0x01000007 : 0x0100000c);
    // Entry fields: +8 the slice offset, +12 its size, +16 the value 12, the exponent of the
    // 4096-byte alignment applied above.
    PutBig32(&fat.bytes, arch + 8, offset);
    PutBig32(&fat.bytes, arch + 12, static_cast<uint32_t>(slice.bytes.size()));
    PutBig32(&fat.bytes, arch + 16, 12);
    // The slice's signature offset stays relative to the slice's own start.
    fat.bytes += slice.bytes;
    fat.sliceOffsets.push_back(offset);
    fat.slices.push_back(slice);
  }
  return fat;
}

// The verifier double: the signed content's SHA-256 must equal the digest the stand-in carries.
struct VerifierRecord {
  int calls = 0;
  std::vector<std::string> digests;
};
// A global, because the verifier is a plain function table with no test pointer; SetUp resets it.
VerifierRecord g_record;
// Feeds the signed content through hashContent into SHA-256 and records the digest. It passes only
// if some content was fed and the signed data equals the marker plus that digest.
bool MessageDigestVerifyContent(void* /*store*/, std::span<const uint8_t> signedData,
                                CodeSignatureHashFunction hashContent, void* user) {
  g_record.calls++;
  bool fed = false;
  std::string digest = readertest::DigestThrough(hashContent, user, &SHA256_INTERFACE, &fed);
  g_record.digests.push_back(digest);
  std::string blob(reinterpret_cast<const char*>(signedData.data()), signedData.size());
  return fed && blob == std::string(kCMSMarker) + digest;
}
// Only VerifyContent is set; the other two entries are null.
constexpr CodeSignatureVerifier kMessageDigestVerifier = {
    .VerifyContent = MessageDigestVerifyContent, .VerifyDigest = nullptr, .VerifyCertificateSignature = nullptr};

class MachOFileTest : public ::testing::Test {
 protected:
  // Clears the record so call counts never carry over between tests.
  void SetUp() override {
    TestCore_Init();
    g_record = VerifierRecord{};
  }
  // Files share the default name, so each write replaces the previous probe file.
  std::string Write(const std::string& bytes, const char* name = "probe") {
    std::string path = directory_.File(name);
    WriteBytes(path, bytes);
    return path;
  }
  TestTempDir directory_;
};

TEST_F(MachOFileTest, ThinSignedFileReadsAndVerifies) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "64-bit" : "32-bit");
    // Reset for each word size, because the check below expects exactly one verifier call.
    g_record = VerifierRecord{};
    ThinSpec spec;
    spec.wide = wide;
    BuiltThin built = BuildThin(spec);
    std::string path = Write(built.bytes);
    EXPECT_TRUE(MachOFile_IsValid(path.c_str()));
    TestOpenFile file(path);
    // Starts at 1 to show the reader stores 0 for a thin file.
    uint64_t sliceOffset = 1;
    MachOHeader32 narrow;
    MachOHeader64 header;
    // The result is the word size, and only the matching header is filled.
    EXPECT_EQ(MachOFile_GetHeaders(file.stream(), &sliceOffset, &narrow, &header), wide ? 64 : 32);
    EXPECT_EQ(sliceOffset, 0u);
    EXPECT_EQ(wide ? header.commandCount : narrow.commandCount, 2u);
    uint64_t signatureOffset = 0;
    uint32_t signatureSize = 0;
    ASSERT_TRUE(MachOFile_GetCodeSignatureCommandOffset(file.stream(), &sliceOffset, &signatureOffset, &signatureSize));
    EXPECT_EQ(signatureOffset, built.signatureOffset);
    EXPECT_EQ(signatureSize, built.signatureSize);
    int32_t size = 0;
    // A null buffer with length 0 only reports the required size.
    ASSERT_TRUE(MachOFile_GetCertificate(file.stream(), nullptr, 0, &size));
    std::string cms(static_cast<size_t>(size), '\0');
    // A buffer one byte short must be refused.
    EXPECT_FALSE(MachOFile_GetCertificate(file.stream(), cms.data(), size - 1, &size));
    ASSERT_TRUE(MachOFile_GetCertificate(file.stream(), cms.data(), static_cast<int32_t>(cms.size()), &size));
    EXPECT_EQ(cms, built.cms);
    EXPECT_TRUE(MachOFile_HasCertificate(path.c_str()));
    EXPECT_EQ(MachOFile_GetSliceCount(file.stream()), 1);

    // The signed content is the code directory itself.
    bool fed = false;
    // For a single directory, the digest of the signed content equals SHA-256 of that directory
    // blob.
    std::string digest = readertest::DigestThrough(MachOFile_CalcSignedHash, file.stream(), &SHA256_INTERFACE, &fed);
    EXPECT_TRUE(fed);
    EXPECT_EQ(TestHex(digest), TestHex(Sha(2, built.directories[0])));

    readertest::ScopedVerifier verifier(&kMessageDigestVerifier);
    // The store is null; the double ignores it.
    EXPECT_TRUE(MachOFile_Verify(nullptr, path.c_str()));
    EXPECT_EQ(g_record.calls, 1);
  }
}

TEST_F(MachOFileTest, ATamperedPageIsReportedWithItsIndex) {
  ThinSpec spec;  // pages 0..3, the last 1000 bytes long
  const BuiltThin built = BuildThin(spec);
  struct PageCase {
    size_t position;
    int page;
  };
  // Positions 200, 4101, 8192 (first byte of page 2) and 13287 (last code byte, in the 1000-byte
  // page 3).
  constexpr PageCase kPages[] = {{200, 0}, {4096 + 5, 1}, {2 * 4096, 2}, {3 * 4096 + 999, 3}};
  readertest::ScopedVerifier verifier(&kMessageDigestVerifier);
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page);
    std::string bytes = built.bytes;
    // Flipping bit 0x20 changes the byte inside one page only.
    bytes[c.position] ^= 0x20;
    std::string path = Write(bytes);
    readertest::LogLines log;
    EXPECT_FALSE(MachOFile_Verify(nullptr, path.c_str()));
    EXPECT_EQ(log.Count("MachO verification failed, code page hash does not match " + std::to_string(c.page)), 1)
        << log.All();
  }
  // Bytes after the code limit (the signature's own area) are not code pages.
  std::string bytes = built.bytes + "appended";
  // Bytes past the superblob are not covered by any page slot, so the file still verifies.
  EXPECT_TRUE(MachOFile_Verify(nullptr, Write(bytes).c_str()));
}

TEST_F(MachOFileTest, UniversalFilePassesOnlyWhenEverySliceVerifies) {
  ThinSpec first;
  ThinSpec second;
  second.fill = 'k';
  // 8209 bytes gives three pages, so this slice's directory differs in length from the first's.
  second.codeSize = 2 * 4096 + 17;
  const BuiltFat fat = BuildFat({first, second});
  readertest::ScopedVerifier verifier(&kMessageDigestVerifier);
  {
    std::string path = Write(fat.bytes);
    TestOpenFile file(path);
    EXPECT_EQ(MachOFile_GetSliceCount(file.stream()), 2);
    uint64_t sliceOffset = 0;
    // Null header pointers still give the first slice's word size and offset.
    EXPECT_EQ(MachOFile_GetHeaders(file.stream(), &sliceOffset, nullptr, nullptr), 64);
    EXPECT_EQ(sliceOffset, fat.sliceOffsets[0]);
    EXPECT_TRUE(MachOFile_VerifyData(nullptr, file.stream()));
    // One verifier call per slice.
    EXPECT_EQ(g_record.calls, 2);
    ASSERT_EQ(g_record.digests.size(), 2u);
    // The second call hashed the second slice's own directory, so each slice's CMS is checked
    // against its own code.
    EXPECT_EQ(TestHex(g_record.digests[1]), TestHex(Sha(2, fat.slices[1].directories[0])));
  }
  struct TamperCase {
    const char* label;
    size_t position;
    const char* logged;
  };
  // Page indices count from each slice's start, not the file's.
  const TamperCase cases[] = {
      {"first slice, page 1", fat.sliceOffsets[0] + 4096 + 9, "does not match 1"},
      {"second slice, page 2", fat.sliceOffsets[1] + 2 * 4096 + 3, "does not match 2"},
      {"second slice, page 0", fat.sliceOffsets[1] + 300, "does not match 0"},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = fat.bytes;
    bytes[c.position] ^= 0x01;
    std::string path = Write(bytes);
    readertest::LogLines log;
    EXPECT_FALSE(MachOFile_Verify(nullptr, path.c_str()));
    EXPECT_EQ(log.Count(c.logged), 1) << log.All();
  }
  // The second slice's signature swapped for the first's: its CMS vouches for another directory.
  std::string bytes = fat.bytes;
  const BuiltThin& one = fat.slices[0];
  const BuiltThin& two = fat.slices[1];
  std::string cmsOne = one.cms;
  // The search starts at the second slice, so the first slice's identical marker text is skipped.
  size_t at = bytes.find(two.cms, fat.sliceOffsets[1]);
  ASSERT_NE(at, std::string::npos);
  // Both CMS contents are the marker plus 32 bytes, so the swap keeps every offset. It touches
  // only bytes past the code limit, and the failure can only come from the digest.
  bytes.replace(at, cmsOne.size(), cmsOne);
  EXPECT_FALSE(MachOFile_Verify(nullptr, Write(bytes).c_str()));
}

TEST_F(MachOFileTest, FirstMatchingCodeDirectoryIsTheSignedContent) {
  ThinSpec spec;
  // A SHA-1 directory in the primary slot, then a SHA-256 one in the alternate slot.
  spec.directories = {{kMachOSlotCodeDirectory, 1}, {kMachOSlotAlternateCodeDirectory, 2}};
  const BuiltThin built = BuildThin(spec);
  readertest::ScopedVerifier verifier(&kMessageDigestVerifier);
  EXPECT_TRUE(MachOFile_Verify(nullptr, Write(built.bytes).c_str()));
  ASSERT_EQ(g_record.digests.size(), 1u);
  // Only the first directory was signed content, hashed once.
  EXPECT_EQ(TestHex(g_record.digests[0]), TestHex(Sha(2, built.directories[0])));

  // A SHA-1 directory whose first page hash is wrong: the SHA-256 one is tried next and fed after it.
  std::string bytes = built.bytes;
  // 44 plus the 19-byte identifier is the hash offset, so this is the first byte of page 0's SHA-1
  // hash.
  size_t hashAt = bytes.find(built.directories[0]) + 44 + 19;
  bytes[hashAt] ^= 0x01;
  std::string path = Write(bytes);
  TestOpenFile file(path);
  bool fed = false;
  std::string digest = readertest::DigestThrough(MachOFile_CalcSignedHash, file.stream(), &SHA256_INTERFACE, &fed);
  std::string firstChanged = built.directories[0];
  firstChanged[44 + 19] ^= 0x01;
  EXPECT_TRUE(fed);
  // The expected content is the changed first directory followed by the second, as one digest.
  EXPECT_EQ(TestHex(digest), TestHex(Sha(2, firstChanged + built.directories[1])));
  // The CMS digest still names the original first directory.
  EXPECT_FALSE(MachOFile_VerifyData(nullptr, file.stream()));  // the CMS vouches for slot 0 alone

  // An unknown hash type is skipped; a directory alone with one verifies nothing.
  ThinSpec unknown;
  unknown.directories = {{0, 7}};
  // Set true first, so a false result shows the reader reported no content.
  fed = true;
  std::string unknownPath = Write(BuildThin(unknown).bytes, "unknown");
  TestOpenFile unknownFile(unknownPath);
  readertest::DigestThrough(MachOFile_CalcSignedHash, unknownFile.stream(), &SHA256_INTERFACE, &fed);
  EXPECT_FALSE(fed);
}

// CMS signatures made by openssl over the first code directory (an RSA signer, so every signing
// has the same size), checked by the PKCS #7 verifier against a store trusting the signer: a thin
// and a universal file pass; a changed page of the second slice, or a store trusting nothing, fail.
TEST_F(MachOFileTest, OpenSSLSignaturesVerifyThroughPKCS7) {
  ASSERT_TRUE(ChainCertificates::Get().made());
  ThinSpec first;
  // Signs the directory with openssl cms: binary input, no signed attributes, SHA-256, root
  // certificate as signer, DER output. The signature therefore covers the directory bytes
  // themselves.
  first.sign = [this](const std::string& directory) {
    const std::string in = directory_.File("directory.bin");
    const std::string out = directory_.File("directory.p7");
    WriteBytes(in, directory);
    const ChainCertificates& chain = ChainCertificates::Get();
    EXPECT_EQ(TestRunProgram({"openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-in", in, "-signer",
                              chain.Path("root.pem"), "-inkey", chain.Path("root-key.pem"), "-outform", "DER", "-out",
                              out}),
              0);
    return ChainCertificates::ReadText(out);
  };
  // The copy shares the signing lambda, so both slices are signed the same way.
  ThinSpec second = first;
  second.fill = 'k';
  second.codeSize = 2 * 4096 + 17;
  // Replaces the verifier, which stays installed until the reset at the end of this test.
  ASSERT_TRUE(PKCS7_InstallCodeSignatureVerifier());
  TableStore trusting;
  trusting.Trust("root");
  TableStore empty;

  const BuiltThin thin = BuildThin(first);
  EXPECT_TRUE(MachOFile_Verify(trusting.interface(), Write(thin.bytes, "thin").c_str()));
  // The same bytes with a store trusting nothing must fail.
  EXPECT_FALSE(MachOFile_Verify(empty.interface(), Write(thin.bytes, "thin").c_str()));
  // A genuine signature over another code directory of the same size.
  ThinSpec misdirected = first;
  misdirected.sign = [&first](const std::string& directory) {
    std::string other = directory;
    // Flipping the last byte, inside the last page hash, keeps the directory's length, so the
    // signature's size and the two-pass layout are unchanged.
    other.back() ^= 0x01;
    return first.sign(other);
  };
  EXPECT_FALSE(MachOFile_Verify(trusting.interface(), Write(BuildThin(misdirected).bytes, "other").c_str()));

  BuiltFat fat = BuildFat({first, second});
  EXPECT_TRUE(MachOFile_Verify(trusting.interface(), Write(fat.bytes, "fat").c_str()));
  // A byte of the second slice's first page.
  fat.bytes[fat.sliceOffsets[1] + 200] ^= 0x01;
  EXPECT_FALSE(MachOFile_Verify(trusting.interface(), Write(fat.bytes, "fat").c_str()));
  // Cleared so later tests run with no verifier.
  CodeSignature_SetVerifier(nullptr);
}

TEST_F(MachOFileTest, WithoutAVerifierSignaturesFailClosed) {
  std::string path = Write(BuildThin(ThinSpec()).bytes);
  readertest::LogLines log;
  // No verifier is installed, because the previous test cleared it, and no ScopedVerifier is used
  // here.
  EXPECT_FALSE(MachOFile_Verify(nullptr, path.c_str()));
  EXPECT_EQ(log.Count("Signature not verified, no signed-data verifier installed (MachOFile)"), 1) << log.All();
}

TEST_F(MachOFileTest, CraftedFilesAreRefusedWithoutReadingOutside) {
  const BuiltThin thin = BuildThin(ThinSpec());
  const BuiltFat fat = BuildFat({ThinSpec(), ThinSpec()});
  // Load commands start after the 32-byte 64-bit header.
  const size_t commands = 32;
  const size_t signatureCommand = commands + 72;
  // The superblob sits at the code limit, which is also the signature offset.
  const size_t superBlob = thin.signatureOffset;
  struct CraftCase {
    const char* label;
    bool isFat;
    std::function<void(std::string*)> change;
    bool valid;
    bool certificate;
  };
  const CraftCase cases[] = {
      {"untouched", false, [](std::string*) {}, true, true},
      {"wrong magic", false, [](std::string* b) { PutLittle32(b, 0, 0xfeedfacd); }, false, false},
      {"command size 0", false, [&](std::string* b) { PutLittle32(b, commands + 4, 0); }, true, false},
      {"command size 4", false, [&](std::string* b) { PutLittle32(b, commands + 4, 4); }, true, false},
      {"command past the area", false, [&](std::string* b) { PutLittle32(b, commands + 4, 0x1000); }, true, false},
      {"huge command count", false, [&](std::string* b) { PutLittle32(b, 16, 0xffffffffu); }, true, true},
      {"commands area past the file", false, [&](std::string* b) { PutLittle32(b, 20, 0x7fffffffu); }, true, false},
      {"short signature command", false, [&](std::string* b) { PutLittle32(b, signatureCommand + 4, 8); }, true, false},
      {"signature past the file", false, [&](std::string* b) { PutLittle32(b, signatureCommand + 8, 0xfffffff0u); },
       true, false},
      {"signature size past the file", false,
       [&](std::string* b) { PutLittle32(b, signatureCommand + 12, 0x7fffffffu); }, true, false},
      {"SuperBlob count huge", false, [&](std::string* b) { PutBig32(b, superBlob + 8, 0x7fffffffu); }, true, false},
      {"SuperBlob count 0", false, [&](std::string* b) { PutBig32(b, superBlob + 8, 0); }, true, false},
      {"blob offset past the signature", false,
       [&](std::string* b) { PutBig32(b, superBlob + 12 + 8 + 4, 0xfffffff0u); }, true, false},
      {"blob length past the signature", false,
       [&](std::string* b) {
         // The CMS blob follows the 12-byte header, the two 8-byte index entries and the
         // directory; +4 is its length field.
         size_t cmsAt = superBlob + 12 + 16 + thin.directories[0].size();
         PutBig32(b, cmsAt + 4, 0x7fffffffu);
       },
       true, false},
      {"fat count huge", true, [](std::string* b) { PutBig32(b, 4, 0x7fffffffu); }, false, false},
      {"fat count 0", true, [](std::string* b) { PutBig32(b, 4, 0); }, false, false},
      {"fat slice past the file", true, [](std::string* b) { PutBig32(b, 8 + 20 + 12, 0x7fffffffu); }, false, false},
      {"fat slice offset huge", true, [](std::string* b) { PutBig32(b, 8 + 8, 0xfffffff0u); }, false, false},
      {"cut inside the header", false, [](std::string* b) { b->resize(20); }, false, false},
  };
  readertest::ScopedVerifier verifier(&kMessageDigestVerifier);
  for (const CraftCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy, so changes never accumulate.
    std::string bytes = c.isFat ? fat.bytes : thin.bytes;
    c.change(&bytes);
    std::string path = Write(bytes);
    EXPECT_EQ(MachOFile_IsValid(path.c_str()), c.valid);
    EXPECT_EQ(MachOFile_HasCertificate(path.c_str()), c.certificate);
    // Any change inside the code pages (the header and commands are page 0) fails verification.
    EXPECT_EQ(MachOFile_Verify(nullptr, path.c_str()), std::string(c.label) == "untouched");
  }
  // A directory and a missing path are both not valid.
  EXPECT_FALSE(MachOFile_IsValid(directory_.path().c_str()));
  EXPECT_FALSE(MachOFile_IsValid(directory_.File("missing").c_str()));
}

TEST_F(MachOFileTest, CodeDirectoryFieldsAreBounded) {
  const BuiltThin thin = BuildThin(ThinSpec());
  // The superblob header (12) and two index entries (16) precede the directory.
  const size_t directory = thin.signatureOffset + 12 + 16;
  struct FieldCase {
    const char* label;
    std::function<void(std::string*)> change;
  };
  const FieldCase cases[] = {
      {"hash offset past the blob", [&](std::string* b) { PutBig32(b, directory + 16, 0xfffffff0u); }},
      {"hashes reaching past the blob",
       [&](std::string* b) { PutBig32(b, directory + 16, static_cast<uint32_t>(thin.directories[0].size() - 40)); }},
      {"page shift 40", [&](std::string* b) { (*b)[directory + 39] = 40; }},
      {"hash size not the digest's", [&](std::string* b) { (*b)[directory + 36] = 16; }},
      {"code limit past the file", [&](std::string* b) { PutBig32(b, directory + 32, 0x7fffffffu); }},
      {"no code slots", [&](std::string* b) { PutBig32(b, directory + 28, 0); }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = thin.bytes;
    c.change(&bytes);
    std::string path = Write(bytes);
    TestOpenFile file(path);
    // Starts true so each case proves no content was fed.
    bool fed = true;
    readertest::DigestThrough(MachOFile_CalcSignedHash, file.stream(), &SHA256_INTERFACE, &fed);
    EXPECT_FALSE(fed);
  }
}

TEST_F(MachOFileTest, DiskImageTrailer) {
  std::string image(4096, 'd');
  // Only the low 32 bits of the length field are the length.
  std::string path = Write(readertest::DiskImage(image, 1024, (uint64_t{7} << 32) | 2048), "image.dmg");
  EXPECT_TRUE(DMGFile_IsValid(path.c_str()));
  TestOpenFile file(path);
  uint64_t offset = 0;
  uint32_t length = 0;
  ASSERT_TRUE(DMGFile_GetDataStoreOffset(file.stream(), &offset, &length));
  EXPECT_EQ(offset, 1024u);
  EXPECT_EQ(length, 2048u);

  // 1024 + 4000 ends past the 4096-byte image, inside the trailer.
  std::string outside = Write(readertest::DiskImage(image, 1024, 4000), "outside.dmg");  // reaches into the trailer
  TestOpenFile outsideFile(outside);
  EXPECT_FALSE(DMGFile_GetDataStoreOffset(outsideFile.stream(), &offset, &length));
  // A refused trailer leaves length at 0.
  EXPECT_EQ(length, 0u);

  // The marker alone after the image is too short to count as a trailer.
  EXPECT_FALSE(DMGFile_IsValid(Write(image + "koly", "short.dmg").c_str()));
  EXPECT_FALSE(DMGFile_IsValid(Write("koly", "tiny.dmg").c_str()));
  EXPECT_FALSE(DMGFile_IsValid(directory_.path().c_str()));
}

}  // namespace
