// The one place where the file readers (PE, Mach-O, installer packages) hand a signature to the
// PKCS #7 and certificate layer. The readers parse, hash and check everything up to the signature;
// the layer that verifies signed data against a certificate store installs its entry points here.
// With nothing installed every verification fails closed with a log line: never a silent success.
#pragma once

#include <cstdint>
#include <span>

#include "core/hash.h"

// Feeds the signed content into a Hash object that the verifier has bound to the signer's digest
// algorithm (the shape of PKCS7_Verify's callback). user is the reader's own context.
typedef bool (*CodeSignatureHashFunction)(void* user, void* hash);

struct CodeSignatureVerifier {
  // PKCS7_Verify: signedData is a DER PKCS #7 SignedData; hashContent feeds the content whose digest
  // the signature (Authenticode indirect data or messageDigest attribute) must carry; the signer
  // must be trusted by store through the certificates the blob carries.
  bool (*VerifyContent)(void* store, std::span<const uint8_t> signedData, CodeSignatureHashFunction hashContent,
                        void* user);
  // PKCS7_VerifyDigest: the same over a digest the caller already has; a signature carrying no
  // digest of its own (no signed attributes) is checked over digest as its signed content. A
  // signer whose digest algorithm is MD5 must be refused: installer packages rest their trust on
  // this call.
  bool (*VerifyDigest)(void* store, std::span<const uint8_t> signedData, std::span<const uint8_t> digest);
  // RSA PKCS #1 v1.5 (the digest in a DigestInfo of digestInterface) by the first DER certificate of
  // certificates, which store must trust through the others.
  bool (*VerifyCertificateSignature)(void* store, std::span<const std::span<const uint8_t>> certificates,
                                     std::span<const uint8_t> signature, std::span<const uint8_t> digest,
                                     const HashInterfaceStruct* digestInterface);
};

// Installs the verifier (null removes it); the table must outlive its use.
bool CodeSignature_SetVerifier(const CodeSignatureVerifier* verifier);
bool CodeSignature_HasVerifier();

// Forward to the installed verifier. Without one (or without the slot) they log
// "Signature not verified, no signed-data verifier installed (%s)" with the reader's name at ERROR
// and return false.
bool CodeSignature_VerifyContent(const char* reader, void* store, std::span<const uint8_t> signedData,
                                 CodeSignatureHashFunction hashContent, void* user);
bool CodeSignature_VerifyDigest(const char* reader, void* store, std::span<const uint8_t> signedData,
                                std::span<const uint8_t> digest);
bool CodeSignature_VerifyCertificateSignature(const char* reader, void* store,
                                              std::span<const std::span<const uint8_t>> certificates,
                                              std::span<const uint8_t> signature, std::span<const uint8_t> digest,
                                              const HashInterfaceStruct* digestInterface);
