// The CEF browser view, its engine tasks, the off-screen page images with window sizing, and the
// skin loader, on the stand-in engine started once for this process. The client handler is a small
// test double filling the view's client-handler table; the engine records every host call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cefbrowserview.h"
#include "browser/cefloader.h"
#include "browser/cefosr.h"
#include "browser/cefskinloader.h"
#include "browser/cefwebbrowser.h"
#include "browser/cefwebbrowsertask.h"
#include "browser/engine-standin/standin-control.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "engine/workflowapp.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "web/webget.h"
#include "tests/browser/standin-test-support.h"

namespace {

std::string HostCalls(cef_browser_t* browser) {
  std::vector<char> text(1 << 16);
  Control<int (*)(cef_browser_t*, char*, int)>("cef_standin_host_calls")(browser, text.data(), text.size());
  return text.data();
}

// Counts substring matches, restarting one character past each hit, so overlapping matches count.
// A line that is part of a longer call text is counted as well.
int Count(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

void RunPending() { Control<int (*)(int, int)>("cef_standin_run_pending")(20, 2000); }

// ---- A client handler double: the engine client without handlers, the browser and the flags. ----

struct TestClient {
  // client comes first, so the engine's cef_base_ref_counted_t* can be cast back to the whole
  // TestClient in add_ref and release.
  cef_client_t client{};
  // Starts at 1 for the handler the view holds. Each GetClient adds one for the engine's copy.
  std::atomic<int> references{1};
  cef_browser_t* browser = nullptr;
  bool cursorChangeDisabled = false;
  bool developerTools = false;
  void* skinWindow = nullptr;
  void* unembedUser = nullptr;
  CEFClientHandlerUnembedFunction unembed = nullptr;
  // Holds the scale factor and view-change callback that the CEFOffscreen functions, such as
  // DeviceToLogical, read.
  CEFOffscreen offscreen;
};

TestClient* ClientOf(void* handler) { return static_cast<TestClient*>(handler); }

// Drops one reference. The last one also releases the held browser and deletes the client.
void ReleaseClient(TestClient* self) {
  if (--self->references == 0) {
    CEFObject_Release(self->browser);
    delete self;
  }
}

// Table the view uses to create and drive its client handler; the fixture installs it with
// CEFWebBrowser_SetClientHandlerInterface. Each entry works on a TestClient and returns true,
// except GetClient, GetBrowser, GetBrowserHost and ExecuteScript.
constexpr CEFClientHandlerInterface kTestClient = {
    .Create =
        [](void** handler) {
          TestClient* self = new TestClient();
          self->client.base.size = sizeof(cef_client_t);
          self->client.base.add_ref = [](cef_base_ref_counted_t* base) { ++reinterpret_cast<TestClient*>(base)->references; };
          // Reports whether this call dropped the last reference. This is read before
          // ReleaseClient may delete the object.
          self->client.base.release = [](cef_base_ref_counted_t* base) -> int {
            TestClient* client = reinterpret_cast<TestClient*>(base);
            bool last = client->references == 1;
            ReleaseClient(client);
            return last;
          };
          *handler = self;
          return true;
        },
    .Release =
        [](void** handler) {
          ReleaseClient(ClientOf(*handler));
          *handler = nullptr;
          return true;
        },
    .SetUnembedCallback =
        [](void* handler, void* user, CEFClientHandlerUnembedFunction callback) {
          ClientOf(handler)->unembedUser = user;
          ClientOf(handler)->unembed = callback;
          return true;
        },
    .SetSkinWindowHandle = [](void* handler, void* window) { return (ClientOf(handler)->skinWindow = window, true); },
    .SetViewChangeCallback =
        [](void* handler, void* user, CEFOffscreenViewChangeFunction callback) {
          ClientOf(handler)->offscreen.viewChange = callback;
          ClientOf(handler)->offscreen.viewChangeUser = user;
          return true;
        },
    .SetEnableDeveloperTools = [](void* handler, bool on) { return (ClientOf(handler)->developerTools = on, true); },
    .GetClient =
        [](void* handler) {
          // The pointer handed out counts as a reference, to be returned through
          // client.base.release.
          ++ClientOf(handler)->references;
          return &ClientOf(handler)->client;
        },
    .SetBrowser =
        [](void* handler, cef_browser_t* browser) {
          // Takes over the browser reference passed in and drops any previous one. TearDown passes
          // null to let go of the browser.
          CEFObject_Release(ClientOf(handler)->browser);
          ClientOf(handler)->browser = browser;
          return true;
        },
    .GetBrowser =
        [](void* handler) -> cef_browser_t* {
          // Adds a reference for the caller to release.
          cef_browser_t* browser = ClientOf(handler)->browser;
          if (browser != nullptr) browser->base.add_ref(&browser->base);
          return browser;
        },
    .GetBrowserHost =
        [](void* handler) -> cef_browser_host_t* {
          cef_browser_t* browser = ClientOf(handler)->browser;
          return browser != nullptr ? browser->get_host(browser) : nullptr;
        },
    .SetDeviceScaleFactor =
        [](void* handler, float factor) { return (ClientOf(handler)->offscreen.deviceScaleFactor = factor, true); },
    .DeviceToLogical =
        [](void* handler, int32_t* value) { return (CEFOffscreen_DeviceToLogical(&ClientOf(handler)->offscreen, value), true); },
    .GetIsMouseCursorChangeDisabled =
        [](void* handler, bool* disabled) { return (*disabled = ClientOf(handler)->cursorChangeDisabled, true); },
    .SetIsMouseCursorChangeDisabled =
        [](void* handler, bool disabled) { return (ClientOf(handler)->cursorChangeDisabled = disabled, true); },
    .ExecuteScript = [](void* handler, const char*, const char*) { return ClientOf(handler)->browser != nullptr; },
};

// ---- The browser view -------------------------------------------------------------------------

class CEFBrowserViewTest : public ::testing::Test {
 protected:
  // Each test embeds a fresh view with no parent window and keeps its client and browser. Pending
  // work then runs, so startup calls are done before the test acts.
  void SetUp() override {
    CEFWebBrowser_SetClientHandlerInterface(&kTestClient);
    ASSERT_TRUE(CEFWebBrowser_Create(&view_));
    ASSERT_TRUE(CEFWebBrowser_Embed(view_, nullptr, nullptr));
    ASSERT_TRUE(CEFWebBrowser_CheckEmbed(view_));
    client_ = ClientOf(CEFWebBrowser_GetClientHandler(view_));
    // Borrowed from the client without a reference of its own; it is used only to read the
    // host-call log.
    browser_ = client_->browser;
    RunPending();
  }
  void TearDown() override {
    CEFWebBrowser_Unembed(view_);
    RunPending();
    // The test client has no life-span handler: the teardown ends as the real one would.
    if (client_->unembed != nullptr) {
      // The browser is dropped before the unembed callback, so the callback runs as it would after
      // the engine closed the browser.
      kTestClient.SetBrowser(client_, nullptr);
      client_->unembed(client_->unembedUser);
    }
    EXPECT_FALSE(CEFWebBrowser_CheckEmbed(view_));
    CEFWebBrowser_Release(&view_);
    EXPECT_EQ(view_, nullptr);
  }
  std::string Calls() { return HostCalls(browser_); }
  void* view_ = nullptr;
  TestClient* client_ = nullptr;
  cef_browser_t* browser_ = nullptr;
};

// A repeated size sends no second was_resized, but Hide resets this, so the same size after Hide
// resizes again. Because the log is cumulative, the counts are 1 and then 2.
TEST_F(CEFBrowserViewTest, SameSizeTwiceResizesOnceAndAgainAfterHide) {
  CEFWebBrowser_SetSize(view_, 800, 600);
  CEFWebBrowser_SetSize(view_, 800, 600);
  EXPECT_EQ(Count(Calls(), "was_resized"), 1) << Calls();
  CEFWebBrowser_Hide(view_);
  CEFWebBrowser_SetSize(view_, 800, 600);
  EXPECT_EQ(Count(Calls(), "was_resized"), 2) << Calls();
}

// Each Hide clears focus even when the view is already hidden, which gives two "set_focus 0"
// lines. "was_hidden 1" goes out only once.
TEST_F(CEFBrowserViewTest, HideTwiceHidesOnceAndShowRevealsAndFocuses) {
  CEFWebBrowser_Hide(view_);
  CEFWebBrowser_Hide(view_);
  std::string calls = Calls();
  EXPECT_EQ(Count(calls, "was_hidden 1"), 1) << calls;
  EXPECT_EQ(Count(calls, "set_focus 0"), 2) << calls;
  // A hidden view takes no simulated focus.
  CEFWebBrowser_SimulateFocus(view_, true);
  EXPECT_EQ(Count(Calls(), "set_focus 1"), 0);
  CEFWebBrowser_Show(view_);
  calls = Calls();
  EXPECT_EQ(Count(calls, "was_hidden 0"), 1) << calls;
  // Focus must come after the reveal; this is checked by position in the log.
  EXPECT_LT(calls.find("was_hidden 0"), calls.rfind("set_focus 1")) << calls;
}

// At 192 DPI the scale factor is 2 (192 / 96), so the device point (100, 50) is sent as logical
// (50, 25). The mouse-up at (101, 51) also lands on (50, 25), since 50.5 and 25.5 go down.
TEST_F(CEFBrowserViewTest, ClicksAreSentInLogicalPointsOfTheScale) {
  ASSERT_TRUE(CEFWebBrowser_SetDPI(view_, 192, 192));
  EXPECT_FLOAT_EQ(client_->offscreen.deviceScaleFactor, 2.0f);
  EXPECT_EQ(Count(Calls(), "notify_screen_info_changed"), 1);
  EXPECT_TRUE(CEFWebBrowser_SimulateMouseDown(view_, 100, 50, kWebBrowserModifierLeftButton | kWebBrowserModifierShift));
  // Left button flag and shift; button 0 (left), down, one click.
  uint32_t flags = EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_SHIFT_DOWN;
  EXPECT_EQ(Count(Calls(), "send_mouse_click_event 50 25 " + std::to_string(flags) + " 0 0 1"), 1) << Calls();
  EXPECT_TRUE(CEFWebBrowser_SimulateMouseUp(view_, 101, 51, kWebBrowserModifierRightButton));
  // For the mouse-up, "2 1 1" reads as right button, released, one click, following the layout
  // noted for the mouse-down.
  EXPECT_EQ(Count(Calls(), "send_mouse_click_event 50 25 " + std::to_string(EVENTFLAG_RIGHT_MOUSE_BUTTON) + " 2 1 1"), 1)
      << Calls();
  // 144 DPI gives 1.5, so the factor follows any DPI, not only whole multiples.
  ASSERT_TRUE(CEFWebBrowser_SetDPI(view_, 144, 144));
  EXPECT_FLOAT_EQ(client_->offscreen.deviceScaleFactor, 1.5f);
}

// With no button in the modifiers, both down and up return false and nothing reaches the engine,
// whatever other modifiers are set.
TEST_F(CEFBrowserViewTest, MouseDownWithoutAButtonSendsNothing) {
  for (int32_t modifiers : {0, int32_t(kWebBrowserModifierShift), int32_t(kWebBrowserModifierCommand | kWebBrowserModifierCapsLock)}) {
    SCOPED_TRACE(modifiers);
    EXPECT_FALSE(CEFWebBrowser_SimulateMouseDown(view_, 10, 10, modifiers));
    EXPECT_FALSE(CEFWebBrowser_SimulateMouseUp(view_, 10, 10, modifiers));
  }
  EXPECT_EQ(Count(Calls(), "send_mouse_click_event"), 0) << Calls();
}

TEST_F(CEFBrowserViewTest, KeysNavigationAndEditingReachTheEngine) {
  CEFWebBrowser_SimulateKeyDown(view_, 65, 'a', true, kWebBrowserModifierControl | kWebBrowserModifierLeftButton);
  // Key events carry no button flags; the extended flag lands in the unmodified character.
  EXPECT_EQ(Count(Calls(), "send_key_event 1 65 97 1 " + std::to_string(EVENTFLAG_CONTROL_DOWN)), 1) << Calls();
  // A character event goes out as type 3, with code 66, character 98 ('b'), no extended flag and
  // no modifiers.
  CEFWebBrowser_SimulateCharacter(view_, 66, 'b', false, 0);
  EXPECT_EQ(Count(Calls(), "send_key_event 3 66 98 0 0"), 1) << Calls();
  // The wheel delta of -120 arrives unchanged at the end of the call.
  CEFWebBrowser_SimulateMouseWheel(view_, 30, 40, -120);
  EXPECT_EQ(Count(Calls(), "send_mouse_wheel_event 30 40 0 0 -120"), 1) << Calls();
  EXPECT_TRUE(CEFWebBrowser_Navigate(view_, "https://abcdefgh.skin/index.html"));
  EXPECT_EQ(Count(Calls(), "load_url https://abcdefgh.skin/index.html"), 1) << Calls();
  CEFWebBrowser_SimulateSelectAll(view_);
  CEFWebBrowser_SimulatePaste(view_);
  EXPECT_EQ(Count(Calls(), "select_all"), 1);
  EXPECT_EQ(Count(Calls(), "paste"), 1);
  // Disabling cursor changes is stored in the client double's flag, and the view reports it back
  // as not enabled.
  CEFWebBrowser_SetMouseCursorChangeEnabled(view_, false);
  bool enabled = true;
  CEFWebBrowser_IsMouseCursorChangeEnabled(view_, &enabled);
  EXPECT_FALSE(enabled);
}

// An empty configuration gives local storage off, WebGL at the engine default and script window
// closing on. The booleans then override each one. When both local storage keys are set,
// cef.enableLocalStorage decides.
TEST(CEFBrowserView, SettingsFollowTheWindowConfiguration) {
  void* config = nullptr;
  ASSERT_TRUE(Dictionary_Create(&config));
  cef_browser_settings_t settings{};
  CEFWebBrowser_FillBrowserSettings(config, &settings);
  EXPECT_EQ(settings.local_storage, STATE_DISABLED);
  EXPECT_EQ(settings.webgl, STATE_DEFAULT);
  EXPECT_EQ(settings.javascript_close_windows, STATE_ENABLED);
  Dictionary_SetBooleanByPath(config, "cef.localStorage", true);
  Dictionary_SetBooleanByPath(config, "cef.enableWebGl", false);
  CEFWebBrowser_FillBrowserSettings(config, &settings);
  EXPECT_EQ(settings.local_storage, STATE_ENABLED);
  EXPECT_EQ(settings.webgl, STATE_DISABLED);
  Dictionary_SetBooleanByPath(config, "cef.enableLocalStorage", false);  // the newer key wins
  CEFWebBrowser_FillBrowserSettings(config, &settings);
  EXPECT_EQ(settings.local_storage, STATE_DISABLED);
  Dictionary_Delete(&config);
}

// No embed here. A change with zero size returns true without calling the callback. A change with
// 4, 1, 1 reaches the callback once, and its false comes back from the dispatch.
TEST(CEFBrowserView, ViewChangeIsForwardedOnlyWithASize) {
  void* view = nullptr;
  ASSERT_TRUE(CEFWebBrowser_Create(&view));
  int calls = 0;
  CEFWebBrowser_SetViewChangeCallback(view, &calls, [](void*, void* user, const void*, int32_t, int32_t, int32_t) {
    ++*static_cast<int*>(user);
    return false;
  });
  uint8_t pixel[4] = {};
  EXPECT_TRUE(CEFWebBrowser_DispatchWebBrowserViewChange(nullptr, view, pixel, 0, 0, 0));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(CEFWebBrowser_DispatchWebBrowserViewChange(nullptr, view, pixel, 4, 1, 1));
  EXPECT_EQ(calls, 1);
  CEFWebBrowser_Release(&view);
}

// ---- Engine tasks -----------------------------------------------------------------------------

struct TaskCounts {
  // How often the callbacks ran; the test resets these before each part.
  int executed = 0;
  int destroyed = 0;
};
TaskCounts g_taskCounts;

// Checks that execute receives the task's user area, holding the value the test wrote there.
void CountExecute(void*, void* area) {
  EXPECT_EQ(*static_cast<uint64_t*>(area), 0x1234u);
  ++g_taskCounts.executed;
}
void CountDestroy(void*, void*) { ++g_taskCounts.destroyed; }

// A task released before it runs gets destroy once and execute never. A posted task gets execute,
// and destroy stays at 0 after the test drops its own reference.
TEST(CEFWebBrowserTask, DestroyRunsOnlyForATaskThatNeverRan) {
  g_taskCounts = {};
  void* task = nullptr;
  ASSERT_TRUE(CEFWebBrowserTask_CreateWithSize(&task, 64, CountExecute, CountDestroy));
  std::vector<uint8_t> zero(64, 0);
  // The task pointer is the user area itself.
  EXPECT_EQ(std::memcmp(task, zero.data(), 64), 0) << "the user area starts zeroed";
  ASSERT_TRUE(CEFWebBrowserTask_Release(&task));
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(g_taskCounts.destroyed, 1);
  EXPECT_EQ(g_taskCounts.executed, 0);

  g_taskCounts = {};
  ASSERT_TRUE(CEFWebBrowserTask_CreateWithSize(&task, 8, CountExecute, CountDestroy));
  *static_cast<uint64_t*>(task) = 0x1234u;
  CEFWebBrowserTask_AddRef(task);  // the engine's
  ASSERT_TRUE(CEFWebBrowserTask_Post(task));
  RunPending();
  EXPECT_EQ(g_taskCounts.executed, 1);
  CEFWebBrowserTask_Release(&task);
  EXPECT_EQ(g_taskCounts.destroyed, 0);
}

TEST(CEFWebBrowserTaskDeathTest, InterfaceNeedsAnOut) {
  // A null out pointer aborts with this message.
  EXPECT_DEATH(CEFWebBrowserTask_GetInterface(nullptr), "Pointer is NULL");
}

}  // namespace

// ---- Start: the engine once for the process ----------------------------------------------------

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // Static, so the fallback argument array stays valid for as long as the arguments point at it.
  static char program[] = "program";
  static char* engineArgv[] = {program, nullptr};
  TestCore_Init();
  interoptest::ScopedServices services;
  int32_t argumentCount = 0;
  char** arguments = nullptr;
  // Arguments are set to just "program" only when none exist yet.
  if (!Arguments_Get(&argumentCount, &arguments) || arguments == nullptr) Arguments_Init(1, engineArgv);
  const char* current = nullptr;
  // Any existing non-empty command line is removed before a fresh one for "program" is made.
  if (CommandLine_Get(&current) && current != nullptr && current[0] != 0) CommandLine_Remove();
  CommandLine_Init("program");
  Meter_Init();
  WebGet_Init();
  WorkflowApp_InitMinimal("program");
  void* config = nullptr;
  Dictionary_Create(&config);
  // The configuration is loaded before CEFWebBrowser_Init, so the engine starts with off-screen
  // rendering on.
  Dictionary_SetBooleanByPath(config, "cef.offscreenRender", true);
  WorkflowApp_LoadConfigFromDictionary(config, true);
  Dictionary_Delete(&config);
  std::string library = std::string(TARNWELL_APP_BUNDLE_DIR) + "/" + kCEFFrameworkFolder + "/" + kCEFFrameworkLibrary;
  if (!CEFWebBrowser_Init(library.c_str())) {
    fprintf(stderr, "the stand-in engine did not start\n");
    return 1;
  }
  // The engine's task interface is installed as the generic web browser task interface before any
  // test runs.
  const WebBrowserTaskInterface* tasks = nullptr;
  CEFWebBrowserTask_GetInterface(&tasks);
  WebBrowserTask_SetInterface(tasks);
  int result = RUN_ALL_TESTS();
  // Runs after every test has finished, whatever the result.
  CEFWebBrowser_Remove();
  return result;
}
