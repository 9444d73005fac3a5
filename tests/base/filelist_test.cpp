// The file list: its streaming fill, the fields' getters, the name rules, and the index by name
// and by stream offset under both padding forms.
#include "base/filelist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/padding.h"
#include "core/json.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"

namespace {

// A file without its own "pad".
constexpr int64_t kNoPad = INT64_MIN;

// One entry that Fill turns into list members; an empty name or a pad of kNoPad leaves that field
// out, so tests can build members that lack it.
struct File {
  std::string name;  // "" for a file without a name
  int64_t size;
  int64_t pad;       // kNoPad for none
};

// Every test starts from a fresh list, file index, padding and padding index made in SetUp, and
// TearDown releases them in the reverse order.
class FileListTest : public ::testing::Test {
 protected:
  // TestCore_Init runs before any handle is created.
  void SetUp() override {
    TestCore_Init();
    FileList_Create(&list_);
    FileList_IndexCreate(&index_);
    Padding_Create(&padding_);
    Padding_IndexCreate(&paddingIndex_);
  }
  void TearDown() override {
    Padding_IndexDelete(&paddingIndex_);
    Padding_Release(&padding_);
    FileList_IndexDelete(&index_);
    FileList_Release(&list_);
  }
  // Streams one string-typed value under a backslash path; the length is passed explicitly, so a
  // value with an embedded NUL byte reaches the list whole.
  void Add(const std::string& path, const std::string& value) {
    int32_t errorCode = 0;
    ASSERT_TRUE(FileList_MemberAddByValue(list_, path.c_str(), kJSONTypeString, value.data(),
                                          static_cast<int32_t>(value.size()), &errorCode));
    EXPECT_EQ(errorCode, 0);
  }
  // Rebuilds the list from scratch, numbering members by their place in the vector; for example
  // {"a", 3, kNoPad} at place 0 adds "files\0", then "files\0\name" = "a" and "files\0\size" =
  // "3", with no pad.
  void Fill(const std::vector<File>& files) {
    FileList_Reset(list_);
    for (size_t i = 0; i < files.size(); i++) {
      std::string element = "files\\" + std::to_string(i);
      Add(element, "");
      if (!files[i].name.empty()) Add(element + "\\name", files[i].name);
      Add(element + "\\size", std::to_string(files[i].size));
      if (files[i].pad != kNoPad) Add(element + "\\pad", std::to_string(files[i].pad));
    }
    // The flush closes the stream; these tests read members or build an index only after it.
    FileList_MemberFlush(list_);
  }
  // Replaces the padding with one numeric offset/size pair per range under "pad\i", builds its
  // index, and returns whether the file index built on top of both succeeded; per-member error
  // codes are not checked here.
  bool MakeWithRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    Padding_Reset(padding_);
    Padding_IndexReset(paddingIndex_);
    for (size_t i = 0; i < ranges.size(); i++) {
      int32_t errorCode = 0;
      std::string offset = std::to_string(ranges[i].first);
      std::string size = std::to_string(ranges[i].second);
      std::string element = "pad\\" + std::to_string(i);
      Padding_MemberAddByValue(padding_, (element + "\\offset").c_str(), kJSONTypeNumber, offset.c_str(),
                               static_cast<int32_t>(offset.size()), &errorCode);
      Padding_MemberAddByValue(padding_, (element + "\\size").c_str(), kJSONTypeNumber, size.c_str(),
                               static_cast<int32_t>(size.size()), &errorCode);
    }
    Padding_MemberFlush(padding_);
    // A padding index that fails to build is reported here, apart from the file index result that
    // is returned.
    EXPECT_TRUE(Padding_IndexMake(paddingIndex_, padding_));
    return FileList_IndexMake(index_, list_, padding_, paddingIndex_);
  }
  // Offset and padding of every member, as the build set them.
  std::vector<std::pair<int64_t, int64_t>> FileLayout() {
    std::vector<std::pair<int64_t, int64_t>> layout;
    void* member = nullptr;
    // Walks the members in list order; GetNext returning false ends the walk.
    for (bool more = FileList_MemberGetFirst(list_, &member); more;
         more = FileList_MemberGetNext(list_, member, &member)) {
      // The -1 defaults make a getter that wrote nothing show up in the layout as well as in the
      // expectation.
      int64_t offset = -1;
      int64_t pad = -1;
      EXPECT_TRUE(FileList_MemberGetOffset(list_, member, &offset));
      EXPECT_TRUE(FileList_MemberGetPadding(list_, member, &pad));
      layout.emplace_back(offset, pad);
    }
    return layout;
  }
  std::string NameOf(void* member) {
    char name[256] = "";
    if (member == nullptr || !FileList_MemberGetName(list_, member, name, sizeof name)) return "<none>";
    return name;
  }

  void* list_ = nullptr;
  void* index_ = nullptr;
  void* padding_ = nullptr;
  void* paddingIndex_ = nullptr;
};

// Links are kept aside from the members: each member finds its own, a link given twice keeps the
// later text, and a member without one has none.
TEST_F(FileListTest, LinksBelongToTheirMembers) {
  // Members are created from field paths alone, without the bare "files\0" element; member 3 has a
  // link but no name.
  Add("files\\0\\name", "a");
  Add("files\\0\\link", "first");
  Add("files\\1\\name", "b");
  Add("files\\2\\name", "c");
  Add("files\\2\\link", "earlier");
  Add("files\\2\\link", "later");
  Add("files\\3\\link", "fourth");
  FileList_MemberFlush(list_);
  std::vector<std::string> links;
  void* member = nullptr;
  for (bool more = FileList_MemberGetFirst(list_, &member); more; more = FileList_MemberGetNext(list_, member, &member)) {
    char text[32] = "unchanged";
    links.emplace_back(FileList_MemberGetLink(list_, member, text, sizeof text) ? text : "<none>");
  }
  EXPECT_EQ(links, (std::vector<std::string>{"first", "<none>", "later", "fourth"}));
  // After a reset a new member at place 0 has no link, so links from before the reset do not carry
  // over.
  FileList_Reset(list_);
  Add("files\\0\\name", "d");
  FileList_MemberFlush(list_);
  ASSERT_TRUE(FileList_MemberGetFirst(list_, &member));
  char text[32] = "";
  EXPECT_FALSE(FileList_MemberGetLink(list_, member, text, sizeof text));
}

TEST_F(FileListTest, FillAndGetters) {
  // Bare "files" and "files\0" elements are accepted; "NAME" in upper case is still read as the
  // name, and "unknown" adds no member, so the count stays 2.
  Add("files", "");
  Add("files\\0", "");
  Add("files\\0\\NAME", "bin/tool");
  Add("files\\0\\link", "../lib/tool.so");
  Add("files\\0\\mtime", "1700000000.25");
  Add("files\\0\\attr", "0x8");
  Add("files\\0\\size", "012");
  Add("files\\0\\unknown", "7");
  Add("files\\1\\name", "readme.txt");
  FileList_MemberFlush(list_);
  int32_t count = 0;
  FileList_GetCount(list_, &count);
  ASSERT_EQ(count, 2);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_TRUE(FileList_MemberGetFirst(list_, &first));
  ASSERT_TRUE(FileList_MemberGetNext(list_, first, &second));
  // Preset to a non-null value so the test can see GetNext write null when it reports the end.
  void* third = reinterpret_cast<void*>(1);
  EXPECT_FALSE(FileList_MemberGetNext(list_, second, &third));
  EXPECT_EQ(third, nullptr);

  char text[64] = "";
  EXPECT_TRUE(FileList_MemberGetName(list_, first, text, sizeof text));
  EXPECT_STREQ(text, "bin/tool");
  // A buffer of 4 bytes holds "bin" and its terminating NUL, so the name is cut short yet the call
  // still succeeds.
  EXPECT_TRUE(FileList_MemberGetName(list_, first, text, 4));
  EXPECT_STREQ(text, "bin");
  EXPECT_TRUE(FileList_MemberGetLink(list_, first, text, sizeof text));
  EXPECT_STREQ(text, "../lib/tool.so");
  double time = 0;
  int32_t attributes = 0;
  int64_t size = 0;
  // The time keeps its fraction, "0x8" reads as hex 8, and "012" reads as octal.
  EXPECT_TRUE(FileList_MemberGetModifiedTime(list_, first, &time));
  EXPECT_DOUBLE_EQ(time, 1700000000.25);
  EXPECT_TRUE(FileList_MemberGetAttributes(list_, first, &attributes));
  EXPECT_EQ(attributes, 8);
  EXPECT_TRUE(FileList_MemberGetSize(list_, first, &size));
  EXPECT_EQ(size, 10);  // octal

  // Absent fields fail and leave the outputs as they were.
  strcpy(text, "kept");
  EXPECT_FALSE(FileList_MemberGetLink(list_, second, text, sizeof text));
  EXPECT_STREQ(text, "kept");
  size = 99;
  int64_t pad = 98;
  int64_t offset = 97;
  EXPECT_FALSE(FileList_MemberGetSize(list_, second, &size));
  EXPECT_FALSE(FileList_MemberGetPadding(list_, second, &pad));
  EXPECT_FALSE(FileList_MemberGetOffset(list_, second, &offset));
  EXPECT_EQ(size, 99);
  EXPECT_EQ(pad, 98);
  EXPECT_EQ(offset, 97);

  // Reset empties the list, so the count drops back to 0.
  FileList_Reset(list_);
  FileList_GetCount(list_, &count);
  EXPECT_EQ(count, 0);
}

// One name, with whether FileList_IsSafeName should accept it.
struct NameCase {
  const char* label;
  std::string name;
  bool safe;
};

// Per the table, a name fails when it is empty, starts with '/', has a component that is exactly
// "." or "..", or holds any backslash or NUL byte; empty components, a trailing slash and other
// runs of dots pass.
const NameCase kNameCases[] = {
    {"plain", "a.txt", true},
    {"nested", "dir/sub/a.txt", true},
    {"dots inside names", "dir/..a/b..", true},
    {"hidden file", ".config", true},
    {"empty", "", false},
    {"absolute", "/etc/passwd", false},
    {"dot component", "dir/./a", false},
    {"lone dot", ".", false},
    {"dot-dot component", "dir/../../a", false},
    {"trailing dot-dot", "dir/..", false},
    {"leading dot-dot", "../a", false},
    {"backslash", "dir\\a", false},
    {"backslash dot-dot", "..\\a", false},
    {"NUL byte", std::string("a\0/../../b", 10), false},
    {"empty component", "a//b", true},
    {"trailing slash", "dir/", true},
    {"three dots", "dir/.../x", true},
    {"dot-prefixed components", "a/.b/..c", true},
    {"leading dot component", "./a", false},
    {"trailing dot component", "a/.", false},
    {"lone dot-dot", "..", false},
    {"trailing backslash", "a\\", false},
    {"three dots alone", "...", true},
    {"dot ending a component", "a/b./c", true},
    {"dot-dot ending a component", "a/b../c", true},
    {"NUL at the end", std::string("ab\0", 3), false},
    {"dot-dot before a final dot", "a/../.", false},
    // Names of more than eight bytes are read a word at a time, the last bytes from a word that
    // overlaps the one before: what fails must fail wherever in a word it lies.
    {"long safe name", "directory/sub.dir/file..name.bin", true},
    {"dot-dot across two words", "abcdef/../ghijkl", false},
    {"dot component across two words", "abcdefg/./hijklm", false},
    {"trailing dot-dot in the last word", "abcdefghijklmnop/..", false},
    {"trailing dot in the overlapping word", "abcdefghi/.", false},
    {"dot-dot at the start of a long name", "../abcdefghijk", false},
    {"backslash as the ninth byte", "abcdefgh\\ijk", false},
    {"backslash as the last of seventeen", "abcdefghijklmnop\\", false},
    {"NUL in the second word", std::string("abcdefghij\0klmno", 16), false},
    {"NUL as the last of nine", std::string("abcdefgh\0", 9), false},
    {"dots next to slashes in a long name", "abc./.def/..g/h..", true},
    {"dot-dot across the sixteenth byte", "abcdefghijklmn/../x", false},
    {"dot component as the seventeenth byte", "abcdefghijklmno/.", false},
    {"sixteen safe bytes", "abcdefgh/ijk.lmn", true},
    {"NUL as the last of thirty-three", std::string("abcdefghijklmnopqrstuvwxyz/12345\0", 33), false},
};

TEST_F(FileListTest, SafeNames) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.label);
    // The size is passed, so NUL bytes inside the name are part of what is checked.
    EXPECT_EQ(FileList_IsSafeName(c.name.data(), static_cast<int32_t>(c.name.size())), c.safe);
    // The build refuses every member whose name is unsafe, and leaves the index empty.
    FileList_Reset(list_);
    Add("files\\0\\name", "first");
    Add("files\\0\\size", "4");
    Add("files\\1\\name", c.name);
    Add("files\\1\\size", "1");
    FileList_MemberFlush(list_);
    EXPECT_EQ(FileList_IndexMake(index_, list_, nullptr, nullptr), c.safe);
    void* member = nullptr;
    int64_t offset = -1;
    EXPECT_EQ(FileList_IndexFindByName(index_, "first", &member, &offset), c.safe);
    int64_t total = -1;
    FileList_IndexGetTotalLength(index_, &total);
    // A good build counts the data sizes 4 + 1 = 5; a refused one leaves the total at 0.
    EXPECT_EQ(total, c.safe ? 5 : 0);
  }
}

// A member with no name fails the whole build.
TEST_F(FileListTest, FileWithoutNameFailsTheBuild) {
  Fill({{"a", 3, kNoPad}, {"", 5, kNoPad}});
  EXPECT_FALSE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  void* member = nullptr;
  int64_t offset = 0;
  // After the failure even offset 0, where "a" would start, finds nothing.
  EXPECT_FALSE(FileList_IndexFindByOffset(index_, 0, &member, &offset));
}

struct SizeCase {
  const char* label;
  std::vector<File> files;
  bool made;
};

// The limits are exact: INT64_MAX - 10 plus a pad of 10 is exactly INT64_MAX and builds, while one
// more byte of size or pad overflows; a pad of 2^32 and any negative size or pad are refused.
const SizeCase kSizeCases[] = {
    {"largest stream", {{"a", INT64_MAX - 10, 10}}, true},
    {"sizes overflow", {{"a", INT64_MAX - 10, kNoPad}, {"b", 11, kNoPad}}, false},
    {"size and pad overflow", {{"a", INT64_MAX - 10, 11}}, false},
    {"size read at its limit overflows with the next", {{"a", 1, kNoPad}, {"b", INT64_MAX, kNoPad}}, false},
    {"negative size", {{"a", -1, kNoPad}}, false},
    {"negative pad", {{"a", 5, -3}}, false},
    {"pad beyond 32 bits", {{"a", 5, int64_t{1} << 32}}, false},
};

TEST_F(FileListTest, SizesAreCheckedIn64Bits) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.label);
    // Each case refills the same list and rebuilds the same index, so it also checks that a failed
    // build doesn't stop the next one.
    Fill(c.files);
    EXPECT_EQ(FileList_IndexMake(index_, list_, nullptr, nullptr), c.made);
  }
  // Text beyond 64 bits reads as the largest value, which then overflows with any other file.
  FileList_Reset(list_);
  Add("files\\0\\name", "a");
  Add("files\\0\\size", "99999999999999999999999");
  Add("files\\1\\name", "b");
  Add("files\\1\\size", "1");
  FileList_MemberFlush(list_);
  EXPECT_FALSE(FileList_IndexMake(index_, list_, nullptr, nullptr));
}

// Each file's own pad follows its data: a sits at 0 with 10 + 6, b at 16 with 3 and no pad (read
// as 0), c at 19 with 0 + 4, and d at 23.
TEST_F(FileListTest, OwnPaddingForm) {
  Fill({{"a", 10, 6}, {"b", 3, kNoPad}, {"c", 0, 4}, {"d", 5, 2}});
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  using Layout = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(FileLayout(), (Layout{{0, 6}, {16, 0}, {19, 4}, {23, 2}}));
  int64_t length = 0;
  int64_t padding = 0;
  FileList_IndexGetTotalLength(index_, &length);
  FileList_IndexGetTotalPadding(index_, &padding);
  // The total length counts data only (10 + 3 + 0 + 5 = 18), and the padding is summed apart (6 +
  // 0 + 4 + 2 = 12).
  EXPECT_EQ(length, 18);
  EXPECT_EQ(padding, 12);
}

TEST_F(FileListTest, RangesForm) {
  // a [0,10) + range 10..15; b size 0 at 16; c [16,21) + ranges 21..23 and 24..25 back to back;
  // d [26,33) with only a range of length 0 after it.
  Fill({{"a", 10, 99}, {"b", 0, 5}, {"c", 5, kNoPad}, {"d", 7, kNoPad}});
  // With ranges given, the members' own pads (99 for a, 5 for b) play no part in the layout.
  ASSERT_TRUE(MakeWithRanges({{10, 6}, {21, 3}, {24, 2}, {33, 0}}));
  using Layout = std::vector<std::pair<int64_t, int64_t>>;
  // b and c share offset 16 because b is empty; the ranges at 21 and 24 give c 3 + 2 = 5, and the
  // zero-length range at 33 gives d 0.
  EXPECT_EQ(FileLayout(), (Layout{{0, 6}, {16, 0}, {16, 5}, {26, 0}}));
  int64_t padding = 0;
  FileList_IndexGetTotalPadding(index_, &padding);
  // The padding total is the sum of the range lengths, 6 + 5 + 0 = 11.
  EXPECT_EQ(padding, 11);
}

struct RangesFailCase {
  const char* label;
  std::vector<File> files;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  bool made;
};

// Per the cases, the build fails when a file with data lies past the last range; a range of length
// 0 at a file's start, or a zero-size file past the last range, is accepted.
const RangesFailCase kRangesFailCases[] = {
    {"range inside the data counts as padding", {{"a", 10, kNoPad}}, {{2, 3}, {13, 0}}, true},
    {"file after the last range", {{"a", 10, kNoPad}, {"b", 5, kNoPad}}, {{0, 2}}, false},
    {"range of length 0 at the last file's start", {{"a", 4, kNoPad}, {"b", 4, kNoPad}}, {{4, 0}}, true},
    {"zero-size file after the last range", {{"a", 10, kNoPad}, {"b", 0, kNoPad}}, {{10, 0}}, true},
};

TEST_F(FileListTest, RangesMustReachEveryFile) {
  for (const RangesFailCase& c : kRangesFailCases) {
    SCOPED_TRACE(c.label);
    Fill(c.files);
    EXPECT_EQ(MakeWithRanges(c.ranges), c.made);
  }
}

TEST_F(FileListTest, FindByName) {
  // Offsets follow the data sizes, so bin/tool starts at 3, after the 3 bytes of the first file.
  Fill({{"Dir/Readme.TXT", 3, kNoPad}, {"bin/tool", 5, 1}});
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  void* member = nullptr;
  int64_t offset = -1;
  // Lookup ignores letter case, yet the member keeps its name as given.
  ASSERT_TRUE(FileList_IndexFindByName(index_, "dir/readme.txt", &member, &offset));
  EXPECT_EQ(NameOf(member), "Dir/Readme.TXT");
  EXPECT_EQ(offset, 0);
  ASSERT_TRUE(FileList_IndexFindByName(index_, "BIN/TOOL", &member, &offset));
  EXPECT_EQ(NameOf(member), "bin/tool");
  EXPECT_EQ(offset, 3);
  // "bin" is only a prefix of "bin/tool" and does not match; a miss sets the member to null and
  // the offset to 0.
  EXPECT_FALSE(FileList_IndexFindByName(index_, "bin", &member, &offset));
  EXPECT_EQ(member, nullptr);
  EXPECT_EQ(offset, 0);
}

// Every byte value but the lower-case letters at places in a name's first word, its second and
// its tail: each name is found by its letters in the other case, and names that differ in any other
// byte (including those beside the letters, such as '@', '[', '`' and '{', and bytes above 0x7F)
// stay apart.
TEST_F(FileListTest, FindByNameFoldsOnlyLetters) {
  std::vector<File> files;
  // Byte 0 would end the C string passed to the lookup; lower-case letters are left out because
  // each would fold equal to an upper-case name and replace it.
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == '/' || byte == '\\' || byte == '.' || (byte >= 'a' && byte <= 'z')) continue;
    // Places 0 and 7 lie in a name's first eight bytes, and places 8 and 12 beyond them.
    for (size_t place : {size_t{0}, size_t{7}, size_t{8}, size_t{12}}) {
      std::string name = "p" + std::to_string(place) + "-abcdefghijklm";
      name[place] = static_cast<char>(byte);
      files.push_back({name, 1, kNoPad});
    }
  }
  Fill(files);
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    std::string swapped = file.name;
    // Flipping every ASCII letter also flips a placed upper-case byte, so 'A'..'Z' in the varied
    // place must be found through their lower-case form.
    for (char& c : swapped) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    void* member = nullptr;
    int64_t offset = -1;
    ASSERT_TRUE(FileList_IndexFindByName(index_, swapped.c_str(), &member, &offset));
    EXPECT_EQ(NameOf(member), file.name);
  }
}

// First and last byte of every file (data and padding) and of every 16-byte piece of the ranges
// layout; a zero-size file is the answer for its own offset.
TEST_F(FileListTest, FindByOffset) {
  // The same layout as RangesForm: a [0,16), b empty at 16, c [16,26), d [26,33).
  Fill({{"a", 10, kNoPad}, {"b", 0, kNoPad}, {"c", 5, kNoPad}, {"d", 7, kNoPad}});
  ASSERT_TRUE(MakeWithRanges({{10, 6}, {21, 3}, {24, 2}, {33, 0}}));
  struct FindCase { const char* label; int64_t x; const char* name; int64_t offset; };
  const FindCase cases[] = {
      {"first byte of a, of piece 0", 0, "a", 0},
      {"last data byte of a", 9, "a", 0},
      {"first padding byte of a", 10, "a", 0},
      {"last byte of a, of piece 0", 15, "a", 0},
      {"offset of the zero-size b, first of c and of piece 1", 16, "b", 16},
      {"second byte of c", 17, "c", 16},
      {"last byte of c", 25, "c", 16},
      {"first byte of d", 26, "d", 26},
      {"last byte of piece 1", 31, "d", 26},
      {"last byte of d, first of piece 2", 32, "d", 26},
      {"end of the stream", 33, "<none>", 0},
      {"last byte of piece 2", 47, "<none>", 0},
      {"negative offset", -1, "<none>", 0},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Preset so a miss must visibly write null and 0.
    void* member = reinterpret_cast<void*>(1);
    int64_t offset = -1;
    bool found = FileList_IndexFindByOffset(index_, c.x, &member, &offset);
    EXPECT_EQ(found, std::string(c.name) != "<none>");
    EXPECT_EQ(NameOf(member), c.name);
    EXPECT_EQ(offset, c.offset);
  }
}

// Case-equal names count as one: "sAME" replaces "Same" and is found at 3 + 1 = 4.
TEST_F(FileListTest, LaterNameReplacesAnEqualOne) {
  Fill({{"Same", 3, kNoPad}, {"other", 1, kNoPad}, {"sAME", 5, kNoPad}});
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  void* member = nullptr;
  int64_t offset = -1;
  ASSERT_TRUE(FileList_IndexFindByName(index_, "same", &member, &offset));
  EXPECT_EQ(NameOf(member), "sAME");
  EXPECT_EQ(offset, 4);
  // A failed build leaves no names behind either.
  Fill({{"same", 3, kNoPad}, {"", 1, kNoPad}});
  EXPECT_FALSE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  EXPECT_FALSE(FileList_IndexFindByName(index_, "same", &member, &offset));
}

// A list large enough to have its name table filled on a second worker answers every name as one
// indexed on a single thread: names equal but for case (the later one held), and a build that fails
// on its last member leaves no names behind.
TEST_F(FileListTest, LargeListsIndexedWithTheNamesBeside) {
  std::vector<File> files;
  // 20000 distinct names with sizes 0 to 4, followed by 20 upper-case copies of every thousandth
  // name, each of size 2.
  for (int32_t n = 0; n < 20000; n++) {
    files.push_back({"dir" + std::to_string(n % 97) + "/f" + std::to_string(n), n % 5, kNoPad});
  }
  for (int32_t n = 0; n < 20000; n += 1000) {
    files.push_back({"DIR" + std::to_string(n % 97) + "/F" + std::to_string(n), 2, kNoPad});
  }
  Fill(files);
  // Looks up every name in file order, recording the name actually found and its offset.
  auto answers = [&] {
    std::vector<std::pair<std::string, int64_t>> found;
    for (const File& file : files) {
      void* member = nullptr;
      int64_t offset = -1;
      FileList_IndexFindByName(index_, file.name.c_str(), &member, &offset);
      found.emplace_back(NameOf(member), offset);
    }
    return found;
  };
  // Every name finds its own file at the sum of the sizes before it, or the later one equal to it.
  std::vector<int64_t> offsets{0};
  // offsets[k] is the sum of the sizes before file k, so offsets has one more entry than files.
  for (const File& file : files) offsets.push_back(offsets.back() + file.size);
  std::vector<std::pair<std::string, int64_t>> expected;
  for (size_t n = 0; n < files.size(); n++) {
    // A name whose upper-case copy was added later resolves to that copy: n = 3000 gives file
    // 20003, found at offsets[20003].
    size_t held = n < 20000 && n % 1000 == 0 ? 20000 + n / 1000 : n;
    expected.emplace_back(files[held].name, offsets[held]);
  }
  // The first build runs with no worker scope; the second, inside it, must give the same answers.
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  EXPECT_EQ(answers(), expected);
  webtest::IOWorkerScope workers;
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  EXPECT_EQ(answers(), expected);
  // The appended nameless member fails the build, and names from the earlier good build are gone
  // afterwards.
  files.push_back({"", 1, kNoPad});
  Fill(files);
  EXPECT_FALSE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  void* member = nullptr;
  int64_t offset = -1;
  EXPECT_FALSE(FileList_IndexFindByName(index_, "dir1/f1", &member, &offset));
}

TEST_F(FileListTest, EmptyIndexFindsNothing) {
  // An empty list still builds, but nothing is found by offset or by name.
  ASSERT_TRUE(FileList_IndexMake(index_, list_, nullptr, nullptr));
  void* member = nullptr;
  int64_t offset = 0;
  EXPECT_FALSE(FileList_IndexFindByOffset(index_, 0, &member, &offset));
  EXPECT_FALSE(FileList_IndexFindByName(index_, "a", &member, &offset));
}

using FileListDeathTest = FileListTest;

// Each handle carries its class: an index handle passed where a list is expected, a list passed
// where an index is expected, and a null handle each abort with the message shown.
TEST_F(FileListDeathTest, WrongHandlesAbort) {
  int32_t count = 0;
  EXPECT_DEATH(FileList_GetCount(index_, &count), "Class mismatch pointer");
  EXPECT_DEATH(FileList_IndexReset(list_), "Class mismatch pointer");
  EXPECT_DEATH(FileList_GetCount(nullptr, &count), "Pointer is NULL");
}

}  // namespace
