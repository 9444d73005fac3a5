// Tests of the VCDIFF address cache: each address mode, the near and same caches after updates,
// and the refusals (a mode beyond 8, a section that runs out, an address not below here).
#include "core/vcdiffaddrcache.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/test-support.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

class AddressCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(AddressCache_Create(&cache_));
  }
  void TearDown() override { AddressCache_Release(&cache_); }
  void Reset(const std::string& section) {
    section_ = section;
    ASSERT_TRUE(AddressCache_Reset(cache_, section_.data(), static_cast<int32_t>(section_.size())));
  }
  void* cache_ = nullptr;
  std::string section_;
};

TEST_F(AddressCacheTest, LastModeIsEight) {
  int32_t mode = 0;
  ASSERT_TRUE(AddressCache_DefaultLastMode(cache_, &mode));
  EXPECT_EQ(mode, 8);
}

struct ModeCase {
  const char* label;
  int32_t mode;
  std::string section;
  uint64_t here;
  bool decodes;
  uint64_t address;
};

// Before each case the cache holds 100, 200, 300, 1000 (near slots 0..3, next slot 0) and the
// same cache holds each of them at its value mod 768.
const ModeCase kModeCases[] = {
    {"self", 0, VCDiffTest_Integer(5000), 6000, true, 5000},
    {"self at here is refused", 0, VCDiffTest_Integer(6000), 6000, false, 0},
    {"self above here is refused", 0, VCDiffTest_Integer(7000), 6000, false, 0},
    {"here minus", 1, VCDiffTest_Integer(10), 6000, true, 5990},
    {"here minus 0 is here itself", 1, VCDiffTest_Integer(0), 6000, false, 0},
    {"here minus more than here", 1, VCDiffTest_Integer(6001), 6000, false, 0},
    {"near slot 0", 2, VCDiffTest_Integer(7), 6000, true, 107},
    {"near slot 3", 5, VCDiffTest_Integer(1), 6000, true, 1001},
    {"near beyond here", 5, VCDiffTest_Integer(5000), 6000, false, 0},
    {"near sum overflowing 64 bits", 2, VCDiffTest_Integer(UINT64_MAX - 50), UINT64_MAX, false, 0},
    {"same block 0", 6, std::string(1, static_cast<char>(100)), 6000, true, 100},
    {"same block 0 by value mod 768", 6, std::string(1, static_cast<char>(1000 - 768)), 6000, true, 1000},
    {"same block 1", 7, std::string(1, static_cast<char>(300 - 256)), 6000, true, 300},
    {"same empty slot gives 0", 8, std::string(1, '\x05'), 6000, true, 0},
    {"mode 9", 9, VCDiffTest_Integer(1), 6000, false, 0},
    {"negative mode", -1, VCDiffTest_Integer(1), 6000, false, 0},
    {"empty section", 0, "", 6000, false, 0},
    {"cut integer", 0, "\x81", 6000, false, 0},
    {"integer of 11 bytes", 0, std::string(10, '\x80') + '\x01', UINT64_MAX, false, 0},
};

TEST_F(AddressCacheTest, Modes) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.label);
    Reset(c.section);
    for (uint64_t address : {100, 200, 300, 1000}) AddressCache_Update(cache_, address);
    uint64_t address = 12345;
    EXPECT_EQ(AddressCache_Decode(cache_, c.here, c.mode, &address), c.decodes);
    EXPECT_EQ(address, c.address);
  }
}

TEST_F(AddressCacheTest, DecodedAddressesFillNearSlotsInTurnAndSameByValue) {
  std::string section;
  for (uint64_t address : {10, 20, 30, 40, 50}) section += VCDiffTest_Integer(address);
  section += '\x32';  // same block 0, slot 50
  section += VCDiffTest_Integer(1);  // near slot 1 plus 1
  Reset(section);
  uint64_t address = 0;
  for (uint64_t expected : {10, 20, 30, 40, 50}) {
    ASSERT_TRUE(AddressCache_Decode(cache_, 1000, 0, &address));
    EXPECT_EQ(address, expected);
  }
  ASSERT_TRUE(AddressCache_Decode(cache_, 1000, 6, &address));
  EXPECT_EQ(address, 50u);
  // Six addresses went in: slot 0 took 10 then 50, slot 1 took 20 then 50 (the same-cache hit).
  ASSERT_TRUE(AddressCache_Decode(cache_, 1000, 3, &address));
  EXPECT_EQ(address, 51u);
  int32_t left = -1;
  AddressCache_GetRemaining(cache_, &left);
  EXPECT_EQ(left, 0);
}

TEST_F(AddressCacheTest, ResetZeroesTheCaches) {
  Reset(VCDiffTest_Integer(0) + '\x00');
  AddressCache_Update(cache_, 768);
  Reset(VCDiffTest_Integer(0) + '\x00');
  uint64_t address = 99;
  ASSERT_TRUE(AddressCache_Decode(cache_, 10, 2, &address));  // near slot 0 is 0 again
  EXPECT_EQ(address, 0u);
  ASSERT_TRUE(AddressCache_Decode(cache_, 10, 6, &address));  // same slot 0 is 0 again
  EXPECT_EQ(address, 0u);
}

}  // namespace
