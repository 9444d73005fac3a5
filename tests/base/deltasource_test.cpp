// Delta source: a piece delivered as an xdelta3 delta against two old pieces is rebuilt through the
// storage engine, the old pieces read from a local file-piece storage through the offset cache, and
// verified by its digest; deltas whose source is malformed, out of range or too large are refused
// before the source is allocated.
#include "base/deltasource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "tests/base/metafile-test-support.h"
#include "tests/base/piecestorage-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

using piecetest::Completion;

constexpr int32_t kPieceLength = 64 * 1024;
constexpr int32_t kOldTail = 100;  // the old content's last piece ends in this much padding

// A piece header naming a delta (flags pad and vcdiff) against count old pieces from index.
std::string DeltaHeader(uint32_t index, uint8_t count) {
  std::string header = {'\x6e', '\x2b', '\x3b', '\x61', '\x00', '\x05'};
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((index >> shift) & 0xff));
  header.push_back(static_cast<char>(count));
  return header;
}

struct DeltaOutcome {
  bool done = false;
  int32_t calls = 0;
  int32_t error = -1;
  int32_t subError = -1;
  void* request = nullptr;
};

void RecordDelta(void*, void* request, void* user, int32_t error, int32_t subError) {
  auto* outcome = static_cast<DeltaOutcome*>(user);
  outcome->done = true;
  outcome->calls++;
  outcome->error = error;
  outcome->subError = subError;
  outcome->request = request;
}

// The owner's side of the engine's delta step (the repository's role): the delta source fills the
// delta request, and its outcome finishes the step.
void FinishStep(void*, void*, void* user, int32_t error, int32_t subError) {
  Storage_OperationComplete(static_cast<StorageOperation*>(user), error, subError);
}
void DeltaSourceStep(void*, void* user, StorageOperation* operation) {
  StorageDelta_Get(user, Storage_OperationGetArgument1(operation), operation, FinishStep);
}

class StorageDeltaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { environment_ = new piecetest::StorageEnvironment(); }
  static void TearDownTestSuite() { delete environment_; }

  void SetUp() override { ASSERT_TRUE(StorageDelta_Create(&delta_)); }
  void TearDown() override {
    if (request_ != nullptr) StorageRequest_Release(&request_);
    for (void** handle : {&remote_, &local_})
      if (*handle != nullptr) Storage_Release(handle);
    StorageDelta_Release(&delta_);
    for (void** handle : {&oldMeta_, &newMeta_})
      if (*handle != nullptr) MetaFile_Release(handle);
  }

  // A request for piece 0 of the new content whose stored bytes are given, with a delta request
  // over the old content.
  void MakeDeltaRequest(const std::string& stored) {
    request_ = piecetest::MakeRequest(newMeta_, 0);
    piecetest::FillRequest(request_, stored);
    void* deltaRequest = nullptr;
    StorageRequest_Create(&deltaRequest);
    StorageRequest_SetMetaFileHandle(deltaRequest, oldMeta_);
    StorageRequest_SetDeltaRequestHandle(request_, deltaRequest);
    StorageRequest_Release(&deltaRequest);
  }
  // Straight to the delta source, as the engine hands a request over once its header is read.
  // Every refusal, and a source within bounds without a source storage, report at once.
  DeltaOutcome Get() {
    StorageRequest_HeaderRemove(request_);
    DeltaOutcome outcome;
    StorageDelta_Get(delta_, request_, &outcome, RecordDelta);
    EXPECT_TRUE(outcome.done);
    return outcome;
  }
  void* DeltaRequest() { return StorageRequest_GetDeltaRequestHandle(request_); }

  static piecetest::StorageEnvironment* environment_;
  TestTempDir folder_;
  void* delta_ = nullptr;
  void* oldMeta_ = nullptr;
  void* newMeta_ = nullptr;
  void* local_ = nullptr;
  void* remote_ = nullptr;
  void* request_ = nullptr;
};

piecetest::StorageEnvironment* StorageDeltaTest::environment_ = nullptr;

// Old content of many 1 MiB pieces (only digests: nothing is read), new content of one piece.
class StorageDeltaBoundTest : public StorageDeltaTest {
 protected:
  void SetUp() override {
    StorageDeltaTest::SetUp();
    constexpr int32_t kPieces = 300;
    std::string document = "{\"id\":\"old\",\"files\":[{\"name\":\"big\",\"size\":" +
                           std::to_string(int64_t{kPieces} << 20) +
                           "}],\"pieces\":{\"size\":1048576,\"digests\":" + basetest::DigestArray(kPieces, 20) + "}}";
    oldMeta_ = piecetest::LoadMetaFile(document);
    ASSERT_NE(oldMeta_, nullptr);
    newMeta_ = piecetest::LoadMetaFile(piecetest::ContentDocument("new", std::string(4096, 'n'), 4096));
    ASSERT_NE(newMeta_, nullptr);
  }
};

struct BoundCase {
  const char* label;
  std::string stored;
  int32_t error;
  bool allocated;
};

TEST_F(StorageDeltaBoundTest, SourceRangeAndSizeAreCheckedBeforeAllocation) {
  VCDiffTestWindowFields empty;  // no instructions: decodes to nothing
  std::string window = VCDiffTest_BuildWindow(empty);
  VCDiffTestWindowFields named;
  named.indicator = 0x08;
  named.pieceIndex = 0;
  named.pieceCount = 0x7fffffff;
  VCDiffTestWindowFields namedHigh = named;
  namedHigh.pieceIndex = 0xfffffff0u;
  namedHigh.pieceCount = 0x20;
  const BoundCase cases[] = {
      {"count 0 needs no source", DeltaHeader(5, 0) + window, 0, false},
      {"malformed window", DeltaHeader(5, 1) + "\x01\x02", kStorageErrorVCDiff, false},
      {"index at the piece total", DeltaHeader(300, 1) + window, kStorageErrorVCDiff, false},
      {"range past the end", DeltaHeader(290, 11) + window, kStorageErrorVCDiff, false},
      {"32 MiB: at the default bound", DeltaHeader(0, 32) + window, kStorageErrorNotSupported, true},
      {"33 MiB: over the default bound", DeltaHeader(0, 33) + window, kStorageErrorVCDiff, false},
      {"255 pieces from the header", DeltaHeader(0, 255) + window, kStorageErrorVCDiff, false},
      {"window naming 2^31-1 pieces", DeltaHeader(0, 1) + VCDiffTest_BuildWindow(named), kStorageErrorVCDiff, false},
      {"window index near 2^32", DeltaHeader(0, 1) + VCDiffTest_BuildWindow(namedHigh), kStorageErrorVCDiff, false},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (request_ != nullptr) StorageRequest_Release(&request_);
    MakeDeltaRequest(c.stored);
    DeltaOutcome outcome = Get();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.request, request_);
    EXPECT_EQ(StorageRequest_AllocSize(DeltaRequest()) > 0, c.allocated);
  }
}

TEST_F(StorageDeltaBoundTest, BoundFollowsTheConfiguredCacheSize) {
  core::ScopedDictionary appConfig;
  core::ScopedDictionary storageConfig;
  Dictionary_SetInt64ByPath(appConfig.get(), "storage.deltaCacheSize", 33554432);
  ASSERT_TRUE(StorageDelta_Configure(delta_, appConfig.get(), nullptr));
  EXPECT_EQ(StorageDelta_GetSourceLimit(delta_), 33554432);
  EXPECT_EQ(OffsetCache_GetSize(StorageDelta_GetCacheHandle(delta_)), 33554432);
  // The storage's own setting wins over the application's.
  Dictionary_SetInt32ByKey(storageConfig.get(), "deltaCacheSize", 4 << 20);
  ASSERT_TRUE(StorageDelta_Configure(delta_, appConfig.get(), storageConfig.get()));
  EXPECT_EQ(StorageDelta_GetSourceLimit(delta_), 4 << 20);
  VCDiffTestWindowFields empty;
  std::string window = VCDiffTest_BuildWindow(empty);
  MakeDeltaRequest(DeltaHeader(10, 5) + window);
  EXPECT_EQ(Get().error, kStorageErrorVCDiff);
  EXPECT_EQ(StorageRequest_AllocSize(DeltaRequest()), 0);
  StorageRequest_Release(&request_);
  MakeDeltaRequest(DeltaHeader(10, 4) + window);
  EXPECT_EQ(Get().error, kStorageErrorNotSupported) << "within the bound; no source storage set";
}

TEST_F(StorageDeltaBoundTest, ConfigurationWithoutASizeFails) {
  core::ScopedDictionary empty;
  std::vector<std::string> lines;
  StorageDelta_SetLogCallback(delta_, &lines, TestCollectLogLine);
  EXPECT_FALSE(StorageDelta_Configure(delta_, empty.get(), empty.get()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Configuration dictionary missing deltaCacheSize"), std::string::npos) << lines[0];
  EXPECT_EQ(OffsetCache_GetSize(StorageDelta_GetCacheHandle(delta_)), 0);
  EXPECT_EQ(StorageDelta_GetSourceLimit(delta_), kStorageDeltaDefaultCacheSize);
}

// The whole road: xdelta3 makes the delta of a new piece against old pieces 1 and 2; the remote
// storage holds it behind a piece header, the local storage holds the old pieces.
class StorageDeltaXdelta3Test : public StorageDeltaTest {
 protected:
  void SetUp() override {
    StorageDeltaTest::SetUp();
    std::string oldContent = VCDiffTest_TextLike(3 * kPieceLength - kOldTail, 7);
    oldMeta_ = piecetest::LoadMetaFile(piecetest::ContentDocument("old", oldContent, kPieceLength));
    ASSERT_NE(oldMeta_, nullptr);
    // The source the delta is made against: old pieces 1 and 2 without their padding.
    std::string source = oldContent.substr(kPieceLength);
    target_ = VCDiffTest_Edit(source, 8);
    target_.resize(kPieceLength, 'T');
    newMeta_ = piecetest::LoadMetaFile(piecetest::ContentDocument("new", target_, kPieceLength));
    ASSERT_NE(newMeta_, nullptr);

    TestWriteFile(folder_.File("source"), source);
    TestWriteFile(folder_.File("target"), target_);
    ASSERT_EQ(TestRunProgram({"xdelta3", "-e", "-f", "-S", "none", "-A", "-s", folder_.File("source"),
                              folder_.File("target"), folder_.File("delta")}),
              0);
    VCDiffTestFile file;
    std::string error;
    ASSERT_TRUE(VCDiffTest_Reframe(TestReadFile(folder_.File("delta")), {}, &file, &error)) << error;
    ASSERT_EQ(file.windows.size(), 1u);
    ASSERT_EQ(file.windows[0].sourcePosition, 0u) << "the window must address the old pieces from their start";
    window_ = file.windows[0].delta;

    local_ = piecetest::MakeStorage("filePiece", folder_.File("local"), "pad");
    remote_ = piecetest::MakeStorage("filePiece", folder_.File("remote"), "pad,vcdiff");
    ASSERT_NE(local_, nullptr);
    ASSERT_NE(remote_, nullptr);
    for (int32_t index = 0; index < 3; ++index) {
      void* request = piecetest::MakeRequest(oldMeta_, index);
      piecetest::FillRequest(request, piecetest::PieceOf(oldContent, index, kPieceLength));
      ASSERT_EQ(piecetest::PutPiece(local_, request).error, 0);
      StorageRequest_Release(&request);
    }
    StorageDelta_SetSourceHandle(delta_, local_);
    Storage_SetDeltaSourceCallback(remote_, delta_, DeltaSourceStep);
  }

  void StoreDelta(const std::string& header) {
    TestWriteFile(folder_.File("remote/new/" + piecetest::Sha1Hex(target_) + ".tarnpiece"), header + window_);
  }
  void Configure(int32_t cacheSize) {
    core::ScopedDictionary storageConfig;
    Dictionary_SetInt32ByKey(storageConfig.get(), "deltaCacheSize", cacheSize);
    ASSERT_TRUE(StorageDelta_Configure(delta_, nullptr, storageConfig.get()));
  }
  Completion GetNewPiece() {
    if (request_ != nullptr) StorageRequest_Release(&request_);
    MakeDeltaRequest("");
    return piecetest::GetPiece(remote_, request_);
  }
  int64_t LocalReadBytes() {
    int64_t read = 0;
    int64_t written = 0;
    Storage_GetOverallUsage(local_, &read, &written);
    return read;
  }

  std::string target_;
  std::string window_;
};

TEST_F(StorageDeltaXdelta3Test, DeltaIsRebuiltAgainstTwoLocalPiecesAndVerified) {
  Configure(1 << 20);
  StoreDelta(DeltaHeader(1, 2));
  Completion first = GetNewPiece();
  ASSERT_EQ(first.error, 0) << "detail " << first.detail;
  EXPECT_EQ(piecetest::RequestBytes(request_, kPieceLength), target_);
  EXPECT_EQ(StorageRequest_GetContentLength(request_), kPieceLength);
  EXPECT_EQ(StorageRequest_AllocSize(DeltaRequest()), 0) << "the old pieces are let go once decoded";
  // The source as the local storage's read leaves it: verified, with its padding.
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), 2 * kPieceLength);
  int64_t localRead = LocalReadBytes();
  EXPECT_EQ(localRead, 2 * kPieceLength);

  // A second delta against the same pieces is served from the cache: the local storage reads
  // nothing more.
  Completion second = GetNewPiece();
  ASSERT_EQ(second.error, 0);
  EXPECT_EQ(piecetest::RequestBytes(request_, kPieceLength), target_);
  EXPECT_EQ(LocalReadBytes(), localRead);
  core::ScopedDictionary dump;
  ASSERT_TRUE(StorageDelta_Dump(delta_, dump.get()));
  void* cache = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(dump.get(), "cache", &cache));
  int32_t hits = 0;
  int32_t misses = 0;
  int64_t readBytes = 0;
  EXPECT_TRUE(Dictionary_GetInt32ByKey(cache, "hits", &hits));
  EXPECT_TRUE(Dictionary_GetInt32ByKey(cache, "misses", &misses));
  EXPECT_GT(hits, 0);
  EXPECT_EQ(misses, hits) << "every member missed once and hit once";
  EXPECT_TRUE(Dictionary_GetInt64ByKey(dump.get(), "readBytes", &readBytes));
  EXPECT_EQ(readBytes, 4 * kPieceLength);

  // Cleared, the cache no longer serves; reset, the counters start again.
  StorageDelta_CacheClear(delta_);
  ASSERT_EQ(GetNewPiece().error, 0);
  EXPECT_EQ(LocalReadBytes(), 2 * localRead);
  StorageDelta_Reset(delta_);
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), 0);
}

// More deltas at once than source reads may run: the reads beyond the bound wait without a buffer
// and start only as earlier ones let go of their old pieces (as a decode does), not when they end;
// every delta gets its old pieces.
TEST_F(StorageDeltaXdelta3Test, SourceReadsBeyondTheBoundWaitWithoutABuffer) {
  Configure(1 << 20);
  constexpr int32_t kReads = kStorageDeltaReadsInFlight + 2;
  std::vector<void*> requests;
  std::vector<DeltaOutcome> outcomes(kReads);
  for (int32_t k = 0; k < kReads; ++k) {
    MakeDeltaRequest(DeltaHeader(1, 2) + window_);
    StorageRequest_HeaderRemove(request_);
    StorageDelta_Get(delta_, request_, &outcomes[static_cast<size_t>(k)], RecordDelta);
    requests.push_back(request_);
    request_ = nullptr;
  }
  for (int32_t k = 0; k < kReads; ++k) {
    SCOPED_TRACE(k);
    void* deltaRequest = StorageRequest_GetDeltaRequestHandle(requests[static_cast<size_t>(k)]);
    EXPECT_EQ(StorageRequest_AllocSize(deltaRequest) > 0, k < kStorageDeltaReadsInFlight);
  }
  auto deltaRequestOf = [&](int32_t k) {
    return StorageRequest_GetDeltaRequestHandle(requests[static_cast<size_t>(k)]);
  };
  auto doneCount = [&] {
    int32_t done = 0;
    for (const DeltaOutcome& outcome : outcomes) done += outcome.done ? 1 : 0;
    return done;
  };
  for (int round = 0; round < 4000 && doneCount() < kStorageDeltaReadsInFlight; ++round) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(doneCount(), kStorageDeltaReadsInFlight);
  // The first reads have ended, but their old pieces are still held: the others still wait.
  for (int round = 0; round < 25; ++round) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(doneCount(), kStorageDeltaReadsInFlight);
  for (int32_t k = kStorageDeltaReadsInFlight; k < kReads; ++k) {
    EXPECT_EQ(StorageRequest_AllocSize(deltaRequestOf(k)), 0);
  }

  // Each read's old pieces, checked and let go as its decode would, start the next waiting read.
  std::vector<int64_t> sourceBytes(kReads, -1);
  for (int round = 0; round < 4000; ++round) {
    for (int32_t k = 0; k < kReads; ++k) {
      if (!outcomes[static_cast<size_t>(k)].done || sourceBytes[static_cast<size_t>(k)] >= 0) continue;
      sourceBytes[static_cast<size_t>(k)] = StorageRequest_GetContentLength(deltaRequestOf(k));
      StorageRequest_Free(deltaRequestOf(k));
    }
    if (std::count(sourceBytes.begin(), sourceBytes.end(), -1) == 0) break;
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int32_t k = 0; k < kReads; ++k) {
    SCOPED_TRACE(k);
    const DeltaOutcome& outcome = outcomes[static_cast<size_t>(k)];
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(sourceBytes[static_cast<size_t>(k)], 2 * kPieceLength);
    StorageRequest_Release(&requests[static_cast<size_t>(k)]);
  }
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), kReads * 2 * kPieceLength);
}

TEST_F(StorageDeltaXdelta3Test, DeltaNamingMoreThanTheBoundIsRefusedBeforeReading) {
  Configure(kPieceLength);  // one old piece's worth: the delta names two
  StoreDelta(DeltaHeader(1, 2));
  Completion get = GetNewPiece();
  EXPECT_EQ(get.error, kStorageErrorVCDiff);
  EXPECT_EQ(StorageRequest_AllocSize(DeltaRequest()), 0);
  EXPECT_EQ(LocalReadBytes(), 0);
}

TEST_F(StorageDeltaXdelta3Test, DeltaAgainstTheWrongPiecesFailsItsDigest) {
  Configure(1 << 20);
  StoreDelta(DeltaHeader(0, 2));
  EXPECT_EQ(GetNewPiece().error, kStorageErrorHashFailure);
}

TEST_F(StorageDeltaXdelta3Test, MissingSourcePieceReportsTheSourceReadsError) {
  Configure(1 << 20);
  StoreDelta(DeltaHeader(1, 2));
  ASSERT_EQ(piecetest::ErasePiece(local_, oldMeta_, 2).error, 0);
  Completion get = GetNewPiece();
  EXPECT_EQ(get.error, kStorageErrorOS);
}

}  // namespace
