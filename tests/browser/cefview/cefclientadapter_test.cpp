// The CEF browser view on the real client handler through the adapters, on the stand-in engine
// (off-screen, as this binary's main configures it):
// the view's table reaches the ClientHandler, the render hooks reach the off-screen images, script
// callbacks reach the script bridge, and automatic sizing sizes the skin window (a recording window
// of the native back end) to the page's content.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "browser/cefbrowserview.h"
#include "browser/cefclient.h"
#include "browser/cefclientadapter.h"
#include "browser/cefloader.h"
#include "browser/cefscripttask.h"
#include "browser/cefwebbrowser.h"
#include "browser/cefwebbrowsertask.h"
#include "browser/engine-standin/standin-control.h"
#include "browser/skinwindow.h"
#include "browser/webbrowsertask.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/meter.h"
#include "engine/workflowapp.h"
#include "tests/browser/fake-browser.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/nativeui-fake.h"
#include "web/webget.h"
#include "tests/browser/standin-test-support.h"

namespace {

using nativeuitest::FakeWindow;

struct Frames {
  int count = 0;
  int32_t size = 0, width = 0, height = 0;
  void* browser = nullptr;
};

bool RecordFrame(void* browser, void* user, const void*, int32_t size, int32_t width, int32_t height) {
  auto* frames = static_cast<Frames*>(user);
  ++frames->count;
  frames->browser = browser;
  frames->size = size;
  frames->width = width;
  frames->height = height;
  return true;
}

// The engine runs for the whole process (started by this binary's main); each test installs the
// adapters and puts the recording native back end in place for its skin window.
class CEFClientAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nativeuitest::Fake().Reset();
    NativeUI_SetBackend(&nativeuitest::kFakeBackend);
    ASSERT_TRUE(NativeUI_Init());
    FakeBrowser_Install();
    SkinWindow_SetNativeInterface(FakeBrowser_PlainWindows());
    ASSERT_TRUE(CEFClientAdapter_Install());
  }
  void TearDown() override {
    CloseWindow();
    Control<void (*)()>("cef_standin_clear_network_responses")();
    CEFClientAdapter_Remove();
    SkinWindow_SetNativeInterface(nullptr);
    WebBrowser_Remove();
    NativeUI_Remove();
    NativeUI_SetBackend(nullptr);
  }

  // Unembeds the view and lets go of the window, so another can be opened.
  void CloseWindow() {
    if (view_ != nullptr) {
      CEFWebBrowser_Unembed(view_);
      RunPending();
      CEFWebBrowser_Release(&view_);
    }
    CEFObject_Release(browser_);
    browser_ = nullptr;
    handler_ = nullptr;
    if (skinWindow_ != nullptr) SkinWindow_Release(&skinWindow_);
  }

  static void RunPending() { Control<int (*)(int, int)>("cef_standin_run_pending")(20, 2000); }

  void OpenSkinWindow(const char* windowConfig) {
    ASSERT_TRUE(SkinWindow_Create(&skinWindow_));
    void* document = nullptr;
    ASSERT_TRUE(JSON_CreateDictionaryFromText(windowConfig, &document));
    ASSERT_TRUE(SkinWindow_LoadConfig(skinWindow_, document));
    Dictionary_Release(&document);
  }
  // A skin window of the configuration with a CEF view embedded through the installed table.
  void Open(const char* windowConfig) {
    OpenSkinWindow(windowConfig);
    ASSERT_TRUE(CEFWebBrowser_Create(&view_));
    CEFWebBrowser_SetViewChangeCallback(view_, &frames_, RecordFrame);
    ASSERT_TRUE(CEFWebBrowser_Embed(view_, skinWindow_, nullptr));
    ASSERT_TRUE(CEFWebBrowser_CheckEmbed(view_));
    handler_ = CEFWebBrowser_GetClientHandler(view_);
    ASSERT_NE(handler_, nullptr);
    browser_ = ClientHandler_GetBrowser(handler_);
    ASSERT_NE(browser_, nullptr);  // the test's own reference, kept past the teardown
    RunPending();
  }

  std::string Calls() {
    std::vector<char> text(1 << 16);
    Control<int (*)(cef_browser_t*, char*, int)>("cef_standin_host_calls")(browser_, text.data(),
                                                                           static_cast<int>(text.size()));
    return text.data();
  }
  FakeWindow* Native() { return static_cast<FakeWindow*>(SkinWindow_GetNativeHandle(skinWindow_)); }
  void Content(int32_t* width, int32_t* height) {
    NativeWindow_GetWidth(Native(), width);
    NativeWindow_GetHeight(Native(), height);
  }

  void* skinWindow_ = nullptr;
  void* view_ = nullptr;
  void* handler_ = nullptr;
  cef_browser_t* browser_ = nullptr;
  Frames frames_;
};

constexpr const char kFixedWindow[] =
    R"({"title": "Adapter", "width": 400, "height": 300, "minWidth": 100, "minHeight": 100, "windowFrame": "Normal"})";
constexpr const char kResizableWindow[] =
    R"({"title": "Adapter", "width": 400, "height": 300, "windowFrame": {"style": "Normal", "resizable": true}})";

TEST_F(CEFClientAdapterTest, EmbedNeedsTheInstalledTable) {
  OpenSkinWindow(kResizableWindow);
  void* view = nullptr;
  ASSERT_TRUE(CEFWebBrowser_Create(&view));
  CEFClientAdapter_Remove();
  {
    interoptest::LogCapture log;
    EXPECT_FALSE(CEFWebBrowser_Embed(view, skinWindow_, nullptr));
    EXPECT_EQ(log.Count("CEF browser views are not available"), 1);
  }
  ASSERT_TRUE(CEFClientAdapter_Install());
  {
    interoptest::LogCapture log;
    EXPECT_TRUE(CEFWebBrowser_Embed(view, skinWindow_, nullptr));
    EXPECT_EQ(log.Count("CEF browser views are not available"), 0);
    EXPECT_TRUE(CEFWebBrowser_CheckEmbed(view));
  }
  CEFWebBrowser_Unembed(view);
  RunPending();
  EXPECT_FALSE(CEFWebBrowser_CheckEmbed(view));
  CEFWebBrowser_Release(&view);
}

TEST_F(CEFClientAdapterTest, ViewTableReachesTheClientHandler) {
  Open(kResizableWindow);
  // The handler is the client handler module's own (its accessors check the class tag).
  EXPECT_EQ(ClientHandler_GetSkinWindowHandle(handler_), skinWindow_);
  EXPECT_FALSE(ClientHandler_IsShutDown(handler_));

  ASSERT_TRUE(CEFWebBrowser_SetDPI(view_, 192, 192));
  EXPECT_FLOAT_EQ(ClientHandler_GetDeviceScaleFactor(handler_), 2.0f);
  EXPECT_FLOAT_EQ(CEFClientAdapter_GetOffscreen(handler_)->deviceScaleFactor, 2.0f);
  EXPECT_TRUE(CEFWebBrowser_SimulateMouseDown(view_, 100, 50, kWebBrowserModifierLeftButton));
  EXPECT_NE(Calls().find("send_mouse_click_event 50 25 " + std::to_string(EVENTFLAG_LEFT_MOUSE_BUTTON) + " 0 0 1"),
            std::string::npos)
      << Calls();

  CEFWebBrowser_SetMouseCursorChangeEnabled(view_, false);
  EXPECT_TRUE(ClientHandler_GetIsMouseCursorChangeDisabled(handler_));
  bool enabled = true;
  CEFWebBrowser_IsMouseCursorChangeEnabled(view_, &enabled);
  EXPECT_FALSE(enabled);
  CEFWebBrowser_SetMouseCursorChangeEnabled(view_, true);
  CEFWebBrowser_IsMouseCursorChangeEnabled(view_, &enabled);
  EXPECT_TRUE(enabled);

  // Script callbacks go through the script bridge as the renderer's message.
  auto take = Control<cef_process_message_t* (*)(cef_browser_t*)>("cef_standin_take_renderer_message");
  while (cef_process_message_t* old = take(browser_)) CEFObject_Release(old);
  EXPECT_TRUE(CEFWebBrowser_ExecuteScript(view_, "page", "[1]"));
  cef_process_message_t* message = take(browser_);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(CEFString_TakeUserFree(message->get_name(message)), kCEFScriptTaskMessage);
  CEFObject_Release(message);

  // Unembed: the engine closes the browser, the handler shuts down and the view lets it go.
  CEFWebBrowser_Unembed(view_);
  RunPending();
  EXPECT_FALSE(CEFWebBrowser_CheckEmbed(view_));
  EXPECT_EQ(CEFWebBrowser_GetClientHandler(view_), nullptr);
  EXPECT_FALSE(CEFWebBrowser_ExecuteScript(view_, "page", "[1]"));
}

TEST_F(CEFClientAdapterTest, RenderHooksReachTheOffscreenImages) {
  Open(kResizableWindow);
  int32_t width = 0, height = 0;
  Content(&width, &height);
  ASSERT_GT(width, 0);
  // Navigation paints a frame of the skin window's content size, which reaches the view's callback.
  Control<void (*)(const char*, int, const char*, const char*, const char*)>("cef_standin_set_network_response")(
      "https://adapter.test/", 200, "text/html", "", "<html></html>");
  ASSERT_TRUE(CEFWebBrowser_Navigate(view_, "https://adapter.test/"));
  RunPending();
  ASSERT_GE(frames_.count, 1);
  EXPECT_EQ(frames_.browser, view_);
  EXPECT_EQ(frames_.width, width);
  EXPECT_EQ(frames_.height, height);
  EXPECT_EQ(frames_.size, width * height * 4);
  const CEFOffscreen* state = CEFClientAdapter_GetOffscreen(handler_);
  EXPECT_EQ(state->viewWidth, width);

  // A popup widget at scale 2: its rectangle in device pixels; hiding it repaints the page.
  CEFWebBrowser_SetDPI(view_, 192, 192);
  cef_rect_t popup{10, 20, 30, 40};
  auto widget = Control<int (*)(cef_browser_t*, const cef_rect_t*)>("cef_standin_popup_widget");
  ASSERT_EQ(widget(browser_, &popup), 1);
  EXPECT_EQ(state->popupRect.x, 20);
  EXPECT_EQ(state->popupRect.height, 80);
  ASSERT_EQ(widget(browser_, nullptr), 1);
  EXPECT_EQ(state->popupRect.width, 0);
  EXPECT_NE(Calls().find("invalidate 0"), std::string::npos) << Calls();

  // The repaint asked for comes; after the teardown the engine's frames reach nobody.
  RunPending();
  int before = frames_.count;
  EXPECT_GE(before, 2);
  CEFWebBrowser_Unembed(view_);
  RunPending();
  auto paint = Control<int (*)(cef_browser_t*, cef_paint_element_type_t, const cef_rect_t*, int, uint32_t)>(
      "cef_standin_paint");
  paint(browser_, PET_VIEW, nullptr, 0, 7);
  EXPECT_EQ(frames_.count, before);
}

TEST_F(CEFClientAdapterTest, AutoResizeSizesTheSkinWindowContentToThePage) {
  Open(kFixedWindow);
  ASSERT_EQ(SkinWindow_GetFrameKind(skinWindow_) & kNativeWindowFrameResizable, 0);
  std::string calls = Calls();
  EXPECT_NE(calls.find("set_auto_resize_enabled 1 256x100 " + std::to_string(Native()->screenWidth) + "x" +
                       std::to_string(Native()->screenHeight)),
            std::string::npos)
      << calls;
  // The page has a document, so the resize task finishes on its first run.
  Control<void (*)(const char*, int, const char*, const char*, const char*)>("cef_standin_set_network_response")(
      "https://adapter.test/", 200, "text/html", "", "<html></html>");
  ASSERT_TRUE(CEFWebBrowser_Navigate(view_, "https://adapter.test/"));
  RunPending();

  auto resize = Control<int (*)(cef_browser_t*, int, int)>("cef_standin_auto_resize");
  struct Case {
    const char* label;
    int width, height;
    int32_t expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {"the page's size becomes the content's", 500, 300, 500, 300},
      {"below the minimum width the window keeps its size", 100, 50, 500, 300},
      {"a taller page", 640, 480, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resize(browser_, c.width, c.height), 0) << "the engine keeps its own handling";
    RunPending();
    int32_t width = 0, height = 0;
    Content(&width, &height);
    EXPECT_EQ(width, c.expectedWidth);
    EXPECT_EQ(height, c.expectedHeight);
  }
  // The window's frame holds its title bar on top of the page.
  EXPECT_EQ(Native()->frame.height, 480 + Native()->TitleBar());
  EXPECT_GT(Native()->TitleBar(), 0);
  calls = Calls();
  EXPECT_NE(calls.find("set_auto_resize_enabled 0 500x300 500x300\nnotify_move_or_resize_started\nwas_resized"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("set_auto_resize_enabled 0 100x50"), std::string::npos) << calls;
}

// The engine's lower limit comes from the window configuration as written: "minHeight" defaults
// to 0 there, not to the window's own minimum of 400, and "minWidth" is at least 256.
TEST_F(CEFClientAdapterTest, AutoResizeStartsFromTheConfiguredMinimum) {
  struct Case {
    const char* label;
    const char* windowConfig;
    const char* minimum;
  };
  const Case cases[] = {
      {"minWidth only", R"({"title": "Adapter", "minWidth": 100, "windowFrame": "Normal"})", "256x0"},
      {"neither", R"({"title": "Adapter", "windowFrame": "Normal"})", "256x0"},
      {"minHeight 0 stays 0", R"({"title": "Adapter", "minWidth": 300, "minHeight": 0, "windowFrame": "Normal"})",
       "300x0"},
      {"keys without regard to case", R"({"title": "Adapter", "MINWIDTH": 320, "minheight": 70})", "320x70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Open(c.windowConfig);
    ASSERT_EQ(SkinWindow_GetFrameKind(skinWindow_) & kNativeWindowFrameResizable, 0);
    std::string calls = Calls();
    EXPECT_NE(calls.find(std::string("set_auto_resize_enabled 1 ") + c.minimum + " "), std::string::npos) << calls;
    CloseWindow();
  }
}

}  // namespace
