// The authentication service: the trust-checking switch that every signature and trust check reads.
#include "core/authenticate.h"

#include <atomic>

namespace {

// Written at start-up, read from any thread without a lock.
std::atomic<bool> g_enabled{true};
std::atomic<AuthenticateEnabledFunction> g_enabledOverride{nullptr};

}  // namespace

bool Authenticate_SetEnabled(bool enabled) {
  g_enabled.store(enabled);
  return true;
}

bool Authenticate_EnabledOverride(AuthenticateEnabledFunction function) {
  g_enabledOverride.store(function);
  return true;
}

bool Authenticate_Enabled() {
  AuthenticateEnabledFunction function = g_enabledOverride.load();
  return function != nullptr ? function() : g_enabled.load();
}
