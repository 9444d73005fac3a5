// The analytics client against a capturing loopback server: batches, overflow, back-off with a
// controlled clock, the bounded flush, redirects that never carry the key, hosts the allow-list
// refuses, scrubbed arguments, and calls outside the client's life.
#include "web/analytics.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/core/interop-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/_analytics.h"
#include "web/webget.h"

namespace {

double g_now = 1000.0;
double TestClock() { return g_now; }

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    g_now = 1000.0;
    Analytics_SetClockHook(TestClock);
    ASSERT_TRUE(Analytics_Init());
  }
  void TearDown() override {
    Analytics_SetEnabled(false);  // nothing left to deliver at removal
    Analytics_Remove();
    Analytics_SetClockHook(nullptr);
  }
  // Points the client at the capturing end point, reached through host, with the given query.
  void Configure(const std::string& query, const std::string& extra = "", const std::string& host = "127.0.0.1") {
    std::string endPoint = "http://" + host + ":" + std::to_string(server_.port()) + "/track/?log=" + log_ + query;
    std::string yaml = "analytics:\n  key: secret-api-key\n  endPoint: \"" + endPoint + "\"\n" + extra;
    ASSERT_TRUE(Analytics_LoadConfigFromString(yaml.c_str()));
  }
  void Send(int count) {
    for (int index = 0; index < count; index++) {
      std::string json = "{\"i\":\"" + std::to_string(index) + "\"}";
      ASSERT_TRUE(Analytics_SendEventInterop("Step", json.c_str()));
    }
  }
  std::vector<std::string> Posts(const std::string& path) {
    std::ifstream input(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    return lines;
  }

  webtest::WebFloor floor_;
  TestTempDir folder_;
  std::string log_ = folder_.File("posts.log");
  webtest::PythonServer server_;
};

TEST_F(AnalyticsTest, EmptyKeyQueuesNothing) {
  ASSERT_TRUE(Analytics_LoadConfigFromString("analytics:\n  enabled: true\n  endPoint: http://127.0.0.1/track/\n"));
  EXPECT_FALSE(Analytics_IsEnabled());
  EXPECT_FALSE(Analytics_SendEventInterop("Step", "{}"));
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
}

TEST_F(AnalyticsTest, BatchesOf100100And50) {
  Configure("");
  Send(250);
  EXPECT_TRUE(Analytics_Flush());
  EXPECT_EQ(Posts(log_), (std::vector<std::string>{"100 secret-api-key", "100 secret-api-key", "50 secret-api-key"}));
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
}

TEST_F(AnalyticsTest, OverflowDropsTheOldestAndWarnsOnce) {
  Configure("");
  interoptest::LogCapture log;
  Send(500);
  EXPECT_EQ(log.Count("Analytics event count exceeds max size (500)"), 0);
  ASSERT_TRUE(Analytics_SendEventInterop("Step", "{\"i\":\"500\"}"));
  EXPECT_EQ(log.Count("Analytics event count exceeds max size (500)"), 1);
  ASSERT_TRUE(Analytics_SendEventInterop("Step", "{\"i\":\"501\"}"));
  EXPECT_EQ(log.Count("Analytics event count exceeds max size (500)"), 1);
  EXPECT_EQ(Analytics_GetQueuedCount(), 500);
  void* list = nullptr;
  Dictionary_Create(&list);
  Analytics_Dump(list);
  void* first = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, 0, &first));
  char text[16] = "";
  Dictionary_GetStringByKey(first, "i", text, sizeof text);
  EXPECT_STREQ(text, "2");  // events 0 and 1 were pushed out
  Dictionary_Release(&list);
}

TEST_F(AnalyticsTest, BackOffGrowsToTheInterval) {
  Configure("&status=500");
  Send(1);
  const double kExpected[] = {0, 15, 30, 60, 120, 240, 300};
  for (double expected : kExpected) {
    SCOPED_TRACE(expected);
    EXPECT_FALSE(Analytics_Flush());
    EXPECT_EQ(Analytics_GetErrorCode(), 500);
    EXPECT_DOUBLE_EQ(Analytics_GetRetryTime() - g_now, expected);
  }
  EXPECT_EQ(Analytics_GetErrorCount(), 7);
  EXPECT_EQ(Analytics_GetQueuedCount(), 1);
}

TEST_F(AnalyticsTest, SuccessResetsTheErrorCount) {
  Configure("&status=500");
  Send(1);
  EXPECT_FALSE(Analytics_Flush());
  EXPECT_FALSE(Analytics_Flush());
  Configure("&status=204");
  EXPECT_TRUE(Analytics_Flush());
  EXPECT_EQ(Analytics_GetErrorCount(), 0);
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
}

TEST_F(AnalyticsTest, RedirectIsNotFollowed) {
  const std::string elsewhere = folder_.File("elsewhere.log");
  // The target is a different host name for the same server: following would hand it the key.
  std::string target = "http://localhost:" + std::to_string(server_.port()) + "/track/?log=" + elsewhere;
  Configure("&redirect=" + target);
  Send(1);
  EXPECT_FALSE(Analytics_Flush());
  EXPECT_EQ(Analytics_GetErrorCode(), 302);
  EXPECT_EQ(Posts(log_).size(), 1u);
  EXPECT_TRUE(Posts(elsewhere).empty());
}

TEST_F(AnalyticsTest, FlushOfAStalledEndPointIsBounded) {
  Configure("&stall=5");
  Analytics_SetTimeLimit(1);
  Send(1);
  // The flush returns (undelivered) although the end point never answers in time.
  EXPECT_FALSE(Analytics_Flush());
  EXPECT_EQ(Analytics_GetQueuedCount(), 1);
}

TEST_F(AnalyticsTest, ArgumentsLoseCredentials) {
  Configure("");
  ASSERT_TRUE(Analytics_SendEventInterop(
      "TaskComplete",
      R"({"arguments":{"headers":{"Authorization":"Bearer abc"},"cookies":"s=1",
          "url":"https://cdn.example/file?token=abc&part=2&apiKey=k","name":"download",
          "login":{"user":"u","password":"p","credentials":{"secret":"s"}}}})"));
  void* list = nullptr;
  Dictionary_Create(&list);
  Analytics_Dump(list);
  void* event = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, 0, &event));
  void* arguments = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(event, "arguments", &arguments));
  EXPECT_FALSE(Dictionary_ContainsKey(arguments, "headers"));
  EXPECT_FALSE(Dictionary_ContainsKey(arguments, "cookies"));
  void* login = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(arguments, "login", &login));
  EXPECT_TRUE(Dictionary_ContainsKey(login, "user"));
  EXPECT_FALSE(Dictionary_ContainsKey(login, "password"));
  EXPECT_FALSE(Dictionary_ContainsKey(login, "credentials"));
  char text[256] = "";
  Dictionary_GetStringByKey(arguments, "url", text, sizeof text);
  EXPECT_STREQ(text, "https://cdn.example/file?part=2");
  Dictionary_GetStringByKey(arguments, "name", text, sizeof text);
  EXPECT_STREQ(text, "download");
  Dictionary_Release(&list);
}

struct ScrubCase {
  const char* label;
  const char* input;
  const char* output;
};

class AnalyticsScrubTest : public ::testing::Test {
 protected:
  webtest::WebFloor floor_;
};

TEST_F(AnalyticsScrubTest, CredentialsAndTheValuesTheyNameLeaveTheDictionary) {
  const ScrubCase cases[] = {
      {"a credential's name", R"({"key":"userPassword","value":"pw","other":"o"})", R"({"key":"userPassword","other":"o"})"},
      {"any other name", R"({"key":"channel","value":"beta"})", R"({"key":"channel","value":"beta"})"},
      {"nested", R"({"a":{"key":"apiToken","value":{"x":"1"}}})", R"({"a":{"key":"apiToken"}})"},
      {"a key that is no text", R"({"key":{"password":"p"},"value":"v"})", R"({"key":{},"value":"v"})"},
      {"user information in URLs", R"({"notify":"http://user:pw-1@h.example:8080/hook?a=1","b":{"u":"ftp://only@h"}})",
       R"({"notify":"http://h.example:8080/hook?a=1","b":{"u":"ftp://h"}})"},
      {"a URL inside a text", R"({"note":"to https://u:p@h/x, not to @home"})",
       R"({"note":"to https://h/x, not to @home"})"},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* dictionary = nullptr;
    void* json = nullptr;
    Dictionary_Create(&dictionary);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, dictionary);
    ASSERT_TRUE(JSON_LoadBuffer(json, c.input, static_cast<int32_t>(strlen(c.input))));
    void* root = nullptr;
    Dictionary_SkipRoot(dictionary, &root);
    EXPECT_TRUE(Analytics_ScrubCredentials(root));
    JSON_SetDictionaryHandle(json, root);
    JSON_SetMinify(json, true);
    std::string text(4096, '\0');
    int32_t length = 0;
    ASSERT_TRUE(JSON_SaveBuffer(json, text.data(), static_cast<int32_t>(text.size()), &length));
    text.resize(static_cast<size_t>(length));
    EXPECT_EQ(text, c.output);
    JSON_Release(&json);
    Dictionary_Release(&dictionary);
  }
}

struct TextCase {
  const char* name;
  const char* text;
  bool shown;
  const char* output;
};

TEST_F(AnalyticsScrubTest, TextsAreShownWithoutCredentials) {
  const TextCase cases[] = {
      {"host", "h.example", true, "h.example"},
      {"cdnToken", "t-1", false, ""},
      {"mirror", "http://m/?key=k-1&a=1", true, "http://m/?a=1"},
      {"note", "not?a url", true, "not?a url"},
      {"notify", "http://user:secret@h:81/p?key=k&a=1#f", true, "http://h:81/p?a=1#f"},
      {"mirrors", "http://u:s@m/ and http://n/a@b", true, "http://m/ and http://n/a@b"},
      {"route", "from http://a/x?y=1 to http://b/?access_token=T", true, "from http://a/x?y=1 to http://b/"},
      {"login", "http://h/?user=bob&password=S3cret", true, "http://h/?user=bob"},
      {"login", "http://h/p?passwd=x&a=1&PWD=y", true, "http://h/p?a=1"},
      {"hook", "https://h/?client_secret=s&b=2", true, "https://h/?b=2"},
      {"hook", "http://h/?auth=a&oauth_signature=s&author=me", true, "http://h/?author=me"},
      {"hook", "http://h/?x-auth=a&authenticate=1", true, "http://h/?authenticate=1"},
      {"mirrors", "http://a/?q=1 ftp://u:pw@b/f", true, "http://a/?q=1 ftp://b/f"},
      {"next", "http://h/?next=http://u:pw@x/", true, "http://h/?next=http://x/"},
      {"Password", "http://h/", false, ""},
      {"passwd", "plain", false, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64] = "unchanged";
    EXPECT_EQ(Analytics_ScrubText(c.name, c.text, buffer, sizeof buffer), c.shown);
    EXPECT_STREQ(buffer, c.output);
  }
  char small[4] = "";
  EXPECT_FALSE(Analytics_ScrubText("host", "h.example", small, sizeof small)) << "a cut text is not shown";
}

// One rule for every scrubber: the names of secrets in any case and however their words are
// joined, and the everyday names that merely look alike.
TEST_F(AnalyticsScrubTest, CredentialNamesAndTheirLookAlikes) {
  struct NameCase {
    const char* name;
    bool credential;
  };
  const NameCase cases[] = {
      {"apiKey", true},        {"APIKEY", true},      {"api_key", true},     {"api-key", true},
      {"X-Api-Key", true},     {"sessionId", true},   {"session_id", true},  {"SESSIONID", true},
      {"password", true},      {"X-Auth-Token", true}, {"Private-Token", true}, {"X-Amz-Security-Token", true},
      {"author", false},       {"path", false},       {"installRoot", false}, {"keyValuePairs", false},
      {"key", false},          {"session", false},    {"authenticate", false}, {"", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(String_IsCredentialName(c.name), c.credential);
  }
}

// Where the secrets of an address hide: the fragment (an OAuth answer carries its token there), a
// second URL right after the first one's host (a proxy list), ";" between parameters, encoded
// names, scheme-relative references and an authorization written out; and what stays readable.
TEST_F(AnalyticsScrubTest, SecretsInEveryPartOfAnAddress) {
  const ScrubCase cases[] = {
      {"URL in a fragment after a query", "http://h/p?a=1#http://u:pw@x/", "http://h/p?a=1#http://x/"},
      {"token in a fragment after a query", "http://h/cb?state=1#access_token=T", "http://h/cb?state=1"},
      {"token in a fragment", "http://h/cb#access_token=T&state=2", "http://h/cb#state=2"},
      {"the fragment's only token", "http://h/cb#access_token=T", "http://h/cb"},
      {"a fragment is no secret", "http://h/doc#section-4", "http://h/doc#section-4"},
      {"proxy list after direct", "direct://,http://u:pw@proxy:3128", "direct://,http://proxy:3128"},
      {"after a port", "http://h1:80,https://u:pw@h2/x", "http://h1:80,https://h2/x"},
      {"joined by ;", "http://h1;http://u:pw@h2/", "http://h1;http://h2/"},
      {"joined by |", "http://u1:p1@h1|socks5://u:pw@h2", "http://h1|socks5://h2"},
      {"a scheme-relative second", "http://h1,//u:pw@h2/x", "http://h1,//h2/x"},
      {"; between parameters", "http://h/?a=1;token=T;b=2", "http://h/?a=1;b=2"},
      {"sig and session", "http://h/?sig=S&session=X&a=1&Signature=Z", "http://h/?a=1"},
      {"an encoded name", "http://h/?%74oken=T&a=1&x%2Dapi%2Dkey=K", "http://h/?a=1"},
      {"scheme-relative", "Location: //u:pw@h/x?token=T", "Location: //h/x"},
      {"scheme-relative in a value", "next=//u:pw@h/", "next=//h/"},
      {"bearer", "Authorization: Bearer T0k", "Authorization: Bearer ********"},
      {"basic in a dump", "{\"Proxy-Authorization\":\"Basic dXNlcjpwdw==\"}",
       "{\"Proxy-Authorization\":\"Basic ********\"}"},
      {"a bare value", "authorization=T0k&x", "authorization=********"},
      {"authorization in a sentence", "Authorization failed for h", "Authorization failed for h"},
      {"a path with //", "/usr//lib/x and a//b", "/usr//lib/x and a//b"},
      {"file URL", "file:///home/u/a.txt", "file:///home/u/a.txt"},
      {"user information in the password", "http://u:p@ss,w@h/", "http://h/"},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(String_ScrubbedUrls(c.input), c.output);
    // The log asks this first and writes a line it denies as it is.
    if (std::string(c.input) != c.output) {
      EXPECT_TRUE(String_MayHoldCredentials(c.input));
    }
  }
  EXPECT_FALSE(String_MayHoldCredentials("Task complete: /usr/lib/a.txt (50% of 3 MB)"));
  std::string target;
  String_AppendScrubbedRequestTarget(&target, "/next?token=T;a=1#access_token=U");
  EXPECT_EQ(target, "/next?a=1");
}

// URLs nested in URLs are followed only so deep: a hostile text of "a://a://..." neither exhausts
// the stack nor shows what lies past the cut.
TEST_F(AnalyticsScrubTest, DeeplyNestedUrlsAreCut) {
  std::string nested;
  for (int level = 0; level < 200000; level++) nested += "a://u:pw@h/";
  std::string scrubbed = String_ScrubbedUrls(nested);
  EXPECT_EQ(scrubbed.find("pw"), std::string::npos);
  EXPECT_NE(scrubbed.find("[...]"), std::string::npos);
  EXPECT_LT(scrubbed.size(), 200u);
  scrubbed.clear();
  String_AppendScrubbedUrls(&scrubbed, "http://h/?next=http://x/?next=http://u:pw@y/");
  EXPECT_EQ(scrubbed, "http://h/?next=http://x/?next=http://y/");
}

// Outside Analytics_Init .. Analytics_Remove the client's class tag is the check that ends the call.
TEST(AnalyticsDeathTest, CallsOutsideInitAndRemoveFailTheClassTagCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kMismatch =
      "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x18bd3bb7 but was 0x00000000\\)";
  EXPECT_DEATH(Analytics_GetErrorCode(), kMismatch);
  EXPECT_DEATH(Analytics_Extend(nullptr), kMismatch);
  EXPECT_DEATH(
      {
        webtest::WebFloor floor;
        Analytics_Init();
        Analytics_Remove();
        Analytics_Process();
      },
      kMismatch);
}

struct FilterCase {
  const char* name;
  bool sent;
};

TEST_F(AnalyticsTest, IncludeBeatsExclude) {
  Configure("", "  excludeEvents: ['Task*']\n  includeEvents: [TaskComplete]\n  crashDump: false\n");
  constexpr FilterCase kCases[] = {{"TaskComplete", true}, {"TaskStart", false}, {"CrashDump", false}, {"Other", true}};
  for (const FilterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Analytics_SendEventInterop(c.name, "{}"), c.sent);
  }
}

TEST_F(AnalyticsTest, SetEnabledFalseDropsTheQueue) {
  Configure("");
  Send(3);
  Analytics_SetEnabled(false);
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
  EXPECT_FALSE(Analytics_IsActive());
}

// A JSON text as a Dictionary (the caller releases *holder); the object or list inside it is answered.
void* ParseJson(const char* text, void** holder) {
  void* json = nullptr;
  Dictionary_Create(holder);
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, *holder);
  bool parsed = JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)));
  JSON_Release(&json);
  void* root = nullptr;
  if (!parsed || !Dictionary_SkipRootContainer(*holder, &root)) return nullptr;
  return root;
}

// The queued events as they would be posted (released by the caller).
void* DumpQueue() {
  void* list = nullptr;
  Dictionary_Create(&list);
  Analytics_Dump(list);
  return list;
}

// The value at path of the list's event index: text as it is, a number after '#'.
std::string StringAt(void* list, int32_t index, const char* path) {
  void* event = nullptr;
  char text[512] = "";
  if (!Dictionary_GetDictionaryByIndex(list, index, &event)) return "<missing>";
  if (Dictionary_GetStringByPath(event, path, text, sizeof text)) return text;
  int32_t number = 0;
  if (Dictionary_GetInt32ByPath(event, path, &number)) return "#" + std::to_string(number);
  return "<missing>";
}

struct PostedCase {
  const char* label;
  const char* global;  // extends the global items when not null
  const char* channel;  // "analytics.channel" of each posted event
};

constexpr PostedCase kPostedCases[] = {
    {"without global items", nullptr, "<missing>"},
    {"with global items", R"({"channel":"beta"})", "beta"},
};

// Events are posted as they were queued, without their private items, with the global items.
TEST_F(AnalyticsTest, PostedBodyLeavesOutPrivateItems) {
  for (const PostedCase& c : kPostedCases) {
    SCOPED_TRACE(c.label);
    const std::string bodies = folder_.File(std::string("bodies-") + (c.global != nullptr ? "global" : "plain"));
    Configure("&body=" + bodies);
    if (c.global != nullptr) {
      ASSERT_TRUE(Analytics_ExtendInterop(c.global));
    }
    ASSERT_TRUE(Analytics_SendEventInterop("Plain", R"({"i":"0","nested":{"kept":"z"},"list":["a","b"]})"));
    ASSERT_TRUE(Analytics_SendEventInterop("Hidden", R"({"i":"1",".secret":"x","nested":{".deep":"y","kept":"z"}})"));
    ASSERT_TRUE(Analytics_Flush());
    std::vector<std::string> posted = Posts(bodies);
    ASSERT_EQ(posted.size(), 1u);
    void* holder = nullptr;
    void* root = ParseJson(posted[0].c_str(), &holder);
    ASSERT_NE(root, nullptr) << posted[0];
    void* list = nullptr;
    ASSERT_TRUE(Dictionary_SkipRootContainer(root, &list));
    ASSERT_NE(list, nullptr) << posted[0];
    int32_t count = 0;
    Dictionary_ItemGetCount(list, &count);
    EXPECT_EQ(count, 2);
    char session[kAnalyticsTextSize] = "";
    Analytics_GetSession(session, sizeof session);
    struct Expected { int32_t index; const char* path; std::string value; };
    const Expected kExpected[] = {
        {0, "event", "Plain"},       {0, "i", "0"},          {0, "nested.kept", "z"},
        {0, "list[1]", "b"},         {0, "session", session}, {0, "analytics.channel", c.channel},
        {1, "event", "Hidden"},      {1, "i", "1"},          {1, "nested.kept", "z"},
        {1, "secret", "<missing>"},  {1, "nested.deep", "<missing>"}, {1, "analytics.channel", c.channel},
    };
    for (const Expected& expected : kExpected) {
      EXPECT_EQ(StringAt(list, expected.index, expected.path), expected.value)
          << expected.index << " " << expected.path;
    }
    EXPECT_EQ(posted[0].find("secret"), std::string::npos);
    EXPECT_EQ(posted[0].find("deep"), std::string::npos);
    Dictionary_Release(&holder);
    void* global = nullptr;
    Analytics_GetGlobalDictionaryHandle(&global);
    Dictionary_Reset(global);
  }
}

// An event nesting deeper than a JSON reader takes cannot be written; it alone is left out, the
// rest of its batch is still delivered.
TEST_F(AnalyticsTest, TooDeepEventIsLeftOutOfItsBatch) {
  // First, between and last: the rest of the batch stays one well-formed JSON array.
  for (int32_t position = 0; position < 3; position++) {
    SCOPED_TRACE(position);
    const std::string bodies = folder_.File("bodies-deep-" + std::to_string(position));
    const std::string log = folder_.File("log-deep-" + std::to_string(position));
    Configure("&body=" + bodies + "&log=" + log);
    interoptest::LogCapture capture;
    for (int32_t index = 0; index < 3; index++) {
      if (index == position) {
        void* deep = nullptr;
        Dictionary_Create(&deep);
        void* level = deep;
        for (int32_t depth = 0; depth <= kJSONMaxDepth; depth++) Dictionary_AddDictionary(level, "d", &level, nullptr);
        ASSERT_TRUE(Analytics_SendEvent("Deep", deep));
        Dictionary_Release(&deep);
      } else {
        ASSERT_TRUE(Analytics_SendEventInterop(("Plain" + std::to_string(index)).c_str(), R"({"i":"0"})"));
      }
    }
    ASSERT_TRUE(Analytics_Flush());
    EXPECT_EQ(Posts(log), (std::vector<std::string>{"2 secret-api-key"}));
    EXPECT_EQ(capture.Count("Analytics event not sent: it nests too deep"), 1);
    EXPECT_EQ(Analytics_GetQueuedCount(), 0);
    std::vector<std::string> posted = Posts(bodies);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].find("\"Deep\""), std::string::npos);
    EXPECT_EQ(posted[0].find("[,"), std::string::npos) << posted[0];
  }
}

struct WithJsonCase {
  const char* label;
  const char* name;
  const char* value;  // printed into {"v":%s}
  bool parsed;
  int32_t queued;
  const char* stored;  // "v" of the queued event
};

TEST_F(AnalyticsTest, SendEventWithJSONAnswersWhetherTheTextParsed) {
  Configure("", "  excludeEvents: ['Task*']\n");
  constexpr WithJsonCase kCases[] = {
      {"number", "Step", "5", true, 1, "#5"},
      {"string", "Step", "\"five\"", true, 1, "five"},
      {"broken text", "Step", "{", false, 0, nullptr},
      {"filtered name still parses", "TaskStart", "1", true, 0, nullptr},
  };
  for (const WithJsonCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Analytics_SetEnabled(false);  // empties the queue
    Analytics_SetEnabled(true);
    EXPECT_EQ(Analytics_SendEventWithJSON(c.name, "{\"v\":%s}", c.value), c.parsed);
    EXPECT_EQ(Analytics_GetQueuedCount(), c.queued);
    if (c.stored == nullptr) continue;
    void* list = DumpQueue();
    EXPECT_EQ(StringAt(list, 0, "event"), c.name);
    EXPECT_EQ(StringAt(list, 0, "v"), c.stored);
    Dictionary_Release(&list);
  }
}

TEST_F(AnalyticsTest, SendEventWithJSONArgumentsLoseCredentials) {
  Configure("");
  ASSERT_TRUE(Analytics_SendEventWithJSON(
      "TaskComplete", R"({"arguments":{"headers":{"Cookie":"%s"},"cookies":"%s","url":"%s"}})", "s=secret",
      "s=secret", "https://cdn.example/a?accessToken=t&n=1"));
  void* list = DumpQueue();
  EXPECT_EQ(StringAt(list, 0, "arguments.url"), "https://cdn.example/a?n=1");
  EXPECT_EQ(StringAt(list, 0, "arguments.cookies"), "<missing>");
  EXPECT_EQ(StringAt(list, 0, "arguments.headers.Cookie"), "<missing>");
  Dictionary_Release(&list);
}

struct MultipleCase {
  const char* event;
  const char* path;
  const char* value;
};

TEST_F(AnalyticsTest, SendEventMultipleSendsChildrenNamedByEvent) {
  Configure("");
  void* holder = nullptr;
  void* saved = ParseJson(R"([{"event":"First","x":"1"},
      {"event":5,"x":"number name"},
      {"x":"no name"},
      "not a dictionary",
      {"event":"Second","arguments":{"cookies":"s=1","url":"https://h.example/p?key=1&q=2"}}])",
                          &holder);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(Analytics_SendEventMultiple(saved));
  ASSERT_EQ(Analytics_GetQueuedCount(), 2);
  void* list = DumpQueue();
  constexpr MultipleCase kCases[] = {
      {"First", "event", "First"},
      {"First", "x", "1"},
      {"Second", "event", "Second"},
      {"Second", "arguments.url", "https://h.example/p?q=2"},
      {"Second", "arguments.cookies", "<missing>"},
  };
  for (const MultipleCase& c : kCases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.path);
    int32_t index = std::string(c.event) == "First" ? 0 : 1;
    EXPECT_EQ(StringAt(list, index, c.path), c.value);
  }
  Dictionary_Release(&list);
  Dictionary_Release(&holder);
}

TEST_F(AnalyticsTest, DumpedEventsAreResentByName) {
  Configure("");
  ASSERT_TRUE(Analytics_SendEventInterop("Opened", R"({"page":"home"})"));
  ASSERT_TRUE(Analytics_SendEventInterop("Closed", R"({"page":"home"})"));
  void* saved = DumpQueue();
  Analytics_SetEnabled(false);
  Analytics_SetEnabled(true);
  ASSERT_EQ(Analytics_GetQueuedCount(), 0);
  Analytics_SendEventMultiple(saved);
  Dictionary_Release(&saved);
  void* list = DumpQueue();
  EXPECT_EQ(Analytics_GetQueuedCount(), 2);
  EXPECT_EQ(StringAt(list, 0, "event"), "Opened");
  EXPECT_EQ(StringAt(list, 1, "event"), "Closed");
  EXPECT_EQ(StringAt(list, 1, "page"), "home");
  Dictionary_Release(&list);
}

struct XCacheCase {
  const char* host;
  const char* from;
  const char* verb;
  const char* value;
};

TEST_F(AnalyticsTest, SendEventXCacheOneEventPerCount) {
  Configure("&status=204");
  void* holder = nullptr;
  void* statistics = ParseJson(
      R"({"a.example":{"cache-a":{"GET":3,"HEAD":1}},"b.example":{"cache-b":{"GET":2},"cache-c":{"PUT":7}}})", &holder);
  ASSERT_NE(statistics, nullptr);
  EXPECT_TRUE(Analytics_SendEventXCache(statistics));
  constexpr XCacheCase kCases[] = {
      {"a.example", "cache-a", "GET", "#3"},
      {"a.example", "cache-a", "HEAD", "#1"},
      {"b.example", "cache-b", "GET", "#2"},
      {"b.example", "cache-c", "PUT", "#7"},
  };
  ASSERT_EQ(Analytics_GetQueuedCount(), 4);
  void* list = DumpQueue();
  for (int32_t index = 0; index < 4; index++) {
    const XCacheCase& c = kCases[index];
    SCOPED_TRACE(index);
    EXPECT_EQ(StringAt(list, index, "event"), "WebGetXCache");
    EXPECT_EQ(StringAt(list, index, "host"), c.host);
    EXPECT_EQ(StringAt(list, index, "from"), c.from);
    EXPECT_EQ(StringAt(list, index, "verb"), c.verb);
    EXPECT_EQ(StringAt(list, index, "value"), c.value);
  }
  Dictionary_Release(&list);
  EXPECT_TRUE(Analytics_Flush());
  EXPECT_EQ(Posts(log_), (std::vector<std::string>{"4 secret-api-key"}));
  // The handle the post went through saw the end point's answer.
  long status = 0;
  ASSERT_EQ(curl_easy_getinfo(static_cast<CURL*>(Analytics_GetCurlHandle()), CURLINFO_RESPONSE_CODE, &status),
            CURLE_OK);
  EXPECT_EQ(status, 204);
  // The meter counted the posted body.
  int64_t written = 0;
  MeterRW_GetOverallUsage(Analytics_GetRemoteMeterRWHandle(), nullptr, &written);
  EXPECT_GT(written, 0);
  Dictionary_Release(&holder);
}

TEST_F(AnalyticsTest, SendEventXCacheSwitchedOff) {
  Configure("", "  sendWebGetXCache: false\n");
  void* holder = nullptr;
  void* statistics = ParseJson(R"({"a.example":{"cache-a":{"GET":3}}})", &holder);
  ASSERT_NE(statistics, nullptr);
  Analytics_SendEventXCache(statistics);
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
  Dictionary_Release(&holder);
}

struct CrashCase {
  const char* path;
  std::string value;
};

TEST_F(AnalyticsTest, FillCrashEventQueuesNothing) {
  Configure("");
  Analytics_SetSession("session-1");
  Analytics_SetCrashAppId("crash-app-7");
  Analytics_SetCrashAppId(nullptr);  // changes nothing
  ASSERT_TRUE(Analytics_ExtendInterop(R"({"channel":"beta"})"));
  char os[320] = "";
  char osVersion[320] = "";
  ASSERT_TRUE(Platform_GetName(os, sizeof os));
  ASSERT_TRUE(Platform_GetVersion(osVersion, sizeof osVersion));
  void* holder = nullptr;
  void* extra = ParseJson(R"({"format":"minidump-2","detail":"segv"})", &holder);
  ASSERT_NE(extra, nullptr);
  void* target = nullptr;
  Dictionary_Create(&target);
  ASSERT_TRUE(Analytics_FillCrashEvent("minidump", "1.2.3", target, extra));
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
  const CrashCase kCases[] = {
      {"event", "CrashDump"},   {"format", "minidump-2"}, {"session", "session-1"},
      {"appVersion", "1.2.3"},  {"appId", "crash-app-7"}, {"os", os},
      {"osVersion", osVersion}, {"detail", "segv"},       {"analytics.channel", "beta"},
  };
  for (const CrashCase& c : kCases) {
    SCOPED_TRACE(c.path);
    char text[512] = "";
    EXPECT_TRUE(Dictionary_GetStringByPath(target, c.path, text, sizeof text));
    EXPECT_EQ(text, c.value);
  }
  Dictionary_Release(&target);
  Dictionary_Release(&holder);
}

TEST_F(AnalyticsTest, FillCrashEventWithoutGlobalItemsHasNoAnalytics) {
  void* target = nullptr;
  Dictionary_Create(&target);
  ASSERT_TRUE(Analytics_FillCrashEvent("minidump", "1.0", target, nullptr));
  EXPECT_FALSE(Dictionary_ContainsKey(target, "analytics"));
  char text[64] = "";
  Dictionary_GetStringByKey(target, "appId", text, sizeof text);
  EXPECT_STREQ(text, "");
  Dictionary_Release(&target);
}

TEST_F(AnalyticsTest, ArgumentsAnalyticsArePostedAtTheTopExpanded) {
  const std::string bodies = folder_.File("bodies.log");
  Configure("&body=" + bodies);
  // A global item never overwrites the event's own; a global macro is expanded as well.
  ASSERT_TRUE(Analytics_ExtendInterop(R"({"a":"global","g":"{SystemName}"})"));
  ASSERT_TRUE(Analytics_SendEventInterop(
      "TaskComplete", R"({"arguments":{"analytics":{"a":"{SystemName}"},"name":"download"}})"));
  ASSERT_TRUE(Analytics_Flush());
  const std::vector<std::string> posted = Posts(bodies);
  ASSERT_EQ(posted.size(), 1u);
  char systemName[kAnalyticsTextSize] = "{SystemName}";
  ASSERT_TRUE(String_Expand(systemName, sizeof systemName, nullptr, nullptr));
  ASSERT_STRNE(systemName, "{SystemName}");
  ASSERT_STRNE(systemName, "");
  void* holder = nullptr;
  void* events = ParseJson(posted[0].c_str(), &holder);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(StringAt(events, 0, "event"), "TaskComplete");
  // Every event carries the session: a fresh GUID of 32 lower-case hexadecimal digits.
  char session[kAnalyticsTextSize] = "";
  Analytics_GetSession(session, sizeof session);
  EXPECT_EQ(StringAt(events, 0, "session"), session);
  EXPECT_EQ(strlen(session), 32u);
  EXPECT_EQ(strspn(session, "0123456789abcdef"), 32u);
  // The machine is named only by a SHA-1, even where a part of its name cannot be read.
  const std::string machine = StringAt(events, 0, "machine");
  EXPECT_EQ(machine.size(), 40u);
  EXPECT_EQ(strspn(machine.c_str(), "0123456789abcdef"), 40u);
  EXPECT_EQ(StringAt(events, 0, "analytics.a"), systemName);
  EXPECT_EQ(StringAt(events, 0, "analytics.g"), systemName);
  EXPECT_EQ(StringAt(events, 0, "arguments.name"), "download");
  void* event = nullptr;
  void* arguments = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(events, 0, &event));
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(event, "arguments", &arguments));
  EXPECT_FALSE(Dictionary_ContainsKey(arguments, "analytics"));
  Dictionary_Release(&holder);
}

// Restores the trust-checking switch that decides whether hosts off the allow-list are refused.
class ScopedChecking {
 public:
  ScopedChecking() : was_(Authenticate_Enabled()) {}
  ~ScopedChecking() { Authenticate_SetEnabled(was_); }
  ScopedChecking(const ScopedChecking&) = delete;
  ScopedChecking& operator=(const ScopedChecking&) = delete;

 private:
  bool was_;
};

struct RefusedHostCase {
  const char* label;
  const char* host;
};

TEST_F(AnalyticsTest, RefusedHostFailsEveryPostBeforeConnecting) {
  ScopedChecking restore;
  // A fresh allow-list: neither of the server's names is on it.
  WebGet_Remove();
  ASSERT_TRUE(WebGet_Init());
  const std::string refused =
      "DEBUG - Failed to send 2 analytics events (" + std::to_string(CURLE_COULDNT_RESOLVE_HOST) + ")";
  constexpr RefusedHostCase kCases[] = {{"address literal", "127.0.0.1"}, {"host name", "localhost"}};
  for (const RefusedHostCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const size_t postsBefore = Posts(log_).size();
    Authenticate_SetEnabled(true);
    Configure("", "", c.host);
    Send(2);
    for (int32_t attempt = 1; attempt <= 2; attempt++) {
      EXPECT_FALSE(Analytics_Flush());
      EXPECT_EQ(Analytics_GetErrorCount(), attempt);
      EXPECT_EQ(Analytics_GetErrorCode(), CURLE_COULDNT_RESOLVE_HOST);
    }
    EXPECT_EQ(Analytics_GetQueuedCount(), 2);
    EXPECT_EQ(Posts(log_).size(), postsBefore);
    // Once a post has reached the host, libcurl reuses its connection and cached address without
    // starting a resolve; the refusal must hold all the same.
    Authenticate_SetEnabled(false);
    EXPECT_TRUE(Analytics_Flush());
    EXPECT_EQ(Posts(log_).size(), postsBefore + 1);
    Authenticate_SetEnabled(true);
    Send(2);
    EXPECT_FALSE(Analytics_Flush());
    EXPECT_EQ(Analytics_GetErrorCount(), 1);
    EXPECT_EQ(Analytics_GetErrorCode(), CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(Posts(log_).size(), postsBefore + 1);
    {
      interoptest::LogCapture log;
      EXPECT_FALSE(Analytics_Remove());
      EXPECT_EQ(log.Count(refused), 1);
    }
    ASSERT_TRUE(Analytics_Init());
    Analytics_SetClockHook(TestClock);
  }
}

// Answers the post's own check, then refuses: only libcurl's host check at resolve is left to stop it.
std::vector<std::string> g_authorized;
bool AllowOnceThenRefuse(const char* url) {
  g_authorized.emplace_back(url);
  return g_authorized.size() == 1;
}

TEST_F(AnalyticsTest, HostCheckAtResolveStopsThePost) {
  g_authorized.clear();
  Configure("");
  Send(1);
  WebGet_AuthorizeOverride(AllowOnceThenRefuse);
  EXPECT_FALSE(Analytics_Flush());
  WebGet_AuthorizeOverride(nullptr);
  const std::string endPoint = server_.Url("/track/?log=" + log_);
  EXPECT_EQ(g_authorized, (std::vector<std::string>{endPoint, endPoint}));
  EXPECT_EQ(Analytics_GetErrorCode(), CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(Analytics_GetQueuedCount(), 1);
  EXPECT_TRUE(Posts(log_).empty());
}

TEST_F(AnalyticsTest, RemoteMeterIsTheObjects) {
  MeterRW meter = Analytics_GetRemoteMeterRWHandle();
  ASSERT_NE(meter, nullptr);
  char id[64] = "";
  EXPECT_TRUE(MeterRW_GetInstanceId(meter, id, sizeof id));
  EXPECT_NE(id[0], 0);
  EXPECT_EQ(Analytics_GetRemoteMeterRWHandle(), meter);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TWL.Analytics dispatch by the CRC-32 of the method name (computed here with zlib)
// ---------------------------------------------------------------------------------------------

namespace {

struct AnalyticsDispatchCase {
  const char* label;
  const char* request;
  bool dispatched;
  const char* returnValue;  // "true", "false", or "<none>"
  int32_t queued;           // events queued afterwards
};

constexpr AnalyticsDispatchCase kDispatchCases[] = {
    {"send with JSON info", R"({"method":"sendEvent","eventName":"Clicked","info":"{}"})", true, "true", 1},
    {"send with info that is not JSON", R"({"method":"sendEvent","eventName":"Clicked","info":"{nope"})", true,
     "false", 1},
    {"send without info", R"({"method":"sendEvent","eventName":"Clicked"})", false, "false", 1},
    {"extend", R"({"method":"extend","info":"{\"channel\":\"beta\"}"})", true, "true", 1},
    {"extend with a number", R"({"method":"extend","info":5})", false, "false", 1},
    {"enable with a string", R"({"method":"setEnabled","enabled":"no"})", false, "false", 1},
    {"disable drops the queue", R"({"method":"setEnabled","enabled":false})", true, "true", 0},
    {"unknown method", R"({"method":"track"})", false, "<none>", 0},
};

TEST_F(AnalyticsTest, ScriptClassDispatch) {
  Configure("");
  for (const AnalyticsDispatchCase& c : kDispatchCases) {
    SCOPED_TRACE(c.label);
    void* root = nullptr;
    void* json = nullptr;
    Dictionary_Create(&root);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root);
    ASSERT_TRUE(JSON_LoadBuffer(json, c.request, static_cast<int32_t>(strlen(c.request))));
    JSON_Release(&json);
    void* request = nullptr;
    Dictionary_SkipRoot(root, &request);
    char method[64] = "";
    Dictionary_GetStringByKey(request, "method", method, sizeof method);
    uint32_t hash = crc32(0, reinterpret_cast<const Bytef*>(method), static_cast<uInt>(strlen(method)));
    Dictionary_SetInt32ByKey(request, "#methodHash", static_cast<int32_t>(hash));
    void* reply = nullptr;
    Dictionary_Create(&reply);
    EXPECT_EQ(Analytics_Invoke(nullptr, request, reply), c.dispatched);
    bool value = false;
    std::string answer = !Dictionary_ContainsKey(reply, "returnValue")                   ? "<none>"
                         : Dictionary_GetBooleanByKey(reply, "returnValue", &value) && value ? "true"
                                                                                              : "false";
    EXPECT_EQ(answer, c.returnValue);
    EXPECT_EQ(Analytics_GetQueuedCount(), c.queued);
    Dictionary_Release(&reply);
    Dictionary_Release(&root);
  }
  void* global = nullptr;
  Analytics_GetGlobalDictionaryHandle(&global);
  char channel[16] = "";
  Dictionary_GetStringByKey(global, "channel", channel, sizeof channel);
  EXPECT_STREQ(channel, "beta");
}

}  // namespace
