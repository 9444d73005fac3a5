// The browser's half of the script bridge: requests of pages to the virtual host "interop" (and
// to "instances/" of the content URL) are answered through the interop layer on the main thread.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

constexpr ClassTag kCEFInteropTag = 0xCEF10144;
constexpr ClassTag kCEFInteropTaskTag = 0xCEF20144;
constexpr int32_t kCEFInteropClassNameSize = 284;
constexpr int32_t kCEFInteropIdSize = 36;
constexpr int32_t kCEFInteropCreateBodyLimit = 320;

// A resource handler for the request (a reference for the engine), or null for a request form the
// bridge does not answer. Called on the engine's IO thread; the request stays the caller's.
cef_resource_handler_t* CEFInterop_Start(const char* url, cef_request_t* request);
// Only the skin's own pages (the content URL's host, or the development server's) reach the bridge.
bool CEFInterop_IsFrameOriginAllowed(cef_frame_t* frame);
// Registers the request factory for the host "interop" over https alone: requests of frames of any
// other origin go on to the engine's network stack, which has no such host.
bool CEFInterop_RegisterSchemeHandlerFactory();
