// The request pool: many transfers on one poll thread, completed on the main thread, against local
// servers on loopback (nginx for files, the Python server for slow, counted and redirected answers
// and as a proxy); the stages a request passes (cache, proxy discovery, redirects, next proxy).
#include "web/webrequestpool.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/unittest.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/proxy-resolver.h"
#include "web/webauthenticate.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace {

constexpr size_t kFileSize = 65536;
constexpr int kWaitMs = 30000;

// What the done callback saw.
struct Completion : webtest::RequestResult {
  int calls = 0;
  // When it completed among the completions of the test (1 for the first).
  int order = 0;
  bool onMainThread = true;
  bool cached = false;
  std::string usedProxy;
};

int g_completions = 0;

void RecordDone(void* request, void* user) {
  auto* completion = static_cast<Completion*>(user);
  completion->calls++;
  completion->order = ++g_completions;
  completion->onMainThread = completion->onMainThread && Thread_GetCurrentId() == Thread_GetMainId();
  completion->cached = WebRequest_IsCachedResponse(request);
  webtest::CollectResult(request, completion);
  completion->usedProxy = WebRequest_GetUsedProxy(request);
}

// Flushes the main queue (where the pool's work arrives) until done() holds.
template <typename Done>
bool RunUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    EventQueue_Flush(nullptr);
    Thread_Wait(20);
  }
  return true;
}

class WebPoolTest : public ::testing::Test {
 protected:
  WebPoolTest() {
    EventQueue_Init();
    g_completions = 0;
    // Whatever the machine's proxy settings, requests go direct unless a test gives a list.
    ProxyResolver_SetFixedList("direct://");
  }
  ~WebPoolTest() override {
    WebPool_SetMaxHostConnectionCount(core::WebPool::kDefaultMaxConnectionsPerHost);
    WebPool_SetMaxHostCount(core::WebPool::kDefaultMaxHosts);
    WebPool_Remove();
    EventQueue_Remove();
    ProxyResolver_HoldFixedList(false);
    ProxyResolver_SetFixedList(nullptr);
    UnitTest_ResetHostResolves();
  }

  void* NewRequest(const std::string& url, Completion* completion) {
    void* request = nullptr;
    WebRequest_Create(&request);
    WebRequest_SetUrl(request, url.c_str());
    WebRequest_SetDoneCallback(request, RecordDone, completion);
    return request;
  }

  webtest::WebFloor floor_;
};

class WebPoolFilesTest : public WebPoolTest {
 protected:
  void SetUp() override {
    file_ = webtest::PatternBytes(kFileSize);
    webtest::WriteFileBytes(root_.File("file.bin"), file_);
    nginx_ = std::make_unique<webtest::NginxServer>(root_.path());
    ASSERT_TRUE(nginx_->ok()) << "nginx is needed";
  }

  TestTempDir root_;
  std::string file_;
  std::unique_ptr<webtest::NginxServer> nginx_;
};

TEST_F(WebPoolFilesTest, ManyParallelTransfersCompleteOnTheMainThread) {
  constexpr int kCount = 64;
  std::vector<Completion> completions(kCount);
  std::vector<void*> requests;
  for (int index = 0; index < kCount; index++) {
    requests.push_back(NewRequest(nginx_->Url("/file.bin?n=" + std::to_string(index)), &completions[index]));
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), kCount);
  ASSERT_TRUE(RunUntil([&] {
    for (const Completion& completion : completions) {
      if (completion.calls == 0) return false;
    }
    return true;
  }));
  for (int index = 0; index < kCount; index++) {
    SCOPED_TRACE(index);
    EXPECT_EQ(completions[index].calls, 1);
    EXPECT_TRUE(completions[index].onMainThread);
    EXPECT_EQ(completions[index].code, 200);
    EXPECT_EQ(completions[index].error, 0);
    EXPECT_TRUE(completions[index].body == file_) << "body of " << completions[index].body.size() << " bytes";
  }
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  for (void* request : requests) WebRequest_Release(&request);
}

TEST_F(WebPoolFilesTest, ARequestIsQueuedOnlyOnce) {
  Completion completion;
  void* request = NewRequest(nginx_->Url("/file.bin"), &completion);
  EXPECT_TRUE(WebPool_RequestAdd(request));
  EXPECT_FALSE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.code, 200);
  WebRequest_Release(&request);
}

// Once its transfers are over the pool leaves the main thread asleep: its passes do not wake the
// poll thread into handing over another one, pass after pass. Longer than the poll thread's own
// wait, so that its hand-over when that runs out is passed too.
TEST_F(WebPoolFilesTest, AnIdlePoolLeavesTheMainThreadAsleep) {
  Completion completion;
  void* request = NewRequest(nginx_->Url("/file.bin"), &completion);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.code, 200);
  WebRequest_Release(&request);
  int wakes = 0;
  int waits = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < end) {
    EventQueue_Flush(nullptr);
    waits++;
    if (Thread_Wait(50)) wakes++;
  }
  // Without transfers the poll thread hands over at most once for each of its one-second waits.
  EXPECT_LE(wakes, 3) << "in " << waits << " waits";
  // The pool, parked that long, still runs the next request at once.
  Completion later;
  request = NewRequest(nginx_->Url("/file.bin"), &later);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return later.calls > 0; }));
  EXPECT_EQ(later.code, 200);
  EXPECT_EQ(later.body.size(), kFileSize);
  WebRequest_Release(&request);
}

// Queued again from its own done callback: it runs again and is not reset after the callback.
struct Repeat {
  int calls = 0;
  std::vector<size_t> sizes;
};

void AddAgainOnce(void* request, void* user) {
  auto* repeat = static_cast<Repeat*>(user);
  repeat->calls++;
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  repeat->sizes.push_back(static_cast<size_t>(size));
  if (repeat->calls == 1) {
    WebRequest_Reset(request, true);
    EXPECT_TRUE(WebPool_RequestAdd(request));
  }
}

TEST_F(WebPoolFilesTest, ARequestAddedFromItsDoneCallbackRunsAgain) {
  Repeat repeat;
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, nginx_->Url("/file.bin").c_str());
  WebRequest_SetDoneCallback(request, AddAgainOnce, &repeat);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return repeat.calls >= 2; }));
  EXPECT_EQ(repeat.sizes, (std::vector<size_t>{kFileSize, kFileSize}));
  EXPECT_TRUE(WebRequest_IsDone(request));
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  WebRequest_Release(&request);
}

// A successor queued from a done callback (as a piece queue refills its slots) starts in the pass
// that follows at once on the main thread: no hand-over through the poll thread and back first.
struct Successor {
  void* next = nullptr;
  int calls = 0;
};

void QueueSuccessor(void*, void* user) {
  auto* successor = static_cast<Successor*>(user);
  if (successor->calls++ == 0) {
    EXPECT_TRUE(WebPool_RequestAdd(successor->next));
  }
}

TEST_F(WebPoolFilesTest, ASuccessorQueuedFromADoneCallbackStartsInTheNextPass) {
  Completion later;
  Successor successor;
  successor.next = NewRequest(nginx_->Url("/file.bin"), &later);
  // Direct, so that no proxy discovery on another thread decides when it may start.
  WebRequest_SetAllowProxy(successor.next, false);
  void* first = nullptr;
  WebRequest_Create(&first);
  WebRequest_SetUrl(first, nginx_->Url("/file.bin").c_str());
  WebRequest_SetDoneCallback(first, QueueSuccessor, &successor);
  ASSERT_TRUE(WebPool_RequestAdd(first));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (successor.calls == 0 && std::chrono::steady_clock::now() < deadline) {
    EventQueue_Flush(nullptr);
    if (successor.calls == 0) Thread_Wait(20);
  }
  ASSERT_EQ(successor.calls, 1);
  // The pass that ran the callback left its successor queued, and the very next flush starts it.
  EXPECT_EQ(core::WebPool::Get().GetRunningCount(), 0);
  EventQueue_Flush(nullptr);
  // Started: under way, or (on a busy machine, between the pass's steps) already answered.
  EXPECT_TRUE(core::WebPool::Get().GetRunningCount() == 1 || later.calls == 1);
  ASSERT_TRUE(RunUntil([&] { return later.calls > 0; }));
  EXPECT_EQ(later.code, 200);
  EXPECT_EQ(later.body.size(), kFileSize);
  WebRequest_Release(&successor.next);
  WebRequest_Release(&first);
}

// The owner may drop its reference right after adding: the pool holds the request until it ends.
TEST_F(WebPoolFilesTest, ThePoolHoldsTheRequestsItRuns) {
  Completion completion;
  void* request = NewRequest(nginx_->Url("/file.bin"), &completion);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  WebRequest_Release(&request);
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.body.size(), kFileSize);
}

// Descriptors below 1025 are all taken, so every socket of the transfers is numbered above 1024.
TEST_F(WebPoolFilesTest, DescriptorsAbove1024Work) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 2048) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 1200u) << "the descriptor limit cannot be raised";
  std::vector<int> fillers;
  while (true) {
    int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) break;
    fillers.push_back(descriptor);
    if (descriptor > 1024) break;
  }
  ASSERT_GT(fillers.back(), 1024);
  constexpr int kCount = 8;
  std::vector<Completion> completions(kCount);
  std::vector<void*> requests;
  for (int index = 0; index < kCount; index++) {
    requests.push_back(NewRequest(nginx_->Url("/file.bin?fd=" + std::to_string(index)), &completions[index]));
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  bool finished = RunUntil([&] {
    for (const Completion& completion : completions) {
      if (completion.calls == 0) return false;
    }
    return true;
  });
  for (int descriptor : fillers) close(descriptor);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(finished);
  for (const Completion& completion : completions) EXPECT_TRUE(completion.body == file_);
  for (void* request : requests) WebRequest_Release(&request);
}

TEST_F(WebPoolFilesTest, ARemovedRequestNeverCompletes) {
  Completion removed;
  Completion kept;
  void* first = NewRequest(nginx_->Url("/file.bin?a"), &removed);
  void* second = NewRequest(nginx_->Url("/file.bin?b"), &kept);
  ASSERT_TRUE(WebPool_RequestAdd(first));
  ASSERT_TRUE(WebPool_RequestAdd(second));
  EXPECT_TRUE(WebPool_RequestRemove(first));
  ASSERT_TRUE(RunUntil([&] { return kept.calls > 0; }));
  EXPECT_EQ(removed.calls, 0);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  // Taken out, it can be queued again.
  EXPECT_TRUE(WebPool_RequestAdd(first));
  ASSERT_TRUE(RunUntil([&] { return removed.calls > 0; }));
  EXPECT_EQ(removed.code, 200);
  WebRequest_Release(&first);
  WebRequest_Release(&second);
}

TEST_F(WebPoolTest, ATransferThatFailsCompletesWithTheNetworkError) {
  Completion completion;
  int port = webtest::FreeLoopbackPort();
  void* request = NewRequest("http://127.0.0.1:" + std::to_string(port) + "/", &completion);
  WebRequest_SetReportError(request, false);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, kWebGetErrorNetwork);
  WebRequest_Release(&request);
}

// libcurl refuses the scheme when the transfer starts: the request completes with the error.
TEST_F(WebPoolTest, AnUnsupportedSchemeCompletesWithTheNetworkError) {
  Completion completion;
  void* request = NewRequest("gopher://127.0.0.1:9/", &completion);
  WebRequest_SetReportError(request, false);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, kWebGetErrorNetwork);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  WebRequest_Release(&request);
}

TEST_F(WebPoolTest, LimitsRefuseZeroAndKeepTheirValues) {
  core::WebPool& pool = core::WebPool::Get();
  EXPECT_EQ(pool.GetMaxHosts(), 5);
  EXPECT_EQ(pool.GetMaxConnectionsPerHost(), 6);
  for (int32_t bad : {0, -1}) {
    EXPECT_FALSE(WebPool_SetMaxHostConnectionCount(bad));
    EXPECT_FALSE(WebPool_SetMaxHostCount(bad));
  }
  EXPECT_EQ(pool.GetMaxHosts(), 5);
  EXPECT_EQ(pool.GetMaxConnectionsPerHost(), 6);
  EXPECT_TRUE(WebPool_SetMaxHostConnectionCount(2));
  EXPECT_EQ(pool.GetMaxConnectionsPerHost(), 2);
}

// With two connections per host, eight slow answers from one server are never served more than
// two at a time, and the pool counts no more transfers under way than that.
// More requests than one pass serves go on in passes of the main thread's own, one after another,
// without waiting for the poll thread to come round again.
TEST_F(WebPoolTest, RequestsBeyondOnePassShareStartInTheFollowingPasses) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(WebPool_SetMaxHostConnectionCount(64));
  constexpr int kCount = 3 * core::WebPool::kRequestsPerPass + 5;
  std::vector<Completion> completions(kCount);
  std::vector<void*> requests;
  for (int index = 0; index < kCount; index++) {
    requests.push_back(NewRequest(server.Url("/slow?ms=5000&i=" + std::to_string(index)), &completions[index]));
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  // The first pass comes from the poll thread, just started; after it, flushes only: a pass that
  // the poll thread hands over would need a wait.
  ASSERT_TRUE(RunUntil([] { return core::WebPool::Get().GetConnectionCount() > 0; }));
  for (int round = 0; round < 10; round++) EventQueue_Flush(nullptr);
  EXPECT_EQ(core::WebPool::Get().GetConnectionCount(), kCount);
  for (void* each : requests) {
    WebPool_RequestRemove(each);
    WebRequest_Release(&each);
  }
  for (const Completion& completion : completions) EXPECT_EQ(completion.calls, 0);
}

TEST_F(WebPoolTest, PerHostLimitHoldsTransfersBack) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(WebPool_SetMaxHostConnectionCount(2));
  constexpr int kCount = 8;
  std::vector<Completion> completions(kCount);
  std::vector<void*> requests;
  for (int index = 0; index < kCount; index++) {
    requests.push_back(NewRequest(server.Url("/slow?ms=150&i=" + std::to_string(index)), &completions[index]));
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  core::WebPool::Get().TakePeakConnectionCount();
  ASSERT_TRUE(RunUntil([&] {
    for (const Completion& completion : completions) {
      if (completion.calls == 0) return false;
    }
    return true;
  }));
  for (const Completion& completion : completions) EXPECT_EQ(completion.body, "slow");
  EXPECT_EQ(core::WebPool::Get().TakePeakConnectionCount(), 2);
  Completion peak;
  void* request = NewRequest(server.Url("/peak"), &peak);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return peak.calls > 0; }));
  EXPECT_EQ(peak.body, "2") << "the most answers the server served at once";
  WebRequest_Release(&request);
  for (void* each : requests) WebRequest_Release(&each);
}

TEST_F(WebPoolTest, OperationsBelongToTheMainThread) {
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, "http://127.0.0.1:9/");
  EXPECT_DEATH(
      {
        std::thread other([request] { WebPool_RequestAdd(request); });
        other.join();
      },
      "Function not on main thread");
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// The stages of a request: redirects, the response cache, proxy discovery and the next proxy
// ---------------------------------------------------------------------------------------------

// Every request done (at least once).
bool AllDone(const std::vector<Completion>& completions) {
  for (const Completion& completion : completions) {
    if (completion.calls == 0) return false;
  }
  return true;
}

struct RedirectCase {
  const char* label;
  const char* path;
  int32_t code;
  int32_t error;
  const char* body;
};

// "/counted" answers how often its key was asked for: "1" shows the final URL was fetched once.
const RedirectCase kRedirectCases[] = {
    {"302", "/redirect?to=%2Fcounted%3Fkey%3Dr302", 200, 0, "1"},
    {"303", "/redirect?code=303&to=%2Fcounted%3Fkey%3Dr303", 200, 0, "1"},
    {"307", "/redirect?code=307&to=%2Fcounted%3Fkey%3Dr307", 200, 0, "1"},
    {"a redirect to a redirect", "/redirect?to=%2Fredirect%3Fto%3D%252Fcounted%253Fkey%253Drr", 200, 0, "1"},
    {"308 is the answer itself", "/redirect?code=308&to=%2Fcounted%3Fkey%3Dr308", 308, 0, "moved"},
    {"five in a row are over the limit", "/chain?n=5", 302, kWebGetErrorRedirectLimit, "moved"},
};

// All cases run through the pool at once; each request completes once, with the final answer.
TEST_F(WebPoolTest, RedirectsAreFollowedToTheFinalAnswer) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  std::vector<Completion> completions(std::size(kRedirectCases));
  std::vector<void*> requests;
  for (size_t index = 0; index < std::size(kRedirectCases); index++) {
    requests.push_back(NewRequest(server.Url(kRedirectCases[index].path), &completions[index]));
    WebRequest_SetReportError(requests.back(), false);
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  ASSERT_TRUE(RunUntil([&] { return AllDone(completions); }));
  for (size_t index = 0; index < std::size(kRedirectCases); index++) {
    const RedirectCase& c = kRedirectCases[index];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(completions[index].calls, 1);
    EXPECT_EQ(completions[index].code, c.code);
    EXPECT_EQ(completions[index].error, c.error);
    EXPECT_EQ(completions[index].body, c.body);
  }
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  for (void* request : requests) WebRequest_Release(&request);
}

class WebPoolCacheTest : public WebPoolTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    WebCache_Init();
    store_ = WebCache_AddStore("pool");
    WebCacheStore_SetMinAge(store_, 300);
  }
  void TearDown() override {
    WebCacheStore_Release(&store_);
    WebCache_Remove();
  }
  void* NewCachedRequest(const std::string& url, Completion* completion) {
    void* request = NewRequest(url, completion);
    WebRequest_SetCacheStoreHandle(request, store_);
    return request;
  }
  // What the server answers now for the URL, asked without the store.
  std::string FetchDirect(const std::string& url) {
    Completion completion;
    void* request = NewRequest(url, &completion);
    EXPECT_TRUE(WebPool_RequestAdd(request));
    EXPECT_TRUE(RunUntil([&] { return completion.calls > 0; }));
    WebRequest_Release(&request);
    return completion.body;
  }

  webtest::PythonServer server_;
  void* store_ = nullptr;
};

// The second request waits in the cache stage while the first fills the store, then replays the
// stored answer: the server is asked once.
TEST_F(WebPoolCacheTest, ASecondRequestForTheURLWaitsForTheFirstAndIsAnsweredFromTheStore) {
  std::string url = server_.Url("/counted?key=pooled&delay=0.3");
  std::vector<Completion> completions(2);
  void* first = NewCachedRequest(url, &completions[0]);
  void* second = NewCachedRequest(url, &completions[1]);
  ASSERT_TRUE(WebPool_RequestAdd(first));
  ASSERT_TRUE(WebPool_RequestAdd(second));
  ASSERT_TRUE(RunUntil([&] { return AllDone(completions); }));
  for (const Completion& completion : completions) {
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(completion.error, 0);
    EXPECT_EQ(completion.body, "1");
    EXPECT_TRUE(completion.onMainThread);
  }
  EXPECT_FALSE(completions[0].cached);
  EXPECT_TRUE(completions[1].cached);
  EXPECT_LT(completions[0].order, completions[1].order);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  EXPECT_EQ(FetchDirect(url), "2");
  WebRequest_Release(&first);
  WebRequest_Release(&second);
}

// More requests wait for one filling the store than a pass serves: they are asked again at the
// poll thread's pace, not in passes one after another for as long as the fill lasts.
TEST_F(WebPoolCacheTest, RequestsWaitingForAFillAreNotAskedAgainPassAfterPass) {
  std::string url = server_.Url("/counted?key=crowd&delay=0.5");
  constexpr int kCount = core::WebPool::kRequestsPerPass + 3;
  std::vector<Completion> completions(kCount);
  std::vector<void*> requests;
  for (int index = 0; index < kCount; index++) {
    requests.push_back(NewCachedRequest(url, &completions[index]));
    ASSERT_TRUE(WebPool_RequestAdd(requests.back()));
  }
  int wakes = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!AllDone(completions) && std::chrono::steady_clock::now() < deadline) {
    EventQueue_Flush(nullptr);
    if (Thread_Wait(20)) wakes++;
  }
  ASSERT_TRUE(AllDone(completions));
  for (const Completion& completion : completions) EXPECT_EQ(completion.body, "1");
  // The poll thread's looks (every 10 ms, or at libcurl's own time-outs for the fill) come to a
  // few hundred over half a second; asking again pass after pass, to a hundred thousand.
  EXPECT_LT(wakes, 3000);
  for (void* each : requests) WebRequest_Release(&each);
}

// The first request is taken out while it fills the store: the one waiting for it must not wait
// for ever, it goes to the server itself.
TEST_F(WebPoolCacheTest, AWaitingRequestGoesOnWhenTheOneFillingTheStoreIsRemoved) {
  std::string url = server_.Url("/counted?key=abandoned&delay=0.3");
  Completion removed;
  Completion waiting;
  void* first = NewCachedRequest(url, &removed);
  void* second = NewCachedRequest(url, &waiting);
  ASSERT_TRUE(WebPool_RequestAdd(first));
  ASSERT_TRUE(WebPool_RequestAdd(second));
  // Both are served from the cache queue in one pass: once the first transfer runs, the second
  // waits for its answer.
  ASSERT_TRUE(RunUntil([&] { return core::WebPool::Get().GetConnectionCount() == 1; }));
  EXPECT_EQ(waiting.calls, 0);
  EXPECT_TRUE(WebPool_RequestRemove(first));
  ASSERT_TRUE(RunUntil([&] { return waiting.calls > 0; }));
  EXPECT_EQ(removed.calls, 0);
  EXPECT_EQ(waiting.code, 200);
  EXPECT_EQ(waiting.error, 0);
  EXPECT_FALSE(waiting.cached);
  EXPECT_FALSE(waiting.body.empty());
  WebRequest_Release(&first);
  WebRequest_Release(&second);
}

// A redirected request stores the final answer under the URL it was asked for, as the easy runner
// does, so that the next request for that URL is answered from the store.
TEST_F(WebPoolCacheTest, ARedirectedAnswerIsStoredUnderTheURLAskedFor) {
  std::string url = server_.Url("/redirect?to=%2Fcounted%3Fkey%3Dstored");
  std::vector<Completion> completions(2);
  for (Completion& completion : completions) {
    void* request = NewCachedRequest(url, &completion);
    ASSERT_TRUE(WebPool_RequestAdd(request));
    WebRequest_Release(&request);
    ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(completion.body, "1");
  }
  EXPECT_FALSE(completions[0].cached);
  EXPECT_TRUE(completions[1].cached);
  EXPECT_EQ(FetchDirect(server_.Url("/counted?key=stored")), "2");
}

// Answered from the store, a request queued again by its own done callback is not reset afterwards
// and is answered from the store once more.
TEST_F(WebPoolCacheTest, ARequestAnsweredFromTheStoreMayQueueItselfAgain) {
  std::string url = server_.Url("/counted?key=again");
  Completion filler;
  void* first = NewCachedRequest(url, &filler);
  ASSERT_TRUE(WebPool_RequestAdd(first));
  ASSERT_TRUE(RunUntil([&] { return filler.calls > 0; }));
  ASSERT_EQ(filler.body, "1");
  Repeat repeat;
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, url.c_str());
  WebRequest_SetCacheStoreHandle(request, store_);
  WebRequest_SetDoneCallback(request, AddAgainOnce, &repeat);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([&] { return repeat.calls >= 2; }));
  EXPECT_EQ(repeat.sizes, (std::vector<size_t>{1, 1}));
  EXPECT_TRUE(WebRequest_IsCachedResponse(request));
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  EXPECT_EQ(FetchDirect(url), "2");
  WebRequest_Release(&request);
  WebRequest_Release(&first);
}

// Proxy discovery that takes its time: the request stays in the proxy stage, the pool keeps asking,
// and the transfer starts once the list is known.
TEST_F(WebPoolTest, ARequestWaitsForProxyDiscoveryThenStarts) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  ProxyResolver_HoldFixedList(true);
  Completion completion;
  void* request = NewRequest(server.Url("/counted?key=held"), &completion);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  ASSERT_TRUE(RunUntil([] { return ProxyResolver_GetHeldWaitCount() >= 3; }));
  EXPECT_EQ(completion.calls, 0);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 1);
  EXPECT_EQ(core::WebPool::Get().GetConnectionCount(), 0);
  ProxyResolver_HoldFixedList(false);
  ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.code, 200);
  EXPECT_EQ(completion.body, "1");
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  WebRequest_Release(&request);
}

struct ProxyCase {
  const char* label;
  // Members of the proxy list: "live" is the test server taking requests as a proxy, "dead" a
  // port nobody listens on.
  std::vector<const char*> members;
  int32_t code;
  int32_t error;
  int32_t extended;
  const char* usedProxy;
};

const ProxyCase kProxyCases[] = {
    {"an unreachable proxy, then one that answers", {"dead", "live"}, 200, 0, 0, "live"},
    {"direct fails, then the proxy", {"direct://", "live"}, 200, 0, 0, "live"},
    {"every member fails", {"dead", "direct://", "dead"}, 0, kWebGetErrorNetwork, CURLE_COULDNT_CONNECT, ""},
};

// origin.test resolves to a loopback port nobody listens on: only the proxy can answer for it.
TEST_F(WebPoolTest, ANetworkFailureGoesOnThroughTheNextProxy) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  WebGet_WhitelistAdd("origin.test");
  std::string closedPort = std::to_string(webtest::FreeLoopbackPort());
  UnitTest_AddHostResolve(("origin.test:" + closedPort).c_str(), "127.0.0.1");
  std::string live = "http://127.0.0.1:" + std::to_string(server.port());
  std::string dead = "http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort());
  for (const ProxyCase& c : kProxyCases) {
    SCOPED_TRACE(c.label);
    std::string list;
    for (const char* member : c.members) {
      if (!list.empty()) list += ",";
      list += std::string(member) == "live" ? live : std::string(member) == "dead" ? dead : member;
    }
    ProxyResolver_SetFixedList(list.c_str());
    Completion completion;
    void* request = NewRequest("http://origin.test:" + closedPort + "/echo", &completion);
    WebRequest_SetReportError(request, false);
    ASSERT_TRUE(WebPool_RequestAdd(request));
    ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.code, c.code);
    EXPECT_EQ(completion.error, c.error);
    EXPECT_EQ(completion.extended, c.extended);
    EXPECT_EQ(completion.usedProxy, std::string(c.usedProxy) == "live" ? live : c.usedProxy);
    EXPECT_EQ(completion.headers.find("X-Via-Proxy: 1") != std::string::npos, c.code == 200);
    EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
    WebRequest_Release(&request);
  }
}

// A 401 or 407 that the broker answers at once: the request runs again with the credentials, its
// body read again from the start (a PUT's body goes through the read callback), and completes with
// the final answer.
struct ChallengeCase {
  const char* label;
  bool throughProxy;
  const char* path;
  const char* expectedHeader;
};

const ChallengeCase kChallengeCases[] = {
    {"the server asks (401)", false, "/basic", "Content-Type: application/json"},
    {"the proxy asks (407)", true, "/echo?proxyauth=1", "X-Proxy-Auth: Digest"},
};

TEST_F(WebPoolTest, ChallengesAnsweredAtOnceRunTheRequestAgain) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  bool authenticateWas = Authenticate_Enabled();
  Authenticate_SetEnabled(true);
  WebAuthenticate_SetChallengeSlot(webtest::AnsweringChallengeSlot());
  WebGet_WhitelistAdd("origin.test");
  std::string closedPort = std::to_string(webtest::FreeLoopbackPort());
  UnitTest_AddHostResolve(("origin.test:" + closedPort).c_str(), "127.0.0.1");
  std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  for (const ChallengeCase& c : kChallengeCases) {
    SCOPED_TRACE(c.label);
    ProxyResolver_SetFixedList(c.throughProxy ? proxy.c_str() : "direct://");
    std::string url = c.throughProxy ? "http://origin.test:" + closedPort + c.path : server.Url(c.path);
    Completion completion;
    void* request = NewRequest(url, &completion);
    WebRequest_SetType(request, kWebGetRequestPut);
    WebRequest_SetPostData(request, "form=1", 6);
    ASSERT_TRUE(WebPool_RequestAdd(request));
    ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(completion.error, 0);
    EXPECT_NE(completion.headers.find(c.expectedHeader), std::string::npos) << completion.headers;
    EXPECT_NE(completion.body.find("\"method\": \"PUT\""), std::string::npos) << completion.body;
    EXPECT_NE(completion.body.find("\"bodyLength\": 6"), std::string::npos) << completion.body;
    WebRequest_Release(&request);
  }
  WebAuthenticate_SetChallengeSlot(nullptr);
  Authenticate_SetEnabled(authenticateWas);
}

// The pool's removal after the main queue's: adding a request leaves the poll thread parked with
// its process event queued; the queue then goes (and the event with it), and the removal still
// stops the thread without touching a queue that is no more.
TEST_F(WebPoolTest, RemovalAfterTheMainQueueIsGone) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  Completion completion;
  void* request = NewRequest(server.Url("/slow?ms=200"), &completion);
  ASSERT_TRUE(WebPool_RequestAdd(request));
  EventQueue_Remove();
  WebPool_Remove();
  EXPECT_EQ(completion.calls, 0);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  EventQueue_Init();
  WebRequest_Release(&request);
}

// A challenge the broker answers later, through the "Challenge"/"Response" notification: the
// request waits, then runs again with the credentials, or completes with 972 when the answer
// cancels or lacks a credential; the done callback runs once either way.
struct LaterAnswerCase {
  const char* label;
  const char* answer;  // JSON of the notification's info
  int32_t code;
  int32_t error;
};

const LaterAnswerCase kLaterAnswerCases[] = {
    {"credentials", R"({"filter": "webgetserver", "username": "alice", "password": "s3cret"})", 200, 0},
    {"cancelled", R"({"filter": "WebGetServer", "cancel": true})", 401, kWebGetErrorAuthRequestCancel},
    {"no password", R"({"filter": "webgetserver", "username": "alice"})", 401, kWebGetErrorAuthRequestCancel},
};

std::string g_challengedId;

TEST_F(WebPoolTest, ChallengesAnsweredLaterThroughTheNotification) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(NotificationCenter_Init());
  bool authenticateWas = Authenticate_Enabled();
  Authenticate_SetEnabled(true);
  static constexpr WebChallengeSlot kSlot = {.Request =
                                                 [](void* object, void*) {
                                                   g_challengedId =
                                                       static_cast<core::WebAuthenticate*>(object)->GetInstanceId();
                                                   return true;
                                                 },
                                             .ResponseInvalidate = nullptr,
                                             .RequestCancel = nullptr};
  WebAuthenticate_SetChallengeSlot(&kSlot);
  for (const LaterAnswerCase& c : kLaterAnswerCases) {
    SCOPED_TRACE(c.label);
    g_challengedId.clear();
    Completion completion;
    void* request = NewRequest(server.Url("/basic"), &completion);
    ASSERT_TRUE(WebPool_RequestAdd(request));
    ASSERT_TRUE(RunUntil([&] { return !g_challengedId.empty(); }));
    // Waiting for the answer, the request does not complete.
    for (int round = 0; round < 5; round++) EventQueue_Flush(nullptr);
    EXPECT_EQ(completion.calls, 0);
    EXPECT_FALSE(WebRequest_IsDone(request));
    // Another object's answer is not this request's.
    ASSERT_TRUE(NotificationCenter_FireWithJSON("Challenge", "Response", "someone-else", "%s", c.answer));
    EXPECT_EQ(completion.calls, 0);
    ASSERT_TRUE(NotificationCenter_FireWithJSON("Challenge", "Response", g_challengedId.c_str(), "%s", c.answer));
    ASSERT_TRUE(RunUntil([&] { return completion.calls > 0; }));
    for (int round = 0; round < 5; round++) EventQueue_Flush(nullptr);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.code, c.code);
    EXPECT_EQ(completion.error, c.error);
    EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
    WebRequest_Release(&request);
  }
  WebAuthenticate_SetChallengeSlot(nullptr);
  Authenticate_SetEnabled(authenticateWas);
  NotificationCenter_Remove();
}

// A user and password in a request's URL, in a redirect target or in its proxy reach neither the
// log nor the error event: both show the URLs without them.
struct SecretCase {
  const char* label;
  // On the test server, asked for as demo:pw-1.
  const char* path;
  // How the URL shows the path in the log and the event.
  const char* shownPath;
  // Through a proxy given as proxyuser:pw-2 that nobody listens on.
  bool deadProxy;
  const char* line;
};

const SecretCase kSecretCases[] = {
    {"a redirect the request refuses", "/redirect?to=ftp://mirror:pw-3@h.example/", "/redirect?to=ftp://h.example/",
     false, "Redirect refused [ftp://h.example/]"},
    {"a proxy that cannot be reached", "/echo", "/echo", true, "Next proxy http://127.0.0.1:"},
};

bool RecordErrorUrl(void* user, const char*, const char*, const char*, void* info) {
  char url[1024] = "";
  Dictionary_GetStringByKey(info, "url", url, sizeof url);
  static_cast<std::vector<std::string>*>(user)->push_back(url);
  return true;
}

TEST_F(WebPoolTest, UserInformationStaysOutOfTheLogAndTheErrorEvent) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(NotificationCenter_Init());
  std::vector<std::string> eventUrls;
  NotificationCenter_AddObserver("WebGetConnection", "Error", &eventUrls, RecordErrorUrl);
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  const std::string deadProxy = "http://proxyuser:pw-2@127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort());
  for (const SecretCase& c : kSecretCases) {
    SCOPED_TRACE(c.label);
    eventUrls.clear();
    ProxyResolver_SetFixedList(c.deadProxy ? deadProxy.c_str() : "direct://");
    interoptest::LogCapture log(kDebugFlagAllVerbose);
    Completion completion;
    void* request = NewRequest("http://demo:pw-1@" + origin + c.path, &completion);
    ASSERT_TRUE(WebPool_RequestAdd(request));
    ASSERT_TRUE(RunUntil([&] { return completion.calls > 0 && !eventUrls.empty(); }));
    EXPECT_NE(completion.error, 0);
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    EXPECT_TRUE(log.Has("WebGet error 'http://" + origin + c.shownPath + "'")) << log.Text();
    EXPECT_FALSE(log.Has("pw-")) << log.Text();
    ASSERT_EQ(eventUrls.size(), 1u);
    EXPECT_EQ(eventUrls[0], "http://" + origin + c.shownPath);
    WebRequest_Release(&request);
  }
  NotificationCenter_RemoveObserver("WebGetConnection", "Error", &eventUrls, RecordErrorUrl);
  NotificationCenter_Remove();
}

}  // namespace
