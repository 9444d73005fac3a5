// The table of GTK functions, filled from the library when the native interface first needs it.
// The names stay GTK's own here, where the table is filled.
#define TARNWELL_GTK_API_TABLE
#include "core/linux/gtk-api.h"

#include <atomic>
#include <mutex>

#include "core/linux/platform.h"

GtkFunctions g_gtkFunctions;

namespace {

constexpr char kGtkLibrary[] = "libgtk-3.so.0";

std::once_flag g_loadOnce;
std::atomic<bool> g_loaded{false};

void Load() {
  if (PLATFORM_LOAD_FUNCTION_TABLE(TARNWELL_GTK_FUNCTIONS, kGtkLibrary, g_gtkFunctions)) {
    g_loaded.store(true, std::memory_order_release);
  }
}

}  // namespace

bool GtkApi_Load() {
  std::call_once(g_loadOnce, Load);
  return GtkApi_IsLoaded();
}

bool GtkApi_IsLoaded() { return g_loaded.load(std::memory_order_acquire); }
