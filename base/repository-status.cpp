// The repository's status: the per-state-bit timers, the reset before a run, and the status
// dictionary the owner reads for progress and that is logged when a sync or erase ends.
#include <algorithm>
#include <bit>
#include <vector>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/deltasource.h"
#include "base/metafile.h"
#include "base/repository-internal.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

// The timer of the state bit numbered n lives in slot n + 1.
int32_t TimerSlot(uint32_t stateBit) { return std::countr_zero(stateBit) + 1; }

// Pairs a status key with the state bit whose timer it reports; the dump reads each one through
// Repository_StateTimerGet, so a key gets the closed total plus any interval still running.
struct TimeKey {
  const char* key;
  uint32_t bit;
};
// One entry per reported timer, written to the status dictionary in this order; the busy bit's
// timer appears as aliveTime and the stalled bit's as stallTime.
constexpr TimeKey kTimeKeys[] = {
    {"localMetaFileLoadTime", kRepositoryStateLocalMetaFileLoading},
    {"remoteMetaFileLoadTime", kRepositoryStateRemoteMetaFileLoading},
    {"aliasLoadTime", kRepositoryStateAliasLoading},
    {"catalogLoadTime", kRepositoryStateCatalogLoading},
    {"localCleanTime", kRepositoryStateLocalCleaning},
    {"pendingCleanTime", kRepositoryStatePendingCleaning},
    {"refreshTime", kRepositoryStateRefreshing},
    {"syncTime", kRepositoryStateSyncing},
    {"eraseTime", kRepositoryStateErasing},
    {"stallTime", kRepositoryStateStalled},
    {"aliveTime", kRepositoryStateBusy},
    {"pauseTime", kRepositoryStatePaused},
};

// Writes six figures of one meter under prefixed keys: the overall usage, the current bandwidth
// and the highest bandwidth, each split into its read and write half. With the prefix "remote" the
// keys run from remoteReadBytes to remoteMaxWriteSpeed.
void AddMeter(void* dictionary, const char* prefix, MeterRW meter) {
  int64_t totals[2] = {0, 0};
  int64_t current[2] = {0, 0};
  int64_t highest[2] = {0, 0};
  MeterRW_GetOverallUsage(meter, &totals[0], &totals[1]);
  MeterRW_GetCurrentBandwidth(meter, &current[0], &current[1]);
  MeterRW_GetMaxBandwidth(meter, &highest[0], &highest[1]);
  const struct {
    const char* name;
    int64_t value;
  } figures[] = {
      {"ReadBytes", totals[0]},  {"WriteBytes", totals[1]},    {"ReadSpeed", current[0]},
      {"WriteSpeed", current[1]}, {"MaxReadSpeed", highest[0]}, {"MaxWriteSpeed", highest[1]},
  };
  for (const auto& figure : figures) {
    // The longest key built in this file, remoteMaxWriteSpeed, has 19 characters, well inside 64.
    char key[64];
    String_Print(key, sizeof key, "%s%s", prefix, figure.name);
    Dictionary_AddInt64(dictionary, key, figure.value, nullptr);
  }
}

// Adds an empty child dictionary under the key and lets the part's own dump function fill it, so
// each part describes itself in its own nested entry.
void AddChild(void* dictionary, const char* key, void* part, bool (*dump)(void*, void*)) {
  void* child = nullptr;
  Dictionary_AddDictionary(dictionary, key, &child, nullptr);
  dump(part, child);
}

// The copy's figures, plus the apply copy's when the sync stages and applies.
void AddPieces(RepositoryStruct* self, void* dictionary) {
  // Each figure is read from the copy. When the sync also applies, the same figure of the apply
  // copy is added to it: 40 pieces written by the copy and 25 by the apply copy report
  // piecesWritten 65.
  const struct {
    const char* key;
    bool (*figure)(void*, int32_t*);
  } figures[] = {
      {"piecesTotal", StorageCopy_GetPiecesTotal},     {"piecesSkipped", StorageCopy_GetPiecesSkipped},
      {"piecesWritten", StorageCopy_GetPiecesWritten}, {"piecesMasked", StorageCopy_GetPiecesMasked},
      {"piecesComplete", StorageCopy_GetPiecesComplete},
  };
  for (const auto& figure : figures) {
    int32_t value = 0;
    figure.figure(self->copy, &value);
    if (self->apply) {
      int32_t applied = 0;
      figure.figure(self->applyCopy, &applied);
      value += applied;
    }
    Dictionary_AddInt32(dictionary, figure.key, value, nullptr);
  }
  // The average time per piece uses whichever copies report one: the copy's alone, the apply
  // copy's alone, or the plain mean of both. For example, 2.0 s and 4.0 s give 3.0 s, however many
  // pieces each copy handled; with neither, it is 0.
  double copyAverage = 0;
  double applyAverage = 0;
  bool copyHas = StorageCopy_GetPieceAverageTime(self->copy, &copyAverage);
  bool applyHas = self->apply && StorageCopy_GetPieceAverageTime(self->applyCopy, &applyAverage);
  double average = copyHas ? copyAverage : 0;
  if (applyHas) average = copyHas ? (copyAverage + applyAverage) / 2 : applyAverage;
  Dictionary_AddFloat64(dictionary, "pieceAverageTime", average, nullptr);
}

// Progress and remaining time over the cleanups that run: the local one, and the pending one when
// a pending storage is configured.
void AddCleanup(RepositoryStruct* self, void* dictionary) {
  // The local cleanup is always counted; the pending one only when the pending storage has an
  // interface.
  std::vector<void*> cleanups = {self->localCleanup};
  if (Storage_HasInterface(self->pendingStorage)) cleanups.push_back(self->pendingCleanup);
  int32_t total = 0;
  int32_t complete = 0;
  // The remaining time starts from the first cleanup's figure and then takes the larger of the
  // two, so local 12 s and pending 40 s report 40 s. Each cleanup's figure starts at -1 before its
  // getter is asked.
  double remaining = -1;
  for (size_t position = 0; position < cleanups.size(); position++) {
    int32_t items = 0;
    int32_t done = 0;
    double seconds = -1;
    StorageCleanup_GetItemsTotal(cleanups[position], &items);
    StorageCleanup_GetItemsComplete(cleanups[position], &done);
    StorageCleanup_GetRemainingTime(cleanups[position], &seconds);
    total += items;
    complete += done;
    remaining = position == 0 ? seconds : std::max(remaining, seconds);
  }
  void* child = nullptr;
  Dictionary_AddDictionary(dictionary, "cleanup", &child, nullptr);
  Dictionary_AddFloat64(child, "remainingTime", remaining, nullptr);
  // Progress pools the items of both cleanups: 30 of 100 local and 10 of 50 pending give 40 / 150
  // ≈ 0.27. With no items at all it reports 0 instead of dividing by zero.
  Dictionary_AddFloat64(child, "progress", total > 0 ? static_cast<double>(complete) / total : 0.0, nullptr);
}

// One entry per request slot, in the order of the requests list; active is the slot's inUse flag
// and index is the request's starting index.
void AddRequests(RepositoryStruct* self, void* dictionary) {
  void* list = nullptr;
  Dictionary_AddList(dictionary, "requests", &list, nullptr);
  for (const RepositoryRequest& node : self->requests) {
    void* entry = nullptr;
    Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
    Dictionary_AddBoolean(entry, "active", node.inUse, nullptr);
    Dictionary_AddFloat64(entry, "resumeTime", node.resumeTime, nullptr);
    Dictionary_AddInt32(entry, "index", StorageRequest_GetIndexStart(node.request), nullptr);
    Dictionary_AddInt32(entry, "state", StorageRequest_GetState(node.request), nullptr);
    Dictionary_AddBoolean(entry, "allowVCDiff", StorageRequest_GetAllowVCDiff(node.request), nullptr);
  }
}

}  // namespace

// Reports a state bit's accumulated seconds from the slot TimerSlot picks; it always answers true.
bool Repository_StateTimerGet(void* repo, uint32_t stateBit, double* seconds) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(seconds);
  // Bit 3 (value 8) reads slot 4; slot 0 belongs to no state bit.
  int32_t TimeIndex = TimerSlot(stateBit);
  Debug_Assert(TimeIndex < REPOSITORY_STATEFLAG_MAXBITS, "Index exceeds state range");
  *seconds = self->timerTotal[TimeIndex];
  // A timer that runs now (the bit is set while active, or the paused bit while paused) counts
  // its current interval too.
  if ((self->timerMask & stateBit) != 0) *seconds += Thread_GetTime() - self->timerStart[TimeIndex];
  return true;
}

// Compares the new running set with the previous one bit by bit, and only bits that change touch
// their slot. Each change, start or stop, moves the slot's start to now. A bit 2 that started at
// 10 and stops at 14 adds 4 to slot 3's total and leaves its start at 14.
void Repository_StateTimersUpdate(RepositoryStruct* self, uint32_t running, double now) {
  // The bound keeps slot bit + 1 below REPOSITORY_STATEFLAG_MAXBITS, so bits from
  // REPOSITORY_STATEFLAG_MAXBITS - 1 upward are not timed.
  for (int32_t bit = 0; bit + 1 < REPOSITORY_STATEFLAG_MAXBITS; bit++) {
    uint32_t mask = 1u << bit;
    bool was = (self->timerMask & mask) != 0;
    bool is = (running & mask) != 0;
    if (was == is) continue;
    if (was) self->timerTotal[bit + 1] += now - self->timerStart[bit + 1];
    self->timerStart[bit + 1] = now;
  }
  // Stored last, so every comparison above reads the previous set. Repository_StateTimerGet reads
  // this mask to decide whether to add a current interval.
  self->timerMask = running;
}

// Clears what a run reports: errors, the last error, the meter counters, the delta failures and
// every timer total. It leaves timerMask as it is, so timers that were running keep running from
// now.
bool Repository_Reset(void* repo) {
  RepositoryStruct* self = Repository_Self(repo);
  double now = Thread_GetTime();
  self->errorCount = 0;
  self->lastError = RepositoryLastError{};
  MeterRW_ResetCounters(self->localMeter);
  MeterRW_ResetCounters(self->remoteMeter);
  self->deltaFailures = 0;
  self->eraseResumeTime = now;
  // Totals start again from 0; a timer that is running goes on from now rather than from 0.
  for (int32_t slot = 0; slot < REPOSITORY_STATEFLAG_MAXBITS; slot++) {
    self->timerTotal[slot] = 0;
    self->timerStart[slot] = now;
  }
  return true;
}

// Fills the status dictionary in a fixed order: name, flags and ids, timers, phases, errors,
// meters, piece figures, each part's own dump, storages, then requests. It always answers true.
bool Repository_Dump(void* repo, void* dictionary) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(dictionary);
  Dictionary_AddString(dictionary, "name", self->name, nullptr);
  Dictionary_AddInt32(dictionary, "actionFlags", static_cast<int32_t>(self->actionFlags.load()), nullptr);
  Dictionary_AddInt32(dictionary, "stateFlags", static_cast<int32_t>(self->stateFlags.load()), nullptr);
  // One buffer of the local id size serves both the local and the remote id.
  char id[kRepositoryLocalIdSize];
  Repository_GetLocalId(self, id, sizeof id);
  Dictionary_AddString(dictionary, "localId", id, nullptr);
  Repository_GetRemoteId(self, id, sizeof id);
  Dictionary_AddString(dictionary, "remoteId", id, nullptr);
  Dictionary_AddInt32(dictionary, "deltaFailures", self->deltaFailures, nullptr);
  int32_t pending = 0;
  Repository_GetPendingRequests(self, &pending);
  Dictionary_AddInt32(dictionary, "pendingRequests", pending, nullptr);
  for (const TimeKey& time : kTimeKeys) {
    double seconds = 0;
    Repository_StateTimerGet(self, time.bit, &seconds);
    Dictionary_AddFloat64(dictionary, time.key, seconds, nullptr);
  }

  // The phases list always holds copy, then apply when the sync applies, and clean when cleanup is
  // on.
  void* phases = nullptr;
  Dictionary_AddList(dictionary, "phases", &phases, nullptr);
  Dictionary_AddString(phases, nullptr, "copy", nullptr);
  if (self->apply) Dictionary_AddString(phases, nullptr, "apply", nullptr);
  if (self->cleanup) Dictionary_AddString(phases, nullptr, "clean", nullptr);

  const RepositoryLastError& last = self->lastError;
  Dictionary_AddInt32(dictionary, "errorCount", self->errorCount, nullptr);
  Dictionary_AddInt32(dictionary, "lastErrorSource", last.source, nullptr);
  Dictionary_AddInt32(dictionary, "lastErrorIndex", last.index, nullptr);
  Dictionary_AddInt32(dictionary, "lastErrorType", last.type, nullptr);
  Dictionary_AddInt32(dictionary, "lastErrorCode", last.code, nullptr);
  Dictionary_AddInt32(dictionary, "lastErrorCodeEx", last.extendedCode, nullptr);
  // Meter keys carry these prefixes, for example localReadBytes and remoteWriteSpeed.
  AddMeter(dictionary, "local", self->localMeter);
  AddMeter(dictionary, "remote", self->remoteMeter);

  AddPieces(self, dictionary);
  AddChild(dictionary, "localMetaFile", self->localMetaFile, MetaFile_Dump);
  AddChild(dictionary, "remoteMetaFile", self->remoteMetaFile, MetaFile_Dump);
  AddChild(dictionary, "alias", self->alias, Alias_Dump);
  AddChild(dictionary, "catalog", self->catalog, Catalog_Dump);
  AddChild(dictionary, "delta", self->deltaSource, StorageDelta_Dump);
  AddChild(dictionary, "copy", self->copy, StorageCopy_Dump);
  AddChild(dictionary, "apply", self->applyCopy, StorageCopy_Dump);
  // The pooled cleanup summary comes before each cleanup's own dump.
  AddCleanup(self, dictionary);
  AddChild(dictionary, "cleanupLocal", self->localCleanup, StorageCleanup_Dump);
  AddChild(dictionary, "cleanupPending", self->pendingCleanup, StorageCleanup_Dump);

  AddChild(dictionary, "local", self->localStorage, Storage_Dump);
  void* remotes = nullptr;
  Dictionary_AddList(dictionary, "remote", &remotes, nullptr);
  // Remotes are dumped as a list in configuration order, each in its own dictionary, unlike the
  // single local and pending storages.
  for (const RepositoryRemote& remote : self->remotes) {
    void* child = nullptr;
    Dictionary_AddDictionary(remotes, nullptr, &child, nullptr);
    Storage_Dump(remote.storage, child);
  }
  AddChild(dictionary, "pending", self->pendingStorage, Storage_Dump);
  AddRequests(self, dictionary);
  return true;
}
