// The alias document over loopback HTTP: a repository name resolved to its remote id, the
// documents that fail with invalid content, skipping, resets and failed loads.
#include "base/alias.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/base/catalog-test-support.h"
#include "web/asynchttp.h"
#include "web/webget.h"

namespace {

using basetest::FlushUntil;

class AliasTest : public basetest::DocumentServerTest {
 protected:
  void SetUp() override {
    DocumentServerTest::SetUp();
    ASSERT_TRUE(Alias_Create(&alias_));
  }
  void TearDown() override {
    Alias_Release(&alias_);
    DocumentServerTest::TearDown();
  }
  // Loads the address and waits for the end; the last error's code.
  int32_t Load(const std::string& url) {
    EXPECT_TRUE(Alias_Load(alias_, url.c_str(), false));
    EXPECT_TRUE(FlushUntil([this] { return Alias_IsLoadComplete(alias_) && !Alias_IsAlive(alias_); }));
    int32_t code = -1;
    int32_t extended = -1;
    Alias_GetLastError(alias_, &code, &extended);
    return code;
  }
  std::string Value() {
    char value[kAliasValueSize] = "unchanged";
    EXPECT_TRUE(Alias_GetValue(alias_, value, sizeof value));
    return value;
  }

  void* alias_ = nullptr;
};

struct ResolveCase {
  const char* label;
  const char* document;
  const char* key;
  int32_t code;
  const char* value;
};

constexpr ResolveCase kResolveCases[] = {
    {"name found among others", R"({"other":"x","product":"4f2a-9","third":"y"})", "product", 0, "4f2a-9"},
    {"a list at the top is not an alias document", R"([{"product":"x"}])", "product", kWebGetErrorInvalidContent,
     ""},
    {"name missing", R"({"other":"x"})", "name", kWebGetErrorInvalidContent, ""},
    {"number instead of a string", R"({"product":5})", "product", kWebGetErrorInvalidContent, ""},
    {"object instead of a string", R"({"product":{"id":"x"}})", "product", kWebGetErrorInvalidContent, ""},
    {"names compare with case", R"({"Product":"x"})", "product", kWebGetErrorInvalidContent, ""},
    {"not JSON", "product = x", "product", kWebGetErrorJSON, ""},
};

TEST_F(AliasTest, ResolvesTheNameToItsRemoteId) {
  int documents = 0;
  for (const ResolveCase& c : kResolveCases) {
    SCOPED_TRACE(c.label);
    Alias_SetKey(alias_, c.key);
    std::string url = Serve("alias" + std::to_string(documents++) + ".json", c.document);
    EXPECT_EQ(Load(url), c.code);
    EXPECT_EQ(Alias_IsOk(alias_), c.code == 0);
    EXPECT_TRUE(Alias_IsLoadComplete(alias_));
    EXPECT_EQ(Value(), c.value);
  }
}

// A name of more than 118 characters is looked up cut to 118.
TEST_F(AliasTest, LongNamesAreCut) {
  std::string name(130, 'n');
  std::string cut(118, 'n');
  Alias_SetKey(alias_, name.c_str());
  EXPECT_EQ(Load(Serve("long.json", "{\"" + cut + "\":\"found\"}")), 0);
  EXPECT_EQ(Value(), "found");
}

// A failed load (404) is complete and not ok; the owner's callback sees the status.
TEST_F(AliasTest, FailedLoadGoesThroughTheErrorCallback) {
  struct Seen { int calls = 0; int32_t code = 0; } seen;
  Alias_SetErrorCallback(alias_, &seen,
                         [](void* alias, void* user, int32_t, int32_t, int32_t code, int32_t, double*) -> int32_t {
                           EXPECT_NE(alias, nullptr);
                           static_cast<Seen*>(user)->calls++;
                           static_cast<Seen*>(user)->code = code;
                           return kAsyncHTTPDecisionGiveUp;
                         });
  Alias_SetKey(alias_, "product");
  EXPECT_EQ(Load(Url("absent/alias.json")), 404);
  EXPECT_TRUE(Alias_IsLoadComplete(alias_));
  EXPECT_FALSE(Alias_IsOk(alias_));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, 404);
  EXPECT_EQ(Value(), "");
}

// Skipped: complete and ok with an empty value, and a reset keeps it so; a load clears the mark.
TEST_F(AliasTest, SkipSurvivesResetUntilTheNextLoad) {
  Alias_SetKey(alias_, "product");
  std::string url = Serve("skip.json", R"({"product":"abc"})");
  ASSERT_EQ(Load(url), 0);
  ASSERT_EQ(Value(), "abc");
  Alias_SkipLoad(alias_);
  EXPECT_TRUE(Alias_IsLoadSkipped(alias_));
  EXPECT_TRUE(Alias_IsLoadComplete(alias_));
  EXPECT_TRUE(Alias_IsOk(alias_));
  EXPECT_EQ(Value(), "");
  Alias_Reset(alias_);
  EXPECT_TRUE(Alias_IsLoadComplete(alias_));
  EXPECT_TRUE(Alias_IsOk(alias_));
  ASSERT_EQ(Load(url), 0);
  EXPECT_FALSE(Alias_IsLoadSkipped(alias_));
  EXPECT_EQ(Value(), "abc");
  // A reset forgets the value of the load before it.
  Alias_Reset(alias_);
  EXPECT_FALSE(Alias_IsLoadComplete(alias_));
  EXPECT_EQ(Value(), "");
}

// While the load runs nothing is offered; the size limit fails a larger document.
TEST_F(AliasTest, NothingWhileLoadingAndSizeLimit) {
  Alias_SetKey(alias_, "product");
  std::string url = Serve("big.json", R"({"product":"abc","padding":")" + std::string(4000, 'p') + "\"}");
  ASSERT_TRUE(Alias_Load(alias_, url.c_str(), false));
  EXPECT_TRUE(Alias_IsAlive(alias_));
  EXPECT_FALSE(Alias_Load(alias_, url.c_str(), false));
  EXPECT_EQ(Value(), "");
  ASSERT_TRUE(FlushUntil([this] { return Alias_IsLoadComplete(alias_) && !Alias_IsAlive(alias_); }));
  EXPECT_EQ(Value(), "abc");
  Alias_SetLimitSize(alias_, 1000);
  int32_t limit = 0;
  Alias_GetLimitSize(alias_, &limit);
  EXPECT_EQ(limit, 1000);
  EXPECT_EQ(Load(url), kWebGetErrorSizeLimit);
  EXPECT_EQ(Value(), "");
}

TEST(AliasDeathTest, WrongHandleAborts) {
  EXPECT_DEATH(Alias_SetKey(nullptr, "x"), "Pointer is NULL");
  int notAnAlias[16] = {};
  EXPECT_DEATH(Alias_SetKey(notAnAlias, "x"), "Class mismatch pointer");
}

}  // namespace
