// Padding ranges: the streaming fill, the index's order rules, lookups at or after an offset and
// the parts of the ranges inside a byte range.
#include "base/padding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tests/core/test-support.h"

namespace {

// One padding range as the tests write it: a start offset and a byte count.
struct Range {
  int64_t offset;
  int64_t size;
};

class PaddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Padding_Create(&list_));
    ASSERT_TRUE(Padding_IndexCreate(&index_));
    ASSERT_TRUE(PaddingIntersect_Create(&intersect_));
  }
  void TearDown() override {
    PaddingIntersect_Release(&intersect_);
    Padding_IndexDelete(&index_);
    Padding_Release(&list_);
  }
  // Every value is passed as a JSON number in text form with its backslash-separated path, and the
  // add must succeed without an error code.
  void Add(const std::string& path, const std::string& value) {
    int32_t errorCode = 0;
    ASSERT_TRUE(Padding_MemberAddByValue(list_, path.c_str(), kJSONTypeNumber, value.c_str(),
                                         static_cast<int32_t>(value.size()), &errorCode));
    EXPECT_EQ(errorCode, 0);
  }
  // Fills the list as the document would, element report first, then builds the index.
  bool Make(const std::vector<Range>& ranges) {
    // Both the list and the index are reset first, so a Make call starts fresh. For {{0, 4}} the
    // fill is "pad\\0" with an empty value, then "pad\\0\\offset" = "0", then "pad\\0\\size" =
    // "4".
    Padding_Reset(list_);
    Padding_IndexReset(index_);
    for (size_t i = 0; i < ranges.size(); i++) {
      std::string element = "pad\\" + std::to_string(i);
      Add(element, "");
      Add(element + "\\offset", std::to_string(ranges[i].offset));
      Add(element + "\\size", std::to_string(ranges[i].size));
    }
    Padding_MemberFlush(list_);
    // Returns whether the index accepts the list; the rules are in kMakeCases.
    return Padding_IndexMake(index_, list_);
  }
  // The offset of the range found at or after x, or -1 when none.
  int64_t Find(int64_t x) {
    // A non-null marker, so a failed lookup can be seen to set the range to nullptr.
    void* range = reinterpret_cast<void*>(1);
    if (!Padding_IndexFindByOffset(index_, x, &range)) {
      EXPECT_EQ(range, nullptr);
      return -1;
    }
    int64_t offset = 0;
    Padding_MemberGetOffset(list_, range, &offset);
    return offset;
  }
  std::vector<std::pair<int64_t, int32_t>> Intersect(int64_t start, int64_t end) {
    // Reset before each build, because a second build without it appends its parts (see the end of
    // IntersectWithPieces).
    PaddingIntersect_Reset(intersect_);
    EXPECT_TRUE(PaddingIntersect_Build(intersect_, list_, index_, start, end));
    std::vector<std::pair<int64_t, int32_t>> parts;
    void* part = nullptr;
    for (bool more = PaddingIntersect_MemberGetFirst(intersect_, &part); more;
         more = PaddingIntersect_MemberGetNext(intersect_, part, &part)) {
      int64_t offset = 0;
      int32_t size = 0;
      PaddingIntersect_MemberGetOffset(intersect_, part, &offset);
      PaddingIntersect_MemberGetSize(intersect_, part, &size);
      parts.emplace_back(offset, size);
    }
    return parts;
  }

  void* list_ = nullptr;
  void* index_ = nullptr;
  void* intersect_ = nullptr;
};

// Field names match in any case ("OFFSET", "Size"). "0x10" is read as 16 and "010" as 8. "length"
// and the top-level "pad" report are ignored. "pad\\1\\size" still opens a second range without an
// element report, and that range keeps offset 0.
TEST_F(PaddingTest, FillKeepsDocumentOrderAndIgnoresOtherFields) {
  Add("pad", "");
  Add("pad\\0", "");
  Add("pad\\0\\OFFSET", "0x10");
  Add("pad\\0\\Size", "010");
  Add("pad\\0\\length", "99");
  Add("pad\\1\\size", "3");
  Padding_MemberFlush(list_);
  int32_t count = 0;
  Padding_GetCount(list_, &count);
  ASSERT_EQ(count, 2);
  void* range = nullptr;
  ASSERT_TRUE(Padding_MemberGetFirst(list_, &range));
  int64_t offset = 0;
  int32_t size = 0;
  Padding_MemberGetOffset(list_, range, &offset);
  Padding_MemberGetSize(list_, range, &size);
  EXPECT_EQ(offset, 16);
  EXPECT_EQ(size, 8);
  ASSERT_TRUE(Padding_MemberGetNext(list_, range, &range));
  Padding_MemberGetOffset(list_, range, &offset);
  Padding_MemberGetSize(list_, range, &size);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(Padding_MemberGetNext(list_, range, &range));
  EXPECT_EQ(range, nullptr);
}

struct MakeCase {
  const char* label;
  std::vector<Range> ranges;
  bool made;
};

// The rules the index enforces: ranges in ascending order without overlap, sizes of 0 to 32 bits,
// non-negative offsets, and an end that fits in 64 bits. A range of length 0 may share its offset
// with the next one. "back to back" passes because {0, 4} ends at byte 3.
const MakeCase kMakeCases[] = {
    {"empty list", {}, true},
    {"ascending", {{0, 4}, {10, 2}, {12, 0}}, true},
    {"back to back", {{0, 4}, {4, 4}, {8, 1}}, true},
    {"equal offsets after a range of length 0", {{5, 0}, {5, 3}}, true},
    {"out of order", {{10, 2}, {4, 1}}, false},
    {"overlapping", {{0, 4}, {2, 4}}, false},
    {"equal offsets, both with bytes", {{5, 2}, {5, 3}}, false},
    {"negative size", {{0, -1}}, false},
    {"negative offset", {{-4, 2}}, false},
    {"size beyond 32 bits", {{0, int64_t{1} << 32}}, false},
    {"end beyond 64 bits", {{INT64_MAX - 1, 5}}, false},
};

TEST_F(PaddingTest, IndexMake) {
  for (const MakeCase& c : kMakeCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Make(c.ranges), c.made);
  }
}

// The ranges cover [10, 15], [21, 23] and [24, 25], plus an empty one at 33. An x inside a range
// finds that range (15 gives 10), an x in a gap finds the next one (16 gives 21), and the empty
// range is still found at 32 and 33. Past 33 nothing is found.
TEST_F(PaddingTest, FindByOffset) {
  ASSERT_TRUE(Make({{10, 6}, {21, 3}, {24, 2}, {33, 0}}));
  struct FindCase { int64_t x; int64_t found; };
  const FindCase cases[] = {
      {0, 10},  {9, 10},  {10, 10}, {15, 10}, {16, 21}, {20, 21}, {21, 21}, {23, 21},
      {24, 24}, {25, 24}, {26, 33}, {32, 33}, {33, 33}, {34, -1}, {1000, -1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(Find(c.x), c.found);
  }
  // After an empty list is indexed, no offset finds anything.
  Make({});
  EXPECT_EQ(Find(0), -1);
}

TEST_F(PaddingTest, FindByOffsetAcrossManyRanges) {
  // 1000 ranges of 3 bytes every 10 bytes: [10k+5, 10k+7].
  std::vector<Range> ranges;
  for (int64_t k = 0; k < 1000; k++) ranges.push_back({10 * k + 5, 3});
  ASSERT_TRUE(Make(ranges));
  // Each range is probed before its start, at its first byte, at its last byte, and one byte past
  // its end. For k = 999, 9998 finds nothing.
  for (int64_t k = 0; k < 1000; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Find(10 * k), 10 * k + 5);
    EXPECT_EQ(Find(10 * k + 5), 10 * k + 5);
    EXPECT_EQ(Find(10 * k + 7), 10 * k + 5);
    EXPECT_EQ(Find(10 * k + 8), k + 1 < 1000 ? 10 * k + 15 : -1);
  }
}

// Byte ranges are inclusive at both ends, so 16-byte pieces are [0, 15], [16, 31] and so on. The
// range {40, 20} covers 40 to 59, so piece [32, 47] gets (40, 8) and piece [48, 63] gets (48, 12).
// The empty range at 33 gives no part.
TEST_F(PaddingTest, IntersectWithPieces) {
  ASSERT_TRUE(Make({{10, 6}, {21, 3}, {24, 2}, {33, 0}, {40, 20}}));
  using Parts = std::vector<std::pair<int64_t, int32_t>>;
  struct IntersectCase { const char* label; int64_t start; int64_t end; Parts parts; int64_t total; };
  const IntersectCase cases[] = {
      {"piece 0", 0, 15, {{10, 6}}, 6},
      {"piece 1", 16, 31, {{21, 3}, {24, 2}}, 5},
      {"piece 2: a range of length 0 gives nothing, a long one is cut", 32, 47, {{40, 8}}, 8},
      {"piece 3: the rest of the long range", 48, 63, {{48, 12}}, 12},
      {"inside one range", 11, 12, {{11, 2}}, 2},
      {"one byte at a range's end", 15, 15, {{15, 1}}, 1},
      {"between ranges", 16, 20, {}, 0},
      {"after every range", 60, 100, {}, 0},
  };
  for (const IntersectCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Intersect(c.start, c.end), c.parts);
    int64_t total = -1;
    PaddingIntersect_GetTotalSize(intersect_, &total);
    // The total is the sum of the part sizes, for example 3 + 2 = 5 for piece 1.
    EXPECT_EQ(total, c.total);
  }
  // Without a reset the parts of a second build are appended.
  PaddingIntersect_Reset(intersect_);
  PaddingIntersect_Build(intersect_, list_, index_, 0, 15);
  PaddingIntersect_Build(intersect_, list_, index_, 16, 31);
  int64_t total = 0;
  PaddingIntersect_GetTotalSize(intersect_, &total);
  // Piece 0 adds 6 bytes and piece 1 adds 5, so the appended total is 11.
  EXPECT_EQ(total, 11);
}

TEST_F(PaddingTest, ResetEmptiesTheList) {
  ASSERT_TRUE(Make({{0, 1}, {1, 1}}));
  Padding_Reset(list_);
  Padding_IndexReset(index_);
  int32_t count = -1;
  Padding_GetCount(list_, &count);
  EXPECT_EQ(count, 0);
  void* range = reinterpret_cast<void*>(1);
  EXPECT_FALSE(Padding_MemberGetFirst(list_, &range));
  EXPECT_EQ(range, nullptr);
  // The index was reset together with the list, so no range is found at offset 0.
  EXPECT_EQ(Find(0), -1);
}

using PaddingDeathTest = PaddingTest;

TEST_F(PaddingDeathTest, WrongHandlesAbort) {
  int32_t count = 0;
  // Swapped handles fail the class check and a null handle fails the null check; each of these
  // aborts.
  EXPECT_DEATH(Padding_GetCount(index_, &count), "Class mismatch pointer");
  void* range = nullptr;
  EXPECT_DEATH(Padding_IndexFindByOffset(list_, 0, &range), "Class mismatch pointer");
  EXPECT_DEATH(PaddingIntersect_Reset(nullptr), "Pointer is NULL");
}

}  // namespace
