// The in-process skin request pool: web requests for the content URL answered from a folder skin
// without a socket, bodies streamed in slices over several passes, HEAD and error answers ended
// after their headers, removal while queued, other URLs handed to the HTTP pool, and the page's
// HTTP request and the document fetch receiving whole entries through it.
#include "skin/skinrequestpool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/ioworker.h"
#include "core/mime.h"
#include "core/notification.h"
#include "skin/httprequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/asynchttp.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

// More than two of the pool's slices, and not a multiple of one.
constexpr size_t kBigSize = 2 * kSkinRequestPoolChunkSize + 4321;

// The web floor builds the MIME index the pool labels bodies with; an index other tests of this
// binary keep for the process is dropped first, or the floor's start would find one already there.
struct FreshMimeIndex {
  // The member holding this is declared before floor_, and members are built in declaration order,
  // so the index is dropped before the floor starts.
  FreshMimeIndex() { MIME_Remove(); }
};

// Runs up to 2000 event-queue passes, testing condition after each and sleeping 2 ms between them.
// It returns false if the condition never holds, so callers can assert on the result.
template <typename Condition>
bool FlushUntil(Condition condition) {
  for (int round = 0; round < 2000; round++) {
    EventQueue_Flush(nullptr);
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Counts done callbacks. SetUp resets it, and so does each table case and each test half that
// checks it.
int g_doneCalls = 0;
void CountDone(void*, void*) { ++g_doneCalls; }

// Writes a folder skin with big.bin (kBigSize pattern bytes), data/small.bin (1000 pattern bytes),
// and doc.json. It attaches that skin, starts SkinApp, and keeps the content URL that request
// paths are appended to.
class SkinRequestPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventQueue_Init();
    NotificationCenter_Init();
    SkinFile_Init();
    big_ = webtest::PatternBytes(kBigSize);
    small_ = webtest::PatternBytes(1000, 77);
    TestWriteFile(skin_.File("big.bin"), big_);
    TestWriteFile(skin_.File("data/small.bin"), small_);
    TestWriteFile(skin_.File("doc.json"), "{ \"name\" : \"from the skin\" }");
    ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
    // Installs the HTTP request class's hooks, the pool among them.
    ASSERT_TRUE(SkinApp_Init());
    contentUrl_ = SkinApp_GetContentUrl();
    g_doneCalls = 0;
  }
  // Releases the test's request before stopping the pool. The teardown then reverses setup:
  // SkinApp, web pool, skin files, notifications, event queue.
  void TearDown() override {
    if (request_ != nullptr) WebRequest_Release(&request_);
    SkinRequestPool_Stop();
    SkinApp_Remove();
    WebPool_Remove();
    SkinFile_Remove();
    NotificationCenter_Remove();
    EventQueue_Remove();
  }

  // The request targets the content URL plus path, has the given type, and counts completion in
  // g_doneCalls. The caller owns it and releases it.
  void* NewRequest(const std::string& path, int32_t type = kWebGetRequestGet) {
    void* request = nullptr;
    EXPECT_TRUE(WebRequest_Create(&request));
    WebRequest_SetUrl(request, (contentUrl_ + path).c_str());
    WebRequest_SetType(request, type);
    WebRequest_SetDoneCallback(request, CountDone, nullptr);
    return request;
  }

  std::string Body(void* request) {
    const void* data = nullptr;
    int32_t size = 0;
    WebRequest_GetBodyPtr(request, &data, &size);
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

  std::string ResponseHeader(void* request, const char* name) {
    char value[256] = "";
    if (!WebRequest_GetResponseHeaderValue(request, name, value, sizeof value)) return "<none>";
    return value;
  }

  int32_t Code(void* request) {
    int32_t code = 0;
    WebRequest_GetHttpCode(request, &code);
    return code;
  }

  FreshMimeIndex freshMime_;
  webtest::WebFloor floor_;
  TestTempDir skin_;
  std::string big_;
  std::string small_;
  std::string contentUrl_;
  void* request_ = nullptr;
};

// Queueing alone does not answer the request. Event-queue passes stream the body, and the finished
// request leaves the pool.
TEST_F(SkinRequestPoolTest, WholeBodyStreamsOverSeveralPasses) {
  request_ = NewRequest("big.bin");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 1);
  EXPECT_FALSE(WebRequest_IsDone(request_)) << "answered on the main thread's next passes";
  int passes = 0;
  ASSERT_TRUE(FlushUntil([&] {
    ++passes;
    return WebRequest_IsDone(request_);
  }));
  EXPECT_GE(passes, 1);
  EXPECT_EQ(g_doneCalls, 1);
  EXPECT_TRUE(WebRequest_IsOk(request_));
  EXPECT_EQ(Code(request_), 200);
  EXPECT_EQ(ResponseHeader(request_, "Content-Length"), std::to_string(kBigSize));
  EXPECT_EQ(ResponseHeader(request_, "Content-Type"), "application/octet-stream");
  // Compares with == and prints only sizes, so a failure does not dump a body of several slices.
  EXPECT_TRUE(Body(request_) == big_) << "got " << Body(request_).size() << " of " << kBigSize << " bytes";
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
}

// A range of 0 and 0 means no range is set. A nonzero start with an end of 0 is an open range to
// the end of the entry.
struct PoolCase {
  const char* label;
  const char* path;
  int32_t type;
  int64_t rangeStart;
  int64_t rangeEnd;
  int32_t status;
  const char* contentLength;
  const char* contentRange;
  // Bytes of small.bin in the body (first, count); count 0: empty body.
  size_t bodyFirst;
  size_t bodyCount;
};

constexpr PoolCase kPoolCases[] = {
    {"HEAD ends after the headers", "data/small.bin", kWebGetRequestHead, 0, 0, 200, "1000", "<none>", 0, 0},
    {"a missing entry", "data/missing.bin", kWebGetRequestGet, 0, 0, 404, "0", "<none>", 0, 0},
    {"the application configuration", "app.yaml", kWebGetRequestGet, 0, 0, 403, "0", "<none>", 0, 0},
    {"a byte range", "data/small.bin", kWebGetRequestGet, 900, 999, 206, "100", "bytes 900-999/1000", 900, 100},
    {"an open byte range", "data/small.bin", kWebGetRequestGet, 995, 0, 206, "5", "bytes 995-999/1000", 995, 5},
    {"a range end past the entry is clamped", "data/small.bin", kWebGetRequestGet, 990, 4000, 206, "10",
     "bytes 990-999/1000", 990, 10},
    {"a range start past the entry", "data/small.bin", kWebGetRequestGet, 1000, 0, 416, "0", "bytes */1000", 0, 0},
};

TEST_F(SkinRequestPoolTest, AnswersThroughThePool) {
  for (const PoolCase& c : kPoolCases) {
    SCOPED_TRACE(c.label);
    g_doneCalls = 0;
    void* request = NewRequest(c.path, c.type);
    // Sets a range only when a bound is nonzero, following the table's 0/0 rule.
    if (c.rangeStart != 0 || c.rangeEnd != 0) {
      ASSERT_TRUE(WebRequest_SetByteRange(request, c.rangeStart, c.rangeEnd));
    }
    ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request));
    EXPECT_TRUE(FlushUntil([&] { return WebRequest_IsDone(request); }));
    EXPECT_EQ(g_doneCalls, 1);
    EXPECT_EQ(Code(request), c.status);
    EXPECT_EQ(ResponseHeader(request, "Content-Length"), c.contentLength);
    EXPECT_EQ(ResponseHeader(request, "Content-Range"), c.contentRange);
    // substr with a count of 0 gives an empty string, which is the expected body for the HEAD and
    // error rows.
    EXPECT_TRUE(Body(request) == small_.substr(c.bodyFirst, c.bodyCount)) << Body(request).size() << " bytes";
    EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
    WebRequest_Release(&request);
  }
}

TEST_F(SkinRequestPoolTest, RemovedBeforeItsTurnIsNeverAnswered) {
  request_ = NewRequest("big.bin");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  // A second queue call for the same request is refused while the first is still pending.
  EXPECT_FALSE(SkinRequestPool_QueueWebRequest(request_)) << "queued once only";
  EXPECT_TRUE(SkinRequestPool_RemoveWebRequest(request_));
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
  // The request was removed before any pass ran, so these passes never touch it: it is not done,
  // no callback fires, and the body stays empty.
  for (int pass = 0; pass < 5; ++pass) EventQueue_Flush(nullptr);
  EXPECT_FALSE(WebRequest_IsDone(request_));
  EXPECT_EQ(g_doneCalls, 0);
  EXPECT_TRUE(Body(request_).empty());
}

TEST_F(SkinRequestPoolTest, RemovedWhileStreamingStopsAndStopEmptiesThePool) {
  request_ = NewRequest("big.bin");
  void* other = NewRequest("big.bin");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(other));
  EventQueue_Flush(nullptr);
  // One pass delivers part of big.bin but not all of it, which shows the body arrives in slices.
  size_t partial = Body(request_).size();
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, kBigSize);
  // After request_ is removed and the pool is stopped, later passes add no bytes to it, and other
  // is never finished because Stop empties the pool.
  SkinRequestPool_RemoveWebRequest(request_);
  ASSERT_TRUE(SkinRequestPool_Stop());
  for (int pass = 0; pass < 5; ++pass) EventQueue_Flush(nullptr);
  EXPECT_EQ(Body(request_).size(), partial);
  EXPECT_FALSE(WebRequest_IsDone(other));
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
  WebRequest_Release(&other);
}

TEST_F(SkinRequestPoolTest, OtherHostsGoToTheHttpPool) {
  request_ = nullptr;
  ASSERT_TRUE(WebRequest_Create(&request_));
  // Port 9 on the loopback address is not the content URL, so queueing passes the request to
  // core::WebPool. Removing it through the skin pool also takes it out of that pool.
  WebRequest_SetUrl(request_, "http://127.0.0.1:9/never");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 1);
  SkinRequestPool_RemoveWebRequest(request_);
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
}

// The entry shrinks under a running answer: the body falls short of the announced length, and
// the request says so instead of passing as complete.
TEST_F(SkinRequestPoolTest, BodyShorterThanAnnouncedIsAnError) {
  request_ = NewRequest("big.bin");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  EventQueue_Flush(nullptr);
  ASSERT_FALSE(WebRequest_IsDone(request_));
  // Shrinks big.bin to 100 bytes after Content-Length has already announced kBigSize. Later reads
  // come up short and the request ends with kWebGetErrorUnderflow.
  ASSERT_EQ(truncate(skin_.File("big.bin").c_str(), 100), 0);
  ASSERT_TRUE(FlushUntil([&] { return WebRequest_IsDone(request_); }));
  int32_t code = 0;
  int32_t extended = 0;
  WebRequest_GetErrorCode(request_, &code, &extended);
  EXPECT_EQ(code, kWebGetErrorUnderflow);
  EXPECT_FALSE(WebRequest_IsOk(request_));
  EXPECT_LT(Body(request_).size(), kBigSize);
}

// This file's own store text; the anonymous namespace keeps it apart from any other test file's.
std::string g_dataStore;
// Hands out a malloc'd copy with no terminator, its length the byte count. An empty store gives a
// length of 0 and still returns true.
bool DataStoreGet(const char*, char** buffer, int32_t* length) {
  *buffer = static_cast<char*>(malloc(g_dataStore.size()));
  memcpy(*buffer, g_dataStore.data(), g_dataStore.size());
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
// Frees with free to match the malloc in DataStoreGet, then nulls the pointer and zeroes the
// length.
bool DataStoreRelease(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

TEST_F(SkinRequestPoolTest, DataStoreIsTheWholeBody) {
  g_dataStore = "{\"plan\":\"pro\"}";
  SkinApp_SetDataStoreReader(DataStoreGet, DataStoreRelease);
  // The "datastore" path is answered with the whole store text as the body and a JSON content
  // type.
  request_ = NewRequest("datastore");
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  ASSERT_TRUE(FlushUntil([&] { return WebRequest_IsDone(request_); }));
  EXPECT_EQ(g_doneCalls, 1);
  EXPECT_TRUE(WebRequest_IsOk(request_));
  EXPECT_EQ(Body(request_), g_dataStore);
  EXPECT_EQ(ResponseHeader(request_, "Content-Type"), "application/json; charset=utf-8");
  // HEAD on the same path answers 200 with an empty body. The test clears the reader itself at the
  // end, because TearDown does not.
  void* head = NewRequest("datastore", kWebGetRequestHead);
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(head));
  ASSERT_TRUE(FlushUntil([&] { return WebRequest_IsDone(head); }));
  EXPECT_EQ(Code(head), 200);
  EXPECT_TRUE(Body(head).empty());
  WebRequest_Release(&head);
  SkinApp_SetDataStoreReader(nullptr, nullptr);
}

// Owners act from their done callbacks: one queues its next request, another stops serving with
// requests still waiting behind it in the same pass.
void* g_next = nullptr;
// Queues g_next from inside a done callback, so the pool has to accept a new request during the
// pass that is delivering one.
void QueueNextWhenDone(void*, void*) {
  ++g_doneCalls;
  if (g_next != nullptr) SkinRequestPool_QueueWebRequest(g_next);
}
// Stops the pool from inside a done callback, while other requests are still queued behind this
// one.
void StopWhenDone(void*, void*) {
  ++g_doneCalls;
  SkinRequestPool_Stop();
}

TEST_F(SkinRequestPoolTest, DoneCallbacksMayQueueAndStop) {
  request_ = NewRequest("data/small.bin");
  g_next = NewRequest("data/small.bin");
  WebRequest_SetDoneCallback(request_, QueueNextWhenDone, nullptr);
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(request_));
  // The chained request is queued by the first one's callback and still arrives whole.
  ASSERT_TRUE(FlushUntil([&] { return WebRequest_IsDone(g_next); }));
  EXPECT_TRUE(Body(g_next) == small_);
  WebRequest_Release(&g_next);

  g_doneCalls = 0;
  // missing.bin ends after its headers, and its callback stops the pool. waiting is never
  // finished, only one callback fires, and the pool is left empty.
  void* stopper = NewRequest("missing.bin");
  void* waiting = NewRequest("big.bin");
  WebRequest_SetDoneCallback(stopper, StopWhenDone, nullptr);
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(stopper));
  ASSERT_TRUE(SkinRequestPool_QueueWebRequest(waiting));
  for (int pass = 0; pass < 5; ++pass) EventQueue_Flush(nullptr);
  EXPECT_TRUE(WebRequest_IsDone(stopper));
  EXPECT_FALSE(WebRequest_IsDone(waiting));
  EXPECT_EQ(g_doneCalls, 1);
  EXPECT_EQ(skin::SkinRequestPool::Get().GetRequestCount(), 0);
  WebRequest_Release(&stopper);
  WebRequest_Release(&waiting);
}

// The page's script request for content: the whole entry arrives, in memory.
TEST_F(SkinRequestPoolTest, HttpRequestReceivesTheWholeEntry) {
  void* object = nullptr;
  ASSERT_TRUE(HttpRequest_Create(&object));
  ASSERT_TRUE(HttpRequest_SetUrl(object, (contentUrl_ + "big.bin").c_str()));
  ASSERT_TRUE(HttpRequest_Start(object));
  // Waits until the request's state reads 0, then expects the whole big.bin in memory, with its
  // body size equal to kBigSize.
  EXPECT_TRUE(FlushUntil([&] { return HttpRequest_GetState(object) == 0; }));
  EXPECT_EQ(HttpRequest_GetHttpCode(object), 200);
  ASSERT_EQ(HttpRequest_GetBodySize(object), static_cast<int64_t>(kBigSize));
  const void* data = nullptr;
  int32_t size = 0;
  ASSERT_TRUE(HttpRequest_GetBody(object, 0, static_cast<int32_t>(kBigSize), &data, &size));
  EXPECT_TRUE(std::string(static_cast<const char*>(data), static_cast<size_t>(size)) == big_);
  HttpRequest_Release(&object);
}

// A workflow document from the content URL, once serving has started.
TEST_F(SkinRequestPoolTest, DocumentFetchParsesTheEntry) {
  // This test starts an IO worker and the pool explicitly before a JSON-parsing fetch of doc.json,
  // then waits until the load is complete and the fetch is no longer alive.
  IOWorker_Init();
  ASSERT_TRUE(SkinRequestPool_Start());
  void* fetch = nullptr;
  ASSERT_TRUE(AsyncHTTP_Create(&fetch));
  AsyncHTTP_SetParser(fetch, kAsyncHTTPParserJSON);
  ASSERT_TRUE(AsyncHTTP_Load(fetch, (contentUrl_ + "doc.json").c_str(), false));
  EXPECT_TRUE(FlushUntil([&] { return AsyncHTTP_IsLoadComplete(fetch) && !AsyncHTTP_IsAlive(fetch); }));
  int32_t code = -1;
  int32_t extended = -1;
  AsyncHTTP_GetLastError(fetch, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(AsyncHTTP_IsOk(fetch));
  void* dictionary = AsyncHTTP_GetDictionaryHandle(fetch);
  void* root = nullptr;
  // When there is no root container to skip, the parsed dictionary is used as the root.
  if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
  char name[64] = "";
  Dictionary_GetStringByKey(root, "name", name, sizeof name);
  EXPECT_STREQ(name, "from the skin");
  AsyncHTTP_Release(&fetch);
  // One more pass after the fetch is released, then the pool is stopped before the IO worker is
  // removed.
  EventQueue_Flush(nullptr);
  SkinRequestPool_Stop();
  IOWorker_Remove();
}

}  // namespace
