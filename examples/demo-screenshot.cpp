// Photographs the whole X screen into a PNG file: the demo run keeps the picture of its window as
// an artefact in the build tree.
//
//   demo-screenshot <file.png>      exit 0 when the picture was saved, 1 without a display
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "demo-screenshot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) {
    fprintf(stderr, "demo-screenshot: the screen could not be read\n");
    return 1;
  }
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  if (!saved) fprintf(stderr, "demo-screenshot: %s\n", error != nullptr ? error->message : "not saved");
  if (error != nullptr) g_error_free(error);
  g_object_unref(shot);
  return saved ? 0 : 1;
}
