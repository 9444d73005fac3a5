// A Stream that enciphers what is written to it and deciphers what is read from it, through a
// symmetric cipher of its own, over a base stream that carries the ciphertext.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"
#include "crypto/cipher.h"

typedef struct CryptStreamStruct* CryptStream;

constexpr ClassTag kCryptStreamTag = 0x6473F75B;

bool CryptStream_Create(CryptStream* out);
// Frees the cipher and the scratch buffer; the base stream is left alone.
bool CryptStream_Delete(CryptStream* handle);
CryptStream CryptStream_AddRef(CryptStream stream);
int32_t CryptStream_Release(CryptStream* handle);
bool CryptStream_GetInstanceId(CryptStream stream, char* buffer, int32_t length);

// Binds the cipher's table; then the mode (block ciphers) and a key, once per direction.
bool CryptStream_Reset(CryptStream stream, const CryptSymmetricInterfaceStruct* table);
bool CryptStream_SetMode(CryptStream stream, int32_t mode);
bool CryptStream_SetEncryptKey(CryptStream stream, const void* key, int32_t keyLength, const void* iv,
                               int32_t ivLength);
bool CryptStream_SetDecryptKey(CryptStream stream, const void* key, int32_t keyLength, const void* iv,
                               int32_t ivLength);
bool CryptStream_GetStreamHandle(CryptStream stream, Stream** out);
// The base may be replaced between messages; the cipher state runs on.
bool CryptStream_SetBaseStreamHandle(CryptStream stream, Stream* base);

// The stream operations. The cipher state runs on from call to call: a block cipher needs whole
// blocks in every write and read, and seeking the base does not move the keystream.
bool CryptStream_Write(CryptStream stream, const void* data, int32_t length, int32_t* count);
// False also when the bytes that arrived could not be deciphered (the count still says how many
// were taken from the base).
bool CryptStream_Read(CryptStream stream, void* buffer, int32_t length, int32_t* count);
bool CryptStream_Seek(CryptStream stream, int64_t offset, int32_t origin);
bool CryptStream_Flush(CryptStream stream);
bool CryptStream_Tell(CryptStream stream, int64_t* position);
bool CryptStream_Length(CryptStream stream, int64_t* length);
bool CryptStream_IsOpen(CryptStream stream);
bool CryptStream_Close(CryptStream stream);

// Logging; lines go to the core log at DEBUG level unless a callback is set.
CLASS_PRINT_DECLARE_FAMILY(CryptStream);
bool CryptStream_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool CryptStream_GetVerbose(void* handle, bool* on);
