// Offset cache: LRU order and eviction, the off state, the dump counters, copies made under the
// lock, and many threads putting and getting at once (run under ThreadSanitizer too).
#include "base/offsetcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test-support.h"

namespace {

// Every size in these tests is a multiple of this block, so the number of full-block runs a cache
// holds is easy to read: a 2 * kBlock cache holds two 4096-byte runs.
constexpr int32_t kBlock = 4096;

// Builds a run whose byte k is (k * 13 + seed * 101 + 7) & 0xff. The same length and seed give the
// same bytes, so tests rebuild the expected value instead of keeping it. Different seeds differ
// from byte 0 on: seed 1 starts with 108 and seed 2 with 209.
std::string CacheRun(int32_t length, int seed) {
  std::string bytes(static_cast<size_t>(length), '\0');
  for (int32_t k = 0; k < length; ++k) bytes[k] = static_cast<char>((k * 13 + seed * 101 + 7) & 0xff);
  return bytes;
}

class OffsetCacheTest : public ::testing::Test {
 protected:
  // The cache is created with size 0, which is the off state checked in
  // CreatedOffAndCountsNothing, so each test must call OffsetCache_SetSize before a put can
  // succeed.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(OffsetCache_Create(&cache_));
  }
  void TearDown() override { OffsetCache_Release(&cache_); }

  // Returns OffsetCache_Put's result as it is; a put into a cache that is off returns false.
  bool Put(int64_t offset, const std::string& bytes) {
    return OffsetCache_Put(cache_, offset, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // The bytes cached at offset, or "miss".
  std::string Get(int64_t offset, int32_t capacity = 3 * kBlock) {
    // The default capacity of three blocks is larger than every run these tests expect to get
    // back, so a hit here is not refused for lack of room.
    std::string buffer(static_cast<size_t>(capacity), '\0');
    // Preset to -1 so that a successful get must write the length; the buffer is then cut to
    // exactly the cached bytes.
    int32_t length = -1;
    if (!OffsetCache_Get(cache_, offset, buffer.data(), capacity, &length)) return "miss";
    buffer.resize(static_cast<size_t>(length));
    return buffer;
  }
  // Reads up to 64 cached offsets, from least to most recently used, and trims the vector to the
  // count the cache reports.
  std::vector<int64_t> Order() {
    std::vector<int64_t> offsets(64);
    int32_t count = 0;
    OffsetCache_GetOffsets(cache_, offsets.data(), static_cast<int32_t>(offsets.size()), &count);
    offsets.resize(static_cast<size_t>(count));
    return offsets;
  }
  OffsetCacheCounters Counters() {
    // Zero-initialised so that fields the call does not write compare as 0.
    OffsetCacheCounters counters{};
    OffsetCache_GetCounters(cache_, &counters);
    return counters;
  }

  void* cache_ = nullptr;
};

// A fresh cache is off: the put is refused, the get misses, and neither the miss nor any entry is
// counted.
TEST_F(OffsetCacheTest, CreatedOffAndCountsNothing) {
  EXPECT_EQ(OffsetCache_GetSize(cache_), 0);
  EXPECT_FALSE(Put(0, CacheRun(100, 1)));
  EXPECT_EQ(Get(0), "miss");
  OffsetCacheCounters counters = Counters();
  EXPECT_EQ(counters.misses, 0);
  EXPECT_EQ(counters.hits, 0);
  EXPECT_EQ(counters.count, 0);
}

// The 5000-byte run is longer than one block but fits in the four-block cache, and a neighbouring
// offset (1 << 21) is not served from it.
TEST_F(OffsetCacheTest, HitCopiesTheBytesIntoTheCallersBuffer) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 4 * kBlock));
  std::string bytes = CacheRun(5000, 2);
  ASSERT_TRUE(Put(1 << 20, bytes));
  EXPECT_EQ(Get(1 << 20), bytes);
  EXPECT_EQ(Get(1 << 21), "miss");
  // Changing the caller's source after the put leaves the cached copy alone.
  std::string source = CacheRun(100, 3);
  ASSERT_TRUE(Put(7, source));
  source.assign(100, 'x');
  EXPECT_EQ(Get(7), CacheRun(100, 3));
}

// (puts, gets) in order, then the expected order of the entries from least to most recently used.
struct LruCase {
  const char* label;
  int32_t size;
  std::vector<int64_t> steps;  // >= 0: put a 4096-byte run there; < 0: get -(offset + 1)
  std::vector<int64_t> order;
};

// Worked example for "a lookup saves the entry it hits": in a two-block cache, put 0, put 4096,
// get 0 (step -1 decodes to offset 0), put 8192. The get made 0 the newest, so 4096 is evicted and
// the order is {0, 8192}. In "a miss changes nothing", step -12289 is a get of 12288, which
// misses, so 0 is the oldest and is evicted.
TEST_F(OffsetCacheTest, LruOrderAndEviction) {
  const LruCase cases[] = {
      {"fill in order", 3 * kBlock, {0, 4096, 8192}, {0, 4096, 8192}},
      {"a lookup saves the entry it hits", 2 * kBlock, {0, 4096, -1, 8192}, {0, 8192}},
      {"without the lookup the oldest goes", 2 * kBlock, {0, 4096, 8192}, {4096, 8192}},
      {"putting a cached offset makes it the newest", 2 * kBlock, {0, 4096, 0, 8192}, {0, 8192}},
      {"a miss changes nothing", 2 * kBlock, {0, 4096, -(12288 + 1), 8192}, {4096, 8192}},
      {"one block keeps only the last", kBlock, {0, 4096, 8192}, {8192}},
  };
  for (const LruCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The expected orders assume that each OffsetCache_SetSize call starts the case with an empty
    // cache, even when the size matches the previous case's.
    ASSERT_TRUE(OffsetCache_SetSize(cache_, c.size));
    for (int64_t step : c.steps) {
      if (step >= 0)
        ASSERT_TRUE(Put(step, CacheRun(kBlock, static_cast<int>(step / kBlock))));
      else
        Get(-(step + 1));
    }
    // The order is checked before the gets on the next line, because those gets move each hit
    // entry to the newest place.
    EXPECT_EQ(Order(), c.order);
    for (int64_t offset : c.order) EXPECT_EQ(Get(offset), CacheRun(kBlock, static_cast<int>(offset / kBlock)));
  }
}

// A second put at a cached offset is accepted but leaves the first entry: the get returns the
// 300-byte run and used stays 300, not 600 or 900.
TEST_F(OffsetCacheTest, PutOfACachedOffsetKeepsTheOldBytes) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 2 * kBlock));
  ASSERT_TRUE(Put(64, CacheRun(300, 1)));
  ASSERT_TRUE(Put(64, CacheRun(600, 2)));
  EXPECT_EQ(Get(64), CacheRun(300, 1));
  EXPECT_EQ(Counters().used, 300);
}

// The 8193-byte run (2 * kBlock + 1) is larger than the whole cache. The put still returns true
// but logs one line, stores nothing and evicts nothing, so the entry at 0 survives.
TEST_F(OffsetCacheTest, RunLargerThanTheCacheIsDroppedWithoutEvictingTheRest) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 2 * kBlock));
  std::vector<std::string> lines;
  OffsetCache_SetLogCallback(cache_, &lines, TestCollectLogLine);
  ASSERT_TRUE(Put(0, CacheRun(kBlock, 0)));
  EXPECT_TRUE(Put(4096, CacheRun(2 * kBlock + 1, 1)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unable to clear enough cache space (8193)"), std::string::npos) << lines[0];
  EXPECT_EQ(Order(), std::vector<int64_t>{0});
  EXPECT_EQ(Get(4096), "miss");
}

// A 1000-byte entry and a 999-byte buffer: the get fails but still reports the needed length of
// 1000. The buffer keeps its 'u' bytes and no hit is counted.
TEST_F(OffsetCacheTest, EntryLongerThanTheBufferIsNotCopied) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 2 * kBlock));
  ASSERT_TRUE(Put(0, CacheRun(1000, 1)));
  std::string buffer(999, 'u');
  int32_t length = 0;
  EXPECT_FALSE(OffsetCache_Get(cache_, 0, buffer.data(), 999, &length));
  EXPECT_EQ(length, 1000);
  EXPECT_EQ(buffer, std::string(999, 'u'));
  EXPECT_EQ(Counters().hits, 0);
}

// Before the size is set to 0 there is one miss, from Get(100). After that the cache is off, so
// the miss of Get(0) is not counted and the count stays equal.
TEST_F(OffsetCacheTest, SetSizeZeroEmptiesAndTurnsTheCacheOff) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 4 * kBlock));
  ASSERT_TRUE(Put(0, CacheRun(100, 1)));
  EXPECT_NE(Get(0), "miss");
  EXPECT_EQ(Get(100), "miss");
  OffsetCacheCounters before = Counters();
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 0));
  EXPECT_EQ(Get(0), "miss");
  EXPECT_FALSE(Put(0, CacheRun(100, 1)));
  OffsetCacheCounters after = Counters();
  EXPECT_EQ(after.count, 0);
  EXPECT_EQ(after.used, 0);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.size, 0);
  // Sizing again starts empty.
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 4 * kBlock));
  EXPECT_EQ(Get(0), "miss");
}

// A negative size and INT32_MAX are both refused, and the cache stays off with size 0.
TEST_F(OffsetCacheTest, SizeTheArenaCannotHoldLeavesTheCacheOff) {
  EXPECT_FALSE(OffsetCache_SetSize(cache_, -1));
  EXPECT_FALSE(OffsetCache_SetSize(cache_, INT32_MAX));
  EXPECT_EQ(OffsetCache_GetSize(cache_), 0);
  EXPECT_FALSE(Put(0, CacheRun(10, 1)));
}

// Two hits and one miss: used is 100 + 50 = 150, and readBytes is also 150, the bytes copied out
// by the two hits.
TEST_F(OffsetCacheTest, DumpCounters) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 8 * kBlock));
  ASSERT_TRUE(Put(0, CacheRun(100, 1)));
  ASSERT_TRUE(Put(4096, CacheRun(50, 2)));
  EXPECT_EQ(Get(0), CacheRun(100, 1));
  EXPECT_EQ(Get(4096), CacheRun(50, 2));
  EXPECT_EQ(Get(99), "miss");
  core::ScopedDictionary dump;
  ASSERT_TRUE(OffsetCache_Dump(cache_, dump.get()));
  int32_t value = -1;
  int64_t readBytes = -1;
  EXPECT_TRUE(Dictionary_GetInt32ByKey(dump.get(), "size", &value));
  EXPECT_EQ(value, 8 * kBlock);
  EXPECT_TRUE(Dictionary_GetInt32ByKey(dump.get(), "hits", &value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(Dictionary_GetInt32ByKey(dump.get(), "misses", &value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(Dictionary_GetInt32ByKey(dump.get(), "used", &value));
  EXPECT_EQ(value, 150);
  EXPECT_TRUE(Dictionary_GetInt64ByKey(dump.get(), "readBytes", &readBytes));
  EXPECT_EQ(readBytes, 150);

  // Evicting everything frees the space (used 0) but keeps the counters. Reset then clears hits,
  // misses and readBytes and keeps the configured size.
  ASSERT_TRUE(OffsetCache_AllocEvictAll(cache_));
  EXPECT_EQ(Counters().used, 0);
  EXPECT_EQ(Counters().hits, 2);
  ASSERT_TRUE(OffsetCache_Reset(cache_));
  OffsetCacheCounters reset = Counters();
  EXPECT_EQ(reset.hits, 0);
  EXPECT_EQ(reset.misses, 0);
  EXPECT_EQ(reset.readBytes, 0);
  EXPECT_EQ(reset.size, 8 * kBlock);
}

// In this one-block cache the 20-byte put evicts the 10-byte entry, even though 30 bytes would fit
// in 4096, so the three lines come in this order. Offset 5000000000 is above 32 bits and must
// appear in full.
TEST_F(OffsetCacheTest, VerboseLinesNameOffsetAndLength) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, kBlock));
  std::vector<std::string> lines;
  OffsetCache_SetLogCallback(cache_, &lines, TestCollectLogLine);
  OffsetCache_SetVerbose(cache_, true);
  ASSERT_TRUE(Put(5000000000LL, CacheRun(10, 1)));
  ASSERT_TRUE(Put(8, CacheRun(20, 1)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Alloc (5000000000) (10)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Evict (5000000000) (10)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Alloc (8) (20)"), std::string::npos) << lines[2];
}

TEST_F(OffsetCacheTest, PutOfZeroLengthAborts) {
  ASSERT_TRUE(OffsetCache_SetSize(cache_, kBlock));
  // A length of 0 is a precondition failure that ends the process with this message.
  EXPECT_DEATH(OffsetCache_Put(cache_, 0, "x", 0), "OffsetCache length must be greater than 0");
}

// A dictionary handle passed as a cache fails the class check and aborts instead of being read as
// a cache.
TEST(OffsetCacheDeathTest, WrongTagAborts) {
  TestCore_Init();
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  int32_t length = 0;
  EXPECT_DEATH(OffsetCache_Get(dictionary, 0, nullptr, 0, &length), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

// Threads put and get runs of varied length in a cache too small for all of them, so entries are
// evicted and their blocks reused while others read. Every hit must hold exactly the bytes put
// under its offset: a copy made outside the lock would show another run's bytes.
TEST_F(OffsetCacheTest, ConcurrentPutsAndGetsSeeOnlyWholeRuns) {
  // Sixteen blocks cannot hold all 48 runs, whose lengths are 1 + (slot * 977) % 8192. For
  // example, slot 0 has 1 byte and slot 9 has 1 + 8793 % 8192 = 602 bytes.
  ASSERT_TRUE(OffsetCache_SetSize(cache_, 16 * kBlock));
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  constexpr int kOffsets = 48;
  auto runFor = [](int64_t slot) {
    return CacheRun(static_cast<int32_t>(1 + (slot * 977) % (2 * kBlock)), static_cast<int>(slot));
  };
  std::vector<std::string> expected;
  for (int64_t slot = 0; slot < kOffsets; ++slot) expected.push_back(runFor(slot));
  std::atomic<int> wrong{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own buffer of 2 * kBlock bytes, which is the longest possible run
      // (8192), so a hit never fails for lack of room.
      std::string buffer(2 * kBlock, '\0');
      // Each thread seeds its generator with t + 1, so each thread's sequence of slots and choices
      // repeats from run to run, though the interleaving does not.
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      for (int round = 0; round < kRounds; ++round) {
        int64_t slot = static_cast<int64_t>(random() % kOffsets);
        const std::string& bytes = expected[static_cast<size_t>(slot)];
        // About one step in three is a put and the rest are gets.
        if (random() % 3 == 0) {
          OffsetCache_Put(cache_, slot * 65536, bytes.data(), static_cast<int32_t>(bytes.size()));
        } else {
          int32_t length = 0;
          if (OffsetCache_Get(cache_, slot * 65536, buffer.data(), static_cast<int32_t>(buffer.size()), &length)) {
            hits++;
            // A hit counts as wrong if either the length or any byte differs from the run put at
            // that offset.
            bool same = length == static_cast<int32_t>(bytes.size()) &&
                        std::memcmp(buffer.data(), bytes.data(), bytes.size()) == 0;
            if (!same) wrong++;
          }
        }
        // Only thread 0 evicts everything, at rounds 999, 1999 and 2999, while the others keep
        // putting and getting.
        if (t == 0 && round % 1000 == 999) OffsetCache_AllocEvictAll(cache_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  OffsetCacheCounters counters = Counters();
  // The cache's hit counter is read before the checking gets below, so it must equal exactly the
  // hits the threads saw.
  EXPECT_EQ(counters.hits, hits.load());
  EXPECT_LE(counters.used, 16 * kBlock);
  int64_t sum = 0;
  for (int64_t offset : Order()) {
    std::string got = Get(offset, 2 * kBlock);
    EXPECT_EQ(got, expected[static_cast<size_t>(offset / 65536)]);
    sum += static_cast<int64_t>(got.size());
  }
  // Used must equal the summed lengths of the entries listed by Order(). The gets above change no
  // byte counts, so reading the counters again after them is fine.
  EXPECT_EQ(sum, Counters().used);
}

}  // namespace
