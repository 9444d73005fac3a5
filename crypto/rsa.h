// RSA: one key that verifies and makes PKCS #1 v1.5 signatures, encrypts with PKCS #1 v1.5 padding
// and decrypts raw blocks (the RSA instance of the asymmetric interface table); RSAES-OAEP
// decryption and MGF1 on top of it (RFC 8017).
//
// Keys are plain records with a class tag, made by RSA_Create and owned by one holder; every call
// checks the record and ends the process with "Pointer is NULL" or "Class mismatch pointer (...)"
// on misuse. Moduli must be odd, greater than 1 and at most 8,192 bits (1,024 bytes); any other key
// is refused with false. Malformed keys, signatures and ciphertexts give false without a message.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"
#include "crypto/bigint.h"

constexpr ClassTag kRSATag = 0x8f84840d;
constexpr ClassTag kRSAESOAEPTag = 0x081da0d4;
// The work area for one block: the longest modulus in bytes.
constexpr int32_t kRSAMaximumModulusSize = 1024;
// PKCS #1 v1.5 padding takes at least this many bytes of a block (00, type, eight padding bytes, 00).
constexpr int32_t kRSAPkcs1Overhead = 11;

bool RSA_Create(void** key);
bool RSA_Delete(void** key);
// RSA has no domain parameters: true.
bool RSA_InitParams(void* key, const char* parameters);
bool RSA_HasPrivateKey(void* key);
// A PKCS #1 RSAPrivateKey or a PKCS #8 PrivateKeyInfo holding one: n, e and d are read.
bool RSA_SetPrivateKey(void* key, const void* der, int32_t length);
// A PKCS #1 RSAPublicKey or a SubjectPublicKeyInfo holding one. Clears the private-key flag.
bool RSA_SetPublicKey(void* key, const void* der, int32_t length);
// e, then n; the private-key flag stays as it was.
bool RSA_SetPublicKeyPair(void* key, const BigInt* e, const BigInt* n);
// EME-PKCS1-v1_5: messages of at most k - 11 bytes, output capacity above k; writes k bytes.
bool RSA_PublicKeyEncrypt(void* key, const void* message, int32_t length, void* output, int32_t capacity,
                          int32_t* outLength);
// EMSA-PKCS1-v1_5 with the private exponent over the caller's payload (a DigestInfo or a bare
// digest) of at most k - 11 bytes; output capacity above k; writes k bytes.
bool RSA_Sign(void* key, const void* payload, int32_t length, void* output, int32_t capacity, int32_t* outLength);
// RFC 8017 section 8.2.2: the signature (at most k bytes, below n) is opened with e and compared
// byte for byte with the encoding expected for the digest: with RSA_SIGNATURE_VERSION_PCS15 the
// bare digest, otherwise the DigestInfo of the algorithm the digest's length names (MD5, SHA-1,
// SHA-224, SHA-256, SHA-384, SHA-512), its parameters NULL or absent. True without any check while
// signature checking is disabled. A digest of 1,024 bytes or more ends the process.
bool RSA_Verify(void* key, const void* digest, int32_t length, const void* signature, int32_t signatureLength,
                int32_t version);
// Clears the flag, drops the modulus, zeroes the numbers.
bool RSA_Reset(void* key);
bool RSA_SetModulusHandle(void* key, const BigInt* n);
bool RSA_SetPublicExponentHandle(void* key, const BigInt* e);
// Copies d and sets the private-key flag.
bool RSA_SetPrivateExponentHandle(void* key, const BigInt* d);
// c^d mod n for a ciphertext of at least k bytes (and below 1,024). A block beginning 00 02 gives
// what follows the first zero byte after those two; any other block is given whole. The output
// must hold k bytes. Without a key the process ends.
bool RSA_PrivateKeyDecrypt(void* key, const void* ciphertext, int32_t length, void* output, int32_t capacity,
                           int32_t* outLength);

// RSAES-OAEP decryption with the empty label; OAEP and MGF1 use the same digest (SHA-1 at first).
bool RSAES_OAEP_Create(void** object);
bool RSAES_OAEP_Delete(void** object);
// SHA-1, SHA-256, SHA-384 or SHA-512; any other table gives false and keeps the current one.
bool RSAES_OAEP_SetHashInterface(void* object, const HashInterfaceStruct* table);
bool RSAES_OAEP_SetPrivateKey(void* object, const void* der, int32_t length);
// Writes at most capacity bytes of the message and sets *outLength to that count; true only when
// the ciphertext decoded and the whole message fitted. A null out-length pointer ends the process.
bool RSAES_OAEP_PrivateKeyDecrypt(void* object, const void* ciphertext, int32_t length, void* output, int32_t capacity,
                                  int32_t* outLength);

// MGF1 over the seed with the table's digest; false (and the rest of the output zeroed) when a
// digest step fails. A null output ends the process.
bool MGF1(const HashInterfaceStruct* table, const void* seed, int32_t seedLength, void* output, int32_t outputLength);
