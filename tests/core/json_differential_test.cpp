// Differential tests of the JSON object against Python's json module and jq: a corpus of valid
// documents (the fixtures plus generated ones) must read to the same values here as in Python,
// and every document the writer writes must be accepted by jq and read back by Python unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Prints one line per file: the document's value in a canonical form that keeps object member
// order and duplicates, strings as hex of their UTF-8 bytes, integers in decimal and other
// numbers as the hex of their IEEE double. "clean" replaces what is not valid UTF-8 (lone
// surrogate halves) with U+FFFD per byte, as a writer of valid UTF-8 must.
constexpr char kCanonicalScript[] = R"PY(
import json, struct, sys
mode = sys.argv[1]
class Members:
    def __init__(self, pairs):
        self.pairs = pairs
def text(value):
    data = value.encode('utf-8', 'surrogatepass')
    if mode == 'clean':
        data = data.decode('utf-8', 'replace').encode('utf-8')
    return 's' + data.hex()
def canonical(value):
    if value is None: return 'n'
    if value is True: return 't'
    if value is False: return 'f'
    if isinstance(value, int): return 'i' + str(value)
    if isinstance(value, float): return 'd' + struct.pack('>d', value).hex()
    if isinstance(value, str): return text(value)
    if isinstance(value, list): return '[' + ','.join(canonical(member) for member in value) + ']'
    if isinstance(value, Members):
        return '{' + ','.join(text(key) + ':' + canonical(member) for key, member in value.pairs) + '}'
    raise TypeError(type(value))
for path in sys.argv[2:]:
    try:
        with open(path, 'rb') as document:
            value = json.loads(document.read().decode('utf-8'), object_pairs_hook=Members)
        print(canonical(value))
    except Exception as error:
        print('ERROR ' + type(error).__name__ + ' ' + str(error).replace('\n', ' '))
)PY";

using CommandResult = DocumentCommandResult;

// jq reads several files as one stream of values, so each file is checked by a jq of its own
// (a few at a time).
void ExpectJqAccepts(const std::vector<std::string>& paths) {
  // The shell pipeline is built as one command. printf writes each quoted path followed by a NUL
  // byte, so xargs -0 keeps paths with spaces or quotes whole. xargs then runs up to four jq
  // processes at once, each on one file.
  std::string command = "printf '%s\\0'";
  for (const std::string& path : paths) command += " " + DocumentTest_ShellQuote(path);
  // sh -c receives the path as $0. jq's own output and errors are discarded, and only a path jq
  // rejected is echoed, so each stdout line names exactly one refused file.
  command += " | xargs -0 -n 1 -P 4 sh -c 'jq . \"$0\" > /dev/null 2>&1 || echo \"$0\"'";
  // The status only shows that the pipeline ran. Refusals of single files show up as lines, and
  // each of them becomes a separate failure.
  CommandResult refused = DocumentTest_RunCommand(command);
  EXPECT_EQ(refused.status, 0);
  for (const std::string& path : refused.lines) ADD_FAILURE() << "jq refused " << path;
}

// argv[1] of the embedded script is the mode ("raw" or "clean") and the rest are paths. Python
// prints one line per path in argument order, so lines[i] belongs to paths[i].
CommandResult RunPython(const char* mode, const std::vector<std::string>& paths) {
  std::string command = "python3 -c " + DocumentTest_ShellQuote(kCanonicalScript) + " " + mode;
  for (const std::string& path : paths) command += " " + DocumentTest_ShellQuote(path);
  return DocumentTest_RunCommand(command);
}

// ---------------------------------------------------------------------------------------------
// The same canonical form, from a Dictionary
// ---------------------------------------------------------------------------------------------

std::string CanonicalNumber(std::string_view text) {
  // Text without '.', 'e' or 'E' is taken as an integer and written the way Python's 'i' +
  // str(int) writes it. Working on the text keeps integers longer than 64 bits exact, like the 20
  // to 39 digit ones the generator makes. Examples: "-007" gives "i-7", and "-0" gives "i0".
  if (text.find_first_of(".eE") == std::string_view::npos) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits == "0") negative = false;
    return "i" + std::string(negative ? "-" : "") + std::string(digits);
  }
  // Any other number goes through strtod, and its 64 bits are printed as 16 hex digits. PRIx64
  // prints the value most significant digit first, which matches Python's struct.pack('>d'). For
  // example, 0.5 has the bits 0x3FE0000000000000 and gives "d3fe0000000000000".
  double value = strtod(std::string(text).c_str(), nullptr);
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(bits));
  // 16 hex digits and the terminating NUL fit in 20 bytes.
  char hex[20];
  snprintf(hex, sizeof(hex), "%016" PRIx64, bits);
  return std::string("d") + hex;
}

// Declared ahead because CanonicalMembers and Canonical call each other for nested containers.
std::string Canonical(void* dictionary, void* item);

// Items are visited in stored order and joined with commas. With keyed set, each item is written
// as "s" plus the hex of its key, then ':' and the value, which matches the Python Members pairs,
// duplicates included.
std::string CanonicalMembers(void* container, bool keyed) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    if (!out.empty()) out += ",";
    if (keyed) {
      const char* key = nullptr;
      Dictionary_ItemGetKeyPtr(container, item, &key);
      // A missing key is written as the empty key.
      out += "s" + TestHex(key != nullptr ? key : "") + ":";
    }
    out += Canonical(container, item);
  }
  return out;
}

// Produces the same token grammar as the Python script, from the item's type and its text buffer.
std::string Canonical(void* dictionary, void* item) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  const char* text = "";
  int32_t length = 0;
  // Every type reads its buffer. Container items and items without text give a null pointer, which
  // the next line turns into an empty view.
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  std::string_view value(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(length) : 0);
  void* child = nullptr;
  switch (type) {
    case kDictionaryTypeNull: return "n";
    // Booleans are compared by their stored text.
    case kDictionaryTypeBoolean: return value == "true" ? "t" : "f";
    // The reader stores every JSON number as Float64 with its text kept, so CanonicalNumber
    // decides between integer and double from that text, as Python does.
    case kDictionaryTypeFloat64: return CanonicalNumber(value);
    // The bytes are hexed exactly as stored. In raw mode Python keeps lone surrogates through
    // 'surrogatepass', so they compare as the three-byte forms the reader stores.
    case kDictionaryTypeString: return "s" + TestHex(value);
    case kDictionaryTypeList:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "[" + CanonicalMembers(child, false) + "]";
    case kDictionaryTypeDictionary:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "{" + CanonicalMembers(child, true) + "}";
    // An unexpected type gives "?" and the type number. That can never equal a Python line, so the
    // mismatch shows in the failure.
    default: return "?" + std::to_string(type);
  }
}

// The document's value: the one keyless item of the root.
std::string CanonicalDocument(void* root) {
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  void* item = nullptr;
  // A loaded document's root holds exactly one keyless item. Any other count returns a message
  // that cannot equal a Python line.
  if (count != 1 || !Dictionary_ItemGetFirst(root, &item)) return "(root holds " + std::to_string(count) + " items)";
  return Canonical(root, item);
}

// ---------------------------------------------------------------------------------------------
// Generated documents
// ---------------------------------------------------------------------------------------------

class DocumentGenerator {
 public:
  // With a fixed seed, mt19937 gives the same documents on every run, so a failure can be
  // reproduced.
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  // maxDepth_ and breadth_ are set per call and read by Value's recursion. The top-level value is
  // a container seven times in eight (Pick(8) != 0), and it is surrounded by random whitespace.
  std::string Document(int32_t maxDepth, int32_t breadth) {
    maxDepth_ = maxDepth;
    breadth_ = breadth;
    std::string out = Space();
    Value(out, 0, Pick(8) != 0);
    out += Space();
    return out;
  }

  // A chain of containers exactly depth deep around one number.
  std::string Chain(int32_t depth) {
    std::string out;
    std::string closing;
    for (int32_t level = 0; level < depth; ++level) {
      bool array = Pick(2) == 0;
      // Arrays open with "[" and objects with a key and a colon. Each closer is put at the front
      // of closing, so closers come out innermost first. Example: depth 2 choosing an array then
      // an object opens "[{key:" and closing is "}]".
      out += array ? "[" + Space() : "{" + Key() + ":" + Space();
      closing.insert(closing.begin(), array ? ']' : '}');
    }
    out += Number();
    for (char close : closing) out += Space() + close;
    return out;
  }

 private:
  // count must be positive. The modulo only narrows the 32-bit output to [0, count).
  int32_t Pick(int32_t count) { return static_cast<int32_t>(random_() % static_cast<uint32_t>(count)); }

  std::string Space() {
    // The empty entry appears three times, so three picks in nine add no whitespace. Every entry
    // is JSON whitespace only.
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  ", " \n  "};
    return kSpaces[Pick(static_cast<int32_t>(std::size(kSpaces)))];
  }

  // A container is made only when asked for and while depth < maxDepth_, so depth bounds the
  // nesting. It gets 0 to breadth_ members, and each member is itself a container one time in
  // three.
  void Value(std::string& out, int32_t depth, bool container) {
    if (container && depth < maxDepth_) {
      bool object = Pick(2) == 0;
      int32_t members = Pick(breadth_ + 1);
      out += object ? "{" : "[";
      for (int32_t member = 0; member < members; ++member) {
        if (member > 0) out += ",";
        out += Space();
        if (object) out += Key() + Space() + ":" + Space();
        Value(out, depth + 1, Pick(3) == 0);
        out += Space();
      }
      out += object ? "}" : "]";
      return;
    }
    // Scalars are numbers two times in six, strings two in six, and booleans and null one in six
    // each.
    switch (Pick(6)) {
      case 0: out += Number(); break;
      case 1: out += Number(); break;
      case 2: out += Pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      default: out += String(false); break;
    }
  }

  // With leadingNonZero, the first digit is 1 to 9, so integer parts never carry a leading zero,
  // which JSON forbids.
  std::string Digits(int32_t count, bool leadingNonZero) {
    std::string digits;
    for (int32_t index = 0; index < count; ++index) {
      digits += static_cast<char>('0' + (index == 0 && leadingNonZero ? 1 + Pick(9) : Pick(10)));
    }
    return digits;
  }

  // The sign is '-' one time in three. Form 0 gives zero. Form 1 gives a long integer. Forms 2 and
  // 3 give a plain integer. Form 4 adds an exponent, forms 5 and 6 a fraction, and forms 7 to 9
  // both. The integer part is "0" one time in four, otherwise 1 to 18 digits.
  std::string Number() {
    std::string number = Pick(3) == 0 ? "-" : "";
    int32_t form = Pick(10);
    if (form == 0) return number + "0";
    if (form == 1) return number + Digits(20 + Pick(20), true);  // beyond 64 bits
    number += Pick(4) == 0 ? "0" : Digits(1 + Pick(18), true);
    if (form >= 5) number += "." + Digits(1 + Pick(17), false);
    if (form >= 7 || form == 4) {
      number += Pick(2) ? "e" : "E";
      int32_t sign = Pick(3);
      if (sign == 1) number += "+";
      if (sign == 2) number += "-";
      // The exponent has 1 to 3 digits and may start with zeros, which JSON allows.
      number += Digits(1 + Pick(3), false);
    }
    return number;
  }

  std::string Hex4(uint32_t unit) {
    char hex[8];
    // Hex digits are lower or upper case at random, so both spellings are read. Eight bytes hold
    // four digits for any unit up to 0xFFFF.
    snprintf(hex, sizeof(hex), Pick(2) ? "%04x" : "%04X", unit);
    return std::string("\\u") + hex;
  }

  std::string String(bool key) {
    static const char* const kRaw[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe6\xbc\xa2", "\xd7\xa9"};
    static const char* const kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    std::string text = "\"";
    // Keys use only the first four cases (letters, raw UTF-8, short escapes, dot or space), with
    // at most five pieces. Values draw from all nine cases, with up to 23 pieces.
    int32_t pieces = key ? Pick(6) : Pick(24);
    for (int32_t piece = 0; piece < pieces; ++piece) {
      switch (Pick(key ? 4 : 9)) {
        case 0: text += static_cast<char>('a' + Pick(26)); break;
        case 1: text += kRaw[Pick(static_cast<int32_t>(std::size(kRaw)))]; break;
        case 2: text += kEscapes[Pick(static_cast<int32_t>(std::size(kEscapes)))]; break;
        // A key may start with '.'. With private keys off, it is still compared as written.
        case 3: text += Pick(4) == 0 ? "." : " "; break;
        case 4: text += Hex4(static_cast<uint32_t>(Pick(0x20))); break;  // control characters, NUL too
        case 5: {
          // The unit ranges over 0x20 to 0xFFFE. Units that fall on a surrogate half move down by
          // 0x1000, into 0xC800 to 0xCFFF, so this case writes only whole characters.
          uint32_t unit = 0x20 + static_cast<uint32_t>(Pick(0xFFFF - 0x20));
          if (unit >= 0xD800 && unit <= 0xDFFF) unit -= 0x1000;
          text += Hex4(unit);
          break;
        }
        case 6:
          // A high half (0xD800 to 0xDBFF) followed by a low half (0xDC00 to 0xDFFF) makes a valid
          // pair for a character above U+FFFF.
          text += Hex4(0xD800 + static_cast<uint32_t>(Pick(0x400))) + Hex4(0xDC00 + static_cast<uint32_t>(Pick(0x400)));
          break;
        // Pick(0x800) spans both the high and the low range, so lone halves of either kind appear.
        case 7: text += Hex4(0xD800 + static_cast<uint32_t>(Pick(0x800))); break;  // a lone half
        // A run of 1 to 40 copies of one capital letter gives long plain stretches between
        // escapes.
        default: text += std::string(static_cast<size_t>(1 + Pick(40)), static_cast<char>('A' + Pick(26))); break;
      }
    }
    return text + "\"";
  }

  std::string Key() { return String(true); }

  std::mt19937 random_;
  // These defaults are replaced by every Document call.
  int32_t maxDepth_ = 4;
  int32_t breadth_ = 6;
};

// ---------------------------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------------------------

class JSONDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(JSON_Create(&json_));
    ASSERT_TRUE(Dictionary_Create(&dictionary_));
    // Keys stay exactly as written, so they compare with Python's.
    Dictionary_SetPrivateKeys(dictionary_, false);
    // The dictionary must be attached before any load, because loads fill it through this handle.
    JSON_SetDictionaryHandle(json_, dictionary_);
  }
  void TearDown() override {
    JSON_Release(&json_);
    Dictionary_Release(&dictionary_);
  }

  // Fixture files are sorted so that line i of the Python output always pairs with the same file.
  // After them come 160 generated documents, four chains and one large document.
  std::vector<std::string> Corpus() {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(TARNWELL_FIXTURES_DIR "/json")) {
      if (entry.path().extension() == ".json") paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    DocumentGenerator generator(20240611);
    auto add = [&](const std::string& name, const std::string& text) {
      std::string path = directory_.File(name);
      FILE* out = fopen(path.c_str(), "we");
      fwrite(text.data(), 1, text.size(), out);
      fclose(out);
      paths.push_back(path);
    };
    for (int32_t index = 0; index < 160; ++index) {
      // index % 6 cycles maxDepth over 1 to 6, and index % 9 cycles breadth over 2 to 10.
      add("generated-" + std::to_string(index) + ".json", generator.Document(1 + index % 6, 2 + index % 9));
    }
    // Depth 31 is the deepest the reader accepts (see NestingLimit in json_test), so 30 and 31 sit
    // at that limit.
    for (int32_t depth : {1, 15, 30, 31}) add("chain-" + std::to_string(depth) + ".json", generator.Chain(depth));
    add("generated-large.json", generator.Document(8, 18));
    return paths;
  }

  void* json_ = nullptr;
  void* dictionary_ = nullptr;
  TestTempDir directory_;
};

TEST_F(JSONDifferentialTest, ReadsLikePython) {
  std::vector<std::string> paths = Corpus();
  // 165 files are generated (160 + 4 + 1), so passing requires at least six fixture files to have
  // been found.
  ASSERT_GT(paths.size(), 170u);
  CommandResult python = RunPython("raw", paths);
  ASSERT_EQ(python.status, 0);
  ASSERT_EQ(python.lines.size(), paths.size());
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    // Every corpus document is valid JSON, so any Python ERROR line stops the test before it
    // compares.
    ASSERT_EQ(python.lines[index].rfind("ERROR", 0), std::string::npos) << python.lines[index];
    // Each load replaces what the dictionary held before, so every file is compared alone.
    ASSERT_TRUE(JSON_LoadFile(json_, paths[index].c_str()));
    EXPECT_EQ(CanonicalDocument(dictionary_), python.lines[index]);
  }
}

TEST_F(JSONDifferentialTest, WrittenDocumentsAreValidAndKeepTheirValues) {
  std::vector<std::string> paths = Corpus();
  std::vector<std::string> written;
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    ASSERT_TRUE(JSON_LoadFile(json_, paths[index].c_str()));
    // Minify alternates and the indent width cycles through 0 to 4, so every combination of writer
    // options meets the corpus.
    JSON_SetMinify(json_, index % 2 == 0);
    JSON_SetIndentWidth(json_, static_cast<int32_t>(index % 5));
    written.push_back(directory_.File("written-" + std::to_string(index) + ".json"));
    ASSERT_TRUE(JSON_SaveFile(json_, written.back().c_str()));
  }
  ExpectJqAccepts(written);

  // Both sides use "clean" mode. The writer turns each byte of a lone surrogate into U+FFFD, so
  // the corpus file must be read back with the same replacement. Cleaning the writer's output
  // changes nothing, because it is valid UTF-8 already.
  CommandResult original = RunPython("clean", paths);
  CommandResult rewritten = RunPython("clean", written);
  ASSERT_EQ(original.lines.size(), paths.size());
  ASSERT_EQ(rewritten.lines.size(), paths.size());
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    // EXPECT rather than ASSERT, so that every mismatching file is reported in one run.
    EXPECT_EQ(rewritten.lines[index].rfind("ERROR", 0), std::string::npos) << rewritten.lines[index];
    EXPECT_EQ(rewritten.lines[index], original.lines[index]);
  }
}

// Dictionaries that no reader would produce: the writer must still write valid JSON.
struct BuiltCase {
  const char* label;
  void (*build)(void* root);
  // The expected Python line, in the same token grammar as kCanonicalScript.
  const char* canonical;  // what Python reads back
};

// The type is set first and the text only when one is given. With null text the item keeps no
// value, as in "items without values".
void AddTyped(void* dictionary, const char* key, DictionaryType type, const char* text) {
  void* item = nullptr;
  Dictionary_Add(dictionary, key, &item);
  Dictionary_ItemSetType(dictionary, item, type);
  if (text != nullptr) Dictionary_ItemSetString(dictionary, item, text);
}

const BuiltCase kBuiltCases[] = {
    {"keyed root",
     [](void* root) {
       // Keyed items at the root cannot form one value, so the writer wraps them in an object.
       Dictionary_SetStringByKey(root, "a", "x");
       Dictionary_SetInt64ByKey(root, "b", -7);
     },
     "{s61:s78,s62:i-7}"},
    {"several keyless root items",
     [](void* root) {
       // Two keyless root items are written as an array.
       Dictionary_AddBoolean(root, nullptr, false, nullptr);
       Dictionary_AddNull(root, nullptr, nullptr);
     },
     "[f,n]"},
    {"number texts that are not JSON numbers",
     [](void* root) {
       void* list = nullptr;
       Dictionary_AddList(root, nullptr, &list, nullptr);
       // These are Float64 items whose text is no JSON number. The expected line has each of them
       // as a string.
       for (const char* text : {"0x1F", "+5", ".", "01", "1.", "-", "1e", "Infinity"}) {
         AddTyped(list, nullptr, kDictionaryTypeFloat64, text);
       }
     },
     "[s30783146,s2b35,s2e,s3031,s312e,s2d,s3165,s496e66696e697479]"},
    {"items without values",
     [](void* root) {
       void* object = nullptr;
       Dictionary_AddDictionary(root, nullptr, &object, nullptr);
       // Unknown and Int64 items without a value read back as null, and a String item without one
       // reads back as the empty string.
       AddTyped(object, "u", kDictionaryTypeUnknown, nullptr);
       AddTyped(object, "i", kDictionaryTypeInt64, nullptr);
       AddTyped(object, "s", kDictionaryTypeString, nullptr);
     },
     "{s75:n,s69:n,s73:s}"},
    {"control characters and invalid bytes",
     [](void* root) {
       void* list = nullptr;
       Dictionary_AddList(root, nullptr, &list, nullptr);
       // Control bytes come back as written. The invalid byte comes back replaced.
       Dictionary_AddString(list, nullptr, "\x01\x02\x7f\x1b[0m", nullptr);
       Dictionary_AddString(list, nullptr, "bad \xff byte", nullptr);
     },
     "[s01027f1b5b306d,s62616420efbfbd2062797465]"},
    {"mixed members",
     [](void* root) {
       void* object = nullptr;
       Dictionary_AddDictionary(root, nullptr, &object, nullptr);
       // The keyless member of an object gets the empty key. The key "keyed" of the list member is
       // dropped.
       Dictionary_AddString(object, nullptr, "keyless", nullptr);
       void* list = nullptr;
       Dictionary_AddList(object, "l", &list, nullptr);
       Dictionary_AddInt32(list, "keyed", 3, nullptr);
       Dictionary_AddDictionary(list, nullptr, nullptr, nullptr);
     },
     "{s:s6b65796c657373,s6c:[i3,{}]}"},
};

TEST_F(JSONDifferentialTest, WriterOutputOfAnyDictionaryIsValid) {
  std::vector<std::string> written;
  for (size_t index = 0; index < std::size(kBuiltCases); ++index) {
    for (bool minify : {true, false}) {
      // The reset keeps each case from adding to the items of the one before.
      Dictionary_Reset(dictionary_);
      kBuiltCases[index].build(dictionary_);
      JSON_SetMinify(json_, minify);
      // Each case is written twice, minified and then pretty, so written[i] belongs to case i / 2.
      written.push_back(directory_.File("built-" + std::to_string(written.size()) + ".json"));
      ASSERT_TRUE(JSON_SaveFile(json_, written.back().c_str())) << kBuiltCases[index].label;
    }
  }
  ExpectJqAccepts(written);
  CommandResult python = RunPython("raw", written);
  ASSERT_EQ(python.lines.size(), written.size());
  for (size_t index = 0; index < written.size(); ++index) {
    SCOPED_TRACE(kBuiltCases[index / 2].label);
    // Both forms of a case must read back to the same expected line.
    EXPECT_EQ(python.lines[index], kBuiltCases[index / 2].canonical);
  }
}

}  // namespace
