/*
 * Runs the host on a GLib main loop. A repeating timer calls Tick every kHostLoopIntervalMs, and
 * Tick runs the host pass through Process. Once the pass returns false, the shutdown flag is set
 * and the loop quits. Signals from other threads queue at most one idle Flush of the main event
 * queue, and none while a pass runs. SIGTERM is routed through a unix signal source to
 * HostLoop_RequestTerminate. HostLoop_Init must come before Run, and HostLoop_Remove drops the
 * sources and the loop.
 */
#include "host/linux/hostloop.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include "core/eventqueue.h"
#include "core/linux/platform.h"

namespace {

bool (*g_process)() = nullptr;
bool (*g_ready)() = nullptr;
GMainLoop* g_loop = nullptr;
guint g_timer = 0;
bool g_shutdown = false;
uint64_t g_passes = 0;
guint g_termination = 0;
bool (*g_isRunning)() = nullptr;
bool (*g_shutdownRequest)() = nullptr;
// 1 while a host pass runs; 1 while a flush is queued. Changed only by compare-and-swap, since
// the signal arrives on other threads.
volatile int32_t g_processPending = 0;
volatile int32_t g_flushPending = 0;

void Process() {
  if (!g_shutdown && g_ready != nullptr && g_ready()) {
    g_passes++;
    // A false pass sets g_shutdown, so later ticks and flushes do nothing and HostLoop_Run never
    // re-enters the loop.
    if (g_process != nullptr && !g_process()) {
      g_shutdown = true;
      if (g_loop != nullptr) g_main_loop_quit(g_loop);
    }
  }
  // Clearing the flag at the end lets the next tick start a pass and lets signals queue flushes
  // again.
  Platform_CAS(&g_processPending, 0, 1);
}

gboolean Tick(gpointer) {
  if (Platform_CAS(&g_processPending, 1, 0) == 0) Process();
  return G_SOURCE_CONTINUE;
}

gboolean Flush(gpointer) {
  // The flag is cleared before flushing, so a signal arriving during the flush can queue another
  // one.
  Platform_CAS(&g_flushPending, 0, 1);
  if (!g_shutdown && g_ready != nullptr && g_ready()) EventQueue_Flush(nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool HostLoop_Init(bool (*process)(), bool (*ready)()) {
  g_process = process;
  g_ready = ready;
  g_shutdown = false;
  g_passes = 0;
  g_processPending = 0;
  g_flushPending = 0;
  // A repeated Init keeps the existing loop and timer and resets only the callbacks and counters.
  if (g_loop == nullptr) g_loop = g_main_loop_new(nullptr, FALSE);
  if (g_timer == 0) g_timer = g_timeout_add(kHostLoopIntervalMs, Tick, nullptr);
  return true;
}

bool HostLoop_Remove() {
  if (g_termination != 0) g_source_remove(g_termination);
  g_termination = 0;
  if (g_timer != 0) g_source_remove(g_timer);
  g_timer = 0;
  // A flush still queued must not run after the services are gone.
  while (g_source_remove_by_user_data(const_cast<int32_t*>(&g_flushPending))) {
  }
  if (g_loop != nullptr) g_main_loop_unref(g_loop);
  g_loop = nullptr;
  g_process = nullptr;
  g_ready = nullptr;
  return true;
}

bool HostLoop_Run() {
  if (g_loop == nullptr) return false;
  if (!g_shutdown) g_main_loop_run(g_loop);
  return true;
}

bool HostLoop_Quit() {
  if (g_loop != nullptr) g_main_loop_quit(g_loop);
  return true;
}

bool HostLoop_IsShutdown() { return g_shutdown; }

uint64_t HostLoop_GetPassCount() { return g_passes; }

void HostLoop_MainThreadSignal(int32_t, bool event) {
  if (!event) return;
  // A running pass flushes the queue itself.
  if (g_processPending == 1) return;
  if (Platform_CAS(&g_flushPending, 1, 0) != 0) return;
  // g_idle_add_full is safe from any thread and wakes the default context.
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return Flush(nullptr); },
                  const_cast<int32_t*>(&g_flushPending), nullptr);
}

bool HostLoop_RequestTerminate(bool (*isRunning)(), bool (*shutdown)()) {
  if (isRunning != nullptr && isRunning()) {
    if (shutdown != nullptr) shutdown();
    return false;
  }
  HostLoop_Quit();
  return true;
}

bool HostLoop_HandleTermination(bool (*isRunning)(), bool (*shutdown)()) {
  // Kept in globals because the capture-less lambda passed to GLib cannot hold them.
  g_isRunning = isRunning;
  g_shutdownRequest = shutdown;
  if (g_termination == 0) {
    g_termination = g_unix_signal_add(
        SIGTERM, [](gpointer) -> gboolean {
          HostLoop_RequestTerminate(g_isRunning, g_shutdownRequest);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  return g_termination != 0;
}
