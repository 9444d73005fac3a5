// Fault injection for tests: errors injected into file reads and writes by path pattern, fixed
// host-name resolutions for the HTTP client, and the pause of the file operations' retries.
// The product never installs the registry, so every query finds nothing.
#pragma once

#include <cstdint>

struct curl_slist;

bool UnitTest_Init();
bool UnitTest_Remove();

// File errors: the first entry (in insertion order) of the same direction whose pattern matches
// the path (wildcards, without case) supplies the error.
bool UnitTest_AddFileError(const char* pattern, bool write, int32_t error);
bool UnitTest_GetFileError(const char* path, bool write, int32_t* error);
bool UnitTest_ResetFileErrors();

// Host resolves: "first:second" appended to the list handed to the HTTP library.
bool UnitTest_AddHostResolve(const char* first, const char* second);
curl_slist* UnitTest_GetHostResolveList();
bool UnitTest_ResetHostResolves();

// Retry pauses. The file operations pause through UnitTest_RetrySleep; with a registry installed
// and a delay set, it sleeps that delay instead of the one asked for, and every pause is counted.
bool UnitTest_SetRetryDelay(int32_t milliseconds);
int32_t UnitTest_GetRetrySleepCount();
void UnitTest_RetrySleep(int32_t milliseconds);
