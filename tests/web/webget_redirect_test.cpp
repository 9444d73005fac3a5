// URL redirect rules and macros: rule order and chains, the Resource flag, immutable rules,
// replacement in place, failed compiles and substitutions, {Url} and the policy's macro names,
// duplicate group names, option lists, the configuration form and the change notifications.
#include <gtest/gtest.h>

// PCRE2 requires the code-unit width before its header is included. The 8-bit API supplies
// PCRE2_ERROR_NOMEMORY and PCRE2_ANCHORED for the expectations below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/core/interop-test-support.h"
#include "web/webget.h"

namespace {

using interoptest::LogCapture;

// The capacity passed to WebGet_Redirect by the fixture helper. It is large enough that no test
// URL here comes near the limit.
constexpr int32_t kUrlSize = 8192;

// Each test starts from a freshly initialised WebGet and removes it afterwards. services_ is built
// before SetUp and destroyed after TearDown, so it spans the whole WebGet lifetime.
class WebGetRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WebGet_Init()); }
  void TearDown() override { WebGet_Remove(); }

  // The URL after WebGet_Redirect with these flags; *rewritten gets the result.
  static std::string Redirect(uint32_t flags, const char* url, bool* rewritten = nullptr) {
    std::vector<char> buffer(kUrlSize);
    // The redirect works in place, so the URL is copied into a writable buffer of kUrlSize first.
    String_CopyLength(buffer.data(), url, kUrlSize);
    bool result = WebGet_Redirect(flags, buffer.data(), kUrlSize);
    if (rewritten != nullptr) *rewritten = result;
    return buffer.data();
  }

  interoptest::ScopedServices services_;
};

// Defaults to a mutable rule with no flags and with zero compile and substitute options, so only
// the pattern and replacement matter.
bool AddRule(const char* name, const char* pattern, const char* replacement, uint32_t flags = 0,
             bool isMutable = true) {
  return WebGet_RedirectAdd(name, flags, isMutable, pattern, replacement, 0, 0);
}

TEST_F(WebGetRedirectTest, RulesApplyInListOrder) {
  ASSERT_TRUE(AddRule("a", "^http://old/", "http://mid/"));
  ASSERT_TRUE(AddRule("b", "^http://mid/", "https://new/"));
  bool rewritten = false;
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://old/x", &rewritten), "https://new/x");
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://other/x", &rewritten), "http://other/x");
  EXPECT_FALSE(rewritten);
  // In the opposite order only "a" applies: "b" saw the URL before "a" rewrote it.
  WebGet_RedirectClearAll();
  ASSERT_TRUE(AddRule("b", "^http://mid/", "https://new/"));
  ASSERT_TRUE(AddRule("a", "^http://old/", "http://mid/"));
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://old/x"), "http://mid/x");
}

TEST_F(WebGetRedirectTest, ReplacingAMutableRuleKeepsItsPlace) {
  ASSERT_TRUE(AddRule("first", "^http://1/", "http://2/"));
  ASSERT_TRUE(AddRule("second", "^http://2/", "http://3/"));
  // Were the new "first" appended, it would turn second's 3 into 4.
  ASSERT_TRUE(AddRule("FIRST", "^http://3/", "http://4/"));
  EXPECT_EQ(Redirect(0, "http://2/x"), "http://3/x");
  EXPECT_EQ(Redirect(0, "http://1/x"), "http://1/x") << "the old pattern is gone";
}

struct FlagCase {
  uint32_t ruleFlags;
  uint32_t callerFlags;
  bool rewritten;
};

// The rows show that a rule rewrites exactly when its Resource bit equals the caller's, whatever
// either Expand bit says. For example, rule Expand|Resource with caller Resource rewrites, and the
// same rule with caller Expand does not.
TEST_F(WebGetRedirectTest, OnlyTheResourceBitTakesPartInMatching) {
  constexpr uint32_t kExpand = kWebGetRedirectExpand;
  constexpr uint32_t kResource = kWebGetRedirectResource;
  const FlagCase cases[] = {
      {0, 0, true},
      {0, kExpand, true},  // a transfer URL
      {0, kResource, false},
      {0, kExpand | kResource, false},
      {kResource, kExpand, false},  // a resource rule never rewrites transfer URLs
      {kResource, kResource, true},  // a browser resource URL
      {kResource, 0, false},
      {kExpand, 0, true},  // the rule's Expand bit has no effect
      {kExpand | kResource, kResource, true},
      {kExpand | kResource, kExpand, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rule " << c.ruleFlags << ", caller " << c.callerFlags);
    // The list is cleared per row so that only the single rule under test can match.
    WebGet_RedirectClearAll();
    ASSERT_TRUE(AddRule("rule", "^http://a/", "http://b/", c.ruleFlags));
    bool rewritten = false;
    EXPECT_EQ(Redirect(c.callerFlags, "http://a/x", &rewritten), c.rewritten ? "http://b/x" : "http://a/x");
    EXPECT_EQ(rewritten, c.rewritten);
  }
}

TEST_F(WebGetRedirectTest, ImmutableRulesStayUntilEverythingIsCleared) {
  ASSERT_TRUE(AddRule("fixed", "^http://a/", "http://b/", 0, false));
  {
    LogCapture log;
    // Both refusals are logged under the name as the caller passed it, so "FIXED" and "fixed" each
    // appear once.
    EXPECT_FALSE(AddRule("FIXED", "^http://a/", "http://c/"));
    EXPECT_EQ(log.Count("Attempted to overwrite immutable redirect (FIXED)"), 1);
    EXPECT_FALSE(WebGet_RedirectRemove("fixed"));
    EXPECT_EQ(log.Count("Attempted to remove immutable redirect (fixed)"), 1);
  }
  EXPECT_EQ(Redirect(0, "http://a/x"), "http://b/x");
  // ClearAll is the one call shown that removes an immutable rule; afterwards the URL passes
  // through unchanged.
  EXPECT_TRUE(WebGet_RedirectClearAll());
  EXPECT_EQ(Redirect(0, "http://a/x"), "http://a/x");
  // A mutable rule may be replaced by an immutable one, which then stays.
  ASSERT_TRUE(AddRule("m", "^http://a/", "http://b/"));
  ASSERT_TRUE(AddRule("m", "^http://a/", "http://c/", 0, false));
  EXPECT_FALSE(AddRule("m", "^http://a/", "http://d/"));
  EXPECT_EQ(Redirect(0, "http://a/x"), "http://c/x");
}

// Removal matches names without regard to case. A second removal of the same rule reports false
// because nothing is left to remove.
TEST_F(WebGetRedirectTest, RemoveTakesTheMutableRuleByName) {
  ASSERT_TRUE(AddRule("gone", "^http://a/", "http://b/"));
  EXPECT_TRUE(WebGet_RedirectRemove("GONE"));
  EXPECT_FALSE(WebGet_RedirectRemove("gone"));
  EXPECT_EQ(Redirect(0, "http://a/x"), "http://a/x");
}

TEST_F(WebGetRedirectTest, APatternThatDoesNotCompileLeavesTheOldRule) {
  ASSERT_TRUE(AddRule("a", "^http://a/", "http://b/"));
  LogCapture log;
  // The unbalanced "(" fails to compile, so the call fails, one WARNING is logged, and the earlier
  // "a" rule keeps rewriting.
  EXPECT_FALSE(AddRule("a", "^http://(a/", "http://c/"));
  EXPECT_EQ(log.Count("Failed to compile regex redirect (a:"), 1);
  EXPECT_EQ(log.Count("WARNING"), 1) << "a broken rule is reported where it is seen";
  EXPECT_EQ(Redirect(0, "http://a/x"), "http://b/x");
}

TEST_F(WebGetRedirectTest, AResultThatDoesNotFitLeavesTheUrl) {
  ASSERT_TRUE(AddRule("long", "^http://a/", "http://a-much-longer-host.example/"));
  char url[24] = "http://a/x";
  LogCapture log;
  EXPECT_FALSE(WebGet_Redirect(0, url, sizeof url));
  EXPECT_STREQ(url, "http://a/x");
  EXPECT_EQ(log.Count("Regex substitution failed (long) (" + std::to_string(PCRE2_ERROR_NOMEMORY) + ")"), 1);
  EXPECT_EQ(log.Count("WARNING"), 1);
  // At the limit: the usable length is the capacity minus one, the terminator included.
  ASSERT_TRUE(AddRule("long", "^http://a/", "http://abcdefghi/"));  // gives 18 characters
  char fits[20] = "http://a/x";
  EXPECT_TRUE(WebGet_Redirect(0, fits, 20));
  EXPECT_STREQ(fits, "http://abcdefghi/x");
  char tooSmall[19] = "http://a/x";
  EXPECT_FALSE(WebGet_Redirect(0, tooSmall, 19));
  EXPECT_STREQ(tooSmall, "http://a/x");
}

// By the same rule, a 1-byte buffer cannot hold even an empty result and is left as it was. A
// 2-byte buffer takes the empty string that "^a" to "" produces.
TEST_F(WebGetRedirectTest, TinyBuffersAreNeverRewritten) {
  ASSERT_TRUE(AddRule("strip", "^a", ""));
  char one[1] = {'a'};
  EXPECT_FALSE(WebGet_Redirect(0, one, 1));
  EXPECT_EQ(one[0], 'a');
  char two[2] = "a";
  EXPECT_TRUE(WebGet_Redirect(0, two, 2)) << "capacity 2 holds the empty result";
  EXPECT_STREQ(two, "");
}

TEST_F(WebGetRedirectTest, UrlMacroCarriesTheUrlAsPassed) {
  // {Url} in a replacement is filled in only when the caller passes Expand.
  ASSERT_TRUE(AddRule("mirror", "^https?://.*$", "https://mirror/?src={Url}"));
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://a/b?c=1"), "https://mirror/?src=http://a/b?c=1");
  // Without "Expand" the macro stays as written.
  EXPECT_EQ(Redirect(0, "http://a/b"), "https://mirror/?src={Url}");
  char url[64] = "http://a/b";
  EXPECT_TRUE(WebGet_RedirectInterop(kWebGetRedirectExpand, "http://z/", url, sizeof url));
  EXPECT_STREQ(url, "https://mirror/?src=http://z/");
}

TEST_F(WebGetRedirectTest, MacrosExpandBeforeAndAfterTheRules) {
  ASSERT_TRUE(WebGet_RedirectAddMacro("cdn", "cdn.example"));
  ASSERT_TRUE(AddRule("to-cdn", "^http://cdn.example/", "https://{cdn}/v2/"));
  // Before: the rule sees the expanded host; after: the replacement's macro is expanded.
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://{cdn}/a"), "https://cdn.example/v2/a");
  EXPECT_EQ(Redirect(0, "http://{cdn}/a"), "http://{cdn}/a");
  // Sized to hold the system agent plus the rest of the expanded template.
  char text[kWebGetAgentSize + 32];
  char agent[kWebGetAgentSize];
  ASSERT_TRUE(WebGet_GetSystemAgent(agent, sizeof agent));
  // Known macros, including the policy's SystemAgent, are expanded. {Url} has no URL here and
  // {nope} is unknown, so both stay as written.
  EXPECT_TRUE(WebGet_ExpandString("{SystemAgent} {cdn} {Url} {nope}", text, sizeof text));
  EXPECT_EQ(std::string(text), std::string(agent) + " cdn.example {Url} {nope}");
  EXPECT_TRUE(WebGet_RedirectRemoveMacro("cdn"));
  EXPECT_FALSE(WebGet_RedirectRemoveMacro("cdn"));
  EXPECT_TRUE(WebGet_ExpandString("{cdn}", text, sizeof text));
  EXPECT_STREQ(text, "{cdn}");
}

// Duplicate group names, asked for among the substitute options, are the compile option.
TEST_F(WebGetRedirectTest, DupNamesRulesRewrite) {
  // The group name "host" appears twice. A plain compile rejects this, so the "plain" rule must
  // fail.
  constexpr char kPattern[] = "^http://(?<host>old)/|^https://(?<host>older)/";
  LogCapture log;
  EXPECT_FALSE(WebGet_RedirectAdd("plain", 0, true, kPattern, "https://new-${host}/", 0, 0))
      << "repeated names need the option";
  uint32_t substitute = WebGet_RedirectSubstituteOptionsFromStringList("DupNames");
  // The name list puts DupNames in the substitute options as 0x40, yet it is what lets the pattern
  // compile.
  EXPECT_EQ(substitute, 0x40u);
  ASSERT_TRUE(WebGet_RedirectAdd("dup", 0, true, kPattern, "https://new-${host}/", 0, substitute));
  EXPECT_EQ(Redirect(0, "http://old/x"), "https://new-old/x");
  EXPECT_EQ(Redirect(0, "https://older/y"), "https://new-older/y");
  // A rule without repeated names that carries the option still substitutes, and with Global.
  uint32_t global = WebGet_RedirectSubstituteOptionsFromStringList("DupNames, Global");
  ASSERT_TRUE(WebGet_RedirectAdd("dup", 0, true, "a", "b", 0, global));
  EXPECT_EQ(Redirect(0, "http://a/aa"), "http://b/bb");
  EXPECT_EQ(log.Count("Regex substitution failed"), 0);
}

// Options arrive as 64-bit values, and anything outside unsigned 32 bits is refused and logged,
// even when its low bits would be a valid option.
TEST_F(WebGetRedirectTest, OptionsOutsideThirtyTwoBitsAreRefused) {
  LogCapture log;
  EXPECT_FALSE(WebGet_RedirectAdd("neg", 0, true, "a", "b", -2147483648LL, 0));  // "Anchored" with its sign
  EXPECT_FALSE(WebGet_RedirectAdd("big", 0, true, "a", "b", 0, 0x100000000LL));
  EXPECT_EQ(log.Count("Redirect options out of range"), 2);
  // Anchored forces the match to start at offset 0: "xa" is unchanged while "ax" becomes "bx".
  EXPECT_TRUE(WebGet_RedirectAdd("anchored", 0, true, "a", "b", PCRE2_ANCHORED, 0));
  EXPECT_EQ(Redirect(0, "xa"), "xa");
  EXPECT_EQ(Redirect(0, "ax"), "bx");
}

struct ListCase {
  uint32_t (*function)(const char*);
  const char* list;
  uint32_t bits;
};

// Names are comma-separated, matched without regard to case, and trimmed of spaces and tabs.
// Unknown names and empty items are skipped, and an empty list gives 0. Compile options use the
// PCRE2 bits: Caseless 0x8 with DotAll 0x20 gives 0x28.
TEST_F(WebGetRedirectTest, OptionNameLists) {
  const ListCase cases[] = {
      {WebGet_RedirectFlagsFromStringList, "Expand, resource", 3},
      {WebGet_RedirectFlagsFromStringList, "", 0},
      {WebGet_RedirectFlagsFromStringList, "bogus,,EXPAND", 1},
      {WebGet_RedirectCompileOptionsFromStringList, " Caseless ,DOTALL,Unknown", 0x28},
      {WebGet_RedirectCompileOptionsFromStringList, "Anchored,EndAnchored,Literal", 0xa2000000},
      {WebGet_RedirectCompileOptionsFromStringList, "\tUngreedy\t", 0x40000},
      {WebGet_RedirectSubstituteOptionsFromStringList, "Global,UnsetEmpty", 0x500},
      {WebGet_RedirectSubstituteOptionsFromStringList, "NotBol,NotEol,NotEmpty,NotEmptyAtStart", 0xf},
      {WebGet_RedirectSubstituteOptionsFromStringList, "Extended,Literal,ReplacementOnly,UnknownUnset", 0x28a00},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.function(c.list), c.bits);
  }
}

TEST_F(WebGetRedirectTest, RulesFromTheConfiguration) {
  void* configuration = nullptr;
  Dictionary_Create(&configuration);
  // An empty configuration adds no rule and reports false.
  EXPECT_FALSE(WebGet_RedirectAddFromDictionary(configuration));
  // Each child dictionary with string "pattern" and "replacement" becomes a rule named by its key.
  // noReplacement lacks a replacement, numbers has non-string values, and notARule is not a
  // dictionary, so only "cdn" is added and logged.
  Dictionary_SetStringByPath(configuration, "cdn.pattern", "^http://old/");
  Dictionary_SetStringByPath(configuration, "cdn.replacement", "https://new/");
  Dictionary_SetStringByPath(configuration, "cdn.flags", "Resource");
  Dictionary_SetStringByPath(configuration, "cdn.compileOptions", "Caseless");
  Dictionary_SetBooleanByPath(configuration, "cdn.mutable", false);
  Dictionary_SetStringByPath(configuration, "noReplacement.pattern", "^http://old/");
  Dictionary_SetInt32ByPath(configuration, "numbers.pattern", 1);
  Dictionary_SetInt32ByPath(configuration, "numbers.replacement", 2);
  Dictionary_SetStringByKey(configuration, "notARule", "x");
  LogCapture log;
  EXPECT_TRUE(WebGet_RedirectAddFromDictionary(configuration));
  Dictionary_Release(&configuration);
  EXPECT_EQ(log.Count("Add webget redirect ("), 1);
  EXPECT_EQ(log.Count("Add webget redirect (cdn)"), 1);
  EXPECT_EQ(Redirect(kWebGetRedirectResource, "HTTP://OLD/a"), "https://new/a");
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://old/a"), "http://old/a");
  EXPECT_FALSE(WebGet_RedirectRemove("cdn")) << "immutable";
}

// The macros of each "WebGet"/"RedirectChanged" delivery, as "name=value;" text.
struct MacroRecorder {
  std::vector<std::string> deliveries;
  // Records "(no macros)" when the delivery has no info or no "macros" dictionary. The observer
  // reaches the recorder through the user pointer given at registration.
  static bool Observe(void* user, const char*, const char*, const char*, void* info) {
    void* macros = nullptr;
    char text[256] = "(no macros)";
    if (info != nullptr && Dictionary_GetDictionaryByKey(info, "macros", &macros)) {
      Dictionary_ConvertToString(macros, text, sizeof text, '=', ';');
    }
    static_cast<MacroRecorder*>(user)->deliveries.emplace_back(text);
    return true;
  }
};

TEST_F(WebGetRedirectTest, MacroChangesAreAnnounced) {
  MacroRecorder recorder;
  NotificationCenter_AddObserver("WebGet", "RedirectChanged", &recorder, MacroRecorder::Observe);
  // Each added macro is queued as its own announcement holding only that macro. Nothing is
  // delivered until the queue is pumped, which is why the list is still empty.
  ASSERT_TRUE(WebGet_RedirectAddMacro("m", "1"));
  ASSERT_TRUE(WebGet_RedirectAddMacro("m", "2"));
  EXPECT_TRUE(recorder.deliveries.empty()) << "queued for the next pass";
  ASSERT_TRUE(interoptest::PumpUntil([&] { return recorder.deliveries.size() >= 2; }));
  EXPECT_EQ(recorder.deliveries, (std::vector<std::string>{"m=1;", "m=2;"}));
  char text[16];
  ASSERT_TRUE(WebGet_ExpandString("{m}", text, sizeof text));
  EXPECT_STREQ(text, "2");

  recorder.deliveries.clear();
  void* macros = nullptr;
  Dictionary_Create(&macros);
  // An empty dictionary adds nothing and reports false. Non-string entries such as "number" are
  // skipped, so only a and b are announced, each on its own.
  EXPECT_FALSE(WebGet_RedirectAddMacrosFromDictionary(macros));
  Dictionary_SetStringByKey(macros, "a", "x");
  Dictionary_SetInt32ByKey(macros, "number", 5);
  Dictionary_SetStringByKey(macros, "b", "y");
  EXPECT_TRUE(WebGet_RedirectAddMacrosFromDictionary(macros));
  Dictionary_Release(&macros);
  ASSERT_TRUE(interoptest::PumpUntil([&] { return recorder.deliveries.size() >= 2; }));
  EXPECT_EQ(recorder.deliveries, (std::vector<std::string>{"a=x;", "b=y;"}));

  // All at once, delivered before the call returns; a removal announces nothing.
  recorder.deliveries.clear();
  EXPECT_TRUE(WebGet_RedirectRemoveMacro("a"));
  // Raising sends every current macro in one synchronous delivery, in insertion order. The removed
  // "a" is absent, and the following Process finds nothing further queued.
  ASSERT_TRUE(WebGet_RaiseRedirectMacros());
  EXPECT_EQ(recorder.deliveries, (std::vector<std::string>{"m=2;b=y;"}));
  NotificationCenter_Process();
  EXPECT_EQ(recorder.deliveries.size(), 1u);
  // The recorder lives on this test's stack, so it is unregistered before it goes out of scope.
  NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", &recorder, MacroRecorder::Observe);
}

TEST_F(WebGetRedirectTest, ClearAllEmptiesTheMacros) {
  ASSERT_TRUE(WebGet_RedirectAddMacro("m", "1"));
  // The queued announcement of "m" is delivered before clearing.
  NotificationCenter_Process();
  // Clearing drops macros as well as rules, so "{m}" is no longer expanded.
  EXPECT_TRUE(WebGet_RedirectClearAll());
  char text[16];
  ASSERT_TRUE(WebGet_ExpandString("{m}", text, sizeof text));
  EXPECT_STREQ(text, "{m}");
}

// Only the core is initialised, not WebGet. Every call here reports false and the URL buffer is
// left untouched.
TEST(WebGetRedirectWithoutPolicyTest, AnswersFalse) {
  TestCore_Init();
  EXPECT_FALSE(WebGet_RedirectAdd("a", 0, true, "a", "b", 0, 0));
  EXPECT_FALSE(WebGet_RedirectClearAll());
  EXPECT_FALSE(WebGet_RedirectRemove("a"));
  EXPECT_FALSE(WebGet_RedirectAddMacro("m", "1"));
  char url[16] = "http://a/";
  EXPECT_FALSE(WebGet_Redirect(kWebGetRedirectExpand, url, sizeof url));
  EXPECT_STREQ(url, "http://a/");
}

}  // namespace
