// String library: copying with truncation, comparing (also with '*' wildcards), finding, in-place
// edits, and conversions to and from hex, IPv4, versions, booleans and metric sizes.
#include "core/str.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/core-memory.h"
#include "core/core.h"
#include "core/linux/platform.h"

namespace {

// Case folding of the POSIX locale, independent of whatever locale the process has set.
inline unsigned char FoldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline unsigned char UpperCase(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Blank means any byte from 1 to 32, so control bytes such as tab, CR and LF count as well as
// space; the terminator does not.
inline bool IsBlank(char c) { return c >= 1 && c <= 32; }

// The c != 0 test is needed because strchr finds the terminator of set when asked for 0, which
// would make the end of a text look like a set member.
inline bool InSet(char c, const char* set) { return c != 0 && strchr(set, c) != nullptr; }

// With ignoreCase set, both bytes go through FoldCase, so only ASCII letters compare without case.
inline bool BytesEqual(char a, char b, bool ignoreCase) {
  return ignoreCase ? FoldCase(static_cast<unsigned char>(a)) == FoldCase(static_cast<unsigned char>(b)) : a == b;
}

// Compares exactly length bytes and does not stop at a terminator, so callers must make sure both
// ranges hold at least length readable bytes.
bool RangeEqual(const char* a, const char* b, size_t length, bool ignoreCase) {
  if (!ignoreCase) return memcmp(a, b, length) == 0;
  for (size_t i = 0; i < length; ++i) {
    if (!BytesEqual(a[i], b[i], true)) return false;
  }
  return true;
}

// Copies src into dst until the terminator, a byte for which stop returns true, or size - 1 bytes,
// then terminates dst and returns the bytes copied. A size of zero or less writes nothing and
// returns 0. For src "ab:c", a stop on ':' and size 10, dst becomes "ab" and 2 is returned.
template <typename Stop>
int32_t CopyUntil(char* dst, const char* src, int32_t size, Stop stop) {
  if (size <= 0) return 0;
  int32_t count = 0;
  while (count < size - 1 && src[count] != 0 && !stop(src[count])) {
    dst[count] = src[count];
    ++count;
  }
  dst[count] = 0;
  return count;
}

}  // namespace

// ---- copying ---------------------------------------------------------------------------------

int32_t String_CopyLength(char* dst, const char* src, int32_t size) {
  // Returns the length copied when src fits, or size itself when src had to be cut to size - 1
  // bytes, so a return equal to size marks truncation. For src "hello", size 6 gives "hello" and
  // 5; size 4 gives "hel" and 4. memmove lets src and dst overlap.
  Debug_CheckPointer(dst);
  Debug_CheckPointer(src);
  if (size <= 0) return 0;
  // When dst is src nothing moves; the text is only cut at size - 1 and size - 1 is returned
  // without measuring its real length.
  if (dst == src) {
    dst[size - 1] = 0;
    return size - 1;
  }
  // strnlen reads at most size bytes, so src is never read past that range even without a
  // terminator in it.
  size_t length = strnlen(src, size);
  if (length < static_cast<size_t>(size)) {
    memmove(dst, src, length + 1);
    return static_cast<int32_t>(length);
  }
  memmove(dst, src, size - 1);
  dst[size - 1] = 0;
  return size;
}

// Appends src after the text already in dst, with size the whole capacity of dst. The result is
// what String_CopyLength returns for the remaining room: the appended length or, on truncation,
// the room itself, not the total length. If dst has no terminator within size, the room is 0 and
// nothing is appended.
int32_t String_CatLength(char* dst, const char* src, int32_t size) {
  Debug_CheckPointer(dst);
  Debug_CheckPointer(src);
  if (size <= 0) return 0;
  int32_t length = static_cast<int32_t>(strnlen(dst, size));
  return String_CopyLength(dst + length, src, size - length);
}

// Copies at most count bytes and at most dstSize - 1, stopping earlier at a terminator in src, and
// returns the copied length. A count of zero or less yields an empty dst. For src "abcdef", count
// 4 and dstSize 3 the limit is 2, giving "ab".
int32_t String_CopyLengthSafe(char* dst, int32_t dstSize, const char* src, int32_t count) {
  Debug_CheckPointer(dst);
  Debug_CheckPointer(src);
  if (dstSize <= 0) return 0;
  int32_t limit = count < dstSize - 1 ? count : dstSize - 1;
  int32_t length = limit > 0 ? static_cast<int32_t>(strnlen(src, limit)) : 0;
  memmove(dst, src, length);
  dst[length] = 0;
  return length;
}

// The stop byte itself is not copied; see CopyUntil for the size handling.
int32_t String_CopyUntilCharLength(char* dst, const char* src, const char* stopSet, int32_t size) {
  Debug_CheckPointer(dst);
  Debug_CheckPointer(src);
  Debug_CheckPointer(stopSet);
  return CopyUntil(dst, src, size, [stopSet](char c) { return InSet(c, stopSet); });
}

// The size is the whole length of src plus one, so nothing is ever cut and dst must hold all of
// src.
int32_t String_CopyUntilChar(char* dst, const char* src, const char* stopSet) {
  Debug_CheckPointer(src);
  return String_CopyUntilCharLength(dst, src, stopSet, static_cast<int32_t>(strlen(src)) + 1);
}

// Stops at any byte below 32, which includes tab, CR and LF.
int32_t String_CopyUntilControlLength(char* dst, const char* src, int32_t size) {
  Debug_CheckPointer(dst);
  Debug_CheckPointer(src);
  return CopyUntil(dst, src, size, [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// As with String_CopyUntilChar, the size covers all of src, so dst must be as large as src.
int32_t String_CopyUntilControl(char* dst, const char* src) {
  Debug_CheckPointer(src);
  return String_CopyUntilControlLength(dst, src, static_cast<int32_t>(strlen(src)) + 1);
}

// The copy is made with new[] and is released by String_DeleteCopy with delete[]; a failed
// allocation throws instead of returning false, so the result is always true.
bool String_CreateCopy(const char* src, char** copy) {
  Debug_CheckPointer(src);
  Debug_CheckPointer(copy);
  size_t length = strlen(src);
  *copy = new char[length + 1];
  memcpy(*copy, src, length + 1);
  return true;
}

bool String_CreateCopyLength(const char* src, int32_t size, char** copy) {
  Debug_CheckPointer(src);
  Debug_CheckPointer(copy);
  // At least the terminator, so the copy is a text even for a size of 0.
  int32_t allocated = size > 0 ? size : 1;
  *copy = new char[allocated];
  (*copy)[0] = 0;
  // The copy keeps at most size - 1 bytes of src, none when size is 0 or less.
  String_CopyLength(*copy, src, allocated);
  return true;
}

// A null copy is accepted, and *copy is set to null afterwards, so a second call on the same
// pointer deletes nothing.
bool String_DeleteCopy(char** copy) {
  if (copy == nullptr) return true;
  delete[] *copy;
  *copy = nullptr;
  return true;
}

// ---- case, order, random ---------------------------------------------------------------------

bool String_Upper(char* text) {
  Debug_CheckPointer(text);
  for (; *text != 0; ++text) *text = static_cast<char>(UpperCase(static_cast<unsigned char>(*text)));
  return true;
}

bool String_Lower(char* text) {
  Debug_CheckPointer(text);
  for (; *text != 0; ++text) *text = static_cast<char>(FoldCase(static_cast<unsigned char>(*text)));
  return true;
}

// Swaps bytes from both ends toward the middle; an odd-length text keeps its middle byte and an
// empty text is untouched.
bool String_Reverse(char* text) {
  Debug_CheckPointer(text);
  size_t length = strlen(text);
  for (size_t i = 0; i < length / 2; ++i) std::swap(text[i], text[length - 1 - i]);
  return true;
}

// Writes size - 1 characters and a terminator; when the fill fails the buffer is emptied and false
// returned.
bool String_Random(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  if (!Memory_CryptFill(buffer, size)) {
    buffer[0] = 0;
    return false;
  }
  // 35 symbols: letters alternate lower and upper case by alphabet position; no '0'.
  for (int32_t i = 0; i < size - 1; ++i) {
    // Example: byte 200 gives 200 % 35 = 25, an odd letter position, so 'Z'; byte 30 gives 30,
    // past the 26 letters, so '1' + 4 = '5'. Values 26 to 34 give the digits '1' to '9'.
    int32_t value = static_cast<unsigned char>(buffer[i]) % 35;
    if (value < 26) {
      char letter = static_cast<char>('a' + value);
      buffer[i] = (value % 2 == 0) ? letter : static_cast<char>(UpperCase(letter));
    } else {
      buffer[i] = static_cast<char>('1' + (value - 26));
    }
  }
  buffer[size - 1] = 0;
  return true;
}

bool String_Guid(char* buffer, int32_t size, bool grouped) {
  Debug_CheckPointer(buffer);
  // Emptied first, so a failure below leaves no stale text.
  if (size > 0) buffer[0] = 0;
  unsigned char guid[16];
  if (!Platform_CreateGuid(guid)) return false;
  char digits[33];
  // digits receives the 16 bytes as 32 lowercase hex characters and a terminator.
  String_ConvertToHex(guid, 16, true, digits, sizeof(digits));
  // Success requires String_CopyLength to report the full 32 characters.
  if (!grouped) return String_CopyLength(buffer, digits, size) == 32;
  // The last 8 bytes form a single group of 16 digits.
  char text[36];
  // 8 + 4 + 4 + 16 digits and three dashes make 35 characters, which text holds with its
  // terminator.
  String_Print(text, sizeof(text), "%.8s-%.4s-%.4s-%.16s", digits, digits + 8, digits + 12, digits + 16);
  return String_CopyLength(buffer, text, size) == 35;
}

// ---- trimming, stripping, shifting, replacing ------------------------------------------------

namespace {

// Skips leading bytes for which match is true and moves the rest, terminator included, to the
// front of text.
template <typename Match>
void TrimLeft(char* text, Match match) {
  char* start = text;
  while (*start != 0 && match(*start)) ++start;
  if (start != text) memmove(text, start, strlen(start) + 1);
}

// Walks back from length while match holds and writes the terminator there; length must not exceed
// the real text length, and a length of 0 writes it at text[0]. Returns the kept length.
template <typename Match>
size_t TrimRight(char* text, size_t length, Match match) {
  while (length > 0 && match(text[length - 1])) --length;
  text[length] = 0;
  return length;
}

}  // namespace

bool String_TrimLeftChar(char* text, char c) {
  Debug_CheckPointer(text);
  TrimLeft(text, [c](char b) { return b == c; });
  return true;
}

bool String_TrimRightChar(char* text, char c) {
  Debug_CheckPointer(text);
  TrimRight(text, strlen(text), [c](char b) { return b == c; });
  return true;
}

// The right end is trimmed first, so the memmove of the left trim only moves the shortened text.
bool String_TrimChar(char* text, char c) {
  String_TrimRightChar(text, c);
  return String_TrimLeftChar(text, c);
}

bool String_TrimLeftChars(char* text, const char* set) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(set);
  TrimLeft(text, [set](char b) { return InSet(b, set); });
  return true;
}

bool String_TrimRightChars(char* text, const char* set) {
  Debug_CheckPointer(text);
  return String_TrimRightCharsLength(text, set, static_cast<int32_t>(strlen(text)), nullptr);
}

bool String_TrimChars(char* text, const char* set) {
  String_TrimRightChars(text, set);
  return String_TrimLeftChars(text, set);
}

// length is the number of bytes considered from the start; zero or less is treated as 0, which
// writes the terminator at text[0] and leaves an empty text. The kept length goes to *newLength
// when it is given.
bool String_TrimRightCharsLength(char* text, const char* set, int32_t length, int32_t* newLength) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(set);
  size_t kept = TrimRight(text, length > 0 ? length : 0, [set](char b) { return InSet(b, set); });
  if (newLength != nullptr) *newLength = static_cast<int32_t>(kept);
  return true;
}

// Tab, CR, LF and space are removed from both ends.
bool String_TrimWhitespace(char* text) { return String_TrimChars(text, "\t\r\n "); }

// Counts only bytes before the terminator, so a c of 0 counts 0.
int32_t String_CountChar(const char* text, char c) {
  Debug_CheckPointer(text);
  int32_t count = 0;
  for (; *text != 0; ++text) count += (*text == c);
  return count;
}

// Keeps only bytes from '!' to '~', so spaces, control bytes and any other byte are dropped; out
// needs room for the whole text and its terminator.
bool String_Strip(char* out, const char* text) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(text);
  char* cursor = out;
  for (; *text != 0; ++text) {
    if (*text >= 0x21 && *text <= 0x7e) *cursor++ = *text;
  }
  *cursor = 0;
  return true;
}

// Compacts in place: kept bytes are written back at cursor, which never passes read. A c of 0
// removes nothing.
bool String_StripChar(char* text, char c) {
  Debug_CheckPointer(text);
  char* cursor = text;
  for (const char* read = text; *read != 0; ++read) {
    if (*read != c) *cursor++ = *read;
  }
  *cursor = 0;
  return true;
}

// Drops the first count bytes. A count above the length returns false and leaves text as is; a
// count equal to the length empties it.
bool String_ShiftLeft(char* text, int32_t count) {
  Debug_CheckPointer(text);
  if (count <= 0) return true;
  size_t length = strlen(text);
  if (static_cast<size_t>(count) > length) return false;
  memmove(text, text + count, length - count + 1);
  return true;
}

// Inserts count spaces in front; the moved text and its terminator must fit in size. For "ab",
// size 5 and count 2, 2 + 2 = 4 < 5 gives "  ab", while count 3 returns false with text unchanged.
bool String_ShiftRight(char* text, int32_t size, int32_t count) {
  Debug_CheckPointer(text);
  if (count <= 0) return true;
  int64_t length = static_cast<int64_t>(strlen(text));
  if (length + count >= size) return false;
  memmove(text + count, text, length + 1);
  memset(text, ' ', count);
  return true;
}

bool String_ReplaceChar(char from, char to, char* text) {
  Debug_CheckPointer(text);
  for (; *text != 0; ++text) {
    if (*text == from) *text = to;
  }
  return true;
}

// Replaces each occurrence of find in text, whose buffer holds size bytes. An occurrence right
// after the byte skipAfter is left alone, and 0 turns this off. Empty find or empty text returns
// false. When a replacement would not fit, false is returned with the earlier replacements already
// in place.
bool String_ReplaceLengthEx(const char* find, const char* replace, char skipAfter, char* text, int32_t size) {
  Debug_CheckPointer(find);
  Debug_CheckPointer(replace);
  Debug_CheckPointer(text);
  if (*find == 0 || *text == 0) return false;
  const int64_t findLength = static_cast<int64_t>(strlen(find));
  const int64_t replaceLength = static_cast<int64_t>(strlen(replace));
  const int64_t growth = replaceLength - findLength;
  int64_t length = static_cast<int64_t>(strlen(text));
  int64_t position = 0;
  while (position < length) {
    // The byte checked is the one before the position in the text as edited, so after a
    // replacement it is the last byte of replace.
    bool skipped = skipAfter != 0 && position > 0 && text[position - 1] == skipAfter;
    if (skipped || length - position < findLength || memcmp(text + position, find, findLength) != 0) {
      ++position;
      continue;
    }
    // length + growth must stay below size to keep room for the terminator.
    if (length + growth >= size) return false;
    // The tail after the match, terminator included, is moved first to open or close the gap, then
    // replace is written into it.
    memmove(text + position + replaceLength, text + position + findLength, length - position - findLength + 1);
    memcpy(text + position, replace, replaceLength);
    length += growth;
    // Scanning resumes after the inserted text, so a replace containing find is not matched again.
    // Example: find "%" and replace "%%" on "a%b" with size 8 give "a%%b" and continue at position
    // 3.
    position += replaceLength;
  }
  return true;
}

bool String_ReplaceLength(const char* find, const char* replace, char* text, int32_t size) {
  return String_ReplaceLengthEx(find, replace, 0, text, size);
}

// ---- comparing -------------------------------------------------------------------------------

bool String_Compare(const char* a, const char* b) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  return strcmp(a, b) == 0;
}

// Returns the difference of the first differing bytes read as unsigned, 0 when equal; the same
// pointer for both returns 0 at once.
int32_t String_CompareReturn(const char* a, const char* b) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  if (a == b) return 0;
  const unsigned char* left = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* right = reinterpret_cast<const unsigned char*>(b);
  while (*left != 0 && *left == *right) ++left, ++right;
  return static_cast<int32_t>(*left) - static_cast<int32_t>(*right);
}

bool String_CompareWithoutCase(const char* a, const char* b) { return String_CompareWithoutCaseReturn(a, b) == 0; }

// As String_CompareReturn, but both bytes pass through FoldCase, so "ABC" and "abc" give 0 and the
// sign follows the lowercase bytes.
int32_t String_CompareWithoutCaseReturn(const char* a, const char* b) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  const unsigned char* left = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* right = reinterpret_cast<const unsigned char*>(b);
  while (*left != 0 && FoldCase(*left) == FoldCase(*right)) ++left, ++right;
  return static_cast<int32_t>(FoldCase(*left)) - static_cast<int32_t>(FoldCase(*right));
}

namespace {

// Compares at most count bytes and ends equal early when both texts stop together; a count of zero
// or less is always equal. A shorter text fails once its terminator meets a different byte.
bool CompareLengthInt(const char* a, const char* b, int32_t count, bool ignoreCase) {
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  for (int32_t i = 0; i < count; ++i) {
    if (!BytesEqual(a[i], b[i], ignoreCase)) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// An empty prefix always matches. When text is shorter, its terminator meets a prefix byte and
// fails, so text is never read past its end.
bool CompareBeginningInt(const char* text, const char* prefix, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(prefix);
  for (; *prefix != 0; ++text, ++prefix) {
    if (!BytesEqual(*text, *prefix, ignoreCase)) return false;
  }
  return true;
}

// Compares the last strlen(suffix) bytes of text; a suffix longer than text fails, an empty one
// matches.
bool CompareEndingInt(const char* text, const char* suffix, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(suffix);
  size_t textLength = strlen(text);
  size_t suffixLength = strlen(suffix);
  if (suffixLength > textLength) return false;
  return RangeEqual(text + textLength - suffixLength, suffix, suffixLength, ignoreCase);
}

}  // namespace

bool String_CompareLength(const char* a, const char* b, int32_t count) { return CompareLengthInt(a, b, count, false); }
bool String_CompareLengthWithoutCase(const char* a, const char* b, int32_t count) {
  return CompareLengthInt(a, b, count, true);
}
bool String_CompareBeginning(const char* text, const char* prefix) { return CompareBeginningInt(text, prefix, false); }
bool String_CompareBeginningWithoutCase(const char* text, const char* prefix) {
  return CompareBeginningInt(text, prefix, true);
}
bool String_CompareEnding(const char* text, const char* suffix) { return CompareEndingInt(text, suffix, false); }
bool String_CompareEndingWithoutCase(const char* text, const char* suffix) {
  return CompareEndingInt(text, suffix, true);
}

// ---- wildcards -------------------------------------------------------------------------------
//
// A pattern runs to its 0; the terminator byte ends it only where the matcher may stop (a '*' right
// before it, or the text used up), elsewhere it is an ordinary byte. So a text matches when it
// matches, as a plain '*' glob, the pattern cut at its end or at any terminator byte. Both
// matchers below take time bounded by text length x pattern length.

namespace {

// Plain glob over a pattern without terminator bytes: greedy, resuming after the last '*' seen.
bool GlobMatch(const char* text, const char* pattern, bool ignoreCase) {
  // starPattern is the pattern position just after the last '*', starText the text position that
  // star currently stands before; each mismatch lets that star absorb one more text byte and
  // retries from starPattern.
  const char* starPattern = nullptr;
  const char* starText = nullptr;
  for (;;) {
    // With the text used up, only stars may remain in the pattern.
    if (*text == 0) {
      while (*pattern == '*') ++pattern;
      return *pattern == 0;
    }
    if (*pattern == '*') {
      // A '*' that ends the pattern matches whatever text is left.
      if (pattern[1] == 0) return true;
      starPattern = ++pattern;
      starText = text;
      continue;
    }
    // The *pattern != 0 test sends a pattern that ended before the text to the backtrack below.
    if (*pattern != 0 && BytesEqual(*pattern, *text, ignoreCase)) {
      ++pattern;
      ++text;
      continue;
    }
    // Without an earlier star nothing can absorb the mismatch.
    if (starPattern == nullptr) return false;
    pattern = starPattern;
    text = ++starText;
  }
}

// The same where terminator bytes may cut the pattern: the set of text lengths the pattern prefix
// can consume is carried forward one pattern byte at a time.
bool CutGlobMatch(const char* text, const char* pattern, char terminator, bool ignoreCase) {
  // reachable[i] is set when the pattern bytes read so far can match exactly the first i text
  // bytes; next is built from it for each pattern byte and the two are swapped.
  const size_t textLength = strlen(text);
  std::vector<char> reachable(textLength + 1, 0);
  std::vector<char> next(textLength + 1, 0);
  reachable[0] = 1;
  for (const char* cursor = pattern;; ++cursor) {
    // At the pattern end or at a terminator byte the match succeeds if the whole text is
    // reachable; otherwise a terminator falls through and is compared as an ordinary byte.
    // Example: text "ab" with pattern "ab;c" succeeds at ';', while pattern "a;x" fails when ';'
    // meets 'b'.
    if ((*cursor == 0 || *cursor == terminator) && reachable[textLength]) return true;
    if (*cursor == 0) return false;
    bool any = false;
    // A '*' makes every length at or past the smallest reachable one reachable, a running OR over
    // reachable.
    if (*cursor == '*') {
      for (size_t i = 0; i <= textLength; ++i) {
        any = any || reachable[i];
        next[i] = any;
      }
    } else {
      // A literal byte carries each reachable length i to i + 1 when it equals text[i]; length 0
      // is never reachable after a literal.
      next[0] = 0;
      for (size_t i = 0; i < textLength; ++i) {
        next[i + 1] = reachable[i] && BytesEqual(*cursor, text[i], ignoreCase);
        any = any || next[i + 1];
      }
    }
    // With no length reachable no later byte can help, so the scan ends early.
    if (!any) return false;
    reachable.swap(next);
  }
}

}  // namespace

// A terminator of 0, or one absent from the pattern, leaves nothing to cut, so the greedy glob
// suffices; otherwise the table-based matcher runs.
bool String_CompareWildcardInt(const char* text, const char* pattern, char terminator, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(pattern);
  if (terminator == 0 || strchr(pattern, terminator) == nullptr) return GlobMatch(text, pattern, ignoreCase);
  return CutGlobMatch(text, pattern, terminator, ignoreCase);
}

bool String_CompareWildcard(const char* text, const char* pattern) {
  return String_CompareWildcardInt(text, pattern, 0, false);
}

bool String_CompareWildcardWithoutCase(const char* text, const char* pattern) {
  return String_CompareWildcardInt(text, pattern, 0, true);
}

// list holds patterns separated by ';'. A list of just "*" matches everything and an empty list
// nothing. Each pattern is handed over with the rest of the list and ';' as terminator, so it may
// end at its ';'. Blanks after each ';' are skipped before the next pattern.
bool String_CompareWildcardListInt(const char* text, const char* list, bool ignoreCase) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(list);
  if (list[0] == '*' && list[1] == 0) return true;
  if (list[0] == 0) return false;
  for (const char* pattern = list;;) {
    if (String_CompareWildcardInt(text, pattern, ';', ignoreCase)) return true;
    pattern = strchr(pattern, ';');
    if (pattern == nullptr) return false;
    ++pattern;
    while (IsBlank(*pattern)) ++pattern;
  }
}

bool String_CompareWildcardList(const char* text, const char* list) {
  return String_CompareWildcardListInt(text, list, false);
}

bool String_CompareWildcardListWithoutCase(const char* text, const char* list) {
  return String_CompareWildcardListInt(text, list, true);
}

// ---- finding ---------------------------------------------------------------------------------

namespace {

// Writes the hit to *found even when it is null, so a miss leaves *found null.
inline bool Publish(const char** found, const char* hit) {
  if (found != nullptr) *found = hit;
  return hit != nullptr;
}

// Each byte is tested before the terminator check, so a match on 0 finds the terminator within
// limit; otherwise the scan ends at the terminator or after limit bytes.
template <typename Match>
const char* FindFirst(const char* text, int64_t limit, Match match) {
  for (int64_t i = 0; i < limit; ++i) {
    if (match(text[i])) return text + i;
    if (text[i] == 0) break;
  }
  return nullptr;
}

// Searches only the first limit bytes or up to the terminator; an empty sub matches at text
// itself.
const char* FindSub(const char* text, int64_t limit, const char* sub, bool ignoreCase) {
  size_t subLength = strlen(sub);
  size_t textLength = strnlen(text, limit);
  if (subLength > textLength) return nullptr;
  for (size_t i = 0; i + subLength <= textLength; ++i) {
    if (RangeEqual(text + i, sub, subLength, ignoreCase)) return text + i;
  }
  return nullptr;
}

// Tries start positions from textLength - subLength down to 0, so the last occurrence is found; an
// empty sub matches at the terminator.
const char* FindSubReverse(const char* text, const char* sub, bool ignoreCase) {
  size_t subLength = strlen(sub);
  size_t textLength = strlen(text);
  if (subLength > textLength) return nullptr;
  // i-- > 0 tests before decrementing, so the first start tried is textLength - subLength and the
  // last is 0 without going below zero.
  for (size_t i = textLength - subLength + 1; i-- > 0;) {
    if (RangeEqual(text + i, sub, subLength, ignoreCase)) return text + i;
  }
  return nullptr;
}

}  // namespace

// strchr also finds the terminator when c is 0.
bool String_FindChar(const char* text, char c, const char** found) {
  Debug_CheckPointer(text);
  return Publish(found, strchr(text, c));
}

bool String_ContainsChar(const char* text, char c) { return String_FindChar(text, c, nullptr); }

// Searches at most length bytes, ending earlier at the terminator; see FindFirst.
bool String_FindCharLength(const char* text, int32_t length, char c, const char** found) {
  Debug_CheckPointer(text);
  return Publish(found, FindFirst(text, length, [c](char b) { return b == c; }));
}

// strcspn gives the length of the leading run without set bytes; landing on the terminator means
// no hit.
bool String_FindFirstChar(const char* text, const char* set, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(set);
  const char* hit = text + strcspn(text, set);
  return Publish(found, *hit != 0 ? hit : nullptr);
}

bool String_FindFirstCharLength(const char* text, int32_t length, const char* set, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(set);
  return Publish(found, FindFirst(text, length, [set](char b) { return InSet(b, set); }));
}

bool String_FindCharReverse(const char* text, char c, const char** found) {
  Debug_CheckPointer(text);
  return Publish(found, strrchr(text, c));
}

// Walks from the last byte back to the first and keeps the first set member met, which is the last
// one in text.
bool String_FindFirstCharReverse(const char* text, const char* set, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(set);
  const char* hit = nullptr;
  for (const char* cursor = text + strlen(text); cursor-- > text;) {
    if (InSet(*cursor, set)) {
      hit = cursor;
      break;
    }
  }
  return Publish(found, hit);
}

// An empty sub is found at text itself.
bool String_FindString(const char* text, const char* sub, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sub);
  return Publish(found, strstr(text, sub));
}

// Nothing occurs in an empty text, not even the empty part (which occurs in every other text).
bool String_ContainsString(const char* text, const char* sub) {
  Debug_CheckPointer(text);
  return *text != 0 && String_FindString(text, sub, nullptr);
}

// The INT64_MAX limit lets strnlen run to the terminator, so the whole text is searched.
bool String_FindStringWithoutCase(const char* text, const char* sub, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sub);
  return Publish(found, FindSub(text, INT64_MAX, sub, true));
}

bool String_ContainsStringWithoutCase(const char* text, const char* sub) {
  Debug_CheckPointer(text);
  return *text != 0 && String_FindStringWithoutCase(text, sub, nullptr);
}

// A negative length finds nothing; otherwise only the first length bytes are searched.
bool String_FindStringLength(const char* text, int32_t length, const char* sub, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sub);
  return Publish(found, length < 0 ? nullptr : FindSub(text, length, sub, false));
}

bool String_FindStringReverse(const char* text, const char* sub, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sub);
  return Publish(found, FindSubReverse(text, sub, false));
}

bool String_FindStringReverseWithoutCase(const char* text, const char* sub, const char** found) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(sub);
  return Publish(found, FindSubReverse(text, sub, true));
}

// ---- lists and lines -------------------------------------------------------------------------

namespace {

// Calls visit(member) for each separator-delimited member until it returns true.
template <typename Visit>
bool ForEachMember(const char* list, char separator, Visit visit) {
  // Each member runs from start to the next separator or the end of list. A separator of 0 makes
  // the whole list one member, an empty list still gives one empty member, and a trailing
  // separator gives an empty last one.
  const char* start = list;
  for (;;) {
    const char* end = strchr(start, separator);
    if (separator == 0 || end == nullptr) end = start + strlen(start);
    if (visit(std::string_view(start, end - start))) return true;
    if (*end == 0) return false;
    start = end + 1;
  }
}

std::string_view TrimBlanks(std::string_view member) {
  while (!member.empty() && IsBlank(member.front())) member.remove_prefix(1);
  while (!member.empty() && IsBlank(member.back())) member.remove_suffix(1);
  return member;
}

}  // namespace

// Each member is trimmed of blanks before the comparison, but member is compared as given.
// Example: list "a, b" with ',' contains "b", since " b" trims to "b".
bool String_ListContainsMember(const char* list, char separator, const char* member) {
  Debug_CheckPointer(list);
  Debug_CheckPointer(member);
  std::string_view wanted(member);
  return ForEachMember(list, separator, [wanted](std::string_view item) { return TrimBlanks(item) == wanted; });
}

// Copies member number index, counted from 0, to out. Returns false for a negative index, a
// missing member, or a member longer than size - 1 bytes, though the cut copy is still written.
// out is emptied first, so the other failures leave an empty text.
bool String_ListGetMember(const char* list, char separator, bool trim, int32_t index, char* out, int32_t size) {
  Debug_CheckPointer(list);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  out[0] = 0;
  if (index < 0) return false;
  int32_t position = 0;
  std::string_view hit;
  bool exists = ForEachMember(list, separator, [&](std::string_view item) {
    if (position++ != index) return false;
    hit = item;
    return true;
  });
  if (!exists) return false;
  // With trim, leading blanks are removed only from members after the first; trailing blanks from
  // every member.
  if (trim) {
    if (index > 0) {
      while (!hit.empty() && IsBlank(hit.front())) hit.remove_prefix(1);
    }
    while (!hit.empty() && IsBlank(hit.back())) hit.remove_suffix(1);
  }
  size_t copied = hit.size() < static_cast<size_t>(size - 1) ? hit.size() : static_cast<size_t>(size - 1);
  memcpy(out, hit.data(), copied);
  out[copied] = 0;
  return hit.size() < static_cast<size_t>(size - 1);
}

// Takes the bytes up to the first '\n' within length as a line, drops one '\r' just before that
// '\n', and copies at most size - 1 of them. *consumed counts the whole line with its '\n' even
// when out was cut. A last line without '\n' uses all length bytes and keeps a trailing '\r'.
// Example: "ab\r\ncd" with length 6 gives "ab" and 4.
bool String_LineGetNext(const char* buffer, int32_t length, char* out, int32_t size, int32_t* consumed) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(out);
  if (consumed != nullptr) *consumed = 0;
  if (length <= 0 || size <= 0) return false;
  const char* lineFeed = static_cast<const char*>(memchr(buffer, '\n', length));
  int32_t lineLength = lineFeed != nullptr ? static_cast<int32_t>(lineFeed - buffer) : length;
  int32_t used = lineFeed != nullptr ? lineLength + 1 : lineLength;
  if (lineFeed != nullptr && lineLength > 0 && buffer[lineLength - 1] == '\r') --lineLength;
  int32_t copied = lineLength < size - 1 ? lineLength : size - 1;
  memcpy(out, buffer, copied);
  out[copied] = 0;
  if (consumed != nullptr) *consumed = used;
  return true;
}

// ---- conversions -----------------------------------------------------------------------------

bool String_ConvertToHex(const void* data, int32_t length, bool lowerCase, char* out, int32_t size) {
  // room counts the bytes of out still free; a whole byte needs two digits plus the terminator.
  // Example: two bytes with size 4 write two digits, leave room 2, add the high digit of the
  // second byte, and return false.
  Debug_CheckPointer(data);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int32_t index = 0;
  int32_t room = size;
  char* cursor = out;
  for (; index < length && room >= 3; ++index, room -= 2) {
    *cursor++ = digits[bytes[index] >> 4];
    *cursor++ = digits[bytes[index] & 0xf];
  }
  // Only the high digit of the next byte fits when exactly two bytes of room are left.
  if (index < length && room == 2) *cursor++ = digits[bytes[index] >> 4];
  *cursor = 0;
  // True only when every input byte was written in full.
  return index >= length;
}

namespace {

int32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads pairs of hex digits from at most length bytes, after an optional "0x" or "0X", into out of
// size bytes. It stops with false at an odd last digit, when out is full, or at a non-hex pair. A
// 0 byte follows the written bytes when room is left, and *count gets the number written in each
// case.
bool String_ConvertFromHexLength(const char* text, int32_t length, void* out, int32_t size, int32_t* count) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  unsigned char* bytes = static_cast<unsigned char*>(out);
  int32_t written = 0;
  int32_t index = 0;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) index = 2;
  bool whole = true;
  while (index < length) {
    if (index + 1 >= length || written >= size) {
      whole = false;  // an odd last digit, or no room left
      break;
    }
    int32_t high = HexValue(text[index]);
    int32_t low = HexValue(text[index + 1]);
    if (high < 0 || low < 0) {
      if (written < size) bytes[written] = 0;
      if (count != nullptr) *count = written;
      return false;
    }
    bytes[written++] = static_cast<unsigned char>(high << 4 | low);
    index += 2;
  }
  if (written < size) bytes[written] = 0;
  if (count != nullptr) *count = written;
  return whole;
}

bool String_ConvertFromHex(const char* text, void* out, int32_t size, int32_t* count) {
  Debug_CheckPointer(text);
  return String_ConvertFromHexLength(text, static_cast<int32_t>(strlen(text)), out, size, count);
}

bool String_ConvertToIP(const char* text, uint32_t* address, uint16_t* port) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(address);
  // *port is zeroed first, so a text without ':' reports port 0.
  if (port != nullptr) *port = 0;
  if (strcmp(text, "::1") == 0) {
    *address = 127u | (1u << 24);
    return true;
  }
  if (!IsDigit(*text)) return false;
  // Each part is read with strtol base 0 where it starts (a leading 0 reads it as octal), while the
  // scan walks every byte itself: only digits, '.' and a final ':' pass, so "0x7f" is refused.
  uint32_t word = 0;
  int32_t parts = 0;
  bool partStart = true;
  for (const char* cursor = text; *cursor != 0; ++cursor) {
    if (partStart) {
      // strtol only supplies the value; the checks below still walk each byte of the part.
      long value = strtol(cursor, nullptr, 0);
      // Parts past the fourth are still counted, so the count check rejects them.
      if (parts < 4) word |= static_cast<uint32_t>(value & 0xff) << (8 * parts);
      ++parts;
      partStart = false;
    }
    if (IsDigit(*cursor)) continue;
    if (*cursor == '.') {
      partStart = true;
    } else if (*cursor == ':') {
      // The port keeps its low 16 bits and ends the scan; nothing after ':' is checked.
      if (port != nullptr) *port = static_cast<uint16_t>(strtol(cursor + 1, nullptr, 0));
      break;
    } else {
      return false;
    }
  }
  if (parts != 4) return false;
  *address = word;
  return true;
}

// Lays the address out lowest byte first, as String_ConvertToIP stores it; a port of 0 is left out
// of the text.
bool String_ConvertFromIP(uint32_t address, uint16_t port, char* out, int32_t size) {
  Debug_CheckPointer(out);
  unsigned char bytes[4] = {static_cast<unsigned char>(address), static_cast<unsigned char>(address >> 8),
                            static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 24)};
  if (port != 0) return String_Print(out, size, "%ipv4:%d", bytes, static_cast<int32_t>(port)) > 0;
  return String_Print(out, size, "%ipv4", bytes) > 0;
}

// Accepts an optional leading '-' and then any mix of digits and '.', so "1.2.3" passes, and so do
// "" and "-".
bool String_IsNumeric(const char* text) {
  Debug_CheckPointer(text);
  if (*text == '-') ++text;
  for (; *text != 0; ++text) {
    if (!IsDigit(*text) && *text != '.') return false;
  }
  return true;
}

// type 1 prints no "/s"; type 3 multiplies value by 8 and prints "b". A unit of 0 picks the scale
// from value, strictly above each threshold; a unit equal to a threshold forces that scale.
// Example: value 1536, unit 0, type 2 gives "1.50 KB/s", while 1024 is not above 1024 and prints
// unscaled.
bool String_FormatMetric(char* out, int32_t size, int64_t value, int64_t unit, int32_t type) {
  Debug_CheckPointer(out);
  const char* suffix = type == 1 ? "" : "/s";
  const char* unitLetter = "B";
  if (type == 3) {
    value *= 8;
    unitLetter = "b";
  }
  const char* scaleLetter = nullptr;
  int64_t scale = 1;
  if (unit == 0x40000000 || (unit == 0 && value > 0x40000000)) {
    scaleLetter = "G";
    scale = 0x40000000;
  } else if (unit == 0x100000 || (unit == 0 && value > 0x100000)) {
    scaleLetter = "M";
    scale = 0x100000;
  } else if (unit == 1024 || (unit == 0 && value > 1024)) {
    scaleLetter = "K";
    scale = 1024;
  }
  if (scaleLetter != nullptr) {
    String_Print(out, size, "%.02f %s%s%s", static_cast<double>(value) / static_cast<double>(scale), scaleLetter,
                 unitLetter, suffix);
  } else {
    String_Print(out, size, "%I64d %s%s", value, unitLetter, suffix);
  }
  return true;
}

// An empty text gives defaultValue and true; "0", "1" and the names true, false, yes, no, on and
// off in any case decode with true; anything else sets defaultValue and returns false.
bool String_DecodeBoolean(const char* text, bool* out, bool defaultValue) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  struct BooleanName {
    const char* name;
    bool value;
  };
  static constexpr BooleanName kBool[] = {{"true", true}, {"false", false}, {"yes", true},
                                          {"no", false},  {"on", true},     {"off", false}};
  if (*text == 0) {
    *out = defaultValue;
    return true;
  }
  if (strcmp(text, "0") == 0 || strcmp(text, "1") == 0) {
    *out = text[0] == '1';
    return true;
  }
  for (const BooleanName& entry : kBool) {
    if (String_CompareWithoutCase(text, entry.name)) {
      *out = entry.value;
      return true;
    }
  }
  *out = defaultValue;
  return false;
}

// Compares the written length with the length the full text needs, so a cut text returns false.
bool String_EncodeVersion(char* out, int32_t size, int32_t a, int32_t b, int32_t c, int32_t d) {
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  int32_t length = String_Print(out, size, "%d.%d.%d.%d", a, b, c, d);
  return String_GetPrintLength("%d.%d.%d.%d", a, b, c, d) == length;
}

namespace {

int32_t VersionDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One number of a version text, read as strtol with base 0 reads it ("0x" hexadecimal, another
// leading "0" octal, else decimal, blanks and a sign first), with one difference: a part with a
// leading zero whose digits include an 8 or a 9 is decimal, so that date-style parts ("2024.09.01")
// count their months and days instead of stopping at the first 8 or 9. The number keeps its low 32
// bits. *end is the first byte not read, text itself when there were no digits.
int32_t ReadVersionNumber(const char* text, const char** end) {
  // Example: "09" contains a 9 and reads as decimal 9, "010" is octal 8, and "0x1f" is 31 with
  // *end after the 'f'.
  const char* cursor = text;
  while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r')) ++cursor;
  bool negative = false;
  if (*cursor == '+' || *cursor == '-') negative = *cursor++ == '-';
  int32_t base = 10;
  // "0x" is a hex prefix only when a hex digit follows; otherwise the '0' is read alone and *end
  // stops at the 'x'.
  if (cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X') && VersionDigitValue(cursor[2]) >= 0) {
    base = 16;
    cursor += 2;
  } else if (cursor[0] == '0') {
    base = 8;
    for (const char* digit = cursor; IsDigit(*digit); ++digit)
      if (*digit >= '8') base = 10;
  }
  const char* digits = cursor;
  uint64_t value = 0;  // wraps: only the low bits are kept
  // The loop ends at the first byte that is not a digit of the chosen base.
  for (int32_t digit = VersionDigitValue(*cursor); digit >= 0 && digit < base; digit = VersionDigitValue(*++cursor))
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  if (cursor == digits) {
    *end = text;
    return 0;
  }
  *end = cursor;
  if (negative) value = 0 - value;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The four parts of a version text. Strict: a byte that is neither a separator nor a digit ends
// the scan with false. Lenient: such bytes are passed over and only an empty text fails.
bool DecodeVersionParts(const char* text, bool strict, int32_t (&parts)[4]) {
  // Parts follow an optional 'v' or 'V' and are separated by '.' or ','; missing parts stay 0.
  // Example: "v1.2,3" gives 1, 2, 3, 0; strict "1.2-beta" fails at '-', lenient gives 1, 2, 0, 0.
  // A lone "v" fails.
  Debug_CheckPointer(text);
  parts[0] = parts[1] = parts[2] = parts[3] = 0;
  const char* cursor = text;
  if (*cursor == 'v' || *cursor == 'V') ++cursor;
  if (*cursor == 0) return false;
  const char* end = nullptr;
  parts[0] = ReadVersionNumber(cursor, &end);
  cursor = end;
  int32_t index = 0;
  // The loop ends once the fourth part is read, so text after it is never checked, even in strict
  // mode.
  while (*cursor != 0 && index < 3) {
    if (*cursor == '.' || *cursor == ',') {
      ++index;
      parts[index] = ReadVersionNumber(cursor + 1, &end);
      cursor = end;
    } else if (IsDigit(*cursor) || !strict) {
      ++cursor;
    } else {
      return false;
    }
  }
  return true;
}

// *order is -1, 0 or 1 by the first differing part, compared as signed numbers; if either text
// fails to decode, false is returned and *order stays 0.
bool CompareVersionParts(const char* a, const char* b, bool strict, int32_t* order) {
  Debug_CheckPointer(order);
  *order = 0;
  int32_t left[4];
  int32_t right[4];
  if (!DecodeVersionParts(a, strict, left) || !DecodeVersionParts(b, strict, right)) return false;
  for (int32_t i = 0; i < 4; ++i) {
    if (left[i] != right[i]) {
      *order = left[i] > right[i] ? 1 : -1;
      break;
    }
  }
  return true;
}

}  // namespace

// Each given output is written even on failure, with zeros or the parts read so far.
bool String_DecodeVersion(const char* text, int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  int32_t parts[4];
  bool result = DecodeVersionParts(text, true, parts);
  if (a != nullptr) *a = parts[0];
  if (b != nullptr) *b = parts[1];
  if (c != nullptr) *c = parts[2];
  if (d != nullptr) *d = parts[3];
  return result;
}

// The four parts are passed to format as int arguments and printed even when decoding failed; the
// result is only the decode outcome.
bool String_ConvertVersion(char* out, int32_t size, const char* text, const char* format) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(format);
  int32_t parts[4];
  bool decoded = String_DecodeVersion(text, &parts[0], &parts[1], &parts[2], &parts[3]);
  String_Print(out, size, format, parts[0], parts[1], parts[2], parts[3]);
  return decoded;
}

bool String_CompareVersion(const char* a, const char* b, int32_t* order) {
  return CompareVersionParts(a, b, true, order);
}

bool String_CompareVersionLenient(const char* a, const char* b, int32_t* order) {
  return CompareVersionParts(a, b, false, order);
}

// Wraps value in single quotes for a POSIX shell. A single quote becomes '\'' and a double quote
// '\"': each closes the quoted run, escapes the quote and reopens it. Example: a'b becomes
// 'a'\''b'.
void String_AppendShellQuoted(std::string* out, const char* value) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(value);
  out->push_back('\'');
  for (const char* cursor = value; *cursor != 0; ++cursor) {
    // Both quotes leave the single-quoted run, so no double quote ever stands unescaped.
    if (*cursor == '\'') {
      out->append("'\\''");
    } else if (*cursor == '"') {
      out->append("'\\\"'");
    } else {
      out->push_back(*cursor);
    }
  }
  out->push_back('\'');
}

// Returns false with buffer emptied when the quoted text and its terminator do not fit in size.
bool String_ShellQuote(const char* value, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::string quoted;
  String_AppendShellQuoted(&quoted, value);
  if (size <= 0 || quoted.size() >= static_cast<size_t>(size)) return false;
  memcpy(buffer, quoted.c_str(), quoted.size() + 1);
  return true;
}
