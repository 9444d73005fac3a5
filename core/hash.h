// Digests: the six algorithm tables (CRC-32, MD5, SHA-1, SHA-256, SHA-384, SHA-512), the reusable
// Hash object, one-shot digests into bytes or lower-case hexadecimal, and the digest macros.
#pragma once

#include <cstdint>

// Largest digest any algorithm table may declare.
constexpr int32_t HASH_MAXSIZE = 64;

// One digest algorithm. The state is made by Create and owned by whoever called it.
struct HashInterfaceStruct {
  const char* Name;
  int32_t DigestSize;
  bool (*Create)(void** context);
  bool (*Delete)(void** context);
  bool (*SetHashSize)(void* context, int32_t size);  // null for CRC-32 and MD5
  bool (*Reset)(void* context);
  bool (*Process)(void* context, const void* bytes, int32_t length);
  bool (*GetDigest)(void* context, void* out, int32_t capacity);
};

extern const HashInterfaceStruct CRC_INTERFACE;
extern const HashInterfaceStruct MD5_INTERFACE;
extern const HashInterfaceStruct SHA1_INTERFACE;
extern const HashInterfaceStruct SHA256_INTERFACE;
extern const HashInterfaceStruct SHA384_INTERFACE;
extern const HashInterfaceStruct SHA512_INTERFACE;

// The zlib-compatible CRC-32 continued from crc (start with 0).
uint32_t CRC_Update(uint32_t crc, const void* bytes, int32_t length);

// Registry.
bool Hash_InterfaceFromName(const char* name, const HashInterfaceStruct** out);
bool Hash_InterfaceFromOid(const char* oid, const HashInterfaceStruct** out);
bool Hash_InterfaceFromDigestSize(int32_t size, const HashInterfaceStruct** out);

// The Hash object.
bool Hash_Create(void** hash);
bool Hash_Delete(void** hash);
void* Hash_AddRef(void* hash);
int32_t Hash_Release(void** hash);
bool Hash_GetInstanceId(void* hash, char* text, int32_t capacity);
bool Hash_SetInterface(void* hash, const HashInterfaceStruct* hashInterface);
bool Hash_GetInterface(void* hash, const HashInterfaceStruct** out);
int32_t Hash_GetDigestSize(void* hash);
bool Hash_Reset(void* hash);
// processed (may be null) receives length on success.
bool Hash_Process(void* hash, const void* bytes, int32_t length, int32_t* processed);
bool Hash_GetDigest(void* hash, void* out, int32_t capacity);
bool Hash_GetString(void* hash, char* text, int32_t capacity);

// One-shot digests.
bool Hash_QuickDigest(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, void* digest,
                      int32_t capacity);
// Without caseSensitive every byte is upper-cased first (keys of texts compared without case).
bool Hash_QuickDigest2(const HashInterfaceStruct* hashInterface, const char* text, int32_t length,
                       bool caseSensitive, void* digest, int32_t capacity);
bool Hash_QuickDigestUtf16(const HashInterfaceStruct* hashInterface, const char16_t* text, int32_t count,
                           bool caseSensitive, void* digest, int32_t capacity);
bool Hash_QuickString(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, char* text,
                      int32_t capacity);
// Lower-case hexadecimal; true only when every byte was written in full.
bool Hash_ConvertDigestToString(const void* digest, int32_t length, char* text, int32_t capacity);

// Macro expander for CRC, MD5, SHA1, SHA256, SHA384, SHA512 and Hash.
bool Hash_ExpandKey(void* user, const char* name, const char* argument, char* out, int32_t size);
