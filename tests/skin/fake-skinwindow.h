// A skin window as the skin floor sees it through the window table: a tracked object with its own
// class tag, a native window of the recording back end, a real dialog object and the flags, and a
// log of the operations called. Also a fixture with the services the script class needs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/str.h"
#include "skin/skinwindowdlg.h"
#include "skin/skinwindowscript.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/skin/skin-test-support.h"

namespace skintest {

// FakeIsWindow compares an object's header tag with this value, and FakeSelf checks it before each
// operation.
constexpr ClassTag kFakeSkinWindowTag = 0x5C1F0A4E;

// header must stay the first member, because FakeIsWindow reads any object as a ClassHeader.
struct FakeSkinWindow {
  ClassHeader header;
  // Owned by the fake and deleted in FakeDelete.
  nativeuitest::FakeWindow* native = nullptr;
  // Released in FakeDelete before the window goes away.
  void* dialog = nullptr;
  // A flag that was never set reads false, because operator[] inserts a false entry.
  std::map<int32_t, bool> flags;
  // minWidth and minHeight are what GetMinSize returns until a SetMinSize call replaces them.
  int32_t minWidth = 600;
  int32_t minHeight = 400;
  bool popup = false;
  bool spriteSheet = false;
  std::string popupFrame = "Normal";
  // Filled by Record. Each entry is the operation name, followed by its arguments when it has any.
  std::vector<std::string> calls;  // operation names with their arguments: "SetSize 10 20"
};

// Every operation goes through the tag check, so passing an object that is not a fake fails there.
inline FakeSkinWindow* FakeSelf(void* window) {
  return Class_CheckTagAs<FakeSkinWindow>(window, kFakeSkinWindowTag, __FILE__, __LINE__);
}

// The destructor handed to Class_Create. The dialog, which points back at this window, is released
// before the native window is deleted and the instance is untracked and destroyed. The handle is
// then cleared.
inline bool FakeDelete(void** handle) {
  FakeSkinWindow* self = FakeSelf(*handle);
  if (self->dialog != nullptr) SkinWindowDialog_Release(&self->dialog);
  delete self->native;
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Reads the tag directly, so any other object yields false instead of failing FakeSelf's check.
inline bool FakeIsWindow(void* object) {
  return object != nullptr && static_cast<const ClassHeader*>(object)->Tag == kFakeSkinWindowTag;
}
inline void* FakeAddRef(void* window) { return Class_AddRef(FakeSelf(window)); }
inline int32_t FakeRelease(void** window) { return Class_Release(window); }
inline NativeWindowHandle FakeNative(void* window) { return FakeSelf(window)->native; }
inline void* FakeDialog(void* window) { return FakeSelf(window)->dialog; }
inline bool FakeGetFlag(void* window, SkinWindowFlag flag, bool* value) {
  *value = FakeSelf(window)->flags[flag];
  return true;
}
inline bool FakeSetFlag(void* window, SkinWindowFlag flag, bool value) {
  FakeSelf(window)->flags[flag] = value;
  return true;
}
inline bool FakeGetConfig(void*, const char* key, const char* defaultValue, char* buffer, int32_t size) {
  // Only the key "title" gets a value of its own, "Fake"; every other key is answered with its
  // default. Either is copied into the caller's buffer of size bytes.
  String_CopyLength(buffer, std::strcmp(key, "title") == 0 ? "Fake" : defaultValue, size);
  return true;
}
inline bool FakeGetPopupFrame(void* window, char* buffer, int32_t size) {
  String_CopyLength(buffer, FakeSelf(window)->popupFrame.c_str(), size);
  return true;
}
inline bool FakeIsPopup(void* window) { return FakeSelf(window)->popup; }
inline bool FakeGetMinSize(void* window, int32_t* width, int32_t* height) {
  *width = FakeSelf(window)->minWidth;
  *height = FakeSelf(window)->minHeight;
  return true;
}
inline bool FakeSetMinSize(void* window, int32_t width, int32_t height) {
  FakeSelf(window)->minWidth = width;
  FakeSelf(window)->minHeight = height;
  return true;
}
// Appends to calls and reports success, so every recording operation returns true.
inline bool Record(void* window, const std::string& call) {
  FakeSelf(window)->calls.push_back(call);
  return true;
}
inline bool FakeSetSize(void* window, int32_t width, int32_t height) {
  // Sizes the native window's content to (0, 0, width, height) as well, so native-side size checks
  // agree. For example, SetSize(10, 20) records "SetSize 10 20".
  FakeSelf(window)->native->SetContent(0, 0, width, height);
  return Record(window, "SetSize " + std::to_string(width) + " " + std::to_string(height));
}
inline bool FakeSetOrigin(void* window, int32_t x, int32_t y) {
  return Record(window, "SetOrigin " + std::to_string(x) + " " + std::to_string(y));
}
inline bool FakeHasSpriteSheet(void* window) { return FakeSelf(window)->spriteSheet; }
inline bool FakeSetBigIcon(void* window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return Record(window, "SetBigIcon " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) +
                            " " + std::to_string(height));
}
inline bool FakeSetContextMenu(void* window, void* list) {
  int32_t count = 0;
  // Only the number of items in the list is recorded.
  Dictionary_ItemGetCount(list, &count);
  return Record(window, "SetContextMenu " + std::to_string(count));
}
// Shared by SetFrameKind, SetCursor and SaveImage. All three record "Text <argument>", so calls
// cannot tell them apart.
inline bool FakeText(void* window, const char* text) { return Record(window, std::string("Text ") + text); }

// The table with the fake's operations; the actions record their name.
#define SKINTEST_ACTION(Name) \
  [](void* window) { return Record(window, #Name); }

// SetTaskbarOverlay reuses FakeSetBigIcon, so its calls are recorded as "SetBigIcon ..." as well.
inline const SkinWindowScriptInterface kFakeSkinWindowTable = {
    .IsWindow = FakeIsWindow,
    .AddRef = FakeAddRef,
    .Release = FakeRelease,
    .GetNativeHandle = FakeNative,
    .GetDialog = FakeDialog,
    .GetFlag = FakeGetFlag,
    .SetFlag = FakeSetFlag,
    .GetConfig = FakeGetConfig,
    .GetPopupFrame = FakeGetPopupFrame,
    .IsPopup = FakeIsPopup,
    .GetMinSize = FakeGetMinSize,
    .SetMinSize = FakeSetMinSize,
    .SetFrameKind = FakeText,
    .BeginMove = SKINTEST_ACTION(BeginMove),
    .BeginSize = SKINTEST_ACTION(BeginSize),
    .Center = SKINTEST_ACTION(Center),
    .Close = SKINTEST_ACTION(Close),
    .Show = SKINTEST_ACTION(Show),
    .Hide = SKINTEST_ACTION(Hide),
    .Minimize = SKINTEST_ACTION(Minimize),
    .Maximize = SKINTEST_ACTION(Maximize),
    .Restore = SKINTEST_ACTION(Restore),
    .SetSize = FakeSetSize,
    .SetOrigin = FakeSetOrigin,
    .HasSpriteSheet = FakeHasSpriteSheet,
    .SetBigIcon = FakeSetBigIcon,
    .SetTaskbarOverlay = FakeSetBigIcon,
    .SetContextMenu = FakeSetContextMenu,
    .SetContextMenuSelect = [](void* window, int32_t id, bool select) {
      // For example, id 5 with select true records "Select 5 on".
      return Record(window, "Select " + std::to_string(id) + (select ? " on" : " off"));
    },
    .SetCursor = FakeText,
    .SaveImage = FakeText,
};
#undef SKINTEST_ACTION

// A new fake window (one reference) with its native window and a dialog that runs at once.
inline FakeSkinWindow* NewFakeSkinWindow() {
  // Tracked, so FakeDelete must untrack it. The fixture's TearDown drops the single reference it
  // starts with.
  auto* self = Class_Create(FakeSkinWindow, kFakeSkinWindowTag, FakeDelete, kClassCreateTracked);
  self->native = new nativeuitest::FakeWindow();
  SkinWindowDialog_Create(&self->dialog);
  // The dialog is told not to use a native handle.
  SkinWindowDialog_SetUseNativeHandle(self->dialog, false);
  // The dialog refers back to this window, which is why FakeDelete releases it first.
  SkinWindowDialog_SetSkinWindowHandle(self->dialog, self);
  return self;
}

// A message box that answers from a script and records what it was shown.
struct ShownBox {
  std::string text;
  std::string caption;
  NativeMessageBoxStyle style;
};
// Shared by every test that includes this header; the fixture's SetUp clears both vectors.
inline std::vector<ShownBox> g_boxes;
inline std::vector<int32_t> g_boxAnswers;  // in order; OK when empty
// Records the box, then answers with the first queued answer and removes it. With answers {2, 7},
// the first box gets 2, the second 7 and the third OK.
inline NativeMessageBoxResult FakeBox(NativeWindowHandle, const char* text, const char* caption,
                                      NativeMessageBoxStyle style) {
  g_boxes.push_back({text, caption, style});
  if (g_boxAnswers.empty()) return kNativeMessageBoxResultOk;
  int32_t answer = g_boxAnswers.front();
  g_boxAnswers.erase(g_boxAnswers.begin());
  return answer;
}

// The recording native interface, interop and the notification center, the fake window table
// and the fake box, and one window.
class SkinWindowFixture : public nativeuitest::NativeUIFixture {
 protected:
  // The window table and the message-box override are installed before the window is created.
  void SetUp() override {
    NativeUIFixture::SetUp();
    ASSERT_TRUE(Interop_Init());
    SkinWindowScript_SetInterface(&kFakeSkinWindowTable);
    g_boxes.clear();
    g_boxAnswers.clear();
    NativeUI_MessageBoxOverride(FakeBox);
    window_ = NewFakeSkinWindow();
    // The id the script side uses to address this window.
    windowId_ = IdOf(window_);
  }
  // Teardown runs roughly in reverse order of SetUp. The table is removed only after the window's
  // reference is dropped.
  void TearDown() override {
    SkinWindowScript_RemovePromptCallbacks();
    void* window = window_;
    // Released through a local copy because Class_Release takes the handle's address.
    Class_Release(&window);
    NativeUI_MessageBoxOverride(nullptr);
    SkinWindowScript_SetInterface(nullptr);
    Interop_Remove();
    NativeUIFixture::TearDown();
  }
  // Delivers the notifications fired after a delay.
  void Pump() {
    // At most 5 passes, stopping early once NotificationCenter_Process returns false.
    // Notifications fired while one pass is handled can arrive in the next pass.
    for (int pass = 0; pass < 5 && NotificationCenter_Process(); ++pass) {
    }
  }

  FakeSkinWindow* window_ = nullptr;
  std::string windowId_;
};

}  // namespace skintest
