// The request's side of the web cache: the store is asked before a transfer, a stored answer is
// replayed through the ordinary header and body callbacks, and the network's answer is written to
// the attached item at the end of its headers and committed when the request completes.
#include "web/webrequest-cache.h"

#include <cstring>
#include <string_view>

#include "core/core.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-internal.h"
#include "web/webrequest.h"

using webrequest::Self;
using webrequest::WebRequestStruct;

namespace {

void ReleaseItem(WebRequestStruct* self) {
  if (self->cacheItem != nullptr) WebCacheItem_Release(&self->cacheItem);
}

}  // namespace

bool WebRequest_ReadFromCache(void* request, void* item) {
  WebRequestStruct* self = Self(request);
  MemoryStream answer = nullptr;
  const char* data = "";
  int32_t size = 0;
  if (WebCacheItem_GetMemoryStreamHandle(item, &answer)) webrequest::StreamBytes(answer, &data, &size);
  std::string_view stored(data, static_cast<size_t>(size));
  size_t blank = stored.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    WebRequest_Log(self, "Wrong data cached [%s]", self->displayUrl.c_str());
    return false;
  }
  // The block is copied out: the callbacks below may run a long way and the item stays shared.
  std::string block(stored.substr(0, blank + 2));
  std::string body(stored.substr(blank + 4));
  int32_t code = 0;
  WebGet_HeaderGetHTTPCode(block.c_str(), static_cast<int32_t>(block.size()), &code);
  self->httpCodeOverride = code;
  size_t statusEnd = block.find("\r\n") + 2;
  std::string statusLine = block.substr(0, statusEnd);
  std::string headerLines = block.substr(statusEnd);
  char blankLine[] = "\r\n";
  bool fed = WebRequest_CurlHeaderCallback(statusLine.data(), 1, statusLine.size(), self) == statusLine.size();
  if (fed && !headerLines.empty()) {
    fed = WebRequest_CurlHeaderCallback(headerLines.data(), 1, headerLines.size(), self) == headerLines.size();
  }
  if (fed) fed = WebRequest_CurlHeaderCallback(blankLine, 1, 2, self) == 2;
  if (fed && !body.empty()) fed = WebRequest_CurlWriteCallback(body.data(), 1, body.size(), self) == body.size();
  if (!fed) webrequest::SetErrorOnce(self, kWebGetErrorUserAbort, 0);
  // Known before completion: the done callback asks whether the answer came from the store.
  self->cachedResponse = fed;
  WebRequest_SetIsDone(self);
  return fed;
}

bool WebRequest_LoadFromCache(void* request, bool* wait) {
  WebRequestStruct* self = Self(request);
  Debug_CheckPointer(wait);
  *wait = false;
  if (self->isFileUrl || self->cacheStore == nullptr || self->outputFileName[0] != 0) return false;
  // A redirect being followed keeps filling the item of the URL first asked for: that URL's
  // answer is the one the redirects end in, and others may be waiting for it.
  if (self->cacheItem != nullptr) return false;
  void* item = nullptr;
  if (WebCacheStore_WaitOne(self->cacheStore, self->url.c_str(), &item)) {
    *wait = true;
    return true;
  }
  if (!WebCacheItem_ShouldStore(item)) {
    WebCacheItem_Release(&item);
    return false;
  }
  if (WebCacheItem_IsCommitted(item) && !WebCacheItem_ShouldValidate(item)) {
    bool answered = WebRequest_ReadFromCache(request, item);
    WebCacheItem_Release(&item);
    return answered;
  }
  ReleaseItem(self);
  self->cacheItem = item;
  return false;
}

namespace webrequest {

bool CacheHeadersDone(WebRequestStruct* self, int32_t code, bool* replayed) {
  *replayed = false;
  if (self->cacheItem == nullptr) return true;
  if (code == 407) {
    WebCacheItem_Invalidate(self->cacheItem);
    ReleaseItem(self);
    return true;
  }
  if (code == 304) {
    // The server confirmed the stored answer: it is replayed in place of the 304.
    void* item = self->cacheItem;
    self->cacheItem = nullptr;
    MemoryStream_DiscardAll(self->responseHeaders);
    *replayed = true;
    bool answered = WebRequest_ReadFromCache(self, item);
    WebCacheItem_Release(&item);
    return answered;
  }
  const char* block = nullptr;
  int32_t size = 0;
  StreamBytes(self->responseHeaders, &block, &size);
  WebCacheItem_DiscardAll(self->cacheItem);
  int32_t written = 0;
  if (!WebCacheItem_WriteHeaders(self->cacheItem, block, size, &written)) {
    WebCacheItem_Invalidate(self->cacheItem);
    ReleaseItem(self);
  }
  return true;
}

void CacheCompleted(WebRequestStruct* self) {
  if (self->cacheItem == nullptr) return;
  if (self->errorCode.load() != 0) {
    WebCacheItem_Invalidate(self->cacheItem);
  } else {
    const char* body = nullptr;
    int32_t size = 0;
    StreamBytes(self->body, &body, &size);
    int32_t written = 0;
    if (size > 0) WebCacheItem_Write(self->cacheItem, body, size, &written);
    WebCacheItem_Commit(self->cacheItem);
  }
  ReleaseItem(self);
}

// Completion has let go of the item already. A new item still held here was never filled (the
// request was taken out or deleted on the way), and requests waiting for it must not wait for ever.
void CacheDetach(WebRequestStruct* self) {
  if (self->cacheItem != nullptr && WebCacheItem_IsWriting(self->cacheItem)) WebCacheItem_Invalidate(self->cacheItem);
  ReleaseItem(self);
}

}  // namespace webrequest
