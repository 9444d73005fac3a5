// One HTTP(S) or file transfer: its settings (URL, method, headers, cookies, body, byte range,
// time-out, proxy use, compression, output file), the libcurl easy handle that carries it and what
// the response leaves behind (status line, code, headers, body in memory or in a file, error).
// The request pool drives many of them; WebRequest_Perform runs one on the calling thread.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"
#include "core/meterrw.h"
#include "core/stream.h"

typedef void CURL;

namespace core {
class WebAuthenticate;
}

constexpr uint32_t kWebRequestTag = 0x130A447E;
constexpr int32_t kWebRequestStatusSize = 320;
constexpr int32_t kWebRequestFileNameSize = 1024;
constexpr int32_t kWebRequestProxySize = 256;
constexpr int32_t kWebRequestProxyListSize = 512;
constexpr int32_t kWebRequestHeaderLineSize = 8192;
constexpr int32_t kWebRequestCookieHeaderSize = 1024;
constexpr int32_t kWebRequestCookieSize = 512;
constexpr int32_t kWebRequestBufferSize = 131072;

// Callbacks of the owner. Header done: false aborts the transfer.
typedef bool (*WebRequestHeaderDoneCallback)(void* request, void* user, int32_t httpCode);
// Takes the body of 2xx answers instead of the body stream or file; false aborts.
typedef bool (*WebRequestFillBodyCallback)(void* request, void* user, const void* data, int32_t size, int32_t* written);
// Raised once when the request completes.
typedef void (*WebRequestDoneCallback)(void* request, void* user);

// Life.
bool WebRequest_Create(void** out);
bool WebRequest_Delete(void** handle);
void* WebRequest_AddRef(void* request);
int32_t WebRequest_Release(void** handle);
bool WebRequest_Reset(void* request, bool full);

// URL and method.
bool WebRequest_SetUrl(void* request, const char* url);
bool WebRequest_GetUrl(void* request, char* buffer, int32_t capacity);
const char* WebRequest_GetUrlPtr(void* request);
// The URL as every log line and event shows it: without its user information and credential query
// values (String_AppendScrubbedUrls).
const char* WebRequest_GetDisplayUrlPtr(void* request);
bool WebRequest_SetType(void* request, int32_t type);
int32_t WebRequest_GetType(void* request);
bool WebRequest_SetTimeout(void* request, int32_t seconds);
int32_t WebRequest_GetTimeout(void* request);
// A transfer that receives nothing for this many seconds fails with 994 and libcurl's "operation
// timed out" (28); 0 (the default) waits for ever. Unlike the time-out above it never cuts a slow
// transfer that still moves.
bool WebRequest_SetStallTimeout(void* request, int32_t seconds);
int32_t WebRequest_GetStallTimeout(void* request);

// Request headers, cookies and body.
bool WebRequest_SetHeaderValue(void* request, const char* name, const char* value, bool replace);
bool WebRequest_GetAssignedHeaderValue(void* request, const char* name, char* buffer, int32_t capacity);
bool WebRequest_GetHeaders(void* request, const char** headers, int32_t* size);
bool WebRequest_GetHeaderValue(void* request, const char* name, char* buffer, int32_t capacity);
// Sets, replaces or (with an empty value) deletes a cookie. A cookie goes to its domain and the
// domain's subdomains; an empty domain binds it to the host of the request's URL alone.
bool WebRequest_CookieSet(void* request, const char* name, const char* value, const char* domain);
bool WebRequest_SetPostData(void* request, const void* data, int32_t size);
bool WebRequest_AppendPostData(void* request, const void* data, int32_t size);
bool WebRequest_GetPostData(void* request, const void** data, int32_t* size);
bool WebRequest_SetByteRange(void* request, int64_t start, int64_t end);
bool WebRequest_GetByteRange(void* request, int64_t* start, int64_t* end);

// Flags and limits.
bool WebRequest_SetAllowProxy(void* request, bool allow);
bool WebRequest_GetAllowProxy(void* request);
bool WebRequest_SetAllowCompressedContent(void* request, bool allow);
bool WebRequest_GetAllowCompressedContent(void* request);
bool WebRequest_SetReportError(void* request, bool report);
bool WebRequest_GetReportError(void* request);
bool WebRequest_SetPrintHeaders(void* request, bool print);
bool WebRequest_GetPrintHeaders(void* request);
bool WebRequest_SetLimitBodySize(void* request, int64_t bytes);
int64_t WebRequest_GetLimitBodySize(void* request);
bool WebRequest_SetContentLength(void* request, int64_t bytes);
int64_t WebRequest_GetContentLength(void* request);

// Output file.
bool WebRequest_SetOutputFileName(void* request, const char* path);
bool WebRequest_GetOutputFileName(void* request, char* buffer, int32_t capacity);
bool WebRequest_GetOutputFileNamePtr(void* request, const char** path);
bool WebRequest_GetFileName(void* request, const char** name);
bool WebRequest_SetAllowResume(void* request, bool allow);
bool WebRequest_GetAllowResume(void* request);
bool WebRequest_SetSkipTimestamp(void* request, bool skip);
bool WebRequest_GetSkipTimestamp(void* request);
bool WebRequest_GetFilePosition(void* request, int64_t* position);
bool WebRequest_IsPendingWrite(void* request);

// Cache store (not owned), meters and callbacks.
bool WebRequest_SetCacheStoreHandle(void* request, void* store);
bool WebRequest_GetCacheStoreHandle(void* request, void** store);
bool WebRequest_GetRemoteMeterRWHandle(void* request, MeterRW* meter);
bool WebRequest_GetLocalMeterRWHandle(void* request, MeterRW* meter);
bool WebRequest_SetHeaderDoneCallback(void* request, WebRequestHeaderDoneCallback function, void* user);
bool WebRequest_SetFillBodyCallback(void* request, WebRequestFillBodyCallback function, void* user);
bool WebRequest_SetDoneCallback(void* request, WebRequestDoneCallback function, void* user);

// Results.
bool WebRequest_GetHttpCode(void* request, int32_t* code);
bool WebRequest_SetHttpCode(void* request, int32_t code);
bool WebRequest_GetConnectCode(void* request, int32_t* code);
bool WebRequest_GetErrorCode(void* request, int32_t* code, int32_t* extendedCode);
bool WebRequest_SetErrorCode(void* request, int32_t code, int32_t extendedCode);
bool WebRequest_IsDone(void* request);
bool WebRequest_IsCachedResponse(void* request);
bool WebRequest_IsOk(void* request);
bool WebRequest_GetStatusPtr(void* request, const char** status);
const char* WebRequest_GetContentType(void* request);
bool WebRequest_GetTransferSize(void* request, int64_t* bytes);
bool WebRequest_GetBodyPtr(void* request, const void** body, int32_t* size);
bool WebRequest_GetBodySize(void* request, int64_t* bytes);
bool WebRequest_GetOutputStreamHandle(void* request, Stream** stream);
bool WebRequest_GetResponseHeaders(void* request, const char** headers, int32_t* size);
bool WebRequest_HasResponseHeader(void* request, const char* name);
bool WebRequest_GetResponseHeaderValue(void* request, const char* name, char* buffer, int32_t capacity);
bool WebRequest_AddResponseHeaderValue(void* request, const char* name, const char* value);
const char* WebRequest_GetUsedProxy(void* request);

// Transfer.
CURL* WebRequest_GetCurlHandle(void* request);
bool WebRequest_Init(void* request, const char* lastModified);
// Runs the transfer on the calling thread with libcurl's easy interface, as the pool would: asks
// the cache store first (waiting while another transfer fills the URL), chooses the proxy, follows
// redirects, moves to the next proxy after a network failure, answers a 401 or 407 through the
// credential broker when the broker gives credentials at once (one more attempt with them), and
// completes the request (done callback). True when the request completed without an error code.
bool WebRequest_Perform(void* request);

// A finished transfer that goes on (the request's side): a redirect set up (transfer again), proxy
// discovery still running (ask again later; otherwise the choice is applied), the next proxy after
// a network failure (false when the list is used up).
bool WebRequest_RedirectMaybe(void* request);
bool WebRequest_ShouldWaitForProxy(void* request);
bool WebRequest_ProxyMaybeNext(void* request);
// For owners that drive the easy handle on a multi handle of their own: the request's side of a
// finished transfer (libcurl's failure becomes 994 unless a code is set), and the clearing of the
// last attempt's error and answer before the handle runs again (next proxy, credentials).
bool WebRequest_FinishTransfer(void* request, int32_t curlResult);
bool WebRequest_ClearForNextAttempt(void* request);

// Credentials (the request's side): the authentication object to run for a 401 or a usable 407,
// else null; both objects; libcurl's credentials for the party that asked.
core::WebAuthenticate* WebRequest_AuthenticateMaybe(void* request);
bool WebRequest_GetAuthenticate(void* request, core::WebAuthenticate** server, core::WebAuthenticate** proxy);
bool WebRequest_SetCredentials(void* request, const char* username, const char* password);

// Completion and local answers.
bool WebRequest_SetIsDone(void* request);
bool WebRequest_RaiseHeaderDone(void* request);
bool WebRequest_PushBody(void* request, const void* data, int32_t size);

// libcurl's callbacks (the request is their data pointer).
size_t WebRequest_CurlHeaderCallback(char* data, size_t size, size_t count, void* request);
size_t WebRequest_CurlWriteCallback(char* data, size_t size, size_t count, void* request);
size_t WebRequest_CurlWriteFileCallback(char* data, size_t size, size_t count, void* request);
size_t WebRequest_CurlReadCallback(char* buffer, size_t size, size_t count, void* request);
int WebRequest_CurlDebugCallback(CURL* curl, int type, char* data, size_t size, void* request);
int WebRequest_CurlResolverStartCallback(void* resolverState, void* reserved, void* request);
// Applies the bandwidth share and checks the server's certificate chain before any request byte is
// sent; 0 goes on, 1 aborts (error 950, extended code 1).
int WebRequest_CurlProgressCallback(void* request, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                                    int64_t uploaded);

// Bandwidth share: the number of transfers running together, which divides every request's limit.
// Rises at once; falls by one per second at most (false when a fall was deferred).
bool WebRequest_SetSiblingCount(int32_t count, double now);
int32_t WebRequest_GetSiblingCount();
// Back to one sibling and no deferral (tests and shut-down).
bool WebRequest_ResetSiblingCount();
// The receive and send limits last given to libcurl for this request (0 = unlimited).
bool WebRequest_GetAppliedBandwidth(void* request, int64_t* receive, int64_t* send);

// Logging: verbose levels 7 (response headers), 8 (request headers), 9 to 11 (bodies).
CLASS_PRINT_DECLARE_FAMILY(WebRequest);
