// The thumbprint certificate store: pinned digests of DER bytes and an expiring cache of the
// certificates verified lately, answered through the certificate-store interface.
#include "crypto/thumbprintstore.h"

#include <string_view>

#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/time.h"
#include "crypto/certstore-internal.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

namespace {

// The digests a pinned thumbprint may have been taken with, besides the certificate's own.
const HashInterfaceStruct* const kKnownHashInterfaces[] = {&SHA1_INTERFACE, &SHA256_INTERFACE, &SHA384_INTERFACE,
                                                           &SHA512_INTERFACE};

// Decoded thumbprint texts longer than the largest digest are not thumbprints.
constexpr int32_t kThumbprintDecodeSize = 64;

// Every callback is registered with the store itself as its user pointer, so the pointer is
// checked and then cast back to the store.
core::CertStoreThumbprint* StoreOf(void* user) {
  Debug_CheckPointer(user);
  return static_cast<core::CertStoreThumbprint*>(user);
}

// The digest of the certificate's DER bytes; empty when it cannot be taken.
std::string Thumbprint(X509Struct* certificate, const HashInterfaceStruct* hashInterface) {
  std::string digest(static_cast<size_t>(hashInterface->DigestSize), '\0');
  if (!X509_Thumbprint(certificate, hashInterface, digest.data(), hashInterface->DigestSize)) return std::string();
  return digest;
}

// The interface path always passes otherDigests as true. A pin taken with any of the known digests
// therefore trusts the certificate, not only a pin taken with its own signature digest.
bool ThumbprintIsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
  return StoreOf(user)->IsTrusted(certificate, true, distrust);
}

// *key is cleared first, so every failing path leaves the caller without a key. Only the first
// certificate of the header's chain is checked, against this same interface, and the caller
// receives its own reference to that certificate's public key.
bool ThumbprintIsTrustedJWS(CertStoreInterfaceStruct* interface, void*, void* header, CryptAsymmetric* key, bool*) {
  *key = nullptr;
  core::X509Chain chain;
  if (!CertStore_ChainFromHeader(header, &chain)) return false;
  X509Struct* first = chain.At(0);
  if (!chain.VerifyX509(first, interface)) return false;
  CryptAsymmetric publicKey = nullptr;
  if (!X509_GetCryptAsymmetricHandle(first, &publicKey) || publicKey == nullptr) return false;
  *key = CryptAsymmetric_AddRef(publicKey);
  return true;
}

// The interface's reference and the store's reference are one count, so each AddRef through the
// interface keeps the whole store alive.
bool ThumbprintAddRef(CertStoreInterfaceStruct*, void* user) {
  StoreOf(user)->AddRef();
  return true;
}

// The caller's interface pointer is cleared before the reference is dropped. When it is the last
// reference, the destructor frees the interface memory that the pointer referred to.
bool ThumbprintRelease(CertStoreInterfaceStruct** interface, void* user) {
  *interface = nullptr;
  core::CertStoreThumbprint* store = StoreOf(user);
  core::CertStoreThumbprint::Release(&store);
  return true;
}

}  // namespace

namespace core {

// The clock falls back to Time_GetCurrent when none is given. The interface is allocated
// zero-filled and stacked before its four callbacks are set, each with this store as its user
// pointer.
CertStoreThumbprint::CertStoreThumbprint(uint32_t maxEntries, uint32_t lifetimeSeconds, Clock clock)
    : maxEntries_(maxEntries), lifetimeSeconds_(lifetimeSeconds), clock_(clock != nullptr ? clock : Time_GetCurrent) {
  ClassPrint_Setup(&print_, instanceId_, "CertStoreThumbprint", __FILE__, __LINE__);
  void* memory = Memory_AllocInt(CertStoreInterface_SizeOf(), kMemoryZeroFill, __FILE__, __LINE__);
  CertStoreInterface_Stack(memory);
  interface_ = static_cast<CertStoreInterfaceStruct*>(memory);
  CertStoreInterface_SetX509IsTrustedCallback(interface_, this, ThumbprintIsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(interface_, this, ThumbprintIsTrustedJWS);
  CertStoreInterface_SetAddRefCallback(interface_, this, ThumbprintAddRef);
  CertStoreInterface_SetReleaseCallback(interface_, this, ThumbprintRelease);
}

// Unstacking comes before the free, so the interface is taken down while its memory is still
// valid.
CertStoreThumbprint::~CertStoreThumbprint() {
  CertStoreInterface_Unstack(interface_);
  Memory_FreeInt(interface_, CertStoreInterface_SizeOf(), __FILE__, __LINE__);
  interface_ = nullptr;
}

void CertStoreThumbprint::AddRef() {
  // fetch_add returns the count before the increment. A previous value of 0 means the store was
  // already released and is being revived.
  int32_t previous = references_.fetch_add(1);
  Debug_Assert(previous > 0, "Reference added to a released store");
}

void CertStoreThumbprint::Release(CertStoreThumbprint** store) {
  Debug_CheckPointer(store);
  CertStoreThumbprint* self = *store;
  Debug_CheckPointer(self);
  *store = nullptr;
  // fetch_sub also returns the previous count. Only the call that takes it from 1 to 0 deletes the
  // store, so two threads releasing at once never both delete.
  if (self->references_.fetch_sub(1) == 1) delete self;
}

// Each handle given out carries its own reference. The interface's release callback
// (ThumbprintRelease) gives it back.
CertStoreInterfaceStruct* CertStoreThumbprint::GetInterfaceHandle() {
  AddRef();
  return interface_;
}

double CertStoreThumbprint::Now() const { return clock_(); }

// The thumbprint is always taken with the certificate's own signature digest first. The lookup
// fails whenever that digest cannot be found or computed, even if a pin exists for another digest.
bool CertStoreThumbprint::IsTrusted(X509Struct* certificate, bool otherDigests, bool* distrust) {
  Debug_CheckPointer(certificate);
  Debug_CheckPointer(distrust);
  *distrust = false;
  const HashInterfaceStruct* own = nullptr;
  if (!X509_GetHashInterface(certificate, &own) || own == nullptr) return false;
  const std::string thumbprint = Thumbprint(certificate, own);
  if (thumbprint.empty()) return false;

  bool cachedAndLive = false;
  auto cached = cache_.find(thumbprint);
  if (cached != cache_.end()) {
    // An entry counts as live only while its expiry is strictly later than now. An entry expiring
    // exactly now is treated as expired, the same rule Compact uses with <=.
    cachedAndLive = cached->second > Now();
    if (!cachedAndLive) cache_.erase(cached);
  }
  // A pin outranks the cache: its expiry must never make a pinned certificate untrusted.
  if (pinned_.count(thumbprint) != 0 || cachedAndLive) return true;
  if (!otherDigests) return false;
  // Each other known digest means hashing the whole DER again. The certificate's own digest is
  // skipped because the first lookup already tried it.
  for (const HashInterfaceStruct* other : kKnownHashInterfaces) {
    if (other == own) continue;
    const std::string otherThumbprint = Thumbprint(certificate, other);
    if (!otherThumbprint.empty() && pinned_.count(otherThumbprint) != 0) return true;
  }
  return false;
}

// Expired entries are dropped first. If the cache is still at or above maxEntries, entries are
// erased in unordered_map order (not by age) until there is room for one more. Example: 256 live
// entries with a limit of 256 lose one entry, leaving 255, and the insert that follows brings the
// count back to 256.
void CertStoreThumbprint::Compact(double now) {
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    entry = entry->second <= now ? cache_.erase(entry) : std::next(entry);
  }
  while (!cache_.empty() && cache_.size() >= maxEntries_) cache_.erase(cache_.begin());
}

bool CertStoreThumbprint::Trust(X509Struct* certificate) {
  Debug_CheckPointer(certificate);
  const HashInterfaceStruct* own = nullptr;
  if (!X509_GetHashInterface(certificate, &own) || own == nullptr) return false;
  const std::string thumbprint = Thumbprint(certificate, own);
  if (thumbprint.empty()) return false;
  const double now = Now();
  // Compacting only when full keeps lookups free of scans.
  if (cache_.size() >= maxEntries_) Compact(now);
  // emplace leaves an existing entry untouched, so trusting a certificate again does not extend
  // its expiry.
  cache_.emplace(thumbprint, now + static_cast<double>(lifetimeSeconds_));
  return true;
}

bool CertStoreThumbprint::TrustForever(const void* bytes, int32_t length) {
  Debug_CheckPointer(bytes);
  // The bytes are copied into the set as a string. Pinning the same bytes twice still returns
  // true.
  if (length <= 0) return false;
  pinned_.emplace(static_cast<const char*>(bytes), static_cast<size_t>(length));
  return true;
}

bool CertStoreThumbprint::TrustDictionary(void* dictionary) {
  Debug_CheckPointer(dictionary);
  bool added = false;
  void* item = nullptr;
  // Iteration stops at the first step that reports no more items or yields a null item.
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* text = nullptr;
    int32_t length = 0;
    // Items that hold no buffer, such as nested containers, are skipped silently.
    if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) || text == nullptr) continue;
    // A copy of the text is kept only for the log messages, since the text itself need not be
    // terminated.
    const std::string value(text, static_cast<size_t>(length));
    uint8_t decoded[kThumbprintDecodeSize] = {};
    int32_t count = 0;
    if (!Base64_Decode(text, length, decoded, sizeof decoded, &count)) {
      Log("Unable to decode certificate base64 thumbprint (%s)", value.c_str());
      continue;
    }
    const HashInterfaceStruct* hashInterface = nullptr;
    // The decoded length alone selects the digest. A text whose length is not a known digest size
    // is logged and skipped rather than pinned under a wrong algorithm.
    if (!Hash_InterfaceFromDigestSize(count, &hashInterface) || hashInterface == nullptr) {
      Log("Unable to detect hash for base64 thumbprint (%s)", value.c_str());
      continue;
    }
    // TrustForever is called before the || so every valid item is pinned. The result turns true
    // once any item is pinned, including one that was already present.
    added = TrustForever(decoded, hashInterface->DigestSize) || added;
  }
  return added;
}

void CertStoreThumbprint::SetLogCallback(void* user, ClassPrintLogCallback function) {
  ClassPrint_SetLogCallback(&print_, user, function);
}

// The store's own log callback is used when one is set. Otherwise the message goes to the general
// log at error level.
bool CertStoreThumbprint::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = print_.LogCallback != nullptr
                    ? ClassPrint_VLog(&print_, 0, format, arguments)
                    : Log_VPrintInt(kLogLevelError, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace core

// The new store holds one reference, which belongs to the caller and is given back with
// CertStoreThumbprint_Release.
bool CertStoreThumbprint_Create(core::CertStoreThumbprint** store) {
  Debug_CheckPointer(store);
  *store = new core::CertStoreThumbprint(core::CertStoreThumbprint::kDefaultMaxEntries,
                                         core::CertStoreThumbprint::kDefaultLifetimeSeconds);
  return true;
}

bool CertStoreThumbprint_Release(core::CertStoreThumbprint** store) {
  Debug_CheckPointer(store);
  // A null store pointer gives false without touching any count.
  if (*store == nullptr) return false;
  core::CertStoreThumbprint::Release(store);
  return true;
}

// The returned interface holds its own reference, independent of the caller's reference to the
// store.
CertStoreInterfaceStruct* CertStoreThumbprint_GetInterfaceHandle(core::CertStoreThumbprint* store) {
  Debug_CheckPointer(store);
  return store->GetInterfaceHandle();
}

bool CertStoreThumbprint_TrustDictionary(core::CertStoreThumbprint* store, void* dictionary) {
  Debug_CheckPointer(store);
  return store->TrustDictionary(dictionary);
}

bool CertStoreThumbprint_SetLogCallback(core::CertStoreThumbprint* store, void* user, ClassPrintLogCallback function) {
  Debug_CheckPointer(store);
  store->SetLogCallback(user, function);
  return true;
}
