// The browser facade on the fake engine: the gate before Embed and after teardown, one Embed per
// view, the process-wide operations, and the task table.
#include "browser/webbrowser.h"

#include <gtest/gtest.h>

#include <functional>

#include "browser/webbrowsertask.h"
#include "tests/browser/fake-browser.h"
#include "tests/core/test-support.h"

namespace {

struct ViewOperation {
  const char* slot;
  std::function<bool(void*)> call;
};

// Built once on first use and shared by every test here. Each entry's fixed arguments let a test
// check what reached the fake, such as the Navigate URL. A facade operation added to this table
// joins all three gate tests at once.
const std::vector<ViewOperation>& ViewOperations() {
  static const std::vector<ViewOperation> operations = {
      {"Navigate", [](void* b) { return WebBrowser_Navigate(b, "http://127.0.0.1/"); }},
      {"NotifyMoveOrResizeStarted", [](void* b) { return WebBrowser_NotifyMoveOrResizeStarted(b); }},
      {"Hide", [](void* b) { return WebBrowser_Hide(b); }},
      {"Show", [](void* b) { return WebBrowser_Show(b); }},
      {"SetSize", [](void* b) { return WebBrowser_SetSize(b, 600, 400); }},
      {"SetDPI", [](void* b) { return WebBrowser_SetDPI(b, 96, 96); }},
      {"WasHidden", [](void* b) { return WebBrowser_WasHidden(b, true); }},
      {"Invalidate", [](void* b) { return WebBrowser_Invalidate(b); }},
      {"SetMouseCursorChangeEnabled", [](void* b) { return WebBrowser_SetMouseCursorChangeEnabled(b, true); }},
      {"IsMouseCursorChangeEnabled",
       [](void* b) {
         // The out-parameter only needs valid storage; no test reads the value it receives.
         bool enabled = false;
         return WebBrowser_IsMouseCursorChangeEnabled(b, &enabled);
       }},
      {"SetCursor", [](void* b) { return WebBrowser_SetCursor(b, "pointer"); }},
      {"SimulateFocus", [](void* b) { return WebBrowser_SimulateFocus(b, true); }},
      {"SimulateCaptureLost", [](void* b) { return WebBrowser_SimulateCaptureLost(b); }},
      {"SimulateKeyDown", [](void* b) { return WebBrowser_SimulateKeyDown(b, 0x57, '5', false, 128); }},
      {"SimulateKeyUp", [](void* b) { return WebBrowser_SimulateKeyUp(b, 0x57, '5', false, 128); }},
      {"SimulateCharacter", [](void* b) { return WebBrowser_SimulateCharacter(b, 0, 'a', false, 0); }},
      {"SimulateMouseMove", [](void* b) { return WebBrowser_SimulateMouseMove(b, 1, 2, 0, false); }},
      {"SimulateMouseDown", [](void* b) { return WebBrowser_SimulateMouseDown(b, 1, 2, 1); }},
      {"SimulateMouseUp", [](void* b) { return WebBrowser_SimulateMouseUp(b, 1, 2, 1); }},
      {"SimulateMouseWheel", [](void* b) { return WebBrowser_SimulateMouseWheel(b, 1, 2, -3); }},
      {"SimulateUndo", [](void* b) { return WebBrowser_SimulateUndo(b); }},
      {"SimulateRedo", [](void* b) { return WebBrowser_SimulateRedo(b); }},
      {"SimulateCut", [](void* b) { return WebBrowser_SimulateCut(b); }},
      {"SimulateCopy", [](void* b) { return WebBrowser_SimulateCopy(b); }},
      {"SimulatePaste", [](void* b) { return WebBrowser_SimulatePaste(b); }},
      {"SimulateSelectAll", [](void* b) { return WebBrowser_SimulateSelectAll(b); }},
      {"ExecuteScript", [](void* b) { return WebBrowser_ExecuteScript(b, "id", "[]"); }},
  };
  return operations;
}

class WebBrowserFacade : public ::testing::Test {
 protected:
  // Core must be initialised before the fake is installed. Create has to succeed before fake_ can
  // be looked up from browser_, and the ASSERT stops the test if it fails.
  void SetUp() override {
    TestCore_Init();
    FakeBrowser_Install();
    ASSERT_TRUE(WebBrowser_Create(&browser_));
    fake_ = FakeBrowser_From(browser_);
  }
  // The browser is released while the table is still installed, and only then is the table
  // dropped. ProcessWideOperations re-initialises for this reason, since it removes the table
  // itself.
  void TearDown() override {
    WebBrowser_Release(&browser_);
    WebBrowser_Remove();
  }
  void* browser_ = nullptr;
  FakeBrowser* fake_ = nullptr;
};

TEST_F(WebBrowserFacade, NothingReachesTheEngineBeforeEmbed) {
  for (const ViewOperation& operation : ViewOperations()) {
    SCOPED_TRACE(operation.slot);
    // The gate lives in the facade: every call is refused with false and never forwarded to the
    // fake.
    EXPECT_FALSE(operation.call(browser_));
  }
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(WebBrowserFacade, EveryOperationReachesItsSlotOnceEmbedded) {
  ASSERT_TRUE(WebBrowser_Embed(browser_, nullptr, nullptr));
  for (const ViewOperation& operation : ViewOperations()) {
    SCOPED_TRACE(operation.slot);
    // The log is cleared per operation, so a size of one proves each facade call reaches exactly
    // one slot, the one named in the table.
    fake_->calls.clear();
    EXPECT_TRUE(operation.call(browser_));
    ASSERT_EQ(fake_->calls.size(), 1u);
    EXPECT_EQ(fake_->calls[0], operation.slot);
  }
  // Navigate's URL from the table arrives at the fake unchanged.
  EXPECT_EQ(fake_->lastUrl, "http://127.0.0.1/");
}

TEST_F(WebBrowserFacade, NothingReachesTheEngineAfterTeardown) {
  ASSERT_TRUE(WebBrowser_Embed(browser_, nullptr, nullptr));
  ASSERT_TRUE(WebBrowser_Unembed(browser_));
  // Only calls made after teardown should count, so the Embed and Unembed entries are cleared
  // first.
  fake_->calls.clear();
  for (const ViewOperation& operation : ViewOperations()) {
    SCOPED_TRACE(operation.slot);
    EXPECT_FALSE(operation.call(browser_));
  }
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(WebBrowserFacade, EmbedOnceAndUnembedOnce) {
  EXPECT_TRUE(WebBrowser_Embed(browser_, nullptr, nullptr));
  // A second Embed on an embedded view still answers true but is not forwarded, so the fake counts
  // one Embed.
  EXPECT_TRUE(WebBrowser_Embed(browser_, nullptr, nullptr));
  EXPECT_EQ(fake_->Count("Embed"), 1);
  // A teardown that finishes later: a second Unembed while it runs reaches the engine again only
  // because the view still exists; once finished, Unembed no longer reaches it.
  fake_->deferTeardown = true;
  EXPECT_TRUE(WebBrowser_Unembed(browser_));
  fake_->FinishTeardown();
  // After FinishTeardown, this Unembed answers true without reaching the engine, which leaves the
  // count at one.
  EXPECT_TRUE(WebBrowser_Unembed(browser_));
  EXPECT_EQ(fake_->Count("Unembed"), 1);
  // Once teardown has finished, the browser no longer reports itself embedded.
  EXPECT_FALSE(WebBrowser_CheckEmbed(browser_));
}

TEST_F(WebBrowserFacade, ViewChangeCallbackIsStoredBeforeEmbed) {
  auto callback = [](void*, void*, const void*, int32_t, int32_t, int32_t) { return true; };
  int user = 0;
  // Unlike the view operations, this setter is forwarded before Embed, and both the user pointer
  // and the function arrive at the fake.
  EXPECT_TRUE(WebBrowser_SetViewChangeCallback(browser_, &user, callback));
  EXPECT_EQ(fake_->viewChangeUser, &user);
  EXPECT_NE(fake_->viewChange, nullptr);
}

TEST_F(WebBrowserFacade, ProcessWideOperations) {
  EXPECT_TRUE(WebBrowser_RunMessagePump());
  EXPECT_TRUE(WebBrowser_QuitMessagePump());
  EXPECT_TRUE(WebBrowser_Remove());
  // The three global calls are recorded in the order they were made.
  EXPECT_EQ(FakeBrowser_GlobalCalls(), (std::vector<std::string>{"RunMessagePump", "QuitMessagePump", "Remove"}));
  // Removed: quitting is answered without an engine; nothing else is.
  FakeBrowser_GlobalCalls().clear();
  EXPECT_TRUE(WebBrowser_QuitMessagePump());
  EXPECT_TRUE(WebBrowser_Remove());
  EXPECT_TRUE(FakeBrowser_GlobalCalls().empty());
  // The fixture releases its browser through a table again.
  ASSERT_TRUE(WebBrowser_Init(FakeBrowser_Interface(), "/opt/engine"));
  EXPECT_EQ(FakeBrowser_GlobalCalls().back(), "Init /opt/engine");
}

TEST(WebBrowserFacadeBeforeInit, QuitIsTrueAndRemoveIsHarmless) {
  TestCore_Init();
  // Removing first clears any table left by an earlier test in the same process, so this test
  // really runs without one.
  WebBrowser_Remove();
  FakeBrowser_GlobalCalls().clear();
  EXPECT_TRUE(WebBrowser_QuitMessagePump());
  EXPECT_TRUE(WebBrowser_Remove());
  EXPECT_TRUE(FakeBrowser_GlobalCalls().empty());
}

TEST(WebBrowserFacadeDeathTest, WithoutATableForwardingAborts) {
  TestCore_Init();
  WebBrowser_Remove();
  void* browser = nullptr;
  // EXPECT_DEATH runs each statement in a child process, so each abort is checked separately. The
  // parent's state is untouched.
  EXPECT_DEATH(WebBrowser_Create(&browser), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_Navigate(reinterpret_cast<void*>(1), "x"), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_Init(nullptr, ""), "Pointer is NULL");
}

// ---- Task table ----------------------------------------------------------------------------------

struct FakeTask {
  // Starts at one: the reference handed back to the creator.
  int32_t references = 1;
  WebBrowserTaskExecuteFunction execute;
  WebBrowserTaskDestroyFunction destroy;
  // Holds size bytes, and the same buffer is passed to both execute and destroy.
  std::vector<char> user;
};
// Counts only the destroy calls that found execute's mark, so it shows execute ran before destroy.
int g_destroyed = 0;

// Post runs the task synchronously on the caller's thread, so execute has finished by the time
// Post returns.
constexpr WebBrowserTaskInterface kFakeTasks = {
    .CreateWithSize =
        [](void** task, int32_t size, WebBrowserTaskExecuteFunction execute, WebBrowserTaskDestroyFunction destroy) {
          *task = new FakeTask{1, execute, destroy, std::vector<char>(size)};
          return true;
        },
    .Post =
        [](void* task) {
          FakeTask* self = static_cast<FakeTask*>(task);
          self->execute(task, self->user.data());
          return true;
        },
    .AddRef = [](void* task) { ++static_cast<FakeTask*>(task)->references; return true; },
    .Release =
        [](void** task) {
          FakeTask* self = static_cast<FakeTask*>(*task);
          // destroy and delete run only when the last reference goes. The caller's pointer is
          // nulled on every Release, so a released handle cannot be used again.
          if (--self->references == 0) {
            self->destroy(self, self->user.data());
            delete self;
          }
          *task = nullptr;
          return true;
        },
};

TEST(WebBrowserTaskDeathTest, NoTableAbortsAndASecondTableAborts) {
  TestCore_Init();
  void* task = reinterpret_cast<void*>(8);
  // With no task table installed, even a non-null handle aborts.
  EXPECT_DEATH(WebBrowserTask_Post(task), "Pointer is NULL");
  // Both SetInterface calls happen inside the death statement's child process, so the parent still
  // has no table afterwards.
  EXPECT_DEATH(
      {
        WebBrowserTask_SetInterface(&kFakeTasks);
        WebBrowserTask_SetInterface(&kFakeTasks);
      },
      "Assertion failed \\(!g_impl\\) WebBrowserTask already set up");
}

TEST(WebBrowserTask, CreatePostAndReleaseThroughTheTable) {
  TestCore_Init();
  WebBrowserTask_SetInterface(&kFakeTasks);
  // Seeded with a non-null sentinel so the ASSERT_NE below proves Create wrote a new handle.
  void* task = reinterpret_cast<void*>(8);
  // A 16-byte user buffer: execute marks its first byte 'x', and destroy counts only if that mark
  // is there.
  ASSERT_TRUE(WebBrowserTask_Create(
      &task, 16, [](void*, void* user) { static_cast<char*>(user)[0] = 'x'; }, [](void*, void* user) {
        if (static_cast<char*>(user)[0] == 'x') ++g_destroyed;
      }));
  ASSERT_NE(task, reinterpret_cast<void*>(8));
  // The count goes from one to two.
  EXPECT_TRUE(WebBrowserTask_AddRef(task));
  EXPECT_TRUE(WebBrowserTask_Post(task));
  void* second = task;
  // Releasing through a copy brings the count back to one. Nothing is destroyed, though the copy
  // is nulled.
  EXPECT_TRUE(WebBrowserTask_Release(&second));
  EXPECT_EQ(g_destroyed, 0);
  // The count reaches zero: destroy sees the mark, the task is deleted and the handle is nulled.
  EXPECT_TRUE(WebBrowserTask_Release(&task));
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(g_destroyed, 1);
  // A null handle aborts even with a table installed.
  EXPECT_DEATH(WebBrowserTask_Post(nullptr), "Pointer is NULL");
}

}  // namespace
