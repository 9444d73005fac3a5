// Tests that what the JSON writer saves always loads again: keys and values of bytes that are not
// UTF-8, surrogate halves, control bytes and NUL bytes, at the lengths where the writer's escapes,
// the reader's key limit and the Dictionary's key limit meet; and a second save writes the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "tests/core/test-support.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string Repeat(const std::string& unit, int32_t count) {
  std::string text;
  for (int32_t index = 0; index < count; ++index) text += unit;
  return text;
}

class JSONReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(JSON_Create(&json_));
    ASSERT_TRUE(Dictionary_Create(&dictionary_));
    JSON_SetDictionaryHandle(json_, dictionary_);
  }
  void TearDown() override {
    EXPECT_EQ(JSON_Release(&json_), 0);
    EXPECT_EQ(Dictionary_Release(&dictionary_), 0);
  }

  bool Load(const std::string& text) {
    return JSON_LoadBuffer(json_, text.data(), static_cast<int32_t>(text.size()));
  }
  int32_t LastError() {
    int32_t code = -1;
    JSON_GetLastError(json_, &code);
    return code;
  }
  std::string Save() {
    int32_t estimate = 0;
    if (!JSON_SaveBufferEstimate(json_, &estimate)) return "(failed)";
    std::vector<char> buffer(static_cast<size_t>(estimate) + 1);
    int32_t length = 0;
    if (!JSON_SaveBuffer(json_, buffer.data(), static_cast<int32_t>(buffer.size()), &length)) return "(failed)";
    return std::string(buffer.data(), static_cast<size_t>(length));
  }
  void* Top() {
    void* top = nullptr;
    Dictionary_SkipRootContainer(dictionary_, &top);
    return top;
  }

  // Saves what is loaded, loads that, and checks that saving and loading once more changes
  // nothing. Returns the first saved text.
  std::string SaveReloadAndCompare() {
    std::string first = Save();
    EXPECT_NE(first, "(failed)");
    EXPECT_TRUE(Load(first)) << "error " << LastError();
    std::string second = Save();
    EXPECT_EQ(second, first);
    EXPECT_TRUE(Load(second)) << "error " << LastError();
    EXPECT_EQ(Save(), second);
    return first;
  }

  void* json_ = nullptr;
  void* dictionary_ = nullptr;
};

struct ReloadCase {
  std::string label;
  std::string keyText;    // as written in the document (raw bytes or escapes)
  std::string valueText;
  std::string key;        // the key after a save and a load
  std::string value;
  bool isPrivate = false;
};

// A unit repeated count times in both the key and the value of a one-member object.
ReloadCase Repeated(const std::string& label, const std::string& unit, int32_t count, const std::string& keyUnit,
                    int32_t keyCount, const std::string& valueUnit) {
  return {label + " x" + std::to_string(count), Repeat(unit, count), Repeat(unit, count),
          Repeat(keyUnit, keyCount), Repeat(valueUnit, count)};
}

std::vector<ReloadCase> ReloadCases() {
  // Bytes of no character are written as U+FFFD, three bytes when read back: 39 of them are the
  // most a key of at most 119 bytes holds. Values have no limit and keep one U+FFFD per byte.
  const std::string surrogate = "\xED\xA0\x80";
  std::vector<ReloadCase> cases;
  for (int32_t count : {53, 54, 118, 119, 120, 317, 318}) {
    cases.push_back(Repeated("invalid byte FF", "\xFF", count, kReplacement, 39, kReplacement));
    cases.push_back(Repeated("lone continuation byte", "\x80", count, kReplacement, 39, kReplacement));
    cases.push_back(Repeated("lead byte without continuation", "\xC3", count, kReplacement, 39, kReplacement));
    // Control bytes are characters: kept whole up to the Dictionary's 119 bytes.
    cases.push_back(Repeated("raw control byte", "\x01", count, "\x01", std::min(count, 119), "\x01"));
    cases.push_back(Repeated("escaped control byte", "\\u0001", count, "\x01", std::min(count, 119), "\x01"));
    cases.push_back(Repeated("escaped escape byte", "\\u001b", count, "\x1b", std::min(count, 119), "\x1b"));
  }
  // A surrogate half is three bytes that form no character; 106 of them are the reader's 318.
  for (int32_t count : {18, 39, 40, 106}) {
    const std::string threeReplacements = Repeat(kReplacement, 3);
    cases.push_back(Repeated("raw surrogate bytes", surrogate, count, kReplacement, 39, threeReplacements));
    cases.push_back(Repeated("lone high surrogate escape", "\\ud800", count, kReplacement, 39, threeReplacements));
    cases.push_back(Repeated("lone low surrogate escape", "\\udc00", count, kReplacement, 39, threeReplacements));
  }
  // Characters are never cut in two.
  for (int32_t count : {53, 59, 60, 159}) {
    cases.push_back(Repeated("two-byte character", "\xC3\xA9", count, "\xC3\xA9", std::min(count, 59), "\xC3\xA9"));
  }
  for (int32_t count : {29, 30, 79}) {
    cases.push_back(Repeated("escaped astral character", "\\ud83d\\ude00", count, "\xF0\x9F\x98\x80",
                             std::min(count, 29), "\xF0\x9F\x98\x80"));
  }
  cases.push_back({"ascii then an invalid byte at the limit", std::string(118, 'a') + "\xFF",
                   std::string(118, 'a') + "\xFF", std::string(118, 'a'), std::string(118, 'a') + kReplacement});
  cases.push_back({"ascii then a character ending at the limit", std::string(117, 'a') + "\xC3\xA9z",
                   "v", std::string(117, 'a') + "\xC3\xA9", "v"});
  cases.push_back({"ascii then a character across the limit", std::string(118, 'a') + "\xC3\xA9",
                   "v", std::string(118, 'a'), "v"});
  cases.push_back({"NUL ends a key, not a value", "ab\\u0000cd", "ab\\u0000cd", "ab", std::string("ab\0cd", 5)});
  cases.push_back({"private key of invalid bytes", "." + Repeat("\xFF", 200), "v", Repeat(kReplacement, 39), "v",
                   true});
  cases.push_back({"private key of escaped surrogates", "." + Repeat("\\udfff", 100), "v", Repeat(kReplacement, 39),
                   "v", true});
  return cases;
}

TEST_F(JSONReloadTest, SavedDocumentsLoadAgainAndASecondCycleChangesNothing) {
  for (const ReloadCase& c : ReloadCases()) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Load("{\"" + c.keyText + "\":\"" + c.valueText + "\"}")) << "error " << LastError();
    SaveReloadAndCompare();
    int32_t count = 0;
    Dictionary_ItemGetCount(Top(), &count);
    ASSERT_EQ(count, 1);
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(Top(), &item));
    const char* key = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetKeyPtr(Top(), item, &key));
    EXPECT_EQ(std::string(key), c.key);
    EXPECT_EQ(Dictionary_ItemGetPrivate(Top(), item, nullptr), c.isPrivate);
    const char* value = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(Dictionary_ItemGetBufferPtr(Top(), item, &value, &length));
    EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.value);
  }
}

// Documents of other programs read as before: the reader's limit is on the key as decoded.
TEST_F(JSONReloadTest, ReaderKeyLimitCountsDecodedBytes) {
  EXPECT_TRUE(Load("{\"" + Repeat("\\ud800", 106) + "\":1}"));  // 318 bytes
  EXPECT_FALSE(Load("{\"" + Repeat("\\ud800", 107) + "\":1}"));  // 321 bytes
  EXPECT_EQ(LastError(), kJSONErrorFieldType);
  EXPECT_TRUE(Load("{\"" + Repeat("\\u0001", 318) + "\":1}"));  // 1908 bytes of text, 318 decoded
  EXPECT_FALSE(Load("{\"" + Repeat("\x01", 319) + "\":1}"));
  EXPECT_EQ(LastError(), kJSONErrorFieldType);
}

// Dictionaries made by code rather than by the reader: every byte value as the whole longest key
// and as a value, NUL bytes in values included.
TEST_F(JSONReloadTest, EveryByteAsLongestKeyAndAsValueLoadsAgain) {
  for (int32_t byte = 1; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    Dictionary_Reset(dictionary_);
    void* object = nullptr;
    void* item = nullptr;
    Dictionary_Add(dictionary_, nullptr, &item);
    Dictionary_ItemSetType(dictionary_, item, kDictionaryTypeDictionary);
    Dictionary_ItemGetDictionaryHandle(dictionary_, item, &object);
    std::string key(kDictionaryMaxKeyLength, static_cast<char>(byte));
    std::string value = key + std::string(1, '\0') + key;
    ASSERT_TRUE(Dictionary_SetStringByKey(object, key.c_str(), "x"));
    Dictionary_Add(object, "v", &item);
    Dictionary_ItemSetType(object, item, kDictionaryTypeString);
    Dictionary_ItemSetBuffer(object, item, value.data(), static_cast<int32_t>(value.size()));
    SaveReloadAndCompare();
    int32_t count = 0;
    Dictionary_ItemGetCount(Top(), &count);
    EXPECT_EQ(count, 2);
    const char* text = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(Dictionary_GetBufferPtrByKey(Top(), "v", &text, &length));
    // A value keeps every byte; those of no character each become one U+FFFD.
    EXPECT_EQ(length, byte < 0x80 ? 2 * kDictionaryMaxKeyLength + 1 : 6 * kDictionaryMaxKeyLength + 1);
  }
}

// A tree of n containers, one inside the other, under a root holding one keyless item (the
// document's value) or one keyed item (wrapped in an object of its own).
void* NestedTree(int32_t containers, bool keyedRoot) {
  void* root = nullptr;
  Dictionary_Create(&root);
  void* level = root;
  for (int32_t index = 0; index < containers; ++index) {
    void* item = nullptr;
    Dictionary_Add(level, index == 0 && !keyedRoot ? nullptr : "k", &item);
    Dictionary_ItemSetType(level, item, kDictionaryTypeDictionary);
    Dictionary_ItemGetDictionaryHandle(level, item, &level);
  }
  void* item = nullptr;
  Dictionary_AddString(level, "leaf", "v", &item);
  return root;
}

bool CollectLine(void* user, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(line, sizeof(line), format, arguments);
  va_end(arguments);
  static_cast<std::string*>(user)->append(line).append("\n");
  return true;
}

// The reader takes 31 containers; a tree the writer would put deeper is not written at all.
TEST_F(JSONReloadTest, TreesNestedPastTheReaderAreNotSaved) {
  const struct {
    int32_t containers;
    bool keyedRoot;  // the writer wraps the root in one more object
    bool saves;
  } cases[] = {{31, false, true}, {32, false, false}, {30, true, true}, {31, true, false}, {200, false, false}};
  std::string logged;
  JSON_SetLogCallback(json_, &logged, CollectLine);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.containers) + (c.keyedRoot ? " under a keyed root" : ""));
    void* tree = NestedTree(c.containers, c.keyedRoot);
    JSON_SetDictionaryHandle(json_, tree);
    int32_t length = -1;
    logged.clear();
    EXPECT_EQ(JSON_SaveBufferEstimate(json_, &length), c.saves);
    if (c.saves) {
      std::string saved = Save();
      JSON_SetDictionaryHandle(json_, dictionary_);
      EXPECT_TRUE(Load(saved)) << "error " << LastError();
      EXPECT_EQ(Save(), saved);
    } else {
      EXPECT_EQ(length, 0);  // nothing at all is written
      EXPECT_NE(logged.find("Unable to save, containers nest more than 31 deep"), std::string::npos) << logged;
    }
    JSON_SetDictionaryHandle(json_, dictionary_);
    Dictionary_Release(&tree);
  }
}

// A refused save must not cost the file it would have replaced: a settings file stays readable.
TEST_F(JSONReloadTest, ARefusedFileSaveLeavesTheFileAsItWas) {
  TestTempDir directory;
  const std::string path = directory.File("settings.json");
  const std::string old = "{\"kept\": 1}";
  FILE* out = fopen(path.c_str(), "we");
  ASSERT_NE(out, nullptr);
  fputs(old.c_str(), out);
  fclose(out);
  auto readBack = [&] {
    FILE* in = fopen(path.c_str(), "re");
    if (in == nullptr) return std::string("(missing)");
    char content[256] = {0};
    size_t got = fread(content, 1, sizeof(content), in);
    fclose(in);
    return std::string(content, got);
  };
  void* tree = NestedTree(32, false);
  JSON_SetDictionaryHandle(json_, tree);
  EXPECT_FALSE(JSON_SaveFile(json_, path.c_str()));
  EXPECT_EQ(readBack(), old);
  JSON_SetDictionaryHandle(json_, dictionary_);
  Dictionary_Release(&tree);
  // A save that succeeds replaces the whole file, tail included.
  ASSERT_TRUE(Load("[1]"));
  JSON_SetMinify(json_, true);
  ASSERT_TRUE(JSON_SaveFile(json_, path.c_str()));
  EXPECT_EQ(readBack(), "[1]");
}

}  // namespace
