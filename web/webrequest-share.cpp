// The process-wide libcurl share handle with the thumbprint store beside it, and the TLS floor that
// every transfer asks for.
#include "web/webrequest-share.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "crypto/thumbprintstore.h"

namespace {

std::atomic<int32_t> g_tlsVersionMin{kTLSVersion10};
std::atomic<void* (*)(int32_t, int32_t)> g_thumbprintCreate{nullptr};
std::atomic<void (*)(void*)> g_thumbprintDelete{nullptr};
std::atomic<bool (*)(void*, void*)> g_thumbprintIsTrusted{nullptr};
std::atomic<bool (*)(void*, void*)> g_thumbprintTrust{nullptr};

std::mutex g_caBundleLock;
std::string g_caBundle = kPlatformSystemTrustFile;

// The share once made, so that a slot installed or emptied later reaches it.
std::atomic<core::WebRequestShare*> g_share{nullptr};

curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  int descriptor = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return descriptor >= 0 ? descriptor : CURL_SOCKET_BAD;
}

}  // namespace

void WebRequestShare_OpenSocketsCloseOnExec(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenCloseOnExecSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
}

bool WebRequestShare_SetCABundle(const char* path) {
  std::lock_guard<std::mutex> hold(g_caBundleLock);
  g_caBundle = path != nullptr ? path : kPlatformSystemTrustFile;
  return true;
}

const char* WebRequestShare_GetCABundle() {
  // Set at start-up (or by a test) before transfers run; the text stays valid until the next set.
  std::lock_guard<std::mutex> hold(g_caBundleLock);
  return g_caBundle.c_str();
}

bool WebRequestShare_SetThumbprintStoreSlot(const WebThumbprintStoreSlot* slot) {
  g_thumbprintCreate.store(slot != nullptr ? slot->Create : nullptr);
  g_thumbprintDelete.store(slot != nullptr ? slot->Delete : nullptr);
  g_thumbprintIsTrusted.store(slot != nullptr ? slot->IsTrusted : nullptr);
  g_thumbprintTrust.store(slot != nullptr ? slot->Trust : nullptr);
  if (core::WebRequestShare* share = g_share.load()) share->ReplaceThumbprintStore();
  return true;
}

namespace {

void* CreateThumbprintStore(int32_t compactCount, int32_t trustSeconds) {
  return new core::CertStoreThumbprint(static_cast<uint32_t>(std::max(compactCount, 0)),
                                       static_cast<uint32_t>(std::max(trustSeconds, 0)));
}

void DeleteThumbprintStore(void* store) {
  auto* thumbprintStore = static_cast<core::CertStoreThumbprint*>(store);
  core::CertStoreThumbprint::Release(&thumbprintStore);
}

// Only the certificate's own digest counts for a server: other digests are not tried.
bool ThumbprintIsTrusted(void* store, void* certificate) {
  bool distrust = false;
  return static_cast<core::CertStoreThumbprint*>(store)->IsTrusted(static_cast<X509Struct*>(certificate), false,
                                                                    &distrust);
}

bool ThumbprintTrust(void* store, void* certificate) {
  return static_cast<core::CertStoreThumbprint*>(store)->Trust(static_cast<X509Struct*>(certificate));
}

}  // namespace

bool WebRequestShare_UseThumbprintStore() {
  static constexpr WebThumbprintStoreSlot kThumbprintSlot = {.Create = CreateThumbprintStore,
                                                             .Delete = DeleteThumbprintStore,
                                                             .IsTrusted = ThumbprintIsTrusted,
                                                             .Trust = ThumbprintTrust};
  return WebRequestShare_SetThumbprintStoreSlot(&kThumbprintSlot);
}

namespace core {

WebRequestShare& WebRequestShare::Get() {
  static WebRequestShare instance;
  return instance;
}

WebRequestShare::WebRequestShare() {
  curl_global_init(CURL_GLOBAL_ALL);
  share_ = curl_share_init();
  // No lock functions: every transfer on the share is driven from one thread.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  ReplaceThumbprintStore();
  g_share.store(this);
}

// The store goes with the slot that made it, not with the share: the share lasts as long as the
// process, while the floor behind the slot stops before the memory layer counts what is left, and
// the store's blocks must go back while that layer still counts them.
void WebRequestShare::ReplaceThumbprintStore() {
  std::lock_guard<std::mutex> hold(thumbprintLock_);
  if (thumbprintStore_ != nullptr && deleteThumbprintStore_ != nullptr) deleteThumbprintStore_(thumbprintStore_);
  thumbprintStore_ = nullptr;
  deleteThumbprintStore_ = nullptr;
  thumbprintIsTrusted_ = nullptr;
  thumbprintTrust_ = nullptr;
  auto create = g_thumbprintCreate.load();
  if (create == nullptr) return;
  thumbprintStore_ = create(kThumbprintCompactCount, kThumbprintTrustSeconds);
  deleteThumbprintStore_ = g_thumbprintDelete.load();
  thumbprintIsTrusted_ = g_thumbprintIsTrusted.load();
  thumbprintTrust_ = g_thumbprintTrust.load();
}

void* WebRequestShare::GetThumbprintStore() const {
  std::lock_guard<std::mutex> hold(thumbprintLock_);
  return thumbprintStore_;
}

bool WebRequestShare::ThumbprintIsTrusted(void* certificate) const {
  std::lock_guard<std::mutex> hold(thumbprintLock_);
  return thumbprintStore_ != nullptr && thumbprintIsTrusted_ != nullptr &&
         thumbprintIsTrusted_(thumbprintStore_, certificate);
}

bool WebRequestShare::ThumbprintTrust(void* certificate) const {
  std::lock_guard<std::mutex> hold(thumbprintLock_);
  return thumbprintStore_ != nullptr && thumbprintTrust_ != nullptr && thumbprintTrust_(thumbprintStore_, certificate);
}

WebRequestShare::~WebRequestShare() {
  g_share.store(nullptr);
  curl_share_cleanup(share_);
  curl_global_cleanup();
  if (thumbprintStore_ != nullptr && deleteThumbprintStore_ != nullptr) deleteThumbprintStore_(thumbprintStore_);
}

}  // namespace core

int32_t TLS1_VersionTranslate(const char* text) {
  Debug_CheckPointer(text);
  if (String_Compare(text, "1.0")) return kTLSVersion10;
  if (String_Compare(text, "1.1")) return kTLSVersion11;
  if (String_Compare(text, "1.2")) return kTLSVersion12;
  return 0;
}

bool TLS_VersionSetMin(int32_t version) {
  g_tlsVersionMin.store(std::clamp(version, kTLSVersion10, kTLSVersion12));
  return true;
}

bool TLS_VersionGetMin(int32_t* version) {
  Debug_CheckPointer(version);
  *version = g_tlsVersionMin.load();
  return true;
}
