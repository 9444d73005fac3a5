// Tests of the Plist object: the element mapping on load (integers with automatic base, reals,
// booleans, arrays, dicts, empty elements), documents that are not property lists, unsupported
// elements, appending loads, the path accessors and setters, and the saved form (declaration,
// document type, entries, shortest reals, refused Null items).
#include "core/plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/str.h"
#include "core/xml.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::ReadWhole;
using fstest::WriteWhole;

// key:type=value for scalars, key{...} and key[...] for containers; "_" for no key.
std::string Typed(void* dictionary) {
  // Builds a compact shape of a dictionary for whole-tree comparisons. Every scalar is shown by
  // its stored text from ItemGetBufferPtr, so booleans read "true" or "false" and reals keep the
  // text they were stored as, such as "2.5".
  std::string shape;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    if (!shape.empty()) shape += ",";
    const char* key = nullptr;
    // A keyless item, such as a list member or the unnamed root, shows "_".
    shape += Dictionary_ItemGetKeyPtr(dictionary, item, &key) ? key : "_";
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(dictionary, item, &type);
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    const char* text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
    std::string value(text != nullptr ? text : "", static_cast<size_t>(length));
    switch (type) {
      case kDictionaryTypeDictionary: shape += "{" + (child ? Typed(child) : "") + "}"; break;
      case kDictionaryTypeList: shape += "[" + (child ? Typed(child) : "") + "]"; break;
      case kDictionaryTypeBoolean: shape += ":b=" + value; break;
      case kDictionaryTypeInt64: shape += ":i=" + value; break;
      case kDictionaryTypeFloat64: shape += ":f=" + value; break;
      case kDictionaryTypeString: shape += ":s=" + value; break;
      default: shape += ":?"; break;
    }
  }
  return shape;
}

// Wraps a body in the XML declaration, the plist document type and the plist element, the same
// header that Plist_Save writes.
std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// The fixture provides handle_ as the Plist and dictionary_ as its attached dictionary, and
// captures the Plist's log lines into log_.
class PlistTest : public DocumentReaderTest<Plist_Create, Plist_Release, Plist_SetDictionaryHandle,
                                          Plist_SetLogCallback> {
 protected:
  // Writes the text to in.plist and clears the log first, so Logged only sees the messages of this
  // load.
  bool LoadText(const std::string& text) {
    WriteWhole(dir_.File("in.plist"), text);
    log_.clear();
    return Plist_Load(plist_, dir_.File("in.plist").c_str());
  }
  bool Logged(const std::string& piece) const { return DocumentTest_AnyLineHolds(log_, piece); }

  TestTempDir dir_;
  // Gives handle_ a Plist-specific name. Being a reference, it always shows the fixture's current
  // handle.
  void*& plist_ = handle_;
};

TEST_F(PlistTest, AnInformationListLoadsAsOneUnnamedDictionary) {
  ASSERT_TRUE(LoadText(Document(
      "<dict>\n  <key>CFBundleName</key>\n  <string>Tarn &amp; Well</string>\n  <key>Number</key>\n"
      "  <integer>42</integer>\n  <key>Flag</key>\n  <true/>\n  <key>Off</key>\n  <false/>\n"
      "  <key>List</key>\n  <array>\n    <string>a</string>\n    <string>b</string>\n  </array>\n"
      "  <key>Empty</key>\n  <string></string>\n  <key>Nested</key>\n  <dict><key>x</key><real>2.5</real></dict>\n"
      "  <key>NoItems</key>\n  <array/>\n</dict>")));
  // The whole document becomes one unnamed dictionary item. The &amp; entity is decoded, and an
  // empty string element still yields a String item.
  EXPECT_EQ(Typed(dictionary_),
            "_{CFBundleName:s=Tarn & Well,Number:i=42,Flag:b=true,Off:b=false,List[_:s=a,_:s=b],Empty:s=,"
            "Nested{x:f=2.5},NoItems[]}");
  bool flag = false;
  EXPECT_TRUE(Plist_GetValueBoolean(plist_, "Flag", &flag));
  EXPECT_TRUE(flag);
  int64_t number = 0;
  EXPECT_TRUE(Plist_GetValueInt64(plist_, "Number", &number));
  EXPECT_EQ(number, 42);
  double real = 0;
  // A dotted path walks into nested dicts: "Nested.x" reaches x inside Nested.
  EXPECT_TRUE(Plist_GetValueFloat64(plist_, "Nested.x", &real));
  EXPECT_EQ(real, 2.5);
  // The 8-byte buffer holds seven characters and a terminator, so "Tarn & Well" comes back cut to
  // "Tarn & ".
  char text[8];
  EXPECT_TRUE(Plist_GetValue(plist_, "CFBundleName", text, sizeof(text)));
  EXPECT_STREQ(text, "Tarn & ");
  EXPECT_TRUE(Plist_HasKey(plist_, "List"));
  EXPECT_FALSE(Plist_HasKey(plist_, "Missing"));
  // A missing key fails and still writes an empty string into the buffer.
  EXPECT_FALSE(Plist_GetValue(plist_, "Missing", text, sizeof(text)));
  EXPECT_STREQ(text, "");
}

struct IntegerCase {
  const char* text;
  const char* value;
};

// The integer base follows the text: "0x10" is hex 16, a leading 0 makes "010" octal 8,
// surrounding blanks are ignored, and the largest int64 is kept intact.
TEST_F(PlistTest, IntegersTakeTheirBaseFromTheText) {
  const IntegerCase cases[] = {
      {"0x10", "16"}, {"010", "8"}, {"-42", "-42"}, {"9223372036854775807", "9223372036854775807"}, {" 7 ", "7"},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The reset is needed because every load appends another root.
    Plist_Reset(plist_);
    ASSERT_TRUE(LoadText(Document(std::string("<dict><key>n</key><integer>") + c.text + "</integer></dict>")));
    EXPECT_EQ(Typed(dictionary_), std::string("_{n:i=") + c.value + "}");
  }
}

TEST_F(PlistTest, DocumentsThatAreNotPropertyListsAndUnsupportedElements) {
  // A document without the plist document type still loads as true, but it adds nothing and logs
  // the file name.
  EXPECT_TRUE(LoadText("<?xml version=\"1.0\"?><config><a>1</a></config>"));
  EXPECT_TRUE(Logged("Failed to find plist doctype [" + dir_.File("in.plist") + "]"));
  EXPECT_EQ(Typed(dictionary_), "");
  // A date is not supported: the load fails after naming it, keeping what came before.
  EXPECT_FALSE(LoadText(Document("<dict><key>a</key><string>x</string><key>when</key><date>2024-01-01T00:00:00Z</date>"
                                 "<key>b</key><string>y</string></dict>")));
  EXPECT_TRUE(Logged("Unsupported data type encountered [date]"));
  EXPECT_TRUE(Logged("Error while trying to parse plist"));
  EXPECT_EQ(Typed(dictionary_), "_{a:s=x}");
  Plist_Reset(plist_);
  // A key with no value element after it fails the load.
  EXPECT_FALSE(LoadText(Document("<dict><key>a</key></dict>")));
  EXPECT_TRUE(Logged("Error while trying to parse plist"));
  // A missing file fails, and the log names it in parentheses.
  EXPECT_FALSE(Plist_Load(plist_, dir_.File("missing.plist").c_str()));
  EXPECT_TRUE(Logged("Unable to open file (" + dir_.File("missing.plist") + ")"));
}

// Each load adds one more unnamed root and leaves the earlier ones in place. Only Plist_Reset
// empties the dictionary.
TEST_F(PlistTest, LoadingAppends) {
  ASSERT_TRUE(LoadText(Document("<dict><key>a</key><integer>1</integer></dict>")));
  ASSERT_TRUE(LoadText(Document("<dict><key>b</key><integer>2</integer></dict>")));
  EXPECT_EQ(Typed(dictionary_), "_{a:i=1},_{b:i=2}");
  Plist_Reset(plist_);
  EXPECT_EQ(Typed(dictionary_), "");
}

TEST_F(PlistTest, SavingWritesTheDocumentAndTheEntries) {
  Dictionary_SetFloat64ByKey(dictionary_, "a", 0.1);
  Dictionary_SetStringByKey(dictionary_, "s", "x < y & \"z\"");
  Dictionary_SetBooleanByKey(dictionary_, "t", true);
  Dictionary_SetInt64ByKey(dictionary_, "i", -3);
  void* list = nullptr;
  void* item = nullptr;
  Dictionary_AddList(dictionary_, "l", &list, &item);
  Dictionary_AddString(list, nullptr, "one", &item);
  // A real keeps every digit its item's text holds.
  Dictionary_Add(list, nullptr, &item);
  Dictionary_ItemSetType(list, item, kDictionaryTypeFloat64);
  Dictionary_ItemSetString(list, item, "3.141592653589793");
  ASSERT_TRUE(Plist_Save(plist_, dir_.File("out.plist").c_str()));
  // Expected output: four-space indentation per level, escaping of < and &, double quotes left as
  // they are, a boolean written as an open and close pair rather than <true/>, and entries in
  // insertion order.
  EXPECT_EQ(ReadWhole(dir_.File("out.plist")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "    <dict>\n"
            "        <key>a</key>\n"
            "        <real>0.1</real>\n"
            "        <key>s</key>\n"
            "        <string>x &lt; y &amp; \"z\"</string>\n"
            "        <key>t</key>\n"
            "        <true>\n"
            "        </true>\n"
            "        <key>i</key>\n"
            "        <integer>-3</integer>\n"
            "        <key>l</key>\n"
            "        <array>\n"
            "            <string>one</string>\n"
            "            <real>3.141592653589793</real>\n"
            "        </array>\n"
            "    </dict>\n"
            "</plist>\n");
  // Loaded and saved again, the entries go straight into the dict element: the same file.
  std::string first = ReadWhole(dir_.File("out.plist"));
  // A reset, a load of the saved file and a new save must give back the same bytes.
  Plist_Reset(plist_);
  ASSERT_TRUE(Plist_Load(plist_, dir_.File("out.plist").c_str()));
  ASSERT_TRUE(Plist_Save(plist_, dir_.File("again.plist").c_str()));
  EXPECT_EQ(ReadWhole(dir_.File("again.plist")), first);
  // Minified output contains no line feed anywhere, not even after the declaration.
  Plist_SetMinify(plist_, true);
  ASSERT_TRUE(Plist_Save(plist_, dir_.File("small.plist").c_str()));
  EXPECT_EQ(ReadWhole(dir_.File("small.plist")).find('\n'), std::string::npos);
}

// A Null item fails the save, and the log names its numeric type. The existing file keeps its old
// content, so nothing is written once the save fails.
TEST_F(PlistTest, ANullItemFailsTheSaveWithoutWriting) {
  Dictionary_SetStringByKey(dictionary_, "fine", "x");
  void* item = nullptr;
  Dictionary_AddNull(dictionary_, "nothing", &item);
  WriteWhole(dir_.File("kept.plist"), "old content");
  EXPECT_FALSE(Plist_Save(plist_, dir_.File("kept.plist").c_str()));
  EXPECT_TRUE(Logged("Unsupported data type encountered [1]"));
  EXPECT_EQ(ReadWhole(dir_.File("kept.plist")), "old content");
}

// Setters change the type of an existing key ("n" turns from a string into an integer) and reach
// nested keys by dotted path. A dotted path whose first part does not exist is added literally as
// the top-level key "new.key".
TEST_F(PlistTest, SettersRetypeOrAddTopLevelKeys) {
  ASSERT_TRUE(LoadText(
      Document("<dict><key>n</key><string>x</string><key>d</key><dict><key>v</key><true/></dict></dict>")));
  EXPECT_TRUE(Plist_SetValueInt64(plist_, "n", 7));
  EXPECT_TRUE(Plist_SetValueBoolean(plist_, "d.v", false));
  EXPECT_TRUE(Plist_SetValue(plist_, "new.key", "added"));
  EXPECT_TRUE(Plist_SetValueFloat64(plist_, "r", 1.5));
  EXPECT_EQ(Typed(dictionary_), "_{n:i=7,d{v:b=false},new.key:s=added,r:f=1.5}");
  // With no dictionary attached, setting, asking, loading, saving and getting the handle all fail.
  Plist_SetDictionaryHandle(plist_, nullptr);
  EXPECT_FALSE(Plist_SetValue(plist_, "x", "y"));
  EXPECT_FALSE(Plist_HasKey(plist_, "n"));
  EXPECT_FALSE(Plist_Load(plist_, dir_.File("in.plist").c_str()));
  EXPECT_FALSE(Plist_Save(plist_, dir_.File("out.plist").c_str()));
  void* attached = nullptr;
  EXPECT_FALSE(Plist_GetDictionaryHandle(plist_, &attached));
  // Attaches the fixture's dictionary again before the test ends.
  Plist_SetDictionaryHandle(plist_, dictionary_);
}

TEST(PlistDeathTest, MisuseAborts) {
  TestCore_Init();
  // A null object stops the program with "Pointer is NULL". An XML object passed as a Plist stops
  // it with "Class mismatch pointer".
  EXPECT_DEATH(Plist_SetMinify(nullptr, true), "Pointer is NULL");
  void* xml = nullptr;
  ASSERT_TRUE(XML_Create(&xml));
  EXPECT_DEATH(Plist_Reset(xml), "Class mismatch pointer");
  XML_Release(&xml);
  void* plist = nullptr;
  ASSERT_TRUE(Plist_Create(&plist));
  EXPECT_DEATH(Plist_Load(plist, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Plist_GetValueBoolean(plist, "a", nullptr), "Pointer is NULL");
  Plist_Release(&plist);
}

}  // namespace
