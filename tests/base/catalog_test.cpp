// The catalog document over loopback HTTP: its address rules, the delta catalog and its fallback to
// the full catalog when the delta is not there, the required members, and the release
// configuration trimmed to the keys a release may set.
#include "base/catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/base/catalog-test-support.h"
#include "tests/engine/json-text.h"
#include "web/asynchttp.h"
#include "web/webget.h"

namespace {

using basetest::FlushUntil;

// A configuration as compact JSON; the writer gives nothing for an empty one.
std::string ConfigText(void* config) {
  std::string text = enginetest::ToJson(config);
  // An empty config therefore compares as "{}", which is what a filter case expects once every key
  // it had has been dropped.
  return text.empty() ? "{}" : text;
}

// Each test gets a fresh catalog that logs into TestLoggedLines, so the WARNING counts in
// ConfigKeepsOnlyWhatAReleaseMaySet see only this test's lines.
class CatalogTest : public basetest::DocumentServerTest {
 protected:
  void SetUp() override {
    DocumentServerTest::SetUp();
    ASSERT_TRUE(Catalog_Create(&catalog_));
    // Cleared before the callback is set, so no line from an earlier test is counted.
    TestLoggedLines().clear();
    Catalog_SetLogCallback(catalog_, nullptr, TestCollectLogLine);
  }
  void TearDown() override {
    Catalog_Release(&catalog_);
    DocumentServerTest::TearDown();
  }
  // The code starts at -1, so if Catalog_GetLastError wrote nothing the caller would see -1 rather
  // than a success.
  int32_t Wait() {
    // A load is over only when it is complete and the catalog is no longer alive; if FlushUntil
    // gives up, the EXPECT fails but the code is still read and returned.
    EXPECT_TRUE(FlushUntil([this] { return Catalog_IsLoadComplete(catalog_) && !Catalog_IsAlive(catalog_); }));
    int32_t code = -1;
    int32_t extended = -1;
    Catalog_GetLastError(catalog_, &code, &extended);
    return code;
  }
  int32_t Load(const std::string& url) {
    EXPECT_TRUE(Catalog_Load(catalog_, url.c_str(), false));
    return Wait();
  }
  std::string Id() {
    // Preset to "unchanged"; the failure rows expect "", which shows that Catalog_GetId clears the
    // buffer instead of leaving it as it was.
    char id[134] = "unchanged";
    Catalog_GetId(catalog_, id, sizeof id);
    return id;
  }
  std::string Config() {
    void* config = nullptr;
    // "-" means no config handle at all, which is kept apart from "{}" for a config that is
    // present but empty.
    if (!Catalog_GetConfigHandle(catalog_, &config)) return "-";
    return ConfigText(config);
  }

  void* catalog_ = nullptr;
};

// deltaFlag is set on the catalog before the build; result, url and delta are what
// Catalog_BuildUrl should return and write.
struct AddressCase {
  const char* label;
  const char* base;
  const char* remote;
  const char* local;
  bool deltaFlag;
  bool result;
  const char* url;
  bool delta;
};

constexpr AddressCase kAddressCases[] = {
    {"delta from a base with a slash", "http://h/c/", "R2", "L1", true, true, "http://h/c/R2/L1/catalog.json", true},
    {"slash added", "http://h/c", "R2", "L1", true, true, "http://h/c/R2/L1/catalog.json", true},
    {"delta flag off", "http://h/c/", "R2", "L1", false, true, "http://h/c/R2/catalog.json", false},
    {"no local id", "http://h/c/", "R2", "", true, true, "http://h/c/R2/catalog.json", false},
    {"local id equal in another case", "http://h/c/", "abC", "ABc", true, true, "http://h/c/abC/catalog.json", false},
    {"a .json base is the catalog itself", "http://h/c/main.json", "", "L1", true, true, "http://h/c/main.json",
     false},
    {"in capitals too", "http://h/c/MAIN.JSON", "R2", "L1", true, true, "http://h/c/MAIN.JSON", false},
    {"remote id required", "http://h/c/", "", "L1", true, false, "", false},
};

TEST_F(CatalogTest, AddressRules) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.label);
    Catalog_SetDelta(catalog_, c.deltaFlag);
    char url[256] = "unchanged";
    // Preset to the opposite of the expected value, so a passing check proves that BuildUrl wrote
    // the flag.
    bool delta = !c.delta;
    EXPECT_EQ(Catalog_BuildUrl(catalog_, c.base, c.remote, c.local, url, sizeof url, &delta), c.result);
    EXPECT_STREQ(url, c.url);
    EXPECT_EQ(delta, c.delta);
  }
  // An address that does not fit is refused whole.
  char small[16] = "unchanged";
  bool delta = true;
  EXPECT_FALSE(Catalog_BuildUrl(catalog_, "http://h/c/", "R2", "L1", small, sizeof small, &delta));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(delta);
}

// The owner's error rule for catalogs: a missing delta falls back at once (answer 5), anything
// else is retried later.
int32_t FallBackOrRetry(void* catalog, void* user, int32_t, int32_t, int32_t code, int32_t extended, double* resume) {
  // Records every error code the catalog reports, in order.
  static_cast<std::vector<int32_t>*>(user)->push_back(code);
  // A missing delta gives up at once, so this load ends with the error and the catalog itself
  // switches to the full address.
  if (Catalog_FallBackFromDelta(catalog, code, extended)) return kAsyncHTTPDecisionGiveUp;
  *resume = 1e12;
  return kAsyncHTTPDecisionRetry;
}

TEST_F(CatalogTest, MissingDeltaFallsBackToTheFullCatalog) {
  Serve("rel/R2/catalog.json", R"({"id":"R2","metafile":"full.json","config":{}})");
  std::vector<int32_t> errors;
  Catalog_SetErrorCallback(catalog_, &errors, FallBackOrRetry);
  std::string base = Url("rel/");
  ASSERT_TRUE(Catalog_LoadFromBase(catalog_, base.c_str(), "R2", "L1", false));
  EXPECT_TRUE(Catalog_GetDelta(catalog_));
  EXPECT_FALSE(Catalog_GetReportError(catalog_));
  EXPECT_EQ(Wait(), 404);
  EXPECT_TRUE(Catalog_IsMissing(catalog_));
  EXPECT_FALSE(Catalog_IsOk(catalog_));
  EXPECT_FALSE(Catalog_GetDelta(catalog_));
  int32_t count = -1;
  Catalog_GetErrorCount(catalog_, &count);
  // The fallback is not counted as an error, unlike the single counted failure in
  // OtherFailuresDoNotFallBack.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(errors, std::vector<int32_t>{404});
  // The next load takes the full catalog, with connection errors reported.
  ASSERT_TRUE(Catalog_LoadFromBase(catalog_, base.c_str(), "R2", "L1", false));
  EXPECT_FALSE(Catalog_GetDelta(catalog_));
  EXPECT_TRUE(Catalog_GetReportError(catalog_));
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Id(), "R2");
  char metafile[64] = "";
  EXPECT_TRUE(Catalog_GetMetaFile(catalog_, metafile, sizeof metafile));
  EXPECT_STREQ(metafile, "full.json");
  // A reset sets the delta flag again for the next refresh.
  Catalog_Reset(catalog_);
  EXPECT_TRUE(Catalog_GetDelta(catalog_));
}

TEST_F(CatalogTest, PresentDeltaIsLoaded) {
  Serve("both/R2/catalog.json", R"({"id":"R2","metafile":"full.json"})");
  Serve("both/R2/L1/catalog.json", R"({"id":"R2","metafile":"delta-from-L1.json"})");
  std::vector<int32_t> errors;
  Catalog_SetErrorCallback(catalog_, &errors, FallBackOrRetry);
  // The base has no trailing slash, so by the address rules one is added before
  // "R2/L1/catalog.json".
  ASSERT_TRUE(Catalog_LoadFromBase(catalog_, Url("both").c_str(), "R2", "L1", false));
  EXPECT_EQ(Wait(), 0);
  char metafile[64] = "";
  EXPECT_TRUE(Catalog_GetMetaFile(catalog_, metafile, sizeof metafile));
  EXPECT_STREQ(metafile, "delta-from-L1.json");
  EXPECT_TRUE(errors.empty());
}

// Only a missing delta falls back: a missing full catalog, or another failure of the delta, is
// the owner's general rule (here: retry later, count and resume time move).
TEST_F(CatalogTest, OtherFailuresDoNotFallBack) {
  std::vector<int32_t> errors;
  Catalog_SetErrorCallback(catalog_, &errors, FallBackOrRetry);
  // With delta off the first address is the full catalog, which is not served, so the 404 takes
  // the owner's general rule.
  Catalog_SetDelta(catalog_, false);
  ASSERT_TRUE(Catalog_LoadFromBase(catalog_, Url("none/").c_str(), "R9", "L1", false));
  // The callback answered retry, so the wait is on IsAlive alone rather than on Wait()'s completed
  // load.
  ASSERT_TRUE(FlushUntil([this] { return !Catalog_IsAlive(catalog_); }));
  int32_t count = -1;
  Catalog_GetErrorCount(catalog_, &count);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(Catalog_IsOk(catalog_));
  EXPECT_EQ(errors, std::vector<int32_t>{404});
  // A 500 is not a missing delta, so no fallback is offered.
  EXPECT_FALSE(Catalog_FallBackFromDelta(catalog_, 500, 0));
}

// code is Load's result; id is "" and config is "-" when the document was refused or carried no
// usable config.
struct MemberCase {
  const char* label;
  const char* document;
  int32_t code;
  const char* id;
  const char* config;
};

// The broken JSON row closes one brace fewer than it opens; its result is kWebGetErrorJSON, not
// the member error.
constexpr MemberCase kMemberCases[] = {
    {"both members and a config", R"({"id":"a1","metafile":"m","config":{"requests":4}})", 0, "a1",
     R"({"requests":4})"},
    {"no config loads fine", R"({"id":"a1","metafile":"m"})", 0, "a1", "-"},
    {"id missing", R"({"metafile":"m","config":{}})", kWebGetErrorInvalidContent, "", "-"},
    {"metafile missing", R"({"id":"a1","config":{}})", kWebGetErrorInvalidContent, "", "-"},
    {"id not a string", R"({"id":7,"metafile":"m"})", kWebGetErrorInvalidContent, "", "-"},
    {"config not an object is dropped", R"({"id":"a1","metafile":"m","config":"local"})", 0, "a1", "-"},
    {"broken JSON offers nothing", R"({"id":"a1","metafile":"m","config":{"local":{"path":"/"}})", kWebGetErrorJSON,
     "", "-"},
};

TEST_F(CatalogTest, RequiredMembers) {
  int documents = 0;
  for (const MemberCase& c : kMemberCases) {
    SCOPED_TRACE(c.label);
    // Each case is served under its own file name, so no two loads share an address.
    EXPECT_EQ(Load(Serve("member" + std::to_string(documents++) + ".json", c.document)), c.code);
    EXPECT_EQ(Id(), c.id);
    EXPECT_EQ(Config(), c.config);
    void* data = nullptr;
    // The data dictionary is offered only after a load that succeeded.
    EXPECT_EQ(Catalog_GetDataDictionary(catalog_, &data), c.code == 0);
  }
}

// While a load runs, a second Load is refused and the getters fail, clearing their outputs; config
// is preset non-null to show that it is reset.
TEST_F(CatalogTest, NothingWhileLoading) {
  std::string url = Serve("loading.json", R"({"id":"a1","metafile":"m","config":{}})");
  ASSERT_TRUE(Catalog_Load(catalog_, url.c_str(), false));
  EXPECT_TRUE(Catalog_IsAlive(catalog_));
  EXPECT_FALSE(Catalog_Load(catalog_, url.c_str(), false));
  char id[16] = "unchanged";
  EXPECT_FALSE(Catalog_GetId(catalog_, id, sizeof id));
  EXPECT_STREQ(id, "");
  void* config = reinterpret_cast<void*>(1);
  EXPECT_FALSE(Catalog_GetConfigHandle(catalog_, &config));
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Id(), "a1");
}

// The owner's build callback sees the parsed document first and may change it; a key it adds to
// "config" is still trimmed.
TEST_F(CatalogTest, BuildCallbackRunsBeforeTheMembersAreRead) {
  // The served document lacks "metafile", which would fail as in kMemberCases; the callback adds
  // it first, and the keys it adds to "config" pass through the same trimming, which keeps
  // autoMask and drops metafile.
  Catalog_SetBuildCallback(catalog_, nullptr, [](void*, void*, void* dictionary) {
    void* document = nullptr;
    // The parsed document sits under a root entry, so the callback steps past that root before
    // editing.
    Dictionary_SkipRoot(dictionary, &document);
    Dictionary_SetStringByKey(document, "metafile", "added-by-owner.json");
    void* config = nullptr;
    Dictionary_GetDictionaryByKey(document, "config", &config);
    Dictionary_SetStringByKey(config, "metafile", "/etc/passwd");
    Dictionary_SetBooleanByKey(config, "autoMask", false);
  });
  EXPECT_EQ(Load(Serve("build.json", R"({"id":"a1","config":{}})")), 0);
  char metafile[64] = "";
  EXPECT_TRUE(Catalog_GetMetaFile(catalog_, metafile, sizeof metafile));
  EXPECT_STREQ(metafile, "added-by-owner.json");
  EXPECT_EQ(Config(), R"({"autoMask":false})");
}

// What a release may set survives; everything that would move where files are written or erased
// goes, each with a WARNING line.
TEST_F(CatalogTest, ConfigKeepsOnlyWhatAReleaseMaySet) {
  const std::string document = R"({"id":"a1","metafile":"m","config":{
    "local":{"path":"/","ignore":"*"},
    "pending":{"type":"filePiece","path":"/tmp/stage"},
    "metafile":"/etc/important.json",
    "ignore":"*.cfg",
    "inplace":false, "cleanup":true, "metafileSave":true,
    "alias":"http://elsewhere/", "catalog":"http://elsewhere/", "remoteId":"x", "metafileDigest":"00",
    "stageMask":"AA==",
    "mask":"/w==", "autoMask":true,
    "requests":8, "fileCompletes":"10", "deltaCacheSize":1048576,
    "remote":[
      {"type":"httpPiece","baseUrl":"http://127.0.0.1/p/","pieceFormat":"{targetDigest}","flags":"gzip",
       "path":"/var","ignore":"*","source":"forged","partialExtension":".x","selfUpdate":true,"lockDirectory":"/"},
      {"type":"file","path":"/home"},
      {"type":"FilePiece","path":"/home"},
      {"type":"mux","path":"/","storages":[{"type":"http","url":"http://127.0.0.1/a/","skipTimestamp":true},
                                           {"type":"file","path":"/"}]},
      "not an entry"
    ]}})";
  EXPECT_EQ(Load(Serve("config.json", document)), 0);
  // Kept keys stay in their document order; fileCompletes goes for being a string, remote entries
  // of a local type go whole, and inside the mux only the http storage's type and url remain.
  EXPECT_EQ(Config(),
            R"({"mask":"/w==","autoMask":true,"requests":8,"deltaCacheSize":1048576,)"
            R"("remote":[{"type":"httpPiece","baseUrl":"http://127.0.0.1/p/",)"
            R"("pieceFormat":"{targetDigest}","flags":"gzip"},)"
            R"({"type":"mux","storages":[{"type":"http","url":"http://127.0.0.1/a/"}]}]})");
  // Nested keys are named with a dot and whole remote entries by their type; each name needs at
  // least one WARNING line.
  for (const char* dropped : {"local", "pending", "metafile", "ignore", "inplace", "cleanup", "fileCompletes",
                              "remote.path", "remote.source", "remote.skipTimestamp", "remote entry of type file",
                              "remote entry of type FilePiece"}) {
    SCOPED_TRACE(dropped);
    EXPECT_GE(TestCountLoggedLines(std::string("WARNING: Catalog config ") + dropped + " ignored"), 1);
  }
}

struct FilterCase {
  const char* label;
  const char* config;
  const char* kept;
};

// Limits traced: requests 0 goes and 256 stays, fileCompletes 100000 goes and 1 stays,
// deltaCacheSize -1 goes and 268435456 stays.
constexpr FilterCase kFilterCases[] = {
    {"a single remote entry of a local folder goes whole", R"({"remote":{"type":"filePiece","path":"/x"}})", "{}"},
    {"a single HTTP remote stays", R"({"remote":{"type":"http","url":"http://h/"}})",
     R"({"remote":{"type":"http","url":"http://h/"}})"},
    {"numbers out of range go", R"({"requests":0,"fileCompletes":100000,"deltaCacheSize":-1})", "{}"},
    {"numbers at the ceilings stay", R"({"requests":256,"fileCompletes":1,"deltaCacheSize":268435456})",
     R"({"requests":256,"fileCompletes":1,"deltaCacheSize":268435456})"},
    {"wrong types go", R"({"mask":1,"autoMask":"true","requests":4.5,"fileCompletes":"10"})", "{}"},
    {"numbers must be plain integers", R"({"requests":300e-1,"fileCompletes":1e2,"deltaCacheSize":8.0})", "{}"},
    {"keys compare with case", R"({"Local":{"path":"/"},"MASK":"x"})", "{}"},
    {"nested mux beyond eight levels goes",
     R"({"remote":{"type":"mux","storages":[{"type":"mux","storages":[)"
     R"({"type":"mux","storages":[{"type":"mux","storages":[)"
     R"({"type":"mux","storages":[{"type":"mux","storages":[{"type":"mux","storages":[{"type":"mux","storages":[)"
     R"({"type":"http","url":"http://h/"}]}]}]}]}]}]}]}]}})",
     R"({"remote":{"type":"mux","storages":[{"type":"mux","storages":[)"
     R"({"type":"mux","storages":[{"type":"mux","storages":[)"
     R"({"type":"mux","storages":[{"type":"mux","storages":[{"type":"mux","storages":[{"type":"mux","storages":[)"
     R"(]}]}]}]}]}]}]}]}})"},
};

// Each config is parsed into its own dictionary and filtered with no catalog, so the filter runs
// on the dictionary alone.
TEST_F(CatalogTest, FilterCases) {
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.label);
    void* parsed = nullptr;
    Dictionary_Create(&parsed);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, parsed);
    // An ASSERT stops the whole loop at the first config text that does not parse.
    ASSERT_TRUE(JSON_LoadBuffer(json, c.config, static_cast<int32_t>(strlen(c.config))));
    JSON_Release(&json);
    void* config = nullptr;
    // JSON_LoadBuffer puts the object under a root, so SkipRoot gives the config object the filter
    // expects.
    Dictionary_SkipRoot(parsed, &config);
    Catalog_FilterConfig(nullptr, config);
    EXPECT_EQ(ConfigText(config), c.kept);
    Dictionary_Release(&parsed);
  }
}

TEST(CatalogDeathTest, WrongHandleAborts) {
  // Passing null aborts with "Pointer is NULL"; a zeroed block that is not a catalog aborts with
  // "Class mismatch pointer".
  EXPECT_DEATH(Catalog_SetDelta(nullptr, true), "Pointer is NULL");
  int notACatalog[16] = {};
  EXPECT_DEATH(Catalog_SetDelta(notACatalog, true), "Class mismatch pointer");
}

}  // namespace
