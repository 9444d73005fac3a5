// The web request object against real servers on loopback (the Python test server, plain and with
// TLS from a test CA, and nginx for static files): methods, headers and cookies, byte ranges and
// resumed downloads, output files and their names, limits, callbacks, credentials through the
// broker slot, file URLs beside libcurl's own file reading, and what the log may show.
#include "web/webrequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/str.h"
#include "core/unittest.h"
#include "tests/web/web-test-support.h"
#include "web/url.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest-internal.h"
#include "web/webrequest-share.h"

namespace {

// Adds to the collected result: the value WebRequest_Perform returned, the status line the request
// kept, and how many times the done callback ran. The tests expect exactly one done call per
// request, on success and on failure alike.
struct Outcome : webtest::RequestResult {
  bool performed = false;
  std::string status;
  int32_t doneCalls = 0;
};

// The user pointer must point to an int32_t counter. The callback adds one to it each time the
// request reports that it is done.
void CountDone(void*, void* user) { ++*static_cast<int32_t*>(user); }

// Runs the request (made by the caller) and collects what it left behind.
Outcome RunRequest(void* request) {
  Outcome outcome;
  // The counter lives inside the returned outcome, so it is registered here on every run,
  // including runs of reused requests.
  WebRequest_SetDoneCallback(request, CountDone, &outcome.doneCalls);
  outcome.performed = WebRequest_Perform(request);
  webtest::CollectResult(request, &outcome);
  // The status text belongs to the request. It is copied into the outcome while the request is
  // still alive, because callers may release it right after.
  const char* status = nullptr;
  WebRequest_GetStatusPtr(request, &status);
  outcome.status = status;
  return outcome;
}

// A request for the URL, configured by setup, run and deleted.
Outcome Fetch(const std::string& url, const std::function<void(void*)>& setup = nullptr) {
  // The setup function runs between SetUrl and the run, so it can add headers, a type, a body or
  // callbacks for this one request.
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, url.c_str());
  if (setup) setup(request);
  Outcome outcome = RunRequest(request);
  WebRequest_Release(&request);
  return outcome;
}

using webtest::EchoField;

// Filled by CaptureLog and cleared in SetUp, so each test looks only at its own log lines.
std::vector<std::string> g_logLines;

// Formats each log call into a 16384-byte buffer with String_VPrint and keeps it as one line.
// Returning true lets the request carry on logging.
bool CaptureLog(void*, const char* format, ...) {
  char text[16384];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(text, sizeof text, format, arguments);
  va_end(arguments);
  g_logLines.emplace_back(text);
  return true;
}

// Joins all lines with newlines, so one find can check the whole log for a secret or a masked
// header.
std::string CapturedLog() {
  std::string all;
  for (const std::string& line : g_logLines) all += line + "\n";
  return all;
}

class WebRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { g_logLines.clear(); }
  // Clears the challenge slot and the CA bundle setting, which belong to the whole process, so a
  // test that sets them does not leak into the next.
  void TearDown() override {
    WebAuthenticate_SetChallengeSlot(nullptr);
    WebRequestShare_SetCABundle(nullptr);
  }
  webtest::WebFloor floor_;
};

// One Python server for the whole binary: starting one per test would dominate the run time.
class Servers {
 public:
  // Started on first use and then kept for the binary's lifetime. Tests that need it first assert
  // ok(), so a missing python3 shows as a failed assertion.
  static webtest::PythonServer& Plain() {
    static webtest::PythonServer server;
    return server;
  }
};

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

TEST_F(WebRequestTest, HeaderListRules) {
  void* request = nullptr;
  WebRequest_Create(&request);
  char value[256];
  // A new request already carries an Accept-Language header with the shown default value.
  EXPECT_TRUE(WebRequest_GetAssignedHeaderValue(request, "accept-language", value, sizeof value));
  EXPECT_STREQ(value, "en-us, en;q=0.9");
  EXPECT_TRUE(WebRequest_SetHeaderValue(request, "X-Test", "1", false));
  // Header names are matched regardless of case. Adding "x-test" without replace fails and keeps
  // the value "1".
  EXPECT_FALSE(WebRequest_SetHeaderValue(request, "x-test", "2", false));
  EXPECT_TRUE(WebRequest_GetAssignedHeaderValue(request, "X-Test", value, sizeof value));
  EXPECT_STREQ(value, "1");
  EXPECT_TRUE(WebRequest_SetHeaderValue(request, "X-Test", "3", true));
  EXPECT_TRUE(WebRequest_GetAssignedHeaderValue(request, "X-Test", value, sizeof value));
  EXPECT_STREQ(value, "3");
  // A longer name that begins with the same letters is another header.
  EXPECT_TRUE(WebRequest_SetHeaderValue(request, "X-Testing", "4", false));
  // A null value removes the header. Only the exact name goes: X-Testing stays, as the next two
  // checks show.
  EXPECT_TRUE(WebRequest_SetHeaderValue(request, "X-Test", nullptr, false));
  EXPECT_FALSE(WebRequest_GetAssignedHeaderValue(request, "X-Test", value, sizeof value));
  EXPECT_TRUE(WebRequest_GetAssignedHeaderValue(request, "X-Testing", value, sizeof value));
  // The default header can be replaced like any other when replace is true.
  EXPECT_TRUE(WebRequest_SetHeaderValue(request, "Accept-Language", "de", true));
  EXPECT_TRUE(WebRequest_GetAssignedHeaderValue(request, "Accept-Language", value, sizeof value));
  EXPECT_STREQ(value, "de");
  WebRequest_Release(&request);
}

// keptStart and keptEnd are what GetByteRange reports after the set call. A rejected call leaves
// the previous range in place.
struct RangeCase {
  int64_t start;
  int64_t end;
  bool accepted;
  int64_t keptStart;
  int64_t keptEnd;
};

// An end before the start (100-50) is refused and keeps 10-20. An end of 0 means "to the end", so
// 100-0 is accepted. Negative bounds are refused and keep 100-0. 7-7, a single byte, is accepted.
constexpr RangeCase kRangeCases[] = {
    {10, 20, true, 10, 20}, {100, 50, false, 10, 20}, {100, 0, true, 100, 0},
    {-1, 5, false, 100, 0}, {5, -1, false, 100, 0},   {7, 7, true, 7, 7},
};

TEST_F(WebRequestTest, ByteRangeRules) {
  void* request = nullptr;
  WebRequest_Create(&request);
  int64_t start = -1;
  int64_t end = -1;
  // A new request has no range, so the getter returns false.
  EXPECT_FALSE(WebRequest_GetByteRange(request, &start, &end));
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    EXPECT_EQ(WebRequest_SetByteRange(request, c.start, c.end), c.accepted);
    EXPECT_TRUE(WebRequest_GetByteRange(request, &start, &end));
    EXPECT_EQ(start, c.keptStart);
    EXPECT_EQ(end, c.keptEnd);
  }
  // Setting 0-0 clears the range, and the getter goes back to false.
  EXPECT_TRUE(WebRequest_SetByteRange(request, 0, 0));
  EXPECT_FALSE(WebRequest_GetByteRange(request, &start, &end));
  WebRequest_Release(&request);
}

TEST_F(WebRequestTest, PostDataSetAppendAndClear) {
  void* request = nullptr;
  WebRequest_Create(&request);
  // Appending adds to the end of the data already set, giving "abcdef". A later set with size 0
  // empties it, even with non-null data.
  WebRequest_SetPostData(request, "abc", 3);
  WebRequest_AppendPostData(request, "def", 3);
  const void* data = nullptr;
  int32_t size = 0;
  WebRequest_GetPostData(request, &data, &size);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), "abcdef");
  WebRequest_SetPostData(request, "x", 0);
  WebRequest_GetPostData(request, &data, &size);
  EXPECT_EQ(size, 0);
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// Methods, headers and cookies against the Python server
// ---------------------------------------------------------------------------------------------

struct MethodCase {
  // sent is the method name whose translated type the request must report after the run.
  // echoedMethod is what /echo saw; it stays empty for HEAD because no body comes back.
  int32_t type;
  const char* sent;
  int32_t bodySize;
  const char* echoedMethod;
};

// The third row is a POST with an empty body. It goes out as GET, and the request's type reads GET
// afterwards.
constexpr MethodCase kMethodCases[] = {
    {kWebGetRequestGet, "GET", 0, "GET"},          {kWebGetRequestPost, "POST", 1234, "POST"},
    {kWebGetRequestPost, "GET", 0, "GET"},         {kWebGetRequestPut, "PUT", 40000, "PUT"},
    {kWebGetRequestDelete, "DELETE", 0, "DELETE"}, {kWebGetRequestOptions, "OPTIONS", 0, "OPTIONS"},
    {kWebGetRequestHead, "HEAD", 0, ""},
};

TEST_F(WebRequestTest, MethodsReachTheServer) {
  ASSERT_TRUE(Servers::Plain().ok()) << "python3 and tests/web/servers/http_server.py are needed";
  for (const MethodCase& c : kMethodCases) {
    SCOPED_TRACE(testing::Message() << c.sent << " body " << c.bodySize);
    std::string payload = webtest::PatternBytes(static_cast<size_t>(c.bodySize));
    void* request = nullptr;
    WebRequest_Create(&request);
    WebRequest_SetUrl(request, Servers::Plain().Url("/echo").c_str());
    WebRequest_SetType(request, c.type);
    WebRequest_SetPostData(request, payload.data(), c.bodySize);
    Outcome outcome = RunRequest(request);
    EXPECT_TRUE(outcome.performed);
    EXPECT_EQ(outcome.code, 200);
    EXPECT_EQ(outcome.doneCalls, 1);
    // Compares the type after the run with the translation of c.sent. This is how an empty POST is
    // shown to have become a GET.
    EXPECT_EQ(WebRequest_GetType(request), WebGet_TranslateRequestTypeString(c.sent));
    EXPECT_EQ(EchoField(outcome.body, "method"), c.echoedMethod);
    // A HEAD answer has no body, but the request still records the Content-Length the server
    // announced.
    if (c.type == kWebGetRequestHead) {
      EXPECT_TRUE(outcome.body.empty());
      EXPECT_GT(WebRequest_GetContentLength(request), 0);
    } else {
      EXPECT_EQ(EchoField(outcome.body, "bodyLength"), std::to_string(c.bodySize));
    }
    EXPECT_TRUE(WebRequest_IsOk(request));
    WebRequest_Release(&request);
  }
}

TEST_F(WebRequestTest, FortyThousandBytePutArrivesWhole) {
  ASSERT_TRUE(Servers::Plain().ok());
  std::string payload = webtest::PatternBytes(40000);
  // The body goes up as a PUT. The echo reports both the byte count the server read and the
  // Content-Length header, and both must be 40000.
  Outcome outcome = Fetch(Servers::Plain().Url("/echo"), [&](void* request) {
    WebRequest_SetType(request, kWebGetRequestPut);
    WebRequest_SetPostData(request, payload.data(), static_cast<int32_t>(payload.size()));
  });
  EXPECT_EQ(EchoField(outcome.body, "method"), "PUT");
  EXPECT_EQ(EchoField(outcome.body, "bodyLength"), "40000");
  EXPECT_EQ(EchoField(outcome.body, "content-length"), "40000");
}

TEST_F(WebRequestTest, LocalhostRequestsCarryNoCacheDebugHeaders) {
  ASSERT_TRUE(Servers::Plain().ok());
  Outcome local = Fetch(Servers::Plain().Url("/echo"));
  EXPECT_EQ(EchoField(local.body, "pragma"), "");
  EXPECT_EQ(EchoField(local.body, "x-ldebug"), "");
  std::string port = std::to_string(Servers::Plain().port());
  UnitTest_AddHostResolve(("web.test:" + port).c_str(), "127.0.0.1");
  WebGet_WhitelistAdd("web.test");
  Outcome remote = Fetch("http://web.test:" + port + "/echo");
  EXPECT_EQ(EchoField(remote.body, "pragma"), "akamai-x-cache-on, akamai-x-get-request-id");
  EXPECT_EQ(EchoField(remote.body, "x-ldebug"), "1");
  Outcome presetPragma = Fetch("http://web.test:" + port + "/echo",
                               [](void* request) { WebRequest_SetHeaderValue(request, "Pragma", "no-cache", false); });
  EXPECT_EQ(EchoField(presetPragma.body, "pragma"), "no-cache");
  UnitTest_ResetHostResolves();
}

TEST_F(WebRequestTest, UrlMacrosSetCookiesAndHeaders) {
  ASSERT_TRUE(Servers::Plain().ok());
  void* request = nullptr;
  WebRequest_Create(&request);
  // The {Cookie:name,value} and {Header:name,value} parts are removed from the stored URL and
  // applied to the request instead.
  WebRequest_SetUrl(request, Servers::Plain().Url("/echo?a=1{Cookie:id,abc}{Header:X-Test,1}").c_str());
  EXPECT_EQ(std::string(WebRequest_GetUrlPtr(request)), Servers::Plain().Url("/echo?a=1"));
  Outcome outcome = RunRequest(request);
  EXPECT_EQ(EchoField(outcome.body, "cookie"), "id=abc");
  EXPECT_EQ(EchoField(outcome.body, "x-test"), "1");
  WebRequest_Release(&request);
}

TEST_F(WebRequestTest, ServerCookiesServeLaterRequests) {
  ASSERT_TRUE(Servers::Plain().ok());
  // The cookie the server set on the first request object is sent by a second, new one. So
  // received cookies outlive the request that got them.
  Outcome first = Fetch(Servers::Plain().Url("/setcookie?flavour=oat"));
  EXPECT_EQ(first.code, 200);
  Outcome second = Fetch(Servers::Plain().Url("/echo"));
  EXPECT_EQ(EchoField(second.body, "cookie"), "flavour=oat");
}

struct CookieDomainCase {
  const char* label;
  const char* domain;
  const char* host;
  bool sent;
};

// Domain matching ignores letter case and a leading dot, and covers subdomains. It needs a label
// boundary, so example.test does not match badexample.test. A cookie for a subdomain is not sent
// to its parent.
constexpr CookieDomainCase kCookieDomainCases[] = {
    {"own domain", "example.test", "example.test", true},
    {"subdomain", "example.test", "api.example.test", true},
    {"leading dot", ".example.test", "api.example.test", true},
    {"other case", "Example.TEST", "api.example.test", true},
    {"suffix without a label boundary", "example.test", "badexample.test", false},
    {"parent of the domain", "api.example.test", "example.test", false},
    {"unrelated", "example.test", "other.test", false},
};

TEST_F(WebRequestTest, CookiesGoOnlyToTheirDomain) {
  ASSERT_TRUE(Servers::Plain().ok());
  std::string port = std::to_string(Servers::Plain().port());
  // Each name maps to the local server and is added to the allow-list, so only the cookie's domain
  // decides whether it is sent.
  for (const char* host : {"example.test", "api.example.test", "badexample.test", "other.test"}) {
    UnitTest_AddHostResolve((std::string(host) + ":" + port).c_str(), "127.0.0.1");
    WebGet_WhitelistAdd(host);
  }
  for (const CookieDomainCase& c : kCookieDomainCases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = Fetch(std::string("http://") + c.host + ":" + port + "/echo",
                            [&](void* request) { WebRequest_CookieSet(request, "sid", "42", c.domain); });
    EXPECT_EQ(EchoField(outcome.body, "cookie"), c.sent ? "sid=42" : "");
  }
  UnitTest_ResetHostResolves();
}

TEST_F(WebRequestTest, CookieWithoutDomainStaysWithItsHost) {
  ASSERT_TRUE(Servers::Plain().ok());
  std::string port = std::to_string(Servers::Plain().port());
  for (const char* host : {"first.test", "second.test"}) {
    UnitTest_AddHostResolve((std::string(host) + ":" + port).c_str(), "127.0.0.1");
    WebGet_WhitelistAdd(host);
  }
  void* request = nullptr;
  WebRequest_Create(&request);
  // A cookie from the URL macro has no domain, so it belongs to first.test alone.
  WebRequest_SetUrl(request, ("http://first.test:" + port + "/echo{Cookie:token,t1}").c_str());
  Outcome own = RunRequest(request);
  EXPECT_EQ(EchoField(own.body, "cookie"), "token=t1");
  // The same request object is reset and reused, and the next run goes to second.test, which must
  // not receive the cookie.
  WebRequest_Reset(request, true);
  WebRequest_SetUrl(request, ("http://second.test:" + port + "/echo").c_str());
  Outcome other = RunRequest(request);
  EXPECT_EQ(EchoField(other.body, "cookie"), "");
  // Deleting it with an empty value.
  WebRequest_Reset(request, true);
  // A macro with an empty value deletes the cookie, so the third run to first.test sends none.
  WebRequest_SetUrl(request, ("http://first.test:" + port + "/echo{Cookie:token,}").c_str());
  Outcome deleted = RunRequest(request);
  EXPECT_EQ(EchoField(deleted.body, "cookie"), "");
  WebRequest_Release(&request);
  UnitTest_ResetHostResolves();
}

TEST_F(WebRequestTest, OnlyWebProtocolsAreSpoken) {
  // These schemes never reach a server. The request fails before connecting with libcurl's
  // CURLE_UNSUPPORTED_PROTOCOL, and the done callback still runs once.
  for (const char* url : {"ftp://127.0.0.1/x", "gopher://127.0.0.1/x", "dict://127.0.0.1/x", "scp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    Outcome outcome = Fetch(url);
    EXPECT_FALSE(outcome.performed);
    EXPECT_EQ(outcome.error, kWebGetErrorNetwork);
    EXPECT_EQ(outcome.extended, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(outcome.doneCalls, 1);
  }
}

TEST_F(WebRequestTest, ServerRedirectsAreNeverFollowedByLibcurl) {
  ASSERT_TRUE(Servers::Plain().ok());
  TestTempDir dir;
  std::string secret = dir.File("secret.txt");
  webtest::WriteFileBytes(secret, "local-file-secret");
  // The request follows web redirects itself; a file target is refused and never read.
  struct Case {
    std::string target;
    int32_t code;
    int32_t error;
  };
  // /tofile redirects to the encoded target. A file target is refused with the redirect-limit
  // error and the 302 kept. A web target is followed to a 200. In neither case does the file's
  // text appear in the body.
  for (const Case& c : {Case{"file://" + secret, 302, kWebGetErrorRedirectLimit},
                        Case{Servers::Plain().Url("/echo"), 200, 0}}) {
    SCOPED_TRACE(c.target);
    char encoded[1024];
    URL_EncodeRFC3986(c.target.c_str(), encoded, sizeof encoded);
    Outcome outcome = Fetch(Servers::Plain().Url(std::string("/tofile?to=") + encoded));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.body.find("local-file-secret"), std::string::npos);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST_F(WebRequestTest, HostOutsideTheAllowListIsRefusedBeforeLookup) {
  // With authentication on, a host that is not on the allow-list is refused with the validation
  // error. Only one done call follows.
  Authenticate_SetEnabled(true);
  Outcome outcome = Fetch("http://blocked.invalid/echo");
  EXPECT_EQ(outcome.error, kWebGetErrorValidation);
  EXPECT_EQ(outcome.doneCalls, 1);
}

TEST_F(WebRequestTest, UrlThatDiffersOnlyInCaseIsANewUrl) {
  ASSERT_TRUE(Servers::Plain().ok());
  WebAuthenticate_SetChallengeSlot(webtest::AnsweringChallengeSlot());
  void* request = nullptr;
  WebRequest_Create(&request);
  std::string url = Servers::Plain().Url("/basic");
  WebRequest_SetUrl(request, url.c_str());
  EXPECT_EQ(RunRequest(request).code, 200);
  core::WebAuthenticate* server = nullptr;
  core::WebAuthenticate* proxy = nullptr;
  // The authentication objects belong to the request. After the 401 was answered there is one for
  // the server and none for a proxy.
  WebRequest_GetAuthenticate(request, &server, &proxy);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(proxy, nullptr);
  EXPECT_STREQ(server->GetRealm(), "Files");
  WebRequest_Reset(request, true);
  // Resetting and setting the identical URL keeps the server realm learned on the first run.
  WebRequest_SetUrl(request, url.c_str());
  EXPECT_STREQ(server->GetRealm(), "Files");
  // Paths are case-sensitive: "/BASIC" is another resource, and the credentials do not follow.
  std::string upper = Servers::Plain().Url("/BASIC");
  WebRequest_SetUrl(request, upper.c_str());
  EXPECT_EQ(std::string(WebRequest_GetUrlPtr(request)), upper);
  // The new path clears both the realm and the host. Without credentials the run reaches the
  // server's 404 for the unknown path.
  EXPECT_STREQ(server->GetRealm(), "");
  EXPECT_STREQ(server->GetHost(), "");
  EXPECT_EQ(RunRequest(request).code, 404);
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// Credentials through the broker slot
// ---------------------------------------------------------------------------------------------

std::vector<std::string> g_challengeRealms;
// The password AnswerChallenge gives. A test may set it to null so the broker answers with no
// credentials.
const char* g_answerPassword = "s3cret";

// Records the realm from the challenge dictionary's "realm" key. Then it gives alice and the
// current password to the authentication object unless the password is null. It returns true in
// both cases.
bool AnswerChallenge(void* object, void* dictionary) {
  char realm[600] = "";
  Dictionary_GetStringByKey(dictionary, "realm", realm, sizeof realm);
  g_challengeRealms.emplace_back(realm);
  if (g_answerPassword != nullptr)
    static_cast<core::WebAuthenticate*>(object)->SetCredentials("alice", g_answerPassword);
  return true;
}

struct ChallengeCase {
  const char* path;
  const char* password;  // null: the broker gives nothing
  int32_t code;
  const char* realm;
};

// A wrong password ends in 401, and so does no password at all. Each case expects exactly one
// realm recorded, so the broker is asked once per request whether or not the answer works.
constexpr ChallengeCase kChallengeCases[] = {
    {"/basic", "s3cret", 200, "Files"},
    {"/digest", "s3cret", 200, "Vault"},
    {"/basic", "wrong", 401, "Files"},
    {"/digest", nullptr, 401, "Vault"},
};

TEST_F(WebRequestTest, ChallengesAnsweredThroughTheBroker) {
  ASSERT_TRUE(Servers::Plain().ok());
  // Static, so the slot outlives this test body. TearDown clears the slot again.
  static constexpr WebChallengeSlot kSlot = {
      .Request = AnswerChallenge, .ResponseInvalidate = nullptr, .RequestCancel = nullptr};
  WebAuthenticate_SetChallengeSlot(&kSlot);
  for (const ChallengeCase& c : kChallengeCases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << (c.password ? c.password : "(none)"));
    g_challengeRealms.clear();
    g_answerPassword = c.password;
    // Each request is a POST of "form=1". The basic case checks that the 6-byte body is sent again
    // on the answered retry.
    Outcome outcome = Fetch(Servers::Plain().Url(c.path), [](void* request) {
      WebRequest_SetType(request, kWebGetRequestPost);
      WebRequest_SetPostData(request, "form=1", 6);
    });
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.doneCalls, 1);
    EXPECT_EQ(g_challengeRealms, std::vector<std::string>{c.realm});
    if (c.code == 200 && std::string(c.path) == "/basic") {
      EXPECT_EQ(EchoField(outcome.body, "bodyLength"), "6");
    }
    if (c.code == 200 && std::string(c.path) == "/digest") {
      EXPECT_EQ(outcome.body, "digest ok");
    }
  }
  // Puts back the default password, because the last case left it null.
  g_answerPassword = "s3cret";
}

TEST_F(WebRequestTest, EmptyBrokerSlotLeavesTheChallengeAnswer) {
  ASSERT_TRUE(Servers::Plain().ok());
  // With no broker slot, nothing answers the challenge. The server's 401 and its "denied" body are
  // the result.
  WebAuthenticate_SetChallengeSlot(nullptr);
  Outcome outcome = Fetch(Servers::Plain().Url("/basic"));
  EXPECT_EQ(outcome.code, 401);
  EXPECT_EQ(outcome.body, "denied");
  EXPECT_EQ(outcome.doneCalls, 1);
}

// ---------------------------------------------------------------------------------------------
// Callbacks, limits, completion
// ---------------------------------------------------------------------------------------------

TEST_F(WebRequestTest, SizeLimitKeepsExactlyTheLimit) {
  ASSERT_TRUE(Servers::Plain().ok());
  // With a 10-byte limit on a 25-byte answer, the body in memory holds exactly the first 10
  // pattern bytes, and the error is the size-limit error.
  Outcome memory =
      Fetch(Servers::Plain().Url("/bytes?n=25"), [](void* request) { WebRequest_SetLimitBodySize(request, 10); });
  EXPECT_EQ(memory.error, kWebGetErrorSizeLimit);
  EXPECT_EQ(memory.body, webtest::PatternBytes(10));
  TestTempDir dir;
  std::string path = dir.File("limited.bin");
  // The same holds when writing to a file: of 100000 bytes, exactly the first 5000 land in it.
  Outcome file = Fetch(Servers::Plain().Url("/bytes?n=100000"), [&](void* request) {
    WebRequest_SetOutputFileName(request, path.c_str());
    WebRequest_SetLimitBodySize(request, 5000);
  });
  EXPECT_EQ(file.error, kWebGetErrorSizeLimit);
  EXPECT_EQ(webtest::ReadFileBytes(path), webtest::PatternBytes(5000));
}

struct BodyRoomCase {
  const char* label;
  const char* path;
  int32_t type;
  int64_t limit;
  int32_t capacity;
  size_t bodySize;
};

// With no limit, the body's memory capacity equals the announced 100000. A limit of 1000 caps both
// the capacity and the body. A HEAD answer announcing 5000000 bytes gets no room at all, since no
// body follows.
constexpr BodyRoomCase kBodyRoomCases[] = {
    {"an announced body gets one buffer of its length", "/bytes?n=100000", kWebGetRequestGet, 0, 100000, 100000},
    {"the size limit bounds the room", "/bytes?n=100000", kWebGetRequestGet, 1000, 1000, 1000},
    {"a HEAD answer's length makes no room", "/bytes?n=5000000", kWebGetRequestHead, 0, 0, 0},
};

// The body is copied once into room made for its announced length, never into buffers that grow
// (and are copied again) as it arrives; no room is made for a body that will not come.
TEST_F(WebRequestTest, AnnouncedBodyLengthMakesTheRoomOnce) {
  ASSERT_TRUE(Servers::Plain().ok());
  for (const BodyRoomCase& c : kBodyRoomCases) {
    SCOPED_TRACE(c.label);
    void* request = nullptr;
    WebRequest_Create(&request);
    WebRequest_SetUrl(request, Servers::Plain().Url(c.path).c_str());
    WebRequest_SetType(request, c.type);
    WebRequest_SetLimitBodySize(request, c.limit);
    Outcome outcome = RunRequest(request);
    EXPECT_EQ(outcome.code, 200);
    EXPECT_EQ(outcome.body, webtest::PatternBytes(c.bodySize));
    // Reads the capacity of the request's body stream through the internal accessor, after the run
    // and before Release.
    EXPECT_EQ(MemoryStream_GetCapacity(webrequest::Self(request)->body), c.capacity);
    WebRequest_Release(&request);
  }
}

// Stores the answer code in the int32_t behind user. It returns false, which stops the transfer
// once the headers are done.
bool RefuseHeaders(void*, void* user, int32_t code) {
  *static_cast<int32_t*>(user) = code;
  return false;
}

TEST_F(WebRequestTest, HeaderDoneCallbackCanAbort) {
  ASSERT_TRUE(Servers::Plain().ok());
  int32_t seenCode = 0;
  Outcome outcome = Fetch(Servers::Plain().Url("/bytes?n=200000"),
                          [&](void* request) { WebRequest_SetHeaderDoneCallback(request, RefuseHeaders, &seenCode); });
  EXPECT_EQ(seenCode, 200);
  // Stopping in the header callback shows up as libcurl's CURLE_WRITE_ERROR under the network
  // error. No body is kept, and done still runs once.
  EXPECT_EQ(outcome.error, kWebGetErrorNetwork);
  EXPECT_EQ(outcome.extended, CURLE_WRITE_ERROR);
  EXPECT_TRUE(outcome.body.empty());
  EXPECT_EQ(outcome.doneCalls, 1);
}

// The connections of this process to the Python server, each with whether it closes on exec.
struct ServerConnections {
  int32_t count = 0;
  int32_t inherited = 0;  // open across an exec
};

// Walks the process's open descriptors and asks each for its peer. Non-sockets, non-IPv4 peers and
// other ports fail the test and are skipped. A matching socket whose close-on-exec flag is
// missing, or whose flags cannot be read, counts as inherited. It returns true so the transfer
// continues.
bool LookAtServerConnections(void*, void* user, int32_t) {
  auto* seen = static_cast<ServerConnections*>(user);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int descriptor = std::stoi(entry.path().filename().string());
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != Servers::Plain().port()) {
      continue;
    }
    ++seen->count;
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) ++seen->inherited;
  }
  return true;
}

// A program launched while a transfer runs must not inherit its connection.
TEST_F(WebRequestTest, ConnectionsCloseOnExec) {
  ASSERT_TRUE(Servers::Plain().ok());
  ServerConnections seen;
  Outcome outcome = Fetch(Servers::Plain().Url("/bytes?n=3000"), [&](void* request) {
    // The check runs from the header callback, the one point where the transfer's connection is
    // sure to be open.
    WebRequest_SetHeaderDoneCallback(request, LookAtServerConnections, &seen);
  });
  EXPECT_EQ(outcome.code, 200);
  EXPECT_GE(seen.count, 1) << "the transfer's connection is open while its headers are handled";
  EXPECT_EQ(seen.inherited, 0);
}

// Appends each chunk to the std::string behind user and reports every byte as written, so the
// transfer goes on.
bool CollectBody(void*, void* user, const void* data, int32_t size, int32_t* written) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  *written = size;
  return true;
}

TEST_F(WebRequestTest, FillBodyTakesSuccessfulBodiesOnly) {
  ASSERT_TRUE(Servers::Plain().ok());
  std::string taken;
  // With a fill callback, a 200 body goes to the callback and the request's own body stays empty.
  Outcome ok = Fetch(Servers::Plain().Url("/bytes?n=3000"),
                     [&](void* request) { WebRequest_SetFillBodyCallback(request, CollectBody, &taken); });
  EXPECT_EQ(taken, webtest::PatternBytes(3000));
  EXPECT_TRUE(ok.body.empty());
  taken.clear();
  // A 404 body does not go to the callback. It stays in the request as "not found".
  Outcome missing = Fetch(Servers::Plain().Url("/nothing"),
                          [&](void* request) { WebRequest_SetFillBodyCallback(request, CollectBody, &taken); });
  EXPECT_EQ(missing.code, 404);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(missing.body, "not found");
}

TEST_F(WebRequestTest, InterimAnswerIsReplacedByTheFinalOne) {
  ASSERT_TRUE(Servers::Plain().ok());
  Outcome outcome = Fetch(Servers::Plain().Url("/echo"), [](void* request) {
    WebRequest_SetType(request, kWebGetRequestPut);
    WebRequest_SetPostData(request, "payload", 7);
    // Asking for 100-continue makes the server send an interim 100 answer before the final one.
    WebRequest_SetHeaderValue(request, "Expect", "100-continue", true);
  });
  EXPECT_EQ(outcome.code, 200);
  // The kept headers must begin with the final status line. rfind with position 0 checks only the
  // prefix.
  EXPECT_EQ(outcome.headers.rfind("HTTP/1.1 200", 0), 0u) << outcome.headers;
  EXPECT_EQ(outcome.headers.find("100 Continue"), std::string::npos);
  EXPECT_EQ(EchoField(outcome.body, "expect"), "100-continue");
}

TEST_F(WebRequestTest, XCacheMembersAreTrackedWithTheirServers) {
  ASSERT_TRUE(Servers::Plain().ok());
  // The /xcache answer names two cache members. The statistics dictionary is keyed by host:port,
  // then member, then result.
  Fetch(Servers::Plain().Url("/xcache"));
  void* statistics = nullptr;
  // The statistics are locked while read and unlocked afterwards. Missing levels leave the counts
  // at 0, so the checks fail instead of reading through null.
  WebGet_XCacheLockDictionaryHandle(&statistics);
  std::string host = "127.0.0.1:" + std::to_string(Servers::Plain().port());
  int32_t hit = 0;
  int32_t miss = 0;
  void* hostLevel = nullptr;
  Dictionary_GetDictionaryByKey(statistics, host.c_str(), &hostLevel);
  if (hostLevel != nullptr) {
    void* a = nullptr;
    void* b = nullptr;
    Dictionary_GetDictionaryByKey(hostLevel, "cache-a", &a);
    Dictionary_GetDictionaryByKey(hostLevel, "cache-b", &b);
    if (a != nullptr) Dictionary_GetInt32ByKey(a, "HIT", &hit);
    if (b != nullptr) Dictionary_GetInt32ByKey(b, "MISS", &miss);
  }
  WebGet_XCacheUnlockDictionaryHandle(&statistics);
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(miss, 1);
}

TEST_F(WebRequestTest, LocalAnswerWithoutTheNetwork) {
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, "http://127.0.0.1/local");
  int32_t done = 0;
  WebRequest_SetDoneCallback(request, CountDone, &done);
  // The request is filled by hand with no network: code, header, header-done, then two body pieces
  // that are joined in order.
  WebRequest_SetHttpCode(request, 200);
  WebRequest_AddResponseHeaderValue(request, "Content-Type", "text/plain");
  EXPECT_TRUE(WebRequest_RaiseHeaderDone(request));
  EXPECT_TRUE(WebRequest_PushBody(request, "hello ", 6));
  EXPECT_TRUE(WebRequest_PushBody(request, "world", 5));
  EXPECT_TRUE(WebRequest_SetIsDone(request));
  // A second SetIsDone still returns true, but the done callback does not run again, so the count
  // stays 1.
  EXPECT_TRUE(WebRequest_SetIsDone(request));
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(WebRequest_IsOk(request));
  char type[64];
  EXPECT_TRUE(WebRequest_GetResponseHeaderValue(request, "content-type", type, sizeof type));
  EXPECT_STREQ(type, "text/plain");
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  EXPECT_EQ(std::string(static_cast<const char*>(body), static_cast<size_t>(size)), "hello world");
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------------------------

struct NamingCase {
  const char* offered;
  const char* expectedName;
};

// Directory parts are stripped, whether written with '/' or '\'. A bare ".." is no usable name, so
// the file takes the URL's last path segment, "disposition". Percent signs are not decoded, so
// "%2E%2E" stays literal.
constexpr NamingCase kNamingCases[] = {
    {"report.txt", "report.txt"}, {"../../escape.txt", "escape.txt"}, {"/etc/cron.d/job", "job"},
    {"..", "disposition"},        {"..\\..\\win.txt", "win.txt"},     {"%2E%2E", "%2E%2E"},
};

TEST_F(WebRequestTest, ContentDispositionNamesLandInTheFolder) {
  ASSERT_TRUE(Servers::Plain().ok());
  for (const NamingCase& c : kNamingCases) {
    SCOPED_TRACE(c.offered);
    TestTempDir dir;
    // The trailing slash marks the output name as a folder. The file name then comes from the
    // answer's Content-Disposition.
    std::string folder = dir.path() + "/inner/";
    Path_CreateDirectory(folder.c_str(), false, nullptr);
    char encoded[256];
    // The offered name is encoded once for the query, so the server's decoding gives back exactly
    // c.offered, including the literal "%2E%2E".
    URL_EncodeRFC3986(c.offered, encoded, sizeof encoded);
    std::string completed;
    Outcome outcome = Fetch(Servers::Plain().Url(std::string("/disposition?filename=") + encoded),
                            [&](void* request) { WebRequest_SetOutputFileName(request, folder.c_str()); });
    EXPECT_EQ(outcome.code, 200);
    EXPECT_EQ(webtest::ReadFileBytes(folder + c.expectedName), "disposition body");
    // Nothing was written beside the folder.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST_F(WebRequestTest, EmptyAnswerStillCreatesTheFile) {
  ASSERT_TRUE(Servers::Plain().ok());
  TestTempDir dir;
  std::string path = dir.File("empty.bin");
  // A zero-byte answer still creates an empty output file.
  Outcome outcome = Fetch(Servers::Plain().Url("/bytes?n=0"),
                          [&](void* request) { WebRequest_SetOutputFileName(request, path.c_str()); });
  EXPECT_EQ(outcome.code, 200);
  EXPECT_TRUE(Path_Exists(path.c_str()));
  EXPECT_EQ(webtest::ReadFileBytes(path), "");
}

TEST_F(WebRequestTest, WholeAnswerToAResumeStartsTheFileOver) {
  ASSERT_TRUE(Servers::Plain().ok());
  TestTempDir dir;
  std::string path = dir.File("resume.bin");
  // The file already holds 1000 'X' bytes, and the request asks to resume at byte 1000.
  webtest::WriteFileBytes(path, std::string(1000, 'X'));
  Outcome outcome = Fetch(Servers::Plain().Url("/whole?n=5000"), [&](void* request) {
    WebRequest_SetOutputFileName(request, path.c_str());
    WebRequest_SetAllowResume(request, true);
    WebRequest_SetByteRange(request, 1000, 0);
  });
  EXPECT_EQ(outcome.code, 200);
  EXPECT_EQ(outcome.error, 0);
  // /whole ignores the range and sends all 5000 bytes with a 200. The file is then written from
  // the start, with no 'X' left and no error.
  EXPECT_EQ(webtest::ReadFileBytes(path), webtest::PatternBytes(5000));
}

TEST_F(WebRequestTest, ErrorBodiesStayInMemory) {
  ASSERT_TRUE(Servers::Plain().ok());
  TestTempDir dir;
  std::string path = dir.File("never.bin");
  // A 404 body stays in memory, and the output file is never created.
  Outcome outcome = Fetch(Servers::Plain().Url("/nothing"),
                          [&](void* request) { WebRequest_SetOutputFileName(request, path.c_str()); });
  EXPECT_EQ(outcome.code, 404);
  EXPECT_EQ(outcome.body, "not found");
  EXPECT_FALSE(Path_Exists(path.c_str()));
}

// ---------------------------------------------------------------------------------------------
// nginx: ranges, resume, keep-alive
// ---------------------------------------------------------------------------------------------

class WebRequestNginxTest : public WebRequestTest {
 protected:
  // One temporary root and one nginx serve the whole suite. data.bin holds 100000 pattern bytes.
  static void SetUpTestSuite() {
    root_ = new TestTempDir();
    webtest::WriteFileBytes(root_->File("data.bin"), webtest::PatternBytes(100000));
    nginx_ = new webtest::NginxServer(root_->path());
  }
  static void TearDownTestSuite() {
    // nginx is deleted before its root directory, so the server stops before its files go away.
    delete nginx_;
    delete root_;
  }
  static TestTempDir* root_;
  static webtest::NginxServer* nginx_;
};

TestTempDir* WebRequestNginxTest::root_ = nullptr;
webtest::NginxServer* WebRequestNginxTest::nginx_ = nullptr;

struct NginxRangeCase {
  const char* label;
  const char* path;
  int64_t start;
  int64_t end;
  int32_t code;
  int32_t error;
  size_t bodyStart;
  size_t bodyLength;
};

// An end of 0 reads to the end: 99000-0 gives 1000 bytes. A start past the size gets a 416 and the
// bad-range error. /noranges answers 200 with the whole file. That is accepted only when its
// length is exactly the range asked for, 0-99999, and otherwise gives the range-not-supported
// error.
constexpr NginxRangeCase kNginxRangeCases[] = {
    {"first hundred", "/data.bin", 0, 99, 206, 0, 0, 100},
    {"middle", "/data.bin", 5000, 5999, 206, 0, 5000, 1000},
    {"to the end", "/data.bin", 99000, 0, 206, 0, 99000, 1000},
    {"beyond the end", "/data.bin", 200000, 0, 416, kWebGetErrorBadByteRange, 0, 0},
    {"whole answer of another length", "/noranges/data.bin", 0, 99, 200, kWebGetErrorRangeNotSupported, 0, 0},
    {"whole answer of exactly the range", "/noranges/data.bin", 0, 99999, 200, 0, 0, 100000},
};

TEST_F(WebRequestNginxTest, RangeAnswersAreChecked) {
  ASSERT_TRUE(nginx_->ok()) << "nginx-light is needed (scripts/install-deps.sh)";
  for (const NginxRangeCase& c : kNginxRangeCases) {
    SCOPED_TRACE(c.label);
    Outcome outcome =
        Fetch(nginx_->Url(c.path), [&](void* request) { WebRequest_SetByteRange(request, c.start, c.end); });
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.error, c.error);
    if (c.error == 0) {
      // PatternBytes with a start offset gives the bytes at that position of the 100000-byte file.
      // The body is compared only when no error was expected.
      EXPECT_EQ(outcome.body, webtest::PatternBytes(c.bodyLength, c.bodyStart));
    }
  }
}

TEST_F(WebRequestNginxTest, ResumeContinuesAtTheOffset) {
  ASSERT_TRUE(nginx_->ok());
  TestTempDir dir;
  std::string path = dir.File("data.bin");
  // The local file already holds the first 30000 bytes of the same pattern.
  webtest::WriteFileBytes(path, webtest::PatternBytes(30000));
  Outcome outcome = Fetch(nginx_->Url("/data.bin"), [&](void* request) {
    WebRequest_SetOutputFileName(request, path.c_str());
    WebRequest_SetAllowResume(request, true);
    WebRequest_SetByteRange(request, 30000, 0);
  });
  // The 206 answer from 30000 to the end is appended, making the file whole at 100000 bytes.
  EXPECT_EQ(outcome.code, 206);
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(webtest::ReadFileBytes(path), webtest::PatternBytes(100000));
}

TEST_F(WebRequestNginxTest, FolderOutputTakesTheUrlName) {
  ASSERT_TRUE(nginx_->ok());
  TestTempDir dir;
  std::string folder = dir.path() + "/";
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, nginx_->Url("/data.bin").c_str());
  WebRequest_SetOutputFileName(request, folder.c_str());
  Outcome outcome = RunRequest(request);
  EXPECT_EQ(outcome.code, 200);
  const char* completed = nullptr;
  // The completed output name is the folder plus the URL's last segment. The body size counts the
  // bytes written to the file.
  WebRequest_GetOutputFileNamePtr(request, &completed);
  EXPECT_EQ(std::string(completed), folder + "data.bin");
  int64_t bodySize = 0;
  WebRequest_GetBodySize(request, &bodySize);
  EXPECT_EQ(bodySize, 100000);
  WebRequest_Release(&request);
  EXPECT_EQ(webtest::ReadFileBytes(folder + "data.bin"), webtest::PatternBytes(100000));
}

TEST_F(WebRequestNginxTest, SequentialRequestsReuseOneConnection) {
  ASSERT_TRUE(nginx_->ok());
  std::vector<long> connects;
  for (int index = 0; index < 3; ++index) {
    void* request = nullptr;
    WebRequest_Create(&request);
    WebRequest_SetUrl(request, nginx_->Url("/data.bin").c_str());
    WebRequest_SetByteRange(request, 0, 9);
    RunRequest(request);
    long made = -1;
    // CURLINFO_NUM_CONNECTS counts the new connections this transfer opened. 0 means it used one
    // already open, even though every run has its own request object.
    curl_easy_getinfo(WebRequest_GetCurlHandle(request), CURLINFO_NUM_CONNECTS, &made);
    connects.push_back(made);
    WebRequest_Release(&request);
  }
  // The first request may find a connection of an earlier test; the later ones never open one.
  EXPECT_EQ(connects[1], 0);
  EXPECT_EQ(connects[2], 0);
}

// ---------------------------------------------------------------------------------------------
// File URLs beside libcurl's own file reading
// ---------------------------------------------------------------------------------------------

std::string CurlFileRead(const std::string& url, const char* range) {
  // A plain libcurl read limited to file URLs, used as the reference for what the request returns.
  std::string bytes;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "file");
  if (range != nullptr) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  // The '+' turns the lambda into a function pointer, which the variadic curl_easy_setopt needs.
  // The callback keeps every byte.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return bytes;
}

struct FileUrlCase {
  const char* label;
  int64_t start;
  int64_t end;
  const char* curlRange;
  int32_t code;
  int32_t error;
  const char* contentRange;
  const char* contentLength;
};

// 100-199 gives a 206 with "bytes 100-199/5000" and a length of 100. 4000-0 becomes 4000-4999 with
// 1000 bytes. 4990-7000 can only return 4990-4999, so it gives a 206 with the bad-range error. A
// start of 6000 gives a 416.
constexpr FileUrlCase kFileUrlCases[] = {
    {"whole file", 0, 0, nullptr, 200, 0, nullptr, "5000"},
    {"inner range", 100, 199, "100-199", 206, 0, "bytes 100-199/5000", "100"},
    {"range to the end", 4000, 0, "4000-", 206, 0, "bytes 4000-4999/5000", "1000"},
    {"end beyond the size is not the range asked for", 4990, 7000, nullptr, 206, kWebGetErrorBadByteRange, nullptr,
     nullptr},
    {"range beyond the size", 6000, 0, nullptr, 416, kWebGetErrorBadByteRange, nullptr, nullptr},
};

TEST_F(WebRequestTest, FileUrlsAnswerLikeHttp) {
  TestTempDir dir;
  std::string path = dir.File("notes.txt");
  webtest::WriteFileBytes(path, webtest::PatternBytes(5000));
  std::string url = "file://" + path;
  for (const FileUrlCase& c : kFileUrlCases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = Fetch(url, [&](void* request) { WebRequest_SetByteRange(request, c.start, c.end); });
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.error, c.error);
    // File URLs also get an HTTP-style status line built from the code and its text, ending in
    // CRLF.
    EXPECT_EQ(outcome.status,
              std::string("HTTP/1.1 ") + std::to_string(c.code) + " " + WebGet_TranslateHTTPCode(c.code) + "\r\n");
    if (c.error != 0) continue;
    // The body must match libcurl's own read of the same range. curlRange is null for the whole
    // file.
    EXPECT_EQ(outcome.body, CurlFileRead(url, c.curlRange));
    char value[128];
    EXPECT_TRUE(WebGet_HeaderGetByName(outcome.headers.c_str(), static_cast<int32_t>(outcome.headers.size()), "Server",
                                       value, sizeof value));
    EXPECT_STREQ(value, "FileSystem");
    WebGet_HeaderGetByName(outcome.headers.c_str(), static_cast<int32_t>(outcome.headers.size()), "Content-Type", value,
                           sizeof value);
    EXPECT_STREQ(value, "text/plain");
    WebGet_HeaderGetByName(outcome.headers.c_str(), static_cast<int32_t>(outcome.headers.size()), "Content-Length",
                           value, sizeof value);
    EXPECT_STREQ(value, c.contentLength);
    bool hasRange = WebGet_HeaderGetByName(outcome.headers.c_str(), static_cast<int32_t>(outcome.headers.size()),
                                           "Content-Range", value, sizeof value);
    EXPECT_EQ(hasRange, c.contentRange != nullptr);
    if (c.contentRange != nullptr) {
      EXPECT_STREQ(value, c.contentRange);
    }
    // Exactly one Content-Length line: the received one is left out of a 206.
    EXPECT_EQ(outcome.headers.find("Content-Length"), outcome.headers.rfind("Content-Length"));
  }
}

TEST_F(WebRequestTest, FileUrlIntoAnOutputFolder) {
  TestTempDir dir;
  std::string source = dir.File("source.bin");
  webtest::WriteFileBytes(source, webtest::PatternBytes(70000));
  std::string folder = dir.path() + "/copy/";
  Path_CreateDirectory(folder.c_str(), false, nullptr);
  Outcome outcome =
      Fetch("file://" + source, [&](void* request) { WebRequest_SetOutputFileName(request, folder.c_str()); });
  EXPECT_EQ(outcome.code, 200);
  EXPECT_EQ(webtest::ReadFileBytes(folder + "source.bin"), webtest::PatternBytes(70000));
}

TEST_F(WebRequestTest, FileUrlWithoutPathFails) {
  void* request = nullptr;
  WebRequest_Create(&request);
  // Verbose logging is needed here, because the check below looks for libcurl's complaint in the
  // captured log.
  WebRequest_SetVerbose(request, true);
  WebRequest_SetLogCallback(request, nullptr, CaptureLog);
  WebRequest_SetUrl(request, "file:///");
  Outcome outcome = RunRequest(request);
  EXPECT_EQ(outcome.error, kWebGetErrorNetwork);
  // A file URL with no path fails before any answer, so the code stays 0.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(CapturedLog().find("Invalid file URL (file:///)"), std::string::npos);
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// What the log may show
// ---------------------------------------------------------------------------------------------

TEST_F(WebRequestTest, LogNeverShowsCredentialsOrRequestBodies) {
  ASSERT_TRUE(Servers::Plain().ok());
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetVerbose(request, true);
  WebRequest_SetLogCallback(request, nullptr, CaptureLog);
  // Each secret travels in its own place: the query, the headers, the cookie and the POST body.
  // The server's cookie brings server-secret-7.
  WebRequest_SetUrl(request, Servers::Plain().Url("/login?access_token=query-secret-8").c_str());
  WebRequest_SetHeaderValue(request, "Authorization", "Bearer auth-secret-2", true);
  WebRequest_SetHeaderValue(request, "X-API-Key", "key-secret-3", true);
  WebRequest_SetHeaderValue(request, "Proxy-Authorization", "Basic proxy-secret-4", true);
  WebRequest_CookieSet(request, "sid", "cookie-secret-5", "127.0.0.1");
  WebRequest_SetType(request, kWebGetRequestPost);
  WebRequest_SetHeaderValue(request, "Content-Type", "application/x-www-form-urlencoded", true);
  // 22 is the length of "password=body-secret-6": 9 for "password=" plus 13.
  WebRequest_SetPostData(request, "password=body-secret-6", 22);
  Outcome outcome = RunRequest(request);
  WebRequest_Release(&request);
  EXPECT_EQ(outcome.code, 200);
  std::string log = CapturedLog();
  // The server's own cookie is a secret too, in its Set-Cookie line and in libcurl's cookie notes.
  for (const char* secret :
       {"auth-secret-2", "key-secret-3", "proxy-secret-4", "cookie-secret-5", "body-secret-6", "server-secret-7",
        "query-secret-8"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // "welcome" must appear, so the log was written and not simply emptied.
  EXPECT_NE(log.find("welcome"), std::string::npos);
  EXPECT_NE(log.find("Authorization: ********"), std::string::npos);
  EXPECT_NE(log.find("Set-Cookie: ********"), std::string::npos);
  EXPECT_NE(log.find("---- POST Data Size (22) ----"), std::string::npos);
  EXPECT_NE(log.find("---- Header Request Begin --"), std::string::npos);
  // The logged request line ends at the path, so the query with its token never appears.
  EXPECT_NE(log.find("POST /login HTTP/1.1"), std::string::npos) << log;
}

// Header dumps mask every header the credential rule names, in both directions, and a relative
// Location loses its credential parameters; the page's request class dumps request headers even
// without a verbose setting.
TEST_F(WebRequestTest, HeaderDumpsMaskEveryCredentialHeader) {
  ASSERT_TRUE(Servers::Plain().ok());
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetVerbose(request, true);
  WebRequest_SetLogCallback(request, nullptr, CaptureLog);
  // Each h parameter makes the server send that header back. After decoding, the Location is
  // /next?token=loc-9&a=1.
  WebRequest_SetUrl(request, Servers::Plain()
                                 .Url("/headers?h=Location:/next%3Ftoken%3Dloc-9%26a%3D1&h=X-Auth-Token:resp-10"
                                      "&h=X-Request-Id:r-11")
                                 .c_str());
  // Each header name stands for a credential and must appear in the log only as "********".
  const struct {
    const char* name;
    const char* value;
  } sent[] = {{"X-Auth-Token", "hdr-secret-1"},
              {"Private-Token", "hdr-secret-2"},
              {"X-Amz-Security-Token", "hdr-secret-3"},
              {"X-Api-Key", "hdr-secret-4"},
              {"X-Session-Id", "hdr-secret-5"}};
  for (const auto& header : sent) WebRequest_SetHeaderValue(request, header.name, header.value, true);
  WebRequest_SetHeaderValue(request, "X-Trace", "plain-6", true);
  Outcome outcome = RunRequest(request);
  WebRequest_Release(&request);
  EXPECT_EQ(outcome.code, 200);
  std::string log = CapturedLog();
  for (const auto& header : sent) {
    EXPECT_EQ(log.find(header.value), std::string::npos) << header.name << "\n" << log;
    EXPECT_NE(log.find(std::string(header.name) + ": ********"), std::string::npos) << header.name << "\n" << log;
  }
  EXPECT_NE(log.find("X-Trace: plain-6"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Auth-Token: ********"), std::string::npos) << "the response's own" << log;
  EXPECT_EQ(log.find("X-Auth-Token: resp-10"), std::string::npos) << log;
  // The Location is logged with its token parameter removed, keeping a=1.
  EXPECT_NE(log.find("Location: /next?a=1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Location: /next?token"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Request-Id: r-11"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Misuse
// ---------------------------------------------------------------------------------------------

TEST(WebRequestDeathTest, MisuseAborts) {
  // This test has no fixture, so it sets up the core itself before checking the aborts.
  TestCore_Init();
  EXPECT_DEATH(WebRequest_SetUrl(nullptr, "http://127.0.0.1/"), "Pointer is NULL");
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // Passing another kind of object where a request is expected aborts with the class-mismatch
  // message.
  EXPECT_DEATH(WebRequest_SetUrl(dictionary, "http://127.0.0.1/"), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
  void* request = nullptr;
  WebRequest_Create(&request);
  // Null out-pointers abort, even on a valid request.
  EXPECT_DEATH(WebRequest_GetHttpCode(request, nullptr), "Pointer is NULL");
  EXPECT_DEATH(WebRequest_GetByteRange(request, nullptr, nullptr), "Pointer is NULL");
  WebRequest_Release(&request);
}

}  // namespace
