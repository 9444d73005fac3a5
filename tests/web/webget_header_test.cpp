// HTTP header text: finding, reading, setting and removing lines, status lines, blocks to and from
// a Dictionary, Range and Content-Range values (the forms of RFC 9110's examples) and parameters.
// Blocks handed over with a length lie right before an unreadable page, so any read past the
// length ends the test with a fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/dictionary.h"
#include "tests/core/test-support.h"
#include "web/webget.h"

namespace {

// Text without a terminator whose last byte is followed by a page that cannot be read.
class GuardedText {
 public:
  // GuardedText maps the text's pages plus one more, revokes all access to that last page, and
  // copies the text so that it ends exactly where the page begins. LineAt turns a pointer returned
  // by a helper back into the line it starts, reading no further than the guarded text. Most tests
  // run a table of cases through one helper, building fresh guarded text for each case. Finding,
  // reading and enumerating lines come first, then editing writable blocks, status lines,
  // conversion to and from a Dictionary, range values and parameters, and finally argument checks
  // that abort.
  explicit GuardedText(std::string_view text) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5 bytes need one data page, and the mapping
    // is 8192 bytes.
    const size_t dataPages = (text.size() + page - 1) / page;
    size_ = (dataPages + 1) * page;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    char* guard = base_ + dataPages * page;
    // Any access to the guard page faults.
    mprotect(guard, page, PROT_NONE);
    // The text sits at the very end of the data pages; empty text starts at the guard itself, so
    // reading even its first byte faults.
    data_ = guard - text.size();
    memcpy(data_, text.data(), text.size());
    length_ = static_cast<int32_t>(text.size());
  }
  ~GuardedText() { munmap(base_, size_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  const char* data() const { return data_; }
  int32_t length() const { return length_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  char* data_ = nullptr;
  int32_t length_ = 0;
};

// The line a found pointer starts, up to its break or the end of the guarded text.
std::string LineAt(const GuardedText& text, const char* line) {
  // Matches the "(none)" marker the tables use for a miss.
  if (line == nullptr) return "(none)";
  // Bounded by the end of the guarded text, so finding no break never reads past it.
  std::string_view rest(line, static_cast<size_t>(text.data() + text.length() - line));
  return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

class WebGetHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// Holds a name with a space before its colon, a longer name sharing a prefix, a lowercase
// duplicate, a \r\n\n run, a folded continuation and a last line without a break.
constexpr char kBlock[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Length : 6\r\n"
    "Content-Length-Extra: 1\r\n"
    "content-length: 5\r\n"
    "\r\n\n"
    "X-Folded: first\r\n"
    "  part: two\r\n"
    "X-Last: no break";

struct FindCase {
  const char* name;
  const char* line;  // "(none)" when not found
};

TEST_F(WebGetHeaderTest, FindMatchesTheNameDirectlyBeforeItsColon) {
  const FindCase cases[] = {
      {"Content-Length", "content-length: 5"},  // not 'Content-Length : 6', not '...-Extra'
      {"CONTENT-LENGTH-EXTRA", "Content-Length-Extra: 1"},
      {"x-folded", "X-Folded: first"},
      {"part", "(none)"},  // a folded line begins with blanks
      {"X-Last", "X-Last: no break"},  // the last line without a break is examined too
      {"HTTP/1.1 200 OK", "(none)"},
      {"Missing", "(none)"},
  };
  GuardedText text(kBlock);
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a non-null value, so a miss must set the pointer to null to read back as "(none)".
    const char* line = reinterpret_cast<const char*>(1);
    bool found = WebGet_HeaderFind(text.data(), text.length(), c.name, &line);
    EXPECT_EQ(found, strcmp(c.line, "(none)") != 0);
    EXPECT_EQ(LineAt(text, line), c.line);
  }
}

// Lengths 12, 20 and 21 end inside the name, just before its colon, and just after it: 6 bytes of
// "A: 1\r\n" plus 14 for the name make 20.
TEST_F(WebGetHeaderTest, FindLooksNoFurtherThanTheLength) {
  std::string_view block("A: 1\r\nContent-Length: 5\r\n");
  const char* line = nullptr;
  // The name straddles the end of the length: nothing beyond it is read.
  GuardedText cut(block.substr(0, 12));
  EXPECT_FALSE(WebGet_HeaderFind(cut.data(), cut.length(), "Content-Length", &line));
  GuardedText nameOnly(block.substr(0, 20));  // "Content-Length" without its ':'
  EXPECT_FALSE(WebGet_HeaderFind(nameOnly.data(), nameOnly.length(), "Content-Length", &line));
  GuardedText colon(block.substr(0, 21));
  EXPECT_TRUE(WebGet_HeaderFind(colon.data(), colon.length(), "Content-Length", &line));
  // A NUL before the length ends the text.
  std::string withNul("A: 1\r\n");
  withNul.push_back('\0');
  withNul += "B: 2\r\n";
  GuardedText nul(withNul);
  EXPECT_FALSE(WebGet_HeaderFind(nul.data(), nul.length(), "B", &line));
  // A zero length finds nothing, even though the text itself is readable.
  EXPECT_FALSE(WebGet_HeaderFind("B: 2", 0, "B", &line));
}

struct GetCase {
  const char* line;
  // Used as the size of both output buffers.
  int32_t capacity;
  bool result;
  const char* name;
  const char* value;
};

TEST_F(WebGetHeaderTest, GetReadsOneLine) {
  const GetCase cases[] = {
      {"Content-Length: 5\r\nNext: x", 64, true, "Content-Length", "5"},
      {"  A :  1  \r\n", 64, true, "A ", "1  "},  // leading blanks skipped, trailing kept
      {"X:\r\n", 64, true, "X", ""},
      {"Host: a:80", 64, true, "Host", "a:80"},  // the first ':' splits
      {"NoColon\r\nB: 1", 64, false, "", ""},  // the next line's ':' is not this line's
      {"Long-Name: long value", 5, true, "Long", "long"},
      {"", 64, false, "", ""},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.line);
    GuardedText text(c.line);
    char name[64] = "unchanged";
    char value[64] = "unchanged";
    // Capacity 5 keeps four characters plus a terminator: "Long" and "long".
    EXPECT_EQ(WebGet_HeaderGet(text.data(), text.length(), name, c.capacity, value, c.capacity), c.result);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
  GuardedText text("A: 1");
  // Null buffers are allowed when their capacity is 0.
  EXPECT_TRUE(WebGet_HeaderGet(text.data(), text.length(), nullptr, 0, nullptr, 0));
  char untouched[4] = "abc";
  EXPECT_TRUE(WebGet_HeaderGet(text.data(), text.length(), untouched, 0, nullptr, 0));
  EXPECT_STREQ(untouched, "abc") << "nothing is written to a buffer of size 0";
}

TEST_F(WebGetHeaderTest, GetByNameAcrossSeparatorsAndFoldedLines) {
  // Mixes \n with \r\n and a run of empty lines; the continuation line is not merged into
  // X-Folded.
  GuardedText text("HTTP/1.1 200 OK\nA: 1\n\n\r\nB:  two words \r\nX-Folded: first\r\n  part: two\r\nC: last");
  const struct {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"A", true, "1"},
      {"b", true, "two words "},
      {"X-Folded", true, "first"},  // the continuation stays a line of its own
      {"C", true, "last"},
      {"part", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char value[32] = "unchanged";
    EXPECT_EQ(WebGet_HeaderGetByName(text.data(), text.length(), c.name, value, sizeof value), c.found);
    EXPECT_STREQ(value, c.value);
  }
  // A value longer than the buffer is cut to it.
  char small[4];
  // A 4-byte buffer keeps three characters and the terminator.
  EXPECT_TRUE(WebGet_HeaderGetByName(text.data(), text.length(), "B", small, sizeof small));
  EXPECT_STREQ(small, "two");
}

// Enum moves the cursor to the start of the next line, past every break in a run; on a last line
// without a break it returns false and leaves the cursor where it was.
TEST_F(WebGetHeaderTest, EnumStepsOverARunOfBreaks) {
  GuardedText text("first\r\n\r\n\nsecond\r\nthird");
  const char* cursor = nullptr;
  ASSERT_TRUE(WebGet_HeaderEnum(text.data(), text.length(), &cursor));
  EXPECT_EQ(LineAt(text, cursor), "second");
  // The remaining length shrinks by the distance the cursor has moved.
  ASSERT_TRUE(WebGet_HeaderEnum(cursor, text.length() - static_cast<int32_t>(cursor - text.data()), &cursor));
  EXPECT_EQ(LineAt(text, cursor), "third");
  const char* last = cursor;
  EXPECT_FALSE(WebGet_HeaderEnum(cursor, text.length() - static_cast<int32_t>(cursor - text.data()), &cursor));
  EXPECT_EQ(cursor, last);
  GuardedText breakAtTheEnd("a\r\n");
  ASSERT_TRUE(WebGet_HeaderEnum(breakAtTheEnd.data(), breakAtTheEnd.length(), &cursor));
  EXPECT_EQ(cursor, breakAtTheEnd.data() + breakAtTheEnd.length());
  // The break lies beyond the length.
  EXPECT_FALSE(WebGet_HeaderEnum(breakAtTheEnd.data(), 1, &cursor));
}

struct SetCase {
  const char* label;
  const char* block;
  // The usable size of the block, including its terminator, which may be smaller than the 64-byte
  // array.
  int32_t capacity;
  const char* name;
  const char* value;
  bool replace;
  bool result;
  const char* after;
};

// "A: 1\r\nB: 2\r\n" is 12 characters, so it fits a capacity of 13 with the NUL and fails at 12; a
// replace removes the old line and appends the new one under the caller's spelling of the name.
TEST_F(WebGetHeaderTest, SetAppendsOrReplaces) {
  const SetCase cases[] = {
      {"appends to an empty block", "", 64, "A", "1", false, true, "A: 1\r\n"},
      {"appends last", "A: 1\r\nB: 2\r\n", 64, "C", "3", false, true, "A: 1\r\nB: 2\r\nC: 3\r\n"},
      {"an existing header without replace fails", "A: 1\r\nB: 2\r\n", 64, "a", "9", false, false,
       "A: 1\r\nB: 2\r\n"},
      {"replace removes the old line and appends the new one", "A: 1\r\nB: 2\r\n", 64, "a", "9", true, true,
       "B: 2\r\na: 9\r\n"},
      {"replace of a last line without its break", "A: 1\r\nB: 2", 64, "B", "3", true, true, "A: 1\r\nB: 3\r\n"},
      {"a last line without its break gets one", "GET / HTTP/1.1", 64, "Host", "h", false, true,
       "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"exactly fits with its terminator", "A: 1\r\n", 13, "B", "2", false, true, "A: 1\r\nB: 2\r\n"},
      {"one byte short leaves the block", "A: 1\r\n", 12, "B", "2", false, false, "A: 1\r\n"},
      {"a replace that does not fit keeps the old line", "A: 1\r\n", 8, "A", "long", true, false, "A: 1\r\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.label);
    char block[64];
    strcpy(block, c.block);
    EXPECT_EQ(WebGet_HeaderSet(block, c.capacity, c.name, c.value, c.replace), c.result);
    EXPECT_STREQ(block, c.after);
  }
  // No terminator within the capacity: Set refuses and leaves the bytes alone.
  char unterminated[4] = {'A', ':', ' ', '1'};
  EXPECT_FALSE(WebGet_HeaderSet(unterminated, sizeof unterminated, "B", "2", false));
  EXPECT_EQ(std::string(unterminated, 4), "A: 1");
}

// Offset 6 is the start of "B"; the blank line after it goes too, and a last line with no break is
// not removed.
TEST_F(WebGetHeaderTest, RemoveTakesTheLineAndItsBreaks) {
  char block[] = "A: 1\r\nB: 2\r\n\r\nC: 3";
  EXPECT_TRUE(WebGet_HeaderRemove(block + 6));
  EXPECT_STREQ(block, "A: 1\r\nC: 3");
  EXPECT_FALSE(WebGet_HeaderRemove(block + 6)) << "no break after the last line";
  EXPECT_STREQ(block, "A: 1\r\nC: 3");
  EXPECT_TRUE(WebGet_HeaderRemove(block));
  EXPECT_STREQ(block, "C: 3");
}

// The code accepts base prefixes (0x1F4 gives 500); a code below 100 and version 0.9 still write
// their values but report false, and the status needs a line break.
TEST_F(WebGetHeaderTest, StatusLines) {
  const struct {
    const char* line;
    bool codeResult;
    int32_t code;
    bool versionResult;
    double version;
    bool statusResult;
    const char* status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, true, 1.1, true, "OK"},
      {"HTTP/1.0 404 Not Found \r\nX: 1", true, 404, true, 1.0, true, "Not Found"},
      {"HTTP/2 204\r\n", true, 204, true, 2.0, false, ""},  // no reason phrase
      {"HTTP/1.1 0x1F4 Hex\r\n", true, 500, true, 1.1, true, "Hex"},  // base prefixes honoured
      {"HTTP/1.1 99 Low\r\n", false, 99, true, 1.1, true, "Low"},
      {"HTTP/0.9 200 OK\r\n", true, 200, false, 0.9, true, "OK"},
      {"HTTP/1.1 200 OK", true, 200, true, 1.1, false, ""},  // no line break
      {"HTTP/", false, 0, false, 0, false, ""},
      {"GET / HTTP/1.0\r\n", false, 0, true, 1.0, true, "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GuardedText text(c.line);
    int32_t code = -1;
    double version = -1;
    char status[32] = "unchanged";
    EXPECT_EQ(WebGet_HeaderGetHTTPCode(text.data(), text.length(), &code), c.codeResult);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(WebGet_HeaderGetHTTPVersion(text.data(), text.length(), &version), c.versionResult);
    EXPECT_DOUBLE_EQ(version, c.version);
    EXPECT_EQ(WebGet_HeaderGetHTTPStatus(text.data(), text.length(), status, sizeof status), c.statusResult);
    EXPECT_STREQ(status, c.status);
  }
  // The code's digits stop at the length.
  GuardedText cut("HTTP/1.1 2000");
  int32_t code = 0;
  EXPECT_TRUE(WebGet_HeaderGetHTTPCode(cut.data(), 12, &code));
  EXPECT_EQ(code, 200);
}

// The dictionary written back as header text.
std::string FromDictionary(void* dictionary) {
  char text[1024];
  EXPECT_TRUE(WebGet_HeaderFromDictionary(dictionary, text, sizeof text));
  return text;
}

using core::ScopedDictionary;

// The status line becomes a word list at index 0; "A : 1" is stored under "A", and Set-Cookie
// becomes a nested dictionary; the text written back gets normalized spacing and a closing blank
// line.
TEST_F(WebGetHeaderTest, ToDictionaryAndBack) {
  GuardedText text("HTTP/1.1 200 OK\r\nA : 1\r\nSet-Cookie: s=1\r\n");
  ScopedDictionary dictionary;
  ASSERT_TRUE(WebGet_HeaderToDictionary(text.data(), text.length(), dictionary.get(), true));
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary.get(), &count);
  EXPECT_EQ(count, 3);
  void* status = nullptr;
  ASSERT_TRUE(Dictionary_GetListByIndex(dictionary.get(), 0, &status));
  char words[64];
  // The separator follows every word, including the last.
  Dictionary_ConvertToString(status, words, sizeof words, 0, '|');
  EXPECT_STREQ(words, "HTTP/1.1|200|OK|");
  char value[16];
  EXPECT_TRUE(Dictionary_GetStringByKey(dictionary.get(), "A", value, sizeof value));
  EXPECT_STREQ(value, "1");
  void* cookie = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(dictionary.get(), "Set-Cookie", &cookie));
  EXPECT_TRUE(Dictionary_GetStringByKey(cookie, "s", value, sizeof value));
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(FromDictionary(dictionary.get()), "HTTP/1.1 200 OK\r\nA: 1\r\nSet-Cookie: s=1\r\n\r\n");
}

TEST_F(WebGetHeaderTest, ResponseRoundTripsThroughADictionary) {
  const std::string response =
      "HTTP/1.1 206 Partial Content\r\n"
      "Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
      "Content-Range: bytes 21010-47021/47022\r\n"
      "set-cookie: id=a3fWa;Path=/;HttpOnly\r\n"
      "X-Folded: first\r\n"
      "  continued\r\n"
      "\r\n";
  GuardedText text(response);
  ScopedDictionary first;
  ASSERT_TRUE(WebGet_HeaderToDictionary(text.data(), text.length(), first.get(), true));
  int32_t count = 0;
  Dictionary_ItemGetCount(first.get(), &count);
  // Status, Date, Content-Range, set-cookie, X-Folded and the continuation make 6.
  EXPECT_EQ(count, 6) << "the final blank line adds nothing";
  EXPECT_TRUE(Dictionary_ContainsKey(first.get(), "  continued")) << "a folded line without ':' is a key";
  void* cookie = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(first.get(), "set-cookie", &cookie));
  EXPECT_TRUE(Dictionary_ContainsKey(cookie, "HttpOnly"));
  std::string written = FromDictionary(first.get());
  EXPECT_EQ(written,
            "HTTP/1.1 206 Partial Content\r\n"
            "Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
            "Content-Range: bytes 21010-47021/47022\r\n"
            "set-cookie: id=a3fWa;Path=/;HttpOnly\r\n"
            "X-Folded: first\r\n"
            "  continued: \r\n"
            "\r\n");
  // Written text read again gives the same dictionary, so writing it again gives the same text.
  ScopedDictionary second;
  ASSERT_TRUE(WebGet_HeaderToDictionary(written.c_str(), static_cast<int32_t>(written.size()), second.get(), true));
  EXPECT_EQ(FromDictionary(second.get()), written);
}

// With false no status line is read, and the unended "B: 2" is skipped, leaving only A.
TEST_F(WebGetHeaderTest, ToDictionaryReadsOnlyEndedLines) {
  ScopedDictionary dictionary;
  GuardedText text("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2");
  ASSERT_TRUE(WebGet_HeaderToDictionary(text.data(), text.length(), dictionary.get(), false));
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary.get(), &count);
  EXPECT_EQ(count, 1) << "no status line was asked for, and 'B: 2' has no break yet";
  EXPECT_TRUE(Dictionary_ContainsKey(dictionary.get(), "A"));
  EXPECT_EQ(FromDictionary(dictionary.get()), "A: 1\r\n\r\n");
}

TEST_F(WebGetHeaderTest, FromDictionaryCutsToTheCapacity) {
  ScopedDictionary dictionary;
  Dictionary_SetStringByKey(dictionary.get(), "Name", "value");
  char text[8] = "unused";
  // An 8-byte buffer holds "Name: v" and its terminator; capacity 0 fails and writes nothing.
  EXPECT_TRUE(WebGet_HeaderFromDictionary(dictionary.get(), text, sizeof text));
  EXPECT_STREQ(text, "Name: v");
  EXPECT_FALSE(WebGet_HeaderFromDictionary(dictionary.get(), text, 0));
  EXPECT_STREQ(text, "Name: v");
}

struct ContentRangeCase {
  const char* value;
  bool result;
  int64_t start;
  int64_t end;
  int64_t total;
};

// A failed decode may still have written partial values, which the table records, such as end
// below start or a missing total; a total one past INT64_MAX is clamped to it.
TEST_F(WebGetHeaderTest, ContentRangeValues) {
  const ContentRangeCase cases[] = {
      // RFC 9110, 14.4
      {"bytes 42-1233/1234", true, 42, 1233, 1234},
      {"bytes 42-1233/*", true, 42, 1233, -1},
      {"bytes */1234", false, 0, -1, -1},
      {"bytes 21010-47021/47022", true, 21010, 47021, 47022},
      // the edge cases
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes 100-99/1000", false, 100, 99, 1000},
      {"BYTES   7-7/8", true, 7, 7, 8},
      {"bytes -5-10/100", false, 0, -1, -1},
      {"bytes 0-99/-1", false, 0, 99, -1},
      {"bytes 0-99/", false, 0, 99, -1},
      {"bytes 0-99", false, 0, 99, -1},
      {"bytes 5", false, 5, -1, -1},
      {"bytes=0-99/100", false, 0, -1, -1},
      {"bytes x-y/z", false, 0, -1, -1},
      {"items 0-1/2", false, 0, -1, -1},
      {"bytes 0-9223372036854775807/9223372036854775808", true, 0, INT64_MAX, INT64_MAX},
  };
  for (const ContentRangeCase& c : cases) {
    SCOPED_TRACE(c.value);
    int64_t start = 99;
    int64_t end = 99;
    int64_t total = 99;
    EXPECT_EQ(WebGet_HeaderValueDecodeContentRange(c.value, &start, &end, &total), c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(total, c.total);
  }
}

TEST_F(WebGetHeaderTest, ContentRangeOfABlock) {
  GuardedText text("HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 500-999/8000\r\n\r\n");
  int64_t start = -7;
  int64_t end = -7;
  EXPECT_TRUE(WebGet_HeaderDecodeContentRange(text.data(), text.length(), &start, &end));
  EXPECT_EQ(start, 500);
  EXPECT_EQ(end, 999);
  GuardedText none("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
  EXPECT_FALSE(WebGet_HeaderDecodeContentRange(none.data(), none.length(), &start, &end));
  // When there is no Content-Range header, the outputs are set to 0.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  // The value is read into 512 bytes: a range beyond them is not seen.
  std::string longValue = "HTTP/1.1 206 X\r\nContent-Range: " + std::string(600, 'x') + " bytes 1-2/3\r\n";
  GuardedText cut(longValue);
  EXPECT_FALSE(WebGet_HeaderDecodeContentRange(cut.data(), cut.length(), &start, &end));
}

struct RangeCase {
  const char* value;
  bool result;
  int64_t start;
  int64_t end;
};

// Only the first range of a set is read; a suffix range gives a negative start with end -1, an
// open end gives -1, and a lone number is taken as an open start.
TEST_F(WebGetHeaderTest, RangeValues) {
  const RangeCase cases[] = {
      // RFC 9110, 14.1.2: the first range of a set is read
      {"bytes=0-499", true, 0, 499},
      {"bytes=500-999", true, 500, 999},
      {"bytes=-500", true, -500, -1},
      {"bytes=9500-", true, 9500, -1},
      {"bytes=0-0,-1", true, 0, 0},
      {"bytes= 0-999, 4500-5499, -1000", true, 0, 999},
      {"bytes=500-600,601-999", true, 500, 600},
      // the edge cases
      {"bytes=500-", true, 500, -1},
      {"bytes=10-5", false, 10, 5},
      {"bytes=-500-600", false, -500, -1},
      {"Bytes = 3-4", true, 3, 4},
      {"bytes=7", true, 7, -1},
      {"bytes 0-5", false, 0, -1},
      {"bytes=", false, 0, -1},
      {"items=0-5", false, 0, -1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.value);
    int64_t start = 99;
    int64_t end = 99;
    EXPECT_EQ(WebGet_HeaderValueDecodeRange(c.value, &start, &end), c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST_F(WebGetHeaderTest, NextParameterWalk) {
  // Parameters split at ';', empty ones are skipped, and a quoted value keeps its quotes and
  // trailing blank.
  const char* cursor = "a=1; b;;  c=\"x y\" ;d=";
  const struct {
    const char* name;
    const char* value;
  } expected[] = {{"a", "1"}, {"b", ""}, {"c", "\"x y\" "}, {"d", ""}};
  for (const auto& parameter : expected) {
    SCOPED_TRACE(parameter.name);
    char name[16];
    char value[16];
    ASSERT_TRUE(WebGet_HeaderValueExtractNextParameter(&cursor, name, sizeof name, value, sizeof value));
    EXPECT_STREQ(name, parameter.name);
    EXPECT_STREQ(value, parameter.value);
  }
  char name[16];
  char value[16];
  EXPECT_FALSE(WebGet_HeaderValueExtractNextParameter(&cursor, name, sizeof name, value, sizeof value));
  // Names and values are cut to their buffers; a control character ends the list.
  const char* cut = "longname=longvalue\r\nnext=1";
  // Capacities 5 and 4 keep "long" and "lon"; the cursor stops on the '\r', and the next call
  // fails there.
  ASSERT_TRUE(WebGet_HeaderValueExtractNextParameter(&cut, name, 5, value, 4));
  EXPECT_STREQ(name, "long");
  EXPECT_STREQ(value, "lon");
  EXPECT_EQ(*cut, '\r');
  EXPECT_FALSE(WebGet_HeaderValueExtractNextParameter(&cut, name, sizeof name, value, sizeof value));
}

// Names match in any letter case, and a miss leaves the value empty.
TEST_F(WebGetHeaderTest, FindParameter) {
  const char* contentType = "text/html; Charset=utf-8; q=0.5";
  char value[16] = "unchanged";
  EXPECT_TRUE(WebGet_HeaderValueFindParameter(contentType, "charset", value, sizeof value));
  EXPECT_STREQ(value, "utf-8");
  EXPECT_TRUE(WebGet_HeaderValueFindParameter(contentType, "Q", value, sizeof value));
  EXPECT_STREQ(value, "0.5");
  EXPECT_FALSE(WebGet_HeaderValueFindParameter(contentType, "boundary", value, sizeof value));
  EXPECT_STREQ(value, "");
}

struct ExtractCase {
  const char* text;
  const char* name;
  int32_t capacity;
  bool result;
  const char* value;
};

TEST_F(WebGetHeaderTest, ExtractParameter) {
  // A name must start the text or follow a delimiter that is not a word, must be followed directly
  // by '=', and the search goes on past a false match; quotes of either kind are dropped, and an
  // unclosed quote runs to the end.
  const ExtractCase cases[] = {
      {"realm=\"a b\", charset=x", "realm", 32, true, "a b"},
      {"realm=\"a b\", charset=x", "charset", 32, true, "x"},
      {"realm=\"a b\", charset=x", "alm", 32, false, ""},
      {"Basic realm=\"a\"", "realm", 32, false, ""},  // the word before it is no delimiter
      {"max-age=60, private", "MAX-AGE", 32, true, "60"},
      {"attachment; filename='r s.txt'", "filename", 32, true, "r s.txt"},
      {"a=1;b=2", "b", 32, true, "2"},
      {"x=1\r\ny=2", "x", 32, true, "1"},
      {"realm=\"open", "realm", 32, true, "open"},
      {"realm=\"abcdef\"", "realm", 4, true, "abc"},
      {"realm = x", "realm", 32, false, ""},
      {"xrealm=1, realm=2", "realm", 32, true, "2"},  // the search goes on after a false match
      {":realm=3", "realm", 32, true, "3"},
      {"realm", "realm", 32, false, ""},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.name);
    char value[32] = "unchanged";
    EXPECT_EQ(WebGet_HeaderValueExtractParameter(c.text, c.name, value, c.capacity), c.result);
    EXPECT_STREQ(value, c.value);
  }
}

using WebGetHeaderDeathTest = WebGetHeaderTest;

// Zero capacities trip their assertions, and null text, name or line pointers are rejected.
TEST_F(WebGetHeaderDeathTest, MisuseAborts) {
  const char* cursor = "a=1";
  char name[8];
  char value[8];
  EXPECT_DEATH(WebGet_HeaderValueExtractNextParameter(&cursor, name, 0, value, sizeof value),
               "Assertion failed \\(max_name > 0\\) .*max_name must be greater than zero");
  EXPECT_DEATH(WebGet_HeaderValueExtractNextParameter(&cursor, name, sizeof name, value, 0),
               "Assertion failed \\(max_value > 0\\) .*max_value must be greater than zero");
  EXPECT_DEATH(WebGet_HeaderValueExtractParameter("a=1", "a", value, 0), "max_value must be greater than zero");
  const char* line = nullptr;
  EXPECT_DEATH(WebGet_HeaderFind(nullptr, 4, "A", &line), "Pointer is NULL");
  EXPECT_DEATH(WebGet_HeaderGetByName("A: 1", 4, nullptr, value, sizeof value), "Pointer is NULL");
  EXPECT_DEATH(WebGet_HeaderRemove(nullptr), "Pointer is NULL");
}

}  // namespace
