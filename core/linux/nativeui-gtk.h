// Test hooks of the GTK back end of the native user interface.
#pragma once

// Called with the GtkMessageDialog (as void*) once its modal loop runs, so a test can read it and
// answer it; null removes the hook.
typedef void (*NativeUIGtkDialogHook)(void* dialog, void* user);
bool NativeUIGtk_SetDialogHook(NativeUIGtkDialogHook hook, void* user);

// The D-Bus object path the taskbar progress is announced from (com.canonical.Unity.LauncherEntry).
constexpr const char* kNativeUIGtkLauncherEntryPath = "/com/tarnwell/LauncherEntry";
