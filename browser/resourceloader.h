// Request interception of the CEF engine: one scheme handler factory for "http" and "https" routes
// every request of a page to the skin loader, to the script bridge, to a proxy loader that fetches
// the page itself and rewrites its response headers, or to the engine's own network stack.
//
// Only document loads (main frame and sub-frame) of URLs that a header rule covers are proxied, so
// the header rules never touch what a page's scripts fetch.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

constexpr ClassTag kResourceLoaderTag = 0xCEF30146;
constexpr int32_t kResourceLoaderUrlSize = 8192;
constexpr int32_t kResourceLoaderHostSize = 256;

// Where the factory sends a request.
enum SchemeHandlerRoute : int32_t {
  kSchemeHandlerRouteNetwork = 0,         // no handler: the engine's own network stack
  kSchemeHandlerRouteSkinLoader = 1,      // CEFSkinLoader_Start
  kSchemeHandlerRouteInterop = 2,         // CEFInterop_Start
  kSchemeHandlerRouteResourceLoader = 3,  // ResourceLoader_Start
};

// Registers the factory for "http" and then "https" (every domain); true when both were taken.
// When the configuration's "cef" dictionary has a "responseHeaders" list, the header rules are
// read from it and the key is removed. Main thread, once the engine runs.
bool SchemeHandlerFactory_Register(void* appConfig);
// The factory for one scheme and domain (an empty domain: every one); true when the engine took it.
bool SchemeHandlerFactory_RegisterFor(const char* scheme, const char* domain);
// The header rules go (the engine clears its factories itself).
bool SchemeHandlerFactory_Remove();
// May the frame's page reach the host's own handlers: for instance and interop requests its host
// must be the content URL's or the development server's; for other content requests it must be on
// the web host allow-list.
bool SchemeHandlerFactory_IsFrameOriginAllowed(cef_frame_t* frame, bool instances);
// The routing decision for a request of a frame (null: no frame), the URL in UTF-8.
SchemeHandlerRoute SchemeHandlerFactory_Route(cef_frame_t* frame, cef_request_t* request, const char* url);
// The factory's create: a handler (with a reference for the engine) or null. The engine's objects
// given to it are released.
cef_resource_handler_t* SchemeHandlerFactoryImpl_CreateResourceHandler(cef_browser_t* browser, cef_frame_t* frame,
                                                                     const char* scheme, cef_request_t* request);

// True for a document load (main frame or sub-frame) of a URL that a header rule covers.
bool ResourceLoader_ShouldProxy(cef_request_t* request, const char* url);
// A proxy loader for the request (a reference for the engine), or null when it is not proxied or
// the upstream request could not be started. Browser, frame and request stay the caller's.
cef_resource_handler_t* ResourceLoader_Start(const char* url, cef_browser_t* browser, cef_frame_t* frame,
                                             cef_request_t* request);
// Loaders alive now (tests count them to prove every one is released).
int32_t ResourceLoader_GetLiveCount();
