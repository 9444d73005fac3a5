// TWL.HttpRequest: a page's one transfer at a time through the native web client, into memory or
// into a download file that replaces the final file only when a whole answer arrived.
#include "skin/httprequest.h"

#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/meterrw.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "web/url.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webserver.h"

namespace {

constexpr char kNotificationType[] = "HttpRequest";
constexpr char kChallengeType[] = "Challenge";
constexpr char kChallengeResponse[] = "Response";
constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateRunning = 1;
// Statuses the page gets through Complete for refused starts.
constexpr int32_t kRefusedStartCode = 400;
constexpr int32_t kMoveAttempts = 1;
// The wait of waitForRequest sleeps this long between steps when nothing arrived.
constexpr int32_t kWaitStepMs = 5;

HttpRequestSkinHooks g_hooks{};

}  // namespace

struct HttpRequestStruct {
  ClassHeader header;
  ClassPrint print;
  void* request = nullptr;
  std::unique_ptr<core::WebAuthenticate> serverAuthenticate;
  std::unique_ptr<core::WebAuthenticate> proxyAuthenticate;
  CURLM* multi = nullptr;
  int32_t state = kStateIdle;
  char fileName[kHttpRequestFileNameSize] = "";
  char partialFileName[kHttpRequestPartialFileNameSize] = "";
  bool useCache = true;
  bool validate = false;
  bool allowAuthentication = true;
  bool cleanup = false;
  // Where the current transfer runs: the object's multi handle holds the easy handle, or the skin
  // request pool holds the request.
  bool inMulti = false;
  bool inPool = false;
  // The credential broker may answer while it is asked; such an answer is taken once per start, so
  // credentials that keep failing end the request instead of asking for ever.
  bool answeredAtOnce = false;
  // The transfer has ended and only the last body writes are still on their way to disk: they take
  // microseconds, so a waiter yields instead of sleeping on sockets that will not wake it.
  bool waitingForWrites = false;
};

namespace {

HttpRequestStruct* Self(void* handle) {
  return static_cast<HttpRequestStruct*>(Class_CheckTag(handle, kHttpRequestTag, __FILE__, __LINE__));
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(HttpRequest, Self, print, "HttpRequest");
CLASS_REFCOUNT_DEFINE(HttpRequest, void*, Self);

namespace {

void SetState(HttpRequestStruct* self, int32_t state) {
  if (self->state == state) return;
  if (HttpRequest_IsVerboseLevel(self, 1)) {
    HttpRequest_Log(self, "State %d -> %d (%s)", self->state, state, WebRequest_GetDisplayUrlPtr(self->request));
  }
  self->state = state;
}

void FireComplete(HttpRequestStruct* self, int32_t httpCode, const char* httpStatus, int32_t error, int32_t detail) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt32ByKey(info, "httpCode", httpCode);
  Dictionary_SetStringByKey(info, "httpStatus", httpStatus);
  Dictionary_SetInt32ByKey(info, "errorCode", error);
  Dictionary_SetInt32ByKey(info, "errorCodeEx", detail);
  NotificationCenter_FireAfterDelay(kNotificationType, "Complete", self->header.InstanceId, 0, info);
  Dictionary_Release(&info);
}

void DeleteFileIfPresent(const char* path) {
  if (path[0] != 0 && Path_Exists(path)) Platform_DeleteFile(nullptr, path);
}

void TakeOutOfMulti(HttpRequestStruct* self) {
  if (self->multi == nullptr || !self->inMulti) return;
  curl_multi_remove_handle(self->multi, WebRequest_GetCurlHandle(self->request));
  self->inMulti = false;
}

void AddToMulti(HttpRequestStruct* self) {
  if (self->multi == nullptr) self->multi = curl_multi_init();
  TakeOutOfMulti(self);
  curl_multi_add_handle(self->multi, WebRequest_GetCurlHandle(self->request));
  self->inMulti = true;
}

void DropMulti(HttpRequestStruct* self) {
  TakeOutOfMulti(self);
  if (self->multi != nullptr) curl_multi_cleanup(self->multi);
  self->multi = nullptr;
}

void TakeOutOfPool(HttpRequestStruct* self) {
  if (!self->inPool) return;
  if (g_hooks.RemoveWebRequest != nullptr) g_hooks.RemoveWebRequest(self->request);
  self->inPool = false;
}

// The header block without its status line (and without the status lines of earlier answers, such
// as a "100 Continue", which the block may still hold).
std::string_view ResponseHeaderBlock(void* request) {
  const char* headers = nullptr;
  int32_t size = 0;
  if (!WebRequest_GetResponseHeaders(request, &headers, &size) || headers == nullptr || size <= 0) return {};
  std::string_view block(headers, static_cast<size_t>(size));
  while (block.substr(0, 5) == "HTTP/") {
    size_t end = block.find('\n');
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
  }
  return block;
}

bool CopyOut(char* out, int32_t size, std::string_view text) {
  if (size <= 0) return false;
  return String_CopyLengthSafe(out, size, text.data(), static_cast<int32_t>(text.size())) ==
         static_cast<int32_t>(text.size());
}

bool Expand(const char* text, char* out, int32_t size) {
  if (g_hooks.ExpandString != nullptr) return g_hooks.ExpandString(text, out, size);
  if (String_CopyLength(out, text, size) != static_cast<int32_t>(strlen(text))) return false;
  return String_Expand(out, size, nullptr, nullptr);
}

// A page's file name made into the final path: expanded, separators fixed, a relative name placed
// in the download folder. False when it cannot be placed there, climbs out of it, names a folder or
// leaves no room for the partial file.
bool ResolveFileName(HttpRequestStruct* self, const char* name, char* out, int32_t size) {
  char expanded[kHttpRequestFileNameSize] = "";
  if (!Expand(name, expanded, sizeof expanded)) {
    HttpRequest_Log(self, "File name too long (%s)", name);
    return false;
  }
  // Pages write '\' as a separator too; a relative name must not reach past its folder by "..".
  String_ReplaceChar('\\', '/', expanded);
  char path[kHttpRequestFileNameSize] = "";
  if (Path_IsAbsolute(expanded)) {
    String_CopyLength(path, expanded, sizeof path);
  } else {
    char folder[kHttpRequestFileNameSize] = "";
    if (g_hooks.GetDownloadFolder == nullptr || !g_hooks.GetDownloadFolder(folder, sizeof folder) ||
        !Path_IsAbsolute(folder)) {
      HttpRequest_Log(self, "No download folder for relative file name (%s)", expanded);
      return false;
    }
    Path_FixSlash(folder, sizeof folder, true);
    // Any ".." in a relative name is refused outright: after folding, a name like "a/../../x" would
    // otherwise leave the folder.
    for (std::string_view rest(expanded); !rest.empty();) {
      size_t end = rest.find('/');
      std::string_view part = rest.substr(0, end);
      if (part == "..") {
        HttpRequest_Log(self, "File name leaves its folder (%s)", expanded);
        return false;
      }
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::string joined = std::string(folder) + expanded;
    if (!CopyOut(path, sizeof path, joined)) {
      HttpRequest_Log(self, "File name too long (%s)", joined.c_str());
      return false;
    }
  }
  Path_Fix(path, sizeof path, 0);
  const char* leaf = nullptr;
  if (!Path_ParseFilenamePtr(path, &leaf) || std::string_view(leaf) == "." || std::string_view(leaf) == ".." ||
      Path_IsDirectory(path)) {
    HttpRequest_Log(self, "File name is not a file (%s)", path);
    return false;
  }
  if (strlen(path) + strlen(kHttpRequestPartialExtension) >= static_cast<size_t>(kHttpRequestPartialFileNameSize)) {
    HttpRequest_Log(self, "File name too long (%s)", path);
    return false;
  }
  return CopyOut(out, size, path);
}

// The modification time the answer gives the file ("Last-Modified"); false when missing or unreadable.
bool AnswerFileTime(void* request, double* time) {
  char value[kHttpRequestStatusSize] = "";
  *time = 0;
  return WebRequest_GetResponseHeaderValue(request, "Last-Modified", value, sizeof value) && value[0] != 0 &&
         Time_ParseStringEncoded(value, time) && *time >= 1;
}

// The download's files after the transfer: the partial file replaces the final one when a whole
// 2xx answer arrived. A body cut at the size limit or by a failed transfer is not whole: it neither
// replaces the final file nor carries the server's time, so the next start with the cache asks for
// the file again. The result is the file step's error (0 or 994) and detail.
void FinishFiles(HttpRequestStruct* self, int32_t httpCode, int32_t transferError, int32_t* error,
                 int32_t* detail) {
  *error = 0;
  *detail = 0;
  if (httpCode == 304 && transferError == 0) {
    DeleteFileIfPresent(self->partialFileName);
    return;
  }
  if (transferError == kWebGetErrorSizeLimit) {
    HttpRequest_Log(self, "Body cut at the size limit, file not replaced (%s)", self->fileName);
    DeleteFileIfPresent(self->partialFileName);
    return;
  }
  // An answer other than a file (a 404 page, a 503) has no body in the partial file: it must not
  // cost the page the file it already has.
  if (transferError == 0 && (httpCode < 200 || httpCode > 299)) {
    HttpRequest_Log(self, "Answer %d does not replace the file (%s)", httpCode, self->fileName);
    DeleteFileIfPresent(self->partialFileName);
    return;
  }
  // A transfer that broke off left no whole body either: the file the page already has stays.
  if (transferError != 0) {
    HttpRequest_Log(self, "Transfer failed (%d), file not replaced (%s)", transferError, self->fileName);
    DeleteFileIfPresent(self->partialFileName);
    *error = kWebGetErrorNetwork;
    return;
  }
  bool failed = false;
  {
    PlatformErrorCode moveError = 0;
    if (!Path_MoveFile(self->partialFileName, self->fileName, true, kMoveAttempts, &moveError, nullptr, nullptr)) {
      HttpRequest_Log(self, "Unable to move (%s) to (%s) [%d]", self->partialFileName, self->fileName, moveError);
      *detail = moveError;
      failed = true;
    }
  }
  if (!failed) {
    double time = 0;
    if (!AnswerFileTime(self->request, &time)) {
      HttpRequest_Log(self, "Header does not contain Last-Modified or has invalid value");
    } else {
      PlatformErrorCode timeError = 0;
      if (!Path_SetModifiedTime(self->fileName, time, &timeError)) {
        HttpRequest_Log(self, "Unable to set modified date for file (%s)", self->fileName);
        *detail = timeError;
        failed = true;
      }
    }
  }
  if (!failed) return;
  DeleteFileIfPresent(self->partialFileName);
  DeleteFileIfPresent(self->fileName);
  *error = kWebGetErrorNetwork;
}

bool HeaderDone(void* request, void* user, int32_t httpCode) {
  auto* self = Self(user);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt32ByKey(info, "httpCode", httpCode);
  NotificationCenter_FireAfterDelay(kNotificationType, "HeaderDone", self->header.InstanceId, 0, info);
  Dictionary_Release(&info);
  int32_t error = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(request, &error, &detail);
  if (error == kWebGetErrorBadByteRange) {
    HttpRequest_Log(self, "Request (%s) byte range mismatch", WebRequest_GetDisplayUrlPtr(request));
  }
  return true;
}

void RequestDone(void* request, void* user) {
  auto* self = Self(user);
  SetState(self, kStateIdle);
  self->inPool = false;
  int32_t httpCode = 0;
  int32_t error = 0;
  int32_t detail = 0;
  WebRequest_GetHttpCode(request, &httpCode);
  WebRequest_GetErrorCode(request, &error, &detail);
  char status[kHttpRequestStatusSize] = "";
  HttpRequest_GetHttpStatus(self, status, sizeof status);
  if (self->fileName[0] != 0) {
    // A content request completes before the pool writes its file out: the file must be closed
    // before it can be moved, and a failed last write fails the request.
    WebRequest_Reset(request, false);
    if (error == 0) WebRequest_GetErrorCode(request, &error, &detail);
    int32_t fileError = 0;
    int32_t fileDetail = 0;
    FinishFiles(self, httpCode, error, &fileError, &fileDetail);
    if (error == 0) {
      error = fileError;
      detail = fileDetail;
    }
  }
  FireComplete(self, httpCode, status, error, detail);
}

void Observe(HttpRequestStruct* self, core::WebAuthenticate* authenticate) {
  if (GlobalNotificationCenter == nullptr) return;
  NotificationCenter_AddInstanceObserver(kChallengeType, kChallengeResponse, authenticate->GetInstanceId(), self,
                                         HttpRequest_Notification_ChallengeResponse);
}

void StopObserving(HttpRequestStruct* self, core::WebAuthenticate* authenticate) {
  if (authenticate == nullptr || GlobalNotificationCenter == nullptr) return;
  NotificationCenter_RemoveInstanceObserver(kChallengeType, kChallengeResponse, authenticate->GetInstanceId(), self,
                                            HttpRequest_Notification_ChallengeResponse);
}

// Runs the easy handle again after credentials were given.
void RunAgainWithCredentials(HttpRequestStruct* self, core::WebAuthenticate* authenticate) {
  WebRequest_SetCredentials(self->request, authenticate->GetUsername(), authenticate->GetPassword());
  WebRequest_ClearForNextAttempt(self->request);
  AddToMulti(self);
  SetState(self, kStateRunning);
}

// The transfer has ended: the request keeps its results, takes the error and completes.
void Complete(HttpRequestStruct* self, int32_t error, int32_t detail) {
  WebRequest_Reset(self->request, false);
  // The file's last writes happen in the reset: their failure stands when nothing else failed.
  if (error == 0) WebRequest_GetErrorCode(self->request, &error, &detail);
  WebRequest_SetErrorCode(self->request, error, detail);
  WebRequest_SetIsDone(self->request);
}

bool StartRefused(HttpRequestStruct* self, const char* message) {
  HttpRequest_Log(self, "%s", message);
  FireComplete(self, kRefusedStartCode, "", 0, 0);
  return true;
}

}  // namespace

bool HttpRequest_SetSkinHooks(const HttpRequestSkinHooks* hooks) {
  g_hooks = hooks != nullptr ? *hooks : HttpRequestSkinHooks{};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool HttpRequest_Delete(void** handle) {
  Debug_CheckPointer(handle);
  HttpRequestStruct* self = Self(*handle);
  if (self->cleanup && self->fileName[0] != 0) {
    DeleteFileIfPresent(self->partialFileName);
    DeleteFileIfPresent(self->fileName);
  }
  TakeOutOfPool(self);
  DropMulti(self);
  // No completion may reach a deleted object.
  WebRequest_SetDoneCallback(self->request, nullptr, nullptr);
  WebRequest_SetHeaderDoneCallback(self->request, nullptr, nullptr);
  // The pool may still hold a reference of its own: the request goes with the last one.
  WebRequest_Release(&self->request);
  StopObserving(self, self->serverAuthenticate.get());
  StopObserving(self, self->proxyAuthenticate.get());
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool HttpRequest_Create(void** out) {
  Debug_CheckPointer(out);
  *out = nullptr;
  auto* self = Class_Create(HttpRequestStruct, kHttpRequestTag, HttpRequest_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "HttpRequest", __FILE__, __LINE__);
  WebRequest_Create(&self->request);
  // Without a method the web client would not send If-Modified-Since.
  WebRequest_SetType(self->request, kWebGetRequestGet);
  *out = self;
  return true;
}

void* HttpRequest_GetWebRequestHandle(void* handle) { return Self(handle)->request; }

bool HttpRequest_GetVerbose(void* handle) { return Self(handle)->print.VerboseLevel == kHttpRequestVerboseOn; }

bool HttpRequest_InteropRelease(void** handle) {
  HttpRequest_Release(handle);
  return true;
}

bool HttpRequest_InteropProcess(void* handle) { return HttpRequest_Process(handle); }

// ---------------------------------------------------------------------------------------------
// Transfer
// ---------------------------------------------------------------------------------------------

bool HttpRequest_Start(void* handle) {
  HttpRequestStruct* self = Self(handle);
  Thread_AssertMainThread();
  if (self->state == kStateRunning) return StartRefused(self, "Download already in progress");
  const char* url = WebRequest_GetUrlPtr(self->request);
  if (url[0] == 0) return StartRefused(self, "Download url is empty");
  // A new transfer: what the last one left (answer, body, error, prepared handle) goes.
  TakeOutOfMulti(self);
  WebRequest_Reset(self->request, true);
  self->answeredAtOnce = false;
  self->waitingForWrites = false;
  // A challenge of the last transfer that was never answered is not this one's.
  StopObserving(self, self->serverAuthenticate.get());
  StopObserving(self, self->proxyAuthenticate.get());
  NotificationCenter_FireAfterDelay(kNotificationType, "Start", self->header.InstanceId, 0, nullptr);
  char lastModified[kHttpRequestStatusSize] = "";
  double time = 0;
  PlatformErrorCode timeError = 0;
  if (self->fileName[0] != 0 && self->useCache && Path_Exists(self->fileName) &&
      Path_GetModifiedTime(self->fileName, &time, &timeError) && time >= 1) {
    Time_EncodedString(kTimeStringRfc1123, lastModified, sizeof lastModified, time);
  }
  if (!WebRequest_Init(self->request, lastModified)) return false;
  WebRequest_SetHeaderDoneCallback(self->request, HeaderDone, self);
  WebRequest_SetDoneCallback(self->request, RequestDone, self);
  if (self->fileName[0] != 0) DeleteFileIfPresent(self->partialFileName);
  url = WebRequest_GetUrlPtr(self->request);
  if (g_hooks.IsContentUrl != nullptr && g_hooks.IsContentUrl(url)) {
    DropMulti(self);
    if (g_hooks.QueueWebRequest == nullptr || g_hooks.RemoveWebRequest == nullptr) {
      HttpRequest_Log(self, "No skin request pool for content request (%s)",
                      WebRequest_GetDisplayUrlPtr(self->request));
      return false;
    }
    // The running state comes first: a pool may complete at once.
    SetState(self, kStateRunning);
    self->inPool = true;
    if (!g_hooks.QueueWebRequest(self->request)) {
      self->inPool = false;
      SetState(self, kStateIdle);
      return false;
    }
    return true;
  }
  const char* userAgent = WebGet_GetUserAgent();
  if (userAgent[0] != 0) curl_easy_setopt(WebRequest_GetCurlHandle(self->request), CURLOPT_USERAGENT, userAgent);
  AddToMulti(self);
  SetState(self, kStateRunning);
  return true;
}

bool HttpRequest_Process(void* handle) {
  HttpRequestStruct* self = Self(handle);
  if (self->state == kStateIdle) return true;
  if (self->state != kStateRunning) {
    HttpRequest_Log(self, "Unknown state (%d)", self->state);
    return false;
  }
  if (self->multi == nullptr || !self->inMulti) return true;
  void* request = self->request;
  int32_t error = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(request, &error, &detail);
  if (error == 0) {
    if (WebRequest_ShouldWaitForProxy(request)) return true;
    int running = 0;
    curl_multi_perform(self->multi, &running);
    if (running > 0) return true;
  }
  self->waitingForWrites = WebRequest_IsPendingWrite(request);
  if (self->waitingForWrites) return true;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(self->multi, &left)) {
    if (message->msg == CURLMSG_DONE) WebRequest_FinishTransfer(request, message->data.result);
  }
  TakeOutOfMulti(self);
  if (WebRequest_RedirectMaybe(request)) {
    MeterRW meter = nullptr;
    if (WebRequest_GetRemoteMeterRWHandle(request, &meter)) MeterRW_ResetCounters(meter);
    AddToMulti(self);
    return true;
  }
  int32_t httpCode = 0;
  WebRequest_GetHttpCode(request, &httpCode);
  WebRequest_GetErrorCode(request, &error, &detail);
  if (httpCode == 0 && error == kWebGetErrorNetwork && detail == CURLE_RECV_ERROR) {
    int32_t connectCode = 0;
    if (WebRequest_GetConnectCode(request, &connectCode) && connectCode != 0) {
      WebRequest_SetHttpCode(request, connectCode);
      httpCode = connectCode;
      error = 0;
      detail = 0;
    }
  }
  if (error == kWebGetErrorNetwork && WebRequest_ProxyMaybeNext(request)) {
    WebRequest_ClearForNextAttempt(request);
    AddToMulti(self);
    return true;
  }
  SetState(self, kStateIdle);
  if ((httpCode == 401 || httpCode == 407) && error == 0) {
    bool allowed = httpCode == 401 ? self->allowAuthentication : WebRequest_GetAllowProxy(request);
    if (!allowed) {
      error = kWebGetErrorAuthRequestCancel;
    } else if (HttpRequest_Authenticate(self, httpCode, &error, &detail)) {
      return true;
    }
  }
  if (httpCode == 403 && error == 0) {
    if (self->serverAuthenticate) self->serverAuthenticate->InvalidateCredentials();
    if (self->proxyAuthenticate) self->proxyAuthenticate->InvalidateCredentials();
  }
  Complete(self, error, detail);
  return true;
}

bool HttpRequest_Authenticate(void* handle, int32_t code, int32_t* error, int32_t* detail) {
  HttpRequestStruct* self = Self(handle);
  *error = 0;
  *detail = 0;
  bool isProxy = code == 407;
  std::unique_ptr<core::WebAuthenticate>& slot = isProxy ? self->proxyAuthenticate : self->serverAuthenticate;
  if (!slot) {
    slot = std::make_unique<core::WebAuthenticate>(isProxy);
  }
  core::WebAuthenticate* authenticate = slot.get();
  char host[kHttpRequestHostSize] = "";
  URL_ParseHost(isProxy ? WebRequest_GetUsedProxy(self->request) : WebRequest_GetUrlPtr(self->request), host,
                sizeof host);
  authenticate->SetHost(host);
  authenticate->SetRequestType(WebRequest_GetType(self->request));
  // Credentials that were given and are asked for again have failed: the broker must ask anew.
  if (authenticate->HasCredentials()) {
    authenticate->InvalidateCredentials();
    authenticate->Clear();
  }
  Observe(self, authenticate);
  std::string_view block = ResponseHeaderBlock(self->request);
  int32_t result = authenticate->Authenticate(block.data(), static_cast<int32_t>(block.size()));
  if (result != 0) {
    StopObserving(self, authenticate);
    *error = result;
    return false;
  }
  if (!authenticate->HasCredentials()) return true;
  // The broker answered while it was asked.
  StopObserving(self, authenticate);
  if (self->answeredAtOnce) {
    // The same broker's answer failed already: the 401 or 407 stands as the result.
    authenticate->Clear();
    return false;
  }
  self->answeredAtOnce = true;
  RunAgainWithCredentials(self, authenticate);
  return true;
}

bool HttpRequest_Notification_ChallengeResponse(void* user, const char*, const char*, const char* sender,
                                                void* info) {
  HttpRequestStruct* self = Self(user);
  char filter[64] = "";
  if (info != nullptr) Dictionary_GetStringByKey(info, "filter", filter, sizeof filter);
  if (!String_CompareWithoutCase(filter, "webgetserver") && !String_CompareWithoutCase(filter, "webgetproxy")) {
    return true;
  }
  core::WebAuthenticate* authenticate = nullptr;
  for (core::WebAuthenticate* candidate : {self->serverAuthenticate.get(), self->proxyAuthenticate.get()}) {
    if (candidate != nullptr && sender != nullptr && String_Compare(candidate->GetInstanceId(), sender)) {
      authenticate = candidate;
    }
  }
  if (authenticate == nullptr) return true;
  StopObserving(self, authenticate);
  bool cancel = false;
  char username[kHttpRequestCredentialSize] = "";
  char password[kHttpRequestCredentialSize] = "";
  Dictionary_GetBooleanByKey(info, "cancel", &cancel);
  bool complete = Dictionary_GetStringByKey(info, "username", username, sizeof username) &&
                  Dictionary_GetStringByKey(info, "password", password, sizeof password);
  if (cancel || !complete) {
    Complete(self, kWebGetErrorAuthRequestCancel, 0);
    return true;
  }
  authenticate->SetCredentials(username, password);
  RunAgainWithCredentials(self, authenticate);
  return true;
}

bool HttpRequest_Abort(void* handle) {
  HttpRequestStruct* self = Self(handle);
  if (self->state != kStateRunning) return true;
  TakeOutOfMulti(self);
  TakeOutOfPool(self);
  WebRequest_SetDoneCallback(self->request, nullptr, nullptr);
  WebRequest_Reset(self->request, true);
  SetState(self, kStateIdle);
  if (self->fileName[0] != 0) DeleteFileIfPresent(self->partialFileName);
  FireComplete(self, 0, "", kWebGetErrorUserAbort, 0);
  return true;
}

bool HttpRequest_Reset(void* handle) {
  HttpRequestStruct* self = Self(handle);
  TakeOutOfMulti(self);
  TakeOutOfPool(self);
  SetState(self, kStateIdle);
  WebRequest_Reset(self->request, true);
  return true;
}

bool HttpRequest_WaitForRequest(void* handle) {
  HttpRequestStruct* self = Self(handle);
  // A content request advances on the main queue (the pool's work arrives there), so the queue runs
  // between steps.
  while (self->state == kStateRunning) {
    HttpRequest_Process(self);
    if (self->state != kStateRunning) break;
    EventQueue_Flush(nullptr);
    if (self->waitingForWrites) {
      sched_yield();
    } else if (self->multi != nullptr && self->inMulti) {
      int ready = 0;
      curl_multi_poll(self->multi, nullptr, 0, kWaitStepMs, &ready);
    } else {
      Thread_Wait(kWaitStepMs);
    }
  }
  return true;
}

int32_t HttpRequest_GetState(void* handle) { return Self(handle)->state; }

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool HttpRequest_SetUrl(void* handle, const char* url) {
  Debug_CheckPointer(url);
  return WebRequest_SetUrl(Self(handle)->request, url);
}

const char* HttpRequest_GetUrlPtr(void* handle) { return WebRequest_GetUrlPtr(Self(handle)->request); }
bool HttpRequest_SetType(void* handle, int32_t type) { return WebRequest_SetType(Self(handle)->request, type); }
int32_t HttpRequest_GetType(void* handle) { return WebRequest_GetType(Self(handle)->request); }
bool HttpRequest_SetTimeout(void* handle, int32_t seconds) {
  return WebRequest_SetTimeout(Self(handle)->request, seconds);
}
int32_t HttpRequest_GetTimeout(void* handle) { return WebRequest_GetTimeout(Self(handle)->request); }
bool HttpRequest_SetLimitBodySize(void* handle, int64_t bytes) {
  return WebRequest_SetLimitBodySize(Self(handle)->request, bytes);
}
int64_t HttpRequest_GetLimitBodySize(void* handle) { return WebRequest_GetLimitBodySize(Self(handle)->request); }
bool HttpRequest_SetAllowProxy(void* handle, bool allow) {
  return WebRequest_SetAllowProxy(Self(handle)->request, allow);
}
bool HttpRequest_GetAllowProxy(void* handle) { return WebRequest_GetAllowProxy(Self(handle)->request); }

bool HttpRequest_SetAllowAuthentication(void* handle, bool allow) {
  Self(handle)->allowAuthentication = allow;
  return true;
}
bool HttpRequest_GetAllowAuthentication(void* handle) { return Self(handle)->allowAuthentication; }

bool HttpRequest_SetUseCache(void* handle, bool useCache) {
  Self(handle)->useCache = useCache;
  return true;
}
bool HttpRequest_GetUseCache(void* handle) { return Self(handle)->useCache; }

bool HttpRequest_SetCleanup(void* handle, bool cleanup) {
  Self(handle)->cleanup = cleanup;
  return true;
}
bool HttpRequest_GetCleanup(void* handle) { return Self(handle)->cleanup; }

bool HttpRequest_SetLogging(void* handle, bool logging) {
  return WebRequest_SetPrintHeaders(Self(handle)->request, logging);
}

bool HttpRequest_SetByteRange(void* handle, int64_t start, int64_t end) {
  return WebRequest_SetByteRange(Self(handle)->request, start, end);
}

bool HttpRequest_SetHeaderValue(void* handle, const char* name, const char* value) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  return WebRequest_SetHeaderValue(Self(handle)->request, name, value, true);
}

bool HttpRequest_SetPostData(void* handle, const void* data, int32_t size) {
  return WebRequest_SetPostData(Self(handle)->request, data, size);
}

bool HttpRequest_AppendPostData(void* handle, const void* data, int32_t size) {
  return WebRequest_AppendPostData(Self(handle)->request, data, size);
}

bool HttpRequest_SetFileName(void* handle, const char* name) {
  HttpRequestStruct* self = Self(handle);
  Debug_CheckPointer(name);
  if (name[0] == 0) {
    self->fileName[0] = 0;
    self->partialFileName[0] = 0;
    return WebRequest_SetOutputFileName(self->request, nullptr);
  }
  char path[kHttpRequestFileNameSize] = "";
  if (!ResolveFileName(self, name, path, sizeof path)) return false;
  String_CopyLength(self->fileName, path, sizeof self->fileName);
  String_CopyLength(self->partialFileName, path, sizeof self->partialFileName);
  String_CatLength(self->partialFileName, kHttpRequestPartialExtension, sizeof self->partialFileName);
  WebRequest_SetOutputFileName(self->request, self->partialFileName);
  // The file is stamped here once it replaced the final file, never while it is partial.
  return WebRequest_SetSkipTimestamp(self->request, true);
}

const char* HttpRequest_GetFileNamePtr(void* handle) { return Self(handle)->fileName; }
const char* HttpRequest_GetPartialFileNamePtr(void* handle) { return Self(handle)->partialFileName; }

bool HttpRequest_GetFilePosition(void* handle, int64_t* position) {
  return WebRequest_GetFilePosition(Self(handle)->request, position);
}

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

int32_t HttpRequest_GetHttpCode(void* handle) {
  int32_t code = 0;
  WebRequest_GetHttpCode(Self(handle)->request, &code);
  return code;
}

bool HttpRequest_GetHttpStatus(void* handle, char* out, int32_t size) {
  HttpRequestStruct* self = Self(handle);
  if (size > 0) out[0] = 0;
  const char* line = nullptr;
  if (WebRequest_GetStatusPtr(self->request, &line) && line != nullptr && line[0] != 0) {
    return WebGet_HeaderGetHTTPStatus(line, static_cast<int32_t>(strlen(line)), out, size);
  }
  int32_t code = HttpRequest_GetHttpCode(self);
  if (code == 0) return true;
  return CopyOut(out, size, WebServer_TranslateResponseCode(code));
}

bool HttpRequest_GetBody(void* handle, int64_t offset, int32_t length, const void** data, int32_t* size) {
  HttpRequestStruct* self = Self(handle);
  *data = nullptr;
  *size = 0;
  const void* body = nullptr;
  int32_t bodySize = 0;
  if (!WebRequest_GetBodyPtr(self->request, &body, &bodySize)) return false;
  if (offset < 0 || offset >= bodySize || length <= 0) return false;
  *data = static_cast<const char*>(body) + offset;
  *size = static_cast<int32_t>(std::min<int64_t>(length, bodySize - offset));
  return true;
}

// The body held in memory (a download to a file holds none).
int64_t HttpRequest_GetBodySize(void* handle) {
  const void* body = nullptr;
  int32_t size = 0;
  if (!WebRequest_GetBodyPtr(Self(handle)->request, &body, &size)) return 0;
  return size;
}

int64_t HttpRequest_GetContentLength(void* handle) { return WebRequest_GetContentLength(Self(handle)->request); }

bool HttpRequest_GetHeader(void* handle, char* out, int32_t size) {
  HttpRequestStruct* self = Self(handle);
  if (size > 0) out[0] = 0;
  const char* headers = nullptr;
  int32_t length = 0;
  if (!WebRequest_GetHeaders(self->request, &headers, &length) || headers == nullptr) return true;
  std::string_view block(headers, static_cast<size_t>(std::max(length, 0)));
  return CopyOut(out, std::min(size, kHttpRequestHeaderSize), block);
}

bool HttpRequest_GetHeaderValue(void* handle, const char* name, char* out, int32_t size) {
  HttpRequestStruct* self = Self(handle);
  Debug_CheckPointer(name);
  if (size > 0) out[0] = 0;
  if (WebRequest_GetHeaderValue(self->request, name, out, size) && out[0] != 0) return true;
  if (!String_CompareWithoutCase(name, "Range")) {
    return WebRequest_GetAssignedHeaderValue(self->request, name, out, size);
  }
  int64_t start = 0;
  int64_t end = 0;
  WebRequest_GetByteRange(self->request, &start, &end);
  char range[kHttpRequestStatusSize] = "";
  if (start < 1 || end != -1) {
    String_Print(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
  } else {
    String_Print(range, sizeof range, "bytes=%lld-", static_cast<long long>(start));
  }
  return CopyOut(out, size, range);
}

bool HttpRequest_GetResponseHeader(void* handle, char* out, int32_t size) {
  if (size > 0) out[0] = 0;
  return CopyOut(out, size, ResponseHeaderBlock(Self(handle)->request));
}

bool HttpRequest_GetResponseHeaderValue(void* handle, const char* name, char* out, int32_t size) {
  Debug_CheckPointer(name);
  if (size > 0) out[0] = 0;
  return WebRequest_GetResponseHeaderValue(Self(handle)->request, name, out, size);
}

bool HttpRequest_HasResponseHeader(void* handle, const char* name) {
  Debug_CheckPointer(name);
  return WebRequest_HasResponseHeader(Self(handle)->request, name);
}
