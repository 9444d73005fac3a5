// Response-header rules of proxied page loads: for the URLs a rule set covers, the values of named
// response headers are rewritten with PCRE2 substitutions ("cef.responseHeaders"), and the hosts
// the rule sets name are opened to cross-origin requests from the skin's pages.
//
// A rule only ever rewrites the value of a header that the response already has, under the name
// the rule gives: a result holding CR, LF or NUL is refused, so no rule can slip a header line of
// its own (a cross-origin grant, say) into the response.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"

constexpr int32_t kRegexHeaderFilterTextSize = 8192;  // a pattern, a replacement, a URL, a value

// Replaces every rule set with those of the list (none when it is null) and adds the cross-origin
// entries of their URL patterns. Main thread, at start-up.
bool RegexHeaderFilter_Init(void* list);
// Drops every rule set (shut-down).
bool RegexHeaderFilter_Clear();
// True when a URL pattern of some rule set matches the whole URL (without regard to case).
bool RegexHeaderFilter_ShouldFilter(const char* url);
// The headers with the rules for the URL applied: a new map that the caller frees
// (cef_string_multimap_free), or null when no header changed.
cef_string_multimap_t RegexHeaderFilter_Filter(const char* url, cef_string_multimap_t headers);
