// The engine choice of this build. The system web view engine is wired here, and only here.
#include "host/hostbrowser.h"

#include <cstring>

#include "browser/linux/webkitbrowser.h"

namespace {

bool g_overridden = false;
HostBrowserEngine g_override = {};

// The system web view of this platform: WebKitGTK.
HostBrowserEngine BuiltInNativeEngine() {
  return HostBrowserEngine{"webkitgtk", AWKWebBrowser_GetInterface(), AWKWebBrowser_GetScriptInvokerWindowInterface()};
}

}  // namespace

bool HostBrowser_GetNativeEngine(HostBrowserEngine* engine) {
  *engine = g_overridden ? g_override : BuiltInNativeEngine();
  return engine->table != nullptr;
}

bool HostBrowser_GetEmbeddedEngine(HostBrowserEngine* engine) {
  *engine = HostBrowserEngine{"cef", nullptr, nullptr};
  return false;
}

bool HostBrowser_SetNativeEngineOverride(const HostBrowserEngine* engine) {
  g_overridden = engine != nullptr;
  g_override = engine != nullptr ? *engine : HostBrowserEngine{};
  return true;
}
