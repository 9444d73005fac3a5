// The recording fake engine of the browser floor's tests.
#include "tests/browser/fake-browser.h"

#include <algorithm>
#include <string>

#include "tests/core/nativeui-fake.h"

namespace {

// Every slot reaches its FakeBrowser through this cast, so a handle is usable only if it came from
// this table's Create.
FakeBrowser* Self(void* browser) { return static_cast<FakeBrowser*>(browser); }
// Appends the slot name to the browser's own calls and returns true, so each recording slot
// reports success to the caller.
bool Record(void* browser, const char* name) {
  Self(browser)->calls.emplace_back(name);
  return true;
}

// Builds one line from the name followed by each value, space-separated, through a fold over
// std::to_string; Input(b, "MouseDown", 10, 20, 9) stores "MouseDown 10 20 9". Callers turn bools
// into 1 or 0 before passing them.
template <typename... Values>
void Input(void* browser, const char* name, Values... values) {
  std::string line = name;
  ((line += " " + std::to_string(values)), ...);
  Self(browser)->input.push_back(line);
}

// Makes the lambda for a slot whose only argument is the handle; #Name turns the slot name into
// the recorded string, so the recorded name and the slot always match.
#define FAKE_SLOT0(Name) [](void* b) { return Record(b, #Name); }

// Designated initializers must follow the declaration order of WebBrowserInterface. CheckEmbed is
// the one per-browser slot that records nothing; it only reports the embedded flag.
constexpr WebBrowserInterface kFakeInterface = {
    .Embed =
        [](void* b, void*, void*) {
          // With deferEmbed set, the view stays missing after Embed, so CheckEmbed keeps answering
          // false until the test sets embedded itself.
          if (!Self(b)->deferEmbed) Self(b)->embedded = true;
          return Record(b, "Embed");
        },
    .CheckEmbed = [](void* b) { return Self(b)->embedded; },
    .Unembed =
        [](void* b) {
          // With deferTeardown set, the view outlives Unembed until the test calls FinishTeardown.
          if (!Self(b)->deferTeardown) Self(b)->embedded = false;
          return Record(b, "Unembed");
        },
    .Navigate = [](void* b, const char* url) { Self(b)->lastUrl = url; return Record(b, "Navigate"); },
    .NotifyMoveOrResizeStarted = FAKE_SLOT0(NotifyMoveOrResizeStarted),
    .Hide = FAKE_SLOT0(Hide),
    .Show = FAKE_SLOT0(Show),
    .SetSize = [](void* b, int32_t, int32_t) { return Record(b, "SetSize"); },
    .SetDPI = [](void* b, int32_t, int32_t) { return Record(b, "SetDPI"); },
    .WasHidden = [](void* b, bool) { return Record(b, "WasHidden"); },
    .Invalidate = FAKE_SLOT0(Invalidate),
    .SetMouseCursorChangeEnabled = [](void* b, bool) { return Record(b, "SetMouseCursorChangeEnabled"); },
    .IsMouseCursorChangeEnabled = [](void* b, bool*) { return Record(b, "IsMouseCursorChangeEnabled"); },
    .SetCursor = [](void* b, const char*) { return Record(b, "SetCursor"); },
    .SimulateFocus = [](void* b, bool) { return Record(b, "SimulateFocus"); },
    .SimulateCaptureLost = FAKE_SLOT0(SimulateCaptureLost),
    .SimulateKeyDown =
        [](void* b, int32_t key, int32_t character, bool extended, int32_t modifiers) {
          // Key slots log their arguments in input as well as in calls; KeyUp logs only its name,
          // so input holds no key releases.
          Input(b, "KeyDown", key, character, extended ? 1 : 0, modifiers);
          return Record(b, "SimulateKeyDown");
        },
    .SimulateKeyUp = [](void* b, int32_t, int32_t, bool, int32_t) { return Record(b, "SimulateKeyUp"); },
    .SimulateCharacter =
        [](void* b, int32_t key, int32_t character, bool extended, int32_t modifiers) {
          Input(b, "Character", key, character, extended ? 1 : 0, modifiers);
          return Record(b, "SimulateCharacter");
        },
    .SimulateMouseMove =
        [](void* b, int32_t x, int32_t y, int32_t modifiers, bool leave) {
          Input(b, "MouseMove", x, y, modifiers, leave ? 1 : 0);
          return Record(b, "SimulateMouseMove");
        },
    .SimulateMouseDown =
        [](void* b, int32_t x, int32_t y, int32_t modifiers) {
          Input(b, "MouseDown", x, y, modifiers);
          return Record(b, "SimulateMouseDown");
        },
    .SimulateMouseUp =
        [](void* b, int32_t x, int32_t y, int32_t modifiers) {
          Input(b, "MouseUp", x, y, modifiers);
          return Record(b, "SimulateMouseUp");
        },
    .SimulateMouseWheel =
        [](void* b, int32_t x, int32_t y, int32_t delta) {
          Input(b, "MouseWheel", x, y, delta);
          return Record(b, "SimulateMouseWheel");
        },
    .SimulateUndo = FAKE_SLOT0(SimulateUndo),
    .SimulateRedo = FAKE_SLOT0(SimulateRedo),
    .SimulateCut = FAKE_SLOT0(SimulateCut),
    .SimulateCopy = FAKE_SLOT0(SimulateCopy),
    .SimulatePaste = FAKE_SLOT0(SimulatePaste),
    .SimulateSelectAll = FAKE_SLOT0(SimulateSelectAll),
    .ExecuteScript = [](void* b, const char*, const char*) { return Record(b, "ExecuteScript"); },
    .SetViewChangeCallback =
        [](void* b, void* user, WebBrowserViewChangeCallback callback) {
          // The callback and its user pointer are kept so a test can call viewChange itself, as
          // the engine would deliver an off-screen frame.
          Self(b)->viewChange = callback;
          Self(b)->viewChangeUser = user;
          return Record(b, "SetViewChangeCallback");
        },
    .Create = [](void** b) { *b = new FakeBrowser(); return true; },
    .Release =
        [](void** b) {
          // The browser is deleted only when its count falls to zero; the caller's handle is
          // cleared in every case.
          if (--Self(*b)->references == 0) delete Self(*b);
          *b = nullptr;
          return true;
        },
    .RunMessagePump = [] { FakeBrowser_GlobalCalls().emplace_back("RunMessagePump"); return true; },
    .QuitMessagePump = [] { FakeBrowser_GlobalCalls().emplace_back("QuitMessagePump"); return true; },
    .Init = [](const char* argument) { FakeBrowser_GlobalCalls().emplace_back(std::string("Init ") + argument); return true; },
    .Remove = [] { FakeBrowser_GlobalCalls().emplace_back("Remove"); return true; },
};

}  // namespace

// Counts exact matches only, so "Show" does not count "ShowSomething".
int FakeBrowser::Count(const std::string& name) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

const WebBrowserInterface* FakeBrowser_Interface() { return &kFakeInterface; }

// A function-local static, built on first use and shared by every test in the process;
// FakeBrowser_Install empties it.
std::vector<std::string>& FakeBrowser_GlobalCalls() {
  static std::vector<std::string> calls;
  return calls;
}

// Removes any table installed before, installs the fake, then clears the shared list so the Remove
// and Init of installing it are not seen by the test.
void FakeBrowser_Install() {
  WebBrowser_Remove();
  WebBrowser_Init(&kFakeInterface, "");
  FakeBrowser_GlobalCalls().clear();
}

// Casts without any check; the handle must come from the fake table's Create.
FakeBrowser* FakeBrowser_From(void* browser) { return static_cast<FakeBrowser*>(browser); }

namespace {

// Create gives each window content of the requested size at 0,0, and Release deletes it. Close
// does nothing, and the image, pointer, sizing and capture slots are null.
constexpr SkinWindowNativeInterface kPlainWindows = {
    .Create =
        [](void*, int32_t width, int32_t height, NativeWindowHandle* out) {
          auto* window = new nativeuitest::FakeWindow();
          window->SetContent(0, 0, width, height);
          *out = window;
          return true;
        },
    .Close = [](NativeWindowHandle) { return true; },
    .Release = [](NativeWindowHandle window) { delete static_cast<nativeuitest::FakeWindow*>(window); },
    .DecodeImage = nullptr,
    .CutImage = nullptr,
    .ReleaseImage = nullptr,
    .GetPointer = nullptr,
    .BeginMove = nullptr,
    .BeginSize = nullptr,
    .PointerMoved = nullptr,
    .PointerReleased = nullptr,
    .SetMinimumSize = nullptr,
    .CaptureContent = nullptr,
};

}  // namespace

const SkinWindowNativeInterface* FakeBrowser_PlainWindows() { return &kPlainWindows; }
