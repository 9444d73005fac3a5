// The web policy: host allow-list, URL authorisation, its override and the object's life.
#include <gtest/gtest.h>

#include <string>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/interop.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "web/webget.h"

namespace {

class WebGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(WebGet_Init());
  }
  void TearDown() override {
    WebGet_AuthorizeOverride(nullptr);
    Authenticate_SetEnabled(true);
    WebGet_Remove();
  }
};

struct AuthorizeCase {
  const char* url;
  bool checkingOn;
  bool checkingOff;
};

TEST_F(WebGetTest, AllowListWithWildcards) {
  WebGet_WhitelistAdd("*.dom.org");
  WebGet_WhitelistAdd("exact.example");
  const AuthorizeCase cases[] = {
      {"https://x.DOM.org/a", true, true},
      {"https://x.dom.org:8443/a", true, true},  // the port takes no part in the match
      {"https://dom.org/a", false, true},
      {"http://user:pw@exact.example/p?q", true, true},
      {"http://exact.example.evil/p", false, true},
      {"file:/x", false, false},  // no "//": refused before the allow-list
      {"//exact.example/p", false, true},  // no scheme: the host is empty
  };
  for (const AuthorizeCase& c : cases) {
    SCOPED_TRACE(c.url);
    Authenticate_SetEnabled(true);
    EXPECT_EQ(WebGet_Authorize(c.url), c.checkingOn);
    Authenticate_SetEnabled(false);
    EXPECT_EQ(WebGet_Authorize(c.url), c.checkingOff);
  }
}

TEST_F(WebGetTest, EmptyListRefusesEveryHostWhileCheckingIsOn) {
  fstest::LogCapture log;
  Authenticate_SetEnabled(true);
  EXPECT_FALSE(WebGet_Authorize("https://a.example/x"));
  EXPECT_FALSE(WebGet_Authorize("https://b.example/x"));
  EXPECT_EQ(log.Count("Hostname not found in whitelist (a.example)"), 1);
  EXPECT_EQ(log.Count("Hostname not found in whitelist (b.example)"), 1);
  EXPECT_FALSE(WebGet_IsWhitelisted("a.example"));
}

TEST_F(WebGetTest, PatternsAreAddedOnce) {
  fstest::LogCapture log;
  WebGet_WhitelistAdd("*.a.example");
  WebGet_WhitelistAdd("*.a.example");
  EXPECT_EQ(log.Count("Added host to whitelist (*.a.example)"), 1);
  EXPECT_TRUE(WebGet_IsWhitelisted("x.A.example"));
}

bool RefuseAll(const char*) { return false; }
bool AllowAll(const char*) { return true; }

TEST_F(WebGetTest, OverrideAnswersEveryCall) {
  WebGet_WhitelistAdd("allowed.example");
  ASSERT_TRUE(WebGet_AuthorizeOverride(RefuseAll));
  EXPECT_FALSE(WebGet_Authorize("https://allowed.example/"));
  ASSERT_TRUE(WebGet_AuthorizeOverride(AllowAll));
  EXPECT_TRUE(WebGet_Authorize("file:/x"));
  ASSERT_TRUE(WebGet_AuthorizeOverride(nullptr));
  EXPECT_TRUE(WebGet_Authorize("https://allowed.example/"));
  EXPECT_FALSE(WebGet_Authorize("file:/x"));
}

TEST_F(WebGetTest, UrlKeysLiveWithThePolicy) {
  char text[128] = "{UrlParse:host,https://h.example:81/p}";
  ASSERT_TRUE(String_Expand(text, sizeof text, nullptr, nullptr));
  EXPECT_STREQ(text, "h.example:81");
  char id[64];
  EXPECT_TRUE(WebGet_GetInstanceId(id, sizeof id));
  EXPECT_EQ(strlen(id), 32u);
}

// Loaded interop modules ask the host's policy through the entry of the host table.
TEST_F(WebGetTest, InteropModulesAskThisPolicy) {
  WebGet_WhitelistAdd("allowed.example");
  Authenticate_SetEnabled(true);
  bool (*hostAuthorize)(const char*) = nullptr;
  const InteropHostOverride* table = Interop_GetHostOverrides();
  for (int32_t index = 0; index < kInteropHostOverrideCount; ++index) {
    if (strcmp(table[index].Name, "WebGet_Authorize") == 0) {
      hostAuthorize = reinterpret_cast<bool (*)(const char*)>(table[index].Function);
    }
  }
  ASSERT_NE(hostAuthorize, nullptr);
  EXPECT_TRUE(hostAuthorize("https://allowed.example/x"));
  EXPECT_FALSE(hostAuthorize("https://other.example/x"));
  WebGet_Remove();
  EXPECT_FALSE(hostAuthorize("https://allowed.example/x")) << "without the policy the slot is empty: refused";
  WebGet_Init();
}

using WebGetDeathTest = WebGetTest;

TEST_F(WebGetDeathTest, SecondInitialisationAborts) {
  EXPECT_DEATH(WebGet_Init(), "Assertion failed \\(!g_webget\\) WebGet already initialized");
}

TEST(WebGetWithoutPolicyDeathTest, AuthorizeNeedsTheObject) {
  TestCore_Init();
  EXPECT_DEATH(WebGet_Authorize("https://a/"), "Pointer is NULL");
  EXPECT_DEATH(WebGet_WhitelistAdd("a"), "Pointer is NULL");
  WebGet_AuthorizeOverride(AllowAll);
  EXPECT_TRUE(WebGet_Authorize("https://a/")) << "an override answers even without the object";
  WebGet_AuthorizeOverride(nullptr);
}

}  // namespace
