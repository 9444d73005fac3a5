// Base64 and base64url (RFC 4648) into caller buffers sized with the size functions, and the
// string macros that apply them.
#pragma once

#include <cstdint>

// 256 entries: a character's 6-bit value, 0 for '=', 0x80 for every invalid byte.
extern const uint8_t kDecodeLookup[256];

// Encoders: count = characters written; a terminator follows when there is room. False when the
// output ran out before the whole encoding was written (what fitted stays written and counted).
bool Base64_Encode(const void* data, int32_t length, char* output, int32_t size, int32_t* count);
// Without padding, '-' and '_' for '+' and '/'.
bool Base64_UrlEncode(const void* data, int32_t length, char* output, int32_t size, int32_t* count);
// Decoders: count = bytes stored; false for malformed text and when the decoded bytes did not all
// fit (those that fitted stay stored and counted).
bool Base64_Decode(const char* text, int32_t length, void* output, int32_t size, int32_t* count);
// With or without padding.
bool Base64_UrlDecode(const char* text, int32_t length, void* output, int32_t size, int32_t* count);
// 4 x ceil(length / 3) + 1.
bool Base64_CalculateEncodeSize(int32_t length, int32_t* size);
// The exact number of bytes the text decodes to.
bool Base64_CalculateDecodeSize(const char* text, int32_t length, int32_t* size);
// String macros {ToBase64:...}, {FromBase64:...}, {Base64ToHex:...}, ... (names without case).
bool Base64_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size);
