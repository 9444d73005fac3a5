// Tests of the native user interface over the recording back end: the message-box style, button
// and result table, the abort hook, window geometry, frame styles, titles, the cursor, menus built
// from a Dictionary with the dock menu, and the headless mode without a display.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/nativeui-backend.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/nativeui-test-support.h"

namespace {

using interoptest::LogCapture;
using nativeuitest::DescribeMenu;
using nativeuitest::Fake;
using nativeuitest::FakeImage;
using nativeuitest::FakeView;
using nativeuitest::FakeWindow;
using nativeuitest::kFakeTitleBarHeight;

class NativeUI : public nativeuitest::NativeUIFixture {};

// ---- Message boxes --------------------------------------------------------------------------

struct MessageBoxCase {
  // Passed to SCOPED_TRACE so a failing expectation names the row it came from.
  const char* label;
  // The style bits handed unchanged to NativeWindow_MessageBox.
  NativeMessageBoxStyle style;
  int32_t response;  // what the alert answered
  // The alert style the fake must have recorded for this row.
  NativeAlertStyle alertStyle;
  const char* buttons;  // the titles shown, comma-separated ("" for the standard button)
  // The value NativeWindow_MessageBox must return for this row's response.
  NativeMessageBoxResult result;
};

// Read across the rows, the low style bits pick the buttons: 0 gives Ok, 1 gives Ok/Cancel, 3
// gives Yes/No/Cancel and 4 gives Yes/No. Responses 1000, 1001 and 1002 pick the first, second and
// third button. Results are 1 for Ok, 2 for Cancel, 6 for Yes and 7 for No. A response of 0
// (closed) answers 2 for Ok and for Yes/No/Cancel, but 7 for Yes/No. The 0x10 bit, as in 0x10 and
// 0x2010, gives a critical alert, while 0x1034 gives a warning. A response of 0x10000 + 1000 is
// taken as 1000.
constexpr MessageBoxCase kMessageBoxCases[] = {
    {"Ok", 0x0, 1000, kNativeAlertStyleInformational, "Ok", 1},
    {"Ok closed", 0x0, 0, kNativeAlertStyleInformational, "Ok", 2},
    {"Ok, default return", 0x0, 1, kNativeAlertStyleInformational, "Ok", 1},
    {"Ok of Ok/Cancel", 0x1, 1000, kNativeAlertStyleInformational, "Ok,Cancel", 1},
    {"Cancel of Ok/Cancel", 0x1, 1001, kNativeAlertStyleInformational, "Ok,Cancel", 2},
    {"Yes of Yes/No/Cancel", 0x3, 1000, kNativeAlertStyleInformational, "Yes,No,Cancel", 6},
    {"No of Yes/No/Cancel", 0x3, 1001, kNativeAlertStyleInformational, "Yes,No,Cancel", 7},
    {"Cancel of Yes/No/Cancel", 0x3, 1002, kNativeAlertStyleInformational, "Yes,No,Cancel", 2},
    {"Yes/No/Cancel closed", 0x3, 0, kNativeAlertStyleInformational, "Yes,No,Cancel", 2},
    {"Yes of Yes/No", 0x4, 1000, kNativeAlertStyleInformational, "Yes,No", 6},
    {"No of Yes/No", 0x4, 1001, kNativeAlertStyleInformational, "Yes,No", 7},
    {"Yes/No closed", 0x4, 0, kNativeAlertStyleInformational, "Yes,No", 7},
    {"0x1034: a warning Yes/No, Yes", 0x1034, 1000, kNativeAlertStyleWarning, "Yes,No", 6},
    {"0x1034: a warning Yes/No, No", 0x1034, 1001, kNativeAlertStyleWarning, "Yes,No", 7},
    {"0x10: a critical Ok", 0x10, 1000, kNativeAlertStyleCritical, "Ok", 1},
    {"0x20 is informational", 0x24, 1000, kNativeAlertStyleInformational, "Yes,No", 6},
    {"0x40 is informational", 0x40, 1000, kNativeAlertStyleInformational, "Ok", 1},
    {"style 2: the standard button", 0x2, 1000, kNativeAlertStyleInformational, "", 1},
    {"style 5: the standard button answers Yes", 0x5, 1000, kNativeAlertStyleInformational, "", 6},
    {"style 5 closed answers No", 0x5, 0, kNativeAlertStyleInformational, "", 7},
    {"style 12 has bit 2: Yes", 0xC, 1000, kNativeAlertStyleInformational, "", 6},
    {"style 15 has bit 2: No", 0xF, 1001, kNativeAlertStyleInformational, "", 7},
    {"style 9: Cancel", 0x9, 1001, kNativeAlertStyleInformational, "", 2},
    {"0x2010: a critical Ok", 0x2010, 1000, kNativeAlertStyleCritical, "Ok", 1},
    {"only the low 16 bits of the response count", 0x0, 0x10000 + 1000, kNativeAlertStyleInformational, "Ok", 1},
};

// Puts a comma only between parts, so {"Ok", "Cancel"} becomes "Ok,Cancel" and an empty vector
// becomes "", which is how the table writes the standard button.
std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// Every row runs against the same fixture, so the fake's state carries over from the row before.
TEST_F(NativeUI, MessageBoxStyleButtonsAndResults) {
  for (const MessageBoxCase& c : kMessageBoxCases) {
    SCOPED_TRACE(c.label);
    // Clearing first keeps alerts[0] this row's alert rather than an earlier row's.
    Fake().alerts.clear();
    // One queued answer for the one alert this row shows.
    Fake().alertResponses = {c.response};
    EXPECT_EQ(NativeWindow_MessageBox(nullptr, "the text", "the caption", c.style), c.result);
    ASSERT_EQ(Fake().alerts.size(), 1u);
    EXPECT_EQ(Fake().alerts[0].style, c.alertStyle);
    EXPECT_EQ(Join(Fake().alerts[0].buttons), c.buttons);
    // The caption becomes the alert's message and the text its informative text, the reverse of
    // the argument order.
    EXPECT_EQ(Fake().alerts[0].message, "the caption");
    EXPECT_EQ(Fake().alerts[0].informativeText, "the text");
  }
}

// Keeps the arguments of the last override call and how many calls there have been in all.
struct OverrideCall {
  NativeWindowHandle window = nullptr;
  std::string text;
  std::string caption;
  NativeMessageBoxStyle style = 0;
  int32_t count = 0;
};
// RecordOverride takes no user pointer, so it can only record into a global; every test that reads
// it resets it first.
OverrideCall g_overrideCall;

NativeMessageBoxResult RecordOverride(NativeWindowHandle window, const char* text, const char* caption,
                                      NativeMessageBoxStyle style) {
  // The count is read from the old value before the aggregate assignment replaces it, so it grows
  // by one per call until a test resets it with {}.
  g_overrideCall = {window, text, caption, style, g_overrideCall.count + 1};
  // The tests check that this value reaches NativeWindow_MessageBox's caller unchanged.
  return 7;
}

// While the override is set it gets the window and all arguments and the fake shows nothing. After
// it is cleared with nullptr, the count stays at 1 and the box reaches the fake.
TEST_F(NativeUI, TheOverrideGetsTheWindowAndAnswers) {
  g_overrideCall = {};
  FakeWindow window;
  NativeUI_MessageBoxOverride(RecordOverride);
  EXPECT_EQ(NativeWindow_MessageBox(&window, "text", "caption", 0x1004), 7);
  EXPECT_EQ(g_overrideCall.window, &window);
  EXPECT_EQ(g_overrideCall.text, "text");
  EXPECT_EQ(g_overrideCall.caption, "caption");
  EXPECT_EQ(g_overrideCall.style, 0x1004u);
  EXPECT_TRUE(Fake().alerts.empty());
  NativeUI_MessageBoxOverride(nullptr);
  EXPECT_EQ(NativeWindow_MessageBox(&window, "text", "caption", 0), 1);
  EXPECT_EQ(g_overrideCall.count, 1);
  EXPECT_EQ(Fake().alerts.size(), 1u);
}

// After NativeUI_Remove and a new NativeUI_Init, the override is gone: the box reaches the fake
// and RecordOverride is never called.
TEST_F(NativeUI, RemoveClearsTheOverride) {
  g_overrideCall = {};
  NativeUI_MessageBoxOverride(RecordOverride);
  NativeUI_Remove();
  // The interface is brought back up before the box is shown, and it stays up for the rest of the
  // test.
  ASSERT_TRUE(NativeUI_Init());
  NativeWindow_MessageBox(nullptr, "text", "caption", 0);
  EXPECT_EQ(g_overrideCall.count, 0);
  EXPECT_EQ(Fake().alerts.size(), 1u);
}

// CreateStandardAlert with style 2 records a warning. The null middle entry of the parameters adds
// no button, leaving "One,Three". RunStandardAlert returns 0 and writes the alert's response (1001
// here) into item unchanged.
TEST_F(NativeUI, StandardAlertFunctions) {
  AlertStdCFStringAlertParamRec parameters = {"One", nullptr, "Three"};
  NativeAlertRef alert = nullptr;
  EXPECT_EQ(CreateStandardAlert(2, "message", "informative", &parameters, &alert), 0);
  ASSERT_NE(alert, nullptr);
  Fake().alertResponses = {1001};
  int16_t item = 0;
  EXPECT_EQ(RunStandardAlert(alert, nullptr, &item), 0);
  EXPECT_EQ(item, 1001);
  ASSERT_EQ(Fake().alerts.size(), 1u);
  EXPECT_EQ(Fake().alerts[0].style, kNativeAlertStyleWarning);
  EXPECT_EQ(Join(Fake().alerts[0].buttons), "One,Three");
}

// On the main thread with a display, an abort shows one critical alert with a single Ok button.
// The caption is fixed and the abort text is the informative text.
TEST_F(NativeUI, TheAbortHookShowsACriticalOkBox) {
  NativeUI_AbortOverride("file", 1, "ABORT - boom");
  ASSERT_EQ(Fake().alerts.size(), 1u);
  EXPECT_EQ(Fake().alerts[0].style, kNativeAlertStyleCritical);
  EXPECT_EQ(Fake().alerts[0].message, "Internal error...");
  EXPECT_EQ(Fake().alerts[0].informativeText, "ABORT - boom");
  EXPECT_EQ(Join(Fake().alerts[0].buttons), "Ok");
}

// With an override set, the abort goes to the override instead of the fake. It passes no window
// and style 0x2010, which the message-box table maps to a critical Ok box.
TEST_F(NativeUI, TheAbortHookGoesThroughTheOverrideWithStyle0x2010) {
  g_overrideCall = {};
  NativeUI_MessageBoxOverride(RecordOverride);
  NativeUI_AbortOverride("file", 1, "ABORT - boom");
  EXPECT_EQ(g_overrideCall.count, 1);
  EXPECT_EQ(g_overrideCall.window, nullptr);
  EXPECT_EQ(g_overrideCall.style, 0x2010u);
  EXPECT_EQ(g_overrideCall.caption, "Internal error...");
  EXPECT_EQ(g_overrideCall.text, "ABORT - boom");
  EXPECT_TRUE(Fake().alerts.empty());
}

// The flag is put back right after the call, so later tests see the flags they started with.
TEST_F(NativeUI, TheAbortHookShowsNothingForTheCommandLine) {
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(saved | kDebugFlagCommandLine);
  NativeUI_AbortOverride("file", 1, "ABORT - boom");
  Debug_SetFlags(saved);
  EXPECT_TRUE(Fake().alerts.empty());
}

// Off the main thread the abort hook shows nothing and does not die, unlike the window calls in
// CallsFromAnotherThreadAbort.
TEST_F(NativeUI, TheAbortHookShowsNothingOffTheMainThread) {
  std::thread([] { NativeUI_AbortOverride("file", 1, "ABORT - boom"); }).join();
  EXPECT_TRUE(Fake().alerts.empty());
}

// The death statement runs in a child process. It reinstalls the hook through Remove and Init,
// makes the fake print each alert, and then aborts. The regex escapes the brackets and dots of the
// printed alert line.
TEST_F(NativeUI, InitInstallsTheAbortHook) {
  EXPECT_DEATH(
      {
        NativeUI_Remove();
        ASSERT_TRUE(NativeUI_Init());
        Fake().echoAlerts = true;
        Debug_Abort("out of %s", "luck");
      },
      "fake alert style 0 \\[Internal error\\.\\.\\.\\] \\[ABORT - out of luck");
}

// ---- Calls from elsewhere and misuse --------------------------------------------------------

TEST_F(NativeUI, CallsFromAnotherThreadAbort) {
  // Each call is made on a fresh thread, and each must end the process with the main-thread
  // message.
  FakeWindow window;
  EXPECT_DEATH(std::thread([&window] { NativeWindow_Show(&window); }).join(), "Function not on main thread");
  EXPECT_DEATH(std::thread([] { NativeWindow_MessageBox(nullptr, "t", "c", 0); }).join(),
               "Function not on main thread");
  EXPECT_DEATH(std::thread([] { NativeTaskbar_Refresh(); }).join(), "Function not on main thread");
}

// Each call gets one null argument, which may be the window itself (GetX) or the text
// (MessageBoxDefault). Each must abort with the same message.
TEST_F(NativeUI, NullPointersAbort) {
  FakeWindow window;
  int32_t value = 0;
  EXPECT_DEATH(NativeWindow_GetX(&window, nullptr), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_GetX(nullptr, &value), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_GetTitleUtf8(&window, nullptr, 10), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_AdjustWindowSize(&window, &value, &value, nullptr, &value), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_TranslateFrameString(nullptr), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_TranslateCursorString(nullptr), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_DeleteMenu(nullptr), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_MessageBoxDefault(nullptr, nullptr, "caption", 0), "Pointer is NULL");
}

// Both client-size getters abort, and the message names the function that was called.
TEST_F(NativeUI, ClientSizesAreNotImplemented) {
  FakeWindow window;
  int32_t value = 0;
  EXPECT_DEATH(NativeWindow_GetClientWidth(&window, &value), "Not Implemented - NativeWindow_GetClientWidth");
  EXPECT_DEATH(NativeWindow_GetClientHeight(&window, &value), "Not Implemented - NativeWindow_GetClientHeight");
}

// Sending data fails. Exactly one error line is logged, and its text names the JSON variant.
TEST_F(NativeUI, SendDataFailsWithItsLine) {
  LogCapture log;
  FakeWindow window;
  EXPECT_FALSE(NativeWindow_SendData(&window, "{}"));
  EXPECT_EQ(log.Count("ERROR - NativeWindow_SendDataJSON not supported on macOS"), 1);
}

// These calls change nothing yet return true; the text scale factor is written as 1.0.
TEST_F(NativeUI, OperationsWithoutEffect) {
  FakeWindow window;
  double factor = 0;
  EXPECT_TRUE(NativeWindow_GetTextScaleFactor(&window, &factor));
  EXPECT_EQ(factor, 1.0);
  EXPECT_TRUE(NativeWindow_SetSmallIcon(&window, nullptr));
  EXPECT_TRUE(NativeWindow_SetCanActivate(&window, true));
  EXPECT_TRUE(NativeWindow_BringToForeground(&window));
  EXPECT_TRUE(NativeWindow_GetScreenDPI(&window));
  EXPECT_TRUE(NativeNotify_Add());
}

// ---- Translations ---------------------------------------------------------------------------

TEST_F(NativeUI, FrameTranslations) {
  // Frame names match regardless of case ("POPUP", "Resizable"), and an unknown name gives 0. The
  // reverse lookup gives the capitalised name.
  EXPECT_EQ(NativeWindow_TranslateFrameString("POPUP"), 2);
  EXPECT_EQ(NativeWindow_TranslateFrameString("borderless"), 1);
  EXPECT_EQ(NativeWindow_TranslateFrameString("Resizable"), 4);
  EXPECT_EQ(NativeWindow_TranslateFrameString("sideways"), 0);
  EXPECT_STREQ(NativeWindow_TranslateFrame(3), "Normal");
  EXPECT_STREQ(NativeWindow_TranslateFrame(2), "Popup");
  EXPECT_STREQ(NativeWindow_TranslateFrame(1), "Borderless");
  EXPECT_STREQ(NativeWindow_TranslateFrame(4), "Resizable");
}

// Cursor names match regardless of case, and an unknown name gives 0. Codes out of range on either
// side (99 and -1) translate to "auto".
TEST_F(NativeUI, CursorTranslations) {
  EXPECT_EQ(NativeWindow_TranslateCursorString("Pointer"), 8);
  EXPECT_EQ(NativeWindow_TranslateCursorString("W-RESIZE"), 23);
  EXPECT_EQ(NativeWindow_TranslateCursorString("spinning"), 0);
  EXPECT_STREQ(NativeWindow_TranslateCursor(99), "auto");
  EXPECT_STREQ(NativeWindow_TranslateCursor(-1), "auto");
  // Over every code in [0, kNativeCursorCount), the table is indexed by its own value and
  // name-to-code undoes code-to-name.
  for (int32_t code = 0; code < kNativeCursorCount; code++) {
    SCOPED_TRACE(code);
    EXPECT_EQ(NativeWindow_CursorStringTable[code].value, code);
    EXPECT_EQ(NativeWindow_TranslateCursorString(NativeWindow_TranslateCursor(code)), code);
  }
}

// ---- Geometry -------------------------------------------------------------------------------

struct Geometry {
  // One window's position and size as the four getters report them.
  int32_t x, y, width, height;
};

// Zero-initialised, so a getter that writes nothing shows up as 0. The getters' return values are
// ignored.
Geometry Read(NativeWindowHandle window) {
  Geometry geometry{};
  NativeWindow_GetX(window, &geometry.x);
  NativeWindow_GetY(window, &geometry.y);
  NativeWindow_GetWidth(window, &geometry.width);
  NativeWindow_GetHeight(window, &geometry.height);
  return geometry;
}

// SetContent(100, 50, 800, 600) puts the frame at (100, 50). X and Y report the frame's top-left
// corner, and width and height report the content size. The screen size is the fake's 1440 x 900.
TEST_F(NativeUI, GettersReportTheFrameEdgesAndTheContentSize) {
  FakeWindow window;
  window.SetContent(100, 50, 800, 600);
  Geometry geometry = Read(&window);
  EXPECT_EQ(geometry.x, 100);
  EXPECT_EQ(geometry.y, 50);
  EXPECT_EQ(geometry.width, 800);
  EXPECT_EQ(geometry.height, 600);
  int32_t screenWidth = 0, screenHeight = 0;
  NativeWindow_GetScreenWidth(&window, &screenWidth);
  NativeWindow_GetScreenHeight(&window, &screenHeight);
  EXPECT_EQ(screenWidth, 1440);
  EXPECT_EQ(screenHeight, 900);
}

// The -1 starting values prove that the getters write 0 when there is no content or no screen,
// rather than leaving the output alone.
TEST_F(NativeUI, NoContentAndNoScreenGiveZero) {
  FakeWindow window;
  window.hasContent = false;
  window.onScreen = false;
  int32_t width = -1, height = -1, screenWidth = -1, screenHeight = -1;
  NativeWindow_GetWidth(&window, &width);
  NativeWindow_GetHeight(&window, &height);
  NativeWindow_GetScreenWidth(&window, &screenWidth);
  NativeWindow_GetScreenHeight(&window, &screenHeight);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(screenWidth, 0);
  EXPECT_EQ(screenHeight, 0);
}

// Move places the content's top edge at y, so frame.y = 100 - kFakeTitleBarHeight. GetY then
// reports that frame edge, so moving back to what GetY read shifts the window up by a second title
// bar.
TEST_F(NativeUI, MovePlacesTheContentTopEdge) {
  FakeWindow window;
  window.SetContent(0, 0, 400, 300);
  NativeWindow_Move(&window, 40, 100);
  EXPECT_EQ(window.frame.x, 40);
  EXPECT_EQ(window.ContentTop(), 100);
  EXPECT_EQ(window.frame.y, 100 - kFakeTitleBarHeight);
  // Moving to the reported top edge moves the window up by its title bar.
  int32_t y = 0;
  NativeWindow_GetY(&window, &y);
  NativeWindow_Move(&window, 40, y);
  EXPECT_EQ(window.frame.y, 100 - 2 * kFakeTitleBarHeight);
}

// A borderless frame has no title bar, so frame and content tops are the same. Move then GetY
// returns the same 20, and a read-then-move round trip does not drift.
TEST_F(NativeUI, MoveOfAnUntitledWindowPlacesTheFrame) {
  FakeWindow window;
  NativeWindow_SetFrame(&window, kNativeWindowFrameBorderless);
  window.SetContent(0, 0, 400, 300);
  NativeWindow_Move(&window, 10, 20);
  EXPECT_EQ(window.frame.y, 20);
  int32_t y = 0;
  NativeWindow_GetY(&window, &y);
  EXPECT_EQ(y, 20);
}

// Size sets the outer frame to 640 x 480 and keeps the top-left at (30, 40). GetHeight still
// reports the content, 480 - kFakeTitleBarHeight.
TEST_F(NativeUI, SizeSetsTheOuterSizeAndKeepsTheTopLeft) {
  FakeWindow window;
  window.SetContent(30, 40, 400, 300);
  NativeWindow_Size(&window, 640, 480);
  EXPECT_EQ(window.frame.x, 30);
  EXPECT_EQ(window.frame.y, 40);
  EXPECT_EQ(window.frame.width, 640);
  EXPECT_EQ(window.frame.height, 480);
  int32_t height = 0;
  NativeWindow_GetHeight(&window, &height);
  EXPECT_EQ(height, 480 - kFakeTitleBarHeight);
}

// One row of the centering table, checked against the parent set up in CenterOnAParent.
struct CenterCase {
  const char* label;
  int32_t width;
  int32_t height;
  int32_t x;  // where the window's left edge lands
  int32_t y;  // where its content's top edge lands
};

// A parent whose content is 800 x 600 with its frame at (100, 50).
constexpr CenterCase kCenterCases[] = {
    {"a 400 x 300 window", 400, 300, 300, 200},
    {"as large as the parent", 800, 600, 100, 50},
    {"101 wider than the parent lands 50 left of it", 901, 600, 50, 50},
    {"an odd difference rounds toward the parent's edge", 401, 301, 299, 199},
    {"one point larger", 801, 601, 100, 50},
    {"three points larger", 803, 603, 99, 49},
};

// The parent's content is 800 x 600 with its frame at (100, 50). Every row fits the parent's edge
// plus half the size difference, truncated toward zero. For example, 401 x 301 gives 100 + 399/2 =
// 299 and 50 + 299/2 = 199. 803 x 603 gives 100 + (-3)/2 = 99 and 49.
TEST_F(NativeUI, CenterOnAParent) {
  FakeWindow parent;
  parent.SetContent(100, 50, 800, 600);
  for (const CenterCase& c : kCenterCases) {
    SCOPED_TRACE(c.label);
    FakeWindow window;
    // Each row starts from a fresh window at (0, 0), so only the row's size affects the result.
    window.SetContent(0, 0, c.width, c.height);
    NativeWindow_Center(&window, &parent);
    EXPECT_EQ(window.frame.x, c.x);
    EXPECT_EQ(window.ContentTop(), c.y);
  }
}

// With no parent, the fake's own centering is called exactly once and no coordinates are computed.
TEST_F(NativeUI, CenterWithoutAParentCentresOnTheScreen) {
  FakeWindow window;
  NativeWindow_Center(&window, nullptr);
  EXPECT_EQ(window.centerCount, 1);
}

// A view passed where a window is expected acts on the window it belongs to, for setting the
// title, moving and reading the width alike.
TEST_F(NativeUI, AViewStandsForItsWindow) {
  FakeWindow window;
  window.SetContent(10, 20, 300, 200);
  FakeView view;
  view.window = &window;
  NativeWindow_SetTitleUtf8(&view, "through the view");
  EXPECT_EQ(window.title, "through the view");
  NativeWindow_Move(&view, 70, 90);
  EXPECT_EQ(window.frame.x, 70);
  EXPECT_EQ(window.ContentTop(), 90);
  int32_t width = 0;
  NativeWindow_GetWidth(&view, &width);
  EXPECT_EQ(width, 300);
}

// A titled frame changes only the height, adding kFakeTitleBarHeight, so 200 becomes 200 +
// kFakeTitleBarHeight. x, y and width keep their values. A borderless frame leaves the height at
// 200.
TEST_F(NativeUI, AdjustWindowSizeAddsTheTitleBar) {
  FakeWindow titled;
  int32_t x = 1, y = 2, width = 300, height = 200;
  EXPECT_TRUE(NativeWindow_AdjustWindowSize(&titled, &x, &y, &width, &height));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200 + kFakeTitleBarHeight);

  FakeWindow borderless;
  NativeWindow_SetFrame(&borderless, kNativeWindowFrameBorderless);
  height = 200;
  NativeWindow_AdjustWindowSize(&borderless, &x, &y, &width, &height);
  EXPECT_EQ(height, 200);
}

// The deltas start at -1 so that the writes of 0 are seen. A titled frame adds only its title bar
// height, and a borderless one adds nothing.
TEST_F(NativeUI, FrameOffsetIsWhatTheFrameAdds) {
  FakeWindow window;
  int32_t widthDelta = -1, heightDelta = -1;
  NativeWindow_GetFrameOffset(&window, 300, 200, &widthDelta, &heightDelta);
  EXPECT_EQ(widthDelta, 0);
  EXPECT_EQ(heightDelta, kFakeTitleBarHeight);
  NativeWindow_SetFrame(&window, kNativeWindowFrameBorderless);
  NativeWindow_GetFrameOffset(&window, 300, 200, &widthDelta, &heightDelta);
  EXPECT_EQ(heightDelta, 0);
}

// Setting the minimum width a second time keeps the minimum height of 240 that was set between the
// two calls.
TEST_F(NativeUI, MinimumSizeKeepsTheOtherComponent) {
  FakeWindow window;
  NativeWindow_SetMinimumWidth(&window, 320);
  NativeWindow_SetMinimumHeight(&window, 240);
  NativeWindow_SetMinimumWidth(&window, 330);
  int32_t width = 0, height = 0;
  NativeWindow_GetMinimumWidth(&window, &width);
  NativeWindow_GetMinimumHeight(&window, &height);
  EXPECT_EQ(width, 330);
  EXPECT_EQ(height, 240);
}

// ---- Frame styles and state -----------------------------------------------------------------

struct FrameCase {
  // Frame value given to NativeWindow_SetFrame.
  int32_t frame;
  // Expected styleMask after SetFrame.
  uint32_t mask;
  // Expected clearBackground after SetFrame.
  bool clear;
  // What NativeWindow_GetFrame reports afterwards.
  int32_t reported;
};

// Short names for the style bits so that each table row fits on a line.
constexpr uint32_t kTitled = kNativeStyleTitled;
constexpr uint32_t kControls = kNativeStyleClosable | kNativeStyleMiniaturizable;
constexpr uint32_t kResizable = kNativeStyleResizable;

// Rows 4 to 7 repeat rows 0 to 3 with kResizable added, and each reported value there is the
// earlier one plus 4. Frames 1 and 2 both drop the title and report 1, but only frame 1 clears the
// background. Frames 0 and 3 both report 0.
constexpr FrameCase kFrameCases[] = {
    {0, kTitled | kControls, false, 0},
    {1, kControls, true, 1},
    {2, kControls, false, 1},
    {3, kTitled | kControls, false, 0},
    {4, kTitled | kControls | kResizable, false, 4},
    {5, kControls | kResizable, true, 5},
    {6, kControls | kResizable, false, 5},
    {7, kTitled | kControls | kResizable, false, 4},
};

TEST_F(NativeUI, FrameStyleMasks) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.frame);
    FakeWindow window;
    // The flag starts as the opposite of the expected value, so the check proves SetFrame writes
    // it in either direction.
    window.clearBackground = !c.clear;
    NativeWindow_SetFrame(&window, c.frame);
    EXPECT_EQ(window.styleMask, c.mask);
    EXPECT_EQ(window.clearBackground, c.clear);
    int32_t reported = -1;
    NativeWindow_GetFrame(&window, &reported);
    EXPECT_EQ(reported, c.reported);
  }
}

// styleMaskChanges counts writes to the mask. Setting the value the window already has adds
// nothing, and only the change from false to true adds one. The 9 proves GetResizable writes 0.
TEST_F(NativeUI, ResizableChangesTheMaskOnlyWhenNeeded) {
  FakeWindow window;
  NativeWindow_SetFrame(&window, kNativeWindowFrameNormal);
  int32_t changes = window.styleMaskChanges;
  uint8_t resizable = 9;
  NativeWindow_GetResizable(&window, &resizable);
  EXPECT_EQ(resizable, 0);
  NativeWindow_SetResizable(&window, false);
  EXPECT_EQ(window.styleMaskChanges, changes);
  NativeWindow_SetResizable(&window, true);
  EXPECT_EQ(window.styleMaskChanges, changes + 1);
  EXPECT_EQ(window.styleMask, kTitled | kControls | kResizable);
  NativeWindow_SetResizable(&window, true);
  EXPECT_EQ(window.styleMaskChanges, changes + 1);
  NativeWindow_GetResizable(&window, &resizable);
  EXPECT_EQ(resizable, 1);
}

// Maximizing a window that is already maximized returns it to its former size, so maximizing is a
// toggle. Close reaches the fake exactly once.
TEST_F(NativeUI, WindowStates) {
  FakeWindow window;
  NativeWindow_Show(&window);
  EXPECT_TRUE(NativeWindow_IsVisible(&window));
  NativeWindow_Minimize(&window);
  EXPECT_TRUE(NativeWindow_IsMinimized(&window));
  NativeWindow_Restore(&window);
  EXPECT_FALSE(NativeWindow_IsMinimized(&window));
  NativeWindow_Maximize(&window);
  EXPECT_TRUE(NativeWindow_IsMaximized(&window));
  NativeWindow_Maximize(&window);
  EXPECT_FALSE(NativeWindow_IsMaximized(&window)) << "zooming a zoomed window returns it to its size";
  NativeWindow_Hide(&window);
  EXPECT_FALSE(NativeWindow_IsVisible(&window));
  NativeWindow_Close(&window);
  EXPECT_EQ(window.closeCount, 1);
}

// ---- Titles ---------------------------------------------------------------------------------

TEST_F(NativeUI, TitlesInUtf8AndUtf16) {
  // The title set from UTF-16 is stored as UTF-8, with the character outside the BMP taking four
  // bytes. Both getters give the same text back.
  FakeWindow window;
  NativeWindow_SetTitle(&window, u"Gr\u00fc\u00dfe \U0001F600");
  EXPECT_EQ(window.title, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  char16_t units[32] = {};
  NativeWindow_GetTitle(&window, units, 32);
  EXPECT_EQ(std::u16string(units), u"Gr\u00fc\u00dfe \U0001F600");
  char bytes[32] = "";
  NativeWindow_GetTitleUtf8(&window, bytes, sizeof(bytes));
  EXPECT_STREQ(bytes, window.title.c_str());

  // A 4-byte or 4-unit buffer takes three characters plus the terminator, so "abcdef" comes back
  // as "abc". The old "xyz" shows the getters overwrite every position they fill.
  NativeWindow_SetTitleUtf8(&window, "abcdef");
  char small[4] = "xyz";
  NativeWindow_GetTitleUtf8(&window, small, sizeof(small));
  EXPECT_STREQ(small, "abc");
  char16_t smallUnits[4] = {u'x', u'y', u'z', 0};
  NativeWindow_GetTitle(&window, smallUnits, 4);
  EXPECT_EQ(std::u16string(smallUnits), u"abc");

  // An empty title still writes the terminator at index 0.
  NativeWindow_SetTitleUtf8(&window, "");
  char16_t emptyUnits[4] = {u'x', u'y', u'z', 0};
  NativeWindow_GetTitle(&window, emptyUnits, 4);
  EXPECT_EQ(std::u16string(emptyUnits), u"");
  // With a size of 0 the getter must not even write a terminator.
  char16_t untouched[2] = {u'x', 0};
  NativeWindow_GetTitle(&window, untouched, 0);
  EXPECT_EQ(untouched[0], u'x') << "nothing is written into a buffer of no units";
}

// ---- Icons and the cursor -------------------------------------------------------------------

TEST_F(NativeUI, BigIconIsTheApplicationIcon) {
  // The big icon becomes the application icon and gains one reference, for 2 in all. Both getters
  // return it. After Advance(200), a refresh draws the tile over it. Remove drops the reference
  // back to 1, and Init brings the interface back for the remaining checks.
  FakeImage icon{"icon"};
  FakeWindow window;
  NativeWindow_SetBigIcon(&window, &icon);
  EXPECT_EQ(Fake().applicationIcon, &icon);
  EXPECT_EQ(icon.references, 2);
  NativeImage big = nullptr, fallback = nullptr;
  NativeWindow_GetBigIcon(&window, &big);
  NativeWindow_GetDefaultIcon(&window, &fallback);
  EXPECT_EQ(big, &icon);
  EXPECT_EQ(fallback, &icon);
  // The tile is drawn again over the new icon.
  Advance(200);
  NativeTaskbar_Refresh();
  ASSERT_FALSE(Fake().lastTileDrawing.empty());
  EXPECT_EQ(Fake().lastTileDrawing[0].image, &icon);
  NativeUI_Remove();
  EXPECT_EQ(icon.references, 1);
  ASSERT_TRUE(NativeUI_Init());
}

// The module directory with a trailing slash ensured, so "/opt/app" becomes "/opt/app/" and an
// empty result becomes "/". The cursor tests append file names to it.
std::string ResourcesDirectory() {
  char directory[kPathMaxSize] = "";
  Platform_GetModuleDirectory(nullptr, directory, sizeof(directory));
  std::string text = directory;
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// Each code is logged as the system cursor name it maps to. Codes 0 and 1 both give the default
// arrow.
TEST_F(NativeUI, CursorsOfTheSystem) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "system:default"},  {1, "system:default"},     {2, "system:crosshair"}, {5, "system:grabbing"},
      {7, "system:not-allowed"}, {8, "system:pointer"},  {10, "system:text"},     {15, "system:ns-resize"},
      {19, "system:ew-resize"}, {23, "system:w-resize"},
  };
  // The log is cleared for each code, so the single entry checked belongs to that code.
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    Fake().cursorLog.clear();
    NativeWindow_SetCursor(nullptr, code);
    ASSERT_EQ(Fake().cursorLog.size(), 1u);
    EXPECT_EQ(Fake().cursorLog[0], expected);
  }
}

// The progress cursor has no system name here. It is loaded from the image named after it in the
// resources directory, which the fake's cursorImages set marks as present.
TEST_F(NativeUI, CursorsFromImages) {
  std::string progressImage = ResourcesDirectory() + "progress.png";
  Fake().cursorImages.insert(progressImage);
  NativeWindow_SetCursor(nullptr, kNativeCursorProgress);
  ASSERT_EQ(Fake().cursorLog.size(), 1u);
  EXPECT_EQ(Fake().cursorLog[0], "image:" + progressImage);
}

// With no image present, the arrow is used and exactly one debug line names the missing file.
TEST_F(NativeUI, AMissingCursorImageFallsBackToTheArrow) {
  LogCapture log;
  NativeWindow_SetCursor(nullptr, kNativeCursorProgress);
  ASSERT_EQ(Fake().cursorLog.size(), 1u);
  EXPECT_EQ(Fake().cursorLog[0], "system:default");
  EXPECT_EQ(log.Count("DEBUG - Unsupported cursor (progress) using default instead. To implement this cursor add "
                      "progress.png to the Resources directory"),
            1);
}

// A system name the theme lacks falls back to the image file of that name. An unknown code (99)
// goes to the arrow without trying any image.
TEST_F(NativeUI, ASystemCursorMissingFromTheThemeComesFromAnImage) {
  Fake().missingSystemCursors.insert("crosshair");
  std::string image = ResourcesDirectory() + "crosshair.png";
  Fake().cursorImages.insert(image);
  NativeWindow_SetCursor(nullptr, kNativeCursorCrosshair);
  ASSERT_EQ(Fake().cursorLog.size(), 1u);
  EXPECT_EQ(Fake().cursorLog[0], "image:" + image);
  Fake().cursorLog.clear();
  NativeWindow_SetCursor(nullptr, 99);
  ASSERT_EQ(Fake().cursorLog.size(), 1u);
  EXPECT_EQ(Fake().cursorLog[0], "system:default") << "an unknown code is the arrow (auto)";
}

// ---- Menus ----------------------------------------------------------------------------------

// A list Dictionary built from entries; a "sub" entry holds a subMenu list.
class MenuList {
 public:
  // The root is a plain Dictionary that entries are added to without keys.
  MenuList() { Dictionary_Create(&root_); }
  ~MenuList() { Dictionary_Release(&root_); }
  // Copies are deleted because the destructor releases root_, and a copy would release it twice.
  MenuList(const MenuList&) = delete;
  MenuList& operator=(const MenuList&) = delete;
  void* root() const { return root_; }
  // Appends an unkeyed entry with an integer id. A null text leaves "text" out, which the tests
  // use to build failing entries. "checked" is set only when true.
  static void* Add(void* list, int64_t id, const char* text, bool checked = false) {
    void* entry = nullptr;
    Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
    Dictionary_SetInt64ByKey(entry, "id", id);
    if (text != nullptr) Dictionary_SetStringByKey(entry, "text", text);
    if (checked) Dictionary_SetBooleanByKey(entry, "checked", true);
    return entry;
  }
  // Attaches a "subMenu" list to the entry and returns it for adding child entries.
  static void* AddSubMenu(void* entry) {
    void* list = nullptr;
    Dictionary_AddList(entry, "subMenu", &list, nullptr);
    return list;
  }

 private:
  void* root_ = nullptr;
};

// Open, a separator and More with a submenu holding A (checked).
void FillThreeEntries(MenuList* list) {
  // Ids 1 to 4 are what the selection and dock-menu tests look for.
  MenuList::Add(list->root(), 1, "Open");
  // The "-" text turns this entry into a separator item, whose tag still holds id 2.
  MenuList::Add(list->root(), 2, "-");
  void* more = MenuList::Add(list->root(), 3, "More");
  MenuList::Add(MenuList::AddSubMenu(more), 4, "A", true);
}

// DescribeMenu joins item texts with commas, marks checked items with * and lists a submenu in
// brackets. The built menu is the dock menu, and every top-level item targets the window.
// SetMenuSelected also reaches id 4 inside the submenu. An unknown id changes nothing, and a null
// menu still returns true.
TEST_F(NativeUI, MenuFromTheThreeEntryList) {
  FakeWindow window;
  MenuList list;
  FillThreeEntries(&list);
  NativeMenu menu = nullptr;
  EXPECT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_EQ(menu, NativeUI_GetDockMenu()) << "the entries go into the dock menu";
  EXPECT_EQ(DescribeMenu(menu), "Open,-,More[A*]");
  const auto* items = &static_cast<nativeuitest::FakeMenu*>(menu)->items;
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1].kind, kNativeMenuItemSeparator);
  EXPECT_EQ((*items)[1].tag, 2);
  EXPECT_EQ((*items)[2].kind, kNativeMenuItemSubmenu);
  EXPECT_EQ((*items)[2].submenu->title, "More");
  for (const auto& item : *items) EXPECT_EQ(item.target, &window);

  EXPECT_TRUE(NativeWindow_SetMenuSelected(menu, 4, false));
  EXPECT_EQ(DescribeMenu(menu), "Open,-,More[A]");
  NativeWindow_SetMenuSelected(menu, 1, true);
  EXPECT_EQ(DescribeMenu(menu), "Open*,-,More[A]");
  NativeWindow_SetMenuSelected(menu, 99, true);
  EXPECT_EQ(DescribeMenu(menu), "Open*,-,More[A]") << "an unknown id changes nothing";
  EXPECT_TRUE(NativeWindow_SetMenuSelected(nullptr, 1, true));
}

// Id 7 occurs in both submenus and only the one under Second gets checked. Id 20 is Second's own
// item, and checking it leaves its submenu's entry as it was.
TEST_F(NativeUI, SetMenuSelectedPrefersTheMenusOwnItemThenTheLastSubmenu) {
  FakeWindow window;
  MenuList list;
  void* first = MenuList::Add(list.root(), 10, "First");
  MenuList::Add(MenuList::AddSubMenu(first), 7, "in first");
  void* second = MenuList::Add(list.root(), 20, "Second");
  MenuList::Add(MenuList::AddSubMenu(second), 7, "in second");
  NativeMenu menu = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  NativeWindow_SetMenuSelected(menu, 7, true);
  EXPECT_EQ(DescribeMenu(menu), "First[in first],Second[in second*]");
  NativeWindow_SetMenuSelected(menu, 20, true);
  EXPECT_EQ(DescribeMenu(menu), "First[in first],Second*[in second*]");
}

// The root's only element is an entry-less dictionary that holds the real entry. The builder uses
// that inner dictionary as the list, so the menu shows "Only".
TEST_F(NativeUI, ARootHoldingOneDictionaryStandsForIt) {
  FakeWindow window;
  MenuList list;
  void* inner = nullptr;
  Dictionary_AddDictionary(list.root(), nullptr, &inner, nullptr);
  MenuList::Add(inner, 1, "Only");
  NativeMenu menu = nullptr;
  EXPECT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_EQ(DescribeMenu(menu), "Only");
}

// A one-element root whose element has an id and text is built as that entry, not unwrapped like
// the dictionary in the previous test.
TEST_F(NativeUI, AOneEntryListIsNotTakenForItsEntry) {
  FakeWindow window;
  MenuList list;
  MenuList::Add(list.root(), 1, "Quit");
  NativeMenu menu = nullptr;
  EXPECT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_EQ(DescribeMenu(menu), "Quit");
}

// An empty list fails and adds nothing. The text-less third entry stops the build with false: the
// two entries before it stay in the dock menu and "Four" is never added.
TEST_F(NativeUI, BadEntriesStopTheBuild) {
  FakeWindow window;
  {
    MenuList empty;
    NativeMenu menu = nullptr;
    EXPECT_FALSE(NativeWindow_CreateMenuFromDictionary(&window, empty.root(), nullptr, nullptr, &menu));
    EXPECT_EQ(DescribeMenu(menu), "");
  }
  {
    MenuList list;
    MenuList::Add(list.root(), 1, "One");
    MenuList::Add(list.root(), 2, "Two");
    MenuList::Add(list.root(), 3, nullptr);
    MenuList::Add(list.root(), 4, "Four");
    NativeMenu menu = nullptr;
    EXPECT_FALSE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
    EXPECT_EQ(DescribeMenu(menu), "One,Two");
  }
}

// A string id fails, and so does a list element that is not a dictionary. The dock menu is checked
// at the end to show neither case added an item.
TEST_F(NativeUI, EntriesNeedANumericIdAndADictionary) {
  FakeWindow window;
  NativeMenu menu = NativeUI_GetDockMenu();
  {
    MenuList list;
    void* entry = MenuList::Add(list.root(), 1, "Bad id");
    Dictionary_SetStringByKey(entry, "id", "one");
    EXPECT_FALSE(NativeWindow_CreateSubMenuFromDictionary(&window, menu, list.root(), nullptr, nullptr));
  }
  {
    MenuList list;
    Dictionary_AddString(list.root(), nullptr, "not an entry", nullptr);
    EXPECT_FALSE(NativeWindow_CreateSubMenuFromDictionary(&window, menu, list.root(), nullptr, nullptr));
  }
  EXPECT_EQ(DescribeMenu(menu), "");
}

// The submenu's second child has no text, so building the submenu fails. The "Broken" item is not
// added, the half-built submenu is deleted exactly once, and the whole build returns false.
// "Kept", built before it, stays.
TEST_F(NativeUI, AFailedSubmenuIsNotAddedAndIsReleased) {
  FakeWindow window;
  MenuList list;
  MenuList::Add(list.root(), 1, "Kept");
  void* broken = MenuList::Add(list.root(), 2, "Broken");
  void* subList = MenuList::AddSubMenu(broken);
  MenuList::Add(subList, 3, "Fine");
  MenuList::Add(subList, 4, nullptr);
  int32_t deleted = Fake().menusDeleted;
  NativeMenu menu = nullptr;
  EXPECT_FALSE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_EQ(DescribeMenu(menu), "Kept");
  EXPECT_EQ(Fake().menusDeleted, deleted + 1);
}

// A 400-byte text is shortened to its first 319 bytes.
TEST_F(NativeUI, TextsAreCutAt319Bytes) {
  FakeWindow window;
  MenuList list;
  std::string longText(400, 'x');
  MenuList::Add(list.root(), 1, longText.c_str());
  NativeMenu menu = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_EQ(DescribeMenu(menu), std::string(319, 'x'));
}

// The dock menu gathers entries across calls and windows. Clearing "mine" removes its four items,
// including the separator, the submenu and its own "Other". The "Other" that targets the other
// window stays. The one submenu is deleted with its item.
TEST_F(NativeUI, ClearDockItemsLeavesOtherWindowsItems) {
  FakeWindow mine, other;
  MenuList list;
  FillThreeEntries(&list);
  MenuList otherList;
  MenuList::Add(otherList.root(), 9, "Other");
  NativeMenu menu = nullptr;
  NativeWindow_CreateMenuFromDictionary(&mine, list.root(), nullptr, nullptr, &menu);
  NativeWindow_CreateMenuFromDictionary(&other, otherList.root(), nullptr, nullptr, &menu);
  NativeWindow_CreateMenuFromDictionary(&mine, otherList.root(), nullptr, nullptr, &menu);
  EXPECT_EQ(DescribeMenu(menu), "Open,-,More[A*],Other,Other");
  int32_t deleted = Fake().menusDeleted;
  EXPECT_TRUE(NativeWindow_ClearDockItems(&mine));
  EXPECT_EQ(DescribeMenu(menu), "Other");
  NativeMenuItemInfo info{};
  ASSERT_TRUE(nativeuitest::kFakeBackend.MenuGetItem(menu, 0, &info));
  EXPECT_EQ(info.target, &other);
  EXPECT_EQ(Fake().menusDeleted, deleted + 1) << "the submenu went with its item";
}

// Deleting the dock menu through the caller's pointer nulls the pointer but keeps the menu and its
// items. The menu is deleted only when the interface is removed.
TEST_F(NativeUI, DeletingTheDockMenuKeepsItForTheApplication) {
  FakeWindow window;
  MenuList list;
  MenuList::Add(list.root(), 1, "One");
  NativeMenu menu = nullptr;
  NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu);
  int32_t deleted = Fake().menusDeleted;
  EXPECT_TRUE(NativeWindow_DeleteMenu(&menu));
  EXPECT_EQ(menu, nullptr);
  EXPECT_EQ(Fake().menusDeleted, deleted);
  EXPECT_EQ(DescribeMenu(NativeUI_GetDockMenu()), "One");
  NativeUI_Remove();
  EXPECT_EQ(Fake().menusDeleted, deleted + 1) << "the application's menu goes with the interface";
  ASSERT_TRUE(NativeUI_Init());
}

// After NativeUI_Remove there is no dock menu, so building still returns true and hands back a
// non-null menu of its own. The menu is deleted before Init is called again.
TEST_F(NativeUI, WithoutADockMenuTheCallersMenuIsUsed) {
  NativeUI_Remove();
  FakeWindow window;
  MenuList list;
  MenuList::Add(list.root(), 1, "One");
  // Outside NativeUI_Init .. NativeUI_Remove there is no dock menu; the calls do nothing headless.
  NativeMenu menu = nullptr;
  EXPECT_TRUE(NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu));
  EXPECT_NE(menu, nullptr);
  EXPECT_TRUE(NativeWindow_ClearDockItems(&window));
  NativeWindow_DeleteMenu(&menu);
  ASSERT_TRUE(NativeUI_Init());
}

// What the observer last saw, and how many times it was called.
struct Selection {
  std::string sender;
  int64_t id = -1;
  int32_t count = 0;
};

// The observer callback: user is the Selection to fill, and the id is read from the info
// dictionary. The two unnamed strings are not used.
bool RecordSelection(void* user, const char*, const char*, const char* sender, void* info) {
  auto* selection = static_cast<Selection*>(user);
  selection->count++;
  selection->sender = sender;
  Dictionary_GetInt64ByKey(info, "id", &selection->id);
  return true;
}

// Names the sender "window-<title>", with snprintf cutting it to the given size.
bool NameWindow(NativeWindowHandle window, char* sender, int32_t size) {
  snprintf(sender, static_cast<size_t>(size), "window-%s", static_cast<FakeWindow*>(window)->title.c_str());
  return true;
}

// DockMenuAction with an item's target and tag posts ContextMenuSelect carrying that item's id.
// With no sender override the sender is "Global". With NameWindow set, it is the name NameWindow
// builds from the window's title.
TEST_F(NativeUI, ChoosingAnItemAnnouncesItsId) {
  Selection selection;
  NotificationCenter_AddObserver("SkinWindow", "ContextMenuSelect", &selection, RecordSelection);
  FakeWindow window;
  window.title = "main";
  MenuList list;
  FillThreeEntries(&list);
  NativeMenu menu = nullptr;
  NativeWindow_CreateMenuFromDictionary(&window, list.root(), nullptr, nullptr, &menu);
  const auto& items = static_cast<nativeuitest::FakeMenu*>(menu)->items;

  NativeWindow_DockMenuAction(items[0].target, items[0].tag);
  EXPECT_EQ(selection.count, 1);
  EXPECT_EQ(selection.id, 1);
  EXPECT_EQ(selection.sender, "Global") << "nobody named the window";

  NativeUI_WindowSenderOverride(NameWindow);
  // The checked "A" entry inside More, whose id is 4.
  const auto& sub = items[2].submenu->items;
  NativeWindow_DockMenuAction(sub[0].target, sub[0].tag);
  EXPECT_EQ(selection.count, 2);
  EXPECT_EQ(selection.id, 4);
  EXPECT_EQ(selection.sender, "window-main");
  // The observer holds a pointer to the local Selection, so it must be removed before the test
  // returns.
  NotificationCenter_RemoveObserver("SkinWindow", "ContextMenuSelect", &selection, RecordSelection);
}

// ---- Without a display ----------------------------------------------------------------------

class NativeUIHeadless : public nativeuitest::NativeUIFixture {
 protected:
  // The only difference from the NativeUI fixture is that no display is available, which puts the
  // interface into headless mode.
  NativeUIHeadless() { displayAvailable_ = false; }
};

// Without a display the fake is never asked. Yes/No answers 6, Ok/Cancel answers 1 and
// Yes/No/Cancel answers 6. The caption and text are logged once as "caption: text", with the
// markup left as it was.
TEST_F(NativeUIHeadless, MessageBoxesAnswerTheirDefaultButtonAndLogTheText) {
  EXPECT_TRUE(NativeUI_IsHeadless());
  LogCapture log;
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "the <b>text</b> & more", "the caption", 0x4), 6);
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "text", "caption", 0x1), 1);
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "text", "caption", 0x3), 6);
  EXPECT_TRUE(Fake().alerts.empty()) << "the window system is not asked";
  EXPECT_EQ(log.Count("the caption: the <b>text</b> & more"), 1);
}

// The window is left unchanged: the title is untouched, the window is not shown and GetX writes 0.
// At least three "No display" debug lines are logged, one each for the title, the move and the
// show. The chooser and notification calls fail, while the taskbar calls return true and no tile
// is displayed.
TEST_F(NativeUIHeadless, OtherOperationsDoNothingAndSaySo) {
  LogCapture log;
  FakeWindow window;
  window.title = "untouched";
  NativeWindow_SetTitleUtf8(&window, "changed");
  NativeWindow_Move(&window, 5, 5);
  NativeWindow_Show(&window);
  EXPECT_EQ(window.title, "untouched");
  EXPECT_FALSE(window.visible);
  int32_t x = -1;
  NativeWindow_GetX(&window, &x);
  EXPECT_EQ(x, 0);
  EXPECT_GE(log.Count("DEBUG - No display: "), 3);
  char directory[64] = "/tmp/";
  char name[64] = "a.txt";
  EXPECT_FALSE(NativeChooser_GetLoadFilename(nullptr, "t", directory, 64, name, 64, 0, 1, nullptr, nullptr));
  EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 50));
  Advance(500);
  EXPECT_TRUE(NativeTaskbar_Refresh());
  EXPECT_EQ(Fake().tileDisplays, 0);
}

// Uses no fixture, so it starts the threads itself, unsets both display variables and passes a
// null backend before Init. Even headless, a box answers its default button and a dock menu
// exists.
TEST(NativeUIWithoutDisplay, TheWindowSystemRunsHeadless) {
  threadtest::StartThreadsAndQueues();
  fstest::ScopedEnvironment display("DISPLAY", nullptr);
  fstest::ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
  NativeUI_SetBackend(nullptr);
  ASSERT_TRUE(NativeUI_Init());
  Debug_AbortOverride(nativeuitest::AbortToStandardError);
  EXPECT_TRUE(NativeUI_IsHeadless());
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "text", "caption", 0x1), 1);
  EXPECT_NE(NativeUI_GetDockMenu(), nullptr);
  EXPECT_TRUE(NativeUI_Remove());
}

}  // namespace
