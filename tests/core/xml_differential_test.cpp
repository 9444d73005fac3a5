// Differential tests of the XML writer against xmllint and Python's ElementTree: generated element
// trees whose texts and attribute values hold markup characters, quotes, references, edge
// whitespace and multi-byte characters are written (minified and indented); every document must
// pass xmllint --noout, read back here to the same tree, and read in Python to the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "core/xml.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// One line per file: element name, attributes (name=hex of value) in order, then either the text
// as hex or the children in braces.
constexpr char kCanonicalScript[] = R"PY(
import sys, xml.etree.ElementTree as ET
def canonical(element):
    out = element.tag + '('
    out += ','.join(name + '=' + value.encode('utf-8').hex() for name, value in element.attrib.items())
    out += ')'
    if len(element) == 0:
        return out + '=' + (element.text or '').encode('utf-8').hex()
    return out + '{' + ','.join(canonical(child) for child in element) + '}'
for path in sys.argv[1:]:
    try:
        print(canonical(ET.parse(path).getroot()))
    except Exception as error:
        print('ERROR ' + type(error).__name__ + ' ' + str(error))
)PY";

std::string TextOf(void* dictionary, void* item) {
  const char* text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  return std::string(text != nullptr ? text : "", static_cast<size_t>(length));
}

bool IsText(void* dictionary, void* item) {
  const char* key = nullptr;
  bool isPrivate = false;
  Dictionary_ItemGetPrivate(dictionary, item, &isPrivate);
  return Dictionary_ItemGetKeyPtr(dictionary, item, &key) && isPrivate && std::string_view(key) == "text";
}

// The same canonical form from one element item of the XML model.
std::string Canonical(void* dictionary, void* item) {
  const char* name = nullptr;
  Dictionary_ItemGetKeyPtr(dictionary, item, &name);
  std::string out = std::string(name) + "(";
  if (Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString)) {
    return out + ")=" + TestHex(TextOf(dictionary, item));
  }
  void* element = nullptr;
  Dictionary_ItemGetDictionaryHandle(dictionary, item, &element);
  std::string attributes;
  std::string text;
  std::vector<std::string> children;
  void* child = nullptr;
  for (bool more = Dictionary_ItemGetFirst(element, &child); more;
       more = Dictionary_ItemGetNext(element, child, &child)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(element, child, &key);
    if (IsText(element, child)) {
      text = TextOf(element, child);
    } else if (key[0] == '-') {
      attributes += (attributes.empty() ? "" : ",") + std::string(key + 1) + "=" + TestHex(TextOf(element, child));
    } else {
      children.push_back(Canonical(element, child));
    }
  }
  out += attributes + ")";
  if (children.empty()) return out + "=" + TestHex(text);
  out += "{";
  for (size_t index = 0; index < children.size(); ++index) out += (index > 0 ? "," : "") + children[index];
  return out + "}";
}

std::string CanonicalRoot(void* dictionary) {
  void* item = nullptr;
  if (!Dictionary_ItemGetFirst(dictionary, &item)) return "(empty)";
  return Canonical(dictionary, item);
}

// Generated trees: element names from a small set; texts from pieces that need escaping.
class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : random_(seed) {}

  std::string Text() {
    static const char* const kPieces[] = {
        "a", "plain words", "&", "<", ">", "\"", "'", "]]>", "&amp;", "&#65;", " ", "  ", "\t", "\n", "\r\n",
        "caf\xC3\xA9", "\xF0\x9F\x98\x80", "x=y", "/", "<!-- no -->", "?>", ";",
    };
    std::string text;
    int count = 1 + static_cast<int>(random_() % 5);
    for (int index = 0; index < count; ++index) text += kPieces[random_() % std::size(kPieces)];
    // An empty text reads back as an empty element, not an empty String.
    return text;
  }

  void Element(void* parent, int depth) {
    static const char* const kNames[] = {"item", "name", "x", "entry", "k-1", "a.b", "_u"};
    const char* name = kNames[random_() % std::size(kNames)];
    void* element = nullptr;
    void* item = nullptr;
    int attributes = static_cast<int>(random_() % 3);
    int children = depth < 4 ? static_cast<int>(random_() % 4) : 0;
    if (attributes == 0 && children == 0) {
      Dictionary_AddString(parent, name, Text().c_str(), &item);
      return;
    }
    Dictionary_AddDictionary(parent, name, &element, &item);
    static const char* const kAttributes[] = {"id", "lang", "v"};
    for (int index = 0; index < attributes; ++index) {
      Dictionary_AddString(element, (std::string("-") + kAttributes[index]).c_str(), Text().c_str(), &item);
    }
    if (children == 0) {
      Dictionary_AddString(element, "#text", Text().c_str(), &item);
      return;
    }
    for (int index = 0; index < children; ++index) Element(element, depth + 1);
  }

 private:
  std::mt19937 random_;
};

TEST(XMLDifferential, WrittenDocumentsAreWellFormedAndReadBackTheSame) {
  TestCore_Init();
  TestTempDir dir;
  void* xml = nullptr;
  ASSERT_TRUE(XML_Create(&xml));
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  std::vector<bool> minified;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    void* tree = nullptr;
    Dictionary_Create(&tree);
    TreeMaker maker(seed);
    void* root = nullptr;
    void* item = nullptr;
    Dictionary_AddDictionary(tree, "root", &root, &item);
    Dictionary_AddString(root, "-seed", std::to_string(seed).c_str(), &item);
    maker.Element(root, 0);
    maker.Element(root, 0);
    std::string canonical = CanonicalRoot(tree);
    for (bool minify : {true, false}) {
      std::string path = dir.File("doc" + std::to_string(seed) + (minify ? "m" : "i") + ".xml");
      XML_SetDictionaryHandle(xml, tree);
      XML_SetMinify(xml, minify);
      ASSERT_TRUE(XML_SaveFile(xml, path.c_str()));
      // Read back here: the same tree.
      void* reread = nullptr;
      Dictionary_Create(&reread);
      XML_SetDictionaryHandle(xml, reread);
      ASSERT_TRUE(XML_LoadFile(xml, path.c_str()));
      EXPECT_EQ(CanonicalRoot(reread), canonical) << fstest::ReadWhole(path);
      Dictionary_Release(&reread);
      paths.push_back(path);
      expected.push_back(canonical);
      minified.push_back(minify);
    }
    Dictionary_Release(&tree);
  }
  XML_Release(&xml);

  std::string files;
  for (const std::string& path : paths) files += " " + DocumentTest_ShellQuote(path);
  int status = -1;
  std::vector<std::string> refused = DocumentTest_RunLines("xmllint --noout" + files + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  for (size_t index = 0; index < refused.size() && index < 10; ++index) ADD_FAILURE() << refused[index];

  // Python sees the same values in the minified documents (indentation adds whitespace to the
  // text of elements that mix attributes and text, which only this reader trims).
  std::vector<std::string> lines = DocumentTest_RunLines("python3 -c " + DocumentTest_ShellQuote(kCanonicalScript) + files, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), paths.size());
  int compared = 0;
  for (size_t index = 0; index < paths.size(); ++index) {
    if (!minified[index]) continue;
    ++compared;
    EXPECT_EQ(lines[index], expected[index]) << fstest::ReadWhole(paths[index]);
  }
  EXPECT_EQ(compared, 150);
}

}  // namespace
