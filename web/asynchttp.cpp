// Asynchronous document fetch: the request is queued from the main thread, the body is proven and
// parsed off the owner's thread, and completion, errors, includes and saving run on the owner's queue.
//
// States: idle → (AsyncHTTP_Load) queued → transfer → checking → [includes] → idle, complete or
// waiting for a retry; idle → (AsyncHTTP_Save) saving → idle. `alive` is 1 outside idle.
#include "web/asynchttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <list>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/linux/platform.h"
#include "core/meterrw.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/xml.h"
#include "core/yaml.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

struct AsyncHTTPStruct {
  ClassHeader header;
  ClassPrint print;
  int32_t parserType = kAsyncHTTPParserJSON;
  void* json = nullptr;
  void* xml = nullptr;
  void* yaml = nullptr;
  void* dictionary = nullptr;
  std::string url;
  // The URL as the log shows it, without a user and password a workflow may have put in it.
  std::string displayUrl;
  void* request = nullptr;
  EventQueue eventQueue = nullptr;
  CertStoreInterfaceStruct* certStore = nullptr;
  void* cacheStore = nullptr;
  const HashInterfaceStruct* hash = nullptr;
  char digest[kAsyncHTTPDigestSize] = "";
  int32_t limitSize = 0;
  bool reportError = true;
  bool keepOriginal = false;
  // Off for documents read only through the parser's value callback (too large for a value tree).
  bool buildDictionary = true;
  bool authenticate = false;
  volatile int32_t alive = 0;
  std::atomic<bool> loadComplete{false};
  std::atomic<bool> saveComplete{false};
  volatile int32_t errorCode = kAsyncHTTPErrorNotDone;
  std::atomic<int32_t> extendedCode{0};
  int32_t errorCount = 0;
  double resumeTime = 0;
  char contentType[kAsyncHTTPContentTypeSize] = "";
  std::list<void*> includeList;
  std::string saveBuffer;
  AsyncFile file = nullptr;
  MeterRW meter = nullptr;
  // Events carry the generation they were posted in; a reset starts a new one, so that the events
  // queued before it are dropped when they come up (each still gives back its reference).
  std::atomic<uint32_t> generation{0};
  // Counts the loads started, so that a late event of a finished load can tell it is late.
  std::atomic<uint32_t> loadCount{0};
  uint32_t saveGeneration = 0;
  int32_t saveSize = 0;
  CallbackBase errorCallback{};
  CallbackBase workerBuildCallback{};
  CallbackBase jsonLoadCallback{};
  CallbackBase requestBuildCallback{};
};

AsyncHTTPStruct* Self(void* handle) {
  return Class_CheckTagAs<AsyncHTTPStruct>(handle, kAsyncHTTPTag, __FILE__, __LINE__);
}

std::atomic<AsyncHTTPRequestFunction> g_requestAdd{WebPool_RequestAdd};
std::atomic<AsyncHTTPRequestFunction> g_requestRemove{WebPool_RequestRemove};

void RecordError(AsyncHTTPStruct* self, int32_t code, int32_t extendedCode) {
  if (code == 0) return;
  if (Platform_CAS(&self->errorCode, code, 0) == 0) self->extendedCode.store(extendedCode);
}

void ClearError(AsyncHTTPStruct* self) {
  self->errorCode = 0;
  self->extendedCode.store(0);
}

void* ParserOf(AsyncHTTPStruct* self, int32_t type) {
  switch (type) {
    case kAsyncHTTPParserJSON: return self->json;
    case kAsyncHTTPParserXML: return self->xml;
    case kAsyncHTTPParserYAML: return self->yaml;
    default: return nullptr;
  }
}

void DeleteParsers(AsyncHTTPStruct* self) {
  if (self->json != nullptr) JSON_Release(&self->json);
  if (self->xml != nullptr) XML_Release(&self->xml);
  if (self->yaml != nullptr) YAML_Release(&self->yaml);
}

void* TreeOf(AsyncHTTPStruct* self) { return self->buildDictionary ? self->dictionary : nullptr; }

// Creates the parser of a type bound to the dictionary, or resets it when it exists.
void EnsureParser(AsyncHTTPStruct* self, int32_t type) {
  switch (type) {
    case kAsyncHTTPParserJSON:
      if (self->json == nullptr) JSON_Create(&self->json); else JSON_Reset(self->json);
      JSON_SetDictionaryHandle(self->json, TreeOf(self));
      break;
    case kAsyncHTTPParserXML:
      if (self->xml == nullptr) XML_Create(&self->xml); else XML_Reset(self->xml);
      XML_SetDictionaryHandle(self->xml, TreeOf(self));
      break;
    case kAsyncHTTPParserYAML:
      if (self->yaml == nullptr) YAML_Create(&self->yaml); else YAML_Reset(self->yaml);
      YAML_SetDictionaryHandle(self->yaml, TreeOf(self));
      break;
    default:
      break;
  }
}

// One entry point per parser operation, so the callers need not switch on the type.
bool ParserLoad(int32_t type, void* parser, const void* bytes, int32_t size) {
  return type == kAsyncHTTPParserXML ? XML_LoadBuffer(parser, bytes, size) : YAML_LoadBuffer(parser, bytes, size);
}

int32_t ParserLastError(int32_t type, void* parser) {
  int32_t code = 0;
  if (type == kAsyncHTTPParserJSON) JSON_GetLastError(parser, &code);
  if (type == kAsyncHTTPParserXML) XML_GetLastError(parser, &code);
  if (type == kAsyncHTTPParserYAML) YAML_GetLastError(parser, &code);
  return code;
}

bool ParserEstimate(int32_t type, void* parser, int32_t* size) {
  if (type == kAsyncHTTPParserJSON) return JSON_SaveBufferEstimate(parser, size);
  if (type == kAsyncHTTPParserXML) return XML_SaveBufferEstimate(parser, size);
  return YAML_SaveBufferEstimate(parser, size);
}

bool ParserSave(int32_t type, void* parser, void* buffer, int32_t capacity, int32_t* written) {
  if (type == kAsyncHTTPParserJSON) return JSON_SaveBuffer(parser, buffer, capacity, written);
  if (type == kAsyncHTTPParserXML) return XML_SaveBuffer(parser, buffer, capacity, written);
  return YAML_SaveBuffer(parser, buffer, capacity, written);
}

int32_t ParserFailureCode(int32_t type) {
  if (type == kAsyncHTTPParserXML) return kWebGetErrorXML;
  if (type == kAsyncHTTPParserYAML) return kWebGetErrorYAML;
  return kWebGetErrorJSON;
}

int32_t ParserTypeFromExtension(const char* url) {
  std::string_view text(url);
  text = text.substr(0, std::min(text.find('?'), text.find('#')));
  size_t slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string extension(name.substr(dot + 1));
  if (String_CompareWithoutCase(extension.c_str(), "json")) return kAsyncHTTPParserJSON;
  if (String_CompareWithoutCase(extension.c_str(), "xml")) return kAsyncHTTPParserXML;
  if (String_CompareWithoutCase(extension.c_str(), "yaml") || String_CompareWithoutCase(extension.c_str(), "yml"))
    return kAsyncHTTPParserYAML;
  return 0;
}

// The kind a content type names; 0 for a type no parser reads.
int32_t ParserTypeFromContentType(const char* contentType) {
  struct Prefix { const char* text; int32_t type; };
  static constexpr Prefix kPrefixes[] = {
      {"text/x-yaml", kAsyncHTTPParserYAML},     {"text/vnd.yaml", kAsyncHTTPParserYAML},
      {"application/yaml", kAsyncHTTPParserYAML}, {"application/x-yaml", kAsyncHTTPParserYAML},
      {"application/json", kAsyncHTTPParserJSON}, {"application/xml", kAsyncHTTPParserXML},
      {"text/xml", kAsyncHTTPParserXML},
  };
  for (const Prefix& prefix : kPrefixes) {
    if (String_CompareBeginningWithoutCase(contentType, prefix.text)) return prefix.type;
  }
  return 0;
}

// Every event of the object: the generation it was posted in and, for merges, the include.
struct EventPayload {
  uint32_t generation;
  uint32_t load;  // the load an event of a load belongs to
  void* child;
};

void PostIn(AsyncHTTPStruct* self, uint32_t generation, EventQueue queue, EventQueueCallback callback,
            void* child = nullptr) {
  Class_AddRef(static_cast<void*>(self));
  EventPayload payload{generation, self->loadCount.load(), child};
  EventQueue_Add(queue, self, &payload, sizeof payload, callback);
}

void ReleaseSelf(AsyncHTTPStruct* self) {
  void* held = self;
  Class_Release(&held);
}

void Post(AsyncHTTPStruct* self, EventQueue queue, EventQueueCallback callback, void* child = nullptr) {
  PostIn(self, self->generation.load(), queue, callback, child);
}

// True when a reset came after the event was posted. A dropped event that would have ended the
// running load or save leaves the object idle, so that its owner can start again.
bool Dropped(AsyncHTTPStruct* self, void* payload, bool endsWork) {
  if (static_cast<EventPayload*>(payload)->generation == self->generation.load()) return false;
  if (endsWork) Platform_CAS(&self->alive, 0, 1);
  ReleaseSelf(self);
  return true;
}

bool OnQueueThread(AsyncHTTPStruct* self) {
  int32_t owner = self->eventQueue == nullptr ? Thread_GetMainId() : EventQueue_GetThreadId(self->eventQueue);
  return owner == Thread_GetCurrentId();
}

void HandleError(AsyncHTTPStruct* self, int32_t operation, int32_t code, int32_t extendedCode) {
  double entry = Time_GetCurrent();
  void* user = nullptr;
  AsyncHTTPErrorCallback function = nullptr;
  if (code != 0 && CallbackBase_GetReal(&self->errorCallback, &user, reinterpret_cast<void**>(&function)) &&
      function != nullptr) {
    void* held = Class_AddRef(static_cast<void*>(self));
    double resume = self->resumeTime;
    int32_t decision = function(self, user, self->errorCount, operation, code, extendedCode, &resume);
    if (decision == kAsyncHTTPDecisionGiveUp) {
      self->loadComplete.store(true);
    } else {
      self->errorCount += 1;
      self->resumeTime = resume;
    }
    Class_Release(&held);
    return;
  }
  if (self->errorCount > 0) {
    self->errorCount = 0;
    self->resumeTime = entry;
  }
  self->loadComplete.store(true);
}

// Step 4 of a load, on the event queue's thread; the caller's reference is given back.
void FinishLoad(AsyncHTTPStruct* self) {
  int32_t code = self->errorCode;
  int32_t extendedCode = self->extendedCode.load();
  if (code != 0) EnsureParser(self, self->parserType);
  Platform_CAS(&self->alive, 0, 1);
  HandleError(self, kAsyncHTTPOperationLoad, code, extendedCode);
  ReleaseSelf(self);
}

void FinishLoadEvent(void* instance, void* payload) {
  auto* self = Self(instance);
  if (!Dropped(self, payload, true)) FinishLoad(self);
}

// Dropping the body belongs to the main thread: the request functions (the pool) still touch the
// request there after its done callback has returned. A load started since has reset it anyway.
void DropBodyEvent(void* instance, void* payload) {
  auto* self = Self(instance);
  if (static_cast<EventPayload*>(payload)->load == self->loadCount.load() && self->request != nullptr) {
    WebRequest_Reset(self->request, true);
  }
  ReleaseSelf(self);
}

void CompleteLoad(AsyncHTTPStruct* self, int32_t code, int32_t extendedCode) {
  if (code == 0) {
    void* user = nullptr;
    AsyncHTTPWorkerBuildCallback function = nullptr;
    if (CallbackBase_GetReal(&self->workerBuildCallback, &user, reinterpret_cast<void**>(&function)) &&
        function != nullptr) {
      function(self, user, &code, &extendedCode);
    }
  }
  if (!self->keepOriginal && self->request != nullptr) {
    if (Thread_GetMainId() == Thread_GetCurrentId()) WebRequest_Reset(self->request, true);
    else Post(self, nullptr, DropBodyEvent);
  }
  RecordError(self, code, extendedCode);
  if (OnQueueThread(self)) {
    FinishLoad(static_cast<AsyncHTTPStruct*>(Class_AddRef(static_cast<void*>(self))));
  } else {
    Post(self, self->eventQueue, FinishLoadEvent);
  }
}

// The JSON rules: a signature over the payload when proof is asked and no digest proves the body.
void ParseJSON(AsyncHTTPStruct* self, const char* body, int32_t size, bool verify, int32_t* code, int32_t* extended) {
  EnsureParser(self, kAsyncHTTPParserJSON);
  bool decoded = false;
  if (self->certStore != nullptr) decoded = JWS_Decode(self->json, nullptr, self->certStore, body, size, true);
  int32_t lastError = 0;
  if (!decoded && verify) {
    JSON_GetLastError(self->json, &lastError);
    if (self->certStore == nullptr || lastError == 0) lastError = kJSONErrorDecodeSignature;
    *code = kWebGetErrorJSON;
    *extended = lastError;
    return;
  }
  if (decoded) return;
  JSON_GetLastError(self->json, &lastError);
  if (lastError == kJSONErrorAuthenticate) {
    *code = kWebGetErrorJSON;
    *extended = lastError;
    return;
  }
  Dictionary_Reset(self->dictionary);
  JSON_Reset(self->json);
  JSON_SetDictionaryHandle(self->json, TreeOf(self));
  void* user = nullptr;
  AsyncHTTPJSONLoadCallback load = nullptr;
  bool loaded = CallbackBase_GetReal(&self->jsonLoadCallback, &user, reinterpret_cast<void**>(&load)) && load != nullptr
                    ? load(self, user, self->json, body, size)
                    : JSON_LoadBuffer(self->json, body, size);
  if (!loaded) {
    JSON_GetLastError(self->json, &lastError);
    *code = kWebGetErrorJSON;
    *extended = lastError;
  }
}

void ProcessIncludes(void* instance, void* payload);

// The expected digest against the body's.
bool DigestMatches(AsyncHTTPStruct* self, const char* body, int32_t size) {
  char actual[kAsyncHTTPDigestSize] = "";
  Hash_QuickString(self->hash, body, size, actual, sizeof actual);
  if (!String_CompareWithoutCase(actual, self->digest)) {
    AsyncHTTP_Log(self, "Digest mismatch (expected %s, received %s)", self->digest, actual);
    return false;
  }
  AsyncHTTP_VerboseLog(self, kLogLevelDebug, "Digest verification successful");
  return true;
}

// Parses the body as the parser type (or, automatic, its content type) says; *type is the parser
// that read it, 0 when none could.
void ParseBody(AsyncHTTPStruct* self, const char* body, int32_t size, bool digestProven, int32_t* type, int32_t* code,
               int32_t* extended) {
  *type = self->parserType;
  if (*type == kAsyncHTTPParserAutomatic) {
    *type = ParserTypeFromContentType(self->contentType);
    if (*type == 0) {
      // A body no parser reads is not an empty document.
      AsyncHTTP_Log(self, "Unreadable content type (%s)", self->contentType);
      *code = kWebGetErrorInvalidContent;
      return;
    }
  }
  bool verify = self->authenticate && !digestProven;
  switch (*type) {
    case kAsyncHTTPParserJSON:
      ParseJSON(self, body, size, verify, code, extended);
      break;
    case kAsyncHTTPParserXML:
    case kAsyncHTTPParserYAML:
      if (verify) {
        // XML and YAML carry no signature of their own: only an expected digest proves them.
        AsyncHTTP_Log(self, "Document needs an expected digest to be authenticated (%s)",
                      self->displayUrl.c_str());
        *code = kWebGetErrorJSON;
        *extended = kJSONErrorDecodeSignature;
        break;
      }
      EnsureParser(self, *type);
      if (!ParserLoad(*type, ParserOf(self, *type), body, size)) {
        *code = ParserFailureCode(*type);
        *extended = ParserLastError(*type, ParserOf(self, *type));
      }
      break;
    default:
      break;
  }
}

// After the parse: a YAML document's includes, or the load's end.
void EndParse(AsyncHTTPStruct* self, int32_t type, int32_t code, int32_t extended) {
  if (code == 0 && type != 0 && self->yaml != nullptr && ParserOf(self, type) == self->yaml) {
    Post(self, self->eventQueue, ProcessIncludes);
    return;
  }
  CompleteLoad(self, code, extended);
}

// Below this size a body's digest is taken before the parse, on the same worker; from it on, the
// digest runs on a second worker beside the parse, which costs one hand-off and saves a whole pass
// over the body from the load's time.
constexpr int32_t kConcurrentDigestMinimum = 1024 * 1024;

// A body parsed while its digest is taken: whichever of the two ends last decides the load, so
// that nothing of the parse is kept, built on or reported before the digest has proven the body.
struct ProvenParse {
  IOWorkerOperation operation;
  AsyncHTTPStruct* self;  // one reference, given back by the last
  const char* body;
  int32_t size;
  std::atomic<int32_t> pending{2};
  bool digestMatched = false;
  int32_t type = 0;
  int32_t code = 0;
  int32_t extended = 0;
};

void ProvenParseArrive(ProvenParse* join) {
  if (join->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  AsyncHTTPStruct* self = join->self;
  if (join->digestMatched) {
    EndParse(self, join->type, join->code, join->extended);
  } else {
    // The parse ran on a body that is not the expected one: what it filled goes as for any load
    // that fails (the parser and its tree when the load ends, the owner's lists in its callback).
    CompleteLoad(self, kWebGetErrorHashFailure, 0);
  }
  delete join;
  ReleaseSelf(self);
}

void ProvenParseDigest(void*, IOWorkerOperation* operation) {
  auto* join = reinterpret_cast<ProvenParse*>(operation);
  join->digestMatched = DigestMatches(join->self, join->body, join->size);
  ProvenParseArrive(join);
}

// Proving and parsing, on the IO worker.
void CheckAndParse(AsyncHTTPStruct* self) {
  const char* body = "";
  int32_t size = 0;
  const void* bytes = nullptr;
  if (WebRequest_GetBodyPtr(self->request, &bytes, &size) && bytes != nullptr) body = static_cast<const char*>(bytes);
  bool digestExpected = self->hash != nullptr && self->digest[0] != 0;
  if (digestExpected && size >= kConcurrentDigestMinimum) {
    auto* join = new ProvenParse{{nullptr, ProvenParseDigest},
                                 static_cast<AsyncHTTPStruct*>(Class_AddRef(static_cast<void*>(self))), body, size};
    // This runs on the IO worker, whose own posts a removal still takes; a refusal all the same
    // would take the digest here first, so that the join always ends.
    if (!IOWorker_Post(nullptr, self, &join->operation)) ProvenParseDigest(nullptr, &join->operation);
    // Parsed as proven: should the digest not match, the load fails whatever the parse found.
    ParseBody(self, body, size, true, &join->type, &join->code, &join->extended);
    ProvenParseArrive(join);
    return;
  }
  if (digestExpected && !DigestMatches(self, body, size)) {
    CompleteLoad(self, kWebGetErrorHashFailure, 0);
    return;
  }
  int32_t type = 0;
  int32_t code = 0;
  int32_t extended = 0;
  ParseBody(self, body, size, digestExpected, &type, &code, &extended);
  EndParse(self, type, code, extended);
}

struct CheckJob {
  IOWorkerOperation operation;
  AsyncHTTPStruct* self;
};

void CheckJobRun(void*, IOWorkerOperation* operation) {
  auto* job = reinterpret_cast<CheckJob*>(operation);
  AsyncHTTPStruct* self = job->self;
  delete job;
  CheckAndParse(self);
  ReleaseSelf(self);
}

// Hands the body to the IO worker to be proven and parsed; false when a pool being removed
// refuses it (the check never runs then).
bool PostCheck(AsyncHTTPStruct* self) {
  auto* job = new CheckJob{{nullptr, CheckJobRun},
                           static_cast<AsyncHTTPStruct*>(Class_AddRef(static_cast<void*>(self)))};
  if (IOWorker_Post(nullptr, self, &job->operation)) return true;
  delete job;
  ReleaseSelf(self);
  return false;
}

void RecordContentType(AsyncHTTPStruct* self, void* request) {
  const char* contentType = WebRequest_GetContentType(request);
  if (contentType != nullptr && contentType[0] != 0) {
    String_CopyLength(self->contentType, contentType, sizeof self->contentType);
  } else {
    WebRequest_GetResponseHeaderValue(request, "Content-Type", self->contentType, sizeof self->contentType);
  }
}

// Judged as soon as the status is known, so that the body of a refused answer is not fetched.
bool RequestHeaderDone(void* request, void* user, int32_t status) {
  auto* self = Self(user);
  RecordContentType(self, request);
  if ((status >= 200 && status <= 399) || status == 401 || status == 407) return true;
  WebRequest_SetErrorCode(request, status, 0);
  return false;
}

// A local file that cannot be read is an operating-system error with the platform's code, as for
// any file the system opens, so that owners can tell a missing local document from a failure.
void LocalFileError(AsyncHTTPStruct* self, int32_t* code, int32_t* extended) {
  if (*code != kWebGetErrorNetwork || *extended != CURLE_FILE_COULDNT_READ_FILE) return;
  if (!URL_CompareProtocol(self->url.c_str(), "file")) return;
  std::string path(self->url.size() + 1, '\0');
  if (!Path_ConvertFromURL(self->url.c_str(), path.data(), static_cast<int32_t>(path.size()))) return;
  int32_t attributes = 0;
  PlatformErrorCode error = kPlatformErrorNone;
  if (Path_GetAttributes(path.c_str(), &attributes, &error) || error == kPlatformErrorNone) return;
  *code = kWebGetErrorOS;
  *extended = error;
}

// The transfer's end, on the thread of the request functions; the transfer's reference is given back.
void RequestDone(void* request, void* user) {
  auto* self = Self(user);
  int32_t code = 0;
  int32_t extended = 0;
  WebRequest_GetErrorCode(request, &code, &extended);
  int32_t status = 0;
  WebRequest_GetHttpCode(request, &status);
  if (code == 0 && status != 200) code = status;
  LocalFileError(self, &code, &extended);
  if (self->contentType[0] == 0) RecordContentType(self, request);
  if (code == 0 && PostCheck(self)) {
    ReleaseSelf(self);
    return;
  }
  // A check the IO worker refused ends the load as a request the request pool refuses does.
  if (code == 0) code = kWebGetErrorValidation;
  AsyncHTTP_Log(self, "Fetch failed (%s) [%d] [%d]", self->displayUrl.c_str(), code, extended);
  RecordError(self, code, extended);
  if (OnQueueThread(self)) {
    FinishLoad(static_cast<AsyncHTTPStruct*>(Class_AddRef(static_cast<void*>(self))));
  } else {
    Post(self, self->eventQueue, FinishLoadEvent);
  }
  ReleaseSelf(self);
}

// Queuing on the main thread; the caller's reference is given back.
void QueueRequest(AsyncHTTPStruct* self) {
  if (self->request == nullptr) {
    WebRequest_Create(&self->request);
    WebRequest_SetHeaderDoneCallback(self->request, RequestHeaderDone, self);
    WebRequest_SetDoneCallback(self->request, RequestDone, self);
  } else {
    g_requestRemove.load()(self->request);
    WebRequest_Reset(self->request, true);
  }
  WebRequest_SetLimitBodySize(self->request, self->limitSize > 0 ? self->limitSize : 0);
  WebRequest_SetUrl(self->request, self->url.c_str());
  WebRequest_SetCacheStoreHandle(self->request, self->cacheStore);
  WebRequest_SetReportError(self->request, self->reportError);
  void* user = nullptr;
  AsyncHTTPRequestBuildCallback build = nullptr;
  if (CallbackBase_GetReal(&self->requestBuildCallback, &user, reinterpret_cast<void**>(&build)) && build != nullptr) {
    build(self, user, self->request);
  }
  // The transfer holds a reference until its done callback has run.
  Class_AddRef(static_cast<void*>(self));
  if (!g_requestAdd.load()(self->request)) {
    ReleaseSelf(self);
    RecordError(self, kWebGetErrorValidation, 0);
    Post(self, self->eventQueue, FinishLoadEvent);
  }
  ReleaseSelf(self);
}

void QueueRequestEvent(void* instance, void* payload) {
  auto* self = Self(instance);
  if (!Dropped(self, payload, true)) QueueRequest(self);
}

// Includes ----------------------------------------------------------------------------------

void* RootContainer(void* dictionary) {
  void* root = nullptr;
  if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
  return root;
}

void CompleteIncludesIfDone(AsyncHTTPStruct* self) {
  if (!self->includeList.empty()) return;
  int32_t code = self->errorCode;
  CompleteLoad(self, code, self->extendedCode.load());
}

void DetachChild(void* child) {
  auto* childSelf = Self(child);
  CallbackBase_ResetReal(&childSelf->workerBuildCallback);
  CallbackBase_ResetReal(&childSelf->errorCallback);
  AsyncHTTP_Reset(child);
}

void MergeChildEvent(void* instance, void* payload) {
  auto* self = Self(instance);
  if (Dropped(self, payload, false)) return;
  void* child = static_cast<EventPayload*>(payload)->child;
  auto item = std::find(self->includeList.begin(), self->includeList.end(), child);
  Debug_AssertText(item != self->includeList.end(), "Item != AsyncHTTP->IncludeList.end()",
                   "Inconsistent AsyncHTTP IncludeList state");
  Dictionary_Merge(RootContainer(self->dictionary), RootContainer(Self(child)->dictionary), kDictionaryMergeOverwrite);
  self->includeList.erase(item);
  DetachChild(child);
  AsyncHTTP_Release(&child);
  CompleteIncludesIfDone(self);
  ReleaseSelf(self);
}

void ChildWorkerBuild(void* child, void* user, int32_t* code, int32_t* extendedCode) {
  auto* parent = Self(user);
  if (*code != 0) {
    RecordError(parent, *code, *extendedCode);
    return;
  }
  Post(parent, parent->eventQueue, MergeChildEvent, child);
}

int32_t ChildError(void* child, void* user, int32_t, int32_t, int32_t code, int32_t extendedCode, double*) {
  auto* parent = Self(user);
  auto item = std::find(parent->includeList.begin(), parent->includeList.end(), child);
  Debug_AssertText(item != parent->includeList.end(), "Item != ParentAsyncHTTP->IncludeList.end()",
                   "Inconsistent AsyncHTTP IncludeList state");
  parent->includeList.erase(item);
  RecordError(parent, code, extendedCode);
  DetachChild(child);
  AsyncHTTP_Release(&child);
  CompleteIncludesIfDone(parent);
  return kAsyncHTTPDecisionRetry;
}

void ProcessIncludes(void* instance, void* payload) {
  auto* self = Self(instance);
  if (Dropped(self, payload, true)) return;
  void* root = RootContainer(self->dictionary);
  void* list = nullptr;
  std::vector<std::string> references;
  if (Dictionary_GetListByKey(root, "include", &list) && list != nullptr) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
      const char* text = nullptr;
      if (Dictionary_ItemCompareType(list, item, kDictionaryTypeString) &&
          Dictionary_ItemGetStringPtr(list, item, &text)) {
        references.emplace_back(text);
      }
    }
  }
  Dictionary_RemoveByKey(root, "include");
  for (const std::string& reference : references) {
    std::string joined(8192, '\0');
    if (!URL_Join(self->url.c_str(), reference.c_str(), joined.data(), static_cast<int32_t>(joined.size()))) continue;
    void* child = nullptr;
    AsyncHTTP_Create(&child);
    auto* childSelf = Self(child);
    AsyncHTTP_SetParser(child, self->parserType);
    childSelf->cacheStore = self->cacheStore;
    childSelf->eventQueue = self->eventQueue;
    if (self->certStore != nullptr) AsyncHTTP_SetCertStoreHandle(child, self->certStore);
    AsyncHTTP_SetWorkerBuildCallback(child, self, ChildWorkerBuild);
    AsyncHTTP_SetErrorCallback(child, self, ChildError);
    self->includeList.push_front(child);
    AsyncHTTP_Load(child, joined.c_str(), self->authenticate);
  }
  CompleteIncludesIfDone(self);
  ReleaseSelf(self);
}

// Saving --------------------------------------------------------------------------------------

// The end of a save, on the event queue's thread.
void FinishSave(AsyncHTTPStruct* self, int32_t code, int32_t extendedCode) {
  if (AsyncFile_IsOpen(self->file)) AsyncFile_Close(self->file);
  self->saveBuffer.clear();
  self->saveBuffer.shrink_to_fit();
  self->errorCode = code;
  self->extendedCode.store(extendedCode);
  if (code == 0) self->saveComplete.store(true);
  Platform_CAS(&self->alive, 0, 1);
  HandleError(self, kAsyncHTTPOperationSave, code, extendedCode);
}

void SaveDoneEvent(void* instance, void* payload) {
  auto* self = Self(instance);
  if (Dropped(self, payload, true)) return;
  FinishSave(self, self->errorCode, self->extendedCode.load());
  ReleaseSelf(self);
}

bool SaveWritten(void*, void* user, int64_t, unsigned char*, int bytes, int error) {
  auto* self = Self(user);
  if (self->saveGeneration == self->generation.load()) {
    if (error != 0) RecordError(self, kWebGetErrorOS, error);
    else if (bytes != self->saveSize) RecordError(self, kWebGetErrorOS, 0);
  }
  PostIn(self, self->saveGeneration, self->eventQueue, SaveDoneEvent);
  ReleaseSelf(self);
  return true;
}

// Removing the request belongs to the main thread, where the request functions run.
void DropRequest(void* request) {
  g_requestRemove.load()(request);
  WebRequest_Release(&request);
}

void DropRequestEvent(void* instance, void*) { DropRequest(instance); }

bool AsyncHTTP_Delete(void** handle) {
  Debug_CheckPointer(handle);
  auto* self = Self(*handle);
  AsyncHTTP_Reset(self);
  if (self->request != nullptr) {
    WebRequest_SetHeaderDoneCallback(self->request, nullptr, nullptr);
    WebRequest_SetDoneCallback(self->request, nullptr, nullptr);
    if (Thread_GetMainId() == Thread_GetCurrentId() || GlobalEventQueue == nullptr) {
      DropRequest(self->request);
    } else {
      EventQueue_Add(nullptr, self->request, nullptr, 0, DropRequestEvent);
    }
    self->request = nullptr;
  }
  for (void* child : self->includeList) AsyncHTTP_Release(&child);
  self->includeList.clear();
  self->hash = nullptr;
  self->digest[0] = 0;
  AsyncFile_Release(&self->file);
  DeleteParsers(self);
  Dictionary_Release(&self->dictionary);
  MeterRW_Release(&self->meter);
  if (self->certStore != nullptr) CertStoreInterface_Release(&self->certStore);
  CallbackBase_ResetReal(&self->errorCallback);
  CallbackBase_ResetReal(&self->workerBuildCallback);
  CallbackBase_ResetReal(&self->jsonLoadCallback);
  CallbackBase_ResetReal(&self->requestBuildCallback);
  ClassPrint_Remove(&self->print);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(AsyncHTTP, Self, print, "AsyncHTTP");

bool AsyncHTTP_GetVerbose(void* handle) { return AsyncHTTP_IsVerboseLevel(handle, kLogLevelDebug); }

bool AsyncHTTP_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  auto* self = Self(handle);
  if (!AsyncHTTP_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool AsyncHTTP_Create(void** out) {
  Debug_CheckPointer(out);
  *out = nullptr;
  auto* self = Class_Create(AsyncHTTPStruct, kAsyncHTTPTag, AsyncHTTP_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "AsyncHTTP", __FILE__, __LINE__);
  Dictionary_Create(&self->dictionary);
  self->resumeTime = Time_GetCurrent();
  MeterRW_Create(&self->meter);
  AsyncFile_Create(&self->file);
  AsyncFile_SetRetries(self->file, 1);
  MeterRW fileMeter = nullptr;
  AsyncFile_GetMeterRWHandle(self->file, &fileMeter);
  MeterRW_SetParentHandle(fileMeter, self->meter);
  *out = self;
  return true;
}

void* AsyncHTTP_AddRef(void* handle) { return Class_AddRef(static_cast<void*>(Self(handle))); }
int32_t AsyncHTTP_Release(void** handle) {
  Debug_CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle);
}

bool AsyncHTTP_Reset(void* handle) {
  auto* self = Self(handle);
  // Events queued from here on belong to the new generation; older ones are dropped.
  self->generation.fetch_add(1);
  bool waitedForIncludes = !self->includeList.empty();
  for (void* child : self->includeList) {
    DetachChild(child);
    AsyncHTTP_Release(&child);
  }
  self->includeList.clear();
  // A load that only waited for its includes has nothing left to wait for.
  if (waitedForIncludes) Platform_CAS(&self->alive, 0, 1);
  // Closing waits for the write under way, so the buffer is free to go afterwards.
  if (AsyncFile_IsOpen(self->file)) AsyncFile_Close(self->file);
  self->loadComplete.store(false);
  self->saveComplete.store(false);
  self->errorCode = kAsyncHTTPErrorNotDone;
  self->extendedCode.store(0);
  self->saveBuffer.clear();
  self->saveBuffer.shrink_to_fit();
  return true;
}

bool AsyncHTTP_SetWebRequestHandler(AsyncHTTPRequestFunction add, AsyncHTTPRequestFunction remove) {
  if ((add == nullptr) != (remove == nullptr)) return false;
  g_requestAdd.store(add != nullptr ? add : WebPool_RequestAdd);
  g_requestRemove.store(remove != nullptr ? remove : WebPool_RequestRemove);
  return true;
}

bool AsyncHTTP_GetInstanceId(void* handle, char* buffer, int32_t capacity) {
  auto* self = Self(handle);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, std::min(capacity, kInstanceIdSize));
  return true;
}

bool AsyncHTTP_SetParser(void* handle, int32_t type) {
  auto* self = Self(handle);
  if (type < kAsyncHTTPParserJSON || type > kAsyncHTTPParserAutomatic) return false;
  if (type != self->parserType) DeleteParsers(self);
  self->parserType = type;
  EnsureParser(self, type);
  return true;
}

int32_t AsyncHTTP_GetParser(void* handle) { return Self(handle)->parserType; }
void* AsyncHTTP_GetParserHandle(void* handle) { return ParserOf(Self(handle), Self(handle)->parserType); }
void* AsyncHTTP_GetJSONHandle(void* handle) { return Self(handle)->json; }

bool AsyncHTTP_SetCertStoreHandle(void* handle, CertStoreInterfaceStruct* store) {
  auto* self = Self(handle);
  if (self->certStore != nullptr) CertStoreInterface_Release(&self->certStore);
  if (store != nullptr) self->certStore = CertStoreInterface_AddRef(store);
  return true;
}

bool AsyncHTTP_SetCacheStoreHandle(void* handle, void* store) {
  Self(handle)->cacheStore = store;
  return true;
}
bool AsyncHTTP_SetEventQueueHandle(void* handle, EventQueue queue) {
  Self(handle)->eventQueue = queue;
  return true;
}
EventQueue AsyncHTTP_GetEventQueueHandle(void* handle) { return Self(handle)->eventQueue; }
void* AsyncHTTP_GetDictionaryHandle(void* handle) { return Self(handle)->dictionary; }
bool AsyncHTTP_SetReportError(void* handle, bool report) {
  Self(handle)->reportError = report;
  return true;
}
bool AsyncHTTP_GetReportError(void* handle) { return Self(handle)->reportError; }
bool AsyncHTTP_SetKeepOriginal(void* handle, bool keep) {
  Self(handle)->keepOriginal = keep;
  return true;
}
bool AsyncHTTP_GetKeepOriginal(void* handle) { return Self(handle)->keepOriginal; }
bool AsyncHTTP_SetBuildDictionary(void* handle, bool build) {
  auto* self = Self(handle);
  self->buildDictionary = build;
  EnsureParser(self, self->parserType);
  return true;
}
bool AsyncHTTP_GetBuildDictionary(void* handle) { return Self(handle)->buildDictionary; }
bool AsyncHTTP_SetLimitSize(void* handle, int32_t bytes) {
  Self(handle)->limitSize = bytes;
  return true;
}
int32_t AsyncHTTP_GetLimitSize(void* handle) { return Self(handle)->limitSize; }
double AsyncHTTP_GetResumeTime(void* handle) { return Self(handle)->resumeTime; }
bool AsyncHTTP_SetResumeTime(void* handle, double time) {
  Self(handle)->resumeTime = time;
  return true;
}
int32_t AsyncHTTP_GetErrorCount(void* handle) { return Self(handle)->errorCount; }
bool AsyncHTTP_SetErrorCount(void* handle, int32_t count) {
  Self(handle)->errorCount = count;
  return true;
}

bool AsyncHTTP_SetHashAlgorithm(void* handle, const char* name) {
  auto* self = Self(handle);
  if (name == nullptr) {
    self->hash = nullptr;
    return true;
  }
  const HashInterfaceStruct* hash = nullptr;
  if (!Hash_InterfaceFromName(name, &hash) || hash == nullptr) return false;
  self->hash = hash;
  return true;
}

bool AsyncHTTP_GetHashAlgorithm(void* handle, char* buffer, int32_t capacity) {
  auto* self = Self(handle);
  if (capacity > 0) buffer[0] = 0;
  if (self->hash == nullptr) return false;
  String_CopyLength(buffer, self->hash->Name, capacity);
  return true;
}

bool AsyncHTTP_SetDigest(void* handle, const char* hexadecimal) {
  auto* self = Self(handle);
  Debug_CheckPointer(hexadecimal);
  int32_t length = static_cast<int32_t>(std::string_view(hexadecimal).size());
  if (length == 0) {
    self->digest[0] = 0;
    self->hash = nullptr;
    return true;
  }
  const HashInterfaceStruct* hash = nullptr;
  if (length % 2 != 0 || length >= kAsyncHTTPDigestSize || !Hash_InterfaceFromDigestSize(length / 2, &hash) ||
      hash == nullptr) {
    return false;
  }
  self->hash = hash;
  String_CopyLength(self->digest, hexadecimal, sizeof self->digest);
  return true;
}

bool AsyncHTTP_GetDigest(void* handle, char* buffer, int32_t capacity) {
  auto* self = Self(handle);
  String_CopyLength(buffer, self->digest, capacity);
  return self->digest[0] != 0;
}

bool AsyncHTTP_GetOriginal(void* handle, const void** bytes, int32_t* size) {
  auto* self = Self(handle);
  *bytes = nullptr;
  *size = 0;
  if (self->request == nullptr || !WebRequest_GetBodyPtr(self->request, bytes, size) || *size <= 0) return false;
  return true;
}

bool AsyncHTTP_GetContentType(void* handle, char* buffer, int32_t capacity) {
  String_CopyLength(buffer, Self(handle)->contentType, capacity);
  return true;
}

bool AsyncHTTP_Load(void* handle, const char* url, bool authenticate) {
  auto* self = Self(handle);
  Debug_CheckPointer(url);
  if (Platform_CAS(&self->alive, 1, 0) != 0) return false;
  Dictionary_Reset(self->dictionary);
  if (self->parserType == kAsyncHTTPParserAutomatic) {
    int32_t type = ParserTypeFromExtension(url);
    if (type != 0) self->parserType = type;
  }
  EnsureParser(self, self->parserType);
  ClearError(self);
  self->loadCount.fetch_add(1);
  self->authenticate = authenticate;
  self->url = url;
  self->displayUrl.clear();
  String_AppendScrubbedUrls(&self->displayUrl, self->url);
  self->contentType[0] = 0;
  if (Thread_GetMainId() == Thread_GetCurrentId()) {
    QueueRequest(static_cast<AsyncHTTPStruct*>(Class_AddRef(static_cast<void*>(self))));
  } else {
    Post(self, nullptr, QueueRequestEvent);
  }
  return true;
}

bool AsyncHTTP_Save(void* handle, const char* path) {
  auto* self = Self(handle);
  Debug_CheckPointer(path);
  Debug_AssertText(OnQueueThread(self), "EventQueue_GetThreadId(AsyncHTTP->EventQueueHandle) == Thread_GetCurrentId()",
                   "Function not on event queue thread");
  if (Platform_CAS(&self->alive, 1, 0) != 0) return false;
  int32_t code = 0;
  int32_t extended = 0;
  const void* original = nullptr;
  int32_t originalSize = 0;
  if (path[0] == 0) {
    // Nothing to write.
  } else if (self->keepOriginal && AsyncHTTP_GetOriginal(self, &original, &originalSize)) {
    if (self->limitSize > 0 && self->limitSize < originalSize) code = kWebGetErrorSizeLimit;
    else self->saveBuffer.assign(static_cast<const char*>(original), originalSize);
  } else {
    const int32_t type = self->parserType;
    void* parser = ParserOf(self, type);
    int32_t estimate = 0;
    if (parser == nullptr || !ParserEstimate(type, parser, &estimate) || estimate < 1) {
      code = kWebGetErrorUnderflow;
    } else if (self->limitSize > 0 && estimate > self->limitSize) {
      code = kWebGetErrorSizeLimit;
    } else {
      self->saveBuffer.resize(estimate);
      int32_t written = 0;
      bool saved = ParserSave(type, parser, self->saveBuffer.data(), estimate, &written);
      if (!saved) {
        code = ParserFailureCode(type);
        extended = ParserLastError(type, parser);
      }
      self->saveBuffer.resize(saved ? written : 0);
    }
  }
  if (code != 0 || path[0] == 0) {
    FinishSave(self, code, extended);
    return true;
  }
  if (!AsyncFile_Open(self->file, path, FILE_WRITE | FILE_TRUNCATE)) {
    FinishSave(self, kWebGetErrorOS, AsyncFile_GetLastError(self->file));
    return true;
  }
  ClearError(self);
  if (self->hash != nullptr) {
    Hash_QuickString(self->hash, self->saveBuffer.data(), static_cast<int32_t>(self->saveBuffer.size()),
                     self->digest, sizeof self->digest);
  }
  self->saveGeneration = self->generation.load();
  self->saveSize = static_cast<int32_t>(self->saveBuffer.size());
  Class_AddRef(static_cast<void*>(self));
  if (!AsyncFile_Write(self->file, 0, self->saveBuffer.data(), self->saveSize, self, SaveWritten)) {
    ReleaseSelf(self);
    FinishSave(self, kWebGetErrorOS, AsyncFile_GetLastError(self->file));
  }
  return true;
}

bool AsyncHTTP_IsAlive(void* handle) { return Self(handle)->alive != 0; }
bool AsyncHTTP_IsOk(void* handle) {
  auto* self = Self(handle);
  return self->alive == 0 && self->errorCode == 0 && self->extendedCode.load() == 0;
}
bool AsyncHTTP_IsLoadComplete(void* handle) { return Self(handle)->loadComplete.load(); }
bool AsyncHTTP_IsSaveComplete(void* handle) { return Self(handle)->saveComplete.load(); }

bool AsyncHTTP_GetLastError(void* handle, int32_t* code, int32_t* extendedCode) {
  auto* self = Self(handle);
  Thread_AssertMainThread();
  *code = self->errorCode;
  *extendedCode = self->extendedCode.load();
  return true;
}

bool AsyncHTTP_Dump(void* handle, void* dictionary) {
  auto* self = Self(handle);
  Dictionary_SetInt32ByKey(dictionary, "errorCount", self->errorCount);
  Dictionary_SetInt32ByKey(dictionary, "errorCode", self->errorCode);
  Dictionary_SetInt32ByKey(dictionary, "errorCodeEx", self->extendedCode.load());
  Dictionary_SetFloat64ByKey(dictionary, "resumeTime", self->resumeTime);
  if (self->digest[0] != 0) Dictionary_SetStringByKey(dictionary, "digest", self->digest);
  return true;
}

bool AsyncHTTP_SetRequestBuildCallback(void* handle, void* user, AsyncHTTPRequestBuildCallback function) {
  return CallbackBase_Set(&Self(handle)->requestBuildCallback, false, user, function);
}
bool AsyncHTTP_SetWorkerBuildCallback(void* handle, void* user, AsyncHTTPWorkerBuildCallback function) {
  return CallbackBase_Set(&Self(handle)->workerBuildCallback, false, user, function);
}
bool AsyncHTTP_SetErrorCallback(void* handle, void* user, AsyncHTTPErrorCallback function) {
  return CallbackBase_Set(&Self(handle)->errorCallback, false, user, function);
}
bool AsyncHTTP_SetJSONLoadCallback(void* handle, void* user, AsyncHTTPJSONLoadCallback function) {
  return CallbackBase_Set(&Self(handle)->jsonLoadCallback, false, user, function);
}

MeterRW AsyncHTTP_GetMeterRWHandle(void* handle) { return Self(handle)->meter; }
bool AsyncHTTP_GetOverallUsage(void* handle, int64_t* read, int64_t* write) {
  return MeterRW_GetOverallUsage(Self(handle)->meter, read, write);
}
bool AsyncHTTP_GetMaxBandwidth(void* handle, int64_t* read, int64_t* write) {
  return MeterRW_GetMaxBandwidth(Self(handle)->meter, read, write);
}
bool AsyncHTTP_GetCurrentBandwidth(void* handle, int64_t* read, int64_t* write) {
  return MeterRW_GetCurrentBandwidth(Self(handle)->meter, read, write);
}
bool AsyncHTTP_GetLimitBandwidth(void* handle, int32_t* read, int32_t* write) {
  return MeterRW_GetLimitBandwidth(Self(handle)->meter, read, write);
}
bool AsyncHTTP_SetLimitBandwidth(void* handle, int32_t readLimit, int32_t writeLimit) {
  return MeterRW_SetLimitBandwidth(Self(handle)->meter, readLimit, writeLimit);
}
