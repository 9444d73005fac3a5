// The skin window's dialogs: the message-box type table through a scripted box, the choosers
// through the recording back end, the response notifications, the worker-thread queue and the
// class check of the window handle.
#include "skin/skinwindowdlg.h"

#include <gtest/gtest.h>

#include <string>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "tests/skin/fake-skinwindow.h"

namespace {

using skintest::g_boxAnswers;
using skintest::g_boxes;

// Each test uses the fixture's window_, its windowId_ and Pump(), and reads what the scripted box
// recorded through skintest::g_boxes and what it answers through skintest::g_boxAnswers.
class SkinWindowDialogTest : public skintest::SkinWindowFixture {};

// One row of the type table: a script type value, the native button the scripted box reports as
// pressed, the native style the box must be shown with, and the result bits the MessageBoxResponse
// must carry.
struct BoxCase {
  const char* label;
  int32_t type;
  int32_t pressed;  // the native button code the box answers
  uint32_t style;   // what the box was shown with
  int32_t result;   // the result bits of the response
};

// The rows read the type as bits: 1 OK, 2 Cancel, 4 Yes, 8 No, 16 question, 32 warning, 64 error.
// For example, 12 + 64 with No pressed expects a Yes/No box with the critical icon and result 8.
// The rows also fix precedence: OK outranks Yes and No, and Yes alone gives a plain OK box. Among
// the icons, question outranks warning, and warning outranks error. For results, OK maps to 1,
// Cancel to 2, Yes to 4, No to 8, and any other code to 0.
constexpr BoxCase kBoxCases[] = {
    {"type 3: OK and Cancel, Cancel pressed", 3, kNativeMessageBoxResultCancel, kNativeMessageBoxOkCancel, 2},
    {"type 3: OK pressed", 3, kNativeMessageBoxResultOk, kNativeMessageBoxOkCancel, 1},
    {"type 14: Yes, No and Cancel", 14, kNativeMessageBoxResultYes, kNativeMessageBoxYesNoCancel, 4},
    {"type 12 with 64: Yes and No with the error icon", 12 + 64, kNativeMessageBoxResultNo,
     kNativeMessageBoxYesNo | kNativeMessageBoxIconCritical, 8},
    {"type 0: a plain OK box", 0, kNativeMessageBoxResultOk, kNativeMessageBoxOk, 1},
    {"type 1: OK alone", 1, kNativeMessageBoxResultOk, kNativeMessageBoxOk, 1},
    {"OK wins over Yes and No", 1 + 2 + 4 + 8, kNativeMessageBoxResultCancel, kNativeMessageBoxOkCancel, 2},
    {"Yes alone is a plain box", 4, kNativeMessageBoxResultOk, kNativeMessageBoxOk, 1},
    {"question icon", 16, kNativeMessageBoxResultOk, 0x20, 1},
    {"warning icon", 32, kNativeMessageBoxResultOk, kNativeMessageBoxIconWarning, 1},
    {"question wins over warning and error", 16 + 32 + 64, kNativeMessageBoxResultOk, 0x20, 1},
    {"warning wins over error", 32 + 64, kNativeMessageBoxResultOk, kNativeMessageBoxIconWarning, 1},
    {"another button code answers 0", 3, 99, kNativeMessageBoxOkCancel, 0},
};

TEST_F(SkinWindowDialogTest, MessageBoxTypeTable) {
  // The recorder is created once, outside the loop, and cleared per row. Only SkinWindow
  // notifications from this fixture's window are counted.
  skintest::Recorder responses("SkinWindow", windowId_);
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(c.label);
    // Both lists are reset per row, so each row sees exactly one box and one response of its own.
    g_boxes.clear();
    responses.Clear();
    // The scripted box hands out one answer per box shown, so each row gets exactly one press.
    g_boxAnswers = {c.pressed};
    EXPECT_TRUE(SkinWindowDialog_MessageBox(window_->dialog, "Proceed?", "Setup", c.type));
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].style, c.style);
    EXPECT_EQ(g_boxes[0].text, "Proceed?");
    EXPECT_EQ(g_boxes[0].caption, "Setup");
    // The answer comes after a delay of 0, from the service pump.
    EXPECT_EQ(responses.Count("MessageBoxResponse"), 0);
    Pump();
    ASSERT_EQ(responses.Count("MessageBoxResponse"), 1);
    // With Cancel pressed on type 3, for instance, this expects {"successful":true,"result":2}.
    EXPECT_EQ(responses.LastInfo("MessageBoxResponse"),
              "{\"successful\":true,\"result\":" + std::to_string(c.result) + "}");
  }
}

// A 700-byte text and caption are longer than either capacity. Each is expected to reach the box
// shortened to one byte less than its own capacity constant.
TEST_F(SkinWindowDialogTest, TextsAreCutToTheirCapacities) {
  std::string longText(700, 'x');
  SkinWindowDialog_MessageBox(window_->dialog, longText.c_str(), longText.c_str(), 0);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].text.size(), static_cast<size_t>(kSkinWindowDialogTextSize - 1));
  EXPECT_EQ(g_boxes[0].caption.size(), static_cast<size_t>(kSkinWindowDialogCaptionSize - 1));
}

// A null chosen path makes the fake panel answer with nothing, which is how a closed or cancelled
// chooser is played.
struct ChooserCase {
  const char* label;
  bool folder;
  const char* chosen;  // null cancels
  const char* response;
  const char* info;
};

// A chosen folder path comes back with a trailing slash added, so "/tmp/picked" becomes
// "/tmp/picked/". A file path comes back unchanged. A cancelled chooser answers successful false
// with an empty path.
const ChooserCase kChooserCases[] = {
    {"folder chosen", true, "/tmp/picked", "BrowseForFolderResponse", R"({"successful":true,"path":"/tmp/picked/"})"},
    {"folder chooser closed without a choice", true, nullptr, "BrowseForFolderResponse",
     R"({"successful":false,"path":""})"},
    {"file chosen", false, "/tmp/picked/setup.txt", "BrowseForFileResponse",
     R"({"successful":true,"path":"/tmp/picked/setup.txt"})"},
    {"file chooser cancelled", false, nullptr, "BrowseForFileResponse", R"({"successful":false,"path":""})"},
};

TEST_F(SkinWindowDialogTest, ChoosersAnswerWithThePath) {
  skintest::Recorder responses("SkinWindow", windowId_);
  for (const ChooserCase& c : kChooserCases) {
    SCOPED_TRACE(c.label);
    responses.Clear();
    // The panel list is cleared per row, so index 0 is always this row's panel.
    nativeuitest::Fake().panels.clear();
    nativeuitest::Fake().panelAnswer = c.chosen != nullptr ? std::optional<std::string>(c.chosen) : std::nullopt;
    if (c.folder) {
      SkinWindowDialog_BrowseForFolder(window_->dialog, "Pick a folder", "");
    } else {
      SkinWindowDialog_BrowseForFile(window_->dialog, "Pick a file", "Text", "*.txt", "/tmp", "setup.txt");
    }
    ASSERT_EQ(nativeuitest::Fake().panels.size(), 1u);
    EXPECT_EQ(nativeuitest::Fake().panels[0].kind, c.folder ? kNativeFilePanelFolder : kNativeFilePanelOpen);
    EXPECT_EQ(nativeuitest::Fake().panels[0].parent, nullptr) << "skin windows' dialogs have no parent";
    // The pump runs even for the open-file case, where the answer already fired, so both kinds are
    // checked the same way.
    Pump();
    ASSERT_EQ(responses.Count(c.response), 1);
    EXPECT_EQ(responses.LastInfo(c.response), c.info);
  }
  // The open-file answer is fired at once; the folder answer waits for the pump.
  responses.Clear();
  // The panel list is not cleared here, since only the notification counts are checked below.
  nativeuitest::Fake().panelAnswer = "/tmp/a.txt";
  SkinWindowDialog_BrowseForFile(window_->dialog, "", "", "", "", "");
  EXPECT_EQ(responses.Count("BrowseForFileResponse"), 1);
  SkinWindowDialog_BrowseForFolder(window_->dialog, "", "");
  EXPECT_EQ(responses.Count("BrowseForFolderResponse"), 0);
  Pump();
  EXPECT_EQ(responses.Count("BrowseForFolderResponse"), 1);
}

// Here SetUseNativeHandle(true) makes the panel's parent the window's native handle. Without it,
// the previous test expects a null parent.
TEST_F(SkinWindowDialogTest, NativeHandleMakesTheWindowTheParent) {
  SkinWindowDialog_SetUseNativeHandle(window_->dialog, true);
  nativeuitest::Fake().panelAnswer = std::nullopt;
  SkinWindowDialog_BrowseForFolder(window_->dialog, "Pick", "");
  ASSERT_EQ(nativeuitest::Fake().panels.size(), 1u);
  EXPECT_EQ(nativeuitest::Fake().panels[0].parent, window_->native);
}

// Queued requests wait for the worker thread, which hands them one at a time to the main thread
// (the only thread the native interface runs on); every request is answered, in order.
TEST_F(SkinWindowDialogTest, QueuedRequestsRunInOrderOnTheMainThread) {
  skintest::Recorder responses("SkinWindow", windowId_);
  // A separate dialog is made here rather than using the window's own one, so thread mode can be
  // turned on before the window handle is attached.
  void* dialog = nullptr;
  ASSERT_TRUE(SkinWindowDialog_Create(&dialog));
  SkinWindowDialog_SetUseThread(dialog, true);
  ASSERT_TRUE(SkinWindowDialog_SetSkinWindowHandle(dialog, window_));
  // The answers are used in order of boxes shown. Cancel on the first type 3 box gives 2, OK on
  // the second gives 1, and Yes on the type 14 box gives 4.
  g_boxAnswers = {kNativeMessageBoxResultCancel, kNativeMessageBoxResultOk, kNativeMessageBoxResultYes};
  SkinWindowDialog_MessageBox(dialog, "first", "", 3);
  SkinWindowDialog_MessageBox(dialog, "second", "", 3);
  SkinWindowDialog_MessageBox(dialog, "third", "", 14);
  EXPECT_TRUE(g_boxes.empty()) << "nothing runs on the calling thread";
  // PumpUntil keeps serving the main thread until all three responses have arrived, or it gives up
  // and the assert fails.
  ASSERT_TRUE(interoptest::PumpUntil([&] { return responses.Count("MessageBoxResponse") == 3; }));
  ASSERT_EQ(g_boxes.size(), 3u);
  // The joined texts prove the boxes ran in the order the requests were queued.
  EXPECT_EQ(g_boxes[0].text + g_boxes[1].text + g_boxes[2].text, "firstsecondthird");
  std::vector<std::string> results;
  for (const auto& delivery : responses.deliveries()) results.push_back(delivery.info);
  EXPECT_EQ(results, (std::vector<std::string>{R"({"successful":true,"result":2})", R"({"successful":true,"result":1})",
                                               R"({"successful":true,"result":4})"}));
  // The queue is expected to be empty once every answer has arrived. Release must then return 0
  // and clear the caller's pointer.
  EXPECT_EQ(SkinWindowDialog_GetQueuedCount(dialog), 0);
  EXPECT_EQ(SkinWindowDialog_Release(&dialog), 0);
  EXPECT_EQ(dialog, nullptr);
}

// No window handle is set, and four requests are queued in thread mode before the dialog is
// deleted.
TEST_F(SkinWindowDialogTest, DeleteWithRequestsStillQueuedFreesThem) {
  void* dialog = nullptr;
  ASSERT_TRUE(SkinWindowDialog_Create(&dialog));
  SkinWindowDialog_SetUseThread(dialog, true);
  for (int index = 0; index < 4; ++index) SkinWindowDialog_MessageBox(dialog, "queued", "", 0);
  EXPECT_TRUE(SkinWindowDialog_Delete(&dialog));
  EXPECT_EQ(dialog, nullptr);
  // What the worker had handed over still runs on the main thread, without the dialog.
  EventQueue_Flush(nullptr);
  // At most one box may still show: the request the worker had already handed over before the
  // delete.
  EXPECT_LE(g_boxes.size(), 1u);
}

// Decision: a handle of another class is checked before use and refused, never used.
TEST_F(SkinWindowDialogTest, HandleOfAnotherClassIsRefused) {
  // A Dictionary instance serves as a live handle of a different class.
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  void* dialog = nullptr;
  ASSERT_TRUE(SkinWindowDialog_Create(&dialog));
  EXPECT_FALSE(SkinWindowDialog_SetSkinWindowHandle(dialog, dictionary));
  // Its answers then come from no window.
  skintest::Recorder fromWindow("SkinWindow", windowId_);
  SkinWindowDialog_MessageBox(dialog, "text", "caption", 0);
  Pump();
  EXPECT_EQ(fromWindow.Count("MessageBoxResponse"), 0);
  // The box itself is still shown, but no response reaches the fixture's window.
  EXPECT_EQ(g_boxes.size(), 1u);
  SkinWindowDialog_Release(&dialog);
  Dictionary_Release(&dictionary);
}

// With the script interface cleared, the class check has no IsWindow to call. The handle is
// therefore refused, and exactly one log line says why.
TEST_F(SkinWindowDialogTest, WithoutTheWindowTableTheHandleIsRefused) {
  SkinWindowScript_SetInterface(nullptr);
  interoptest::LogCapture log;
  void* dialog = nullptr;
  ASSERT_TRUE(SkinWindowDialog_Create(&dialog));
  EXPECT_FALSE(SkinWindowDialog_SetSkinWindowHandle(dialog, window_));
  EXPECT_EQ(log.Count("Skin window script table has no IsWindow installed"), 1);
  SkinWindowDialog_Release(&dialog);
}

// The id is expected to be 32 characters, which must fit with its terminator in kInstanceIdSize
// bytes.
TEST_F(SkinWindowDialogTest, InstanceIdIsKept) {
  char id[kInstanceIdSize] = "";
  ASSERT_TRUE(SkinWindowDialog_GetInstanceId(window_->dialog, id, sizeof(id)));
  EXPECT_EQ(strlen(id), 32u);
}

using SkinWindowDialogDeathTest = SkinWindowDialogTest;

// A null text to MessageBox, or a null last argument to BrowseForFolder, must end the process with
// a message containing "Pointer is NULL".
TEST_F(SkinWindowDialogDeathTest, NullTextsAbort) {
  EXPECT_DEATH(SkinWindowDialog_MessageBox(window_->dialog, nullptr, "caption", 0), "Pointer is NULL");
  EXPECT_DEATH(SkinWindowDialog_BrowseForFolder(window_->dialog, "title", nullptr), "Pointer is NULL");
}

}  // namespace
