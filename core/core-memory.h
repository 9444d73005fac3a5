// The core's one allocation interface: plain (mimalloc), guarded (guard bytes checked on free)
// or tracking (guarded blocks kept in a list for leak reports), with counts of what is in use.
#pragma once

#include <cstddef>
#include <cstdint>

enum MemoryFlags : uint32_t {
  kMemoryZeroFill = 0x2,
};

void* Memory_AllocInt(int32_t size, uint32_t flags, const char* file, int32_t line);
void Memory_FreeInt(void* pointer, int32_t size, const char* file, int32_t line);
bool Memory_ValidateInt(void* pointer, int32_t size, const char* file, int32_t line);
bool Memory_Check(const char* label);
bool Memory_Dump();
bool Memory_Report();
bool Memory_GetSize(int64_t* bytes);
bool Memory_FindPattern(const void* data, int32_t dataLength, const void* pattern, int32_t patternLength,
                        const void** found);
bool Memory_FindByte(const void* data, int32_t length, uint8_t byte, const void** found);
bool Memory_FindLastByte(const void* data, int32_t length, uint8_t byte, const void** found);
bool Memory_CryptFill(void* buffer, int32_t length);

// Set-up and shut-down, driven by Debug_Init and Debug_Remove.
bool Memory_Init(uint32_t debugFlags);
// Reports what is left; returns true when nothing leaked.
bool Memory_Remove();

#define Memory_Alloc(size) Memory_AllocInt((size), 0, __FILE__, __LINE__)
#define Memory_AllocZero(size) Memory_AllocInt((size), kMemoryZeroFill, __FILE__, __LINE__)
#define Memory_Free(pointer, size) Memory_FreeInt((pointer), (size), __FILE__, __LINE__)
