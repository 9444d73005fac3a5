// libFuzzer target for text form conversions and character references: UTF-8 text (any bytes) into
// UTF-16 and UTF-32 and back, UTF-16 units (the input's bytes in pairs, lone surrogates included)
// into UTF-8, Windows-1252, numeric and HTML references. Outputs stay inside the caller's units
// and bytes; well-formed UTF-8 survives every round trip; encoded references decode to the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/strw.h"
#include "fuzz/fuzz-support.h"

namespace {

// Inputs over 16 KiB are skipped.
constexpr size_t kMaxInput = 16 * 1024;
// Capacities for the bounded converters; 0 checks that a converter given no room writes no units.
constexpr int32_t kUnitCounts[] = {0, 1, 2, 3, 5, 64};

// Units of exactly the given count on the heap.
template <typename Unit>
std::unique_ptr<Unit[]> Units(size_t count) {
  // A count of 0 still allocates one unit, so a converter never gets a null pointer; it is still
  // told the real count, 0.
  return std::unique_ptr<Unit[]>(new Unit[count > 0 ? count : 1]);
}

// Text other programs accept as UTF-8: every character well-formed, no NUL.
bool IsWellFormed(std::string_view text) {
  // Steps by the length of each well-formed character, e.g. "a" then the two bytes C3 A9 of U+00E9
  // gives 1 then 2; a malformed character (length 0) or a NUL byte ends the walk with false.
  for (size_t index = 0; index < text.size();) {
    int32_t length = CharUtf8_WellFormedLength(text.data() + index, static_cast<int32_t>(text.size() - index));
    if (length == 0 || text[index] == 0) return false;
    index += static_cast<size_t>(length);
  }
  return true;
}

// In well-formed UTF-8 a lead byte of 0xF0 or above starts a four-byte character, one past U+FFFF
// that needs a surrogate pair in UTF-16.
bool HasAstralCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0xF0) return true;
  }
  return false;
}

void CheckCharacters(const char* text, size_t length) {
  // Each step must consume at least one byte and stay inside the text, which also keeps the loop
  // finite on malformed bytes.
  for (size_t index = 0; index < length;) {
    int32_t consumed = 0;
    char32_t codePoint = 0;
    CharUtf8_ConvertToUtf32(text + index, &codePoint, &consumed);
    FuzzCheck(consumed >= 1 && index + static_cast<size_t>(consumed) <= length, "a character lies inside the text");
    FuzzCheck(CharUtf8_Length(text + index) == consumed, "length agrees with the decoder");
    char16_t units[2];
    int32_t unitCount = 0;
    CharUtf8_ConvertToUtf16(text + index, units, &unitCount, &consumed);
    FuzzCheck(unitCount == 1 || unitCount == 2, "one or two UTF-16 units");
    int32_t wellFormed = CharUtf8_WellFormedLength(text + index, static_cast<int32_t>(length - index));
    // The decoder may resync differently on malformed bytes, so the lengths are compared only
    // where the character is well-formed.
    FuzzCheck(wellFormed == 0 || wellFormed == consumed, "a well-formed character decodes whole");
    index += static_cast<size_t>(consumed);
  }
  // The cut length must stay at or below both the limit of 119 and the text's own length.
  int32_t cut = StringUtf8_CutLength(text, static_cast<int32_t>(length), 119);
  FuzzCheck(cut >= 0 && cut <= 119 && static_cast<size_t>(cut) <= length, "cut within the limit");
}

void CheckUtf8ToUnits(const char* text, size_t length) {
  int32_t characters = StringUtf8_Length(text);
  FuzzCheck(characters >= 0 && static_cast<size_t>(characters) <= length, "character count");
  for (int32_t unitCount : kUnitCounts) {
    auto utf16 = Units<char16_t>(static_cast<size_t>(unitCount));
    int32_t written = StringUtf8_CopyToUtf16(utf16.get(), text, unitCount);
    FuzzCheck(written >= 0 && written <= unitCount, "UTF-16 units within the count");
    // Source ends at the start, one byte in, the middle and the end of the text.
    for (int32_t lastIndex : {0, 1, static_cast<int32_t>(length / 2), static_cast<int32_t>(length)}) {
      written = StringUtf8_CopyLengthToUtf16(utf16.get(), unitCount, text, lastIndex);
      FuzzCheck(written >= 0 && written <= unitCount, "UTF-16 units within the count");
    }
    auto utf32 = Units<char32_t>(static_cast<size_t>(unitCount));
    written = StringUtf8_CopyToUtf32(utf32.get(), text, unitCount);
    FuzzCheck(written >= 0 && written <= unitCount, "UTF-32 units within the count");
  }

  // Unbounded copies are made, their UTF-8 lengths measured, and each is written back into exactly
  // that many bytes plus one for the terminator; the copy must report the measured length.
  char16_t* utf16 = nullptr;
  FuzzCheck(StringUtf8_CreateUtf16(text, &utf16), "UTF-16 copy made");
  char32_t* utf32 = nullptr;
  FuzzCheck(StringUtf8_CreateWide(text, &utf32), "UTF-32 copy made");
  int32_t bytes16 = StringUtf16_LengthUtf8(utf16);
  int32_t bytes32 = StringUtf32_LengthUtf8(utf32);
  FuzzBytes back16(static_cast<size_t>(bytes16) + 1);
  FuzzBytes back32(static_cast<size_t>(bytes32) + 1);
  FuzzCheck(StringUtf16_CopyToUtf8(back16.data(), utf16, back16.length()) == bytes16, "UTF-16 length in UTF-8");
  FuzzCheck(StringUtf32_CopyToUtf8(back32.data(), utf32, back32.length()) == bytes32, "UTF-32 length in UTF-8");
  // Only well-formed text is compared byte for byte; the check makes no claim about how malformed
  // bytes come back.
  if (IsWellFormed(std::string_view(text, length))) {
    FuzzCheck(strcmp(back16.data(), text) == 0, "well-formed UTF-8 survives UTF-16", text);
    FuzzCheck(strcmp(back32.data(), text) == 0, "well-formed UTF-8 survives UTF-32", text);
  }
  StringUtf8_DeleteUtf16(&utf16);
  StringUtf8_DeleteWide(&utf32);
  // Deleting must set each pointer back to null.
  FuzzCheck(utf16 == nullptr && utf32 == nullptr, "deleted copies cleared");
}

void CheckUnitsToUtf8(const char16_t* units, size_t count, const char32_t* wide, size_t wideCount) {
  // Every output size from kFuzzOutputSizes, so each conversion is tried with room to spare and
  // with room for almost nothing.
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput out(size);
    StringUtf16_CopyLengthToUtf8(out.data(), size, units, static_cast<int32_t>(count));
    out.Text("StringUtf16_CopyLengthToUtf8");
    FuzzOutput bigEndian(size);
    StringUtf16_ESCopyLengthToUtf8(bigEndian.data(), size, units, static_cast<int32_t>(count));
    bigEndian.Text("StringUtf16_ESCopyLengthToUtf8");
    FuzzOutput fromWide(size);
    StringUtf32_CopyLengthToUtf8(fromWide.data(), size, wide, static_cast<int32_t>(wideCount));
    fromWide.Text("StringUtf32_CopyLengthToUtf8");
    FuzzOutput ascii(size);
    StringUtf16_CopyLengthToAscii(ascii.data(), size, units, static_cast<int32_t>(count));
  }
  // Bounded UTF-32 to UTF-16 must report between 0 and the capacity, even when a surrogate pair
  // would not fit.
  for (int32_t unitCount : kUnitCounts) {
    auto utf16 = Units<char16_t>(static_cast<size_t>(unitCount));
    int32_t written = StringUtf32_CopyToUtf16(utf16.get(), wide, unitCount);
    FuzzCheck(written >= 0 && written <= unitCount, "UTF-16 units from UTF-32 within the count");
  }
  char* utf8 = nullptr;
  FuzzCheck(StringUtf16_CreateUtf8(units, &utf8), "UTF-8 copy of UTF-16 made");
  // What comes out of UTF-16 is always well-formed: lone surrogates became U+FFFD.
  FuzzCheck(IsWellFormed(utf8), "UTF-8 from UTF-16 is well-formed");
  StringUtf16_DeleteUtf8(&utf8);
}

// Windows-1252 both ways at each output size; the write into Windows-1252 must report no more
// bytes than the size.
void CheckAnsi(const char* text, size_t length) {
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput out(size);
    StringAnsi_CopyLengthToUtf8(out.data(), size, text, static_cast<int32_t>(length));
    out.Text("StringAnsi_CopyLengthToUtf8");
    FuzzBytes ansi(static_cast<size_t>(size));
    int32_t written = StringUtf8_CopyToAnsi(ansi.data(), text, size);
    FuzzCheck(written >= 0 && written <= size, "Windows-1252 bytes within the size");
  }
}

void CheckReferences(const char* text, size_t length) {
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput decoded(size);
    StringUtf8_DecodeString(text, decoded.data(), size);
    decoded.Text("StringUtf8_DecodeString");
    FuzzOutput html(size);
    StringUtf8_DecodeHtml(text, html.data(), size);
    html.Text("StringUtf8_DecodeHtml");
    FuzzOutput encoded(size);
    StringUtf8_EncodeString(text, encoded.data(), size);
    encoded.Text("StringUtf8_EncodeString");
  }
  // "&#1114111;" is the longest reference of one character.
  FuzzOutput encoded(static_cast<int32_t>(10 * length + 1));
  // Every character takes at least one byte, so length bytes hold at most length characters, and
  // ten bytes each plus a terminator always suffice: 3 bytes of text get 31 bytes.
  FuzzCheck(StringUtf8_EncodeString(text, encoded.data(), encoded.size()), "references fit ten bytes a character");
  std::string_view references = encoded.Text("StringUtf8_EncodeString");
  // Every byte of the encoded form must be below 0x80.
  for (char c : references) FuzzCheck(static_cast<unsigned char>(c) < 0x80, "references are ASCII");
  // References carry 16-bit numbers, and "&#" or "##" in the text itself reads as one: text of the
  // basic plane without either mark comes back as it was.
  if (IsWellFormed(std::string_view(text, length)) && strpbrk(text, "&#") == nullptr &&
      !HasAstralCharacter(std::string_view(text, length))) {
    // The decoded text must be exactly the original length bytes, plus one for the terminator.
    FuzzOutput decoded(static_cast<int32_t>(length + 1));
    StringUtf8_DecodeString(encoded.data(), decoded.data(), decoded.size());
    FuzzCheck(decoded.Text("StringUtf8_DecodeString") == std::string_view(text, length),
              "encoded references decode to the text", references);
  }
}

// No result is checked; the decoder runs at every capacity in kUnitCounts, 0 included.
void CheckHtml16(const char16_t* units) {
  for (int32_t unitCount : kUnitCounts) {
    auto out = Units<char16_t>(static_cast<size_t>(unitCount));
    if (unitCount > 0) out[unitCount - 1] = 0x5A5A;
    StringUtf16_DecodeHtml(units, out.get(), unitCount);
  }
}

// '*' patterns match by backtracking: text and pattern are halves of the input.
void CheckWildcards(const char16_t* units, size_t count) {
  // Units [0, half) become a separately terminated pattern and the rest is the text, which ends at
  // the 0 unit after count; with count 5 the pattern has 2 units and the text 3.
  size_t half = count / 2;
  auto pattern = Units<char16_t>(half + 1);
  memcpy(pattern.get(), units, half * sizeof(char16_t));
  pattern[half] = 0;
  const char16_t* text = units + half;
  StringUtf16_CompareWildcard(text, pattern.get());
  StringUtf16_CompareWildcardWithoutCase(text, pattern.get());
  const char16_t* position = nullptr;
  if (StringUtf16_FindStringWithoutCase(text, pattern.get(), &position)) {
    // A match may be reported at the text's terminator, units + count, so that end is included.
    FuzzCheck(position >= text && position <= units + count, "found position inside the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // strlen stops at the first NUL byte, so the UTF-8 checks see only the text before it.
  FuzzText text(data, size);
  size_t length = strlen(text.c_str());
  CheckCharacters(text.c_str(), length);
  CheckUtf8ToUnits(text.c_str(), length);
  CheckAnsi(text.c_str(), length);
  CheckReferences(text.c_str(), length);

  // The same bytes as UTF-16 units and as UTF-32 units, each with a terminating 0 unit.
  size_t count = size / 2;
  // The bytes are reinterpreted in host order and a trailing odd byte is dropped: 7 bytes make 3
  // UTF-16 units and 1 UTF-32 unit, each array closed by a 0 unit.
  auto units = Units<char16_t>(count + 1);
  memcpy(units.get(), data, count * sizeof(char16_t));
  units[count] = 0;
  size_t wideCount = size / 4;
  auto wide = Units<char32_t>(wideCount + 1);
  memcpy(wide.get(), data, wideCount * sizeof(char32_t));
  wide[wideCount] = 0;
  // These lengths stop at the first 0 unit, which may come before count or wideCount.
  size_t unitLength = static_cast<size_t>(StringUtf16_Length(units.get()));
  size_t wideLength = static_cast<size_t>(StringUtf32_Length(wide.get()));
  CheckUnitsToUtf8(units.get(), unitLength, wide.get(), wideLength);
  CheckHtml16(units.get());
  // The text half of the split ends at units[unitLength], which the length count above proves is
  // 0.
  CheckWildcards(units.get(), unitLength);
  return 0;
}
