// The web cache: caching headers and directives, expiry by minimum and maximum age under a clock
// the test drives, items told apart by their whole URL (also when the CRC-32 collides), saving,
// and requests that share one store against the local test server.
#include "web/webcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequest-cache.h"
#include "web/webrequest.h"

namespace {

// Drives the web cache under a clock that reads g_now, so expiry depends only on times the test
// assigns. Items are filled through a store (AddItem, WriteHeaders, Write, Commit) and read back
// through their memory stream. Tests then run expiry passes, lookups (FindItem, GetItemCount,
// WaitOne), invalidation and saving to a folder, and they count references through the value that
// Release returns. A derived fixture shares one local server and routes WebRequest transfers
// through a named store; the counter bodies the server returns show which fetches actually reached
// it.
double g_now = 1000;
// A plain function, so it can be handed to WebCache_SetClock.
double TestClock() { return g_now; }

class WebCacheTest : public ::testing::Test {
 protected:
  // The clock is set after Init, and g_now is reset because earlier tests move it forward.
  void SetUp() override {
    WebCache_Init();
    WebCache_SetClock(TestClock);
    g_now = 1000;
  }
  // Undoes SetUp in the reverse order.
  void TearDown() override {
    WebCache_SetClock(nullptr);
    WebCache_Remove();
  }
  webtest::WebFloor floor_;
};

// A committed item for the URL holding the header block and body.
void* AddAnswer(void* store, const std::string& url, const std::string& headers, const std::string& body) {
  // The caller keeps the reference that AddItem returned and must release it; the store holds its
  // own.
  void* item = nullptr;
  WebCacheStore_AddItem(store, url.c_str(), &item);
  int32_t written = 0;
  WebCacheItem_WriteHeaders(item, headers.c_str(), static_cast<int32_t>(headers.size()), &written);
  WebCacheItem_Write(item, body.data(), static_cast<int32_t>(body.size()), &written);
  WebCacheItem_Commit(item);
  return item;
}

// Returns empty when the item has no memory stream; otherwise it copies the used bytes between
// GetPointer and ReleasePointer.
std::string AnswerText(void* item) {
  MemoryStream stream = nullptr;
  if (!WebCacheItem_GetMemoryStreamHandle(item, &stream)) return "";
  void* bytes = nullptr;
  MemoryStream_GetPointer(stream, &bytes);
  std::string text(static_cast<const char*>(bytes), static_cast<size_t>(MemoryStream_GetUsed(stream)));
  MemoryStream_ReleasePointer(stream, &bytes);
  return text;
}

// maxAge and directive are the values expected after WriteHeaders; kept is both that call's result
// and whether the header text stays stored.
struct HeaderCase {
  const char* label;
  const char* headers;
  int64_t maxAge;
  int32_t directive;
  bool kept;
};

constexpr HeaderCase kHeaderCases[] = {
    {"no caching headers", "HTTP/1.1 200 OK\r\n\r\n", 0, kWebCacheDirectiveNone, true},
    {"max-age", "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\n\r\n", 60, kWebCacheDirectiveNone, true},
    {"no-cache validates", "HTTP/1.1 200 OK\r\nCache-Control: No-Cache\r\n\r\n", 0, kWebCacheDirectiveNoCache, true},
    {"no-store is not kept", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n", 0, kWebCacheDirectiveNoStore,
     false},
    {"no-cache wins over no-store", "HTTP/1.1 200 OK\r\nCache-Control: no-store, no-cache\r\n\r\n", 0,
     kWebCacheDirectiveNoCache, true},
    {"pragma no-cache", "HTTP/1.1 200 OK\r\nPragma: no-cache\r\n\r\n", 0, kWebCacheDirectiveNoCache, true},
    {"pragma overrides no-store", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nPragma: no-cache\r\n\r\n", 0,
     kWebCacheDirectiveNoCache, true},
};

TEST_F(WebCacheTest, CachingHeadersSetAgeAndDirective) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.label);
    void* item = nullptr;
    WebCacheItem_Create(&item);
    // Preset to 999, so a case that expects 0 proves WriteHeaders overwrote the value rather than
    // leaving it.
    WebCacheItem_SetMaxAge(item, 999);
    int32_t written = 0;
    EXPECT_EQ(WebCacheItem_WriteHeaders(item, c.headers, static_cast<int32_t>(strlen(c.headers)), &written), c.kept);
    EXPECT_EQ(WebCacheItem_GetMaxAge(item), c.maxAge);
    EXPECT_EQ(WebCacheItem_GetDirective(item), c.directive);
    EXPECT_EQ(AnswerText(item), c.kept ? c.headers : "");
    WebCacheItem_Release(&item);
  }
}

// elapsed is the number of seconds between the commit and the forced expiry pass.
struct ExpiryCase {
  const char* label;
  int64_t minAge;
  const char* cacheControl;
  double elapsed;
  bool kept;
};

// An item lives for the larger of the store's minimum age and its max-age. With min 300 and
// max-age 60 it lives 300 seconds: kept at 299, gone at 301. With min 10 it lives 60: kept at 60,
// gone at 61.
constexpr ExpiryCase kExpiryCases[] = {
    {"min age 300 holds a max-age 60 answer", 300, "max-age=60", 299, true},
    {"min age 300 runs out", 300, "max-age=60", 301, false},
    {"max-age 60 beats min age 10", 10, "max-age=60", 59, true},
    {"max-age 60 runs out", 10, "max-age=60", 61, false},
    {"at the limit itself still kept", 10, "max-age=60", 60, true},
    {"no ages: gone after a second", 0, "public", 1, false},
};

TEST_F(WebCacheTest, ExpiryByMinimumAndMaximumAge) {
  for (const ExpiryCase& c : kExpiryCases) {
    SCOPED_TRACE(c.label);
    void* store = nullptr;
    WebCacheStore_Create(&store);
    WebCacheStore_SetMinAge(store, c.minAge);
    std::string headers = std::string("HTTP/1.1 200 OK\r\nCache-Control: ") + c.cacheControl + "\r\n\r\n";
    g_now = 1000;
    void* item = AddAnswer(store, "http://127.0.0.1/a", headers, "body");
    void* writing = nullptr;
    // Left uncommitted, to show that the pass skips items still being written.
    WebCacheStore_AddItem(store, "http://127.0.0.1/writing", &writing);
    g_now = 1000 + c.elapsed;
    // true forces the pass even when one ran recently.
    WebCacheStore_Expire(store, true);
    int32_t count = -1;
    WebCacheStore_GetItemCount(store, "http://127.0.0.1/a", &count);
    EXPECT_EQ(count, c.kept ? 1 : 0);
    // An item still being written never expires: a second asker is still told to wait.
    void* waiting = nullptr;
    EXPECT_TRUE(WebCacheStore_WaitOne(store, "http://127.0.0.1/writing", &waiting));
    EXPECT_EQ(waiting, nullptr);
    // The store held the only other reference of an expired item.
    EXPECT_EQ(WebCacheItem_Release(&item), c.kept ? 1 : 0);
    WebCacheItem_Release(&writing);
    WebCacheStore_Release(&store);
  }
}

// At 1005 the unforced call is skipped, so the item, which has no ages, is still there; the forced
// call removes it.
TEST_F(WebCacheTest, ExpiryPassesRunAtMostEveryTenSecondsUnlessForced) {
  void* store = WebCache_AddStore("workflow");
  void* item = AddAnswer(store, "http://127.0.0.1/a", "HTTP/1.1 200 OK\r\n\r\n", "x");
  // Drops the caller's reference, leaving only the store's.
  WebCacheItem_Release(&item);
  g_now = 1000;
  WebCache_Expire(false);  // runs, schedules the next pass for 1010
  g_now = 1005;
  WebCache_Expire(false);
  int32_t count = 0;
  WebCacheStore_GetItemCount(store, "http://127.0.0.1/a", &count);
  EXPECT_EQ(count, 1);
  WebCache_Expire(true);
  WebCacheStore_GetItemCount(store, "http://127.0.0.1/a", &count);
  EXPECT_EQ(count, 0);
  WebCacheStore_Release(&store);
}

// The huge minimum age means only invalidation can remove the item; FindItem stops seeing it at
// once, and the store lets go of it at the next pass.
TEST_F(WebCacheTest, InvalidItemsGoAtTheNextPass) {
  void* store = nullptr;
  WebCacheStore_Create(&store);
  WebCacheStore_SetMinAge(store, 1000000);
  void* item = AddAnswer(store, "http://127.0.0.1/a", "HTTP/1.1 200 OK\r\n\r\n", "x");
  void* found = nullptr;
  EXPECT_TRUE(WebCacheStore_FindItem(store, "http://127.0.0.1/a", &found));
  WebCacheItem_Release(&found);
  WebCacheItem_Invalidate(item);
  EXPECT_FALSE(WebCacheStore_FindItem(store, "http://127.0.0.1/a", &found));
  WebCacheStore_Expire(store, true);
  EXPECT_EQ(WebCacheItem_Release(&item), 0);  // the store let go of it
  WebCacheStore_Release(&store);
}

// Four bytes appended to prefix that give the text the CRC-32 target (CRC-32 is linear, so the
// last four bytes can steer it anywhere).
std::string ForceCrc(const std::string& prefix, uint32_t target) {
  // The reflected CRC-32 table, plus a reverse map from each entry's top byte to its index; the
  // walk below relies on each entry having a different top byte.
  uint32_t table[256];
  uint8_t byTopByte[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
    byTopByte[c >> 24] = static_cast<uint8_t>(n);
  }
  // The register after the last appended byte is the complement of the final CRC.
  uint32_t state = ~target;
  for (int k = 0; k < 4; ++k) {
    // Only one table entry has this top byte, and its index is the byte the forward step used.
    uint8_t index = byTopByte[state >> 24];
    // Undoes one forward step over a zero byte, so after four steps state is the register that
    // four zero bytes would carry to the target.
    state = ((state ^ table[index]) << 8) | index;
  }
  // Appending four bytes acts like appending four zeros to the register XORed with those bytes, so
  // the needed bytes are that register XOR the prefix's register, least significant first.
  uint32_t bytes = state ^ ~CRC_Update(0, prefix.data(), static_cast<int32_t>(prefix.size()));
  std::string out = prefix;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bytes >> (8 * k)) & 0xFF));
  return out;
}

TEST_F(WebCacheTest, UrlsWithOneCrcNeverShareAnItem) {
  std::string first = "http://127.0.0.1/doc?name=first";
  uint32_t crc = CRC_Update(0, first.data(), static_cast<int32_t>(first.size()));
  std::string second;
  // Retries up to 64 prefixes until the forced bytes contain no NUL, because the URL is passed as
  // a C string and a NUL would cut it short.
  for (int attempt = 0; attempt < 64; ++attempt) {
    second = ForceCrc("http://127.0.0.1/other?n=" + std::to_string(attempt) + "&x=", crc);
    if (second.find('\0') == std::string::npos) break;
  }
  ASSERT_EQ(second.find('\0'), std::string::npos);
  ASSERT_NE(first, second);
  ASSERT_EQ(CRC_Update(0, second.data(), static_cast<int32_t>(second.size())), crc);

  void* store = nullptr;
  WebCacheStore_Create(&store);
  void* firstItem = AddAnswer(store, first, "HTTP/1.1 200 OK\r\n\r\n", "first body");
  void* found = nullptr;
  // The hashes are equal, yet the second URL finds nothing, so the store compares whole URLs.
  EXPECT_FALSE(WebCacheStore_FindItem(store, second.c_str(), &found));
  int32_t count = -1;
  WebCacheStore_GetItemCount(store, second.c_str(), &count);
  EXPECT_EQ(count, 0);
  // The second URL gets an item of its own to fill, not the first URL's answer.
  void* secondItem = nullptr;
  // false together with a new uncommitted item means this caller must fill it.
  EXPECT_FALSE(WebCacheStore_WaitOne(store, second.c_str(), &secondItem));
  ASSERT_NE(secondItem, nullptr);
  EXPECT_NE(secondItem, firstItem);
  EXPECT_FALSE(WebCacheItem_IsCommitted(secondItem));
  EXPECT_EQ(WebCacheItem_GetUrlHash(secondItem), WebCacheItem_GetUrlHash(firstItem));
  EXPECT_TRUE(WebCacheStore_FindItem(store, first.c_str(), &found));
  EXPECT_EQ(found, firstItem);
  WebCacheItem_Release(&found);
  WebCacheItem_Release(&secondItem);
  WebCacheItem_Release(&firstItem);
  WebCacheStore_Release(&store);
}

// The first asker gets an item to fill (false), a second is told to wait (true with null), and
// after Commit the same item is returned with a reference of its own.
TEST_F(WebCacheTest, WaitOneWhileAnotherTransferFills) {
  void* store = nullptr;
  WebCacheStore_Create(&store);
  void* filling = nullptr;
  EXPECT_FALSE(WebCacheStore_WaitOne(store, "http://127.0.0.1/a", &filling));
  ASSERT_NE(filling, nullptr);
  // A non-null sentinel, so the test sees WaitOne write null.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_TRUE(WebCacheStore_WaitOne(store, "http://127.0.0.1/a", &other));
  EXPECT_EQ(other, nullptr);
  WebCacheItem_Commit(filling);
  EXPECT_FALSE(WebCacheStore_WaitOne(store, "http://127.0.0.1/a", &other));
  EXPECT_EQ(other, filling);
  WebCacheItem_Release(&other);
  WebCacheItem_Release(&filling);
  WebCacheStore_Release(&store);
}

// AddStore returns the existing store for a name in any letter case; each of the three calls hands
// out a reference, and each is released below.
TEST_F(WebCacheTest, StoresAreFoundByNameWithoutCase) {
  void* made = WebCache_AddStore("Workflow");
  void* again = WebCache_AddStore("workflow");
  void* found = WebCache_GetStore("WORKFLOW");
  EXPECT_EQ(made, again);
  EXPECT_EQ(made, found);
  EXPECT_EQ(WebCache_GetStore("alias"), nullptr);
  WebCacheStore_Release(&made);
  WebCacheStore_Release(&again);
  WebCacheStore_Release(&found);
}

// Valid items are saved under a 21-character name starting with their hash as eight hex digits and
// a dash; invalid ones take 24 characters, ending in -ix.bin instead of .bin. Each file holds the
// header block followed by the body.
TEST_F(WebCacheTest, SavedItemsAreNamedFromHashAndState) {
  TestTempDir dir;
  void* store = nullptr;
  WebCacheStore_Create(&store);
  void* valid = AddAnswer(store, "http://127.0.0.1/v", "HTTP/1.1 200 OK\r\n\r\n", "kept");
  void* invalid = AddAnswer(store, "http://127.0.0.1/i", "HTTP/1.1 200 OK\r\n\r\n", "dropped");
  WebCacheItem_Invalidate(invalid);
  // A folder is named with its trailing slash: without one the last part is taken as a file name.
  EXPECT_TRUE(WebCacheStore_Save(store, (dir.path() + "/").c_str()));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 2u);
  char expected[64];
  snprintf(expected, sizeof expected, "%08x-", WebCacheItem_GetUrlHash(valid));
  for (const std::string& name : names) {
    bool isValid = name.rfind(expected, 0) == 0;
    EXPECT_EQ(name.size(), isValid ? 21u : 24u) << name;
    EXPECT_EQ(name.substr(name.size() - (isValid ? 4 : 7)), isValid ? ".bin" : "-ix.bin") << name;
    EXPECT_EQ(webtest::ReadFileBytes(dir.path() + "/" + name),
              std::string("HTTP/1.1 200 OK\r\n\r\n") + (isValid ? "kept" : "dropped"));
  }
  WebCacheItem_Release(&valid);
  WebCacheItem_Release(&invalid);
  WebCacheStore_Release(&store);
}

// The non-fixture test never calls WebCache_Init, so AddStore fails on the missing cache; a second
// Init asserts, a request handle given as an item is a class mismatch, and a null store is
// rejected.
TEST(WebCacheDeathTest, MisuseAborts) {
  EXPECT_DEATH(WebCache_AddStore("x"), "Pointer is NULL");
  EXPECT_DEATH(
      {
        WebCache_Init();
        WebCache_Init();
      },
      "Assertion failed \\(!g_webcache\\) WebCache already initialized");
  void* request = nullptr;
  WebRequest_Create(&request);
  void* item = nullptr;
  EXPECT_DEATH(WebCacheItem_Commit(request), "Class mismatch pointer");
  EXPECT_DEATH(WebCacheStore_AddItem(nullptr, "http://a/", &item), "Pointer is NULL");
  WebRequest_Release(&request);
}

// ---------------------------------------------------------------------------------------------
// Requests sharing a store
// ---------------------------------------------------------------------------------------------

struct Fetched {
  std::string body;
  // True when the request reports that its answer was replayed from the store.
  bool cached = false;
  bool ok = false;
};

// Each call uses its own request but shares the store; the body is copied out before Release,
// since the pointer belongs to the request.
Fetched FetchThrough(void* store, const std::string& url) {
  Fetched fetched;
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, url.c_str());
  WebRequest_SetType(request, kWebGetRequestGet);
  WebRequest_SetCacheStoreHandle(request, store);
  fetched.ok = WebRequest_Perform(request);
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  fetched.body.assign(static_cast<const char*>(body), static_cast<size_t>(size));
  fetched.cached = WebRequest_IsCachedResponse(request);
  WebRequest_Release(&request);
  return fetched;
}

class WebCacheRequestTest : public WebCacheTest {
 protected:
  // A function-local static: the server starts on first use and is shared by every test in this
  // fixture.
  static webtest::PythonServer& Server() {
    static webtest::PythonServer server;
    return server;
  }
};

// The delay makes both transfers overlap. Both bodies are "1" and exactly one is marked cached, so
// only one reached the server; the same key without the delay parameter is a different URL and
// reaches the server, giving "2".
TEST_F(WebCacheRequestTest, ConcurrentRequestsReachTheServerOnce) {
  ASSERT_TRUE(Server().ok());
  void* store = WebCache_AddStore("workflow");
  WebCacheStore_SetMinAge(store, 300);
  std::string url = Server().Url("/counted?key=concurrent&delay=0.3");
  Fetched first;
  Fetched second;
  std::thread a([&] { first = FetchThrough(store, url); });
  std::thread b([&] { second = FetchThrough(store, url); });
  a.join();
  b.join();
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(first.body, "1");
  EXPECT_EQ(second.body, "1");
  EXPECT_NE(first.cached, second.cached);
  // A later fetch is answered from the store too; another URL goes to the server.
  Fetched third = FetchThrough(store, url);
  EXPECT_EQ(third.body, "1");
  EXPECT_TRUE(third.cached);
  EXPECT_EQ(FetchThrough(store, Server().Url("/counted?key=concurrent")).body, "2");
  WebCacheStore_Release(&store);
}

// A no-store answer is fetched anew each time, and a refused connection leaves no item; WaitOne
// then hands out a fresh item to fill.
TEST_F(WebCacheRequestTest, NoStoreAndFailedAnswersAreNotReplayed) {
  ASSERT_TRUE(Server().ok());
  void* store = WebCache_AddStore("workflow");
  WebCacheStore_SetMinAge(store, 300);
  std::string url = Server().Url("/counted?key=nostore&cc=no-store");
  EXPECT_EQ(FetchThrough(store, url).body, "1");
  Fetched again = FetchThrough(store, url);
  EXPECT_EQ(again.body, "2");
  EXPECT_FALSE(again.cached);
  // A transfer that fails commits nothing: the next request starts its own.
  int port = webtest::FreeLoopbackPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_FALSE(FetchThrough(store, refused).ok);
  int32_t count = -1;
  WebCacheStore_GetItemCount(store, refused.c_str(), &count);
  EXPECT_EQ(count, 0);
  void* item = nullptr;
  EXPECT_FALSE(WebCacheStore_WaitOne(store, refused.c_str(), &item));
  EXPECT_NE(item, nullptr);
  WebCacheItem_Release(&item);
  WebCacheStore_Release(&store);
}

// The first two fetches reach the server; once the stored item has a last-modified time, the third
// is answered from the store with the second body.
TEST_F(WebCacheRequestTest, NoCacheAnswerIsValidatedAndANotModifiedReplaysIt) {
  ASSERT_TRUE(Server().ok());
  void* store = WebCache_AddStore("workflow");
  WebCacheStore_SetMinAge(store, 300);
  std::string url = Server().Url("/validated?key=v");
  Fetched first = FetchThrough(store, url);
  EXPECT_EQ(first.body, "fresh-1");
  EXPECT_FALSE(first.cached);
  // Without a time the request cannot be conditional: the server answers anew.
  Fetched second = FetchThrough(store, url);
  EXPECT_EQ(second.body, "fresh-2");
  EXPECT_FALSE(second.cached);
  void* item = nullptr;
  ASSERT_TRUE(WebCacheStore_FindItem(store, url.c_str(), &item));
  EXPECT_TRUE(WebCacheItem_ShouldValidate(item));
  WebCacheItem_SetLastModifiedTime(item, 1700000000);
  WebCacheItem_Release(&item);
  // With a time it asks If-Modified-Since; the 304 is answered with the stored body.
  Fetched third = FetchThrough(store, url);
  EXPECT_TRUE(third.ok);
  EXPECT_EQ(third.body, "fresh-2");
  EXPECT_TRUE(third.cached);
  WebCacheStore_Release(&store);
}

// The written text has a status line but no blank line ending the header block; ReadFromCache
// refuses it, and the request is not marked done.
TEST_F(WebCacheRequestTest, ReplayWithoutHeaderBlockIsRefused) {
  void* store = nullptr;
  WebCacheStore_Create(&store);
  void* item = nullptr;
  WebCacheStore_AddItem(store, "http://127.0.0.1/broken", &item);
  int32_t written = 0;
  // 17 is the length of the status line including its break.
  WebCacheItem_Write(item, "HTTP/1.1 200 OK\r\n", 17, &written);
  WebCacheItem_Commit(item);
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, "http://127.0.0.1/broken");
  EXPECT_FALSE(WebRequest_ReadFromCache(request, item));
  EXPECT_FALSE(WebRequest_IsDone(request));
  WebRequest_Release(&request);
  WebCacheItem_Release(&item);
  WebCacheStore_Release(&store);
}

}  // namespace
