// The self-update progress dialog on GTK against Xvfb: shown, moved along by a status, and
// photographed from the X server into the build folder; the picture must hold the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/thread.h"
#include "host/progressdlg.h"
#include "skin/l10n.h"
#include "tests/core/test-support.h"

namespace {

// Runs the GTK main loop until done() holds or five seconds have gone by; the limit only keeps a
// broken build from hanging.
bool PumpUntil(const std::function<bool()>& done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!done()) g_usleep(2000);
  }
  return true;
}

GtkWidget* FindWindow(const char* title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* entry = windows; entry != nullptr; entry = entry->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(entry->data));
    if (text != nullptr && strcmp(text, title) == 0) found = GTK_WIDGET(entry->data);
  }
  g_list_free(windows);
  return found;
}

uint32_t PixelAt(GdkPixbuf* image, int x, int y) {
  const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
  const guchar* pixel = row + x * gdk_pixbuf_get_n_channels(image);
  return static_cast<uint32_t>(pixel[0]) << 16 | static_cast<uint32_t>(pixel[1]) << 8 | pixel[2];
}

TEST(ProgressDialogGtk, ScreenshotShowsTheWindowWithItsBar) {
  TestCore_Init();
  Thread_Init();
  NotificationCenter_Init();
  ASSERT_TRUE(NativeUI_Init());
  ASSERT_FALSE(NativeUI_IsHeadless()) << "this test needs an X server (run it under xvfb-run)";
  L10N_Init();

  ASSERT_TRUE(ProgressDialog_Start("Self-update", "Updating the program"));
  GtkWidget* window = FindWindow("Self-update");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PumpUntil([window] { return gtk_widget_get_mapped(window); }));
  void* status = nullptr;
  Dictionary_Create(&status);
  Dictionary_SetFloat64ByKey(status, "overallProgress", 1.0);
  NotificationCenter_Fire("Task", "Status", "task-1", status);
  Dictionary_Release(&status);
  // Let the window draw its text and full bar before the picture is taken.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  PumpUntil([settle] { return std::chrono::steady_clock::now() > settle; });
  gdk_display_sync(gdk_display_get_default());

  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root);
  int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  ASSERT_NE(shot, nullptr);
  std::string path = std::string(TARNWELL_BINARY_DIR) + "/progressdlg-screenshot.png";
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  EXPECT_GT(TestReadFile(path).size(), 1000u);

  // Read back from the file: inside the window's frame the theme paints a light background with
  // darker text and bar; outside it Xvfb's root shows. The window's pixels differ from the root's.
  GdkPixbuf* saved = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(saved, nullptr);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
  ASSERT_GT(frame.width, 100);
  ASSERT_GT(frame.height, 50);
  int inside = 0;
  int light = 0;
  int dark = 0;
  for (int y = frame.y + 2; y < frame.y + frame.height - 2; y += 2) {
    for (int x = frame.x + 2; x < frame.x + frame.width - 2; x += 2) {
      if (x < 0 || y < 0 || x >= width || y >= height) continue;
      uint32_t pixel = PixelAt(saved, x, y);
      int brightness = static_cast<int>((pixel >> 16) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
      inside++;
      if (brightness > 200) light++;
      if (brightness < 160) dark++;
    }
  }
  ASSERT_GT(inside, 0);
  EXPECT_GT(light * 2, inside) << "the window's background covers most of its frame";
  EXPECT_GT(dark, 20) << "text and the filled bar draw darker pixels";
  g_object_unref(saved);
  g_object_unref(shot);

  NotificationCenter_Fire("WorkflowRun", "Complete", "run-1", nullptr);
  EXPECT_TRUE(PumpUntil([] { return FindWindow("Self-update") == nullptr; }));
  L10N_Remove();
  NativeUI_Remove();
  NotificationCenter_Remove();
}

}  // namespace
