// Base32 encoding (RFC 4648 layout) with a caller-chosen 32-character alphabet.
#pragma once

#include <cstdint>

// RFC 4648 Base32.
extern const char Base32_Alphabet[];
// The alphabet of the operating system's per-user folder names.
extern const char Base32_DarwinAlphabet[];

// Encodes into size bytes; count = characters written (a terminator follows when there is room).
// False when the output ran out before the whole encoding was written.
bool Base32_Encode(const void* data, int32_t length, const char* alphabet, char* output, int32_t size,
                   int32_t* count);
// 8 x ceil(length / 5) + 1.
bool Base32_CalculateEncodeSize(int32_t length, int32_t* size);
