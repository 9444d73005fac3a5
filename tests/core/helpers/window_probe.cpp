// A program for the window lookup tests: opens top-level windows on $DISPLAY, one per argument
// "title" (mapped) or "-title" (created but never mapped), each named and marked with this
// process's id and the class "WindowProbe"; prints "ready" and every window id, then waits until
// its input ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  Window root = DefaultRootWindow(display);
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  std::string ids;
  for (int index = 1; index < argc; ++index) {
    bool mapped = argv[index][0] != '-';
    const char* title = mapped ? argv[index] : argv[index] + 1;
    Window window = XCreateSimpleWindow(display, root, 10 * index, 10 * index, 100, 50, 0, 0, 0);
    XStoreName(display, window, title);
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    char name[] = "probe";
    char className[] = "WindowProbe";
    XClassHint hint = {name, className};
    XSetClassHint(display, window, &hint);
    if (mapped) XMapWindow(display, window);
    ids += " " + std::to_string(window);
  }
  XSync(display, False);
  printf("ready%s\n", ids.c_str());
  fflush(stdout);
  char buffer[16];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
