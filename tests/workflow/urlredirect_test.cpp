// The URL redirect task types through a workflow: every rule the task adds rewrites URLs exactly as
// pcre2test rewrites them with the pattern and replacement written out here by hand (escaped
// prefixes, "$" doubled, caseless matching), rules named after the prefix's SHA-1 replace each
// other, refusals fail the task, and redirect macros are set, expanded and logged without secrets.
#include "workflow/urlredirect.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/str.h"
#include "tests/core/test-support.h"
#include "tests/workflow/task-test-support.h"
#include "tests/workflow/fetched-document-test-support.h"
#include "web/webget.h"
#include "workflow/defaulttasks.h"

namespace {

using misc71test::Contains;
using tasktest::TaskRun;

// Size of every URL buffer these tests hand to the web getter and to macro expansion, terminator
// included.
constexpr int32_t kUrlSize = 8192;

// Hashes the text with OpenSSL's EVP SHA-1 and writes each digest byte as two lowercase hex
// digits, so the 20-byte digest gives 40 characters; `pair` holds two digits plus snprintf's
// terminator.
std::string Sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int index = 0; index < length; ++index) {
    snprintf(pair, sizeof pair, "%02x", digest[index]);
    hex += pair;
  }
  return hex;
}

std::string RuleName(const std::string& prefix) { return "URLRedirectTask_" + Sha1Hex(prefix); }

// What pcre2test makes of each subject with the pattern (caseless) and the replacement: the count of
// substitutions and the resulting text, in subject order.
struct Reference {
  int count = -1;
  std::string text;
};

// Writes one pcre2test input file (the pattern line with the caseless modifier and the
// replacement, then one subject per line), runs pcre2test quietly and keeps only its result lines;
// `rewritten == (count > 0)` below assumes that a subject that does not match still yields a line,
// with count 0.
std::vector<Reference> Pcre2Test(const std::string& pattern, const std::string& replacement,
                                 const std::vector<std::string>& subjects) {
  TestTempDir folder;
  // The pattern goes between slashes as written, which is why the hand-written patterns escape
  // each '/' as "\/": a bare slash would end the pattern early.
  std::string input = "/" + pattern + "/i,replace=" + replacement + "\n";
  for (const std::string& subject : subjects) input += subject + "\n";
  TestWriteFile(folder.File("in.txt"), input);
  int status = -1;
  std::string output = TestRunProgramOutput({"/usr/bin/pcre2test", "-q", folder.File("in.txt")}, &status);
  EXPECT_EQ(status, 0) << output;
  std::vector<Reference> references;
  std::istringstream lines(output);
  // A result line is leading spaces, the count, a colon and a space, then the text; the echoed
  // subject lines do not match and are skipped.
  static const std::regex kResult(R"(^ +([0-9]+): (.*)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kResult)) references.push_back({std::stoi(match[1]), match[2]});
  }
  EXPECT_EQ(references.size(), subjects.size()) << "pcre2test said:\n" << output;
  return references;
}

// WebGet_Redirect rewrites the buffer in place; the buffer's text comes back whether or not a rule
// applied, and `rewritten` receives the call's own answer.
std::string Redirect(uint32_t flags, const std::string& url, bool* rewritten = nullptr) {
  std::vector<char> buffer(kUrlSize);
  String_CopyLength(buffer.data(), url.c_str(), kUrlSize);
  bool result = WebGet_Redirect(flags, buffer.data(), kUrlSize);
  if (rewritten != nullptr) *rewritten = result;
  return buffer.data();
}

// Error ids joined by single spaces; no errors gives "".
std::string Errors(const TaskRun& run) {
  std::string errors;
  for (const std::string& id : run.errors()) errors += (errors.empty() ? "" : " ") + id;
  return errors;
}

// TearDown clears every redirect rule, so a rule a test leaves behind (AppendWinsOverReplace
// removes none) cannot rewrite URLs in the next test.
class URLRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.started()); }
  void TearDown() override { WebGet_RedirectClearAll(); }

  // On the heap because TaskRun cannot be copied; a run that fails to end is recorded as a failure
  // but still returned, so its errors and log stay readable.
  static std::unique_ptr<TaskRun> Run(const std::string& type, const std::string& arguments) {
    auto run = std::make_unique<TaskRun>(type, arguments);
    EXPECT_TRUE(run->RunToEnd());
    return run;
  }

  interoptest::ScopedServices services_;
  tasktest::ScopedWorkflowApp app_;
};

struct RuleCase {
  const char* label;
  const char* arguments;
  const char* prefix;
  // The rule as it must be, written out by hand.
  const char* pattern;
  const char* replacement;
  std::vector<std::string> subjects;
};

TEST_F(URLRedirectTest, RulesRewriteAsPcre2TestDoes) {
  const RuleCase cases[] = {
      {"append; '.' and '?' match only themselves; any case",
       R"({"beginsWith": "http://cdn.example.com/a?b=1", "append": "&via=$edge"})",
       "http://cdn.example.com/a?b=1",
       R"(^(http:\/\/cdn\.example\.com\/a\?b=1.*))",
       R"(${1}&via=$$edge)",
       {"http://cdn.example.com/a?b=1/file.bin", "HTTP://CDN.EXAMPLE.COM/a?b=1", "http://cdnXexample.com/a?b=1",
        "http://cdn.example.com/ab=1", "https://cdn.example.com/a?b=1", "xhttp://cdn.example.com/a?b=1"}},
      {"replace takes the whole URL; '$' stays a dollar",
       R"({"beginsWith": "http://old.host/path/", "replace": "https://new.host/$1"})",
       "http://old.host/path/",
       R"(^(http:\/\/old\.host\/path\/.*))",
       R"(https://new.host/$$1)",
       {"http://old.host/path/x.bin", "http://old.host/pathx", "http://Old.Host/PATH/y"}},
      {"every special character of the prefix is escaped",
       R"({"beginsWith": "http://h/(a)+[b]{c}|d^e$f*g#h i", "append": "!"})",
       "http://h/(a)+[b]{c}|d^e$f*g#h i",
       R"(^(http:\/\/h\/\(a\)\+\[b]\{c}\|d\^e\$f\*g\#h\ i.*))",
       "${1}!",
       {"http://h/(a)+[b]{c}|d^e$f*g#h i/z", "http://h/aa+b{c}|d^e$f*g#h i", "http://h/(a)+[b]{c}d^e$f*g#h i"}},
      {"braces reach the web getter unexpanded",
       R"({"beginsWith": "http://m/", "append": "?cdn={cdnName}"})",
       "http://m/",
       R"(^(http:\/\/m\/.*))",
       "${1}?cdn={cdnName}",
       {"http://m/file", "http://n/file"}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = Run("URLRedirect", c.arguments);
    EXPECT_TRUE(run->successful()) << run->result();
    std::vector<Reference> references = Pcre2Test(c.pattern, c.replacement, c.subjects);
    ASSERT_EQ(references.size(), c.subjects.size());
    for (size_t index = 0; index < c.subjects.size(); ++index) {
      SCOPED_TRACE(c.subjects[index]);
      bool rewritten = false;
      // Both the rewritten text and the flag must agree with pcre2test, so a rule that returns the
      // same text but claims a rewrite also fails.
      EXPECT_EQ(Redirect(0, c.subjects[index], &rewritten), references[index].text);
      EXPECT_EQ(rewritten, references[index].count > 0);
    }
    // The rule's name is the prefix's SHA-1, and it was the only rule.
    EXPECT_TRUE(WebGet_RedirectRemove(RuleName(c.prefix).c_str()));
    // With the rule removed, the first subject (one that every case's rule rewrites) must come
    // back untouched.
    EXPECT_EQ(Redirect(0, c.subjects[0]), c.subjects[0]);
  }
}

TEST_F(URLRedirectTest, AListAddsOneRulePerPrefixInOrder) {
  auto run = Run("URLRedirect", R"({"beginsWith": ["http://a/", "http://b/"], "replace": "http://b/x"})");
  EXPECT_TRUE(run->successful()) << run->result();
  // Rules apply in list order: a's result meets b's rule.
  EXPECT_EQ(Redirect(0, "http://a/1"), "http://b/x");
  EXPECT_EQ(Redirect(0, "http://b/2"), "http://b/x");
  // Each removal must succeed, which shows that each prefix got its own rule under its own name.
  EXPECT_TRUE(WebGet_RedirectRemove(RuleName("http://a/").c_str()));
  EXPECT_TRUE(WebGet_RedirectRemove(RuleName("http://b/").c_str()));
}

TEST_F(URLRedirectTest, TheSamePrefixTwiceLeavesOneRuleWithTheLaterReplacement) {
  Run("URLRedirect", R"({"beginsWith": "http://same/", "replace": "http://first/"})");
  Run("URLRedirect", R"({"beginsWith": "http://same/", "replace": "http://second/"})");
  EXPECT_EQ(Redirect(0, "http://same/file"), "http://second/");
  EXPECT_TRUE(WebGet_RedirectRemove(RuleName("http://same/").c_str()));
  // The second run replaced the first rule under the same name instead of adding one, so a second
  // removal finds nothing.
  EXPECT_FALSE(WebGet_RedirectRemove(RuleName("http://same/").c_str())) << "one rule, not two";
  EXPECT_EQ(Redirect(0, "http://same/file"), "http://same/file");
}

// With both arguments given, the result carries the appended "?a" rather than the replacement URL.
TEST_F(URLRedirectTest, AppendWinsOverReplace) {
  Run("URLRedirect", R"({"beginsWith": "http://both/", "append": "?a", "replace": "http://r/"})");
  EXPECT_EQ(Redirect(0, "http://both/f"), "http://both/f?a");
}

struct FailureCase {
  const char* label;
  const char* arguments;
  const char* errors;
  const char* logged;
  const char* still;  // a URL the rule of the first prefix rewrites, or null when none was added
};

TEST_F(URLRedirectTest, RefusalsFailTheTask) {
  // An immutable rule of the second prefix's name: the web getter refuses to replace it.
  ASSERT_TRUE(WebGet_RedirectAdd(RuleName("http://locked/").c_str(), 0, false, "^nothing$", "x", 0, 0));
  // Escaping turns each dot into "\." and each slash into "\/", so this prefix's escaped form is
  // kURLRedirectTextSize plus 9 characters and cannot fit.
  std::string longPrefix = "http://" + std::string(kURLRedirectTextSize / 2, '.');
  std::string tooLong = R"({"beginsWith": ")" + longPrefix + R"(", "replace": "x"})";
  const FailureCase cases[] = {
      {"no beginsWith", R"({"append": "x"})", "Task_Error_MissingArg", "beginsWith argument not defined", nullptr},
      {"neither append nor replace", R"({"beginsWith": "http://a/"})", "Task_Error_InvalidArg",
       "append/replace argument invalid or not defined", nullptr},
      {"append that is a list", R"({"beginsWith": "http://a/", "append": ["x"]})", "Task_Error_InvalidArg",
       "append/replace argument invalid or not defined", nullptr},
      {"the only prefix refused", R"({"beginsWith": "http://locked/", "replace": "x"})", "Task_Error_InvalidArg",
       "append/replace argument invalid or not defined", nullptr},
      {"the second prefix refused stops the walk",
       R"({"beginsWith": ["http://open/", "http://locked/", "http://after/"], "replace": "http://moved/"})",
       "Task_Error_InvalidArg", "Added 1 of the redirects", "http://open/f"},
      {"a prefix whose escaped form does not fit", tooLong.c_str(), "Task_Error_InvalidArg",
       "beginsWith prefix too long for a redirect", nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = Run("URLRedirect", c.arguments);
    EXPECT_FALSE(run->successful());
    EXPECT_EQ(Errors(*run), c.errors);
    EXPECT_EQ(run->Logged(c.logged), 1);
    // The rule of the prefix before the refused one stays added although the task failed.
    if (c.still != nullptr) {
      EXPECT_EQ(Redirect(0, c.still), "http://moved/");
    }
  }
  EXPECT_EQ(Redirect(0, "http://after/f"), "http://after/f") << "no rule past the refused one";
  EXPECT_EQ(Redirect(0, longPrefix + "/f"), longPrefix + "/f");
}

struct EscapeCase {
  const char* text;
  const char* pattern;
  const char* replacement;
};

// The pattern escape puts a backslash before each listed special character, while the replacement
// escape only doubles '$'; "a$$b" becomes "a\$\$b" and "a$$$$b", and "]}-=&:" passes through both
// unchanged.
TEST(URLRedirectEscape, PatternAndReplacementEscapes) {
  const EscapeCase cases[] = {
      {"plain", "plain", "plain"},
      {"$", "\\$", "$$"},
      {"a$$b", "a\\$\\$b", "a$$$$b"},
      {" #$()*+./?[\\^{|", "\\ \\#\\$\\(\\)\\*\\+\\.\\/\\?\\[\\\\\\^\\{\\|", " #$$()*+./?[\\^{|"},
      {"]}-=&:", "]}-=&:", "]}-=&:"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as "unchanged" so that a call which left the buffer alone would show up in the
    // comparison.
    char buffer[64] = "unchanged";
    EXPECT_TRUE(URLRedirect_RegExEscape(c.text, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, c.pattern);
    EXPECT_TRUE(URLRedirect_RegExReplacementEscape(c.text, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, c.replacement);
  }
  // A result that does not fit is refused whole, never cut.
  char small[4] = "abc";
  EXPECT_FALSE(URLRedirect_RegExEscape("a.b", small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(URLRedirect_RegExReplacementEscape("$$", small, sizeof small));
  EXPECT_TRUE(URLRedirect_RegExReplacementEscape("$", small, sizeof small));
  EXPECT_STREQ(small, "$$");
}

// The rule keeps "{cdnName}" literally; the macro's value "{Lower:EDGE}" is expanded to "edge"
// before it is set, as both the notification's info and the log line show.
TEST_F(URLRedirectTest, MacroWithKeyAndValueSetsExactlyOneMacro) {
  Run("URLRedirect", R"({"beginsWith": "http://m/", "append": "?cdn={cdnName}"})");
  auto run = Run("URLRedirectMacro", R"({"key": "cdnName", "value": "{Lower:EDGE}"})");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(run->Count("WebGet.RedirectChanged"), 1);
  ASSERT_NE(run->Last("WebGet.RedirectChanged"), nullptr);
  EXPECT_EQ(run->Last("WebGet.RedirectChanged")->info, R"({"macros":{"cdnName":"edge"}})");
  EXPECT_EQ(run->Logged("Adding url redirect macro cdnName = edge"), 1);
  EXPECT_EQ(Redirect(kWebGetRedirectExpand, "http://m/file"), "http://m/file?cdn=edge");
  // Only a call with kWebGetRedirectExpand expands macros in the result, so a plain call still
  // returns the braces.
  EXPECT_EQ(Redirect(0, "http://m/file"), "http://m/file?cdn={cdnName}") << "only an expanding caller expands";
}

TEST_F(URLRedirectTest, MacroPairsAreSetAndLoggedWithoutSecrets) {
  auto run = Run("URLRedirectMacro", R"({"keyValuePairs": {"host": "h.example", "cdnToken": "s3cr3t-77",
                                                           "signed": "http://s/?token=t0k-88&a=1"}})");
  EXPECT_TRUE(run->successful()) << run->result();
  std::vector<char> value(kUrlSize);
  ASSERT_TRUE(WebGet_ExpandString("{host}|{cdnToken}|{signed}", value.data(), kUrlSize));
  EXPECT_STREQ(value.data(), "h.example|s3cr3t-77|http://s/?token=t0k-88&a=1") << "the macros hold the values";
  EXPECT_EQ(run->Logged("Adding url redirect macro host = h.example"), 1);
  EXPECT_EQ(run->Logged("Adding url redirect macro cdnToken = (left out)"), 1);
  EXPECT_EQ(run->Logged("s3cr3t-77"), 0);
  EXPECT_EQ(run->Logged("t0k-88"), 0);
  EXPECT_EQ(run->Logged("Adding url redirect macro signed = http://s/?a=1"), 1);
}

TEST_F(URLRedirectTest, MacroWithoutPairsFails) {
  auto run = Run("URLRedirectMacro", R"({"value": "x"})");
  EXPECT_EQ(Errors(*run), "Task_Error_MissingArg");
  EXPECT_EQ(run->Logged("keyValuePairs/key argument not defined"), 1);
  // A value of exactly kURLRedirectMacroValueSize characters leaves no room for a terminator, so
  // it is refused rather than cut, and no change is announced.
  std::string tooLong = R"({"key": "big", "value": ")" + std::string(kURLRedirectMacroValueSize, 'v') + R"("})";
  auto cut = Run("URLRedirectMacro", tooLong);
  EXPECT_EQ(Errors(*cut), "Task_Error_InvalidArg");
  EXPECT_EQ(cut->Logged("Url redirect macro value does not fit (big)"), 1);
  EXPECT_EQ(cut->Count("WebGet.RedirectChanged"), 0) << "a cut value is never set";
}

// Each matching record must share its type's Create; a duplicate or a missing entry makes the
// count differ from 2.
TEST(URLRedirectRegistration, TheLibraryTableHoldsBothTypes) {
  int found = 0;
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces) {
    std::string name = record.TypeName;
    if (name == "URLRedirect") {
      EXPECT_EQ(record.Create, URLRedirect_INTERFACE.Create);
      ++found;
    }
    if (name == "URLRedirectMacro") {
      EXPECT_EQ(record.Create, URLRedirectMacro_INTERFACE.Create);
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
