// Script-bridge requests in the browser process. The engine asks on its IO thread; creates, calls,
// checks and releases all run on the main thread through a posted task, because the interop layer
// lives there, and the engine's continuation is taken exactly once by whichever of Continue and
// Cancel comes first.
#include "browser/cefinterop.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "browser/cefloader.h"
#include "browser/resourceloader.h"
#include "core/core.h"
#include "core/memstream.h"
#include "core/str.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinwebserver.h"

namespace {

// The four request kinds. CEFInterop_Start picks one from the HTTP method: GET, or POST to a bare
// "instances/", creates; any other POST invokes; HEAD checks; DELETE releases. Perform then
// switches on it.
enum class Operation { Create, Invoke, Has, Release };

// One request's record. The engine sees only the embedded handler, and FromHandler steps back by
// its offset to reach the record. CEFInterop_Start sets the inputs on the IO thread before any
// task is posted. Perform fills status, mimeType and answer on the main thread, and Read advances
// position through answer.
struct CEFInteropStruct {
  ClassHeader header;
  cef_resource_handler_t handler;
  Operation operation;
  std::string className, ownerId, instanceId, body;
  // The pending continuation. Every reader takes it with exchange(nullptr), so exactly one of
  // Continue, the task's deletion, Cancel or a later Open gets the non-null pointer, and that one
  // alone calls or releases it.
  std::atomic<cef_callback_t*> kept;
  // The answer, written on the main thread before the continuation runs.
  int status;
  std::string mimeType, answer;
  size_t position;
};

// The record posted to the main thread. The engine holds the cef_task_t, and interop holds one
// reference on the request record. That reference is taken in Open and given back by whichever of
// Continue or the task's deletion clears interop first.
struct CEFInteropTaskStruct {
  ClassHeader header;
  cef_task_t task;
  void* interop;
};

// Created by the first Perform and kept afterwards; only the main thread touches it, so it needs
// no lock.
void* g_invoker = nullptr;  // main thread

// Class_CheckTagAs checks the tag before the cast, so a pointer into a record of another class is
// caught rather than used.
CEFInteropStruct* CEFInterop_Self(void* handle) {
  return Class_CheckTagAs<CEFInteropStruct>(handle, kCEFInteropTag, __FILE__, __LINE__);
}
CEFInteropTaskStruct* CEFInteropTask_Self(void* handle) {
  return Class_CheckTagAs<CEFInteropTaskStruct>(handle, kCEFInteropTaskTag, __FILE__, __LINE__);
}

// Builds the engine's reference-counting table for a record that embeds an engine struct at
// Offset. Each callback subtracts Offset from the base pointer to find the record, then maps
// add_ref and release onto the record's own count. release reports 1 exactly when Class_Release
// returns 0.
template <typename Record, size_t Offset, Record* (*Self)(void*)>
void FillBase(cef_base_ref_counted_t* base, size_t size) {
  base->size = size;
  base->add_ref = [](cef_base_ref_counted_t* self) { Class_AddRef(Self(reinterpret_cast<char*>(self) - Offset)); };
  base->release = [](cef_base_ref_counted_t* self) -> int {
    void* record = Self(reinterpret_cast<char*>(self) - Offset);
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return __atomic_load_n(&Self(reinterpret_cast<char*>(self) - Offset)->header.RefCount, __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = nullptr;
}

// The inverse of the &self->handler pointer that NewHandler returns to the engine.
CEFInteropStruct* FromHandler(cef_resource_handler_t* handler) {
  return CEFInterop_Self(reinterpret_cast<char*>(handler) - offsetof(CEFInteropStruct, handler));
}

// Drops a kept continuation without calling it.
void DropKept(CEFInteropStruct* self) { CEFObject_Release(self->kept.exchange(nullptr)); }

// Runs when the last reference goes. A continuation still kept at that point is released without
// being continued or cancelled.
bool CEFInterop_Delete(void** handle) {
  CEFInteropStruct* self = CEFInterop_Self(*handle);
  DropKept(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The main thread's side of one request.
bool Perform(CEFInteropStruct* self) {
  // Created lazily on the first request; every later request reuses the same invoker.
  if (g_invoker == nullptr) ScriptInvoker_Create(&g_invoker);
  switch (self->operation) {
    case Operation::Create: {
      // The buffer starts as the requested instance id, which may be empty, and is handed to the
      // invoker with its size. Whatever the buffer holds afterwards becomes the 201 body.
      char id[kCEFInteropIdSize] = "";
      String_CopyLength(id, self->instanceId.c_str(), sizeof id);
      // The invoker refuses an owner that is not a skin window, as the skin server does.
      if (!ScriptInvoker_CreateInstance(g_invoker, self->ownerId.c_str(), self->className.c_str(), id, sizeof id))
        return false;
      self->status = 201;
      self->mimeType = "text/plain";
      self->answer = id;
      return true;
    }
    case Operation::Invoke: {
      // The stream grows automatically, so a reply of any length fits; its used byte count then
      // sizes answer.
      MemoryStream reply = nullptr;
      MemoryStream_Create(&reply);
      MemoryStream_SetAutoGrow(reply, true);
      bool called = ScriptInvoker_Invoke(g_invoker, self->instanceId.c_str(), self->body.c_str(), reply);
      if (called) {
        // Sizes answer to the used bytes, reads from offset 0, and trims to the count ReadAt
        // reports. For example, 120 bytes used but 80 read gives an 80-byte answer; an empty reply
        // skips the read and yields an empty 200 body.
        self->answer.assign(static_cast<size_t>(MemoryStream_GetUsed(reply)), '\0');
        int32_t got = 0;
        if (!self->answer.empty())
          MemoryStream_ReadAt(reply, 0, self->answer.data(), static_cast<int32_t>(self->answer.size()), &got);
        self->answer.resize(static_cast<size_t>(got > 0 ? got : 0));
        self->status = 200;
        self->mimeType = "application/json";
      }
      MemoryStream_Delete(&reply);
      // A failed invoke leaves status at 0 and returns false, so Continue cancels instead of
      // continuing.
      return called;
    }
    case Operation::Has:
      // Has and Release always count as done; their outcome is carried by the status alone, 204
      // with no body or 404.
      self->status = ScriptInvoker_HasInstance(g_invoker, self->instanceId.c_str()) ? 204 : 404;
      return true;
    case Operation::Release:
      self->status = ScriptInvoker_ReleaseInstance(g_invoker, self->instanceId.c_str()) ? 204 : 404;
      return true;
  }
  // Reached only for a value outside the enum.
  return false;
}

// The task's execute, run on the main thread. If kept is still there after Perform, the
// continuation goes on when Perform succeeded and is cancelled when it failed. If Cancel or a
// later Open already took it, the result is dropped. Releasing interop nulls it, so the task's
// deletion does nothing more.
void CEFInterop_Continue(cef_task_t* task) {
  CEFInteropTaskStruct* record = CEFInteropTask_Self(reinterpret_cast<char*>(task) - offsetof(CEFInteropTaskStruct, task));
  if (record->interop == nullptr) return;
  CEFInteropStruct* self = CEFInterop_Self(record->interop);
  bool done = Perform(self);
  cef_callback_t* callback = self->kept.exchange(nullptr);
  if (callback != nullptr) {
    if (done) callback->cont(callback);
    else callback->cancel(callback);
    CEFObject_Release(callback);
  }
  Class_Release(&record->interop);
}

// The task's end: a task the engine destroyed unrun cancels its request.
bool CEFInteropTask_Delete(void** handle) {
  // A non-null interop here means the task never ran, since Continue clears it. The pending
  // request is therefore cancelled, and the task's reference on it is released.
  CEFInteropTaskStruct* record = CEFInteropTask_Self(*handle);
  if (record->interop != nullptr) {
    cef_callback_t* callback = CEFInterop_Self(record->interop)->kept.exchange(nullptr);
    if (callback != nullptr) {
      callback->cancel(callback);
      CEFObject_Release(callback);
    }
    Class_Release(&record->interop);
  }
  Class_Destroy(record);
  *handle = nullptr;
  return true;
}

// Runs on the IO thread. handleRequest 0 tells the engine the answer comes later through the
// callback. The new callback replaces any earlier one, and it is stored before posting so the main
// thread finds it. The posted task keeps a reference on self.
int CEFInterop_ResourceHandlerOpen(cef_resource_handler_t* handler, cef_request_t* request, int* handleRequest,
                                   cef_callback_t* callback) {
  CEFInteropStruct* self = FromHandler(handler);
  // Everything this request needs was already read by CEFInterop_Start, so the engine's reference
  // is released at once.
  CEFObject_Release(request);
  *handleRequest = 0;
  DropKept(self);
  self->kept.store(callback);
  CEFInteropTaskStruct* record =
      Class_Create(CEFInteropTaskStruct, kCEFInteropTaskTag, CEFInteropTask_Delete, kClassCreatePlain);
  FillBase<CEFInteropTaskStruct, offsetof(CEFInteropTaskStruct, task), CEFInteropTask_Self>(&record->task.base,
                                                                                            sizeof(cef_task_t));
  record->task.execute = CEFInterop_Continue;
  record->interop = Class_AddRef(self);
  // After a refused post, DropKept releases a continuation the task's deletion did not already
  // cancel. Returning 0 reports the request as not handled.
  if (!CEF().cef_post_task(TID_UI, &record->task)) {  // the engine released the task: it cancelled
    DropKept(self);
    return 0;
  }
  return 1;
}

// Does the same work as Open for an engine that calls process_request. The handleRequest flag is
// discarded, because the answer always comes later.
int CEFInterop_ResourceHandlerProcessRequest(cef_resource_handler_t* handler, cef_request_t* request,
                                             cef_callback_t* callback) {
  int handleRequest = 0;
  return CEFInterop_ResourceHandlerOpen(handler, request, &handleRequest, callback);
}

// Called only after a continue, so the status is the one Perform set. The reported length is
// answer's size, which makes Read end exactly there. The wildcard CORS header lets the calling
// page's script read the response.
void CEFInterop_ResourceHandlerGetResponseHeaders(cef_resource_handler_t* handler, cef_response_t* response,
                                                  int64_t* responseLength, cef_string_t*) {
  CEFInteropStruct* self = FromHandler(handler);
  response->set_status(response, self->status);
  // Has and Release leave mimeType empty, so their bodiless responses get no type.
  if (!self->mimeType.empty()) {
    cef_string_t mime{};
    CEFString_Set(&mime, self->mimeType.c_str());
    response->set_mime_type(response, &mime);
    CEFString_Clear(&mime);
  }
  CEFResponse_SetHeader(response, "Access-Control-Allow-Origin", "*");
  *responseLength = static_cast<int64_t>(self->answer.size());
  CEFObject_Release(response);
}

// The answer is already complete, so data is copied synchronously and the callback is released
// unused. Returning 0 with bytesRead 0 ends the response.
int CEFInterop_ResourceHandlerRead(cef_resource_handler_t* handler, void* data, int bytesToRead, int* bytesRead,
                                   cef_resource_read_callback_t* callback) {
  CEFInteropStruct* self = FromHandler(handler);
  CEFObject_Release(callback);
  *bytesRead = 0;
  // count never exceeds left, so position stays within answer. A 10-byte answer read 4 bytes at a
  // time yields 4, 4 and 2 bytes, then 0.
  size_t left = self->answer.size() - self->position;
  if (left == 0 || bytesToRead <= 0) return 0;
  size_t count = std::min(left, static_cast<size_t>(bytesToRead));
  memcpy(data, self->answer.data() + self->position, count);
  self->position += count;
  *bytesRead = static_cast<int>(count);
  return 1;
}

// Every skip is refused, and the engine receives the range error code in bytesSkipped.
int CEFInterop_ResourceHandlerSkip(cef_resource_handler_t*, int64_t, int64_t* bytesSkipped,
                                   cef_resource_skip_callback_t* callback) {
  CEFObject_Release(callback);
  *bytesSkipped = ERR_REQUEST_RANGE_NOT_SATISFIABLE;
  return 0;
}

// Only the continuation is dropped. A posted task still runs Perform, but finds kept null, so its
// result is discarded.
void CEFInterop_ResourceHandlerCancel(cef_resource_handler_t* handler) { DropKept(FromHandler(handler)); }

// The first "key=" value of a query, as it stands (the page inserts it without encoding).
std::string QueryValue(std::string_view query, std::string_view key) {
  // Splits the query at each '&'. A pair matches only when the key is followed directly by '='.
  // With the query "a=w1&b=Cls" and key "b", the result is "Cls"; "ab=1" never matches key "a". An
  // absent key gives an empty string.
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::string();
}

// Keeps at most size-1 characters, as a C buffer of size bytes plus terminator would. With size
// 36, a 40-character id becomes 35 characters. size must be at least 1.
std::string Cut(std::string text, int32_t size) {
  if (text.size() >= static_cast<size_t>(size)) text.resize(static_cast<size_t>(size) - 1);
  return text;
}

// The single bytes element of a request's post data; false for any other shape.
bool PostBytes(cef_request_t* request, std::string* bytes) {
  // Accepts only exactly one post element holding at least one byte. bytes is trimmed to the count
  // get_bytes reports, and the post data is released on every path.
  cef_post_data_t* data = request->get_post_data(request);
  bool single = data != nullptr && data->get_element_count(data) == 1 && data->get_bytes_count(data) >= 1;
  if (single) {
    bytes->assign(data->get_bytes_count(data), '\0');
    bytes->resize(data->get_bytes(data, bytes->size(), bytes->data()));
  }
  CEFObject_Release(data);
  return single && !bytes->empty();
}

std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string();
  start += 3;
  size_t end = url.find_first_of(":/?#", start);
  std::string host(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  String_Lower(host.data());
  return host;
}

// The record starts with one reference, which goes with the returned handler to the engine.
// read_response stays null, so reading goes through read.
cef_resource_handler_t* NewHandler(Operation operation) {
  CEFInteropStruct* self = Class_Create(CEFInteropStruct, kCEFInteropTag, CEFInterop_Delete, kClassCreatePlain);
  FillBase<CEFInteropStruct, offsetof(CEFInteropStruct, handler), CEFInterop_Self>(&self->handler.base,
                                                                                   sizeof(cef_resource_handler_t));
  self->handler.open = CEFInterop_ResourceHandlerOpen;
  self->handler.process_request = CEFInterop_ResourceHandlerProcessRequest;
  self->handler.get_response_headers = CEFInterop_ResourceHandlerGetResponseHeaders;
  self->handler.skip = CEFInterop_ResourceHandlerSkip;
  self->handler.read = CEFInterop_ResourceHandlerRead;
  self->handler.read_response = nullptr;
  self->handler.cancel = CEFInterop_ResourceHandlerCancel;
  self->operation = operation;
  self->kept.store(nullptr);
  self->status = 0;
  self->position = 0;
  return &self->handler;
}

}  // namespace

// On the host "interop" the id comes from query "a". On any other host the path must start with
// "/instances/", and the id is the rest of the path. Unsupported methods, bodies and paths return
// null.
cef_resource_handler_t* CEFInterop_Start(const char* url, cef_request_t* request) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(request);
  std::string_view text = url;
  std::string method = CEFString_TakeUserFree(request->get_method(request));
  size_t queryStart = text.find('?');
  std::string_view query = queryStart == std::string_view::npos ? std::string_view() : text.substr(queryStart + 1);
  std::string_view beforeQuery = text.substr(0, queryStart);
  // The content URL's "instances/" path, with or without an id after it.
  bool instancesPath = false;
  std::string pathId;
  if (HostOf(text) != "interop") {
    size_t hostStart = text.find("://");
    size_t pathStart = hostStart == std::string_view::npos ? std::string_view::npos : text.find('/', hostStart + 3);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : beforeQuery.substr(pathStart);
    if (path.substr(0, 11) != "/instances/") return nullptr;
    instancesPath = true;
    pathId = std::string(path.substr(11));
  }
  std::string id = Cut(instancesPath ? pathId : QueryValue(query, "a"), kCEFInteropIdSize);
  cef_resource_handler_t* handler = nullptr;
  // GET creates from the query: the owner is the id, the class comes from "b" and the wanted
  // instance id from "c".
  if (method == "GET") {
    handler = NewHandler(Operation::Create);
    CEFInteropStruct* self = FromHandler(handler);
    self->ownerId = id;
    self->className = Cut(QueryValue(query, "b"), kCEFInteropClassNameSize);
    self->instanceId = Cut(QueryValue(query, "c"), kCEFInteropIdSize);
  } else if (method == "POST") {
    std::string bytes;
    if (!PostBytes(request, &bytes)) return nullptr;
    // A POST to a bare "instances/" is a create; its small body is parsed for the class, window
    // and wanted id.
    if (instancesPath && pathId.empty()) {
      if (bytes.size() > static_cast<size_t>(kCEFInteropCreateBodyLimit)) return nullptr;
      char className[kScriptInvokerTypenameSize] = "", windowId[kInstanceIdSize] = "", wanted[kInstanceIdSize] = "";
      if (!SkinWebServer_ParseCreateBody(bytes.c_str(), className, sizeof className, windowId, sizeof windowId,
                                         wanted, sizeof wanted))
        return nullptr;
      handler = NewHandler(Operation::Create);
      FromHandler(handler)->ownerId = windowId;
      FromHandler(handler)->className = Cut(className, kCEFInteropClassNameSize);
      FromHandler(handler)->instanceId = wanted;
    } else {
      // Every other POST, including one to "interop", invokes the instance with the body as sent.
      handler = NewHandler(Operation::Invoke);
      FromHandler(handler)->instanceId = id;
      FromHandler(handler)->body = std::move(bytes);
    }
  } else if (method == "HEAD") {
    handler = NewHandler(Operation::Has);
    FromHandler(handler)->instanceId = id;
  } else if (method == "DELETE") {
    handler = NewHandler(Operation::Release);
    FromHandler(handler)->instanceId = id;
  }
  // Null for any other method, such as PUT.
  return handler;
}

bool CEFInterop_IsFrameOriginAllowed(cef_frame_t* frame) {
  // A null frame or an empty URL is refused before the content and dev-server checks.
  if (frame == nullptr) return false;
  std::string url = CEFString_TakeUserFree(frame->get_url(frame));
  return !url.empty() && (SkinApp_IsContentUrl(url.c_str()) || SkinApp_IsDevServer(url.c_str()));
}

bool CEFInterop_RegisterSchemeHandlerFactory() { return SchemeHandlerFactory_RegisterFor("https", "interop"); }
