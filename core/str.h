// String library for zero-terminated UTF-8 text in caller-owned buffers (always passed with their
// full size), and the print engine that formats every text of the system through a sink.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core.h"

// ---------------------------------------------------------------------------------------------
// Print engine
// ---------------------------------------------------------------------------------------------

// Position bits handed to an engine sink with every piece.
enum StringPrintPosition : uint32_t {
  kStringPrintFirst = 0x1,  // piece belongs to the first segment of the format
  kStringPrintLast = 0x2,   // piece ends the output
};

// The engine's sink; its result and written count are ignored by the engine.
typedef bool (*StringPrintExCallback)(void* user, uint32_t position, const char* data, int32_t length,
                                      int32_t* written);

// Kinds of conversion in the engine's conversion table.
enum class StringFormatType : uint8_t {
  kUnknown = 0,
  kInteger,
  kString,
  kGeneralFloat,
  kCharacter,
  kFixedFloat,
  kExponentFloat,
  kPercent,
  kPointer,
  kOrdinal,
  kIPv4,
  kJsonString,
};

// State of the buffer sink: buffer may be null to only count.
struct StringBuffer {
  char* buffer;
  int32_t used;
  int32_t capacity;
  bool overflow;
};

// State of the adapter from the engine's sink to a simple sink.
struct StringWriteCallbackState {
  StringPrintCallback callback;
  void* user;
};

bool String_VPrintFormatEx(const char* format, void* user, StringPrintExCallback sink, va_list arguments);
bool String_PrintFormatEx(const char* format, void* user, StringPrintExCallback sink, ...);
bool String_VPrintFormat(const char* format, void* user, StringPrintCallback sink, va_list arguments);
bool String_PrintFormat(const char* format, void* user, StringPrintCallback sink, ...);

// Into a caller's buffer: bytes written without the terminator; cut output logs the overrun line.
int32_t String_VPrint(char* buffer, int32_t size, const char* format, va_list arguments);
int32_t String_Print(char* buffer, int32_t size, const char* format, ...);
// Appends to the text already in the buffer; same result as String_Print on the free room.
int32_t String_PrintCat(char* buffer, int32_t size, const char* format, ...);
// Appends without the overrun line; the engine's result.
bool String_VPrintCat(char* buffer, int32_t size, const char* format, va_list arguments);
// Length of the output, counted without a buffer.
int32_t String_GetVPrintLength(const char* format, va_list arguments);
int32_t String_GetPrintLength(const char* format, ...);

// Appends the whole output to *out (its text so far stays); the engine's result. The caller's
// argument list stays usable.
bool String_VPrintToString(std::string* out, const char* format, va_list arguments);

// Appends length bytes of text to *out as the body of a JSON string, as "%js" writes it (no
// quotation marks); a NUL inside the text is written as \u0000. With replaceInvalid every byte that
// begins no well-formed UTF-8 sequence becomes \uFFFD, so the result is valid JSON whatever the bytes.
void String_AppendJsonEscaped(std::string* out, const char* text, int32_t length, bool replaceInvalid);

// Sinks: the buffer sink (state is a StringBuffer) and the adapter (user is a
// StringWriteCallbackState) that drops the position.
bool StringBuffer_Append(void* state, const char* data, int32_t length, int32_t* written);
bool String_WriteCallbackInt(void* user, uint32_t position, const char* data, int32_t length,
                             int32_t* written);

// ---------------------------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------------------------

int32_t String_CopyLength(char* dst, const char* src, int32_t size);
int32_t String_CatLength(char* dst, const char* src, int32_t size);
int32_t String_CopyLengthSafe(char* dst, int32_t dstSize, const char* src, int32_t count);
int32_t String_CopyUntilCharLength(char* dst, const char* src, const char* stopSet, int32_t size);
int32_t String_CopyUntilChar(char* dst, const char* src, const char* stopSet);
int32_t String_CopyUntilControlLength(char* dst, const char* src, int32_t size);
int32_t String_CopyUntilControl(char* dst, const char* src);
// Copies live in new[] memory; String_DeleteCopy accepts null and clears the pointer.
bool String_CreateCopy(const char* src, char** copy);
bool String_CreateCopyLength(const char* src, int32_t size, char** copy);
bool String_DeleteCopy(char** copy);
// A value as one word of a /bin/sh command line: in single quotes, a single quote written as '\''
// and a double quote as '\"' (outside the single quotes), so the word also passes unchanged inside a
// double-quoted field of a command-line text. The buffer form is false, and the buffer empty, when
// the quoted text does not fit.
void String_AppendShellQuoted(std::string* out, const char* value);
bool String_ShellQuote(const char* value, char* buffer, int32_t size);

// ---------------------------------------------------------------------------------------------
// Credentials in text
// ---------------------------------------------------------------------------------------------

// A name (a dictionary key, a query parameter, a header) whose value opens a door: request headers
// and cookies (they carry authorisation), user names, authorisation, private keys, and anything
// naming a password, secret, token, credential, API key or session id. One rule for every
// scrubber, so a dictionary key, a header and a query parameter of the same name are treated alike.
bool String_IsCredentialName(const char* name);
// What is shown in place of a secret value.
constexpr const char* kStringHiddenValue = "********";
// Appends text to *out with every URL in it as it may be shown: without its user information
// ("user:password@") and without the query and fragment parameters whose names are credentials
// (by String_IsCredentialName, or holding "key", "sig", "signature" or "session", which in an
// address name API keys, signatures and sessions; names are read percent-decoded, "&" and ";"
// both separate). Each URL is scrubbed on its own, scheme-relative ones ("//user:pw@host/") too;
// one ends at a blank, a quote or an angle bracket, or where another URL starts right after its
// host. The credentials of an "Authorization:" value written out in the text are hidden as well.
void String_AppendScrubbedUrls(std::string* out, std::string_view text);
// The same as a value, for a log line or an event.
std::string String_ScrubbedUrls(std::string_view text);
// False when String_AppendScrubbedUrls would copy the text unchanged, found without copying it:
// the log asks this of every line.
bool String_MayHoldCredentials(std::string_view text);
// The same for the target of an HTTP request line ("/path?query#fragment"), which has no authority.
void String_AppendScrubbedRequestTarget(std::string* out, std::string_view target);
// The buffer form: false, and an empty buffer, when the scrubbed text does not fit.
bool String_ScrubUrls(const char* text, char* buffer, int32_t size);

// ---------------------------------------------------------------------------------------------
// Case, order, random
// ---------------------------------------------------------------------------------------------

bool String_Upper(char* text);
bool String_Lower(char* text);
bool String_Reverse(char* text);
bool String_Random(char* buffer, int32_t size);
bool String_Guid(char* buffer, int32_t size, bool grouped);

// ---------------------------------------------------------------------------------------------
// Trimming, stripping, shifting, replacing (in place)
// ---------------------------------------------------------------------------------------------

bool String_TrimLeftChar(char* text, char c);
bool String_TrimRightChar(char* text, char c);
bool String_TrimChar(char* text, char c);
bool String_TrimLeftChars(char* text, const char* set);
bool String_TrimRightChars(char* text, const char* set);
bool String_TrimChars(char* text, const char* set);
bool String_TrimRightCharsLength(char* text, const char* set, int32_t length, int32_t* newLength);
bool String_TrimWhitespace(char* text);
int32_t String_CountChar(const char* text, char c);
// out needs room for the whole text; out may be text itself.
bool String_Strip(char* out, const char* text);
bool String_StripChar(char* text, char c);
bool String_ShiftLeft(char* text, int32_t count);
bool String_ShiftRight(char* text, int32_t size, int32_t count);
bool String_ReplaceChar(char from, char to, char* text);
bool String_ReplaceLengthEx(const char* find, const char* replace, char skipAfter, char* text, int32_t size);
bool String_ReplaceLength(const char* find, const char* replace, char* text, int32_t size);

// ---------------------------------------------------------------------------------------------
// Comparing
// ---------------------------------------------------------------------------------------------

bool String_Compare(const char* a, const char* b);
int32_t String_CompareReturn(const char* a, const char* b);
bool String_CompareWithoutCase(const char* a, const char* b);
int32_t String_CompareWithoutCaseReturn(const char* a, const char* b);
bool String_CompareLength(const char* a, const char* b, int32_t count);
bool String_CompareLengthWithoutCase(const char* a, const char* b, int32_t count);
bool String_CompareBeginning(const char* text, const char* prefix);
bool String_CompareBeginningWithoutCase(const char* text, const char* prefix);
bool String_CompareEnding(const char* text, const char* suffix);
bool String_CompareEndingWithoutCase(const char* text, const char* suffix);
// '*' matches any run of bytes; the pattern also ends at terminator (';' for lists).
bool String_CompareWildcardInt(const char* text, const char* pattern, char terminator, bool ignoreCase);
bool String_CompareWildcard(const char* text, const char* pattern);
bool String_CompareWildcardWithoutCase(const char* text, const char* pattern);
bool String_CompareWildcardListInt(const char* text, const char* list, bool ignoreCase);
bool String_CompareWildcardList(const char* text, const char* list);
bool String_CompareWildcardListWithoutCase(const char* text, const char* list);

// ---------------------------------------------------------------------------------------------
// Finding: *found receives the hit or null; true when found.
// ---------------------------------------------------------------------------------------------

bool String_FindChar(const char* text, char c, const char** found);
bool String_ContainsChar(const char* text, char c);
bool String_FindCharLength(const char* text, int32_t length, char c, const char** found);
bool String_FindFirstChar(const char* text, const char* set, const char** found);
bool String_FindFirstCharLength(const char* text, int32_t length, const char* set, const char** found);
bool String_FindCharReverse(const char* text, char c, const char** found);
bool String_FindFirstCharReverse(const char* text, const char* set, const char** found);
bool String_FindString(const char* text, const char* sub, const char** found);
bool String_ContainsString(const char* text, const char* sub);
bool String_FindStringWithoutCase(const char* text, const char* sub, const char** found);
bool String_ContainsStringWithoutCase(const char* text, const char* sub);
bool String_FindStringLength(const char* text, int32_t length, const char* sub, const char** found);
bool String_FindStringReverse(const char* text, const char* sub, const char** found);
bool String_FindStringReverseWithoutCase(const char* text, const char* sub, const char** found);

// Mutable-text forms of the finders, for callers that edit at the hit.
inline bool String_FindChar(char* text, char c, char** found) {
  return String_FindChar(text, c, const_cast<const char**>(found));
}
inline bool String_FindCharLength(char* text, int32_t length, char c, char** found) {
  return String_FindCharLength(text, length, c, const_cast<const char**>(found));
}
inline bool String_FindFirstChar(char* text, const char* set, char** found) {
  return String_FindFirstChar(text, set, const_cast<const char**>(found));
}
inline bool String_FindFirstCharLength(char* text, int32_t length, const char* set, char** found) {
  return String_FindFirstCharLength(text, length, set, const_cast<const char**>(found));
}
inline bool String_FindCharReverse(char* text, char c, char** found) {
  return String_FindCharReverse(text, c, const_cast<const char**>(found));
}
inline bool String_FindFirstCharReverse(char* text, const char* set, char** found) {
  return String_FindFirstCharReverse(text, set, const_cast<const char**>(found));
}
inline bool String_FindString(char* text, const char* sub, char** found) {
  return String_FindString(text, sub, const_cast<const char**>(found));
}
inline bool String_FindStringWithoutCase(char* text, const char* sub, char** found) {
  return String_FindStringWithoutCase(text, sub, const_cast<const char**>(found));
}
inline bool String_FindStringLength(char* text, int32_t length, const char* sub, char** found) {
  return String_FindStringLength(text, length, sub, const_cast<const char**>(found));
}
inline bool String_FindStringReverse(char* text, const char* sub, char** found) {
  return String_FindStringReverse(text, sub, const_cast<const char**>(found));
}
inline bool String_FindStringReverseWithoutCase(char* text, const char* sub, char** found) {
  return String_FindStringReverseWithoutCase(text, sub, const_cast<const char**>(found));
}

// ---------------------------------------------------------------------------------------------
// Lists and lines
// ---------------------------------------------------------------------------------------------

bool String_ListContainsMember(const char* list, char separator, const char* member);
bool String_ListGetMember(const char* list, char separator, bool trim, int32_t index, char* out, int32_t size);
// consumed may be null.
bool String_LineGetNext(const char* buffer, int32_t length, char* out, int32_t size, int32_t* consumed);

// ---------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------

bool String_ConvertToHex(const void* data, int32_t length, bool lowerCase, char* out, int32_t size);
// count may be null for String_ConvertFromHex.
bool String_ConvertFromHex(const char* text, void* out, int32_t size, int32_t* count);
bool String_ConvertFromHexLength(const char* text, int32_t length, void* out, int32_t size, int32_t* count);
// The address word holds the parts in text order from its lowest byte up; port may be null.
bool String_ConvertToIP(const char* text, uint32_t* address, uint16_t* port);
bool String_ConvertFromIP(uint32_t address, uint16_t port, char* out, int32_t size);
bool String_IsNumeric(const char* text);
// type: 0 byte rate, 1 bytes, 3 bit rate; unit: 0 (automatic), 1024, 0x100000 or 0x40000000.
bool String_FormatMetric(char* out, int32_t size, int64_t value, int64_t unit, int32_t type);
bool String_DecodeBoolean(const char* text, bool* out, bool defaultValue);
bool String_EncodeVersion(char* out, int32_t size, int32_t a, int32_t b, int32_t c, int32_t d);
// Each part pointer may be null.
bool String_DecodeVersion(const char* text, int32_t* a, int32_t* b, int32_t* c, int32_t* d);
bool String_ConvertVersion(char* out, int32_t size, const char* text, const char* format);
bool String_CompareVersion(const char* a, const char* b, int32_t* order);
// As String_CompareVersion, but bytes that are neither separators nor digits are passed over
// ("1.2-beta" is 1.2): only a text that is empty (after one leading 'v') fails to decode.
bool String_CompareVersionLenient(const char* a, const char* b, int32_t* order);

// ---------------------------------------------------------------------------------------------
// Macro expansion
// ---------------------------------------------------------------------------------------------

// An expander: true when it handled the name (the output, emptied before the call, holds the
// result); false asks the next one. argument is null when the macro has no ':'.
typedef bool (*StringExpandCallback)(void* user, const char* name, const char* argument, char* output,
                                     int32_t size);

// The working text and every result live in buffers of this size; at most this many braces open.
constexpr int32_t kStringExpandBufferSize = 8140;
constexpr int32_t kStringExpandMaxOpenBraces = 16;
// Results of results are expanded again down to this depth; deeper chains fail.
constexpr int32_t kStringExpandMaxDepth = 16;
// The fixed chain has this many positions; the ones below belong to the web floor, which fills
// them at its start-up (an empty position hands the name on).
constexpr int32_t kStringExpanderCount = 11;
constexpr int32_t kStringExpanderUrlSlot = 8;
constexpr int32_t kStringExpanderSocketSlot = 9;

// Fills (or with null empties) one of the positions reserved for a higher floor; any other
// position aborts.
bool String_SetDefaultExpander(int32_t position, StringExpandCallback expander);
StringExpandCallback String_GetDefaultExpander(int32_t position);

// Expands the text in its buffer of size bytes. True when every step succeeded and the result fit;
// on false the text is as it was, except when only the final copy was cut (then it holds the cut
// text). Unknown macros stay as written.
bool String_Expand(char* text, int32_t size, void* user, StringExpandCallback expander);
// Expands every String item of the tree in place; items whose path matches the ';' list of
// wildcard patterns in filter (without case) are skipped. A value that fails keeps its text.
bool String_ExpandDictionary(void* dictionary, void* user, StringExpandCallback expander);
bool String_ExpandDictionaryFiltered(void* dictionary, const char* filter, void* user, StringExpandCallback expander);

// The core's expanders: platform and machine keys, text keys, arithmetic, and the command line
// and clock.
bool String_ExpandPlatform(void* user, const char* name, const char* argument, char* output, int32_t size);
bool String_ExpandBasic(void* user, const char* name, const char* argument, char* output, int32_t size);
bool String_ExpandMath(void* user, const char* name, const char* argument, char* output, int32_t size);
bool String_ExpandCore(void* user, const char* name, const char* argument, char* output, int32_t size);
