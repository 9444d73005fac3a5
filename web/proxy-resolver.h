// The system's proxies for a URL, found off the calling thread (the lookup can block on
// auto-configuration): a comma-separated list of proxy URLs, "direct://" for no proxy.
#pragma once

#include <cstdint>

bool proxy_resolver_create(void** resolver);
bool proxy_resolver_delete(void** resolver);
// Starts the lookup for the URL.
bool proxy_resolver_get_proxies_for_url(void* resolver, const char* url);
// True once the lookup has finished; waits up to timeoutMs (0: a poll).
bool proxy_resolver_wait(void* resolver, int32_t timeoutMs);
// The list found (empty before the lookup finishes).
bool proxy_resolver_get_list(void* resolver, char* buffer, int32_t capacity);

// For tests: every later lookup answers this list at once (null: the system's answer again).
bool ProxyResolver_SetFixedList(const char* list);
// For tests: while held, lookups started under the fixed list do not finish (a discovery that
// takes its time); they finish at their next wait after the hold is lifted.
bool ProxyResolver_HoldFixedList(bool hold);
// Waits answered "not yet" because of the hold since it was last set.
int32_t ProxyResolver_GetHeldWaitCount();
// For tests: 1 takes the configuration as one that may answer per URL (a proxy auto-configuration
// script), 0 as one that answers per origin, -1 decides from libproxy again; remembered answers
// are forgotten.
bool ProxyResolver_SetAnswersPerUrl(int32_t mode);
// Lookups that asked libproxy itself since the process started.
int32_t ProxyResolver_GetSystemLookupCount();
