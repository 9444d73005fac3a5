// The core's one allocation interface: plain (mimalloc), guarded (guard bytes checked on free)
// or tracking (guarded blocks kept in a list for leak reports), with counts of what is in use.
#pragma once

#include <cstddef>
#include <cstdint>

enum MemoryFlags : uint32_t {
  kMemoryZeroFill = 0x2,
};

// Guard bytes before and after every guarded block, and the record a tracked block carries.
constexpr int32_t kMemoryGuardSize = 16;
constexpr int32_t kMemoryTrackingRecordSize = 48;

// One tracked block; sits at the user address + ((size + 39) & ~7) - 16.
struct MemoryTrackingRecord {
  const char* file;
  int32_t line;
  int32_t size;  // -1 once the block is freed
  void* block;   // the front guard's address
  MemoryTrackingRecord* next;      // older
  MemoryTrackingRecord* previous;  // newer
  void* caller;
};
static_assert(sizeof(MemoryTrackingRecord) == kMemoryTrackingRecordSize);

void* Memory_AllocInt(int32_t size, uint32_t flags, const char* file, int32_t line);
void Memory_FreeInt(void* pointer, int32_t size, const char* file, int32_t line);
bool Memory_ValidateInt(void* pointer, int32_t size, const char* file, int32_t line);
bool Memory_Check(const char* label);
bool Memory_Dump();
bool Memory_Report();
// Bytes in use; false (and 0) before the memory layer is set up.
bool Memory_GetSize(int64_t* bytes);
// Blocks in use; false (and 0) before the memory layer is set up.
bool Memory_GetCount(int32_t* blocks);
bool Memory_FindPattern(const void* data, int32_t dataLength, const void* pattern, int32_t patternLength,
                        const void** found);
bool Memory_FindByte(const void* data, int32_t length, uint8_t byte, const void** found);
bool Memory_FindLastByte(const void* data, int32_t length, uint8_t byte, const void** found);
bool Memory_CryptFill(void* buffer, int32_t length);

// Page blocks, for buffers of megabytes that come and go on several threads (a piece's buffer):
// mapped from the system, so a page costs memory only once written, and given back whole at the
// free instead of staying with the allocator of the thread that made it. Counted like any other
// block; zero-filled; nullptr when the system has no room.
void* Memory_PageAlloc(int32_t size);
// The same for a block its owner writes whole, again and again (a buffer kept for piece after
// piece): huge pages where the system gives them, so that filling it costs a fault per 2 MiB
// rather than one per page. A part never written may still cost the whole huge page around it.
void* Memory_PageAllocWhole(int32_t size);
void Memory_PageFree(void* block, int32_t size);

// Set-up and shut-down, driven by Debug_Init and Debug_Remove. The debug flags choose the back end:
// 0x80000 plain, else 0x20000 tracking, else guarded.
bool Memory_Init(uint32_t debugFlags);
// Takes a new debug flag word (the "memoryreport" bit); called whenever the word changes.
bool Memory_SetFlags(uint32_t debugFlags);
// Reports what is left and restores the plain back end; returns false when bytes were still in use.
bool Memory_Remove();

// The back ends. `extra` bytes are added at the end of the plain block (room for a tracking record).
void* Memory_CrtAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line);
void Memory_CrtFree(void* block, int32_t size, int32_t extra, const char* file, int32_t line);
void* Memory_CoreAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line);
void Memory_CoreFree(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line);
void* Memory_TrackingAlloc(int32_t size, int32_t extra, uint32_t flags, const char* file, int32_t line,
                           void* caller);
void Memory_TrackingFree(void* pointer, int32_t size, int32_t extra, const char* file, int32_t line);

// Checks of one block: its guards (false or abort on damage) and its tracking record and links.
bool Memory_SentinelCheck(bool abortOnDamage, void* pointer, int32_t size, const char* file, int32_t line);
bool Memory_TrackerCheck(MemoryTrackingRecord* record, void* block, int32_t size, const char* file,
                         int32_t line);
// Lists every tracked block, newest first.
bool Memory_DumpInt();

#define Memory_Alloc(size) Memory_AllocInt((size), 0, __FILE__, __LINE__)
#define Memory_AllocZero(size) Memory_AllocInt((size), kMemoryZeroFill, __FILE__, __LINE__)
#define Memory_Free(pointer, size) Memory_FreeInt((pointer), (size), __FILE__, __LINE__)
#define Memory_Validate(pointer, size) Memory_ValidateInt((pointer), (size), __FILE__, __LINE__)
