// The proxy resolver over libproxy: each lookup runs on its own thread, since libproxy reads the
// desktop settings and may run a proxy auto-configuration script before it answers.
#include "web/proxy-resolver.h"

#include <proxy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/str.h"

namespace {

struct Resolver {
  std::mutex mutex;
  std::condition_variable finished;
  std::thread lookup;
  std::string list;
  bool done = false;
  // A fixed list held back by the test hook: it finishes at the first wait after the release.
  bool held = false;
};

std::mutex g_fixedMutex;
std::optional<std::string> g_fixedList;
std::atomic<bool> g_holdFixed{false};
std::atomic<int32_t> g_heldWaits{0};

// One factory for the process: it caches the configuration it reads (and a PAC script), which a
// factory per lookup would read again every time. Its lookups are not safe on several threads at
// once, so they take turns.
std::mutex g_factoryMutex;
pxProxyFactory* g_factory = nullptr;

std::string SystemProxies(const std::string& url) {
  std::string list;
  std::lock_guard<std::mutex> hold(g_factoryMutex);
  if (g_factory == nullptr) g_factory = px_proxy_factory_new();
  if (g_factory == nullptr) return list;
  char** proxies = px_proxy_factory_get_proxies(g_factory, url.c_str());
  for (int32_t index = 0; proxies != nullptr && proxies[index] != nullptr; ++index) {
    if (!list.empty()) list += ',';
    list += proxies[index];
  }
  px_proxy_factory_free_proxies(proxies);
  return list;
}

}  // namespace

bool proxy_resolver_create(void** resolver) {
  Debug_CheckPointer(resolver);
  *resolver = new Resolver();
  return true;
}

bool proxy_resolver_delete(void** resolver) {
  Debug_CheckPointer(resolver);
  auto* self = static_cast<Resolver*>(*resolver);
  if (self == nullptr) return false;
  if (self->lookup.joinable()) self->lookup.join();
  delete self;
  *resolver = nullptr;
  return true;
}

bool proxy_resolver_get_proxies_for_url(void* resolver, const char* url) {
  Debug_CheckPointer(resolver);
  Debug_CheckPointer(url);
  auto* self = static_cast<Resolver*>(resolver);
  if (self->lookup.joinable()) return false;
  {
    std::lock_guard<std::mutex> fixed(g_fixedMutex);
    if (g_fixedList) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->list = *g_fixedList;
      self->held = g_holdFixed.load();
      self->done = !self->held;
      return true;
    }
  }
  self->lookup = std::thread([self, target = std::string(url)] {
    std::string list = SystemProxies(target);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->list = std::move(list);
    self->done = true;
    self->finished.notify_all();
  });
  return true;
}

bool proxy_resolver_wait(void* resolver, int32_t timeoutMs) {
  Debug_CheckPointer(resolver);
  auto* self = static_cast<Resolver*>(resolver);
  bool holding = g_holdFixed.load();
  std::unique_lock<std::mutex> lock(self->mutex);
  if (self->held && !holding) {
    self->held = false;
    self->done = true;
  }
  if (self->held) g_heldWaits++;
  return self->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [self] { return self->done; });
}

bool proxy_resolver_get_list(void* resolver, char* buffer, int32_t capacity) {
  Debug_CheckPointer(resolver);
  Debug_CheckPointer(buffer);
  auto* self = static_cast<Resolver*>(resolver);
  std::lock_guard<std::mutex> lock(self->mutex);
  return String_CopyLength(buffer, self->list.c_str(), capacity) == static_cast<int32_t>(self->list.size());
}

bool ProxyResolver_SetFixedList(const char* list) {
  std::lock_guard<std::mutex> fixed(g_fixedMutex);
  if (list == nullptr) {
    g_fixedList.reset();
  } else {
    g_fixedList = list;
  }
  return true;
}

bool ProxyResolver_HoldFixedList(bool hold) {
  g_holdFixed.store(hold);
  if (hold) g_heldWaits.store(0);
  return true;
}

int32_t ProxyResolver_GetHeldWaitCount() { return g_heldWaits.load(); }
