// Keyed message authentication (HMAC) over the digest tables, as a reusable object and as one-shot
// functions; PBKDF2 with HMAC-SHA1 for password-derived keys; the HMAC macros.
#pragma once

#include <cstdint>

#include "core/hash.h"

bool HMAC_Create(void** hmac);
bool HMAC_Delete(void** hmac);
void* HMAC_AddRef(void* hmac);
int32_t HMAC_Release(void** hmac);
bool HMAC_GetInstanceId(void* hmac, char* text, int32_t capacity);
// Throws away a running computation, then chooses the algorithm; false (keeping the earlier
// choice) for an algorithm without HMAC support (CRC-32, null).
bool HMAC_SetHashInterface(void* hmac, const HashInterfaceStruct* hashInterface);
// Starts a computation keyed with the bytes; false when no algorithm is chosen.
bool HMAC_SetKey(void* hmac, const void* key, int32_t keyLength);
bool HMAC_Process(void* hmac, const void* bytes, int32_t length);
// Writes the tag and ends the computation; false without one or when capacity is too small.
bool HMAC_GetDigest(void* hmac, void* out, int32_t capacity);
bool HMAC_GetString(void* hmac, char* text, int32_t capacity);
// Throws away a running computation and keeps the algorithm; the result is always false.
bool HMAC_Reset(void* hmac);

bool HMAC_QuickDigest(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, const void* key,
                      int32_t keyLength, void* out, int32_t capacity);
bool HMAC_QuickString(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, const void* key,
                      int32_t keyLength, char* text, int32_t capacity);
// PBKDF2 (RFC 8018) with HMAC-SHA1.
bool HMACSHA1_DeriveKey(const void* password, int32_t passwordLength, const void* salt, int32_t saltLength,
                        int32_t iterations, void* key, uint16_t keyLength);

// Macro expander for HMAC<algorithm> (key,text) and HMAC (algorithm,key,text).
bool HMAC_ExpandKey(void* user, const char* name, const char* argument, char* out, int32_t size);
