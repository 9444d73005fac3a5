// The signed-data verifier slot of the file readers: an atomic pointer to the installed table, and
// forwarding calls that refuse when nothing is installed.
#include "crypto/codesignature.h"

#include <atomic>

#include "core/core.h"

namespace {

// The single slot every reader shares: null until CodeSignature_SetVerifier installs a table, and
// null again once it is given null.
std::atomic<const CodeSignatureVerifier*> g_verifier{nullptr};

// The acquire load pairs with the release store in CodeSignature_SetVerifier, so a caller that
// sees the table pointer also sees the function pointers written into the table before it was
// stored.
const CodeSignatureVerifier* CodeSignature_Installed() { return g_verifier.load(std::memory_order_acquire); }

// Always returns false, so each forwarder can return its result directly; a null reader name is
// logged as an empty name.
bool CodeSignature_Refuse(const char* reader) {
  Log_Error("Signature not verified, no signed-data verifier installed (%s)", reader != nullptr ? reader : "");
  return false;
}

}  // namespace

// Replaces the table without waiting for calls already running through the old one; always true.
bool CodeSignature_SetVerifier(const CodeSignatureVerifier* verifier) {
  g_verifier.store(verifier, std::memory_order_release);
  return true;
}

bool CodeSignature_HasVerifier() { return CodeSignature_Installed() != nullptr; }

bool CodeSignature_VerifyContent(const char* reader, void* store, std::span<const uint8_t> signedData,
                                 CodeSignatureHashFunction hashContent, void* user) {
  Debug_CheckPointer(hashContent);
  const CodeSignatureVerifier* verifier = CodeSignature_Installed();
  // A table whose slot is null is refused exactly like no table, so a partly filled table fails
  // closed too.
  if (verifier == nullptr || verifier->VerifyContent == nullptr) return CodeSignature_Refuse(reader);
  return verifier->VerifyContent(store, signedData, hashContent, user);
}

bool CodeSignature_VerifyDigest(const char* reader, void* store, std::span<const uint8_t> signedData,
                                std::span<const uint8_t> digest) {
  const CodeSignatureVerifier* verifier = CodeSignature_Installed();
  if (verifier == nullptr || verifier->VerifyDigest == nullptr) return CodeSignature_Refuse(reader);
  return verifier->VerifyDigest(store, signedData, digest);
}

bool CodeSignature_VerifyCertificateSignature(const char* reader, void* store,
                                              std::span<const std::span<const uint8_t>> certificates,
                                              std::span<const uint8_t> signature, std::span<const uint8_t> digest,
                                              const HashInterfaceStruct* digestInterface) {
  const CodeSignatureVerifier* verifier = CodeSignature_Installed();
  if (verifier == nullptr || verifier->VerifyCertificateSignature == nullptr) return CodeSignature_Refuse(reader);
  return verifier->VerifyCertificateSignature(store, certificates, signature, digest, digestInterface);
}
