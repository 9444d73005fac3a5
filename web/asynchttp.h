// Asynchronous document fetch: one JSON, XML or YAML document over HTTP(S), proven by an expected
// digest or a JSON web signature, parsed into a Dictionary, with YAML includes, and saved back.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kAsyncHTTPTag = 0x2ddb4bab;
constexpr int32_t kAsyncHTTPDigestSize = 134;
constexpr int32_t kAsyncHTTPContentTypeSize = 320;

enum AsyncHTTPParser : int32_t {
  kAsyncHTTPParserJSON = 2,
  kAsyncHTTPParserXML = 3,
  kAsyncHTTPParserYAML = 4,
  kAsyncHTTPParserAutomatic = 5,
};

enum AsyncHTTPOperation : int32_t {
  kAsyncHTTPOperationLoad = 1,
  kAsyncHTTPOperationSave = 3,
};

// The error callback's decision that ends retrying.
constexpr int32_t kAsyncHTTPDecisionGiveUp = 5;
constexpr int32_t kAsyncHTTPDecisionRetry = 3;
// The code of an object that has not finished anything yet.
constexpr int32_t kAsyncHTTPErrorNotDone = 990;

typedef void (*AsyncHTTPRequestBuildCallback)(void* handle, void* user, void* request);
typedef void (*AsyncHTTPWorkerBuildCallback)(void* handle, void* user, int32_t* errorCode, int32_t* extendedCode);
// A JSON body read by the owner in place of the parser's whole load (on the IO worker, where no
// signature has to be checked): as JSON_LoadBuffer on json, the error left in it.
typedef bool (*AsyncHTTPJSONLoadCallback)(void* handle, void* user, void* json, const char* body, int32_t size);
typedef int32_t (*AsyncHTTPErrorCallback)(void* handle, void* user, int32_t errorCount, int32_t operation,
                                          int32_t errorCode, int32_t extendedCode, double* resumeTime);
// The pair through which requests are queued (main thread); the default is the request pool's.
typedef bool (*AsyncHTTPRequestFunction)(void* request);

bool AsyncHTTP_Create(void** out);
void* AsyncHTTP_AddRef(void* handle);
int32_t AsyncHTTP_Release(void** handle);
bool AsyncHTTP_Reset(void* handle);
bool AsyncHTTP_SetWebRequestHandler(AsyncHTTPRequestFunction add, AsyncHTTPRequestFunction remove);
bool AsyncHTTP_GetInstanceId(void* handle, char* buffer, int32_t capacity);

bool AsyncHTTP_SetParser(void* handle, int32_t type);
int32_t AsyncHTTP_GetParser(void* handle);
void* AsyncHTTP_GetParserHandle(void* handle);
void* AsyncHTTP_GetJSONHandle(void* handle);
bool AsyncHTTP_SetCertStoreHandle(void* handle, CertStoreInterfaceStruct* store);
bool AsyncHTTP_SetCacheStoreHandle(void* handle, void* store);
bool AsyncHTTP_SetEventQueueHandle(void* handle, EventQueue queue);
EventQueue AsyncHTTP_GetEventQueueHandle(void* handle);
void* AsyncHTTP_GetDictionaryHandle(void* handle);
bool AsyncHTTP_SetReportError(void* handle, bool report);
bool AsyncHTTP_GetReportError(void* handle);
bool AsyncHTTP_SetKeepOriginal(void* handle, bool keep);
bool AsyncHTTP_GetKeepOriginal(void* handle);
// Off: the parser fills no Dictionary and hands every value only to its value callback (set on
// AsyncHTTP_GetParserHandle), for documents read straight into lists of their own. Default on.
bool AsyncHTTP_SetBuildDictionary(void* handle, bool build);
bool AsyncHTTP_GetBuildDictionary(void* handle);
bool AsyncHTTP_SetLimitSize(void* handle, int32_t bytes);
int32_t AsyncHTTP_GetLimitSize(void* handle);
double AsyncHTTP_GetResumeTime(void* handle);
bool AsyncHTTP_SetResumeTime(void* handle, double time);
int32_t AsyncHTTP_GetErrorCount(void* handle);
bool AsyncHTTP_SetErrorCount(void* handle, int32_t count);
bool AsyncHTTP_SetHashAlgorithm(void* handle, const char* name);
bool AsyncHTTP_GetHashAlgorithm(void* handle, char* buffer, int32_t capacity);
bool AsyncHTTP_SetDigest(void* handle, const char* hexadecimal);
bool AsyncHTTP_GetDigest(void* handle, char* buffer, int32_t capacity);
bool AsyncHTTP_GetOriginal(void* handle, const void** bytes, int32_t* size);
bool AsyncHTTP_GetContentType(void* handle, char* buffer, int32_t capacity);

bool AsyncHTTP_Load(void* handle, const char* url, bool authenticate);
bool AsyncHTTP_Save(void* handle, const char* path);
bool AsyncHTTP_IsAlive(void* handle);
bool AsyncHTTP_IsOk(void* handle);
bool AsyncHTTP_IsLoadComplete(void* handle);
bool AsyncHTTP_IsSaveComplete(void* handle);
bool AsyncHTTP_GetLastError(void* handle, int32_t* code, int32_t* extendedCode);
bool AsyncHTTP_Dump(void* handle, void* dictionary);

bool AsyncHTTP_SetRequestBuildCallback(void* handle, void* user, AsyncHTTPRequestBuildCallback function);
bool AsyncHTTP_SetWorkerBuildCallback(void* handle, void* user, AsyncHTTPWorkerBuildCallback function);
bool AsyncHTTP_SetErrorCallback(void* handle, void* user, AsyncHTTPErrorCallback function);
bool AsyncHTTP_SetJSONLoadCallback(void* handle, void* user, AsyncHTTPJSONLoadCallback function);

CLASS_PRINT_DECLARE_FAMILY(AsyncHTTP);
bool AsyncHTTP_GetVerbose(void* handle);
// Logs only when the object is verbose at that level.
bool AsyncHTTP_VerboseLog(void* handle, int32_t level, const char* format, ...);

// Bandwidth of the object's meter pair, the parent of the file writer's meters.
MeterRW AsyncHTTP_GetMeterRWHandle(void* handle);
bool AsyncHTTP_GetOverallUsage(void* handle, int64_t* read, int64_t* write);
bool AsyncHTTP_GetMaxBandwidth(void* handle, int64_t* read, int64_t* write);
bool AsyncHTTP_GetCurrentBandwidth(void* handle, int64_t* read, int64_t* write);
bool AsyncHTTP_GetLimitBandwidth(void* handle, int32_t* read, int32_t* write);
bool AsyncHTTP_SetLimitBandwidth(void* handle, int32_t readLimit, int32_t writeLimit);
