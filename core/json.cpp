// The JSON object: a byte-at-a-time scanner that raises every value to the value callback and into
// the attached Dictionary, keeping each scalar's text as written; and a writer that always emits
// valid JSON from whatever a Dictionary holds.
#include "core/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Bytes asked of the stream at a time; only what the scanner used is then consumed, so nothing
// after the top-level value is taken from the stream.
constexpr int32_t kReadChunkSize = 64 * 1024;
// Output is gathered and written in blocks of this size.
constexpr int32_t kWriteChunkSize = 64 * 1024;
constexpr int32_t kTraceLevel = 9;

enum class ScanState : uint8_t { kBetween, kString, kEscape, kUnicode, kNumber, kLiteral };
enum class ScanResult : uint8_t { kMore, kDone, kFailed };

// Number sub-states; kNumberEnd and kNumberError are results of a step, never stored.
constexpr int32_t kNumberStart = 0;
constexpr int32_t kNumberLeadingZero = 1;
constexpr int32_t kNumberDigits = 2;
constexpr int32_t kNumberAfterExponent = 3;
constexpr int32_t kNumberDigitDue = 4;
constexpr int32_t kNumberAfterMinus = 5;
constexpr int32_t kNumberEnd = -1;
constexpr int32_t kNumberError = -2;

struct JSONLevel {
  JSONType kind = kJSONTypeUnknown;
  bool keyPending = false;
  int32_t index = -1;  // array levels: the current member
  std::string key;     // object levels: the current key
  void* dictionary = nullptr;
  size_t prefixEnd = 0;  // length of the path of the container that holds this level's values
};

}  // namespace

struct JSONStruct {
  ClassHeader header;
  ClassPrint print;
  DocumentFrame frame;
  // Level 0 is the top level (the attached Dictionary); levels 1 to 31 are open containers.
  std::array<JSONLevel, kJSONMaxDepth + 2> levels;
  int32_t depth = 0;
  JSONType tokenKind = kJSONTypeUnknown;
  std::string token;
  // A string read in place: its text in the scanner's own buffer, ended by a NUL standing in for
  // the closing quote while the value is raised; null when the text is in token.
  const char* tokenText = nullptr;
  size_t tokenLength = 0;
  int32_t line = 0;
  int64_t lineStart = 0;  // stream position of the current line's first byte
  // Where the load met its error, both from 1; line 0 while there was none.
  int32_t errorLine = 0;
  int32_t errorColumn = 0;
  bool valueSeen = false;
  bool commaSeen = false;
  ScanState state = ScanState::kBetween;
  int32_t numberState = kNumberStart;
  bool numberDot = false;
  bool numberExponent = false;
  char hexDigits[4] = {0, 0, 0, 0};
  int32_t hexCount = 0;
  uint32_t pendingHighSurrogate = 0;
  int32_t indentWidth = kJSONDefaultIndentWidth;
  int64_t streamPosition = 0;
  bool minify = true;
  bool privateKeys = true;
  bool scriptSafe = false;
  bool done = false;
  bool reportValues = false;  // a callback or tracing wants every value with its path
  bool tracing = false;
  std::string path;
  CallbackBase stepCallback{};
  // The step callback as the running load read it when it started.
  JSONStepCallback stepFunction = nullptr;
  void* stepUser = nullptr;
  std::array<JSONStep, kJSONMaxDepth + 1> steps{};
  bool stepsMoved = true;  // a container opened or closed since the last step call
  // A load in parts: the head's hooks, or where the tail starts; null in a whole load.
  const JSONSplitHooks* headHooks = nullptr;
  const JSONSplitPoint* tailStart = nullptr;
};

const char* const JSON_ErrorStringTable[12] = {
    "Unknown", "ZeroLength", "UnknownLength", "Type",           "FieldType",    "String",
    "Integer", "Boolean",    "Null",          "DecodeSignature", "Authenticate", "Build",
};

namespace {

JSONStruct* JSON_Self(void* handle) { return Class_CheckTagAs<JSONStruct>(handle, kJSONTag, __FILE__, __LINE__); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(JSON, JSON_Self, print, "JSON");

namespace {

constexpr DocumentOperations kJSONDocumentOperations = {
    .LoadStream = JSON_LoadStream,
    .SaveStream = JSON_SaveStream,
    .Log = JSON_Log,
};

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

// Bytes between tokens that change nothing but the position (the line feed counts lines).
constexpr std::array<bool, 256> kSkippedBytes = [] {
  std::array<bool, 256> table{};
  for (uint8_t byte : {' ', '\t', '\v', '\f', '\r', '\0', ':'}) table[byte] = true;
  return table;
}();

// Length of the leading run of plain string content (no quotation mark, backslash or line feed),
// sixteen bytes at a time where the processor compares them at once (every x86-64 one does), then
// eight at a time.
size_t StringRunLength(const uint8_t* data, size_t size) {
  static_assert(std::endian::native == std::endian::little, "the first match is the lowest byte of a word");
  size_t index = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  for (; index + 16 <= size; index += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
    __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                 _mm_cmpeq_epi8(bytes, lineFeed));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(found));
    if (mask != 0) return index + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  // The lowest flagged byte is always a real match; bytes above it may be flagged by borrows.
  auto matches = [](uint64_t word, uint8_t byte) {
    uint64_t matched = word ^ (kOnes * byte);
    return (matched - kOnes) & ~matched & kHighBits;
  };
  for (; index + 8 <= size; index += 8) {
    uint64_t word = 0;
    memcpy(&word, data + index, sizeof(word));
    uint64_t found = matches(word, '"') | matches(word, '\\') | matches(word, '\n');
    if (found != 0) return index + static_cast<size_t>(std::countr_zero(found) / 8);
  }
  while (index < size && data[index] != '"' && data[index] != '\\' && data[index] != '\n') ++index;
  return index;
}

// Where strings and brackets lie in 64 bytes: one bit a byte, the first byte the lowest bit.
struct BlockBits {
  uint64_t quotes = 0;
  uint64_t backslashes = 0;
  uint64_t opens = 0;   // '{' and '['
  uint64_t closes = 0;  // '}' and ']'
};

BlockBits ClassifyBlock(const uint8_t* data) {
  BlockBits bits;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // '[' and ']' differ from '{' and '}' in one bit only (0x20): with it set, one compare finds both.
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (int32_t part = 0; part < 4; ++part) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part));
    __m128i folded = _mm_or_si128(bytes, bit);
    const int32_t shift = 16 * part;
    auto mask = [shift](__m128i found) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(found))) << shift;
    };
    bits.quotes |= mask(_mm_cmpeq_epi8(bytes, quote));
    bits.backslashes |= mask(_mm_cmpeq_epi8(bytes, backslash));
    bits.opens |= mask(_mm_cmpeq_epi8(folded, open));
    bits.closes |= mask(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int32_t index = 0; index < 64; ++index) {
    const uint64_t at = uint64_t{1} << index;
    const uint8_t byte = data[index];
    if (byte == '"') bits.quotes |= at;
    if (byte == '\\') bits.backslashes |= at;
    if (byte == '{' || byte == '[') bits.opens |= at;
    if (byte == '}' || byte == ']') bits.closes |= at;
  }
#endif
  return bits;
}

// The bytes a backslash escapes: the one after each backslash that is not itself escaped, runs of
// backslashes taken in pairs. *carried: the first byte of the next block is escaped.
uint64_t EscapedBytes(uint64_t backslashes, uint64_t* carried) {
  if (backslashes == 0) {
    uint64_t escaped = *carried;
    *carried = 0;
    return escaped;
  }
  constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
  backslashes &= ~*carried;
  uint64_t followsEscape = (backslashes << 1) | *carried;
  uint64_t oddStarts = backslashes & ~kEvenBits & ~followsEscape;
  uint64_t evenStartsEnds = 0;
  *carried = __builtin_add_overflow(oddStarts, backslashes, &evenStartsEnds) ? 1 : 0;
  uint64_t invert = evenStartsEnds << 1;
  return (kEvenBits ^ invert) & followsEscape;
}

// Each bit the parity of the bits at and below it: set from an opening quotation mark up to the
// byte before its closing one.
uint64_t PrefixParity(uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

int32_t ColumnOf(const JSONStruct* self, int64_t position) {
  return static_cast<int32_t>(position - self->lineStart);
}

void MarkErrorPosition(JSONStruct* self, int64_t position) {
  if (self->errorLine != 0) return;
  self->errorLine = self->line + 1;
  self->errorColumn = ColumnOf(self, position) + 1;
}

bool Fail(JSONStruct* self, int32_t code) {
  self->frame.lastError = code;
  return false;
}

bool FailUnknownField(JSONStruct* self, uint8_t byte, int64_t position) {
  if (byte >= 0x20 && byte < 0x7F) {
    JSON_Log(self, "Unknown field type [%c @ %d:%d]", byte, self->line, ColumnOf(self, position));
  } else {
    JSON_Log(self, "Unknown field type [\\x%02x @ %d:%d]", byte, self->line, ColumnOf(self, position));
  }
  return Fail(self, kJSONErrorFieldType);
}

void NewLine(JSONStruct* self, int64_t position) {
  self->line++;
  self->lineStart = position + 1;
}

// The path of the value at the current depth. The path of the enclosing containers is kept from
// when they opened, so only the last component is written for each value.
void BuildPath(JSONStruct* self) {
  std::string& path = self->path;
  if (self->depth == 0) {
    path.clear();
    return;
  }
  const JSONLevel& current = self->levels[self->depth];
  path.resize(current.prefixEnd);
  if (self->depth > 1) path.push_back(kDocumentPathSeparator);
  if (current.kind == kJSONTypeArray) {
    char index[16];
    auto written = std::to_chars(index, index + sizeof(index), current.index);
    path.append(index, written.ptr);
  } else {
    path.append(current.key);
  }
  if (path.size() > static_cast<size_t>(kDocumentMaxPath)) path.resize(kDocumentMaxPath);
}

// Hands the value to the step callback with the keys and positions of the open levels. Only the
// innermost step is written: each outer one was written when its container was raised, and
// neither its key nor its position changes while the container is open.
bool RaiseStep(JSONStruct* self, JSONType kind, const char* text, int32_t length) {
  if (self->depth > 0) {
    const JSONLevel& level = self->levels[static_cast<size_t>(self->depth)];
    JSONStep& step = self->steps[static_cast<size_t>(self->depth - 1)];
    if (level.kind == kJSONTypeArray) {
      step = {nullptr, 0, level.index};
    } else {
      step = {level.key.c_str(), static_cast<int32_t>(level.key.size()), -1};
    }
  }
  int32_t errorCode = 0;
  bool sameOuter = !self->stepsMoved;
  self->stepsMoved = false;
  if (self->stepFunction(self, self->stepUser, self->steps.data(), self->depth, sameOuter, kind, text, length,
                         &errorCode)) {
    return true;
  }
  Debug_Assert(errorCode != 0, "Error code not set during json parsing");
  return Fail(self, errorCode);
}

// Reports the value to the callbacks and stores it in the dictionary of the current level.
bool RaiseValue(JSONStruct* self, JSONType kind, int64_t streamPosition) {
  bool container = kind == kJSONTypeObject || kind == kJSONTypeArray;
  const char* text = self->tokenText != nullptr ? self->tokenText : self->token.c_str();
  size_t tokenSize = self->tokenText != nullptr ? self->tokenLength : self->token.size();
  int32_t length = container ? 0 : static_cast<int32_t>(tokenSize);
  if (self->reportValues) {
    BuildPath(self);
    if (self->tracing) {
      JSON_VerboseLog(self, kTraceLevel, "Path %s Type %d Buf %s BufSize %d StreamPos %lld NodePos %d NodeSize %d",
                      self->path.c_str(), kind, text, length, static_cast<long long>(streamPosition), length,
                      length);
    }
    if (!Document_RaiseValue(&self->frame, self, self->path.c_str(), kind, text, length, streamPosition, length,
                             length)) {
      return false;
    }
  }
  if (self->stepFunction != nullptr && !RaiseStep(self, kind, text, length)) return false;
  JSONLevel& level = self->levels[self->depth];
  void* target = level.dictionary;
  if (target == nullptr) return true;
  const char* key = (self->depth > 0 && level.kind == kJSONTypeObject) ? level.key.c_str() : nullptr;
  void* item = nullptr;
  Dictionary_Add(target, key, &item);
  Dictionary_ItemSetType(target, item, static_cast<DictionaryType>(JSON_ConvertTypeToDictionaryType(kind)));
  if (container) {
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(target, item, &child);
    self->levels[self->depth + 1].dictionary = child;
  } else if (length > 0 && kind != kJSONTypeNull) {
    Dictionary_ItemSetBuffer(target, item, text, length);
  }
  return true;
}

void ValidateComma(JSONStruct* self, uint8_t byte, int64_t position) {
  if (self->valueSeen && !self->commaSeen) {
    JSON_Log(self, "Comma expected [%c @ %d:%d]", byte, self->line, ColumnOf(self, position));
  }
}

void PushType(JSONStruct* self, JSONType kind) {
  self->valueSeen = false;
  self->commaSeen = false;
  self->numberState = kNumberStart;
  self->numberDot = false;
  self->numberExponent = false;
  self->hexCount = 0;
  self->pendingHighSurrogate = 0;
  self->token.clear();
  self->tokenKind = kind;
  JSONLevel& level = self->levels[self->depth];
  if (self->depth > 0 && level.kind == kJSONTypeArray) level.index++;
}

// A finished scalar token: an object's key, or a value.
bool PopType(JSONStruct* self, int64_t endPosition) {
  JSONType kind = self->tokenKind;
  self->tokenKind = kJSONTypeUnknown;
  self->state = ScanState::kBetween;
  JSONLevel& level = self->levels[self->depth];
  size_t tokenSize = self->tokenText != nullptr ? self->tokenLength : self->token.size();
  if (self->depth > 0 && level.kind == kJSONTypeObject && !level.keyPending) {
    if (tokenSize == 0 && kind != kJSONTypeString) return true;
    if (tokenSize > static_cast<size_t>(kJSONMaxKeyLength)) return Fail(self, kJSONErrorFieldType);
    if (self->tokenText != nullptr) {
      level.key.clear();
      level.key.append(self->tokenText, tokenSize);
    } else {
      // The token is cleared before it is used again, so the key can take its text as it is.
      level.key.swap(self->token);
    }
    level.keyPending = true;
    return true;
  }
  if (!RaiseValue(self, kind, endPosition - static_cast<int64_t>(tokenSize))) return false;
  if (self->depth > 0 && level.kind == kJSONTypeObject) {
    level.key.clear();
    level.keyPending = false;
  }
  self->valueSeen = true;
  if (self->depth == 0) self->done = true;
  return true;
}

bool OpenContainer(JSONStruct* self, uint8_t byte, int64_t position) {
  ValidateComma(self, byte, position);
  if (self->depth >= kJSONMaxDepth) return FailUnknownField(self, byte, position);
  JSONType kind = byte == '{' ? kJSONTypeObject : kJSONTypeArray;
  PushType(self, kind);
  self->tokenKind = kJSONTypeUnknown;
  self->levels[self->depth + 1].dictionary = nullptr;
  if (!RaiseValue(self, kind, position)) return false;
  self->levels[self->depth + 1].prefixEnd = self->path.size();
  self->depth++;
  self->stepsMoved = true;
  JSONLevel& level = self->levels[self->depth];
  level.kind = kind;
  level.keyPending = false;
  level.index = -1;
  level.key.clear();
  return true;
}

bool CloseContainer(JSONStruct* self, uint8_t byte, int64_t position) {
  if (self->depth == 0) return FailUnknownField(self, byte, position);
  if (self->commaSeen) JSON_Log(self, "Comma not expected [, @ %d:%d]", self->line, ColumnOf(self, position));
  JSONLevel& closed = self->levels[self->depth];
  closed.key.clear();
  closed.keyPending = false;
  closed.kind = kJSONTypeUnknown;
  self->depth--;
  self->stepsMoved = true;
  JSONLevel& enclosing = self->levels[self->depth];
  if (self->depth > 0 && enclosing.kind == kJSONTypeObject) {
    enclosing.key.clear();
    enclosing.keyPending = false;
  }
  self->valueSeen = true;
  self->commaSeen = false;
  if (self->depth == 0) self->done = true;
  return true;
}

void Comma(JSONStruct* self) {
  self->valueSeen = false;
  self->commaSeen = true;
  JSONLevel& level = self->levels[self->depth];
  if (self->depth > 0 && level.kind == kJSONTypeObject) {
    level.key.clear();
    level.keyPending = false;
  }
}

// The sub-state after a byte, kNumberEnd when the byte ends the number, kNumberError when it
// cannot follow.
int32_t NumberStep(JSONStruct* self, uint8_t byte) {
  bool isExponent = byte == 'e' || byte == 'E';
  if ((byte == '.' && self->numberDot) || (isExponent && self->numberExponent)) return kNumberError;
  bool isZero = byte == '0';
  bool isDigit = byte >= '1' && byte <= '9';
  int32_t next = kNumberError;
  switch (self->numberState) {
    case kNumberStart:
      if (byte == '+' || byte == '.') next = kNumberDigitDue;
      else if (byte == '-') next = kNumberAfterMinus;
      else if (isZero) next = kNumberLeadingZero;
      else if (isDigit) next = kNumberDigits;
      else if (isExponent) next = kNumberError;
      else next = kNumberEnd;
      break;
    case kNumberLeadingZero:
      if (byte == '.') next = kNumberDigitDue;
      else if (isZero) next = kNumberLeadingZero;
      else if (isExponent) next = kNumberAfterExponent;
      else if (byte == '+' || byte == '-' || isDigit) next = kNumberError;
      else next = kNumberEnd;
      break;
    case kNumberDigits:
      if (byte == '.') next = kNumberDigitDue;
      else if (isZero || isDigit) next = kNumberDigits;
      else if (isExponent) next = kNumberAfterExponent;
      else if (byte == '+' || byte == '-') next = kNumberError;
      else next = kNumberEnd;
      break;
    case kNumberAfterExponent:
      if (byte == '+' || byte == '-' || byte == '.') next = kNumberDigitDue;
      else if (isZero || isDigit) next = kNumberDigits;
      break;
    case kNumberDigitDue:
      if (isZero || isDigit) next = kNumberDigits;
      break;
    case kNumberAfterMinus:
      if (byte == '.') next = kNumberDigitDue;
      else if (isZero) next = kNumberLeadingZero;
      else if (isDigit) next = kNumberDigits;
      else if (byte == '+' || byte == '-' || isExponent) next = kNumberError;
      else next = kNumberEnd;
      break;
    default:
      break;
  }
  if (next >= 0) {
    if (byte == '.') self->numberDot = true;
    if (isExponent) self->numberExponent = true;
  }
  return next;
}

bool AppendCodePoint(JSONStruct* self, uint32_t codePoint, int64_t position) {
  char encoded[8];
  int32_t count = 0;
  if (!CharUtf64_CopyToUtf8(codePoint, encoded, sizeof(encoded), &count) || count == 0) {
    JSON_Log(self, "Unexpected unicode character value [\\u%0x @ %d:%d]", codePoint, self->line,
             ColumnOf(self, position));
    return Fail(self, kJSONErrorString);
  }
  self->token.append(encoded, static_cast<size_t>(count));
  return true;
}

// A high surrogate not followed by its low half is kept on its own.
bool FlushPendingSurrogate(JSONStruct* self, int64_t position) {
  if (self->pendingHighSurrogate == 0) return true;
  uint32_t high = self->pendingHighSurrogate;
  self->pendingHighSurrogate = 0;
  return AppendCodePoint(self, high, position);
}

int32_t HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool FinishUnicodeEscape(JSONStruct* self, int64_t position) {
  uint32_t unit = 0;
  for (char digit : self->hexDigits) {
    int32_t value = HexValue(digit);
    if (value < 0) {
      JSON_Log(self, "Unexpected unicode hex characters [%.4s @ %d:%d]", self->hexDigits, self->line,
               ColumnOf(self, position));
      return Fail(self, kJSONErrorString);
    }
    unit = (unit << 4) | static_cast<uint32_t>(value);
  }
  if (self->pendingHighSurrogate != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
    uint32_t high = self->pendingHighSurrogate;
    self->pendingHighSurrogate = 0;
    return AppendCodePoint(self, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), position);
  }
  if (!FlushPendingSurrogate(self, position)) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    self->pendingHighSurrogate = unit;
    return true;
  }
  return AppendCodePoint(self, unit, position);
}

bool ScanEscape(JSONStruct* self, uint8_t byte, int64_t position) {
  if (byte == 'u') {
    self->hexCount = 0;
    self->state = ScanState::kUnicode;
    return true;
  }
  char resolved = 0;
  switch (byte) {
    case '"': resolved = '"'; break;
    case '\\': resolved = '\\'; break;
    case '/': resolved = '/'; break;
    case 'b': resolved = '\b'; break;
    case 'f': resolved = '\f'; break;
    case 'n': resolved = '\n'; break;
    case 'r': resolved = '\r'; break;
    case 't': resolved = '\t'; break;
    default:
      JSON_Log(self, "Unexpected escape character in string [%c @ %d:%d]", byte, self->line,
               ColumnOf(self, position));
      return Fail(self, kJSONErrorString);
  }
  if (!FlushPendingSurrogate(self, position)) return false;
  self->token.push_back(resolved);
  self->state = ScanState::kString;
  return true;
}

// Collects a literal; true/false/null end as soon as they are spelt.
bool ScanLiteral(JSONStruct* self, uint8_t byte, int64_t position) {
  if (byte == '\n') NewLine(self, position);
  self->token.push_back(static_cast<char>(byte));
  std::string_view token(self->token);
  if (self->tokenKind == kJSONTypeBoolean) {
    if (token == "true" || token == "false") return PopType(self, position + 1);
    if (token.size() >= 5) {
      JSON_Log(self, "Unexpected characters parsing boolean [%.5s @ %d:%d]", self->token.c_str(), self->line,
               ColumnOf(self, position));
      return Fail(self, kJSONErrorBoolean);
    }
    return true;
  }
  if (token.size() < 4) return true;
  if (token == "null") return PopType(self, position + 1);
  JSON_Log(self, "Unexpected characters parsing null [%.3s @ %d:%d]", self->token.c_str(), self->line,
           ColumnOf(self, position));
  return Fail(self, kJSONErrorNull);
}

// Between tokens: one byte. *consume is false when the byte starts a token that reads it again.
bool ScanBetween(JSONStruct* self, uint8_t byte, int64_t position, bool* consume) {
  *consume = true;
  switch (byte) {
    case '\n':
      NewLine(self, position);
      return true;
    case ' ': case '\t': case '\v': case '\f': case '\r': case 0: case ':':
      return true;
    case '"':
      ValidateComma(self, byte, position);
      PushType(self, kJSONTypeString);
      self->state = ScanState::kString;
      return true;
    case '+': case '-': case '.':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      ValidateComma(self, byte, position);
      PushType(self, kJSONTypeNumber);
      self->state = ScanState::kNumber;
      *consume = false;
      return true;
    case 't': case 'f': case 'n':
      ValidateComma(self, byte, position);
      PushType(self, byte == 'n' ? kJSONTypeNull : kJSONTypeBoolean);
      self->state = ScanState::kLiteral;
      *consume = false;
      return true;
    case '{': case '[':
      return OpenContainer(self, byte, position);
    case '}': case ']':
      return CloseContainer(self, byte, position);
    case ',':
      Comma(self);
      return true;
    default:
      return FailUnknownField(self, byte, position);
  }
}

// Scans bytes that start at the current stream position; *used receives how many were consumed.
// data is the scanner's own buffer: a string read in place borrows its closing quote for a moment.
ScanResult Scan(JSONStruct* self, uint8_t* data, int32_t size, int32_t* used) {
  const int64_t base = self->streamPosition;
  int32_t index = 0;
  bool ok = true;
  int64_t position = base;
  while (index < size && ok && !self->done) {
    position = base + index;
    uint8_t byte = data[index];
    switch (self->state) {
      case ScanState::kBetween:
      scanBetween: {
        // The bytes between tokens, and a token as soon as it begins, are read here rather than
        // through the dispatch at the loop's top, which mispredicts for nearly every token.
        for (;;) {
          if (index == size || self->done) break;
          byte = data[index];
          if (kSkippedBytes[byte]) {
            ++index;
            while (index < size && kSkippedBytes[data[index]]) ++index;
            continue;
          }
          // The two bytes between tokens met most, a separator and a string's start, without the
          // dispatch.
          if (byte == ',') {
            Comma(self);
            ++index;
            continue;
          }
          position = base + index;
          if (byte == '"') {
            ValidateComma(self, byte, position);
            PushType(self, kJSONTypeString);
            self->state = ScanState::kString;
            if (++index == size) break;
            goto scanString;
          }
          bool consume = true;
          ok = ScanBetween(self, byte, position, &consume);
          if (consume) ++index;
          if (!ok || index == size) break;
          if (self->state == ScanState::kString) goto scanString;
          if (self->state == ScanState::kNumber) goto scanNumber;
          if (self->state != ScanState::kBetween) break;
        }
        break;
      }
      case ScanState::kString:
      scanString: {
        int32_t start = index;
        index += static_cast<int32_t>(StringRunLength(data + index, static_cast<size_t>(size - index)));
        if (index < size && data[index] == '"' && self->token.empty() && self->pendingHighSurrogate == 0) {
          // The whole string, without escapes, lies in the buffer: it is raised from there, its
          // closing quote standing in as the terminating NUL, instead of being copied first.
          position = base + index;
          data[index] = 0;
          self->tokenText = reinterpret_cast<const char*>(data + start);
          self->tokenLength = static_cast<size_t>(index - start);
          ok = PopType(self, position + 1);
          self->tokenText = nullptr;
          data[index] = '"';
          ++index;
          if (ok && self->state == ScanState::kBetween) goto scanBetween;
          break;
        }
        if (index > start) {
          ok = FlushPendingSurrogate(self, base + start);
          self->token.append(reinterpret_cast<const char*>(data + start), static_cast<size_t>(index - start));
        }
        if (index == size || !ok) break;
        byte = data[index];
        position = base + index;
        ++index;
        if (byte == '\\') {
          self->state = ScanState::kEscape;
        } else {
          ok = FlushPendingSurrogate(self, position);
          if (!ok) break;
          if (byte == '\n') {
            NewLine(self, position);
            self->token.push_back('\n');
          } else {
            ok = PopType(self, position + 1);
            if (ok && self->state == ScanState::kBetween) goto scanBetween;
          }
        }
        break;
      }
      case ScanState::kEscape:
        ok = ScanEscape(self, byte, position);
        ++index;
        break;
      case ScanState::kUnicode:
        self->hexDigits[self->hexCount++] = static_cast<char>(byte);
        ++index;
        if (self->hexCount == 4) {
          ok = FinishUnicodeEscape(self, position);
          self->state = ScanState::kString;
        }
        break;
      case ScanState::kNumber:
      scanNumber: {
        int32_t start = index;
        int32_t next = kNumberEnd;
        while (index < size) {
          if (self->numberState == kNumberDigits) {
            while (index < size && static_cast<uint8_t>(data[index] - '0') < 10) ++index;
            if (index == size) break;
          }
          next = NumberStep(self, data[index]);
          if (next < 0) break;
          self->numberState = next;
          ++index;
        }
        if (index < size && next == kNumberEnd && self->token.empty()) {
          // The whole number lies in the buffer: raised in place as a string is, its ending byte
          // standing in as the NUL and put back before it is read again.
          position = base + index;
          uint8_t ending = data[index];
          data[index] = 0;
          self->tokenText = reinterpret_cast<const char*>(data + start);
          self->tokenLength = static_cast<size_t>(index - start);
          ok = PopType(self, position);
          self->tokenText = nullptr;
          data[index] = ending;
          if (ok && self->state == ScanState::kBetween) goto scanBetween;
          break;
        }
        self->token.append(reinterpret_cast<const char*>(data + start), static_cast<size_t>(index - start));
        if (index == size) break;
        position = base + index;
        if (next == kNumberError) {
          JSON_Log(self, "Unexpected character parsing integer [%c @ %d:%d]", data[index], self->line,
                   ColumnOf(self, base + index));
          ok = Fail(self, kJSONErrorInteger);
        } else {
          ok = PopType(self, base + index);  // the ending byte is read again
          if (ok && self->state == ScanState::kBetween) goto scanBetween;
        }
        break;
      }
      case ScanState::kLiteral:
        ok = ScanLiteral(self, byte, position);
        ++index;
        break;
      default:
        JSON_Log(self, "Unknown type [%d]", static_cast<int32_t>(self->state));
        ok = Fail(self, kJSONErrorType);
        break;
    }
  }
  *used = index;
  self->streamPosition = base + index;
  if (!ok) {
    MarkErrorPosition(self, position);
    return ScanResult::kFailed;
  }
  return self->done ? ScanResult::kDone : ScanResult::kMore;
}

// The input ended: a top-level scalar is complete, anything still open is an error.
bool ScanEnd(JSONStruct* self) {
  int64_t position = self->streamPosition;
  int32_t column = ColumnOf(self, position);
  switch (self->state) {
    case ScanState::kBetween:
      break;
    case ScanState::kString:
    case ScanState::kEscape:
    case ScanState::kUnicode:
      JSON_Log(self, "Unexpected end of document in string [@ %d:%d]", self->line, column);
      return Fail(self, kJSONErrorString);
    case ScanState::kNumber:
      if (self->numberState == kNumberAfterExponent || self->numberState == kNumberDigitDue) {
        JSON_Log(self, "Unexpected end of document parsing integer [@ %d:%d]", self->line, column);
        return Fail(self, kJSONErrorInteger);
      }
      if (!PopType(self, position)) return false;
      break;
    case ScanState::kLiteral:
      if (self->tokenKind == kJSONTypeBoolean) {
        JSON_Log(self, "Unexpected characters parsing boolean [%.5s @ %d:%d]", self->token.c_str(), self->line,
                 column);
        return Fail(self, kJSONErrorBoolean);
      }
      JSON_Log(self, "Unexpected characters parsing null [%.3s @ %d:%d]", self->token.c_str(), self->line, column);
      return Fail(self, kJSONErrorNull);
  }
  if (self->done || self->depth == 0) return true;
  JSON_Log(self, "Unexpected end of document in %s [@ %d:%d]",
           self->levels[self->depth].kind == kJSONTypeObject ? "object" : "array", self->line, column);
  return Fail(self, kJSONErrorFieldType);
}

// A head at its end: what a tail starts from is a reader between the members of the top-level
// object, a comma read and nothing pending, on the line the tail counts from.
bool ReadyForTail(const JSONStruct* self, const JSONSplitPoint& point) {
  const JSONLevel& level = self->levels[1];
  return self->state == ScanState::kBetween && !self->done && self->depth == 1 && level.kind == kJSONTypeObject &&
         !level.keyPending && self->commaSeen && !self->valueSeen && self->streamPosition == point.offset &&
         self->line == point.line && self->lineStart == point.lineStart;
}

// Scans the stream. With Peek the bytes are looked at first and only the used ones consumed;
// without it the stream is read one byte at a time.
bool ScanStream(JSONStruct* self, Stream* stream, bool* sawInput) {
  std::string chunk(static_cast<size_t>(kReadChunkSize), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(chunk.data());
  bool canPeek = Stream_CanPeek(stream);
  bool canSeek = canPeek && Stream_CanSeek(stream);
  const JSONSplitHooks* head = canPeek ? self->headHooks : nullptr;
  *sawInput = false;
  for (;;) {
    int32_t available = 0;
    bool peeked = false;
    if (canPeek) {
      Stream_Peek(stream, bytes, kReadChunkSize, &available);
      available = std::clamp(available, 0, kReadChunkSize);
      peeked = available > 0;
    }
    if (head != nullptr && peeked) {
      // The head reads no further than the tail's start, once that is known.
      const JSONSplitPoint* point = head->Limit(head->user, self->streamPosition + available);
      if (point != nullptr && point->offset < self->streamPosition + available) {
        available = static_cast<int32_t>(std::max<int64_t>(point->offset - self->streamPosition, 0));
        if (available == 0) {
          *sawInput = true;
          if (head->Reached(head->user, ReadyForTail(self, *point))) return true;
          head = nullptr;
          continue;
        }
      }
    }
    if (!peeked) {
      Stream_Read(stream, bytes, 1, &available);
      available = std::clamp(available, 0, 1);
      if (available == 0) return ScanEnd(self);
    }
    *sawInput = true;
    int32_t used = 0;
    ScanResult result = Scan(self, bytes, available, &used);
    if (peeked && used > 0) {
      // The bytes used are already here: a stream that can seek passes over them rather than
      // copying them a second time.
      int32_t consumed = 0;
      if (canSeek && Stream_Seek(stream, used, kStreamSeekCurrent)) consumed = used;
      else Stream_Read(stream, bytes, used, &consumed);
      // A stream that cannot give up what it showed leaves the rest unread: only a finished
      // document counts.
      if (consumed != used) return result == ScanResult::kDone;
    }
    if (result == ScanResult::kFailed) return false;
    if (result == ScanResult::kDone) return true;
  }
}

void ResetReader(JSONStruct* self) {
  for (JSONLevel& level : self->levels) {
    level.kind = kJSONTypeUnknown;
    level.keyPending = false;
    level.index = -1;
    level.key.clear();
    level.dictionary = nullptr;
  }
  self->depth = 0;
  self->stepsMoved = true;
  self->tokenKind = kJSONTypeUnknown;
  self->token.clear();
  self->tokenText = nullptr;
  self->line = 0;
  self->lineStart = 0;
  self->valueSeen = false;
  self->commaSeen = false;
  self->state = ScanState::kBetween;
  self->numberState = kNumberStart;
  self->numberDot = false;
  self->numberExponent = false;
  self->hexCount = 0;
  self->pendingHighSurrogate = 0;
  self->frame.lastError = kJSONErrorNone;
  self->errorLine = 0;
  self->errorColumn = 0;
  self->streamPosition = 0;
  self->done = false;
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// RFC 8259 number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
  size_t index = 0;
  auto digits = [&]() {
    size_t start = index;
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') ++index;
    return index - start;
  };
  if (index < text.size() && text[index] == '-') ++index;
  if (index < text.size() && text[index] == '0') {
    ++index;
  } else if (index >= text.size() || text[index] < '1' || text[index] > '9' || digits() == 0) {
    return false;
  }
  if (index < text.size() && text[index] == '.') {
    ++index;
    if (digits() == 0) return false;
  }
  if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    ++index;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    if (digits() == 0) return false;
  }
  return index == text.size();
}

class Writer {
 public:
  Writer(JSONStruct* self, Stream* stream) : self_(self), stream_(stream) { buffer_.reserve(kWriteChunkSize + 1024); }

  bool failed() const { return failed_; }
  bool minify() const { return self_->minify; }
  bool privateKeys() const { return self_->privateKeys; }

  void Append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }
  void Append(char character) {
    buffer_.push_back(character);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  void Indent(int32_t depth) {
    if (self_->minify || depth <= 0) return;
    buffer_.append(static_cast<size_t>(depth) * static_cast<size_t>(std::max(self_->indentWidth, 0)), ' ');
  }

  void LineEnd() {
    if (!self_->minify) Append('\n');
  }

  // The text as the body of a JSON string, escaped as the print engine's "%js" does; a NUL and
  // bytes that are not UTF-8 (lone surrogate halves included) are escaped too, so the output is
  // always valid JSON.
  void AppendEscaped(std::string_view text) {
    size_t start = buffer_.size();
    String_AppendJsonEscaped(&buffer_, text.data(), static_cast<int32_t>(text.size()), true);
    if (self_->scriptSafe) EscapeForScript(start);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  // Text a page evaluates as script: no string may end early on a quote of the other kind, and no
  // "</" may close the page's script element. Everything else beyond ASCII is \u-escaped already.
  void EscapeForScript(size_t start) {
    std::string_view written(buffer_.data() + start, buffer_.size() - start);
    if (written.find('\'') == std::string_view::npos && written.find("</") == std::string_view::npos) return;
    std::string escaped;
    escaped.reserve(written.size() + 16);
    for (size_t index = 0; index < written.size(); ++index) {
      char character = written[index];
      if (character == '\'') {
        escaped += "\\u0027";
      } else if (character == '/' && index > 0 && written[index - 1] == '<') {
        escaped += "\\/";
      } else {
        escaped += character;
      }
    }
    buffer_.replace(start, std::string::npos, escaped);
  }

  void AppendString(std::string_view text) {
    Append('"');
    AppendEscaped(text);
    Append('"');
  }

  bool Flush() {
    if (failed_ || buffer_.empty()) return !failed_;
    int32_t length = static_cast<int32_t>(buffer_.size());
    int32_t written = 0;
    if (!Stream_Write(stream_, buffer_.data(), length, &written) || written != length) failed_ = true;
    buffer_.clear();
    return !failed_;
  }

 private:
  JSONStruct* self_;
  Stream* stream_;
  std::string buffer_;
  bool failed_ = false;
};

void WriteItems(Writer& writer, void* dictionary, DictionaryType containerType, int32_t depth);

// The part of a stored key that is written. A byte that begins no well-formed character goes out
// as \uFFFD, which reads back as three bytes; the key is cut where its read-back form would pass
// the Dictionary's key limit, so the saved document loads again with the same keys and saving it
// once more writes the same text.
std::string_view KeyAsWritten(std::string_view key) {
  constexpr size_t kReplacementLength = 3;  // U+FFFD in UTF-8
  size_t readBack = 0;
  size_t used = 0;
  while (used < key.size()) {
    int32_t character = CharUtf8_WellFormedLength(key.data() + used, static_cast<int32_t>(key.size() - used));
    size_t stored = character > 0 ? static_cast<size_t>(character) : kReplacementLength;
    if (readBack + stored > static_cast<size_t>(kDictionaryMaxKeyLength)) break;
    readBack += stored;
    used += character > 0 ? static_cast<size_t>(character) : 1;
  }
  return key.substr(0, used);
}

void WriteKey(Writer& writer, void* dictionary, void* item, int32_t depth) {
  writer.Indent(depth);
  writer.Append('"');
  if (writer.privateKeys() && Dictionary_ItemGetPrivate(dictionary, item, nullptr)) writer.Append('.');
  const char* key = nullptr;
  if (Dictionary_ItemGetKeyPtr(dictionary, item, &key)) writer.AppendEscaped(KeyAsWritten(key));
  writer.Append("\":");
  if (!writer.minify()) writer.Append(' ');
}

void WriteContainer(Writer& writer, void* child, DictionaryType type, int32_t depth) {
  writer.Append(type == kDictionaryTypeList ? '[' : '{');
  writer.LineEnd();
  if (child != nullptr) WriteItems(writer, child, type, depth + 1);
  writer.Indent(depth);
  writer.Append(type == kDictionaryTypeList ? ']' : '}');
}

void WriteValue(Writer& writer, void* dictionary, void* item, int32_t depth) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  if (type == kDictionaryTypeList || type == kDictionaryTypeDictionary) {
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    WriteContainer(writer, child, type, depth);
    return;
  }
  const char* text = nullptr;
  int32_t length = 0;
  std::string_view value;
  if (Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) && text != nullptr && length > 0) {
    value = std::string_view(text, static_cast<size_t>(length));
  }
  switch (type) {
    case kDictionaryTypeString:
      writer.AppendString(value);
      return;
    case kDictionaryTypeNull:
      writer.Append("null");
      return;
    case kDictionaryTypeBoolean:
      writer.Append(value);
      return;
    case kDictionaryTypeInt64:
    case kDictionaryTypeFloat64:
      // Only a real JSON number goes out bare: other text would make the document invalid.
      if (value.empty()) {
        writer.Append("null");
      } else if (IsJsonNumber(value)) {
        writer.Append(value);
      } else {
        writer.AppendString(value);
      }
      return;
    default:
      // An item that never got a value is null; one holding text keeps it as a string.
      if (value.empty()) {
        writer.Append("null");
      } else {
        writer.AppendString(value);
      }
      return;
  }
}

// Inside a Dictionary every member has a key (a keyless one gets the empty key); inside a List
// none has.
void WriteItems(Writer& writer, void* dictionary, DictionaryType containerType, int32_t depth) {
  void* item = nullptr;
  bool more = Dictionary_ItemGetFirst(dictionary, &item);
  while (more && !writer.failed()) {
    void* next = nullptr;
    more = Dictionary_ItemGetNext(dictionary, item, &next);
    if (containerType == kDictionaryTypeDictionary) {
      WriteKey(writer, dictionary, item, depth);
    } else {
      writer.Indent(depth);
    }
    WriteValue(writer, dictionary, item, depth);
    if (more) writer.Append(',');
    writer.LineEnd();
    item = next;
  }
}

bool HasKeyedItem(void* dictionary) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(dictionary, item, &key)) return true;
  }
  return false;
}

// A root holding one keyless item is that value; any other root is wrapped.
bool IsSingleValue(void* root) {
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  return count == 1 && !HasKeyedItem(root);
}

// The document stays one JSON value: a wrapped root is an object when some item has a key, else
// an array.
void WriteRoot(Writer& writer, void* root) {
  if (IsSingleValue(root)) {
    WriteItems(writer, root, kDictionaryTypeList, 0);
    return;
  }
  WriteContainer(writer, root, HasKeyedItem(root) ? kDictionaryTypeDictionary : kDictionaryTypeList, 0);
  writer.LineEnd();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

bool JSON_Create(void** handle) {
  Debug_CheckPointer(handle);
  JSONStruct* self = Class_Create(JSONStruct, kJSONTag, JSON_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "JSON", __FILE__, __LINE__);
  *handle = self;
  return true;
}

bool JSON_Delete(void** handle) {
  Debug_CheckPointer(handle);
  JSONStruct* self = JSON_Self(*handle);
  CallbackBase_ResetReal(&self->frame.valueCallback);
  CallbackBase_ResetReal(&self->stepCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool JSON_CreateDictionaryFromText(const char* text, void** dictionary) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(dictionary);
  *dictionary = nullptr;
  void* root = nullptr;
  Dictionary_Create(&root);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, root);
  bool loaded = JSON_LoadBuffer(reader, text, static_cast<int32_t>(strlen(text)));
  JSON_Release(&reader);
  if (!loaded) {
    Dictionary_Release(&root);
    return false;
  }
  *dictionary = root;
  return true;
}

bool JSON_Reset(void* handle) {
  JSONStruct* self = JSON_Self(handle);
  ResetReader(self);
  if (self->frame.dictionary != nullptr) Dictionary_Reset(self->frame.dictionary);
  return true;
}

bool JSON_SetStepCallback(void* handle, void* user, JSONStepCallback function) {
  JSONStruct* self = JSON_Self(handle);
  CallbackBase_ResetReal(&self->stepCallback);
  return function == nullptr || CallbackBase_Set(&self->stepCallback, false, user, function);
}

bool JSON_GetLastErrorPosition(void* handle, int32_t* line, int32_t* column) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(line);
  Debug_CheckPointer(column);
  bool failed = self->frame.lastError != kJSONErrorNone && self->errorLine != 0;
  *line = failed ? self->errorLine : 0;
  *column = failed ? self->errorColumn : 0;
  return failed;
}

int32_t JSON_SizeOf() { return static_cast<int32_t>(sizeof(JSONStruct)); }

DOCUMENT_DEFINE_FRAME(JSON, JSON_Self, frame, kJSONDocumentOperations);
DOCUMENT_DEFINE_OBJECT(JSON, JSON_Self);

// ---------------------------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------------------------

bool JSON_LoadStream(void* handle, Stream* stream) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(stream);
  JSON_Reset(self);
  int32_t encoding = 0;
  int32_t markLength = 0;
  if (Stream_ReadBOM(stream, &encoding, &markLength) && encoding != STREAM_BOM_UTF8) {
    self->frame.lastError = kJSONErrorFieldType;
    MarkErrorPosition(self, 0);
    Stream_SetLastError(stream, kJSONErrorFieldType);
    return false;
  }
  self->tracing = JSON_IsVerboseLevel(self, kTraceLevel);
  self->reportValues = self->tracing || Document_HasValueCallback(&self->frame);
  CallbackBase_Get(&self->stepCallback, &self->stepUser, &self->stepFunction);
  self->levels[0].dictionary = self->frame.dictionary;
  if (self->tailStart != nullptr) {
    // Inside the top-level object, after a comma, as the head's reader left it there.
    self->depth = 1;
    self->levels[1].kind = kJSONTypeObject;
    self->commaSeen = true;
    self->line = self->tailStart->line;
    self->lineStart = self->tailStart->lineStart;
    self->streamPosition = self->tailStart->offset;
  }
  bool sawInput = false;
  bool scanned = ScanStream(self, stream, &sawInput);
  if (!sawInput && markLength == 0) {
    self->frame.lastError = kJSONErrorZeroLength;
    scanned = false;
  }
  if (self->frame.lastError != kJSONErrorNone) MarkErrorPosition(self, self->streamPosition);
  if (Stream_HasError(stream)) return false;
  if (scanned && self->frame.lastError == kJSONErrorNone) return true;
  if (self->frame.lastError != kJSONErrorNone) Stream_SetLastError(stream, self->frame.lastError);
  return false;
}

bool JSON_FindMember(const char* text, int32_t size, const char* const* keys, int32_t keyCount, JSONSplitPoint* point) {
  Debug_CheckPointer(keys);
  Debug_CheckPointer(point);
  *point = JSONSplitPoint{};
  if (text == nullptr || size <= 0) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(text);
  const auto length = static_cast<size_t>(size);
  auto skipped = [](uint8_t byte) { return kSkippedBytes[byte] || byte == '\n'; };
  size_t first = 0;
  while (first < length && skipped(data[first])) ++first;
  if (first == length || data[first] != '{') return false;
  // The member's key: a string at the top level's depth, its text one of the keys as it stands,
  // after a comma and blanks.
  auto isMember = [&](size_t quote) {
    const size_t left = length - quote - 1;
    int32_t found = -1;
    for (int32_t index = 0; index < keyCount && found < 0; ++index) {
      const size_t keyLength = strlen(keys[index]);
      const uint8_t* name = data + quote + 1;
      if (keyLength < left && memcmp(name, keys[index], keyLength) == 0 && name[keyLength] == '"') found = index;
    }
    if (found < 0) return false;
    size_t before = quote;
    while (before > 0 && skipped(data[before - 1])) --before;
    if (before == 0 || data[before - 1] != ',') return false;
    point->offset = static_cast<int64_t>(quote);
    point->key = found;
    return true;
  };
  // What a reader accepts before the member holds brackets, strings, and between them only numbers,
  // literals, separators and blanks, none of them a quotation mark, backslash or bracket; what it
  // does not accept fails it before the member. Read 64 bytes at a time: the strings from their
  // quotation marks (those no backslash escapes), and in order only the brackets outside them and
  // the strings that open at the top level.
  int32_t depth = 0;
  uint64_t carried = 0;
  uint64_t inString = 0;  // all ones when the block before ended inside a string
  bool found = false;
  for (size_t base = first & ~size_t{63}; base < length && !found; base += 64) {
    uint8_t padded[64];
    const uint8_t* block = data + base;
    if (length - base < 64) {
      memset(padded, ' ', sizeof padded);
      memcpy(padded, data + base, length - base);
      block = padded;
    }
    BlockBits bits = ClassifyBlock(block);
    if (base < first) {
      const uint64_t before = (uint64_t{1} << (first - base)) - 1;
      bits.quotes &= ~before;
      bits.backslashes &= ~before;
      bits.opens &= ~before;
      bits.closes &= ~before;
    }
    const uint64_t quotes = bits.quotes & ~EscapedBytes(bits.backslashes, &carried);
    const uint64_t strings = PrefixParity(quotes) ^ inString;
    inString = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    const uint64_t opens = bits.opens & ~strings;
    const uint64_t closes = bits.closes & ~strings;
    uint64_t events = opens | closes | (quotes & strings);
    while (events != 0) {
      const int32_t bit = std::countr_zero(events);
      const uint64_t at = uint64_t{1} << bit;
      events &= events - 1;
      if ((opens & at) != 0) {
        ++depth;
      } else if ((closes & at) != 0) {
        if (--depth == 0) return false;  // the document ends first
      } else if (depth == 1 && isMember(base + static_cast<size_t>(bit))) {
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  const uint8_t* end = data + point->offset;
  for (const uint8_t* at = data; at < end;) {
    at = static_cast<const uint8_t*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    if (at == nullptr) break;
    point->line++;
    point->lineStart = ++at - data;
  }
  return true;
}

bool JSON_CanLoadInParts(void* handle) {
  JSONStruct* self = JSON_Self(handle);
  return self->frame.dictionary == nullptr && !Document_HasValueCallback(&self->frame) &&
         !JSON_IsVerboseLevel(self, kTraceLevel);
}

bool JSON_LoadBufferHead(void* handle, const void* data, int32_t size, const JSONSplitHooks& hooks) {
  JSONStruct* self = JSON_Self(handle);
  self->headHooks = &hooks;
  bool loaded = JSON_LoadBuffer(self, data, size);
  self->headHooks = nullptr;
  return loaded;
}

bool JSON_LoadBufferTail(void* handle, const void* data, int32_t size, const JSONSplitPoint& point) {
  JSONStruct* self = JSON_Self(handle);
  if (point.offset < 0 || point.offset >= size) return false;
  self->tailStart = &point;
  bool loaded = JSON_LoadBuffer(self, static_cast<const char*>(data) + point.offset,
                                size - static_cast<int32_t>(point.offset));
  self->tailStart = nullptr;
  return loaded;
}

bool JSON_TakeLastError(void* handle, void* from) {
  JSONStruct* self = JSON_Self(handle);
  const JSONStruct* other = JSON_Self(from);
  self->frame.lastError = other->frame.lastError;
  self->errorLine = other->errorLine;
  self->errorColumn = other->errorColumn;
  return true;
}

bool JSON_SaveObjectStream(void* handle, Stream* stream) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(stream);
  void* dictionary = self->frame.dictionary;
  if (dictionary == nullptr || !Document_FitsReader(self, kJSONDocumentOperations, dictionary, 1, kJSONMaxDepth)) return false;
  Writer writer(self, stream);
  WriteContainer(writer, dictionary, kDictionaryTypeDictionary, 0);
  return writer.Flush();
}

bool JSON_SaveStream(void* handle, Stream* stream) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(stream);
  void* root = self->frame.dictionary;
  if (root == nullptr) return false;
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  if (count == 0 || !Document_FitsReader(self, kJSONDocumentOperations, root, IsSingleValue(root) ? 0 : 1, kJSONMaxDepth)) return false;
  Writer writer(self, stream);
  WriteRoot(writer, root);
  return writer.Flush();
}

const char* JSON_TranslateError(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(JSON_ErrorStringTable))) return JSON_ErrorStringTable[0];
  return JSON_ErrorStringTable[code];
}

int32_t JSON_ConvertTypeToDictionaryType(int32_t kind) {
  switch (kind) {
    case kJSONTypeString: return kDictionaryTypeString;
    case kJSONTypeNumber: return kDictionaryTypeFloat64;
    case kJSONTypeObject: return kDictionaryTypeDictionary;
    case kJSONTypeArray: return kDictionaryTypeList;
    case kJSONTypeBoolean: return kDictionaryTypeBoolean;
    case kJSONTypeNull: return kDictionaryTypeNull;
    default: return kDictionaryTypeUnknown;
  }
}

// ---------------------------------------------------------------------------------------------
// Writer options and logging
// ---------------------------------------------------------------------------------------------

bool JSON_SetMinify(void* handle, bool minify) {
  JSON_Self(handle)->minify = minify;
  return true;
}

bool JSON_GetMinify(void* handle, bool* minify) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(minify);
  *minify = self->minify;
  return true;
}

bool JSON_SetIndentWidth(void* handle, int32_t width) {
  JSON_Self(handle)->indentWidth = width;
  return true;
}

bool JSON_GetIndentWidth(void* handle, int32_t* width) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(width);
  *width = self->indentWidth;
  return true;
}

bool JSON_SetPrivateKeys(void* handle, bool privateKeys) {
  JSON_Self(handle)->privateKeys = privateKeys;
  return true;
}

bool JSON_GetPrivateKeys(void* handle, bool* privateKeys) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(privateKeys);
  *privateKeys = self->privateKeys;
  return true;
}

bool JSON_SetScriptSafe(void* handle, bool scriptSafe) {
  JSON_Self(handle)->scriptSafe = scriptSafe;
  return true;
}

bool JSON_GetScriptSafe(void* handle, bool* scriptSafe) {
  JSONStruct* self = JSON_Self(handle);
  Debug_CheckPointer(scriptSafe);
  *scriptSafe = self->scriptSafe;
  return true;
}

bool JSON_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  if (!JSON_IsVerboseLevel(handle, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(JSON_PrintRecord(handle), 0, format, arguments);
  va_end(arguments);
  return result;
}
