// Skin windows on GTK: the window, its drawing area painting the last engine frame through a
// cairo ARGB32 surface (on this little-endian platform the same bytes as the engine's BGRA), and
// the pointer-driven move and resize. Positions need the X11 backend: Wayland refuses them.
#include "browser/linux/skinwindow-gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "browser/webbrowser.h"
#include "core/core.h"

namespace {

constexpr const char* kSkinWindowGtkKey = "tarnwell-skin-window";

struct SkinWindowGtk {
  void* skinWindow = nullptr;  // not retained: the skin window owns this record through its handle
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* content = nullptr;  // an engine's own view in place of the area; the engine owns it
  bool closed = false;
  cairo_surface_t* frame = nullptr;
  bool isMoving = false;
  bool isResizing = false;
  int32_t startPointX = 0, startPointY = 0;
  int32_t startX = 0, startY = 0, startWidth = 0, startHeight = 0;
  int32_t currentX = 0, currentY = 0, currentWidth = 0, currentHeight = 0;

  ~SkinWindowGtk() {
    if (frame != nullptr) cairo_surface_destroy(frame);
  }
};

SkinWindowGtk* SkinWindowGtk_From(NativeWindowHandle window) {
  Debug_CheckPointer(window);
  auto* self = static_cast<SkinWindowGtk*>(g_object_get_data(G_OBJECT(window), kSkinWindowGtkKey));
  Debug_CheckPointer(self);
  return self;
}

gboolean SkinWindowGtk_Draw(GtkWidget*, cairo_t* cairo, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  if (self->frame == nullptr) return FALSE;
  // Unscaled at the top left; what the frame does not cover keeps the widget's background.
  cairo_set_source_surface(cairo, self->frame, 0, 0);
  cairo_paint(cairo);
  return TRUE;
}

// The close button goes through the skin window's closing procedure, which may refuse or defer.
gboolean SkinWindowGtk_DeleteEvent(GtkWidget*, GdkEvent*, gpointer user) {
  SkinWindow_NativeClose(static_cast<SkinWindowGtk*>(user)->skinWindow);
  return TRUE;
}

// The window manager's answer to minimise, maximise and restore, told to the page.
gboolean SkinWindowGtk_StateEvent(GtkWidget*, GdkEventWindowState* event, gpointer user) {
  void* skinWindow = static_cast<SkinWindowGtk*>(user)->skinWindow;
  GdkWindowState changed = event->changed_mask;
  GdkWindowState now = event->new_window_state;
  if ((changed & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    SkinWindow_FireFrameState(skinWindow, (now & GDK_WINDOW_STATE_ICONIFIED) != 0 ? "Minimize" : "Restore");
  }
  if ((changed & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    SkinWindow_FireFrameState(skinWindow, (now & GDK_WINDOW_STATE_MAXIMIZED) != 0 ? "Maximize" : "Restore");
  }
  return FALSE;
}

// ---- Input: the drawing area's events forwarded to the engine through the facade ----------------

void* SkinWindowGtk_Browser(SkinWindowGtk* self) { return SkinWindow_GetBrowser(self->skinWindow); }

// Buttons carry one keyboard modifier: Shift, else Control, else the Super (command) key.
int32_t SkinWindowGtk_ButtonModifiers(guint state) {
  if ((state & GDK_SHIFT_MASK) != 0) return kWebBrowserModifierShift;
  if ((state & GDK_CONTROL_MASK) != 0) return kWebBrowserModifierControl;
  if ((state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0) return kWebBrowserModifierCommand;
  return 0;
}

int32_t SkinWindowGtk_ButtonBit(guint button) {
  switch (button) {
    case GDK_BUTTON_PRIMARY: return kWebBrowserModifierLeftButton;
    case GDK_BUTTON_SECONDARY: return kWebBrowserModifierRightButton;
    default: return kWebBrowserModifierOtherButton;
  }
}

gboolean SkinWindowGtk_ButtonPress(GtkWidget* area, GdkEventButton* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  if (event->type != GDK_BUTTON_PRESS) return TRUE;  // double-click records repeat the press
  gtk_widget_grab_focus(area);
  WebBrowser_SimulateMouseDown(SkinWindowGtk_Browser(self), static_cast<int32_t>(event->x),
                               static_cast<int32_t>(event->y),
                               SkinWindowGtk_ButtonModifiers(event->state) | SkinWindowGtk_ButtonBit(event->button));
  return TRUE;
}

gboolean SkinWindowGtk_ButtonRelease(GtkWidget*, GdkEventButton* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  WebBrowser_SimulateMouseUp(SkinWindowGtk_Browser(self), static_cast<int32_t>(event->x),
                             static_cast<int32_t>(event->y),
                             SkinWindowGtk_ButtonModifiers(event->state) | SkinWindowGtk_ButtonBit(event->button));
  if (event->button == GDK_BUTTON_PRIMARY) {
    SkinWindowGtk_PointerReleased(self->window, static_cast<int32_t>(event->x_root),
                                  static_cast<int32_t>(event->y_root));
  }
  return TRUE;
}

gboolean SkinWindowGtk_Motion(GtkWidget*, GdkEventMotion* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  int32_t modifiers = (event->state & GDK_BUTTON1_MASK) != 0 ? kWebBrowserModifierLeftButton : 0;
  WebBrowser_SimulateMouseMove(SkinWindowGtk_Browser(self), static_cast<int32_t>(event->x),
                               static_cast<int32_t>(event->y), modifiers, false);
  SkinWindowGtk_PointerMoved(self->window, static_cast<int32_t>(event->x_root), static_cast<int32_t>(event->y_root));
  return TRUE;
}

// One wheel notch is one unit; upward (away from the user) is positive.
gboolean SkinWindowGtk_Scroll(GtkWidget*, GdkEventScroll* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  int32_t delta = 0;
  if (event->direction == GDK_SCROLL_UP) delta = 1;
  if (event->direction == GDK_SCROLL_DOWN) delta = -1;
  if (event->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int32_t>(-event->delta_y);
  if (delta == 0) return TRUE;
  WebBrowser_SimulateMouseWheel(SkinWindowGtk_Browser(self), static_cast<int32_t>(event->x),
                                static_cast<int32_t>(event->y), delta);
  return TRUE;
}

gboolean SkinWindowGtk_Leave(GtkWidget*, GdkEventCrossing*, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  if (self->isMoving || self->isResizing || self->area == nullptr) return FALSE;
  WebBrowser_SimulateMouseMove(SkinWindowGtk_Browser(self), -1, -1, 0, true);
  WebBrowser_SimulateCaptureLost(SkinWindowGtk_Browser(self));
  SkinWindow_FireMouseLeave(self->skinWindow);
  return FALSE;
}

bool SkinWindowGtk_IsKeypad(guint keyval) { return keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9; }

int32_t SkinWindowGtk_KeyModifiers(const GdkEventKey* event) {
  int32_t modifiers = 0;
  if ((event->state & GDK_SHIFT_MASK) != 0) modifiers |= kWebBrowserModifierShift;
  if ((event->state & GDK_MOD1_MASK) != 0) modifiers |= kWebBrowserModifierOption;
  if ((event->state & GDK_CONTROL_MASK) != 0) modifiers |= kWebBrowserModifierControl;
  if ((event->state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0) modifiers |= kWebBrowserModifierCommand;
  if (SkinWindowGtk_IsKeypad(event->keyval)) modifiers |= kWebBrowserModifierKeypad;
  if (event->keyval >= GDK_KEY_F1 && event->keyval <= GDK_KEY_F35) modifiers |= kWebBrowserModifierFunction;
  return modifiers;
}

// The first UTF-16 unit of the key's character; 0 when it has none.
int32_t SkinWindowGtk_KeyCharacter(guint keyval) {
  gunichar character = gdk_keyval_to_unicode(keyval);
  if (character > 0xFFFF) return static_cast<int32_t>(0xD800 + ((character - 0x10000) >> 10));
  return static_cast<int32_t>(character);
}

gboolean SkinWindowGtk_Key(GtkWidget*, GdkEventKey* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  int32_t virtualKey = event->hardware_keycode;
  int32_t character = SkinWindowGtk_KeyCharacter(event->keyval);
  int32_t modifiers = SkinWindowGtk_KeyModifiers(event);
  void* browser = SkinWindowGtk_Browser(self);
  if (event->type == GDK_KEY_RELEASE) {
    WebBrowser_SimulateKeyUp(browser, virtualKey, character, character != 0, modifiers);
    return TRUE;
  }
  WebBrowser_SimulateKeyDown(browser, virtualKey, character, character != 0, modifiers);
  // Keypad keys produce no character event of their own.
  if ((modifiers & kWebBrowserModifierKeypad) == 0) {
    WebBrowser_SimulateCharacter(browser, virtualKey, character, character != 0, modifiers);
  }
  return TRUE;
}

gboolean SkinWindowGtk_Focus(GtkWidget*, GdkEventFocus* event, gpointer user) {
  WebBrowser_SimulateFocus(SkinWindowGtk_Browser(static_cast<SkinWindowGtk*>(user)), event->in != 0);
  return FALSE;
}

void SkinWindowGtk_ConnectInput(SkinWindowGtk* self) {
  gtk_widget_add_events(self->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                                        GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_widget_set_can_focus(self->area, TRUE);
  g_signal_connect(self->area, "button-press-event", G_CALLBACK(SkinWindowGtk_ButtonPress), self);
  g_signal_connect(self->area, "button-release-event", G_CALLBACK(SkinWindowGtk_ButtonRelease), self);
  g_signal_connect(self->area, "motion-notify-event", G_CALLBACK(SkinWindowGtk_Motion), self);
  g_signal_connect(self->area, "scroll-event", G_CALLBACK(SkinWindowGtk_Scroll), self);
  g_signal_connect(self->area, "leave-notify-event", G_CALLBACK(SkinWindowGtk_Leave), self);
  g_signal_connect(self->area, "key-press-event", G_CALLBACK(SkinWindowGtk_Key), self);
  g_signal_connect(self->area, "key-release-event", G_CALLBACK(SkinWindowGtk_Key), self);
  g_signal_connect(self->area, "focus-in-event", G_CALLBACK(SkinWindowGtk_Focus), self);
  g_signal_connect(self->area, "focus-out-event", G_CALLBACK(SkinWindowGtk_Focus), self);
}

bool SkinWindowGtk_Create(void* skinWindow, int32_t width, int32_t height, NativeWindowHandle* out) {
  *out = nullptr;
  auto* self = new SkinWindowGtk();
  self->skinWindow = skinWindow;
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(self->window);
  self->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(self->area, width, height);
  gtk_container_add(GTK_CONTAINER(self->window), self->area);
  gtk_window_set_default_size(GTK_WINDOW(self->window), width, height);
  g_signal_connect(self->area, "draw", G_CALLBACK(SkinWindowGtk_Draw), self);
  SkinWindowGtk_ConnectInput(self);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(SkinWindowGtk_DeleteEvent), self);
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(SkinWindowGtk_StateEvent), self);
  gtk_widget_show(self->area);
  g_object_set_data_full(G_OBJECT(self->window), kSkinWindowGtkKey, self,
                         [](gpointer record) { delete static_cast<SkinWindowGtk*>(record); });
  WebBrowser_SetViewChangeCallback(SkinWindow_GetBrowser(skinWindow), self->window, SkinWindowGtk_ViewChange);
  *out = self->window;
  return true;
}

bool SkinWindowGtk_Close(NativeWindowHandle window) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  self->closed = true;
  if (self->area != nullptr) {
    gtk_container_remove(GTK_CONTAINER(self->window), self->area);
    self->area = nullptr;
  }
  if (self->content != nullptr) {
    gtk_container_remove(GTK_CONTAINER(self->window), self->content);
    self->content = nullptr;
  }
  gtk_widget_hide(self->window);
  return true;
}

void SkinWindowGtk_Release(NativeWindowHandle window) {
  GtkWidget* widget = GTK_WIDGET(window);
  // The skin window and its browser are going: the focus and crossing events that destroying the
  // widgets still sends must reach neither.
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  if (self->area != nullptr) g_signal_handlers_disconnect_by_data(self->area, self);
  g_signal_handlers_disconnect_by_data(widget, self);
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

constexpr SkinWindowNativeInterface kSkinWindowGtkInterface = {
    .Create = SkinWindowGtk_Create,
    .Close = SkinWindowGtk_Close,
    .Release = SkinWindowGtk_Release,
};

void SkinWindowGtk_Begin(SkinWindowGtk* self, int32_t pointerX, int32_t pointerY) {
  self->startPointX = pointerX;
  self->startPointY = pointerY;
  gtk_window_get_position(GTK_WINDOW(self->window), &self->startX, &self->startY);
  gtk_window_get_size(GTK_WINDOW(self->window), &self->startWidth, &self->startHeight);
  self->currentX = self->startX;
  self->currentY = self->startY;
  self->currentWidth = self->startWidth;
  self->currentHeight = self->startHeight;
}

void SkinWindowGtk_MoveStep(SkinWindowGtk* self, int32_t pointerX, int32_t pointerY) {
  int32_t x = self->startX + (pointerX - self->startPointX);
  int32_t y = self->startY + (pointerY - self->startPointY);
  if (x == self->currentX && y == self->currentY) return;
  self->currentX = x;
  self->currentY = y;
  SkinWindow_FireMove(self->skinWindow, x, y);
  gtk_window_move(GTK_WINDOW(self->window), x, y);
}

// The content grows with the pointer (y grows downward on this platform), never below the
// window's minimum size.
void SkinWindowGtk_SizeStep(SkinWindowGtk* self, int32_t pointerX, int32_t pointerY) {
  int32_t minWidth = 1;
  int32_t minHeight = 1;
  SkinWindow_GetMinSize(self->skinWindow, &minWidth, &minHeight);
  int32_t width = std::max(self->startWidth + (pointerX - self->startPointX), minWidth);
  int32_t height = std::max(self->startHeight + (pointerY - self->startPointY), minHeight);
  if (width == self->currentWidth && height == self->currentHeight) return;
  self->currentWidth = width;
  self->currentHeight = height;
  SkinWindow_FireSize(self->skinWindow, width, height);
  gtk_window_resize(GTK_WINDOW(self->window), width, height);
}

}  // namespace

const SkinWindowNativeInterface* SkinWindowGtk_GetNativeInterface() { return &kSkinWindowGtkInterface; }

bool SkinWindowGtk_ViewChange(void*, void* user, const void* pixels, int32_t size, int32_t width, int32_t height) {
  SkinWindowGtk* self = SkinWindowGtk_From(user);
  if (pixels == nullptr || width <= 0 || height <= 0) return false;
  int64_t rowBytes = static_cast<int64_t>(width) * 4;
  if (static_cast<int64_t>(size) < rowBytes * height) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_flush(surface);
  unsigned char* target = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const auto* source = static_cast<const unsigned char*>(pixels);
  for (int32_t row = 0; row < height; row++) memcpy(target + row * stride, source + row * rowBytes, rowBytes);
  cairo_surface_mark_dirty(surface);
  if (self->frame != nullptr) cairo_surface_destroy(self->frame);
  self->frame = surface;
  if (self->area != nullptr) gtk_widget_queue_draw(self->area);
  SkinWindow_FireViewChange(self->skinWindow);
  return true;
}

bool SkinWindowGtk_SetContentWidget(NativeWindowHandle window, void* widget) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  if (widget == nullptr) {
    if (self->content == nullptr) return true;
    gtk_container_remove(GTK_CONTAINER(self->window), self->content);
    self->content = nullptr;
    return true;
  }
  if (self->closed || self->content != nullptr) return false;
  GtkWidget* view = GTK_WIDGET(widget);
  if (self->area != nullptr) {
    int width = -1;
    int height = -1;
    gtk_widget_get_size_request(self->area, &width, &height);
    gtk_widget_set_size_request(view, width, height);
    g_signal_handlers_disconnect_by_data(self->area, self);
    gtk_container_remove(GTK_CONTAINER(self->window), self->area);
    self->area = nullptr;
  }
  gtk_container_add(GTK_CONTAINER(self->window), view);
  self->content = view;
  gtk_widget_show(view);
  gtk_widget_grab_focus(view);
  return true;
}

bool SkinWindowGtk_BeginMove(NativeWindowHandle window, int32_t pointerX, int32_t pointerY) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  SkinWindowGtk_Begin(self, pointerX, pointerY);
  self->isMoving = true;
  return true;
}

bool SkinWindowGtk_BeginSize(NativeWindowHandle window, int32_t pointerX, int32_t pointerY) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  SkinWindowGtk_Begin(self, pointerX, pointerY);
  self->isResizing = true;
  return true;
}

bool SkinWindowGtk_PointerMoved(NativeWindowHandle window, int32_t pointerX, int32_t pointerY) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  if (self->isMoving) {
    SkinWindowGtk_MoveStep(self, pointerX, pointerY);
  } else if (self->isResizing) {
    SkinWindowGtk_SizeStep(self, pointerX, pointerY);
  } else {
    return false;
  }
  return true;
}

bool SkinWindowGtk_PointerReleased(NativeWindowHandle window, int32_t pointerX, int32_t pointerY) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  if (!self->isMoving && !self->isResizing) return false;
  if (self->isMoving) {
    SkinWindow_FireEndMove(self->skinWindow, self->startPointX, self->startPointY, pointerX - self->startPointX,
                           pointerY - self->startPointY);
  }
  self->isMoving = false;
  self->isResizing = false;
  return true;
}

bool SkinWindowGtk_IsMoving(NativeWindowHandle window) { return SkinWindowGtk_From(window)->isMoving; }
bool SkinWindowGtk_IsResizing(NativeWindowHandle window) { return SkinWindowGtk_From(window)->isResizing; }
