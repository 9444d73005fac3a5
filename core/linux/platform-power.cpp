// The keep-awake window: a logind inhibitor ("sleep:idle", mode "block") held only while the
// window's end lies in the future.
//
// States and the functions that move them:
//   idle --Platform_PreventSystemSleep(true)--> held (inhibitor taken, end = now + 300 s)
//   held --Platform_PreventSystemSleep(true)--> held (end moved to now + 300 s)
//   held --Platform_PreventSystemSleep(false)--> idle (released at once)
//   held --end passed: Platform_CheckSystemSleepDeadline, called by the watcher--> idle (released)
// A detached watcher thread, started with the first inhibitor, sleeps until the end and checks.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/time.h"

namespace {

constexpr int32_t kLogindCallTimeoutMs = 5000;

int32_t LogindTake(void*, const char* what, const char* who, const char* why, const char* mode) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    Log_Debug("No system bus for the sleep inhibitor (%s)", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return -1;
  }
  GUnixFDList* descriptors = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what, who, why, mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kLogindCallTimeoutMs, nullptr, &descriptors, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    Log_Debug("Unable to take the sleep inhibitor (%s)", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The list hands out a close-on-exec duplicate; closing it ends the inhibitor.
  int32_t lock = descriptors != nullptr ? g_unix_fd_list_get(descriptors, index, &error) : -1;
  if (error != nullptr) g_error_free(error);
  if (descriptors != nullptr) g_object_unref(descriptors);
  return lock;
}

void LogindRelease(void*, int32_t lock) {
  if (lock >= 0) close(lock);
}

double DefaultClock() { return Time_GetCurrent(); }

struct KeepAwake {
  std::mutex lock;
  std::condition_variable changed;
  PlatformPowerInhibitor inhibitor = {&kLogindInhibitorVptr, nullptr};
  PlatformPowerClockFunction clock = DefaultClock;
  double end = 0;     // seconds on the clock; 0 = no window
  int32_t held = -1;  // the inhibitor lock while held
  bool watching = false;
};

// Lives as long as the process: the detached watcher may wait on it until the very end.
KeepAwake& State() {
  static KeepAwake* state = new KeepAwake();
  return *state;
}

void ReleaseLocked(KeepAwake& state) {
  if (state.held < 0) return;
  state.inhibitor.vptr->Release(state.inhibitor.user, state.held);
  state.held = -1;
  Log_Debug("System sleep allowed");
}

bool CheckLocked(KeepAwake& state) {
  if (state.held >= 0 && state.clock() >= state.end) {
    state.end = 0;
    ReleaseLocked(state);
  }
  return true;
}

void Watch() {
  KeepAwake& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    if (state.held < 0) {
      state.changed.wait(hold);
      continue;
    }
    double remaining = state.end - state.clock();
    if (remaining <= 0) {
      CheckLocked(state);
      continue;
    }
    state.changed.wait_for(hold, std::chrono::duration<double>(remaining));
  }
}

}  // namespace

const PlatformPowerInhibitorVptr kLogindInhibitorVptr = {
    .Take = LogindTake,
    .Release = LogindRelease,
};

bool Platform_PreventSystemSleep(bool on) {
  KeepAwake& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!on) {
    state.end = 0;
    ReleaseLocked(state);
    state.changed.notify_all();
    return true;
  }
  state.end = state.clock() + kPlatformKeepAwakeSeconds;
  if (state.held < 0) {
    std::string why = "System Activity (PID: " + std::to_string(getpid()) + ")";
    state.held = state.inhibitor.vptr->Take(state.inhibitor.user, "sleep:idle", "Tarnwell Host", why.c_str(), "block");
    if (state.held < 0) {
      state.end = 0;
      return false;
    }
    Log_Debug("System sleep prevented");
    if (!state.watching) {
      std::thread(Watch).detach();
      state.watching = true;
    }
  }
  state.changed.notify_all();
  return true;
}

bool Platform_CheckSystemSleepDeadline() {
  KeepAwake& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return CheckLocked(state);
}

bool Platform_SetPowerInhibitor(const PlatformPowerInhibitor* inhibitor) {
  KeepAwake& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.inhibitor = inhibitor != nullptr ? *inhibitor : PlatformPowerInhibitor{&kLogindInhibitorVptr, nullptr};
  return true;
}

bool Platform_SetPowerClockHook(PlatformPowerClockFunction clock) {
  KeepAwake& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.clock = clock != nullptr ? clock : DefaultClock;
  state.changed.notify_all();
  return true;
}
