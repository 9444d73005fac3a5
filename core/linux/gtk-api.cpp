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
#define TARNWELL_GTK_NAME(name) #name,
  static const char* const kNames[] = {TARNWELL_GTK_FUNCTIONS(TARNWELL_GTK_NAME)};
#undef TARNWELL_GTK_NAME
  constexpr int32_t kCount = static_cast<int32_t>(sizeof kNames / sizeof kNames[0]);
  void* functions[kCount] = {};
  if (!Platform_LoadSystemLibraryFunctions(kGtkLibrary, kNames, functions, kCount)) return;
  int32_t position = 0;
#define TARNWELL_GTK_TAKE(name) \
  g_gtkFunctions.name = reinterpret_cast<decltype(g_gtkFunctions.name)>(functions[position++]);
  TARNWELL_GTK_FUNCTIONS(TARNWELL_GTK_TAKE)
#undef TARNWELL_GTK_TAKE
  g_loaded.store(true, std::memory_order_release);
}

}  // namespace

bool GtkApi_Load() {
  std::call_once(g_loadOnce, Load);
  return GtkApi_IsLoaded();
}

bool GtkApi_IsLoaded() { return g_loaded.load(std::memory_order_acquire); }
