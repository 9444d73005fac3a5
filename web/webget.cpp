// The web policy object: its life, the host allow-list and URL authorisation.
#include "web/webget.h"

#include <string.h>

#include <atomic>

#include "core/authenticate.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/str.h"
#include "web/url.h"

namespace {

constexpr int32_t kHostSize = 256;

struct WebGet {
  ClassHeader header;
  void* whitelist = nullptr;  // host patterns as keys, null values, in the order they were added
  bool verbose = false;
};

WebGet* g_webget = nullptr;
// Lives outside the object: an override installed before start-up or after removal still answers.
std::atomic<WebGetAuthorizeFunction> g_authorizeOverride{nullptr};

WebGet* WebGet_Self() {
  return Class_CheckTagAs<WebGet>(g_webget, kWebGetTag, __FILE__, __LINE__);
}

bool WebGet_Delete(void** handle) {
  WebGet* self = Class_CheckTagAs<WebGet>(*handle, kWebGetTag, __FILE__, __LINE__);
  Dictionary_Release(&self->whitelist);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool WebGet_Init() {
  Debug_AssertText(g_webget == nullptr, "!g_webget", "WebGet already initialized");
  WebGet* self = Class_Create(WebGet, kWebGetTag, WebGet_Delete, kClassCreateInstanceId);
  self->verbose = Log_IsVerboseLevel("WebGet", 1);
  Dictionary_Create(&self->whitelist);
  Dictionary_SetAllowDuplicates(self->whitelist, false);
  g_webget = self;
  String_SetDefaultExpander(kStringExpanderUrlSlot, URL_ExpandKey);
  // Loaded interop modules ask the host's policy through the core's slot.
  Interop_SetWebGetAuthorizeSlot(WebGet_Authorize, WebGet_AuthorizeOverride);
  return true;
}

bool WebGet_Remove() {
  WebGet_Self();
  String_SetDefaultExpander(kStringExpanderUrlSlot, nullptr);
  Interop_SetWebGetAuthorizeSlot(nullptr, nullptr);
  void* handle = g_webget;
  g_webget = nullptr;
  Class_Release(&handle);
  return true;
}

bool WebGet_GetInstanceId(char* buffer, int32_t capacity) {
  WebGet* self = WebGet_Self();
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->header.InstanceId, capacity) ==
         static_cast<int32_t>(strlen(self->header.InstanceId));
}

bool WebGet_AuthorizeOverride(WebGetAuthorizeFunction function) {
  g_authorizeOverride.store(function, std::memory_order_release);
  return true;
}

bool WebGet_Authorize(const char* url) {
  Debug_CheckPointer(url);
  WebGetAuthorizeFunction override = g_authorizeOverride.load(std::memory_order_acquire);
  if (override != nullptr) return override(url);
  WebGet_Self();
  if (strstr(url, "//") == nullptr) {
    Log_Debug("Malformed url (%s)", url);
    return false;
  }
  char host[kHostSize] = "";
  URL_ParseHostWithoutPort(url, host, sizeof host);
  if (WebGet_IsWhitelisted(host)) return true;
  Log_Warning("Hostname not found in whitelist (%s)", host);
  return !Authenticate_Enabled();
}

bool WebGet_IsWhitelisted(const char* host) {
  WebGet* self = WebGet_Self();
  Debug_CheckPointer(host);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->whitelist, &item); item != nullptr;
       Dictionary_ItemGetNext(self->whitelist, item, &item)) {
    const char* pattern = nullptr;
    Dictionary_ItemGetKeyPtr(self->whitelist, item, &pattern);
    if (pattern != nullptr && String_CompareWildcardWithoutCase(host, pattern)) return true;
  }
  return false;
}

bool WebGet_WhitelistAdd(const char* pattern) {
  WebGet* self = WebGet_Self();
  Debug_CheckPointer(pattern);
  if (Dictionary_ContainsKey(self->whitelist, pattern)) return true;
  void* item = nullptr;
  Dictionary_Add(self->whitelist, pattern, &item);
  Log_Debug("Added host to whitelist (%s)", pattern);
  return true;
}
