// Tests of the text form conversions, character references and the UTF-16 string library.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "core/strw.h"
#include "tests/core/test-support.h"

namespace {

// Builds a byte string from integers. This lets bytes such as 0x00, or values above 0x7F, be
// listed without string literals, where a hex escape would also swallow any hex letters that
// follow it.
std::string Bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text.push_back(static_cast<char>(value));
  return text;
}

// Each UTF-16 unit turns into at most 3 UTF-8 bytes, and a surrogate pair of two units into 4, so
// units.size() * 3 + 1 leaves room for the terminator. The returned count is used as the byte
// length, without the terminator.
std::string ToUtf8(const std::u16string& units) {
  std::vector<char> out(units.size() * 3 + 1);
  int32_t written = StringUtf16_CopyToUtf8(out.data(), units.c_str(), static_cast<int32_t>(out.size()));
  return std::string(out.data(), written);
}

// Each UTF-8 byte gives at most one UTF-16 unit, since a 4-byte sequence becomes a 2-unit pair, so
// size + 1 units are enough.
std::u16string ToUtf16(const std::string& text) {
  std::vector<char16_t> out(text.size() + 1);
  int32_t written = StringUtf8_CopyToUtf16(out.data(), text.c_str(), static_cast<int32_t>(out.size()));
  return std::u16string(out.data(), written);
}

// At most one code point comes from each byte, plus the terminator.
std::u32string ToUtf32(const std::string& text) {
  std::vector<char32_t> out(text.size() + 1);
  int32_t written = StringUtf8_CopyToUtf32(out.data(), text.c_str(), static_cast<int32_t>(out.size()));
  return std::u32string(out.data(), written);
}

// Six bytes per code point cover the longest form the encoder produces: the 6-byte sequence shown
// for 0x7FFFFFFF.
std::string FromUtf32(const std::u32string& units) {
  std::vector<char> out(units.size() * 6 + 1);
  int32_t written = StringUtf32_CopyToUtf8(out.data(), units.c_str(), static_cast<int32_t>(out.size()));
  return std::string(out.data(), written);
}

struct DecodeCase {
  const char* label;
  std::string bytes;
  char32_t codePoint;
  int32_t consumed;
};

// Malformed input is not an error here. The call returns true, yields U+FFFD and consumes one
// byte, so decoding resumes at the next byte. For 0xE2 0x41, the lead byte asks for two
// continuations and 0x41 is not one, so only 0xE2 is consumed and 'A' is read next. Overlong forms
// are rejected the same way. CharUtf8_Length must agree with the consumed count in every case.
TEST(CharUtf8, DecodesWellFormedAndRejectsMalformed) {
  const DecodeCase cases[] = {
      {"ascii", "A", U'A', 1},
      {"two bytes", Bytes({0xC3, 0xA9}), 0xE9, 2},
      {"euro sign", Bytes({0xE2, 0x82, 0xAC}), 0x20AC, 3},
      {"astral smiley keeps all bits", Bytes({0xF0, 0x9F, 0x98, 0x80}), 0x1F600, 4},
      {"broken sequence", Bytes({0xE2, 0x41}), 0xFFFD, 1},
      {"stray continuation byte", Bytes({0x80, 0x41}), 0xFFFD, 1},
      {"overlong slash", Bytes({0xC0, 0xAF}), 0xFFFD, 1},
      {"overlong nul", Bytes({0xC0, 0x80}), 0xFFFD, 1},
      {"overlong three-byte", Bytes({0xE0, 0x80, 0xAF}), 0xFFFD, 1},
      {"overlong four-byte", Bytes({0xF0, 0x82, 0x82, 0xAC}), 0xFFFD, 1},
      {"byte FE", Bytes({0xFE, 0x41}), 0xFFFD, 1},
      {"latin-1 byte before a letter", Bytes({0xE9, 'x'}), 0xFFFD, 1},
      {"lead byte before the terminator", Bytes({0xC3}), 0xFFFD, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    char32_t codePoint = 0;
    int32_t consumed = 0;
    ASSERT_TRUE(CharUtf8_ConvertToUtf32(c.bytes.c_str(), &codePoint, &consumed));
    EXPECT_EQ(codePoint, c.codePoint);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(CharUtf8_Length(c.bytes.c_str()), c.consumed);
  }
}

struct WellFormedCase {
  const char* label;
  std::string bytes;
  int32_t available;  // -1: all of bytes
  int32_t length;
};

// Other programs' notion of UTF-8: what the JSON writer keeps, and what a key cut must not split.
TEST(CharUtf8, WellFormedLengthAcceptsOnlyStrictUtf8) {
  // Unlike ConvertToUtf32, this returns 0 instead of a replacement for anything that is not strict
  // UTF-8: surrogate halves, values above U+10FFFF, overlong and five-byte forms, stray
  // continuations, and sequences cut short by available. A NUL byte counts as a one-byte character
  // when one byte is available.
  const WellFormedCase cases[] = {
      {"ascii", "A", -1, 1},
      {"nul byte is a character", std::string(1, '\0'), 1, 1},
      {"nothing available", "A", 0, 0},
      {"two bytes", Bytes({0xC3, 0xA9}), -1, 2},
      {"euro sign", Bytes({0xE2, 0x82, 0xAC}), -1, 3},
      {"astral smiley", Bytes({0xF0, 0x9F, 0x98, 0x80}), -1, 4},
      {"highest scalar U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), -1, 4},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), -1, 0},
      {"surrogate half", Bytes({0xED, 0xA0, 0x80}), -1, 0},
      {"last before the surrogates", Bytes({0xED, 0x9F, 0xBF}), -1, 3},
      {"overlong two-byte", Bytes({0xC1, 0xBF}), -1, 0},
      {"overlong three-byte", Bytes({0xE0, 0x9F, 0xBF}), -1, 0},
      {"overlong four-byte", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), -1, 0},
      {"five-byte form", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), -1, 0},
      {"stray continuation byte", Bytes({0x80}), -1, 0},
      {"sequence cut by the available bytes", Bytes({0xE2, 0x82, 0xAC}), 2, 0},
      {"lead byte before a letter", Bytes({0xC3, 'A'}), -1, 0},
  };
  for (const WellFormedCase& c : cases) {
    SCOPED_TRACE(c.label);
    int32_t available = c.available < 0 ? static_cast<int32_t>(c.bytes.size()) : c.available;
    EXPECT_EQ(CharUtf8_WellFormedLength(c.bytes.data(), available), c.length);
  }
}

struct CutCase {
  const char* label;
  std::string text;
  int32_t limit;
  int32_t kept;
};

// CutLength keeps the longest prefix of at most limit bytes that splits no character. For "abc"
// plus the 3-byte euro with limit 5, the euro would end at byte 6, so 3 bytes are kept. Bytes that
// are not part of a valid character count as one byte each, so a cut may fall between them: eight
// 0xFF bytes keep 5, and the three surrogate bytes after "abc" are cut after their second byte.
TEST(StringUtf8, CutLengthSplitsNoCharacter) {
  const std::string e = Bytes({0xC3, 0xA9});
  const std::string euro = Bytes({0xE2, 0x82, 0xAC});
  const std::string smiley = Bytes({0xF0, 0x9F, 0x98, 0x80});
  const CutCase cases[] = {
      {"fits whole", "abc", 5, 3},
      {"exact fit", "abcde", 5, 5},
      {"ascii cut at the limit", "abcdefgh", 5, 5},
      {"two-byte character across the limit", "abcd" + e, 5, 4},
      {"two-byte character ending at the limit", "abc" + e + "x", 5, 5},
      {"euro across the limit", "abc" + euro, 5, 3},
      {"smiley across the limit", "ab" + smiley, 5, 2},
      {"first character longer than the limit", smiley, 3, 0},
      {"invalid bytes count one each", std::string(8, '\xFF'), 5, 5},
      {"surrogate bytes are no character", "abc" + Bytes({0xED, 0xA0, 0x80}), 5, 5},
      {"lead byte without its continuation", "abcd" + Bytes({0xC3}) + "xyz", 5, 5},
      {"limit 0", "abc", 0, 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StringUtf8_CutLength(c.text.data(), static_cast<int32_t>(c.text.size()), c.limit), c.kept);
  }
}

// 0x1F600 minus 0x10000 is 0xF600. Its top 10 bits, 0x3D, added to 0xD800 give 0xD83D; its low 10
// bits, 0x200, added to 0xDC00 give 0xDE00. A character inside the basic plane, such as the euro,
// takes one unit.
TEST(CharUtf8, ConvertToUtf16GivesSurrogatePairAboveBmp) {
  char16_t units[2] = {};
  int32_t unitCount = 0;
  int32_t consumed = 0;
  std::string smiley = Bytes({0xF0, 0x9F, 0x98, 0x80});
  ASSERT_TRUE(CharUtf8_ConvertToUtf16(smiley.c_str(), units, &unitCount, &consumed));
  EXPECT_EQ(unitCount, 2);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  std::string euro = Bytes({0xE2, 0x82, 0xAC});
  ASSERT_TRUE(CharUtf8_ConvertToUtf16(euro.c_str(), units, &unitCount, &consumed));
  EXPECT_EQ(unitCount, 1);
  EXPECT_EQ(units[0], 0x20AC);
}

// The encoder goes past U+10FFFF into the five- and six-byte forms, up to 0x7FFFFFFF. 0x80000000
// has length 0 and fails to encode. LengthUtf8 must match the number of bytes that CopyToUtf8
// writes.
TEST(CharUtf64, EncodesEveryLengthAndFitsOrWritesNothing) {
  struct Case {
    uint64_t codePoint;
    std::string bytes;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0xE9, Bytes({0xC3, 0xA9})},
      {0x20AC, Bytes({0xE2, 0x82, 0xAC})},
      {0x1F600, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {0x200000, Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {0x7FFFFFFF, Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePoint);
    char buffer[8] = {};
    int32_t count = -1;
    EXPECT_EQ(CharUtf64_LengthUtf8(c.codePoint), static_cast<int32_t>(c.bytes.size()));
    ASSERT_TRUE(CharUtf64_CopyToUtf8(c.codePoint, buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string(buffer, count), c.bytes);
  }
  // Filled with 'z' so the test can see whether anything was written. A buffer of 2 is too small
  // for the 3-byte euro: the call still returns true but reports 0 bytes and writes nothing.
  // Exactly 3 bytes are enough, since no terminator is added.
  char small[4] = {'z', 'z', 'z', 'z'};
  int32_t count = -1;
  EXPECT_TRUE(CharUtf64_CopyToUtf8(0x20AC, small, 2, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(small[0], 'z');
  EXPECT_TRUE(CharUtf64_CopyToUtf8(0x20AC, small, 3, &count));
  EXPECT_EQ(std::string(small, 3), Bytes({0xE2, 0x82, 0xAC}));
  EXPECT_FALSE(CharUtf64_CopyToUtf8(0x80000000, small, 4, &count));
  EXPECT_EQ(CharUtf64_LengthUtf8(0x80000000), 0);
}

TEST(StringUtf8, RoundTripsThroughUtf16AndUtf32) {
  const std::string texts[] = {
      "plain ascii",
      Bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}),
      Bytes({0xF0, 0x9F, 0x98, 0x80, ' ', 0xF0, 0x90, 0x80, 0x80, ' ', 0xF4, 0x8F, 0xBF, 0xBF}),
      Bytes({0xEF, 0xBF, 0xBF, 0xE4, 0xB8, 0xAD}),
  };
  // Each text must survive both round trips unchanged. The UTF-8 length computed from the UTF-16
  // and UTF-32 forms must also equal the original byte count.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToUtf8(ToUtf16(text)), text);
    EXPECT_EQ(FromUtf32(ToUtf32(text)), text);
    EXPECT_EQ(StringUtf16_LengthUtf8(ToUtf16(text).c_str()), static_cast<int32_t>(text.size()));
    EXPECT_EQ(StringUtf32_LengthUtf8(ToUtf32(text).c_str()), static_cast<int32_t>(text.size()));
  }
  EXPECT_EQ(ToUtf16(Bytes({0xF0, 0x9F, 0x98, 0x80})), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(ToUtf32(Bytes({0xF0, 0x9F, 0x98, 0x80})), std::u32string(U"\U0001F600"));
  // Length counts characters, not bytes: 'a', the two-byte sequence and the three-byte sequence
  // give 3 from 6 bytes.
  EXPECT_EQ(StringUtf8_Length(Bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}).c_str()), 3);
}

TEST(StringUtf8, MalformedInputBecomesReplacementCharacters) {
  // Every malformed byte stands out as U+FFFD instead of turning into another letter or a 0.
  std::string text = Bytes({'a', 0x80, 'b', 0xC0, 0xAF, 'c', 0xE9, 'x', 0xED, 0xA0, 0x80});
  // Tracing the input: 0x80 is a stray continuation and gives one U+FFFD. 0xC0 0xAF is overlong
  // and each byte is rejected alone, giving two. 0xE9 before 'x' lacks its continuations and gives
  // one. The surrogate sequence 0xED 0xA0 0x80 at the end becomes a single U+FFFD. With the five
  // ASCII letters that makes 9 characters, which StringUtf8_Length also reports.
  std::u16string units = ToUtf16(text);
  // The literal is split after each \xFFFD because a hex escape would also swallow a following b
  // or c.
  EXPECT_EQ(units, std::u16string(u"a\xFFFD" u"b\xFFFD\xFFFD" u"c\xFFFD" u"x\xFFFD"));
  EXPECT_EQ(StringUtf8_Length(text.c_str()), 9);
}

// The count is the capacity in units. With exactly 3 for "abc", all three units are written and no
// terminator; with 4, the terminator follows.
TEST(StringUtf8, CopyToUnitsHonoursCountAndTerminator) {
  char16_t units[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(StringUtf8_CopyToUtf16(units, "abc", 3), 3);
  EXPECT_EQ(units[3], 9) << "exactly the unit count: no terminator";
  EXPECT_EQ(StringUtf8_CopyToUtf16(units, "abc", 4), 3);
  EXPECT_EQ(units[3], 0);
  // A pair never gets cut in half.
  std::string smiley = Bytes({'a', 0xF0, 0x9F, 0x98, 0x80});
  char16_t two[3] = {9, 9, 9};
  // Capacity 2 leaves no room for the 2-unit pair after 'a'. The pair is left out whole and a
  // terminator follows 'a'.
  EXPECT_EQ(StringUtf8_CopyToUtf16(two, smiley.c_str(), 2), 1);
  EXPECT_EQ(two[0], u'a');
  EXPECT_EQ(two[1], 0);
  // The last index bounds the bytes read.
  char32_t wide[8] = {};
  // The last argument is the last byte index to read, inclusive, so 2 covers "abc" and gives 3
  // code points. wide starts zeroed, so it ends in a terminator.
  EXPECT_EQ(StringUtf8_CopyLengthToUtf32(wide, 8, "abcdef", 2), 3);
  EXPECT_EQ(std::u32string(wide), U"abc");
}

// The size is the byte capacity including the terminator. With 4, 'a' fits, but 'a' plus the
// 3-byte euro plus the terminator needs 5, so only "a" is written and 1 is returned. With 5 the
// euro fits and 'b' does not, giving 4. A surrogate pair needs 4 bytes plus the terminator, so a
// size of 4 gives 0 and a size of 5 gives 4.
TEST(StringUtf16, CopyLengthToUtf8WritesWholeCharactersOnly) {
  const char16_t units[] = {0x61, 0x20AC, 0x62, 0};
  char out[8];
  // Filling with 'z' makes EXPECT_STREQ depend on a terminator that was actually written.
  memset(out, 'z', sizeof(out));
  EXPECT_EQ(StringUtf16_CopyLengthToUtf8(out, 4, units, 3), 1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(StringUtf16_CopyLengthToUtf8(out, 5, units, 3), 4);
  EXPECT_EQ(std::string(out), Bytes({0x61, 0xE2, 0x82, 0xAC}));
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(StringUtf16_CopyLengthToUtf8(out, 4, pair, 2), 0) << "4 bytes plus terminator do not fit in 4";
  EXPECT_EQ(StringUtf16_CopyLengthToUtf8(out, 5, pair, 2), 4);
  const char16_t lone[] = {0xDC00, 0x41, 0xD800, 0};
  // Lone surrogates, whether low or high, each become the 3-byte U+FFFD.
  EXPECT_EQ(ToUtf8(lone), Bytes({0xEF, 0xBF, 0xBD, 'A', 0xEF, 0xBF, 0xBD}));
  char untouched = 'z';
  // A size of 0 writes nothing, not even a terminator.
  EXPECT_EQ(StringUtf16_CopyLengthToUtf8(&untouched, 0, units, 3), 0);
  EXPECT_EQ(untouched, 'z');
}

// The ES variant swaps the two bytes of each unit before decoding. 0x4100 reads as 'A', 0xAC20 as
// 0x20AC, and 0x3DD8 0x00DE as the pair 0xD83D 0xDE00, giving 1 + 3 + 4 = 8 bytes.
TEST(StringUtf16, BigEndianUnitsIncludingPairs) {
  const char16_t units[] = {0x4100, 0xAC20, 0x3DD8, 0x00DE};
  char out[16];
  EXPECT_EQ(StringUtf16_ESCopyLengthToUtf8(out, sizeof(out), units, 4), 8);
  EXPECT_EQ(std::string(out), Bytes({'A', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));
}

// A unit above 0x7FFFFFFF stops the copy after "a", which returns 1. LengthUtf8 over the same
// units returns 0 rather than a partial count.
TEST(StringUtf32, UnitsAboveTheRangeEndTheCopy) {
  const char32_t units[] = {U'a', 0x80000000, U'b', 0};
  char out[8];
  EXPECT_EQ(StringUtf32_CopyToUtf8(out, units, sizeof(out)), 1);
  EXPECT_EQ(StringUtf32_LengthUtf8(units), 0);
  const char32_t astral[] = {U'x', 0x1F600, 0};
  char16_t utf16[4] = {};
  // 'x' plus a 2-unit pair is 3 units, which fit with the terminator in 4.
  EXPECT_EQ(StringUtf32_CopyToUtf16(utf16, astral, 4), 3);
  EXPECT_EQ(std::u16string(utf16), std::u16string(u"x\xD83D\xDE00"));
}

// Each Create call allocates the converted string, and the matching Delete frees it and sets the
// variable to null. Deleting through a null variable still returns true.
TEST(StringCreate, AllocatedCopiesAndDeletes) {
  std::string text = Bytes({'h', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80});
  char16_t* units = nullptr;
  ASSERT_TRUE(StringUtf8_CreateUtf16(text.c_str(), &units));
  EXPECT_EQ(std::u16string(units), std::u16string(u"h\xE9\xD83D\xDE00"));
  char* back = nullptr;
  ASSERT_TRUE(StringUtf16_CreateUtf8(units, &back));
  EXPECT_EQ(std::string(back), text);
  EXPECT_TRUE(StringUtf16_DeleteUtf8(&back));
  EXPECT_EQ(back, nullptr);
  EXPECT_TRUE(StringUtf8_DeleteUtf16(&units));
  EXPECT_EQ(units, nullptr);
  EXPECT_TRUE(StringUtf8_DeleteUtf16(&units)) << "a null variable is fine";
  char32_t* wide = nullptr;
  ASSERT_TRUE(StringUtf8_CreateWide(text.c_str(), &wide));
  EXPECT_EQ(std::u32string(wide), std::u32string(U"h\xE9\U0001F600"));
  char* wideBack = nullptr;
  ASSERT_TRUE(WideString_CreateUtf8(wide, &wideBack));
  EXPECT_EQ(std::string(wideBack), text);
  WideString_DeleteUtf8(&wideBack);
  StringUtf8_DeleteWide(&wide);
  char* cut = nullptr;
  // The "\x80" literal is kept apart from "abc" so the escape does not swallow a, b and c. The 4
  // is the output size including the terminator: 0x80 becomes the 3-byte euro, which leaves room
  // for nothing more, so "abc" is dropped.
  ASSERT_TRUE(StringAnsi_CreateUtf8Length("\x80" "abc", 4, &cut));
  EXPECT_EQ(std::string(cut), Bytes({0xE2, 0x82, 0xAC})) << "cut at the given size, whole characters";
  StringAnsi_DeleteUtf8(&cut);
}

TEST(StringAnsi, Windows1252BothDirections) {
  char out[16];
  // 0x80 maps to the 3 bytes of the euro. 0x81, unassigned in Windows-1252, passes through as
  // U+0081 in 2 bytes, and 0xE9 becomes U+00E9 in 2 bytes. So 3 input bytes give 7 output bytes,
  // terminator not counted.
  EXPECT_EQ(StringAnsi_CopyToUtf8(out, "\x80\x81\xE9", sizeof(out)), 7);
  EXPECT_EQ(std::string(out), Bytes({0xE2, 0x82, 0xAC, 0xC2, 0x81, 0xC3, 0xA9}));
  // Every byte goes to UTF-8 and back to itself.
  std::string all;
  // Starts at 1 because a 0 byte would end the C string.
  for (int byte = 1; byte < 256; byte++) all.push_back(static_cast<char>(byte));
  char* utf8 = nullptr;
  ASSERT_TRUE(StringAnsi_CreateUtf8(all.c_str(), &utf8));
  EXPECT_EQ(StringAnsi_LengthUtf8(all.c_str()), static_cast<int32_t>(strlen(utf8)));
  std::vector<char> back(all.size() + 1);
  // All 255 bytes come back, each as its original value.
  EXPECT_EQ(StringUtf8_CopyToAnsi(back.data(), utf8, static_cast<int32_t>(back.size())), 255);
  EXPECT_EQ(std::string(back.data()), all);
  StringAnsi_DeleteUtf8(&utf8);
  std::string noAnsi = Bytes({'a', 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80});
  EXPECT_EQ(StringUtf8_CopyToAnsi(out, noAnsi.c_str(), sizeof(out)), 3);
  EXPECT_STREQ(out, "a??");
}

TEST(StringAnsi, TableAgreesWithTheSystemCodePage) {
  // glibc's CP1252 converter maps the same assigned bytes of 0x80-0x9F.
  iconv_t converter = iconv_open("UTF-32LE", "CP1252");
  // iconv_open reports failure by returning (iconv_t)-1.
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  for (int byte = 0x80; byte <= 0x9F; byte++) {
    SCOPED_TRACE(byte);
    char in = static_cast<char>(byte);
    char32_t out = 0;
    char* inPointer = &in;
    size_t inLeft = 1;
    char* outPointer = reinterpret_cast<char*>(&out);
    size_t outLeft = sizeof(out);
    size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    // A 0 entry makes CharAnsi_ToUtf32 return the byte's own value, and the result of iconv is not
    // checked for those bytes. For any other entry, iconv must succeed and agree with the table.
    if (kAnsi80Utf16Table[byte - 0x80] == 0) {
      EXPECT_EQ(CharAnsi_ToUtf32(static_cast<uint8_t>(byte)), static_cast<char32_t>(byte));
    } else {
      ASSERT_NE(result, static_cast<size_t>(-1));
      EXPECT_EQ(kAnsi80Utf16Table[byte - 0x80], out);
    }
  }
  iconv_close(converter);
}

TEST(StringLocale, ConvertsThroughTheConfiguredCodeset) {
  // The codeset set here changes what String_CopyToUtf16 and StringUtf16_CopyToAscii produce.
  // Under ISO-8859-1, the byte 0xE9 converts to U+00E9. String_CopyToUtf16 returns 5 for
  // "caf\xE9", counting the terminator, and returns 0 when 4 units leave no room for it.
  // StringUtf16_CopyToAscii returns 4, and 0 for a character the codeset cannot hold.
  ASSERT_TRUE(String_SetLocaleCodeset("ISO-8859-1"));
  char16_t units[8] = {};
  EXPECT_EQ(String_CopyToUtf16(units, "caf\xE9", 8), 5) << "the terminator counts";
  EXPECT_EQ(std::u16string(units), u"caf\xE9");
  EXPECT_EQ(String_CopyToUtf16(units, "caf\xE9", 4), 0) << "too small: nothing";
  char bytes[8] = {};
  EXPECT_EQ(StringUtf16_CopyToAscii(bytes, u"caf\xE9", sizeof(bytes)), 4);
  EXPECT_STREQ(bytes, "caf\xE9");
  EXPECT_EQ(StringUtf16_CopyToAscii(bytes, u"\x4E2D", sizeof(bytes)), 0) << "no Latin-1 form";
  // Under UTF-8, the surrogate pair converts to its 4 bytes.
  ASSERT_TRUE(String_SetLocaleCodeset("UTF-8"));
  EXPECT_EQ(StringUtf16_CopyToAscii(bytes, u"\xD83D\xDE00", sizeof(bytes)), 4);
  EXPECT_EQ(std::string(bytes), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  // Passing nullptr is accepted, and afterwards the reported codeset name is not empty.
  ASSERT_TRUE(String_SetLocaleCodeset(nullptr));
  char codeset[64];
  EXPECT_TRUE(String_GetLocaleCodeset(codeset, sizeof(codeset)));
  EXPECT_NE(codeset[0], 0);
}

struct ReferenceCase {
  const char* label;
  std::string text;
  std::string decoded;
};

TEST(StringUtf8, NumericReferences) {
  char out[64];
  // EncodeString replaces each non-ASCII character with its decimal reference: U+00E9 is 233 and
  // U+1F600 is 128512. With an output size of 6, "a" plus "&#233;" plus the terminator would need
  // 8 bytes, so the reference is dropped whole and true is still returned.
  ASSERT_TRUE(StringUtf8_EncodeString(Bytes({'c', 'a', 'f', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}).c_str(), out,
                                      sizeof(out)));
  EXPECT_STREQ(out, "caf&#233;&#128512;");
  ASSERT_TRUE(StringUtf8_EncodeString(Bytes({'a', 0xC3, 0xA9}).c_str(), out, 6));
  EXPECT_STREQ(out, "a") << "a reference that does not fit is left out whole";
  // DecodeString accepts &#N; in decimal, in hexadecimal with either 0x or x, and in the ##N;
  // form. An empty number gives U+FFFD, and so does a surrogate value such as 55357, which is
  // 0xD83D. A reference without its semicolon is kept as text.
  const ReferenceCase cases[] = {
      {"decimal", "caf&#233;!", Bytes({'c', 'a', 'f', 0xC3, 0xA9, '!'})},
      {"0x hexadecimal", "&#0xE9;", Bytes({0xC3, 0xA9})},
      {"x hexadecimal", "&#xE9;z", Bytes({0xC3, 0xA9, 'z'})},
      {"hash-hash form", "##65;", "A"},
      {"astral", "&#128512;", Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"no digits is no character", "a&#;b", Bytes({'a', 0xEF, 0xBF, 0xBD, 'b'})},
      {"no semicolon stays text", "a&#65 b", "a&#65 b"},
      {"surrogate number", "&#55357;", Bytes({0xEF, 0xBF, 0xBD})},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(StringUtf8_DecodeString(c.text.c_str(), out, sizeof(out)));
    EXPECT_EQ(std::string(out), c.decoded);
  }
  // Encoding and then decoding must restore the text, including the 4 bytes of the highest scalar.
  // The two return values are not checked here.
  std::string original = Bytes({'x', 0xE2, 0x82, 0xAC, 0xF4, 0x8F, 0xBF, 0xBF, 'y'});
  char encoded[64];
  StringUtf8_EncodeString(original.c_str(), encoded, sizeof(encoded));
  StringUtf8_DecodeString(encoded, out, sizeof(out));
  EXPECT_EQ(std::string(out), original);
}

TEST(StringUtf8, DecodeHtml) {
  char out[64];
  // Named and numeric references are decoded and unknown names stay as text. The trailing CR LF
  // does not reach the output.
  EXPECT_TRUE(StringUtf8_DecodeHtml("a&amp;b&#65;c&eacute;&nosuch;\r\n", out, sizeof(out)));
  EXPECT_EQ(std::string(out), Bytes({'a', '&', 'b', 'A', 'c', 0xC3, 0xA9}) + "&nosuch;");
  // Names are case-sensitive: &Eacute; is its own entity while &AMP; stays text, and &rArr; is
  // left as written. The table's empty name makes "&;" a CR, "&<br>;" and "&<BR />;" give a
  // newline, and an ampersand without a semicolon stays literal.
  const ReferenceCase cases[] = {
      {"upper-case entity", "&Eacute;", Bytes({0xC3, 0x89})},
      {"line-break tag", "a&<br>;b&<BR />;c", "a\nb\nc"},
      {"empty name", "x&;y", "x\ry"},
      {"apos", "&apos;", "'"},
      {"case matters", "&AMP;", "&AMP;"},
      {"hexadecimal", "&#x20AC;", Bytes({0xE2, 0x82, 0xAC})},
      {"astral numeric", "&#128512;", Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"excluded name", "&rArr;", "&rArr;"},
      {"symbol", "&hearts;&euro;&nbsp;", Bytes({0xE2, 0x99, 0xA5, 0xE2, 0x82, 0xAC, 0xC2, 0xA0})},
      {"ampersand without semicolon", "R&D", "R&D"},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(StringUtf8_DecodeHtml(c.text.c_str(), out, sizeof(out)));
    EXPECT_EQ(std::string(out), c.decoded);
  }
  // False means the output was cut. "abcdef" into 4 bytes keeps "abc" plus the terminator, while
  // "abc" fits exactly and returns true. For "ab&eacute;", the 2-byte é would need 5 bytes with
  // the terminator, so only "ab" is written.
  EXPECT_FALSE(StringUtf8_DecodeHtml("abcdef", out, 4));
  EXPECT_STREQ(out, "abc");
  EXPECT_TRUE(StringUtf8_DecodeHtml("abc", out, 4)) << "a text that fits exactly is complete";
  EXPECT_FALSE(StringUtf8_DecodeHtml("ab&eacute;", out, 4));
  EXPECT_STREQ(out, "ab") << "a character that does not fit is not cut in half";
}

TEST(StringUtf16, DecodeHtml) {
  char16_t out[32];
  // The UTF-16 form takes its size in units. A numeric astral reference becomes a surrogate pair,
  // and a cut output again returns false and ends at the cut.
  EXPECT_TRUE(StringUtf16_DecodeHtml(u"a&amp;b&#65;c&eacute;&nosuch;\r\n", out, 32));
  EXPECT_EQ(std::u16string(out), u"a&bAc\xE9&nosuch;");
  EXPECT_TRUE(StringUtf16_DecodeHtml(u"&#128512;&hellip;", out, 32));
  EXPECT_EQ(std::u16string(out), u"\xD83D\xDE00\x2026");
  EXPECT_FALSE(StringUtf16_DecodeHtml(u"abcdef", out, 4));
  EXPECT_EQ(std::u16string(out), u"abc");
}

TEST(HtmlEntities, TableHoldsTheExpectedRows) {
  // The table has 254 rows, the last of which has an empty name mapping to 0x0D. That row is what
  // turns "&;" into a CR in the decoders.
  EXPECT_EQ(kHtmlEntityCount, 240 + 1 + 12 + 1);
  EXPECT_STREQ(kHtmlEntities[kHtmlEntityCount - 1].name, "");
  EXPECT_EQ(kHtmlEntities[kHtmlEntityCount - 1].codePoint, 0x0D);
  struct Row {
    const char* name;
    uint16_t codePoint;
  };
  const Row rows[] = {{"quot", 0x22}, {"nbsp", 0xA0}, {"yuml", 0xFF}, {"OElig", 0x152}, {"thetasym", 0x3D1},
                      {"euro", 0x20AC}, {"trade", 0x2122}, {"diams", 0x2666}, {"loz", 0x25CA}, {"zwj", 0x200D}};
  // Each sampled name must be present with the given code point.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool found = false;
    for (int32_t index = 0; index < kHtmlEntityCount; index++) {
      if (std::string(kHtmlEntities[index].name) == row.name) {
        found = true;
        EXPECT_EQ(kHtmlEntities[index].codePoint, row.codePoint);
      }
    }
    EXPECT_TRUE(found);
  }
  // No two rows may share a name; every pair of rows is compared.
  for (int32_t a = 0; a < kHtmlEntityCount; a++) {
    for (int32_t b = a + 1; b < kHtmlEntityCount; b++) EXPECT_STRNE(kHtmlEntities[a].name, kHtmlEntities[b].name);
  }
}

// ---- UTF-16 string library ----

TEST(StringUtf16Library, CopyAndCat) {
  // Filled with '#' so that each call's writes, including a lone terminator, can be seen.
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The length is the capacity including the terminator. 1 writes only the terminator and returns
  // 0, 0 writes nothing, and 4 copies 3 units.
  EXPECT_EQ(StringUtf16_CopyLength(buffer, u"abc", 1), 0);
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = u'#';
  EXPECT_EQ(StringUtf16_CopyLength(buffer, u"abc", 0), 0);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(StringUtf16_CopyLength(buffer, u"abcdef", 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  char16_t cat[8] = u"xyz";
  // For CatLength, the length is the capacity of the whole buffer. "xyz" plus a terminator leaves
  // room for one more unit in 5, so only '1' is appended. At capacity 4, with 4 units already
  // there, nothing is added.
  EXPECT_EQ(StringUtf16_CatLength(cat, u"12", 5), 1);
  EXPECT_EQ(std::u16string(cat), u"xyz1");
  EXPECT_EQ(StringUtf16_CatLength(cat, u"9", 4), 0);
  EXPECT_EQ(std::u16string(cat), u"xyz1");
  char16_t whole[16] = u"ab";
  // Cat and Copy return the number of units they wrote, without the terminator. Reverse works in
  // place.
  EXPECT_EQ(StringUtf16_Cat(whole, u"cd"), 2);
  EXPECT_EQ(StringUtf16_Copy(buffer, whole), 4);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_TRUE(StringUtf16_Reverse(buffer));
  EXPECT_EQ(std::u16string(buffer), u"dcba");
  EXPECT_EQ(StringUtf16_Length(u"hello"), 5);
}

TEST(StringUtf16Library, Find) {
  const char16_t* text = u"hello";
  const char16_t* found = nullptr;
  EXPECT_TRUE(StringUtf16_FindCharReverse(text, u'l', &found));
  // Positions found are checked as offsets from text. A failed search sets found to null.
  EXPECT_EQ(found - text, 3);
  EXPECT_TRUE(StringUtf16_FindChar(text, u'l', &found));
  EXPECT_EQ(found - text, 2);
  EXPECT_FALSE(StringUtf16_FindChar(text, u'z', &found));
  EXPECT_EQ(found, nullptr);
  // FindCharReverseAt searches backwards from the given index, inclusive: 'l' searched from 2 is
  // found at 2, and 'o', at index 4, lies beyond index 3.
  EXPECT_TRUE(StringUtf16_FindCharReverseAt(text, u'l', 2, &found));
  EXPECT_EQ(found - text, 2);
  EXPECT_FALSE(StringUtf16_FindCharReverseAt(text, u'o', 3, &found));
  EXPECT_FALSE(StringUtf16_FindCharReverse(u"", u'a', &found));
  EXPECT_TRUE(StringUtf16_FindString(text, u"llo", &found));
  EXPECT_EQ(found - text, 2);
  // An empty needle matches at the start of a non-empty text, but not inside an empty one.
  EXPECT_TRUE(StringUtf16_FindString(text, u"", &found));
  EXPECT_EQ(found, text);
  EXPECT_FALSE(StringUtf16_FindString(u"", u"", &found));
  EXPECT_FALSE(StringUtf16_FindString(text, u"LLO", &found));
  EXPECT_TRUE(StringUtf16_FindStringWithoutCase(text, u"LLO", &found));
  EXPECT_EQ(found - text, 2);
}

struct CompareCase {
  const char16_t* a;
  const char16_t* b;
  bool result;
};

TEST(StringUtf16Library, Compare) {
  // Compare and its variants return true for a match, while the ...Return form gives the sign of
  // the ordering, so "abc" against the shorter "AB" is positive. Case folding reaches beyond
  // ASCII, as the É and é pair shows. CompareBeginning and CompareEnding take the text first and
  // the prefix or suffix second, and an empty prefix or suffix matches. CompareLength looks at no
  // more than n units and stops at a terminator.
  EXPECT_TRUE(StringUtf16_Compare(u"abc", u"abc"));
  EXPECT_FALSE(StringUtf16_Compare(u"abc", u"abd"));
  EXPECT_FALSE(StringUtf16_Compare(u"abc", u"ab"));
  EXPECT_TRUE(StringUtf16_CompareWithoutCase(u"\xC9t\xE9", u"\xE9T\xC9")) << "beyond ASCII too";
  EXPECT_LT(StringUtf16_CompareWithoutCaseReturn(u"abc", u"ABD"), 0);
  EXPECT_EQ(StringUtf16_CompareWithoutCaseReturn(u"abc", u"ABC"), 0);
  EXPECT_GT(StringUtf16_CompareWithoutCaseReturn(u"abc", u"AB"), 0);
  EXPECT_TRUE(StringUtf16_CompareBeginning(u"abc", u""));
  EXPECT_TRUE(StringUtf16_CompareBeginning(u"abc", u"ab"));
  EXPECT_FALSE(StringUtf16_CompareBeginning(u"ab", u"abc"));
  EXPECT_TRUE(StringUtf16_CompareBeginningWithoutCase(u"abc", u"AB"));
  EXPECT_TRUE(StringUtf16_CompareLength(u"abc", u"abc", 10));
  EXPECT_TRUE(StringUtf16_CompareLength(u"abcx", u"abcy", 3));
  EXPECT_FALSE(StringUtf16_CompareLength(u"abcx", u"abcy", 4));
  EXPECT_TRUE(StringUtf16_CompareLengthWithoutCase(u"ABCx", u"abcy", 3));
  EXPECT_FALSE(StringUtf16_CompareEnding(u"bc", u"abc"));
  EXPECT_TRUE(StringUtf16_CompareEnding(u"abc", u"bc"));
  EXPECT_TRUE(StringUtf16_CompareEnding(u"abc", u""));
  EXPECT_TRUE(StringUtf16_CompareEndingWithoutCase(u"abc", u"BC"));
  // '*' matches any run of units, empty included, and matching is case-sensitive unless the
  // WithoutCase form is used. The long row has nine stars and a final c that the text lacks, so
  // every placement of the stars must fail before false is returned.
  const CompareCase wildcard[] = {
      {u"abc", u"a*c", true}, {u"ac", u"a*c", true}, {u"ab", u"a*c", false}, {u"a", u"a*", true},
      {u"a", u"a*b", false},  {u"", u"*", true},     {u"x.js", u"*.JS", false}, {u"aXbXc", u"a*b*c", true},
      {u"abcabd", u"*abd", true}, {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*a*c", false},
  };
  for (const CompareCase& c : wildcard) {
    // The trace shows both strings in UTF-8, so a failing row is named.
    SCOPED_TRACE(ToUtf8(c.a) + " ~ " + ToUtf8(c.b));
    EXPECT_EQ(StringUtf16_CompareWildcard(c.a, c.b), c.result);
  }
  EXPECT_TRUE(StringUtf16_CompareWildcardWithoutCase(u"x.js", u"*.JS"));
}

TEST(StringUtf16Library, AtoI) {
  // Parsing stops at the first non-digit, accepts a leading sign, does not skip leading spaces and
  // returns 0 for null. AtoI keeps the low 32 bits of the 64-bit value: 4294967297 is 2^32 + 1,
  // which leaves 1.
  EXPECT_EQ(StringUtf16_AtoI64(u"-42x"), -42);
  EXPECT_EQ(StringUtf16_AtoI64(u" 42"), 0);
  EXPECT_EQ(StringUtf16_AtoI64(u"+7"), 7);
  EXPECT_EQ(StringUtf16_AtoI64(nullptr), 0);
  EXPECT_EQ(StringUtf16_AtoI64(u"9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StringUtf16_AtoI(u"4294967297"), 1) << "the 64-bit value cut to 32 bits";
}

TEST(StringUtf16DeathTest, NullStringsAbort) {
  TestCore_Init();
  // Each null string argument aborts with "Pointer is NULL".
  EXPECT_DEATH(StringUtf16_Length(nullptr), "Pointer is NULL");
  const char16_t* found = nullptr;
  EXPECT_DEATH(StringUtf16_FindChar(nullptr, u'a', &found), "Pointer is NULL");
  EXPECT_DEATH(StringUtf16_Compare(u"a", nullptr), "Pointer is NULL");
}

}  // namespace
