// Request interception on the stand-in engine: where the scheme handler factory sends each request,
// proxied document loads from a loopback server with their response headers rewritten by the
// header rules (and script requests left alone), the cross-origin entries of the rules' hosts, and
// the rules' substitutions compared with pcre2test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser/cefloader.h"
#include "browser/regex_header_filter.h"
#include "browser/resourceloader.h"
#include "browser/engine-standin/standin-control.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "skin/skinapp.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "tests/core/interop-test-support.h"
#include "tests/browser/standin-test-support.h"

namespace {

// Calls the control function called name with a 64 KiB buffer and returns its text up to the first
// NUL.
std::string ControlText(const char* name) {
  std::vector<char> text(1 << 16);
  Control<int (*)(char*, int)>(name)(text.data(), static_cast<int>(text.size()));
  return text.data();
}

// ---- Log lines ---------------------------------------------------------------------------------

using LogLines = interoptest::LogCapture;

// ---- Engine object doubles for the routing table --------------------------------------------------

struct FrameDouble {
  // api must stay the first member: Frame() turns a cef_frame_t* handed back by the code under
  // test into the double by a plain cast.
  cef_frame_t api{};
  std::string url;
  FrameDouble* parent = nullptr;
};

FrameDouble* Frame(cef_frame_t* frame) { return reinterpret_cast<FrameDouble*>(frame); }

void InitFrame(FrameDouble* frame, const std::string& url, FrameDouble* parent) {
  frame->url = url;
  frame->parent = parent;
  // The doubles live on the test's stack, so reference counting is switched off and release always
  // reports 0.
  frame->api.base.add_ref = [](cef_base_ref_counted_t*) {};
  frame->api.base.release = [](cef_base_ref_counted_t*) -> int { return 0; };
  // A frame counts as main exactly when it has no parent.
  frame->api.is_main = [](cef_frame_t* self) -> int { return Frame(self)->parent == nullptr; };
  // Hands out a fresh user-free string holding url; freeing it is up to the caller.
  frame->api.get_url = [](cef_frame_t* self) -> cef_string_userfree_t {
    cef_string_userfree_t text = CEF().cef_string_userfree_utf16_alloc();
    CEFString_Set(text, Frame(self)->url.c_str());
    return text;
  };
  // Yields the parent's embedded api, or null for a main frame.
  frame->api.get_parent = [](cef_frame_t* self) -> cef_frame_t* {
    return Frame(self)->parent != nullptr ? &Frame(self)->parent->api : nullptr;
  };
}

// Same first-member layout as FrameDouble; by default a link transition loading a main-frame
// document.
struct RequestDouble {
  cef_request_t api{};
  int transition = TT_LINK;
  int resourceType = RT_MAIN_FRAME;
};

RequestDouble* Request(cef_request_t* request) { return reinterpret_cast<RequestDouble*>(request); }

// Only the transition and resource type are answered; every other request method stays null from
// api{}.
void InitRequest(RequestDouble* request, int transition, int resourceType) {
  request->transition = transition;
  request->resourceType = resourceType;
  request->api.get_transition_type = [](cef_request_t* self) -> int { return Request(self)->transition; };
  request->api.get_resource_type = [](cef_request_t* self) -> int { return Request(self)->resourceType; };
}

// ---- Configuration -------------------------------------------------------------------------------

// A JSON document; object() is the object at its root.
class JsonDocument {
 public:
  // A parse failure is reported but not fatal: root_ and object_ then stay null, and object()
  // returns null.
  explicit JsonDocument(const std::string& text) {
    EXPECT_TRUE(JSON_CreateDictionaryFromText(text.c_str(), &root_)) << text;
    if (root_ != nullptr) Dictionary_SkipRoot(root_, &object_);
  }
  ~JsonDocument() { Dictionary_Delete(&root_); }
  void* object() const { return object_; }

 private:
  void* root_ = nullptr;
  void* object_ = nullptr;
};

// Rule sets as they stand under "cef.responseHeaders".
void InitRules(const std::string& listJson) {
  // The list is wrapped in an object only so Dictionary_GetListByKey can find it; a failed ASSERT
  // leaves this function, not the test, and the document is deleted when it returns.
  JsonDocument config("{\"responseHeaders\": " + listJson + "}");
  void* list = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(config.object(), "responseHeaders", &list));
  RegexHeaderFilter_Init(list);
}

// A JSON string of the text (quotes and backslashes escaped, control characters as \u).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// For ("X-A", "a", "b") this gives {"header": "X-A", "pattern": "a", "replacement": "b"}.
std::string RuleJson(const std::string& header, const std::string& pattern, const std::string& replacement) {
  return "{\"header\": " + Quoted(header) + ", \"pattern\": " + Quoted(pattern) + ", \"replacement\": " +
         Quoted(replacement) + "}";
}

// ---- The fixture: the factory registered, a page (browser) whose frames make the requests -----------

struct EmptyClient {
  cef_client_t api{};
};
// One client object serves every test; SetUp fills in its size and no-op counting on each run.
EmptyClient g_client;

class CEFRequestTest : public ::testing::Test {
 protected:
  // The loopback server must be running before any fetch; the browser is windowless, opens
  // about:blank with g_client, and the engine's cross-origin entries are emptied so each test sees
  // only those its own rules add.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    g_client.api.base.size = sizeof(cef_client_t);
    g_client.api.base.add_ref = [](cef_base_ref_counted_t*) {};
    g_client.api.base.release = [](cef_base_ref_counted_t*) -> int { return 0; };
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    cef_string_t blank{};
    CEFString_Set(&blank, "about:blank");
    browser_ = CEF().cef_browser_host_create_browser_sync(&info, &g_client.api, &blank, nullptr, nullptr, nullptr);
    CEFString_Clear(&blank);
    ASSERT_NE(browser_, nullptr);
    Control<void (*)()>("cef_standin_clear_cross_origin_entries")();
  }
  void TearDown() override {
    // The factories go both from the engine and through SchemeHandlerFactory_Remove, so the next
    // test registers from nothing; the browser is then force-closed, released, and pending engine
    // work is run.
    CEF().cef_clear_scheme_handler_factories();
    SchemeHandlerFactory_Remove();
    if (browser_ != nullptr) {
      cef_browser_host_t* host = browser_->get_host(browser_);
      host->close_browser(host, 1);
      CEFObject_Release(host);
      CEFObject_Release(browser_);
      Control<int (*)(int, int)>("cef_standin_run_pending")(10, 1000);
    }
  }

  // Registers the factory as start-up does, with these rule sets.
  void Register(const std::string& rulesJson) {
    // The configuration has the application's shape, so Register sees "cef" holding
    // offscreenRender beside the rule sets.
    JsonDocument config("{\"cef\": {\"offscreenRender\": true, \"responseHeaders\": " + rulesJson + "}}");
    ASSERT_TRUE(SchemeHandlerFactory_Register(config.object()));
    void* cef = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(config.object(), "cef", &cef));
    EXPECT_FALSE(Dictionary_ContainsKey(cef, "responseHeaders")) << "the rules are taken out of the configuration";
    EXPECT_TRUE(Dictionary_ContainsKey(cef, "offscreenRender"));
  }

  // The page's main frame (showing frameUrl) fetches url.
  std::unique_ptr<cef_standin_fetch_result_t> Fetch(const std::string& url, int resourceType,
                                                    const std::string& frameUrl = "https://page.example/") {
    // make_unique value-initialises the result, so a wait that fails leaves it zeroed and only the
    // EXPECT reports it; every fetch here uses GET and a link transition.
    auto result = std::make_unique<cef_standin_fetch_result_t>();
    auto fetch = Control<int (*)(cef_browser_t*, const char*, const char*, const char*, const char*, int, int)>(
        "cef_standin_fetch_in_frame");
    int id = fetch(browser_, frameUrl.c_str(), nullptr, url.c_str(), "GET", resourceType, TT_LINK);
    EXPECT_TRUE(Control<int (*)(int, int, cef_standin_fetch_result_t*)>("cef_standin_fetch_wait")(id, 10000, result.get()));
    return result;
  }

  // One rule set whose url pattern covers every path on the loopback server's port.
  std::string RulesFor(const std::string& rules) const {
    return "[{\"url\": \"http://127.0.0.1:" + std::to_string(server_.port()) + "/*\", \"rules\": [" + rules + "]}]";
  }

  static std::string Header(const cef_standin_fetch_result_t& result, const std::string& name) {
    // The leading line break lets the first header match the same "\nName: " search as the others.
    std::string headers = "\n" + std::string(result.headers);
    size_t at = headers.find("\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // Skips the line break, the name, the colon and the space: for "X-Other" found at 0 the value
    // starts at 10.
    size_t start = at + name.size() + 3;
    // With no later line break, find gives npos and substr takes the rest of the text.
    return headers.substr(start, headers.find('\n', start) - start);
  }

  // Every loader goes once the engine let go of its requests.
  static void ExpectNoLoaderLeft() {
    // Runs pending engine work for at most 200 rounds, stopping as soon as no loader is alive, so
    // a loader released late still counts as gone.
    for (int round = 0; round < 200 && ResourceLoader_GetLiveCount() != 0; ++round)
      Control<int (*)(int, int)>("cef_standin_run_pending")(5, 50);
    EXPECT_EQ(ResourceLoader_GetLiveCount(), 0);
  }

  webtest::PythonServer server_;
  cef_browser_t* browser_ = nullptr;
};

// ---- Routing -------------------------------------------------------------------------------------

struct RouteCase {
  const char* label;
  const char* frameUrl;   // null: no frame; "{content}" stands for the content URL
  const char* parentUrl;  // null: a main frame
  const char* url;
  int transition;
  int resourceType;
  SchemeHandlerRoute route;
};

// Replaces only the first "{content}", whose 9 characters are the length passed to replace, with
// the skin's content URL.
std::string WithContent(const char* text) {
  std::string out = text;
  size_t at = out.find("{content}");
  if (at != std::string::npos) out.replace(at, 9, SkinApp_GetContentUrl());
  return out;
}

TEST_F(CEFRequestTest, RoutingTable) {
  // proxied.example is covered for any scheme, and allowed.example goes on the allow-list before
  // any case runs.
  InitRules(R"([{"url": "*://proxied.example/*", "rules": [{"header": "X-A", "pattern": "a", "replacement": "b"}]}])");
  WebGet_WhitelistAdd("allowed.example");
  // TT_EXPLICIT with an extra qualifier bit, so the case checks the explicit source is recognised
  // with qualifiers present.
  const int kExplicitWithQualifiers = TT_EXPLICIT | 0x01000000;
  // The table expects content URLs to go to the skin loader on explicit navigation or from an
  // allow-listed page; instances requests to interop from the skin or on explicit navigation,
  // while interop URLs need the skin page itself; covered hosts, matched without regard to case,
  // to the resource loader only as main-frame documents or as sub-frames of the skin; scripts, XHR
  // and uncovered hosts to the network.
  const RouteCase cases[] = {
      {"no frame", nullptr, nullptr, "{content}index.html", TT_EXPLICIT, RT_MAIN_FRAME, kSchemeHandlerRouteNetwork},
      {"content, host navigation", "https://other.example/", nullptr, "{content}index.html", TT_EXPLICIT,
       RT_MAIN_FRAME, kSchemeHandlerRouteSkinLoader},
      {"content, qualifiers on the explicit source", "https://other.example/", nullptr, "{content}app.js",
       kExplicitWithQualifiers, RT_SCRIPT, kSchemeHandlerRouteSkinLoader},
      {"content from a page not on the allow-list", "https://other.example/", nullptr, "{content}app.js", TT_LINK,
       RT_SCRIPT, kSchemeHandlerRouteNetwork},
      {"content from a page on the allow-list", "https://allowed.example/", nullptr, "{content}app.js", TT_LINK,
       RT_SCRIPT, kSchemeHandlerRouteSkinLoader},
      {"instances from the skin", "{content}index.html", nullptr, "{content}instances/abc", TT_LINK, RT_XHR,
       kSchemeHandlerRouteInterop},
      {"instances from an allowed host that is not the skin", "https://allowed.example/", nullptr,
       "{content}instances/abc", TT_LINK, RT_XHR, kSchemeHandlerRouteNetwork},
      {"instances, host navigation", "https://other.example/", nullptr, "{content}instances/abc", TT_EXPLICIT,
       RT_XHR, kSchemeHandlerRouteInterop},
      {"interop from the skin", "{content}index.html", nullptr, "https://interop/?a=x", TT_LINK, RT_XHR,
       kSchemeHandlerRouteInterop},
      {"interop from another page, even explicit", "https://other.example/", nullptr, "https://interop/?a=x",
       TT_EXPLICIT, RT_XHR, kSchemeHandlerRouteNetwork},
      {"covered document, main frame", "https://other.example/", nullptr, "https://proxied.example/page", TT_LINK,
       RT_MAIN_FRAME, kSchemeHandlerRouteResourceLoader},
      {"covered URL in another case", "https://other.example/", nullptr, "HTTPS://PROXIED.EXAMPLE/Page", TT_LINK,
       RT_MAIN_FRAME, kSchemeHandlerRouteResourceLoader},
      {"covered URL, script", "https://other.example/", nullptr, "https://proxied.example/app.js", TT_LINK,
       RT_SCRIPT, kSchemeHandlerRouteNetwork},
      {"covered URL, XHR", "https://proxied.example/", nullptr, "https://proxied.example/data", TT_LINK, RT_XHR,
       kSchemeHandlerRouteNetwork},
      {"covered document in a sub-frame of the skin", "https://proxied.example/", "{content}index.html",
       "https://proxied.example/page", TT_LINK, RT_SUB_FRAME, kSchemeHandlerRouteResourceLoader},
      {"covered document in a sub-frame of another page", "https://proxied.example/", "https://other.example/",
       "https://proxied.example/page", TT_LINK, RT_SUB_FRAME, kSchemeHandlerRouteNetwork},
      {"uncovered document", "https://other.example/", nullptr, "https://uncovered.example/page", TT_EXPLICIT,
       RT_MAIN_FRAME, kSchemeHandlerRouteNetwork},
  };
  // Each case builds fresh doubles: the parent only when parentUrl is set, and a null frame
  // pointer when frameUrl is null.
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.label);
    FrameDouble parent, frame;
    if (c.parentUrl != nullptr) InitFrame(&parent, WithContent(c.parentUrl), nullptr);
    // The frame's parent is linked only when the case has one; otherwise is_main answers true.
    if (c.frameUrl != nullptr) InitFrame(&frame, WithContent(c.frameUrl), c.parentUrl != nullptr ? &parent : nullptr);
    RequestDouble request;
    InitRequest(&request, c.transition, c.resourceType);
    EXPECT_EQ(SchemeHandlerFactory_Route(c.frameUrl != nullptr ? &frame.api : nullptr, &request.api,
                                         WithContent(c.url).c_str()),
              c.route);
  }
}

// The factory list must carry an "http|" and an "https|" entry with nothing after the bar, which
// the test name reads as every domain.
TEST_F(CEFRequestTest, RegisteredForHttpAndHttpsInEveryDomain) {
  Register(RulesFor(RuleJson("X-A", "a", "b")));
  std::string factories = ControlText("cef_standin_factories");
  EXPECT_NE(factories.find("http|\n"), std::string::npos) << factories;
  EXPECT_NE(factories.find("https|\n"), std::string::npos) << factories;
}

// ---- Proxied loads -----------------------------------------------------------------------------------

TEST_F(CEFRequestTest, ProxiedDocumentLosesTheHeaderAndAScriptRequestKeepsIt) {
  // The rule turns any X-Secret value into an empty one, and the expectations show an emptied
  // header being dropped.
  Register(RulesFor(RuleJson("X-Secret", ".*", "")));
  // The expectations show the server sending each h= pair as a response header and body= as the
  // body.
  std::string url = server_.Url("/headers?h=X-Secret:hide-me&h=X-Other:stays&body=page-body");
  auto document = Fetch(url, RT_MAIN_FRAME);
  EXPECT_EQ(document->status, UR_SUCCESS);
  EXPECT_TRUE(document->handled_by_factory);
  EXPECT_EQ(document->http_status, 200);
  EXPECT_STREQ(document->mime_type, "text/html");
  EXPECT_EQ(Header(*document, "X-Secret"), "<none>") << document->headers;
  EXPECT_EQ(Header(*document, "X-Other"), "stays") << document->headers;
  EXPECT_EQ(std::string(document->body, static_cast<size_t>(document->body_length)), "page-body");

  // The same URL fetched as a script is not routed to the factory, so the header arrives
  // untouched.
  auto script = Fetch(url, RT_SCRIPT);
  EXPECT_EQ(script->status, UR_SUCCESS);
  EXPECT_FALSE(script->handled_by_factory) << "a script request goes to the engine's own network stack";
  EXPECT_EQ(Header(*script, "X-Secret"), "hide-me") << script->headers;

  // The upstream request went through the page's frame, kept stored credentials and stops at
  // redirects, with the page as its first party.
  std::string requests = ControlText("cef_standin_url_requests");
  // The upstream request line must show GET, both flags, the document's own URL as first party and
  // that the request was made through the frame.
  std::string expected = "GET " + url + " flags=" + std::to_string(UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT) +
                         " first_party=" + url + " via=frame\n";
  EXPECT_NE(requests.find(expected), std::string::npos) << requests;
  ExpectNoLoaderLeft();
}

TEST_F(CEFRequestTest, LargeDocumentBodyArrivesWholeAndInOrder) {
  // Any covered rule set routes the document through the factory; this one also rewrites only part
  // of Content-Type, giving application/plain.
  Register(RulesFor(RuleJson("Content-Type", "octet-stream", "plain")));
  auto document = Fetch(server_.Url("/bytes?n=300000"), RT_MAIN_FRAME);
  EXPECT_TRUE(document->handled_by_factory);
  // body_length reports all 300000 bytes, but body is a fixed array, so only its first
  // sizeof(body) - 1 bytes are compared with the server's pattern.
  ASSERT_EQ(document->body_length, 300000);
  std::string expected = webtest::PatternBytes(sizeof(document->body) - 1);
  EXPECT_EQ(std::string(document->body, expected.size()), expected);
  EXPECT_EQ(Header(*document, "Content-Type"), "application/plain") << document->headers;
  ExpectNoLoaderLeft();
}

TEST_F(CEFRequestTest, LowerCaseRuleNameMatchesTheCapitalisedHeaderAndTwoRulesChain) {
  // Three rules on one header name written in two cases; all apply to X-Cache, so header names
  // match without regard to case.
  Register(RulesFor(RuleJson("x-cache", "miss", "gone") + "," + RuleJson("X-CACHE", "cache-a", "edge") + "," +
                    RuleJson("x-cache", "edge", "origin")));
  auto document = Fetch(server_.Url("/xcache"), RT_MAIN_FRAME);
  EXPECT_TRUE(document->handled_by_factory);
  // "HIT from cache-a, MISS": the caseless pattern takes "MISS", then cache-a becomes edge and edge
  // becomes origin, each rule on the value the one before left.
  EXPECT_EQ(Header(*document, "X-Cache"), "HIT from origin, gone") << document->headers;
  // X-ServedBy also holds cache-a, but no rule names it, so it keeps its value.
  EXPECT_EQ(Header(*document, "X-ServedBy"), "cache-a, cache-b") << document->headers;
}

TEST_F(CEFRequestTest, RuleSetsForTheSameUrlApplyInOrder) {
  std::string pattern = "http://127.0.0.1:" + std::to_string(server_.port()) + "/*";
  // The first set turns HIT into first; the second, listed by a "urls" array that also names
  // another host, then turns first into second, which works only if the sets run in the order
  // given.
  Register("[{\"url\": \"" + pattern + "\", \"rules\": [" + RuleJson("X-Cache", "HIT", "first") + "]}," +
           "{\"urls\": [\"https://elsewhere.example/*\", \"" + pattern + "\"], \"rules\": [" +
           RuleJson("X-Cache", "first", "second") + "]}]");
  auto document = Fetch(server_.Url("/xcache"), RT_MAIN_FRAME);
  EXPECT_EQ(Header(*document, "X-Cache"), "second from cache-a, MISS") << document->headers;
}

TEST_F(CEFRequestTest, InvalidPatternLogsOncePerRequestAndLeavesTheHeader) {
  LogLines log;
  // The uncompilable pattern comes first, so the valid rule after it shows the failure does not
  // stop the rest.
  Register(RulesFor(RuleJson("X-Note", "(unclosed", "x") + "," + RuleJson("X-Note", "two", "2")));
  std::string url = server_.Url("/headers?h=X-Note:one&h=X-Note:two");
  const std::string kLine = "Failed to compile regex pattern in response header rule ((unclosed) [";
  auto first = Fetch(url, RT_MAIN_FRAME);
  EXPECT_TRUE(first->handled_by_factory);
  EXPECT_EQ(log.Count(kLine), 1) << "both X-Note headers met the rule in one request";
  std::string headers = first->headers;
  EXPECT_NE(headers.find("X-Note: one\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Note: 2\n"), std::string::npos) << "the valid rule after it still applies: " << headers;
  // The second fetch adds exactly one more line, so the failure is not remembered between
  // requests.
  Fetch(url, RT_MAIN_FRAME);
  EXPECT_EQ(log.Count(kLine), 2) << "the next request reports it again";
}

// A rule rewrites only the value of the header it names: a replacement that would start a header
// line of its own (a cross-origin grant) is refused, while a rule naming the cross-origin header
// itself may change it.
TEST_F(CEFRequestTest, RuleCannotSlipInAHeaderButMayRewriteTheOneItNames) {
  LogLines log;
  // The first rule would add a CRLF and two header lines before X-Note's value; the second turns
  // one exact origin value into *; the third would append a line feed to X-Tail.
  Register(RulesFor(RuleJson("X-Note", "^", "ok\r\nAccess-Control-Allow-Origin: *\r\nX-Pad: ") + "," +
                    RuleJson("access-control-allow-origin", "^https://app\\.example$", "*") + "," +
                    RuleJson("X-Tail", "$", "\n")));
  auto granted = Fetch(server_.Url("/headers?h=X-Note:hello&h=Access-Control-Allow-Origin:https://app.example"),
                       RT_MAIN_FRAME);
  EXPECT_EQ(Header(*granted, "X-Note"), "hello") << granted->headers;
  EXPECT_EQ(Header(*granted, "X-Pad"), "<none>") << granted->headers;
  EXPECT_EQ(Header(*granted, "Access-Control-Allow-Origin"), "*") << "the rule names this header: " << granted->headers;

  auto plain = Fetch(server_.Url("/headers?h=X-Note:hello&h=X-Tail:end"), RT_MAIN_FRAME);
  // The server sends no Access-Control-Allow-Origin here and none appears, so the refused first
  // rule added nothing.
  EXPECT_EQ(Header(*plain, "Access-Control-Allow-Origin"), "<none>") << plain->headers;
  EXPECT_EQ(Header(*plain, "X-Tail"), "end") << plain->headers;
  EXPECT_EQ(std::string(plain->headers).find("\r"), std::string::npos) << plain->headers;
  // The second fetch alone refuses the first and third rules, which gives at least two refusals.
  EXPECT_GE(log.Count("Refused response header rule result with a line break or NUL"), 2);
}

TEST_F(CEFRequestTest, UpstreamFailureFailsTheLoad) {
  // Nothing listens on this port, yet the rules cover it, so the factory takes the load and must
  // report the upstream failure.
  int port = webtest::FreeLoopbackPort();
  Register("[{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/*\", \"rules\": [" + RuleJson("X", "a", "b") + "]}]");
  auto document = Fetch("http://127.0.0.1:" + std::to_string(port) + "/page", RT_MAIN_FRAME);
  EXPECT_TRUE(document->handled_by_factory);
  EXPECT_NE(document->status, UR_SUCCESS);
  ExpectNoLoaderLeft();
}

// ---- The loader's own states, driven by hand ----------------------------------------------------------

struct CallbackDouble {
  // Counts how often the loader continues or cancels through this callback.
  cef_callback_t api{};
  int continued = 0;
  int cancelled = 0;
};
struct ReadCallbackDouble {
  cef_resource_read_callback_t api{};
  // Each cont call appends the byte count it was given.
  std::vector<int> counts;
};
struct URLRequestDouble {
  // One global double is used because the captureless lambdas that fill api become plain function
  // pointers and reach only globals or their self argument.
  cef_urlrequest_t api{};
  cef_urlrequest_client_t* client = nullptr;
  int cancels = 0;
};
URLRequestDouble g_urlRequest;

// Turns off reference counting for any CEF struct with a base member.
template <typename Struct>
void NoCounting(Struct* object) {
  object->base.add_ref = [](cef_base_ref_counted_t*) {};
  object->base.release = [](cef_base_ref_counted_t*) -> int { return 0; };
}

void InitCallback(CallbackDouble* callback) {
  NoCounting(&callback->api);
  callback->api.cont = [](cef_callback_t* self) { ++reinterpret_cast<CallbackDouble*>(self)->continued; };
  callback->api.cancel = [](cef_callback_t* self) { ++reinterpret_cast<CallbackDouble*>(self)->cancelled; };
}
void InitReadCallback(ReadCallbackDouble* callback) {
  NoCounting(&callback->api);
  callback->api.cont = [](cef_resource_read_callback_t* self, int bytes) {
    reinterpret_cast<ReadCallbackDouble*>(self)->counts.push_back(bytes);
  };
}

// A loader started from a frame whose URL requests are the double above.
cef_resource_handler_t* StartHandLoader(FrameDouble* frame) {
  // Reset so no client or cancel count carries over from an earlier test.
  g_urlRequest = URLRequestDouble();
  NoCounting(&g_urlRequest.api);
  // No response object is offered.
  g_urlRequest.api.get_response = [](cef_urlrequest_t*) -> cef_response_t* { return nullptr; };
  g_urlRequest.api.cancel = [](cef_urlrequest_t*) { ++g_urlRequest.cancels; };
  InitFrame(frame, "https://page.example/", nullptr);
  // Releases the request it is handed and keeps the client, so the test can feed data and
  // completion to the loader by hand.
  frame->api.create_urlrequest = [](cef_frame_t*, cef_request_t* request, cef_urlrequest_client_t* client) {
    CEFObject_Release(request);
    g_urlRequest.client = client;
    return &g_urlRequest.api;
  };
  cef_request_t* request = CEF().cef_request_create();
  cef_string_t url{};
  CEFString_Set(&url, "https://loader.example/page");
  request->set_url(request, &url);
  CEFString_Clear(&url);
  // The test's own reference to the request is released once the loader has started.
  cef_resource_handler_t* handler = ResourceLoader_Start("https://loader.example/page", nullptr, &frame->api, request);
  CEFObject_Release(request);
  return handler;
}

TEST_F(CEFRequestTest, LoaderHandsOverDataAsItArrivesAndSkipsWhatItReports) {
  // A rule set covering loader.example is in place before the loader starts.
  InitRules(R"([{"url": "https://loader.example/*", "rules": [{"header": "X", "pattern": "a", "replacement": "b"}]}])");
  FrameDouble frame;
  cef_resource_handler_t* handler = StartHandLoader(&frame);
  ASSERT_NE(handler, nullptr);
  cef_urlrequest_client_t* client = g_urlRequest.client;
  ASSERT_NE(client, nullptr);
  CallbackDouble open;
  InitCallback(&open);
  int handleNow = -1;
  // With no body byte yet, open keeps the callback and reports handleNow 0.
  EXPECT_TRUE(handler->open(handler, nullptr, &handleNow, &open.api));
  EXPECT_EQ(handleNow, 0) << "no body byte yet: the answer waits";
  char buffer[16] = "";
  int got = -1;
  ReadCallbackDouble pending;
  InitReadCallback(&pending);
  // A read before any data returns true with got 0 and keeps the read callback.
  EXPECT_TRUE(handler->read(handler, buffer, 4, &got, &pending.api));
  EXPECT_EQ(got, 0);

  // The first 8 bytes wake both kept callbacks: open continues and the kept read gets 4 bytes,
  // leaving "efgh" buffered.
  client->on_download_data(client, &g_urlRequest.api, "abcdefgh", 8);
  EXPECT_EQ(open.continued, 1);
  ASSERT_EQ(pending.counts, std::vector<int>{4}) << "the kept read is answered with what arrived";
  EXPECT_EQ(std::string(buffer, 4), "abcd");

  int64_t skipped = 0;
  // Skipping 2 drops "ef", so the next read returns "gh".
  EXPECT_TRUE(handler->skip(handler, 2, &skipped, nullptr));
  EXPECT_EQ(skipped, 2);
  EXPECT_TRUE(handler->read(handler, buffer, 10, &got, nullptr));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "gh") << "the skipped bytes are not read again";

  CallbackDouble legacy;
  InitCallback(&legacy);
  // read_response with a callback and nothing buffered returns 0; new data then calls that
  // callback's cont instead of filling the buffer, and a second read_response fetches "ij".
  EXPECT_TRUE(handler->read_response(handler, buffer, 10, &got, &legacy.api));
  EXPECT_EQ(got, 0);
  client->on_download_data(client, &g_urlRequest.api, "ij", 2);
  EXPECT_EQ(legacy.continued, 1) << "the older read is asked again";
  EXPECT_TRUE(handler->read_response(handler, buffer, 10, &got, nullptr));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "ij");

  ReadCallbackDouble last;
  InitReadCallback(&last);
  EXPECT_TRUE(handler->read(handler, buffer, 10, &got, &last.api));
  // Completion answers the kept read with 0 bytes; after that, read returns false with got 0.
  client->on_request_complete(client, &g_urlRequest.api);
  EXPECT_EQ(last.counts, std::vector<int>{0}) << "completion ends the kept read";
  EXPECT_FALSE(handler->read(handler, buffer, 10, &got, nullptr));
  EXPECT_EQ(got, 0);
  CEFObject_Release(client);  // the URL request's reference
  // Once both references are gone no loader may stay alive.
  CEFObject_Release(handler);
  EXPECT_EQ(ResourceLoader_GetLiveCount(), 0);
}

TEST_F(CEFRequestTest, CancelStopsTheUpstreamRequestAndDropsKeptCallbacks) {
  InitRules(R"([{"url": "https://loader.example/*", "rules": [{"header": "X", "pattern": "a", "replacement": "b"}]}])");
  FrameDouble frame;
  cef_resource_handler_t* handler = StartHandLoader(&frame);
  ASSERT_NE(handler, nullptr);
  cef_urlrequest_client_t* client = g_urlRequest.client;
  CallbackDouble open;
  InitCallback(&open);
  int handleNow = -1;
  handler->open(handler, nullptr, &handleNow, &open.api);
  // Cancel comes after open, while the open callback is still kept.
  handler->cancel(handler);
  EXPECT_EQ(g_urlRequest.cancels, 1);
  // Data and completion arriving after cancel must not reach the kept callback.
  client->on_download_data(client, &g_urlRequest.api, "late", 4);
  client->on_request_complete(client, &g_urlRequest.api);
  EXPECT_EQ(open.continued + open.cancelled, 0) << "a dropped callback is never called";
  CEFObject_Release(client);
  CEFObject_Release(handler);
  EXPECT_EQ(ResourceLoader_GetLiveCount(), 0);
}

// ---- Cross-origin entries --------------------------------------------------------------------------

struct CrossOriginCase {
  const char* label;
  const char* pattern;
  std::vector<std::string> entries;  // "<protocol> <domain> <subdomains>" from the content origin
};

TEST_F(CEFRequestTest, CrossOriginEntriesOfTheRulesHosts) {
  LogLines log;
  const CrossOriginCase cases[] = {
      {"no scheme: http and https", "example.org/*", {"http example.org 0", "https example.org 0"}},
      {"https with subdomains", "https://*.example.com/*", {"https example.com 1"}},
      {"a scheme pattern for both", "http*://api.example.net:8443/x", {"http api.example.net 0", "https api.example.net 0"}},
      {"any scheme, any subdomain", "*://*.both.example/*", {"http both.example 1", "https both.example 1"}},
      {"a scheme part too long to be one", "*.long.example/?next=https://x", {"http long.example 1", "https long.example 1"}},
      {"neither http nor https", "ftp://files.example/*", {}},
      {"no host left", "https://*/*", {}},
  };
  // origin keeps the content URL's scheme, host and any port, cut before the first slash after
  // "://".
  std::string origin = SkinApp_GetContentUrl();
  origin.resize(origin.find('/', origin.find("://") + 3));
  for (const CrossOriginCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Entries are cleared before each case, so the text holds only what this InitRules adds.
    Control<void (*)()>("cef_standin_clear_cross_origin_entries")();
    InitRules("[{\"url\": " + Quoted(c.pattern) + ", \"rules\": [" + RuleJson("X", "a", "b") + "]}]");
    std::string expected;
    // One line per entry, each prefixed by the origin and a space.
    for (const std::string& entry : c.entries) expected += origin + " " + entry + "\n";
    EXPECT_EQ(ControlText("cef_standin_cross_origin_entries"), expected);
  }
  EXPECT_EQ(log.Count("Unable to add host to cross-origin whitelist (https://*/*) (T:)"), 1);

  // The same pattern in two rule sets is opened once.
  Control<void (*)()>("cef_standin_clear_cross_origin_entries")();
  // One set lists dup.example by "url", the other by "urls", and the expected text still holds its
  // two entries once each.
  InitRules("[{\"url\": \"dup.example/*\", \"rules\": [" + RuleJson("X", "a", "b") + "]}," +
            "{\"urls\": [\"dup.example/*\"], \"rules\": [" + RuleJson("Y", "a", "b") + "]}]");
  EXPECT_EQ(ControlText("cef_standin_cross_origin_entries"),
            origin + " http dup.example 0\n" + origin + " https dup.example 0\n");
}

TEST_F(CEFRequestTest, EntriesWithoutAValidRuleOrPatternAreNotRuleSets) {
  LogLines log;
  // The first set's only rule has no replacement and is refused with a log line; the second has no
  // url; the third has a "*" before c.example and an empty pattern.
  InitRules(R"([{"url": "a.example/*", "rules": [{"header": "X", "pattern": "a"}]},
                {"rules": [{"header": "X", "pattern": "a", "replacement": "b"}]},
                {"url": "*c.example/*", "rules": [{"header": "X", "pattern": "", "replacement": "empty"}]}])");
  EXPECT_EQ(log.Count("Unable to add response header rule (X) (a)"), 1);
  // A set whose every rule was refused covers nothing.
  EXPECT_FALSE(RegexHeaderFilter_ShouldFilter("http://a.example/page"));
  // The match ignores the case of scheme and host.
  EXPECT_TRUE(RegexHeaderFilter_ShouldFilter("HTTP://C.EXAMPLE/page"));
  // An empty pattern is "^$": it fills only an empty value.
  cef_string_multimap_t headers = CEF().cef_string_multimap_alloc();
  cef_string_t name{}, value{};
  CEFString_Set(&name, "X");
  CEFString_Set(&value, "");
  CEF().cef_string_multimap_append(headers, &name, &value);
  CEFString_Clear(&name);
  // A non-null result means the header was changed; it holds the single rewritten value.
  cef_string_multimap_t filtered = RegexHeaderFilter_Filter("http://c.example/page", headers);
  ASSERT_NE(filtered, nullptr);
  ASSERT_EQ(CEF().cef_string_multimap_size(filtered), 1u);
  CEF().cef_string_multimap_value(filtered, 0, &value);
  EXPECT_EQ(CEFString_ToUtf8(&value), "empty");
  CEFString_Clear(&value);
  CEF().cef_string_multimap_free(filtered);
  CEF().cef_string_multimap_free(headers);
}

// ---- Substitutions against pcre2test ----------------------------------------------------------------

struct SubstitutionCase {
  const char* pattern;
  const char* replacement;  // as configured (macro-expanded before use)
  const char* expanded;     // what pcre2test is given (null: the same)
  const char* input;
};

// pcre2test's answer for each case: the text after " N: ", or the input itself when it failed.
std::vector<std::string> Pcre2Test(const std::vector<SubstitutionCase>& cases) {
  // Writes one block per case into a temporary file: the pattern with the caseless and global
  // modifiers and the replacement, the subject line, then a blank line ending the block.
  TestTempDir folder;
  std::string input;
  for (const SubstitutionCase& c : cases)
    input += std::string("/") + c.pattern + "/i,g,replace=" + (c.expanded != nullptr ? c.expanded : c.replacement) +
             "\n" + c.input + "\n\n";
  TestWriteFile(folder.File("in.txt"), input);
  int status = -1;
  // -q leaves out pcre2test's version banner; the exit status is not checked.
  std::string output = TestRunProgramOutput({"/usr/bin/pcre2test", "-q", folder.File("in.txt")}, &status);
  std::vector<std::string> answers;
  std::istringstream lines(output);
  // A result line is spaces, a number, a colon and a space before the text.
  static const std::regex kResult(R"(^ *([0-9]+): (.*)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kResult)) answers.push_back(match[2]);
    else if (line.rfind("Failed:", 0) == 0 && answers.size() < cases.size()) answers.push_back(cases[answers.size()].input);
  }
  EXPECT_EQ(answers.size(), cases.size()) << "pcre2test said:\n" << output;
  return answers;
}

std::string FilterValue(const std::string& input) {
  // Puts one X-Test header holding input through the filter for a URL under the pcre.example rule
  // set.
  cef_string_multimap_t headers = CEF().cef_string_multimap_alloc();
  cef_string_t name{}, value{};
  CEFString_Set(&name, "X-Test");
  CEFString_Set(&value, input.c_str());
  CEF().cef_string_multimap_append(headers, &name, &value);
  CEFString_Clear(&name);
  CEFString_Clear(&value);
  // A null result means nothing changed, so the input is the answer.
  std::string result = input;
  cef_string_multimap_t filtered = RegexHeaderFilter_Filter("https://pcre.example/", headers);
  if (filtered != nullptr) {
    result.clear();  // an emptied header is left out
    // A result with one header gives its value; any other size leaves the answer empty.
    if (CEF().cef_string_multimap_size(filtered) == 1) {
      CEF().cef_string_multimap_value(filtered, 0, &value);
      result = CEFString_ToUtf8(&value);
      CEFString_Clear(&value);
    }
    CEF().cef_string_multimap_free(filtered);
  }
  CEF().cef_string_multimap_free(headers);
  return result;
}

TEST_F(CEFRequestTest, SubstitutionsAreThoseOfPcre2Test) {
  // The cases cover numbered and named group references, both anchors, empty matches, caseless
  // matches, no match, a group that does not exist and a macro; "$9" makes pcre2test fail, so its
  // reference is the input and the filter must leave the value as it was.
  const std::vector<SubstitutionCase> cases = {
      {R"(max-age=(\d+))", "max-age=0", nullptr, "public, max-age=3600"},
      {R"((\w+)=(\d+))", "$2:$1", nullptr, "max-age=60; a=1"},
      {"cache-a", "edge", nullptr, "HIT from CACHE-A; MISS from cache-a"},
      {"^", "pre-", nullptr, "value"},
      {"$", "-post", nullptr, "value"},
      {R"(\s+)", "_", nullptr, "a  b   c"},
      {"x*", "-", nullptr, "abc"},
      {"(?<word>[a-z]+)[.]example", "$word.test", nullptr, "app.example and API.example"},
      {"nomatch", "z", nullptr, "value"},
      {"secure", "$9", nullptr, "Secure; HttpOnly"},
      {"server", "{host}", "CEF", "server: nginx"},
  };
  // Asked once for all cases; a count mismatch stops the test before any index is used.
  std::vector<std::string> references = Pcre2Test(cases);
  ASSERT_EQ(references.size(), cases.size());
  for (size_t index = 0; index < cases.size(); ++index) {
    const SubstitutionCase& c = cases[index];
    SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement + " on " + c.input);
    // The rule names "x-test" in lower case while FilterValue sends "X-Test", so every case also
    // relies on caseless header names.
    InitRules("[{\"url\": \"https://pcre.example/*\", \"rules\": [" + RuleJson("x-test", c.pattern, c.replacement) + "]}]");
    EXPECT_EQ(FilterValue(c.input), references[index]);
  }
}

}  // namespace
