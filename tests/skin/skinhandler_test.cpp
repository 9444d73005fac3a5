// The content handler through a recording transport over a zip skin: what is never served, byte
// ranges as HTTP defines them, raw gzip bodies, If-Modified-Since, HEAD, the OAuth redirect with
// its notification, and the data store.
#include "skin/skinhandler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

// The size of data.bin; each Content-Range total for data.bin in the table below is this 1000.
constexpr size_t kDataSize = 1000;

// Bytes that do not compress, so the zip tool stores them.
std::string DataBytes() {
  // A linear congruential step; each byte takes bits 16 to 23 of the state, with the same fixed
  // seed every run.
  std::string bytes;
  uint32_t state = 4242;
  for (size_t index = 0; index < kDataSize; ++index) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(state >> 16));
  }
  return bytes;
}

std::string PageText() {
  std::string text;
  // 500 near-identical lines, so zip -9 compresses page.html and its stored member is much shorter
  // than the page.
  for (int line = 0; line < 500; ++line) text += "<p>Line " + std::to_string(line) + " of the page</p>\n";
  return text;
}

// A transport that records what the handler tells it and wants the body of 2xx answers to
// anything but HEAD.
struct RecordingSink {
  // Request headers by exact name; the handler's lookups must use these spellings.
  std::map<std::string, std::string> requestHeaders;
  bool head = false;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  int setResponseCalls = 0;
  // Counts headers set after SetResponse; the tests expect none.
  int headersAfterResponse = 0;
  std::string path;
  int32_t status = 0;
  // start and length stay -1 until SetResponse runs.
  int64_t start = -1;
  int64_t length = -1;
  std::string dataStore;

  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : responseHeaders)
      if (key == name) return value;
    return "<none>";
  }

  // False when the header is absent; true only when String_CopyLength returns the value's full
  // length.
  static bool GetRequestHeader(void* context, const char* name, char* value, int32_t size) {
    auto* sink = static_cast<RecordingSink*>(context);
    auto found = sink->requestHeaders.find(name);
    if (found == sink->requestHeaders.end()) return false;
    return String_CopyLength(value, found->second.c_str(), size) == static_cast<int32_t>(found->second.size());
  }
  static bool SetResponse(void* context, const char* path, int32_t status, int64_t start, int64_t length) {
    auto* sink = static_cast<RecordingSink*>(context);
    sink->setResponseCalls++;
    sink->path = path;
    sink->status = status;
    sink->start = start;
    sink->length = length;
    // Wants the body only for a 2xx status on a request that is not HEAD; the tests compare Get's
    // result with this same rule.
    return status >= 200 && status <= 299 && !sink->head;
  }
  static bool SetResponseHeader(void* context, const char* name, const char* value) {
    auto* sink = static_cast<RecordingSink*>(context);
    if (sink->setResponseCalls > 0) sink->headersAfterResponse++;
    sink->responseHeaders.emplace_back(name, value);
    return true;
  }
  // Keeps a copy of the data store text, then hands the buffer back through
  // SkinApp_ReleaseDataStore, so releasing the buffer falls to this callback.
  static bool PutDataStore(void* context, char* buffer, int32_t length) {
    auto* sink = static_cast<RecordingSink*>(context);
    sink->dataStore.assign(buffer, static_cast<size_t>(length));
    SkinApp_ReleaseDataStore(&buffer, &length);
    return true;
  }
};

constexpr SkinResponseCallbacks kRecordingCallbacks = {
    .GetRequestHeader = RecordingSink::GetRequestHeader,
    .SetResponse = RecordingSink::SetResponse,
    .SetResponseHeader = RecordingSink::SetResponseHeader,
    .PutDataStore = RecordingSink::PutDataStore,
};

// The data store the reader serves. It is global because the reader callbacks get no context, only
// a name they ignore.
std::string g_dataStore;
// There is no data store when the text is empty; otherwise the buffer is a malloc copy that
// DataStoreRelease frees.
bool DataStoreGet(const char*, char** buffer, int32_t* length) {
  if (g_dataStore.empty()) return false;
  *buffer = static_cast<char*>(malloc(g_dataStore.size()));
  memcpy(*buffer, g_dataStore.data(), g_dataStore.size());
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
bool DataStoreRelease(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

class SkinHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Core, event queue and notification center start before the skin files; TearDown removes them
    // in reverse order.
    TestCore_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    SkinFile_Init();
    SkinFile_SetStoreReader(skintest::ReadWholeFileAsStore, skintest::ReleaseStore);
    data_ = DataBytes();
    page_ = PageText();
    std::string source = temp_.File("source");
    TestWriteFile(source + "/app.yaml", "name: Test\n");
    TestWriteFile(source + "/sub/app.yaml", "served: yes\n");
    TestWriteFile(source + "/data.bin", data_);
    TestWriteFile(source + "/page.html", page_);
    std::string archive = temp_.File("skin.zip");
    // -0 stores app.yaml, sub and data.bin as they are; the second zip run adds page.html to the
    // same archive, deflated at -9, so one compressed member sits beside the stored ones.
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", "-r", archive, "app.yaml", "sub", "data.bin"}, source), 0);
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-9", archive, "page.html"}, source), 0);
    ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
    ASSERT_TRUE(Dictionary_Create(&webServer_));
    // Access level 0 lets both skin files and the data store through, as the data store test
    // shows.
    SkinHandler_SetAccessLevel(0);
  }
  // Clears every global the tests set, the config handle, access level, data store reader and its
  // text, before the services go down.
  void TearDown() override {
    SkinHandler_SetSkinWebServerConfigHandle(nullptr);
    SkinHandler_SetAccessLevel(0);
    SkinApp_SetDataStoreReader(nullptr, nullptr);
    g_dataStore.clear();
    Dictionary_Release(&webServer_);
    SkinFile_Remove();
    SkinFile_SetStoreReader(nullptr, nullptr);
    NotificationCenter_Remove();
    EventQueue_Remove();
  }

  // Answers url through sink; the body the caller would stream, read from the returned file.
  bool Get(const std::string& url, RecordingSink* sink, std::string* body, const char* query = "") {
    SkinFile file = nullptr;
    // The third argument, true, says this transport can pass gzip on; Get returns whatever the
    // handler answers.
    bool wantsBody = SkinHandler_GetResponse(url.c_str(), query, true, sink, &kRecordingCallbacks, &file);
    body->clear();
    // No file means there is nothing to stream; only the status was set.
    if (file == nullptr) return wantsBody;
    std::vector<char> buffer(4096);
    // Reads at most sink->length bytes, in pieces of up to 4096, and stops early on a failed or
    // empty read, so a short body shows up as a wrong size.
    while (static_cast<int64_t>(body->size()) < sink->length) {
      int32_t want = static_cast<int32_t>(std::min<int64_t>(4096, sink->length - static_cast<int64_t>(body->size())));
      int32_t got = 0;
      if (!SkinFile_Read(file, buffer.data(), want, &got) || got == 0) break;
      body->append(buffer.data(), static_cast<size_t>(got));
    }
    SkinFile_Delete(&file);
    return wantsBody;
  }

  // The redirect URL's path, auth/callback, becomes the path the handler answers; the success URL
  // is where a request carrying a code is sent on.
  void ConfigureOAuth() {
    Dictionary_SetStringByPath(webServer_, "oauth.redirectUrl", "http://127.0.0.1:8080/auth/callback");
    Dictionary_SetStringByPath(webServer_, "oauth.successUrl", "https://example.test/signed-in");
    ASSERT_TRUE(SkinHandler_SetSkinWebServerConfigHandle(webServer_));
  }

  TestTempDir temp_;
  std::string data_;
  std::string page_;
  void* webServer_ = nullptr;
};

// The handler is given full URLs; only the part after this base names the entry.
constexpr const char kBase[] = "https://abcdefgh.skin/";

struct ResponseCase {
  const char* label;
  const char* path;
  const char* range;
  const char* acceptEncoding;
  const char* ifModifiedSince;
  bool head;
  int32_t status;
  int64_t start;
  int64_t length;
  const char* contentRange;
  const char* contentEncoding;
  // The bytes of data.bin the body holds (first, count); count -1: no body expected.
  int64_t bodyFirst;
  int64_t bodyCount;
};

constexpr ResponseCase kResponseCases[] = {
    {"the application configuration is never served", "app.yaml", nullptr, nullptr, nullptr, false, 403, 0, 0,
     "<none>", "<none>", 0, -1},
    {"nor under another case", "APP.JSON", nullptr, nullptr, nullptr, false, 403, 0, 0, "<none>", "<none>", 0, -1},
    {"a deeper app.yaml is plain content", "sub/app.yaml", nullptr, nullptr, nullptr, false, 200, 0, 12, "<none>",
     "<none>", 0, -1},
    {"the root is nothing", "", nullptr, nullptr, nullptr, false, 404, 0, 0, "<none>", "<none>", 0, -1},
    {"a missing entry", "missing.html", nullptr, nullptr, nullptr, false, 404, 0, 0, "<none>", "<none>", 0, -1},
    {"whole entry", "data.bin", nullptr, nullptr, nullptr, false, 200, 0, 1000, "<none>", "<none>", 0, 1000},
    {"suffix range of the last 100 bytes", "data.bin", "bytes=-100", nullptr, nullptr, false, 206, 900, 100,
     "bytes 900-999/1000", "<none>", 900, 100},
    {"suffix longer than the entry covers all of it", "data.bin", "bytes=-5000", nullptr, nullptr, false, 206, 0,
     1000, "bytes 0-999/1000", "<none>", 0, 1000},
    {"a suffix of no bytes is unsatisfiable", "data.bin", "bytes=-0", nullptr, nullptr, false, 416, 0, 0,
     "bytes */1000", "<none>", 0, -1},
    {"a middle range", "data.bin", "bytes=100-199", nullptr, nullptr, false, 206, 100, 100, "bytes 100-199/1000",
     "<none>", 100, 100},
    {"an open range runs to the last byte", "data.bin", "bytes=990-", nullptr, nullptr, false, 206, 990, 10,
     "bytes 990-999/1000", "<none>", 990, 10},
    {"an end past the last byte is clamped", "data.bin", "bytes=950-5000", nullptr, nullptr, false, 206, 950, 50,
     "bytes 950-999/1000", "<none>", 950, 50},
    {"a start at the end is unsatisfiable", "data.bin", "bytes=1000-1010", nullptr, nullptr, false, 416, 0, 0,
     "bytes */1000", "<none>", 0, -1},
    {"a start past the end is unsatisfiable", "data.bin", "bytes=5000-", nullptr, nullptr, false, 416, 0, 0,
     "bytes */1000", "<none>", 0, -1},
    {"an end before the start", "data.bin", "bytes=500-100", nullptr, nullptr, false, 416, 0, 0, "<none>", "<none>", 0,
     -1},
    {"a range that is no range", "data.bin", "lines=1-2", nullptr, nullptr, false, 416, 0, 0, "<none>", "<none>", 0,
     -1},
    {"not modified since a later date", "data.bin", nullptr, nullptr, "Mon, 01 Jan 2085 00:00:00 GMT", false, 304, 0,
     0, "<none>", "<none>", 0, -1},
    {"modified after an earlier date", "data.bin", nullptr, nullptr, "Mon, 01 Jan 1990 00:00:00 GMT", false, 200, 0,
     1000, "<none>", "<none>", 0, 1000},
    {"a range with gzip accepted is answered plain", "page.html", "bytes=0-9", "gzip, deflate", nullptr, false, 206, 0,
     10, "bytes 0-9/<page>", "<none>", 0, -1},
    {"HEAD ends after the headers", "data.bin", nullptr, nullptr, nullptr, true, 200, 0, 1000, "<none>", "<none>", 0,
     -1},
};

TEST_F(SkinHandlerTest, ResponseCases) {
  for (const ResponseCase& c : kResponseCases) {
    SCOPED_TRACE(c.label);
    // A fresh sink for each case, so counts and headers never carry over.
    RecordingSink sink;
    sink.head = c.head;
    if (c.range != nullptr) sink.requestHeaders["Range"] = c.range;
    if (c.acceptEncoding != nullptr) sink.requestHeaders["Accept-Encoding"] = c.acceptEncoding;
    if (c.ifModifiedSince != nullptr) sink.requestHeaders["If-Modified-Since"] = c.ifModifiedSince;
    std::string body;
    bool wantsBody = Get(std::string(kBase) + c.path, &sink, &body);
    EXPECT_EQ(sink.setResponseCalls, 1);
    EXPECT_EQ(sink.headersAfterResponse, 0) << "every header comes before the status";
    EXPECT_EQ(sink.status, c.status);
    EXPECT_EQ(sink.start, c.start);
    EXPECT_EQ(sink.length, c.length);
    std::string contentRange = c.contentRange;
    size_t marker = contentRange.find("<page>");
    // The page's size is only known at run time, so the table writes "<page>" in its place.
    if (marker != std::string::npos) contentRange.replace(marker, 6, std::to_string(page_.size()));
    EXPECT_EQ(sink.Header("Content-Range"), contentRange);
    EXPECT_EQ(sink.Header("Content-Encoding"), c.contentEncoding);
    // Get's result must match the sink's own rule: a body only for 2xx without HEAD.
    EXPECT_EQ(wantsBody, c.status >= 200 && c.status <= 299 && !c.head);
    // A count of -1 means the body is not a slice of data.bin: sub/app.yaml and the ranged page
    // have their own bodies, and the other such cases have none.
    if (c.bodyCount >= 0) {
      EXPECT_TRUE(body == data_.substr(static_cast<size_t>(c.bodyFirst), static_cast<size_t>(c.bodyCount)))
          << "body of " << body.size() << " bytes";
    } else if (std::string(c.path) == "sub/app.yaml") {
      EXPECT_EQ(body, "served: yes\n");
    } else if (std::string(c.path) == "page.html") {
      EXPECT_EQ(body, page_.substr(0, 10));
    } else {
      EXPECT_TRUE(body.empty());
    }
    // Both served statuses carry no-cache, Last-Modified and Expires.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(sink.Header("Cache-Control"), "no-cache");
      EXPECT_NE(sink.Header("Last-Modified"), "<none>");
      EXPECT_NE(sink.Header("Expires"), "<none>");
    }
  }
}

TEST_F(SkinHandlerTest, GzipAcceptedWithoutRangeSendsTheRawMember) {
  RecordingSink sink;
  // GZIP listed after deflate, and in capitals, still selects gzip.
  sink.requestHeaders["Accept-Encoding"] = "deflate, GZIP";
  std::string body;
  ASSERT_TRUE(Get(std::string(kBase) + "page.html", &sink, &body));
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.Header("Content-Encoding"), "gzip");
  // length is the compressed size, and the body fills it exactly.
  EXPECT_EQ(static_cast<int64_t>(body.size()), sink.length);
  EXPECT_LT(body.size(), page_.size());
  ASSERT_GE(body.size(), 2u);
  // 0x1f 0x8b open every gzip stream, and the body is shorter than the page, so it is sent
  // compressed.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
  // A transport that cannot pass gzip on gets the page itself.
  RecordingSink plain;
  plain.requestHeaders["Accept-Encoding"] = "gzip";
  SkinFile file = nullptr;
  // false: this transport cannot pass gzip on, so Accept-Encoding is not acted on.
  ASSERT_TRUE(SkinHandler_GetResponse((std::string(kBase) + "page.html").c_str(), "", false, &plain,
                                      &kRecordingCallbacks, &file));
  EXPECT_EQ(plain.Header("Content-Encoding"), "<none>");
  EXPECT_EQ(plain.length, static_cast<int64_t>(page_.size()));
  SkinFile_Delete(&file);
}

TEST_F(SkinHandlerTest, OAuthRedirect) {
  ConfigureOAuth();
  // Only the redirect URL's path is kept, without its leading slash, and the same path is listed
  // as an accessible external path.
  EXPECT_STREQ(SkinHandler_GetRedirectPathPtr(), "auth/callback");
  char listed[256] = "";
  EXPECT_TRUE(Dictionary_GetStringByPath(webServer_, "externalPaths.#accessiblePath", listed, sizeof listed));
  EXPECT_STREQ(listed, "auth/callback");
  char instanceId[kInstanceIdSize] = "";
  SkinApp_GetInstanceId(instanceId, sizeof instanceId);
  // Records the app's notices, among them NewAuthCode.
  skintest::Recorder recorder("SkinApp", instanceId);
  std::string body;

  RecordingSink bare;
  EXPECT_FALSE(Get(std::string(kBase) + "auth/callback", &bare, &body));
  // Notices are delivered only when processed, so each count follows a NotificationCenter_Process.
  NotificationCenter_Process();
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(recorder.Count("NewAuthCode"), 0) << "no query, no notification";

  RecordingSink withCode;
  // The path matches whatever its case, and the %20 in the code reaches the notice decoded as a
  // space.
  EXPECT_FALSE(Get(std::string(kBase) + "Auth/Callback?code=abc%20123&state=s1", &withCode, &body));
  NotificationCenter_Process();
  EXPECT_EQ(withCode.status, 302);
  EXPECT_EQ(withCode.Header("Location"), "https://example.test/signed-in");
  ASSERT_EQ(recorder.Count("NewAuthCode"), 1);
  std::string info = recorder.LastInfo("NewAuthCode");
  EXPECT_NE(info.find("\"successful\":true"), std::string::npos) << info;
  EXPECT_NE(info.find("\"code\":\"abc 123\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"state\":\"s1\""), std::string::npos) << info;

  // Without a code and without an error page: 400, and the page still hears of it. The transport's
  // own query stands in for the URL's.
  RecordingSink denied;
  EXPECT_FALSE(Get(std::string(kBase) + "auth/callback?ignored=1", &denied, &body, "error=access_denied"));
  NotificationCenter_Process();
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.Header("Location"), "<none>");
  ASSERT_EQ(recorder.Count("NewAuthCode"), 2);
  info = recorder.LastInfo("NewAuthCode");
  EXPECT_NE(info.find("\"successful\":false"), std::string::npos) << info;
  EXPECT_NE(info.find("access_denied"), std::string::npos) << info;
  // ignored appears only in the URL's query, so its absence shows that the transport's query was
  // used.
  EXPECT_EQ(info.find("ignored"), std::string::npos) << info;
  EXPECT_EQ(info.find("\"code\""), std::string::npos) << "a code only when successful: " << info;

  // Skin files only: the redirect is refused like any file.
  SkinHandler_SetAccessLevel(kSkinHandlerAccessDataStore);
  // At the data-store-only level the redirect path answers 404 and sends no notice.
  RecordingSink refused;
  Get(std::string(kBase) + "auth/callback?code=1", &refused, &body);
  NotificationCenter_Process();
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(recorder.Count("NewAuthCode"), 2);
}

TEST_F(SkinHandlerTest, DataStoreNeedsItsAccessBitAndACallback) {
  // A data store of JSON text, served through the reader callbacks above.
  g_dataStore = "{\"user\":\"ann\"}";
  SkinApp_SetDataStoreReader(DataStoreGet, DataStoreRelease);
  std::string body;
  RecordingSink sink;
  EXPECT_TRUE(Get(std::string(kBase) + "datastore", &sink, &body));
  EXPECT_EQ(sink.status, 200);
  // length is the store's size, and the text itself reaches PutDataStore rather than a file
  // stream.
  EXPECT_EQ(sink.length, static_cast<int64_t>(g_dataStore.size()));
  EXPECT_EQ(sink.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sink.dataStore, g_dataStore);

  RecordingSink head;
  head.head = true;
  EXPECT_FALSE(Get(std::string(kBase) + "datastore", &head, &body));
  EXPECT_TRUE(head.dataStore.empty()) << "HEAD gets no body";

  // The level selects what may be served: skin files only here, the data store only further down,
  // and 0 allows both.
  SkinHandler_SetAccessLevel(kSkinHandlerAccessSkinFiles);
  RecordingSink refused;
  Get(std::string(kBase) + "datastore", &refused, &body);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(refused.dataStore.empty());
  // Skin files stay reachable at that level.
  RecordingSink file;
  EXPECT_TRUE(Get(std::string(kBase) + "data.bin", &file, &body));
  EXPECT_EQ(file.status, 200);

  SkinHandler_SetAccessLevel(kSkinHandlerAccessDataStore);
  RecordingSink noFiles;
  Get(std::string(kBase) + "data.bin", &noFiles, &body);
  EXPECT_EQ(noFiles.status, 404);

  SkinHandler_SetAccessLevel(0);
  // Back at level 0, a transport without PutDataStore cannot take a data store, so the request is
  // answered 404.
  SkinResponseCallbacks withoutPut = kRecordingCallbacks;
  withoutPut.PutDataStore = nullptr;
  RecordingSink noPut;
  SkinFile none = nullptr;
  SkinHandler_GetResponse((std::string(kBase) + "datastore").c_str(), "", true, &noPut, &withoutPut, &none);
  EXPECT_EQ(noPut.status, 404);
}

}  // namespace
