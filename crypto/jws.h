// JSON web signatures in the compact serialization: parsing, signature checks against a
// certificate store, claim validators, HS-signed encoding and the "x5c"/"x5t" header helpers.
//
// Which key may verify which algorithm is fixed by the algorithm's family: HS only with key bytes
// that are a plain secret (never a DER SubjectPublicKeyInfo or certificate), RS only with an RSA
// key, ES only with an EC key on the algorithm's own curve. "none" and every name outside the
// table are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/hash.h"

struct CertStoreInterfaceStruct;
struct X509Struct;
namespace core {
class X509Chain;
}

constexpr ClassTag kJWSClaimsTag = 0x4A575343;

enum JWSAlgorithm : int32_t {
  kJWSAlgorithmUnknown = 0,
  kJWSAlgorithmHS256 = 1,
  kJWSAlgorithmHS384 = 2,
  kJWSAlgorithmHS512 = 3,
  kJWSAlgorithmRS256 = 4,
  kJWSAlgorithmRS384 = 5,
  kJWSAlgorithmRS512 = 6,
  kJWSAlgorithmES256 = 7,
  kJWSAlgorithmES384 = 8,
  kJWSAlgorithmES512 = 9,
};

extern const char* const JWS_AlgorithmStringTable[10];
// The curve identifier of each ES id; null for the others.
extern const char* const JWS_AlgorithmOidStringTable[10];

// The parsed compact form. Decoded segments keep a zero byte after their length, so text payloads
// can be read in place. For a JWS: header, payload (second), signature (third) and the length of
// the signature's text. For a JWE: the encoded header text, header, encrypted key (second),
// initialisation vector (third), optional additional data text, ciphertext and tag; after
// decryption the payload holds the plaintext.
struct JWSParsed {
  std::string encodedHeader;
  void* header = nullptr;  // Dictionary
  std::string second;
  int32_t payloadLength = 0;
  std::string third;
  int32_t signatureTextLength = 0;
  std::string additionalDataText;
  std::string ciphertext;
  std::string tag;
};

bool JWS_IsHS(int32_t id);
bool JWS_IsRS(int32_t id);
bool JWS_IsES(int32_t id);
// The digest of the id; null for 0 and ids outside the table.
const HashInterfaceStruct* JWS_GetHashInterface(int32_t id);
int32_t JWS_GetAlgorithmRS(const HashInterfaceStruct* hashInterface);
int32_t JWS_GetAlgorithmES(const HashInterfaceStruct* hashInterface);
const char* JWS_TranslateAlgorithm(int32_t id);
int32_t JWS_TranslateAlgorithmString(const char* name);
const char* JWS_TranslateAlgorithmOid(int32_t id);

// True when the header (below a lone unnamed root) has "enc".
bool JWS_IsJWE(void* header);

bool JWS_DeserializeAlloc(const char* text, int32_t length, JWSParsed* parsed);
bool JWS_DeserializeFree(JWSParsed* parsed);

bool JWS_HeaderGetAlgorithm(void* header, int32_t* id);

// The main entry: parse, verify against the store when asked, load the payload into the JSON
// object and run the claims (only after a verification). Errors: "DecodeSignature" for malformed
// text, "Authenticate" for a failed verification.
bool JWS_Decode(void* json, void* claims, CertStoreInterfaceStruct* store, const char* text, int32_t length,
                bool verify);

// "x5c" helpers for certificate stores. Certificates in "x5c" are standard Base64 of DER.
bool JWS_HeaderBase64ThumbprintFromX5C(void* header, const HashInterfaceStruct* hashInterface, char* text,
                                       int32_t capacity);
// Every "x5c" entry in order as a certificate (one reference each, appended to *certificates).
// No "x5c" or an entry that does not parse: false (what was built so far stays in the list).
bool JWS_HeaderX509ListFromX5C(void* header, std::vector<X509Struct*>* certificates);
// Releases every certificate of the list and empties it.
bool JWS_X509ListRelease(std::vector<X509Struct*>* certificates);
// Every "x5c" entry in order, moved into the chain. No "x5c" or an entry that does not parse: false
// (the entries before it stay in the chain); an empty "x5c" list: true with nothing added.
bool JWS_HeaderX509ChainHandleFromX5C(void* header, core::X509Chain* chain);
// True when the header names at least one thumbprint ("x5t" SHA-1, "x5t#S256" SHA-256, base64url)
// and every one it names is the certificate's.
bool JWS_HeaderMatchesThumbprint(void* header, X509Struct* certificate);

// HS encoding: header (extra members, then "alg"), payload from the JSON object's document and the
// HMAC, each base64url. Always true; a short buffer cuts the text. Only HS ids sign: any other id
// leaves the text empty rather than produce a token that claims a signature it does not have.
bool JWS_KeyEncode(void* json, void* extraHeader, int32_t id, const void* key, int32_t keyLength, char* text,
                   int32_t capacity);
bool JWS_KeyEncodeEstimate(void* json, void* extraHeader, int32_t id, int32_t* size);

// Claims.
typedef bool (*JWSClaimFunction)(void* payload, void* user);
bool JWSClaims_Create(void** claims);
bool JWSClaims_Add(void* claims, void* user, JWSClaimFunction function);
bool JWSClaims_Validate(void* claims, void* payload);
void* JWSClaims_AddRef(void* claims);
int32_t JWSClaims_Release(void** claims);
bool JWSClaims_GetInstanceId(void* claims, char* buffer, int32_t capacity);
// A non-null user value lets the claim be missing.
bool JWSClaim_Exp(void* payload, void* user);
bool JWSClaim_Nbf(void* payload, void* user);
// The clock of the claim validators (UTC seconds since 1970); null restores the system clock.
typedef double (*JWSClockFunction)();
bool JWSClaims_SetClockHook(JWSClockFunction clock);
