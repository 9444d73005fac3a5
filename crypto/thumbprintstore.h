// The thumbprint certificate store: trusts certificates by the digest of their DER bytes, from a
// permanent set of pinned thumbprints and a bounded cache of recently verified certificates that
// expire (the web-request share keeps one so a TLS server verified once is not verified again).
//
// Pinned thumbprints are asked before the cache, so a pinned certificate stays trusted when its
// cache entry has expired; an expired entry is removed when it is found. The object has no lock:
// calls on one instance must not overlap; only the reference count may be used from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/core-class.h"
#include "crypto/certstore.h"

struct HashInterfaceStruct;

namespace core {

class CertStoreThumbprint : public Trackable {
 public:
  // Seconds on a monotonic clock; Time_GetCurrent unless a test supplies its own.
  typedef double (*Clock)();

  static constexpr uint32_t kDefaultMaxEntries = 256;
  static constexpr uint32_t kDefaultLifetimeSeconds = 1800;

  // The reference count starts at 1.
  CertStoreThumbprint(uint32_t maxEntries, uint32_t lifetimeSeconds, Clock clock = nullptr);
  ~CertStoreThumbprint();
  CertStoreThumbprint(const CertStoreThumbprint&) = delete;
  CertStoreThumbprint& operator=(const CertStoreThumbprint&) = delete;

  void AddRef();
  // The last release destroys the store; clears *store in every case.
  static void Release(CertStoreThumbprint** store);
  // A new reference to the store, then its interface (give it back with CertStoreInterface_Release).
  CertStoreInterfaceStruct* GetInterfaceHandle();

  // The certificate's own-digest thumbprint pinned or live in the cache; with otherDigests also
  // any other known digest pinned. *distrust is always cleared: this store never distrusts.
  bool IsTrusted(X509Struct* certificate, bool otherDigests, bool* distrust);
  // Caches the thumbprint until now plus the lifetime; an entry already present keeps its expiry.
  bool Trust(X509Struct* certificate);
  // Pins raw thumbprint bytes.
  bool TrustForever(const void* bytes, int32_t length);
  // Pins every standard-Base64 thumbprint text of a dictionary or list; true when one was added.
  bool TrustDictionary(void* dictionary);

  void SetLogCallback(void* user, ClassPrintLogCallback function);
  bool Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  size_t CachedCount() const { return cache_.size(); }
  size_t PinnedCount() const { return pinned_.size(); }

 private:
  double Now() const;
  void Compact(double now);

  std::atomic<int32_t> references_{1};
  ClassPrint print_{};
  CertStoreInterfaceStruct* interface_ = nullptr;
  uint32_t maxEntries_;
  uint32_t lifetimeSeconds_;
  Clock clock_;
  std::unordered_set<std::string> pinned_;
  std::unordered_map<std::string, double> cache_;  // thumbprint -> expiry
};

}  // namespace core

// Plain entries. Create makes a store of 256 entries and 1800 seconds.
bool CertStoreThumbprint_Create(core::CertStoreThumbprint** store);
bool CertStoreThumbprint_Release(core::CertStoreThumbprint** store);
CertStoreInterfaceStruct* CertStoreThumbprint_GetInterfaceHandle(core::CertStoreThumbprint* store);
bool CertStoreThumbprint_TrustDictionary(core::CertStoreThumbprint* store, void* dictionary);
bool CertStoreThumbprint_SetLogCallback(core::CertStoreThumbprint* store, void* user, ClassPrintLogCallback function);
