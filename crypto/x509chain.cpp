// Certificate chains: ownership of the certificates that came together, lookups by issuer, and the
// recursive trust decision with the constraints an issuer must meet.
#include "crypto/x509chain.h"

#include <algorithm>

#include "core/core.h"
#include "crypto/asn1.h"
#include "crypto/certstore.h"

namespace {

constexpr int32_t kVerboseDetail = 1;
// Issued-by checks one decision may make. Entering a certificate only once bounds the paths, but
// every certificate entered may try every entry of the chain as its issuer; real chains need a few
// dozen checks, and a crafted bag of same-named certificates must not cost minutes.
constexpr int32_t kMaxIssuerChecks = 1024;

// Whether the certificate may sign the one below it, with intermediatesBelow certificates between
// it and the start of the path that its path length must cover. An extension that cannot be read
// leaves it unable to sign.
bool MayIssue(X509Struct* issuer, int32_t intermediatesBelow) {
  bool authority = false;
  int32_t pathLength = -1;
  bool hasKeyUsage = false;
  uint32_t keyUsage = 0;
  if (!X509_GetBasicConstraints(issuer, &authority, &pathLength) || !authority) {
    X509_VerboseLog(issuer, kVerboseDetail, "Issuer is no certificate authority");
    return false;
  }
  if (pathLength >= 0 && intermediatesBelow > pathLength) {
    X509_VerboseLog(issuer, kVerboseDetail, "Issuer path length exceeded (%d > %d)", intermediatesBelow, pathLength);
    return false;
  }
  if (!X509_GetKeyUsage(issuer, &hasKeyUsage, &keyUsage) ||
      (hasKeyUsage && (keyUsage & kX509KeyUsageKeyCertSign) == 0)) {
    X509_VerboseLog(issuer, kVerboseDetail, "Issuer key may not sign certificates");
    return false;
  }
  return true;
}

// A certificate whose critical extension nothing here reads must be refused where the option asks
// for it: its issuer meant the extension to limit the certificate in a way this check can't honour.
bool RefusedForExtensions(X509Struct* certificate, uint32_t options) {
  if ((options & kX509ChainRefuseUnknownCriticalExtensions) == 0) return false;
  bool found = false;
  if (X509_GetUnknownCriticalExtension(certificate, &found) && !found) return false;
  X509_VerboseLog(certificate, kVerboseDetail, "Unknown critical extension refused");
  return true;
}

bool Contains(const std::vector<X509Struct*>& visited, X509Struct* certificate) {
  return std::any_of(visited.begin(), visited.end(), [certificate](X509Struct* seen) {
    return seen == certificate || X509_Compare(seen, certificate);
  });
}

}  // namespace

namespace core {

// What every step of one decision shares.
struct X509Chain::Decision {
  CertStoreInterfaceStruct* store;
  std::vector<X509Struct*>& visited;  // certificates entered as issuers
  int32_t issuerChecksLeft;
};

void X509Chain::Add(X509Struct* certificate, Deleter deleter) { entries_.emplace_back(certificate, std::move(deleter)); }

X509Struct* X509Chain::Find(X500 issuer, const BigInt* serial) const {
  for (const Entry& entry : entries_) {
    if (X509_CompareByIssuerAndSerialNumber(entry.get(), issuer, serial)) return entry.get();
  }
  return nullptr;
}

std::optional<size_t> X509Chain::FindIssuerOf(X509Struct* certificate, size_t start) const {
  for (size_t position = start; position < entries_.size(); position++) {
    if (X509_CompareIssuer(certificate, entries_[position].get())) return position;
  }
  return std::nullopt;
}

bool X509Chain::VerifyX509(X509Struct* certificate, CertStoreInterfaceStruct* store) {
  std::vector<X509Struct*> visited;
  return VerifyX509(certificate, store, visited);
}

bool X509Chain::VerifyX509(X509Struct* certificate, CertStoreInterfaceStruct* store,
                           std::vector<X509Struct*>& visited) {
  Decision decision{store, visited, kMaxIssuerChecks};
  return VerifyPath(certificate, decision, 0);
}

bool X509Chain::VerifyPath(X509Struct* certificate, Decision& decision, int32_t intermediatesBelow) {
  if (RefusedForExtensions(certificate, options_)) return false;
  bool distrust = false;
  const bool trusted = CertStoreInterface_X509IsTrusted(decision.store, certificate, &distrust);
  if (distrust) return false;
  if (trusted) return true;
  // An untrusted self-signed certificate ends the path: nothing above it can vouch for it.
  if (X509_IsSelfSigned(certificate)) return false;
  for (std::optional<size_t> position = FindIssuerOf(certificate, 0); position;
       position = FindIssuerOf(certificate, *position + 1)) {
    X509Struct* issuer = At(*position);
    // A self-issued certificate names itself as its issuer; it is not its own issuer.
    if (issuer == certificate || X509_Compare(issuer, certificate)) continue;
    // Entered already (on this path or on one that failed): entering again could only loop or
    // repeat the same answer.
    if (Contains(decision.visited, issuer)) continue;
    if (decision.issuerChecksLeft-- <= 0) {
      X509_VerboseLog(certificate, kVerboseDetail, "Too many issuer checks");
      return false;
    }
    if (!X509_VerifyIssued(issuer, certificate)) continue;
    if (!MayIssue(issuer, intermediatesBelow)) continue;
    // Marked only once it signed this certificate: a certificate of the same name met earlier
    // (another key of a re-keyed authority) must stay available to the certificates above.
    decision.visited.push_back(issuer);
    // Only intermediates that are not self-issued count against the path lengths above them.
    const int32_t belowNext = intermediatesBelow + (X509_IsSelfIssued(issuer) ? 0 : 1);
    if (VerifyPath(issuer, decision, belowNext)) return true;
  }
  return false;
}

void X509Chain::Reset() { entries_.clear(); }

void X509Chain::Dump() const {
  for (const Entry& entry : entries_) X509_Dump(entry.get());
}

}  // namespace core

namespace {

void DeleteCertificate(X509Struct* certificate) { X509_Delete(&certificate); }

}  // namespace

bool X509Chain_Create(core::X509Chain** out) {
  Debug_CheckPointer(out);
  *out = new core::X509Chain();
  return true;
}

bool X509Chain_Delete(core::X509Chain** handle) {
  Debug_CheckPointer(handle);
  Debug_CheckPointer(*handle);
  delete *handle;
  *handle = nullptr;
  return true;
}

bool X509Chain_Build(core::X509Chain* handle, void* node) {
  Debug_CheckPointer(handle);
  handle->Reset();
  int32_t count = 0;
  ASN1_GetElementCount(node, &count);
  for (int32_t index = 0; index < count; index++) {
    void* element = ASN1_GetElement(node, index);
    int32_t children = 0;
    ASN1_GetElementCount(element, &children);
    if (children == 0) return true;
    X509Struct* certificate = nullptr;
    X509_Create(&certificate);
    if (!X509_Build(certificate, element)) {
      X509_Delete(&certificate);
      handle->Reset();
      return false;
    }
    X509Chain_Move(handle, &certificate);
  }
  return true;
}

bool X509Chain_Move(core::X509Chain* handle, X509Struct** certificate) {
  Debug_CheckPointer(handle);
  Debug_CheckPointer(certificate);
  Debug_CheckPointer(*certificate);
  handle->Add(*certificate, DeleteCertificate);
  *certificate = nullptr;
  return true;
}

bool X509Chain_IssuerAndSerialNumberFind(core::X509Chain* handle, X500 issuer, const BigInt* serial,
                                         X509Struct** certificate) {
  Debug_CheckPointer(handle);
  Debug_CheckPointer(certificate);
  *certificate = handle->Find(issuer, serial);
  return *certificate != nullptr;
}

bool X509Chain_GetFirst(core::X509Chain* handle, X509Struct** certificate) {
  Debug_CheckPointer(handle);
  Debug_CheckPointer(certificate);
  *certificate = handle->Count() > 0 ? handle->At(0) : nullptr;
  return *certificate != nullptr;
}

bool X509Chain_Dump(core::X509Chain* handle) {
  Debug_CheckPointer(handle);
  handle->Dump();
  return true;
}

bool X509Chain_VerifyX509(core::X509Chain* handle, X509Struct* certificate, CertStoreInterfaceStruct* store) {
  Debug_CheckPointer(handle);
  return handle->VerifyX509(certificate, store);
}

bool X509Chain_SetOptions(core::X509Chain* handle, uint32_t options) {
  Debug_CheckPointer(handle);
  handle->SetOptions(options);
  return true;
}
