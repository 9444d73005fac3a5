// The skin loader: one reference-counted record around the engine's resource handler, filling the
// skin content handler's four response callbacks with the engine's request and response.
#include "browser/cefskinloader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "browser/cefloader.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/mime.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinhandler.h"

namespace {

constexpr ClassTag kCEFSkinLoaderTag = 0xCEF5C145;
constexpr int32_t kServerHeaderSize = 80;
constexpr int32_t kMimeTypeSize = 120;
constexpr int32_t kUrlSize = 8192;

// One record per request. The engine's handler struct sits inside it, so every engine callback
// finds the record by offset, and the engine's references are the record's class count. request
// lives from open until the response headers are answered. response is set only while the skin
// handler runs. contentLength bounds reads from the data store, and a set skinFile is read in
// preference to any data store.
struct CEFSkinLoader {
  ClassHeader header;
  cef_resource_handler_t handler;
  cef_request_t* request = nullptr;
  cef_response_t* response = nullptr;
  int64_t contentLength = 0;
  SkinFile skinFile = nullptr;
  char* dataStore = nullptr;
  int32_t dataStoreLength = 0;
  int32_t readPosition = 0;
  bool failed = false;
  bool head = false;
};

// Every entry reaches the record through this tag check.
CEFSkinLoader* CEFSkinLoader_Self(void* record) {
  return Class_CheckTagAs<CEFSkinLoader>(record, kCEFSkinLoaderTag, __FILE__, __LINE__);
}

// Steps back from the embedded handler to the start of the record by the handler's offset.
CEFSkinLoader* RecordOf(cef_resource_handler_t* handler) {
  return CEFSkinLoader_Self(reinterpret_cast<char*>(handler) - offsetof(CEFSkinLoader, handler));
}

// Runs when the last reference goes: hands any data store back to the skin application, deletes
// the skin file and drops any request still held.
bool CEFSkinLoader_Delete(void** handle) {
  CEFSkinLoader* self = CEFSkinLoader_Self(*handle);
  if (self->dataStore != nullptr) {
    int32_t length = self->dataStoreLength;
    SkinApp_ReleaseDataStore(&self->dataStore, &length);
  }
  if (self->skinFile != nullptr) SkinFile_Delete(&self->skinFile);
  CEFObject_Release(self->request);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// "Dora-Der (0.84)", built once for the process.
const char* ServerHeader() {
  // Built once under call_once, so IO threads racing on the first request all see one finished
  // text.
  static char text[kServerHeaderSize] = "";
  static std::once_flag built;
  std::call_once(built, [] { String_Print(text, sizeof(text), "%s (%s)", "Dora-Der", "0.84"); });
  return text;
}

void SetMimeType(cef_response_t* response, const char* mimeType) {
  cef_string_t text{};
  CEFString_Set(&text, mimeType);
  response->set_mime_type(response, &text);
  CEFString_Clear(&text);
}

// value is emptied first, so every false answer leaves "" when size allows. A header that is
// absent or has zero length counts as missing.
bool CEFSkinLoader_GetRequestHeader(void* context, const char* name, char* value, int32_t size) {
  CEFSkinLoader* self = CEFSkinLoader_Self(context);
  if (size > 0) value[0] = 0;
  if (self->request == nullptr) return false;
  cef_string_t nameText{};
  CEFString_Set(&nameText, name);
  cef_string_userfree_t found = self->request->get_header_by_name(self->request, &nameText);
  CEFString_Clear(&nameText);
  if (found == nullptr || found->length == 0) {
    if (found != nullptr) CEF().cef_string_userfree_utf16_free(found);
    return false;
  }
  std::string text = CEFString_TakeUserFree(found);
  String_CopyLength(value, text.c_str(), size);
  return true;
}

// Sets the status and length and stamps the Server header. For statuses 100 to 399 with no MIME
// type yet, it derives the type from the path through MIME_Find. A true answer means a body
// follows: 200 to a GET gives true, while 200 to a HEAD or any 404 gives false.
bool CEFSkinLoader_SetResponse(void* context, const char* path, int32_t status, int64_t, int64_t length) {
  CEFSkinLoader* self = CEFSkinLoader_Self(context);
  cef_response_t* response = self->response;
  if (response == nullptr) return false;
  response->set_status(response, status);
  self->contentLength = length;
  CEFResponse_SetHeader(response, "Server", ServerHeader());
  if (status >= 100 && status <= 399 && CEFString_TakeUserFree(response->get_mime_type(response)).empty()) {
    const char* type = nullptr;
    const char* subtype = nullptr;
    if (MIME_Find(path, &type, &subtype)) {
      char mimeType[kMimeTypeSize] = "";
      String_Print(mimeType, sizeof(mimeType), "%s/%s", type, subtype);
      SetMimeType(response, mimeType);
    }
  }
  // A HEAD answer carries no body whatever its status.
  return status >= 200 && status <= 299 && !self->head;
}

// A header whose first 12 characters match "Content-Type" without regard to case becomes the
// response's MIME type rather than a plain header, so the empty-type check in SetResponse finds it
// when it comes first.
bool CEFSkinLoader_SetResponseHeader(void* context, const char* name, const char* value) {
  CEFSkinLoader* self = CEFSkinLoader_Self(context);
  if (self->response == nullptr) return false;
  if (String_CompareLengthWithoutCase(name, "Content-Type", 12)) SetMimeType(self->response, value);
  else CEFResponse_SetHeader(self->response, name, value);
  return true;
}

// Takes the buffer over, gives any earlier buffer back through the skin application, and rewinds
// reading to the start.
bool CEFSkinLoader_PutDataStore(void* context, char* buffer, int32_t length) {
  CEFSkinLoader* self = CEFSkinLoader_Self(context);
  if (self->dataStore != nullptr) {
    int32_t previous = self->dataStoreLength;
    SkinApp_ReleaseDataStore(&self->dataStore, &previous);
  }
  self->dataStore = buffer;
  self->dataStoreLength = length;
  self->readPosition = 0;
  return true;
}

constexpr SkinResponseCallbacks kSkinLoaderCallbacks = {
    .GetRequestHeader = CEFSkinLoader_GetRequestHeader,
    .SetResponse = CEFSkinLoader_SetResponse,
    .SetResponseHeader = CEFSkinLoader_SetResponseHeader,
    .PutDataStore = CEFSkinLoader_PutDataStore,
};

// Answers at once: handleRequest 1 with a return of 1 needs no later continue, so the callback is
// only released. Any earlier request is dropped for the new one.
int CEFSkinLoader_ResourceHandlerOpen(cef_resource_handler_t* handler, cef_request_t* request, int* handleRequest,
                                      cef_callback_t* callback) {
  CEFSkinLoader* self = RecordOf(handler);
  CEFObject_Release(self->request);
  self->request = request;  // the engine's reference, kept until the headers are answered
  *handleRequest = 1;
  CEFObject_Release(callback);
  return 1;
}

// The response pointer is exposed only for the duration of the skin handler's call, so its
// callbacks write into it; afterwards they find null and answer false. A failed lookup marks the
// loader so that every read ends the body. contentLength stays 0 unless SetResponse ran. Both the
// request and response references are dropped here.
void CEFSkinLoader_ResourceHandlerGetResponseHeaders(cef_resource_handler_t* handler, cef_response_t* response,
                                                     int64_t* responseLength, cef_string_t*) {
  CEFSkinLoader* self = RecordOf(handler);
  CEFResponse_SetHeader(response, "Access-Control-Allow-Origin", SkinApp_GetContentUrl());
  std::string url = self->request != nullptr ? CEFString_TakeUserFree(self->request->get_url(self->request)) : "";
  self->response = response;
  self->failed = !SkinHandler_GetResponse(url.c_str(), "", false, self, &kSkinLoaderCallbacks, &self->skinFile);
  self->response = nullptr;
  *responseLength = self->contentLength;
  CEFObject_Release(self->request);
  self->request = nullptr;
  CEFObject_Release(response);
}

int CEFSkinLoader_ResourceHandlerRead(cef_resource_handler_t* handler, void* data, int size, int* bytesRead,
                                      cef_resource_read_callback_t* callback) {
  CEFSkinLoader* self = RecordOf(handler);
  CEFObject_Release(callback);
  *bytesRead = 0;
  // Returning 0 with no bytes ends the body; the same happens when neither source is set.
  if (self->failed || size <= 0) return 0;
  if (self->skinFile != nullptr) {
    int32_t got = 0;
    SkinFile_Read(self->skinFile, data, size, &got);
    *bytesRead = got;
  } else if (self->dataStore != nullptr) {
    // Never past the buffer: the content length and the buffer's own length bound the copy.
    int64_t end = std::min<int64_t>(self->contentLength, self->dataStoreLength);
    // Example: contentLength 100, buffer length 80, position 50, size 64 gives end 80 and count
    // 30; the next read gets 0 and ends.
    int64_t count = std::clamp<int64_t>(end - self->readPosition, 0, size);
    std::memcpy(data, self->dataStore + self->readPosition, static_cast<size_t>(count));
    self->readPosition += static_cast<int32_t>(count);
    *bytesRead = static_cast<int>(count);
  }
  return *bytesRead > 0;
}

int CEFSkinLoader_ResourceHandlerSkip(cef_resource_handler_t* handler, int64_t count, int64_t* skipped,
                                      cef_resource_skip_callback_t* callback) {
  CEFSkinLoader* self = RecordOf(handler);
  CEFObject_Release(callback);
  *skipped = ERR_REQUEST_RANGE_NOT_SATISFIABLE;
  if (count <= 0) return 0;
  if (self->skinFile != nullptr) {
    // Read forward: a zip entry seeks only from its start, and the body may begin inside the entry.
    char discard[4096];
    int64_t left = count;
    while (left > 0) {
      int32_t got = 0;
      // Example: a count of 5000 reads 4096 and then 904; a file that ends early breaks out, and
      // the whole skip fails.
      SkinFile_Read(self->skinFile, discard, static_cast<int32_t>(std::min<int64_t>(left, sizeof(discard))), &got);
      if (got <= 0) break;
      left -= got;
    }
    if (left == 0) *skipped = count;
  } else if (self->dataStore != nullptr) {
    int64_t end = std::min<int64_t>(self->contentLength, self->dataStoreLength);
    // All or nothing: with end 80 and position 50, a skip of 40 fails and leaves the position
    // unchanged.
    if (end - self->readPosition >= count) {
      self->readPosition += static_cast<int32_t>(count);
      *skipped = count;
    }
  }
  return *skipped > 0;
}

// Maps the engine's reference calls onto the record's class count; release answers 1 only when
// that count reaches zero and the record is deleted.
void FillBase(cef_base_ref_counted_t* base) {
  base->size = sizeof(cef_resource_handler_t);
  base->add_ref = [](cef_base_ref_counted_t* self) {
    Class_AddRef(RecordOf(reinterpret_cast<cef_resource_handler_t*>(self)));
  };
  base->release = [](cef_base_ref_counted_t* self) -> int {
    void* record = RecordOf(reinterpret_cast<cef_resource_handler_t*>(self));
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return __atomic_load_n(&RecordOf(reinterpret_cast<cef_resource_handler_t*>(self))->header.RefCount,
                           __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = nullptr;
}

}  // namespace

// The method check ignores case. The url argument is unused, because the request's own URL is read
// later. The record starts with the one reference that the returned handler carries.
cef_resource_handler_t* CEFSkinLoader_Start(const char*, cef_request_t* request) {
  Debug_CheckPointer(request);
  std::string method = CEFString_TakeUserFree(request->get_method(request));
  bool head = String_CompareWithoutCase(method.c_str(), "HEAD");
  if (!String_CompareWithoutCase(method.c_str(), "GET") && !String_CompareWithoutCase(method.c_str(), "POST") && !head)
    return nullptr;
  CEFSkinLoader* self = Class_Create(CEFSkinLoader, kCEFSkinLoaderTag, CEFSkinLoader_Delete, kClassCreatePlain);
  self->head = head;
  FillBase(&self->handler.base);
  self->handler.open = CEFSkinLoader_ResourceHandlerOpen;
  self->handler.get_response_headers = CEFSkinLoader_ResourceHandlerGetResponseHeaders;
  self->handler.skip = CEFSkinLoader_ResourceHandlerSkip;
  self->handler.read = CEFSkinLoader_ResourceHandlerRead;
  return &self->handler;
}
