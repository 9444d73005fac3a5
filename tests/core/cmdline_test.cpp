// Tests of the command-line field reader, switch lookups, building texts and vectors, the
// process command line and the core switch table.
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "core/switches.h"
#include "tests/core/test-support.h"

namespace {

// Every field of a text as its cleaned copy.
std::vector<std::string> CleanedFields(const char* text) {
  std::vector<std::string> fields;
  int32_t count = 0;
  // The count's result is ignored, so a text with no fields leaves count at 0 and the loop gives
  // an empty vector. Each field goes through a 256-byte buffer, which the short texts used with
  // this helper fit in.
  CommandLine_GetFieldCount(text, &count);
  for (int32_t i = 0; i < count; ++i) {
    char field[256];
    EXPECT_TRUE(CommandLine_GetField(text, i, field, sizeof(field)));
    fields.emplace_back(field);
  }
  return fields;
}

// Every field of a text as its raw span.
std::vector<std::string> RawSpans(const char* text) {
  std::vector<std::string> fields;
  const char* start = nullptr;
  const char* end = nullptr;
  // The loop stops at the first index whose boundary call fails, so it relies on every index past
  // the last field returning false. The count out is passed as null, which the boundary call
  // accepts. The span is half-open, [start, end), and for a quoted field it excludes the outer
  // quotes.
  for (int32_t i = 0; CommandLine_GetFieldBoundary(text, i, nullptr, &start, &end); ++i) {
    fields.emplace_back(start, end);
  }
  return fields;
}

std::string ValueByName(const char* text, const char* name, bool* found) {
  char value[256];
  *found = CommandLine_GetFieldByName(text, name, value, sizeof(value));
  return value;
}

using Fields = std::vector<std::string>;

}  // namespace

// Every test starts from TestCore_Init, so the core is ready before any command-line call.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// Six fields: app, --a, --b=1, the quoted "c d", --e with a quoted value, and z. The bare quoted
// field loses its quotes in both views, while --e keeps the quotes inside its field and only the
// by-name lookup strips them, giving x y. Finding --b=1 under "B" shows names match without regard
// to case.
TEST_F(CommandLineTest, SixFieldExample) {
  const char* text = "app --a --b=1 \"c d\" --e=\"x y\" z";
  int32_t count = 0;
  ASSERT_TRUE(CommandLine_GetFieldCount(text, &count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(CleanedFields(text), (Fields{"app", "--a", "--b=1", "c d", "--e=\"x y\"", "z"}));
  EXPECT_EQ(RawSpans(text), (Fields{"app", "--a", "--b=1", "c d", "--e=\"x y\"", "z"}));
  bool found = false;
  EXPECT_EQ(ValueByName(text, "e", &found), "x y");
  EXPECT_TRUE(found);
  EXPECT_EQ(ValueByName(text, "B", &found), "1");
  EXPECT_TRUE(found);
}

// In every case here the raw span and the cleaned field are equal, because a span already leaves
// out a quoted field's outer quotes and cleaning a span without outer quotes keeps its
// backslashes.
TEST_F(CommandLineTest, FieldSyntax) {
  struct SyntaxCase {
    const char* label;
    const char* text;
    Fields spans;
    Fields cleaned;
  };
  // Notable cases: character 1 counts as a blank like tab and newline; a backslash-escaped quote
  // does not end a quoted field; a quote that closes a value or a whole field ends the field even
  // with no blank after it; a quote in the middle of a plain field is an ordinary character; and
  // any '=' opens a quoted value, not only the first.
  const SyntaxCase cases[] = {
      {"blanks are characters 1-32", "a\tb\n c\x01" "d", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"leading and trailing blanks", "   a  b   ", {"a", "b"}, {"a", "b"}},
      {"empty text", "", {}, {}},
      {"only blanks", "   ", {}, {}},
      {"single-quoted field", "'a b' c", {"a b", "c"}, {"a b", "c"}},
      {"escaped quote inside a quoted field", "\"a\\\"b\" c", {"a\\\"b", "c"}, {"a\\\"b", "c"}},
      {"two backslashes end before the quote", "\"a\\\\\" c", {"a\\\\", "c"}, {"a\\\\", "c"}},
      {"unterminated quote runs to the end", "x \"a b c", {"x", "a b c"}, {"x", "a b c"}},
      {"other quote kind does not end", "\"it's\" x", {"it's", "x"}, {"it's", "x"}},
      {"single-quoted value", "--a='x y' b", {"--a='x y'", "b"}, {"--a='x y'", "b"}},
      {"a quoted value ends its field", "--a=\"x\"y", {"--a=\"x\"", "y"}, {"--a=\"x\"", "y"}},
      {"a quoted field ends at its quote", "\"x\"y", {"x", "y"}, {"x", "y"}},
      {"quote in the middle of a field is plain", "a\"b c\"", {"a\"b", "c\""}, {"a\"b", "c\""}},
      {"equals then blank", "--a= b", {"--a=", "b"}, {"--a=", "b"}},
      {"any equals opens a quoted value", "--a=b=\"c d\"", {"--a=b=\"c d\""}, {"--a=b=\"c d\""}},
      {"quoted value with blanks and escapes", "--p=\"a \\\" b\" q", {"--p=\"a \\\" b\"", "q"},
       {"--p=\"a \\\" b\"", "q"}},
      {"field made of a quoted value only", "=\"a b\"", {"=\"a b\""}, {"=\"a b\""}},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RawSpans(c.text), c.spans);
    EXPECT_EQ(CleanedFields(c.text), c.cleaned);
    // count starts at -1 so the check proves the count call writes 0 for an empty or blank-only
    // text even though it returns false then.
    int32_t count = -1;
    // The count call returns true only when the text holds at least one field.
    EXPECT_EQ(CommandLine_GetFieldCount(c.text, &count), !c.spans.empty());
    EXPECT_EQ(count, static_cast<int32_t>(c.spans.size()));
  }
}

// Cleaning works on a [start, end) span. Matching outer quotes of one kind are removed; inside
// double quotes only the backslash before a double quote, $, backslash or backquote is dropped;
// single quotes and unquoted spans keep every backslash; an unmatched quote and a trailing
// backslash stay as they are.
TEST_F(CommandLineTest, CleanedCopies) {
  struct CleanCase {
    const char* label;
    const char* span;
    const char* text;
  };
  const CleanCase cases[] = {
      {"double quotes lose both ends", "\"a b\"", "a b"},
      {"single quotes lose both ends", "'a b'", "a b"},
      {"mixed quotes stay", "\"a b'", "\"a b'"},
      {"one quote alone stays", "\"", "\""},
      {"escapes of the shell go", "\"a\\\"b\\$c\\\\d\\`e\"", "a\"b$c\\d`e"},
      {"other backslashes stay", "\"a\\nb\"", "a\\nb"},
      {"single quotes keep every backslash", "'a\\\"b'", "a\\\"b"},
      {"unquoted keeps every backslash", "a\\\"b", "a\\\"b"},
      {"unmatched quote and trailing backslash stay", "\"ab\\", "\"ab\\"},
      {"empty span", "", ""},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.label);
    // out starts non-empty so the empty-span case proves a terminator is still written.
    char out[64] = "unchanged";
    const std::string span = c.span;
    EXPECT_TRUE(CommandLine_GetFieldCleanAndCopy(span.data(), span.data() + span.size(), out, sizeof(out)));
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(CommandLineTest, CleanedCopyIsCut) {
  const std::string span = "\"abcdef\"";
  char out[8] = "unused";
  // With room for 4 bytes, the six letters inside the quotes are cut to abc plus the terminator,
  // and the call still succeeds.
  EXPECT_TRUE(CommandLine_GetFieldCleanAndCopy(span.data(), span.data() + span.size(), out, 4));
  EXPECT_STREQ(out, "abc");
  std::strcpy(out, "unused");
  // A size of 0 fails and writes nothing, which the restored "unused" text proves.
  EXPECT_FALSE(CommandLine_GetFieldCleanAndCopy(span.data(), span.data() + span.size(), out, 0));
  EXPECT_STREQ(out, "unused");
}

// The by-name lookup cleans the value, so the escaped quote becomes a plain quote, whereas a whole
// double-quoted field read by index is its span and keeps the backslash.
TEST_F(CommandLineTest, EscapedQuoteInValueAndInWholeField) {
  bool found = false;
  EXPECT_EQ(ValueByName("--p=\"a\\\"b\"", "p", &found), "a\"b");
  EXPECT_TRUE(found);
  char field[32];
  ASSERT_TRUE(CommandLine_GetField("\"a\\\"b\"", 0, field, sizeof(field)));
  EXPECT_STREQ(field, "a\\\"b");
}

TEST_F(CommandLineTest, ValueByName) {
  struct NameCase {
    const char* label;
    const char* text;
    const char* name;
    bool found;
    const char* value;
  };
  // A name matches only a field that starts with two hyphens, then exactly that name in any case,
  // then '='. A bare switch is not found but an empty value is; the first match wins; only the
  // first '=' splits, so the URL keeps its own; a field quoted as a whole is searched inside its
  // quotes; and text inside another field's quoted value is never taken as a field.
  const NameCase cases[] = {
      {"plain value", "app --debug=3 x", "debug", true, "3"},
      {"name without case", "app --DeBuG=3", "debug", true, "3"},
      {"switch without a value", "app --debug", "debug", false, ""},
      {"empty value", "app --debug=", "debug", true, ""},
      {"longer name does not match", "app --debugfile=a", "debug", false, ""},
      {"shorter name does not match", "app --deb=a", "debug", false, ""},
      {"one hyphen does not match", "app -debug=a", "debug", false, ""},
      {"first of two wins", "--v=1 --v=2", "v", true, "1"},
      {"quoted value", "--dir=\"/a b/c\" --x", "dir", true, "/a b/c"},
      {"single-quoted value", "--dir='/a b/c'", "dir", true, "/a b/c"},
      {"value with equals", "--url=http://h/?a=b", "url", true, "http://h/?a=b"},
      {"field quoted as a whole", "\"--dir=a b\"", "dir", true, "a b"},
      {"after a quoted value without blank", "--a=\"x\"--b=2", "b", true, "2"},
      {"not inside a value", "--a=\"--b=2\"", "b", false, ""},
      {"empty text", "", "a", false, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // found starts as the opposite of the expected result, so each case proves the lookup writes
    // it.
    bool found = !c.found;
    EXPECT_EQ(ValueByName(c.text, c.name, &found), c.value);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(CommandLineTest, IsFieldSet) {
  struct SetCase {
    const char* text;
    const char* name;
    bool set;
  };
  // A switch is set when some field starts with two hyphens and the name, case ignored, followed
  // by the end, '=', a blank or a quote. Unlike the by-name lookup, this check also finds --debug
  // inside the quoted value of --x.
  const SetCase cases[] = {
      {"app --DEBUG", "debug", true},
      {"app --debug=1", "debug", true},
      {"app --debug x", "debug", true},
      {"app --debug\"x\"", "debug", true},
      {"app --debugfile", "debug", false},
      {"app -debug", "debug", false},
      {"app debug", "debug", false},
      {"app --debugfile --debug", "debug", true},
      {"app --x=\"--debug\"", "debug", true},
      {"app --perday", "PerDay", true},
      {"", "debug", false},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CommandLine_IsFieldSet(c.text, c.name), c.set);
  }
}

TEST_F(CommandLineTest, FieldNameAndValue) {
  struct FieldCase {
    const char* field;
    bool hasName;
    const char* name;
    bool hasValue;
    const char* value;
  };
  // Each entry is one field, not a whole text. A name needs a leading "--" and stops at '=' or a
  // blank; "--" alone gives an empty name yet still succeeds. A value is what follows the first
  // '=', cleaned of quotes and shell escapes, and needs no name, as plain=1 shows.
  const FieldCase cases[] = {
      {"--skin=abc", true, "skin", true, "abc"},
      {"--skin", true, "skin", false, ""},
      {"--skin rest", true, "skin", false, ""},
      {"-x", false, "", false, ""},
      {"a-b", false, "", false, ""},
      {"--a=\"x \\$y\"", true, "a", true, "x $y"},
      {"--a=b=c", true, "a", true, "b=c"},
      {"plain=1", false, "", true, "1"},
      {"--", true, "", false, ""},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field);
    // Both buffers start as "unchanged" so a false result must still leave them as empty strings.
    char name[32] = "unchanged";
    EXPECT_EQ(CommandLine_GetFieldName(c.field, name, sizeof(name)), c.hasName);
    EXPECT_STREQ(name, c.name);
    char value[32] = "unchanged";
    EXPECT_EQ(CommandLine_GetFieldValue(c.field, value, sizeof(value)), c.hasValue);
    EXPECT_STREQ(value, c.value);
    const char* pointer = "unchanged";
    EXPECT_EQ(CommandLine_GetFieldValuePtr(c.field, &pointer), c.hasValue);
    if (c.hasValue) {
      // The value pointer points just past the '=', into the field itself.
      EXPECT_EQ(*(pointer - 1), '=');
    } else {
      EXPECT_EQ(pointer, nullptr);
    }
  }
}

TEST_F(CommandLineTest, BoundaryAndPointer) {
  const char* text = "a \"b c\" 'd e' --f=\"g\"";
  const char* start = nullptr;
  const char* end = nullptr;
  int32_t count = 0;
  // The count out receives the number of fields walked: 2 on finding index 1, and all 4 when index
  // 4 lies past the end.
  ASSERT_TRUE(CommandLine_GetFieldBoundary(text, 1, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "b c");
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(CommandLine_GetFieldBoundary(text, 4, &count, &start, &end));
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(CommandLine_GetFieldBoundary(text, -1, nullptr, &start, &end));

  // A field quoted with double quotes is pointed at from its opening quote; the others at their span.
  const char* pointer = nullptr;
  // In this text the double quote before b is at offset 2, the single-quoted field's span starts
  // after its quote at 9, and --f starts at 14.
  ASSERT_TRUE(CommandLine_GetFieldPtr(text, 1, &pointer));
  EXPECT_EQ(pointer, text + 2);
  ASSERT_TRUE(CommandLine_GetFieldPtr(text, 2, &pointer));
  EXPECT_EQ(pointer, text + 9);
  ASSERT_TRUE(CommandLine_GetFieldPtr(text, 3, &pointer));
  EXPECT_EQ(pointer, text + 14);
  EXPECT_FALSE(CommandLine_GetFieldPtr(text, 4, &pointer));

  char field[16] = "unchanged";
  // A failed read past the last field still empties the buffer.
  EXPECT_FALSE(CommandLine_GetField(text, 9, field, sizeof(field)));
  EXPECT_STREQ(field, "");
}

// The text holds five fields more than kCommandLineMaxFields. The count stops at the limit, index
// limit - 1 reads back as f9999, and the index equal to the limit is refused as if no further
// fields existed.
TEST_F(CommandLineTest, AtMostTenThousandFields) {
  std::string text;
  for (int i = 0; i < kCommandLineMaxFields + 5; ++i) text += "f" + std::to_string(i) + " ";
  int32_t count = 0;
  ASSERT_TRUE(CommandLine_GetFieldCount(text.c_str(), &count));
  EXPECT_EQ(count, kCommandLineMaxFields);
  char field[16];
  ASSERT_TRUE(CommandLine_GetField(text.c_str(), kCommandLineMaxFields - 1, field, sizeof(field)));
  EXPECT_STREQ(field, "f9999");
  EXPECT_FALSE(CommandLine_GetField(text.c_str(), kCommandLineMaxFields, field, sizeof(field)));
}

TEST_F(CommandLineTest, BuildFromArguments) {
  struct BuildCase {
    const char* label;
    std::vector<std::string> arguments;
    int32_t size;
    const char* text;
  };
  // Arguments are joined by one blank. An argument holding a blank or tab is wrapped in double
  // quotes and its own quotes are not escaped; empty arguments are skipped. The size counts the
  // terminator, so at 5 the full text is cut to the four characters a, blank, quote, b.
  const BuildCase cases[] = {
      {"joined by blanks", {"a", "b c", "d"}, 64, "a \"b c\" d"},
      {"cut and terminated", {"a", "b c", "d"}, 5, "a \"b"},
      {"empty arguments add nothing", {"", "a", "", "b", ""}, 64, "a b"},
      {"tabs are blanks too", {"a\tb"}, 64, "\"a\tb\""},
      {"own quotes not escaped", {"say \"hi\""}, 64, "\"say \"hi\"\""},
      {"no arguments", {}, 64, ""},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<char*> argv;
    for (const std::string& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    char buffer[64];
    // Filling with 'x' first makes every expected string prove the build wrote its own terminator.
    std::memset(buffer, 'x', sizeof(buffer));
    // For the no-arguments case argv.data() may be null, and the build still succeeds with an
    // empty text.
    ASSERT_TRUE(CommandLine_Build(static_cast<int32_t>(argv.size()), argv.data(), buffer, c.size));
    EXPECT_STREQ(buffer, c.text);
  }
  char buffer[4] = "abc";
  const char* one[] = {"a"};
  // A size of 0 fails and leaves the buffer as it was.
  EXPECT_FALSE(CommandLine_Build(1, const_cast<char* const*>(one), buffer, 0));
  EXPECT_STREQ(buffer, "abc");
}

TEST_F(CommandLineTest, BuildVectorFromText) {
  int32_t count = -1;
  char** vector = nullptr;
  // The vector holds the cleaned fields followed by a null entry. In the last field the backslash
  // before the inner single quote keeps that quote from ending the field, yet cleaning single
  // quotes keeps the backslash, giving q\'r.
  ASSERT_TRUE(Arguments_Build("app \"c d\" --e=\"x y\" 'q\\'r'", &count, &vector));
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(vector[0], "app");
  EXPECT_STREQ(vector[1], "c d");
  EXPECT_STREQ(vector[2], "--e=\"x y\"");
  EXPECT_STREQ(vector[3], "q\\'r");
  EXPECT_EQ(vector[4], nullptr);
  // Freeing resets both the count and the vector pointer.
  ASSERT_TRUE(Arguments_Free(&count, &vector));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(vector, nullptr);

  // An empty text fails and leaves the outputs as freed, count 0 and vector null.
  EXPECT_FALSE(Arguments_Build("", &count, &vector));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(vector, nullptr);
}

TEST_F(CommandLineTest, BuildThenSplitGivesTheArgumentsBack) {
  const std::vector<std::string> arguments = {"/usr/bin/app", "--skin=/a b/c", "plain", "x y z", "--flag"};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  char text[256];
  ASSERT_TRUE(CommandLine_Build(static_cast<int32_t>(argv.size()), argv.data(), text, sizeof(text)));
  // Building quotes each argument that contains blanks, so splitting the text and cleaning each
  // field gives the original list back.
  EXPECT_EQ(CleanedFields(text), arguments);
}

// The process command line is one per process: each test below sets it up and takes it down.
TEST_F(CommandLineTest, ProcessCommandLineFromText) {
  // Init keeps a copy of the text as the one process command line and splits it into argv; each
  // test must end with Remove, since a second Init aborts, as the death test shows.
  ASSERT_TRUE(CommandLine_Init("app --q=1 \"two words\""));
  const char* text = nullptr;
  ASSERT_TRUE(CommandLine_Get(&text));
  EXPECT_STREQ(text, "app --q=1 \"two words\"");
  int32_t argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(Arguments_Get(&argc, &argv));
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[2], "two words");
  // A null text reads the process's own command line.
  bool found = false;
  EXPECT_EQ(ValueByName(nullptr, "Q", &found), "1");
  EXPECT_TRUE(found);
  EXPECT_TRUE(CommandLine_IsFieldSet(nullptr, "q"));
  char field[32];
  ASSERT_TRUE(CommandLine_GetField(nullptr, 2, field, sizeof(field)));
  EXPECT_STREQ(field, "two words");
  ASSERT_TRUE(CommandLine_Remove());
}

// Append puts one blank between the current text and the new one unless the current text is empty
// or already ends in a blank, as the "app " case shows.
TEST_F(CommandLineTest, AppendAddsOneBlank) {
  ASSERT_TRUE(CommandLine_Init(""));
  ASSERT_TRUE(CommandLine_Append("--a"));
  const char* text = nullptr;
  CommandLine_Get(&text);
  EXPECT_STREQ(text, "--a");
  ASSERT_TRUE(CommandLine_Append("--b=1"));
  // text still points at the live buffer, so appends show through it without another Get; the test
  // also relies on the same buffer after Remove and a second Init.
  EXPECT_STREQ(text, "--a --b=1");
  ASSERT_TRUE(CommandLine_Remove());

  ASSERT_TRUE(CommandLine_Init("app "));
  ASSERT_TRUE(CommandLine_Append("x"));
  EXPECT_STREQ(text, "app x");
  const std::string longText(kCommandLineSize * 2, 'y');
  ASSERT_TRUE(CommandLine_Append(longText.c_str()));
  // An append that would overflow is cut so the text fills the buffer, kCommandLineSize - 1
  // characters plus the terminator.
  EXPECT_EQ(std::strlen(text), static_cast<size_t>(kCommandLineSize - 1));
  ASSERT_TRUE(CommandLine_Remove());
}

TEST_F(CommandLineTest, LongTextIsCut) {
  const std::string longText = "--a=1 " + std::string(kCommandLineSize * 2, 'z');
  ASSERT_TRUE(CommandLine_Init(longText.c_str()));
  const char* text = nullptr;
  CommandLine_Get(&text);
  // A starting text longer than the buffer is cut the same way, and the fields before the cut stay
  // readable.
  EXPECT_EQ(std::strlen(text), static_cast<size_t>(kCommandLineSize - 1));
  bool found = false;
  EXPECT_EQ(ValueByName(nullptr, "a", &found), "1");
  ASSERT_TRUE(CommandLine_Remove());
}

TEST_F(CommandLineTest, Utf16Text) {
  ASSERT_TRUE(CommandLine_InitUtf16(u"app --name=\u00e9t\u00e9"));
  const char* text = nullptr;
  CommandLine_Get(&text);
  // The UTF-16 text is stored as UTF-8; the expected bytes are the UTF-8 form of the same
  // characters.
  EXPECT_STREQ(text, "app --name=\xc3\xa9t\xc3\xa9");
  ASSERT_TRUE(CommandLine_Remove());
}

TEST_F(CommandLineTest, BorrowedArgumentsStayTheProgramsOwn) {
  char first[] = "app";
  char second[] = "two words";
  char* argv[] = {first, second, nullptr};
  // Arguments_Init keeps the caller's vector itself, as Get returning the same pointer shows, and
  // builds the text from it, quoting the argument that has a blank.
  ASSERT_TRUE(Arguments_Init(2, argv));
  const char* text = nullptr;
  CommandLine_Get(&text);
  EXPECT_STREQ(text, "app \"two words\"");
  int32_t argc = 0;
  char** got = nullptr;
  ASSERT_TRUE(Arguments_Get(&argc, &got));
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(got, argv);
  // Taking the command line down (as a forked child does) must not free the program's vector.
  ASSERT_TRUE(CommandLine_Remove());
  EXPECT_STREQ(argv[1], "two words");
  // The child then builds its own vector from the text it kept.
  ASSERT_TRUE(CommandLine_Init(nullptr));
  ASSERT_TRUE(Arguments_Get(&argc, &got));
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(got[1], "two words");
  ASSERT_TRUE(Arguments_Remove());
}

// Each listed constant names a switch the core removes. The lookup is exact and case-sensitive: a
// different case, an unlisted name, the empty name, a trailing blank or a bare prefix is refused.
TEST_F(CommandLineTest, CoreSwitchTable) {
  const char* core[] = {kSwitchAppend,        kSwitchCmdLine,      kSwitchCommit,        kSwitchDebug,
                        kSwitchDebugFile,     kSwitchDebugFileId,  kSwitchDebugDir,      kSwitchExternalPrint,
                        kSwitchMemoryReport,  kSwitchMemoryTest,   kSwitchMemoryTracking, kSwitchPerDay,
                        kSwitchPerProcess,    kSwitchPerThread,    kSwitchProxy,         kSwitchProxyWpad,
                        kSwitchVerbose,       kSwitchWindow};
  for (const char* name : core) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ShouldRemoveCoreSwitch(name));
  }
  for (const char* name : {"Debug", "memorycrt", "skin", "", "debug ", "proxy-"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ShouldRemoveCoreSwitch(name));
  }
  EXPECT_STREQ(kSwitchProxyWpad, "proxy-wpad");
  EXPECT_STREQ(kSwitchDebugFileId, "debugfileid");
}

// A suite name ending in DeathTest makes googletest run these tests before the others.
class CommandLineDeathTest : public CommandLineTest {};

// Each EXPECT_DEATH statement runs in a child process, so the Init calls inside it leave no
// command line in this process. The cases cover Init twice, Init then Arguments_Init, removing
// with nothing set, and null required pointers.
TEST_F(CommandLineDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        CommandLine_Init("a");
        CommandLine_Init("b");
      },
      "Assertion failed \\(!g_argv\\) Command line already initialized");
  static char name[] = "a";
  static char* argv[] = {name, nullptr};
  EXPECT_DEATH(
      {
        CommandLine_Init("a");
        Arguments_Init(1, argv);
      },
      "Assertion failed \\(!g_argv\\) Command line already initialized");
  EXPECT_DEATH(CommandLine_Remove(), "Assertion failed \\(g_argv\\) Command line not initialized");
  EXPECT_DEATH(Arguments_Remove(), "Assertion failed \\(g_argv\\) Command line not initialized");
  EXPECT_DEATH(CommandLine_Get(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_Append(nullptr), "Pointer is NULL");
  char out[4];
  EXPECT_DEATH(CommandLine_GetFieldByName("--a=1", nullptr, out, sizeof(out)), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_IsFieldSet("--a", nullptr), "Pointer is NULL");
  int32_t argc = 0;
  EXPECT_DEATH(Arguments_Get(&argc, nullptr), "Pointer is NULL");
}
