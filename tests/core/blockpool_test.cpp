// Tests of the block pool: sizing and alignment, first-fit runs, freeing, the guard against
// freeing what is not taken, and the leak line on delete.
#include "core/blockpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/core/test-support.h"

namespace {

// Each test gets a fresh pool, created after TestCore_Init. A test that has already deleted the
// pool leaves pool_ null, so TearDown skips it.
class BlockPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // An ASSERT in SetUp stops the test before its body runs if the pool cannot be created.
    ASSERT_TRUE(BlockPool_Create(&pool_));
  }
  void TearDown() override {
    // Deletion takes the handle's address, and the log test below expects the handle to be null
    // afterwards, so pool_ is cleared too.
    if (pool_ != nullptr) BlockPool_Delete(&pool_);
  }
  // The block a pointer of the pool starts at.
  int64_t BlockOf(void* pointer) { return (static_cast<uint8_t*>(pointer) - base_) / 4096; }
  // Sets the arena size, then finds where block 0 lives. A one-byte allocation in an empty pool
  // lands at the lowest block, and it is freed at once so the test starts with every block free.
  // An ASSERT failing here only returns from this helper, not from the calling test.
  void Size(int32_t bytes) {
    ASSERT_TRUE(BlockPool_SetMemorySize(pool_, bytes));
    void* first = nullptr;
    ASSERT_TRUE(BlockPool_Alloc(pool_, 1, &first));
    base_ = static_cast<uint8_t*>(first);
    ASSERT_TRUE(BlockPool_Free(pool_, 1, &first));
  }
  void* pool_ = nullptr;
  // Address of block 0, which BlockOf measures from.
  uint8_t* base_ = nullptr;
};

// 10000 bytes round up to whole blocks: 10000 / 4096 is about 2.44, so three blocks (12288 bytes)
// exist. The size reported back is still the 10000 that was asked for.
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
  // Preset to a non-null value so the check below proves a refused allocation writes null.
  void* more = reinterpret_cast<void*>(1);
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &more));
  EXPECT_EQ(more, nullptr);
  BlockPool_Free(pool_, 3 * 4096, &all);
}

// Three blocks: 5000 bytes need two (0 and 1), and 4096 takes block 2, so the pool is full.
// Freeing the first run lets an 8192-byte run fit back at block 0.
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
  // A successful free clears the caller's pointer.
  EXPECT_EQ(first, nullptr);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 8192, &third));
  EXPECT_EQ(BlockOf(third), 0);
  BlockPool_Free(pool_, 8192, &third);
  BlockPool_Free(pool_, 4096, &second);
}

TEST_F(BlockPoolTest, AHoleTooSmallIsSkipped) {
  // After freeing blocks 1 and 3, the free blocks are single holes that do not touch. Two blocks
  // in a row are refused, while one block goes to the lowest hole, block 1.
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
  // A zero-byte request is refused even though block 3 is still free.
  EXPECT_FALSE(BlockPool_Alloc(pool_, 0, &pair));
  BlockPool_Free(pool_, 100, &single);
  BlockPool_Free(pool_, 4096, &blocks[0]);
  BlockPool_Free(pool_, 4096, &blocks[2]);
}

TEST_F(BlockPoolTest, SizingIsRefusedWhileBlocksAreTaken) {
  Size(10000);
  void* run = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &run));
  // Setting the same size is accepted while blocks are taken. A different memory size or block
  // size is refused, and the arena stays usable up to the run's last byte.
  EXPECT_TRUE(BlockPool_SetMemorySize(pool_, 10000));  // the same size
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, 20000));
  EXPECT_FALSE(BlockPool_SetBlockSize(pool_, 8192));
  int32_t memory = 0;
  BlockPool_GetMemorySize(pool_, &memory);
  EXPECT_EQ(memory, 10000);
  static_cast<uint8_t*>(run)[4095] = 1;  // the arena is still there
  BlockPool_Free(pool_, 4096, &run);
  // Once nothing is taken, size 0 is accepted, and then every allocation is refused.
  EXPECT_TRUE(BlockPool_SetMemorySize(pool_, 0));
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &run));
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, -1));
  // Two spare blocks on top of the largest 32-bit size do not fit an allocation.
  EXPECT_FALSE(BlockPool_SetMemorySize(pool_, INT32_MAX));
  // The refused sizes leave the size of 0 in place.
  BlockPool_GetMemorySize(pool_, &memory);
  EXPECT_EQ(memory, 0);
}

TEST_F(BlockPoolTest, OtherBlockSizesAlignToTheirOwnSize) {
  // With 512-byte blocks, 2048 bytes give four blocks. Each 300-byte run takes one block, so the
  // four runs sit one after another, 3 * 512 = 1536 bytes from first to last.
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

// The first fit done the plain way, one block after another: the lowest start of needed free
// blocks in a row, or -1.
int32_t ReferenceFirstFit(const std::vector<bool>& taken, int32_t needed) {
  int32_t runStart = 0;
  int32_t runLength = 0;
  // A taken block restarts the run at the next block; the run's start is returned as soon as its
  // length reaches needed. Example: taken {no, yes, no, no}, needed 2: block 1 moves runStart to
  // 2, and blocks 2 and 3 bring the length to 2, so 2 is returned. Needed 0 is never reached,
  // because the length is at least 1 when compared, so the result is -1.
  for (int32_t block = 0; block < static_cast<int32_t>(taken.size()); ++block) {
    if (taken[block]) {
      runStart = block + 1;
      runLength = 0;
    } else if (++runLength == needed) {
      return runStart;
    }
  }
  return -1;
}

// Rounds up to whole blocks: 1 gives 1, 4096 gives 1, 5000 gives (5000 + 4095) / 4096 = 2.
int32_t BlocksFor(int32_t bytes) { return (bytes + 4095) / 4096; }

// A pool of its own for each case, with the model of its taken blocks beside it.
class ModelledPool {
 public:
  // Sizes the pool to exactly blocks * 4096 bytes and finds block 0 the same way as the fixture.
  // Its checks are EXPECTs, so a failure does not stop construction.
  explicit ModelledPool(int32_t blocks) : taken_(static_cast<size_t>(blocks)) {
    BlockPool_Create(&pool_);
    EXPECT_TRUE(BlockPool_SetMemorySize(pool_, blocks * 4096));
    void* first = nullptr;
    EXPECT_TRUE(BlockPool_Alloc(pool_, 1, &first));
    base_ = static_cast<uint8_t*>(first);
    BlockPool_Free(pool_, 1, &first);
  }
  // Frees, one block at a time, every block the model marks taken, so the pool is empty when it is
  // deleted and logs no leak.
  ~ModelledPool() {
    for (size_t block = 0; block < taken_.size(); ++block)
      if (taken_[block]) FreeBlocks(static_cast<int32_t>(block), 1);
    BlockPool_Delete(&pool_);
  }
  // Allocates in the pool and in the model; the start block of the run, or -1 when both refused.
  int32_t Alloc(int32_t bytes) {
    // The expected start comes from the model's state before this allocation changes anything.
    int32_t expected = ReferenceFirstFit(taken_, BlocksFor(bytes));
    // The non-null preset lets the next check prove that a refusal sets the pointer to null.
    void* run = reinterpret_cast<void*>(1);
    bool done = BlockPool_Alloc(pool_, bytes, &run);
    int32_t start = done ? static_cast<int32_t>((static_cast<uint8_t*>(run) - base_) / 4096) : -1;
    EXPECT_EQ(done, run != nullptr);
    EXPECT_EQ(start, expected) << "allocating " << bytes << " bytes";
    // Blocks are marked only when the pool succeeded; with done false the loop body never runs, so
    // a start of -1 marks nothing.
    for (int32_t block = start; done && block < start + BlocksFor(bytes); ++block) taken_[block] = true;
    return start;
  }
  void FreeBlocks(int32_t start, int32_t count) {
    // Rebuilds the run's pointer from its start block. count * 4096 bytes round back to the same
    // count of blocks.
    void* run = base_ + static_cast<int64_t>(start) * 4096;
    BlockPool_Free(pool_, count * 4096, &run);
    for (int32_t block = start; block < start + count; ++block) taken_[block] = false;
  }
  // Every block taken one at a time, which first fit hands out in order.
  void Fill() {
    // On a fully free pool, first fit must hand out block 0, then 1, and so on.
    for (int32_t block = 0; block < static_cast<int32_t>(taken_.size()); ++block) ASSERT_EQ(Alloc(4096), block);
  }

 private:
  void* pool_ = nullptr;
  uint8_t* base_ = nullptr;
  // One entry per block, true while that block is taken.
  std::vector<bool> taken_;
};

struct Hole {
  int32_t start;
  int32_t count;
};

struct FirstFitCase {
  const char* label;
  int32_t blocks;
  std::vector<Hole> holes;  // freed, block by block, in a full pool
  int32_t bytes;
  int32_t expected;  // the run's first block, -1 for a refusal
};

// Case sizes and holes sit around blocks 63, 64, 127 and 128, where the labels place word
// boundaries. Example: 130 * 4096 - 1 bytes round up to 130 blocks, which fit inside the 140 free
// blocks starting at 60. In the refused 70-block case, seven blocks are needed but the holes hold
// only 2 and 6.
const FirstFitCase kFirstFitCases[] = {
    {"a run of two starting at the last bit of the first word", 128, {{10, 1}, {63, 2}}, 2 * 4096, 63},
    {"a hole of 63 is passed for a run filling the second word", 200, {{0, 63}, {64, 64}}, 64 * 4096, 64},
    {"a run over three words, the size rounded up", 256, {{60, 140}}, 130 * 4096 - 1, 60},
    {"a run ending on the last block of 100", 100, {{90, 10}}, 10 * 4096, 90},
    {"the bits past a 100-block pool are not free", 100, {{5, 3}, {90, 10}}, 10 * 4096 + 1, -1},
    {"the tail of the second word of a 70-block pool", 70, {{64, 6}}, 6 * 4096, 64},
    {"one more than the tail of a 70-block pool", 70, {{0, 2}, {64, 6}}, 7 * 4096, -1},
    {"a full word between two short holes ends the run", 192, {{60, 4}, {128, 4}}, 5 * 4096, -1},
    {"a full pool", 130, {}, 1, -1},
    {"a freed hole of exactly five after smaller ones", 192, {{5, 3}, {70, 4}, {130, 5}}, 5 * 4096, 130},
    {"a freed hole of exactly four before a bigger one", 192, {{5, 3}, {70, 4}, {130, 5}}, 4 * 4096, 70},
    {"the lowest hole when several fit", 192, {{5, 3}, {70, 4}, {130, 5}}, 3 * 4096, 5},
    {"one free block at 127", 128, {{127, 1}}, 4096, 127},
    {"one free block past the first word", 65, {{64, 1}}, 1, 64},
    {"a hole at 0 too short, one at a word start", 128, {{0, 3}, {64, 4}}, 4 * 4096, 64},
    {"a run from 120 across a word to the last block", 136, {{120, 16}}, 16 * 4096, 120},
    {"blocks freed one by one join across a word boundary", 128, {{62, 1}, {64, 1}, {63, 1}}, 3 * 4096, 62},
    {"an empty pool of 130 given whole", 130, {{0, 130}}, 130 * 4096, 0},
    {"one block more than an empty pool", 130, {{0, 130}}, 130 * 4096 + 1, -1},
    {"a pool of one block", 1, {{0, 1}}, 4096, 0},
    {"two blocks from a pool of one", 1, {{0, 1}}, 4097, -1},
};

TEST(BlockPoolFirstFitTest, TheLowestFreeRunAcrossWords) {
  TestCore_Init();
  for (const FirstFitCase& c : kFirstFitCases) {
    SCOPED_TRACE(c.label);
    // A new pool for each case; its destructor frees what is left when the iteration ends.
    ModelledPool pool(c.blocks);
    pool.Fill();
    for (const Hole& hole : c.holes)
      for (int32_t block = hole.start; block < hole.start + hole.count; ++block) pool.FreeBlocks(block, 1);
    // Alloc checks the pool against the model, and this line also checks the case's literal start.
    EXPECT_EQ(pool.Alloc(c.bytes), c.expected);
  }
}

struct ChurnCase {
  uint32_t seed;
  int32_t blocks;
};

// Runs of 1 to 8 blocks mostly, now and then up to 100, allocated and freed at random in phases
// that fill the pool until allocations fail and then drain it; every allocation must land where
// the block-by-block scan puts it.
TEST(BlockPoolFirstFitTest, RandomChurnMatchesABlockByBlockScan) {
  TestCore_Init();
  // Each pair is a seed and a pool size in blocks.
  constexpr ChurnCase kChurnCases[] = {{1, 777}, {2, 64}, {3, 129}, {4, 1000}};
  for (const ChurnCase& c : kChurnCases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.blocks << " blocks");
    std::mt19937 random(c.seed);
    ModelledPool pool(c.blocks);
    struct Live {
      int32_t start;
      int32_t bytes;
    };
    std::vector<Live> live;
    int32_t refusals = 0;
    // The loop stops at the first failure, so one wrong placement is not followed by thousands of
    // reports.
    for (int32_t step = 0; step < 20000 && !testing::Test::HasFailure(); ++step) {
      // Phases of 2000 steps alternate. Even phases allocate 70% of the time, odd ones 35%, and an
      // empty live list always allocates.
      bool filling = (step / 2000) % 2 == 0;
      bool allocate = live.empty() || random() % 100 < (filling ? 70u : 35u);
      if (allocate) {
        // One request in 16 may span up to 100 blocks, the rest up to 8. The byte count is uniform
        // from 1 to maxBlocks * 4096.
        int32_t maxBlocks = random() % 16 == 0 ? 100 : 8;
        int32_t bytes = 1 + static_cast<int32_t>(random() % (static_cast<uint32_t>(maxBlocks) * 4096));
        int32_t start = pool.Alloc(bytes);
        if (start >= 0)
          live.push_back({start, bytes});
        else
          ++refusals;
      } else {
        // Drops a random live run by moving the last entry into its slot; the order of live runs
        // does not matter.
        size_t index = random() % live.size();
        pool.FreeBlocks(live[index].start, BlocksFor(live[index].bytes));
        live[index] = live.back();
        live.pop_back();
      }
    }
    // The sequence reached a full pool, so refusals were checked as well as placements.
    EXPECT_GT(refusals, 0);
  }
}

using BlockPoolDeathTest = BlockPoolTest;

TEST_F(BlockPoolDeathTest, FreeingBlocksThatAreNotTakenAborts) {
  // Three blocks with block 0 taken. The frees below aim at block 1, which was never taken; at a
  // run reaching into free block 1; at block 3, past the end; and at an offset inside block 0.
  // Each must hit the same assertion.
  Size(3 * 4096);
  void* run = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &run));
  void* free = base_ + 4096;
  const char* kText =
      "Assertion failed \\(BitField_IsRangeSet\\(self->bitfield_handle, block_start, block_count\\)\\) Attempt to "
      "free unallocated memory";
  // EXPECT_DEATH runs the call in a child process, so this process's pool keeps block 0 taken and
  // can free it at the end.
  EXPECT_DEATH(BlockPool_Free(pool_, 4096, &free), kText);
  EXPECT_DEATH(BlockPool_Free(pool_, 8192, &run), kText);  // the second block is free
  void* outside = base_ + 3 * 4096;
  EXPECT_DEATH(BlockPool_Free(pool_, 1, &outside), kText);
  void* unaligned = base_ + 10;
  EXPECT_DEATH(BlockPool_Free(pool_, 1, &unaligned), kText);
  // A null pool is caught by the pointer check before any block lookup.
  EXPECT_DEATH(BlockPool_Alloc(nullptr, 1, &run), "Pointer is NULL");
  BlockPool_Free(pool_, 4096, &run);
}

std::string g_logText;
// Appends exactly length bytes of each log text to g_logText.
void CaptureLog(const char* text, int32_t length) { g_logText.append(text, static_cast<size_t>(length)); }

// The creator's file and line passed to BlockPool_CreateReal reappear in the leak line. 5000 bytes
// are two blocks, hence the count in the expected text. The child copies the captured log to
// stderr for EXPECT_EXIT to match, and exits with 0 only if Delete nulled the handle despite the
// leak.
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

// The exit code carries this check; the empty pattern matches any stderr.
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
