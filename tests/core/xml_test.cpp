// Tests of the XML object: how documents map onto the Dictionary (elements, attributes, text,
// declarations, comments), the reader's leniency on malformed input, references, the value
// callback, deep nesting, the writer's forms and escapes, the builders, merge and misuse.
#include "core/xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// A compact picture of a Dictionary: key=text for scalars (Null as key!), key{...} for
// Dictionaries, key[...] for Lists; a keyless item shows as "_", "#text" as it is read.
std::string Shape(void* dictionary) {
  // Walks the items in order with GetFirst/GetNext and recurses into Dictionaries and Lists. For
  // example, loading "<a b=\"1\"><c>2</c></a>" gives "a{-b=1,c=2}", with the attribute keeping its
  // "-" prefix.
  std::string shape;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    // The comma goes only between items, so an empty Dictionary shows as "{}". This is how
    // self-closing tags appear in the read cases.
    if (!shape.empty()) shape += ",";
    const char* key = nullptr;
    bool isPrivate = false;
    // A private key is shown with "#", so the reader's private "text" items print as "#text".
    Dictionary_ItemGetPrivate(dictionary, item, &isPrivate);
    // When GetKeyPtr reports no key, "_" stands in for it, as in the mismatched-close case
    // "r{_=x}".
    shape += Dictionary_ItemGetKeyPtr(dictionary, item, &key) ? std::string(isPrivate ? "#" : "") + key : "_";
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(dictionary, item, &type);
    void* child = nullptr;
    // The handle is asked for every item but only used for the Dictionary and List cases, where a
    // null child still prints empty brackets.
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    const char* text = nullptr;
    int32_t length = 0;
    switch (type) {
      case kDictionaryTypeDictionary: shape += "{" + (child ? Shape(child) : "") + "}"; break;
      case kDictionaryTypeList: shape += "[" + (child ? Shape(child) : "") + "]"; break;
      // A Null prints "!" with no "=", which marks valueless attributes such as "-b!" and the
      // words of comments.
      case kDictionaryTypeNull: shape += "!"; break;
      // Strings, numbers and booleans all print through their buffer. A null pointer counts as
      // empty, and the length bounds the copy.
      default:
        Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
        shape += "=" + std::string(text != nullptr ? text : "", static_cast<size_t>(length));
        break;
    }
  }
  return shape;
}

// The DocumentReaderTest base is parametrised with XML's create, release, attach and log
// functions. The handle_, dictionary_ and log_ members used below come from it.
class XMLTest : public DocumentReaderTest<XML_Create, XML_Release, XML_SetDictionaryHandle,
                                        XML_SetLogCallback> {
 protected:
  // The log is cleared first so each load's messages stand alone. A failed load returns the
  // "(failed)" marker instead of a shape.
  std::string Load(const std::string& text) {
    log_.clear();
    if (!XML_LoadBuffer(xml_, text.data(), static_cast<int32_t>(text.size()))) return "(failed)";
    return Shape(dictionary_);
  }
  // Minify is set on every call because the setting stays on the object between saves. Output
  // longer than the 8192-byte buffer comes back as "(failed)".
  std::string Save(bool minify = true) {
    XML_SetMinify(xml_, minify);
    char buffer[8192];
    int32_t length = 0;
    if (!XML_SaveBuffer(xml_, buffer, sizeof(buffer), &length)) return "(failed)";
    return std::string(buffer, static_cast<size_t>(length));
  }

  // This is a reference to the base's handle_, so it always names the object the fixture created.
  void*& xml_ = handle_;
};

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

struct ReadCase {
  const char* label;
  const char* text;
  const char* shape;
};

// These cases pin the reader's leniency. In "<a b='1 2'>t</a>" the single quote is taken as part
// of the value, so b gets "'1" and "2'" becomes a valueless attribute.
constexpr ReadCase kReadCases[] = {
    {"text-only element is a String", "<a>x</a>", "a=x"},
    {"attribute and child", "<a b=\"1\"><c>2</c></a>", "a{-b=1,c=2}"},
    {"empty tag pair and self-closing tags are empty Dictionaries", "<r><e></e><f/><g /></r>", "r{e{},f{},g{}}"},
    {"repeated children stay in order", "<r><i>1</i><i>2</i><j>3</j><i>4</i></r>", "r{i=1,i=2,j=3,i=4}"},
    {"text around a child gives two text items", "<a>x<b/>y</a>", "a{#text=x,b{},#text=y}"},
    {"attributes with text keep the Dictionary", "<a b=\"1\">t</a>", "a{-b=1,#text=t}"},
    {"text is trimmed, whitespace-only text gives nothing", "<a>  \n x y \t</a><b> \n </b>", "a=x y,b{}"},
    {"valueless attribute is Null", "<a b c=\"1\">t</a>", "a{-b!,-c=1,#text=t}"},
    {"blanks around '=' lose the value", "<a b = \"2\">t</a>", "a{-b!,#text=t}"},
    {"single quotes are not recognised", "<a b='1 2'>t</a>", "a{-b='1,-2'!,#text=t}"},
    {"slash after a valueless attribute does not close", "<r><a b/><c>1</c></r>", "r{a{-b!,c=1}}"},
    {"a lone slash after a blank closes", "<r><a b=\"1\" /><c>1</c></r>", "r{a{-b=1},c=1}"},
    {"an attribute value that is a lone slash does not close", "<r><a b=\"/\"><c>1</c></a></r>", "r{a{-b=/,c=1}}"},
    {"a mismatched close moves the text to the parent", "<r><a>x</b></r>", "r{_=x}"},
    {"predefined entities and character references are decoded", "<a b=\"&lt;&quot;&#65;\">a &amp; b &gt; &#x263A;</a>",
     "a{-b=<\"A,#text=a & b > \xE2\x98\xBA}"},
    {"unknown entities stay as written", "<a>&nbsp;&bogus &#xZZ; &</a>", "a=&nbsp;&bogus &#xZZ; &"},
    {"comment words are Null items", "<r><!-- hello world --><a>1</a></r>", "r{!--{-hello!,-world!,---!},a=1}"},
    {"comment without blanks has no content", "<r><!--x--><a>1</a></r>", "r{!--x--{},a=1}"},
    {"CDATA section is named by its first word", "<r><![CDATA[abc def]]></r>", "r{![CDATA[abc{-def]]!}}"},
    {"unquoted value ending the tag skips its content", "<r><a b=1>lost</a><c>2</c></r>", "r{a{-b=1},c=2}"},
    {"bytes between tags are ignored", "x<a>1</a>y", "a=1"},
};

TEST_F(XMLTest, DocumentsMapOntoTheDictionary) {
  // Each Load replaces what the Dictionary held, as the test further down shows, so the cases do
  // not leak into one another.
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Load(c.text), c.shape);
  }
}

TEST_F(XMLTest, APropertyListLoadsAsDeclarationDocumentTypeAndElement) {
  const char* text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n  <key>Name</key>\n  <string>Tarn</string>\n  <key>Count</key>\n"
      "  <integer>3</integer>\n  <key>On</key>\n  <true/>\n</dict>\n</plist>\n";
  // The declaration and document type are read as elements named "?xml" and "!DOCTYPE". Their
  // trailing "?" and their quoted identifiers become Null attributes.
  EXPECT_EQ(Load(text),
            "?xml{-version=1.0,-encoding=UTF-8,-?!},"
            "!DOCTYPE{-plist!,-PUBLIC!,--//Apple//DTD PLIST 1.0//EN!,-http://www.apple.com/DTDs/PropertyList-1.0.dtd!},"
            "plist{-version=1.0,dict{key=Name,string=Tarn,key=Count,integer=3,key=On,true{}}}");
  // Written back it is well-formed again: the identifiers are quoted, the declaration closed.
  EXPECT_EQ(Save(true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
            "<plist version=\"1.0\"><dict><key>Name</key><string>Tarn</string><key>Count</key><integer>3</integer>"
            "<key>On</key><true></true></dict></plist>");
}

// Only zero-length input makes the load fail.
TEST_F(XMLTest, AnEmptyStreamIsTheOnlyError) {
  EXPECT_EQ(Load(""), "(failed)");
  int32_t code = -1;
  XML_GetLastError(xml_, &code);
  EXPECT_EQ(code, kXMLErrorZeroLength);
  EXPECT_STREQ(XML_TranslateError(code), "ZeroLength");
  // Seven is not a known code here, so it translates to "Unknown".
  EXPECT_STREQ(XML_TranslateError(7), "Unknown");
  // Truncated tags and plain text all load, and the last error stays 0.
  for (const char* text : {"<", "<a", "<a b=\"", "</>", ">>><<<", "plain text", "<a><b><c>"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(Load(text), "(failed)");
    XML_GetLastError(xml_, &code);
    EXPECT_EQ(code, 0);
  }
  // LoadString formats its text first, so "%d" with 5 loads as "<a>5</a>".
  EXPECT_TRUE(XML_LoadString(xml_, "<a>%d</a>", 5));
  EXPECT_EQ(Shape(dictionary_), "a=5");
}

TEST_F(XMLTest, LoadingReplacesWhatTheDictionaryHeld) {
  Load("<a>1</a>");
  EXPECT_EQ(Load("<b>2</b>"), "b=2");
}

// There are 200 nested elements, each with an attribute, which is far deeper than the reader keeps
// levels for.
TEST_F(XMLTest, NestingDeeperThanTheLevelStackStaysInsideIt) {
  std::string text;
  for (int depth = 0; depth < 200; ++depth) {
    text += "<e" + std::to_string(depth) + " a=\"" + std::to_string(depth) + "\">";
  }
  text += "deep";
  for (int depth = 199; depth >= 0; --depth) text += "</e" + std::to_string(depth) + ">";
  text += "<after>1</after>";
  std::string shape = Load(text);
  ASSERT_NE(shape, "(failed)");
  // The outer levels are stored, the deepest are not, and the document goes on after them.
  EXPECT_EQ(shape.find("e0{-a=0,e1{-a=1,e2{"), 0u) << shape.substr(0, 80);
  // Since "e40" does not appear, elements e40 to e49 are not stored; only the prefix of the outer
  // levels is checked exactly.
  EXPECT_EQ(shape.find("e40"), std::string::npos);
  // This checks that the reader picks up its top-level place again after the over-deep part.
  EXPECT_NE(shape.find(",after=1"), std::string::npos);
}

// This records one raise of the value callback, including whether the reader passed an error
// pointer.
struct RaisedValue {
  std::string path;
  int32_t kind;
  std::string text;
  int32_t length;
  bool errorPointerNull;
};

bool CollectValue(void*, void* user, const char* path, int32_t kind, const char* text, int32_t length, int64_t,
                  int32_t, int32_t, int32_t* errorCode) {
  static_cast<std::vector<RaisedValue>*>(user)->push_back({path, kind, text, length, errorCode == nullptr});
  // The return value is ignored by the XML load, which the test checks by getting the full shape
  // back.
  return false;  // cannot stop an XML load
}

TEST_F(XMLTest, TheValueCallbackHearsEveryValueAndCannotStopTheLoad) {
  std::vector<RaisedValue> values;
  XML_SetValueCallback(xml_, &values, CollectValue);
  EXPECT_EQ(Load("<a b=\"1\" c><d>x</d></a>"), "a{-b=1,-c!,d=x}");
  // There are seven raises for this document, in order: open a, its two attributes, open d, d's
  // text, close d and close a. Closing tags show up as "/name" path parts, and the paths are
  // joined with backslashes.
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"a", 2}, {"a\\-b", 1}, {"a\\-c", 3}, {"a\\d", 2}, {"a\\d\\#text", 1}, {"a\\d\\/d", 2}, {"a\\/a", 2},
  };
  ASSERT_EQ(values.size(), expected.size());
  for (size_t index = 0; index < values.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(values[index].path, expected[index].first);
    EXPECT_EQ(values[index].kind, expected[index].second);
    // Every raise gets a null error pointer, so the callback has no way to report an error back.
    EXPECT_TRUE(values[index].errorPointerNull);
  }
  EXPECT_EQ(values[1].text, "1");
  EXPECT_EQ(values[1].length, 1);
  // Without a Dictionary the values still reach the callback and nothing is stored.
  XML_SetDictionaryHandle(xml_, nullptr);
  values.clear();
  EXPECT_TRUE(XML_LoadString(xml_, "<a>1</a>"));
  // "<a>1</a>" raises three values (a, its text and its close) even with no Dictionary attached.
  EXPECT_EQ(values.size(), 3u);
}

TEST_F(XMLTest, VerboseLoadsTraceEveryRaise) {
  Load("<a>1</a>");
  EXPECT_TRUE(log_.empty());
  XML_SetVerbose(xml_, true);
  EXPECT_TRUE(XML_GetVerbose(xml_));
  Load("<a>1</a>");
  ASSERT_FALSE(log_.empty());
  // The text "1" starts at stream position 3 because "<a>" takes bytes 0 to 2.
  EXPECT_TRUE(DocumentTest_AnyLineHolds(
      log_, "Path a\\#text Depth 2 Type 1 Buf 1 BufSize 1 StreamPos 3 NodePos 1 NodeSize 1"));
}

TEST_F(XMLTest, MissingFilesAreReported) {
  TestTempDir dir;
  EXPECT_FALSE(XML_LoadFile(xml_, dir.File("missing.xml").c_str()));
  ASSERT_FALSE(log_.empty());
  // The log message names the path that could not be opened.
  EXPECT_NE(log_.back().find("Unable to open file (" + dir.File("missing.xml") + ")"), std::string::npos);
  fstest::WriteWhole(dir.File("doc.xml"), "<a><b>1</b></a>");
  EXPECT_TRUE(XML_LoadFile(xml_, dir.File("doc.xml").c_str()));
  EXPECT_EQ(Shape(dictionary_), "a{b=1}");
  // Saving cuts a longer old file at the written length.
  fstest::WriteWhole(dir.File("out.xml"), std::string(500, 'x'));
  EXPECT_TRUE(XML_SaveFile(xml_, dir.File("out.xml").c_str()));
  // The old 500-byte file now holds only the 15 written bytes, so saving truncates it.
  EXPECT_EQ(fstest::ReadWhole(dir.File("out.xml")), "<a><b>1</b></a>");
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

TEST_F(XMLTest, MinifiedAndIndentedForms) {
  void* a = nullptr;
  void* item = nullptr;
  Dictionary_AddDictionary(dictionary_, "a", &a, &item);
  Dictionary_AddString(a, "-b", "1", &item);
  Dictionary_AddString(a, "c", "2", &item);
  void* d = nullptr;
  Dictionary_AddDictionary(a, "d", &d, &item);
  Dictionary_AddString(d, "e", "3", &item);
  // The float, Null and boolean items f, g and h are absent from both expected outputs.
  Dictionary_AddFloat64(a, "f", 1.5, &item);
  Dictionary_AddNull(a, "g", &item);
  Dictionary_AddBoolean(a, "h", true, &item);
  EXPECT_EQ(Save(true), "<a b=\"1\"><c>2</c><d><e>3</e></d></a>");
  // The indented form uses four spaces per level and ends every line, the last one included, with
  // a newline.
  EXPECT_EQ(Save(false), "<a b=\"1\">\n    <c>2</c>\n    <d>\n        <e>3</e>\n    </d>\n</a>\n");
}

TEST_F(XMLTest, ListsRepeatTheirKeyAndKeylessDictionariesWriteTheirContent) {
  void* list = nullptr;
  void* item = nullptr;
  Dictionary_AddList(dictionary_, "string", &list, &item);
  // Each List entry is written as its own element named by the List's key.
  Dictionary_AddString(list, nullptr, "a", &item);
  Dictionary_AddString(list, nullptr, "b", &item);
  void* loose = nullptr;
  Dictionary_AddDictionary(dictionary_, nullptr, &loose, &item);
  // The keyless Dictionary writes its child elements, but this attribute is dropped.
  Dictionary_AddString(loose, "-x", "ignored", &item);
  Dictionary_AddString(loose, "in", "1", &item);
  EXPECT_EQ(Save(true), "<string>a</string><string>b</string><in>1</in>");
}

TEST_F(XMLTest, WrittenTextsAndAttributesAreEscapedAndReadBackTheSame) {
  // These texts hold markup characters, quotes, edge blanks, CR LF and multi-byte characters, each
  // used both as an attribute and as element text.
  const std::string texts[] = {
      "a & b < c > d", "\"quoted\" and 'single'", "]]> end", "  leading and trailing \t", "\r\n", "line\r\nbreak",
      "&amp; already", "caf\xC3\xA9 \xF0\x9F\x98\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Reset empties the Dictionary between texts so each round trip starts from a single element.
    Dictionary_Reset(dictionary_);
    void* element = nullptr;
    void* item = nullptr;
    Dictionary_AddDictionary(dictionary_, "e", &element, &item);
    Dictionary_AddString(element, "-attr", text.c_str(), &item);
    Dictionary_AddString(element, "#text", text.c_str(), &item);
    std::string before = Shape(dictionary_);
    for (bool minify : {true, false}) {
      std::string written = Save(minify);
      // The reader trims plain edge whitespace, so equal shapes require the writer to put edge
      // blanks and CR in a form the reader keeps.
      EXPECT_EQ(Load(written), before) << written;
    }
  }
}

TEST_F(XMLTest, TheWriterStopsAtTheFirstFailedWrite) {
  void* a = nullptr;
  void* item = nullptr;
  Dictionary_AddDictionary(dictionary_, "a", &a, &item);
  Dictionary_AddString(a, "b", std::string(100, 'x').c_str(), &item);
  char small[16];
  int32_t length = 0;
  // The 16 bytes are too small for the 114-byte document, so the save fails rather than writing
  // part of it.
  EXPECT_FALSE(XML_SaveBuffer(xml_, small, sizeof(small), &length));
  int32_t estimate = 0;
  EXPECT_TRUE(XML_SaveBufferEstimate(xml_, &estimate));
  // The estimate is the 14 bytes of tags, "<a><b></b></a>", plus the 100 text bytes.
  EXPECT_EQ(estimate, static_cast<int32_t>(strlen("<a><b></b></a>")) + 100);
  XML_SetDictionaryHandle(xml_, nullptr);
  // With no Dictionary attached there is nothing to write, and the save fails.
  EXPECT_FALSE(XML_SaveBuffer(xml_, small, sizeof(small), &length));
}

// ---------------------------------------------------------------------------------------------
// Builders, merge, life
// ---------------------------------------------------------------------------------------------

TEST_F(XMLTest, BuildersMakeADocument) {
  void* root = nullptr;
  void* docType = nullptr;
  void* element = nullptr;
  void* child = nullptr;
  // The public and system identifiers are passed with their own quotes, and they are written as
  // given.
  ASSERT_TRUE(XML_EnsureDocType(dictionary_, "html", "PUBLIC", "\"-//W3C//DTD XHTML 1.0//EN\"", "\"x.dtd\"", &docType));
  ASSERT_TRUE(XML_EnsureRoot(dictionary_, "1.0", nullptr, &root));
  // The second call adds the encoding to the same declaration instead of making another one, as
  // the single declaration in the output shows.
  ASSERT_TRUE(XML_EnsureRoot(dictionary_, "1.0", "UTF-8", &root));
  ASSERT_TRUE(XML_EnsureElement(dictionary_, "html", &element));
  void* again = nullptr;
  ASSERT_TRUE(XML_EnsureElement(dictionary_, "html", &again));
  // Ensuring an element that already exists returns the existing handle.
  EXPECT_EQ(again, element);
  XML_AddAttribute(element, "lang", "en", nullptr);
  // EnsureAttribute overwrites "en" with "fr" instead of adding a second lang.
  XML_EnsureAttribute(element, "lang", "fr");
  XML_AddElement(element, "body", &child);
  XML_AddStringElement(child, "p", "one", nullptr);
  // EnsureStringElement replaces the text of the existing p and adds q because no q exists yet.
  XML_EnsureStringElement(child, "p", "first");
  XML_EnsureStringElement(child, "q", "two");
  // The document type goes after the declaration, which goes first.
  ASSERT_TRUE(XML_EnsureDocType(dictionary_, "html", "PUBLIC", "\"-//W3C//DTD XHTML 1.0//EN\"", "\"y.dtd\"", &docType));
  EXPECT_EQ(Save(true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\" \"y.dtd\">"
            "<html lang=\"fr\"><body><p>first</p><q>two</q></body></html>");
}

TEST_F(XMLTest, MergeJoinsTheFirstRootItems) {
  void* other = nullptr;
  void* otherDictionary = nullptr;
  ASSERT_TRUE(XML_Create(&other));
  Dictionary_Create(&otherDictionary);
  XML_SetDictionaryHandle(other, otherDictionary);
  ASSERT_TRUE(XML_LoadString(xml_, "<a><b>1</b></a>"));
  ASSERT_TRUE(XML_LoadString(other, "<x><c>2</c></x>"));
  // The children of the other document's first root item are joined into this one's first root,
  // and the name x is not kept.
  EXPECT_TRUE(XML_Merge(xml_, other, 0));
  EXPECT_EQ(Shape(dictionary_), "a{b=1,c=2}");
  ASSERT_TRUE(XML_LoadString(other, "<x>text</x>"));
  // The merge fails when the other root is a text-only element, which is a String and not a
  // Dictionary.
  EXPECT_FALSE(XML_Merge(xml_, other, 0));
  XML_Release(&other);
  Dictionary_Release(&otherDictionary);
}

TEST_F(XMLTest, LifeAndSettings) {
  bool minify = false;
  EXPECT_TRUE(XML_GetMinify(xml_, &minify));
  // Minify is on until it is set otherwise.
  EXPECT_TRUE(minify);
  void* attached = nullptr;
  EXPECT_TRUE(XML_GetDictionaryHandle(xml_, &attached));
  EXPECT_EQ(attached, dictionary_);
  EXPECT_EQ(XML_AddRef(xml_), xml_);
  void* second = xml_;
  // Releasing through a copy of the handle returns 1, the count left after the AddRef above.
  EXPECT_EQ(XML_Release(&second), 1);
  Load("<a>1</a>");
  XML_Reset(xml_);
  // Reset empties the attached Dictionary.
  EXPECT_EQ(Shape(dictionary_), "");
}

// Misuse aborts with a message instead of returning false: a null handle, a handle of another
// class, a null output pointer and a null stream.
TEST(XMLDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(XML_SetMinify(nullptr, true), "Pointer is NULL");
  // Another document object's handle is refused, the JSON object's included.
  void* json = nullptr;
  ASSERT_TRUE(JSON_Create(&json));
  EXPECT_DEATH(XML_LoadString(json, "<a/>"), "Class mismatch pointer");
  JSON_Release(&json);
  void* xml = nullptr;
  ASSERT_TRUE(XML_Create(&xml));
  EXPECT_DEATH(XML_GetMinify(xml, nullptr), "Pointer is NULL");
  EXPECT_DEATH(XML_LoadStream(xml, nullptr), "Pointer is NULL");
  XML_Release(&xml);
}

}  // namespace
