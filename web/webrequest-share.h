// What every transfer of the process shares: one libcurl share handle (cookies, TLS sessions,
// connections, name look-ups), the slot of the trusted-thumbprint store, and the minimum TLS version.
#pragma once

#include <cstdint>
#include <mutex>

typedef void CURL;
typedef void CURLSH;

// The trusted server-certificate thumbprint store lives in the trust floor, which installs a maker
// for it at start-up. While the slot is empty there is no thumbprint cache: every chain is checked.
// IsTrusted and Trust take the server's end-entity certificate (an X509Struct*); a slot without
// them gives no cache either.
struct WebThumbprintStoreSlot {
  void* (*Create)(int32_t compactCount, int32_t trustSeconds);
  void (*Delete)(void* store);
  bool (*IsTrusted)(void* store, void* certificate);
  bool (*Trust)(void* store, void* certificate);
};

// Installs (or with null empties) the thumbprint store maker. A share made already deletes the
// store it had through the slot that made it and takes one from the new slot; a later share makes
// its own when it is made.
bool WebRequestShare_SetThumbprintStoreSlot(const WebThumbprintStoreSlot* slot);
// Installs the trust floor's thumbprint store (core::CertStoreThumbprint) as the maker (start-up
// of the host, before the first transfer makes the share).
bool WebRequestShare_UseThumbprintStore();

namespace core {

class WebRequestShare {
 public:
  // Entries at which the thumbprint store compacts itself, and how long a thumbprint stays trusted.
  static constexpr int32_t kThumbprintCompactCount = 256;
  static constexpr int32_t kThumbprintTrustSeconds = 1800;

  // The instance, made on first use and destroyed at process exit.
  static WebRequestShare& Get();

  CURLSH* GetShareHandle() const { return share_; }
  // The thumbprint store, or null when the trust floor has not installed one.
  void* GetThumbprintStore() const;
  // Deletes the thumbprint store and makes one from the slot installed now (none when it is empty).
  void ReplaceThumbprintStore();
  // False without a store. A certificate the store trusts needs no chain check.
  bool ThumbprintIsTrusted(void* certificate) const;
  bool ThumbprintTrust(void* certificate) const;

  WebRequestShare(const WebRequestShare&) = delete;
  WebRequestShare& operator=(const WebRequestShare&) = delete;

 private:
  WebRequestShare();
  ~WebRequestShare();

  CURLSH* share_ = nullptr;
  // Guards the store and its functions, which a slot installed or emptied replaces.
  mutable std::mutex thumbprintLock_;
  void* thumbprintStore_ = nullptr;
  void (*deleteThumbprintStore_)(void*) = nullptr;
  bool (*thumbprintIsTrusted_)(void*, void*) = nullptr;
  bool (*thumbprintTrust_)(void*, void*) = nullptr;
};

}  // namespace core

// Makes the transfer open its connections close-on-exec, so a program launched during a transfer
// never inherits one (this libcurl opens them without). Every easy handle is set up with it.
void WebRequestShare_OpenSocketsCloseOnExec(CURL* curl);

// The PEM bundle of certificate authorities that server chains are verified against; null restores
// the system's bundle. Process-wide, read when a transfer starts.
bool WebRequestShare_SetCABundle(const char* path);
const char* WebRequestShare_GetCABundle();

// libcurl's TLS version numbers.
constexpr int32_t kTLSVersion10 = 4;
constexpr int32_t kTLSVersion11 = 5;
constexpr int32_t kTLSVersion12 = 6;

// "1.0" -> 4, "1.1" -> 5, "1.2" -> 6, anything else 0 (exact comparison).
int32_t TLS1_VersionTranslate(const char* text);
// Stores the version clamped to 4..6; true.
bool TLS_VersionSetMin(int32_t version);
bool TLS_VersionGetMin(int32_t* version);
