// The skin loader answering requests for the content URL through the stand-in engine's request
// pipeline: ranges, the data store over several reads, the server header, refused methods and
// entry names that would leave the skin.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "browser/cefloader.h"
#include "browser/cefskinloader.h"
#include "browser/engine-standin/standin-control.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "tests/core/test-support.h"
#include "tests/browser/standin-test-support.h"

namespace {

// Host the skin's scheme handler factory is registered under, with scheme https. kBase is the same
// host as an https origin, so every URL built from kBase reaches CreateLoader.
constexpr const char kHost[] = "abcdefgh.skin";
constexpr const char kBase[] = "https://abcdefgh.skin/";

// The factory of the request-interception floor, reduced to the skin loader.
struct Factory {
  // Only the engine table is held. Its add_ref and release set in SetUp do nothing, so this single
  // global is never freed by reference counting.
  cef_scheme_handler_factory_t api{};
};
Factory g_factory;

// Called by the engine for each request on the registered scheme and domain. It drops the browser
// and frame references it is handed, which it does not use, and takes the URL out of the request
// as UTF-8. CEFSkinLoader_Start then chooses a handler, and returns null for a refused method,
// which OtherMethodsGetNoHandler sees as a request not handled by the factory.
cef_resource_handler_t* CreateLoader(cef_scheme_handler_factory_t*, cef_browser_t* browser, cef_frame_t* frame,
                                     const cef_string_t*, cef_request_t* request) {
  CEFObject_Release(browser);
  CEFObject_Release(frame);
  std::string url = CEFString_TakeUserFree(request->get_url(request));
  cef_resource_handler_t* handler = CEFSkinLoader_Start(url.c_str(), request);
  // The factory's own request reference is released once Start has used the request.
  CEFObject_Release(request);
  return handler;
}

// Text served for the "datastore" entry. The test that reads it fills it first, and
// g_dataStoreReleases counts how often a buffer is handed back.
std::string g_dataStore;
int g_dataStoreReleases = 0;
// Reader installed with SkinApp_SetDataStoreReader. It hands out a malloc'd copy of g_dataStore
// with its length, so DataStoreRelease can give it back with free. The key argument is ignored.
bool DataStoreGet(const char*, char** buffer, int32_t* length) {
  *buffer = static_cast<char*>(malloc(g_dataStore.size()));
  memcpy(*buffer, g_dataStore.data(), g_dataStore.size());
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
// Pairs with DataStoreGet: it frees the copy, clears the caller's pointer and length, and counts
// the call so a test can check the buffer comes back exactly once.
bool DataStoreRelease(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  ++g_dataStoreReleases;
  return true;
}

class CEFSkinLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_factory.api.base.size = sizeof(cef_scheme_handler_factory_t);
    // No-op reference counting, since g_factory is a global that outlives every registration.
    g_factory.api.base.add_ref = [](cef_base_ref_counted_t*) {};
    g_factory.api.base.release = [](cef_base_ref_counted_t*) -> int { return 0; };
    g_factory.api.create = CreateLoader;
    // Scheme and domain are built as CEF strings for the registration call and cleared right after
    // it.
    cef_string_t scheme{}, domain{};
    CEFString_Set(&scheme, "https");
    CEFString_Set(&domain, kHost);
    ASSERT_TRUE(CEF().cef_register_scheme_handler_factory(&scheme, &domain, &g_factory.api));
    CEFString_Clear(&scheme);
    CEFString_Clear(&domain);
    ASSERT_TRUE(SkinFile_Init());
    // page.html is 30000 bytes of 'p'. numbers.txt is built below so that byte n holds the digit n
    // % 10.
    TestWriteFile(skin_.path() + "/page.html", std::string(30000, 'p'));
    std::string numbers;
    // 1000 bytes in all. The range test relies on this: byte 100 is '0', so bytes 100-109 read
    // "0123456789", and byte 115 is '5'.
    for (int i = 0; i < 1000; ++i) numbers += std::to_string(i % 10);
    TestWriteFile(skin_.path() + "/numbers.txt", numbers);
    // The secret file lies outside the attached skin. The refusal test reaches it with "../" plus
    // its directory name, which assumes both temporary directories share a parent.
    TestWriteFile(secret_.path() + "/secret.txt", "not for pages");
    ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
    SkinHandler_SetAccessLevel(0);
    SkinApp_SetDataStoreReader(DataStoreGet, DataStoreRelease);
  }
  void TearDown() override {
    SkinApp_SetDataStoreReader(nullptr, nullptr);
    SkinFile_Remove();
    CEF().cef_clear_scheme_handler_factories();
  }
  std::unique_ptr<cef_standin_fetch_result_t> Fetch(const std::string& url, const char* method = "GET",
                                                    const char* range = nullptr) {
    auto result = std::make_unique<cef_standin_fetch_result_t>();
    auto fetch = Control<int (*)(cef_browser_t*, const char*, const char*, int, int)>("cef_standin_fetch");
    auto wait = Control<int (*)(int, int, cef_standin_fetch_result_t*)>("cef_standin_fetch_wait");
    std::string target = url;
    if (range != nullptr) pendingRange_ = range;
    int id = fetch(nullptr, target.c_str(), method, RT_XHR, TT_EXPLICIT);
    EXPECT_TRUE(wait(id, 5000, result.get()));
    return result;
  }
  static std::string Header(const cef_standin_fetch_result_t& result, const std::string& name) {
    std::string headers = result.headers;
    size_t at = headers.find(name + ": ");
    if (at == std::string::npos) return "<none>";
    size_t end = headers.find('\n', at);
    return headers.substr(at + name.size() + 2, end - at - name.size() - 2);
  }
  TestTempDir skin_;
  TestTempDir secret_;
  std::string pendingRange_;
};

// rfind(..., 0) is a prefix test, so a type such as text/plain with a charset suffix passes. The
// CORS header must equal the skin's content URL exactly.
TEST_F(CEFSkinLoaderTest, EntryIsServedWithTheServerHeaderAndItsType) {
  auto result = Fetch(std::string(kBase) + "numbers.txt");
  ASSERT_TRUE(result->handled_by_factory);
  EXPECT_EQ(result->http_status, 200);
  EXPECT_EQ(result->body_length, 1000);
  EXPECT_EQ(std::string(result->body, 10), "0123456789");
  EXPECT_EQ(Header(*result, "Server"), "Dora-Der (0.84)") << result->headers;
  EXPECT_EQ(std::string(result->mime_type).rfind("text/plain", 0), 0u) << result->mime_type;
  EXPECT_EQ(Header(*result, "Access-Control-Allow-Origin"), SkinApp_GetContentUrl());
}

// A missing entry still carries the Server header, with an empty body.
TEST_F(CEFSkinLoaderTest, MissingEntryIs404WithoutBodyOrType) {
  auto result = Fetch(std::string(kBase) + "missing.html");
  EXPECT_EQ(result->http_status, 404);
  EXPECT_EQ(result->body_length, 0);
  EXPECT_EQ(Header(*result, "Server"), "Dora-Der (0.84)");
}

TEST_F(CEFSkinLoaderTest, DataStoreLargerThanOneReadArrivesInOrder) {
  g_dataStore.clear();
  // Appends "0,1,2,..." until at least 40000 bytes. The body can only match exactly if successive
  // reads continue where the last one stopped.
  for (int i = 0; g_dataStore.size() < 40000; ++i) g_dataStore += std::to_string(i) + ",";
  g_dataStoreReleases = 0;
  auto result = Fetch(std::string(kBase) + "datastore");
  EXPECT_EQ(result->http_status, 200);
  ASSERT_EQ(result->body_length, static_cast<int64_t>(g_dataStore.size()));
  EXPECT_EQ(std::string(result->body, static_cast<size_t>(result->body_length)), g_dataStore);
  // A count of exactly 1 means the buffer from DataStoreGet is returned once per fetch, not per
  // read.
  EXPECT_EQ(g_dataStoreReleases, 1) << "the buffer goes back when the loader is released";
}

TEST_F(CEFSkinLoaderTest, OtherMethodsGetNoHandler) {
  auto result = Fetch(std::string(kBase) + "numbers.txt", "DELETE");
  EXPECT_FALSE(result->handled_by_factory);
  EXPECT_NE(result->http_status, 200);
}

TEST_F(CEFSkinLoaderTest, EntryNamesLeavingTheSkinAreRefused) {
  // Builds "../<secret dir name>/secret.txt" from the last path component of secret_. The other
  // names try the same escape with percent-encoded dots (%2e), slash (%2f) and backslash (%5c).
  std::string outside = "../" + secret_.path().substr(secret_.path().rfind('/') + 1) + "/secret.txt";
  for (const std::string& name : {outside, std::string("%2e%2e/secret.txt"), std::string("sub/..%2f..%2fsecret.txt"),
                                  std::string("..%5csecret.txt")}) {
    SCOPED_TRACE(name);
    auto result = Fetch(std::string(kBase) + name);
    // Any status other than 200 passes. The body check also catches a refusal that still carries
    // the file's text.
    EXPECT_NE(result->http_status, 200);
    EXPECT_EQ(std::string(result->body, static_cast<size_t>(result->body_length)).find("not for pages"),
              std::string::npos);
  }
}

// A response object of our own, to watch what the loader sets on it.
struct RecordedResponse {
  // api comes first, so the cef_response_t* handed to the loader can be cast back to the whole
  // record by Recorded. Function pointers not set in the range test stay null.
  cef_response_t api{};
  int status = 0;
  std::string mimeType;
  std::string headers;
};

// Valid only because api is the first member of RecordedResponse.
RecordedResponse* Recorded(cef_response_t* response) { return reinterpret_cast<RecordedResponse*>(response); }

// Drives the handler directly instead of through the fetch, so the exact status, length and
// read/skip sequence can be observed.
TEST_F(CEFSkinLoaderTest, RangeAnswers206WithTheRangeLength) {
  RecordedResponse response;
  response.api.base.add_ref = [](cef_base_ref_counted_t*) {};
  response.api.base.release = [](cef_base_ref_counted_t*) -> int { return 0; };
  response.api.set_status = [](cef_response_t* self, int status) { Recorded(self)->status = status; };
  // Returns a newly allocated userfree string of the recorded type. Userfree strings pass to the
  // caller to free.
  response.api.get_mime_type = [](cef_response_t* self) -> cef_string_userfree_t {
    cef_string_userfree_t text = CEF().cef_string_userfree_utf16_alloc();
    CEFString_Set(text, Recorded(self)->mimeType.c_str());
    return text;
  };
  response.api.set_mime_type = [](cef_response_t* self, const cef_string_t* type) {
    Recorded(self)->mimeType = CEFString_ToUtf8(type);
  };
  // Each call appends one "name: value" line. The overwrite flag is ignored.
  response.api.set_header_by_name = [](cef_response_t* self, const cef_string_t* name, const cef_string_t* value, int) {
    Recorded(self)->headers += CEFString_ToUtf8(name) + ": " + CEFString_ToUtf8(value) + "\n";
  };
  cef_request_t* request = CEF().cef_request_create();
  cef_string_t text{}, name{};
  CEFString_Set(&text, (std::string(kBase) + "numbers.txt").c_str());
  request->set_url(request, &text);
  CEFString_Clear(&text);
  CEFString_Set(&name, "Range");
  // The inclusive range 100-149 spans 50 bytes. The handler must therefore answer 206 with length
  // 50, starting at numbers.txt byte 100.
  CEFString_Set(&text, "bytes=100-149");
  request->set_header_by_name(request, &name, &text, 1);
  CEFString_Clear(&name);
  CEFString_Clear(&text);
  // An empty URL is passed, so the entry is named only by the URL set on the request.
  cef_resource_handler_t* handler = CEFSkinLoader_Start("", request);
  ASSERT_NE(handler, nullptr);
  int handleNow = 0;
  ASSERT_TRUE(handler->open(handler, request, &handleNow, nullptr));  // the loader keeps this reference
  EXPECT_EQ(handleNow, 1);
  int64_t length = -1;
  cef_string_t redirect{};
  handler->get_response_headers(handler, &response.api, &length, &redirect);
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(length, 50);
  EXPECT_NE(response.headers.find("Server: Dora-Der (0.84)"), std::string::npos) << response.headers;
  char body[64] = "";
  int got = 0;
  // Reads 10 bytes (100-109), skips 5 (110-114), then reads 3 (115-117) as "567". This shows skip
  // advances the same offset as read.
  EXPECT_TRUE(handler->read(handler, body, 10, &got, nullptr));
  EXPECT_EQ(std::string(body, static_cast<size_t>(got)), "0123456789");
  int64_t skipped = 0;
  EXPECT_TRUE(handler->skip(handler, 5, &skipped, nullptr));
  EXPECT_EQ(skipped, 5);
  EXPECT_TRUE(handler->read(handler, body, 3, &got, nullptr));
  EXPECT_EQ(std::string(body, static_cast<size_t>(got)), "567");
  // Only the handler is released. Per the note at open, the request reference passed to the
  // loader.
  handler->base.release(&handler->base);
}

// Runs without the fixture, so no factory or skin is set up. Only the method decides whether a
// handler comes back: GET, POST and HEAD get one, and the others get null.
TEST(CEFSkinLoader, StartRefusesOtherMethods) {
  for (const char* method : {"GET", "POST", "HEAD", "DELETE", "PUT", "OPTIONS"}) {
    SCOPED_TRACE(method);
    cef_request_t* request = CEF().cef_request_create();
    cef_string_t text{};
    CEFString_Set(&text, method);
    request->set_method(request, &text);
    CEFString_Clear(&text);
    cef_resource_handler_t* handler = CEFSkinLoader_Start("https://abcdefgh.skin/", request);
    bool allowed = std::string(method) == "GET" || std::string(method) == "POST" || std::string(method) == "HEAD";
    EXPECT_EQ(handler != nullptr, allowed);
    // Handlers that come back are released at once, without being opened.
    if (handler != nullptr) handler->base.release(&handler->base);
    CEFObject_Release(request);
  }
}

}  // namespace
