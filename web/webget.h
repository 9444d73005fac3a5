// The process-wide web policy: which hosts the program may contact (a host allow-list with an
// override for loaded modules), created by WebGet_Init and destroyed by WebGet_Remove.
#pragma once

#include <cstdint>

constexpr uint32_t kWebGetTag = 0x189f2056;

// Answers in place of the allow-list while installed (an interop module gets the host's answer).
typedef bool (*WebGetAuthorizeFunction)(const char* url);

// Creates the policy object, installs the URL keys in the core's expander table and hands the
// authorisation pair to the core's interop slot. A second initialisation aborts.
bool WebGet_Init();
bool WebGet_Remove();
bool WebGet_GetInstanceId(char* buffer, int32_t capacity);

// May the program contact this URL's host: the override's answer when one is installed; else a
// URL without "//" is refused, a host on the allow-list is authorised, and any other host only
// while signature and trust checking is off.
bool WebGet_Authorize(const char* url);
// Installs the function that answers every later WebGet_Authorize (null removes it).
bool WebGet_AuthorizeOverride(WebGetAuthorizeFunction function);
// True when the host matches an allow-list pattern ('*' for any run, without case).
bool WebGet_IsWhitelisted(const char* host);
// Adds a host pattern once; a new one is logged at DEBUG.
bool WebGet_WhitelistAdd(const char* pattern);
