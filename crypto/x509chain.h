// Certificate chains: the certificates that came with a signature or a connection, owned by the
// chain, and the trust decision over them (a store trusts the certificate, or the chain holds an
// issuer that signed it, may sign certificates and is itself trusted the same way).
//
// Trust rules beyond the issuer's signature: an issuer must be a certificate authority
// (basicConstraints cA true), its keyUsage, when present, must allow keyCertSign, and its
// pathLenConstraint must cover the intermediates below it in the path that are not self-issued.
// Explicit distrust from the store ends a path at any level, and a decision enters each
// certificate (told apart by its bytes, not its name) at most once, so issuers that name each other
// cannot loop while a self-issued link between two keys of one authority (a key rollover) still
// leads on to the other key. Validity dates are never compared with the clock (code signatures
// outlive their certificates). A chain judging a TLS server refuses certificates with critical
// extensions it does not read (kX509ChainRefuseUnknownCriticalExtensions); code-signing chains
// leave that option off, as platform signing certificates carry critical extensions of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/x509.h"

struct BigInt;
struct CertStoreInterfaceStruct;

// Options of a chain's trust decisions.
constexpr uint32_t kX509ChainRefuseUnknownCriticalExtensions = 1u << 0;

namespace core {

class X509Chain {
 public:
  typedef std::function<void(X509Struct*)> Deleter;

  X509Chain() = default;
  X509Chain(const X509Chain&) = delete;
  X509Chain& operator=(const X509Chain&) = delete;
  ~X509Chain() { Reset(); }

  // Appends the certificate; the chain owns it until it is reset or destroyed, when the deleter is
  // called with it.
  void Add(X509Struct* certificate, Deleter deleter);
  // The first certificate with that issuer and serial number, or none.
  X509Struct* Find(X500 issuer, const BigInt* serial) const;
  // The position of the first entry from start on whose subject is the certificate's issuer.
  std::optional<size_t> FindIssuerOf(X509Struct* certificate, size_t start) const;
  // True when the store trusts the certificate or a path of issuers from this chain leads to a
  // certificate it trusts. The certificate need not be in the chain.
  bool VerifyX509(X509Struct* certificate, CertStoreInterfaceStruct* store);
  // The same with the list of certificates already visited, shared by every step of one decision.
  bool VerifyX509(X509Struct* certificate, CertStoreInterfaceStruct* store, std::vector<X509Struct*>& visited);
  // kX509Chain* options for the decisions that follow; none by default. Reset keeps them.
  void SetOptions(uint32_t options) { options_ = options; }
  uint32_t Options() const { return options_; }
  // Destroys every entry.
  void Reset();
  // X509_Dump of every certificate in order.
  void Dump() const;

  size_t Count() const { return entries_.size(); }
  X509Struct* At(size_t position) const { return entries_[position].get(); }

 private:
  typedef std::unique_ptr<X509Struct, Deleter> Entry;

  struct Decision;

  // intermediatesBelow counts the certificates from this one down to, not including, the one the
  // decision started with, leaving out self-issued ones: what the issuer's path length must cover.
  bool VerifyPath(X509Struct* certificate, Decision& decision, int32_t intermediatesBelow);

  std::vector<Entry> entries_;
  uint32_t options_ = 0;
};

}  // namespace core

// Plain functions over a chain handle.
bool X509Chain_Create(core::X509Chain** out);
// Destroys every entry, frees the chain and clears the handle.
bool X509Chain_Delete(core::X509Chain** handle);
// Empties the chain, then adds one certificate per element of a SET OF Certificate node; an element
// that is not constructed ends the walk successfully. A certificate that fails to build empties
// the chain and fails.
bool X509Chain_Build(core::X509Chain* handle, void* node);
// Appends the certificate (deleted with X509_Delete) and clears the caller's handle.
bool X509Chain_Move(core::X509Chain* handle, X509Struct** certificate);
// As Find; the certificate stays owned by the chain. False (none) when nothing matches.
bool X509Chain_IssuerAndSerialNumberFind(core::X509Chain* handle, X500 issuer, const BigInt* serial,
                                         X509Struct** certificate);
// The first certificate added; false (none) for an empty chain.
bool X509Chain_GetFirst(core::X509Chain* handle, X509Struct** certificate);
bool X509Chain_Dump(core::X509Chain* handle);
bool X509Chain_VerifyX509(core::X509Chain* handle, X509Struct* certificate, CertStoreInterfaceStruct* store);
// As SetOptions.
bool X509Chain_SetOptions(core::X509Chain* handle, uint32_t options);
