// The host's answer to the workflow manager before a fetch: a skin document is put into the
// "workflow" web cache for good, as the skin handler answers it; anything else is left to the fetch.
#include <gtest/gtest.h>

#include <string>

#include "core/eventqueue.h"
#include "core/memstream.h"
#include "core/mime.h"
#include "core/notification.h"
#include "host/hostapp.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "tests/core/test-support.h"
#include "web/webcache.h"

namespace {

class HostWorkflowPreloadTest : public ::testing::Test {
 protected:
  // The "workflow" store exists before the callback runs. The skin folder holds only install.yaml,
  // which is the answer the test expects to find cached.
  void SetUp() override {
    TestCore_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    MIME_Init();
    WebCache_Init();
    WebCache_AddStore("workflow");
    SkinFile_Init();
    TestWriteFile(temp_.File("skin/install.yaml"), kDocument);
    ASSERT_TRUE(SkinFile_Attach(temp_.File("skin").c_str()));
    SkinHandler_SetAccessLevel(0);
  }
  void TearDown() override {
    // Removes the parts in the reverse order of SetUp.
    SkinFile_Remove();
    WebCache_Remove();
    MIME_Remove();
    NotificationCenter_Remove();
    EventQueue_Remove();
  }

  // The stored answer under url (headers, blank line, body), or "" when there is none.
  static std::string Cached(const std::string& url) {
    // Returns the whole stored stream. Every item it finds must carry the maximum age INT64_MAX;
    // both the item and the store handles are released.
    void* store = WebCache_GetStore("workflow");
    void* item = nullptr;
    std::string text;
    if (store != nullptr && WebCacheStore_FindItem(store, url.c_str(), &item) && item != nullptr) {
      MemoryStream stream = nullptr;
      if (WebCacheItem_GetMemoryStreamHandle(item, &stream) && stream != nullptr) {
        text.resize(static_cast<size_t>(MemoryStream_GetUsed(stream)));
        int32_t got = 0;
        MemoryStream_ReadAt(stream, 0, text.data(), static_cast<int32_t>(text.size()), &got);
        // Shrinks to the count actually read, in case the read returns fewer bytes than the
        // stream's used size.
        text.resize(static_cast<size_t>(got));
      }
      EXPECT_EQ(WebCacheItem_GetMaxAge(item), INT64_MAX);
      WebCacheItem_Release(&item);
    }
    if (store != nullptr) WebCacheStore_Release(&store);
    return text;
  }

  // 34 bytes long, so the stored header must read "Content-Length: 34".
  static constexpr const char* kDocument = "start:\n  type: Step\n  text: hello\n";
  TestTempDir temp_;
};

TEST_F(HostWorkflowPreloadTest, ASkinDocumentIsCachedForGoodAndOthersAreLeftToTheFetch) {
  std::string content = SkinApp_GetContentUrl();
  ASSERT_FALSE(content.empty());
  std::string url = content + "install.yaml";
  EXPECT_TRUE(Host_WorkflowManagerWillLoadCallback(url.c_str(), nullptr));
  std::string cached = Cached(url);
  // rfind with position 0 only matches at the start, so this checks that the answer begins with
  // the status line.
  EXPECT_EQ(cached.rfind("HTTP/1.1 200 ", 0), 0u) << cached;
  EXPECT_NE(cached.find("Content-Length: " + std::to_string(std::string(kDocument).size()) + "\r\n"),
            std::string::npos)
      << cached;
  // The stored answer has no Cache-Control header; how long it is kept comes from the item's
  // maximum age, which Cached() checks.
  EXPECT_EQ(cached.find("Cache-Control"), std::string::npos) << cached;
  // The body is the last bytes of the stored text, after the headers and the blank line.
  EXPECT_EQ(cached.substr(cached.size() - std::string(kDocument).size()), kDocument);

  struct Case {
    std::string url;
    const char* why;
  };
  // A URL outside the content URL, and a skin entry that does not exist, are both refused, and
  // nothing is stored under either URL.
  const Case refused[] = {
      {"http://127.0.0.1:1/install.yaml", "not under the content URL"},
      {content + "missing.yaml", "no such skin entry"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Host_WorkflowManagerWillLoadCallback(c.url.c_str(), nullptr));
    EXPECT_EQ(Cached(c.url), "");
  }
}

}  // namespace
