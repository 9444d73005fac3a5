// The script class TWL.SkinWindow: the method table (hashes by zlib's CRC-32) through the
// dispatcher on a fake window, missing arguments, the dialog callbacks and the class check.
#include "skin/_skinwindow.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/interop.h"
#include "tests/skin/fake-skinwindow.h"

namespace {

using skintest::Call;
using skintest::DispatchCase;

// zlib's crc32 starts from 0 here, so this is the plain CRC-32 of the name's bytes without the
// terminating NUL; the cast narrows zlib's uLong result to the 32 bits the table stores.
uint32_t Crc32(const char* text) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(strlen(text))));
}

// Every method of the class with the hash the dispatcher selects it by.
struct MethodHash {
  // The method name exactly as a page sends it in "method"; case and every character count, as the
  // "GetTitle" and "getTitles" checks below show.
  const char* name;
  // The hash the dispatcher is expected to select this method by; the first test checks that it
  // equals Crc32(name).
  uint32_t hash;
};

// Each entry is checked on its own, so the order does not matter. Only the names listed here are
// tested for reaching a method.
constexpr MethodHash kMethods[] = {
    {"beginMove", 0x2537b1dc}, {"beginSize", 0x3dc9a2ce}, {"browseForFile", 0x7fb4937d},
    {"browseForFolder", 0x9a4db86b}, {"center", 0x40f0eb24}, {"close", 0x130181c4},
    {"getCanActivate", 0xc3277cec}, {"getCanClose", 0x2426da12}, {"getCanHide", 0x5bf9edc0},
    {"getCanMaximize", 0x635d1459}, {"getCanMinimize", 0x853dbbb8}, {"getCanMove", 0x105e1193},
    {"getCanRestore", 0xac0cf23d}, {"getCanShow", 0xcd6effea}, {"getConfig", 0x3cc329cd},
    {"getHeight", 0x1d04e3be}, {"getWidth", 0x7dc8c768}, {"getX", 0xe74a7c59}, {"getY", 0x904d4ccf},
    {"getMinHeight", 0x81ed7592}, {"getMinWidth", 0x9d5842ac}, {"getMinimizeToNotificationArea", 0x12153b83},
    {"getUseNotificationArea", 0x64c6474a}, {"getPopupFrame", 0x1309efd9}, {"getScreenHeight", 0x1ae58f3e},
    {"getScreenWidth", 0xf1605e6c}, {"getTitle", 0xdae4fa2c}, {"getWindowFrame", 0x698e7923},
    {"getWindowResizable", 0x6be63a93}, {"hide", 0xa499cb2b}, {"isActivated", 0x0994425a},
    {"isMaximized", 0xb23f7f31}, {"isMinimized", 0x65d4cd70}, {"isVisible", 0x1c77bb99}, {"loaded", 0x4b874727},
    {"maximize", 0x161c6c18}, {"messageBox", 0x05dfd8c3}, {"minimize", 0xf07cc3f9}, {"notify", 0x217bedc8},
    {"restore", 0x87d72fff}, {"saveImage", 0x2639ec25}, {"sendMessage", 0x1fe568c0}, {"setBigIcon", 0xf385c50a},
    {"setCanActivate", 0xbc39cf9b}, {"setCanClose", 0x3a096d5b}, {"setCanHide", 0x75bccc52},
    {"setCanMaximize", 0x1c43a72e}, {"setCanMinimize", 0xfa2308cf}, {"setCanMove", 0x3e1b3001},
    {"setCanRestore", 0xd8b23e71}, {"setCanShow", 0xe32bde78}, {"setContextMenu", 0x6e063980},
    {"setContextMenuSelect", 0x99fd982f}, {"setCursor", 0xdc1a7f42}, {"setMinimizeToNotificationArea", 0xc3b3d457},
    {"setUseNotificationArea", 0x91909e0b}, {"setMinSize", 0x9a89da23}, {"setNotificationAreaIcon", 0xa660539e},
    {"setSmallIcon", 0x1cc609ef}, {"setOrigin", 0xc79443d2}, {"setSize", 0x62319966},
    {"setTaskbarOverlay", 0x674b832a}, {"setTaskbarProgress", 0xd5bd11a4}, {"setTitle", 0x2215c5fd},
    {"setWindowFrame", 0x1690ca54}, {"setWindowResizable", 0x4eedb18d}, {"show", 0x320ed901},
};

// window_ and windowId_ come from the shared fixture; every request in these tests goes to that
// one fake window unless a test passes another object to Call.
class SkinWindowScriptTest : public skintest::SkinWindowFixture {
 protected:
  skintest::Answer Send(const std::string& request) { return Call(SkinWindow_Invoke, window_, request); }
};

// The table's hashes are zlib's CRC-32 of the names, and every name reaches a method: called
// without arguments, each either answers or refuses with a "returnValue"; an unknown name
// answers nothing.
TEST_F(SkinWindowScriptTest, EveryMethodOfTheTableIsDispatchedByTheCrc32OfItsName) {
  for (const MethodHash& method : kMethods) {
    SCOPED_TRACE(method.name);
    EXPECT_EQ(Crc32(method.name), method.hash);
    skintest::Answer answer = Send(std::string(R"({"method":")") + method.name + "\"}");
    EXPECT_NE(answer.value, "<none>");
  }
  // "getTitles" differs from a real name by one trailing letter. It must select nothing, so
  // matching is on the whole name's hash and not on a prefix.
  EXPECT_EQ(Send(R"({"method":"getTitles"})").value, "<none>");
  EXPECT_FALSE(Send(R"({"method":"getTitles"})").dispatched);
  // This differs from "getTitle" only in the case of the first letter, so it hashes to another
  // value and dispatches nothing.
  EXPECT_FALSE(Send(R"({"method":"GetTitle"})").dispatched) << "names are hashed as given";
}

// The rows run in order against one window, so later getters see earlier setters. For example,
// getWidth starts at 400; setSize with width -1 is dispatched but answers false, so the width
// stays 400; then setSize 500x350 makes it 500. A missing or wrongly typed argument gives
// dispatched false with "false". A value out of range, such as width -1 or progress 101, is
// dispatched and answers false.
constexpr DispatchCase kCases[] = {
    {"getTitle", R"({"method":"getTitle"})", true, R"("")"},
    {"setTitle decodes entities", R"({"method":"setTitle","title":"Tom &amp; Jerry"})", true, "true"},
    {"getTitle after", R"({"method":"getTitle"})", true, R"("Tom & Jerry")"},
    {"setTitle without title", R"({"method":"setTitle"})", false, "false"},
    {"getCanMove default", R"({"method":"getCanMove"})", true, "false"},
    {"setCanMove", R"({"method":"setCanMove","canMove":true})", true, "true"},
    {"getCanMove after", R"({"method":"getCanMove"})", true, "true"},
    {"setCanMove with a text", R"({"method":"setCanMove","canMove":"yes"})", false, "false"},
    {"setCanClose under another name", R"({"method":"setCanClose","canMove":true})", false, "false"},
    {"setUseNotificationArea", R"({"method":"setUseNotificationArea","useNotificationArea":true})", true, "true"},
    {"getUseNotificationArea", R"({"method":"getUseNotificationArea"})", true, "true"},
    {"getConfig found", R"({"method":"getConfig","key":"title","defaultValue":"x"})", true, R"("Fake")"},
    {"getConfig default", R"({"method":"getConfig","key":"other","defaultValue":"x"})", true, R"("x")"},
    {"getConfig without default", R"({"method":"getConfig","key":"title"})", false, R"("")"},
    {"getPopupFrame", R"({"method":"getPopupFrame"})", true, R"("Normal")"},
    {"getWidth", R"({"method":"getWidth"})", true, "400"},
    {"getHeight", R"({"method":"getHeight"})", true, "300"},
    {"getScreenWidth", R"({"method":"getScreenWidth"})", true, "1440"},
    {"getWindowFrame", R"({"method":"getWindowFrame"})", true, R"("Normal")"},
    {"setSize negative width", R"({"method":"setSize","width":-1,"height":10})", true, "false"},
    {"getWidth unchanged", R"({"method":"getWidth"})", true, "400"},
    {"setSize", R"({"method":"setSize","width":500,"height":350})", true, "true"},
    {"getWidth after", R"({"method":"getWidth"})", true, "500"},
    {"setSize without height", R"({"method":"setSize","width":5})", false, "false"},
    {"setMinSize negative becomes 0", R"({"method":"setMinSize","width":-5,"height":300})", true, "true"},
    {"getMinWidth", R"({"method":"getMinWidth"})", true, "0"},
    {"getMinHeight", R"({"method":"getMinHeight"})", true, "300"},
    {"setSmallIcon without a sprite sheet", R"({"method":"setSmallIcon","x":0,"y":0,"width":16,"height":16})", true,
     "false"},
    {"setBigIcon", R"({"method":"setBigIcon","x":0,"y":0,"width":16,"height":16})", true, "true"},
    {"setBigIcon without y", R"({"method":"setBigIcon","x":0,"width":16,"height":16})", false, "false"},
    {"show", R"({"method":"show"})", true, "true"},
    {"loaded", R"({"method":"loaded"})", true, "true"},
    {"restore while neither minimised nor zoomed", R"({"method":"restore"})", true, "false"},
    {"setCanActivate", R"({"method":"setCanActivate","canActivate":false})", true, "true"},
    {"getCanActivate", R"({"method":"getCanActivate"})", true, "false"},
    {"setContextMenu", R"({"method":"setContextMenu","menu":"[{\"id\":1,\"text\":\"Open\"}]"})", true, "true"},
    {"setContextMenu broken", R"({"method":"setContextMenu","menu":"[{"})", true, "false"},
    {"setContextMenuSelect", R"({"method":"setContextMenuSelect","id":1,"select":true})", true, "true"},
    {"setTaskbarProgress", R"({"method":"setTaskbarProgress","value":50})", true, "true"},
    {"setTaskbarProgress out of range", R"({"method":"setTaskbarProgress","value":101})", true, "false"},
    {"messageBox without callbackId", R"({"method":"messageBox","text":"t","caption":"c","type":0})", false, "false"},
    {"messageBox with a text type", R"({"method":"messageBox","text":"t","caption":"c","type":"0","callbackId":"x"})",
     false, "false"},
    {"browseForFolder without startPath", R"({"method":"browseForFolder","text":"t","callbackId":"x"})", false,
     "false"},
};

// Only these five calls reach the fake's log, in table order. The refused setSize leaves no entry,
// and setTitle, setCanMove and setMinSize leave none either, although they succeed.
TEST_F(SkinWindowScriptTest, DispatchTable) {
  skintest::ExpectDispatches(SkinWindow_Invoke, window_, kCases);
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"SetSize 500 350", "SetBigIcon 0 0 16 16", "Show",
                                                      "SetContextMenu 1", "Select 1 on"}));
  // Set by the "loaded" row.
  EXPECT_TRUE(window_->flags[kSkinWindowFlagLoaded]);
  // Both messageBox rows were refused for their arguments, so no box was ever opened.
  EXPECT_TRUE(skintest::g_boxes.empty());
}

// The recorder listens for SkinWindow events sent by this window. A single sendMessage gives
// exactly one "Message" event whose info wraps the text.
TEST_F(SkinWindowScriptTest, SendMessageFiresFromTheWindow) {
  skintest::Recorder recorder("SkinWindow", windowId_);
  EXPECT_EQ(Send(R"({"method":"sendMessage","message":"hello"})").value, "true");
  EXPECT_EQ(recorder.Names(), "Message");
  EXPECT_EQ(recorder.LastInfo("Message"), R"({"message":"hello"})");
}

// The page's callbacks: each dialog call answers its own callback once, with its own answer, even
// when two message boxes are open before the pump delivers the first answer.
TEST_F(SkinWindowScriptTest, TwoMessageBoxesEachCallBackOnceWithTheirOwnAnswer) {
  // Collects every script batch that interop hands to the page. The callback returns true to
  // accept each batch.
  std::vector<std::string> batches;
  InteropExecuteCallback page = nullptr;
  Interop_AddExecuteCallback(&page, &batches, [](void* user, const char*, const char* batch) {
    static_cast<std::vector<std::string>*>(user)->push_back(batch);
    return true;
  });
  // The answers are set before either box opens. The two boxes are given different answers, so if
  // their callbacks were crossed, the result each callbackId carries below would show it.
  skintest::g_boxAnswers = {kNativeMessageBoxResultCancel, kNativeMessageBoxResultOk};
  EXPECT_EQ(Send(R"({"method":"messageBox","text":"one","caption":"c","type":3,"callbackId":"cb-one"})").value,
            "true");
  EXPECT_EQ(Send(R"({"method":"messageBox","text":"two","caption":"c","type":3,"callbackId":"cb-two"})").value,
            "true");
  // Both prompts count as pending until their answers have been sent.
  EXPECT_EQ(SkinWindowScript_GetPendingPromptCount(), 2);
  // Waiting for the first batch is not enough. The extra Pump and Interop_Process deliver anything
  // still queued, so a duplicate callback would also land in batches and be counted.
  ASSERT_TRUE(interoptest::PumpUntil([&] { return !batches.empty(); }));
  Pump();
  Interop_Process();
  std::string all;
  for (const std::string& batch : batches) all += batch;
  // Counts every occurrence of piece in all of the batches, restarting the search one character
  // past each match.
  auto count = [&](const std::string& piece) {
    int found = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("\"callbackId\":\"cb-one\""), 1) << all;
  EXPECT_EQ(count("\"callbackId\":\"cb-two\""), 1) << all;
  EXPECT_NE(all.find(R"("callbackId":"cb-one","type":"SkinWindow","sender":")" + windowId_ +
                     R"(","info":{"successful":true,"result":2})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("callbackId":"cb-two","type":"SkinWindow","sender":")" + windowId_ +
                     R"(","info":{"successful":true,"result":1})"),
            std::string::npos)
      << all;
  // Both callbacks have gone out, so no prompt stays pending.
  EXPECT_EQ(SkinWindowScript_GetPendingPromptCount(), 0);
  // batches is a local of this test and the callback holds a pointer to it, so the callback is
  // removed before the vector goes out of scope.
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&page));
}

TEST_F(SkinWindowScriptTest, FolderChooserCallsBackWithThePath) {
  std::vector<std::string> batches;
  InteropExecuteCallback page = nullptr;
  Interop_AddExecuteCallback(&page, &batches, [](void* user, const char*, const char* batch) {
    static_cast<std::vector<std::string>*>(user)->push_back(batch);
    return true;
  });
  // The fake panel returns no choice, so the callback must report failure with an empty path.
  nativeuitest::Fake().panelAnswer = std::nullopt;
  EXPECT_EQ(Send(R"({"method":"browseForFolder","text":"Pick","startPath":"","callbackId":"cb-folder"})").value,
            "true");
  ASSERT_TRUE(interoptest::PumpUntil([&] { return !batches.empty(); }));
  EXPECT_NE(batches[0].find(R"("callbackId":"cb-folder")"), std::string::npos);
  EXPECT_NE(batches[0].find(R"("info":{"successful":false,"path":""})"), std::string::npos) << batches[0];
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&page));
}

// Decision: the object given as the window is checked for its class; another class fails the call.
TEST_F(SkinWindowScriptTest, ObjectOfAnotherClassFailsTheCall) {
  // A real object of another class stands in the window's place, so the class check is exercised.
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  interoptest::LogCapture log;
  skintest::Answer answer = Call(SkinWindow_Invoke, dictionary, R"({"method":"getTitle"})");
  EXPECT_FALSE(answer.dispatched);
  EXPECT_EQ(answer.value, "<none>");
  // The refusal is logged once, naming both the class and the method that was asked for.
  EXPECT_EQ(log.Count("Class invoker object is not a skin window (SkinWindow.getTitle)"), 1);
  Dictionary_Release(&dictionary);
}

// A copy of the fake table with two slots cleared is installed, so an empty slot is reached
// through normal dispatch.
TEST_F(SkinWindowScriptTest, EmptySlotFailsClosedNamingTheSlot) {
  SkinWindowScriptInterface table = skintest::kFakeSkinWindowTable;
  table.Show = nullptr;
  table.GetDialog = nullptr;
  SkinWindowScript_SetInterface(&table);
  interoptest::LogCapture log;
  skintest::Answer show = Send(R"({"method":"show"})");
  // An empty slot fails closed: the call is not dispatched, the value is "false", and one log line
  // names the slot.
  EXPECT_FALSE(show.dispatched);
  EXPECT_EQ(show.value, "false");
  EXPECT_EQ(log.Count("Skin window script table has no Show installed"), 1);
  // With GetDialog empty, the messageBox call must not register a callback. The pending count of 0
  // checks that no callback waits for a dialog that never opened.
  skintest::Answer box = Send(R"({"method":"messageBox","text":"t","caption":"c","type":0,"callbackId":"x"})");
  EXPECT_FALSE(box.dispatched);
  EXPECT_EQ(SkinWindowScript_GetPendingPromptCount(), 0) << "no callback waits for a dialog never opened";
  // Neither refused call reached the fake window.
  EXPECT_TRUE(window_->calls.empty());
}

}  // namespace
