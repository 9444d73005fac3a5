// The skin window's life on a fake engine and the recording native back end, on a controlled
// clock: configuration, load time-out, and the orderly close with live script instances.
#include "browser/skinwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/linux/nativeui-internal.h"
#include "core/memstream.h"
#include "skin/skinfile.h"
#include "tests/core/test-support.h"

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/browser/skinwindow-fixture.h"

namespace {

using namespace skinwindowtest;

// One minimum-size configuration with the width and height it must produce.
struct SizeCase {
  const char* label;
  const char* config;
  int32_t width;
  int32_t height;
};

TEST_F(SkinWindowTest, MinimumSizeIsAtLeastOneAndIsTheInitialContentSize) {
  // Defaults are 600 by 400. A zero or negative minimum is raised to 1, and keys match whatever
  // their case.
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
    // The native content starts at the minimum width, so a new window is exactly as wide as its
    // minimum.
    EXPECT_EQ(Native()->frame.width, c.width);
    // Each case releases its window so the next Open starts fresh and TearDown finds window_
    // cleared.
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
  // Expected kinds are the values SkinWindow_GetFrameKind reports. An unknown name falls back to
  // the default kind, and only the Popup style counts as a popup.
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
  // "resizable" is matched without regard to case and answers "Resizable". An absent key, and any
  // other name including "Popup", answers "Normal".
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
  // With the embed deferred, the first pass finds no view and must not navigate. Setting embedded
  // lets the next pass navigate exactly once.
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
  // Opened at 1000, the default limit has not passed at 1030.0 but has passed at 1030.5. A limit
  // of 5 has passed at 1005.25. A zero or negative limit, or a visible window, never times out.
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
    // Fake() alerts and g_now outlive each loop pass, so both are reset before each case.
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
  // One pass 0.1 seconds after opening is enough to navigate when the embed is not deferred. Once
  // navigated, the window is no longer subject to the load time-out even 4000 seconds on.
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
  // While an instance is live, the close only starts waiting, and the state stays Navigated.
  SkinWindow_NativeClose(window_);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  // The page lets go of its instance at once, but the window looks again only at the retry.
  Interop_RemoveInstancesActiveInRequester(window_);
  // At 1000.2 the first 0.25-second retry (due at 1000.25) has not come, so the released instance
  // goes unnoticed.
  ProcessAt(1000.2);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  EXPECT_EQ(Native()->closeCount, 0);
  // At 1000.25 the retry finds no instances. It closes the native window once, unembeds the view
  // and starts the teardown.
  ProcessAt(1000.25);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  EXPECT_EQ(Native()->closeCount, 1);
  EXPECT_EQ(browser_->Count("Unembed"), 1);
  EXPECT_FALSE(WebBrowser_CheckEmbed(SkinWindow_GetBrowser(window_)));
  // The next pass finishes the window, after which Process answers false.
  ProcessAt(1000.5);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowFinished);
  EXPECT_FALSE(SkinWindow_Process(window_));
}

TEST_F(SkinWindowTest, CloseGivesUpWaitingAfterThirtySecondsAndCloses) {
  Open("{}");
  ProcessAt(1000.0);
  AddLiveInstance();
  SkinWindow_NativeClose(window_);
  // 0.25 is exact in binary, so t steps exactly. There are 120 passes from 1000.25 to 1030.0, all
  // still waiting because the instance is never released.
  for (double t = 1000.25; t <= 1030.0; t += 0.25) {
    ProcessAt(t);
    ASSERT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated) << "at " << t - 1000.0;
  }
  // At 1030.25 the 30-second limit has passed. The window closes anyway, with the instance still
  // live.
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
  // The page counts as loaded, so a close is first offered to the page as a notification.
  SkinWindow_SetLoaded(window_, true);
  // The user's close only notifies and does nothing else, because the page has not allowed
  // closing.
  SkinWindow_NativeClose(window_);
  // The script's close also notifies, but with frameNotification false, and is refused for the
  // same reason.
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
  // A page that has not loaded hears no "Close". The window tears down at once.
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
  // The browser holds its teardown open, so the window stays TearingDown across passes until
  // FinishTeardown.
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
  // The emergency preparation resets the frame kind to 0 and drops the window's live instances.
  // The following close then tears down at once, even on a loaded page.
  SkinWindow_SetReadyEmergencyClose(window_);
  EXPECT_EQ(SkinWindow_GetFrameKind(window_), 0);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 0);
  SkinWindow_NativeClose(window_);
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
}

TEST_F(SkinWindowTest, ConfigTextsAndTheInstanceId) {
  // "&amp;" in the title reaches the native window as "&". The custom object is read later through
  // a dotted path.
  Open(R"({"title": "Fish &amp; chips", "custom": {"flag": true}})");
  char text[64] = "";
  // A boolean value is given as the text "true"; a missing path gives the caller's fallback.
  EXPECT_TRUE(SkinWindow_GetConfig(window_, "custom.flag", "", text, sizeof text));
  EXPECT_STREQ(text, "true");
  EXPECT_TRUE(SkinWindow_GetConfig(window_, "missing", "fallback", text, sizeof text));
  EXPECT_STREQ(text, "fallback");
  EXPECT_EQ(Native()->title, "Fish & chips");
  char id[64] = "";
  EXPECT_TRUE(SkinWindow_GetInstanceId(window_, id, sizeof id));
  // The instance id is 32 characters long.
  EXPECT_EQ(std::string(id).size(), 32u);
}

// ---- Sprite-sheet icons ------------------------------------------------------------------------

class SkinWindowSpriteSheet : public SkinWindowTest {
 protected:
  void SetUp() override {
    SkinWindowTest::SetUp();
    SkinFile_Init();
    // The fake decoder accepts the first file as a 64 by 32 sheet and rejects the second. Both are
    // written before SkinFile_Attach.
    TestWriteFile(skin_.File("images/sheet.png"), "sheet 64x32");
    TestWriteFile(skin_.File("images/broken.png"), "not an image");
    ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
  }
  void TearDown() override {
    // The window is released, through the base TearDown, before the skin files are removed.
    SkinWindowTest::TearDown();
    SkinFile_Remove();
  }
  const std::string& IconName() {
    // A static keeps the returned reference valid when no application icon is set.
    static std::string none = "none";
    return Fake().applicationIcon != nullptr ? static_cast<FakeImage*>(Fake().applicationIcon)->name : none;
  }
  TestTempDir skin_;
};

struct IconCase {
  const char* label;
  // The rectangle asked for, whether setting the big icon succeeds, and the icon name expected
  // afterwards.
  int32_t x, y, width, height;
  bool result;
  const char* icon;  // the application icon afterwards
};

TEST_F(SkinWindowSpriteSheet, BigIconsAreCutFromTheSheetWhenTheyFit) {
  Open(R"({"spriteSheet": "images/sheet.png"})");
  ASSERT_TRUE(SkinWindow_HasSpriteSheet(window_));
  const IconCase kCases[] = {
      {"top left", 0, 0, 16, 16, true, "cut 0,0,16,16"},
      {"bottom right corner exactly", 48, 16, 16, 16, true, "cut 48,16,16,16"},
      {"one column too far", 49, 0, 16, 16, false, "cut 48,16,16,16"},
      {"one row too far", 0, 17, 16, 16, false, "cut 48,16,16,16"},
      {"negative x", -1, 0, 16, 16, false, "cut 48,16,16,16"},
      {"negative width", 0, 0, -16, 16, false, "cut 48,16,16,16"},
      {"wraps past the 32-bit limit", 2147483600, 0, 100, 16, false, "cut 48,16,16,16"},
      {"zero width clears", 0, 0, 0, 16, true, "none"},
  };
  for (const IconCase& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SkinWindow_SetBigIcon(window_, c.x, c.y, c.width, c.height), c.result);
    EXPECT_EQ(IconName(), c.icon);
    // The small and notification-area icons check the same rectangle and change nothing.
    bool checks = c.x >= 0 && c.y >= 0 && c.width >= 0 && c.height >= 0 &&
                  (c.width < 1 || c.height < 1 || (int64_t{c.x} + c.width <= 64 && int64_t{c.y} + c.height <= 32));
    EXPECT_EQ(SkinWindow_SetSmallIcon(window_, c.x, c.y, c.width, c.height), checks);
    EXPECT_EQ(SkinWindow_SetNotificationAreaIcon(window_, c.x, c.y, c.width, c.height), checks);
  }
  // small starts non-null, at its own address, so the test can see that a failed GetSmallIcon
  // writes nullptr.
  NativeImage small = &small;
  EXPECT_FALSE(SkinWindow_GetSmallIcon(window_, &small));
  EXPECT_EQ(small, nullptr);
}

TEST_F(SkinWindowSpriteSheet, TheWindowHoldsOneReferenceOnItsSheetAndEachIconIsHandedOver) {
  Open(R"({"spriteSheet": "images/sheet.png"})");
  ASSERT_TRUE(SkinWindow_SetBigIcon(window_, 0, 0, 8, 8));
  ASSERT_TRUE(SkinWindow_SetTaskbarOverlay(window_, 8, 0, 8, 8));
  // images[0] is the decoded sheet and images[1] the first cut, because NewImage appends in call
  // order.
  FakeImage* sheet = Platform().images[0].get();
  EXPECT_EQ(sheet->references, 1);
  EXPECT_EQ(Platform().images[1]->references, 1) << "the dock keeps the icon, the window lets go";
  SkinWindow_Release(&window_);
  // Releasing the window lets go of its one reference on the sheet, bringing it to 0.
  EXPECT_EQ(sheet->references, 0);
}

TEST_F(SkinWindowSpriteSheet, AMissingOrUnreadableSheetLeavesTheWindowWithoutIcons) {
  // A missing file, a file the decoder rejects, and no spriteSheet key all leave the window
  // without a sheet.
  for (const char* config : {R"({"spriteSheet": "images/missing.png"})", R"({"spriteSheet": "images/broken.png"})",
                             "{}"}) {
    SCOPED_TRACE(config);
    Open(config);
    EXPECT_FALSE(SkinWindow_HasSpriteSheet(window_));
    EXPECT_FALSE(SkinWindow_SetBigIcon(window_, 0, 0, 1, 1));
    // Without a sheet, even the empty rectangle is refused, unlike the zero-width clear that
    // succeeds when a sheet is loaded.
    EXPECT_FALSE(SkinWindow_SetSmallIcon(window_, 0, 0, 0, 0));
    SkinWindow_Release(&window_);
  }
}

// ---- Cursor and viewport hooks, centring --------------------------------------------------------

TEST_F(SkinWindowTest, ACursorCallbackTakesEveryCursorChange) {
  Open("{}");
  std::vector<std::string> names;
  // user is the names vector. While a callback is set, changes go to it and the native cursor is
  // left alone.
  SkinWindow_SetCursorChangeCallback(window_, &names, [](void*, void* user, const char* cursor) {
    static_cast<std::vector<std::string>*>(user)->push_back(cursor);
    return true;
  });
  EXPECT_TRUE(SkinWindow_SetCursor(window_, "text"));
  EXPECT_EQ(names, std::vector<std::string>{"text"});
  EXPECT_TRUE(Fake().cursorLog.empty());
}

TEST_F(SkinWindowTest, WithoutACallbackTheCursorChangesOnlyWhileVisible) {
  Open("{}");
  // A hidden window without a callback refuses the change.
  EXPECT_FALSE(SkinWindow_SetCursor(window_, "pointer"));
  EXPECT_TRUE(Fake().cursorLog.empty());
  ASSERT_TRUE(SkinWindow_Show(window_));
  // Names match without regard to case, so "POINTER" logs "system:pointer".
  EXPECT_TRUE(SkinWindow_SetCursor(window_, "POINTER"));
  EXPECT_TRUE(SkinWindow_SetCursor(window_, "banana"));  // unknown names are "auto": the arrow
  EXPECT_EQ(Fake().cursorLog, (std::vector<std::string>{"system:pointer", "system:default"}));
}

struct CenterCase {
  const char* label;
  int32_t screenWidth, screenHeight;
  bool fromViewport;
  bool result;
  // The expected frame top left after centring, or -1 when the frame must stay where it was.
  int32_t x, y;  // the frame's top left; -1: not moved
};

TEST_F(SkinWindowTest, CentringUsesTheViewportOrTheScreenAndNeverGoesOffTheTop) {
  // The content is 600 x 400 under a 22-point title bar.
  const CenterCase kCases[] = {
      {"screen", 1440, 900, false, true, 420, 239},
      {"viewport", 1000, 800, true, true, 200, 189},
      {"viewport smaller than the window", 500, 300, true, true, 0, 0},
      {"viewport without a size", 0, 0, true, false, -1, -1},
  };
  Observe({"Move"});
  for (const CenterCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Open("{}");
    if (c.fromViewport) {
      // The captureless lambda reads the size through user, which points at this array.
      static int32_t size[2];
      size[0] = c.screenWidth;
      size[1] = c.screenHeight;
      SkinWindow_SetViewportSizeCallback(window_, size, [](void*, void* user, int32_t* width, int32_t* height) {
        *width = static_cast<int32_t*>(user)[0];
        *height = static_cast<int32_t*>(user)[1];
        return true;
      });
    }
    fired_.clear();
    // The frame starts at 5,5 so a case that must not move is detectable.
    Native()->frame.x = Native()->frame.y = 5;
    EXPECT_EQ(SkinWindow_Center(window_), c.result);
    if (c.x < 0) {
      EXPECT_TRUE(fired_.empty());
      EXPECT_EQ(Native()->frame.x, 5);
    } else {
      EXPECT_EQ(Native()->frame.x, c.x);
      EXPECT_EQ(Native()->frame.y, c.y);
      ASSERT_EQ(fired_.size(), 1u);
      EXPECT_EQ(fired_[0].values["x"], c.x);
      EXPECT_EQ(fired_[0].values["y"], c.y);
    }
    SkinWindow_Release(&window_);
  }
}

TEST_F(SkinWindowTest, AWindowThatMayNotMoveIsNotCentred) {
  Open("{}");
  // With moving forbidden, Center still answers true but leaves the frame alone, while SetOrigin
  // answers false.
  SkinWindow_SetFlag(window_, kSkinWindowFlagCanMove, false);
  Native()->frame.x = 7;
  EXPECT_TRUE(SkinWindow_Center(window_));
  EXPECT_EQ(Native()->frame.x, 7);
  EXPECT_FALSE(SkinWindow_SetOrigin(window_, 100, 100));
  EXPECT_EQ(Native()->frame.x, 7);
}

// ---- Script frame changes and what the platform reports -------------------------------------------

TEST_F(SkinWindowTest, ShowAndHideAreToldOnlyWhenTheVisibilityChanges) {
  Open("{}");
  Observe({"Show", "Hide"});
  // Repeating Show or Hide fires nothing new, so four calls give only "Show" then "Hide".
  SkinWindow_Show(window_);
  SkinWindow_Show(window_);
  SkinWindow_Hide(window_);
  SkinWindow_Hide(window_);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"Show", "Hide"}));
  EXPECT_FALSE(fired_[0].frameNotification) << "the script's own change";
  // A window that may not be shown is only ever hidden, silently.
  SkinWindow_SetFlag(window_, kSkinWindowFlagCanShow, false);
  SkinWindow_Show(window_);
  EXPECT_FALSE(Native()->visible);
  EXPECT_EQ(fired_.size(), 2u);
}

// The script class names frames as the configuration does; the window keeps the kind and puts it
// on its native window.
TEST_F(SkinWindowTest, AFrameNamedByTheScriptIsKeptAndApplied) {
  Open("{}");
  const char* names[] = {"Borderless", "Resizable", "Normal"};
  // Each name becomes the kind NativeWindow_TranslateFrameString gives it. That kind is both
  // stored and set on the native window.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SkinWindow_SetFrameKind(window_, name));
    EXPECT_EQ(SkinWindow_GetFrameKind(window_), NativeWindow_TranslateFrameString(name));
    int32_t frame = -1;
    ASSERT_TRUE(NativeWindow_GetFrame(SkinWindow_GetNativeHandle(window_), &frame));
    EXPECT_EQ(frame, NativeWindow_TranslateFrameString(name));
  }
  // The check would prove nothing if "Normal" and "Borderless" gave the same kind.
  EXPECT_NE(NativeWindow_TranslateFrameString("Normal"), NativeWindow_TranslateFrameString("Borderless"));
}

TEST_F(SkinWindowTest, ScriptSizesAndOriginsAreToldAtOnceWithFrameNotificationFalse) {
  Open("{}");
  ProcessAt(1000.0);
  Observe({"Move", "Size"});
  // A negative size is refused before anything changes or fires.
  EXPECT_FALSE(SkinWindow_SetSize(window_, -1, 10));
  EXPECT_EQ(Native()->frame.width, 600);
  EXPECT_TRUE(fired_.empty());
  EXPECT_TRUE(SkinWindow_SetSize(window_, 700, 500));
  EXPECT_EQ(Native()->frame.width, 700);
  // 500 of content under a 22-point title bar gives a frame height of 522.
  EXPECT_EQ(Native()->frame.height, 522);
  // 10 by 10 is raised to the 600 by 400 minimum, and that size still fires, which is why
  // fired_[1] reports height 400.
  EXPECT_TRUE(SkinWindow_SetSize(window_, 10, 10));  // never below the minimum
  EXPECT_EQ(Native()->frame.width, 600);
  EXPECT_TRUE(SkinWindow_SetOrigin(window_, 30, 40));
  EXPECT_TRUE(SkinWindow_SetOrigin(window_, 30, 40));  // the same place: nothing told
  EXPECT_EQ(Native()->frame.x, 30);
  EXPECT_EQ(Native()->frame.y, 40);
  ASSERT_EQ(FiredNames(), (std::vector<std::string>{"Size", "Size", "Move"}));
  EXPECT_EQ(fired_[0].values["width"], 700);
  EXPECT_EQ(fired_[1].values["height"], 400);
  for (const Fired& fired : fired_) EXPECT_FALSE(fired.frameNotification);
  // The platform's report of the same frame tells nothing new; the user's own move does, with true.
  int32_t width = 600;
  int32_t height = 400;
  // The platform reports the frame the script already set, so nothing new fires.
  SkinWindow_NotifyFrame(window_, 30, 40, &width, &height);
  EXPECT_EQ(fired_.size(), 3u);
  // The pass ends the script's change, so the next report counts as the user's and carries
  // frameNotification true.
  ProcessAt(1000.1);
  SkinWindow_NotifyFrame(window_, 35, 40, &width, &height);
  ASSERT_EQ(fired_.size(), 4u);
  EXPECT_TRUE(fired_[3].frameNotification);
}

TEST_F(SkinWindowTest, AWindowManagerSizeBelowTheMinimumIsAnsweredWithTheMinimum) {
  Open(R"({"minWidth": 300, "minHeight": 200})");
  Observe({"Size"});
  int32_t width = 120;
  int32_t height = 500;
  // The window manager offers 120 by 500. The width is raised to 300 in place, the height is kept,
  // and one "Size" reports 300 by 500.
  SkinWindow_NotifyFrame(window_, 0, 0, &width, &height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 500);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].values["width"], 300);
  EXPECT_EQ(fired_[0].values["height"], 500);
  // A lower minimum from the page reaches the platform window; negative values become 0.
  EXPECT_TRUE(SkinWindow_SetMinSize(window_, -5, 150));
  int32_t minWidth = -1;
  int32_t minHeight = -1;
  SkinWindow_GetMinSize(window_, &minWidth, &minHeight);
  EXPECT_EQ(minWidth, 0);
  EXPECT_EQ(minHeight, 150);
  EXPECT_EQ(Platform().calls.back(), "MinimumSize 0 150");
}

TEST_F(SkinWindowTest, ActivationSleepAndWake) {
  Open("{}");
  ProcessAt(1000.0);
  void* second = nullptr;
  ASSERT_TRUE(SkinWindow_Create(&second));
  // A second window with no configuration exists only so sleep and wake reach two windows.
  ASSERT_TRUE(SkinWindow_LoadConfig(second, nullptr));
  Observe({"Activate", "Deactivate", "Sleep", "Wake"});
  SkinWindow_NotifyActivated(window_, true);
  // A repeated activation fires nothing new.
  SkinWindow_NotifyActivated(window_, true);
  EXPECT_TRUE(SkinWindow_IsActivated(window_));
  // Losing activation also tells the engine that capture was lost.
  SkinWindow_NotifyActivated(window_, false);
  EXPECT_FALSE(SkinWindow_IsActivated(window_));
  EXPECT_EQ(browser_->Count("SimulateCaptureLost"), 1) << "a drag ends when the window loses the main role";
  SkinWindow_NotifySleepAll(true);
  SkinWindow_NotifySleepAll(false);
  EXPECT_EQ(FiredNames(), (std::vector<std::string>{"Activate", "Deactivate", "Sleep", "Sleep", "Wake", "Wake"}));
  char id[64] = "";
  char secondId[64] = "";
  SkinWindow_GetInstanceId(window_, id, sizeof id);
  SkinWindow_GetInstanceId(second, secondId, sizeof secondId);
  EXPECT_NE(fired_[2].sender, fired_[3].sender);
  // Sleep-all reaches every window, but their order is not fixed, so either order is accepted.
  EXPECT_TRUE((fired_[2].sender == id && fired_[3].sender == secondId) ||
              (fired_[2].sender == secondId && fired_[3].sender == id));
  SkinWindow_Release(&second);
  fired_.clear();
  SkinWindow_NotifySleepAll(true);
  // With the second window released, sleep reaches only window_.
  EXPECT_EQ(fired_.size(), 1u) << "a released window hears nothing";
}

// ---- Input wrappers and the script-driven move ------------------------------------------------------

TEST_F(SkinWindowTest, InputWrappersForwardToTheEngineAndAnswerTrue) {
  Open("{}");
  ProcessAt(1000.0);
  using Wrapper = bool (*)(void*);
  // Each editing wrapper must forward exactly once to the engine slot of the same name.
  const std::pair<Wrapper, const char*> kEditing[] = {
      {SkinWindow_SimulateUndo, "SimulateUndo"}, {SkinWindow_SimulateRedo, "SimulateRedo"},
      {SkinWindow_SimulateCut, "SimulateCut"},   {SkinWindow_SimulateCopy, "SimulateCopy"},
      {SkinWindow_SimulatePaste, "SimulatePaste"}, {SkinWindow_SimulateSelectAll, "SimulateSelectAll"},
  };
  for (const auto& [wrapper, slot] : kEditing) {
    EXPECT_TRUE(wrapper(window_));
    EXPECT_EQ(browser_->Count(slot), 1) << slot;
  }
  EXPECT_TRUE(SkinWindow_SimulateKeyDown(window_, 38, 97, true, 8));
  EXPECT_TRUE(SkinWindow_SimulateCharacter(window_, 38, 97, true, 8));
  EXPECT_TRUE(SkinWindow_SimulateKeyUp(window_, 38, 97, true, 8));
  EXPECT_TRUE(SkinWindow_SimulateMouseDown(window_, 1, 2, 1));
  EXPECT_TRUE(SkinWindow_SimulateMouseWheel(window_, 1, 2, -3));
  // Key and mouse events are logged with the boolean as 1. Key up is counted by slot instead of
  // being logged in input.
  EXPECT_EQ(browser_->input, (std::vector<std::string>{"KeyDown 38 97 1 8", "Character 38 97 1 8", "MouseDown 1 2 1",
                                                         "MouseWheel 1 2 -3"}));
  EXPECT_EQ(browser_->Count("SimulateKeyUp"), 1);
  // Before the view exists nothing reaches the engine, and the wrappers still answer true.
  SkinWindow_NativeClose(window_);
  EXPECT_TRUE(SkinWindow_SimulateCopy(window_));
  // Copy answers true but does not reach the engine, so the count stays 1.
  EXPECT_EQ(browser_->Count("SimulateCopy"), 1);
}

TEST_F(SkinWindowTest, AScriptDrivenMoveFollowsThePointerUntilTheLeftButtonIsReleased) {
  Open("{}");
  ProcessAt(1000.0);
  Observe({"BeginMove"});
  Platform().pointerX = 500;
  Platform().pointerY = 300;
  // No move has begun, so the platform refuses the report and logs nothing.
  SkinWindow_SimulateMouseMove(window_, 10, 10, 1, false);
  EXPECT_EQ(Platform().Count("PointerMoved"), 0) << "no move under way";
  // BeginMove takes the platform pointer (500,300), not the event's coordinates, and reports it on
  // "BeginMove".
  ASSERT_TRUE(SkinWindow_BeginMove(window_));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].values["x"], 500);
  EXPECT_EQ(fired_[0].values["y"], 300);
  Platform().pointerX = 520;
  SkinWindow_SimulateMouseMove(window_, 30, 10, 1, false);
  // Only button 1 ends the move. Button 4 leaves it running, so the next release is still logged.
  SkinWindow_SimulateMouseUp(window_, 30, 10, 4);  // the right button ends nothing
  Platform().pointerY = 290;
  SkinWindow_SimulateMouseUp(window_, 30, 0, 1);
  // "MinimumSize 600 400" comes from Open. Each move and release passes the pointer position, not
  // the page coordinates 30,10.
  EXPECT_EQ(Platform().calls, (std::vector<std::string>{"MinimumSize 600 400", "BeginMove 500 300",
                                                          "PointerMoved 520 300", "PointerReleased 520 290"}));
  // The engine receives every move and release whether or not a drag is under way.
  EXPECT_EQ(browser_->Count("SimulateMouseMove"), 2);
  EXPECT_EQ(browser_->Count("SimulateMouseUp"), 2);
  ASSERT_TRUE(SkinWindow_BeginSize(window_));
  // BeginSize starts from the pointer as last set, 520,290.
  EXPECT_EQ(Platform().calls.back(), "BeginSize 520 290");
}

// ---- The context menu -------------------------------------------------------------------------------

TEST_F(SkinWindowTest, TheContextMenuIsBuiltFromJsonAndItsSelectionsNameTheWindow) {
  // SkinWindow_Init comes before the window and SkinWindow_Remove after it is released.
  SkinWindow_Init("host");
  Open("{}");
  Observe({"ContextMenuSelect"});
  // Truncated JSON is refused.
  EXPECT_FALSE(SkinWindow_SetContextMenu(window_, "[{\"id\": 1, "));
  ASSERT_TRUE(SkinWindow_SetContextMenu(window_, R"([{"id": 1, "text": "Open"}, {"id": 2, "text": "Quit"}])"));
  EXPECT_EQ(nativeuitest::DescribeMenu(NativeUI_GetDockMenu()), "Open,Quit");
  // Selecting entry 1 marks it with "*" in the dock menu.
  EXPECT_TRUE(SkinWindow_SetContextMenuSelect(window_, 1, true));
  EXPECT_EQ(nativeuitest::DescribeMenu(NativeUI_GetDockMenu()), "Open*,Quit");
  // A new menu replaces the window's entries.
  ASSERT_TRUE(SkinWindow_SetContextMenu(window_, R"([{"id": 3, "text": "Help"}])"));
  EXPECT_EQ(nativeuitest::DescribeMenu(NativeUI_GetDockMenu()), "Help");
  // The dock action with id 3 fires "ContextMenuSelect" with id 3, sent under the window's
  // instance id.
  NativeWindow_DockMenuAction(Native(), 3);
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].values["id"], 3);
  char id[64] = "";
  SkinWindow_GetInstanceId(window_, id, sizeof id);
  EXPECT_EQ(fired_[0].sender, id);
  SkinWindow_Release(&window_);
  // Releasing the window removes its entries from the dock menu.
  EXPECT_EQ(nativeuitest::DescribeMenu(NativeUI_GetDockMenu()), "") << "a released window leaves no entries";
  SkinWindow_Remove();
}

// ---- Pictures of the content ------------------------------------------------------------------------

TEST(SkinWindowImageFormat, TheExtensionChoosesTheFormat) {
  const std::pair<const char*, int32_t> kCases[] = {
      {"bmp", kSkinWindowImageBmp},      {"JPG", kSkinWindowImageJpeg}, {".jpg", kSkinWindowImageJpeg},
      {"jp2", kSkinWindowImageJpeg2000}, {"Gif", kSkinWindowImageGif},  {"tiff", kSkinWindowImageTiff},
      {"png", kSkinWindowImagePng},      {"jpeg", kSkinWindowImagePng}, {"", kSkinWindowImagePng},
  };
  for (const auto& [extension, format] : kCases) EXPECT_EQ(SkinWindow_ImageFormatFromExtension(extension), format) << extension;
  EXPECT_EQ(SkinWindow_ImageFormatFromExtension(nullptr), kSkinWindowImagePng);
}

TEST_F(SkinWindowTest, SaveImageWritesThePictureInThePathsFormat) {
  Open("{}");
  TestTempDir folder;
  const std::pair<std::string, std::string> kCases[] = {
      {"shot.JPG", "picture 3"}, {"shot", "picture 0"}, {"dotted.dir/shot", "picture 0"}, {"shot.bmp", "picture 1"}};
  for (const auto& [name, content] : kCases) {
    EXPECT_TRUE(SkinWindow_SaveImage(window_, folder.File(name).c_str())) << name;
    EXPECT_EQ(TestReadFile(folder.File(name)), content) << name;
  }
  Platform().failCapture = true;
  EXPECT_FALSE(SkinWindow_SaveImage(window_, folder.File("failed.png").c_str()));
  // A failed capture returns false and writes no file, which TestReadFile reads as "".
  EXPECT_EQ(TestReadFile(folder.File("failed.png")), "") << "nothing written when there is no picture";
}

TEST_F(SkinWindowTest, SaveImageBufferWritesAtTheOffsetAndGrowsTheStream) {
  Open("{}");
  struct BufferCase {
    const char* label;
    std::string before;
    int32_t offset;
    std::string after;
  };
  const BufferCase kCases[] = {
      {"overwrites and grows", "abcdefgh", 4, std::string("abcdpicture 0")},
      {"appends at the end", "ab", 2, "abpicture 0"},
      {"fills a gap with zeros", "ab", 4, std::string("ab\0\0picture 0", 13)},
      {"inside, the rest kept", "0123456789ABCDEFGHIJ", 1, "0picture 0ABCDEFGHIJ"},
  };
  for (const BufferCase& c : kCases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream = nullptr;
    ASSERT_TRUE(MemoryStream_Create(&stream));
    int32_t count = 0;
    MemoryStream_SetAutoGrow(stream, true);
    ASSERT_TRUE(MemoryStream_Write(stream, c.before.data(), static_cast<int32_t>(c.before.size()), &count));
    // The stream is grown to fit even when it would not grow by itself.
    MemoryStream_SetAutoGrow(stream, false);
    EXPECT_TRUE(SkinWindow_SaveImageBuffer(window_, "png", c.offset, stream));
    // Read back exactly the used length, which SaveImageBuffer has grown where needed.
    std::string after(static_cast<size_t>(MemoryStream_GetUsed(stream)), '\0');
    MemoryStream_ReadAt(stream, 0, after.data(), static_cast<int32_t>(after.size()), &count);
    EXPECT_EQ(after, c.after);
    MemoryStream_Release(&stream);
  }
}

// ---- The dialog queue ---------------------------------------------------------------------------------

struct FakeDialog {
  // Records what the dialog interface was asked, in order. The interface's captureless lambdas
  // reach it as a global.
  std::vector<std::string> calls;
  void* window = nullptr;
  int32_t released = 0;
};
FakeDialog g_dialog;

constexpr SkinWindowDialogInterface kFakeDialog = {
    .Create =
        [](void** dialog) {
          g_dialog.calls.emplace_back("Create");
          *dialog = &g_dialog;
          return true;
        },
    .SetUseThread =
        [](void*, bool useThread) {
          g_dialog.calls.emplace_back(useThread ? "UseThread" : "NoThread");
          return true;
        },
    .SetUseNativeHandle =
        [](void*, bool useNativeHandle) {
          g_dialog.calls.emplace_back(useNativeHandle ? "NativeHandle" : "NoNativeHandle");
          return true;
        },
    .SetSkinWindowHandle =
        [](void*, void* window) {
          g_dialog.window = window;
          return true;
        },
    .Release =
        [](void** dialog) {
          g_dialog.released++;
          *dialog = nullptr;
          return int32_t{0};
        },
};

TEST_F(SkinWindowTest, EachWindowOwnsADialogQueueRunningAtOnceWithoutAParent) {
  // g_dialog is global and outlives tests, so it starts fresh.
  g_dialog = FakeDialog();
  Open("{}");
  // Without a dialog interface, the window still has a dialog and nothing reaches the fake.
  EXPECT_NE(SkinWindow_GetDialog(window_), nullptr) << "the skin's own dialog class by default";
  EXPECT_TRUE(g_dialog.calls.empty());
  SkinWindow_Release(&window_);
  SkinWindow_SetDialogInterface(&kFakeDialog);
  Open("{}");
  EXPECT_EQ(SkinWindow_GetDialog(window_), &g_dialog);
  // A dialog is made per window and set to run without a thread or native handle. Its handle
  // points back at the window.
  EXPECT_EQ(g_dialog.calls, (std::vector<std::string>{"Create", "NoThread", "NoNativeHandle"}));
  EXPECT_EQ(g_dialog.window, window_);
  SkinWindow_Release(&window_);
  // Releasing the window releases its dialog once.
  EXPECT_EQ(g_dialog.released, 1);
}

TEST(SkinWindowDeathTest, AnotherClassAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A dictionary passed as a window aborts with a class mismatch message, and null aborts with a
  // null pointer message.
  EXPECT_DEATH(SkinWindow_Process(dictionary), "Class mismatch pointer");
  EXPECT_DEATH(SkinWindow_Process(nullptr), "Pointer is NULL");
  // The dictionary was created in the parent process, so it is released here.
  Dictionary_Release(&dictionary);
}

}  // namespace
