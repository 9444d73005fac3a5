// Storage requests: members of pieces over files and padding, padding in and out, the piece header,
// gzip/zlib pieces made by gzip and pigz, AES piece containers made with openssl, digest checks.
#include "base/storagerequest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "core/base64.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/ioworker.h"
#include "tests/base/metafile-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

using Bytes = std::string;

// Tests the storage request alone, with no back end. A metafile loaded from JSON describes files,
// padding and piece digests. IndexAdd maps pieces onto members, each holding stream, file, buffer
// and unpadded offsets. Alloc hands out a cleared block from the memory layer, and PutContents
// fills it through the pointer API. The buffer then goes through transforms (padding removal and
// restoration, header removal, gzip/zlib inflate, AES container decryption, vcdiff), and Verify
// checks piece digests. Reference inputs come from external tools (gzip, pigz, openssl) and zlib.
// The buffer tests trace the shelf of idle blocks through Memory_GetSize.
std::string Base64(const Bytes& bytes) {
  // Base64 output is four characters for every three bytes, so twice the input length plus 8
  // always has room.
  std::vector<char> text(bytes.size() * 2 + 8);
  int32_t count = 0;
  EXPECT_TRUE(Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(),
                            static_cast<int32_t>(text.size()), &count));
  return std::string(text.data(), count);
}

Bytes Sha(const HashInterfaceStruct* hashInterface, const Bytes& bytes) {
  char digest[HASH_MAXSIZE];
  EXPECT_TRUE(Hash_QuickDigest(hashInterface, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof(digest)));
  // The digest length comes from the interface, for example 20 bytes for SHA-1 and 32 for SHA-256,
  // so one helper serves both the piece digests and the container hashes.
  return Bytes(digest, hashInterface->DigestSize);
}

Bytes Pattern(size_t count, int seed) {
  Bytes bytes(count, '\0');
  // With seed 1, the first bytes are 8, 39, 70. Each seed shifts the whole pattern by 7, so
  // fixtures built from different seeds differ at every offset.
  for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<char>((k * 31 + seed * 7 + 1) & 0xff);
  return bytes;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t k = 0; k + 1 < hex.size();) {
    // Characters that are not hex digits are skipped one at a time, so separators and the trailing
    // newline in a tool's output drop out. A lone final digit is dropped by the loop bound.
    if (!isxdigit(static_cast<unsigned char>(hex[k]))) {
      ++k;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    k += 2;
  }
  return bytes;
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

class StorageRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Core and event queue initialization come before any handle is created. The request is tied
    // to the metafile once, and each test reloads the metafile's contents as needed.
    TestCore_Init();
    EventQueue_Init();
    ASSERT_TRUE(MetaFile_Create(&metafile_));
    ASSERT_TRUE(StorageRequest_Create(&request_));
    StorageRequest_SetMetaFileHandle(request_, metafile_);
  }
  void TearDown() override {
    StorageRequest_Release(&request_);
    MetaFile_Release(&metafile_);
  }

  void Load(const std::string& text) {
    int32_t code = -1;
    int32_t extended = -1;
    // ASSERT inside a void helper only leaves the helper. The caller goes on, but the failure is
    // recorded with the metafile text attached.
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile_, text.data(), static_cast<int32_t>(text.size()), &code, &extended)) << text;
  }

  std::string NameOf(void* member) {
    char name[256] = "";
    FileList_MemberGetName(MetaFile_GetFileListHandle(metafile_),
                           StorageRequest_MemberGetFileListMemberHandle(request_, member), name, sizeof(name));
    return name;
  }

  // "name offset fileOffset index buffer unpadded length padding" per member.
  std::vector<std::string> Members() {
    std::vector<std::string> lines;
    void* member = nullptr;
    for (bool more = StorageRequest_MemberGetFirst(request_, &member); more;
         more = StorageRequest_MemberGetNext(request_, member, &member)) {
      lines.push_back(NameOf(member) + " " + std::to_string(StorageRequest_MemberGetOffset(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetFileOffset(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetIndex(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetBufferOffset(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetUnpadBufferOffset(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetLength(request_, member)) + " " +
                      std::to_string(StorageRequest_MemberGetPadding(request_, member)));
    }
    return lines;
  }

  void PutContents(const Bytes& bytes) {
    // Must follow Alloc, because the copy goes through the request's own block. The content length
    // is set after the copy, so it describes bytes already in place.
    ASSERT_LE(bytes.size(), static_cast<size_t>(StorageRequest_AllocSize(request_)));
    uint8_t* pointer = nullptr;
    ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
    std::memcpy(pointer, bytes.data(), bytes.size());
    StorageRequest_ReleasePointer(request_, &pointer);
    ASSERT_TRUE(StorageRequest_SetContentLength(request_, static_cast<int32_t>(bytes.size())));
  }

  // One file of the stream's bytes, in pieces of the length with their SHA-1 digests.
  void LoadStream(const Bytes& stream, int32_t pieceLength) {
    std::string digests;
    // The last piece may be shorter than the piece length, because substr clamps at the end of the
    // stream. The number of digests is therefore the ceiling of size over length; 6 * 4096 bytes
    // give six digests.
    for (size_t offset = 0; offset < stream.size(); offset += static_cast<size_t>(pieceLength)) {
      digests += std::string(offset > 0 ? "," : "") + "\"" +
                 Base64(Sha(&SHA1_INTERFACE, stream.substr(offset, static_cast<size_t>(pieceLength)))) + "\"";
    }
    Load("{\"files\":[{\"name\":\"a\",\"size\":" + std::to_string(stream.size()) + "}],\"pieces\":{\"size\":" +
         std::to_string(pieceLength) + ",\"algorithm\":\"SHA1\",\"digests\":[" + digests + "]}}");
  }

  Bytes Contents() {
    uint8_t* pointer = nullptr;
    EXPECT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
    // Copies only up to the content length, not the whole block, so a transform that shortens the
    // content shows up here.
    Bytes bytes(reinterpret_cast<char*>(pointer), StorageRequest_GetContentLength(request_));
    StorageRequest_ReleasePointer(request_, &pointer);
    return bytes;
  }

  // The two-piece per-file fixture (a: 10 + padding 10, b: 12; pieces of 16) with real SHA1 digests
  // of the padded stream; the stream itself in *stream.
  void LoadFixture(Bytes* stream) {
    Bytes a = Pattern(10, 1);
    Bytes b = Pattern(12, 2);
    *stream = a + Bytes(10, '\0') + b;
    Load("{\"files\":[{\"name\":\"a\",\"size\":10,\"pad\":10},{\"name\":\"b\",\"size\":12}],"
         "\"pieces\":{\"size\":16,\"algorithm\":\"SHA1\",\"digests\":[\"" +
         Base64(Sha(&SHA1_INTERFACE, stream->substr(0, 16))) + "\",\"" +
         Base64(Sha(&SHA1_INTERFACE, stream->substr(16, 16))) + "\"]}}");
  }

  void* metafile_ = nullptr;
  void* request_ = nullptr;
};

struct IndexCase {
  const char* label;
  std::string document;
  std::vector<int32_t> pieces;
  // Only the last IndexAdd result is kept, so in the refusal cases the single addition is the one
  // checked.
  bool result;  // of the last addition
  std::vector<std::string> members;
};

std::string Pieces(int32_t count, int32_t size) {
  // The digests are whatever DigestArray gives. None of these metafiles is used with Verify.
  return "\"pieces\":{\"size\":" + std::to_string(size) + ",\"digests\":" + basetest::DigestArray(count, 20) + "}";
}

// Trace of the first case, with a at 0..12, padding at 12..14, b at 14..24 and padding at 24..32.
// Piece 0 gives "a 0 0 0 0 0 12 2": a holds 12 bytes followed by 2 padding bytes. It also gives "b
// 14 0 0 14 12 2 0": b's first 2 bytes at buffer offset 14, which is unpadded offset 12 once a's
// padding is removed. Piece 1 gives "b 16 2 1 16 14 8 8": b's remaining 8 bytes from file offset
// 2, then 8 padding bytes.
const IndexCase kIndexCases[] = {
    {"ranges: end of one file, a padding range and the start of the next, then the next piece",
     "{\"files\":[{\"name\":\"a\",\"size\":12},{\"name\":\"b\",\"size\":10}],"
     "\"pad\":[{\"offset\":12,\"size\":2},{\"offset\":24,\"size\":8}]," + Pieces(2, 16) + "}",
     {0, 1},
     true,
     {"a 0 0 0 0 0 12 2", "b 14 0 0 14 12 2 0", "b 16 2 1 16 14 8 8"}},
    {"ranges: a zero-length file inside a piece and one at the end of the stream",
     "{\"files\":[{\"name\":\"a\",\"size\":5},{\"name\":\"z\",\"size\":0},{\"name\":\"b\",\"size\":11},"
     "{\"name\":\"end\",\"size\":0}],\"pad\":[{\"offset\":16,\"size\":16}]," + Pieces(2, 16) + "}",
     {0, 1},
     true,
     {"a 0 0 0 0 0 5 0", "z 5 0 0 5 5 0 0", "b 5 0 0 5 5 11 0", "b 16 11 1 16 16 0 16", "end 32 0 1 32 16 0 0"}},
    {"own padding that ends on the piece boundary",
     "{\"files\":[{\"name\":\"a\",\"size\":10,\"pad\":6},{\"name\":\"b\",\"size\":16}]," + Pieces(2, 16) + "}",
     {0, 1},
     true,
     {"a 0 0 0 0 0 10 6", "b 16 0 1 16 10 16 0"}},
    {"own padding across the piece boundary is split; b keeps its own offset",
     "{\"files\":[{\"name\":\"a\",\"size\":10,\"pad\":10},{\"name\":\"b\",\"size\":12}]," + Pieces(2, 16) + "}",
     {0, 1},
     true,
     {"a 0 0 0 0 0 10 6", "a 16 10 1 16 10 0 4", "b 20 0 1 20 10 12 0"}},
    {"three files over two pieces in one request",
     "{\"files\":[{\"name\":\"a\",\"size\":6},{\"name\":\"b\",\"size\":20},{\"name\":\"c\",\"size\":6}]," +
         Pieces(2, 16) + "}",
     {0, 1},
     true,
     {"a 0 0 0 0 0 6 0", "b 6 0 0 6 6 10 0", "b 16 10 1 16 16 10 0", "c 26 0 1 26 26 6 0"}},
    {"own padding: zero-length files at the start, inside and at the end",
     "{\"files\":[{\"name\":\"z0\",\"size\":0},{\"name\":\"a\",\"size\":8},{\"name\":\"z1\",\"size\":0},"
     "{\"name\":\"b\",\"size\":8},{\"name\":\"z2\",\"size\":0}]," + Pieces(1, 16) + "}",
     {0},
     true,
     {"z0 0 0 0 0 0 0 0", "a 0 0 0 0 0 8 0", "z1 8 0 0 8 8 0 0", "b 8 0 0 8 8 8 0", "z2 16 0 0 16 16 0 0"}},
    {"adding a piece twice changes nothing",
     "{\"files\":[{\"name\":\"a\",\"size\":32}]," + Pieces(2, 16) + "}",
     {1, 1},
     true,
     {"a 16 16 1 0 0 16 0"}},
    {"own padding that leaves the piece short is refused",
     "{\"files\":[{\"name\":\"a\",\"size\":10}]," + Pieces(1, 16) + "}", {0}, false, {}},
    {"own padding: no file at the piece's start is refused",
     "{\"files\":[{\"name\":\"a\",\"size\":16}]," + Pieces(2, 16) + "}", {1}, false, {}},
    {"ranges: a piece with no file in it is refused, never verified on no bytes",
     "{\"files\":[{\"name\":\"a\",\"size\":10}],\"pad\":[{\"offset\":10,\"size\":6}]," + Pieces(2, 16) + "}",
     {1},
     false,
     {}},
};

TEST_F(StorageRequestTest, IndexAdd) {
  for (const IndexCase& c : kIndexCases) {
    SCOPED_TRACE(c.label);
    // Reset drops the previous case's members before the metafile is reloaded, so no member refers
    // to the metafile loaded before.
    StorageRequest_Reset(request_);
    Load(c.document);
    bool result = true;
    for (int32_t piece : c.pieces) result = StorageRequest_IndexAdd(request_, piece);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Members(), c.members);
  }
}

// The buffer is the memory layer's: counted while held, the same block cleared for the next piece,
// kept mapped for the next request once freed, and given back with the idle blocks.
TEST_F(StorageRequestTest, BufferIsCountedWhileHeldAndClearedForTheNextPiece) {
  constexpr int32_t kPiece = 1 << 20;
  Load("{\"files\":[{\"name\":\"a\",\"size\":" + std::to_string(kPiece) + "}]," + Pieces(1, kPiece) + "}");
  // Idle blocks left by earlier tests are dropped first, so the memory baseline counts only this
  // test's block.
  StorageRequest_ReleaseIdleBuffers();
  int64_t before = 0;
  ASSERT_TRUE(Memory_GetSize(&before));
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  int32_t capacity = StorageRequest_AllocSize(request_);
  ASSERT_GE(capacity, kPiece);
  int64_t held = 0;
  Memory_GetSize(&held);
  // The memory layer counts the whole capacity, not just the 1 MiB the piece needs.
  EXPECT_EQ(held - before, capacity);

  uint8_t* first = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &first));
  // Every byte of the block is dirtied, so the zero check after the next Alloc shows that the
  // reused block was cleared.
  std::memset(first, 0xa5, static_cast<size_t>(capacity));
  const uint8_t* firstBlock = first;
  StorageRequest_ReleasePointer(request_, &first);
  StorageRequest_Reset(request_);
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  EXPECT_EQ(StorageRequest_AllocSize(request_), capacity);
  uint8_t* pointer = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  // The reset request gets back the same address, and the memory count stays unchanged: the block
  // was kept, not mapped again.
  EXPECT_EQ(pointer, firstBlock);
  EXPECT_TRUE(std::all_of(pointer, pointer + kPiece, [](uint8_t byte) { return byte == 0; }));
  StorageRequest_ReleasePointer(request_, &pointer);
  Memory_GetSize(&held);
  EXPECT_EQ(held - before, capacity);

  ASSERT_TRUE(StorageRequest_Free(request_));
  int64_t after = 0;
  Memory_GetSize(&after);
  // A freed block stays counted while it sits idle. Only ReleaseIdleBuffers gives it back and
  // returns the count to the baseline.
  EXPECT_EQ(after - before, capacity);
  ASSERT_TRUE(StorageRequest_ReleaseIdleBuffers());
  Memory_GetSize(&after);
  EXPECT_EQ(after, before);
}

// A reset clears the buffer it keeps: no byte of the last piece is left for whoever reads next.
TEST_F(StorageRequestTest, ResetClearsTheBufferItKeeps) {
  Load("{\"files\":[{\"name\":\"a\",\"size\":4096}]," + Pieces(1, 4096) + "}");
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  int32_t capacity = StorageRequest_AllocSize(request_);
  uint8_t* pointer = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  std::memset(pointer, 0xa5, static_cast<size_t>(capacity));
  StorageRequest_ReleasePointer(request_, &pointer);
  // No new Alloc follows the Reset, so the zeroing must have happened at the reset itself.
  ASSERT_TRUE(StorageRequest_Reset(request_));
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  EXPECT_TRUE(std::all_of(pointer, pointer + capacity, [](uint8_t byte) { return byte == 0; }));
  StorageRequest_ReleasePointer(request_, &pointer);
}

// A block one request lets go of serves the next request that needs one, cleared, with no new
// mapping; the blocks kept idle stay within their budget, however many requests let go at once;
// a request that goes for good gives its block back at once.
TEST_F(StorageRequestTest, FreedBlocksServeTheNextRequestsWithinABudget) {
  constexpr int32_t kPiece = 4 << 20;
  Load("{\"files\":[{\"name\":\"a\",\"size\":" + std::to_string(kPiece) + "}]," + Pieces(1, kPiece) + "}");
  StorageRequest_ReleaseIdleBuffers();
  int64_t before = 0;
  ASSERT_TRUE(Memory_GetSize(&before));
  auto fresh = [this]() {
    void* request = nullptr;
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile_);
    EXPECT_TRUE(StorageRequest_IndexAdd(request, 0));
    EXPECT_TRUE(StorageRequest_Alloc(request));
    return request;
  };
  void* first = fresh();
  uint8_t* pointer = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(first, 0, &pointer));
  const uint8_t* block = pointer;
  std::memset(pointer, 0xa5, kPiece);
  StorageRequest_ReleasePointer(first, &pointer);
  ASSERT_TRUE(StorageRequest_Free(first));

  void* second = nullptr;
  StorageRequest_Create(&second);
  StorageRequest_SetMetaFileHandle(second, metafile_);
  ASSERT_TRUE(StorageRequest_IndexAdd(second, 0));
  int64_t held = 0;
  int64_t allocated = 0;
  Memory_GetSize(&held);
  ASSERT_TRUE(StorageRequest_Alloc(second));
  Memory_GetSize(&allocated);
  // Memory before and after the second Alloc is equal: the block comes from the idle shelf, not
  // from a new mapping.
  EXPECT_EQ(allocated, held);
  ASSERT_TRUE(StorageRequest_GetPointerAt(second, 0, &pointer));
  EXPECT_EQ(pointer, block);
  EXPECT_TRUE(std::all_of(pointer, pointer + kPiece, [](uint8_t byte) { return byte == 0; }));
  StorageRequest_ReleasePointer(second, &pointer);
  // Requests that go for good give their blocks back at once: nothing is left idle.
  StorageRequest_Release(&second);
  StorageRequest_Release(&first);
  Memory_GetSize(&held);
  EXPECT_EQ(held, before);

  std::vector<void*> many;
  // Enough 4 MiB requests to hold twice the shelf budget. All are freed, then released, so more
  // blocks go idle than the shelf may keep.
  for (int64_t bytes = 0; bytes < 2 * kStorageRequestShelfBytes; bytes += kPiece) many.push_back(fresh());
  for (void* request : many) StorageRequest_Free(request);
  for (void*& request : many) StorageRequest_Release(&request);
  Memory_GetSize(&held);
  // Some blocks stay idle, but never more bytes than the budget, whatever number of requests were
  // freed together.
  EXPECT_LE(held - before, kStorageRequestShelfBytes);
  EXPECT_GT(held - before, 0);
  StorageRequest_ReleaseIdleBuffers();
  Memory_GetSize(&held);
  EXPECT_EQ(held, before);
}

// A loaded delta waits for its old pieces in a copy of its own size: the piece's block goes back
// until the decode, which takes one again and leaves nothing behind its output.
TEST_F(StorageRequestTest, LoadedDeltaHoldsNoPieceBlockUntilItsDecode) {
  constexpr int32_t kPiece = 1 << 20;
  Load("{\"files\":[{\"name\":\"a\",\"size\":" + std::to_string(kPiece) + "}]," + Pieces(1, kPiece) + "}");
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  VCDiffTestWindowFields fields;
  fields.thirdField = 1000;
  // The delta window alone describes a 1000-byte target, and the request's piece is 1 MiB, so the
  // decode must size its block from the piece while the output stays 1000 bytes.
  fields.instructions = std::string{'\0'} + VCDiffTest_Integer(1000) + "R";  // RUN of 1000 'R'
  PutContents(VCDiffTest_BuildWindow(fields));
  StorageRequest_SetFlags(request_, kStorageFlagVCDiff);
  int32_t sourceIndex = -1;
  int32_t sourceCount = -1;
  ASSERT_TRUE(StorageRequest_VCDiffLoad(request_, &sourceIndex, &sourceCount));
  // After VCDiffLoad the request holds no block: the delta bytes are kept in a copy of their own
  // size.
  EXPECT_EQ(StorageRequest_AllocSize(request_), 0);
  ASSERT_TRUE(StorageRequest_VCDiffInflate(request_));
  EXPECT_FALSE(StorageRequest_HasFlag(request_, kStorageFlagVCDiff));
  EXPECT_GE(StorageRequest_AllocSize(request_), kPiece);
  EXPECT_EQ(Contents(), std::string(1000, 'R'));
  uint8_t* pointer = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  // The block past the decoded 1000 bytes is all zero, so nothing from the delta or an earlier use
  // shows behind the output.
  EXPECT_TRUE(std::all_of(pointer + 1000, pointer + StorageRequest_AllocSize(request_),
                          [](uint8_t byte) { return byte == 0; }));
  StorageRequest_ReleasePointer(request_, &pointer);
}

// A request of several pieces is checked piece by piece, with the IO worker hashing them side by
// side or without it: the first piece that fails is the one reported, whatever fails after it.
TEST_F(StorageRequestTest, SeveralPiecesReportTheFirstThatFails) {
  constexpr int32_t kPieces = 6;
  constexpr int32_t kLength = 4096;
  Bytes stream = Pattern(kPieces * kLength, 3);
  LoadStream(stream, kLength);
  struct Case {
    const char* label;
    std::vector<int32_t> changed;  // pieces whose first byte is changed
    int32_t failed;
  };
  const Case cases[] = {
      {"all in place", {}, -1},
      {"the last", {5}, 5},
      {"the first", {0}, 0},
      {"two, the earlier reported", {4, 2}, 2},
  };
  // The same cases run first without the IO worker pool and then with it, so reporting the lowest
  // failing piece does not depend on the order in which parallel hashing finishes.
  for (bool pool : {false, true}) {
    if (pool) IOWorker_Init();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (pool ? " (pool)" : ""));
      StorageRequest_Reset(request_);
      for (int32_t piece = 0; piece < kPieces; piece++) ASSERT_TRUE(StorageRequest_IndexAdd(request_, piece));
      ASSERT_TRUE(StorageRequest_Alloc(request_));
      Bytes contents = stream;
      // Flips the lowest bit of the first byte of each listed piece. Piece p starts at p * 4096.
      for (int32_t piece : c.changed) contents[static_cast<size_t>(piece) * kLength] ^= 1;
      PutContents(contents);
      // Starts at 7, an index that no case reports, so each case shows that Verify sets the out
      // value: to the failing index, or to -1 when all pieces pass.
      int32_t failed = 7;
      EXPECT_EQ(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed), c.failed < 0);
      EXPECT_EQ(failed, c.failed);
    }
    if (pool) IOWorker_Remove();
  }
}

// A request keeps its block through a reset when the block holds its new pieces: a block from the
// shelf may be larger than its first pieces asked for, and the request then holds all the block's
// room that its pieces need, whatever it held before.
TEST_F(StorageRequestTest, BlockKeptThroughAResetHoldsTheNewPieces) {
  constexpr int32_t kPieces = 4;
  constexpr int32_t kLength = 16384;
  Bytes stream = Pattern(kPieces * kLength, 5);
  LoadStream(stream, kLength);
  StorageRequest_ReleaseIdleBuffers();
  // A block for four pieces goes to the shelf, and serves a request of three (within a third more).
  void* larger = nullptr;
  StorageRequest_Create(&larger);
  StorageRequest_SetMetaFileHandle(larger, metafile_);
  for (int32_t piece = 0; piece < kPieces; piece++) ASSERT_TRUE(StorageRequest_IndexAdd(larger, piece));
  ASSERT_TRUE(StorageRequest_Alloc(larger));
  uint8_t* pointer = nullptr;
  ASSERT_TRUE(StorageRequest_GetPointerAt(larger, 0, &pointer));
  const uint8_t* block = pointer;
  StorageRequest_ReleasePointer(larger, &pointer);
  ASSERT_TRUE(StorageRequest_Free(larger));
  StorageRequest_Release(&larger);
  for (int32_t piece = 0; piece < kPieces - 1; piece++) ASSERT_TRUE(StorageRequest_IndexAdd(request_, piece));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  ASSERT_EQ(pointer, block);
  StorageRequest_ReleasePointer(request_, &pointer);
  // The request holds only what its three pieces need: 3 * 16384 + slack = 49152 + slack. This is
  // less than the four-piece block it was given.
  EXPECT_EQ(StorageRequest_AllocSize(request_), (kPieces - 1) * kLength + kStorageRequestSlack);

  StorageRequest_Reset(request_);
  for (int32_t piece = 0; piece < kPieces; piece++) ASSERT_TRUE(StorageRequest_IndexAdd(request_, piece));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
  EXPECT_EQ(pointer, block);
  StorageRequest_ReleasePointer(request_, &pointer);
  // After the reset, the same block serves all four pieces with 65536 + slack. The verify that
  // follows shows the full stream fits and checks out.
  EXPECT_EQ(StorageRequest_AllocSize(request_), kPieces * kLength + kStorageRequestSlack);
  PutContents(stream);
  int32_t failed = 7;
  EXPECT_TRUE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
  EXPECT_EQ(failed, -1);
}

// A request that holds no member names no byte to check: it must never pass as verified.
TEST_F(StorageRequestTest, RequestWithoutMembersIsNotVerified) {
  Bytes stream;
  LoadFixture(&stream);
  // Alloc runs without any IndexAdd, so the request has no members, and Verify must return false
  // instead of passing over zero pieces.
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  int32_t failed = 0;
  EXPECT_FALSE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
}

// In the per-file form, padding that runs past a piece's end must not shift the next file: the
// bytes of b in the second piece are exactly b, and the digests of both pieces match.
TEST_F(StorageRequestTest, OwnPaddingAcrossPiecesKeepsTheNextFileIntact) {
  Bytes stream;
  LoadFixture(&stream);
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 1));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  PutContents(stream);
  int32_t failed = 0;
  EXPECT_TRUE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
  EXPECT_EQ(failed, -1);
  // Padding removal leaves 22 bytes, a's 10 and b's 12. This test checks the member offsets into
  // that packed buffer.
  ASSERT_TRUE(StorageRequest_PadDeflate(request_));
  EXPECT_EQ(Contents(), stream.substr(0, 10) + stream.substr(20, 12));
  // Every member's bytes, read from its file at its file offset, equal what the stream holds there.
  void* member = nullptr;
  Bytes a = stream.substr(0, 10);
  Bytes b = stream.substr(20, 12);
  Bytes packed = Contents();
  // The members include a padding-only piece of a with length 0. That member still has to satisfy
  // the bounds check.
  for (bool more = StorageRequest_MemberGetFirst(request_, &member); more;
       more = StorageRequest_MemberGetNext(request_, member, &member)) {
    const Bytes& file = NameOf(member) == "a" ? a : b;
    int32_t length = StorageRequest_MemberGetLength(request_, member);
    int64_t fileOffset = StorageRequest_MemberGetFileOffset(request_, member);
    ASSERT_LE(fileOffset + length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(packed.substr(StorageRequest_MemberGetUnpadBufferOffset(request_, member), length),
              file.substr(fileOffset, length));
  }
}

TEST_F(StorageRequestTest, PadDeflateThenInflateRestoresZeroPadding) {
  Bytes stream;
  LoadFixture(&stream);
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 1));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  // Padding bytes that are not zero in the incoming buffer come back as zeros.
  Bytes dirty = stream;
  // The 10 padding bytes at offsets 10..19 are dirtied before removal. Restoring the padding
  // writes zeros, whatever the incoming bytes held there.
  for (int k = 10; k < 20; ++k) dirty[k] = 'x';
  PutContents(dirty);
  ASSERT_TRUE(StorageRequest_PadDeflate(request_));
  // The pad flag tracks whether the buffer currently holds padding. Removal clears it and
  // restoration sets it again.
  EXPECT_FALSE(StorageRequest_HasFlag(request_, kStorageFlagPad));
  EXPECT_EQ(StorageRequest_GetContentLength(request_), 22);
  ASSERT_TRUE(StorageRequest_PadInflate(request_));
  EXPECT_TRUE(StorageRequest_HasFlag(request_, kStorageFlagPad));
  EXPECT_EQ(Contents(), stream);
  // Twice in a row is the same as once.
  ASSERT_TRUE(StorageRequest_PadInflate(request_));
  EXPECT_EQ(Contents(), stream);
}

// A buffer is handed to a back end clear, whatever its last use left in it: written and reset,
// written and allocated again without a reset, written through a pointer with no content length
// set, or written between the reset and the allocation.
struct ClearCase {
  // Each case says whether the buffer is reset after the fill, whether the fill records a content
  // length, and whether the fill happens after the reset instead of before it.
  const char* label;
  bool resetAfterFill;
  bool setContentLength;
  bool fillAfterReset;
};

const ClearCase kClearCases[] = {
    {"filled, reset, allocated", true, true, false},
    {"filled, allocated again without a reset", false, true, false},
    {"filled through a pointer with no content length, allocated again", false, false, false},
    {"reset, filled, allocated", true, false, true},
};

TEST_F(StorageRequestTest, AllocHandsOutAClearBuffer) {
  Bytes stream;
  LoadFixture(&stream);
  for (const ClearCase& c : kClearCases) {
    SCOPED_TRACE(c.label);
    StorageRequest_Reset(request_);
    ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
    ASSERT_TRUE(StorageRequest_Alloc(request_));
    // The size from the first Alloc is kept. Every later allocation of the same piece must return
    // the same size, and the fill writes that many bytes.
    int32_t size = StorageRequest_AllocSize(request_);
    auto fill = [&] {
      uint8_t* pointer = nullptr;
      ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
      std::memset(pointer, 0x5a, static_cast<size_t>(size));
      StorageRequest_ReleasePointer(request_, &pointer);
      if (c.setContentLength) {
        // ASSERT inside the lambda only returns from the lambda. The test goes on to check the
        // buffer.
        ASSERT_TRUE(StorageRequest_SetContentLength(request_, 16));
      }
    };
    if (!c.fillAfterReset) fill();
    if (c.resetAfterFill) {
      StorageRequest_Reset(request_);
      if (c.fillAfterReset) fill();
      // After a reset the piece has to be added again, otherwise the next Alloc would have no
      // members to size.
      ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
    }
    ASSERT_TRUE(StorageRequest_Alloc(request_));
    ASSERT_EQ(StorageRequest_AllocSize(request_), size);
    uint8_t* pointer = nullptr;
    ASSERT_TRUE(StorageRequest_GetPointerAt(request_, 0, &pointer));
    Bytes held(reinterpret_cast<char*>(pointer), static_cast<size_t>(size));
    StorageRequest_ReleasePointer(request_, &pointer);
    EXPECT_EQ(held, Bytes(static_cast<size_t>(size), '\0'));
  }
}

TEST_F(StorageRequestTest, VerifyNamesTheFirstPieceThatDiffers) {
  Bytes stream;
  LoadFixture(&stream);
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 1));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  Bytes changed = stream;
  // Byte 25 lies in piece 1 (bytes 16..31), so piece 0 still matches and 1 is the index reported.
  changed[25] ^= 1;
  PutContents(changed);
  int32_t failed = -1;
  EXPECT_FALSE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
  EXPECT_EQ(failed, 1);
  // Only 20 bytes are given. Piece 0 is whole, but piece 1 gets 4 of its 16 bytes, so the short
  // piece is reported the same way as a changed one.
  PutContents(stream.substr(0, 20));
  EXPECT_FALSE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
  EXPECT_EQ(failed, 1);
}

// Piece lengths come from the metafile: a request that would pass 32-bit offsets is refused
// before anything is sized, and keeps the pieces it had.
TEST_F(StorageRequestTest, IndexAddRefusesRequestsPastThirtyTwoBits) {
  // Pieces of 2^28 bytes. Seven of them total 1879048192, which fits a signed 32-bit offset. An
  // eighth would reach 2^31, one past INT32_MAX, so the eighth addition is refused and the seven
  // earlier ones stay.
  const int64_t pieceLength = 268435456;
  Load("{\"files\":[{\"name\":\"big\",\"size\":" + std::to_string(9 * pieceLength) + "}]," +
       Pieces(9, static_cast<int32_t>(pieceLength)) + "}");
  for (int32_t index = 0; index < 7; ++index) ASSERT_TRUE(StorageRequest_IndexAdd(request_, index)) << index;
  EXPECT_FALSE(StorageRequest_IndexAdd(request_, 7));
  EXPECT_EQ(StorageRequest_GetLength(request_), 7 * pieceLength);
  EXPECT_EQ(Members().size(), 7u);
  EXPECT_EQ(StorageRequest_GetIndexStart(request_), -1);
}

TEST_F(StorageRequestTest, VCDiffStepsRunOnlyWithTheirFlag) {
  Load("{\"files\":[{\"name\":\"a\",\"size\":32}]," + Pieces(2, 16) + "}");
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
  ASSERT_TRUE(StorageRequest_Alloc(request_));
  PutContents("not a window at all");
  int32_t sourceIndex = -7;
  int32_t sourceCount = -7;
  // Without the vcdiff flag both steps do nothing and return true, and sourceIndex keeps its -7.
  EXPECT_TRUE(StorageRequest_VCDiffLoad(request_, &sourceIndex, &sourceCount));
  EXPECT_EQ(sourceIndex, -7);
  EXPECT_TRUE(StorageRequest_VCDiffInflate(request_));
  StorageRequest_SetFlags(request_, kStorageFlagVCDiff);
  // With the flag set, bytes that are not a window make both steps fail. The flag stays set and
  // the content is unchanged, so a caller can still see the piece is undecoded.
  EXPECT_FALSE(StorageRequest_VCDiffLoad(request_, &sourceIndex, &sourceCount));
  EXPECT_FALSE(StorageRequest_VCDiffInflate(request_));
  EXPECT_TRUE(StorageRequest_HasFlag(request_, kStorageFlagVCDiff));
  EXPECT_EQ(Contents(), "not a window at all");
}

// Two requests compare equal when their members map the same file bytes, piece by piece.
TEST_F(StorageRequestTest, CompareMatchesMembersByFileBytes) {
  Load("{\"files\":[{\"name\":\"a\",\"size\":6},{\"name\":\"b\",\"size\":20},{\"name\":\"c\",\"size\":6}]," +
       Pieces(2, 16) + "}");
  void* other = nullptr;
  ASSERT_TRUE(StorageRequest_Create(&other));
  StorageRequest_SetMetaFileHandle(other, metafile_);
  // Two requests with no members do not compare equal, so an empty request never matches another.
  EXPECT_FALSE(StorageRequest_Compare(request_, other));  // no members on either side
  ASSERT_TRUE(StorageRequest_IndexAdd(request_, 1));
  ASSERT_TRUE(StorageRequest_IndexAdd(other, 1));
  EXPECT_TRUE(StorageRequest_Compare(request_, other));
  StorageRequest_Reset(other);
  ASSERT_TRUE(StorageRequest_IndexAdd(other, 0));
  // The other request maps piece 0 (a, b's first 10 bytes) instead of piece 1, so the file bytes
  // differ.
  EXPECT_FALSE(StorageRequest_Compare(request_, other));
  ASSERT_TRUE(StorageRequest_IndexAdd(other, 1));
  EXPECT_FALSE(StorageRequest_Compare(request_, other));  // other runs on past the first's members
  StorageRequest_Release(&other);
}

// ---- Piece header ----

struct HeaderCase {
  const char* label;
  Bytes bytes;
  bool removed;
  int32_t flags;
  int32_t remaining;
};

TEST_F(StorageRequestTest, HeaderRemove) {
  // The four signature bytes are followed by a two-byte flag field. For the delta flag, five more
  // bytes follow. The delta label reads them as a four-byte piece index, 7, and a one-byte count,
  // 2, which name pieces 7 and 8, so that header is 4 + 2 + 5 = 11 bytes.
  const Bytes signature("\x6e\x2b\x3b\x61", 4);
  const HeaderCase cases[] = {
      {"padded gzip piece, 6-byte header", signature + Bytes("\x00\x03", 2) + "payload", true, 3, 7},
      {"delta against pieces 7 and 8, 11-byte header", signature + Bytes("\x00\x04\x00\x00\x00\x07\x02", 7) + "xy", true,
       4, 2},
      {"unknown bits are kept", signature + Bytes("\x01\x01", 2), true, 0x101, 0},
      {"other first bytes: no header", Bytes("\x6e\x2b\x3b\x62\x00\x03zz", 8), false, 1, 8},
      {"delta header cut short: no header", signature + Bytes("\x00\x04\x00\x00", 4), false, 1, 8},
      {"signature alone: no header", signature, false, 1, 4},
  };
  Load("{\"files\":[{\"name\":\"a\",\"size\":32}]," + Pieces(2, 16) + "}");
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    StorageRequest_Reset(request_);
    ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
    ASSERT_TRUE(StorageRequest_Alloc(request_));
    PutContents(c.bytes);
    EXPECT_EQ(StorageRequest_HeaderRemove(request_), c.removed);
    // When a header is removed, its flag field becomes the request's flags. When none is found,
    // the flags keep the value the reset request already had and the content stays whole.
    EXPECT_EQ(StorageRequest_GetFlags(request_), c.flags);
    EXPECT_EQ(StorageRequest_GetContentLength(request_), c.remaining);
    if (!c.removed) {
      EXPECT_EQ(Contents(), c.bytes);
    }
  }
}

// ---- gzip and zlib ----

class StorageRequestFilesTest : public StorageRequestTest {
 protected:
  Bytes Tool(const std::vector<std::string>& arguments) {
    int status = -1;
    // Runs an external program and returns its standard output. A nonzero exit status fails the
    // test with the program's name.
    Bytes output = TestRunProgramOutput(arguments, &status);
    EXPECT_EQ(status, 0) << arguments[0];
    return output;
  }
  TestTempDir dir_;
};

Bytes RawDeflate(const Bytes& bytes) {
  z_stream stream{};
  // A negative window size (-15) makes zlib write raw deflate with no gzip or zlib header. This
  // stream is the one that must be refused.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // 64 bytes more than the input leaves room for deflate's framing overhead on a 32-byte input.
  Bytes out(bytes.size() + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(StorageRequestFilesTest, GZipInflate) {
  Bytes stream;
  LoadFixture(&stream);
  std::string plainPath = dir_.File("piece");
  TestWriteFile(plainPath, stream);
  std::string oversizedPath = dir_.File("oversized");
  // 33 bytes: one byte more than the two 16-byte pieces allow.
  TestWriteFile(oversizedPath, stream + "x");
  TestWriteFile(dir_.File("big"), Bytes(100000, 'z'));
  struct Case {
    const char* label;
    Bytes compressed;
    bool ok;
  };
  const Case cases[] = {
      {"gzip -c", Tool({"gzip", "-c", plainPath}), true},
      {"pigz -z (zlib framing)", Tool({"pigz", "-z", "-c", plainPath}), true},
      {"raw deflate is refused", RawDeflate(stream), false},
      {"one byte more than the pieces is refused", Tool({"gzip", "-c", oversizedPath}), false},
      {"far more than the buffer is refused", Tool({"gzip", "-c", dir_.File("big")}), false},
      {"truncated gzip is refused", Tool({"gzip", "-c", plainPath}).substr(0, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StorageRequest_Reset(request_);
    ASSERT_TRUE(StorageRequest_IndexAdd(request_, 0));
    ASSERT_TRUE(StorageRequest_IndexAdd(request_, 1));
    ASSERT_TRUE(StorageRequest_Alloc(request_));
    // The compressed input is copied into the request's own block, so anything larger would not
    // fit. The case is reported and skipped instead.
    if (c.compressed.size() > static_cast<size_t>(StorageRequest_AllocSize(request_))) {
      ADD_FAILURE() << "fixture larger than the buffer";
      continue;
    }
    PutContents(c.compressed);
    StorageRequest_SetFlags(request_, kStorageFlagPad | kStorageFlagGZip);
    int32_t status = StorageRequest_GZipInflate(request_);
    // Success is a status of 0. On failure the gzip flag stays set, so the piece still reads as
    // compressed.
    EXPECT_EQ(status == 0, c.ok) << status;
    EXPECT_EQ(StorageRequest_HasFlag(request_, kStorageFlagGZip), !c.ok);
    if (c.ok) {
      EXPECT_EQ(Contents(), stream);
      int32_t failed = 0;
      EXPECT_TRUE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
    }
  }
}

// ---- AES piece containers ----

struct ContainerParts {
  std::string password = "secret";
  int32_t iterations = 1000;
  Bytes salt = Bytes("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  Bytes iv = Pattern(16, 9);
  Bytes checkPlain = Pattern(32, 3);
  std::string checkHash = "SHA256";
  std::string containerHash = "SHA256";
  int32_t padCount = -1;          // -1: enough to fill the last block
  int32_t checkLengthField = -1;  // -1: the real length
  int32_t cutCipher = 0;          // bytes dropped from the end of the ciphertext
};

class StorageRequestAESTest : public StorageRequestFilesTest {
 protected:
  // PBKDF2 and AES-256-CBC by openssl; the container's framing by hand, as its layout gives it.
  Bytes MakeContainer(const ContainerParts& parts, const Bytes& plain) {
    // Derives the 32-byte key by PBKDF2 with SHA-1, from the password, the hex salt and the
    // iteration count. The hex key that openssl prints is read back with FromHex.
    Bytes key = FromHex(Tool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt",
                              "pass:" + parts.password, "-kdfopt", "hexsalt:" + Hex(parts.salt), "-kdfopt",
                              "iter:" + std::to_string(parts.iterations), "PBKDF2"}));
    EXPECT_EQ(key.size(), 32u);
    // Pads the plaintext up to whole 16-byte blocks: a 32-byte plain needs (16 - 0) % 16 = 0
    // bytes, and a 27-byte plain needs 5.
    int32_t padCount = parts.padCount >= 0 ? parts.padCount : (16 - plain.size() % 16) % 16;
    Bytes payload = plain + Bytes(padCount, '\x55');
    std::string inPath = dir_.File("chain");
    TestWriteFile(inPath, parts.checkPlain + payload);
    // The check plaintext and the payload are encrypted as one CBC chain with no padding. The
    // check's ciphertext is the head of the chain, and the payload's first block chains from the
    // check's last block.
    Bytes chain = Tool({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", Hex(key), "-iv", Hex(parts.iv), "-in", inPath});
    EXPECT_EQ(chain.size(), parts.checkPlain.size() + payload.size());
    const HashInterfaceStruct* checkHash = nullptr;
    Hash_InterfaceFromName(parts.checkHash.c_str(), &checkHash);
    // When the named hash is not known, 32 zero bytes fill the digest slot, so the rest of the
    // layout keeps its offsets.
    Bytes checkDigest = checkHash ? Sha(checkHash, parts.checkPlain) : Bytes(32, '\0');
    auto be = [](uint32_t value, int size) {
      Bytes out;
      for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
      return out;
    };
    uint32_t checkLength = parts.checkLengthField >= 0 ? parts.checkLengthField : parts.checkPlain.size();
    // All fields are big-endian. In order: a 2-byte iteration count, the salt and the IV each
    // after a 2-byte length, the 2-byte check length and the check ciphertext, a 1-byte hash name
    // length, the name and the check digest, the 1-byte pad count, and the 4-byte ciphertext
    // length and the ciphertext. cutCipher shortens both the length field and the bytes.
    Bytes body = be(parts.iterations, 2) + be(parts.salt.size(), 2) + parts.salt + be(parts.iv.size(), 2) + parts.iv +
                 be(checkLength, 2) + chain.substr(0, parts.checkPlain.size()) +
                 be(parts.checkHash.size(), 1) + parts.checkHash + checkDigest + be(padCount, 1) +
                 be(payload.size() - parts.cutCipher, 4) +
                 chain.substr(parts.checkPlain.size(), payload.size() - parts.cutCipher);
    const HashInterfaceStruct* containerHash = nullptr;
    Hash_InterfaceFromName(parts.containerHash.c_str(), &containerHash);
    // The container digest covers the whole body before it, and follows a 1-byte length and the
    // hash name.
    return body + be(parts.containerHash.size(), 1) + parts.containerHash +
           (containerHash ? Sha(containerHash, body) : Bytes(32, '\0'));
  }

  int32_t Decrypt(const Bytes& container, const std::string& password) {
    StorageRequest_Reset(request_);
    EXPECT_TRUE(StorageRequest_IndexAdd(request_, 0));
    EXPECT_TRUE(StorageRequest_IndexAdd(request_, 1));
    EXPECT_TRUE(StorageRequest_Alloc(request_));
    PutContents(container);
    // Both the padded and the AES flags are set, so decryption runs on a request whose pieces are
    // padded, as in the fixture.
    StorageRequest_SetFlags(request_, kStorageFlagPad | kStorageFlagAES256);
    return StorageRequest_AESDecrypt(request_, 256, password.c_str(), static_cast<int32_t>(password.size()));
  }
};

TEST_F(StorageRequestAESTest, RightPasswordGivesThePlainPiece) {
  Bytes stream;
  LoadFixture(&stream);
  ContainerParts parts;
  Bytes container = MakeContainer(parts, stream);
  EXPECT_EQ(Decrypt(container, "secret"), kStorageRequestAESOk);
  EXPECT_FALSE(StorageRequest_HasFlag(request_, kStorageFlagAES256));
  EXPECT_EQ(Contents(), stream);  // X - 5 bytes: the pad count is cut off
  int32_t failed = 0;
  EXPECT_TRUE(StorageRequest_Verify(request_, MetaFile_GetPieceListHandle(metafile_), &failed));
}

TEST_F(StorageRequestAESTest, PadCountIsCutFromThePlaintext) {
  Bytes stream;
  LoadFixture(&stream);
  ContainerParts parts;
  parts.padCount = 5;
  // 27 bytes of plaintext plus 5 pad bytes make 32, two whole blocks. After decryption the 5 bytes
  // are dropped and 27 remain.
  Bytes plain = stream.substr(0, 27);
  EXPECT_EQ(Decrypt(MakeContainer(parts, plain), "secret"), kStorageRequestAESOk);
  EXPECT_EQ(StorageRequest_GetContentLength(request_), 27);  // X - 5
  EXPECT_EQ(Contents(), plain);
}

TEST_F(StorageRequestAESTest, FailuresLeaveTheContainerAsItWas) {
  Bytes stream;
  LoadFixture(&stream);
  ContainerParts parts;
  Bytes good = MakeContainer(parts, stream);
  // Counted from the end of the container: the 32 digest bytes, the 6 bytes of "SHA256", the
  // 1-byte name length, and the 32 ciphertext bytes (the 32-byte stream needs no padding). This
  // gives the first ciphertext byte. Flipping a byte there breaks only the container digest.
  size_t cipherStart = good.size() - 1 - 6 - 32 - stream.size();
  Bytes flipped = good;
  flipped[cipherStart + 3] ^= 0x40;
  ContainerParts longCheck;
  longCheck.checkPlain = Pattern(336, 4);
  ContainerParts oddCheck;
  // The field says 24 while 32 check bytes are stored, and 24 is not a whole number of 16-byte
  // blocks.
  oddCheck.checkLengthField = 24;
  ContainerParts sha3;
  sha3.checkHash = "SHA3";
  ContainerParts unknownContainerHash;
  unknownContainerHash.containerHash = "WHIRL";
  ContainerParts oddPad;
  oddPad.padCount = 0;
  // A pad count of 0 with 3 ciphertext bytes removed leaves 29 bytes, which is not whole blocks.
  oddPad.cutCipher = 3;  // ciphertext no longer whole blocks
  struct Case {
    const char* label;
    Bytes container;
    std::string password;
    int32_t code;
  };
  const Case cases[] = {
      {"wrong password", good, "Secret", kStorageRequestAESWrongPassword},
      {"a flipped ciphertext byte fails the container digest", flipped, "secret", kStorageRequestAESDigestMismatch},
      {"check length 336", MakeContainer(longCheck, stream), "secret", kStorageRequestAESMalformed},
      {"check length 24", MakeContainer(oddCheck, stream), "secret", kStorageRequestAESMalformed},
      {"check hash SHA3", MakeContainer(sha3, stream), "secret", kStorageRequestAESMalformed},
      {"unknown container hash", MakeContainer(unknownContainerHash, stream), "secret", kStorageRequestAESMalformed},
      {"cut short", good.substr(0, good.size() - 1), "secret", kStorageRequestAESMalformed},
      {"ciphertext length not whole blocks", MakeContainer(oddPad, stream), "secret",
       kStorageRequestAESMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Decrypt(c.container, c.password), c.code);
    // On every failure the AES flag and the buffer stay exactly as before, so the encrypted piece
    // remains intact.
    EXPECT_TRUE(StorageRequest_HasFlag(request_, kStorageFlagAES256));
    EXPECT_EQ(Contents(), c.container);
  }
}

TEST_F(StorageRequestAESTest, KeyIsDerivedOncePerPasswordAndSalt) {
  Bytes stream;
  LoadFixture(&stream);
  ContainerParts parts;
  Bytes container = MakeContainer(parts, stream);
  // The cache is cleared first, so the counter difference counts only the derivations in this
  // test.
  StorageRequest_ClearKeyCache();
  int64_t before = StorageRequest_GetKeyDerivationCount();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Decrypt(container, "secret"), kStorageRequestAESOk);
    EXPECT_EQ(Contents(), stream);
  }
  EXPECT_EQ(StorageRequest_GetKeyDerivationCount() - before, 1);
  EXPECT_EQ(Decrypt(container, "other"), kStorageRequestAESWrongPassword);
  // A new password with the same salt misses the cache. So does the same password with a new salt,
  // which is the third derivation below.
  EXPECT_EQ(StorageRequest_GetKeyDerivationCount() - before, 2);
  ContainerParts salted;
  salted.salt = "another salt";
  EXPECT_EQ(Decrypt(MakeContainer(salted, stream), "secret"), kStorageRequestAESOk);
  EXPECT_EQ(StorageRequest_GetKeyDerivationCount() - before, 3);
}

TEST(StorageRequestDeathTest, KeyLengthNotAMultipleOfTheBlockAborts) {
  TestCore_Init();
  void* request = nullptr;
  ASSERT_TRUE(StorageRequest_Create(&request));
  StorageRequest_SetFlags(request, kStorageFlagAES256);
  // 250 bits is not a whole number of cipher blocks, so decryption stops with the assertion
  // message instead of returning an error code.
  EXPECT_DEATH(StorageRequest_AESDecrypt(request, 250, "x", 1),
               "Assertion failed \\(Bits % AES_BLOCKSIZE == 0\\) Bits must be a multiple of AES_BLOCKSIZE");
  StorageRequest_Release(&request);
}

TEST(StorageRequestDeathTest, OutstandingPointerAtResetAborts) {
  TestCore_Init();
  void* request = nullptr;
  ASSERT_TRUE(StorageRequest_Create(&request));
  // The metafile and pointer are created inside the death statement, so they exist only in the
  // child process that aborts. The parent keeps only the bare request it releases.
  EXPECT_DEATH(
      {
        void* metafile = nullptr;
        MetaFile_Create(&metafile);
        std::string text = "{\"files\":[{\"name\":\"a\",\"size\":16}]," + Pieces(1, 16) + "}";
        int32_t code = 0;
        int32_t extended = 0;
        MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended);
        StorageRequest_SetMetaFileHandle(request, metafile);
        StorageRequest_IndexAdd(request, 0);
        StorageRequest_Alloc(request);
        uint8_t* pointer = nullptr;
        StorageRequest_GetPointerAt(request, 0, &pointer);
        StorageRequest_Reset(request);
      },
      "Reference to buffer not released before being reset");
  StorageRequest_Release(&request);
}

}  // namespace
