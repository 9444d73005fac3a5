// Tests of the print engine: every conversion, the pieces and position bits handed to the sink,
// the buffer wrappers, and agreement with snprintf where the two share a conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"
#include "tests/core/test-support.h"

namespace {

// Runs the print engine through String_VPrintFormatEx with RecordPiece as the sink, which stores
// every piece with its position bits. Tests compare either the joined text or the pieces against
// fixed expectations. Format keeps only the joined text, zero bytes included, while Record also
// keeps the engine's return value. Differential tests build format strings from sets of flags,
// widths and precisions and compare String_Print with snprintf, skipping the combinations where
// the engine's rules differ. Buffer tests route log output into g_logged through LogCapture to see
// overflow messages, and death tests check that null pointers abort.
struct Piece {
  uint32_t position;
  std::string text;
  bool operator==(const Piece& other) const { return position == other.position && text == other.text; }
};

// Lets gtest print a Piece in failure messages as its position and quoted text.
void PrintTo(const Piece& piece, std::ostream* os) { *os << "{" << piece.position << ", \"" << piece.text << "\"}"; }

// Sink callback: appends a copy of exactly length bytes, so zero bytes survive, and reports every
// byte as written so the engine never sees a short write.
bool RecordPiece(void* user, uint32_t position, const char* data, int32_t length, int32_t* written) {
  static_cast<std::vector<Piece>*>(user)->push_back({position, std::string(data, length)});
  *written = length;
  return true;
}

// Keeps the engine's return value alongside the pieces; Text joins the pieces in the order they
// arrived.
struct Recording {
  bool result = false;
  std::vector<Piece> pieces;
  std::string Text() const {
    std::string joined;
    for (const Piece& piece : pieces) joined += piece.text;
    return joined;
  }
};

// Unlike Format, keeps the return value, so tests can see a conversion that stops the engine.
Recording Record(const char* format, ...) {
  Recording recording;
  va_list arguments;
  va_start(arguments, format);
  recording.result = String_VPrintFormatEx(format, &recording.pieces, RecordPiece, arguments);
  va_end(arguments);
  return recording;
}

// The engine's whole output, embedded zero bytes included.
std::string Format(const char* format, ...) {
  std::vector<Piece> pieces;
  va_list arguments;
  va_start(arguments, format);
  String_VPrintFormatEx(format, &pieces, RecordPiece, arguments);
  va_end(arguments);
  std::string joined;
  for (const Piece& piece : pieces) joined += piece.text;
  return joined;
}

// actual is computed when the table is built, so every row's Format call runs before any
// comparison.
struct FormatCase {
  const char* label;
  std::string actual;
  std::string expected;
};

void CheckCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Short names keep the expected piece lists readable; a 0 in those lists means neither bit.
constexpr uint32_t F = kStringPrintFirst;
constexpr uint32_t L = kStringPrintLast;

// ---- integers --------------------------------------------------------------------------------

TEST(StringPrintIntegers, Conversions) {
  // %u and %ld read 32 bits, while ll, I64 and z read 64. The zero flag wins over a precision, and
  // %.0d of zero still prints one digit. The # prefix goes outside the zero fill, so %#06x gives
  // 0x plus six digits. Width is capped at 340 and precision at 310. %p prints 16 zero-padded hex
  // digits, but with a width it pads with blanks and uses upper case.
  CheckCases({
      {"plain", Format("%d", 42), "42"},
      {"negative", Format("%d", -42), "-42"},
      {"int32 minimum", Format("%d", INT32_MIN), "-2147483648"},
      {"i", Format("%i", 7), "7"},
      {"u of -1 reads 32 bits", Format("%u", -1), "4294967295"},
      {"zero fill counts the sign", Format("%05d", -42), "-0042"},
      {"zero flag wins over precision", Format("%08.5d", 42), "00000042"},
      {"precision", Format("%.5d", 42), "00042"},
      {"precision 0 still one digit", Format("%.0d", 0), "0"},
      {"plus", Format("%+d", 5), "+5"},
      {"blank", Format("% d", 5), " 5"},
      {"plus beats blank", Format("%+ d", 5), "+5"},
      {"hex prefix", Format("%#x", 255), "0xff"},
      {"hex prefix not on zero", Format("%#x", 0), "0"},
      {"hex prefix outside zero fill", Format("%#06x", 255), "0x0000ff"},
      {"upper hex", Format("%#X", 255), "0XFF"},
      {"octal prefix", Format("%#o", 8), "010"},
      {"ld reads 32 bits", Format("%ld", static_cast<int64_t>(0x100000005)), "5"},
      {"lld reads 64 bits", Format("%lld", static_cast<int64_t>(0x100000005)), "4294967301"},
      {"I64d reads 64 bits", Format("%I64d", static_cast<int64_t>(-5000000000)), "-5000000000"},
      {"zd reads 64 bits", Format("%zu", static_cast<uint64_t>(1) << 40), "1099511627776"},
      {"int64 minimum", Format("%lld", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"width from argument", Format("%*d|", 4, 7), "   7|"},
      {"negative width argument left-justifies", Format("%*d|", -4, 7), "7   |"},
      {"precision from argument, sign ignored", Format("%.*d", -3, 7), "007"},
      {"width capped at 340", std::to_string(Format("%400d", 1).size()), "340"},
      {"precision capped at 310", std::to_string(Format("%.400d", 1).size()), "310"},
      {"pointer", Format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {"pointer with prefix", Format("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
      {"pointer with width", Format("%6p", reinterpret_cast<void*>(0xab)), "    AB"},
  });
}

TEST(StringPrintIntegers, Ordinals) {
  const struct {
    int32_t value;
    const char* text;
  } kOrdinals[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"},  {12, "12th"},
                   {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {111, "111th"}, {0, "0th"},
                   {100, "100th"}, {102, "102nd"}};
  // Ordinal suffixes follow the last two digits, and 11 to 13 take th: 111 is 111th, while 102 is
  // 102nd and 21 is 21st.
  for (const auto& c : kOrdinals) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Format("%r", c.value), c.text);
  }
  // Zero fill counts the suffix in the width: five characters in all, 001 plus st.
  EXPECT_EQ(Format("%05r", 1), "001st");
}

// ---- characters ------------------------------------------------------------------------------

TEST(StringPrintCharacters, Conversions) {
  // %c writes only the low byte, so 0x141 gives 0x41, an A. A precision repeats the character, and
  // 0 repeats it no times. %a writes control characters as backslash escapes and doubles a
  // backslash. %lc encodes the code point as UTF-8 in two, three or four bytes, and %lC does not
  // upper-case.
  CheckCases({
      {"c", Format("%c", 'x'), "x"},
      {"low byte only", Format("%c", 0x141), "A"},
      {"C upper-cases", Format("%C", 'q'), "Q"},
      {"repeat", Format("%.3c", 'x'), "xxx"},
      {"repeat zero writes nothing", Format("[%.0c]", 'x'), "[]"},
      {"zero byte is written", Format("%c", 0), std::string(1, '\0')},
      {"a line feed", Format("%a", 10), "\\n"},
      {"a zero", Format("%a", 0), "\\0"},
      {"a bell", Format("%a", 7), "\\a"},
      {"a backspace", Format("%a", 8), "\\b"},
      {"a tab", Format("%a", 9), "\\t"},
      {"a vertical tab", Format("%a", 11), "\\v"},
      {"a form feed", Format("%a", 12), "\\f"},
      {"a return", Format("%a", 13), "\\r"},
      {"a escape", Format("%a", 27), "\\e"},
      {"a backslash", Format("%a", '\\'), "\\\\"},
      {"a plain", Format("%a", 'z'), "z"},
      {"a repeated escape", Format("%.2a", 10), "\\n\\n"},
      {"wide two bytes", Format("%lc", 0xE9), "\xC3\xA9"},
      {"wide three bytes", Format("%lc", 0x20AC), "\xE2\x82\xAC"},
      {"wide four bytes", Format("%lc", 0x1F600), "\xF0\x9F\x98\x80"},
      {"wide upper keeps case", Format("%lC", 'q'), "q"},
      {"wide repeated", Format("%.2lc", 0xE9), "\xC3\xA9\xC3\xA9"},
      {"width", Format("%3c|", 'x'), "  x|"},
  });
}

// ---- strings ---------------------------------------------------------------------------------

TEST(StringPrintStrings, Conversions) {
  // Each array holds an ASCII letter, a two-byte character and one outside the basic plane, so the
  // UTF-16 form needs a surrogate pair.
  const char16_t utf16[] = u"h\u00e9\U0001F600";
  const char32_t utf32[] = U"w\u00e9\U0001F600";
  // Precision cuts bytes, not characters, and strings keep precisions above the 310 cap that
  // integers have. %!s reads UTF-16, and %ls or %#s read UTF-32; converted strings come out as
  // UTF-8 and ignore precision. A null pointer prints nothing in both forms.
  CheckCases({
      {"s", Format("%s", "abc"), "abc"},
      {"null prints empty", Format("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"precision cuts bytes", Format("%.2s", "abcdef"), "ab"},
      {"width and precision", Format("%5.2s", "abcdef"), "   ab"},
      {"left", Format("%-5s|", "ab"), "ab   |"},
      {"precision above 310 is kept for strings", std::to_string(Format("%.400s", std::string(500, 'x').c_str()).size()), "400"},
      {"S upper-cases", Format("%S", "abC1"), "ABC1"},
      {"S with precision", Format("%.2S", "abc"), "AB"},
      {"UTF-16 with a pair", Format("%!s", utf16), "h\xC3\xA9\xF0\x9F\x98\x80"},
      {"UTF-32 via wide", Format("%ls", utf32), "w\xC3\xA9\xF0\x9F\x98\x80"},
      {"UTF-32 via hash", Format("%#s", utf32), "w\xC3\xA9\xF0\x9F\x98\x80"},
      {"converted ignores precision", Format("%.1ls", utf32), "w\xC3\xA9\xF0\x9F\x98\x80"},
      {"converted upper", Format("%!S", u"ab"), "AB"},
      {"null converted", Format("[%!s]", static_cast<const char16_t*>(nullptr)), "[]"},
  });
}

TEST(StringPrintStrings, Json) {
  CheckCases({
      {"quote backslash line feed", Format("%js", "a\"b\\c\nd"), "a\\\"b\\\\c\\nd"},
      {"short escapes", Format("%js", "\b\t\n\f\r"), "\\b\\t\\n\\f\\r"},
      {"vertical tab as unicode escape", Format("%js", "\v"), "\\u000B"},
      {"other controls as unicode escapes", Format("%js", "\x01\x1f\x1b"), "\\u0001\\u001F\\u001B"},
      {"two-byte character", Format("%js", "caf\xC3\xA9"), "caf\\u00E9"},
      {"three-byte character", Format("%js", "\xE2\x82\xAC"), "\\u20AC"},
      {"four-byte character as a pair", Format("%js", "\xF0\x9F\x98\x80"), "\\uD83D\\uDE00"},
      {"stray continuation byte copied", Format("%js", "a\x80z"), "a\x80z"},
      {"cut sequence copied", Format("%js", "a\xC3"), "a\xC3"},
      {"no quotes added, delete kept", Format("%js", "x\x7f"), "x\x7f"},
      {"j alone is the string conversion", Format("%jx", "q"), "qx"},
      {"ignores precision", Format("%.1js", "abc"), "abc"},
      {"null", Format("[%js]", static_cast<const char*>(nullptr)), "[]"},
  });
}

// Every text %js writes must be a valid JSON string body.
TEST(StringPrintStrings, JsonEscapesEveryControlByte) {
  // Bytes 1 to 31, each alone; 0 is left out because it would end the string.
  for (int byte = 1; byte < 0x20; ++byte) {
    SCOPED_TRACE(byte);
    char text[2] = {static_cast<char>(byte), 0};
    std::string escaped = Format("%js", text);
    ASSERT_GE(escaped.size(), 2u);
    EXPECT_EQ(escaped[0], '\\');
    // No output byte may itself be a control byte.
    for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  }
}

// ---- other conversions -----------------------------------------------------------------------

TEST(StringPrintOther, Conversions) {
  // %ipv4 and %v both read four bytes through the pointer and print them as decimals without
  // leading zeros; %ip is an integer followed by a literal p.
  const unsigned char address[4] = {192, 168, 0, 1};
  const unsigned char zeros[4] = {0, 0, 0, 0};
  CheckCases({
      {"ipv4", Format("%ipv4", address), "192.168.0.1"},
      {"v", Format("%v", address), "192.168.0.1"},
      {"no leading zeros", Format("%v", zeros), "0.0.0.0"},
      {"ipv4 with width", Format("%12v|", address), " 192.168.0.1|"},
      {"i followed by p is an integer", Format("%ip", 5), "5p"},
      {"percent", Format("100%%"), "100%"},
      {"percent ignores width", Format("%5%"), "%"},
      {"trailing percent", Format("50%"), "50%"},
  });
}

TEST(StringPrintOther, UnknownConversionStops) {
  // Output stops before the unknown conversion, and the engine returns false. A format that ends
  // inside a specification, after flags or a width, fails too. I64 is a length prefix and I32 is
  // not.
  Recording recording = Record("ab%qcd");
  EXPECT_FALSE(recording.result);
  EXPECT_EQ(recording.Text(), "ab");
  EXPECT_FALSE(Record("x%-").result);
  EXPECT_FALSE(Record("x%5").result);
  EXPECT_FALSE(Record("x%I32d", 1).result);
  EXPECT_TRUE(Record("x%I64d", static_cast<int64_t>(1)).result);
  EXPECT_TRUE(Record("").result);
}

// ---- floats ----------------------------------------------------------------------------------

// Away from exact ties, adding half a unit and cutting gives the correctly rounded digits that
// glibc prints; a tie (the exact binary value ends in 5 right after the last digit) rounds up here
// where glibc rounds to even, so ties are checked on their own.
TEST(StringPrintFloats, FixedFormMatchesCorrectRoundingAwayFromTies) {
  // A fixed-seed xorshift generator, so every run checks the same 20000 values.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int32_t compared = 0;
  for (int32_t i = 0; i < 20000; ++i) {
    // Precisions run from 0 to 10, and values from zero up to below 1e6 across magnitudes starting
    // at 1e-5.
    int32_t precision = static_cast<int32_t>(next() % 11);
    double magnitude = std::pow(10.0, static_cast<double>(next() % 12) - 5);
    double value = magnitude * static_cast<double>(next() % 1000003) / 1000003.0;
    // One value in eight is an integer below 4096 over a power of two up to 2048, whose exact
    // decimal form is short, so exact ties occur.
    if (next() % 8 == 0) value = static_cast<double>(next() % 4096) / (1 << (next() % 12));  // dyadic: ties happen
    char exact[512];
    // Sixty extra digits write the binary value out far enough to see whether the digit after the
    // precision is 5 followed only by zeros.
    snprintf(exact, sizeof exact, "%.*f", precision + 60, value);
    const char* tail = strchr(exact, '.') + 1 + precision;
    bool tie = tail[0] == '5' && strspn(tail + 1, "0") == strlen(tail + 1);
    // Values below 1 count one integer digit, which also keeps log10 away from zero. Rows needing
    // more than 15 significant digits are skipped, since the engine keeps only 16.
    double integerDigits = value < 1 ? 1 : std::floor(std::log10(value)) + 1;
    if (integerDigits + precision > 15) continue;
    char expected[128];
    snprintf(expected, sizeof expected, "%.*f", precision, value);
    std::string ours = Format("%.*f", precision, value);
    if (tie) {
      // Half-up: the glibc text, or its last digit one higher (with carries), never lower.
      char up[128];
      // Adding half a unit in the last place and letting glibc round gives the rounded-up text for
      // a tie.
      snprintf(up, sizeof up, "%.*f", precision, value + 0.5 * std::pow(10.0, -precision));
      EXPECT_TRUE(ours == up || ours == expected) << value << " p=" << precision << " ours=" << ours;
      EXPECT_GE(std::stod(ours), value) << value << " p=" << precision;
    } else {
      EXPECT_EQ(ours, expected) << value << " p=" << precision;
    }
    ++compared;
  }
  // The skips must still leave more than half the draws compared.
  EXPECT_GT(compared, 10000);
}

TEST(StringPrintFloats, Conversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Default precision is 12, and %! trims trailing zeros but keeps one after the point, in e form
  // too. Exact binary ties such as 0.125 and 2.5 round up, while 1.005, stored just below its tie,
  // stays 1.00. Only 16 significant digits are printed, followed by zeros. NaN and infinities
  // print as NaN and Inf; the j forms give null and plus or minus 1e+310, with no padding. Output
  // is cut at 350 characters.
  CheckCases({
      {"f default precision 12", Format("%f", 1.5), "1.500000000000"},
      {"f bang trims", Format("%!f", 1.5), "1.5"},
      {"f bang keeps one zero", Format("%!f", 2.0), "2.0"},
      {"f precision", Format("%.2f", 3.14159), "3.14"},
      {"f rounds", Format("%.2f", 2.675000001), "2.68"},
      {"f precision 0", Format("%.0f", 2.6), "3"},
      {"f hash keeps point", Format("%#.0f", 2.0), "2."},
      {"f small", Format("%.3f", 0.0005), "0.001"},
      {"f tiny rounds away", Format("%.2f", 0.001), "0.00"},
      {"f exact tie rounds up", Format("%.2f", 0.125), "0.13"},
      {"f tie at precision 0", Format("%.0f", 2.5), "3"},
      {"f half rounds up", Format("%.0f", 0.5), "1"},
      {"f tie of a quarter", Format("%.1f", 0.25), "0.3"},
      {"f negative tie", Format("%.2f", -0.375), "-0.38"},
      {"f just below a tie stays", Format("%.2f", 1.005), "1.00"},
      {"f just above a tie rounds", Format("%.3f", 0.0005), "0.001"},
      {"f zero", Format("%.3f", 0.0), "0.000"},
      {"f negative", Format("%.1f", -2.26), "-2.3"},
      {"f plus", Format("%+.1f", 2.0), "+2.0"},
      {"f blank", Format("% .1f", 2.0), " 2.0"},
      {"f zero fill after sign", Format("%08.2f", -1.5), "-0001.50"},
      {"f zero fill ignored when left", Format("%-08.2f|", 1.5), "1.50    |"},
      {"f big", Format("%.1f", 1e20), "100000000000000000000.0"},
      {"f only 16 significant digits", Format("%.0f", 12345678901234567890.0), "12345678901234560000"},
      {"g small", Format("%g", 0.0001), "0.0001"},
      {"g exponent", Format("%g", 0.00001), "1e-05"},
      {"g large fixed", Format("%g", 100000.0), "100000"},
      {"g precision switch", Format("%.3g", 12345.0), "1.23e+04"},
      {"g rounds up the exponent", Format("%.2g", 9.99), "10"},
      {"g hash keeps zeros", Format("%#.3g", 1.0), "1.00"},
      {"g zero", Format("%g", 0.0), "0"},
      {"g bang", Format("%!g", 3.0), "3.0"},
      {"G", Format("%G", 1e-10), "1E-10"},
      {"e", Format("%e", 1234.5), "1.234500000000e+03"},
      {"e precision", Format("%.2e", 1234.5), "1.23e+03"},
      {"E", Format("%.1E", 0.000123), "1.2E-04"},
      {"e three exponent digits", Format("%.1e", 1e200), "1.0e+200"},
      {"e bang trims", Format("%!.4e", 1.5), "1.5e+00"},
      {"e zero", Format("%.2e", 0.0), "0.00e+00"},
      {"NaN", Format("%f", nan), "NaN"},
      {"json NaN", Format("%jf", nan), "null"},
      {"plus infinity", Format("%+f", inf), "+Inf"},
      {"minus infinity", Format("%g", -inf), "-Inf"},
      {"json infinity", Format("%jg", inf), "1e+310"},
      {"json minus infinity", Format("%jg", -inf), "-1e+310"},
      {"json G", Format("%jG", 1e-10), "1E-10"},
      {"json float takes no leading blanks", Format("%8jg|", 1.5), "1.5|"},
      {"width pads floats", Format("%8.2f|", 1.5), "    1.50|"},
      {"cut at 350", std::to_string(Format("%.165f", 1e300).size()), "350"},
  });
}

// ---- position bits and padding pieces --------------------------------------------------------

struct PiecesCase {
  const char* label;
  Recording recording;
  std::vector<Piece> expected;
};

TEST(StringPrintPieces, PositionBitsAndPadding) {
  // Padding blanks go to the sink one per call. F marks the leading literal and the first
  // conversion; L marks only the format's final item, whether literal or conversion. Blanks sent
  // before a non-empty value lack L, but when the value is empty the last blank carries it, and
  // left-justified blanks after the value keep the value's bits.
  const PiecesCase cases[] = {
      {"right-justified: one blank per call", Record("%5d", 42),
       {{F, " "}, {F, " "}, {F, " "}, {F | L, "42"}}},
      {"left-justified: blanks after, marked last", Record("%-5d", 42),
       {{F | L, "42"}, {F | L, " "}, {F | L, " "}, {F | L, " "}}},
      {"literal only", Record("plain"), {{F | L, "plain"}}},
      {"literal then conversion then literal", Record("a%db", 1), {{F, "a"}, {F, "1"}, {L, "b"}}},
      {"second segment not first", Record("a%db%dc", 1, 2), {{F, "a"}, {F, "1"}, {0, "b"}, {0, "2"}, {L, "c"}}},
      {"last conversion", Record("%d-%d", 1, 2), {{F, "1"}, {0, "-"}, {L, "2"}}},
      {"trailing percent", Record("a%d%", 1), {{F, "a"}, {F, "1"}, {L, "%"}}},
      {"lone trailing percent", Record("%"), {{F | L, "%"}}},
      {"empty last text marks its last blank", Record("x%3s", ""), {{F, "x"}, {F, " "}, {F, " "}, {F | L, " "}}},
      {"empty last text left-justified", Record("%-2s", ""), {{F | L, " "}, {F | L, " "}}},
      {"empty text without width sends nothing", Record("a%sb", ""), {{F, "a"}, {L, "b"}}},
      {"middle padding is not last", Record("%3d.", 7), {{F, " "}, {F, " "}, {F, "7"}, {L, "."}}},
  };
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.recording.result);
    EXPECT_EQ(c.recording.pieces, c.expected);
  }
}

// ---- differential test against snprintf ------------------------------------------------------

TEST(StringPrintDifferential, IntegersMatchSnprintf) {
  const char kConversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
  const char* kFlagSets[] = {"", "-", "+", " ", "#", "0", "+0", " 0", "-+", "-#", "+#", "- "};
  const int kWidths[] = {-1, 1, 3, 8, 15};
  const int kPrecisions[] = {-1, 0, 1, 4, 12};
  const int64_t kValues[] = {0, 1, -1, 7, 42, -42, 255, 4096, 65535, 123456789, INT32_MAX, INT32_MIN,
                             std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                             static_cast<int64_t>(0x1234567890abcdef)};
  // Each flag set is combined with every width and precision, with both 32- and 64-bit lengths,
  // and with values at the ends of each range.
  int compared = 0;
  for (char conversion : kConversions) {
    for (const char* flags : kFlagSets) {
      for (int width : kWidths) {
        for (int precision : kPrecisions) {
          bool zero = strchr(flags, '0') != nullptr;
          bool hash = strchr(flags, '#') != nullptr;
          // The engine differs from C on purpose here: its zero fill wins over a precision and
          // ignores '-', and it prints at least one digit for 0.
          if (zero && precision >= 0) continue;
          // Also skipped: # with octal and a precision.
          if (hash && conversion == 'o' && precision >= 0) continue;
          for (bool is64 : {false, true}) {
            for (int64_t value : kValues) {
              // The 32-bit run checks the value after cutting it to int32, so a value that becomes
              // zero is skipped at precision 0 as well.
              if ((is64 ? value : static_cast<int32_t>(value)) == 0 && precision == 0) continue;
              std::string format = "[%";
              format += flags;
              if (width >= 0) format += std::to_string(width);
              if (precision >= 0) format += "." + std::to_string(precision);
              // One text serves both sides, since the engine and snprintf read ll the same way.
              std::string cFormat = format;
              if (is64) {
                format += "ll";
                cFormat += "ll";
              }
              format += conversion;
              cFormat += conversion;
              format += "]";
              cFormat += "]";
              char expected[128];
              char actual[128];
              if (is64) {
                // value passes as int64_t to the engine and as long long to snprintf, both 64
                // bits.
                snprintf(expected, sizeof(expected), cFormat.c_str(), static_cast<long long>(value));
                String_Print(actual, sizeof(actual), format.c_str(), value);
              } else {
                snprintf(expected, sizeof(expected), cFormat.c_str(), static_cast<int>(value));
                String_Print(actual, sizeof(actual), format.c_str(), static_cast<int32_t>(value));
              }
              ASSERT_STREQ(actual, expected) << "format " << format << " value " << value;
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 20000);
}

TEST(StringPrintDifferential, StringsMatchSnprintf) {
  // Includes an empty text and one ending in a two-byte character, which a precision can cut
  // through, since both sides cut bytes.
  const char* kTexts[] = {"", "a", "hello", "a longer text of words", "caf\xC3\xA9"};
  const char* kFlagSets[] = {"", "-"};
  int compared = 0;
  for (const char* text : kTexts) {
    for (const char* flags : kFlagSets) {
      for (int width = -1; width <= 25; width += 2) {
        for (int precision = -1; precision <= 25; precision += 3) {
          std::string format = "<%";
          format += flags;
          if (width >= 0) format += std::to_string(width);
          if (precision >= 0) format += "." + std::to_string(precision);
          format += "s>";
          char expected[128];
          char actual[128];
          snprintf(expected, sizeof(expected), format.c_str(), text);
          // String_Print returns the number of characters written, which matches snprintf's length
          // here because every output stays well under 128 bytes.
          EXPECT_EQ(String_Print(actual, sizeof(actual), format.c_str(), text), static_cast<int32_t>(strlen(expected)));
          ASSERT_STREQ(actual, expected) << "format " << format;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
}

// ---- buffer wrappers and the buffer sink -----------------------------------------------------

std::string g_logged;
// Appends each log line verbatim.
void CaptureLog(const char* text, int32_t length) { g_logged.append(text, length); }

// Routes log lines to g_logged while alive.
class LogCapture {
 public:
  // Saves the flags and clears earlier captures, then turns on kDebugFlagExternalPrint alongside
  // the override.
  LogCapture() : flags_(Debug_Flags()) {
    TestCore_Init();
    g_logged.clear();
    Debug_SetFlags(flags_ | kDebugFlagExternalPrint);
    Debug_LogOverride(CaptureLog);
  }
  // Removes the override before restoring the flags, the reverse of setup.
  ~LogCapture() {
    Debug_LogOverride(nullptr);
    Debug_SetFlags(flags_);
  }

 private:
  uint32_t flags_;
};

TEST(StringPrintBuffer, PrintFitsAndTerminates) {
  LogCapture capture;
  char buffer[16];
  EXPECT_EQ(String_Print(buffer, sizeof(buffer), "%s-%d", "ab", 12), 5);
  EXPECT_STREQ(buffer, "ab-12");
  // Fifteen characters fill a 16-byte buffer with its terminator, which is not an overflow and
  // logs nothing.
  EXPECT_EQ(String_Print(buffer, sizeof(buffer), "%s", "123456789012345"), 15);
  EXPECT_STREQ(buffer, "123456789012345");
  EXPECT_EQ(g_logged, "");
}

TEST(StringPrintBuffer, OverflowCutsAndLogs) {
  LogCapture capture;
  char buffer[4];
  // The result is cut to size minus one characters and terminated, and the return value counts
  // what was written. String_GetPrintLength reports the full 6.
  EXPECT_EQ(String_Print(buffer, sizeof(buffer), "%s", "abcdef"), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_NE(g_logged.find("\nERROR: The next string overran the print buffer!\nLINE: %s"), std::string::npos)
      << g_logged;
  EXPECT_EQ(String_GetPrintLength("%s", "abcdef"), 6);
}

TEST(StringPrintBuffer, SizeZeroWritesNothing) {
  char buffer[4] = "xyz";
  // With size 0 nothing is written, not even a terminator.
  EXPECT_EQ(String_Print(buffer, 0, "%s", "abc"), 0);
  EXPECT_STREQ(buffer, "xyz");
}

TEST(StringPrintBuffer, PrintCatAppends) {
  LogCapture capture;
  char buffer[10] = "ab";
  // Returns the number of characters appended. The second call has room for only four before the
  // terminator and logs the overrun.
  EXPECT_EQ(String_PrintCat(buffer, sizeof(buffer), "%d", 345), 3);
  EXPECT_STREQ(buffer, "ab345");
  EXPECT_EQ(String_PrintCat(buffer, sizeof(buffer), "%s", "6789xyz"), 4);
  EXPECT_STREQ(buffer, "ab3456789");
  EXPECT_NE(g_logged.find("overran"), std::string::npos);
}

bool VPrintCat(char* buffer, int32_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = String_VPrintCat(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

TEST(StringPrintBuffer, VPrintCatAppendsWithoutLog) {
  LogCapture capture;
  char buffer[6] = "ab";
  // Returns true although the text is cut to three characters, and logs nothing; an unknown
  // conversion returns false.
  EXPECT_TRUE(VPrintCat(buffer, sizeof(buffer), "%s", "cdefgh"));
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(g_logged, "");
  EXPECT_FALSE(VPrintCat(buffer, sizeof(buffer), "%q"));
}

bool SimpleSink(void* user, const char* data, int32_t length, int32_t* written) {
  static_cast<std::string*>(user)->append(data, length);
  *written = length;
  return true;
}

TEST(StringPrintBuffer, SimpleSinkForms) {
  std::string out;
  // String_PrintFormat uses the sink without position bits; through PrintFormatEx a lone
  // conversion arrives as one F|L piece.
  EXPECT_TRUE(String_PrintFormat("%d+%s", &out, SimpleSink, 1, "x"));
  EXPECT_EQ(out, "1+x");
  std::vector<Piece> pieces;
  EXPECT_TRUE(String_PrintFormatEx("%d", &pieces, RecordPiece, 9));
  EXPECT_EQ(pieces, (std::vector<Piece>{{F | L, "9"}}));
}

TEST(StringBufferAppend, Rules) {
  int32_t written = -1;
  // Fields are data, used, size and overflow, in that order. With null data the buffer only
  // counts, and a length of -1 takes the text's own length, so used reaches 5.
  StringBuffer counting{nullptr, 0, 0, false};
  EXPECT_TRUE(StringBuffer_Append(&counting, "abc", 3, &written));
  EXPECT_TRUE(StringBuffer_Append(&counting, "de", -1, &written));
  EXPECT_EQ(counting.used, 5);

  char storage[6] = {};
  StringBuffer buffer{storage, 0, sizeof(storage), false};
  // Null text with a length appends nothing and still succeeds.
  EXPECT_TRUE(StringBuffer_Append(&buffer, nullptr, 4, &written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(StringBuffer_Append(&buffer, "abc", 3, &written));
  EXPECT_EQ(written, 3);
  EXPECT_FALSE(buffer.overflow);
  // Six bytes of storage hold five characters. A cut append still returns true but sets overflow,
  // and every append after that fails with nothing written.
  EXPECT_TRUE(StringBuffer_Append(&buffer, "defg", 4, &written));
  EXPECT_EQ(written, 2);  // cut to leave room for the terminator
  EXPECT_TRUE(buffer.overflow);
  EXPECT_EQ(std::string(storage, buffer.used), "abcde");
  EXPECT_FALSE(StringBuffer_Append(&buffer, "x", 1, &written));
  EXPECT_EQ(written, 0);

  // A buffer already at size minus one fails at once and sets overflow.
  StringBuffer full{storage, 5, 6, false};
  EXPECT_FALSE(StringBuffer_Append(&full, "x", 1, &written));
  EXPECT_TRUE(full.overflow);
}

// ---- aborts ----------------------------------------------------------------------------------

TEST(StringPrintDeathTest, NullPointersAbort) {
  char buffer[8];
  // A null format, a null target buffer and a null written pointer each abort with the same
  // message.
  EXPECT_DEATH(Record(nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_Print(nullptr, 8, "x"), "Pointer is NULL");
  EXPECT_DEATH(String_Print(buffer, sizeof(buffer), nullptr), "Pointer is NULL");
  StringBuffer state{nullptr, 0, 0, false};
  EXPECT_DEATH(StringBuffer_Append(&state, "x", 1, nullptr), "Pointer is NULL");
}

}  // namespace
