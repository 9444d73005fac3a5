// The string library for zero-terminated strings of 16-bit units (copy, append, find, compare with
// and without case, wildcard match, integer parsing), mirroring the byte-string library.
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/core.h"
#include "core/strw.h"

namespace {

// Case folding follows the Unicode simple lower-case mapping, whatever locale the process runs in.
locale_t FoldingLocale() {
  // Built once, on first use, and shared by all later calls. If the locale cannot be created, the
  // null result makes Fold fall back to towlower under the process locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char16_t Fold(char16_t unit) {
  locale_t locale = FoldingLocale();
  // Each unit is folded on its own, so a surrogate half is handed to towlower as it is and a
  // character outside the first plane is never folded.
  wint_t lowered = locale != static_cast<locale_t>(0) ? towlower_l(unit, locale) : towlower(unit);
  // A lower-case form that needs more than one unit is refused, and the unit stays as it was.
  return lowered <= 0xFFFF ? static_cast<char16_t>(lowered) : unit;
}

// Equal units skip the locale lookup in Fold.
bool UnitsEqual(char16_t a, char16_t b, bool ignoreCase) { return a == b || (ignoreCase && Fold(a) == Fold(b)); }

// An empty prefix always matches. Text that ends before the prefix does not match.
bool CompareBeginningInt(const char16_t* text, const char16_t* prefix, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(prefix);
  for (; *prefix != 0; text++, prefix++) {
    if (*text == 0 || !UnitsEqual(*text, *prefix, ignoreCase)) return false;
  }
  return true;
}

// Stops after n units or at a terminator both strings share. Callers pass INT32_MAX to compare
// whole strings, so the loop then ends only at the common terminator or at the first difference.
bool CompareLengthInt(const char16_t* a, const char16_t* b, int32_t n, bool ignoreCase) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  for (int32_t index = 0; index < n; index++) {
    if (!UnitsEqual(a[index], b[index], ignoreCase)) return false;
    if (a[index] == 0) return true;
  }
  return true;
}

bool CompareEndingInt(const char16_t* text, const char16_t* ending, bool ignoreCase) {
  int32_t textLength = StringUtf16_Length(text);
  int32_t endingLength = StringUtf16_Length(ending);
  // An ending longer than the text cannot match; an empty ending always matches.
  if (endingLength > textLength) return false;
  return CompareLengthInt(text + textLength - endingLength, ending, endingLength, ignoreCase);
}

bool FindStringInt(const char16_t* text, const char16_t* sought, bool ignoreCase, const char16_t** position) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sought);
  Debug_CheckPointer(position);
  *position = nullptr;
  // Tries each start in turn and stops at the first match. Empty text matches nothing, not even an
  // empty sought string; non-empty text matches an empty one at its start.
  for (const char16_t* at = text; *at != 0; at++) {
    if (CompareBeginningInt(at, sought, ignoreCase)) {
      *position = at;
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t StringUtf16_Length(const char16_t* text) {
  Debug_CheckPointer(text);
  int32_t length = 0;
  while (text[length] != 0) length++;
  return length;
}

// size counts the terminator: at most size - 1 units are copied, and the result is the count
// without the terminator. A size of 0 or less writes nothing, not even a terminator.
int32_t StringUtf16_CopyLength(char16_t* destination, const char16_t* source, int32_t size) {
  Debug_CheckPointer(destination);
  Debug_CheckPointer(source);
  if (size <= 0) return 0;
  int32_t copied = 0;
  while (copied < size - 1 && source[copied] != 0) {
    destination[copied] = source[copied];
    copied++;
  }
  destination[copied] = 0;
  return copied;
}

int32_t StringUtf16_Copy(char16_t* destination, const char16_t* source) {
  // The size comes from the source alone, so the destination must already hold the whole source
  // and its terminator.
  return StringUtf16_CopyLength(destination, source, StringUtf16_Length(source) + 1);
}

// size is the whole destination capacity and the result is the number of units appended. Example:
// "ab" in 5 units plus "xyz" copies with size 3, giving "abxy" and returning 2. A destination
// already at size or longer is left unchanged.
int32_t StringUtf16_CatLength(char16_t* destination, const char16_t* source, int32_t size) {
  int32_t length = StringUtf16_Length(destination);
  if (length >= size) return 0;
  return StringUtf16_CopyLength(destination + length, source, size - length);
}

int32_t StringUtf16_Cat(char16_t* destination, const char16_t* source) {
  // Sized from both strings, so the destination must have room for the full result.
  return StringUtf16_CatLength(destination, source, StringUtf16_Length(destination) + StringUtf16_Length(source) + 1);
}

bool StringUtf16_Reverse(char16_t* text) {
  // Reverses units, not characters; the terminator stays in place.
  std::reverse(text, text + StringUtf16_Length(text));
  return true;
}

bool StringUtf16_FindChar(const char16_t* text, char16_t unit, const char16_t** position) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(position);
  *position = nullptr;
  for (const char16_t* at = text; *at != 0; at++) {
    if (*at == unit) {
      *position = at;
      return true;
    }
  }
  return false;
}

bool StringUtf16_FindCharReverseAt(const char16_t* text, char16_t unit, int32_t startIndex,
                                   const char16_t** position) {
  Debug_CheckPointer(position);
  *position = nullptr;
  int32_t length = StringUtf16_Length(text);
  if (length == 0) return false;
  // Index length is the terminator itself; nothing beyond it belongs to the string.
  for (int32_t index = std::min(startIndex, length); index >= 0; index--) {
    if (text[index] == unit) {
      *position = text + index;
      return true;
    }
  }
  return false;
}

bool StringUtf16_FindCharReverse(const char16_t* text, char16_t unit, const char16_t** position) {
  // Starts at the terminator's index, so the whole string is searched.
  return StringUtf16_FindCharReverseAt(text, unit, StringUtf16_Length(text), position);
}

bool StringUtf16_FindString(const char16_t* text, const char16_t* sought, const char16_t** position) {
  return FindStringInt(text, sought, false, position);
}

bool StringUtf16_FindStringWithoutCase(const char16_t* text, const char16_t* sought, const char16_t** position) {
  return FindStringInt(text, sought, true, position);
}

bool StringUtf16_Compare(const char16_t* a, const char16_t* b) { return CompareLengthInt(a, b, INT32_MAX, false); }

bool StringUtf16_CompareWithoutCase(const char16_t* a, const char16_t* b) {
  return CompareLengthInt(a, b, INT32_MAX, true);
}

int32_t StringUtf16_CompareWithoutCaseReturn(const char16_t* a, const char16_t* b) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  for (;; a++, b++) {
    // The result is the difference of the folded units at the first mismatch, so ordering is by
    // folded unit value. Once a ends with no difference, b has ended as well and the result is 0.
    int32_t difference = static_cast<int32_t>(Fold(*a)) - static_cast<int32_t>(Fold(*b));
    if (difference != 0 || *a == 0) return difference;
  }
}

bool StringUtf16_CompareBeginning(const char16_t* text, const char16_t* prefix) {
  return CompareBeginningInt(text, prefix, false);
}

bool StringUtf16_CompareBeginningWithoutCase(const char16_t* text, const char16_t* prefix) {
  return CompareBeginningInt(text, prefix, true);
}

bool StringUtf16_CompareLength(const char16_t* a, const char16_t* b, int32_t n) {
  return CompareLengthInt(a, b, n, false);
}

bool StringUtf16_CompareLengthWithoutCase(const char16_t* a, const char16_t* b, int32_t n) {
  return CompareLengthInt(a, b, n, true);
}

bool StringUtf16_CompareEnding(const char16_t* text, const char16_t* ending) {
  return CompareEndingInt(text, ending, false);
}

bool StringUtf16_CompareEndingWithoutCase(const char16_t* text, const char16_t* ending) {
  return CompareEndingInt(text, ending, true);
}

// Only '*' is special, matching any run of units including none; every other pattern unit must
// match one text unit.
bool StringUtf16_CompareWildcardInt(const char16_t* text, const char16_t* pattern, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(pattern);
  // Greedy matching with one back-tracking point, the last '*': the same matches as trying every
  // split, without the exponential cost on patterns with many stars.
  const char16_t* starPattern = nullptr;
  const char16_t* starText = nullptr;
  while (*text != 0) {
    if (*pattern == '*') {
      // A trailing star matches whatever text is left. Otherwise the place after the star and the
      // current text position are remembered so the search can come back here.
      starPattern = ++pattern;
      if (*pattern == 0) return true;
      starText = text;
    } else if (*pattern != 0 && UnitsEqual(*pattern, *text, ignoreCase)) {
      pattern++;
      text++;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      text = ++starText;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == 0;
}

bool StringUtf16_CompareWildcard(const char16_t* text, const char16_t* pattern) {
  return StringUtf16_CompareWildcardInt(text, pattern, false);
}

bool StringUtf16_CompareWildcardWithoutCase(const char16_t* text, const char16_t* pattern) {
  return StringUtf16_CompareWildcardInt(text, pattern, true);
}

// An optional sign is followed by decimal digits; reading stops at the first other unit. Leading
// spaces are not skipped, and a string with no digits gives 0.
int64_t StringUtf16_AtoI64(const char16_t* text) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  // Unsigned arithmetic: overflow wraps instead of being undefined.
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (*text - '0');
  return static_cast<int64_t>(negative ? 0 - value : value);
}

// Parses to 64 bits and keeps only the low 32 bits of the result.
int32_t StringUtf16_AtoI(const char16_t* text) { return static_cast<int32_t>(StringUtf16_AtoI64(text)); }
