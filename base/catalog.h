// The catalog document: one published content release (its id, its metafile's address and the
// repository configuration that goes with it), fetched over HTTP(S), possibly as a delta catalog
// addressed by the new and the present content id that falls back to the full one.
//
// States: created (delta set) → (Catalog_Load) loading → complete, ok or failed; or
// (Catalog_SkipLoad) skipped, which counts as complete and ok until the next load. Catalog_Reset
// sets the delta flag again and keeps a skipped mark. The last reference must not go while a load
// runs.
//
// The release's "config" is remote input merged into the repository's configuration, so the build
// keeps only what a release needs to set (see Catalog_FilterConfig); nothing a catalog says can
// move where files are written or erased.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kCatalogTag = 0x6c07a1d9;

// Ceilings of the numeric settings a catalog may give: beyond them a release could make the
// repository allocate without bound.
constexpr int64_t kCatalogMaxRequests = 256;
constexpr int64_t kCatalogMaxFileCompletes = 256;
constexpr int64_t kCatalogMaxDeltaCacheSize = 0x10000000;

// Build callback: (catalog, user, parsed dictionary), on the IO worker before the members are read.
typedef void (*CatalogBuildCallback)(void* catalog, void* user, void* dictionary);
// Error callback: as the fetch's (5 leaves count and resume time as they are).
typedef int32_t (*CatalogErrorCallback)(void* catalog, void* user, int32_t errorCount, int32_t operation,
                                        int32_t errorCode, int32_t extendedCode, double* resumeTime);

bool Catalog_Create(void** catalog);
bool Catalog_Delete(void** catalog);
void* Catalog_AddRef(void* catalog);
int32_t Catalog_Release(void** catalog);
bool Catalog_GetInstanceId(void* catalog, char* text, int32_t capacity);

CLASS_PRINT_DECLARE_FAMILY(Catalog);
bool Catalog_GetVerbose(void* catalog);
bool Catalog_VerboseLog(void* catalog, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Catalog_VLogInt(void* catalog, int32_t indent, const char* format, va_list arguments);
bool Catalog_LogInternal(void* user, const char* format, ...);

// Clears the skipped mark and starts fetching; false while a load is still running.
bool Catalog_Load(void* catalog, const char* url, bool authenticate);
bool Catalog_SkipLoad(void* catalog);
bool Catalog_Reset(void* catalog);
bool Catalog_GetDelta(void* catalog);
bool Catalog_SetDelta(void* catalog, bool delta);
bool Catalog_SetReportError(void* catalog, bool report);
bool Catalog_GetReportError(void* catalog);
bool Catalog_SetBuildCallback(void* catalog, void* user, CatalogBuildCallback function);

// The address of the catalog for a base address, the remote id and the local id: a base ending in
// ".json" is the catalog itself; otherwise "<base>/<remote>/<local>/catalog.json" while the delta
// flag is set and the local id is given and differs from the remote id (ignoring case), else
// "<base>/<remote>/catalog.json". *delta tells which was chosen. False (empty address) when a
// remote id is needed and none is given, or the address does not fit.
bool Catalog_BuildUrl(void* catalog, const char* base, const char* remoteId, const char* localId, char* url,
                      int32_t size, bool* delta);
// Builds the address, sets the delta flag to the choice, reports connection errors only for the
// full catalog (a missing delta catalog is expected), and starts the load.
bool Catalog_LoadFromBase(void* catalog, const char* base, const char* remoteId, const char* localId,
                          bool authenticate);
// The delta fallback for an owner's error callback: when the failure says the delta catalog is
// not there (404, or 964 with a missing-file code) and the delta flag is set, clears the flag and
// answers true; the owner then answers 5 so the next load takes the full catalog at once.
bool Catalog_FallBackFromDelta(void* catalog, int32_t errorCode, int32_t extendedCode);

// The getters answer only after a successful load (a failed or partial document is never offered):
// false while loading, after a failure or reset, or when the member is missing (buffers emptied).
bool Catalog_GetDataDictionary(void* catalog, void** dictionary);
bool Catalog_GetId(void* catalog, char* buffer, int32_t size);
bool Catalog_GetMetaFile(void* catalog, char* buffer, int32_t size);
bool Catalog_GetConfigHandle(void* catalog, void** dictionary);

// Keeps in a catalog's "config" only the keys a release sets: "remote" (remote storages read over
// HTTP: entries of type "http", "httpPiece" or "mux"; file and file-piece entries go, and of each
// entry only "type", "flags", "url", "baseUrl", "pieceFormat", "deltaFormat" and a mux's
// "storages" stay), "mask" (string), "autoMask" (Boolean), and "requests", "fileCompletes",
// "deltaCacheSize" (integers within the ceilings above). Everything else ("local", "pending",
// "metafile", "ignore", "path", "inplace", "cleanup", "metafileSave", ...) is removed, each with a
// WARNING line on the log of the object given (may be null). Returns the number of items removed.
int32_t Catalog_FilterConfig(void* catalog, void* config);

bool Catalog_IsLoadSkipped(void* catalog);
bool Catalog_IsLoadComplete(void* catalog);
bool Catalog_IsOk(void* catalog);
bool Catalog_IsAlive(void* catalog);
bool Catalog_IsMissing(void* catalog);
bool Catalog_GetLastError(void* catalog, int32_t* code, int32_t* extendedCode);
bool Catalog_GetErrorCount(void* catalog, int32_t* count);
bool Catalog_GetResumeTime(void* catalog, double* time);
bool Catalog_GetLimitSize(void* catalog, int32_t* bytes);
bool Catalog_SetLimitSize(void* catalog, int32_t bytes);
EventQueue Catalog_GetEventQueueHandle(void* catalog);
bool Catalog_SetEventQueueHandle(void* catalog, EventQueue queue);
bool Catalog_SetErrorCallback(void* catalog, void* user, CatalogErrorCallback function);
bool Catalog_SetCertStoreHandle(void* catalog, CertStoreInterfaceStruct* store);
bool Catalog_Dump(void* catalog, void* dictionary);

MeterRW Catalog_GetMeterRWHandle(void* catalog);
bool Catalog_GetOverallUsage(void* catalog, int64_t* read, int64_t* write);
bool Catalog_GetMaxBandwidth(void* catalog, int64_t* read, int64_t* write);
bool Catalog_GetCurrentBandwidth(void* catalog, int64_t* read, int64_t* write);
bool Catalog_GetLimitBandwidth(void* catalog, int32_t* read, int32_t* write);
bool Catalog_SetLimitBandwidth(void* catalog, int32_t readLimit, int32_t writeLimit);
