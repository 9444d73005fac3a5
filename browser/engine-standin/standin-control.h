// The stand-in engine's control interface for tests: set the answers the engine gives (version,
// API hash), watch what it did (child command lines, host calls, messages to renderers) and make
// its pages act (fetch a URL, run a script, open a popup, paint, raise an authentication prompt).
// Exported by the stand-in library only; the host never calls these.
#pragma once

#include "browser/engine-standin/cef-api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _cef_standin_fetch_result_t {
  int done;                            // 1 once the request completed, failed or was cancelled
  cef_urlrequest_status_t status;      // UR_SUCCESS, UR_CANCELED or UR_FAILED
  int error;                           // ERR_* when failed
  int http_status;                     // the response's status (0 without a response)
  int redirects;                       // redirects followed
  int handled_by_factory;              // 1 when a scheme handler factory answered
  char url[2048];                      // the final URL
  char mime_type[128];
  char headers[4096];                  // "Name: value\n" per response header, in order
  int64_t body_length;                 // bytes received (the body is cut at the buffer's size)
  char body[65536];
} cef_standin_fetch_result_t;

typedef enum {
  STANDIN_AUTH_PENDING = 0,
  STANDIN_AUTH_CONTINUED = 1,
  STANDIN_AUTH_CANCELLED = 2,
  STANDIN_AUTH_REFUSED = 3,  // the handler returned false or there was no handler
} cef_standin_auth_state_t;

#define CEF_STANDIN_FUNCTIONS(X)                                                                              \
  /* Answers of cef_api_hash(0) (null: the built-in one) and cef_version_info. */                             \
  X(void, cef_standin_set_api_hash, (const char* hash))                                                       \
  X(void, cef_standin_set_version, (int major, int minor, int patch, int commit))                             \
  /* The exit code a sub-process main returns, unless its command line has "--standin-exit-code=N". */         \
  X(void, cef_standin_set_subprocess_exit_code, (int code))                                                   \
  /* The browser process's command line as the engine read it after the host's callback. */                  \
  X(int, cef_standin_browser_command_line, (char* out, int size))                                             \
  /* Sub-processes launched so far, and the command line each was launched with. */                          \
  X(int, cef_standin_child_count, (void))                                                                     \
  X(int, cef_standin_child_command_line, (int index, char* out, int size))                                    \
  X(int, cef_standin_is_initialized, (void))                                                                  \
  /* Runs ready work of the user-interface thread (the caller must be on it) until none is ready for       \
     quiet_ms or timeout_ms has passed; the number of dispatches. */                                          \
  X(int, cef_standin_run_pending, (int quiet_ms, int timeout_ms))                                             \
  /* Scheme handler factories registered now ("scheme|domain" lines) and cross-origin entries. */           \
  X(int, cef_standin_factories, (char* out, int size))                                                        \
  /* Cross-origin entries: "<source origin> <target protocol> <target domain> <subdomains 0|1>" lines. */     \
  X(int, cef_standin_cross_origin_entries, (char* out, int size))                                             \
  X(void, cef_standin_clear_cross_origin_entries, (void))                                                     \
  /* URL requests started (cef_urlrequest_create or a frame's create_urlrequest), one line each:              \
     "<method> <url> flags=<n> first_party=<url> via=<frame|context>". */                                   \
  X(int, cef_standin_url_requests, (char* out, int size))                                                     \
  /* The engine's own network stack: answers for URLs no factory takes; other plain-HTTP URLs of the        \
     loopback address (127.0.0.1, localhost) are fetched from there, any other is refused. */               \
  X(void, cef_standin_set_network_response, (const char* url, int status, const char* mime_type,             \
                                             const char* headers, const char* body))                          \
  X(void, cef_standin_clear_network_responses, (void))                                                        \
  /* Browsers alive (main and popups) in creation order; a new reference, or null. */                         \
  X(int, cef_standin_browser_count, (void))                                                                   \
  X(cef_browser_t*, cef_standin_get_browser, (int index))                                                     \
  /* Native window handles of browsers created from now on, from the test (null provider: placeholders). */ \
  X(void, cef_standin_set_window_provider, (void* (*provider)(void* user, int browser_id, int popup),          \
                                            void* user))                                                      \
  /* Calls the host made on a browser's host, frames and input ("was_resized", "set_focus 1", ...). */       \
  X(int, cef_standin_host_calls, (cef_browser_t * browser, char* out, int size))                              \
  /* The page fetches a URL through the request pipeline (IO thread); an id for fetch_wait. */               \
  X(int, cef_standin_fetch, (cef_browser_t * browser, const char* url, const char* method, int resource_type,  \
                             int transition_type))                                                            \
  /* The same from a frame of the page: a sub-frame whose parent shows parent_frame_url, or (parent null)      \
     a main frame showing frame_url. */                                                                       \
  X(int, cef_standin_fetch_in_frame, (cef_browser_t * browser, const char* frame_url,                         \
                                      const char* parent_frame_url, const char* url, const char* method,       \
                                      int resource_type, int transition_type))                                \
  /* Waits (running the user-interface thread's work) until the fetch is done; 1 when done. */                \
  X(int, cef_standin_fetch_wait, (int id, int timeout_ms, cef_standin_fetch_result_t* result))                \
  /* Scripts the page ran (execute_java_script or run_script), in order. */                                   \
  X(int, cef_standin_run_script, (cef_browser_t * browser, const char* script))                               \
  X(int, cef_standin_script_count, (cef_browser_t * browser))                                                 \
  X(int, cef_standin_script, (cef_browser_t * browser, int index, char* out, int size))                       \
  /* The page opens a popup (window.open); the new browser with a reference, or null when refused. */        \
  X(cef_browser_t*, cef_standin_open_popup, (cef_browser_t * browser, const char* url,                        \
                                             const cef_popup_features_t* features))                           \
  /* Paints a synthetic BGRA frame of the view rectangle through on_paint; 0 without a render handler. */     \
  X(int, cef_standin_paint, (cef_browser_t * browser, cef_paint_element_type_t type, const cef_rect_t* dirty,  \
                             int dirty_count, uint32_t seed))                                                 \
  /* Shows (rect non-null) or hides a popup widget (select box) through on_popup_size/on_popup_show. */       \
  X(int, cef_standin_popup_widget, (cef_browser_t * browser, const cef_rect_t* rect))                         \
  /* Asks the request handler for credentials; an id for auth_state. */                                       \
  X(int, cef_standin_request_auth, (cef_browser_t * browser, int is_proxy, const char* host, int port,        \
                                    const char* realm))                                                       \
  X(cef_standin_auth_state_t, cef_standin_auth_state, (int id, char* username, int username_size,             \
                                                       char* password, int password_size))                    \
  /* A certificate error on a request; 1 when the host let it continue. */                                    \
  X(int, cef_standin_certificate_error, (cef_browser_t * browser, const char* url))                           \
  /* Messages the browser process sent to a browser's renderer, oldest first (a reference, or null). */      \
  X(cef_process_message_t*, cef_standin_take_renderer_message, (cef_browser_t * browser))                     \
  /* A renderer sends a message to the browser process (the reference is taken); 1 when handled. */           \
  X(int, cef_standin_send_to_browser, (cef_browser_t * browser, cef_process_message_t* message))              \
  /* Sizes the page's content would like (display handler on_auto_resize); 1 when handled. */                \
  X(int, cef_standin_auto_resize, (cef_browser_t * browser, int width, int height))

// The renderer: one in-process renderer thread whose pages run their scripts in JavaScriptCore.
// Until it is started, pages have no scripts and messages for renderers queue up as above.
#define CEF_STANDIN_RENDERER_FUNCTIONS(X)                                                                     \
  /* Starts the renderer: the application's render-process handler sees on_web_kit_initialized on the     \
     renderer thread; pages committed from now on get a script context. 1 when a handler ran. */          \
  X(int, cef_standin_renderer_start, (void))                                                                  \
  /* Drops every page context and registered extension and stops the renderer thread. */                    \
  X(void, cef_standin_renderer_stop, (void))                                                                  \
  /* Evaluates a script in the browser's current page (the caller waits; the user-interface thread's        \
     work keeps running while it does). 1 with the result as JSON text (or its string form) in out, 0      \
     with "exception: <message>", -1 when the browser has no page context. */                              \
  X(int, cef_standin_renderer_eval, (cef_browser_t * browser, const char* script, char* out, int size))      \
  /* Waits until the renderer has done all work posted to it so far; 1 when it has. */                        \
  X(int, cef_standin_renderer_flush, (int timeout_ms))                                                        \
  /* The renderer's answers to browser messages, "<name> <handled>" lines in order. */                       \
  X(int, cef_standin_renderer_message_results, (cef_browser_t * browser, char* out, int size))               \
  /* Messages the renderer sent to the browser process, oldest first (a reference, or null). */             \
  X(cef_process_message_t*, cef_standin_take_browser_message, (cef_browser_t * browser))

#define CEF_STANDIN_DECLARE(result, name, arguments) result name arguments;
CEF_STANDIN_FUNCTIONS(CEF_STANDIN_DECLARE)
CEF_STANDIN_RENDERER_FUNCTIONS(CEF_STANDIN_DECLARE)
#undef CEF_STANDIN_DECLARE

#ifdef __cplusplus
}
#endif
