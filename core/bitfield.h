// A resizable set of bits with a running count of the set ones: the block pool's map of taken
// blocks and the piece maps of downloads, with ranges, searches, set operations and text forms.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kBitFieldTag = 0x2EFCB6E2;

// Bit n lives in byte n / 8 under the mask 0x80 >> (n mod 8): the first bit is the most
// significant one of the first byte.
extern const uint8_t kMaskLookupTable[8];

// Life and size.
bool BitField_Create(void** field);
bool BitField_Delete(void** field);
void* BitField_AddRef(void* field);
int32_t BitField_Release(void** field);
bool BitField_GetInstanceId(void* field, char* buffer, int32_t size);
bool BitField_ValidHandle(void* field);
// A negative size gives false; another size than the current one clears every bit.
bool BitField_SetTotalBits(void* field, int32_t total);
bool BitField_Copy(void* field, void* source);

// Single bits abort "Bit outside boundary %d >= %d" for an index outside [0, total).
bool BitField_Set(void* field, int32_t index);
bool BitField_Clear(void* field, int32_t index);
bool BitField_IsSet(void* field, int32_t index);
bool BitField_IsClear(void* field, int32_t index);
bool BitField_IsValidRange(void* field, int32_t index);
// Ranges cover min(count, total - start) bits; an empty range tests true.
bool BitField_SetRange(void* field, int32_t start, int32_t count);
bool BitField_ClearRange(void* field, int32_t start, int32_t count);
bool BitField_IsRangeSet(void* field, int32_t start, int32_t count);
bool BitField_IsRangeClear(void* field, int32_t start, int32_t count);
bool BitField_SetAll(void* field);
bool BitField_ClearAll(void* field);
bool BitField_Invert(void* field);

// Searches give index -1 and false when no bit has the value.
bool BitField_GetFirstSet(void* field, int32_t* index);
bool BitField_GetFirstClear(void* field, int32_t* index);
bool BitField_GetLastSet(void* field, int32_t* index);
bool BitField_GetLastClear(void* field, int32_t* index);
// The lowest start of count clear bits in a row (first fit), scanned 64 bits at a time; -1 and
// false when no such run exists or count is below 1.
bool BitField_FindClearRun(void* field, int32_t count, int32_t* start);
bool BitField_GetNonZeroBits(void* field, int32_t* count);
bool BitField_GetZeroBits(void* field, int32_t* count);
bool BitField_GetTotalBits(void* field, int32_t* total);
bool BitField_GetTotalBytes(void* field, int32_t* bytes);
bool BitField_IsFull(void* field);
bool BitField_IsEmpty(void* field);
// 100 and false for a field of 0 bits.
bool BitField_GetPercentFull(void* field, double* percent);
bool BitField_GetPercentEmpty(void* field, double* percent);

// Set operations with a field of the same size (another size aborts).
bool BitField_Combine(void* field, void* other);
bool BitField_And(void* field, void* other);
bool BitField_Except(void* field, void* other);

// Byte buffers of exactly the byte length: a wrong length on import gives false, on export aborts.
bool BitField_BufferRead(void* field, const void* data, int32_t length);
bool BitField_BufferWrite(void* field, void* out, int32_t length);

// Text forms: upper-case hex (two digits per byte) and padded Base64 of the byte buffer. Loading
// never changes the size: size the field first.
bool BitField_ToHexStringLength(void* field, int32_t* size);
bool BitField_ToHexString(void* field, char* out, int32_t size);
bool BitField_FromHexString(void* field, const char* text);
bool BitField_FromHexStringLength(void* field, const char* text, int32_t length);
bool BitField_ToBase64StringLength(void* field, int32_t* size);
bool BitField_ToBase64String(void* field, char* out, int32_t size);
bool BitField_FromBase64String(void* field, const char* text);
bool BitField_FromBase64StringLength(void* field, const char* text, int32_t length);
bool BitField_Dump(void* field, const char* label);
bool BitField_DumpBase64(void* field, const char* label);

bool BitField_GetVerbose(void* field, bool* on);
CLASS_PRINT_DECLARE_FAMILY(BitField);
