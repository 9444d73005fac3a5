// The piece queue: lowest eligible piece first, resume times, the idle second after an empty scan,
// deltas only for pieces that never failed, completion reported once, and the indexes checked
// against a plain scan over random runs.
#include "base/piecequeue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/time.h"
#include "tests/base/metafile-test-support.h"
#include "tests/core/test-support.h"

namespace {

constexpr int32_t kPieceLength = 16;
// A resume time this many seconds ahead cannot come due while a test runs.
constexpr double kFuture = 1.0e6;

// A metafile of one file cut into count pieces of 16 bytes.
void* MakeMetaFile(int32_t count) {
  // For count 3 the file is 48 bytes with 16-byte pieces and three 20-byte digests. The caller
  // owns the returned metafile and must release it.
  std::string text = "{\"files\":[{\"name\":\"a.bin\",\"size\":" + std::to_string(int64_t{count} * kPieceLength) +
                     "}],\"pieces\":{\"size\":" + std::to_string(kPieceLength) +
                     ",\"digests\":" + basetest::DigestArray(count, 20) + "}}";
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  EXPECT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended));
  return metafile;
}

// The owner side of a queue: a pool of requests, and a record of every callback.
struct Owner {
  // Free requests; the acquire callback takes from the back.
  std::vector<void*> pool;
  // Requests passed to the piece-begin callback and not yet given back through the release
  // callback.
  std::vector<void*> handedOut;
  std::vector<int32_t> begun;
  std::vector<bool> begunAllowDelta;
  std::vector<int32_t> ended;
  int32_t acquires = 0;
  int32_t releases = 0;
  int32_t completes = 0;

  // Creates the given number of requests; Owner(0) makes every acquire fail.
  explicit Owner(int32_t requests) {
    for (int32_t k = 0; k < requests; ++k) {
      void* request = nullptr;
      StorageRequest_Create(&request);
      pool.push_back(request);
    }
  }
  ~Owner() {
    // Requests still handed out are moved back to the pool, so each request the owner created is
    // released once.
    for (void* request : handedOut) pool.push_back(request);
    for (void* request : pool) StorageRequest_Release(&request);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  void Install(void* queue) {
    // Each call is counted, including ones that fail because the pool is empty; tests use the
    // count to see whether a step looked for a request.
    PieceQueue_SetRequestAcquireCallback(queue, this, [](void*, void* user, void** request) {
      auto* owner = static_cast<Owner*>(user);
      ++owner->acquires;
      if (owner->pool.empty()) return false;
      *request = owner->pool.back();
      owner->pool.pop_back();
      return true;
    });
    // The request leaves the handed-out list and goes back to the pool, and the caller's pointer
    // is cleared.
    PieceQueue_SetRequestReleaseCallback(queue, this, [](void*, void* user, void** request) {
      auto* owner = static_cast<Owner*>(user);
      ++owner->releases;
      std::erase(owner->handedOut, *request);
      owner->pool.push_back(*request);
      *request = nullptr;
    });
    PieceQueue_SetPieceBeginCallback(queue, this, [](void*, void* user, void* request) {
      auto* owner = static_cast<Owner*>(user);
      // Records the start index and the delta flag of the piece begun, in the order pieces are
      // handed out.
      owner->begun.push_back(StorageRequest_GetIndexStart(request));
      owner->begunAllowDelta.push_back(StorageRequest_GetAllowVCDiff(request));
      owner->handedOut.push_back(request);
    });
    PieceQueue_SetPieceEndCallback(queue, this, [](void*, void* user, void* request) {
      static_cast<Owner*>(user)->ended.push_back(StorageRequest_GetIndexStart(request));
    });
    PieceQueue_SetCompleteCallback(queue, this, [](void*, void* user) { ++static_cast<Owner*>(user)->completes; });
  }

  // Finds the handed-out request for a piece by its start index; a piece that was never handed out
  // fails the test and yields nullptr.
  void* RequestFor(int32_t index) const {
    for (void* request : handedOut)
      if (StorageRequest_GetIndexStart(request) == index) return request;
    ADD_FAILURE() << "piece " << index << " was not handed out";
    return nullptr;
  }
};

class PieceQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    EventQueue_Init();
    PieceQueue_Create(&queue_);
  }
  // Tests that run several cases call TearDown and SetUp between them, so each case gets a new
  // queue, metafile and exclusion field.
  void TearDown() override {
    PieceQueue_Release(&queue_);
    if (excluded_ != nullptr) BitField_Release(&excluded_);
    if (metafile_ != nullptr) MetaFile_Release(&metafile_);
  }

  // A queue over count pieces; the pieces listed in excluded are configured as complete.
  void Configure(int32_t count, const std::vector<int32_t>& excluded = {}, bool allowDelta = false) {
    // metafile_ is overwritten, so Configure must be called once per SetUp.
    metafile_ = MakeMetaFile(count);
    PieceQueue_SetMetaFileHandle(queue_, metafile_);
    void* field = nullptr;
    if (!excluded.empty()) {
      BitField_Create(&excluded_);
      BitField_SetTotalBits(excluded_, count);
      for (int32_t index : excluded) BitField_Set(excluded_, index);
      field = excluded_;
    }
    // With no excluded pieces, nullptr is passed instead of a field.
    ASSERT_TRUE(PieceQueue_Configure(queue_, field, allowDelta));
  }

  // One process step; the index handed out, or -1.
  int32_t HandOut(Owner& owner) {
    // A hand-out is detected by the begin callback adding an index, not by the return value of
    // Process.
    size_t before = owner.begun.size();
    PieceQueue_Process(queue_);
    return owner.begun.size() > before ? owner.begun.back() : -1;
  }

  void* queue_ = nullptr;
  void* metafile_ = nullptr;
  void* excluded_ = nullptr;
};

// Five pieces with eight requests are handed out as 0 to 4, one per step. The sixth step acquires
// a request, finds nothing and releases it, leaving 8 - 5 = 3 in the pool.
TEST_F(PieceQueueTest, HandsOutLowestIndexFirstOnePerCall) {
  Owner owner(8);
  Configure(5);
  owner.Install(queue_);
  for (int32_t expected = 0; expected < 5; ++expected) EXPECT_EQ(HandOut(owner), expected);
  // Everything is handed out: the scan finds nothing and gives the request back.
  EXPECT_EQ(HandOut(owner), -1);
  EXPECT_EQ(owner.releases, 1);
  EXPECT_EQ(owner.pool.size(), 3u);
}

// With no pieces the first step reports completion without acquiring a request, and no error-count
// array exists, so index 0 is out of range and aborts.
TEST_F(PieceQueueTest, ZeroPiecesCompleteAtOnceWithoutArrays) {
  Owner owner(1);
  Configure(0);
  owner.Install(queue_);
  PieceQueue_Process(queue_);
  EXPECT_EQ(owner.completes, 1);
  EXPECT_EQ(owner.acquires, 0);
  int32_t total = -1;
  PieceQueue_GetPiecesTotal(queue_, &total);
  EXPECT_EQ(total, 0);
  int32_t count = 0;
  EXPECT_DEATH(PieceQueue_ErrorCountGet(queue_, 0, &count),
               "Assertion failed \\(Index >= 0 && Index < PieceQueue->ErrorCountSize\\) Index out of range");
}

// When every piece is excluded, three steps report completion once and never acquire a request.
TEST_F(PieceQueueTest, EveryPieceExcludedCompletesWithoutHandOut) {
  Owner owner(1);
  Configure(3, {0, 1, 2});
  owner.Install(queue_);
  for (int32_t pass = 0; pass < 3; ++pass) PieceQueue_Process(queue_);
  EXPECT_TRUE(owner.begun.empty());
  EXPECT_EQ(owner.acquires, 0);
  EXPECT_EQ(owner.completes, 1);
}

TEST_F(PieceQueueTest, CompleteReportedOncePerConfiguration) {
  Owner owner(2);
  Configure(2);
  owner.Install(queue_);
  HandOut(owner);
  HandOut(owner);
  // Completing piece 1 alone is not enough. After piece 0 completes, both end callbacks have fired
  // in completion order, and five more steps still report completion only once.
  PieceQueue_PieceComplete(queue_, owner.RequestFor(1));
  PieceQueue_Process(queue_);
  EXPECT_EQ(owner.completes, 0);
  PieceQueue_PieceComplete(queue_, owner.RequestFor(0));
  EXPECT_EQ(owner.ended, (std::vector<int32_t>{1, 0}));
  for (int32_t pass = 0; pass < 5; ++pass) PieceQueue_Process(queue_);
  EXPECT_EQ(owner.completes, 1);
  EXPECT_TRUE(PieceQueue_IsComplete(queue_));
  // A new configuration reports again.
  ASSERT_TRUE(PieceQueue_Configure(queue_, nullptr, false));
  EXPECT_FALSE(PieceQueue_IsComplete(queue_));
  EXPECT_EQ(HandOut(owner), 0);
}

// Which piece a step hands out, given each piece's state before the step.
struct ResumeCase {
  const char* label;
  // Per piece: 'c' complete (excluded), 'r' handed out, 'f' resume time in the future, 'p' resume
  // time in the past, '.' never touched.
  const char* pieces;
  int32_t expected;
};

// In "mixed" ("crfpf."), 0 is complete, 1 is handed out, 2 and 4 wait in the future and 3's time
// has passed, so 3 is handed out. The last case has 64 future pieces and one past piece at index
// 64.
constexpr ResumeCase kResumeCases[] = {
    {"untouched pieces in order", "....", 0},
    {"future piece skipped for a later one", "f...", 1},
    {"past resume time is eligible", "p...", 0},
    {"complete and handed out skipped", "cr..", 2},
    {"mixed", "crfpf.", 3},
    {"only future pieces left: nothing", "crff", -1},
    {"everything handed out: nothing", "rrrr", -1},
    {"the last piece after a full word of others", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffp", 64},
};

TEST_F(PieceQueueTest, ResumeTimes) {
  for (const ResumeCase& c : kResumeCases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    int32_t count = static_cast<int32_t>(strlen(c.pieces));
    std::vector<int32_t> complete;
    for (int32_t index = 0; index < count; ++index)
      if (c.pieces[index] == 'c') complete.push_back(index);
    Configure(count, complete);
    // count + 1 requests cover every 'r' hand-out plus the step under test.
    Owner owner(count + 1);
    owner.Install(queue_);
    double now = Time_GetCurrent();
    for (int32_t index = 0; index < count; ++index) {
      if (c.pieces[index] == 'f') PieceQueue_ResumeTimeSet(queue_, index, now + kFuture);
      if (c.pieces[index] == 'p') PieceQueue_ResumeTimeSet(queue_, index, now - 1);
    }
    // Hand out the 'r' pieces first: hand out in order and give back the ones that must stay free.
    std::vector<void*> giveBack;
    for (int32_t index = 0; index < count; ++index) {
      if (c.pieces[index] != 'r') continue;
      // Pieces before it that are still eligible would come first: mark them as waiting meanwhile.
      for (int32_t other = 0; other < index; ++other)
        if (c.pieces[other] == '.' || c.pieces[other] == 'p') PieceQueue_ResumeTimeSet(queue_, other, now + kFuture);
      ASSERT_EQ(HandOut(owner), index);
    }
    // Restores the states the case describes after the 'r' hand-outs: untouched pieces to 0 and
    // past pieces to one second ago.
    for (int32_t index = 0; index < count; ++index) {
      if (c.pieces[index] == '.') PieceQueue_ResumeTimeSet(queue_, index, 0);
      if (c.pieces[index] == 'p') PieceQueue_ResumeTimeSet(queue_, index, now - 1);
    }
    int32_t releases = owner.releases;
    EXPECT_EQ(HandOut(owner), c.expected);
    // When nothing is eligible, the step acquires a request and gives it back, adding exactly one
    // release.
    EXPECT_EQ(owner.releases, releases + (c.expected < 0 ? 1 : 0));
  }
}

TEST_F(PieceQueueTest, IdleOneSecondAfterAnEmptyScan) {
  Owner owner(2);
  Configure(2);
  owner.Install(queue_);
  double now = Time_GetCurrent();
  // With both pieces in the future, the scan finds nothing, acquires once and releases once, and
  // the idle second begins.
  PieceQueue_ResumeTimeSet(queue_, 0, now + kFuture);
  PieceQueue_ResumeTimeSet(queue_, 1, now + kFuture);
  EXPECT_EQ(HandOut(owner), -1);
  EXPECT_EQ(owner.acquires, 1);
  EXPECT_EQ(owner.releases, 1);
  // The piece becomes eligible at once, but the queue does not look before its idle second is over.
  PieceQueue_ResumeTimeSet(queue_, 1, 0);
  // Ten steps inside the idle second neither hand out nor acquire, even though piece 1 is
  // eligible.
  for (int32_t pass = 0; pass < 10; ++pass) EXPECT_EQ(HandOut(owner), -1);
  EXPECT_EQ(owner.acquires, 1);
  // Sleeping 1050 ms passes the one-second idle, so the next step acquires again and hands out
  // piece 1.
  Platform_SleepMS(1050);
  EXPECT_EQ(HandOut(owner), 1);
  EXPECT_EQ(owner.acquires, 2);
}

// With no free request, the acquire fails and no scan runs, so nothing is released and no idle
// second starts.
TEST_F(PieceQueueTest, NoFreeRequestMeansNoScanAndNoIdle) {
  Owner owner(0);
  Configure(2);
  owner.Install(queue_);
  EXPECT_EQ(HandOut(owner), -1);
  EXPECT_EQ(owner.releases, 0);
  // A null slot is pushed and then filled in place, so the pool gets one new request.
  owner.pool.push_back(nullptr);
  StorageRequest_Create(&owner.pool.back());
  // No idle second was started: the next step with a free request hands out at once.
  EXPECT_EQ(HandOut(owner), 0);
}

// Delta fetching: only when the queue allows it and the piece never failed.
struct DeltaCase {
  const char* label;
  bool allowDelta;
  int32_t errorCount;
  bool expected;
};

constexpr DeltaCase kDeltaCases[] = {
    {"allowed, first attempt", true, 0, true},
    {"allowed, failed once", true, 1, false},
    {"allowed, failed often", true, 7, false},
    {"not allowed, first attempt", false, 0, false},
    {"not allowed, failed once", false, 1, false},
};

// The first hand-out carries the queue's delta setting, since the error count starts at 0. After
// errorCount failures the piece is given back with resume time 0, is handed out again at once, and
// allows a delta only if the setting is on and the count is still 0. Handing out does not change
// the count.
TEST_F(PieceQueueTest, DeltasOnlyAtErrorCountZero) {
  for (const DeltaCase& c : kDeltaCases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Configure(3, {}, c.allowDelta);
    Owner owner(1);
    owner.Install(queue_);
    ASSERT_EQ(HandOut(owner), 0);
    EXPECT_EQ(owner.begunAllowDelta.back(), c.allowDelta);
    // The owner's failure handling: count, resume time, give back.
    for (int32_t k = 0; k < c.errorCount; ++k) PieceQueue_ErrorCountIncrement(queue_, 0);
    PieceQueue_ResumeTimeSet(queue_, 0, 0);
    PieceQueue_PieceReturn(queue_, owner.RequestFor(0));
    ASSERT_EQ(HandOut(owner), 0);
    EXPECT_EQ(owner.begunAllowDelta.back(), c.expected);
    int32_t count = -1;
    PieceQueue_ErrorCountGet(queue_, 0, &count);
    EXPECT_EQ(count, c.errorCount);
  }
}

// Piece 0 is given back with a future resume time and piece 1 is completed, so the next steps hand
// out 2 and 3, and the stored resume time of 0 is still in the future.
TEST_F(PieceQueueTest, ReturnedPieceWaitsForItsResumeTimeCompletedPieceStaysOut) {
  Owner owner(4);
  Configure(4);
  owner.Install(queue_);
  ASSERT_EQ(HandOut(owner), 0);
  ASSERT_EQ(HandOut(owner), 1);
  PieceQueue_ResumeTimeSet(queue_, 0, Time_GetCurrent() + kFuture);
  PieceQueue_PieceReturn(queue_, owner.RequestFor(0));
  PieceQueue_PieceComplete(queue_, owner.RequestFor(1));
  EXPECT_EQ(owner.ended, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(HandOut(owner), 2);
  EXPECT_EQ(HandOut(owner), 3);
  double resume = 0;
  PieceQueue_ResumeTimeGet(queue_, 0, &resume);
  EXPECT_GT(resume, Time_GetCurrent());
  // An earlier resume time set later wins over the earlier, later one.
  PieceQueue_ResumeTimeSet(queue_, 0, 0);
  EXPECT_EQ(HandOut(owner), 0);
  EXPECT_FALSE(PieceQueue_IndexIsComplete(queue_, 0));
  EXPECT_TRUE(PieceQueue_IndexIsComplete(queue_, 1));
}

// Pieces 0, 1 and 5 are configured as complete. Counting with nullptr gives 3; passing the
// excluded field gives 0, so pieces in the field are left out of the count. After piece 2
// completes, the counts are 1 and 4.
TEST_F(PieceQueueTest, CountsAndRanges) {
  Owner owner(8);
  Configure(10, {0, 1, 5});
  owner.Install(queue_);
  int32_t count = -1;
  ASSERT_TRUE(PieceQueue_GetPiecesComplete(queue_, nullptr, &count));
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(PieceQueue_GetPiecesComplete(queue_, excluded_, &count));
  EXPECT_EQ(count, 0);
  ASSERT_EQ(HandOut(owner), 2);
  ASSERT_EQ(HandOut(owner), 3);
  PieceQueue_PieceComplete(queue_, owner.RequestFor(2));
  ASSERT_TRUE(PieceQueue_GetPiecesComplete(queue_, excluded_, &count));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(PieceQueue_GetPiecesComplete(queue_, nullptr, &count));
  EXPECT_EQ(count, 4);

  struct RangeCase {
    int32_t first;
    int32_t count;
    bool complete;
  };
  // The complete pieces are {0, 1, 2, 5}. 0+3 and 5+1 are complete, 0+4 and 4+2 include incomplete
  // pieces, 10+5 starts at the end and 9+0 is empty (both count as complete), and 5+100 is not.
  for (RangeCase c : {RangeCase{0, 3, true}, RangeCase{0, 4, false}, RangeCase{5, 1, true}, RangeCase{4, 2, false},
                      RangeCase{10, 5, true}, RangeCase{9, 0, true}, RangeCase{5, 100, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    EXPECT_EQ(PieceQueue_IndexIsRangeComplete(queue_, c.first, c.count), c.complete);
  }
  int32_t index = -2;
  // The first incomplete piece is 3, though it is handed out. Searching from 5, which is complete,
  // finds 6, and searching from 10 finds nothing and gives -1.
  EXPECT_TRUE(PieceQueue_GetFirstEmpty(queue_, &index));
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(PieceQueue_GetNextIncomplete(queue_, 5, &index));
  EXPECT_EQ(index, 6);
  EXPECT_FALSE(PieceQueue_GetNextIncomplete(queue_, 10, &index));
  EXPECT_EQ(index, -1);
}

// Without a metafile, the count stays at the caller's 77, every query is false, and the index is
// -1.
TEST_F(PieceQueueTest, WithoutMetaFileNothingCounts) {
  int32_t count = 77;
  EXPECT_FALSE(PieceQueue_GetPiecesComplete(queue_, nullptr, &count));
  EXPECT_EQ(count, 77);
  EXPECT_FALSE(PieceQueue_IsComplete(queue_));
  EXPECT_FALSE(PieceQueue_IndexIsRangeComplete(queue_, 0, 1));
  int32_t index = 0;
  EXPECT_FALSE(PieceQueue_GetFirstEmpty(queue_, &index));
  EXPECT_EQ(index, -1);
}

// Without an acquire callback, a step hands out nothing, so no piece is complete and the queue is
// not complete.
TEST_F(PieceQueueTest, WithoutCallbacksNothingIsHandedOut) {
  Configure(2);
  PieceQueue_Process(queue_);
  int32_t count = -1;
  PieceQueue_GetPiecesComplete(queue_, nullptr, &count);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(PieceQueue_IsComplete(queue_));
}

TEST_F(PieceQueueTest, ResetFreesTheArraysOnly) {
  Configure(4);
  // Reset frees the per-piece arrays but keeps the total of 4, so any indexed call afterwards
  // fails its bound check and aborts.
  ASSERT_TRUE(PieceQueue_Reset(queue_));
  int32_t total = 0;
  PieceQueue_GetPiecesTotal(queue_, &total);
  EXPECT_EQ(total, 4);
  EXPECT_DEATH(PieceQueue_ResumeTimeSet(queue_, 0, 0),
               "Assertion failed \\(Index >= 0 && Index < PieceQueue->ResumeTimeSize\\) Index out of range");
}

TEST_F(PieceQueueTest, MisuseAborts) {
  Configure(4);
  double time = 0;
  int32_t count = 0;
  // Index 4 of four pieces and index -1 are out of range; null outputs and a metafile handle used
  // as a queue abort too.
  EXPECT_DEATH(PieceQueue_ResumeTimeGet(queue_, 4, &time),
               "Assertion failed \\(Index >= 0 && Index < PieceQueue->ResumeTimeSize\\) Index out of range");
  EXPECT_DEATH(PieceQueue_ErrorCountIncrement(queue_, -1),
               "Assertion failed \\(Index >= 0 && Index < PieceQueue->ErrorCountSize\\) Index out of range");
  EXPECT_DEATH(PieceQueue_ErrorCountGet(queue_, 0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(PieceQueue_GetPiecesTotal(queue_, nullptr), "Pointer is NULL");
  EXPECT_DEATH(PieceQueue_GetPiecesComplete(metafile_, nullptr, &count), "Class mismatch pointer");
}

TEST_F(PieceQueueTest, VerboseLinesNameEachStep) {
  std::vector<std::string> lines;
  PieceQueue_SetLogCallback(queue_, &lines, TestCollectLogLine);
  PieceQueue_SetVerbose(queue_, true);
  Owner owner(2);
  Configure(2);
  owner.Install(queue_);
  HandOut(owner);
  HandOut(owner);
  PieceQueue_PieceReturn(queue_, owner.RequestFor(0));
  PieceQueue_PieceComplete(queue_, owner.RequestFor(1));
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  // The four steps appear in the joined log as a request for each piece, a queue line for the
  // returned piece 0 and a complete line for piece 1.
  for (const char* text : {"Piece Request (0)", "Piece Request (1)", "Piece Queue (0)", "Piece Complete (1)"})
    EXPECT_NE(all.find(text), std::string::npos) << text << " in\n" << all;
}

// The last piece is found across word and summary boundaries when every other piece is complete.
TEST_F(PieceQueueTest, LastPieceFoundAtEveryBoundary) {
  // The counts sit on both sides of 64 and of 4096, plus one larger count. With every piece but
  // the last complete, the last one is handed out, then nothing is. The first incomplete piece is
  // still count - 1 while it is handed out, and 0 to count - 1 is complete.
  for (int32_t count : {1, 63, 64, 65, 4095, 4096, 4097, 70000}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    std::vector<int32_t> complete;
    for (int32_t index = 0; index + 1 < count; ++index) complete.push_back(index);
    Configure(count, complete);
    Owner owner(2);
    owner.Install(queue_);
    EXPECT_EQ(HandOut(owner), count - 1);
    EXPECT_EQ(HandOut(owner), -1);
    int32_t first = -2;
    EXPECT_TRUE(PieceQueue_GetFirstEmpty(queue_, &first));
    EXPECT_EQ(first, count - 1);
    EXPECT_TRUE(PieceQueue_IndexIsRangeComplete(queue_, 0, count - 1));
    EXPECT_FALSE(PieceQueue_IndexIsRangeComplete(queue_, 0, count));
  }
}

// Random runs of hand-outs, completions and returns (with resume times in the past or far in the
// future), each step checked against a plain scan of the rule: the lowest piece neither complete
// nor handed out whose resume time has come.
TEST_F(PieceQueueTest, MatchesPlainScanOverRandomRuns) {
  for (int32_t count : {5, 130, 5000}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    Configure(count);
    Owner owner(16);
    owner.Install(queue_);
    std::mt19937 random(static_cast<uint32_t>(count));
    std::vector<char> complete(static_cast<size_t>(count), 0);
    std::vector<char> requested(static_cast<size_t>(count), 0);
    std::vector<char> future(static_cast<size_t>(count), 0);
    std::vector<int32_t> out;
    // Each step recomputes the reference answer: the lowest piece not complete, not handed out and
    // not waiting in the future.
    for (int32_t step = 0; step < 4 * count; ++step) {
      int32_t expected = -1;
      for (int32_t index = 0; index < count && expected < 0; ++index)
        if (!complete[index] && !requested[index] && !future[index]) expected = index;
      // A hand-out is checked only when the owner has a free request; otherwise the step goes
      // straight to completing or returning a piece.
      if (!owner.pool.empty()) {
        if (expected < 0) break;  // the idle second would start; the run ends here
        ASSERT_EQ(HandOut(owner), expected) << "step " << step;
        requested[expected] = 1;
        out.push_back(expected);
      }
      // About two steps in three pick a handed-out piece and take it out of the list of pieces
      // held out.
      if (out.empty() || random() % 3 == 0) continue;
      size_t pick = random() % out.size();
      int32_t index = out[pick];
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(pick));
      uint32_t action = random() % 4;
      // Actions 0 and 1 complete the piece. Actions 2 and 3 return it with one more error, and
      // only action 3 with a further one-in-four draw sets a future resume time, so the reference
      // scan never expects that piece again.
      if (action < 2) {
        PieceQueue_PieceComplete(queue_, owner.RequestFor(index));
        complete[index] = 1;
        continue;
      }
      bool later = action == 3 && random() % 4 == 0;
      PieceQueue_ErrorCountIncrement(queue_, index);
      // Resume time 0 makes a returned piece eligible on the next step, as the reference scan
      // assumes.
      PieceQueue_ResumeTimeSet(queue_, index, later ? Time_GetCurrent() + kFuture : 0);
      PieceQueue_PieceReturn(queue_, owner.RequestFor(index));
      requested[index] = 0;
      future[index] = later ? 1 : 0;
    }
    // After the run, the queue's complete count must equal the number of pieces the test
    // completed.
    int32_t expectedComplete = 0;
    for (char flag : complete) expectedComplete += flag;
    int32_t completeCount = -1;
    PieceQueue_GetPiecesComplete(queue_, nullptr, &completeCount);
    EXPECT_EQ(completeCount, expectedComplete);
  }
}

}  // namespace
