// Certificate stores: the one function table through which every trust decision is asked (is this
// certificate trusted, which public key verifies this JWS, which key bytes verify a keyed
// signature), the basic store kinds (list, null, platform, key) and the table that names stores.
//
// A store is a reference-counted object that owns exactly one interface; each slot's user pointer
// is the store. GetInterfaceHandle adds a reference to the store and hands out its interface, and
// CertStoreInterface_Release on that handle gives the reference back, so callers hold a store only
// through its interface. The interface does not count references itself.
//
// Trust rules that hold for every store kind, enforced by the interface calls:
// - with checking switched off (Authenticate_Enabled() false) no store is asked and the answer is
//   "trusted" (for a JWS: trusted, with no key);
// - with checking on, explicit distrust wins: an answer that reports distrust is never "trusted";
// - with checking on, a JWS answer of "trusted" always comes with a key; a store that answers
//   true without one is read as not trusting.
//
// Misuse (a null or mistagged handle, a null out pointer, a store without one of the required
// slots) ends the process with "Pointer is NULL" or "Class mismatch pointer (...)".
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "crypto/asymmetric.h"

struct X509Struct;
struct CertStoreInterfaceStruct;

constexpr ClassTag kCertStoreInterfaceTag = 0x5A3C91E4;
constexpr ClassTag kCertStoreListTag = 0x7B21D06F;
constexpr ClassTag kCertStoreNullTag = 0x2E8F4A13;
constexpr ClassTag kCertStoreKeyTag = 0x9C47E2B5;
constexpr ClassTag kCertStoreTableTag = 0x41D6B87A;
constexpr ClassTag kCertStorePlatformTag = 0x6E19C3D7;
constexpr ClassTag kCertStoreJWKSTag = 0x3D8B5F29;

// ---------------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------------

// Slot functions; user is the pointer given when the slot was set (the owning store).
typedef bool (*CertStoreAddRefCallback)(CertStoreInterfaceStruct* interface, void* user);
// Drops the caller's reference to the owning store and clears *interface.
typedef bool (*CertStoreReleaseCallback)(CertStoreInterfaceStruct** interface, void* user);
// The bytes stay owned by the store.
typedef bool (*CertStoreGetKeyCallback)(CertStoreInterfaceStruct* interface, void* user, const uint8_t** key,
                                        int32_t* length);
// The flag tells an explicit distrust apart from no opinion.
typedef bool (*CertStoreX509IsTrustedCallback)(CertStoreInterfaceStruct* interface, void* user,
                                               X509Struct* certificate, bool* distrust);
// header is the JWS header Dictionary; on true the caller receives one reference to *key.
typedef bool (*CertStoreX509IsTrustedJWSCallback)(CertStoreInterfaceStruct* interface, void* user, void* header,
                                                  CryptAsymmetric* key, bool* distrust);

// Trust of a certificate. Checking off: *distrust cleared, true, the store is not asked.
bool CertStoreInterface_X509IsTrusted(CertStoreInterfaceStruct* interface, X509Struct* certificate, bool* distrust);
// The public key for a JWS header. Checking off: *key null, *distrust cleared, true. Checking on:
// true only with a key (one reference for the caller); on false *key is null.
bool CertStoreInterface_X509IsTrustedJWS(CertStoreInterfaceStruct* interface, void* header, CryptAsymmetric* key,
                                         bool* distrust);
// Key bytes for signatures verified with a key given directly (an HMAC secret or a DER
// SubjectPublicKeyInfo). False when the store has no GetKey slot or no key; not affected by the
// trust-checking switch. The bytes stay owned by the store.
bool CertStoreInterface_GetKey(CertStoreInterfaceStruct* interface, const uint8_t** key, int32_t* length);
// Adds a reference to the owning store; returns the interface.
CertStoreInterfaceStruct* CertStoreInterface_AddRef(CertStoreInterfaceStruct* interface);
// Gives one reference back to the owning store (which may free it) and clears *interface.
bool CertStoreInterface_Release(CertStoreInterfaceStruct** interface);

// For store writers: an interface in its own allocation, or in caller memory of
// CertStoreInterface_SizeOf() bytes aligned to CALLBACK_ALIGN_BYTES. Every slot starts empty.
bool CertStoreInterface_Create(CertStoreInterfaceStruct** out);
bool CertStoreInterface_Delete(CertStoreInterfaceStruct** interface);
bool CertStoreInterface_Stack(void* memory);
// Empties the slots and untags the memory.
bool CertStoreInterface_Unstack(void* memory);
int32_t CertStoreInterface_SizeOf();

// Each slot is swapped atomically; a null function empties it.
bool CertStoreInterface_SetAddRefCallback(CertStoreInterfaceStruct* interface, void* user,
                                          CertStoreAddRefCallback function);
bool CertStoreInterface_SetReleaseCallback(CertStoreInterfaceStruct* interface, void* user,
                                           CertStoreReleaseCallback function);
bool CertStoreInterface_SetGetKeyCallback(CertStoreInterfaceStruct* interface, void* user,
                                          CertStoreGetKeyCallback function);
bool CertStoreInterface_SetX509IsTrustedCallback(CertStoreInterfaceStruct* interface, void* user,
                                                 CertStoreX509IsTrustedCallback function);
bool CertStoreInterface_SetX509IsTrustedJWSCallback(CertStoreInterfaceStruct* interface, void* user,
                                                    CertStoreX509IsTrustedJWSCallback function);

// ---------------------------------------------------------------------------------------------
// List: asks its members in order
// ---------------------------------------------------------------------------------------------

// Both questions walk the members from first to last. Explicit distrust from any member wins: the
// answer is false with the flag set, whether the distrusting member comes before or after one
// that trusts (the walk stops at the first distrust). Otherwise the answer is true when any member
// trusts (a JWS key comes from the first trusting member), and false without the flag when none
// does. No GetKey.
bool CertStoreList_Create(void** list);
CertStoreInterfaceStruct* CertStoreList_GetInterfaceHandle(void* list);
void* CertStoreList_AddRef(void* list);
int32_t CertStoreList_Release(void** list);
bool CertStoreList_GetInstanceId(void* list, char* buffer, int32_t capacity);
// Appends the store at the end, with a reference of its own.
bool CertStoreList_Add(void* list, CertStoreInterfaceStruct* interface);
// Releases and removes every member.
bool CertStoreList_Reset(void* list);

// ---------------------------------------------------------------------------------------------
// Null: trusts nothing, distrusts nothing
// ---------------------------------------------------------------------------------------------

bool CertStoreNull_Create(void** store);
CertStoreInterfaceStruct* CertStoreNull_GetInterfaceHandle(void* store);
void* CertStoreNull_AddRef(void* store);
int32_t CertStoreNull_Release(void** store);
bool CertStoreNull_GetInstanceId(void* store, char* buffer, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// Platform: the system's trust settings
// ---------------------------------------------------------------------------------------------

// A certificate is judged by the system's trust evaluation of its DER bytes (the trust bundle set
// with Platform_SetCertificateTrustFile); an explicit rejection by the system is distrust. A JWS
// header's "x5c" certificates form a chain, and its first certificate must be trusted through that
// chain against this same store; the key handed out is that certificate's public key. No GetKey,
// no AddRef entry (the interface handle holds the store).
bool CertStorePlatform_Create(void** store);
CertStoreInterfaceStruct* CertStorePlatform_GetInterfaceHandle(void* store);
int32_t CertStorePlatform_Release(void** store);
bool CertStorePlatform_GetInstanceId(void* store, char* buffer, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// Key: holds key bytes for keyed signatures; trusts no certificate
// ---------------------------------------------------------------------------------------------

bool CertStoreKey_Create(void** store);
CertStoreInterfaceStruct* CertStoreKey_GetInterfaceHandle(void* store);
void* CertStoreKey_AddRef(void* store);
int32_t CertStoreKey_Release(void** store);
bool CertStoreKey_GetInstanceId(void* store, char* buffer, int32_t capacity);
// Drops any previous key and decodes standard Base64 text into the new one. On failure (malformed
// text, or text that decodes to no bytes) the store is left with no key.
bool CertStoreKey_Decode(void* store, const char* base64Text);

// ---------------------------------------------------------------------------------------------
// JWKS: trust from a JSON Web Key Set
// ---------------------------------------------------------------------------------------------

// A key of the set ("keys" list) counts only when its "use" is "sig", its "alg" names the very
// algorithm asked for and its kind agrees with that algorithm ("kty" "RSA" for RS, "kty" "EC" with
// the algorithm's own "crv" for ES); keys of other kinds are skipped. A certificate is trusted when
// its SHA-256 or SHA-1 thumbprint is listed ("x5t#S256", "x5t") on a key whose algorithm is the RS
// algorithm of the certificate's signature digest (SHA-1 certificates never). A JWS header finds
// its public key by "kid", "x5t#S256", "x5t", then the thumbprints of its first "x5c" certificate.
// Keys are handed out only as RSA or EC public keys: no GetKey, so no HS secret.
bool CertStoreJWKS_Create(void** store);
// The store's own copy becomes equal to the given tree; the caller keeps its dictionary.
bool CertStoreJWKS_SetJWKSHandle(void* store, void* dictionary);
CertStoreInterfaceStruct* CertStoreJWKS_GetInterfaceHandle(void* store);
void* CertStoreJWKS_AddRef(void* store);
int32_t CertStoreJWKS_Release(void** store);
bool CertStoreJWKS_GetInstanceId(void* store, char* buffer, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// Table: stores by name (not itself a store)
// ---------------------------------------------------------------------------------------------

// Names are compared without regard to case. Every call holds the table's lock.
bool CertStoreTable_Create(void** table);
void* CertStoreTable_AddRef(void* table);
// At zero every entry is released.
int32_t CertStoreTable_Release(void** table);
// An existing entry of that name is replaced only when it was added removable; otherwise false and
// the old entry stays. The entry copies the name and takes its own reference to the store.
bool CertStoreTable_Add(void* table, const char* name, bool removable, CertStoreInterfaceStruct* interface);
// True only when an entry of that name exists and is removable; its reference is released.
bool CertStoreTable_Remove(void* table, const char* name);
// *interface is null first; when found, the store's interface with a new reference. An absent name
// is not logged (callers log).
bool CertStoreTable_GetInterfaceHandle(void* table, const char* name, CertStoreInterfaceStruct** interface);
// CertStoreInterface_Release when *interface is set.
bool CertStoreTable_ReleaseInterfaceHandle(CertStoreInterfaceStruct** interface);
