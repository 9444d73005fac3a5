// HTTP header text: finding, reading, setting and removing the lines of a header block held as
// text, moving a block to and from a Dictionary, and the values of Range, Content-Range and
// parameter lists. Every read is bounded by the caller's length and by the text's terminator.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "web/webget.h"

namespace {

// Parameter names are read into buffers of this size.
constexpr int32_t kParameterNameSize = 80;
// The Content-Range value is read into a buffer of this size.
constexpr int32_t kContentRangeValueSize = 512;
// Numbers of a status line are read from at most this many characters.
constexpr size_t kNumberTextSize = 32;

// CR and LF end a line and space and tab are blanks; IsControl counts every byte below 32, so NUL,
// CR, LF and tab all stop the parameter scanners below.
bool IsBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 32; }

// The caller's text as far as it may be read: length bytes, or up to a NUL before them.
std::string_view Bounded(const char* text, int32_t length) {
  // A length of 0 or less gives an empty view, and strnlen never looks past length, so text
  // "Ab\0cd" with length 5 reads as "Ab".
  return std::string_view(text, length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0);
}

// Returns the index of the next CR or LF at or after position, or the text size when there is
// none; callers read "equals size" as "this line has no break yet".
size_t LineEnd(std::string_view text, size_t position) {
  size_t end = text.find_first_of("\r\n", position);
  return end == std::string_view::npos ? text.size() : end;
}

// Consumes the whole run of CR and LF, so "\r\n", a lone "\n" and a blank line such as "\r\n\r\n"
// are all passed in one step and an empty line is never visited as a line.
size_t SkipBreaks(std::string_view text, size_t position) {
  while (position < text.size() && IsBreak(text[position])) ++position;
  return position;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Sizes are compared first, so the case-blind compare only ever sees two pieces of one length; two
// empty views match without calling it.
bool EqualWithoutCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || String_CompareLengthWithoutCase(a.data(), b.data(), static_cast<int32_t>(a.size())));
}

// Tries every start offset; an empty piece matches at offset 0.
bool ContainsWithoutCase(std::string_view text, std::string_view piece) {
  for (size_t start = 0; start + piece.size() <= text.size(); ++start) {
    if (EqualWithoutCase(text.substr(start, piece.size()), piece)) return true;
  }
  return false;
}

// Copies text into a caller's buffer, cut to its capacity; nothing is written to a buffer of 0.
void Publish(std::string_view text, char* out, int32_t capacity) {
  // Example: "Content-Type" with capacity 5 gives "Cont" and a terminator.
  if (out == nullptr || capacity <= 0) return;
  size_t count = std::min(text.size(), static_cast<size_t>(capacity - 1));
  if (count > 0) memcpy(out, text.data(), count);
  out[count] = 0;
}

// Both views point into the caller's text and are valid only while that text is.
struct HeaderLine {
  bool hasColon = false;
  std::string_view name;   // before the first ':', leading blanks skipped
  std::string_view value;  // after it, leading blanks skipped, to the line end
};

// The name keeps blanks before the colon ("Host : x" gives "Host "), and the value keeps trailing
// blanks; without a colon both views stay empty.
HeaderLine ParseLine(std::string_view line) {
  HeaderLine parsed;
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return parsed;
  parsed.hasColon = true;
  parsed.name = line.substr(start, colon - start);
  size_t valueStart = colon + 1;
  while (valueStart < line.size() && IsBlank(line[valueStart])) ++valueStart;
  parsed.value = line.substr(valueStart);
  return parsed;
}

// The length of the line at the text's start together with the run of breaks after it; 0 when no
// break follows the line.
size_t LineWithBreaksLength(std::string_view text) {
  // Example: "A: 1\r\nB: 2" gives 4 for the line plus 2 for its break, so 6; "B: 2" alone gives 0.
  size_t end = LineEnd(text, 0);
  if (end == text.size()) return 0;
  return SkipBreaks(text, end);
}

// A number in text of the given base: at least one digit, saturated at the 64-bit limits.
bool ParseNumber(const char* text, int base, int64_t* value, const char** after) {
  // strtoll skips leading white space and takes a sign, and base 0 also reads a 0x hex or
  // leading-0 octal form; when no digit is read end equals text, and *value is left untouched.
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text, &end, base);
  *after = end;
  if (end == text) return false;
  *value = parsed;
  return true;
}

// The piece of at most kNumberTextSize - 1 characters as terminated text, so a number is never read
// beyond the caller's length.
std::string NumberText(std::string_view text) { return std::string(text.substr(0, kNumberTextSize - 1)); }

// Adds one unnamed list holding the space-separated words, so "HTTP/1.1 200 OK" becomes three
// strings; the empty words between repeated spaces are skipped.
void AddStatusWords(void* dictionary, std::string_view line) {
  void* words = nullptr;
  void* item = nullptr;
  Dictionary_AddList(dictionary, nullptr, &words, &item);
  while (!line.empty()) {
    size_t space = line.find(' ');
    std::string word(line.substr(0, space));
    if (!word.empty()) Dictionary_AddString(words, nullptr, word.c_str(), &item);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
}

// A line without a colon becomes a key holding the whole line; otherwise the key is the text
// before the first colon with trailing blanks removed, and the value is a string or, for cookie
// headers, a sub-dictionary.
void AddHeaderLine(void* dictionary, std::string_view line) {
  void* item = nullptr;
  HeaderLine parsed = ParseLine(line);
  if (!parsed.hasColon) {
    Dictionary_Add(dictionary, std::string(line).c_str(), &item);
    return;
  }
  // The key keeps leading blanks, so a folded line written back stays folded.
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  std::string key(name);
  // Header names compare without case: HTTP/2 delivers "set-cookie".
  if (ContainsWithoutCase(name, "Cookie")) {
    void* pairs = nullptr;
    Dictionary_AddDictionary(dictionary, key.c_str(), &pairs, &item);
    Dictionary_ConvertFromString(pairs, parsed.value.data(), static_cast<int32_t>(parsed.value.size()), '=', ';');
    return;
  }
  Dictionary_AddString(dictionary, key.c_str(), std::string(parsed.value).c_str(), &item);
}

// The text form of a scalar item; false for containers and items without a value.
bool ScalarText(void* dictionary, void* item, std::string_view* text) {
  // The view points into the dictionary's own storage, so it must be used before the item changes.
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  if (type != kDictionaryTypeString && type != kDictionaryTypeInt64 && type != kDictionaryTypeFloat64 &&
      type != kDictionaryTypeBoolean) {
    return false;
  }
  const char* data = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &data, &length) || data == nullptr) return false;
  *text = std::string_view(data, static_cast<size_t>(length));
  return true;
}

// The inverse of AddStatusWords: scalar items are joined by single spaces and nested containers
// are skipped.
void AppendWords(void* list, std::string* out) {
  bool first = true;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    std::string_view word;
    if (!ScalarText(list, item, &word)) continue;
    if (!first) out->push_back(' ');
    out->append(word);
    first = false;
  }
}

// name=value pairs joined by ';'; a flag read from a pair without '=' is written as its name.
void AppendPairs(void* pairs, std::string* out) {
  // Items without a key are skipped, and boolean or container items write only their key. Example:
  // {path: "/", HttpOnly: true} becomes "path=/;HttpOnly" in iteration order.
  bool first = true;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(pairs, &item); item != nullptr; Dictionary_ItemGetNext(pairs, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(pairs, item, &key);
    if (key == nullptr) continue;
    if (!first) out->push_back(';');
    first = false;
    out->append(key);
    std::string_view value;
    if (Dictionary_ItemCompareType(pairs, item, kDictionaryTypeBoolean) || !ScalarText(pairs, item, &value)) continue;
    out->push_back('=');
    out->append(value);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lines and headers
// ---------------------------------------------------------------------------------------------

bool WebGet_HeaderEnum(const char* text, int32_t length, const char** cursor) {
  // Moves the cursor past the current line and its whole run of breaks; when the line has no break
  // within the bounds it returns false and leaves the cursor as it was.
  Debug_CheckPointer(text);
  Debug_CheckPointer(cursor);
  std::string_view view = Bounded(text, length);
  size_t end = LineEnd(view, 0);
  if (end == view.size()) return false;
  *cursor = text + SkipBreaks(view, end);
  return true;
}

// A line matches only when it starts with the name, case aside, and a ':' follows at once. So
// "Content" does not match "Content-Type:", and "Host :" or a line with leading blanks does not
// match "Host". The last line counts even without a break.
bool WebGet_HeaderFind(const char* block, int32_t length, const char* name, const char** line) {
  Debug_CheckPointer(block);
  Debug_CheckPointer(name);
  Debug_CheckPointer(line);
  *line = nullptr;
  std::string_view view = Bounded(block, length);
  std::string_view wanted(name);
  size_t position = 0;
  // Each pass moves forward: either end is a break that SkipBreaks steps over, or end is the size
  // and the loop ends.
  while (position < view.size()) {
    size_t end = LineEnd(view, position);
    std::string_view text = view.substr(position, end - position);
    if (text.size() > wanted.size() && text[wanted.size()] == ':' &&
        EqualWithoutCase(text.substr(0, wanted.size()), wanted)) {
      *line = block + position;
      return true;
    }
    position = SkipBreaks(view, end);
  }
  return false;
}

// Reads only the first line. Either buffer may be null with capacity 0, and both are written,
// empty if need be, even when the line has no colon and false is returned.
bool WebGet_HeaderGet(const char* line, int32_t length, char* name, int32_t nameCapacity, char* value,
                      int32_t valueCapacity) {
  Debug_CheckPointer(line);
  std::string_view view = Bounded(line, length);
  HeaderLine parsed = ParseLine(view.substr(0, LineEnd(view, 0)));
  Publish(parsed.name, name, nameCapacity);
  Publish(parsed.value, value, valueCapacity);
  return parsed.hasColon;
}

// The value is cleared first so it reads empty on failure; the bytes left after the found line are
// the block's length minus the line's offset.
bool WebGet_HeaderGetByName(const char* block, int32_t length, const char* name, char* value, int32_t capacity) {
  Debug_CheckPointer(value);
  Publish({}, value, capacity);
  const char* line = nullptr;
  if (!WebGet_HeaderFind(block, length, name, &line)) return false;
  return WebGet_HeaderGet(line, length - static_cast<int32_t>(line - block), nullptr, 0, value, capacity);
}

// The block must hold a terminator within capacity. The new text is built in a copy and written
// back only when it fits with its terminator, so on any failure the block is unchanged. Example:
// capacity 32 takes a 31-character result but refuses 32.
bool WebGet_HeaderSet(char* block, int32_t capacity, const char* name, const char* value, bool replace) {
  Debug_CheckPointer(block);
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  if (capacity <= 0) return false;
  size_t used = strnlen(block, static_cast<size_t>(capacity));
  if (used == static_cast<size_t>(capacity)) return false;  // not text: no terminator inside the buffer
  const char* existing = nullptr;
  bool exists = WebGet_HeaderFind(block, static_cast<int32_t>(used), name, &existing);
  if (exists && !replace) return false;
  std::string result(block, used);
  if (exists) {
    size_t start = static_cast<size_t>(existing - block);
    // Only the first matching line is removed, together with the whole run of breaks after it; the
    // new line is always appended at the end of the text.
    size_t removed = LineWithBreaksLength(std::string_view(result).substr(start));
    // The last line has no break after it: it runs to the end of the text.
    result.erase(start, removed != 0 ? removed : std::string::npos);
  }
  // A new line appended to a last line without its break would run into it.
  if (!result.empty() && !IsBreak(result.back())) result.append("\r\n");
  result.append(name).append(": ").append(value).append("\r\n");
  if (result.size() >= static_cast<size_t>(capacity)) return false;
  memcpy(block, result.c_str(), result.size() + 1);
  return true;
}

// Shifts the rest of the text, terminator included (+1), over the line and its breaks; a last line
// with no break after it is kept and false is returned.
bool WebGet_HeaderRemove(char* line) {
  Debug_CheckPointer(line);
  std::string_view text(line);
  size_t removed = LineWithBreaksLength(text);
  if (removed == 0) return false;
  memmove(line, line + removed, text.size() - removed + 1);
  return true;
}

// The number after the first space of the first line, read from at most 31 characters and clamped
// to 32 bits. Example: "HTTP/1.1 404 Not Found" gives 404 and true; a code under 100 is stored but
// returns false.
bool WebGet_HeaderGetHTTPCode(const char* line, int32_t length, int32_t* code) {
  Debug_CheckPointer(line);
  Debug_CheckPointer(code);
  *code = 0;
  std::string_view view = Bounded(line, length);
  view = view.substr(0, LineEnd(view, 0));
  size_t space = view.find(' ');
  if (space == std::string_view::npos) return false;
  std::string number = NumberText(view.substr(space + 1));
  int64_t parsed = 0;
  const char* after = nullptr;
  if (!ParseNumber(number.c_str(), 0, &parsed, &after)) return false;
  *code = static_cast<int32_t>(std::clamp<int64_t>(parsed, INT32_MIN, INT32_MAX));
  return *code >= 100;
}

// "HTTP/" may sit anywhere on the first line, and at least one character must follow it.
// from_chars stops at the first character that is not part of the number, so "HTTP/1.1 200" gives
// 1.1 and "HTTP/2 200" gives 2.
bool WebGet_HeaderGetHTTPVersion(const char* line, int32_t length, double* version) {
  Debug_CheckPointer(line);
  Debug_CheckPointer(version);
  *version = 0;
  std::string_view view = Bounded(line, length);
  view = view.substr(0, LineEnd(view, 0));
  size_t prefix = view.find("HTTP/");
  if (prefix == std::string_view::npos || view.size() - prefix <= 5) return false;
  std::string number = NumberText(view.substr(prefix + 5));
  // from_chars reads '.' whatever the process locale says.
  double parsed = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), parsed).ec != std::errc()) return false;
  *version = parsed;
  return parsed >= 1;
}

// The reason phrase after the second space, with blanks trimmed. "HTTP/1.1 200 OK\r\n" gives "OK",
// "HTTP/1.1 200 \r\n" gives "" and true, while "HTTP/1.1 200\r\n" or a first line with no break
// gives false.
bool WebGet_HeaderGetHTTPStatus(const char* line, int32_t length, char* buffer, int32_t capacity) {
  Debug_CheckPointer(line);
  Debug_CheckPointer(buffer);
  Publish({}, buffer, capacity);
  std::string_view view = Bounded(line, length);
  size_t end = LineEnd(view, 0);
  if (end == view.size()) return false;
  view = view.substr(0, end);
  size_t first = view.find(' ');
  size_t second = first == std::string_view::npos ? first : view.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  Publish(TrimBlanks(view.substr(second + 1)), buffer, capacity);
  return true;
}

// The first line is the status line: it becomes a word list when withStatusLine is set and is
// skipped otherwise. The blank line that ends a header is swallowed with the break before it, so
// any text after it within length is read as more header lines. Always returns true.
bool WebGet_HeaderToDictionary(const char* block, int32_t length, void* dictionary, bool withStatusLine) {
  Debug_CheckPointer(block);
  Debug_CheckPointer(dictionary);
  std::string_view view = Bounded(block, length);
  size_t position = 0;
  bool statusLine = true;
  while (position < view.size()) {
    size_t end = LineEnd(view, position);
    if (end == view.size()) break;  // a last line without its break may still be arriving
    std::string_view line = view.substr(position, end - position);
    if (!statusLine) {
      AddHeaderLine(dictionary, line);
    } else if (withStatusLine) {
      AddStatusWords(dictionary, line);
    }
    statusLine = false;
    position = SkipBreaks(view, end);
  }
  return true;
}

// Each item becomes one "key: value" line, and an unnamed item such as the status word list is
// written without "key: ". A final "\r\n" closes the block. An output longer than capacity is cut
// by Publish, and true is still returned.
bool WebGet_HeaderFromDictionary(void* dictionary, char* buffer, int32_t capacity) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  std::string out;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &key);
    if (key != nullptr) out.append(key).append(": ");
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(dictionary, item, &type);
    void* child = nullptr;
    std::string_view text;
    if (type == kDictionaryTypeList && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) {
      AppendWords(child, &out);
    } else if (type == kDictionaryTypeDictionary && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) {
      AppendPairs(child, &out);
    } else if (ScalarText(dictionary, item, &text)) {
      out.append(text);
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  Publish(out, buffer, capacity);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

bool WebGet_HeaderDecodeContentRange(const char* block, int32_t length, int64_t* start, int64_t* end) {
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  *start = 0;
  *end = 0;
  const char* line = nullptr;
  if (!WebGet_HeaderFind(block, length, "Content-Range", &line)) return false;
  char value[kContentRangeValueSize];
  WebGet_HeaderGet(line, length - static_cast<int32_t>(line - block), nullptr, 0, value, sizeof value);
  int64_t total = 0;
  return WebGet_HeaderValueDecodeContentRange(value, start, end, &total);
}

bool WebGet_HeaderValueDecodeContentRange(const char* value, int64_t* start, int64_t* end, int64_t* total) {
  Debug_CheckPointer(value);
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  Debug_CheckPointer(total);
  *start = 0;
  *end = -1;
  *total = -1;
  const char* cursor = nullptr;
  if (!String_FindStringWithoutCase(value, "bytes", &cursor)) return false;
  cursor += 5;
  if (*cursor != ' ') return false;
  while (*cursor == ' ') ++cursor;
  if (cursor[0] == '*' && cursor[1] == '/') return false;  // unsatisfied: 'bytes */1234'
  int64_t number = 0;
  if (!ParseNumber(cursor, 10, &number, &cursor) || number < 0) return false;
  *start = number;
  cursor = strchr(cursor, '-');
  if (cursor == nullptr || !ParseNumber(cursor + 1, 10, &number, &cursor)) return false;
  *end = number;
  cursor = strchr(cursor, '/');
  if (cursor == nullptr || cursor[1] == 0) return false;
  ++cursor;
  if (*cursor != '*') {
    if (!ParseNumber(cursor, 10, &number, &cursor) || number < 0) return false;
    *total = number;
  }
  return *end >= *start;
}

// Only the first range of a list is read. "bytes=0-499" gives 0 and 499. "bytes=500-" gives 500
// with end -1. strtoll reads "bytes=-500" as a start of -500 with end -1, and true is returned.
bool WebGet_HeaderValueDecodeRange(const char* value, int64_t* start, int64_t* end) {
  Debug_CheckPointer(value);
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  *start = 0;
  *end = -1;
  const char* cursor = nullptr;
  if (!String_FindStringWithoutCase(value, "bytes", &cursor)) return false;
  cursor += 5;
  while (*cursor == ' ') ++cursor;
  if (*cursor != '=') return false;
  ++cursor;
  while (*cursor == ' ') ++cursor;
  int64_t number = 0;
  if (!ParseNumber(cursor, 10, &number, &cursor)) return false;
  *start = number;
  if (number < 0) return *cursor != '-';  // a suffix range: the last -start bytes
  if (*cursor != '-') return true;
  if (!ParseNumber(cursor + 1, 10, &number, &cursor)) return true;  // 'bytes=500-': to the end
  *end = number;
  return *end >= *start;
}

// Spaces and ';' before a parameter are skipped, and any control byte, NUL included, ends the
// list. The name runs to ';', '=' or a control byte, and the value runs to ';' or a control byte,
// with quotes and spaces kept. The cursor is left on the delimiter so the next call skips it.
// Example: "text/html; charset=utf-8" gives "text/html" with an empty value, then "charset" and
// "utf-8".
bool WebGet_HeaderValueExtractNextParameter(const char** cursor, char* name, int32_t nameCapacity, char* value,
                                            int32_t valueCapacity) {
  Debug_CheckPointer(cursor);
  Debug_CheckPointer(*cursor);
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  Debug_AssertText(nameCapacity > 0, "max_name > 0", "%s: max_name must be greater than zero", __func__);
  Debug_AssertText(valueCapacity > 0, "max_value > 0", "%s: max_value must be greater than zero", __func__);
  name[0] = 0;
  value[0] = 0;
  const char* position = *cursor;
  while (*position == ' ' || *position == ';') ++position;
  *cursor = position;
  if (IsControl(*position)) return false;
  const char* nameStart = position;
  while (!IsControl(*position) && *position != ';' && *position != '=') ++position;
  Publish(std::string_view(nameStart, static_cast<size_t>(position - nameStart)), name, nameCapacity);
  if (*position == '=') {
    const char* valueStart = ++position;
    while (!IsControl(*position) && *position != ';') ++position;
    Publish(std::string_view(valueStart, static_cast<size_t>(position - valueStart)), value, valueCapacity);
  }
  *cursor = position;
  return true;
}

// Each parameter's value is written into the caller's buffer in turn, so on a match it holds that
// parameter's value; names are compared whole, case aside, after being cut to 79 characters, and
// on no match the buffer is cleared.
bool WebGet_HeaderValueFindParameter(const char* value, const char* name, char* buffer, int32_t capacity) {
  Debug_CheckPointer(value);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  const char* cursor = value;
  char parameterName[kParameterNameSize];
  while (WebGet_HeaderValueExtractNextParameter(&cursor, parameterName, sizeof parameterName, buffer, capacity)) {
    if (String_CompareWithoutCase(parameterName, name)) return true;
  }
  buffer[0] = 0;
  return false;
}

// A hit counts only when it starts the text or follows ',', ':' or ';' (spaces allowed between),
// and '=' comes right after it. For "max-age=60, private", name "max-age" gives "60", while "age"
// is passed over because '-' comes before it.
bool WebGet_HeaderValueExtractParameter(const char* text, const char* name, char* buffer, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  Debug_AssertText(capacity > 0, "max_value > 0", "%s: max_value must be greater than zero", __func__);
  buffer[0] = 0;
  std::string_view view(text);
  std::string_view wanted(name);
  if (wanted.empty()) return false;
  for (size_t search = 0; search < view.size();) {
    const char* hit = nullptr;
    if (!String_FindStringWithoutCase(text + search, name, &hit)) return false;
    size_t found = static_cast<size_t>(hit - text);
    search = found + 1;
    size_t before = found;
    while (before > 0 && view[before - 1] == ' ') --before;
    if (before > 0 && strchr(",:;", view[before - 1]) == nullptr) continue;
    if (found > 0 && isalnum(static_cast<unsigned char>(view[found - 1]))) continue;
    size_t position = found + wanted.size();
    if (position >= view.size() || view[position] != '=') continue;
    ++position;
    std::string_view rest = view.substr(position);
    // A quoted value runs to the matching quote, quotes removed, or to the end of the text when
    // the quote is not closed; an unquoted value stops at a space, ',', ';' or a CR LF pair.
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      size_t close = rest.find(rest.front(), 1);
      Publish(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), buffer, capacity);
      return true;
    }
    size_t valueEnd = 0;
    while (valueEnd < rest.size() && strchr(" ,;", rest[valueEnd]) == nullptr &&
           !(rest[valueEnd] == '\r' && valueEnd + 1 < rest.size() && rest[valueEnd + 1] == '\n')) {
      ++valueEnd;
    }
    Publish(rest.substr(0, valueEnd), buffer, capacity);
    return true;
  }
  return false;
}
