// X.509 certificates read lazily, one field group at a time, for trust decisions (issuer signature,
// names, thumbprints, host names), and X.500 names reduced to common name, organization and unit.
//
// A certificate owns a copy of its DER bytes. Field groups (levels) are read on first use and kept:
//   0 serial number, 1 signature algorithm and signature, 2 issuer, 3 validity,
//   4 subject and DNS alternative names, 5 public key, 6 basic constraints and key usage.
// A level that fails to read frees the decoded tree (as X509_Shrink does); from then on only the
// levels read before stay available and every other level fails, even on intact bytes.
//
// Dates (UTCTime and GeneralizedTime) are read but never compared with the clock here. Of the
// extensions only the subject alternative name, basic constraints and key usage are read; any other
// marked critical is flagged, and the chain module decides what all of them allow. Signatures over
// MD5 or CRC-32 digests are refused wherever a certificate takes part in a trust decision; SHA-1 is
// still accepted.
//
// The handle type is X509Struct (not X509, which OpenSSL's headers name). Misuse (null or mistagged
// handle, missing out pointer) ends the process with "Pointer is NULL" or "Class mismatch pointer
// (...)"; bad certificate content only ever makes a call return false.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "crypto/asymmetric.h"

struct BigInt;
struct HashInterfaceStruct;

// ---------------------------------------------------------------------------------------------
// X500: a distinguished name as CN, O and OU
// ---------------------------------------------------------------------------------------------

constexpr ClassTag kX500Tag = 0x0cbdaec3;
// Each of the three fields holds at most this many bytes with its terminator.
constexpr int32_t kX500FieldSize = 320;

typedef struct X500Struct* X500;

bool X500_Create(X500* out);
// Frees the name whatever its reference count and clears the handle.
bool X500_Delete(X500* handle);
X500 X500_AddRef(X500 handle);
int32_t X500_Release(X500* handle);
bool X500_GetInstanceId(X500 handle, char* text, int32_t capacity);
// Empties the three fields.
bool X500_Reset(X500 handle);
// From an ASN.1 Name: the first attribute of every relative distinguished name, CN (2.5.4.3),
// O (2.5.4.10) and OU (2.5.4.11); a later attribute of a type replaces an earlier one. A value that
// the string reader doesn't take, or one holding a NUL character, leaves its field empty. True when
// at least one of the three types occurred.
bool X500_Build(X500 handle, void* nameNode);
// From "CN=...,O=...,OU=..." text (see X500_StringGet); true when any of the three was found.
bool X500_StringBuild(X500 handle, const char* text);
// The value of the first comma-separated name=value pair whose name equals attribute without regard
// to case, both trimmed of blanks, tabs, CR and LF; no escaping, so values hold no commas. A pair
// without "=" ends the walk. The out text is cut at the capacity; false when not found.
bool X500_StringGet(const char* text, const char* attribute, char* out, int32_t capacity);
// CN, O and OU each equal, case-sensitively; other attributes never take part.
bool X500_Compare(X500 first, X500 second);
// Copy a field into a caller buffer, cut at the capacity; false when it did not fit.
bool X500_GetCN(X500 handle, char* out, int32_t capacity);
bool X500_GetO(X500 handle, char* out, int32_t capacity);
bool X500_GetOU(X500 handle, char* out, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// X509: one certificate
// ---------------------------------------------------------------------------------------------

constexpr ClassTag kX509Tag = 0x9925eb10;

struct X509Struct;

// The field groups, in the order the levels number them.
enum X509Level : int32_t {
  X509_LEVEL_SERIAL = 0,
  X509_LEVEL_SIGNATURE = 1,
  X509_LEVEL_ISSUER = 2,
  X509_LEVEL_VALIDITY = 3,
  X509_LEVEL_SUBJECT = 4,
  X509_LEVEL_PUBLIC_KEY = 5,
  X509_LEVEL_CONSTRAINTS = 6,
};

// Named bits of the keyUsage extension, bit n of a usage value standing for named bit n.
constexpr uint32_t kX509KeyUsageDigitalSignature = 1u << 0;
constexpr uint32_t kX509KeyUsageKeyEncipherment = 1u << 2;
constexpr uint32_t kX509KeyUsageKeyCertSign = 1u << 5;
constexpr uint32_t kX509KeyUsageCrlSign = 1u << 6;

bool X509_Create(X509Struct** out);
// Frees every owned field and the object whatever its reference count, and clears the handle.
bool X509_Delete(X509Struct** handle);
X509Struct* X509_AddRef(X509Struct* handle);
int32_t X509_Release(X509Struct** handle);
bool X509_GetInstanceId(X509Struct* handle, char* text, int32_t capacity);

// Building: each resets the object (every read field, the version, every owned buffer) and keeps a
// private copy of the bytes; nothing is parsed until a field is asked for. Empty input leaves the
// object empty and fails.
// The whole encoding of an ASN.1 node.
bool X509_Build(X509Struct* handle, void* node);
bool X509_BuildFromBuffer(X509Struct* handle, const void* bytes, int32_t length);
// The other certificate's DER bytes.
bool X509_Copy(X509Struct* handle, X509Struct* source);
// PEM or bare base64: a leading "-----BEGIN CERTIFICATE-----" is skipped, the body runs to the first
// "-----END CERTIFICATE-----" (so the first certificate of a chain file) or to the end, every
// character outside printable ASCII is dropped. The object is changed only when the body decodes.
bool X509_SetBase64(X509Struct* handle, const char* text, int32_t length);
// PEM or bare base64 of exactly one certificate: after the begin marker only CR and LF are dropped,
// and the end marker is cut only when the text ends with it.
bool X509_BuildFromBase64(X509Struct* handle, const char* text, int32_t length);
// A DER file of 1 to 2147483647 bytes; PEM is not accepted here.
bool X509_BuildFromFile(X509Struct* handle, const char* path);

// Reads one field group (see X509Level); true when it is available now.
bool X509_BuildInt(X509Struct* handle, int32_t level);

// The DER bytes, borrowed; (null, 0) for an empty object, which gives false.
bool X509_GetASN1(X509Struct* handle, const uint8_t** bytes, int32_t* length);
// The version field's value (0 for v1, 2 for v3) once any level has been read.
bool X509_GetVersion(X509Struct* handle, int32_t* version);
// notBefore and notAfter in seconds since 1970 UTC (level 3), from UTCTime or GeneralizedTime;
// a date before 1970 is negative, an unreadable one 0.
bool X509_GetValidity(X509Struct* handle, double* notBefore, double* notAfter);
// The signature algorithm's digest (level 1).
bool X509_GetHashInterface(X509Struct* handle, const HashInterfaceStruct** out);
// The public key, borrowed from the certificate (level 5).
bool X509_GetCryptAsymmetricHandle(X509Struct* handle, CryptAsymmetric* out);
// basicConstraints (level 6): whether the subject is a certificate authority and its
// pathLenConstraint, -1 when it has none. A certificate without the extension (every v1 and v2
// certificate) is no authority. A malformed or repeated extension fails the level.
bool X509_GetBasicConstraints(X509Struct* handle, bool* authority, int32_t* pathLength);
// keyUsage (level 6): present false and usage 0 when the certificate has no such extension.
bool X509_GetKeyUsage(X509Struct* handle, bool* present, uint32_t* usage);
// Whether an extension marked critical is one that nothing here reads (level 6): anything but the
// subject alternative name, basic constraints and key usage. False when the level can't be read.
bool X509_GetUnknownCriticalExtension(X509Struct* handle, bool* found);
// Issuer and subject names encoded byte for byte alike (a key rollover or re-keyed authority);
// false also when the names can't be read.
bool X509_IsSelfIssued(X509Struct* handle);
// The field as already read, borrowed; false (null) when it has not been read.
bool X509_GetSubjectHandle(X509Struct* handle, X500* out);
bool X509_GetIssuerHandle(X509Struct* handle, X500* out);
bool X509_GetSerialNumberHandle(X509Struct* handle, const BigInt** out);

// Verifies a signature over a digest with the certificate's key; an RSA signature carries the
// digest in a DigestInfo. MD5 (16-byte) and CRC-32 (4-byte) digests are refused.
bool X509_VerifyDigest(X509Struct* handle, const void* digest, int32_t length, const void* signature,
                       int32_t signatureLength);
// The digest of a Hash object (at most 64 bytes), then X509_VerifyDigest; a Hash bound to MD5 or
// CRC-32 is refused.
bool X509_VerifyHash(X509Struct* handle, void* hash, const void* signature, int32_t signatureLength);
// True when the issuer's key verifies the subject's signature over the subject's tbsCertificate.
bool X509_VerifyIssued(X509Struct* issuer, X509Struct* subject);
bool X509_IsSelfSigned(X509Struct* handle);
// Public-key encryption with the certificate's key.
bool X509_Encrypt(X509Struct* handle, const void* data, int32_t length, void* output, int32_t capacity,
                  int32_t* outLength);

// DER bytes equal byte for byte.
bool X509_Compare(X509Struct* first, X509Struct* second);
// The second certificate's subject equals the first's issuer.
bool X509_CompareIssuer(X509Struct* first, X509Struct* second);
bool X509_CompareByIssuerAndSerialNumber(X509Struct* handle, X500 issuer, const BigInt* serial);
bool X509_CompareBySubjectAndSerialNumber(X509Struct* handle, X500 subject, const BigInt* serial);
// Host-name match (RFC 6125): the certificate's dNSName entries when it has any, else its subject
// CN. A "*" is allowed only as the whole left-most label of a name of at least three labels and
// stands for exactly one label; letters compare without regard to case (ASCII only, no IDNA).
bool X509_CompareSubjectName(X509Struct* handle, const char* host);
// The digest of the DER bytes into the buffer (Hash_QuickDigest).
bool X509_Thumbprint(X509Struct* handle, const HashInterfaceStruct* hashInterface, void* digest,
                     int32_t capacity);
// Writes the DER bytes to a file; true when all were written.
bool X509_Save(X509Struct* handle, const char* path);
// Logs names, serial number and the SHA-1 and SHA-256 thumbprints through X509_Log.
bool X509_Dump(X509Struct* handle);
// Frees the decoded tree; what was read stays, every level not read yet fails from now on.
bool X509_Shrink(X509Struct* handle);

// Logging: X509_Log always reaches the callback (or the debug log); X509_VerboseLog only when the
// verbose level for "X509" allows the level.
CLASS_PRINT_DECLARE_FAMILY(X509);
bool X509_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool X509_GetVerbose(void* handle, bool* on);
