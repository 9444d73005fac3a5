// PKCS #7 / CMS SignedData: reads a signature (Authenticode in PE files, the CMS blob of a Mach-O code
// signature, an installer package's x-signature) and decides whether its first signer, trusted by
// a certificate store through the certificates the signature carries, signed what the caller hashed.
//
// Only SHA-1 and the SHA-2 family may sign: a signer digest algorithm of MD5 or CRC-32 fails the
// read with "Signer digest algorithm refused (%s)". The messageDigest attribute and the expected
// content digest are compared in constant time. Validity dates, signing time, counter-signatures
// and unauthenticated attributes play no part.
//
// Misuse (null or mistagged handle, missing out pointer) ends the process with "Pointer is NULL" or
// "Class mismatch pointer (...)"; a bad signature only ever makes a call return false with a line
// in the object's log.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStoreInterfaceStruct;
struct X509Struct;

constexpr ClassTag kPKCS7Tag = 0x28edb31f;

struct PKCS7Struct;

// Feeds the signed content into hash, a Hash object bound to the signer's digest algorithm.
typedef bool (*PKCS7HashCallback)(void* user, void* hash);

bool PKCS7_Create(PKCS7Struct** out);
// Frees the object whatever its reference count and clears the handle.
bool PKCS7_Delete(PKCS7Struct** handle);
PKCS7Struct* PKCS7_AddRef(PKCS7Struct* handle);
int32_t PKCS7_Release(PKCS7Struct** handle);
bool PKCS7_GetInstanceId(PKCS7Struct* handle, char* text, int32_t capacity);

// Each build starts from an empty object, keeps a private copy of the bytes, decodes it and reads
// the SignedData and its first SignerInfo. False when any step fails or there are no bytes. A
// signature without SignerInfos reads, and then fails every verification.
bool PKCS7_BuildFromBuffer(PKCS7Struct* handle, const void* bytes, int32_t length);
// The same from an ASN.1 node's whole encoding.
bool PKCS7_Build(PKCS7Struct* handle, void* node);

// Hashes the content through the callback with the signer's digest algorithm and verifies as
// PKCS7_VerifyDigest does with that digest, except for a signature that carries no digest of its
// own (no signed attributes, no Authenticode indirect data): its signature is checked over the
// computed digest directly, not over a digest of it.
bool PKCS7_Verify(PKCS7Struct* handle, CertStoreInterfaceStruct* store, PKCS7HashCallback hashContent, void* user);
// True when the signer certificate is trusted by the store through the carried certificates and
// its signature holds. A signature carrying a digest (the messageDigest attribute or Authenticode
// indirect data) is checked over its signed attributes (or indirect data), and that digest must
// equal the first digest-size bytes of digest, which must hold at least that many. A signature
// carrying none signed the length bytes at digest themselves: they are the content, hashed here
// with the signer's algorithm (an installer package's checksum under a "-noattr" CMS signature).
bool PKCS7_VerifyDigest(PKCS7Struct* handle, CertStoreInterfaceStruct* store, const void* digest, int32_t length);
// Hashes the bytes with the signer's digest algorithm and verifies the signature value over that
// digest with the certificate's key.
bool PKCS7_VerifyData(PKCS7Struct* handle, X509Struct* signer, const void* bytes, int32_t length);
// Writes the DER copy to a file; true when all was written.
bool PKCS7_Save(PKCS7Struct* handle, const char* path);

// Logging: PKCS7_Log always reaches the callback (or the debug log); PKCS7_VerboseLog only when the
// verbose level for "PKCS7" allows the level.
CLASS_PRINT_DECLARE_FAMILY(PKCS7);
bool PKCS7_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool PKCS7_GetVerbose(void* handle, bool* on);

// Installs this module as the signed-data verifier of the program-file readers
// (crypto/codesignature.h). Verifications through it log through the debug log.
bool PKCS7_InstallCodeSignatureVerifier();
