// Redirects, proxies and proxy credentials of a web request against the local test server: the
// method each redirect code leaves, the redirect limit, which credential headers follow a redirect,
// refused targets (other schemes, hosts outside the allow-list), going direct and then through a
// proxy (a fixed list, and the list libproxy reads from http_proxy), and a 407 answered with the
// strongest scheme the proxy offers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/authenticate.h"
#include "core/unittest.h"
#include "tests/web/web-test-support.h"
#include "web/proxy-resolver.h"
#include "web/url.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace {

// Adds two things to the collected result: whether WebRequest_Perform returned true, and the proxy
// the request reports it used. The proxy tests expect that proxy to be empty when the request went
// direct.
struct Outcome : webtest::RequestResult {
  bool ok = false;
  std::string usedProxy;
};

// Setup runs after the URL is set and before Perform, so whatever it configures applies to this
// one run. The used proxy is read before Release frees the request.
Outcome Fetch(const std::string& url, const std::function<void(void*)>& setup = nullptr) {
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, url.c_str());
  if (setup) setup(request);
  Outcome outcome;
  outcome.ok = WebRequest_Perform(request);
  webtest::CollectResult(request, &outcome);
  outcome.usedProxy = WebRequest_GetUsedProxy(request);
  WebRequest_Release(&request);
  return outcome;
}

using webtest::EchoField;

// Percent-encodes a whole URL so it can travel in the test server's to parameter. Without this,
// its own ':', '/', '?' and '&' would split the outer query.
std::string Encoded(const std::string& text) {
  char encoded[2048];
  URL_EncodeRFC3986(text.c_str(), encoded, sizeof encoded);
  return encoded;
}

class WebRedirectTest : public ::testing::Test {
 protected:
  // Each test runs with the authentication setting on, and the earlier value is saved for
  // TearDown. Every host these tests reach is added to the allow-list, so blocked.invalid is the
  // only name refused.
  void SetUp() override {
    authenticateWas_ = Authenticate_Enabled();
    Authenticate_SetEnabled(true);
    for (const char* host : {"origin.test", "a.example.com", "b.example.com", "other.example.net"}) {
      WebGet_WhitelistAdd(host);
    }
  }
  // Undoes what a test may have set for the whole process: the fixed proxy list, the challenge
  // slot and the host mappings. Without this, later tests would inherit them.
  void TearDown() override {
    Authenticate_SetEnabled(authenticateWas_);
    ProxyResolver_SetFixedList(nullptr);
    WebAuthenticate_SetChallengeSlot(nullptr);
    UnitTest_ResetHostResolves();
  }
  // A function-local static: the server starts on first use and then serves every test of this
  // binary.
  static webtest::PythonServer& Server() {
    static webtest::PythonServer server;
    return server;
  }
  std::string Url(const std::string& path) { return Server().Url(path); }
  std::string Port() { return std::to_string(Server().port()); }
  // Every request of these tests goes direct unless a test gives a list.
  void NoProxies() { ProxyResolver_SetFixedList("direct://"); }

  webtest::WebFloor floor_;
  bool authenticateWas_ = false;
};

struct MethodCase {
  int32_t code;
  const char* method;
  const char* bodyLength;
};

// 301, 302 and 303 turn the POST into a GET with no body. 307 repeats the POST with its 6-byte
// body "form=1".
constexpr MethodCase kMethodCases[] = {
    {301, "GET", "0"},
    {302, "GET", "0"},
    {303, "GET", "0"},
    {307, "POST", "6"},
};

TEST_F(WebRedirectTest, RedirectCodesAndTheMethodThatFollows) {
  ASSERT_TRUE(Server().ok());
  NoProxies();
  for (const MethodCase& c : kMethodCases) {
    SCOPED_TRACE(c.code);
    // The /redirect path answers with the given code and a Location of /echo. /echo then reports
    // the method and body length of the request that followed.
    Outcome outcome = Fetch(Url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"), [](void* request) {
      WebRequest_SetType(request, kWebGetRequestPost);
      WebRequest_SetPostData(request, "form=1", 6);
    });
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.code, 200);
    EXPECT_EQ(EchoField(outcome.body, "method"), c.method);
    EXPECT_EQ(EchoField(outcome.body, "bodyLength"), c.bodyLength);
  }
  // 308 is not a redirect here: its answer is the result.
  Outcome permanent = Fetch(Url("/redirect?code=308&to=/echo"));
  EXPECT_EQ(permanent.code, 308);
  EXPECT_EQ(permanent.error, 0);
  // "moved" is the redirect answer's own body, so the request stopped at the 308 and reported no
  // error.
  EXPECT_EQ(permanent.body, "moved");
}

TEST_F(WebRedirectTest, FourRedirectsAreFollowedAndTheFifthFails) {
  ASSERT_TRUE(Server().ok());
  NoProxies();
  // Each /chain step redirects to the next lower n. So n=4 ends at /chain?n=0 after four
  // redirects, and n=5 needs one more redirect than is allowed.
  Outcome four = Fetch(Url("/chain?n=4"));
  EXPECT_TRUE(four.ok);
  EXPECT_EQ(four.code, 200);
  EXPECT_EQ(EchoField(four.body, "path"), "/chain?n=0");
  Outcome five = Fetch(Url("/chain?n=5"));
  EXPECT_FALSE(five.ok);
  // Past the limit, the last 302 answer and its body stay as the result, together with the
  // redirect-limit error.
  EXPECT_EQ(five.error, kWebGetErrorRedirectLimit);
  EXPECT_EQ(five.code, 302);
  EXPECT_EQ(five.body, "moved");
}

struct HeaderCase {
  const char* label;
  std::string from;
  std::string to;
  bool kept;
};

TEST_F(WebRedirectTest, CredentialHeadersFollowOnlyToTheSameOwner) {
  ASSERT_TRUE(Server().ok());
  NoProxies();
  for (const char* host : {"a.example.com", "b.example.com", "other.example.net"}) {
    UnitTest_AddHostResolve((std::string(host) + ":" + Port()).c_str(), "127.0.0.1");
  }
  // Credential headers are kept only for the same host or the same registrable domain. Switching
  // between an address and a name counts as another owner, even though both reach the same server.
  const HeaderCase cases[] = {
      {"same host", "127.0.0.1", "127.0.0.1", true},
      {"same registrable domain", "a.example.com", "b.example.com", true},
      {"address to name", "127.0.0.1", "localhost", false},
      {"name to address", "localhost", "127.0.0.1", false},
      {"another domain", "a.example.com", "other.example.net", false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string target = "http://" + c.to + ":" + Port() + "/echo";
    std::string start = "http://" + c.from + ":" + Port() + "/redirect?to=" + Encoded(target);
    // The last argument true replaces any header of that name. X-Other carries no credential and
    // must arrive in every case.
    Outcome outcome = Fetch(start, [](void* request) {
      WebRequest_SetHeaderValue(request, "Authorization", "Bearer secret-token", true);
      WebRequest_SetHeaderValue(request, "X-API-Key", "key-1", true);
      WebRequest_SetHeaderValue(request, "Cookie", "manual=1", true);
      WebRequest_SetHeaderValue(request, "X-Other", "stays", true);
    });
    ASSERT_EQ(outcome.code, 200);
    EXPECT_EQ(EchoField(outcome.body, "authorization"), c.kept ? "Bearer secret-token" : "");
    EXPECT_EQ(EchoField(outcome.body, "x-api-key"), c.kept ? "key-1" : "");
    // This is only a search, because the echoed Cookie line may hold other cookies besides
    // manual=1.
    EXPECT_EQ(EchoField(outcome.body, "cookie").find("manual=1") != std::string::npos, c.kept);
    EXPECT_EQ(EchoField(outcome.body, "x-other"), "stays");
  }
}

TEST_F(WebRedirectTest, CookiesOfTheRequestFollowOnlyTheirHost) {
  ASSERT_TRUE(Server().ok());
  NoProxies();
  std::string target = "http://localhost:" + Port() + "/echo";
  Outcome outcome = Fetch(Url("/redirect?to=" + Encoded(target)), [](void* request) {
    WebRequest_CookieSet(request, "session", "abc", "");
  });
  ASSERT_EQ(outcome.code, 200);
  EXPECT_EQ(EchoField(outcome.body, "cookie"), "");
  Outcome same = Fetch(Url("/redirect?to=/echo"), [](void* request) {
    WebRequest_CookieSet(request, "session", "abc", "");
  });
  EXPECT_EQ(EchoField(same.body, "cookie"), "session=abc");
}

TEST_F(WebRedirectTest, RedirectsOnlyToWebPagesOfTheAllowList) {
  ASSERT_TRUE(Server().ok());
  NoProxies();
  TestTempDir dir;
  std::string secret = dir.File("secret.txt");
  webtest::WriteFileBytes(secret, "local-file-secret");
  struct Case {
    std::string target;
    int32_t error;
  };
  // Non-web schemes, in any letter case, end with the redirect-limit error. An http host outside
  // the allow-list ends with the validation error. In both cases the 302 and its "moved" body are
  // the result, so the local file is never read.
  const Case cases[] = {
      {"file://" + secret, kWebGetErrorRedirectLimit},
      {"FILE://" + secret, kWebGetErrorRedirectLimit},
      {"ftp://127.0.0.1/x", kWebGetErrorRedirectLimit},
      {"gopher://127.0.0.1:" + Port() + "/x", kWebGetErrorRedirectLimit},
      {"http://blocked.invalid/echo", kWebGetErrorValidation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Outcome outcome = Fetch(Url("/redirect?to=" + Encoded(c.target)));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.code, 302);
    EXPECT_EQ(outcome.body, "moved");
  }
}

// ---------------------------------------------------------------------------------------------
// Proxies
// ---------------------------------------------------------------------------------------------

class WebProxyTest : public WebRedirectTest {
 protected:
  void SetUp() override {
    WebRedirectTest::SetUp();
    // origin.test on a port nobody listens on: only the proxy can answer for it.
    closedPort_ = std::to_string(webtest::FreeLoopbackPort());
    UnitTest_AddHostResolve(("origin.test:" + closedPort_).c_str(), "127.0.0.1");
  }
  std::string Origin(const std::string& path) { return "http://origin.test:" + closedPort_ + path; }
  // The test server also acts as the proxy, and marks what it forwarded with an X-Via-Proxy
  // header.
  std::string Proxy() { return "http://127.0.0.1:" + Port(); }
  std::string closedPort_;
};

TEST_F(WebProxyTest, DirectFirstThenTheNextProxyAfterANetworkFailure) {
  ASSERT_TRUE(Server().ok());
  // The direct attempt to the closed port fails with a network error. The request then moves to
  // the next entry, which is the test server acting as proxy.
  ProxyResolver_SetFixedList(("direct://," + Proxy()).c_str());
  Outcome outcome = Fetch(Origin("/echo"));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.code, 200);
  EXPECT_NE(outcome.headers.find("X-Via-Proxy: 1"), std::string::npos);
  EXPECT_EQ(outcome.usedProxy, Proxy());
}

TEST_F(WebProxyTest, AnExhaustedListEndsWithTheNetworkError) {
  // A second free port with nothing listening, so both entries of the list fail to connect.
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort());
  ProxyResolver_SetFixedList(("direct://," + deadProxy).c_str());
  Outcome outcome = Fetch(Origin("/echo"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, kWebGetErrorNetwork);
  // Once the list is exhausted, the last connection failure is reported as libcurl's
  // CURLE_COULDNT_CONNECT under the network error.
  EXPECT_EQ(outcome.extended, CURLE_COULDNT_CONNECT);
}

TEST_F(WebProxyTest, TheSystemListComesFromLibproxy) {
  ASSERT_TRUE(Server().ok());
  // A null list makes the resolver read the system settings, here the http_proxy variable set
  // next. These variables belong to the whole process, so they are unset at the end.
  ProxyResolver_SetFixedList(nullptr);
  setenv("http_proxy", Proxy().c_str(), 1);
  Outcome proxied = Fetch(Origin("/echo"));
  EXPECT_EQ(proxied.code, 200);
  EXPECT_NE(proxied.headers.find("X-Via-Proxy: 1"), std::string::npos);
  // Hosts in no_proxy go direct, where nobody answers for origin.test.
  setenv("no_proxy", "origin.test", 1);
  Outcome direct = Fetch(Origin("/echo"));
  EXPECT_EQ(direct.error, kWebGetErrorNetwork);
  EXPECT_EQ(direct.usedProxy, "");
  unsetenv("no_proxy");
  unsetenv("http_proxy");
}

TEST_F(WebProxyTest, RequestsThatRefuseProxiesGoDirect) {
  ASSERT_TRUE(Server().ok());
  ProxyResolver_SetFixedList(Proxy().c_str());
  // With proxies refused, the fixed list is not used. The request goes straight to the closed
  // port, fails, and names no proxy.
  Outcome outcome = Fetch(Origin("/echo"), [](void* request) { WebRequest_SetAllowProxy(request, false); });
  EXPECT_EQ(outcome.error, kWebGetErrorNetwork);
  EXPECT_EQ(outcome.usedProxy, "");
}

TEST_F(WebProxyTest, ProxyChallengeAnsweredWithTheStrongestSchemeOffered) {
  ASSERT_TRUE(Server().ok());
  ProxyResolver_SetFixedList(Proxy().c_str());
  // The answering slot supplies credentials when the proxy's 407 asks for them. The proxy reports
  // the scheme it accepted in X-Proxy-Auth.
  WebAuthenticate_SetChallengeSlot(webtest::AnsweringChallengeSlot());
  Outcome outcome = Fetch(Origin("/echo?proxyauth=1"));
  EXPECT_EQ(outcome.code, 200);
  EXPECT_NE(outcome.headers.find("X-Proxy-Auth: Digest"), std::string::npos);
  // Without the broker's answer the 407 stands.
  WebAuthenticate_SetChallengeSlot(nullptr);
  EXPECT_EQ(Fetch(Origin("/echo?proxyauth=1")).code, 407);
}

}  // namespace
