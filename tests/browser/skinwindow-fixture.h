// The skin window's headless test fixture: a fake engine, the recording native back end, a fake
// platform window (pointer, sprite-sheet decoder, picture capture) and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/skinwindow.h"
#include "core/interop.h"
#include "tests/browser/fake-browser.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/nativeui-test-support.h"

namespace skinwindowtest {

using nativeuitest::Fake;
using nativeuitest::FakeImage;
using nativeuitest::FakeWindow;
using nativeuitest::NativeUIFixture;

// What the fake platform window was asked beyond the back end, in order: "BeginMove 5 6",
// "PointerMoved 7 8", "PointerReleased 7 8", "MinimumSize 600 400".
struct FakePlatform {
  int32_t pointerX = 0;
  int32_t pointerY = 0;
  bool moving = false;
  bool resizing = false;
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<FakeImage>> images;  // every image made, kept until the next Reset
  bool failCapture = false;
  void Reset();
  int32_t Count(const std::string& prefix) const;
};
FakePlatform& Platform();

// The decoder reads sprite sheets written as "sheet <width>x<height>"; cut images are named
// "cut x,y,width,height"; captured pictures are "picture <format>".
const SkinWindowNativeInterface* FakeNative();

extern double g_now;

struct Fired {
  std::string notification;
  std::string sender;
  bool frameNotification = true;
  std::map<std::string, int32_t> values;  // x, y, width, height, deltaX, deltaY, id
};
bool RecordFired(void* user, const char* type, const char* notification, const char* sender, void* info);

class SkinWindowTest : public NativeUIFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates the window (its engine told how to behave) and loads the JSON configuration.
  void Open(const char* configJson, bool deferEmbed = false);
  FakeWindow* Native() { return static_cast<FakeWindow*>(SkinWindow_GetNativeHandle(window_)); }
  void AddLiveInstance();
  // Advances the clock to the time and runs one pump pass.
  void ProcessAt(double time);
  // Records these "SkinWindow" notifications into fired_ until the test ends.
  void Observe(std::initializer_list<const char*> names);
  std::vector<std::string> FiredNames() const;

  void* window_ = nullptr;
  FakeBrowser* browser_ = nullptr;
  std::vector<Fired> fired_;
  std::vector<std::string> observed_;
};

}  // namespace skinwindowtest
