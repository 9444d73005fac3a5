// The scheme handler factory and the proxy loader. Everything here runs on the engine's IO thread,
// except registration at start-up. A loader is both the engine's resource handler for the page and
// the client of its own upstream URL request, on one reference count: the body is kept as it
// arrives and handed to the engine's reads at once, not after the upstream request has completed.
//
// Loader states: waiting (no body byte, not complete) -> receiving (on_download_data) -> complete
// (on_request_complete); cancel drops the upstream request and every kept callback from any state.
#include "browser/resourceloader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "browser/cefauth.h"
#include "browser/cefembedded.h"
#include "browser/cefinterop.h"
#include "browser/cefloader.h"
#include "browser/cefskinloader.h"
#include "browser/regex_header_filter.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "web/url.h"
#include "web/webget.h"

namespace {

// A proxy loader. The engine reaches it through handler and the upstream request reaches it
// through client, and both lead back to this one record.
struct ResourceLoaderStruct {
  ClassHeader header;
  CEFEmbedded<cef_urlrequest_client_t> client;
  CEFEmbedded<cef_resource_handler_t> handler;
  // The running upstream request. Completion or cancel takes it out of this slot, so it is
  // released and cancelled at most once.
  cef_urlrequest_t* urlRequest;
  // An Open or ProcessRequest callback kept while no body byte has arrived. The first data or the
  // completion continues it.
  cef_callback_t* openCallback;
  // A Read that found nothing unread, with the engine's buffer and size. OnDownloadData copies
  // arriving bytes straight into that buffer before continuing the read.
  cef_resource_read_callback_t* readCallback;
  void* readBuffer;
  int readSize;
  // A ReadResponse that found nothing. It is only continued, and the engine then calls
  // ReadResponse again, so no buffer is kept for it.
  cef_callback_t* legacyReadCallback;
  // The upstream response, taken from the request on first need. GetResponseHeaders moves it out
  // of this slot.
  cef_response_t* upstream;
  MemoryStream body;
  // Offset of the next byte to hand out. The body is never trimmed, and Skip can push this past
  // what has arrived.
  int64_t readPosition;
  // Set by completion or by cancel. Once set, a Read with nothing unread returns the end instead
  // of waiting.
  bool complete;
  bool cancelled;
  // Beside the design's fields: the upstream URL for the header rules, the browser for prompts.
  std::string url;
  int32_t browserId;
  // Guards every mutable field above. Callbacks are taken out under the lock but continued and
  // released only after it is dropped.
  std::mutex lock;
};

// Raised in NewLoader and lowered in ResourceLoader_Delete, so it counts records not yet
// destroyed.
std::atomic<int32_t> g_liveLoaders{0};

ResourceLoaderStruct* ResourceLoader_Self(void* handle) {
  return Class_CheckTagAs<ResourceLoaderStruct>(handle, kResourceLoaderTag, __FILE__, __LINE__);
}
ResourceLoaderStruct* FromHandler(cef_resource_handler_t* handler) {
  return static_cast<ResourceLoaderStruct*>(CEFEmbedded_Record(handler, kResourceLoaderTag, __FILE__, __LINE__));
}
ResourceLoaderStruct* FromClient(cef_urlrequest_client_t* client) {
  return static_cast<ResourceLoaderStruct*>(CEFEmbedded_Record(client, kResourceLoaderTag, __FILE__, __LINE__));
}

// Moves a reference out of its slot. Whoever takes it alone releases or continues it, and the
// emptied slot keeps the destructor from doing so again.
template <typename T>
T* Take(T** slot) {
  T* taken = *slot;
  *slot = nullptr;
  return taken;
}

bool ResourceLoader_Delete(void** handle) {
  ResourceLoaderStruct* self = ResourceLoader_Self(*handle);
  // Releases any reference still left in a slot at destruction, such as a callback kept by a load
  // that never completed.
  CEFObject_Release(self->urlRequest);
  CEFObject_Release(self->openCallback);
  CEFObject_Release(self->readCallback);
  CEFObject_Release(self->legacyReadCallback);
  CEFObject_Release(self->upstream);
  if (self->body != nullptr) MemoryStream_Delete(&self->body);
  Class_Destroy(self);
  *handle = nullptr;
  g_liveLoaders.fetch_sub(1);
  return true;
}

// Body bytes not yet handed to the engine (a skip may have run ahead of what arrived).
int64_t Unread(const ResourceLoaderStruct* self) {
  // Example: 100 bytes arrived and a skip moved the position to 130, which gives 0 rather than
  // -30.
  return std::max<int64_t>(0, MemoryStream_GetUsed(self->body) - self->readPosition);
}

// Copies up to size unread bytes to data; the count.
int CopyUnread(ResourceLoaderStruct* self, void* data, int size) {
  // Example: 100 bytes arrived, position 40, size 32: 32 bytes are copied and the position moves
  // to 72.
  int64_t count = std::min<int64_t>(Unread(self), size);
  if (count <= 0) return 0;
  int32_t got = 0;
  MemoryStream_ReadAt(self->body, self->readPosition, data, static_cast<int32_t>(count), &got);
  self->readPosition += got;
  return got;
}

void KeepUpstream(ResourceLoaderStruct* self, cef_urlrequest_t* request) {
  // The first request seen wins, and later calls keep the response already taken.
  if (self->upstream == nullptr && request != nullptr) self->upstream = request->get_response(request);
}

// ---- Resource handler ---------------------------------------------------------------------------

// Open and ProcessRequest: the answer can start once a body byte (or the end) is there.
bool ReadyToAnswer(ResourceLoaderStruct* self) { return self->complete || MemoryStream_GetUsed(self->body) > 0; }

// True when the callback was kept for later; false when the answer can start now (the callback
// stays the caller's).
bool KeepOpenCallback(ResourceLoaderStruct* self, cef_callback_t* callback) {
  cef_callback_t* previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    // Once data or the end is there, the caller answers at once and still owns the callback.
    if (ReadyToAnswer(self)) return false;
    previous = Take(&self->openCallback);
    self->openCallback = callback;
  }
  CEFObject_Release(previous);
  return true;
}

int ResourceLoader_Open(cef_resource_handler_t* handler, cef_request_t* request, int* handleRequest,
                        cef_callback_t* callback) {
  CEFObject_Release(request);
  bool kept = KeepOpenCallback(FromHandler(handler), callback);
  *handleRequest = kept ? 0 : 1;
  if (!kept) CEFObject_Release(callback);
  return 1;
}

int ResourceLoader_ProcessRequest(cef_resource_handler_t* handler, cef_request_t* request, cef_callback_t* callback) {
  CEFObject_Release(request);
  if (!KeepOpenCallback(FromHandler(handler), callback)) {
    callback->cont(callback);
    CEFObject_Release(callback);
  }
  return 1;
}

void ResourceLoader_GetResponseHeaders(cef_resource_handler_t* handler, cef_response_t* response,
                                       int64_t* responseLength, cef_string_t*) {
  ResourceLoaderStruct* self = FromHandler(handler);
  cef_response_t* upstream = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    // The response may not have been taken yet if no data arrived, so it is fetched from the
    // request still held.
    KeepUpstream(self, self->urlRequest);
    upstream = Take(&self->upstream);
  }
  *responseLength = -1;
  if (upstream == nullptr) {
    // No upstream response, as when the request never started or was cancelled, fails the load.
    response->set_error(response, ERR_FAILED);
    CEFObject_Release(response);
    return;
  }
  response->set_status(response, upstream->get_status(upstream));
  cef_string_userfree_t mimeType = upstream->get_mime_type(upstream);
  if (mimeType != nullptr) {
    response->set_mime_type(response, mimeType);
    CEF().cef_string_userfree_utf16_free(mimeType);
  }
  cef_string_multimap_t headers = CEF().cef_string_multimap_alloc();
  upstream->get_header_map(upstream, headers);
  // The rules are matched against the upstream URL stored at start.
  cef_string_multimap_t filtered = RegexHeaderFilter_Filter(self->url.c_str(), headers);
  response->set_header_map(response, filtered != nullptr ? filtered : headers);
  if (filtered != nullptr) CEF().cef_string_multimap_free(filtered);
  CEF().cef_string_multimap_free(headers);
  CEFObject_Release(upstream);
  CEFObject_Release(response);
}

// Read and the older ReadResponse: what has arrived now, the end, or a read kept for later.
int ReadNow(ResourceLoaderStruct* self, void* data, int size, int* bytesRead, bool* keep) {
  *keep = false;
  *bytesRead = CopyUnread(self, data, size);
  if (*bytesRead > 0) return 1;
  if (self->complete) return 0;
  *keep = true;
  return 1;
}

int ResourceLoader_Read(cef_resource_handler_t* handler, void* data, int bytesToRead, int* bytesRead,
                        cef_resource_read_callback_t* callback) {
  ResourceLoaderStruct* self = FromHandler(handler);
  std::unique_lock<std::mutex> hold(self->lock);
  bool keep = false;
  int result = ReadNow(self, data, bytesToRead, bytesRead, &keep);
  // When the read was answered now, the engine's callback is simply released. When it was kept,
  // any earlier kept read is replaced and released instead.
  cef_resource_read_callback_t* drop = callback;
  if (keep) {
    drop = Take(&self->readCallback);
    self->readCallback = callback;
    self->readBuffer = data;
    self->readSize = bytesToRead;
  }
  hold.unlock();
  CEFObject_Release(drop);
  return result;
}

int ResourceLoader_ReadResponse(cef_resource_handler_t* handler, void* data, int bytesToRead, int* bytesRead,
                                cef_callback_t* callback) {
  ResourceLoaderStruct* self = FromHandler(handler);
  std::unique_lock<std::mutex> hold(self->lock);
  bool keep = false;
  int result = ReadNow(self, data, bytesToRead, bytesRead, &keep);
  cef_callback_t* drop = callback;
  if (keep) {
    drop = Take(&self->legacyReadCallback);
    self->legacyReadCallback = callback;
  }
  hold.unlock();
  CEFObject_Release(drop);
  return result;
}

// The engine is told the bytes were skipped, so they are: the read position moves on, ahead of
// what has arrived if need be, and later reads start after them.
int ResourceLoader_Skip(cef_resource_handler_t* handler, int64_t bytesToSkip, int64_t* bytesSkipped,
                        cef_resource_skip_callback_t* callback) {
  ResourceLoaderStruct* self = FromHandler(handler);
  {
    std::lock_guard<std::mutex> hold(self->lock);
    // Example: position 40, 100 bytes arrived, skip 200: the position becomes 240, and reads
    // return nothing until more than 240 bytes have arrived. The whole amount is always reported
    // as skipped.
    if (bytesToSkip > 0) self->readPosition += bytesToSkip;
  }
  *bytesSkipped = bytesToSkip;
  CEFObject_Release(callback);
  // A skip of zero or fewer bytes is reported as failed.
  return bytesToSkip > 0;
}

void ResourceLoader_Cancel(cef_resource_handler_t* handler) {
  ResourceLoaderStruct* self = FromHandler(handler);
  cef_urlrequest_t* request = nullptr;
  cef_callback_t* open = nullptr;
  cef_callback_t* legacy = nullptr;
  cef_resource_read_callback_t* read = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    request = Take(&self->urlRequest);
    open = Take(&self->openCallback);
    read = Take(&self->readCallback);
    legacy = Take(&self->legacyReadCallback);
    self->readBuffer = nullptr;
    // The body is closed and the load marked complete and cancelled, so later reads return the end
    // and OnDownloadData stops appending.
    MemoryStream_Close(self->body);
    self->complete = true;
    self->cancelled = true;
  }
  // The upstream transfer stops too, or it would run on for a page nobody reads.
  if (request != nullptr) request->cancel(request);
  CEFObject_Release(request);
  // Kept callbacks are released without being continued, since the engine has given the load up.
  CEFObject_Release(open);
  CEFObject_Release(read);
  CEFObject_Release(legacy);
}

// ---- URL request client ---------------------------------------------------------------------------

void ResourceLoader_OnDownloadData(cef_urlrequest_client_t* client, cef_urlrequest_t* request, const void* data,
                                   size_t length) {
  ResourceLoaderStruct* self = FromClient(client);
  cef_callback_t* open = nullptr;
  cef_resource_read_callback_t* read = nullptr;
  cef_callback_t* legacy = nullptr;
  int delivered = 0;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    // Data arriving after cancel is dropped, though the request reference is still released below.
    if (!self->cancelled) {
      KeepUpstream(self, request);
      open = Take(&self->openCallback);
      for (size_t done = 0; done < length;) {
        // MemoryStream_Put takes a 32-bit count, so the data goes in pieces of at most 1 GiB. A
        // failed or empty put stops the copy and drops the rest of this chunk.
        int32_t piece = static_cast<int32_t>(std::min<size_t>(length - done, 1 << 30));
        int32_t written = 0;
        if (!MemoryStream_Put(self->body, static_cast<const char*>(data) + done, piece, &written) || written <= 0)
          break;
        done += static_cast<size_t>(written);
      }
      // A waiting Read is continued only when bytes were actually copied into its buffer. A
      // waiting ReadResponse is woken only when no Read waits.
      if (self->readCallback != nullptr) {
        delivered = CopyUnread(self, self->readBuffer, self->readSize);
        if (delivered > 0) {
          read = Take(&self->readCallback);
          self->readBuffer = nullptr;
        }
      } else {
        legacy = Take(&self->legacyReadCallback);
      }
    }
  }
  // The open callback is continued with the first chunk, so headers go out before the body has
  // fully arrived.
  if (open != nullptr) open->cont(open);
  if (read != nullptr) read->cont(read, delivered);
  if (legacy != nullptr) legacy->cont(legacy);
  CEFObject_Release(open);
  CEFObject_Release(read);
  CEFObject_Release(legacy);
  CEFObject_Release(request);
}

void ResourceLoader_OnRequestComplete(cef_urlrequest_client_t* client, cef_urlrequest_t* request) {
  ResourceLoaderStruct* self = FromClient(client);
  cef_callback_t* open = nullptr;
  cef_resource_read_callback_t* read = nullptr;
  cef_callback_t* legacy = nullptr;
  cef_urlrequest_t* own = nullptr;
  bool answered = false;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    KeepUpstream(self, request);
    // Whether any response came back decides between continuing the kept open and cancelling it.
    answered = self->upstream != nullptr;
    open = Take(&self->openCallback);
    read = Take(&self->readCallback);
    self->readBuffer = nullptr;
    legacy = Take(&self->legacyReadCallback);
    self->complete = true;
    own = Take(&self->urlRequest);
  }
  // Without any answer from upstream there are no headers to give: the engine fails the load.
  if (open != nullptr) {
    if (answered) open->cont(open);
    else open->cancel(open);
  }
  // Zero bytes ends a waiting read.
  if (read != nullptr) read->cont(read, 0);
  if (legacy != nullptr) legacy->cont(legacy);
  CEFObject_Release(open);
  CEFObject_Release(read);
  CEFObject_Release(legacy);
  // Drops the loader's own reference to the finished request, taken out of urlRequest above.
  CEFObject_Release(own);
  CEFObject_Release(request);
}

void ResourceLoader_OnProgress(cef_urlrequest_client_t*, cef_urlrequest_t* request, int64_t, int64_t) {
  CEFObject_Release(request);
}

int ResourceLoader_GetAuthCredentials(cef_urlrequest_client_t* client, int isProxy, const cef_string_t* host,
                                      int port, const cef_string_t* realm, const cef_string_t*,
                                      cef_auth_callback_t* callback) {
  ResourceLoaderStruct* self = FromClient(client);
  std::string hostText = CEFString_ToUtf8(host), realmText = CEFString_ToUtf8(realm);
  // The browser id routes the prompt to the right browser. The return value tells the engine
  // whether the callback will be answered later.
  bool waiting = GetAuthCredentials(self->browserId, isProxy != 0, hostText.c_str(), port, realmText.c_str(), callback);
  CEFObject_Release(callback);  // the prompt keeps its own reference
  return waiting;
}

ResourceLoaderStruct* NewLoader(const char* url, int32_t browserId) {
  // Both embedded interfaces are set up on the same record, so each engine reference to either
  // keeps the whole loader alive.
  ResourceLoaderStruct* self =
      Class_Create(ResourceLoaderStruct, kResourceLoaderTag, ResourceLoader_Delete, kClassCreatePlain);
  g_liveLoaders.fetch_add(1);
  CEFEmbedded_Init<kResourceLoaderTag>(&self->client, self);
  self->client.api.on_request_complete = ResourceLoader_OnRequestComplete;
  self->client.api.on_upload_progress = ResourceLoader_OnProgress;
  self->client.api.on_download_progress = ResourceLoader_OnProgress;
  self->client.api.on_download_data = ResourceLoader_OnDownloadData;
  self->client.api.get_auth_credentials = ResourceLoader_GetAuthCredentials;
  CEFEmbedded_Init<kResourceLoaderTag>(&self->handler, self);
  self->handler.api.open = ResourceLoader_Open;
  self->handler.api.process_request = ResourceLoader_ProcessRequest;
  self->handler.api.get_response_headers = ResourceLoader_GetResponseHeaders;
  self->handler.api.skip = ResourceLoader_Skip;
  self->handler.api.read = ResourceLoader_Read;
  self->handler.api.read_response = ResourceLoader_ReadResponse;
  self->handler.api.cancel = ResourceLoader_Cancel;
  MemoryStream_Create(&self->body);
  // The body grows as data arrives and is read at offsets while more is still being appended.
  MemoryStream_SetAutoGrow(self->body, true);
  MemoryStream_SetAllowLock(self->body, true);
  self->url = url;
  self->browserId = browserId;
  return self;
}

// The upstream request: the incoming one's URL, method, body and headers, its first party and
// referrer, and flags that keep stored credentials and stop at redirects (the page follows them).
cef_request_t* UpstreamRequest(const char* url, cef_request_t* incoming) {
  cef_request_t* upstream = CEF().cef_request_create();
  cef_string_t text{};
  CEFString_Set(&text, url);
  upstream->set_url(upstream, &text);
  CEFString_Clear(&text);
  cef_string_userfree_t method = incoming->get_method(incoming);
  if (method != nullptr) {
    upstream->set_method(upstream, method);
    CEF().cef_string_userfree_utf16_free(method);
  }
  cef_post_data_t* postData = incoming->get_post_data(incoming);
  if (postData != nullptr) {
    std::string bytes(postData->get_bytes_count(postData), '\0');
    // The body is trimmed to the bytes actually copied.
    bytes.resize(postData->get_bytes(postData, bytes.size(), bytes.data()));
    upstream->set_post_data_bytes(upstream, bytes.data(), bytes.size());
    CEFObject_Release(postData);
  }
  cef_string_multimap_t headers = CEF().cef_string_multimap_alloc();
  incoming->get_header_map(incoming, headers);
  upstream->set_header_map(upstream, headers);
  CEF().cef_string_multimap_free(headers);
  std::string firstParty = CEFString_TakeUserFree(incoming->get_first_party_for_cookies(incoming));
  // A request without a first party uses the URL itself, so its cookies are judged as first-party
  // to that URL.
  CEFString_Set(&text, firstParty.empty() ? url : firstParty.c_str());
  upstream->set_first_party_for_cookies(upstream, &text);
  CEFString_Clear(&text);
  cef_string_userfree_t referrer = incoming->get_referrer_url(incoming);
  if (referrer != nullptr && referrer->length > 0)
    upstream->set_referrer(upstream, referrer, incoming->get_referrer_policy(incoming));
  if (referrer != nullptr) CEF().cef_string_userfree_utf16_free(referrer);
  // Stopping at redirects hands a redirect response back to the page unchanged, rather than
  // following it inside the proxy.
  upstream->set_flags(upstream, incoming->get_flags(incoming) | UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
  return upstream;
}

// ---- The factory ---------------------------------------------------------------------------------

bool PathBeginsWithInstances(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  size_t pathStart = url.find_first_of("/?#", separator + 3);
  if (pathStart == std::string_view::npos || url[pathStart] != '/') return false;
  return url.substr(pathStart, 11) == "/instances/";
}

std::string FrameUrl(cef_frame_t* frame) { return CEFString_TakeUserFree(frame->get_url(frame)); }

bool ParentIsSkinPage(cef_frame_t* frame) {
  cef_frame_t* parent = frame->get_parent(frame);
  if (parent == nullptr) return false;
  std::string url = FrameUrl(parent);
  CEFObject_Release(parent);
  // A parent with an empty URL or any other origin does not count as a skin page.
  return !url.empty() && (SkinApp_IsContentUrl(url.c_str()) || SkinApp_IsDevServer(url.c_str()));
}

cef_resource_handler_t* FactoryCreate(cef_scheme_handler_factory_t*, cef_browser_t* browser, cef_frame_t* frame,
                                      const cef_string_t* scheme, cef_request_t* request) {
  std::string schemeText = CEFString_ToUtf8(scheme);
  return SchemeHandlerFactoryImpl_CreateResourceHandler(browser, frame, schemeText.c_str(), request);
}

// One static factory for the process: its reference counting has nothing to free.
cef_scheme_handler_factory_t g_factory = {
    .base = CEFEmbedded_StaticBase<cef_scheme_handler_factory_t>(),
    .create = FactoryCreate,
};

}  // namespace

bool SchemeHandlerFactory_Register(void* appConfig) {
  void* cef = nullptr;
  void* rules = nullptr;
  if (appConfig != nullptr && Dictionary_GetDictionaryByKey(appConfig, "cef", &cef) && cef != nullptr &&
      Dictionary_GetListByKey(cef, "responseHeaders", &rules) && rules != nullptr) {
    // The rules are in place before the factory can hand out its first loader.
    RegexHeaderFilter_Init(rules);
    // Removed once read, so the rule list is not passed on with the rest of the "cef"
    // configuration.
    Dictionary_RemoveByKey(cef, "responseHeaders");
  }
  // Both schemes are tried even if the first fails. The result is true only if both registered.
  bool http = SchemeHandlerFactory_RegisterFor("http", "");
  bool https = SchemeHandlerFactory_RegisterFor("https", "");
  return http && https;
}

bool SchemeHandlerFactory_RegisterFor(const char* schemeName, const char* domainName) {
  Debug_CheckPointer(schemeName);
  Debug_CheckPointer(domainName);
  cef_string_t scheme{}, domain{};
  CEFString_Set(&scheme, schemeName);
  CEFString_Set(&domain, domainName);
  bool registered = CEF().cef_register_scheme_handler_factory(&scheme, &domain, &g_factory) != 0;
  CEFString_Clear(&scheme);
  CEFString_Clear(&domain);
  return registered;
}

// Only the header rules are dropped here.
bool SchemeHandlerFactory_Remove() { return RegexHeaderFilter_Clear(); }

bool SchemeHandlerFactory_IsFrameOriginAllowed(cef_frame_t* frame, bool instances) {
  if (frame == nullptr) return false;
  // "/instances/" requests and the "interop" host are judged by the interop rule. Everything else
  // is judged by the frame host's place on the web whitelist, and a host that cannot be parsed is
  // refused.
  if (instances) return CEFInterop_IsFrameOriginAllowed(frame);
  std::string url = FrameUrl(frame);
  char host[kResourceLoaderHostSize] = "";
  if (!URL_ParseHostWithoutPort(url.c_str(), host, sizeof host)) return false;
  return WebGet_IsWhitelisted(host);
}

SchemeHandlerRoute SchemeHandlerFactory_Route(cef_frame_t* frame, cef_request_t* request, const char* url) {
  Debug_CheckPointer(request);
  Debug_CheckPointer(url);
  // The checks run in order. Content URLs come first, then the "interop" host, then frames outside
  // skin pages, and finally the proxy test.
  if (frame == nullptr) return kSchemeHandlerRouteNetwork;
  if (SkinApp_IsContentUrl(url)) {
    bool instances = PathBeginsWithInstances(url);
    // The low byte holds the transition source without its qualifier flags. A navigation the user
    // typed is let through whatever frame it comes from.
    bool allowed = (request->get_transition_type(request) & 0xFF) == TT_EXPLICIT ||
                   SchemeHandlerFactory_IsFrameOriginAllowed(frame, instances);
    if (!allowed) return kSchemeHandlerRouteNetwork;
    return instances ? kSchemeHandlerRouteInterop : kSchemeHandlerRouteSkinLoader;
  }
  char host[kResourceLoaderHostSize] = "";
  URL_ParseHostWithoutPort(url, host, sizeof host);
  if (String_CompareWithoutCase(host, "interop"))
    return SchemeHandlerFactory_IsFrameOriginAllowed(frame, true) ? kSchemeHandlerRouteInterop : kSchemeHandlerRouteNetwork;
  // A subframe is proxied only when its parent is a skin page, while main frames always reach the
  // proxy test.
  if (!frame->is_main(frame) && !ParentIsSkinPage(frame)) return kSchemeHandlerRouteNetwork;
  return ResourceLoader_ShouldProxy(request, url) ? kSchemeHandlerRouteResourceLoader : kSchemeHandlerRouteNetwork;
}

cef_resource_handler_t* SchemeHandlerFactoryImpl_CreateResourceHandler(cef_browser_t* browser, cef_frame_t* frame,
                                                                     const char*, cef_request_t* request) {
  cef_resource_handler_t* handler = nullptr;
  std::string url = CEFString_TakeUserFree(request->get_url(request));
  // URLs are cut to kResourceLoaderUrlSize - 1 bytes before routing, so every route sees the same
  // possibly shortened URL.
  if (url.size() >= static_cast<size_t>(kResourceLoaderUrlSize)) url.resize(kResourceLoaderUrlSize - 1);
  switch (SchemeHandlerFactory_Route(frame, request, url.c_str())) {
    case kSchemeHandlerRouteSkinLoader: handler = CEFSkinLoader_Start(url.c_str(), request); break;
    case kSchemeHandlerRouteInterop: handler = CEFInterop_Start(url.c_str(), request); break;
    case kSchemeHandlerRouteResourceLoader: handler = ResourceLoader_Start(url.c_str(), browser, frame, request); break;
    // The network route returns null, which leaves the request to the engine's own loading.
    case kSchemeHandlerRouteNetwork: break;
  }
  CEFObject_Release(browser);
  CEFObject_Release(frame);
  CEFObject_Release(request);
  return handler;
}

bool ResourceLoader_ShouldProxy(cef_request_t* request, const char* url) {
  Debug_CheckPointer(request);
  Debug_CheckPointer(url);
  int resourceType = request->get_resource_type(request);
  // Only main and sub frame loads are proxied, since only those get their response headers
  // rewritten.
  if (resourceType != RT_MAIN_FRAME && resourceType != RT_SUB_FRAME) return false;
  return RegexHeaderFilter_ShouldFilter(url);
}

cef_resource_handler_t* ResourceLoader_Start(const char* url, cef_browser_t* browser, cef_frame_t* frame,
                                             cef_request_t* request) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(request);
  // The check is repeated, so a direct call for a URL no rule covers returns null without creating
  // a loader.
  if (!ResourceLoader_ShouldProxy(request, url)) return nullptr;
  cef_request_t* upstream = UpstreamRequest(url, request);
  ResourceLoaderStruct* self = NewLoader(url, browser != nullptr ? browser->get_identifier(browser) : kCEFAuthNoBrowser);
  // The new reference to the client goes with the upstream request, while the record keeps its
  // creation reference.
  cef_urlrequest_client_t* client = CEFEmbedded_NewRef(&self->client);
  cef_urlrequest_t* started = frame != nullptr ? frame->create_urlrequest(frame, upstream, client)
                                               : CEF().cef_urlrequest_create(upstream, client, nullptr);
  // If the request could not start, the creation reference is released, which destroys the loader
  // unless the engine still holds the client reference.
  if (started == nullptr) {
    void* record = self;
    Class_Release(&record);
    return nullptr;
  }
  {
    // Set under the lock because cancel and the client callbacks take urlRequest under it.
    std::lock_guard<std::mutex> hold(self->lock);
    self->urlRequest = started;
  }
  // The creator's reference goes to the engine with the handler.
  return &self->handler.api;
}

// The number of loaders created and not yet destroyed.
int32_t ResourceLoader_GetLiveCount() { return g_liveLoaders.load(); }
