// The CEF transport of skin content: a resource handler per request for the content URL that is
// answered in process by the skin content handler, streaming the body from the skin file or from
// the data store buffer. All entries run on the engine's IO thread; one loader per request.
#pragma once

#include "browser/engine-standin/cef-api.h"

// The resource handler (one reference, for the engine) for a GET, POST or HEAD request; null for
// any other method, so the engine fails the request.
cef_resource_handler_t* CEFSkinLoader_Start(const char* url, cef_request_t* request);
