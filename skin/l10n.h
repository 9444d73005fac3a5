// Localisation: texts that reach users are written as message ids and translated through the
// skin's locale documents, loaded on first use and looked up along a fixed chain of locales.
// A translation is data: its character references are decoded once, and nothing else in it is
// interpreted.
#pragma once

#include <cstdint>

#include "core/linux/nativeui.h"

// Reads the document of a name ("locale/pt-BR.yaml", ...) and merges its root into the locale's
// dictionary; false when there is none or it does not load.
typedef bool (*L10NLoadCallback)(void* user, const char* documentName, void* localeDictionary);

constexpr int32_t kL10NLanguageSize = 4;  // up to 3 characters
constexpr int32_t kL10NCountrySize = 4;
constexpr int32_t kL10NSystemValueSize = 16;
// The system language and country are read again after this many seconds.
constexpr int32_t kL10NSystemRereadSeconds = 5;
constexpr int32_t kL10NMessageTitleSize = 1024;
constexpr int32_t kL10NMessageTextSize = 4096;

// Init installs L10N_FileLoadCallback; Remove forgets every loaded locale and the overrides.
bool L10N_Init();
bool L10N_Remove();
bool L10N_SetLoadCallback(void* user, L10NLoadCallback function);

// The override when one is set (true); else the system's value, true when it could be read.
bool L10N_GetLanguage(char* out, int32_t size);
bool L10N_GetCountry(char* out, int32_t size);
// "pt-BR" sets both; "de" sets the language and clears the country.
bool L10N_SetLanguage(const char* text);
// "de-AT" sets both; "AT" sets only the country.
bool L10N_SetCountry(const char* text);

// Replaces the message id in text by its translation from the first locale of the chain
// language-COUNTRY, language, "en-US", "en" that has it, its character references decoded (at
// most size bytes, whole characters). False, text unchanged, when no locale has it.
bool L10N_LocalizeString(char* text, int32_t size);
// The text stored for key in a locale's member of the locale dictionary, as written.
bool L10N_FindString(void* localeDictionary, const char* locale, const char* key, char* out, int32_t size);

// The message box of the system with its title and text localised (installed with
// NativeUI_MessageBoxOverride).
NativeMessageBoxResult L10N_MessageBoxOverride(NativeWindowHandle window, const char* text, const char* title,
                                               NativeMessageBoxStyle style);

// The default loader: the file at path parsed as JSON, its root merged into the dictionary.
bool L10N_FileLoadCallback(void* user, const char* path, void* dictionary);
