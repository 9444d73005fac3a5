// The skin window's life on a fake engine and the recording native back end, on a controlled
// clock: configuration, load time-out, and the orderly close with live script instances.
#include "browser/skinwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/browser/skinwindow-fixture.h"

namespace {

using namespace skinwindowtest;

struct SizeCase {
  const char* label;
  const char* config;
  int32_t width;
  int32_t height;
};

TEST_F(SkinWindowTest, MinimumSizeIsAtLeastOneAndIsTheInitialContentSize) {
  const SizeCase kCases[] = {
      {"defaults", "{}", 600, 400},
      {"zero width", R"({"minWidth": 0})", 1, 400},
      {"negative height", R"({"minHeight": -5})", 600, 1},
      {"keys without regard to case", R"({"MINWIDTH": 800, "minheight": 500})", 800, 500},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Open(c.config);
    int32_t width = 0;
    int32_t height = 0;
    SkinWindow_GetMinSize(window_, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(Native()->frame.width, c.width);
    SkinWindow_Release(&window_);
  }
}

struct FrameCase {
  const char* label;
  const char* config;
  int32_t kind;
  bool popup;
};

TEST_F(SkinWindowTest, FrameKindFromTextOrObject) {
  const FrameCase kCases[] = {
      {"default", "{}", 0, false},
      {"popup object", R"({"windowFrame": {"style": "Popup"}})", 2, true},
      {"normal and resizable", R"({"windowFrame": {"style": "Normal", "resizable": true}})", 4, false},
      {"borderless text", R"({"windowFrame": "Borderless"})", 1, false},
      {"unknown name", R"({"windowFrame": "Sideways"})", 0, false},
  };
  for (const FrameCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Open(c.config);
    EXPECT_EQ(SkinWindow_GetFrameKind(window_), c.kind);
    EXPECT_EQ(SkinWindow_IsPopup(window_), c.popup);
    SkinWindow_Release(&window_);
  }
}

TEST_F(SkinWindowTest, PopupFrameAnswersResizableOrNormal) {
  const std::pair<const char*, const char*> kCases[] = {
      {"{}", "Normal"}, {R"({"popupFrame": "resizable"})", "Resizable"}, {R"({"popupFrame": "Popup"})", "Normal"}};
  for (const auto& [config, expected] : kCases) {
    SCOPED_TRACE(config);
    Open(config);
    char frame[32] = "";
    EXPECT_TRUE(SkinWindow_GetPopupFrame(window_, frame, sizeof frame));
    EXPECT_STREQ(frame, expected);
    SkinWindow_Release(&window_);
  }
}

TEST_F(SkinWindowTest, NavigatesOnceTheViewExists) {
  Open("{}", /*deferEmbed=*/true);
  ProcessAt(1001);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowConfigured);
  EXPECT_EQ(browser_->Count("Navigate"), 0);
  browser_->embedded = true;
  ProcessAt(1002);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  EXPECT_EQ(browser_->Count("Navigate"), 1);
}

struct TimeoutCase {
  const char* label;
  const char* config;
  double after;  // seconds after loading
  bool timesOut;
};

TEST_F(SkinWindowTest, LoadTimeOutOfAWindowStillWaitingForItsView) {
  const TimeoutCase kCases[] = {
      {"default limit not yet passed", "{}", 30.0, false},
      {"default limit passed", "{}", 30.5, true},
      {"zero never times out", R"({"loadTimeout": 0})", 100000.0, false},
      {"negative never times out", R"({"loadTimeout": -1})", 100000.0, false},
      {"own limit passed", R"({"loadTimeout": 5})", 5.25, true},
      {"visible window never times out", R"({"visible": true})", 100000.0, false},
  };
  for (const TimeoutCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Fake().alerts.clear();
    g_now = 1000.0;
    Open(c.config, /*deferEmbed=*/true);
    ProcessAt(1000.0 + c.after);
    EXPECT_EQ(SkinWindow_GetState(window_), c.timesOut ? kSkinWindowTearingDown : kSkinWindowConfigured);
    ASSERT_EQ(Fake().alerts.size(), c.timesOut ? 1u : 0u);
    if (c.timesOut) {
      EXPECT_EQ(Fake().alerts[0].message + "|" + Fake().alerts[0].informativeText,
                "Host|Timeout waiting for window to load");
      // The view never existed: the teardown is done at once and the window finishes.
      ProcessAt(g_now + 0.1);
      EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowFinished);
      EXPECT_FALSE(SkinWindow_Process(window_));
    }
    SkinWindow_Release(&window_);
  }
}

TEST_F(SkinWindowTest, ASecondaryWindowThatNavigatedNeverTimesOut) {
  Open("{}");
  ProcessAt(1000.1);
  ASSERT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  ProcessAt(5000);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  EXPECT_TRUE(Fake().alerts.empty());
}

TEST_F(SkinWindowTest, CloseWithLiveInstancesRetriesEveryQuarterSecond) {
  Open("{}");
  ProcessAt(1000.0);
  AddLiveInstance();
  SkinWindow_NativeClose(window_);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  // The page lets go of its instance at once, but the window looks again only at the retry.
  Interop_RemoveInstancesActiveInRequester(window_);
  ProcessAt(1000.2);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  EXPECT_EQ(Native()->closeCount, 0);
  ProcessAt(1000.25);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  EXPECT_EQ(Native()->closeCount, 1);
  EXPECT_EQ(browser_->Count("Unembed"), 1);
  EXPECT_FALSE(WebBrowser_CheckEmbed(SkinWindow_GetBrowser(window_)));
  ProcessAt(1000.5);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowFinished);
  EXPECT_FALSE(SkinWindow_Process(window_));
}

TEST_F(SkinWindowTest, CloseGivesUpWaitingAfterThirtySecondsAndCloses) {
  Open("{}");
  ProcessAt(1000.0);
  AddLiveInstance();
  SkinWindow_NativeClose(window_);
  for (double t = 1000.25; t <= 1030.0; t += 0.25) {
    ProcessAt(t);
    ASSERT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated) << "at " << t - 1000.0;
  }
  ProcessAt(1030.25);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  EXPECT_EQ(Native()->closeCount, 1);
  // Finishing removes the leaked instance.
  ProcessAt(1030.5);
  EXPECT_FALSE(SkinWindow_Process(window_));
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 0);
}

TEST_F(SkinWindowTest, ALoadedPageThatCannotCloseOnlyHearsClose) {
  Open("{}");
  ProcessAt(1000.0);
  SkinWindow_SetLoaded(window_, true);
  SkinWindow_NativeClose(window_);
  SkinWindow_Close(window_);
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].notification, "Close");
  EXPECT_TRUE(fired_[0].frameNotification);   // the user's close
  EXPECT_FALSE(fired_[1].frameNotification);  // the script's close
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  EXPECT_EQ(Native()->closeCount, 0);
  EXPECT_EQ(browser_->Count("Unembed"), 0);
  // The script's change is over at the next pump pass; then the page allows the close.
  ProcessAt(1000.1);
  EXPECT_TRUE(SkinWindow_GetFrameNotification(window_));
  SkinWindow_SetCanClose(window_, true);
  SkinWindow_Close(window_);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(SkinWindowTest, ClosingBeforeThePageLoadedClosesAtOnce) {
  Open("{}");
  ProcessAt(1000.0);
  SkinWindow_NativeClose(window_);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  // A second close of a closed window does nothing.
  SkinWindow_NativeClose(window_);
  EXPECT_EQ(Native()->closeCount, 1);
}

TEST_F(SkinWindowTest, ATeardownThatFinishesLaterKeepsTheWindowTearingDown) {
  Open("{}");
  ProcessAt(1000.0);
  browser_->deferTeardown = true;
  SkinWindow_NativeClose(window_);
  ProcessAt(1000.1);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  browser_->FinishTeardown();
  ProcessAt(1000.2);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowFinished);
}

TEST_F(SkinWindowTest, EmergencyCloseAllowsTheCloseAndDropsTheInstances) {
  Open(R"({"windowFrame": "Popup"})");
  ProcessAt(1000.0);
  SkinWindow_SetLoaded(window_, true);
  AddLiveInstance();
  SkinWindow_SetReadyEmergencyClose(window_);
  EXPECT_EQ(SkinWindow_GetFrameKind(window_), 0);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 0);
  SkinWindow_NativeClose(window_);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
}

TEST_F(SkinWindowTest, ConfigTextsAndTheInstanceId) {
  Open(R"({"title": "Fish &amp; chips", "custom": {"flag": true}})");
  char text[64] = "";
  EXPECT_TRUE(SkinWindow_GetConfig(window_, "custom.flag", "", text, sizeof text));
  EXPECT_STREQ(text, "true");
  EXPECT_TRUE(SkinWindow_GetConfig(window_, "missing", "fallback", text, sizeof text));
  EXPECT_STREQ(text, "fallback");
  EXPECT_EQ(Native()->title, "Fish & chips");
  char id[64] = "";
  EXPECT_TRUE(SkinWindow_GetInstanceId(window_, id, sizeof id));
  EXPECT_EQ(std::string(id).size(), 32u);
}

TEST(SkinWindowDeathTest, AnotherClassAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(SkinWindow_Process(dictionary), "Class mismatch pointer");
  EXPECT_DEATH(SkinWindow_Process(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
