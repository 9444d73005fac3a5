// Tests of the block pool: sizing and alignment, first-fit runs, freeing, the guard against
// freeing what is not taken, and the leak line on delete.
#include "core/blockpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/core.h"
#include "tests/core/test-support.h"

namespace {

class BlockPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(BlockPool_Create(&pool_));
  }
  void TearDown() override {
    if (pool_ != nullptr) BlockPool_Delete(&pool_);
  }
  // The block a pointer of the pool starts at.
  int64_t BlockOf(void* pointer) { return (static_cast<uint8_t*>(pointer) - base_) / 4096; }
  void Size(int32_t bytes) {
    ASSERT_TRUE(BlockPool_SetMemorySize(pool_, bytes));
    void* first = nullptr;
    ASSERT_TRUE(BlockPool_Alloc(pool_, 1, &first));
    base_ = static_cast<uint8_t*>(first);
    ASSERT_TRUE(BlockPool_Free(pool_, 1, &first));
  }
  void* pool_ = nullptr;
  uint8_t* base_ = nullptr;
};

TEST_F(BlockPoolTest, A10000BytePoolHasThreeAlignedBlocks) {
  int32_t blockSize = 0;
  ASSERT_TRUE(BlockPool_GetBlockSize(pool_, &blockSize));
  EXPECT_EQ(blockSize, 4096);
  Size(10000);
  int32_t memory = 0;
  BlockPool_GetMemorySize(pool_, &memory);
  EXPECT_EQ(memory, 10000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base_) % 4096, 0u);
  void* all = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 3 * 4096, &all));
  EXPECT_EQ(all, base_);
  // Every byte of the three blocks is usable.
  std::fill_n(static_cast<uint8_t*>(all), 3 * 4096, 0xA5);
  void* more = reinterpret_cast<void*>(1);
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &more));
  EXPECT_EQ(more, nullptr);
  BlockPool_Free(pool_, 3 * 4096, &all);
}

TEST_F(BlockPoolTest, FirstFitRunsAndReuse) {
  Size(3 * 4096);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 5000, &first));
  EXPECT_EQ(BlockOf(first), 0);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &second));
  EXPECT_EQ(BlockOf(second), 2);
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &third));
  ASSERT_TRUE(BlockPool_Free(pool_, 5000, &first));
  EXPECT_EQ(first, nullptr);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 8192, &third));
  EXPECT_EQ(BlockOf(third), 0);
  BlockPool_Free(pool_, 8192, &third);
  BlockPool_Free(pool_, 4096, &second);
}

TEST_F(BlockPoolTest, AHoleTooSmallIsSkipped) {
  Size(4 * 4096);
  void* blocks[4] = {};
  for (void*& block : blocks) ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &block));
  BlockPool_Free(pool_, 4096, &blocks[1]);
  BlockPool_Free(pool_, 4096, &blocks[3]);
  void* pair = nullptr;
  EXPECT_FALSE(BlockPool_Alloc(pool_, 8192, &pair));
  void* single = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 100, &single));
  EXPECT_EQ(BlockOf(single), 1);
  EXPECT_FALSE(BlockPool_Alloc(pool_, 0, &pair));
  BlockPool_Free(pool_, 100, &single);
  BlockPool_Free(pool_, 4096, &blocks[0]);
  BlockPool_Free(pool_, 4096, &blocks[2]);
}

TEST_F(BlockPoolTest, SizingIsRefusedWhileBlocksAreTaken) {
  Size(10000);
  void* run = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &run));
  EXPECT_TRUE(BlockPool_SetMemorySize(pool_, 10000));  // the same size
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, 20000));
  EXPECT_FALSE(BlockPool_SetBlockSize(pool_, 8192));
  int32_t memory = 0;
  BlockPool_GetMemorySize(pool_, &memory);
  EXPECT_EQ(memory, 10000);
  static_cast<uint8_t*>(run)[4095] = 1;  // the arena is still there
  BlockPool_Free(pool_, 4096, &run);
  EXPECT_TRUE(BlockPool_SetMemorySize(pool_, 0));
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &run));
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, -1));
  // Two spare blocks on top of the largest 32-bit size do not fit an allocation.
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, INT32_MAX));
  BlockPool_GetMemorySize(pool_, &memory);
  EXPECT_EQ(memory, 0);
}

TEST_F(BlockPoolTest, OtherBlockSizesAlignToTheirOwnSize) {
  ASSERT_TRUE(BlockPool_SetBlockSize(pool_, 512));
  ASSERT_TRUE(BlockPool_SetMemorySize(pool_, 2048));
  void* runs[4] = {};
  for (void*& run : runs) {
    ASSERT_TRUE(BlockPool_Alloc(pool_, 300, &run));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(run) % 512, 0u);
  }
  EXPECT_EQ(static_cast<uint8_t*>(runs[3]) - static_cast<uint8_t*>(runs[0]), 3 * 512);
  for (void*& run : runs) BlockPool_Free(pool_, 300, &run);
}

using BlockPoolDeathTest = BlockPoolTest;

TEST_F(BlockPoolDeathTest, FreeingBlocksThatAreNotTakenAborts) {
  Size(3 * 4096);
  void* run = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &run));
  void* free = base_ + 4096;
  const char* kText =
      "Assertion failed \\(BitField_IsRangeSet\\(self->bitfield_handle, block_start, block_count\\)\\) Attempt to "
      "free unallocated memory";
  EXPECT_DEATH(BlockPool_Free(pool_, 4096, &free), kText);
  EXPECT_DEATH(BlockPool_Free(pool_, 8192, &run), kText);  // the second block is free
  void* outside = base_ + 3 * 4096;
  EXPECT_DEATH(BlockPool_Free(pool_, 1, &outside), kText);
  void* unaligned = base_ + 10;
  EXPECT_DEATH(BlockPool_Free(pool_, 1, &unaligned), kText);
  EXPECT_DEATH(BlockPool_Alloc(nullptr, 1, &run), "Pointer is NULL");
  BlockPool_Free(pool_, 4096, &run);
}

std::string g_logText;
void CaptureLog(const char* text, int32_t length) { g_logText.append(text, static_cast<size_t>(length)); }

TEST(BlockPoolLogTest, DeletingWithTakenBlocksLogsTheLeakWithTheCreator) {
  EXPECT_EXIT(
      {
        TestTempDir directory;
        Debug_LogOverride(CaptureLog);
        Debug_Init(directory.File("blockpool.log").c_str(), "test", kDebugFlagExternalPrint);
        void* pool = nullptr;
        BlockPool_CreateReal(&pool, "offset-cache.cpp", 77);
        BlockPool_SetMemorySize(pool, 5 * 4096);
        void* run = nullptr;
        BlockPool_Alloc(pool, 5000, &run);
        BlockPool_Delete(&pool);
        fputs(g_logText.c_str(), stderr);
        _exit(pool == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Not all block pool memory was freed \\(2\\) for \\(offset-cache\\.cpp/77\\)");
}

TEST(BlockPoolLogTest, DeletingAnEmptyPoolLogsNothing) {
  EXPECT_EXIT(
      {
        TestTempDir directory;
        Debug_LogOverride(CaptureLog);
        Debug_Init(directory.File("blockpool.log").c_str(), "test", kDebugFlagExternalPrint);
        void* pool = nullptr;
        BlockPool_Create(&pool);
        BlockPool_SetMemorySize(pool, 4096);
        void* run = nullptr;
        BlockPool_Alloc(pool, 10, &run);
        BlockPool_Free(pool, 10, &run);
        BlockPool_Delete(&pool);
        _exit(g_logText.find("Not all block pool memory") == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
