// The one answer to a request for skin content, whatever carried it (the loopback web server, the
// engine's resource loader, the in-process request pool): status, headers, byte ranges, raw gzip
// bodies, the OAuth redirect and the data store, spoken to the transport through four callbacks.
//
// Ranges are answered as HTTP asks: the end is clamped to the entry's last byte, a suffix longer
// than the entry covers all of it, and a start at or past the end is 416 with "bytes */size", so a
// Content-Range or Content-Length never promises bytes that are not there. Main thread only.
#pragma once

#include <cstdint>

#include "skin/skinfile.h"

// Sizes of the texts the handler works with, terminator included.
constexpr int32_t kSkinHandlerPathSize = 1024;
constexpr int32_t kSkinHandlerHeaderSize = 8192;
constexpr int32_t kSkinHandlerRedirectPathSize = 8192;

// Access level bits; a level of 0 allows everything.
constexpr int32_t kSkinHandlerAccessDataStore = 0x2;
constexpr int32_t kSkinHandlerAccessSkinFiles = 0x4;

// The transport's side of one answer. Every header comes before SetResponse; SetResponse answers
// whether the transport wants the body (false for a HEAD request and for statuses without one).
// PutDataStore hands over the data store's text as the whole body: the callee owns the buffer
// and gives it back with SkinApp_ReleaseDataStore. A table without PutDataStore gets 404 for the
// data store.
struct SkinResponseCallbacks {
  bool (*GetRequestHeader)(void* context, const char* name, char* value, int32_t size);
  bool (*SetResponse)(void* context, const char* path, int32_t status, int64_t start, int64_t length);
  bool (*SetResponseHeader)(void* context, const char* name, const char* value);
  bool (*PutDataStore)(void* context, char* buffer, int32_t length);
};

// Answers url. query overrides the URL's own query when not empty; acceptRaw lets a deflated
// entry go out as a gzip body to a client that accepts gzip. On return *skinFile may hold the
// opened entry positioned at the body's start (the caller reads the announced length from it and
// deletes it). True when the transport wants a body (and after a data store answer); false when
// nothing is to be streamed, *skinFile then being null.
bool SkinHandler_GetResponse(const char* url, const char* query, bool acceptRaw, void* context,
                             const SkinResponseCallbacks* callbacks, SkinFile* skinFile);

bool SkinHandler_SetAccessLevel(int32_t level);
int32_t SkinHandler_GetAccessLevel();
bool SkinHandler_HasAccess(int32_t bit);
// Borrows the application configuration's "webServer" dictionary (null forgets it) and derives
// the OAuth redirect path from its "oauth.redirectUrl", which it also lists among the server's
// "externalPaths" as "#accessiblePath".
bool SkinHandler_SetSkinWebServerConfigHandle(void* webServer);
// The OAuth redirect path without its leading slash; empty when none.
const char* SkinHandler_GetRedirectPathPtr();
