// The web request object: settings, the libcurl easy handle and the start of a transfer, plus the
// easy-interface runner that carries one request on the calling thread.
//
// States: created -> configured -> initialised (WebRequest_Init) -> transferring -> done
// (WebRequest_SetIsDone) -> reset (WebRequest_Reset) and reused, or deleted.
#include "web/webrequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/core.h"
#include "core/str.h"
#include "core/time.h"
#include "core/unittest.h"
#include "web/proxy-resolver.h"
#include "web/url.h"
#include "web/webauthenticate.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-cache.h"
#include "web/webrequest-asyncfile.h"
#include "web/webrequest-internal.h"
#include "web/webrequest-share.h"

using webrequest::WebRequestStruct;

namespace {

// WebRequest_Create puts this line first in every new header list; WebRequest_SetHeaderValue with
// replace set can swap it for another Accept-Language line.
constexpr char kDefaultAcceptLanguage[] = "Accept-Language: en-us, en;q=0.9";
// Cookie logs print this mask in place of the cookie value, so values never reach the log.
constexpr char kCookieValueMask[] = "****";
// Only web protocols are ever spoken; file URLs go through the file emulation of the callbacks.
constexpr char kWebProtocols[] = "http,https";
// Chosen only when the stored URL is a file URL; redirects stay limited to kWebProtocols in
// SetFixedOptions, so a redirect can never lead to a file.
constexpr char kFileProtocols[] = "file";
// How often the easy runner looks again at a proxy discovery or a transfer it waits for.
constexpr std::chrono::milliseconds kPollPause{10};

// Installed as the error callback of the async output file, with the request as user. The
// compare-exchange against 0 keeps whichever error code was set first, so a write failure does not
// hide an earlier transfer error.
void FileErrorHandler(void* user, int32_t code, int32_t extendedCode) {
  auto* self = static_cast<WebRequestStruct*>(user);
  int32_t expected = 0;
  self->errorCode.compare_exchange_strong(expected, code);
  self->extendedErrorCode.store(extendedCode);
}

bool HeaderLineMatches(const char* line, std::string_view name) {
  return strlen(line) > name.size() &&
         String_CompareLengthWithoutCase(line, name.data(), static_cast<int32_t>(name.size())) &&
         line[name.size()] == ':';
}

// Removes every line of the list that carries the header.
curl_slist* RemoveHeaderLines(curl_slist* list, std::string_view name) {
  // A new list is built from copies of the kept lines and the old one is freed, so any pointer
  // into the old list goes stale. Callers must store the result and point the handle at it again.
  curl_slist* kept = nullptr;
  for (curl_slist* entry = list; entry != nullptr; entry = entry->next) {
    if (!HeaderLineMatches(entry->data, name)) kept = curl_slist_append(kept, entry->data);
  }
  curl_slist_free_all(list);
  return kept;
}

// The buffer starts empty, so a URL with no host yields an empty string, and CookieMatchesHost
// turns that into no match.
std::string HostOf(const char* url) {
  char host[kURLHostBufferSize] = "";
  URL_ParseHostWithoutPort(url, host, sizeof host);
  return host;
}

// A cookie's domain matches the host itself or a subdomain of it, on a label boundary.
bool CookieMatchesHost(const webrequest::Cookie& cookie, const std::string& host) {
  // A cookie or host with nothing to compare never matches.
  if (cookie.domain.empty() || host.empty()) return false;
  // Host-only cookies, stored when no domain is given, need the exact host (case aside) and never
  // reach subdomains.
  if (cookie.hostOnly) return String_CompareWithoutCase(cookie.domain.c_str(), host.c_str());
  // Leading dots are dropped, so ".example.com" and "example.com" behave the same; a domain made
  // only of dots matches nothing.
  std::string_view domain(cookie.domain);
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  if (host.size() == domain.size()) return String_CompareWithoutCase(host.c_str(), std::string(domain).c_str());
  // The host needs at least one character more than the domain, so there is room for the dot that
  // marks the label boundary.
  if (host.size() < domain.size() + 1) return false;
  size_t start = host.size() - domain.size();
  return host[start - 1] == '.' && String_CompareWithoutCase(host.c_str() + start, std::string(domain).c_str());
}

// String_Expand calls this for each macro key; only "Cookie" and "Header" with an argument are
// handled, and any other key is reported as not handled.
bool RequestExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size) {
  bool isCookie = String_CompareWithoutCase(name, "Cookie");
  bool isHeader = String_CompareWithoutCase(name, "Header");
  if ((!isCookie && !isHeader) || argument == nullptr) return false;
  // A handled macro expands to nothing: it only changes the request's cookies or headers.
  if (size > 0) output[0] = 0;
  std::string_view text(argument);
  // The split is at the first comma only. "sid,a,b" gives key "sid" and value "a,b", while "sid"
  // alone gives an empty value; for a cookie that already exists, an empty value deletes it.
  size_t comma = text.find(',');
  std::string key(text.substr(0, comma));
  std::string value(comma == std::string_view::npos ? "" : text.substr(comma + 1));
  if (isCookie) {
    WebRequest_CookieSet(user, key.c_str(), value.c_str(), "");
  } else {
    // Header macros replace any line of the same name.
    WebRequest_SetHeaderValue(user, key.c_str(), value.c_str(), true);
  }
  return true;
}

// Scheme and host (without case) decide whether a proxy chosen for the old URL still serves.
bool SameSchemeAndHost(const std::string& a, const char* b) {
  char schemeA[32] = "";
  char schemeB[32] = "";
  URL_ParseProtocol(a.c_str(), schemeA, sizeof schemeA);
  URL_ParseProtocol(b, schemeB, sizeof schemeB);
  // Both the scheme and the host must agree, so moving from http to https on the same host still
  // drops the proxy choice.
  return String_CompareWithoutCase(schemeA, schemeB) && URL_CompareHosts(a.c_str(), b);
}

// Empties the proxy used and the candidate list and sets the index to -1, so the next attempt
// starts its proxy choice over.
void ClearProxyChoice(WebRequestStruct* self) {
  self->usedProxy[0] = 0;
  self->proxyList[0] = 0;
  self->proxyIndex = -1;
}

// Only the server user name and password options are cleared on the handle; both authenticators
// are reset, so the next challenge starts fresh.
void ResetCredentials(WebRequestStruct* self) {
  curl_easy_setopt(self->curl, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(self->curl, CURLOPT_PASSWORD, nullptr);
  if (self->serverAuthenticate) self->serverAuthenticate->Reset();
  if (self->proxyAuthenticate) self->proxyAuthenticate->Reset();
}

// Stores a new URL. Paths and queries are case-sensitive, so any difference makes a new URL and
// drops the credentials; the proxy choice stays while scheme and host are the same.
void SetUrlInternal(WebRequestStruct* self, const char* url) {
  // Setting the same string again changes nothing, so proxy choice, credentials and certificate
  // state all survive.
  if (self->url == url) return;
  // Worked out before the URL is overwritten, because it compares the old URL with the new one;
  // the first URL, set while the field is still empty, never keeps a proxy.
  bool keepProxy = !self->url.empty() && SameSchemeAndHost(self->url, url);
  self->url = url;
  // The scrub call appends, so the display copy is emptied first.
  self->displayUrl.clear();
  String_AppendScrubbedUrls(&self->displayUrl, self->url);
  // This flag picks the allowed protocols in SetFixedOptions and causes FinishTransfer to check
  // the file result.
  self->isFileUrl = URL_CompareProtocol(url, "file");
  // A new target (a redirect among them) shows its own chain.
  webrequest::ClearCertificateVerified(self);
  if (!keepProxy) ClearProxyChoice(self);
  ResetCredentials(self);
}

// Runs at every Init and before every retry, so headers, body and status always describe the
// latest attempt only.
void ResetResponseState(WebRequestStruct* self) {
  MemoryStream_DiscardAll(self->requestHeaders);
  MemoryStream_DiscardAll(self->responseHeaders);
  MemoryStream_DiscardAll(self->body);
  MemoryStream_SetAutoGrow(self->requestHeaders, true);
  MemoryStream_SetAutoGrow(self->responseHeaders, true);
  MemoryStream_SetMaxCapacity(self->body, 0);
  self->statusLine[0] = 0;
  // Dropping the override hands the HTTP code back to libcurl for the new attempt.
  self->httpCodeOverride = 0;
  self->bodyTotal = 0;
  self->fileBytesAccepted = 0;
  self->headerLineCount = 0;
}

void SetRangeAndCompression(WebRequestStruct* self) {
  // SetByteRange refuses negative values, so this branch means start and end are both 0, which
  // means no range.
  if (self->rangeStart < 1 && self->rangeEnd < 1) {
    curl_easy_setopt(self->curl, CURLOPT_TRANSFER_ENCODING, 0L);
    // An empty string makes libcurl offer every encoding it supports and decode the answer; a null
    // pointer turns decoding off.
    curl_easy_setopt(self->curl, CURLOPT_ACCEPT_ENCODING, self->allowCompressedContent ? "" : nullptr);
    return;
  }
  // A range goes out as a Range header in every case: libcurl's resume option would refuse a whole
  // answer itself, where the request's own checks decide (a whole answer starts the file over).
  char range[64];
  // Start 100 with end 199 gives "100-199"; start 100 with end 0 gives the open "100-"; start 0
  // with end 50 gives "0-50".
  if (self->rangeEnd > 0) {
    String_Print(range, sizeof range, "%lld-%lld", static_cast<long long>(self->rangeStart),
                 static_cast<long long>(self->rangeEnd));
  } else {
    String_Print(range, sizeof range, "%lld-", static_cast<long long>(self->rangeStart));
  }
  curl_easy_setopt(self->curl, CURLOPT_RANGE, range);
  // With a range, compression is asked for only as a transfer encoding, and content encoding is
  // switched off on the next line.
  if (self->allowCompressedContent) curl_easy_setopt(self->curl, CURLOPT_TRANSFER_ENCODING, 1L);
  curl_easy_setopt(self->curl, CURLOPT_ACCEPT_ENCODING, nullptr);
}

// libcurl rewinds the body when it sends it again (an authentication round trip).
int SeekUpload(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<WebRequestStruct*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > static_cast<curl_off_t>(self->requestBody.size())) {
    return CURL_SEEKFUNC_FAIL;
  }
  self->uploadPosition = static_cast<int32_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void SetMethod(WebRequestStruct* self) {
  // POST and PUT with an empty body break out of the switch and are sent as a plain GET.
  bool hasBody = !self->requestBody.empty();
  switch (self->requestType) {
    case kWebGetRequestPost:
      if (!hasBody) break;
      // libcurl does not copy POSTFIELDS, so requestBody must not change between Init and the end
      // of the transfer.
      curl_easy_setopt(self->curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(self->requestBody.size()));
      curl_easy_setopt(self->curl, CURLOPT_POSTFIELDS, self->requestBody.data());
      return;
    case kWebGetRequestPut:
      if (!hasBody) break;
      // A PUT streams the body through the read callback; the seek callback below lets libcurl
      // rewind it.
      curl_easy_setopt(self->curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(self->curl, CURLOPT_INFILESIZE, static_cast<long>(self->requestBody.size()));
      curl_easy_setopt(self->curl, CURLOPT_READFUNCTION, WebRequest_CurlReadCallback);
      curl_easy_setopt(self->curl, CURLOPT_READDATA, self);
      curl_easy_setopt(self->curl, CURLOPT_SEEKFUNCTION, SeekUpload);
      curl_easy_setopt(self->curl, CURLOPT_SEEKDATA, self);
      // Every PUT starts reading its body from the first byte.
      self->uploadPosition = 0;
      return;
    // DELETE and OPTIONS only change the method word; no body is attached here.
    case kWebGetRequestDelete:
      curl_easy_setopt(self->curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      return;
    case kWebGetRequestHead:
      curl_easy_setopt(self->curl, CURLOPT_NOBODY, 1L);
      return;
    case kWebGetRequestOptions:
      curl_easy_setopt(self->curl, CURLOPT_CUSTOMREQUEST, "OPTIONS");
      return;
    default:
      break;
  }
  // Reached by GET, by POST or PUT without a body, and by any other type value.
  curl_easy_setopt(self->curl, CURLOPT_HTTPGET, 1L);
}

void SetConditionalTime(WebRequestStruct* self, const char* lastModified) {
  double time = 0;
  // Only GET and HEAD become conditional. A lastModified string from the caller beats the cached
  // item's time, which is used only when the item should be stored.
  bool conditional = self->requestType == kWebGetRequestGet || self->requestType == kWebGetRequestHead;
  if (conditional && lastModified != nullptr && lastModified[0] != 0) {
    Time_ParseStringEncoded(lastModified, &time);
  } else if (conditional && self->cacheItem != nullptr && WebCacheItem_ShouldStore(self->cacheItem)) {
    time = WebCacheItem_GetLastModifiedTime(self->cacheItem);
  }
  // A time below one second, including the 0 left by a failed parse, sends no condition at all.
  if (conditional && time >= 1) {
    curl_easy_setopt(self->curl, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(time));
    curl_easy_setopt(self->curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
  } else {
    curl_easy_setopt(self->curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
  }
}

// Failures another proxy (or going direct) may cure: no name, no connection, no answer in time.
bool IsProxyCurable(WebRequestStruct* self) {
  // Only network errors qualify, and among them only the four libcurl codes below; HTTP answers
  // and TLS failures never switch proxy.
  if (self->errorCode.load() != kWebGetErrorNetwork) return false;
  int32_t curlCode = self->extendedErrorCode.load();
  return curlCode == CURLE_COULDNT_RESOLVE_PROXY || curlCode == CURLE_COULDNT_RESOLVE_HOST ||
         curlCode == CURLE_COULDNT_CONNECT || curlCode == CURLE_OPERATION_TIMEDOUT;
}

// Runs after curl_easy_reset in every Init, because the reset wipes these options along with all
// the rest.
void SetFixedOptions(WebRequestStruct* self) {
  CURL* curl = self->curl;
  // CERTINFO keeps the server chain readable for the request's own verification; FILETIME asks for
  // the server's modification time.
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
  // VERBOSE sends libcurl's trace to WebRequest_CurlDebugCallback below, not to stderr.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  // NOSIGNAL keeps libcurl's name lookups from using signals, which is needed when transfers run
  // on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WebRequest_CurlHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WebRequest_CurlDebugCallback);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, self);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, WebRequest_CurlResolverStartCallback);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, self);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kWebRequestBufferSize));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, self->headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, self);
  // An empty file name turns on libcurl's cookie engine without reading any file; the share handle
  // below holds the cookies across requests.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_SHARE, core::WebRequestShare::Get().GetShareHandle());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, WebGet_GetConnectionReuse() ? 0L : 1L);
  WebRequestShare_OpenSocketsCloseOnExec(curl);
  // Server chains are checked by the request itself against the certificate stores.
  webrequest::SetVerifyOptions(self);
  // No application protocol is negotiated: every transfer speaks HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
  // Redirects are never followed by libcurl; the runner calls WebRequest_RedirectMaybe after each
  // transfer.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  const char* protocols = self->isFileUrl ? kFileProtocols : kWebProtocols;
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  // The write callback is chosen from the output file name as it stands at Init, so naming a file
  // after Init only counts at the next Init.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   self->outputFileName[0] != 0 ? WebRequest_CurlWriteFileCallback : WebRequest_CurlWriteCallback);
}

}  // namespace

namespace webrequest {

// Each public entry point passes its handle through this tag check before touching the struct.
WebRequestStruct* Self(void* handle) {
  return Class_CheckTagAs<WebRequestStruct>(handle, kWebRequestTag, __FILE__, __LINE__);
}

// Callers always get a non-null pointer: an empty stream, or one with no pointer, yields "" and
// size 0.
void StreamBytes(MemoryStream stream, const char** data, int32_t* size) {
  void* pointer = nullptr;
  *data = "";
  *size = 0;
  if (MemoryStream_GetUsed(stream) <= 0 || !MemoryStream_GetPointer(stream, &pointer) || pointer == nullptr) return;
  *data = static_cast<const char*>(pointer);
  *size = MemoryStream_GetUsed(stream);
  MemoryStream_ReleasePointer(stream, &pointer);
}

// Cookies reach the handle only here, during Init, so cookies changed after Init wait for the next
// Init.
void ApplyCookieHeader(WebRequestStruct* self) {
  std::string host = HostOf(self->url.c_str());
  char header[kWebRequestCookieHeaderSize] = "";
  for (const Cookie& cookie : self->cookies) {
    if (CookieMatchesHost(cookie, host)) {
      String_PrintCat(header, sizeof header, "%s=%s; ", cookie.name.c_str(), cookie.value.c_str());
    }
  }
  // Two matching cookies give "a=1; b=2; ", which is trimmed to "a=1; b=2".
  String_TrimRightChars(header, " ;");
  // libcurl copies string options, so the local buffer may end. With no match, null removes any
  // Cookie header left from an earlier host.
  curl_easy_setopt(self->curl, CURLOPT_COOKIE, header[0] != 0 ? header : nullptr);
}

int32_t CurrentHttpCode(WebRequestStruct* self) {
  // An override set with WebRequest_SetHttpCode beats libcurl until ResetResponseState clears it;
  // before any answer libcurl reports 0.
  if (self->httpCodeOverride != 0) return self->httpCodeOverride;
  long code = 0;
  curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int32_t>(code);
}

// The first nonzero code sticks. Later calls change neither it nor its extended code, so the
// earliest cause of a failure is the one reported.
void SetErrorOnce(WebRequestStruct* self, int32_t code, int32_t extendedCode) {
  int32_t expected = 0;
  if (self->errorCode.compare_exchange_strong(expected, code)) self->extendedErrorCode.store(extendedCode);
}

// Thin wrappers that let the other request files reach the helpers kept local to this file.
void StoreUrl(WebRequestStruct* self, const char* url) { SetUrlInternal(self, url); }

void ResetResponse(WebRequestStruct* self) { ResetResponseState(self); }

void RemoveHeader(WebRequestStruct* self, const char* name) {
  // The list is rebuilt, so the stored head is replaced with the new one.
  self->headerList = RemoveHeaderLines(self->headerList, name);
}

// Unlike Init, the handle's options stay; only errors, response data and the upload position go
// back to their starting values before curl_easy_perform runs again.
void ClearForNextAttempt(WebRequestStruct* self) {
  self->errorCode.store(0);
  self->extendedErrorCode.store(0);
  ResetResponseState(self);
  self->uploadPosition = 0;
}

bool NextProxyMaybe(WebRequestStruct* self) {
  // A retry happens only when the failure is one a proxy change can cure and
  // WebRequest_ProxyMaybeNext moved to another choice.
  if (!IsProxyCurable(self) || !WebRequest_ProxyMaybeNext(self)) return false;
  ClearForNextAttempt(self);
  return true;
}

void FinishTransfer(WebRequestStruct* self, CURLcode result) {
  // A TLS handshake that fails (no server certificate, nothing in common) is a refused server.
  if (result == CURLE_SSL_CONNECT_ERROR) SetErrorOnce(self, kWebGetErrorConnect, 1);
  // The libcurl result becomes the extended code. An error a callback set during the transfer,
  // such as a file write error, stays in place.
  if (result != CURLE_OK) SetErrorOnce(self, kWebGetErrorNetwork, result);
  // A file URL that never looked like an answer (a folder, no path) reports no size to emulate.
  if (self->isFileUrl && self->httpCodeOverride == 0 && self->errorCode.load() == 0) {
    WebRequest_Log(self, "Invalid file URL (%s)", self->displayUrl.c_str());
    SetErrorOnce(self, kWebGetErrorNetwork, CURLE_READ_ERROR);
  }
}

}  // namespace webrequest

using webrequest::Self;

CLASS_PRINT_DEFINE_FAMILY(WebRequest, Self, print, "WebRequest");

// For callers that hold only the handle and an int result; it always returns true.
bool WebRequest_FinishTransfer(void* request, int32_t curlResult) {
  webrequest::FinishTransfer(Self(request), static_cast<CURLcode>(curlResult));
  return true;
}

bool WebRequest_ClearForNextAttempt(void* request) {
  webrequest::ClearForNextAttempt(Self(request));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool WebRequest_Delete(void** handle) {
  // WebRequest_Create registers this as the destroy function. The async file is joined before it
  // is detached and released, so queued writes finish first.
  Debug_CheckPointer(handle);
  WebRequestStruct* self = Self(*handle);
  webrequest::CacheDetach(self);
  webrequest::ProxyDetach(self);
  // Freed before the handle is cleaned up; curl_easy_cleanup does not read the header list.
  curl_slist_free_all(self->headerList);
  curl_easy_cleanup(self->curl);
  MeterRW_Release(&self->remoteMeter);
  MeterRW_Release(&self->localMeter);
  MemoryStream_Release(&self->requestHeaders);
  MemoryStream_Release(&self->responseHeaders);
  MemoryStream_Release(&self->body);
  if (self->outputFile != nullptr) {
    WebRequestAsyncFile_Join(self->outputFile);
    WebRequestAsyncFile_Detach(self->outputFile);
    WebRequestAsyncFile_Release(&self->outputFile);
  }
  CallbackBase_ResetReal(&self->headerDoneCallback);
  CallbackBase_ResetReal(&self->fillBodyCallback);
  CallbackBase_ResetReal(&self->doneCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool WebRequest_Create(void** out) {
  // The out pointer is nulled first, so it holds nothing until the request is fully built.
  Debug_CheckPointer(out);
  *out = nullptr;
  auto* self = Class_Create(WebRequestStruct, kWebRequestTag, WebRequest_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "WebRequest", __FILE__, __LINE__);
  self->curl = curl_easy_init();
  // CURLOPT_PRIVATE points the handle back at the request, so code holding only the easy handle
  // can find the struct; Init sets it again after each reset.
  curl_easy_setopt(self->curl, CURLOPT_PRIVATE, self);
  self->headerList = curl_slist_append(nullptr, kDefaultAcceptLanguage);
  // Headers and body all start as growing in-memory streams; later results are read from them.
  for (MemoryStream* stream : {&self->requestHeaders, &self->responseHeaders, &self->body}) {
    MemoryStream_Create(stream);
    MemoryStream_SetAutoGrow(*stream, true);
  }
  MeterRW_Create(&self->remoteMeter);
  MeterRW_Create(&self->localMeter);
  *out = self;
  return true;
}

void* WebRequest_AddRef(void* request) { return Class_AddRef(static_cast<void*>(Self(request))); }

int32_t WebRequest_Release(void** handle) {
  Debug_CheckPointer(handle);
  // Checks the tag before dropping the count; the last release ends in WebRequest_Delete.
  Self(*handle);
  return Class_Release(handle);
}

bool WebRequest_Reset(void* request, bool full) {
  WebRequestStruct* self = Self(request);
  // With full false, done, errors and response data stay readable, which is how Perform calls it
  // after finishing. Full clears initialised too, so the next Init builds the handle again.
  if (full) {
    self->done = false;
    self->cachedResponse = false;
    self->initialised = false;
    self->errorCode.store(0);
    self->extendedErrorCode.store(0);
    MemoryStream_Close(self->requestHeaders);
    MemoryStream_Close(self->responseHeaders);
    MemoryStream_Close(self->body);
  }
  // Waiting here means every queued write has landed before the caller reads the file; the error
  // callback is installed again for the next use.
  if (self->outputFile != nullptr) {
    WebRequestAsyncFile_Join(self->outputFile);
    WebRequestAsyncFile_SetErrorCallback(self->outputFile, self, FileErrorHandler);
  }
  webrequest::CacheDetach(self);
  webrequest::ClearCertificateVerified(self);
  // Clear, not Reset as in ResetCredentials; the authenticators stay allocated for reuse.
  if (self->serverAuthenticate) self->serverAuthenticate->Clear();
  if (self->proxyAuthenticate) self->proxyAuthenticate->Clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// URL and method
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetUrl(void* request, const char* url) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(url);
  std::string buffer(kURLWorkBufferSize, '\0');
  // The URL is fixed into a work buffer of kURLWorkBufferSize bytes, and both expansions and the
  // redirect table work in place in it.
  URL_Fix(url, false, buffer.data(), kURLWorkBufferSize);
  // Cookies set by the URL's own macros belong to the host it names.
  self->expandingHost = HostOf(buffer.c_str());
  String_Expand(buffer.data(), kURLWorkBufferSize, self, RequestExpandKey);
  WebGet_Redirect(kWebGetRedirectExpand, buffer.data(), kURLWorkBufferSize);
  // A second pass expands any macros that WebGet_Redirect brought in.
  String_Expand(buffer.data(), kURLWorkBufferSize, self, RequestExpandKey);
  // Cleared so later WebRequest_CookieSet calls bind to the stored URL's host.
  self->expandingHost.clear();
  SetUrlInternal(self, buffer.c_str());
  return true;
}

const char* WebRequest_GetUrlPtr(void* request) {
  WebRequestStruct* self = Self(request);
  char* effective = nullptr;
  // After Init this is libcurl's effective URL, the last one used; before Init, or when libcurl
  // has none, it is the stored URL.
  if (self->initialised && curl_easy_getinfo(self->curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && effective[0] != 0) {
    return effective;
  }
  return self->url.c_str();
}

const char* WebRequest_GetDisplayUrlPtr(void* request) { return Self(request)->displayUrl.c_str(); }

bool WebRequest_GetUrl(void* request, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  const char* url = WebRequest_GetUrlPtr(request);
  // Returns false when the copy is shorter than the URL, so a truncated buffer is reported.
  return String_CopyLength(buffer, url, capacity) == static_cast<int32_t>(strlen(url));
}

bool WebRequest_SetType(void* request, int32_t type) {
  Self(request)->requestType = type;
  return true;
}

int32_t WebRequest_GetType(void* request) {
  WebRequestStruct* self = Self(request);
  char* method = nullptr;
  // After Init the method libcurl actually used is translated back. A POST with an empty body then
  // reports GET, and HEAD set through NOBODY reports HEAD.
  if (self->initialised && curl_easy_getinfo(self->curl, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK &&
      method != nullptr && method[0] != 0) {
    return WebGet_TranslateRequestTypeString(method);
  }
  return self->requestType;
}

bool WebRequest_SetTimeout(void* request, int32_t seconds) {
  // Applied only at Init and only when above 0, so 0 or less means no overall timeout; changes
  // after Init wait for the next Init.
  Self(request)->timeout = seconds;
  return true;
}

int32_t WebRequest_GetTimeout(void* request) { return Self(request)->timeout; }

bool WebRequest_SetStallTimeout(void* request, int32_t seconds) {
  // Above 0, Init aborts a transfer that stays under one byte a second for this many seconds.
  Self(request)->stallTimeout = seconds;
  return true;
}

int32_t WebRequest_GetStallTimeout(void* request) { return Self(request)->stallTimeout; }

// ---------------------------------------------------------------------------------------------
// Headers, cookies, body, range
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetHeaderValue(void* request, const char* name, const char* value, bool replace) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(name);
  // Every line of this name is checked, not just the first.
  bool present = false;
  for (curl_slist* entry = self->headerList; entry != nullptr; entry = entry->next) {
    if (HeaderLineMatches(entry->data, name)) present = true;
  }
  // When replace is off, an existing value wins and false is returned; Init relies on this so
  // headers the caller set stay.
  if (present && !replace && value != nullptr) return false;
  // Replacing drops all lines of this name, so duplicates collapse into one line appended at the
  // end. A null value only removes, with or without replace.
  if (present) self->headerList = RemoveHeaderLines(self->headerList, name);
  if (value != nullptr) {
    // The line is formatted into a fixed buffer of kWebRequestHeaderLineSize bytes.
    char line[kWebRequestHeaderLineSize];
    String_Print(line, sizeof line, "%s: %s", name, value);
    self->headerList = curl_slist_append(self->headerList, line);
  }
  // The handle keeps a pointer to the list, which may have been rebuilt.
  if (self->initialised) curl_easy_setopt(self->curl, CURLOPT_HTTPHEADER, self->headerList);
  return true;
}

bool WebRequest_GetAssignedHeaderValue(void* request, const char* name, char* buffer, int32_t capacity) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  for (curl_slist* entry = self->headerList; entry != nullptr; entry = entry->next) {
    if (!HeaderLineMatches(entry->data, name)) continue;
    const char* value = entry->data + strlen(name) + 1;
    while (*value == ' ') ++value;
    String_CopyLength(buffer, value, capacity);
    return true;
  }
  return false;
}

bool WebRequest_GetHeaders(void* request, const char** headers, int32_t* size) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(headers);
  Debug_CheckPointer(size);
  // These are the headers recorded in the requestHeaders stream, which is emptied at Init and
  // before each retry, not the assigned list.
  webrequest::StreamBytes(self->requestHeaders, headers, size);
  return true;
}

bool WebRequest_GetHeaderValue(void* request, const char* name, char* buffer, int32_t capacity) {
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetHeaders(request, &headers, &size);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  return WebGet_HeaderGetByName(headers, size, name, buffer, capacity);
}

bool WebRequest_CookieSet(void* request, const char* name, const char* value, const char* domain) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  Debug_CheckPointer(domain);
  // With no domain, the cookie is host-only and bound to the host being expanded or, otherwise,
  // the stored URL's host.
  bool hostOnly = domain[0] == 0;
  std::string boundDomain = domain;
  if (hostOnly) boundDomain = !self->expandingHost.empty() ? self->expandingHost : HostOf(self->url.c_str());
  // A cookie is the same entry when hostOnly, name and domain all agree, with case ignored for
  // name and domain.
  auto found = std::find_if(self->cookies.begin(), self->cookies.end(), [&](const webrequest::Cookie& cookie) {
    return cookie.hostOnly == hostOnly && String_CompareWithoutCase(cookie.name.c_str(), name) &&
           String_CompareWithoutCase(cookie.domain.c_str(), boundDomain.c_str());
  });
  // Name, domain and value share one entry of fixed size.
  size_t room =
      kWebRequestCookieSize - std::min<size_t>(strlen(name) + 1 + boundDomain.size() + 1, kWebRequestCookieSize);
  std::string cutValue(value, std::min(strlen(value), room > 0 ? room - 1 : 0));
  if (found != self->cookies.end()) {
    // An empty value deletes an existing entry; for a new name, an empty value is still stored.
    if (value[0] != 0) {
      found->value = cutValue;
      if (WebRequest_IsVerboseLevel(self, 0))
        WebRequest_Log(self, "Cookie reset [%s][%s](%s)", name, kCookieValueMask, boundDomain.c_str());
    } else {
      self->cookies.erase(found);
      if (WebRequest_IsVerboseLevel(self, 0))
        WebRequest_Log(self, "Cookie delete [%s][%s](%s)", name, kCookieValueMask, boundDomain.c_str());
    }
  } else {
    self->cookies.push_back({name, boundDomain, cutValue, hostOnly});
    if (WebRequest_IsVerboseLevel(self, 0))
      WebRequest_Log(self, "Cookie set [%s][%s](%s)", name, kCookieValueMask, boundDomain.c_str());
  }
  return true;
}

bool WebRequest_SetPostData(void* request, const void* data, int32_t size) {
  WebRequestStruct* self = Self(request);
  // The body is replaced. A size of 0 or less leaves it empty, and only then may data be null.
  self->requestBody.clear();
  if (size <= 0) return true;
  Debug_CheckPointer(data);
  const auto* bytes = static_cast<const unsigned char*>(data);
  self->requestBody.assign(bytes, bytes + size);
  return true;
}

bool WebRequest_AppendPostData(void* request, const void* data, int32_t size) {
  WebRequestStruct* self = Self(request);
  // A size of 0 or less appends nothing and accepts a null pointer.
  if (size <= 0) return true;
  Debug_CheckPointer(data);
  const auto* bytes = static_cast<const unsigned char*>(data);
  self->requestBody.insert(self->requestBody.end(), bytes, bytes + size);
  return true;
}

bool WebRequest_GetPostData(void* request, const void** data, int32_t* size) {
  WebRequestStruct* self = Self(request);
  // The pointer points into the body vector and stays valid only until the body changes; it may be
  // null when the body is empty.
  Debug_CheckPointer(data);
  Debug_CheckPointer(size);
  *data = self->requestBody.data();
  *size = static_cast<int32_t>(self->requestBody.size());
  return true;
}

bool WebRequest_SetByteRange(void* request, int64_t start, int64_t end) {
  WebRequestStruct* self = Self(request);
  // Negative values are refused, and so is an end before the start. (100,50) fails, (100,0) is
  // open-ended, and (0,0) means no range; Init applies the range.
  if (start < 0 || end < 0 || (end > 0 && end < start)) return false;
  self->rangeStart = start;
  self->rangeEnd = end;
  return true;
}

bool WebRequest_GetByteRange(void* request, int64_t* start, int64_t* end) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  *start = self->rangeStart;
  *end = self->rangeEnd;
  // Returns true when either end is set.
  return self->rangeStart != 0 || self->rangeEnd != 0;
}

// ---------------------------------------------------------------------------------------------
// Flags and limits
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetAllowProxy(void* request, bool allow) {
  // Read at Init: with proxies off, Init gives libcurl an empty proxy, which disables proxies even
  // those from the environment, and a 407 answer then cancels authentication.
  Self(request)->allowProxy = allow;
  return true;
}
bool WebRequest_GetAllowProxy(void* request) { return Self(request)->allowProxy; }
// Read by SetRangeAndCompression during Init.
bool WebRequest_SetAllowCompressedContent(void* request, bool allow) {
  Self(request)->allowCompressedContent = allow;
  return true;
}
bool WebRequest_GetAllowCompressedContent(void* request) { return Self(request)->allowCompressedContent; }
bool WebRequest_SetReportError(void* request, bool report) {
  Self(request)->reportError = report;
  return true;
}
bool WebRequest_GetReportError(void* request) { return Self(request)->reportError; }
bool WebRequest_SetPrintHeaders(void* request, bool print) {
  Self(request)->printHeaders = print;
  return true;
}
bool WebRequest_GetPrintHeaders(void* request) { return Self(request)->printHeaders; }
bool WebRequest_SetLimitBodySize(void* request, int64_t bytes) {
  Self(request)->bodySizeLimit = bytes;
  return true;
}
int64_t WebRequest_GetLimitBodySize(void* request) { return Self(request)->bodySizeLimit; }
// Init sets this to -1, so a value set before Init does not survive it.
bool WebRequest_SetContentLength(void* request, int64_t bytes) {
  Self(request)->contentLength = bytes;
  return true;
}
int64_t WebRequest_GetContentLength(void* request) { return Self(request)->contentLength; }

// ---------------------------------------------------------------------------------------------
// Output file
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetOutputFileName(void* request, const char* path) {
  // The async file is created once, on the first non-null path, with the current verbose level,
  // resume setting and error callback. A later path only renames; a null path waits for its writes
  // and drops it.
  WebRequestStruct* self = Self(request);
  if (path != nullptr && self->outputFile == nullptr) {
    WebRequestAsyncFile_Create(&self->outputFile);
    WebRequestAsyncFile_SetVerbose(self->outputFile, WebRequest_IsVerboseLevel(self, 0));
    WebRequestAsyncFile_SetAllowResume(self->outputFile, self->allowResume);
    WebRequestAsyncFile_SetErrorCallback(self->outputFile, self, FileErrorHandler);
  } else if (path == nullptr && self->outputFile != nullptr) {
    WebRequestAsyncFile_Join(self->outputFile);
    WebRequestAsyncFile_Detach(self->outputFile);
    WebRequestAsyncFile_Release(&self->outputFile);
  }
  // The name is cut to the size of the field; a null path stores an empty name.
  String_CopyLength(self->outputFileName, path != nullptr ? path : "", sizeof self->outputFileName);
  return true;
}

bool WebRequest_GetOutputFileName(void* request, char* buffer, int32_t capacity) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(buffer);
  // Returns false when the caller's buffer truncated the name.
  return String_CopyLength(buffer, self->outputFileName, capacity) ==
         static_cast<int32_t>(strlen(self->outputFileName));
}

bool WebRequest_GetOutputFileNamePtr(void* request, const char** path) {
  Debug_CheckPointer(path);
  *path = Self(request)->outputFileName;
  return true;
}

// Without an output file the name stays null; the name comes from the async file, not from
// outputFileName.
bool WebRequest_GetFileName(void* request, const char** name) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(name);
  *name = nullptr;
  if (self->outputFile != nullptr) WebRequestAsyncFile_GetFileNamePtr(self->outputFile, name);
  return true;
}

bool WebRequest_SetAllowResume(void* request, bool allow) {
  WebRequestStruct* self = Self(request);
  // Kept here as well as in the file, so a file created later inherits it.
  self->allowResume = allow;
  if (self->outputFile != nullptr) WebRequestAsyncFile_SetAllowResume(self->outputFile, allow);
  return true;
}

bool WebRequest_GetAllowResume(void* request) {
  WebRequestStruct* self = Self(request);
  // With a file the file's own setting is returned, otherwise the stored flag.
  if (self->outputFile == nullptr) return self->allowResume;
  bool allow = false;
  WebRequestAsyncFile_GetAllowResume(self->outputFile, &allow);
  return allow;
}

bool WebRequest_SetSkipTimestamp(void* request, bool skip) {
  WebRequestStruct* self = Self(request);
  // Without an output file nothing is stored and false is returned.
  if (self->outputFile == nullptr) return false;
  return WebRequestAsyncFile_SetSkipTimestamp(self->outputFile, skip);
}

bool WebRequest_GetSkipTimestamp(void* request) {
  WebRequestStruct* self = Self(request);
  // With no output file the answer is true.
  bool skip = true;
  if (self->outputFile != nullptr) WebRequestAsyncFile_GetSkipTimestamp(self->outputFile, &skip);
  return skip;
}

bool WebRequest_GetFilePosition(void* request, int64_t* position) {
  WebRequestStruct* self = Self(request);
  // Without an output file the position is 0 and false is returned.
  Debug_CheckPointer(position);
  *position = 0;
  if (self->outputFile == nullptr) return false;
  return WebRequestAsyncFile_GetFilePosition(self->outputFile, position);
}

bool WebRequest_IsPendingWrite(void* request) {
  WebRequestStruct* self = Self(request);
  return self->outputFile != nullptr && WebRequestAsyncFile_IsPendingWrite(self->outputFile);
}

// ---------------------------------------------------------------------------------------------
// Cache store, meters, callbacks
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetCacheStoreHandle(void* request, void* store) {
  // Only stored here; this file does not read it.
  Self(request)->cacheStore = store;
  return true;
}

bool WebRequest_GetCacheStoreHandle(void* request, void** store) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(store);
  *store = self->cacheStore;
  return self->cacheStore != nullptr;
}

bool WebRequest_GetRemoteMeterRWHandle(void* request, MeterRW* meter) {
  Debug_CheckPointer(meter);
  *meter = Self(request)->remoteMeter;
  return true;
}

bool WebRequest_GetLocalMeterRWHandle(void* request, MeterRW* meter) {
  Debug_CheckPointer(meter);
  *meter = Self(request)->localMeter;
  return true;
}

bool WebRequest_SetHeaderDoneCallback(void* request, WebRequestHeaderDoneCallback function, void* user) {
  // All three callbacks are dropped by CallbackBase_ResetReal in WebRequest_Delete.
  return CallbackBase_Set(&Self(request)->headerDoneCallback, false, user, function);
}

bool WebRequest_SetFillBodyCallback(void* request, WebRequestFillBodyCallback function, void* user) {
  return CallbackBase_Set(&Self(request)->fillBodyCallback, false, user, function);
}

bool WebRequest_SetDoneCallback(void* request, WebRequestDoneCallback function, void* user) {
  return CallbackBase_Set(&Self(request)->doneCallback, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

bool WebRequest_GetHttpCode(void* request, int32_t* code) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(code);
  *code = webrequest::CurrentHttpCode(self);
  // False while no answer has arrived and no override is set.
  return *code != 0;
}

bool WebRequest_SetHttpCode(void* request, int32_t code) {
  // The override lasts until the next Init or retry clears it in ResetResponseState.
  Self(request)->httpCodeOverride = code;
  return true;
}

bool WebRequest_GetConnectCode(void* request, int32_t* code) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(code);
  long connectCode = 0;
  // The status of a proxy's CONNECT answer, 0 when no tunnel was used.
  curl_easy_getinfo(self->curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  *code = static_cast<int32_t>(connectCode);
  return *code != 0;
}

bool WebRequest_GetErrorCode(void* request, int32_t* code, int32_t* extendedCode) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(code);
  Debug_CheckPointer(extendedCode);
  *code = self->errorCode.load();
  *extendedCode = self->extendedErrorCode.load();
  return true;
}

bool WebRequest_SetErrorCode(void* request, int32_t code, int32_t extendedCode) {
  WebRequestStruct* self = Self(request);
  // Overwrites any earlier error, unlike SetErrorOnce; returns whether the code marks a failure.
  self->errorCode.store(code);
  self->extendedErrorCode.store(extendedCode);
  return code != 0;
}

bool WebRequest_IsDone(void* request) { return Self(request)->done; }

bool WebRequest_IsCachedResponse(void* request) { return Self(request)->cachedResponse; }

bool WebRequest_IsOk(void* request) {
  WebRequestStruct* self = Self(request);
  int32_t code = webrequest::CurrentHttpCode(self);
  // Needs done, no error and a 2xx code, so 206 counts as ok while 304 does not.
  return self->done && self->errorCode.load() == 0 && code >= 200 && code <= 299;
}

bool WebRequest_GetStatusPtr(void* request, const char** status) {
  Debug_CheckPointer(status);
  *status = Self(request)->statusLine;
  return true;
}

const char* WebRequest_GetContentType(void* request) {
  WebRequestStruct* self = Self(request);
  char* type = nullptr;
  // The string belongs to libcurl and is null when the answer had no valid Content-Type.
  curl_easy_getinfo(self->curl, CURLINFO_CONTENT_TYPE, &type);
  return type;
}

bool WebRequest_GetTransferSize(void* request, int64_t* bytes) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(bytes);
  curl_off_t downloaded = 0;
  curl_easy_getinfo(self->curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  *bytes = downloaded;
  return true;
}

bool WebRequest_GetBodyPtr(void* request, const void** body, int32_t* size) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(body);
  Debug_CheckPointer(size);
  const char* data = nullptr;
  webrequest::StreamBytes(self->body, &data, size);
  *body = data;
  return true;
}

bool WebRequest_GetBodySize(void* request, int64_t* bytes) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(bytes);
  *bytes = self->outputFile != nullptr ? self->bodyTotal : MemoryStream_GetUsed(self->body);
  return true;
}

bool WebRequest_GetOutputStreamHandle(void* request, Stream** stream) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(stream);
  *stream = nullptr;
  // Only an in-memory body has a stream; with an output file the result is null and false.
  if (self->outputFile != nullptr) return false;
  return MemoryStream_GetStreamHandle(self->body, stream);
}

bool WebRequest_GetResponseHeaders(void* request, const char** headers, int32_t* size) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(headers);
  Debug_CheckPointer(size);
  // What the header callback gathered for the latest attempt, together with anything added through
  // WebRequest_AddResponseHeaderValue.
  webrequest::StreamBytes(self->responseHeaders, headers, size);
  return true;
}

bool WebRequest_HasResponseHeader(void* request, const char* name) {
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetResponseHeaders(request, &headers, &size);
  const char* line = nullptr;
  return WebGet_HeaderFind(headers, size, name, &line);
}

bool WebRequest_GetResponseHeaderValue(void* request, const char* name, char* buffer, int32_t capacity) {
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetResponseHeaders(request, &headers, &size);
  return WebGet_HeaderGetByName(headers, size, name, buffer, capacity);
}

bool WebRequest_AddResponseHeaderValue(void* request, const char* name, const char* value) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  // Appended as a raw "name: value\r\n" line, so the lookups below find it like a received header
  // until the next Init clears the stream.
  return MemoryStream_Log(self->responseHeaders, "%s: %s\r\n", name, value);
}

const char* WebRequest_GetUsedProxy(void* request) { return Self(request)->usedProxy; }

// ---------------------------------------------------------------------------------------------
// Transfer
// ---------------------------------------------------------------------------------------------

CURL* WebRequest_GetCurlHandle(void* request) {
  WebRequestStruct* self = Self(request);
  // Lazily initialises with no lastModified; null means Init failed and set the error.
  if (!self->initialised && !WebRequest_Init(request, nullptr)) return nullptr;
  return self->curl;
}

bool WebRequest_Init(void* request, const char* lastModified) {
  WebRequestStruct* self = Self(request);
  // Runs once until WebRequest_Reset with full set clears initialised.
  if (self->initialised) return true;
  self->isLocalhost = URL_IsLocalhost(self->url.c_str());
  self->contentLength = -1;
  if (!self->isLocalhost) {
    // Added without replace, so values the caller set stay. Because initialised is still false,
    // these calls do not touch the handle, and SetFixedOptions installs the list later.
    WebRequest_SetHeaderValue(request, "Pragma", "akamai-x-cache-on, akamai-x-get-request-id", false);
    WebRequest_SetHeaderValue(request, "X-LDebug", "1", false);
  }
  self->errorCode.store(0);
  self->extendedErrorCode.store(0);
  webrequest::ClearCertificateVerified(self);
  // The reset of this libcurl (7.88) leaves the list of cookie files set below allocated, so a
  // request run again would lose one node per run: the list is emptied first (the cookies stay in
  // the share).
  curl_easy_setopt(self->curl, CURLOPT_COOKIEFILE, nullptr);
  // The reset wipes every option, the back pointer included, so everything below is set anew on
  // each run.
  curl_easy_reset(self->curl);
  curl_easy_setopt(self->curl, CURLOPT_PRIVATE, self);
  // The reset took the proxy off the handle as well.
  self->appliedProxy[0] = 0;
  self->statusLine[0] = 0;
  if (!self->allowProxy) curl_easy_setopt(self->curl, CURLOPT_PROXY, "");
  // A URL that libcurl refuses ends Init with a network error holding the libcurl code; Perform
  // then marks the request done.
  CURLcode result = curl_easy_setopt(self->curl, CURLOPT_URL, self->url.c_str());
  if (result != CURLE_OK) {
    WebRequest_Log(self, "Unable to construct URL [%s]", self->displayUrl.c_str());
    WebRequest_SetErrorCode(request, kWebGetErrorNetwork, result);
    return false;
  }
  // Range must come before the method, and SetFixedOptions must come before the conditional time,
  // in the order shown here.
  SetRangeAndCompression(self);
  SetMethod(self);
  if (self->timeout > 0) curl_easy_setopt(self->curl, CURLOPT_TIMEOUT, static_cast<long>(self->timeout));
  if (self->stallTimeout > 0) {
    // Below one byte a second for the whole time is no movement at all.
    curl_easy_setopt(self->curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(self->curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(self->stallTimeout));
  }
  SetFixedOptions(self);
  SetConditionalTime(self, lastModified);
  const char* userAgent = WebGet_GetUserAgent();
  if (userAgent[0] != 0) curl_easy_setopt(self->curl, CURLOPT_USERAGENT, userAgent);
  curl_slist* resolves = UnitTest_GetHostResolveList();
  // A host resolve list, when one is present, pins names to addresses for this handle.
  if (resolves != nullptr) curl_easy_setopt(self->curl, CURLOPT_RESOLVE, resolves);
  int32_t tlsMin = kTLSVersion10;
  TLS_VersionGetMin(&tlsMin);
  // The lowest TLS version comes from the settings and is ORed with libcurl's default maximum.
  curl_easy_setopt(self->curl, CURLOPT_SSLVERSION, static_cast<long>(tlsMin) | CURL_SSLVERSION_MAX_DEFAULT);
  webrequest::ApplyCookieHeader(self);
  ResetResponseState(self);
  self->redirectCount = 0;
  // Set last, so the header calls made above did not re-point the handle halfway through.
  self->initialised = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------------------------

core::WebAuthenticate* WebRequest_AuthenticateMaybe(void* request) {
  WebRequestStruct* self = Self(request);
  int32_t error = self->errorCode.load();
  // A refused proxy CONNECT ends as a receive error; that answer still asks for credentials.
  if (error != 0 && !(error == kWebGetErrorNetwork && self->extendedErrorCode.load() == CURLE_RECV_ERROR)) {
    return nullptr;
  }
  int32_t code = webrequest::CurrentHttpCode(self);
  // Without an HTTP code, the proxy's CONNECT code is used, so a 407 on a tunnel is handled too.
  if (code == 0) WebRequest_GetConnectCode(request, &code);
  std::unique_ptr<core::WebAuthenticate>* slot = nullptr;
  char host[kURLHostBufferSize] = "";
  if (code == 401) {
    slot = &self->serverAuthenticate;
    // Server credentials are for the effective URL's host; proxy credentials are for the host in
    // usedProxy.
    URL_ParseHost(WebRequest_GetUrlPtr(request), host, sizeof host);
  } else if (code == 407) {
    if (!self->allowProxy) {
      WebRequest_SetErrorCode(request, kWebGetErrorAuthRequestCancel, 0);
      return nullptr;
    }
    slot = &self->proxyAuthenticate;
    URL_ParseHost(self->usedProxy, host, sizeof host);
  } else {
    return nullptr;
  }
  // Each authenticator is made the first time it is needed, marked as proxy for 407, and gets host
  // and method again on every challenge.
  if (!*slot) *slot = std::make_unique<core::WebAuthenticate>(code == 407);
  (*slot)->SetHost(host);
  (*slot)->SetRequestType(self->requestType);
  return slot->get();
}

bool WebRequest_GetAuthenticate(void* request, core::WebAuthenticate** server, core::WebAuthenticate** proxy) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(server);
  Debug_CheckPointer(proxy);
  *server = self->serverAuthenticate.get();
  *proxy = self->proxyAuthenticate.get();
  return true;
}

bool WebRequest_SetCredentials(void* request, const char* username, const char* password) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(username);
  Debug_CheckPointer(password);
  int32_t code = webrequest::CurrentHttpCode(self);
  if (code == 0) WebRequest_GetConnectCode(request, &code);
  bool proxy = code == 407;
  // Credentials go out only right after a 401 or 407 answer; otherwise false is returned and
  // nothing is set.
  if (!proxy && code != 401) return false;
  long offered = 0;
  curl_easy_getinfo(self->curl, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL, &offered);
  unsigned long methods = static_cast<unsigned long>(offered) & ~static_cast<unsigned long>(CURLAUTH_DIGEST_IE);
  // Exactly one method: the strongest the party offered.
  unsigned long method = 0;
  // Keeps the highest offered bit. Basic (1) with Digest (2) gives 3; bits 1 and 2 are set and 4
  // exceeds 3, so Digest wins. The bit != 0 test ends the loop after the top bit. With nothing
  // offered, the method is 0.
  for (unsigned long bit = 1; bit != 0 && bit <= methods; bit <<= 1) {
    if ((methods & bit) != 0) method = bit;
  }
  curl_easy_setopt(self->curl, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, method);
  curl_easy_setopt(self->curl, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, username);
  curl_easy_setopt(self->curl, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, password);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The easy runner
// ---------------------------------------------------------------------------------------------

bool WebRequest_Perform(void* request) {
  WebRequestStruct* self = Self(request);
  // Another thread filling the same URL in the store goes first; this request then replays it.
  bool wait = false;
  while (WebRequest_LoadFromCache(request, &wait) && wait) std::this_thread::sleep_for(kPollPause);
  // The store answered the request; only the file writes are finished.
  if (self->done) {
    WebRequest_Reset(request, false);
    return self->errorCode.load() == 0;
  }
  if (!WebRequest_Init(request, nullptr)) {
    WebRequest_SetIsDone(request);
    return false;
  }
  bool answeredChallenge = false;
  while (true) {
    // Waits until proxy discovery for this request ends before each attempt, retries and redirects
    // included.
    while (WebRequest_ShouldWaitForProxy(request)) {
      // The lookup tells when it ends: waiting on it costs no fixed pause per request.
      if (self->proxyResolver != nullptr) {
        // Waits at most kPollPause per call, then asks again.
        proxy_resolver_wait(self->proxyResolver, static_cast<int32_t>(kPollPause.count()));
      } else {
        std::this_thread::sleep_for(kPollPause);
      }
    }
    CURLcode result = curl_easy_perform(self->curl);
    webrequest::FinishTransfer(self, result);
    // A curable network failure with another proxy to try repeats the transfer with a clean
    // response.
    if (webrequest::NextProxyMaybe(self)) continue;
    if (WebRequest_RedirectMaybe(request)) {
      // A new URL may be challenged again, so one more round of credentials is allowed.
      answeredChallenge = false;
      continue;
    }
    // Only one set of credentials per URL, so a refused answer cannot loop forever.
    if (answeredChallenge) break;
    core::WebAuthenticate* authenticate = WebRequest_AuthenticateMaybe(request);
    if (authenticate == nullptr) break;
    const char* headers = nullptr;
    int32_t size = 0;
    WebRequest_GetResponseHeaders(request, &headers, &size);
    // A nonzero result or no credentials ends the loop and leaves the 401 or 407 as the result.
    if (authenticate->Authenticate(headers, size) != 0 || !authenticate->HasCredentials()) break;
    // The broker answered at once: one more attempt with the credentials it gave.
    WebRequest_SetCredentials(request, authenticate->GetUsername(), authenticate->GetPassword());
    webrequest::ClearForNextAttempt(self);
    answeredChallenge = true;
  }
  WebRequest_SetIsDone(request);
  // As the pool does after completion: the output file is written out and closed.
  WebRequest_Reset(request, false);
  // True means no transfer error; an HTTP 4xx or 5xx still returns true, and WebRequest_IsOk tells
  // it apart.
  return self->errorCode.load() == 0;
}
