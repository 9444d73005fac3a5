// The stand-in's renderer: one thread standing for the renderer process, whose pages run their
// scripts in JavaScriptCore. Each committed page gets a fresh context holding the registered
// extensions (their "native function" declarations bound to the extension's handler), a
// navigator, and a synchronous XMLHttpRequest that goes through the engine's request pipeline,
// so the browser side's routing and origin rules answer page requests as they would any other.
//
// Everything touching JavaScriptCore runs on the renderer thread; callers elsewhere post to it.
#include <glib.h>
#include <jsc/jsc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "browser/engine-standin/standin-control.h"
#include "browser/engine-standin/standin-internal.h"

namespace standin {
namespace {

// Bounds both kinds of waiting on the renderer, in milliseconds: RunOnRenderer stops the process
// once it has passed, and a page's synchronous request gives up and throws (30000 ms is 30 s).
constexpr int kRendererWaitMs = 30000;
// Used for navigator.userAgent only when ConfiguredUserAgent returns an empty string.
constexpr const char kDefaultUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) TarnwellEngineStandin/109.1.11";

// One committed page: its script context and the engine's browser it belongs to.
struct Page {
  // The key under which the page sits in Renderer::pages and under which results and toBrowser are
  // kept.
  int browserId = 0;
  cef_browser_t* browser = nullptr;  // the engine's browser (one reference)
  std::string url;
  JSCContext* context = nullptr;
  // Runs when the last shared_ptr goes. That can be after the page has left Renderer::pages, since
  // V8Value, V8Context, RendererFrame and RendererBrowser each hold a strong pointer to it.
  ~Page() {
    if (context != nullptr) g_object_unref(context);
    Release(browser);
  }
};

// The handler reference is the one handed to RendererRegisterExtension, and
// cef_standin_renderer_stop releases it.
struct Extension {
  std::string name, code;
  cef_v8handler_t* handler = nullptr;
};

// The single renderer's state. A non-null context is what Running and PostRenderer take as
// "running". lock guards context and loop, and also pages, announced, results and toBrowser
// wherever other threads reach them.
struct Renderer {
  std::mutex lock;
  std::thread thread;
  // Set by cef_standin_renderer_start once the thread exists and reset after the join in stop.
  // RunOnRenderer and RendererRegisterExtension compare against it.
  std::thread::id threadId;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Renderer thread only.
  cef_render_process_handler_t* handler = nullptr;
  // SetUpPage reads these for each new page in registration order, and that order fixes each
  // extension's __standinNativeN index.
  std::vector<Extension> extensions;
  std::map<int, std::shared_ptr<Page>> pages;  // by browser id
  // CommitPage uses the result of insert to decide whether on_browser_created is due. A second
  // commit for the same browser replaces its page but announces nothing.
  std::set<int> announced;                     // browsers the handler was told about
  // Shared with the control interface (under lock).
  std::map<int, std::vector<std::string>> results;
  // Messages the renderer sent toward the browser, each with one extra reference, which
  // cef_standin_take_browser_message hands out in order.
  std::map<int, std::deque<cef_process_message_t*>> toBrowser;
};

// Allocated once and never deleted, so it can be reached from any thread at any time, including
// after static destructors have run.
Renderer& R() {
  static Renderer* renderer = new Renderer();  // lives for the process, like the engine
  return *renderer;
}

// The contexts entered on this thread, innermost last.
thread_local std::vector<std::shared_ptr<Page>> t_entered;

// Reads context under the lock, because start and stop write it from other threads.
bool Running() {
  std::lock_guard<std::mutex> hold(R().lock);
  return R().context != nullptr;
}

// Posting while holding the lock means stop, which nulls context under the same lock, cannot take
// the context away between the check and the post.
bool PostRenderer(std::function<void()> work) {
  Renderer& renderer = R();
  std::lock_guard<std::mutex> hold(renderer.lock);
  if (renderer.context == nullptr) return false;
  PostToContext(renderer.context, std::move(work));
  return true;
}

// Runs work on the renderer thread and waits for it; on the user-interface thread its loop keeps
// running meanwhile, since the renderer's synchronous requests are answered there.
bool RunOnRenderer(const std::function<void()>& work) {
  // On the renderer thread the work runs directly: posting it and then waiting would never finish,
  // because the loop that has to run it is this thread.
  if (std::this_thread::get_id() == R().threadId) {
    work();
    return true;
  }
  // done is shared-owned so the posted closure always has a live flag. work, however, is captured
  // by reference, which is why this function must not return before the closure has run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!PostRenderer([&work, done] {
        work();
        done->store(true);
      }))
    return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRendererWaitMs);
  // On the user-interface thread, turning the default context lets queued interface work, such as
  // a page request's answer or a message delivery, go on while the renderer is busy.
  bool pump = OnUserInterfaceThread();
  while (!done->load()) {
    if (std::chrono::steady_clock::now() > deadline) abort();  // work captured by reference must not outlive us
    // The iteration does not block. When it dispatched something, check again at once; otherwise
    // sleep 200 µs.
    if (pump && g_main_context_iteration(nullptr, FALSE)) continue;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// ---- Script values -------------------------------------------------------------------------------

std::string TakeText(char* text) {
  // Takes ownership of a g_malloc'd string; null becomes the empty string.
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs code in the page's context: the result (a reference), or null with the exception's message.
JSCValue* Evaluate(Page& page, const std::string& code, std::string* error) {
  // Cleared first so that an exception left over from earlier code is not reported as this
  // evaluation's.
  jsc_context_clear_exception(page.context);
  JSCValue* result = jsc_context_evaluate(page.context, code.data(), static_cast<gssize>(code.size()));
  JSCException* exception = jsc_context_get_exception(page.context);
  // With no exception the caller owns the result's reference.
  if (exception == nullptr) return result;
  const char* message = jsc_exception_get_message(exception);
  *error = message != nullptr ? message : "";
  jsc_context_clear_exception(page.context);
  // A result that came back alongside an exception is dropped, so the caller sees only the error.
  if (result != nullptr) g_object_unref(result);
  return nullptr;
}

struct V8Value;
// The JSCValue's reference goes to the wrapper, whose destructor unrefs it.
cef_v8value_t* NewValue(const std::shared_ptr<Page>& page, JSCValue* value);  // takes the reference

struct V8Exception : Ref<cef_v8exception_t, V8Exception> {
  std::string message;
  explicit V8Exception(std::string text) : message(std::move(text)) {
    // Each call returns a new user-free copy. The line number is always 1 because no position is
    // kept.
    api.get_message = [](cef_v8exception_t* self) { return UserFree(From(self)->message); };
    api.get_line_number = [](cef_v8exception_t*) -> int { return 1; };
  }
};

// Holds its page strongly, so the JSCContext stays alive for as long as any value wrapper exists.
struct V8Value : Ref<cef_v8value_t, V8Value> {
  std::shared_ptr<Page> page;
  JSCValue* value;
  V8Value(std::shared_ptr<Page> owner, JSCValue* held) : page(std::move(owner)), value(held) {
    api.is_valid = [](cef_v8value_t* self) -> int { return From(self)->value != nullptr; };
    api.is_undefined = [](cef_v8value_t* self) -> int { return jsc_value_is_undefined(From(self)->value); };
    api.is_null = [](cef_v8value_t* self) -> int { return jsc_value_is_null(From(self)->value); };
    api.is_bool = [](cef_v8value_t* self) -> int { return jsc_value_is_boolean(From(self)->value); };
    // True only for numbers that survive a trip through int32: 3.0 gives 1, 3.5 gives 0.
    api.is_int = [](cef_v8value_t* self) -> int {
      JSCValue* value = From(self)->value;
      if (!jsc_value_is_number(value)) return 0;
      double number = jsc_value_to_double(value);
      return number == static_cast<double>(static_cast<int32_t>(number));
    };
    // True for every number, including those is_int also accepts.
    api.is_double = [](cef_v8value_t* self) -> int { return jsc_value_is_number(From(self)->value); };
    api.is_string = [](cef_v8value_t* self) -> int { return jsc_value_is_string(From(self)->value); };
    api.is_object = [](cef_v8value_t* self) -> int { return jsc_value_is_object(From(self)->value); };
    api.is_array = [](cef_v8value_t* self) -> int { return jsc_value_is_array(From(self)->value); };
    api.is_function = [](cef_v8value_t* self) -> int { return jsc_value_is_function(From(self)->value); };
    api.get_bool_value = [](cef_v8value_t* self) -> int { return jsc_value_to_boolean(From(self)->value); };
    api.get_int_value = [](cef_v8value_t* self) -> int32_t { return jsc_value_to_int32(From(self)->value); };
    api.get_double_value = [](cef_v8value_t* self) -> double { return jsc_value_to_double(From(self)->value); };
    // A value that is not a string gives "" rather than its converted text.
    api.get_string_value = [](cef_v8value_t* self) -> cef_string_userfree_t {
      if (!jsc_value_is_string(From(self)->value)) return UserFree("");
      return UserFree(TakeText(jsc_value_to_string(From(self)->value)));
    };
    // Null for non-objects. Otherwise the property's new reference from JSC goes straight into the
    // wrapper.
    api.get_value_bykey = [](cef_v8value_t* self, const cef_string_t* key) -> cef_v8value_t* {
      V8Value* me = From(self);
      if (!jsc_value_is_object(me->value)) return nullptr;
      return NewValue(me->page, jsc_value_object_get_property(me->value, Utf8(key).c_str()));
    };
    api.get_value_byindex = [](cef_v8value_t* self, int index) -> cef_v8value_t* {
      V8Value* me = From(self);
      // A negative index is refused here rather than being turned into a huge guint.
      if (!jsc_value_is_object(me->value) || index < 0) return nullptr;
      return NewValue(me->page, jsc_value_object_get_property_at_index(me->value, static_cast<guint>(index)));
    };
    // Reads the "length" property as int32; any value that is not an array gives 0.
    api.get_array_length = [](cef_v8value_t* self) -> int {
      V8Value* me = From(self);
      if (!jsc_value_is_array(me->value)) return 0;
      JSCValue* length = jsc_value_object_get_property(me->value, "length");
      int count = jsc_value_to_int32(length);
      g_object_unref(length);
      return count;
    };
    // The second parameter, the receiver, is not used.
    api.execute_function = [](cef_v8value_t* self, cef_v8value_t*, size_t count,
                              cef_v8value_t* const* arguments) -> cef_v8value_t* {
      V8Value* me = From(self);
      if (!jsc_value_is_function(me->value)) return nullptr;
      std::vector<JSCValue*> parameters;
      // Each argument must be one of this file's V8Value wrappers, since From reinterprets it.
      // Their JSCValues are borrowed, not referenced, because the wrappers hold them through the
      // call.
      for (size_t index = 0; index < count; ++index) parameters.push_back(From(arguments[index])->value);
      JSCContext* context = me->page->context;
      jsc_context_clear_exception(context);
      JSCValue* result = jsc_value_function_callv(me->value, static_cast<guint>(parameters.size()), parameters.data());
      // A thrown exception is cleared and the call returns null; the exception's text is not
      // handed back.
      if (jsc_context_get_exception(context) != nullptr) {
        jsc_context_clear_exception(context);
        if (result != nullptr) g_object_unref(result);
        return nullptr;
      }
      return NewValue(me->page, result);
    };
  }
  ~V8Value() {
    if (value != nullptr) g_object_unref(value);
  }
};

// Null comes back as null, so callers can pass a JSC result that may be null straight through.
cef_v8value_t* NewValue(const std::shared_ptr<Page>& page, JSCValue* value) {
  if (value == nullptr) return nullptr;
  return (new V8Value(page, value))->Api();
}

struct RendererFrame;
cef_frame_t* NewRendererFrame(const std::shared_ptr<Page>& page);
cef_browser_t* NewRendererBrowser(const std::shared_ptr<Page>& page);

// A new wrapper is made per request (get_current_context, get_v8context), so two wrappers for one
// page are the same only according to is_same.
struct V8Context : Ref<cef_v8context_t, V8Context> {
  std::shared_ptr<Page> page;
  explicit V8Context(std::shared_ptr<Page> owner) : page(std::move(owner)) {
    // Valid while its page is still the one mapped for its browser. A later commit for that
    // browser, or stop, makes older contexts invalid.
    api.is_valid = [](cef_v8context_t* self) -> int {
      std::lock_guard<std::mutex> hold(R().lock);
      auto found = R().pages.find(From(self)->page->browserId);
      return found != R().pages.end() && found->second == From(self)->page;
    };
    api.get_browser = [](cef_v8context_t* self) { return NewRendererBrowser(From(self)->page); };
    api.get_frame = [](cef_v8context_t* self) { return NewRendererFrame(From(self)->page); };
    api.get_global = [](cef_v8context_t* self) {
      return NewValue(From(self)->page, jsc_context_get_global_object(From(self)->page->context));
    };
    // Pushes onto this thread's stack, which cef_v8context_get_current_context and the create
    // functions read. exit only pops when it matches the innermost entry, and returns 0 otherwise.
    api.enter = [](cef_v8context_t* self) -> int {
      t_entered.push_back(From(self)->page);
      return 1;
    };
    api.exit = [](cef_v8context_t* self) -> int {
      if (t_entered.empty() || t_entered.back() != From(self)->page) return 0;
      t_entered.pop_back();
      return 1;
    };
    api.is_same = [](cef_v8context_t* self, cef_v8context_t* that) -> int {
      return that != nullptr && From(that)->page == From(self)->page;
    };
    // The script URL and start line are ignored. The page is entered for the evaluation so that
    // native functions called from the code find it as the current context.
    api.eval = [](cef_v8context_t* self, const cef_string_t* code, const cef_string_t*, int, cef_v8value_t** retval,
                  cef_v8exception_t** exception) -> int {
      *retval = nullptr;
      *exception = nullptr;
      std::shared_ptr<Page> page = From(self)->page;
      std::string error;
      t_entered.push_back(page);
      JSCValue* result = Evaluate(*page, Utf8(code), &error);
      t_entered.pop_back();
      if (result == nullptr) {
        *exception = (new V8Exception(error))->Api();
        return 0;
      }
      *retval = NewValue(page, result);
      return 1;
    };
  }
};

// ---- The renderer's browser and frame ----------------------------------------------------------------

void SendToBrowser(const std::shared_ptr<Page>& page, cef_process_message_t* message) {
  // The queue takes one extra reference for cef_standin_take_browser_message, while the caller's
  // reference travels in the posted task to cef_standin_send_to_browser.
  Renderer& renderer = R();
  {
    std::lock_guard<std::mutex> hold(renderer.lock);
    AddRef(message);
    renderer.toBrowser[page->browserId].push_back(message);
  }
  cef_browser_t* browser = page->browser;
  // Its own browser reference, so the task is unaffected if the page is dropped before it runs.
  AddRef(browser);
  PostToUserInterface([browser, message] {
    cef_standin_send_to_browser(browser, message);  // the message's reference goes with it
    Release(browser);
  });
}

// Each page has exactly one frame and it is always main. Its identifier is browserId × 1000, so
// browser 7 gives 7000; the 1000LL keeps the product 64-bit.
struct RendererFrame : Ref<cef_frame_t, RendererFrame> {
  std::shared_ptr<Page> page;
  explicit RendererFrame(std::shared_ptr<Page> owner) : page(std::move(owner)) {
    api.is_valid = [](cef_frame_t*) -> int { return 1; };
    api.is_main = [](cef_frame_t*) -> int { return 1; };
    api.get_identifier = [](cef_frame_t* self) -> int64_t { return From(self)->page->browserId * 1000LL; };
    api.get_url = [](cef_frame_t* self) { return UserFree(From(self)->page->url); };
    api.get_parent = [](cef_frame_t*) -> cef_frame_t* { return nullptr; };
    api.get_browser = [](cef_frame_t* self) { return NewRendererBrowser(From(self)->page); };
    api.get_v8context = [](cef_frame_t* self) -> cef_v8context_t* { return (new V8Context(From(self)->page))->Api(); };
    // The message's reference is consumed on every path except a null message: released for any
    // target other than the browser, or passed on by SendToBrowser.
    api.send_process_message = [](cef_frame_t* self, cef_process_id_t target, cef_process_message_t* message) {
      if (message == nullptr) return;
      if (target != PID_BROWSER) {  // renderers talk only to the browser process
        Release(message);
        return;
      }
      SendToBrowser(From(self)->page, message);
    };
  }
};

// The renderer's view of a browser. Identity goes by identifier, so is_same matches the engine's
// own browser as well as other renderer views of it.
struct RendererBrowser : Ref<cef_browser_t, RendererBrowser> {
  std::shared_ptr<Page> page;
  explicit RendererBrowser(std::shared_ptr<Page> owner) : page(std::move(owner)) {
    api.get_host = [](cef_browser_t*) -> cef_browser_host_t* { return nullptr; };  // browser process only
    api.get_identifier = [](cef_browser_t* self) -> int { return From(self)->page->browserId; };
    api.is_same = [](cef_browser_t* self, cef_browser_t* that) -> int {
      return that != nullptr && that->get_identifier(that) == From(self)->page->browserId;
    };
    // Answered by the engine's browser that the page holds.
    api.is_popup = [](cef_browser_t* self) -> int {
      cef_browser_t* browser = From(self)->page->browser;
      return browser->is_popup(browser);
    };
    api.has_document = [](cef_browser_t*) -> int { return 1; };
    api.can_go_back = [](cef_browser_t*) -> int { return 0; };
    api.get_main_frame = [](cef_browser_t* self) { return NewRendererFrame(From(self)->page); };
    api.get_focused_frame = [](cef_browser_t* self) { return NewRendererFrame(From(self)->page); };
  }
};

cef_frame_t* NewRendererFrame(const std::shared_ptr<Page>& page) { return (new RendererFrame(page))->Api(); }
cef_browser_t* NewRendererBrowser(const std::shared_ptr<Page>& page) { return (new RendererBrowser(page))->Api(); }

// ---- Native functions -----------------------------------------------------------------------------

struct NativeBinding {
  // One per native function that MakeNative makes. The page is held weakly because the page owns
  // the context, which owns the function and its binding; a strong pointer would close that cycle.
  std::string name;
  cef_v8handler_t* handler;  // one reference
  std::weak_ptr<Page> page;
  ~NativeBinding() { Release(handler); }
};

// Wraps each argument with a new reference and passes the global object as the object. The page is
// entered around execute so the handler can create values. A non-empty exception string from the
// handler is thrown; otherwise its result is returned with a new reference.
JSCValue* CallNative(GPtrArray* arguments, gpointer user) {
  auto* binding = static_cast<NativeBinding*>(user);
  JSCContext* context = jsc_context_get_current();
  std::shared_ptr<Page> page = binding->page.lock();
  if (page == nullptr) {
    jsc_context_throw(context, "The page is gone");
    return jsc_value_new_undefined(context);
  }
  std::vector<cef_v8value_t*> values;
  for (guint index = 0; index < arguments->len; ++index)
    values.push_back(NewValue(page, JSC_VALUE(g_object_ref(g_ptr_array_index(arguments, index)))));
  cef_v8value_t* object = NewValue(page, jsc_context_get_global_object(page->context));
  std::u16string nameUnits = Utf16(binding->name);
  // Borrows nameUnits' storage with no destructor set, so nothing is freed and it stays valid for
  // the call.
  cef_string_t name{nameUnits.data(), nameUnits.size(), nullptr};
  cef_v8value_t* result = nullptr;
  cef_string_t exception{};
  t_entered.push_back(page);
  int handled = binding->handler->execute(binding->handler, &name, object, values.size(), values.data(), &result,
                                          &exception);
  t_entered.pop_back();
  std::string error = Utf8(&exception);
  cef_string_utf16_clear(&exception);
  JSCValue* answer = nullptr;
  // An exception string outranks a result: both present means a throw. A return of 0 from execute
  // gives undefined whatever was set.
  if (handled && !error.empty()) {
    jsc_context_throw(context, error.c_str());
  } else if (handled && result != nullptr) {
    answer = JSC_VALUE(g_object_ref(V8Value::From(result)->value));
  }
  Release(result);
  return answer != nullptr ? answer : jsc_value_new_undefined(context);
}

// One per extension per page. Its handler reference is copied, with an AddRef, into each
// NativeBinding it makes.
struct FactoryBinding {
  cef_v8handler_t* handler;  // one reference
  std::weak_ptr<Page> page;
  ~FactoryBinding() { Release(handler); }
};

// "native function name();" of an extension: a function bound to the extension's handler.
JSCValue* MakeNative(GPtrArray* arguments, gpointer user) {
  // Called as __standinNativeN("foo"), it returns a JavaScript function named foo whose calls
  // reach the handler under the name "foo".
  auto* factory = static_cast<FactoryBinding*>(user);
  JSCContext* context = jsc_context_get_current();
  std::string name = arguments->len > 0 ? TakeText(jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, 0)))) : "";
  AddRef(factory->handler);
  auto* binding = new NativeBinding{name, factory->handler, factory->page};
  return jsc_value_new_function_variadic(context, name.c_str(), G_CALLBACK(CallNative), binding,
                                         [](gpointer data) { delete static_cast<NativeBinding*>(data); },
                                         JSC_TYPE_VALUE);
}

// ---- Synchronous requests -------------------------------------------------------------------------

struct FetchAnswer {
  // Written by the fetch callback and waited on by the renderer. It is shared-owned so that a
  // callback arriving after a timed-out wait still writes into live storage.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  cef_urlrequest_status_t status = UR_UNKNOWN;
  int httpStatus = 0;
  std::string body;
};

// Arguments are (method, url, body) and the result is the array [status, responseText]. The page
// is held weakly, as with native functions.
JSCValue* SendRequest(GPtrArray* arguments, gpointer user) {
  auto* weak = static_cast<std::weak_ptr<Page>*>(user);
  JSCContext* context = jsc_context_get_current();
  std::shared_ptr<Page> page = weak->lock();
  auto text = [&](guint index) {
    return index < arguments->len ? TakeText(jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, index)))) : "";
  };
  std::string method = text(0), url = text(1);
  // A body counts only when the third argument is neither null nor undefined; without one,
  // StartPageFetch gets a null body pointer.
  bool hasBody = arguments->len > 2 && !jsc_value_is_null(JSC_VALUE(g_ptr_array_index(arguments, 2))) &&
                 !jsc_value_is_undefined(JSC_VALUE(g_ptr_array_index(arguments, 2)));
  std::string body = hasBody ? text(2) : "";
  auto answer = std::make_shared<FetchAnswer>();
  // When the page is gone or the fetch did not start, started is false and the request throws
  // below.
  bool started = page != nullptr && StartPageFetch(page->browser, url, method, hasBody ? &body : nullptr,
                                                   [answer](const cef_standin_fetch_result_t& result, const std::string& bytes) {
                                                     std::lock_guard<std::mutex> hold(answer->lock);
                                                     answer->status = result.status;
                                                     answer->httpStatus = result.http_status;
                                                     answer->body = bytes;
                                                     answer->done = true;
                                                     answer->changed.notify_all();
                                                   });
  bool done = false;
  if (started) {
    std::unique_lock<std::mutex> hold(answer->lock);
    // The predicate covers spurious wakeups and a callback that finished before the wait began;
    // the result is false on timeout.
    done = answer->changed.wait_for(hold, std::chrono::milliseconds(kRendererWaitMs), [&] { return answer->done; });
  }
  // A request the network could not carry throws, as a synchronous request does in a browser; one
  // that the answering side cancelled ends with status 0.
  if (!done || answer->status == UR_FAILED) {
    jsc_context_throw(context, ("NetworkError: Failed to load '" + url + "'").c_str());
    return jsc_value_new_undefined(context);
  }
  // UR_SUCCESS with HTTP 404 gives [404, body]. Any other status that is not a failure, such as a
  // cancel, gives [0, ""].
  int status = answer->status == UR_SUCCESS ? answer->httpStatus : 0;
  std::string responseText = answer->status == UR_SUCCESS ? answer->body : "";
  // items owns the two new values and is dropped once the array has been built from them.
  GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
  g_ptr_array_add(items, jsc_value_new_number(context, status));
  g_ptr_array_add(items, jsc_value_new_string(context, responseText.c_str()));
  JSCValue* array = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  return array;
}

// A factory taking send. open throws unless async is exactly false; send throws before open. For
// example, open('GET','/x',false) then send() sets status, responseText and readyState 4.
constexpr const char kRequestClass[] =
    "(function(send){"
    "function XMLHttpRequest(){this.readyState=0;this.status=0;this.responseText='';}"
    "XMLHttpRequest.prototype.open=function(method,url,async){"
    "if(async!==false)throw new Error('NotSupportedError: only synchronous requests');"
    "this._method=String(method);this._url=String(url);this.readyState=1;};"
    "XMLHttpRequest.prototype.send=function(body){"
    "if(this.readyState!==1)throw new Error('InvalidStateError: send before open');"
    "var answer=send(this._method,this._url,body===undefined||body===null?null:String(body));"
    "this.status=answer[0];this.responseText=answer[1];this.readyState=4;};"
    "return XMLHttpRequest;})";

// ---- Pages ----------------------------------------------------------------------------------------

void CallWithValue(Page& page, const char* functionText, JSCValue* argument, const char* globalName) {
  // Evaluates functionText to a function, calls it with the single argument, and stores the result
  // as the global globalName when one is given. An evaluation error skips everything silently.
  std::string error;
  JSCValue* function = Evaluate(page, functionText, &error);
  if (function == nullptr) return;
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  if (result != nullptr && globalName != nullptr) jsc_context_set_value(page.context, globalName, result);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(function);
}

// The page's globals: window, location, navigator, the request class, then every extension in order.
void SetUpPage(const std::shared_ptr<Page>& page) {
  Renderer& renderer = R();
  // A fresh context per commit, so nothing from a browser's earlier page carries over.
  page->context = jsc_context_new();
  std::string error;
  std::string userAgent = ConfiguredUserAgent();
  if (userAgent.empty()) userAgent = kDefaultUserAgent;
  JSCValue* agent = jsc_value_new_string(page->context, userAgent.c_str());
  // window aliases globalThis. navigator starts as an empty object and gets userAgent below.
  JSCValue* ignored = Evaluate(*page, "var window=globalThis;var navigator={};", &error);
  if (ignored != nullptr) g_object_unref(ignored);
  // The page's address, so its scripts can name resources beside it.
  ignored = Evaluate(*page, "var location={};", &error);
  if (ignored != nullptr) g_object_unref(ignored);
  // href is set as a property rather than spliced into script text, so quotes or backslashes in
  // the URL need no escaping.
  JSCValue* location = jsc_context_get_value(page->context, "location");
  JSCValue* href = jsc_value_new_string(page->context, page->url.c_str());
  jsc_value_object_set_property(location, "href", href);
  g_object_unref(href);
  g_object_unref(location);
  JSCValue* navigator = jsc_context_get_value(page->context, "navigator");
  jsc_value_object_set_property(navigator, "userAgent", agent);
  g_object_unref(navigator);
  g_object_unref(agent);

  // Owned by the function's destroy notify and freed when the context drops send.
  auto* weak = new std::weak_ptr<Page>(page);
  JSCValue* send = jsc_value_new_function_variadic(page->context, "send", G_CALLBACK(SendRequest), weak,
                                                   [](gpointer data) { delete static_cast<std::weak_ptr<Page>*>(data); },
                                                   JSC_TYPE_VALUE);
  // The factory's result becomes the global XMLHttpRequest. send never becomes a global; it is
  // reachable only inside the class's closure.
  CallWithValue(*page, kRequestClass, send, "XMLHttpRequest");
  g_object_unref(send);

  // A native function declaration is looked up when its enclosing function runs, so the lookup
  // stays: a global of the page that the page can neither replace nor delete.
  static const std::regex kNativeDeclaration(R"(native\s+function\s+([A-Za-z_$][\w$]*)\s*\(\s*\)\s*;?)");
  // Gives each extension's hidden lookup a distinct name in registration order: __standinNative0,
  // __standinNative1, and so on.
  int index = 0;
  for (const Extension& extension : renderer.extensions) {
    AddRef(extension.handler);
    auto* factory = new FactoryBinding{extension.handler, page};
    JSCValue* maker = jsc_value_new_function_variadic(page->context, "native", G_CALLBACK(MakeNative), factory,
                                                      [](gpointer data) { delete static_cast<FactoryBinding*>(data); },
                                                      JSC_TYPE_VALUE);
    std::string lookup = "__standinNative" + std::to_string(index++);
    // defineProperty with only a value makes the property non-writable, non-enumerable and
    // non-configurable.
    std::string define = "(function(f){Object.defineProperty(globalThis,'" + lookup + "',{value:f});})";
    CallWithValue(*page, define.c_str(), maker, nullptr);
    g_object_unref(maker);
    // For example, "native function foo();" becomes var foo = __standinNative0("foo");.
    std::string code = std::regex_replace(extension.code, kNativeDeclaration, "var $1 = " + lookup + "(\"$1\");");
    JSCValue* result = Evaluate(*page, code, &error);
    // A failing extension is logged, and the extensions after it still run.
    if (result != nullptr) g_object_unref(result);
    else g_warning("extension %s: %s", extension.name.c_str(), error.c_str());
  }
}

// The text of each inline <script> element of a document, in order; elements with a src attribute
// are left out (the stand-in loads no sub-resources).
std::vector<std::string> InlineScripts(const std::string& document) {
  // The lazy body ends each match at the first closing tag, and the case-insensitive match accepts
  // forms like <SCRIPT type="x">a</script >, which yields "a".
  static const std::regex kScript("<script(\\s[^>]*)?>([\\s\\S]*?)</script\\s*>", std::regex::icase);
  static const std::regex kSource("\\ssrc\\s*=", std::regex::icase);
  std::vector<std::string> scripts;
  for (std::sregex_iterator at(document.begin(), document.end(), kScript), end; at != end; ++at) {
    // Group 1 holds the tag's attributes, so <script src="a.js"></script> is skipped.
    if (std::regex_search((*at)[1].str(), kSource)) continue;
    scripts.push_back((*at)[2].str());
  }
  return scripts;
}

void RunDocumentScripts(const std::shared_ptr<Page>& page, const std::string& document) {
  // Each script runs separately with the page entered; one that throws is logged and the rest
  // still run.
  for (const std::string& code : InlineScripts(document)) {
    std::string error;
    t_entered.push_back(page);
    JSCValue* result = Evaluate(*page, code, &error);
    t_entered.pop_back();
    if (result != nullptr) g_object_unref(result);
    else g_warning("page script of %s: %s", page->url.c_str(), error.c_str());
  }
}

// The page takes over the browser reference from RendererPageCommitted, which its destructor
// releases. Setup finishes before the page is published in pages, so eval from the control
// interface never finds a half-built page. Announcing comes before the document's scripts.
void CommitPage(cef_browser_t* browser, const std::string& url, const std::string& document) {
  Renderer& renderer = R();
  auto page = std::make_shared<Page>();
  page->browser = browser;
  page->browserId = browser->get_identifier(browser);
  page->url = url;
  SetUpPage(page);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(renderer.lock);
    // Replacing the entry drops the browser's previous page, unless some wrapper still holds it.
    renderer.pages[page->browserId] = page;
    first = renderer.announced.insert(page->browserId).second;
  }
  if (first && renderer.handler != nullptr && renderer.handler->on_browser_created != nullptr)
    renderer.handler->on_browser_created(renderer.handler, NewRendererBrowser(page), nullptr);
  RunDocumentScripts(page, document);
}

std::shared_ptr<Page> PageOf(int browserId) {
  // Returns a copy of the shared pointer made under the lock, so the page outlives a concurrent
  // replacement.
  Renderer& renderer = R();
  std::lock_guard<std::mutex> hold(renderer.lock);
  auto found = renderer.pages.find(browserId);
  return found != renderer.pages.end() ? found->second : nullptr;
}

// Consumes the browser reference that RendererTakeMessage posted. The message's reference goes to
// the handler, or is released when there is no handler. A result line is always recorded, with 0
// when unhandled.
void DeliverMessage(cef_browser_t* browser, cef_process_message_t* message) {
  Renderer& renderer = R();
  int id = browser->get_identifier(browser);
  cef_string_userfree_t nameText = message->get_name(message);
  std::string name = Utf8(nameText);
  cef_string_userfree_utf16_free(nameText);
  std::shared_ptr<Page> page = PageOf(id);
  cef_render_process_handler_t* handler = renderer.handler;
  int handled = 0;
  if (handler != nullptr && handler->on_process_message_received != nullptr) {
    // With no page, the engine's own browser is passed, with an extra reference for the handler.
    cef_browser_t* target = page != nullptr ? NewRendererBrowser(page) : browser;
    if (page == nullptr) AddRef(browser);
    handled = handler->on_process_message_received(handler, target, page != nullptr ? NewRendererFrame(page) : nullptr,
                                                   PID_BROWSER, message);
  } else {
    Release(message);
  }
  Release(browser);
  std::lock_guard<std::mutex> hold(renderer.lock);
  renderer.results[id].push_back(name + " " + std::to_string(handled));
}

}  // namespace

bool RendererRegisterExtension(const std::string& name, const std::string& code, cef_v8handler_t* handler) {
  // The handler's reference is taken on every path: stored, or released on refusal.
  if (handler == nullptr || handler->execute == nullptr) {
    Release(handler);
    return false;
  }
  Renderer& renderer = R();
  // This holds, for example, for a call from on_web_kit_initialized during
  // cef_standin_renderer_start.
  if (std::this_thread::get_id() != renderer.threadId) {  // only a renderer registers extensions
    Release(handler);
    return false;
  }
  renderer.extensions.push_back(Extension{name, code, handler});
  return true;
}

void RendererPageCommitted(cef_browser_t* browser, const std::string& url, const std::string& document) {
  // When no renderer runs, the browser reference passed in is released here; otherwise CommitPage
  // takes it.
  if (!PostRenderer([browser, url, document] { CommitPage(browser, url, document); })) Release(browser);
}

bool RendererTakeMessage(cef_browser_t* browser, cef_process_message_t* message) {
  // When posted, both references travel to DeliverMessage.
  return PostRenderer([browser, message] { DeliverMessage(browser, message); });
}

}  // namespace standin

using namespace standin;

extern "C" {

cef_v8context_t* cef_v8context_get_current_context(void) {
  // Returns a new wrapper for the innermost entered page, or null on a thread that has entered
  // none.
  if (t_entered.empty()) return nullptr;
  return (new V8Context(t_entered.back()))->Api();
}

cef_v8value_t* cef_v8value_create_bool(int value) {
  // The create functions need an entered context; the value belongs to the innermost page.
  if (t_entered.empty()) return nullptr;
  const std::shared_ptr<Page>& page = t_entered.back();
  return NewValue(page, jsc_value_new_boolean(page->context, value != 0));
}

cef_v8value_t* cef_v8value_create_string(const cef_string_t* value) {
  if (t_entered.empty()) return nullptr;
  const std::shared_ptr<Page>& page = t_entered.back();
  return NewValue(page, jsc_value_new_string(page->context, Utf8(value).c_str()));
}

int cef_standin_renderer_start(void) {
  Renderer& renderer = R();
  if (!Running()) {
    // A new context and loop are made only when none runs; a repeated start goes straight to the
    // handler step.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    // The thread makes its context the thread-default before signalling. started is captured by
    // reference, so ready.wait also keeps it alive until set_value.
    std::thread thread([context, loop, &started] {
      g_main_context_push_thread_default(context);
      started.set_value();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    ready.wait();
    // Published under the lock, so Running and PostRenderer see a complete renderer.
    std::lock_guard<std::mutex> hold(renderer.lock);
    renderer.threadId = thread.get_id();
    renderer.thread = std::move(thread);
    renderer.context = context;
    renderer.loop = loop;
  }
  int ran = 0;
  // The handler is fetched once, on the renderer thread. on_web_kit_initialized runs on every
  // start call, and the return value is 1 only when it ran.
  RunOnRenderer([&] {
    if (renderer.handler == nullptr) renderer.handler = RenderProcessHandler();
    if (renderer.handler != nullptr && renderer.handler->on_web_kit_initialized != nullptr) {
      renderer.handler->on_web_kit_initialized(renderer.handler);
      ran = 1;
    }
  });
  return ran;
}

void cef_standin_renderer_stop(void) {
  Renderer& renderer = R();
  if (!Running()) return;
  // Teardown runs on the renderer thread, where the JSC objects belong. Pages are swapped out
  // under the lock but destroyed after it is let go, so their destructors run without holding it.
  RunOnRenderer([&] {
    std::map<int, std::shared_ptr<Page>> pages;
    {
      std::lock_guard<std::mutex> hold(renderer.lock);
      pages.swap(renderer.pages);
      renderer.announced.clear();
      renderer.results.clear();
      for (auto& [id, queue] : renderer.toBrowser)
        for (cef_process_message_t* message : queue) Release(message);
      renderer.toBrowser.clear();
    }
    pages.clear();
    for (Extension& extension : renderer.extensions) Release(extension.handler);
    renderer.extensions.clear();
    Release(renderer.handler);
    renderer.handler = nullptr;
  });
  GMainLoop* loop = nullptr;
  GMainContext* context = nullptr;
  {
    // Clearing context first makes PostRenderer refuse new work before the loop quits.
    std::lock_guard<std::mutex> hold(renderer.lock);
    loop = renderer.loop;
    context = renderer.context;
    renderer.loop = nullptr;
    renderer.context = nullptr;
  }
  // The loop and context are unreffed only after the join, once the thread no longer uses them.
  g_main_loop_quit(loop);
  renderer.thread.join();
  renderer.threadId = std::thread::id();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

int cef_standin_renderer_eval(cef_browser_t* browser, const char* script, char* out, int size) {
  // Clearing first means every early return leaves an empty text.
  CopyOut("", out, size);
  // The outcome is -1 with no renderer or no page, 0 with "exception: message", or 1 with the
  // value's JSON. Undefined falls back to string conversion, so 1+1 gives "2", ({a:1}) gives
  // {"a":1}, and undefined gives "undefined".
  if (browser == nullptr || !Running()) return -1;
  int id = browser->get_identifier(browser);
  std::string code = script != nullptr ? script : "";
  int outcome = -1;
  std::string text;
  RunOnRenderer([&] {
    std::shared_ptr<Page> page = PageOf(id);
    if (page == nullptr) return;
    std::string error;
    t_entered.push_back(page);
    JSCValue* result = Evaluate(*page, code, &error);
    t_entered.pop_back();
    if (result == nullptr) {
      outcome = 0;
      text = "exception: " + error;
      return;
    }
    outcome = 1;
    char* json = jsc_value_is_undefined(result) ? nullptr : jsc_value_to_json(result, 0);
    text = json != nullptr ? TakeText(json) : TakeText(jsc_value_to_string(result));
    g_object_unref(result);
  });
  CopyOut(text, out, size);
  return outcome;
}

int cef_standin_renderer_flush(int timeout_ms) {
  (void)timeout_ms;  // RunOnRenderer is bounded on its own
  // A round trip through the renderer's loop: 0 when no renderer runs.
  return RunOnRenderer([] {}) ? 1 : 0;
}

// Results are left in place, not cleared. The return value is CopyOut's full length, and an
// unknown browser gets an empty entry from operator[].
int cef_standin_renderer_message_results(cef_browser_t* browser, char* out, int size) {
  Renderer& renderer = R();
  std::string text;
  if (browser != nullptr) {
    std::lock_guard<std::mutex> hold(renderer.lock);
    for (const std::string& line : renderer.results[browser->get_identifier(browser)]) text += line + "\n";
  }
  return CopyOut(text, out, size);
}

cef_process_message_t* cef_standin_take_browser_message(cef_browser_t* browser) {
  if (browser == nullptr) return nullptr;
  Renderer& renderer = R();
  std::lock_guard<std::mutex> hold(renderer.lock);
  auto& queue = renderer.toBrowser[browser->get_identifier(browser)];
  if (queue.empty()) return nullptr;
  // The caller receives the reference the queue held.
  cef_process_message_t* message = queue.front();
  queue.pop_front();
  return message;
}

}  // extern "C"
