// First-fit block allocator over one arena. Allocation and freeing only scan and flip bits; the
// allocator is reached once per sizing, so the pool's users pay nothing per run.
#include "core/blockpool.h"

#include <cstdint>

#include "core/bitfield.h"
#include "core/core.h"

namespace {

// Only the tag of the head is used: the pool has no reference count and no delete function.
struct BlockPoolStruct {
  ClassHeader header;
  const char* createdFile;
  int32_t createdLine;
  int32_t blockSize;
  int32_t memorySize;
  void* bitField;
  uint8_t* arena;
  void* allocation;
  int32_t allocationSize;
};

BlockPoolStruct* BlockPool_Self(void* handle) {
  return Class_CheckTagAs<BlockPoolStruct>(handle, kBlockPoolTag, __FILE__, __LINE__);
}

// n / block size, plus 1 for a remainder: the one rule for sizing, allocating and freeing.
int32_t BlockCount(const BlockPoolStruct* self, int32_t bytes) {
  return bytes / self->blockSize + (bytes % self->blockSize != 0 ? 1 : 0);
}

int32_t TakenBlocks(const BlockPoolStruct* self) {
  int32_t taken = 0;
  BitField_GetNonZeroBits(self->bitField, &taken);
  return taken;
}

void FreeArena(BlockPoolStruct* self) {
  if (self->allocation != nullptr) Memory_Free(self->allocation, self->allocationSize);
  self->allocation = nullptr;
  self->allocationSize = 0;
  self->arena = nullptr;
}

}  // namespace

bool BlockPool_CreateReal(void** pool, const char* file, int32_t line) {
  Debug_CheckPointer(pool);
  BlockPoolStruct* self = static_cast<BlockPoolStruct*>(Memory_AllocZero(static_cast<int32_t>(sizeof(BlockPoolStruct))));
  self->header.Tag = kBlockPoolTag;
  self->createdFile = file != nullptr ? file : "";
  self->createdLine = line;
  self->blockSize = kBlockPoolDefaultBlockSize;
  BitField_Create(&self->bitField);
  *pool = self;
  return true;
}

bool BlockPool_Delete(void** pool) {
  Debug_CheckPointer(pool);
  BlockPoolStruct* self = BlockPool_Self(*pool);
  int32_t taken = TakenBlocks(self);
  if (taken > 0)
    Log_Debug("Not all block pool memory was freed (%d) for (%s/%d)", taken, self->createdFile, self->createdLine);
  FreeArena(self);
  BitField_Delete(&self->bitField);
  self->header.Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(BlockPoolStruct)));
  *pool = nullptr;
  return true;
}

bool BlockPool_SetBlockSize(void* pool, int32_t bytes) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  Debug_Assert(bytes > 0, "Block size must be positive");
  // The arena and the bit count were made for the old size; another size would reach past them.
  if (self->arena != nullptr && bytes != self->blockSize) return false;
  self->blockSize = bytes;
  return true;
}

bool BlockPool_GetBlockSize(void* pool, int32_t* bytes) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  Debug_CheckPointer(bytes);
  *bytes = self->blockSize;
  return true;
}

bool BlockPool_SetMemorySize(void* pool, int32_t bytes) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  if (bytes == self->memorySize) return true;
  if (bytes < 0 || TakenBlocks(self) > 0) return false;
  // Two spare blocks leave room to move the arena up to the next block boundary; for sizes near
  // the 32-bit limit that total no longer fits an allocation, so the pool stays as it is.
  int32_t blocks = bytes > 0 ? BlockCount(self, bytes) : 0;
  int64_t allocationSize = (static_cast<int64_t>(blocks) + 2) * self->blockSize;
  if (bytes > 0 && allocationSize > INT32_MAX) return false;
  FreeArena(self);
  self->memorySize = bytes;
  BitField_SetTotalBits(self->bitField, 0);
  if (bytes == 0) return true;
  BitField_SetTotalBits(self->bitField, blocks);
  self->allocationSize = static_cast<int32_t>(allocationSize);
  self->allocation = Memory_Alloc(self->allocationSize);
  uintptr_t address = reinterpret_cast<uintptr_t>(self->allocation);
  uintptr_t blockSize = static_cast<uintptr_t>(self->blockSize);
  uintptr_t aligned = (address + blockSize - 1) / blockSize * blockSize;
  self->arena = static_cast<uint8_t*>(self->allocation) + (aligned - address);
  return true;
}

bool BlockPool_GetMemorySize(void* pool, int32_t* bytes) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  Debug_CheckPointer(bytes);
  *bytes = self->memorySize;
  return true;
}

bool BlockPool_Alloc(void* pool, int32_t bytes, void** pointer) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  Debug_CheckPointer(pointer);
  *pointer = nullptr;
  if (bytes < 1) return false;
  int32_t needed = BlockCount(self, bytes);
  // First fit: the lowest run of free blocks, found a 64-bit word of the map at a time.
  int32_t runStart = -1;
  if (!BitField_FindClearRun(self->bitField, needed, &runStart)) return false;
  BitField_SetRange(self->bitField, runStart, needed);
  *pointer = self->arena + static_cast<int64_t>(runStart) * self->blockSize;
  return true;
}

bool BlockPool_Free(void* pool, int32_t bytes, void** pointer) {
  BlockPoolStruct* self = BlockPool_Self(pool);
  Debug_CheckPointer(pointer);
  int32_t blockCount = BlockCount(self, bytes);
  int32_t total = 0;
  BitField_GetTotalBits(self->bitField, &total);
  // A run outside the arena would pass the bit test as an empty range; it is refused as well.
  uintptr_t address = reinterpret_cast<uintptr_t>(*pointer);
  uintptr_t arena = reinterpret_cast<uintptr_t>(self->arena);
  int64_t blockStart = -1;
  if (self->arena != nullptr && address >= arena && (address - arena) % static_cast<uintptr_t>(self->blockSize) == 0)
    blockStart = static_cast<int64_t>((address - arena) / static_cast<uintptr_t>(self->blockSize));
  bool inside = blockStart >= 0 && blockCount > 0 && blockStart + blockCount <= total;
  Debug_AssertText(inside && BitField_IsRangeSet(self->bitField, static_cast<int32_t>(blockStart), blockCount),
                   "BitField_IsRangeSet(self->bitfield_handle, block_start, block_count)",
                   "Attempt to free unallocated memory");
  BitField_ClearRange(self->bitField, static_cast<int32_t>(blockStart), blockCount);
  *pointer = nullptr;
  return true;
}
