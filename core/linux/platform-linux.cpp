// Start and end of the platform layer on this system: the common part plus the state of the
// system-specific services (the lock that serialises certificate evaluation).
#include <new>

#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"

namespace {

// No power-management registration exists here (keep-awake goes through a logind inhibitor held
// elsewhere), so the state is just the evaluation lock.
struct PlatformLinuxState {
  CriticalSection certificateLock = nullptr;
};

PlatformLinuxState* g_platformLinux = nullptr;

}  // namespace

bool Platform_Init() {
  Platform_CommonInit();
  if (g_platformLinux == nullptr) {
    g_platformLinux = new PlatformLinuxState();
    CriticalSection_Create(&g_platformLinux->certificateLock);
  }
  return true;
}

bool Platform_Remove() {
  if (g_platformLinux != nullptr) {
    CriticalSection_Delete(&g_platformLinux->certificateLock);
    delete g_platformLinux;
    g_platformLinux = nullptr;
  }
  return Platform_CommonRemove();
}
