// Localisation: the process's locale dictionary (one member per locale, filled once on first
// use), the language and country with their overrides, and the localising message box.
#include "skin/l10n.h"

#include <array>
#include <cctype>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// The last two steps of every lookup chain, tried after the user's language-COUNTRY and language
// alone.
constexpr const char kFallbackLocales[2][6] = {"en-US", "en"};

// A system value read from the platform, cached for a few seconds.
struct SystemValue {
  // The last value read. It is emptied when a read fails, so a failed read yields "" and not an
  // earlier value.
  char text[kL10NSystemValueSize] = "";
  time_t readAfter = 0;  // wall-clock seconds; 0: never read
  bool readOk = false;
};

// All localisation state of the process, behind one lock. The lock is recursive because
// L10N_LocalizeString holds it while calling L10N_GetLanguage and L10N_GetCountry, which take it
// again.
struct L10NState {
  std::recursive_mutex lock;
  void* locales = nullptr;  // the locale dictionary; null before L10N_Init
  char languageOverride[kL10NLanguageSize] = "";
  char countryOverride[kL10NCountrySize] = "";
  SystemValue systemLanguage;
  SystemValue systemCountry;
  // The document loader. L10N_Init installs L10N_FileLoadCallback, L10N_SetLoadCallback replaces
  // it, and L10N_Remove resets it.
  CallbackBase loadCallback = {};
};

L10NState& State() {
  static L10NState state;
  return state;
}

// An override that is set wins and counts as success without touching the platform. Otherwise the
// system value is read at most once per kL10NSystemRereadSeconds. With the 5-second period, a read
// at second 100 sets readAfter to 105: calls at 101 to 104 reuse the cached text and its success
// flag, and the call at 105 reads again. The caller holds the state lock.
bool GetValue(const char* override, SystemValue* system, bool (*read)(char*, int32_t), char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (override[0] != 0) {
    String_CopyLength(out, override, size);
    return true;
  }
  time_t now = time(nullptr);
  if (system->readAfter == 0 || now >= system->readAfter) {
    system->readOk = read(system->text, sizeof(system->text));
    if (!system->readOk) system->text[0] = 0;
    system->readAfter = now + kL10NSystemRereadSeconds;
  }
  String_CopyLength(out, system->text, size);
  return system->readOk;
}

// Splits "ll-CC" at the first '-' into its two halves.
void SplitLocale(std::string_view text, std::string* language, std::string* country, bool* hasCountry) {
  // Splits at the first dash only: "pt-BR" gives "pt" and "BR", "zh-Hant-TW" gives "zh" and
  // "Hant-TW", "de" gives "de" with no country, and "-AT" gives an empty language.
  size_t dash = text.find('-');
  *hasCountry = dash != std::string_view::npos;
  *language = std::string(text.substr(0, dash));
  *country = *hasCountry ? std::string(text.substr(dash + 1)) : std::string();
}

// Locale names become document names: only letters, digits, '-' and '_' may reach the loader.
bool IsPlainLocaleName(std::string_view name) {
  // A name such as "../x" is refused by its '.' and '/'.
  if (name.empty()) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Tries "locale/<locale>.yaml" first, and "locale/<locale>.json" only when the loader returns
// false for the YAML name. The loader merges into the locale's member. A refused name or a missing
// loader leaves the member empty, with only a log line.
void LoadDocument(L10NState& state, const std::string& locale, void* member) {
  if (!IsPlainLocaleName(locale)) {
    Log_Debug("Locale name not loaded (%s)", locale.c_str());
    return;
  }
  void* user = nullptr;
  L10NLoadCallback load = nullptr;
  if (!CallbackBase_Get(&state.loadCallback, &user, &load)) {
    Log_Error("No locale loader installed (%s)", locale.c_str());
    return;
  }
  std::string name = "locale/" + locale + ".yaml";
  if (load(user, name.c_str(), member)) return;
  name = "locale/" + locale + ".json";
  load(user, name.c_str(), member);
}

// The locale's member, created and loaded the first time the locale is asked for; never loaded
// again, even when no document was found.
void* EnsureLocale(L10NState& state, const std::string& locale) {
  void* member = nullptr;
  // A member that is already present is returned as it is. This is why a locale whose load found
  // nothing is not loaded again.
  if (Dictionary_GetDictionaryByKey(state.locales, locale.c_str(), &member) && member != nullptr) return member;
  void* item = nullptr;
  // The member is created before the load, so it exists afterwards even when no document was
  // found.
  Dictionary_EnsureDictionary(state.locales, locale.c_str(), &item, &member);
  LoadDocument(state, locale, member);
  return member;
}

// Null when the locale has no member or its member has no string for the key. The pointer refers
// into the dictionary.
const char* FindTranslation(void* localeDictionary, const char* locale, const char* key) {
  void* member = nullptr;
  const char* text = nullptr;
  if (!Dictionary_GetDictionaryByKey(localeDictionary, locale, &member) || member == nullptr) return nullptr;
  if (!Dictionary_GetStringPtrByKey(member, key, &text)) return nullptr;
  return text;
}

}  // namespace

// A second Init keeps the existing dictionary and its loaded locales. It does put the file loader
// back, replacing any loader set earlier through L10N_SetLoadCallback.
bool L10N_Init() {
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (state.locales == nullptr) Dictionary_Create(&state.locales);
  CallbackBase_Set(&state.loadCallback, false, nullptr, L10N_FileLoadCallback);
  return true;
}

// Resetting the cached system values sets readAfter to 0, so the next query reads the platform
// again.
bool L10N_Remove() {
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (state.locales != nullptr) Dictionary_Release(&state.locales);
  CallbackBase_ResetReal(&state.loadCallback);
  state.languageOverride[0] = 0;
  state.countryOverride[0] = 0;
  state.systemLanguage = SystemValue();
  state.systemCountry = SystemValue();
  return true;
}

bool L10N_SetLoadCallback(void* user, L10NLoadCallback function) {
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  return CallbackBase_Set(&state.loadCallback, false, user, function);
}

bool L10N_GetLanguage(char* out, int32_t size) {
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  return GetValue(state.languageOverride, &state.systemLanguage, Platform_GetUserLang, out, size);
}

bool L10N_GetCountry(char* out, int32_t size) {
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  return GetValue(state.countryOverride, &state.systemCountry, Platform_GetUserCountry, out, size);
}

bool L10N_SetLanguage(const char* text) {
  Debug_CheckPointer(text);
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  std::string language, country;
  bool hasCountry = false;
  SplitLocale(text, &language, &country, &hasCountry);
  String_CopyLength(state.languageOverride, language.c_str(), sizeof(state.languageOverride));
  String_CopyLength(state.countryOverride, country.c_str(), sizeof(state.countryOverride));
  return true;
}

// Text without a dash becomes the country override alone, and the language override stays as it
// was.
bool L10N_SetCountry(const char* text) {
  Debug_CheckPointer(text);
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  std::string language, country;
  bool hasCountry = false;
  SplitLocale(text, &language, &country, &hasCountry);
  if (!hasCountry) {
    String_CopyLength(state.countryOverride, text, sizeof(state.countryOverride));
    return true;
  }
  String_CopyLength(state.languageOverride, language.c_str(), sizeof(state.languageOverride));
  String_CopyLength(state.countryOverride, country.c_str(), sizeof(state.countryOverride));
  return true;
}

bool L10N_LocalizeString(char* text, int32_t size) {
  Debug_CheckPointer(text);
  L10NState& state = State();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  // Before L10N_Init there is no dictionary, and nothing is localised.
  if (state.locales == nullptr || size <= 0) return false;
  // These buffers take kL10NSystemValueSize, so either an override or a cached system value fits
  // whole.
  char language[kL10NSystemValueSize] = "";
  char country[kL10NSystemValueSize] = "";
  L10N_GetLanguage(language, sizeof(language));
  L10N_GetCountry(country, sizeof(country));
  // The case is normalised, so "PT" and "br" form "pt-BR", the spelling of the locale names tried
  // below.
  String_Lower(language);
  String_Upper(country);
  // With language "pt" and country "BR" the chain is "pt-BR", "pt", "en-US", "en". With no country
  // the first entry is "pt-"; with neither value it is "-". Both are skipped by the check below.
  std::array<std::string, 4> chain = {std::string(language) + "-" + country, language, kFallbackLocales[0],
                                      kFallbackLocales[1]};
  const char* translation = nullptr;
  for (const std::string& locale : chain) {
    // Without a language or a country the pair names no locale.
    if (locale.empty() || locale.front() == '-' || locale.back() == '-') continue;
    // This is where documents load: lazily, under the lock, at most once per locale.
    EnsureLocale(state, locale);
    translation = FindTranslation(state.locales, locale.c_str(), text);
    if (translation != nullptr) break;
  }
  if (translation == nullptr) {
    Log_Debug("Failed to localize (%s)", text);
    return false;
  }
  // One pass: a reference is decoded once, and what it decodes to is never read as a reference
  // again ("&#38;lt;" stays the text "&lt;").
  std::string copy(translation);
  // The decoded translation is written back into the caller's text, limited to size.
  StringUtf8_DecodeHtml(copy.c_str(), text, size);
  return true;
}

// Reads only the dictionary it is given. It loads no locale and takes no lock. out is emptied
// first, so a miss leaves "".
bool L10N_FindString(void* localeDictionary, const char* locale, const char* key, char* out, int32_t size) {
  Debug_CheckPointer(localeDictionary);
  Debug_CheckPointer(locale);
  Debug_CheckPointer(key);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const char* text = FindTranslation(localeDictionary, locale, key);
  if (text == nullptr) return false;
  String_CopyLength(out, text, size);
  return true;
}

// Title and text are copied into local buffers because the inputs are const; a null one is shown
// as an empty string. An id with no translation is shown as it is, and longer inputs are cut to
// the buffers.
NativeMessageBoxResult L10N_MessageBoxOverride(NativeWindowHandle window, const char* text, const char* title,
                                               NativeMessageBoxStyle style) {
  char localTitle[kL10NMessageTitleSize] = "";
  char localText[kL10NMessageTextSize] = "";
  if (title != nullptr) {
    String_CopyLength(localTitle, title, sizeof(localTitle));
    L10N_LocalizeString(localTitle, sizeof(localTitle));
  }
  if (text != nullptr) {
    String_CopyLength(localText, text, sizeof(localText));
    L10N_LocalizeString(localText, sizeof(localText));
  }
  return NativeWindow_MessageBoxDefault(window, localText, localTitle, style);
}

// Parses into a fresh dictionary, so a file that fails to parse leaves the target untouched. On
// success its root, or the whole dictionary when Dictionary_SkipRoot yields none, is merged in
// with overwrite. The fresh dictionary is released either way, and user is ignored.
bool L10N_FileLoadCallback(void*, const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetDictionaryHandle(reader, loaded);
  bool parsed = JSON_LoadFile(reader, path);
  JSON_Release(&reader);
  if (parsed) {
    void* root = nullptr;
    Dictionary_SkipRoot(loaded, &root);
    Dictionary_Merge(dictionary, root != nullptr ? root : loaded, kDictionaryMergeOverwrite);
  }
  Dictionary_Release(&loaded);
  return parsed;
}
