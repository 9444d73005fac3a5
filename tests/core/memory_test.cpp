// Tests of the memory layer: the three back ends, guard damage and tracking checks, counts and
// reports, the leak exit code, byte searches and the random fill.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef TARNWELL_SYSTEM_ALLOCATOR
#include <mimalloc.h>
#endif

#include "core/core.h"
#include "tests/core/test-support.h"

namespace {

// Writes the log captured by the test support to stderr before leaving, so the output patterns of
// EXPECT_EXIT and EXPECT_DEATH can match it. The explicit fflush is needed because _exit skips
// stdio flushing, atexit handlers and destructors.
[[noreturn]] void ExitPrintingLog(int code) {
  fputs(TestCore_CapturedLog().c_str(), stderr);
  fflush(stderr);
  _exit(code);
}


// Counts matches that may overlap, because each search resumes one byte after the last match
// rather than after its end; "aaa" holds "aa" twice. An empty piece matches at every position,
// giving the text length plus one.
size_t CountOccurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) count++;
  return count;
}

// Guard byte i is 0xCC xor the low eight bits of the address shifted right by i bits. For an
// address ending in 0x1230 and i = 4, the shift gives 0x123, whose low byte 0x23 xor 0xCC is 0xEF.
uint8_t ExpectedGuardByte(const void* address, int i) {
  return static_cast<uint8_t>(0xCC ^ static_cast<uint8_t>(reinterpret_cast<uintptr_t>(address) >> i));
}

// ---- Guard bytes --------------------------------------------------------------------------

TEST(MemoryGuarded, GuardsFollowTheAddressFormula) {
  TestCore_Init();  // guarded back end
  for (int32_t size : {1, 7, 8, 100}) {
    SCOPED_TRACE(size);
    // The user pointer lies 16 bytes past the block start; the front guard fills those 16 bytes
    // and is keyed to the block start. The back guard begins right at user[size] and is keyed to
    // the user pointer, with no padding before it even for sizes 1 and 7.
    uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(size));
    uint8_t* block = user - 16;
    for (int i = 0; i < 16; i++) {
      EXPECT_EQ(block[i], ExpectedGuardByte(block, i)) << "front " << i;
      EXPECT_EQ(user[size + i], ExpectedGuardByte(user, i)) << "back " << i;
    }
    // The shift is by bits: neighbouring bytes differ for an address with varied low bits.
    EXPECT_TRUE(Memory_Validate(user, size));
    // The free must repeat the allocated size, because the back guard is looked for at user[size].
    Memory_Free(user, size);
  }
}

// Each round dirties a block with 0xAB and frees it, then asks for a zeroed block of the same
// size. Repeating this gives the allocator chances to hand back the dirtied memory, so a pass
// shows that Memory_AllocZero clears bytes itself rather than relying on fresh pages.
TEST(MemoryGuarded, ZeroFillClearsReusedMemory) {
  TestCore_Init();
  constexpr int32_t kSize = 200;
  for (int round = 0; round < 4; round++) {
    uint8_t* dirty = static_cast<uint8_t*>(Memory_Alloc(kSize));
    memset(dirty, 0xAB, kSize);
    Memory_Free(dirty, kSize);
    uint8_t* clean = static_cast<uint8_t*>(Memory_AllocZero(kSize));
    for (int32_t i = 0; i < kSize; i++) ASSERT_EQ(clean[i], 0) << i;
    Memory_Free(clean, kSize);
  }
}

// user[10] is the first byte of the back guard, so the report counts one damaged byte after the
// block and none before it, out of the 16 in each guard.
TEST(MemoryDeathTest, OverrunOfOneByteIsAfterDamage) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", 0);
        uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(10));
        user[10] ^= 0xFF;
        Memory_Free(user, 10);
      },
      "Memory corrupt \\(10\\) <Addr:0x[0-9A-Fa-f]+ Before:0 After:1 Max:16>");
}

// user[-1] is the last byte of the front guard.
TEST(MemoryDeathTest, UnderrunOfOneByteIsBeforeDamage) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", 0);
        uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(10));
        user[-1] ^= 0xFF;
        Memory_Free(user, 10);
      },
      "Memory corrupt \\(10\\) <Addr:0x[0-9A-Fa-f]+ Before:1 After:0 Max:16>");
}

// Calling Memory_SentinelCheck with false makes it report and return instead of aborting, so this
// runs under EXPECT_EXIT. The exit code is inverted: 0 only when damage was found. One damaged
// byte lies in front of the block (user[-3]) and two lie behind it (user[24] and user[25]).
TEST(MemoryDeathTest, DamageReportDumpsExpectedAndDamagedBytes) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", 0);
        uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(24));
        user[-3] ^= 0xFF;
        user[24] ^= 0xFF;
        user[25] ^= 0xFF;
        bool intact = Memory_SentinelCheck(false, user, 24, __FILE__, __LINE__);
        ExitPrintingLog(intact ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "Memory corrupt \\(24\\) <Addr:0x[0-9A-Fa-f]+ Before:1 After:2 Max:16>.*Expected:.*Prior "
      "corruption:.*After corruption:");
}

// Tracking leaves the guard layout unchanged: the back guard still starts at user[size].
TEST(MemoryDeathTest, OverrunUnderTrackingIsAfterDamage) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(33));
        user[33] ^= 0xFF;
        Memory_Free(user, 33);
      },
      "Memory corrupt \\(33\\) <Addr:0x[0-9A-Fa-f]+ Before:0 After:1 Max:16>");
}

// Freeing a 24-byte zeroed block as 16 bytes makes the check look for the back guard at user[16],
// where zero data bytes and the shifted real guard sit. How many bytes differ depends on the
// address, so the pattern only asks for a nonzero count.
TEST(MemoryDeathTest, WrongSizeFreeIsGuardDamage) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", 0);
        void* user = Memory_AllocZero(24);
        Memory_Free(user, 16);
      },
      "Memory corrupt \\(16\\) <Addr:0x[0-9A-Fa-f]+ Before:0 After:[1-9][0-9]* Max:16>");
}

struct MismatchCase {
  const char* label;
  int32_t allocated;
  int32_t freed;
};

// The cases cover a larger size, a smaller size and a size one byte short.
constexpr MismatchCase kMismatchCases[] = {
    {"larger size", 40, 48},
    {"smaller size", 100, 50},
    {"one byte less", 17, 16},
};

// With tracking, the record's stored size catches a wrong size before the guards are compared. The
// message starts with the size passed to the free.
TEST(MemoryDeathTest, WrongSizeFreeUnderTrackingIsMismatch) {
  for (const MismatchCase& c : kMismatchCases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(
        {
          TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
          void* user = Memory_AllocZero(c.allocated);
          Memory_Free(user, c.freed);
        },
        "Memory tracking mismatch \\(" + std::to_string(c.freed) + " / -?[0-9]+\\) \\[0x[0-9A-Fa-f]+ / ");
  }
}

// isFree selects Memory_Free(nullptr, size) instead of Memory_Alloc(size); text is the regex the
// dying child must print.
struct BadArgumentCase {
  const char* label;
  uint32_t flags;
  int32_t size;
  bool isFree;
  const char* text;
};

// The 40 in the null-free messages equals (8 + 39) & ~7, the guarded size of an 8-byte block. The
// tracking case reports the same 40, without the tracking record. The last case passes both a null
// address and size 0 yet expects the size message, so the size is checked first.
const BadArgumentCase kBadArgumentCases[] = {
    {"guarded zero size", 0, 0, false, "Invalid memory size \\(0\\)"},
    {"guarded negative size", 0, -5, false, "Invalid memory size \\(-5\\)"},
    {"tracking zero size", kDebugFlagMemoryTracking, 0, false, "Invalid memory size \\(0\\)"},
    {"guarded null free", 0, 8, true, "No memory address to free \\(8 / 40\\)"},
    {"tracking null free", kDebugFlagMemoryTracking, 8, true, "No memory address to free \\(8 / 40\\)"},
    {"guarded free size 0", 0, 0, true, "Invalid memory size \\(0\\)"},
};

// Each case runs in its own death-test child, so every one starts with a fresh memory layer.
TEST(MemoryDeathTest, BadSizesAndNullFreesAbort) {
  for (const BadArgumentCase& c : kBadArgumentCases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(
        {
          TestCore_StartCapturing("memory.log", c.flags);
          if (c.isFree)
            Memory_Free(nullptr, c.size);
          else
            Memory_Alloc(c.size);
        },
        c.text);
  }
}

// A second Memory_Init without a Memory_Remove in between trips the assertion, shown here without
// log capture.
TEST(MemoryDeathTest, SecondSetUpAborts) {
  EXPECT_DEATH(
      {
        Memory_Init(0);
        Memory_Init(0);
      },
      "Assertion failed \\(GlobalMemory == NULL\\) Memory already initialized");
}

// The first Validate must return true on an intact block. If it did not, the child would exit with
// 3 and its output would not match. Flipping a single bit counts as one damaged byte, and on
// damage Validate aborts rather than returning.
TEST(MemoryDeathTest, ValidateAbortsOnDamage) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        uint8_t* user = static_cast<uint8_t*>(Memory_Alloc(12));
        if (!Memory_Validate(user, 12)) _exit(3);
        user[12] ^= 0x01;
        Memory_Validate(user, 12);
      },
      "Memory corrupt \\(12\\) <Addr:0x[0-9A-Fa-f]+ Before:0 After:1 Max:16>");
}

// ---- Tracking -----------------------------------------------------------------------------

TEST(MemoryTracking, RecordSitsAfterTheBackGuardAndLinksNewestFirst) {
  // The tracking record sits at block + ((size + 39) & ~7), that is, after the back guard and its
  // padding to eight bytes; for size 10 that is block + 48, or user + 32. The list is newest
  // first: the newer record's next points to the older, and the older's previous points back.
  // Freeing the newest makes the older one the head. Failures are printed for diagnosis, but since
  // the pattern is empty only the exit code decides the result.
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        uint8_t* first = static_cast<uint8_t*>(Memory_Alloc(10));
        int32_t firstLine = __LINE__ - 1;
        uint8_t* second = static_cast<uint8_t*>(Memory_Alloc(50));
        auto* firstRecord = reinterpret_cast<MemoryTrackingRecord*>(first + ((10 + 39) & ~7) - 16);
        auto* secondRecord = reinterpret_cast<MemoryTrackingRecord*>(second + ((50 + 39) & ~7) - 16);
        int failures = 0;
        auto check = [&failures](bool ok, const char* what) {
          if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            failures++;
          }
        };
        check(firstRecord->size == 10, "size");
        check(firstRecord->line == firstLine, "line");
        check(strcmp(firstRecord->file, __FILE__) == 0, "file");
        check(firstRecord->block == first - 16, "block");
        check(firstRecord->caller != nullptr, "caller");
        check(firstRecord->previous == secondRecord, "older record links to the newer");
        check(secondRecord->next == firstRecord, "newer record links to the older");
        Memory_Free(second, 50);
        check(firstRecord->previous == nullptr, "unlinked");
        Memory_Free(first, 10);
        _exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The count is read before allocating because blocks already held, such as those of the log
// capture, are verified too. The check must report exactly three more.
TEST(MemoryTracking, CheckVerifiesEveryBlockAndLogs) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        int32_t before = 0;
        Memory_GetCount(&before);
        std::vector<void*> blocks;
        for (int i = 0; i < 3; i++) blocks.push_back(Memory_Alloc(20 + i));
        bool checked = Memory_Check("unit test");
        std::string verified = "All memory appears to be correct (" + std::to_string(before + 3) + " allocs verified).";
        bool counted = TestCore_CapturedLog().find(verified) != std::string::npos;
        for (int i = 0; i < 3; i++) Memory_Free(blocks[i], 20 + i);
        ExitPrintingLog(checked && counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Checking memory at unit test\\.\\.\\..*All memory appears to be correct \\([0-9]+ allocs verified\\)\\.");
}

// One damaged block among three fails the walk over all tracked blocks. The blocks are never freed
// because the child dies in the check.
TEST(MemoryDeathTest, CheckAbortsOnDamagedBlock) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        Memory_Alloc(20);
        uint8_t* damaged = static_cast<uint8_t*>(Memory_Alloc(30));
        Memory_Alloc(40);
        damaged[30] ^= 0x10;
        Memory_Check("damage");
      },
      "Failure in internal memory check \\(1 blocks failed\\)");
}

// With kDebugFlagMemoryTest, each allocation runs the full check, so the second Memory_Alloc
// aborts over the first block's damaged front guard without any explicit Memory_Check.
TEST(MemoryDeathTest, MemoryTestChecksOnEveryAllocation) {
  EXPECT_DEATH(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking | kDebugFlagMemoryTest);
        uint8_t* damaged = static_cast<uint8_t*>(Memory_Alloc(30));
        damaged[-2] ^= 0x10;
        Memory_Alloc(8);
      },
      "Failure in internal memory check \\(1 blocks failed\\)");
}

// Without tracking there is no block list, so Memory_Check logs the message and returns false.
TEST(MemoryTracking, CheckWithoutTrackingIsFalse) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", 0);
        bool checked = Memory_Check("x");
        ExitPrintingLog(checked ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "Memory tracking was not enabled");
}

// The freed 3 MiB block still sets the maximum usage to 3.xx m, while current usage is back under
// one megabyte. The current alloc count is matched at the report's seven-wide field, using the
// value from Memory_GetCount.
TEST(MemoryTracking, ReportGivesPeaksAndCurrentCounts) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        void* big = Memory_Alloc(3 * 1024 * 1024);
        Memory_Free(big, 3 * 1024 * 1024);
        void* small = Memory_Alloc(100);
        int32_t blocks = 0;
        Memory_GetCount(&blocks);
        Memory_Report();
        char current[64];
        snprintf(current, sizeof(current), "Current (%7d)", blocks);
        bool counted = TestCore_CapturedLog().find(current) != std::string::npos;
        Memory_Free(small, 100);
        ExitPrintingLog(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Memory usage  -- Maximum \\(  3\\.[0-9][0-9]m\\)   Current \\(  0\\.[0-9][0-9]m\\).*"
      "Memory allocs -- Maximum \\( +[0-9]+\\)   Current \\( +[0-9]+\\)");
}

// ---- Counts -------------------------------------------------------------------------------

struct CountCase {
  const char* label;
  uint32_t flags;
  int32_t size;
  int64_t bytes;  // what one block of `size` adds to the bytes in use
};

// The plain back end counts just the requested bytes. The guarded one counts (size + 39) & ~7: 100
// gives 136 and 1 gives 40. Tracking adds 48 for the record, giving 184.
constexpr CountCase kCountCases[] = {
    {"plain", kDebugFlagMemoryCrt, 100, 100},
    {"guarded", 0, 100, 136},
    {"guarded padding", 0, 1, 40},
    {"tracking", kDebugFlagMemoryTracking, 100, 136 + 48},
};

// Each case runs in a fresh child because a second Memory_Init in one process aborts. Before Init,
// Memory_GetSize must return false and set zero, which the child checks before starting.
// Memory_Remove returns true only when nothing is left, making the exit code 0.
TEST(MemoryCounts, EachBackEndCountsBlocksAndBytes) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(
        {
          int64_t bytes = -1;
          bool before = Memory_GetSize(&bytes);
          if (before || bytes != 0) _exit(2);
          Memory_Init(c.flags);
          void* user = Memory_Alloc(c.size);
          int32_t blocks = 0;
          Memory_GetCount(&blocks);
          Memory_GetSize(&bytes);
          fprintf(stderr, "in use %d / %lld\n", blocks, static_cast<long long>(bytes));
          Memory_Free(user, c.size);
          Memory_GetCount(&blocks);
          Memory_GetSize(&bytes);
          fprintf(stderr, "after free %d / %lld\n", blocks, static_cast<long long>(bytes));
          _exit(Memory_Remove() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "in use 1 / " + std::to_string(c.bytes) + "\nafter free 0 / 0\n");
  }
}

// Blocks change hands between threads that come and go: a thread's counts outlive the thread,
// and the totals stay exact for both back ends that count per thread.
TEST(MemoryCounts, CountsSurviveThreadsThatEnd) {
  // Runs on the plain back end and the guarded one; tracking is not among the flags.
  for (uint32_t flags : {static_cast<uint32_t>(kDebugFlagMemoryCrt), 0u}) {
    SCOPED_TRACE(flags);
    EXPECT_EXIT(
        {
          Memory_Init(flags);
          std::vector<void*> blocks(8, nullptr);
          std::vector<std::thread> threads;
          for (void*& block : blocks) threads.emplace_back([&block] { block = Memory_Alloc(64); });
          for (std::thread& thread : threads) thread.join();
          int32_t count = 0;
          Memory_GetCount(&count);
          fprintf(stderr, "after the threads ended %d\n", count);
          std::thread freeing([&blocks] {
            // A fresh thread frees the first four blocks, none of which it allocated; the main
            // thread frees the rest.
            for (size_t i = 0; i < blocks.size() / 2; i++) Memory_Free(blocks[i], 64);
          });
          freeing.join();
          Memory_GetCount(&count);
          fprintf(stderr, "half freed elsewhere %d\n", count);
          for (size_t i = blocks.size() / 2; i < blocks.size(); i++) Memory_Free(blocks[i], 64);
          int64_t bytes = -1;
          Memory_GetSize(&bytes);
          Memory_GetCount(&count);
          fprintf(stderr, "all freed %d / %lld\n", count, static_cast<long long>(bytes));
          _exit(Memory_Remove() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "after the threads ended 8\nhalf freed elsewhere 4\nall freed 0 / 0\n");
  }
}

// Page blocks count like any block, start zeroed, cost memory only for the pages written and give
// them back at the free.
struct PageCase {
  const char* label;
  int32_t size;
};

// 3 MiB plus one byte is not a multiple of the 4096-byte page, so the counted bytes must be the
// exact requested size rather than a rounded one.
constexpr PageCase kPageCases[] = {
    {"three megabytes and a byte", 3 * 1024 * 1024 + 1},
    {"a piece of four megabytes and its slack", 4 * 1024 * 1024 + 8192},
};

// In a child with the memory layer started: a page block of c.size from allocate, its count, the
// checks of what, then its free and the count after it. Exits 0 when the layer removes cleanly.
template <typename Allocate, typename Check>
void RunPageBlockChild(const PageCase& c, Allocate allocate, Check what) {
  Memory_Init(kDebugFlagMemoryCrt);
  auto* block = static_cast<uint8_t*>(allocate(c.size));
  if (block == nullptr) _exit(2);
  int32_t blocks = 0;
  int64_t bytes = 0;
  Memory_GetCount(&blocks);
  Memory_GetSize(&bytes);
  fprintf(stderr, "in use %d / %lld\n", blocks, static_cast<long long>(bytes));
  what(block);
  // The free takes the same size as the allocation.
  Memory_PageFree(block, c.size);
  Memory_GetCount(&blocks);
  Memory_GetSize(&bytes);
  fprintf(stderr, "after free %d / %lld\n", blocks, static_cast<long long>(bytes));
  _exit(Memory_Remove() ? 0 : 1);
}

TEST(MemoryPages, PageBlocksAreCountedAndHoldOnlyThePagesWritten) {
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(RunPageBlockChild(c, Memory_PageAlloc,
                                  [&c](uint8_t* block) {
                                    // A page block starts on a 4096-byte boundary and has no
                                    // resident pages before any write.
                                    bool aligned = reinterpret_cast<uintptr_t>(block) % 4096 == 0;
                                    fprintf(stderr, "aligned %d\n", aligned ? 1 : 0);
                                    fprintf(stderr, "fresh resident %lld\n",
                                            static_cast<long long>(TestResidentPages(block, c.size)));
                                    // 65536 bytes are 16 pages, so at least 16 must become
                                    // resident, while fewer than c.size / 4096 do (768 for the
                                    // first case). The zero check reads the rest only after this
                                    // measurement, so those reads cannot raise it.
                                    std::memset(block, 0x5a, 65536);
                                    int64_t written = TestResidentPages(block, c.size);
                                    fprintf(stderr, "written resident %s\n",
                                            written >= 16 && written < c.size / 4096 ? "part" : "other");
                                    bool zero = std::all_of(block + 65536, block + c.size,
                                                            [](uint8_t byte) { return byte == 0; });
                                    fprintf(stderr, "rest zero %d\n", zero ? 1 : 0);
                                  }),
                ::testing::ExitedWithCode(0),
                "in use 1 / " + std::to_string(c.size) +
                    "\naligned 1\nfresh resident 0\nwritten resident part\nrest zero 1\nafter free 0 / 0\n");
  }
}

// A block written whole, piece after piece: counted and zero like any page block, and from 2 MiB
// on starting on a huge page boundary, so that huge pages can back it from its first byte.
TEST(MemoryPages, WholeBlocksStartOnAHugePageBoundary) {
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(RunPageBlockChild(c, Memory_PageAllocWhole,
                                  [&c](uint8_t* block) {
                                    // Both cases are at least 2 MiB, so each must start on a 2 MiB
                                    // boundary.
                                    uintptr_t boundary = c.size >= 2 * 1024 * 1024 ? 2 * 1024 * 1024 : 4096;
                                    fprintf(stderr, "aligned %d\n",
                                            reinterpret_cast<uintptr_t>(block) % boundary == 0 ? 1 : 0);
                                    // Zeroes are checked before the whole block is written; the
                                    // full memset then shows that every byte of c.size can be
                                    // written.
                                    bool zero =
                                        std::all_of(block, block + c.size, [](uint8_t byte) { return byte == 0; });
                                    std::memset(block, 0x5a, static_cast<size_t>(c.size));
                                    fprintf(stderr, "zero %d\n", zero ? 1 : 0);
                                  }),
                ::testing::ExitedWithCode(0),
                "in use 1 / " + std::to_string(c.size) + "\naligned 1\nzero 1\nafter free 0 / 0\n");
  }
}

// Needs no Memory_Init: the null output aborts first.
TEST(MemoryDeathTest, GetSizeNeedsAnOutput) {
  EXPECT_DEATH(Memory_GetSize(nullptr), "Pointer is NULL");
}

// The captured log is cleared first, so only the lines for this one block are counted. Both lines
// show 136, the guarded size of 100 bytes; "Free" is followed by two spaces to line up with
// "Alloc".
TEST(MemoryReport, OneAllocAndOneFreeLinePerBlock) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryReport);
        TestCore_CapturedLog().clear();
        void* user = Memory_Alloc(100);
        Memory_Free(user, 100);
        std::string text = TestCore_CapturedLog();
        fprintf(stderr, "alloc lines %zu free lines %zu\n", CountOccurrences(text, "-- Alloc "),
                CountOccurrences(text, "-- Free  "));
        ExitPrintingLog(0);
      },
      ::testing::ExitedWithCode(0),
      "alloc lines 1 free lines 1\n.*-- Alloc 0x[0-9A-Fa-f]+:        136 \\[[^]]*memory_test\\.cpp / [0-9]+\\]"
      ".*-- Free  0x[0-9A-Fa-f]+:        136 \\[[^]]*memory_test\\.cpp / [0-9]+\\]");
}

// ---- Leaks --------------------------------------------------------------------------------

TEST(MemoryLeak, LeakTurnsExitCodeInto137) {
  // Debug_Remove returns 137 while blocks remain and logs the count with the guarded bytes (136).
  // The log goes to stderr before _exit so the pattern can see it.
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", 0);
        Memory_Alloc(100);
        int code = Debug_Remove();
        fputs(TestCore_CapturedLog().c_str(), stderr);
        fflush(stderr);
        _exit(code);
      },
      ::testing::ExitedWithCode(137), "Not all memory was free'd \\(1 / 136b\\)");
}

// With everything freed, Debug_Remove returns 0.
TEST(MemoryLeak, NoLeakKeepsExitCode) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", 0);
        void* user = Memory_Alloc(100);
        Memory_Free(user, 100);
        _exit(Debug_Remove());
      },
      ::testing::ExitedWithCode(0), "");
}

// Under tracking, the leak costs 184 bytes (136 + 48 for the record), and the record lets the
// report list the block with its line, file and size of 100.
TEST(MemoryLeak, TrackingLeakListsTheBlock) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("memory.log", kDebugFlagMemoryTracking);
        Memory_Alloc(100);
        int code = Debug_Remove();
        fputs(TestCore_CapturedLog().c_str(), stderr);
        fflush(stderr);
        _exit(code);
      },
      ::testing::ExitedWithCode(137),
      "Maximum memory in use \\([0-9]+ / [0-9]+k\\).*Not all memory was free'd \\(1 / 184b\\).*"
      "Memory Tracking: 0x[0-9A-Fa-f]+ alloc'd from \\[Line [0-9]+/[^]]*memory_test\\.cpp\\] \\[100/0x");
}

// ---- Global operators ---------------------------------------------------------------------

#ifndef TARNWELL_SYSTEM_ALLOCATOR
TEST(MemoryOperators, EveryFormGoesToMimalloc) {
  // The 128-byte alignment makes new and delete use their aligned overloads, so aligned forms are
  // checked alongside the plain, array and nothrow ones. Each result must lie in the mimalloc heap
  // and keep its alignment.
  struct alignas(128) Wide {
    char bytes[128];
  };
  int* single = new int(5);
  int* array = new int[40];
  Wide* wide = new Wide();
  Wide* wideArray = new Wide[3];
  int* quiet = new (std::nothrow) int(1);
  EXPECT_TRUE(mi_is_in_heap_region(single));
  EXPECT_TRUE(mi_is_in_heap_region(array));
  EXPECT_TRUE(mi_is_in_heap_region(wide));
  EXPECT_TRUE(mi_is_in_heap_region(wideArray));
  EXPECT_TRUE(mi_is_in_heap_region(quiet));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 128, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wideArray) % 128, 0u);
  delete single;
  delete[] array;
  delete wide;
  delete[] wideArray;
  delete quiet;
}

TEST(MemoryOperators, PlainBackEndUsesMimalloc) {
  // The plain back end's entry points are called directly, with file and line given by the caller.
  void* block = Memory_CrtAlloc(64, 0, 0, __FILE__, __LINE__);
  EXPECT_TRUE(mi_is_in_heap_region(block));
  Memory_CrtFree(block, 64, 0, __FILE__, __LINE__);
}
#endif

// ---- Searches -----------------------------------------------------------------------------

struct PatternCase {
  const char* label;
  const char* data;
  int32_t dataLength;
  const char* pattern;
  int32_t patternLength;
  int32_t position;  // -1: not found
};

// A zero pattern length behaves as a search for the pattern's first byte. "runs past the end"
// fails although "ab" occurs at 3, since the whole pattern must fit. In "aabd" a false start at 0
// leads to the match at 1. The lengths are given explicitly, so embedded zero bytes are data.
constexpr PatternCase kPatternCases[] = {
    {"at the start", "abcab", 5, "ab", 2, 0},
    {"in the middle", "abcab", 5, "cab", 3, 2},
    {"no match", "abcab", 5, "abx", 3, -1},
    {"runs past the end", "abcab", 5, "abz", 3, -1},
    {"one byte pattern", "abcab", 5, "c", 1, 2},
    {"empty pattern matches its first byte", "abcab", 5, "b", 0, 1},
    {"later start after a false start", "aabd", 4, "abd", 3, 1},
    {"data length 0", "abcab", 0, "ab", 2, -1},
    {"negative data length", "abcab", -3, "ab", 2, -1},
    {"pattern longer than data", "ab", 2, "abc", 3, -1},
    {"whole data", "abc", 3, "abc", 3, 0},
    {"binary zero bytes", "a\0b\0c", 5, "\0c", 2, 3},
};

TEST(MemorySearch, FindPattern) {
  for (const PatternCase& c : kPatternCases) {
    SCOPED_TRACE(c.label);
    // The output starts out non-null, so each miss must actually set it to nullptr.
    const void* found = reinterpret_cast<const void*>(1);
    bool result = Memory_FindPattern(c.data, c.dataLength, c.pattern, c.patternLength, &found);
    EXPECT_EQ(result, c.position >= 0);
    EXPECT_EQ(found, c.position >= 0 ? c.data + c.position : nullptr);
  }
}

struct ByteCase {
  const char* label;
  const char* data;
  int32_t length;
  char byte;
  int32_t first;  // -1: none
  int32_t last;
};

// Only the given length is searched: with length 3 the second 'b' at 4 is ignored, so first and
// last are both 1.
constexpr ByteCase kByteCases[] = {
    {"twice", "abcab", 5, 'b', 1, 4},
    {"once", "abcab", 5, 'c', 2, 2},
    {"first and last byte", "xabx", 4, 'x', 0, 3},
    {"absent", "abcab", 5, 'z', -1, -1},
    {"beyond the length", "abcab", 3, 'b', 1, 1},
    {"length 0", "abcab", 0, 'a', -1, -1},
    {"zero byte", "a\0b", 3, '\0', 1, 1},
};

TEST(MemorySearch, FindByteAndFindLastByte) {
  for (const ByteCase& c : kByteCases) {
    SCOPED_TRACE(c.label);
    // Each call's result and output are checked right after it, so a stale output from the first
    // call cannot pass for the second.
    const void* found = nullptr;
    EXPECT_EQ(Memory_FindByte(c.data, c.length, static_cast<uint8_t>(c.byte), &found), c.first >= 0);
    EXPECT_EQ(found, c.first >= 0 ? c.data + c.first : nullptr);
    EXPECT_EQ(Memory_FindLastByte(c.data, c.length, static_cast<uint8_t>(c.byte), &found), c.last >= 0);
    EXPECT_EQ(found, c.last >= 0 ? c.data + c.last : nullptr);
  }
}

// A null data, pattern or output pointer each abort; the byte searches are checked only for null
// data.
TEST(MemorySearchDeathTest, NullPointersAbort) {
  const void* found = nullptr;
  EXPECT_DEATH(Memory_FindPattern(nullptr, 3, "a", 1, &found), "Pointer is NULL");
  EXPECT_DEATH(Memory_FindPattern("abc", 3, nullptr, 1, &found), "Pointer is NULL");
  EXPECT_DEATH(Memory_FindPattern("abc", 3, "a", 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Memory_FindByte(nullptr, 3, 'a', &found), "Pointer is NULL");
  EXPECT_DEATH(Memory_FindLastByte(nullptr, 3, 'a', &found), "Pointer is NULL");
}

// ---- Random fill --------------------------------------------------------------------------

TEST(MemoryCryptFill, ZeroLengthTouchesNothing) {
  // Zero and negative lengths return true and leave the buffer as it was.
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(Memory_CryptFill(buffer, 0));
  EXPECT_TRUE(Memory_CryptFill(buffer, -4));
  const uint8_t unchanged[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(buffer, unchanged, sizeof(buffer)), 0);
}

TEST(MemoryCryptFill, FillsWholeBuffersWithFreshBytes) {
  // Large enough that the system source may hand it out in several pieces.
  std::vector<uint8_t> first(1 << 20, 0);
  // Two 1 MiB fills must differ.
  std::vector<uint8_t> second(1 << 20, 0);
  EXPECT_TRUE(Memory_CryptFill(first.data(), static_cast<int32_t>(first.size())));
  EXPECT_TRUE(Memory_CryptFill(second.data(), static_cast<int32_t>(second.size())));
  EXPECT_NE(first, second);
  // Every 64-byte stretch got bytes, the last one included.
  for (size_t start = 0; start < first.size(); start += 64) {
    // A 64-byte stretch left all zero would mean a piece of the buffer was skipped; by chance this
    // has a probability of 2^-512.
    bool anySet = false;
    for (size_t i = start; i < start + 64; i++) anySet |= first[i] != 0;
    ASSERT_TRUE(anySet) << start;
  }
  // Nothing is written past the length.
  uint8_t sized[6] = {0, 0, 0, 0, 0, 0x5A};
  // Filling 5 bytes must leave the sixth byte, 0x5A, untouched.
  EXPECT_TRUE(Memory_CryptFill(sized, 5));
  EXPECT_EQ(sized[5], 0x5A);
}

}  // namespace
