// The HTTP storage: members fetched as byte ranges of plain files (whole files without a range),
// the members of a piece side by side, ranges refused or cut short, padding, the offset cache,
// pause, resume and shutdown, against the piece server with faults and nginx.
#include "base/storagehttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storage.h"
#include "base/storagehttppiece.h"
#include "base/storagerequest.h"
#include "tests/base/storagehttp-test-support.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

using basetest::Completion;
using basetest::HttpContent;

// Serve writes the tree and starts the server, and Open makes a storage and a one-piece request.
// TearDown releases whichever of the three handles is still set.
class StorageHTTPTest : public ::testing::Test {
 protected:
  void Serve(const HttpContent& content) {
    // The tree goes under root/tree, the same "tree/" path that Open puts into the storage URL.
    content.WriteTree(root_.path() + "/tree");
    server_ = std::make_unique<basetest::PieceServer>(root_.path());
    ASSERT_TRUE(server_->ok()) << "python3 is needed";
    metafile_ = basetest::LoadMetaFile(content.MetaFileText());
    ASSERT_NE(metafile_, nullptr);
  }
  void TearDown() override {
    if (request_ != nullptr) StorageRequest_Release(&request_);
    if (storage_ != nullptr) Storage_Release(&storage_);
    if (metafile_ != nullptr) MetaFile_Release(&metafile_);
  }

  void Open(const std::string& mode, int32_t index) {
    // The mode is the first part of the URL path and picks the server behaviour each case names.
    storage_ = basetest::MakeStorage({{"type", "http"}, {"url", server_->Url(mode, "tree/")}});
    ASSERT_NE(storage_, nullptr);
    request_ = basetest::MakeRequest(metafile_, {index});
    ASSERT_NE(request_, nullptr);
  }

  // Flushes until the first callback; the Completion is returned by value once that has run.
  Completion GetPiece(const std::string& mode, int32_t index, void* cache = nullptr) {
    Open(mode, index);
    Completion completion;
    basetest::StartGet(storage_, request_, &completion, cache);
    EXPECT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
    return completion;
  }

  bool Holds(const HttpContent& content, int32_t index) {
    // Compares a full pieceLength of bytes, so it suits only contents whose pieces are whole.
    return basetest::RequestBytes(request_, content.pieceLength) == content.Piece(index);
  }

  basetest::HttpStorageFloor floor_;
  TestTempDir root_;
  std::unique_ptr<basetest::PieceServer> server_;
  void* metafile_ = nullptr;
  void* storage_ = nullptr;
  void* request_ = nullptr;
};

// m.bin of 500 bytes in pieces of 100; w.bin is one whole piece of its own.
HttpContent RangeContent() {
  // The stream is 600 bytes, 6 pieces: pieces 0 to 4 are m.bin and piece 5 is w.bin. Piece 1 is
  // bytes 100 to 1*100+100-1=199.
  return HttpContent(100, {{"m.bin", webtest::PatternBytes(500)}, {"w dir/w.bin", webtest::PatternBytes(100, 3)}});
}

struct MemberCase {
  const char* label;
  const char* mode;
  int32_t index;
  int32_t error;
  // The request line the server saw ("" to skip the check).
  const char* asked;
};

// Piece 5 is the whole of "w dir/w.bin", so its path is percent-encoded and it has no range ("-").
constexpr MemberCase kMemberCases[] = {
    {"a member covering a whole file asks without a range", "plain", 5, 0, "REQ plain tree/w%20dir/w.bin -"},
    {"a member at bytes 100 to 199 asks for that range", "plain", 1, 0, "REQ plain tree/m.bin bytes=100-199"},
    {"a 200 that ignores the range fails with 959", "ignorerange", 2, kWebGetErrorSizeLimit, ""},
    {"a short 206 is left to the digest check", "short206", 3, kStorageErrorHashFailure, ""},
    {"a missing file is 404", "missing", 1, 404, ""},
};

TEST_F(StorageHTTPTest, MembersAreByteRangesOfTheirFiles) {
  HttpContent content = RangeContent();
  Serve(content);
  for (const MemberCase& c : kMemberCases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh storage and request on the same server.
    EXPECT_EQ(GetPiece(c.mode, c.index).error, c.error);
    if (c.error == 0) {
      EXPECT_TRUE(Holds(content, c.index));
    }
    // The list builds up across cases, so its last entry is this case's latest request.
    std::vector<std::string> requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    if (c.asked[0] != 0) {
      EXPECT_EQ(requests.back(), c.asked);
    }
    // Releasing here lets the next case's Open fill the handles again; TearDown handles the last
    // case.
    StorageRequest_Release(&request_);
    Storage_Release(&storage_);
  }
}

// One byte at the start of a longer file: the web request has no "bytes=0-0", so two bytes are
// asked for and the second dropped.
TEST_F(StorageHTTPTest, AOneByteMemberAtTheStartOfAFileIsFetched) {
  // Piece 0 is z.bin's 99 bytes plus y.bin's first byte, so y.bin's member is 1 byte at offset 0
  // and is asked as bytes=0-1.
  HttpContent content(100, {{"z.bin", webtest::PatternBytes(99)}, {"y.bin", webtest::PatternBytes(101, 5)}});
  Serve(content);
  EXPECT_EQ(GetPiece("plain", 0).error, 0);
  EXPECT_TRUE(Holds(content, 0));
  std::vector<std::string> requests = server_->Requests();
  // The two members are fetched side by side, so the server may see them in either order.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"REQ plain tree/y.bin bytes=0-1", "REQ plain tree/z.bin -"}));
}

// A file of size 0 whose padding fills a piece: nothing is fetched and the piece still verifies.
TEST_F(StorageHTTPTest, PaddingCountsWithoutATransfer) {
  // Piece 0 is a.bin's 10 bytes and 6 zeros, piece 1 is empty.bin's 16 zeros, and piece 2 is
  // b.bin.
  HttpContent content(
      16, {{"a.bin", webtest::PatternBytes(10)}, {"empty.bin", ""}, {"b.bin", webtest::PatternBytes(16)}}, {6, 16, 0});
  Serve(content);
  EXPECT_EQ(GetPiece("plain", 0).error, 0);
  EXPECT_TRUE(Holds(content, 0));
  StorageRequest_Release(&request_);
  Storage_Release(&storage_);
  EXPECT_EQ(GetPiece("plain", 1).error, 0);
  EXPECT_TRUE(Holds(content, 1));
  // Only a.bin is fetched, for piece 0; piece 1 is all padding and adds nothing.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Twelve small files in one piece: every member is fetched once, several at a time, within the
// pool's per-host limit.
TEST_F(StorageHTTPTest, MembersOfAPieceAreFetchedSideBySide) {
  std::vector<std::pair<std::string, std::string>> files;
  // 12 files of 100 bytes fill one 1200-byte piece, each file with a different pattern seed.
  for (int k = 0; k < 12; ++k) files.push_back({"f" + std::to_string(k) + ".bin", webtest::PatternBytes(100, k)});
  HttpContent content(1200, files);
  Serve(content);
  ASSERT_TRUE(WebPool_SetMaxHostConnectionCount(3));
  // The result is dropped, so the peak read after the get reflects this get.
  core::WebPool::Get().TakePeakConnectionCount();
  EXPECT_EQ(GetPiece("slow", 0).error, 0);
  EXPECT_TRUE(Holds(content, 0));
  EXPECT_EQ(server_->Requests().size(), 12u);
  int32_t peak = core::WebPool::Get().TakePeakConnectionCount();
  // A peak above 1 shows overlapping fetches; at most 3 shows the per-host limit held.
  EXPECT_GT(peak, 1);
  EXPECT_LE(peak, 3);
  // Restores the default so the limit of 3 does not carry into later tests in the process.
  WebPool_SetMaxHostConnectionCount(core::WebPool::kDefaultMaxConnectionsPerHost);
}

// Members the offset cache holds are not fetched again, even the first of the piece.
TEST_F(StorageHTTPTest, MembersFromTheOffsetCacheAreNotFetched) {
  HttpContent content(300, {{"p.bin", webtest::PatternBytes(100)},
                            {"q.bin", webtest::PatternBytes(100, 1)},
                            {"r.bin", webtest::PatternBytes(100, 2)}});
  Serve(content);
  void* cache = nullptr;
  OffsetCache_Create(&cache);
  OffsetCache_SetSize(cache, 65536);
  // Offset 0 and 100 bytes are all of p.bin, the piece's first member.
  OffsetCache_Put(cache, 0, content.files[0].second.data(), 100);
  EXPECT_EQ(GetPiece("plain", 0, cache).error, 0);
  EXPECT_TRUE(Holds(content, 0));
  std::vector<std::string> requests = server_->Requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"REQ plain tree/q.bin -", "REQ plain tree/r.bin -"}));
  OffsetCache_Release(&cache);
}

TEST_F(StorageHTTPTest, PauseAndResumeFetchTheMemberAgainAndCompleteOnce) {
  HttpContent content = RangeContent();
  Serve(content);
  Open("stallonce", 5);
  Completion completion;
  basetest::StartGet(storage_, request_, &completion);
  // Each pass reads server output for up to 10 ms while the queue keeps being flushed, until the
  // server reports the stalled request.
  ASSERT_TRUE(basetest::FlushUntil([&] { return server_->WaitFor("REQ stallonce", 10); }));
  Storage_SetActive(storage_, false);
  // A condition that never holds simply flushes for 100 ms; the false result is expected.
  basetest::FlushUntil([] { return false; }, 100);
  EXPECT_EQ(completion.calls, 0);
  Storage_SetActive(storage_, true);
  ASSERT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.error, 0);
  EXPECT_TRUE(Holds(content, 5));
  // Another 200 ms of flushing would reveal a second callback if one came.
  basetest::FlushUntil([] { return false; }, 200);
  EXPECT_EQ(completion.calls, 1);
  // Two requests: the one cut off by the pause and the one after the resume.
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(StorageHTTPTest, ShutdownCompletesOpenGetsWith989Once) {
  HttpContent content = RangeContent();
  Serve(content);
  Open("stallonce", 5);
  Completion completion;
  basetest::StartGet(storage_, request_, &completion);
  ASSERT_TRUE(basetest::FlushUntil([&] { return server_->WaitFor("REQ stallonce", 10); }));
  Storage_Shutdown(storage_);
  ASSERT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.error, kStorageErrorStorage);
  EXPECT_EQ(completion.detail, kStorageDetailShutdown);
  // 300 ms more to catch any second completion.
  basetest::FlushUntil([] { return false; }, 300);
  EXPECT_EQ(completion.calls, 1);
}

TEST_F(StorageHTTPTest, ConfigurationNeedsUrlAndForcesPlainForm) {
  std::vector<std::string> lines;
  // Without a url, configuration fails and the log names the reason.
  EXPECT_EQ(basetest::MakeStorage({{"type", "http"}}, &lines), nullptr);
  bool named = false;
  for (const std::string& line : lines)
    named = named || line.find("Configuration dictionary missing url") != std::string::npos;
  EXPECT_TRUE(named);
  // The upper-case "HTTP" type is still accepted, and the given flags are replaced by the pad flag
  // alone. Nothing connects to port 9 in this test.
  void* storage = basetest::MakeStorage({{"type", "HTTP"}, {"flags", "gzip,aes256"}, {"url", "http://127.0.0.1:9/t/"}});
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(Storage_GetFlags(storage), kStorageFlagPad);
  EXPECT_STREQ(Storage_GetIdentifierPtr(storage), "http://127.0.0.1:9/t/");
  Storage_Release(&storage);
}

// A whole content from nginx, piece by piece with several gets under way at once.
TEST(StorageHTTPNginxTest, AContentFromNginxVerifies) {
  basetest::HttpStorageFloor floor;
  TestTempDir root;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<int32_t> paddings;
  size_t total = 0;
  for (int k = 0; k < 60; ++k) {
    // Sizes are 37k+5, from 5 bytes up to 2188, over four folders d0 to d3; every third file gets
    // 11 bytes of padding.
    files.push_back({"d" + std::to_string(k % 4) + "/f" + std::to_string(k), webtest::PatternBytes(37 * k + 5, k)});
    paddings.push_back(k % 3 == 0 ? 11 : 0);
    total += files.back().second.size() + static_cast<size_t>(paddings.back());
  }
  // The last file's padding ends the stream on a piece boundary.
  paddings.back() += static_cast<int32_t>((1024 - total % 1024) % 1024);
  HttpContent content(1024, files, paddings);
  content.WriteTree(root.path() + "/tree");
  webtest::NginxServer nginx(root.path());
  ASSERT_TRUE(nginx.ok()) << "nginx is needed";
  void* metafile = basetest::LoadMetaFile(content.MetaFileText());
  ASSERT_NE(metafile, nullptr);
  void* storage = basetest::MakeStorage({{"type", "http"}, {"url", nginx.Url("/tree/")}});
  std::vector<void*> requests;
  // Sized before any get starts, so the addresses handed to StartGet stay valid.
  std::vector<Completion> completions(static_cast<size_t>(content.PieceCount()));
  for (int32_t index = 0; index < content.PieceCount(); ++index) {
    requests.push_back(basetest::MakeRequest(metafile, {index}));
    ASSERT_NE(requests.back(), nullptr);
    // Every get is started before the first flush, so they are all under way together.
    basetest::StartGet(storage, requests.back(), &completions[static_cast<size_t>(index)]);
  }
  ASSERT_TRUE(basetest::FlushUntil([&] {
    for (const Completion& completion : completions) {
      if (completion.calls == 0) return false;
    }
    return true;
  }));
  for (int32_t index = 0; index < content.PieceCount(); ++index) {
    EXPECT_EQ(completions[static_cast<size_t>(index)].error, 0) << index;
    // The padding makes every piece a full 1024 bytes, so the whole buffer is compared.
    EXPECT_TRUE(basetest::RequestBytes(requests[static_cast<size_t>(index)], 1024) == content.Piece(index)) << index;
    StorageRequest_Release(&requests[static_cast<size_t>(index)]);
  }
  Storage_Release(&storage);
  MetaFile_Release(&metafile);
}

}  // namespace

namespace {

// Both back ends' misuse: a foreign handle, and pause or resume off the owner thread.
struct BackEndCase {
  const char* name;
  bool (*Create)(void**);
  int32_t (*Release)(void**);
  bool (*SetActive)(void*, void*, bool);
};

// Both back ends go through the same checks.
const BackEndCase kBackEnds[] = {
    {"StorageHTTP", StorageHTTP_Create, StorageHTTP_Release, StorageHTTP_SetActive},
    {"StorageHTTPPiece", StorageHTTPPiece_Create, StorageHTTPPiece_Release, StorageHTTPPiece_SetActive},
};

TEST(StorageHTTPDeathTest, ForeignHandlesAndOtherThreadsAbort) {
  // With the threadsafe style, each death check runs in a newly started process, which matters
  // because the floor has already started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  basetest::HttpStorageFloor floor;
  for (const BackEndCase& c : kBackEnds) {
    SCOPED_TRACE(c.name);
    void* backEnd = nullptr;
    ASSERT_TRUE(c.Create(&backEnd));
    void* request = nullptr;
    StorageRequest_Create(&request);
    // A request handle is passed where a back end is expected.
    EXPECT_DEATH(c.SetActive(request, nullptr, false), "Class mismatch pointer");
    EXPECT_DEATH(
        {
          std::thread other([&] { c.SetActive(backEnd, nullptr, false); });
          other.join();
        },
        "Thread assertion failed");
    // The deaths happened in child processes, so this process still owns both handles.
    StorageRequest_Release(&request);
    c.Release(&backEnd);
  }
}

}  // namespace
