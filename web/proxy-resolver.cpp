// The proxy resolver over libproxy: a lookup runs on its own thread, since libproxy reads the
// desktop settings and may run a proxy auto-configuration script before it answers.
//
// Where libproxy cannot run such a script, its answer depends on the URL's scheme, host and port
// alone (the configured proxy and its bypass list), so the answer for that origin is remembered
// and a later lookup there answers at once, without a thread; it is asked again once the proxy
// environment changes or the answer has aged (desktop settings may change at any time); lookups
// for an origin that is being asked wait for that answer instead of asking again. Where a script
// can run, every URL is asked for, since a script may answer per path.
#include "web/proxy-resolver.h"

#include <dirent.h>
#include <proxy.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/core.h"
#include "core/str.h"
#include "web/url.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a remembered answer serves before libproxy is asked again for that origin.
constexpr std::chrono::seconds kRememberedLifetime{5};
// What libproxy reads from the environment; a change there forgets every remembered answer.
constexpr const char* kProxyEnvironment[] = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                                             "no_proxy",   "HTTP_PROXY",  "HTTPS_PROXY", "FTP_PROXY",
                                             "ALL_PROXY",  "NO_PROXY",    "PX_CONFIG_ORDER", "PX_MODULE_PATH"};

// The outcome of one lookup; the resolvers that wait for the same origin share it.
struct Answer {
  std::mutex mutex;
  std::condition_variable finished;
  std::string list;
  bool done = false;
  // A fixed list held back by the test hook: it finishes at the first wait after the release.
  bool held = false;
};

struct Resolver {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  // Only the resolver that started the lookup owns its thread.
  std::thread lookup;
};

struct Remembered {
  std::string list;
  Clock::time_point asked;
};

// Remembered answers and the lookups under way, by origin, under one lock. Never destroyed: a
// lookup thread still asking libproxy when the process exits records its answer after the static
// destructors have run.
std::mutex g_rememberedMutex;
struct RememberedState {
  std::unordered_map<std::string, Remembered> remembered;
  std::unordered_map<std::string, std::shared_ptr<Answer>> asking;
  std::string environment;
};
RememberedState& g_state = *new RememberedState();
auto& g_remembered = g_state.remembered;
auto& g_asking = g_state.asking;
auto& g_rememberedEnvironment = g_state.environment;
std::atomic<int32_t> g_systemLookups{0};
// -1: decided from libproxy's modules; 0 or 1: set by a test.
std::atomic<int32_t> g_perUrlOverride{-1};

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
  g_systemLookups++;
  char** proxies = px_proxy_factory_get_proxies(g_factory, url.c_str());
  for (int32_t index = 0; proxies != nullptr && proxies[index] != nullptr; ++index) {
    if (!list.empty()) list += ',';
    list += proxies[index];
  }
  px_proxy_factory_free_proxies(proxies);
  return list;
}

#ifdef TARNWELL_LIBPROXY_MODULE_DIR
bool HasScriptRunner(const char* folder) {
  DIR* directory = opendir(folder);
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    // Script runners, and the configuration that asks the pacrunner service per URL.
    if (strncmp(entry->d_name, "pacrunner_", 10) == 0 || strncmp(entry->d_name, "config_pacrunner", 16) == 0) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}
#endif

// libproxy of this build loads its script runners as modules from one folder (or the one named
// by PX_MODULE_PATH); without one there, every auto-configuration answers "direct://". A library
// whose module folder is unknown is taken to answer per URL.
bool AnswersPerUrl() {
  int32_t forced = g_perUrlOverride.load();
  if (forced >= 0) return forced != 0;
#ifdef TARNWELL_LIBPROXY_MODULE_DIR
  static const bool perUrl = [] {
    const char* folder = getenv("PX_MODULE_PATH");
    return HasScriptRunner(folder != nullptr && folder[0] != 0 ? folder : TARNWELL_LIBPROXY_MODULE_DIR);
  }();
  return perUrl;
#else
  return true;
#endif
}

std::string ProxyEnvironment() {
  std::string values;
  for (const char* name : kProxyEnvironment) {
    const char* value = getenv(name);
    values += value != nullptr ? value : "";
    values += '\n';
  }
  return values;
}

// Scheme, host and port, without case: all a configuration without scripts answers by.
std::string OriginKey(const char* url) {
  char scheme[32] = "";
  char host[kURLHostBufferSize] = "";
  if (!URL_ParseProtocol(url, scheme, sizeof scheme) || !URL_ParseHostWithPort(url, host, sizeof host)) return "";
  std::string key = std::string(scheme) + "://" + host;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

void Finish(Answer* answer, std::string list) {
  std::lock_guard<std::mutex> lock(answer->mutex);
  answer->list = std::move(list);
  answer->done = true;
  answer->finished.notify_all();
}

// Serves a lookup from what is known about its origin: a remembered answer still good (finished at
// once), or the lookup another resolver has under way (shared). False when this resolver must ask
// libproxy itself; it is then the origin's lookup under way. A new environment forgets all.
bool AnswerFromOrigin(Resolver* self, const std::string& key, const std::string& environment) {
  std::lock_guard<std::mutex> hold(g_rememberedMutex);
  if (environment != g_rememberedEnvironment) {
    g_remembered.clear();
    g_asking.clear();
    g_rememberedEnvironment = environment;
  }
  auto found = g_remembered.find(key);
  if (found != g_remembered.end() && Clock::now() - found->second.asked < kRememberedLifetime) {
    Finish(self->answer.get(), found->second.list);
    return true;
  }
  auto asking = g_asking.find(key);
  if (asking != g_asking.end()) {
    self->answer = asking->second;
    return true;
  }
  g_asking[key] = self->answer;
  return false;
}

void Remember(const std::string& key, const std::string& environment, const std::string& list, Clock::time_point asked,
              const std::shared_ptr<Answer>& answer) {
  std::lock_guard<std::mutex> hold(g_rememberedMutex);
  // Asked under an environment that has changed since: the answer may be stale already.
  if (environment != g_rememberedEnvironment) return;
  g_remembered[key] = {list, asked};
  auto asking = g_asking.find(key);
  if (asking != g_asking.end() && asking->second == answer) g_asking.erase(asking);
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
      std::lock_guard<std::mutex> lock(self->answer->mutex);
      self->answer->list = *g_fixedList;
      self->answer->held = g_holdFixed.load();
      self->answer->done = !self->answer->held;
      return true;
    }
  }
  std::string key;
  std::string environment;
  if (!AnswersPerUrl()) {
    key = OriginKey(url);
    environment = ProxyEnvironment();
    if (!key.empty() && AnswerFromOrigin(self, key, environment)) return true;
  }
  self->lookup = std::thread([answer = self->answer, target = std::string(url), key = std::move(key),
                              environment = std::move(environment)] {
    Clock::time_point asked = Clock::now();
    std::string list = SystemProxies(target);
    if (!key.empty()) Remember(key, environment, list, asked, answer);
    Finish(answer.get(), std::move(list));
  });
  return true;
}

bool proxy_resolver_wait(void* resolver, int32_t timeoutMs) {
  Debug_CheckPointer(resolver);
  Answer* answer = static_cast<Resolver*>(resolver)->answer.get();
  bool holding = g_holdFixed.load();
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (answer->held && !holding) {
    answer->held = false;
    answer->done = true;
  }
  if (answer->held) g_heldWaits++;
  return answer->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [answer] { return answer->done; });
}

bool proxy_resolver_get_list(void* resolver, char* buffer, int32_t capacity) {
  Debug_CheckPointer(resolver);
  Debug_CheckPointer(buffer);
  Answer* answer = static_cast<Resolver*>(resolver)->answer.get();
  std::lock_guard<std::mutex> lock(answer->mutex);
  return String_CopyLength(buffer, answer->list.c_str(), capacity) == static_cast<int32_t>(answer->list.size());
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

bool ProxyResolver_SetAnswersPerUrl(int32_t mode) {
  g_perUrlOverride.store(mode < 0 ? -1 : (mode != 0 ? 1 : 0));
  std::lock_guard<std::mutex> hold(g_rememberedMutex);
  g_remembered.clear();
  g_asking.clear();
  return true;
}

int32_t ProxyResolver_GetSystemLookupCount() { return g_systemLookups.load(); }
