// The connection filter: strikes per source port in four rounds, blocks, round changes, and the
// trust switch, all on a clock the tests set (every call takes its time).
#include <gtest/gtest.h>

#include <array>

#include "core/authenticate.h"
#include "tests/core/test-support.h"
#include "web/webserver-filter.h"

namespace {

using core::WebServerFilter;

constexpr int32_t kPort = 50000;

class WebServerFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  // A time inside the current round: before the next change.
  double Inside() const { return filter.GetNextTick() - 30; }
  std::array<bool, 4> Marks(int32_t port) {
    bool marks[4] = {false, false, false, false};
    filter.GetBlockStateForTest(port, marks);
    return {marks[0], marks[1], marks[2], marks[3]};
  }
  WebServerFilter filter{false};
};

TEST_F(WebServerFilterTest, TrackedPortRange) {
  struct Case {
    int32_t port;
    bool tracked;
    int32_t index;
  };
  constexpr Case kCases[] = {{0, false, -1024}, {1023, false, -1}, {1024, true, 0}, {65535, true, 64511},
                             {65536, false, 64512}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    int32_t port = c.port;
    EXPECT_EQ(WebServerFilter::AdjustPort(port), c.tracked);
    EXPECT_EQ(port, c.index);
  }
  EXPECT_FALSE(filter.ValidatePort(1023, Inside())) << "untracked ports are refused";
  filter.BlockPort(1023, Inside(), true);  // ignored, no crash
  bool marks[4] = {};
  EXPECT_FALSE(filter.GetBlockStateForTest(1023, marks));
  for (int32_t port : {1024, 65535}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(filter.ValidatePort(port, Inside()));
    filter.BlockPort(port, Inside(), true);
    EXPECT_FALSE(filter.ValidatePort(port, Inside()));
  }
}

TEST_F(WebServerFilterTest, FourStrikesPassTheFifthBlocks) {
  double now = Inside();
  for (int32_t strike = 1; strike <= 4; ++strike) {
    SCOPED_TRACE(strike);
    filter.BlockPort(kPort, now, false);
    EXPECT_TRUE(filter.ValidatePort(kPort, now));
  }
  // Strikes fill the round before the current one first and the current one last.
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{true, true, true, true}));
  filter.BlockPort(kPort, now, false);
  EXPECT_FALSE(filter.ValidatePort(kPort, now));
  EXPECT_EQ(filter.ValidateConnection(0x0100007F, kPort, now), core::kWebServerFilterRefuse);
  EXPECT_TRUE(filter.ValidatePort(kPort + 1, now)) << "other ports are not touched";
}

TEST_F(WebServerFilterTest, StrikeOrderFillsOlderRoundsFirst) {
  double now = Inside();
  filter.BlockPort(kPort, now, false);
  // marks[i] is round (current + i) mod 4: the round before the current one is i = 3.
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{false, false, false, true}));
  filter.BlockPort(kPort, now, false);
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{false, false, true, true}));
  filter.BlockPort(kPort, now, false);
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{false, true, true, true}));
}

TEST_F(WebServerFilterTest, ImmediateStrikeBlocksUntilTheNextRound) {
  double now = Inside();
  filter.BlockPort(kPort, now, true);
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{true, true, true, true}));
  EXPECT_FALSE(filter.ValidatePort(kPort, now));
  EXPECT_FALSE(filter.ValidatePort(kPort, filter.GetNextTick() - 0.001)) << "still the same round";
  double change = filter.GetNextTick();
  EXPECT_TRUE(filter.ValidatePort(kPort, change)) << "the new round has no mark: the block is lifted";
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{false, true, true, true}));
  // Lifted for good: a single strike now no longer finds the port blocked.
  filter.BlockPort(kPort, change + 1, false);
  EXPECT_TRUE(filter.ValidatePort(kPort, change + 1));
}

TEST_F(WebServerFilterTest, TrustSwitchOffAcceptsEveryConnection) {
  double now = Inside();
  filter.BlockPort(kPort, now, true);
  ASSERT_TRUE(Authenticate_SetEnabled(false));
  EXPECT_EQ(filter.ValidateConnection(0x0100007F, kPort, now), core::kWebServerFilterAccept);
  EXPECT_EQ(filter.ValidateConnection(0x0100007F, 80, now), core::kWebServerFilterAccept);
  ASSERT_TRUE(Authenticate_SetEnabled(true));
  EXPECT_EQ(filter.ValidateConnection(0x0100007F, kPort, now), core::kWebServerFilterRefuse);
  EXPECT_EQ(filter.ValidatePath("/x", 7), 7) << "the path check hands the result back";
}

TEST_F(WebServerFilterTest, RoundTime) {
  double tick = filter.GetNextTick();
  filter.SetRoundTime(0);
  EXPECT_EQ(filter.GetRoundTime(), 60);
  EXPECT_LE(filter.GetNextTick(), tick) << "never later than before";
  filter.SetRoundTime(5);
  EXPECT_EQ(filter.GetRoundTime(), 5);
  EXPECT_LT(filter.GetNextTick(), tick - 50) << "a shorter round brings the change forward";
  filter.SetRoundTime(-3);
  EXPECT_EQ(filter.GetRoundTime(), 60);
}

// Rounds age one per round time: each change clears the round that becomes the newest, so an
// immediate strike's marks are gone after four changes.
TEST_F(WebServerFilterTest, AgingByRounds) {
  struct Case {
    const char* label;
    double roundsLater;  // after the first due change, in round times
    std::array<bool, 4> marks;
  };
  const Case kCases[] = {
      {"due change: one round", 0, {false, true, true, true}},
      {"just short of a round later: still one", 0.99, {false, true, true, true}},
      {"one round later: two", 1.01, {false, true, true, false}},
      {"two rounds later: three", 2.01, {false, true, false, false}},
      {"three rounds later: all four", 3.01, {false, false, false, false}},
      {"far later: at most four", 40, {false, false, false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WebServerFilter fresh(true);
    fresh.BlockPort(kPort, fresh.GetNextTick() - 30, true);
    double due = fresh.GetNextTick();
    fresh.Tick(due + c.roundsLater * fresh.GetRoundTime());
    bool marks[4] = {};
    fresh.GetBlockStateForTest(kPort, marks);
    EXPECT_EQ((std::array<bool, 4>{marks[0], marks[1], marks[2], marks[3]}), c.marks);
    EXPECT_NEAR(fresh.GetNextTick(), due + c.roundsLater * 60 + 60, 1e-6);
  }
}

TEST_F(WebServerFilterTest, TickBeforeTheDueTimeChangesNothing) {
  filter.BlockPort(kPort, Inside(), true);
  double tick = filter.GetNextTick();
  filter.Tick(tick - 0.5);
  EXPECT_EQ(filter.GetNextTick(), tick);
  EXPECT_EQ(Marks(kPort), (std::array<bool, 4>{true, true, true, true}));
}

}  // namespace
