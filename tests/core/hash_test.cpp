// Tests of digests, HMAC and PBKDF2 against published vectors and the system's own tools, the
// digest and HMAC macros, and the trust-checking switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Builds lower-case hex with two characters per byte, high nibble first, so the byte 0xAB becomes
// "ab"; a length of zero gives an empty string. Tests use it to compare raw digest buffers against
// the hex vectors.
std::string HexOf(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t index = 0; index < length; index++) {
    uint8_t byte = static_cast<const uint8_t*>(data)[index];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// One-shot digest through Hash_QuickString. The buffer holds the longest digest in hex plus its
// terminator. A failed call is recorded as a test failure, and the buffer is still returned.
std::string QuickHex(const HashInterfaceStruct* hashInterface, const std::string& text) {
  char hex[2 * HASH_MAXSIZE + 1];
  EXPECT_TRUE(Hash_QuickString(hashInterface, text.data(), static_cast<int32_t>(text.size()), hex, sizeof(hex)));
  return hex;
}

// Digest of text through a Hash object, fed in pieces of the given size.
std::string ObjectHex(const HashInterfaceStruct* hashInterface, const std::string& text, size_t piece) {
  // The object must be bound to an algorithm before Process; an unbound object rejects input, as
  // the binding test shows.
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, hashInterface);
  // The last piece may be short: nine bytes fed in pieces of 7 go in as 7 then 2. Empty text skips
  // the loop, so the digest of no input is read directly.
  for (size_t offset = 0; offset < text.size(); offset += piece) {
    size_t count = std::min(piece, text.size() - offset);
    int32_t processed = -1;
    EXPECT_TRUE(Hash_Process(hash, text.data() + offset, static_cast<int32_t>(count), &processed));
    // Each Process call must report that it consumed the whole piece it was given.
    EXPECT_EQ(processed, static_cast<int32_t>(count));
  }
  char hex[2 * HASH_MAXSIZE + 1];
  // Reading the string finishes the digest; Delete then clears the caller's pointer.
  EXPECT_TRUE(Hash_GetString(hash, hex, sizeof(hex)));
  Hash_Delete(&hash);
  EXPECT_EQ(hash, nullptr);
  return hex;
}

// One known-answer case: the algorithm, the input, and the expected lower-case hex digest.
struct DigestVector {
  const char* label;
  const HashInterfaceStruct* hashInterface;
  std::string message;
  const char* digest;
};

// A long input, so the object path crosses many blocks and the 4096-byte pieces are used more than
// once.
const std::string kMillionA(1000000, 'a');
// Fifty-six characters, which is 448 bits, as the name says; the 896-bit string below is 112
// characters.
const char kTwoBlock448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char kTwoBlock896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Each entry is checked three ways in the published-vectors test, including empty inputs for MD5
// and CRC.
const DigestVector kDigestVectors[] = {
    {"MD5 empty", &MD5_INTERFACE, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 a", &MD5_INTERFACE, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5 abc", &MD5_INTERFACE, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 message digest", &MD5_INTERFACE, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5 alphabet", &MD5_INTERFACE, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5 digits", &MD5_INTERFACE,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA1 abc", &SHA1_INTERFACE, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1 448 bits", &SHA1_INTERFACE, kTwoBlock448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1 million a", &SHA1_INTERFACE, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA256 abc", &SHA256_INTERFACE, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256 448 bits", &SHA256_INTERFACE, kTwoBlock448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256 million a", &SHA256_INTERFACE, kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA384 abc", &SHA384_INTERFACE, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384 896 bits", &SHA384_INTERFACE, kTwoBlock896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA512 abc", &SHA512_INTERFACE, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512 896 bits", &SHA512_INTERFACE, kTwoBlock896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"CRC check value", &CRC_INTERFACE, "123456789", "cbf43926"},
    {"CRC abc", &CRC_INTERFACE, "abc", "352441c2"},
    {"CRC empty", &CRC_INTERFACE, "", "00000000"},
    {"CRC fox", &CRC_INTERFACE, "The quick brown fox jumps over the lazy dog", "414fa339"},
};

// Pieces of 7 force many small updates that straddle internal block boundaries. Pieces of 4096 put
// most messages in one call. Both must agree with the one-shot result.
TEST(HashDigest, PublishedVectors) {
  TestCore_Init();
  for (const DigestVector& v : kDigestVectors) {
    SCOPED_TRACE(v.label);
    EXPECT_EQ(QuickHex(v.hashInterface, v.message), v.digest);
    EXPECT_EQ(ObjectHex(v.hashInterface, v.message, 7), v.digest);
    EXPECT_EQ(ObjectHex(v.hashInterface, v.message, 4096), v.digest);
  }
}

// Feeding 4 bytes and then the remaining 5 from the running value must equal the CRC of all nine
// at once, with 0 as the starting value.
TEST(HashDigest, CrcUpdateContinues) {
  const char text[] = "123456789";
  uint32_t crc = CRC_Update(0, text, 4);
  crc = CRC_Update(crc, text + 4, 5);
  EXPECT_EQ(crc, 0xCBF43926u);
  // A zero-length update returns the incoming value unchanged.
  EXPECT_EQ(CRC_Update(0x1234, text, 0), 0x1234u);
}

// Runs a shell command and keeps only the text before the first space or newline. That is the hex
// digest in `sha256sum` and `openssl dgst -r` output. If popen fails, or the command prints
// nothing, the result is empty.
std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  pclose(pipe);
  return output.substr(0, output.find_first_of(" \n"));
}

TEST(HashDigest, MatchesSystemToolsOnGeneratedFile) {
  TestCore_Init();
  TestTempDir temp;
  std::string path = temp.File("data.bin");
  // Three MiB plus 123 bytes, so no piece size used below divides the file evenly.
  std::string content(3 * 1024 * 1024 + 123, '\0');
  // A fixed seed keeps the file the same on every run. Only the low byte of each generated value
  // is kept by the cast to char.
  std::mt19937 random(1234);
  for (char& c : content) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  // 65536-byte pieces give 48 full pieces plus a 123-byte tail. The path is wrapped in single
  // quotes for the shell.
  EXPECT_EQ(ObjectHex(&SHA256_INTERFACE, content, 65536), RunCommand("sha256sum '" + path + "'"));
  struct Tool {
    const HashInterfaceStruct* hashInterface;
    const char* option;
  };
  // Each entry pairs an interface with the openssl dgst option for the same algorithm.
  const Tool tools[] = {{&MD5_INTERFACE, "-md5"},
                        {&SHA1_INTERFACE, "-sha1"},
                        {&SHA256_INTERFACE, "-sha256"},
                        {&SHA384_INTERFACE, "-sha384"},
                        {&SHA512_INTERFACE, "-sha512"}};
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.option);
    std::string expected = RunCommand(std::string("openssl dgst ") + tool.option + " -r '" + path + "'");
    // An empty answer means the tool could not be run or printed nothing. Stopping here avoids
    // comparing against an empty string.
    ASSERT_FALSE(expected.empty());
    // 100003-byte pieces give 31 full pieces and a 45758-byte tail.
    EXPECT_EQ(ObjectHex(tool.hashInterface, content, 100003), expected);
  }
}

// Stands in the out value to show that a failed lookup leaves it alone.
const HashInterfaceStruct kUntouched = MD5_INTERFACE;

// Chooses which of the three registry lookups a case exercises.
enum class Lookup { kName, kOid, kSize };

struct RegistryCase {
  Lookup lookup;
  const char* text;  // the name, identifier or digest size
  const HashInterfaceStruct* expected;  // null: the lookup fails and logs
  // Exact log text expected once when the lookup fails; null when it succeeds.
  const char* logLine;
};

// Names match regardless of letter case ("sha256", "SHA256", "Sha512"), but "SHA-256" is rejected.
// Identifiers must match exactly, so a trailing space fails. An unsupported size such as 28 fails
// with its own message.
const RegistryCase kRegistryCases[] = {
    {Lookup::kName, "sha256", &SHA256_INTERFACE, nullptr},
    {Lookup::kName, "SHA256", &SHA256_INTERFACE, nullptr},
    {Lookup::kName, "crc", &CRC_INTERFACE, nullptr},
    {Lookup::kName, "Sha512", &SHA512_INTERFACE, nullptr},
    {Lookup::kName, "SHA-256", nullptr, "Unsupported hash algorithm SHA-256"},
    {Lookup::kOid, "1.2.840.113549.1.1.11", &SHA256_INTERFACE, nullptr},
    {Lookup::kOid, "1.3.14.3.2.26", &SHA1_INTERFACE, nullptr},
    {Lookup::kOid, "1.2.840.10045.4.3.4", &SHA512_INTERFACE, nullptr},
    {Lookup::kOid, "1.3.6.1.4.1.11591.14.1", &CRC_INTERFACE, nullptr},
    {Lookup::kOid, "1.2.840.113549.2.5", &MD5_INTERFACE, nullptr},
    {Lookup::kOid, "2.16.840.1.101.3.4.2.2", &SHA384_INTERFACE, nullptr},
    {Lookup::kOid, "1.2.840.113549.1.1.11 ", nullptr, "Unsupported hash algorithm 1.2.840.113549.1.1.11 "},
    {Lookup::kOid, "SHA256", nullptr, "Unsupported hash algorithm SHA256"},
    {Lookup::kSize, "4", &CRC_INTERFACE, nullptr},
    {Lookup::kSize, "16", &MD5_INTERFACE, nullptr},
    {Lookup::kSize, "20", &SHA1_INTERFACE, nullptr},
    {Lookup::kSize, "32", &SHA256_INTERFACE, nullptr},
    {Lookup::kSize, "48", &SHA384_INTERFACE, nullptr},
    {Lookup::kSize, "64", &SHA512_INTERFACE, nullptr},
    {Lookup::kSize, "28", nullptr, "Unsupported hash digest size 28"},
};

TEST(HashRegistry, NamesIdentifiersAndSizes) {
  TestCore_Init();
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.text);
    // kUntouched is a separate object, so its address differs from every real interface. This
    // shows whether a failed lookup wrote to the out value.
    const HashInterfaceStruct* found = &kUntouched;
    fstest::LogCapture capture;
    bool result = c.lookup == Lookup::kName  ? Hash_InterfaceFromName(c.text, &found)
                  : c.lookup == Lookup::kOid ? Hash_InterfaceFromOid(c.text, &found)
                                             : Hash_InterfaceFromDigestSize(atoi(c.text), &found);
    EXPECT_EQ(result, c.expected != nullptr);
    // A failed lookup leaves the out value as it was.
    EXPECT_EQ(found, c.expected != nullptr ? c.expected : &kUntouched);
    // A failure must log exactly one "Unsupported hash" line, and a success must log none.
    EXPECT_EQ(capture.Count("Unsupported hash"), c.logLine != nullptr ? 1 : 0);
    if (c.logLine != nullptr) {
      EXPECT_EQ(capture.Count(c.logLine), 1);
    }
  }
}

// Capacity counts characters including the terminator. For two bytes, a capacity of 5 fits "ab12".
// A capacity of 4 writes three digits, "ab1", and reports false. A capacity of 1 writes only the
// terminator. A capacity of 0 leaves the buffer alone.
TEST(HashConvert, DigestToStringTruncation) {
  const uint8_t digest[2] = {0xAB, 0x12};
  struct Case {
    const char* label;
    int32_t length;
    int32_t capacity;
    bool result;
    const char* text;
  };
  const Case cases[] = {
      {"fits", 2, 5, true, "ab12"},
      {"one short leaves a high digit", 2, 4, false, "ab1"},
      {"room for the terminator only", 2, 1, false, ""},
      {"zero capacity writes nothing", 2, 0, false, "unchanged"},
      {"nothing to write", 0, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The buffer is refilled on each pass, so the zero-capacity case can show that nothing was
    // written.
    char text[16] = "unchanged";
    EXPECT_EQ(Hash_ConvertDigestToString(digest, c.length, text, c.capacity), c.result);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(HashObject, DigestBufferRules) {
  uint8_t out[64];
  // CRC writes the most significant bytes that fit.
  EXPECT_TRUE(Hash_QuickDigest(&CRC_INTERFACE, "abc", 3, out, 2));
  EXPECT_EQ(HexOf(out, 2), "3524");
  // MD5 needs 16 bytes and SHA-256 needs 32; a buffer one byte short is refused.
  EXPECT_FALSE(Hash_QuickDigest(&MD5_INTERFACE, "abc", 3, out, 15));
  EXPECT_FALSE(Hash_QuickDigest(&SHA256_INTERFACE, "abc", 3, out, 31));
  EXPECT_TRUE(Hash_QuickDigest(&SHA256_INTERFACE, "abc", 3, out, 32));
  EXPECT_EQ(HexOf(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // MD5 in hex needs 33 characters with the terminator. Thirty-two gives the first 31 digits and
  // false.
  char text[32];
  EXPECT_FALSE(Hash_QuickString(&MD5_INTERFACE, "abc", 3, text, sizeof(text)));
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f7");
}

TEST(HashObject, BindingResetAndRebinding) {
  void* hash = nullptr;
  ASSERT_TRUE(Hash_Create(&hash));
  char text[2 * HASH_MAXSIZE + 1] = "unchanged";
  // Before any algorithm is bound, Reset, Process and GetString fail. GetString still writes an
  // empty string, and the digest size reads 0.
  EXPECT_FALSE(Hash_Reset(hash));
  EXPECT_FALSE(Hash_Process(hash, "x", 1, nullptr));
  EXPECT_FALSE(Hash_GetString(hash, text, sizeof(text)));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(Hash_GetDigestSize(hash), 0);

  EXPECT_TRUE(Hash_SetInterface(hash, &SHA1_INTERFACE));
  // Binding sets the digest size: 20 bytes for SHA-1.
  EXPECT_EQ(Hash_GetDigestSize(hash), 20);
  EXPECT_TRUE(Hash_Process(hash, "garbage", 7, nullptr));
  // Binding the same algorithm again restarts the digest.
  EXPECT_TRUE(Hash_SetInterface(hash, &SHA1_INTERFACE));
  EXPECT_TRUE(Hash_Process(hash, "abc", 3, nullptr));
  EXPECT_TRUE(Hash_GetString(hash, text, sizeof(text)));
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A finished digest takes no more bytes until it is reset.
  EXPECT_FALSE(Hash_Process(hash, "abc", 3, nullptr));
  // Reset reopens a finished digest for new input.
  EXPECT_TRUE(Hash_Reset(hash));
  EXPECT_TRUE(Hash_Process(hash, "abc", 3, nullptr));
  EXPECT_TRUE(Hash_GetString(hash, text, sizeof(text)));
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Rebinding to another algorithm replaces the finished SHA-1 state with a fresh MD5 one.
  EXPECT_TRUE(Hash_SetInterface(hash, &MD5_INTERFACE));
  EXPECT_TRUE(Hash_Process(hash, "abc", 3, nullptr));
  uint8_t digest[16];
  EXPECT_TRUE(Hash_GetDigest(hash, digest, sizeof(digest)));
  EXPECT_EQ(HexOf(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
  const HashInterfaceStruct* bound = nullptr;
  EXPECT_TRUE(Hash_GetInterface(hash, &bound));
  EXPECT_EQ(bound, &MD5_INTERFACE);
  // Binding null unbinds the object, and its size returns to 0.
  EXPECT_TRUE(Hash_SetInterface(hash, nullptr));
  EXPECT_EQ(Hash_GetDigestSize(hash), 0);
  // Delete succeeds on a bound object and clears the caller's pointer.
  EXPECT_TRUE(Hash_Delete(&hash));
  EXPECT_EQ(hash, nullptr);
}

TEST(HashObject, ReferenceCounting) {
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, &SHA256_INTERFACE);
  // AddRef returns the same object. Release reports how many references remain and nulls the
  // pointer it was given.
  void* second = Hash_AddRef(hash);
  EXPECT_EQ(second, hash);
  EXPECT_EQ(Hash_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  // The last release brings the count to 0 and clears the original handle.
  EXPECT_EQ(Hash_Release(&hash), 0);
  EXPECT_EQ(hash, nullptr);
}

TEST(HashQuick, CaseInsensitiveAndUtf16) {
  uint8_t first[32], second[32], plain[32];
  const char a[] = "HTTP://Example.COM/Path";
  const char b[] = "http://example.com/path";
  // With the flag false, the text is upper-cased before hashing, so mixed-case and lower-case
  // inputs give the same digest.
  EXPECT_TRUE(Hash_QuickDigest2(&SHA256_INTERFACE, a, sizeof(a) - 1, false, first, sizeof(first)));
  EXPECT_TRUE(Hash_QuickDigest2(&SHA256_INTERFACE, b, sizeof(b) - 1, false, second, sizeof(second)));
  EXPECT_EQ(HexOf(first, 32), HexOf(second, 32));
  // With the flag true, the lower-case text is hashed as is, which differs from its upper-cased
  // form.
  EXPECT_TRUE(Hash_QuickDigest2(&SHA256_INTERFACE, b, sizeof(b) - 1, true, plain, sizeof(plain)));
  EXPECT_NE(HexOf(first, 32), HexOf(plain, 32));
  // Empty input is refused in the case-insensitive mode.
  EXPECT_FALSE(Hash_QuickDigest2(&SHA256_INTERFACE, "", 0, false, first, sizeof(first)));
  // Longer than one upper-casing chunk.
  std::string longText(2500, 'q');
  std::string upperText(2500, 'Q');
  EXPECT_TRUE(Hash_QuickDigest2(&SHA1_INTERFACE, longText.data(), 2500, false, first, 20));
  // 2500 'q' bytes with the flag false must hash like 2500 'Q' bytes.
  EXPECT_EQ(HexOf(first, 20), QuickHex(&SHA1_INTERFACE, upperText));

  // Three UTF-16 code units, the last outside ASCII.
  const char16_t wide[] = u"ab\u00e9";
  // With the flag true, the digest equals MD5 of the UTF-8 bytes of the string.
  EXPECT_TRUE(Hash_QuickDigestUtf16(&MD5_INTERFACE, wide, 3, true, first, 16));
  EXPECT_EQ(HexOf(first, 16), QuickHex(&MD5_INTERFACE, "ab\xc3\xa9"));
  EXPECT_TRUE(Hash_QuickDigestUtf16(&MD5_INTERFACE, wide, 3, false, first, 16));
  // With the flag false, only the ASCII letters are upper-cased; the UTF-8 bytes of é stay as they
  // are.
  EXPECT_EQ(HexOf(first, 16), QuickHex(&MD5_INTERFACE, "AB\xc3\xa9"));
}

TEST(HashExpandKey, Macros) {
  TestCore_Init();
  struct Case {
    const char* name;
    const char* argument;
    bool handled;
    std::string result;
  };
  // An algorithm name, in any case, hashes the whole argument, commas included. "Hash" takes an
  // algorithm, then the text after the first comma. A missing comma or unknown algorithm is still
  // handled but leaves the output alone. A null argument is unhandled for "Hash" and handled
  // without output for "MD5". Unknown names are not handled.
  const Case cases[] = {
      {"CRC", "abc", true, "352441c2"},
      {"sha1", "a,b", true, QuickHex(&SHA1_INTERFACE, "a,b")},
      {"Hash", "sha1,abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Hash", "SHA256", true, "kept"},
      {"Hash", "MD4,x", true, "kept"},
      {"Hash", nullptr, false, "kept"},
      {"MD5", nullptr, true, "kept"},
      {"Other", "abc", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.argument ? c.argument : "(none)"));
    // The output starts as "kept" so cases that write nothing can be seen.
    char out[256] = "kept";
    EXPECT_EQ(Hash_ExpandKey(nullptr, c.name, c.argument, out, sizeof(out)), c.handled);
    EXPECT_EQ(std::string(out), c.result);
  }
}

TEST(HashDeathTest, MisuseAborts) {
  // Null pointers abort with "Pointer is NULL".
  EXPECT_DEATH(CRC_Update(0, nullptr, 1), "Pointer is NULL");
  uint8_t out[16];
  EXPECT_DEATH(Hash_QuickDigest(nullptr, "a", 1, out, 16), "Pointer is NULL");
  EXPECT_DEATH(Hash_Reset(nullptr), "Pointer is NULL");
  void* hmac = nullptr;
  HMAC_Create(&hmac);
  // An HMAC object passed where a Hash object is expected aborts with a class-mismatch message.
  EXPECT_DEATH(Hash_Reset(hmac), "Class mismatch pointer");
  HMAC_Delete(&hmac);
  // Borrows SHA-1's functions but declares a digest size of 0, which Hash_SetInterface must refuse
  // by assertion.
  static const HashInterfaceStruct kZeroSize = {"ZERO", 0, SHA1_INTERFACE.Create, SHA1_INTERFACE.Delete,
                                                nullptr, SHA1_INTERFACE.Reset, SHA1_INTERFACE.Process,
                                                SHA1_INTERFACE.GetDigest};
  void* hash = nullptr;
  Hash_Create(&hash);
  EXPECT_DEATH(Hash_SetInterface(hash, &kZeroSize),
               "Assertion failed \\(hash_interface->DigestSize != 0\\) Hash_SetInterface: DigestSize must not be zero");
  Hash_Delete(&hash);
  void* state = nullptr;
  SHA1_INTERFACE.Create(&state);
  // SHA-1 state does not accept a hash size of 28.
  EXPECT_DEATH(SHA1_INTERFACE.SetHashSize(state, 28), "Invalid SHA hash size");
  SHA1_INTERFACE.Delete(&state);
}

// ---------------------------------------------------------------------------------------------
// HMAC and PBKDF2
// ---------------------------------------------------------------------------------------------

struct HmacVector {
  const char* label;
  // One known-answer case: algorithm, key, message and expected hex tag.
  const HashInterfaceStruct* hashInterface;
  std::string key;
  std::string message;
  const char* tag;
};

// The 131-byte key is longer than the hash block of every algorithm these cases use it with. The
// data text says such a key is hashed first.
const std::string kKey20(20, '\x0b');
const std::string kKey131(131, '\xaa');
const char kLargeKeyMessage[] = "Test Using Larger Than Block-Size Key - Hash Key First";
const char kLargeKeyLargeData[] =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
    "be hashed before being used by the HMAC algorithm.";

const HmacVector kHmacVectors[] = {
    {"4231 case 1 SHA256", &SHA256_INTERFACE, kKey20, "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"4231 case 1 SHA384", &SHA384_INTERFACE, kKey20, "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"4231 case 1 SHA512", &SHA512_INTERFACE, kKey20, "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
     "be9d914eeb61f1702e696c203a126854"},
    {"4231 case 2 SHA256", &SHA256_INTERFACE, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"4231 case 2 SHA384", &SHA384_INTERFACE, "Jefe", "what do ya want for nothing?",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"4231 case 2 SHA512", &SHA512_INTERFACE, "Jefe", "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
     "caeab1a34d4a6b4b636e070a38bce737"},
    {"4231 case 6 SHA256", &SHA256_INTERFACE, kKey131, kLargeKeyMessage,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"4231 case 6 SHA384", &SHA384_INTERFACE, kKey131, kLargeKeyMessage,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {"4231 case 6 SHA512", &SHA512_INTERFACE, kKey131, kLargeKeyMessage,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
     "95e64f73f63f0aec8b915a985d786598"},
    {"4231 case 7 SHA256", &SHA256_INTERFACE, kKey131, kLargeKeyLargeData,
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"2202 MD5", &MD5_INTERFACE, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"2202 SHA1", &SHA1_INTERFACE, "Jefe", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
};

TEST(HmacDigest, PublishedVectors) {
  for (const HmacVector& v : kHmacVectors) {
    SCOPED_TRACE(v.label);
    uint8_t tag[HASH_MAXSIZE];
    // The tag buffer fits the largest digest, but exactly the algorithm's own size is requested.
    int32_t size = v.hashInterface->DigestSize;
    EXPECT_TRUE(HMAC_QuickDigest(v.hashInterface, v.message.data(), static_cast<int32_t>(v.message.size()),
                                 v.key.data(), static_cast<int32_t>(v.key.size()), tag, size));
    EXPECT_EQ(HexOf(tag, static_cast<size_t>(size)), v.tag);
    char text[2 * HASH_MAXSIZE + 1];
    // The hex form must match the raw form, checked above through HexOf.
    EXPECT_TRUE(HMAC_QuickString(v.hashInterface, v.message.data(), static_cast<int32_t>(v.message.size()),
                                 v.key.data(), static_cast<int32_t>(v.key.size()), text, sizeof(text)));
    EXPECT_STREQ(text, v.tag);
  }
}

TEST(HmacDigest, MatchesOpensslTool) {
  TestTempDir temp;
  std::string path = temp.File("message.txt");
  // 100000 bytes of 'm' with every seventh byte replaced by a letter from index mod 26; index 7,
  // for example, becomes 'h'.
  std::string message(100000, 'm');
  for (size_t index = 0; index < message.size(); index += 7) message[index] = static_cast<char>('a' + index % 26);
  std::ofstream(path, std::ios::binary) << message;
  // The key has no quote characters, so it can be passed inside single quotes. It is 10 bytes,
  // matching the length passed below.
  std::string expected = RunCommand("openssl dgst -sha256 -hmac 'secret key' -r '" + path + "'");
  ASSERT_FALSE(expected.empty());
  char text[65];
  EXPECT_TRUE(HMAC_QuickString(&SHA256_INTERFACE, message.data(), static_cast<int32_t>(message.size()),
                               "secret key", 10, text, sizeof(text)));
  EXPECT_EQ(std::string(text), expected);
}

TEST(HmacObject, StatesAndBuffers) {
  void* hmac = nullptr;
  ASSERT_TRUE(HMAC_Create(&hmac));
  uint8_t tag[64];
  // Without an algorithm, SetKey and Process fail.
  EXPECT_FALSE(HMAC_SetKey(hmac, "k", 1));
  EXPECT_FALSE(HMAC_Process(hmac, "x", 1));
  EXPECT_TRUE(HMAC_SetHashInterface(hmac, &SHA256_INTERFACE));
  // CRC has no HMAC form; the earlier choice stays.
  EXPECT_FALSE(HMAC_SetHashInterface(hmac, &CRC_INTERFACE));
  EXPECT_FALSE(HMAC_SetHashInterface(hmac, nullptr));
  EXPECT_TRUE(HMAC_SetKey(hmac, "Jefe", 4));
  EXPECT_TRUE(HMAC_Process(hmac, "what do ya want ", 16));
  EXPECT_TRUE(HMAC_Process(hmac, "for nothing?", 12));
  // The tag needs 32 bytes, so 31 is refused.
  EXPECT_FALSE(HMAC_GetDigest(hmac, tag, 31));
  EXPECT_TRUE(HMAC_GetDigest(hmac, tag, 32));
  EXPECT_EQ(HexOf(tag, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A tag can be read once; the finished computation refuses a second read.
  EXPECT_FALSE(HMAC_GetDigest(hmac, tag, 32));
  // A reset drops the running computation and keeps the algorithm.
  EXPECT_TRUE(HMAC_SetKey(hmac, "Jefe", 4));
  EXPECT_FALSE(HMAC_Reset(hmac));
  EXPECT_FALSE(HMAC_Process(hmac, "x", 1));
  // A new key makes the object usable again. An empty zero-length key is accepted, and GetString
  // with no data processed gives the tag of an empty message.
  EXPECT_TRUE(HMAC_SetKey(hmac, "", 0));
  char text[65];
  EXPECT_TRUE(HMAC_GetString(hmac, text, sizeof(text)));
  EXPECT_STREQ(text, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_TRUE(HMAC_Delete(&hmac));
  EXPECT_EQ(hmac, nullptr);
}

TEST(HmacExpandKey, Macros) {
  TestCore_Init();
  char expected[65];
  // The reference tag: HMAC-SHA256 with key "k" over "a,b".
  HMAC_QuickString(&SHA256_INTERFACE, "a,b", 3, "k", 1, expected, sizeof(expected));
  struct Case {
    const char* name;
    const char* argument;
    bool handled;
    std::string result;
  };
  // A suffix after HMAC selects the algorithm and the argument is key,message. Plain "hmac" takes
  // algorithm,key,message. The message keeps any later commas. A missing message, CRC, or an
  // unknown suffix is handled but writes nothing. A null argument, or a name without the HMAC
  // prefix, is not handled.
  const Case cases[] = {
      {"HMACSHA256", "k,a,b", true, expected},
      {"hmac", "sha256,k,a,b", true, expected},
      {"HMACMD5", "key,The quick brown fox jumps over the lazy dog", true, "80070713463e7749b90c2dc24911e275"},
      {"HMAC", "SHA1,k", true, "kept"},
      {"HMAC", "SHA1", true, "kept"},
      {"HMACCRC", "k,x", true, "kept"},
      {"HMACXYZ", "k,x", true, "kept"},
      {"HMACSHA1", nullptr, false, "kept"},
      {"HASH", "k,x", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.argument ? c.argument : "(none)"));
    char out[256] = "kept";
    EXPECT_EQ(HMAC_ExpandKey(nullptr, c.name, c.argument, out, sizeof(out)), c.handled);
    EXPECT_EQ(std::string(out), c.result);
  }
}

// One derivation case; the hex length of key sets how many bytes are derived.
struct Pbkdf2Vector {
  std::string password;
  std::string salt;
  int32_t iterations;
  const char* key;
};

const Pbkdf2Vector kPbkdf2Vectors[] = {
    {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
};

TEST(HmacPbkdf2, Rfc6070Vectors) {
  for (const Pbkdf2Vector& v : kPbkdf2Vectors) {
    SCOPED_TRACE(v.key);
    // Output length is half the hex length. A 40-digit key gives 20 bytes, one SHA-1 block. 50
    // digits give 25 bytes and need a second block. 32 digits give 16 bytes, less than one block.
    std::vector<uint8_t> key(strlen(v.key) / 2);
    EXPECT_TRUE(HMACSHA1_DeriveKey(v.password.data(), static_cast<int32_t>(v.password.size()), v.salt.data(),
                                   static_cast<int32_t>(v.salt.size()), v.iterations, key.data(),
                                   static_cast<uint16_t>(key.size())));
    EXPECT_EQ(HexOf(key.data(), key.size()), v.key);
  }
}

// ---------------------------------------------------------------------------------------------
// Trust-checking switch
// ---------------------------------------------------------------------------------------------

bool AnswerTrue() { return true; }

TEST(AuthenticateSwitch, OverrideWinsOverFlag) {
  // The switch starts enabled in this process.
  EXPECT_TRUE(Authenticate_Enabled());
  // An installed override is consulted instead of the flag, so clearing the flag still reads as
  // enabled.
  EXPECT_TRUE(Authenticate_EnabledOverride(AnswerTrue));
  EXPECT_TRUE(Authenticate_SetEnabled(false));
  EXPECT_TRUE(Authenticate_Enabled());
  // Removing the override exposes the flag, which is now false.
  EXPECT_TRUE(Authenticate_EnabledOverride(nullptr));
  EXPECT_FALSE(Authenticate_Enabled());
  // Restoring the flag leaves the default for later tests in the same process.
  Authenticate_SetEnabled(true);
  EXPECT_TRUE(Authenticate_Enabled());
}

}  // namespace
