// The web policy: host allow-list, URL authorisation, its override and the object's life, the
// user agents, settings and default store, the connection-error filter on a controlled clock, the
// X-Cache statistics and the code name tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/mime.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"
#include "web/webget-internal.h"
#include "web/webget.h"

namespace {

class WebGetTest : public ::testing::Test {
 protected:
  // Each test gets a fresh core and a new policy object, and the assertion stops a test whose
  // policy could not be built, since nearly every call below needs it.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(WebGet_Init());
  }
  // The override and the checking switch are put back before the object goes, because tests change
  // them. Tests that remove the policy part-way build it again, so that this removal has an object
  // to free.
  void TearDown() override {
    WebGet_AuthorizeOverride(nullptr);
    Authenticate_SetEnabled(true);
    WebGet_Remove();
  }
};

// One URL, with the answer expected while authentication checking is on and while it is off.
struct AuthorizeCase {
  const char* url;
  bool checkingOn;
  bool checkingOff;
};

// A leading "*." matches subdomains but not the bare domain, so "x.DOM.org" passes and "dom.org"
// does not, and hosts are compared without regard to case.
TEST_F(WebGetTest, AllowListWithWildcards) {
  WebGet_WhitelistAdd("*.dom.org");
  WebGet_WhitelistAdd("exact.example");
  // "exact.example.evil" is refused because the whole host must match the pattern, not just its
  // start. The user, password and query in the fourth URL do not change which host is checked.
  const AuthorizeCase cases[] = {
      {"https://x.DOM.org/a", true, true},
      {"https://x.dom.org:8443/a", true, true},  // the port takes no part in the match
      {"https://dom.org/a", false, true},
      {"http://user:pw@exact.example/p?q", true, true},
      {"http://exact.example.evil/p", false, true},
      {"file:/x", false, false},  // no "//": refused before the allow-list
      {"//exact.example/p", false, true},  // no scheme: the host is empty
  };
  // With checking off, each URL that has a "//" is allowed whatever the list holds, so "file:/x"
  // is the one case refused both ways.
  for (const AuthorizeCase& c : cases) {
    SCOPED_TRACE(c.url);
    Authenticate_SetEnabled(true);
    EXPECT_EQ(WebGet_Authorize(c.url), c.checkingOn);
    Authenticate_SetEnabled(false);
    EXPECT_EQ(WebGet_Authorize(c.url), c.checkingOff);
  }
}

// A refused host is logged by name, once for each call, and a host is refused while the list is
// empty.
TEST_F(WebGetTest, EmptyListRefusesEveryHostWhileCheckingIsOn) {
  fstest::LogCapture log;
  Authenticate_SetEnabled(true);
  EXPECT_FALSE(WebGet_Authorize("https://a.example/x"));
  EXPECT_FALSE(WebGet_Authorize("https://b.example/x"));
  EXPECT_EQ(log.Count("Hostname not found in whitelist (a.example)"), 1);
  EXPECT_EQ(log.Count("Hostname not found in whitelist (b.example)"), 1);
  EXPECT_FALSE(WebGet_IsWhitelisted("a.example"));
}

// Adding the same pattern twice logs one addition, and the stored pattern still matches a host
// spelled in a different case.
TEST_F(WebGetTest, PatternsAreAddedOnce) {
  fstest::LogCapture log;
  WebGet_WhitelistAdd("*.a.example");
  WebGet_WhitelistAdd("*.a.example");
  EXPECT_EQ(log.Count("Added host to whitelist (*.a.example)"), 1);
  EXPECT_TRUE(WebGet_IsWhitelisted("x.A.example"));
}

// Override hooks that answer the same way whatever URL they are given.
bool RefuseAll(const char*) { return false; }
bool AllowAll(const char*) { return true; }

// An installed override decides before the list and before the "//" check, so "allowed.example" is
// refused and "file:/x" is allowed. Setting it back to null brings back the list's answers.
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

// The "UrlParse" expansion key works while the policy exists. Its "host" part keeps the port,
// giving "h.example:81".
TEST_F(WebGetTest, UrlKeysLiveWithThePolicy) {
  char text[128] = "{UrlParse:host,https://h.example:81/p}";
  ASSERT_TRUE(String_Expand(text, sizeof text, nullptr, nullptr));
  EXPECT_STREQ(text, "h.example:81");
  char id[64];
  // The instance id must fit the 64-byte buffer; the test checks only that it is 32 characters
  // long.
  EXPECT_TRUE(WebGet_GetInstanceId(id, sizeof id));
  EXPECT_EQ(strlen(id), 32u);
}

// Loaded interop modules ask the host's policy through the entry of the host table.
TEST_F(WebGetTest, InteropModulesAskThisPolicy) {
  // The host table is searched by name, so the test does not depend on where the entry sits in it.
  WebGet_WhitelistAdd("allowed.example");
  Authenticate_SetEnabled(true);
  bool (*hostAuthorize)(const char*) = nullptr;
  const InteropHostOverride* table = Interop_GetHostOverrides();
  for (int32_t index = 0; index < kInteropHostOverrideCount; ++index) {
    if (strcmp(table[index].Name, "WebGet_Authorize") == 0) {
      // The table stores untyped function pointers, so the entry is cast back to the signature
      // WebGet_Authorize has.
      hostAuthorize = reinterpret_cast<bool (*)(const char*)>(table[index].Function);
    }
  }
  ASSERT_NE(hostAuthorize, nullptr);
  EXPECT_TRUE(hostAuthorize("https://allowed.example/x"));
  EXPECT_FALSE(hostAuthorize("https://other.example/x"));
  // After removal the entry is still callable and refuses every URL. Init then builds the policy
  // again so that TearDown has one to remove.
  WebGet_Remove();
  EXPECT_FALSE(hostAuthorize("https://allowed.example/x")) << "without the policy the slot is empty: refused";
  WebGet_Init();
}

// The agent is empty by default. An overlong value is still accepted, but it is cut to
// kWebGetAgentSize - 1 characters so that the terminator fits.
TEST_F(WebGetTest, UserAgents) {
  EXPECT_STREQ(WebGet_GetUserAgent(), "");
  ASSERT_TRUE(WebGet_SetUserAgent("Tarnwell/1.0"));
  EXPECT_STREQ(WebGet_GetUserAgent(), "Tarnwell/1.0");
  std::string tooLong(400, 'u');
  ASSERT_TRUE(WebGet_SetUserAgent(tooLong.c_str()));
  EXPECT_EQ(std::string(WebGet_GetUserAgent()), tooLong.substr(0, kWebGetAgentSize - 1));
}

TEST_F(WebGetTest, SystemAgentIsExpanded) {
  // The policy is rebuilt after the locale is set. The expected agent carries "de_AT.UTF-8" as
  // "de-AT", with the underscore changed to a hyphen and the encoding dropped.
  fstest::ScopedEnvironment locale("LC_ALL", "de_AT.UTF-8");
  WebGet_Remove();
  WebGet_Init();
  // The expected system part comes from expanding the same two keys. The check for '{' makes sure
  // that both keys were replaced.
  char system[kWebGetAgentSize] = "{SystemName} {SystemVersion}";
  ASSERT_TRUE(String_Expand(system, sizeof system, nullptr, nullptr));
  ASSERT_EQ(strchr(system, '{'), nullptr);
  char agent[kWebGetAgentSize];
  ASSERT_TRUE(WebGet_GetSystemAgent(agent, sizeof agent));
  EXPECT_EQ(std::string(agent), "(compatible; " + std::string(system) + "; de-AT)");
  // "(compatible; " is 13 characters, so 14 bytes hold only it and its terminator. The call then
  // reports failure but leaves that prefix in the buffer.
  char small[14];
  EXPECT_FALSE(WebGet_GetSystemAgent(small, sizeof small));
  EXPECT_STREQ(small, "(compatible; ");
}

// Both switches start on, and each setter's new value is read back.
TEST_F(WebGetTest, Switches) {
  EXPECT_TRUE(WebGet_GetConnectionReuse());
  WebGet_SetConnectionReuse(false);
  EXPECT_FALSE(WebGet_GetConnectionReuse());
  bool allow = false;
  ASSERT_TRUE(WebGet_GetAllowAuthentication(&allow));
  EXPECT_TRUE(allow);
  WebGet_SetAllowAuthentication(false);
  WebGet_GetAllowAuthentication(&allow);
  EXPECT_FALSE(allow);
}

// The policy starts with the store the authentication service registers as "app".
TEST_F(WebGetTest, DefaultCertificateStoreIsTheAppStore) {
  // Both lookups hand out a reference, and the test releases each one.
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
  auto* held = static_cast<CertStoreInterfaceStruct*>(WebGet_CertStoreGetDefaultHandle());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held, app);
  CertStoreInterface_Release(&held);
  Authenticate_CertStoreRelease(&app);
}

// Without an "app" entry in the table there is no default store, and the lookup says why.
TEST(WebGetAppStoreTest, TakenFromTheTableByNameOrNoneAndLogged) {
  TestCore_Init();
  void* table = nullptr;
  ASSERT_TRUE(CertStoreTable_Create(&table));
  {
    fstest::LogCapture log;
    // A table with no entries returns null and logs the missing name once. A null table also
    // returns null.
    EXPECT_EQ(webget::AppCertStoreGet(table), nullptr);
    EXPECT_EQ(log.Count("Unable to find certificate store (app)"), 1);
    EXPECT_EQ(webget::AppCertStoreGet(nullptr), nullptr);
  }
  void* store = nullptr;
  ASSERT_TRUE(CertStoreNull_Create(&store));
  // The interface handle is taken before the creation handle is released, so the store stays
  // reachable through "registered".
  CertStoreInterfaceStruct* registered = CertStoreNull_GetInterfaceHandle(store);
  CertStoreNull_Release(&store);
  // The store is registered as "App" and then looked up as "app".
  ASSERT_TRUE(CertStoreTable_Add(table, "App", true, registered));
  fstest::LogCapture log;
  auto* found = static_cast<CertStoreInterfaceStruct*>(webget::AppCertStoreGet(table));
  EXPECT_EQ(found, registered) << "names are compared without regard to case";
  EXPECT_EQ(log.Count("Unable to find certificate store"), 0);
  // "found" and "registered" are two references to the same store, so both are released.
  CertStoreInterface_Release(&found);
  CertStoreInterface_Release(&registered);
  CertStoreTable_Release(&table);
}

// The policy holds its own reference to the default store and hands out new ones; a store set to
// null leaves none (not the "app" store).
TEST_F(WebGetTest, DefaultCertificateStoreHoldsItsOwnReference) {
  // The test drops its own reference as soon as the store is set, so a non-null result below can
  // only come from the reference the policy holds.
  void* store = nullptr;
  ASSERT_TRUE(CertStoreNull_Create(&store));
  CertStoreInterfaceStruct* interface = CertStoreNull_GetInterfaceHandle(store);
  CertStoreNull_Release(&store);
  EXPECT_TRUE(WebGet_CertStoreSetDefaultHandle(interface));
  CertStoreInterface_Release(&interface);
  auto* held = static_cast<CertStoreInterfaceStruct*>(WebGet_CertStoreGetDefaultHandle());
  ASSERT_NE(held, nullptr) << "the policy's reference keeps the store alive";
  CertStoreInterface_Release(&held);
  // Setting null succeeds and clears the default. The getter then returns null instead of falling
  // back to the "app" store.
  EXPECT_TRUE(WebGet_CertStoreSetDefaultHandle(nullptr));
  EXPECT_EQ(WebGet_CertStoreGetDefaultHandle(), nullptr);
}

// MIME lookup works while the policy exists, and it ignores the case of the extension in
// "index.HTML".
TEST_F(WebGetTest, MimeTableLivesWithThePolicy) {
  const char* type = nullptr;
  const char* subtype = nullptr;
  ASSERT_TRUE(MIME_Find("index.HTML", &type, &subtype));
  EXPECT_STREQ(type, "text");
  EXPECT_STREQ(subtype, "html");
  // Removing the policy also removes the MIME table, so MIME_Init can run again; Init then
  // restores the policy for TearDown.
  WebGet_Remove();
  // Built again without an abort: the policy removed its table.
  EXPECT_TRUE(MIME_Init());
  EXPECT_TRUE(MIME_Remove());
  WebGet_Init();
}

struct FilterStep {
  double at;  // seconds after the first report
  uint32_t address;
  int32_t port;
  bool reported;
};

// Each address and port pair is reported at most once an hour, counted from its last report. A:443
// is reported at 0 and again at 3600, stays quiet at 3599.9 and 7199, and is reported again at
// 7200. A:80 is reported at 3601 because its own last report was at 1.
TEST_F(WebGetTest, ErrorFilterReportsEachAddressAndPortOnceAnHour) {
  threadtest::ScopedFakeClock clock;
  const uint32_t kA = 0x0100007f;  // 127.0.0.1 as it sits in memory
  const uint32_t kB = 0x0200007f;
  const FilterStep steps[] = {
      {0, kA, 443, true},
      {1, kA, 443, false},
      {1, kA, 80, true},  // another port
      {1, kB, 443, true},  // another address
      {1800, kA, 443, false},
      {3599.9, kA, 443, false},
      {3600, kA, 443, true},  // an hour after the first report
      {3601, kA, 443, false},
      {3601, kA, 80, true},
      {7199, kA, 443, false},
      {7200, kA, 443, true},
  };
  // The fake clock's current value is the base time. Each step sets an absolute time from it, so
  // the steps must be listed in time order.
  double start = threadtest::g_fakeNow.load();
  for (const FilterStep& step : steps) {
    SCOPED_TRACE(testing::Message() << step.at << " s, port " << step.port);
    threadtest::g_fakeNow = start + step.at;
    EXPECT_EQ(WebGet_ErrorFilter(step.address, step.port), step.reported);
  }
}

// The statistics form nested dictionaries: host, then cache name, then verb, then a count that
// each identical call increases by one.
TEST_F(WebGetTest, XCacheCountsEveryTriple) {
  EXPECT_TRUE(WebGet_XCacheTrack("cdn.example.com", "edge-1", "HIT"));
  EXPECT_TRUE(WebGet_XCacheTrack("cdn.example.com", "edge-1", "HIT"));
  EXPECT_TRUE(WebGet_XCacheTrack("cdn.example.com", "edge-1", "MISS"));
  EXPECT_TRUE(WebGet_XCacheTrack("cdn.example.com", "edge-2", "HIT"));
  EXPECT_TRUE(WebGet_XCacheTrack("other.example", "edge-1", "HIT"));
  void* statistics = nullptr;
  // While the lock is held the caller reads the live dictionary, which must be handed back through
  // the unlock call.
  ASSERT_TRUE(WebGet_XCacheLockDictionaryHandle(&statistics));
  ASSERT_NE(statistics, nullptr);
  // A missing host or cache level leaves the count at 0.
  auto count = [statistics](const char* host, const char* cache, const char* verb) {
    void* hostLevel = nullptr;
    void* cacheLevel = nullptr;
    int32_t value = 0;
    if (Dictionary_GetDictionaryByKey(statistics, host, &hostLevel) &&
        Dictionary_GetDictionaryByKey(hostLevel, cache, &cacheLevel)) {
      Dictionary_GetInt32ByKey(cacheLevel, verb, &value);
    }
    return value;
  };
  EXPECT_EQ(count("cdn.example.com", "edge-1", "HIT"), 2);
  EXPECT_EQ(count("cdn.example.com", "edge-1", "MISS"), 1);
  EXPECT_EQ(count("cdn.example.com", "edge-2", "HIT"), 1);
  EXPECT_EQ(count("other.example", "edge-1", "HIT"), 1);
  int32_t hosts = 0;
  Dictionary_ItemGetCount(statistics, &hosts);
  // The top level holds one entry per distinct host: two hosts here, whatever the number of caches
  // or verbs under each.
  EXPECT_EQ(hosts, 2);
  // Unlocking clears the caller's handle, so the dictionary cannot be used after it has been
  // handed back.
  ASSERT_TRUE(WebGet_XCacheUnlockDictionaryHandle(&statistics));
  EXPECT_EQ(statistics, nullptr);
  EXPECT_TRUE(WebGet_XCacheTrack("other.example", "edge-1", "HIT")) << "the lock was given back";
}

TEST(WebGetCodesTest, ErrorNamesAndTexts) {
  std::set<int32_t> codes;
  // Error codes must be unique. WebGet_TranslateError must return each row's text, which for this
  // table is the error's name.
  for (const WebGetCodeString& row : WebGet_ErrorStringTable) {
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_STREQ(WebGet_TranslateError(row.code), row.text);
  }
  std::set<int32_t> statuses;
  // Status codes must also be unique within their own table.
  for (const WebGetCodeString& row : WebGet_HTTPCodeStringTable) {
    EXPECT_TRUE(statuses.insert(row.code).second) << row.code;
  }
  // Every error but those without a text has a status text.
  for (int32_t code : codes) {
    // Each of these four codes must be missing from the status table, and every other error code
    // must be in it.
    bool withoutText = code == 900 || code == 992 || code == 993 || code == 994;
    EXPECT_NE(statuses.count(code), withoutText ? 1u : 0u) << code;
  }
  // Each code is looked up in both tables. A code that has no row gives "Unknown", as 308, 418, 0
  // and -1 do in the status table and most HTTP codes do in the error table.
  const struct {
    int32_t code;
    const char* name;
    const char* text;
  } cases[] = {
      {404, "Unknown", "Object not found"},
      {987, "JSON", "JSON error"},
      {0, "Unknown", "Unknown"},
      {900, "Custom", "Unknown"},
      {950, "Connect", "Unable to connect"},
      {985, "RedirectLimit", "Exceeded redirection limit"},
      {988, "VCDiff", "Error deflating vcdiff content"},
      {990, "Unknown", "Request incomplete"},
      {991, "Unknown", "Retry"},
      {992, "XML", "Unknown"},
      {994, "Network", "Unknown"},
      {100, "Unknown", "Continue"},
      {206, "Unknown", "Partial content"},
      {307, "Unknown", "Temporary redirect"},
      {308, "Unknown", "Unknown"},
      {416, "Unknown", "Requested range not satisfiable"},
      {418, "Unknown", "Unknown"},
      {505, "Unknown", "HTTP version not supported"},
      {-1, "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(WebGet_TranslateError(c.code), c.name);
    EXPECT_STREQ(WebGet_TranslateHTTPCode(c.code), c.text);
  }
}

TEST(WebGetCodesTest, RequestTypes) {
  // Every row must translate both ways, from code to name and from name back to code.
  for (const WebGetCodeString& row : WebGet_RequestTypeStringTable) {
    EXPECT_STREQ(WebGet_TranslateRequestType(row.code), row.text);
    EXPECT_EQ(WebGet_TranslateRequestTypeString(row.text), row.code);
  }
  const struct {
    const char* name;
    int32_t type;
  } cases[] = {{"post", 2}, {"GET", 1}, {"Connect", 8}, {"PATCH", 0}, {"", 0}, {"Gett", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebGet_TranslateRequestTypeString(c.name), c.type);
  }
  // No row has type 9, so it falls back to "Unknown".
  EXPECT_STREQ(WebGet_TranslateRequestType(9), "Unknown");
}

using WebGetDeathTest = WebGetTest;

TEST_F(WebGetDeathTest, SecondInitialisationAborts) {
  // SetUp has already initialised the policy, so calling Init again must abort with this assertion
  // text.
  EXPECT_DEATH(WebGet_Init(), "Assertion failed \\(!g_webget\\) WebGet already initialized");
}

// Without Init, the setters refuse and the getters give empty answers, except for two.
// GetAllowAuthentication succeeds but reports false, and the default store falls back to "app".
TEST(WebGetWithoutPolicyTest, SettingsAnswerAsForNoPolicy) {
  TestCore_Init();
  EXPECT_FALSE(WebGet_SetUserAgent("x"));
  EXPECT_STREQ(WebGet_GetUserAgent(), "");
  char agent[16] = "unchanged";
  EXPECT_FALSE(WebGet_GetSystemAgent(agent, sizeof agent));
  EXPECT_STREQ(agent, "");
  EXPECT_FALSE(WebGet_CertStoreSetDefaultHandle(nullptr));
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
  auto* fallback = static_cast<CertStoreInterfaceStruct*>(WebGet_CertStoreGetDefaultHandle());
  EXPECT_EQ(fallback, app) << "without the policy the \"app\" store answers";
  if (fallback != nullptr) CertStoreInterface_Release(&fallback);
  Authenticate_CertStoreRelease(&app);
  bool allow = true;
  EXPECT_TRUE(WebGet_GetAllowAuthentication(&allow));
  EXPECT_FALSE(allow);
  EXPECT_FALSE(WebGet_ErrorFilter(0x0100007f, 80));
}

// Unlike the calls above, these abort when there is no policy object.
TEST(WebGetWithoutPolicyDeathTest, ProgrammingErrors) {
  TestCore_Init();
  char id[64];
  void* statistics = nullptr;
  EXPECT_DEATH(WebGet_SetConnectionReuse(false), "Pointer is NULL");
  EXPECT_DEATH(WebGet_GetConnectionReuse(), "Pointer is NULL");
  EXPECT_DEATH(WebGet_GetInstanceId(id, sizeof id), "Pointer is NULL");
  EXPECT_DEATH(WebGet_Remove(), "Pointer is NULL");
  EXPECT_DEATH(WebGet_SetAllowAuthentication(false), "Pointer is NULL");
  EXPECT_DEATH(WebGet_XCacheTrack("h", "c", "GET"), "Pointer is NULL");
  EXPECT_DEATH(WebGet_XCacheLockDictionaryHandle(&statistics), "Pointer is NULL");
  EXPECT_DEATH(WebGet_IsWhitelisted("h"), "Pointer is NULL");
}

TEST(WebGetWithoutPolicyDeathTest, AuthorizeNeedsTheObject) {
  TestCore_Init();
  EXPECT_DEATH(WebGet_Authorize("https://a/"), "Pointer is NULL");
  EXPECT_DEATH(WebGet_WhitelistAdd("a"), "Pointer is NULL");
  // The override is asked before the object is needed, so it answers even when there is no policy.
  WebGet_AuthorizeOverride(AllowAll);
  EXPECT_TRUE(WebGet_Authorize("https://a/")) << "an override answers even without the object";
  WebGet_AuthorizeOverride(nullptr);
}

}  // namespace
