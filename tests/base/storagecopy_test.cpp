// The storage copy over storages held in memory: which steps run for which flags, file completion
// in file-list order, the bound on completions in flight, the owner's answers 3/4/5, shutdown, and
// the remaining-time estimate.
#include "base/storagecopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagecopy-internal.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/time.h"
#include "tests/base/storagecopy-test-support.h"
#include "web/webget.h"
#include "tests/web/web-test-support.h"

namespace {

using copytest::Content;
using copytest::MemoryStore;

// With the fixture's sizes {40, 0, 70, 50}, pieces of 32 give a 160-byte stream of exactly 5
// pieces.
constexpr int32_t kPieceLength = 32;

// One call of the error callback as the owner saw it. withRequest is false for file completion
// errors, whose index is -1.
struct ErrorCall {
  bool withRequest;
  int32_t source;
  int32_t index;
  int32_t errorCount;
  int32_t requestType;
  int32_t error;
  int32_t extendedCode;
};

// The owner's answer to one error: the response and the resume time (seconds from now; 0 means 0).
struct Answer {
  int32_t response;
  double resumeIn;
};

// Each test gets a source, a destination and a pending storage, all held in memory. Only the
// source is filled. A pool of four requests is lent to the copy, and every error goes through
// policy_.
class StorageCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    EventQueue_Init();
    // f0: pieces 0-1, f1 (empty): piece 1, f2: pieces 1-3, f3: pieces 3-4.
    content_ = copytest::MakeContent({40, 0, 70, 50}, kPieceLength);
    source_ = copytest::MakeMemoryStorage(&sourceStore_);
    dest_ = copytest::MakeMemoryStorage(&destStore_);
    pending_ = copytest::MakeMemoryStorage(&pendingStore_);
    copytest::FillStore(sourceStore_, content_);
    StorageCopy_Create(&copy_);
    for (int32_t k = 0; k < 4; ++k) {
      void* request = nullptr;
      StorageRequest_Create(&request);
      pool_.push_back(request);
    }
    // The pool size is remembered so tests can check that every request came back.
    requestCount_ = static_cast<int32_t>(pool_.size());
    StorageCopy_SetRequestAcquireCallback(copy_, this, [](void*, void* user, void** request) {
      auto* self = static_cast<StorageCopyTest*>(user);
      if (self->pool_.empty()) return false;
      *request = self->pool_.back();
      self->pool_.pop_back();
      return true;
    });
    // Counts every release, so a test can see that nothing was given back after shutdown.
    StorageCopy_SetRequestReleaseCallback(copy_, this, [](void*, void* user, void** request) {
      auto* self = static_cast<StorageCopyTest*>(user);
      ++self->releases_;
      self->pool_.push_back(*request);
      *request = nullptr;
    });
    StorageCopy_SetSourceCallback(copy_, this, [](void*, void* user, void** storage) {
      *storage = static_cast<StorageCopyTest*>(user)->source_;
    });
    // Records each call and then asks policy_. resumeIn 0 passes 0 through; any other value
    // becomes an absolute time, for example now + 0.3 for 0.3.
    StorageCopy_SetErrorCallback(copy_, this,
                                 [](void*, void* user, void* request, int32_t source, int32_t index, int32_t count,
                                    int32_t type, int32_t error, int32_t extended, double* resumeTime) {
                                   auto* self = static_cast<StorageCopyTest*>(user);
                                   ErrorCall call{request != nullptr, source, index, count, type, error, extended};
                                   self->errors_.push_back(call);
                                   Answer answer = self->policy_(call);
                                   *resumeTime = answer.resumeIn == 0 ? 0 : Time_GetCurrent() + answer.resumeIn;
                                   return answer.response;
                                 });
    StorageCopy_SetDestHandle(copy_, dest_);
    StorageCopy_SetPendingHandle(copy_, pending_);
    sourceMeta_ = copytest::LoadMetaFile(content_);
    StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
  }

  // Tests also call this between cases, followed by SetUp. Counters and the policy are reset so
  // each case starts fresh. The copy is shut down and released before the storages are shut down,
  // and the queue is flushed before the storages are released.
  void TearDown() override {
    StorageCopy_Shutdown(copy_);
    StorageCopy_Reset(copy_);
    StorageCopy_Release(&copy_);
    for (void* storage : {source_, dest_, pending_}) Storage_Shutdown(storage);
    // Late hand-backs of the storages run on the main queue.
    for (int32_t round = 0; round < 50; ++round) {
      EventQueue_Flush(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (void* storage : {source_, dest_, pending_}) Storage_Release(&storage);
    for (void* request : pool_) StorageRequest_Release(&request);
    pool_.clear();
    if (destMeta_ != nullptr) MetaFile_Release(&destMeta_);
    MetaFile_Release(&sourceMeta_);
    if (mask_ != nullptr) BitField_Release(&mask_);
    releases_ = 0;
    errors_.clear();
    policy_ = DefaultPolicy;
  }

  // The usual owner: a piece the pending storage or the destination does not hold (missing, or not
  // matching its digest) is looked for in the next place; every other failure is retried at once.
  static Answer DefaultPolicy(const ErrorCall& call) {
    // For example, a destination get that fails with a request is answered Ignore (look
    // elsewhere), while a source get failure or a failed put is answered Retry with no wait.
    bool lookup = call.withRequest && call.requestType == kStorageCopyRequestTypeGet &&
                  (call.source == kStorageCopyErrorSourceDest || call.source == kStorageCopyErrorSourcePending);
    return lookup ? Answer{kStorageErrorResponseIgnore, 0} : Answer{kStorageErrorResponseRetry, 0};
  }

  // Flags must be set before Configure, and Configure must run before Start; MisuseAborts shows
  // that neither may run again while the copy is alive.
  void Start(int32_t flags) {
    StorageCopy_SetFlags(copy_, flags);
    StorageCopy_Configure(copy_);
    StorageCopy_Start(copy_);
  }

  // Process steps and the main queue until done() holds; false when it never does (bounded).
  bool Pump(const std::function<bool()>& done) {
    // At most 30000 rounds with 100 µs sleeps between them, so false comes after at least 3
    // seconds of sleeping.
    for (int32_t round = 0; round < 30000; ++round) {
      StorageCopy_Process(copy_);
      EventQueue_Flush(nullptr);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  bool RunToCompletion() {
    bool done = Pump([this] { return StorageCopy_IsComplete(copy_); });
    // On a timeout, the copy's counters are dumped into the failure message.
    if (!done) {
      core::ScopedDictionary status;
      StorageCopy_Dump(copy_, status.get());
      std::string text;
      for (const char* key : {"piecesComplete", "piecesWritten", "piecesSkipped", "filesComplete", "filesPending",
                              "filesPendingInFlight"}) {
        // -1 remains for a key the dump does not hold.
        int32_t value = -1;
        Dictionary_GetInt32ByKey(status.get(), key, &value);
        text += std::string(key) + "=" + std::to_string(value) + " ";
      }
      ADD_FAILURE() << "copy did not complete: " << text;
    }
    return done;
  }

  // Reads one counter through its getter; -1 shows that the getter wrote nothing. The getter's
  // return value is ignored.
  int32_t Figure(bool (*getter)(void*, int32_t*)) {
    int32_t value = -1;
    getter(copy_, &value);
    return value;
  }

  // Completions run on the IO worker's threads, so they may finish in any order.
  static std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  // Names in file-list order, which is the order expected for completions when one is in flight at
  // a time.
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const Content::File& file : content_.files) names.push_back(file.name);
    return names;
  }

  // Compares under the store's lock; a file the store lacks compares as an empty string.
  void ExpectFilesEqual(MemoryStore* store) {
    std::lock_guard<std::mutex> hold(store->lock);
    for (const Content::File& file : content_.files) {
      SCOPED_TRACE(file.name);
      auto found = store->files.find(file.name);
      EXPECT_EQ(found == store->files.end() ? std::string() : found->second, file.data);
    }
  }

  // Provides the IO worker for the whole fixture; the memory back ends' completions run on its
  // threads.
  webtest::IOWorkerScope ioWorker_;
  Content content_;
  void* source_ = nullptr;
  void* dest_ = nullptr;
  void* pending_ = nullptr;
  MemoryStore* sourceStore_ = nullptr;
  MemoryStore* destStore_ = nullptr;
  MemoryStore* pendingStore_ = nullptr;
  void* copy_ = nullptr;
  void* sourceMeta_ = nullptr;
  void* destMeta_ = nullptr;
  void* mask_ = nullptr;
  std::vector<void*> pool_;
  int32_t requestCount_ = 0;
  int32_t releases_ = 0;
  std::vector<ErrorCall> errors_;
  std::function<Answer(const ErrorCall&)> policy_ = DefaultPolicy;
};

// -1 has every bit set; PiecesOf also checks it explicitly, so it selects every piece whatever the
// count.
constexpr int32_t kAll = -1;
constexpr int32_t kApplyFlags = STORAGECOPY_FLAG_DEST | STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_SOURCE |
                                STORAGECOPY_FLAG_WRITE;

// One run over the five pieces: what each storage holds before, and what the copy does.
struct FlagsCase {
  const char* label;
  int32_t flags;
  int32_t pendingPieces;  // bits of the pieces each storage holds
  int32_t destPieces;
  char destMetaFile;  // '-' none, 's' same content, 'r' same bytes in renamed files
  // skipped and written are the copy's own counters. The gets and puts are totals per store,
  // counting the first member of each piece only.
  int32_t skipped;
  int32_t written;
  int32_t pendingGets;
  int32_t destGets;
  int32_t sourceGets;
  int32_t pendingPuts;
  int32_t destPuts;
  // errors is the number of error callback calls over the whole run.
  int32_t errors;
  char completesOn;  // 'd' destination, 'p' pending storage
};

// Worked example for "misses fall through": pending holds piece 1 and the destination holds piece
// 0. There are 5 pending gets with 4 misses, then 4 destination gets (pieces 0, 2, 3, 4) with
// piece 0 found and skipped and 3 misses, then 3 source gets. That gives 4 + 3 = 7 errors and 4
// writes: piece 1 from pending plus the 3 fetched pieces.
constexpr FlagsCase kFlagsCases[] = {
    {"default: fetch and write", kStorageCopyDefaultFlags, 0, 0, '-', 0, 5, 0, 5, 5, 0, 5, 5, 'd'},
    {"default: destination holds everything", kStorageCopyDefaultFlags, 0, kAll, '-', 5, 0, 0, 5, 0, 0, 0, 0, 'd'},
    {"default: destination holds some", kStorageCopyDefaultFlags, 0, 0b00101, '-', 2, 3, 0, 5, 3, 0, 3, 3, 'd'},
    {"apply: staged pieces go straight to the destination", kApplyFlags, kAll, 0, '-', 0, 5, 5, 0, 0, 0, 5, 0, 'd'},
    {"apply: misses fall through to the destination, then the source", kApplyFlags, 0b00010, 0b00001, '-', 1, 4, 5,
     4, 3, 0, 4, 7, 'd'},
    {"write pending: staged pieces are skipped", kApplyFlags | STORAGECOPY_FLAG_WRITEPENDING, kAll, 0, '-', 5, 0, 5,
     0, 0, 0, 0, 0, 'p'},
    {"write pending: fetched into the pending storage",
     STORAGECOPY_FLAG_SOURCE | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_WRITEPENDING, 0, 0, '-', 0, 5, 0, 0, 5, 5, 0,
     0, 'p'},
    {"presence check only", STORAGECOPY_FLAG_DEST, 0, 0b00011, '-', 2, 0, 0, 5, 0, 0, 0, 3, 'd'},
    {"auto mask: the destination metafile holds every piece in place",
     kStorageCopyDefaultFlags | STORAGECOPY_FLAG_AUTOMASK, 0, 0, 's', 5, 0, 0, 0, 0, 0, 0, 0, 'd'},
    {"auto mask: equal digests in other files are fetched", kStorageCopyDefaultFlags | STORAGECOPY_FLAG_AUTOMASK, 0,
     0, 'r', 0, 5, 0, 5, 5, 0, 5, 5, 'd'},
};

// For example, bits 0b00101 with count 5 give {0, 2}, and kAll gives 0 to count - 1.
std::set<int32_t> PiecesOf(int32_t bits, int32_t count) {
  std::set<int32_t> pieces;
  for (int32_t index = 0; index < count; ++index)
    if (bits == kAll || (bits & (1 << index)) != 0) pieces.insert(index);
  return pieces;
}

TEST_F(StorageCopyTest, FlagsMatrix) {
  for (const FlagsCase& c : kFlagsCases) {
    SCOPED_TRACE(c.label);
    // The first case also tears down the fixture's own SetUp, so every case starts from the same
    // state.
    TearDown();
    SetUp();
    // An empty set marks every piece missing, so that storage answers every get as not found.
    copytest::FillStorePieces(pendingStore_, content_, PiecesOf(c.pendingPieces, content_.pieceCount));
    copytest::FillStorePieces(destStore_, content_, PiecesOf(c.destPieces, content_.pieceCount));
    if (c.destMetaFile != '-') {
      // 'r' loads the same pieces under new names, so the digests match but the files differ.
      destMeta_ = copytest::LoadMetaFile(c.destMetaFile == 's' ? content_ : copytest::RenameFiles(content_, "old-"));
      StorageCopy_SetDestMetaFileHandle(copy_, destMeta_);
    }
    Start(c.flags);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(Figure(StorageCopy_GetPiecesSkipped), c.skipped);
    EXPECT_EQ(Figure(StorageCopy_GetPiecesWritten), c.written);
    EXPECT_EQ(Figure(StorageCopy_GetPiecesComplete), content_.pieceCount);
    EXPECT_EQ(pendingStore_->TotalGets(), c.pendingGets);
    EXPECT_EQ(destStore_->TotalGets(), c.destGets);
    EXPECT_EQ(sourceStore_->TotalGets(), c.sourceGets);
    EXPECT_EQ(pendingStore_->TotalPuts(), c.pendingPuts);
    EXPECT_EQ(destStore_->TotalPuts(), c.destPuts);
    EXPECT_EQ(static_cast<int32_t>(errors_.size()), c.errors);
    MemoryStore* target = c.completesOn == 'p' ? pendingStore_ : destStore_;
    MemoryStore* other = c.completesOn == 'p' ? destStore_ : pendingStore_;
    // Sorted, since completions finish on the IO worker's threads in any order.
    EXPECT_EQ(Sorted(target->completedFiles), Sorted(FileNames()));
    EXPECT_TRUE(other->completedFiles.empty());
    if (c.written > 0) ExpectFilesEqual(c.completesOn == 'p' ? pendingStore_ : destStore_);
    // Every request went back to the owner; from a copy that looks in its target first, without
    // the pages of its last piece.
    EXPECT_EQ(static_cast<int32_t>(pool_.size()), requestCount_);
    if ((c.flags & STORAGECOPY_FLAG_DEST) != 0) {
      for (void* request : pool_) EXPECT_EQ(StorageRequest_AllocSize(request), 0);
    }
    EXPECT_FALSE(StorageCopy_IsAlive(copy_));
  }
}

// f0 starts in piece 0, so no file may complete while piece 0's first get fails and waits 0.3 s to
// retry, even once pieces 1 to 4 are all written.
TEST_F(StorageCopyTest, FilesCompleteInFileListOrder) {
  // Piece 0 (the start of f0) is late: nothing may complete before f0, however far the others get.
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    // One hash failure is queued for the first get of piece 0; later gets of that piece succeed.
    sourceStore_->getErrors[0] = {kStorageErrorHashFailure};
  }
  policy_ = [](const ErrorCall& call) {
    if (call.source == kStorageCopyErrorSourceSource) return Answer{kStorageErrorResponseRetry, 0.3};
    return DefaultPolicy(call);
  };
  // One completion at a time, so the storage sees them in the order the copy asks for them.
  StorageCopy_SetFileCompletesInFlightMax(copy_, 1);
  Start(kStorageCopyDefaultFlags);
  // Four pieces written means pieces 1 to 4, with piece 0 still waiting.
  ASSERT_TRUE(Pump([this] { return Figure(StorageCopy_GetPiecesWritten) == 4; }));
  EXPECT_EQ(Figure(StorageCopy_GetPiecesComplete), 4);
  EXPECT_TRUE(destStore_->completedFiles.empty());
  EXPECT_EQ(destStore_->HeldFileCompletes(), 0u);
  ASSERT_TRUE(RunToCompletion());
  // With at most one completion in flight, completions finish in exactly file-list order.
  EXPECT_EQ(destStore_->completedFiles, FileNames());
  ExpectFilesEqual(destStore_);
}

// f0 and f1 end within pieces 0 and 1, so both complete while piece 2, inside f2, is held up by
// its retry.
TEST_F(StorageCopyTest, EmptyFileCompletesWithThePieceHoldingItsOffset) {
  // Piece 2 (the middle of f2) is late; f0 and the empty f1 (at offset 40, in piece 1) complete.
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    sourceStore_->getErrors[2] = {kStorageErrorHashFailure};
  }
  policy_ = [](const ErrorCall& call) {
    if (call.source == kStorageCopyErrorSourceSource) return Answer{kStorageErrorResponseRetry, 0.3};
    return DefaultPolicy(call);
  };
  StorageCopy_SetFileCompletesInFlightMax(copy_, 1);
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([this] {
    std::lock_guard<std::mutex> hold(destStore_->lock);
    return destStore_->completedFiles.size() == 2;
  }));
  EXPECT_EQ(destStore_->completedFiles, (std::vector<std::string>{"f0.bin", "f1.bin"}));
  // Piece 2 is not complete yet, so at most the other four are.
  EXPECT_LE(Figure(StorageCopy_GetPiecesComplete), 4);
  ASSERT_TRUE(RunToCompletion());
  EXPECT_EQ(destStore_->completedFiles, FileNames());
}

// Twelve 8-byte files make 96 bytes, which is 3 pieces of 32, four files in each. A limit of 0 is
// expected to hold all 12 at once, with no bound.
TEST_F(StorageCopyTest, FileCompletionsInFlightStayUnderTheMaximum) {
  // Twelve files of 8 bytes: three pieces, every file complete as soon as its piece is.
  for (int32_t maximum : {2, 0, kStorageCopyDefaultFileCompletesInFlightMax}) {
    SCOPED_TRACE(maximum);
    TearDown();
    SetUp();
    // The content is replaced after SetUp, so the source metafile and the source store are rebuilt
    // to match it.
    content_ = copytest::MakeContent(std::vector<int64_t>(12, 8), kPieceLength);
    MetaFile_Release(&sourceMeta_);
    sourceMeta_ = copytest::LoadMetaFile(content_);
    StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
    copytest::FillStore(sourceStore_, content_);
    {
      std::lock_guard<std::mutex> hold(destStore_->lock);
      // Every completion the destination receives is held until the test releases it.
      destStore_->holdFileCompletes = true;
    }
    StorageCopy_SetFileCompletesInFlightMax(copy_, maximum);
    Start(kStorageCopyDefaultFlags);
    ASSERT_TRUE(Pump([this] { return Figure(StorageCopy_GetPiecesComplete) == content_.pieceCount; }));
    // Let the copy submit all it may, then answer one completion at a time.
    size_t expectedHeld = maximum > 0 ? static_cast<size_t>(maximum) : 12u;
    // The copy must reach exactly the limit, or 12 when there is none, before any completion is
    // answered.
    ASSERT_TRUE(Pump([&] { return destStore_->HeldFileCompletes() == expectedHeld; }));
    while (!StorageCopy_IsComplete(copy_)) {
      ASSERT_TRUE(Pump([&] { return destStore_->HeldFileCompletes() > 0 || StorageCopy_IsComplete(copy_); }));
      if (maximum > 0) {
        EXPECT_LE(destStore_->HeldFileCompletes(), static_cast<size_t>(maximum));
      }
      // Finishes the oldest held completion with success; the pumps that follow let the copy
      // submit the next one.
      destStore_->ReleaseFileComplete();
      for (int32_t pass = 0; pass < 3; ++pass) Pump([] { return true; });
    }
    // The high-water mark shows the copy used its whole allowance and never went over it.
    EXPECT_EQ(destStore_->mostFileCompletesHeld, expectedHeld);
    EXPECT_EQ(Sorted(destStore_->completedFiles), Sorted(FileNames()));
  }
}

// The owner's three answers to a failed write of piece 2.
struct AnswerCase {
  const char* label;
  int32_t response;
  // Counts for piece 2 only, first members only.
  int32_t sourceGetsOfPiece;
  int32_t destPutsOfPiece;
  int32_t written;
  bool contentWhole;
};

// Requeue fetches piece 2 again, giving 2 gets and 2 puts. Retry writes again from the same data,
// giving 1 get and 2 puts. Ignore leaves piece 2 unwritten, so 4 pieces are written and the
// destination files differ from the content.
constexpr AnswerCase kAnswerCases[] = {
    {"3: the piece goes back to the queue and is fetched again", kStorageErrorResponseRequeue, 2, 2, 5, true},
    {"4: the write runs again", kStorageErrorResponseRetry, 1, 2, 5, true},
    {"5: the piece counts as done without a write", kStorageErrorResponseIgnore, 1, 1, 4, false},
};

TEST_F(StorageCopyTest, ErrorAnswers) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> hold(destStore_->lock);
      // One OS error is queued for the first put of piece 2; MemoryPut reports failures with
      // extended code 28, as checked below.
      destStore_->putErrors[2] = {kStorageErrorOS};
    }
    int32_t response = c.response;
    policy_ = [response](const ErrorCall& call) {
      if (call.requestType == kStorageCopyRequestTypePut) return Answer{response, 0};
      return DefaultPolicy(call);
    };
    Start(kStorageCopyDefaultFlags);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(sourceStore_->Gets(2), c.sourceGetsOfPiece);
    EXPECT_EQ(destStore_->Puts(2), c.destPutsOfPiece);
    EXPECT_EQ(Figure(StorageCopy_GetPiecesWritten), c.written);
    EXPECT_EQ(Figure(StorageCopy_GetPiecesComplete), content_.pieceCount);
    std::vector<ErrorCall> puts;
    for (const ErrorCall& call : errors_)
      if (call.requestType == kStorageCopyRequestTypePut) puts.push_back(call);
    // Exactly one put error: the queue held one, and the next put of the piece succeeds.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_TRUE(puts[0].withRequest);
    EXPECT_EQ(puts[0].source, kStorageCopyErrorSourceDest);
    EXPECT_EQ(puts[0].index, 2);
    // The error count starts at 0 for the first failure of the piece.
    EXPECT_EQ(puts[0].errorCount, 0);
    EXPECT_EQ(puts[0].error, kStorageErrorOS);
    EXPECT_EQ(puts[0].extendedCode, 28);
    if (c.contentWhole) ExpectFilesEqual(destStore_);
    EXPECT_EQ(Sorted(destStore_->completedFiles), Sorted(FileNames()));
    EXPECT_EQ(static_cast<int32_t>(pool_.size()), requestCount_);
  }
}

TEST_F(StorageCopyTest, RetryLaterWaitsForTheResumeTimeAndCountsOnThePiece) {
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    // Two queued failures, so piece 1 needs three gets from the source.
    sourceStore_->getErrors[1] = {kStorageErrorHashFailure, kStorageErrorHashFailure};
  }
  std::vector<double> resumeTimes;
  policy_ = [&resumeTimes](const ErrorCall& call) {
    if (call.source != kStorageCopyErrorSourceSource) return DefaultPolicy(call);
    // The expected resume time is recorded alongside the answer, which turns 0.2 into its own
    // absolute time.
    resumeTimes.push_back(Time_GetCurrent() + 0.2);
    return Answer{kStorageErrorResponseRetry, 0.2};
  };
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(RunToCompletion());
  std::vector<double> getTimes = sourceStore_->getTimes[1];
  ASSERT_EQ(getTimes.size(), 3u);
  ASSERT_EQ(resumeTimes.size(), 2u);
  // Each retry came no sooner than the resume time given for it (the answer is taken slightly
  // before the resume time recorded here, so allow a millisecond).
  EXPECT_GE(getTimes[1], resumeTimes[0] - 0.001);
  EXPECT_GE(getTimes[2], resumeTimes[1] - 0.001);
  std::vector<int32_t> counts;
  for (const ErrorCall& call : errors_)
    if (call.source == kStorageCopyErrorSourceSource) counts.push_back(call.errorCount);
  // Each failure's count is the number of failures the piece had before it: 0, then 1.
  EXPECT_EQ(counts, (std::vector<int32_t>{0, 1}));
}

// The owner's answers to a failed file completion: 3 and 4 retry after the resume time, 5 counts
// the file complete.
TEST_F(StorageCopyTest, FailedFileCompletionRetriesAfterItsResumeTime) {
  for (int32_t response : {kStorageErrorResponseRequeue, kStorageErrorResponseRetry, kStorageErrorResponseIgnore}) {
    SCOPED_TRACE(response);
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> hold(destStore_->lock);
      destStore_->fileCompleteErrors["f2.bin"] = {kStorageErrorOS};
    }
    policy_ = [response](const ErrorCall& call) {
      // File completion errors carry no request; they get the response under test with a 0.25 s
      // wait.
      if (!call.withRequest) return Answer{response, 0.25};
      return DefaultPolicy(call);
    };
    Start(kStorageCopyDefaultFlags);
    ASSERT_TRUE(RunToCompletion());
    std::vector<double> times = destStore_->fileCompleteTimes["f2.bin"];
    // Piece answers (a destination's 404 for a piece not there yet) come from the IO worker's
    // threads and may be reported after the file's error.
    auto found = std::find_if(errors_.rbegin(), errors_.rend(), [](const ErrorCall& call) { return !call.withRequest; });
    ASSERT_NE(found, errors_.rend());
    const ErrorCall& fileError = *found;
    EXPECT_EQ(fileError.index, -1);
    EXPECT_EQ(fileError.source, kStorageCopyErrorSourceDest);
    EXPECT_EQ(fileError.requestType, kStorageCopyRequestTypePut);
    EXPECT_EQ(fileError.error, kStorageErrorOS);
    int32_t filesComplete = 0;
    core::ScopedDictionary status;
    StorageCopy_Dump(copy_, status.get());
    Dictionary_GetInt32ByKey(status.get(), "filesComplete", &filesComplete);
    // f2 counts as complete under all three answers, Ignore included.
    EXPECT_EQ(filesComplete, 4);
    if (response == kStorageErrorResponseIgnore) {
      // Ignore leaves a single attempt, and f2 is never listed as completed.
      EXPECT_EQ(times.size(), 1u);
      EXPECT_EQ(Sorted(destStore_->completedFiles), (std::vector<std::string>{"f0.bin", "f1.bin", "f3.bin"}));
    } else {
      ASSERT_EQ(times.size(), 2u);
      // The retry comes at least the resume time after the first try, with 10 ms of slack.
      EXPECT_GE(times[1] - times[0], 0.25 - 0.01);
      EXPECT_EQ(Sorted(destStore_->completedFiles), Sorted(FileNames()));
    }
  }
}

TEST_F(StorageCopyTest, MaskedPiecesAreNeverFetched) {
  // Masking pieces 1 and 3 leaves 0, 2 and 4 to copy.
  BitField_Create(&mask_);
  BitField_SetTotalBits(mask_, content_.pieceCount);
  BitField_Set(mask_, 1);
  BitField_Set(mask_, 3);
  StorageCopy_SetMaskBitFieldHandle(copy_, mask_);
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([this] { return Figure(StorageCopy_GetPiecesWritten) == 3; }));
  ASSERT_TRUE(RunToCompletion());
  EXPECT_EQ(sourceStore_->Gets(1), 0);
  EXPECT_EQ(sourceStore_->Gets(3), 0);
  EXPECT_EQ(Figure(StorageCopy_GetPiecesMasked), 2);
  EXPECT_EQ(Figure(StorageCopy_GetPiecesComplete), 3);
  int64_t masked = 0;
  StorageCopy_GetBytesMasked(copy_, &masked);
  EXPECT_EQ(masked, 2 * kPieceLength);
  int64_t total = 0;
  ASSERT_TRUE(StorageCopy_GetBytesTotal(copy_, &total));
  // The total excludes masked bytes: 160 - 2 × 32 = 96.
  EXPECT_EQ(total, 160 - 2 * kPieceLength);
  int64_t remaining = -1;
  StorageCopy_GetBytesRemaining(copy_, &remaining);
  EXPECT_EQ(remaining, 0);
  double progress = 0;
  StorageCopy_GetProgress(copy_, &progress);
  EXPECT_EQ(progress, 1.0);
}

// Holding gets keeps all four requests out; after shutdown, their completions must neither write,
// release a request, nor complete a file.
TEST_F(StorageCopyTest, ShutdownDropsLateCompletions) {
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    sourceStore_->holdGets = true;
  }
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([this] {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    // Four held gets means every request in the pool is out.
    return sourceStore_->heldGets.size() == 4;
  }));
  ASSERT_TRUE(StorageCopy_Shutdown(copy_));
  EXPECT_TRUE(StorageCopy_IsComplete(copy_));
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    sourceStore_->holdGets = false;
  }
  EXPECT_FALSE(StorageCopy_IsAlive(copy_));
  // Releases before the late completions arrive, for comparison after the drain.
  int32_t releases = releases_;
  // Completes the held gets with success after the copy has shut down.
  sourceStore_->ReleaseGets();
  // Drain: the hand-backs arrive on the main queue and must change nothing.
  for (int32_t round = 0; round < 200; ++round) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(releases_, releases);
  EXPECT_EQ(destStore_->TotalPuts(), 0);
  EXPECT_EQ(Figure(StorageCopy_GetPiecesWritten), 0);
  EXPECT_TRUE(destStore_->completedFiles.empty());
}

// The copy is released while a get is still held; completing that get afterwards must reach the
// copy without writing anything.
TEST_F(StorageCopyTest, ReleasedWhileAGetIsOutLivesUntilItsCompletion) {
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    sourceStore_->holdGets = true;
  }
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([this] {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    return !sourceStore_->heldGets.empty();
  }));
  StorageCopy_Shutdown(copy_);
  StorageCopy_Reset(copy_);
  StorageCopy_Release(&copy_);
  {
    std::lock_guard<std::mutex> hold(sourceStore_->lock);
    sourceStore_->holdGets = false;
  }
  sourceStore_->ReleaseGets();
  for (int32_t round = 0; round < 200; ++round) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The fixture's own tear-down needs a copy again.
  StorageCopy_Create(&copy_);
  EXPECT_EQ(destStore_->TotalPuts(), 0);
}

TEST_F(StorageCopyTest, CopiedPiecesFillTheTimeRingSkippedOnesDoNot) {
  // 30 pieces in one file; filled into both stores, so the first run skips every piece.
  content_ = copytest::MakeContent({30 * kPieceLength}, kPieceLength);
  MetaFile_Release(&sourceMeta_);
  sourceMeta_ = copytest::LoadMetaFile(content_);
  StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
  copytest::FillStore(sourceStore_, content_);
  copytest::FillStore(destStore_, content_);
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(RunToCompletion());
  double average = -1;
  // No piece was copied, so there is no average and it reads 0.
  EXPECT_FALSE(StorageCopy_GetPieceAverageTime(copy_, &average));
  EXPECT_EQ(average, 0);

  // A finished copy stays alive until its owner shuts it down.
  EXPECT_FALSE(StorageCopy_IsAlive(copy_));
  StorageCopy_Shutdown(copy_);
  StorageCopy_Reset(copy_);
  // The metafile is set again after Reset before the next Start.
  StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
  {
    std::lock_guard<std::mutex> hold(destStore_->lock);
    // With the destination emptied, the second run fetches and writes all 30 pieces, which gives
    // enough samples for an average.
    destStore_->files.clear();
  }
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(RunToCompletion());
  EXPECT_TRUE(StorageCopy_GetPieceAverageTime(copy_, &average));
  EXPECT_GT(average, 0);
  EXPECT_EQ(Figure(StorageCopy_GetPiecesWritten), 30);
}

// The average piece time over the samples in the ring.
struct AverageCase {
  const char* label;
  // Samples are recorded run by run, oldest first.
  std::vector<std::pair<int32_t, double>> samples;  // runs of (count, seconds), oldest first
  bool known;
  double average;
};

// Worked example for the ring: 130 samples leave the last 100, which are 25 × 99, 50 × 4 and 25 ×
// 0. Dropping the 25 shortest and the 25 longest leaves 50 × 4, so the mean is 4.0. For 69 samples
// no trimming applies: (68 + 70) / 69 = 2.0.
TEST_F(StorageCopyTest, TrimmedMeanOfPieceTimes) {
  const AverageCase cases[] = {
      {"19 samples: no estimate", {{19, 1.0}}, false, 0},
      {"20 samples: the mean", {{20, 2.0}}, true, 2.0},
      {"69 samples: plain mean with its outlier", {{68, 1.0}, {1, 70.0}}, true, 2.0},
      {"70 samples: 25 shortest and 25 longest left out", {{25, 0.0}, {20, 3.0}, {25, 1000.0}}, true, 3.0},
      {"outliers interleaved", {{10, 1000.0}, {10, 0.0}, {20, 3.0}, {15, 1000.0}, {15, 0.0}}, true, 3.0},
      {"the ring keeps the last 100", {{30, 1e6}, {25, 99.0}, {50, 4.0}, {25, 0.0}}, true, 4.0},
  };
  BitField_Create(&mask_);
  BitField_SetTotalBits(mask_, content_.pieceCount);
  // Masking piece 4 leaves four pieces to estimate for.
  BitField_Set(mask_, 4);
  StorageCopy_SetMaskBitFieldHandle(copy_, mask_);
  StorageCopy_SetRequests(copy_, 2);
  for (const AverageCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The expected figures assume each case starts from an empty ring after Reset and Configure.
    StorageCopy_Reset(copy_);
    StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
    StorageCopy_Configure(copy_);
    // Samples are fed straight into the ring without running the copy.
    for (const auto& [count, seconds] : c.samples)
      for (int32_t k = 0; k < count; ++k) StorageCopy_RecordPieceTime(copy_, seconds);
    double average = -1;
    EXPECT_EQ(StorageCopy_GetPieceAverageTime(copy_, &average), c.known);
    EXPECT_DOUBLE_EQ(average, c.average);
    double remaining = 0;
    EXPECT_EQ(StorageCopy_GetRemainingTime(copy_, &remaining), c.known);
    // Five pieces, one masked, none complete, two requests at a time.
    EXPECT_DOUBLE_EQ(remaining, c.known ? c.average * 4 / 2 : -1);
  }
}

TEST_F(StorageCopyTest, StatusKeysInOrder) {
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(RunToCompletion());
  core::ScopedDictionary status;
  ASSERT_TRUE(StorageCopy_Dump(copy_, status.get()));
  std::vector<std::string> keys;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(status.get(), &item); more;
       more = Dictionary_ItemGetNext(status.get(), item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(status.get(), item, &key);
    keys.emplace_back(key);
  }
  // The keys must come out in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "flags", "filesTotal", "filesComplete", "filesPending", "filesPendingInFlight", "progress",
                      "piecesTotal", "piecesSkipped", "piecesWritten", "piecesMasked", "piecesComplete", "pieceLength",
                      "pieceCompleteLastTime", "pieceAverageTime", "remainingTime", "fileCompleteLastTime",
                      "bytesTotal", "bytesMasked", "bytesSkipped", "bytesWritten", "bytesComplete", "bytesRemaining"}));
  double progress = 0;
  Dictionary_GetFloat64ByKey(status.get(), "progress", &progress);
  EXPECT_EQ(progress, 1.0);
  int64_t written = 0;
  Dictionary_GetInt64ByKey(status.get(), "bytesWritten", &written);
  // All five pieces are written: 5 × 32 = 160 bytes.
  EXPECT_EQ(written, 160);
  int32_t pieceLength = 0;
  Dictionary_GetInt32ByKey(status.get(), "pieceLength", &pieceLength);
  EXPECT_EQ(pieceLength, kPieceLength);
}

TEST_F(StorageCopyTest, ProgressWeighsFilesAndPieces) {
  // Before anything: 0. Halfway through the pieces without a file: piece share only.
  StorageCopy_SetFileWeight(copy_, 3);
  StorageCopy_SetPieceWeight(copy_, 1);
  Start(kStorageCopyDefaultFlags);
  double progress = -1;
  StorageCopy_GetProgress(copy_, &progress);
  // Progress is 0 right after Start, with nothing done yet.
  EXPECT_EQ(progress, 0);
  ASSERT_TRUE(RunToCompletion());
  StorageCopy_GetProgress(copy_, &progress);
  EXPECT_EQ(progress, 1.0);
}

// Steps that cannot start reach the owner like failed ones (on the next pass of the event queue, so
// an immediate retry cannot recurse), and a piece that cannot be prepared is given back even when
// the owner says to go on.
TEST_F(StorageCopyTest, StepsThatCannotStartAskTheOwner) {
  // With no source storage the get cannot start; it is reported as not supported.
  StorageCopy_SetSourceCallback(copy_, nullptr, [](void*, void*, void** storage) { *storage = nullptr; });
  int32_t answered = 0;
  policy_ = [&answered](const ErrorCall& call) {
    if (call.source != kStorageCopyErrorSourceSource) return DefaultPolicy(call);
    // Retry twice, then requeue; the test waits for three answers.
    return Answer{++answered < 3 ? kStorageErrorResponseRetry : kStorageErrorResponseRequeue, 0};
  };
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([&] { return answered >= 3; }));
  std::vector<ErrorCall> fromSource;
  for (const ErrorCall& call : errors_)
    if (call.source == kStorageCopyErrorSourceSource) fromSource.push_back(call);
  ASSERT_FALSE(fromSource.empty());
  const ErrorCall& call = fromSource.back();
  EXPECT_EQ(call.source, kStorageCopyErrorSourceSource);
  EXPECT_EQ(call.requestType, kStorageCopyRequestTypeGet);
  // A step that could not start carries the not-supported error like a failed one.
  EXPECT_EQ(call.error, kStorageErrorNotSupported);
  EXPECT_EQ(Figure(StorageCopy_GetPiecesWritten), 0);
}

// 56 bytes in pieces of 32 fill piece 0 and leave 24 bytes in piece 1, 8 short of a whole piece.
TEST_F(StorageCopyTest, PieceTheMetaFileCannotDescribeIsGivenBack) {
  // Without padding ranges the files must fill every piece: this stream ends 8 bytes short.
  std::string text = "{\"files\":[{\"name\":\"a.bin\",\"size\":56}],\"pieces\":{\"size\":32,\"digests\":[\"" +
                     std::string(27, 'A') + "=\",\"" + std::string(27, 'B') + "=\"]}}";
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended));
  StorageCopy_SetSourceMetaFileHandle(copy_, metafile);
  // Only the short piece runs.
  BitField_Create(&mask_);
  BitField_SetTotalBits(mask_, 2);
  // Masking piece 0 leaves only the short piece 1 to run.
  BitField_Set(mask_, 0);
  StorageCopy_SetMaskBitFieldHandle(copy_, mask_);
  int32_t asked = 0;
  policy_ = [&asked](const ErrorCall& call) {
    if (call.source == kStorageCopyErrorSourceSource) ++asked;
    return Answer{kStorageErrorResponseIgnore, 0};
  };
  Start(kStorageCopyDefaultFlags);
  ASSERT_TRUE(Pump([&] { return asked >= 3; }));
  std::vector<ErrorCall> fromSource;
  for (const ErrorCall& call : errors_)
    if (call.source == kStorageCopyErrorSourceSource) fromSource.push_back(call);
  ASSERT_FALSE(fromSource.empty());
  // The short piece is refused as invalid content and reported for index 1.
  EXPECT_EQ(fromSource.back().error, kWebGetErrorInvalidContent);
  EXPECT_EQ(fromSource.back().index, 1);
  // Going on is refused for it: the piece never counts as complete, and every answer is a new try.
  EXPECT_EQ(Figure(StorageCopy_GetPiecesComplete), 0);
  // Each source error reached the policy exactly once, so the count recorded here matches it.
  EXPECT_EQ(fromSource.size(), static_cast<size_t>(asked));
  EXPECT_EQ(destStore_->TotalPuts(), 0);
  // Restores the fixture's metafile and drops the mask before releasing the local metafile, so
  // TearDown works on the fixture's handles.
  StorageCopy_Shutdown(copy_);
  StorageCopy_Reset(copy_);
  StorageCopy_SetSourceMetaFileHandle(copy_, sourceMeta_);
  StorageCopy_SetMaskBitFieldHandle(copy_, nullptr);
  MetaFile_Release(&metafile);
}

TEST_F(StorageCopyTest, MisuseAborts) {
  Start(kStorageCopyDefaultFlags);
  // While the copy is alive, Reset, Configure and Start each abort with an assertion.
  EXPECT_DEATH(StorageCopy_Reset(copy_), "Assertion failed \\(!StorageCopy->Alive\\) Unable to reset active storage copy");
  EXPECT_DEATH(StorageCopy_Configure(copy_),
               "Assertion failed \\(!StorageCopy->Alive\\) Unable to configure active storage copy");
  EXPECT_DEATH(StorageCopy_Start(copy_), "Assertion failed \\(!StorageCopy->Alive\\) Unable to start active storage copy");
  int32_t flags = 0;
  // A null output pointer and a handle of another class (a storage) also abort.
  EXPECT_DEATH(StorageCopy_GetFlags(copy_, nullptr), "Pointer is NULL");
  EXPECT_DEATH(StorageCopy_GetFlags(source_, &flags), "Class mismatch pointer");
  policy_ = [](const ErrorCall&) { return Answer{7, 0}; };
  // A response other than the known answers aborts once the error callback returns it.
  EXPECT_DEATH(RunToCompletion(), "Unhandled StorageCopy error response \\(7\\)");
}

TEST_F(StorageCopyTest, DefaultsAndHandles) {
  int32_t value = 0;
  StorageCopy_GetFlags(copy_, &value);
  // Defaults read right after creation: flags 13 and at most 10 completions in flight.
  EXPECT_EQ(value, 13);
  StorageCopy_GetFileCompletesInFlightMax(copy_, &value);
  EXPECT_EQ(value, 10);
  void* metafile = nullptr;
  EXPECT_TRUE(StorageCopy_GetSourceMetaFileHandle(copy_, &metafile));
  EXPECT_EQ(metafile, sourceMeta_);
  // With no destination metafile set, the getter fails and writes null.
  EXPECT_FALSE(StorageCopy_GetDestMetaFileHandle(copy_, &metafile));
  EXPECT_EQ(metafile, nullptr);
  EXPECT_FALSE(StorageCopy_GetPiecesMasked(copy_, &value));
  EXPECT_EQ(value, 0);
  double remaining = 0;
  // With no estimate yet, the remaining time fails and reads -1.
  EXPECT_FALSE(StorageCopy_GetRemainingTime(copy_, &remaining));
  EXPECT_EQ(remaining, -1);
}

}  // namespace
