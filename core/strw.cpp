// Conversions between UTF-8 and the other text forms the system meets (UTF-16, UTF-32,
// Windows-1252, the locale's encoding) and numeric and HTML character references.
#include "core/strw.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/str.h"

// Indexed by a lead byte to give the length of the sequence it starts. Entries of 1 at values of
// 0x80 and above mark bytes that cannot start a sequence; DecodeUtf8 turns them into U+FFFD.
const uint8_t kUtf8LengthTable[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // A0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 1, 1,  // E0
};

// Indexed by sequence length: the bits of the lead byte that carry value, used both when decoding
// and when encoding.
const uint8_t kUtf8Mask[7] = {0x00, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Indexed by byte - 0x80 for bytes 0x80 through 0x9F. A 0 entry means the byte has no mapping and
// stands for itself in CharAnsi_ToUtf32 and CharUtf64_ToAnsi.
const uint16_t kAnsi80Utf16Table[32] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,  // 98
};

// FindEntity matches names exactly and case-sensitively, taking the first entry that matches.
// Several names may give the same code point.
const HtmlEntity kHtmlEntities[] = {
    {0x0022, "quot"}, {0x0026, "amp"}, {0x003C, "lt"}, {0x003E, "gt"}, {0x00A0, "nbsp"}, {0x00A1, "iexcl"},
    {0x00A2, "cent"}, {0x00A3, "pound"}, {0x00A4, "curren"}, {0x00A5, "yen"}, {0x00A6, "brvbar"},
    {0x00A7, "sect"}, {0x00A8, "uml"}, {0x00A9, "copy"}, {0x00AA, "ordf"}, {0x00AB, "laquo"},
    {0x00AC, "not"}, {0x00AD, "shy"}, {0x00AE, "reg"}, {0x00AF, "macr"}, {0x00B0, "deg"},
    {0x00B1, "plusmn"}, {0x00B2, "sup2"}, {0x00B3, "sup3"}, {0x00B4, "acute"}, {0x00B5, "micro"},
    {0x00B6, "para"}, {0x00B7, "middot"}, {0x00B8, "cedil"}, {0x00B9, "sup1"}, {0x00BA, "ordm"},
    {0x00BB, "raquo"}, {0x00BC, "frac14"}, {0x00BD, "frac12"}, {0x00BE, "frac34"}, {0x00BF, "iquest"},
    {0x00C0, "Agrave"}, {0x00C1, "Aacute"}, {0x00C2, "Acirc"}, {0x00C3, "Atilde"}, {0x00C4, "Auml"},
    {0x00C5, "Aring"}, {0x00C6, "AElig"}, {0x00C7, "Ccedil"}, {0x00C8, "Egrave"}, {0x00C9, "Eacute"},
    {0x00CA, "Ecirc"}, {0x00CB, "Euml"}, {0x00CC, "Igrave"}, {0x00CD, "Iacute"}, {0x00CE, "Icirc"},
    {0x00CF, "Iuml"}, {0x00D0, "ETH"}, {0x00D1, "Ntilde"}, {0x00D2, "Ograve"}, {0x00D3, "Oacute"},
    {0x00D4, "Ocirc"}, {0x00D5, "Otilde"}, {0x00D6, "Ouml"}, {0x00D7, "times"}, {0x00D8, "Oslash"},
    {0x00D9, "Ugrave"}, {0x00DA, "Uacute"}, {0x00DB, "Ucirc"}, {0x00DC, "Uuml"}, {0x00DD, "Yacute"},
    {0x00DE, "THORN"}, {0x00DF, "szlig"}, {0x00E0, "agrave"}, {0x00E1, "aacute"}, {0x00E2, "acirc"},
    {0x00E3, "atilde"}, {0x00E4, "auml"}, {0x00E5, "aring"}, {0x00E6, "aelig"}, {0x00E7, "ccedil"},
    {0x00E8, "egrave"}, {0x00E9, "eacute"}, {0x00EA, "ecirc"}, {0x00EB, "euml"}, {0x00EC, "igrave"},
    {0x00ED, "iacute"}, {0x00EE, "icirc"}, {0x00EF, "iuml"}, {0x00F0, "eth"}, {0x00F1, "ntilde"},
    {0x00F2, "ograve"}, {0x00F3, "oacute"}, {0x00F4, "ocirc"}, {0x00F5, "otilde"}, {0x00F6, "ouml"},
    {0x00F7, "divide"}, {0x00F8, "oslash"}, {0x00F9, "ugrave"}, {0x00FA, "uacute"}, {0x00FB, "ucirc"},
    {0x00FC, "uuml"}, {0x00FD, "yacute"}, {0x00FE, "thorn"}, {0x00FF, "yuml"}, {0x0152, "OElig"},
    {0x0153, "oelig"}, {0x0160, "Scaron"}, {0x0161, "scaron"}, {0x0178, "Yuml"}, {0x0192, "fnof"},
    {0x02C6, "circ"}, {0x02DC, "tilde"}, {0x0391, "Alpha"}, {0x0392, "Beta"}, {0x0393, "Gamma"},
    {0x0394, "Delta"}, {0x0395, "Epsilon"}, {0x0396, "Zeta"}, {0x0397, "Eta"}, {0x0398, "Theta"},
    {0x0399, "Iota"}, {0x039A, "Kappa"}, {0x039B, "Lambda"}, {0x039C, "Mu"}, {0x039D, "Nu"},
    {0x039E, "Xi"}, {0x039F, "Omicron"}, {0x03A0, "Pi"}, {0x03A1, "Rho"}, {0x03A3, "Sigma"},
    {0x03A4, "Tau"}, {0x03A5, "Upsilon"}, {0x03A6, "Phi"}, {0x03A7, "Chi"}, {0x03A8, "Psi"},
    {0x03A9, "Omega"}, {0x03B1, "alpha"}, {0x03B2, "beta"}, {0x03B3, "gamma"}, {0x03B4, "delta"},
    {0x03B5, "epsilon"}, {0x03B6, "zeta"}, {0x03B7, "eta"}, {0x03B8, "theta"}, {0x03B9, "iota"},
    {0x03BA, "kappa"}, {0x03BB, "lambda"}, {0x03BC, "mu"}, {0x03BD, "nu"}, {0x03BE, "xi"},
    {0x03BF, "omicron"}, {0x03C0, "pi"}, {0x03C1, "rho"}, {0x03C2, "sigmaf"}, {0x03C3, "sigma"},
    {0x03C4, "tau"}, {0x03C5, "upsilon"}, {0x03C6, "phi"}, {0x03C7, "chi"}, {0x03C8, "psi"},
    {0x03C9, "omega"}, {0x03D1, "thetasym"}, {0x03D2, "upsih"}, {0x03D6, "piv"}, {0x2002, "ensp"},
    {0x2003, "emsp"}, {0x2009, "thinsp"}, {0x200C, "zwnj"}, {0x200D, "zwj"}, {0x200E, "lrm"},
    {0x200F, "rlm"}, {0x2013, "ndash"}, {0x2014, "mdash"}, {0x2018, "lsquo"}, {0x2019, "rsquo"},
    {0x201A, "sbquo"}, {0x201C, "ldquo"}, {0x201D, "rdquo"}, {0x201E, "bdquo"}, {0x2020, "dagger"},
    {0x2021, "Dagger"}, {0x2022, "bull"}, {0x2026, "hellip"}, {0x2030, "permil"}, {0x2032, "prime"},
    {0x2033, "Prime"}, {0x2039, "lsaquo"}, {0x203A, "rsaquo"}, {0x203E, "oline"}, {0x20AC, "euro"},
    {0x2122, "trade"}, {0x2190, "larr"}, {0x2191, "uarr"}, {0x2192, "rarr"}, {0x2193, "darr"},
    {0x2194, "harr"}, {0x21B5, "crarr"}, {0x2200, "forall"}, {0x2202, "part"}, {0x2203, "exist"},
    {0x2205, "empty"}, {0x2207, "nabla"}, {0x2208, "isin"}, {0x2209, "notin"}, {0x220B, "ni"},
    {0x220F, "prod"}, {0x2211, "sum"}, {0x2212, "minus"}, {0x2217, "lowast"}, {0x221A, "radic"},
    {0x221D, "prop"}, {0x221E, "infin"}, {0x2220, "ang"}, {0x2227, "and"}, {0x2228, "or"}, {0x2229, "cap"},
    {0x222A, "cup"}, {0x222B, "int"}, {0x2234, "there4"}, {0x223C, "sim"}, {0x2245, "cong"},
    {0x2248, "asymp"}, {0x2260, "ne"}, {0x2261, "equiv"}, {0x2264, "le"}, {0x2265, "ge"}, {0x2282, "sub"},
    {0x2283, "sup"}, {0x2284, "nsub"}, {0x2286, "sube"}, {0x2287, "supe"}, {0x2295, "oplus"},
    {0x2297, "otimes"}, {0x22A5, "perp"}, {0x22C5, "sdot"}, {0x2308, "lceil"}, {0x2309, "rceil"},
    {0x230A, "lfloor"}, {0x230B, "rfloor"}, {0x25CA, "loz"}, {0x2660, "spades"}, {0x2663, "clubs"},
    {0x2665, "hearts"}, {0x2666, "diams"},
    {0x0027, "apos"},
    {0x000A, "<br>"}, {0x000A, "<BR>"}, {0x000A, "<Br>"}, {0x000A, "<bR>"},
    {0x000A, "<br/>"}, {0x000A, "<BR/>"}, {0x000A, "<Br/>"}, {0x000A, "<bR/>"},
    {0x000A, "<br />"}, {0x000A, "<BR />"}, {0x000A, "<Br />"}, {0x000A, "<bR />"},
    {0x000D, ""},
};
// Computed from the array itself, so adding entries needs no further change.
const int32_t kHtmlEntityCount = static_cast<int32_t>(sizeof(kHtmlEntities) / sizeof(kHtmlEntities[0]));

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// The largest value the six-byte form can carry; CharUtf64_CopyToUtf8 refuses anything above it.
constexpr uint64_t kMaxUtf8CodePoint = 0x7FFFFFFF;
// The longest reference name looked up; DecodeHtml's name buffer has this many bytes plus one for
// the terminator.
constexpr int32_t kMaxReferenceName = 31;
// Smallest value each sequence length may carry; anything below is an overlong form.
constexpr char32_t kUtf8Minimum[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

bool IsSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDFFF; }
bool IsHighSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
bool IsLowSurrogate(char32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }

// Decodes the character at text, reading no more than available bytes (and never past a 0 byte,
// which is no continuation byte). A byte that does not begin a well-formed, shortest-form
// sequence gives U+FFFD and consumes one byte.
char32_t DecodeUtf8(const char* text, int32_t available, int32_t* consumed) {
  // Example: C3 A9 has lead C3 and length 2. Mask 1F leaves 03, and 03 << 6 | 29 gives E9, which
  // is not below kUtf8Minimum[2], so U+00E9 comes back with 2 bytes consumed. Surrogates and
  // values above U+10FFFF are returned as decoded, so UTF-16 callers filter them with
  // ScalarOrReplacement.
  auto lead = static_cast<uint8_t>(text[0]);
  int32_t length = kUtf8LengthTable[lead];
  *consumed = 1;
  if (length == 1) return lead < 0x80 ? lead : kReplacementCharacter;
  // A sequence cut off by the end of the input gives one replacement byte; the following bytes are
  // then read as fresh characters.
  if (length > available) return kReplacementCharacter;
  char32_t value = lead & kUtf8Mask[length];
  for (int32_t index = 1; index < length; index++) {
    auto next = static_cast<uint8_t>(text[index]);
    if ((next & 0xC0) != 0x80) return kReplacementCharacter;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms are refused: C0 80 decodes to 0, which is below 0x80, so it gives U+FFFD and
  // consumes only the lead byte.
  if (value < kUtf8Minimum[length]) return kReplacementCharacter;
  *consumed = length;
  return value;
}

// What a code point may be in UTF-16 (and in text meant for other programs).
char32_t ScalarOrReplacement(char32_t value) {
  // Surrogates and values beyond U+10FFFF have no UTF-16 form.
  return (IsSurrogate(value) || value > 0x10FFFF) ? kReplacementCharacter : value;
}

// Expects a scalar already passed through ScalarOrReplacement.
int32_t Utf16UnitsOf(char32_t scalar) { return scalar > 0xFFFF ? 2 : 1; }

// Example: U+1F600 minus 0x10000 is F600. Its top bits, 3D, give D83D and its low ten bits, 200,
// give DE00. The output needs room for two units.
void PutUtf16(char32_t scalar, char16_t* out) {
  if (scalar > 0xFFFF) {
    scalar -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (scalar >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
  } else {
    out[0] = static_cast<char16_t>(scalar);
  }
}

// Reads the character at units[index] of an n-unit string, joining a surrogate pair; a lone
// surrogate gives U+FFFD. *used receives 1 or 2.
char32_t ReadUtf16(const char16_t* units, int32_t index, int32_t n, bool bigEndian, int32_t* used) {
  auto unitAt = [&](int32_t at) -> char32_t {
    char16_t unit = units[at];
    // Swaps the two bytes of each unit, so big-endian data read on this host decodes correctly.
    return bigEndian ? static_cast<char16_t>((unit >> 8) | (unit << 8)) : unit;
  };
  char32_t first = unitAt(index);
  *used = 1;
  if (!IsSurrogate(first)) return first;
  // A high surrogate at the last unit, or one followed by anything but a low surrogate, falls
  // through to U+FFFD and consumes one unit.
  if (IsHighSurrogate(first) && index + 1 < n) {
    char32_t second = unitAt(index + 1);
    if (IsLowSurrogate(second)) {
      *used = 2;
      return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
  }
  return kReplacementCharacter;
}

void EncodeUtf8(uint64_t codePoint, int32_t length, char* out) {
  static constexpr uint8_t kLeadMarks[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  // Fills the continuation bytes from the end, six bits each, then puts what remains into the lead
  // byte. Example: E9 with length 2 gives A9, then C0 | 3 = C3.
  for (int32_t index = length - 1; index > 0; index--) {
    out[index] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | (codePoint & kUtf8Mask[length]));
}

// The shared loop of every copy into UTF-8: characters from next() until it reports none, each
// written whole while it fits beside the terminator.
template <typename NextCharacter>
int32_t CopyCharactersToUtf8(char* output, int32_t size, NextCharacter next) {
  // size counts the terminator. The result is the bytes written without it; a size of 0 or less
  // writes nothing.
  if (size <= 0) return 0;
  output[0] = 0;
  int32_t written = 0;
  uint64_t codePoint = 0;
  // At least two bytes must remain, one for a character and one for the terminator.
  while (size - written >= 2 && next(&codePoint)) {
    int32_t length = CharUtf64_LengthUtf8(codePoint);
    // A code point with no UTF-8 form (length 0), or a character that would not fit whole, ends
    // the copy instead of being cut. Example: "é€" into 3 bytes writes é and stops, returning 2.
    if (length == 0 || written + length + 1 > size) break;
    EncodeUtf8(codePoint, length, output + written);
    written += length;
  }
  output[written] = 0;
  return written;
}

// The copies of units that each hold one whole character (UTF-32, Windows-1252 bytes), mapped to
// their code points.
template <typename Unit, typename ToCodePoint>
int32_t CopyUnitsToUtf8(char* output, int32_t size, const Unit* units, int32_t n, ToCodePoint toCodePoint) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(units);
  int32_t index = 0;
  return CopyCharactersToUtf8(output, size, [&](uint64_t* codePoint) {
    // The copy ends at n units or at the first 0 unit, whichever comes first.
    if (index >= n || units[index] == 0) return false;
    *codePoint = toCodePoint(units[index++]);
    return true;
  });
}

// The same walk as CopyUnitsToUtf8, but ReadUtf16 joins surrogate pairs and turns lone halves into
// U+FFFD.
int32_t Utf16CopyToUtf8(char* output, int32_t size, const char16_t* units, int32_t n, bool bigEndian) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(units);
  int32_t index = 0;
  return CopyCharactersToUtf8(output, size, [&](uint64_t* codePoint) {
    if (index >= n || units[index] == 0) return false;
    int32_t used = 0;
    *codePoint = ReadUtf16(units, index, n, bigEndian, &used);
    index += used;
    return true;
  });
}

// The shared loop of the copies into UTF-16 / UTF-32 units: characters from next() while they fit
// in unitCount units (never half a pair); a 0 unit follows when there is room.
template <typename Unit, typename NextCharacter>
int32_t CopyCharactersToUnits(Unit* output, int32_t unitCount, NextCharacter next) {
  // The result is the units written. The terminator is written only while a unit of room is left,
  // so output filled to unitCount ends unterminated.
  Debug_CheckPointer(output);
  if (unitCount <= 0) return 0;
  int32_t written = 0;
  char32_t character = 0;
  // next() receives the room left so it can refuse a pair when only one unit remains.
  while (written < unitCount && next(&character, unitCount - written)) {
    if constexpr (sizeof(Unit) == 2) {
      PutUtf16(character, output + written);
      written += Utf16UnitsOf(character);
    } else {
      output[written++] = character;
    }
  }
  if (written < unitCount) output[written] = 0;
  return written;
}

template <typename Unit>
int32_t Utf8CopyToUnits(Unit* output, int32_t unitCount, const char* text, int32_t lastIndex) {
  Debug_CheckPointer(text);
  int32_t index = 0;
  return CopyCharactersToUnits(output, unitCount, [&](char32_t* character, int32_t room) {
    if (index > lastIndex || text[index] == 0) return false;
    int32_t consumed = 0;
    // Bounds each decode by the bytes left up to lastIndex, so no sequence reads beyond it.
    char32_t value = DecodeUtf8(text + index, lastIndex - index + 1, &consumed);
    if constexpr (sizeof(Unit) == 2) {
      // Only the UTF-16 output filters values; UTF-32 output keeps surrogates and values up to the
      // six-byte range as decoded.
      value = ScalarOrReplacement(value);
      if (Utf16UnitsOf(value) > room) return false;
    }
    *character = value;
    index += consumed;
    return true;
  });
}

template <typename Unit>
bool Utf8CreateUnits(const char* text, int32_t length, Unit** out) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  if (length < 0) length = 0;
  // length is a unit count and callers pass the byte length, which is always enough: no UTF-8
  // sequence yields more units than it has bytes. The array is owned by the caller and released
  // with delete[] through the matching Delete call.
  Unit* units = new Unit[length + 1];
  int32_t written = Utf8CopyToUnits(units, length, text, static_cast<int32_t>(strlen(text)) - 1);
  // The copy may fill all length units without a terminator, so both the end of the written text
  // and the last slot are terminated.
  units[written] = 0;
  units[length] = 0;
  *out = units;
  return true;
}

template <typename Unit>
bool DeleteArray(Unit** text) {
  // A null handle pointer is tolerated, and the pointer is cleared so a second Delete does
  // nothing.
  if (text == nullptr) return true;
  delete[] *text;
  *text = nullptr;
  return true;
}

template <typename Unit>
int32_t UnitLength(const Unit* units) {
  Debug_CheckPointer(units);
  int32_t length = 0;
  while (units[length] != 0) length++;
  return length;
}

// An allocated UTF-8 copy of size bytes (or the converted length + 1 when size is negative).
template <typename Copy>
bool CreateUtf8(int32_t size, Copy copy, char** out) {
  Debug_CheckPointer(out);
  if (size < 1) size = 1;
  char* text = new char[size];
  copy(text, size);
  *out = text;
  return true;
}

// ---- character references ----

// A number in the forms references use: decimal, "0x" or "x" hexadecimal, a leading 0 octal (the
// forms strtol with base 0 reads, plus the HTML "x" form); no digits read as 0. Values beyond
// Unicode saturate so they are rejected later.
uint32_t ParseReferenceNumber(std::string_view digits) {
  int base = 10;
  size_t index = 0;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    index = 1;
  } else if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    index = 2;
  } else if (!digits.empty() && digits[0] == '0') {
    base = 8;
  }
  uint32_t value = 0;
  for (; index < digits.size(); index++) {
    char c = digits[index];
    int digit = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
    if (digit >= base) break;
    value = value * base + digit;
    // Saturating here also keeps the uint32_t from wrapping on long digit strings;
    // ScalarOrReplacement later turns 0x110000 into U+FFFD.
    if (value > 0x10FFFF) return 0x110000;
  }
  return value;
}

// The character a numeric reference stands for: U+FFFD for 0, surrogates and values beyond Unicode
// (a 0 would end the text it is written into).
char32_t ReferenceCharacter(uint32_t number) {
  if (number == 0) return kReplacementCharacter;
  return ScalarOrReplacement(number);
}

const HtmlEntity* FindEntity(std::string_view name) {
  // Longer names cannot be in the table, so they skip the scan. An empty name matches the entry
  // whose name is empty.
  if (name.size() > static_cast<size_t>(kMaxReferenceName)) return nullptr;
  for (int32_t index = 0; index < kHtmlEntityCount; index++) {
    if (name == kHtmlEntities[index].name) return &kHtmlEntities[index];
  }
  return nullptr;
}

// Locates a reference starting at text[ampersand]: the first ';' after it, or none.
template <typename Unit>
const Unit* FindSemicolon(const Unit* from) {
  // Scans to the end of the text, not only the reference, so a ';' far to the right is found as
  // well.
  for (; *from != 0; from++) {
    if (*from == ';') return from;
  }
  return nullptr;
}

// ---- the locale's encoding ----

std::mutex g_codesetMutex;
// Empty means no override, and LocaleCodeset uses the environment's codeset.
std::string g_codesetOverride;

std::string EnvironmentCodeset() {
  // Read once from the environment's LC_CTYPE settings and cached; later changes to the
  // environment are not seen. The fallback name is used when the locale cannot be created or
  // reports no codeset.
  static const std::string codeset = [] {
    std::string name = "ANSI_X3.4-1968";
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale != static_cast<locale_t>(0)) {
      const char* found = nl_langinfo_l(CODESET, locale);
      if (found != nullptr && found[0] != 0) name = found;
      freelocale(locale);
    }
    return name;
  }();
  return codeset;
}

std::string LocaleCodeset() {
  std::lock_guard<std::mutex> hold(g_codesetMutex);
  // Returns a copy, so the lock is not held during the conversion that follows.
  return g_codesetOverride.empty() ? EnvironmentCodeset() : g_codesetOverride;
}

// Host byte order, so converted bytes can be copied straight into char16_t arrays.
const char* NativeUtf16() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE"; }

// Converts all input bytes with iconv; false when the input is not valid in the source encoding
// or a character has no form in the target.
bool ConvertAll(const char* to, const char* from, const char* input, size_t inputBytes, std::vector<char>* out) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes per input byte plus slack; if the result still does not fit, iconv stops
  // early, inLeft stays above 0 and the conversion counts as failed.
  out->assign(inputBytes * 4 + 16, 0);
  char* in = const_cast<char*>(input);
  size_t inLeft = inputBytes;
  char* target = out->data();
  size_t targetLeft = out->size();
  size_t result = iconv(converter, &in, &inLeft, &target, &targetLeft);
  // A non-zero result counts irreversible conversions, so any lossy substitution makes the whole
  // call fail.
  bool complete = result != static_cast<size_t>(-1) && inLeft == 0 && result == 0;
  if (complete) {
    // Some converters hold back a shift sequence until flushed.
    complete = iconv(converter, nullptr, nullptr, &target, &targetLeft) != static_cast<size_t>(-1);
  }
  iconv_close(converter);
  // Trims the buffer to the bytes produced. On failure it may still hold partial output, but
  // callers ignore it.
  out->resize(out->size() - targetLeft);
  return complete;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single characters
// ---------------------------------------------------------------------------------------------

int32_t CharUtf8_Length(const char* text) {
  Debug_CheckPointer(text);
  int32_t consumed = 0;
  // Passing 6 lets the string's terminator, which is no continuation byte, bound the read.
  DecodeUtf8(text, 6, &consumed);
  return consumed;
}

int32_t CharUtf8_WellFormedLength(const char* text, int32_t available) {
  Debug_CheckPointer(text);
  // Bytes at or past available read as 0, which no continuation range accepts, so a cut sequence
  // gives 0.
  auto at = [&](int32_t index) { return index < available ? static_cast<uint8_t>(text[index]) : uint8_t{0}; };
  // Unlike DecodeUtf8, this refuses overlong forms, surrogates, values above U+10FFFF and five- or
  // six-byte forms by byte ranges, and gives 0 rather than 1 for anything ill-formed. Example: ED
  // A0 80 gives 0 because A0 is above 9F.
  auto continuation = [&](int32_t index, uint8_t low, uint8_t high) { return at(index) >= low && at(index) <= high; };
  if (available <= 0) return 0;
  uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Always true: an ill-formed byte gives U+FFFD with consumed set to 1.
bool CharUtf8_ConvertToUtf32(const char* text, char32_t* codePoint, int32_t* consumed) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(codePoint);
  Debug_CheckPointer(consumed);
  *codePoint = DecodeUtf8(text, 6, consumed);
  return true;
}

// units needs room for two, since a character outside the first plane becomes a pair.
bool CharUtf8_ConvertToUtf16(const char* text, char16_t* units, int32_t* unitCount, int32_t* consumed) {
  Debug_CheckPointer(units);
  Debug_CheckPointer(unitCount);
  char32_t value = 0;
  CharUtf8_ConvertToUtf32(text, &value, consumed);
  value = ScalarOrReplacement(value);
  PutUtf16(value, units);
  *unitCount = Utf16UnitsOf(value);
  return true;
}

// 0 means the value needs more than 31 bits and has no UTF-8 form.
int32_t CharUtf64_LengthUtf8(uint64_t codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  if (codePoint < 0x200000) return 4;
  if (codePoint < 0x4000000) return 5;
  if (codePoint < 0x80000000) return 6;
  return 0;
}

bool CharUtf64_CopyToUtf8(uint64_t codePoint, char* buffer, int32_t size, int32_t* count) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(count);
  *count = 0;
  // Only an unencodable value gives false. A character that does not fit returns true with count
  // 0, so callers test the count; no terminator is written.
  if (codePoint > kMaxUtf8CodePoint) return false;
  int32_t length = CharUtf64_LengthUtf8(codePoint);
  if (length > size) return true;
  EncodeUtf8(codePoint, length, buffer);
  *count = length;
  return true;
}

char32_t CharAnsi_ToUtf32(uint8_t byte) {
  // Bytes outside 0x80 to 0x9F, and bytes there with a 0 entry, map to the code point of the same
  // value.
  if (byte >= 0x80 && byte <= 0x9F && kAnsi80Utf16Table[byte - 0x80] != 0) return kAnsi80Utf16Table[byte - 0x80];
  return byte;
}

int32_t CharAnsi_LengthUtf8(uint8_t byte) { return CharUtf64_LengthUtf8(CharAnsi_ToUtf32(byte)); }

bool CharAnsi_CopyToUtf8(uint8_t byte, char* buffer, int32_t size, int32_t* count) {
  return CharUtf64_CopyToUtf8(CharAnsi_ToUtf32(byte), buffer, size, count);
}

bool CharUtf64_ToAnsi(uint64_t codePoint, uint8_t* byte) {
  Debug_CheckPointer(byte);
  *byte = '?';
  // The '?' preset above is left in place on every false result, so callers that ignore the result
  // still get a byte.
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    *byte = static_cast<uint8_t>(codePoint);
    return true;
  }
  if (codePoint >= 0x80 && codePoint <= 0x9F) {
    // Only the five bytes 1252 leaves unassigned stand for themselves.
    if (kAnsi80Utf16Table[codePoint - 0x80] != 0) return false;
    *byte = static_cast<uint8_t>(codePoint);
    return true;
  }
  // Reverse lookup of the 32-entry table; 0 entries are skipped so they never match.
  for (int32_t index = 0; index < 32; index++) {
    if (kAnsi80Utf16Table[index] != 0 && kAnsi80Utf16Table[index] == codePoint) {
      *byte = static_cast<uint8_t>(0x80 + index);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 to UTF-16 and UTF-32
// ---------------------------------------------------------------------------------------------

int32_t StringUtf8_Length(const char* text) {
  Debug_CheckPointer(text);
  int32_t characters = 0;
  // Each ill-formed byte counts as one character.
  for (int32_t index = 0; text[index] != 0; characters++) {
    int32_t consumed = 0;
    DecodeUtf8(text + index, 6, &consumed);
    index += consumed;
  }
  return characters;
}

// Gives the longest prefix of at most limit bytes that ends on a character boundary; an ill-formed
// byte counts as a one-byte character. Example: "aé" (3 bytes) with limit 2 keeps 1. A negative
// length gives 0.
int32_t StringUtf8_CutLength(const char* text, int32_t length, int32_t limit) {
  if (length <= limit) return std::max(length, 0);
  Debug_CheckPointer(text);
  int32_t kept = 0;
  while (kept < limit) {
    int32_t character = std::max(CharUtf8_WellFormedLength(text + kept, length - kept), 1);
    if (kept + character > limit) break;
    kept += character;
  }
  return kept;
}

// lastIndex is the index of the last byte to read, not a count.
int32_t StringUtf8_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char* text, int32_t lastIndex) {
  return Utf8CopyToUnits(output, unitCount, text, lastIndex);
}

int32_t StringUtf8_CopyLengthToUtf32(char32_t* output, int32_t unitCount, const char* text, int32_t lastIndex) {
  return Utf8CopyToUnits(output, unitCount, text, lastIndex);
}

// unitCount comes last here, after the text, unlike the Length variants.
int32_t StringUtf8_CopyToUtf16(char16_t* output, const char* text, int32_t unitCount) {
  Debug_CheckPointer(text);
  return Utf8CopyToUnits(output, unitCount, text, static_cast<int32_t>(strlen(text)) - 1);
}

int32_t StringUtf8_CopyToUtf32(char32_t* output, const char* text, int32_t unitCount) {
  Debug_CheckPointer(text);
  return Utf8CopyToUnits(output, unitCount, text, static_cast<int32_t>(strlen(text)) - 1);
}

// length is the unit capacity of the new array; longer text is cut at a character boundary.
bool StringUtf8_CreateUtf16Length(const char* text, int32_t length, char16_t** out) {
  return Utf8CreateUnits(text, length, out);
}

bool StringUtf8_CreateWideLength(const char* text, int32_t length, char32_t** out) {
  return Utf8CreateUnits(text, length, out);
}

bool StringUtf8_CreateUtf16(const char* text, char16_t** out) {
  Debug_CheckPointer(text);
  return Utf8CreateUnits(text, static_cast<int32_t>(strlen(text)), out);
}

bool StringUtf8_CreateWide(const char* text, char32_t** out) {
  Debug_CheckPointer(text);
  return Utf8CreateUnits(text, static_cast<int32_t>(strlen(text)), out);
}

bool StringUtf8_DeleteUtf16(char16_t** text) { return DeleteArray(text); }
bool StringUtf8_DeleteWide(char32_t** text) { return DeleteArray(text); }

// ---------------------------------------------------------------------------------------------
// To UTF-8
// ---------------------------------------------------------------------------------------------

int32_t StringUtf16_LengthUtf8(const char16_t* units) {
  // Native byte order. A lone surrogate counts as the 3 bytes of U+FFFD, matching what the copy
  // writes.
  int32_t n = UnitLength(units);
  int32_t bytes = 0;
  for (int32_t index = 0; index < n;) {
    int32_t used = 0;
    bytes += CharUtf64_LengthUtf8(ReadUtf16(units, index, n, false, &used));
    index += used;
  }
  return bytes;
}

int32_t StringUtf16_CopyLengthToUtf8(char* output, int32_t size, const char16_t* units, int32_t n) {
  return Utf16CopyToUtf8(output, size, units, n, false);
}

int32_t StringUtf16_CopyToUtf8(char* output, const char16_t* units, int32_t size) {
  return Utf16CopyToUtf8(output, size, units, UnitLength(units), false);
}

// Like StringUtf16_CopyLengthToUtf8, but each unit's bytes are swapped before decoding.
int32_t StringUtf16_ESCopyLengthToUtf8(char* output, int32_t size, const char16_t* units, int32_t n) {
  return Utf16CopyToUtf8(output, size, units, n, true);
}

bool StringUtf16_CreateUtf8(const char16_t* units, char** out) {
  // Sized exactly from StringUtf16_LengthUtf8 plus the terminator, so nothing is cut.
  return StringUtf16_CreateUtf8Length(units, StringUtf16_LengthUtf8(units) + 1, out);
}

// size counts the terminator; a smaller size cuts the text at a character boundary.
bool StringUtf16_CreateUtf8Length(const char16_t* units, int32_t size, char** out) {
  Debug_CheckPointer(units);
  return CreateUtf8(size, [&](char* text, int32_t bytes) { StringUtf16_CopyToUtf8(text, units, bytes); }, out);
}

bool StringUtf16_DeleteUtf8(char** text) { return DeleteArray(text); }

int32_t StringUtf32_LengthUtf8(const char32_t* units) {
  int32_t bytes = 0;
  for (int32_t index = 0, n = UnitLength(units); index < n; index++) {
    int32_t length = CharUtf64_LengthUtf8(units[index]);
    // One unencodable unit makes the whole length 0, so WideString_CreateUtf8 then allocates a
    // single byte.
    if (length == 0) return 0;
    bytes += length;
  }
  return bytes;
}

int32_t StringUtf32_CopyLengthToUtf8(char* output, int32_t size, const char32_t* units, int32_t n) {
  // Units are encoded without ScalarOrReplacement, so surrogate values get their three-byte forms.
  return CopyUnitsToUtf8(output, size, units, n, [](char32_t unit) { return static_cast<uint64_t>(unit); });
}

int32_t StringUtf32_CopyToUtf8(char* output, const char32_t* units, int32_t size) {
  return StringUtf32_CopyLengthToUtf8(output, size, units, UnitLength(units));
}

bool WideString_CreateUtf8(const char32_t* units, char** out) {
  return WideString_CreateUtf8Length(units, StringUtf32_LengthUtf8(units) + 1, out);
}

bool WideString_CreateUtf8Length(const char32_t* units, int32_t size, char** out) {
  Debug_CheckPointer(units);
  return CreateUtf8(size, [&](char* text, int32_t bytes) { StringUtf32_CopyToUtf8(text, units, bytes); }, out);
}

bool WideString_DeleteUtf8(char** text) { return DeleteArray(text); }

int32_t StringAnsi_LengthUtf8(const char* bytes) {
  Debug_CheckPointer(bytes);
  int32_t length = 0;
  for (const char* at = bytes; *at != 0; at++) length += CharAnsi_LengthUtf8(static_cast<uint8_t>(*at));
  return length;
}

int32_t StringAnsi_CopyLengthToUtf8(char* output, int32_t size, const char* bytes, int32_t n) {
  // Each byte maps to one code point through CharAnsi_ToUtf32, so the output can be up to three
  // times longer than the input.
  return CopyUnitsToUtf8(output, size, bytes, n,
                         [](char byte) { return static_cast<uint64_t>(CharAnsi_ToUtf32(static_cast<uint8_t>(byte))); });
}

int32_t StringAnsi_CopyToUtf8(char* output, const char* bytes, int32_t size) {
  Debug_CheckPointer(bytes);
  return StringAnsi_CopyLengthToUtf8(output, size, bytes, static_cast<int32_t>(strlen(bytes)));
}

bool StringAnsi_CreateUtf8(const char* bytes, char** out) {
  return StringAnsi_CreateUtf8Length(bytes, StringAnsi_LengthUtf8(bytes) + 1, out);
}

bool StringAnsi_CreateUtf8Length(const char* bytes, int32_t size, char** out) {
  Debug_CheckPointer(bytes);
  return CreateUtf8(size, [&](char* text, int32_t length) { StringAnsi_CopyToUtf8(text, bytes, length); }, out);
}

bool StringAnsi_DeleteUtf8(char** text) { return DeleteArray(text); }

int32_t StringUtf8_CopyToAnsi(char* output, const char* text, int32_t size) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(text);
  if (size <= 0) return 0;
  int32_t written = 0;
  // One output byte per character, with room kept for the terminator.
  for (int32_t index = 0; text[index] != 0 && size - written >= 2;) {
    int32_t consumed = 0;
    char32_t value = DecodeUtf8(text + index, 6, &consumed);
    uint8_t byte = 0;
    // The result is ignored: characters with no single-byte form are written as the '?' that
    // CharUtf64_ToAnsi presets.
    CharUtf64_ToAnsi(value, &byte);
    output[written++] = static_cast<char>(byte);
    index += consumed;
  }
  output[written] = 0;
  return written;
}

// ---------------------------------------------------------------------------------------------
// Other conversions
// ---------------------------------------------------------------------------------------------

int32_t StringUtf32_Length(const char32_t* units) { return UnitLength(units); }

// lastIndex is the index of the last unit to read. Values with no UTF-16 form become U+FFFD, and a
// pair is refused when only one unit of room is left.
int32_t StringUtf32_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char32_t* units,
                                      int32_t lastIndex) {
  Debug_CheckPointer(units);
  int32_t index = 0;
  return CopyCharactersToUnits(output, unitCount, [&](char32_t* character, int32_t room) {
    if (index > lastIndex || units[index] == 0) return false;
    char32_t value = ScalarOrReplacement(units[index]);
    if (Utf16UnitsOf(value) > room) return false;
    *character = value;
    index++;
    return true;
  });
}

int32_t StringUtf32_CopyToUtf16(char16_t* output, const char32_t* units, int32_t unitCount) {
  // Passing length - 1 turns the count into the index of the last unit.
  return StringUtf32_CopyLengthToUtf16(output, unitCount, units, UnitLength(units) - 1);
}

bool WideString_CreateLength(int32_t count, char32_t** out) {
  Debug_CheckPointer(out);
  *out = new char32_t[count > 0 ? count : 1];
  return true;
}

bool WideString_DeleteLength(char32_t** units) { return DeleteArray(units); }

bool String_SetLocaleCodeset(const char* codeset) {
  std::lock_guard<std::mutex> hold(g_codesetMutex);
  // A null or empty name clears the override and brings back the environment's codeset.
  g_codesetOverride = codeset != nullptr ? codeset : "";
  return true;
}

bool String_GetLocaleCodeset(char* out, int32_t size) {
  Debug_CheckPointer(out);
  std::string codeset = LocaleCodeset();
  // True only when String_CopyLength returns the full length of the name.
  return String_CopyLength(out, codeset.c_str(), size) == static_cast<int32_t>(codeset.size());
}

int32_t String_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char* text, int32_t byteCount) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(text);
  // All or nothing: a failed conversion, or a result longer than unitCount, returns 0 and leaves
  // output unchanged. Only the given bytes are converted, so the output ends in 0 only if the
  // input did.
  if (byteCount <= 0 || unitCount <= 0) return 0;
  std::vector<char> converted;
  if (!ConvertAll(NativeUtf16(), LocaleCodeset().c_str(), text, static_cast<size_t>(byteCount), &converted)) {
    return 0;
  }
  auto units = static_cast<int32_t>(converted.size() / sizeof(char16_t));
  if (units > unitCount) return 0;
  memcpy(output, converted.data(), converted.size());
  return units;
}

int32_t String_CopyToUtf16(char16_t* output, const char* text, int32_t unitCount) {
  Debug_CheckPointer(text);
  // strlen + 1 converts the terminator too, and it is counted in the returned units.
  return String_CopyLengthToUtf16(output, unitCount, text, static_cast<int32_t>(strlen(text)) + 1);
}

int32_t StringUtf16_CopyLengthToAscii(char* output, int32_t size, const char16_t* units, int32_t n) {
  Debug_CheckPointer(output);
  Debug_CheckPointer(units);
  // Converts into the locale's codeset, not only ASCII, and is all or nothing like
  // String_CopyLengthToUtf16.
  if (n <= 0 || size <= 0) return 0;
  std::vector<char> converted;
  if (!ConvertAll(LocaleCodeset().c_str(), NativeUtf16(), reinterpret_cast<const char*>(units),
                  static_cast<size_t>(n) * sizeof(char16_t), &converted)) {
    return 0;
  }
  auto bytes = static_cast<int32_t>(converted.size());
  if (bytes > size) return 0;
  memcpy(output, converted.data(), converted.size());
  // The terminator is added only when a byte of room is left.
  if (bytes < size) output[bytes] = 0;
  return bytes;
}

int32_t StringUtf16_CopyToAscii(char* output, const char16_t* units, int32_t size) {
  // n excludes the terminator, so the output is terminated only by the step above.
  return StringUtf16_CopyLengthToAscii(output, size, units, UnitLength(units));
}

// ---------------------------------------------------------------------------------------------
// Character references
// ---------------------------------------------------------------------------------------------

bool StringUtf8_EncodeString(const char* text, char* output, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(output);
  if (size <= 0) return true;
  int32_t written = 0;
  // ASCII bytes pass through unchanged. Every other character, with an ill-formed byte read as
  // U+FFFD, becomes a decimal reference: é becomes "&#233;".
  for (int32_t index = 0; text[index] != 0 && size - written >= 2;) {
    auto byte = static_cast<uint8_t>(text[index]);
    if (byte < 0x80) {
      output[written++] = static_cast<char>(byte);
      index++;
      continue;
    }
    int32_t consumed = 0;
    char32_t value = DecodeUtf8(text + index, 6, &consumed);
    // 16 bytes are enough: the largest value, 0x7FFFFFFF, has 10 digits, plus "&#" and ';'.
    char reference[16] = "&#";
    char* end = std::to_chars(reference + 2, reference + sizeof(reference) - 1, static_cast<uint32_t>(value)).ptr;
    *end++ = ';';
    auto length = static_cast<int32_t>(end - reference);
    // A reference cut in half would decode to something else: it ends the output instead.
    if (written + length + 1 > size) break;
    memcpy(output + written, reference, length);
    written += length;
    index += consumed;
  }
  output[written] = 0;
  return true;
}

bool StringUtf8_DecodeString(const char* text, char* output, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(output);
  if (size <= 0) return true;
  int32_t written = 0;
  for (int32_t index = 0; text[index] != 0 && size - written >= 2;) {
    const char* semicolon = nullptr;
    // Both "&#" and "##" start a reference, and the number runs to the next ';' anywhere after it;
    // parsing stops at the first non-digit. Example: "&#233;" gives C3 A9.
    if ((text[index] == '&' || text[index] == '#') && text[index + 1] == '#') semicolon = FindSemicolon(text + index + 2);
    if (semicolon == nullptr) {
      output[written++] = text[index++];
      continue;
    }
    const char* digits = text + index + 2;
    char32_t value = ReferenceCharacter(ParseReferenceNumber(std::string_view(digits, semicolon - digits)));
    int32_t count = 0;
    CharUtf64_CopyToUtf8(value, output + written, size - written - 1, &count);
    written += count;
    index = static_cast<int32_t>(semicolon + 1 - text);
  }
  output[written] = 0;
  return true;
}

namespace {

// The HTML decoder for both unit widths. Writes whole characters only; false when the output
// filled up before the text ended.
template <typename Unit>
bool DecodeHtml(const Unit* text, Unit* output, int32_t size) {
  // A size of 0 or less returns false without writing anything.
  Debug_CheckPointer(text);
  Debug_CheckPointer(output);
  if (size <= 0) return false;
  int32_t written = 0;
  int32_t room = size - 1;  // units left before the terminator
  // Terminates the output on every exit, whether the text ended or the output filled.
  auto finish = [&](bool result) {
    output[written] = 0;
    return result;
  };
  // Writes a character whole, or reports that it does not fit.
  auto put = [&](char32_t character) {
    if constexpr (sizeof(Unit) == 1) {
      int32_t count = 0;
      // CharUtf64_CopyToUtf8 leaves count at 0 when the character does not fit, which put reports
      // as false.
      CharUtf64_CopyToUtf8(character, reinterpret_cast<char*>(output) + written, room - written, &count);
      written += count;
      return count > 0;
    } else {
      if (Utf16UnitsOf(character) > room - written) return false;
      PutUtf16(character, output + written);
      written += Utf16UnitsOf(character);
      return true;
    }
  };
  for (int32_t index = 0;;) {
    Unit c = text[index];
    if (c == 0) return finish(true);
    // Carriage returns and line feeds are dropped from the output.
    if (c == '\r' || c == '\n') {
      index++;
      continue;
    }
    // Only '&' starts a reference, and only when a ';' follows somewhere later; otherwise it is
    // copied as plain text.
    const Unit* semicolon = c == '&' ? FindSemicolon(text + index + 1) : nullptr;
    if (semicolon != nullptr) {
      int32_t nameStart = index + 1;
      while (text[nameStart] == '&' || text[nameStart] == '#') nameStart++;
      auto nameLength = static_cast<int32_t>(semicolon - (text + nameStart));
      char name[kMaxReferenceName + 1] = "";
      bool nameFits = nameLength <= kMaxReferenceName;
      if (nameFits) {
        if constexpr (sizeof(Unit) == 1) {
          memcpy(name, text + nameStart, nameLength);
          name[nameLength] = 0;
        } else {
          // A name of non-ASCII characters may need more bytes than units; it then matches nothing.
          nameFits = StringUtf16_CopyLengthToUtf8(name, sizeof(name), text + nameStart, nameLength) ==
                     StringUtf16_LengthUtf8(std::u16string(text + nameStart, nameLength).c_str());
        }
      }
      // The named lookup comes first, so "&#amp;" decodes to '&' even though it has a '#'.
      const HtmlEntity* entity = nameFits ? FindEntity(name) : nullptr;
      // A reference that is neither a known name nor numeric falls through, and its '&' is copied
      // as plain text.
      bool numeric = text[index + 1] == '#' || text[index + 1] == '&';
      if (entity != nullptr || numeric) {
        char32_t character = 0;
        if (entity != nullptr) {
          character = entity->codePoint;
        } else {
          // Digits start two units after the '&', skipping one marker only, unlike the name scan
          // above.
          const Unit* digits = text + index + 2;
          auto digitCount = static_cast<int32_t>(semicolon - digits);
          std::string number;
          for (int32_t at = 0; at < digitCount && at < kMaxReferenceName; at++) {
            // Non-ASCII units become '?', which ends the number there; at most 31 units are read.
            number.push_back(digits[at] < 0x80 ? static_cast<char>(digits[at]) : '?');
          }
          character = ReferenceCharacter(ParseReferenceNumber(number));
        }
        // A reference that does not fit ends the decode with false; the output stays terminated.
        if (!put(character)) return finish(false);
        index = static_cast<int32_t>(semicolon + 1 - text);
        continue;
      }
    }
    // A plain character, copied whole.
    int32_t length = 1;
    if constexpr (sizeof(Unit) == 1) {
      // An ill-formed lead byte gives 1, so it is copied alone; a surrogate pair in UTF-16 is
      // copied together.
      length = CharUtf8_Length(reinterpret_cast<const char*>(text) + index);
    } else {
      if (IsHighSurrogate(c) && IsLowSurrogate(text[index + 1])) length = 2;
    }
    // A character that does not fit whole ends the decode with false, so no sequence is cut in
    // half.
    if (written + length > room) return finish(false);
    memcpy(output + written, text + index, length * sizeof(Unit));
    written += length;
    index += length;
  }
}

}  // namespace

bool StringUtf8_DecodeHtml(const char* text, char* output, int32_t size) {
  return DecodeHtml<char>(text, output, size);
}

// size is in char16_t units, the terminator included.
bool StringUtf16_DecodeHtml(const char16_t* units, char16_t* output, int32_t size) {
  return DecodeHtml<char16_t>(units, output, size);
}
