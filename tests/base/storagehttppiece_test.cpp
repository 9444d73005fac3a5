// The HTTP-piece storage: piece and delta names under url and baseUrl, one transfer per piece,
// failures (404, 500, cut and endless bodies, oversized pieces), pause and resume, shutdown,
// against the piece server with faults and nginx, always through the storage engine.
#include "base/storagehttppiece.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/thread.h"
#include "tests/base/storagehttp-test-support.h"
#include "web/webget.h"

namespace {

using basetest::Completion;
using basetest::ConfigKeys;

// Runs the httpPiece storage end to end against local HTTP servers. The fixture writes the pieces
// of a four-file content under a temporary root and starts a piece server over that root. Each
// test builds a storage from configuration keys and a request for one or more piece indexes, runs
// a get through the storage engine, and flushes events until the completion callback fires.
// Results are checked three ways: the completion's error and detail, the bytes the request holds
// against the content's own piece, and the request lines the server logs. The mode string in each
// URL selects how the piece server answers.
constexpr int32_t kPieceLength = 4096;
constexpr int kWaitMs = 30000;

// Piece 1 holds the end of a, all of b and the start of c: three members.
basetest::HttpContent MakeContent() {
  // The four sizes add up to 5000 + 3000 + 200 + 4088 = 12288 bytes, exactly three pieces of 4096,
  // because d.bin is sized as 3 * 4096 - 8200. The seeds (none, 7, 11, 13) make each file's
  // pattern differ, so bytes placed at the wrong offset fail the comparison.
  return basetest::HttpContent(kPieceLength, {{"a.bin", webtest::PatternBytes(5000)},
                                              {"dir/b.bin", webtest::PatternBytes(3000, 7)},
                                              {"c.bin", webtest::PatternBytes(200, 11)},
                                              {"d.bin", webtest::PatternBytes(3 * kPieceLength - 8200, 13)}});
}

class StorageHTTPPieceTest : public ::testing::Test {
 protected:
  // The pieces are written before the server starts, because the server serves files from the same
  // root. The metafile comes from the same HttpContent, so its digests match the written pieces.
  void SetUp() override {
    content_.WritePieces(root_.path() + "/pieces");
    server_ = std::make_unique<basetest::PieceServer>(root_.path());
    ASSERT_TRUE(server_->ok()) << "python3 is needed";
    metafile_ = basetest::LoadMetaFile(content_.MetaFileText());
    ASSERT_NE(metafile_, nullptr);
  }
  // Handles are released in dependency order: request, then storage, then metafile. The null
  // checks let a test release its own handles early, or never create them, and still reach here.
  void TearDown() override {
    if (request_ != nullptr) StorageRequest_Release(&request_);
    if (storage_ != nullptr) Storage_Release(&storage_);
    if (metafile_ != nullptr) MetaFile_Release(&metafile_);
  }

  ConfigKeys BaseKeys(const std::string& mode, const std::string& folder, const std::string& source = "") {
    // The order of the keys matters: the name test replaces entry 2, the baseUrl, with a url key.
    // An empty source is still passed as a key, because the missing-settings test shows that
    // leaving the source key out fails configuration.
    return {{"type", "httpPiece"}, {"flags", "pad"}, {"baseUrl", server_->Url(mode, folder)}, {"source", source}};
  }

  // A get of one piece through a storage configured with keys.
  Completion GetPiece(const ConfigKeys& keys, int32_t index, bool allowVCDiff = true) {
    // storage_ and request_ are overwritten without being released. A test that calls this more
    // than once must release the previous pair first, or only the last pair is released by
    // TearDown.
    storage_ = basetest::MakeStorage(keys);
    EXPECT_NE(storage_, nullptr);
    request_ = basetest::MakeRequest(metafile_, {index});
    StorageRequest_SetAllowVCDiff(request_, allowVCDiff);
    Completion completion;
    EXPECT_TRUE(basetest::RunGet(storage_, request_, &completion));
    return completion;
  }

  // Reads exactly the piece's length from the request, so a request that holds extra or fewer
  // bytes fails the equality check in the caller.
  std::string Held(int32_t index) {
    return basetest::RequestBytes(request_, static_cast<int32_t>(content_.Piece(index).size()));
  }

  // Declared first, so it is constructed before all other members and destroyed after them.
  basetest::HttpStorageFloor floor_;
  TestTempDir root_;
  basetest::HttpContent content_ = MakeContent();
  std::unique_ptr<basetest::PieceServer> server_;
  void* metafile_ = nullptr;
  void* storage_ = nullptr;
  void* request_ = nullptr;
};

// One row of the naming table. The label becomes the scoped trace, and the other fields select url
// or baseUrl, the source key, and whether the request allows a delta.
struct NameCase {
  const char* label;
  bool useUrl;
  const char* source;
  bool allowVCDiff;
  // The path asked for below "/plain/", with D standing for the piece's digest.
  const char* path;
};

// In the url row, the storage is given a pieceFormat that points elsewhere. The expected path
// still ends in the digest under pieces/c0ffee, which shows that pieceFormat is not used with url.
// The "0ld" rows differ only in allowVCDiff, so the delta name depends on both a non-empty source
// and the request's permission.
constexpr NameCase kNameCases[] = {
    {"baseUrl names pieces by the piece format", false, "", true, "pieces/c0ffee/D.tarnpiece"},
    {"url names pieces by digest alone, whatever pieceFormat says", true, "", true, "pieces/c0ffee/D.tarnpiece"},
    {"a source and a delta allowed give the delta name", false, "0ld", true, "pieces/0ld/D.tarndelta"},
    {"a delta not allowed gives the piece name", false, "0ld", false, "pieces/c0ffee/D.tarnpiece"},
    {"an empty source gives the piece name even when deltas are allowed", false, "", true, "pieces/c0ffee/D.tarnpiece"},
};

// Replaces the first capital D. Every path in the table holds exactly one D, and no other capital
// letter comes before it. A path without a D would throw std::out_of_range here.
std::string WithDigest(std::string path, const std::string& digest) { return path.replace(path.find('D'), 1, digest); }

TEST_F(StorageHTTPPieceTest, NamesFollowUrlBaseUrlSourceAndDelta) {
  // The delta folder holds the plain piece: the storage has no vcdiff flag, so the bytes are used
  // as they come and the check proves which name was asked for.
  std::filesystem::create_directories(root_.path() + "/pieces/0ld");
  // The plain piece is copied under the delta name. The bytes check therefore passes whichever
  // name is fetched, and only the request log tells the cases apart.
  webtest::WriteFileBytes(root_.path() + "/pieces/0ld/" + content_.DigestHex(1) + ".tarndelta", content_.Piece(1));
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.label);
    ConfigKeys keys = BaseKeys("plain", "pieces/", c.source);
    if (c.useUrl) {
      // keys[2] is the baseUrl entry from BaseKeys. It is replaced, not kept alongside, so only
      // url names the location.
      keys[2] = {"url", server_->Url("plain", "pieces/c0ffee/")};
      keys.push_back({"pieceFormat", "elsewhere/{targetIndex}.bin"});
    }
    Completion completion = GetPiece(keys, 1, c.allowVCDiff);
    EXPECT_EQ(completion.error, 0);
    EXPECT_TRUE(Held(1) == content_.Piece(1));
    // Three members of one piece: one transfer.
    std::vector<std::string> requests = server_->Requests();
    // Piece 1 spans the end of a.bin, all of b.bin and the start of c.bin. It must still come back
    // in a single HTTP request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "REQ plain " + WithDigest(c.path, content_.DigestHex(1)) + " -");
    // Tears down and restarts between cases: a fresh server begins with an empty request log, so
    // each case sees exactly one request. Reloading the metafile restores the handle that TearDown
    // released.
    TearDown();
    server_ = std::make_unique<basetest::PieceServer>(root_.path());
    ASSERT_TRUE(server_->ok());
    metafile_ = basetest::LoadMetaFile(content_.MetaFileText());
  }
}

TEST_F(StorageHTTPPieceTest, MissingSettingsFailConfigurationNamingThem) {
  struct MissingCase {
    ConfigKeys keys;
    const char* missing;
  };
  const MissingCase cases[] = {
      {{{"type", "httpPiece"}, {"source", ""}}, "baseUrl"},
      {{{"type", "httpPiece"}, {"baseUrl", server_->Url("plain", "pieces/")}}, "source"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.missing);
    std::vector<std::string> lines;
    // The lines collected from MakeStorage are searched for the configuration error that names the
    // missing key. A null storage alone would not show which setting was reported.
    void* storage = basetest::MakeStorage(c.keys, &lines);
    EXPECT_EQ(storage, nullptr);
    bool named = false;
    for (const std::string& line : lines) {
      // Accumulates with OR, so the check passes if any logged line names the key, whatever other
      // lines are present.
      named = named || line.find(std::string("Configuration dictionary missing ") + c.missing) != std::string::npos;
    }
    EXPECT_TRUE(named);
  }
}

TEST_F(StorageHTTPPieceTest, AMissingPieceIs404AndTheDumpTellsIt) {
  // The "nothing/" folder does not exist under the root, so the server answers 404 for piece 0.
  // That status is reported as the completion error, with a detail of 0.
  Completion completion = GetPiece(BaseKeys("plain", "nothing/"), 0);
  EXPECT_EQ(completion.error, 404);
  EXPECT_EQ(completion.detail, 0);
  core::ScopedDictionary dump;
  // The dump keeps the last HTTP error and the configured base URL. The storage identifier is that
  // same URL.
  ASSERT_TRUE(Storage_Dump(storage_, dump.get()));
  int32_t lastError = 0;
  Dictionary_GetInt32ByKey(dump.get(), "lastError", &lastError);
  EXPECT_EQ(lastError, 404);
  char url[256] = "";
  Dictionary_GetStringByKey(dump.get(), "url", url, sizeof url);
  EXPECT_EQ(std::string(url), server_->Url("plain", "nothing/"));
  EXPECT_EQ(std::string(Storage_GetIdentifierPtr(storage_)), server_->Url("plain", "nothing/"));
}

TEST_F(StorageHTTPPieceTest, APieceLargerThanTheBufferFailsWith959) {
  std::filesystem::create_directories(root_.path() + "/big/c0ffee");
  // The piece file is 4096 + 8192 + 4096 + 1 = 16385 bytes, far past the 4096 that piece 0 should
  // have. The get must end with the size-limit error instead of storing the body.
  webtest::WriteFileBytes(root_.path() + "/big/c0ffee/" + content_.DigestHex(0) + ".tarnpiece",
                          webtest::PatternBytes(kPieceLength + 8192 + 4096 + 1));
  EXPECT_EQ(GetPiece(BaseKeys("plain", "big/"), 0).error, kWebGetErrorSizeLimit);
}

TEST_F(StorageHTTPPieceTest, AnEndlessAnswerIsCutOffAt959) {
  EXPECT_EQ(GetPiece(BaseKeys("endless", "pieces/"), 0).error, kWebGetErrorSizeLimit);
  // The server saw the transfer go away long before its 64 MiB were out.
  std::string line;
  ASSERT_TRUE(server_->WaitFor("SENT ", kWaitMs, &line));
  // The server's SENT line ends with the byte count sent, after the last space. Parsing it shows
  // that the client dropped the connection instead of reading the whole endless body.
  int64_t sent = std::stoll(line.substr(line.rfind(' ') + 1));
  EXPECT_LT(sent, 64 * 1024 * 1024);
}

TEST_F(StorageHTTPPieceTest, FaultsEndInTheErrorThenAVerifiedPieceOnTheNextGet) {
  // Each mode fails only its first answer. The second get runs on the same storage and request, so
  // it also shows that a failed get leaves both reusable and that the new bytes pass verification.
  for (const char* mode : {"fail500once", "cutonce"}) {
    SCOPED_TRACE(mode);
    Completion first = GetPiece(BaseKeys(mode, "pieces/"), 1);
    EXPECT_NE(first.error, 0);
    // Only the 500 case has a fixed code. A body cut short is only required to fail.
    if (std::string(mode) == "fail500once") {
      EXPECT_EQ(first.error, 500);
    }
    Completion second;
    ASSERT_TRUE(basetest::RunGet(storage_, request_, &second));
    EXPECT_EQ(second.error, 0);
    EXPECT_TRUE(Held(1) == content_.Piece(1));
    // Released at the end of each pass, so the next GetPiece starts from fresh handles and
    // TearDown does not release them twice.
    StorageRequest_Release(&request_);
    Storage_Release(&storage_);
  }
}

TEST_F(StorageHTTPPieceTest, PauseAndResumeFetchAgainAndCompleteOnce) {
  storage_ = basetest::MakeStorage(BaseKeys("stallonce", "pieces/"));
  request_ = basetest::MakeRequest(metafile_, {1});
  Completion completion;
  basetest::StartGet(storage_, request_, &completion);
  // The first answer stalls half-way.
  ASSERT_TRUE(basetest::FlushUntil([&] { return server_->WaitFor("REQ stallonce", 10); }));
  Storage_SetActive(storage_, false);
  // Twenty short flushes with a predicate that never holds give the paused storage time to deliver
  // a completion it should not deliver.
  for (int k = 0; k < 20; ++k) basetest::FlushUntil([] { return false; }, 5);
  EXPECT_EQ(completion.calls, 0);
  Storage_SetActive(storage_, true);
  // Resuming sends a new request, the second REQ the server logs, and that answer completes
  // normally with the verified piece.
  ASSERT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.error, 0);
  EXPECT_TRUE(Held(1) == content_.Piece(1));
  // The extra flush leaves time for a second, stray completion from the abandoned stalled
  // transfer. Exactly one must arrive.
  basetest::FlushUntil([] { return false; }, 200);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(StorageHTTPPieceTest, ShutdownCompletesAnOpenGetWith989Once) {
  storage_ = basetest::MakeStorage(BaseKeys("stallonce", "pieces/"));
  request_ = basetest::MakeRequest(metafile_, {0});
  Completion completion;
  basetest::StartGet(storage_, request_, &completion);
  ASSERT_TRUE(basetest::FlushUntil([&] { return server_->WaitFor("REQ stallonce", 10); }));
  // Shutdown while the stalled answer is still open must complete the get with the storage
  // shutdown error instead of waiting on the server.
  Storage_Shutdown(storage_);
  ASSERT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.error, kStorageErrorStorage);
  EXPECT_EQ(completion.detail, kStorageDetailShutdown);
  basetest::FlushUntil([] { return false; }, 300);
  EXPECT_EQ(completion.calls, 1);
  // A get after shutdown ends the same way, once.
  Completion later;
  // The shut-down storage still accepts a get, and completes it with the same error and detail.
  ASSERT_TRUE(basetest::RunGet(storage_, request_, &later));
  EXPECT_EQ(later.error, kStorageErrorStorage);
  EXPECT_EQ(later.detail, kStorageDetailShutdown);
}

// A get whose hand-over to the owner's queue has not run yet when the storage shuts down still
// completes, once, with 989/1 (its queued event is dropped with the back end's events).
TEST_F(StorageHTTPPieceTest, ShutdownCompletesAGetNotYetHandedOver) {
  storage_ = basetest::MakeStorage(BaseKeys("plain", "pieces/"));
  request_ = basetest::MakeRequest(metafile_, {0});
  Completion completion;
  basetest::StartGet(storage_, request_, &completion);
  // The IO worker queues the get on the main queue, which nobody flushes yet.
  Thread_Wait(100);
  Storage_Shutdown(storage_);
  ASSERT_TRUE(basetest::FlushUntil([&] { return completion.calls > 0; }));
  EXPECT_EQ(completion.error, kStorageErrorStorage);
  EXPECT_EQ(completion.detail, kStorageDetailShutdown);
  basetest::FlushUntil([] { return false; }, 300);
  EXPECT_EQ(completion.calls, 1);
  // The server log stays empty: a get that had not yet been handed over never reached the network.
  EXPECT_TRUE(server_->Requests().empty());
}

// Content ids are checked when the metafile loads; the source and the formats come from settings,
// and still cannot send a request outside the base URL or into the web request's macros.
TEST_F(StorageHTTPPieceTest, NamesThatWouldLeaveTheBaseUrlAreRefusedOrEscaped) {
  struct NameCase {
    const char* source;
    const char* deltaFormat;
    int32_t error;
    // The start of the request the server sees ("" for none).
    const char* asked;
  };
  // The first four rows must be refused before any request is sent: a source holding "..", a
  // format holding "..", a leading slash, and a full URL. The last three rows reach the server,
  // with their characters percent-encoded. The % in "%2e%2e" becomes %25, so the server cannot
  // decode it into "..". The braces in "{{userAppData}}" must not reach the request.
  const NameCase cases[] = {
      {"../../etc", "{sourceInfoHash}/{targetDigest}.tarndelta", kWebGetErrorValidation, ""},
      {"x", "{sourceInfoHash}/../../{targetDigest}", kWebGetErrorValidation, ""},
      {"x", "/{sourceInfoHash}/{targetDigest}", kWebGetErrorValidation, ""},
      {"x", "http://elsewhere.invalid/{targetDigest}", kWebGetErrorValidation, ""},
      {"we?x#y", "{sourceInfoHash}/{targetDigest}.tarndelta", 404, "REQ plain pieces/we%3Fx%23y/"},
      {"%2e%2e", "{sourceInfoHash}/{targetDigest}.tarndelta", 404, "REQ plain pieces/%252e%252e/"},
      {"a b", "{sourceInfoHash}/{{userAppData}}.tarndelta", 404, "REQ plain pieces/a%20b/"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.deltaFormat);
    // The server is not restarted between cases, so the request log is compared with its length
    // before the case.
    size_t before = server_->Requests().size();
    ConfigKeys keys = BaseKeys("plain", "pieces/", c.source);
    keys.push_back({"deltaFormat", c.deltaFormat});
    EXPECT_EQ(GetPiece(keys, 0).error, c.error);
    std::vector<std::string> requests = server_->Requests();
    if (c.asked[0] == 0) {
      EXPECT_EQ(requests.size(), before);
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      // rfind with position 0 tests that the logged request begins with the expected prefix. The
      // digest that follows is not compared.
      EXPECT_EQ(requests.back().rfind(c.asked, 0), 0u) << requests.back();
      // No brace may survive in the request, or the web layer could expand it as a macro.
      EXPECT_EQ(requests.back().find('{'), std::string::npos) << requests.back();
    }
    StorageRequest_Release(&request_);
    Storage_Release(&storage_);
  }
}

TEST_F(StorageHTTPPieceTest, ARequestOfTwoPiecesIsRefused) {
  storage_ = basetest::MakeStorage(BaseKeys("plain", "pieces/"));
  // The request asks for pieces 0 and 1. This storage fetches one piece per get and answers a
  // two-piece request with not-supported instead of a partial result.
  request_ = basetest::MakeRequest(metafile_, {0, 1});
  Completion completion;
  ASSERT_TRUE(basetest::RunGet(storage_, request_, &completion));
  EXPECT_EQ(completion.error, kStorageErrorNotSupported);
}

TEST_F(StorageHTTPPieceTest, OtherEntriesAreNotSupported) {
  storage_ = basetest::MakeStorage(BaseKeys("plain", "pieces/"));
  request_ = basetest::MakeRequest(metafile_, {0});
  Completion exists;
  // The captureless lambda converts to the callback pointer. It records what it is given in the
  // Completion passed as user data, the same fields RunGet fills in.
  Storage_Exists(storage_, request_, &exists, [](void*, void* user, void*, int32_t error, int32_t detail) {
    auto* completion = static_cast<Completion*>(user);
    completion->calls++;
    completion->error = error;
    completion->detail = detail;
  });
  ASSERT_TRUE(basetest::FlushUntil([&] { return exists.calls > 0; }));
  EXPECT_EQ(exists.error, kStorageErrorNotSupported);
}

// Pieces from nginx: several gets under way at once, each verified.
class StorageHTTPPieceNginxTest : public ::testing::Test {
 protected:
  basetest::HttpStorageFloor floor_;
  TestTempDir root_;
};

TEST_F(StorageHTTPPieceNginxTest, PiecesFromNginxAreVerified) {
  basetest::HttpContent content = MakeContent();
  content.WritePieces(root_.path() + "/pieces");
  webtest::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok()) << "nginx is needed";
  void* metafile = basetest::LoadMetaFile(content.MetaFileText());
  void* storage = basetest::MakeStorage(
      {{"type", "httpPiece"}, {"flags", "pad"}, {"baseUrl", nginx.Url("/pieces/")}, {"source", ""}});
  ASSERT_NE(storage, nullptr);
  std::vector<void*> requests;
  // Twice as many gets as pieces. The index k % PieceCount assigns each piece to two gets, and all
  // of them are started before any is flushed, so the gets are all outstanding together.
  std::vector<Completion> completions(static_cast<size_t>(content.PieceCount()) * 2);
  for (size_t k = 0; k < completions.size(); ++k) {
    requests.push_back(basetest::MakeRequest(metafile, {static_cast<int32_t>(k % content.PieceCount())}));
    basetest::StartGet(storage, requests.back(), &completions[k]);
  }
  // Flushes until every completion has been called at least once. A get that never completes fails
  // the ASSERT instead of hanging.
  ASSERT_TRUE(basetest::FlushUntil([&] {
    for (const Completion& completion : completions) {
      if (completion.calls == 0) return false;
    }
    return true;
  }));
  for (size_t k = 0; k < completions.size(); ++k) {
    int32_t index = static_cast<int32_t>(k % content.PieceCount());
    EXPECT_EQ(completions[k].error, 0) << index;
    EXPECT_TRUE(basetest::RequestBytes(requests[k], static_cast<int32_t>(content.Piece(index).size())) ==
                content.Piece(index))
        << index;
    // Each request is released before the storage and the metafile, the same order TearDown
    // follows in the other fixture.
    StorageRequest_Release(&requests[k]);
  }
  Storage_Release(&storage);
  MetaFile_Release(&metafile);
}

}  // namespace
