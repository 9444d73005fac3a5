// Tests of the JSON object: the reader's error codes and positions, nesting and key limits, escapes
// and surrogates, byte-order marks, the value callback, leniency, the writer's forms and options,
// and reading a very large document in callback mode with flat memory.
#include "core/json.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/str.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Instantiates the shared reader fixture with the JSON functions. Load, LastError, Logged, log_,
// ErrorProbe, handle_ and dictionary_ are not declared here, so they come from that base.
class JSONTest : public DocumentTextReaderTest<JSON_Create, JSON_Release, JSON_SetDictionaryHandle, JSON_SetLogCallback,
                                             JSON_LoadBuffer, JSON_GetLastError, JSON_GetLastErrorPosition> {
 protected:
  // The top-level value's dictionary (the keyless item under the root).
  void* Top() {
    void* top = nullptr;
    // Skips the root to reach the dictionary of its one keyless item, the document's value.
    Dictionary_SkipRootContainer(dictionary_, &top);
    return top;
  }
  std::string Save(bool minify = true) {
    // Minify is set on every call and stays set on json_ afterwards. Tests that read
    // JSON_GetMinify therefore see the last Save's choice.
    JSON_SetMinify(json_, minify);
    char buffer[4096];
    int32_t length = 0;
    // A failed save returns "(failed)", which no expected output equals. The 4096-byte buffer
    // bounds every document these tests write.
    if (!JSON_SaveBuffer(json_, buffer, sizeof(buffer), &length)) return "(failed)";
    return std::string(buffer, static_cast<size_t>(length));
  }

  // json_ is a reference to the base's handle_, so both names act on the same JSON object.
  void*& json_ = handle_;
};

// ---------------------------------------------------------------------------------------------
// Errors and their positions
// ---------------------------------------------------------------------------------------------

using ErrorCase = DocumentErrorCase;

constexpr ErrorCase kErrorCases[] = {
    {"unexpected byte", "[1, @]", kJSONErrorFieldType, "Unknown field type [@ @ 0:4]"},
    {"control byte", "[\x01]", kJSONErrorFieldType, "Unknown field type [\\x01 @ 0:1]"},
    {"high byte on a later line", "[\n  1,\n \xfe]", kJSONErrorFieldType, "Unknown field type [\\xfe @ 2:1]"},
    {"close with nothing open", "]", kJSONErrorFieldType, "Unknown field type [] @ 0:0]"},
    {"bad escape", "[\"a\\qb\"]", kJSONErrorString, "Unexpected escape character in string [q @ 0:4]"},
    {"bad hex digits", "[\"\\u12G4\"]", kJSONErrorString, "Unexpected unicode hex characters [12G4 @ 0:7]"},
    {"leading zero then digit", "[01]", kJSONErrorInteger, "Unexpected character parsing integer [1 @ 0:2]"},
    {"second dot", "[1.2.3]", kJSONErrorInteger, "Unexpected character parsing integer [. @ 0:4]"},
    {"exponent without digits", "[1e]", kJSONErrorInteger, "Unexpected character parsing integer [] @ 0:3]"},
    {"minus then exponent", "[-e]", kJSONErrorInteger, "Unexpected character parsing integer [e @ 0:2]"},
    {"sign inside digits", "[12-3]", kJSONErrorInteger, "Unexpected character parsing integer [- @ 0:3]"},
    {"tru then comma", "[tru,1]", kJSONErrorBoolean, "Unexpected characters parsing boolean [tru,1 @ 0:5]"},
    {"falsy", "[falsy]", kJSONErrorBoolean, "Unexpected characters parsing boolean [falsy @ 0:5]"},
    {"nul then x", "[nulx]", kJSONErrorNull, "Unexpected characters parsing null [nul @ 0:4]"},
    {"capital True", "[True]", kJSONErrorFieldType, "Unknown field type [T @ 0:1]"},
    {"zero length", "", kJSONErrorZeroLength, ""},
    // A document that stops inside something is an error, with where it stopped.
    {"ends inside an array", "[1, 2", kJSONErrorFieldType, "Unexpected end of document in array [@ 0:5]"},
    {"ends inside an object", "{\"a\": {\"b\": 1}", kJSONErrorFieldType,
     "Unexpected end of document in object [@ 0:14]"},
    {"ends after a key", "{\"a\":", kJSONErrorFieldType, "Unexpected end of document in object [@ 0:5]"},
    {"ends inside a string", "[\"abc", kJSONErrorString, "Unexpected end of document in string [@ 0:5]"},
    {"ends inside an escape", "\"ab\\u12", kJSONErrorString, "Unexpected end of document in string [@ 0:7]"},
    {"ends on a later line", "{\n\"a\": [1,\n2", kJSONErrorFieldType, "Unexpected end of document in array [@ 2:1]"},
    {"top-level exponent unfinished", "1e+", kJSONErrorInteger,
     "Unexpected end of document parsing integer [@ 0:3]"},
    {"top-level tru", "tru", kJSONErrorBoolean, "Unexpected characters parsing boolean [tru @ 0:3]"},
    {"top-level nul", "nul", kJSONErrorNull, "Unexpected characters parsing null [nul @ 0:3]"},
};

TEST_F(JSONTest, ErrorCodesAndPositions) {
  // Positions are logged from 0, reported from 1.
  DocumentTest_ExpectErrorsAndPositions(kErrorCases, ErrorProbe(1), "{\"a\": 1}");
}

// The load stops at "tru", but the two values read before it stay in the dictionary. The error
// code also lands on the stream.
TEST_F(JSONTest, FailedLoadKeepsWhatWasReadAndSetsTheStreamError) {
  MemoryStream memory = DocumentTest_MemoryStreamWith("[1, \"two\", tru]");
  ASSERT_NE(memory, nullptr);
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(memory, &stream);
  EXPECT_FALSE(JSON_LoadStream(json_, stream));
  EXPECT_EQ(Stream_GetLastError(stream), kJSONErrorBoolean);
  int32_t members = 0;
  Dictionary_ItemGetCount(Top(), &members);
  EXPECT_EQ(members, 2);
  MemoryStream_Release(&memory);
}

TEST_F(JSONTest, ErrorNames) {
  const char* const names[] = {"Unknown", "ZeroLength", "UnknownLength", "Type", "FieldType", "String",
                               "Integer", "Boolean", "Null", "DecodeSignature", "Authenticate", "Build"};
  // Codes 0 to 11 map to the names in that order. Codes outside that range, such as 12 or -1, give
  // "Unknown".
  for (int32_t code = 0; code < 12; ++code) EXPECT_STREQ(JSON_TranslateError(code), names[code]);
  EXPECT_STREQ(JSON_TranslateError(12), "Unknown");
  EXPECT_STREQ(JSON_TranslateError(-1), "Unknown");
  // JSON_SetLastError stores a code that the getter returns unchanged.
  EXPECT_TRUE(JSON_SetLastError(json_, kJSONErrorDecodeSignature));
  EXPECT_EQ(LastError(), kJSONErrorDecodeSignature);
}

// ---------------------------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------------------------

struct NestingCase {
  const char* label;
  char open;
  char close;
  int32_t levels;
  bool loads;
};

// 31 levels load. At 32 the reader refuses the opening bracket that goes past its limit.
constexpr NestingCase kNestingCases[] = {
    {"31 arrays", '[', ']', 31, true},
    {"32 arrays", '[', ']', 32, false},
    {"31 objects", '{', '}', 31, true},
    {"32 objects", '{', '}', 32, false},
};

TEST_F(JSONTest, NestingLimit) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.label);
    std::string text;
    for (int32_t level = 0; level < c.levels; ++level) {
      text += c.open;
      // Every level but the innermost gets a key, so the innermost object is empty. Example: two
      // levels give {"k":{}}.
      if (c.open == '{' && level + 1 < c.levels) text += "\"k\":";
    }
    // The closers are appended after all the openers, one per level.
    text += std::string(static_cast<size_t>(c.levels), c.close);
    EXPECT_EQ(Load(text), c.loads);
    EXPECT_EQ(LastError(), c.loads ? kJSONErrorNone : kJSONErrorFieldType);
    if (!c.loads) {
      std::string expected = std::string("Unknown field type [") + c.open + " @ 0:";
      EXPECT_NE(Logged().find(expected), std::string::npos) << Logged();
    }
  }
}

struct KeyCase {
  int32_t length;
  bool loads;
  int32_t storedLength;
};

// A 119-byte key is kept whole. A 318-byte key still loads but is stored cut to 119 bytes. A
// 319-byte key passes the reader's limit and fails with FieldType.
constexpr KeyCase kKeyCases[] = {
    {119, true, 119},
    {318, true, 119},
    {319, false, 0},
};

TEST_F(JSONTest, KeyLengths) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.length);
    std::string key(static_cast<size_t>(c.length), 'k');
    EXPECT_EQ(Load("{\"" + key + "\": 1}"), c.loads);
    if (!c.loads) {
      EXPECT_EQ(LastError(), kJSONErrorFieldType);
      continue;
    }
    DocumentTest_ExpectFirstKeyLength(Top(), c.storedLength);
  }
}

// ---------------------------------------------------------------------------------------------
// Strings, escapes and surrogates
// ---------------------------------------------------------------------------------------------

struct EscapeCase {
  const char* label;
  const char* text;      // the JSON string literal
  const char* expected;  // the bytes it stands for
  // The length is needed because expected may hold a NUL byte, as in the escaped NUL case, so
  // strlen would not do.
  int32_t length;
};

// A lone half is stored as its three-byte form. In "two high halves", the first half has no low
// half after it and stays alone, while the second pairs with the low half, giving 3 + 4 = 7 bytes.
constexpr EscapeCase kEscapeCases[] = {
    {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", 8},
    {"e acute", "\"\\u00e9\"", "\xc3\xa9", 2},
    {"upper-case hex", "\"\\u00E9\"", "\xc3\xa9", 2},
    {"pair makes U+1F600", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", 4},
    {"lone high half", "\"\\ud83dx\"", "\xed\xa0\xbdx", 4},
    {"lone low half", "\"\\ude00\"", "\xed\xb8\x80", 3},
    {"high half then escape", "\"\\ud83d\\n\"", "\xed\xa0\xbd\n", 4},
    {"two high halves", "\"\\ud83d\\ud83d\\ude00\"", "\xed\xa0\xbd\xf0\x9f\x98\x80", 7},
    {"escaped NUL", "\"a\\u0000b\"", "a\0b", 3},
    {"raw control bytes kept", "\"a\tb\x01\"", "a\tb\x01", 4},
    {"raw UTF-8 kept", "\"\xe2\x82\xac\"", "\xe2\x82\xac", 3},
    {"empty", "\"\"", "", 0},
};

TEST_F(JSONTest, EscapesAndSurrogates) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Load(std::string("[") + c.text + "]")) << Logged();
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(Top(), &item));
    EXPECT_TRUE(Dictionary_ItemCompareType(Top(), item, kDictionaryTypeString));
    const char* text = nullptr;
    int32_t length = -1;
    Dictionary_ItemGetBufferPtr(Top(), item, &text, &length);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
              std::string(c.expected, static_cast<size_t>(c.length)));
  }
}

// The reader looks for a string's end many bytes at a time: an end, an escape or a raw line feed
// is found at every place within and across those blocks, with the text before and after it kept.
TEST_F(JSONTest, StringEndsFoundWhereverTheyFall) {
  struct StopCase {
    const char* label;
    const char* written;  // between the two runs of the literal
    const char* meant;    // what it stands for
  };
  const StopCase cases[] = {
      {"nothing", "", ""},
      {"escaped quotation mark", "\\\"", "\""},
      {"escaped backslash", "\\\\", "\\"},
      {"raw line feed", "\n", "\n"},
  };
  for (const StopCase& c : cases) {
    // head runs from 0 to 40 bytes and tail from 1 to 7, so the stop lands at every offset within
    // and across the reader's blocks. Example: before 9 gives nine 'a' bytes and a tail of 9 % 7 +
    // 1 = 3 'b' bytes.
    for (size_t before = 0; before <= 40; ++before) {
      SCOPED_TRACE(std::string(c.label) + " after " + std::to_string(before));
      std::string head(before, 'a');
      std::string tail(before % 7 + 1, 'b');
      // The second string equals head. Reading it correctly shows that the reader picked up at the
      // right place after the first string's stop.
      ASSERT_TRUE(Load("[\"" + head + c.written + tail + "\",\"" + head + "\"]")) << Logged();
      std::vector<std::string> values;
      void* item = nullptr;
      for (bool more = Dictionary_ItemGetFirst(Top(), &item); more; more = Dictionary_ItemGetNext(Top(), item, &item)) {
        const char* text = nullptr;
        int32_t length = -1;
        Dictionary_ItemGetBufferPtr(Top(), item, &text, &length);
        // An empty string may give a null pointer, which is taken as empty.
        values.emplace_back(text == nullptr ? "" : std::string(text, static_cast<size_t>(length)));
      }
      EXPECT_EQ(values, (std::vector<std::string>{head + c.meant + tail, head}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Byte-order marks
// ---------------------------------------------------------------------------------------------

using MarkCase = DocumentMarkCase;

TEST_F(JSONTest, ByteOrderMarks) {
  // The UTF-8 mark is skipped and the object read. A UTF-16 mark in either byte order is refused
  // with FieldType.
  const MarkCase cases[] = {
      {"UTF-8 mark skipped", std::string("\xef\xbb\xbf{\"a\": 1}"), true},
      {"UTF-16 little-endian mark refused", std::string("\xff\xfe{\0\"\0", 6), false},
      {"UTF-16 big-endian mark refused", std::string("\xfe\xff\0{\0\"", 6), false},
  };
  DocumentTest_ExpectByteOrderMarks(
      cases, [this](Stream* stream) { return JSON_LoadStream(json_, stream); }, [this]() { return LastError(); },
      kJSONErrorNone, kJSONErrorFieldType, [this]() {
        // Runs only after a successful load and checks that the value after the mark was read.
        int64_t value = 0;
        EXPECT_TRUE(Dictionary_GetInt64ByKey(Top(), "a", &value));
        EXPECT_EQ(value, 1);
      });
}

// ---------------------------------------------------------------------------------------------
// Values and leniency
// ---------------------------------------------------------------------------------------------

TEST_F(JSONTest, NumbersKeepTheirText) {
  // Each text is kept exactly as written and typed Float64, the non-JSON forms "+5", ".5", "-",
  // "00" and "1e.5" included. By contrast, "[01]" fails in kErrorCases.
  for (const char* number : {"1e0", "-0.5", "10E+3", "0.25", "+5", ".5", "-", "00", "1e.5"}) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(Load(std::string("[") + number + "]")) << Logged();
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(Top(), &item));
    EXPECT_TRUE(Dictionary_ItemCompareType(Top(), item, kDictionaryTypeFloat64));
    const char* text = nullptr;
    Dictionary_ItemGetBufferPtr(Top(), item, &text, nullptr);
    EXPECT_STREQ(text, number);
  }
}

TEST_F(JSONTest, ValueTypes) {
  ASSERT_TRUE(Load("{\"s\": \"x\", \"n\": 2.5, \"o\": {}, \"a\": [], \"t\": true, \"f\": false, \"z\": null}"));
  const std::pair<const char*, DictionaryType> expected[] = {
      {"s", kDictionaryTypeString}, {"n", kDictionaryTypeFloat64},  {"o", kDictionaryTypeDictionary},
      {"a", kDictionaryTypeList},   {"t", kDictionaryTypeBoolean}, {"f", kDictionaryTypeBoolean},
      {"z", kDictionaryTypeNull},
  };
  for (const auto& [key, type] : expected) {
    SCOPED_TRACE(key);
    DictionaryType found = kDictionaryTypeUnknown;
    // Objects map to Dictionary, arrays to List, and both true and false to Boolean.
    EXPECT_TRUE(Dictionary_GetTypeByKey(Top(), key, &found));
    EXPECT_EQ(found, type);
  }
  bool flag = false;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(Top(), "t", &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(Dictionary_GetBooleanByKey(Top(), "f", &flag));
  EXPECT_FALSE(flag);
  // A kind value that is not mapped gives Unknown.
  EXPECT_EQ(JSON_ConvertTypeToDictionaryType(7), kDictionaryTypeUnknown);
}

TEST_F(JSONTest, DuplicateKeysGiveTwoItems) {
  ASSERT_TRUE(Load("{\"a\": 1, \"a\": 2}"));
  int32_t count = 0;
  Dictionary_ItemGetCount(Top(), &count);
  // Duplicate keys are not merged: each pair becomes its own item, in document order.
  EXPECT_EQ(count, 2);
  char text[16];
  // The item is numeric, so reading it as a string fails.
  EXPECT_FALSE(Dictionary_GetStringByKey(Top(), "a", text, sizeof(text)));
  int64_t value = 0;
  // Lookup by key finds the first of the two items, so the value is 1.
  EXPECT_TRUE(Dictionary_GetInt64ByKey(Top(), "a", &value));
  EXPECT_EQ(value, 1);
}

TEST_F(JSONTest, PrivateKeysRoundTrip) {
  ASSERT_TRUE(Load("{\".x\": 1}"));
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetFirst(Top(), &item));
  const char* key = nullptr;
  Dictionary_ItemGetKeyPtr(Top(), item, &key);
  // The reader strips the leading '.' and marks the item private instead.
  EXPECT_STREQ(key, "x");
  EXPECT_TRUE(Dictionary_ItemGetPrivate(Top(), item, nullptr));
  // The writer puts the dot back while private keys are on.
  EXPECT_EQ(Save(), "{\".x\":1}");
  // With private keys off, the same item is written with its bare key.
  JSON_SetPrivateKeys(json_, false);
  EXPECT_EQ(Save(), "{\"x\":1}");
}

struct LenientCase {
  const char* label;
  const char* text;
  const char* saved;    // the loaded document written minified
  const char* message;  // logged, or ""
};

// Every one of these texts loads without an error code. Some log a message. The saved form shows
// how each irregularity was read: a mismatched '}' closes the open array, non-string keys are
// written as strings, a key without a value is dropped, and a container opened without a key gets
// the empty key.
constexpr LenientCase kLenientCases[] = {
    {"trailing comma", "[1, 2,]", "[1,2]", "Comma not expected [, @ 0:6]"},
    {"missing comma", "[1 2]", "[1,2]", "Comma expected [2 @ 0:3]"},
    {"missing comma between pairs", "{\"a\": 1 \"b\": 2}", "{\"a\":1,\"b\":2}", "Comma expected [\" @ 0:8]"},
    {"mismatched brackets", "{\"a\": [1}]", "{\"a\":[1]}", ""},
    {"key that is not a string", "{1: 2, true: null}", "{\"1\":2,\"true\":null}", ""},
    {"key without a value dropped", "{\"a\", \"b\": 1}", "{\"b\":1}", ""},
    {"colons and NULs skipped", "[1:2\0]", "[1,2]", "Comma expected [2 @ 0:3]"},
    {"text after the value is not read", "[1] trailing }", "[1]", ""},
    {"lone top-level number", "42", "42", ""},
    {"lone top-level true", "true", "true", ""},
    {"lone top-level null", "null", "null", ""},
    {"lone top-level string", "\"s\"", "\"s\"", ""},
    {"container opened without a key", "{{}}", "{\"\":{}}", ""},
};

TEST_F(JSONTest, LenientInput) {
  for (const LenientCase& c : kLenientCases) {
    SCOPED_TRACE(c.label);
    // The text stops at its embedded NUL byte for strlen, so the case that holds one adds 2 to get
    // "\0]" back. "[1:2" is 4 bytes, and the full text is 6.
    std::string text(c.text, strlen(c.text) + (strcmp(c.label, "colons and NULs skipped") == 0 ? 2 : 0));
    EXPECT_TRUE(Load(text)) << Logged();
    EXPECT_EQ(LastError(), kJSONErrorNone);
    if (c.message[0] != 0) {
      EXPECT_NE(Logged().find(c.message), std::string::npos) << Logged();
    }
    // Each Save re-minifies, and each Load replaces the dictionary, so the cases do not interfere.
    EXPECT_EQ(Save(), c.saved);
  }
}

TEST_F(JSONTest, OnlySpacesLoadEmpty) {
  // Text that is only whitespace loads and leaves the root empty, unlike empty text, which is the
  // ZeroLength error.
  EXPECT_TRUE(Load(" \n\t "));
  int32_t count = -1;
  Dictionary_ItemGetCount(dictionary_, &count);
  EXPECT_EQ(count, 0);
}

TEST_F(JSONTest, StopsRightAfterTheTopLevelValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\": [1]} rest", " rest"}, {"12 rest", " rest"}, {"\"s\"rest", "rest"}, {"true,rest", ",rest"}};
  for (const auto& [text, rest] : cases) {
    SCOPED_TRACE(text);
    MemoryStream memory = DocumentTest_MemoryStreamWith(text);
    ASSERT_NE(memory, nullptr);
    Stream* stream = nullptr;
    MemoryStream_GetStreamHandle(memory, &stream);
    EXPECT_TRUE(JSON_LoadStream(json_, stream));
    // Reading one byte less than the buffer keeps the final NUL for the string comparison.
    char left[32] = {0};
    int32_t count = 0;
    MemoryStream_Read(memory, left, sizeof(left) - 1, &count);
    EXPECT_STREQ(left, rest);
    MemoryStream_Release(&memory);
  }
}

// A stream whose Peek shows all of its text but whose Read gives one byte at a time.
struct ShortReadStream {
  // The stream must come first, because the test hands &source.stream out as the stream.
  Stream stream;
  std::string text;
  size_t position;
};

bool ShortReadPeek(void* object, void* buffer, int32_t length, int32_t* count) {
  auto* self = static_cast<ShortReadStream*>(object);
  *count = static_cast<int32_t>(std::min(self->text.size() - self->position, static_cast<size_t>(length)));
  memcpy(buffer, self->text.data() + self->position, static_cast<size_t>(*count));
  return *count > 0;
}

bool ShortReadRead(void* object, void* buffer, int32_t length, int32_t* count) {
  auto* self = static_cast<ShortReadStream*>(object);
  // Read asks Peek for at most one byte and advances by the count it got, so a read never returns
  // more than one byte.
  bool result = ShortReadPeek(object, buffer, std::min(length, 1), count);
  self->position += static_cast<size_t>(*count);
  return result;
}

// Only Peek and Read are provided, and every other operation is null. A load that calls only these
// two is what the test needs.
constexpr StreamVptr kShortReadVptr = {.Peek = ShortReadPeek, .Write = nullptr, .WriteAsync = nullptr,
                                       .Read = ShortReadRead, .ReadAsync = nullptr, .Seek = nullptr,
                                       .Flush = nullptr, .Tell = nullptr, .Length = nullptr,
                                       .IsOpen = nullptr, .Close = nullptr};

TEST_F(JSONTest, StreamThatGivesLessThanItShowedEndsTheLoad) {
  // The complete array loads and the cut one fails. The reader cannot trust Peek's count and must
  // keep reading until Read stops giving bytes.
  const std::pair<const char*, bool> cases[] = {{"[1, 2]", true}, {"[1, 2", false}};
  for (const auto& [text, loads] : cases) {
    SCOPED_TRACE(text);
    // Value-initialized, then object and operations point back at the stream.
    ShortReadStream source{{}, text, 0};
    source.stream.object = &source;
    source.stream.operations = &kShortReadVptr;
    EXPECT_EQ(JSON_LoadStream(json_, &source.stream), loads);
  }
}

TEST_F(JSONTest, LoadStringFormatsTheText) {
  // The format is filled in before parsing, so the text read is {"n": 7}.
  EXPECT_TRUE(JSON_LoadString(json_, "{\"%s\": %d}", "n", 7));
  int64_t value = 0;
  EXPECT_TRUE(Dictionary_GetInt64ByKey(Top(), "n", &value));
  EXPECT_EQ(value, 7);
  // Formatting "[%s" gives "[1", which ends inside an array.
  EXPECT_FALSE(JSON_LoadString(json_, "[%s", "1"));
}

TEST_F(JSONTest, LoadReplacesTheDictionaryAndKeepsOptions) {
  JSON_SetIndentWidth(json_, 2);
  ASSERT_TRUE(Load("[1]"));
  // The second load replaces the first, so the root holds one item, not two.
  ASSERT_TRUE(Load("[2]"));
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary_, &count);
  EXPECT_EQ(count, 1);
  int32_t width = 0;
  JSON_GetIndentWidth(json_, &width);
  EXPECT_EQ(width, 2);
  void* attached = nullptr;
  EXPECT_TRUE(JSON_GetDictionaryHandle(json_, &attached));
  EXPECT_EQ(attached, dictionary_);
}

// ---------------------------------------------------------------------------------------------
// Value callback
// ---------------------------------------------------------------------------------------------

struct Raised {
  // The path is joined with backslashes, with array positions in decimal.
  std::string path;
  int32_t kind;
  std::string text;
  int64_t streamPosition;
  int32_t nodeSize;
};

struct CallbackState {
  std::vector<Raised> values;
  // A test that wants a refusal sets both fields. The code is what the callback reports back
  // through errorCode.
  int32_t refuseKind = 0;  // refuse the first value of this kind
  int32_t refuseCode = 0;
};

// Every value must arrive NUL-terminated at length, and with nodePosition equal to length.
// Refusing sets errorCode and returns false, which ends the load.
bool RecordValue(void*, void* user, const char* path, int32_t kind, const char* text, int32_t length,
                 int64_t streamPosition, int32_t nodePosition, int32_t nodeSize, int32_t* errorCode) {
  auto* state = static_cast<CallbackState*>(user);
  EXPECT_EQ(text[length], 0);
  EXPECT_EQ(nodePosition, length);
  state->values.push_back({path, kind, std::string(text, static_cast<size_t>(length)), streamPosition, nodeSize});
  if (kind == state->refuseKind) {
    *errorCode = state->refuseCode;
    return false;
  }
  return true;
}

TEST_F(JSONTest, CallbackSeesEveryValueWithItsPath) {
  CallbackState state;
  JSON_SetValueCallback(json_, &state, RecordValue);
  JSON_SetDictionaryHandle(json_, nullptr);
  const char text[] = "{\"a\": [10, {\"b\": \"x\\ny\"}], \"c\": true}";
  ASSERT_TRUE(JSON_LoadBuffer(json_, text, sizeof(text) - 1));
  // Containers are raised as they open, with empty text, size 0 and the offset of their bracket. A
  // scalar's position is the offset just past it minus its decoded length. For "x\ny", the literal
  // runs from 17 to 23, giving 23 - 3 = 20, not the quote at 17. For true the result is 36 - 4 =
  // 32.
  const Raised expected[] = {
      {"", kJSONTypeObject, "", 0, 0},
      {"a", kJSONTypeArray, "", 6, 0},
      {"a\\0", kJSONTypeNumber, "10", 7, 2},
      {"a\\1", kJSONTypeObject, "", 11, 0},
      {"a\\1\\b", kJSONTypeString, "x\ny", 17 + 6 - 3, 3},
      {"c", kJSONTypeBoolean, "true", 36 - 4, 4},
  };
  ASSERT_EQ(state.values.size(), std::size(expected));
  for (size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(state.values[index].path, expected[index].path);
    EXPECT_EQ(state.values[index].kind, expected[index].kind);
    EXPECT_EQ(state.values[index].text, expected[index].text);
    EXPECT_EQ(state.values[index].streamPosition, expected[index].streamPosition);
    EXPECT_EQ(state.values[index].nodeSize, expected[index].nodeSize);
  }
  char key[16];
  // Depth counts path parts from 0, so depth 1 of "a\1\b" is "1".
  EXPECT_TRUE(JSON_GetKeyByDepth("a\\1\\b", 1, key, sizeof(key)));
  EXPECT_STREQ(key, "1");
}

// Paths longer than a document path holds are cut at its limit, and the values that follow a deep
// branch still get their own short paths.
TEST_F(JSONTest, CallbackPathsAreCutAtTheLimitAndRecoverAfterADeepBranch) {
  CallbackState state;
  JSON_SetValueCallback(json_, &state, RecordValue);
  JSON_SetDictionaryHandle(json_, nullptr);
  const std::string key(300, 'k');
  std::string text;
  std::string full;
  // The joined path is 15 × 300 bytes plus 14 separators, 4514 bytes, which the ASSERT below
  // confirms passes kDocumentMaxPath.
  constexpr int kLevels = 15;  // 15 keys of 300 bytes and their separators pass the limit
  for (int level = 0; level < kLevels; ++level) {
    text += "{\"" + key + "\": ";
    if (level > 0) full += "\\";
    full += key;
  }
  text += "[7]";
  for (int level = 0; level < kLevels; ++level) text += "}";
  // The chain becomes element 0 of a top-level array. A short object follows as element 1 to show
  // recovery after the deep branch.
  text = "[" + text + ", {\"s\": [1, 2]}]";
  ASSERT_GT(full.size(), static_cast<size_t>(kDocumentMaxPath));
  ASSERT_TRUE(JSON_LoadBuffer(json_, text.data(), static_cast<int32_t>(text.size())));
  // The deepest value is 7, at index 0 of the innermost array. Its full path starts with the outer
  // index 0 and is cut to kDocumentMaxPath bytes.
  std::string deepest = ("0\\" + full + "\\0").substr(0, kDocumentMaxPath);
  // Values are found by their text. The containers raise empty text and the numbers 7, 1 and 2
  // each occur once, so these lookups are unique.
  auto pathOf = [&](const std::string& value) {
    for (const auto& raised : state.values) {
      if (raised.text == value) return raised.path;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(pathOf("7"), deepest);
  EXPECT_EQ(pathOf("1"), "1\\s\\0");
  EXPECT_EQ(pathOf("2"), "1\\s\\1");
}

TEST_F(JSONTest, CallbackRefusalBecomesTheError) {
  CallbackState state;
  state.refuseKind = kJSONTypeObject;
  state.refuseCode = kJSONErrorDecodeSignature;
  JSON_SetValueCallback(json_, &state, RecordValue);
  // The top-level object is the first value raised, so its refusal stops the load right away.
  EXPECT_FALSE(Load("{\"a\": 1}"));
  EXPECT_EQ(LastError(), kJSONErrorDecodeSignature);
  EXPECT_EQ(state.values.size(), 1u);
  int32_t count = -1;
  Dictionary_ItemGetCount(dictionary_, &count);
  // The root stays empty: nothing is added once the first value is refused.
  EXPECT_EQ(count, 0);
  JSON_SetValueCallback(json_, nullptr, nullptr);
  // With the callback cleared, the same text loads again.
  EXPECT_TRUE(Load("{\"a\": 1}"));
}

// What the step callback saw of one value: its steps joined as the value callback's path would
// join them (array positions in decimal), its kind and its text.
struct StepState {
  std::vector<Raised> values;
  int32_t refuseKind = 0;
  int32_t refuseCode = 0;
  // The previous call's outer steps, held against what sameOuter promises.
  std::vector<JSONStep> outer;
  std::vector<std::string> outerKeys;
  // Counts the sameOuter claims, so the test can require that some were made.
  int32_t sameOuterCalls = 0;
};

// A call with sameOuter promises that the steps above the value match the previous call's. The
// check covers both the same key pointer and the same key bytes, so the reader must reuse its key
// storage.
bool RecordSteps(void*, void* user, const JSONStep* steps, int32_t depth, bool sameOuter, int32_t kind,
                 const char* text, int32_t length, int32_t* errorCode) {
  auto* state = static_cast<StepState*>(user);
  EXPECT_EQ(text[length], 0);
  if (sameOuter) {
    state->sameOuterCalls++;
    EXPECT_GT(depth, 0);
    // Under a sameOuter claim, the saved outer steps must number exactly depth - 1.
    EXPECT_EQ(state->outer.size(), static_cast<size_t>(depth > 0 ? depth - 1 : 0));
    for (size_t level = 0; level < state->outer.size() && level + 1 < static_cast<size_t>(depth); ++level) {
      EXPECT_EQ(steps[level].key, state->outer[level].key);
      EXPECT_EQ(steps[level].index, state->outer[level].index);
      if (steps[level].key != nullptr) {
        EXPECT_EQ(std::string(steps[level].key, static_cast<size_t>(steps[level].keyLength)), state->outerKeys[level]);
      }
    }
  }
  // The outer steps and copies of their keys are saved for the next call's check. The copies
  // matter because only the pointers are stored in outer.
  state->outer.assign(steps, steps + (depth > 0 ? depth - 1 : 0));
  state->outerKeys.clear();
  for (const JSONStep& step : state->outer) {
    state->outerKeys.push_back(step.key == nullptr ? "" : std::string(step.key, static_cast<size_t>(step.keyLength)));
  }
  std::string path;
  for (int32_t level = 0; level < depth; ++level) {
    if (level > 0) path += kDocumentPathSeparator;
    // An array step has a null key and an index of 0 or more. A keyed step has index -1 and a key
    // ending in NUL after keyLength bytes, so the path can hold the key's NUL bytes.
    if (steps[level].key == nullptr) {
      EXPECT_GE(steps[level].index, 0);
      path += std::to_string(steps[level].index);
    } else {
      EXPECT_EQ(steps[level].index, -1);
      EXPECT_EQ(steps[level].key[steps[level].keyLength], 0);
      path.append(steps[level].key, static_cast<size_t>(steps[level].keyLength));
    }
  }
  state->values.push_back({path, kind, std::string(text, static_cast<size_t>(length)), 0, 0});
  if (kind == state->refuseKind) {
    *errorCode = state->refuseCode;
    return false;
  }
  return true;
}

// The steps name every value as the value callback's path does, for containers and scalars, keys
// holding escapes and NUL bytes included, at every depth and after deep branches close.
TEST_F(JSONTest, StepsNameEveryValueAsThePathDoes) {
  const char* const documents[] = {
      "{\"a\": [10, {\"b\": \"x\\ny\"}], \"c\": true}",
      "[[[1, 2], [3]], {\"k\": {\"l\": {\"m\": null}}}, \"s\"]",
      "{\"back\\\\slash\": 1, \"nul\\u0000key\": [2, {}], \"\": {\"\": 3}, \"long\": {\"x\": [[], [4]]}}",
      "7",
      "\"top\"",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    CallbackState paths;
    StepState steps;
    JSON_SetValueCallback(json_, &paths, RecordValue);
    JSON_SetStepCallback(json_, &steps, RecordSteps);
    JSON_SetDictionaryHandle(json_, nullptr);
    ASSERT_TRUE(JSON_LoadBuffer(json_, document, static_cast<int32_t>(strlen(document))));
    // Both callbacks run on one load, so they must raise the same number of values in the same
    // order.
    ASSERT_EQ(steps.values.size(), paths.values.size());
    ASSERT_FALSE(steps.values.empty());
    if (steps.values.size() > 1) {
      // Any document with more than one value makes at least one sameOuter call.
      EXPECT_GT(steps.sameOuterCalls, 0);
    }
    for (size_t index = 0; index < paths.values.size(); ++index) {
      SCOPED_TRACE(index);
      // The joined path is a C text, so it ends at a key's NUL byte; the step keeps the whole key.
      const std::string& stepPath = steps.values[index].path;
      EXPECT_EQ(stepPath.substr(0, stepPath.find('\0')), paths.values[index].path);
      EXPECT_EQ(steps.values[index].kind, paths.values[index].kind);
      EXPECT_EQ(steps.values[index].text, paths.values[index].text);
    }
    // Cleared, so the next document starts with a fresh value callback.
    JSON_SetValueCallback(json_, nullptr, nullptr);
  }
  StepState nul;
  JSON_SetStepCallback(json_, &nul, RecordSteps);
  EXPECT_TRUE(Load("{\"nul\\u0000key\": [2]}"));
  // The three values are the object, the list "nul\0key" and the number 2.
  ASSERT_EQ(nul.values.size(), 3u);
  // Built with an explicit length of 9 bytes, so the key's NUL byte is part of the path.
  EXPECT_EQ(nul.values[2].path, std::string("nul\0key\\0", 9));
  // Cleared, it sees nothing more.
  StepState after;
  JSON_SetStepCallback(json_, &after, RecordSteps);
  // Set and then cleared before the load, so the callback must see no value at all.
  JSON_SetStepCallback(json_, nullptr, nullptr);
  EXPECT_TRUE(Load("{\"a\": 1}"));
  EXPECT_TRUE(after.values.empty());
}

TEST_F(JSONTest, StepRefusalBecomesTheError) {
  StepState state;
  state.refuseKind = kJSONTypeNumber;
  state.refuseCode = kJSONErrorBuild;
  JSON_SetStepCallback(json_, &state, RecordSteps);
  EXPECT_FALSE(Load("{\"a\": [\"x\", 1, 2]}"));
  EXPECT_EQ(LastError(), kJSONErrorBuild);
  // The values raised are the object, the array "a", the string "x" and the refused 1, so there
  // are four, and the last one's path is "a\1".
  ASSERT_EQ(state.values.size(), 4u);
  EXPECT_EQ(state.values.back().path, "a\\1");
  JSON_SetStepCallback(json_, nullptr, nullptr);
  EXPECT_TRUE(Load("{\"a\": 1}"));
}

// ---------------------------------------------------------------------------------------------
// Reading in two parts
// ---------------------------------------------------------------------------------------------

// What a reader (or the two readers of a document read in parts) saw and ended with.
struct PartsRead {
  std::vector<std::string> values;  // path, kind and text of each value, in order
  std::vector<std::string> lines;
  bool loaded = false;
  int32_t error = -1;
  int32_t line = -1;
  int32_t column = -1;
  // The defaulted equality lets whole readings be compared in one EXPECT_EQ, and PrintTo below
  // makes a mismatch readable.
  bool operator==(const PartsRead&) const = default;
};

// gtest finds this overload and uses it to print a PartsRead in failure messages.
void PrintTo(const PartsRead& read, std::ostream* out) {
  *out << (read.loaded ? "loaded" : "failed") << " error " << read.error << " at " << read.line << ":" << read.column;
  for (const std::string& value : read.values) *out << "\n  " << value;
  for (const std::string& line : read.lines) *out << "\n  log: " << line;
}

class PartsReader {
 public:
  // Each reader reads with no dictionary. It collects its values through RecordSteps and its log
  // lines through TestCollectLogLine.
  PartsReader() {
    JSON_Create(&json_);
    JSON_SetDictionaryHandle(json_, nullptr);
    JSON_SetStepCallback(json_, &state_, RecordSteps);
    JSON_SetLogCallback(json_, &lines_, TestCollectLogLine);
  }
  ~PartsReader() { JSON_Release(&json_); }
  void* handle() const { return json_; }
  // What it read since the last call, with the error its handle holds.
  void Collect(bool loaded, PartsRead* read) {
    for (const Raised& value : state_.values) {
      read->values.push_back(value.path + "|" + std::to_string(value.kind) + "|" + value.text);
    }
    // Each reader names itself on its lines; the message is what must agree.
    for (const std::string& line : lines_) read->lines.push_back(line.substr(line.find(" - ") + 1));
    state_.values.clear();
    lines_.clear();
    read->loaded = loaded;
    JSON_GetLastError(json_, &read->error);
    JSON_GetLastErrorPosition(json_, &read->line, &read->column);
  }

 private:
  void* json_ = nullptr;
  StepState state_;
  std::vector<std::string> lines_;
};

PartsRead ReadWhole(const std::string& text) {
  PartsReader reader;
  PartsRead read;
  reader.Collect(JSON_LoadBuffer(reader.handle(), text.data(), static_cast<int32_t>(text.size())), &read);
  return read;
}

// The tail is read first, then the head, which stops where the tail starts when it arrives there
// ready (as it would with the tail's reader still running); *split: it did.
PartsRead ReadInParts(const std::string& text, const char* key, bool* split) {
  // JSON_FindMember looks for the one key at a top-level member. If it is not found, no tail is
  // read and the head gets no split point.
  const auto size = static_cast<int32_t>(text.size());
  PartsReader head;
  PartsReader tail;
  JSONSplitPoint point;
  bool found = JSON_FindMember(text.data(), size, &key, 1, &point);
  PartsRead tailRead;
  // The tail is read first, from the split point.
  if (found) tail.Collect(JSON_LoadBufferTail(tail.handle(), text.data(), size, point), &tailRead);
  struct Hooks {
    const JSONSplitPoint* point;
    bool reached = false;
    bool ready = false;
  } hooks{found ? &point : nullptr};
  // The first hook gives the split point, or null when none was found, for whatever offset the
  // reader passes. The second records that the point was reached and whether the head arrived
  // there ready. The head stops only when it did.
  JSONSplitHooks calls{&hooks,
                       [](void* user, int64_t) { return static_cast<Hooks*>(user)->point; },
                       [](void* user, bool ready) {
                         auto* state = static_cast<Hooks*>(user);
                         state->reached = true;
                         state->ready = ready;
                         return ready;
                       }};
  bool loaded = JSON_LoadBufferHead(head.handle(), text.data(), size, calls);
  *split = hooks.reached && hooks.ready;
  // A head that succeeded before a failed tail is turned into a failure. The tail's error is moved
  // over so the combined result matches a whole reading.
  if (*split && loaded && !tailRead.loaded) {
    JSON_TakeLastError(head.handle(), tail.handle());
    loaded = false;
  }
  PartsRead read;
  head.Collect(loaded, &read);
  // The tail's values and lines are appended after the head's, giving the document order of a
  // whole reading. Without a split, the tail's reading is discarded.
  if (*split) {
    read.values.insert(read.values.end(), tailRead.values.begin(), tailRead.values.end());
    read.lines.insert(read.lines.end(), tailRead.lines.begin(), tailRead.lines.end());
  }
  return read;
}

struct PartsCase {
  const char* label;
  const char* text;
  bool splits;
};

// splits is true only where the key begins a later top-level member after a comma. The first
// member, an escaped name, a missing comma, a nested or top-level-array position, and a head that
// fails before the point all leave the head to read everything.
const PartsCase kPartsCases[] = {
    {"the member last", R"({"id":"x","files":[{"name":"a","size":1}],"pieces":{"size":4,"digests":["AA==","AQ=="]}})",
     true},
    {"members after it", R"({"files":[1],"pieces":{"size":4},"pad":[{"offset":2}],"z":null})", true},
    {"blanks, colons and line feeds before it", "{\"a\":[1,\n2],\n\t ,:\r\n \"pieces\"\n:\n[true,\nfalse]\n}", true},
    {"the name inside strings, escapes and nesting first",
     R"({"s":"x\",\"pieces\":[","n":{"pieces":1},"a":[",\"pieces\""],"\"":"\\","pieces":[1]})", true},
    {"brackets inside strings", R"({"a":"[{","b":"}]","pieces":[2]})", true},
    {"a value that spells it", R"({"a":"pieces","pieces":3})", true},
    {"its text escaped", R"({"a":1,"pie\u0063es":2})", false},
    {"the first member", R"({"pieces":1,"a":2})", false},
    {"the first member, then again", R"({"pieces":1,"a":2,"pieces":3})", true},
    {"no comma before it", R"({"a":1 "pieces":2})", false},
    {"only in a nested object", R"({"a":{"b":1,"pieces":2}})", false},
    {"the top-level value ends first", R"({"a":1},"pieces":2})", false},
    {"a top-level array", R"(["a","pieces",1])", false},
    {"a string never closed", "{\"a\":\"x,\"pieces\":1", false},
    // Failures: before it (the head's), in it (the tail's, placed as in the whole document), and
    // the document ending inside it.
    {"an error before it", "{\"a\":[1,\n@],\"pieces\":[1]}", false},
    {"an error in it", "{\"a\":[1],\n\"pieces\":[1,\n  tru]}", true},
    {"the document ends inside it", "{\"a\":1,\n\"pieces\":[1,", true},
    {"a refused key", R"({"a":1,"pieces":[1.2.3]})", true},
};

// A document read in two parts gives the values the whole reading gives, in the same order, and
// the same result, error, position and log lines; where it cannot be split, the head reads it all.
TEST(JSONParts, ReadAsWhole) {
  for (const PartsCase& c : kPartsCases) {
    SCOPED_TRACE(c.label);
    bool split = false;
    PartsRead whole = ReadWhole(c.text);
    PartsRead parts = ReadInParts(c.text, "pieces", &split);
    EXPECT_EQ(split, c.splits);
    // Same values, order, result, error, position and log lines, whether or not it split.
    EXPECT_EQ(parts, whole);
  }
}

// Strings holding escaped quotation marks, backslashes and brackets, and the member's text itself,
// at every place against the 64-byte blocks the search reads: only the real member is found, and
// the parts read as the whole.
TEST(JSONParts, FindMemberAcrossBlocks) {
  // shift runs from 0 to 139, moving both decoys across several 64-byte block boundaries.
  for (size_t shift = 0; shift < 140; ++shift) {
    SCOPED_TRACE(shift);
    const std::string decoy = "\"x" + std::string(shift, 'a') + R"(\",\"pieces\":[{\\\\\"\\)" + "\"";
    const std::string text = "{\"s\":" + decoy + ",\"t\":[\"]}\"," + decoy + "],\n\"pieces\":[1,\"\\\\\"]}";
    const char* const keys[] = {"pieces"};
    JSONSplitPoint point;
    ASSERT_TRUE(JSON_FindMember(text.data(), static_cast<int32_t>(text.size()), keys, 1, &point));
    // The decoy has a backslash before the quote that closes its "pieces", so rfind matches only
    // the real key.
    EXPECT_EQ(point.offset, static_cast<int64_t>(text.rfind("\"pieces\"")));
    EXPECT_EQ(point.line, 1);
    bool split = false;
    PartsRead whole = ReadWhole(text);
    EXPECT_TRUE(whole.loaded);
    EXPECT_EQ(ReadInParts(text, "pieces", &split), whole);
    EXPECT_TRUE(split);
  }
}

// The first of several names found, wherever a reader would stand between the top-level members.
TEST(JSONParts, FindMemberPlacesTheKey) {
  auto find = [](const std::string& text, std::vector<const char*> keys, JSONSplitPoint* point) {
    return JSON_FindMember(text.data(), static_cast<int32_t>(text.size()), keys.data(),
                           static_cast<int32_t>(keys.size()), point);
  };
  // Three line feeds come before the key: one inside a string, one after a comma and one in
  // "\r\n". The line is 3, so line feeds inside strings count too.
  const std::string text = "{\"a\":\"\n\",\n  \"b\":[{}],\r\n\"pieces\":1}";
  JSONSplitPoint point;
  ASSERT_TRUE(find(text, {"pieces"}, &point));
  EXPECT_EQ(point.offset, static_cast<int64_t>(text.find("\"pieces\"")));
  EXPECT_EQ(point.line, 3);
  EXPECT_EQ(point.lineStart, static_cast<int64_t>(text.rfind('\n') + 1));
  // key is the index, within the names given, of the name that matched.
  EXPECT_EQ(point.key, 0);
  ASSERT_TRUE(find(text, {"pieces", "b"}, &point));
  // "b" appears before "pieces", so the first member found is the earlier one, whatever the order
  // of the names given.
  EXPECT_EQ(point.key, 1);
  EXPECT_EQ(point.offset, static_cast<int64_t>(text.find("\"b\"")));
  EXPECT_FALSE(find(text, {"a"}, &point));
  // On failure, the offset is set to -1.
  EXPECT_EQ(point.offset, -1);
  // Only whole names match: "pie" does not match "pieces".
  EXPECT_FALSE(find(text, {"c", "pie"}, &point));
  const char* const pieces[] = {"pieces"};
  EXPECT_FALSE(JSON_FindMember(nullptr, 0, pieces, 1, &point));
  // Where a reader would not stand between members of the top-level object, nothing is found.
  for (const char* elsewhere : {R"({"a":{"b":1,"pieces":2}})", R"({"a":[1,"pieces"]})", R"({"a":",\"pieces\":1"})",
                                R"({"pieces":1})", R"({"a":1 "pieces":2})", R"(["x","pieces",1])"}) {
    SCOPED_TRACE(elsewhere);
    EXPECT_FALSE(find(elsewhere, {"pieces"}, &point));
  }
}

struct KeyByDepthCase {
  const char* path;
  int32_t depth;
  bool found;
  const char* key;
};

// Depth counts backslash-separated parts from 0. A depth past the last part fails. "a\\c" has an
// empty part at depth 1.
constexpr KeyByDepthCase kKeyByDepthCases[] = {
    {"a\\0\\b", 0, true, "a"}, {"a\\0\\b", 2, true, "b"}, {"a\\0\\b", 3, false, ""},
    {"", 0, true, ""},         {"a", 1, false, ""},       {"a\\\\c", 1, true, ""},
};

TEST(JSONKeyByDepth, Components) {
  for (const KeyByDepthCase& c : kKeyByDepthCases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.depth));
    // "junk" shows that the key is cleared even when nothing is found.
    char key[8] = "junk";
    EXPECT_EQ(JSON_GetKeyByDepth(c.path, c.depth, key, sizeof(key)), c.found);
    EXPECT_STREQ(key, c.key);
  }
  char small[3];
  // A key longer than the buffer is cut to fit, with its NUL, and still counts as found.
  EXPECT_TRUE(JSON_GetKeyByDepth("abcdef", 0, small, sizeof(small)));
  EXPECT_STREQ(small, "ab");
}

// Refuses while leaving errorCode unset, which the death test relies on.
bool RefuseWithoutCode(void*, void*, const char*, int32_t, const char*, int32_t, int64_t, int32_t, int32_t,
                       int32_t*) {
  return false;
}

TEST(JSONDeathTest, MisuseAborts) {
  TestCore_Init();
  void* json = nullptr;
  ASSERT_TRUE(JSON_Create(&json));
  EXPECT_DEATH(JSON_Reset(nullptr), "Pointer is NULL");
  EXPECT_DEATH(JSON_GetLastError(json, nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  // A handle of another class is caught before use.
  EXPECT_DEATH(JSON_SetMinify(dictionary, true), "Class mismatch pointer");
  JSON_SetValueCallback(json, nullptr, RefuseWithoutCode);
  // A refusal that sets no error code aborts the load with this assertion.
  EXPECT_DEATH(JSON_LoadString(json, "[1]"),
               "Assertion failed \\(ErrorCode != 0\\) Error code not set during json parsing");
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

TEST_F(JSONTest, PrettyAndMinifiedForms) {
  ASSERT_TRUE(Load("{\"a\": 1, \"b\": [true]}"));
  bool minify = false;
  JSON_GetMinify(json_, &minify);
  // Minify is on by default.
  EXPECT_TRUE(minify);
  // The pretty form indents four spaces by default and ends with a line feed.
  EXPECT_EQ(Save(false), "{\n    \"a\": 1,\n    \"b\": [\n        true\n    ]\n}\n");
  EXPECT_EQ(Save(true), "{\"a\":1,\"b\":[true]}");
  JSON_SetIndentWidth(json_, 2);
  ASSERT_TRUE(Load("{\"e\": {}, \"l\": []}"));
  // The width set before the load still holds after it. Empty containers are written open and
  // closed on separate lines.
  EXPECT_EQ(Save(false), "{\n  \"e\": {\n  },\n  \"l\": [\n  ]\n}\n");
}

TEST_F(JSONTest, EstimateMatchesTheBuffer) {
  ASSERT_TRUE(Load("{\"a\": [1, \"\\u00e9\\n\", null], \"b\": {\"c\": false}}"));
  for (bool minify : {true, false}) {
    JSON_SetMinify(json_, minify);
    int32_t estimate = -1;
    EXPECT_TRUE(JSON_SaveBufferEstimate(json_, &estimate));
    std::string saved = Save(minify);
    // The estimate is the exact length of what SaveBuffer writes, in both forms.
    EXPECT_EQ(estimate, static_cast<int32_t>(saved.size()));
  }
}

TEST_F(JSONTest, SavingNothingFails) {
  char buffer[16] = "unchanged";
  int32_t length = -1;
  // The attached dictionary is still empty. Saving fails with length 0 and leaves the buffer
  // untouched.
  EXPECT_FALSE(JSON_SaveBuffer(json_, buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(buffer, "unchanged");
  JSON_SetDictionaryHandle(json_, nullptr);
  EXPECT_FALSE(JSON_SaveBuffer(json_, buffer, sizeof(buffer), &length));
  void* attached = nullptr;
  // With no dictionary attached, the getter reports false as well.
  EXPECT_FALSE(JSON_GetDictionaryHandle(json_, &attached));
}

TEST_F(JSONTest, SaveIntoTooSmallABufferFails) {
  ASSERT_TRUE(Load("[\"0123456789\", \"0123456789\"]"));
  char buffer[8];
  int32_t length = -1;
  EXPECT_FALSE(JSON_SaveBuffer(json_, buffer, sizeof(buffer), &length));
  // The save fails, and the length it reports never goes past the buffer.
  EXPECT_LE(length, 8);
}

struct WriteCase {
  const char* label;
  DictionaryType type;
  // Null leaves the item without a value.
  const char* text;  // value text given to the item, null for none
  const char* written;
};

// Whatever a Dictionary holds, the writer's output stays valid JSON.
constexpr WriteCase kWriteCases[] = {
    {"number", kDictionaryTypeFloat64, "-1.5e+3", "-1.5e+3"},
    {"integer", kDictionaryTypeInt64, "42", "42"},
    {"hexadecimal text", kDictionaryTypeInt64, "0x1F", "\"0x1F\""},
    {"plus sign", kDictionaryTypeFloat64, "+5", "\"+5\""},
    {"dot", kDictionaryTypeFloat64, ".", "\".\""},
    {"leading zero", kDictionaryTypeFloat64, "01", "\"01\""},
    {"trailing dot", kDictionaryTypeFloat64, "1.", "\"1.\""},
    {"lone minus", kDictionaryTypeFloat64, "-", "\"-\""},
    {"not a number", kDictionaryTypeFloat64, "NaN", "\"NaN\""},
    {"number without text", kDictionaryTypeFloat64, nullptr, "null"},
    {"unknown without value", kDictionaryTypeUnknown, nullptr, "null"},
    {"unknown with text", kDictionaryTypeUnknown, "t", "\"t\""},
    {"null", kDictionaryTypeNull, nullptr, "null"},
    {"string with control bytes", kDictionaryTypeString, "a\x01\x1f\"\\\n", "\"a\\u0001\\u001F\\\"\\\\\\n\""},
    {"string without text", kDictionaryTypeString, nullptr, "\"\""},
    {"non-ASCII escaped", kDictionaryTypeString, "\xc3\xa9", "\"\\u00E9\""},
    {"four-byte character as a pair", kDictionaryTypeString, "\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\""},
    {"lone surrogate half replaced", kDictionaryTypeString, "a\xed\xa0\xbd" "b", "\"a\\uFFFD\\uFFFD\\uFFFDb\""},
    {"stray continuation byte replaced", kDictionaryTypeString, "\x80z", "\"\\uFFFDz\""},
    {"cut sequence replaced", kDictionaryTypeString, "\xe2\x82", "\"\\uFFFD\\uFFFD\""},
    {"overlong form replaced", kDictionaryTypeString, "\xc0\xaf", "\"\\uFFFD\\uFFFD\""},
    {"escapes after long plain runs", kDictionaryTypeString, "0123456789abcdef\"0123456789\xc3\xa9xyz\x7f",
     "\"0123456789abcdef\\\"0123456789\\u00E9xyz\x7f\""},
};

TEST_F(JSONTest, WriterAlwaysWritesValidValues) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.label);
    // Reset so that each case's single list is the only root item.
    Dictionary_Reset(dictionary_);
    void* list = nullptr;
    Dictionary_AddList(dictionary_, nullptr, &list, nullptr);
    void* item = nullptr;
    Dictionary_Add(list, nullptr, &item);
    Dictionary_ItemSetType(list, item, c.type);
    if (c.text != nullptr) Dictionary_ItemSetString(list, item, c.text);
    EXPECT_EQ(Save(), std::string("[") + c.written + "]");
  }
}

TEST_F(JSONTest, WriterEscapesAnEmbeddedNul) {
  void* list = nullptr;
  Dictionary_AddList(dictionary_, nullptr, &list, nullptr);
  void* item = nullptr;
  Dictionary_Add(list, nullptr, &item);
  Dictionary_ItemSetType(list, item, kDictionaryTypeString);
  // The explicit length of 4 keeps the NUL byte and the two bytes after it in the value.
  Dictionary_ItemSetBuffer(list, item, "a\0\xc3\xa9", 4);
  EXPECT_EQ(Save(), "[\"a\\u0000\\u00E9\"]");
}

TEST_F(JSONTest, WriterWrapsARootThatIsNotOneValue) {
  Dictionary_SetStringByKey(dictionary_, "a", "x");
  Dictionary_SetInt64ByKey(dictionary_, "b", 2);
  // Keyed root items are wrapped in one object.
  EXPECT_EQ(Save(), "{\"a\":\"x\",\"b\":2}");
  EXPECT_EQ(Save(false), "{\n    \"a\": \"x\",\n    \"b\": 2\n}\n");
  Dictionary_Reset(dictionary_);
  Dictionary_AddString(dictionary_, nullptr, "x", nullptr);
  Dictionary_AddBoolean(dictionary_, nullptr, true, nullptr);
  // Several keyless root items are wrapped in one array.
  EXPECT_EQ(Save(), "[\"x\",true]");
  // Keys inside a List are dropped, keyless members of a Dictionary get the empty key.
  Dictionary_Reset(dictionary_);
  void* list = nullptr;
  Dictionary_AddList(dictionary_, nullptr, &list, nullptr);
  Dictionary_AddString(list, "k", "v", nullptr);
  EXPECT_EQ(Save(), "[\"v\"]");
  Dictionary_Reset(dictionary_);
  void* object = nullptr;
  Dictionary_AddDictionary(dictionary_, nullptr, &object, nullptr);
  Dictionary_AddString(object, nullptr, "v", nullptr);
  EXPECT_EQ(Save(), "{\"\":\"v\"}");
}

struct ScriptSafeCase {
  const char* label;
  const char* text;
  const char* written;  // the script-safe form; off, the writer's usual form
};

constexpr ScriptSafeCase kScriptSafeCases[] = {
    {"apostrophe", "it's", "\"it\\u0027s\""},
    {"closing tag", "</script>", "\"<\\/script>\""},
    {"slash without a '<' before it", "a/b <b>", "\"a/b <b>\""},
    {"quote and backslash as always", "\"\\", "\"\\\"\\\\\""},
    {"line and paragraph separators as always", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
};

TEST_F(JSONTest, ScriptSafeStringsLeaveNothingThatEndsAScriptString) {
  bool scriptSafe = true;
  JSON_GetScriptSafe(json_, &scriptSafe);
  // The option is off by default.
  EXPECT_FALSE(scriptSafe);
  for (const ScriptSafeCase& c : kScriptSafeCases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(dictionary_);
    // The text is both key and value, so escaping is checked in keys as well.
    Dictionary_SetStringByKey(dictionary_, c.text, c.text);
    JSON_SetScriptSafe(json_, true);
    std::string safe = Save();
    EXPECT_EQ(safe, std::string("{") + c.written + ":" + c.written + "}");
    EXPECT_EQ(safe.find('\''), std::string::npos);
    EXPECT_EQ(safe.find("</"), std::string::npos);
    // Read back, the text is the same.
    ASSERT_TRUE(Load(safe));
    void* top = Top();
    char text[64] = "";
    EXPECT_TRUE(Dictionary_GetStringByKey(top, c.text, text, sizeof(text)));
    EXPECT_STREQ(text, c.text);
    // Turned off again so the next case starts from the default.
    JSON_SetScriptSafe(json_, false);
  }
  Dictionary_Reset(dictionary_);
  Dictionary_SetStringByKey(dictionary_, "k", "it's </b>");
  // With the option off, apostrophes and "</" are written plainly.
  EXPECT_EQ(Save(), "{\"k\":\"it's </b>\"}");
}

TEST_F(JSONTest, ObjectSaveWritesOneObjectWhateverTheItems) {
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  // Auto-grow lets the stream hold any save. DiscardAll clears it before each one.
  MemoryStream_SetAutoGrow(memory, true);
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(memory, &stream);
  auto saved = [&]() {
    MemoryStream_DiscardAll(memory);
    if (!JSON_SaveObjectStream(json_, stream)) return std::string("(failed)");
    std::string text(static_cast<size_t>(MemoryStream_GetUsed(memory)), '\0');
    int32_t count = 0;
    MemoryStream_ReadAt(memory, 0, text.data(), static_cast<int32_t>(text.size()), &count);
    return text;
  };
  // An empty dictionary still gives one empty object.
  EXPECT_EQ(saved(), "{}");
  Dictionary_AddString(dictionary_, nullptr, "keyless", nullptr);
  Dictionary_SetInt64ByKey(dictionary_, "n", 1);
  // The keyless item gets the empty key rather than turning the output into an array.
  EXPECT_EQ(saved(), "{\"\":\"keyless\",\"n\":1}");
  JSON_SetDictionaryHandle(json_, nullptr);
  // With no dictionary attached, the save fails.
  EXPECT_EQ(saved(), "(failed)");
  JSON_SetDictionaryHandle(json_, dictionary_);
  MemoryStream_Release(&memory);
}

// ---------------------------------------------------------------------------------------------
// Streaming a very large document
// ---------------------------------------------------------------------------------------------

constexpr int64_t kLargeDocumentBytes = 100LL * 1024 * 1024;
// The limit is in kilobytes, the unit ru_maxrss reports on Linux: 64 MiB, against a 100 MiB
// document.
constexpr long kResidentLimitKilobytes = 64L * 1024;
constexpr const char* kLargeDocumentVariable = "TARNWELL_JSON_LARGE_DOCUMENT";

struct CountState {
  int64_t values = 0;
  int64_t records = 0;
};

bool CountValue(void*, void* user, const char* path, int32_t kind, const char*, int32_t, int64_t, int32_t, int32_t,
                int32_t*) {
  auto* state = static_cast<CountState*>(user);
  state->values++;
  // The records are the objects directly under the top-level array. Their paths ("0", "1", ...)
  // hold no separator and are not empty.
  if (kind == kJSONTypeObject && strchr(path, '\\') == nullptr && path[0] != 0) state->records++;
  return true;
}

// The child's part: reads the document through a File and a BufferedStream in callback mode (no
// Dictionary) and prints what it saw with its peak resident set.
void ReadLargeDocument(const char* path) {
  TestCore_Init();
  void* file = nullptr;
  ASSERT_TRUE(File_Create(&file));
  ASSERT_TRUE(File_Open(file, path, FILE_SHAREREAD | FILE_READ));
  Stream* fileStream = nullptr;
  File_GetStreamHandle(file, &fileStream);
  BufferedStream buffered = nullptr;
  BufferedStream_Create(&buffered);
  // A 4096-byte read buffer means memory stays flat only if the reader does not keep the document.
  BufferedStream_SetReadBufferSize(buffered, 4096);
  BufferedStream_SetBaseStreamHandle(buffered, fileStream);
  Stream* stream = nullptr;
  BufferedStream_GetStreamHandle(buffered, &stream);
  void* json = nullptr;
  // No dictionary is attached, so values reach only the callback.
  JSON_Create(&json);
  CountState state;
  JSON_SetValueCallback(json, &state, CountValue);
  bool loaded = JSON_LoadStream(json, stream);
  JSON_Release(&json);
  BufferedStream_Release(&buffered);
  File_Close(file);
  File_Release(&file);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // One line the parent finds with sscanf. The peak resident set is read after everything is
  // released.
  printf("RESULT %d %lld %lld %ld\n", loaded ? 1 : 0, static_cast<long long>(state.records),
         static_cast<long long>(state.values), usage.ru_maxrss);
}

// Writes a 100 MB document, then runs this test again in a fresh process (marked by the
// environment variable) so the peak resident set measured there belongs to the read alone.
TEST(JSONStreaming, HundredMegabytesInFlatMemory) {
  // Set only in the child, which reads the file and returns without writing one.
  if (const char* path = getenv(kLargeDocumentVariable); path != nullptr) {
    ReadLargeDocument(path);
    return;
  }
  TestTempDir directory;
  std::string path = directory.File("large.json");
  FILE* out = fopen(path.c_str(), "we");
  ASSERT_NE(out, nullptr);
  int64_t written = fprintf(out, "[\n");
  int64_t records = 0;
  std::string padding(200, 'p');
  // Writing stops once at least 100 MiB are out. The leading comma is left off only for the first
  // record.
  while (written < kLargeDocumentBytes) {
    written += fprintf(out, "%s{\"id\": %lld, \"name\": \"record \\u00e9 %lld\", \"tags\": [\"a\", \"b\", 1.5e3, null],"
                            " \"ok\": true, \"pad\": \"%s\"}\n",
                       records == 0 ? "" : ",", static_cast<long long>(records), static_cast<long long>(records),
                       padding.c_str());
    records++;
  }
  fprintf(out, "]\n");
  fclose(out);

  // readlink does not add a NUL, so one byte is kept free and written below.
  char executable[1024];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
  ASSERT_GT(length, 0);
  executable[length] = 0;
  // The variable is set for the child alone. The filter runs only this test, and stderr is merged
  // so failures show in output.
  std::string command = std::string(kLargeDocumentVariable) + "='" + path + "' '" + executable +
                        "' --gtest_filter=JSONStreaming.HundredMegabytesInFlatMemory 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char line[512];
  int loaded = 0;
  long long seenRecords = -1;
  long long values = -1;
  long maxResident = -1;
  bool found = false;
  while (fgets(line, sizeof(line), child) != nullptr) {
    output += line;
    // Only the RESULT line fills all four fields. The other gtest output is just kept for failure
    // messages.
    if (sscanf(line, "RESULT %d %lld %lld %ld", &loaded, &seenRecords, &values, &maxResident) == 4) found = true;
  }
  EXPECT_EQ(pclose(child), 0) << output;
  ASSERT_TRUE(found) << output;
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(seenRecords, records);
  // Each record raises 10 values: the object, id, name, tags, its four members, ok and pad. Add
  // the top-level array and the total is 1 + records × 10.
  EXPECT_EQ(values, 1 + records * 10);
  EXPECT_GT(maxResident, 0);
  EXPECT_LT(maxResident, kResidentLimitKilobytes) << "peak resident set in kilobytes";
}

}  // namespace

namespace {

TEST_F(JSONTest, FilesRoundTrip) {
  TestTempDir directory;
  std::string path = directory.File("doc.json");
  ASSERT_TRUE(Load("{\"a\": [1, \"x\"], \"b\": null}"));
  // A longer old file must not keep its tail after a save.
  FILE* old = fopen(path.c_str(), "we");
  ASSERT_NE(old, nullptr);
  // 500 spaces make the old file far longer than the new content.
  fputs(std::string(500, ' ').c_str(), old);
  fclose(old);
  JSON_SetMinify(json_, true);
  ASSERT_TRUE(JSON_SaveFile(json_, path.c_str()));
  FILE* in = fopen(path.c_str(), "re");
  ASSERT_NE(in, nullptr);
  char content[128] = {0};
  size_t got = fread(content, 1, sizeof(content) - 1, in);
  fclose(in);
  // The read content is exactly the new document, so the save truncated the file instead of
  // overwriting in place.
  EXPECT_EQ(std::string(content, got), "{\"a\":[1,\"x\"],\"b\":null}");
  // Reset, so that the values checked come from the file.
  Dictionary_Reset(dictionary_);
  ASSERT_TRUE(JSON_LoadFile(json_, path.c_str()));
  EXPECT_EQ(Save(), "{\"a\":[1,\"x\"],\"b\":null}");
}

TEST_F(JSONTest, MissingFileIsLogged) {
  TestTempDir directory;
  std::string path = directory.File("missing.json");
  log_.clear();
  // The log names the path that could not be opened.
  EXPECT_FALSE(JSON_LoadFile(json_, path.c_str()));
  EXPECT_NE(Logged().find("Unable to open file (" + path + ")"), std::string::npos) << Logged();
  log_.clear();
  std::string inDirectoryThatIsAFile = directory.File("missing.json/x/y.json");
  // Creating missing.json as a regular file makes any path beneath it unopenable.
  FILE* blocker = fopen(path.c_str(), "we");
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  ASSERT_TRUE(Load("[1]"));
  log_.clear();
  EXPECT_FALSE(JSON_SaveFile(json_, inDirectoryThatIsAFile.c_str()));
  EXPECT_NE(Logged().find("Unable to open file (" + inDirectoryThatIsAFile + ")"), std::string::npos) << Logged();
}

}  // namespace
