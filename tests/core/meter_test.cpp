// Tests of the bandwidth meters: the limit rules, grants and reports along the parent chain, the
// once-per-second bandwidth and accrual work on a clock the test moves, and the read/write pair.
#include "core/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/meterrw.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using threadtest::ScopedFakeClock;

// A meter released at the end of the scope.
class ScopedMeter {
 public:
  // With no parent the meter stands alone and nothing it reports reaches the root.
  explicit ScopedMeter(Meter parent = nullptr) {
    Meter_Create(&meter_);
    if (parent != nullptr) Meter_SetParentHandle(meter_, parent);
  }
  ~ScopedMeter() {
    if (meter_ != nullptr) Meter_Release(&meter_);
  }
  ScopedMeter(const ScopedMeter&) = delete;
  ScopedMeter& operator=(const ScopedMeter&) = delete;
  Meter get() const { return meter_; }
  Meter* handle() { return &meter_; }

 private:
  Meter meter_ = nullptr;
};

// The tree is started on the test's clock, so every accrual and calculation is the test's doing.
class MeterTest : public ::testing::Test {
 protected:
  // Meter_Init runs after the fake clock member is built, so the tree works on the test's clock.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Meter_Init());
  }
  void TearDown() override { Meter_Remove(); }

  // Grants of size until one is refused; the sum granted, every grant reported in full.
  static int64_t DrainCredit(Meter meter, int32_t size) {
    int64_t total = 0;
    // Capped at 1000 rounds so that a meter with no limit, which never refuses, still ends the
    // loop.
    for (int round = 0; round < 1000; ++round) {
      int32_t grant = size;
      if (!Meter_Limit(meter, &grant)) break;
      Meter_Report(meter, grant);
      total += grant;
    }
    return total;
  }

  ScopedFakeClock clock_;
};

int32_t LimitOf(Meter meter) {
  int32_t limit = 0;
  Meter_GetLimitBandwidth(meter, &limit);
  return limit;
}

int64_t UsageOf(Meter meter) {
  int64_t bytes = 0;
  Meter_GetOverallUsage(meter, &bytes);
  return bytes;
}

int64_t CurrentOf(Meter meter) {
  int64_t bytesPerSecond = 0;
  Meter_GetCurrentBandwidth(meter, &bytesPerSecond);
  return bytesPerSecond;
}

int64_t MaxOf(Meter meter) {
  int64_t bytesPerSecond = 0;
  Meter_GetMaxBandwidth(meter, &bytesPerSecond);
  return bytesPerSecond;
}

TEST_F(MeterTest, LimitValuesAreStoredByTheirRules) {
  struct LimitCase {
    int32_t set;
    int32_t stored;
  };
  // Any non-negative value below 1024, including 0, is raised to 1024. Negative values are stored
  // unchanged.
  constexpr LimitCase kCases[] = {
      {0, 1024}, {500, 1024}, {1023, 1024}, {1024, 1024}, {5000, 5000}, {-1, -1}, {-7, -7},
  };
  for (const LimitCase& c : kCases) {
    SCOPED_TRACE(c.set);
    ScopedMeter meter;
    EXPECT_EQ(LimitOf(meter.get()), -1) << "a new meter has no limit";
    EXPECT_TRUE(Meter_SetLimitBandwidth(meter.get(), c.set));
    EXPECT_EQ(LimitOf(meter.get()), c.stored);
  }
}

TEST_F(MeterTest, NewLimitGrantsOneSecondUntilTheNextAccrual) {
  ScopedMeter meter(Meter_RootHandle());
  Meter_SetLimitBandwidth(meter.get(), 10000);
  int32_t grant = 4000;
  EXPECT_TRUE(Meter_Limit(meter.get(), &grant));
  EXPECT_EQ(grant, 4000);
  Meter_Report(meter.get(), grant);
  // Setting the limit gave 10000 of credit. After 4000, the drain gets 4000 and then the 2000
  // left.
  EXPECT_EQ(DrainCredit(meter.get(), 4000), 6000);
  int32_t refused = 4000;
  EXPECT_FALSE(Meter_Limit(meter.get(), &refused));
  // A refused request sets the size to 0.
  EXPECT_EQ(refused, 0);
  Meter_Report(meter.get(), 0);

  clock_.Advance(0.5);
  Meter_Process();  // less than a second since the last accrual: nothing
  EXPECT_EQ(DrainCredit(meter.get(), 4000), 0);
  clock_.Advance(0.52345);
  Meter_Process();  // 1.02345 s: floor(10000 x 1.02345)
  EXPECT_EQ(DrainCredit(meter.get(), 100000), 10234);
}

TEST_F(MeterTest, CreditNeverExceedsOnePointOhFiveSeconds) {
  struct CapCase {
    int32_t limit;
    int64_t cap;
  };
  // 1.05 is the single-precision constant, so 100000 caps at 104999, not 105000.
  constexpr CapCase kCases[] = {{10000, 10499}, {100000, 104999}, {1024, 1075}};
  for (const CapCase& c : kCases) {
    SCOPED_TRACE(c.limit);
    ScopedMeter meter(Meter_RootHandle());
    Meter_SetLimitBandwidth(meter.get(), c.limit);
    DrainCredit(meter.get(), c.limit);
    clock_.Advance(500.0);  // a long pause
    Meter_Process();
    // Credit was drained to 0 before the 500 s pause, so what comes back is only the cap.
    EXPECT_EQ(DrainCredit(meter.get(), c.limit * 3), c.cap);
  }
}

TEST_F(MeterTest, OnlyMetersUnderTheRootAccrue) {
  ScopedMeter linked(Meter_RootHandle());
  ScopedMeter unlinked;
  Meter_SetLimitBandwidth(linked.get(), 2048);
  Meter_SetLimitBandwidth(unlinked.get(), 2048);
  // Setting a limit gives each meter one second of credit whether it is linked or not.
  EXPECT_EQ(DrainCredit(linked.get(), 1000), 2048);
  EXPECT_EQ(DrainCredit(unlinked.get(), 1000), 2048);
  clock_.Advance(1.0);
  Meter_Process();
  EXPECT_EQ(DrainCredit(linked.get(), 1000), 2048);
  EXPECT_EQ(DrainCredit(unlinked.get(), 1000), 0) << "a limit on an unlinked meter gives one second of credit";
}

TEST_F(MeterTest, ParentLimitCutsTheChild) {
  ScopedMeter parent(Meter_RootHandle());
  ScopedMeter child(parent.get());
  Meter_SetLimitBandwidth(parent.get(), 2048);
  Meter_SetLimitBandwidth(child.get(), 10000);
  // The limit read back is the effective one, the smaller of the child's own and its parent's.
  EXPECT_EQ(LimitOf(child.get()), 2048);
  int32_t grant = 5000;
  EXPECT_TRUE(Meter_Limit(child.get(), &grant));
  EXPECT_EQ(grant, 2048);
}

TEST_F(MeterTest, EffectiveLimitTable) {
  struct EffectiveCase {
    const char* label;
    int32_t parent;
    int32_t child;
    int32_t effective;
  };
  constexpr EffectiveCase kCases[] = {
      {"smaller parent wins", 2048, 10000, 2048},
      {"smaller child wins", 10000, 2048, 2048},
      {"no own limit takes the parent's", 4096, -1, 4096},
      {"parent without limit leaves the own", -1, 3000, 3000},
      {"neither", -1, -1, -1},
      // Any limit of 0 or less above means none, so the child's own limit still applies.
      {"parent with another negative value leaves the own", -5, 3000, 3000},
  };
  for (const EffectiveCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // The parent is not linked to the root, so only the limit rules decide these values.
    ScopedMeter parent;
    ScopedMeter child(parent.get());
    Meter_SetLimitBandwidth(parent.get(), c.parent);
    Meter_SetLimitBandwidth(child.get(), c.child);
    EXPECT_EQ(LimitOf(child.get()), c.effective);
  }
}

TEST_F(MeterTest, UnusedGrantGoesBackToEveryLimitedMeterOnThePath) {
  ScopedMeter parent(Meter_RootHandle());
  ScopedMeter middle(parent.get());  // no limit of its own
  ScopedMeter child(middle.get());
  Meter_SetLimitBandwidth(parent.get(), 8192);
  Meter_SetLimitBandwidth(child.get(), 8192);
  int32_t grant = 4096;
  // The grant takes 4096 from both limited meters on the path; the middle one has no credit to
  // take from.
  ASSERT_TRUE(Meter_Limit(child.get(), &grant));
  ASSERT_EQ(grant, 4096);
  Meter_Report(child.get(), 1000);  // 3096 come back to child and parent
  for (Meter meter : {parent.get(), middle.get(), child.get(), Meter_RootHandle()}) EXPECT_EQ(UsageOf(meter), 1000);
  int32_t rest = 100000;
  ASSERT_TRUE(Meter_Limit(child.get(), &rest));
  // Child and parent each had 8192 - 4096 + 3096 = 7192 left, so the child can now take all of it.
  EXPECT_EQ(rest, 8192 - 1000);
  Meter_Report(child.get(), rest);
  // The parent gave exactly what the child took.
  int32_t fromParent = 100000;
  // The child's take used up the parent's credit, so the parent itself is refused.
  EXPECT_FALSE(Meter_Limit(parent.get(), &fromParent));
  Meter_Report(parent.get(), 0);
}

TEST_F(MeterTest, ReturnedCreditStaysWithinTheCap) {
  ScopedMeter meter(Meter_RootHandle());
  Meter_SetLimitBandwidth(meter.get(), 10000);
  int32_t grant = 6000;
  ASSERT_TRUE(Meter_Limit(meter.get(), &grant));  // credit 4000
  clock_.Advance(1.0);
  Meter_Process();  // credit 10499 (capped from 14000)
  Meter_Report(meter.get(), 0);  // 6000 back, still 10499
  EXPECT_EQ(DrainCredit(meter.get(), 100000), 10499);
}

TEST_F(MeterTest, TransfersBelowOneLimitShareItsCredit) {
  ScopedMeter group(Meter_RootHandle());
  ScopedMeter first(group.get());
  ScopedMeter second(group.get());
  Meter_SetLimitBandwidth(group.get(), 4096);
  int32_t grant = 3000;
  // Credit is held on the group, so both children draw on the same 4096.
  ASSERT_TRUE(Meter_Limit(first.get(), &grant));
  Meter_Report(first.get(), grant);
  EXPECT_EQ(DrainCredit(second.get(), 3000), 1096);
  clock_.Advance(1.0);
  Meter_Process();
  // One second adds 4096, under the 1.05 s cap of about 4300, and the two children share it in any
  // split.
  EXPECT_EQ(DrainCredit(first.get(), 1000) + DrainCredit(second.get(), 1000), 4096);
  EXPECT_EQ(UsageOf(group.get()), 3000 + 1096 + 4096);
}

TEST_F(MeterTest, NoLimitOnThePathLeavesTheSizeAlone) {
  ScopedMeter parent(Meter_RootHandle());
  ScopedMeter child(parent.get());
  int32_t size = 123456;
  EXPECT_TRUE(Meter_Limit(child.get(), &size));
  EXPECT_EQ(size, 123456);
  int32_t nothing = 0;
  EXPECT_FALSE(Meter_Limit(child.get(), &nothing));
  int32_t negative = -3;
  EXPECT_FALSE(Meter_Limit(child.get(), &negative));
  Meter_Report(child.get(), 50);
  EXPECT_EQ(UsageOf(parent.get()), 50);
}

TEST_F(MeterTest, ProcessCalculatesBandwidthOncePerSecond) {
  ScopedMeter meter(Meter_RootHandle());
  // The meter is under the root, so the same 5000 bytes also count there.
  Meter_Report(meter.get(), 5000);
  clock_.Advance(0.9);
  Meter_Process();
  EXPECT_EQ(CurrentOf(meter.get()), 0) << "not a second yet";
  // 2.0 s since the last calculation: 5000 / 2 = 2500 for both meter and root.
  clock_.Advance(1.1);
  Meter_Process();  // 5000 bytes over 2 s
  EXPECT_EQ(CurrentOf(meter.get()), 2500);
  EXPECT_EQ(MaxOf(meter.get()), 2500);
  EXPECT_EQ(CurrentOf(Meter_RootHandle()), 2500);
  Meter_Report(meter.get(), 1000);
  clock_.Advance(1.0);
  Meter_Process();
  // Current follows the newest second (1000 bytes), while max keeps the 2500 peak and usage keeps
  // adding up.
  EXPECT_EQ(CurrentOf(meter.get()), 1000);
  EXPECT_EQ(MaxOf(meter.get()), 2500);
  EXPECT_EQ(UsageOf(meter.get()), 6000);
}

TEST_F(MeterTest, UpdateAndFinalFigure) {
  ScopedMeter meter;
  clock_.Advance(0.0625);
  Meter_Report(meter.get(), 1000);
  Meter_UpdateFinal(meter.get());
  EXPECT_EQ(CurrentOf(meter.get()), 9999) << "62.5 ms count as 0.10000000149011612 s";
  Meter_Update(meter.get());
  // Update divides by the real 0.0625 s: 1000 / 0.0625 = 16000.
  EXPECT_EQ(CurrentOf(meter.get()), 16000);
  EXPECT_EQ(MaxOf(meter.get()), 16000);
}

TEST_F(MeterTest, ResetClearsTheSubtreeAndCountersKeepTheLimit) {
  ScopedMeter parent(Meter_RootHandle());
  ScopedMeter child(parent.get());
  Meter_SetLimitBandwidth(parent.get(), 4096);
  Meter_SetLimitBandwidth(child.get(), 2048);
  Meter_Report(child.get(), 700);
  clock_.Advance(1.0);
  Meter_Process();
  ASSERT_EQ(MaxOf(child.get()), 700);

  // ResetCounters clears usage and bandwidth for the meter and its children but leaves their
  // limits.
  Meter_ResetCounters(parent.get());
  for (Meter meter : {parent.get(), child.get()}) {
    EXPECT_EQ(UsageOf(meter), 0);
    EXPECT_EQ(CurrentOf(meter), 0);
    EXPECT_EQ(MaxOf(meter), 0);
  }
  EXPECT_EQ(LimitOf(child.get()), 2048);
  // Reset also clears the limits throughout the subtree, which brings both back to -1.
  Meter_Reset(parent.get());
  EXPECT_EQ(LimitOf(parent.get()), -1);
  EXPECT_EQ(LimitOf(child.get()), -1);
  EXPECT_EQ(UsageOf(Meter_RootHandle()), 700) << "meters above are not reset";
}

TEST_F(MeterTest, DeletingAParentLeavesChildrenCounting) {
  ScopedMeter parent(Meter_RootHandle());
  ScopedMeter child(parent.get());
  Meter_SetLimitBandwidth(parent.get(), 2048);
  Meter_SetLimitBandwidth(child.get(), 8192);
  ASSERT_EQ(LimitOf(child.get()), 2048);
  // After the parent goes, the child is cut off from the root, so its reports reach no one above
  // it.
  Meter_Release(parent.handle());
  EXPECT_EQ(LimitOf(child.get()), 8192) << "parentless now";
  Meter_Report(child.get(), 10);
  EXPECT_EQ(UsageOf(child.get()), 10);
  EXPECT_EQ(UsageOf(Meter_RootHandle()), 0);
}

TEST_F(MeterTest, MovingAMeterChangesWhereItCounts) {
  ScopedMeter first(Meter_RootHandle());
  ScopedMeter second(Meter_RootHandle());
  ScopedMeter child(first.get());
  // Each report counts only along the parent chain in place at that moment: 5 via first, 7 via
  // second, 11 with no parent. The child's own total is 23 and the root's is 12.
  Meter_Report(child.get(), 5);
  Meter_SetParentHandle(child.get(), second.get());
  Meter_Report(child.get(), 7);
  Meter_SetParentHandle(child.get(), nullptr);
  Meter_Report(child.get(), 11);
  EXPECT_EQ(UsageOf(first.get()), 5);
  EXPECT_EQ(UsageOf(second.get()), 7);
  EXPECT_EQ(UsageOf(child.get()), 23);
  EXPECT_EQ(UsageOf(Meter_RootHandle()), 12);
}

TEST_F(MeterTest, VerboseMeterLogsEachReport) {
  ScopedMeter meter;
  Meter_SetVerbose(meter.get(), true);
  fstest::LogCapture capture;
  Meter_Report(meter.get(), 10);
  Meter_Report(meter.get(), 32);
  EXPECT_EQ(capture.Count("reported 10 bytes, counted overall 10 bytes"), 1);
  EXPECT_EQ(capture.Count("reported 32 bytes, counted overall 42 bytes"), 1);
  // Each report writes one line starting with the meter's address.
  EXPECT_EQ(capture.Count("Meter 0x"), 2);
}

TEST_F(MeterTest, ConcurrentGrantsNeverExceedTheCredit) {
  ScopedMeter group(Meter_RootHandle());
  Meter_SetLimitBandwidth(group.get(), 100000);
  // The clock never moves, so the group's one second of credit (100000) is all the threads can be
  // granted, however the grants interleave.
  constexpr int kThreads = 8;
  std::vector<Meter> transfers(kThreads);
  for (Meter& transfer : transfers) {
    Meter_Create(&transfer);
    Meter_SetParentHandle(transfer, group.get());
  }
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (Meter transfer : transfers) {
    threads.emplace_back([transfer, &granted] {
      for (int round = 0; round < 2000; ++round) {
        int32_t grant = 97;
        if (Meter_Limit(transfer, &grant)) granted += grant;
        // After a refusal the grant is 0, so the meter is still told that nothing was used.
        Meter_Report(transfer, grant);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 100000);
  EXPECT_EQ(UsageOf(group.get()), 100000);
  for (Meter& transfer : transfers) Meter_Release(&transfer);
}

TEST_F(MeterTest, PairHangsUnderPairAndReportsEachSide) {
  MeterRW parent = nullptr;
  MeterRW pair = nullptr;
  MeterRW_Create(&parent);
  MeterRW_Create(&pair);
  // Only the read meter is linked to the root, so the write side counts nowhere above the pair.
  MeterRW_SetReadParentHandle(parent, Meter_RootHandle());
  MeterRW_SetParentHandle(pair, parent);
  MeterRW_SetLimitBandwidth(parent, 4096, -1);
  MeterRW_ReportRead(pair, 100);
  MeterRW_ReportWrite(pair, 30);
  int64_t read = 0;
  int64_t write = 0;
  MeterRW_GetOverallUsage(parent, &read, &write);
  EXPECT_EQ(read, 100);
  EXPECT_EQ(write, 30);
  EXPECT_EQ(UsageOf(Meter_RootHandle()), 100) << "only the read side hangs under the root";
  int32_t readLimit = 0;
  int32_t writeLimit = 0;
  MeterRW_GetLimitBandwidth(pair, &readLimit, &writeLimit);
  EXPECT_EQ(readLimit, 4096);
  EXPECT_EQ(writeLimit, -1);
  int32_t onlyWrite = 0;
  // A null for either output is allowed; only the side that was asked for is filled in.
  EXPECT_TRUE(MeterRW_GetLimitBandwidth(pair, nullptr, &onlyWrite));
  int32_t grant = 10000;
  EXPECT_TRUE(MeterRW_LimitRead(pair, &grant));
  EXPECT_EQ(grant, 4096);
  MeterRW_ReportRead(pair, grant);
  grant = 10000;
  // The write side has no limit anywhere on its path, so the requested size passes unchanged.
  EXPECT_TRUE(MeterRW_LimitWrite(pair, &grant));
  EXPECT_EQ(grant, 10000);
  MeterRW_Release(&pair);
  // The parent keeps what the released pair reported: 100 + 4096, plus this 1.
  MeterRW_ReportRead(parent, 1);
  MeterRW_GetOverallUsage(parent, &read, nullptr);
  EXPECT_EQ(read, 100 + 4096 + 1);
  MeterRW_Release(&parent);
  EXPECT_EQ(parent, nullptr);
}

TEST(MeterDeathTest, MisuseAborts) {
  TestCore_Init();
  Meter meter = nullptr;
  // This test does not call Meter_Init, so there is no root handle to return.
  EXPECT_DEATH(Meter_RootHandle(), "Pointer is NULL");
  EXPECT_DEATH(Meter_Report(nullptr, 1), "Pointer is NULL");
  Meter_Create(&meter);
  int32_t size = 10;
  EXPECT_DEATH(Meter_Limit(meter, nullptr), "Pointer is NULL");
  MeterRW pair = nullptr;
  MeterRW_Create(&pair);
  // A MeterRW handle passed as a Meter, or the other way round, fails the class check.
  EXPECT_DEATH(Meter_Limit(reinterpret_cast<Meter>(pair), &size), "Class mismatch pointer");
  EXPECT_DEATH(MeterRW_ReportRead(reinterpret_cast<MeterRW>(meter), 1), "Class mismatch pointer");
  MeterRW_Release(&pair);
  Meter_Release(&meter);
}

}  // namespace
