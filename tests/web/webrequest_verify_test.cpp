// The request's own server chain check against the default certificate store (TLS servers on
// loopback with certificates made by openssl), and the bandwidth share among sibling transfers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "core/meterrw.h"
#include "core/unittest.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "tests/core/fs-test-support.h"
#include "tests/web/tls-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequest-share.h"
#include "web/webrequest.h"

namespace {

using Outcome = webtest::RequestResult;

Outcome Collect(void* request) {
  Outcome outcome;
  webtest::CollectResult(request, &outcome);
  return outcome;
}

Outcome Fetch(const std::string& url) {
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, url.c_str());
  WebRequest_Perform(request);
  Outcome outcome = Collect(request);
  WebRequest_Release(&request);
  return outcome;
}

// A thumbprint cache for the tests: the DER bytes of trusted certificates, and how often each
// question was asked.
struct TestThumbprints {
  std::set<std::string> trusted;
  int asked = 0;
  int hits = 0;
  int added = 0;
};
TestThumbprints g_thumbprints;

std::string DerOf(void* certificate) {
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  X509_GetASN1(static_cast<X509Struct*>(certificate), &bytes, &length);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

const WebThumbprintStoreSlot kTestThumbprintSlot = {
    [](int32_t, int32_t) -> void* { return &g_thumbprints; },
    [](void*) {},
    [](void* store, void* certificate) {
      auto* self = static_cast<TestThumbprints*>(store);
      ++self->asked;
      bool hit = self->trusted.count(DerOf(certificate)) != 0;
      self->hits += hit ? 1 : 0;
      return hit;
    },
    [](void* store, void* certificate) {
      auto* self = static_cast<TestThumbprints*>(store);
      ++self->added;
      return self->trusted.insert(DerOf(certificate)).second;
    },
};

class WebRequestVerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    WebGet_WhitelistAdd(webtest::kTlsHost);
    WebGet_WhitelistAdd(webtest::kTlsOtherHost);
  }
  void TearDown() override {
    WebGet_CertStoreSetDefaultHandle(nullptr);
    Platform_SetCertificateTrustFile(nullptr);
    UnitTest_ResetHostResolves();
    WebRequest_ResetSiblingCount();
  }

  // The platform store trusting the certificates of the PEM file, as the default store.
  void TrustRoot(const std::string& pem) {
    Platform_SetCertificateTrustFile(pem.c_str());
    void* store = nullptr;
    ASSERT_TRUE(CertStorePlatform_Create(&store));
    CertStoreInterfaceStruct* interface = CertStorePlatform_GetInterfaceHandle(store);
    CertStorePlatform_Release(&store);
    WebGet_CertStoreSetDefaultHandle(interface);
    CertStoreInterface_Release(&interface);
  }

  // A TLS server presenting the chain, reachable under both test host names.
  std::unique_ptr<webtest::PythonServer> Serve(const std::string& chain) {
    webtest::TestCertificates files = certificates_.Server(chain);
    auto server = std::make_unique<webtest::PythonServer>(&files);
    for (const char* host : {webtest::kTlsHost, webtest::kTlsOtherHost}) {
      std::string name = std::string(host) + ":" + std::to_string(server->port());
      UnitTest_AddHostResolve(name.c_str(), "127.0.0.1");
    }
    return server;
  }

  static std::string Url(const webtest::PythonServer& server, const char* host) {
    return "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/echo";
  }

  webtest::WebFloor floor_;
  webtest::TlsCertificates certificates_;
};

int ThumbprintCase(WebRequestVerifyTest* test, const webtest::TlsCertificates& certificates);

TEST_F(WebRequestVerifyTest, ServerChainsAreJudgedByHostTrustAndDates) {
  ASSERT_TRUE(certificates_.made()) << "openssl is needed";
  struct Case {
    const char* chain;
    const char* host;
    const char* root;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {"good", webtest::kTlsHost, "root", true, ""},
      // The root of the store did not sign the chain.
      {"good", webtest::kTlsHost, "stranger-root", false, "Failed to verify certificate chain"},
      // The server's certificate names another host.
      {"wronghost", webtest::kTlsHost, "root", false, "Failed to validate host [www.tarnwell.test]"},
      {"wronghost", webtest::kTlsOtherHost, "root", true, ""},
      // Only a certificate behind the server's own names the host.
      {"laterhost", webtest::kTlsHost, "root", false, "Failed to validate host [www.tarnwell.test]"},
      // Expired in 2020, signed by the trusted intermediate.
      {"expired", webtest::kTlsHost, "root", false, "outside its validity period"},
      // Its key usage does not allow a server key.
      {"signonly", webtest::kTlsHost, "root", false, "not meant for a server key"},
      // A critical extension the check does not read, on a chain the store's root signed.
      {"oddcritical", webtest::kTlsHost, "root", false, "Failed to verify certificate chain"},
      // Valid until 2051, a date written as GeneralizedTime.
      {"longlived", webtest::kTlsHost, "root", true, ""},
      // Valid since 1965: a two-digit year of the last century, before 1970.
      {"since1965", webtest::kTlsHost, "root", true, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.chain) + " " + row.host + " " + row.root);
    TrustRoot(certificates_.Pem(row.root));
    auto server = Serve(row.chain);
    ASSERT_TRUE(server->ok());
    fstest::LogCapture log;
    Outcome outcome = Fetch(Url(*server, row.host));
    if (row.accepted) {
      EXPECT_EQ(log.Count("ERROR"), 0);
      EXPECT_EQ(outcome.error, 0);
      EXPECT_EQ(outcome.code, 200);
      EXPECT_NE(outcome.body.find("\"method\": \"GET\""), std::string::npos);
    } else {
      EXPECT_EQ(outcome.error, kWebGetErrorConnect);
      EXPECT_EQ(outcome.extended, 1);
      EXPECT_EQ(outcome.code, 0) << "no request may reach the server";
      EXPECT_EQ(log.Count(row.logged), 1);
    }
    UnitTest_ResetHostResolves();
  }
}

// With no store set by hand the policy's own default, the "app" store, judges the chain: it
// trusts what the platform's trust file holds, and nothing else.
TEST_F(WebRequestVerifyTest, TheAppStoreJudgesChainsByDefault) {
  ASSERT_TRUE(certificates_.made());
  struct Case {
    const char* root;
    bool accepted;
  };
  for (const Case& row : {Case{"root", true}, Case{"stranger-root", false}}) {
    SCOPED_TRACE(row.root);
    Platform_SetCertificateTrustFile(certificates_.Pem(row.root).c_str());
    auto server = Serve("good");
    ASSERT_TRUE(server->ok());
    Outcome outcome = Fetch(Url(*server, webtest::kTlsHost));
    EXPECT_EQ(outcome.error, row.accepted ? 0 : kWebGetErrorConnect);
    EXPECT_EQ(outcome.code, row.accepted ? 200 : 0);
    UnitTest_ResetHostResolves();
  }
}

// Without a default store (none set, or no "app" store to start with) every chain is refused, even
// one that the platform trusts.
TEST_F(WebRequestVerifyTest, WithoutADefaultStoreEveryChainIsRefused) {
  ASSERT_TRUE(certificates_.made());
  WebGet_CertStoreSetDefaultHandle(nullptr);
  Platform_SetCertificateTrustFile(certificates_.Pem("root").c_str());
  auto server = Serve("good");
  ASSERT_TRUE(server->ok());
  Outcome outcome = Fetch(Url(*server, webtest::kTlsHost));
  EXPECT_EQ(outcome.error, kWebGetErrorConnect);
  EXPECT_EQ(outcome.extended, 1);
  EXPECT_EQ(outcome.code, 0);
}

// A plain HTTP server spoken to over TLS: the handshake fails and nothing is sent.
TEST_F(WebRequestVerifyTest, FailedHandshakeEndsWithTheConnectError) {
  webtest::PythonServer plain;
  ASSERT_TRUE(plain.ok());
  TrustRoot(certificates_.Pem("root"));
  Outcome outcome = Fetch("https://127.0.0.1:" + std::to_string(plain.port()) + "/echo");
  EXPECT_EQ(outcome.error, kWebGetErrorConnect);
  EXPECT_EQ(outcome.extended, 1);
  EXPECT_EQ(outcome.code, 0);
}

TEST_F(WebRequestVerifyTest, PlainHttpNeedsNoChain) {
  webtest::PythonServer plain;
  ASSERT_TRUE(plain.ok());
  Outcome outcome = Fetch(plain.Url("/echo"));
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.code, 200);
}

// A second load through the same request is checked again: with the store gone it is refused,
// even though the first load passed.
TEST_F(WebRequestVerifyTest, EveryLoadOfARequestIsCheckedAgain) {
  ASSERT_TRUE(certificates_.made());
  WebGet_SetConnectionReuse(false);
  TrustRoot(certificates_.Pem("root"));
  auto server = Serve("good");
  ASSERT_TRUE(server->ok());
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, Url(*server, webtest::kTlsHost).c_str());
  WebRequest_Perform(request);
  EXPECT_EQ(Collect(request).code, 200);
  WebGet_CertStoreSetDefaultHandle(nullptr);
  WebRequest_Reset(request, true);
  WebRequest_Perform(request);
  Outcome second = Collect(request);
  EXPECT_EQ(second.error, kWebGetErrorConnect);
  EXPECT_EQ(second.code, 0);
  WebRequest_Release(&request);
  WebGet_SetConnectionReuse(true);
}

// The thumbprint cache answers a later transfer to the same server without a chain check: after
// the store is dropped, the cached server is still accepted and an unknown one is not. The share
// takes the slot when it is made, so the case runs in a fresh process; its exit code names the
// first step that went wrong.
int ThumbprintCase(WebRequestVerifyTest* test, const webtest::TlsCertificates& certificates) {
  WebRequestShare_SetThumbprintStoreSlot(&kTestThumbprintSlot);
  if (core::WebRequestShare::Get().GetThumbprintStore() != &g_thumbprints) return 10;
  WebGet_SetConnectionReuse(false);
  test->TrustRoot(certificates.Pem("root"));
  auto server = test->Serve("good");
  if (!server->ok()) return 11;
  if (Fetch(WebRequestVerifyTest::Url(*server, webtest::kTlsHost)).code != 200) return 12;
  if (g_thumbprints.added != 1 || g_thumbprints.hits != 0) return 13;
  WebGet_CertStoreSetDefaultHandle(nullptr);
  Outcome cached = Fetch(WebRequestVerifyTest::Url(*server, webtest::kTlsHost));
  if (cached.error != 0 || cached.code != 200) return 14;
  if (g_thumbprints.hits != 1) return 15;
  auto other = test->Serve("wronghost");
  if (!other->ok()) return 16;
  if (Fetch(WebRequestVerifyTest::Url(*other, webtest::kTlsOtherHost)).error != kWebGetErrorConnect) return 17;
  return 0;
}

TEST_F(WebRequestVerifyTest, ThumbprintCacheSkipsTheChainCheck) {
  ASSERT_TRUE(certificates_.made());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ThumbprintCase(this, certificates_)), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Bandwidth share
// ---------------------------------------------------------------------------------------------

TEST(WebRequestSiblingTest, CountRisesAtOnceAndFallsOnePerSecond) {
  WebRequest_ResetSiblingCount();
  const double start = 100;
  EXPECT_TRUE(WebRequest_SetSiblingCount(3, start));
  EXPECT_EQ(WebRequest_GetSiblingCount(), 3);
  EXPECT_FALSE(WebRequest_SetSiblingCount(1, start + 0.5)) << "a fall waits a second";
  EXPECT_EQ(WebRequest_GetSiblingCount(), 3);
  EXPECT_TRUE(WebRequest_SetSiblingCount(1, start + 1));
  EXPECT_EQ(WebRequest_GetSiblingCount(), 2) << "one step, not to the new value";
  EXPECT_FALSE(WebRequest_SetSiblingCount(1, start + 1.5));
  EXPECT_TRUE(WebRequest_SetSiblingCount(1, start + 2));
  EXPECT_EQ(WebRequest_GetSiblingCount(), 1);
  EXPECT_TRUE(WebRequest_SetSiblingCount(0, start + 3)) << "zero counts as one";
  EXPECT_EQ(WebRequest_GetSiblingCount(), 1);
  EXPECT_TRUE(WebRequest_SetSiblingCount(4, start + 3.1)) << "a rise is never deferred";
  EXPECT_EQ(WebRequest_GetSiblingCount(), 4);
  WebRequest_ResetSiblingCount();
}

// The request's limit split among 3, then 2, then 1 sibling, as a remote transfer's progress calls
// apply it (3000 bytes per second: meters take no limit under 1024).
TEST(WebRequestSiblingTest, ShareFollowsTheSiblingCount) {
  webtest::WebFloor floor;
  WebRequest_ResetSiblingCount();
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, "http://downloads.tarnwell.test/file.bin");
  ASSERT_NE(WebRequest_GetCurlHandle(request), nullptr);
  MeterRW meter = nullptr;
  WebRequest_GetRemoteMeterRWHandle(request, &meter);
  MeterRW_SetLimitBandwidth(meter, 3000, -5);
  struct Step {
    int32_t siblings;
    double now;
    int64_t receive;
  };
  const Step steps[] = {{3, 10, 1000}, {1, 10.2, 1000}, {1, 11, 1500}, {1, 11.5, 1500}, {1, 12, 3000}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    WebRequest_SetSiblingCount(step.siblings, step.now);
    EXPECT_EQ(WebRequest_CurlProgressCallback(request, 0, 0, 0, 0), 0);
    int64_t receive = -1;
    int64_t send = -1;
    WebRequest_GetAppliedBandwidth(request, &receive, &send);
    EXPECT_EQ(receive, step.receive);
    EXPECT_EQ(send, 0) << "a negative limit counts as none";
  }
  WebRequest_Release(&request);
  WebRequest_ResetSiblingCount();
}

TEST(WebRequestSiblingTest, LocalhostTransfersAreNotShared) {
  webtest::WebFloor floor;
  WebRequest_ResetSiblingCount();
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, "http://127.0.0.1:9/file.bin");
  ASSERT_NE(WebRequest_GetCurlHandle(request), nullptr);
  MeterRW meter = nullptr;
  WebRequest_GetRemoteMeterRWHandle(request, &meter);
  MeterRW_SetLimitBandwidth(meter, 1000, 1000);
  WebRequest_SetSiblingCount(2, 1);
  EXPECT_EQ(WebRequest_CurlProgressCallback(request, 0, 0, 0, 0), 0);
  int64_t receive = -1;
  int64_t send = -1;
  WebRequest_GetAppliedBandwidth(request, &receive, &send);
  EXPECT_EQ(receive, 0);
  EXPECT_EQ(send, 0);
  WebRequest_Release(&request);
  WebRequest_ResetSiblingCount();
}

}  // namespace
