// The engine choice of this build. The system web view engine and CEF are wired here, and only here.
#include "host/hostbrowser.h"

#include <cstring>
#include <string>

#include "browser/cefapp.h"
#include "browser/cefclientadapter.h"
#include "browser/cefinterop.h"
#include "browser/cefscripttask.h"
#include "browser/cefwebbrowsertask.h"
#include "browser/resourceloader.h"
#include "browser/linux/webkitbrowser.h"
#include "browser/webbrowsertask.h"
#include "core/core.h"
#include "core/str.h"
#include "host/switches.h"
#include "web/proxy-resolver.h"
#include "web/url.h"

namespace {

constexpr int32_t kProxyLookupMs = 1000;
constexpr int32_t kProxyListSize = 4096;

bool g_overridden = false;
HostBrowserEngine g_override = {};
// Registers the engine's scheme handler factory once the engine runs: request interception's
// unless a test program puts its own in.
CEFSchemeHandlerRegistration g_schemeRegistration = SchemeHandlerFactory_Register;

// The system web view of this platform: WebKitGTK.
HostBrowserEngine BuiltInNativeEngine() {
  return HostBrowserEngine{"webkitgtk", AWKWebBrowser_GetInterface(), AWKWebBrowser_GetScriptInvokerWindowInterface()};
}

// The system proxy source asks for the proxies of an outside address of the scheme: the first
// entry that is not "direct://" is the scheme's proxy. The system's bypass list stays inside the
// proxy library, so none is given (the engine still bypasses the loopback addresses).
bool SystemProxy(const char* scheme, char* out, int32_t size) { return HostBrowser_GetSystemProxy(scheme, out, size); }
bool NoBypassList(char* out, int32_t size) {
  if (size > 0) out[0] = 0;
  return false;
}
constexpr CEFSystemProxySource kSystemProxySource = {.GetProxy = SystemProxy, .GetBypassList = NoBypassList};

}  // namespace

bool HostBrowser_GetNativeEngine(HostBrowserEngine* engine) {
  *engine = g_overridden ? g_override : BuiltInNativeEngine();
  return engine->table != nullptr;
}

bool HostBrowser_GetEmbeddedEngine(HostBrowserEngine* engine) {
  const WebBrowserInterface* table = nullptr;
  CEFWebBrowser_GetInterface(&table);
  // Script callbacks reach CEF pages through the skin window's own ExecuteScript.
  *engine = HostBrowserEngine{"cef", table, nullptr};
  return true;
}

bool HostBrowser_InstallEmbeddedEngineSlots() {
  return CEFApp_SetPassToChildFilter(ShouldPassToChild) && CEFApp_SetSystemProxySource(&kSystemProxySource) &&
         CEFWebBrowser_SetSchemeHandlerRegistration(g_schemeRegistration) && CEFClientAdapter_Install() &&
         CEFScriptBridge_Install();
}

bool HostBrowser_RemoveEmbeddedEngineSlots() {
  CEFApp_SetPassToChildFilter(nullptr);
  CEFApp_SetSystemProxySource(nullptr);
  CEFWebBrowser_SetSchemeHandlerRegistration(SchemeHandlerFactory_Register);
  CEFApp_SetScriptInvokerFactory(nullptr);
  CEFApp_SetRenderProcessBridge(nullptr);
  return CEFClientAdapter_Remove();
}

bool HostBrowser_EmbeddedEngineStarted() {
  const WebBrowserTaskInterface* tasks = nullptr;
  CEFWebBrowserTask_GetInterface(&tasks);
  WebBrowserTask_SetInterface(tasks);
  if (!CEFInterop_RegisterSchemeHandlerFactory()) {
    Log_Error("Host - the script bridge's handler factory was not registered");
    return false;
  }
  return true;
}

bool HostBrowser_GetSystemProxy(const char* scheme, char* out, int32_t size) {
  if (size > 0) out[0] = 0;
  if (scheme == nullptr || size <= 0) return false;
  void* resolver = nullptr;
  if (!proxy_resolver_create(&resolver)) return false;
  std::string url = std::string(scheme) + "://www.example.com/";
  char list[kProxyListSize] = "";
  if (proxy_resolver_get_proxies_for_url(resolver, url.c_str()) && proxy_resolver_wait(resolver, kProxyLookupMs))
    proxy_resolver_get_list(resolver, list, sizeof(list));
  proxy_resolver_delete(&resolver);
  char* cursor = nullptr;
  for (char* entry = strtok_r(list, ",", &cursor); entry != nullptr; entry = strtok_r(nullptr, ",", &cursor)) {
    while (*entry == ' ') ++entry;
    if (strncmp(entry, "direct://", 9) == 0 || entry[0] == 0) continue;
    char hostPort[kProxyListSize] = "";
    if (!URL_ParseHostWithPort(entry, hostPort, sizeof(hostPort)) || hostPort[0] == 0) continue;
    return String_CopyLength(out, hostPort, size) == static_cast<int32_t>(strlen(hostPort));
  }
  return false;
}

bool HostBrowser_SetNativeEngineOverride(const HostBrowserEngine* engine) {
  g_overridden = engine != nullptr;
  g_override = engine != nullptr ? *engine : HostBrowserEngine{};
  return true;
}

bool HostBrowser_SetSchemeHandlerRegistration(CEFSchemeHandlerRegistration registration) {
  g_schemeRegistration = registration;
  return true;
}
