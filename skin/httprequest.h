// One HTTP(S) transfer at a time for a page (TWL.HttpRequest), into memory or into a file, with the
// host's proxies, credential prompts, user agent and certificate checks.
//
// States: idle (0) --HttpRequest_Start--> running (1) --HttpRequest_Process (transfer ended),
// HttpRequest_Abort, HttpRequest_Reset--> idle. A transfer waiting for credentials is idle until
// the challenge answer sets it running again. Every change of state goes through one function that
// logs it. Requests for the skin's content URL run on the skin request pool; all others on a
// libcurl multi handle of the object's own, driven by HttpRequest_Process from the interop pump.
// Progress reaches the page as HttpRequest.Start, .HeaderDone and .Complete from the object.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kHttpRequestTag = 0xc9baa715;
constexpr int32_t kHttpRequestFileNameSize = 1024;
// The file being written is the final name with ".partial" after it, in a buffer of this size; a
// final name that leaves no room for it is refused.
constexpr int32_t kHttpRequestPartialFileNameSize = 329;
constexpr char kHttpRequestPartialExtension[] = ".partial";
// getHeader gives at most this many bytes less one.
constexpr int32_t kHttpRequestHeaderSize = 8192;
constexpr int32_t kHttpRequestStatusSize = 120;
constexpr int32_t kHttpRequestHostSize = 256;
constexpr int32_t kHttpRequestCredentialSize = 512;

// What the skin application lends this module (it sits beside it on the floor and starts later):
// the content URL test and the skin request pool, macro expansion and the folder in which a page's
// relative download names are placed. The skin application fills the slots at start-up.
// - IsContentUrl empty: no URL is taken for the content URL (everything runs on the object's own
//   multi handle).
// - QueueWebRequest / RemoveWebRequest empty while IsContentUrl answers true: the start fails with
//   the log line "No skin request pool for content request (%s)".
// - ExpandString empty: the standard expanders of the core only.
// - GetDownloadFolder empty or failing: relative file names are refused.
struct HttpRequestSkinHooks {
  bool (*IsContentUrl)(const char* url);
  bool (*QueueWebRequest)(void* webRequest);
  bool (*RemoveWebRequest)(void* webRequest);
  bool (*ExpandString)(const char* text, char* out, int32_t size);
  bool (*GetDownloadFolder)(char* out, int32_t size);
};
// Installs the hooks (copied), or empties every slot with null.
bool HttpRequest_SetSkinHooks(const HttpRequestSkinHooks* hooks);

// Life.
bool HttpRequest_Create(void** out);
bool HttpRequest_Delete(void** handle);
void* HttpRequest_AddRef(void* handle);
int32_t HttpRequest_Release(void** handle);
bool HttpRequest_GetInstanceId(void* handle, char* text, int32_t capacity);
// The borrowed WebRequest the object wraps (tests and the interop pump's diagnostics).
void* HttpRequest_GetWebRequestHandle(void* handle);

// Transfer.
bool HttpRequest_Start(void* handle);
bool HttpRequest_Abort(void* handle);
bool HttpRequest_Reset(void* handle);
// One non-blocking step of the object's own transfer; the interop pump calls it for every instance.
bool HttpRequest_Process(void* handle);
// Steps (letting the main event queue run) until the request is no longer running; true.
bool HttpRequest_WaitForRequest(void* handle);
int32_t HttpRequest_GetState(void* handle);

// Settings.
bool HttpRequest_SetUrl(void* handle, const char* url);
const char* HttpRequest_GetUrlPtr(void* handle);
bool HttpRequest_SetType(void* handle, int32_t type);
int32_t HttpRequest_GetType(void* handle);
bool HttpRequest_SetTimeout(void* handle, int32_t seconds);
int32_t HttpRequest_GetTimeout(void* handle);
bool HttpRequest_SetLimitBodySize(void* handle, int64_t bytes);
int64_t HttpRequest_GetLimitBodySize(void* handle);
bool HttpRequest_SetAllowProxy(void* handle, bool allow);
bool HttpRequest_GetAllowProxy(void* handle);
bool HttpRequest_SetAllowAuthentication(void* handle, bool allow);
bool HttpRequest_GetAllowAuthentication(void* handle);
bool HttpRequest_SetUseCache(void* handle, bool useCache);
bool HttpRequest_GetUseCache(void* handle);
bool HttpRequest_SetCleanup(void* handle, bool cleanup);
bool HttpRequest_GetCleanup(void* handle);
bool HttpRequest_SetLogging(void* handle, bool logging);
bool HttpRequest_SetByteRange(void* handle, int64_t start, int64_t end);
bool HttpRequest_SetHeaderValue(void* handle, const char* name, const char* value);
bool HttpRequest_SetPostData(void* handle, const void* data, int32_t size);
bool HttpRequest_AppendPostData(void* handle, const void* data, int32_t size);

// The download file. The name is macro-expanded and its separators fixed; a relative name is
// placed in the download folder and may not climb out of it; a name whose partial file would not
// fit, or that names a folder, is refused and changes nothing. An empty name returns to memory.
bool HttpRequest_SetFileName(void* handle, const char* name);
const char* HttpRequest_GetFileNamePtr(void* handle);
const char* HttpRequest_GetPartialFileNamePtr(void* handle);
bool HttpRequest_GetFilePosition(void* handle, int64_t* position);

// Results.
int32_t HttpRequest_GetHttpCode(void* handle);
bool HttpRequest_GetHttpStatus(void* handle, char* out, int32_t size);
// The body in memory from offset, at most length bytes; false when the offset is negative or not
// below the body size, or the length is not positive.
bool HttpRequest_GetBody(void* handle, int64_t offset, int32_t length, const void** data, int32_t* size);
int64_t HttpRequest_GetBodySize(void* handle);
int64_t HttpRequest_GetContentLength(void* handle);
bool HttpRequest_GetHeader(void* handle, char* out, int32_t size);
bool HttpRequest_GetHeaderValue(void* handle, const char* name, char* out, int32_t size);
bool HttpRequest_GetResponseHeader(void* handle, char* out, int32_t size);
bool HttpRequest_GetResponseHeaderValue(void* handle, const char* name, char* out, int32_t size);
bool HttpRequest_HasResponseHeader(void* handle, const char* name);

// Steps of the transfer. Authenticate: true while the request waits for the credential answer or
// runs again with credentials the broker gave at once; false when it ends (error set, or the
// 401/407 stands).
bool HttpRequest_Authenticate(void* handle, int32_t code, int32_t* error, int32_t* detail);
bool HttpRequest_Notification_ChallengeResponse(void* user, const char* type, const char* notification,
                                                const char* sender, void* info);

// The interop module's shapes: invoke is HttpRequest_Invoke (skin/_httprequest.h).
bool HttpRequest_InteropRelease(void** handle);
bool HttpRequest_InteropProcess(void* handle);

// Logging: verbose on is the level kHttpRequestVerboseOn, off -1.
constexpr int32_t kHttpRequestVerboseOn = 2147483647;
bool HttpRequest_GetVerbose(void* handle);
CLASS_PRINT_DECLARE_FAMILY(HttpRequest);
