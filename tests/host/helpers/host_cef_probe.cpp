// The host program with the CEF engine as the host tests run it: the host's own request routing,
// watched by a factory for the content URL's host that prints one line for each request it routes
// and then hands it on:
//   "fetch <url>"
#include <cstdio>
#include <string>

#include "browser/cefembedded.h"
#include "browser/cefloader.h"
#include "browser/resourceloader.h"
#include "host/hostapp.h"
#include "host/hostbrowser.h"
#include "skin/skinapp.h"
#include "web/url.h"

namespace {

cef_resource_handler_t* CreateLoader(cef_scheme_handler_factory_t*, cef_browser_t* browser, cef_frame_t* frame,
                                     const cef_string_t*, cef_request_t* request) {
  std::string url = CEFString_TakeUserFree(request->get_url(request));
  std::printf("fetch %s\n", url.c_str());
  std::fflush(stdout);
  return SchemeHandlerFactoryImpl_CreateResourceHandler(browser, frame, "https", request);
}

// One static factory for the process: its reference counting has nothing to free.
cef_scheme_handler_factory_t g_factory = {
    .base = CEFEmbedded_StaticBase<cef_scheme_handler_factory_t>(),
    .create = CreateLoader,
};

bool RegisterWatchedRouting(void* config) {
  if (!SchemeHandlerFactory_Register(config)) return false;
  char host[256] = "";
  if (!URL_ParseHost(SkinApp_GetContentUrl(), host, sizeof(host)) || host[0] == 0) return false;
  cef_string_t scheme{}, domain{};
  CEFString_Set(&scheme, "https");
  CEFString_Set(&domain, host);
  bool registered = CEF().cef_register_scheme_handler_factory(&scheme, &domain, &g_factory) != 0;
  CEFString_Clear(&scheme);
  CEFString_Clear(&domain);
  return registered;
}

}  // namespace

int main(int argc, char** argv) {
  HostBrowser_SetSchemeHandlerRegistration(RegisterWatchedRouting);
  return Host_Main(argc, argv);
}
