// Skin content and script instances over loopback HTTP: the HTTP server's phases are bound here to
// the content handler and the script invoker, one record per connection.
#include "skin/skinwebserver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/str.h"
#include "core/thread.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinrequestpool.h"
#include "skin/skinwebserverfilter.h"
#include "web/url.h"
#include "web/webserver.h"

namespace {

// The access bit that SkinHandler_HasAccess must grant before any request is answered.
constexpr int32_t kAccessScripts = 0x1;
// Passed as is to WebServer_SetListenAttemptWait.
constexpr int32_t kListenAttemptWait = 2;
constexpr const char kInstancesPath[] = "instances/";
// The length of "instances/" without the terminator: 10.
constexpr int32_t kInstancesPathLength = sizeof kInstancesPath - 1;

// The server object behind the handle. It wraps the HTTP server and lazily holds the script
// invoker that serves instances requests. address caches the text form of the listen address until
// the listen address changes or the server stops.
struct SkinWebServer {
  ClassHeader header;
  core::Printable print{"SkinWebServer"};
  core::WebServer http{&print};
  skin::SkinWebServerFilter* filter = nullptr;  // owned by http while running
  void* invoker = nullptr;
  std::string address;
  void* externalPaths = nullptr;
  int32_t childAccessDepth = 0;
  bool useThread = false;
  void* listenChangedUser = nullptr;
  SkinWebServerListenChangedFunction listenChanged = nullptr;
};

struct InstanceJob;

// One record per HTTP connection, reused for each request on a keep-alive connection. position
// through end is the inclusive byte span still to send; end -1 means no body. ResponseBodyCallback
// reads from skinFile first, then dataStore, then reply.
struct Connection {
  SkinWebServer* server = nullptr;
  core::WebServerConnection* connection = nullptr;
  std::string requestBody;
  MemoryStream reply = nullptr;
  char path[kSkinWebServerPathSize] = "";
  bool pathValid = false;
  SkinFile skinFile = nullptr;
  int64_t start = 0;
  int64_t length = 0;
  int64_t end = -1;
  int64_t position = 0;
  char* dataStore = nullptr;
  int32_t dataStoreLength = 0;
  int32_t status = 0;
  InstanceJob* job = nullptr;  // an instances request the main thread answers

  ~Connection() {
    ReleaseBody();
    if (reply != nullptr) MemoryStream_Delete(&reply);
  }
  // Frees the current request's body source and resets the span, so the next request on the
  // connection starts empty.
  void ReleaseBody() {
    if (dataStore != nullptr) SkinApp_ReleaseDataStore(&dataStore, &dataStoreLength);
    if (skinFile != nullptr) SkinFile_Delete(&skinFile);
    start = length = position = 0;
    end = -1;
    status = 0;
  }
};

SkinWebServer* SkinWebServer_Self(void* handle) {
  return Class_CheckTagAs<SkinWebServer>(handle, kSkinWebServerTag, __FILE__, __LINE__);
}

// The HTTP server is stopped before the invoker is released, so no connection can still reach the
// invoker.
bool SkinWebServer_Destroy(void** handle) {
  SkinWebServer* self = SkinWebServer_Self(*handle);
  WebServer_Stop(&self->http);
  if (self->invoker != nullptr) ScriptInvoker_Release(&self->invoker);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

Connection* Record(core::WebServer* http, core::WebServerConnection* connection) {
  return static_cast<Connection*>(WebServer_ConnectionGetUserHandle(http, connection));
}

bool IsMethod(Connection* record, const char* method) {
  return strcmp(WebServer_ConnectionGetMethodPtr(&record->server->http, record->connection), method) == 0;
}

// ---- The content handler's callbacks ---------------------------------------------------------

bool SkinWebServer_ConnectionGetRequestHeader(void* context, const char* name, char* value, int32_t size) {
  auto* record = static_cast<Connection*>(context);
  return WebServer_ConnectionGetRequestHeader(&record->server->http, record->connection, name, value, size);
}

// Example: start 100 and length 50 give end 149 and position 100. The return value tells the
// handler whether a body follows: only for 2xx answers to requests other than HEAD.
bool SkinWebServer_ConnectionSetResponse(void* context, const char*, int32_t status, int64_t start, int64_t length) {
  auto* record = static_cast<Connection*>(context);
  WebServer_ConnectionSetResponse(&record->server->http, record->connection, status, length);
  record->status = status;
  record->start = start;
  record->length = length;
  record->end = start + length - 1;
  record->position = start;
  return status >= 200 && status <= 299 && !IsMethod(record, "HEAD");
}

bool SkinWebServer_ConnectionSetResponseHeader(void* context, const char* name, const char* value) {
  auto* record = static_cast<Connection*>(context);
  return WebServer_ConnectionSetResponseHeader(&record->server->http, record->connection, name, "%s", value);
}

// Takes ownership of the buffer, freeing any earlier one. ResponseBodyCallback sends it, and
// ReleaseBody hands it back.
bool SkinWebServer_ConnectionPutDataStore(void* context, char* buffer, int32_t length) {
  auto* record = static_cast<Connection*>(context);
  if (record->dataStore != nullptr) SkinApp_ReleaseDataStore(&record->dataStore, &record->dataStoreLength);
  record->dataStore = buffer;
  record->dataStoreLength = length;
  return true;
}

constexpr SkinResponseCallbacks kConnectionHandler = {
    .GetRequestHeader = SkinWebServer_ConnectionGetRequestHeader,
    .SetResponse = SkinWebServer_ConnectionSetResponse,
    .SetResponseHeader = SkinWebServer_ConnectionSetResponseHeader,
    .PutDataStore = SkinWebServer_ConnectionPutDataStore,
};

// A whole answer without a body, or with a short text one.
bool Reply(Connection* record, int32_t status, const std::string& body = "",
           const char* contentType = "text/plain") {
  record->status = status;
  core::WebServer* http = &record->server->http;
  if (!body.empty()) WebServer_ConnectionSetResponseHeader(http, record->connection, "Content-Type", "%s", contentType);
  WebServer_ConnectionSetResponse(http, record->connection, status, static_cast<int64_t>(body.size()));
  if (body.empty() || IsMethod(record, "HEAD")) return false;
  MemoryStream_DiscardAll(record->reply);
  int32_t written = 0;
  MemoryStream_Write(record->reply, body.data(), static_cast<int32_t>(body.size()), &written);
  record->start = record->position = 0;
  record->length = static_cast<int64_t>(body.size());
  record->end = record->length - 1;
  return true;
}

// ---- The instances end point -----------------------------------------------------------------

// One instances request, as read off the connection: what the main thread needs to answer it.
struct InstanceRequest {
  std::string method;
  std::string id;  // empty for a create
  bool create = false;
  std::string body;
};

// A main-thread answer kept as plain data, so that it can be handed back to the connection's
// thread.
struct InstanceAnswer {
  InstanceAnswer() = default;
  InstanceAnswer(int32_t answerStatus, std::string answerBody = {}, const char* answerType = "text/plain")
      : status(answerStatus), body(std::move(answerBody)), contentType(answerType) {}
  int32_t status = 0;
  std::string body;
  const char* contentType = "text/plain";
};

// All three outputs are cleared first, so they are empty on failure. "typename" and "window" must
// both be present and non-empty. "instanceId" is optional and is read only when both are found.
bool ParseCreateBody(const char* body, char* typeName, int32_t typeNameSize, char* windowId, int32_t windowIdSize,
                     char* instanceId, int32_t instanceIdSize) {
  if (typeNameSize > 0) typeName[0] = 0;
  if (windowIdSize > 0) windowId[0] = 0;
  if (instanceIdSize > 0) instanceId[0] = 0;
  void* root = nullptr;
  if (!JSON_CreateDictionaryFromText(body, &root)) return false;
  void* object = nullptr;
  Dictionary_SkipRoot(root, &object);
  bool parsed = object != nullptr && Dictionary_GetStringByKey(object, "typename", typeName, typeNameSize) &&
                typeName[0] != 0 && Dictionary_GetStringByKey(object, "window", windowId, windowIdSize) &&
                windowId[0] != 0;
  if (parsed) Dictionary_GetStringByKey(object, "instanceId", instanceId, instanceIdSize);
  // The parsed tree is released whether or not parsing succeeded.
  Dictionary_Release(&root);
  return parsed;
}

// Only POST creates an instance. The new instance's id is sent back as the body of a 201 answer.
InstanceAnswer AnswerCreate(void* invoker, const InstanceRequest& request) {
  if (request.method != "POST") return {400};
  char typeName[kScriptInvokerTypenameSize] = "";
  char windowId[kInstanceIdSize] = "";
  char instanceId[kInstanceIdSize] = "";
  if (!ParseCreateBody(request.body.c_str(), typeName, sizeof typeName, windowId, sizeof windowId, instanceId,
                       sizeof instanceId))
    return {400};
  if (!ScriptInvoker_CreateInstance(invoker, windowId, typeName, instanceId, sizeof instanceId)) return {400};
  return {201, instanceId};
}

// The invoker writes its JSON reply into an auto-growing stream. That reply is copied out, and the
// body is shrunk to the bytes actually read, so a short read leaves no trailing zeros.
InstanceAnswer AnswerCall(void* invoker, const InstanceRequest& request) {
  MemoryStream reply = nullptr;
  MemoryStream_Create(&reply);
  MemoryStream_SetAutoGrow(reply, true);
  InstanceAnswer answer{400};
  if (ScriptInvoker_Invoke(invoker, request.id.c_str(), request.body.c_str(), reply)) {
    answer = {200, std::string(static_cast<size_t>(MemoryStream_GetUsed(reply)), '\0'), "application/json"};
    int32_t got = 0;
    if (!answer.body.empty())
      MemoryStream_ReadAt(reply, 0, answer.body.data(), static_cast<int32_t>(answer.body.size()), &got);
    answer.body.resize(static_cast<size_t>(std::max(got, 0)));
  }
  MemoryStream_Delete(&reply);
  return answer;
}

// Main thread only: the interop dispatch holds the instances there.
InstanceAnswer AnswerInstances(void* invoker, const InstanceRequest& request) {
  // Method rules for an id: HEAD tests whether the instance exists (200 or 404), DELETE releases
  // it (200 or 400), POST calls it, and any other method gets 405. A HEAD request without an id
  // gets 400.
  if (request.create) return AnswerCreate(invoker, request);
  if (request.method == "HEAD") {
    if (request.id.empty()) return {400};
    return {ScriptInvoker_HasInstance(invoker, request.id.c_str()) ? 200 : 404};
  }
  if (request.method == "DELETE") return {ScriptInvoker_ReleaseInstance(invoker, request.id.c_str()) ? 200 : 400};
  if (request.method != "POST") return {405};
  return AnswerCall(invoker, request);
}

bool ReplyInstances(Connection* record, const InstanceAnswer& answer) {
  // A call's reply is the body even when empty; an empty JSON reply still says 200.
  return Reply(record, answer.status, answer.body, answer.contentType);
}

// An instances request taken from the server's own thread to the main thread and answered back:
// the main thread answers it, then resumes the connection, which picks the answer up. The record
// and the queued event each hold a reference; the connection's close cuts the way back first, so
// a late answer never touches a closed connection.
struct InstanceJob {
  explicit InstanceJob(void* invokerToUse) : invoker(ScriptInvoker_AddRef(invokerToUse)) {}
  ~InstanceJob() { ScriptInvoker_Release(&invoker); }
  InstanceJob(const InstanceJob&) = delete;
  InstanceJob& operator=(const InstanceJob&) = delete;

  // Starts at 2 for the two holders, the record and the queued event. The job is deleted when the
  // second of them lets go.
  std::atomic<int32_t> references{2};
  void* invoker;
  InstanceRequest request;
  // Guards http, connection, answered and answer, which the main thread and the connection's
  // thread both touch.
  std::mutex lock;
  core::WebServer* http = nullptr;  // with connection: null once the connection has closed
  core::WebServerConnection* connection = nullptr;
  bool answered = false;
  InstanceAnswer answer;
};

void ReleaseJob(InstanceJob** job) {
  // Only the caller dropping the last reference deletes the job. The caller's pointer is nulled
  // either way.
  if (*job != nullptr && (*job)->references.fetch_sub(1) == 1) delete *job;
  *job = nullptr;
}

// Detaches the record from its job: the job's answer no longer reaches the connection.
void DropJob(Connection* record) {
  if (record->job == nullptr) return;
  {
    // Under the lock, so that RunInstanceJob either sees the connection and resumes it before the
    // close goes on, or sees null and leaves it alone.
    std::lock_guard<std::mutex> hold(record->job->lock);
    record->job->http = nullptr;
    record->job->connection = nullptr;
  }
  ReleaseJob(&record->job);
}

void RunInstanceJob(void* instance, void*) {
  auto* job = static_cast<InstanceJob*>(instance);
  bool wanted = false;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    wanted = job->connection != nullptr;
  }
  // A request whose connection has gone (or whose server has stopped) is not carried out: nobody
  // would see its answer, and the script services may be gone already.
  InstanceAnswer answer;
  // The answer is built outside the lock, so script calls do not hold the lock that a closing
  // connection waits for.
  if (wanted) answer = AnswerInstances(job->invoker, job->request);
  {
    std::lock_guard<std::mutex> hold(job->lock);
    job->answer = std::move(answer);
    job->answered = true;
    // Resumed under the lock, so the connection cannot close between the check and the resume.
    if (job->connection != nullptr) WebServer_ConnectionResume(job->http, job->connection);
  }
  // Gives back the queued event's reference.
  ReleaseJob(&job);
}

// Off the main thread: the request goes to the main thread's event queue and the connection
// waits; called again once resumed, it sends the answer.
bool AnswerFromMainThread(Connection* record, InstanceRequest request) {
  core::WebServer* http = &record->server->http;
  // The second call, made after the resume, finds the stored answer, drops the job and sends the
  // answer. A call before the answer is ready defers the connection again.
  if (record->job != nullptr) {
    InstanceJob* job = record->job;
    bool answered = false;
    InstanceAnswer answer;
    {
      std::lock_guard<std::mutex> hold(job->lock);
      answered = job->answered;
      if (answered) answer = std::move(job->answer);
    }
    if (!answered) {
      WebServer_ConnectionDefer(http, record->connection);
      return false;
    }
    DropJob(record);
    return ReplyInstances(record, answer);
  }
  // There is no main-thread queue to carry the request, so the client gets 503 at once.
  if (GlobalEventQueue == nullptr) {
    Log_Warning("Script instances are not reachable: the main thread has no event queue");
    return Reply(record, 503);
  }
  auto* job = new InstanceJob(record->server->invoker);
  job->request = std::move(request);
  job->http = http;
  job->connection = record->connection;
  record->job = job;
  // Waiting before the main thread can answer: its resume may come before this call returns.
  WebServer_ConnectionDefer(http, record->connection);
  if (!EventQueue_Add(nullptr, job, nullptr, 0, RunInstanceJob)) {
    Log_Warning("Script instances are not reachable: the main thread's event queue refused the request");
    {
      std::lock_guard<std::mutex> hold(job->lock);
      job->answer = InstanceAnswer(503);
      job->answered = true;
    }
    // The event will never run, so its reference is given back here. The stored 503 is then sent
    // by the next call, which the resume triggers.
    InstanceJob* queued = job;
    ReleaseJob(&queued);
    WebServer_ConnectionResume(http, record->connection);
  }
  return false;
}

// A browser names the page behind every request that is not a same-origin GET or HEAD; a page of
// any other origin loaded in a window (a link followed, a frame) must not reach script objects.
// Clients without the header are not pages of a browser, and the connection filter has judged them.
bool FromScriptOrigin(Connection* record) {
  // Requests with no Origin header are let through; see the comment above.
  const char* origin = nullptr;
  if (!WebServer_ConnectionGetRequestHeaderPtr(&record->server->http, record->connection, "Origin", &origin) ||
      origin == nullptr)
    return true;
  if (SkinWebServer_IsScriptOrigin(record->server, origin)) return true;
  Log_Warning("Script instances refused to a page of another origin (%s)", origin);
  return false;
}

bool AnswerInstancesPath(Connection* record, const char* rest) {
  InstanceRequest request;
  request.method = WebServer_ConnectionGetMethodPtr(&record->server->http, record->connection);
  // "instances/" with nothing after it is a create. Anything after it is taken as the instance id,
  // cut to kInteropIdSize.
  request.create = rest[0] == 0;
  char id[kInteropIdSize] = "";
  String_CopyLength(id, rest, sizeof id);
  request.id = id;
  request.body = record->requestBody;
  // On the main thread with no job pending, the answer is given directly. Elsewhere, or when
  // resuming a job, it goes through AnswerFromMainThread.
  if (record->job == nullptr && Thread_GetCurrentId() == Thread_GetMainId())
    return ReplyInstances(record, AnswerInstances(record->server->invoker, request));
  return AnswerFromMainThread(record, std::move(request));
}

// ---- Skin content ----------------------------------------------------------------------------

bool AnswerContent(Connection* record) {
  SkinWebServer* self = record->server;
  core::WebServer* http = &self->http;
  // The handler decodes what it is given: the canonical path goes in encoded once more, so the
  // entry answered is the one the filter judged.
  char encoded[3 * kSkinWebServerPathSize] = "";
  URL_EncodeString(record->path, encoded, sizeof encoded);
  // The handler is given a loopback URL built from the canonical path. Only the request's query
  // comes from what the client sent.
  std::string url = "http://127.0.0.1/";
  url += encoded[0] == '/' ? encoded + 1 : encoded;
  std::string query;
  // A request body, such as a POST form, takes the place of the query. Without a body, the query
  // from the original URL is kept on the handler's URL.
  if (!record->requestBody.empty()) {
    query = record->requestBody;
  } else {
    const char* requestUrl = WebServer_ConnectionGetURLPtr(http, record->connection);
    const char* mark = strchr(requestUrl, '?');
    if (mark != nullptr) url += mark;
  }
  // True means a body follows from skinFile, the data store or nothing else. The handler calls
  // kConnectionHandler with the record as context.
  if (SkinHandler_GetResponse(url.c_str(), query.c_str(), true, record, &kConnectionHandler, &record->skinFile))
    return true;
  // A page probing for files that are not there is no attack: missing files never cost the
  // client its port, so the page's own keep-alive connection stays usable.
  if (record->status >= 400 && record->status != 404 && self->filter != nullptr) {
    int32_t port = WebServer_ConnectionGetPort(http, record->connection);
    self->filter->BlockPort(port, WebServer_ConnectionGetLastTouch(http, record->connection), false);
  }
  return false;
}

// ---- The HTTP server's callbacks -------------------------------------------------------------

void SkinWebServer_ListenModifiedCallback(core::WebServer*, void* user, uint32_t, int32_t) {
  // The cached address is cleared so that GetAddressPath rebuilds it from the new listen address.
  SkinWebServer* self = SkinWebServer_Self(user);
  self->address.clear();
  if (self->listenChanged != nullptr) self->listenChanged(self->listenChangedUser);
}

bool SkinWebServer_OpenCallback(core::WebServer* http, void* user, core::WebServerConnection* connection) {
  SkinWebServer* self = SkinWebServer_Self(user);
  // The invoker is made on the first connection and kept until the server is destroyed.
  if (self->invoker == nullptr) ScriptInvoker_Create(&self->invoker);
  auto* record = new Connection();
  record->server = self;
  record->connection = connection;
  MemoryStream_Create(&record->reply);
  MemoryStream_SetAutoGrow(record->reply, true);
  // The record is found again through the user handle in every later callback, and freed in
  // CloseCallback.
  WebServer_ConnectionSetUserHandle(http, connection, record);
  return true;
}

// A plain read of a skin file: answered wherever the server runs the request, a socket thread
// included. Instances, the data store, the OAuth redirect and every other method belong to the
// thread that processes the server (the application's main thread).
bool IsSkinFileRead(Connection* record) {
  if (!IsMethod(record, "GET") && !IsMethod(record, "HEAD")) return false;
  // An invalid path is answered with 400 by ResponseHeaderCallback and touches nothing else, so it
  // can stay on the socket thread.
  if (!record->pathValid) return true;
  const char* path = record->path[0] == '/' ? record->path + 1 : record->path;
  const char* redirectPath = SkinHandler_GetRedirectPathPtr();
  // The prefixes are compared without regard to case. The redirect path counts only when it is set
  // and matches the whole path.
  return !String_CompareLengthWithoutCase(path, kInstancesPath, kInstancesPathLength) &&
         !String_CompareLengthWithoutCase(path, "datastore", 9) &&
         !(redirectPath[0] != 0 && String_CompareWithoutCase(redirectPath, path));
}

void SkinWebServer_RequestHeaderCallback(core::WebServer* http, void*, core::WebServerConnection* connection) {
  Connection* record = Record(http, connection);
  // Cleared for each request, because a keep-alive connection reuses the record.
  record->requestBody.clear();
  record->pathValid = SkinWebServer_CanonicalPath(WebServer_ConnectionGetFilenamePtr(http, connection), record->path,
                                                  sizeof record->path);
  // Anything other than a plain skin-file read is moved to the thread that processes the server.
  if (!IsSkinFileRead(record)) WebServer_ConnectionAnswerOnServerThread(http, connection);
}

void SkinWebServer_RequestBodyCallback(core::WebServer* http, void*, core::WebServerConnection* connection,
                                       int32_t available) {
  Connection* record = Record(http, connection);
  char piece[kSkinWebServerReadPiece];
  // Reads everything available in pieces of at most kSkinWebServerReadPiece bytes, and stops early
  // on a failed or empty read.
  while (available > 0) {
    int32_t got = 0;
    if (!WebServer_ConnectionRequestRead(http, connection, piece, std::min<int32_t>(available, sizeof piece), &got) ||
        got <= 0)
      break;
    record->requestBody.append(piece, static_cast<size_t>(got));
    available -= got;
  }
}

// Decides the answer in a fixed order: invalid path 400, empty or root path 404, CORS headers and
// the OPTIONS preflight when a dev server is set, the access check, the instances end point, then
// skin content. It returns whether a body follows.
bool SkinWebServer_ResponseHeaderCallback(core::WebServer* http, void*, core::WebServerConnection* connection) {
  Connection* record = Record(http, connection);
  record->ReleaseBody();
  if (!record->pathValid) return Reply(record, 400);
  if (strlen(record->path) <= 1) return Reply(record, 404);
  const char* devServer = SkinApp_GetDevServer();
  if (devServer != nullptr && devServer[0] != 0) {
    WebServer_ConnectionSetResponseHeader(http, connection, "Access-Control-Allow-Origin", "%s", devServer);
    WebServer_ConnectionSetResponseHeader(http, connection, "Access-Control-Allow-Methods", "%s",
                                          "HEAD, POST, DELETE, OPTIONS");
    // Without a dev server, an OPTIONS request is not handled here and goes on to the later
    // checks.
    if (IsMethod(record, "OPTIONS")) return Reply(record, 200);
  }
  if (!SkinHandler_HasAccess(kAccessScripts)) return Reply(record, 404);
  const char* path = record->path[0] == '/' ? record->path + 1 : record->path;
  if (strncmp(path, kInstancesPath, kInstancesPathLength) == 0) {
    // Pages under the other engine speak to their instances through its own bridge.
    if (SkinApp_GetCEFEnabled()) return Reply(record, 404);
    if (!FromScriptOrigin(record)) return Reply(record, 403);
    return AnswerInstancesPath(record, path + kInstancesPathLength);
  }
  return AnswerContent(record);
}

bool SkinWebServer_ResponseBodyCallback(core::WebServer* http, void*, core::WebServerConnection* connection,
                                        int32_t room) {
  Connection* record = Record(http, connection);
  // Example: a 5-byte reply has start 0 and end 4. The first call writes 5 bytes, position becomes
  // 5, which is past end, so the body is released and false ends the response.
  int64_t left = record->end + 1 - record->position;
  if (left <= 0) {
    record->ReleaseBody();
    return false;
  }
  // No more than is left, one send piece, or the room the connection offers.
  int32_t want = static_cast<int32_t>(std::min<int64_t>({left, kSkinWebServerSendPiece, room}));
  char piece[kSkinWebServerSendPiece];
  int32_t got = 0;
  if (record->skinFile != nullptr) {
    if (!SkinFile_Read(record->skinFile, piece, want, &got)) got = 0;
  } else if (record->dataStore != nullptr) {
    // The data store is indexed by position. The number of bytes is capped at what the buffer
    // holds past position.
    got = static_cast<int32_t>(std::min<int64_t>(want, record->dataStoreLength - record->position));
    if (got > 0) memcpy(piece, record->dataStore + record->position, static_cast<size_t>(got));
  } else {
    MemoryStream_ReadAt(record->reply, record->position, piece, want, &got);
  }
  int32_t written = 0;
  // A failed read or a short write ends the response and frees its source.
  if (got <= 0 || !WebServer_ConnectionResponseWrite(http, connection, piece, got, &written) || written != got) {
    record->ReleaseBody();
    return false;
  }
  record->position += written;
  if (record->position > record->end) {
    record->ReleaseBody();
    return false;
  }
  return true;
}

void SkinWebServer_CloseCallback(core::WebServer* http, void*, core::WebServerConnection* connection) {
  Connection* record = Record(http, connection);
  if (record == nullptr) return;  // refused before it was opened
  // The way back from any pending main-thread job is cut first, so a late answer never resumes
  // this connection.
  DropJob(record);
  delete record;
  WebServer_ConnectionSetUserHandle(http, connection, nullptr);
}

}  // namespace

bool SkinWebServer_Create(void** server) {
  Debug_CheckPointer(server);
  SkinWebServer* self = Class_Create(SkinWebServer, kSkinWebServerTag, SkinWebServer_Destroy, kClassCreateInstanceId);
  core::WebServer* http = &self->http;
  // Listens on loopback only. Port 0 is passed to the HTTP server, and the port it actually uses
  // is read back by GetListenPort and GetAddressPath.
  WebServer_SetListenIP(http, htonl(INADDR_LOOPBACK));
  WebServer_SetListenPort(http, 0);
  WebServer_SetListenAttemptWait(http, kListenAttemptWait);
  WebServer_SetTimeout(http, 0);
  // Keep-alive connections are why each record resets its body and request state per request.
  WebServer_SetPersistentConnections(http, true);
  // Skin files go out from the socket thread that read the request; see IsSkinFileRead.
  WebServer_SetAnswerOnSocketThreads(http, true);
  WebServer_SetListenChangedCallback(http, self, SkinWebServer_ListenModifiedCallback);
  WebServer_SetConnectionOpenCallback(http, self, SkinWebServer_OpenCallback);
  WebServer_SetConnectionRequestHeaderCallback(http, self, SkinWebServer_RequestHeaderCallback);
  WebServer_SetConnectionRequestBodyCallback(http, self, SkinWebServer_RequestBodyCallback);
  WebServer_SetConnectionResponseHeaderCallback(http, self, SkinWebServer_ResponseHeaderCallback);
  WebServer_SetConnectionResponseBodyCallback(http, self, SkinWebServer_ResponseBodyCallback);
  WebServer_SetConnectionCloseCallback(http, self, SkinWebServer_CloseCallback);
  *server = self;
  return true;
}

bool SkinWebServer_Delete(void** server) {
  Debug_CheckPointer(server);
  // Checks the tag before Destroy takes the handle apart.
  SkinWebServer_Self(*server);
  return SkinWebServer_Destroy(server);
}

bool SkinWebServer_Start(void* server) {
  SkinWebServer* self = SkinWebServer_Self(server);
  // In place before the first connection can be accepted, on whichever thread that happens.
  // Thread-safe whatever the server's own thread: socket threads answer skin files too.
  self->filter = new skin::SkinWebServerFilter(true, self->childAccessDepth, self->externalPaths);
  // On a failed start the filter is detached and the field cleared, so GetFilterHandle returns
  // null.
  self->http.set_filter(self->filter);
  if (WebServer_Start(&self->http)) return true;
  self->http.set_filter(nullptr);
  self->filter = nullptr;
  return false;
}

bool SkinWebServer_Stop(void* server) {
  SkinWebServer* self = SkinWebServer_Self(server);
  self->address.clear();
  bool stopped = WebServer_Stop(&self->http);
  // Detached after the stop, so no connection still running can see a filter that is gone.
  self->http.set_filter(nullptr);
  self->filter = nullptr;
  return stopped;
}

bool SkinWebServer_Process(void* server) { return WebServer_Process(&SkinWebServer_Self(server)->http); }
bool SkinWebServer_IsRunning(void* server) { return WebServer_IsRunning(&SkinWebServer_Self(server)->http); }
bool SkinWebServer_IsOn(void* server) {
  // Passes the calling thread's id to WebServer_IsOn.
  return WebServer_IsOn(&SkinWebServer_Self(server)->http, Thread_GetCurrentId());
}

bool SkinWebServer_SetListenPort(void* server, int32_t port) {
  return WebServer_SetListenPort(&SkinWebServer_Self(server)->http, port);
}
bool SkinWebServer_AddListenPort(void* server, int32_t port) {
  return WebServer_AddListenPort(&SkinWebServer_Self(server)->http, port);
}
bool SkinWebServer_ResetListenPort(void* server) {
  return WebServer_ResetListenPort(&SkinWebServer_Self(server)->http);
}

int32_t SkinWebServer_GetListenPort(void* server) {
  int32_t port = 0;
  // Stays 0 when no listen port is active.
  WebServer_GetActiveListenPort(&SkinWebServer_Self(server)->http, &port);
  return port;
}

const char* SkinWebServer_GetAddressPath(void* server) {
  SkinWebServer* self = SkinWebServer_Self(server);
  uint32_t ip = 0;
  int32_t port = 0;
  // Built once the listen IP and a non-zero port are known, then cached. While the server is not
  // listening this returns an empty string.
  if (self->address.empty() && WebServer_GetActiveListenIP(&self->http, &ip) &&
      WebServer_GetActiveListenPort(&self->http, &port) && port > 0) {
    char text[kSkinWebServerAddressSize] = "";
    // String_Print's "%ipv4" conversion takes a pointer to the listen IP.
    String_Print(text, sizeof text, "http://%ipv4:%d/", &ip, port);
    self->address = text;
  }
  return self->address.c_str();
}

bool SkinWebServer_SetUseThread(void* server, bool useThread) {
  SkinWebServer* self = SkinWebServer_Self(server);
  // The flag is recorded only when the HTTP server accepts the change.
  if (!WebServer_SetUseThread(&self->http, useThread)) return false;
  self->useThread = useThread;
  return true;
}

bool SkinWebServer_GetUseThread(void* server) { return SkinWebServer_Self(server)->useThread; }

void* SkinWebServer_GetFilterHandle(void* server) { return SkinWebServer_Self(server)->filter; }

bool SkinWebServer_SetListenChangedCallback(void* server, void* user, SkinWebServerListenChangedFunction function) {
  SkinWebServer* self = SkinWebServer_Self(server);
  self->listenChangedUser = user;
  self->listenChanged = function;
  return true;
}

bool SkinWebServer_SetExternallyAccessiblePaths(void* server, void* paths) {
  SkinWebServer_Self(server)->externalPaths = paths;
  return true;
}

bool SkinWebServer_SetEnableChildAccess(void* server, int32_t depth) {
  // Negative depths are stored as 0. The value reaches the filter created by the next Start.
  SkinWebServer_Self(server)->childAccessDepth = std::max(0, depth);
  return true;
}

void* SkinWebServer_GetScriptInvoker(void* server) { return SkinWebServer_Self(server)->invoker; }

namespace {
// The text before "://", or empty when there is none.
std::string_view SchemeOf(const char* url) {
  const char* end = strstr(url, "://");
  return end != nullptr ? std::string_view(url, static_cast<size_t>(end - url)) : std::string_view();
}

bool SameOrigin(const char* url, const char* base) {
  if (base == nullptr || base[0] == 0) return false;
  std::string_view scheme = SchemeOf(url);
  std::string_view baseScheme = SchemeOf(base);
  if (scheme.empty() || scheme.size() != baseScheme.size()) return false;
  if (!String_CompareLengthWithoutCase(scheme.data(), baseScheme.data(), static_cast<int32_t>(scheme.size())))
    return false;
  return URL_CompareHosts(url, base);
}
}  // namespace

bool SkinWebServer_IsScriptOrigin(void* server, const char* url) {
  Debug_CheckPointer(url);
  // A null server skips the server's own address. The content URL and the dev server are still
  // checked.
  if (server != nullptr && SameOrigin(url, SkinWebServer_GetAddressPath(server))) return true;
  return SameOrigin(url, SkinApp_GetContentUrl()) || SameOrigin(url, SkinApp_GetDevServer());
}

bool SkinWebServer_ParseCreateInstance(void* server, const char* body, char* typeName, int32_t typeNameSize,
                                       char* windowId, int32_t windowIdSize, char* instanceId, int32_t instanceIdSize) {
  // Only the handle's tag is checked; the server plays no other part in parsing.
  SkinWebServer_Self(server);
  Debug_CheckPointer(body);
  return ParseCreateBody(body, typeName, typeNameSize, windowId, windowIdSize, instanceId, instanceIdSize);
}

bool SkinWebServer_ParseCreateBody(const char* body, char* typeName, int32_t typeNameSize, char* windowId,
                                   int32_t windowIdSize, char* instanceId, int32_t instanceIdSize) {
  Debug_CheckPointer(body);
  return ParseCreateBody(body, typeName, typeNameSize, windowId, windowIdSize, instanceId, instanceIdSize);
}

namespace {

bool Content_Process(void* server) { return SkinWebServer_Process(server); }
// False while the server has no address yet. The buffer still gets the empty string.
bool Content_GetAddressPath(void* server, char* buffer, int32_t size) {
  const char* address = SkinWebServer_GetAddressPath(server);
  String_CopyLength(buffer, address, size);
  return address[0] != 0;
}

// The table through which the skin application drives the web server, the handler's server
// configuration and the request pool.
constexpr SkinAppContentInterface kContentInterface = {
    .WebServerCreate = SkinWebServer_Create,
    .WebServerDelete = SkinWebServer_Delete,
    .WebServerStart = SkinWebServer_Start,
    .WebServerStop = SkinWebServer_Stop,
    .WebServerProcess = Content_Process,
    .WebServerIsRunning = SkinWebServer_IsRunning,
    .WebServerIsOn = SkinWebServer_IsOn,
    .WebServerGetUseThread = SkinWebServer_GetUseThread,
    .WebServerSetUseThread = SkinWebServer_SetUseThread,
    .WebServerSetEnableChildAccess = SkinWebServer_SetEnableChildAccess,
    .WebServerGetAddressPath = Content_GetAddressPath,
    .WebServerSetExternallyAccessiblePaths = SkinWebServer_SetExternallyAccessiblePaths,
    .WebServerResetListenPorts = SkinWebServer_ResetListenPort,
    .WebServerAddListenPort = SkinWebServer_AddListenPort,
    .WebServerGetFilterHandle = SkinWebServer_GetFilterHandle,
    .WebServerSetListenChangedCallback = SkinWebServer_SetListenChangedCallback,
    .HandlerSetSkinWebServerConfigHandle = SkinHandler_SetSkinWebServerConfigHandle,
    .RequestPoolStart = SkinRequestPool_Start,
    .RequestPoolStop = SkinRequestPool_Stop,
};

}  // namespace

const SkinAppContentInterface* SkinWebServer_GetContentInterface() { return &kContentInterface; }
