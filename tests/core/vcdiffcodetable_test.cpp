// Tests of the VCDIFF code table: RFC 3284's default table entry by entry at every boundary of
// its layout, and the refusals of entry lookups.
#include "core/vcdiffcodetable.h"

#include <gtest/gtest.h>

#include "tests/core/test-support.h"

namespace {

// One opcode's expected pair of halves; an opcode that holds a single instruction expects kNoop as
// its second half.
struct EntryCase {
  int32_t opcode;
  CodeTableInstruction first;
  CodeTableInstruction second;
};

// What half 1 of each single-instruction opcode must read, and the type a refused lookup must
// leave behind.
constexpr CodeTableInstruction kNoop = {kCodeTableNoop, 0, 0};

// The first and last opcode of every block of RFC 3284 section 5.6, and a few inside.
constexpr EntryCase kEntryCases[] = {
    {0, {kCodeTableRun, 0, 0}, kNoop},
    {1, {kCodeTableAdd, 0, 0}, kNoop},
    {2, {kCodeTableAdd, 1, 0}, kNoop},
    {18, {kCodeTableAdd, 17, 0}, kNoop},
    {19, {kCodeTableCopy, 0, 0}, kNoop},
    {20, {kCodeTableCopy, 4, 0}, kNoop},
    {34, {kCodeTableCopy, 18, 0}, kNoop},
    {35, {kCodeTableCopy, 0, 1}, kNoop},
    {147, {kCodeTableCopy, 0, 8}, kNoop},
    {162, {kCodeTableCopy, 18, 8}, kNoop},
    {163, {kCodeTableAdd, 1, 0}, {kCodeTableCopy, 4, 0}},
    {165, {kCodeTableAdd, 1, 0}, {kCodeTableCopy, 6, 0}},
    {166, {kCodeTableAdd, 2, 0}, {kCodeTableCopy, 4, 0}},
    {174, {kCodeTableAdd, 4, 0}, {kCodeTableCopy, 6, 0}},
    {175, {kCodeTableAdd, 1, 0}, {kCodeTableCopy, 4, 1}},
    {234, {kCodeTableAdd, 4, 0}, {kCodeTableCopy, 6, 5}},
    {235, {kCodeTableAdd, 1, 0}, {kCodeTableCopy, 4, 6}},
    {246, {kCodeTableAdd, 4, 0}, {kCodeTableCopy, 4, 8}},
    {247, {kCodeTableCopy, 4, 0}, {kCodeTableAdd, 1, 0}},
    {255, {kCodeTableCopy, 4, 8}, {kCodeTableAdd, 1, 0}},
};

// Compares type, size and mode one by one, so a failing case reports which field differs.
void ExpectInstruction(const CodeTableInstruction& actual, const CodeTableInstruction& expected) {
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.mode, expected.mode);
}

// Each test gets a freshly created table that stays empty until the test calls
// CodeTable_InitDefault; AnEmptyTableHasSizeZero depends on that.
class CodeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(CodeTable_Create(&table_));
  }
  void TearDown() override { CodeTable_Release(&table_); }
  void* table_ = nullptr;
};

TEST_F(CodeTableTest, DefaultTableMatchesRfc3284) {
  ASSERT_TRUE(CodeTable_InitDefault(table_));
  int32_t count = 0;
  ASSERT_TRUE(CodeTable_GetSize(table_, &count));
  EXPECT_EQ(count, 256);
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.opcode);
    CodeTableInstruction instruction = {};
    ASSERT_TRUE(CodeTable_GetEntry(table_, c.opcode, 0, &instruction));
    ExpectInstruction(instruction, c.first);
    ASSERT_TRUE(CodeTable_GetEntry(table_, c.opcode, 1, &instruction));
    ExpectInstruction(instruction, c.second);
  }
}

// Only opcodes whose second half is a NOOP are counted, so the paired opcodes from 163 up are
// skipped; opcodes 19..162 then split into 9 modes of 16, size 0 plus sizes 4..18.
TEST_F(CodeTableTest, EveryCopyModeHasSixteenSingleSizes) {
  ASSERT_TRUE(CodeTable_InitDefault(table_));
  int32_t copiesByMode[9] = {};
  for (int32_t opcode = 0; opcode < 256; ++opcode) {
    CodeTableInstruction instruction = {};
    CodeTable_GetEntry(table_, opcode, 1, &instruction);
    if (instruction.type != kCodeTableNoop) continue;
    CodeTable_GetEntry(table_, opcode, 0, &instruction);
    // The mode comes from the default table, so it must lie in 0..8 to index copiesByMode.
    if (instruction.type == kCodeTableCopy) ++copiesByMode[instruction.mode];
  }
  for (int32_t mode = 0; mode < 9; ++mode) EXPECT_EQ(copiesByMode[mode], 16) << "mode " << mode;
}

struct RefusalCase {
  const char* label;
  bool filled;
  int32_t opcode;
  int32_t which;
};

// Refused lookups: a table never filled, a half other than 0 or 1, and an opcode outside 0..255.
constexpr RefusalCase kRefusals[] = {
    {"empty table", false, 0, 0},
    {"which 2", true, 5, 2},
    {"which -1", true, 5, -1},
    {"opcode 256", true, 256, 0},
    {"negative opcode", true, -1, 0},
};

// Each case creates its own table so the empty-table case stays unfilled; the instruction starts
// as COPY 9 9 so the check shows that a refusal still sets the type to NOOP.
TEST_F(CodeTableTest, GetEntryRefusals) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.label);
    void* table = nullptr;
    ASSERT_TRUE(CodeTable_Create(&table));
    if (c.filled) CodeTable_InitDefault(table);
    CodeTableInstruction instruction = {kCodeTableCopy, 9, 9};
    EXPECT_FALSE(CodeTable_GetEntry(table, c.opcode, c.which, &instruction));
    EXPECT_EQ(instruction.type, kCodeTableNoop);
    CodeTable_Release(&table);
  }
}

TEST_F(CodeTableTest, AnEmptyTableHasSizeZero) {
  int32_t count = -1;
  ASSERT_TRUE(CodeTable_GetSize(table_, &count));
  EXPECT_EQ(count, 0);
}

// A zeroed int array passed in place of a table must abort with the class mismatch message instead
// of being read as a table.
TEST(CodeTableDeathTest, WrongTagAborts) {
  TestCore_Init();
  int32_t notATable[16] = {};
  int32_t count = 0;
  EXPECT_DEATH(CodeTable_GetSize(notATable, &count), "Class mismatch pointer");
}

}  // namespace
