// Tests of the bit field: bit order and byte forms, counts kept exact by every operation, ranges,
// searches, set operations, text forms and the aborts of misuse.
#include "core/bitfield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hashtbl.h"
#include "tests/core/test-support.h"

namespace {

// Each test gets a fresh field after TestCore_Init. TearDown deletes the field unless a test has
// already released it and left the pointer null. A failed ASSERT inside Make ends only Make, not
// the test that called it.
class BitFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(BitField_Create(&field_));
  }
  void TearDown() override {
    if (field_ != nullptr) BitField_Delete(&field_);
  }
  void Make(int32_t bits) { ASSERT_TRUE(BitField_SetTotalBits(field_, bits)); }
  // BufferWrite receives exactly the length that GetTotalBytes reports. The death test shows that
  // any other length fails an assertion.
  std::vector<uint8_t> Bytes() {
    int32_t length = 0;
    BitField_GetTotalBytes(field_, &length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    BitField_BufferWrite(field_, bytes.data(), length);
    return bytes;
  }
  // The length from ToHexStringLength counts the terminator. Copying through c_str() drops that
  // NUL and anything after it.
  std::string Hex() {
    int32_t size = 0;
    BitField_ToHexStringLength(field_, &size);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_TRUE(BitField_ToHexString(field_, text.data(), size));
    return text.c_str();
  }
  int32_t SetCount() {
    int32_t count = -1;
    BitField_GetNonZeroBits(field_, &count);
    return count;
  }
  void* field_ = nullptr;
};

// Bits run from the top of each byte down. Bit 0 is 0x80 of byte 0, and bit 9 is the second bit of
// byte 1, which is 0x40. Ten bits take two bytes.
TEST_F(BitFieldTest, BitNineOfTenLivesUnderMask0x40OfTheSecondByte) {
  Make(10);
  int32_t bytes = 0;
  ASSERT_TRUE(BitField_GetTotalBytes(field_, &bytes));
  EXPECT_EQ(bytes, 2);
  ASSERT_TRUE(BitField_Set(field_, 9));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x00, 0x40}));
  EXPECT_EQ(Hex(), "0040");
  ASSERT_TRUE(BitField_Set(field_, 0));
  EXPECT_EQ(Hex(), "8040");
}

// Setting a bit that is already set, or clearing one that is already clear, leaves the count
// alone. Together the zero and set counts make up the total.
TEST_F(BitFieldTest, CountsChangeOnlyWhenABitChanges) {
  Make(16);
  BitField_Set(field_, 3);
  BitField_Set(field_, 3);
  EXPECT_EQ(SetCount(), 1);
  BitField_Clear(field_, 4);
  EXPECT_EQ(SetCount(), 1);
  BitField_Clear(field_, 3);
  EXPECT_EQ(SetCount(), 0);
  int32_t zeros = -1;
  BitField_GetZeroBits(field_, &zeros);
  EXPECT_EQ(zeros, 16);
}

// The last byte has six spare bits past the total. SetAll leaves them clear (0xC0), and so does
// Invert. After bit 1 is set and the field inverted, the bytes are 1011 1111 = 0xBF and 0xC0, with
// 9 bits set.
TEST_F(BitFieldTest, SetAllStopsAtTheTotalAndInvertComesBackToZero) {
  Make(10);
  ASSERT_TRUE(BitField_SetAll(field_));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xFF, 0xC0}));
  EXPECT_EQ(SetCount(), 10);
  EXPECT_TRUE(BitField_IsFull(field_));
  ASSERT_TRUE(BitField_Invert(field_));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(SetCount(), 0);
  EXPECT_TRUE(BitField_IsEmpty(field_));
  BitField_Set(field_, 1);
  BitField_Invert(field_);
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xBF, 0xC0}));
  EXPECT_EQ(SetCount(), 9);
  BitField_ClearAll(field_);
  EXPECT_EQ(SetCount(), 0);
}

struct RangeCase {
  const char* label;
  int32_t start;
  int32_t count;
  std::vector<uint8_t> bytes;
  int32_t setCount;
};

// A range is cut off at the total, so 8 + 100 sets only bits 8 and 9. A start equal to the total
// is accepted and does nothing, even though IsValidRange rejects 10. An empty range counts as both
// set and clear.
TEST_F(BitFieldTest, RangesStopAtTheTotal) {
  const RangeCase cases[] = {
      {"runs past the end: bits 8 and 9 only", 8, 100, {0x00, 0xC0}, 2},
      {"inside one byte", 1, 3, {0x70, 0x00}, 3},
      {"across the byte boundary", 6, 3, {0x03, 0x80}, 3},
      {"empty count", 4, 0, {0x00, 0x00}, 0},
      {"start at the total", 10, 5, {0x00, 0x00}, 0},
  };
  Make(10);
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    BitField_ClearAll(field_);
    ASSERT_TRUE(BitField_SetRange(field_, c.start, c.count));
    EXPECT_EQ(Bytes(), c.bytes);
    EXPECT_EQ(SetCount(), c.setCount);
    EXPECT_TRUE(BitField_IsRangeSet(field_, c.start, c.count));
    ASSERT_TRUE(BitField_ClearRange(field_, c.start, c.count));
    EXPECT_TRUE(BitField_IsRangeClear(field_, c.start, c.count));
    EXPECT_EQ(SetCount(), 0);
  }
  // This sets bits 2 to 4. Bit 1 is clear, so the range from 1 is not set. Bit 4 is set, so the
  // range from 4 is not clear.
  BitField_SetRange(field_, 2, 3);
  EXPECT_FALSE(BitField_IsRangeSet(field_, 1, 3));
  EXPECT_FALSE(BitField_IsRangeClear(field_, 4, 6));
  EXPECT_TRUE(BitField_IsValidRange(field_, 9));
  EXPECT_FALSE(BitField_IsValidRange(field_, 10));
  EXPECT_FALSE(BitField_IsValidRange(field_, -1));
}

// Setting the same total keeps the bits, while a new total clears them all. A negative total fails
// and leaves 20 in place.
TEST_F(BitFieldTest, ResizingClearsButTheSameSizeKeepsTheBits) {
  Make(12);
  BitField_Set(field_, 5);
  ASSERT_TRUE(BitField_SetTotalBits(field_, 12));
  EXPECT_TRUE(BitField_IsSet(field_, 5));
  ASSERT_TRUE(BitField_SetTotalBits(field_, 20));
  EXPECT_TRUE(BitField_IsClear(field_, 5));
  EXPECT_EQ(SetCount(), 0);
  EXPECT_FALSE(BitField_SetTotalBits(field_, -1));
  int32_t total = 0;
  BitField_GetTotalBits(field_, &total);
  EXPECT_EQ(total, 20);
}

// A search that finds nothing returns false and writes -1 to the index.
TEST_F(BitFieldTest, SearchesFromEitherEnd) {
  int32_t index = 7;
  Make(8);
  EXPECT_FALSE(BitField_GetFirstSet(field_, &index));
  EXPECT_EQ(index, -1);
  BitField_SetAll(field_);
  EXPECT_FALSE(BitField_GetLastClear(field_, &index));
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(BitField_GetFirstClear(field_, &index));
  BitField_ClearAll(field_);
  BitField_Set(field_, 2);
  BitField_Set(field_, 6);
  EXPECT_TRUE(BitField_GetFirstSet(field_, &index));
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(BitField_GetLastSet(field_, &index));
  EXPECT_EQ(index, 6);
  EXPECT_TRUE(BitField_GetFirstClear(field_, &index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(BitField_GetLastClear(field_, &index));
  EXPECT_EQ(index, 7);
}

// The lowest start of count clear bits, tested bit by bit through the public single-bit call.
int32_t ReferenceClearRun(void* field, int32_t count) {
  int32_t total = 0;
  BitField_GetTotalBits(field, &total);
  int32_t runLength = 0;
  for (int32_t bit = 0; bit < total; ++bit) {
    runLength = BitField_IsClear(field, bit) ? runLength + 1 : 0;
    if (runLength == count) return bit - count + 1;
  }
  return -1;
}

TEST_F(BitFieldTest, ClearRunsEdgeCases) {
  int32_t start = 7;
  // The fixture's field has no bits yet, because Make has not been called.
  EXPECT_FALSE(BitField_FindClearRun(field_, 1, &start));  // no bits at all
  EXPECT_EQ(start, -1);
  Make(130);
  EXPECT_TRUE(BitField_FindClearRun(field_, 130, &start));
  EXPECT_EQ(start, 0);
  EXPECT_FALSE(BitField_FindClearRun(field_, 131, &start));
  EXPECT_EQ(start, -1);
  EXPECT_FALSE(BitField_FindClearRun(field_, 0, &start));
  EXPECT_FALSE(BitField_FindClearRun(field_, -3, &start));
  EXPECT_EQ(start, -1);
  BitField_SetRange(field_, 0, 127);
  EXPECT_TRUE(BitField_FindClearRun(field_, 3, &start));
  EXPECT_EQ(start, 127);
  // The four bits past the total in the last byte are clear in the buffer but never free.
  EXPECT_FALSE(BitField_FindClearRun(field_, 4, &start));
  // The searches leave the bits unchanged, so the count is still that of the 127 bits set in the
  // range.
  EXPECT_EQ(SetCount(), 127);
}

// Fields of sizes around the 64-bit words, filled at random densities and with long set and
// clear stretches, answer every run length exactly as a bit-by-bit scan does.
TEST_F(BitFieldTest, ClearRunsMatchABitByBitScan) {
  // The sizes sit on either side of 8, 64 and 128 bits, so runs cross byte and word edges.
  constexpr int32_t kSizes[] = {1, 7, 8, 63, 64, 65, 127, 128, 129, 200, 300};
  std::mt19937 random(7);
  for (int32_t size : kSizes) {
    for (uint32_t density : {5u, 50u, 95u}) {
      SCOPED_TRACE(testing::Message() << size << " bits, " << density << "% set");
      // Make(0) comes first because setting the same total keeps the bits. The density loop reuses
      // each size, and without this the field would still hold the last round's bits.
      Make(0);
      Make(size);
      for (int32_t bit = 0; bit < size; ++bit)
        if (random() % 100 < density) BitField_Set(field_, bit);
      // The stretch starts somewhere in the field and can be up to 79 bits long, so it often runs
      // past the end and is cut off there. It adds a long clear run to dense fields and a long set
      // run to sparse ones.
      int32_t stretch = static_cast<int32_t>(random() % static_cast<uint32_t>(size));
      int32_t length = static_cast<int32_t>(random() % 80);
      if (density > 50)
        BitField_ClearRange(field_, stretch, length);
      else
        BitField_SetRange(field_, stretch, length);
      int32_t before = SetCount();
      // The counts run up to size + 1, and that last one can never be found. Starting start at 7
      // checks that a failure writes -1.
      for (int32_t count = 1; count <= size + 1; ++count) {
        int32_t start = 7;
        int32_t expected = ReferenceClearRun(field_, count);
        EXPECT_EQ(BitField_FindClearRun(field_, count, &start), expected >= 0) << "count " << count;
        EXPECT_EQ(start, expected) << "count " << count;
      }
      EXPECT_EQ(SetCount(), before);
    }
  }
}

// Ranges against a plain model of the bits: the bytes, the count and both range tests agree
// after every step, for ranges inside one byte, across bytes and words and past the end.
TEST_F(BitFieldTest, RangesMatchAModelOfSingleBits) {
  // The start can fall up to four bits past the 150-bit total, and the count can be as low as -5.
  // The ASSERT_TRUE expects both kinds of range to succeed and change nothing.
  constexpr int32_t kTotal = 150;
  Make(kTotal);
  std::vector<bool> model(kTotal);
  std::mt19937 random(11);
  // The loop stops at the first failure instead of repeating it for the rest of the 3000 steps.
  for (int32_t step = 0; step < 3000 && !HasFailure(); ++step) {
    int32_t start = static_cast<int32_t>(random() % (kTotal + 5));
    int32_t count = static_cast<int32_t>(random() % 90) - 5;
    bool set = random() % 2 == 0;
    ASSERT_TRUE(set ? BitField_SetRange(field_, start, count) : BitField_ClearRange(field_, start, count));
    for (int32_t bit = start; bit < std::min(start + count, kTotal); ++bit) model[bit] = set;
    std::vector<uint8_t> bytes((kTotal + 7) / 8);
    for (int32_t bit = 0; bit < kTotal; ++bit)
      if (model[bit]) bytes[bit / 8] |= kMaskLookupTable[bit % 8];
    ASSERT_EQ(Bytes(), bytes) << "step " << step;
    ASSERT_EQ(SetCount(), static_cast<int32_t>(std::count(model.begin(), model.end(), true)));
    int32_t probeStart = static_cast<int32_t>(random() % (kTotal + 5));
    int32_t probeCount = static_cast<int32_t>(random() % 20);
    bool allSet = true;
    bool allClear = true;
    for (int32_t bit = probeStart; bit < std::min(probeStart + probeCount, kTotal); ++bit) {
      allSet = allSet && model[bit];
      allClear = allClear && !model[bit];
    }
    EXPECT_EQ(BitField_IsRangeSet(field_, probeStart, probeCount), allSet) << probeStart << "+" << probeCount;
    EXPECT_EQ(BitField_IsRangeClear(field_, probeStart, probeCount), allClear) << probeStart << "+" << probeCount;
  }
}

// A field of zero bits fails both percentage calls, reports 100 for each, and counts as both full
// and empty. With 8 bits, 4 set gives 50, and then 5 set leaves 3 of 8 clear, which is 37.5.
TEST_F(BitFieldTest, Percentages) {
  double percent = 0;
  EXPECT_FALSE(BitField_GetPercentFull(field_, &percent));
  EXPECT_EQ(percent, 100.0);
  EXPECT_FALSE(BitField_GetPercentEmpty(field_, &percent));
  EXPECT_EQ(percent, 100.0);
  EXPECT_TRUE(BitField_IsFull(field_));
  EXPECT_TRUE(BitField_IsEmpty(field_));
  Make(8);
  BitField_SetRange(field_, 0, 4);
  EXPECT_TRUE(BitField_GetPercentFull(field_, &percent));
  EXPECT_EQ(percent, 50.0);
  BitField_Set(field_, 4);
  EXPECT_TRUE(BitField_GetPercentEmpty(field_, &percent));
  EXPECT_EQ(percent, 37.5);
}

// Combine ORs the bits: 1111 0000 00 with 0011 1111 00 gives 0xFF 0x00. Except then clears the
// other field's bits, leaving 1100 0000 00 = 0xC0. And, applied to a full field, keeps only the
// other's bits: 0x3F, 6 set.
TEST_F(BitFieldTest, SetOperationsRecountAndCopyTakesEverything) {
  Make(10);
  void* other = nullptr;
  ASSERT_TRUE(BitField_Create(&other));
  BitField_SetTotalBits(other, 10);
  BitField_SetRange(field_, 0, 4);  // 1111 0000 00
  BitField_SetRange(other, 2, 6);   // 0011 1111 00
  ASSERT_TRUE(BitField_Combine(field_, other));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(SetCount(), 8);
  ASSERT_TRUE(BitField_Except(field_, other));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xC0, 0x00}));
  EXPECT_EQ(SetCount(), 2);
  BitField_SetRange(field_, 0, 10);
  ASSERT_TRUE(BitField_And(field_, other));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x3F, 0x00}));
  EXPECT_EQ(SetCount(), 6);
  // Resizing the other field to 3 bits clears it. Copy takes that total, so the field ends up as
  // one zero byte.
  BitField_SetTotalBits(other, 3);
  ASSERT_TRUE(BitField_Copy(field_, other));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x00}));
  int32_t total = 0;
  BitField_GetTotalBits(field_, &total);
  EXPECT_EQ(total, 3);
  BitField_Delete(&other);
  EXPECT_EQ(other, nullptr);
}

// Two 0xFF bytes fill the field, but the six spare bits are dropped, giving 0xC0 and 10 set. Three
// bytes do not match the two-byte size, so the read fails and leaves the bits as they were.
TEST_F(BitFieldTest, BufferReadNeedsTheExactLengthAndClearsTheOverflow) {
  Make(10);
  const uint8_t full[] = {0xFF, 0xFF};
  ASSERT_TRUE(BitField_BufferRead(field_, full, 2));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xFF, 0xC0}));
  EXPECT_EQ(SetCount(), 10);
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(BitField_BufferRead(field_, three, 3));
  EXPECT_EQ(SetCount(), 10);
}

// FromHexString accepts a "0x" prefix and lower-case digits. 0xA5 has 4 bits set and 0xF0 has 4,
// for 8 in all. Bits past 12 are cleared.
TEST_F(BitFieldTest, HexTextRoundTripAndPartialLoads) {
  Make(12);
  ASSERT_TRUE(BitField_FromHexString(field_, "0xA5F0"));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xA5, 0xF0}));
  EXPECT_EQ(SetCount(), 8);
  EXPECT_EQ(Hex(), "A5F0");
  ASSERT_TRUE(BitField_FromHexString(field_, "ffff"));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0xFF, 0xF0}));  // the four bits past 12 are dropped
  // A short text replaces only the bytes it holds.
  EXPECT_TRUE(BitField_FromHexString(field_, "01"));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x01, 0xF0}));
  EXPECT_EQ(SetCount(), 5);
  // The call fails at the bad pair but keeps the byte it had already replaced with 0x02.
  EXPECT_FALSE(BitField_FromHexString(field_, "02zz"));
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x02, 0xF0}));
  EXPECT_FALSE(BitField_FromHexString(field_, "030405"));  // more bytes than the field holds
  // 0x04 in the second byte is bit 13, which is past the 12-bit total, so that byte becomes 0x00.
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x03, 0x00}));
  char small[4];
  // Four characters leave no room past the four hex digits.
  EXPECT_FALSE(BitField_ToHexString(field_, small, sizeof(small)));
}

// Twenty bits take three bytes, which encode to four characters, and the length of 5 adds one for
// the terminator. Twenty set bits are FF FF F0, which encode to "///w".
TEST_F(BitFieldTest, Base64TextRoundTripAndWrongLengthsKeepTheBits) {
  Make(20);
  int32_t size = 0;
  ASSERT_TRUE(BitField_ToBase64StringLength(field_, &size));
  EXPECT_EQ(size, 5);
  BitField_SetRange(field_, 0, 20);
  char text[8] = "x";
  EXPECT_FALSE(BitField_ToBase64String(field_, text, 4));
  ASSERT_TRUE(BitField_ToBase64String(field_, text, sizeof(text)));
  EXPECT_STREQ(text, "///w");
  BitField_ClearAll(field_);
  ASSERT_TRUE(BitField_FromBase64String(field_, "///w"));
  EXPECT_EQ(SetCount(), 20);
  // Both failed loads leave the 20 set bits as they were.
  EXPECT_FALSE(BitField_FromBase64String(field_, "AAAAAA=="));  // four bytes for a field of three
  EXPECT_FALSE(BitField_FromBase64String(field_, "A!=="));      // not Base64
  EXPECT_EQ(SetCount(), 20);
  BitField_SetTotalBits(field_, 0);
  // A field of zero bits writes an empty string into one character of room.
  EXPECT_TRUE(BitField_ToBase64String(field_, text, 1));
  EXPECT_STREQ(text, "");
}

// AddRef hands back the same handle. Release returns the references that are left and nulls the
// pointer passed to it. The last Release leaves field_ null, so TearDown skips the delete.
TEST_F(BitFieldTest, ReferencesDeleteOnTheLastRelease) {
  void* extra = BitField_AddRef(field_);
  EXPECT_EQ(extra, field_);
  EXPECT_EQ(BitField_Release(&extra), 1);
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(BitField_ValidHandle(field_));
  EXPECT_EQ(BitField_Release(&field_), 0);
  EXPECT_EQ(field_, nullptr);
  EXPECT_FALSE(BitField_ValidHandle(nullptr));
}

using BitFieldDeathTest = BitFieldTest;

// Each abort message names the bad bit and the total. A start that is negative aborts even when
// the range would reach into the field.
TEST_F(BitFieldDeathTest, MisuseAborts) {
  Make(10);
  EXPECT_DEATH(BitField_Set(field_, 10), "Bit outside boundary 10 >= 10");
  EXPECT_DEATH(BitField_IsSet(field_, -1), "Bit outside boundary -1 >= 10");
  EXPECT_DEATH(BitField_SetRange(field_, -2, 4), "Bit outside boundary -2 >= 10");
  EXPECT_DEATH(BitField_ClearRange(field_, -1, 1), "Bit outside boundary -1 >= 10");
  EXPECT_DEATH(BitField_IsRangeSet(field_, -3, 2), "Bit outside boundary -3 >= 10");
  EXPECT_DEATH(BitField_IsRangeClear(field_, -3, 20), "Bit outside boundary -3 >= 10");
  // A start so far below 0 that total - start leaves 32 bits still reaches the bound check.
  EXPECT_DEATH(BitField_SetRange(field_, INT_MIN, 5), "Bit outside boundary -2147483648 >= 10");
  // This start is INT_MIN + 3, with a count of 1.
  EXPECT_DEATH(BitField_IsRangeClear(field_, INT_MIN + 3, 1), "Bit outside boundary -2147483645 >= 10");
  void* other = nullptr;
  BitField_Create(&other);
  BitField_SetTotalBits(other, 9);
  // The set operations need equal totals and abort on 10 against 9, naming the operation.
  EXPECT_DEATH(BitField_Combine(field_, other), "Bit mismatch on combine \\(10 != 9\\)");
  EXPECT_DEATH(BitField_And(field_, other), "Bit mismatch on and \\(10 != 9\\)");
  EXPECT_DEATH(BitField_Except(field_, other), "Bit mismatch on except \\(10 != 9\\)");
  BitField_Delete(&other);
  uint8_t out[3];
  // BufferWrite with three bytes for a two-byte field fails an assertion.
  EXPECT_DEATH(BitField_BufferWrite(field_, out, 3), "Assertion failed");
  EXPECT_DEATH(BitField_Set(nullptr, 0), "Pointer is NULL");
  void* table = nullptr;
  HashTable_Create(&table, 8, 2);
  // A handle of another class, here a hash table, is rejected.
  EXPECT_DEATH(BitField_Set(table, 0), "Class mismatch pointer");
  HashTable_Delete(&table);
}

}  // namespace

namespace {

// The log callback adds each piece of text, with its given length, to this string.
std::string g_logText;
void CaptureLog(const char* text, int32_t length) { g_logText.append(text, static_cast<size_t>(length)); }

// The body runs in a child process, so the log override and Debug_Init do not reach other tests.
// The child writes the captured log to stderr, which is unbuffered, and then calls _exit(0). Five
// set bits of 12 dump as F800 and encode to "+AA=". Only the verbose decode failures are expected
// in the log: "A!==" is not Base64, and "AAAA" gives three bytes for a two-byte field.
TEST(BitFieldLogTest, DumpsAndVerboseDecodeFailuresAreLogged) {
  EXPECT_EXIT(
      {
        TestTempDir directory;
        Debug_LogOverride(CaptureLog);
        Debug_Init(directory.File("bitfield.log").c_str(), "test", kDebugFlagExternalPrint);
        void* field = nullptr;
        BitField_Create(&field);
        BitField_SetTotalBits(field, 12);
        BitField_SetRange(field, 0, 5);
        BitField_Dump(field, "pieces");
        BitField_DumpBase64(field, "pieces");
        BitField_FromBase64String(field, "A!==");  // quiet: not verbose
        BitField_SetVerbose(field, true);
        BitField_FromBase64String(field, "A!==");
        BitField_FromBase64String(field, "AAAA");
        BitField_Delete(&field);
        fputs(g_logText.c_str(), stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "pieces:F800\n.*pieces              :\\+AA=\n"
      ".*Error: Unable to decode bitfield \\(1 / 0\\).*Error: Unable to read bitfield");
}

}  // namespace
