// Differential tests of the Plist object against Python's plistlib (XML form), both ways: property
// lists written by plistlib read here to the values plistlib reads from them, and property lists
// written here read in plistlib to the values they were written from.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "core/plist.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// The canonical value form shared by both sides: T/F, i<decimal>, d<hex of the IEEE double>,
// s<hex of UTF-8>, [..] and {<hex key>:..}.
constexpr char kCanonical[] = R"PY(
import plistlib, struct, sys
def c(v):
    if v is True: return 'T'
    if v is False: return 'F'
    if isinstance(v, int): return 'i' + str(v)
    if isinstance(v, float): return 'd' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, list): return '[' + ','.join(c(m) for m in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k.encode('utf-8').hex() + ':' + c(m) for k, m in v.items()) + '}'
    raise TypeError(type(v))
)PY";

// Writes plists of generated values and prints, per file, the canonical form of what plistlib
// reads back from it.
constexpr char kWriteScript[] = R"PY(
import random
out = sys.argv[1]
count = int(sys.argv[2])
pieces = ['a', 'key', 'x & y', '<tag>', '"q"', "'s'", ']]>', 'caf\u00e9', '\U0001F600', 'tab\there', 'line\nbreak',
          'mid dle', '&amp;', '=', ';']
def text(r):
    return ''.join(r.choice(pieces) for _ in range(r.randint(0, 3)))
def value(r, depth):
    kind = r.randint(0, 6 if depth < 3 else 4)
    if kind == 0: return r.choice([True, False])
    if kind == 1: return r.choice([0, 1, -1, 42, 2**63 - 1, -2**63, r.randint(-10**12, 10**12)])
    if kind == 2:
        return r.choice([0.0, -0.0, 0.1, 2.5, 1e300, 5e-324, -1.5e-7, 1/3, float('inf'), r.uniform(-1e6, 1e6)])
    if kind in (3, 4): return text(r)
    if kind == 5: return [value(r, depth + 1) for _ in range(r.randint(0, 4))]
    return {text(r) or 'k': value(r, depth + 1) for _ in range(r.randint(0, 4))}
for index in range(count):
    r = random.Random(index)
    root = {('k%d' % n) + text(r): value(r, 1) for n in range(r.randint(1, 6))}
    path = '%s/py%d.plist' % (out, index)
    with open(path, 'wb') as f:
        plistlib.dump(root, f, fmt=plistlib.FMT_XML, sort_keys=False)
    with open(path, 'rb') as f:
        print(c(plistlib.load(f)))
)PY";

// Loads each path named on the command line and prints its canonical form. A file plistlib cannot
// load prints one ERROR line instead, so there is still exactly one line per path and a failure
// shows up as a mismatch rather than a wrong line count.
constexpr char kReadScript[] = R"PY(
for path in sys.argv[1:]:
    try:
        with open(path, 'rb') as f:
            print(c(plistlib.load(f)))
    except Exception as error:
        print('ERROR ' + type(error).__name__ + ' ' + str(error))
)PY";

// Declared ahead because CanonicalItem and CanonicalItems call each other for nested lists and
// dicts.
std::string CanonicalItems(void* dictionary, bool keyed);

// C++ twin of the Python c() function, so both sides print identical text for equal values. For
// example, an Int64 item 42 gives "i42", a true Boolean gives "T", and a list of those two gives
// "[i42,T]".
std::string CanonicalItem(void* dictionary, void* item) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  void* child = nullptr;
  // The child handle is asked for on every item, but only the list and dictionary cases use it. A
  // null child gives empty brackets.
  Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(dictionary, item, &value);
      return value ? "T" : "F";
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(dictionary, item, &value);
      return "i" + std::to_string(value);
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat64(dictionary, item, &value);
      // Copies the bit pattern rather than printing decimal digits, so the comparison is exact.
      // For example, 0.0 gives 0000000000000000 while -0.0 gives 8000000000000000, and 2.5 gives
      // 4004000000000000.
      uint64_t bits = 0;
      memcpy(&bits, &value, sizeof(bits));
      char hex[20];
      // Zero-pads to 16 lower-case hex digits. The most significant digit comes first, which
      // matches the big-endian bytes of struct.pack('>d').
      snprintf(hex, sizeof(hex), "%016" PRIx64, bits);
      return std::string("d") + hex;
    }
    case kDictionaryTypeString: {
      const char* text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
      // Uses the stored length instead of stopping at a terminator. A null pointer is read as zero
      // bytes.
      return "s" + TestHex(std::string_view(text != nullptr ? text : "", static_cast<size_t>(length)));
    }
    case kDictionaryTypeList: return "[" + (child ? CanonicalItems(child, false) : "") + "]";
    case kDictionaryTypeDictionary: return "{" + (child ? CanonicalItems(child, true) : "") + "}";
    // Any other type prints "?", which the Python side never produces, so an unexpected type fails
    // the comparison.
    default: return "?";
  }
}

// Joins the members of one list or dict with commas. In a dict each member is preceded by its
// hex-encoded key and a colon. The output follows the dictionary's iteration order, so it matches
// plistlib only while both keep document order, which is why the writer passes sort_keys=False.
std::string CanonicalItems(void* dictionary, bool keyed) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    if (!out.empty()) out += ",";
    if (keyed) {
      const char* key = nullptr;
      Dictionary_ItemGetKeyPtr(dictionary, item, &key);
      out += TestHex(key != nullptr ? key : "") + ":";
    }
    out += CanonicalItem(dictionary, item);
  }
  return out;
}

TEST(PlistDifferential, PropertyListsWrittenByPlistlibReadToTheSameValues) {
  TestCore_Init();
  TestTempDir dir;
  constexpr int kCount = 120;
  int status = -1;
  // The Python side writes py0.plist to py119.plist into the temporary directory and prints the
  // canonical form of each, read back by plistlib.
  std::vector<std::string> expected = DocumentTest_RunLines(
      "python3 -c " + DocumentTest_ShellQuote(std::string(kCanonical) + kWriteScript) + " " + DocumentTest_ShellQuote(dir.path()) + " " +
          std::to_string(kCount),
      &status);
  ASSERT_EQ(status, 0);
  // One line per file is required, so each expected[index] belongs to py<index>.plist.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kCount));
  void* plist = nullptr;
  void* dictionary = nullptr;
  // One Plist and one dictionary serve all 120 files.
  ASSERT_TRUE(Plist_Create(&plist));
  Dictionary_Create(&dictionary);
  Plist_SetDictionaryHandle(plist, dictionary);
  for (int index = 0; index < kCount; ++index) {
    SCOPED_TRACE(index);
    // The reset comes before each load because loading appends a new root next to any earlier
    // ones.
    Plist_Reset(plist);
    std::string path = dir.File("py" + std::to_string(index) + ".plist");
    ASSERT_TRUE(Plist_Load(plist, path.c_str()));
    // The lone unnamed root is the property list's top-level dict.
    void* root = nullptr;
    Dictionary_SkipRoot(dictionary, &root);
    // Fails when SkipRoot left the handle on the top dictionary, that is, when no unnamed root was
    // found below it.
    ASSERT_NE(root, dictionary);
    // Adds the outer braces that CanonicalItems leaves to its caller, matching plistlib's
    // top-level dict.
    EXPECT_EQ("{" + CanonicalItems(root, true) + "}", expected[static_cast<size_t>(index)]);
  }
  Plist_Release(&plist);
  Dictionary_Release(&dictionary);
}

// Generated trees for the other direction.
class ValueMaker {
 public:
  // Seeding mt19937 with the test's seed makes every run build the same tree, so a failing
  // outN.plist can be rebuilt from N.
  explicit ValueMaker(uint32_t seed) : random_(seed) {}

  // Picks 0 to 3 pieces, so an empty string is a regular case.
  std::string Text() {
    // The pieces cover XML markup and entity characters, the CDATA terminator, two- and four-byte
    // UTF-8, blanks at either edge, and tab, line feed and carriage return.
    static const char* const kPieces[] = {"a", "x & y", "<b>", "\"q\"", "]]>", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
                                          " lead", "trail ", "\t", "\n", "\r", "&lt;", "k.v"};
    std::string text;
    int count = static_cast<int>(random_() % 4);
    for (int index = 0; index < count; ++index) text += kPieces[random_() % std::size(kPieces)];
    return text;
  }

  void Add(void* dictionary, const char* key, int depth) {
    void* item = nullptr;
    void* child = nullptr;
    static const double kReals[] = {0.0, -0.0, 0.1, 2.5, 1e300, 5e-324, -1.5e-7, 1.0 / 3, 123456.789,
                                    std::numeric_limits<double>::infinity()};
    static const int64_t kIntegers[] = {0, 1, -1, 42, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min(), 1000000000007};
    // Below depth 3 the draw covers all seven kinds, including list and dict. From depth 3 on only
    // the first five remain, which bounds nesting. Strings take two slots in either range.
    switch (random_() % (depth < 3 ? 7 : 5)) {
      case 0: Dictionary_AddBoolean(dictionary, key, random_() % 2 == 0, &item); break;
      case 1: Dictionary_AddInt64(dictionary, key, kIntegers[random_() % std::size(kIntegers)], &item); break;
      case 2: Dictionary_AddFloat64(dictionary, key, kReals[random_() % std::size(kReals)], &item); break;
      case 3:
      case 4: {
        std::string text = Text();
        Dictionary_AddString(dictionary, key, text.c_str(), &item);
        break;
      }
      case 5: {
        Dictionary_AddList(dictionary, key, &child, &item);
        int count = static_cast<int>(random_() % 4);
        // List members get a null key, which Typed-style readers show as keyless.
        for (int index = 0; index < count; ++index) Add(child, nullptr, depth + 1);
        break;
      }
      default: {
        Dictionary_AddDictionary(dictionary, key, &child, &item);
        // A nested dict is filled like the top one, one level deeper.
        Fill(child, depth + 1);
        break;
      }
    }
  }

  void Fill(void* dictionary, int depth) {
    // Zero to four entries. An empty dict at the top is saved and compared like any other.
    int count = static_cast<int>(random_() % 5);
    for (int index = 0; index < count; ++index) {
      // The prefix "k" plus a single digit makes every key in one dict distinct, whatever Text
      // appends. Without that, a Python dict would merge duplicates and its count would differ.
      std::string key = "k" + std::to_string(index) + Text();
      Add(dictionary, key.c_str(), depth);
    }
  }

 private:
  std::mt19937 random_;
};

// Builds 120 trees, saves each here, and has plistlib read them all back in one run of the
// interpreter.
TEST(PlistDifferential, PropertyListsWrittenHereReadInPlistlibToTheSameValues) {
  TestCore_Init();
  TestTempDir dir;
  void* plist = nullptr;
  ASSERT_TRUE(Plist_Create(&plist));
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    void* dictionary = nullptr;
    Dictionary_Create(&dictionary);
    ValueMaker maker(seed);
    maker.Fill(dictionary, 1);
    Plist_SetDictionaryHandle(plist, dictionary);
    // Alternates between minified and indented output, so plistlib reads both layouts.
    Plist_SetMinify(plist, seed % 2 == 0);
    std::string path = dir.File("out" + std::to_string(seed) + ".plist");
    ASSERT_TRUE(Plist_Save(plist, path.c_str()));
    paths.push_back(path);
    // The expected text is taken from the dictionary that was just saved, before it is released,
    // using the same canonical form the Python side prints.
    expected.push_back("{" + CanonicalItems(dictionary, true) + "}");
    Dictionary_Release(&dictionary);
  }
  Plist_Release(&plist);
  std::string command = "python3 -c " + DocumentTest_ShellQuote(std::string(kCanonical) + kReadScript);
  // Every path is quoted separately and passed to the same python3 run, so line i of the output
  // belongs to paths[i].
  for (const std::string& path : paths) command += " " + DocumentTest_ShellQuote(path);
  int status = -1;
  std::vector<std::string> lines = DocumentTest_RunLines(command, &status);
  ASSERT_EQ(status, 0);
  // A count mismatch means the script itself failed part-way. The per-file ERROR lines keep the
  // count equal whenever plistlib only rejects a file.
  ASSERT_EQ(lines.size(), paths.size());
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    EXPECT_EQ(lines[index], expected[index]);
  }
}

}  // namespace
