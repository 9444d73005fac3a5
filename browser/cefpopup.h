// The client of a popup window a page opened: it places and sizes the window from the page's
// requested features, keeps the skin window's title, frame and icon on it, sends its requests
// through the main client's rules and reports its creation and closing to the main client.
//
// States: created (the main client's popup decision) ──engine's after-created──▶ placed and listed
// in the main client ──engine's before-close──▶ closed (main client released) ──last release──▶ freed.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

constexpr ClassTag kPopupClientHandlerTag = 0xCEFC0143;

bool PopupClientHandler_Create(void** handler);
void* PopupClientHandler_AddRef(void* handler);
int32_t PopupClientHandler_Release(void** handler);

bool PopupClientHandler_SetFeatures(void* handler, const cef_popup_features_t* features);
// Releases a previous main client and holds a reference to mainHandler (null: none).
bool PopupClientHandler_SetMainClientHandler(void* handler, void* mainHandler);
void* PopupClientHandler_GetMainClientHandler(void* handler);
// The engine's client structure with a reference added.
cef_client_t* PopupClientHandler_GetClient(void* handler);
bool PopupClientHandler_GetShowDeveloperTools(void* handler, bool* show);
bool PopupClientHandler_SetShowDeveloperTools(void* handler, bool show);
// Reads and clears the show flag in one step (developer tools open at the first load only).
bool PopupClientHandler_TakeShowDeveloperTools(void* handler);
