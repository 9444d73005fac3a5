// The content repository: keeps one local copy of a product's content in step with published
// remote content, owning its documents, storages, copies, cleanups, meters and request pool.
//
// States: created idle → configured by the owner (application configuration, repository
// configuration, event queue, certificate store, thread, settings, callbacks) → actions set
// (Repository_SetRefresh / SetSync / SetErase / SetActive) and Repository_Process called over and
// over on the owner's thread → shut down (Repository_Shutdown, then Repository_Process until
// Repository_IsShutdown) → released. Every action change goes through one change path that also
// calls the action flag change callback; failures are judged by one policy (Repository_Error).
#pragma once

#include <cstdint>

#include "base/storagecopy.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kRepositoryTag = 0x5E7A1C93;

// Text capacities (characters plus the terminator).
constexpr int32_t kRepositoryNameSize = 1024;
constexpr int32_t kRepositoryRemoteIdSize = 134;
constexpr int32_t kRepositoryLocalIdSize = 320;
constexpr int32_t kRepositorySourceIdSize = 320;

// The requested actions.
enum RepositoryActionFlags : uint32_t {
  kRepositoryActionSync = 0x01,
  kRepositoryActionRefresh = 0x02,
  kRepositoryActionActive = 0x04,    // work may proceed; cleared = paused
  kRepositoryActionShutdown = 0x08,  // set once, never cleared
  kRepositoryActionErase = 0x10,
};

// The computed state, one timer per bit; bits 0x8000, 0x10000 and from 0x2000000 up are never set.
enum RepositoryStateFlags : uint32_t {
  kRepositoryStateNoLocalId = 0x1,
  kRepositoryStateOutOfDate = 0x2,
  kRepositoryStateStalled = 0x4,
  kRepositoryStateBusy = 0x8,
  kRepositoryStateLocalReady = 0x10,
  kRepositoryStateRemoteIdKnown = 0x20,
  kRepositoryStateLocalMetaFileReady = 0x40,
  kRepositoryStateRemoteMetaFileLoaded = 0x80,
  kRepositoryStateLocalMetaFileLoading = 0x100,
  kRepositoryStateRemoteMetaFileLoading = 0x200,
  REPOSITORY_STATEFLAG_CATALOG = 0x400,
  kRepositoryStateCatalogLoading = 0x800,
  kRepositoryStateAliasDone = 0x1000,
  kRepositoryStateAliasLoading = 0x2000,
  kRepositoryStateCopying = 0x4000,
  kRepositoryStateCopyPending = 0x20000,
  kRepositoryStateLocalCleaning = 0x40000,
  kRepositoryStateSyncing = 0x80000,
  kRepositoryStateRefreshing = 0x100000,
  kRepositoryStatePaused = 0x200000,
  kRepositoryStateErasing = 0x400000,
  kRepositoryStateApplying = 0x800000,
  kRepositoryStatePendingCleaning = 0x1000000,
};
// Slots of the state timers: the bit numbered n has slot n + 1.
constexpr int32_t REPOSITORY_STATEFLAG_MAXBITS = 32;

// Error sources, as recorded and as passed to the policy.
enum RepositoryErrorSource : int32_t {
  kRepositorySourceAlias = 1,
  kRepositorySourceCatalog = 2,
  kRepositorySourceMetaFileLocal = 3,
  kRepositorySourceMetaFileRemote = 4,
  kRepositorySourceStorageLocal = 5,
  kRepositorySourceStorageRemote = 6,
  kRepositorySourceStorageDelta = 7,
  kRepositorySourceStoragePending = 8,
  kRepositorySourceConfig = 9,
};

struct RepositorySourceString {
  int32_t source;
  const char* name;
};
constexpr int32_t kRepositorySourceCount = 9;
extern const RepositorySourceString Repository_SourceStringTable[kRepositorySourceCount];

// The error a missing required configuration key records: (9, -1, 5, 986, 0).
constexpr int32_t kRepositoryConfigErrorType = 5;
constexpr int32_t kRepositoryConfigErrorCode = 986;

// (repo, user, old flags, new flags).
typedef void (*RepositoryFlagChangeCallback)(void* repo, void* user, uint32_t oldFlags, uint32_t newFlags);
// (repo, user, parsed catalog dictionary), on the IO worker before the catalog's members are read.
typedef void (*RepositoryCatalogBuildCallback)(void* repo, void* user, void* catalog);

// House operations.
bool Repository_Create(void** repo);
bool Repository_Delete(void** repo);
void* Repository_AddRef(void* repo);
int32_t Repository_Release(void** repo);
bool Repository_GetInstanceId(void* repo, char* text, int32_t capacity);
// True for a non-null handle that carries the repository's class tag.
bool Repository_ValidHandle(void* repo);
CLASS_PRINT_DECLARE_FAMILY(Repository);
bool Repository_GetVerbose(void* repo, bool* on);
bool Repository_VerboseLog(void* repo, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Repository_VLogInt(void* repo, int32_t indent, const char* format, va_list arguments);
// The default sink: a DEBUG line of the debug log.
bool Repository_LogInternal(void* user, const char* format, ...);

// Set-up by the owner.
// Stores the application configuration (may be null, borrowed) and sets the document size limits
// from "metafile.limitSize", "catalog.limitSize" and "alias.limitSize" (0 when missing).
bool Repository_SetConfigHandle(void* repo, void* appConfig);
void* Repository_GetConfigHandle(void* repo);
// Makes the repository's configuration equal to the dictionary and reads the name from
// "repository"; without it records a Config error and returns false.
bool Repository_SetConfigDictionaryHandle(void* repo, void* dictionary);
// The repository's own configuration (owned; borrowed by the caller).
void* Repository_GetConfigDictionaryHandle(void* repo);
bool Repository_SetEventQueueHandle(void* repo, EventQueue queue);
EventQueue Repository_GetEventQueueHandle(void* repo);
bool Repository_SetCertStoreHandle(void* repo, CertStoreInterfaceStruct* store);
bool Repository_SetThreadId(void* repo, int32_t threadId);
int32_t Repository_GetThreadId(void* repo);
bool Repository_SetAuthenticate(void* repo, bool on);
bool Repository_GetAuthenticate(void* repo);
bool Repository_SetCatalog(void* repo, bool on);
bool Repository_GetCatalog(void* repo);
bool Repository_SetDelta(void* repo, bool on);
bool Repository_GetDelta(void* repo);
bool Repository_SetMask(void* repo, bool on);
bool Repository_GetMask(void* repo);
bool Repository_SetStallTime(void* repo, double seconds);
double Repository_GetStallTime(void* repo);
bool Repository_SetStateFlagChangeCallback(void* repo, void* user, RepositoryFlagChangeCallback callback);
bool Repository_SetActionFlagChangeCallback(void* repo, void* user, RepositoryFlagChangeCallback callback);
bool Repository_SetCatalogBuildCallback(void* repo, void* user, RepositoryCatalogBuildCallback callback);
// The generator behind every random delay of this repository (retry jitter, request hold-back);
// seeded from the system at creation, set by tests for repeatable delays.
bool Repository_SetRandomSeed(void* repo, uint32_t seed);

// Actions, each through the one change path; each returns true. Safe from any thread: the flag
// word is changed atomically (Repository_SetActive arrives from page scripts on the main thread).
bool Repository_SetSync(void* repo, bool on);
bool Repository_SetRefresh(void* repo, bool on);
bool Repository_SetErase(void* repo, bool on);
bool Repository_SetActive(void* repo, bool on);
// Once only: sets shutdown, clears active, sync, refresh and erase, shuts every storage down.
bool Repository_Shutdown(void* repo);

// Queries.
uint32_t Repository_GetActionFlags(void* repo);
uint32_t Repository_GetStateFlags(void* repo);
bool Repository_IsShutdown(void* repo);
bool Repository_IsCopyComplete(void* repo);
bool Repository_IsApplyComplete(void* repo);
bool Repository_IsCleanupComplete(void* repo);
bool Repository_GetApply(void* repo);
bool Repository_GetCleanup(void* repo);
int32_t Repository_GetDeltaFailures(void* repo);
int32_t Repository_GetErrorCount(void* repo);
// Each out pointer may be null.
bool Repository_GetLastError(void* repo, int32_t* source, int32_t* index, int32_t* type, int32_t* code,
                             int32_t* extendedCode);
// Adds the pending request counts of the local, the pending and every remote storage to *count.
bool Repository_GetPendingRequests(void* repo, int32_t* count);
bool Repository_GetName(void* repo, char* buffer, int32_t capacity);
// The "path" of the configuration's "local" dictionary; false when missing.
bool Repository_GetLocalPath(void* repo, char* buffer, int32_t capacity);
// The local metafile's id; empty when none is loaded.
bool Repository_GetLocalId(void* repo, char* buffer, int32_t capacity);
// The first known of: the remote metafile's id; the catalog's id, then the alias value, each when
// loaded, OK and not skipped; the configured remote id. False (and empty) when none is known.
bool Repository_GetRemoteId(void* repo, char* buffer, int32_t capacity);
MeterRW Repository_LocalGetMeterRWHandle(void* repo);
MeterRW Repository_RemoteGetMeterRWHandle(void* repo);
int32_t Repository_RemoteGetCount(void* repo);
// Remotes whose storage identifier equals the given one without regard to case.
bool Repository_RemoteGetIdentifierCount(void* repo, const char* identifier, bool enabledOnly, int32_t* count);
int32_t Repository_RemoteGetEnabledCount(void* repo);
// False for a position past the end.
bool Repository_RemoteGetEnabled(void* repo, int32_t position, bool* enabled);
// Marks the remote at that position disabled; false for a position past the end.
bool Repository_RemoteSetEnabled(void* repo, int32_t position);
// The remote storage at a position (borrowed), null past the end.
void* Repository_RemoteGetStorageHandle(void* repo, int32_t position);
// The name of an error source; any other number gives "Alias".
const char* Repository_TranslateSource(int32_t source);

// Remote configuration from the "remote" value (a dictionary or a list of dictionaries) of a
// working configuration (whose entries it changes); a "mux" dictionary stands for the list under its "storages", and may
// nest. Each storage's "source" is set to the local id first. A remote whose identifier is
// already present is ignored (logged), not a failure. False at the first storage that does not
// configure, with "No remote sources defined" when none results.
bool Repository_ConfigRemotes(void* repo, void* config, const char* localId);
// True when a configured remote kept its delta flag (delta setting on and a local id).
bool Repository_HasDeltaRemote(void* repo);
// The copies' source choice: among the enabled remotes the one with the fewest pending requests,
// then the lower error count, then the earlier one. With no enabled remote it logs "Unable to find
// storage member" and leaves *storage null, so that the copy fails that fetch (501) through its
// error callback; it never ends the process.
void Repository_GetLeastUsedMember(void* copy, void* repo, void** storage);

// Request pool.
// Deletes requests from the head until the pool is no larger than size, appends new ones (each
// with its delta request) until it is as large, then marks every request free.
bool Repository_RequestListResize(void* repo, int32_t size);
int32_t Repository_RequestGetCount(void* repo);
// The first free request whose resume time has come; false when none.
bool Repository_RequestAcquire(void* copy, void* repo, void** request);
// Takes a request back (ends the process with "Unable to release storage request" for one not in
// the pool); holds it back 15 to 29 s when its own error count is above 1; signals the thread.
void Repository_RequestRelease(void* copy, void* repo, void** request);

// The copies' error callback: the copy's source (0 remote, 1 local, 2 pending, 3 delta source)
// mapped to 6, 5, 8, 7 and judged by the policy; an ignored local or pending failure gives that
// storage back one error count; any other answer empties the delta cache, and for a piece request
// a network error 994/28 waits 60 to 74 s, and a failed delta fetch ("Disabling vcdiff (%d)") is
// fetched again at once in full. A copy source of 4 or more ends the process.
int32_t Repository_CopyErrorCallback(void* copy, void* repo, void* request, int32_t source, int32_t index,
                                     int32_t count, int32_t type, int32_t code, int32_t extendedCode,
                                     double* resumeTime);

// Error policy: decides the answer to one failure and its resume time, records the answers that
// count, and logs the "Error: " or verbose "Ignore Error: " line. count is the failures of this
// item before this one; extendedCode is the system error (errno or errno + 100000) for code 964.
int32_t Repository_Error(void* repo, int32_t source, int32_t index, int32_t count, int32_t type, int32_t code,
                         int32_t extendedCode, double* resumeTime);
// The retry delay of the n-th repeat: 0 for n of 0 or less, else (15 << min(n - 1, 2)) + [0, 14].
double Repository_RetryDelay(void* repo, int32_t count);
// The policy's classes of a system error: ENOENT and ENOTDIR missing; EBUSY, ETXTBSY and EAGAIN
// locked; ENOSPC and EDQUOT not enough space, besides the platform's own classes. Both the plain
// errno and the platform form (errno + 100000) are understood.
bool Repository_ErrorMissing(int32_t systemError);
bool Repository_ErrorLocked(int32_t systemError);
bool Repository_ErrorNotEnoughSpace(int32_t systemError);

// Work.
// Before a new run: clears the error count, the last error, the meters' counters and the delta
// failures, sets the erase resume time to now and zeroes every state timer.
bool Repository_Reset(void* repo);
// The status dictionary, keys in their fixed order.
bool Repository_Dump(void* repo, void* dictionary);
// The one step function, called over and over on the owner's thread (and whenever that thread is
// signalled): recomputes the state flags from the actions and the parts, reacts to their changes,
// starts at most one piece of new work of the refresh, sync or erase phase while active, and lets
// the cleanups and storages run. Always true.
bool Repository_Process(void* repo);
// The file beside the local metafile ("<metafile>.changing") whose presence says that the
// installed content is being changed by a sync that has not finished; false without a metafile.
bool Repository_GetChangeMarkPath(void* repo, char* buffer, int32_t capacity);
// A state bit's accumulated seconds, plus the running interval when the repository is active and
// the bit is set now. Asking for a bit beyond the 32 timer slots ends the process.
bool Repository_StateTimerGet(void* repo, uint32_t stateBit, double* seconds);
