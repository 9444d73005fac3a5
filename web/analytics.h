// The process-wide analytics client: named events stamped with machine and session ids, filtered,
// queued in memory and posted in batches as a JSON array with an API key, with back-off on failure.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/meterrw.h"

constexpr ClassTag kAnalyticsTag = 0x18bd3bb7;
constexpr int32_t kAnalyticsTextSize = 320;
constexpr int32_t kAnalyticsDefaultMaxEvents = 500;
constexpr int32_t kAnalyticsDefaultMaxSendEvents = 100;
constexpr int32_t kAnalyticsDefaultSendInterval = 300;
// Longest a post, and the shut-down flush, may take before it is given up.
constexpr int32_t kAnalyticsDefaultTimeLimit = 30;

bool Analytics_Init();
// Removes, at any depth, every key that String_IsCredentialName names a credential, and scrubs the
// URLs of every text as String_AppendScrubbedUrls does, so a copy of task arguments can be sent,
// relayed or logged. A "value" beside a text "key" that names a credential goes too (the key/value
// pair of task arguments).
bool Analytics_ScrubCredentials(void* dictionary);
// One named value as it may be logged or sent: false (and an empty buffer) when the name is one
// Analytics_ScrubCredentials removes; otherwise the text, each of its URLs without user information
// and credential query values. False as well when the result does not fit the buffer.
bool Analytics_ScrubText(const char* name, const char* text, char* buffer, int32_t capacity);
// Dumps the dictionary as the log may hold it: a copy without its private items and credentials,
// written through the given log callback (the dictionary's own when function is null).
bool Analytics_DumpScrubbed(void* dictionary, void* user, DictionaryLogCallback function);
bool Analytics_Remove();
bool Analytics_LoadConfigFromDictionary(void* configuration);
bool Analytics_LoadConfigFromString(const char* yaml);
bool Analytics_IsEnabled();
bool Analytics_IsActive();
bool Analytics_SetEnabled(bool enabled);
bool Analytics_SendEvent(const char* name, void* dictionary);
bool Analytics_SendEventInterop(const char* name, const char* json);
// The event's dictionary from printf-style JSON text; false when the text does not parse.
bool Analytics_SendEventWithJSON(const char* name, const char* format, ...);
// Sends every child dictionary holding a string "event" under that name (the key itself removed).
bool Analytics_SendEventMultiple(void* dictionary);
// One "WebGetXCache" event per host -> serving cache -> verb -> count of the statistics.
bool Analytics_SendEventXCache(void* statistics);
bool Analytics_Extend(void* dictionary);
bool Analytics_ExtendInterop(const char* json);
bool Analytics_GetGlobalDictionaryHandle(void** dictionary);
bool Analytics_SetSession(const char* session);
bool Analytics_GetSession(char* buffer, int32_t capacity);
bool Analytics_SetCrashAppId(const char* id);
// Fills target with the "CrashDump" event of the current session; nothing is queued.
bool Analytics_FillCrashEvent(const char* format, const char* appVersion, void* target, void* extra);
bool Analytics_Dump(void* list);
bool Analytics_EventFilter(const char* name);
bool Analytics_Process();
bool Analytics_Flush();
bool Analytics_GetInstanceId(char* buffer, int32_t capacity);
// The libcurl easy handle of the post (a CURL*).
void* Analytics_GetCurlHandle();
// The meter of the post, for chaining into the application's bandwidth accounting.
MeterRW Analytics_GetRemoteMeterRWHandle();
int32_t Analytics_GetErrorCode();
int32_t Analytics_GetErrorCount();
int32_t Analytics_GetEventsSent();
int32_t Analytics_GetQueuedCount();
double Analytics_GetRetryTime();

// The bound on one post and on the shut-down flush, in seconds (at least 1).
bool Analytics_SetTimeLimit(int32_t seconds);
// Test hook: the clock the pump, back-off and flush read (null restores Time_GetCurrent).
bool Analytics_SetClockHook(double (*clock)());
