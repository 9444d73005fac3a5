// The script bridge on the stand-in engine: the extension's text and the request scripts run in the
// renderer's JavaScriptCore pages, their requests go through the engine's request pipeline to the
// browser side, which answers pages of the skin's origin through the interop layer; callbacks go
// back to the page as process messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cefapp.h"
#include "browser/cefinterop.h"
#include "browser/cefloader.h"
#include "browser/cefscripttask.h"
#include "browser/cefwebbrowser.h"
#include "browser/engine-standin/standin-control.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/meter.h"
#include "engine/workflowapp.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "web/webget.h"
#include "tests/browser/standin-test-support.h"

namespace {

constexpr ClassTag kBridgeWindowTag = 0x3B11D0E5;
constexpr ClassTag kBridgeOtherTag = 0x3B11D0E6;

using interoptest::TrackedObject;

bool IsBridgeWindow(void* object) { return static_cast<ClassHeader*>(object)->Tag == kBridgeWindowTag; }
bool IgnoreScript(void*, const char*) { return true; }


std::string BundleLibrary() {
  return std::string(TARNWELL_APP_BUNDLE_DIR) + "/" + kCEFFrameworkFolder + "/" + kCEFFrameworkLibrary;
}

void SetHostLine(const char* text) {
  const char* current = nullptr;
  if (CommandLine_Get(&current) && current != nullptr && current[0] != 0) CommandLine_Remove();
  CommandLine_Init(text);
}

std::string MessageText(cef_process_message_t* message, size_t index) {
  cef_list_value_t* arguments = message->get_argument_list(message);
  std::string text = CEFString_TakeUserFree(arguments->get_string(arguments, index));
  CEFObject_Release(arguments);
  return text;
}

std::string MessageName(cef_process_message_t* message) { return CEFString_TakeUserFree(message->get_name(message)); }

class CEFScriptBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    ASSERT_TRUE(CEFLoader_Load(BundleLibrary().c_str()));
  }

  void SetUp() override {
    static char program[] = "program";
    static char* argv[] = {program, nullptr};
    int32_t count = 0;
    char** arguments = nullptr;
    ownArguments_ = !Arguments_Get(&count, &arguments) || arguments == nullptr;
    if (ownArguments_) Arguments_Init(1, argv);
    // The stand-in's renderer shares this process: it starts no services of its own.
    SetHostLine("program --single-process");
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    module_ = interoptest::AddEchoModule();
    ScriptInvokerWindowInterface windows{.IsWindow = IsBridgeWindow,
                                         .ExecuteScript = reinterpret_cast<void*>(IgnoreScript)};
    ScriptInvoker_SetWindowInterface(&windows);
    window_ = interoptest::TrackedObject_Create(kBridgeWindowTag);
    other_ = interoptest::TrackedObject_Create(kBridgeOtherTag);

    ASSERT_TRUE(CEFScriptBridge_Install());
    ASSERT_TRUE(CEFWebBrowser_Init(BundleLibrary().c_str()));
    ASSERT_TRUE(CEFInterop_RegisterSchemeHandlerFactory());
    interoptest::LogCapture log;
    ASSERT_EQ(Control<int (*)()>("cef_standin_renderer_start")(), 1);
    EXPECT_EQ(log.Count("Failed to register cef script invoker"), 0);
    contentUrl_ = SkinApp_GetContentUrl();
    Control<void (*)(const char*, int, const char*, const char*, const char*)>("cef_standin_set_network_response")(
        contentUrl_.c_str(), 200, "text/html", "", "<html></html>");
    cef_window_info_t* info = CEFApp_InitWindowInfo(nullptr, 100, 100, kCEFChildTypeOffscreen, "CefBrowserWindow");
    cef_string_t url{};
    CEFString_Set(&url, contentUrl_.c_str());
    browser_ = CEF().cef_browser_host_create_browser_sync(info, nullptr, &url, nullptr, nullptr, nullptr);
    CEFString_Clear(&url);
    CEFApp_DisposeWindowInfo(&info);
    ASSERT_NE(browser_, nullptr);
    ASSERT_TRUE(WaitForPage());
    SetWindowId(window_->header.InstanceId);
  }

  void TearDown() override {
    if (browser_ != nullptr) CEFObject_Release(browser_);
    Control<void (*)()>("cef_standin_renderer_stop")();
    Control<void (*)()>("cef_standin_clear_network_responses")();
    CEFWebBrowser_Remove();
    CEFApp_SetScriptInvokerFactory(nullptr);
    CEFApp_SetRenderProcessBridge(nullptr);
    Interop_RemoveInstancesActiveInRequester(nullptr);
    void* window = window_;
    void* other = other_;
    Class_Release(&window);
    Class_Release(&other);
    ScriptInvoker_SetWindowInterface(nullptr);
    WorkflowApp_RemoveMinimal();
    WebGet_Remove();
    Meter_Remove();
    SetHostLine("program");
    if (ownArguments_) Arguments_Remove();
  }

  // Runs the engine's pending work until the renderer has a page (a bounded wait).
  bool WaitForPage() {
    for (int pass = 0; pass < 200; ++pass) {
      Control<int (*)(int, int)>("cef_standin_run_pending")(2, 50);
      Control<int (*)(int)>("cef_standin_renderer_flush")(1000);
      if (Eval("1").first == 1) return true;
    }
    return false;
  }

  std::pair<int, std::string> Eval(const std::string& script) {
    std::vector<char> out(65536);
    int outcome = Control<int (*)(cef_browser_t*, const char*, char*, int)>("cef_standin_renderer_eval")(
        browser_, script.c_str(), out.data(), static_cast<int>(out.size()));
    return {outcome, out.data()};
  }

  void SetWindowId(const std::string& id) { ASSERT_EQ(Eval("window.instanceId = '" + id + "'").first, 1); }

  void Settle() {
    for (int pass = 0; pass < 3; ++pass) {
      Control<int (*)(int)>("cef_standin_renderer_flush")(1000);
      Control<int (*)(int, int)>("cef_standin_run_pending")(5, 200);
    }
  }

  // The next message the renderer sent to the browser that is not the user-agent report.
  cef_process_message_t* NextCallbackReply() {
    auto take = Control<cef_process_message_t* (*)(cef_browser_t*)>("cef_standin_take_browser_message");
    for (cef_process_message_t* message = take(browser_); message != nullptr; message = take(browser_)) {
      if (MessageName(message) != kCEFUserAgentMessage) return message;
      CEFObject_Release(message);
    }
    return nullptr;
  }

  std::string MessageResults() {
    char text[4096] = "";
    Control<int (*)(cef_browser_t*, char*, int)>("cef_standin_renderer_message_results")(browser_, text, sizeof text);
    return text;
  }

  interoptest::ScopedServices services_;
  bool ownArguments_ = false;
  InteropModule module_ = nullptr;
  TrackedObject* window_ = nullptr;
  TrackedObject* other_ = nullptr;
  std::string contentUrl_;
  cef_browser_t* browser_ = nullptr;
};

// The registered extension text defines the page object in a real script engine.
TEST_F(CEFScriptBridgeTest, ExtensionDefinesNativeInterop) {
  EXPECT_EQ(Eval("[typeof NativeInterop.createInstance, typeof NativeInterop.hasInstance, "
                 "typeof NativeInterop.releaseInstance, typeof NativeInterop.invoke].join()"),
            std::make_pair(1, std::string("\"function,function,function,function\"")));
  // The page cannot take the native functions' lookup over.
  EXPECT_EQ(Eval("__standinNative0 = function() { return function() { return 'taken'; }; };"
                 "delete __standinNative0; NativeInterop.invoke('x')").first,
            0);
}

// Create, call and release through the request scripts and the browser side's interop answers.
TEST_F(CEFScriptBridgeTest, CreateInvokeAndRelease) {
  auto created = Eval("NativeInterop.createInstance('TWL.Echo')");
  ASSERT_EQ(created.first, 1) << created.second;
  ASSERT_EQ(created.second.size(), 34u) << created.second;  // a quoted 32-digit id
  std::string id = created.second.substr(1, 32);
  EXPECT_EQ(interoptest::Echo().creates.load(), 1);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 1);

  auto reply = Eval("NativeInterop.invoke('" + id + "', '{\"method\":\"ping\",\"args\":[]}')");
  ASSERT_EQ(reply.first, 1) << reply.second;
  EXPECT_NE(reply.second.find("returnValue"), std::string::npos) << reply.second;
  EXPECT_NE(reply.second.find("pong"), std::string::npos) << reply.second;
  EXPECT_EQ(interoptest::Echo().calls.load(), 1);

  // A call to an id that names nothing is cancelled by the browser: the page sees false.
  EXPECT_EQ(Eval("NativeInterop.invoke('00000000000000000000000000000000', '{\"method\":\"ping\"}')"),
            std::make_pair(1, std::string("false")));

  // Release answers 204, which the page maps to false; what counts is that it took effect.
  EXPECT_EQ(Eval("NativeInterop.releaseInstance('" + id + "')"), std::make_pair(1, std::string("false")));
  Interop_Process();  // an instance without references leaves at the next pass
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
}

// The page object's functions pass every parameter on (an absent one as undefined); the native
// functions themselves, called with fewer arguments, refuse the count.
TEST_F(CEFScriptBridgeTest, ArgumentErrorsThrow) {
  struct Case {
    const char* script;
    const char* exception;
  } cases[] = {
      {"__standinNative0('invoke')('x')", "Invoke - Invalid argument count"},
      {"NativeInterop.invoke('x')", "Invoke - Invalid argument type (method)"},
      {"NativeInterop.invoke(5, '{}')", "Invoke - Invalid argument type (instanceId)"},
      {"NativeInterop.invoke('x', 5)", "Invoke - Invalid argument type (method)"},
      {"__standinNative0('createInstance')('w')", "CreateInstance - Invalid argument count"},
      {"NativeInterop.createInstance(7)", "CreateInstance - Invalid argument type (type name)"},
      {"window.instanceId = 3; NativeInterop.createInstance('TWL.Echo')",
       "CreateInstance - Invalid argument type (window instance id)"},
      {"__standinNative0('hasInstance')()", "HasInstance - Invalid argument count"},
      {"NativeInterop.hasInstance({})", "HasInstance - Invalid argument type (instance id)"},
      {"__standinNative0('releaseInstance')()", "ReleaseInstance - Invalid argument count"},
      {"NativeInterop.releaseInstance(3)", "ReleaseInstance - Invalid argument type (instance id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Eval(c.script), std::make_pair(0, std::string("exception: ") + c.exception));
  }
  EXPECT_EQ(interoptest::Echo().creates.load(), 0);
  EXPECT_EQ(interoptest::Echo().calls.load(), 0);
}

// An id holding a quote would end the script's text: nothing is sent, nothing comes back.
TEST_F(CEFScriptBridgeTest, QuoteInAnIdSendsNothing) {
  ASSERT_EQ(Eval("var sent = 0; var PageRequest = XMLHttpRequest;"
                 "XMLHttpRequest = function() { ++sent; return new PageRequest(); }; sent")
                .first,
            1);
  struct Case {
    const char* script;
  } cases[] = {
      {"NativeInterop.invoke(\"a'b\", '{\"method\":\"ping\"}')"},
      {"NativeInterop.createInstance(\"TWL.Echo'\")"},
      {"NativeInterop.createInstance('TWL.Echo', \"');sent=99;//\")"},
      {"NativeInterop.releaseInstance(\"'\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Eval(c.script), std::make_pair(1, std::string("undefined")));
  }
  EXPECT_EQ(Eval("sent"), std::make_pair(1, std::string("0")));
  EXPECT_EQ(interoptest::Echo().creates.load() + interoptest::Echo().calls.load(), 0);
  // The counter does count a request that is sent.
  Eval("NativeInterop.hasInstance('abc')");
  EXPECT_EQ(Eval("sent"), std::make_pair(1, std::string("1")));
}

// The owner must be a skin window: an unknown id and an object of another kind both give false,
// and neither creates anything (the process goes on).
TEST_F(CEFScriptBridgeTest, CreateForAnUnknownOrNonWindowOwnerReturnsFalse) {
  struct Case {
    const char* label;
    std::string owner;
    const char* logged;
  } cases[] = {
      {"unknown window", "0123456789abcdef0123456789abcdef", "window not found"},
      {"not a window", other_->header.InstanceId, "not a window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    interoptest::LogCapture log;
    SetWindowId(c.owner);
    EXPECT_EQ(Eval("NativeInterop.createInstance('TWL.Echo')"), std::make_pair(1, std::string("false")));
    EXPECT_GE(log.Count(c.logged), 1);
  }
  EXPECT_EQ(interoptest::Echo().creates.load(), 0);
  EXPECT_EQ(Interop_InstancesActiveInRequester(other_), 0);
}

// A page of another origin reaches no bridge: its calls throw and have no effect.
TEST_F(CEFScriptBridgeTest, AnotherOriginGetsAnExceptionAndNoEffect) {
  const char* elsewhere = "https://elsewhere.example/page.html";
  Control<void (*)(const char*, int, const char*, const char*, const char*)>("cef_standin_set_network_response")(
      elsewhere, 200, "text/html", "", "<html></html>");
  cef_frame_t* frame = browser_->get_main_frame(browser_);
  cef_string_t url{};
  CEFString_Set(&url, elsewhere);
  frame->load_url(frame, &url);
  CEFString_Clear(&url);
  CEFObject_Release(frame);
  ASSERT_TRUE(WaitForPage());
  for (int pass = 0; pass < 100 && Eval("typeof window.instanceId").second != "\"undefined\""; ++pass) Settle();
  ASSERT_EQ(Eval("typeof window.instanceId").second, "\"undefined\"");  // the new page is in place
  SetWindowId(window_->header.InstanceId);
  auto created = Eval("NativeInterop.createInstance('TWL.Echo')");
  EXPECT_EQ(created.first, 0) << created.second;
  EXPECT_NE(created.second.find("NetworkError"), std::string::npos) << created.second;
  auto called = Eval("NativeInterop.invoke('00000000000000000000000000000000', '{\"method\":\"ping\"}')");
  EXPECT_EQ(called.first, 0) << called.second;
  EXPECT_EQ(interoptest::Echo().creates.load(), 0);
  EXPECT_EQ(interoptest::Echo().calls.load(), 0);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 0);
}

TEST_F(CEFScriptBridgeTest, MissingDispatchInteropCallbackLeavesTheMessageUnhandled) {
  ASSERT_TRUE(CEFScriptTask_Run(browser_, "id", "[]"));
  Settle();
  EXPECT_EQ(MessageResults(), "CEFScriptTask_Run 0\n");
  EXPECT_EQ(NextCallbackReply(), nullptr);
}

// Callback texts travel as script strings: every character arrives as sent and nothing runs.
TEST_F(CEFScriptBridgeTest, HostilePayloadsArriveIntact) {
  ASSERT_EQ(Eval("var ran = 0; function DispatchInteropCallback(first, second) { return second + '|' + first; }").first,
            1);
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"'", "\\"},
      {"line\nbreak\r\n", "tab\tend"},
      {"\xE2\x80\xA8", "\xE2\x80\xA9"},  // U+2028 and U+2029
      {"');ran=1;//", "\");ran=1;//"},
      {"[{\"returnValue\":\"\\u2028\"}]", "</script><script>ran=1</script>"},
  };
  for (const auto& [first, second] : payloads) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(CEFScriptTask_Run(browser_, first.c_str(), second.c_str()));
    Settle();
    cef_process_message_t* reply = NextCallbackReply();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(MessageName(reply), kCEFScriptTaskMessage);
    EXPECT_EQ(MessageText(reply, 0), first);
    EXPECT_EQ(MessageText(reply, 1), second + "|" + first);
    CEFObject_Release(reply);
  }
  EXPECT_EQ(Eval("ran"), std::make_pair(1, std::string("0")));
  std::string handled;
  for (size_t index = 0; index < payloads.size(); ++index) handled += "CEFScriptTask_Run 1\n";
  EXPECT_EQ(MessageResults(), handled);
}

// The renderer reports its page's user agent once the browser has its first page.
TEST_F(CEFScriptBridgeTest, RendererReportsTheUserAgent) {
  Settle();
  cef_process_message_t* message =
      Control<cef_process_message_t* (*)(cef_browser_t*)>("cef_standin_take_browser_message")(browser_);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(MessageName(message), kCEFUserAgentMessage);
  EXPECT_EQ(MessageText(message, 0), Eval("navigator.userAgent").second.substr(1, MessageText(message, 0).size()));
  EXPECT_FALSE(MessageText(message, 0).empty());
  CEFObject_Release(message);
}

}  // namespace
