// Symmetric ciphers behind one function table (AES in ECB, CBC or GCM mode; RC4), the
// CryptSymmetric handle that binds a table at run time, and AES key wrap (RFC 3394).
#pragma once

#include <cstdint>

#include "core/core-class.h"

// One algorithm. Contexts are plain records made by Create and owned by whoever called it.
// Lengths are byte counts; data calls work in place.
struct CryptSymmetricInterfaceStruct {
  const char* Name;
  uint64_t BlockSize;  // 0 for a stream cipher
  bool (*Create)(void** context);
  bool (*Delete)(void** context);
  bool (*SetMode)(void* context, int32_t mode);
  bool (*SetEncryptKey)(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
  bool (*SetDecryptKey)(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
  bool (*Encrypt)(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
  bool (*EncryptFinal)(void* context, void* buffer, int32_t length, void* tag, int32_t tagLength);
  bool (*Decrypt)(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
  bool (*DecryptFinal)(void* context, void* buffer, int32_t length, const void* tag, int32_t tagLength);
};

extern const CryptSymmetricInterfaceStruct AES_INTERFACE;
extern const CryptSymmetricInterfaceStruct RC4_INTERFACE;

constexpr ClassTag kCryptSymmetricTag = 0x9AFB13CE;
constexpr ClassTag kAesContextTag = 0x505C4FF2;
constexpr ClassTag kRc4ContextTag = 0x4D6F4AAA;

constexpr int32_t AES_BLOCKSIZE = 16;
constexpr int32_t AES_GCM_TAGSIZE = 16;
constexpr int32_t RC4_MAXKEYSIZE = 256;

enum AesMode : int32_t {
  kAesModeEcb = 0,
  kAesModeCbc = 1,
  kAesModeGcm = 2,
};

// ---- CryptSymmetric: a reference-counted handle over one bound table and its context ----

typedef struct CryptSymmetricStruct* CryptSymmetric;

bool CryptSymmetric_Create(CryptSymmetric* out);
// Frees the context through the table that made it, then the object; clears the handle.
bool CryptSymmetric_Delete(CryptSymmetric* handle);
CryptSymmetric CryptSymmetric_AddRef(CryptSymmetric cipher);
int32_t CryptSymmetric_Release(CryptSymmetric* handle);
bool CryptSymmetric_GetInstanceId(CryptSymmetric cipher, char* buffer, int32_t length);
// Binds the table (the context of an earlier one is freed through that one) and makes a context.
bool CryptSymmetric_Reset(CryptSymmetric cipher, const CryptSymmetricInterfaceStruct* table);
// The bound table's operation on the context; an empty slot or no table aborts "Pointer is NULL".
bool CryptSymmetric_SetMode(CryptSymmetric cipher, int32_t mode);
bool CryptSymmetric_SetEncryptKey(CryptSymmetric cipher, const void* key, int32_t keyLength, const void* iv,
                                  int32_t ivLength);
bool CryptSymmetric_SetDecryptKey(CryptSymmetric cipher, const void* key, int32_t keyLength, const void* iv,
                                  int32_t ivLength);
bool CryptSymmetric_Encrypt(CryptSymmetric cipher, const void* additionalData, int32_t additionalLength,
                            void* buffer, int32_t length);
bool CryptSymmetric_Decrypt(CryptSymmetric cipher, const void* additionalData, int32_t additionalLength,
                            void* buffer, int32_t length);
bool CryptSymmetric_EncryptFinal(CryptSymmetric cipher, void* buffer, int32_t length, void* tag, int32_t tagLength);
bool CryptSymmetric_DecryptFinal(CryptSymmetric cipher, void* buffer, int32_t length, const void* tag,
                                 int32_t tagLength);

// ---- AES, through AES_INTERFACE or directly ----
//
// Order of use: mode, key (with IV), data calls, and for GCM one final call; a new key starts a
// new message. Keys are 16, 24 or 32 bytes. ECB ignores the IV; CBC takes the first 16 bytes of
// the IV (all zero without one; a shorter IV fails the key call); GCM takes the whole IV. No mode
// pads: Encrypt and Decrypt take whole blocks only.

bool AES_Create(void** context);
bool AES_Delete(void** context);
// Modes 0 ECB, 1 CBC, 2 GCM; any other value gives false and keeps the mode. Takes effect with
// the next key.
bool AES_SetMode(void* context, int32_t mode);
bool AES_SetEncryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
bool AES_SetDecryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
// In place, whole blocks. In GCM, non-empty additional data is authenticated first (only before
// the first data); in ECB and CBC it makes the call fail.
bool AES_Encrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
bool AES_Decrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
// GCM only: the rest of the message (any length), then the tag (1 to 16 bytes) is written.
bool AES_EncryptFinal(void* context, void* buffer, int32_t length, void* tag, int32_t tagLength);
// GCM only: the rest of the message, then the 16-byte tag is checked. On a mismatch the buffer
// given here is wiped and the context takes no more data until it is keyed again. Bytes already
// returned by AES_Decrypt were not yet authenticated: to hold back everything unverified, pass
// the additional data with a length of 0 to AES_Decrypt and the whole message here.
bool AES_DecryptFinal(void* context, void* buffer, int32_t length, const void* tag, int32_t tagLength);

// ---- RC4, through RC4_INTERFACE: one context is one continuous keystream ----

bool RC4_Create(void** context);
bool RC4_Delete(void** context);
// Mode 0 only.
bool RC4_SetMode(void* context, int32_t mode);
// Keys of 1 to 256 bytes; the IV is ignored. An empty key is refused (false); a null key or one
// longer than 256 bytes aborts.
bool RC4_SetEncryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
bool RC4_SetDecryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength);
// XOR with the next keystream bytes, in place; additional data and tags are ignored. False only
// before a key is set or for a negative length.
bool RC4_Encrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
bool RC4_Decrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length);
bool RC4_EncryptFinal(void* context, void* buffer, int32_t length, void* tag, int32_t tagLength);
bool RC4_DecryptFinal(void* context, void* buffer, int32_t length, const void* tag, int32_t tagLength);

// ---- AES key wrap (RFC 3394) ----

// The RFC's default initial value, eight bytes 0xA6; used when the given one is null or empty.
extern const uint8_t kDefaultIV[8];

// Writes the 8-byte integrity block and the wrapped blocks: plaintext length + 8 bytes.
bool AesKeyWrap(const void* plaintext, int32_t plaintextLength, const void* keyEncryptionKey, int32_t keyLength,
                const void* initialValue, int32_t initialValueLength, void* output, int32_t capacity);
// Writes the unwrapped key: wrapped length - 8 bytes. When the integrity check fails the output
// is wiped, so no unverified key material is handed back.
bool AesKeyUnwrap(const void* wrapped, int32_t wrappedLength, const void* keyEncryptionKey, int32_t keyLength,
                  const void* initialValue, int32_t initialValueLength, void* output, int32_t capacity);
