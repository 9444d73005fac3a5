// The authentication service: the trust-checking switch that every signature and trust check reads,
// and the slot of the asynchronous code-signature check.
#include "core/authenticate.h"

#include <atomic>

namespace {

// Written at start-up, read from any thread without a lock.
std::atomic<bool> g_enabled{true};
std::atomic<AuthenticateEnabledFunction> g_enabledOverride{nullptr};
std::atomic<const AuthenticateAsyncInterface*> g_asyncInterface{nullptr};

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

bool Authenticate_SetAsyncInterface(const AuthenticateAsyncInterface* table) {
  g_asyncInterface.store(table);
  return true;
}

const AuthenticateAsyncInterface* Authenticate_GetAsyncInterface() { return g_asyncInterface.load(); }
