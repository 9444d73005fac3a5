// Tests of the string library: one table per family of functions, plus the aborts on null texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/core.h"
#include "core/str.h"
#include "tests/core/test-support.h"

namespace {

// ---- copying ---------------------------------------------------------------------------------

struct CopyCase {
  // One row of the copy table: the label that names a failing row, the source text, the buffer
  // size passed, the expected return value and the buffer contents expected afterwards.
  const char* label;
  const char* source;
  // Size counts the terminator, so at most size - 1 bytes are copied; the rows with a size of 0 or
  // below expect nothing at all to be written.
  int32_t size;
  // Expected return: the source length when it fits, but the size itself when the copy was cut.
  // For example, '123456789' into 5 keeps '1234' and returns 5, while '1234' into 5 fits and
  // returns 4.
  int32_t result;
  const char* text;
};

TEST(StringCopy, CopyLength) {
  // The rows walk the boundary around size - 1, from 'exactly size - 1', which fits, to 'one byte
  // over', which is cut, and then down to sizes 1, 0 and negative.
  constexpr CopyCase kCases[] = {
      {"fits", "abc", 5, 3, "abc"},
      {"cut returns size", "123456789", 5, 5, "1234"},
      {"exactly size - 1", "1234", 5, 4, "1234"},
      {"one byte over", "12345", 5, 5, "1234"},
      {"size 1 gives empty", "abc", 1, 1, ""},
      {"size 1 of empty", "", 1, 0, ""},
      {"size 0 writes nothing", "abc", 0, 0, "unchanged"},
      {"negative size writes nothing", "abc", -3, 0, "unchanged"},
  };
  for (const CopyCase& c : kCases) {
    // SCOPED_TRACE attaches the row label to any failure inside this iteration, so a failing row
    // can be found in the table.
    SCOPED_TRACE(c.label);
    // Preset so the size 0 and negative rows can prove that not even a terminator was written.
    char buffer[16] = "unchanged";
    EXPECT_EQ(String_CopyLength(buffer, c.source, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(StringCopy, CopyLengthOntoItself) {
  char buffer[16] = "abcdefgh";
  // Source and destination are the same buffer. Size 4 keeps 'abc', and this row expects 3 back,
  // the length the buffer is left holding.
  EXPECT_EQ(String_CopyLength(buffer, buffer, 4), 3);
  EXPECT_STREQ(buffer, "abc");
}

// Appending into a buffer that already holds text. Size is the whole buffer, not the room left
// after the start text.
TEST(StringCopy, CatLength) {
  constexpr struct {
    const char* label;
    const char* start;
    const char* append;
    int32_t size;
    // Expected return: the appended length when it fits, otherwise the room that was left. For
    // 'ab' plus 'cdefgh' in 6 bytes, 6 - 2 = 4 is returned and 'cde' lands, giving 'abcde'. With
    // 'abcde' in 6 bytes the room is 1, so appending 'x' returns 1, while appending '' fits and
    // returns 0.
    int32_t result;
    const char* text;
  } kCases[] = {
      {"fits", "ab", "cd", 8, 2, "abcd"},
      {"cut", "ab", "cdefgh", 6, 4, "abcde"},
      {"full buffer, text appended", "abcde", "x", 6, 1, "abcde"},
      {"full buffer, empty appended", "abcde", "", 6, 0, "abcde"},
      {"onto empty", "", "xyz", 8, 3, "xyz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char buffer[16];
    // Each row starts from its own start text in a fresh buffer.
    strcpy(buffer, c.start);
    EXPECT_EQ(String_CatLength(buffer, c.append, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(StringCopy, CopyVariants) {
  constexpr struct {
    const char* label;
    int32_t kind;  // 0 safe, 1 until char, 2 until control
    const char* source;
    // Stop set for kind 1: the copy ends before the first byte found in this set.
    const char* set;
    int32_t size;
    // Count limits the copy only for kind 0. The copy there stops at whichever comes first of
    // count, size - 1 and the end of the source.
    int32_t count;
    // Unlike String_CopyLength, these variants return the bytes actually copied even when cut, so
    // 'abcdef' into 4 returns 3 rather than 4.
    int32_t result;
    const char* text;
  } kCases[] = {
      {"safe by count", 0, "abcdef", "", 10, 3, 3, "abc"},
      {"safe by size", 0, "abcdef", "", 4, 10, 3, "abc"},
      {"safe by source end", 0, "ab", "", 10, 10, 2, "ab"},
      {"safe count 0", 0, "ab", "", 10, 0, 0, ""},
      {"until blank or =", 1, "a=b", " =", 10, 0, 1, "a"},
      {"until none found", 1, "abc", ";", 10, 0, 3, "abc"},
      {"until cut by size", 1, "abcdef", ";", 4, 0, 3, "abc"},
      {"until control", 2, "ab\tcd", "", 10, 0, 2, "ab"},
      {"until control none", 2, "abc", "", 10, 0, 3, "abc"},
      {"until control keeps high bytes", 2, "a\xC3\xA9\n", "", 10, 0, 3, "a\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char buffer[16] = "unchanged";
    // Picks the function by kind so that one table covers all three copy functions, which share
    // the buffer-first argument order only in part.
    int32_t result = c.kind == 0   ? String_CopyLengthSafe(buffer, c.size, c.source, c.count)
                     : c.kind == 1 ? String_CopyUntilCharLength(buffer, c.source, c.set, c.size)
                                   : String_CopyUntilControlLength(buffer, c.source, c.size);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(buffer, c.text);
  }
  char buffer[16];
  // The forms without a size stop at the first byte of the set, here the blank, and return the
  // length copied.
  EXPECT_EQ(String_CopyUntilChar(buffer, "key value", " "), 3);
  EXPECT_STREQ(buffer, "key");
  // Stops at the carriage return, so neither line-end byte is copied.
  EXPECT_EQ(String_CopyUntilControl(buffer, "line\r\n"), 4);
  EXPECT_STREQ(buffer, "line");
}

TEST(StringCopy, CreateAndDelete) {
  char* copy = nullptr;
  // Allocates a new copy owned by the caller, who must release it with String_DeleteCopy.
  ASSERT_TRUE(String_CreateCopy("hello", &copy));
  EXPECT_STREQ(copy, "hello");
  // Deleting also sets the caller's pointer to null, which is what makes the repeated delete just
  // below harmless.
  EXPECT_TRUE(String_DeleteCopy(&copy));
  EXPECT_EQ(copy, nullptr);
  // A second delete of the now null pointer still succeeds, and so does passing no pointer at all.
  EXPECT_TRUE(String_DeleteCopy(&copy));
  EXPECT_TRUE(String_DeleteCopy(nullptr));
  // The length counts the terminator, as sizes do elsewhere in this library, so 3 keeps only 'he'.
  ASSERT_TRUE(String_CreateCopyLength("hello", 3, &copy));
  EXPECT_STREQ(copy, "he");
  String_DeleteCopy(&copy);
}

// ---- case, order, random ---------------------------------------------------------------------

TEST(StringCase, UpperLowerReverse) {
  // Only ASCII letters change case. The digit, the '-' and the two bytes above 0x7F come back
  // unchanged from both calls.
  char text[] = "aBc-1\xC3\xA9";
  String_Upper(text);
  EXPECT_STREQ(text, "ABC-1\xC3\xA9");
  String_Lower(text);
  EXPECT_STREQ(text, "abc-1\xC3\xA9");
  // Reversal is checked at an even and an odd length; at the odd length the middle byte stays
  // where it is.
  char reverse[] = "abcd";
  String_Reverse(reverse);
  EXPECT_STREQ(reverse, "dcba");
  char odd[] = "abc";
  String_Reverse(odd);
  EXPECT_STREQ(odd, "cba");
}

TEST(StringRandom, AlphabetAndLength) {
  // Called before any random draw, as the GUID test does too.
  TestCore_Init();
  // 35 symbols: letters in alternating case plus the digits 1 to 9. The generator may produce only
  // these bytes.
  const std::string alphabet = "aBcDeFgHiJkLmNoPqRsTuVwXyZ123456789";
  std::set<char> seen;
  for (int round = 0; round < 200; ++round) {
    // Prefilled with '?' so the length check proves the generator wrote its own terminator at
    // index 4: a size of 5 leaves room for 4 symbols.
    char buffer[5] = "????";
    ASSERT_TRUE(String_Random(buffer, sizeof(buffer)));
    ASSERT_EQ(strlen(buffer), 4u);
    for (char c : std::string(buffer)) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  }
  // 800 draws from 35 symbols: every symbol shows up (missing one has odds far below 1e-9).
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(StringGuid, Forms) {
  TestCore_Init();
  char plain[40];
  char grouped[40];
  ASSERT_TRUE(String_Guid(plain, sizeof(plain), false));
  // true asks for the dashed form.
  ASSERT_TRUE(String_Guid(grouped, sizeof(grouped), true));
  // The plain form is 32 lowercase hexadecimal digits.
  EXPECT_EQ(strlen(plain), 32u);
  EXPECT_EQ(strspn(plain, "0123456789abcdef"), 32u);
  // The dashed form is 35 bytes: 8 digits, a dash, 4 digits, a dash, 4 digits, a dash and 16
  // digits, which gives dashes at 8, 13 and 18.
  ASSERT_EQ(strlen(grouped), 35u);
  const int kDashes[] = {8, 13, 18};
  for (int dash : kDashes) EXPECT_EQ(grouped[dash], '-');
  std::string digits(grouped);
  std::erase(digits, '-');
  EXPECT_EQ(digits.size(), 32u);
  EXPECT_EQ(strspn(digits.c_str(), "0123456789abcdef"), 32u);
  // Two calls must yield different values. The dashed one is compared with its dashes removed, so
  // the check is about the digits and not the format.
  EXPECT_STRNE(plain, digits.c_str());
}

// ---- trimming, stripping, shifting, replacing ------------------------------------------------

TEST(StringEdit, TrimStripShift) {
  // Each edit receives its own copy of the input, edits it in place through data() and returns the
  // text read up to the first terminator with c_str(). The in-place functions shorten text by
  // writing a zero, not by resizing the std::string.
  struct EditCase {
    const char* label;
    std::string (*edit)(std::string);
    const char* input;
    const char* output;
  };
  // The rows show which bytes each edit treats as removable. Whitespace means space, tab, CR and
  // LF but not vertical tab. Strip also drops DEL and bytes above 0x7F, yet keeps printable ASCII
  // such as '~'. ShiftLeft drops leading bytes and fails, leaving the text as it was, when asked
  // for more than the text holds.
  const EditCase kCases[] = {
      {"trim left char", [](std::string t) { String_TrimLeftChar(t.data(), 'x'); return std::string(t.c_str()); }, "xxaxbxx", "axbxx"},
      {"trim right char", [](std::string t) { String_TrimRightChar(t.data(), 'x'); return std::string(t.c_str()); }, "xxaxbxx", "xxaxb"},
      {"trim char", [](std::string t) { String_TrimChar(t.data(), 'x'); return std::string(t.c_str()); }, "xxaxbxx", "axb"},
      {"trim char all", [](std::string t) { String_TrimChar(t.data(), 'x'); return std::string(t.c_str()); }, "xxx", ""},
      {"trim left chars", [](std::string t) { String_TrimLeftChars(t.data(), "ab"); return std::string(t.c_str()); }, "abbaXab", "Xab"},
      {"trim right chars", [](std::string t) { String_TrimRightChars(t.data(), "ab"); return std::string(t.c_str()); }, "abXbab", "abX"},
      {"trim chars", [](std::string t) { String_TrimChars(t.data(), "ab"); return std::string(t.c_str()); }, "abXbab", "X"},
      {"trim whitespace", [](std::string t) { String_TrimWhitespace(t.data()); return std::string(t.c_str()); }, " \t\r\nx y\n ", "x y"},
      {"trim whitespace keeps other controls", [](std::string t) { String_TrimWhitespace(t.data()); return std::string(t.c_str()); }, "\vx\v", "\vx\v"},
      {"strip", [](std::string t) { String_Strip(t.data(), t.c_str()); return std::string(t.c_str()); }, " a\tb\x7f~c\xC3\xA9 ", "ab~c"},
      {"strip char", [](std::string t) { String_StripChar(t.data(), '-'); return std::string(t.c_str()); }, "-a--b-", "ab"},
      {"replace char", [](std::string t) { String_ReplaceChar('\\', '/', t.data()); return std::string(t.c_str()); }, "a\\b\\c", "a/b/c"},
      {"shift left", [](std::string t) { EXPECT_TRUE(String_ShiftLeft(t.data(), 2)); return std::string(t.c_str()); }, "abcdef", "cdef"},
      {"shift left whole", [](std::string t) { EXPECT_TRUE(String_ShiftLeft(t.data(), 3)); return std::string(t.c_str()); }, "abc", ""},
      {"shift left too far", [](std::string t) { EXPECT_FALSE(String_ShiftLeft(t.data(), 4)); return std::string(t.c_str()); }, "abc", "abc"},
      {"shift left zero", [](std::string t) { EXPECT_TRUE(String_ShiftLeft(t.data(), 0)); return std::string(t.c_str()); }, "abc", "abc"},
  };
  for (const EditCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each row edits a fresh string built from its input.
    std::string text(c.input);
    text.reserve(64);
    EXPECT_EQ(c.edit(text), c.output);
  }
  char text[16] = "abcabc";
  int32_t length = -1;
  // The length 3 makes the function treat the text as 'abc': the trailing 'c' goes, a terminator
  // lands at index 2, and the new length 2 is reported. The later 'abc' in the buffer is never
  // looked at.
  EXPECT_TRUE(String_TrimRightCharsLength(text, "c", 3, &length));
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(length, 2);
  // Adjacent commas each count, so 'a,b,,c' has 3.
  EXPECT_EQ(String_CountChar("a,b,,c", ','), 3);
  EXPECT_EQ(String_CountChar("", ','), 0);
}

TEST(StringEdit, ShiftRight) {
  // Shifting right inserts blanks at the front. Size 8 allows at most 7 bytes of text.
  char text[8] = "abc";
  EXPECT_TRUE(String_ShiftRight(text, sizeof(text), 2));
  EXPECT_STREQ(text, "  abc");
  EXPECT_TRUE(String_ShiftRight(text, sizeof(text), 2));
  EXPECT_STREQ(text, "    abc");
  EXPECT_FALSE(String_ShiftRight(text, sizeof(text), 1));  // 7 + 1 no longer leaves the terminator room
  EXPECT_STREQ(text, "    abc");
  // A negative shift is accepted and changes nothing.
  EXPECT_TRUE(String_ShiftRight(text, sizeof(text), -1));
  EXPECT_STREQ(text, "    abc");
}

TEST(StringEdit, Replace) {
  constexpr struct {
    const char* label;
    const char* text;
    const char* find;
    const char* replace;
    // A find directly preceded by this byte is left alone; 0 disables the check.
    char skipAfter;
    // Size is the whole buffer including its terminator. The result must fit in size - 1 bytes, or
    // the call fails.
    int32_t size;
    bool result;
    // nullptr means the buffer contents are not checked for that row.
    const char* output;
  } kCases[] = {
      {"grow", "a-b-c", "-", "--", 0, 16, true, "a--b--c"},
      {"shrink", "a--b--c", "--", "+", 0, 16, true, "a+b+c"},
      {"same length", "cat hat", "at", "og", 0, 16, true, "cog hog"},
      {"inserted text not searched again", "aa", "a", "aa", 0, 16, true, "aaaa"},
      {"to empty", "xaxbx", "x", "", 0, 16, true, "ab"},
      {"skip after", "a$b\\$c", "$", "S", '\\', 16, true, "aSb\\$c"},
      {"skip after at start", "$x", "$", "S", '\\', 16, true, "Sx"},
      {"no room", "a-b", "-", "----", 0, 6, false, nullptr},
      {"exactly fills", "a-b", "-", "---", 0, 6, true, "a---b"},
      {"empty find", "abc", "", "x", 0, 16, false, "abc"},
      {"empty text", "", "a", "x", 0, 16, false, ""},
      {"not found", "abc", "z", "x", 0, 16, true, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char buffer[16];
    strcpy(buffer, c.text);
    EXPECT_EQ(String_ReplaceLengthEx(c.find, c.replace, c.skipAfter, buffer, c.size), c.result);
    // Rows without enough room give no promise about what is left in the buffer.
    if (c.output != nullptr) {
      EXPECT_STREQ(buffer, c.output);
    }
  }
  char buffer[16] = "1.2.3";
  // The short form replaces every match with no skip byte.
  EXPECT_TRUE(String_ReplaceLength(".", "::", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "1::2::3");
}

// ---- comparing -------------------------------------------------------------------------------

TEST(StringCompare, Table) {
  constexpr struct {
    const char* label;
    // A function pointer lets one table drive all six comparisons, which share one signature.
    bool (*compare)(const char*, const char*);
    const char* a;
    const char* b;
    bool result;
  } kCases[] = {
      {"equal", String_Compare, "abc", "abc", true},
      {"case differs", String_Compare, "abc", "aBc", false},
      {"prefix not equal", String_Compare, "ab", "abc", false},
      {"without case", String_CompareWithoutCase, "HeLLo", "hello", true},
      {"without case differs", String_CompareWithoutCase, "hello", "help", false},
      {"without case high bytes exact", String_CompareWithoutCase, "\xC3\xA9", "\xC3\x89", false},
      {"beginning", String_CompareBeginning, "abcdef", "abc", true},
      {"beginning empty prefix", String_CompareBeginning, "abc", "", true},
      {"beginning longer prefix", String_CompareBeginning, "ab", "abc", false},
      {"beginning without case", String_CompareBeginningWithoutCase, "ABCdef", "abc", true},
      {"ending", String_CompareEnding, "file.txt", ".txt", true},
      {"ending empty suffix", String_CompareEnding, "abc", "", true},
      {"ending of empty text", String_CompareEnding, "", "c", false},
      {"ending shorter text", String_CompareEnding, "c", "abc", false},
      {"ending without case", String_CompareEndingWithoutCase, "FILE.TXT", ".txt", true},
      {"ending mismatch", String_CompareEndingWithoutCase, "file.txt", ".doc", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.compare(c.a, c.b), c.result);
  }
}

TEST(StringCompare, OrderAndLength) {
  // The result is the difference of the first bytes that differ, read as unsigned: 0xff against
  // 'a' gives 255 - 97, and 'ab' against 'a' gives 'b' - 0, which is 98.
  EXPECT_LT(String_CompareReturn("a", "b"), 0);
  EXPECT_GT(String_CompareReturn("b", "a"), 0);
  EXPECT_EQ(String_CompareReturn("same", "same"), 0);
  const char* text = "x";
  EXPECT_EQ(String_CompareReturn(text, text), 0);
  EXPECT_EQ(String_CompareReturn("\xff", "a"), 0xff - 'a');  // bytes compare as unsigned
  EXPECT_EQ(String_CompareReturn("ab", "a"), 'b');
  // The case-free form subtracts after lowering both bytes: 'b' - 'a' = 1 and 'a' - 'c' = -2.
  EXPECT_EQ(String_CompareWithoutCaseReturn("A", "a"), 0);
  EXPECT_EQ(String_CompareWithoutCaseReturn("B", "a"), 1);
  EXPECT_EQ(String_CompareWithoutCaseReturn("a", "C"), -2);

  // At most n bytes are compared, so a difference at index 3 is seen only when n is 4.
  EXPECT_TRUE(String_CompareLength("abcX", "abcY", 3));
  EXPECT_FALSE(String_CompareLength("abcX", "abcY", 4));
  // Both texts end before n bytes, so the comparison stops at their common terminator. For 'ab'
  // against 'abc', the terminator meets 'c' and the texts differ.
  EXPECT_TRUE(String_CompareLength("ab", "ab", 10));  // common end before n
  EXPECT_FALSE(String_CompareLength("ab", "abc", 10));
  // An n of zero or below compares nothing and reports equal.
  EXPECT_TRUE(String_CompareLength("a", "b", 0));
  EXPECT_TRUE(String_CompareLength("a", "b", -1));
  EXPECT_TRUE(String_CompareLengthWithoutCase("ABCx", "abcy", 3));
  EXPECT_FALSE(String_CompareLengthWithoutCase("ABCx", "abcy", 4));
}

// ---- wildcards -------------------------------------------------------------------------------

struct WildcardCase {
  const char* text;
  const char* pattern;
  bool result;
};

// '*' matches any run of bytes, including none. Every other pattern byte, ';' among them, must
// match exactly, and the whole text must be used up.
TEST(StringWildcard, Single) {
  constexpr WildcardCase kCases[] = {
      {"abbc", "a*c", true},     {"ac", "a*c", true},         {"abcd", "a*c", false},
      {"", "*", true},           {"", "", true},              {"a", "", false},
      {"", "a", false},          {"", "**", true},            {"abc", "abc", true},
      {"abc", "ab", false},      {"ab", "abc", false},        {"abc", "*", true},
      {"abc", "a**c", true},     {"abc", "*b*", true},        {"abc", "*d*", false},
      {"aXbXc", "a*b*c", true},  {"abcbc", "*bc", true},      {"abcb", "*bc", false},
      {"mississippi", "m*issip*", true}, {"mississippi", "m*iss*iss*ppi", true},
      {"aaa", "a*a*a*a", false}, {"a;b", "a;b", true},        {"file.dll", "*.dll", true},
  };
  for (const WildcardCase& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(String_CompareWildcard(c.text, c.pattern), c.result);
  }
  // The same pattern fails in the plain form only because of case.
  EXPECT_TRUE(String_CompareWildcardWithoutCase("FILE.DLL", "*.dll"));
  EXPECT_FALSE(String_CompareWildcard("FILE.DLL", "*.dll"));
}

// With a terminator the pattern may end there, but elsewhere that byte is ordinary.
TEST(StringWildcard, Terminator) {
  // 'za;a' against '*a;ab': the star's attempts fail at 'z', at 'a;a' (where 'b' is left over) and
  // at ';a', then succeed at 'a', where the pattern has reached ';'. A star followed directly by
  // the terminator matches everything after it.
  constexpr WildcardCase kCases[] = {
      {"abcdef", "abc*;x", true},   {"abc", "abc;x", true},  {"abcx", "abc;x", false},
      {"abc;x", "abc;x", true},     {"za;a", "*a;ab", true}, {"za;ab", "*a;ab", true},
      {"zb", "*a;ab", false},       {"", ";", true},         {"x", ";x", false},
      {"x;", "x*;;", true},         {"ab", "a*;b", true},    {"a;b", "*;b", true},
  };
  for (const WildcardCase& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(String_CompareWildcardInt(c.text, c.pattern, ';', false), c.result);
  }
}

// A list is patterns separated by ';'. The text matches when any member matches.
TEST(StringWildcard, Lists) {
  constexpr WildcardCase kCases[] = {
      {"abcdef", "x*;abc*;*.dll", true}, {"lib.dll", "x*;abc*;*.dll", true}, {"lib.so", "x*;abc*;*.dll", false},
      {"anything", "*", true},           {"", "*", true},                    {"anything", "", false},
      {"b", "a; b", true},               {"b", "a;\t b", true},              {" b", "a;b", false},
      {"", "a;", true},                  {"a", "a;", true},
  };
  for (const WildcardCase& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(String_CompareWildcardList(c.text, c.pattern), c.result);
  }
  // The case-free list form accepts what the plain form rejects here.
  EXPECT_TRUE(String_CompareWildcardListWithoutCase("ABCDEF", "x*;abc*"));
  EXPECT_FALSE(String_CompareWildcardList("ABCDEF", "x*;abc*"));
}

// A reference matcher written straight from the rule (exponential, so small inputs only).
bool ReferenceWildcard(const char* text, const char* pattern, char terminator) {
  // Walks text and pattern together while text remains. A star either ends the pattern, matching
  // the rest, or tries the remaining pattern at every later start.
  while (*text != 0) {
    if (*pattern == '*') {
      // A star that ends the pattern, or stands just before the terminator, matches whatever text
      // remains.
      if (pattern[1] == 0 || pattern[1] == terminator) return true;
      // Starts at the current byte, so the star may also match nothing. Later positions let it
      // take one byte more each time.
      for (const char* at = text; *at != 0; ++at) {
        if (ReferenceWildcard(at, pattern + 1, terminator)) return true;
      }
      return false;
    }
    if (*pattern != *text) return false;
    ++pattern;
    ++text;
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0 || *pattern == terminator;
}

TEST(StringWildcard, AgreesWithTheRuleOnAllSmallInputs) {
  // Every text of up to 5 bytes over {a, b, ;} against every pattern of up to 5 bytes over
  // {a, b, *, ;}, with and without a terminator.
  auto enumerate = [](const std::string& alphabet, int maxLength) {
    // Grows the list breadth first: every entry shorter than maxLength gets one copy per alphabet
    // byte appended. An index loop is used because the vector grows while it is walked, which
    // would invalidate a range-for.
    std::vector<std::string> all{""};
    for (size_t start = 0; start < all.size(); ++start) {
      if (static_cast<int>(all[start].size()) == maxLength) continue;
      for (char c : alphabet) all.push_back(all[start] + c);
    }
    return all;
  };
  // 1 + 3 + 9 + 27 + 81 + 243 = 364 texts and 1 + 4 + 16 + 64 + 256 + 1024 = 1365 patterns, giving
  // 496,860 pairs for each of the two terminators.
  std::vector<std::string> texts = enumerate("ab;", 5);
  std::vector<std::string> patterns = enumerate("ab*;", 5);
  // With terminator '\0' a pattern ends only at its own end, so ';' is an ordinary byte.
  for (char terminator : {'\0', ';'}) {
    for (const std::string& pattern : patterns) {
      for (const std::string& text : texts) {
        // ASSERT stops at the first disagreement and prints the text, pattern and terminator
        // involved.
        ASSERT_EQ(String_CompareWildcardInt(text.c_str(), pattern.c_str(), terminator, false),
                  ReferenceWildcard(text.c_str(), pattern.c_str(), terminator))
            << "text [" << text << "] pattern [" << pattern << "] terminator " << int(terminator);
      }
    }
  }
}

TEST(StringWildcard, ManyStarsStayFast) {
  // Exponential backtracking would take far longer than the test's timeout on these.
  std::string text(64, 'a');
  // No placement of the stars can supply the final 'b', so a matcher that retried every split
  // would face a very large number of them.
  EXPECT_FALSE(String_CompareWildcard(text.c_str(), "*a*a*a*a*a*a*b"));
  EXPECT_FALSE(String_CompareWildcardList(text.c_str(), "*a*a*a*a*a*a*b;*a*a*a*a*a*a*c"));
  std::string longText(20000, 'a');
  EXPECT_FALSE(String_CompareWildcard(longText.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
  // The first member fails and the second one, '*a', matches. The failing member must still be
  // settled quickly before the list reaches its second member.
  EXPECT_TRUE(String_CompareWildcardList(longText.c_str(), "*a*a*a*a*a*a*a*a*a*a*b;*a"));
}

// ---- finding ---------------------------------------------------------------------------------

TEST(StringFind, Table) {
  const char* text = "abcabc";
  constexpr int32_t kNone = -1;
  struct FindCase {
    const char* label;
    bool result;
    const char* found;
    int32_t offset;
  };
  // Shared output of every find call in the table, read by hit right after each call.
  const char* found = nullptr;
  // The call runs as hit's argument, before hit reads found, and brace-list elements are evaluated
  // in order. So each row records the pointer its own call left, turned into an offset from text,
  // or kNone when it is null.
  auto hit = [&](bool result) { return FindCase{"", result, found, found ? static_cast<int32_t>(found - text) : kNone}; };
  const struct {
    const char* label;
    FindCase actual;
    int32_t offset;
  } kCases[] = {
      {"char", hit(String_FindChar(text, 'b', &found)), 1},
      {"char missing", hit(String_FindChar(text, 'z', &found)), kNone},
      {"char length inside", hit(String_FindCharLength(text, 3, 'c', &found)), 2},
      {"char length outside", hit(String_FindCharLength(text, 2, 'c', &found)), kNone},
      {"first char of set", hit(String_FindFirstChar(text, "xc", &found)), 2},
      {"first char of set missing", hit(String_FindFirstChar(text, "xy", &found)), kNone},
      {"first char of set length", hit(String_FindFirstCharLength(text, 2, "xc", &found)), kNone},
      {"char reverse", hit(String_FindCharReverse(text, 'a', &found)), 3},
      {"char reverse terminator", hit(String_FindCharReverse(text, 0, &found)), 6},
      {"first char reverse", hit(String_FindFirstCharReverse(text, "ab", &found)), 4},
      {"first char reverse missing", hit(String_FindFirstCharReverse(text, "z", &found)), kNone},
      {"string", hit(String_FindString(text, "ca", &found)), 2},
      {"string missing", hit(String_FindString(text, "cb", &found)), kNone},
      {"string without case", hit(String_FindStringWithoutCase(text, "CA", &found)), 2},
      {"string length whole", hit(String_FindStringLength(text, 4, "ca", &found)), 2},
      {"string length partly outside", hit(String_FindStringLength(text, 3, "ca", &found)), kNone},
      {"string length past end", hit(String_FindStringLength(text, 100, "bc", &found)), 1},
      {"string reverse", hit(String_FindStringReverse(text, "ab", &found)), 3},
      {"string reverse at start", hit(String_FindStringReverse(text, "abca", &found)), 0},
      {"string reverse without case", hit(String_FindStringReverseWithoutCase(text, "BC", &found)), 4},
      {"string reverse too long", hit(String_FindStringReverse(text, "abcabca", &found)), kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Success must agree with whether an offset is expected.
    EXPECT_EQ(c.actual.result, c.offset != kNone);
    EXPECT_EQ(c.actual.offset, c.offset);
  }
  EXPECT_TRUE(String_ContainsChar(text, 'c'));
  EXPECT_FALSE(String_ContainsChar(text, 'z'));
  EXPECT_TRUE(String_ContainsString(text, "bca"));
  EXPECT_FALSE(String_ContainsString(text, "bcb"));
  EXPECT_TRUE(String_ContainsStringWithoutCase(text, "BCA"));
  // The empty part occurs in every text but the empty one.
  EXPECT_TRUE(String_ContainsString(text, ""));
  EXPECT_FALSE(String_ContainsString("", ""));
  EXPECT_FALSE(String_ContainsStringWithoutCase("", ""));
  EXPECT_FALSE(String_ContainsString("", "a"));

  // found points into the caller's writable buffer, so writing through it cuts the text in place.
  char editable[] = "key=value";
  char* equals = nullptr;
  ASSERT_TRUE(String_FindChar(editable, '=', &equals));
  *equals = 0;
  EXPECT_STREQ(editable, "key");
}

// ---- lists and lines -------------------------------------------------------------------------

TEST(StringList, Members) {
  constexpr struct {
    const char* list;
    const char* member;
    // A member must equal a whole entry after blanks around it are trimmed. Matching is
    // case-sensitive, and 'a' is not a member of 'ab'.
    bool result;
  } kContains[] = {
      {"a, b ,c", "b", true}, {"a, b ,c", "c", true}, {"a, b ,c", "B", false},
      {"a, b ,c", "a,", false}, {"", "", true}, {"ab", "a", false},
  };
  for (const auto& c : kContains) {
    SCOPED_TRACE(std::string(c.list) + " has " + c.member);
    EXPECT_EQ(String_ListContainsMember(c.list, ',', c.member), c.result);
  }

  constexpr struct {
    const char* label;
    const char* list;
    // When set, blanks around the member are removed before it is copied out.
    bool trim;
    // Zero-based member index.
    int32_t index;
    int32_t size;
    bool result;
    const char* out;
  } kGet[] = {
      {"first", "one; two ;three", true, 0, 16, true, "one"},
      {"trimmed", "one; two ;three", true, 1, 16, true, "two"},
      {"untrimmed", "one; two ;three", false, 1, 16, true, " two "},
      {"last", "one; two ;three", true, 2, 16, true, "three"},
      {"missing", "one; two ;three", true, 3, 16, false, ""},
      {"empty member", "a;;b", true, 1, 16, true, ""},
      {"member of size - 1 is refused", "abc;d", true, 0, 4, false, "abc"},
      {"member longer is cut", "abcdef;d", true, 0, 4, false, "abc"},
      {"member shorter fits", "ab;d", true, 0, 4, true, "ab"},
  };
  for (const auto& c : kGet) {
    SCOPED_TRACE(c.label);
    // Every row, failures included, expects out to have been overwritten.
    char out[16] = "unchanged";
    EXPECT_EQ(String_ListGetMember(c.list, ';', c.trim, c.index, out, c.size), c.result);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(StringList, Lines) {
  constexpr struct {
    const char* label;
    const char* buffer;
    // Bytes of buffer that may be read; the line ends there even without a line feed.
    int32_t length;
    int32_t size;
    bool result;
    const char* line;
    // Bytes the caller should advance past before the next call, line end included.
    int32_t consumed;
  } kCases[] = {
      {"line feed", "ab\ncd", 5, 16, true, "ab", 3},
      {"carriage return dropped", "ab\r\ncd", 6, 16, true, "ab", 4},
      {"lone carriage return kept at end", "ab\r", 3, 16, true, "ab\r", 3},
      {"no line feed", "abc", 3, 16, true, "abc", 3},
      {"length limits", "abc\n", 2, 16, true, "ab", 2},
      {"long line consumed, cut", "abcdef\nx", 8, 4, true, "abc", 7},
      {"empty line", "\nx", 2, 16, true, "", 1},
      {"length 0", "abc", 0, 16, false, "unchanged", 0},
      {"size 0", "abc", 3, 0, false, "unchanged", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char out[16] = "unchanged";
    // Preset so every row proves consumed was written.
    int32_t consumed = -1;
    EXPECT_EQ(String_LineGetNext(c.buffer, c.length, out, c.size, &consumed), c.result);
    EXPECT_STREQ(out, c.line);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// ---- hex -------------------------------------------------------------------------------------

TEST(StringHex, ToHex) {
  // Three bytes need six digits plus a terminator, so size 7 is the least that succeeds.
  const unsigned char data[] = {0x01, 0xAB, 0xff};
  constexpr struct {
    const char* label;
    bool lower;
    int32_t size;
    bool result;
    const char* text;
  } kCases[] = {
      {"lower", true, 16, true, "01abff"},
      {"upper", false, 16, true, "01ABFF"},
      {"exact room", true, 7, true, "01abff"},
      {"half a byte at the end", true, 6, false, "01abf"},
      {"whole bytes only", true, 5, false, "01ab"},
      {"size 2 gives a high digit", true, 2, false, "0"},
      {"size 1 gives empty", true, 1, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char out[16];
    EXPECT_EQ(String_ConvertToHex(data, sizeof(data), c.lower, out, c.size), c.result);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(StringHex, FromHex) {
  constexpr struct {
    const char* label;
    const char* text;
    int32_t size;
    bool result;
    int32_t count;
    // Expected decoded bytes, written as text so they compare as a std::string.
    const char* bytes;
  } kCases[] = {
      {"with 0x", "0x4142", 8, true, 2, "AB"},
      {"with 0X, mixed case", "0X6a6B", 8, true, 2, "jk"},
      {"plain", "414243", 8, true, 3, "ABC"},
      {"bad pair", "41Z2", 8, false, 1, "A"},
      {"odd last digit", "414", 8, false, 1, "A"},
      {"no room", "414243", 2, false, 2, "AB"},
      {"empty", "", 8, true, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char out[8];
    // Filled with a non-zero byte so the check below proves a terminator was written right after
    // the decoded bytes.
    memset(out, 0x55, sizeof(out));
    int32_t count = -1;
    EXPECT_EQ(String_ConvertFromHex(c.text, out, c.size, &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::string(out, count), c.bytes);
    // A terminator is expected only where room remains past the decoded bytes.
    if (count < c.size) {
      EXPECT_EQ(out[count], 0);
    }
  }
  unsigned char out[4];
  int32_t count = 0;
  // The text length 4 limits decoding to '4142', which gives 2 bytes.
  EXPECT_TRUE(String_ConvertFromHexLength("41424344", 4, out, sizeof(out), &count));
  EXPECT_EQ(count, 2);
  // The count pointer may be null.
  EXPECT_TRUE(String_ConvertFromHex("ff", out, sizeof(out), nullptr));
  EXPECT_EQ(out[0], 0xff);
}

// ---- IPv4 ------------------------------------------------------------------------------------

TEST(StringIP, ToAndFrom) {
  constexpr struct {
    const char* text;
    bool result;
    // Expected octets in text order; the packed address holds the first octet in its lowest byte.
    unsigned char bytes[4];
    uint16_t port;
  } kCases[] = {
      {"10.0.0.1:8080", true, {10, 0, 0, 1}, 8080},
      {"192.168.0.1", true, {192, 168, 0, 1}, 0},
      {"010.0.0.1", true, {8, 0, 0, 1}, 0},
      {"0x7f.0.0.1", false, {}, 0},  // letters are rejected, also a hexadecimal prefix
      {"1.-2.3.4", false, {}, 0},
      {"::1", true, {127, 0, 0, 1}, 0},
      {"10.0.1", false, {}, 0},
      {"1.2.3.4.5", false, {}, 0},
      {"a.b.c.d", false, {}, 0},
      {"1.2.3.x", false, {}, 0},
      {" 1.2.3.4", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Preset so a successful parse must write both values; after a failure they are not checked.
    uint32_t address = 0xdeadbeef;
    uint16_t port = 99;
    EXPECT_EQ(String_ConvertToIP(c.text, &address, &port), c.result);
    if (!c.result) continue;
    // bytes[3] is widened before the 24-bit shift. As a promoted int, a byte of 128 or more
    // shifted by 24 would pass the largest int.
    EXPECT_EQ(address, c.bytes[0] | c.bytes[1] << 8 | c.bytes[2] << 16 | static_cast<uint32_t>(c.bytes[3]) << 24);
    EXPECT_EQ(port, c.port);
  }
  uint32_t address = 0;
  // The port pointer may be null even when the text has a port.
  ASSERT_TRUE(String_ConvertToIP("172.16.5.4:443", &address, nullptr));
  char text[32];
  // Port 0 formats without a ':port' suffix.
  EXPECT_TRUE(String_ConvertFromIP(address, 0, text, sizeof(text)));
  EXPECT_STREQ(text, "172.16.5.4");
  EXPECT_TRUE(String_ConvertFromIP(address, 443, text, sizeof(text)));
  EXPECT_STREQ(text, "172.16.5.4:443");
}

// ---- numbers, versions, booleans, metric -----------------------------------------------------

TEST(StringNumbers, IsNumeric) {
  constexpr struct {
    const char* text;
    bool result;
  } kCases[] = {{"123", true}, {"-123", true}, {"1.5", true}, {"1.2.3", true}, {"", true},
                {"-", true},   {"+1", false},  {"1e5", false}, {"--1", false}, {" 1", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String_IsNumeric(c.text), c.result);
  }
}

TEST(StringNumbers, Versions) {
  constexpr struct {
    const char* text;
    bool result;
    // Expected four parts; parts that are missing come back as 0.
    int32_t parts[4];
  } kCases[] = {
      {"V1.2.3", true, {1, 2, 3, 0}},    {"v10", true, {10, 0, 0, 0}},     {"1,2,3,4", true, {1, 2, 3, 4}},
      {"1.2b", false, {1, 2, 0, 0}},     {"1.2.3.4.x", true, {1, 2, 3, 4}}, {"", false, {0, 0, 0, 0}},
      {"v", false, {0, 0, 0, 0}},        {"x1", false, {0, 0, 0, 0}},      {"1.0x10", true, {1, 16, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Preset to -1 so every row proves that all four outputs were written.
    int32_t a = -1, b = -1, cc = -1, d = -1;
    EXPECT_EQ(String_DecodeVersion(c.text, &a, &b, &cc, &d), c.result);
    EXPECT_EQ(a, c.parts[0]);
    EXPECT_EQ(b, c.parts[1]);
    EXPECT_EQ(cc, c.parts[2]);
    EXPECT_EQ(d, c.parts[3]);
  }
  // The output pointers may all be null.
  EXPECT_TRUE(String_DecodeVersion("2.5", nullptr, nullptr, nullptr, nullptr));

  char out[32];
  EXPECT_TRUE(String_EncodeVersion(out, sizeof(out), 1, 22, 333, 4));
  EXPECT_STREQ(out, "1.22.333.4");
  // Decodes the version and writes it back with the given format; the missing parts become 0.
  EXPECT_TRUE(String_ConvertVersion(out, sizeof(out), "v3.4", "%d_%d_%d_%d"));
  EXPECT_STREQ(out, "3_4_0_0");

  constexpr struct {
    const char* a;
    const char* b;
    bool result;
    // Order is -1, 0 or 1 for a below, equal to or above b.
    int32_t order;
  } kOrders[] = {{"1.2.3", "1.2.4", true, -1}, {"2.0", "1.9.9.9", true, 1}, {"1.0.0.0", "v1", true, 0},
                 {"1.-1", "1.0", true, -1},    {"1.x", "1.0", false, 0}};
  for (const auto& c : kOrders) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int32_t order = 99;
    EXPECT_EQ(String_CompareVersion(c.a, c.b, &order), c.result);
    if (c.result) {
      EXPECT_EQ(order, c.order);
    }
  }
}

// A part with a leading zero is octal ("010" is 8) unless its digits hold an 8 or a 9, which no
// octal number has: then it is decimal, so that "08" is 8 and date-style versions order by month.
TEST(StringNumbers, VersionPartsWithLeadingZeros) {
  constexpr struct {
    const char* text;
    int32_t parts[4];
  } kParts[] = {
      {"010", {8, 0, 0, 0}},         {"1.08", {1, 8, 0, 0}},          {"1.09", {1, 9, 0, 0}},
      {"2024.09.01", {2024, 9, 1, 0}}, {"2024.07.01", {2024, 7, 1, 0}}, {"0789", {789, 0, 0, 0}},
      {"1.0x1F", {1, 31, 0, 0}},      {"4294967297.2", {1, 2, 0, 0}},  {"-09.1", {-9, 1, 0, 0}},
  };
  for (const auto& c : kParts) {
    SCOPED_TRACE(c.text);
    int32_t a = -1, b = -1, cc = -1, d = -1;
    EXPECT_TRUE(String_DecodeVersion(c.text, &a, &b, &cc, &d));
    EXPECT_EQ(a, c.parts[0]);
    EXPECT_EQ(b, c.parts[1]);
    EXPECT_EQ(cc, c.parts[2]);
    EXPECT_EQ(d, c.parts[3]);
  }
  int32_t order = 99;
  EXPECT_TRUE(String_CompareVersion("1.08", "1.09", &order));
  EXPECT_EQ(order, -1);
  EXPECT_TRUE(String_CompareVersion("2024.09.01", "2024.07.01", &order));
  EXPECT_EQ(order, 1);
  // Octal '010' and decimal '8' decode to the same part, so they compare equal.
  EXPECT_TRUE(String_CompareVersion("010", "8", &order));
  EXPECT_EQ(order, 0);
}

// The lenient comparison passes over what is neither a separator nor a digit; only an empty text
// (after one 'v') fails, where the strict one fails at the first such byte.
TEST(StringNumbers, LenientVersionComparison) {
  constexpr struct {
    const char* a;
    const char* b;
    bool strict;
    bool lenient;
    int32_t order;
  } kCases[] = {
      {"1.2-beta", "1.2", false, true, 0}, {"1.2b", "1.2", false, true, 0},  {"x1", "0", false, true, 0},
      {"1.2.3.4.5", "1.2.3.4", true, true, 0}, {"1,2", "1.2", true, true, 0}, {"V2.0", "2.0", true, true, 0},
      {"1.10", "1.9", true, true, 1},      {"v", "1", false, false, 0},      {"", "1", false, false, 0},
      {"1.2rc3.4", "1.2.4", false, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int32_t order = 99;
    // Both comparisons share one order variable; only the lenient result's order is checked.
    EXPECT_EQ(String_CompareVersion(c.a, c.b, &order), c.strict);
    EXPECT_EQ(String_CompareVersionLenient(c.a, c.b, &order), c.lenient);
    if (c.lenient) {
      EXPECT_EQ(order, c.order);
    }
  }
}

TEST(StringNumbers, Booleans) {
  constexpr struct {
    const char* text;
    // Value used when the text is empty or not recognised.
    bool defaultValue;
    bool result;
    bool value;
  } kCases[] = {
      {"", true, true, true},      {"", false, true, false},    {"0", true, true, false},  {"1", false, true, true},
      {"YES", false, true, true},  {"no", true, true, false},   {"On", false, true, true}, {"OFF", true, true, false},
      {"true", false, true, true}, {"False", true, true, false}, {"maybe", true, false, true},
      {"maybe", false, false, false}, {"2", false, false, false}, {"yes ", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Preset to the opposite of the expected value so every row proves value was written.
    bool value = !c.value;
    EXPECT_EQ(String_DecodeBoolean(c.text, &value, c.defaultValue), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(StringNumbers, Metric) {
  constexpr struct {
    int64_t value;
    // Fixed unit to scale by; 0 lets the function choose the unit.
    int64_t unit;
    // Unit style: the rows show 0 as bytes per second, 1 as bytes, and 3 as bits per second, where
    // the value is first multiplied by 8.
    int32_t type;
    const char* text;
  } kCases[] = {
      {1536, 0, 1, "1.50 KB"},
      {100, 0, 0, "100 B/s"},
      {200, 0, 3, "1.56 Kb/s"},
      {1024, 0, 1, "1024 B"},
      {3LL << 20, 0, 0, "3.00 MB/s"},
      {5LL << 30, 0, 1, "5.00 GB"},
      {512, 1024, 1, "0.50 KB"},
      {1LL << 20, 0x40000000, 1, "0.00 GB"},
      {10, 0, 3, "80 b/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    char out[32];
    EXPECT_TRUE(String_FormatMetric(out, sizeof(out), c.value, c.unit, c.type));
    EXPECT_STREQ(out, c.text);
  }
}

// ---- aborts ----------------------------------------------------------------------------------

TEST(StringDeathTest, NullTextsAbort) {
  char buffer[8] = "x";
  const char* found = nullptr;
  // EXPECT_DEATH runs the call in a child process and matches 'Pointer is NULL' against what it
  // writes to stderr. Each call here must abort rather than return false.
  EXPECT_DEATH(String_CopyLength(nullptr, "a", 4), "Pointer is NULL");
  EXPECT_DEATH(String_CopyLength(buffer, nullptr, 4), "Pointer is NULL");
  EXPECT_DEATH(String_CatLength(buffer, nullptr, 4), "Pointer is NULL");
  EXPECT_DEATH(String_Compare(nullptr, "a"), "Pointer is NULL");
  EXPECT_DEATH(String_CompareWildcard("a", nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_CompareWildcardList(nullptr, "a"), "Pointer is NULL");
  EXPECT_DEATH(String_FindString(nullptr, "a", &found), "Pointer is NULL");
  EXPECT_DEATH(String_TrimWhitespace(nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_ReplaceLength("a", nullptr, buffer, 8), "Pointer is NULL");
  // A null input buffer aborts too, not just null texts.
  EXPECT_DEATH(String_ConvertToHex(nullptr, 1, true, buffer, 8), "Pointer is NULL");
  // A null output pointer aborts as well.
  EXPECT_DEATH(String_DecodeBoolean("1", nullptr, false), "Pointer is NULL");
  EXPECT_DEATH(String_ListGetMember(nullptr, ';', true, 0, buffer, 8), "Pointer is NULL");
}

}  // namespace
