// A task's HTTP request against the Python test server on loopback, on a controlled clock: retries
// of a server that fails, a second request, completion, cancellation and deletion dropping the
// request, the request arguments, and the document-fetch rules for signed, XML and unreadable
// documents.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "engine/task.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/engine/task-signing-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/asynchttp.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

using enginetest::SetArguments;
using enginetest::TaskRecorder;

// What the completion callback was given.
struct Outcome {
  // calls counts every invocation, so a dropped request shows as 0 and a doubled callback as 2;
  // code and detail start at -1 so an untouched outcome never looks like a success code of 0.
  int calls = 0;
  int32_t code = -1;
  int32_t detail = -1;
  std::string json;
  std::string body;
};

// Records the result and turns the document's root into JSON text; when no document arrives, root
// stays null and json holds whatever ToJson makes of a null handle.
bool OnDocument(void*, void* user, void* document, int32_t code, int32_t detail) {
  auto* outcome = static_cast<Outcome*>(user);
  outcome->calls++;
  outcome->code = code;
  outcome->detail = detail;
  void* root = nullptr;
  if (document != nullptr) Dictionary_SkipRoot(document, &root);
  outcome->json = enginetest::ToJson(root);
  return true;
}

// Copies exactly length bytes, so the body need not end in a NUL and may hold any bytes; the
// raw-body cases compare against this text instead of json.
bool OnBody(void*, void* user, const void* body, int32_t length, int32_t code, int32_t detail) {
  auto* outcome = static_cast<Outcome*>(user);
  outcome->calls++;
  outcome->code = code;
  outcome->detail = detail;
  outcome->body.assign(static_cast<const char*>(body != nullptr ? body : ""), static_cast<size_t>(length));
  return true;
}

// Percent-encodes a query value.
std::string Encode(const std::string& text) {
  // Letters, digits and "-", "_" and "." pass through; every other byte becomes %XX in upper-case
  // hex, so "application/json" becomes "application%2Fjson" and a space becomes "%20".
  std::string encoded;
  for (unsigned char c : text) {
    // The loop variable is unsigned char, so bytes above 127 reach isalnum as non-negative values.
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      // "%%%02X" writes "%" and two hex digits, three characters plus the terminator that the
      // four-byte buffer holds; '{' (0x7B) gives "%7B".
      snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

using webtest::IOWorkerScope;

class TaskRequestTest : public ::testing::Test {
 protected:
  // The IO workers and the Python server are made once for the whole suite, so every test talks to
  // the same server and must keep its request counts apart with Key().
  static void SetUpTestSuite() {
    workers_ = new IOWorkerScope();
    server_ = new webtest::PythonServer();
  }
  static void TearDownTestSuite() {
    // The request pool goes before the server and the workers, which are deleted in the reverse of
    // their creation order.
    WebPool_Remove();
    delete server_;
    delete workers_;
  }
  void SetUp() override {
    // Each test stops at once if the shared server did not come up.
    ASSERT_TRUE(server_->ok());
    Authenticate_EnabledOverride(nullptr);
    // Authentication starts on for every test; a task turns it off with the "authenticate": false
    // argument.
    Authenticate_SetEnabled(true);
    // The store named "docs" is the one the signed-document cases name in their "store" argument.
    signer_.Register("docs");
    task_ = NewTask();
    recorder_ = std::make_unique<TaskRecorder>(task_);
  }
  void TearDown() override {
    // The recorder goes before the task it watches, the same order TaskReleasedDuringTheTransfer
    // keeps.
    recorder_.reset();
    if (task_ != nullptr) Task_Release(&task_);
    // Lets fires and finished transfers still queued be delivered before the pool is removed.
    Settle();
    // The pool's poll thread waits for the main queue, which goes with the test's services.
    WebPool_Remove();
    // Unregister uses the authentication service's store table, so it must run before
    // Authenticate_Remove.
    signer_.Unregister();
    // The service's tables go while the core that allocated them is still up.
    Authenticate_Remove();
  }

  void* NewTask() {
    // Every task made here logs into the same lines_, including the peek tasks of Served, so
    // CountLines counts lines from all of them.
    void* task = nullptr;
    Task_Create(&task);
    Task_SetName(task, "fetch");
    Task_SetInterface(task, &enginetest::kManualType);
    Task_SetLogCallback(task, &lines_, TestCollectLogLine);
    Task_Start(task);
    return task;
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }
  // A key of the server's request counts that no other test uses.
  std::string Key() const {
    // The server keeps its counts per key across the whole suite, so a key is the test's name plus
    // a running number, e.g. "FailureThenSuccessLeavesNoError-0", then "-1".
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + "-" + std::to_string(keys_++);
  }

  // One processing pass of the main thread, as the service pump makes it.
  static void ProcessOnce() {
    // The queue is flushed before notifications are processed, the order one pump pass uses.
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  // A few passes, long enough for queued fires and finished transfers to be delivered. The request
  // pool hands its transfers over through the main queue at any time, so the queue is never
  // waited empty here.
  static void Settle() {
    // Forty passes with 2 ms sleeps give at least 80 ms for deliveries to arrive.
    for (int round = 0; round < 40; ++round) {
      ProcessOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Passes until done() holds; false after ten seconds (only so that a broken build cannot hang).
  static bool PumpUntil(const std::function<bool()>& done) {
    // 2000 passes of 5 ms give the ten seconds; done() is checked after each pass, so a condition
    // already true returns after one pass.
    for (int round = 0; round < 2000; ++round) {
      ProcessOnce();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Passes until the callback ran, moving the clock on to each retry as it is announced.
  bool RunToEnd(const Outcome& outcome) {
    // Each new "Waiting for retry" line moves the fake clock 61 seconds, more than the longest
    // wait of 60 s, so the announced retry is due on the next pass; a request that never fails
    // just runs until its callback.
    size_t retries = CountLines("Waiting for retry");
    return PumpUntil([&] {
      if (CountLines("Waiting for retry") != retries) {
        retries = CountLines("Waiting for retry");
        clock_.Advance(61);
      }
      return outcome.calls > 0;
    });
  }
  size_t CountLines(const std::string& piece) const {
    size_t count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }
  // How many requests for the key the server has answered or is answering, asked by a task of
  // its own.
  int Served(const std::string& key) {
    // A separate task with authentication off reads the count, so it does not touch task_'s errors
    // or deliveries; peek=1 asks for the count without adding an attempt.
    void* task = NewTask();
    SetArguments(task, R"({"authenticate": false})");
    Outcome outcome;
    Task_RequestJSON(task, Url("/flaky?peek=1&key=" + key).c_str(), &outcome, OnDocument);
    EXPECT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
    Task_Release(&task);
    std::string field = "\"attempt\":";
    size_t at = outcome.json.find(field);
    // The number is read from just after the field: for {"attempt":4} stoi reads "4}" as 4;
    // without the field the result is -1.
    return at == std::string::npos ? -1 : std::stoi(outcome.json.substr(at + field.size()));
  }
  // How many times the task's errors were cleared: once before every transfer.
  int Attempts() const {
    int count = 0;
    // Every transfer first clears the task's errors, which arrives as an "Error" delivery with an
    // empty list, so counting those counts transfers started.
    for (const TaskRecorder::Delivery& delivery : recorder_->deliveries())
      count += delivery.notification == "Error" && delivery.info == R"({"errors":[]})" ? 1 : 0;
    return count;
  }
  std::string Errors() const { return enginetest::TaskErrorIds(task_); }

  // Members are destroyed in reverse order, so recorder_ and the signer go before the floor and
  // the services declared first.
  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  // Time is faked: tests move it by Advance or by writing g_fakeNow directly.
  threadtest::ScopedFakeClock clock_;
  enginetest::TestSigner signer_{"request-key"};
  std::vector<std::string> lines_;
  void* task_ = nullptr;
  std::unique_ptr<TaskRecorder> recorder_;
  // Mutable so that the const Key() can count.
  mutable int keys_ = 0;
  static IOWorkerScope* workers_;
  static webtest::PythonServer* server_;
};

// Null until SetUpTestSuite creates them.
IOWorkerScope* TaskRequestTest::workers_ = nullptr;
webtest::PythonServer* TaskRequestTest::server_ = nullptr;

// Attempts at 0, 15, 45 and 105 seconds: each starts exactly when its time comes (its transfer
// clears the task's errors at once) and not a moment before.
TEST_F(TaskRequestTest, FailingServerIsRetriedAt15_45And105Seconds) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string key = Key();
  Outcome outcome;
  // fail=4 makes the server answer 503 to the first four requests of this key, one more failure
  // than the three retries allowed.
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=4&key=" + key).c_str(), &outcome, OnDocument));
  const double start = threadtest::g_fakeNow.load();
  // The gaps 15, 30 and 60 seconds are the waits the retry lines announce.
  const double attemptAt[] = {0, 15, 45, 105};
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 0) {
      // One hundredth of a second early: no new transfer may have started, so the count and the
      // previous 503 error stand.
      threadtest::g_fakeNow = start + attemptAt[attempt] - 0.01;
      ProcessOnce();
      EXPECT_EQ(Attempts(), attempt);
      EXPECT_EQ(Errors(), "WebGet_Error_503");
    }
    // At the due time one pass starts the attempt, which clears the errors at once.
    threadtest::g_fakeNow = start + attemptAt[attempt];
    ProcessOnce();
    EXPECT_EQ(Attempts(), attempt + 1);
    EXPECT_EQ(Errors(), "");
    if (attempt < 3) {
      // Attempts 0 to 2 fail into a retry wait; the fourth failure, with the retries used up, goes
      // to the callback.
      ASSERT_TRUE(PumpUntil([&] { return CountLines("Waiting for retry") == static_cast<size_t>(attempt + 1); }));
      EXPECT_EQ(Errors(), "WebGet_Error_503");
    } else {
      ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
    }
  }
  std::vector<std::string> retries;
  for (const std::string& line : lines_)
    if (line.find("Waiting for retry") != std::string::npos) retries.push_back(line.substr(line.find("Waiting")));
  EXPECT_EQ(retries, (std::vector<std::string>{"Waiting for retry 15.00s (1/3)", "Waiting for retry 30.00s (2/3)",
                                               "Waiting for retry 60.00s (3/3)"}));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, 503);
  EXPECT_EQ(outcome.detail, 0);
  EXPECT_EQ(Errors(), "WebGet_Error_503");
  EXPECT_EQ(Served(key), 4);
  // Given up: no fifth attempt, no second callback.
  threadtest::g_fakeNow = start + 1000;
  Settle();
  ProcessOnce();
  EXPECT_EQ(Attempts(), 4);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(TaskRequestTest, FailureThenSuccessLeavesNoError) {
  SetArguments(task_, R"({"authenticate": false})");
  Outcome outcome;
  // fail=1 gives one 503 and then a success, whose body reports attempt 2.
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=1&key=" + Key()).c_str(), &outcome, OnDocument));
  ASSERT_TRUE(RunToEnd(outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.json.find(R"("attempt":2)"), std::string::npos) << outcome.json;
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(CountLines("Waiting for retry 15.00s (1/3)"), 1u);
}

TEST_F(TaskRequestTest, SecondRequestDropsTheFirstWithoutItsCallback) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string firstKey = Key();
  Outcome first;
  Outcome second;
  // fail=99 keeps the first request failing, so it sits in its retry wait when the second request
  // replaces it.
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&key=" + firstKey).c_str(), &first, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return CountLines("Waiting for retry") == 1; }));
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?key=" + Key()).c_str(), &second, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return second.calls > 0; }));
  EXPECT_EQ(second.code, 0);
  // Well past the first request's retry time; it must neither run again nor call back.
  clock_.Advance(1000);
  Settle();
  ProcessOnce();
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  // The server saw the first key only once: its retry never went out.
  EXPECT_EQ(Served(firstKey), 1);
}

TEST_F(TaskRequestTest, CompletingTheTaskDropsItsWaitingRequest) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string key = Key();
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&key=" + key).c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return CountLines("Waiting for retry") == 1; }));
  // Completion comes during the retry wait.
  ASSERT_TRUE(Task_Complete(task_, nullptr));
  clock_.Advance(1000);
  Settle();
  ProcessOnce();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(Served(key), 1);
}

TEST_F(TaskRequestTest, CancelledTaskStopsItsWaitingRequest) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string key = Key();
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&key=" + key).c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return CountLines("Waiting for retry") == 1; }));
  // Cancellation comes during the retry wait, as the completion does in the test before.
  ASSERT_TRUE(Task_Cancel(task_));
  EXPECT_TRUE(Task_IsCancelled(task_));
  clock_.Advance(1000);
  Settle();
  ProcessOnce();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(Served(key), 1);
}

// The transfer under way runs to its end in the pool; its answer goes nowhere and starts nothing.
TEST_F(TaskRequestTest, CancelledTaskStopsItsTransferringRequest) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string key = Key();
  Outcome outcome;
  // The delay keeps the first transfer under way while the task is cancelled.
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&delay=300&key=" + key).c_str(), &outcome, OnDocument));
  // One pass starts the transfer, which the cleared-errors count confirms.
  ProcessOnce();
  ASSERT_EQ(Attempts(), 1);
  ASSERT_TRUE(Task_Cancel(task_));
  // Until the server has answered the cancelled transfer (a peek waits behind nothing).
  ASSERT_TRUE(PumpUntil([&] { return Served(key) == 1; }));
  // Gives the delayed answer time to reach the pool before the passes that would deliver it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Settle();
  clock_.Advance(1000);
  Settle();
  ProcessOnce();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(CountLines("Waiting for retry"), 0u);
  EXPECT_EQ(Served(key), 1);
}

// Released while its transfer runs: the fetch outlives the task and must find nothing of it.
TEST_F(TaskRequestTest, TaskReleasedDuringTheTransfer) {
  SetArguments(task_, R"({"authenticate": false})");
  std::string key = Key();
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&delay=200&key=" + key).c_str(), &outcome, OnDocument));
  ProcessOnce();
  // The recorder goes first, as in TearDown, since the task it watches goes next.
  recorder_.reset();
  Task_Release(&task_);
  // The transfer ends after the task is gone; the passes that follow deliver its answer, which
  // must find nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Settle();
  clock_.Advance(1000);
  Settle();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(Served(key), 1);
}

// A request made after its task completed is ended with "UserAbort" when the task goes.
TEST_F(TaskRequestTest, RequestOfACompletedTaskEndsWithUserAbort) {
  SetArguments(task_, R"({"authenticate": false})");
  // The task is completed and settled before the request is made.
  ASSERT_TRUE(Task_Complete(task_, nullptr));
  Settle();
  ASSERT_TRUE(Task_IsCompleted(task_));
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=99&key=" + Key()).c_str(), &outcome, OnDocument));
  recorder_.reset();
  Task_Release(&task_);
  // No pass runs between the release and these checks, so the callback runs during Task_Release.
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, kWebGetErrorUserAbort);
  EXPECT_EQ(outcome.detail, 0);
}

TEST_F(TaskRequestTest, HeadersAndCookiesAreExpandedForEveryAttempt) {
  SetArguments(task_, R"({"authenticate": false, "headers": {"X-Fixed": "yes", "X-Token": "{token}"},
                          "cookies": {"session": "{token}-7"}})");
  void* macros = nullptr;
  Task_GetMacroDictionaryHandle(task_, &macros);
  // The first attempt expands {token} to "first".
  Dictionary_SetStringByKey(macros, "token", "first");
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?fail=1&key=" + Key()).c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return CountLines("Waiting for retry") == 1; }));
  // Changed during the retry wait: the next attempt must send "second".
  Dictionary_SetStringByKey(macros, "token", "second");
  // Fifteen seconds reaches the first retry; RunToEnd covers any further one.
  clock_.Advance(15);
  ASSERT_TRUE(RunToEnd(outcome));
  ASSERT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.json.find(R"("x-fixed":"yes")"), std::string::npos) << outcome.json;
  // The server reports header names in lower case.
  EXPECT_NE(outcome.json.find(R"("x-token":"second")"), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("session=second-7"), std::string::npos) << outcome.json;
}

// The "cache" argument names the web cache store the fetch answers from: a second task's request
// for the same URL never reaches the server.
TEST_F(TaskRequestTest, CacheArgumentNamesTheCacheStore) {
  WebCache_Init();
  // The "cache" argument "task-{kind}" expands to this store's name through the kind macro.
  void* store = WebCache_AddStore("task-documents");
  // The store answers from its copy for 300 seconds, so the second round is served from the cache.
  WebCacheStore_SetMinAge(store, 300);
  std::string url = Url("/counted?json=1&key=" + Key());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* task = NewTask();
    SetArguments(task, R"({"authenticate": false, "cache": "task-{kind}"})");
    void* macros = nullptr;
    Task_GetMacroDictionaryHandle(task, &macros);
    Dictionary_SetStringByKey(macros, "kind", "documents");
    Outcome outcome;
    ASSERT_TRUE(Task_RequestJSON(task, url.c_str(), &outcome, OnDocument));
    ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.code, 0);
    // /counted counts its requests, so "1" in both rounds shows the second never reached the
    // server.
    EXPECT_EQ(outcome.json, R"({"count":"1"})");
    Task_Release(&task);
  }
  WebCacheStore_Release(&store);
  // The pool is removed before the cache it fetched through; TearDown removes the pool again.
  WebPool_Remove();
  WebCache_Remove();
}

TEST_F(TaskRequestTest, ConfigAppliesTheRequestArguments) {
  struct Case {
    const char* label;
    const char* arguments;
    // -1 in the numeric columns means the value a newly created request has.
    int32_t timeout;  // -1: the request's default
    int allowProxy;   // -1: default, else the flag
    int allowResume;
    int allowGzip;
    int64_t limitBodySize;  // -1: default
    const char* header;     // the assigned "X-Name", or null for none
  };
  // "expanded texts" turns "{seconds}" into 12 and "{no}" into false; "not numbers" leaves the
  // defaults; numbers beyond 32 bits come out as 2147483647.
  const Case cases[] = {
      {"nothing given", R"({})", -1, -1, -1, -1, -1, nullptr},
      {"all given", R"({"timeout": 7, "allowProxy": false, "allowResume": true, "allowGzip": false,
                        "limitBodySize": 1234, "headers": {"X-Name": "{who}"}})",
       7, 0, 1, 0, 1234, "alice"},
      {"expanded texts", R"({"timeout": "{seconds}", "allowProxy": "{no}", "limitBodySize": "{seconds}"})", 12, 0, -1,
       -1, 12, nullptr},
      {"not numbers", R"({"timeout": "soon", "limitBodySize": "1e3"})", -1, -1, -1, -1, -1, nullptr},
      {"beyond 32 bits", R"({"timeout": 99999999999, "limitBodySize": 5000000000})", 2147483647, -1, -1, -1, 2147483647,
       nullptr},
  };
  void* fresh = nullptr;
  // A request never configured, read for the default values.
  WebRequest_Create(&fresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* task = NewTask();
    SetArguments(task, c.arguments);
    void* macros = nullptr;
    Task_GetMacroDictionaryHandle(task, &macros);
    Dictionary_SetStringByKey(macros, "who", "alice");
    Dictionary_SetStringByKey(macros, "seconds", "12");
    Dictionary_SetStringByKey(macros, "no", "false");
    void* request = nullptr;
    WebRequest_Create(&request);
    // Task_RequestConfig returns true even when a value cannot be read as a number.
    EXPECT_TRUE(Task_RequestConfig(task, request));
    // For "all given" the timeout is 7; for "nothing given" it equals fresh's timeout.
    EXPECT_EQ(WebRequest_GetTimeout(request), c.timeout < 0 ? WebRequest_GetTimeout(fresh) : c.timeout);
    EXPECT_EQ(WebRequest_GetAllowProxy(request),
              c.allowProxy < 0 ? WebRequest_GetAllowProxy(fresh) : c.allowProxy == 1);
    EXPECT_EQ(WebRequest_GetAllowResume(request),
              c.allowResume < 0 ? WebRequest_GetAllowResume(fresh) : c.allowResume == 1);
    EXPECT_EQ(WebRequest_GetAllowCompressedContent(request),
              c.allowGzip < 0 ? WebRequest_GetAllowCompressedContent(fresh) : c.allowGzip == 1);
    EXPECT_EQ(WebRequest_GetLimitBodySize(request),
              c.limitBodySize < 0 ? WebRequest_GetLimitBodySize(fresh) : c.limitBodySize);
    // 64 bytes hold "alice"; the getter reports whether "X-Name" was assigned at all.
    char header[64] = "";
    EXPECT_EQ(WebRequest_GetAssignedHeaderValue(request, "X-Name", header, sizeof header), c.header != nullptr);
    if (c.header != nullptr) {
      EXPECT_STREQ(header, c.header);
    }
    WebRequest_Release(&request);
    Task_Release(&task);
  }
  WebRequest_Release(&fresh);
}

// Task documents obey the document-fetch rules: a signature against the task's stores for JSON,
// an expected digest (which tasks do not give) for XML under authentication, and a content type
// a parser reads.
TEST_F(TaskRequestTest, DocumentsFollowTheFetchRules) {
  enum Kind { kJSON, kXML, kAuto, kRaw };
  struct Case {
    const char* label;
    const char* arguments;
    Kind kind;
    std::string type;
    std::string body;
    int32_t code;
    int32_t detail;
    const char* errors;
    const char* found;  // a piece of the document or body
  };
  // Signed by the signer that SetUp registered as "docs", so only that store proves the token.
  std::string token = signer_.Sign(R"({"name":"signed"})");
  const Case cases[] = {
      {"signed, trusted store", R"({"store": "docs"})", kJSON, "application/json", token, 0, 0, "",
       R"("name":"signed")"},
      {"tampered", R"({"store": "docs"})", kJSON, "application/json", enginetest::Tampered(token), kWebGetErrorJSON,
       kJSONErrorAuthenticate, "Json_Error_Authenticate", nullptr},
      {"signed, store that trusts nothing", R"({"store": "nowhere"})", kJSON, "application/json", token,
       kWebGetErrorJSON, kJSONErrorAuthenticate, "Json_Error_Authenticate", nullptr},
      {"plain JSON must be signed", R"({})", kJSON, "application/json", R"({"name":"plain"})", kWebGetErrorJSON,
       kJSONErrorDecodeSignature, "Json_Error_DecodeSignature", nullptr},
      {"plain JSON, not authenticated", R"({"authenticate": false})", kJSON, "application/json", R"({"name":"plain"})",
       0, 0, "", R"("name":"plain")"},
      {"XML under authentication", R"({})", kXML, "application/xml", "<doc><name>x</name></doc>", kWebGetErrorJSON,
       kJSONErrorDecodeSignature, "Json_Error_DecodeSignature", nullptr},
      {"XML, not authenticated", R"({"authenticate": false})", kXML, "application/xml", "<doc><name>xml</name></doc>",
       0, 0, "", "xml"},
      {"automatic, unreadable type", R"({"authenticate": false})", kAuto, "text/plain", "name: x",
       kWebGetErrorInvalidContent, 0, "WebGet_Error_InvalidContent", nullptr},
      {"automatic, signed JSON", R"({"store": "docs"})", kAuto, "application/json", token, 0, 0, "",
       R"("name":"signed")"},
      {"raw body", R"({"authenticate": false})", kRaw, "application/json", R"({"name":"raw"})", 0, 0, "",
       R"({"name":"raw"})"},
      {"raw body still proven", R"({})", kRaw, "application/json", R"({"name":"raw"})", kWebGetErrorJSON,
       kJSONErrorDecodeSignature, "Json_Error_DecodeSignature", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* task = NewTask();
    SetArguments(task, c.arguments);
    // The server answers with the given content type and body; both are encoded so that "/", "{",
    // quotes and dots in the JWS text pass as query values.
    std::string url = Url("/typed?type=" + Encode(c.type) + "&body=" + Encode(c.body));
    Outcome outcome;
    switch (c.kind) {
      case kJSON:
        ASSERT_TRUE(Task_RequestJSON(task, url.c_str(), &outcome, OnDocument));
        break;
      case kXML:
        ASSERT_TRUE(Task_RequestXML(task, url.c_str(), &outcome, OnDocument));
        break;
      case kAuto:
        ASSERT_TRUE(Task_RequestAuto(task, url.c_str(), &outcome, OnDocument));
        break;
      case kRaw:
        ASSERT_TRUE(Task_RequestURL(task, url.c_str(), &outcome, OnBody));
        break;
    }
    // RunToEnd also covers a fetch that goes into a retry wait.
    ASSERT_TRUE(RunToEnd(outcome));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(enginetest::TaskErrorIds(task), c.errors);
    if (c.found != nullptr) {
      // A raw request has no parsed document, so its text is looked for in the body.
      const std::string& seen = c.kind == kRaw ? outcome.body : outcome.json;
      EXPECT_NE(seen.find(c.found), std::string::npos) << seen;
    }
    Task_Release(&task);
  }
}

TEST_F(TaskRequestTest, AuthenticateCallbackRefusalCompletesTheTask) {
  // The "url" argument is longer than kTaskUrlSize allows, while the request's own URL is valid.
  std::string arguments = R"({"url": "http://127.0.0.1/)" + std::string(kTaskUrlSize, 'a') + R"("})";
  SetArguments(task_, arguments.c_str());
  Outcome outcome;
  ASSERT_TRUE(Task_RequestJSON(task_, Url("/flaky?key=" + Key()).c_str(), &outcome, OnDocument));
  ProcessOnce();
  Settle();
  // The task completes with an invalid-argument error before any transfer starts and without
  // calling back.
  EXPECT_TRUE(Task_IsCompleted(task_));
  EXPECT_EQ(Errors(), kTaskErrorInvalidArg);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(Attempts(), 0);
}

TEST_F(TaskRequestTest, UrlTooLongForTheRequestIsRefused) {
  // This time the request's own URL is too long, so it is refused at once instead of failing
  // later.
  std::string url = Url("/") + std::string(kTaskUrlSize, 'a');
  Outcome outcome;
  EXPECT_FALSE(Task_RequestJSON(task_, url.c_str(), &outcome, OnDocument));
  EXPECT_EQ(Errors(), kTaskErrorInvalidArg);
  TaskRequest* request = nullptr;
  EXPECT_FALSE(Task_RequestCreate(&request, task_, url.c_str()));
  // A refused create leaves the request pointer null.
  EXPECT_EQ(request, nullptr);
  // Deleting through a pointer to a null request returns true; only a null pointer aborts, as the
  // death test shows.
  EXPECT_TRUE(Task_RequestDelete(&request));
}

TEST_F(TaskRequestTest, UrlArgumentsAreReadExpandedOrRefusedWhole) {
  std::vector<char> url(kTaskUrlSize);
  // An absent argument gives false but sets no error.
  EXPECT_FALSE(Task_GetUrlArgument(task_, "url", url.data(), kTaskUrlSize));
  EXPECT_EQ(Errors(), "") << "an absent argument is no error";
  // {Lower:DOC} expands to "doc" before the URL is returned.
  SetArguments(task_, R"({"url": "http://127.0.0.1/{Lower:DOC}.json"})");
  EXPECT_TRUE(Task_GetUrlArgument(task_, "url", url.data(), kTaskUrlSize));
  EXPECT_STREQ(url.data(), "http://127.0.0.1/doc.json");
  std::string arguments = R"({"url": "http://127.0.0.1/)" + std::string(kTaskUrlSize, 'a') + R"("})";
  SetArguments(task_, arguments.c_str());
  EXPECT_FALSE(Task_GetUrlArgument(task_, "url", url.data(), kTaskUrlSize));
  EXPECT_EQ(Errors(), kTaskErrorInvalidArg);
  // The log quotes the start of the truncated value.
  EXPECT_EQ(CountLines("Url is too long - truncated http://127.0.0.1/aaa"), 1u);
}

TEST(TaskRequestDeathTest, MisuseAborts) {
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A dictionary given where a task is expected aborts with a class mismatch.
  EXPECT_DEATH(Task_RequestJSON(dictionary, "http://127.0.0.1/", nullptr, OnDocument), "Class mismatch pointer");
  // The cast makes the same dictionary pass for a request, which Task_RequestDelete also refuses.
  auto* notARequest = reinterpret_cast<TaskRequest*>(dictionary);
  EXPECT_DEATH(Task_RequestDelete(&notARequest), "Class mismatch pointer");
  EXPECT_DEATH(Task_RequestDelete(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
