// The proxy resolver over libproxy with the proxy taken from the environment: a configuration
// without auto-configuration scripts is asked once per origin (scheme, host and port), lookups
// meanwhile sharing that answer, and again when the proxy environment changes; one that may run a
// script is asked for every URL.
#include "web/proxy-resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

constexpr char kProxy[] = "http://127.0.0.1:3128";

std::string Lookup(const std::string& url) {
  void* resolver = nullptr;
  EXPECT_TRUE(proxy_resolver_create(&resolver));
  EXPECT_TRUE(proxy_resolver_get_proxies_for_url(resolver, url.c_str()));
  EXPECT_TRUE(proxy_resolver_wait(resolver, 10000));
  char list[512] = "";
  proxy_resolver_get_list(resolver, list, sizeof list);
  proxy_resolver_delete(&resolver);
  return list;
}

class ProxyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyResolver_SetFixedList(nullptr);
    unsetenv("no_proxy");
    setenv("http_proxy", kProxy, 1);
  }
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    ProxyResolver_SetAnswersPerUrl(-1);
  }
};

struct OriginCase {
  const char* label;
  const char* url;
  int32_t asked;
};

// In order, after a first lookup of http://one.test/a.
constexpr OriginCase kOriginCases[] = {
    {"another path, query and spelling of the same origin", "http://ONE.test:80/b?c=d", 0},
    {"another port", "http://one.test:8080/a", 1},
    {"another host", "http://two.test/a", 1},
    {"the other port again", "http://one.test:8080/z", 0},
};

TEST_F(ProxyResolverTest, AConfigurationWithoutScriptsIsAskedOncePerOrigin) {
  ProxyResolver_SetAnswersPerUrl(0);
  ASSERT_EQ(Lookup("http://one.test/a"), kProxy);
  for (const OriginCase& c : kOriginCases) {
    SCOPED_TRACE(c.label);
    int32_t before = ProxyResolver_GetSystemLookupCount();
    EXPECT_EQ(Lookup(c.url), kProxy);
    EXPECT_EQ(ProxyResolver_GetSystemLookupCount() - before, c.asked);
  }
}

// A burst of requests to one host (a download starting its parallel pieces) asks libproxy once.
TEST_F(ProxyResolverTest, LookupsForAnOriginBeingAskedShareItsAnswer) {
  ProxyResolver_SetAnswersPerUrl(0);
  int32_t before = ProxyResolver_GetSystemLookupCount();
  std::vector<void*> resolvers(20);
  for (size_t index = 0; index < resolvers.size(); ++index) {
    ASSERT_TRUE(proxy_resolver_create(&resolvers[index]));
    std::string url = "http://five.test/piece" + std::to_string(index);
    ASSERT_TRUE(proxy_resolver_get_proxies_for_url(resolvers[index], url.c_str()));
  }
  for (void*& resolver : resolvers) {
    EXPECT_TRUE(proxy_resolver_wait(resolver, 10000));
    char list[512] = "";
    proxy_resolver_get_list(resolver, list, sizeof list);
    EXPECT_STREQ(list, kProxy);
    proxy_resolver_delete(&resolver);
  }
  EXPECT_EQ(ProxyResolver_GetSystemLookupCount() - before, 1);
}

TEST_F(ProxyResolverTest, AChangedProxyEnvironmentIsAskedAgain) {
  ProxyResolver_SetAnswersPerUrl(0);
  ASSERT_EQ(Lookup("http://three.test/a"), kProxy);
  setenv("no_proxy", "three.test", 1);
  int32_t before = ProxyResolver_GetSystemLookupCount();
  EXPECT_EQ(Lookup("http://three.test/b"), "direct://");
  EXPECT_EQ(ProxyResolver_GetSystemLookupCount() - before, 1);
}

TEST_F(ProxyResolverTest, AConfigurationThatMayRunAScriptIsAskedForEveryUrl) {
  ProxyResolver_SetAnswersPerUrl(1);
  int32_t before = ProxyResolver_GetSystemLookupCount();
  EXPECT_EQ(Lookup("http://four.test/a"), kProxy);
  EXPECT_EQ(Lookup("http://four.test/b"), kProxy);
  EXPECT_EQ(Lookup("http://four.test/b"), kProxy);
  EXPECT_EQ(ProxyResolver_GetSystemLookupCount() - before, 3);
}

}  // namespace
