// The skin window on GTK against Xvfb: a synthetic engine frame drawn in the window, photographed
// from the X server and compared pixel by pixel; moving and resizing from pointer positions.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browser/linux/skinwindow-gtk.h"
#include "browser/skinwindow.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "tests/browser/fake-browser.h"
#include "tests/core/test-support.h"

namespace {

// Runs the GTK main loop until done() holds or five seconds have gone by; the limit only keeps a
// broken build from hanging.
bool PumpUntil(const std::function<bool()>& done) {
  // The deadline is taken once, so the five seconds count from the call and not from each round.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // done() is checked before the deadline, so a condition that already holds returns true at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Sleeps 2 ms only while still not done, so the loop does not spin on an idle queue.
    if (!done()) g_usleep(2000);
  }
  return true;
}

// Pumps for a fixed time, then round-trips to the X server so the requests already sent have been
// handled before the test reads server state; because PumpUntil gives up after five seconds, any
// wait beyond that is cut short.
void Settle(int milliseconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
  gdk_display_sync(gdk_display_get_default());
}

// Where the window's content is on the screen, as the X server has it.
void ContentOrigin(GtkWidget* window, int* x, int* y) {
  // Gives the GdkWindow's position in root-window coordinates, which the screenshots and move
  // checks use.
  gdk_window_get_origin(gtk_widget_get_window(window), x, y);
}

// One notification as the observer saw it, with whichever of the six integer keys its info
// carried.
struct Fired {
  std::string notification;
  std::map<std::string, int32_t> values;
};

// Observer callback; user is the fixture's fired_ vector. A key missing from the info is left out
// of the map, and a later values["x"] on it reads 0.
bool RecordFired(void* user, const char*, const char* notification, const char*, void* info) {
  Fired fired{notification, {}};
  for (const char* key : {"x", "y", "width", "height", "deltaX", "deltaY"}) {
    int32_t value = 0;
    if (info != nullptr && Dictionary_GetInt32ByKey(info, key, &value)) fired.values[key] = value;
  }
  static_cast<std::vector<Fired>*>(user)->push_back(fired);
  return true;
}

// The synthetic frame: four opaque quadrants (red, green, blue, white) as BGRA bytes, so a channel
// order or row stride mistake shows in every quadrant.
constexpr int32_t kFrameWidth = 64;
constexpr int32_t kFrameHeight = 48;

std::vector<uint8_t> SyntheticFrame() {
  // The pixels are packed tightly, with no row padding: 64 * 48 * 4 = 12288 bytes, each row 256
  // bytes.
  std::vector<uint8_t> pixels(kFrameWidth * kFrameHeight * 4);
  for (int32_t y = 0; y < kFrameHeight; y++) {
    for (int32_t x = 0; x < kFrameWidth; x++) {
      uint8_t* pixel = &pixels[(y * kFrameWidth + x) * 4];
      bool right = x >= kFrameWidth / 2;
      bool bottom = y >= kFrameHeight / 2;
      // Top-left is red only, top-right green only, bottom-left blue only, and bottom-right sets
      // all three channels, giving white.
      uint8_t red = (!right && !bottom) || (right && bottom) ? 255 : 0;
      uint8_t green = (right && !bottom) || (right && bottom) ? 255 : 0;
      uint8_t blue = (!right && bottom) || (right && bottom) ? 255 : 0;
      // Bytes go in BGRA order, so blue sits at offset 0 and alpha at 3.
      pixel[0] = blue;
      pixel[1] = green;
      pixel[2] = red;
      pixel[3] = 255;
    }
  }
  return pixels;
}

// Only these SkinWindow notifications reach fired_; any others are not recorded.
constexpr const char* kObserved[] = {"Move",     "Size",     "EndMove", "ViewChange", "Minimize",
                                     "Maximize", "Restore", "BeginMove", "Activate", "Deactivate"};

class SkinWindowGtkTest : public ::testing::Test {
 protected:
  // The fake engine and the GTK native interface are installed before SkinWindow_Create, so the
  // window's browser is a FakeBrowser and its native handle a GTK widget.
  void SetUp() override {
    TestCore_Init();
    Thread_Init();
    NotificationCenter_Init();
    ASSERT_TRUE(NativeUI_Init());
    ASSERT_FALSE(NativeUI_IsHeadless()) << "this test needs an X server (run it under xvfb-run)";
    Interop_Init();
    FakeBrowser_Install();
    SkinWindow_SetNativeInterface(SkinWindowGtk_GetNativeInterface());
    // The observers are added before the window exists, so notifications sent while it is created
    // are recorded too; they are cleared once setup has settled.
    for (const char* name : kObserved) {
      NotificationCenter_AddObserver("SkinWindow", name, &fired_, RecordFired);
    }
    ASSERT_TRUE(SkinWindow_Create(&window_));
    void* config = nullptr;
    ASSERT_TRUE(JSON_CreateDictionaryFromText(Config(), &config));
    ASSERT_TRUE(SkinWindow_LoadConfig(window_, config));
    Dictionary_Release(&config);
    widget_ = GTK_WIDGET(SkinWindow_GetNativeHandle(window_));
    // Waits until the widget is mapped, so the tests read a window the X server shows.
    ASSERT_TRUE(PumpUntil([this] { return gtk_widget_get_mapped(widget_); }));
    // Stores the FakeBrowser made by the fake table's Create; the cast is unchecked.
    browser_ = FakeBrowser_From(SkinWindow_GetBrowser(window_));
    // Lets the notifications from startup arrive, then drops them so each test sees only its own.
    Settle(100);
    fired_.clear();
  }
  void TearDown() override {
    // The observers are removed before the window is released, so notifications sent while it is
    // released are not recorded.
    for (const char* name : kObserved) {
      NotificationCenter_RemoveObserver("SkinWindow", name, &fired_, RecordFired);
    }
    // window_ stays null if SetUp stopped before SkinWindow_Create succeeded.
    if (window_ != nullptr) SkinWindow_Release(&window_);
    // Resets the native interface and removes the engine, so the next SetUp installs both afresh.
    SkinWindow_SetNativeInterface(nullptr);
    WebBrowser_Remove();
  }
  // Virtual so subclasses can add keys; the tests expect the window to open at this minimum, 200 x
  // 120.
  virtual const char* Config() {
    return R"({"title": "Skin window", "minWidth": 200, "minHeight": 120, "visible": true})";
  }
  void* window_ = nullptr;
  GtkWidget* widget_ = nullptr;
  FakeBrowser* browser_ = nullptr;
  std::vector<Fired> fired_;
};

TEST_F(SkinWindowGtkTest, TheEngineFrameIsDrawnAtTheTopLeft) {
  // Set through SetViewChangeCallback while the window is set up; without it no frame can be
  // delivered.
  ASSERT_NE(browser_->viewChange, nullptr) << "the window registers for off-screen frames";
  std::vector<uint8_t> frame = SyntheticFrame();
  // Arguments follow the callback's order: browser handle, user, pixels, byte count, width,
  // height.
  ASSERT_TRUE(browser_->viewChange(SkinWindow_GetBrowser(window_), browser_->viewChangeUser, frame.data(),
                                   static_cast<int32_t>(frame.size()), kFrameWidth, kFrameHeight));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].notification, "ViewChange");
  // Gives the drawing time to reach the X server before the screen is read.
  Settle(300);

  int x = 0;
  int y = 0;
  ContentOrigin(widget_, &x, &y);
  // Reads only the 64 x 48 rectangle at the content origin, so only the top-left placement of the
  // frame is checked.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, kFrameWidth, kFrameHeight);
  ASSERT_NE(shot, nullptr);
  // The picture is kept for looking at after a failed run.
  std::string path = std::string(TARNWELL_BINARY_DIR) + "/skinwindow-frame-screenshot.png";
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  int mismatches = 0;
  std::string first;
  for (int32_t row = 0; row < kFrameHeight; row++) {
    for (int32_t column = 0; column < kFrameWidth; column++) {
      // Rowstride and channel count come from the pixbuf itself, since the screenshot's rows may
      // be padded.
      const guchar* got = gdk_pixbuf_get_pixels(shot) + row * gdk_pixbuf_get_rowstride(shot) +
                          column * gdk_pixbuf_get_n_channels(shot);
      const uint8_t* want = &frame[(row * kFrameWidth + column) * 4];
      // The shot is RGB while the frame is BGRA, so got[0] is compared with want[2]; a top-left
      // pixel wants bytes {0, 0, 255}, which must read back as {255, 0, 0}.
      if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) {
        // Only the first mismatch is described; the rest are only counted.
        if (mismatches++ == 0) {
          first = "at " + std::to_string(column) + "," + std::to_string(row) + " got " + std::to_string(got[0]) +
                  "," + std::to_string(got[1]) + "," + std::to_string(got[2]);
        }
      }
    }
  }
  g_object_unref(shot);
  EXPECT_EQ(mismatches, 0) << first << " (picture in " << path << ")";
}

TEST_F(SkinWindowGtkTest, AFrameLargerThanItsBufferIsRefused) {
  // 1023 bytes, one short of the 16 * 16 * 4 = 1024 that a 16 x 16 frame needs.
  std::vector<uint8_t> frame(16 * 16 * 4 - 1);
  EXPECT_FALSE(browser_->viewChange(SkinWindow_GetBrowser(window_), browser_->viewChangeUser, frame.data(),
                                    static_cast<int32_t>(frame.size()), 16, 16));
  // A zero width is refused as well, and neither refusal sends a notification.
  EXPECT_FALSE(browser_->viewChange(SkinWindow_GetBrowser(window_), browser_->viewChangeUser, frame.data(),
                                    static_cast<int32_t>(frame.size()), 0, 16));
  EXPECT_TRUE(fired_.empty());
}

// An engine with a view of its own puts it in place of the drawing area: the view gets the area's
// size and the window; one engine view at a time, and none once the window has closed. Frames that
// still arrive find no area to draw in and are not drawn.
TEST_F(SkinWindowGtkTest, AnEngineWidgetTakesThePlaceOfTheDrawingArea) {
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(widget_));
  ASSERT_TRUE(GTK_IS_DRAWING_AREA(area));
  GtkWidget* view = gtk_label_new("engine view");
  // ref_sink gives the test its own reference to each label, so a label outlives its removal from
  // the window until the unrefs at the end.
  g_object_ref_sink(view);
  GtkWidget* other = gtk_label_new("second view");
  g_object_ref_sink(other);
  ASSERT_TRUE(SkinWindowGtk_SetContentWidget(widget_, view));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(widget_)), view);
  int width = 0;
  int height = 0;
  // The size request equals the drawing area's size, the configured minimum of 200 x 120.
  gtk_widget_get_size_request(view, &width, &height);
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 120);
  EXPECT_FALSE(SkinWindowGtk_SetContentWidget(widget_, other)) << "one engine view at a time";
  std::vector<uint8_t> frame = SyntheticFrame();
  // The frame is still accepted while the engine view is in place; only the returned value is
  // checked.
  EXPECT_TRUE(browser_->viewChange(SkinWindow_GetBrowser(window_), browser_->viewChangeUser, frame.data(),
                                   static_cast<int32_t>(frame.size()), kFrameWidth, kFrameHeight));
  Settle(50);
  // Null takes the engine view out: the window is left with no child and the view with no parent.
  ASSERT_TRUE(SkinWindowGtk_SetContentWidget(widget_, nullptr));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(widget_)), nullptr);
  EXPECT_EQ(gtk_widget_get_parent(view), nullptr) << "the engine keeps its view";
  ASSERT_TRUE(SkinWindowGtk_SetContentWidget(widget_, other));
  // After Close the window has no child and refuses any further view.
  ASSERT_TRUE(SkinWindowGtk_GetNativeInterface()->Close(widget_));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(widget_)), nullptr);
  EXPECT_FALSE(SkinWindowGtk_SetContentWidget(widget_, view)) << "a closed window takes no view";
  g_object_unref(view);
  g_object_unref(other);
}

TEST_F(SkinWindowGtkTest, MoveFollowsThePointerAndEndsWithEndMove) {
  NativeWindowHandle native = SkinWindow_GetNativeHandle(window_);
  int startX = 0;
  int startY = 0;
  ContentOrigin(widget_, &startX, &startY);
  // Before BeginMove a pointer report moves nothing and returns false.
  EXPECT_FALSE(SkinWindowGtk_PointerMoved(native, 10, 10)) << "nothing moves before a move begins";
  ASSERT_TRUE(SkinWindowGtk_BeginMove(native, 500, 400));
  // From 500,400 to 530,380 is a delta of +30,-20, which the window origin must follow.
  EXPECT_TRUE(SkinWindowGtk_PointerMoved(native, 530, 380));
  // The second report at the same point must not add a Move; the count of two notifications checks
  // this.
  EXPECT_TRUE(SkinWindowGtk_PointerMoved(native, 530, 380));  // the same place: no second Move
  EXPECT_TRUE(SkinWindowGtk_PointerReleased(native, 530, 380));
  EXPECT_FALSE(SkinWindowGtk_IsMoving(native));
  int x = 0;
  int y = 0;
  EXPECT_TRUE(PumpUntil([&] {
    ContentOrigin(widget_, &x, &y);
    return x == startX + 30 && y == startY - 20;
  })) << "the window is at " << x << "," << y << ", expected " << startX + 30 << "," << startY - 20;
  // Move carries the new origin; EndMove carries the start point and the deltas.
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].notification, "Move");
  EXPECT_EQ(fired_[0].values["x"], startX + 30);
  EXPECT_EQ(fired_[0].values["y"], startY - 20);
  EXPECT_EQ(fired_[1].notification, "EndMove");
  EXPECT_EQ(fired_[1].values["x"], 500);
  EXPECT_EQ(fired_[1].values["deltaX"], 30);
  EXPECT_EQ(fired_[1].values["deltaY"], -20);
}

TEST_F(SkinWindowGtkTest, ResizeFollowsThePointerAndKeepsTheMinimum) {
  NativeWindowHandle native = SkinWindow_GetNativeHandle(window_);
  // From 300,300 to 350,340 adds 50 x 40 to the 200 x 120 window, giving 250 x 160.
  ASSERT_TRUE(SkinWindowGtk_BeginSize(native, 300, 300));
  EXPECT_TRUE(SkinWindowGtk_PointerMoved(native, 350, 340));
  EXPECT_TRUE(PumpUntil([&] {
    return gdk_window_get_width(gtk_widget_get_window(widget_)) == 250 &&
           gdk_window_get_height(gtk_widget_get_window(widget_)) == 160;
  }));
  // Dragged far past the minimum (200 x 120): the window stops there.
  EXPECT_TRUE(SkinWindowGtk_PointerMoved(native, 0, 0));
  // Moving to 0,0 asks for 300 less than the start in each direction, and the size stops at the
  // 200 x 120 minimum.
  EXPECT_TRUE(PumpUntil([&] {
    return gdk_window_get_width(gtk_widget_get_window(widget_)) == 200 &&
           gdk_window_get_height(gtk_widget_get_window(widget_)) == 120;
  }));
  EXPECT_TRUE(SkinWindowGtk_PointerReleased(native, 0, 0));
  EXPECT_FALSE(SkinWindowGtk_IsResizing(native));
  // Two Size notifications: 250 x 160, then the minimum.
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].notification, "Size");
  EXPECT_EQ(fired_[0].values["width"], 250);
  EXPECT_EQ(fired_[0].values["height"], 160);
  EXPECT_EQ(fired_[1].values["width"], 200);
  EXPECT_EQ(fired_[1].values["height"], 120);
}

TEST_F(SkinWindowGtkTest, TheCloseButtonGoesThroughTheClosingProcedure) {
  // The fake Embed creates the view at once, so one Process is enough to reach the navigated
  // state.
  SkinWindow_Process(window_);  // the view exists: navigated
  ASSERT_EQ(SkinWindow_GetState(window_), kSkinWindowNavigated);
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // The event's window gets its own reference because gdk_event_free drops one.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget_)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  // The delete event starts the teardown at once, without the window closing first.
  EXPECT_EQ(SkinWindow_GetState(window_), kSkinWindowTearingDown);
  EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(widget_); }));
  // After the window is hidden, one more Process completes the teardown, and the call after it
  // returns false.
  SkinWindow_Process(window_);
  EXPECT_FALSE(SkinWindow_Process(window_));
}

// Sends a synthetic event to the window's drawing area as the X server would deliver it.
void Deliver(GtkWidget* window, GdkEvent* event) {
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(window));
  // Events are addressed to the drawing area's GdkWindow, not to the toplevel, with a reference
  // that gdk_event_free drops.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(area)));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // Key events carry the seat's keyboard device and all others its pointer.
  gdk_event_set_device(event, event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE
                                  ? gdk_seat_get_keyboard(seat)
                                  : gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The state mask carries the modifiers; the caller hands the event to Deliver, which frees it.
GdkEvent* Button(GdkEventType type, double x, double y, guint button, guint state) {
  GdkEvent* event = gdk_event_new(type);
  event->button.x = x;
  event->button.y = y;
  event->button.button = button;
  event->button.state = state;
  return event;
}

// Both the keyval and the hardware keycode are set, since the engine is given the keycode and the
// character.
GdkEvent* Key(GdkEventType type, guint keyval, guint16 keycode, guint state) {
  GdkEvent* event = gdk_event_new(type);
  event->key.keyval = keyval;
  event->key.hardware_keycode = keycode;
  event->key.state = state;
  return event;
}

TEST_F(SkinWindowGtkTest, PointerInputReachesTheEngineWithItsModifiers) {
  Deliver(widget_, Button(GDK_BUTTON_PRESS, 10, 20, 1, GDK_SHIFT_MASK));
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.x = 12;
  motion->motion.y = 22;
  motion->motion.state = GDK_BUTTON1_MASK;
  Deliver(widget_, motion);
  Deliver(widget_, Button(GDK_BUTTON_RELEASE, 12, 22, 1, GDK_SHIFT_MASK | GDK_CONTROL_MASK));
  Deliver(widget_, Button(GDK_BUTTON_PRESS, 5, 6, 3, GDK_CONTROL_MASK));
  Deliver(widget_, Button(GDK_BUTTON_PRESS, 5, 6, 2, 0));
  GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
  scroll->scroll.x = 7;
  scroll->scroll.y = 8;
  scroll->scroll.direction = GDK_SCROLL_DOWN;
  Deliver(widget_, scroll);
  // Each line is the input slot's name, the coordinates, then the engine's modifier value, and for
  // a move a 1 or 0 leave flag; a downward scroll becomes a wheel delta of -1.
  EXPECT_EQ(browser_->input, (std::vector<std::string>{"MouseDown 10 20 9", "MouseMove 12 22 1 0", "MouseUp 12 22 9",
                                                         "MouseDown 5 6 36", "MouseDown 5 6 2", "MouseWheel 7 8 -1"}));
}

TEST_F(SkinWindowGtkTest, KeysReachTheEngineAndKeypadKeysTypeNoCharacter) {
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_a, 38, 0));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_KP_5, 84, 0));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_A, 38, GDK_SHIFT_MASK | GDK_MOD1_MASK));
  // The keypad 5 yields only a KeyDown, with no Character line, while both plain and shifted
  // letters yield both.
  EXPECT_EQ(browser_->input, (std::vector<std::string>{"KeyDown 38 97 1 0", "Character 38 97 1 0",
                                                         "KeyDown 84 53 1 128", "KeyDown 38 65 1 24",
                                                         "Character 38 65 1 24"}));
}

// Minimising and maximising are the window manager's: these run under one (openbox), started by
// the test's wrapper script on the private X server.
class SkinWindowGtkManaged : public SkinWindowGtkTest {
 protected:
  void SetUp() override {
    // GTK is initialised here so the default screen can be read before the base SetUp runs.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkScreen* screen = gdk_screen_get_default();
    // Support for _NET_WM_STATE_MAXIMIZED_VERT is the sign that a window manager is running.
    bool managed = PumpUntil([screen] {
      return screen != nullptr &&
             gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
    });
    ASSERT_TRUE(managed) << "no window manager on this X server (run through with-window-manager.sh)";
    SkinWindowGtkTest::SetUp();
  }
  // True if a notification of that name is anywhere in fired_, whatever its position.
  bool Has(const char* notification) {
    for (const Fired& fired : fired_) {
      if (fired.notification == notification) return true;
    }
    return false;
  }
  // Window managers maximise only windows that can be resized.
  const char* Config() override {
    return R"({"title": "Skin window", "minWidth": 200, "minHeight": 120, "visible": true,
              "windowFrame": "Resizable"})";
  }
  // The toplevel's GDK state bits, read by the minimise and maximise waits.
  GdkWindowState State() { return gdk_window_get_state(gtk_widget_get_window(widget_)); }
};

TEST_F(SkinWindowGtkManaged, MinimiseAndRestore) {
  ASSERT_TRUE(SkinWindow_Minimize(window_));
  // Waits for both the iconified state bit and the notification, since the two may arrive
  // separately.
  EXPECT_TRUE(PumpUntil([&] { return (State() & GDK_WINDOW_STATE_ICONIFIED) != 0 && Has("Minimize"); }));
  EXPECT_FALSE(NativeWindow_IsVisible(SkinWindow_GetNativeHandle(window_)));
  ASSERT_TRUE(SkinWindow_Restore(window_));
  EXPECT_TRUE(PumpUntil([&] { return (State() & GDK_WINDOW_STATE_ICONIFIED) == 0 && Has("Restore"); }));
}

TEST_F(SkinWindowGtkManaged, MaximiseOnceAndRestoreToTheSavedFrame) {
  NativeWindowHandle native = SkinWindow_GetNativeHandle(window_);
  int32_t width = 0;
  int32_t height = 0;
  // The size before maximising is kept; Restore must bring it back exactly.
  NativeWindow_GetWidth(native, &width);
  NativeWindow_GetHeight(native, &height);
  ASSERT_TRUE(SkinWindow_Maximize(window_));
  EXPECT_TRUE(PumpUntil([&] { return (State() & GDK_WINDOW_STATE_MAXIMIZED) != 0 && Has("Maximize"); }));
  EXPECT_GT(gdk_window_get_width(gtk_widget_get_window(widget_)), width);
  EXPECT_FALSE(SkinWindow_Maximize(window_)) << "a maximised window is not maximised again";
  ASSERT_TRUE(SkinWindow_Restore(window_));
  EXPECT_TRUE(PumpUntil([&] {
    int32_t nowWidth = 0;
    int32_t nowHeight = 0;
    NativeWindow_GetWidth(native, &nowWidth);
    NativeWindow_GetHeight(native, &nowHeight);
    return (State() & GDK_WINDOW_STATE_MAXIMIZED) == 0 && Has("Restore") && nowWidth == width && nowHeight == height;
  }));
}

// ---- Sprite sheets, pictures of the content, editing keys, pointer-driven moves ------------------

// A PNG sprite sheet of the skin, 32 x 16: the left half red, the right half blue.
class SkinWindowGtkSpriteSheet : public SkinWindowGtkTest {
 protected:
  void SetUp() override {
    TestCore_Init();
    // A 32 x 16 pixbuf with alpha, hence four bytes a pixel; rows are reached through the
    // rowstride because they may be padded.
    GdkPixbuf* sheet = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 16);
    for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 32; x++) {
        guchar* pixel = gdk_pixbuf_get_pixels(sheet) + y * gdk_pixbuf_get_rowstride(sheet) + x * 4;
        pixel[0] = x < 16 ? 255 : 0;
        pixel[1] = 0;
        pixel[2] = x < 16 ? 0 : 255;
        pixel[3] = 255;
      }
    }
    // The sheet is written into the temporary skin folder, which is attached before the base
    // SetUp, so the config's spriteSheet can be found.
    ASSERT_TRUE(gdk_pixbuf_save(sheet, skin_.File("sheet.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(sheet);
    SkinFile_Init();
    ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
    SkinWindowGtkTest::SetUp();
  }
  // The window is released first, then the big icon is cleared and the skin removed.
  void TearDown() override {
    SkinWindowGtkTest::TearDown();
    NativeWindow_SetBigIcon(nullptr, nullptr);
    SkinFile_Remove();
  }
  const char* Config() override {
    return R"({"title": "Skin window", "minWidth": 200, "minHeight": 120, "visible": true,
              "spriteSheet": "sheet.png"})";
  }
  TestTempDir skin_;
};

TEST_F(SkinWindowGtkSpriteSheet, TheBigIconIsCutFromTheDecodedSheet) {
  ASSERT_TRUE(SkinWindow_HasSpriteSheet(window_));
  // A 16-wide cut from column 17 reaches column 32, one past the 32-column sheet.
  EXPECT_FALSE(SkinWindow_SetBigIcon(window_, 17, 0, 16, 16)) << "one column past the sheet";
  ASSERT_TRUE(SkinWindow_SetBigIcon(window_, 16, 0, 16, 16));
  NativeImage icon = nullptr;
  ASSERT_TRUE(SkinWindow_GetBigIcon(window_, &icon));
  ASSERT_NE(icon, nullptr);
  GdkPixbuf* picture = GDK_PIXBUF(icon);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 16);
  const guchar* pixel = gdk_pixbuf_get_pixels(picture);
  // The cut starts on the blue half, so red is 0 and blue 255.
  EXPECT_EQ(pixel[0], 0);
  EXPECT_EQ(pixel[2], 255) << "the right, blue half";
  // A zero-size cut clears the icon, and GetBigIcon then gives null.
  ASSERT_TRUE(SkinWindow_SetBigIcon(window_, 0, 0, 0, 0));
  SkinWindow_GetBigIcon(window_, &icon);
  EXPECT_EQ(icon, nullptr);
}

// The first count bytes of the file, enough to check a format's signature.
std::string FileStart(const std::string& path, size_t count) {
  return TestReadFile(path).substr(0, count);
}

TEST_F(SkinWindowGtkTest, SaveImagePicturesTheDrawnFrame) {
  std::vector<uint8_t> frame = SyntheticFrame();
  ASSERT_TRUE(browser_->viewChange(SkinWindow_GetBrowser(window_), browser_->viewChangeUser, frame.data(),
                                   static_cast<int32_t>(frame.size()), kFrameWidth, kFrameHeight));
  Settle(100);
  TestTempDir folder;
  ASSERT_TRUE(SkinWindow_SaveImage(window_, folder.File("shot.png").c_str()));
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(folder.File("shot.png").c_str(), nullptr);
  ASSERT_NE(picture, nullptr);
  // The picture covers the whole 200 x 120 content, not just the frame.
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 200) << "the whole content, at its size";
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 120);
  int mismatches = 0;
  for (int32_t row = 0; row < kFrameHeight; row++) {
    for (int32_t column = 0; column < kFrameWidth; column++) {
      const guchar* got = gdk_pixbuf_get_pixels(picture) + row * gdk_pixbuf_get_rowstride(picture) +
                          column * gdk_pixbuf_get_n_channels(picture);
      const uint8_t* want = &frame[(row * kFrameWidth + column) * 4];
      // Compared like the screenshot: RGB against BGRA, over the frame's top-left rectangle only.
      if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) mismatches++;
    }
  }
  g_object_unref(picture);
  EXPECT_EQ(mismatches, 0);
  // The extension chooses the format, without regard to case; none means PNG.
  ASSERT_TRUE(SkinWindow_SaveImage(window_, folder.File("shot.JPG").c_str()));
  EXPECT_EQ(FileStart(folder.File("shot.JPG"), 3), "\xFF\xD8\xFF");
  ASSERT_TRUE(SkinWindow_SaveImage(window_, folder.File("shot").c_str()));
  EXPECT_EQ(FileStart(folder.File("shot"), 8), "\x89PNG\r\n\x1A\n");
  ASSERT_TRUE(SkinWindow_SaveImage(window_, folder.File("shot.bmp").c_str()));
  EXPECT_EQ(FileStart(folder.File("shot.bmp"), 2), "BM");
  EXPECT_FALSE(SkinWindow_SaveImage(window_, folder.File("shot.gif").c_str())) << "no GIF writer here";
}

TEST_F(SkinWindowGtkTest, EditingKeysAreEditingCommandsOfThePage) {
  // Process first, as in the close test, so the view is in place before keys arrive.
  SkinWindow_Process(window_);
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_c, 54, GDK_CONTROL_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_Z, 52, GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_z, 52, GDK_CONTROL_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_a, 38, GDK_CONTROL_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_v, 55, GDK_CONTROL_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_x, 53, GDK_CONTROL_MASK));
  Deliver(widget_, Key(GDK_KEY_PRESS, GDK_KEY_c, 54, 0));
  // Ctrl+Shift+Z becomes redo and Ctrl+z undo; each shortcut calls its slot exactly once.
  for (const char* slot : {"SimulateCopy", "SimulateRedo", "SimulateUndo", "SimulateSelectAll", "SimulatePaste",
                           "SimulateCut"}) {
    EXPECT_EQ(browser_->Count(slot), 1) << slot;
  }
  EXPECT_EQ(browser_->input, (std::vector<std::string>{"KeyDown 54 99 1 0", "Character 54 99 1 0"}))
      << "only the plain key reaches the page as a key";
}

TEST_F(SkinWindowGtkTest, AScriptMoveFollowsTheRealPointer) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  GdkScreen* screen = gdk_screen_get_default();
  // The real pointer is placed on the screen, because BeginMove reads its position from the server
  // rather than from an event.
  gdk_device_warp(pointer, screen, 400, 300);
  gdk_display_sync(gdk_display_get_default());
  int startX = 0;
  int startY = 0;
  ContentOrigin(widget_, &startX, &startY);
  ASSERT_TRUE(SkinWindow_BeginMove(window_));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].notification, "BeginMove");
  EXPECT_EQ(fired_[0].values["x"], 400);
  EXPECT_EQ(fired_[0].values["y"], 300);
  gdk_device_warp(pointer, screen, 430, 320);
  gdk_display_sync(gdk_display_get_default());
  // A simulated move with the left button held makes the window follow the real pointer, now 30
  // right and 20 down.
  SkinWindow_SimulateMouseMove(window_, 5, 5, kWebBrowserModifierLeftButton, false);
  int x = 0;
  int y = 0;
  EXPECT_TRUE(PumpUntil([&] {
    ContentOrigin(widget_, &x, &y);
    return x == startX + 30 && y == startY + 20;
  })) << "the window is at " << x << "," << y;
  // The mouse-up ends the move, giving BeginMove, Move and EndMove in that order, with deltas 30
  // and 20.
  SkinWindow_SimulateMouseUp(window_, 5, 5, kWebBrowserModifierLeftButton);
  Settle(50);
  std::vector<std::string> names;
  for (const Fired& fired : fired_) names.push_back(fired.notification);
  EXPECT_EQ(names, (std::vector<std::string>{"BeginMove", "Move", "EndMove"}));
  EXPECT_EQ(fired_.back().values["deltaX"], 30);
  EXPECT_EQ(fired_.back().values["deltaY"], 20);
}

// A size the page allows is told as the user's Size; one below the minimum is taken back to it.
TEST_F(SkinWindowGtkTest, OutsideResizesAreToldAndKeepTheMinimum) {
  ASSERT_TRUE(SkinWindow_SetMinSize(window_, 100, 80));
  GdkWindow* platformWindow = gtk_widget_get_window(widget_);
  // A resize from outside the page that stays above the 100 x 80 minimum is reported as Size with
  // the new size.
  gdk_window_resize(platformWindow, 150, 100);
  EXPECT_TRUE(PumpUntil([&] {
    return gdk_window_get_width(platformWindow) == 150 && !fired_.empty() && fired_.back().notification == "Size";
  }));
  ASSERT_FALSE(fired_.empty());
  EXPECT_EQ(fired_.back().values["width"], 150);
  EXPECT_EQ(fired_.back().values["height"], 100);
  // 50 x 40 is below the minimum; the window goes back to 100 x 80, and no Size below the minimum
  // is ever reported.
  gdk_window_resize(platformWindow, 50, 40);
  EXPECT_TRUE(PumpUntil([&] {
    return gdk_window_get_width(platformWindow) == 100 && gdk_window_get_height(platformWindow) == 80;
  })) << "now " << gdk_window_get_width(platformWindow) << "x" << gdk_window_get_height(platformWindow);
  Settle(50);
  for (const Fired& fired : fired_) {
    if (fired.notification != "Size") continue;
    EXPECT_GE(fired.values.at("width"), 100);
    EXPECT_GE(fired.values.at("height"), 80);
  }
  EXPECT_EQ(fired_.back().values["width"], 100);
}

TEST_F(SkinWindowGtkManaged, TheMainWindowRoleIsToldAsActivateAndDeactivate) {
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(widget_)); }));
  EXPECT_TRUE(SkinWindow_IsActivated(window_));
  // Presenting another toplevel takes the activation away; presenting ours again gives it back,
  // each step sending its notification.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(PumpUntil([&] { return Has("Deactivate"); }));
  EXPECT_FALSE(SkinWindow_IsActivated(window_));
  gtk_window_present(GTK_WINDOW(widget_));
  EXPECT_TRUE(PumpUntil([&] { return Has("Activate"); }));
  EXPECT_TRUE(SkinWindow_IsActivated(window_));
  gtk_widget_destroy(other);
}

}  // namespace
