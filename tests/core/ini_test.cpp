// Tests of the Ini object: the two-level mapping, untrimmed keys and values, escapes, comments,
// repeated sections and keys, the failures with their line numbers, the longest line, UTF-16 in
// both byte orders with and without a mark, the writer's form, the names it refuses because they
// would not read back, and save -> load round trips in every encoding.
#include "core/ini.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/str.h"
#include "core/strw.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::ReadWhole;
using fstest::WriteWhole;

// key=value for Strings, key{...} for sections, other types with their type number.
std::string Shape(void* dictionary) {
  // Items are joined by "|", a missing key shows as "_", and sections recurse in braces; a=1
  // followed by section s holding b=2 gives "a=1|s{b=2}".
  std::string shape;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    if (!shape.empty()) shape += "|";
    const char* key = nullptr;
    shape += Dictionary_ItemGetKeyPtr(dictionary, item, &key) ? key : "_";
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    // A non-null child handle marks a section; anything else is read as a value buffer.
    if (child != nullptr) {
      shape += "{" + Shape(child) + "}";
      continue;
    }
    const char* text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
    // Uses the reported length rather than reading to a terminator.
    shape += "=" + std::string(text != nullptr ? text : "", static_cast<size_t>(length));
  }
  return shape;
}

// UTF-8 text as UTF-16 code units in the given byte order.
std::string Utf16(const std::string& text, bool bigEndian) {
  std::string out;
  const char* cursor = text.c_str();
  const char* end = cursor + text.size();
  while (cursor < end) {
    char16_t units[2];
    int32_t count = 0;
    int32_t consumed = 0;
    // One UTF-8 character per step; count is 1, or 2 for a character outside the basic plane, and
    // consumed is the number of UTF-8 bytes used.
    CharUtf8_ConvertToUtf16(cursor, units, &count, &consumed);
    for (int32_t index = 0; index < count; ++index) {
      char high = static_cast<char>(units[index] >> 8);
      char low = static_cast<char>(units[index] & 0xFF);
      // The unit 0x00E9 is written as bytes 00 E9 big-endian and as E9 00 little-endian.
      out += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    cursor += consumed;
  }
  return out;
}

// The base fixture makes the Ini, connects it to dictionary_ and gathers logged lines in log_.
class IniTest : public DocumentReaderTest<Ini_Create, Ini_Release, Ini_SetDictionaryHandle,
                                        Ini_SetLogCallback> {
 protected:
  bool Load(const std::string& bytes) {
    // Cleared so Logged sees only the lines from this load.
    log_.clear();
    MemoryStream memory = DocumentTest_MemoryStreamWith(bytes);
    Stream* stream = nullptr;
    MemoryStream_GetStreamHandle(memory, &stream);
    bool result = Ini_LoadStream(ini_, stream);
    MemoryStream_Release(&memory);
    return result;
  }
  std::string LoadShape(const std::string& bytes) {
    // Loading adds to whatever the dictionary holds, as the refused-save test shows with
    // "good=v|good=v", so it is emptied first.
    Dictionary_Reset(dictionary_);
    if (!Load(bytes)) return "(failed)";
    return Shape(dictionary_);
  }
  // What the writer writes, or "(refused)".
  std::string Save() {
    log_.clear();
    MemoryStream memory = nullptr;
    MemoryStream_Create(&memory);
    // Auto-grow lets the writer write any length into memory.
    MemoryStream_SetAutoGrow(memory, true);
    Stream* stream = nullptr;
    MemoryStream_GetStreamHandle(memory, &stream);
    bool saved = Ini_SaveStream(ini_, stream);
    std::string bytes = DocumentTest_MemoryStreamBytes(memory);
    MemoryStream_Release(&memory);
    return saved ? bytes : "(refused)";
  }
  bool Logged(const std::string& piece) const { return DocumentTest_AnyLineHolds(log_, piece); }

  // A reference to handle_, so the base fixture's create and release act on the same Ini.
  void*& ini_ = handle_;
};

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

struct ReadCase {
  const char* label;
  const char* text;
  const char* shape;
};

// The escape cases show \t, \r, \\, \: and \; being decoded, while an unknown escape such as \q
// and a trailing backslash are kept as written.
const ReadCase kReadCases[] = {
    {"top-level values and a section", "a=1\r\n[s]\r\nb=2\r\n", "a=1|s{b=2}"},
    {"keys and values are not trimmed", "key = value \n", "key = value "},
    {"escapes in values", "a=a\\tb\nb=\\\\n\nc=x\\:y\\;z\\r\nd=\\q\ne=end\\", "a=a\tb|b=\\n|c=x:y;z\r|d=\\q|e=end\\"},
    {"an escaped backslash does not escape again", "a=\\\\\\\\t", "a=\\\\t"},
    {"empty key ignored, empty value is an empty text", "=y\nx=\n", "x="},
    {"comments and blank lines leave nothing", "; note\n\n\r\n;[x]\na=1\n", "a=1"},
    {"a value that begins with ';' is stored", "a=;not a comment\n", "a=;not a comment"},
    {"a section twice is one section; a key twice is two items", "[s]\na=1\n[t]\nb=2\n[s]\na=3\n",
     "s{a=1|a=3}|t{b=2}"},
    {"section names are not trimmed and end at the first ']'", "[ s ]x]\na=1\n", " s {a=1}"},
    {"the first '=' splits", "a=b=c\n", "a=b=c"},
    {"lines end at CR, LF or both", "a=1\rb=2\nc=3\r\nd=4", "a=1|b=2|c=3|d=4"},
    {"UTF-8 passes through", "k\xC3\xA9y=caf\xC3\xA9 \xF0\x9F\x98\x80\n", "k\xC3\xA9y=caf\xC3\xA9 \xF0\x9F\x98\x80"},
};

TEST_F(IniTest, TextMapsOntoTwoLevels) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LoadShape(c.text), c.shape);
  }
}

struct FailureCase {
  const char* label;
  const char* text;
  const char* message;
  const char* kept;
};

const FailureCase kFailureCases[] = {
    {"text without '='", "a=1\n\n; c\nplain text\nb=2\n", "Malformed key/value pair format [plain text @ Line 3]",
     "a=1"},
    {"header without ']'", "a=1\n[s\nb=2\n", "Malformed section header [[s @ Line 2]", "a=1"},
    {"a line of blanks is not a blank line", "a=1\n   \n", "Malformed key/value pair format [    @ Line 2]", "a=1"},
};

TEST_F(IniTest, FailuresNameTheLineAndKeepWhatCameBefore) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(dictionary_);
    EXPECT_FALSE(Load(c.text));
    // On a failed check the last logged line is printed, to show which message appeared instead.
    EXPECT_TRUE(Logged(c.message)) << (log_.empty() ? "" : log_.back());
    EXPECT_EQ(Shape(dictionary_), c.kept);
  }
}

TEST_F(IniTest, TheLongestLineIs8191Bytes) {
  std::string fits = "k=" + std::string(8191 - 2, 'v');
  EXPECT_EQ(LoadShape(fits + "\n"), fits);
  std::string tooLong = "k=" + std::string(8192 - 2, 'v');
  EXPECT_EQ(LoadShape("a=1\n" + tooLong + "\n"), "(failed)");
  EXPECT_TRUE(Logged("Line too long [8191 @ Line 2]"));
  // Escapes count once, as they are read.
  std::string escaped = "k=" + std::string(8189, 'v');
  // Replacing one 'v' with the two bytes "\\t" makes 8192 raw bytes, but the escape counts once as
  // read, so the line still fits at 8191.
  escaped.replace(3, 1, "\\t");
  EXPECT_NE(LoadShape(escaped + "\n"), "(failed)");
  // Multi-byte characters count by their UTF-8 bytes, in UTF-16 input too.
  std::string wide = "k=" + std::string(8187, 'v') + "\xC3\xA9";
  EXPECT_NE(LoadShape(wide), "(failed)");
  // With a second é the line is 8193 UTF-8 bytes but only 8191 UTF-16 units; it still fails, so
  // the limit is applied to the UTF-8 size.
  EXPECT_EQ(LoadShape(std::string("\xFF\xFE") + Utf16(wide + "\xC3\xA9", false)), "(failed)");
}

TEST_F(IniTest, UTF16InBothOrdersWithOrWithoutAMark) {
  const std::string text = "a=1\r\n[s\xC3\xA9]\r\nb=\xF0\x9F\x98\x80 caf\xC3\xA9\r\n";
  const std::string expected = LoadShape(text);
  ASSERT_EQ(expected, "a=1|s\xC3\xA9{b=\xF0\x9F\x98\x80 caf\xC3\xA9}");
  int32_t encoding = -1;
  Ini_GetBOM(ini_, &encoding);
  // Plain UTF-8 without a mark reports encoding 0.
  EXPECT_EQ(encoding, 0);
  struct EncodingCase {
    const char* label;
    std::string bytes;
    int32_t encoding;
  } cases[] = {
      {"UTF-16 LE with FF FE", std::string("\xFF\xFE") + Utf16(text, false), STREAM_BOM_UTF16LE},
      {"UTF-16 BE with FE FF", std::string("\xFE\xFF") + Utf16(text, true), STREAM_BOM_UTF16BE},
      {"UTF-16 LE without a mark", Utf16(text, false), STREAM_UTF16LE},
      {"UTF-16 BE without a mark", Utf16(text, true), STREAM_UTF16BE},
      {"UTF-8 with a mark", std::string("\xEF\xBB\xBF") + text, STREAM_BOM_UTF8},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LoadShape(c.bytes), expected);
    Ini_GetBOM(ini_, &encoding);
    EXPECT_EQ(encoding, c.encoding);
    // Saved in the encoding found: the same bytes (this text is in the writer's form).
    std::string canonical = "a=1\r\n\r\n[s\xC3\xA9]\r\nb=\xF0\x9F\x98\x80 caf\xC3\xA9\r\n\r\n";
    // Takes the mark bytes back from the input: 3 for the UTF-8 mark, 2 for codes of at least
    // 0xFEFF, which here are the marked UTF-16 forms, and none for the unmarked ones.
    std::string mark = c.bytes.substr(0, c.encoding == STREAM_BOM_UTF8 ? 3 : (c.encoding >= 0xFEFF ? 2 : 0));
    bool utf16 = c.encoding != STREAM_BOM_UTF8;
    std::string body = utf16 ? Utf16(canonical, c.encoding == STREAM_BOM_UTF16BE || c.encoding == STREAM_UTF16BE)
                             : canonical;
    // Save writes in the encoding the last load detected, mark included.
    EXPECT_EQ(Save(), mark + body);
  }
}

TEST_F(IniTest, WithoutADictionaryTheTextIsOnlyChecked) {
  // With no dictionary a load only checks the text and reports the first failure.
  Ini_SetDictionaryHandle(ini_, nullptr);
  EXPECT_TRUE(Load("a=1\n[s]\nb=2\n"));
  EXPECT_FALSE(Load("[s\n"));
  Ini_SetDictionaryHandle(ini_, dictionary_);
  // Nothing from the checked loads reaches the dictionary once it is connected again.
  EXPECT_EQ(Shape(dictionary_), "");
}

TEST_F(IniTest, VerboseLoadsTellWhatTheyFound) {
  Ini_SetVerbose(ini_, true);
  EXPECT_TRUE(Ini_GetVerbose(ini_));
  ASSERT_TRUE(Load("; hello\n[s]\nk=v\nc=;x\n"));
  EXPECT_TRUE(Logged("Found comment [ hello @ Line 1]"));
  EXPECT_TRUE(Logged("Found section [[s @ Line 2]"));
  EXPECT_TRUE(Logged("Found parameter [k=v @ Line 3]"));
  // A line whose value begins with ';' is also logged in verbose mode as a comment under its key.
  EXPECT_TRUE(Logged("Found comment [c @ Line 4]"));
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

TEST_F(IniTest, TheWritersForm) {
  // Shows the writer's rules: tab, line feed and backslash are escaped while ';' and ':' are not;
  // a leading '.' is dropped from a key; a keyless item and any section inside a section are left
  // out; an empty section still gets its header.
  void* item = nullptr;
  void* section = nullptr;
  Dictionary_AddString(dictionary_, "a", "x\ty\n\\z;:", &item);
  Dictionary_AddBoolean(dictionary_, "b", true, &item);
  Dictionary_AddNull(dictionary_, "n", &item);
  Dictionary_AddInt64(dictionary_, "i", -5, &item);
  Dictionary_AddString(dictionary_, ".private", "p", &item);
  Dictionary_AddString(dictionary_, nullptr, "keyless", &item);
  Dictionary_AddDictionary(dictionary_, "s", &section, &item);
  Dictionary_AddString(section, "k", "v", &item);
  void* deeper = nullptr;
  Dictionary_AddDictionary(section, "deeper", &deeper, &item);
  Dictionary_AddString(deeper, "lost", "1", &item);
  Dictionary_AddDictionary(dictionary_, "empty", &section, &item);
  Dictionary_AddDictionary(dictionary_, "t", &section, &item);
  Dictionary_AddString(section, "e", "", &item);
  EXPECT_EQ(Save(), "a=x\\ty\\n\\\\z;:\r\nb=true\r\nn=null\r\ni=-5\r\nprivate=p\r\n\r\n"
                    "[s]\r\nk=v\r\n\r\n[empty]\r\n\r\n[t]\r\ne=\r\n\r\n");
  // The line ending set here replaces CRLF in every written line, the closing empty line included.
  Ini_SetLineEnding(ini_, "\n");
  Dictionary_Reset(dictionary_);
  Dictionary_AddString(dictionary_, "a", "1", &item);
  EXPECT_EQ(Save(), "a=1\n\n");
}

struct RefusedCase {
  const char* label;
  const char* key;      // a top-level key, or null
  const char* section;  // a section name, or null
  const char* message;
};

// "same" used both as a key and as a section name is refused, because the loaded file would hold
// one name twice.
const RefusedCase kRefusedCases[] = {
    {"'=' in a key", "a=b", nullptr, "Key would not read back [a=b] ('=')"},
    {"line break in a key", "a\nb", nullptr, "(line break)"},
    {"carriage return in a key", "a\rb", nullptr, "(line break)"},
    {"a key read as a comment", ";a", nullptr, "(leading ';' or '[')"},
    {"a key read as a header", "[a", nullptr, "(leading ';' or '[')"},
    {"an escape in a key", "a\\tb", nullptr, "(escape sequence)"},
    {"']' in a section", nullptr, "a]b", "Section name would not read back [a]b] (']')"},
    {"line break in a section", nullptr, "s\nt", "(line break)"},
    {"empty section name", nullptr, "", "(empty)"},
    {"a section named as a top-level value", "same", "same", "(name used before)"},
};

TEST_F(IniTest, NamesThatWouldNotReadBackAreRefused) {
  for (const RefusedCase& c : kRefusedCases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(dictionary_);
    void* item = nullptr;
    void* section = nullptr;
    if (c.key != nullptr) Dictionary_AddString(dictionary_, c.key, "v", &item);
    if (c.section != nullptr) {
      Dictionary_AddDictionary(dictionary_, c.section, &section, &item);
      Dictionary_AddString(section, "k", "v", &item);
    }
    EXPECT_EQ(Save(), "(refused)");
    EXPECT_TRUE(Logged(c.message)) << (log_.empty() ? "" : log_.back());
  }
  // Fine as they are: ']' in a key, '=' in a section name, ';' and '[' inside a key, and blanks at
  // either end of a key or a section name (the reader trims nothing).
  Dictionary_Reset(dictionary_);
  void* item = nullptr;
  void* section = nullptr;
  Dictionary_AddString(dictionary_, "a]b", "1", &item);
  Dictionary_AddString(dictionary_, "c;[d", "2", &item);
  Dictionary_AddString(dictionary_, " lead", "3", &item);
  Dictionary_AddString(dictionary_, "tab\t", "4", &item);
  Dictionary_AddString(dictionary_, " ;[", "5", &item);
  Dictionary_AddDictionary(dictionary_, "x=y", &section, &item);
  Dictionary_AddString(section, "k\\", "v", &item);
  Dictionary_AddDictionary(dictionary_, "s ", &section, &item);
  Dictionary_AddString(section, "key ", " value", &item);
  std::string written = Save();
  EXPECT_EQ(LoadShape(written), "a]b=1|c;[d=2| lead=3|tab\t=4| ;[=5|x=y{k\\=v}|s {key = value}");
}

// What the reader read the writer writes back: blanks around '=' stay with the key and the value,
// so changing one value leaves every other line as it was, byte for byte.
TEST_F(IniTest, AFileOfBlankedPairsChangedInOneValueKeepsEveryOtherLine) {
  // Blanks around '=' stay in the key and the value, so the keys read here are "version " and "
  // path " and their values begin with a blank.
  const std::string before = "name = Tarnwell\r\nchannel\t= beta \r\n\r\n[app]\r\nversion = 7.1\r\n"
                             " path = /opt/t w\r\n\r\n[ spaced ]\r\nx = 1\r\n\r\n";
  ASSERT_TRUE(Load(before));
  void* app = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(dictionary_, "app", &app));
  // The key keeps its trailing blank and the new value its leading blank, as the reader stored
  // them.
  ASSERT_TRUE(Dictionary_SetStringByKey(app, "version ", " 8.0"));
  std::string expected = before;
  expected.replace(expected.find("7.1"), 3, "8.0");
  EXPECT_EQ(Save(), expected) << (log_.empty() ? "" : log_.back());
}

TEST_F(IniTest, TwoSectionsOfOneNameAndOverlongLinesAreRefused) {
  void* item = nullptr;
  void* section = nullptr;
  Dictionary_AddDictionary(dictionary_, "s", &section, &item);
  Dictionary_AddDictionary(dictionary_, "s", &section, &item);
  EXPECT_EQ(Save(), "(refused)");
  EXPECT_TRUE(Logged("Section name would not read back [s] (name used before)"));
  Dictionary_Reset(dictionary_);
  // "k=" plus 8189 bytes gives 8191, which fits; "l=" plus 8190 gives 8192, which is refused.
  Dictionary_AddString(dictionary_, "k", std::string(8189, 'v').c_str(), &item);
  EXPECT_NE(Save(), "(refused)");
  Dictionary_AddString(dictionary_, "l", std::string(8190, 'v').c_str(), &item);
  EXPECT_EQ(Save(), "(refused)");
  EXPECT_TRUE(Logged("Line too long to read back [l]"));
}

TEST_F(IniTest, ARefusedSaveLeavesTheFileAsItWas) {
  TestTempDir dir;
  std::string path = dir.File("kept.ini");
  WriteWhole(path, "old=1\r\n");
  void* item = nullptr;
  Dictionary_AddString(dictionary_, "bad=key", "v", &item);
  // The refused save stops before writing, so the old content is still there.
  EXPECT_FALSE(Ini_SaveFile(ini_, path.c_str()));
  EXPECT_EQ(ReadWhole(path), "old=1\r\n");
  Dictionary_Reset(dictionary_);
  Dictionary_AddString(dictionary_, "good", "v", &item);
  // The old content is longer than the new, so the exact match shows the save replaced the whole
  // file.
  WriteWhole(path, std::string(100, 'x'));
  EXPECT_TRUE(Ini_SaveFile(ini_, path.c_str()));
  EXPECT_EQ(ReadWhole(path), "good=v\r\n\r\n");
  EXPECT_TRUE(Ini_LoadFile(ini_, path.c_str()));
  // Loading into a dictionary that already holds "good" adds a second item; nothing is cleared
  // first.
  EXPECT_EQ(Shape(dictionary_), "good=v|good=v");
}

// Generated Dictionaries: save -> load gives the same tree, in every encoding.
class IniMaker {
 public:
  // A seeded generator, so the same seed always rebuilds the same dictionary.
  explicit IniMaker(uint32_t seed) : random_(seed) {}

  std::string Text(bool name) {
    static const char* const kPieces[] = {"a", "b c", "\\", "\\n", "\\t", "\t", "\n", "\r", ";", ":", "=", "[", "]",
                                          "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\"q\"", "#", "."};
    // Names begin with "k", so they are never empty and never begin with ';' or '['.
    std::string text = name ? "k" : "";
    int count = static_cast<int>(random_() % 4);
    for (int index = 0; index < count; ++index) {
      const char* piece = kPieces[random_() % std::size(kPieces)];
      // Names keep to what reads back.
      if (name && (strchr(piece, '\\') || strpbrk(piece, "=\n\r\t]") || piece[0] == ' ')) continue;
      text += piece;
    }
    return text;
  }

  void Fill(void* dictionary) {
    void* item = nullptr;
    int values = static_cast<int>(random_() % 4);
    for (int index = 0; index < values; ++index) {
      // The index suffix keeps the keys of one level distinct, since pieces contain no digits, and
      // the "k" prefix keeps them apart from the "s" section names.
      Dictionary_AddString(dictionary, (Text(true) + std::to_string(index)).c_str(), Text(false).c_str(), &item);
    }
    int sections = static_cast<int>(random_() % 3);
    for (int index = 0; index < sections; ++index) {
      void* section = nullptr;
      Dictionary_AddDictionary(dictionary, ("s" + std::to_string(index) + Text(true)).c_str(), &section, &item);
      int count = static_cast<int>(random_() % 4);
      for (int entry = 0; entry < count; ++entry) {
        Dictionary_AddString(section, (Text(true) + std::to_string(entry)).c_str(), Text(false).c_str(), &item);
      }
    }
  }

 private:
  std::mt19937 random_;
};

TEST_F(IniTest, SaveThenLoadGivesTheSameTreeInEveryEncoding) {
  // Six encodings over 60 seeds give the 360 comparisons checked at the end.
  const int32_t encodings[] = {0, STREAM_BOM_UTF8, STREAM_BOM_UTF16LE, STREAM_BOM_UTF16BE,
                               STREAM_UTF16LE, STREAM_UTF16BE};
  int compared = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Dictionary_Reset(dictionary_);
    IniMaker maker(seed);
    maker.Fill(dictionary_);
    std::string before = Shape(dictionary_);
    for (int32_t encoding : encodings) {
      SCOPED_TRACE(std::to_string(seed) + " / " + std::to_string(encoding));
      // Rebuilt from the seed, saved and loaded back.
      Dictionary_Reset(dictionary_);
      // LoadShape empties the dictionary, so the tree is rebuilt from the seed for each encoding.
      IniMaker again(seed);
      again.Fill(dictionary_);
      Ini_SetBOM(ini_, encoding);
      std::string written = Save();
      ASSERT_NE(written, "(refused)") << (log_.empty() ? "" : log_.back());
      EXPECT_EQ(LoadShape(written), before) << written;
      int32_t found = -1;
      Ini_GetBOM(ini_, &found);
      // An empty output holds no bytes to detect an encoding from, so only non-empty output is
      // checked.
      if (!written.empty()) {
        EXPECT_EQ(found, encoding);
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, 360);
}

TEST_F(IniTest, DeleteEmptiesTheDictionaryAndDumpUsesTheLog) {
  ASSERT_TRUE(Load("a=1\n[s]\nb=2\n"));
  EXPECT_TRUE(Ini_Dump(ini_));
  EXPECT_TRUE(Logged("a"));
  // Release returns the remaining count: 1 after the extra reference is dropped.
  void* second = Ini_AddRef(ini_);
  EXPECT_EQ(Ini_Release(&second), 1);
  void* other = nullptr;
  ASSERT_TRUE(Ini_Create(&other));
  Ini_SetDictionaryHandle(other, dictionary_);
  // Releasing the last reference to an Ini empties the dictionary connected to it, even though the
  // fixture's Ini shares that dictionary.
  EXPECT_EQ(Ini_Release(&other), 0);
  EXPECT_EQ(Shape(dictionary_), "");
}

TEST_F(IniTest, AMissingFileIsLoggedOnlyWhenVerbose) {
  TestTempDir dir;
  std::string missing = dir.File("missing.ini");
  log_.clear();
  EXPECT_FALSE(Ini_LoadFile(ini_, missing.c_str()));
  // Without verbose mode a missing file fails silently.
  EXPECT_FALSE(Logged("Unable to open file"));
  Ini_SetVerbose(ini_, true);
  EXPECT_FALSE(Ini_LoadFile(ini_, missing.c_str()));
  EXPECT_TRUE(Logged("Unable to open file (" + missing + ")"));
}

TEST(IniDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(Ini_SetBOM(nullptr, 0), "Pointer is NULL");
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  EXPECT_DEATH(Ini_Reset(dictionary), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
  void* ini = nullptr;
  ASSERT_TRUE(Ini_Create(&ini));
  EXPECT_DEATH(Ini_SetLineEnding(ini, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Ini_LoadStream(ini, nullptr), "Pointer is NULL");
  Ini_Release(&ini);
}

}  // namespace
