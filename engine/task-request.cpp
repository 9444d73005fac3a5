// A task's HTTP request: one document fetch with the task's authentication decision and
// certificate stores, the request arguments of the task, retries with back-off, and an end that
// follows the task's own.
//
// States, and the function behind each edge:
//   made (idle)  --OnRequestProcess: resume time reached, authenticate callback true-->  loading
//   loading      --Task_RequestError: a retry left-->                                   waiting
//   waiting      --OnRequestProcess: resume time reached-->                             loading
//   loading      --OnRequestProcess: load complete-->                                   callback raised, deleted
//   any          --Task_RequestDelete (task completing, new request, task deleted)-->   deleted
// The fetch reports on the main thread; everything here runs there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/certstore.h"
#include "engine/task-internal.h"
#include "engine/task.h"
#include "web/asynchttp.h"
#include "web/url.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest.h"

struct TaskRequest {
  uint32_t tag = kTaskRequestTag;
  void* task = nullptr;  // the owner, not referenced
  void* fetch = nullptr;
  CertStoreInterfaceStruct* certStore = nullptr;
  void* cacheStore = nullptr;
  int16_t maxRetries = 3;
  std::vector<char> url = std::vector<char>(kTaskUrlSize);
  char sender[kInstanceIdSize] = "";
  CallbackBase bodyCallback{};
  CallbackBase documentCallback{};
};

namespace {

// The cache store name keeps at most 59 characters.
constexpr int32_t kTaskCacheNameSize = 60;
// The first retry waits this long; each further one twice as long, up to 2^8 times.
constexpr double kTaskRetryDelaySeconds = 15.0;
constexpr int32_t kTaskRetryMaxDoublings = 8;
// The fetch retries on any answer but give-up.
constexpr int32_t kTaskRequestDecisionRetry = 4;

// Number arguments are read as doubles; one outside the 32-bit range is held at its edge rather
// than converted into an undefined value.
int32_t ClampToInt32(double value) {
  constexpr double kLowest = std::numeric_limits<int32_t>::min();
  constexpr double kHighest = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(value, kLowest, kHighest));
}

TaskRequest* RequestSelf(void* handle) {
  return static_cast<TaskRequest*>(Class_CheckBareTag(handle, kTaskRequestTag, __FILE__, __LINE__));
}

bool Task_Notification_OnRequestProcess(void* user, const char*, const char*, const char*, void*);

bool Task_RequestRaiseComplete(TaskRequest* self, int32_t code, int32_t detail) {
  void* user = nullptr;
  TaskRequestDocumentCallback document = nullptr;
  if (CallbackBase_Get(&self->documentCallback, &user, &document) && document != nullptr)
    return document(self->task, user, AsyncHTTP_GetDictionaryHandle(self->fetch), code, detail);
  TaskRequestBodyCallback body = nullptr;
  if (CallbackBase_Get(&self->bodyCallback, &user, &body) && body != nullptr) {
    const void* bytes = nullptr;
    int32_t length = 0;
    AsyncHTTP_GetOriginal(self->fetch, &bytes, &length);
    return body(self->task, user, bytes, length, code, detail);
  }
  return true;
}

// Before every transfer: the errors of a failed attempt must not outlive the retry.
void Task_RequestBuild(void*, void* user, void* request) {
  TaskRequest* self = RequestSelf(user);
  Task_ClearErrors(self->task);
  Task_RequestConfig(self->task, request);
}

int32_t Task_RequestError(void*, void* user, int32_t errorCount, int32_t, int32_t code, int32_t detail,
                          double* resumeTime) {
  TaskRequest* self = RequestSelf(user);
  Task_AddErrorFromCode(self->task, code, detail);
  if (self->maxRetries >= 0 && errorCount >= self->maxRetries) return kAsyncHTTPDecisionGiveUp;
  double delay =
      errorCount < 0 ? 0 : kTaskRetryDelaySeconds * std::ldexp(1.0, std::min(errorCount, kTaskRetryMaxDoublings));
  Task_Log(self->task, "Waiting for retry %.02fs (%d/%d)", delay, errorCount + 1, self->maxRetries);
  *resumeTime = Thread_GetTime() + delay;
  return kTaskRequestDecisionRetry;
}

// Frees the record; the caller has taken it out of the task.
void DeleteRecord(TaskRequest* self) {
  NotificationCenter_RemoveProcessObserver(self->sender, self, Task_Notification_OnRequestProcess);
  if (!AsyncHTTP_IsLoadComplete(self->fetch) && Task_IsCompleted(self->task))
    Task_RequestRaiseComplete(self, kWebGetErrorUserAbort, 0);
  // A transfer under way keeps the fetch alive past this point: it must find no callback into
  // the freed record.
  AsyncHTTP_SetErrorCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetRequestBuildCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_Reset(self->fetch);
  AsyncHTTP_Release(&self->fetch);
  if (self->cacheStore != nullptr) WebCacheStore_Release(&self->cacheStore);
  if (self->certStore != nullptr) CertStoreInterface_Release(&self->certStore);
  CallbackBase_ResetReal(&self->bodyCallback);
  CallbackBase_ResetReal(&self->documentCallback);
  self->tag = 0;
  delete self;
}

// One step of the poll; the caller holds a reference to the task.
void PollStep(TaskRequest* self) {
  void* task = self->task;
  if (AsyncHTTP_IsLoadComplete(self->fetch)) {
    int32_t code = 0;
    int32_t detail = 0;
    AsyncHTTP_GetLastError(self->fetch, &code, &detail);
    // Out of the task first: the callback may complete the task or start the next request, and
    // neither must reach this record.
    TaskRequest** slot = Task_RequestSlot(task);
    if (*slot == self) *slot = nullptr;
    Task_RequestRaiseComplete(self, code, detail);
    DeleteRecord(self);
    return;
  }
  if (AsyncHTTP_IsAlive(self->fetch)) return;
  if (Thread_GetTime() < AsyncHTTP_GetResumeTime(self->fetch)) return;
  void* user = nullptr;
  TaskAuthenticateCallback function = nullptr;
  if (!CallbackBase_Get(Task_AuthenticateCallbackSlot(task), &user, &function) || function == nullptr) return;
  bool authenticate = true;
  if (function(task, user, &authenticate)) {
    AsyncHTTP_Load(self->fetch, self->url.data(), authenticate);
    return;
  }
  // Completing the task deletes this request; a task already past completion keeps it, and it
  // must not ask again on every pass.
  Task_Complete(task, nullptr);
  TaskRequest** slot = Task_RequestSlot(task);
  if (*slot == self) Task_RequestDelete(slot);
}

bool Task_Notification_OnRequestProcess(void* user, const char*, const char*, const char*, void*) {
  TaskRequest* self = RequestSelf(user);
  void* task = Task_AddRef(self->task);
  PollStep(self);
  Task_Release(&task);
  return true;
}

// Drops the task's current request and makes a new one in its place.
TaskRequest* ReplaceRequest(void* task, const char* url) {
  TaskRequest** slot = Task_RequestSlot(task);
  if (*slot != nullptr) Task_RequestDelete(slot);
  TaskRequest* request = nullptr;
  if (!Task_RequestCreate(&request, task, url)) return nullptr;
  *slot = request;
  return request;
}

bool StartDocumentRequest(void* task, const char* url, int32_t parser, void* user,
                          TaskRequestDocumentCallback callback) {
  Debug_CheckPointer(callback);
  TaskRequest* request = ReplaceRequest(task, url);
  if (request == nullptr) return false;
  AsyncHTTP_SetParser(request->fetch, parser);
  CallbackBase_Set(&request->documentCallback, false, user, callback);
  return true;
}

// The value text of a "headers" or "cookies" item, expanded; false when it does not fit or expand.
bool ReadItemValue(void* task, void* dictionary, void* item, std::vector<char>* value) {
  const char* text = nullptr;
  int32_t length = 0;
  (*value)[0] = 0;
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length)) return false;
  if (length >= kTaskUrlSize) return false;
  String_CopyLengthSafe(value->data(), kTaskUrlSize, text, length);
  return Task_ExpandString(task, value->data(), kTaskUrlSize);
}

// Calls apply(name, value) for every item of the Dictionary argument, in order.
template <typename Apply>
void ForEachPair(void* task, const char* argument, Apply&& apply) {
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  DictionaryType type = kDictionaryTypeUnknown;
  void* pairs = nullptr;
  if (!Dictionary_GetTypeByKey(arguments, argument, &type) || type != kDictionaryTypeDictionary ||
      !Dictionary_GetDictionaryByKey(arguments, argument, &pairs) || pairs == nullptr)
    return;
  std::vector<char> value(kTaskUrlSize);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(pairs, &item); more; more = Dictionary_ItemGetNext(pairs, item, &item)) {
    const char* name = nullptr;
    if (!Dictionary_ItemGetKeyPtr(pairs, item, &name) || name == nullptr) continue;
    // A value cut short or left half expanded is not what the author wrote: it is not sent.
    if (!ReadItemValue(task, pairs, item, &value)) {
      Task_Log(task, "Unable to read %s value (%s)", argument, name);
      continue;
    }
    apply(name, value.data());
  }
}

}  // namespace

bool Task_RequestCreate(TaskRequest** out, void* task, const char* url) {
  Debug_CheckPointer(out);
  Task_CheckHandle(task);
  Debug_CheckPointer(url);
  *out = nullptr;
  if (strlen(url) >= static_cast<size_t>(kTaskUrlSize)) {
    std::string shown = String_ScrubbedUrls(std::string_view(url, kTaskUrlSize - 1));
    Task_Log(task, "Url is too long - truncated %s", shown.c_str());
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    return false;
  }
  auto* self = new TaskRequest();
  self->task = task;
  URL_FixPath(url, false, self->url.data(), kTaskUrlSize);
  Task_GetInstanceId(task, self->sender, kInstanceIdSize);
  if (Task_HasArgument(task, "cache")) {
    char cacheName[kTaskCacheNameSize];
    if (Task_GetStringArgument(task, "cache", cacheName, kTaskCacheNameSize)) {
      self->cacheStore = WebCache_AddStore(cacheName);
    } else {
      Task_Log(task, "Unable to read cache store name");
    }
  }
  void* list = nullptr;
  Task_GetCertStoreListHandle(task, &list);
  self->certStore = CertStoreList_GetInterfaceHandle(list);
  AsyncHTTP_Create(&self->fetch);
  AsyncHTTP_SetParser(self->fetch, kAsyncHTTPParserJSON);
  AsyncHTTP_SetCertStoreHandle(self->fetch, self->certStore);
  AsyncHTTP_SetCacheStoreHandle(self->fetch, self->cacheStore);
  // Resume times are read on the task's clock: the first attempt may start at once.
  AsyncHTTP_SetResumeTime(self->fetch, Thread_GetTime());
  AsyncHTTP_SetErrorCallback(self->fetch, self, Task_RequestError);
  AsyncHTTP_SetRequestBuildCallback(self->fetch, self, Task_RequestBuild);
  NotificationCenter_AddProcessObserver(self->sender, self, Task_Notification_OnRequestProcess);
  *out = self;
  return true;
}

bool Task_GetUrlArgument(void* task, const char* name, char* buffer, int32_t capacity) {
  Task_CheckHandle(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  buffer[0] = 0;
  if (!Task_HasArgument(task, name)) return false;
  if (Task_GetStringArgument(task, name, buffer, capacity)) return true;
  // A URL cut short or half expanded names another resource: it is never fetched.
  std::string shown = String_ScrubbedUrls(buffer);
  if (strlen(buffer) >= static_cast<size_t>(capacity - 1)) {
    Task_Log(task, "Url is too long - truncated %s", shown.c_str());
  } else {
    Task_Log(task, "Unable to expand url %s", shown.c_str());
  }
  Task_AddError(task, "%s", kTaskErrorInvalidArg);
  return false;
}

bool Task_RequestJSON(void* task, const char* url, void* user, TaskRequestDocumentCallback callback) {
  return StartDocumentRequest(task, url, kAsyncHTTPParserJSON, user, callback);
}

bool Task_RequestXML(void* task, const char* url, void* user, TaskRequestDocumentCallback callback) {
  return StartDocumentRequest(task, url, kAsyncHTTPParserXML, user, callback);
}

bool Task_RequestAuto(void* task, const char* url, void* user, TaskRequestDocumentCallback callback) {
  return StartDocumentRequest(task, url, kAsyncHTTPParserAutomatic, user, callback);
}

bool Task_RequestURL(void* task, const char* url, void* user, TaskRequestBodyCallback callback) {
  Debug_CheckPointer(callback);
  TaskRequest* request = ReplaceRequest(task, url);
  if (request == nullptr) return false;
  AsyncHTTP_SetKeepOriginal(request->fetch, true);
  CallbackBase_Set(&request->bodyCallback, false, user, callback);
  return true;
}

bool Task_RequestConfig(void* task, void* request) {
  Task_CheckHandle(task);
  Debug_CheckPointer(request);
  double number = 0;
  bool flag = false;
  if (Task_GetNumberArgument(task, "timeout", &number)) WebRequest_SetTimeout(request, ClampToInt32(number));
  if (Task_GetBooleanArgument(task, "allowProxy", &flag)) WebRequest_SetAllowProxy(request, flag);
  if (Task_GetBooleanArgument(task, "allowResume", &flag)) WebRequest_SetAllowResume(request, flag);
  if (Task_GetBooleanArgument(task, "allowGzip", &flag)) WebRequest_SetAllowCompressedContent(request, flag);
  if (Task_GetNumberArgument(task, "limitBodySize", &number))
    WebRequest_SetLimitBodySize(request, ClampToInt32(number));
  ForEachPair(task, "headers", [request](const char* name, const char* value) {
    WebRequest_SetHeaderValue(request, name, value, true);
  });
  ForEachPair(task, "cookies",
              [request](const char* name, const char* value) { WebRequest_CookieSet(request, name, value, ""); });
  bool verbose = false;
  if (Task_GetVerbose(task, &verbose) && verbose) WebRequest_SetVerbose(request, true);
  return true;
}

bool Task_RequestDelete(TaskRequest** request) {
  Debug_CheckPointer(request);
  if (*request == nullptr) return true;
  TaskRequest* self = RequestSelf(*request);
  *request = nullptr;
  DeleteRecord(self);
  return true;
}
