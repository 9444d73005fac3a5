// The memory layer: one allocation interface over three back ends (plain, guarded, tracking),
// block and byte counts, leak reports at shut-down, byte searches and a cryptographic fill.
#include "core/core-memory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/core.h"
#include "core/linux/critsection.h"

#ifndef TARNWELL_SYSTEM_ALLOCATOR
#include <mimalloc.h>
#endif

namespace {

constexpr int32_t kGuardAreaSize = 2 * kMemoryGuardSize;
// Sizes up to this pad to a guarded block that still fits an int32_t.
constexpr int32_t kLargestInlineGuardedSize = INT32_MAX - kGuardAreaSize - 7;
constexpr int32_t kCorruptionDumpSize = 32;
constexpr double kBytesPerMebibyte = 1024.0 * 1024.0;

enum class MemoryBackEnd { Plain, Guarded, Tracking };

// Blocks and bytes in use, both signed 32-bit, share one atomic word (blocks in the high half), so
// that a block costs one atomic addition and both counts are always read together.
struct MemoryUsage {
  int32_t blocks;
  int32_t bytes;
};

int64_t UsageWord(int32_t blocks, int32_t bytes) {
  return static_cast<int64_t>(blocks) * (int64_t{1} << 32) + bytes;
}

MemoryUsage UsageOf(int64_t word) {
  int32_t bytes = static_cast<int32_t>(static_cast<uint32_t>(word));
  return {static_cast<int32_t>((word - bytes) >> 32), bytes};
}

struct MemoryState {
  std::atomic<int64_t> usage{0};
  int32_t peakBlocks = 0;
  int32_t peakBytes = 0;
  // Read without the lock by guard checks, so kept atomic; raised only under the lock.
  std::atomic<uintptr_t> highestAddress{0};
  CriticalSection lock = nullptr;
  MemoryTrackingRecord* head = nullptr;
  MemoryBackEnd backEnd = MemoryBackEnd::Plain;
};

typedef void* (*MemoryAllocateFunction)(int32_t size, int32_t extra, uint32_t flags, const char* file,
                                        int32_t line, void* caller);
typedef void (*MemoryFreeFunction)(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line);

// The state lives in static storage so that setting up the layer allocates nothing.
MemoryState g_memoryStorage;
std::atomic<MemoryState*> GlobalMemory{nullptr};

// Set by the memory report while it logs, so the log's own allocations are not reported again.
thread_local bool t_reporting = false;

// The plain and guarded back ends count on per-thread words: a block then costs a plain store
// instead of a locked addition on a shared line. Only the owning thread writes its word; readers
// add them all up under the registry lock, and a thread that ends folds its word into the shared
// one under the same lock, so a total is always exact.
struct ThreadUsage {
  std::atomic<int64_t> word{0};
};

std::mutex g_threadUsageLock;
// Live threads, under g_threadUsageLock. Made on first use, whatever static initialiser counts a
// block first, and never destroyed: a pooled thread may still end after the process's static
// destructors have run, and its retirement then needs the list.
std::vector<ThreadUsage*>& ThreadUsages() {
  static auto* usages = new std::vector<ThreadUsage*>();
  return *usages;
}
thread_local ThreadUsage* t_usage = nullptr;  // trivially initialised: no guard on the hot path
thread_local bool t_usageRetired = false;

void RetireThreadUsage() {
  ThreadUsage* usage = t_usage;
  if (usage == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_threadUsageLock);
    g_memoryStorage.usage.fetch_add(usage->word.load(std::memory_order_relaxed));
    std::erase(ThreadUsages(), usage);
  }
  t_usage = nullptr;
  t_usageRetired = true;
  delete usage;
}

struct ThreadUsageOwner {
  ~ThreadUsageOwner() { RetireThreadUsage(); }
};
thread_local ThreadUsageOwner t_usageOwner;

[[gnu::noinline]] void CountUsageSlow(int64_t delta) {
  if (t_usageRetired) {
    // Blocks freed by destructors that run after this thread's word was folded in.
    g_memoryStorage.usage.fetch_add(delta);
    return;
  }
  (void)&t_usageOwner;  // registers the retirement for the end of this thread
  ThreadUsage* usage = new ThreadUsage();
  {
    std::lock_guard<std::mutex> hold(g_threadUsageLock);
    ThreadUsages().push_back(usage);
  }
  usage->word.store(delta, std::memory_order_relaxed);
  t_usage = usage;
}

inline void CountUsage(int64_t delta) {
  ThreadUsage* usage = t_usage;
  if (usage == nullptr) [[unlikely]] {
    CountUsageSlow(delta);
    return;
  }
  usage->word.store(usage->word.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Blocks and bytes in use over all threads.
MemoryUsage TotalUsage(MemoryState* state) {
  std::lock_guard<std::mutex> hold(g_threadUsageLock);
  int64_t word = state->usage.load();
  for (ThreadUsage* usage : ThreadUsages()) word += usage->word.load(std::memory_order_relaxed);
  return UsageOf(word);
}

void ResetUsage(MemoryState* state) {
  std::lock_guard<std::mutex> hold(g_threadUsageLock);
  state->usage = 0;
  for (ThreadUsage* usage : ThreadUsages()) usage->word.store(0, std::memory_order_relaxed);
}

// A block of several megabytes is mostly one filled from end to end at once (a document read into
// memory): on huge pages its first writes cost a handful of page faults instead of one per 4 KiB
// page. Only advice; a kernel without transparent huge pages changes nothing.
constexpr uintptr_t kHugePageSize = uintptr_t{2} << 20;
constexpr size_t kHugePageAdviceMinimum = 4 * kHugePageSize;

void AdviseHugePages(void* block, size_t size) {
  if (block == nullptr || size < kHugePageAdviceMinimum) return;
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePageSize - 1) & ~(kHugePageSize - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePageSize - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* SystemAllocate(size_t size, bool zeroFill) {
#ifdef TARNWELL_SYSTEM_ALLOCATOR
  void* block = zeroFill ? calloc(1, size) : malloc(size);
#else
  void* block = zeroFill ? mi_zalloc(size) : mi_malloc(size);
#endif
  AdviseHugePages(block, size);
  return block;
}

void SystemFree(void* block) {
#ifdef TARNWELL_SYSTEM_ALLOCATOR
  free(block);
#else
  mi_free(block);
#endif
}

// The "memoryreport" bit of the flag word, kept here so that every allocation does not have to
// ask for the whole word; the debug layer hands over each new word (Memory_SetFlags).
std::atomic<bool> g_reportAllocations{false};

bool IsReporting() {
  return g_reportAllocations.load(std::memory_order_relaxed) && !t_reporting &&
         GlobalMemory.load(std::memory_order_relaxed) != nullptr;
}

// `count` is false for the tracking back end, which changes the counters under its lock so that
// a check of all blocks never sees a count that disagrees with the list.
void* PlainAllocate(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line, bool count) {
  int64_t total = static_cast<int64_t>(size) + extra;
  bool zeroFill = (flags & kMemoryZeroFill) != 0;
  void* block = nullptr;
  if (total >= 0 && total <= INT32_MAX) block = SystemAllocate(static_cast<size_t>(total), zeroFill);
  if (block == nullptr) {
    Debug_AbortInt(file, line, zeroFill ? "No zeroed memory available (%d / %d)" : "No memory available (%d / %d)",
                   static_cast<int32_t>(total), static_cast<int32_t>(total));
  }
  if (IsReporting()) {
    t_reporting = true;
    Log_Debug("-- Alloc 0x%p: %10d [%s / %d]", block, size, file, line);
    t_reporting = false;
  }
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  if (count && state != nullptr) CountUsage(UsageWord(1, static_cast<int32_t>(total)));
  return block;
}

void PlainFree(void* block, int32_t size, int32_t extra, const char* file, int32_t line, bool count) {
  if (IsReporting()) {
    t_reporting = true;
    Log_Debug("-- Free  0x%p: %10d [%s / %d]", block, size, file, line);
    t_reporting = false;
  }
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  if (count && state != nullptr) CountUsage(-UsageWord(1, size + extra));
  SystemFree(block);
}

// The guarded layout up to the tracking record: guards, user bytes, padding to a multiple of 8.
int32_t PaddedSize(int32_t size) {
  return static_cast<int32_t>((static_cast<int64_t>(size) + kGuardAreaSize + 7) & ~int64_t{7});
}

// Byte i is 0xCC XOR the low byte of the address shifted right by i bits. Built as two words in
// registers: writing it byte by byte and reading it back as words would stall the store buffer.
struct GuardWords {
  uint64_t low;
  uint64_t high;
};
static_assert(std::endian::native == std::endian::little, "guard words are laid out little-endian");

// One guard word the plain way: byte i is 0xCC XOR the address bits i..i+7.
constexpr uint64_t GuardWordByBytes(uintptr_t bits) {
  uint64_t word = 0;
  for (int32_t i = 0; i < 8; i++) word |= static_cast<uint64_t>(static_cast<uint8_t>(bits >> i)) << (8 * i);
  return word ^ 0xCCCCCCCCCCCCCCCCull;
}

// Byte i of a guard word takes address bits i..i+7: the low eight of those bits shifted down,
// plus the next seven shifted up. Two tables over those parts build a whole word in two loads
// instead of sixteen shifts and masks per guard.
struct GuardTables {
  uint64_t lowBits[256];   // byte i: (b >> i), the 0xCC pattern folded in
  uint64_t highBits[128];  // byte i: (b << (8 - i)) cut to a byte
};

constexpr GuardTables MakeGuardTables() {
  GuardTables tables{};
  for (uint32_t bits = 0; bits < 256; bits++) tables.lowBits[bits] = GuardWordByBytes(bits);
  for (uint32_t bits = 0; bits < 128; bits++) {
    uint64_t word = 0;
    for (int32_t i = 1; i < 8; i++) word |= static_cast<uint64_t>(static_cast<uint8_t>(bits << (8 - i))) << (8 * i);
    tables.highBits[bits] = word;
  }
  return tables;
}

constexpr GuardTables kGuardTables = MakeGuardTables();

// The two parts never share a bit, so XOR-ing the second in sets its bits under the pattern.
constexpr uint64_t GuardWordAt(uintptr_t bits) {
  return kGuardTables.lowBits[bits & 0xFF] ^ kGuardTables.highBits[(bits >> 8) & 0x7F];
}

static_assert(GuardWordAt(0x7F5A3C9E1B2D) == GuardWordByBytes(0x7F5A3C9E1B2D) &&
                  GuardWordAt(0xFFFFFFFFFFFF) == GuardWordByBytes(0xFFFFFFFFFFFF) &&
                  GuardWordAt(0x8001) == GuardWordByBytes(0x8001) && GuardWordAt(0) == GuardWordByBytes(0),
              "guard tables give the byte-wise guard");

inline GuardWords MakeGuard(uintptr_t address) { return {GuardWordAt(address), GuardWordAt(address >> 8)}; }

void WriteGuard(uint8_t* guard, uintptr_t address) {
  GuardWords words = MakeGuard(address);
  memcpy(guard, &words.low, 8);
  memcpy(guard + 8, &words.high, 8);
}

bool GuardIntact(const uint8_t* guard, uintptr_t address) {
  GuardWords expected = MakeGuard(address);
  GuardWords found;
  memcpy(&found.low, guard, 8);
  memcpy(&found.high, guard + 8, 8);
  return ((found.low ^ expected.low) | (found.high ^ expected.high)) == 0;
}

int32_t CountDamagedGuardBytes(const uint8_t* guard, uintptr_t address) {
  GuardWords expected = MakeGuard(address);
  GuardWords found;
  memcpy(&found.low, guard, 8);
  memcpy(&found.high, guard + 8, 8);
  uint64_t lowDifference = found.low ^ expected.low;
  uint64_t highDifference = found.high ^ expected.high;
  if ((lowDifference | highDifference) == 0) return 0;
  int32_t damaged = 0;
  for (int32_t i = 0; i < 8; i++) {
    damaged += ((lowDifference >> (8 * i)) & 0xFF) != 0;
    damaged += ((highDifference >> (8 * i)) & 0xFF) != 0;
  }
  return damaged;
}

MemoryTrackingRecord* RecordOf(void* pointer, int32_t size) {
  return reinterpret_cast<MemoryTrackingRecord*>(static_cast<uint8_t*>(pointer) + PaddedSize(size) -
                                                 kMemoryGuardSize);
}

void CheckSize(int32_t size, const char* file, int32_t line) {
  if (size <= 0) Debug_AbortInt(file, line, "Invalid memory size (%d)", size);
}

void CheckFreeAddress(void* pointer, int32_t size, const char* file, int32_t line) {
  if (pointer == nullptr) Debug_AbortInt(file, line, "No memory address to free (%d / %d)", size, size + kGuardAreaSize);
}

void* GuardedAllocate(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line, bool count) {
  CheckSize(size, file, line);
  int64_t padded = PaddedSize(size);
  if (padded + extra > INT32_MAX) Debug_AbortInt(file, line, "No memory available (%d / %d)", size, size);
  uint8_t* block = static_cast<uint8_t*>(PlainAllocate(static_cast<int32_t>(padded), extra, flags, file, line, count));
  uint8_t* user = block + kMemoryGuardSize;
  WriteGuard(block, reinterpret_cast<uintptr_t>(block));
  WriteGuard(user + size, reinterpret_cast<uintptr_t>(user));
  return user;
}

void GuardedFree(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line, bool count) {
  CheckSize(size, file, line);
  CheckFreeAddress(pointer, size, file, line);
  Memory_SentinelCheck(true, pointer, size, file, line);
  PlainFree(static_cast<uint8_t*>(pointer) - kMemoryGuardSize, PaddedSize(size), extra, file, line, count);
}

void* PlainBackEndAllocate(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line, void*) {
  return Memory_CrtAlloc(size, extra, flags, file, line);
}

void* GuardedBackEndAllocate(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line, void*) {
  return Memory_CoreAlloc(size, extra, flags, file, line);
}

std::atomic<MemoryAllocateFunction> GlobalAllocate{PlainBackEndAllocate};
std::atomic<MemoryFreeFunction> GlobalFree{Memory_CrtFree};

MemoryState* TrackingState() {
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  return state != nullptr && state->backEnd == MemoryBackEnd::Tracking ? state : nullptr;
}

bool AboveHighest(MemoryState* state, const void* address) {
  return reinterpret_cast<uintptr_t>(address) > state->highestAddress.load(std::memory_order_relaxed);
}

[[noreturn]] void TrackerAbort(const char* file, int32_t line, const char* format, const void* first,
                               const void* second, const void* third) {
  Memory_DumpInt();
  Debug_AbortInt(file, line, format, first, second, third);
}

}  // namespace

void* Memory_CrtAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line) {
  return PlainAllocate(size, extra, flags, file, line, true);
}

void Memory_CrtFree(void* block, int32_t size, int32_t extra, const char* file, int32_t line) {
  PlainFree(block, size, extra, file, line, true);
}

void* Memory_CoreAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line) {
  return GuardedAllocate(size, extra, flags, file, line, true);
}

void Memory_CoreFree(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line) {
  GuardedFree(pointer, size, extra, file, line, true);
}

void* Memory_TrackingAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line,
                           void* caller) {
  CheckSize(size, file, line);
  MemoryState* state = TrackingState();
  Debug_CheckPointer(state);
  void* pointer = GuardedAllocate(size, extra + kMemoryTrackingRecordSize, flags, file, line, false);
  uint8_t* block = static_cast<uint8_t*>(pointer) - kMemoryGuardSize;
  int32_t padded = PaddedSize(size);
  MemoryTrackingRecord* record = RecordOf(pointer, size);
  record->file = file;
  record->line = line;
  record->size = size;
  record->block = block;
  record->caller = caller;

  core::ScopedCriticalSection hold(state->lock);
  if ((Debug_Flags() & kDebugFlagMemoryTest) != 0) Memory_Check(nullptr);
  record->previous = nullptr;
  record->next = state->head;
  if (state->head != nullptr) state->head->previous = record;
  state->head = record;
  uintptr_t end = reinterpret_cast<uintptr_t>(block) + padded + kMemoryTrackingRecordSize + extra;
  if (end > state->highestAddress.load(std::memory_order_relaxed))
    state->highestAddress.store(end, std::memory_order_relaxed);
  int64_t added = UsageWord(1, padded + extra + kMemoryTrackingRecordSize);
  MemoryUsage usage = UsageOf(state->usage.fetch_add(added) + added);
  if (usage.blocks > state->peakBlocks) state->peakBlocks = usage.blocks;
  if (usage.bytes > state->peakBytes) state->peakBytes = usage.bytes;
  return pointer;
}

void Memory_TrackingFree(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line) {
  CheckSize(size, file, line);
  CheckFreeAddress(pointer, size, file, line);
  MemoryState* state = TrackingState();
  Debug_CheckPointer(state);
  {
    core::ScopedCriticalSection hold(state->lock);
    if ((Debug_Flags() & kDebugFlagMemoryTest) != 0) Memory_Check(nullptr);
    MemoryTrackingRecord* record = RecordOf(pointer, size);
    Memory_TrackerCheck(record, static_cast<uint8_t*>(pointer) - kMemoryGuardSize, size, file, line);
    if (record->next != nullptr) record->next->previous = record->previous;
    if (record->previous != nullptr) record->previous->next = record->next;
    if (state->head == record) state->head = record->next != nullptr ? record->next : record->previous;
    record->size = -1;
    state->usage.fetch_sub(UsageWord(1, PaddedSize(size) + extra + kMemoryTrackingRecordSize));
  }
  GuardedFree(pointer, size, extra + kMemoryTrackingRecordSize, file, line, false);
}

bool Memory_SentinelCheck(bool abortOnDamage, void* pointer, int32_t size, const char* file, int32_t line) {
  uint8_t* user = static_cast<uint8_t*>(pointer);
  uint8_t* block = user - kMemoryGuardSize;
  if (MemoryState* state = TrackingState()) {
    if (AboveHighest(state, block) || AboveHighest(state, user + size))
      Debug_AbortInt(file, line, "Invalid memory address (%d) <From:0x%p To:0x%p>", size, block, user + size);
  }
  int32_t before = CountDamagedGuardBytes(block, reinterpret_cast<uintptr_t>(block));
  int32_t after = CountDamagedGuardBytes(user + size, reinterpret_cast<uintptr_t>(user));
  if (before == 0 && after == 0) return true;

  Log_Debug("Memory corrupt (%d) <Addr:0x%p Before:%d After:%d Max:%d>", size, user, before, after,
            kMemoryGuardSize);
  uint8_t expected[kMemoryGuardSize];
  WriteGuard(expected, reinterpret_cast<uintptr_t>(user));
  Log_Debug("Expected:");
  Log_PrintBinaryInt(nullptr, Debug_GenericPrintCallback, false, 0, expected, kMemoryGuardSize);
  // Both dumps stay inside the block: the front guard with the first user bytes, and the last
  // user bytes with the back guard.
  if (before != 0) {
    Log_Debug("Prior corruption:");
    Log_PrintBinaryInt(nullptr, Debug_GenericPrintCallback, false, 0, block, kCorruptionDumpSize);
  }
  if (after != 0) {
    Log_Debug("After corruption:");
    Log_PrintBinaryInt(nullptr, Debug_GenericPrintCallback, false, 0, user + size - kMemoryGuardSize,
                       kCorruptionDumpSize);
  }
  if (abortOnDamage) {
    Debug_AbortInt(file, line, "Memory corrupt (%d) <Addr:0x%p Before:%d After:%d Max:%d>", size, user, before,
                   after, kMemoryGuardSize);
  }
  return false;
}

bool Memory_TrackerCheck(MemoryTrackingRecord* record, void* block, int32_t size, const char* file, int32_t line) {
  MemoryState* state = TrackingState();
  Debug_CheckPointer(state);
  if (AboveHighest(state, record))
    TrackerAbort(__FILE__, __LINE__, "Tracker invalid address <0x%p>", record, nullptr, nullptr);
  // The record's own block and size come before its links: a caller's wrong size puts the record
  // at a wrong place, whose "links" must not be followed.
  if (record->block != block || record->size != size) {
    Memory_DumpInt();
    Debug_AbortInt(file, line, "Memory tracking mismatch (%d / %d) [0x%p / 0x%p]", size, record->size, block,
                   record->block);
  }
  if (AboveHighest(state, record->next))
    TrackerAbort(__FILE__, __LINE__, "Tracker next invalid address <0x%p->0x%p>", record, record->next, nullptr);
  if (AboveHighest(state, record->previous))
    TrackerAbort(__FILE__, __LINE__, "Tracker prev invalid address <0x%p->0x%p>", record, record->previous,
                 nullptr);
  if (AboveHighest(state, record->block))
    TrackerAbort(__FILE__, __LINE__, "Tracker pointer invalid address <0x%p->0x%p>", record, record->block,
                 nullptr);
  if (record->next != nullptr && record->next->previous != record)
    TrackerAbort(file, line, "Tracker next invalid link <0x%p->0x%p->0x%p>", record, record->next,
                 record->next->previous);
  if (record->previous != nullptr && record->previous->next != record)
    TrackerAbort(file, line, "Tracker prev invalid link <0x%p->0x%p->0x%p>", record, record->previous,
                 record->previous->next);
  return true;
}

bool Memory_DumpInt() {
  MemoryState* state = TrackingState();
  if (state == nullptr) return true;
  core::ScopedCriticalSection hold(state->lock);
  for (MemoryTrackingRecord* record = state->head; record != nullptr; record = record->next) {
    Log_Debug("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%d/0x%p]",
              static_cast<uint8_t*>(record->block) + kMemoryGuardSize, record->line, record->file, record->size,
              record->caller);
  }
  return true;
}

void* Memory_AllocInt(int32_t size, uint32_t flags, const char* file, int32_t line) {
  MemoryAllocateFunction allocate = GlobalAllocate.load(std::memory_order_relaxed);
  if (allocate == PlainBackEndAllocate) [[likely]] {
    // The plain back end without a report: allocate and count in line. A failure (or a negative
    // size) takes the full path, which tries once more and aborts with the caller's location.
    if (size >= 0 && !g_reportAllocations.load(std::memory_order_relaxed)) [[likely]] {
      void* block = SystemAllocate(static_cast<size_t>(size), (flags & kMemoryZeroFill) != 0);
      if (block != nullptr) [[likely]] {
        if (GlobalMemory.load(std::memory_order_relaxed) != nullptr) CountUsage(UsageWord(1, size));
        return block;
      }
    }
    return PlainAllocate(size, 0, flags, file, line, true);
  }
  if (allocate == GuardedBackEndAllocate) {
    // The guarded back end without a report, in line as well; anything unusual (a bad size, no
    // memory) takes the full path, which aborts with the caller's location.
    if (size > 0 && size <= kLargestInlineGuardedSize && !g_reportAllocations.load(std::memory_order_relaxed))
        [[likely]] {
      int32_t padded = PaddedSize(size);
      auto* block = static_cast<uint8_t*>(SystemAllocate(static_cast<size_t>(padded), (flags & kMemoryZeroFill) != 0));
      if (block != nullptr) [[likely]] {
        if (GlobalMemory.load(std::memory_order_relaxed) != nullptr) CountUsage(UsageWord(1, padded));
        uint8_t* user = block + kMemoryGuardSize;
        WriteGuard(block, reinterpret_cast<uintptr_t>(block));
        WriteGuard(user + size, reinterpret_cast<uintptr_t>(user));
        return user;
      }
    }
    return Memory_CoreAlloc(size, 0, flags, file, line);
  }
  return allocate(size, 0, flags, file, line, __builtin_return_address(0));
}

void Memory_FreeInt(void* pointer, int32_t size, const char* file, int32_t line) {
  MemoryFreeFunction release = GlobalFree.load(std::memory_order_relaxed);
  if (release == Memory_CrtFree) [[likely]] {
    if (!g_reportAllocations.load(std::memory_order_relaxed)) [[likely]] {
      if (GlobalMemory.load(std::memory_order_relaxed) != nullptr) CountUsage(-UsageWord(1, size));
      SystemFree(pointer);
      return;
    }
    return PlainFree(pointer, size, 0, file, line, true);
  }
  if (release == Memory_CoreFree) {
    // Intact guards on a good size free in line; anything else takes the full path, which checks
    // again and reports the damage.
    auto* user = static_cast<uint8_t*>(pointer);
    if (user != nullptr && size > 0 && size <= kLargestInlineGuardedSize &&
        !g_reportAllocations.load(std::memory_order_relaxed) &&
        GuardIntact(user - kMemoryGuardSize, reinterpret_cast<uintptr_t>(user - kMemoryGuardSize)) &&
        GuardIntact(user + size, reinterpret_cast<uintptr_t>(user))) [[likely]] {
      if (GlobalMemory.load(std::memory_order_relaxed) != nullptr) CountUsage(-UsageWord(1, PaddedSize(size)));
      SystemFree(user - kMemoryGuardSize);
      return;
    }
    return Memory_CoreFree(pointer, size, 0, file, line);
  }
  release(pointer, size, 0, file, line);
}

bool Memory_ValidateInt(void* pointer, int32_t size, const char* file, int32_t line) {
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  // Plain blocks carry neither guards nor records: nothing to check.
  if (state == nullptr || state->backEnd == MemoryBackEnd::Plain) return true;
  CheckSize(size, file, line);
  CheckFreeAddress(pointer, size, file, line);
  if (state->backEnd == MemoryBackEnd::Tracking) {
    core::ScopedCriticalSection hold(state->lock);
    Memory_TrackerCheck(RecordOf(pointer, size), static_cast<uint8_t*>(pointer) - kMemoryGuardSize, size, file,
                        line);
  }
  return Memory_SentinelCheck(true, pointer, size, file, line);
}

bool Memory_Check(const char* label) {
  MemoryState* state = TrackingState();
  if (state == nullptr) {
    Log_Debug("Memory tracking was not enabled");
    return false;
  }
  bool labelled = label != nullptr && label[0] != 0;
  if (labelled) Log_Debug("Checking memory at %s...", label);
  core::ScopedCriticalSection hold(state->lock);
  int32_t failed = 0;
  int32_t counted = 0;
  for (MemoryTrackingRecord* record = state->head; record != nullptr; record = record->next) {
    Memory_TrackerCheck(record, record->block, record->size, __FILE__, __LINE__);
    if (!Memory_SentinelCheck(false, static_cast<uint8_t*>(record->block) + kMemoryGuardSize, record->size,
                              record->file, record->line))
      failed++;
    counted++;
  }
  if (failed > 0) {
    Memory_DumpInt();
    Debug_Abort("Failure in internal memory check (%d blocks failed)", failed);
  }
  int32_t blocks = TotalUsage(state).blocks;
  if (blocks != counted) Debug_Abort("Check mismatch of allocation count (%d != %d)", blocks, counted);
  if (labelled) Log_Debug("All memory appears to be correct (%d allocs verified).", counted);
  return true;
}

bool Memory_Dump() {
  return Memory_DumpInt();
}

bool Memory_Report() {
  MemoryState* state = TrackingState();
  if (state == nullptr) return true;
  core::ScopedCriticalSection hold(state->lock);
  MemoryUsage usage = TotalUsage(state);
  Log_Debug("Memory usage  -- Maximum (%6.2fm)   Current (%6.2fm)", state->peakBytes / kBytesPerMebibyte,
            usage.bytes / kBytesPerMebibyte);
  Log_Debug("Memory allocs -- Maximum (%7d)   Current (%7d)", state->peakBlocks, usage.blocks);
  return true;
}

bool Memory_GetSize(int64_t* bytes) {
  Debug_CheckPointer(bytes);
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  *bytes = state != nullptr ? TotalUsage(state).bytes : 0;
  return state != nullptr;
}

bool Memory_GetCount(int32_t* blocks) {
  Debug_CheckPointer(blocks);
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  *blocks = state != nullptr ? TotalUsage(state).blocks : 0;
  return state != nullptr;
}

namespace {

size_t PageRounded(int32_t size) {
  size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (static_cast<size_t>(size) + pageSize - 1) / pageSize * pageSize;
}

void CountPageBlock(int32_t blocks, int32_t size) {
  if (GlobalMemory.load(std::memory_order_acquire) != nullptr) CountUsage(UsageWord(blocks, blocks * size));
}

}  // namespace

void* Memory_PageAlloc(int32_t size) {
  if (size <= 0) return nullptr;
  // No huge-page advice, unlike the allocator's large blocks: a huge page is taken whole at its
  // first byte written, so a buffer filled in part (a short piece, a delta) would hold up to two
  // megabytes more, which the faults it saves are not worth.
  void* block = mmap(nullptr, PageRounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  CountPageBlock(1, size);
  return block;
}

void* Memory_PageAllocWhole(int32_t size) {
  if (size <= 0) return nullptr;
  size_t length = PageRounded(size);
  if (length < kHugePageSize) return Memory_PageAlloc(size);
  // Mapped a huge page longer and cut to a huge page boundary, so that the huge pages the advice
  // asks for can back it from its first byte.
  void* mapping = mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  uintptr_t aligned = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  if (aligned > start) munmap(mapping, aligned - start);
  size_t tail = start + length + kHugePageSize - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  CountPageBlock(1, size);
  return reinterpret_cast<void*>(aligned);
}

void Memory_PageFree(void* block, int32_t size) {
  if (block == nullptr) return;
  munmap(block, PageRounded(size));
  CountPageBlock(-1, size);
}

bool Memory_SetFlags(uint32_t debugFlags) {
  g_reportAllocations = (debugFlags & kDebugFlagMemoryReport) != 0;
  return true;
}

bool Memory_Init(uint32_t debugFlags) {
  Debug_AssertText(GlobalMemory.load() == nullptr, "GlobalMemory == NULL", "Memory already initialized");
  Memory_SetFlags(debugFlags);
  MemoryState* state = &g_memoryStorage;
  ResetUsage(state);
  state->peakBlocks = 0;
  state->peakBytes = 0;
  state->highestAddress = 0;
  state->head = nullptr;
  state->lock = nullptr;
  if ((debugFlags & kDebugFlagMemoryCrt) != 0) {
    state->backEnd = MemoryBackEnd::Plain;
  } else if ((debugFlags & kDebugFlagMemoryTracking) != 0) {
    // Made before the state is published, so the lock's own block is not counted as in use.
    CriticalSection_Create(&state->lock);
    state->backEnd = MemoryBackEnd::Tracking;
  } else {
    state->backEnd = MemoryBackEnd::Guarded;
  }
  GlobalMemory.store(state, std::memory_order_release);
  switch (state->backEnd) {
    case MemoryBackEnd::Plain:
      break;
    case MemoryBackEnd::Guarded:
      GlobalAllocate = GuardedBackEndAllocate;
      GlobalFree = Memory_CoreFree;
      break;
    case MemoryBackEnd::Tracking:
      GlobalAllocate = Memory_TrackingAlloc;
      GlobalFree = Memory_TrackingFree;
      break;
  }
  return true;
}

bool Memory_Remove() {
  MemoryState* state = GlobalMemory.load(std::memory_order_acquire);
  Debug_CheckPointer(state);
  if (state->backEnd == MemoryBackEnd::Tracking)
    Log_Debug("Maximum memory in use (%d / %dk)", state->peakBlocks, state->peakBytes / 1024);
  MemoryUsage usage = TotalUsage(state);
  bool leaked = usage.bytes != 0;
  if (leaked) {
    Log_Warning("Not all memory was free'd (%d / %db)", usage.blocks, usage.bytes);
    Memory_DumpInt();
  }
  GlobalAllocate = PlainBackEndAllocate;
  GlobalFree = Memory_CrtFree;
  GlobalMemory.store(nullptr, std::memory_order_release);
  if (state->lock != nullptr) CriticalSection_Delete(&state->lock);
  return !leaked;
}

bool Memory_FindPattern(const void* data, int32_t dataLength, const void* pattern, int32_t patternLength,
                        const void** found) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(pattern);
  Debug_CheckPointer(found);
  *found = nullptr;
  if (dataLength <= 0) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint8_t* wanted = static_cast<const uint8_t*>(pattern);
  for (int32_t start = 0; start < dataLength; start++) {
    if (bytes[start] != wanted[0]) continue;
    int32_t matched = 1;
    while (matched < patternLength) {
      // The pattern runs past the data: no later start can hold it either.
      if (start + matched >= dataLength) return false;
      if (bytes[start + matched] != wanted[matched]) break;
      matched++;
    }
    if (matched >= patternLength) {
      *found = bytes + start;
      return true;
    }
  }
  return false;
}

bool Memory_FindByte(const void* data, int32_t length, uint8_t byte, const void** found) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(found);
  *found = length > 0 ? memchr(data, byte, static_cast<size_t>(length)) : nullptr;
  return *found != nullptr;
}

bool Memory_FindLastByte(const void* data, int32_t length, uint8_t byte, const void** found) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(found);
  *found = length > 0 ? memrchr(data, byte, static_cast<size_t>(length)) : nullptr;
  return *found != nullptr;
}

bool Memory_CryptFill(void* buffer, int32_t length) {
  if (length <= 0) return true;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  int32_t filled = 0;
  while (filled < length) {
    ssize_t got = getrandom(bytes + filled, static_cast<size_t>(length - filled), 0);
    if (got < 0 && errno == EINTR) continue;
    int32_t obtained = got > 0 ? static_cast<int32_t>(got) : 0;
    Debug_AssertText(obtained > 0, "Size > 0", "Crypt unable to fill buffer (%d:%d)", length, filled);
    filled += obtained;
  }
  return true;
}
