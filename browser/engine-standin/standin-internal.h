// Shared pieces of the stand-in engine: reference-counted records behind the C structures, UTF
// conversion at the string boundary, and the value objects (command line, lists, messages,
// requests, responses) that the engine and the control interface both make.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/engine-standin/cef-api.h"
#include "browser/engine-standin/standin-control.h"

namespace standin {

// A record whose first member is the C structure (itself starting with its reference-counting
// base), so the structure's address is the record's. The count starts at 1 for the creator.
template <typename Struct, typename Derived>
struct Ref {
  Struct api{};
  std::atomic<int> refs{1};

  Ref() {
    api.base.size = sizeof(Struct);
    api.base.add_ref = [](cef_base_ref_counted_t* base) { Self(base)->refs.fetch_add(1); };
    api.base.release = [](cef_base_ref_counted_t* base) -> int {
      Derived* self = Self(base);
      if (self->refs.fetch_sub(1) != 1) return 0;
      delete self;
      return 1;
    };
    api.base.has_one_ref = [](cef_base_ref_counted_t* base) -> int { return Self(base)->refs.load() == 1; };
    api.base.has_at_least_one_ref = [](cef_base_ref_counted_t* base) -> int { return Self(base)->refs.load() >= 1; };
  }
  static Derived* Self(cef_base_ref_counted_t* base) { return reinterpret_cast<Derived*>(base); }
  static Derived* From(Struct* object) { return reinterpret_cast<Derived*>(object); }
  Struct* Api() { return &api; }
  Struct* NewRef() {
    refs.fetch_add(1);
    return &api;
  }
};

template <typename T>
void AddRef(T* object) {
  if (object != nullptr) reinterpret_cast<cef_base_ref_counted_t*>(object)->add_ref(reinterpret_cast<cef_base_ref_counted_t*>(object));
}
template <typename T>
void Release(T* object) {
  if (object != nullptr) reinterpret_cast<cef_base_ref_counted_t*>(object)->release(reinterpret_cast<cef_base_ref_counted_t*>(object));
}

// UTF-8 and UTF-16 at the boundary.
std::u16string Utf16(std::string_view text);
std::string Utf8(const char16_t* units, size_t length);
std::string Utf8(const cef_string_t* text);
// Replaces *out with an owned copy of the text.
void SetString(cef_string_t* out, std::string_view text);
cef_string_userfree_t UserFree(std::string_view text);
std::string Lower(std::string_view text);
// Copies into a caller buffer (cut to fit, always terminated); the full length.
int CopyOut(const std::string& text, char* out, int size);

// The command-line model: program, switches in order (names lower case, no hyphens), arguments.
struct CommandLine : Ref<cef_command_line_t, CommandLine> {
  std::string program;
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::string> arguments;
  mutable std::mutex lock;

  CommandLine();
  void Parse(int argc, char** argv);
  void AppendSwitch(std::string_view name, std::string_view value);
  bool HasSwitch(std::string_view name) const;
  std::string SwitchValue(std::string_view name) const;
  std::string Text() const;
};
std::string SwitchName(std::string_view name);

struct ListValue : Ref<cef_list_value_t, ListValue> {
  struct Entry {
    cef_value_type_t type = VTYPE_NULL;
    std::string text;
    int number = 0;
  };
  std::vector<Entry> entries;
  std::mutex lock;
  ListValue();
};

struct ProcessMessage : Ref<cef_process_message_t, ProcessMessage> {
  std::string name;
  ListValue* arguments;
  ProcessMessage();
  ~ProcessMessage();
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PostData : Ref<cef_post_data_t, PostData> {
  std::string bytes;
  PostData();
};

struct Request : Ref<cef_request_t, Request> {
  std::string url, method = "GET", referrer, firstParty;
  int referrerPolicy = 0, flags = 0, resourceType = RT_MAIN_FRAME, transitionType = TT_EXPLICIT;
  uint64_t identifier = 0;
  HeaderList headers;
  PostData* postData = nullptr;
  mutable std::mutex lock;
  Request();
  ~Request();
  std::string Url() const;
};

struct Response : Ref<cef_response_t, Response> {
  int error = 0, status = 0;
  std::string statusText, mimeType, url;
  HeaderList headers;
  std::mutex lock;
  Response();
};

// Header lists: names compared without regard to case.
void SetHeader(HeaderList* headers, std::string_view name, std::string_view value, bool overwrite);
std::string FindHeader(const HeaderList& headers, std::string_view name, bool* found);
void HeadersToMultimap(const HeaderList& headers, cef_string_multimap_t map);
HeaderList HeadersFromMultimap(cef_string_multimap_t map);

// ---- The network (standin-http.cpp): plain HTTP to the loopback address only ---------------------

struct HttpHead {
  int status = 0;
  std::string mimeType;
  HeaderList headers;
};
// True for an "http://" URL of 127.0.0.1 or localhost.
bool IsLoopbackHttpUrl(const std::string& url);
// One request on the calling thread (it blocks): onHead once the answer's head arrived, onData for
// every piece of the body as it arrives (false from it stops the transfer). False with *error
// (ERR_*) when no complete answer came.
bool LoopbackHttp(const std::string& url, const std::string& method, const HeaderList& headers,
                  const std::string& body, const std::function<void(const HttpHead&)>& onHead,
                  const std::function<bool(const char*, size_t)>& onData, int* error);

// A continuation whose first use (cont or cancel) wins.
struct Callback : Ref<cef_callback_t, Callback> {
  std::function<void(bool)> action;
  std::atomic<bool> used{false};
  explicit Callback(std::function<void(bool)> action);
  void Run(bool proceed);
};

// ---- The renderer's side (standin-jsc.cpp), reached from the engine --------------------------------

// Keeps a registered page extension (the handler's reference is taken) for every later page.
bool RendererRegisterExtension(const std::string& name, const std::string& code, cef_v8handler_t* handler);
// A page of the browser committed: once renderers run, it gets a fresh script context. The
// browser reference is taken.
// The page's document arrived: the renderer makes its context and runs the document's inline
// scripts (each <script> element without a src attribute, in document order).
void RendererPageCommitted(cef_browser_t* browser, const std::string& url, const std::string& document);
// A message for the browser's renderer: true when a running renderer took it (and the message's
// reference); false leaves both with the caller.
bool RendererTakeMessage(cef_browser_t* browser, cef_process_message_t* message);

// ---- The engine's side, reached from the renderer ----------------------------------------------------

// A page's request through the engine's request pipeline (its frame is the browser's main frame),
// as a script request: resource type XHR, a link transition. done runs once, on the IO thread,
// with the result and the whole body.
using PageFetchDone = std::function<void(const cef_standin_fetch_result_t& result, const std::string& body)>;
bool StartPageFetch(cef_browser_t* browser, const std::string& url, const std::string& method,
                    const std::string* body, PageFetchDone done);
// The user agent the engine was started with ("" when none was set).
std::string ConfiguredUserAgent();
// True on the engine's user-interface thread.
bool OnUserInterfaceThread();
// Runs work on the user-interface thread's loop.
void PostToUserInterface(std::function<void()> work);
// Runs work once on the loop of context (a GMainContext), from any thread.
void PostToContext(struct _GMainContext* context, std::function<void()> work);
// The application's render-process handler (a new reference), or null.
cef_render_process_handler_t* RenderProcessHandler();

}  // namespace standin
