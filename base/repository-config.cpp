// The repository object: its creation and teardown, the owner's settings, the one change path of
// the action flags, the queries, the configuration with its remote storages, the copies' choice
// of a source, and the pool of storage requests lent to the copies.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <random>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/deltasource.h"
#include "base/metafile.h"
#include "base/repository-internal.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "web/webget.h"

namespace {

// Progress weights of the copy and of the apply copy (single-precision values, widened).
constexpr double kCopyFileWeight = 0.2f;
constexpr double kCopyPieceWeight = 0.8f;
constexpr double kApplyFileWeight = 0.4f;
constexpr double kApplyPieceWeight = 0.6f;

// A request that failed more than once is not lent again for 15 to 29 seconds.
constexpr double kRequestHoldBack = 15;
constexpr int32_t kRequestHoldBackRange = 15;
constexpr int32_t kRequestHoldBackErrors = 1;

// The instance id doubles as the sender name under which the interop observer is added in
// Repository_Create and removed in Repository_Delete, so both calls must see the same id.
const char* SenderOf(RepositoryStruct* self) { return self->header.InstanceId; }

// A page script that holds the repository keeps it alive.
bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  // A notification without an info dictionary, or without an "addRef" key, is ignored but still
  // reported as handled. A true value adds a reference and a false value drops one.
  bool addRef = false;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "addRef", &addRef)) return true;
  if (addRef) {
    Repository_AddRef(user);
  } else {
    // Repository_Release takes the address of the local copy of user, so only that local is
    // cleared; the observer registration itself is untouched.
    Repository_Release(&user);
  }
  return true;
}

void CallFlagChange(RepositoryStruct* self, const CallbackBase& slot, uint32_t oldFlags, uint32_t newFlags) {
  // The owner's flag-change callback is optional: when the slot holds no function, nothing is
  // called and the flag change still stands.
  void* user = nullptr;
  RepositoryFlagChangeCallback function = nullptr;
  if (CallbackBase_Get(&slot, &user, &function)) function(self, user, oldFlags, newFlags);
}

// Storages log through the repository, so one log callback receives the lines of every part.
void AttachStorage(RepositoryStruct* self, void* storage) {
  // The log callback goes through the repository's own Repository_Log, and the storage is given
  // whatever event queue the repository holds at this moment.
  Storage_SetLogCallback(storage, self, Repository_Log);
  Storage_SetEventQueueHandle(storage, self->eventQueue);
}

// Runs on the IO worker: the owner may expand or filter the parsed catalog before it is read.
void CatalogBuild(void*, void* repo, void* dictionary) {
  // The repository handle arrives as the user pointer, so Repository_Self checks its tag before
  // the owner's catalog-build callback gets the dictionary.
  RepositoryStruct* self = Repository_Self(repo);
  void* user = nullptr;
  RepositoryCatalogBuildCallback function = nullptr;
  if (CallbackBase_Get(&self->catalogBuild, &user, &function)) function(self, user, dictionary);
}

// The delta source's read of the base pieces finishes the storage's step; its code is negated so
// that the copy tells a failure of the local base from a failure of the remote.
void DeltaSourceGetComplete(void*, void*, void* operation, int32_t error, int32_t detail) {
  // The negation is the only change. An error of 5 from the local base reaches the storage
  // operation as -5, while remote failures keep their positive codes.
  Storage_OperationComplete(static_cast<StorageOperation*>(operation), -error, detail);
}

// Both copies fetch through the repository: its source choice, request pool and error policy.
void CreateCopy(RepositoryStruct* self, void** copy) {
  // The copy logs through the repository, picks each remote with Repository_GetLeastUsedMember and
  // borrows requests from the repository pool. It writes into the local storage and uses the
  // pending storage as its pending handle.
  StorageCopy_Create(copy);
  StorageCopy_SetLogCallback(*copy, self, Repository_Log);
  StorageCopy_SetSourceCallback(*copy, self, Repository_GetLeastUsedMember);
  StorageCopy_SetErrorCallback(*copy, self, Repository_CopyErrorCallback);
  StorageCopy_SetRequestAcquireCallback(*copy, self, Repository_RequestAcquire);
  StorageCopy_SetRequestReleaseCallback(*copy, self, Repository_RequestRelease);
  StorageCopy_SetDestHandle(*copy, self->localStorage);
  StorageCopy_SetPendingHandle(*copy, self->pendingStorage);
}

void CreateCleanup(RepositoryStruct* self, void** cleanup, void* storage, StorageCleanupErrorCallback onError) {
  // Each cleanup logs through the repository and reports failures through the error callback it is
  // given, so the pending cleanup can use a different handler from the local ones.
  StorageCleanup_Create(cleanup);
  StorageCleanup_SetLogCallback(*cleanup, self, Repository_Log);
  StorageCleanup_SetStorageHandle(*cleanup, storage);
  StorageCleanup_SetErrorCallback(*cleanup, self, onError);
}

void ShutdownCleanups(RepositoryStruct* self) {
  // All three cleanups are shut down together. Repository_SetActionFlags calls this when sync or
  // erase is cleared, and Repository_Delete calls it before releasing them.
  StorageCleanup_Shutdown(self->localCleanup);
  StorageCleanup_Shutdown(self->pendingCleanup);
  StorageCleanup_Shutdown(self->markCleanup);
}

void ReleaseRemotes(RepositoryStruct* self) {
  // Each remote storage is released before the list is emptied, so no entry is left holding a
  // released handle.
  for (RepositoryRemote& remote : self->remotes) Storage_Release(&remote.storage);
  self->remotes.clear();
}

bool CreateRequest(RepositoryRequest* node) {
  void* deltaRequest = nullptr;
  // Each pooled storage request is paired with a delta request of its own.
  // Repository_DeltaSourceGet later points that delta request at the local metafile.
  StorageRequest_Create(&node->request);
  StorageRequest_Create(&deltaRequest);
  StorageRequest_SetDeltaRequestHandle(node->request, deltaRequest);
  // The creator's local reference is dropped once the delta request is attached. This function
  // always reports success.
  StorageRequest_Release(&deltaRequest);
  return true;
}

bool ConfigRemoteEntry(RepositoryStruct* self, void* entry, const char* localId);

// Every dictionary of a list, in order; the first failure fails the whole.
bool ConfigRemoteList(RepositoryStruct* self, void* list, const char* localId) {
  // Items that are not dictionaries are skipped without failing. Entries added before a failing
  // entry stay in the remote list.
  int32_t count = 0;
  Dictionary_ItemGetCount(list, &count);
  for (int32_t position = 0; position < count; position++) {
    void* child = nullptr;
    if (!Dictionary_GetDictionaryByIndex(list, position, &child)) continue;
    if (!ConfigRemoteEntry(self, child, localId)) return false;
  }
  return true;
}

// A "mux" entry stands for the dictionaries of its "storages" list; they may nest.
bool ConfigRemoteMux(RepositoryStruct* self, void* entry, const char* localId) {
  void* storages = nullptr;
  // A mux entry without a "storages" list is logged and fails the whole configuration. A nested
  // mux recurses through ConfigRemoteList and ConfigRemoteEntry.
  if (!Dictionary_GetListByKey(entry, "storages", &storages)) {
    Repository_Log(self, "Configuration dictionary missing %s", "storages");
    return false;
  }
  return ConfigRemoteList(self, storages, localId);
}

bool ConfigRemoteEntry(RepositoryStruct* self, void* entry, const char* localId) {
  char type[kStorageTypeSize] = "";
  // A missing "type" leaves the buffer empty, so the entry is treated as a single storage. The
  // comparison ignores case, so "MUX" also counts as a mux.
  Dictionary_GetStringByKey(entry, "type", type, sizeof type);
  if (String_CompareWithoutCase(type, "mux")) return ConfigRemoteMux(self, entry, localId);

  char source[kRepositorySourceIdSize] = "";
  // The local id, or an empty string when none is given, is written into the entry as its "source"
  // before the storage reads the entry in Storage_Configure.
  String_CopyLength(source, localId != nullptr ? localId : "", sizeof source);
  Dictionary_SetStringByKey(entry, "source", source);
  void* storage = nullptr;
  Storage_Create(&storage);
  AttachStorage(self, storage);
  Storage_SetDeltaSourceCallback(storage, self, Repository_DeltaSourceGet);
  // When configuration fails, the half-built storage is released and the caller's whole remote
  // configuration fails.
  if (!Storage_Configure(storage, self->appConfig, entry, nullptr)) {
    Storage_Release(&storage);
    return false;
  }
  // Delta fetching stays on only when the repository's delta setting is on and a local id exists
  // to diff against. Otherwise the VCDiff flag is cleared here, before deltaRemote is decided.
  if (!self->delta || source[0] == 0) Storage_SetFlags(storage, Storage_GetFlags(storage) & ~kStorageFlagVCDiff);
  // deltaRemote is only ever set to true here, so one delta-capable remote is enough for
  // Repository_HasDeltaRemote to report true.
  if ((Storage_GetFlags(storage) & kStorageFlagVCDiff) != 0) self->deltaRemote = true;

  int32_t existing = 0;
  // Disabled remotes count too, and identifiers match without regard to case. A second connection
  // to the same identifier is therefore dropped.
  Repository_RemoteGetIdentifierCount(self, Storage_GetIdentifierPtr(storage), false, &existing);
  if (existing > 0) {
    Repository_Log(self, "Connection (%s) ignored: storage connection already exists",
                   Storage_GetIdentifierPtr(storage));
    Storage_Release(&storage);
    // A duplicate is logged and released but returns true, so it does not fail the rest of the
    // list.
    return true;
  }
  // Every new remote starts out enabled.
  self->remotes.push_back(RepositoryRemote{storage, true});
  return true;
}

}  // namespace

// Repository_TranslateSource searches this table by source value, so the row order does not matter
// for lookups. The first row doubles as the fallback name.
const RepositorySourceString Repository_SourceStringTable[kRepositorySourceCount] = {
    {kRepositorySourceAlias, "Alias"},
    {kRepositorySourceCatalog, "Catalog"},
    {kRepositorySourceMetaFileLocal, "MetaFileLocal"},
    {kRepositorySourceMetaFileRemote, "MetaFileRemote"},
    {kRepositorySourceStorageLocal, "StorageLocal"},
    {kRepositorySourceStorageRemote, "StorageRemote"},
    {kRepositorySourceStorageDelta, "StorageDelta"},
    {kRepositorySourceStoragePending, "StoragePending"},
    {kRepositorySourceConfig, "Config"},
};

RepositoryStruct* Repository_Self(void* handle) {
  // Every public entry point turns its handle into the struct through this tag check against
  // kRepositoryTag.
  return Class_CheckTagAs<RepositoryStruct>(handle, kRepositoryTag, __FILE__, __LINE__);
}

CLASS_PRINT_DEFINE_FAMILY(Repository, Repository_Self, print, "Repository");
CLASS_REFCOUNT_DEFINE(Repository, void*, Repository_Self);

bool Repository_GetVerbose(void* repo, bool* on) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool Repository_VerboseLog(void* repo, int32_t level, const char* format, ...) {
  RepositoryStruct* self = Repository_Self(repo);
  // When the level is not enabled, nothing is formatted or written and false is returned.
  if (!Repository_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = Repository_VLogInt(self, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Repository_VLogInt(void* repo, int32_t indent, const char* format, va_list arguments) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(format);
  // The print block is set up again on every call, before the message is handed to
  // ClassPrint_VLog.
  ClassPrint_Setup(&self->print, self, "Repository", __FILE__, __LINE__);
  return ClassPrint_VLog(&self->print, indent, format, arguments);
}

bool Repository_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The handle is ignored. Lines go to the global log at debug level, with no repository prefix.
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

bool Repository_ValidHandle(void* repo) {
  // The tag is read directly and a null handle gives false, so this can test a handle without
  // going through Repository_Self's check.
  return repo != nullptr && static_cast<ClassHeader*>(repo)->Tag == kRepositoryTag;
}

int32_t Repository_Random(RepositoryStruct* self, int32_t range) {
  // range must be positive. The engine's output is reduced modulo range, so 15 yields a value from
  // 0 to 14.
  return static_cast<int32_t>(self->random() % static_cast<uint32_t>(range));
}

bool Repository_SetRandomSeed(void* repo, uint32_t seed) {
  // A fixed seed makes the hold-back delays chosen in Repository_RequestRelease repeatable.
  Repository_Self(repo)->random.seed(seed);
  return true;
}

// ---- Life -----------------------------------------------------------------------------------

bool Repository_Create(void** repo) {
  Debug_CheckPointer(repo);
  *repo = nullptr;
  // The instance is tracked, and Repository_Delete is registered as its destructor, which is what
  // the reference-count release reaches when the count runs out.
  RepositoryStruct* self = Class_Create(RepositoryStruct, kRepositoryTag, Repository_Delete, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "Repository", __FILE__, __LINE__);
  // Each instance starts with a nondeterministic seed, and the owning thread defaults to the
  // creating thread until Repository_SetThreadId changes it.
  self->random.seed(std::random_device{}());
  self->threadId.store(Thread_GetCurrentId());
  Catalog_Create(&self->catalog);
  Catalog_SetLogCallback(self->catalog, self, Repository_Log);
  Catalog_SetErrorCallback(self->catalog, self, Repository_CatalogError);
  Catalog_SetBuildCallback(self->catalog, self, CatalogBuild);
  Alias_Create(&self->alias);
  Alias_SetLogCallback(self->alias, self, Repository_Log);
  Alias_SetErrorCallback(self->alias, self, Repository_AliasError);
  Storage_Create(&self->localStorage);
  AttachStorage(self, self->localStorage);
  Storage_Create(&self->pendingStorage);
  AttachStorage(self, self->pendingStorage);
  Dictionary_Create(&self->config);
  // Both copies share one setup and differ only in the progress weights set below.
  for (void** copy : {&self->copy, &self->applyCopy}) CreateCopy(self, copy);
  StorageCopy_SetFileWeight(self->copy, kCopyFileWeight);
  StorageCopy_SetPieceWeight(self->copy, kCopyPieceWeight);
  StorageCopy_SetFileWeight(self->applyCopy, kApplyFileWeight);
  StorageCopy_SetPieceWeight(self->applyCopy, kApplyPieceWeight);
  CreateCleanup(self, &self->localCleanup, self->localStorage, Repository_CleanupErrorCallback);
  CreateCleanup(self, &self->pendingCleanup, self->pendingStorage, Repository_CleanupPendingErrorCallback);
  // The mark cleanup works on the same local storage as the local cleanup and reports through the
  // same error handler.
  CreateCleanup(self, &self->markCleanup, self->localStorage, Repository_CleanupErrorCallback);
  StorageDelta_Create(&self->deltaSource);
  StorageDelta_SetLogCallback(self->deltaSource, self, Repository_Log);
  // The delta source reads base pieces from the local storage, which is what
  // Repository_DeltaSourceGet relies on.
  StorageDelta_SetSourceHandle(self->deltaSource, self->localStorage);
  BitField_Create(&self->mask);
  MetaFile_Create(&self->localMetaFile);
  MetaFile_SetLogCallback(self->localMetaFile, self, Repository_Log);
  // The local metafile is told not to report errors, while the remote metafile keeps its original
  // as well.
  MetaFile_SetReportError(self->localMetaFile, false);
  MetaFile_SetErrorCallback(self->localMetaFile, self, Repository_MetaFileLocalError);
  MetaFile_Create(&self->remoteMetaFile);
  MetaFile_SetLogCallback(self->remoteMetaFile, self, Repository_Log);
  MetaFile_SetKeepOriginal(self->remoteMetaFile, true);
  MetaFile_SetErrorCallback(self->remoteMetaFile, self, Repository_MetaFileRemoteError);
  MetaFile_Create(&self->markMetaFile);
  MetaFile_SetLogCallback(self->markMetaFile, self, Repository_Log);
  // Both meters feed their read and write totals to the root meter.
  for (MeterRW* meter : {&self->localMeter, &self->remoteMeter}) {
    MeterRW_Create(meter);
    MeterRW_SetReadParentHandle(*meter, Meter_RootHandle());
    MeterRW_SetWriteParentHandle(*meter, Meter_RootHandle());
  }
  // The observer is added last, once every part exists, so a script's addRef cannot reach a
  // half-built repository.
  NotificationCenter_AddInteropObserver(SenderOf(self), self, OnInteropReference);
  *repo = self;
  return true;
}

bool Repository_Delete(void** repo) {
  Debug_CheckPointer(repo);
  RepositoryStruct* self = Repository_Self(*repo);
  // The interop observer is removed first, so no script can add or drop references while the
  // repository is being torn down.
  NotificationCenter_RemoveInteropObserver(SenderOf(self), self, OnInteropReference);
  Repository_Shutdown(self);
  if (self->eventQueue != nullptr) EventQueue_RemoveInstance(self->eventQueue, self);
  // Resizing the pool to zero releases every pooled request before the copies that borrowed them
  // are shut down and released.
  Repository_RequestListResize(self, 0);
  StorageRequest_ReleaseIdleBuffers();
  for (void** copy : {&self->copy, &self->applyCopy}) {
    // Each copy is shut down, then reset, then released, in that order.
    StorageCopy_Shutdown(*copy);
    StorageCopy_Reset(*copy);
    StorageCopy_Release(copy);
  }
  ShutdownCleanups(self);
  StorageCleanup_Release(&self->localCleanup);
  StorageCleanup_Release(&self->pendingCleanup);
  StorageCleanup_Release(&self->markCleanup);
  MetaFile_Release(&self->localMetaFile);
  MetaFile_Release(&self->remoteMetaFile);
  MetaFile_Release(&self->markMetaFile);
  BitField_Release(&self->mask);
  Dictionary_Release(&self->config);
  StorageDelta_Release(&self->deltaSource);
  Storage_Release(&self->localStorage);
  Storage_Release(&self->pendingStorage);
  ReleaseRemotes(self);
  Catalog_Release(&self->catalog);
  Alias_Release(&self->alias);
  MeterRW_Release(&self->localMeter);
  MeterRW_Release(&self->remoteMeter);
  // The event queue is released only after every part that was handed it has been released.
  if (self->eventQueue != nullptr) EventQueue_Release(&self->eventQueue);
  CallbackBase_ResetReal(&self->stateFlagChange);
  CallbackBase_ResetReal(&self->actionFlagChange);
  CallbackBase_ResetReal(&self->catalogBuild);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *repo = nullptr;
  return true;
}

// ---- Set-up ---------------------------------------------------------------------------------

bool Repository_SetConfigHandle(void* repo, void* appConfig) {
  RepositoryStruct* self = Repository_Self(repo);
  self->appConfig = appConfig;
  // A limit is 0 when no application config is set. Both metafiles read the same
  // "metafile.limitSize" key.
  auto limit = [appConfig](const char* key) {
    int32_t bytes = 0;
    if (appConfig != nullptr) Dictionary_GetInt32ByPath(appConfig, key, &bytes);
    return bytes;
  };
  MetaFile_SetLimitSize(self->localMetaFile, limit("metafile.limitSize"));
  MetaFile_SetLimitSize(self->remoteMetaFile, limit("metafile.limitSize"));
  Catalog_SetLimitSize(self->catalog, limit("catalog.limitSize"));
  Alias_SetLimitSize(self->alias, limit("alias.limitSize"));
  return true;
}

void* Repository_GetConfigHandle(void* repo) { return Repository_Self(repo)->appConfig; }

bool Repository_SetConfigDictionaryHandle(void* repo, void* dictionary) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(dictionary);
  // The given dictionary is synced into the repository's own config, so the caller keeps ownership
  // of it.
  Dictionary_Sync(self->config, dictionary, nullptr, nullptr);
  // A missing "repository" name is logged and recorded as a config error. The dictionary sync
  // above has already taken effect by then.
  if (!Dictionary_GetStringByKey(self->config, "repository", self->name, sizeof self->name)) {
    Repository_ConfigMissing(self, "repository");
    return false;
  }
  self->localMetaFileConfigured = true;
  // Without a "metafile" key, the local metafile is marked unconfigured and saving is switched off
  // as well.
  if (!Dictionary_ContainsKey(self->config, "metafile")) {
    self->localMetaFileConfigured = false;
    self->metafileSave = false;
  }
  return true;
}

void* Repository_GetConfigDictionaryHandle(void* repo) { return Repository_Self(repo)->config; }

bool Repository_SetEventQueueHandle(void* repo, EventQueue queue) {
  RepositoryStruct* self = Repository_Self(repo);
  // The new queue gains its reference before the old one is released, so passing the queue already
  // held does not free it.
  if (queue != nullptr) EventQueue_AddRef(queue);
  if (self->eventQueue != nullptr) EventQueue_Release(&self->eventQueue);
  self->eventQueue = queue;
  // The queue is passed to every part created in Repository_Create. Storages added later through
  // AttachStorage pick it up from self->eventQueue.
  Alias_SetEventQueueHandle(self->alias, queue);
  Catalog_SetEventQueueHandle(self->catalog, queue);
  StorageCopy_SetEventQueueHandle(self->copy, queue);
  StorageCopy_SetEventQueueHandle(self->applyCopy, queue);
  StorageCleanup_SetEventQueueHandle(self->localCleanup, queue);
  StorageCleanup_SetEventQueueHandle(self->pendingCleanup, queue);
  StorageCleanup_SetEventQueueHandle(self->markCleanup, queue);
  MetaFile_SetEventQueueHandle(self->localMetaFile, queue);
  MetaFile_SetEventQueueHandle(self->remoteMetaFile, queue);
  Storage_SetEventQueueHandle(self->localStorage, queue);
  Storage_SetEventQueueHandle(self->pendingStorage, queue);
  return true;
}

EventQueue Repository_GetEventQueueHandle(void* repo) { return Repository_Self(repo)->eventQueue; }

bool Repository_SetCertStoreHandle(void* repo, CertStoreInterfaceStruct* store) {
  RepositoryStruct* self = Repository_Self(repo);
  Alias_SetCertStoreHandle(self->alias, store);
  Catalog_SetCertStoreHandle(self->catalog, store);
  MetaFile_SetCertStoreHandle(self->localMetaFile, store);
  MetaFile_SetCertStoreHandle(self->remoteMetaFile, store);
  return true;
}

bool Repository_SetThreadId(void* repo, int32_t threadId) {
  // The id is atomic because Repository_RequestRelease reads it to signal the owning thread.
  Repository_Self(repo)->threadId.store(threadId);
  return true;
}
int32_t Repository_GetThreadId(void* repo) { return Repository_Self(repo)->threadId.load(); }

bool Repository_SetAuthenticate(void* repo, bool on) {
  Repository_Self(repo)->authenticate = on;
  return true;
}
bool Repository_GetAuthenticate(void* repo) { return Repository_Self(repo)->authenticate; }
bool Repository_SetCatalog(void* repo, bool on) {
  Repository_Self(repo)->catalogSetting = on;
  return true;
}
bool Repository_GetCatalog(void* repo) { return Repository_Self(repo)->catalogSetting; }
bool Repository_SetDelta(void* repo, bool on) {
  Repository_Self(repo)->delta = on;
  return true;
}
bool Repository_GetDelta(void* repo) { return Repository_Self(repo)->delta; }
bool Repository_SetMask(void* repo, bool on) {
  Repository_Self(repo)->maskSetting = on;
  return true;
}
bool Repository_GetMask(void* repo) { return Repository_Self(repo)->maskSetting; }
bool Repository_SetStallTime(void* repo, double seconds) {
  Repository_Self(repo)->stallTime = seconds;
  return true;
}
double Repository_GetStallTime(void* repo) { return Repository_Self(repo)->stallTime; }

bool Repository_SetStateFlagChangeCallback(void* repo, void* user, RepositoryFlagChangeCallback callback) {
  return CallbackBase_Set(&Repository_Self(repo)->stateFlagChange, false, user, callback);
}
bool Repository_SetActionFlagChangeCallback(void* repo, void* user, RepositoryFlagChangeCallback callback) {
  return CallbackBase_Set(&Repository_Self(repo)->actionFlagChange, false, user, callback);
}
bool Repository_SetCatalogBuildCallback(void* repo, void* user, RepositoryCatalogBuildCallback callback) {
  return CallbackBase_Set(&Repository_Self(repo)->catalogBuild, false, user, callback);
}

// ---- Actions --------------------------------------------------------------------------------

uint32_t Repository_SetActionFlags(RepositoryStruct* self, uint32_t set, uint32_t clear) {
  // The compare-and-swap loop retries with the freshly read flags until the update lands. A
  // request that changes nothing returns at once, without side effects or a callback.
  uint32_t oldFlags = self->actionFlags.load();
  uint32_t newFlags = 0;
  do {
    newFlags = (oldFlags | set) & ~clear;
    if (newFlags == oldFlags) return oldFlags;
  } while (!self->actionFlags.compare_exchange_weak(oldFlags, newFlags));
  // Side effects follow only the bits that actually dropped. For example, old Sync|Active with
  // clear Sync gives cleared Sync, which shuts down both copies and the cleanups.
  uint32_t cleared = oldFlags & ~newFlags;
  if ((cleared & kRepositoryActionSync) != 0) {
    StorageCopy_Shutdown(self->copy);
    StorageCopy_Shutdown(self->applyCopy);
  }
  if ((cleared & (kRepositoryActionSync | kRepositoryActionErase)) != 0) ShutdownCleanups(self);
  // The callback sees both flag words and runs after the shutdowns. The old flags are also
  // returned to the caller.
  CallFlagChange(self, self->actionFlagChange, oldFlags, newFlags);
  return oldFlags;
}

namespace {

bool SetAction(void* repo, uint32_t bit, bool on) {
  RepositoryStruct* self = Repository_Self(repo);
  // on sets the bit and off clears it. Every action change goes through Repository_SetActionFlags.
  Repository_SetActionFlags(self, on ? bit : 0, on ? 0 : bit);
  return true;
}

}  // namespace

bool Repository_SetSync(void* repo, bool on) { return SetAction(repo, kRepositoryActionSync, on); }
bool Repository_SetRefresh(void* repo, bool on) { return SetAction(repo, kRepositoryActionRefresh, on); }
bool Repository_SetErase(void* repo, bool on) { return SetAction(repo, kRepositoryActionErase, on); }
bool Repository_SetActive(void* repo, bool on) { return SetAction(repo, kRepositoryActionActive, on); }

bool Repository_Shutdown(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  // fetch_or sets the shutdown bit and reads the previous flags in one step, so only the first
  // call goes on to the shutdown work.
  if ((self->actionFlags.fetch_or(kRepositoryActionShutdown) & kRepositoryActionShutdown) != 0) return true;
  // The load inside Repository_SetActionFlags already sees the shutdown bit, so that bit survives
  // while the four action bits are cleared.
  Repository_SetActionFlags(self, 0,
                            kRepositoryActionActive | kRepositoryActionSync | kRepositoryActionRefresh |
                                kRepositoryActionErase);
  // Storage shutdown runs after the action bits are cleared, so the copies and cleanups have
  // already been told to stop.
  Repository_ForEachStorage(self, [](void* storage) { Storage_Shutdown(storage); });
  return true;
}

// ---- Queries --------------------------------------------------------------------------------

uint32_t Repository_GetActionFlags(void* repo) { return Repository_Self(repo)->actionFlags.load(); }
uint32_t Repository_GetStateFlags(void* repo) { return Repository_Self(repo)->stateFlags.load(); }

bool Repository_IsShutdown(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  constexpr uint32_t kRunning = kRepositoryStateBusy | kRepositoryStateSyncing | kRepositoryStateRefreshing;
  // Shutdown counts as finished only when it has been requested and none of the busy, syncing or
  // refreshing state bits is still set.
  return (self->actionFlags.load() & kRepositoryActionShutdown) != 0 && (self->stateFlags.load() & kRunning) == 0;
}

bool Repository_IsCopyComplete(void* repo) { return StorageCopy_IsComplete(Repository_Self(repo)->copy); }
bool Repository_IsApplyComplete(void* repo) { return StorageCopy_IsComplete(Repository_Self(repo)->applyCopy); }

bool Repository_IsCleanupComplete(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  // Cleanup never counts as complete before a copy has started.
  if (!self->copyStarted) return false;
  // The local side counts as done when there is no local id or its cleanup has finished. The
  // pending side counts as done when the pending storage has no interface or its cleanup has
  // finished.
  bool localDone = (self->stateFlags.load() & kRepositoryStateNoLocalId) != 0 ||
                   StorageCleanup_IsComplete(self->localCleanup);
  bool pendingDone = !Storage_HasInterface(self->pendingStorage) || StorageCleanup_IsComplete(self->pendingCleanup);
  return localDone && pendingDone;
}

bool Repository_GetApply(void* repo) { return Repository_Self(repo)->apply; }
bool Repository_GetCleanup(void* repo) { return Repository_Self(repo)->cleanup; }
int32_t Repository_GetDeltaFailures(void* repo) { return Repository_Self(repo)->deltaFailures; }
int32_t Repository_GetErrorCount(void* repo) { return Repository_Self(repo)->errorCount; }

bool Repository_GetLastError(void* repo, int32_t* source, int32_t* index, int32_t* type, int32_t* code,
                             int32_t* extendedCode) {
  const RepositoryLastError& last = Repository_Self(repo)->lastError;
  // Each output is optional; null pointers are skipped.
  if (source != nullptr) *source = last.source;
  if (index != nullptr) *index = last.index;
  if (type != nullptr) *type = last.type;
  if (code != nullptr) *code = last.code;
  if (extendedCode != nullptr) *extendedCode = last.extendedCode;
  return true;
}

bool Repository_GetPendingRequests(void* repo, int32_t* count) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(count);
  // Each storage's pending count is added to the value already in *count.
  Repository_ForEachStorage(self, [count](void* storage) { *count += Storage_GetPendingRequests(storage); });
  return true;
}

bool Repository_GetName(void* repo, char* buffer, int32_t capacity) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->name, capacity);
  return true;
}

bool Repository_GetLocalPath(void* repo, char* buffer, int32_t capacity) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so a config without "local" or "path" leaves an empty string and
  // false.
  if (capacity > 0) buffer[0] = 0;
  void* local = nullptr;
  if (!Dictionary_GetDictionaryByKey(self->config, "local", &local)) return false;
  return Dictionary_GetStringByKey(local, "path", buffer, capacity);
}

bool Repository_GetLocalId(void* repo, char* buffer, int32_t capacity) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  // Always returns true; an empty buffer means the local metafile has no id.
  MetaFile_GetId(self->localMetaFile, buffer, capacity);
  return true;
}

bool Repository_GetRemoteId(void* repo, char* buffer, int32_t capacity) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  // Sources are tried in order: the remote metafile, a loaded and non-skipped catalog, a loaded
  // and non-skipped alias, and finally the configured id. An empty result from any of them falls
  // through to the next.
  if (MetaFile_GetId(self->remoteMetaFile, buffer, capacity) && buffer[0] != 0) return true;
  if (Catalog_IsLoadComplete(self->catalog) && Catalog_IsOk(self->catalog) && !Catalog_IsLoadSkipped(self->catalog) &&
      Catalog_GetId(self->catalog, buffer, capacity) && buffer[0] != 0) {
    return true;
  }
  if (Alias_IsLoadComplete(self->alias) && Alias_IsOk(self->alias) && !Alias_IsLoadSkipped(self->alias) &&
      Alias_GetValue(self->alias, buffer, capacity) && buffer[0] != 0) {
    return true;
  }
  // The configured id is the last resort. false means every source came up empty.
  String_CopyLength(buffer, self->configuredRemoteId, capacity);
  return buffer[0] != 0;
}

MeterRW Repository_LocalGetMeterRWHandle(void* repo) { return Repository_Self(repo)->localMeter; }
MeterRW Repository_RemoteGetMeterRWHandle(void* repo) { return Repository_Self(repo)->remoteMeter; }

int32_t Repository_RemoteGetCount(void* repo) {
  return static_cast<int32_t>(Repository_Self(repo)->remotes.size());
}

bool Repository_RemoteGetIdentifierCount(void* repo, const char* identifier, bool enabledOnly, int32_t* count) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(identifier);
  Debug_CheckPointer(count);
  *count = static_cast<int32_t>(std::count_if(
      self->remotes.begin(), self->remotes.end(), [identifier, enabledOnly](const RepositoryRemote& remote) {
        return (!enabledOnly || remote.enabled) &&
               String_CompareWithoutCase(Storage_GetIdentifierPtr(remote.storage), identifier);
      }));
  return true;
}

int32_t Repository_RemoteGetEnabledCount(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  return static_cast<int32_t>(std::count_if(self->remotes.begin(), self->remotes.end(),
                                            [](const RepositoryRemote& remote) { return remote.enabled; }));
}

bool Repository_RemoteGetEnabled(void* repo, int32_t position, bool* enabled) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(enabled);
  *enabled = false;
  if (position < 0 || position >= static_cast<int32_t>(self->remotes.size())) return false;
  *enabled = self->remotes[position].enabled;
  return true;
}

bool Repository_RemoteSetEnabled(void* repo, int32_t position) {
  RepositoryStruct* self = Repository_Self(repo);
  if (position < 0 || position >= static_cast<int32_t>(self->remotes.size())) return false;
  self->remotes[position].enabled = false;
  return true;
}

void* Repository_RemoteGetStorageHandle(void* repo, int32_t position) {
  RepositoryStruct* self = Repository_Self(repo);
  // An out-of-range position yields null rather than aborting.
  if (position < 0 || position >= static_cast<int32_t>(self->remotes.size())) return nullptr;
  return self->remotes[position].storage;
}

const char* Repository_TranslateSource(int32_t source) {
  for (const RepositorySourceString& row : Repository_SourceStringTable)
    if (row.source == source) return row.name;
  // An unknown source value falls back to the first row's name.
  return Repository_SourceStringTable[0].name;
}

// ---- Errors recorded ------------------------------------------------------------------------

void Repository_RecordError(RepositoryStruct* self, int32_t source, int32_t index, int32_t type, int32_t code,
                            int32_t extendedCode) {
  // Every error adds to the count, and the last-error record is overwritten, so only the most
  // recent error can be read back.
  self->errorCount++;
  self->lastError = RepositoryLastError{source, index, type, code, extendedCode};
}

void Repository_RecordConfigError(RepositoryStruct* self) {
  // Config errors carry index -1 because no piece or remote is involved.
  Repository_RecordError(self, kRepositorySourceConfig, -1, kRepositoryConfigErrorType, kRepositoryConfigErrorCode,
                         0);
}

void Repository_ConfigMissing(RepositoryStruct* self, const char* key) {
  Repository_Log(self, "Configuration dictionary missing %s", key);
  Repository_RecordConfigError(self);
}

// ---- Remotes --------------------------------------------------------------------------------

bool Repository_ConfigRemotes(void* repo, void* config, const char* localId) {
  RepositoryStruct* self = Repository_Self(repo);
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_GetTypeByKey(config, "remote", &type);
  void* remote = nullptr;
  // The "remote" key may hold a single dictionary or a list of them. Any other type, or no key,
  // adds nothing.
  if (type == kDictionaryTypeDictionary && Dictionary_GetDictionaryByKey(config, "remote", &remote)) {
    if (!ConfigRemoteEntry(self, remote, localId)) return false;
  } else if (type == kDictionaryTypeList && Dictionary_GetListByKey(config, "remote", &remote)) {
    if (!ConfigRemoteList(self, remote, localId)) return false;
  }
  // The remote list is not cleared here, so remotes from earlier calls also count toward the
  // non-empty check.
  if (self->remotes.empty()) {
    Repository_Log(self, "No remote sources defined");
    return false;
  }
  return true;
}

bool Repository_HasDeltaRemote(void* repo) { return Repository_Self(repo)->deltaRemote; }

int32_t Repository_ChooseLeastUsed(std::span<const RepositoryRemoteLoad> loads) {
  // Disabled loads are skipped. The lowest pending count wins, fewer errors break a tie, and a
  // full tie keeps the earlier position. For example, (on,3,0), (off,0,0), (on,3,1), (on,2,5)
  // picks position 3. The result is -1 when nothing is enabled or the span is empty.
  int32_t chosen = -1;
  for (int32_t position = 0; position < static_cast<int32_t>(loads.size()); position++) {
    const RepositoryRemoteLoad& load = loads[position];
    if (!load.enabled) continue;
    if (chosen < 0 || load.pending < loads[chosen].pending ||
        (load.pending == loads[chosen].pending && load.errors < loads[chosen].errors)) {
      chosen = position;
    }
  }
  return chosen;
}

void Repository_GetLeastUsedMember(void*, void* repo, void** storage) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(storage);
  *storage = nullptr;
  std::vector<RepositoryRemoteLoad> loads;
  loads.reserve(self->remotes.size());
  for (const RepositoryRemote& remote : self->remotes) {
    // Pending and error counts are read fresh from each storage on every call, so the choice
    // follows the current load.
    loads.push_back(RepositoryRemoteLoad{remote.enabled, Storage_GetPendingRequests(remote.storage),
                                         Storage_GetErrorCount(remote.storage)});
  }
  int32_t chosen = Repository_ChooseLeastUsed(loads);
  if (chosen < 0) {
    // When no remote is enabled, this is logged and *storage stays null for the copy.
    Repository_Log(self, "Unable to find storage member");
    return;
  }
  *storage = self->remotes[chosen].storage;
}

// ---- Delta base -----------------------------------------------------------------------------

void Repository_DeltaSourceGet(void*, void* repo, StorageOperation* operation) {
  RepositoryStruct* self = Repository_Self(repo);
  // The operation's first argument is the storage request. Its delta request is pointed at the
  // local metafile before the delta source reads the base from local storage.
  void* request = Storage_OperationGetArgument1(operation);
  StorageRequest_SetMetaFileHandle(StorageRequest_GetDeltaRequestHandle(request), self->localMetaFile);
  // Completion comes back through DeltaSourceGetComplete, which finishes this same operation with
  // the error negated.
  StorageDelta_Get(self->deltaSource, request, operation, DeltaSourceGetComplete);
}

// ---- Request pool ---------------------------------------------------------------------------

bool Repository_RequestListResize(void* repo, int32_t size) {
  RepositoryStruct* self = Repository_Self(repo);
  // Negative sizes are clamped to 0. Shrinking releases requests from the front of the list first.
  size = std::max(size, 0);
  while (static_cast<int32_t>(self->requests.size()) > size) {
    StorageRequest_Release(&self->requests.front().request);
    self->requests.erase(self->requests.begin());
  }
  double now = Thread_GetTime();
  // New requests can be lent at once, since their resume time is the current time.
  while (static_cast<int32_t>(self->requests.size()) < size) {
    RepositoryRequest node;
    CreateRequest(&node);
    node.resumeTime = now;
    self->requests.push_back(node);
  }
  // Every node, including one that is currently lent, is marked free. The copies are then told the
  // new pool size.
  for (RepositoryRequest& node : self->requests) node.inUse = false;
  StorageCopy_SetRequests(self->copy, size);
  StorageCopy_SetRequests(self->applyCopy, size);
  return true;
}

int32_t Repository_RequestGetCount(void* repo) {
  return static_cast<int32_t>(Repository_Self(repo)->requests.size());
}

bool Repository_RequestAcquire(void*, void* repo, void** request) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(request);
  *request = nullptr;
  double now = Thread_GetTime();
  for (RepositoryRequest& node : self->requests) {
    // The first node that is free and whose resume time has passed is lent. false means none
    // qualifies now, either because all are in use or because they are held back.
    if (node.inUse || node.resumeTime > now) continue;
    node.inUse = true;
    *request = node.request;
    return true;
  }
  return false;
}

void Repository_RequestRelease(void*, void* repo, void** request) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(request);
  auto node = std::find_if(self->requests.begin(), self->requests.end(),
                           [request](const RepositoryRequest& candidate) { return candidate.request == *request; });
  // A null request, or one that is not in the pool, aborts rather than being ignored.
  if (*request == nullptr || node == self->requests.end()) Debug_Abort("Unable to release storage request");
  node->resumeTime = Thread_GetTime();
  // Only a request with more than one error is held back. For example, 2 errors at time 100 with a
  // random draw of 7 gives a resume time of 100 + 15 + 7 = 122.
  if (StorageRequest_GetErrorCount(node->request) > kRequestHoldBackErrors) {
    node->resumeTime += kRequestHoldBack + Repository_Random(self, kRequestHoldBackRange);
  }
  node->inUse = false;
  *request = nullptr;
  // The owning thread is signalled so its process step can run again and lend the request once it
  // may be used.
  Thread_Signal(self->threadId.load());
}
