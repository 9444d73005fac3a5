// The request's answers to a finished transfer that is not yet the end: redirects it follows
// itself (libcurl never follows one), and the proxy it goes through, chosen from the system's
// list for the URL and advanced after a network failure.
//
// Proxy states: nothing known (index -1, list empty) -> discovery running
// (WebRequest_ShouldWaitForProxy) -> a member in use -> the next member (WebRequest_ProxyMaybeNext)
// ... -> exhausted (list emptied, index -1). A new URL returns to the first state.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/core.h"
#include "core/str.h"
#include "web/proxy-resolver.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest-internal.h"
#include "web/webrequest.h"

using webrequest::Self;
using webrequest::WebRequestStruct;

namespace {

constexpr int32_t kRedirectLimit = 4;
// Headers that carry the caller's credentials or session; they never follow a redirect to a host
// of another owner.
constexpr const char* kSecureHeaderList[] = {"Authorization", "X-API-Key", "Cookie"};

bool IsFollowedRedirect(int32_t code) { return code == 301 || code == 302 || code == 303 || code == 307; }

bool IsWebScheme(const char* url) { return URL_CompareProtocol(url, "http") || URL_CompareProtocol(url, "https"); }

// Same host, or one registrable domain (a.example.com and b.example.com); never by the last two
// labels alone, which would tie every x.co.uk together.
bool SameOwner(const char* from, const char* to) {
  return URL_CompareHostsWithoutPort(from, to) || URL_CompareRegistrableDomains(from, to);
}

void DropSecureHeaders(WebRequestStruct* self) {
  for (const char* name : kSecureHeaderList) webrequest::RemoveHeader(self, name);
  curl_easy_setopt(self->curl, CURLOPT_HTTPHEADER, self->headerList);
}

bool HttpsProxySupported() {
  static const bool supported = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) != 0;
  return supported;
}

// The proxy for the transfer (null: direct). False when there is no choice to make: no list, an
// empty one, or the list is used up.
bool GetProxy(WebRequestStruct* self, const char** proxy, bool next, bool* wait) {
  *proxy = nullptr;
  *wait = false;
  if (!next && self->proxyIndex != -1) {
    if (self->usedProxy[0] != 0) *proxy = self->usedProxy;
    return true;
  }
  if (self->proxyList[0] != 0) {
    self->proxyIndex++;
  } else {
    if (self->proxyResolver == nullptr) {
      if (!proxy_resolver_create(&self->proxyResolver)) return false;
      if (!proxy_resolver_get_proxies_for_url(self->proxyResolver, self->url.c_str())) {
        proxy_resolver_delete(&self->proxyResolver);
        return false;
      }
    }
    if (!proxy_resolver_wait(self->proxyResolver, 0)) {
      *wait = true;
      return true;
    }
    proxy_resolver_get_list(self->proxyResolver, self->proxyList, sizeof self->proxyList);
    proxy_resolver_delete(&self->proxyResolver);
    self->proxyIndex = 0;
    self->usedProxy[0] = 0;
    if (self->proxyList[0] == 0) {
      if (WebRequest_IsVerboseLevel(self, 0)) WebRequest_Log(self, "Next proxy is DIRECT");
      return false;
    }
    if (WebRequest_IsVerboseLevel(self, 0))
      WebRequest_Log(self, "Proxy list retrieved: %s", String_ScrubbedUrls(self->proxyList).c_str());
  }
  char member[kWebRequestProxySize] = "";
  if (!String_ListGetMember(self->proxyList, ',', true, self->proxyIndex, member, sizeof member)) {
    self->proxyList[0] = 0;
    self->proxyIndex = -1;
    self->usedProxy[0] = 0;
    return false;
  }
  if (member[0] == 0 || String_CompareWithoutCase(member, "direct://")) {
    self->usedProxy[0] = 0;
    WebRequest_Log(self, "Next proxy is DIRECT");
    return true;
  }
  if (String_CompareLengthWithoutCase(member, "https://", 8) && !HttpsProxySupported()) {
    std::string plain = std::string("http://") + (member + 8);
    String_CopyLength(member, plain.c_str(), sizeof member);
  }
  String_CopyLength(self->usedProxy, member, sizeof self->usedProxy);
  WebRequest_Log(self, "Next proxy %s", String_ScrubbedUrls(self->usedProxy).c_str());
  *proxy = self->usedProxy;
  return true;
}

void SetCurlProxy(WebRequestStruct* self, const char* proxy) {
  if (proxy != nullptr && String_CompareWithoutCase(proxy, self->appliedProxy) && self->appliedProxy[0] != 0) return;
  // An empty proxy text (not null) keeps libcurl from taking one from the environment: the choice
  // is ours alone.
  curl_easy_setopt(self->curl, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  curl_easy_setopt(self->curl, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(self->curl, CURLOPT_PROXYPASSWORD, nullptr);
  String_CopyLength(self->appliedProxy, proxy != nullptr ? proxy : "", sizeof self->appliedProxy);
}

}  // namespace

namespace webrequest {

void ProxyDetach(WebRequestStruct* self) {
  if (self->proxyResolver != nullptr) proxy_resolver_delete(&self->proxyResolver);
}

}  // namespace webrequest

bool WebRequest_RedirectMaybe(void* request) {
  WebRequestStruct* self = Self(request);
  int32_t code = webrequest::CurrentHttpCode(self);
  char* location = nullptr;
  if (!IsFollowedRedirect(code) || curl_easy_getinfo(self->curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr || location[0] == 0) {
    return false;
  }
  std::string target(location);
  if (++self->redirectCount > kRedirectLimit) {
    WebRequest_Log(self, "Redirect limit reached [%d > %d]", self->redirectCount, kRedirectLimit);
    WebRequest_SetErrorCode(request, kWebGetErrorRedirectLimit, 0);
    return false;
  }
  // Only web pages redirect: a Location naming a local file or another protocol would let a
  // server read or reach what the caller never asked for.
  if (!IsWebScheme(target.c_str())) {
    WebRequest_Log(self, "Redirect refused [%s]", String_ScrubbedUrls(target).c_str());
    WebRequest_SetErrorCode(request, kWebGetErrorRedirectLimit, 0);
    return false;
  }
  if (!WebGet_Authorize(target.c_str())) {
    WebRequest_Log(self, "Redirect not authorized [%s]", String_ScrubbedUrls(target).c_str());
    WebRequest_SetErrorCode(request, kWebGetErrorValidation, 0);
    return false;
  }
  if (code != 307) curl_easy_setopt(self->curl, CURLOPT_HTTPGET, 1L);
  self->uploadPosition = 0;
  curl_easy_setopt(self->curl, CURLOPT_URL, target.c_str());
  if (!SameOwner(self->url.c_str(), target.c_str())) DropSecureHeaders(self);
  webrequest::StoreUrl(self, target.c_str());
  self->isLocalhost = URL_IsLocalhost(target.c_str());
  webrequest::ApplyCookieHeader(self);
  webrequest::ResetResponse(self);
  return true;
}

bool WebRequest_ShouldWaitForProxy(void* request) {
  WebRequestStruct* self = Self(request);
  if (!self->allowProxy) return false;
  bool discovering = self->proxyIndex == -1;
  const char* proxy = nullptr;
  bool wait = false;
  if (!GetProxy(self, &proxy, false, &wait)) {
    // Nothing to choose from: the transfer goes direct, never through the environment's proxy.
    SetCurlProxy(self, nullptr);
    return false;
  }
  if (wait) return true;
  if (discovering && !WebRequest_Init(request, nullptr)) return false;
  SetCurlProxy(self, proxy);
  return false;
}

bool WebRequest_ProxyMaybeNext(void* request) {
  WebRequestStruct* self = Self(request);
  if (!self->allowProxy) return false;
  const char* proxy = nullptr;
  bool wait = false;
  if (!GetProxy(self, &proxy, true, &wait) || wait) return false;
  SetCurlProxy(self, proxy);
  return true;
}
