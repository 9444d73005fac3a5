// The ways the CEF browser view reaches the client handler, and the client handler reaches the
// off-screen rendering module and the script bridge: both sides live in this floor, but each owns a
// table so that neither includes the other. Installed once at the engine's start-up.
#pragma once

#include "browser/cefbrowserview.h"
#include "browser/cefclient.h"

// The view's client-handler table over the ClientHandler_* functions.
const CEFClientHandlerInterface* CEFClientAdapter_GetViewInterface();
// The client handler's render hooks over the CEFOffscreen_* functions; the off-screen state and the
// render handler live in a record the client handler keeps (ClientHandler_SetRenderState).
const ClientHandlerRenderHooks* CEFClientAdapter_GetRenderHooks();

// Fills the three slots (view table, render hooks, script task runner); Remove empties them.
bool CEFClientAdapter_Install();
bool CEFClientAdapter_Remove();

// The off-screen state of a handler (made on first use).
CEFOffscreen* CEFClientAdapter_GetOffscreen(void* handler);
