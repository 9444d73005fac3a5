// Runs of fixed-size blocks handed out first-fit from one preallocated, block-aligned arena, with a
// BitField marking the taken blocks; the content repository's offset cache keeps its data here.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kBlockPoolTag = 0x65D358E0;
constexpr int32_t kBlockPoolDefaultBlockSize = 4096;

// A pool of 4096-byte blocks with no memory yet; the source position names it in the leak line.
bool BlockPool_CreateReal(void** pool, const char* file, int32_t line);
#define BlockPool_Create(pool) BlockPool_CreateReal((pool), __FILE__, __LINE__)
// Logs "Not all block pool memory was freed (%d) for (%s/%d)" when blocks are still taken.
bool BlockPool_Delete(void** pool);

// The block size is set before the memory size: once an arena exists it cannot change (false).
bool BlockPool_SetBlockSize(void* pool, int32_t bytes);
bool BlockPool_GetBlockSize(void* pool, int32_t* bytes);
// False while blocks are taken, and for a size whose arena does not fit a 32-bit allocation.
bool BlockPool_SetMemorySize(void* pool, int32_t bytes);
bool BlockPool_GetMemorySize(void* pool, int32_t* bytes);

// *pointer is null first; on success it points at a block-aligned run that holds bytes.
bool BlockPool_Alloc(void* pool, int32_t bytes, void** pointer);
// Returns the run allocated with the same size and clears *pointer; blocks that are not all taken
// (or lie outside the arena) abort "Attempt to free unallocated memory".
bool BlockPool_Free(void* pool, int32_t bytes, void** pointer);
