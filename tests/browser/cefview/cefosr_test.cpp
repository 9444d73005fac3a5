// Off-screen page images from synthetic BGRA frames of 800 x 600, the popup widget composited on
// top, and the limits of automatic sizing, recorded on a stand-in browser's host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cefapp.h"
#include "browser/cefloader.h"
#include "browser/cefosr.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Builds a BGRA frame of width x height pixels, four bytes each, with every byte set to value; the
// product is taken in size_t.
std::vector<uint8_t> Frame(uint8_t value, int width = kWidth, int height = kHeight) {
  return std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, value);
}

// Holds what the last view-change callback saw, plus how many times it ran; -1 marks a field not
// yet written.
struct ViewChanges {
  int count = 0;
  int32_t size = -1, width = -1, height = -1;
};

// Matches the view-change hook installed in SetUp: user is the fixture's ViewChanges, and each
// call counts itself and overwrites the last size, width and height.
bool RecordViewChange(void*, void* user, const void*, int32_t size, int32_t width, int32_t height) {
  ViewChanges* changes = static_cast<ViewChanges*>(user);
  ++changes->count;
  changes->size = size;
  changes->width = width;
  changes->height = height;
  return true;
}

// Looks up cef_standin_host_calls in the library CEFLoader_GetHandle returns and asks it for the
// calls recorded on this browser's host, reading into a 64 KiB buffer; the result ends at the
// first NUL.
std::string HostCalls(cef_browser_t* browser) {
  auto calls = reinterpret_cast<int (*)(cef_browser_t*, char*, int)>(dlsym(CEFLoader_GetHandle(), "cef_standin_host_calls"));
  std::vector<char> text(1 << 16);
  calls(browser, text.data(), static_cast<int>(text.size()));
  return text.data();
}

class CEFOffscreenTest : public ::testing::Test {
 protected:
  // The hook goes into state_ before any paint, so the first PaintView is already reported.
  void SetUp() override {
    state_.viewChange = RecordViewChange;
    state_.viewChangeUser = &changes_;
    // The window info is only needed to create the browser, so it is disposed right after; host_
    // comes from the browser, and TearDown releases host_ before browser_.
    cef_window_info_t* info = CEFApp_InitWindowInfo(nullptr, kWidth, kHeight, kCEFChildTypeOffscreen, "CefBrowserWindow");
    browser_ = CEF().cef_browser_host_create_browser_sync(info, nullptr, nullptr, nullptr, nullptr, nullptr);
    CEFApp_DisposeWindowInfo(&info);
    ASSERT_NE(browser_, nullptr);
    host_ = browser_->get_host(browser_);
  }
  void TearDown() override {
    CEFObject_Release(host_);
    CEFObject_Release(browser_);
  }
  // Sends one page (PET_VIEW) paint with the given dirty rectangles; width and height describe
  // frame and default to 800 x 600.
  void PaintView(const std::vector<uint8_t>& frame, std::vector<cef_rect_t> dirty, int width = kWidth, int height = kHeight) {
    CEFOffscreen_OnPaint(&state_, nullptr, host_, PET_VIEW, dirty.size(), dirty.data(), frame.data(), width, height);
  }
  // Reads only the first byte of pixel (x, y) with a row stride of viewWidth pixels; Frame fills
  // all four bytes alike, so one byte tells which frame a pixel came from.
  uint8_t Pixel(int x, int y) const { return state_.viewImage[(static_cast<size_t>(y) * state_.viewWidth + x) * 4]; }
  CEFOffscreen state_;
  ViewChanges changes_;
  cef_browser_t* browser_ = nullptr;
  cef_browser_host_t* host_ = nullptr;
};

TEST_F(CEFOffscreenTest, FirstPaintFillsTheImageAndADirtyRectangleChangesOnlyItsRows) {
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  ASSERT_EQ(state_.viewImage.size(), static_cast<size_t>(kWidth) * kHeight * 4);
  EXPECT_EQ(std::vector<uint8_t>(state_.viewImage), Frame(1));
  EXPECT_EQ(changes_.count, 1);
  EXPECT_EQ(changes_.width, kWidth);

  // The second paint marks a 10 x 10 rectangle at (5, 5), so only x and y in 5..14 may take 2;
  // every other pixel must still hold the first frame's 1.
  PaintView(Frame(2), {{5, 5, 10, 10}});
  size_t changed = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
      EXPECT_EQ(Pixel(x, y), inside ? 2 : 1) << x << "," << y;
      if (Pixel(x, y) == 2) ++changed;
      // Stops at the first wrong pixel instead of reporting up to 480000 failures.
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(changed, 100u) << "10 rows of 40 bytes";
}

TEST_F(CEFOffscreenTest, DirtyRectanglesOutsideTheViewAreClipped) {
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  // The first rectangle starts at (796, 598) and is cut to the 4 x 2 pixels left at the
  // bottom-right corner; the second starts at (-10, -10) and keeps only (0, 0) to (1, 1), so (1,
  // 1) changes and (2, 2) does not.
  PaintView(Frame(3), {{kWidth - 4, kHeight - 2, 50, 50}, {-10, -10, 12, 12}});
  EXPECT_EQ(Pixel(kWidth - 1, kHeight - 1), 3);
  EXPECT_EQ(Pixel(1, 1), 3);
  EXPECT_EQ(Pixel(2, 2), 1);
}

TEST_F(CEFOffscreenTest, EmptyPaintKeepsTheImageAndStillReports) {
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  // A 0 x 0 paint with no pixels must leave the kept image alone, yet the view-change hook still
  // runs and reports width 0.
  PaintView({}, {{0, 0, 0, 0}}, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(state_.viewImage), Frame(1));
  EXPECT_EQ(changes_.count, 2);
  EXPECT_EQ(changes_.width, 0) << "the view forwards nothing of size 0";
  // The size now differs again from the last paint's 0 x 0.
  PaintView(Frame(4), {{0, 0, 10, 10}});
  EXPECT_EQ(Pixel(0, 0), 4) << "a size change copies the whole frame";
}

TEST_F(CEFOffscreenTest, PopupIsCompositedAtItsRectangleAndHidingRepaints) {
  // With a scale factor of 2 the popup rectangle, given in logical points, is stored doubled in
  // device pixels.
  state_.deviceScaleFactor = 2.0f;
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  CEFOffscreen_OnPopupShow(&state_, host_, true);
  cef_rect_t popup{100, 50, 20, 10};  // logical points; (200, 100) 40 x 20 in device pixels
  CEFOffscreen_OnPopupSize(&state_, &popup);
  EXPECT_EQ(state_.popupRect.x, 200);
  EXPECT_EQ(state_.popupRect.width, 40);
  std::vector<uint8_t> widget = Frame(9, 40, 20);
  // The popup paint carries no dirty rectangles; its pixels show up only when the next page paint
  // is composed.
  CEFOffscreen_OnPaint(&state_, nullptr, host_, PET_POPUP, 0, nullptr, widget.data(), 40, 20);
  // The next page paint lays the widget over the page at its rectangle.
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  // Checks the popup's first and last pixels, (200, 100) and (239, 119), and one pixel past each
  // edge: left, right, bottom and top.
  for (auto [x, y, expected] : std::vector<std::tuple<int, int, int>>{
           {200, 100, 9}, {239, 119, 9}, {199, 100, 1}, {240, 100, 1}, {200, 120, 1}, {200, 99, 1}}) {
    EXPECT_EQ(Pixel(x, y), expected) << x << "," << y;
  }
  // Hiding clears the stored widget image and rectangle; the host's call record is then searched
  // for an "invalidate 0" entry, and after the next page paint for "invalidate 1".
  CEFOffscreen_OnPopupShow(&state_, host_, false);
  EXPECT_TRUE(state_.popupImage.empty());
  EXPECT_EQ(state_.popupRect.width, 0);
  std::string calls = HostCalls(browser_);
  EXPECT_NE(calls.find("invalidate 0"), std::string::npos) << calls;
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  EXPECT_NE(HostCalls(browser_).find("invalidate 1"), std::string::npos) << "the old popup area is repainted";
}

TEST_F(CEFOffscreenTest, PopupPartlyOutsideTheViewStaysInsideTheImage) {
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  // The rectangle starts 10 pixels before the right edge and 5 above the top, so only part of the
  // 30 x 20 widget lies over the page.
  cef_rect_t popup{kWidth - 10, -5, 30, 20};
  CEFOffscreen_OnPopupSize(&state_, &popup);
  std::vector<uint8_t> widget = Frame(7, 30, 20);
  CEFOffscreen_OnPaint(&state_, nullptr, host_, PET_POPUP, 0, nullptr, widget.data(), 30, 20);
  PaintView(Frame(1), {{0, 0, kWidth, kHeight}});
  // Row 0's last column is covered by the widget; columns that would run past x = 799 must not
  // spill into column 0 of the next row.
  EXPECT_EQ(Pixel(kWidth - 1, 0), 7);
  EXPECT_EQ(Pixel(0, 1), 1) << "no row wraps to the next line";
  EXPECT_EQ(state_.viewImage.size(), static_cast<size_t>(kWidth) * kHeight * 4);
}

TEST_F(CEFOffscreenTest, AutoResizeLimits) {
  cef_size_t minimum{}, maximum{};
  // For these values a minimum width of 100 comes back as 256, a maximum width of 1440 is kept and
  // a maximum height of 0 comes back as 144.
  CEFOffscreen_AutoResizeLimits(100, 0, 1440, 0, &minimum, &maximum);
  EXPECT_EQ(minimum.width, 256);
  EXPECT_EQ(maximum.height, 144);
  EXPECT_EQ(maximum.width, 1440);
  // Here 300 x 50 is kept as the minimum, a maximum width of 0 comes back as 32767 and a maximum
  // height of 900 is kept.
  CEFOffscreen_AutoResizeLimits(300, 50, 0, 900, &minimum, &maximum);
  EXPECT_EQ(minimum.width, 300);
  EXPECT_EQ(minimum.height, 50);
  EXPECT_EQ(maximum.width, 32767);
  EXPECT_EQ(maximum.height, 900);
  // Starting auto-resize on this state sends its limits to the host, as the recorded
  // set_auto_resize_enabled call shows, and keeps the minimum width in state_.
  CEFOffscreen_StartAutoResize(&state_, nullptr, host_);
  EXPECT_NE(HostCalls(browser_).find("set_auto_resize_enabled 1 256x0 32767x144"), std::string::npos)
      << HostCalls(browser_);
  EXPECT_EQ(state_.minWidth, 256);
}

TEST(CEFOffscreenScale, DpiAndConversions) {
  CEFOffscreen state;
  cef_screen_info_t info{};
  info.device_scale_factor = 1.0f;
  // 96 DPI gives the scale 1 that info already has, so nothing changes; 600 DPI would give 6.25,
  // above the limit of 5 the message names.
  EXPECT_FALSE(CEFOffscreen_ApplyScreenDpi(&state, 96, 800, 600, &info)) << "same scale";
  EXPECT_FALSE(CEFOffscreen_ApplyScreenDpi(&state, 600, 800, 600, &info)) << "above 5";
  // 144 / 96 gives 1.5, which is stored, and info's rectangle width takes the 800 passed in.
  EXPECT_TRUE(CEFOffscreen_ApplyScreenDpi(&state, 144, 800, 600, &info));
  EXPECT_FLOAT_EQ(state.deviceScaleFactor, 1.5f);
  EXPECT_EQ(info.rect.width, 800);
  int32_t value = 101;
  // 101 / 1.5 is 67.33 and comes back as 67; 67 x 1.5 is 100.5 and comes back as 100, so a round
  // trip can lose a device pixel.
  CEFOffscreen_DeviceToLogical(&state, &value);
  EXPECT_EQ(value, 67);
  CEFOffscreen_LogicalToDevice(&state, &value);
  EXPECT_EQ(value, 100);
  EXPECT_FALSE(CEFOffscreen_GetScreenInfo(&state, nullptr, &info)) << "the platform gives no DPI";
}

}  // namespace
