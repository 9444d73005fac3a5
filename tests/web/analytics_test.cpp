// The analytics client against a capturing loopback server: batches, overflow, back-off with a
// controlled clock, the bounded flush, redirects that never carry the key, and scrubbed arguments.
#include "web/analytics.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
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
  // Points the client at the capturing end point with the given query.
  void Configure(const std::string& query, const std::string& extra = "") {
    std::string endPoint = server_.Url("/track/?log=" + log_ + query);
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
          "url":"https://cdn.example/file?token=abc&part=2&apiKey=k","name":"download"}})"));
  void* list = nullptr;
  Dictionary_Create(&list);
  Analytics_Dump(list);
  void* event = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, 0, &event));
  void* arguments = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(event, "arguments", &arguments));
  EXPECT_FALSE(Dictionary_ContainsKey(arguments, "headers"));
  EXPECT_FALSE(Dictionary_ContainsKey(arguments, "cookies"));
  char text[256] = "";
  Dictionary_GetStringByKey(arguments, "url", text, sizeof text);
  EXPECT_STREQ(text, "https://cdn.example/file?part=2");
  Dictionary_GetStringByKey(arguments, "name", text, sizeof text);
  EXPECT_STREQ(text, "download");
  Dictionary_Release(&list);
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
