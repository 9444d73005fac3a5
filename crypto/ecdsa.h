// ECDSA (SEC 1 section 4.1, FIPS 186-4): one elliptic-curve key (curve, private scalar d, public
// point Q) that signs and verifies digests; the ECDSA instance of the asymmetric interface table.
//
// Keys are plain records with a class tag, made by ECDSA_Create and owned by one holder; every
// call checks the record and ends the process with "Pointer is NULL" or "Class mismatch pointer
// (...)" on misuse. Signatures are DER: SEQUENCE { INTEGER r, INTEGER s }. Bad keys, bad DER and
// signatures that don't verify give false without a message.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "crypto/bigint.h"
#include "crypto/ec.h"

constexpr ClassTag kECDSATag = 0x0f4213ba;
// Room for a DER signature on every built-in curve (P-521 needs 139 bytes).
constexpr int32_t kECDSAMaximumSignatureSize = 141;

bool ECDSA_Create(void** key);
bool ECDSA_Delete(void** key);
// EC_InitParams on the key's curve.
bool ECDSA_InitParams(void* key, const char* identifier);
bool ECDSA_HasPrivateKey(void* key);
// An RFC 5915 ECPrivateKey: version 1 and the scalar; the curve must be set already.
bool ECDSA_SetPrivateKey(void* key, const void* der, int32_t length);
// A SEC 1 encoded point on the key's curve (which must be set already). Clears the private-key
// flag (the scalar stays, so a key that should sign loads its private key last).
bool ECDSA_SetPublicKey(void* key, const void* bytes, int32_t length);
// Q = (x, y); clears the private-key flag; false when the point is not valid on the curve.
bool ECDSA_SetPublicKeyPair(void* key, const BigInt* x, const BigInt* y);
// Not supported: false.
bool ECDSA_PublicKeyEncrypt(void* key, const void* data, int32_t length, void* output, int32_t capacity,
                            int32_t* outLength);
// Signs the digest (its leftmost bits up to the order's length) with a fresh random nonce. The
// output must hold kECDSAMaximumSignatureSize bytes (less for smaller curves; a smaller buffer ends
// the process). *outLength is the DER length, 0 on failure.
bool ECDSA_Sign(void* key, const void* digest, int32_t length, void* output, int32_t capacity, int32_t* outLength);
// True when the DER signature holds r and s in 1 .. n - 1 and verifies over the digest with the
// public point, which must be valid on the key's curve. The version is ignored.
bool ECDSA_Verify(void* key, const void* digest, int32_t length, const void* signature, int32_t signatureLength,
                  int32_t version);
// Empties the curve, zeroes d, resets Q and clears the flag.
bool ECDSA_Reset(void* key);
// A full ECPrivateKey: the scalar, then the named curve from [0] and the public point from [1].
bool ECDSA_SetPrivateKeyFromASN1(void* key, const void* der, int32_t length);
// A DER SubjectPublicKeyInfo: the named curve from the algorithm's parameters, then the point.
bool ECDSA_SetPublicKeyFromASN1(void* key, const void* der, int32_t length);
// The key's curve (borrowed).
bool ECDSA_GetECHandle(void* key, EC** out);
