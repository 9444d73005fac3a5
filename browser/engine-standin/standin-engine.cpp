// The stand-in engine: process roles, start-up and shut-down, the user-interface thread on the
// GLib default main context (so a host's GLib timers keep running inside the engine's loop), an
// IO thread of its own, sub-process launches, browsers with their hosts and frames, the request
// pipeline, process messages, off-screen paints, popups and the test control interface.
//
// Pages are not rendered: a "page" is what the request pipeline fetched, and paints are synthetic
// BGRA frames. Renderers are not separate processes; messages for them queue up for the tests.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "browser/engine-standin/standin-control.h"
#include "browser/engine-standin/standin-internal.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see GLib's own locking, which orders a posted work after its post: the
// two are told to it as a release and an acquire of the work.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
// STANDIN_POSTED runs on the heap-held work just before it is attached, and STANDIN_TAKEN runs in
// the callback just before the work runs. Together they show ThreadSanitizer that everything
// written before the post happens before the work.
#define STANDIN_POSTED(work) __tsan_release(work)
#define STANDIN_TAKEN(work) __tsan_acquire(work)
#else
// Without ThreadSanitizer both macros still evaluate their argument and discard it, so every call
// site compiles the same way in both builds.
#define STANDIN_POSTED(work) static_cast<void>(work)
#define STANDIN_TAKEN(work) static_cast<void>(work)
#endif

namespace standin {

// Queues work on a GLib context as a zero-delay timeout source. Whichever thread iterates that
// context runs the work once, because the callback returns G_SOURCE_REMOVE. The destroy notify
// deletes the heap std::function when the source goes away, so the function object is freed
// whether or not the work ever ran.
void PostToContext(GMainContext* context, std::function<void()> work) {
  GSource* source = g_timeout_source_new(0);
  auto* held = new std::function<void()>(std::move(work));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        STANDIN_TAKEN(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // This must come before g_source_attach: once the source is attached, the context's own thread
  // may dispatch it at any moment.
  STANDIN_POSTED(held);
  g_source_attach(source, context);
  // Drops this function's reference; the context keeps the source alive until it has been
  // dispatched and removed.
  g_source_unref(source);
}

namespace {

// The answer cef_api_hash gives until cef_standin_set_api_hash changes it; passing null to that
// function restores this value.
constexpr const char kDefaultApiHash[] = "589830b49e03e9f4ae2c050125bcdafacbb248dd";
// Redirect checks pre-increment the count, so 20 redirects are followed and the 21st ends the
// fetch as UR_FAILED with ERR_TOO_MANY_REDIRECTS.
constexpr int kMaxRedirects = 20;
// The size of Fetch::buffer and the largest read asked of a resource handler; ReadDone also clamps
// a reported count to it.
constexpr int kReadSize = 16384;

struct BrowserState;

// One canned answer of the engine's network table; headers are "Name: value" lines separated by
// '\n', split apart when the answer is served.
struct NetworkAnswer {
  int status;
  std::string mimeType, headers, body;
};

// The control record of one fetch: result is the fixed-size copy handed to cef_standin_fetch_wait,
// and body keeps the whole body, which result.body cuts at 65536 bytes.
struct FetchRecord {
  cef_standin_fetch_result_t result{};
  std::string body;
};

// Created as pending when a prompt is raised and replaced once by AuthCallback::Answer.
struct AuthRecord {
  cef_standin_auth_state_t state = STANDIN_AUTH_PENDING;
  std::string username, password;
};

// Process-wide engine state. lock is held for the tables, handles and settings read across
// threads, and changed is notified by Fetch::Finish so cef_standin_fetch_wait wakes when a record
// completes.
struct Engine {
  std::mutex lock;
  std::condition_variable changed;
  std::string apiHash = kDefaultApiHash;
  // Answers entries 0 to 3 of cef_version_info; cef_standin_set_version replaces all four.
  int version[4] = {109, 1, 11, 0};
  int subprocessExitCode = 0;
  bool initialized = false;
  bool windowless = false;
  std::string userAgent;
  // The thread that called cef_initialize. The UI-thread checks compare against it, and PostUI
  // work runs on the default GLib context, which that thread is expected to iterate.
  std::thread::id uiThread;
  cef_app_t* app = nullptr;
  // Kept after cef_shutdown so tests can still read it. LaunchChild copies only its program into
  // each child's command line.
  CommandLine* browserLine = nullptr;
  std::vector<std::string> children;
  // Keys are lower-cased "scheme|domain"; an empty domain gives "scheme|", which FindFactory uses
  // as the fallback for any host. Each entry holds a reference, released when it is replaced,
  // cleared or dropped at shut-down.
  std::vector<std::pair<std::string, cef_scheme_handler_factory_t*>> factories;  // "scheme|domain"
  std::vector<std::string> crossOrigin;
  std::vector<std::string> urlRequests;
  std::map<std::string, NetworkAnswer> network;
  // In creation order; CloseBrowser erases an entry, which moves later browsers down one index for
  // cef_standin_get_browser.
  std::vector<std::shared_ptr<BrowserState>> browsers;
  // Browser ids start at 1 and never repeat within the process; frame identifiers are derived from
  // them.
  int nextBrowserId = 1;
  // Non-null only while cef_run_message_loop is running, so a cef_quit_message_loop call made
  // before the loop starts has no effect.
  GMainLoop* uiLoop = nullptr;
  bool ownRenderer = false;  // started by the engine itself ("single-process"), stopped at shut-down
  // The IO thread.
  std::thread ioThread;
  // Compared by OnIO, and reset after the join so that no thread matches once the IO thread has
  // stopped.
  std::thread::id ioThreadId;
  GMainContext* ioContext = nullptr;
  GMainLoop* ioLoop = nullptr;
  // Control records.
  std::map<int, FetchRecord> fetches;
  std::map<int, AuthRecord> auths;
  // Shared by fetch and authentication records, so an id is never reused across the two tables.
  int nextRecordId = 1;
  // The test's native windows for new browsers (null: the stand-in's own placeholder).
  void* (*windowProvider)(void* user, int browserId, int popup) = nullptr;
  void* windowProviderUser = nullptr;
};

Engine& Get() {
  static Engine* engine = new Engine();  // lives for the process; engine threads may outlast main
  return *engine;
}

// ---- Threads ----------------------------------------------------------------------------------


void PostUI(std::function<void()> work) { PostToContext(g_main_context_default(), std::move(work)); }

// Returns false whenever the IO thread is not running, before cef_initialize or after
// cef_shutdown. Holding engine.lock means StopIOThread cannot clear the context while a post is in
// progress.
bool PostIO(std::function<void()> work) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  if (engine.ioContext == nullptr) return false;
  PostToContext(engine.ioContext, std::move(work));
  return true;
}

bool OnIO() { return std::this_thread::get_id() == Get().ioThreadId; }

// Runs work on the IO thread and waits for it (at once when already there).
void RunOnIO(const std::function<void()>& work) {
  if (OnIO()) {
    work();
    return;
  }
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  bool posted = PostIO([&] {
    work();
    std::lock_guard<std::mutex> hold(doneLock);
    done = true;
    doneSignal.notify_all();
  });
  if (!posted) {
    work();
    return;
  }
  std::unique_lock<std::mutex> wait(doneLock);
  doneSignal.wait(wait, [&] { return done; });
}

// Makes a private context and loop. The new thread pushes the context as its thread default, so
// GLib sources created there without an explicit context attach to it. The promise makes this call
// wait until the push is done before the context is published to PostIO.
void StartIOThread() {
  Engine& engine = Get();
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  // Capturing started by reference holds because ready.wait() keeps this frame alive until
  // set_value has run.
  engine.ioThread = std::thread([context, loop, &started] {
    g_main_context_push_thread_default(context);
    started.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  ready.wait();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.ioThreadId = engine.ioThread.get_id();
  engine.ioContext = context;
  engine.ioLoop = loop;
}

// Clears the published pointers under the lock first, so any concurrent PostIO fails instead of
// posting into a loop that is quitting. A second call finds loop null and returns at once.
void StopIOThread() {
  Engine& engine = Get();
  GMainLoop* loop = nullptr;
  GMainContext* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    loop = engine.ioLoop;
    context = engine.ioContext;
    engine.ioLoop = nullptr;
    engine.ioContext = nullptr;
  }
  if (loop == nullptr) return;
  g_main_loop_quit(loop);
  // After the join no IO work can run; only then are the loop and context released.
  engine.ioThread.join();
  engine.ioThreadId = std::thread::id();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

// ---- Browsers ---------------------------------------------------------------------------------

struct BrowserState {
  int id = 0;
  bool popup = false;
  bool windowless = false;
  // Set on the UI thread by CloseBrowser, or by cef_shutdown; posted navigations, paints and
  // fetches starting from a page check it.
  bool closed = false;
  bool hasDocument = false;
  // Grows by one for each committed navigation, so can_go_back becomes true from the second commit
  // on.
  int historyLength = 0;
  void* parentView = nullptr;
  void* openerWindow = nullptr;
  int windowHandle = 0;  // the address of this member stands in for a native window
  void* nativeWindow = nullptr;  // the test's window provider's answer, when it gave one
  // Gives the provider's handle when it gave a non-null one; otherwise the address of
  // windowHandle, which differs between browsers and stays fixed while the state lives.
  void* Window() { return nativeWindow != nullptr ? nativeWindow : &windowHandle; }
  // The reference taken from the creator; it is released in the destructor, not at close.
  cef_client_t* client = nullptr;
  std::string url;
  std::vector<std::string> hostCalls;
  std::vector<std::string> scripts;
  std::deque<cef_process_message_t*> rendererMessages;
  std::mutex lock;

  // Runs when the last wrapper or fetch lets go of the state, so messages the tests never took are
  // released here.
  ~BrowserState() {
    Release(client);
    for (cef_process_message_t* message : rendererMessages) Release(message);
  }
  void Record(std::string call) {
    std::lock_guard<std::mutex> hold(lock);
    hostCalls.push_back(std::move(call));
  }
  std::string Url() {
    std::lock_guard<std::mutex> hold(lock);
    return url;
  }
};

// Which frame of a page a request comes from: by default the main frame showing the page's URL.
struct FrameView {
  bool custom = false;       // url below instead of the page's
  std::string url;
  bool subFrame = false;     // a sub-frame whose parent shows parentUrl
  std::string parentUrl;
};

cef_browser_t* NewBrowser(const std::shared_ptr<BrowserState>& state);
cef_frame_t* NewFrame(const std::shared_ptr<BrowserState>& state, const FrameView& view = FrameView());
cef_urlrequest_t* StartURLRequest(cef_request_t* request, cef_urlrequest_client_t* client, const char* via);
cef_browser_host_t* NewHost(const std::shared_ptr<BrowserState>& state);

// Calls one of cef_client_t's handler getters through a member pointer and gives null when there
// is no client or no getter; the callers release what it returns.
template <typename Handler>
Handler* GetHandler(cef_client_t* client, Handler* (*cef_client_t::*getter)(cef_client_t*)) {
  if (client == nullptr || client->*getter == nullptr) return nullptr;
  return (client->*getter)(client);
}

void StartNavigation(const std::shared_ptr<BrowserState>& state, const std::string& url, int transition);
void PaintFull(const std::shared_ptr<BrowserState>& state);
void CloseBrowser(const std::shared_ptr<BrowserState>& state);

// A new wrapper for each handle given out. is_same compares the shared states, not the wrappers,
// so two handles of one browser compare equal.
struct Browser : Ref<cef_browser_t, Browser> {
  std::shared_ptr<BrowserState> state;
  explicit Browser(std::shared_ptr<BrowserState> browserState) : state(std::move(browserState)) {
    api.get_host = [](cef_browser_t* self) { return NewHost(From(self)->state); };
    api.get_identifier = [](cef_browser_t* self) -> int { return From(self)->state->id; };
    api.is_same = [](cef_browser_t* self, cef_browser_t* that) -> int {
      return that != nullptr && From(that)->state == From(self)->state;
    };
    api.is_popup = [](cef_browser_t* self) -> int { return From(self)->state->popup; };
    api.has_document = [](cef_browser_t* self) -> int {
      std::lock_guard<std::mutex> hold(From(self)->state->lock);
      return From(self)->state->hasDocument;
    };
    api.can_go_back = [](cef_browser_t* self) -> int {
      std::lock_guard<std::mutex> hold(From(self)->state->lock);
      return From(self)->state->historyLength > 1;
    };
    // Both frame getters give a main-frame view that shows the page's current URL.
    api.get_main_frame = [](cef_browser_t* self) { return NewFrame(From(self)->state); };
    api.get_focused_frame = [](cef_browser_t* self) { return NewFrame(From(self)->state); };
  }
};

// A frame handle is a browser state plus a FrameView. Its identifier is the browser id times 1000,
// plus 1 for a sub-frame: browser 3 has 3000 for its main frame and 3001 for every sub-frame.
struct Frame : Ref<cef_frame_t, Frame> {
  std::shared_ptr<BrowserState> state;
  FrameView view;
  Frame(std::shared_ptr<BrowserState> browserState, FrameView frameView)
      : state(std::move(browserState)), view(std::move(frameView)) {
    api.is_valid = [](cef_frame_t* self) -> int { return !From(self)->state->closed; };
    api.is_main = [](cef_frame_t* self) -> int { return !From(self)->view.subFrame; };
    api.get_identifier = [](cef_frame_t* self) -> int64_t {
      return From(self)->state->id * 1000LL + (From(self)->view.subFrame ? 1 : 0);
    };
    api.get_url = [](cef_frame_t* self) {
      return UserFree(From(self)->view.custom ? From(self)->view.url : From(self)->state->Url());
    };
    // The parent is made as a main-frame view showing parentUrl, so a frame chain is at most two
    // levels deep.
    api.get_parent = [](cef_frame_t* self) -> cef_frame_t* {
      if (!From(self)->view.subFrame) return nullptr;
      FrameView parent;
      parent.custom = true;
      parent.url = From(self)->view.parentUrl;
      return NewFrame(From(self)->state, parent);
    };
    // The frame itself is not used; only the "via=frame" tag of the recorded request line differs
    // from cef_urlrequest_create.
    api.create_urlrequest = [](cef_frame_t*, cef_request_t* request, cef_urlrequest_client_t* client) {
      return StartURLRequest(request, client, "frame");
    };
    api.get_browser = [](cef_frame_t* self) { return NewBrowser(From(self)->state); };
    // Records the call and then starts the main-frame fetch; the commit and load events follow
    // later on the UI thread.
    api.load_url = [](cef_frame_t* self, const cef_string_t* url) {
      From(self)->state->Record("load_url " + Utf8(url));
      StartNavigation(From(self)->state, Utf8(url), TT_EXPLICIT);
    };
    // Only stores the script in the browser's list; the code is not run by this method.
    api.execute_java_script = [](cef_frame_t* self, const cef_string_t* code, const cef_string_t*, int) {
      std::lock_guard<std::mutex> hold(From(self)->state->lock);
      From(self)->state->scripts.push_back(Utf8(code));
    };
    api.undo = [](cef_frame_t* self) { From(self)->state->Record("undo"); };
    api.redo = [](cef_frame_t* self) { From(self)->state->Record("redo"); };
    api.cut = [](cef_frame_t* self) { From(self)->state->Record("cut"); };
    api.copy = [](cef_frame_t* self) { From(self)->state->Record("copy"); };
    api.paste = [](cef_frame_t* self) { From(self)->state->Record("paste"); };
    api.select_all = [](cef_frame_t* self) { From(self)->state->Record("select_all"); };
    // Every path accounts for the message's reference. Other targets release it, a running
    // renderer gets it through RendererTakeMessage, and otherwise it queues for
    // cef_standin_take_renderer_message or the state's destructor. The browser handle is released
    // here only when the renderer declines.
    api.send_process_message = [](cef_frame_t* self, cef_process_id_t target, cef_process_message_t* message) {
      if (message == nullptr) return;
      if (target != PID_RENDERER) {  // the browser process does not message itself
        Release(message);
        return;
      }
      // A running renderer takes its messages; without one they queue up for the tests.
      cef_browser_t* browser = NewBrowser(From(self)->state);
      if (RendererTakeMessage(browser, message)) return;
      Release(browser);
      std::lock_guard<std::mutex> hold(From(self)->state->lock);
      From(self)->state->rendererMessages.push_back(message);
    };
  }
};

// Most methods only append a line for cef_standin_host_calls. close_browser, was_resized and
// invalidate(PET_VIEW) also post work to the UI thread.
struct Host : Ref<cef_browser_host_t, Host> {
  std::shared_ptr<BrowserState> state;
  explicit Host(std::shared_ptr<BrowserState> browserState) : state(std::move(browserState)) {
    api.get_browser = [](cef_browser_host_t* self) { return NewBrowser(From(self)->state); };
    // The force flag is only recorded. The close itself is posted, so on_before_close runs after
    // this returns, and CloseBrowser's closed check makes repeated calls close once.
    api.close_browser = [](cef_browser_host_t* self, int force) {
      From(self)->state->Record(std::string("close_browser ") + (force ? "1" : "0"));
      std::shared_ptr<BrowserState> state = From(self)->state;
      PostUI([state] { CloseBrowser(state); });
    };
    api.set_focus = [](cef_browser_host_t* self, int focus) {
      From(self)->state->Record("set_focus " + std::to_string(focus));
    };
    api.get_window_handle = [](cef_browser_host_t* self) -> void* { return From(self)->state->Window(); };
    api.get_opener_window_handle = [](cef_browser_host_t* self) -> void* { return From(self)->state->openerWindow; };
    // The caller gets its own reference, hence the AddRef before the client is returned.
    api.get_client = [](cef_browser_host_t* self) -> cef_client_t* {
      cef_client_t* client = From(self)->state->client;
      AddRef(client);
      return client;
    };
    // Records the window name, then releases the client it was given; no developer-tools browser
    // is created.
    api.show_dev_tools = [](cef_browser_host_t* self, const cef_window_info_t* info, cef_client_t* client,
                            const cef_browser_settings_t*, const cef_rect_t*) {
      From(self)->state->Record("show_dev_tools " + Utf8(info != nullptr ? &info->window_name : nullptr));
      Release(client);
    };
    api.close_dev_tools = [](cef_browser_host_t* self) { From(self)->state->Record("close_dev_tools"); };
    // Both sizes are read, so min and max must be non-null. Example: enabled with 100x50 and
    // 800x600 records "set_auto_resize_enabled 1 100x50 800x600".
    api.set_auto_resize_enabled = [](cef_browser_host_t* self, int enabled, const cef_size_t* min, const cef_size_t* max) {
      From(self)->state->Record("set_auto_resize_enabled " + std::to_string(enabled) + " " +
                                std::to_string(min->width) + "x" + std::to_string(min->height) + " " +
                                std::to_string(max->width) + "x" + std::to_string(max->height));
    };
    api.was_resized = [](cef_browser_host_t* self) {
      From(self)->state->Record("was_resized");
      std::shared_ptr<BrowserState> state = From(self)->state;
      PostUI([state] { PaintFull(state); });
    };
    api.was_hidden = [](cef_browser_host_t* self, int hidden) {
      From(self)->state->Record("was_hidden " + std::to_string(hidden));
    };
    api.notify_screen_info_changed = [](cef_browser_host_t* self) { From(self)->state->Record("notify_screen_info_changed"); };
    // Records the numeric type; only PET_VIEW leads to a repaint, while other types are just
    // recorded.
    api.invalidate = [](cef_browser_host_t* self, cef_paint_element_type_t type) {
      From(self)->state->Record("invalidate " + std::to_string(type));
      std::shared_ptr<BrowserState> state = From(self)->state;
      if (type == PET_VIEW) PostUI([state] { PaintFull(state); });
    };
    // The fields are recorded in the order type, native key code, character, unmodified character,
    // modifiers, separated by spaces.
    api.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* event) {
      From(self)->state->Record("send_key_event " + std::to_string(event->type) + " " +
                                std::to_string(event->native_key_code) + " " + std::to_string(event->character) +
                                " " + std::to_string(event->unmodified_character) + " " +
                                std::to_string(event->modifiers));
    };
    api.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event,
                                    cef_mouse_button_type_t button, int up, int clicks) {
      From(self)->state->Record("send_mouse_click_event " + std::to_string(event->x) + " " + std::to_string(event->y) +
                                " " + std::to_string(event->modifiers) + " " + std::to_string(button) + " " +
                                std::to_string(up) + " " + std::to_string(clicks));
    };
    api.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event, int leave) {
      From(self)->state->Record("send_mouse_move_event " + std::to_string(event->x) + " " + std::to_string(event->y) +
                                " " + std::to_string(event->modifiers) + " " + std::to_string(leave));
    };
    api.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event, int dx, int dy) {
      From(self)->state->Record("send_mouse_wheel_event " + std::to_string(event->x) + " " + std::to_string(event->y) +
                                " " + std::to_string(event->modifiers) + " " + std::to_string(dx) + " " +
                                std::to_string(dy));
    };
    api.send_capture_lost_event = [](cef_browser_host_t* self) { From(self)->state->Record("send_capture_lost_event"); };
    api.notify_move_or_resize_started = [](cef_browser_host_t* self) {
      From(self)->state->Record("notify_move_or_resize_started");
    };
    api.is_window_rendering_disabled = [](cef_browser_host_t* self) -> int { return From(self)->state->windowless; };
  }
};

// Each of these returns a fresh wrapper whose single reference belongs to the caller.
cef_browser_t* NewBrowser(const std::shared_ptr<BrowserState>& state) { return (new Browser(state))->Api(); }
cef_frame_t* NewFrame(const std::shared_ptr<BrowserState>& state, const FrameView& view) {
  return (new Frame(state, view))->Api();
}
cef_browser_host_t* NewHost(const std::shared_ptr<BrowserState>& state) { return (new Host(state))->Api(); }

// The handle must be one made by NewBrowser; a null handle gives a null state, which the control
// functions treat as no browser.
std::shared_ptr<BrowserState> StateOf(cef_browser_t* browser) {
  return browser != nullptr ? Browser::From(browser)->state : nullptr;
}

// ---- Sub-process launches -----------------------------------------------------------------------

// The browser-process handler sees each launch on the IO thread, as a real engine's launcher
// thread would call it; the command line it leaves is what the child would be started with.
void LaunchChild(const std::string& type) {
  Engine& engine = Get();
  // The child's line starts from the browser's program alone; none of the browser's switches are
  // carried over, only "--type" and "--lang" plus whatever the handler adds.
  CommandLine* line = new CommandLine();
  {
    std::lock_guard<std::mutex> hold(engine.browserLine->lock);
    line->program = engine.browserLine->program;
  }
  line->AppendSwitch("type", type);
  line->AppendSwitch("lang", "en-US");
  cef_browser_process_handler_t* handler =
      engine.app != nullptr && engine.app->get_browser_process_handler != nullptr
          ? engine.app->get_browser_process_handler(engine.app)
          : nullptr;
  if (handler != nullptr && handler->on_before_child_process_launch != nullptr) {
    // RunOnIO blocks until the handler returns, so the Text() read below sees every switch it
    // appended.
    RunOnIO([&] { handler->on_before_child_process_launch(handler, line->NewRef()); });
  }
  Release(handler);
  std::string text = line->Text();
  Release(line->Api());
  std::lock_guard<std::mutex> hold(engine.lock);
  // Launches are recorded in call order. After cef_initialize the list is gpu-process, utility,
  // utility, and each non-popup browser then adds a renderer.
  engine.children.push_back(text);
}

// ---- Request pipeline -------------------------------------------------------------------------

struct ReadCallback : Ref<cef_resource_read_callback_t, ReadCallback> {
  std::function<void(int)> action;
  std::atomic<bool> used{false};
  explicit ReadCallback(std::function<void(int)> run) : action(std::move(run)) {
    api.cont = [](cef_resource_read_callback_t* self, int bytes) {
      ReadCallback* callback = From(self);
      if (callback->used.exchange(true)) return;
      callback->action(bytes);
      // Dropping the action also drops its captured Fetch reference, so a handler that keeps the
      // callback does not keep the fetch alive.
      callback->action = nullptr;
    };
  }
};

// "data:[<mime type>][;base64],<data>", as a browser answers it without a network.
bool DataUrl(const std::string& url, NetworkAnswer* answer) {
  if (Lower(url.substr(0, 5)) != "data:") return false;
  size_t comma = url.find(',', 5);
  if (comma == std::string::npos) return false;
  std::string meta = url.substr(5, comma - 5), data = url.substr(comma + 1);
  // The size check keeps substr within bounds for meta shorter than ";base64".
  bool base64 = meta.size() >= 7 && Lower(meta.substr(meta.size() - 7)) == ";base64";
  if (base64) meta.resize(meta.size() - 7);
  answer->status = 200;
  answer->mimeType = meta.empty() ? "text/plain" : meta.substr(0, meta.find(';'));
  if (!base64) {
    answer->body = data;
    return true;
  }
  gsize length = 0;
  guchar* decoded = g_base64_decode(data.c_str(), &length);
  answer->body.assign(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return true;
}

// One request through the pipeline. Each step runs on the IO thread holding a shared_ptr to the
// fetch, so it lives until its last step. The order is Begin, Route, then either a factory's
// handler (Open, Headers, Read/ReadDone, or Redirect back to Begin) or Network/Loopback, ending in
// Complete and Finish.
struct Fetch : std::enable_shared_from_this<Fetch> {
  int id = 0;
  std::shared_ptr<BrowserState> browser;
  FrameView frameView;
  Request* request = nullptr;
  bool navigation = false;
  cef_resource_request_handler_t* requestHandler = nullptr;
  cef_resource_handler_t* handler = nullptr;
  Response* response = nullptr;
  // -1 means the length is unknown, and reading continues until the handler reports no more data.
  int64_t expectedLength = -1;
  std::string body;
  // A member because a handler that answers later writes into it after read has returned.
  char buffer[kReadSize];
  int redirects = 0;
  // Reset on each redirect, so the result tells whether the final hop was answered by a factory.
  bool factory = false;
  // onDone gets the fixed-size result, used by control fetches and navigations; onBody also gets
  // the whole body, used by page fetches.
  std::function<void(const cef_standin_fetch_result_t&)> onDone;
  PageFetchDone onBody;

  ~Fetch() {
    Release(requestHandler);
    Release(handler);
    if (response != nullptr) Release(response->Api());
    if (request != nullptr) Release(request->Api());
  }

  cef_browser_t* BrowserRef() { return browser != nullptr ? NewBrowser(browser) : nullptr; }
  cef_frame_t* FrameRef() { return browser != nullptr ? NewFrame(browser, frameView) : nullptr; }

  // If the IO thread is gone, the fetch ends at once on the calling thread as UR_FAILED with
  // ERR_ABORTED.
  void Post(void (Fetch::*step)()) {
    std::shared_ptr<Fetch> self = shared_from_this();
    if (!PostIO([self, step] { (self.get()->*step)(); })) Finish(UR_FAILED, ERR_ABORTED);
  }

  // Also re-entered after every redirect, so it releases the previous hop's request handler first.
  // The handler is asked with the navigation flag, no download and an empty initiator.
  void Begin() {
    Release(requestHandler);
    requestHandler = nullptr;
    cef_client_t* client = browser != nullptr ? browser->client : nullptr;
    cef_request_handler_t* handlerSource = GetHandler(client, &cef_client_t::get_request_handler);
    if (handlerSource != nullptr && handlerSource->get_resource_request_handler != nullptr) {
      int disableDefault = 0;
      cef_string_t initiator{};
      requestHandler = handlerSource->get_resource_request_handler(handlerSource, BrowserRef(), FrameRef(),
                                                                   request->NewRef(), navigation, 0, &initiator,
                                                                   &disableDefault);
    }
    Release(handlerSource);
    // With no resource request handler, or one without on_before_resource_load, routing goes ahead
    // at once.
    if (requestHandler == nullptr || requestHandler->on_before_resource_load == nullptr) return Route();
    std::shared_ptr<Fetch> self = shared_from_this();
    // Used when the handler answers later; the answer is posted back to the IO thread and either
    // routes or cancels.
    Callback* callback = new Callback([self](bool proceed) {
      PostIO([self, proceed] { proceed ? self->Route() : self->Finish(UR_CANCELED, ERR_ABORTED); });
    });
    cef_return_value_t decision = requestHandler->on_before_resource_load(requestHandler, BrowserRef(), FrameRef(),
                                                                          request->NewRef(), callback->NewRef());
    // RV_CONTINUE and RV_CANCEL are final answers, so the callback is marked used and a later cont
    // from the handler is ignored. Any other value leaves the fetch waiting on the callback.
    if (decision == RV_CONTINUE) {
      callback->used = true;
      Route();
    } else if (decision == RV_CANCEL) {
      callback->used = true;
      Finish(UR_CANCELED, ERR_ABORTED);
    }
    // Drops the creator's reference; the handler has its own through NewRef if it keeps the
    // callback.
    Release(callback->Api());
  }

  cef_scheme_handler_factory_t* FindFactory(const std::string& scheme, const std::string& host) {
    Engine& engine = Get();
    std::lock_guard<std::mutex> hold(engine.lock);
    for (const std::string& key : {scheme + "|" + host, scheme + "|"}) {
      for (auto& [name, factoryObject] : engine.factories) {
        if (name == key) {
          AddRef(factoryObject);
          return factoryObject;
        }
      }
    }
    return nullptr;
  }

  // The scheme is the lower-cased text before "://"; the host runs up to the first ':', '/', '?'
  // or '#'. A URL without "://", such as a data URL, gets an empty scheme and host, and so
  // normally goes on to Network.
  void Route() {
    std::string url = request->Url();
    size_t schemeEnd = url.find("://");
    std::string scheme = schemeEnd == std::string::npos ? std::string() : Lower(url.substr(0, schemeEnd));
    std::string host;
    if (schemeEnd != std::string::npos) {
      size_t start = schemeEnd + 3;
      size_t end = url.find_first_of(":/?#", start);
      host = Lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    cef_scheme_handler_factory_t* found = FindFactory(scheme, host);
    if (found != nullptr) {
      std::u16string schemeUnits = Utf16(scheme);
      // Points into schemeUnits without a destructor, so it is valid only during the create call.
      cef_string_t schemeName{schemeUnits.data(), schemeUnits.size(), nullptr};
      handler = found->create(found, BrowserRef(), FrameRef(), &schemeName, request->NewRef());
      Release(found);
    }
    // A factory that returns null from create leaves the URL to the engine's own network stack.
    if (handler != nullptr) {
      factory = true;
      return Open();
    }
    Network(url);
  }

  // The engine's own network stack: data URLs, and the answers the test gave it.
  void Network(const std::string& url) {
    Engine& engine = Get();
    NetworkAnswer answer;
    // Data URLs are answered before the table is looked up, so a table entry keyed by a data URL
    // is never used here.
    if (DataUrl(url, &answer)) {
      response = new Response();
      response->status = answer.status;
      response->mimeType = answer.mimeType;
      response->url = url;
      body = answer.body;
      return Complete(UR_SUCCESS, ERR_NONE);
    }
    bool known = false;
    {
      std::lock_guard<std::mutex> hold(engine.lock);
      auto found = engine.network.find(url);
      known = found != engine.network.end();
      if (known) answer = found->second;
    }
    // Finished outside the lock: Finish records the result under it.
    if (!known && IsLoopbackHttpUrl(url)) return Loopback(url);
    if (!known) return Finish(UR_FAILED, ERR_CONNECTION_REFUSED);
    response = new Response();
    response->status = answer.status;
    response->mimeType = answer.mimeType;
    response->url = url;
    size_t start = 0;
    // Splits the canned header text: each '\n'-separated line is cut at its first colon and the
    // value's leading spaces are skipped, while lines without a colon are ignored. Example: "X-A:
    // 1\nX-B:2" gives X-A=1 and X-B=2.
    while (start < answer.headers.size()) {
      size_t end = answer.headers.find('\n', start);
      std::string line = answer.headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t valueStart = line.find_first_not_of(' ', colon + 1);
        SetHeader(&response->headers, line.substr(0, colon),
                  valueStart == std::string::npos ? "" : line.substr(valueStart), false);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    body = answer.body;
    Complete(UR_SUCCESS, ERR_NONE);
  }

  // A loopback server answers on a thread of its own; the answer comes back to the IO thread whole.
  void Loopback(const std::string& url) {
    std::shared_ptr<Fetch> self = shared_from_this();
    std::string method;
    HeaderList headers;
    {
      std::lock_guard<std::mutex> hold(request->lock);
      method = request->method;
      headers = request->headers;
    }
    // The detached thread holds the fetch through self until its answer has been posted.
    std::thread([self, url, method, headers] {
      auto head = std::make_shared<HttpHead>();
      auto data = std::make_shared<std::string>();
      int error = ERR_NONE;
      bool complete = LoopbackHttp(
          url, method, headers, std::string(), [&](const HttpHead& answer) { *head = answer; },
          [&](const char* bytes, size_t length) {
            data->append(bytes, length);
            return true;
          },
          &error);
      PostIO([self, url, head, data, complete, error] {
        // A status of 0 means no response head arrived, so the fetch fails with the reported
        // error. A head followed by an incomplete body keeps the response but completes as
        // UR_FAILED.
        if (head->status == 0) return self->Finish(UR_FAILED, error);
        self->response = new Response();
        self->response->status = head->status;
        self->response->mimeType = head->mimeType;
        self->response->headers = head->headers;
        self->response->url = url;
        self->body = *data;
        self->Complete(complete ? UR_SUCCESS : UR_FAILED, error);
      });
    }).detach();
  }

  // Prefers open over process_request. A handler with neither, or one that refuses, cancels the
  // fetch. handleNow goes straight to the headers; otherwise the fetch waits for the callback.
  void Open() {
    std::shared_ptr<Fetch> self = shared_from_this();
    Callback* callback = new Callback([self](bool proceed) {
      PostIO([self, proceed] { proceed ? self->Headers() : self->Finish(UR_CANCELED, ERR_ABORTED); });
    });
    bool accepted = false;
    int handleNow = 0;
    if (handler->open != nullptr) {
      accepted = handler->open(handler, request->NewRef(), &handleNow, callback->NewRef());
    } else if (handler->process_request != nullptr) {
      accepted = handler->process_request(handler, request->NewRef(), callback->NewRef());
    }
    if (!accepted) {
      callback->used = true;
      Finish(UR_CANCELED, ERR_ABORTED);
    } else if (handleNow) {
      callback->used = true;
      Headers();
    }
    Release(callback->Api());
  }

  // Each hop gets a new Response, and the previous one is released. A non-empty redirect target
  // sends the fetch to Redirect instead of reading a body.
  void Headers() {
    if (response != nullptr) Release(response->Api());
    response = new Response();
    response->url = request->Url();
    cef_string_t redirect{};
    expectedLength = -1;
    if (handler->get_response_headers != nullptr)
      handler->get_response_headers(handler, response->NewRef(), &expectedLength, &redirect);
    std::string target = Utf8(&redirect);
    cef_string_utf16_clear(&redirect);
    if (!target.empty()) return Redirect(target);
    Read();
  }

  // The request handler may rewrite the target through newUrl. The fetch then restarts at Begin,
  // so the request handler and the factory lookup are consulted again for the new URL.
  void Redirect(std::string target) {
    if (++redirects > kMaxRedirects) return Finish(UR_FAILED, ERR_TOO_MANY_REDIRECTS);
    if (requestHandler != nullptr && requestHandler->on_resource_redirect != nullptr) {
      cef_string_t newUrl{};
      SetString(&newUrl, target);
      requestHandler->on_resource_redirect(requestHandler, BrowserRef(), FrameRef(), request->NewRef(),
                                           response->NewRef(), &newUrl);
      target = Utf8(&newUrl);
      cef_string_utf16_clear(&newUrl);
    }
    {
      std::lock_guard<std::mutex> hold(request->lock);
      request->url = target;
    }
    // Released so that Route for the new URL looks up a new handler.
    Release(handler);
    handler = nullptr;
    factory = false;
    Begin();
  }

  // Always false while the length is unknown, so such reads end only when the handler returns
  // false.
  bool LengthReached() const { return expectedLength >= 0 && static_cast<int64_t>(body.size()) >= expectedLength; }

  // Asks at most the bytes still expected: with 20000 expected and 16384 already read, it asks
  // 3616. A false return ends the body, as an error when the count is negative. True with 0 bytes
  // means the handler continues through its callback, and true with bytes appends them and loops.
  void Read() {
    while (!LengthReached()) {
      int wanted = kReadSize;
      if (expectedLength >= 0) wanted = static_cast<int>(std::min<int64_t>(wanted, expectedLength - body.size()));
      int bytesRead = 0;
      std::shared_ptr<Fetch> self = shared_from_this();
      bool more = false;
      // A handler with neither read method leaves more false and bytesRead 0, so the fetch
      // completes successfully with an empty body.
      if (handler->read != nullptr) {
        ReadCallback* callback = new ReadCallback([self](int count) { PostIO([self, count] { self->ReadDone(count); }); });
        more = handler->read(handler, buffer, wanted, &bytesRead, callback->NewRef());
        // A synchronous answer, or the end of data, marks the callback used so that a later cont
        // from the handler is ignored.
        if (!more || bytesRead != 0) callback->used = true;
        Release(callback->Api());
      } else if (handler->read_response != nullptr) {
        // The older form reports the byte count of a later read only by being asked again.
        Callback* callback = new Callback([self](bool proceed) {
          PostIO([self, proceed] { proceed ? self->Read() : self->Finish(UR_CANCELED, ERR_ABORTED); });
        });
        more = handler->read_response(handler, buffer, wanted, &bytesRead, callback->NewRef());
        if (!more || bytesRead != 0) callback->used = true;
        Release(callback->Api());
      }
      if (!more) return bytesRead < 0 ? Complete(UR_FAILED, bytesRead) : Complete(UR_SUCCESS, ERR_NONE);
      if (bytesRead == 0) return;  // the handler continues through the callback
      body.append(buffer, static_cast<size_t>(bytesRead));
    }
    Complete(UR_SUCCESS, ERR_NONE);
  }

  // The count the handler gives through the read callback: negative is an error code, 0 the end of
  // data, and a positive count is appended, clamped to the buffer, before reading on.
  void ReadDone(int count) {
    if (count < 0) return Complete(UR_FAILED, count);
    if (count == 0) return Complete(UR_SUCCESS, ERR_NONE);
    body.append(buffer, static_cast<size_t>(std::min(count, kReadSize)));
    Read();
  }

  // Tells on_resource_load_complete about the outcome, creating an empty response if none exists,
  // before Finish. Paths that call Finish directly, such as cancellations, refusals and redirect
  // overflow, skip that handler.
  void Complete(cef_urlrequest_status_t status, int error) {
    if (requestHandler != nullptr && requestHandler->on_resource_load_complete != nullptr) {
      if (response == nullptr) response = new Response();
      requestHandler->on_resource_load_complete(requestHandler, BrowserRef(), FrameRef(), request->NewRef(),
                                                response->NewRef(), status, static_cast<int64_t>(body.size()));
    }
    Finish(status, error);
  }

  // A cancellation is also passed to the resource handler's cancel. Strings are cut to the
  // result's fixed buffers by CopyOut. Both callbacks run on the finishing thread before the
  // record is stored and waiters are woken.
  void Finish(cef_urlrequest_status_t status, int error) {
    if (status == UR_CANCELED && handler != nullptr && handler->cancel != nullptr) handler->cancel(handler);
    cef_standin_fetch_result_t* result = new cef_standin_fetch_result_t();
    result->done = 1;
    result->status = status;
    result->error = error;
    result->redirects = redirects;
    result->handled_by_factory = factory;
    CopyOut(request->Url(), result->url, sizeof(result->url));
    if (response != nullptr) {
      std::lock_guard<std::mutex> hold(response->lock);
      result->http_status = response->status;
      CopyOut(response->mimeType, result->mime_type, sizeof(result->mime_type));
      std::string headerText;
      for (const auto& [name, value] : response->headers) headerText += name + ": " + value + "\n";
      CopyOut(headerText, result->headers, sizeof(result->headers));
    }
    result->body_length = static_cast<int64_t>(body.size());
    CopyOut(body, result->body, sizeof(result->body));
    // The result is about 70 KB, so it is built on the heap rather than on the stack.
    std::unique_ptr<cef_standin_fetch_result_t> owned(result);
    if (onDone) onDone(*owned);
    if (onBody) onBody(*owned, body);
    Engine& engine = Get();
    std::lock_guard<std::mutex> hold(engine.lock);
    // The record was created when the fetch started, so a waiter can tell a pending fetch from an
    // unknown id.
    engine.fetches[id].result = *owned;
    engine.fetches[id].body = body;
    engine.changed.notify_all();
  }
};

// ---- URL requests ----------------------------------------------------------------------------------

// A request the host sends itself (a proxied document): its client hears on the IO thread of the
// answer's body piece by piece as it arrives, then of the completion. The transfer holds a
// reference until the completion was delivered; cancel stops delivering body pieces.
struct URLRequest : Ref<cef_urlrequest_t, URLRequest> {
  // Adopts the caller's request and client references. status and error are atomics because the
  // host reads them from any thread while the IO thread writes them.
  Request* request = nullptr;
  cef_urlrequest_client_t* client = nullptr;
  Response* response = nullptr;
  std::atomic<int> status{UR_IO_PENDING};
  std::atomic<int> error{ERR_NONE};
  std::atomic<bool> cancelled{false};
  std::mutex lock;

  URLRequest() {
    api.get_request = [](cef_urlrequest_t* self) -> cef_request_t* { return From(self)->request->NewRef(); };
    api.get_response = [](cef_urlrequest_t* self) -> cef_response_t* {
      std::lock_guard<std::mutex> hold(From(self)->lock);
      return From(self)->response != nullptr ? From(self)->response->NewRef() : nullptr;
    };
    api.get_request_status = [](cef_urlrequest_t* self) {
      return static_cast<cef_urlrequest_status_t>(From(self)->status.load());
    };
    api.get_request_error = [](cef_urlrequest_t* self) -> int { return From(self)->error.load(); };
    // Only sets the flag: Data drops later pieces, the loopback reader stops posting them, and
    // Complete reports UR_CANCELED with ERR_ABORTED.
    api.cancel = [](cef_urlrequest_t* self) { From(self)->cancelled = true; };
  }
  ~URLRequest() {
    if (request != nullptr) Release(request->Api());
    if (response != nullptr) Release(response->Api());
    Release(client);
  }

  // The response is swapped under the lock because get_response may be called from other threads.
  void Head(const HttpHead& head, const std::string& url) {
    Response* made = new Response();
    made->status = head.status;
    made->mimeType = head.mimeType;
    made->headers = head.headers;
    made->url = url;
    std::lock_guard<std::mutex> hold(lock);
    if (response != nullptr) Release(response->Api());
    response = made;
  }
  void Data(const std::string& bytes) {
    if (cancelled || client == nullptr || client->on_download_data == nullptr) return;
    client->on_download_data(client, NewRef(), bytes.data(), bytes.size());
  }
  // A cancellation overrides the transfer's outcome. This releases the reference the object was
  // created with, so the object lives on only through the caller's handle.
  void Complete(cef_urlrequest_status_t result, int code) {
    status = cancelled ? UR_CANCELED : result;
    error = cancelled ? ERR_ABORTED : code;
    if (client != nullptr && client->on_request_complete != nullptr) client->on_request_complete(client, NewRef());
    Release(Api());  // the transfer's reference
  }
};

// Posts the work to the IO thread, or does it at once when the engine has stopped.
void RunLaterOnIO(std::function<void()> work) {
  if (!PostIO(work)) work();
}

// Takes the request and client references; a null request releases the client and gives null. Data
// URLs and table answers are delivered in one IO task as head, the whole body as a single piece
// (skipped when empty) and completion. Other non-loopback URLs are refused, and loopback URLs
// stream from a thread.
cef_urlrequest_t* StartURLRequest(cef_request_t* request, cef_urlrequest_client_t* client, const char* via) {
  if (request == nullptr) {
    Release(client);
    return nullptr;
  }
  URLRequest* self = new URLRequest();
  self->request = Request::From(request);
  self->client = client;
  std::string url, method, firstParty, body;
  HeaderList headers;
  int flags = 0;
  {
    std::lock_guard<std::mutex> hold(self->request->lock);
    url = self->request->url;
    method = self->request->method;
    firstParty = self->request->firstParty;
    headers = self->request->headers;
    flags = self->request->flags;
    if (self->request->postData != nullptr) body = self->request->postData->bytes;
  }
  {
    Engine& engine = Get();
    std::lock_guard<std::mutex> hold(engine.lock);
    engine.urlRequests.push_back(method + " " + url + " flags=" + std::to_string(flags) + " first_party=" + firstParty +
                                 " via=" + via);
  }
  cef_urlrequest_t* result = self->NewRef();  // the caller's; the creator's count is the transfer's
  NetworkAnswer answer;
  bool known = DataUrl(url, &answer);
  if (!known) {
    Engine& engine = Get();
    std::lock_guard<std::mutex> hold(engine.lock);
    auto found = engine.network.find(url);
    known = found != engine.network.end();
    if (known) answer = found->second;
  }
  if (known) {
    HttpHead head;
    head.status = answer.status;
    head.mimeType = answer.mimeType;
    for (size_t start = 0; start < answer.headers.size();) {
      size_t end = answer.headers.find('\n', start);
      std::string line = answer.headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t valueStart = line.find_first_not_of(' ', colon + 1);
        head.headers.emplace_back(line.substr(0, colon), valueStart == std::string::npos ? "" : line.substr(valueStart));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    RunLaterOnIO([self, head, url, answer] {
      self->Head(head, url);
      if (!answer.body.empty()) self->Data(answer.body);
      self->Complete(UR_SUCCESS, ERR_NONE);
    });
    return result;
  }
  if (!IsLoopbackHttpUrl(url)) {
    RunLaterOnIO([self] { self->Complete(UR_FAILED, ERR_CONNECTION_REFUSED); });
    return result;
  }
  // The callbacks capture by reference, which assumes LoopbackHttp calls them before it returns.
  // Each head and body piece is posted to the IO thread as its own copy.
  std::thread([self, url, method, headers, body] {
    int error = ERR_NONE;
    bool complete = LoopbackHttp(
        url, method, headers, body,
        [&](const HttpHead& head) {
          HttpHead copy = head;
          RunLaterOnIO([self, copy, url] { self->Head(copy, url); });
        },
        [&](const char* bytes, size_t length) {
          // Once the request is cancelled, no more pieces are posted, and false is handed back to
          // LoopbackHttp.
          if (self->cancelled) return false;
          std::string piece(bytes, length);
          RunLaterOnIO([self, piece] { self->Data(piece); });
          return true;
        },
        &error);
    RunLaterOnIO([self, complete, error] { self->Complete(complete ? UR_SUCCESS : UR_FAILED, error); });
  }).detach();
  return result;
}

// A null browser is allowed; the fetch then runs with no client handlers. The record exists before
// the first step is posted, so the returned id can be waited on at once. Only main-frame and
// sub-frame resource types count as navigations.
int StartFetch(const std::shared_ptr<BrowserState>& browser, const std::string& url, const std::string& method,
               int resourceType, int transition, std::function<void(const cef_standin_fetch_result_t&)> onDone,
               const FrameView& frameView = FrameView()) {
  Engine& engine = Get();
  auto fetch = std::make_shared<Fetch>();
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    fetch->id = engine.nextRecordId++;
    engine.fetches[fetch->id] = FetchRecord();
  }
  fetch->browser = browser;
  fetch->frameView = frameView;
  fetch->request = new Request();
  fetch->request->url = url;
  fetch->request->method = method.empty() ? "GET" : method;
  fetch->request->resourceType = resourceType;
  fetch->request->transitionType = transition;
  fetch->navigation = resourceType == RT_MAIN_FRAME || resourceType == RT_SUB_FRAME;
  fetch->onDone = std::move(onDone);
  fetch->Post(&Fetch::Begin);
  return fetch->id;
}

}  // namespace

// Gives a page's own requests an XHR fetch with a link transition through the same pipeline.
// Unknown or closed browsers are refused, and done receives the whole body, not the cut copy.
bool StartPageFetch(cef_browser_t* browser, const std::string& url, const std::string& method, const std::string* body,
                    PageFetchDone done) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr || state->closed) return false;
  Engine& engine = Get();
  auto fetch = std::make_shared<Fetch>();
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    fetch->id = engine.nextRecordId++;
    engine.fetches[fetch->id] = FetchRecord();
  }
  fetch->browser = state;
  fetch->request = new Request();
  fetch->request->url = url;
  fetch->request->method = method.empty() ? "GET" : method;
  fetch->request->resourceType = RT_XHR;
  fetch->request->transitionType = TT_LINK;
  if (body != nullptr) fetch->request->api.set_post_data_bytes(fetch->request->Api(), body->data(), body->size());
  fetch->onBody = std::move(done);
  fetch->Post(&Fetch::Begin);
  return true;
}

// Empty until cef_initialize is called with settings that carry a user agent.
std::string ConfiguredUserAgent() {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  return engine.userAgent;
}

// Before cef_initialize uiThread is a default id, which matches no running thread.
bool OnUserInterfaceThread() { return std::this_thread::get_id() == Get().uiThread; }

void PostToUserInterface(std::function<void()> work) { PostUI(std::move(work)); }

// The application is read under the lock, but its getter is called outside it; the result is null
// when there is no application or getter.
cef_render_process_handler_t* RenderProcessHandler() {
  Engine& engine = Get();
  cef_app_t* application = nullptr;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    application = engine.app;
  }
  if (application == nullptr || application->get_render_process_handler == nullptr) return nullptr;
  return application->get_render_process_handler(application);
}

namespace {

cef_load_handler_t* LoadHandler(const std::shared_ptr<BrowserState>& state) {
  return GetHandler(state->client, &cef_client_t::get_load_handler);
}

// A navigation commits on the user-interface thread once its main-frame document has arrived.
void StartNavigation(const std::shared_ptr<BrowserState>& state, const std::string& url, int transition) {
  // An empty URL or about:blank only sets the URL: there is no fetch, no load event and no history
  // entry, and hasDocument is unchanged.
  if (url.empty() || url == "about:blank") {
    std::lock_guard<std::mutex> hold(state->lock);
    state->url = "about:blank";
    return;
  }
  // The done callback runs on the thread that finished the fetch, so it copies the values it needs
  // and posts the commit to the UI thread. Any UR_SUCCESS commits, a 404 as well, with the HTTP
  // status passed to on_load_end.
  StartFetch(state, url, "GET", RT_MAIN_FRAME, transition, [state, transition](const cef_standin_fetch_result_t& result) {
    std::string finalUrl = result.url;
    int status = result.status, error = result.error, httpStatus = result.http_status;
    // result.body is a fixed buffer; strnlen stops the document at its first NUL byte or at the
    // buffer's end.
    std::string document(result.body, strnlen(result.body, sizeof(result.body)));
    PostUI([state, finalUrl, status, error, httpStatus, transition, document] {
      // A navigation that finishes after the browser closed does nothing.
      if (state->closed) return;
      cef_load_handler_t* handler = LoadHandler(state);
      if (status == UR_SUCCESS) {
        {
          std::lock_guard<std::mutex> hold(state->lock);
          state->url = finalUrl;
          state->hasDocument = true;
          ++state->historyLength;
        }
        if (handler != nullptr && handler->on_load_start != nullptr)
          handler->on_load_start(handler, NewBrowser(state), NewFrame(state), transition);
        if (handler != nullptr && handler->on_load_end != nullptr)
          handler->on_load_end(handler, NewBrowser(state), NewFrame(state), httpStatus);
        RendererPageCommitted(NewBrowser(state), finalUrl, document);
        PaintFull(state);
      } else if (handler != nullptr && handler->on_load_error != nullptr) {
        cef_string_t text{}, failed{};
        // Only two errors get their own text; every other failure, including a failed loopback
        // body, is reported as "ERR_FAILED".
        SetString(&text, error == ERR_ABORTED ? "ERR_ABORTED" : error == ERR_CONNECTION_REFUSED ? "ERR_CONNECTION_REFUSED" : "ERR_FAILED");
        SetString(&failed, finalUrl);
        handler->on_load_error(handler, NewBrowser(state), NewFrame(state), error, &text, &failed);
        cef_string_utf16_clear(&text);
        cef_string_utf16_clear(&failed);
      }
      Release(handler);
    });
  });
}

// ---- Painting ---------------------------------------------------------------------------------

int Paint(const std::shared_ptr<BrowserState>& state, cef_paint_element_type_t type, const cef_rect_t* dirty,
          int dirtyCount, uint32_t seed, const cef_rect_t* area) {
  // Returns 0 without a render handler or its on_paint. The view comes from area, or else from
  // get_view_rect, or stays 0x0.
  cef_render_handler_t* handler = GetHandler(state->client, &cef_client_t::get_render_handler);
  if (handler == nullptr || handler->on_paint == nullptr) {
    Release(handler);
    return 0;
  }
  cef_rect_t view{0, 0, 0, 0};
  if (area != nullptr) view = *area;
  else if (handler->get_view_rect != nullptr) handler->get_view_rect(handler, NewBrowser(state), &view);
  // Negative sizes clamp to 0, which gives an empty buffer; on_paint is still called with 0x0.
  int width = std::max(view.width, 0), height = std::max(view.height, 0);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      // Only the low byte of each sum is kept. With seed 0x00030201, the pixel at (10,5) gets blue
      // 11, green 7 and red 3, with alpha 255.
      pixel[0] = static_cast<uint8_t>(x + seed);         // blue
      pixel[1] = static_cast<uint8_t>(y + (seed >> 8));  // green
      pixel[2] = static_cast<uint8_t>(seed >> 16);       // red
      pixel[3] = 0xFF;                                   // alpha
    }
  }
  cef_rect_t full{0, 0, width, height};
  // Without dirty rectangles one rectangle covering the whole view is reported. The pixel buffer
  // lives only for the duration of the call.
  handler->on_paint(handler, NewBrowser(state), type, dirty != nullptr ? dirtyCount : 1, dirty != nullptr ? dirty : &full,
                    pixels.data(), width, height);
  Release(handler);
  return 1;
}

void PaintFull(const std::shared_ptr<BrowserState>& state) {
  // Repaints only windowless, open browsers, seeded with the browser id: browser 2 paints blue
  // x+2, green y and red 0.
  if (state->windowless && !state->closed) Paint(state, PET_VIEW, nullptr, 0, static_cast<uint32_t>(state->id), nullptr);
}

// ---- Browser life -----------------------------------------------------------------------------

cef_browser_t* CreateBrowser(const cef_window_info_t* info, cef_client_t* client, const std::string& url,
                             bool popup, void* opener) {
  // Takes the client reference. The window provider is called outside the engine lock. A renderer
  // child is recorded for non-popup browsers only. on_after_created and the first navigation are
  // posted, so the returned handle has no document yet.
  Engine& engine = Get();
  auto state = std::make_shared<BrowserState>();
  state->client = client;
  state->popup = popup;
  state->openerWindow = opener;
  state->windowless = info != nullptr && info->windowless_rendering_enabled != 0;
  state->parentView = info != nullptr ? info->parent_view : nullptr;
  void* (*provider)(void*, int, int) = nullptr;
  void* providerUser = nullptr;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    state->id = engine.nextBrowserId++;
    engine.browsers.push_back(state);
    provider = engine.windowProvider;
    providerUser = engine.windowProviderUser;
  }
  if (provider != nullptr) state->nativeWindow = provider(providerUser, state->id, popup);
  if (!popup) LaunchChild("renderer");
  PostUI([state, url] {
    cef_life_span_handler_t* handler = GetHandler(state->client, &cef_client_t::get_life_span_handler);
    if (handler != nullptr && handler->on_after_created != nullptr) handler->on_after_created(handler, NewBrowser(state));
    Release(handler);
    StartNavigation(state, url, TT_EXPLICIT);
  });
  return NewBrowser(state);
}

// The closed check makes a repeated close a no-op, so on_before_close runs once. The state lives
// on while handles exist, but the browser no longer counts for cef_standin_browser_count.
void CloseBrowser(const std::shared_ptr<BrowserState>& state) {
  if (state->closed) return;
  state->closed = true;
  cef_life_span_handler_t* handler = GetHandler(state->client, &cef_client_t::get_life_span_handler);
  if (handler != nullptr && handler->on_before_close != nullptr) handler->on_before_close(handler, NewBrowser(state));
  Release(handler);
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  std::erase(engine.browsers, state);
}

}  // namespace
}  // namespace standin

using namespace standin;

extern "C" {

// The argument is ignored. The pointer refers to the engine's own string and stays valid until
// cef_standin_set_api_hash replaces it.
const char* cef_api_hash(int) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  return engine.apiHash.c_str();
}

// Entries 0 to 3 give the engine's settable version, 4 to 7 come from the fixed table, and any
// other entry gives 0.
int cef_version_info(int entry) {
  static const int kChromeVersion[4] = {109, 0, 5414, 87};
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  if (entry >= 0 && entry < 4) return engine.version[entry];
  if (entry >= 4 && entry < 8) return kChromeVersion[entry - 4];
  return 0;
}

// A sub-process runs its main here: the host's command-line callback, the renderer's start, then
// it ends with its exit code. The browser process gets -1 and goes on to cef_initialize.
int cef_execute_process(const cef_main_args_t* args, cef_app_t* application, void*) {
  // args must be non-null. A process without "--type" is the browser process: it returns -1 before
  // any host callback. Example: "--type=renderer --standin-exit-code=7" runs
  // on_web_kit_initialized and returns 7.
  CommandLine* line = new CommandLine();
  line->Parse(args->argc, args->argv);
  std::string type = line->SwitchValue("type");
  if (type.empty()) {
    Release(line->Api());
    Release(application);
    return -1;
  }
  if (application != nullptr && application->on_before_command_line_processing != nullptr) {
    std::u16string units = Utf16(type);
    cef_string_t processType{units.data(), units.size(), nullptr};
    application->on_before_command_line_processing(application, &processType, line->NewRef());
  }
  if (type == "renderer" && application != nullptr && application->get_render_process_handler != nullptr) {
    cef_render_process_handler_t* handler = application->get_render_process_handler(application);
    if (handler != nullptr && handler->on_web_kit_initialized != nullptr) handler->on_web_kit_initialized(handler);
    Release(handler);
  }
  std::string given = line->SwitchValue("standin-exit-code");
  // atoi gives 0 for text that is not a number, so "--standin-exit-code=x" returns 0.
  int code = given.empty() ? Get().subprocessExitCode : std::atoi(given.c_str());
  Release(line->Api());
  Release(application);
  return code;
}

int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings, cef_app_t* application, void*) {
  Engine& engine = Get();
  // A second call while the engine is running is refused with 0, and the application reference
  // passed in is released.
  if (engine.initialized) {
    Release(application);
    return 0;
  }
  CommandLine* line = new CommandLine();
  line->Parse(args->argc, args->argv);
  if (application != nullptr && application->on_before_command_line_processing != nullptr) {
    cef_string_t noType{};
    // The browser process's callback gets an empty process type, which is how it differs from the
    // sub-process calls in cef_execute_process.
    application->on_before_command_line_processing(application, &noType, line->NewRef());
  }
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    // The initializing thread becomes the UI thread, so cef_run_message_loop and the tests'
    // pumping must happen on it.
    engine.uiThread = std::this_thread::get_id();
    engine.app = application;
    engine.browserLine = line;
    engine.windowless = settings != nullptr && settings->windowless_rendering_enabled != 0;
    engine.userAgent = settings != nullptr ? Utf8(&settings->user_agent) : std::string();
    // A restart records only its own launches; right after start-up the child count is 3.
    engine.children.clear();
    engine.initialized = true;
  }
  StartIOThread();
  // The engine's own helpers start with it: a GPU process and two utility processes.
  for (const char* type : {"gpu-process", "utility", "utility"}) LaunchChild(type);
  // on_context_initialized runs only once the UI thread iterates the default context, inside
  // cef_run_message_loop or a control function that pumps it.
  PostUI([application] {
    cef_browser_process_handler_t* handler =
        application != nullptr && application->get_browser_process_handler != nullptr
            ? application->get_browser_process_handler(application)
            : nullptr;
    if (handler != nullptr && handler->on_context_initialized != nullptr) handler->on_context_initialized(handler);
    Release(handler);
  });
  // In single-process mode the renderer lives in the browser process and starts with the engine,
  // as a renderer sub-process would for a real engine: pages then run their scripts on their own.
  if (line->HasSwitch("single-process")) {
    engine.ownRenderer = true;
    cef_standin_renderer_start();
  }
  return 1;
}

// Runs the default GLib context, so the host's own GLib sources are served alongside the engine's
// posted work until cef_quit_message_loop.
void cef_run_message_loop(void) {
  Engine& engine = Get();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    engine.uiLoop = loop;
  }
  g_main_loop_run(loop);
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    engine.uiLoop = nullptr;
  }
  g_main_loop_unref(loop);
}

void cef_quit_message_loop(void) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  if (engine.uiLoop != nullptr) g_main_loop_quit(engine.uiLoop);
}

// The order matters: the renderer stops first, then the IO thread, so no IO step runs during the
// teardown. Browsers are marked closed without on_before_close, and work already posted to the UI
// thread stays queued and finds them closed.
void cef_shutdown(void) {
  Engine& engine = Get();
  if (!engine.initialized) return;
  if (engine.ownRenderer) {
    engine.ownRenderer = false;
    cef_standin_renderer_stop();
  }
  StopIOThread();
  std::vector<std::shared_ptr<BrowserState>> browsers;
  std::vector<std::pair<std::string, cef_scheme_handler_factory_t*>> factories;
  cef_app_t* application = nullptr;
  CommandLine* line = nullptr;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    browsers.swap(engine.browsers);
    factories.swap(engine.factories);
    application = engine.app;
    engine.app = nullptr;
    engine.initialized = false;
    line = engine.browserLine;  // kept for the tests until the next start
  }
  // Factories and the application are released after the engine lock is let go.
  for (auto& [name, factory] : factories) Release(factory);
  for (auto& state : browsers) state->closed = true;
  browsers.clear();
  Release(application);
  (void)line;
}

int cef_register_extension(const cef_string_t* extension_name, const cef_string_t* javascript_code, void* handler) {
  // Kept for every page the renderer makes from now on (standin-jsc.cpp).
  return RendererRegisterExtension(Utf8(extension_name), Utf8(javascript_code), static_cast<cef_v8handler_t*>(handler));
}

// Before cef_initialize the client reference is released and no browser is made.
cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t* window_info, cef_client_t* client,
                                                    const cef_string_t* url, const cef_browser_settings_t*, void*,
                                                    void*) {
  if (!Get().initialized) {
    Release(client);
    return nullptr;
  }
  return CreateBrowser(window_info, client, Utf8(url), false, nullptr);
}

// UI tasks are always accepted, even before start-up, since they just queue on the default
// context. IO tasks are accepted only while the IO thread runs. Other thread ids are refused, and
// a refused task is released without running.
int cef_post_task(cef_thread_id_t thread_id, cef_task_t* task) {
  if (task == nullptr) return 0;
  auto run = [task] {
    task->execute(task);
    Release(task);
  };
  if (thread_id == TID_UI) {
    PostUI(run);
    return 1;
  }
  if (thread_id == TID_IO && PostIO(run)) return 1;
  Release(task);
  return 0;
}

// Thread ids other than UI and IO always answer 0.
int cef_currently_on(cef_thread_id_t thread_id) {
  if (thread_id == TID_UI) return std::this_thread::get_id() == Get().uiThread;
  if (thread_id == TID_IO) return OnIO();
  return 0;
}

// Keys are lower-cased, so "HTTP" and "http" share one entry. Registering an existing key releases
// the old factory and keeps the new one in its place. The call takes the caller's reference and
// always returns 1.
int cef_register_scheme_handler_factory(const cef_string_t* scheme_name, const cef_string_t* domain_name,
                                        cef_scheme_handler_factory_t* factory) {
  Engine& engine = Get();
  std::string key = Lower(Utf8(scheme_name)) + "|" + Lower(Utf8(domain_name));
  std::lock_guard<std::mutex> hold(engine.lock);
  for (auto& [name, existing] : engine.factories) {
    if (name == key) {
      Release(existing);
      existing = factory;
      return 1;
    }
  }
  engine.factories.emplace_back(key, factory);
  return 1;
}

// The factories are swapped out under the lock and released outside it.
int cef_clear_scheme_handler_factories(void) {
  Engine& engine = Get();
  std::vector<std::pair<std::string, cef_scheme_handler_factory_t*>> factories;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    factories.swap(engine.factories);
  }
  for (auto& [name, factory] : factories) Release(factory);
  return 1;
}

// An empty source or protocol is refused, while an empty domain is accepted. Nothing in the
// request pipeline reads these entries; they are only listed for the tests.
int cef_add_cross_origin_whitelist_entry(const cef_string_t* source_origin, const cef_string_t* target_protocol,
                                         const cef_string_t* target_domain, int allow_target_subdomains) {
  std::string source = Utf8(source_origin), protocol = Utf8(target_protocol), domain = Utf8(target_domain);
  if (source.empty() || protocol.empty()) return 0;
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.crossOrigin.push_back(source + " " + protocol + " " + domain + " " + (allow_target_subdomains ? "1" : "0"));
  return 1;
}

// The engine's URL request: the test's network table, data URLs, and loopback servers.
cef_urlrequest_t* cef_urlrequest_create(cef_request_t* request, cef_urlrequest_client_t* client, void*) {
  return StartURLRequest(request, client, "context");
}

// ---- Control interface --------------------------------------------------------------------------

void cef_standin_set_api_hash(const char* hash) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  // null restores the built-in hash.
  engine.apiHash = hash != nullptr ? hash : kDefaultApiHash;
}

void cef_standin_set_version(int major, int minor, int patch, int commit) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.version[0] = major;
  engine.version[1] = minor;
  engine.version[2] = patch;
  engine.version[3] = commit;
}

void cef_standin_set_subprocess_exit_code(int code) { Get().subprocessExitCode = code; }

// Empty before the first cef_initialize; after cef_shutdown it still gives the last start's line.
int cef_standin_browser_command_line(char* out, int size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  return CopyOut(engine.browserLine != nullptr ? engine.browserLine->Text() : std::string(), out, size);
}

int cef_standin_child_count(void) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  return static_cast<int>(engine.children.size());
}

// Gives -1 for an index outside the recorded launches.
int cef_standin_child_command_line(int index, char* out, int size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  if (index < 0 || index >= static_cast<int>(engine.children.size())) return -1;
  return CopyOut(engine.children[index], out, size);
}

int cef_standin_is_initialized(void) { return Get().initialized; }

// Must run on the thread that owns the default context. Each non-blocking iteration that
// dispatches counts once and resets the quiet timer. With quiet 50 and timeout 1000 it returns
// after 50 ms without work, or after 1 s even while work keeps arriving; between empty polls it
// sleeps 1 ms.
int cef_standin_run_pending(int quiet_ms, int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  auto lastWork = start;
  int dispatched = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (g_main_context_iteration(nullptr, FALSE)) {
      ++dispatched;
      lastWork = now;
      continue;
    }
    if (now - lastWork >= std::chrono::milliseconds(quiet_ms) || now - start >= std::chrono::milliseconds(timeout_ms))
      return dispatched;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int cef_standin_factories(char* out, int size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  std::string text;
  // One "scheme|domain" line per registered factory.
  for (const auto& entry : engine.factories) text += entry.first + "\n";
  return CopyOut(text, out, size);
}

void cef_standin_clear_cross_origin_entries(void) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.crossOrigin.clear();
}

int cef_standin_url_requests(char* out, int size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  std::string text;
  for (const std::string& entry : engine.urlRequests) text += entry + "\n";
  return CopyOut(text, out, size);
}

int cef_standin_cross_origin_entries(char* out, int size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  std::string text;
  for (const std::string& entry : engine.crossOrigin) text += entry + "\n";
  return CopyOut(text, out, size);
}

// url must be non-null, since it is the table's key. A second call for the same URL replaces the
// answer. Both the fetch pipeline and URL requests read this table.
void cef_standin_set_network_response(const char* url, int status, const char* mime_type, const char* headers,
                                      const char* body) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.network[url] = NetworkAnswer{status, mime_type != nullptr ? mime_type : "", headers != nullptr ? headers : "",
                                      body != nullptr ? body : ""};
}

void cef_standin_clear_network_responses(void) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.network.clear();
}

// Applies to browsers created after this call.
void cef_standin_set_window_provider(void* (*provider)(void* user, int browser_id, int popup), void* user) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  engine.windowProvider = provider;
  engine.windowProviderUser = user;
}

int cef_standin_browser_count(void) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  return static_cast<int>(engine.browsers.size());
}

// Returns a new handle the caller releases, or null for an index outside the list.
cef_browser_t* cef_standin_get_browser(int index) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  if (index < 0 || index >= static_cast<int>(engine.browsers.size())) return nullptr;
  return NewBrowser(engine.browsers[index]);
}

// An unknown browser gives empty text.
int cef_standin_host_calls(cef_browser_t* browser, char* out, int size) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return CopyOut("", out, size);
  std::lock_guard<std::mutex> hold(state->lock);
  std::string text;
  for (const std::string& call : state->hostCalls) text += call + "\n";
  return CopyOut(text, out, size);
}

// A null browser runs the fetch without client handlers. The id is returned at once while the work
// goes on on the IO thread.
int cef_standin_fetch(cef_browser_t* browser, const char* url, const char* method, int resource_type,
                      int transition_type) {
  return StartFetch(StateOf(browser), url != nullptr ? url : "", method != nullptr ? method : "GET", resource_type,
                    transition_type, nullptr);
}

int cef_standin_fetch_in_frame(cef_browser_t* browser, const char* frame_url, const char* parent_frame_url,
                               const char* url, const char* method, int resource_type, int transition_type) {
  FrameView view;
  view.custom = true;
  view.url = frame_url != nullptr ? frame_url : "";
  // A null parent URL gives a main frame that shows frame_url instead of the page's URL.
  view.subFrame = parent_frame_url != nullptr;
  view.parentUrl = parent_frame_url != nullptr ? parent_frame_url : "";
  return StartFetch(StateOf(browser), url != nullptr ? url : "", method != nullptr ? method : "GET", resource_type,
                    transition_type, nullptr, view);
}

// Unknown ids give 0 at once. On the UI thread the default context is drained before each check,
// so the fetch's UI-thread steps can run. It wakes on changed or every 2 ms. A navigation's commit
// is posted before the record is stored, so it may still be queued when this returns 1.
int cef_standin_fetch_wait(int id, int timeout_ms, cef_standin_fetch_result_t* result) {
  Engine& engine = Get();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool onUI = std::this_thread::get_id() == engine.uiThread;
  for (;;) {
    if (onUI) while (g_main_context_iteration(nullptr, FALSE)) {}
    std::unique_lock<std::mutex> hold(engine.lock);
    auto found = engine.fetches.find(id);
    if (found == engine.fetches.end()) return 0;
    if (found->second.result.done) {
      if (result != nullptr) *result = found->second.result;
      return 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    engine.changed.wait_for(hold, std::chrono::milliseconds(2));
  }
}

// Only records the script, and returns the new count: the first script gives 1. An unknown browser
// gives 0.
int cef_standin_run_script(cef_browser_t* browser, const char* script) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> hold(state->lock);
  state->scripts.push_back(script != nullptr ? script : "");
  return static_cast<int>(state->scripts.size());
}

int cef_standin_script_count(cef_browser_t* browser) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> hold(state->lock);
  return static_cast<int>(state->scripts.size());
}

// Gives -1 for an unknown browser or an index outside the list.
int cef_standin_script(cef_browser_t* browser, int index, char* out, int size) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return -1;
  std::lock_guard<std::mutex> hold(state->lock);
  if (index < 0 || index >= static_cast<int>(state->scripts.size())) return -1;
  return CopyOut(state->scripts[index], out, size);
}

// The popup inherits the opener's windowless mode and gets the opener's window as its opener
// handle. on_before_popup is called with fixed disposition and gesture values and may replace the
// proposed client through &client. A true return releases whichever client is left and gives null.
cef_browser_t* cef_standin_open_popup(cef_browser_t* browser, const char* url, const cef_popup_features_t* features) {
  std::shared_ptr<BrowserState> opener = StateOf(browser);
  if (opener == nullptr || opener->closed) return nullptr;
  cef_popup_features_t popupFeatures = features != nullptr ? *features : cef_popup_features_t{};
  cef_window_info_t info{};
  info.windowless_rendering_enabled = opener->windowless;
  cef_browser_settings_t settings{};
  settings.size = sizeof(settings);
  cef_client_t* client = opener->client;
  AddRef(client);  // the engine proposes the opener's client; the host may replace it
  void* extra = nullptr;
  int noScriptAccess = 0;
  std::string target = url != nullptr ? url : "";
  cef_life_span_handler_t* handler = GetHandler(opener->client, &cef_client_t::get_life_span_handler);
  int cancelled = 0;
  if (handler != nullptr && handler->on_before_popup != nullptr) {
    cef_string_t targetUrl{}, frameName{};
    SetString(&targetUrl, target);
    cancelled = handler->on_before_popup(handler, NewBrowser(opener), NewFrame(opener), &targetUrl, &frameName, 3, 1,
                                         &popupFeatures, &info, &client, &settings, &extra, &noScriptAccess);
    cef_string_utf16_clear(&targetUrl);
  }
  Release(handler);
  cef_string_utf16_clear(&info.window_name);
  if (cancelled) {
    Release(client);
    return nullptr;
  }
  // The popup flag keeps CreateBrowser from recording a renderer launch for the new browser.
  return CreateBrowser(&info, client, target, true, opener->Window());
}

// Returns 0 for an unknown browser or one without a render handler. Given dirty rectangles are
// passed on with their count.
int cef_standin_paint(cef_browser_t* browser, cef_paint_element_type_t type, const cef_rect_t* dirty, int dirty_count,
                      uint32_t seed) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  return state != nullptr ? Paint(state, type, dirty, dirty_count, seed, nullptr) : 0;
}

// Showing calls on_popup_show(1) and on_popup_size, then paints a PET_POPUP frame the size of
// rect. With seed 0x00FF0000 that frame is red 255, blue x and green y. Hiding calls
// on_popup_show(0). The return is 1 whenever a render handler exists.
int cef_standin_popup_widget(cef_browser_t* browser, const cef_rect_t* rect) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  cef_render_handler_t* handler = GetHandler(state->client, &cef_client_t::get_render_handler);
  if (handler == nullptr) return 0;
  if (rect != nullptr) {
    if (handler->on_popup_show != nullptr) handler->on_popup_show(handler, NewBrowser(state), 1);
    if (handler->on_popup_size != nullptr) handler->on_popup_size(handler, NewBrowser(state), rect);
    cef_rect_t area{0, 0, rect->width, rect->height};
    Paint(state, PET_POPUP, nullptr, 0, 0x00FF0000u, &area);
  } else if (handler->on_popup_show != nullptr) {
    handler->on_popup_show(handler, NewBrowser(state), 0);
  }
  Release(handler);
  return 1;
}

// The first answer wins; the exchange on used ignores later ones. A refusal goes through Answer
// too, so a late cont after a refusal is ignored.
struct AuthCallback : Ref<cef_auth_callback_t, AuthCallback> {
  int id;
  std::atomic<bool> used{false};
  explicit AuthCallback(int recordId) : id(recordId) {
    api.cont = [](cef_auth_callback_t* self, const cef_string_t* username, const cef_string_t* password) {
      From(self)->Answer(STANDIN_AUTH_CONTINUED, Utf8(username), Utf8(password));
    };
    api.cancel = [](cef_auth_callback_t* self) { From(self)->Answer(STANDIN_AUTH_CANCELLED, "", ""); };
  }
  void Answer(cef_standin_auth_state_t state, std::string username, std::string password) {
    if (used.exchange(true)) return;
    Engine& engine = Get();
    std::lock_guard<std::mutex> hold(engine.lock);
    engine.auths[id] = AuthRecord{state, std::move(username), std::move(password)};
  }
};

// The handler runs on the IO thread while this call waits. It gets the page URL as origin and
// "basic" as scheme. The record stays pending when the handler accepted and has not answered yet.
// An unknown browser gives 0 and no record.
int cef_standin_request_auth(cef_browser_t* browser, int is_proxy, const char* host, int port, const char* realm) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  Engine& engine = Get();
  int id = 0;
  {
    std::lock_guard<std::mutex> hold(engine.lock);
    id = engine.nextRecordId++;
    engine.auths[id] = AuthRecord();
  }
  std::string hostText = host != nullptr ? host : "", realmText = realm != nullptr ? realm : "";
  RunOnIO([&] {
    cef_request_handler_t* handler = GetHandler(state->client, &cef_client_t::get_request_handler);
    AuthCallback* callback = new AuthCallback(id);
    int accepted = 0;
    if (handler != nullptr && handler->get_auth_credentials != nullptr) {
      cef_string_t origin{}, hostString{}, realmString{}, scheme{};
      SetString(&origin, state->Url());
      SetString(&hostString, hostText);
      SetString(&realmString, realmText);
      SetString(&scheme, "basic");
      accepted = handler->get_auth_credentials(handler, NewBrowser(state), &origin, is_proxy, &hostString, port,
                                               &realmString, &scheme, callback->NewRef());
      for (cef_string_t* text : {&origin, &hostString, &realmString, &scheme}) cef_string_utf16_clear(text);
    }
    if (!accepted) callback->Answer(STANDIN_AUTH_REFUSED, "", "");
    Release(callback->Api());
    Release(handler);
  });
  return id;
}

// An unknown id reports REFUSED. The user name and password are copied even while the prompt is
// pending, when both are empty.
cef_standin_auth_state_t cef_standin_auth_state(int id, char* username, int username_size, char* password,
                                                int password_size) {
  Engine& engine = Get();
  std::lock_guard<std::mutex> hold(engine.lock);
  auto found = engine.auths.find(id);
  if (found == engine.auths.end()) return STANDIN_AUTH_REFUSED;
  CopyOut(found->second.username, username, username_size);
  CopyOut(found->second.password, password, password_size);
  return found->second.state;
}

// Only a synchronous answer counts: allowed lives on this stack, and the callback is marked used
// before returning. The handler always sees ERR_CERT_COMMON_NAME_INVALID and null certificate
// information. The result is 1 only when the handler returned true and continued with proceed.
int cef_standin_certificate_error(cef_browser_t* browser, const char* url) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  cef_request_handler_t* handler = GetHandler(state->client, &cef_client_t::get_request_handler);
  std::atomic<int> allowed{0};
  Callback* callback = new Callback([&allowed](bool proceed) { allowed = proceed; });
  int taken = 0;
  if (handler != nullptr && handler->on_certificate_error != nullptr) {
    cef_string_t target{};
    SetString(&target, url != nullptr ? url : "");
    taken = handler->on_certificate_error(handler, NewBrowser(state), ERR_CERT_COMMON_NAME_INVALID, &target, nullptr,
                                          callback->NewRef());
    cef_string_utf16_clear(&target);
  }
  callback->used = true;  // an answer after this call no longer counts
  Release(callback->Api());
  Release(handler);
  return taken && allowed.load();
}

// The caller takes over the message's reference.
cef_process_message_t* cef_standin_take_renderer_message(cef_browser_t* browser) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(state->lock);
  if (state->rendererMessages.empty()) return nullptr;
  cef_process_message_t* message = state->rendererMessages.front();
  state->rendererMessages.pop_front();
  return message;
}

// The message goes to the client as if from the renderer, with the main frame. Without a client or
// its callback the message is released and 0 is returned.
int cef_standin_send_to_browser(cef_browser_t* browser, cef_process_message_t* message) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  int handled = 0;
  if (state != nullptr && state->client != nullptr && state->client->on_process_message_received != nullptr) {
    handled = state->client->on_process_message_received(state->client, NewBrowser(state), NewFrame(state),
                                                         PID_RENDERER, message);
    return handled;  // the message's reference went to the client
  }
  Release(message);
  return handled;
}

// Returns 0 for an unknown browser or without a display handler's on_auto_resize.
int cef_standin_auto_resize(cef_browser_t* browser, int width, int height) {
  std::shared_ptr<BrowserState> state = StateOf(browser);
  if (state == nullptr) return 0;
  cef_display_handler_t* handler = GetHandler(state->client, &cef_client_t::get_display_handler);
  int handled = 0;
  cef_size_t size{width, height};
  if (handler != nullptr && handler->on_auto_resize != nullptr)
    handled = handler->on_auto_resize(handler, NewBrowser(state), &size);
  Release(handler);
  return handled;
}

}  // extern "C"
