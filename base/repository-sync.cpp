// The work of the repository's three phases: refresh (local metafile, alias, catalog, remote id),
// sync (remote metafile, storages and copies configured, pieces copied and applied, what the new
// content lacks cleaned up, the new metafile saved) and erase (installed content and metafile
// removed), and the on-disk marks that keep an interrupted sync from passing for a finished one.
//
// Durability: before a sync first writes into the installed content, a change mark is written
// beside the local metafile and synced to disk; while it stands the content counts as out of date
// and no piece is skipped on the old metafile's word (auto mask). The new metafile is written to a
// temporary name, synced and renamed over the old one; only then is the mark removed. A sync that
// is stopped anywhere and run again therefore checks every piece against the content on disk.
//
// The mark holds the metafile of the content being written, so that what a stopped sync left
// behind can be found by name: files of its target that are neither in the local metafile nor in
// the next target would otherwise stay forever. A sync to another target first erases the names
// the mark's target has and the new one lacks, and only then replaces the mark; an erase removes
// the mark's names with the installed ones. On disk there is thus never a file of the content's
// that neither the local metafile nor the mark names.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/deltasource.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/repository-process.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/meterrw.h"
#include "core/str.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

constexpr int32_t kVerboseLevel = 1;
constexpr int32_t kUrlSize = 4096;
constexpr int32_t kPathSize = 4096;
constexpr const char* kChangeMarkSuffix = ".changing";
constexpr const char* kSaveSuffix = ".saving";
constexpr int32_t kLocalMetaFileAttempts = 1;

// ---- Durable files ----------------------------------------------------------------------------

// Syncs a directory so that a name created, renamed or removed in it survives a crash.
int SyncDirectoryOf(const char* path) {
  char directory[kPathSize];
  String_CopyLength(directory, path, sizeof directory);
  Path_RemoveFilename(directory);
  if (directory[0] == 0) String_CopyLength(directory, ".", sizeof directory);
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  int error = fsync(descriptor) == 0 ? 0 : errno;
  close(descriptor);
  return error;
}

int SyncFile(const char* path) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  int error = fsync(descriptor) == 0 ? 0 : errno;
  close(descriptor);
  return error;
}

// Writes the text to the path and syncs file and directory; 0 or the system error.
int WriteDurable(const char* path, const std::string& text) {
  PlatformErrorCode folderError = 0;
  Path_CreateDirectory(path, true, &folderError);
  int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return errno;
  size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    ssize_t written = write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) done += static_cast<size_t>(written);
  }
  if (error == 0 && fsync(descriptor) != 0) error = errno;
  close(descriptor);
  return error != 0 ? error : SyncDirectoryOf(path);
}

// Removes the file (a missing one is fine) and syncs its directory; 0 or the system error.
int RemoveDurable(const char* path) {
  if (unlink(path) != 0) return errno == ENOENT ? 0 : errno;
  return SyncDirectoryOf(path);
}

bool MetaFilePath(RepositoryStruct* self, char* path, int32_t size) {
  if (size > 0) path[0] = 0;
  return Dictionary_GetStringByKey(self->config, "metafile", path, size) && path[0] != 0;
}

bool SidePath(RepositoryStruct* self, const char* suffix, char* path, int32_t size) {
  if (!MetaFilePath(self, path, size)) return false;
  size_t length = strlen(path);
  String_PrintCat(path, size, "%s", suffix);
  return strlen(path) == length + strlen(suffix);
}

// Reads a whole file; false when it cannot be opened or read.
bool ReadWhole(const char* path, std::string* bytes) {
  bytes->clear();
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char chunk[65536];
  ssize_t count = 0;
  while ((count = read(descriptor, chunk, sizeof chunk)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    bytes->append(chunk, static_cast<size_t>(count));
  }
  close(descriptor);
  return count == 0;
}

// The change mark holds the target's metafile document (what counts for "changing" is that the
// mark is there; its document says which names the stopped sync may have written). A target
// without its document at hand is named by its id alone.
bool ChangeMarkSet(RepositoryStruct* self, void* target, const char* targetId) {
  char path[kPathSize];
  if (!Repository_GetChangeMarkPath(self, path, sizeof path)) return true;
  const void* bytes = nullptr;
  int32_t size = 0;
  std::string document = MetaFile_GetOriginal(target, &bytes, &size)
                             ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                             : std::string(targetId) + "\n";
  int error = WriteDurable(path, document);
  if (error != 0) {
    Repository_Log(self, "Unable to mark content as changing (%s) (%d)", path, error);
    Repository_RecordError(self, kRepositorySourceMetaFileLocal, -1, kWebGetRequestPut, kWebGetErrorOS,
                           error + kPlatformErrnoBase);
    return false;
  }
  self->dirty = true;
  return true;
}

bool ChangeMarkClear(RepositoryStruct* self) {
  char path[kPathSize];
  if (!Repository_GetChangeMarkPath(self, path, sizeof path)) return true;
  int error = RemoveDurable(path);
  if (error != 0) {
    Repository_Log(self, "Unable to remove change mark (%s) (%d)", path, error);
    return false;
  }
  self->dirty = false;
  self->markListed = false;
  return true;
}

// ---- Configuration helpers ------------------------------------------------------------------

// The repository's value under a dotted path, else the application configuration's.
bool ConfigString(RepositoryStruct* self, void* config, const char* key, const char* appKey, char* out, int32_t size) {
  if (size > 0) out[0] = 0;
  if (Dictionary_GetStringByPath(config, key, out, size) && out[0] != 0) return true;
  return appKey != nullptr && self->appConfig != nullptr && Dictionary_GetStringByPath(self->appConfig, appKey, out, size) &&
         out[0] != 0;
}

bool ConfigInt(RepositoryStruct* self, void* config, const char* key, const char* appKey, int32_t* value) {
  if (Dictionary_GetInt32ByPath(config, key, value)) return true;
  return self->appConfig != nullptr && Dictionary_GetInt32ByPath(self->appConfig, appKey, value);
}

bool ConfigBool(void* config, const char* key, bool fallback) {
  bool value = fallback;
  if (!Dictionary_GetBooleanByKey(config, key, &value)) value = fallback;
  return value;
}

// The storages' meters report to the repository's: local and pending to the local meter, every
// remote to the remote meter.
void ConnectMeter(MeterRW parent, void* storage) {
  Meter read = nullptr;
  Meter write = nullptr;
  MeterRW_GetReadMeterHandle(parent, &read);
  MeterRW_GetWriteMeterHandle(parent, &write);
  MeterRW_SetReadParentHandle(Storage_GetMeterRWHandle(storage), read);
  MeterRW_SetWriteParentHandle(Storage_GetMeterRWHandle(storage), write);
}

void ConnectMeters(RepositoryStruct* self) {
  ConnectMeter(self->localMeter, self->localStorage);
  ConnectMeter(self->localMeter, self->pendingStorage);
  for (RepositoryRemote& remote : self->remotes) ConnectMeter(self->remoteMeter, remote.storage);
}

// The local storage, then the pending one when configured; *localEmpty and *pendingEmpty report
// the storages' "holds nothing yet" flag.
bool ConfigureLocalStorages(RepositoryStruct* self, void* config, bool* localEmpty, bool* pendingEmpty) {
  void* local = nullptr;
  if (!Dictionary_GetDictionaryByKey(config, "local", &local)) {
    Repository_ConfigMissing(self, "local");
    return false;
  }
  int32_t flags = 0;
  if (!Storage_Configure(self->localStorage, self->appConfig, local, &flags)) return false;
  *localEmpty = (flags & 1) != 0;
  void* pending = nullptr;
  if (Dictionary_GetDictionaryByKey(config, "pending", &pending)) {
    flags = 0;
    if (!Storage_Configure(self->pendingStorage, self->appConfig, pending, &flags)) return false;
    *pendingEmpty = (flags & 1) != 0;
  }
  return true;
}

bool ResizeRequestPool(RepositoryStruct* self, void* config) {
  int32_t requests = 0;
  if (!ConfigInt(self, config, "requests", "storage.requests", &requests)) {
    Repository_ConfigMissing(self, "requests");
    return false;
  }
  Repository_RequestListResize(self, requests);
  return true;
}

// ---- Refresh --------------------------------------------------------------------------------

void EndRefreshWithConfigError(RepositoryStruct* self) {
  Repository_RecordConfigError(self);
  Repository_SetRefresh(self, false);
}

void AliasStep(RepositoryStruct* self, double now) {
  double resume = 0;
  Alias_GetResumeTime(self->alias, &resume);
  if (Alias_IsAlive(self->alias) || resume > now) return;
  self->configuredRemoteId[0] = 0;
  if (!Dictionary_GetStringByPath(self->config, "remote.id", self->configuredRemoteId,
                                  sizeof self->configuredRemoteId) ||
      self->configuredRemoteId[0] == 0) {
    Dictionary_GetStringByKey(self->config, "remoteId", self->configuredRemoteId, sizeof self->configuredRemoteId);
  }
  char url[kUrlSize];
  if (self->configuredRemoteId[0] != 0) {
    Alias_SkipLoad(self->alias);
  } else if (ConfigString(self, self->config, "alias", "alias.url", url, sizeof url)) {
    Alias_SetKey(self->alias, self->name);
    Alias_Load(self->alias, url, Repository_DocumentAuthenticate(self, url));
  } else {
    Repository_VerboseLog(self, kVerboseLevel, "Alias not configured");
    Alias_SkipLoad(self->alias);
  }
}

void CatalogStep(RepositoryStruct* self, double now) {
  double resume = 0;
  Catalog_GetResumeTime(self->catalog, &resume);
  if (Catalog_IsAlive(self->catalog) || resume > now) return;
  char remoteId[kRepositoryRemoteIdSize];
  bool known = Repository_GetRemoteId(self, remoteId, sizeof remoteId);
  char base[kUrlSize];
  if (known && !self->catalogSetting) {
    Catalog_SetDelta(self->catalog, false);
    Catalog_SkipLoad(self->catalog);
  } else if (ConfigString(self, self->config, "catalog", "catalog.url", base, sizeof base)) {
    char localId[kRepositoryLocalIdSize];
    Repository_GetLocalId(self, localId, sizeof localId);
    Catalog_SetReportError(self->catalog, true);
    char url[kUrlSize];
    bool delta = false;
    if (!Catalog_BuildUrl(self->catalog, base, remoteId, localId, url, sizeof url, &delta)) {
      Repository_VerboseLog(self, kVerboseLevel, "Remote id required");
      EndRefreshWithConfigError(self);
      return;
    }
    Catalog_LoadFromBase(self->catalog, base, remoteId, localId, Repository_DocumentAuthenticate(self, url));
  } else {
    if (self->catalogSetting) Repository_VerboseLog(self, kVerboseLevel, "Catalog not configured");
    Catalog_SetDelta(self->catalog, false);
    Catalog_SkipLoad(self->catalog);
  }
}

// ---- Sync: configuration ----------------------------------------------------------------------

struct SyncPlan {
  int32_t copyFlags = kStorageCopyDefaultFlags;
  int32_t fileCompletes = 0;
  bool inplace = true;
  bool hasPending = false;
};

bool ConfigureMask(RepositoryStruct* self, void* config, int32_t pieceTotal, bool hasLocalId, SyncPlan* plan) {
  BitField_SetTotalBits(self->mask, pieceTotal);
  BitField_ClearAll(self->mask);
  char maskText[kUrlSize * 4] = "";
  bool hasMask = Dictionary_GetStringByKey(config, "mask", maskText, sizeof maskText) && maskText[0] != 0;
  if (!self->maskSetting || !hasMask) {
    BitField_SetTotalBits(self->mask, 0);
    StorageCopy_SetMaskBitFieldHandle(self->copy, nullptr);
    StorageCopy_SetMaskBitFieldHandle(self->applyCopy, nullptr);
    // The old metafile's word about unchanged pieces is not trusted while the content carries
    // the change mark: an interrupted sync may have overwritten any of them.
    if (self->maskSetting && hasLocalId && !self->dirty && ConfigBool(config, "autoMask", true)) {
      plan->copyFlags |= STORAGECOPY_FLAG_AUTOMASK;
    }
    return true;
  }
  void* wanted = nullptr;
  BitField_Create(&wanted);
  BitField_SetTotalBits(wanted, pieceTotal);
  bool decoded = BitField_FromBase64String(wanted, maskText);
  if (decoded) {
    BitField_Copy(self->mask, wanted);
    BitField_Invert(self->mask);
  }
  BitField_Release(&wanted);
  if (!decoded) {
    Repository_Log(self, "Invalid mask field (%s)", self->name);
    return false;
  }
  StorageCopy_SetMaskBitFieldHandle(self->copy, self->mask);
  StorageCopy_SetMaskBitFieldHandle(self->applyCopy, self->mask);
  return true;
}

// The change mark's metafile is that of another target than the remote metafile.
bool MarkNamesOtherTarget(RepositoryStruct* self) {
  if (!self->markListed) return false;
  char markId[kMetaFileIdSize] = "";
  char remoteId[kMetaFileIdSize] = "";
  MetaFile_GetId(self->markMetaFile, markId, sizeof markId);
  MetaFile_GetId(self->remoteMetaFile, remoteId, sizeof remoteId);
  return !String_CompareWithoutCase(markId, remoteId);
}

// The working configuration as the log gets it: without its private items (the dump skips them)
// and without the passwords, request headers, cookies and URL credentials a workflow passes in.
void LogConfig(RepositoryStruct* self, void* config) { Analytics_DumpScrubbed(config, self, Repository_Log); }

// Configures the storages and both copies for the sync; false (after its log line) for a
// configuration that cannot run.
bool ConfigureSync(RepositoryStruct* self, void* config) {
  char localId[kRepositoryLocalIdSize];
  Repository_GetLocalId(self, localId, sizeof localId);
  bool hasLocalId = localId[0] != 0;
  self->apply = false;
  if (!Catalog_IsLoadSkipped(self->catalog)) {
    void* catalogConfig = nullptr;
    if (!Catalog_GetConfigHandle(self->catalog, &catalogConfig) || catalogConfig == nullptr) {
      Repository_Log(self, "Catalog missing config");
      return false;
    }
    Dictionary_Merge(config, catalogConfig, 0);
  }
  for (const char* key : {"mask", "stageMask"}) {
    void* item = nullptr;
    if (Dictionary_ItemFindByKey(config, key, nullptr, &item)) Dictionary_ItemSetPrivate(config, item, true);
  }
  for (void* copy : {self->copy, self->applyCopy}) {
    StorageCopy_SetSourceMetaFileHandle(copy, self->remoteMetaFile);
    StorageCopy_SetDestMetaFileHandle(copy, self->localMetaFile);
  }
  int32_t pieceTotal = 0;
  PieceList_GetPieceTotal(MetaFile_GetPieceListHandle(self->remoteMetaFile), &pieceTotal);
  if (pieceTotal <= 0) {
    Repository_Log(self, "MetaFile missing pieces dictionary (%s)", self->name);
    return false;
  }

  SyncPlan plan;
  plan.hasPending = Dictionary_ContainsKey(config, "pending");
  plan.inplace = ConfigBool(config, "inplace", true);
  self->metafileSave = ConfigBool(config, "metafileSave", true);
  self->cleanup = ConfigBool(config, "cleanup", true);
  if (!ConfigureMask(self, config, pieceTotal, hasLocalId, &plan)) return false;
  if (!Repository_ConfigRemotes(self, config, localId)) return false;

  bool localEmpty = false;
  bool pendingEmpty = true;
  if (!ConfigureLocalStorages(self, config, &localEmpty, &pendingEmpty)) return false;
  if (localEmpty) plan.copyFlags &= ~STORAGECOPY_FLAG_DEST;
  if (plan.hasPending) {
    if (!plan.inplace) plan.copyFlags |= STORAGECOPY_FLAG_WRITEPENDING;
    if (!pendingEmpty) plan.copyFlags |= STORAGECOPY_FLAG_PENDING;
  }
  ConnectMeters(self);
  if (!ConfigInt(self, config, "fileCompletes", "storage.fileCompletes", &plan.fileCompletes)) {
    Repository_ConfigMissing(self, "fileCompletes");
    return false;
  }
  if (!ResizeRequestPool(self, config)) return false;

  if (self->delta && self->deltaRemote && hasLocalId) {
    if (!StorageDelta_Configure(self->deltaSource, self->appConfig, config)) return false;
    if (!plan.hasPending) {
      Repository_ConfigMissing(self, "pending");
      return false;
    }
    plan.copyFlags |= STORAGECOPY_FLAG_VCDIFF;
    if (plan.inplace) {
      self->apply = true;
      plan.copyFlags |= STORAGECOPY_FLAG_WRITEPENDING;
    }
  }
  // Pieces staged in the pending storage and never applied leave the installed content as it
  // was: erasing what the new content lacks, or saving its metafile, would break it and report it
  // current.
  self->staging = (plan.copyFlags & STORAGECOPY_FLAG_WRITEPENDING) != 0 && !self->apply;
  if (!hasLocalId && !plan.hasPending) self->cleanup = false;
  if (self->staging) self->cleanup = false;

  LogConfig(self, config);
  StorageCopy_SetFileCompletesInFlightMax(self->applyCopy, plan.fileCompletes);
  StorageCopy_SetFlags(self->applyCopy, STORAGECOPY_FLAG_DEST | STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_SOURCE |
                                            STORAGECOPY_FLAG_WRITE);
  StorageCopy_Configure(self->applyCopy);
  StorageCopy_SetFileCompletesInFlightMax(self->copy, plan.fileCompletes);
  StorageCopy_SetFlags(self->copy, plan.copyFlags);
  StorageCopy_Configure(self->copy);

  self->writesLocal = self->apply || (plan.copyFlags & STORAGECOPY_FLAG_WRITEPENDING) == 0;
  // Names a stopped sync to another target may have left, and the new target lacks, go before
  // the mark is given to the new target (nothing else would ever name them again).
  self->markCleanupWanted = self->writesLocal && MarkNamesOtherTarget(self) && ConfigBool(config, "cleanup", true);
  return true;
}

// The installed content is marked as changing before anything can write into it; then the copy
// starts.
bool StartCopy(RepositoryStruct* self) {
  char remoteId[kRepositoryRemoteIdSize];
  Repository_GetRemoteId(self, remoteId, sizeof remoteId);
  if (self->writesLocal && !ChangeMarkSet(self, self->remoteMetaFile, remoteId)) return false;
  StorageCopy_Start(self->copy);
  self->copyStarted = true;
  return true;
}

bool StartMarkCleanup(RepositoryStruct* self, void* dest);

void EndSyncWithConfigError(RepositoryStruct* self) {
  // A change mark write failure has recorded its own error.
  if (self->lastError.source != kRepositorySourceMetaFileLocal || self->lastError.type != kWebGetRequestPut) {
    Repository_RecordConfigError(self);
  }
  Repository_SetSync(self, false);
}

// Configures the sync, erases what the change mark's other target left (when it must), then
// starts the copy: one of these per step.
void StartSync(RepositoryStruct* self) {
  if (self->syncConfigured) {
    if (self->markCleanupWanted && !(self->markCleanupStarted && StorageCleanup_IsComplete(self->markCleanup))) {
      StartMarkCleanup(self, self->remoteMetaFile);
      return;
    }
    if (!StartCopy(self)) EndSyncWithConfigError(self);
    return;
  }
  if (!MetaFile_IsOk(self->remoteMetaFile)) {
    // The load's own error was recorded by the policy when it failed; a document that filled part
    // of its lists and then failed is never copied from.
    Repository_Log(self, "Remote metafile not loaded");
    if (self->lastError.source != kRepositorySourceMetaFileRemote) Repository_RecordConfigError(self);
    Repository_SetSync(self, false);
    return;
  }
  void* config = nullptr;
  Dictionary_Create(&config);
  Dictionary_Merge(config, self->config, 0);
  self->syncConfigured = ConfigureSync(self, config);
  Dictionary_Release(&config);
  if (!self->syncConfigured) EndSyncWithConfigError(self);
}

void LoadRemoteMetaFile(RepositoryStruct* self, double now) {
  if (MetaFile_IsAlive(self->remoteMetaFile) || MetaFile_GetResumeTime(self->remoteMetaFile) > now) return;
  char address[kUrlSize];
  if (!ConfigString(self, self->config, "remote.metafile", nullptr, address, sizeof address) &&
      !Catalog_GetMetaFile(self->catalog, address, sizeof address)) {
    Repository_ConfigMissing(self, "remote.metafile");
    Repository_SetSync(self, false);
    return;
  }
  char shown[kUrlSize];
  String_ScrubUrls(address, shown, sizeof shown);
  Repository_Log(self, "Loading remote metafile (%s)", shown);
  // A digest left from an earlier save or load of this object is not the expected one.
  char digest[kUrlSize] = "";
  Dictionary_GetStringByKey(self->config, "metafileDigest", digest, sizeof digest);
  MetaFile_SetDigest(self->remoteMetaFile, digest);
  char url[kUrlSize];
  bool isUrl = String_CompareBeginningWithoutCase(address, "file:") ||
               String_CompareBeginningWithoutCase(address, "http:") ||
               String_CompareBeginningWithoutCase(address, "https:");
  if (isUrl) {
    String_CopyLength(url, address, sizeof url);
  } else {
    Path_ConvertToURL(address, url, sizeof url);
  }
  MetaFile_Load(self->remoteMetaFile, url, Repository_DocumentAuthenticate(self, url));
}

// ---- Sync: after the copy -------------------------------------------------------------------

bool NeedsLocalCleanup(RepositoryStruct* self) {
  return (self->stateFlags.load() & kRepositoryStateNoLocalId) == 0;
}

// Complete when every cleanup this phase needs was started in it and has finished.
bool CleanupsDone(RepositoryStruct* self) {
  if (!self->copyStarted) return false;
  bool localDone = !NeedsLocalCleanup(self) ||
                   (self->localCleanupStarted && StorageCleanup_IsComplete(self->localCleanup));
  bool pendingDone = !Storage_HasInterface(self->pendingStorage) ||
                     (self->pendingCleanupStarted && StorageCleanup_IsComplete(self->pendingCleanup));
  bool markDone = !self->markCleanupWanted ||
                  (self->markCleanupStarted && StorageCleanup_IsComplete(self->markCleanup));
  return localDone && pendingDone && markDone;
}

// Erases from the local storage what the change mark's metafile names and dest lacks (everything
// it names when dest is null). Started once per phase.
bool StartMarkCleanup(RepositoryStruct* self, void* dest) {
  if (self->markCleanupStarted) return false;
  StorageCleanup_SetStorageHandle(self->markCleanup, self->localStorage);
  StorageCleanup_SetSourceMetaFileHandle(self->markCleanup, self->markMetaFile);
  if (dest == nullptr) {
    StorageCleanup_SetBlankDestMetaFileHandle(self->markCleanup);
  } else {
    StorageCleanup_SetDestMetaFileHandle(self->markCleanup, dest);
  }
  Repository_Log(self, "Cleaning what a stopped sync left");
  StorageCleanup_Start(self->markCleanup);
  self->markCleanupStarted = true;
  return true;
}

// The local cleanup removes what the local metafile lists and localDest lacks (everything when
// localDest is null); the pending cleanup removes every staged piece of the remote metafile.
void StartCleanups(RepositoryStruct* self, void* localDest) {
  if (NeedsLocalCleanup(self) && !self->localCleanupStarted) {
    StorageCleanup_SetStorageHandle(self->localCleanup, self->localStorage);
    StorageCleanup_SetSourceMetaFileHandle(self->localCleanup, self->localMetaFile);
    if (localDest == nullptr) {
      StorageCleanup_SetBlankDestMetaFileHandle(self->localCleanup);
    } else {
      StorageCleanup_SetDestMetaFileHandle(self->localCleanup, localDest);
    }
    Repository_Log(self, "Cleaning");
    StorageCleanup_Start(self->localCleanup);
    self->localCleanupStarted = true;
  }
  if (Storage_HasInterface(self->pendingStorage) && !self->pendingCleanupStarted) {
    StorageCleanup_SetStorageHandle(self->pendingCleanup, self->pendingStorage);
    StorageCleanup_SetSourceMetaFileHandle(self->pendingCleanup, self->remoteMetaFile);
    StorageCleanup_SetBlankDestMetaFileHandle(self->pendingCleanup);
    Repository_Log(self, "Cleaning Pending");
    StorageCleanup_Start(self->pendingCleanup);
    self->pendingCleanupStarted = true;
  }
  if (self->markCleanupWanted) StartMarkCleanup(self, localDest);
}

// The sync action was cleared (by the owner, from any thread, or by the sync step itself). Its
// copies and cleanups were shut down then, and a part shut down counts as complete: that is no
// sign that the work was done.
bool SyncTakenBack(RepositoryStruct* self) { return (self->actionFlags.load() & kRepositoryActionSync) == 0; }

// The new metafile goes to a temporary name first; once it is written it is synced and renamed
// over the old one, so the local metafile is always one whole document. Only the save this sync
// started counts: the document keeps its save-complete mark from the save of an earlier sync,
// and is complete for this one once that save has ended without error.
void SaveMetaFile(RepositoryStruct* self, double now) {
  char path[kPathSize];
  char temporary[kPathSize];
  MetaFilePath(self, path, sizeof path);
  SidePath(self, kSaveSuffix, temporary, sizeof temporary);
  if (self->metafileSaveStarted && MetaFile_IsOk(self->remoteMetaFile) &&
      MetaFile_IsSaveComplete(self->remoteMetaFile)) {
    // The rename makes the new content count as installed, so the action is looked at once more
    // right before it: a sync taken back from another thread may have shut the copies down just
    // as an earlier step, past its own look, took them for done.
    if (self->saveResumeTime > now || SyncTakenBack(self)) return;
    int error = SyncFile(temporary);
    if (error == 0 && rename(temporary, path) != 0) error = errno;
    if (error == 0) error = SyncDirectoryOf(path);
    if (error == 0) {
      self->metafileSaved = true;
      return;
    }
    Repository_Error(self, kRepositorySourceMetaFileRemote, -1, self->errorCount, kWebGetRequestPut, kWebGetErrorOS,
                     error + kPlatformErrnoBase, &self->saveResumeTime);
    return;
  }
  if (MetaFile_IsAlive(self->remoteMetaFile) || MetaFile_GetResumeTime(self->remoteMetaFile) > now) return;
  Repository_Log(self, "Saving metafile (%s)", path);
  MetaFile_SetHashAlgorithm(self->remoteMetaFile, "SHA256");
  self->metafileSaveStarted = MetaFile_Save(self->remoteMetaFile, temporary);
}

}  // namespace

// ---- Public steps ---------------------------------------------------------------------------

bool Repository_GetChangeMarkPath(void* repo, char* buffer, int32_t capacity) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(buffer);
  return SidePath(self, kChangeMarkSuffix, buffer, capacity);
}

void Repository_ChangeMarkRead(RepositoryStruct* self) {
  char path[kPathSize];
  self->dirty = Repository_GetChangeMarkPath(self, path, sizeof path) && Path_Exists(path);
  self->markListed = false;
  if (!self->dirty) return;
  Repository_Log(self, "Content was left changing (%s)", path);
  // A mark without a readable document (or naming its target by id only) still says "changing".
  std::string document;
  int32_t code = 0;
  int32_t extendedCode = 0;
  self->markListed = ReadWhole(path, &document) &&
                     MetaFile_LoadBuffer(self->markMetaFile, document.data(), static_cast<int32_t>(document.size()),
                                         &code, &extendedCode);
}

void Repository_RefreshStep(RepositoryStruct* self, uint32_t stateFlags, double now) {
  if (!Alias_IsLoadComplete(self->alias) || !Alias_IsOk(self->alias)) {
    AliasStep(self, now);
    return;
  }
  if (!Catalog_IsLoadComplete(self->catalog) || !Catalog_IsOk(self->catalog)) {
    CatalogStep(self, now);
    return;
  }
  bool failed = false;
  if ((stateFlags & kRepositoryStateLocalReady) == 0) {
    Repository_Log(self, "Local metafile not loaded");
    failed = true;
  }
  if ((stateFlags & kRepositoryStateRemoteIdKnown) == 0) {
    Repository_Log(self, "Remote metafile not loaded");
    failed = true;
  }
  if (failed) Repository_RecordConfigError(self);
  Repository_SetRefresh(self, false);
}

void Repository_SyncStep(RepositoryStruct* self, uint32_t stateFlags, double now) {
  Debug_AssertText((stateFlags & REPOSITORY_STATEFLAG_CATALOG) != 0,
                   "ThisIs(Repository->StateFlags, REPOSITORY_STATEFLAG_CATALOG)",
                   "Repository refresh must be called before sync");
  if (SyncTakenBack(self)) {
    // What is in flight drains; nothing is cleaned, saved or unmarked on the word of a part that
    // was shut down. The change mark stays, so the next sync checks every piece and finishes.
  } else if (!self->copyStarted && !MetaFile_IsLoadComplete(self->remoteMetaFile)) {
    LoadRemoteMetaFile(self, now);
  } else if (!Repository_IsCopyComplete(self)) {
    if (!StorageCopy_IsAlive(self->copy)) StartSync(self);
  } else if (self->apply && !Repository_IsApplyComplete(self)) {
    if (!StorageCopy_IsAlive(self->applyCopy)) {
      // The apply writes over the old content the delta cache was read from: what the cache holds
      // is of no further use, and no longer true of the content once the first piece lands.
      StorageDelta_CacheClear(self->deltaSource);
      StorageCopy_Start(self->applyCopy);
    }
    self->copyStarted = true;
  } else if (self->cleanup && !CleanupsDone(self)) {
    StartCleanups(self, self->remoteMetaFile);
  } else if (self->metafileSave && !self->staging && !self->metafileSaved) {
    SaveMetaFile(self, now);
  } else {
    // The mark stays when the new metafile was not saved: the old one no longer describes the
    // content, and its word must not be taken by a later sync.
    if (self->metafileSaved) ChangeMarkClear(self);
    Repository_SetSync(self, false);
  }
  StorageCopy_Process(self->copy);
  StorageCopy_Process(self->applyCopy);
}

void Repository_EraseStep(RepositoryStruct* self, double now) {
  char path[kPathSize];
  if (!Storage_HasInterface(self->localStorage)) {
    char localId[kRepositoryLocalIdSize];
    Repository_GetLocalId(self, localId, sizeof localId);
    // Content a stopped sync wrote is erased as installed content is, by the mark's names.
    if (localId[0] == 0 && !self->markListed) {
      Repository_SetErase(self, false);
      return;
    }
    bool localEmpty = false;
    bool pendingEmpty = true;
    if (!ConfigureLocalStorages(self, self->config, &localEmpty, &pendingEmpty) ||
        !ResizeRequestPool(self, self->config)) {
      if (self->lastError.source != kRepositorySourceConfig) Repository_RecordConfigError(self);
      Repository_SetErase(self, false);
      return;
    }
    ConnectMeters(self);
    // The last sync may have had nothing to clean; an erase removes what the metafile lists.
    self->cleanup = ConfigBool(self->config, "cleanup", true);
    self->markCleanupWanted = self->markListed;
    self->copyStarted = true;
  } else if (self->cleanup && !CleanupsDone(self)) {
    StartCleanups(self, nullptr);
  } else if (self->metafileSave && MetaFilePath(self, path, sizeof path) && Path_Exists(path)) {
    if (self->eraseResumeTime > now) return;
    Repository_Log(self, "Erasing MetaFile (%s)", path);
    ChangeMarkClear(self);
    PlatformErrorCode error = 0;
    if (!Path_EraseFile(path, kLocalMetaFileAttempts, &error)) {
      Repository_Error(self, kRepositorySourceMetaFileLocal, -1, self->errorCount, kWebGetRequestDelete,
                       kWebGetErrorOS, error, &self->eraseResumeTime);
      return;
    }
    Path_RemoveFilename(path);
    if (Path_DirectoryExists(path)) {
      Path_EnsureWritable(path);
      if (Platform_RemoveDirectory(path)) Repository_VerboseLog(self, kVerboseLevel, "Collapse directory (%s)", path);
    }
  } else {
    ChangeMarkClear(self);
    Repository_SetErase(self, false);
  }
}
