// The alias document: which content (remote id) a repository name stands for now. One document
// fetched over HTTP(S) through the shared document fetch, read for the entry of one name.
//
// States: created → key set → (Alias_Load) loading → complete, ok or failed; or (Alias_SkipLoad)
// skipped, which counts as complete and ok until the next Alias_Load. Alias_Reset starts the fetch
// afresh and keeps a skipped mark. The last reference must not go while a load runs.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kAliasTag = 0x5a1e7c43;
// The name looked up is cut to 118 characters; the id found to 133.
constexpr int32_t kAliasKeySize = 119;
constexpr int32_t kAliasValueSize = 134;

// Error callback: (alias, user, error count, operation, code, extended code, in/out resume time)
// → the fetch's decision (5 leaves count and resume time as they are).
typedef int32_t (*AliasErrorCallback)(void* alias, void* user, int32_t errorCount, int32_t operation,
                                      int32_t errorCode, int32_t extendedCode, double* resumeTime);

bool Alias_Create(void** alias);
bool Alias_Delete(void** alias);
void* Alias_AddRef(void* alias);
int32_t Alias_Release(void** alias);
bool Alias_GetInstanceId(void* alias, char* text, int32_t capacity);

CLASS_PRINT_DECLARE_FAMILY(Alias);
bool Alias_GetVerbose(void* alias);
bool Alias_VerboseLog(void* alias, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Alias_VLogInt(void* alias, int32_t indent, const char* format, va_list arguments);
// The default sink: a DEBUG line of the debug log.
bool Alias_LogInternal(void* user, const char* format, ...);

bool Alias_SetKey(void* alias, const char* name);
// Clears the skipped mark and starts fetching; false while a load is still running.
bool Alias_Load(void* alias, const char* url, bool authenticate);
bool Alias_SkipLoad(void* alias);
bool Alias_Reset(void* alias);
// The remote id of the last successful load; empty while loading, after a failure or reset, and
// while skipped.
bool Alias_GetValue(void* alias, char* buffer, int32_t size);
bool Alias_IsLoadSkipped(void* alias);
bool Alias_IsLoadComplete(void* alias);
bool Alias_IsOk(void* alias);
bool Alias_IsAlive(void* alias);
bool Alias_GetLastError(void* alias, int32_t* code, int32_t* extendedCode);
bool Alias_GetErrorCount(void* alias, int32_t* count);
bool Alias_GetResumeTime(void* alias, double* time);
bool Alias_GetLimitSize(void* alias, int32_t* bytes);
bool Alias_SetLimitSize(void* alias, int32_t bytes);
EventQueue Alias_GetEventQueueHandle(void* alias);
bool Alias_SetEventQueueHandle(void* alias, EventQueue queue);
bool Alias_SetErrorCallback(void* alias, void* user, AliasErrorCallback function);
bool Alias_SetCertStoreHandle(void* alias, CertStoreInterfaceStruct* store);
bool Alias_Dump(void* alias, void* dictionary);

MeterRW Alias_GetMeterRWHandle(void* alias);
bool Alias_GetOverallUsage(void* alias, int64_t* read, int64_t* write);
bool Alias_GetMaxBandwidth(void* alias, int64_t* read, int64_t* write);
bool Alias_GetCurrentBandwidth(void* alias, int64_t* read, int64_t* write);
bool Alias_GetLimitBandwidth(void* alias, int32_t* read, int32_t* write);
bool Alias_SetLimitBandwidth(void* alias, int32_t readLimit, int32_t writeLimit);
