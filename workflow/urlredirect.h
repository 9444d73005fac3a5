// The URL redirect task types: URLRedirect adds a web getter redirect rule for every URL that begins
// with a prefix (appending to it or replacing it); URLRedirectMacro sets the macros those rules expand.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kURLRedirectTag = 0x1F7B52C8;
constexpr ClassTag kURLRedirectMacroTag = 0x4D86A0E3;
// Escaped prefixes and replacement texts keep at most 8191 characters.
constexpr int32_t kURLRedirectTextSize = 8192;
// "URLRedirectTask_" and 40 hexadecimal digits of the prefix's SHA-1.
constexpr int32_t kURLRedirectNameSize = 134;
// Macro values are read and expanded in buffers of this size.
constexpr int32_t kURLRedirectMacroValueSize = 8192;

// The prefix as a pattern that matches only itself: a "\" before every blank, "#", "$", "(", ")",
// "*", "+", ".", "/", "?", "[", "\", "^", "{" and "|". False (and an empty buffer) when the result
// does not fit: a cut prefix would match URLs it never named.
bool URLRedirect_RegExEscape(const char* text, char* buffer, int32_t capacity);
// The text as a substitution that yields itself: every "$" doubled. False (and an empty buffer)
// when the result does not fit.
bool URLRedirect_RegExReplacementEscape(const char* text, char* buffer, int32_t capacity);

bool URLRedirect_Create(void** out, void* task);
void* URLRedirect_AddRef(void* module);
int32_t URLRedirect_Release(void** module);

bool URLRedirectMacro_Create(void** out, void* task);
void* URLRedirectMacro_AddRef(void* module);
int32_t URLRedirectMacro_Release(void** module);

extern const TaskInterface URLRedirect_INTERFACE;
extern const TaskInterface URLRedirectMacro_INTERFACE;
