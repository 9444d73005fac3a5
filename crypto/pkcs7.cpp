// PKCS #7 SignedData: a private copy of the signature, its decoded tree, and the fields of the first
// signer that a verification needs. Every node points into the private copy.
//
// States: empty (PKCS7_Create) -> read (PKCS7_BuildFromBuffer / PKCS7_Build) -> verified as often
// as asked. A build always starts from the empty state, so nothing of an earlier signature (its
// certificates least of all) can take part in the judgement of a later one.
#include "crypto/pkcs7.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <span>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/str.h"
#include "crypto/asn1.h"
#include "crypto/bigint.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

struct PKCS7Struct {
  ClassHeader header;
  ClassPrint print;
  uint32_t version = 0;
  void* contentInfo = nullptr;
  void* content = nullptr;
  core::X509Chain* certificates = nullptr;
  uint32_t signerVersion = 0;
  X500 signerIssuer = nullptr;
  BigInt* signerSerial = nullptr;
  const HashInterfaceStruct* signerHash = nullptr;
  bool hasSigner = false;
  void* authenticatedAttributes = nullptr;
  void* digestEncryptionAlgorithm = nullptr;
  void* encryptedDigest = nullptr;
  void* unauthenticatedAttributes = nullptr;
  void* expectedContentDigest = nullptr;
  void* messageDigest = nullptr;
  bool indirectData = false;  // the expected digest is Authenticode's
  void* tree = nullptr;
  std::vector<uint8_t> der;

  ~PKCS7Struct();
};

namespace {

constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
constexpr uint8_t kContextZeroIdentifier = 0xa0;
constexpr uint8_t kContextOneIdentifier = 0xa1;
// Attributes are signed under their universal SET OF tag, not the [0] they are carried in.
constexpr uint8_t kSetOfIdentifier = 0x31;
constexpr int32_t kDigestBufferSize = 1024;

PKCS7Struct* PKCS7_Self(void* handle) { return Class_CheckTagAs<PKCS7Struct>(handle, kPKCS7Tag, __FILE__, __LINE__); }

bool PKCS7_DeleteFunction(void** handle) { return PKCS7_Delete(reinterpret_cast<PKCS7Struct**>(handle)); }

// Only these may sign: a collision in anything weaker lets a signature be moved to other content.
bool PKCS7_IsSigningDigest(const HashInterfaceStruct* hashInterface) {
  return hashInterface == &SHA1_INTERFACE || hashInterface == &SHA256_INTERFACE || hashInterface == &SHA384_INTERFACE ||
         hashInterface == &SHA512_INTERFACE;
}

// Drops every field of the signature read last; the log record and the empty chain, issuer and
// serial stay.
void PKCS7_Clear(PKCS7Struct* self) {
  self->certificates->Reset();
  X500_Reset(self->signerIssuer);
  BigInt_Reset(self->signerSerial);
  if (self->tree != nullptr) ASN1_Reset(self->tree);
  self->version = 0;
  self->signerVersion = 0;
  self->contentInfo = self->content = nullptr;
  self->signerHash = nullptr;
  self->hasSigner = false;
  self->authenticatedAttributes = self->digestEncryptionAlgorithm = nullptr;
  self->encryptedDigest = self->unauthenticatedAttributes = nullptr;
  self->expectedContentDigest = self->messageDigest = nullptr;
  self->indirectData = false;
  self->der.clear();
  self->der.shrink_to_fit();
}

bool PKCS7_CopyASN1(PKCS7Struct* self, const void* bytes, int32_t length) {
  PKCS7_Clear(self);
  if (bytes == nullptr || length <= 0) return false;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  self->der.assign(begin, begin + length);
  return true;
}

bool PKCS7_HasIdentifier(void* node, uint8_t identifier) {
  uint8_t tag = 0;
  return node != nullptr && ASN1_GetTag(node, &tag) && tag == identifier;
}

// The value that follows oid within node, searched down to depth levels; none when absent.
void* PKCS7_FindValue(void* node, const char* oid, int32_t depth) {
  void* found = nullptr;
  if (!ASN1_Find(node, oid, depth, &found)) return nullptr;
  return found;
}

// The first SignerInfo: version, issuerAndSerialNumber, digestAlgorithm, then the attributes and
// the signature value.
bool PKCS7_ReadSignerInfo(PKCS7Struct* self, void* signerInfo) {
  if (!ASN1_ParseInt32(ASN1_GetElement(signerInfo, 0), &self->signerVersion)) return false;
  void* issuerAndSerial = ASN1_GetElement(signerInfo, 1);
  if (!X500_Build(self->signerIssuer, ASN1_GetElement(issuerAndSerial, 0))) return false;
  if (!ASN1_ParseBigInt(ASN1_GetElement(issuerAndSerial, 1), self->signerSerial)) return false;
  char oid[128];
  if (!ASN1_ParseOid(ASN1_GetElement(ASN1_GetElement(signerInfo, 2), 0), oid, sizeof(oid))) return false;
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!Hash_InterfaceFromOid(oid, &hashInterface) || hashInterface == nullptr) {
    PKCS7_Log(self, "Unsupported signer digest algorithm (%s)", oid);
    return false;
  }
  if (!PKCS7_IsSigningDigest(hashInterface)) {
    PKCS7_Log(self, "Signer digest algorithm refused (%s)", hashInterface->Name);
    return false;
  }
  self->signerHash = hashInterface;
  int32_t position = 3;
  if (PKCS7_HasIdentifier(ASN1_GetElement(signerInfo, position), kContextZeroIdentifier)) {
    self->authenticatedAttributes = ASN1_GetElement(signerInfo, position++);
  }
  self->digestEncryptionAlgorithm = ASN1_GetElement(signerInfo, position++);
  self->encryptedDigest = ASN1_GetElement(signerInfo, position++);
  self->unauthenticatedAttributes = ASN1_GetElement(signerInfo, position);
  if (self->digestEncryptionAlgorithm == nullptr || self->encryptedDigest == nullptr) return false;
  self->hasSigner = true;
  return true;
}

// Where the digest the signer vouches for sits: Authenticode's indirect data, or else the
// messageDigest attribute.
void PKCS7_ReadExpectedDigest(PKCS7Struct* self) {
  if (self->authenticatedAttributes != nullptr) {
    self->messageDigest = ASN1_GetElement(PKCS7_FindValue(self->authenticatedAttributes, kMessageDigestOid, 2), 0);
  }
  void* indirect = nullptr;
  if (ASN1_Find(self->contentInfo, kIndirectDataOid, 1, &indirect)) {
    self->indirectData = true;
    void* digestInfo = ASN1_GetElement(ASN1_GetElement(self->content, 0), 1);
    self->expectedContentDigest = ASN1_GetElement(digestInfo, 1);
  } else {
    self->expectedContentDigest = self->messageDigest;
  }
}

bool PKCS7_BuildInt(PKCS7Struct* self) {
  void* outer = ASN1_GetElement(self->tree, 0);
  void* signedData = ASN1_GetElement(PKCS7_FindValue(outer, kSignedDataOid, 1), 0);
  if (signedData == nullptr) return false;
  if (ASN1_GetType(ASN1_GetElement(signedData, 0)) != ASN1_TYPE_INTEGER ||
      !ASN1_ParseInt32(ASN1_GetElement(signedData, 0), &self->version)) {
    return false;
  }
  self->contentInfo = ASN1_GetElement(signedData, 2);
  if (ASN1_GetType(self->contentInfo) != ASN1_TYPE_SEQUENCE ||
      ASN1_GetType(ASN1_GetElement(self->contentInfo, 0)) != ASN1_TYPE_OBJECT_IDENTIFIER) {
    return false;
  }
  self->content = ASN1_GetElement(self->contentInfo, 1);
  int32_t position = 3;
  void* element = ASN1_GetElement(signedData, position);
  if (PKCS7_HasIdentifier(element, kContextZeroIdentifier)) {
    if (!X509Chain_Build(self->certificates, element)) {
      PKCS7_Log(self, "Certificate set unreadable");
      return false;
    }
    element = ASN1_GetElement(signedData, ++position);
  }
  if (PKCS7_HasIdentifier(element, kContextOneIdentifier)) element = ASN1_GetElement(signedData, ++position);
  void* firstSigner = ASN1_GetElement(element, 0);
  if (firstSigner != nullptr && !PKCS7_ReadSignerInfo(self, firstSigner)) return false;
  PKCS7_ReadExpectedDigest(self);
  return true;
}

bool PKCS7_DigestsEqual(const uint8_t* first, const uint8_t* second, int32_t length) {
  return CRYPTO_memcmp(first, second, static_cast<size_t>(length)) == 0;
}

// The signed attributes under the tag they were signed with.
bool PKCS7_VerifyHeader(PKCS7Struct* self, X509Struct* signer) {
  const uint8_t* bytes = ASN1_GetNodePtr(self->authenticatedAttributes);
  const int32_t size = ASN1_GetNodeSize(self->authenticatedAttributes);
  if (bytes == nullptr || size <= 0) return false;
  std::vector<uint8_t> attributes(bytes, bytes + size);
  attributes[0] = kSetOfIdentifier;
  return PKCS7_VerifyData(self, signer, attributes.data(), size);
}

// Authenticode: the indirect data (SpcIndirectDataContent's contents octets) is what the
// messageDigest attribute covers, or with no attributes what the signature covers directly.
bool PKCS7_VerifyIndirectData(PKCS7Struct* self, X509Struct* signer) {
  void* indirect = ASN1_GetElement(self->content, 0);
  if (indirect == nullptr) return false;
  const uint8_t* value = ASN1_GetValuePtr(indirect);
  const int32_t size = ASN1_GetValueSize(indirect);
  if (value == nullptr && size != 0) return false;
  if (self->authenticatedAttributes == nullptr) return PKCS7_VerifyData(self, signer, value, size);
  uint8_t digest[HASH_MAXSIZE];
  const int32_t digestSize = self->signerHash->DigestSize;
  if (self->messageDigest == nullptr || ASN1_GetValueSize(self->messageDigest) != digestSize ||
      !Hash_QuickDigest(self->signerHash, value, size, digest, sizeof(digest))) {
    return false;
  }
  return PKCS7_DigestsEqual(ASN1_GetValuePtr(self->messageDigest), digest, digestSize);
}

bool PKCS7_VerifyContentDigest(PKCS7Struct* self, X509Struct* signer, const uint8_t* digest) {
  const int32_t signerSize = self->signerHash->DigestSize;
  const int32_t contentSize = ASN1_GetValueSize(self->expectedContentDigest);
  if (signerSize != contentSize) {
    PKCS7_Log(self, "Digest size doesn't match content hash size (%d:%d)", signerSize, contentSize);
    return false;
  }
  if (self->authenticatedAttributes != nullptr && !PKCS7_VerifyHeader(self, signer)) {
    PKCS7_Log(self, "Failed to verify header");
    return false;
  }
  if (self->indirectData && !PKCS7_VerifyIndirectData(self, signer)) {
    PKCS7_Log(self, "Verification failed");
    return false;
  }
  if (!PKCS7_DigestsEqual(ASN1_GetValuePtr(self->expectedContentDigest), digest, signerSize)) {
    PKCS7_Log(self, "Verification failed");
    return false;
  }
  return true;
}

// The dump of an untrusted chain belongs with the signature's own lines, wherever they go.
void PKCS7_RouteChainLog(PKCS7Struct* self) {
  void* user = nullptr;
  ClassPrintLogCallback callback = nullptr;
  if (!PKCS7_GetLogCallback(self, &user, &callback) || callback == nullptr) return;
  for (size_t index = 0; index < self->certificates->Count(); index++) {
    X509_SetLogCallback(self->certificates->At(index), user, callback);
  }
}

// What the bytes handed to a verification are when the signature carries no digest to compare
// them with (no signed attributes, no Authenticode indirect data).
enum class SignedBytes {
  kContent,        // the signed content itself, hashed here with the signer's algorithm
  kContentDigest,  // the signer-algorithm digest of the signed content, made by the caller
};

// The signer must be known, trusted by the store through the carried certificates, and its
// signature must hold over what it signed: the signed attributes or indirect data carrying a
// digest that bytes must equal, or else bytes themselves (see SignedBytes).
bool PKCS7_VerifyInt(PKCS7Struct* self, CertStoreInterfaceStruct* store, const uint8_t* bytes, int32_t length,
                     SignedBytes uncarried) {
  if (!self->hasSigner || self->signerHash == nullptr) {
    PKCS7_Log(self, "Missing signer info hash type");
    return false;
  }
  // Only a digest is compared over the signer's digest size; signed content may be of any length
  // (an installer package signs its 20-byte checksum with SHA-256 too).
  const bool bytesAreDigest = self->expectedContentDigest != nullptr || uncarried == SignedBytes::kContentDigest;
  if (bytesAreDigest && self->signerHash->DigestSize > length) {
    PKCS7_Log(self, "Digest shorter than the signer digest (%d:%d)", self->signerHash->DigestSize, length);
    return false;
  }
  if (self->encryptedDigest == nullptr) {
    PKCS7_Log(self, "Missing encrypted digest");
    return false;
  }
  X509Struct* signer = nullptr;
  if (!X509Chain_IssuerAndSerialNumberFind(self->certificates, self->signerIssuer, self->signerSerial, &signer)) {
    PKCS7_Log(self, "Signer info certificate not found in chain");
    return false;
  }
  if (!X509Chain_VerifyX509(self->certificates, signer, store)) {
    PKCS7_Log(self, "Unable to verify certificate chain");
    PKCS7_RouteChainLog(self);
    X509Chain_Dump(self->certificates);
    return false;
  }
  if (self->expectedContentDigest != nullptr) return PKCS7_VerifyContentDigest(self, signer, bytes);
  const bool verified = uncarried == SignedBytes::kContent
                            ? PKCS7_VerifyData(self, signer, bytes, length)
                            : length == self->signerHash->DigestSize &&
                                  X509_VerifyDigest(signer, bytes, length, ASN1_GetValuePtr(self->encryptedDigest),
                                                    ASN1_GetValueSize(self->encryptedDigest));
  if (!verified) {
    PKCS7_Log(self, "Verification failed");
    return false;
  }
  return true;
}

}  // namespace

PKCS7Struct::~PKCS7Struct() {
  if (tree != nullptr) ASN1_Release(&tree);
  if (certificates != nullptr) X509Chain_Delete(&certificates);
  if (signerIssuer != nullptr) X500_Release(&signerIssuer);
  if (signerSerial != nullptr) BigInt_Delete(&signerSerial);
}

CLASS_PRINT_DEFINE_FAMILY(PKCS7, PKCS7_Self, print, "PKCS7");

bool PKCS7_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  PKCS7Struct* self = PKCS7_Self(handle);
  if (!PKCS7_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool PKCS7_GetVerbose(void* handle, bool* on) {
  PKCS7Struct* self = PKCS7_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool PKCS7_Create(PKCS7Struct** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(PKCS7Struct, kPKCS7Tag, PKCS7_DeleteFunction, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "PKCS7", __FILE__, __LINE__);
  ASN1_Create(&self->tree);
  X509Chain_Create(&self->certificates);
  X500_Create(&self->signerIssuer);
  BigInt_Create(&self->signerSerial);
  *out = self;
  return true;
}

CLASS_LIFECYCLE_DEFINE(PKCS7, PKCS7Struct, PKCS7_Self);

bool PKCS7_BuildFromBuffer(PKCS7Struct* handle, const void* bytes, int32_t length) {
  PKCS7Struct* self = PKCS7_Self(handle);
  if (!PKCS7_CopyASN1(self, bytes, length)) return false;
  if (!ASN1_Decode(self->tree, self->der.data(), length) || !PKCS7_BuildInt(self)) {
    PKCS7_Clear(self);
    return false;
  }
  return true;
}

bool PKCS7_Build(PKCS7Struct* handle, void* node) {
  return PKCS7_BuildFromBuffer(handle, ASN1_GetNodePtr(node), ASN1_GetNodeSize(node));
}

bool PKCS7_Verify(PKCS7Struct* handle, CertStoreInterfaceStruct* store, PKCS7HashCallback hashContent, void* user) {
  PKCS7Struct* self = PKCS7_Self(handle);
  Debug_CheckPointer(hashContent);
  if (self->signerHash == nullptr) {
    PKCS7_Log(self, "Missing essential information");
    return false;
  }
  uint8_t digest[kDigestBufferSize];
  Debug_AssertText(self->signerHash->DigestSize < static_cast<int32_t>(std::size(digest)),
                   "PKCS7->SignedData.SignerInfo.HashInterface->DigestSize < countof(Digest)", "PKCS7 digest overflow");
  void* hash = nullptr;
  Hash_Create(&hash);
  core::ScopedCoreHandle releaseHash(hash);
  Hash_SetInterface(hash, self->signerHash);
  if (!hashContent(user, hash)) {
    PKCS7_Log(self, "Hash process failed");
    return false;
  }
  const int32_t size = Hash_GetDigestSize(hash);
  if (size <= 0 || !Hash_GetDigest(hash, digest, sizeof(digest))) {
    PKCS7_Log(self, "Get digest failed");
    return false;
  }
  // What came out is already the digest of the signed content: a signature that carries no
  // digest of its own is checked over it directly, since hashing it again would check the
  // signature over the digest of a digest.
  return PKCS7_VerifyInt(self, store, digest, size, SignedBytes::kContentDigest);
}

bool PKCS7_VerifyDigest(PKCS7Struct* handle, CertStoreInterfaceStruct* store, const void* digest, int32_t length) {
  PKCS7Struct* self = PKCS7_Self(handle);
  Debug_CheckPointer(digest);
  return PKCS7_VerifyInt(self, store, static_cast<const uint8_t*>(digest), length, SignedBytes::kContent);
}

bool PKCS7_VerifyData(PKCS7Struct* handle, X509Struct* signer, const void* bytes, int32_t length) {
  PKCS7Struct* self = PKCS7_Self(handle);
  if (self->signerHash == nullptr || self->encryptedDigest == nullptr) return false;
  uint8_t digest[HASH_MAXSIZE];
  if (!Hash_QuickDigest(self->signerHash, bytes, length, digest, sizeof(digest))) {
    PKCS7_Log(self, "Header hash generate failed");
    return false;
  }
  if (!X509_VerifyDigest(signer, digest, self->signerHash->DigestSize, ASN1_GetValuePtr(self->encryptedDigest),
                         ASN1_GetValueSize(self->encryptedDigest))) {
    PKCS7_Log(self, "Header verify signature failed");
    return false;
  }
  return true;
}

bool PKCS7_Save(PKCS7Struct* handle, const char* path) {
  PKCS7Struct* self = PKCS7_Self(handle);
  Debug_CheckPointer(path);
  if (self->der.empty()) return false;
  ASN1SaveResult result = ASN1_SaveFile(self->der.data(), static_cast<int32_t>(self->der.size()), path);
  if (result == ASN1SaveResult::kOpenFailed) PKCS7_Log(self, "Unable to open file (%s)", path);
  return result == ASN1SaveResult::kSaved;
}

// ---------------------------------------------------------------------------------------------
// The program-file readers' verifier
// ---------------------------------------------------------------------------------------------

namespace {

// The readers hand over bytes of any size; the handles take 32-bit lengths.
bool PKCS7_FitsLength(std::span<const uint8_t> bytes) { return bytes.size() <= 0x7fffffff; }

CertStoreInterfaceStruct* PKCS7_StoreOf(void* store) {
  if (store == nullptr) Log_Error("Signature not verified, no certificate store given");
  return static_cast<CertStoreInterfaceStruct*>(store);
}

// A read signature for one verification; none when the bytes don't read.
struct ScopedSignature {
  PKCS7Struct* handle = nullptr;
  explicit ScopedSignature(std::span<const uint8_t> signedData) {
    PKCS7_Create(&handle);
    if (!PKCS7_FitsLength(signedData) ||
        !PKCS7_BuildFromBuffer(handle, signedData.data(), static_cast<int32_t>(signedData.size()))) {
      Log_Error("Signed data unreadable (%d bytes)",
                static_cast<int32_t>(std::min<size_t>(signedData.size(), 0x7fffffff)));
      PKCS7_Delete(&handle);
    }
  }
  ~ScopedSignature() {
    if (handle != nullptr) PKCS7_Delete(&handle);
  }
  ScopedSignature(const ScopedSignature&) = delete;
  ScopedSignature& operator=(const ScopedSignature&) = delete;
};

bool PKCS7_CodeVerifyContent(void* store, std::span<const uint8_t> signedData, CodeSignatureHashFunction hashContent,
                             void* user) {
  CertStoreInterfaceStruct* certificateStore = PKCS7_StoreOf(store);
  if (certificateStore == nullptr) return false;
  ScopedSignature signature(signedData);
  return signature.handle != nullptr && PKCS7_Verify(signature.handle, certificateStore, hashContent, user);
}

bool PKCS7_CodeVerifyDigest(void* store, std::span<const uint8_t> signedData, std::span<const uint8_t> digest) {
  CertStoreInterfaceStruct* certificateStore = PKCS7_StoreOf(store);
  if (certificateStore == nullptr || !PKCS7_FitsLength(digest) || digest.empty()) return false;
  ScopedSignature signature(signedData);
  return signature.handle != nullptr &&
         PKCS7_VerifyDigest(signature.handle, certificateStore, digest.data(), static_cast<int32_t>(digest.size()));
}

// A bare signature by the first certificate, trusted through the others.
bool PKCS7_CodeVerifyCertificateSignature(void* store, std::span<const std::span<const uint8_t>> certificates,
                                          std::span<const uint8_t> signature, std::span<const uint8_t> digest,
                                          const HashInterfaceStruct* digestInterface) {
  CertStoreInterfaceStruct* certificateStore = PKCS7_StoreOf(store);
  if (certificateStore == nullptr || certificates.empty() || digestInterface == nullptr) return false;
  if (!PKCS7_IsSigningDigest(digestInterface)) {
    Log_Error("Signature digest algorithm refused (%s)", digestInterface->Name);
    return false;
  }
  if (static_cast<int32_t>(digest.size()) != digestInterface->DigestSize || !PKCS7_FitsLength(signature)) return false;
  for (std::span<const uint8_t> der : certificates) {
    if (!PKCS7_FitsLength(der)) return false;
  }
  core::X509Chain chain;
  for (size_t index = 1; index < certificates.size(); index++) {
    X509Struct* certificate = nullptr;
    X509_Create(&certificate);
    if (!X509_BuildFromBuffer(certificate, certificates[index].data(),
                              static_cast<int32_t>(certificates[index].size()))) {
      X509_Delete(&certificate);
      return false;
    }
    X509Chain_Move(&chain, &certificate);
  }
  X509Struct* signer = nullptr;
  X509_Create(&signer);
  core::ScopedCoreHandle releaseSigner(signer);
  if (!X509_BuildFromBuffer(signer, certificates[0].data(), static_cast<int32_t>(certificates[0].size()))) return false;
  if (!chain.VerifyX509(signer, certificateStore)) {
    Log_Error("Unable to verify certificate chain");
    return false;
  }
  return X509_VerifyDigest(signer, digest.data(), static_cast<int32_t>(digest.size()), signature.data(),
                           static_cast<int32_t>(signature.size()));
}

constexpr CodeSignatureVerifier kPKCS7Verifier = {
    .VerifyContent = PKCS7_CodeVerifyContent,
    .VerifyDigest = PKCS7_CodeVerifyDigest,
    .VerifyCertificateSignature = PKCS7_CodeVerifyCertificateSignature,
};

}  // namespace

bool PKCS7_InstallCodeSignatureVerifier() { return CodeSignature_SetVerifier(&kPKCS7Verifier); }
