// Header rules: rule sets read once at start-up on the main thread, then only read on the engine's IO
// thread; a rule's pattern is compiled on its first use there. A failed compile is not kept, so a
// broken pattern is reported once by every response it meets and leaves the header as it was.
#include "browser/regex_header_filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cefloader.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/strw.h"
#include "engine/workflowapp.h"
#include "skin/skinapp.h"

namespace {

// One response-header rule: a pattern and the replacement for the matches, both expanded at
// start-up. The compiled code is filled in lazily under compileLock and, once set, is kept until
// the rule is destroyed.
struct HeaderRule {
  std::string pattern;
  std::string replacement;
  std::mutex compileLock;
  pcre2_code* code = nullptr;  // compiled on first use

  ~HeaderRule() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

// Orders header names without regard to case, so a rule for "Content-Type" is found for a
// "content-type" header, and rules whose names differ only in case share one list.
struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// A set applies only when it has at least one URL pattern and at least one rule, as ReadRuleSet
// enforces. Its rules are grouped by header name in configuration order.
struct RuleSet {
  std::vector<std::string> urlPatterns;
  std::map<std::string, std::vector<std::unique_ptr<HeaderRule>>, CaselessLess> rules;
};

using RuleSets = std::vector<std::unique_ptr<RuleSet>>;

// Guards only the swap and copy of g_rules. A reader takes its own shared_ptr copy, so a set list
// stays alive through a filter call even if Init or Clear replaces it meanwhile.
std::mutex g_rulesLock;
std::shared_ptr<const RuleSets> g_rules;  // in configuration order

std::shared_ptr<const RuleSets> CurrentRules() {
  std::lock_guard<std::mutex> hold(g_rulesLock);
  return g_rules;
}

// The expansion is written into a buffer of kRegexHeaderFilterTextSize bytes. The string returned
// runs to the buffer's first NUL.
std::string Expanded(const char* text) {
  std::vector<char> buffer(kRegexHeaderFilterTextSize);
  WorkflowApp_ExpandString(text, buffer.data(), kRegexHeaderFilterTextSize);
  return buffer.data();
}

std::string DecodedPattern(const char* text) {
  std::vector<char> buffer(kRegexHeaderFilterTextSize);
  StringUtf8_DecodeString(text, buffer.data(), kRegexHeaderFilterTextSize);
  return buffer.data();
}

void AddUrlPattern(RuleSet* set, const char* text) {
  if (text != nullptr && text[0] != 0) set->urlPatterns.push_back(DecodedPattern(text));
}

// A rule missing any of "header", "pattern" or "replacement", or with an empty header name, is
// logged and skipped. The other rules of the set are still read.
void AddRule(RuleSet* set, void* ruleDictionary) {
  const char* header = nullptr;
  const char* pattern = nullptr;
  const char* replacement = nullptr;
  bool complete = Dictionary_GetStringPtrByKey(ruleDictionary, "header", &header) && header != nullptr &&
                  Dictionary_GetStringPtrByKey(ruleDictionary, "pattern", &pattern) && pattern != nullptr &&
                  Dictionary_GetStringPtrByKey(ruleDictionary, "replacement", &replacement) && replacement != nullptr;
  if (!complete || header[0] == 0) {
    Log_Error("Unable to add response header rule (%s) (%s)", header != nullptr ? header : "",
              pattern != nullptr ? pattern : "");
    return;
  }
  auto rule = std::make_unique<HeaderRule>();
  rule->pattern = Expanded(pattern);
  // An empty pattern after expansion becomes "^$", which matches only an empty header value rather
  // than every position of every value.
  if (rule->pattern.empty()) rule->pattern = "^$";
  rule->replacement = Expanded(replacement);
  set->rules[header].push_back(std::move(rule));
}

std::unique_ptr<RuleSet> ReadRuleSet(void* entry) {
  auto set = std::make_unique<RuleSet>();
  const char* url = nullptr;
  // A single "url" and a "urls" list may both be given. Every non-empty one becomes a URL pattern,
  // after the same decoding.
  if (Dictionary_GetStringPtrByKey(entry, "url", &url)) AddUrlPattern(set.get(), url);
  void* urls = nullptr;
  if (Dictionary_GetListByKey(entry, "urls", &urls) && urls != nullptr) {
    Dictionary_EnumerateListString(entry, "urls", set.get(), [](void* user, const char* text) {
      AddUrlPattern(static_cast<RuleSet*>(user), text);
      return true;
    });
  }
  void* rules = nullptr;
  if (Dictionary_GetListByKey(entry, "rules", &rules) && rules != nullptr) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(rules, &item); item != nullptr; Dictionary_ItemGetNext(rules, item, &item)) {
      void* ruleDictionary = nullptr;
      if (Dictionary_ItemGetDictionaryHandle(rules, item, &ruleDictionary) && ruleDictionary != nullptr)
        AddRule(set.get(), ruleDictionary);
    }
  }
  // Returning null drops the whole entry. Example: an entry with "rules" but no "url" or "urls"
  // yields no set, so its hosts also get no cross-origin entries.
  if (set->urlPatterns.empty() || set->rules.empty()) return nullptr;
  return set;
}

// ---- Cross-origin entries ------------------------------------------------------------------------

// "scheme://host[:port]" of a URL.
std::string OriginOf(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::string();
  size_t end = url.find_first_of("/?#", separator + 3);
  return std::string(url.substr(0, end));
}

const std::string& ContentOrigin() {
  // The static local is computed on the first call, so a content URL set after that is not seen.
  static const std::string origin = OriginOf(SkinApp_GetContentUrl());  // fixed for the process
  return origin;
}

bool AddCrossOriginEntry(const std::string& sourceOrigin, const char* scheme, const std::string& host,
                         bool allowSubdomains) {
  cef_string_t source{}, protocol{}, domain{};
  CEFString_Set(&source, sourceOrigin.c_str());
  CEFString_Set(&protocol, scheme);
  CEFString_Set(&domain, host.c_str());
  // The engine takes the strings as cef_string_t, so each one is converted and then cleared
  // whether the add succeeded or not.
  bool added = CEF().cef_add_cross_origin_whitelist_entry(&source, &protocol, &domain, allowSubdomains) != 0;
  CEFString_Clear(&source);
  CEFString_Clear(&protocol);
  CEFString_Clear(&domain);
  return added;
}

// From the content URL's origin and, when one is set, the development server's. An empty host is
// refused: with subdomains allowed the engine would read it as every host there is.
bool AddCrossOriginWhitelistEntry(bool https, const std::string& host, bool allowSubdomains) {
  if (host.empty()) return false;
  const char* scheme = https ? "https" : "http";
  bool added = AddCrossOriginEntry(ContentOrigin(), scheme, host, allowSubdomains);
  std::string devServer = OriginOf(SkinApp_GetDevServer());
  // The add call comes first, so it runs even when the content-origin entry failed. The result is
  // true only if both succeeded.
  if (!devServer.empty()) added = AddCrossOriginEntry(devServer, scheme, host, allowSubdomains) && added;
  return added;
}

std::u16string Utf16(const std::string& text) {
  std::u16string units(text.size() + 1, u'\0');
  int32_t count = StringUtf8_CopyToUtf16(units.data(), text.c_str(), static_cast<int32_t>(units.size()));
  units.resize(static_cast<size_t>(count));
  return units;
}

void AddCrossOriginEntriesOf(const std::string& pattern) {
  size_t separator = pattern.find("://");
  // A scheme counts only when "://" comes within the first six characters, enough for "https" or
  // "*". Otherwise the pattern is taken as a bare host and both http and https are tried.
  bool hasScheme = separator != std::string::npos && separator <= 5;
  bool toHttp = true, toHttps = true;
  size_t hostStart = 0;
  if (hasScheme) {
    std::string schemePattern = pattern.substr(0, separator);
    toHttps = String_CompareWildcardWithoutCase("https", schemePattern.c_str());
    toHttp = String_CompareWildcardWithoutCase("http", schemePattern.c_str());
    hostStart = separator + 3;
  }
  size_t hostEnd = pattern.find_first_of(":/\\?#", hostStart);
  std::string host = pattern.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  bool allowSubdomains = false;
  size_t stars = host.find_first_not_of('*');
  // Leading stars are removed even without a following dot. "*a.test" becomes "a.test" with
  // subdomains not allowed, while "*" alone leaves an empty host, which
  // AddCrossOriginWhitelistEntry refuses.
  host.erase(0, stars == std::string::npos ? host.size() : stars);
  if (stars != 0 && !host.empty() && host[0] == '.') {
    host.erase(0, 1);
    allowSubdomains = true;
  }
  std::u16string patternText = Utf16(pattern), hostText = Utf16(host);
  for (bool https : {false, true}) {
    if (!(https ? toHttps : toHttp)) continue;
    if (AddCrossOriginWhitelistEntry(https, host, allowSubdomains)) {
      Log_Debug("Added host to cross-origin whitelist (%!s) (T:%!s)", patternText.c_str(), hostText.c_str());
    } else if (host.find('*') != std::string::npos) {
      Log_Info("Unable to add host to cross-origin whitelist (%!s) (T:%!s)", patternText.c_str(), hostText.c_str());
    } else {
      Log_Error("Unable to add host to cross-origin whitelist (%!s) (T:%!s)", patternText.c_str(), hostText.c_str());
    }
  }
}

// ---- Substitution ------------------------------------------------------------------------------

bool Compile(HeaderRule* rule) {
  std::lock_guard<std::mutex> hold(rule->compileLock);
  // Another thread may have compiled the rule while this one waited for the lock. A failed compile
  // leaves code null, so the next caller tries again.
  if (rule->code != nullptr) return true;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  rule->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule->pattern.c_str()), PCRE2_ZERO_TERMINATED,
                             PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
  if (rule->code != nullptr) return true;
  Log_Error("Failed to compile regex pattern in response header rule (%s) [%d:%d]", rule->pattern.c_str(), errorCode,
            static_cast<int32_t>(errorOffset));
  return false;
}

// The rule applied to value: true when value was replaced.
bool Substitute(HeaderRule* rule, std::string* value) {
  std::vector<char> output(kRegexHeaderFilterTextSize);
  PCRE2_SIZE outputLength = output.size();
  // A global substitution written to a buffer of kRegexHeaderFilterTextSize bytes. A result that
  // does not fit makes PCRE2 return a negative code, which leaves the value unchanged.
  int result = pcre2_substitute(rule->code, reinterpret_cast<PCRE2_SPTR>(value->data()), value->size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(rule->replacement.c_str()), PCRE2_ZERO_TERMINATED,
                                reinterpret_cast<PCRE2_UCHAR*>(output.data()), &outputLength);
  if (result < 0) {
    Log_Debug("Regex substitution failed in response header rule (%s) [%d]", rule->pattern.c_str(), result);
    return false;
  }
  // Zero means the pattern matched nowhere, so the value stays as it was.
  if (result == 0) return false;
  std::string_view replaced(output.data(), outputLength);
  // The three-character view includes the NUL. A replacement producing CR, LF or NUL is rejected
  // as a whole, keeping the previous value.
  if (replaced.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    Log_Error("Refused response header rule result with a line break or NUL (%s)", rule->pattern.c_str());
    return false;
  }
  value->assign(replaced);
  return true;
}

std::string MultimapText(cef_string_multimap_t map, size_t index, bool key) {
  cef_string_t text{};
  if (key) CEF().cef_string_multimap_key(map, index, &text);
  else CEF().cef_string_multimap_value(map, index, &text);
  std::string utf8 = CEFString_ToUtf8(&text);
  CEFString_Clear(&text);
  return utf8;
}

}  // namespace

bool RegexHeaderFilter_Init(void* list) {
  // The new list is built and its cross-origin entries are added before it is published, so no
  // reader ever sees a partly read list.
  auto sets = std::make_shared<RuleSets>();
  if (list != nullptr) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
      void* entry = nullptr;
      if (!Dictionary_ItemGetDictionaryHandle(list, item, &entry) || entry == nullptr) continue;
      std::unique_ptr<RuleSet> set = ReadRuleSet(entry);
      if (set != nullptr) sets->push_back(std::move(set));
    }
  }
  // A URL pattern shared by several sets adds its cross-origin entries only once.
  std::set<std::string> distinct;
  for (const auto& set : *sets) {
    for (const std::string& pattern : set->urlPatterns) {
      if (distinct.insert(pattern).second) AddCrossOriginEntriesOf(pattern);
    }
  }
  std::lock_guard<std::mutex> hold(g_rulesLock);
  g_rules = std::move(sets);
  return true;
}

bool RegexHeaderFilter_Clear() {
  std::lock_guard<std::mutex> hold(g_rulesLock);
  g_rules.reset();
  return true;
}

bool RegexHeaderFilter_ShouldFilter(const char* url) {
  Debug_CheckPointer(url);
  std::shared_ptr<const RuleSets> sets = CurrentRules();
  if (sets == nullptr) return false;
  for (const auto& set : *sets) {
    for (const std::string& pattern : set->urlPatterns) {
      if (String_CompareWildcardWithoutCase(url, pattern.c_str())) return true;
    }
  }
  return false;
}

cef_string_multimap_t RegexHeaderFilter_Filter(const char* url, cef_string_multimap_t headers) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(headers);
  std::shared_ptr<const RuleSets> sets = CurrentRules();
  if (sets == nullptr) return nullptr;
  // Each set whose URL patterns match is listed once, in configuration order, because the break
  // stops at its first match.
  std::vector<const RuleSet*> matching;
  for (const auto& set : *sets) {
    for (const std::string& pattern : set->urlPatterns) {
      if (String_CompareWildcardWithoutCase(url, pattern.c_str())) {
        matching.push_back(set.get());
        break;
      }
    }
  }
  if (matching.empty()) return nullptr;
  size_t count = CEF().cef_string_multimap_size(headers);
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(count);
  // A rule that failed to compile is skipped for the rest of this response's headers, so it is
  // logged once per response rather than once per header.
  std::set<const HeaderRule*> failedThisRequest;
  bool changed = false;
  for (size_t index = 0; index < count; ++index) {
    std::string name = MultimapText(headers, index, true);
    std::string value = MultimapText(headers, index, false);
    std::string original = value;
    // Every matching rule for the header runs in turn, and each one works on the result of the one
    // before. Example: rules "a"→"b" then "b"→"c" turn "a" into "c".
    for (const RuleSet* set : matching) {
      auto found = set->rules.find(name);
      if (found == set->rules.end()) continue;
      for (const std::unique_ptr<HeaderRule>& rule : found->second) {
        if (failedThisRequest.count(rule.get()) != 0) continue;
        if (!Compile(rule.get())) {
          failedThisRequest.insert(rule.get());
          continue;
        }
        Substitute(rule.get(), &value);
      }
    }
    changed = changed || value != original;
    result.emplace_back(std::move(name), std::move(value));
  }
  // Null tells the caller to keep the original map. Once anything changed, every header is copied
  // into a new map.
  if (!changed) return nullptr;
  cef_string_multimap_t filtered = CEF().cef_string_multimap_alloc();
  for (const auto& [name, value] : result) {
    // Any header whose value is empty is left out of the new map, whether it was emptied by a rule
    // or arrived empty.
    if (value.empty()) continue;
    cef_string_t key{}, text{};
    CEFString_Set(&key, name.c_str());
    CEFString_Set(&text, value.c_str());
    CEF().cef_string_multimap_append(filtered, &key, &text);
    CEFString_Clear(&key);
    CEFString_Clear(&text);
  }
  return filtered;
}
