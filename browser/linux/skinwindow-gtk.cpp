// Skin windows on GTK: the window, its drawing area painting the last engine frame through a
// cairo ARGB32 surface (on this little-endian platform the same bytes as the engine's BGRA), and
// the pointer-driven move and resize. Positions need the X11 backend: Wayland refuses them.
#include "browser/linux/skinwindow-gtk.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "browser/webbrowser.h"
#include "core/core.h"
#include "core/linux/gtk-api.h"
#include "core/linux/nativeui.h"

namespace {

// Key under which each window's record is attached to its GtkWindow in SkinWindowGtk_Create, and
// read back by SkinWindowGtk_From, so that a GtkWindow handle alone is enough to reach the record.
constexpr const char* kSkinWindowGtkKey = "tarnwell-skin-window";

// Per-window state attached to the GtkWindow as object data. It is deleted by the destroy notify
// given in SkinWindowGtk_Create, and it is also the user data of every signal handler connected in
// this file.
struct SkinWindowGtk {
  void* skinWindow = nullptr;  // not retained: the skin window owns this record through its handle
  // Held with the reference taken by g_object_ref_sink in Create, which Release drops after
  // destroying the widget.
  GtkWidget* window = nullptr;
  // Null once Close or SetContentWidget has removed the drawing area; handlers and ViewChange test
  // it before they touch the area.
  GtkWidget* area = nullptr;
  GtkWidget* content = nullptr;  // an engine's own view in place of the area; the engine owns it
  // Set by Close; from then on SetContentWidget refuses a new engine widget.
  bool closed = false;
  // The latest engine frame, owned here: ViewChange replaces it, Draw paints it and the destructor
  // frees it.
  cairo_surface_t* frame = nullptr;
  // Set by BeginMove or BeginSize and cleared only by PointerReleased; Motion and Leave consult
  // them.
  bool isMoving = false;
  bool isResizing = false;
  // Screen position of the pointer when the move or resize began.
  int32_t startPointX = 0, startPointY = 0;
  // Window position and size when the move or resize began; each step adds the pointer offset to
  // these values.
  int32_t startX = 0, startY = 0, startWidth = 0, startHeight = 0;
  // Last position and size applied, so that a step which changes nothing fires no event.
  int32_t currentX = 0, currentY = 0, currentWidth = 0, currentHeight = 0;

  ~SkinWindowGtk() {
    if (frame != nullptr) cairo_surface_destroy(frame);
  }
};

// Every entry point that takes a handle goes through here, so the handle must be a window made by
// SkinWindowGtk_Create.
SkinWindowGtk* SkinWindowGtk_From(NativeWindowHandle window) {
  Debug_CheckPointer(window);
  auto* self = static_cast<SkinWindowGtk*>(g_object_get_data(G_OBJECT(window), kSkinWindowGtkKey));
  Debug_CheckPointer(self);
  return self;
}

// Returning FALSE before the first frame lets GTK's default drawing run; TRUE stops it once a
// frame has been painted.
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
  // TRUE keeps GTK from destroying the window itself, so the window stays up unless the skin
  // window's procedure closes it.
  SkinWindow_NativeClose(static_cast<SkinWindowGtk*>(user)->skinWindow);
  return TRUE;
}

// The window manager's answer to minimise, maximise and restore, told to the page.
gboolean SkinWindowGtk_StateEvent(GtkWidget*, GdkEventWindowState* event, gpointer user) {
  void* skinWindow = static_cast<SkinWindowGtk*>(user)->skinWindow;
  // Each bit is checked separately, so a single event that both restores from minimised and
  // unmaximises fires Restore twice. FALSE leaves the event to GTK's other handlers.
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
  // The order sets precedence: a click with Shift and Control held reports Shift only.
  if ((state & GDK_SHIFT_MASK) != 0) return kWebBrowserModifierShift;
  if ((state & GDK_CONTROL_MASK) != 0) return kWebBrowserModifierControl;
  if ((state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0) return kWebBrowserModifierCommand;
  return 0;
}

// Middle, back, forward and any higher button all map to the same Other bit.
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
  // The press takes the keyboard focus, so later key events come to this area's key handlers.
  gtk_widget_grab_focus(area);
  // Area-local coordinates, truncated toward zero; the held modifier and the pressed button's bit
  // are ORed into one value.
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
  // Only the primary button can end a script-driven move or resize. Screen coordinates are passed
  // because BeginMove and BeginSize recorded the start in that space. A false result, meaning
  // nothing was under way, is ignored.
  if (event->button == GDK_BUTTON_PRIMARY) {
    SkinWindowGtk_PointerReleased(self->window, static_cast<int32_t>(event->x_root),
                                  static_cast<int32_t>(event->y_root));
  }
  return TRUE;
}

gboolean SkinWindowGtk_Motion(GtkWidget*, GdkEventMotion* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  // Only the left button is reported while moving; motion with another button held carries no
  // modifiers.
  int32_t modifiers = (event->state & GDK_BUTTON1_MASK) != 0 ? kWebBrowserModifierLeftButton : 0;
  // A left drag while a script moves or resizes the window is a step of that, not page input.
  if (modifiers != 0 && SkinWindowGtk_PointerMoved(self->window, static_cast<int32_t>(event->x_root),
                                                   static_cast<int32_t>(event->y_root))) {
    // TRUE with no forwarding, so the page does not see the motion that drives the window.
    return TRUE;
  }
  // The passed-through motion reports a position within the area.
  WebBrowser_SimulateMouseMove(SkinWindowGtk_Browser(self), static_cast<int32_t>(event->x),
                               static_cast<int32_t>(event->y), modifiers, false);
  return TRUE;
}

// One wheel notch is one unit; upward (away from the user) is positive.
gboolean SkinWindowGtk_Scroll(GtkWidget*, GdkEventScroll* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  int32_t delta = 0;
  // Smooth deltas are truncated: a delta_y of -1.0 (up) gives 1, and a delta_y of 0.4 gives -0.4,
  // which truncates to 0 and is dropped at the next check.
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
  // While a move or resize runs the window lags the pointer, which can cross the edge; such
  // crossings are not reported. Nothing is reported once the area has been removed.
  if (self->isMoving || self->isResizing || self->area == nullptr) return FALSE;
  // The engine first hears a final move to (-1, -1) flagged true, then loses capture, and only
  // then does the skin window's own leave fire.
  WebBrowser_SimulateMouseMove(SkinWindowGtk_Browser(self), -1, -1, 0, true);
  WebBrowser_SimulateCaptureLost(SkinWindowGtk_Browser(self));
  SkinWindow_FireMouseLeave(self->skinWindow);
  return FALSE;
}

// Inclusive range check over GDK's keypad keysym constants.
bool SkinWindowGtk_IsKeypad(guint keyval) { return keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9; }

// Unlike buttons, every held modifier is combined, and Alt (MOD1) counts as Option.
// Control+Shift+F5 gives Shift|Control|Function.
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
  // For U+1F600: 0x1F600 - 0x10000 = 0xF600, shifted right by 10 gives 0x3D, and 0xD800 + 0x3D =
  // 0xD83D.
  if (character > 0xFFFF) return static_cast<int32_t>(0xD800 + ((character - 0x10000) >> 10));
  return static_cast<int32_t>(character);
}

// The editing keys of this platform (Control with Z, Shift+Z or Y, X, C, V, A) are editing commands
// of the page, as the Edit menu's keys are elsewhere; the key itself does not reach the page.
bool SkinWindowGtk_EditingShortcut(SkinWindowGtk* self, const GdkEventKey* event) {
  // Control is required, and Alt or Super must be absent: Control+Alt+C is not a shortcut and
  // reaches the page as ordinary keys.
  if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return false;
  bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  void* window = self->skinWindow;
  // Lowercased because with Shift held the keyval arrives as Z, which would otherwise miss the
  // case.
  switch (gdk_keyval_to_lower(event->keyval)) {
    // The Simulate result decides the outcome: when it is false, SkinWindowGtk_Key goes on and the
    // page receives the key normally.
    case GDK_KEY_z: return shift ? SkinWindow_SimulateRedo(window) : SkinWindow_SimulateUndo(window);
    case GDK_KEY_y: return !shift && SkinWindow_SimulateRedo(window);
    case GDK_KEY_x: return !shift && SkinWindow_SimulateCut(window);
    case GDK_KEY_c: return !shift && SkinWindow_SimulateCopy(window);
    case GDK_KEY_v: return !shift && SkinWindow_SimulatePaste(window);
    case GDK_KEY_a: return !shift && SkinWindow_SimulateSelectAll(window);
    default: return false;
  }
}

gboolean SkinWindowGtk_Key(GtkWidget*, GdkEventKey* event, gpointer user) {
  auto* self = static_cast<SkinWindowGtk*>(user);
  // Shortcuts are checked on presses only, so the release of a shortcut key still reaches the page
  // as a key up.
  if (event->type == GDK_KEY_PRESS && SkinWindowGtk_EditingShortcut(self, event)) return TRUE;
  // GTK's hardware keycode is passed through unchanged as the virtual key.
  int32_t virtualKey = event->hardware_keycode;
  int32_t character = SkinWindowGtk_KeyCharacter(event->keyval);
  int32_t modifiers = SkinWindowGtk_KeyModifiers(event);
  void* browser = SkinWindowGtk_Browser(self);
  if (event->type == GDK_KEY_RELEASE) {
    // The has-character flag is simply whether the key maps to a nonzero character.
    WebBrowser_SimulateKeyUp(browser, virtualKey, character, character != 0, modifiers);
    return TRUE;
  }
  WebBrowser_SimulateKeyDown(browser, virtualKey, character, character != 0, modifiers);
  // Keypad keys produce no character event of their own.
  if ((modifiers & kWebBrowserModifierKeypad) == 0) {
    // The character event follows the key down for the same press; with no character it still
    // goes, flagged false.
    WebBrowser_SimulateCharacter(browser, virtualKey, character, character != 0, modifiers);
  }
  return TRUE;
}

gboolean SkinWindowGtk_Focus(GtkWidget*, GdkEventFocus* event, gpointer user) {
  // FALSE lets GTK's own focus handling run as well.
  WebBrowser_SimulateFocus(SkinWindowGtk_Browser(static_cast<SkinWindowGtk*>(user)), event->in != 0);
  return FALSE;
}

void SkinWindowGtk_ConnectInput(SkinWindowGtk* self) {
  // A drawing area selects none of these events by default; without this mask the handlers below
  // would never be called.
  gtk_widget_add_events(self->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                                        GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  // Needed for the grab in ButtonPress to take, and so for any key event to arrive.
  gtk_widget_set_can_focus(self->area, TRUE);
  g_signal_connect(self->area, "button-press-event", G_CALLBACK(SkinWindowGtk_ButtonPress), self);
  g_signal_connect(self->area, "button-release-event", G_CALLBACK(SkinWindowGtk_ButtonRelease), self);
  g_signal_connect(self->area, "motion-notify-event", G_CALLBACK(SkinWindowGtk_Motion), self);
  g_signal_connect(self->area, "scroll-event", G_CALLBACK(SkinWindowGtk_Scroll), self);
  g_signal_connect(self->area, "leave-notify-event", G_CALLBACK(SkinWindowGtk_Leave), self);
  // One handler serves both press and release and tells them apart by the event type.
  g_signal_connect(self->area, "key-press-event", G_CALLBACK(SkinWindowGtk_Key), self);
  g_signal_connect(self->area, "key-release-event", G_CALLBACK(SkinWindowGtk_Key), self);
  // SkinWindowGtk_Focus reads the event's in field, so one handler covers gaining and losing
  // focus.
  g_signal_connect(self->area, "focus-in-event", G_CALLBACK(SkinWindowGtk_Focus), self);
  g_signal_connect(self->area, "focus-out-event", G_CALLBACK(SkinWindowGtk_Focus), self);
}

// ---- Platform events: focus, frame changes from the window manager, sleep --------------------------

void SkinWindowGtk_ActiveChanged(GObject* window, GParamSpec*, gpointer user) {
  // Called on every change of is-active, so the skin window hears both activation and
  // deactivation.
  SkinWindow_NotifyActivated(static_cast<SkinWindowGtk*>(user)->skinWindow, gtk_window_is_active(GTK_WINDOW(window)));
}

// The window manager moved or resized the window: the page hears what changed, and a content it
// made smaller than the minimum size grows back to it.
gboolean SkinWindowGtk_Configure(GtkWidget* widget, GdkEventConfigure*, gpointer user) {
  // configure-event comes for moves and for resizes, so every call reports both the position and
  // the size.
  auto* self = static_cast<SkinWindowGtk*>(user);
  int32_t x = 0;
  int32_t y = 0;
  NativeWindow_GetX(widget, &x);
  NativeWindow_GetY(widget, &y);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  int32_t allowedWidth = width;
  int32_t allowedHeight = height;
  // The skin window may change the size it is given here; a difference means the window must take
  // the corrected size.
  SkinWindow_NotifyFrame(self->skinWindow, x, y, &allowedWidth, &allowedHeight);
  if (allowedWidth != width || allowedHeight != height) {
    // GTK takes a size imposed from outside as given and would not ask again: the platform window
    // is resized directly, and GTK told the size it is to keep.
    gtk_window_resize(GTK_WINDOW(widget), allowedWidth, allowedHeight);
    // The GdkWindow is null until the widget is realised; in that case only the GTK request is
    // changed.
    GdkWindow* platformWindow = gtk_widget_get_window(widget);
    if (platformWindow != nullptr) gdk_window_resize(platformWindow, allowedWidth, allowedHeight);
  }
  // FALSE so GTK still processes the configure itself.
  return FALSE;
}

void SkinWindowGtk_PrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer) {
  gboolean sleeping = FALSE;
  // The signal carries a single boolean: true before sleeping, false on waking.
  g_variant_get(parameters, "(b)", &sleeping);
  SkinWindow_NotifySleepAll(sleeping != FALSE);
}

// logind announces sleep and wake on the system bus; one watch serves every window for the
// process's life. Without a system bus (containers, CI) windows hear neither.
void SkinWindowGtk_WatchSleep() {
  // The static guard is set before the attempt, so a missing system bus is tried only once per
  // process.
  static bool watching = false;
  if (watching) return;
  watching = true;
  GError* error = nullptr;
  // The connection is not released, which keeps the subscription alive for the rest of the
  // process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    Log_Debug("SkinWindow - no system bus: Sleep and Wake are not announced (%s)", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  // The filters select logind's sender, interface, member and object path; no user data is needed
  // because every window is notified.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     SkinWindowGtk_PrepareForSleep, nullptr, nullptr);
}

void SkinWindowGtk_ConnectPlatformEvents(SkinWindowGtk* self) {
  g_signal_connect(self->window, "notify::is-active", G_CALLBACK(SkinWindowGtk_ActiveChanged), self);
  g_signal_connect(self->window, "configure-event", G_CALLBACK(SkinWindowGtk_Configure), self);
  SkinWindowGtk_WatchSleep();
}

// ---- Images: sprite sheets and pictures of the content ---------------------------------------------

bool SkinWindowGtk_DecodeImage(const void* bytes, int32_t size, NativeImage* image, int32_t* width, int32_t* height) {
  *image = nullptr;
  *width = 0;
  *height = 0;
  // Images decode without a display: GTK is loaded for them where the interface has not.
  if (bytes == nullptr || size <= 0 || !GtkApi_Load()) return false;
  // The loader detects the format from the bytes themselves.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Close runs only if the write succeeded (&& short-circuits), and it finishes decoding the data
  // that is still buffered.
  bool decoded = gdk_pixbuf_loader_write(loader, static_cast<const guchar*>(bytes), static_cast<gsize>(size), &error) &&
                 gdk_pixbuf_loader_close(loader, &error);
  // The pixbuf belongs to the loader; the reference taken below keeps it alive for the caller
  // until ReleaseImage.
  GdkPixbuf* picture = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture != nullptr) {
    *image = g_object_ref(picture);
    *width = gdk_pixbuf_get_width(picture);
    *height = gdk_pixbuf_get_height(picture);
  } else {
    // A loader left open must still be closed before it goes.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  // The error may come from the write or from the close, and only one of them can set it.
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
  // True exactly when a referenced pixbuf was handed out.
  return *image != nullptr;
}

// A copy, so the icon does not keep the whole sheet alive.
NativeImage SkinWindowGtk_CutImage(NativeImage image, int32_t x, int32_t y, int32_t width, int32_t height) {
  // The rectangle must lie wholly inside the sheet: on a 64-pixel-wide sheet, x 48 with width 16
  // ends at 64 and passes, but width 17 is refused.
  GdkPixbuf* sheet = GDK_PIXBUF(image);
  if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > gdk_pixbuf_get_width(sheet) ||
      y + height > gdk_pixbuf_get_height(sheet)) {
    return nullptr;
  }
  // The sub-pixbuf shares the sheet's pixels and holds a reference to it; the copy breaks that
  // link, and the shared view is then dropped.
  GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(sheet, x, y, width, height);
  GdkPixbuf* copy = gdk_pixbuf_copy(part);
  g_object_unref(part);
  return copy;
}

void SkinWindowGtk_ReleaseImage(NativeImage image) {
  if (image != nullptr) g_object_unref(image);
}

// gdk-pixbuf writes these; it has no GIF or JPEG 2000 writer.
const char* SkinWindowGtk_EncoderName(int32_t format) {
  // Formats not listed get null, which CaptureContent logs before it fails.
  switch (format) {
    case kSkinWindowImagePng: return "png";
    case kSkinWindowImageBmp: return "bmp";
    case kSkinWindowImageJpeg: return "jpeg";
    case kSkinWindowImageTiff: return "tiff";
    default: return nullptr;
  }
}

// The content widget drawn into an off-screen surface at its allocated size, then encoded.
bool SkinWindowGtk_CaptureContent(NativeWindowHandle window, int32_t format, std::string* data) {
  // Cleared first, so every failure path leaves the string empty.
  data->clear();
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  const char* encoder = SkinWindowGtk_EncoderName(format);
  if (encoder == nullptr) {
    Log_Debug("SkinWindow - no encoder for image format %d on this platform", format);
    return false;
  }
  // The child is whichever is current, the drawing area or the engine's widget; after Close there
  // is none and the capture fails.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(self->window));
  if (content == nullptr) return false;
  int width = gtk_widget_get_allocated_width(content);
  int height = gtk_widget_get_allocated_height(content);
  // A widget never allocated, for instance never shown, has no size to capture.
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cairo = cairo_create(surface);
  // Renders the widget tree into the off-screen context; for the drawing area this runs
  // SkinWindowGtk_Draw, so the stored frame is captured.
  gtk_widget_draw(content, cairo);
  cairo_destroy(cairo);
  // Converts the premultiplied ARGB32 surface into a pixbuf, after which the surface is no longer
  // needed.
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  cairo_surface_destroy(surface);
  if (picture == nullptr) return false;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The trailing nullptr ends the list of encoder option keys and values, which is empty here.
  bool encoded = gdk_pixbuf_save_to_buffer(picture, &buffer, &size, encoder, &error, nullptr);
  g_object_unref(picture);
  if (!encoded) {
    Log_Debug("SkinWindow - unable to encode the window picture as %s (%s)", encoder,
              error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // gdk-pixbuf allocated the buffer, so it is copied into the string and then freed with g_free.
  data->assign(buffer, size);
  g_free(buffer);
  return true;
}

bool SkinWindowGtk_GetPointer(NativeWindowHandle window, int32_t* x, int32_t* y) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  // Uses the default seat's pointer on the window's display; a missing seat or pointer yields
  // false and leaves x and y untouched.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(self->window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  gint pointerX = 0;
  gint pointerY = 0;
  // A null screen argument asks for the coordinates only, in screen space.
  gdk_device_get_position(pointer, nullptr, &pointerX, &pointerY);
  *x = pointerX;
  *y = pointerY;
  return true;
}

// The content's size request is what keeps the window manager from making it smaller.
bool SkinWindowGtk_SetMinimumSize(NativeWindowHandle window, int32_t width, int32_t height) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(self->window));
  // Clamped to at least 1: a request of 0 becomes 1. The limit is set on the window's child, not
  // on the window.
  if (content != nullptr) gtk_widget_set_size_request(content, std::max(width, 1), std::max(height, 1));
  NativeWindow_SetMinimumWidth(window, width);
  NativeWindow_SetMinimumHeight(window, height);
  return true;
}

bool SkinWindowGtk_Create(void* skinWindow, int32_t width, int32_t height, NativeWindowHandle* out) {
  *out = nullptr;
  // Creation needs GTK already loaded with a display; unlike DecodeImage it does not try to load
  // GTK.
  if (!GtkApi_IsLoaded()) {
    Log_Error("SkinWindow - no display for a window");
    return false;
  }
  auto* self = new SkinWindowGtk();
  self->skinWindow = skinWindow;
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Takes a reference that the handle holds until Release, independent of GTK's own reference to
  // toplevels.
  g_object_ref_sink(self->window);
  self->area = gtk_drawing_area_new();
  // The area's size request sets the content minimum, while the default size below sets the
  // window's initial size.
  gtk_widget_set_size_request(self->area, width, height);
  gtk_container_add(GTK_CONTAINER(self->window), self->area);
  gtk_window_set_default_size(GTK_WINDOW(self->window), width, height);
  g_signal_connect(self->area, "draw", G_CALLBACK(SkinWindowGtk_Draw), self);
  SkinWindowGtk_ConnectInput(self);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(SkinWindowGtk_DeleteEvent), self);
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(SkinWindowGtk_StateEvent), self);
  SkinWindowGtk_ConnectPlatformEvents(self);
  gtk_widget_show(self->area);
  // From here the record lives and dies with the window's object data: removing the data or
  // finalising the window deletes it.
  g_object_set_data_full(G_OBJECT(self->window), kSkinWindowGtkKey, self,
                         [](gpointer record) { delete static_cast<SkinWindowGtk*>(record); });
  // Engine frames arrive in SkinWindowGtk_ViewChange with this GtkWindow as user, which
  // SkinWindowGtk_From maps back to the record.
  WebBrowser_SetViewChangeCallback(SkinWindow_GetBrowser(skinWindow), self->window, SkinWindowGtk_ViewChange);
  *out = self->window;
  return true;
}

bool SkinWindowGtk_Close(NativeWindowHandle window) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  // Close hides the window and empties it but keeps the window and its record; destroying them is
  // left to Release.
  self->closed = true;
  if (self->area != nullptr) {
    // Removing the area drops the container's reference to it.
    gtk_container_remove(GTK_CONTAINER(self->window), self->area);
    self->area = nullptr;
  }
  if (self->content != nullptr) {
    // The engine's widget leaves the window, and the engine keeps its own reference to it.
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
  // All per-window handlers were connected with the record as data, so this removes them from the
  // area and the window in two calls. The sleep watch holds no per-window data.
  if (self->area != nullptr) g_signal_handlers_disconnect_by_data(self->area, self);
  g_signal_handlers_disconnect_by_data(widget, self);
  // Destroy first, then drop the reference from Create; finalising the window then deletes the
  // record through its destroy notify, so it must not be used after this line.
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

// The table handed out by SkinWindowGtk_GetNativeInterface; members not named here are left zero.
constexpr SkinWindowNativeInterface kSkinWindowGtkInterface = {
    .Create = SkinWindowGtk_Create,
    .Close = SkinWindowGtk_Close,
    .Release = SkinWindowGtk_Release,
    .DecodeImage = SkinWindowGtk_DecodeImage,
    .CutImage = SkinWindowGtk_CutImage,
    .ReleaseImage = SkinWindowGtk_ReleaseImage,
    .GetPointer = SkinWindowGtk_GetPointer,
    .BeginMove = SkinWindowGtk_BeginMove,
    .BeginSize = SkinWindowGtk_BeginSize,
    .PointerMoved = SkinWindowGtk_PointerMoved,
    .PointerReleased = SkinWindowGtk_PointerReleased,
    .SetMinimumSize = SkinWindowGtk_SetMinimumSize,
    .CaptureContent = SkinWindowGtk_CaptureContent,
};

// The current values start equal to the start values, so a first step with a pointer that has not
// moved fires nothing.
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
  // A window the page may not move stays where it is.
  bool canMove = false;
  // A failed flag lookup is treated the same as a false flag.
  if (!SkinWindow_GetFlag(self->skinWindow, kSkinWindowFlagCanMove, &canMove) || !canMove) return;
  // Window (100, 50), grab at (300, 60) and pointer now at (310, 75) give (110, 65).
  int32_t x = self->startX + (pointerX - self->startPointX);
  int32_t y = self->startY + (pointerY - self->startPointY);
  if (x == self->currentX && y == self->currentY) return;
  self->currentX = x;
  self->currentY = y;
  // The page hears the move before GTK is asked to move the window.
  SkinWindow_FireMove(self->skinWindow, x, y);
  gtk_window_move(GTK_WINDOW(self->window), x, y);
}

// The content grows with the pointer (y grows downward on this platform), never below the
// window's minimum size.
void SkinWindowGtk_SizeStep(SkinWindowGtk* self, int32_t pointerX, int32_t pointerY) {
  // These defaults stand if SkinWindow_GetMinSize leaves them untouched.
  int32_t minWidth = 1;
  int32_t minHeight = 1;
  SkinWindow_GetMinSize(self->skinWindow, &minWidth, &minHeight);
  // Start size 400x300, pointer from (500, 400) to (450, 420) and minimum 320x200 give max(350,
  // 320) = 350 by max(320, 200) = 320.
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

// Maps the GtkWindow passed as user to its record and keeps a copy of the frame, so the engine's
// buffer can be reused once this returns.
bool SkinWindowGtk_ViewChange(void*, void* user, const void* pixels, int32_t size, int32_t width, int32_t height) {
  SkinWindowGtk* self = SkinWindowGtk_From(user);
  if (pixels == nullptr || width <= 0 || height <= 0) return false;
  // 64-bit arithmetic so that the size check cannot overflow: 40000 x 20000 x 4 is 3.2e9, beyond
  // int32.
  int64_t rowBytes = static_cast<int64_t>(width) * 4;
  // A 100x50 frame needs 100 * 4 * 50 = 20000 bytes, so a size of 19999 is refused.
  if (static_cast<int64_t>(size) < rowBytes * height) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Even a failed creation returns a surface object, which must be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  // Cairo requires a flush before the pixel data is written directly and a mark_dirty after, so
  // that it rereads the pixels.
  cairo_surface_flush(surface);
  unsigned char* target = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const auto* source = static_cast<const unsigned char*>(pixels);
  // Copied row by row because cairo's stride may be wider than width * 4; only rowBytes of each
  // target row are written.
  for (int32_t row = 0; row < height; row++) memcpy(target + row * stride, source + row * rowBytes, rowBytes);
  cairo_surface_mark_dirty(surface);
  // Only the latest frame is kept.
  if (self->frame != nullptr) cairo_surface_destroy(self->frame);
  self->frame = surface;
  // With the area gone the frame is still stored, but nothing is redrawn.
  if (self->area != nullptr) gtk_widget_queue_draw(self->area);
  SkinWindow_FireViewChange(self->skinWindow);
  return true;
}

bool SkinWindowGtk_SetContentWidget(NativeWindowHandle window, void* widget) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  if (widget == nullptr) {
    // Removing when no engine widget is present succeeds and does nothing.
    if (self->content == nullptr) return true;
    gtk_container_remove(GTK_CONTAINER(self->window), self->content);
    self->content = nullptr;
    return true;
  }
  if (self->closed || self->content != nullptr) return false;
  GtkWidget* view = GTK_WIDGET(widget);
  if (self->area != nullptr) {
    // Starts at -1 (unset); the area's request is copied over so that the engine's view keeps the
    // same minimum size.
    int width = -1;
    int height = -1;
    gtk_widget_get_size_request(self->area, &width, &height);
    gtk_widget_set_size_request(view, width, height);
    // The draw and input handlers go before the removal, which drops the last reference to the
    // area.
    g_signal_handlers_disconnect_by_data(self->area, self);
    gtk_container_remove(GTK_CONTAINER(self->window), self->area);
    self->area = nullptr;
  }
  gtk_container_add(GTK_CONTAINER(self->window), view);
  self->content = view;
  gtk_widget_show(view);
  // Takes over the focus the area had, since the area's key handlers no longer exist.
  gtk_widget_grab_focus(view);
  return true;
}

// The pointer is in screen coordinates, the same space as the root coordinates that Motion and
// ButtonRelease pass on.
bool SkinWindowGtk_BeginMove(NativeWindowHandle window, int32_t pointerX, int32_t pointerY) {
  SkinWindowGtk* self = SkinWindowGtk_From(window);
  // isResizing is not cleared here; if both are set, PointerMoved steps the move only.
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

// Called from SkinWindowGtk_Motion on every left-button drag and through the interface table; its
// result tells Motion whether the drag was consumed.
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
  // Returns false when neither a move nor a resize is under way.
  if (!self->isMoving && !self->isResizing) return false;
  if (self->isMoving) {
    // Receives the start point and the total offset: a grab at (300, 60) released at (310, 75)
    // gives (300, 60, 10, 15). A resize ends without any event.
    SkinWindow_FireEndMove(self->skinWindow, self->startPointX, self->startPointY, pointerX - self->startPointX,
                           pointerY - self->startPointY);
  }
  self->isMoving = false;
  self->isResizing = false;
  return true;
}

// Reads the flags that BeginMove, BeginSize and PointerReleased maintain.
bool SkinWindowGtk_IsMoving(NativeWindowHandle window) { return SkinWindowGtk_From(window)->isMoving; }
bool SkinWindowGtk_IsResizing(NativeWindowHandle window) { return SkinWindowGtk_From(window)->isResizing; }
