// Tests of the cipher stream: writing and reading through every cipher over a memory stream and
// a file in uneven pieces, compared with what the openssl command makes of the same bytes; the
// keystream running on across calls and bases; passing position and length to the base; refusals
// that leave the cipher state alone; and the abort texts.
#include "crypto/cipherstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "core/memstream.h"
#include "tests/core/test-support.h"
#include "tests/crypto/cipher-test-support.h"

namespace {

using ciphertest::Bytes;
using ciphertest::ToHex;

// The stream calls take int32_t counts, so every vector size is narrowed here; the largest used is
// 16 * 4099 = 65584 bytes.
int32_t Size(const Bytes& bytes) { return static_cast<int32_t>(bytes.size()); }

// ---- helpers ----

// One cipher set-up, with the openssl enc arguments that give the same ciphertext.
struct CipherSetup {
  // Shown in SCOPED_TRACE so a failure names the cipher set-up.
  const char* label;
  // The cipher's interface table; a BlockSize of 0 marks a stream cipher such as RC4.
  const CryptSymmetricInterfaceStruct* table;
  // Passed to CryptStream_SetMode only for block ciphers; for RC4 it is 0 and not used.
  int32_t mode;
  int32_t keyLength;
  // Byte length of the IV; 0 means no IV, and the stream is then keyed with a null IV pointer.
  int32_t ivLength;
  // The cipher argument given to openssl enc for the same ciphertext.
  const char* opensslCipher;
};

// GCM through the stream has no final call, so what reaches the base is GCM's counter-mode
// keystream: with a 12-byte IV that is AES-CTR starting at IV || 00000002.
constexpr CipherSetup kSetups[] = {
    {"AES-128 ECB", &AES_INTERFACE, kAesModeEcb, 16, 0, "-aes-128-ecb"},
    {"AES-192 ECB", &AES_INTERFACE, kAesModeEcb, 24, 0, "-aes-192-ecb"},
    {"AES-256 ECB", &AES_INTERFACE, kAesModeEcb, 32, 0, "-aes-256-ecb"},
    {"AES-128 CBC", &AES_INTERFACE, kAesModeCbc, 16, 16, "-aes-128-cbc"},
    {"AES-192 CBC", &AES_INTERFACE, kAesModeCbc, 24, 16, "-aes-192-cbc"},
    {"AES-256 CBC", &AES_INTERFACE, kAesModeCbc, 32, 16, "-aes-256-cbc"},
    {"AES-128 GCM", &AES_INTERFACE, kAesModeGcm, 16, 12, "-aes-128-ctr"},
    {"AES-256 GCM", &AES_INTERFACE, kAesModeGcm, 32, 12, "-aes-256-ctr"},
    {"RC4 128-bit key", &RC4_INTERFACE, 0, 16, 0, "-rc4"},
};

// Chooses whether the mode is set and which piece sizes and data sizes a set-up gets.
bool IsBlockCipher(const CipherSetup& setup) { return setup.table->BlockSize != 0; }

// Piece sizes, used in turn until the data runs out. Block ciphers get whole blocks in odd
// counts, so pieces straddle every power-of-two boundary; RC4 gets odd byte counts.
std::vector<int32_t> Pieces(const CipherSetup& setup) {
  // Every block-cipher piece is a multiple of 16 (16, 48, 4112, 272, 32, 16432, 80), so no single
  // write or read splits a block.
  if (IsBlockCipher(setup)) return {16, 48, 4096 + 16, 272, 32, 16384 + 48, 80};
  return {1, 7, 4097, 333, 2, 16385, 13};
}

std::vector<size_t> Sizes(const CipherSetup& setup) {
  // Whole blocks only (16, 16656 and 65584 bytes), because openssl runs with -nopad and the stream
  // refuses partial blocks; the ciphertext is then exactly as long as the plaintext.
  if (IsBlockCipher(setup)) return {16, 16 * 1041, 16 * 4099};
  // RC4 takes any length, so odd sizes also cover a single byte.
  return {1, 17, 20011, 65537};
}

// A keyed cipher stream over a base.
class TestCryptStream {
 public:
  // Order matters: the cipher is bound by Reset before a mode or key is set, the key comes before
  // the base, and the handle is taken last.
  TestCryptStream(const CipherSetup& setup, const Bytes& key, const Bytes& iv, bool encrypt, Stream* base) {
    EXPECT_TRUE(CryptStream_Create(&stream_));
    EXPECT_TRUE(CryptStream_Reset(stream_, setup.table));
    if (IsBlockCipher(setup)) {
      EXPECT_TRUE(CryptStream_SetMode(stream_, setup.mode));
    }
    // ECB and RC4 have no IV, so they get a null pointer with length 0 rather than the data of an
    // empty vector.
    const uint8_t* ivBytes = iv.empty() ? nullptr : iv.data();
    bool keyed = encrypt ? CryptStream_SetEncryptKey(stream_, key.data(), Size(key), ivBytes, Size(iv))
                         : CryptStream_SetDecryptKey(stream_, key.data(), Size(key), ivBytes, Size(iv));
    EXPECT_TRUE(keyed);
    CryptStream_SetBaseStreamHandle(stream_, base);
    CryptStream_GetStreamHandle(stream_, &handle_);
  }
  // Only the cipher stream is released; the base is owned by the caller, and the tests declare it
  // first so that it outlives this object.
  ~TestCryptStream() { CryptStream_Release(&stream_); }
  // Not copyable, because a copy would release the same stream twice.
  TestCryptStream(const TestCryptStream&) = delete;
  TestCryptStream& operator=(const TestCryptStream&) = delete;
  CryptStream get() const { return stream_; }
  Stream* handle() const { return handle_; }

 private:
  CryptStream stream_ = nullptr;
  Stream* handle_ = nullptr;
};

// Writes the bytes through the stream handle in the given pieces; each write must take its
// whole piece. The caller's bytes must come back unchanged.
void WriteInPieces(Stream* stream, const Bytes& data, const std::vector<int32_t>& pieces) {
  // Writes come from a copy, so that a stream encrypting in place would show up as a changed copy
  // in the last check.
  Bytes copy = data;
  size_t done = 0;
  for (size_t turn = 0; done < data.size(); turn++) {
    // Piece sizes cycle and the last piece is clipped to what remains; for example, RC4 with 17
    // bytes writes 1, then 7, then min(4097, 9) = 9.
    int32_t piece = static_cast<int32_t>(std::min<size_t>(pieces[turn % pieces.size()], data.size() - done));
    int32_t written = -1;
    // A fatal assert returns from this void helper at the first failed write and reports the byte
    // offset reached.
    ASSERT_TRUE(Stream_Write(stream, copy.data() + done, piece, &written)) << "at " << done;
    // A short write counts as a failure even when the call returns true.
    ASSERT_EQ(written, piece);
    done += static_cast<size_t>(piece);
  }
  EXPECT_EQ(copy, data) << "the caller's bytes are never changed";
}

// Reads through the stream handle in the given pieces until the base has no more.
Bytes ReadInPieces(Stream* stream, const std::vector<int32_t>& pieces, size_t expected) {
  Bytes result;
  for (size_t turn = 0;; turn++) {
    // The buffer is sized by the current piece; only the first count bytes of it are kept.
    Bytes buffer(static_cast<size_t>(pieces[turn % pieces.size()]));
    int32_t count = -1;
    bool read = Stream_Read(stream, buffer.data(), Size(buffer), &count);
    // At the end of the data the stream returns false with a count of 0, which ends the loop; a
    // false return with bytes in hand fails the check.
    if (!read) {
      EXPECT_EQ(count, 0) << "the end, not a failure, after " << result.size();
      break;
    }
    result.insert(result.end(), buffer.begin(), buffer.begin() + count);
    // Stops a base that never reports its end; the result is then too long and fails the caller's
    // comparison.
    if (result.size() > expected) break;
  }
  return result;
}

// The openssl command's ciphertext of the plaintext file.
Bytes OpensslEncrypt(const CipherSetup& setup, const Bytes& key, const Bytes& iv, const TestTempDir& folder,
                     const Bytes& plaintext) {
  // The same three file names are used on every call inside the test's temporary folder.
  std::string in = folder.File("openssl-in"), out = folder.File("openssl-out"), errors = folder.File("openssl-err");
  ciphertest::WriteFile(in, plaintext);
  // -K gives the raw key in hex, so openssl derives no key from a password.
  std::vector<std::string> arguments = {"enc", setup.opensslCipher, "-K", ToHex(key), "-in", in, "-out", out};
  if (setup.table == &RC4_INTERFACE) {
    // RC4 is loaded from the legacy provider, and the default provider is named too; RC4 gets no
    // -nopad because it has no padding.
    arguments.insert(arguments.end(), {"-provider", "legacy", "-provider", "default"});
  } else {
    // Without padding, the output of a block cipher has the same length as its whole-block input.
    arguments.push_back("-nopad");
  }
  // The mode is only meaningful for block ciphers, so the block check keeps RC4's 0 out of both
  // branches.
  if (setup.mode == kAesModeCbc && IsBlockCipher(setup)) arguments.insert(arguments.end(), {"-iv", ToHex(iv)});
  if (setup.mode == kAesModeGcm && IsBlockCipher(setup)) {
    // The 12-byte GCM IV plus the 4-byte counter 2 makes the 16-byte CTR IV that matches the
    // stream's GCM keystream.
    Bytes counter = iv;
    counter.insert(counter.end(), {0, 0, 0, 2});
    arguments.insert(arguments.end(), {"-iv", ToHex(counter)});
  }
  // openssl's error output goes to a file, so that on a non-zero status the message can be shown
  // in the failure.
  int status = ciphertest::RunOpenssl(arguments, errors);
  Bytes message = ciphertest::ReadFile(errors);
  EXPECT_EQ(status, 0) << std::string(message.begin(), message.end());
  return ciphertest::ReadFile(out);
}

// A memory stream released at the end.
class TestMemory {
 public:
  // Auto-grow lets writes of any size fit without a preset capacity.
  TestMemory() {
    MemoryStream_Create(&memory_);
    MemoryStream_SetAutoGrow(memory_, true);
    // The generic handle is what the crypt stream uses as its base.
    MemoryStream_GetStreamHandle(memory_, &stream_);
  }
  ~TestMemory() { MemoryStream_Release(&memory_); }
  TestMemory(const TestMemory&) = delete;
  TestMemory& operator=(const TestMemory&) = delete;
  Stream* stream() const { return stream_; }
  MemoryStream get() const { return memory_; }
  // Copies only the used bytes through the pointer get/release pair and skips that pair when
  // nothing is used.
  Bytes Contents() const {
    Bytes bytes(static_cast<size_t>(MemoryStream_GetUsed(memory_)));
    if (!bytes.empty()) {
      void* pointer = nullptr;
      MemoryStream_GetPointer(memory_, &pointer);
      memcpy(bytes.data(), pointer, bytes.size());
      MemoryStream_ReleasePointer(memory_, &pointer);
    }
    return bytes;
  }
  // After writing, it rewinds to the start so that a reader sees the data from its first byte.
  void Fill(const Bytes& bytes) {
    int32_t written = 0;
    MemoryStream_Write(memory_, bytes.data(), Size(bytes), &written);
    MemoryStream_Seek(memory_, 0, kStreamSeekStart);
  }

 private:
  MemoryStream memory_ = nullptr;
  Stream* stream_ = nullptr;
};

// ---- every cipher, both directions, both bases, against openssl ----

TEST(CryptStream, EveryCipherMatchesOpensslOverMemoryAndFile) {
  // Every test begins by initialising the core.
  TestCore_Init();
  TestTempDir folder;
  // The seed goes up after each pattern, so that every key, IV and plaintext in the run differs.
  uint32_t seed = 100;
  for (const CipherSetup& setup : kSetups) {
    for (size_t size : Sizes(setup)) {
      SCOPED_TRACE(std::string(setup.label) + ", " + std::to_string(size) + " bytes");
      Bytes key = ciphertest::Pattern(static_cast<size_t>(setup.keyLength), seed++);
      Bytes iv = ciphertest::Pattern(static_cast<size_t>(setup.ivLength), seed++);
      Bytes plaintext = ciphertest::Pattern(size, seed++);
      Bytes expected = OpensslEncrypt(setup, key, iv, folder, plaintext);
      // This equal size depends on -nopad for block ciphers.
      ASSERT_EQ(expected.size(), size);
      // Guards against a set-up where the ciphertext equals the input.
      ASSERT_NE(expected, plaintext);
      std::vector<int32_t> pieces = Pieces(setup);
      // The reversed list gives each base and direction a different pattern of piece boundaries.
      std::vector<int32_t> otherPieces(pieces.rbegin(), pieces.rend());

      // Writing, over memory and over a file.
      {
        // The memory is declared before the writer, so the writer is destroyed first and its
        // contents are checked while both exist.
        TestMemory memory;
        TestCryptStream writer(setup, key, iv, true, memory.stream());
        WriteInPieces(writer.handle(), plaintext, pieces);
        EXPECT_EQ(memory.Contents(), expected);
      }
      std::string path = folder.File("written.bin");
      {
        TestOpenFile file(path, FILE_WRITE | FILE_TRUNCATE);
        ASSERT_NE(file.stream(), nullptr) << path;
        TestCryptStream writer(setup, key, iv, true, file.stream());
        WriteInPieces(writer.handle(), plaintext, otherPieces);
        // Flush is passed through to the file before the scope closes it.
        EXPECT_TRUE(Stream_Flush(writer.handle()));
      }
      // The file is read only after its scope has ended.
      EXPECT_EQ(ciphertest::ReadFile(path), expected);

      // Reading openssl's ciphertext back, over memory and over a file.
      {
        TestMemory memory;
        // Fill rewinds the memory, so decryption starts at the first ciphertext byte.
        memory.Fill(expected);
        TestCryptStream reader(setup, key, iv, false, memory.stream());
        EXPECT_EQ(ReadInPieces(reader.handle(), otherPieces, size), plaintext);
      }
      {
        // Reopens openssl's own output file as the base for decryption.
        TestOpenFile file(folder.File("openssl-out"));
        ASSERT_NE(file.stream(), nullptr);
        TestCryptStream reader(setup, key, iv, false, file.stream());
        EXPECT_EQ(ReadInPieces(reader.handle(), pieces, size), plaintext);
      }
    }
  }
}

// ---- the keystream across calls and bases ----

TEST(CryptStream, Rc4WritesInAnySplitGiveTheSameBytes) {
  TestCore_Init();
  Bytes key = ciphertest::FromText("token12345");
  // The last entry in kSetups is RC4.
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  TestMemory once, twice;
  {
    TestCryptStream writer(rc4, key, {}, true, once.stream());
    int32_t written = 0;
    // One write of 6 bytes and two writes of 3 bytes must give the same bytes, because the
    // keystream carries on across calls instead of restarting.
    ASSERT_TRUE(Stream_Write(writer.handle(), "abcdef", 6, &written));
    EXPECT_EQ(written, 6);
  }
  {
    TestCryptStream writer(rc4, key, {}, true, twice.stream());
    int32_t written = 0;
    ASSERT_TRUE(Stream_Write(writer.handle(), "abc", 3, &written));
    ASSERT_TRUE(Stream_Write(writer.handle(), "def", 3, &written));
  }
  Bytes ciphertext = once.Contents();
  ASSERT_EQ(ciphertext.size(), 6u);
  EXPECT_EQ(twice.Contents(), ciphertext);
  EXPECT_NE(ciphertext, ciphertest::FromText("abcdef"));
  // Read back by a second stream keyed the same, in every split into two reads and one byte at a time.
  for (int32_t first = 0; first <= 6; first++) {
    SCOPED_TRACE(first);
    TestMemory memory;
    memory.Fill(ciphertext);
    TestCryptStream reader(rc4, key, {}, false, memory.stream());
    char text[8] = {};
    int32_t count = 0;
    if (first > 0) {
      ASSERT_TRUE(Stream_Read(reader.handle(), text, first, &count));
    }
    if (first < 6) {
      ASSERT_TRUE(Stream_Read(reader.handle(), text + first, 6 - first, &count));
    }
    EXPECT_STREQ(text, "abcdef");
  }
  TestMemory memory;
  memory.Fill(ciphertext);
  TestCryptStream reader(rc4, key, {}, false, memory.stream());
  std::string text;
  uint8_t byte = 0;
  int32_t count = 0;
  while (Stream_ReadChar(reader.handle(), &byte, &count)) text += static_cast<char>(byte);
  EXPECT_EQ(text, "abcdef");
}

// Replacing the base must not restart the cipher: the 14 bytes sent to the first base and the 6
// sent to the second, joined, equal one 20-byte write.
TEST(CryptStream, BaseReplacedBetweenMessagesKeepsTheKeystream) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(11, 200);
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  TestMemory whole, first, second;
  {
    TestCryptStream writer(rc4, key, {}, true, whole.stream());
    int32_t written = 0;
    Stream_Write(writer.handle(), "first message|second", 20, &written);
  }
  TestCryptStream writer(rc4, key, {}, true, first.stream());
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(writer.handle(), "first message|", 14, &written));
  ASSERT_TRUE(CryptStream_SetBaseStreamHandle(writer.get(), second.stream()));
  ASSERT_TRUE(Stream_Write(writer.handle(), "second", 6, &written));
  Bytes joined = first.Contents();
  Bytes rest = second.Contents();
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, whole.Contents());
}

// ---- refusals ----

// A base with nothing but Read, Length and IsOpen.
bool EmptyRead(void*, void*, int32_t, int32_t* count) {
  *count = 0;
  return false;
}
// Reports a length of 0.
bool ZeroLength(void*, int64_t* length) {
  *length = 0;
  return true;
}
bool AlwaysOpen(void*) { return true; }
// A table with only Read, Length and IsOpen; every other entry is null, so the stream cannot pass
// those calls on.
constexpr StreamVptr kReadOnlyVptr = {
    .Peek = nullptr,
    .Write = nullptr,
    .WriteAsync = nullptr,
    .Read = EmptyRead,
    .ReadAsync = nullptr,
    .Seek = nullptr,
    .Flush = nullptr,
    .Tell = nullptr,
    .Length = ZeroLength,
    .IsOpen = AlwaysOpen,
    .Close = nullptr,
};

TEST(CryptStream, BaseWithoutWriteRefusesAndLeavesTheCipherAlone) {
  TestCore_Init();
  // Wraps the table with no object behind it; the functions in the table ignore their object
  // pointer.
  Stream readOnly = {nullptr, &kReadOnlyVptr, 0, nullptr};
  Bytes key = ciphertest::Pattern(16, 201);
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  TestMemory reference, later;
  {
    TestCryptStream writer(rc4, key, {}, true, reference.stream());
    int32_t written = 0;
    Stream_Write(writer.handle(), "payload", 7, &written);
  }
  TestCryptStream writer(rc4, key, {}, true, &readOnly);
  // Preset to 5 so the check sees the refusal set it back to 0.
  int32_t written = 5;
  EXPECT_FALSE(Stream_Write(writer.handle(), "payload", 7, &written));
  EXPECT_EQ(written, 0);
  // Flush, Seek, Tell and Close all fail because the base table has no entry for them; Tell still
  // sets the position to 0.
  EXPECT_FALSE(Stream_Flush(writer.handle())) << "nothing to flush into";
  EXPECT_FALSE(Stream_Seek(writer.handle(), 0, kStreamSeekStart));
  int64_t position = 99;
  EXPECT_FALSE(Stream_Tell(writer.handle(), &position));
  EXPECT_EQ(position, 0);
  EXPECT_FALSE(Stream_Close(writer.handle()));
  // IsOpen is in the table, so the answer comes from AlwaysOpen.
  EXPECT_TRUE(Stream_IsOpen(writer.handle()));
  // The same writer then writes to a working base: its output equals a fresh stream's, so the
  // refused write used no keystream.
  CryptStream_SetBaseStreamHandle(writer.get(), later.stream());
  ASSERT_TRUE(Stream_Write(writer.handle(), "payload", 7, &written));
  EXPECT_EQ(later.Contents(), reference.Contents()) << "the refused write used no keystream";
}

TEST(CryptStream, ReadOverAnEmptyBaseLeavesTheCipherAlone) {
  TestCore_Init();
  Bytes key = ciphertest::Pattern(16, 202);
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  TestMemory ciphertext;
  {
    TestCryptStream writer(rc4, key, {}, true, ciphertext.stream());
    int32_t written = 0;
    Stream_Write(writer.handle(), "hello", 5, &written);
  }
  TestMemory empty;
  // The reader's base is empty, so its first read finds nothing to decrypt.
  TestCryptStream reader(rc4, key, {}, false, empty.stream());
  char text[8] = {};
  // Preset to 7 so the check sees the failed read set it to 0.
  int32_t count = 7;
  EXPECT_FALSE(Stream_Read(reader.handle(), text, 5, &count));
  EXPECT_EQ(count, 0);
  CryptStream_SetBaseStreamHandle(reader.get(), ciphertext.stream());
  // Writing left the memory at its end, so it must be rewound before it can be read.
  MemoryStream_Seek(ciphertext.get(), 0, kStreamSeekStart);
  // The text decrypts correctly only if the empty read used no keystream.
  ASSERT_TRUE(Stream_Read(reader.handle(), text, 5, &count));
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(text, "hello");
}

// With no base set, every call that needs one fails and sets its output to 0; IsOpen also reports
// false.
TEST(CryptStream, NoBaseAtAll) {
  TestCore_Init();
  CryptStream stream = nullptr;
  CryptStream_Create(&stream);
  CryptStream_Reset(stream, &RC4_INTERFACE);
  Stream* handle = nullptr;
  CryptStream_GetStreamHandle(stream, &handle);
  char buffer[4] = {};
  int32_t count = 3;
  EXPECT_FALSE(Stream_Write(handle, "abc", 3, &count));
  EXPECT_EQ(count, 0);
  count = 3;
  EXPECT_FALSE(Stream_Read(handle, buffer, 3, &count));
  EXPECT_EQ(count, 0);
  int64_t value = 5;
  EXPECT_FALSE(Stream_Length(handle, &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(Stream_IsOpen(handle));
  EXPECT_FALSE(Stream_Close(handle));
  CryptStream_Release(&stream);
  // Releasing the last reference sets the caller's handle to null.
  EXPECT_EQ(stream, nullptr);
}

TEST(CryptStream, AesNeedsWholeBlocksInEveryCall) {
  TestCore_Init();
  // kSetups[3] is AES-128 CBC.
  const CipherSetup& cbc = kSetups[3];
  Bytes key = ciphertest::Pattern(16, 203), iv = ciphertest::Pattern(16, 204), data = ciphertest::Pattern(48, 205);
  TestMemory memory;
  TestCryptStream writer(cbc, key, iv, true, memory.stream());
  int32_t written = 9;
  // 17 bytes is one block plus one byte, so the whole write is refused and the count is set to 0.
  EXPECT_FALSE(Stream_Write(writer.handle(), data.data(), 17, &written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(MemoryStream_GetUsed(memory.get()), 0) << "nothing reached the base";
  ASSERT_TRUE(Stream_Write(writer.handle(), data.data(), 48, &written));
  // The refused write did not move the chain: the result is the plain CBC encryption.
  TestMemory reference;
  {
    TestCryptStream other(cbc, key, iv, true, reference.stream());
    Stream_Write(other.handle(), data.data(), 48, &written);
  }
  // The result equals a fresh stream's encryption of the same 48 bytes, so the CBC chain did not
  // move.
  EXPECT_EQ(memory.Contents(), reference.Contents());

  // A read that brings a partial block fails rather than hand out ciphertext.
  TestMemory partial;
  Bytes ciphertext = reference.Contents();
  // 20 bytes is one block plus 4 bytes.
  ciphertext.resize(20);
  partial.Fill(ciphertext);
  TestCryptStream reader(cbc, key, iv, false, partial.stream());
  Bytes buffer(32);
  int32_t count = 0;
  // The read fails, but the count still reports the 20 bytes taken from the base.
  EXPECT_FALSE(Stream_Read(reader.handle(), buffer.data(), 32, &count));
  EXPECT_EQ(count, 20);
}

TEST(CryptStream, BaseTakingLessEndsTheWrite) {
  TestCore_Init();
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  Bytes key = ciphertest::Pattern(16, 209), data = ciphertest::Pattern(50000, 210);
  TestMemory whole;
  {
    TestCryptStream writer(rc4, key, {}, true, whole.stream());
    WriteInPieces(writer.handle(), data, {50000});
  }
  TestMemory capped;
  // The capped memory takes only 20000 of the 50000 bytes.
  MemoryStream_SetMaxCapacity(capped.get(), 20000);
  TestCryptStream writer(rc4, key, {}, true, capped.stream());
  int32_t written = 0;
  // The write returns true as the base did, with the short count passed on to the caller.
  EXPECT_TRUE(Stream_Write(writer.handle(), data.data(), 50000, &written)) << "as the base answered";
  EXPECT_EQ(written, 20000);
  Bytes expected = whole.Contents();
  expected.resize(20000);
  // The 20000 bytes stored match the first 20000 of an uncapped run.
  EXPECT_EQ(capped.Contents(), expected) << "nothing past the gap";
}

// ---- position, length and the table ----

TEST(CryptStream, PositionAndLengthBelongToTheBase) {
  TestCore_Init();
  // kSetups[0] is AES-128 ECB; 64 bytes is four blocks.
  const CipherSetup& ecb = kSetups[0];
  Bytes key = ciphertest::Pattern(16, 206), data = ciphertest::Pattern(64, 207);
  TestMemory memory;
  TestCryptStream stream(ecb, key, {}, true, memory.stream());
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream.handle(), data.data(), 64, &written));
  int64_t value = -1;
  // Tell and Length come straight from the base, which holds the 64 bytes written.
  EXPECT_TRUE(Stream_Tell(stream.handle(), &value));
  EXPECT_EQ(value, 64);
  EXPECT_TRUE(Stream_Length(stream.handle(), &value));
  EXPECT_EQ(value, 64);
  // Seek moves the base itself, as the base's own Tell shows.
  EXPECT_TRUE(Stream_Seek(stream.handle(), 16, kStreamSeekStart));
  EXPECT_TRUE(Stream_Tell(stream.handle(), &value));
  EXPECT_EQ(value, 16);
  int64_t basePosition = -1;
  Stream_Tell(memory.stream(), &basePosition);
  EXPECT_EQ(basePosition, 16);
  // Flush returns whatever the base's flush returns.
  EXPECT_EQ(Stream_Flush(stream.handle()), Stream_Flush(memory.stream()));
  EXPECT_TRUE(Stream_IsOpen(stream.handle()));
  // Closing the crypt stream closes the memory beneath it.
  EXPECT_TRUE(Stream_Close(stream.handle()));
  EXPECT_FALSE(MemoryStream_IsOpen(memory.get())) << "closing reaches the base";
}

TEST(CryptStream, TableHasNoPeekAndNoAsynchronousCalls) {
  TestCore_Init();
  CryptStream stream = nullptr;
  CryptStream_Create(&stream);
  Stream* handle = nullptr;
  ASSERT_TRUE(CryptStream_GetStreamHandle(stream, &handle));
  // The handle's object is the crypt stream itself.
  EXPECT_EQ(handle->object, stream);
  EXPECT_FALSE(Stream_CanPeek(handle));
  EXPECT_FALSE(Stream_CanReadAsync(handle));
  EXPECT_FALSE(Stream_CanWriteAsync(handle));
  EXPECT_TRUE(Stream_CanRead(handle));
  EXPECT_TRUE(Stream_CanWrite(handle));
  EXPECT_TRUE(Stream_CanSeek(handle));
  EXPECT_TRUE(Stream_CanTell(handle));
  EXPECT_TRUE(Stream_CanFlush(handle));
  EXPECT_TRUE(Stream_CanLength(handle));
  EXPECT_TRUE(Stream_CanIsOpen(handle));
  EXPECT_TRUE(Stream_CanClose(handle));
  char buffer[4];
  int32_t count = 0;
  // With no Peek entry in the table, Peek fails.
  EXPECT_FALSE(Stream_Peek(handle, buffer, 4, &count));
  CryptStream_Release(&stream);
}

TEST(CryptStream, ReleasingLeavesTheBaseAlone) {
  TestCore_Init();
  const CipherSetup& rc4 = kSetups[std::size(kSetups) - 1];
  Bytes key = ciphertest::Pattern(16, 208);
  TestMemory memory;
  {
    TestCryptStream writer(rc4, key, {}, true, memory.stream());
    int32_t written = 0;
    Stream_Write(writer.handle(), "kept", 4, &written);
    // AddRef returns the same stream; releasing that extra reference reports 1 reference left, so
    // the writer's own reference stays valid.
    CryptStream extra = CryptStream_AddRef(writer.get());
    EXPECT_EQ(CryptStream_Release(&extra), 1);
  }
  // After the writer is destroyed, the memory is still open, still holds the 4 written bytes and
  // still accepts writes.
  EXPECT_TRUE(MemoryStream_IsOpen(memory.get()));
  EXPECT_EQ(MemoryStream_GetUsed(memory.get()), 4);
  int32_t written = 0;
  EXPECT_TRUE(MemoryStream_Write(memory.get(), "more", 4, &written));
}

// ---- logging ----

std::vector<std::string> g_lines;

// Formats each message into a 512-byte buffer, cutting off anything longer, and checks that the
// user pointer given at registration comes back.
bool CollectLine(void* user, const char* format, ...) {
  EXPECT_EQ(user, &g_lines);
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  g_lines.emplace_back(line);
  return true;
}

TEST(CryptStream, LogsUnderItsModuleName) {
  TestCore_Init();
  g_lines.clear();
  CryptStream stream = nullptr;
  CryptStream_Create(&stream);
  EXPECT_TRUE(CryptStream_SetLogCallback(stream, &g_lines, CollectLine));
  CryptStream_SetLogIdentifier(stream, "endpoint");
  EXPECT_TRUE(CryptStream_Log(stream, "keyed %d bytes", 11));
  // The line is expected to hold the first 8 characters of the instance ID, followed by the log
  // identifier.
  char id[kInstanceIdSize] = {};
  CryptStream_GetInstanceId(stream, id, sizeof(id));
  ASSERT_EQ(g_lines.size(), 1u);
  // Expected form: the module name, the short ID and the identifier, joined by dots, then " - "
  // and the formatted text.
  EXPECT_NE(g_lines[0].find("CryptStream." + std::string(id, 8) + ".endpoint - keyed 11 bytes"), std::string::npos)
      << g_lines[0];
  // A verbose message is dropped and returns false until verbose mode is on; afterwards it adds
  // the second line.
  EXPECT_FALSE(CryptStream_VerboseLog(stream, 5, "quiet")) << "not verbose";
  CryptStream_SetVerbose(stream, true);
  bool on = false;
  CryptStream_GetVerbose(stream, &on);
  EXPECT_TRUE(on);
  EXPECT_TRUE(CryptStream_VerboseLog(stream, 5, "loud"));
  EXPECT_EQ(g_lines.size(), 2u);
  CryptStream_Release(&stream);
}

// ---- aborts ----

TEST(CryptStreamDeathTest, MisuseAborts) {
  TestCore_Init();
  // Each EXPECT_DEATH runs its statement in a child process and matches the abort text against a
  // regular expression.
  EXPECT_DEATH(CryptStream_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CryptStream_Reset(nullptr, &RC4_INTERFACE), "Pointer is NULL");
  EXPECT_DEATH(
      {
        CryptStream stream = nullptr;
        CryptStream_Create(&stream);
        CryptStream_GetStreamHandle(stream, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        CryptStream stream = nullptr;
        CryptStream_Create(&stream);
        CryptStream_Write(stream, "abc", 3, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        CryptStream stream = nullptr;
        CryptStream_Create(&stream);
        CryptStream_Read(stream, nullptr, 3, nullptr);
      },
      "Pointer is NULL");
  // Setting a key before Reset has bound a cipher aborts with the null-pointer text.
  EXPECT_DEATH(
      {
        // Keyed before any cipher was bound.
        CryptStream stream = nullptr;
        CryptStream_Create(&stream);
        CryptStream_SetEncryptKey(stream, "key", 3, nullptr, 0);
      },
      "Pointer is NULL");
  // A memory stream cast to a crypt stream aborts with a class-mismatch text that gives the
  // expected and the actual class values in hex; the backslashes make the regular expression match
  // the parentheses literally.
  EXPECT_DEATH(
      {
        MemoryStream memory = nullptr;
        MemoryStream_Create(&memory);
        CryptStream_Flush(reinterpret_cast<CryptStream>(memory));
      },
      "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x6473f75b but was 0xa2214518\\)");
}

}  // namespace
