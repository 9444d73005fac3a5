// The C interface of the embedded browser engine as this program uses it: exported functions
// resolved by name at load, and the reference-counted callback structures both sides fill.
// Our stand-in engine library implements exactly this; nothing here is binary-compatible with
// any other engine build, only the names and the behaviour the host relies on are the same.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Strings --------------------------------------------------------------------------------

typedef char16_t cef_char16_t;
// Text crosses this interface as UTF-16 code units, and length counts those units. A character
// outside the basic plane takes two units, so length can exceed the number of characters shown.
typedef struct _cef_string_utf16_t {
  cef_char16_t* str;
  size_t length;
  // Copying the struct by value copies str and dtor alike. Once any one copy runs dtor, every
  // other copy points at freed text.
  void (*dtor)(cef_char16_t* str);  // frees str; null when str is borrowed
} cef_string_utf16_t;
// Every cef_string_t in this interface is therefore UTF-16. Host UTF-8 text goes through
// cef_string_utf8_to_utf16 before it is handed over, and comes back through
// cef_string_utf16_to_utf8_length.
typedef cef_string_utf16_t cef_string_t;
// A string the engine allocated for the caller, freed with cef_string_userfree_utf16_free.
typedef cef_string_utf16_t* cef_string_userfree_t;

// This is an opaque handle. Its contents are reached only through the cef_string_map_* functions
// below: alloc, then append, find, key or value, and finally free.
typedef struct _cef_string_map_t* cef_string_map_t;            // ordered, unique keys
// This is an opaque handle like the map, but append does not replace an existing key. Two "Accept"
// headers therefore give size 2, and each is read back by index through key and value.
typedef struct _cef_string_multimap_t* cef_string_multimap_t;  // ordered, repeated keys allowed

// ---- Reference counting ---------------------------------------------------------------------

typedef struct _cef_base_ref_counted_t {
  // Every structure here starts with this base as its first member. A pointer to a task, a handler
  // or an engine object can therefore be converted to cef_base_ref_counted_t* and back without
  // offset.
  size_t size;
  // Each add_ref must be matched by one release on the same object. The party that drops the last
  // reference ends the object's life, so an extra release frees it while others still hold it.
  void (*add_ref)(struct _cef_base_ref_counted_t* self);
  int (*release)(struct _cef_base_ref_counted_t* self);  // 1 when the count reached zero
  // True when the count is exactly one, so the caller holds the only reference. With two holders
  // it is false, while has_at_least_one_ref is still true.
  int (*has_one_ref)(struct _cef_base_ref_counted_t* self);
  int (*has_at_least_one_ref)(struct _cef_base_ref_counted_t* self);
} cef_base_ref_counted_t;

// ---- Plain values ---------------------------------------------------------------------------

typedef struct _cef_main_args_t {
  // These are the process's own argc and argv, handed to cef_execute_process and cef_initialize
  // unchanged.
  int argc;
  char** argv;
} cef_main_args_t;

// The origin is x, y and the size is width and height. A rect of x=10 and width=100 therefore
// covers columns 10 to 109, and its right edge is x + width = 110.
typedef struct _cef_rect_t {
  int x, y, width, height;
} cef_rect_t;

typedef struct _cef_size_t {
  int width, height;
} cef_size_t;

// This is three-valued, unlike the int flags elsewhere. Because STATE_DEFAULT is 0, a zero-filled
// cef_browser_settings_t leaves every feature at the engine's own choice.
typedef enum { STATE_DEFAULT = 0, STATE_ENABLED = 1, STATE_DISABLED = 2 } cef_state_t;
// cef_post_task and cef_currently_on take these ids. TID_UI is the thread that the task wrapper in
// cefwebbrowsertask.h posts its work to.
typedef enum { TID_UI = 0, TID_FILE_BACKGROUND = 1, TID_IO = 2 } cef_thread_id_t;
// These are used as target_process in send_process_message and as source_process in the
// message-received handlers, so a message sent to PID_RENDERER arrives there with PID_BROWSER as
// its source.
typedef enum { PID_BROWSER = 0, PID_RENDERER = 1 } cef_process_id_t;
// on_before_resource_load returns one of these. RV_CONTINUE_ASYNC defers the decision to the
// cef_callback_t it was given, through cont or cancel.
typedef enum { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 } cef_return_value_t;
// invalidate selects with this which surface to redraw, and on_paint reports with it which surface
// its buffer belongs to.
typedef enum { PET_VIEW = 0, PET_POPUP = 1 } cef_paint_element_type_t;
// cef_key_event_t's type field carries one of these.
typedef enum { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR } cef_key_event_type_t;
// send_mouse_click_event's type argument names the button that went down or up.
typedef enum { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT } cef_mouse_button_type_t;
// get_request_status and on_resource_load_complete report this. UR_IO_PENDING means the request
// has not finished yet.
typedef enum {
  UR_UNKNOWN = 0,
  UR_SUCCESS,
  UR_IO_PENDING,
  UR_CANCELED,
  UR_FAILED,
} cef_urlrequest_status_t;
// A cef_list_value_t index reports its type as one of these through get_type, which tells which of
// get_string, get_int or get_bool fits that slot.
typedef enum { VTYPE_INVALID = 0, VTYPE_NULL, VTYPE_BOOL, VTYPE_INT, VTYPE_DOUBLE, VTYPE_STRING } cef_value_type_t;

// Event flags of key and mouse events.
enum {
  // These are single bits, ORed into the modifiers field of key and mouse events. Shift together
  // with Control gives 2 | 4 = 6, and each flag is tested with a bitwise AND.
  EVENTFLAG_NONE = 0,
  EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
  EVENTFLAG_SHIFT_DOWN = 1 << 1,
  EVENTFLAG_CONTROL_DOWN = 1 << 2,
  EVENTFLAG_ALT_DOWN = 1 << 3,
  // The three mouse-button bits describe buttons held during an event. A drag with the left button
  // held has bit 4 (value 16) set in the modifiers of each move event.
  EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
  EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
  EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
  // The highest flag is bit 7. All eight flags together are 255, so every combination fits in the
  // low byte of modifiers.
  EVENTFLAG_COMMAND_DOWN = 1 << 7,
};

// Request flags.
enum {
  // These are bit values for cef_request_t's set_flags and get_flags. Bits 1 and 3 to 5 are unused
  // here, and SKIP_CACHE | STOP_ON_REDIRECT is 1 | 64 = 65.
  UR_FLAG_NONE = 0,
  UR_FLAG_SKIP_CACHE = 1 << 0,
  UR_FLAG_ALLOW_STORED_CREDENTIALS = 1 << 2,
  UR_FLAG_STOP_ON_REDIRECT = 1 << 6,
};

// Resource types (the two document loads the host proxies come first) and transition sources.
enum { RT_MAIN_FRAME = 0, RT_SUB_FRAME = 1, RT_SCRIPT = 3, RT_XHR = 13 };
// on_load_start's transition_type and cef_request_t's get_transition_type report these.
enum { TT_LINK = 0, TT_EXPLICIT = 1 };

// Network error codes the engine reports to load handlers and URL requests.
enum {
  // Every failure code is negative and only ERR_NONE is zero, so a sign test separates success
  // from failure. That is how a read callback's negative bytes_read and on_load_error's error_code
  // are read.
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_FILE_NOT_FOUND = -6,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CERT_COMMON_NAME_INVALID = -200,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_REQUEST_RANGE_NOT_SATISFIABLE = -328,
  // This member is listed after -328 but has value -302. Each member carries an explicit value, so
  // listing order does not affect any value.
  ERR_UNKNOWN_URL_SCHEME = -302,
};

// The first member is size, as in the ref-counted base. The ints are booleans (0 or non-zero)
// except log_severity, and the strings are cef_string_t values that the caller owns.
typedef struct _cef_settings_t {
  size_t size;
  int no_sandbox;
  int windowless_rendering_enabled;
  cef_string_t user_agent;
  cef_string_t cache_path;
  int persist_session_cookies;
  int log_severity;
  cef_string_t accept_language_list;
} cef_settings_t;

// The host fills this before creating a browser or opening developer tools.
// windowless_rendering_enabled switches the browser to painting through the render handler instead
// of into a native view.
typedef struct _cef_window_info_t {
  cef_string_t window_name;
  cef_rect_t bounds;
  int hidden;
  // This is a native handle of the host's window that the browser's own view is placed in.
  void* parent_view;
  int windowless_rendering_enabled;
  void* view;  // set by the engine: the native handle of the browser's window
} cef_window_info_t;

// Each feature is a cef_state_t, so a zero-filled struct, apart from size, means default for all
// six.
typedef struct _cef_browser_settings_t {
  size_t size;
  cef_state_t javascript_close_windows;
  cef_state_t javascript_dom_paste;
  cef_state_t text_area_resize;
  cef_state_t local_storage;
  cef_state_t databases;
  cef_state_t webgl;
} cef_browser_settings_t;

// Each coordinate or extent is paired with its Set flag and counts only when that flag is
// non-zero. x=0 with xSet=0 means unspecified, while x=0 with xSet=1 means a left edge at 0.
typedef struct _cef_popup_features_t {
  int x, xSet, y, ySet, width, widthSet, height, heightSet;
  int menuBarVisible, statusBarVisible, toolBarVisible, scrollbarsVisible;
} cef_popup_features_t;

// rect is the whole screen and available_rect the part left for windows. depth is bits per pixel
// and depth_per_component is bits per colour channel, for example 24 and 8.
typedef struct _cef_screen_info_t {
  // This is the ratio of device pixels to view units. At 2.0, a 400-by-300 view corresponds to an
  // 800-by-600 pixel area.
  float device_scale_factor;
  int depth;
  int depth_per_component;
  int is_monochrome;
  cef_rect_t rect;
  cef_rect_t available_rect;
} cef_screen_info_t;

// Shift with the A key gives character 'A' but unmodified_character 'a'. windows_key_code is the
// platform-independent key code, while native_key_code is the platform's own.
typedef struct _cef_key_event_t {
  cef_key_event_type_t type;
  // This holds EVENTFLAG_* bits, so Control+C arrives with EVENTFLAG_CONTROL_DOWN (4) set.
  uint32_t modifiers;
  int windows_key_code;
  int native_key_code;
  int is_system_key;
  cef_char16_t character;
  cef_char16_t unmodified_character;
  int focus_on_editable_field;
} cef_key_event_t;

// x and y are in the view's own coordinates. modifiers again holds EVENTFLAG_* bits, including the
// mouse-button bits for drags.
typedef struct _cef_mouse_event_t {
  int x, y;
  uint32_t modifiers;
} cef_mouse_event_t;

// ---- Engine objects (filled by the engine) ----------------------------------------------------

struct _cef_browser_t;
// These forward declarations let structures declared earlier, such as the browser host, hold
// pointers to frames and clients defined further down.
struct _cef_frame_t;
struct _cef_client_t;

// The object reaches the host through on_before_command_line_processing and
// on_before_child_process_launch, or from cef_command_line_create.
typedef struct _cef_command_line_t {
  cef_base_ref_counted_t base;
  // The program, then every switch as "--name" or "--name=value", then the arguments.
  cef_string_userfree_t (*get_command_line_string)(struct _cef_command_line_t* self);
  cef_string_userfree_t (*get_program)(struct _cef_command_line_t* self);
  // Switches go into the map by name (no hyphens); a switch without value maps to "".
  void (*get_switches)(struct _cef_command_line_t* self, cef_string_map_t switches);
  // Drops every switch and argument; the program stays.
  void (*reset)(struct _cef_command_line_t* self);
  // Names are given with or without leading hyphens and compared without regard to case.
  int (*has_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  // The returned string is the caller's and must go to cef_string_userfree_utf16_free, like every
  // cef_string_userfree_t result in this interface.
  cef_string_userfree_t (*get_switch_value)(struct _cef_command_line_t* self, const cef_string_t* name);
  void (*append_switch)(struct _cef_command_line_t* self, const cef_string_t* name);
  // Per the switch comments above, the name is given without value syntax; the value is stored
  // separately and printed as "--name=value" by get_command_line_string.
  void (*append_switch_with_value)(struct _cef_command_line_t* self, const cef_string_t* name,
                                   const cef_string_t* value);
  void (*append_argument)(struct _cef_command_line_t* self, const cef_string_t* argument);
  // Arguments are the non-switch words, indexed from 0 to count - 1. With three arguments,
  // get_argument(self, 2) is the last one.
  size_t (*get_argument_count)(struct _cef_command_line_t* self);
  cef_string_userfree_t (*get_argument)(struct _cef_command_line_t* self, size_t index);
} cef_command_line_t;

// This is an indexed list of typed slots. set_size fixes how many slots exist before the setters
// fill them.
typedef struct _cef_list_value_t {
  cef_base_ref_counted_t base;
  size_t (*get_size)(struct _cef_list_value_t* self);
  int (*set_size)(struct _cef_list_value_t* self, size_t size);
  // Reading a slot with a getter of another type gives no meaningful value, so get_type is checked
  // first.
  cef_value_type_t (*get_type)(struct _cef_list_value_t* self, size_t index);
  cef_string_userfree_t (*get_string)(struct _cef_list_value_t* self, size_t index);
  int (*set_string)(struct _cef_list_value_t* self, size_t index, const cef_string_t* value);
  int (*get_int)(struct _cef_list_value_t* self, size_t index);
  int (*set_int)(struct _cef_list_value_t* self, size_t index, int value);
  int (*get_bool)(struct _cef_list_value_t* self, size_t index);
  int (*set_bool)(struct _cef_list_value_t* self, size_t index, int value);
  // The copy returns a separate list; changing the copy does not touch the original.
  struct _cef_list_value_t* (*copy)(struct _cef_list_value_t* self);
} cef_list_value_t;

// cef_process_message_create makes a message with a name. Its arguments travel in the list from
// get_argument_list to the process named in send_process_message.
typedef struct _cef_process_message_t {
  cef_base_ref_counted_t base;
  // False once the message was sent, since send_process_message takes it over.
  int (*is_valid)(struct _cef_process_message_t* self);
  cef_string_userfree_t (*get_name)(struct _cef_process_message_t* self);
  // The argument list stays owned by the message (a new reference is returned).
  cef_list_value_t* (*get_argument_list)(struct _cef_process_message_t* self);
  struct _cef_process_message_t* (*copy)(struct _cef_process_message_t* self);
} cef_process_message_t;

typedef struct _cef_post_data_t {
  cef_base_ref_counted_t base;
  // The bytes of the single bytes element; 0 when there is none or more than one element.
  size_t (*get_bytes_count)(struct _cef_post_data_t* self);
  // This copies at most size bytes into the caller's buffer and returns how many were copied. The
  // usual order is get_bytes_count, then allocating that many bytes, then get_bytes.
  size_t (*get_bytes)(struct _cef_post_data_t* self, size_t size, void* bytes);
  size_t (*get_element_count)(struct _cef_post_data_t* self);
} cef_post_data_t;

// cef_request_create makes a new request; otherwise one is handed in by the engine's request
// callbacks.
typedef struct _cef_request_t {
  cef_base_ref_counted_t base;
  // When this is true, the setters below are not meant for this request.
  int (*is_read_only)(struct _cef_request_t* self);
  cef_string_userfree_t (*get_url)(struct _cef_request_t* self);
  void (*set_url)(struct _cef_request_t* self, const cef_string_t* url);
  cef_string_userfree_t (*get_method)(struct _cef_request_t* self);
  void (*set_method)(struct _cef_request_t* self, const cef_string_t* method);
  void (*set_referrer)(struct _cef_request_t* self, const cef_string_t* url, int policy);
  cef_string_userfree_t (*get_referrer_url)(struct _cef_request_t* self);
  int (*get_referrer_policy)(struct _cef_request_t* self);
  cef_post_data_t* (*get_post_data)(struct _cef_request_t* self);
  // Copies bytes into a new single-element post data (null bytes clear it).
  void (*set_post_data_bytes)(struct _cef_request_t* self, const void* bytes, size_t size);
  // The caller allocates the multimap with cef_string_multimap_alloc, the getter fills it, and the
  // caller frees it. set_header_map replaces every header with the map's contents.
  void (*get_header_map)(struct _cef_request_t* self, cef_string_multimap_t headers);
  void (*set_header_map)(struct _cef_request_t* self, cef_string_multimap_t headers);
  cef_string_userfree_t (*get_header_by_name)(struct _cef_request_t* self, const cef_string_t* name);
  // A non-zero overwrite replaces any existing header of that name; zero keeps the old one.
  void (*set_header_by_name)(struct _cef_request_t* self, const cef_string_t* name, const cef_string_t* value,
                             int overwrite);
  // This holds UR_FLAG_* bits, combined with OR.
  int (*get_flags)(struct _cef_request_t* self);
  void (*set_flags)(struct _cef_request_t* self, int flags);
  cef_string_userfree_t (*get_first_party_for_cookies)(struct _cef_request_t* self);
  void (*set_first_party_for_cookies)(struct _cef_request_t* self, const cef_string_t* url);
  // This returns one of the RT_* values, such as RT_MAIN_FRAME for a top-level document load.
  int (*get_resource_type)(struct _cef_request_t* self);
  int (*get_transition_type)(struct _cef_request_t* self);
  // This number tells concurrent requests apart, for example across on_before_resource_load and
  // on_resource_load_complete.
  uint64_t (*get_identifier)(struct _cef_request_t* self);
} cef_request_t;

typedef struct _cef_response_t {
  cef_base_ref_counted_t base;
  // This is an ERR_* code, while get_status holds the HTTP status such as 200 or 404. A response
  // made by a resource handler sets both through the setters.
  int (*get_error)(struct _cef_response_t* self);
  void (*set_error)(struct _cef_response_t* self, int error);
  int (*get_status)(struct _cef_response_t* self);
  void (*set_status)(struct _cef_response_t* self, int status);
  cef_string_userfree_t (*get_status_text)(struct _cef_response_t* self);
  void (*set_status_text)(struct _cef_response_t* self, const cef_string_t* text);
  cef_string_userfree_t (*get_mime_type)(struct _cef_response_t* self);
  void (*set_mime_type)(struct _cef_response_t* self, const cef_string_t* mimeType);
  cef_string_userfree_t (*get_header_by_name)(struct _cef_response_t* self, const cef_string_t* name);
  void (*set_header_by_name)(struct _cef_response_t* self, const cef_string_t* name, const cef_string_t* value,
                             int overwrite);
  // This works like the request's header map: the caller allocates the multimap, this fills it,
  // and the caller frees it.
  void (*get_header_map)(struct _cef_response_t* self, cef_string_multimap_t headers);
  void (*set_header_map)(struct _cef_response_t* self, cef_string_multimap_t headers);
  cef_string_userfree_t (*get_url)(struct _cef_response_t* self);
} cef_response_t;

// Continuations handed to the host: each runs its action once; later calls do nothing.
typedef struct _cef_callback_t {
  cef_base_ref_counted_t base;
  void (*cont)(struct _cef_callback_t* self);
  void (*cancel)(struct _cef_callback_t* self);
} cef_callback_t;

// The engine hands this to read when data is not ready yet. The host later calls cont once with
// the outcome.
typedef struct _cef_resource_read_callback_t {
  cef_base_ref_counted_t base;
  // bytes > 0: that many bytes were written into the buffer of the pending read; 0: end of data;
  // below 0: an error code.
  void (*cont)(struct _cef_resource_read_callback_t* self, int bytes_read);
} cef_resource_read_callback_t;

// This is the deferred answer of skip. bytes_skipped carries the count actually skipped, or a
// negative error code.
typedef struct _cef_resource_skip_callback_t {
  cef_base_ref_counted_t base;
  void (*cont)(struct _cef_resource_skip_callback_t* self, int64_t bytes_skipped);
} cef_resource_skip_callback_t;

// cont passes credentials for the pending authentication, and cancel gives up so the request
// fails.
typedef struct _cef_auth_callback_t {
  cef_base_ref_counted_t base;
  void (*cont)(struct _cef_auth_callback_t* self, const cef_string_t* username, const cef_string_t* password);
  void (*cancel)(struct _cef_auth_callback_t* self);
} cef_auth_callback_t;

// These are the per-browser controls behind a browser's get_host: closing, focus, developer tools,
// sizing and input for windowless browsers.
typedef struct _cef_browser_host_t {
  cef_base_ref_counted_t base;
  struct _cef_browser_t* (*get_browser)(struct _cef_browser_host_t* self);
  // A non-zero force_close closes without giving the page a chance to refuse.
  void (*close_browser)(struct _cef_browser_host_t* self, int force_close);
  void (*set_focus)(struct _cef_browser_host_t* self, int focus);
  void* (*get_window_handle)(struct _cef_browser_host_t* self);
  void* (*get_opener_window_handle)(struct _cef_browser_host_t* self);
  struct _cef_client_t* (*get_client)(struct _cef_browser_host_t* self);
  void (*show_dev_tools)(struct _cef_browser_host_t* self, const cef_window_info_t* window_info,
                         struct _cef_client_t* client, const cef_browser_settings_t* settings,
                         const cef_rect_t* inspect_element_at);
  void (*close_dev_tools)(struct _cef_browser_host_t* self);
  // While auto resize is enabled, the display handler's on_auto_resize reports the content size
  // chosen between min_size and max_size.
  void (*set_auto_resize_enabled)(struct _cef_browser_host_t* self, int enabled, const cef_size_t* min_size,
                                  const cef_size_t* max_size);
  // This tells the engine that the view size changed, so it asks the render handler for the new
  // rect.
  void (*was_resized)(struct _cef_browser_host_t* self);
  void (*was_hidden)(struct _cef_browser_host_t* self, int hidden);
  void (*notify_screen_info_changed)(struct _cef_browser_host_t* self);
  void (*invalidate)(struct _cef_browser_host_t* self, cef_paint_element_type_t type);
  void (*send_key_event)(struct _cef_browser_host_t* self, const cef_key_event_t* event);
  // mouse_up is 0 for press and non-zero for release. A double click sends a press and release
  // with click_count 1, then another pair with click_count 2.
  void (*send_mouse_click_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event,
                                 cef_mouse_button_type_t type, int mouse_up, int click_count);
  // A non-zero mouse_leave reports that the pointer left the view.
  void (*send_mouse_move_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int mouse_leave);
  // These are the scroll amounts along each axis for one wheel step, taken at the position in
  // event.
  void (*send_mouse_wheel_event)(struct _cef_browser_host_t* self, const cef_mouse_event_t* event, int delta_x,
                                 int delta_y);
  void (*send_capture_lost_event)(struct _cef_browser_host_t* self);
  void (*notify_move_or_resize_started)(struct _cef_browser_host_t* self);
  // This is true for a browser created with windowless rendering, whose pixels come through
  // on_paint.
  int (*is_window_rendering_disabled)(struct _cef_browser_host_t* self);
} cef_browser_host_t;

// A frame belongs to one browser. get_parent and get_browser walk up from it, and is_main marks
// the top-level document.
typedef struct _cef_frame_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_frame_t* self);
  int (*is_main)(struct _cef_frame_t* self);
  // This is a 64-bit id, distinct from the browser's int identifier.
  int64_t (*get_identifier)(struct _cef_frame_t* self);
  cef_string_userfree_t (*get_url)(struct _cef_frame_t* self);
  struct _cef_frame_t* (*get_parent)(struct _cef_frame_t* self);
  struct _cef_browser_t* (*get_browser)(struct _cef_frame_t* self);
  void (*load_url)(struct _cef_frame_t* self, const cef_string_t* url);
  void (*execute_java_script)(struct _cef_frame_t* self, const cef_string_t* code, const cef_string_t* script_url,
                              int start_line);
  void (*undo)(struct _cef_frame_t* self);
  void (*redo)(struct _cef_frame_t* self);
  void (*cut)(struct _cef_frame_t* self);
  void (*copy)(struct _cef_frame_t* self);
  void (*paste)(struct _cef_frame_t* self);
  void (*select_all)(struct _cef_frame_t* self);
  // The message is taken over (the caller's reference passes to the engine).
  void (*send_process_message)(struct _cef_frame_t* self, cef_process_id_t target_process,
                               cef_process_message_t* message);
  // Renderer side: the frame's script context (a new reference), null without a page.
  struct _cef_v8context_t* (*get_v8context)(struct _cef_frame_t* self);
  // Browser side: a URL request sent on behalf of this frame (its browser's network context). The
  // request and client references are taken; the URL request comes with a reference, or null.
  struct _cef_urlrequest_t* (*create_urlrequest)(struct _cef_frame_t* self, struct _cef_request_t* request,
                                                 struct _cef_urlrequest_client_t* client);
} cef_frame_t;

// The engine hands this to handlers. get_host reaches the controls, and the frame getters reach
// documents.
typedef struct _cef_browser_t {
  cef_base_ref_counted_t base;
  cef_browser_host_t* (*get_host)(struct _cef_browser_t* self);
  int (*get_identifier)(struct _cef_browser_t* self);
  // Two browser pointers compare equal in meaning only through is_same, not through pointer
  // comparison.
  int (*is_same)(struct _cef_browser_t* self, struct _cef_browser_t* that);
  int (*is_popup)(struct _cef_browser_t* self);
  int (*has_document)(struct _cef_browser_t* self);
  int (*can_go_back)(struct _cef_browser_t* self);
  cef_frame_t* (*get_main_frame)(struct _cef_browser_t* self);
  cef_frame_t* (*get_focused_frame)(struct _cef_browser_t* self);
} cef_browser_t;

// ---- Callback structures (filled by the host) ---------------------------------------------------

typedef struct _cef_task_t {
  // The host fills execute and the reference counting. cef_post_task queues this to run execute on
  // the named thread; the task wrapper in cefwebbrowsertask.h builds one around its user area.
  cef_base_ref_counted_t base;
  void (*execute)(struct _cef_task_t* self);
} cef_task_t;

// The cef_app_t hands this out for the browser process.
typedef struct _cef_browser_process_handler_t {
  cef_base_ref_counted_t base;
  // This runs once initialisation is complete; only after it is creating browsers expected to
  // succeed.
  void (*on_context_initialized)(struct _cef_browser_process_handler_t* self);
  // The handler may add switches to the child's command line before that process starts.
  void (*on_before_child_process_launch)(struct _cef_browser_process_handler_t* self,
                                         cef_command_line_t* command_line);
} cef_browser_process_handler_t;

// The cef_app_t hands this out inside renderer processes.
typedef struct _cef_render_process_handler_t {
  cef_base_ref_counted_t base;
  void (*on_web_kit_initialized)(struct _cef_render_process_handler_t* self);
  void (*on_browser_created)(struct _cef_render_process_handler_t* self, cef_browser_t* browser, void* extra_info);
  // This returns true when the message was handled.
  int (*on_process_message_received)(struct _cef_render_process_handler_t* self, cef_browser_t* browser,
                                     cef_frame_t* frame, cef_process_id_t source_process,
                                     cef_process_message_t* message);
} cef_render_process_handler_t;

// This is passed to both cef_execute_process and cef_initialize. Its getters hand the engine the
// browser-side or renderer-side handler of the current process.
typedef struct _cef_app_t {
  cef_base_ref_counted_t base;
  // process_type tells which kind of process is starting, and the handler may edit the command
  // line before the engine reads it.
  void (*on_before_command_line_processing)(struct _cef_app_t* self, const cef_string_t* process_type,
                                            cef_command_line_t* command_line);
  void (*on_register_custom_schemes)(struct _cef_app_t* self, void* registrar);
  void* (*get_resource_bundle_handler)(struct _cef_app_t* self);
  cef_browser_process_handler_t* (*get_browser_process_handler)(struct _cef_app_t* self);
  cef_render_process_handler_t* (*get_render_process_handler)(struct _cef_app_t* self);
} cef_app_t;

typedef struct _cef_life_span_handler_t {
  cef_base_ref_counted_t base;
  // Non-zero cancels the popup. The handler may replace *client (releasing the proposed one) and
  // change window_info and settings.
  int (*on_before_popup)(struct _cef_life_span_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                         const cef_string_t* target_url, const cef_string_t* target_frame_name,
                         int target_disposition, int user_gesture, const cef_popup_features_t* popup_features,
                         cef_window_info_t* window_info, struct _cef_client_t** client,
                         cef_browser_settings_t* settings, void** extra_info, int* no_javascript_access);
  // This is the first point at which the new browser exists.
  void (*on_after_created)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  // The return value tells whether the host takes over closing the window.
  int (*do_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
  // This is the last call for this browser, after which the host should drop its references to it.
  void (*on_before_close)(struct _cef_life_span_handler_t* self, cef_browser_t* browser);
} cef_life_span_handler_t;

typedef struct _cef_load_handler_t {
  cef_base_ref_counted_t base;
  // This reports once per change of is_loading, with the navigation state at that moment.
  void (*on_loading_state_change)(struct _cef_load_handler_t* self, cef_browser_t* browser, int is_loading,
                                  int can_go_back, int can_go_forward);
  void (*on_load_start)(struct _cef_load_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                        int transition_type);
  // http_status_code is the HTTP status of the finished load, such as 200.
  void (*on_load_end)(struct _cef_load_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                      int http_status_code);
  // error_code is an ERR_* value and failed_url the address that failed to load.
  void (*on_load_error)(struct _cef_load_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                        int error_code, const cef_string_t* error_text, const cef_string_t* failed_url);
} cef_load_handler_t;

typedef struct _cef_display_handler_t {
  cef_base_ref_counted_t base;
  void (*on_title_change)(struct _cef_display_handler_t* self, cef_browser_t* browser, const cef_string_t* title);
  // icon_urls points to icon_url_count string pointers, indexed from 0.
  void (*on_favicon_urlchange)(struct _cef_display_handler_t* self, cef_browser_t* browser,
                               cef_string_t* const* icon_urls, size_t icon_url_count);
  // The return value tells whether the host consumed the message.
  int (*on_console_message)(struct _cef_display_handler_t* self, cef_browser_t* browser, int level,
                            const cef_string_t* message, const cef_string_t* source, int line);
  // This fires only while set_auto_resize_enabled is on.
  int (*on_auto_resize)(struct _cef_display_handler_t* self, cef_browser_t* browser, const cef_size_t* new_size);
  int (*on_cursor_change)(struct _cef_display_handler_t* self, cef_browser_t* browser, void* cursor, int type,
                          const void* custom_cursor_info);
} cef_display_handler_t;

// The handler may run its own menu through run_context_menu and handle chosen entries in
// on_context_menu_command.
typedef struct _cef_context_menu_handler_t {
  cef_base_ref_counted_t base;
  // True when the handler took the menu over; callback->cancel() closes it unshown.
  int (*run_context_menu)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser, cef_frame_t* frame,
                          void* params, void* model, cef_callback_t* callback);
  // The return value tells whether the host handled command_id.
  int (*on_context_menu_command)(struct _cef_context_menu_handler_t* self, cef_browser_t* browser,
                                 cef_frame_t* frame, void* params, int command_id, int event_flags);
} cef_context_menu_handler_t;

// A true return means the host will answer through callback. Setting *suppress_message drops the
// dialog instead.
typedef struct _cef_jsdialog_handler_t {
  cef_base_ref_counted_t base;
  int (*on_jsdialog)(struct _cef_jsdialog_handler_t* self, cef_browser_t* browser, const cef_string_t* origin_url,
                     int dialog_type, const cef_string_t* message_text, const cef_string_t* default_prompt_text,
                     cef_callback_t* callback, int* suppress_message);
} cef_jsdialog_handler_t;

// The engine drives a request through open, get_response_headers, then repeated read until end. A
// scheme handler factory hands it out, and cancel can end it at any point.
typedef struct _cef_resource_handler_t {
  cef_base_ref_counted_t base;
  // *handle_request 1: answered at once; 0 with true: wait for callback->cont (or cancel); false: cancel.
  int (*open)(struct _cef_resource_handler_t* self, cef_request_t* request, int* handle_request,
              cef_callback_t* callback);
  // Older form of open: true and later callback->cont.
  int (*process_request)(struct _cef_resource_handler_t* self, cef_request_t* request, cef_callback_t* callback);
  // *response_length -1 when unknown; a non-empty redirect_url redirects.
  void (*get_response_headers)(struct _cef_resource_handler_t* self, cef_response_t* response,
                               int64_t* response_length, cef_string_t* redirect_url);
  // bytes_to_skip is the number of bytes to pass over. The outcome comes in *bytes_skipped, or
  // later through callback.
  int (*skip)(struct _cef_resource_handler_t* self, int64_t bytes_to_skip, int64_t* bytes_skipped,
              cef_resource_skip_callback_t* callback);
  // True with *bytes_read > 0: data; true with 0: callback->cont comes later; false: end
  // (*bytes_read 0) or error (*bytes_read < 0).
  int (*read)(struct _cef_resource_handler_t* self, void* data_out, int bytes_to_read, int* bytes_read,
              cef_resource_read_callback_t* callback);
  // Older form of read: true with bytes, or true with 0 and callback->cont later; false ends.
  int (*read_response)(struct _cef_resource_handler_t* self, void* data_out, int bytes_to_read, int* bytes_read,
                       cef_callback_t* callback);
  void (*cancel)(struct _cef_resource_handler_t* self);
} cef_resource_handler_t;

// The request handler hands this out for one request. Its three calls come before sending, on
// redirect and on completion, in that order.
typedef struct _cef_resource_request_handler_t {
  cef_base_ref_counted_t base;
  cef_return_value_t (*on_before_resource_load)(struct _cef_resource_request_handler_t* self, cef_browser_t* browser,
                                                cef_frame_t* frame, cef_request_t* request,
                                                cef_callback_t* callback);
  // new_url can be changed to redirect the request elsewhere.
  void (*on_resource_redirect)(struct _cef_resource_request_handler_t* self, cef_browser_t* browser,
                               cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                               cef_string_t* new_url);
  // status is a UR_* value and received_content_length the number of body bytes received.
  void (*on_resource_load_complete)(struct _cef_resource_request_handler_t* self, cef_browser_t* browser,
                                    cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                                    cef_urlrequest_status_t status, int64_t received_content_length);
} cef_resource_request_handler_t;

typedef struct _cef_request_handler_t {
  cef_base_ref_counted_t base;
  // This picks a handler for each request. is_navigation and is_download tell the kind of load,
  // and *disable_default_handling can turn off the engine's own processing.
  cef_resource_request_handler_t* (*get_resource_request_handler)(
      struct _cef_request_handler_t* self, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
      int is_navigation, int is_download, const cef_string_t* request_initiator, int* disable_default_handling);
  // True: the host answers through callback (cont or cancel); false cancels the request at once.
  int (*get_auth_credentials)(struct _cef_request_handler_t* self, cef_browser_t* browser,
                              const cef_string_t* origin_url, int isProxy, const cef_string_t* host, int port,
                              const cef_string_t* realm, const cef_string_t* scheme, cef_auth_callback_t* callback);
  // True: the host answers through callback; false: the request is cancelled.
  int (*on_certificate_error)(struct _cef_request_handler_t* self, cef_browser_t* browser, int cert_error,
                              const cef_string_t* request_url, void* ssl_info, cef_callback_t* callback);
} cef_request_handler_t;

// Windowless browsers use this for geometry and pixels. For a view 800 wide, on_paint rows are 800
// * 4 = 3200 bytes, and pixel (x, y) starts at byte y * 3200 + x * 4.
typedef struct _cef_render_handler_t {
  cef_base_ref_counted_t base;
  // The host writes the view's current rect into *rect; the engine sizes its rendering from it.
  void (*get_view_rect)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_rect_t* rect);
  // This converts view coordinates to screen coordinates, for example for placing popups. It
  // returns true when the screen coordinates were filled.
  int (*get_screen_point)(struct _cef_render_handler_t* self, cef_browser_t* browser, int viewX, int viewY,
                          int* screenX, int* screenY);
  int (*get_screen_info)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_screen_info_t* screen_info);
  void (*on_popup_show)(struct _cef_render_handler_t* self, cef_browser_t* browser, int show);
  void (*on_popup_size)(struct _cef_render_handler_t* self, cef_browser_t* browser, const cef_rect_t* rect);
  // BGRA, 4 bytes per pixel, rows of width * 4 bytes.
  void (*on_paint)(struct _cef_render_handler_t* self, cef_browser_t* browser, cef_paint_element_type_t type,
                   size_t dirtyRectsCount, const cef_rect_t* dirtyRects, const void* buffer, int width, int height);
  // This returns true when the host runs the drag; x and y give the start in view coordinates.
  int (*start_dragging)(struct _cef_render_handler_t* self, cef_browser_t* browser, void* drag_data,
                        int allowed_ops, int x, int y);
} cef_render_handler_t;

// The engine asks this for handler tables. Each getter hands out the host's handler for that area.
typedef struct _cef_client_t {
  cef_base_ref_counted_t base;
  cef_context_menu_handler_t* (*get_context_menu_handler)(struct _cef_client_t* self);
  cef_display_handler_t* (*get_display_handler)(struct _cef_client_t* self);
  cef_jsdialog_handler_t* (*get_jsdialog_handler)(struct _cef_client_t* self);
  cef_life_span_handler_t* (*get_life_span_handler)(struct _cef_client_t* self);
  cef_load_handler_t* (*get_load_handler)(struct _cef_client_t* self);
  cef_render_handler_t* (*get_render_handler)(struct _cef_client_t* self);
  cef_request_handler_t* (*get_request_handler)(struct _cef_client_t* self);
  int (*on_process_message_received)(struct _cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                     cef_process_id_t source_process, cef_process_message_t* message);
} cef_client_t;

// This is registered for a scheme and domain with cef_register_scheme_handler_factory, and removed
// with cef_clear_scheme_handler_factories.
typedef struct _cef_scheme_handler_factory_t {
  cef_base_ref_counted_t base;
  // A handler with a reference for the engine, or null: the engine's own network stack.
  cef_resource_handler_t* (*create)(struct _cef_scheme_handler_factory_t* self, cef_browser_t* browser,
                                    cef_frame_t* frame, const cef_string_t* scheme_name, cef_request_t* request);
} cef_scheme_handler_factory_t;

// This is the engine's view of a running request made by cef_urlrequest_create or a frame's
// create_urlrequest.
typedef struct _cef_urlrequest_t {
  cef_base_ref_counted_t base;
  cef_request_t* (*get_request)(struct _cef_urlrequest_t* self);
  cef_response_t* (*get_response)(struct _cef_urlrequest_t* self);
  cef_urlrequest_status_t (*get_request_status)(struct _cef_urlrequest_t* self);
  // This is an ERR_* code, meaningful once the status is UR_FAILED.
  int (*get_request_error)(struct _cef_urlrequest_t* self);
  void (*cancel)(struct _cef_urlrequest_t* self);
} cef_urlrequest_t;

// The host fills this to follow a URL request; on_request_complete is the final call.
typedef struct _cef_urlrequest_client_t {
  cef_base_ref_counted_t base;
  void (*on_request_complete)(struct _cef_urlrequest_client_t* self, cef_urlrequest_t* request);
  void (*on_upload_progress)(struct _cef_urlrequest_client_t* self, cef_urlrequest_t* request, int64_t current,
                             int64_t total);
  void (*on_download_progress)(struct _cef_urlrequest_client_t* self, cef_urlrequest_t* request, int64_t current,
                               int64_t total);
  // Body data arrives in chunks through repeated calls of on_download_data.
  void (*on_download_data)(struct _cef_urlrequest_client_t* self, cef_urlrequest_t* request, const void* data,
                           size_t data_length);
  int (*get_auth_credentials)(struct _cef_urlrequest_client_t* self, int isProxy, const cef_string_t* host, int port,
                              const cef_string_t* realm, const cef_string_t* scheme, cef_auth_callback_t* callback);
} cef_urlrequest_client_t;

// ---- Page scripts (renderer side) --------------------------------------------------------------

struct _cef_v8value_t;

// This describes a script error returned by eval, with its text and source line.
typedef struct _cef_v8exception_t {
  cef_base_ref_counted_t base;
  cef_string_userfree_t (*get_message)(struct _cef_v8exception_t* self);
  int (*get_line_number)(struct _cef_v8exception_t* self);
} cef_v8exception_t;

// The renderer's script context of one frame, as returned by get_v8context.
typedef struct _cef_v8context_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_v8context_t* self);
  cef_browser_t* (*get_browser)(struct _cef_v8context_t* self);
  cef_frame_t* (*get_frame)(struct _cef_v8context_t* self);
  struct _cef_v8value_t* (*get_global)(struct _cef_v8context_t* self);
  // The entered context becomes the thread's current one until the matching exit.
  int (*enter)(struct _cef_v8context_t* self);
  // Each successful enter needs one exit, since the current context is per thread. Values made
  // with the cef_v8value_create_* functions belong to whichever context is current.
  int (*exit)(struct _cef_v8context_t* self);
  int (*is_same)(struct _cef_v8context_t* self, struct _cef_v8context_t* that);
  // True with *retval (a new reference) when the code ran; false with *exception when it threw.
  int (*eval)(struct _cef_v8context_t* self, const cef_string_t* code, const cef_string_t* script_url,
              int start_line, struct _cef_v8value_t** retval, cef_v8exception_t** exception);
} cef_v8context_t;

// This is a script value. The is_* predicates tell which get_*_value fits; a getter of another
// type gives no meaningful result.
typedef struct _cef_v8value_t {
  cef_base_ref_counted_t base;
  int (*is_valid)(struct _cef_v8value_t* self);
  int (*is_undefined)(struct _cef_v8value_t* self);
  int (*is_null)(struct _cef_v8value_t* self);
  int (*is_bool)(struct _cef_v8value_t* self);
  int (*is_int)(struct _cef_v8value_t* self);
  int (*is_double)(struct _cef_v8value_t* self);
  int (*is_string)(struct _cef_v8value_t* self);
  int (*is_object)(struct _cef_v8value_t* self);
  int (*is_array)(struct _cef_v8value_t* self);
  int (*is_function)(struct _cef_v8value_t* self);
  int (*get_bool_value)(struct _cef_v8value_t* self);
  int32_t (*get_int_value)(struct _cef_v8value_t* self);
  double (*get_double_value)(struct _cef_v8value_t* self);
  cef_string_userfree_t (*get_string_value)(struct _cef_v8value_t* self);
  // This looks up a property of an object by name.
  struct _cef_v8value_t* (*get_value_bykey)(struct _cef_v8value_t* self, const cef_string_t* key);
  // This reads an array element, with index from 0 to get_array_length - 1.
  struct _cef_v8value_t* (*get_value_byindex)(struct _cef_v8value_t* self, int index);
  int (*get_array_length)(struct _cef_v8value_t* self);
  // Calls the function with object as this (null: the global object); the arguments stay the
  // caller's. The result (a new reference), or null when the call threw.
  struct _cef_v8value_t* (*execute_function)(struct _cef_v8value_t* self, struct _cef_v8value_t* object,
                                             size_t argumentsCount, struct _cef_v8value_t* const* arguments);
} cef_v8value_t;

// cef_register_extension registers this to run the native functions of an extension's script code.
typedef struct _cef_v8handler_t {
  cef_base_ref_counted_t base;
  // A native function of a registered extension was called: true when handled. The object and
  // every argument come with a reference for the handler. *retval (a new reference) is the result;
  // a non-empty *exception is thrown in the page instead.
  int (*execute)(struct _cef_v8handler_t* self, const cef_string_t* name, cef_v8value_t* object,
                 size_t argumentsCount, cef_v8value_t* const* arguments, cef_v8value_t** retval,
                 cef_string_t* exception);
} cef_v8handler_t;

// ---- Exported functions -----------------------------------------------------------------------
// The host resolves each by name with dlsym; the typedefs give the loader its pointer types.

#define CEF_API_FUNCTIONS(X)                                                                                   \
  X(const char*, cef_api_hash, (int entry))                                                                    \
  X(int, cef_version_info, (int entry))                                                                        \
  X(int, cef_execute_process, (const cef_main_args_t* args, cef_app_t* application, void* windows_sandbox_info)) \
  X(int, cef_initialize, (const cef_main_args_t* args, const cef_settings_t* settings, cef_app_t* application,  \
                          void* windows_sandbox_info))                                                        \
  X(void, cef_run_message_loop, (void))                                                                        \
  X(void, cef_quit_message_loop, (void))                                                                       \
  X(void, cef_shutdown, (void))                                                                                \
  X(int, cef_register_extension, (const cef_string_t* extension_name, const cef_string_t* javascript_code,     \
                                  void* handler))                                                              \
  X(cef_browser_t*, cef_browser_host_create_browser_sync,                                                      \
    (const cef_window_info_t* window_info, cef_client_t* client, const cef_string_t* url,                      \
     const cef_browser_settings_t* settings, void* extra_info, void* request_context))                          \
  X(int, cef_post_task, (cef_thread_id_t thread_id, cef_task_t* task))                                         \
  X(int, cef_currently_on, (cef_thread_id_t thread_id))                                                        \
  X(int, cef_register_scheme_handler_factory, (const cef_string_t* scheme_name, const cef_string_t* domain_name, \
                                               cef_scheme_handler_factory_t* factory))                         \
  X(int, cef_clear_scheme_handler_factories, (void))                                                           \
  X(int, cef_add_cross_origin_whitelist_entry, (const cef_string_t* source_origin,                            \
                                                const cef_string_t* target_protocol,                           \
                                                const cef_string_t* target_domain, int allow_target_subdomains)) \
  X(cef_request_t*, cef_request_create, (void))                                                                \
  X(cef_urlrequest_t*, cef_urlrequest_create, (cef_request_t* request, cef_urlrequest_client_t* client,        \
                                               void* request_context))                                          \
  X(cef_process_message_t*, cef_process_message_create, (const cef_string_t* name))                            \
  X(cef_command_line_t*, cef_command_line_create, (void))                                                      \
  X(int, cef_string_utf8_to_utf16, (const char* src, size_t src_len, cef_string_utf16_t* output))              \
  X(int, cef_string_utf16_to_utf8_length, (const cef_char16_t* src, size_t src_len, char* output,              \
                                           size_t output_size))                                                 \
  X(int, cef_string_utf16_set, (const cef_char16_t* src, size_t src_len, cef_string_utf16_t* output, int copy)) \
  X(void, cef_string_utf16_clear, (cef_string_utf16_t * str))                                                  \
  X(cef_string_userfree_t, cef_string_userfree_utf16_alloc, (void))                                            \
  X(void, cef_string_userfree_utf16_free, (cef_string_userfree_t str))                                         \
  X(cef_string_map_t, cef_string_map_alloc, (void))                                                            \
  X(size_t, cef_string_map_size, (cef_string_map_t map))                                                       \
  X(int, cef_string_map_find, (cef_string_map_t map, const cef_string_t* key, cef_string_t* value))            \
  X(int, cef_string_map_key, (cef_string_map_t map, size_t index, cef_string_t* key))                          \
  X(int, cef_string_map_value, (cef_string_map_t map, size_t index, cef_string_t* value))                      \
  X(int, cef_string_map_append, (cef_string_map_t map, const cef_string_t* key, const cef_string_t* value))     \
  X(void, cef_string_map_free, (cef_string_map_t map))                                                         \
  X(cef_string_multimap_t, cef_string_multimap_alloc, (void))                                                  \
  X(size_t, cef_string_multimap_size, (cef_string_multimap_t map))                                             \
  X(int, cef_string_multimap_key, (cef_string_multimap_t map, size_t index, cef_string_t* key))                \
  X(int, cef_string_multimap_value, (cef_string_multimap_t map, size_t index, cef_string_t* value))            \
  X(int, cef_string_multimap_append, (cef_string_multimap_t map, const cef_string_t* key,                      \
                                      const cef_string_t* value))                                              \
  X(void, cef_string_multimap_free, (cef_string_multimap_t map))

// The renderer's script functions (values made in the thread's current context).
#define CEF_API_V8_FUNCTIONS(X)                                                                                \
  X(cef_v8context_t*, cef_v8context_get_current_context, (void))                                               \
  X(cef_v8value_t*, cef_v8value_create_bool, (int value))                                                      \
  X(cef_v8value_t*, cef_v8value_create_string, (const cef_string_t* value))

// CEF_API_DECLARE turns each X(result, name, arguments) entry into a declaration. X(int,
// cef_currently_on, (cef_thread_id_t thread_id)) becomes int cef_currently_on(cef_thread_id_t
// thread_id);.
#define CEF_API_DECLARE(result, name, arguments) result name arguments;
// The same lists can be expanded again with other X macros, such as typedefs or loaders. Because
// these declarations sit inside extern "C", the symbols carry their plain names, which is what a
// dlsym lookup by name needs.
CEF_API_FUNCTIONS(CEF_API_DECLARE)
CEF_API_V8_FUNCTIONS(CEF_API_DECLARE)
#undef CEF_API_DECLARE

#ifdef __cplusplus
}
#endif
