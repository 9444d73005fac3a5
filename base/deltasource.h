// The delta source: before a piece that arrived as a VCDIFF delta is decoded, the old pieces its
// window names are read from the local storage into the request's delta request, through an
// offset cache shared by successive deltas.
//
// A delta's source is bounded before anything is allocated: its piece count times the old piece
// length, in 64 bits, must not pass the configured delta cache size, nor 1 GiB.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kStorageDeltaTag = 0x7D31C4A6;
// The cache size before configuration, and the default of "storage.deltaCacheSize" (32 MiB).
constexpr int32_t kStorageDeltaDefaultCacheSize = 33554432;
// No delta may name more old content than this, whatever the cache size (1 GiB).
constexpr int64_t kStorageDeltaMaxSourceBytes = int64_t{1} << 30;
// Old-piece buffers held at once; the other reads wait their turn without a buffer. A read's turn
// lasts until its delta request lets go of the old pieces (freed once decoded, or reset), not only
// until the read ends: reads end faster than decodes follow, so a turn given back at the end of
// the read let several reads' old pieces pile up behind the decodes.
constexpr int32_t kStorageDeltaReadsInFlight = 2;

// Outcome of StorageDelta_Get: error 0, 988 for a delta that does not load or names old pieces
// outside the old content or beyond the bound, 501 without a source storage, or the error pair of
// the source storage's read. Runs on the caller's thread for the first three, else on the thread of
// the source storage's event queue.
typedef void (*StorageDeltaCallback)(void* delta, void* request, void* user, int32_t error, int32_t subError);

bool StorageDelta_Create(void** delta);
bool StorageDelta_Delete(void** delta);
void* StorageDelta_AddRef(void* delta);
int32_t StorageDelta_Release(void** delta);
bool StorageDelta_GetInstanceId(void* delta, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageDelta);
bool StorageDelta_GetVerbose(void* delta);
bool StorageDelta_VerboseLog(void* delta, const char* format, ...);

// Sizes the cache from the storage configuration's "deltaCacheSize", else the application
// configuration's "storage.deltaCacheSize" (32-bit each); the same value bounds every delta's
// source. Neither present: "Configuration dictionary missing %s", false, nothing changed.
bool StorageDelta_Configure(void* delta, void* appConfig, void* storageConfig);
// The local storage old pieces are read from (a reference is held).
bool StorageDelta_SetSourceHandle(void* delta, void* storage);
void* StorageDelta_GetSourceHandle(void* delta);
// The offset cache (borrowed; lives as long as the delta source).
void* StorageDelta_GetCacheHandle(void* delta);
// The most old content one delta may name: min(configured size, 1 GiB).
int64_t StorageDelta_GetSourceLimit(void* delta);

// Reads the source pieces of the request's delta into its delta request (whose metafile is the old
// content's). Always true; the outcome arrives once through the callback.
bool StorageDelta_Get(void* delta, void* request, void* user, StorageDeltaCallback callback);
// Evicts the whole cache; needed whenever the old content changes.
bool StorageDelta_CacheClear(void* delta);
// Read bytes 0 and the cache reset (entries and counters).
bool StorageDelta_Reset(void* delta);
// "readBytes" (64-bit) and, in the child dictionary "cache", the cache's dump.
bool StorageDelta_Dump(void* delta, void* dictionary);
int64_t StorageDelta_GetReadBytes(void* delta);
