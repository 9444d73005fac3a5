// Tests of the taskbar tile: the progress states, the 0.125 s redraw throttle and the stripes'
// frame counts on a controlled clock, and the geometry of the frame, bar, stripes, icon and overlay
// as the views draw them into a recording painter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/linux/nativedock.h"
#include "core/linux/nativeui.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/nativeui-test-support.h"

namespace {

using nativeuitest::DrawOperation;
using nativeuitest::Fake;
using nativeuitest::FakeImage;
using nativeuitest::kRecordingPainter;

// The base fixture is set up first and torn down last, around a 128 by 128 tile view of the
// fixture's own.
class NativeDock : public nativeuitest::NativeUIFixture {
 protected:
  void SetUp() override {
    NativeUIFixture::SetUp();
    NativeDockTileView_Init(&view_, 128, 128);
  }
  void TearDown() override {
    NativeDockTileView_Dealloc(&view_);
    NativeUIFixture::TearDown();
  }
  // Draws with no icon, passing the vector as the painter's context, so each call of
  // kRecordingPainter appends one operation.
  std::vector<DrawOperation> Draw() {
    std::vector<DrawOperation> operations;
    NativeDockTileView_DrawRect(view_, nullptr, &kRecordingPainter, &operations);
    return operations;
  }
  NativeDockTileView* view_ = nullptr;
};

void ExpectRect(const NativeDockRect& rect, double x, double y, double width, double height) {
  EXPECT_DOUBLE_EQ(rect.x, x);
  EXPECT_DOUBLE_EQ(rect.y, y);
  EXPECT_DOUBLE_EQ(rect.width, width);
  EXPECT_DOUBLE_EQ(rect.height, height);
}

void ExpectColor(const NativeDockColor& color, const NativeDockColor& expected) {
  EXPECT_DOUBLE_EQ(color.red, expected.red);
  EXPECT_DOUBLE_EQ(color.green, expected.green);
  EXPECT_DOUBLE_EQ(color.blue, expected.blue);
  EXPECT_DOUBLE_EQ(color.alpha, expected.alpha);
}

// Joins the operation kinds with single spaces, for example "save clip fill", so a whole sequence
// is checked in one comparison.
std::string Kinds(const std::vector<DrawOperation>& operations) {
  std::string kinds;
  for (const DrawOperation& operation : operations) kinds += (kinds.empty() ? "" : " ") + operation.kind;
  return kinds;
}

TEST_F(NativeDock, InitialState) {
  // -2 means no bar. The tile starts there, clean, with no overlay.
  EXPECT_EQ(NativeDockTileView_Progress(view_), -2);
  EXPECT_FALSE(NativeDockTileView_Indeterminate(view_));
  EXPECT_FALSE(NativeDockTileView_Dirty(view_));
  EXPECT_EQ(NativeDockTileView_OverlayImage(view_), nullptr);
  NativeDockProgressIndicator* indicator = view_->ProgressIndicator;
  // The bar's frame is the top 16 points across the full 128-point width of the tile.
  ExpectRect(indicator->Frame, 0, 0, 128, 16);
  EXPECT_EQ(NativeDockProgressIndicator_Progress(indicator), 0);
  EXPECT_EQ(NativeDockProgressIndicator_AnimationFrame(indicator), 0);
  EXPECT_FALSE(NativeDockProgressIndicator_Indeterminate(indicator));
  ExpectColor(NativeDockProgressIndicator_BarColor(indicator), {30 / 256.0, 104 / 256.0, 209 / 256.0, 1.0});
}

struct ProgressCase {
  const char* label;
  int32_t start;
  int32_t value;
  bool result;
  int32_t progress;
  bool indeterminate;
  bool dirty;
  int32_t barProgress;  // the indicator's progress afterwards
};

// Refused values change nothing. An accepted new value marks the tile dirty. Going to stripes (-1)
// keeps the bar's last progress, while going to no bar (-2) sets it to 0.
constexpr ProgressCase kProgressCases[] = {
    {"101 is refused", 50, 101, false, 50, false, false, 50},
    {"-3 is refused", -1, -3, false, -1, true, false, 0},
    {"the current value changes nothing", 50, 50, true, 50, false, false, 50},
    {"no bar stays no bar", -2, -2, true, -2, false, false, 0},
    {"a bar where there was none", -2, 50, true, 50, false, true, 50},
    {"stripes after a bar", 50, -1, true, -1, true, true, 50},
    {"a plain bar after stripes", -1, 30, true, 30, false, true, 30},
    {"no bar after stripes stops them", -1, -2, true, -2, false, true, 0},
    {"0 is an empty bar", -2, 0, true, 0, false, true, 0},
    {"100 is a full bar", 0, 100, true, 100, false, true, 100},
};

TEST_F(NativeDock, ProgressStates) {
  for (const ProgressCase& c : kProgressCases) {
    SCOPED_TRACE(c.label);
    // Each case uses a new view, and the dirty flag is cleared after the start value, so `dirty`
    // reflects only the second call.
    NativeDockTileView_Dealloc(&view_);
    NativeDockTileView_Init(&view_, 128, 128);
    ASSERT_TRUE(NativeDockTileView_SetProgress(view_, c.start));
    NativeDockTileView_SetDirty(view_, false);
    EXPECT_EQ(NativeDockTileView_SetProgress(view_, c.value), c.result);
    EXPECT_EQ(NativeDockTileView_Progress(view_), c.progress);
    EXPECT_EQ(NativeDockTileView_Indeterminate(view_), c.indeterminate);
    EXPECT_EQ(NativeDockProgressIndicator_Indeterminate(view_->ProgressIndicator), c.indeterminate);
    EXPECT_EQ(NativeDockTileView_Dirty(view_), c.dirty);
    EXPECT_EQ(NativeDockProgressIndicator_Progress(view_->ProgressIndicator), c.barProgress);
  }
}

// The accepted range is -2 to 100; both ends are accepted and the values one step beyond them are
// refused.
TEST_F(NativeDock, TaskbarRefusesValuesOutsideTheRange) {
  EXPECT_FALSE(NativeTaskbar_SetProgress(nullptr, 101));
  EXPECT_FALSE(NativeTaskbar_SetProgress(nullptr, -3));
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 100));
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, -2));
}

// The tile of NativeUI_Init starts dirty at 1.000 s; the throttle counts from the last redraw.
TEST_F(NativeDock, RefreshRedrawsAtMostEveryEighthOfASecond) {
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 0) << "0 s after the start";
  // 0.124 s after the start is still inside the interval, so the tile stays undrawn.
  Advance(124);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 0) << "0.124 s after the start";
  Advance(1);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 1) << "0.125 s after the start";

  // After the redraw at 0.125 s, refreshes at 0.175 s and 0.225 s come less than 0.125 s after it.
  // The refresh at 0.250 s is exactly 0.125 s after it and draws.
  NativeTaskbar_SetProgress(nullptr, 50);
  Advance(50);
  NativeTaskbar_Refresh();
  Advance(50);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 1) << "two refreshes 0.05 s apart within the interval";
  Advance(25);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 2);
  EXPECT_EQ(Fake().lastTileProgress, 50);
  // At the same moment, with nothing dirty, no redraw happens.
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 2) << "nothing changed";
}

TEST_F(NativeDock, AnUnchangedValueIsNotRedrawn) {
  // At 0.200 s the interval has passed, so the refresh draws once, covering both the starting
  // dirtiness and the new value.
  Advance(200);
  NativeTaskbar_SetProgress(nullptr, 40);
  NativeTaskbar_Refresh();
  ASSERT_EQ(Fake().tileDisplays, 1);
  Advance(1000);
  // Setting the current value again is accepted but does not mark the tile dirty, even a second
  // later.
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 40));
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 1);
}

TEST_F(NativeDock, AfterAQuietPeriodTheFirstChangeIsDrawnAtOnce) {
  Advance(200);
  NativeTaskbar_Refresh();
  // After five quiet seconds the interval since the last redraw has long passed, so the change is
  // drawn at the first refresh.
  Advance(5000);
  NativeTaskbar_SetProgress(nullptr, 20);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 2);
  EXPECT_EQ(Fake().lastTileProgress, 20);
}

// Refreshes exactly 0.125 s apart advance the stripes by 2 frames (2.5 rounded down) per redraw.
TEST_F(NativeDock, StripesAdvanceTwoFramesPerEighthOfASecond) {
  // The fixture's own view is used here, not the taskbar's tile.
  NativeDockTileView_SetProgress(view_, -1);
  // After 20 comes 22, which wraps to 2, as in kFrameCases, where 21 becomes 1.
  const int32_t expected[] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 2, 4};
  int32_t displays = Fake().tileDisplays;
  for (int32_t frame : expected) {
    Advance(125);
    NativeDockTileView_Refresh(view_);
    EXPECT_EQ(NativeDockProgressIndicator_AnimationFrame(view_->ProgressIndicator), frame);
    // While stripes run, each refresh after the interval redraws the tile.
    EXPECT_EQ(Fake().tileDisplays, ++displays);
  }
}

struct ElapsedCase {
  const char* label;
  uint64_t milliseconds;
  int32_t frames;
};

// Frames equal elapsed milliseconds times 20 per second, rounded down and capped at 5: 150 ms
// gives 3, 250 ms gives 5, and 1000 ms would give 20 but is capped at 5.
constexpr ElapsedCase kElapsedCases[] = {
    {"below the interval nothing moves", 124, 0},
    {"0.125 s", 125, 2},
    {"0.15 s", 150, 3},
    {"0.2 s", 200, 4},
    {"0.25 s", 250, 5},
    {"a pause of a second is at most 5", 1000, 5},
};

TEST_F(NativeDock, StripesMoveTwentyFramesPerSecondAtMostFivePerRedraw) {
  for (const ElapsedCase& c : kElapsedCases) {
    SCOPED_TRACE(c.label);
    NativeDockTileView_Dealloc(&view_);
    NativeDockTileView_Init(&view_, 128, 128);
    NativeDockTileView_SetProgress(view_, -1);
    Advance(c.milliseconds);
    NativeDockTileView_Refresh(view_);
    EXPECT_EQ(NativeDockProgressIndicator_AnimationFrame(view_->ProgressIndicator), c.frames);
  }
}

struct FrameCase {
  int32_t value;
  int32_t stored;
};

// Values above 20 lose 20: 21 becomes 1 and 25 becomes 5, while 20 itself is kept.
constexpr FrameCase kFrameCases[] = {{0, 0}, {5, 5}, {20, 20}, {21, 1}, {23, 3}, {25, 5}};

TEST_F(NativeDock, AnimationFramesAboveTwentyWrap) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.value);
    NativeDockProgressIndicator_SetAnimationFrame(view_->ProgressIndicator, c.value);
    EXPECT_EQ(NativeDockProgressIndicator_AnimationFrame(view_->ProgressIndicator), c.stored);
  }
}

// 18 plus the capped 5 makes 23, which wraps to 3.
TEST_F(NativeDock, FrameEighteenAdvancedByFiveBecomesThree) {
  NativeDockTileView_SetProgress(view_, -1);
  NativeDockProgressIndicator_SetAnimationFrame(view_->ProgressIndicator, 18);
  Advance(1000);
  NativeDockTileView_Refresh(view_);
  EXPECT_EQ(NativeDockProgressIndicator_AnimationFrame(view_->ProgressIndicator), 3);
}

struct BarCase {
  const char* label;
  int32_t progress;
  double width;
};

// The bar width is the progress over 100 times the 122-point interior. 50 gives 61, and 30 is
// computed with a float ratio so the expected value matches to the bit.
const BarCase kBarCases[] = {
    {"0 draws the empty frame", 0, 0.0},
    {"50 fills half of the interior", 50, 61.0},
    {"100 fills the interior", 100, 122.0},
    {"30 in single precision", 30, static_cast<double>(30 / 100.0f) * 122.0},
};

TEST_F(NativeDock, BarGeometry) {
  for (const BarCase& c : kBarCases) {
    SCOPED_TRACE(c.label);
    NativeDockTileView_SetProgress(view_, c.progress);
    std::vector<DrawOperation> operations = Draw();
    // A frame and three fills, each inset by one more point, then the bar at (3, 3), 10 points
    // high. The bar fill is present even at 0, with a width of 0.
    ASSERT_EQ(Kinds(operations), "save clip fill fill fill fill restore");
    ExpectRect(operations[1].rect, 0, 0, 128, 16);
    ExpectRect(operations[2].rect, 0, 0, 128, 16);
    ExpectColor(operations[2].color, kNativeDockControlShadowColor);
    ExpectRect(operations[3].rect, 1, 1, 126, 14);
    ExpectColor(operations[3].color, kNativeDockWhiteColor);
    ExpectRect(operations[4].rect, 2, 2, 124, 12);
    ExpectColor(operations[4].color, kNativeDockControlColor);
    ExpectRect(operations[5].rect, 3, 3, c.width, 10);
    ExpectColor(operations[5].color, kNativeDockBarColor);
  }
}

TEST_F(NativeDock, StripeGeometry) {
  NativeDockTileView_SetProgress(view_, -1);
  NativeDockProgressIndicator_SetAnimationFrame(view_->ProgressIndicator, 7);
  std::vector<DrawOperation> operations = Draw();
  // Background first, then one stripe every 20 points from x = -7 while x < 128.
  ASSERT_EQ(operations.size(), 5u + 7u * 4u + 1u);
  EXPECT_EQ(Kinds({operations.begin(), operations.begin() + 5}), "save clip fill fill fill");
  const double starts[] = {-7, 13, 33, 53, 73, 93, 113};
  for (size_t stripe = 0; stripe < 7; stripe++) {
    SCOPED_TRACE(stripe);
    const DrawOperation* block = &operations[5 + stripe * 4];
    EXPECT_EQ(block[0].kind, "save");
    EXPECT_EQ(block[1].kind, "clip");
    // Every stripe is clipped to the 122 by 10 interior, so the stripe starting at x = -7 is cut
    // at x = 3.
    ExpectRect(block[1].rect, 3, 3, 122, 10);
    ASSERT_EQ(block[2].kind, "path");
    ExpectColor(block[2].color, kNativeDockBarColor);
    double x = starts[stripe];
    // Each stripe is a slanted band: its top edge runs from x+10 to x+20 at y = 3, and its bottom
    // edge from x+10 back to x at y = 13.
    const NativeDockPoint expected[4] = {{x + 10, 3}, {x + 20, 3}, {x + 10, 13}, {x, 13}};
    ASSERT_EQ(block[2].points.size(), 4u);
    for (size_t point = 0; point < 4; point++) {
      EXPECT_DOUBLE_EQ(block[2].points[point].x, expected[point].x);
      EXPECT_DOUBLE_EQ(block[2].points[point].y, expected[point].y);
    }
    EXPECT_EQ(block[3].kind, "restore");
  }
  EXPECT_EQ(operations.back().kind, "restore");
}

TEST_F(NativeDock, IconOverlayAndBarOfTheTile) {
  FakeImage icon{"icon"};
  FakeImage overlay{"overlay"};
  std::vector<DrawOperation> operations;
  NativeDockTileView_DrawRect(view_, &icon, &kRecordingPainter, &operations);
  // With no bar (-2) and no overlay, only the icon is drawn, filling the 128 by 128 tile.
  ASSERT_EQ(Kinds(operations), "image") << "no overlay and no bar at -2";
  ExpectRect(operations[0].rect, 0, 0, 128, 128);
  EXPECT_EQ(operations[0].image, &icon);

  NativeDockTileView_SetOverlayImage(view_, &overlay);
  NativeDockTileView_SetProgress(view_, -1);
  operations.clear();
  NativeDockTileView_DrawRect(view_, &icon, &kRecordingPainter, &operations);
  ASSERT_GE(operations.size(), 3u);
  EXPECT_EQ(operations[1].kind, "image");
  EXPECT_EQ(operations[1].image, &overlay);
  // The overlay covers the bottom-right quarter of the tile, is drawn after the icon, and comes
  // before the bar.
  ExpectRect(operations[1].rect, 64, 64, 64, 64);
  EXPECT_EQ(operations[2].kind, "save") << "the bar follows at -1";
  // Clears the overlay so the view does not keep a FakeImage that is destroyed before TearDown
  // frees the view.
  NativeDockTileView_SetOverlayImage(view_, nullptr);
}

TEST_F(NativeDock, TheOverlayIsHeldUntilReplacedOrTheTileGoes) {
  FakeImage first{"first"};
  FakeImage second{"second"};
  NativeDockTileView_SetOverlayImage(view_, &first);
  // The image starts with one reference and the view adds its own. Replacing the overlay releases
  // the old image, and Dealloc releases the current one.
  EXPECT_EQ(first.references, 2);
  NativeDockTileView_SetOverlayImage(view_, &second);
  EXPECT_EQ(first.references, 1);
  EXPECT_EQ(second.references, 2);
  NativeDockTileView_Dealloc(&view_);
  EXPECT_EQ(view_, nullptr);
  EXPECT_EQ(second.references, 1);
}

TEST_F(NativeDock, OverlayIconMarksTheTaskbarTileDirty) {
  FakeImage overlay{"overlay"};
  Advance(200);
  NativeTaskbar_Refresh();
  ASSERT_EQ(Fake().tileDisplays, 1);
  Advance(200);
  // At 0.400 s, 0.2 s after the last redraw, the overlay change alone marks the tile dirty and is
  // drawn at the next refresh.
  NativeTaskbar_SetOverlayIcon(nullptr, &overlay);
  NativeTaskbar_Refresh();
  EXPECT_EQ(Fake().tileDisplays, 2);
  ASSERT_FALSE(Fake().lastTileDrawing.empty());
  EXPECT_EQ(Fake().lastTileDrawing[0].image, &overlay);
  // Clearing the overlay releases the tile's reference, leaving only the test's own.
  NativeTaskbar_SetOverlayIcon(nullptr, nullptr);
  EXPECT_EQ(overlay.references, 1);
}

TEST_F(NativeDock, NullViewAborts) {
  // Both calls must abort with "Pointer is NULL" rather than dereference a null view.
  EXPECT_DEATH(NativeDockTileView_SetProgress(nullptr, 1), "Pointer is NULL");
  EXPECT_DEATH(NativeDockTileView_Refresh(nullptr), "Pointer is NULL");
}

}  // namespace
