// Tests of the YAML object: how documents map onto the Dictionary (Null items, folding, typing,
// anchors and aliases, document markers), error codes with their positions and messages, the
// nesting and key limits, byte-order marks, the writer's forms and quoting, and misuse aborts.
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/str.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// A compact form of what a Dictionary holds: {key:value,...} for a Dictionary, [value,...] for a
// List, ~ for Null, true/false, #text for Float64, i#text for Int64, "text" for a String. A
// private key is shown with its dot, a keyless item inside a Dictionary as <>.
std::string Render(void* dictionary, void* item);

// Walks the container with ItemGetFirst and ItemGetNext until either returns false, so an empty
// container renders as an empty string; this is why a document of only comments loads as "". With
// keyed set, each item gets a key prefix; Lists pass false and show bare values.
std::string RenderMembers(void* container, bool keyed) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    // A comma goes only between items: "a:#1,b:#2", never before the first or after the last.
    if (!out.empty()) out += ",";
    if (keyed) {
      const char* key = nullptr;
      // A failed key lookup marks a keyless item, shown as <>. The dot in front of a private key
      // comes from the item's private flag, not from the key text.
      if (Dictionary_ItemGetKeyPtr(container, item, &key)) {
        if (Dictionary_ItemGetPrivate(container, item, nullptr)) out += ".";
        out += key;
      } else {
        out += "<>";
      }
      out += ":";
    }
    // Render gets the container and the item, not the item alone, because every Dictionary_Item
    // call needs both.
    out += Render(container, item);
  }
  return out;
}

// Reads the type and the text buffer for every item, containers included, then picks the form by
// type. Any type not listed, such as kDictionaryTypeUnknown, falls to the default and shows as ?
// followed by its text.
std::string Render(void* dictionary, void* item) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  const char* text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  // The length is passed to the string, so an embedded NUL is kept. A null text pointer, as a
  // container or a Null item may give, becomes an empty value.
  std::string value = text != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string();
  void* child = nullptr;
  switch (type) {
    case kDictionaryTypeNull: return "~";
    // A Boolean shows its stored text, so the reader's own spelling (true or false) is what gets
    // compared.
    case kDictionaryTypeBoolean: return value;
    case kDictionaryTypeInt64: return "i#" + value;
    case kDictionaryTypeFloat64: return "#" + value;
    case kDictionaryTypeString: return "\"" + value + "\"";
    case kDictionaryTypeList:
      // Both container types recurse through their child handle. A List renders unkeyed in
      // brackets, a Dictionary keyed in braces.
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "[" + RenderMembers(child, false) + "]";
    case kDictionaryTypeDictionary:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "{" + RenderMembers(child, true) + "}";
    default: return "?" + value;
  }
}

// A document and what it loads as.
struct ReadCase {
  // Passed to SCOPED_TRACE, so a failing case names itself in the test output.
  const char* label;
  const char* text;
  // The expected Render form of the root's items, compared as text against Loaded().
  const char* loaded;
};

// The base template is given the YAML create, release, attach-dictionary, log, load-buffer and
// error functions. The Load, Logged, LastError, dictionary_ and handle_ used below come from it.
class YAMLTest : public DocumentTextReaderTest<YAML_Create, YAML_Release, YAML_SetDictionaryHandle, YAML_SetLogCallback,
                                             YAML_LoadBuffer, YAML_GetLastError, YAML_GetLastErrorPosition> {
 protected:
  // The root's items: for a document, its one keyless item.
  std::string Loaded() { return RenderMembers(dictionary_, false); }
  // Steps past the root container to the document's own top container; tests look keys up in it by
  // name.
  void* Top() {
    void* top = nullptr;
    Dictionary_SkipRootContainer(dictionary_, &top);
    return top;
  }
  // Takes the array by reference so Count is the table's size. It uses EXPECT rather than ASSERT,
  // so one failing case does not hide the ones after it.
  template <size_t Count>
  void ExpectReads(const ReadCase (&cases)[Count]) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_TRUE(Load(c.text)) << Logged();
      EXPECT_EQ(Loaded(), c.loaded);
    }
  }
  // Saves into an 8192-byte stack buffer. A failed save returns the text "(failed)", which
  // RootForms compares against like any other output.
  std::string Save() {
    char buffer[8192];
    int32_t length = 0;
    // The returned length gives the exact number of written bytes; the buffer is not treated as
    // NUL-terminated.
    if (!YAML_SaveBuffer(yaml_, buffer, sizeof(buffer), &length)) return "(failed)";
    return std::string(buffer, static_cast<size_t>(length));
  }

  // A reference to handle_, so yaml_ always names the same object as the base class, even if
  // handle_ changes.
  void*& yaml_ = handle_;
};


// ---------------------------------------------------------------------------------------------
// Mapping onto the Dictionary
// ---------------------------------------------------------------------------------------------

const ReadCase kStructureCases[] = {
    {"mapping with a scalar, a nested mapping and a flow sequence",
     "name: build\nenv:\n  os: linux\n  arch: x64\nsteps: [fetch, 2, 3.5]\n",
     "{name:\"build\",env:{os:\"linux\",arch:\"x64\"},steps:[\"fetch\",#2,#3.5]}"},
    {"sequence entries at their key's indentation", "steps:\n- a\n- b\nnext: 1\n",
     "{steps:[\"a\",\"b\"],next:#1}"},
    {"sequence entries indented past their key", "steps:\n  - a\n  - b\nnext: 1\n",
     "{steps:[\"a\",\"b\"],next:#1}"},
    {"a mapping inside an entry continues past the dash",
     "jobs:\n  - name: x\n    run: y\n  - name: z\n    with:\n      k: v\n",
     "{jobs:[{name:\"x\",run:\"y\"},{name:\"z\",with:{k:\"v\"}}]}"},
    {"a sequence as the document", "- one\n- 2\n- true\n", "[\"one\",#2,true]"},
    {"nested sequences", "-\n  - a\n  - b\n-\n  - c\n", "[[\"a\",\"b\"],[\"c\"]]"},
    {"a scalar as the document", "just text\n", "\"just text\""},
    {"dedent closes several levels", "a:\n  b:\n    c: 1\n  d: 2\ne: 3\n", "{a:{b:{c:#1},d:#2},e:#3}"},
    {"flow mapping", "m: {a: 1, b: [x, y], c: {d: e}}\n", "{m:{a:#1,b:[\"x\",\"y\"],c:{d:\"e\"}}}"},
    {"flow collections over several lines", "a: [1,\n  2,\n  3]\nb: {x: 1,\n  y: 2}\n",
     "{a:[#1,#2,#3],b:{x:#1,y:#2}}"},
    {"empty flow collections", "a: []\nb: {}\nc:\n  - []\n  - {}\n", "{a:[],b:{},c:[[],{}]}"},
    {"flow mapping entries without a value", "m: {a, b: 1, c: }\n", "{m:{a:~,b:#1,c:~}}"},
    {"quoted keys of a flow mapping", "m: {\"a b\": 1, 'c': 2, \"d\":3}\n", "{m:{a b:#1,c:#2,d:#3}}"},
    {"a colon inside a flow value stays", "m: {url: http://h:80/p}\n", "{m:{url:\"http://h:80/p\"}}"},
    {"a URL with a scheme and a port stays one scalar", "url: http://example.com:8080/x\n",
     "{url:\"http://example.com:8080/x\"}"},
    {"quoted keys", "\"a: b\": 1\n'c d': 2\n\"\": 3\n", "{a: b:#1,c d:#2,:#3}"},
    {"a key with a dot is private", ".secret: 1\nplain: 2\n", "{.secret:#1,plain:#2}"},
    {"carriage returns", "a: 1\r\nb: \"x\"\r\nc:\r\n  - y\r\n", "{a:#1,b:\"x\",c:[\"y\"]}"},
    {"comments everywhere", "# head\na: 1 # after\n  # indented\nb: # only\n  - x # entry\n# tail\n",
     "{a:#1,b:[\"x\"]}"},
    {"a number sign without a blank before it is text", "a: x#y\nl:\n  - u#v\n",
     "{a:\"x#y\",l:[\"u#v\"]}"},
    {"quoted keys of a mapping inside an entry", "- 'a b': 1\n  \"c\": 2\n- \"d\": 3\n",
     "[{a b:#1,c:#2},{d:#3}]"},
    {"quoted entries stay strings", "- 'true'\n- \"1.5\"\n- \"\"\n- ' a '\n- \"q\" # c\n",
     "[\"true\",\"1.5\",\"\",\" a \",\"q\"]"},
    {"the last line needs no line feed", "a: 1\nb: two", "{a:#1,b:\"two\"}"},
    {"a last comment line needs no line feed", "a: 1\n# last", "{a:#1}"},
    {"duplicate keys give two items", "a: 1\na: 2\n", "{a:#1,a:#2}"},
    {"only comments and blanks", "# nothing\n\n   \n", ""},
    {"reserved indicators are skipped", "a: @x\n", "{a:\"x\"}"},
};

// A plain 2 or 3.5 loads as Float64 (#), not Int64. A document that is a sequence or a scalar
// shows without braces, because Loaded renders the root's items unkeyed. Duplicate keys stay as
// two items in order, and a reserved @ indicator is dropped from the value.
TEST_F(YAMLTest, Structure) { ExpectReads(kStructureCases); }

// A key that never gets a value holds a Null item.
const ReadCase kNullCases[] = {
    {"a key followed by a sibling key", "a:\nb: 1\n", "{a:~,b:#1}"},
    {"a key whose value is only a comment", "a: # nothing here\nb: 1\n", "{a:~,b:#1}"},
    {"a nested key followed by a less-indented line", "a:\n  b:\nc: 1\n", "{a:{b:~},c:#1}"},
    {"a nested comment-only key followed by a less-indented line", "x:\n  a: # c\ny: 1\n",
     "{x:{a:~},y:#1}"},
    {"a key at the end of the input", "a: 1\nb:", "{a:#1,b:~}"},
    {"a key with a blank at the end of the input", "a: 1\nb: ", "{a:#1,b:~}"},
    {"the word null in any case", "a: null\nb: NULL\nc: Null\n", "{a:~,b:~,c:~}"},
    {"a key whose value is a quoted empty string is not Null", "a: \"\"\nb: ''\n", "{a:\"\",b:\"\"}"},
};

// Only a key with no value at all, or with only a comment after it, becomes Null: at a sibling, at
// a less-indented line, or at the end of input. The word null counts in three spellings, while
// quoted empty strings stay Strings.
TEST_F(YAMLTest, NullItems) { ExpectReads(kNullCases); }

// Lines of one scalar joined into one line.
const ReadCase kFoldingCases[] = {
    {"plain value continued on more-indented lines", "a: first\n  second\n  third\nb: 1\n",
     "{a:\"first second third\",b:#1}"},
    {"plain value starting on the next line", "a:\n  one\n  two\n", "{a:\"one two\"}"},
    {"a continued value ends its typing", "a: 1\n  2\n", "{a:\"1 2\"}"},
    {"a bar or greater-than indicator stays the first character", "a: |bar\nb: > more\n",
     "{a:\"|bar\",b:\"> more\"}"},
    {"double quotes broken over lines with a blank line between", "a: \"one\n\n  two\"\n",
     "{a:\"one two\"}"},
    {"double quotes: trailing blanks before the break are cut", "a: \"one   \n      two\"\n",
     "{a:\"one two\"}"},
    {"single quotes broken over lines", "a: 'one\n  two'\n", "{a:\"one two\"}"},
    {"a plain scalar inside a flow sequence over two lines", "a: [one\n     two, three]\n",
     "{a:[\"one two\",\"three\"]}"},
    {"trailing blanks of plain values are cut", "a: x   \nb: [y  , z ]\n", "{a:\"x\",b:[\"y\",\"z\"]}"},
    {"a continued entry", "- one\n  two\n- three\n", "[\"one two\",\"three\"]"},
};

// Continuation lines are joined with one space, and trailing blanks before a break are cut. Once a
// plain value runs over lines it is no longer typed: "1" then "2" gives the String "1 2". A
// leading | or > does not start a block scalar here.
TEST_F(YAMLTest, Folding) { ExpectReads(kFoldingCases); }

// expected is a std::string so the NUL case can be built with an explicit length of 3 and keep its
// zero byte.
struct EscapeCase {
  const char* label;
  const char* text;  // the double-quoted scalar
  std::string expected;
};

// Each text is placed as the value of key a, then its raw bytes are compared with their length, so
// multi-byte UTF-8 results and the NUL byte are checked exactly.
TEST_F(YAMLTest, DoubleQuotedEscapes) {
  const EscapeCase cases[] = {
      {"single characters", "\"\\\\\\\"\\/\\ \"", "\\\"/ "},
      {"control letters", "\"\\a\\b\\e\\f\\n\\r\\t\\v\"", "\a\b\x1b\f\n\r\t\v"},
      {"u escape of 00e9 gives two UTF-8 bytes", "\"caf\\u00e9\"", "caf\xc3\xa9"},
      {"x escape", "\"\\x41\\x7f\"", "A\x7f"},
      {"U escape", "\"\\U0001F600\"", "\xf0\x9f\x98\x80"},
      {"line and paragraph separators", "\"\\L\\P\"", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"underscore and N give single bytes", "\"\\_\\N\"", "\xa0\x85"},
      {"zero gives a NUL byte", "\"a\\0b\"", std::string("a\0b", 3)},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // ASSERT stops this case before the lookup below reads a key that a failed load never made.
    ASSERT_TRUE(Load(std::string("a: ") + c.text + "\n")) << Logged();
    const char* text = nullptr;
    int32_t length = -1;
    ASSERT_TRUE(Dictionary_GetBufferPtrByKey(Top(), "a", &text, &length));
    // Built from the pointer and length, not from a C string, so "a\0b" keeps all 3 bytes.
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.expected);
  }
}

// A doubled quote gives one quote in values, keys and entries alike, and a backslash inside single
// quotes is plain text. The last case ends on the closing quote with no line feed after it.
TEST_F(YAMLTest, SingleQuotes) {
  const ReadCase cases[] = {
      {"two single quotes give one", "a: 'it''s'\n", "{a:\"it's\"}"},
      {"doubled quotes in a key", "'it''s': 1\n", "{it's:#1}"},
      {"doubled quotes in an entry", "- 'it''s'\n", "[\"it's\"]"},
      {"a backslash is text", "a: 'C:\\path'\n", "{a:\"C:\\path\"}"},
      {"a closing quote as the last byte", "a: 'x'", "{a:\"x\"}"},
  };
  ExpectReads(cases);
}

// ---------------------------------------------------------------------------------------------
// Typing of plain scalars
// ---------------------------------------------------------------------------------------------

struct TypeCase {
  const char* text;
  // Render form of the single item under v when the text is a block value.
  const char* block;  // the item read from "v: text"
  // Render form of the one entry of the list under v when the text sits inside flow brackets.
  const char* flow;   // the item read from "v: [text]"
};

// In block form, true, false and null match in any case, and 0x hex, 0o octal and a leading + read
// as numbers. Inside flow brackets only the lowercase words and forms like -3, 1.5 and 1e5 are
// typed. ~ is a String in both forms, and "." reads as Float64 in both.
constexpr TypeCase kTypeCases[] = {
    {"True", "true", "\"True\""},
    {"true", "true", "true"},
    {"FALSE", "false", "\"FALSE\""},
    {"false", "false", "false"},
    {"NULL", "~", "\"NULL\""},
    {"null", "~", "~"},
    {"~", "\"~\"", "\"~\""},
    {"yes", "\"yes\"", "\"yes\""},
    {"no", "\"no\"", "\"no\""},
    {"0x1F", "#0x1F", "\"0x1F\""},
    {"0xG", "\"0xG\"", "\"0xG\""},
    {"0x", "\"0x\"", "\"0x\""},
    {"+5", "#+5", "\"+5\""},
    {"-3", "#-3", "#-3"},
    {"1.5", "#1.5", "#1.5"},
    {"1e5", "#1e5", "#1e5"},
    {"1.5E-3", "#1.5E-3", "#1.5E-3"},
    {"0o17", "#0o17", "\"0o17\""},
    {"0o18", "\"0o18\"", "\"0o18\""},
    {".", "#.", "#."},
    {"1.2.3", "\"1.2.3\"", "\"1.2.3\""},
    {"1e", "\"1e\"", "\"1e\""},
    {"e5", "\"e5\"", "\"e5\""},
    {"12abc", "\"12abc\"", "\"12abc\""},
    {"nulls", "\"nulls\"", "\"nulls\""},
};

// Every text is loaded twice, first as "v: text" and then as "v: [text]", and each result is
// compared with its own column of the table.
TEST_F(YAMLTest, TypingOfPlainScalars) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(Load(std::string("v: ") + c.text + "\n")) << Logged();
    EXPECT_EQ(Loaded(), std::string("{v:") + c.block + "}");
    ASSERT_TRUE(Load(std::string("v: [") + c.text + "]\n")) << Logged();
    EXPECT_EQ(Loaded(), std::string("{v:[") + c.flow + "]}");
  }
}

// Quotes keep text untyped even when it spells a number, a Boolean or null. Inside a flow list, a
// plain 3 next to quoted entries is still typed as a number.
TEST_F(YAMLTest, QuotedScalarsAreNeverTyped) {
  const ReadCase cases[] = {
      {"double", "a: \"true\"\nb: \"12\"\nc: \"null\"\n", "{a:\"true\",b:\"12\",c:\"null\"}"},
      {"single", "a: 'true'\nb: '12'\nc: ''\n", "{a:\"true\",b:\"12\",c:\"\"}"},
      {"inside flow", "a: [\"1\", '2', 3]\n", "{a:[\"1\",\"2\",#3]}"},
      {"blanks kept", "a: \"  x  \"\n", "{a:\"  x  \"}"},
  };
  ExpectReads(cases);
}

// ---------------------------------------------------------------------------------------------
// Anchors and aliases
// ---------------------------------------------------------------------------------------------

const ReadCase kAliasCases[] = {
    {"an aliased mapping gives an equal Dictionary", "base: &b\n  os: linux\n  arch: x64\ncopy: *b\n",
     "{base:{os:\"linux\",arch:\"x64\"},copy:{os:\"linux\",arch:\"x64\"}}"},
    {"scalars keep their type", "a: &n 12\nb: *n\nc: &t true\nd: *t\ne: &z null\nf: *z\n",
     "{a:#12,b:#12,c:true,d:true,e:~,f:~}"},
    {"entries", "- &x one\n- *x\n- &l [1, 2]\n- *l\n", "[\"one\",\"one\",[#1,#2],[#1,#2]]"},
    {"an alias inside a flow sequence, with a blank before the comma", "a: &a 1\nb: [*a , 2]\n",
     "{a:#1,b:[#1,#2]}"},
    {"the later anchor of a name wins", "a: &x 1\nb: &x 2\nc: *x\n", "{a:#1,b:#2,c:#2}"},
    {"a merge key is an ordinary key", "b: &b\n  k: v\nm:\n  <<: *b\n", "{b:{k:\"v\"},m:{<<:{k:\"v\"}}}"},
    {"an alias at the end of the input", "a: &a x\nb: *a", "{a:\"x\",b:\"x\"}"},
    {"a copy is independent of later changes", "a: &a\n  - 1\nb: *a\n", "{a:[#1],b:[#1]}"},
};

// An alias adds a separate item that renders the same as its anchor, keeping scalar types. Reusing
// an anchor name points later aliases at the newer value, and a << key is stored as an ordinary
// key holding the copy.
TEST_F(YAMLTest, AnchorsAndAliases) { ExpectReads(kAliasCases); }

// An unknown alias makes the load fail with kYAMLErrorNode but does not stop it: b is dropped
// while c is still read.
TEST_F(YAMLTest, AliasFailures) {
  EXPECT_FALSE(Load("a: 1\nb: *missing\nc: 2\n"));
  EXPECT_EQ(LastError(), kYAMLErrorNode);
  // Reading went on after the unknown alias.
  EXPECT_EQ(Loaded(), "{a:#1,c:#2}");
  EXPECT_NE(Logged().find("Unknown alias [missing @ 2:12]"), std::string::npos) << Logged();

  // A container cannot hold a copy of itself.
  EXPECT_FALSE(Load("a: &a\n  b: *a\n"));
  EXPECT_EQ(LastError(), kYAMLErrorNode);
  EXPECT_NE(Logged().find("Alias inside its own anchor [a @ 2:8]"), std::string::npos) << Logged();

  // A name of more than 30 bytes is dropped; reading goes on.
  EXPECT_TRUE(Load("a: &" + std::string(40, 'n') + " 1\nb: 2\n"));
  EXPECT_EQ(Loaded(), "{a:#1,b:#2}");
  EXPECT_NE(Logged().find("Anchor is too long " + std::string(40, 'n') + "..."), std::string::npos) << Logged();
  // At 31 bytes the anchor is dropped, so the alias that names it is unknown and fails with
  // kYAMLErrorNode.
  EXPECT_FALSE(Load("a: &" + std::string(31, 'n') + " 1\nb: *" + std::string(31, 'n') + "\n"));
  EXPECT_EQ(LastError(), kYAMLErrorNode);
  // 30 bytes is the longest name kept, and its alias resolves to the number.
  EXPECT_TRUE(Load("a: &" + std::string(30, 'n') + " 1\nb: *" + std::string(30, 'n') + "\n"));
  EXPECT_EQ(Loaded(), "{a:#1,b:#1}");
}

// ---------------------------------------------------------------------------------------------
// Document markers
// ---------------------------------------------------------------------------------------------

struct MarkerCase {
  const char* label;
  const char* text;
  // The expected return value of the load.
  bool loads;
  // The expected last error after the load, kYAMLErrorNone when it succeeds.
  int32_t error;
  // Render form of what is in the root after the load, whether or not it succeeded.
  const char* loaded;
};

// Only a "---" before any content is accepted. A later "---" or any "..." stops the load with
// kYAMLErrorDocumentMarker and keeps what came before, including a folded scalar or a Null key
// still pending. Text after "---" on the marker line is not read, and one or two dots start an
// ordinary key.
constexpr MarkerCase kMarkerCases[] = {
    {"a leading start marker", "---\na: 1\n", true, kYAMLErrorNone, "{a:#1}"},
    {"a start marker with a comment", "--- # first\na: 1\n", true, kYAMLErrorNone, "{a:#1}"},
    {"a start marker after content keeps the first document", "a: 1\n---\nb: 2\n", false,
     kYAMLErrorDocumentMarker, "{a:#1}"},
    {"a second start marker", "---\na: 1\n---\nb: 2\n", false, kYAMLErrorDocumentMarker, "{a:#1}"},
    {"an end marker keeps the document", "a: 1\n...\nb: 2\n", false, kYAMLErrorDocumentMarker, "{a:#1}"},
    {"a pending scalar is raised at the marker", "a: one\n  two\n---\n", false, kYAMLErrorDocumentMarker,
     "{a:\"one two\"}"},
    {"content on the marker line is not read", "--- text\n", true, kYAMLErrorNone, ""},
    {"one or two dots begin a key", ".a: 1\n..b: 2\n", true, kYAMLErrorNone, "{.a:#1,..b:#2}"},
    {"a start marker as the last line", "a: 1\n---", false, kYAMLErrorDocumentMarker, "{a:#1}"},
    {"a start marker alone", "---\n", true, kYAMLErrorNone, ""},
    {"a key before an end marker gets a Null item", "a:\n...\n", false, kYAMLErrorDocumentMarker, "{a:~}"},
};

// Each case checks all three outcomes, so a marker that fails must still leave the first document
// in the Dictionary.
TEST_F(YAMLTest, DocumentMarkers) {
  for (const MarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Load(c.text), c.loads) << Logged();
    EXPECT_EQ(LastError(), c.error);
    EXPECT_EQ(Loaded(), c.loaded);
  }
}

// ---------------------------------------------------------------------------------------------
// Errors and their positions
// ---------------------------------------------------------------------------------------------

using ErrorCase = DocumentErrorCase;

// Messages have the form "description [text @ line:column]", counted from 1. End-of-stream
// messages hold only the position: "a: [1, 2" is 8 bytes, so it ends at 1:9, while "a: [1, 2,\n"
// ends at 2:1 after its line feed. An empty stream gives kYAMLErrorZeroLength with no message.
constexpr ErrorCase kErrorCases[] = {
    {"a document that begins with a bracket", "[a, b]\n", kYAMLErrorNode,
     "Flow collection at the start of a line [[ @ 1:1]"},
    {"a document that begins with a brace", "{a: 1}\n", kYAMLErrorNode,
     "Flow collection at the start of a line [{ @ 1:1]"},
    {"an entry that begins with a bracket on its own line", "a:\n  [1]\n", kYAMLErrorNode,
     "Flow collection at the start of a line [[ @ 2:3]"},
    {"a second entry with no blank after its dash", "- a\n-b\n", kYAMLErrorFieldType,
     "Unexpected character parsing block sequence [b @ 2:2]"},
    {"two dashes then text", "--x\n", kYAMLErrorFieldType, "Unexpected character in document directive [x @ 1:3]"},
    {"two dashes then a line feed", "--\n", kYAMLErrorFieldType,
     "Unexpected character in document directive [\\n @ 1:3]"},
    {"a bracket in an anchor", "a: &x[\n", kYAMLErrorFieldType, "Unexpected char in anchor [[]"},
    {"a comma right after an alias", "a: &a 1\nb: [*a, 2]\n", kYAMLErrorFieldType, "Unexpected char in alias [,]"},
    {"a bad escape", "a: \"x\\qy\"\n", kYAMLErrorString, "Unexpected escape character in string [q @ 1:7]"},
    {"bad hex digits", "a: \"\\x4G\"\n", kYAMLErrorString, "Unexpected Unicode hex characters [0000 @ 1:8]"},
    {"bad u digits", "a: \"\\uZZ12\"\n", kYAMLErrorString, "Unexpected Unicode hex characters [0000 @ 1:10]"},
    {"bad U digits", "a: \"\\UZZ000000\"\n", kYAMLErrorString, "Unexpected Unicode hex characters [ZZ00 @ 1:14]"},
    {"a code point without a UTF-8 form", "a: \"\\U80000000\"\n", kYAMLErrorString,
     "Unexpected Unicode character value [\\u80000000 @ 1:14]"},
    {"a bad escape in a key", "\"a\\q\": 1\n", kYAMLErrorString, "Unexpected escape character in string [q @ 1:4]"},
    {"a value where a mapping expects a key", "a: \"x\" y\nb: 1\n", kYAMLErrorFieldType,
     "Value without a key [y @ 2:3]"},
    {"empty stream", "", kYAMLErrorZeroLength, ""},
    // The input ends inside something that is still open.
    {"inside a flow sequence, in a scalar", "a: [1, 2", kYAMLErrorEndOfStream, "Unexpected end of stream [1:9]"},
    {"inside a flow sequence, after a comma", "a: [1, 2,\n", kYAMLErrorEndOfStream,
     "Unexpected end of stream [2:1]"},
    {"inside a flow mapping", "a: {b: 1\n  c: 2\n", kYAMLErrorEndOfStream, "Unexpected end of stream [3:1]"},
    {"inside nested flow collections", "a: [[1], {b: [2]}", kYAMLErrorEndOfStream,
     "Unexpected end of stream [1:18]"},
    {"inside double quotes", "a: \"abc", kYAMLErrorEndOfStream, "Unexpected end of stream [1:8]"},
    {"inside single quotes over lines", "a: 'abc\n  def", kYAMLErrorEndOfStream, "Unexpected end of stream [2:6]"},
    {"inside an escape", "a: \"\\u00", kYAMLErrorEndOfStream, "Unexpected end of stream [1:9]"},
    {"inside a quoted key", "\"abc", kYAMLErrorEndOfStream, "Unexpected end of stream [1:5]"},
    {"a dash at the very end", "- a\n-", kYAMLErrorEndOfStream, "Unexpected end of stream [2:2]"},
    {"dots at the very end", "a: 1\n...", kYAMLErrorEndOfStream, "Unexpected end of stream [2:4]"},
    {"two dashes at the very end", "a: 1\n--", kYAMLErrorEndOfStream, "Unexpected end of stream [2:3]"},
};

TEST_F(YAMLTest, ErrorCodesAndPositions) {
  // Positions are logged and reported from 1.
  DocumentTest_ExpectErrorsAndPositions(kErrorCases, ErrorProbe(0), "a: 1\n");
}

// Loading from a stream also sets the stream's own last error to the YAML error code. a and b are
// kept, while c, which holds the bad escape, and d, which comes after it, are absent.
TEST_F(YAMLTest, FailedLoadKeepsWhatWasReadAndSetsTheStreamError) {
  // The memory stream holds a copy of the text; it is released at the end of the test.
  MemoryStream memory = DocumentTest_MemoryStreamWith("a: 1\nb: [x, y]\nc: \"bad \\q\"\nd: 4\n");
  ASSERT_NE(memory, nullptr);
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(memory, &stream);
  EXPECT_FALSE(YAML_LoadStream(yaml_, stream));
  EXPECT_EQ(Stream_GetLastError(stream), kYAMLErrorString);
  EXPECT_EQ(Loaded(), "{a:#1,b:[\"x\",\"y\"]}");
  MemoryStream_Release(&memory);
}

// ---------------------------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------------------------

struct NestingCase {
  const char* label;
  // The total number of containers in the document, the root mapping of the 'f' form included.
  int32_t containers;
  char kind;  // 'm' block mappings, 's' block sequences, 'f' flow sequences under one key
  bool loads;
  const char* message;
};

// 31 containers load and 32 fail with kYAMLErrorFieldType, whatever the kind. For 'f' the key's
// mapping counts too, so 32 containers means 31 lists. "a: " takes 3 columns, so the 31st bracket
// sits at column 34, which is where the error is logged.
constexpr NestingCase kNestingCases[] = {
    {"31 block mappings", 31, 'm', true, ""},
    {"32 block mappings: a thirty-third level", 32, 'm', false, "Unknown field type [: @ 32:"},
    {"31 block sequences", 31, 's', true, ""},
    {"32 block sequences", 32, 's', false, "Unknown field type [- @ 32:"},
    {"a mapping holding 30 flow sequences", 31, 'f', true, ""},
    {"a mapping holding 31 flow sequences", 32, 'f', false, "Unknown field type [[ @ 1:34]"},
};

// For 'f' with 3 containers this gives "a: [[1]]\n". For 'm' with 2 it gives "k:\n  k: 1\n", and
// for 's' with 2 it gives "-\n  - 1\n".
std::string NestedDocument(char kind, int32_t containers) {
  std::string text;
  if (kind == 'f') {
    int32_t lists = containers - 1;
    return "a: " + std::string(static_cast<size_t>(lists), '[') + "1" + std::string(static_cast<size_t>(lists), ']') +
           "\n";
  }
  for (int32_t level = 0; level < containers; ++level) {
    // Each level is indented two spaces more than its parent, so every line opens one new
    // container.
    std::string indent(static_cast<size_t>(level) * 2, ' ');
    // Only the deepest level holds the scalar 1; each level above has its value on the next line.
    bool last = level + 1 == containers;
    if (kind == 'm') {
      text += indent + (last ? "k: 1\n" : "k:\n");
    } else {
      text += indent + (last ? "- 1\n" : "-\n");
    }
  }
  return text;
}

TEST_F(YAMLTest, NestingLimit) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Load(NestedDocument(c.kind, c.containers)), c.loads) << Logged();
    // Every failing case in the table is a nesting failure, so the only error code expected is
    // kYAMLErrorFieldType.
    EXPECT_EQ(LastError(), c.loads ? kYAMLErrorNone : kYAMLErrorFieldType);
    if (!c.loads) {
      EXPECT_NE(Logged().find(c.message), std::string::npos) << Logged();
    }
  }
}

// A 119-byte key is stored whole. At 318 bytes the load still succeeds but the stored key is cut
// to 119 bytes, and at 319 bytes the load fails.
TEST_F(YAMLTest, KeyLengths) {
  const struct {
    int32_t length;
    bool loads;
    int32_t storedLength;
  } cases[] = {{119, true, 119}, {318, true, 119}, {319, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string key(static_cast<size_t>(c.length), 'k');
    EXPECT_EQ(Load(key + ": 1\n"), c.loads);
    if (!c.loads) {
      EXPECT_EQ(LastError(), kYAMLErrorFieldType);
      // The 319-byte key puts its colon at column 320, and the error is logged two columns later,
      // at 1:322.
      EXPECT_NE(Logged().find("Map key exceeded length limit [" + key + " @ 1:322]"), std::string::npos);
      continue;
    }
    // For keys that load, the helper checks the stored length of the first key under the
    // document's top container.
    DocumentTest_ExpectFirstKeyLength(Top(), c.storedLength);
  }
}

// ---------------------------------------------------------------------------------------------
// Streams, marks and the object's life
// ---------------------------------------------------------------------------------------------

TEST_F(YAMLTest, ByteOrderMarks) {
  // The two-byte marks are built with an explicit length of 6, so their NUL bytes stay in the
  // input. The UTF-8 mark is skipped, and its document must load as {a:#1}.
  const DocumentMarkCase cases[] = {
      {"UTF-8 mark skipped", std::string("\xef\xbb\xbf" "a: 1\n"), true},
      {"UTF-16 little-endian mark refused", std::string("\xff\xfe" "a\0:\0", 6), false},
      {"UTF-16 big-endian mark refused", std::string("\xfe\xff\0a\0:", 6), false},
  };
  // The lambdas give the helper the load call, the error getter and a content check, along with
  // the two error codes the helper uses.
  DocumentTest_ExpectByteOrderMarks(
      cases, [this](Stream* stream) { return YAML_LoadStream(yaml_, stream); }, [this]() { return LastError(); },
      kYAMLErrorNone, kYAMLErrorFieldType, [this]() { EXPECT_EQ(Loaded(), "{a:#1}"); });
}

// The length of 15 keeps the bytes after the NUL in the input. Reading stops at the NUL, so c is
// never seen and the load still succeeds.
TEST_F(YAMLTest, NulByteEndsTheInput) {
  EXPECT_TRUE(Load(std::string("a: 1\nb: 2\0c: 3\n", 15)));
  EXPECT_EQ(Loaded(), "{a:#1,b:#2}");
}

// The format arguments are filled in before parsing. "a: [%d" with 1 becomes "a: [1", which ends
// inside a flow sequence.
TEST_F(YAMLTest, LoadStringFormatsTheText) {
  EXPECT_TRUE(YAML_LoadString(yaml_, "name: %s\ncount: %d\n", "build", 3));
  EXPECT_EQ(Loaded(), "{name:\"build\",count:#3}");
  EXPECT_FALSE(YAML_LoadString(yaml_, "a: [%d", 1));
  EXPECT_EQ(LastError(), kYAMLErrorEndOfStream);
}

// Each load replaces the Dictionary's contents, so a is gone after the second load. The
// private-keys option set between the loads is still read back as false afterwards.
TEST_F(YAMLTest, LoadReplacesTheDictionaryAndKeepsOptions) {
  ASSERT_TRUE(Load("a: 1\n"));
  YAML_SetPrivateKeys(yaml_, false);
  ASSERT_TRUE(Load("b: &x 2\n"));
  EXPECT_EQ(Loaded(), "{b:#2}");
  bool privateKeys = true;
  YAML_GetPrivateKeys(yaml_, &privateKeys);
  EXPECT_FALSE(privateKeys);
  // Anchors do not outlive their document.
  EXPECT_FALSE(Load("c: *x\n"));
  EXPECT_EQ(LastError(), kYAMLErrorNode);
  // Reset clears the last error and empties the Dictionary.
  ASSERT_TRUE(YAML_Reset(yaml_));
  EXPECT_EQ(LastError(), kYAMLErrorNone);
  EXPECT_EQ(Loaded(), "");
}

// With no Dictionary attached, loads still parse and report errors, but a save fails and reports a
// length of 0.
TEST_F(YAMLTest, WithoutADictionaryOnlyErrorsAreFound) {
  YAML_SetDictionaryHandle(yaml_, nullptr);
  // attached starts non-null, so the null checked below shows that the getter wrote it.
  void* attached = dictionary_;
  EXPECT_FALSE(YAML_GetDictionaryHandle(yaml_, &attached));
  EXPECT_EQ(attached, nullptr);
  EXPECT_TRUE(Load("a: [1, 2]\nb: x\n"));
  EXPECT_FALSE(Load("a: \"x"));
  EXPECT_EQ(LastError(), kYAMLErrorEndOfStream);
  char buffer[16];
  int32_t length = -1;
  EXPECT_FALSE(YAML_SaveBuffer(yaml_, buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 0);
}

// A chunk boundary can fall anywhere: the same document read a few bytes at a time and from one
// buffer gives the same Dictionary.
TEST_F(YAMLTest, BufferedReadingMatchesOneBuffer) {
  // 400 records, each using escapes, doubled single quotes, a flow list over two lines, a folded
  // plain value and a sequence. With that many, chunk boundaries land inside each of these
  // constructs.
  std::string text = "# head\n";
  for (int32_t record = 0; record < 400; ++record) {
    text += "r" + std::to_string(record) + ":\n  name: \"caf\\u00e9 " + std::to_string(record) +
            "\"\n  note: 'it''s' # c\n  list: [a, b,\n    c]\n  more: plain text\n    continued\n  seq:\n  - x\n";
  }
  ASSERT_TRUE(Load(text)) << Logged();
  std::string whole = Loaded();
  MemoryStream memory = DocumentTest_MemoryStreamWith(text);
  ASSERT_NE(memory, nullptr);
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(memory, &stream);
  // The buffered reader reads the same text from the stream, and its result must render exactly
  // like the one-buffer load.
  ASSERT_TRUE(YAML_LoadStreamBuffered(yaml_, stream)) << Logged();
  EXPECT_EQ(Loaded(), whole);
  MemoryStream_Release(&memory);
}

TEST_F(YAMLTest, FilesLoadAndMissingFilesAreLogged) {
  TestTempDir directory;
  std::string path = directory.File("doc.yaml");
  // "e" asks glibc to open the file close-on-exec; "w" creates or truncates it for writing.
  FILE* out = fopen(path.c_str(), "we");
  ASSERT_NE(out, nullptr);
  fputs("steps:\n  - run: make\n", out);
  fclose(out);
  ASSERT_TRUE(YAML_LoadFile(yaml_, path.c_str())) << Logged();
  EXPECT_EQ(Loaded(), "{steps:[{run:\"make\"}]}");
  // The log is cleared so the search below only sees output from loading the missing file.
  log_.clear();
  std::string missing = directory.File("missing.yaml");
  EXPECT_FALSE(YAML_LoadFile(yaml_, missing.c_str()));
  EXPECT_NE(Logged().find("Unable to open file (" + missing + ")"), std::string::npos) << Logged();
}

// Verbose starts off. When on, each value is logged with its path joined by a backslash. The 8
// after StreamPos is the zero-based offset of "12": "a:\n" takes 3 bytes and "  b: " takes 5 more.
TEST_F(YAMLTest, VerboseTraceNamesEachValue) {
  EXPECT_FALSE(YAML_GetVerbose(yaml_));
  YAML_SetVerbose(yaml_, true);
  EXPECT_TRUE(YAML_GetVerbose(yaml_));
  ASSERT_TRUE(Load("a:\n  b: 12\n"));
  EXPECT_NE(Logged().find("Path a\\b Type 8 Buf 12 BufSize 2 StreamPos 8 NodePos 2 NodeSize 2"), std::string::npos)
      << Logged();
  YAML_SetVerbose(yaml_, false);
  ASSERT_TRUE(Load("a: 1\n"));
  EXPECT_EQ(Logged(), "");
}

TEST_F(YAMLTest, InstanceId) {
  // Like the other document objects, a YAML object is made without an instance id.
  char id[64] = "unchanged";
  EXPECT_TRUE(YAML_GetInstanceId(yaml_, id, sizeof(id)));
  EXPECT_STREQ(id, "");
  // AddRef returns the same handle, and releasing that added reference returns 1.
  void* again = YAML_AddRef(yaml_);
  EXPECT_EQ(again, yaml_);
  EXPECT_EQ(YAML_Release(&again), 1);
}

// This test has no fixture, so it calls TestCore_Init itself. A null pointer argument aborts with
// "Pointer is NULL", and a Dictionary handle given where a YAML handle belongs aborts with "Class
// mismatch pointer".
TEST(YAMLDeathTest, MisuseAborts) {
  TestCore_Init();
  void* yaml = nullptr;
  ASSERT_TRUE(YAML_Create(&yaml));
  EXPECT_DEATH(YAML_Reset(nullptr), "Pointer is NULL");
  EXPECT_DEATH(YAML_GetLastError(yaml, nullptr), "Pointer is NULL");
  EXPECT_DEATH(YAML_LoadStream(yaml, nullptr), "Pointer is NULL");
  EXPECT_DEATH(YAML_LoadFile(yaml, nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  EXPECT_DEATH(YAML_SetPrivateKeys(dictionary, true), "Class mismatch pointer");
  EXPECT_DEATH(YAML_LoadString(dictionary, "a: 1"), "Class mismatch pointer");
  YAML_Release(&yaml);
  // Release clears the caller's pointer.
  EXPECT_EQ(yaml, nullptr);
  Dictionary_Release(&dictionary);
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

void AddTyped(void* dictionary, const char* key, DictionaryType type, const char* text) {
  // The type is set after the item is added, and text only when given, so an item can carry a type
  // with no text, as the "without text" cases below need.
  void* item = nullptr;
  Dictionary_Add(dictionary, key, &item);
  Dictionary_ItemSetType(dictionary, item, type);
  if (text != nullptr) Dictionary_ItemSetString(dictionary, item, text);
}

// A nested mapping and a list under a key are each indented two spaces. The estimate equals the
// byte count of the actual save.
TEST_F(YAMLTest, BlockForm) {
  Dictionary_SetInt32ByKey(dictionary_, "a", 1);
  void* b = nullptr;
  Dictionary_AddDictionary(dictionary_, "b", &b, nullptr);
  Dictionary_SetStringByKey(b, "c", "x y");
  void* l = nullptr;
  Dictionary_AddList(dictionary_, "l", &l, nullptr);
  Dictionary_AddInt32(l, nullptr, 1, nullptr);
  Dictionary_AddString(l, nullptr, "two", nullptr);
  EXPECT_EQ(Save(), "a: 1\nb:\n  c: x y\nl:\n  - 1\n  - two\n");
  int32_t estimate = -1;
  EXPECT_TRUE(YAML_SaveBufferEstimate(yaml_, &estimate));
  EXPECT_EQ(estimate, static_cast<int32_t>(Save().size()));
}

// A load followed by a save gives the same bytes back. This covers empty [] and {}, an entry that
// is a mapping written as "-" with its members on the following lines, and number text such as
// 1.5e+3 kept as it was read.
TEST_F(YAMLTest, DocumentsWriteBackAsLoaded) {
  const char* const documents[] = {
      "name: build\nenv:\n  os: linux\nsteps:\n  -\n    run: make\n    with:\n      - a\n      - b\n  - []\n  - {}\n",
      "- 1\n- two\n-\n  - nested\n",
      "a: null\nb: true\nc: false\nd: 1.5e+3\ne: -3\n",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    ASSERT_TRUE(Load(document)) << Logged();
    EXPECT_EQ(Save(), document);
  }
}

struct QuoteCase {
  const char* text;
  // What follows "v: ", or "- " when the String is a list entry.
  const char* written;  // the String as written after "v: "
};

// Every String is written so that it reads back as the same String.
constexpr QuoteCase kQuoteCases[] = {
    {"plain words", "plain words"},
    {"x y", "x y"},
    {"true", "'true'"},
    {"False", "'False'"},
    {"null", "'null'"},
    {"~", "'~'"},
    {"yes", "'yes'"},
    {"123", "'123'"},
    {"1.5", "'1.5'"},
    {"0x1F", "'0x1F'"},
    {"0o17", "'0o17'"},
    {"+5", "'+5'"},
    {".", "'.'"},
    {"*a", "'*a'"},
    {"&a", "'&a'"},
    {"- x", "'- x'"},
    {"-", "'-'"},
    {"-x", "-x"},
    {"? x", "'? x'"},
    {"|bar", "'|bar'"},
    {">fold", "'>fold'"},
    {"#tag", "'#tag'"},
    {"[x", "'[x'"},
    {"{x", "'{x'"},
    {"'q", "'''q'"},
    {"\"q", "'\"q'"},
    {"@x", "'@x'"},
    {"a: b", "'a: b'"},
    {"a:", "'a:'"},
    {"a #b", "'a #b'"},
    {"a#b", "a#b"},
    {"http://h:80/p", "http://h:80/p"},
    {"it's", "it's"},
    {" lead", "' lead'"},
    {"trail ", "\"trail \""},
    {"", "\"\""},
    {"line\nbreak", "\"line\\nbreak\""},
    {"tab\there", "\"tab\\there\""},
    {"ctl\x01\x7f" "end", "\"ctl\\x01\\x7fend\""},
    {"back\\slash \"q\"\n", "\"back\\\\slash \\\"q\\\"\\n\""},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"next\xc2\x85line", "\"next\\u0085line\""},
    {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
    {"c1\xc2\x9b bom\xef\xbb\xbf nc\xef\xbf\xbf", "\"c1\\u009b bom\\ufeff nc\\uffff\""},
    // Bytes that only begin like U+FFFE or U+FFFF are no character; they used to come back as U+FFCF.
    {"x\xef\xbf\xcf\xef\xbf\xfe", "x\xef\xbf\xcf\xef\xbf\xfe"},
};

// Each String is saved once as a mapping value and once as a list entry. The output is then loaded
// again and must give back a String with exactly the same bytes.
TEST_F(YAMLTest, StringsAreQuotedWhereTheyWouldReadAsSomethingElse) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.text);
    for (bool inList : {false, true}) {
      // A fresh keyless Dictionary is added to the root, so the saved document is a mapping with a
      // single key, v.
      Dictionary_Reset(dictionary_);
      void* map = nullptr;
      Dictionary_AddDictionary(dictionary_, nullptr, &map, nullptr);
      void* target = map;
      if (inList) Dictionary_AddList(map, "v", &target, nullptr);
      // Inside the list the entry is keyless; otherwise it is stored under v.
      Dictionary_AddString(target, inList ? nullptr : "v", c.text, nullptr);
      std::string written = Save();
      EXPECT_EQ(written, inList ? std::string("v:\n  - ") + c.written + "\n" : std::string("v: ") + c.written + "\n");
      ASSERT_TRUE(Load(written)) << written << Logged();
      void* value = Top();
      // In the list case the String is the first entry of the list under v, not an item of the top
      // mapping.
      if (inList) Dictionary_GetListByKey(Top(), "v", &value);
      void* item = nullptr;
      ASSERT_TRUE(Dictionary_ItemGetFirst(value, &item));
      EXPECT_TRUE(Dictionary_ItemCompareType(value, item, kDictionaryTypeString)) << written;
      const char* text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetBufferPtr(value, item, &text, &length);
      // A null text pointer is treated as empty, so the empty String case is compared safely.
      EXPECT_EQ(std::string(text != nullptr ? text : "", static_cast<size_t>(length)), c.text) << written;
    }
  }
}

// Keys that need quoting use double quotes, while values in the cases above mostly use single
// quotes. A key holding both kinds of quote, or a # with no blank before it, is written plain.
TEST_F(YAMLTest, KeysAreQuotedWhereTheyWouldReadAsSomethingElse) {
  const struct {
    const char* key;
    const char* written;
  } cases[] = {
      {"plain", "plain: 1\n"},         {"a: b", "\"a: b\": 1\n"},     {"a:", "\"a:\": 1\n"},
      {"-dash", "\"-dash\": 1\n"},     {"...", "\"...\": 1\n"},       {"#x", "\"#x\": 1\n"},
      {"", "\"\": 1\n"},               {" x", "\" x\": 1\n"},         {"true", "\"true\": 1\n"},
      {"12", "\"12\": 1\n"},           {"a\nb", "\"a\\nb\": 1\n"},    {"a'b\"c", "a'b\"c: 1\n"},
      {"'q", "\"'q\": 1\n"},           {"x#y", "x#y: 1\n"},
  };
  // Keys are compared as written: no dot or number sign marks an item private here.
  Dictionary_SetPrivateKeys(dictionary_, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Dictionary_Reset(dictionary_);
    void* map = nullptr;
    Dictionary_AddDictionary(dictionary_, nullptr, &map, nullptr);
    Dictionary_SetInt32ByKey(map, c.key, 1);
    std::string written = Save();
    EXPECT_EQ(written, c.written);
    ASSERT_TRUE(Load(written)) << written << Logged();
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(Top(), &item));
    const char* key = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetKeyPtr(Top(), item, &key));
    EXPECT_STREQ(key, c.key);
  }
}

// Float64 text is written as it is, hex and NaN included, unless it would read as a Boolean, in
// which case it is quoted. Items with no text are written as null. An Unknown item with the text
// 12 is quoted so that it is not read back as a number.
TEST_F(YAMLTest, ScalarItemsOfEveryType) {
  const struct {
    const char* label;
    DictionaryType type;
    const char* text;
    const char* written;
  } cases[] = {
      {"number", kDictionaryTypeFloat64, "-1.5e+3", "-1.5e+3"},
      {"integer", kDictionaryTypeInt64, "42", "42"},
      {"hexadecimal", kDictionaryTypeFloat64, "0x1F", "0x1F"},
      {"number text that is not a number", kDictionaryTypeFloat64, "NaN", "NaN"},
      {"number text that would read as a Boolean", kDictionaryTypeFloat64, "true", "'true'"},
      {"number without text", kDictionaryTypeFloat64, nullptr, "null"},
      {"Boolean", kDictionaryTypeBoolean, "true", "true"},
      {"Null", kDictionaryTypeNull, nullptr, "null"},
      {"unknown without value", kDictionaryTypeUnknown, nullptr, "null"},
      {"unknown with text", kDictionaryTypeUnknown, "12", "'12'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(dictionary_);
    void* map = nullptr;
    Dictionary_AddDictionary(dictionary_, nullptr, &map, nullptr);
    AddTyped(map, "v", c.type, c.text);
    EXPECT_EQ(Save(), std::string("v: ") + c.written + "\n");
  }
}

// An empty root, or a root holding only an empty List or an empty Dictionary, cannot be saved. A
// single keyless scalar becomes the document, keyed items form a mapping, keyless items form a
// sequence, and a keyless item among keyed ones gets the empty key.
TEST_F(YAMLTest, RootForms) {
  const struct {
    const char* label;
    void (*build)(void* root);
    const char* written;  // "(failed)" when the save fails
  } cases[] = {
      {"nothing", [](void*) {}, "(failed)"},
      {"a keyless scalar is the document", [](void* root) { Dictionary_AddString(root, nullptr, "- x", nullptr); },
       "'- x'\n"},
      {"a root scalar starting with a dot or dash is quoted",
       [](void* root) { Dictionary_AddString(root, nullptr, "...x", nullptr); }, "'...x'\n"},
      {"keyed root items form a mapping",
       [](void* root) {
         Dictionary_SetStringByKey(root, "a", "x");
         Dictionary_SetInt32ByKey(root, "b", 2);
       },
       "a: x\nb: 2\n"},
      {"several keyless items form a sequence",
       [](void* root) {
         Dictionary_AddString(root, nullptr, "x", nullptr);
         Dictionary_AddNull(root, nullptr, nullptr);
       },
       "- x\n- null\n"},
      {"a keyless item among keyed ones gets the empty key",
       [](void* root) {
         Dictionary_SetStringByKey(root, "a", "x");
         Dictionary_AddString(root, nullptr, "y", nullptr);
       },
       "a: x\n\"\": y\n"},
      // Unquoted, these would begin the document with a UTF-16 byte-order mark the reader refuses.
      {"a root scalar beginning like a byte-order mark is quoted",
       [](void* root) { Dictionary_AddString(root, nullptr, "\xff\xfe" "a", nullptr); }, "'\xff\xfe" "a'\n"},
      {"a first key beginning like a byte-order mark is quoted",
       [](void* root) { Dictionary_SetStringByKey(root, "\xfe\xff" "k", "x"); }, "\"\xfe\xff" "k\": x\n"},
      {"an empty root List has no form", [](void* root) { Dictionary_AddList(root, nullptr, nullptr, nullptr); },
       "(failed)"},
      {"an empty root Dictionary has no form",
       [](void* root) { Dictionary_AddDictionary(root, nullptr, nullptr, nullptr); }, "(failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(dictionary_);
    // build fills dictionary_ itself, so the items it adds are the root's items.
    c.build(dictionary_);
    std::string written = Save();
    EXPECT_EQ(written, c.written);
    // Every form that saves must load again, which covers the quoting of scalars that start like a
    // byte-order mark.
    if (written != "(failed)") {
      EXPECT_TRUE(Load(written)) << Logged();
    }
  }
}

// A quoted key that starts with dots is still private. With private keys on, the save writes one
// dot in front of each private key; with them off, that dot is left out, so "..odd key" comes out
// as ".odd key".
TEST_F(YAMLTest, PrivateKeys) {
  ASSERT_TRUE(Load(".secret: 1\n\"..odd key\": 2\nopen: 3\n"));
  EXPECT_EQ(Loaded(), "{.secret:#1,..odd key:#2,open:#3}");
  EXPECT_EQ(Save(), ".secret: 1\n..odd key: 2\nopen: 3\n");
  YAML_SetPrivateKeys(yaml_, false);
  EXPECT_EQ(Save(), "secret: 1\n.odd key: 2\nopen: 3\n");
}

// Alias copies nest deeper than a document may; such a tree loads, but is not saved, since its
// document could never be loaded again. 31 containers are the most a document holds.
TEST_F(YAMLTest, TreesNestedPastTheReaderAreNotSaved) {
  // Each l_i is a mapping whose v holds a copy of the previous anchor, so copy i holds i+1
  // mappings. With 29 copies that is 30 mappings plus the root, which makes 31 and saves; with 30
  // copies it makes 32 and does not.
  const struct {
    int32_t copies;
    bool saves;
  } cases[] = {{29, true}, {30, false}, {45, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    std::string text = "l0: &a0\n  v: 0\n";
    for (int32_t index = 1; index <= c.copies; ++index) {
      text += "l" + std::to_string(index) + ": &a" + std::to_string(index) + "\n  v: *a" +
              std::to_string(index - 1) + "\n";
    }
    // The last copy holds copies + 1 mappings, inside the root mapping.
    ASSERT_TRUE(Load(text)) << Logged();
    int32_t length = -1;
    if (c.saves) {
      // The buffer is sized far above what the chain needs, so only the depth limit could make the
      // save fail.
      std::vector<char> saved(256 * 1024);
      ASSERT_TRUE(YAML_SaveBuffer(yaml_, saved.data(), static_cast<int32_t>(saved.size()), &length));
      void* reloaded = nullptr;
      Dictionary_Create(&reloaded);
      // The saved text is loaded into a separate Dictionary. dictionary_ is attached again before
      // the other one is released, so the fixture's handle is left in place.
      YAML_SetDictionaryHandle(yaml_, reloaded);
      EXPECT_TRUE(YAML_LoadBuffer(yaml_, saved.data(), length)) << Logged();
      YAML_SetDictionaryHandle(yaml_, dictionary_);
      Dictionary_Release(&reloaded);
    } else {
      // The estimate fails as well and reports a length of 0.
      EXPECT_FALSE(YAML_SaveBufferEstimate(yaml_, &length));
      EXPECT_EQ(length, 0);  // nothing at all is written
      EXPECT_NE(Logged().find("Unable to save, containers nest more than 31 deep"), std::string::npos) << Logged();
    }
  }
}

// With an empty Dictionary the save fails, reports 0 and leaves the buffer untouched. The 28-byte
// document does not fit into 16 bytes, and the reported length stays within the buffer.
TEST_F(YAMLTest, SavingFails) {
  char buffer[16] = "unchanged";
  int32_t length = -1;
  // An empty Dictionary.
  EXPECT_FALSE(YAML_SaveBuffer(yaml_, buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(buffer, "unchanged");
  // A buffer too small.
  ASSERT_TRUE(Load("a: 0123456789\nb: 0123456789\n"));
  EXPECT_FALSE(YAML_SaveBuffer(yaml_, buffer, sizeof(buffer), &length));
  EXPECT_LE(length, 16);
}

}  // namespace
