// Text form conversions (UTF-8, UTF-16, UTF-32, Windows-1252, the locale's encoding), numeric and
// HTML character references, and a small library for zero-terminated strings of 16-bit units.
#pragma once

#include <cstdint>

// UTF-16 strings are char16_t units, UTF-32 ("wide") strings char32_t units; both end with a 0 unit.
// Characters above U+FFFF travel as surrogate pairs in UTF-16. Sizes and counts are in units of the
// buffer they describe and, where they size an output, count the terminator.

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

// Sequence length announced by a UTF-8 lead byte (1 for continuation bytes and 0xFE/0xFF).
extern const uint8_t kUtf8LengthTable[256];
// Mask of the lead byte's value bits, indexed by the sequence length (1-6).
extern const uint8_t kUtf8Mask[7];
// Windows-1252 code points of the bytes 0x80-0x9F; 0 for the five unassigned bytes.
extern const uint16_t kAnsi80Utf16Table[32];

struct HtmlEntity {
  uint16_t codePoint;
  const char* name;
};
// Named references recognised by the HTML decoders, the line-break tags among them; the last row
// is the empty name (an "&;"), which stands for a carriage return.
extern const HtmlEntity kHtmlEntities[];
extern const int32_t kHtmlEntityCount;

// ---------------------------------------------------------------------------------------------
// Single characters
// ---------------------------------------------------------------------------------------------

// Bytes of the UTF-8 character at text; 1 for a byte that does not begin a well-formed sequence.
int32_t CharUtf8_Length(const char* text);
// Bytes of the character at text when it is well-formed UTF-8 as other programs require it
// (shortest form, no surrogate, nothing above U+10FFFF): 1 for ASCII, 2 to 4 otherwise, 0 when
// the byte begins no such character. Reads at most available bytes; a 0 byte is a character.
int32_t CharUtf8_WellFormedLength(const char* text, int32_t available);
// Decodes the character at text into its code point; a malformed byte gives U+FFFD and consumes 1.
bool CharUtf8_ConvertToUtf32(const char* text, char32_t* codePoint, int32_t* consumed);
// The same as one or two UTF-16 units: units must hold 2; unitCount receives 1 or 2.
bool CharUtf8_ConvertToUtf16(const char* text, char16_t* units, int32_t* unitCount, int32_t* consumed);
// Bytes of the UTF-8 form of a code point (up to the six-byte form of 0x7FFFFFFF); 0 above that.
int32_t CharUtf64_LengthUtf8(uint64_t codePoint);
// Writes the UTF-8 form when all of it fits in size bytes (count = bytes), else nothing (count 0);
// false only for a code point above 0x7FFFFFFF. No terminator is written.
bool CharUtf64_CopyToUtf8(uint64_t codePoint, char* buffer, int32_t size, int32_t* count);
// Code point of a Windows-1252 byte (unassigned bytes keep their own value).
char32_t CharAnsi_ToUtf32(uint8_t byte);
int32_t CharAnsi_LengthUtf8(uint8_t byte);
bool CharAnsi_CopyToUtf8(uint8_t byte, char* buffer, int32_t size, int32_t* count);
// Windows-1252 byte of a code point; false (byte '?') when 1252 has none.
bool CharUtf64_ToAnsi(uint64_t codePoint, uint8_t* byte);

// ---------------------------------------------------------------------------------------------
// UTF-8 to UTF-16 and UTF-32
// ---------------------------------------------------------------------------------------------

// The longest prefix of the length bytes at text that is at most limit bytes and cuts no
// well-formed character in two (bytes of no such character count one each).
int32_t StringUtf8_CutLength(const char* text, int32_t length, int32_t limit);

// Characters of the text (a malformed byte counts as one).
int32_t StringUtf8_Length(const char* text);
// Decodes characters starting at or before byte index lastIndex while the units fit in unitCount;
// a character never gets half its surrogate pair. A 0 unit follows when fewer than unitCount units
// were written. Returns the units written.
int32_t StringUtf8_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char* text, int32_t lastIndex);
int32_t StringUtf8_CopyLengthToUtf32(char32_t* output, int32_t unitCount, const char* text, int32_t lastIndex);
int32_t StringUtf8_CopyToUtf16(char16_t* output, const char* text, int32_t unitCount);
int32_t StringUtf8_CopyToUtf32(char32_t* output, const char* text, int32_t unitCount);
// Allocate length + 1 units (new[]), convert at most length units' worth and terminate.
bool StringUtf8_CreateUtf16Length(const char* text, int32_t length, char16_t** out);
bool StringUtf8_CreateWideLength(const char* text, int32_t length, char32_t** out);
// length = the byte length of the text, which always suffices.
bool StringUtf8_CreateUtf16(const char* text, char16_t** out);
bool StringUtf8_CreateWide(const char* text, char32_t** out);
// Free, clear the variable; true also for a null variable or text.
bool StringUtf8_DeleteUtf16(char16_t** text);
bool StringUtf8_DeleteWide(char32_t** text);

// ---------------------------------------------------------------------------------------------
// UTF-16, big-endian UTF-16, UTF-32 and Windows-1252 to UTF-8
// ---------------------------------------------------------------------------------------------
// The CopyLength forms convert n source units into size bytes: whole characters only, stopping at
// the first that does not fit beside the terminator; the output is always terminated when size is
// at least 1; they return the bytes written without the terminator. A lone surrogate becomes U+FFFD.

int32_t StringUtf16_LengthUtf8(const char16_t* units);
int32_t StringUtf16_CopyLengthToUtf8(char* output, int32_t size, const char16_t* units, int32_t n);
int32_t StringUtf16_CopyToUtf8(char* output, const char16_t* units, int32_t size);
bool StringUtf16_CreateUtf8(const char16_t* units, char** out);
bool StringUtf16_CreateUtf8Length(const char16_t* units, int32_t size, char** out);
bool StringUtf16_DeleteUtf8(char** text);
// Units stored big-endian (certificate BMP strings).
int32_t StringUtf16_ESCopyLengthToUtf8(char* output, int32_t size, const char16_t* units, int32_t n);

// 0 for the whole string when a unit is 0x80000000 or above.
int32_t StringUtf32_LengthUtf8(const char32_t* units);
int32_t StringUtf32_CopyLengthToUtf8(char* output, int32_t size, const char32_t* units, int32_t n);
int32_t StringUtf32_CopyToUtf8(char* output, const char32_t* units, int32_t size);
bool WideString_CreateUtf8(const char32_t* units, char** out);
bool WideString_CreateUtf8Length(const char32_t* units, int32_t size, char** out);
bool WideString_DeleteUtf8(char** text);

int32_t StringAnsi_LengthUtf8(const char* bytes);
int32_t StringAnsi_CopyLengthToUtf8(char* output, int32_t size, const char* bytes, int32_t n);
int32_t StringAnsi_CopyToUtf8(char* output, const char* bytes, int32_t size);
bool StringAnsi_CreateUtf8(const char* bytes, char** out);
bool StringAnsi_CreateUtf8Length(const char* bytes, int32_t size, char** out);
bool StringAnsi_DeleteUtf8(char** text);
// UTF-8 to Windows-1252 bytes, characters 1252 lacks as '?'; bytes written without the terminator.
int32_t StringUtf8_CopyToAnsi(char* output, const char* text, int32_t size);

// ---------------------------------------------------------------------------------------------
// Other conversions
// ---------------------------------------------------------------------------------------------

int32_t StringUtf32_Length(const char32_t* units);
// UTF-32 units up to index lastIndex into UTF-16 (pairs above U+FFFF), under the rules of the
// UTF-8 to UTF-16 copies.
int32_t StringUtf32_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char32_t* units, int32_t lastIndex);
int32_t StringUtf32_CopyToUtf16(char16_t* output, const char32_t* units, int32_t unitCount);
// count units, not initialised (new[]).
bool WideString_CreateLength(int32_t count, char32_t** out);
bool WideString_DeleteLength(char32_t** units);

// The locale's encoding: taken once from the environment (LC_ALL, LC_CTYPE, LANG), independent of
// the C library's current locale. A codeset name overrides it (null returns to the environment's).
bool String_SetLocaleCodeset(const char* codeset);
bool String_GetLocaleCodeset(char* out, int32_t size);
// byteCount bytes of locale text into UTF-16: measured first, converted only when unitCount
// suffices; 0 when it does not or when the text is not valid in the encoding.
int32_t String_CopyLengthToUtf16(char16_t* output, int32_t unitCount, const char* text, int32_t byteCount);
// The whole text including its terminator; the count includes it.
int32_t String_CopyToUtf16(char16_t* output, const char* text, int32_t unitCount);
// n UTF-16 units into the locale's encoding: bytes written, 0 when size does not suffice or a
// character has no form there. Terminated when there is room beside the bytes.
int32_t StringUtf16_CopyLengthToAscii(char* output, int32_t size, const char16_t* units, int32_t n);
int32_t StringUtf16_CopyToAscii(char* output, const char16_t* units, int32_t size);

// ---------------------------------------------------------------------------------------------
// Character references
// ---------------------------------------------------------------------------------------------

// Every character outside ASCII becomes "&#<decimal>;".
bool StringUtf8_EncodeString(const char* text, char* output, int32_t size);
// Numeric references ("&#233;", "&#0xE9;", "&#xE9;") back into UTF-8 characters.
bool StringUtf8_DecodeString(const char* text, char* output, int32_t size);
// Named and numeric references decoded, CR and LF dropped; false when the output filled up first.
bool StringUtf8_DecodeHtml(const char* text, char* output, int32_t size);
bool StringUtf16_DecodeHtml(const char16_t* units, char16_t* output, int32_t size);

// ---------------------------------------------------------------------------------------------
// UTF-16 string library
// ---------------------------------------------------------------------------------------------

int32_t StringUtf16_Length(const char16_t* text);
int32_t StringUtf16_CopyLength(char16_t* destination, const char16_t* source, int32_t size);
int32_t StringUtf16_Copy(char16_t* destination, const char16_t* source);
int32_t StringUtf16_CatLength(char16_t* destination, const char16_t* source, int32_t size);
int32_t StringUtf16_Cat(char16_t* destination, const char16_t* source);
bool StringUtf16_Reverse(char16_t* text);

bool StringUtf16_FindChar(const char16_t* text, char16_t unit, const char16_t** position);
bool StringUtf16_FindCharReverseAt(const char16_t* text, char16_t unit, int32_t startIndex,
                                   const char16_t** position);
bool StringUtf16_FindCharReverse(const char16_t* text, char16_t unit, const char16_t** position);
bool StringUtf16_FindString(const char16_t* text, const char16_t* sought, const char16_t** position);
bool StringUtf16_FindStringWithoutCase(const char16_t* text, const char16_t* sought, const char16_t** position);

bool StringUtf16_Compare(const char16_t* a, const char16_t* b);
bool StringUtf16_CompareWithoutCase(const char16_t* a, const char16_t* b);
int32_t StringUtf16_CompareWithoutCaseReturn(const char16_t* a, const char16_t* b);
bool StringUtf16_CompareBeginning(const char16_t* text, const char16_t* prefix);
bool StringUtf16_CompareBeginningWithoutCase(const char16_t* text, const char16_t* prefix);
bool StringUtf16_CompareLength(const char16_t* a, const char16_t* b, int32_t n);
bool StringUtf16_CompareLengthWithoutCase(const char16_t* a, const char16_t* b, int32_t n);
bool StringUtf16_CompareEnding(const char16_t* text, const char16_t* ending);
bool StringUtf16_CompareEndingWithoutCase(const char16_t* text, const char16_t* ending);
// '*' matches any run of units, including none; there is no single-unit wildcard.
bool StringUtf16_CompareWildcardInt(const char16_t* text, const char16_t* pattern, bool ignoreCase);
bool StringUtf16_CompareWildcard(const char16_t* text, const char16_t* pattern);
bool StringUtf16_CompareWildcardWithoutCase(const char16_t* text, const char16_t* pattern);

// Optional sign, then decimal digits up to the first other unit; null gives 0; no overflow check.
int64_t StringUtf16_AtoI64(const char16_t* text);
int32_t StringUtf16_AtoI(const char16_t* text);
