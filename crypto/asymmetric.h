// Public-key algorithms behind one function table (RSA and ECDSA), and the CryptAsymmetric handle
// that binds a table at run time by name, by object identifier or from a SubjectPublicKeyInfo.
//
// A handle is reference-counted and owns the key context its table made. Misuse (null or mistagged
// handle, a table missing a required slot, a call to an empty slot or before any table is bound)
// ends the process with "Pointer is NULL" or "Class mismatch pointer (...)". Cryptographic failures
// are a plain false.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct BigInt;

// What the signed payload of an RSA signature is: the bare digest, or a DER DigestInfo naming the
// digest's algorithm (every caller of the system). Other algorithms ignore it.
constexpr int32_t RSA_SIGNATURE_VERSION_PCS15 = 1;
constexpr int32_t RSA_SIGNATURE_VERSION_PCS21 = 2;

// One algorithm. Key contexts are made by Create and owned by whoever called it.
struct CryptAsymmetricInterfaceStruct {
  const char* Name;
  bool (*Create)(void** context);
  bool (*Delete)(void** context);
  bool (*InitParams)(void* context, const char* parameters);
  bool (*HasPrivateKey)(void* context);
  bool (*SetPrivateKey)(void* context, const void* der, int32_t length);
  bool (*SetPublicKey)(void* context, const void* bytes, int32_t length);
  bool (*SetPublicKeyPair)(void* context, const BigInt* first, const BigInt* second);
  bool (*PublicKeyEncrypt)(void* context, const void* data, int32_t length, void* output, int32_t capacity,
                           int32_t* outLength);
  bool (*Sign)(void* context, const void* digest, int32_t length, void* output, int32_t capacity,
               int32_t* outLength);
  bool (*Verify)(void* context, const void* digest, int32_t length, const void* signature, int32_t signatureLength,
                 int32_t version);
  bool (*Reset)(void* context);
};

extern const CryptAsymmetricInterfaceStruct RSA_INTERFACE;
extern const CryptAsymmetricInterfaceStruct ECDSA_INTERFACE;

constexpr ClassTag kCryptAsymmetricTag = 0xe6f040d7;

typedef struct CryptAsymmetricStruct* CryptAsymmetric;

// "RSA" or "ECDSA" in any letter case; anything else logs "Unsupported asymmetric cryptographic
// algorithm %s" at ERROR level and gives false.
bool CryptAsymmetric_InterfaceFromName(const char* name, const CryptAsymmetricInterfaceStruct** out);
// "1.2.840.113549.1.1.1" (rsaEncryption) or "1.2.840.10045.2.1" (id-ecPublicKey), exact text;
// anything else logs the same ERROR line and gives false.
bool CryptAsymmetric_InterfaceFromOid(const char* oid, const CryptAsymmetricInterfaceStruct** out);

bool CryptAsymmetric_Create(CryptAsymmetric* out);
// Deletes the key through the bound table, frees the object, clears the handle.
bool CryptAsymmetric_Delete(CryptAsymmetric* handle);
CryptAsymmetric CryptAsymmetric_AddRef(CryptAsymmetric handle);
int32_t CryptAsymmetric_Release(CryptAsymmetric* handle);
bool CryptAsymmetric_GetInstanceId(CryptAsymmetric handle, char* buffer, int32_t length);

// Binds the table (it must have Name, Create, Delete, HasPrivateKey, SetPrivateKey, SetPublicKey,
// PublicKeyEncrypt and Verify); an existing key is deleted through the table that made it, and the
// new table's Create makes an empty key.
bool CryptAsymmetric_ResetInterface(CryptAsymmetric handle, const CryptAsymmetricInterfaceStruct* table);
bool CryptAsymmetric_IsRSA(CryptAsymmetric handle);
bool CryptAsymmetric_IsECDSA(CryptAsymmetric handle);
// The curve identifier of an ECDSA key ("1.2.840.10045.3.1.7", ...); false for any other key.
bool CryptAsymmetric_GetCurveIdentifier(CryptAsymmetric handle, char* text, int32_t capacity);

// Forwarded to the bound table.
bool CryptAsymmetric_InitParams(CryptAsymmetric handle, const char* parameters);
bool CryptAsymmetric_CanSign(CryptAsymmetric handle);
bool CryptAsymmetric_SetPrivateKey(CryptAsymmetric handle, const void* der, int32_t length);
bool CryptAsymmetric_SetPublicKey(CryptAsymmetric handle, const void* bytes, int32_t length);
bool CryptAsymmetric_SetPublicKeyPair(CryptAsymmetric handle, const BigInt* first, const BigInt* second);
bool CryptAsymmetric_PublicKeyEncrypt(CryptAsymmetric handle, const void* data, int32_t length, void* output,
                                      int32_t capacity, int32_t* outLength);
bool CryptAsymmetric_Sign(CryptAsymmetric handle, const void* digest, int32_t length, void* output, int32_t capacity,
                          int32_t* outLength);
bool CryptAsymmetric_Verify(CryptAsymmetric handle, const void* digest, int32_t length, const void* signature,
                            int32_t signatureLength, int32_t version);
// True when no table is bound; else the table's Reset (the binding stays).
bool CryptAsymmetric_Reset(CryptAsymmetric handle);

// Binds the table named by a SubjectPublicKeyInfo's algorithm and loads its key. node is the ASN.1
// node of the SEQUENCE { AlgorithmIdentifier { algorithm, parameters }, BIT STRING }; for ECDSA the
// parameters name the curve. False for an unknown algorithm or curve and a malformed key.
bool CryptAsymmetric_SetPublicKeyFromASN1(CryptAsymmetric handle, void* node);

// Logging; lines go to the core log at DEBUG level unless a callback is set.
CLASS_PRINT_DECLARE_FAMILY(CryptAsymmetric);
bool CryptAsymmetric_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool CryptAsymmetric_GetVerbose(void* handle, bool* on);
