// The skin web server: skin content and the instances end point served to pages over the loopback
// interface, with a filter that admits this process and its descendants (others only to the
// external paths). Skin files are answered on the socket thread that read the request; everything
// else on the thread that processes the server, and instances requests always on the main thread
// (handed there, and answered back, when the server runs on a thread of its own).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"

struct SkinAppContentInterface;

constexpr ClassTag kSkinWebServerTag = 0x5C1BE5E7;
constexpr int32_t kSkinWebServerAddressSize = 29;
// Bodies go out in pieces of at most this many bytes.
constexpr int32_t kSkinWebServerSendPiece = 15360;
constexpr int32_t kSkinWebServerReadPiece = 8192;

typedef bool (*SkinWebServerListenChangedFunction)(void* user);

bool SkinWebServer_Create(void** server);
bool SkinWebServer_Delete(void** server);
bool SkinWebServer_Start(void* server);
bool SkinWebServer_Stop(void* server);
bool SkinWebServer_Process(void* server);
bool SkinWebServer_IsRunning(void* server);
bool SkinWebServer_IsOn(void* server);

bool SkinWebServer_SetListenPort(void* server, int32_t port);
bool SkinWebServer_AddListenPort(void* server, int32_t port);
bool SkinWebServer_ResetListenPort(void* server);
// The active port; 0 while not listening.
int32_t SkinWebServer_GetListenPort(void* server);
// "http://127.0.0.1:<port>/" once listening; "" before.
const char* SkinWebServer_GetAddressPath(void* server);
bool SkinWebServer_SetUseThread(void* server, bool useThread);
bool SkinWebServer_GetUseThread(void* server);
// The filter in force while running; null otherwise.
void* SkinWebServer_GetFilterHandle(void* server);
bool SkinWebServer_SetListenChangedCallback(void* server, void* user, SkinWebServerListenChangedFunction function);
// Borrows the "webServer.externalPaths" dictionary (null: none); takes effect at the next start.
bool SkinWebServer_SetExternallyAccessiblePaths(void* server, void* paths);
// How many ancestors of a peer are looked at for this process; 0 admits only this process.
bool SkinWebServer_SetEnableChildAccess(void* server, int32_t depth);
// The script invoker, made with the first connection (null before).
void* SkinWebServer_GetScriptInvoker(void* server);

// Whether a page at url (or an "Origin" header's text) is the skin's own: the same scheme, host and
// port as the skin application's content URL, its development server, or this server's own
// address (server may be null). Only such pages reach script objects.
bool SkinWebServer_IsScriptOrigin(void* server, const char* url);

// A create request's body: a JSON object with "typename" and "window" (both required) and an
// optional "instanceId". False for anything else.
bool SkinWebServer_ParseCreateInstance(void* server, const char* body, char* typeName, int32_t typeNameSize,
                                       char* windowId, int32_t windowIdSize, char* instanceId, int32_t instanceIdSize);

// The same reading without a server, for other bridges that take create requests in this format.
bool SkinWebServer_ParseCreateBody(const char* body, char* typeName, int32_t typeNameSize, char* windowId,
                                   int32_t windowIdSize, char* instanceId, int32_t instanceIdSize);

// The content table the host installs with SkinApp_SetContentInterface: this server, the content
// handler and the in-process request pool.
const SkinAppContentInterface* SkinWebServer_GetContentInterface();
