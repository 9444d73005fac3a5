// GTK 3 for the native interface and the skin windows, loaded when the interface starts with a
// display rather than linked: GTK brings GDK, cairo, Pango, gdk-pixbuf and the X11 and Wayland
// client libraries, whose pages a role without a display would otherwise carry for nothing.
//
// Include this header in place of <gtk/gtk.h>, after every other header that includes GTK's: from
// here on the GTK, GDK, cairo and gdk-pixbuf functions the program calls (and the type functions
// GTK's cast macros call) go through one table, filled all at once by GtkApi_Load. Calling one
// before a successful load is a fault of the caller.
#pragma once

#include <gtk/gtk.h>

// X-macro naming each GTK, GDK, cairo and gdk-pixbuf function the program may call. It is expanded
// twice: into the pointer fields of GtkFunctions below, and in gtk-api.cpp by
// PLATFORM_LOAD_FUNCTION_TABLE with kGtkLibrary, which resolves every name from that one library
// load. Adding a function takes an entry here and a matching #define further down. Without the
// #define, the pointer is filled but calls still name the library's symbol directly instead of
// going through the table.
#define TARNWELL_GTK_FUNCTIONS(X) \
  X(cairo_clip) \
  X(cairo_close_path) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_fill) \
  X(cairo_image_surface_create) \
  X(cairo_image_surface_get_data) \
  X(cairo_image_surface_get_stride) \
  X(cairo_line_to) \
  X(cairo_move_to) \
  X(cairo_paint) \
  X(cairo_rectangle) \
  X(cairo_restore) \
  X(cairo_save) \
  X(cairo_scale) \
  X(cairo_set_operator) \
  X(cairo_set_source_rgba) \
  X(cairo_set_source_surface) \
  X(cairo_surface_destroy) \
  X(cairo_surface_flush) \
  X(cairo_surface_mark_dirty) \
  X(cairo_surface_status) \
  X(cairo_translate) \
  X(gdk_cairo_set_source_pixbuf) \
  X(gdk_cursor_get_surface) \
  X(gdk_cursor_new_from_name) \
  X(gdk_cursor_new_from_pixbuf) \
  X(gdk_device_get_position) \
  X(gdk_display_get_default) \
  X(gdk_display_get_default_seat) \
  X(gdk_display_get_monitor_at_point) \
  X(gdk_display_get_monitor_at_window) \
  X(gdk_event_free) \
  X(gdk_event_new) \
  X(gdk_event_set_device) \
  X(gdk_keyval_to_lower) \
  X(gdk_keyval_to_unicode) \
  X(gdk_monitor_get_geometry) \
  X(gdk_pixbuf_copy) \
  X(gdk_pixbuf_get_from_surface) \
  X(gdk_pixbuf_get_height) \
  X(gdk_pixbuf_get_type) \
  X(gdk_pixbuf_get_width) \
  X(gdk_pixbuf_loader_close) \
  X(gdk_pixbuf_loader_get_pixbuf) \
  X(gdk_pixbuf_loader_new) \
  X(gdk_pixbuf_loader_write) \
  X(gdk_pixbuf_new_from_file) \
  X(gdk_pixbuf_new_subpixbuf) \
  X(gdk_pixbuf_save_to_buffer) \
  X(gdk_screen_get_rgba_visual) \
  X(gdk_seat_get_keyboard) \
  X(gdk_seat_get_pointer) \
  X(gdk_unicode_to_keyval) \
  X(gdk_window_get_frame_extents) \
  X(gdk_window_get_height) \
  X(gdk_window_get_root_coords) \
  X(gdk_window_get_state) \
  X(gdk_window_get_type) \
  X(gdk_window_get_width) \
  X(gdk_window_resize) \
  X(gdk_window_set_cursor) \
  X(gtk_bin_get_child) \
  X(gtk_bin_get_type) \
  X(gtk_check_menu_item_get_type) \
  X(gtk_check_menu_item_new_with_label) \
  X(gtk_check_menu_item_set_active) \
  X(gtk_container_add) \
  X(gtk_container_get_children) \
  X(gtk_container_get_type) \
  X(gtk_container_remove) \
  X(gtk_dialog_add_button) \
  X(gtk_dialog_get_type) \
  X(gtk_dialog_run) \
  X(gtk_dialog_set_default_response) \
  X(gtk_disable_setlocale) \
  X(gtk_drawing_area_new) \
  X(gtk_events_pending) \
  X(gtk_file_chooser_get_filename) \
  X(gtk_file_chooser_get_type) \
  X(gtk_file_chooser_native_new) \
  X(gtk_file_chooser_select_filename) \
  X(gtk_file_chooser_set_create_folders) \
  X(gtk_file_chooser_set_current_folder) \
  X(gtk_file_chooser_set_current_name) \
  X(gtk_file_chooser_set_do_overwrite_confirmation) \
  X(gtk_file_chooser_set_select_multiple) \
  X(gtk_fixed_get_type) \
  X(gtk_fixed_new) \
  X(gtk_fixed_put) \
  X(gtk_init_check) \
  X(gtk_label_get_type) \
  X(gtk_label_new) \
  X(gtk_label_set_ellipsize) \
  X(gtk_label_set_xalign) \
  X(gtk_main) \
  X(gtk_main_iteration_do) \
  X(gtk_main_level) \
  X(gtk_main_quit) \
  X(gtk_menu_item_get_submenu) \
  X(gtk_menu_item_get_type) \
  X(gtk_menu_item_new_with_label) \
  X(gtk_menu_item_set_submenu) \
  X(gtk_menu_new) \
  X(gtk_menu_shell_append) \
  X(gtk_menu_shell_get_type) \
  X(gtk_message_dialog_format_secondary_text) \
  X(gtk_message_dialog_get_type) \
  X(gtk_message_dialog_new) \
  X(gtk_native_dialog_get_type) \
  X(gtk_native_dialog_run) \
  X(gtk_native_dialog_set_modal) \
  X(gtk_progress_bar_get_type) \
  X(gtk_progress_bar_new) \
  X(gtk_progress_bar_set_fraction) \
  X(gtk_separator_menu_item_new) \
  X(gtk_widget_add_events) \
  X(gtk_widget_destroy) \
  X(gtk_widget_draw) \
  X(gtk_widget_event) \
  X(gtk_widget_get_allocated_height) \
  X(gtk_widget_get_allocated_width) \
  X(gtk_widget_get_allocation) \
  X(gtk_widget_get_display) \
  X(gtk_widget_get_has_window) \
  X(gtk_widget_get_realized) \
  X(gtk_widget_get_screen) \
  X(gtk_widget_get_size_request) \
  X(gtk_widget_get_toplevel) \
  X(gtk_widget_get_type) \
  X(gtk_widget_get_visible) \
  X(gtk_widget_get_window) \
  X(gtk_widget_grab_focus) \
  X(gtk_widget_hide) \
  X(gtk_widget_queue_draw) \
  X(gtk_widget_set_app_paintable) \
  X(gtk_widget_set_can_focus) \
  X(gtk_widget_set_size_request) \
  X(gtk_widget_set_visual) \
  X(gtk_widget_show) \
  X(gtk_widget_show_all) \
  X(gtk_window_close) \
  X(gtk_window_deiconify) \
  X(gtk_window_get_decorated) \
  X(gtk_window_get_deletable) \
  X(gtk_window_get_position) \
  X(gtk_window_get_resizable) \
  X(gtk_window_get_size) \
  X(gtk_window_get_title) \
  X(gtk_window_get_type) \
  X(gtk_window_iconify) \
  X(gtk_window_is_active) \
  X(gtk_window_is_maximized) \
  X(gtk_window_list_toplevels) \
  X(gtk_window_maximize) \
  X(gtk_window_move) \
  X(gtk_window_new) \
  X(gtk_window_present) \
  X(gtk_window_resize) \
  X(gtk_window_set_decorated) \
  X(gtk_window_set_default_icon) \
  X(gtk_window_set_default_icon_list) \
  X(gtk_window_set_default_size) \
  X(gtk_window_set_deletable) \
  X(gtk_window_set_geometry_hints) \
  X(gtk_window_set_keep_above) \
  X(gtk_window_set_position) \
  X(gtk_window_set_resizable) \
  X(gtk_window_set_title) \
  X(gtk_window_set_type_hint) \
  X(gtk_window_unmaximize)

// One pointer per listed function, all null until GtkApi_Load fills them. Calling through a field
// that is still null is undefined behaviour, so every redirected call needs a successful load
// first.
struct GtkFunctions {
// Each field takes its type from the declaration in GTK's header through decltype(&::name), so the
// pointer follows the real signature, variadic ones included. This only works because the
// redirecting #defines come later, or are left out in gtk-api.cpp; otherwise ::name would already
// expand to a table field.
#define TARNWELL_GTK_POINTER(name) decltype(&::name) name = nullptr;
  TARNWELL_GTK_FUNCTIONS(TARNWELL_GTK_POINTER)
#undef TARNWELL_GTK_POINTER
};

// The single table the redirecting #defines read. It is defined in gtk-api.cpp and filled there
// inside std::call_once, so concurrent first calls to GtkApi_Load load the library once.
extern GtkFunctions g_gtkFunctions;

// Loads GTK and resolves every function of the table, once; false (logged) when the library or one
// of its functions is missing, and again on every later call.
bool GtkApi_Load();
// Reads the flag gtk-api.cpp stores with release order after the table is filled. Because this
// load uses acquire order, a thread that sees true also sees the filled pointers, and code that
// may run without a display can test it before calling through the table.
bool GtkApi_IsLoaded();

#ifndef TARNWELL_GTK_API_TABLE
// From here each listed name becomes an expression that reads its table field, so
// gtk_widget_show(widget) compiles to (g_gtkFunctions.gtk_widget_show)(widget); the parentheses
// bind the field access before the call. Macros act only on text after them, and GTK's own cast
// macros are expanded where they are used, so their type-function calls are redirected too.
#define cairo_clip (g_gtkFunctions.cairo_clip)
#define cairo_close_path (g_gtkFunctions.cairo_close_path)
#define cairo_create (g_gtkFunctions.cairo_create)
#define cairo_destroy (g_gtkFunctions.cairo_destroy)
#define cairo_fill (g_gtkFunctions.cairo_fill)
#define cairo_image_surface_create (g_gtkFunctions.cairo_image_surface_create)
#define cairo_image_surface_get_data (g_gtkFunctions.cairo_image_surface_get_data)
#define cairo_image_surface_get_stride (g_gtkFunctions.cairo_image_surface_get_stride)
#define cairo_line_to (g_gtkFunctions.cairo_line_to)
#define cairo_move_to (g_gtkFunctions.cairo_move_to)
#define cairo_paint (g_gtkFunctions.cairo_paint)
#define cairo_rectangle (g_gtkFunctions.cairo_rectangle)
#define cairo_restore (g_gtkFunctions.cairo_restore)
#define cairo_save (g_gtkFunctions.cairo_save)
#define cairo_scale (g_gtkFunctions.cairo_scale)
#define cairo_set_operator (g_gtkFunctions.cairo_set_operator)
#define cairo_set_source_rgba (g_gtkFunctions.cairo_set_source_rgba)
#define cairo_set_source_surface (g_gtkFunctions.cairo_set_source_surface)
// Release calls such as cairo_surface_destroy and cairo_destroy go through the table like the
// rest, so cleanup code that can run when GTK never loaded must check GtkApi_IsLoaded as well.
#define cairo_surface_destroy (g_gtkFunctions.cairo_surface_destroy)
// Used around direct pixel access through cairo_image_surface_get_data. Cairo needs a flush before
// the data is read or written, and mark_dirty after it is written. cairo_image_surface_get_stride
// gives the row length in bytes, which can exceed width times four.
#define cairo_surface_flush (g_gtkFunctions.cairo_surface_flush)
#define cairo_surface_mark_dirty (g_gtkFunctions.cairo_surface_mark_dirty)
#define cairo_surface_status (g_gtkFunctions.cairo_surface_status)
#define cairo_translate (g_gtkFunctions.cairo_translate)
// Draws a gdk-pixbuf image into a cairo context. Its GDK and cairo halves both come from the
// single kGtkLibrary load, so neither library is usable on its own before that load succeeds.
#define gdk_cairo_set_source_pixbuf (g_gtkFunctions.gdk_cairo_set_source_pixbuf)
#define gdk_cursor_get_surface (g_gtkFunctions.gdk_cursor_get_surface)
#define gdk_cursor_new_from_name (g_gtkFunctions.gdk_cursor_new_from_name)
#define gdk_cursor_new_from_pixbuf (g_gtkFunctions.gdk_cursor_new_from_pixbuf)
#define gdk_device_get_position (g_gtkFunctions.gdk_device_get_position)
#define gdk_display_get_default (g_gtkFunctions.gdk_display_get_default)
#define gdk_display_get_default_seat (g_gtkFunctions.gdk_display_get_default_seat)
#define gdk_display_get_monitor_at_point (g_gtkFunctions.gdk_display_get_monitor_at_point)
#define gdk_display_get_monitor_at_window (g_gtkFunctions.gdk_display_get_monitor_at_window)
// Events made with gdk_event_new are released with gdk_event_free; both ends of the pair come from
// the table.
#define gdk_event_free (g_gtkFunctions.gdk_event_free)
#define gdk_event_new (g_gtkFunctions.gdk_event_new)
#define gdk_event_set_device (g_gtkFunctions.gdk_event_set_device)
#define gdk_keyval_to_lower (g_gtkFunctions.gdk_keyval_to_lower)
#define gdk_keyval_to_unicode (g_gtkFunctions.gdk_keyval_to_unicode)
#define gdk_monitor_get_geometry (g_gtkFunctions.gdk_monitor_get_geometry)
#define gdk_pixbuf_copy (g_gtkFunctions.gdk_pixbuf_copy)
#define gdk_pixbuf_get_from_surface (g_gtkFunctions.gdk_pixbuf_get_from_surface)
#define gdk_pixbuf_get_height (g_gtkFunctions.gdk_pixbuf_get_height)
// Listed, like the other *_get_type entries, so that the pixbuf cast and type-check macros, which
// call it when they expand, go through the table instead of the library symbol.
#define gdk_pixbuf_get_type (g_gtkFunctions.gdk_pixbuf_get_type)
#define gdk_pixbuf_get_width (g_gtkFunctions.gdk_pixbuf_get_width)
// A GdkPixbufLoader takes data in pieces through gdk_pixbuf_loader_write. The image is complete
// only after gdk_pixbuf_loader_close, so gdk_pixbuf_loader_get_pixbuf is read after closing.
#define gdk_pixbuf_loader_close (g_gtkFunctions.gdk_pixbuf_loader_close)
#define gdk_pixbuf_loader_get_pixbuf (g_gtkFunctions.gdk_pixbuf_loader_get_pixbuf)
#define gdk_pixbuf_loader_new (g_gtkFunctions.gdk_pixbuf_loader_new)
#define gdk_pixbuf_loader_write (g_gtkFunctions.gdk_pixbuf_loader_write)
#define gdk_pixbuf_new_from_file (g_gtkFunctions.gdk_pixbuf_new_from_file)
#define gdk_pixbuf_new_subpixbuf (g_gtkFunctions.gdk_pixbuf_new_subpixbuf)
#define gdk_pixbuf_save_to_buffer (g_gtkFunctions.gdk_pixbuf_save_to_buffer)
#define gdk_screen_get_rgba_visual (g_gtkFunctions.gdk_screen_get_rgba_visual)
#define gdk_seat_get_keyboard (g_gtkFunctions.gdk_seat_get_keyboard)
#define gdk_seat_get_pointer (g_gtkFunctions.gdk_seat_get_pointer)
#define gdk_unicode_to_keyval (g_gtkFunctions.gdk_unicode_to_keyval)
#define gdk_window_get_frame_extents (g_gtkFunctions.gdk_window_get_frame_extents)
#define gdk_window_get_height (g_gtkFunctions.gdk_window_get_height)
#define gdk_window_get_root_coords (g_gtkFunctions.gdk_window_get_root_coords)
#define gdk_window_get_state (g_gtkFunctions.gdk_window_get_state)
#define gdk_window_get_type (g_gtkFunctions.gdk_window_get_type)
#define gdk_window_get_width (g_gtkFunctions.gdk_window_get_width)
#define gdk_window_resize (g_gtkFunctions.gdk_window_resize)
#define gdk_window_set_cursor (g_gtkFunctions.gdk_window_set_cursor)
#define gtk_bin_get_child (g_gtkFunctions.gtk_bin_get_child)
#define gtk_bin_get_type (g_gtkFunctions.gtk_bin_get_type)
#define gtk_check_menu_item_get_type (g_gtkFunctions.gtk_check_menu_item_get_type)
#define gtk_check_menu_item_new_with_label (g_gtkFunctions.gtk_check_menu_item_new_with_label)
#define gtk_check_menu_item_set_active (g_gtkFunctions.gtk_check_menu_item_set_active)
#define gtk_container_add (g_gtkFunctions.gtk_container_add)
#define gtk_container_get_children (g_gtkFunctions.gtk_container_get_children)
#define gtk_container_get_type (g_gtkFunctions.gtk_container_get_type)
#define gtk_container_remove (g_gtkFunctions.gtk_container_remove)
#define gtk_dialog_add_button (g_gtkFunctions.gtk_dialog_add_button)
#define gtk_dialog_get_type (g_gtkFunctions.gtk_dialog_get_type)
#define gtk_dialog_run (g_gtkFunctions.gtk_dialog_run)
#define gtk_dialog_set_default_response (g_gtkFunctions.gtk_dialog_set_default_response)
// GTK honours gtk_disable_setlocale only when it is called before initialization. It therefore has
// to go after a successful load and before gtk_init_check; otherwise initialization sets the
// process locale from the environment.
#define gtk_disable_setlocale (g_gtkFunctions.gtk_disable_setlocale)
#define gtk_drawing_area_new (g_gtkFunctions.gtk_drawing_area_new)
// gtk_events_pending and gtk_main_iteration_do let code run GTK's loop by hand.
// gtk_main_iteration_do with FALSE returns at once when nothing is pending, instead of blocking.
#define gtk_events_pending (g_gtkFunctions.gtk_events_pending)
// Returns a newly allocated string that the caller frees with g_free. GLib functions are not in
// this list, so that free call goes to GLib directly.
#define gtk_file_chooser_get_filename (g_gtkFunctions.gtk_file_chooser_get_filename)
#define gtk_file_chooser_get_type (g_gtkFunctions.gtk_file_chooser_get_type)
// The native chooser is a GtkNativeDialog, run with gtk_native_dialog_run. The chooser setters
// reach it through the GTK_FILE_CHOOSER cast, which calls gtk_file_chooser_get_type and so also
// depends on the table.
#define gtk_file_chooser_native_new (g_gtkFunctions.gtk_file_chooser_native_new)
#define gtk_file_chooser_select_filename (g_gtkFunctions.gtk_file_chooser_select_filename)
#define gtk_file_chooser_set_create_folders (g_gtkFunctions.gtk_file_chooser_set_create_folders)
#define gtk_file_chooser_set_current_folder (g_gtkFunctions.gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name (g_gtkFunctions.gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation (g_gtkFunctions.gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_select_multiple (g_gtkFunctions.gtk_file_chooser_set_select_multiple)
#define gtk_fixed_get_type (g_gtkFunctions.gtk_fixed_get_type)
#define gtk_fixed_new (g_gtkFunctions.gtk_fixed_new)
#define gtk_fixed_put (g_gtkFunctions.gtk_fixed_put)
// gtk_init_check returns FALSE instead of exiting when no display can be opened. A successful
// GtkApi_Load only says the functions exist, not that the interface has a display.
#define gtk_init_check (g_gtkFunctions.gtk_init_check)
#define gtk_label_get_type (g_gtkFunctions.gtk_label_get_type)
#define gtk_label_new (g_gtkFunctions.gtk_label_new)
#define gtk_label_set_ellipsize (g_gtkFunctions.gtk_label_set_ellipsize)
#define gtk_label_set_xalign (g_gtkFunctions.gtk_label_set_xalign)
// gtk_main calls nest. gtk_main_quit ends only the innermost level, and gtk_main_level reports the
// depth, 0 outside any gtk_main, so a caller can check that a loop is running before quitting it.
#define gtk_main (g_gtkFunctions.gtk_main)
#define gtk_main_iteration_do (g_gtkFunctions.gtk_main_iteration_do)
#define gtk_main_level (g_gtkFunctions.gtk_main_level)
#define gtk_main_quit (g_gtkFunctions.gtk_main_quit)
#define gtk_menu_item_get_submenu (g_gtkFunctions.gtk_menu_item_get_submenu)
#define gtk_menu_item_get_type (g_gtkFunctions.gtk_menu_item_get_type)
#define gtk_menu_item_new_with_label (g_gtkFunctions.gtk_menu_item_new_with_label)
#define gtk_menu_item_set_submenu (g_gtkFunctions.gtk_menu_item_set_submenu)
#define gtk_menu_new (g_gtkFunctions.gtk_menu_new)
#define gtk_menu_shell_append (g_gtkFunctions.gtk_menu_shell_append)
#define gtk_menu_shell_get_type (g_gtkFunctions.gtk_menu_shell_get_type)
// gtk_message_dialog_new and the secondary-text call take printf-style arguments. Their pointer
// types keep the ellipsis, so extra arguments pass exactly as in a direct call.
#define gtk_message_dialog_format_secondary_text (g_gtkFunctions.gtk_message_dialog_format_secondary_text)
#define gtk_message_dialog_get_type (g_gtkFunctions.gtk_message_dialog_get_type)
#define gtk_message_dialog_new (g_gtkFunctions.gtk_message_dialog_new)
#define gtk_native_dialog_get_type (g_gtkFunctions.gtk_native_dialog_get_type)
#define gtk_native_dialog_run (g_gtkFunctions.gtk_native_dialog_run)
#define gtk_native_dialog_set_modal (g_gtkFunctions.gtk_native_dialog_set_modal)
#define gtk_progress_bar_get_type (g_gtkFunctions.gtk_progress_bar_get_type)
#define gtk_progress_bar_new (g_gtkFunctions.gtk_progress_bar_new)
#define gtk_progress_bar_set_fraction (g_gtkFunctions.gtk_progress_bar_set_fraction)
#define gtk_separator_menu_item_new (g_gtkFunctions.gtk_separator_menu_item_new)
#define gtk_widget_add_events (g_gtkFunctions.gtk_widget_add_events)
#define gtk_widget_destroy (g_gtkFunctions.gtk_widget_destroy)
#define gtk_widget_draw (g_gtkFunctions.gtk_widget_draw)
#define gtk_widget_event (g_gtkFunctions.gtk_widget_event)
#define gtk_widget_get_allocated_height (g_gtkFunctions.gtk_widget_get_allocated_height)
#define gtk_widget_get_allocated_width (g_gtkFunctions.gtk_widget_get_allocated_width)
#define gtk_widget_get_allocation (g_gtkFunctions.gtk_widget_get_allocation)
#define gtk_widget_get_display (g_gtkFunctions.gtk_widget_get_display)
#define gtk_widget_get_has_window (g_gtkFunctions.gtk_widget_get_has_window)
#define gtk_widget_get_realized (g_gtkFunctions.gtk_widget_get_realized)
#define gtk_widget_get_screen (g_gtkFunctions.gtk_widget_get_screen)
#define gtk_widget_get_size_request (g_gtkFunctions.gtk_widget_get_size_request)
#define gtk_widget_get_toplevel (g_gtkFunctions.gtk_widget_get_toplevel)
// Every GTK_WIDGET cast in the code after this header calls this through the table. A cast before
// loading is therefore as much the caller's fault as a direct call.
#define gtk_widget_get_type (g_gtkFunctions.gtk_widget_get_type)
#define gtk_widget_get_visible (g_gtkFunctions.gtk_widget_get_visible)
#define gtk_widget_get_window (g_gtkFunctions.gtk_widget_get_window)
#define gtk_widget_grab_focus (g_gtkFunctions.gtk_widget_grab_focus)
#define gtk_widget_hide (g_gtkFunctions.gtk_widget_hide)
#define gtk_widget_queue_draw (g_gtkFunctions.gtk_widget_queue_draw)
#define gtk_widget_set_app_paintable (g_gtkFunctions.gtk_widget_set_app_paintable)
#define gtk_widget_set_can_focus (g_gtkFunctions.gtk_widget_set_can_focus)
#define gtk_widget_set_size_request (g_gtkFunctions.gtk_widget_set_size_request)
#define gtk_widget_set_visual (g_gtkFunctions.gtk_widget_set_visual)
#define gtk_widget_show (g_gtkFunctions.gtk_widget_show)
#define gtk_widget_show_all (g_gtkFunctions.gtk_widget_show_all)
#define gtk_window_close (g_gtkFunctions.gtk_window_close)
#define gtk_window_deiconify (g_gtkFunctions.gtk_window_deiconify)
#define gtk_window_get_decorated (g_gtkFunctions.gtk_window_get_decorated)
#define gtk_window_get_deletable (g_gtkFunctions.gtk_window_get_deletable)
#define gtk_window_get_position (g_gtkFunctions.gtk_window_get_position)
#define gtk_window_get_resizable (g_gtkFunctions.gtk_window_get_resizable)
#define gtk_window_get_size (g_gtkFunctions.gtk_window_get_size)
#define gtk_window_get_title (g_gtkFunctions.gtk_window_get_title)
#define gtk_window_get_type (g_gtkFunctions.gtk_window_get_type)
#define gtk_window_iconify (g_gtkFunctions.gtk_window_iconify)
#define gtk_window_is_active (g_gtkFunctions.gtk_window_is_active)
#define gtk_window_is_maximized (g_gtkFunctions.gtk_window_is_maximized)
// Returns a new GList whose widgets carry no added reference. The list is freed with GLib's
// g_list_free, which is called directly rather than through the table.
#define gtk_window_list_toplevels (g_gtkFunctions.gtk_window_list_toplevels)
#define gtk_window_maximize (g_gtkFunctions.gtk_window_maximize)
#define gtk_window_move (g_gtkFunctions.gtk_window_move)
#define gtk_window_new (g_gtkFunctions.gtk_window_new)
#define gtk_window_present (g_gtkFunctions.gtk_window_present)
#define gtk_window_resize (g_gtkFunctions.gtk_window_resize)
#define gtk_window_set_decorated (g_gtkFunctions.gtk_window_set_decorated)
#define gtk_window_set_default_icon (g_gtkFunctions.gtk_window_set_default_icon)
#define gtk_window_set_default_icon_list (g_gtkFunctions.gtk_window_set_default_icon_list)
#define gtk_window_set_default_size (g_gtkFunctions.gtk_window_set_default_size)
#define gtk_window_set_deletable (g_gtkFunctions.gtk_window_set_deletable)
#define gtk_window_set_geometry_hints (g_gtkFunctions.gtk_window_set_geometry_hints)
#define gtk_window_set_keep_above (g_gtkFunctions.gtk_window_set_keep_above)
#define gtk_window_set_position (g_gtkFunctions.gtk_window_set_position)
#define gtk_window_set_resizable (g_gtkFunctions.gtk_window_set_resizable)
#define gtk_window_set_title (g_gtkFunctions.gtk_window_set_title)
#define gtk_window_set_type_hint (g_gtkFunctions.gtk_window_set_type_hint)
// gtk_window_unmaximize ends both lists, which run in the same sorted order, so an entry missing
// from either one shows up when the two are compared.
#define gtk_window_unmaximize (g_gtkFunctions.gtk_window_unmaximize)
#endif
