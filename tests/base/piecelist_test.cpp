// The piece list: its streaming fill from "pieces" values, digest lookups, and the arithmetic
// between stream offsets and piece indexes.
#include "base/piecelist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/json.h"
#include "tests/base/metafile-test-support.h"
#include "tests/core/test-support.h"

namespace {

class PieceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(PieceList_Create(&list_));
  }
  void TearDown() override { PieceList_Release(&list_); }

  // Every value is passed as a JSON string; the error code is left for the caller to check.
  bool Add(const std::string& path, const std::string& value, int32_t* errorCode) {
    return PieceList_MemberAddByValue(list_, path.c_str(), kJSONTypeString, value.c_str(),
                                      static_cast<int32_t>(value.size()), errorCode);
  }
  void AddDigests(int32_t count, int32_t length) {
    for (int32_t i = 0; i < count; i++) {
      int32_t errorCode = 0;
      ASSERT_TRUE(Add("pieces\\digests\\" + std::to_string(i), basetest::DigestBase64(length, i), &errorCode));
    }
  }

  void* list_ = nullptr;
};

// "0x100" is read as a piece length of 256, the total counts the three digests, "no" turns hash
// padding off, and the sha256 algorithm has a 32-byte digest.
TEST_F(PieceListTest, DefaultsAndReset) {
  int32_t errorCode = 0;
  ASSERT_TRUE(Add("pieces\\size", "0x100", &errorCode));
  ASSERT_TRUE(Add("pieces\\algorithm", "sha256", &errorCode));
  ASSERT_TRUE(Add("pieces\\hashPadding", "no", &errorCode));
  AddDigests(3, 32);
  int32_t length = 0;
  int32_t total = 0;
  bool hashPadding = true;
  char algorithm[32] = "";
  PieceList_GetPieceLength(list_, &length);
  PieceList_GetPieceTotal(list_, &total);
  PieceList_GetHashPadding(list_, &hashPadding);
  PieceList_GetAlgorithmName(list_, algorithm, sizeof algorithm);
  EXPECT_EQ(length, 256);
  EXPECT_EQ(total, 3);
  EXPECT_FALSE(hashPadding);
  EXPECT_STREQ(algorithm, "sha256");
  const HashInterfaceStruct* hash = nullptr;
  ASSERT_TRUE(PieceList_GetAlgorithm(list_, &hash));
  EXPECT_EQ(hash->DigestSize, 32);

  // Reset restores every default: the default piece length, no pieces, hash padding on, algorithm
  // name "SHA1", and a digest length of 0 until a digest is added.
  PieceList_Reset(list_);
  PieceList_GetPieceLength(list_, &length);
  PieceList_GetPieceTotal(list_, &total);
  PieceList_GetHashPadding(list_, &hashPadding);
  PieceList_GetAlgorithmName(list_, algorithm, sizeof algorithm);
  int32_t digestLength = -1;
  PieceList_GetDigestLength(list_, &digestLength);
  EXPECT_EQ(length, kPieceListDefaultLength);
  EXPECT_EQ(total, 0);
  EXPECT_TRUE(hashPadding);
  EXPECT_STREQ(algorithm, "SHA1");
  EXPECT_EQ(digestLength, 0);
}

// An unknown name is accepted when added and only fails when the algorithm is looked up. The
// pointer is preset to SHA1_INTERFACE so the test can see it being cleared to nullptr.
TEST_F(PieceListTest, UnknownAlgorithmIsFoundOnUse) {
  int32_t errorCode = 0;
  ASSERT_TRUE(Add("pieces\\algorithm", "WHIRLPOOL", &errorCode));
  const HashInterfaceStruct* hash = &SHA1_INTERFACE;
  EXPECT_FALSE(PieceList_GetAlgorithm(list_, &hash));
  EXPECT_EQ(hash, nullptr);
}

// The name is cut to 319 characters even though the caller's buffer holds 512, so the limit is in
// the list and not in the caller.
TEST_F(PieceListTest, AlgorithmNameIsCutTo319Characters) {
  int32_t errorCode = 0;
  ASSERT_TRUE(Add("pieces\\algorithm", std::string(400, 'x'), &errorCode));
  char algorithm[512] = "";
  PieceList_GetAlgorithmName(list_, algorithm, sizeof algorithm);
  EXPECT_EQ(std::string(algorithm), std::string(319, 'x'));
}

// The first digest sets the digest length; the second is accepted only if it decodes to the same
// length.
struct DigestFillCase {
  const char* label;
  const char* first;
  const char* second;
  bool secondAccepted;
};

// SHA-1 sized digests: "AAAA..." is 20 zero bytes.
constexpr DigestFillCase kDigestFillCases[] = {
    {"same length", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "//////////////////////////8=", true},
    {"shorter than the first", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAA", false},
    {"longer than the first", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
    {"not Base64", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAA*AAA=", false},
    {"empty", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", false},
    {"more than 64 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=",
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
};

// Each case resets the list, so its first digest sets the length afresh. A refused second digest
// returns false, sets kJSONErrorBuild and leaves the total at 1.
TEST_F(PieceListTest, DigestFill) {
  for (const DigestFillCase& c : kDigestFillCases) {
    SCOPED_TRACE(c.label);
    PieceList_Reset(list_);
    int32_t errorCode = 0;
    ASSERT_TRUE(Add("pieces\\digests\\0", c.first, &errorCode));
    EXPECT_EQ(Add("pieces\\digests\\1", c.second, &errorCode), c.secondAccepted);
    EXPECT_EQ(errorCode, c.secondAccepted ? 0 : kJSONErrorBuild);
    int32_t total = 0;
    PieceList_GetPieceTotal(list_, &total);
    EXPECT_EQ(total, c.secondAccepted ? 2 : 1);
  }
}

// The digest array report, an unknown field and the object report are all accepted without
// changing the total or the piece length, and none of them sets an error code.
TEST_F(PieceListTest, ArrayReportAndOtherFieldsAreIgnored) {
  int32_t errorCode = 0;
  EXPECT_TRUE(Add("pieces\\digests", "", &errorCode));
  EXPECT_TRUE(Add("pieces\\other", "x", &errorCode));
  EXPECT_TRUE(Add("pieces", "", &errorCode));
  int32_t total = -1;
  int32_t length = 0;
  PieceList_GetPieceTotal(list_, &total);
  PieceList_GetPieceLength(list_, &length);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(length, kPieceListDefaultLength);
  EXPECT_EQ(errorCode, 0);
}

// Indexes 0 and 249 are the ends of the list; 99, 100 and 101 are probed around 100. Byte 0 of
// digest i is (i * 131) & 0xFF, and because 131 is odd this differs for every i below 256. A
// lookup by value therefore finds exactly one index.
TEST_F(PieceListTest, DigestsByIndexAndByValue) {
  AddDigests(250, 20);
  int32_t total = 0;
  PieceList_GetPieceTotal(list_, &total);
  ASSERT_EQ(total, 250);
  for (int32_t i : {0, 99, 100, 101, 249}) {
    SCOPED_TRACE(i);
    unsigned char digest[64] = {};
    PieceList_GetDigestByIndex(list_, i, digest, sizeof digest);
    unsigned char expected[20];
    for (int32_t b = 0; b < 20; b++) expected[b] = static_cast<unsigned char>((i * 131 + b * 7) & 0xFF);
    EXPECT_EQ(0, memcmp(digest, expected, 20));
    EXPECT_TRUE(PieceList_CompareByIndex(list_, i, expected, 20));
    // Comparing only 19 bytes fails: the length given must match the digest length.
    EXPECT_FALSE(PieceList_CompareByIndex(list_, i, expected, 19));
    int32_t index = -2;
    EXPECT_TRUE(PieceList_GetIndexByDigest(list_, expected, &index));
    EXPECT_EQ(index, i);  // the pattern repeats only after 256 digests
    char text[64] = "";
    PieceList_GetDigestStringByIndex(list_, i, text, sizeof text);
    // The text form is the hex of the 20 bytes, 40 characters, which fits the 64-byte buffer.
    EXPECT_EQ(std::string(text), TestHex(std::string(reinterpret_cast<char*>(expected), 20)));
  }
  unsigned char absent[20] = {1, 2, 3};
  int32_t index = 7;
  EXPECT_FALSE(PieceList_GetIndexByDigest(list_, absent, &index));
  // A failed lookup sets the index to -1 rather than leaving the caller's 7.
  EXPECT_EQ(index, -1);
  // A short buffer gets the digest's first bytes only.
  unsigned char head[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Only the first 2 bytes are written: head[0] is byte 0 of digest 1, which is 131, and head[2]
  // keeps 0xEE.
  PieceList_GetDigestByIndex(list_, 1, head, 2);
  EXPECT_EQ(head[0], 131 & 0xFF);
  EXPECT_EQ(head[2], 0xEE);
}

TEST_F(PieceListTest, EmptyListFindsNoDigest) {
  unsigned char digest[20] = {};
  int32_t index = 3;
  EXPECT_FALSE(PieceList_GetIndexByDigest(list_, digest, &index));
  EXPECT_EQ(index, -1);
}

using PieceListDeathTest = PieceListTest;

// With two digests, index 2 and index -1 are out of range and abort; the getter of the text form
// checks the same bound.
TEST_F(PieceListDeathTest, DigestIndexOutOfBoundsAborts) {
  AddDigests(2, 20);
  unsigned char digest[20];
  char text[64];
  EXPECT_DEATH(PieceList_GetDigestByIndex(list_, 2, digest, sizeof digest),
               "Assertion failed \\(Index >= 0 && Index < PieceList->PieceTotal\\) Index out of bounds");
  EXPECT_DEATH(PieceList_GetDigestByIndex(list_, -1, digest, sizeof digest), "Index out of bounds");
  EXPECT_DEATH(PieceList_GetDigestStringByIndex(list_, 5, text, sizeof text), "Index out of bounds");
}

TEST_F(PieceListDeathTest, WrongHandleAborts) {
  void* other = nullptr;
  int32_t length = 0;
  // A null handle and a zeroed buffer that is not a list fail different checks with different
  // messages.
  EXPECT_DEATH(PieceList_GetPieceLength(other, &length), "Pointer is NULL");
  char notAList[64] = {};
  EXPECT_DEATH(PieceList_GetPieceLength(notAList, &length), "Class mismatch pointer");
}

// Offsets and indexes of a list with piece length 16 and 3 pieces: the first and last byte of
// every piece, ranges that cross pieces, and ranges beyond the end with and without clamping.
struct IndexRangeCase {
  const char* label;
  int64_t offset;
  int64_t length;
  bool clamp;
  int32_t first;
  int32_t last;
};

// The end byte is offset + length, and indexes are bytes / 16. "whole piece 1" is 16 to 31, which
// is piece 1. "beyond the end" is 48 to 88, giving 3 and 88 / 16 = 5 without clamping, or the last
// piece, 2, with clamping. A start of -16 is clamped to piece 0. 1 << 34 bytes give piece 1 << 30.
constexpr IndexRangeCase kIndexRangeCases[] = {
    {"first byte of piece 0", 0, 0, false, 0, 0},
    {"last byte of piece 0", 15, 0, false, 0, 0},
    {"first byte of piece 1", 16, 0, false, 1, 1},
    {"last byte of piece 1", 31, 0, false, 1, 1},
    {"first byte of piece 2", 32, 0, false, 2, 2},
    {"last byte of piece 2", 47, 0, false, 2, 2},
    {"whole piece 1", 16, 15, false, 1, 1},
    {"piece 0 and one byte of piece 1", 0, 16, false, 0, 1},
    {"last byte of 0 to first of 2", 15, 17, false, 0, 2},
    {"beyond the end", 48, 40, false, 3, 5},
    {"beyond the end, clamped", 48, 40, true, 2, 2},
    {"negative start, clamped", -16, 0, true, 0, 0},
    {"beyond 32 bits of bytes", int64_t{1} << 34, 0, false, 1 << 30, 1 << 30},
};

TEST_F(PieceListTest, IndexRangeByOffset) {
  int32_t errorCode = 0;
  ASSERT_TRUE(Add("pieces\\size", "16", &errorCode));
  AddDigests(3, 20);
  for (const IndexRangeCase& c : kIndexRangeCases) {
    SCOPED_TRACE(c.label);
    int32_t first = -9;
    int32_t last = -9;
    PieceList_GetIndexRangeByOffset(list_, c.offset, c.length, c.clamp, &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    int32_t only = -9;
    // The first index may be skipped by passing nullptr, and the last is still written.
    PieceList_GetIndexRangeByOffset(list_, c.offset, c.length, c.clamp, nullptr, &only);
    EXPECT_EQ(only, c.last);
  }
  for (int32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    int64_t start = -1;
    int64_t end = -1;
    PieceList_GetStartOffset(list_, i, &start);
    PieceList_GetEndOffset(list_, i, &end);
    EXPECT_EQ(start, 16 * i);
    EXPECT_EQ(end, 16 * i + 15);
    int32_t index = -1;
    PieceList_GetIndexByOffset(start, 16, &index);
    EXPECT_EQ(index, i);
    PieceList_GetIndexByOffset(end, 16, &index);
    EXPECT_EQ(index, i);
    int64_t offset = -1;
    PieceList_GetOffsetByIndex(i, 16, &offset);
    EXPECT_EQ(offset, start);
  }
  int32_t index = -1;
  // A piece length of 0 gives index 0 for any offset instead of dividing.
  PieceList_GetIndexByOffset(100, 0, &index);
  EXPECT_EQ(index, 0);
  int64_t offset = 0;
  // (1 << 30) * (1 << 28) = 1 << 58 is computed in 64 bits without overflowing.
  PieceList_GetOffsetByIndex(1 << 30, 1 << 28, &offset);
  EXPECT_EQ(offset, int64_t{1} << 58);
}

}  // namespace
