// The request record shared by the files of the web request module (object and settings, transfer
// callbacks and completion).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/memstream.h"
#include "core/meterrw.h"
#include "web/webauthenticate.h"
#include "web/webrequest.h"

namespace webrequest {

// A cookie sent with the request. Host-only cookies (set without a domain) go to that exact host;
// the others to the domain and its subdomains.
struct Cookie {
  std::string name;
  std::string domain;
  std::string value;
  bool hostOnly = false;
};

struct WebRequestStruct {
  ClassHeader header;
  ClassPrint print;
  CURL* curl = nullptr;
  curl_slist* headerList = nullptr;
  MemoryStream body = nullptr;
  MemoryStream responseHeaders = nullptr;
  MemoryStream requestHeaders = nullptr;
  std::unique_ptr<core::WebAuthenticate> serverAuthenticate;
  std::unique_ptr<core::WebAuthenticate> proxyAuthenticate;
  char statusLine[kWebRequestStatusSize] = "";
  std::string url;
  // The URL as log lines and events show it: a user and password given in it stay out of the log.
  std::string displayUrl;
  char outputFileName[kWebRequestFileNameSize] = "";
  char usedProxy[kWebRequestProxySize] = "";
  char appliedProxy[kWebRequestProxySize] = "";
  char proxyList[kWebRequestProxyListSize] = "";
  std::vector<unsigned char> requestBody;
  int32_t uploadPosition = 0;
  int32_t httpCodeOverride = 0;
  int32_t requestType = 0;
  int32_t timeout = 0;
  int32_t stallTimeout = 0;
  int32_t headerLineCount = 0;
  std::atomic<int32_t> errorCode{0};
  std::atomic<int32_t> extendedErrorCode{0};
  int32_t redirectCount = 0;
  int32_t proxyIndex = -1;
  void* proxyResolver = nullptr;
  int64_t contentLength = -1;
  int64_t bodyTotal = 0;
  int64_t bodySizeLimit = 0;
  int64_t fileBytesAccepted = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  MeterRW remoteMeter = nullptr;
  MeterRW localMeter = nullptr;
  void* outputFile = nullptr;
  void* cacheStore = nullptr;
  void* cacheItem = nullptr;
  std::vector<Cookie> cookies;
  // The host a cookie set without a domain is bound to while the URL that sets it is expanded.
  std::string expandingHost;
  bool allowProxy = true;
  bool allowCompressedContent = true;
  bool allowResume = false;
  bool isFileUrl = false;
  bool initialised = false;
  bool reportError = true;
  bool done = false;
  bool cachedResponse = false;
  bool bodyIsText = false;
  bool printHeaders = false;
  // The server (scheme, host and port) whose chain was checked on this load; any other server,
  // including the target of a redirect, is checked again.
  bool certificateVerified = false;
  std::string verifiedServer;
  // The bandwidth share last handed to libcurl (bytes per second, 0 = unlimited).
  int64_t appliedReceiveLimit = 0;
  int64_t appliedSendLimit = 0;
  bool isLocalhost = false;
  CallbackBase headerDoneCallback{};
  CallbackBase fillBodyCallback{};
  CallbackBase doneCallback{};
};

WebRequestStruct* Self(void* handle);

// The bytes of a memory stream (an empty text when it holds none); valid until the next write.
void StreamBytes(MemoryStream stream, const char** data, int32_t* size);
// Completes the output file name from the directory, "Content-Disposition" or the URL's name.
bool CompleteOutputFileName(WebRequestStruct* self);
// The cookie header for the current URL, set on the handle (null when there are no cookies).
void ApplyCookieHeader(WebRequestStruct* self);
// The HTTP code: the override when set, else libcurl's (0 when it has none).
int32_t CurrentHttpCode(WebRequestStruct* self);
// Stores the code only when none is set yet.
void SetErrorOnce(WebRequestStruct* self, int32_t code, int32_t extendedCode);
// The request's side of a finished transfer: libcurl's failure as 994 unless a code is set.
void FinishTransfer(WebRequestStruct* self, CURLcode result);
// Empties what the last attempt left (error, answer, upload position) before the next one.
void ClearForNextAttempt(WebRequestStruct* self);
// After a failure another proxy (or going direct) may cure: the next member of the proxy list is
// chosen and the attempt cleared. False when the failure is of another kind or the list is used up.
bool NextProxyMaybe(WebRequestStruct* self);
// Stores a new URL as WebRequest_SetUrl does after its expansion (proxy choice and credentials
// follow the URL), and empties what the last answer left (streams, status, code override).
void StoreUrl(WebRequestStruct* self, const char* url);
void ResetResponse(WebRequestStruct* self);
// Removes every request header line of that name (without case).
void RemoveHeader(WebRequestStruct* self, const char* name);
// Ends a running proxy discovery (webrequest-redirect.cpp).
void ProxyDetach(WebRequestStruct* self);

// The cache item attached to a transfer (webrequest-cache.cpp): at the end of the response
// headers (false aborts; replayed when a 304 was answered from the item), at completion, and when
// the request lets go of it.
bool CacheHeadersDone(WebRequestStruct* self, int32_t code, bool* replayed);
void CacheCompleted(WebRequestStruct* self);
void CacheDetach(WebRequestStruct* self);
// Forgets which server's chain was checked (a new load or a new target).
void ClearCertificateVerified(WebRequestStruct* self);
// Hooks the chain check and the bandwidth share into the handle.
void SetVerifyOptions(WebRequestStruct* self);

}  // namespace webrequest
