// Tests of the symmetric ciphers: every published NIST vector for AES in ECB, CBC and GCM mode
// and for AES key wrap, every RFC 6229 vector for RC4, the RFC 3394 examples, the rules of the
// data calls, and the CryptSymmetric handle's binding, forwarding and abort texts.
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/crypto/cipher-test-support.h"

namespace {

using ciphertest::Bytes;
using ciphertest::FromHex;
using ciphertest::ToHex;
using ciphertest::VectorRecord;

// The AES vector folders ECB, CBC and GCM sit under this path; a missing package makes
// RequireFiles report the folder instead of the tests passing on zero vectors.
const std::filesystem::path kAesFolder = ciphertest::kVectorRoot / "ciphers" / "AES";

// ---- helpers ----

// An AES or RC4 context freed at the end of the scope.
class Context {
 public:
  // A failed Create is only an EXPECT: googletest allows no fatal assertions in a constructor, so
  // a test goes on and fails later at the first call that needs the context.
  explicit Context(const CryptSymmetricInterfaceStruct& table) : table_(table) { EXPECT_TRUE(table_.Create(&context_)); }
  // Delete goes through the same table that made the context, so an AES context is never freed by
  // the RC4 functions or the other way round.
  ~Context() { table_.Delete(&context_); }
  // Copying is removed because two copies would call Delete on one context.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void* get() const { return context_; }

 private:
  // Only a reference is kept, so the table must outlive the Context; every caller passes
  // AES_INTERFACE or RC4_INTERFACE.
  const CryptSymmetricInterfaceStruct& table_;
  void* context_ = nullptr;
};

// The cipher calls take int32_t lengths; every buffer in these tests is far below the int32_t
// limit, so the narrowing keeps the value.
int32_t Size(const Bytes& bytes) { return static_cast<int32_t>(bytes.size()); }

// A data pointer that is never null, so empty messages reach the length rules, not the abort.
uint8_t* Data(Bytes& bytes) {
  // One shared byte, never written for an empty message, since a length of zero touches no data.
  static uint8_t empty[1];
  return bytes.empty() ? empty : bytes.data();
}

// Any name other than "ECB" maps to CBC; the tests pass only "ECB" and "CBC".
int32_t ModeOfFolder(const std::string& folder) { return folder == "ECB" ? kAesModeEcb : kAesModeCbc; }

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t byte) { return byte == 0; });
}

// The files of a vector folder; a missing folder fails the test that needs it.
std::vector<std::filesystem::path> RequireFiles(const std::filesystem::path& folder,
                                                bool (*filter)(const std::string&)) {
  auto files = ciphertest::VectorFiles(folder, filter);
  // An EXPECT rather than an ASSERT, so the test goes on with zero files and its file-count check
  // fails as well.
  EXPECT_FALSE(files.empty()) << "no vectors in " << folder
                              << " (python3-cryptography-vectors, see scripts/install-deps.sh)";
  return files;
}

// The NIST response files end in ".rsp"; other files in the same folders are skipped.
bool IsResponseFile(const std::string& name) { return name.ends_with(".rsp"); }

// ---- AES: ECB and CBC, every known-answer and multi-block file ----

// One vector through the context in one call, and again through a CryptSymmetric in two calls
// split after the first block, so chaining across calls is covered too.
void CheckBlockVector(int32_t mode, const VectorRecord& record) {
  // The section comes from a bare [ENCRYPT] or [DECRYPT] header, upper-cased by ReadVectorFile;
  // any other section fails the vector.
  bool encrypt = record.section == "ENCRYPT";
  ASSERT_TRUE(encrypt || record.section == "DECRYPT") << record.section;
  Bytes key = record.Get("KEY");
  // ECB records carry no IV field; the empty IV is passed below as a null pointer with length 0.
  Bytes iv = record.Has("IV") ? record.Get("IV") : Bytes();
  Bytes input = record.Get(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
  Bytes expected = record.Get(encrypt ? "CIPHERTEXT" : "PLAINTEXT");

  Context aes(AES_INTERFACE);
  ASSERT_TRUE(AES_SetMode(aes.get(), mode));
  auto setKey = encrypt ? AES_SetEncryptKey : AES_SetDecryptKey;
  auto run = encrypt ? AES_Encrypt : AES_Decrypt;
  ASSERT_TRUE(setKey(aes.get(), key.data(), Size(key), iv.empty() ? nullptr : iv.data(), Size(iv)));
  // The cipher works in place, so the input is copied and the copy becomes the output.
  Bytes whole = input;
  // A null pointer with length 0 is no additional data.
  ASSERT_TRUE(run(aes.get(), nullptr, 0, whole.data(), Size(whole)));
  EXPECT_EQ(ToHex(whole), ToHex(expected));

  // The same vector again through the handle: Create makes the handle, and Reset has the AES table
  // create the context that the later calls forward to.
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  CryptSymmetric_Reset(cipher, &AES_INTERFACE);
  CryptSymmetric_SetMode(cipher, mode);
  auto setKeyThrough = encrypt ? CryptSymmetric_SetEncryptKey : CryptSymmetric_SetDecryptKey;
  auto runThrough = encrypt ? CryptSymmetric_Encrypt : CryptSymmetric_Decrypt;
  ASSERT_TRUE(setKeyThrough(cipher, key.data(), Size(key), iv.empty() ? nullptr : iv.data(), Size(iv)));
  Bytes split = input;
  // The first block on its own; a one-block input leaves length 0 for the second call, which the
  // data calls accept (see LengthsThatAreNotWholeBlocks).
  ASSERT_TRUE(runThrough(cipher, nullptr, 0, split.data(), AES_BLOCKSIZE));
  // This call must continue the chain from the first block's last ciphertext, or the CBC result
  // differs from the vector.
  ASSERT_TRUE(runThrough(cipher, nullptr, 0, split.data() + AES_BLOCKSIZE, Size(split) - AES_BLOCKSIZE));
  EXPECT_EQ(ToHex(split), ToHex(expected));
  // Releasing the only reference deletes the handle and the AES context it holds (see
  // LastReleaseDeletesTheContext).
  CryptSymmetric_Release(&cipher);
}

// Each record gets its own context, so no state carries from one record to the next.
TEST(AesVectors, EveryEcbAndCbcFile) {
  TestCore_Init();
  int files = 0;
  int records = 0;
  for (const char* folder : {"ECB", "CBC"}) {
    for (const auto& path : RequireFiles(kAesFolder / folder, IsResponseFile)) {
      files++;
      auto vectors = ciphertest::ReadVectorFile(path);
      EXPECT_FALSE(vectors.empty()) << path;
      for (const VectorRecord& record : vectors) {
        // The trace names the file and the line of the record's COUNT, so a failure points at one
        // vector.
        SCOPED_TRACE(path.filename().string() + ":" + std::to_string(record.line));
        CheckBlockVector(ModeOfFolder(folder), record);
        records++;
      }
    }
  }
  // Five known-answer and multi-block files for each key size, in each of the two modes.
  EXPECT_EQ(files, 30);
  // A lower bound only, so a few records more or fewer in the package do not fail the test.
  EXPECT_GT(records, 3000);
}

// ---- AES: GCM, every encryption and decryption file ----

int32_t WholeBlocks(int32_t length) { return length - length % AES_BLOCKSIZE; }

// Whole blocks with the additional data through Encrypt, the rest and the tag through the final
// call; the tag of the vector's length.
void CheckGcmEncryption(const VectorRecord& record) {
  // GCM records carry these fields even when empty; an empty AAD gives an empty Bytes and reaches
  // the call below as a null pointer.
  Bytes key = record.Get("KEY"), iv = record.Get("IV"), aad = record.Get("AAD");
  Bytes buffer = record.Get("PT"), expected = record.Get("CT"), expectedTag = record.Get("TAG");
  Context aes(AES_INTERFACE);
  ASSERT_TRUE(AES_SetMode(aes.get(), kAesModeGcm));
  ASSERT_TRUE(AES_SetEncryptKey(aes.get(), key.data(), Size(key), iv.data(), Size(iv)));
  // The Encrypt call takes whole blocks only; a 45-byte message gives head = 45 - 13 = 32, leaving
  // 13 bytes for the final call.
  int32_t head = WholeBlocks(Size(buffer));
  // Data keeps the pointer non-null for an empty plaintext, where head is 0 and the final call
  // gets 0 bytes.
  ASSERT_TRUE(AES_Encrypt(aes.get(), aad.empty() ? nullptr : aad.data(), Size(aad), Data(buffer), head));
  // The tag buffer has the vector's tag length, and EncryptFinal writes the first that many bytes
  // of the tag.
  Bytes tag(expectedTag.size());
  ASSERT_TRUE(AES_EncryptFinal(aes.get(), Data(buffer) + head, Size(buffer) - head, tag.data(), Size(tag)));
  EXPECT_EQ(ToHex(buffer), ToHex(expected));
  EXPECT_EQ(ToHex(tag), ToHex(expectedTag));
}

// A 16-byte tag: deciphered through Decrypt and DecryptFinal (split after the whole blocks, and
// again with the whole message in the final call). A rejected message leaves nothing readable.
void CheckGcmDecryptionFullTag(const VectorRecord& record) {
  // Only records with a 16-byte tag reach here; EveryGcmFile sends shorter tags to
  // CheckGcmDecryptionShortTag.
  Bytes key = record.Get("KEY"), iv = record.Get("IV"), aad = record.Get("AAD"), tag = record.Get("TAG");
  Bytes ciphertext = record.Get("CT");
  // false splits after the whole blocks; true gives Decrypt 0 bytes, so the additional data is
  // still set and the whole message goes through DecryptFinal.
  for (bool wholeInFinal : {false, true}) {
    SCOPED_TRACE(wholeInFinal ? "whole message in the final call" : "whole blocks first");
    Context aes(AES_INTERFACE);
    ASSERT_TRUE(AES_SetMode(aes.get(), kAesModeGcm));
    ASSERT_TRUE(AES_SetDecryptKey(aes.get(), key.data(), Size(key), iv.data(), Size(iv)));
    Bytes buffer = ciphertext;
    // With 45 bytes, head is 32 in the first pass and 0 in the second.
    int32_t head = wholeInFinal ? 0 : WholeBlocks(Size(buffer));
    ASSERT_TRUE(AES_Decrypt(aes.get(), aad.empty() ? nullptr : aad.data(), Size(aad), Data(buffer), head));
    bool accepted = AES_DecryptFinal(aes.get(), Data(buffer) + head, Size(buffer) - head, tag.data(), Size(tag));
    // Records marked FAIL must be refused, all others accepted.
    EXPECT_EQ(accepted, !record.fail);
    if (record.fail) {
      // Only the bytes of the final call are checked: the head was already deciphered and handed
      // back by the earlier Decrypt call.
      EXPECT_TRUE(AllZero(Data(buffer) + head, buffer.size() - head)) << "the final part is wiped";
      // A failed check ends the message, so even a zero-length data call is refused afterwards.
      EXPECT_FALSE(AES_Decrypt(aes.get(), nullptr, 0, Data(buffer), 0)) << "no more data after a failed check";
    } else {
      EXPECT_EQ(ToHex(buffer), ToHex(record.Get("PT")));
    }
  }
}

// A shorter tag is refused by DecryptFinal whatever it says. The vector is still checked in full:
// the keystream of an encrypting context recovers the plaintext, and enciphering that plaintext
// again gives the full tag over this ciphertext, whose prefix must match exactly when the vector
// is not marked FAIL.
void CheckGcmDecryptionShortTag(const VectorRecord& record) {
  // Reached only for tags shorter than AES_GCM_TAGSIZE, which DecryptFinal refuses.
  Bytes key = record.Get("KEY"), iv = record.Get("IV"), aad = record.Get("AAD"), tag = record.Get("TAG");
  Bytes ciphertext = record.Get("CT");
  {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    ASSERT_TRUE(AES_SetDecryptKey(aes.get(), key.data(), Size(key), iv.data(), Size(iv)));
    Bytes buffer = ciphertext;
    // Refused whether or not the short tag is right, and the buffer must still be the ciphertext
    // byte for byte.
    EXPECT_FALSE(AES_DecryptFinal(aes.get(), Data(buffer), Size(buffer), tag.data(), Size(tag)));
    EXPECT_EQ(buffer, ciphertext) << "refused before deciphering";
  }
  // Starts as the ciphertext and becomes the plaintext below.
  Bytes plaintext = ciphertext;
  // Receives a tag over the wrong data, which is never read.
  uint8_t unusedTag[AES_GCM_TAGSIZE];
  {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    ASSERT_TRUE(AES_SetEncryptKey(aes.get(), key.data(), Size(key), iv.data(), Size(iv)));
    // GCM enciphers by adding keystream, so enciphering the ciphertext under the same key and IV
    // gives the plaintext; no additional data is given because only the keystream matters here.
    ASSERT_TRUE(AES_EncryptFinal(aes.get(), Data(plaintext), Size(plaintext), unusedTag, AES_GCM_TAGSIZE));
  }
  Context aes(AES_INTERFACE);
  AES_SetMode(aes.get(), kAesModeGcm);
  ASSERT_TRUE(AES_SetEncryptKey(aes.get(), key.data(), Size(key), iv.data(), Size(iv)));
  Bytes again = plaintext;
  // A zero-length data call that only sets the additional data, so the tag covers it.
  ASSERT_TRUE(AES_Encrypt(aes.get(), aad.empty() ? nullptr : aad.data(), Size(aad), Data(again), 0));
  Bytes fullTag(AES_GCM_TAGSIZE);
  // The whole plaintext in the final call gives back the ciphertext and a full 16-byte tag over
  // the additional data and that ciphertext.
  ASSERT_TRUE(AES_EncryptFinal(aes.get(), Data(again), Size(again), fullTag.data(), Size(fullTag)));
  // Checks that the recovered plaintext enciphers back to the vector's ciphertext, which the tag
  // comparison below relies on.
  ASSERT_EQ(again, ciphertext);
  // The vector's tag is a prefix of the full tag only for a genuine message; fullTag is 16 bytes
  // and tag is shorter, so std::equal stays in range.
  bool prefixMatches = std::equal(tag.begin(), tag.end(), fullTag.begin());
  EXPECT_EQ(prefixMatches, !record.fail);
  if (!record.fail) {
    EXPECT_EQ(ToHex(plaintext), ToHex(record.Get("PT")));
  }
}

// Each record runs with fresh contexts, so a refused record cannot affect the next one.
TEST(AesVectors, EveryGcmFile) {
  TestCore_Init();
  int files = 0;
  int encryptions = 0, decryptions = 0, failures = 0;
  for (const auto& path : RequireFiles(kAesFolder / "GCM", IsResponseFile)) {
    files++;
    // Files named gcmDecrypt... hold decryption vectors, with forged records marked FAIL; every
    // other GCM file is an encryption file.
    bool decrypt = path.filename().string().starts_with("gcmDecrypt");
    auto vectors = ciphertest::ReadVectorFile(path);
    EXPECT_FALSE(vectors.empty()) << path;
    for (const VectorRecord& record : vectors) {
      SCOPED_TRACE(path.filename().string() + ":" + std::to_string(record.line));
      if (!decrypt) {
        CheckGcmEncryption(record);
        encryptions++;
      } else if (record.Get("TAG").size() == AES_GCM_TAGSIZE) {
        CheckGcmDecryptionFullTag(record);
        decryptions++;
      } else {
        CheckGcmDecryptionShortTag(record);
        decryptions++;
      }
      failures += record.fail ? 1 : 0;
    }
  }
  // Exact counts for this set of files, so a missing or truncated file shows up as a count, not as
  // fewer checks that all pass.
  EXPECT_EQ(files, 6);
  EXPECT_EQ(encryptions, 3 * 7875);
  EXPECT_EQ(decryptions, 3 * 7875);
  // A lower bound: forged records must be present, or the refusal paths above would never run.
  EXPECT_GT(failures, 1000) << "the decryption files carry forged messages";
}

// ---- AES: the rules of the calls ----

struct AesKeyCase {
  const char* label;
  int32_t mode;
  int32_t keyLength;
  // A negative length means a null IV pointer, which is passed with length 0.
  int32_t ivLength;  // -1: null IV
  // Whether SetEncryptKey and SetDecryptKey accept the key and IV; a refused call leaves the
  // context without a key.
  bool accepted;
};

// The cases show that ECB ignores the IV, that CBC takes no IV or exactly 16 bytes, that GCM takes
// an IV of any non-zero length but not a null one, and that keys must be 16, 24 or 32 bytes.
constexpr AesKeyCase kAesKeyCases[] = {
    {"ECB 128", kAesModeEcb, 16, -1, true},
    {"ECB 192", kAesModeEcb, 24, -1, true},
    {"ECB 256", kAesModeEcb, 32, -1, true},
    {"ECB ignores a short IV", kAesModeEcb, 16, 3, true},
    {"key of 15 bytes", kAesModeEcb, 15, -1, false},
    {"key of 0 bytes", kAesModeCbc, 0, 16, false},
    {"key of 33 bytes", kAesModeGcm, 33, 12, false},
    {"CBC without IV", kAesModeCbc, 16, -1, true},
    {"CBC with 16 bytes", kAesModeCbc, 32, 16, true},
    {"CBC with 15 bytes", kAesModeCbc, 32, 15, false},
    {"GCM with 12 bytes", kAesModeGcm, 16, 12, true},
    {"GCM with 1 byte", kAesModeGcm, 16, 1, true},
    {"GCM without IV", kAesModeGcm, 16, -1, false},
};

TEST(Aes, KeyAndIvLengths) {
  TestCore_Init();
  // 64 bytes each, enough for the longest key length (33) and IV length (16) in the table.
  Bytes key = ciphertest::Pattern(64, 1), iv = ciphertest::Pattern(64, 2);
  for (const AesKeyCase& c : kAesKeyCases) {
    SCOPED_TRACE(c.label);
    // Both directions follow the same length rules.
    for (auto setKey : {AES_SetEncryptKey, AES_SetDecryptKey}) {
      Context aes(AES_INTERFACE);
      ASSERT_TRUE(AES_SetMode(aes.get(), c.mode));
      // The IV pointer is null exactly when ivLength is negative, and the length then becomes 0.
      EXPECT_EQ(setKey(aes.get(), key.data(), c.keyLength, c.ivLength < 0 ? nullptr : iv.data(), std::max(c.ivLength, 0)),
                c.accepted);
      Bytes block(AES_BLOCKSIZE);
      // One block in the direction that matches the key; it succeeds only when the key was taken.
      bool data = setKey == AES_SetEncryptKey ? AES_Encrypt(aes.get(), nullptr, 0, block.data(), AES_BLOCKSIZE)
                                              : AES_Decrypt(aes.get(), nullptr, 0, block.data(), AES_BLOCKSIZE);
      // A refused key leaves the context without a key, so the data call fails too.
      EXPECT_EQ(data, c.accepted) << "data calls need a key";
    }
  }
}

// A null IV in CBC must give the same ciphertext as 16 zero bytes.
TEST(Aes, CbcWithoutIvUsesZeros) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 3), zeros(16, 0);
  Bytes plain = ciphertest::Pattern(64, 4), withNull = plain, withZeros = plain;
  Context first(AES_INTERFACE), second(AES_INTERFACE);
  AES_SetMode(first.get(), kAesModeCbc);
  AES_SetMode(second.get(), kAesModeCbc);
  ASSERT_TRUE(AES_SetEncryptKey(first.get(), key.data(), 16, nullptr, 0));
  ASSERT_TRUE(AES_SetEncryptKey(second.get(), key.data(), 16, zeros.data(), 16));
  ASSERT_TRUE(AES_Encrypt(first.get(), nullptr, 0, withNull.data(), 64));
  ASSERT_TRUE(AES_Encrypt(second.get(), nullptr, 0, withZeros.data(), 64));
  EXPECT_EQ(withNull, withZeros);
  // Also checks that the 64 bytes were enciphered at all, so equal outputs cannot come from two
  // calls that did nothing.
  EXPECT_NE(withNull, plain);
}

TEST(Aes, SetModeOutOfRangeKeepsTheMode) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 5);
  // Two blocks, so CBC chaining makes the second block differ from ECB.
  Bytes plain = ciphertest::Pattern(32, 6);
  Bytes ecb = plain, cbc = plain;
  {
    Context aes(AES_INTERFACE);
    AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0);
    // No SetMode call: the context's starting mode, which the last check requires to differ from
    // CBC.
    AES_Encrypt(aes.get(), nullptr, 0, ecb.data(), 32);
  }
  {
    Context aes(AES_INTERFACE);
    AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0);
    ASSERT_TRUE(AES_SetMode(aes.get(), kAesModeCbc));
    // Keyed again once the mode is CBC, so the reference does not depend on whether a key set
    // before SetMode carries over.
    AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0);
    AES_Encrypt(aes.get(), nullptr, 0, cbc.data(), 32);
  }
  // Values beyond the known modes, a negative one and the largest int32_t; each must be refused.
  for (int32_t mode : {3, -1, 0x7fffffff}) {
    SCOPED_TRACE(mode);
    Context aes(AES_INTERFACE);
    ASSERT_TRUE(AES_SetMode(aes.get(), kAesModeCbc));
    // The refused mode must leave CBC in place, which the ciphertext comparison below proves.
    EXPECT_FALSE(AES_SetMode(aes.get(), mode));
    Bytes buffer = plain;
    ASSERT_TRUE(AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0));
    ASSERT_TRUE(AES_Encrypt(aes.get(), nullptr, 0, buffer.data(), 32));
    EXPECT_EQ(buffer, cbc) << "still CBC";
  }
  // Without this, "still CBC" could hold only because both modes gave the same bytes.
  EXPECT_NE(ecb, cbc);
}

TEST(Aes, LengthsThatAreNotWholeBlocks) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(32, 7);
  for (int32_t mode : {kAesModeEcb, kAesModeCbc, kAesModeGcm}) {
    SCOPED_TRACE(mode);
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), mode);
    // Key bytes double as the IV, whose 16 bytes suit CBC and GCM and are ignored in ECB.
    ASSERT_TRUE(AES_SetEncryptKey(aes.get(), key.data(), 32, key.data(), 16));
    Bytes buffer = ciphertest::Pattern(32, 8), original = buffer;
    // Collects log output from here on, so the counts below cover only the two refused calls.
    fstest::LogCapture log;
    // 15 is not a multiple of the block size, even in GCM, where a shorter part must go through
    // the final call.
    EXPECT_FALSE(AES_Encrypt(aes.get(), nullptr, 0, buffer.data(), 15));
    EXPECT_EQ(buffer, original) << "untouched";
    EXPECT_FALSE(AES_Decrypt(aes.get(), nullptr, 0, buffer.data(), 17));
    // Exactly one error line per refused call, each with this text.
    EXPECT_EQ(log.Count("Length must be a multiple of AES_BLOCKSIZE"), 2);
    EXPECT_EQ(log.Count("ERROR"), 2) << (log.lines().empty() ? "" : log.lines()[0]);
    // A length of 0 is a whole number of blocks and is accepted, changing nothing.
    EXPECT_TRUE(AES_Encrypt(aes.get(), nullptr, 0, buffer.data(), 0));
    EXPECT_EQ(buffer, original);
    // A negative length is refused; it comes after the log checks, so its message is not counted.
    EXPECT_FALSE(AES_Encrypt(aes.get(), nullptr, 0, buffer.data(), -16));
  }
}

TEST(Aes, DataCallsBeforeAnyKeyFail) {
  TestCore_Init();
  // A non-zero buffer, so any write or wipe by a refused call shows up.
  Bytes buffer(32, 1), tag(16, 0);
  for (int32_t mode : {kAesModeEcb, kAesModeCbc, kAesModeGcm}) {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), mode);
    EXPECT_FALSE(AES_Encrypt(aes.get(), nullptr, 0, buffer.data(), 32));
    EXPECT_FALSE(AES_Decrypt(aes.get(), nullptr, 0, buffer.data(), 32));
    EXPECT_FALSE(AES_EncryptFinal(aes.get(), buffer.data(), 5, tag.data(), 16));
    EXPECT_FALSE(AES_DecryptFinal(aes.get(), buffer.data(), 5, tag.data(), 16));
    // Even DecryptFinal, which wipes after a failed tag check, must leave the buffer alone when it
    // refuses for want of a key.
    EXPECT_EQ(buffer, Bytes(32, 1)) << "a refused final call wipes nothing";
  }
}

TEST(Aes, DirectionMustMatchTheKey) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 9), buffer(32, 2), tag(16, 0);
  Context aes(AES_INTERFACE);
  // An encryption key refuses Decrypt; no SetMode, so the starting mode is used.
  AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0);
  EXPECT_FALSE(AES_Decrypt(aes.get(), nullptr, 0, buffer.data(), 32));
  AES_SetMode(aes.get(), kAesModeGcm);
  // The key bytes serve as a 12-byte IV; a decryption key then refuses EncryptFinal without
  // touching the buffer.
  AES_SetDecryptKey(aes.get(), key.data(), 16, key.data(), 12);
  EXPECT_FALSE(AES_EncryptFinal(aes.get(), buffer.data(), 3, tag.data(), 16));
  EXPECT_EQ(buffer, Bytes(32, 2));
}

TEST(Aes, AdditionalDataOnlyInGcmAndOnlyFirst) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 10), aad = ciphertest::Pattern(20, 11), buffer(32, 3);
  for (int32_t mode : {kAesModeEcb, kAesModeCbc}) {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), mode);
    AES_SetEncryptKey(aes.get(), key.data(), 16, nullptr, 0);
    // Non-empty additional data is refused outside GCM.
    EXPECT_FALSE(AES_Encrypt(aes.get(), aad.data(), Size(aad), buffer.data(), 32));
    // A length of 0 with a pointer counts as no additional data.
    EXPECT_TRUE(AES_Encrypt(aes.get(), aad.data(), 0, buffer.data(), 32)) << "empty additional data is none";
    // A null pointer with a non-zero length counts as none too.
    EXPECT_TRUE(AES_Encrypt(aes.get(), nullptr, 20, buffer.data(), 32)) << "so is a null pointer";
  }
  Context aes(AES_INTERFACE);
  AES_SetMode(aes.get(), kAesModeGcm);
  AES_SetEncryptKey(aes.get(), key.data(), 16, key.data(), 12);
  // In GCM the additional data is taken with the first data call.
  EXPECT_TRUE(AES_Encrypt(aes.get(), aad.data(), Size(aad), buffer.data(), 16));
  // Once data has been processed, more additional data is refused.
  EXPECT_FALSE(AES_Encrypt(aes.get(), aad.data(), Size(aad), buffer.data() + 16, 16)) << "after data";
}

struct FinalCase {
  const char* label;
  int32_t mode;
  // A negative length means a null tag pointer; the length is passed as it stands.
  int32_t tagLength;  // -1: null tag
  bool encrypt;
  bool accepted;
};

// EncryptFinal takes any tag length from 1 to 16 and writes that prefix of the tag; DecryptFinal
// takes only a 16-byte tag, so the right tag cut to 12 bytes is refused; the final calls are
// GCM-only.
constexpr FinalCase kFinalCases[] = {
    {"GCM encrypt, 16-byte tag", kAesModeGcm, 16, true, true},
    {"GCM encrypt, 12-byte tag", kAesModeGcm, 12, true, true},
    {"GCM encrypt, 1-byte tag", kAesModeGcm, 1, true, true},
    {"GCM encrypt, 17-byte tag", kAesModeGcm, 17, true, false},
    {"GCM encrypt, tag length 0", kAesModeGcm, 0, true, false},
    {"GCM encrypt, null tag", kAesModeGcm, -1, true, false},
    {"CBC encrypt", kAesModeCbc, 16, true, false},
    {"ECB encrypt", kAesModeEcb, 16, true, false},
    {"GCM decrypt, right 16-byte tag", kAesModeGcm, 16, false, true},
    {"GCM decrypt, right 12-byte tag", kAesModeGcm, 12, false, false},
    {"GCM decrypt, null tag", kAesModeGcm, -1, false, false},
    {"CBC decrypt", kAesModeCbc, 16, false, false},
};

TEST(Aes, FinalCalls) {
  TestCore_Init();
  // 37 bytes: two whole blocks and a 5-byte remainder, all given to the final call.
  Bytes key = ciphertest::Pattern(32, 12), iv = ciphertest::Pattern(16, 13), plain = ciphertest::Pattern(37, 14);
  // A reference message with its full tag.
  Bytes ciphertext = plain, fullTag(16);
  {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    AES_SetEncryptKey(aes.get(), key.data(), 32, iv.data(), 12);
    // The whole message in one final call gives the reference ciphertext and its 16-byte tag.
    ASSERT_TRUE(AES_EncryptFinal(aes.get(), ciphertext.data(), Size(ciphertext), fullTag.data(), 16));
  }
  for (const FinalCase& c : kFinalCases) {
    SCOPED_TRACE(c.label);
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), c.mode);
    ASSERT_TRUE((c.encrypt ? AES_SetEncryptKey : AES_SetDecryptKey)(aes.get(), key.data(), 32, iv.data(),
                                                                     c.mode == kAesModeGcm ? 12 : 16));
    Bytes buffer = c.encrypt ? plain : ciphertext;
    // 32 zero bytes for encryption, so bytes written past the requested tag length can be seen;
    // decryption gets the genuine 16-byte tag.
    Bytes tag = c.encrypt ? Bytes(32, 0) : fullTag;
    uint8_t* tagPointer = c.tagLength < 0 ? nullptr : tag.data();
    bool result = c.encrypt ? AES_EncryptFinal(aes.get(), buffer.data(), Size(buffer), tagPointer, c.tagLength)
                            : AES_DecryptFinal(aes.get(), buffer.data(), Size(buffer), tagPointer, c.tagLength);
    EXPECT_EQ(result, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(buffer, c.encrypt ? ciphertext : plain);
      if (c.encrypt) {
        // A 12-byte tag must equal the first 12 bytes of the full tag.
        EXPECT_TRUE(std::equal(fullTag.begin(), fullTag.begin() + c.tagLength, tag.begin())) << "a prefix of the tag";
        // With 1-byte tags, the other 31 bytes of the buffer must stay zero.
        EXPECT_TRUE(AllZero(tag.data() + c.tagLength, tag.size() - c.tagLength)) << "nothing past the length";
      }
    } else {
      // A refused final call neither enciphers nor wipes.
      EXPECT_EQ(buffer, c.encrypt ? plain : ciphertext) << "refused before any byte changed";
    }
  }
}

TEST(Aes, ForgedGcmMessageLeavesNothingAndEndsTheMessage) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 15), iv = ciphertest::Pattern(12, 16), aad = ciphertest::Pattern(9, 17);
  // 50 bytes: three whole blocks and a 2-byte remainder.
  Bytes plain = ciphertest::Pattern(50, 18), ciphertext = plain, tag(16);
  {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    AES_SetEncryptKey(aes.get(), key.data(), 16, iv.data(), 12);
    // A zero-length data call that sets the additional data before the final call.
    ASSERT_TRUE(AES_Encrypt(aes.get(), aad.data(), Size(aad), ciphertext.data(), 0));
    ASSERT_TRUE(AES_EncryptFinal(aes.get(), ciphertext.data(), 50, tag.data(), 16));
  }
  struct Forgery {
    const char* label;
    size_t tagByte;
    size_t textByte;
    size_t aadByte;
  };
  // A position that no message reaches, marking "leave this part alone".
  const size_t kNone = static_cast<size_t>(-1);
  const Forgery forgeries[] = {
      {"tag changed", 15, kNone, kNone},
      {"ciphertext changed", kNone, 49, kNone},
      {"additional data changed", kNone, kNone, 0},
      {"nothing changed", kNone, kNone, kNone},
  };
  for (const Forgery& forgery : forgeries) {
    SCOPED_TRACE(forgery.label);
    Bytes buffer = ciphertext, forgedTag = tag, forgedAad = aad;
    // A one-bit change of the last tag byte.
    if (forgery.tagByte != kNone) forgedTag[forgery.tagByte] ^= 1;
    // The top bit of the last ciphertext byte, the one that ends up in the remainder.
    if (forgery.textByte != kNone) buffer[forgery.textByte] ^= 0x80;
    // One bit of the first byte of additional data.
    if (forgery.aadByte != kNone) forgedAad[forgery.aadByte] ^= 2;
    // Only the last case changes nothing, and only it must be accepted.
    bool genuine = forgery.tagByte == kNone && forgery.textByte == kNone && forgery.aadByte == kNone;
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    AES_SetDecryptKey(aes.get(), key.data(), 16, iv.data(), 12);
    // The additional data goes through a zero-length Decrypt call, as it did when enciphering.
    ASSERT_TRUE(AES_Decrypt(aes.get(), forgedAad.data(), Size(forgedAad), buffer.data(), 0));
    // All 50 bytes are in the final call, so a refusal wipes the whole message.
    EXPECT_EQ(AES_DecryptFinal(aes.get(), buffer.data(), 50, forgedTag.data(), 16), genuine);
    if (genuine) {
      EXPECT_EQ(buffer, plain);
    } else {
      // All 50 bytes must be zero, not the ciphertext and not the deciphered bytes.
      EXPECT_TRUE(AllZero(buffer.data(), buffer.size())) << "no unauthenticated plaintext";
    }
    // After the final call, accepted or not, the context takes no more data until a new key.
    EXPECT_FALSE(AES_Decrypt(aes.get(), nullptr, 0, buffer.data(), 16)) << "the message has ended";
    // A second final call is refused too.
    EXPECT_FALSE(AES_DecryptFinal(aes.get(), buffer.data(), 0, tag.data(), 16));
  }
}

TEST(Aes, NewKeyStartsANewMessage) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 19), iv = ciphertest::Pattern(12, 20), plain = ciphertest::Pattern(48, 21);
  Context aes(AES_INTERFACE);
  AES_SetMode(aes.get(), kAesModeGcm);
  Bytes first = plain, second = plain, firstTag(16), secondTag(16);
  AES_SetEncryptKey(aes.get(), key.data(), 16, iv.data(), 12);
  // The first message: two blocks through Encrypt, the last block with the tag through the final
  // call.
  ASSERT_TRUE(AES_Encrypt(aes.get(), nullptr, 0, first.data(), 32));
  ASSERT_TRUE(AES_EncryptFinal(aes.get(), first.data() + 32, 16, firstTag.data(), 16));
  // The final call ends the message.
  EXPECT_FALSE(AES_Encrypt(aes.get(), nullptr, 0, second.data(), 16)) << "ended by the final call";
  // A new key with the same IV must restart the counter and the tag.
  AES_SetEncryptKey(aes.get(), key.data(), 16, iv.data(), 12);
  // The whole 48 bytes in one final call must then give the same ciphertext and tag.
  ASSERT_TRUE(AES_EncryptFinal(aes.get(), second.data(), 48, secondTag.data(), 16));
  EXPECT_EQ(first, second);
  EXPECT_EQ(firstTag, secondTag);
}

// Each EXPECT_DEATH runs its statement in a child process and matches the message as a regular
// expression, so parentheses are escaped.
TEST(AesDeathTest, MisuseAborts) {
  TestCore_Init();
  // A null place to store the new context aborts rather than returning false.
  EXPECT_DEATH(AES_Create(nullptr), "Pointer is NULL");
  // A null data pointer with a non-zero length aborts, even with a key set.
  EXPECT_DEATH(
      {
        void* aes = nullptr;
        AES_Create(&aes);
        uint8_t key[16] = {};
        AES_SetEncryptKey(aes, key, 16, nullptr, 0);
        AES_Encrypt(aes, nullptr, 0, nullptr, 16);
      },
      "Pointer is NULL");
  // A null context aborts.
  EXPECT_DEATH(AES_SetMode(nullptr, 0), "Pointer is NULL");
  // An RC4 context given to an AES call is caught by the class check; the message carries the
  // context's address, the expected class value and the one found.
  EXPECT_DEATH(
      {
        void* rc4 = nullptr;
        RC4_Create(&rc4);
        AES_SetMode(rc4, 1);
      },
      "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x505c4ff2 but was 0x4d6f4aaa\\)");
}

// ---- RC4 ----

// The published cipher, byte for byte, as a reference for key lengths the vector files lack.
Bytes ReferenceRc4(const Bytes& key, Bytes data) {
  // Key scheduling: the state starts as 0..255 and is shuffled by the key, the key repeating every
  // key.size() bytes; an empty key would divide by zero.
  uint8_t state[256];
  for (int index = 0; index < 256; index++) state[index] = static_cast<uint8_t>(index);
  // uint8_t arithmetic wraps, giving the mod-256 sums of the cipher.
  uint8_t k = 0;
  for (int index = 0; index < 256; index++) {
    k = static_cast<uint8_t>(k + state[index] + key[index % key.size()]);
    std::swap(state[index], state[k]);
  }
  uint8_t i = 0, j = 0;
  for (uint8_t& byte : data) {
    // Each data byte is XORed with one keystream byte, so applying the function twice with the
    // same key returns the data.
    i++;
    j = static_cast<uint8_t>(j + state[i]);
    std::swap(state[i], state[j]);
    // The index wraps to 0..255, so state[i] + state[j] = 300 picks state[44].
    byte ^= state[static_cast<uint8_t>(state[i] + state[j])];
  }
  return data;
}

// RC4 has no IV, so every context takes a null IV with length 0.
TEST(Rc4Vectors, EveryFile) {
  TestCore_Init();
  int files = 0, records = 0;
  for (const auto& path : RequireFiles(ciphertest::kVectorRoot / "ciphers" / "ARC4",
                                       [](const std::string& name) { return name.ends_with(".txt"); })) {
    files++;
    auto vectors = ciphertest::ReadVectorFile(path);
    EXPECT_FALSE(vectors.empty()) << path;
    for (const VectorRecord& record : vectors) {
      SCOPED_TRACE(path.filename().string() + ":" + std::to_string(record.line));
      Bytes key = record.Get("KEY"), plain = record.Get("PLAINTEXT"), expected = record.Get("CIPHERTEXT");
      // OFFSET is decimal text, not hex, so it is read with Text rather than Get.
      int32_t offset = std::stoi(record.Text("OFFSET"));
      // The keystream up to the offset in one call, then the vector's bytes in two odd pieces.
      Context rc4(RC4_INTERFACE);
      ASSERT_TRUE(RC4_SetEncryptKey(rc4.get(), key.data(), Size(key), nullptr, 0));
      // One byte more than the offset, so the pointer stays non-null when the offset is 0.
      Bytes skipped(static_cast<size_t>(offset) + 1);
      // Enciphering the zeros up to the offset consumes exactly that much keystream.
      ASSERT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, skipped.data(), offset));
      Bytes buffer = plain;
      // Seven bytes through Encrypt, the rest through EncryptFinal, so the keystream must carry on
      // across the two calls; RC4 takes no tag.
      ASSERT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, buffer.data(), 7));
      ASSERT_TRUE(RC4_EncryptFinal(rc4.get(), buffer.data() + 7, Size(buffer) - 7, nullptr, 0));
      EXPECT_EQ(ToHex(buffer), ToHex(expected));
      // A second context keyed the same deciphers it.
      Context back(RC4_INTERFACE);
      ASSERT_TRUE(RC4_SetDecryptKey(back.get(), key.data(), Size(key), nullptr, 0));
      // The second context is moved to the offset by the same amount of keystream.
      RC4_Decrypt(back.get(), nullptr, 0, skipped.data(), offset);
      // From the offset on, the keystream is the same as the first context's, so deciphering the
      // whole buffer must give back the plaintext.
      ASSERT_TRUE(RC4_Decrypt(back.get(), nullptr, 0, buffer.data(), Size(buffer)));
      EXPECT_EQ(buffer, plain);
      records++;
    }
  }
  EXPECT_EQ(files, 8) << "seven RFC 6229 key lengths and the 160-bit file";
  // A lower bound, so small changes in the package do not fail the test.
  EXPECT_GT(records, 200);
}

TEST(Rc4, KeyLengthsFromOneTo256Bytes) {
  TestCore_Init();
  Bytes data = ciphertest::Pattern(1000, 22);
  // From the shortest accepted key to the longest; 257 bytes aborts (see Rc4DeathTest).
  for (int32_t length : {1, 2, 5, 16, 17, 128, 255, 256}) {
    SCOPED_TRACE(length);
    // A different seed for each length, so the keys do not share a prefix.
    Bytes key = ciphertest::Pattern(static_cast<size_t>(length), 23 + length);
    Context rc4(RC4_INTERFACE);
    ASSERT_TRUE(RC4_SetEncryptKey(rc4.get(), key.data(), length, nullptr, 0));
    Bytes buffer = data;
    ASSERT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, buffer.data(), Size(buffer)));
    // The reference is independent of the code under test, so key lengths missing from the vector
    // files are checked as well.
    EXPECT_EQ(buffer, ReferenceRc4(key, data));
  }
}

TEST(Rc4, SplitsGiveTheSameKeystream) {
  TestCore_Init();
  Bytes key = ciphertest::FromText("Key"), data = ciphertest::Pattern(300, 24);
  Bytes whole = data;
  {
    Context rc4(RC4_INTERFACE);
    RC4_SetEncryptKey(rc4.get(), key.data(), 3, nullptr, 0);
    RC4_Encrypt(rc4.get(), nullptr, 0, whole.data(), 300);
  }
  // Splits at the start, after one and two bytes, in the middle and before the last byte; a
  // zero-length first piece must leave the keystream where it was.
  for (int32_t first : {0, 1, 2, 150, 299}) {
    Context rc4(RC4_INTERFACE);
    RC4_SetEncryptKey(rc4.get(), key.data(), 3, nullptr, 0);
    Bytes split = data;
    ASSERT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, split.data(), first));
    ASSERT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, split.data() + first, 300 - first));
    EXPECT_EQ(split, whole) << first;
  }
  // The classic "Key" / "Plaintext" example.
  Bytes text = ciphertest::FromText("Plaintext");
  Context rc4(RC4_INTERFACE);
  RC4_SetEncryptKey(rc4.get(), key.data(), 3, nullptr, 0);
  RC4_Encrypt(rc4.get(), nullptr, 0, text.data(), Size(text));
  // The expected ciphertext of "Plaintext" under the key "Key".
  EXPECT_EQ(ToHex(text), "bbf316e8d940af0ad3");
}

TEST(Rc4, ModesKeysAndCalls) {
  TestCore_Init();
  Context rc4(RC4_INTERFACE);
  // Mode 0 is the only mode RC4 takes.
  EXPECT_TRUE(RC4_SetMode(rc4.get(), 0));
  EXPECT_FALSE(RC4_SetMode(rc4.get(), 1));
  EXPECT_FALSE(RC4_SetMode(rc4.get(), -1));
  Bytes buffer(8, 5);
  // Without a key the data call fails and the buffer stays as it was.
  EXPECT_FALSE(RC4_Encrypt(rc4.get(), nullptr, 0, buffer.data(), 8)) << "no key yet";
  EXPECT_EQ(buffer, Bytes(8, 5));
  uint8_t key[4] = {1, 2, 3, 4};
  // A key length of 0 or below is refused, not aborted.
  EXPECT_FALSE(RC4_SetEncryptKey(rc4.get(), key, 0, nullptr, 0)) << "an empty key is refused";
  EXPECT_FALSE(RC4_SetDecryptKey(rc4.get(), key, -3, nullptr, 0));
  // The refused keys left the context without a key.
  EXPECT_FALSE(RC4_Decrypt(rc4.get(), nullptr, 0, buffer.data(), 8));
  // The key bytes are passed as an IV too, which RC4 ignores.
  EXPECT_TRUE(RC4_SetEncryptKey(rc4.get(), key, 4, key, 4));
  // Length 0 succeeds and uses no keystream; a negative length is refused.
  EXPECT_TRUE(RC4_Encrypt(rc4.get(), nullptr, 0, buffer.data(), 0));
  EXPECT_FALSE(RC4_Encrypt(rc4.get(), nullptr, 0, buffer.data(), -1));
  // A null tag with length 0 is accepted, because the tag is ignored.
  EXPECT_TRUE(RC4_EncryptFinal(rc4.get(), buffer.data(), 8, nullptr, 0)) << "tags are ignored";
  // The buffer went through exactly one 8-byte encryption after the key, so it equals the
  // reference over eight bytes of 5.
  EXPECT_EQ(buffer, ReferenceRc4(Bytes(key, key + 4), Bytes(8, 5)));
}

TEST(Rc4DeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(RC4_Create(nullptr), "Pointer is NULL");
  // A null key with a positive length aborts.
  EXPECT_DEATH(
      {
        void* rc4 = nullptr;
        RC4_Create(&rc4);
        RC4_SetEncryptKey(rc4, nullptr, 5, nullptr, 0);
      },
      "Pointer is NULL");
  // An over-long key aborts with its length in the message, unlike a zero or negative length,
  // which is only refused.
  EXPECT_DEATH(
      {
        void* rc4 = nullptr;
        RC4_Create(&rc4);
        uint8_t key[300] = {};
        RC4_SetDecryptKey(rc4, key, 257, nullptr, 0);
      },
      "Key length too long \\(257 > 256\\)");
  // A null data pointer with a non-zero length aborts once a key is set.
  EXPECT_DEATH(
      {
        void* rc4 = nullptr;
        RC4_Create(&rc4);
        uint8_t key[5] = {1};
        RC4_SetEncryptKey(rc4, key, 5, nullptr, 0);
        RC4_Encrypt(rc4, nullptr, 0, nullptr, 4);
      },
      "Pointer is NULL");
  // An AES context given to an RC4 call fails the class check.
  EXPECT_DEATH(
      {
        void* aes = nullptr;
        AES_Create(&aes);
        RC4_SetMode(aes, 0);
      },
      "Class mismatch pointer");
}

// ---- Key wrap ----

bool IsKeyWrapFile(const std::string& name) {
  // Only KW_ text files whose names lack "_inv".
  return name.starts_with("KW_") && name.find("_inv") == std::string::npos && name.ends_with(".txt");
}

TEST(KeyWrapVectors, EveryNistKeyWrapFile) {
  TestCore_Init();
  int files = 0, wraps = 0, unwraps = 0, forged = 0;
  for (const auto& path : RequireFiles(ciphertest::kVectorRoot / "keywrap" / "kwtestvectors", IsKeyWrapFile)) {
    files++;
    // KW_AE files are counted as wraps, the rest (KW_AD) as unwraps; both kinds are unwrapped and
    // wrapped again.
    bool wrapFile = path.filename().string().starts_with("KW_AE");
    auto vectors = ciphertest::ReadVectorFile(path);
    EXPECT_FALSE(vectors.empty()) << path;
    for (const VectorRecord& record : vectors) {
      SCOPED_TRACE(path.filename().string() + ":" + std::to_string(record.line));
      // K is the key-encryption key and C the wrapped key.
      Bytes kek = record.Get("K"), wrapped = record.Get("C");
      // One block larger than the output, filled with 0xEE, so a wipe of the output region can be
      // told from untouched bytes.
      Bytes unwrapped(wrapped.size(), 0xEE);
      // The output capacity is the wrapped length minus the 8-byte integrity block.
      bool accepted = AesKeyUnwrap(wrapped.data(), Size(wrapped), kek.data(), Size(kek), nullptr, 0,
                                   unwrapped.data(), Size(wrapped) - 8);
      EXPECT_EQ(accepted, !record.fail);
      if (record.fail) {
        // A refused unwrap must wipe the output region, so no unverified key remains.
        EXPECT_TRUE(AllZero(unwrapped.data(), wrapped.size() - 8)) << "no unverified key is left";
        forged++;
        continue;
      }
      // The P field is read only for records that are not marked FAIL.
      Bytes plain = record.Get("P");
      unwrapped.resize(plain.size());
      EXPECT_EQ(ToHex(unwrapped), ToHex(plain));
      // Wrapping adds one 8-byte block, so the output is 8 bytes longer than the plaintext.
      Bytes output(plain.size() + 8);
      ASSERT_TRUE(AesKeyWrap(plain.data(), Size(plain), kek.data(), Size(kek), nullptr, 0, output.data(),
                             Size(output)));
      // Wrapping the unwrapped key must give the vector's bytes again, since the wrap is
      // deterministic with the default initial value.
      EXPECT_EQ(ToHex(output), ToHex(wrapped));
      (wrapFile ? wraps : unwraps)++;
    }
  }
  EXPECT_EQ(files, 6) << "KW-AE and KW-AD for AES-128, -192 and -256";
  // Records marked FAIL are skipped before counting, so every wrap-file record here must be
  // genuine.
  EXPECT_EQ(wraps, 3 * 500);
  EXPECT_GT(unwraps, 0);
  EXPECT_GT(forged, 0);
}

struct Rfc3394Case {
  const char* label;
  const char* kek;
  const char* keyData;
  const char* wrapped;
};

// RFC 3394, section 4.
constexpr Rfc3394Case kRfc3394Cases[] = {
    {"4.1 128 bits with a 128-bit KEK", "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"4.2 128 bits with a 192-bit KEK", "000102030405060708090A0B0C0D0E0F1011121314151617",
     "00112233445566778899AABBCCDDEEFF", "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
    {"4.3 128 bits with a 256-bit KEK", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"4.4 192 bits with a 192-bit KEK", "000102030405060708090A0B0C0D0E0F1011121314151617",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
    {"4.5 192 bits with a 256-bit KEK", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
    {"4.6 256 bits with a 256-bit KEK", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
};

TEST(KeyWrap, Rfc3394Examples) {
  TestCore_Init();
  for (const Rfc3394Case& c : kRfc3394Cases) {
    SCOPED_TRACE(c.label);
    Bytes kek = FromHex(c.kek), keyData = FromHex(c.keyData), wrapped = FromHex(c.wrapped);
    Bytes output(wrapped.size());
    ASSERT_TRUE(AesKeyWrap(keyData.data(), Size(keyData), kek.data(), Size(kek), nullptr, 0, output.data(),
                           Size(output)));
    EXPECT_EQ(output, wrapped);
    // The default initial value given explicitly is the same.
    ASSERT_TRUE(AesKeyWrap(keyData.data(), Size(keyData), kek.data(), Size(kek), kDefaultIV, 8, output.data(),
                           Size(output)));
    EXPECT_EQ(output, wrapped);
    Bytes unwrapped(keyData.size());
    ASSERT_TRUE(AesKeyUnwrap(wrapped.data(), Size(wrapped), kek.data(), Size(kek), nullptr, 0, unwrapped.data(),
                             Size(unwrapped)));
    EXPECT_EQ(unwrapped, keyData);
    // One byte changed anywhere, or another key-encryption key, is refused.
    for (size_t index = 0; index < wrapped.size(); index += 7) {
      Bytes changed = wrapped;
      changed[index] ^= 0x01;
      EXPECT_FALSE(AesKeyUnwrap(changed.data(), Size(changed), kek.data(), Size(kek), nullptr, 0, unwrapped.data(),
                                Size(unwrapped)))
          << index;
    }
    Bytes otherKek = kek;
    // The top bit of the last key-encryption-key byte: a different key of the same length.
    otherKek.back() ^= 0x80;
    EXPECT_FALSE(AesKeyUnwrap(wrapped.data(), Size(wrapped), otherKek.data(), Size(otherKek), nullptr, 0,
                              unwrapped.data(), Size(unwrapped)));
  }
}

TEST(KeyWrap, OwnInitialValue) {
  TestCore_Init();
  Bytes kek = ciphertest::Pattern(24, 30), key = ciphertest::Pattern(32, 31);
  Bytes initialValue = ciphertest::Pattern(12, 32);  // only the first 8 bytes count
  Bytes wrapped(40), withDefault(40);
  // A 12-byte initial value is accepted when wrapping.
  ASSERT_TRUE(AesKeyWrap(key.data(), 32, kek.data(), 24, initialValue.data(), 12, wrapped.data(), 40));
  // A null initial value with length 8 means the default.
  ASSERT_TRUE(AesKeyWrap(key.data(), 32, kek.data(), 24, nullptr, 8, withDefault.data(), 40));
  EXPECT_NE(wrapped, withDefault);
  Bytes unwrapped(32);
  // Unwrapping with the first 8 bytes of that value succeeds.
  EXPECT_TRUE(AesKeyUnwrap(wrapped.data(), 40, kek.data(), 24, initialValue.data(), 8, unwrapped.data(), 32));
  EXPECT_EQ(unwrapped, key);
  EXPECT_FALSE(AesKeyUnwrap(wrapped.data(), 40, kek.data(), 24, nullptr, 0, unwrapped.data(), 32))
      << "checked against the default value";
  // The refused unwrap has wiped the key that the previous call wrote.
  EXPECT_TRUE(AllZero(unwrapped.data(), 32));
}

struct WrapLengthCase {
  const char* label;
  bool wrap;
  int32_t dataLength;
  int32_t initialValueLength;
  // The output capacity is this many bytes below the exact size.
  int32_t capacityShortBy;
  bool accepted;
};

// Wrapping takes whole 8-byte blocks and at least two of them; unwrapping takes whole blocks and
// at least three; an initial value must be 8 bytes or absent, and the output must fit exactly.
constexpr WrapLengthCase kWrapLengthCases[] = {
    {"wrap 16 bytes", true, 16, 0, 0, true},
    {"wrap with a 4-byte initial value", true, 16, 4, 0, false},
    {"wrap 20 bytes", true, 20, 0, 0, false},
    {"wrap 8 bytes: one block is not enough", true, 8, 0, 0, false},
    {"wrap 0 bytes", true, 0, 0, 0, false},
    {"wrap with the output one byte short", true, 24, 0, 1, false},
    {"unwrap 24 bytes", false, 24, 0, 0, true},
    {"unwrap 20 bytes", false, 20, 0, 0, false},
    {"unwrap 16 bytes: one block is not enough", false, 16, 0, 0, false},
    {"unwrap 8 bytes: the initial value alone", false, 8, 0, 0, false},
    {"unwrap with a 4-byte initial value", false, 24, 4, 0, false},
    {"unwrap with the output one byte short", false, 32, 0, 1, false},
    {"unwrap a negative length", false, -8, 0, 0, false},
};

TEST(KeyWrap, Lengths) {
  TestCore_Init();
  // The default value as an 8-byte buffer; a length of 0 passes it while still meaning the
  // default.
  Bytes kek = ciphertest::Pattern(16, 33), initialValue(kDefaultIV, kDefaultIV + 8);
  for (const WrapLengthCase& c : kWrapLengthCases) {
    SCOPED_TRACE(c.label);
    Bytes output(64, 0x55);
    bool result = false;
    if (c.wrap) {
      // The max guards against a negative length; Data keeps the pointer non-null for 0 bytes.
      Bytes key = ciphertest::Pattern(std::max(c.dataLength, 0), 34);
      // The exact output is 8 bytes more than the data, so 24 bytes with one byte short gives
      // capacity 31.
      int32_t capacity = c.dataLength + 8 - c.capacityShortBy;
      result = AesKeyWrap(Data(key), c.dataLength, kek.data(), 16, initialValue.data(), c.initialValueLength,
                          output.data(), capacity);
    } else {
      // A genuine wrapping where the length allows one, so only the length rule can refuse it.
      Bytes wrapped(std::max(c.dataLength, 8), 0);
      // Only the 24- and 32-byte cases are whole blocks and long enough to get a genuine wrapping;
      // the 20- and 16-byte cases stay zeros.
      if (c.dataLength >= 24 && c.dataLength % 8 == 0) {
        Bytes key = ciphertest::Pattern(c.dataLength - 8, 35);
        // The key is 8 bytes shorter than the wrapped buffer, so the wrap fills it exactly.
        ASSERT_TRUE(AesKeyWrap(key.data(), Size(key), kek.data(), 16, nullptr, 0, wrapped.data(), Size(wrapped)));
      } else if (c.dataLength == 8) {
        // Eight bytes holding only the default value.
        std::copy(kDefaultIV, kDefaultIV + 8, wrapped.begin());
      }
      // The exact output is 8 bytes less than the input: 32 bytes with one byte short gives 23,
      // and -8 gives -16.
      int32_t capacity = c.dataLength - 8 - c.capacityShortBy;
      result = AesKeyUnwrap(wrapped.data(), c.dataLength, kek.data(), 16, initialValue.data(), c.initialValueLength,
                            output.data(), capacity);
    }
    EXPECT_EQ(result, c.accepted);
    if (!result) {
      // 0x55 in all 64 bytes means neither wrap nor unwrap wrote anything.
      EXPECT_EQ(output, Bytes(64, 0x55)) << "a refused length writes nothing";
    }
  }
}

TEST(KeyWrap, BadKeyEncryptionKey) {
  TestCore_Init();
  Bytes kek = ciphertest::Pattern(20, 36), key = ciphertest::Pattern(16, 37), output(24, 0x11);
  // A 20-byte key-encryption key is refused.
  EXPECT_FALSE(AesKeyWrap(key.data(), 16, kek.data(), 20, nullptr, 0, output.data(), 24));
  // So is a null key-encryption key; it is refused, not aborted.
  EXPECT_FALSE(AesKeyWrap(key.data(), 16, nullptr, 16, nullptr, 0, output.data(), 24));
  EXPECT_EQ(output, Bytes(24, 0x11));
  // Unwrapping refuses the same key-encryption key length.
  EXPECT_FALSE(AesKeyUnwrap(output.data(), 24, kek.data(), 20, nullptr, 0, key.data(), 16));
}

// ---- CryptSymmetric ----

// Tables that count what they are asked to do, around the real AES and RC4 functions.
struct Calls {
  // A count of Delete calls per table, so a test can tell which table freed a context.
  int aesDeletes = 0;
  int rc4Deletes = 0;
  // Creates through either table share one count.
  int creates = 0;
};
// Shared by the tests, so each test that reads it resets it first.
Calls g_calls;

bool CountingAesCreate(void** context) {
  g_calls.creates++;
  return AES_Create(context);
}
bool CountingAesDelete(void** context) {
  g_calls.aesDeletes++;
  return AES_Delete(context);
}
bool CountingRc4Create(void** context) {
  g_calls.creates++;
  return RC4_Create(context);
}
bool CountingRc4Delete(void** context) {
  g_calls.rc4Deletes++;
  return RC4_Delete(context);
}

CryptSymmetricInterfaceStruct CountingAes() {
  // A copy of the real table with only Create and Delete replaced; every other call goes straight
  // to the AES functions.
  CryptSymmetricInterfaceStruct table = AES_INTERFACE;
  table.Create = CountingAesCreate;
  table.Delete = CountingAesDelete;
  return table;
}

CryptSymmetricInterfaceStruct CountingRc4() {
  CryptSymmetricInterfaceStruct table = RC4_INTERFACE;
  table.Create = CountingRc4Create;
  table.Delete = CountingRc4Delete;
  return table;
}

TEST(CryptSymmetric, TablesDescribeTheirAlgorithms) {
  EXPECT_STREQ(AES_INTERFACE.Name, "AES");
  EXPECT_EQ(AES_INTERFACE.BlockSize, 16u);
  EXPECT_STREQ(RC4_INTERFACE.Name, "RC4");
  // RC4 is a stream cipher, and its table gives 0 as its block size.
  EXPECT_EQ(RC4_INTERFACE.BlockSize, 0u);
  // The tables point at the public functions themselves.
  EXPECT_EQ(AES_INTERFACE.DecryptFinal, &AES_DecryptFinal);
  EXPECT_EQ(RC4_INTERFACE.Encrypt, &RC4_Encrypt);
}

TEST(CryptSymmetric, RebindingFreesThroughTheTableThatMadeTheContext) {
  TestCore_Init();
  g_calls = Calls();
  const CryptSymmetricInterfaceStruct aes = CountingAes(), rc4 = CountingRc4();
  CryptSymmetric cipher = nullptr;
  ASSERT_TRUE(CryptSymmetric_Create(&cipher));
  // Binding creates the context through the bound table.
  ASSERT_TRUE(CryptSymmetric_Reset(cipher, &aes));
  EXPECT_EQ(g_calls.creates, 1);
  // Rebinding deletes the old context through the AES table that made it, before the RC4 table
  // takes over.
  ASSERT_TRUE(CryptSymmetric_Reset(cipher, &rc4));
  EXPECT_EQ(g_calls.aesDeletes, 1);
  EXPECT_EQ(g_calls.rc4Deletes, 0);
  // The RC4 context now answers: mode 1 is not RC4's.
  EXPECT_FALSE(CryptSymmetric_SetMode(cipher, 1));
  // Deleting the handle frees its context through the RC4 table and sets the pointer to null.
  EXPECT_TRUE(CryptSymmetric_Delete(&cipher));
  EXPECT_EQ(cipher, nullptr);
  EXPECT_EQ(g_calls.aesDeletes, 1);
  EXPECT_EQ(g_calls.rc4Deletes, 1);
}

TEST(CryptSymmetric, LastReleaseDeletesTheContext) {
  TestCore_Init();
  g_calls = Calls();
  const CryptSymmetricInterfaceStruct rc4 = CountingRc4();
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  CryptSymmetric_Reset(cipher, &rc4);
  // A second reference to the same object; the context is deleted only when the last reference
  // goes.
  CryptSymmetric second = CryptSymmetric_AddRef(cipher);
  // Release returns the references left.
  EXPECT_EQ(CryptSymmetric_Release(&cipher), 1);
  EXPECT_EQ(g_calls.rc4Deletes, 0);
  EXPECT_EQ(CryptSymmetric_Release(&second), 0);
  EXPECT_EQ(g_calls.rc4Deletes, 1);
  // An object never bound frees nothing through any table.
  CryptSymmetric unbound = nullptr;
  CryptSymmetric_Create(&unbound);
  // No table is bound, so no table's Delete runs and the total stays at 1.
  EXPECT_TRUE(CryptSymmetric_Delete(&unbound));
  EXPECT_EQ(unbound, nullptr);
  EXPECT_EQ(g_calls.rc4Deletes + g_calls.aesDeletes, 1);
}

TEST(CryptSymmetric, ForwardsToTheBoundTable) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(32, 40), iv = ciphertest::Pattern(12, 41), aad = ciphertest::Pattern(5, 42);
  Bytes plain = ciphertest::Pattern(45, 43);
  Bytes direct = plain, through = plain, directTag(16), throughTag(16);
  {
    Context aes(AES_INTERFACE);
    AES_SetMode(aes.get(), kAesModeGcm);
    AES_SetEncryptKey(aes.get(), key.data(), 32, iv.data(), 12);
    // Two blocks with the additional data through Encrypt, the 13-byte rest through the final
    // call.
    AES_Encrypt(aes.get(), aad.data(), 5, direct.data(), 32);
    AES_EncryptFinal(aes.get(), direct.data() + 32, 13, directTag.data(), 16);
  }
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  CryptSymmetric_Reset(cipher, &AES_INTERFACE);
  // Mode 7 is refused by the AES table, and the handle passes the refusal back.
  EXPECT_FALSE(CryptSymmetric_SetMode(cipher, 7));
  EXPECT_TRUE(CryptSymmetric_SetMode(cipher, kAesModeGcm));
  EXPECT_TRUE(CryptSymmetric_SetEncryptKey(cipher, key.data(), 32, iv.data(), 12));
  EXPECT_TRUE(CryptSymmetric_Encrypt(cipher, aad.data(), 5, through.data(), 32));
  EXPECT_TRUE(CryptSymmetric_EncryptFinal(cipher, through.data() + 32, 13, throughTag.data(), 16));
  EXPECT_EQ(through, direct);
  EXPECT_EQ(throughTag, directTag);
  // A decryption key with the same IV starts a new message over the same data.
  EXPECT_TRUE(CryptSymmetric_SetDecryptKey(cipher, key.data(), 32, iv.data(), 12));
  EXPECT_TRUE(CryptSymmetric_Decrypt(cipher, aad.data(), 5, through.data(), 32));
  // The tag computed above must be accepted.
  EXPECT_TRUE(CryptSymmetric_DecryptFinal(cipher, through.data() + 32, 13, throughTag.data(), 16));
  EXPECT_EQ(through, plain);
  char id[kInstanceIdSize] = {};
  // The id is written as text into a kInstanceIdSize buffer and holds 32 characters.
  EXPECT_TRUE(CryptSymmetric_GetInstanceId(cipher, id, sizeof(id)));
  EXPECT_EQ(std::string(id).size(), 32u);
  CryptSymmetric_Release(&cipher);
}

TEST(CryptSymmetricDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(CryptSymmetric_Create(nullptr), "Pointer is NULL");
  // A null handle aborts.
  EXPECT_DEATH(CryptSymmetric_SetMode(nullptr, 0), "Pointer is NULL");
  // A handle with no table bound aborts on a forwarded call.
  EXPECT_DEATH(
      {
        CryptSymmetric cipher = nullptr;
        CryptSymmetric_Create(&cipher);
        CryptSymmetric_SetMode(cipher, 0);
      },
      "Pointer is NULL");
  // Binding a null table aborts.
  EXPECT_DEATH(
      {
        CryptSymmetric cipher = nullptr;
        CryptSymmetric_Create(&cipher);
        CryptSymmetric_Reset(cipher, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        // A table without Encrypt cannot be bound.
        CryptSymmetricInterfaceStruct table = AES_INTERFACE;
        table.Encrypt = nullptr;
        CryptSymmetric cipher = nullptr;
        CryptSymmetric_Create(&cipher);
        CryptSymmetric_Reset(cipher, &table);
      },
      "Pointer is NULL");
  // A data call on an unbound handle aborts too.
  EXPECT_DEATH(
      {
        CryptSymmetric cipher = nullptr;
        CryptSymmetric_Create(&cipher);
        uint8_t buffer[16] = {};
        CryptSymmetric_Encrypt(cipher, nullptr, 0, buffer, 16);
      },
      "Pointer is NULL");
  // A zeroed buffer the size of a class header plus 16 bytes; the class check finds 0 where the
  // handle's class value belongs.
  EXPECT_DEATH(
      {
        CryptSymmetric cipher = nullptr;
        CryptSymmetric_Create(&cipher);
        uint8_t bytes[sizeof(ClassHeader) + 16] = {};
        CryptSymmetric_Reset(reinterpret_cast<CryptSymmetric>(bytes), &AES_INTERFACE);
      },
      "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x9afb13ce but was 0x00000000\\)");
}

TEST(CryptSymmetricDeathTest, TableWithoutFinalCallsBindsButCannotFinish) {
  TestCore_Init();
  // A table without final calls and with block size 0 can still be bound.
  CryptSymmetricInterfaceStruct table = AES_INTERFACE;
  table.EncryptFinal = nullptr;
  table.DecryptFinal = nullptr;
  table.BlockSize = 0;
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  EXPECT_TRUE(CryptSymmetric_Reset(cipher, &table));
  // The calls that are present still forward.
  EXPECT_TRUE(CryptSymmetric_SetMode(cipher, kAesModeGcm));
  uint8_t buffer[16] = {}, tag[16] = {};
  // Each death runs in a child process, so the parent's handle is still alive and is released
  // below.
  EXPECT_DEATH(CryptSymmetric_DecryptFinal(cipher, buffer, 16, tag, 16), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_EncryptFinal(cipher, buffer, 16, tag, 16), "Pointer is NULL");
  CryptSymmetric_Release(&cipher);
}

}  // namespace
