// The web policy object: its life, the user agents, the default certificate store, host
// authorisation, the connection-error filter, the X-Cache statistics and the code name tables.
#include "web/webget.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/authenticate.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "web/url.h"
#include "web/webget-internal.h"

// Owns the single policy object in g_webget, which WebGet_Init creates and WebGet_Remove tears
// down, and answers settings, authorisation, error-filter and statistics calls against it. Calls
// that go through Self() abort when there is no object; those using Instance() fail or return a
// default instead. Host authorisation tries an optional process-wide override first, then the
// wildcard whitelist, and lets an unlisted host through only when authentication is disabled. The
// code tables are searched linearly to turn error, HTTP and request-type codes into text.
const WebGetCodeString WebGet_ErrorStringTable[kWebGetErrorCount] = {
    {kWebGetErrorUnknown, "Unknown"},
    {kWebGetErrorCustom, "Custom"},
    {kWebGetErrorConnect, "Connect"},
    {kWebGetErrorBadByteRange, "BadByteRange"},
    {kWebGetErrorUserAbort, "UserAbort"},
    {kWebGetErrorSizeLimit, "SizeLimit"},
    {kWebGetErrorCompression, "Compression"},
    {kWebGetErrorUnderflow, "Underflow"},
    {kWebGetErrorValidation, "Validation"},
    {kWebGetErrorOS, "OS"},
    {kWebGetErrorAuthRequestCancel, "AuthRequestCancel"},
    {kWebGetErrorInvalidContent, "InvalidContent"},
    {kWebGetErrorRangeNotSupported, "RangeNotSupported"},
    {kWebGetErrorHashFailure, "HashFailure"},
    {kWebGetErrorAuthHeaderNotFound, "AuthHeaderNotFound"},
    {kWebGetErrorAuthNotSupported, "AuthNotSupported"},
    {kWebGetErrorRedirectLimit, "RedirectLimit"},
    {kWebGetErrorHeaderCorrupt, "HeaderCorrupt"},
    {kWebGetErrorJSON, "JSON"},
    {kWebGetErrorXML, "XML"},
    {kWebGetErrorYAML, "YAML"},
    {kWebGetErrorVCDiff, "VCDiff"},
    {kWebGetErrorStorage, "Storage"},
    {kWebGetErrorNetwork, "Network"},
};

// Holds internal error codes and HTTP statuses together. A code in neither, such as
// kWebGetErrorXML, translates to "Unknown".
const WebGetCodeString WebGet_HTTPCodeStringTable[kWebGetHTTPCodeCount] = {
    {kWebGetErrorUnknown, "Unknown"},
    {kWebGetErrorConnect, "Unable to connect"},
    {kWebGetErrorBadByteRange, "Byte range failure"},
    {kWebGetErrorUserAbort, "User abort"},
    {kWebGetErrorSizeLimit, "Exceeded size limit"},
    {kWebGetErrorCompression, "Error decompressing content"},
    {kWebGetErrorUnderflow, "Underflow"},
    {kWebGetErrorValidation, "Failed validation"},
    {kWebGetErrorOS, "OS error"},
    {kWebGetErrorAuthRequestCancel, "Authentication request canceled"},
    {kWebGetErrorInvalidContent, "Invalid content"},
    {kWebGetErrorRangeNotSupported, "Range requests not supported"},
    {kWebGetErrorHashFailure, "Hash failure"},
    {kWebGetErrorAuthHeaderNotFound, "Authentication header not found"},
    {kWebGetErrorAuthNotSupported, "Unsupported authentication scheme"},
    {kWebGetErrorRedirectLimit, "Exceeded redirection limit"},
    {kWebGetErrorHeaderCorrupt, "Header corrupt"},
    {kWebGetErrorJSON, "JSON error"},
    {kWebGetErrorVCDiff, "Error deflating vcdiff content"},
    {kWebGetErrorStorage, "Storage"},
    {kWebGetCodeRequestIncomplete, "Request incomplete"},
    {kWebGetCodeRetry, "Retry"},
    {100, "Continue"},
    {101, "Switching protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative information"},
    {204, "No content"},
    {205, "Reset content"},
    {206, "Partial content"},
    {300, "Multiple choices"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {303, "See other"},
    {304, "Not modified"},
    {305, "Use proxy"},
    {306, "Unused"},
    {307, "Temporary redirect"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authorization required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation failed"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
};

const WebGetCodeString WebGet_RequestTypeStringTable[kWebGetRequestTypeCount] = {
    {kWebGetRequestUnknown, "Unknown"}, {kWebGetRequestGet, "Get"},         {kWebGetRequestPost, "Post"},
    {kWebGetRequestPut, "Put"},         {kWebGetRequestDelete, "Delete"},   {kWebGetRequestHead, "Head"},
    {kWebGetRequestOptions, "Options"}, {kWebGetRequestTrace, "Trace"},     {kWebGetRequestConnect, "Connect"},
};

namespace {

constexpr int32_t kHostSize = 256;
// The certificate store that server chains are checked against unless another is set.
constexpr char kWebGetAppCertStoreName[] = "app";
// Expanded once in WebGet_Init with the default keys, so the system agent keeps the values those
// keys had at start-up.
constexpr char kSystemAgentTemplate[] =
    "(compatible; {SystemName} {SystemVersion}; {UserISO639LangName}-{UserISO3166CountryName})";
// A connection error to one address and port is reported at most this often.
constexpr double kErrorReportInterval = 3600.0;

webget::WebGet* g_webget = nullptr;
// Lives outside the object: an override installed before start-up or after removal still answers.
std::atomic<WebGetAuthorizeFunction> g_authorizeOverride{nullptr};

// Casts a handle to the policy object once Class_CheckTagAs has checked it against kWebGetTag,
// passing this file and line for its report.
webget::WebGet* SelfOf(void* handle) {
  return Class_CheckTagAs<webget::WebGet>(handle, kWebGetTag, __FILE__, __LINE__);
}

// The destructor given to Class_Create, reached through Class_Release in WebGet_Remove. By then
// WebGet_Remove has already released the certificate store and cleared the rules and macros.
bool WebGet_Delete(void** handle) {
  Debug_CheckPointer(handle);
  webget::WebGet* self = SelfOf(*handle);
  Dictionary_Release(&self->macros);
  Dictionary_Release(&self->xcache);
  Dictionary_Release(&self->whitelist);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Duplicates are turned off so each key appears once; the whitelist relies on this together with
// its ContainsKey check.
void* CreateUniqueKeyDictionary() {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  Dictionary_SetAllowDuplicates(dictionary, false);
  return dictionary;
}

// Takes a null handle too; the slot is always left null, so releasing twice drops only one
// reference.
void ReleaseCertStore(void** store) {
  auto* held = static_cast<CertStoreInterfaceStruct*>(*store);
  if (held != nullptr) CertStoreInterface_Release(&held);
  *store = nullptr;
}

// Linear search for the first row with that code; the fallback is returned for codes the table
// lacks.
const char* FindCodeText(const WebGetCodeString* table, int32_t count, int32_t code, const char* fallback) {
  const WebGetCodeString* end = table + count;
  const WebGetCodeString* row = std::find_if(table, end, [code](const WebGetCodeString& r) { return r.code == code; });
  return row != end ? row->text : fallback;
}

}  // namespace

namespace webget {

WebGet* Instance() { return g_webget; }

WebGet* Self() { return SelfOf(g_webget); }

// Looked up without the service's stand-in for an unknown name (the null store, which trusts
// everything while checking is off): without an "app" entry, chain checks must refuse.
void* AppCertStoreGet(void* table) {
  CertStoreInterfaceStruct* store = nullptr;
  if (table != nullptr && CertStoreTable_GetInterfaceHandle(table, kWebGetAppCertStoreName, &store)) return store;
  Log_Error("Unable to find certificate store (%s)", kWebGetAppCertStoreName);
  return nullptr;
}

}  // namespace webget

using webget::Self;

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

bool WebGet_Init() {
  // Only one policy object may exist; a second Init without Remove trips this assertion.
  Debug_AssertText(g_webget == nullptr, "!g_webget", "WebGet already initialized");
  auto* self = Class_Create(webget::WebGet, kWebGetTag, WebGet_Delete, kClassCreateInstanceId);
  self->verbose = Log_IsVerboseLevel("WebGet", 1);
  // May be null when the store table has no "app" entry, and then every chain check refuses until
  // a store is set.
  self->defaultCertStore = webget::AppCertStoreGet(Authenticate_GetCertStoreTableHandle());
  self->macros = CreateUniqueKeyDictionary();
  self->whitelist = CreateUniqueKeyDictionary();
  self->xcache = CreateUniqueKeyDictionary();
  Dictionary_SetLogIdentifier(self->xcache, "XCache");
  MIME_Init();
  String_CopyLength(self->systemAgent, kSystemAgentTemplate, sizeof self->systemAgent);
  String_Expand(self->systemAgent, sizeof self->systemAgent, nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);
  // Published only once every field is ready. The URL expander and the interop slot set next can
  // call back into the object, so they come after this.
  g_webget = self;
  String_SetDefaultExpander(kStringExpanderUrlSlot, URL_ExpandKey);
  // Loaded interop modules ask the host's policy through the core's slot.
  Interop_SetWebGetAuthorizeSlot(WebGet_Authorize, WebGet_AuthorizeOverride);
  return true;
}

bool WebGet_Remove() {
  webget::WebGet* self = Self();
  // The hooks are taken down first, so nothing new reaches the object through them during
  // teardown.
  String_SetDefaultExpander(kStringExpanderUrlSlot, nullptr);
  Interop_SetWebGetAuthorizeSlot(nullptr, nullptr);
  ReleaseCertStore(&self->defaultCertStore);
  curl_global_cleanup();
  MIME_Remove();
  // Runs before g_webget is cleared because it finds the object through Instance().
  WebGet_RedirectClearAll();
  {
    core::ScopedCriticalSection hold(self->errorFilterLock.handle);
    self->errorFilter.clear();
  }
  // The global is cleared before the release, so callers using Instance() see no object instead of
  // one being destroyed.
  void* handle = g_webget;
  g_webget = nullptr;
  Class_Release(&handle);
  return true;
}

bool WebGet_GetInstanceId(char* buffer, int32_t capacity) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(buffer);
  // True only when the whole instance id fit into the buffer.
  return String_CopyLength(buffer, self->header.InstanceId, capacity) ==
         static_cast<int32_t>(strlen(self->header.InstanceId));
}

bool WebGet_SetUserAgent(const char* text) {
  Debug_CheckPointer(text);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  // Text longer than kWebGetAgentSize - 1 bytes is cut; the call still reports success.
  String_CopyLength(self->userAgent, text, sizeof self->userAgent);
  return true;
}

const char* WebGet_GetUserAgent() {
  webget::WebGet* self = webget::Instance();
  return self != nullptr ? self->userAgent : "";
}

bool WebGet_GetSystemAgent(char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) {
    // With no policy object the buffer is left empty, provided it has room for the terminator.
    if (capacity > 0) buffer[0] = 0;
    return false;
  }
  return String_CopyLength(buffer, self->systemAgent, capacity) == static_cast<int32_t>(strlen(self->systemAgent));
}

bool WebGet_SetConnectionReuse(bool reuse) {
  // Aborts through Self() when there is no policy object, unlike the authentication getter, which
  // falls back to false.
  Self()->connectionReuse.store(reuse);
  return true;
}

bool WebGet_GetConnectionReuse() { return Self()->connectionReuse.load(); }

bool WebGet_SetAllowAuthentication(bool allow) {
  Self()->allowAuthentication.store(allow);
  return true;
}

bool WebGet_GetAllowAuthentication(bool* allow) {
  Debug_CheckPointer(allow);
  webget::WebGet* self = webget::Instance();
  *allow = self != nullptr && self->allowAuthentication.load();
  return true;
}

bool WebGet_CertStoreSetDefaultHandle(void* store) {
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  // The new reference is taken before the old one is released, so setting the store already held
  // cannot drop it to zero in between. Null clears the default.
  if (store != nullptr) store = CertStoreInterface_AddRef(static_cast<CertStoreInterfaceStruct*>(store));
  ReleaseCertStore(&self->defaultCertStore);
  self->defaultCertStore = store;
  return true;
}

void* WebGet_CertStoreGetDefaultHandle() {
  webget::WebGet* self = webget::Instance();
  // With no policy object each call looks up the "app" store afresh. In every case the caller owns
  // the returned reference, or gets null.
  if (self == nullptr) return webget::AppCertStoreGet(Authenticate_GetCertStoreTableHandle());
  if (self->defaultCertStore == nullptr) return nullptr;
  return CertStoreInterface_AddRef(static_cast<CertStoreInterfaceStruct*>(self->defaultCertStore));
}

// ---------------------------------------------------------------------------------------------
// Host authorisation
// ---------------------------------------------------------------------------------------------

bool WebGet_AuthorizeOverride(WebGetAuthorizeFunction function) {
  // Release ordering pairs with the acquire in WebGet_Authorize, so a thread that sees the new
  // function also sees whatever was written before it was installed.
  g_authorizeOverride.store(function, std::memory_order_release);
  return true;
}

bool WebGet_Authorize(const char* url) {
  Debug_CheckPointer(url);
  WebGetAuthorizeFunction override = g_authorizeOverride.load(std::memory_order_acquire);
  // An override decides alone, and works even with no policy object.
  if (override != nullptr) return override(url);
  // Only checks that a policy object exists, aborting otherwise.
  Self();
  // A URL without "//" has no host to check and is refused.
  if (strstr(url, "//") == nullptr) {
    Log_Debug("Malformed url (%s)", url);
    return false;
  }
  char host[kHostSize] = "";
  URL_ParseHostWithoutPort(url, host, sizeof host);
  if (WebGet_IsWhitelisted(host)) return true;
  Log_Warning("Hostname not found in whitelist (%s)", host);
  // An unlisted host is logged either way, and allowed only when authentication is disabled.
  return !Authenticate_Enabled();
}

bool WebGet_IsWhitelisted(const char* host) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(host);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->whitelist, &item); item != nullptr;
       Dictionary_ItemGetNext(self->whitelist, item, &item)) {
    const char* pattern = nullptr;
    Dictionary_ItemGetKeyPtr(self->whitelist, item, &pattern);
    // Patterns are tried in the order they were added, with wildcards and ignoring case; the first
    // match wins.
    if (pattern != nullptr && String_CompareWildcardWithoutCase(host, pattern)) return true;
  }
  return false;
}

bool WebGet_WhitelistAdd(const char* pattern) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(pattern);
  // Adding a pattern already present succeeds without a second entry or a log line.
  if (Dictionary_ContainsKey(self->whitelist, pattern)) return true;
  void* item = nullptr;
  Dictionary_Add(self->whitelist, pattern, &item);
  Log_Debug("Added host to whitelist (%s)", pattern);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Error reports and statistics
// ---------------------------------------------------------------------------------------------

bool WebGet_ErrorFilter(uint32_t address, int32_t port) {
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  core::ScopedCriticalSection hold(self->errorFilterLock.handle);
  double now = Thread_GetTime();
  for (webget::ErrorFilterEntry& entry : self->errorFilter) {
    if (entry.address != address || entry.port != port) continue;
    if (now < entry.nextReport) return false;
    entry.nextReport = now + kErrorReportInterval;
    return true;
  }
  // Entries are only added here; the list is emptied by WebGet_Remove.
  self->errorFilter.push_back({address, port, now + kErrorReportInterval});
  return true;
}

bool WebGet_XCacheTrack(const char* host, const char* cache, const char* verb) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(host);
  Debug_CheckPointer(cache);
  Debug_CheckPointer(verb);
  core::ScopedCriticalSection hold(self->xcacheLock.handle);
  void* item = nullptr;
  void* hostLevel = nullptr;
  void* cacheLevel = nullptr;
  // Creates the host and cache levels on first use. Example: a first call with ("a", "edge",
  // "GET") leaves xcache["a"]["edge"]["GET"] = 1, and a repeat makes it 2.
  Dictionary_EnsureDictionary(self->xcache, host, &item, &hostLevel);
  Dictionary_EnsureDictionary(hostLevel, cache, &item, &cacheLevel);
  int32_t count = 0;
  // A verb not yet counted leaves count at 0, so it is stored as 1.
  Dictionary_GetInt32ByKey(cacheLevel, verb, &count);
  Dictionary_SetInt32ByKey(cacheLevel, verb, count + 1);
  return true;
}

bool WebGet_XCacheLockDictionaryHandle(void** dictionary) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(dictionary);
  // The lock stays held after return, blocking WebGet_XCacheTrack until the caller passes the same
  // handle to WebGet_XCacheUnlockDictionaryHandle.
  CriticalSection_Lock(self->xcacheLock.handle);
  *dictionary = Dictionary_AddRef(self->xcache);
  return true;
}

bool WebGet_XCacheUnlockDictionaryHandle(void** dictionary) {
  webget::WebGet* self = Self();
  Debug_CheckPointer(dictionary);
  // Drops the reference taken by the lock call before releasing the lock it took.
  Dictionary_Release(dictionary);
  CriticalSection_Unlock(self->xcacheLock.handle);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Codes and names
// ---------------------------------------------------------------------------------------------

const char* WebGet_TranslateError(int32_t code) {
  return FindCodeText(WebGet_ErrorStringTable, kWebGetErrorCount, code, "Unknown");
}

const char* WebGet_TranslateHTTPCode(int32_t code) {
  return FindCodeText(WebGet_HTTPCodeStringTable, kWebGetHTTPCodeCount, code, "Unknown");
}

const char* WebGet_TranslateRequestType(int32_t type) {
  return FindCodeText(WebGet_RequestTypeStringTable, kWebGetRequestTypeCount, type, "Unknown");
}

int32_t WebGet_TranslateRequestTypeString(const char* name) {
  Debug_CheckPointer(name);
  // Matches names ignoring case; an unknown name gives kWebGetRequestUnknown, the same code that
  // "Unknown" itself maps to.
  for (const WebGetCodeString& row : WebGet_RequestTypeStringTable) {
    if (String_CompareWithoutCase(row.text, name)) return row.code;
  }
  return kWebGetRequestUnknown;
}
