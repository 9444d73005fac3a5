// The platform window of a skin window on GTK (X11 backend): a GtkWindow whose content is a
// GtkDrawingArea showing the off-screen engine's frames, or the widget of an engine that brings its
// own view, and the moving and resizing that pages without a title bar drive from pointer positions.
#pragma once

#include <cstdint>

#include "browser/skinwindow.h"

// The table to install with SkinWindow_SetNativeInterface; the window's handle is its GtkWindow.
const SkinWindowNativeInterface* SkinWindowGtk_GetNativeInterface();

// A new frame from the engine (premultiplied BGRA rows of width * 4 bytes); false, and nothing
// drawn, when the buffer is smaller than the frame it describes. user is the GtkWindow.
bool SkinWindowGtk_ViewChange(void* browser, void* user, const void* pixels, int32_t size, int32_t width,
                              int32_t height);

// An engine with a view of its own (a GtkWidget) puts it in place of the drawing area, which goes
// for good: the widget gets the area's size request and the focus, and receives its input itself.
// Null takes the engine's widget out again (the engine keeps its own reference). False when the
// window is closed, or another engine widget is already in place.
bool SkinWindowGtk_SetContentWidget(NativeWindowHandle window, void* widget);

// Moving and resizing driven by pointer positions on the screen (top-left origin).
bool SkinWindowGtk_BeginMove(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
bool SkinWindowGtk_BeginSize(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
// One step of the move or resize under way; false when none is.
bool SkinWindowGtk_PointerMoved(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
// The left button released: ends either, firing EndMove for a move.
bool SkinWindowGtk_PointerReleased(NativeWindowHandle window, int32_t pointerX, int32_t pointerY);
bool SkinWindowGtk_IsMoving(NativeWindowHandle window);
bool SkinWindowGtk_IsResizing(NativeWindowHandle window);
