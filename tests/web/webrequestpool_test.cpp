// The request pool: many transfers on one poll thread, completed on the main thread, against local
// servers on loopback (nginx for files, the Python server for slow answers).
#include "web/webrequestpool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace {

constexpr size_t kFileSize = 65536;
constexpr int kWaitMs = 30000;

// What the done callback saw.
struct Completion {
  int calls = 0;
  bool onMainThread = true;
  int32_t code = 0;
  int32_t error = 0;
  std::string body;
};

void RecordDone(void* request, void* user) {
  auto* completion = static_cast<Completion*>(user);
  completion->calls++;
  completion->onMainThread = completion->onMainThread && Thread_GetCurrentId() == Thread_GetMainId();
  WebRequest_GetHttpCode(request, &completion->code);
  int32_t extended = 0;
  WebRequest_GetErrorCode(request, &completion->error, &extended);
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  completion->body.assign(static_cast<const char*>(body), static_cast<size_t>(size));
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
  WebPoolTest() { EventQueue_Init(); }
  ~WebPoolTest() override {
    WebPool_SetMaxHostConnectionCount(core::WebPool::kDefaultMaxConnectionsPerHost);
    WebPool_SetMaxHostCount(core::WebPool::kDefaultMaxHosts);
    WebPool_Remove();
    EventQueue_Remove();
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

}  // namespace
