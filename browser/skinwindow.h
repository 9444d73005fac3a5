// A skin window: one top-level platform window whose content is a browser view showing a page of
// the skin. Owns the window's configuration, its life (SkinWindow_Process), the load time-out and
// the orderly close, and announces what happens to it as "SkinWindow" notifications.
//
// States (field state) and the function behind each edge:
//   0 configured ──SkinWindow_Process (view exists, Navigate issued)──▶ 1 navigated
//   0, 1 ──SkinWindow_Process (load time-out)──▶ 3 tearing down
//   1 ──SkinWindow_NativeClose (the platform close, SkinWindow_Close, the close timer)──▶ 3
//   3 ──SkinWindow_Process (view torn down)──▶ 4 finished (Process answers false)
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/linux/nativeui.h"
#include "skin/skinapp.h"

constexpr ClassTag kSkinWindowTag = 0xC65DA205;

enum SkinWindowState : int32_t {
  kSkinWindowConfigured = 0,
  kSkinWindowNavigated = 1,
  kSkinWindowTearingDown = 3,
  kSkinWindowFinished = 4,
};

// A close that finds the page's native instances alive retries this often, and gives up waiting
// (closing anyway) after kSkinWindowCloseWaitSeconds: no window keeps the program from ending.
constexpr double kSkinWindowCloseRetrySeconds = 0.25;
constexpr double kSkinWindowCloseWaitSeconds = 30.0;
constexpr int32_t kSkinWindowTitleSize = 320;
constexpr int32_t kSkinWindowUrlSize = 8192;

// The platform window behind a skin window (GTK on this platform; a fake in tests). Everything else
// the window does to it goes through the NativeWindow_* functions.
struct SkinWindowNativeInterface {
  // A hidden platform window whose content is width x height, for the skin window.
  bool (*Create)(void* skinWindow, int32_t width, int32_t height, NativeWindowHandle* window);
  // Replaces the content by an empty view and closes the platform window (it is not released).
  bool (*Close)(NativeWindowHandle window);
  void (*Release)(NativeWindowHandle window);
};
// Copies the table; null empties it (LoadConfig then fails with a logged error).
bool SkinWindow_SetNativeInterface(const SkinWindowNativeInterface* table);

// The window module's table for the skin application (SkinApp_SetWindowInterface).
const SkinAppWindowInterface* SkinWindow_GetAppInterface();

bool SkinWindow_Init(const char* name);
bool SkinWindow_Remove();
bool SkinWindow_Locate();

bool SkinWindow_Create(void** window);
void* SkinWindow_AddRef(void* window);
int32_t SkinWindow_Release(void** window);
// Merges the WindowConfig dictionary over the defaults, builds the platform window and embeds the view.
bool SkinWindow_LoadConfig(void* window, void* document);
// One step of the state machine; false once the window has finished.
bool SkinWindow_Process(void* window);

// The platform's close (close button, the close timer): the orderly closing procedure.
bool SkinWindow_NativeClose(void* window);
// A script's close: the same procedure, its notifications carrying frameNotification false.
bool SkinWindow_Close(void* window);

bool SkinWindow_GetInstanceId(void* window, char* buffer, int32_t size);
bool SkinWindow_GetConfig(void* window, const char* key, const char* defaultValue, char* buffer, int32_t size);
bool SkinWindow_GetConfigHandle(void* window, void** config);
bool SkinWindow_GetPopupFrame(void* window, char* buffer, int32_t size);
NativeWindowHandle SkinWindow_GetNativeHandle(void* window);
void* SkinWindow_GetBrowser(void* window);
int32_t SkinWindow_GetState(void* window);
bool SkinWindow_GetMinSize(void* window, int32_t* width, int32_t* height);
int32_t SkinWindow_GetFrameKind(void* window);
bool SkinWindow_IsPopup(void* window);

// The page's flags (through the script object).
bool SkinWindow_SetLoaded(void* window, bool loaded);
bool SkinWindow_SetCanClose(void* window, bool canClose);
bool SkinWindow_GetFrameNotification(void* window);

// Page load failed: closable at once, normal frame, the page's instances removed.
bool SkinWindow_SetReadyEmergencyClose(void* window);
// A page starts loading: the previous page's instances are removed.
bool SkinWindow_EmergencyLeave(void* window);

// A script's minimise, maximise (saving the frame to restore) and restore; false when the window's
// flags refuse it (canMinimize, canMaximize, an already maximised window).
bool SkinWindow_Minimize(void* window);
bool SkinWindow_Maximize(void* window);
bool SkinWindow_Restore(void* window);

// Announcements of the platform window ("SkinWindow" notifications; Move and Size carry the
// window's frameNotification). EndMove carries the start point and the pointer's distance from it.
bool SkinWindow_FireMove(void* window, int32_t x, int32_t y);
bool SkinWindow_FireSize(void* window, int32_t width, int32_t height);
bool SkinWindow_FireEndMove(void* window, int32_t x, int32_t y, int32_t deltaX, int32_t deltaY);
bool SkinWindow_FireViewChange(void* window);
bool SkinWindow_FireMouseLeave(void* window);
// "Minimize", "Maximize" or "Restore" with frameNotification.
bool SkinWindow_FireFrameState(void* window, const char* notification);

bool SkinWindow_ExecuteScript(void* window, const char* first, const char* second);
