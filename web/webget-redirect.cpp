// URL redirect rules: named PCRE2 patterns with replacements that rewrite every transfer and
// browser resource URL, and the macros expanded around them, announced when they change.
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "web/url.h"
#include "web/webget-internal.h"
#include "web/webget.h"

// Keeps an ordered list of compiled PCRE2 rules and a macro dictionary, both guarded by the
// policy's redirect lock, and rewrites URLs through them. The string tables turn comma-separated
// option names into the bit words that WebGet_RedirectAdd compiles into a rule. WebGet_Redirect
// can expand macros in the URL first, then substitutes each rule whose resource flag matches the
// call's, in list order, with each rule seeing the previous rule's output. With expansion on, it
// expands once more afterwards, and {Url} then gives the URL as it came in. Adding or raising
// macros fires a RedirectChanged notification carrying macro pairs; removing a macro or clearing
// the list fires none.
const WebGetOptionString WebGet_RedirectFlagsStringTable[kWebGetRedirectFlagsCount] = {
    {"", 0},
    {"Expand", kWebGetRedirectExpand},
    {"Resource", kWebGetRedirectResource},
};

// Names are matched ignoring case, so a list such as "caseless, dotall" selects PCRE2_CASELESS |
// PCRE2_DOTALL; each row carries the PCRE2 compile option of that name.
const WebGetOptionString WebGet_RedirectCompileOptionsStringTable[kWebGetRedirectCompileOptionsCount] = {
    {"AllowEmptyClass", PCRE2_ALLOW_EMPTY_CLASS},
    {"AltBSUX", PCRE2_ALT_BSUX},
    {"AltCircumflex", PCRE2_ALT_CIRCUMFLEX},
    {"AltVerbNames", PCRE2_ALT_VERBNAMES},
    {"Anchored", PCRE2_ANCHORED},
    {"Caseless", PCRE2_CASELESS},
    {"DollarEndOnly", PCRE2_DOLLAR_ENDONLY},
    {"DotAll", PCRE2_DOTALL},
    {"DupNames", PCRE2_DUPNAMES},
    {"EndAnchored", PCRE2_ENDANCHORED},
    {"Extended", PCRE2_EXTENDED},
    {"FirstLine", PCRE2_FIRSTLINE},
    {"Literal", PCRE2_LITERAL},
    {"MatchUnsetBackRef", PCRE2_MATCH_UNSET_BACKREF},
    {"MultiLine", PCRE2_MULTILINE},
    {"NeverBackslashC", PCRE2_NEVER_BACKSLASH_C},
    {"NoAutoCapture", PCRE2_NO_AUTO_CAPTURE},
    {"NoAutoPossess", PCRE2_NO_AUTO_POSSESS},
    {"NoDotStarAnchor", PCRE2_NO_DOTSTAR_ANCHOR},
    {"NoStartOptimize", PCRE2_NO_START_OPTIMIZE},
    {"Ungreedy", PCRE2_UNGREEDY},
};

// "DupNames" keeps the compile option's bit; WebGet_RedirectAdd moves it to the compile options.
const WebGetOptionString WebGet_RedirectSubstituteOptionsStringTable[kWebGetRedirectSubstituteOptionsCount] = {
    {"Anchored", PCRE2_ANCHORED},
    {"DupNames", PCRE2_DUPNAMES},
    {"EndAnchored", PCRE2_ENDANCHORED},
    {"NotBol", PCRE2_NOTBOL},
    {"NotEol", PCRE2_NOTEOL},
    {"NotEmpty", PCRE2_NOTEMPTY},
    {"NotEmptyAtStart", PCRE2_NOTEMPTY_ATSTART},
    {"Extended", PCRE2_SUBSTITUTE_EXTENDED},
    {"Global", PCRE2_SUBSTITUTE_GLOBAL},
    {"Literal", PCRE2_SUBSTITUTE_LITERAL},
    {"ReplacementOnly", PCRE2_SUBSTITUTE_REPLACEMENT_ONLY},
    {"UnknownUnset", PCRE2_SUBSTITUTE_UNKNOWN_UNSET},
    {"UnsetEmpty", PCRE2_SUBSTITUTE_UNSET_EMPTY},
};

namespace {

// Rewritten URLs pass through a buffer of this size; longer results fail the substitution.
constexpr int32_t kRedirectBufferSize = 8192;
// Members of option lists are read up to this many bytes.
constexpr size_t kOptionNameSize = 320;
// PCRE2's own meaning of this bit among match options is DFA restart, which pcre2_substitute refuses
// ("bad option value"). A rule asking for duplicate names as a substitute option means the compile
// option: names may repeat in the pattern, and the substitution then uses the one that matched.
constexpr uint32_t kSubstituteDupNames = PCRE2_DUPNAMES;

using webget::Redirect;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the list at commas, trims spaces and tabs from each member and ORs in the value of every
// table row whose name equals it ignoring case. Unknown names add nothing, and an empty list gives
// 0. Example: " Global ,Literal" yields PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL.
uint32_t OptionsFromList(const char* list, const WebGetOptionString* table, int32_t count) {
  Debug_CheckPointer(list);
  uint32_t bits = 0;
  std::string_view rest(list);
  while (true) {
    // With no comma left, find gives npos and substr takes the whole remainder as the last member.
    size_t comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    while (!member.empty() && IsBlank(member.front())) member.remove_prefix(1);
    while (!member.empty() && IsBlank(member.back())) member.remove_suffix(1);
    // A member longer than 319 bytes is cut to that length before comparing, so it can only match
    // a row whose name is that prefix.
    std::string name(member.substr(0, kOptionNameSize - 1));
    // The scan does not stop at the first match: a table holding one name twice ORs in both
    // values.
    for (const WebGetOptionString* row = table; row != table + count; ++row) {
      if (String_CompareWithoutCase(row->name, name.c_str())) bits |= row->value;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return bits;
}

// The rule of that name (ignoring case), or the list's end.
std::vector<std::unique_ptr<Redirect>>::iterator FindRedirect(webget::WebGet* self, const char* name) {
  // A linear scan ignoring case; because WebGet_RedirectAdd reuses a rule whose name matches, at
  // most one rule can match.
  return std::find_if(self->redirects.begin(), self->redirects.end(), [name](const std::unique_ptr<Redirect>& rule) {
    return String_CompareWithoutCase(rule->name.c_str(), name);
  });
}

// What the policy's expansion knows besides the default keys; originalUrl is set only while the
// second pass of WebGet_Redirect runs.
struct ExpandContext {
  webget::WebGet* self;
  const char* originalUrl;
};

// Answers "Url" only during the second pass, then "SystemAgent" from the policy, then any macro.
// Returning false leaves the key to String_Expand's own handling. With no policy object only "Url"
// could answer, and WebGet_ExpandString never sets it.
bool ExpandPolicyKey(void* user, const char* name, const char* /*argument*/, char* output, int32_t size) {
  auto* context = static_cast<ExpandContext*>(user);
  if (context->originalUrl != nullptr && String_CompareWithoutCase(name, "Url")) {
    String_CopyLength(output, context->originalUrl, size);
    return true;
  }
  if (context->self == nullptr) return false;
  if (String_CompareWithoutCase(name, "SystemAgent")) {
    String_CopyLength(output, context->self->systemAgent, size);
    return true;
  }
  // Macros are read under the redirect lock. The expansions in WebGet_Redirect run before and
  // after ApplyRules, never while it holds the lock.
  core::ScopedCriticalSection hold(context->self->redirectLock.handle);
  const char* value = nullptr;
  if (!Dictionary_GetStringPtrByKey(context->self->macros, name, &value) || value == nullptr) return false;
  String_CopyLength(output, value, size);
  return true;
}

// Returns String_Expand's result and rewrites text in place within capacity bytes.
bool ExpandInPlace(webget::WebGet* self, char* text, int32_t capacity, const char* originalUrl) {
  ExpandContext context{self, originalUrl};
  return String_Expand(text, capacity, &context, ExpandPolicyKey);
}

// Substitutes every applicable rule into the URL, in list order; true when one rewrote it.
bool ApplyRules(webget::WebGet* self, uint32_t flags, char* url, int32_t capacity) {
  bool rewritten = false;
  auto output = std::make_unique<PCRE2_UCHAR[]>(kRedirectBufferSize);  // zeroed
  // Held for the whole loop, so rules cannot be added, replaced or removed while a URL is
  // half-rewritten.
  core::ScopedCriticalSection hold(self->redirectLock.handle);
  for (const std::unique_ptr<Redirect>& rule : self->redirects) {
    // Resource rules apply only to calls passing kWebGetRedirectResource, and other rules only to
    // calls without it.
    if ((rule->flags & kWebGetRedirectResource) != (flags & kWebGetRedirectResource)) continue;
    // In and out: on entry the room pcre2_substitute may use, on return the result's length.
    // Capacity 100 gives 99 units, so the result and its terminator fit back into url; capacity
    // 20000 is capped at 8191 by the buffer.
    PCRE2_SIZE outputLength = static_cast<PCRE2_SIZE>(std::min(capacity - 1, kRedirectBufferSize - 1));
    int result = pcre2_substitute(rule->pattern.get(), reinterpret_cast<PCRE2_SPTR>(url), PCRE2_ZERO_TERMINATED, 0,
                                  rule->substituteOptions, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(rule->replacement.c_str()), PCRE2_ZERO_TERMINATED,
                                  output.get(), &outputLength);
    // Errors include a result too long for the room given. The URL then stays as the previous rule
    // left it, and later rules still run on it.
    if (result < 0) {
      Log_Warning("Regex substitution failed (%s) (%d)", rule->name.c_str(), result);
      continue;
    }
    // Zero substitutions means the pattern did not match, so the URL is left alone.
    if (result == 0) continue;
    const char* text = reinterpret_cast<const char*>(output.get());
    if (self->verbose) {
      Log_Debug("Regex substitution %s to %s", String_ScrubbedUrls(url).c_str(), String_ScrubbedUrls(text).c_str());
    }
    // Writing back into url chains the rules: the next rule matches against this output, not the
    // caller's URL.
    String_CopyLength(url, text, capacity);
    rewritten = true;
  }
  return rewritten;
}

// Wraps the given pairs under a "macros" key and fires them as WebGet RedirectChanged. The pairs
// are merged into a new dictionary, so the caller keeps and releases its own. Queued firing goes
// through FireAfterDelay with no delay; otherwise handlers run before this returns.
void FireMacros(void* macros, bool queued) {
  void* info = nullptr;
  Dictionary_Create(&info);
  void* item = nullptr;
  void* payload = nullptr;
  Dictionary_EnsureDictionary(info, "macros", &item, &payload);
  Dictionary_Merge(payload, macros, kDictionaryMergeOverwrite);
  if (queued) {
    NotificationCenter_FireAfterDelay("WebGet", "RedirectChanged", nullptr, 0, info);
  } else {
    NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, info);
  }
  Dictionary_Release(&info);
}

}  // namespace

uint32_t WebGet_RedirectFlagsFromStringList(const char* list) {
  return OptionsFromList(list, WebGet_RedirectFlagsStringTable, kWebGetRedirectFlagsCount);
}

uint32_t WebGet_RedirectCompileOptionsFromStringList(const char* list) {
  return OptionsFromList(list, WebGet_RedirectCompileOptionsStringTable, kWebGetRedirectCompileOptionsCount);
}

// A "DupNames" member sets PCRE2_DUPNAMES here; WebGet_RedirectAdd later moves that bit into the
// compile options.
uint32_t WebGet_RedirectSubstituteOptionsFromStringList(const char* list) {
  return OptionsFromList(list, WebGet_RedirectSubstituteOptionsStringTable, kWebGetRedirectSubstituteOptionsCount);
}

// Compiles the pattern and stores it under the name. A rule whose name matches ignoring case is
// replaced where it stands, keeping its place in the order; a new name is appended, so it runs
// after every existing rule. Fails with no change when there is no policy object, an option word
// is out of range, the existing rule is immutable, or compilation fails.
bool WebGet_RedirectAdd(const char* name, uint32_t flags, bool isMutable, const char* pattern, const char* replacement,
                        int64_t compileOptions, int64_t substituteOptions) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(pattern);
  Debug_CheckPointer(replacement);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  // Script callers pass 32-bit option words widened with their sign; a negative one is no option set.
  if (compileOptions < 0 || compileOptions > UINT32_MAX || substituteOptions < 0 || substituteOptions > UINT32_MAX) {
    Log_Warning("Redirect options out of range (%s) (%lld) (%lld)", name, static_cast<long long>(compileOptions),
                static_cast<long long>(substituteOptions));
    return false;
  }
  auto compileBits = static_cast<uint32_t>(compileOptions);
  auto substituteBits = static_cast<uint32_t>(substituteOptions);
  // Example: substitute options PCRE2_SUBSTITUTE_GLOBAL | PCRE2_DUPNAMES become
  // PCRE2_SUBSTITUTE_GLOBAL, and PCRE2_DUPNAMES is added to the compile bits.
  if ((substituteBits & kSubstituteDupNames) != 0) {
    compileBits |= PCRE2_DUPNAMES;
    substituteBits &= ~kSubstituteDupNames;
  }
  // The lock stays held from the lookup through the store, so the immutability check and the
  // replacement cannot be split by another thread.
  CriticalSection_Lock(self->redirectLock.handle);
  auto existing = FindRedirect(self, name);
  if (existing != self->redirects.end() && !(*existing)->isMutable) {
    CriticalSection_Unlock(self->redirectLock.handle);
    Log_Warning("Attempted to overwrite immutable redirect (%s)", name);
    return false;
  }
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, compileBits,
                                       &errorCode, &errorOffset, nullptr);
  // A pattern that fails to compile leaves any existing rule of that name untouched.
  if (compiled == nullptr) {
    CriticalSection_Unlock(self->redirectLock.handle);
    Log_Warning("Failed to compile regex redirect (%s:%d) (%d)", name, static_cast<int32_t>(errorOffset), errorCode);
    return false;
  }
  Redirect* rule = nullptr;
  if (existing != self->redirects.end()) {
    rule = existing->get();
  } else {
    self->redirects.push_back(std::make_unique<Redirect>());
    rule = self->redirects.back().get();
  }
  // reset frees the previous compiled pattern through PatternFree. The name is stored again, so
  // its case follows the latest call.
  rule->pattern.reset(compiled);
  rule->name = name;
  rule->replacement = replacement;
  rule->flags = flags;
  rule->substituteOptions = substituteBits;
  rule->isMutable = isMutable;
  CriticalSection_Unlock(self->redirectLock.handle);
  return true;
}

// Each key names a rule and each value must be a dictionary with string "pattern" and
// "replacement"; entries that fail this are skipped. Returns false only for an empty dictionary,
// even when every entry is skipped or refused.
bool WebGet_RedirectAddFromDictionary(void* dictionary) {
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary, &count);
  if (count == 0) return false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* name = nullptr;
    void* rule = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &name);
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &rule);
    if (name == nullptr || rule == nullptr) continue;
    DictionaryType patternType = kDictionaryTypeUnknown;
    DictionaryType replacementType = kDictionaryTypeUnknown;
    Dictionary_GetTypeByKey(rule, "pattern", &patternType);
    Dictionary_GetTypeByKey(rule, "replacement", &replacementType);
    if (patternType != kDictionaryTypeString || replacementType != kDictionaryTypeString) continue;
    const char* pattern = nullptr;
    const char* replacement = nullptr;
    Dictionary_GetStringPtrByKey(rule, "pattern", &pattern);
    Dictionary_GetStringPtrByKey(rule, "replacement", &replacement);
    // Starts false, so a rule without a "mutable" entry is added as immutable.
    bool isMutable = false;
    Dictionary_GetBooleanByKey(rule, "mutable", &isMutable);
    const char* flags = "";
    const char* compileOptions = "";
    const char* substituteOptions = "";
    Dictionary_GetStringPtrByKey(rule, "flags", &flags);
    Dictionary_GetStringPtrByKey(rule, "compileOptions", &compileOptions);
    Dictionary_GetStringPtrByKey(rule, "substituteOptions", &substituteOptions);
    // Option strings go through the string tables, so unknown option names are ignored rather than
    // refused. Only successful adds are logged.
    if (WebGet_RedirectAdd(name, WebGet_RedirectFlagsFromStringList(flags != nullptr ? flags : ""), isMutable,
                           pattern != nullptr ? pattern : "", replacement != nullptr ? replacement : "",
                           WebGet_RedirectCompileOptionsFromStringList(compileOptions != nullptr ? compileOptions : ""),
                           WebGet_RedirectSubstituteOptionsFromStringList(
                               substituteOptions != nullptr ? substituteOptions : ""))) {
      Log_Info("Add webget redirect (%s)", name);
    }
  }
  return true;
}

// Returns false both when no rule has the name and when the rule is immutable; only the latter is
// logged, after the lock is released.
bool WebGet_RedirectRemove(const char* name) {
  Debug_CheckPointer(name);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  bool immutable = false;
  {
    core::ScopedCriticalSection hold(self->redirectLock.handle);
    auto found = FindRedirect(self, name);
    if (found == self->redirects.end()) return false;
    immutable = !(*found)->isMutable;
    if (!immutable) self->redirects.erase(found);
  }
  if (immutable) Log_Warning("Attempted to remove immutable redirect (%s)", name);
  return !immutable;
}

// Unlike WebGet_RedirectRemove, this drops immutable rules too, and every macro. WebGet_Remove
// depends on it running while the instance is still set.
bool WebGet_RedirectClearAll() {
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  core::ScopedCriticalSection hold(self->redirectLock.handle);
  self->redirects.clear();
  Dictionary_Reset(self->macros);
  return true;
}

bool WebGet_RedirectAddMacro(const char* name, const char* value) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  bool stored = false;
  {
    core::ScopedCriticalSection hold(self->redirectLock.handle);
    // The result is whatever the dictionary reports for the set; with duplicate keys off, a name
    // already present gets the new value.
    stored = Dictionary_SetStringByKey(self->macros, name, value);
  }
  // The notification carries only this one pair and is queued, so it goes out after the lock is
  // released.
  void* changed = nullptr;
  Dictionary_Create(&changed);
  Dictionary_SetStringByKey(changed, name, value);
  FireMacros(changed, true);
  Dictionary_Release(&changed);
  return stored;
}

bool WebGet_RedirectAddMacrosFromDictionary(void* dictionary) {
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary, &count);
  if (count == 0) return false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* name = nullptr;
    const char* value = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &name);
    // Entries whose value is not a string are skipped. Each stored macro fires its own
    // notification.
    if (name == nullptr || !Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString)) continue;
    Dictionary_ItemGetStringPtr(dictionary, item, &value);
    if (value != nullptr) WebGet_RedirectAddMacro(name, value);
  }
  return true;
}

bool WebGet_RedirectRemoveMacro(const char* name) {
  Debug_CheckPointer(name);
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  core::ScopedCriticalSection hold(self->redirectLock.handle);
  return Dictionary_RemoveByKey(self->macros, name);
}

// Copies every macro under the lock and fires the copy synchronously afterwards, so handlers never
// run with the redirect lock held.
bool WebGet_RaiseRedirectMacros() {
  webget::WebGet* self = webget::Instance();
  if (self == nullptr) return false;
  void* macros = nullptr;
  Dictionary_Create(&macros);
  {
    core::ScopedCriticalSection hold(self->redirectLock.handle);
    Dictionary_Merge(macros, self->macros, kDictionaryMergeOverwrite);
  }
  FireMacros(macros, false);
  Dictionary_Release(&macros);
  return true;
}

// Returns whether a rule rewrote the URL; macro expansion alone does not count. The capacity must
// be at least 2, which leaves room for one character and the terminator.
bool WebGet_Redirect(uint32_t flags, char* url, int32_t capacity) {
  Debug_CheckPointer(url);
  webget::WebGet* self = webget::Instance();
  if (capacity < 2 || self == nullptr) return false;
  // The original is taken before any expansion and cut to the same limit ApplyRules uses: capacity
  // 100 keeps at most 99 bytes.
  std::string original(url, strnlen(url, std::min(capacity, kRedirectBufferSize) - 1));
  bool expand = (flags & kWebGetRedirectExpand) != 0;
  if (expand) ExpandInPlace(self, url, capacity, nullptr);
  bool rewritten = ApplyRules(self, flags, url, capacity);
  // The second pass expands macros that rules put into the URL, with {Url} giving the
  // pre-expansion original saved above.
  if (expand) ExpandInPlace(self, url, capacity, original.c_str());
  return rewritten;
}

bool WebGet_RedirectInterop(uint32_t flags, const char* url, char* buffer, int32_t capacity) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(buffer);
  // The URL is copied into the caller's buffer, truncated to capacity, and rewritten there; the
  // input string itself is not changed.
  String_CopyLength(buffer, url, capacity);
  return WebGet_Redirect(flags, buffer, capacity);
}

bool WebGet_ExpandString(const char* text, char* buffer, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  // Detects truncation: the copy must have taken every byte of text.
  bool whole = String_CopyLength(buffer, text, capacity) == static_cast<int32_t>(strlen(text));
  // Works without a policy object, since ExpandPolicyKey then leaves every key to the defaults. A
  // truncated copy fails even when expansion succeeds.
  return ExpandInPlace(webget::Instance(), buffer, capacity, nullptr) && whole;
}
