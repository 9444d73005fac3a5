// The workflow application's configuration and trust: the defaults, applying a document (macros,
// allow-list, key and thumbprint stores, store uses, redirect rules, pool limits, TLS minimum, cache
// stores), trust settings only from authenticated documents, and JWS checks against named stores.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-share.h"

namespace {

using enginetest::Json;

// Used as the single entry of each thumbprint store in the documents below; the existing note
// gives its decoded length.
constexpr char kThumbprint[] = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";  // 32 bytes
// Raw HS256 key handed to SignHS256; the tests expect signatures made with it to verify against
// kSecretBase64, and signatures made with any other secret to fail.
constexpr char kSecret[] = "config-signing-secret";
constexpr char kSecretBase64[] = "Y28bKsuySEOhM85hvmebs2KczhW3";

// Each test starts from a fresh minimal application with authentication checking on, and ends with
// every floor removed in the reverse order of SetUp.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    Authenticate_SetEnabled(true);
    // The TLS minimum is process-wide and some tests change it, so it is saved here and put back
    // in TearDown.
    TLS_VersionGetMin(&savedTls_);
  }
  void TearDown() override {
    TLS_VersionSetMin(savedTls_);
    // The trust test switches checking off between its cases, so it is switched back on before
    // removal.
    Authenticate_SetEnabled(true);
    WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
    WebGet_Remove();
    Meter_Remove();
    enginetest::Drain();
  }
  // Loads a JSON document as configuration, trusted by default. Because the ASSERT sits in a void
  // helper, a failed load ends only this helper and not the calling test.
  static void Apply(const char* json, bool authenticated = true) {
    Json document(json);
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(document.get(), authenticated));
  }
  // Expands "{name}" through the application's macro expansion into a 256-byte buffer. The
  // expansion's result is not checked, so a failed expansion returns whatever the buffer holds,
  // which starts empty.
  static std::string Macro(const char* name) {
    char value[256] = "";
    std::string text = std::string("{") + name + "}";
    WorkflowApp_ExpandString(text.c_str(), value, sizeof(value));
    return value;
  }
  // Looks up a named store in a certificate store table. The handle is released whether or not the
  // name was found; on a miss the pointer is still null.
  static bool InTable(void* table, const char* name) {
    CertStoreInterfaceStruct* store = nullptr;
    bool found = CertStoreTable_GetInterfaceHandle(table, name, &store);
    CertStoreTable_ReleaseInterfaceHandle(&store);
    return found;
  }

  interoptest::ScopedServices services_;
  // The TLS minimum in force before the test, restored by TearDown.
  int32_t savedTls_ = 0;
};

// ---- Defaults --------------------------------------------------------------------------------------

struct DefaultCase {
  const char* path;
  DictionaryType type;
  const char* text;  // the text the item keeps
};

// A null text means only the item's type is checked; the three weights are compared as numbers
// after the loop. 33554432 is 32 × 1024 × 1024.
constexpr DefaultCase kDefaults[] = {
    {"localStorage", kDictionaryTypeString, "{userAppData}Tarnwell{pathSlash}"},
    {"requiresElevated", kDictionaryTypeBoolean, "false"},
    {"alias.limitSize", kDictionaryTypeInt64, "33554432"},
    {"catalog.limitSize", kDictionaryTypeInt64, "33554432"},
    {"metafile.limitSize", kDictionaryTypeInt64, "33554432"},
    {"storage.requests", kDictionaryTypeInt64, "8"},
    {"storage.deltaFormat", kDictionaryTypeString, "{sourceInfoHash}/{targetDigest}.tarndelta"},
    {"storage.pieceFormat", kDictionaryTypeString, "{targetInfoHash}/{targetDigest}.tarnpiece"},
    {"storage.partialExtension", kDictionaryTypeString, ".tarnpartial"},
    {"storage.fileCompletes", kDictionaryTypeInt64, "10"},
    {"storage.lockDirectory", kDictionaryTypeString, "{moduleDirectory}_lock{pathSlash}"},
    {"storage.deltaCacheSize", kDictionaryTypeInt64, "33554432"},
    {"storage.skipTimestamp", kDictionaryTypeBoolean, "false"},
    {"storage.skipAttributes", kDictionaryTypeBoolean, "false"},
    {"storage.selfUpdate", kDictionaryTypeBoolean, "false"},
    {"storage.systemBuffer", kDictionaryTypeBoolean, "true"},
    {"repository.copyWeight", kDictionaryTypeFloat64, nullptr},
    {"repository.applyWeight", kDictionaryTypeFloat64, nullptr},
    {"repository.cleanWeight", kDictionaryTypeFloat64, nullptr},
    {"tls1.versionMin", kDictionaryTypeString, "1.0"},
    {"alias.webGetCacheMinAge", kDictionaryTypeInt64, "60"},
    {"workflow.webGetCacheMinAge", kDictionaryTypeInt64, "60"},
    {"webGetPool.maxHosts", kDictionaryTypeInt64, "5"},
    {"webGetPool.maxHostConnections", kDictionaryTypeInt64, "6"},
};

// Every default path must exist with its type, and GetConfig must return its text rather than the
// "missing" fallback.
TEST_F(ConfigTest, DefaultsAreEveryKeyWithItsValue) {
  void* config = nullptr;
  ASSERT_TRUE(WorkflowApp_GetConfigHandle(&config));
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.path);
    void* holder = nullptr;
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemFindByPath(config, c.path, &holder, &item));
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(holder, item, &type);
    EXPECT_EQ(type, c.type);
    if (c.text != nullptr) {
      char text[128] = "";
      ASSERT_TRUE(WorkflowApp_GetConfig(c.path, "missing", text, sizeof(text)));
      EXPECT_STREQ(text, c.text);
    }
  }
  // The weights are single-precision numbers widened, not the decimal values.
  struct Weight {
    const char* path;
    double value;
  };
  // For example, 0.800000011920929 is the single-precision 0.8 widened to double.
  for (const Weight& weight : {Weight{"repository.copyWeight", 0.800000011920929},
                               Weight{"repository.applyWeight", 0.11999999731779099},
                               Weight{"repository.cleanWeight", 0.07999999821186066}}) {
    double value = 0;
    ASSERT_TRUE(Dictionary_GetFloat64ByPath(config, weight.path, &value));
    EXPECT_EQ(value, weight.value) << weight.path;
  }
  // The copy weight differs from the double 0.8, so it was stored as a float and then widened, not
  // parsed from a decimal.
  double copyWeight = 0;
  Dictionary_GetFloat64ByPath(config, "repository.copyWeight", &copyWeight);
  EXPECT_NE(copyWeight, 0.8);
  // The 24 paths fold into 10 top-level items: localStorage, requiresElevated, alias, catalog,
  // metafile, storage, repository, tls1, workflow and webGetPool.
  int32_t keyCount = 0;
  Dictionary_ItemGetCount(config, &keyCount);
  EXPECT_EQ(keyCount, 10);  // the top-level keys and groups the defaults make
}

// An absent path still returns true, with the fallback copied out. localStorage holds a string, so
// the boolean read keeps the default that was passed in.
TEST_F(ConfigTest, GetConfigFallsBackToTheDefaultAndReadsBooleans) {
  char text[32] = "";
  ASSERT_TRUE(WorkflowApp_GetConfig("no.such.key", "fallback", text, sizeof(text)));
  EXPECT_STREQ(text, "fallback");
  bool value = false;
  ASSERT_TRUE(WorkflowApp_GetConfigBoolean("storage.systemBuffer", false, &value));
  EXPECT_TRUE(value);
  ASSERT_TRUE(WorkflowApp_GetConfigBoolean("localStorage", true, &value));
  EXPECT_TRUE(value);  // no boolean: the default stays
}

// ---- Applying a document ---------------------------------------------------------------------------

TEST_F(ConfigTest, MacrosAreNamedAfterTheLastDot) {
  // "a.b" registers the macro "b", the name after the last dot. The empty localStorage makes the
  // "#localStorage" macro expand to nothing.
  Apply(R"({"macros": {"a.b": "dotted", "plain": "value"}, "localStorage": ""})");
  EXPECT_EQ(Macro("b"), "dotted");
  EXPECT_EQ(Macro("plain"), "value");
  EXPECT_EQ(Macro("#localStorage"), "");
  // "/tmp/tarnwell//data" comes back as "/tmp/tarnwell/data/": the doubled slash is collapsed and
  // a trailing slash is added.
  Apply(R"({"localStorage": "/tmp/tarnwell//data"})");
  EXPECT_EQ(Macro("#localStorage"), "/tmp/tarnwell/data/");
  // The appversion macro does not come from either document.
  EXPECT_EQ(Macro("appversion"), "7.1.46");
}

// One array string holds two comma-separated URLs; each host is allowed with its scheme, port and
// path stripped.
TEST_F(ConfigTest, HostnamesJoinTheAllowListWithoutTheirPorts) {
  EXPECT_FALSE(WebGet_IsWhitelisted("allowed.test"));
  Apply(R"({"hostnameWhitelist": ["http://allowed.test:8443/path,https://second.test"]})");
  EXPECT_TRUE(WebGet_IsWhitelisted("allowed.test"));
  EXPECT_TRUE(WebGet_IsWhitelisted("second.test"));
}

TEST_F(ConfigTest, StoresAndTheirUsesComeFromTheDocument) {
  // The interop store is read before the document is applied, so the handle can be compared
  // afterwards.
  CertStoreInterfaceStruct* interopBefore = WorkflowApp_InteropGetCertStore();
  // "notADictionary" has a string value instead of a thumbprint dictionary and must not become a
  // store. The "interop" and "app" uses both point at "pinned".
  std::string document = std::string(R"({"keyStores": {"signing": [")") + kSecretBase64 +
                         R"("]}, "thumbprintStores": {"pinned": {"server": ")" + kThumbprint +
                         R"("}, "notADictionary": "x"}, "certificateStores": {"interop": ["pinned"], "app": ["pinned"]}})";
  Apply(document.c_str());
  EXPECT_TRUE(InTable(Authenticate_GetKeyStoreTableHandle(), "signing"));
  EXPECT_TRUE(InTable(Authenticate_GetCertStoreTableHandle(), "pinned"));
  EXPECT_FALSE(InTable(Authenticate_GetCertStoreTableHandle(), "notADictionary"));
  CertStoreInterfaceStruct* interopAfter = WorkflowApp_InteropGetCertStore();
  // Naming a store for the "interop" use replaces the interop certificate store handle. Both
  // handles are released below.
  EXPECT_NE(interopAfter, interopBefore);
  WorkflowApp_InteropReleaseCertStore(&interopAfter);
  WorkflowApp_InteropReleaseCertStore(&interopBefore);
  // Removing a store that the document added succeeds.
  EXPECT_TRUE(WorkflowApp_KeyStoreRemove("signing"));
  // "***" is not valid base64, so adding fails and no entry is left in the table.
  EXPECT_FALSE(WorkflowApp_KeyStoreAdd("broken", "***"));
  EXPECT_FALSE(InTable(Authenticate_GetKeyStoreTableHandle(), "broken"));
}

// checking is the authentication switch, authenticated is the flag passed to the loader, and taken
// says whether the trust settings should be applied.
struct TrustCase {
  const char* label;
  bool checking;
  bool authenticated;
  bool taken;
};

// Trust settings are refused only when checking is on and the document did not authenticate.
constexpr TrustCase kTrustCases[] = {
    {"authenticated document", true, true, true},
    {"document that did not authenticate", true, false, false},
    {"checking switched off", false, false, true},
};

TEST_F(ConfigTest, TrustSettingsOnlyFromAuthenticatedDocuments) {
  for (const TrustCase& c : kTrustCases) {
    SCOPED_TRACE(c.label);
    Authenticate_SetEnabled(c.checking);
    // Stores left by the previous case are removed first, so each case sees only its own document.
    WorkflowApp_KeyStoreRemove("k");
    WorkflowApp_CertStoreRemove("t");
    std::string document = std::string(R"({"keyStores": {"k": [")") + kSecretBase64 +
                           R"("]}, "thumbprintStores": {"t": {"a": ")" + kThumbprint +
                           R"("}}, "macros": {"m": "applied"}})";
    Json parsed(document.c_str());
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(parsed.get(), c.authenticated));
    EXPECT_EQ(InTable(Authenticate_GetKeyStoreTableHandle(), "k"), c.taken);
    void* config = nullptr;
    WorkflowApp_GetConfigHandle(&config);
    // A refused document does not even leave its keyStores key in the stored configuration.
    EXPECT_EQ(Dictionary_ContainsKey(config, "keyStores"), c.taken);
    EXPECT_EQ(Macro("m"), "applied");  // the rest of the document is applied either way
    // Checking is switched back on and both trust keys are stripped, so the next case starts with
    // neither.
    Authenticate_SetEnabled(true);
    Dictionary_RemoveByKey(config, "keyStores");
    Dictionary_RemoveByKey(config, "thumbprintStores");
  }
}

TEST_F(ConfigTest, RedirectRulesComeFromTheGivenDocumentOnly) {
  // The rule named "moved" captures the path, and $1 carries it into the new host.
  const char* withRule =
      R"({"webGet": {"redirect": {"moved": {"pattern": "^http://old\\.test/(.*)$", "replacement": "http://new.test/$1", "mutable": true}}}})";
  Apply(withRule);
  char url[256] = "http://old.test/file";
  // Redirect rewrites the buffer in place.
  ASSERT_TRUE(WebGet_Redirect(0, url, sizeof(url)));
  EXPECT_STREQ(url, "http://new.test/file");
  // The rule changes at run time (as a page script may change it); a later document without rules
  // must not put the configured one back.
  ASSERT_TRUE(WebGet_RedirectAdd("moved", 0, true, "^http://old\\.test/(.*)$", "http://changed.test/$1", 0, 0));
  // This document has a webGet group but no redirect; its user agent is applied while the rule
  // added at run time stays.
  Apply(R"({"webGet": {"userAgent": "Agent/1"}})");
  EXPECT_STREQ(WebGet_GetUserAgent(), "Agent/1");
  // The earlier redirect overwrote the buffer, so the original URL is copied back in.
  String_CopyLength(url, "http://old.test/file", sizeof(url));
  ASSERT_TRUE(WebGet_Redirect(0, url, sizeof(url)));
  EXPECT_STREQ(url, "http://changed.test/file");
  // The rule is removed so that it cannot reach later tests.
  WebGet_RedirectRemove("moved");
}

TEST_F(ConfigTest, TlsMinimumTakesOnlyVersionsItKnows) {
  struct Case {
    const char* version;
    int32_t expected;
  };
  // The cases run in order. "1.2" sets 1.2; "1.3" and "" are unknown versions and leave the
  // minimum at 1.2; "1.1" then lowers it to 1.1.
  const Case cases[] = {{"1.2", kTLSVersion12}, {"1.3", kTLSVersion12}, {"", kTLSVersion12}, {"1.1", kTLSVersion11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string document = std::string(R"({"tls1": {"versionMin": ")") + c.version + R"("}})";
    Apply(document.c_str());
    int32_t version = 0;
    TLS_VersionGetMin(&version);
    EXPECT_EQ(version, c.expected);
  }
}

TEST_F(ConfigTest, CacheStoresFollowTheirMinimumAges) {
  // With age 0, alias gets no store, while workflow keeps a store whose minimum age is 0.
  Apply(R"({"alias": {"webGetCacheMinAge": 0}, "workflow": {"webGetCacheMinAge": 0}})");
  EXPECT_EQ(WebCache_GetStore("alias"), nullptr);
  void* workflow = WebCache_GetStore("workflow");
  ASSERT_NE(workflow, nullptr);
  EXPECT_EQ(WebCacheStore_GetMinAge(workflow), 0);
  // An age of 90 creates the alias store; -5 leaves the workflow store at 0.
  Apply(R"({"alias": {"webGetCacheMinAge": 90}, "workflow": {"webGetCacheMinAge": -5}})");
  void* alias = WebCache_GetStore("alias");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(WebCacheStore_GetMinAge(alias), 90);
  EXPECT_EQ(WebCacheStore_GetMinAge(workflow), 0);  // a negative age sets none
  // Both handles returned by GetStore are released. The first alias lookup was null, so there is
  // nothing to release for it.
  WebCacheStore_Release(&alias);
  WebCacheStore_Release(&workflow);
}

TEST_F(ConfigTest, ValueChangesAreAnnouncedAndPassedToInteropModules) {
  // The first value is applied and its announcement drained before the observer is added, so only
  // the change from one to two is recorded.
  Apply(R"({"custom": "one"})");
  enginetest::Drain();
  std::vector<std::string> changes;
  auto record = [](void* user, const char*, const char*, const char*, void* info) {
    static_cast<std::vector<std::string>*>(user)->push_back(enginetest::ToJson(info));
    return true;
  };
  // The observer is keyed on &changes and record; removal passes the same pair.
  NotificationCenter_AddObserver("Config", "OptionChanged", &changes, record);
  Apply(R"({"custom": "two"})");
  enginetest::Drain();
  NotificationCenter_RemoveObserver("Config", "OptionChanged", &changes, record);
  // One changed key gives exactly one announcement, carrying the key and its new value.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], R"({"key":"custom","value":"two"})");
}

// ---- Signatures ---------------------------------------------------------------------------------------

std::string SignHS256(const char* payloadJson, const char* key) {
  // Wraps the payload dictionary in a JSON object and encodes it as HS256 with the raw key bytes
  // into a 4096-byte zeroed buffer, then trims at the first NUL. If encoding writes nothing, the
  // result is empty, which the first signing test asserts against.
  Json payload(payloadJson);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, payload.get());
  std::string text(4096, '\0');
  JWS_KeyEncode(json, nullptr, kJWSAlgorithmHS256, key, static_cast<int32_t>(strlen(key)), text.data(),
                static_cast<int32_t>(text.size()));
  JSON_Release(&json);
  text.resize(strlen(text.c_str()));
  return text;
}

TEST_F(ConfigTest, JwsChecksAgainstKeysAndNamedKeyStores) {
  std::string signature = SignHS256(R"({"a": 1})", kSecret);
  ASSERT_FALSE(signature.empty());
  std::string forged = SignHS256(R"({"a": 1})", "another-secret-value");
  // The verifier takes the key in base64 form; a signature made with another secret, or a key that
  // cannot be decoded, fails.
  EXPECT_TRUE(WorkflowApp_JwsVerifyKey(signature.c_str(), kSecretBase64));
  EXPECT_FALSE(WorkflowApp_JwsVerifyKey(forged.c_str(), kSecretBase64));
  EXPECT_FALSE(WorkflowApp_JwsVerifyKey(signature.c_str(), "***"));
  ASSERT_TRUE(WorkflowApp_KeyStoreAdd("signing", kSecretBase64));
  EXPECT_TRUE(WorkflowApp_JwsVerifyKeyStore(signature.c_str(), "signing"));
  interoptest::LogCapture log;
  // In a comma-separated list, an unknown store is logged once and skipped, and "signing" still
  // verifies.
  EXPECT_TRUE(WorkflowApp_JwsVerifyKeyStore(signature.c_str(), "unknown,signing"));
  EXPECT_EQ(log.Count("Unable to find certificate store (unknown)"), 1);
  // With no store found at all, the check fails.
  EXPECT_FALSE(WorkflowApp_JwsVerifyKeyStore(signature.c_str(), "unknown"));
  EXPECT_FALSE(WorkflowApp_JwsVerifyKeyStore(forged.c_str(), "signing"));
}

TEST_F(ConfigTest, SignedConfigurationIsAppliedAsAuthenticated) {
  // A key store registered where configuration signatures are looked up.
  void* key = nullptr;
  CertStoreKey_Create(&key);
  ASSERT_TRUE(CertStoreKey_Decode(key, kSecretBase64));
  CertStoreInterfaceStruct* keyInterface = CertStoreKey_GetInterfaceHandle(key);
  CertStoreTable_Add(Authenticate_GetCertStoreTableHandle(), "config", true, keyInterface);
  CertStoreInterface_Release(&keyInterface);
  CertStoreKey_Release(&key);

  std::string payload = std::string(R"({"keyStores": {"fromSigned": [")") + kSecretBase64 + R"("]}})";
  std::string forged = SignHS256(payload.c_str(), "another-secret-value");
  // A forged signature is rejected, and nothing from its payload is applied.
  EXPECT_FALSE(WorkflowApp_LoadConfigFromJws(forged.c_str(), "config"));
  EXPECT_FALSE(InTable(Authenticate_GetKeyStoreTableHandle(), "fromSigned"));
  std::string signature = SignHS256(payload.c_str(), kSecret);
  // The valid signature is applied as authenticated, so its key store, a trust setting, is taken.
  EXPECT_TRUE(WorkflowApp_LoadConfigFromJws(signature.c_str(), "config"));
  EXPECT_TRUE(InTable(Authenticate_GetKeyStoreTableHandle(), "fromSigned"));
  // The store is removed so that it cannot reach later tests.
  WorkflowApp_CertStoreRemove("config");
}

}  // namespace
