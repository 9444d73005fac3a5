// The repository's step function: recomputes the state flags from the requested actions and the
// state of every part, reacts to their changes (a phase starts or ends, work pauses or resumes),
// starts at most one piece of new work, and lets the cleanups and storages run.
//
// Phases (one at a time, requested by the owner through the actions):
//   idle → refresh (Repository_RefreshStep; ends by Repository_SetRefresh false) → idle
//   idle → sync (Repository_SyncStep; ends by Repository_SetSync false) → idle
//   idle → erase (Repository_EraseStep; ends by Repository_SetErase false) → idle
// A phase bit stays until nothing is left in flight; with active clear a phase is paused (no work
// step, storages inactive). All of it runs on the owner's thread.
#include <algorithm>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/deltasource.h"
#include "base/metafile.h"
#include "base/repository-process.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/str.h"
#include "core/thread.h"
#include "web/analytics.h"

namespace {

constexpr uint32_t kPhaseBits = kRepositoryStateSyncing | kRepositoryStateRefreshing | kRepositoryStateErasing;
constexpr uint32_t kPhaseActions = kRepositoryActionSync | kRepositoryActionRefresh | kRepositoryActionErase;
// A storage shut down with this detail stopped a transfer on purpose; it is not a stall.
constexpr int32_t kStorageDetailShutdownStall = 8;
constexpr int32_t kVerboseLevel = 1;
constexpr int32_t kUrlSize = 4096;

bool Any(uint32_t flags, uint32_t bits) { return (flags & bits) != 0; }

// Something of a phase is still in flight.
bool InFlight(RepositoryStruct* self) {
  int32_t pending = 0;
  Repository_GetPendingRequests(self, &pending);
  return MetaFile_IsAlive(self->localMetaFile) || MetaFile_IsAlive(self->remoteMetaFile) ||
         Alias_IsAlive(self->alias) || Catalog_IsAlive(self->catalog) || StorageCopy_IsAlive(self->copy) ||
         StorageCopy_IsAlive(self->applyCopy) || StorageCleanup_IsAlive(self->localCleanup) ||
         StorageCleanup_IsAlive(self->pendingCleanup) || StorageCleanup_IsAlive(self->markCleanup) || pending > 0;
}

// The phase bits: none when idle; otherwise busy and every phase that is requested or was running.
uint32_t PhaseBits(RepositoryStruct* self, uint32_t actions, uint32_t stored) {
  bool idle = !Any(actions, kPhaseActions) &&
              (Any(actions, kRepositoryActionShutdown) || Any(stored, kRepositoryStateLocalReady)) &&
              !InFlight(self);
  if (idle) return 0;
  uint32_t flags = kRepositoryStateBusy;
  if (Any(stored, kRepositoryStateSyncing) || Any(actions, kRepositoryActionSync)) flags |= kRepositoryStateSyncing;
  if (Any(stored, kRepositoryStateRefreshing) || Any(actions, kRepositoryActionRefresh)) {
    flags |= kRepositoryStateRefreshing;
  }
  if (Any(stored, kRepositoryStateErasing) || Any(actions, kRepositoryActionErase)) flags |= kRepositoryStateErasing;
  if (Any(flags, kPhaseBits) && !Any(actions, kRepositoryActionActive)) flags |= kRepositoryStatePaused;
  return flags;
}

bool LocalMetaFileReady(RepositoryStruct* self) {
  return !self->localMetaFileConfigured || MetaFile_IsLoadComplete(self->localMetaFile);
}

uint32_t StatusBits(RepositoryStruct* self) {
  uint32_t flags = 0;
  if (Alias_IsLoadComplete(self->alias)) flags |= kRepositoryStateAliasDone;
  if (Catalog_IsLoadComplete(self->catalog)) flags |= REPOSITORY_STATEFLAG_CATALOG;
  if (LocalMetaFileReady(self)) flags |= kRepositoryStateLocalReady | kRepositoryStateLocalMetaFileReady;
  char remoteId[kRepositoryRemoteIdSize];
  if (Repository_GetRemoteId(self, remoteId, sizeof remoteId)) {
    flags |= kRepositoryStateRemoteIdKnown;
    if (MetaFile_IsLoadComplete(self->remoteMetaFile)) flags |= kRepositoryStateRemoteMetaFileLoaded;
  }
  if (StorageCopy_IsAlive(self->copy)) flags |= kRepositoryStateCopying;
  if (StorageCopy_IsAlive(self->applyCopy)) flags |= kRepositoryStateApplying;
  return flags;
}

// The later of a copy's last piece and last file completion.
double CopyProgressTime(void* copy) {
  double piece = 0;
  double file = 0;
  StorageCopy_GetLastPieceComplete(copy, &piece);
  StorageCopy_GetLastFileComplete(copy, &file);
  return std::max(std::max(piece, 0.0), file);
}

bool Stalled(RepositoryStruct* self, uint32_t actions, uint32_t flags, double now) {
  const RepositoryLastError& last = self->lastError;
  if (!Any(actions, kRepositoryActionActive) || last.code == 0) return false;
  if (last.code == kStorageErrorStorage && last.extendedCode == kStorageDetailShutdownStall) return false;
  double reference = 0;
  if (last.source == kRepositorySourceConfig) {
    reference = now - self->stallTime;
  } else if (StorageCopy_IsAlive(self->copy)) {
    reference = CopyProgressTime(self->copy);
  } else if (StorageCopy_IsAlive(self->applyCopy)) {
    reference = CopyProgressTime(self->applyCopy);
  } else if (Any(flags, kPhaseBits)) {
    Repository_ForEachStorage(self, [&reference](void* storage) {
      reference = std::max(reference, Storage_GetIOTime(storage));
    });
  } else if (Any(flags, kRepositoryStateLocalMetaFileReady)) {
    return false;
  } else {
    reference = now - self->stallTime;
  }
  return now >= reference + self->stallTime;
}

uint32_t ActivityBits(RepositoryStruct* self) {
  uint32_t flags = 0;
  int32_t copyFlags = 0;
  StorageCopy_GetFlags(self->copy, &copyFlags);
  if (Any(static_cast<uint32_t>(copyFlags), STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_WRITEPENDING)) {
    flags |= kRepositoryStateCopyPending;
  }
  if (StorageCleanup_IsAlive(self->localCleanup) || StorageCleanup_IsAlive(self->markCleanup)) {
    flags |= kRepositoryStateLocalCleaning;
  }
  if (StorageCleanup_IsAlive(self->pendingCleanup)) flags |= kRepositoryStatePendingCleaning;
  if (Alias_IsAlive(self->alias)) flags |= kRepositoryStateAliasLoading;
  if (Catalog_IsAlive(self->catalog)) flags |= kRepositoryStateCatalogLoading;
  if (MetaFile_IsAlive(self->localMetaFile)) flags |= kRepositoryStateLocalMetaFileLoading;
  if (MetaFile_IsAlive(self->remoteMetaFile)) flags |= kRepositoryStateRemoteMetaFileLoading;
  return flags;
}

// No local id, or one that differs from the remote id. Content left half-changed by an interrupted
// sync is out of date whatever its metafile says.
uint32_t IdBits(RepositoryStruct* self) {
  char localId[kRepositoryLocalIdSize];
  char remoteId[kRepositoryRemoteIdSize];
  Repository_GetLocalId(self, localId, sizeof localId);
  Repository_GetRemoteId(self, remoteId, sizeof remoteId);
  if (localId[0] == 0) return kRepositoryStateNoLocalId;
  if (!String_CompareWithoutCase(localId, remoteId) || self->dirty) return kRepositoryStateOutOfDate;
  return 0;
}

// Every part that a new sync or erase configures afresh.
void ResetForPhase(RepositoryStruct* self) {
  StorageCopy_Reset(self->copy);
  StorageCopy_Reset(self->applyCopy);
  Repository_ForEachStorage(self, [](void* storage) { Storage_Reset(storage); });
  // Remotes are configured again from the configuration of the phase.
  for (RepositoryRemote& remote : self->remotes) Storage_Release(&remote.storage);
  self->remotes.clear();
  self->deltaRemote = false;
  StorageDelta_Reset(self->deltaSource);
  self->copyStarted = false;
  self->staging = false;
  self->metafileSaved = false;
  self->metafileSaveStarted = false;
  self->saveResumeTime = 0;
  self->localCleanupStarted = false;
  self->pendingCleanupStarted = false;
  self->markCleanupWanted = false;
  self->markCleanupStarted = false;
  self->syncConfigured = false;
  self->writesLocal = false;
}

void LogStatusAndFreeBuffers(RepositoryStruct* self) {
  void* status = nullptr;
  Dictionary_Create(&status);
  Repository_Dump(self, status);
  // The storages report their URLs, which a workflow may have given with a user and password.
  Analytics_DumpScrubbed(status, self, Repository_Log);
  Dictionary_Release(&status);
  for (RepositoryRequest& node : self->requests) StorageRequest_Free(node.request);
  StorageRequest_ReleaseIdleBuffers();
}

double TimerTotal(RepositoryStruct* self, uint32_t bit) {
  double seconds = 0;
  Repository_StateTimerGet(self, bit, &seconds);
  return seconds;
}

void CallStateChange(RepositoryStruct* self, uint32_t oldFlags, uint32_t newFlags) {
  void* user = nullptr;
  RepositoryFlagChangeCallback function = nullptr;
  if (CallbackBase_Get(&self->stateFlagChange, &user, &function)) function(self, user, oldFlags, newFlags);
}

void ApplyChange(RepositoryStruct* self, uint32_t actions, uint32_t oldFlags, uint32_t newFlags, double now) {
  uint32_t started = newFlags & ~oldFlags;
  uint32_t stopped = oldFlags & ~newFlags;
  uint32_t store = newFlags;
  if (Any(started, kRepositoryStateRefreshing)) {
    Repository_Log(self, "Refresh started (%s)", self->name);
    Alias_Reset(self->alias);
    Catalog_Reset(self->catalog);
    MetaFile_Reset(self->localMetaFile);
    MetaFile_Reset(self->remoteMetaFile);
    store &= ~(kRepositoryStateLocalReady | kRepositoryStateRemoteIdKnown);
    ResetForPhase(self);
  }
  if (Any(started, kRepositoryStateSyncing)) {
    Repository_Log(self, "Synchronize started (%s)", self->name);
    ResetForPhase(self);
  }
  if (Any(started, kRepositoryStateErasing)) {
    Repository_Log(self, "Erase started (%s)", self->name);
    ResetForPhase(self);
  }
  if (Any(started | stopped, kRepositoryStatePaused)) {
    bool active = !Any(newFlags, kRepositoryStatePaused);
    Repository_ForEachStorage(self, [active](void* storage) { Storage_SetActive(storage, active); });
  }
  uint32_t running = Any(actions, kRepositoryActionActive) ? store : (store & kRepositoryStatePaused);
  Repository_StateTimersUpdate(self, running, now);
  self->stateFlags.store(store);
  if (Any(stopped, kRepositoryStateRefreshing)) {
    Repository_Log(self, "Refresh stopped (%s) (%.2fs)", self->name, TimerTotal(self, kRepositoryStateRefreshing));
  }
  if (Any(stopped, kRepositoryStateSyncing)) {
    LogStatusAndFreeBuffers(self);
    Repository_Log(self, "Synchronize stopped (%s) (%.2fs)", self->name, TimerTotal(self, kRepositoryStateSyncing));
  }
  if (Any(stopped, kRepositoryStateErasing)) {
    LogStatusAndFreeBuffers(self);
    Repository_Log(self, "Erase stopped (%s) (%.2fs)", self->name, TimerTotal(self, kRepositoryStateErasing));
  }
  CallStateChange(self, oldFlags, store);
}

// The first phase of a run loads the local metafile (and reads the change mark beside it).
bool LoadLocalMetaFile(RepositoryStruct* self, uint32_t stored, double now) {
  if (!Any(stored, kPhaseBits) || Any(stored, kRepositoryStateLocalMetaFileReady) || !self->localMetaFileConfigured) {
    return false;
  }
  if (MetaFile_IsLoadComplete(self->localMetaFile) || MetaFile_IsAlive(self->localMetaFile) ||
      MetaFile_GetResumeTime(self->localMetaFile) > now) {
    return true;
  }
  char path[kUrlSize] = "";
  Dictionary_GetStringByKey(self->config, "metafile", path, sizeof path);
  Repository_VerboseLog(self, kVerboseLevel, "Loading local metafile (%s)", path);
  Repository_ChangeMarkRead(self);
  char url[kUrlSize] = "";
  Path_ConvertToURL(path, url, sizeof url);
  MetaFile_Load(self->localMetaFile, url, false);
  return true;
}

void WorkStep(RepositoryStruct* self, uint32_t stored, double now) {
  if (LoadLocalMetaFile(self, stored, now)) return;
  if (Any(stored, kRepositoryStateRefreshing)) {
    Repository_RefreshStep(self, stored, now);
  } else if (Any(stored, kRepositoryStateSyncing)) {
    Repository_SyncStep(self, stored, now);
  } else if (Any(stored, kRepositoryStateErasing)) {
    Repository_EraseStep(self, now);
  }
}

}  // namespace

bool Repository_DocumentAuthenticate(RepositoryStruct* self, const char* url) {
  bool https = String_CompareLengthWithoutCase(url, "https:", 6);
  return (!https || self->authenticate) && Authenticate_Enabled();
}

bool Repository_Process(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  uint32_t actions = self->actionFlags.load();
  uint32_t stored = self->stateFlags.load();
  double now = Thread_GetTime();

  uint32_t flags = PhaseBits(self, actions, stored) | StatusBits(self);
  if (Stalled(self, actions, flags, now)) flags |= kRepositoryStateStalled;
  flags |= ActivityBits(self);
  constexpr uint32_t kBothKnown = kRepositoryStateLocalReady | kRepositoryStateRemoteIdKnown;
  if ((flags & kBothKnown) == kBothKnown) flags |= IdBits(self);
  if (flags != stored) ApplyChange(self, actions, stored, flags, now);

  stored = self->stateFlags.load();
  if (Any(actions, kRepositoryActionActive) && Any(stored, kRepositoryStateBusy)) WorkStep(self, stored, now);

  StorageCleanup_Process(self->localCleanup);
  StorageCleanup_Process(self->pendingCleanup);
  StorageCleanup_Process(self->markCleanup);
  Repository_ForEachStorage(self, [](void* storage) { Storage_Process(storage); });
  return true;
}
