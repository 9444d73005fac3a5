// The print engine: reads a printf-style format with its arguments and hands the output piece by
// piece to a sink; thin wrappers print into caller buffers, append, measure or forward.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Selects how Convert reads an integer argument: signed rows get a sign and magnitude, unsigned
// rows are read as uint32_t or uint64_t, and pointer-class rows are also the only ones whose
// precision escapes the kMaximumPrecision clamp in ParseSpec.
enum ArgumentClass : uint8_t { kArgumentUnsigned, kArgumentSigned, kArgumentPointer };

// One row per conversion letter: base picks the digit loop in FormatInteger, kind picks the
// converter in Convert, and the meaning of flagByte depends on kind.
struct StringFormatRow {
  char character;
  uint8_t base;
  ArgumentClass argumentClass;
  StringFormatType kind;
  // For integers, an offset into kDigits (0x10 reaches the lowercase half for 'x'); for floats,
  // the index of the exponent letter (0x0e gives 'E', 0x1e gives 'e'); for characters and strings,
  // kFlagUpper or kFlagEscape.
  uint8_t flagByte;
  // Start index into kStringConversionPrefix of the '#' prefix; 0 means the row has none.
  uint8_t prefixIndex;
};

// Searched in order; floats carry the signed class since their argument is read by kind.
constexpr StringFormatRow kStringFormatTypes[] = {
    {'d', 10, kArgumentSigned, StringFormatType::kInteger, 0, 0},
    {'s', 0, kArgumentPointer, StringFormatType::kString, 0, 0},
    {'g', 0, kArgumentSigned, StringFormatType::kGeneralFloat, 0x1e, 0},
    {'c', 0, kArgumentUnsigned, StringFormatType::kCharacter, 0, 0},
    {'o', 8, kArgumentUnsigned, StringFormatType::kInteger, 0, 2},
    {'u', 10, kArgumentUnsigned, StringFormatType::kInteger, 0, 0},
    {'x', 16, kArgumentUnsigned, StringFormatType::kInteger, 0x10, 1},
    {'X', 16, kArgumentUnsigned, StringFormatType::kInteger, 0, 4},
    {'f', 0, kArgumentSigned, StringFormatType::kFixedFloat, 0, 0},
    {'e', 0, kArgumentSigned, StringFormatType::kExponentFloat, 0x1e, 0},
    {'E', 0, kArgumentSigned, StringFormatType::kExponentFloat, 0x0e, 0},
    {'G', 0, kArgumentSigned, StringFormatType::kGeneralFloat, 0x0e, 0},
    {'i', 10, kArgumentSigned, StringFormatType::kInteger, 0, 0},
    {'%', 0, kArgumentUnsigned, StringFormatType::kPercent, 0, 0},
    {'p', 16, kArgumentUnsigned, StringFormatType::kPointer, 0, 1},
    {'r', 10, kArgumentSigned, StringFormatType::kOrdinal, 0, 0},
    {'v', 0, kArgumentPointer, StringFormatType::kIPv4, 0, 0},
    {'S', 0, kArgumentPointer, StringFormatType::kString, 1, 0},
    {'C', 0, kArgumentUnsigned, StringFormatType::kCharacter, 1, 0},
    {'j', 0, kArgumentPointer, StringFormatType::kJsonString, 0, 0},
    {'a', 0, kArgumentUnsigned, StringFormatType::kCharacter, 2, 0},
};

// Prefixes are read from their index up to the 0 and laid down right to left in front of digits.
constexpr char kStringConversionPrefix[] = {'-', 'x', '0', 0, 'X', '0', 0};
// Uppercase digits at 0..15 and lowercase at 16..31, so an offset of 16 switches case without a
// second table.
constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";

// Applied in ParseSpec to literal and '*' widths alike.
constexpr int32_t kMaximumWidth = 340;
// Precision repeats characters and bounds float digits, so it is capped; string rows keep the full
// value because for them it is only a byte limit.
constexpr int32_t kMaximumPrecision = 310;
// Final cap on float text after zero padding, inside FormatFloat.
constexpr int32_t kMaximumConversionLength = 350;
// Float precision is clamped here inside FormatFloat, separately from the parser's cap.
constexpr int32_t kMaximumFloatDigits = 165;
// Used when a float conversion gives no precision; %f of 1.5 therefore prints twelve fraction
// digits.
constexpr int32_t kDefaultFloatPrecision = 12;
// Room for the longest text built in the frame: a character repeated 310 times in its 4-byte form.
constexpr int32_t kWorkSize = 1280;

// Compared against flagByte by FormatCharacter and FormatString: 'S' and 'C' carry 1 and are
// uppercased, 'a' carries 2 and is escaped.
constexpr uint8_t kFlagUpper = 1;
constexpr uint8_t kFlagEscape = 2;

// Linear search that returns the first row whose letter matches; nullptr for an unknown letter,
// which makes ParseSpec reject the format.
const StringFormatRow* FindRow(char character) {
  for (const StringFormatRow& row : kStringFormatTypes) {
    if (row.character == character) return &row;
  }
  return nullptr;
}

// Filled by ParseSpec and then read by Convert and Emit; a fresh one is made for each conversion,
// so no flag carries over to the next one.
struct Conversion {
  bool blank = false;
  bool bang = false;
  bool hash = false;
  bool plus = false;
  bool left = false;
  bool zero = false;
  bool wide = false;
  // Set by 'll', by 'I6' followed by any character, or by 'z'; it chooses 64-bit over 32-bit
  // integer arguments.
  bool is64 = false;
  // Set only by the jG, jf and jg forms: NaN becomes null, infinity is printed as a number, and no
  // left padding is added.
  bool json = false;
  int32_t width = 0;
  int32_t precision = -1;  // none given
  const StringFormatRow* row = nullptr;
};

// Emit uses this to recognise JSON floats, which are never padded on the left.
bool IsFloatKind(StringFormatType kind) {
  return kind == StringFormatType::kFixedFloat || kind == StringFormatType::kExponentFloat ||
         kind == StringFormatType::kGeneralFloat;
}

// ---- integers --------------------------------------------------------------------------------

std::string_view FormatInteger(char* work, const Conversion& conversion, uint64_t magnitude, char sign) {
  // Text is built right to left from the end of work, so the returned view is a tail of the
  // buffer; suffix, digits, prefix and sign are laid down in that order.
  const StringFormatRow& row = *conversion.row;
  char* end = work + kWorkSize;
  char* cursor = end;
  int32_t signLength = sign ? 1 : 0;
  int32_t precision = conversion.precision < 0 ? 0 : conversion.precision;
  // With '0' and a width, the digits are zero-filled to the width minus the sign: %08d of -42
  // gives minimum 7 and so "-0000042"; otherwise precision sets the digit count.
  int32_t minimum = (conversion.zero && precision < conversion.width - signLength) ? conversion.width - signLength : precision;

  // Ordinal suffixes come from pairs in kOrdinalSuffixes: 0 gives "th", 1 "st", 2 "nd", 3 "rd".
  if (row.kind == StringFormatType::kOrdinal) {
    static constexpr char kOrdinalSuffixes[] = "thstndrd";
    uint64_t lastDigit = magnitude % 10;
    uint64_t tensDigit = (magnitude / 10) % 10;
    // The teens take "th": 112 has tens digit 1 and gives "112th", while 23 has last digit 3 and
    // gives "23rd".
    uint64_t suffix = (lastDigit > 3 || tensDigit == 1) ? 0 : lastDigit;
    *--cursor = kOrdinalSuffixes[suffix * 2 + 1];
    *--cursor = kOrdinalSuffixes[suffix * 2];
    // The suffix counts toward the padded length: %06r of 3 gives minimum 4 and so "0003rd".
    minimum -= 2;
  }

  char* digitsEnd = cursor;
  // Only the hex path reads this table; octal digits never exceed 7, so the offset does not change
  // them.
  const char* digits = kDigits + row.flagByte;
  uint64_t value = magnitude;
  // Hex and octal digits come from masks and shifts, every other base from division by ten; the
  // do/while makes a zero magnitude print as "0".
  switch (row.base) {
    case 16:
      do { *--cursor = digits[value & 0xf]; value >>= 4; } while (value != 0);
      break;
    case 8:
      do { *--cursor = digits[value & 0x7]; value >>= 3; } while (value != 0);
      break;
    default:
      do { *--cursor = static_cast<char>('0' + value % 10); value /= 10; } while (value != 0);
      break;
  }
  while (digitsEnd - cursor < minimum) *--cursor = '0';

  // The prefix text is stored reversed and read forward while the cursor moves left: %#x of 255
  // takes "x0" and ends as "0xff", and octal takes "0" and ends as "0377".
  if (conversion.hash && magnitude != 0 && row.prefixIndex != 0) {
    for (const char* prefix = kStringConversionPrefix + row.prefixIndex; *prefix != 0; ++prefix) {
      *--cursor = *prefix;
    }
  }
  // The sign goes in front of the prefix and the zero fill.
  if (sign) *--cursor = sign;
  return std::string_view(cursor, end - cursor);
}

// ---- characters ------------------------------------------------------------------------------

int32_t EscapeCharacter(unsigned char byte, char* out) {
  char letter = 0;
  switch (byte) {
    case 0: letter = '0'; break;
    case 7: letter = 'a'; break;
    case 8: letter = 'b'; break;
    case 9: letter = 't'; break;
    case 10: letter = 'n'; break;
    case 11: letter = 'v'; break;
    case 12: letter = 'f'; break;
    case 13: letter = 'r'; break;
    case 27: letter = 'e'; break;
    case '\\': letter = '\\'; break;
    default:
      out[0] = static_cast<char>(byte);
      return 1;
  }
  out[0] = '\\';
  out[1] = letter;
  return 2;
}

std::string_view FormatCharacter(char* work, const Conversion& conversion, int32_t argument) {
  char form[8];
  int32_t formLength = 0;
  // 'l' and 'w' make the argument a code point; values above 0x10FFFF and surrogates are replaced
  // by U+FFFD before UTF-8 encoding.
  if (conversion.wide) {
    uint32_t codePoint = static_cast<uint32_t>(argument);
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
    CharUtf64_CopyToUtf8(codePoint, form, sizeof(form), &formLength);
  } else {
    unsigned char byte = static_cast<unsigned char>(argument);
    if (conversion.row->flagByte == kFlagEscape) {
      formLength = EscapeCharacter(byte, form);
    } else {
      form[0] = static_cast<char>(conversion.row->flagByte == kFlagUpper ? toupper(byte) : byte);
      formLength = 1;
    }
  }
  // Precision is a repeat count here: %.3c of 'a' gives "aaa", and %.0c gives empty text; the
  // parser's cap of 310 keeps 310 copies of a 4-byte form inside kWorkSize.
  int32_t repeat = conversion.precision < 0 ? 1 : conversion.precision;
  int32_t length = 0;
  for (int32_t i = 0; i < repeat; ++i) {
    memcpy(work + length, form, formLength);
    length += formLength;
  }
  return std::string_view(work, length);
}

// ---- strings ---------------------------------------------------------------------------------

void AppendJsonUnit(std::string& out, uint32_t unit) {
  char escape[6] = {'\\', 'u', kDigits[(unit >> 12) & 0xf], kDigits[(unit >> 8) & 0xf],
                    kDigits[(unit >> 4) & 0xf], kDigits[unit & 0xf]};
  out.append(escape, sizeof(escape));
}

// Bytes a JSON string body cannot carry as they are: control bytes, the quotation mark, the
// backslash, and every non-ASCII byte (written as \u escapes).
constexpr bool IsJsonSpecial(uint8_t byte) { return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80; }

// Length of the leading run of bytes that go out unchanged, eight bytes at a time.
size_t JsonPlainRunLength(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t index = 0;
  // Whole words are tested only while eight bytes remain; the first flagged word stops the loop,
  // and the byte loop then restarts at that word's start and also covers the tail.
  for (; index + 8 <= text.size(); index += 8) {
    uint64_t word = 0;
    memcpy(&word, text.data() + index, sizeof(word));
    // XOR turns each byte equal to the target into zero, so subtracting one from that byte sets
    // its high bit in the test below.
    uint64_t quote = word ^ (kOnes * '"');
    uint64_t backslash = word ^ (kOnes * '\\');
    // Flags every byte below 0x20, quote, backslash or with its high bit set (and, through
    // borrows, sometimes a harmless byte after one): the byte loop below then decides exactly.
    uint64_t flagged = ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | word) & kHighBits;
    if (flagged != 0) break;
  }
  while (index < text.size() && !IsJsonSpecial(static_cast<uint8_t>(text[index]))) ++index;
  return index;
}

// Writes the character of the multi-byte sequence at text as its UTF-16 units.
void AppendJsonCharacter(std::string& out, const char* sequence) {
  char16_t units[2];
  int32_t unitCount = 0;
  int32_t consumed = 0;
  // The consumed count is not used; the caller decides how far to advance.
  CharUtf8_ConvertToUtf16(sequence, units, &unitCount, &consumed);
  for (int32_t unit = 0; unit < unitCount; ++unit) AppendJsonUnit(out, units[unit]);
}

// A byte >= 0x80 that begins no well-formed sequence, as the print engine has always written it:
// a longer form the decoder still reads is one escaped character (U+FFFD when it is no scalar
// value), anything else goes out unchanged. Returns the bytes used.
size_t AppendLenientNonAscii(std::string& out, std::string_view text) {
  // The zero-filled copy of at most six bytes keeps the decoder inside the text and gives it zero
  // bytes after a short tail.
  char window[8] = {};
  memcpy(window, text.data(), std::min<size_t>(text.size(), 6));
  auto length = static_cast<size_t>(CharUtf8_Length(window));
  // A length the decoder reports that is 0 or 1, or that runs past the remaining text, sends the
  // byte out raw.
  if (length < 2 || length > text.size()) {
    out.push_back(text[0]);
    return 1;
  }
  AppendJsonCharacter(out, window);
  return length;
}

std::string ConvertUtf16(const char16_t* units) {
  // Sized for the UTF-8 length plus a terminator, then cut back to the count the copy reports.
  std::string text(StringUtf16_LengthUtf8(units) + 1, '\0');
  int32_t written = StringUtf16_CopyToUtf8(text.data(), units, static_cast<int32_t>(text.size()));
  text.resize(written);
  return text;
}

std::string ConvertUtf32(const char32_t* units) {
  std::string text(StringUtf32_LengthUtf8(units) + 1, '\0');
  int32_t written = StringUtf32_CopyToUtf8(text.data(), units, static_cast<int32_t>(text.size()));
  text.resize(written);
  return text;
}

// Returns the text to print; copies that outlive this call live in storage.
std::string_view FormatString(const Conversion& conversion, const void* argument, std::string& storage) {
  // A null pointer prints nothing, though Emit still pads the empty text to the width.
  if (argument == nullptr) return {};
  std::string_view text;
  bool converted = false;
  // '!' without 'l' or 'w' reads UTF-16 units; 'l', 'w' or '#' reads UTF-32; all others read UTF-8
  // bytes directly.
  if (conversion.bang && !conversion.wide) {
    storage = ConvertUtf16(static_cast<const char16_t*>(argument));
    converted = true;
  } else if (conversion.wide || conversion.hash) {
    storage = ConvertUtf32(static_cast<const char32_t*>(argument));
    converted = true;
  }
  if (converted) {
    text = storage;
  } else {
    const char* utf8 = static_cast<const char*>(argument);
    // Precision bounds the bytes read only for 's' and 'S' on UTF-8 input; converted text and JSON
    // strings are taken whole.
    if (conversion.precision >= 0 && conversion.row->kind == StringFormatType::kString) {
      text = std::string_view(utf8, strnlen(utf8, conversion.precision));
    } else {
      text = std::string_view(utf8);
    }
  }

  if (conversion.row->kind == StringFormatType::kJsonString) {
    std::string escaped;
    // Invalid sequences are not replaced (the last argument is false), so they take the lenient
    // path in String_AppendJsonEscaped.
    String_AppendJsonEscaped(&escaped, text.data(), static_cast<int32_t>(text.size()), false);
    storage.swap(escaped);
    return storage;
  }
  if (conversion.row->flagByte == kFlagUpper) {
    // Unconverted text still points at the caller's string, so it is copied into storage before
    // being uppercased byte by byte.
    if (!converted) storage.assign(text);
    for (char& c : storage) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return storage;
  }
  return text;
}

std::string_view FormatIPv4(char* work, const void* argument) {
  if (argument == nullptr) return {};
  const unsigned char* bytes = static_cast<const unsigned char*>(argument);
  char* cursor = work;
  for (int32_t i = 0; i < 4; ++i) {
    if (i > 0) *cursor++ = '.';
    unsigned value = bytes[i];
    if (value >= 100) *cursor++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *cursor++ = static_cast<char>('0' + value / 10 % 10);
    *cursor++ = static_cast<char>('0' + value % 10);
  }
  return std::string_view(work, cursor - work);
}

// ---- floats ----------------------------------------------------------------------------------

// Splits a non-negative value into a mantissa in [1, 10) and a decimal exponent.
void NormalizeDecimal(long double value, long double* mantissa, int32_t* exponent) {
  int32_t power = 0;
  if (value == 0) {
    *mantissa = 0;
    *exponent = 0;
    return;
  }
  if (value >= 1) {
    // Large steps come first so that big values need few divisions; the power limit of 350 also
    // bounds the loops when the value is very large.
    while (value >= 1e100L && power < 350) { value /= 1e100L; power += 100; }
    while (value >= 1e10L && power < 350) { value /= 1e10L; power += 10; }
    while (value >= 10 && power < 350) { value /= 10; power += 1; }
  } else {
    // Small values are scaled up by eight decimal places at a time and then one at a time: 0.00123
    // gives mantissa 1.23 and exponent -3.
    while (value < 1e-8L) { value *= 1e8L; power -= 8; }
    while (value < 1) { value *= 10; power -= 1; }
  }
  *mantissa = value;
  *exponent = power;
}

// 10^exponent for 0 <= exponent <= 166, by table and multiplication (powl is slow on this path).
long double PowerOfTen(int32_t exponent) {
  static constexpr long double kSmallPowers[] = {1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L, 1e8L,
                                                 1e9L, 1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L};
  long double result = 1;
  // Exponents above 16 are built by repeated multiplication by 1e16: 40 becomes 1e16 * 1e16 * 1e8;
  // a negative exponent gives 1.
  while (exponent > 16) {
    result *= kSmallPowers[16];
    exponent -= 16;
  }
  return result * kSmallPowers[exponent < 0 ? 0 : exponent];
}

// Hands out the significant digits of a normalised mantissa; past the limit every digit is '0'.
struct DigitSource {
  long double mantissa;
  // The budget of significant digits (16, or 26 with '!'); once it is spent, Next returns '0'.
  int32_t remaining;
  char Next() {
    if (remaining <= 0) return '0';
    --remaining;
    // Counting down avoids the x87 float-to-integer conversion, which stalls on every digit.
    int digit = 0;
    // The count stops at 9, so residue from rounding can never give a digit of 10; mantissa 3.7
    // yields '3' and leaves about 7.0 for the next digit.
    while (digit < 9 && mantissa >= 1) {
      mantissa -= 1;
      ++digit;
    }
    mantissa *= 10;
    return static_cast<char>('0' + digit);
  }
};

// The fixed form's digits of floor(value * 10^precision + 1/2), the rounding term added exactly:
// long double sums lose the tie (0.125 + 0.005 came out below 0.13). At least precision + 1 digits,
// at most `significant` of them significant (the rest '0'). False when value * 5^precision * 2^k
// does not fit 128 bits; the caller then takes the long double path.
constexpr int32_t kExactFixedPrecisionLimit = 27;  // 5^27 still fits 63 bits

bool ExactFixedDigits(double value, int32_t precision, int32_t significant, char* digits, int32_t* count) {
  if (precision > kExactFixedPrecisionLimit) return false;
  int binaryExponent = 0;
  // frexp gives a fraction in [0.5, 1), so mantissa is a 53-bit integer and value * 10^p equals
  // mantissa * 5^p * 2^shift.
  double fraction = std::frexp(value, &binaryExponent);
  auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int32_t shift = binaryExponent - 53 + precision;
  uint64_t powerOfFive = 1;
  for (int32_t i = 0; i < precision; ++i) powerOfFive *= 5;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * powerOfFive;  // < 2^116
  if (shift >= 0) {
    // The product is below 2^116, so a left shift of up to 11 stays below 2^127.
    if (shift > 11) return false;  // keeps the shifted value below 2^127
    scaled <<= shift;
  } else if (-shift >= 120) {
    scaled = 0;  // below one half of the last digit
  } else {
    // Adding half before the shift rounds ties up: 0.125 at precision 2 gives mantissa 2^52 and
    // shift -53, and (25 * 2^52 + 2^52) >> 53 is 13, which prints as "0.13".
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (-shift - 1);
    scaled = (scaled + half) >> -shift;
  }
  char reversed[48];
  int32_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + static_cast<int>(scaled % 10));
    scaled /= 10;
  } while (scaled != 0);
  while (length < precision + 1) reversed[length++] = '0';
  int32_t seen = 0;
  // Digits are reversed into order; once `significant` digits have been counted from the first
  // nonzero one, the rest become '0'.
  for (int32_t i = 0; i < length; ++i) {
    char digit = reversed[length - 1 - i];
    if (seen > 0 || digit != '0') ++seen;
    digits[i] = seen > significant ? '0' : digit;
  }
  *count = length;
  return true;
}

std::string_view FormatFloat(char* work, const Conversion& conversion, double argument) {
  const StringFormatRow& row = *conversion.row;
  // NaN carries no sign and takes no zero fill.
  if (std::isnan(argument)) return conversion.json ? "null" : "NaN";

  char sign = 0;
  long double value = argument;
  if (argument < 0) {
    sign = '-';
    value = -value;
  } else if (conversion.plus) {
    sign = '+';
  } else if (conversion.blank) {
    sign = ' ';
  }
  char* cursor = work;
  if (sign) *cursor++ = sign;
  // Infinity prints as a signed "Inf"; a JSON float instead goes on as the finite value 1e310 and
  // is formatted as a number.
  if (std::isinf(argument)) {
    if (!conversion.json) {
      memcpy(cursor, "Inf", 3);
      return std::string_view(work, cursor + 3 - work);
    }
    value = 1e310L;
  }

  bool general = row.kind == StringFormatType::kGeneralFloat;
  bool fixed = row.kind == StringFormatType::kFixedFloat;
  int32_t precision = conversion.precision < 0 ? kDefaultFloatPrecision : conversion.precision;
  if (precision > kMaximumFloatDigits) precision = kMaximumFloatDigits;
  // For %g the precision counts significant digits, and zero is taken as one, as in C.
  if (general && precision == 0) precision = 1;
  // The rounding term sits half a unit below the last digit printed: %.3e adds 0.0005 to the
  // mantissa, and %.3g adds 0.005.
  int32_t roundingDigits = general ? precision - 1 : precision;
  long double rounding = 0.5L / PowerOfTen(roundingDigits);

  long double mantissa = 0;
  int32_t exponent = 0;
  if (fixed) {
    // Fixed form rounds at a fixed distance from the point, so the term is added to the value
    // before normalising.
    NormalizeDecimal(value + rounding, &mantissa, &exponent);
  } else {
    NormalizeDecimal(value, &mantissa, &exponent);
    if (value != 0) {
      mantissa += rounding;
      // Rounding can carry into a new digit: 9.9996 under %.3e becomes 10.0001 and is renormalised
      // to exponent + 1.
      if (mantissa >= 10) {
        mantissa /= 10;
        exponent += 1;
      }
    }
  }

  // %g switches to exponent form as C does: with the default precision of 12, 1e12 has exponent 12
  // and prints as 1e+12.
  bool exponentForm = row.kind == StringFormatType::kExponentFloat ||
                      (general && (exponent < -4 || exponent >= precision));
  int32_t fractionDigits;
  if (exponentForm) {
    fractionDigits = general ? precision - 1 : precision;
  } else {
    // In the fixed form of %g the fraction digits make the significant count equal the precision:
    // 123.456 under %.5g has exponent 2, two fraction digits, and prints "123.46".
    fractionDigits = fixed ? precision : precision - 1 - exponent;
  }
  int32_t significantDigits = conversion.bang ? 26 : 16;
  DigitSource source{mantissa, significantDigits};

  char* numberStart = cursor;
  char exactDigits[48];
  int32_t exactCount = 0;
  // The point appears when fraction digits follow, or with '#' or '!'.
  bool point = fractionDigits > 0 || conversion.hash || conversion.bang;
  // Finite fixed values try the exact integer path first; when it declines, exactCount stays 0 and
  // the digit source below produces the digits.
  if (fixed && !std::isinf(argument) &&
      ExactFixedDigits(std::fabs(argument), precision, significantDigits, exactDigits, &exactCount)) {
    // The exact digits hold precision fraction digits, so everything in front of them is the
    // integer part.
    int32_t integerDigits = exactCount - precision;
    memcpy(cursor, exactDigits, integerDigits);
    cursor += integerDigits;
    if (point) *cursor++ = '.';
    memcpy(cursor, exactDigits + integerDigits, precision);
    cursor += precision;
  } else if (exponentForm) {
    *cursor++ = source.Next();
  } else if (exponent >= 0) {
    for (int32_t i = 0; i <= exponent; ++i) *cursor++ = source.Next();
  } else {
    *cursor++ = '0';
  }
  if (exactCount == 0) {
    if (point) *cursor++ = '.';
    int32_t remaining = fractionDigits;
    // Zeros between the point and the first significant digit: 0.00123 under %.5f has exponent -3,
    // so two zeros come before "123".
    if (!exponentForm && exponent < 0) {
      for (int32_t i = 0; i < -exponent - 1; ++i) {
        Debug_AssertText(remaining > 0, "precision > 0", "Precision underrun when converting double");
        *cursor++ = '0';
        --remaining;
      }
    }
    for (; remaining > 0; --remaining) *cursor++ = source.Next();
  }

  // %g trims trailing zeros unless '#' is given; other kinds trim only with '!'.
  bool trim = general ? !conversion.hash : conversion.bang;
  if (trim && point) {
    while (cursor[-1] == '0') {
      --cursor;
      Debug_AssertText(cursor > numberStart, "buffer_ptr > buffer", "Buffer underflow while converting float");
    }
    // A bare trailing point is dropped, except with '!', which keeps it and adds one zero: "3."
    // becomes "3.0".
    if (cursor[-1] == '.') {
      if (conversion.bang) {
        *cursor++ = '0';
      } else {
        --cursor;
      }
    }
  }

  // The exponent letter is kDigits[flagByte] and has at least two digits: exponent -5 gives
  // "e-05", and 310 gives "e+310".
  if (exponentForm) {
    *cursor++ = kDigits[row.flagByte];
    *cursor++ = exponent < 0 ? '-' : '+';
    int32_t magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) *cursor++ = static_cast<char>('0' + magnitude / 100);
    *cursor++ = static_cast<char>('0' + magnitude / 10 % 10);
    *cursor++ = static_cast<char>('0' + magnitude % 10);
  }

  int32_t length = static_cast<int32_t>(cursor - work);
  // Zeros go after the sign: %08.2f of -1.5 is "-1.50", so three zeros are inserted to give
  // "-0001.50".
  if (conversion.zero && !conversion.left && length < conversion.width) {
    int32_t fill = conversion.width - length;
    int32_t signLength = sign ? 1 : 0;
    memmove(work + signLength + fill, work + signLength, length - signLength);
    memset(work + signLength, '0', fill);
    length += fill;
  }
  if (length > kMaximumConversionLength) length = kMaximumConversionLength;
  return std::string_view(work, length);
}

// ---- the engine ------------------------------------------------------------------------------

class PrintEngine {
 public:
  // All conversions read from the one shared va_list, so arguments are consumed in format order.
  PrintEngine(StringPrintExCallback sink, void* user, va_list* arguments)
      : sink_(sink), user_(user), arguments_(arguments) {}

  bool Run(const char* format);

 private:
  // The byte count and the sink's return value are both discarded; a sink cannot stop the engine.
  void Send(const char* data, int32_t length, uint32_t position) {
    int32_t written = 0;
    sink_(user_, position, data, length, &written);
  }
  bool ParseSpec(const char*& cursor, Conversion& conversion);
  std::string_view Convert(const Conversion& conversion, char* work, std::string& storage);
  void Emit(const Conversion& conversion, std::string_view text, uint32_t first, bool isLast);

  StringPrintExCallback sink_;
  void* user_;
  va_list* arguments_;
};

// Literal runs are sent as they are found; every piece keeps kStringPrintFirst until the first
// conversion is emitted, and kStringPrintLast marks the end of the format.
bool PrintEngine::Run(const char* format) {
  const char* cursor = format;
  uint32_t first = kStringPrintFirst;
  for (;;) {
    const char* percent = strchr(cursor, '%');
    if (percent == nullptr) {
      size_t length = strlen(cursor);
      if (length != 0) Send(cursor, static_cast<int32_t>(length), first | kStringPrintLast);
      return true;
    }
    if (percent != cursor) Send(cursor, static_cast<int32_t>(percent - cursor), first);
    cursor = percent + 1;
    if (*cursor == 0) {
      // A '%' at the very end of the format is printed literally.
      Send("%", 1, first | kStringPrintLast);
      return true;
    }
    Conversion conversion;
    // A bad spec ends the run with false, after earlier pieces have already been sent.
    if (!ParseSpec(cursor, conversion)) return false;
    // The returned text may point into work or storage, so it must be emitted before the next pass
    // replaces them.
    char work[kWorkSize];
    std::string storage;
    std::string_view text = Convert(conversion, work, storage);
    Emit(conversion, text, first, *cursor == 0);
    first = 0;
  }
}

// Flags may repeat in any order; reaching the end of the format inside them fails the spec.
bool PrintEngine::ParseSpec(const char*& cursor, Conversion& conversion) {
  const char* p = cursor;
  for (bool flag = true; flag;) {
    switch (*p) {
      case ' ': conversion.blank = true; ++p; break;
      case '!': conversion.bang = true; ++p; break;
      case '#': conversion.hash = true; ++p; break;
      case '+': conversion.plus = true; ++p; break;
      case '-': conversion.left = true; ++p; break;
      case '0': conversion.zero = true; ++p; break;
      case 0: return false;
      default: flag = false; break;
    }
  }

  int64_t width = 0;
  if (*p == '*') {
    // A '*' width comes from an int argument, and a negative one means left-justify: -5 gives
    // width 5 with the text on the left.
    width = va_arg(*arguments_, int);
    if (width < 0) {
      conversion.left = true;
      width = -width;
    }
    ++p;
  } else {
    while (*p >= '0' && *p <= '9') {
      // Digits stop accumulating once the width passes 340, which prevents overflow; the clamp
      // below then applies.
      if (width <= kMaximumWidth) width = width * 10 + (*p - '0');
      ++p;
    }
  }
  conversion.width = static_cast<int32_t>(width > kMaximumWidth ? kMaximumWidth : width);

  int64_t precision = -1;
  if (*p == '.') {
    ++p;
    precision = 0;
    if (*p == '*') {
      precision = va_arg(*arguments_, int);
      // A negative '*' precision is made positive.
      if (precision < 0) precision = -precision;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        // Stops accumulating before int64 overflow; the cap to INT32_MAX comes later.
        if (precision <= INT32_MAX / 10) precision = precision * 10 + (*p - '0');
        ++p;
      }
    }
  }

  // 'l' sets only wide, 'll' sets wide and 64-bit, 'I' followed by '6' and any character sets
  // 64-bit, a lone 'I' is skipped, 'w' sets wide, 'z' sets 64-bit.
  if (p[0] == 'l' && p[1] == 'l') {
    conversion.wide = conversion.is64 = true;
    p += 2;
  } else if (p[0] == 'l') {
    conversion.wide = true;
    ++p;
  }
  if (p[0] == 'I') {
    if (p[1] == '6' && p[2] != 0) {
      conversion.is64 = true;
      p += 3;
    } else {
      ++p;
    }
  }
  if (*p == 'w') {
    conversion.wide = true;
    ++p;
  }
  if (*p == 'z') {
    conversion.is64 = true;
    ++p;
  }

  // jG, jf and jg are JSON floats; 'j' or 'js' is a JSON string.
  if (p[0] == 'j') {
    if (p[1] == 'G' || p[1] == 'f' || p[1] == 'g') {
      conversion.row = FindRow(p[1]);
      conversion.json = true;
      p += 2;
    } else {
      conversion.row = FindRow('j');
      p += (p[1] == 's') ? 2 : 1;
    }
  } else if (p[0] == 'i' && p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
    conversion.row = FindRow('v');
    p += 4;
  } else {
    conversion.row = FindRow(*p);
    if (conversion.row == nullptr) return false;
    ++p;
  }

  // String precision, a byte limit, is exempt from the 310 cap; every precision is then capped to
  // fit int32_t.
  if (precision > kMaximumPrecision && conversion.row->argumentClass != kArgumentPointer) precision = kMaximumPrecision;
  if (precision > INT32_MAX) precision = INT32_MAX;
  conversion.precision = static_cast<int32_t>(precision);
  cursor = p;
  return true;
}

// Reads exactly one argument for each conversion except '%', and returns text whose storage is
// work, storage or a literal.
std::string_view PrintEngine::Convert(const Conversion& conversion, char* work, std::string& storage) {
  const StringFormatRow& row = *conversion.row;
  switch (row.kind) {
    case StringFormatType::kInteger:
    case StringFormatType::kOrdinal: {
      if (row.argumentClass == kArgumentSigned) {
        int64_t value = conversion.is64 ? va_arg(*arguments_, int64_t) : va_arg(*arguments_, int32_t);
        char sign = value < 0 ? '-' : conversion.plus ? '+' : conversion.blank ? ' ' : 0;
        // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude comes out as
        // 9223372036854775808.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        return FormatInteger(work, conversion, magnitude, sign);
      }
      uint64_t value = conversion.is64 ? va_arg(*arguments_, uint64_t) : va_arg(*arguments_, uint32_t);
      return FormatInteger(work, conversion, value, 0);
    }
    case StringFormatType::kPointer: {
      // With no width, a pointer prints as 16 zero-filled uppercase hex digits; the argument is
      // always read as 64 bits.
      Conversion pointerSpec = conversion;
      if (pointerSpec.width == 0) {
        pointerSpec.width = 16;
        pointerSpec.zero = true;
      }
      return FormatInteger(work, pointerSpec, va_arg(*arguments_, uint64_t), 0);
    }
    case StringFormatType::kCharacter:
      return FormatCharacter(work, conversion, va_arg(*arguments_, int32_t));
    case StringFormatType::kString:
    case StringFormatType::kJsonString:
      return FormatString(conversion, va_arg(*arguments_, const void*), storage);
    case StringFormatType::kIPv4:
      return FormatIPv4(work, va_arg(*arguments_, const void*));
    case StringFormatType::kPercent:
      return "%";
    case StringFormatType::kFixedFloat:
    case StringFormatType::kExponentFloat:
    case StringFormatType::kGeneralFloat:
      return FormatFloat(work, conversion, va_arg(*arguments_, double));
    case StringFormatType::kUnknown:
      break;
  }
  return {};
}

// Spaces go before the text for right justification and after it for '-'; every piece of one
// conversion carries the same first flag.
void PrintEngine::Emit(const Conversion& conversion, std::string_view text, uint32_t first, bool isLast) {
  uint32_t last = isLast ? static_cast<uint32_t>(kStringPrintLast) : 0u;
  // A percent sign takes no padding.
  int32_t padding = conversion.row->kind == StringFormatType::kPercent ? 0 : conversion.width - static_cast<int32_t>(text.size());
  if (!conversion.left && !(conversion.json && IsFloatKind(conversion.row->kind))) {
    for (int32_t i = 0; i < padding; ++i) {
      // When the text is empty, the last space is the conversion's final piece and carries the
      // last flag.
      bool lastPiece = text.empty() && i == padding - 1;
      Send(" ", 1, first | (lastPiece ? last : 0));
    }
  }
  if (!text.empty()) Send(text.data(), static_cast<int32_t>(text.size()), first | last);
  if (conversion.left) {
    for (int32_t i = 0; i < padding; ++i) Send(" ", 1, first | last);
  }
}

// The buffer sink behind the buffer wrappers, without the adapter's extra call.
bool AppendToBuffer(void* state, uint32_t, const char* data, int32_t length, int32_t* written) {
  return StringBuffer_Append(state, data, length, written);
}

// Appends every piece to the std::string at user.
bool AppendToStdString(void* user, uint32_t, const char* data, int32_t length, int32_t* written) {
  static_cast<std::string*>(user)->append(data, static_cast<size_t>(length));
  if (written != nullptr) *written = length;
  return true;
}

// Prints into buffer[0, size) through the buffer sink and terminates; the state tells what happened.
bool PrintIntoBuffer(char* buffer, int32_t size, const char* format, va_list arguments, StringBuffer* state) {
  *state = StringBuffer{buffer, 0, size, false};
  bool result = String_VPrintFormatEx(format, state, AppendToBuffer, arguments);
  // The buffer sink always leaves one byte free, so used is below the size and the terminator
  // fits.
  buffer[state->used] = 0;
  return result;
}

}  // namespace

// The engine walks a va_copy, so the caller's list is left unread by this call.
bool String_VPrintFormatEx(const char* format, void* user, StringPrintExCallback sink, va_list arguments) {
  Debug_CheckPointer(format);
  Debug_CheckPointer(sink);
  va_list walk;
  va_copy(walk, arguments);
  PrintEngine engine(sink, user, &walk);
  bool result = engine.Run(format);
  va_end(walk);
  return result;
}

bool String_PrintFormatEx(const char* format, void* user, StringPrintExCallback sink, ...) {
  va_list arguments;
  va_start(arguments, sink);
  bool result = String_VPrintFormatEx(format, user, sink, arguments);
  va_end(arguments);
  return result;
}

// Adapts a simple callback to the extended sink by dropping the position flags.
bool String_WriteCallbackInt(void* user, uint32_t, const char* data, int32_t length, int32_t* written) {
  StringWriteCallbackState* state = static_cast<StringWriteCallbackState*>(user);
  return state->callback(state->user, data, length, written);
}

bool String_VPrintFormat(const char* format, void* user, StringPrintCallback sink, va_list arguments) {
  Debug_CheckPointer(sink);
  StringWriteCallbackState adapter{sink, user};
  return String_VPrintFormatEx(format, &adapter, String_WriteCallbackInt, arguments);
}

bool String_PrintFormat(const char* format, void* user, StringPrintCallback sink, ...) {
  va_list arguments;
  va_start(arguments, sink);
  bool result = String_VPrintFormat(format, user, sink, arguments);
  va_end(arguments);
  return result;
}

// A null data pointer is a no-op, a negative length means strlen, and a null buffer only counts
// bytes, which is how print lengths are measured.
bool StringBuffer_Append(void* state, const char* data, int32_t length, int32_t* written) {
  Debug_CheckPointer(written);
  *written = 0;
  StringBuffer* buffer = static_cast<StringBuffer*>(state);
  // Once overflow is set, every later call returns false and writes nothing.
  if (buffer->overflow) return false;
  if (data == nullptr) return true;
  if (length < 0) length = static_cast<int32_t>(strlen(data));
  if (length == 0) return true;
  if (buffer->buffer == nullptr) {
    buffer->used += length;
    return true;
  }
  // The >= keeps one byte for the terminator: with capacity 8 and used 5, a 4-byte piece is cut to
  // 2, used becomes 7, and byte 7 is left for the zero.
  if (static_cast<int64_t>(buffer->used) + length >= buffer->capacity) {
    buffer->overflow = true;
    if (buffer->capacity - buffer->used < 2) return false;
    length = buffer->capacity - buffer->used - 1;
  }
  memmove(buffer->buffer + buffer->used, data, length);
  buffer->used += length;
  *written = length;
  return true;
}

// Returns the bytes written, without the terminator; a size of 0 or less returns 0 and leaves the
// buffer untouched.
int32_t String_VPrint(char* buffer, int32_t size, const char* format, va_list arguments) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(format);
  if (size <= 0) return 0;
  StringBuffer state;
  PrintIntoBuffer(buffer, size, format, arguments, &state);
  if (state.overflow) Log_PrintFormat("\nERROR: The next string overran the print buffer!\nLINE: %s", format);
  return state.used;
}

int32_t String_Print(char* buffer, int32_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t result = String_VPrint(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

int32_t String_PrintCat(char* buffer, int32_t size, const char* format, ...) {
  Debug_CheckPointer(buffer);
  // Appends after the existing text, found within the first size bytes; returns only the count of
  // new bytes, and 0 when the buffer is already full.
  int32_t length = static_cast<int32_t>(strnlen(buffer, size > 0 ? size : 0));
  va_list arguments;
  va_start(arguments, format);
  int32_t result = String_VPrint(buffer + length, size - length, format, arguments);
  va_end(arguments);
  return result;
}

bool String_VPrintCat(char* buffer, int32_t size, const char* format, va_list arguments) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(format);
  // The text already in the buffer takes part of its size, and only the rest is given to the
  // print.
  int32_t length = static_cast<int32_t>(strnlen(buffer, size > 0 ? size : 0));
  StringBuffer state;
  if (size - length <= 0) {
    // No room at all: only the engine's verdict on the format is wanted.
    state = StringBuffer{nullptr, 0, 0, false};
    return String_VPrintFormatEx(format, &state, AppendToBuffer, arguments);
  }
  return PrintIntoBuffer(buffer + length, size - length, format, arguments, &state);
}

// Counts the bytes the format would produce, without a terminator; a failed format still returns
// what was counted up to that point.
int32_t String_GetVPrintLength(const char* format, va_list arguments) {
  StringBuffer state{nullptr, 0, 0, false};
  String_VPrintFormatEx(format, &state, AppendToBuffer, arguments);
  return state.used;
}

int32_t String_GetPrintLength(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t result = String_GetVPrintLength(format, arguments);
  va_end(arguments);
  return result;
}

// Appends to out and does not clear it first.
bool String_VPrintToString(std::string* out, const char* format, va_list arguments) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(format);
  va_list copy;
  va_copy(copy, arguments);
  bool result = String_VPrintFormatEx(format, out, AppendToStdString, copy);
  va_end(copy);
  return result;
}

// Alternates long unchanged runs with a single special byte or sequence; a length of 0 or less
// appends nothing.
void String_AppendJsonEscaped(std::string* out, const char* text, int32_t length, bool replaceInvalid) {
  Debug_CheckPointer(out);
  if (length <= 0) return;
  Debug_CheckPointer(text);
  std::string_view rest(text, static_cast<size_t>(length));
  out->reserve(out->size() + rest.size() + 16);
  while (!rest.empty()) {
    size_t plain = JsonPlainRunLength(rest);
    out->append(rest.data(), plain);
    rest.remove_prefix(plain);
    if (rest.empty()) break;
    auto byte = static_cast<uint8_t>(rest[0]);
    size_t used = 1;
    if (byte >= 0x80) {
      int32_t sequence = CharUtf8_WellFormedLength(rest.data(), static_cast<int32_t>(rest.size()));
      if (sequence > 0) {
        AppendJsonCharacter(*out, rest.data());
        used = static_cast<size_t>(sequence);
      } else if (replaceInvalid) {
        AppendJsonUnit(*out, 0xFFFD);
      } else {
        used = AppendLenientNonAscii(*out, rest);
      }
    } else {
      char letter = 0;
      switch (byte) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
        default: break;
      }
      if (letter != 0) {
        out->push_back('\\');
        out->push_back(letter);
      } else {
        AppendJsonUnit(*out, byte);
      }
    }
    rest.remove_prefix(used);
  }
}
