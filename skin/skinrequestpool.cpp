// Web requests for the content URL answered from the skin on the main thread: the content handler
// decides the answer, and the body is pushed into the request a slice per pass.
#include "skin/skinrequestpool.h"

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "web/asynchttp.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

// Room for a "type/subtype" value built from MIME_Find's two parts.
constexpr int32_t kContentTypeSize = 120;
// Room for one decimal 64-bit number, used for Content-Length and for each end of a byte range.
constexpr int32_t kNumberSize = 64;

// True when the request is a HEAD request, which is answered with headers only.
bool IsHead(void* request) { return WebRequest_GetType(request) == kWebGetRequestHead; }

// Holds the request over a stretch in which an owner's callback may let go of it.
class ScopedRequestReference {
 public:
  explicit ScopedRequestReference(void* request) : request_(WebRequest_AddRef(request)) {}
  ~ScopedRequestReference() { WebRequest_Release(&request_); }
  ScopedRequestReference(const ScopedRequestReference&) = delete;
  ScopedRequestReference& operator=(const ScopedRequestReference&) = delete;

 private:
  void* request_;
};

// Answers the handler's header questions from the WebRequest, since the request has no incoming
// headers of its own. Range is built from the request's byte range: start 100 and end 199 give
// "bytes=100-199", and start 100 with end 0 gives the open "bytes=100-". Any other name, or a
// request with no byte range, is looked up in the request's assigned headers. The result is true
// only when the whole value fit into size.
bool Pool_GetRequestHeader(void* context, const char* name, char* value, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  // The value is left empty on every false return.
  if (size > 0) value[0] = 0;
  if (String_CompareWithoutCase(name, "Range")) {
    int64_t start = 0;
    int64_t end = 0;
    if (WebRequest_GetByteRange(context, &start, &end)) {
      char range[2 * kNumberSize] = "";
      if (end > 0) {
        String_Print(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(start),
                     static_cast<long long>(end));
      } else {
        String_Print(range, sizeof range, "bytes=%lld-", static_cast<long long>(start));
      }
      return String_CopyLength(value, range, size) == static_cast<int32_t>(strlen(range));
    }
  }
  char header[kSkinHandlerHeaderSize] = "";
  if (!WebRequest_GetAssignedHeaderValue(context, name, header, sizeof header)) return false;
  return String_CopyLength(value, header, size) == static_cast<int32_t>(strlen(header));
}

// The request learns its answer as a transfer would give it; a 2xx answer to anything but HEAD
// wants its body, every other answer ends here.
bool Pool_SetResponse(void* context, const char* path, int32_t status, int64_t, int64_t length) {
  Debug_CheckPointer(path);
  // Content-Type comes from the path's extension, but only for 1xx to 3xx answers whose path does
  // not start with "datastore".
  if (status >= 100 && status <= 399 && !String_CompareLengthWithoutCase(path, "datastore", 9)) {
    const char* type = nullptr;
    const char* subtype = nullptr;
    MIME_Find(path, &type, &subtype);
    char contentType[kContentTypeSize] = "";
    String_Print(contentType, sizeof contentType, "%s/%s", type, subtype);
    WebRequest_AddResponseHeaderValue(context, "Content-Type", contentType);
  }
  char contentLength[kNumberSize] = "";
  String_Print(contentLength, sizeof contentLength, "%lld", static_cast<long long>(length));
  WebRequest_AddResponseHeaderValue(context, "Content-Length", contentLength);
  WebRequest_SetContentLength(context, length);
  WebRequest_SetHttpCode(context, status);
  WebRequest_RaiseHeaderDone(context);
  bool wantsBody = status >= 200 && status <= 299 && !IsHead(context);
  if (status < 100 || status >= 400 || IsHead(context)) WebRequest_SetIsDone(context);
  return wantsBody;
}

bool Pool_SetResponseHeader(void* context, const char* name, const char* value) {
  return WebRequest_AddResponseHeaderValue(context, name, value);
}

// Writes the whole data-store buffer straight to the request's output stream in one go. A short
// write is recorded as an OS error, and a request with no output stream gets 501. Either way the
// buffer is handed back and the request is marked done.
bool Pool_PutDataStore(void* context, char* buffer, int32_t length) {
  Stream* output = nullptr;
  if (WebRequest_GetOutputStreamHandle(context, &output) && output != nullptr) {
    int32_t written = 0;
    if (!Stream_Write(output, buffer, length, &written) || written != length)
      WebRequest_SetErrorCode(context, kWebGetErrorOS, 0);
  } else {
    WebRequest_SetErrorCode(context, 501, 0);
  }
  SkinApp_ReleaseDataStore(&buffer, &length);
  WebRequest_SetIsDone(context);
  return true;
}

}  // namespace

// These are the handler callbacks in which the WebRequest is the context; ProcessEntry passes them
// to SkinHandler_GetResponse.
const SkinResponseCallbacks kSkinHandler = {
    .GetRequestHeader = Pool_GetRequestHeader,
    .SetResponse = Pool_SetResponse,
    .SetResponseHeader = Pool_SetResponseHeader,
    .PutDataStore = Pool_PutDataStore,
};

namespace skin {

SkinRequestPool& SkinRequestPool::Get() {
  // The pool is allocated once and never deleted, so it can still be used during static teardown.
  static SkinRequestPool* pool = new SkinRequestPool();
  return *pool;
}

// A request already queued is refused with false and gets no second reference. The reference taken
// here is the one FinishEntry, Delete or Clear gives back.
bool SkinRequestPool::Add(void* request) {
  Debug_CheckPointer(request);
  for (const Entry& entry : entries_) {
    if (entry.request == request) return false;
  }
  Entry entry;
  entry.request = WebRequest_AddRef(request);
  entries_.push_back(entry);
  Signal();
  return true;
}

// Resets the slot to a default Entry, which has a null request, rather than erasing it, so indexes
// held by a running pass stay valid. The reference is not released here: callers save the request
// first and release it themselves.
void SkinRequestPool::Empty(size_t index) {
  Entry& entry = entries_[index];
  if (entry.skinFile != nullptr) SkinFile_Delete(&entry.skinFile);
  entry = Entry();
  compact_ = true;
}

bool SkinRequestPool::Delete(void* request) {
  for (size_t index = 0; index < entries_.size(); ++index) {
    if (entries_[index].request != request) continue;
    // Saved before Empty nulls the slot, so the reference Add took can still be released.
    void* held = entries_[index].request;
    Empty(index);
    WebRequest_Release(&held);
    return true;
  }
  return false;
}

void SkinRequestPool::Clear() {
  // Removes any process event still queued for this pool, so it does not run on an emptied list.
  if (GlobalEventQueue != nullptr) EventQueue_RemoveInstance(nullptr, this);
  for (size_t index = 0; index < entries_.size(); ++index) {
    void* held = entries_[index].request;
    Empty(index);
    if (held != nullptr) WebRequest_Release(&held);
  }
  // A pass in progress (an owner's callback stopping the pool) still indexes the list.
  if (!processing_) Compact();
}

void SkinRequestPool::Shutdown() { Clear(); }

void SkinRequestPool::Signal() {
  // Does nothing when there is no global event queue; the entries then wait until something calls
  // Process.
  if (GlobalEventQueue != nullptr) EventQueue_AddProcess(nullptr, this, ProcessEvent);
}

void SkinRequestPool::ProcessEvent(void* instance, void*) { static_cast<SkinRequestPool*>(instance)->Process(); }

void SkinRequestPool::Compact() {
  // Drops every slot that Empty cleared.
  std::erase_if(entries_, [](const Entry& entry) { return entry.request == nullptr; });
  compact_ = false;
}

// Counts only live slots, so emptied slots still waiting for Compact do not keep the pool
// signalling itself.
int32_t SkinRequestPool::GetRequestCount() const {
  return static_cast<int32_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.request != nullptr; }));
}

void SkinRequestPool::FinishEntry(size_t index) {
  // Works on a copy because Empty overwrites the slot.
  Entry entry = entries_[index];
  // Cleared in the slot so that Empty does not delete the file this function already owns through
  // its copy.
  entries_[index].skinFile = nullptr;
  void* request = entry.request;
  // A body that stopped short of what its headers announced is not a success.
  int64_t announced = WebRequest_GetContentLength(request);
  int32_t code = 0;
  int32_t extended = 0;
  WebRequest_GetErrorCode(request, &code, &extended);
  // Example: 40000 bytes announced and 30720 sent, with no earlier error, gives an underflow
  // error. A request that never had a skin file, or whose length is unknown (negative), is not
  // checked.
  if (entry.skinFile != nullptr && code == 0 && announced >= 0 && entry.sent < announced)
    WebRequest_SetErrorCode(request, kWebGetErrorUnderflow, 0);
  if (entry.skinFile != nullptr) SkinFile_Delete(&entry.skinFile);
  // Emptied before the owner hears of it: its done callback may queue or remove requests.
  Empty(index);
  // The release at the end gives back the reference Add took. The ScopedRequestReference in
  // ProcessEntry keeps the request alive until that call returns.
  WebRequest_Reset(request, false);
  WebRequest_SetIsDone(request);
  WebRequest_Release(&request);
}

// Returns false only for a slot that is already empty, so empty slots do not count toward the
// per-pass limit. Each call either answers the request or sends one chunk of its body, then
// finishes the entry or leaves it for the next pass.
bool SkinRequestPool::ProcessEntry(size_t index) {
  void* request = entries_[index].request;
  if (request == nullptr) return false;
  ScopedRequestReference hold(request);
  if (!entries_[index].answered) {
    // Set before the handler runs, so that a later pass streams the body instead of asking for an
    // answer again.
    entries_[index].answered = true;
    SkinFile file = nullptr;
    bool wantsBody = SkinHandler_GetResponse(WebRequest_GetUrlPtr(request), "", true, request, &kSkinHandler, &file);
    if (entries_[index].request != request) {
      // Removed by its owner while the answer was given.
      if (file != nullptr) SkinFile_Delete(&file);
      return true;
    }
    entries_[index].skinFile = file;
    if (!wantsBody) {
      FinishEntry(index);
      return true;
    }
  }
  if (!WebRequest_IsDone(request) && entries_[index].skinFile != nullptr) {
    int64_t announced = WebRequest_GetContentLength(request);
    // Example: 20000 bytes announced. The first pass reads 15360 and returns. The second pass
    // reads the remaining 4640, and because sent now equals the announced length it falls through
    // to FinishEntry. With an unknown length, chunks are read until a read fails or returns
    // nothing.
    int64_t want = kSkinRequestPoolChunkSize;
    if (announced >= 0) want = std::min<int64_t>(want, announced - entries_[index].sent);
    char buffer[kSkinRequestPoolChunkSize];
    int32_t got = 0;
    if (want > 0 && SkinFile_Read(entries_[index].skinFile, buffer, static_cast<int32_t>(want), &got) && got > 0) {
      bool pushed = WebRequest_PushBody(request, buffer, got);
      // The owner removed the request during the push, and Delete has already emptied the slot.
      if (entries_[index].request != request) return true;
      if (pushed) {
        entries_[index].sent += got;
        if (announced < 0 || entries_[index].sent < announced) return true;
      }
    }
  }
  // Reached when the request is already done, has no file, the read ends, the push fails, or the
  // announced length has been sent.
  FinishEntry(index);
  return true;
}

void SkinRequestPool::Process() {
  // A re-entrant call from inside an owner's callback returns at once; the outer pass continues.
  if (processing_) return;
  processing_ = true;
  // Compacting is only safe here, before indexes are taken for this pass.
  if (compact_) Compact();
  size_t handled = 0;
  for (size_t index = 0; index < entries_.size() && handled < static_cast<size_t>(kSkinRequestPoolRequestsPerPass);
       ++index) {
    if (ProcessEntry(index)) ++handled;
  }
  processing_ = false;
  // Posts another pass while live entries remain, so large bodies go out a few chunks per event.
  if (GetRequestCount() > 0) Signal();
}

}  // namespace skin

bool SkinRequestPool_QueueWebRequest(void* request) {
  Debug_CheckPointer(request);
  // Requests not aimed at the content URL go on to the HTTP request pool unchanged.
  if (!SkinApp_IsContentUrl(WebRequest_GetUrlPtr(request))) return WebPool_RequestAdd(request);
  return skin::SkinRequestPool::Get().Add(request);
}

bool SkinRequestPool_RemoveWebRequest(void* request) {
  Debug_CheckPointer(request);
  // Removed from both pools, because the caller need not know which pool took the request; the
  // result is always true.
  skin::SkinRequestPool::Get().Delete(request);
  WebPool_RequestRemove(request);
  return true;
}

bool SkinRequestPool_Start() {
  // From now on, asynchronous HTTP fetches go through QueueWebRequest and RemoveWebRequest.
  AsyncHTTP_SetWebRequestHandler(SkinRequestPool_QueueWebRequest, SkinRequestPool_RemoveWebRequest);
  return true;
}

bool SkinRequestPool_Stop() {
  // The handler is unhooked before the entries are cleared, so no new request can be queued while
  // Clear runs.
  AsyncHTTP_SetWebRequestHandler(nullptr, nullptr);
  skin::SkinRequestPool::Get().Clear();
  return true;
}
