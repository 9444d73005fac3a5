// The GTK 3 back end of the native user interface: GtkWindow geometry and frames, GtkMessageDialog
// alerts, GtkMenu menus, the taskbar tile drawn with cairo as the window icon (and announced to
// docks as launcher-entry progress), GtkFileChooserNative panels, freedesktop notifications over
// the session bus and the progress window.
#include "core/linux/nativeui-gtk.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/gtk-api.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/platform.h"

namespace {

// Side in pixels that Gtk_TileGetSize reports for both the width and the height of the taskbar
// tile.
constexpr int32_t kTileSize = 128;
// Each synchronous call to the notification server waits at most this long, so a stalled server
// holds up NotifyShow, NotifyClose or the capability query for at most three seconds.
constexpr int kNotifyCallTimeoutMs = 3000;
// Bus name, object path and interface of the freedesktop notification server;
// Gtk_CallNotifications addresses every call with these three.
constexpr const char* kNotifyService = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyInterface = "org.freedesktop.Notifications";
// Interface of the Update signal that Gtk_AnnounceLauncherProgress broadcasts on the session bus.
constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
// Keys of the data the back end keeps on GTK objects.
constexpr const char* kMinimumWidthKey = "tarnwell-minimum-width";
// The minimum width and height are kept on the window object because Gtk_GetMinimumSize reads them
// back from there; a window that was never given them reads back 0 by 0.
constexpr const char* kMinimumHeightKey = "tarnwell-minimum-height";
// Set to 1 only when the window is not miniaturizable; a window without this key reports the
// minimise bit in its style mask, so a new window reports it by default.
constexpr const char* kMiniaturizableKey = "tarnwell-not-miniaturizable";
// Points to a heap int64_t owned by the item and freed with g_free when the item goes;
// GINT_TO_POINTER holds only an int, which cannot carry every 64-bit tag.
constexpr const char* kMenuTagKey = "tarnwell-menu-tag";
// The item's target window, stored without a reference; Gtk_MenuItemActivated and Gtk_MenuGetItem
// hand it back unchanged.
constexpr const char* kMenuTargetKey = "tarnwell-menu-target";
// The check state the program last set, kept apart from GTK's own active flag so that a click by
// the user cannot change what is shown (see Gtk_MenuItemActivated).
constexpr const char* kMenuStateKey = "tarnwell-menu-state";

// Set once gtk_init_check succeeds and never cleared, so a later Init skips loading and starting
// GTK but still tries to open the session bus.
bool g_gtkStarted = false;
// Owned connection, null when no bus is configured or connecting failed; every notification and
// launcher function returns early while it is null.
GDBusConnection* g_sessionBus = nullptr;
// Together with g_bodyMarkup this caches the server's GetCapabilities answer for Gtk_BodyMarkup;
// Gtk_Remove resets both, so the server is asked again after the next Init.
bool g_capabilitiesKnown = false;
bool g_bodyMarkup = false;
// What the docks were last told, so an unchanged tile is not announced again.
bool g_launcherAnnounced = false;
// With g_launcherProgress, the visibility and fraction last sent; they count only while
// g_launcherAnnounced is true.
bool g_launcherVisible = false;
double g_launcherProgress = 0;
// The application's cursor, owned here; Gtk_ApplyCursor releases the one it replaces.
GdkCursor* g_cursor = nullptr;
// Hot spot of the last system cursor, read by Gtk_SetImageCursor; setting an image cursor leaves
// it unchanged.
int g_cursorHotX = 0;
int g_cursorHotY = 0;
// Atomic so that NativeUIGtk_SetDialogHook may store on one thread while Gtk_RunAlert loads on
// another without a data race.
std::atomic<NativeUIGtkDialogHook> g_dialogHook{nullptr};
std::atomic<void*> g_dialogHookUser{nullptr};

// The handle must already be a GtkWindow; Gtk_ResolveWindow gives the toplevel window for a
// widget.
GtkWindow* Gtk_Window(NativeWindowHandle window) {
  return GTK_WINDOW(window);
}

GtkWidget* Gtk_Widget(NativeWindowHandle window) {
  return GTK_WIDGET(window);
}

// ---- Start and the session bus --------------------------------------------------------------

// Only a bus the session names is used: finding one otherwise may launch a bus of its own.
// Whether the variable is set to a text that is not empty.
bool Gtk_EnvironmentNames(const char* name) {
  // An unset variable and one set to the empty string both count as not named.
  char value[kPathMaxSize];
  return Platform_GetEnvironmentVariable(name, value, sizeof(value)) && value[0] != 0;
}

// Whether the user's runtime folder holds a socket of that name (a service's default address).
bool Gtk_RuntimeSocketExists(const char* name) {
  char folder[kPathMaxSize];
  // Without XDG_RUNTIME_DIR, or with it empty, no socket is looked for.
  if (!Platform_GetEnvironmentVariable("XDG_RUNTIME_DIR", folder, sizeof(folder)) || folder[0] == 0) return false;
  std::string socketPath = std::string(folder) + "/" + name;
  struct stat record {};
  // Only a socket counts: a regular file or folder of that name is ignored, while stat follows a
  // symbolic link to a socket.
  return stat(socketPath.c_str(), &record) == 0 && S_ISSOCK(record.st_mode);
}

bool Gtk_SessionBusConfigured() {
  // Example: with DBUS_SESSION_BUS_ADDRESS unset but $XDG_RUNTIME_DIR/bus a socket, the bus is
  // still opened.
  return Gtk_EnvironmentNames("DBUS_SESSION_BUS_ADDRESS") || Gtk_RuntimeSocketExists("bus");
}

void Gtk_OpenSessionBus() {
  // An open bus is kept, so Gtk_Init can call this on every start.
  if (g_sessionBus != nullptr || !Gtk_SessionBusConfigured()) return;
  GError* error = nullptr;
  g_sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_sessionBus == nullptr) {
    // The failure is only logged; notifications then report no service and launcher progress is
    // skipped.
    Log_Debug("No session bus: %s", error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
    return;
  }
  // A session bus that goes away must not take the program with it.
  g_dbus_connection_set_exit_on_close(g_sessionBus, FALSE);
}

// GDK opens only a display something names: X11's DISPLAY, Wayland's WAYLAND_DISPLAY or the
// compositor's default socket, Broadway through GDK_BACKEND. With none of them GTK is not even
// loaded, and the interface runs headless.
bool Gtk_DisplayNamed() {
  if (Gtk_EnvironmentNames("DISPLAY") || Gtk_EnvironmentNames("WAYLAND_DISPLAY")) return true;
  char backend[kPathMaxSize];
  // Any GDK_BACKEND that contains "broadway" counts, for example "broadway,x11".
  if (Platform_GetEnvironmentVariable("GDK_BACKEND", backend, sizeof(backend)) && strstr(backend, "broadway") != nullptr) {
    return true;
  }
  // The compositor's default socket name, for a session where WAYLAND_DISPLAY is unset.
  return Gtk_RuntimeSocketExists("wayland-0");
}

bool Gtk_Init() {
  if (!g_gtkStarted) {
    // The display check comes first so GtkApi_Load is not tried without a display; either failure
    // leaves g_gtkStarted false, so a later Init tries again.
    if (!Gtk_DisplayNamed() || !GtkApi_Load()) return false;
    // Numbers are read and written in the C locale everywhere in the core.
    gtk_disable_setlocale();
    // Without arguments GTK learns no program name; window classes, launchers and notifications
    // name the program by it.
    if (g_get_prgname() == nullptr) g_set_prgname(program_invocation_short_name);
    // A named display that cannot be opened still fails here, and the back end then reports that
    // it cannot run.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_gtkStarted = true;
  }
  // Runs on repeated starts too, so a bus closed by Gtk_Remove is opened again.
  Gtk_OpenSessionBus();
  return true;
}

void Gtk_Remove() {
  // GTK stays started: Remove releases the cursor and the bus and forgets the cached answers, but
  // not g_gtkStarted.
  if (g_cursor != nullptr) g_object_unref(g_cursor);
  g_cursor = nullptr;
  g_cursorHotX = g_cursorHotY = 0;
  g_clear_object(&g_sessionBus);
  g_capabilitiesKnown = false;
  g_bodyMarkup = false;
  // Clearing this makes the next TileDisplay announce even when visibility and fraction equal the
  // last values sent.
  g_launcherAnnounced = false;
}

// ---- Windows --------------------------------------------------------------------------------

NativeWindowHandle Gtk_ResolveWindow(NativeWindowHandle handle) {
  // Checked first because a GtkWindow is also a widget.
  if (GTK_IS_WINDOW(handle)) return handle;
  if (GTK_IS_WIDGET(handle)) {
    // The toplevel may be the widget itself or an ancestor that is not a window, as with a widget
    // in no window; those fall through.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(handle));
    if (GTK_IS_WINDOW(toplevel)) return toplevel;
  }
  // Handles that are not GTK widgets, or have no window above them, come back as given.
  return handle;
}

bool Gtk_GetTitle(NativeWindowHandle window, std::string* title) {
  // A window without a title reads as "", not as a failure.
  const char* text = gtk_window_get_title(Gtk_Window(window));
  title->assign(text != nullptr ? text : "");
  return true;
}

bool Gtk_SetTitle(NativeWindowHandle window, const char* title) {
  gtk_window_set_title(Gtk_Window(window), title);
  return true;
}

bool Gtk_GetFrame(NativeWindowHandle window, NativeRect* frame) {
  GdkWindow* platformWindow = gtk_widget_get_window(Gtk_Widget(window));
  // Once realized, GDK reports the frame in root coordinates with the window manager's decorations
  // included.
  if (platformWindow != nullptr && gtk_widget_get_realized(Gtk_Widget(window))) {
    GdkRectangle extents{};
    gdk_window_get_frame_extents(platformWindow, &extents);
    *frame = {extents.x, extents.y, extents.width, extents.height};
    return true;
  }
  // Not on screen yet: the frame is what the window will ask for.
  int x = 0, y = 0, width = 0, height = 0;
  // Before realization only the requested position and size are known; no decorations are
  // included, so the frame equals that size.
  gtk_window_get_position(Gtk_Window(window), &x, &y);
  gtk_window_get_size(Gtk_Window(window), &width, &height);
  *frame = {x, y, width, height};
  return true;
}

bool Gtk_GetContentSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  int contentWidth = 0, contentHeight = 0;
  // Always true here: the size GTK keeps for the window is taken as the content size.
  gtk_window_get_size(Gtk_Window(window), &contentWidth, &contentHeight);
  *width = contentWidth;
  *height = contentHeight;
  return true;
}

GdkMonitor* Gtk_MonitorOf(NativeWindowHandle window) {
  GdkDisplay* display = gtk_widget_get_display(Gtk_Widget(window));
  GdkWindow* platformWindow = gtk_widget_get_window(Gtk_Widget(window));
  // A realized window is matched by its GdkWindow; an unrealized one by the monitor at its
  // requested top left point.
  if (platformWindow != nullptr) return gdk_display_get_monitor_at_window(display, platformWindow);
  int x = 0, y = 0;
  gtk_window_get_position(Gtk_Window(window), &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

bool Gtk_GetScreenSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  GdkMonitor* monitor = Gtk_MonitorOf(window);
  // No monitor is the header's "on no screen" case.
  if (monitor == nullptr) return false;
  GdkRectangle geometry{};
  // The whole monitor's geometry is used, not its work area, so panels are counted in.
  gdk_monitor_get_geometry(monitor, &geometry);
  *width = geometry.width;
  *height = geometry.height;
  return true;
}

bool Gtk_SetFrameOrigin(NativeWindowHandle window, int32_t x, int32_t y) {
  // With the default north-west gravity GTK places the frame's top left corner.
  gtk_window_move(Gtk_Window(window), x, y);
  return true;
}

bool Gtk_SetFrame(NativeWindowHandle window, const NativeRect* frame) {
  NativeRect current{};
  // Frame and size are read before resizing so that their difference gives the size of the
  // decorations.
  Gtk_GetFrame(window, &current);
  int contentWidth = 0, contentHeight = 0;
  gtk_window_get_size(Gtk_Window(window), &contentWidth, &contentHeight);
  // GTK sizes the content; the decorations keep their size around it.
  int width = std::max(1, frame->width - (current.width - contentWidth));
  int height = std::max(1, frame->height - (current.height - contentHeight));
  gtk_window_resize(Gtk_Window(window), width, height);
  // The requested position is the frame's top left corner, as in Gtk_SetFrameOrigin.
  gtk_window_move(Gtk_Window(window), frame->x, frame->y);
  return true;
}

bool Gtk_CenterOnScreen(NativeWindowHandle window) {
  GdkMonitor* monitor = Gtk_MonitorOf(window);
  // Without a monitor nothing moves, yet the call counts as done.
  if (monitor == nullptr) return true;
  GdkRectangle screen{};
  gdk_monitor_get_geometry(monitor, &screen);
  NativeRect frame{};
  Gtk_GetFrame(window, &frame);
  // The monitor's origin is added so that a window centres on its own monitor. Example: a monitor
  // at x 1920 and 1920 wide with a frame 800 wide gives x = 1920 + 560 = 2480; a frame larger than
  // the monitor gives an origin above or left of it.
  gtk_window_move(Gtk_Window(window), screen.x + (screen.width - frame.width) / 2,
                  screen.y + (screen.height - frame.height) / 2);
  return true;
}

bool Gtk_GetFrameInsets(NativeWindowHandle window, uint32_t styleMask, int32_t* widthDelta, int32_t* heightDelta) {
  *widthDelta = 0;
  *heightDelta = 0;
  GdkWindow* platformWindow = gtk_widget_get_window(Gtk_Widget(window));
  // Only a titled window gets decorations from the window manager, and only a window on screen
  // knows how large they are.
  if ((styleMask & kNativeStyleTitled) == 0 || platformWindow == nullptr) return true;
  GdkRectangle extents{};
  gdk_window_get_frame_extents(platformWindow, &extents);
  *widthDelta = std::max(0, extents.width - gdk_window_get_width(platformWindow));
  *heightDelta = std::max(0, extents.height - gdk_window_get_height(platformWindow));
  return true;
}

bool Gtk_HasTitleBar(NativeWindowHandle window) {
  // The decorated flag also gives the Titled bit in Gtk_GetStyleMask, so both always agree.
  return gtk_window_get_decorated(Gtk_Window(window));
}

// Values missing on the object read as null, which GPOINTER_TO_INT turns into 0.
bool Gtk_GetMinimumSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  *width = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kMinimumWidthKey));
  *height = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kMinimumHeightKey));
  return true;
}

bool Gtk_SetMinimumSize(NativeWindowHandle window, int32_t width, int32_t height) {
  // Stored on the object because Gtk_GetMinimumSize reads the values from there, not from GTK.
  g_object_set_data(G_OBJECT(window), kMinimumWidthKey, GINT_TO_POINTER(width));
  g_object_set_data(G_OBJECT(window), kMinimumHeightKey, GINT_TO_POINTER(height));
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  // Only the minimum-size hint is flagged, so the other zeroed fields are ignored; a null geometry
  // widget applies the hint to the whole window.
  gtk_window_set_geometry_hints(Gtk_Window(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  return true;
}

uint32_t Gtk_GetStyleMask(NativeWindowHandle window) {
  GtkWindow* gtkWindow = Gtk_Window(window);
  uint32_t mask = 0;
  if (gtk_window_get_decorated(gtkWindow)) mask |= kNativeStyleTitled;
  if (gtk_window_get_deletable(gtkWindow)) mask |= kNativeStyleClosable;
  // The key's absence means miniaturizable, matching Gtk_SetStyleMask, which removes the key when
  // the bit is set.
  if (g_object_get_data(G_OBJECT(window), kMiniaturizableKey) == nullptr) mask |= kNativeStyleMiniaturizable;
  if (gtk_window_get_resizable(gtkWindow)) mask |= kNativeStyleResizable;
  return mask;
}

bool Gtk_SetStyleMask(NativeWindowHandle window, uint32_t mask) {
  GtkWindow* gtkWindow = Gtk_Window(window);
  // Each bit maps to one GTK property except Miniaturizable, which is only remembered.
  gtk_window_set_decorated(gtkWindow, (mask & kNativeStyleTitled) != 0);
  gtk_window_set_deletable(gtkWindow, (mask & kNativeStyleClosable) != 0);
  // GTK has no switch for the minimise control; the flag is kept so the mask reads back.
  g_object_set_data(G_OBJECT(window), kMiniaturizableKey,
                    (mask & kNativeStyleMiniaturizable) != 0 ? nullptr : GINT_TO_POINTER(1));
  // Resizable also decides whether the user can drag the window's edges.
  gtk_window_set_resizable(gtkWindow, (mask & kNativeStyleResizable) != 0);
  return true;
}

bool Gtk_SetClearBackground(NativeWindowHandle window, bool clear) {
  GtkWidget* widget = Gtk_Widget(window);
  // A window that paints itself shows through where it paints nothing; a window's visual can only
  // change before it is on screen. Shadows belong to the window manager here.
  gtk_widget_set_app_paintable(widget, clear);
  // Only an unrealized window gets the RGBA visual; on a realized one, and when clear is false,
  // the visual stays as it is.
  if (clear && !gtk_widget_get_realized(widget)) {
    // Null when the screen has no RGBA visual, and the default visual then stays.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
  }
  // Redraw so that the changed background shows at once.
  gtk_widget_queue_draw(widget);
  return true;
}

bool Gtk_Show(NativeWindowHandle window) {
  // Show maps the window; present then raises it and asks for focus.
  gtk_widget_show(Gtk_Widget(window));
  gtk_window_present(Gtk_Window(window));
  return true;
}

bool Gtk_Hide(NativeWindowHandle window) {
  gtk_widget_hide(Gtk_Widget(window));
  return true;
}

bool Gtk_Close(NativeWindowHandle window) {
  // Acts as if the close button were pressed, so delete-event handlers run and may keep the window
  // open.
  gtk_window_close(Gtk_Window(window));
  return true;
}

bool Gtk_Minimize(NativeWindowHandle window) {
  // Iconifying is a request to the window manager; Gtk_IsMinimized reads GDK's state, which
  // follows only when the manager answers.
  gtk_window_iconify(Gtk_Window(window));
  return true;
}

bool Gtk_IsMinimized(NativeWindowHandle window) {
  GdkWindow* platformWindow = gtk_widget_get_window(Gtk_Widget(window));
  // A window that has no GdkWindow yet never counts as minimised.
  return platformWindow != nullptr && (gdk_window_get_state(platformWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool Gtk_Restore(NativeWindowHandle window) {
  gtk_window_deiconify(Gtk_Window(window));
  return true;
}

bool Gtk_Zoom(NativeWindowHandle window) {
  // Zoom toggles: a maximized window is restored and any other window is maximized.
  if (gtk_window_is_maximized(Gtk_Window(window))) {
    gtk_window_unmaximize(Gtk_Window(window));
  } else {
    gtk_window_maximize(Gtk_Window(window));
  }
  return true;
}

bool Gtk_IsZoomed(NativeWindowHandle window) {
  return gtk_window_is_maximized(Gtk_Window(window));
}

bool Gtk_IsVisible(NativeWindowHandle window) {
  // A minimised window still counts as visible to GTK, so it is excluded here.
  return gtk_widget_get_visible(Gtk_Widget(window)) && !Gtk_IsMinimized(window);
}

// ---- Images and the cursor ------------------------------------------------------------------

NativeImage Gtk_RetainImage(NativeImage image) {
  // Adds a reference and returns the same object; images are GObjects, and GdkPixbufs where the
  // tile and icon code read them.
  return g_object_ref(G_OBJECT(image));
}

void Gtk_ReleaseImage(NativeImage image) {
  g_object_unref(G_OBJECT(image));
}

// Null clears the default icon list, so windows without an icon of their own show none.
bool Gtk_SetApplicationIcon(NativeImage image) {
  if (image != nullptr) {
    // Becomes the default icon of every window without its own; Gtk_TileDisplay sets the same
    // default, so the later call wins.
    gtk_window_set_default_icon(GDK_PIXBUF(image));
  } else {
    gtk_window_set_default_icon_list(nullptr);
  }
  return true;
}

// The cursor belongs to the application, not to one window: every window gets it.
void Gtk_ApplyCursor(GdkCursor* cursor) {
  // Takes over the caller's cursor reference and drops the reference to the old cursor.
  if (g_cursor != nullptr) g_object_unref(g_cursor);
  g_cursor = cursor;
  // Only toplevels that already have a GdkWindow are updated; the rest are skipped.
  GList* windows = gtk_window_list_toplevels();
  for (GList* entry = windows; entry != nullptr; entry = entry->next) {
    GdkWindow* platformWindow = gtk_widget_get_window(GTK_WIDGET(entry->data));
    if (platformWindow != nullptr) gdk_window_set_cursor(platformWindow, cursor);
  }
  // The list holds no references of its own, so only the list itself is freed.
  g_list_free(windows);
}

bool Gtk_SetSystemCursor(const char* name) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GdkCursor* cursor = gdk_cursor_new_from_name(display, name);
  if (cursor == nullptr) return false;
  double hotX = 0, hotY = 0;
  // The surface is fetched only to learn the hot spot, and released at once.
  cairo_surface_t* surface = gdk_cursor_get_surface(cursor, &hotX, &hotY);
  if (surface != nullptr) cairo_surface_destroy(surface);
  // Fractional hot spots are truncated to whole pixels.
  g_cursorHotX = static_cast<int>(hotX);
  g_cursorHotY = static_cast<int>(hotY);
  Gtk_ApplyCursor(cursor);
  return true;
}

bool Gtk_SetImageCursor(const char* path) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  // A file that gdk-pixbuf cannot read gives false; the error text is not collected.
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path, nullptr);
  if (image == nullptr) return false;
  // The last system cursor's hot spot is clamped into the image. Example: (20, 4) with a 16 by 16
  // image gives (15, 4); an image with no pixels gives (0, 0).
  int hotX = std::clamp(g_cursorHotX, 0, std::max(0, gdk_pixbuf_get_width(image) - 1));
  int hotY = std::clamp(g_cursorHotY, 0, std::max(0, gdk_pixbuf_get_height(image) - 1));
  GdkCursor* cursor = gdk_cursor_new_from_pixbuf(display, image, hotX, hotY);
  // The caller's reference is dropped whether or not the cursor was made.
  g_object_unref(image);
  if (cursor == nullptr) return false;
  Gtk_ApplyCursor(cursor);
  return true;
}

// ---- Alerts ---------------------------------------------------------------------------------

gboolean Gtk_RunDialogHook(gpointer dialog) {
  // Runs from an idle callback inside the dialog's own loop, so the hook receives the dialog while
  // it is running.
  NativeUIGtkDialogHook hook = g_dialogHook.load();
  if (hook != nullptr) hook(dialog, g_dialogHookUser.load());
  // Removing the source makes the hook run once for each alert.
  return G_SOURCE_REMOVE;
}

int32_t Gtk_RunAlert(const NativeAlertRequest* request) {
  // Any style other than Critical and Warning, Informational included, shows as information.
  GtkMessageType type = request->style == kNativeAlertStyleCritical  ? GTK_MESSAGE_ERROR
                        : request->style == kNativeAlertStyleWarning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
  // "%s" keeps both texts plain: markup characters show as they are written.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request->messageText);
  if (request->informativeText[0] != 0) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request->informativeText);
  }
  // Responses count up from kNativeAlertFirstButton in the order default, cancel, other; for
  // example, the second of three buttons answers kNativeAlertFirstButton + 1.
  for (int32_t index = 0; index < request->buttonCount; index++) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request->buttons[index], kNativeAlertFirstButton + index);
  }
  // Without buttons a single OK button answers as the first button.
  if (request->buttonCount == 0) gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", kNativeAlertFirstButton);
  // Enter activates the first button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kNativeAlertFirstButton);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Queued before gtk_dialog_run so that it fires from the dialog's nested loop.
  if (g_dialogHook.load() != nullptr) g_idle_add(Gtk_RunDialogHook, dialog);
  // Blocks in a nested main loop until a response comes.
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // GTK's own responses (the window closed, Escape) are below zero: no button was pressed.
  return response >= kNativeAlertFirstButton ? response : 0;
}

// ---- Menus ----------------------------------------------------------------------------------

void Gtk_MenuItemActivated(GtkMenuItem* item, gpointer);

// Setting a check item's mark activates the item inside GTK; that must not count as a choice.
void Gtk_SetCheckMark(GtkWidget* item, bool on) {
  // The state is stored for every item, separators and submenu items too, so MenuSetItemState
  // works on any index; only check items show a mark.
  g_object_set_data(G_OBJECT(item), kMenuStateKey, on ? GINT_TO_POINTER(1) : nullptr);
  if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
  // Blocks only handlers connected with Gtk_MenuItemActivated; when none is connected yet, as in
  // MenuAddItem before g_signal_connect, the count is 0 and nothing is unblocked.
  gulong blocked = g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                   reinterpret_cast<gpointer>(Gtk_MenuItemActivated), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on);
  if (blocked != 0) {
    g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(Gtk_MenuItemActivated), nullptr);
  }
}

void Gtk_MenuItemActivated(GtkMenuItem* item, gpointer) {
  // A check item toggles itself when chosen; its mark follows NativeWindow_SetMenuSelected only.
  Gtk_SetCheckMark(GTK_WIDGET(item), g_object_get_data(G_OBJECT(item), kMenuStateKey) != nullptr);
  auto* tag = static_cast<int64_t*>(g_object_get_data(G_OBJECT(item), kMenuTagKey));
  // An item without a tag passes 0; a null target is passed as it is.
  NativeWindow_DockMenuAction(g_object_get_data(G_OBJECT(item), kMenuTargetKey), tag != nullptr ? *tag : 0);
}

// The title is not used: a GtkMenu shows none.
NativeMenu Gtk_MenuCreate(const char*) {
  // A menu belongs to its own popup window; the reference taken here is the caller's.
  return g_object_ref_sink(gtk_menu_new());
}

void Gtk_MenuRelease(NativeMenu menu) {
  // Destroying detaches the menu and its items, and the unref then drops the caller's reference.
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

GtkWidget* Gtk_MenuItemAt(NativeMenu menu, int32_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  // A negative index turns into a very large guint, so it reads null like any index past the end,
  // and the callers return false.
  auto* item = static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  return item;
}

bool Gtk_MenuAddItem(NativeMenu menu, const NativeMenuItemRequest* request) {
  GtkWidget* item = nullptr;
  switch (request->kind) {
    case kNativeMenuItemSeparator:
      item = gtk_separator_menu_item_new();
      break;
    case kNativeMenuItemSubmenu:
      item = gtk_menu_item_new_with_label(request->text);
      // GTK attaches the submenu to the item, and the unref then drops the reference the caller
      // handed over.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), GTK_WIDGET(request->submenu));
      // The item now holds the submenu (it is destroyed with the item).
      g_object_unref(request->submenu);
      break;
    case kNativeMenuItemPlain:
      // Plain items are check items so that a state can show; unchecked, they look like plain
      // items.
      item = gtk_check_menu_item_new_with_label(request->text);
      // The mark is set before the handler is connected, so nothing needs blocking here.
      Gtk_SetCheckMark(item, request->checked);
      g_signal_connect(item, "activate", G_CALLBACK(Gtk_MenuItemActivated), nullptr);
      break;
  }
  // Every kind of item gets a tag, separators included, so Gtk_MenuGetItem reads one at any index.
  auto* tag = g_new(int64_t, 1);
  *tag = request->tag;
  g_object_set_data_full(G_OBJECT(item), kMenuTagKey, tag, g_free);
  g_object_set_data(G_OBJECT(item), kMenuTargetKey, request->target);
  // Items are appended, so indexes follow the order in which they were added.
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  // A new item stays hidden in the menu until it is shown.
  gtk_widget_show(item);
  return true;
}

int32_t Gtk_MenuGetItemCount(NativeMenu menu) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  int32_t count = static_cast<int32_t>(g_list_length(children));
  g_list_free(children);
  return count;
}

bool Gtk_MenuGetItem(NativeMenu menu, int32_t index, NativeMenuItemInfo* info) {
  GtkWidget* item = Gtk_MenuItemAt(menu, index);
  if (item == nullptr) return false;
  auto* tag = static_cast<int64_t*>(g_object_get_data(G_OBJECT(item), kMenuTagKey));
  info->tag = tag != nullptr ? *tag : 0;
  info->target = g_object_get_data(G_OBJECT(item), kMenuTargetKey);
  // The submenu is returned borrowed: no reference is added for the caller.
  info->submenu = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
  return true;
}

bool Gtk_MenuSetItemState(NativeMenu menu, int32_t index, bool on) {
  GtkWidget* item = Gtk_MenuItemAt(menu, index);
  if (item == nullptr) return false;
  Gtk_SetCheckMark(item, on);
  return true;
}

bool Gtk_MenuRemoveItem(NativeMenu menu, int32_t index) {
  GtkWidget* item = Gtk_MenuItemAt(menu, index);
  if (item == nullptr) return false;
  // Destroying the item removes it from the menu, and the items after it move down one index.
  gtk_widget_destroy(item);
  return true;
}

// ---- The taskbar tile -----------------------------------------------------------------------

// The views draw from the bottom left; cairo's surface starts at the top left.
struct CairoTile {
  // Drawing context with its height, used to turn the views' bottom-left coordinates into cairo's
  // top-left ones.
  cairo_t* cairo;
  double height;
};

void Cairo_Rectangle(CairoTile* tile, const NativeDockRect* rect) {
  // Example: on a tile 128 high, a rectangle at y 0 that is 20 high starts at cairo y 108.
  cairo_rectangle(tile->cairo, rect->x, tile->height - rect->y - rect->height, rect->width, rect->height);
}

void Cairo_SaveState(void* context) {
  cairo_save(static_cast<CairoTile*>(context)->cairo);
}

void Cairo_RestoreState(void* context) {
  cairo_restore(static_cast<CairoTile*>(context)->cairo);
}

void Cairo_ClipToRect(void* context, const NativeDockRect* rect) {
  auto* tile = static_cast<CairoTile*>(context);
  Cairo_Rectangle(tile, rect);
  cairo_clip(tile->cairo);
}

// colors runs parallel to rects: rects[i] is filled with colors[i].
void Cairo_FillRects(void* context, const NativeDockRect* rects, const NativeDockColor* colors, int32_t count) {
  auto* tile = static_cast<CairoTile*>(context);
  for (int32_t index = 0; index < count; index++) {
    const NativeDockColor& color = colors[index];
    cairo_set_source_rgba(tile->cairo, color.red, color.green, color.blue, color.alpha);
    Cairo_Rectangle(tile, &rects[index]);
    cairo_fill(tile->cairo);
  }
}

void Cairo_FillPath(void* context, const NativeDockPoint* points, int32_t count, const NativeDockColor* color) {
  auto* tile = static_cast<CairoTile*>(context);
  // With no points nothing is drawn; other points are flipped like rectangles and the path is
  // closed back to the first point.
  if (count == 0) return;
  cairo_move_to(tile->cairo, points[0].x, tile->height - points[0].y);
  for (int32_t index = 1; index < count; index++) {
    cairo_line_to(tile->cairo, points[index].x, tile->height - points[index].y);
  }
  cairo_close_path(tile->cairo);
  cairo_set_source_rgba(tile->cairo, color->red, color->green, color->blue, color->alpha);
  cairo_fill(tile->cairo);
}

void Cairo_DrawImage(void* context, NativeImage image, const NativeDockRect* rect) {
  auto* tile = static_cast<CairoTile*>(context);
  GdkPixbuf* pixbuf = GDK_PIXBUF(image);
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  if (width <= 0 || height <= 0) return;
  cairo_save(tile->cairo);
  // Moves to the rectangle's top left in cairo space, then scales the image's pixels to the
  // rectangle's size.
  cairo_translate(tile->cairo, rect->x, tile->height - rect->y - rect->height);
  cairo_scale(tile->cairo, rect->width / width, rect->height / height);
  gdk_cairo_set_source_pixbuf(tile->cairo, pixbuf, 0, 0);
  // OVER blends the image onto what is already drawn below it.
  cairo_set_operator(tile->cairo, CAIRO_OPERATOR_OVER);
  cairo_paint(tile->cairo);
  cairo_restore(tile->cairo);
}

// Passed to NativeDockTileView_DrawRect, which calls these functions with the CairoTile as their
// context.
constexpr NativeDockPainterVptr kCairoPainter = {
    .SaveState = Cairo_SaveState,
    .RestoreState = Cairo_RestoreState,
    .ClipToRect = Cairo_ClipToRect,
    .FillRects = Cairo_FillRects,
    .FillPath = Cairo_FillPath,
    .DrawImage = Cairo_DrawImage,
};

std::string Gtk_DesktopEntryId() {
  // The program name from Gtk_Init, or the invocation name when it has none; for example a program
  // named foo gives "foo.desktop".
  const char* name = g_get_prgname();
  if (name == nullptr || name[0] == 0) name = program_invocation_short_name;
  return std::string(name) + ".desktop";
}

// Docks that listen (com.canonical.Unity.LauncherEntry) show the bar on the launcher; they have no
// stripes, so work of unknown length shows as an empty bar.
void Gtk_AnnounceLauncherProgress(int32_t progress) {
  if (g_sessionBus == nullptr) return;
  // -1 or more shows the bar and anything below hides it. Example: 42 gives 0.42, -1 (unknown
  // length) shows an empty bar, -2 hides it.
  bool visible = progress >= -1;
  double fraction = progress > 0 ? progress / 100.0 : 0.0;
  // An unchanged tile sends nothing; the exact comparison holds because the same percentage always
  // gives the same fraction.
  if (g_launcherAnnounced && visible == g_launcherVisible && fraction == g_launcherProgress) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  std::string uri = "application://" + Gtk_DesktopEntryId();
  GError* error = nullptr;
  // No destination, so the signal goes to every listener on the bus.
  if (!g_dbus_connection_emit_signal(g_sessionBus, nullptr, kNativeUIGtkLauncherEntryPath, kLauncherEntryInterface,
                                     "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), &error)) {
    Log_Debug("Launcher progress not announced: %s", error->message);
    g_clear_error(&error);
    return;
  }
  // Flushed so that the signal leaves now rather than when the main loop next runs.
  g_dbus_connection_flush(g_sessionBus, nullptr, nullptr, nullptr);
  // Recorded only after a successful emit, so a failed announcement is tried again on the next
  // TileDisplay.
  g_launcherAnnounced = true;
  g_launcherVisible = visible;
  g_launcherProgress = fraction;
}

bool Gtk_TileGetSize(int32_t* width, int32_t* height) {
  *width = kTileSize;
  *height = kTileSize;
  return true;
}

bool Gtk_TileDisplay(NativeDockTileView* view, NativeImage applicationIcon) {
  // A new ARGB32 surface starts fully transparent, so anything the view leaves undrawn stays
  // clear.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, view->Width, view->Height);
  CairoTile tile = {cairo_create(surface), static_cast<double>(view->Height)};
  NativeDockTileView_DrawRect(view, applicationIcon, &kCairoPainter, &tile);
  // The context is destroyed and the surface flushed before its pixels are copied into the pixbuf.
  cairo_destroy(tile.cairo);
  cairo_surface_flush(surface);
  GdkPixbuf* image = gdk_pixbuf_get_from_surface(surface, 0, 0, view->Width, view->Height);
  cairo_surface_destroy(surface);
  if (image != nullptr) {
    // The tile becomes the default icon of every window without its own.
    gtk_window_set_default_icon(image);
    g_object_unref(image);
  }
  // Announced even when no pixbuf could be made.
  Gtk_AnnounceLauncherProgress(view->Progress);
  return true;
}

// ---- File panels ----------------------------------------------------------------------------

bool Gtk_RunFilePanel(const NativeFilePanelRequest* request, std::string* chosen) {
  // Open is used for every kind other than Save and Folder.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request->kind == kNativeFilePanelSave) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (request->kind == kNativeFilePanelFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  // A parent that is not a GtkWindow is not passed on.
  GtkWindow* parent = request->parent != nullptr && GTK_IS_WINDOW(request->parent) ? GTK_WINDOW(request->parent)
                                                                                    : nullptr;
  // An empty title passes null, so GTK chooses its own.
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(request->title[0] != 0 ? request->title : nullptr,
                                                            parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  gtk_file_chooser_set_select_multiple(chooser, request->allowsMultipleSelection);
  // The create-folder setting reaches only save and folder panels.
  if (action != GTK_FILE_CHOOSER_ACTION_OPEN) {
    gtk_file_chooser_set_create_folders(chooser, request->canCreateDirectories);
  }
  // A save panel asks before replacing an existing file.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request->directory[0] != 0) gtk_file_chooser_set_current_folder(chooser, request->directory);
  if (request->name[0] != 0) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(chooser, request->name);
    } else if (action == GTK_FILE_CHOOSER_ACTION_OPEN && request->directory[0] != 0) {
      std::string startFile = std::string(request->directory) + "/" + request->name;
      gtk_file_chooser_select_filename(chooser, startFile.c_str());
    }
  }
  // GTK_NATIVE_DIALOG is an inline function of GTK's header, which would call the library directly.
  auto* dialog = G_TYPE_CHECK_INSTANCE_CAST(panel, gtk_native_dialog_get_type(), GtkNativeDialog);
  gtk_native_dialog_set_modal(dialog, TRUE);
  // Cancelling or closing the panel gives false.
  bool confirmed = gtk_native_dialog_run(dialog) == GTK_RESPONSE_ACCEPT;
  if (confirmed) {
    char* path = gtk_file_chooser_get_filename(chooser);
    // An accepted choice without a local path still gives false.
    confirmed = path != nullptr;
    if (path != nullptr) {
      char resolved[kPathMaxSize];
      // When following the link fails, the path is kept as it was chosen.
      if (request->resolvesAliases && Path_FollowLink(path, resolved, sizeof(resolved))) {
        chosen->assign(resolved);
      } else {
        chosen->assign(path);
      }
      g_free(path);
    }
  }
  g_object_unref(panel);
  return confirmed;
}

// ---- Notifications --------------------------------------------------------------------------

GVariant* Gtk_CallNotifications(const char* method, GVariant* parameters, const GVariantType* replyType,
                                GError** error) {
  // Blocks for up to kNotifyCallTimeoutMs; returns null with error set on failure, or with nothing
  // set when error is null.
  return g_dbus_connection_call_sync(g_sessionBus, kNotifyService, kNotifyPath, kNotifyInterface, method,
                                     parameters, replyType, G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr,
                                     error);
}

// Whether the server reads markup in bodies; asked once per session.
bool Gtk_BodyMarkup() {
  if (g_capabilitiesKnown) return g_bodyMarkup;
  // Marked known before the call, so a failed query is not repeated until Gtk_Remove.
  g_capabilitiesKnown = true;
  GVariant* reply = Gtk_CallNotifications("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), nullptr);
  if (reply == nullptr) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const char* capability = nullptr;
  // "&s" borrows each string from the reply without copying it.
  while (g_variant_iter_loop(capabilities, "&s", &capability)) {
    if (strcmp(capability, "body-markup") == 0) g_bodyMarkup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return g_bodyMarkup;
}

bool Gtk_NotifyAvailable() {
  // Only the bus is checked; a bus without a server shows up when Gtk_NotifyShow fails.
  return g_sessionBus != nullptr;
}

int32_t Gtk_NotifyAuthorizationStatus() {
  // Desktop notification servers ask nobody for permission.
  return kNativeNotifyAuthorized;
}

bool Gtk_NotifyRequestAuthorization(bool* granted, int64_t* error) {
  *granted = g_sessionBus != nullptr;
  *error = 0;
  return true;
}

const char* Gtk_NotifyIcon(const NativeNotifyContent* content) {
  // An empty icon name leaves the icon to the server; names are matched exactly, so "error" falls
  // to the information icon.
  if (content->category == nullptr) return "";
  if (strcmp(content->category, "Error") == 0) return "dialog-error";
  if (strcmp(content->category, "Warning") == 0) return "dialog-warning";
  return "dialog-information";
}

int32_t Gtk_NotifyShow(const NativeNotifyContent* content, uint32_t replacesId, uint32_t* shownId, int64_t* code) {
  *shownId = 0;
  *code = 0;
  if (g_sessionBus == nullptr) return kNativeNotifyUnavailable;
  // Servers have no subtitle: it leads the body.
  std::string body = content->subtitle != nullptr ? std::string(content->subtitle) + "\n" + content->body
                                                  : std::string(content->body);
  if (Gtk_BodyMarkup()) {
    // Escaped so that characters such as & and < show as written on a server that reads markup.
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Active notifications are sent as critical (2), all others as normal (1).
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(content->active ? 2 : 1));
  // Only the critical sound names a sound; None and Default leave it to the server.
  if (content->sound == kNativeNotifySoundCritical) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("dialog-error"));
  }
  std::string desktopEntry = Gtk_DesktopEntryId();
  // Strips ".desktop"; for example "foo.desktop" gives "foo".
  desktopEntry.resize(desktopEntry.size() - strlen(".desktop"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktopEntry.c_str()));
  const char* applicationName = g_get_application_name() != nullptr ? g_get_application_name() : "";
  // Arguments in the order of Notify: application name, replaced id, icon, title, body, no
  // actions, hints, and -1 for the server's own expiry time.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", applicationName, replacesId, Gtk_NotifyIcon(content),
                                       content->title, body.c_str(), nullptr, &hints, -1);
  GError* error = nullptr;
  GVariant* reply = Gtk_CallNotifications("Notify", parameters, G_VARIANT_TYPE("(u)"), &error);
  if (reply == nullptr) {
    // Both errors mean nothing serves the name, which counts as no service rather than a refusal.
    bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    Log_Debug("Notification not shown: %s", error->message);
    *code = error->code;
    g_clear_error(&error);
    return missing ? kNativeNotifyUnavailable : kNativeNotifyFailed;
  }
  // The server's id, which a later call can pass as replacesId or to Gtk_NotifyClose.
  g_variant_get(reply, "(u)", shownId);
  g_variant_unref(reply);
  return kNativeNotifyShown;
}

bool Gtk_NotifyClose(uint32_t shownId) {
  if (g_sessionBus == nullptr) return false;
  GError* error = nullptr;
  // A null reply type accepts whatever reply the server sends.
  GVariant* reply = Gtk_CallNotifications("CloseNotification", g_variant_new("(u)", shownId), nullptr, &error);
  if (reply == nullptr) {
    Log_Debug("Notification %u not withdrawn: %s", shownId, error->message);
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// ---- The progress window --------------------------------------------------------------------

struct GtkProgressWindow {
  GtkWidget* window;
  GtkWidget* bar;
};

void* Gtk_ProgressCreate(const char* title, const char* text, const NativeProgressLayout* layout) {
  // The returned pointer owns this struct until Gtk_ProgressDestroy deletes it.
  auto* progress = new GtkProgressWindow();
  progress->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(progress->window);
  gtk_window_set_title(window, title);
  // A title bar and nothing else: no close, minimise or resize controls.
  gtk_window_set_deletable(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  // Marked not miniaturizable so that Gtk_GetStyleMask reports the window without the minimise
  // bit.
  g_object_set_data(G_OBJECT(window), kMiniaturizableKey, GINT_TO_POINTER(1));

  // GtkFixed puts each child at the layout's exact coordinates.
  GtkWidget* content = gtk_fixed_new();
  gtk_widget_set_size_request(content, layout->contentWidth, layout->contentHeight);
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Text wider than the layout's width is cut with an ellipsis at the end.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_size_request(label, layout->text.width, layout->text.height);
  gtk_fixed_put(GTK_FIXED(content), label, layout->text.x, layout->text.y);
  progress->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress->bar), 0.0);
  gtk_widget_set_size_request(progress->bar, layout->bar.width, layout->bar.height);
  gtk_fixed_put(GTK_FIXED(content), progress->bar, layout->bar.x, layout->bar.y);
  gtk_container_add(GTK_CONTAINER(window), content);

  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_show_all(progress->window);
  gtk_window_present(window);
  return progress;
}

bool Gtk_ProgressSetFraction(void* handle, double fraction) {
  auto* progress = static_cast<GtkProgressWindow*>(handle);
  // Example: 1.3 shows as 1.0 and -0.2 as 0.0.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress->bar), std::clamp(fraction, 0.0, 1.0));
  return true;
}

void Gtk_ProgressDestroy(void* handle) {
  auto* progress = static_cast<GtkProgressWindow*>(handle);
  // Destroying the window also destroys the bar and label, after which the struct is freed.
  gtk_widget_destroy(progress->window);
  delete progress;
}

bool Gtk_PumpOneEvent() {
  if (!gtk_events_pending()) return false;
  // FALSE means it does not block: at most one pending event is dispatched.
  gtk_main_iteration_do(FALSE);
  return true;
}

}  // namespace

bool NativeUIGtk_SetDialogHook(NativeUIGtkDialogHook hook, void* user) {
  // The user pointer is stored before the hook, so an alert that loads the new hook then loads the
  // new user pointer.
  g_dialogHookUser = user;
  g_dialogHook = hook;
  return true;
}

// Declared extern in the back-end header, so this constant definition has external linkage.
constexpr NativeUIBackend kNativeUIGtkBackend = {
    .Name = "gtk",
    .Init = Gtk_Init,
    .Remove = Gtk_Remove,
    .ResolveWindow = Gtk_ResolveWindow,
    .GetTitle = Gtk_GetTitle,
    .SetTitle = Gtk_SetTitle,
    .GetFrame = Gtk_GetFrame,
    .GetContentSize = Gtk_GetContentSize,
    .GetScreenSize = Gtk_GetScreenSize,
    .SetFrameOrigin = Gtk_SetFrameOrigin,
    .SetFrame = Gtk_SetFrame,
    .CenterOnScreen = Gtk_CenterOnScreen,
    .GetFrameInsets = Gtk_GetFrameInsets,
    .HasTitleBar = Gtk_HasTitleBar,
    .GetMinimumSize = Gtk_GetMinimumSize,
    .SetMinimumSize = Gtk_SetMinimumSize,
    .GetStyleMask = Gtk_GetStyleMask,
    .SetStyleMask = Gtk_SetStyleMask,
    .SetClearBackground = Gtk_SetClearBackground,
    .Show = Gtk_Show,
    .Hide = Gtk_Hide,
    .Close = Gtk_Close,
    .Minimize = Gtk_Minimize,
    .IsMinimized = Gtk_IsMinimized,
    .Restore = Gtk_Restore,
    .Zoom = Gtk_Zoom,
    .IsZoomed = Gtk_IsZoomed,
    .IsVisible = Gtk_IsVisible,
    .RetainImage = Gtk_RetainImage,
    .ReleaseImage = Gtk_ReleaseImage,
    .SetApplicationIcon = Gtk_SetApplicationIcon,
    .SetSystemCursor = Gtk_SetSystemCursor,
    .SetImageCursor = Gtk_SetImageCursor,
    .RunAlert = Gtk_RunAlert,
    .MenuCreate = Gtk_MenuCreate,
    .MenuRelease = Gtk_MenuRelease,
    .MenuAddItem = Gtk_MenuAddItem,
    .MenuGetItemCount = Gtk_MenuGetItemCount,
    .MenuGetItem = Gtk_MenuGetItem,
    .MenuSetItemState = Gtk_MenuSetItemState,
    .MenuRemoveItem = Gtk_MenuRemoveItem,
    .TileGetSize = Gtk_TileGetSize,
    .TileDisplay = Gtk_TileDisplay,
    .RunFilePanel = Gtk_RunFilePanel,
    .NotifyAvailable = Gtk_NotifyAvailable,
    .NotifyAuthorizationStatus = Gtk_NotifyAuthorizationStatus,
    .NotifyRequestAuthorization = Gtk_NotifyRequestAuthorization,
    .NotifyShow = Gtk_NotifyShow,
    .NotifyClose = Gtk_NotifyClose,
    .ProgressCreate = Gtk_ProgressCreate,
    .ProgressSetFraction = Gtk_ProgressSetFraction,
    .ProgressDestroy = Gtk_ProgressDestroy,
    .PumpOneEvent = Gtk_PumpOneEvent,
};
