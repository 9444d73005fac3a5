// What the files of the native user interface share: the running back end, the interface clock,
// the application icon, and the action every plain menu item sends when it is chosen.
#pragma once

#include <cstdint>

#include "core/linux/nativeui-backend.h"

// The back end in use between NativeUI_Init and NativeUI_Remove (the headless one without a
// display); null outside that span.
const NativeUIBackend* NativeUI_GetBackend();
// The back end to use now: the running one, or the headless one outside NativeUI_Init ..
// NativeUI_Remove, so that calls made then do nothing instead of touching a window system.
const NativeUIBackend* NativeUI_Backend();
// Milliseconds of the interface clock (Time_GetCycleCount unless a test replaced it).
uint64_t NativeUI_GetCycleCount();
// Seconds (millisecond resolution) of the same clock.
double NativeUI_GetCurrentTime();
// The application icon set by NativeWindow_SetBigIcon (borrowed); null when none.
NativeImage NativeUI_GetApplicationIcon();
// dockMenuAction: the window announces the chosen item's tag as "SkinWindow" "ContextMenuSelect".
bool NativeWindow_DockMenuAction(NativeWindowHandle window, int64_t tag);
// Logs at DEBUG that the headless interface skipped an operation.
void NativeUI_LogHeadless(const char* operation);
// Whether NativeUI_Init found a notification service.
bool NativeUI_HasNotificationService();
// Forgets the notifications raised so far (NativeUI_Remove).
void NativeNotify_ForgetAll();
