// The skin window's headless test fixture (see skinwindow-fixture.h).
#include "tests/browser/skinwindow-fixture.h"

#include <cstdio>
#include <cstring>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"

namespace skinwindowtest {

// The fake clock. SetUp resets it to 1000.0, so tests give absolute times such as 1000.25 and set
// it either directly or through ProcessAt.
double g_now = 1000.0;

namespace {

// SetUp installs this as the Thread clock hook, so every time the code under test reads comes from
// g_now.
double Now() { return g_now; }

// Builds one record for FakePlatform::calls, such as "BeginMove 500 300". FakePlatform::Count
// later matches these records by their leading name.
std::string Call(const char* name, int32_t first, int32_t second) {
  return std::string(name) + " " + std::to_string(first) + " " + std::to_string(second);
}

// The FakePlatform owns each image until the next Reset. The raw pointer it returns serves as the
// NativeImage handle, so a handle kept past Reset points at a destroyed image.
FakeImage* NewImage(const std::string& name) {
  Platform().images.push_back(std::make_unique<FakeImage>());
  Platform().images.back()->name = name;
  return Platform().images.back().get();
}

// The back end goes through the shared Platform() because captureless lambdas can't hold state.
// Create sizes the FakeWindow's content to the requested width and height at origin 0,0, and
// Release deletes the FakeWindow.
constexpr SkinWindowNativeInterface kFakeNative = {
    .Create =
        [](void*, int32_t width, int32_t height, NativeWindowHandle* out) {
          FakeWindow* window = new FakeWindow();
          window->SetContent(0, 0, width, height);
          *out = window;
          return true;
        },
    .Close =
        [](NativeWindowHandle window) {
          FakeWindow* self = static_cast<FakeWindow*>(window);
          ++self->closeCount;
          self->visible = false;
          return true;
        },
    .Release = [](NativeWindowHandle window) { delete static_cast<FakeWindow*>(window); },
    .DecodeImage =
        [](const void* bytes, int32_t size, NativeImage* image, int32_t* width, int32_t* height) {
          std::string text(static_cast<const char*>(bytes), static_cast<size_t>(size));
          // Only text beginning "sheet <w>x<h>" decodes. For example, "sheet 64x32" yields 64 by
          // 32 and an image named by that whole text. "not an image" fails before any image is
          // made.
          if (sscanf(text.c_str(), "sheet %dx%d", width, height) != 2) return false;
          *image = NewImage(text);
          return true;
        },
    .CutImage = [](NativeImage, int32_t x, int32_t y, int32_t width, int32_t height) -> NativeImage {
      return NewImage("cut " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," +
                      std::to_string(height));
    },
    .ReleaseImage = [](NativeImage image) { static_cast<FakeImage*>(image)->references--; },
    .GetPointer =
        [](NativeWindowHandle, int32_t* x, int32_t* y) {
          *x = Platform().pointerX;
          *y = Platform().pointerY;
          return true;
        },
    .BeginMove =
        [](NativeWindowHandle, int32_t x, int32_t y) {
          Platform().calls.push_back(Call("BeginMove", x, y));
          Platform().moving = true;
          return true;
        },
    .BeginSize =
        [](NativeWindowHandle, int32_t x, int32_t y) {
          Platform().calls.push_back(Call("BeginSize", x, y));
          Platform().resizing = true;
          return true;
        },
    .PointerMoved =
        [](NativeWindowHandle, int32_t x, int32_t y) {
          // Without a move or size begun, pointer reports are refused and left out of the log.
          // This lets tests prove that nothing is forwarded outside a drag.
          if (!Platform().moving && !Platform().resizing) return false;
          Platform().calls.push_back(Call("PointerMoved", x, y));
          return true;
        },
    .PointerReleased =
        [](NativeWindowHandle, int32_t x, int32_t y) {
          if (!Platform().moving && !Platform().resizing) return false;
          Platform().calls.push_back(Call("PointerReleased", x, y));
          // Clearing both flags on release means later pointer reports go unlogged until the next
          // BeginMove or BeginSize.
          Platform().moving = Platform().resizing = false;
          return true;
        },
    .SetMinimumSize =
        [](NativeWindowHandle window, int32_t width, int32_t height) {
          // This is logged so tests can read the last minimum the window pushed to the platform,
          // e.g. "MinimumSize 0 150".
          Platform().calls.push_back(Call("MinimumSize", width, height));
          static_cast<FakeWindow*>(window)->minimumWidth = width;
          static_cast<FakeWindow*>(window)->minimumHeight = height;
          return true;
        },
    .CaptureContent =
        [](NativeWindowHandle, int32_t format, std::string* data) {
          // With failCapture set, the capture fails and no data is produced. Otherwise the bytes
          // name the format, e.g. format 3 gives "picture 3".
          if (Platform().failCapture) return false;
          *data = "picture " + std::to_string(format);
          return true;
        },
};

// A script class whose instances stay alive until removed, filed under the page that made them.
bool CreateLive(const char* className, char*, int32_t, void*, void*, InteropInvokeCallback* invoke,
                InteropReleaseCallback* release, InteropProcessCallback*, void** user) {
  // Only the "Test.Live" class is created. Its invoke does nothing and its release clears the
  // context, so an instance stays counted until the requester's instances are removed.
  if (std::string(className) != "Test.Live") return false;
  *invoke = [](void*, void*, void*) { return true; };
  *release = [](void** context) {
    *context = nullptr;
    return true;
  };
  *user = nullptr;
  return true;
}

}  // namespace

// Assigning a fresh default clears the pointer, the flags, the call log and failCapture. It also
// destroys every FakeImage held in images.
void FakePlatform::Reset() { *this = FakePlatform(); }

int32_t FakePlatform::Count(const std::string& prefix) const {
  int32_t count = 0;
  // rfind with position 0 is a starts-with test. "PointerMoved" counts "PointerMoved 520 300", and
  // an empty prefix counts every call.
  for (const std::string& call : calls) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

FakePlatform& Platform() {
  // This is a function-local static made on first use, shared by the back end's lambdas and the
  // tests.
  static FakePlatform platform;
  return platform;
}

const SkinWindowNativeInterface* FakeNative() { return &kFakeNative; }

// user must be the std::vector<Fired> passed at registration. A null sender is stored as "". Only
// the keys the info dictionary supplies get entries in values, so reading a missing key through
// operator[] gives 0.
bool RecordFired(void* user, const char*, const char* notification, const char* sender, void* info) {
  Fired fired{notification, sender != nullptr ? sender : "", true, {}};
  if (info != nullptr) {
    Dictionary_GetBooleanByKey(info, "frameNotification", &fired.frameNotification);
    for (const char* key : {"x", "y", "width", "height", "deltaX", "deltaY", "id"}) {
      int32_t value = 0;
      if (Dictionary_GetInt32ByKey(info, key, &value)) fired.values[key] = value;
    }
  }
  static_cast<std::vector<Fired>*>(user)->push_back(fired);
  return true;
}

// The order matters. The platform is reset before anything can log to it, and "Test" interop is
// registered with CreateLive before windows ask for instances. The fake browser, back end and
// clock are installed before any Open. "Close" is observed in every test.
void SkinWindowTest::SetUp() {
  NativeUIFixture::SetUp();
  Platform().Reset();
  // The interop layer must be initialised before Interop_Add registers the "Test" namespace.
  ASSERT_TRUE(Interop_Init());
  ASSERT_NE(Interop_Add("Test", [] { return true; }, [] { return true; }, CreateLive,
                        [](const char*, void*) { return true; }, [](const char*, const char*) { return true; }),
            nullptr);
  FakeBrowser_Install();
  SkinWindow_SetNativeInterface(&kFakeNative);
  g_now = 1000.0;
  Thread_SetClockHook(Now);
  Observe({"Close"});
}

void SkinWindowTest::TearDown() {
  // Observers are removed with the same name, &fired_ and callback triple that Observe registered.
  for (const std::string& name : observed_) {
    NotificationCenter_RemoveObserver("SkinWindow", name.c_str(), &fired_, RecordFired);
  }
  // Tests that already called SkinWindow_Release leave window_ null, so the window is released
  // only once.
  if (window_ != nullptr) SkinWindow_Release(&window_);
  // A null requester is passed here, which is how the fixture clears any instances still left by
  // AddLiveInstance once the window is gone.
  Interop_RemoveInstancesActiveInRequester(nullptr);
  Interop_Remove();
  Thread_SetClockHook(nullptr);
  SkinWindow_SetNativeInterface(nullptr);
  SkinWindow_SetDialogInterface(nullptr);
  WebBrowser_Remove();
  NativeUIFixture::TearDown();
}

// An ASSERT failure here only returns from Open, so callers keep running with whatever window_
// holds. deferEmbed is set before LoadConfig so the loading steps see it.
void SkinWindowTest::Open(const char* configJson, bool deferEmbed) {
  ASSERT_TRUE(SkinWindow_Create(&window_));
  browser_ = FakeBrowser_From(SkinWindow_GetBrowser(window_));
  browser_->deferEmbed = deferEmbed;
  void* document = nullptr;
  ASSERT_TRUE(JSON_CreateDictionaryFromText(configJson, &document)) << configJson;
  ASSERT_TRUE(SkinWindow_LoadConfig(window_, document));
  // Only this helper's reference to the parsed configuration is released; the window has already
  // loaded it.
  Dictionary_Release(&document);
}

void SkinWindowTest::AddLiveInstance() {
  char id[kInteropIdSize] = "";
  // window_ is the requester, so the new instance counts against this window. Exactly one is
  // expected, which assumes no earlier instance was added.
  ASSERT_TRUE(Interop_DispatchCreateInstance("Test.Live", id, sizeof id, window_, nullptr, nullptr));
  ASSERT_EQ(Interop_InstancesActiveInRequester(window_), 1);
}

void SkinWindowTest::ProcessAt(double time) {
  // The clock moves before the pump pass so that pass sees the new time.
  g_now = time;
  SkinWindow_Process(window_);
}

void SkinWindowTest::Observe(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    NotificationCenter_AddObserver("SkinWindow", name, &fired_, RecordFired);
    // Names are kept so TearDown can remove exactly these observers.
    observed_.emplace_back(name);
  }
}

std::vector<std::string> SkinWindowTest::FiredNames() const {
  std::vector<std::string> names;
  // Only the names, in firing order, for comparing whole sequences.
  for (const Fired& fired : fired_) names.push_back(fired.notification);
  return names;
}

}  // namespace skinwindowtest
