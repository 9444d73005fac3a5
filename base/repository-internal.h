// The repository's record and the helpers its source files share: the object and configuration
// (repository-config.cpp), the error policy (repository-policy.cpp), the status dictionary and
// state timers (repository-status.cpp), and the process step with refresh, sync and erase
// (repository.cpp, repository-sync.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "base/repository.h"
#include "core/core-class.h"

// A remote storage, in configuration order.
struct RepositoryRemote {
  void* storage = nullptr;  // owned
  bool enabled = true;
};

// A storage request lent to the copies.
struct RepositoryRequest {
  void* request = nullptr;  // owned, with its own delta request
  bool inUse = false;
  double resumeTime = 0;  // not lent again before this time
};

struct RepositoryLastError {
  int32_t source = 0;
  int32_t index = 0;
  int32_t type = 0;
  int32_t code = 0;
  int32_t extendedCode = 0;
};

struct RepositoryStruct {
  ClassHeader header;
  ClassPrint print;
  std::vector<RepositoryRemote> remotes;
  std::vector<RepositoryRequest> requests;
  EventQueue eventQueue = nullptr;  // referenced
  void* appConfig = nullptr;        // borrowed
  void* config = nullptr;           // owned Dictionary
  void* alias = nullptr;
  void* catalog = nullptr;
  void* localCleanup = nullptr;
  void* pendingCleanup = nullptr;
  void* markCleanup = nullptr;  // erases, from the local storage, names of the change mark's metafile
  void* localStorage = nullptr;
  void* pendingStorage = nullptr;
  void* deltaSource = nullptr;
  MeterRW localMeter = nullptr;
  MeterRW remoteMeter = nullptr;
  void* mask = nullptr;  // BitField; size 0 when no mask is in force
  void* copy = nullptr;
  void* applyCopy = nullptr;
  void* localMetaFile = nullptr;
  void* remoteMetaFile = nullptr;
  void* markMetaFile = nullptr;  // the target of an interrupted sync, read from the change mark
  std::atomic<int32_t> threadId{0};
  // Changed by the owner's thread and by page scripts on the main thread (the active bit).
  std::atomic<uint32_t> actionFlags{0};
  std::atomic<uint32_t> stateFlags{0};
  uint32_t timerMask = 0;
  int32_t deltaFailures = 0;
  bool authenticate = false;
  bool catalogSetting = true;
  bool delta = true;
  bool maskSetting = false;
  bool apply = false;
  bool copyStarted = false;
  bool deltaRemote = false;  // a configured remote kept its delta flag
  int32_t errorCount = 0;
  RepositoryLastError lastError;
  double stallTime = 30;
  double eraseResumeTime = 0;
  double timerStart[REPOSITORY_STATEFLAG_MAXBITS] = {};
  double timerTotal[REPOSITORY_STATEFLAG_MAXBITS] = {};
  char configuredRemoteId[kRepositoryRemoteIdSize] = "";
  char name[kRepositoryNameSize] = "";
  bool metafileSave = true;
  bool localMetaFileConfigured = false;
  bool cleanup = true;
  bool shutdownDone = false;
  // The process step's durability marks (repository.cpp, repository-sync.cpp): the local content
  // carries the on-disk mark that it is being changed; this sync only stages pieces in the pending
  // storage and applies nothing; this sync's metafile save has reached its final name.
  bool dirty = false;
  bool markListed = false;  // the change mark holds the interrupted target's metafile (markMetaFile)
  bool staging = false;
  bool metafileSaved = false;
  // This sync has started the metafile's save: the save-complete mark of the document may still
  // stand from a save of an earlier sync (run again without a refresh), whose file is long renamed.
  bool metafileSaveStarted = false;
  double saveResumeTime = 0;  // a failed sync or rename of the saved metafile is tried again then
  // The cleanups started in this phase (a cleanup stays complete from its last run until started).
  bool localCleanupStarted = false;
  bool pendingCleanupStarted = false;
  // This phase erases what the change mark's metafile names (before the copy of a sync to another
  // target, or with everything else in an erase), and that cleanup has been started.
  bool markCleanupWanted = false;
  bool markCleanupStarted = false;
  // A sync's storages and copies are configured; the copy starts once the mark cleanup is done.
  bool syncConfigured = false;
  bool writesLocal = false;  // the configured copy writes into the installed content
  CallbackBase stateFlagChange{};
  CallbackBase actionFlagChange{};
  CallbackBase catalogBuild{};
  std::minstd_rand random;
};

RepositoryStruct* Repository_Self(void* handle);

// A whole number in [0, range) from the repository's generator (range above 0).
int32_t Repository_Random(RepositoryStruct* self, int32_t range);

// Records a failure that counts: the error count goes up and the last error is replaced.
void Repository_RecordError(RepositoryStruct* self, int32_t source, int32_t index, int32_t type, int32_t code,
                            int32_t extendedCode);
// A missing required key: logs "Configuration dictionary missing %s" and records (9, -1, 5, 986, 0).
void Repository_ConfigMissing(RepositoryStruct* self, const char* key);
// Any other configuration failure: records (9, -1, 5, 986, 0) without a line of its own.
void Repository_RecordConfigError(RepositoryStruct* self);

// The one change path of the action flags: sets and clears bits atomically; when the word
// changes, shuts the copies and cleanups down as cleared bits ask, then calls the action flag
// change callback with the old and new words. Returns the old word.
uint32_t Repository_SetActionFlags(RepositoryStruct* self, uint32_t set, uint32_t clear);

// Every storage the repository owns, in the order local, pending, remotes.
template <typename Visit>
void Repository_ForEachStorage(RepositoryStruct* self, Visit&& visit) {
  visit(self->localStorage);
  visit(self->pendingStorage);
  for (RepositoryRemote& remote : self->remotes) visit(remote.storage);
}

// What the source choice weighs of one remote.
struct RepositoryRemoteLoad {
  bool enabled;
  int32_t pending;  // pending requests
  int32_t errors;   // error count
};
// The position of the enabled remote with the fewest pending requests, then the lower error
// count, then the earlier position; -1 when none is enabled.
int32_t Repository_ChooseLeastUsed(std::span<const RepositoryRemoteLoad> loads);

// Error callbacks of the two metafiles' fetches (sources 3 and 4).
int32_t Repository_MetaFileLocalError(void* metafile, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                      int32_t extendedCode, double* resumeTime);
int32_t Repository_MetaFileRemoteError(void* metafile, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                       int32_t extendedCode, double* resumeTime);

// Error callbacks of the alias and catalog fetches (sources 1 and 2; a missing delta catalog
// falls back to the full one).
int32_t Repository_AliasError(void* alias, void* repo, int32_t errorCount, int32_t type, int32_t code,
                              int32_t extendedCode, double* resumeTime);
int32_t Repository_CatalogError(void* catalog, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                int32_t extendedCode, double* resumeTime);

// Error callbacks of the local and the pending cleanup (sources 5 and 8, type 4).
int32_t Repository_CleanupErrorCallback(void* cleanup, void* repo, int32_t errorCount, int32_t index, int32_t code,
                                        int32_t extendedCode, double* resumeTime);
int32_t Repository_CleanupPendingErrorCallback(void* cleanup, void* repo, int32_t errorCount, int32_t index,
                                               int32_t code, int32_t extendedCode, double* resumeTime);

// The remote storages' delta-source callback: reads the local base pieces of the operation's
// request through the delta source, then finishes the operation with the error negated.
void Repository_DeltaSourceGet(void* storage, void* repo, struct StorageOperation* operation);

// State timers: the bits whose timers run become `running`; a bit that starts running stores now
// as its start, one that stops adds now − start to its total. Called by the process step.
void Repository_StateTimersUpdate(RepositoryStruct* self, uint32_t running, double now);
