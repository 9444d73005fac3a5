// Tests of the GTK back end against a real X server (Xvfb): window geometry, titles and frames as
// GTK reads them back, a message box answered through the dialog hook, the taskbar tile rendered
// to a PNG and checked pixel by pixel, menus chosen through GTK, and (on a private session bus)
// notifications and launcher progress received by a test notification server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui-gtk.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/test-support.h"

namespace {

// A fake clock in milliseconds, reset to 1000 in SetUp. Tests advance it by hand so that
// time-based updates happen when the test chooses, not by wall-clock time.
std::atomic<uint64_t> g_nowMs{1000};
// Installed as the native UI's clock hook in SetUp and removed in TearDown.
uint64_t ClockMs() {
  return g_nowMs.load();
}

// Abort messages go to standard error, which is flushed at once so the text appears in the test's
// output; the first two arguments are ignored.
void AbortToStandardError(const char*, int32_t, const char* text) {
  fputs(text, stderr);
  fflush(stderr);
}

// Runs the GTK main loop until done() holds or five seconds have gone by (the X server answers
// asynchronously); true when done() held. The limit only keeps a broken build from hanging.
bool PumpUntil(const std::function<bool()>& done) {
  // The five-second limit is measured on the steady clock, so changing the system time does not
  // affect it.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // done() is checked again before sleeping, so a condition met by the events just handled costs
    // no 2 ms wait.
    if (!done()) g_usleep(2000);
  }
  return true;
}

class NativeUIGtk : public ::testing::Test {
 protected:
  // The clock hook is installed before NativeUI_Init, and the headless check runs after it, so
  // every test in this fixture has a display.
  void SetUp() override {
    TestCore_Init();
    Thread_Init();
    NotificationCenter_Init();
    g_nowMs = 1000;
    NativeUI_SetClockHook(ClockMs);
    ASSERT_TRUE(NativeUI_Init());
    Debug_AbortOverride(AbortToStandardError);
    ASSERT_FALSE(NativeUI_IsHeadless()) << "these tests need an X server (run them under xvfb-run)";
  }
  void TearDown() override {
    // Windows made by ShownWindow are destroyed before NativeUI_Remove, while the back end is
    // still set up.
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    NativeUI_Remove();
    NativeUI_SetClockHook(nullptr);
    NotificationCenter_Remove();
  }
  // Waits until the X server has mapped the window, so geometry read afterwards comes from a real,
  // shown window; the window is remembered so TearDown destroys it.
  GtkWidget* ShownWindow(int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows_.push_back(window);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_show(window);
    EXPECT_TRUE(PumpUntil([window] { return gtk_widget_get_mapped(window); }));
    return window;
  }
  std::vector<GtkWidget*> windows_;
};

// Returns the window's outer extents, decorations included; the rectangle starts zeroed in case
// nothing is written.
GdkRectangle FrameOf(GtkWidget* window) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
  return frame;
}

TEST_F(NativeUIGtk, WindowGeometryAndTitleAsGtkReadsThem) {
  GtkWidget* window = ShownWindow(300, 200);

  // The title holds a UTF-8 en dash together with markup characters, which must come back
  // literally rather than being read as markup.
  NativeWindow_SetTitleUtf8(window, "Tarnwell \xE2\x80\x93 <b>test</b> & more");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Tarnwell \xE2\x80\x93 <b>test</b> & more");
  char16_t units[64] = {};
  // The title is read back as UTF-16 code units into a 64-unit buffer, so the three UTF-8 bytes of
  // the dash become the single unit U+2013.
  NativeWindow_GetTitle(window, units, 64);
  EXPECT_EQ(std::u16string(units), u"Tarnwell \u2013 <b>test</b> & more");

  // Moving is asynchronous, so the test pumps events until the frame has reached the new position
  // before reading it back.
  NativeWindow_Move(window, 120, 80);
  // Without a window manager the frame is the window itself, so its top edge is the content's.
  EXPECT_TRUE(PumpUntil([window] {
    GdkRectangle frame = FrameOf(window);
    return frame.x == 120 && frame.y == 80;
  }));
  int32_t x = 0, y = 0;
  NativeWindow_GetX(window, &x);
  NativeWindow_GetY(window, &y);
  EXPECT_EQ(x, 120);
  EXPECT_EQ(y, 80);

  // The new size takes effect only after the X server answers. The frame's corner must still be at
  // (120, 80) afterwards.
  NativeWindow_Size(window, 400, 250);
  EXPECT_TRUE(PumpUntil([window] {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    return width == 400 && height == 250;
  }));
  int32_t width = 0, height = 0;
  NativeWindow_GetWidth(window, &width);
  NativeWindow_GetHeight(window, &height);
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 250);
  GdkRectangle frame = FrameOf(window);
  EXPECT_EQ(frame.x, 120) << "the top left corner stays";
  EXPECT_EQ(frame.y, 80);

  GdkRectangle screen{};
  // The expected screen size is the geometry of the monitor that holds the window.
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window)),
                           &screen);
  int32_t screenWidth = 0, screenHeight = 0;
  NativeWindow_GetScreenWidth(window, &screenWidth);
  NativeWindow_GetScreenHeight(window, &screenHeight);
  EXPECT_EQ(screenWidth, screen.width);
  EXPECT_EQ(screenHeight, screen.height);
  EXPECT_GT(screenWidth, 0);
}

// The child is expected at the parent's position plus half of the difference in size: x = 100 +
// (800 − 400) / 2 = 300 and y = 50 + (600 − 300) / 2 = 200.
TEST_F(NativeUIGtk, CenterOnAParentAsGtkPlacesIt) {
  GtkWidget* parent = ShownWindow(800, 600);
  NativeWindow_Move(parent, 100, 50);
  ASSERT_TRUE(PumpUntil([parent] {
    GdkRectangle frame = FrameOf(parent);
    return frame.x == 100 && frame.y == 50;
  }));
  GtkWidget* child = ShownWindow(400, 300);
  NativeWindow_Center(child, parent);
  EXPECT_TRUE(PumpUntil([child] {
    GdkRectangle frame = FrameOf(child);
    return frame.x == 300 && frame.y == 200;
  })) << "at " << FrameOf(child).x << ", " << FrameOf(child).y;
}

TEST_F(NativeUIGtk, FramesAndStateAsGtkReadsThem) {
  GtkWidget* window = ShownWindow(200, 100);
  // A borderless frame turns off decorations and resizing and makes the window app-paintable. A
  // resizable frame turns all three back.
  NativeWindow_SetFrame(window, kNativeWindowFrameBorderless);
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  EXPECT_TRUE(gtk_widget_get_app_paintable(window));
  int32_t frame = -1;
  NativeWindow_GetFrame(window, &frame);
  EXPECT_EQ(frame, kNativeWindowFrameBorderless);

  NativeWindow_SetFrame(window, kNativeWindowFrameResizable);
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window)));
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(window)));
  EXPECT_FALSE(gtk_widget_get_app_paintable(window));
  NativeWindow_GetFrame(window, &frame);
  EXPECT_EQ(frame, kNativeWindowFrameResizable);

  NativeWindow_SetResizable(window, false);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  NativeWindow_SetMinimumWidth(window, 150);
  NativeWindow_SetMinimumHeight(window, 90);
  int32_t minimumWidth = 0, minimumHeight = 0;
  NativeWindow_GetMinimumWidth(window, &minimumWidth);
  NativeWindow_GetMinimumHeight(window, &minimumHeight);
  EXPECT_EQ(minimumWidth, 150);
  EXPECT_EQ(minimumHeight, 90);

  // A widget inside the window stands for the window.
  GtkWidget* button = gtk_button_new_with_label("inside");
  // Once the button is inside the window, calls made on the button are expected to act on its
  // toplevel window.
  gtk_container_add(GTK_CONTAINER(window), button);
  NativeWindow_SetTitleUtf8(button, "through the button");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "through the button");

  EXPECT_TRUE(NativeWindow_IsVisible(window));
  // Hiding is checked both through the native call and directly through GTK's visibility.
  NativeWindow_Hide(window);
  EXPECT_FALSE(NativeWindow_IsVisible(window));
  EXPECT_FALSE(gtk_widget_get_visible(window));
  NativeWindow_Show(window);
  EXPECT_TRUE(gtk_widget_get_visible(window));
}

// ---- Message boxes --------------------------------------------------------------------------

struct DialogSeen {
  std::string text;
  std::string secondary;
  // The label's displayed text, which shows whether markup characters were shown literally or
  // parsed.
  std::string shownText;  // what the primary label displays
  bool markup = true;
  bool secondaryMarkup = true;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;
  // 1000 selects the first button and 1001 the second, in the order the hook lists them.
  int32_t press = 0;  // the response of the button the hook presses
};

// Records what the dialog would show, then clicks the chosen button so the dialog closes with that
// response and no user is needed. Buttons are looked up by the responses 1000 to 1002 and listed
// in that order.
void AnswerDialog(void* dialog, void* user) {
  auto* seen = static_cast<DialogSeen*>(user);
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  gboolean markup = TRUE, secondaryMarkup = TRUE;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, "use-markup", &markup, "secondary-use-markup",
               &secondaryMarkup, "message-type", &type, nullptr);
  seen->text = text != nullptr ? text : "";
  seen->secondary = secondary != nullptr ? secondary : "";
  g_free(text);
  g_free(secondary);
  seen->markup = markup;
  seen->secondaryMarkup = secondaryMarkup;
  seen->type = type;
  GtkWidget* messageArea = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(messageArea));
  // The first child of the message area is taken as the primary label.
  if (labels != nullptr && GTK_IS_LABEL(labels->data)) seen->shownText = gtk_label_get_text(GTK_LABEL(labels->data));
  g_list_free(labels);
  for (int32_t response = 1000; response < 1003; response++) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr) seen->buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), seen->press)));
}

TEST_F(NativeUIGtk, AMessageBoxAnsweredThroughTheHook) {
  DialogSeen seen;
  seen.press = 1001;
  NativeUIGtk_SetDialogHook(AnswerDialog, &seen);
  // The third argument becomes the dialog's primary text and the second its secondary text. The
  // hook presses response 1001, the second button ("No"), and the call is expected to return 7.
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "Delete <b>all</b> & everything?", "Confirm & go", 0x34), 7);
  NativeUIGtk_SetDialogHook(nullptr, nullptr);
  EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(seen.text, "Confirm & go");
  EXPECT_EQ(seen.shownText, "Confirm & go");
  EXPECT_EQ(seen.secondary, "Delete <b>all</b> & everything?");
  EXPECT_FALSE(seen.markup);
  EXPECT_FALSE(seen.secondaryMarkup);
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Yes", "No"}));
}

TEST_F(NativeUIGtk, TheCriticalBoxAndItsOkButton) {
  DialogSeen seen;
  seen.press = 1000;
  NativeUIGtk_SetDialogHook(AnswerDialog, &seen);
  // Here the expected box is an error box with a single "Ok" button at response 1000; pressing it
  // is expected to return 1.
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "Stopped.", "Internal error...", 0x10), 1);
  NativeUIGtk_SetDialogHook(nullptr, nullptr);
  EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Ok"}));
}

// ---- The taskbar tile -----------------------------------------------------------------------

GdkPixbuf* SolidImage(int size, guint32 rgba) {
  // An opaque square with alpha. gdk_pixbuf_fill takes the colour as 0xRRGGBBAA, so 0xFF0000FF is
  // opaque red.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, rgba);
  return image;
}

struct Rgb {
  int red, green, blue;
};

// Reads the red, green and blue bytes of one pixel from its row stride and channel count; alpha is
// ignored.
Rgb PixelAt(GdkPixbuf* image, int x, int y) {
  const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
  const guchar* pixel = row + x * gdk_pixbuf_get_n_channels(image);
  return {pixel[0], pixel[1], pixel[2]};
}

void ExpectPixel(GdkPixbuf* image, int x, int y, Rgb expected, const char* what) {
  SCOPED_TRACE(std::string(what) + " at " + std::to_string(x) + "," + std::to_string(y));
  Rgb pixel = PixelAt(image, x, y);
  // A tolerance of 2 per channel allows for rounding when images are scaled and blended.
  EXPECT_NEAR(pixel.red, expected.red, 2);
  EXPECT_NEAR(pixel.green, expected.green, 2);
  EXPECT_NEAR(pixel.blue, expected.blue, 2);
}

// The tile as the application's window icon, through a PNG file.
GdkPixbuf* TileFromPng(const std::string& path) {
  GList* icons = gtk_window_get_default_icon_list();
  EXPECT_NE(icons, nullptr) << "the tile is the application's window icon";
  if (icons == nullptr) return nullptr;
  auto* tile = static_cast<GdkPixbuf*>(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(tile), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(tile), 128);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(tile, path.c_str(), "png", &error, nullptr));
  g_list_free(icons);
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  EXPECT_NE(loaded, nullptr);
  return loaded;
}

// Expected colours of the tile: the icon, the overlay, the bar, the frame's outer and inner lines,
// and the bar's empty background.
constexpr Rgb kRed = {255, 0, 0};
constexpr Rgb kGreen = {0, 255, 0};
constexpr Rgb kBar = {30, 104, 209};
constexpr Rgb kShadow = {102, 102, 102};
constexpr Rgb kWhite = {255, 255, 255};
constexpr Rgb kControl = {219, 219, 219};

TEST_F(NativeUIGtk, TheTileRendersIconOverlayAndBar) {
  TestTempDir temp;
  // The 64-point icon and the 32-point overlay are expected to fill the 128-point tile and its
  // upper right quarter (x 64–127, y 0–63).
  GdkPixbuf* icon = SolidImage(64, 0xFF0000FF);
  GdkPixbuf* overlay = SolidImage(32, 0x00FF00FF);
  NativeWindow_SetBigIcon(nullptr, icon);
  NativeTaskbar_SetOverlayIcon(nullptr, overlay);
  g_object_unref(icon);
  g_object_unref(overlay);
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 50));
  // The fake clock is advanced before Refresh, so time has moved on when the tile is redrawn.
  g_nowMs += 200;
  NativeTaskbar_Refresh();

  GdkPixbuf* tile = TileFromPng(temp.File("tile.png"));
  ASSERT_NE(tile, nullptr);
  // Rows from the top: the bar's 16 points are rows 112-127; the overlay is the upper right quarter.
  ExpectPixel(tile, 10, 40, kRed, "the icon");
  ExpectPixel(tile, 40, 100, kRed, "the icon above the bar");
  ExpectPixel(tile, 100, 30, kGreen, "the overlay");
  ExpectPixel(tile, 65, 1, kGreen, "the overlay's corner");
  ExpectPixel(tile, 62, 65, kRed, "left of the overlay");
  ExpectPixel(tile, 0, 127, kShadow, "the outer frame");
  ExpectPixel(tile, 64, 112, kShadow, "the outer frame's top");
  ExpectPixel(tile, 1, 126, kWhite, "the inner frame");
  ExpectPixel(tile, 2, 125, kControl, "the interior's edge");
  ExpectPixel(tile, 10, 120, kBar, "the bar");
  // At 50 the filled part is expected to reach x = 63, so x = 65 shows the empty background.
  ExpectPixel(tile, 63, 120, kBar, "the bar's end (3 + 61)");
  ExpectPixel(tile, 65, 120, kControl, "past the bar");
  ExpectPixel(tile, 120, 120, kControl, "the empty interior");
  g_object_unref(tile);

  // Stripes at frame 2: blocks from x = -2 every 20 points; at mid-height a stripe covers
  // x + 5 to x + 15, so 23-33 is a stripe and 33-43 a gap.
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, -1));
  g_nowMs += 125;
  NativeTaskbar_Refresh();
  tile = TileFromPng(temp.File("stripes.png"));
  ASSERT_NE(tile, nullptr);
  ExpectPixel(tile, 28, 120, kBar, "a stripe");
  ExpectPixel(tile, 38, 120, kControl, "a gap");
  ExpectPixel(tile, 48, 120, kBar, "the next stripe");
  g_object_unref(tile);

  // At -2 the bar is expected to disappear, and removing the overlay lets the red icon show again
  // in the upper right quarter and in the bar's rows.
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, -2));
  NativeTaskbar_SetOverlayIcon(nullptr, nullptr);
  g_nowMs += 125;
  NativeTaskbar_Refresh();
  tile = TileFromPng(temp.File("plain.png"));
  ASSERT_NE(tile, nullptr);
  ExpectPixel(tile, 10, 120, kRed, "no bar at -2");
  ExpectPixel(tile, 100, 30, kRed, "no overlay");
  g_object_unref(tile);
}

// ---- Menus ----------------------------------------------------------------------------------

struct Chosen {
  // The id of the last chosen entry, and how many choices arrived.
  int64_t id = -1;
  int32_t count = 0;
};

// Observer of the menu-choice notification: counts each choice and reads the entry's "id" from the
// info dictionary.
bool RecordChoice(void* user, const char*, const char*, const char*, void* info) {
  auto* chosen = static_cast<Chosen*>(user);
  chosen->count++;
  Dictionary_GetInt64ByKey(info, "id", &chosen->id);
  return true;
}

// Appends an entry dictionary to the list; "checked" is set only for checked entries, so unchecked
// ones carry no key. The entry is returned so a submenu can be attached to it.
void* AddEntry(void* list, int64_t id, const char* text, bool checked) {
  void* entry = nullptr;
  Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
  Dictionary_SetInt64ByKey(entry, "id", id);
  Dictionary_SetStringByKey(entry, "text", text);
  if (checked) Dictionary_SetBooleanByKey(entry, "checked", true);
  return entry;
}

// Returns the widget at position index. Only the list is freed, not the widgets in it.
GtkWidget* ChildAt(GtkWidget* menu, guint index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* child = static_cast<GtkWidget*>(g_list_nth_data(children, index));
  g_list_free(children);
  return child;
}

TEST_F(NativeUIGtk, MenusBuiltAndChosenThroughGtk) {
  Chosen chosen;
  NotificationCenter_AddObserver("SkinWindow", "ContextMenuSelect", &chosen, RecordChoice);
  GtkWidget* window = ShownWindow(100, 100);
  void* list = nullptr;
  Dictionary_Create(&list);
  AddEntry(list, 1, "Open", false);
  // An entry with the text "-" is expected to become a separator item.
  AddEntry(list, 2, "-", false);
  void* more = AddEntry(list, 3, "More", false);
  void* subList = nullptr;
  Dictionary_AddList(more, "subMenu", &subList, nullptr);
  AddEntry(subList, 4, "A", true);
  NativeMenu menu = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(window, list, nullptr, nullptr, &menu));
  // The dictionary is released as soon as the menu is built, so the menu must not depend on it
  // afterwards.
  Dictionary_Release(&list);
  ASSERT_EQ(menu, NativeUI_GetDockMenu());
  ASSERT_TRUE(GTK_IS_MENU(menu));

  GtkWidget* open = ChildAt(GTK_WIDGET(menu), 0);
  GtkWidget* separator = ChildAt(GTK_WIDGET(menu), 1);
  GtkWidget* moreItem = ChildAt(GTK_WIDGET(menu), 2);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(open)), "Open");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(separator));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(moreItem));
  ASSERT_TRUE(GTK_IS_MENU(submenu));
  GtkWidget* a = ChildAt(submenu, 0);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(a)));
  // Entries are addressed by id, so this reaches the check item inside the submenu.
  NativeWindow_SetMenuSelected(menu, 4, false);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(a)));

  // Activation is expected to deliver the notification before activate returns, because the counts
  // are checked without pumping events.
  gtk_menu_item_activate(GTK_MENU_ITEM(a));
  EXPECT_EQ(chosen.count, 1);
  EXPECT_EQ(chosen.id, 4);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(a))) << "choosing does not toggle the mark";
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  EXPECT_EQ(chosen.id, 1);

  // Clearing the dock items is expected to leave the menu with no children.
  NativeWindow_ClearDockItems(window);
  GList* left = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_EQ(left, nullptr);
  g_list_free(left);
  // The observer points at a local, so it is removed before the test returns.
  NotificationCenter_RemoveObserver("SkinWindow", "ContextMenuSelect", &chosen, RecordChoice);
}

// ---- The progress window --------------------------------------------------------------------

TEST_F(NativeUIGtk, TheProgressWindowShowsTextAndBar) {
  ProgressWindow* progress = nullptr;
  ASSERT_TRUE(ProgressWindow_Create(&progress, "Updating", "Fetching <b>1</b> & 2"));
  GtkWidget* found = nullptr;
  // The progress window is found among the toplevels by its title.
  GList* windows = gtk_window_list_toplevels();
  for (GList* entry = windows; entry != nullptr; entry = entry->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(entry->data));
    if (title != nullptr && strcmp(title, "Updating") == 0) found = GTK_WIDGET(entry->data);
  }
  g_list_free(windows);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(found)));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(found)));
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(found));
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  // The window's content is expected to hold exactly two children: the label first, then the bar.
  ASSERT_EQ(g_list_length(children), 2u);
  auto* label = GTK_LABEL(children->data);
  auto* bar = GTK_PROGRESS_BAR(children->next->data);
  g_list_free(children);
  EXPECT_STREQ(gtk_label_get_text(label), "Fetching <b>1</b> & 2");
  ProgressWindow_SetProgress(progress, 0.25);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25);
  // The fake clock does not move, so this update falls within 40 ms of the previous one and the
  // bar keeps 0.25, while 1.0 is still expected to show.
  ProgressWindow_SetProgress(progress, 0.5);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25) << "within 40 ms of the last update";
  ProgressWindow_SetProgress(progress, 1.0);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 1.0);
  // Pending notifications are processed before the window is deleted; Delete also clears the
  // caller's pointer.
  NotificationCenter_Process();
  ProgressWindow_Delete(&progress);
  EXPECT_EQ(progress, nullptr);
}

// ---- On a private session bus ---------------------------------------------------------------

constexpr const char* kServerXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

struct ReceivedNotification {
  std::string appIcon;
  std::string summary;
  std::string body;
  uint32_t replacesId;
  // Taken from the "urgency" hint byte, or 255 when the hint is missing.
  int urgency;
};

struct LauncherUpdate {
  std::string uri;
  // -1 when the signal carries no progress property.
  double progress;
  bool visible;
};

// A notification server on its own connection and thread, as a desktop would run one.
class TestNotificationServer {
 public:
  // Waits up to five seconds until the server thread reports that it has either owned the bus name
  // or given up; ready() tells which.
  TestNotificationServer() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(5), [this] { return ready_; });
  }
  // Stopping the loop ends Run, which releases the name and the connection before the join
  // returns.
  ~TestNotificationServer() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  TestNotificationServer(const TestNotificationServer&) = delete;
  TestNotificationServer& operator=(const TestNotificationServer&) = delete;

  // True only when the bus name was acquired.
  bool ready() {
    std::lock_guard<std::mutex> hold(lock_);
    return owned_;
  }
  // Each accessor returns a copy made under the lock, so the test thread can read while the server
  // thread is still recording.
  std::map<uint32_t, ReceivedNotification> Shown() {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_;
  }
  std::vector<ReceivedNotification> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<uint32_t> Closed() {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
  }
  std::vector<LauncherUpdate> Launcher() {
    std::lock_guard<std::mutex> hold(lock_);
    return launcher_;
  }

 private:
  // The new context is made this thread's default before the connection is created, so the
  // connection's method calls, signals and name callbacks are all dispatched by this thread's loop
  // rather than the test's GTK loop. The connection is separate from the application's, and as a
  // message-bus connection it registers with the bus.
  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* connection =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    guint owner = 0;
    guint subscription = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    if (connection != nullptr) {
      // Static, because registration keeps a pointer to the table for as long as the object is
      // registered.
      static const GDBusInterfaceVTable vtable = {HandleCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      subscription = g_dbus_connection_signal_subscribe(connection, nullptr, "com.canonical.Unity.LauncherEntry",
                                                        "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        HandleLauncher, this, nullptr);
      // NameAcquired or NameLost wakes the constructor once the outcome of owning the name is
      // known.
      owner = g_bus_own_name_on_connection(connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           NameAcquired, NameLost, this, nullptr);
    } else {
      // Without a bus address, readiness is reported at once, so the constructor does not wait its
      // full five seconds.
      Signal(false);
    }
    // Runs until the destructor stops the loop; then everything is released in reverse order of
    // setup.
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (connection != nullptr) {
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Sets both flags under the lock and wakes the waiting constructor.
  void Signal(bool owned) {
    std::lock_guard<std::mutex> hold(lock_);
    ready_ = true;
    owned_ = owned;
    changed_.notify_all();
  }
  static void NameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<TestNotificationServer*>(self)->Signal(true);
  }
  static void NameLost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<TestNotificationServer*>(self)->Signal(false);
  }

  static void HandleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<TestNotificationServer*>(user);
    if (strcmp(method, "GetCapabilities") == 0) {
      // The capabilities include "body-markup", which tells a client that bodies will be read as
      // markup.
      const char* capabilities[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (strcmp(method, "Notify") == 0) {
      const char* appName = nullptr;
      const char* appIcon = nullptr;
      const char* summary = nullptr;
      const char* body = nullptr;
      uint32_t replacesId = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      int timeout = 0;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replacesId, &appIcon, &summary, &body, &actions,
                    &hints, &timeout);
      guchar urgency = 255;
      // The urgency stays 255 when the hints carry no "urgency" byte.
      g_variant_lookup(hints, "urgency", "y", &urgency);
      ReceivedNotification received{appIcon, summary, body, replacesId, urgency};
      g_variant_unref(actions);
      g_variant_unref(hints);
      uint32_t id = 0;
      {
        std::lock_guard<std::mutex> hold(self->lock_);
        // A known replacesId keeps its id; otherwise a new id is taken, counting from 1. For
        // example, a first Notify with replacesId 0 gets id 1, and a second one with replacesId 1
        // stays at 1, leaving one shown entry and two recorded calls.
        id = replacesId != 0 && self->shown_.count(replacesId) != 0 ? replacesId : self->nextId_++;
        self->shown_[id] = received;
        self->calls_.push_back(received);
      }
      // Every call is recorded before the reply is sent, so a client that has its reply sees the
      // recorded state.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (strcmp(method, "CloseNotification") == 0) {
      uint32_t id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard<std::mutex> hold(self->lock_);
        // Closing an unknown id erases nothing but is still recorded.
        self->shown_.erase(id);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Records every Unity launcher Update signal seen on the bus, from any sender.
  static void HandleLauncher(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer user) {
    auto* self = static_cast<TestNotificationServer*>(user);
    const char* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    LauncherUpdate update{uri, -1, false};
    gboolean visible = FALSE;
    g_variant_lookup(properties, "progress", "d", &update.progress);
    g_variant_lookup(properties, "progress-visible", "b", &visible);
    update.visible = visible;
    g_variant_unref(properties);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->launcher_.push_back(update);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Guards ready_, owned_, nextId_ and the four recorded collections, which the server thread
  // writes and the test thread reads.
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  // Next id for a new notification; ids start at 1, leaving 0 to mean "replace nothing" in Notify.
  uint32_t nextId_ = 1;
  std::map<uint32_t, ReceivedNotification> shown_;
  std::vector<ReceivedNotification> calls_;
  std::vector<uint32_t> closed_;
  std::vector<LauncherUpdate> launcher_;
};

// Whether the bus would start a notification server of the machine's own on demand.
bool NotificationServerActivatable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool found = false;
  if (reply != nullptr) {
    GVariantIter* names = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) found = found || strcmp(name, "org.freedesktop.Notifications") == 0;
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return found;
}

// The skip comes before the base SetUp, so nothing is initialised when no session bus exists.
class NativeUIGtkBus : public NativeUIGtk {
 protected:
  void SetUp() override {
    if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    NativeUIGtk::SetUp();
  }
};

TEST_F(NativeUIGtkBus, NotificationsAreReplacedByIdAndWithdrawn) {
  TestNotificationServer server;
  ASSERT_TRUE(server.ready());
  // Both raises use id 5, so the second is expected to replace the first on the server.
  EXPECT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, kNativeNotifyError, "Disk <full>", "Free & clean"));
  EXPECT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, kNativeNotifyError, "Disk still <full>", "Caf&#233; <i>"));
  std::map<uint32_t, ReceivedNotification> shown = server.Shown();
  ASSERT_EQ(shown.size(), 1u) << "the second raise replaced the first";
  const ReceivedNotification& second = shown.begin()->second;
  EXPECT_EQ(second.summary, "Disk still <full>") << "summaries are plain text";
  // For an error notice, the body is expected to start with "Error" on its own line; the character
  // entity arrives as the UTF-8 character, and angle brackets are escaped for a server that reads
  // markup.
  EXPECT_EQ(second.body, "Error\nCaf\xC3\xA9 &lt;i&gt;") << "bodies are escaped for a server that reads markup";
  EXPECT_EQ(second.appIcon, "dialog-error");
  // Errors are expected to arrive with urgency 2 and information notices with urgency 1.
  EXPECT_EQ(second.urgency, 2);
  std::vector<ReceivedNotification> calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[0].body, "Error\nFree &amp; clean");
  EXPECT_EQ(calls[1].replacesId, shown.begin()->first);

  EXPECT_TRUE(NativeNotify_Update(nullptr, 6, nullptr, kNativeNotifyInformation, "Other", "text"));
  EXPECT_EQ(server.Shown().size(), 2u);
  EXPECT_EQ(server.Calls().back().urgency, 1);
  // Removing id 5 must close the server's id for it, leaving only the information notice shown.
  EXPECT_TRUE(NativeNotify_Remove(nullptr, 5));
  ASSERT_EQ(server.Closed().size(), 1u);
  EXPECT_EQ(server.Closed()[0], shown.begin()->first);
  shown = server.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.begin()->second.summary, "Other");
}

TEST_F(NativeUIGtkBus, WithoutAServerNothingIsHandedOn) {
  // If the bus could start the machine's own server, a notice would be handed on, so the
  // expectation of failure cannot be checked.
  if (NotificationServerActivatable()) GTEST_SKIP() << "the bus would start this machine's notification server";
  EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
}

TEST_F(NativeUIGtkBus, TheTaskbarProgressIsAnnouncedToDocks) {
  TestNotificationServer server;
  ASSERT_TRUE(server.ready());
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 40));
  g_nowMs += 200;
  NativeTaskbar_Refresh();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Launcher().empty() && std::chrono::steady_clock::now() < deadline) g_usleep(2000);
  std::vector<LauncherUpdate> updates = server.Launcher();
  ASSERT_EQ(updates.size(), 1u);
  // The launcher entry is named after the program's name as a desktop-file URI, and a progress of
  // 40 arrives as 0.4.
  EXPECT_EQ(updates[0].uri, std::string("application://") + g_get_prgname() + ".desktop");
  EXPECT_DOUBLE_EQ(updates[0].progress, 0.4);
  EXPECT_TRUE(updates[0].visible);

  // -2 is expected to announce the progress as no longer visible.
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, -2));
  g_nowMs += 200;
  NativeTaskbar_Refresh();
  while (server.Launcher().size() < 2 && std::chrono::steady_clock::now() < deadline) g_usleep(2000);
  updates = server.Launcher();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[1].visible);
}

}  // namespace
