// Tests of the generated-binding argument readers: the method and its hash, every typed reader
// over a table of argument kinds (missing and wrong-typed ones included), and the Base64 buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"

namespace {

using interoptest::LogCapture;

// A request as the JSON reader makes it, with the hash the dispatch would store.
class Request {
 public:
  // Parses the text into a new dictionary tree and keeps two handles: root_, which owns the tree,
  // and request_, the handle that Dictionary_SkipRoot gives and that every test passes to the
  // readers. When withHash is false, no "#methodHash" item is stored, which is how the "never
  // dispatched" method case gets its failure.
  explicit Request(const char* text, bool withHash = true) {
    Dictionary_Create(&root_);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root_);
    // The fixture text is streamed into the failure message, so a malformed fixture names itself;
    // the length passed leaves out the terminating NUL.
    EXPECT_TRUE(JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)))) << text;
    JSON_Release(&json);
    Dictionary_SkipRoot(root_, &request_);
    // GetMethod must hand back exactly this stored value on success, as the check in
    // GetMethodReadsTheNameAndTheStoredHash expects.
    if (withHash) Dictionary_SetInt32ByKey(request_, "#methodHash", -1724459985);
  }
  // Only root_ is released; request_ is reached through the tree and is never released on its own.
  ~Request() { Dictionary_Release(&root_); }
  // Copying is deleted so that each tree is released exactly once.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  void* get() const { return request_; }

 private:
  void* root_ = nullptr;
  void* request_ = nullptr;
};

constexpr const char* kArguments =
    R"({"method": "fireAfterDelay", "flag": true, "three": 3, "threePointZero": 3.0, "half": 2.5,
        "big": 5000000000, "negative": -7, "text": "h\u00e9llo", "quotedNumber": "5", "list": [1, 2, 3],
        "object": {"k": 1}, "nothing": null})";

// Chooses which ApiGen_Get* reader ReadAs calls.
enum class Reader { kBoolean, kInt32, kInt64, kFloat64, kString, kStringPtr, kList, kDictionary };

struct ReaderCase {
  const char* label;
  Reader reader;
  const char* parameter;
  // The expected return value of the reader.
  bool result;
  const char* value;   // the value read, as text ("" when cleared)
  const char* logged;  // the ERROR line, or null
};

// Every failing row expects the output cleared ("false", "0" or "") and exactly one ERROR line
// naming Cls.fireAfterDelay::parameter. For example, "int32 from 3.0" succeeds with 3, because a
// float holding a whole value is accepted, while "int32 from a quoted number" fails as a type
// error even though the string holds digits.
constexpr ReaderCase kReaderCases[] = {
    {"boolean", Reader::kBoolean, "flag", true, "true", nullptr},
    {"boolean from a number", Reader::kBoolean, "three", false, "false",
     "Incorrect parameter type (Cls.fireAfterDelay::three)"},
    {"int32 from 3", Reader::kInt32, "three", true, "3", nullptr},
    {"int32 from 3.0", Reader::kInt32, "threePointZero", true, "3", nullptr},
    {"int32 negative", Reader::kInt32, "negative", true, "-7", nullptr},
    {"int32 from a quoted number", Reader::kInt32, "quotedNumber", false, "0",
     "Incorrect parameter type (Cls.fireAfterDelay::quotedNumber)"},
    {"int32 from true", Reader::kInt32, "flag", false, "0", "Incorrect parameter type (Cls.fireAfterDelay::flag)"},
    {"int32 missing", Reader::kInt32, "absent", false, "0", "Parameter missing (Cls.fireAfterDelay::absent)"},
    {"int64 beyond 32 bits", Reader::kInt64, "big", true, "5000000000", nullptr},
    {"int64 from text", Reader::kInt64, "text", false, "0", "Incorrect parameter type (Cls.fireAfterDelay::text)"},
    {"float64", Reader::kFloat64, "half", true, "2.5", nullptr},
    {"float64 from null", Reader::kFloat64, "nothing", false, "0",
     "Incorrect parameter type (Cls.fireAfterDelay::nothing)"},
    {"string", Reader::kString, "text", true, "h\xc3\xa9llo", nullptr},
    {"string from a number", Reader::kString, "three", false, "",
     "Incorrect parameter type (Cls.fireAfterDelay::three)"},
    {"string pointer", Reader::kStringPtr, "quotedNumber", true, "5", nullptr},
    {"string pointer missing", Reader::kStringPtr, "absent", false, "",
     "Parameter missing (Cls.fireAfterDelay::absent)"},
    {"list", Reader::kList, "list", true, "3 items", nullptr},
    {"list from an object", Reader::kList, "object", false, "", "Incorrect parameter type (Cls.fireAfterDelay::object)"},
    {"dictionary", Reader::kDictionary, "object", true, "1 items", nullptr},
    {"dictionary from a list", Reader::kDictionary, "list", false, "",
     "Incorrect parameter type (Cls.fireAfterDelay::list)"},
};

// Runs one reader and gives its value as text.
bool ReadAs(Reader reader, void* request, const char* parameter, std::string* value) {
  const char* method = "fireAfterDelay";
  // Renders a list or dictionary handle by its child count, so [1, 2, 3] becomes "3 items".
  auto items = [](void* container) {
    int32_t count = 0;
    Dictionary_ItemGetCount(container, &count);
    return std::to_string(count) + " items";
  };
  bool result = false;
  switch (reader) {
    case Reader::kBoolean: {
      // Each output starts at a value no successful read would give and no failing read should
      // leave (true, 99, "unchanged", 0x1). The table's "false", "0" and "" therefore prove that
      // the reader overwrote its output on failure too.
      bool flag = true;
      result = ApiGen_GetBoolean(request, "Cls", method, parameter, &flag);
      *value = flag ? "true" : "false";
      break;
    }
    case Reader::kInt32: {
      int32_t number = 99;
      result = ApiGen_GetInt32(request, "Cls", method, parameter, &number);
      *value = std::to_string(number);
      break;
    }
    case Reader::kInt64: {
      int64_t number = 99;
      result = ApiGen_GetInt64(request, "Cls", method, parameter, &number);
      *value = std::to_string(number);
      break;
    }
    case Reader::kFloat64: {
      double number = 99;
      result = ApiGen_GetFloat64(request, "Cls", method, parameter, &number);
      char text[32];
      // %g prints 2.5 as "2.5" and a cleared 0 as "0", with no trailing zeros to match against.
      snprintf(text, sizeof(text), "%g", number);
      *value = text;
      break;
    }
    case Reader::kString: {
      // 32 bytes comfortably hold the 6 UTF-8 bytes of the text plus its NUL; an expected "" shows
      // that the reader emptied the buffer.
      char text[32] = "unchanged";
      result = ApiGen_GetString(request, "Cls", method, parameter, text, sizeof(text));
      *value = text;
      break;
    }
    case Reader::kStringPtr: {
      const char* text = "unchanged";
      result = ApiGen_GetStringPtr(request, "Cls", method, parameter, &text);
      *value = text != nullptr ? text : "";
      break;
    }
    case Reader::kList: {
      void* list = nullptr;
      result = ApiGen_GetList(request, "Cls", method, parameter, &list);
      *value = list != nullptr ? items(list) : "";
      break;
    }
    case Reader::kDictionary: {
      // Because the start value is not null, the expected "" only comes out if the reader sets the
      // output to null.
      void* dictionary = reinterpret_cast<void*>(0x1);
      result = ApiGen_GetDictionary(request, "Cls", method, parameter, &dictionary);
      *value = dictionary != nullptr ? items(dictionary) : "";
      break;
    }
  }
  return result;
}

TEST(ApiGen, TypedReadersOverEveryArgumentKind) {
  TestCore_Init();
  Request request(kArguments);
  // One request serves all the rows, since the readers only look items up.
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.label);
    // Created inside the loop, so each row counts only its own log lines.
    LogCapture log;
    std::string value;
    EXPECT_EQ(ReadAs(c.reader, request.get(), c.parameter, &value), c.result);
    EXPECT_EQ(value, c.value);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(std::string("ERROR - ") + c.logged), 1);
    } else {
      // A successful read must log no ERROR line of any kind.
      EXPECT_EQ(log.Count("ERROR"), 0);
    }
  }
}

// The value 5 fits in 32 bits, yet it is stored through the int64 setter. The Int32 reader refuses
// it by the item's type, not its value, and clears count from 1 to 0.
TEST(ApiGen, IntegerHeldAsAnInt64ItemIsATypeError) {
  TestCore_Init();
  Request request(R"({"method": "m"})");
  Dictionary_SetInt64ByKey(request.get(), "count", 5);
  LogCapture log;
  int32_t count = 1;
  EXPECT_FALSE(ApiGen_GetInt32(request.get(), "Cls", "m", "count", &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(log.Count("Incorrect parameter type (Cls.m::count)"), 1);
}

TEST(ApiGen, GetParamFindsTheFirstItemOfTheName) {
  TestCore_Init();
  // The key "twice" appears twice with different types; GetParam must return the first item, the
  // string.
  Request request(R"({"method": "m", "twice": "first", "twice": 2})");
  void* item = nullptr;
  EXPECT_TRUE(ApiGen_GetParam(request.get(), "Cls", "m", "twice", kDictionaryTypeString, &item));
  const char* text = nullptr;
  // GetParam returns an item handle, so the value is read through the item accessor against the
  // request.
  Dictionary_ItemGetStringPtr(request.get(), item, &text);
  EXPECT_STREQ(text, "first");
}

struct MethodCase {
  const char* label;
  const char* request;
  bool withHash;
  bool result;
  // Null means the method output must come back as null.
  const char* method;  // null: none
  const char* logged;
};

// A missing "method" key and a non-string method both leave the name null. "never dispatched"
// still yields the name, yet it fails because no hash was stored; every failing row expects hash
// 0.
constexpr MethodCase kMethodCases[] = {
    {"method and hash", R"({"method": "fireAfterDelay"})", true, true, "fireAfterDelay", nullptr},
    {"no method", R"({"a": 1})", true, false, nullptr, "Class invoker unable to find method (Cls)"},
    {"method is a number", R"({"method": 5})", true, false, nullptr, "Method type is not a string (Cls)"},
    {"never dispatched", R"({"method": "fireAfterDelay"})", false, false, "fireAfterDelay",
     "Method lookup hash not found (Cls.fireAfterDelay)"},
};

TEST(ApiGen, GetMethodReadsTheNameAndTheStoredHash) {
  TestCore_Init();
  for (const MethodCase& c : kMethodCases) {
    SCOPED_TRACE(c.label);
    Request request(c.request, c.withHash);
    LogCapture log;
    // The "stale" name and hash 1 prove that both outputs are written on every path.
    const char* method = "stale";
    int32_t hash = 1;
    EXPECT_EQ(ApiGen_GetMethod(request.get(), "Cls", &method, &hash), c.result);
    if (c.method == nullptr) {
      EXPECT_EQ(method, nullptr);
    } else {
      EXPECT_STREQ(method, c.method);
    }
    EXPECT_EQ(hash, c.result ? -1724459985 : 0);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(std::string("ERROR - ") + c.logged), 1);
    }
  }
}

// A refused call answers false and tells the invoker no call was made; a made call answers its
// result and tells the invoker it was made, whatever that result.
TEST(ApiGen, RepliesAnswerUnderReturnValue) {
  TestCore_Init();
  // result is what the reply call returns; answer is what it stores under "returnValue".
  struct ReplyCase {
    const char* label;
    bool refused;
    bool value;
    bool result;
    bool answer;
  };
  constexpr ReplyCase kReplyCases[] = {
      {"refused", true, false, false, false},
      {"made, true", false, true, true, true},
      {"made, false", false, false, true, false},
  };
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.label);
    void* reply = nullptr;
    ASSERT_TRUE(Dictionary_Create(&reply));
    EXPECT_EQ(c.refused ? ApiGen_ReplyRefused(reply) : ApiGen_ReplyBoolean(reply, c.value), c.result);
    // Starting from the opposite of the expected answer proves the key was written.
    bool answer = !c.answer;
    EXPECT_TRUE(Dictionary_GetBooleanByKey(reply, "returnValue", &answer));
    EXPECT_EQ(answer, c.answer);
    Dictionary_Release(&reply);
  }
}

struct DecodeCase {
  const char* label;
  const char* text;
  bool result;
  const char* bytes;
  int32_t length;
  // The size reported as allocated; in the successful rows it is length + 1 for the NUL, e.g.
  // "aGk=" decodes to 2 bytes and 3 are allocated.
  int32_t allocated;
};

constexpr DecodeCase kDecodeCases[] = {
    {"two bytes", "aGk=", true, "hi", 2, 3},
    {"three bytes", "aGlo", true, "hih", 3, 4},
    {"empty", "", true, "", 0, 1},
    {"malformed", "a!==", false, "", 0, 2},
};

TEST(ApiGen, DecodedBuffersEndWithANul) {
  TestCore_Init();
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.label);
    ApiGen_Base64Buffer buffer = nullptr;
    int32_t length = -1;
    int32_t allocated = 0;
    EXPECT_EQ(ApiGen_CreateBase64DecodedBuffer(c.text, &buffer, &length, &allocated), c.result);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), std::string(c.bytes));
    // The byte after the data is NUL, so decoded text can be used as a C string.
    EXPECT_EQ(buffer[length], 0);
    EXPECT_TRUE(ApiGen_DeleteBase64DecodedBuffer(&buffer, &allocated));
    // Deleting nulls the buffer and zeroes the allocated size, which is why the second delete
    // below finds nothing to free.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(allocated, 0);
    EXPECT_TRUE(ApiGen_DeleteBase64DecodedBuffer(&buffer, &allocated));  // twice is harmless
  }
}

struct EncodeCase {
  const char* label;
  const char* bytes;
  int32_t length;
  const char* text;
  // In every row this exceeds the encoded text length by 11 (0+11, 4+11, 4+11, 8+11).
  int32_t allocated;
};

constexpr EncodeCase kEncodeCases[] = {
    {"no bytes", "", 0, "", 11},
    {"two bytes", "hi", 2, "aGk=", 15},
    {"with a NUL byte", "a\0b", 3, "YQBi", 15},
    {"four bytes", "abcd", 4, "YWJjZA==", 19},
};

TEST(ApiGen, EncodedBuffersEndWithANul) {
  TestCore_Init();
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.label);
    ApiGen_Base64Buffer buffer = nullptr;
    int32_t allocated = 0;
    EXPECT_TRUE(ApiGen_CreateBase64EncodedBuffer(c.bytes, c.length, &buffer, &allocated));
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_TRUE(ApiGen_DeleteBase64EncodedBuffer(&buffer, &allocated));
    EXPECT_EQ(buffer, nullptr);
  }
  // Non-null and nonzero start values prove that a null source with a nonzero length clears both
  // outputs.
  ApiGen_Base64Buffer buffer = reinterpret_cast<char*>(0x1);
  int32_t allocated = 5;
  EXPECT_FALSE(ApiGen_CreateBase64EncodedBuffer(nullptr, 4, &buffer, &allocated));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(allocated, 0);
  // Delete accepts a null buffer pointer or a null size pointer and still returns true, unlike the
  // create and read calls below, which abort.
  EXPECT_TRUE(ApiGen_DeleteBase64EncodedBuffer(nullptr, &allocated));
  EXPECT_TRUE(ApiGen_DeleteBase64EncodedBuffer(&buffer, nullptr));
}

TEST(ApiGenDeathTest, NullOutPointersAbort) {
  TestCore_Init();
  Request request(kArguments);
  void* handle = request.get();
  const char* method = nullptr;
  int32_t hash = 0;
  int32_t number = 0;
  ApiGen_Base64Buffer buffer = nullptr;
  // A null class name aborts just as a null output does.
  EXPECT_DEATH(ApiGen_GetMethod(handle, nullptr, &method, &hash), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetMethod(handle, "Cls", nullptr, &hash), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetMethod(handle, "Cls", &method, nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetParam(handle, "Cls", "m", "three", kDictionaryTypeFloat64, nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetInt32(handle, "Cls", "m", "three", nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetBoolean(handle, "Cls", "m", "flag", nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetList(handle, "Cls", "m", "list", nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_CreateBase64DecodedBuffer("aGk=", &buffer, nullptr, &number), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_CreateBase64EncodedBuffer("hi", 2, nullptr, &number), "Pointer is NULL");
}

}  // namespace
