// Storage cleanup: walks the old metafile's pieces or files, keeps what the new metafile has, and
// sends an erase for the rest with a bounded number in flight. All state lives on the owner's
// thread: Start, Process and the status getters run there, and so do the erase completions, since
// the storage's event queue is the owner's.
#include "base/storagecleanup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"

namespace {

// Referred to by pointer in the items and in PieceCall-free erase paths before its fields are laid
// out below.
struct StorageCleanupStruct;

// One item sent and not finished; it holds a reference on its cleanup.
struct EraseItem {
  // ItemSelf checks this tag on the user pointer the storage hands back, so a pointer that is not
  // an item aborts instead of being used.
  uint32_t tag = kStorageCleanupEraseTag;
  StorageCleanupStruct* cleanup = nullptr;
  // Set by SendItem at every send, retries included, so the duration ItemComplete records covers
  // only the last attempt.
  double startTime = 0;
  // The piece index in piece mode, or the member's position in the old file list in file mode; it
  // also picks the item's slot in errorCounts.
  int32_t index = 0;
  void* sourceMetaFile = nullptr;
  // The old file-list member to erase in file mode; null in piece mode.
  void* member = nullptr;
  // The item's own node in inFlight, kept so FreeItem unlinks it without a search.
  std::list<std::unique_ptr<EraseItem>>::iterator position;
};

// Carries a delayed owner answer through the event queue to
// StorageCleanup_EventQueue_ErrorResponse, which asserts the tag before use.
struct ResponseEvent {
  uint32_t tag;
  int32_t response;
  EraseItem* item;
};

struct StorageCleanupStruct {
  ClassHeader header;
  ClassPrint print;
  // Owns every item sent and not finished. Its size is what the process loops hold near
  // inFlightMax, and it must be empty before the cleanup can become complete or be deleted.
  std::list<std::unique_ptr<EraseItem>> inFlight;
  EventQueue eventQueue = nullptr;
  void* storage = nullptr;
  void* request = nullptr;
  void* source = nullptr;
  void* dest = nullptr;
  // An empty metafile made at Create, used as source or destination by the SetBlank setters;
  // released only in DeleteObject.
  void* blank = nullptr;
  // The next old file-list member to look at in file mode; null once the list is walked, which
  // ends the sending.
  void* fileCursor = nullptr;
  // Failures per item index, sized to itemsTotal at Start and handed to the owner's error
  // callback.
  std::vector<int32_t> errorCounts;
  int32_t inFlightMax = kStorageCleanupDefaultInFlightMax;
  int32_t itemsTotal = 0;
  // Counts items kept because the new content has them, items refused, and items finished by
  // ItemComplete; compared with itemsTotal for progress and remaining time.
  int32_t itemsComplete = 0;
  // Index of the item being looked at: the piece index in piece mode, the member's position in
  // file mode.
  int32_t cursorIndex = 0;
  // Counts items finished by ItemComplete, which covers both a successful erase and a failure the
  // owner chose to ignore.
  int32_t filesErased = 0;
  int32_t itemsRefused = 0;
  // Thread id captured at Create; Signal wakes that thread after each finished item so it calls
  // Process again.
  int32_t ownerThread = 0;
  // Shut down from any thread by the repository's owner while the owner's thread runs the cleanup.
  std::atomic<bool> started{false};
  // Set only by BecomeCompleteWhenIdle, from inside Process.
  bool complete = false;
  // Chosen at each Start from the storage's interface; it selects piece or file walking and the
  // kind of erase sent.
  bool pieceMode = false;
  std::atomic<bool> shutdown{false};
  // Time budget of one Process call in seconds; zero or less turns the deadline check off.
  double processTimeout = kStorageCleanupDefaultProcessTimeout;
  // Next ring slot to write in durations; wraps at kStorageCleanupSampleSlots.
  int32_t samplePosition = 0;
  // Finished items recorded so far; it keeps counting past the ring size and decides whether an
  // average exists.
  int32_t sampleCount = 0;
  double durations[kStorageCleanupSampleSlots] = {};
  // The owner's answer to each failed erase; empty means every failure is retried at once.
  CallbackBase errorCallback{};
  // Names of the new content, compared with case: the file storage keeps "a" and "A" apart, so a
  // case-only rename must erase the old name.
  std::unordered_set<std::string> destNames;
  // The storage's root folder resolved through its links, with a trailing "/" (empty when the
  // storage is not a local folder, or the folder is not there).
  std::string root;
  // True when the storage identifier is an absolute path, even if resolving it failed and root is
  // empty.
  bool rootIsFolder = false;
};

StorageCleanupStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageCleanupStruct>(handle, kStorageCleanupTag, __FILE__, __LINE__);
}

EraseItem* ItemSelf(void* handle) {
  return static_cast<EraseItem*>(Class_CheckBareTag(handle, kStorageCleanupEraseTag, __FILE__, __LINE__));
}

// A skipped name goes to the debug log at WARNING and to the owner's log chain.
void Warn(StorageCleanupStruct* self, const char* reason, const char* text) {
  Log_Warning("Cleanup skipped [%s]: %s", text, reason);
  StorageCleanup_Log(self, "WARNING: Cleanup skipped [%s]: %s", text, reason);
}

// A storage without an interface or interface name is handled in file mode.
bool IsPieceBackEnd(void* storage) {
  const StorageInterface* backEnd = Storage_GetInterface(storage);
  return backEnd != nullptr && backEnd->Name != nullptr &&
         (String_Compare(backEnd->Name, StorageFilePiece_INTERFACE.Name) ||
          String_Compare(backEnd->Name, StorageHTTPPiece_INTERFACE.Name));
}

// A name that cannot be read comes back empty, which never matches a new name because
// CollectDestNames drops the empty string.
std::string MemberName(void* fileList, void* member) {
  char name[4096] = "";
  if (!FileList_MemberGetName(fileList, member, name, sizeof name)) return std::string();
  return name;
}

// The root of a storage kept in a local folder, resolved through every link, so that what lies
// inside can be told by prefix.
void ResolveRoot(StorageCleanupStruct* self) {
  // Cleared first, so a failed resolve leaves root empty and IsInsideStorage then refuses every
  // name.
  self->root.clear();
  const char* identifier = Storage_GetIdentifierPtr(self->storage);
  // Only an identifier starting with "/" counts as a local folder; any other storage gets the
  // safe-name test alone.
  self->rootIsFolder = identifier != nullptr && identifier[0] == '/';
  if (!self->rootIsFolder) return;
  char* resolved = realpath(identifier, nullptr);
  if (resolved == nullptr) return;
  self->root = resolved;
  free(resolved);
  // Example: "/data/store" resolving to "/mnt/store" gives "/mnt/store/"; a root of "/" is kept as
  // is, so prefixes never start with "//".
  if (self->root != "/") self->root += '/';
}

// Whether the old metafile's name may be erased: a safe relative name and, in a local folder, a
// folder that resolves inside the root. A folder that does not exist holds nothing to erase and
// no link to follow, so the erase may go (the back end finds nothing).
bool IsInsideStorage(StorageCleanupStruct* self, const std::string& name) {
  if (!FileList_IsSafeName(name.c_str(), static_cast<int32_t>(name.size()))) return false;
  if (!self->rootIsFolder) return true;
  if (self->root.empty()) return false;
  // A name without a slash sits directly in the root and needs no resolving; for "a/b/c.txt" the
  // folder resolved is root plus "a/b".
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return true;
  std::string folder = self->root + name.substr(0, slash);
  char* resolved = realpath(folder.c_str(), nullptr);
  // Any failure other than a missing path, such as a permission error, refuses the name.
  if (resolved == nullptr) return errno == ENOENT || errno == ENOTDIR;
  // The added slash makes the prefix test exact: with root "/mnt/store/", a folder resolving to
  // "/mnt/store2" becomes "/mnt/store2/" and fails, while the root itself becomes "/mnt/store/"
  // and passes.
  std::string inside = std::string(resolved) + '/';
  free(resolved);
  return inside.compare(0, self->root.size(), self->root) == 0;
}

void Signal(StorageCleanupStruct* self) { Thread_Signal(self->ownerThread); }

// Unlinks and frees an item; its reference on the cleanup goes last, so nothing may touch the
// cleanup after this call.
void FreeItem(EraseItem* item) {
  StorageCleanupStruct* self = item->cleanup;
  // self is read before the item goes; the owning pointer is moved out so the item is destroyed
  // only after its node leaves the list.
  std::unique_ptr<EraseItem> owned = std::move(*item->position);
  self->inFlight.erase(item->position);
  owned.reset();
  void* reference = self;
  Class_Release(&reference);
}

void StorageCleanup_EraseCompleteCallback(void* storage, void* user, void* subject, int32_t error, int32_t detail);

// Piece mode erases by the old metafile's piece index, file mode erases the member through the old
// metafile's file list; either way the item is the callback's user pointer.
void SendItem(EraseItem* item) {
  StorageCleanupStruct* self = item->cleanup;
  item->startTime = Time_GetCurrent();
  if (self->pieceMode) {
    Storage_Erase(self->storage, item->sourceMetaFile, item->index, item, StorageCleanup_EraseCompleteCallback);
  } else {
    Storage_FileErase(self->storage, MetaFile_GetFileListHandle(item->sourceMetaFile), item->member, item,
                      StorageCleanup_EraseCompleteCallback);
  }
}

// Each item takes its own reference on the cleanup, dropped in FreeItem, so the cleanup outlives
// every outstanding erase.
void NewItem(StorageCleanupStruct* self, int32_t index, void* member) {
  auto item = std::make_unique<EraseItem>();
  item->cleanup = static_cast<StorageCleanupStruct*>(Class_AddRef(static_cast<void*>(self)));
  item->index = index;
  item->sourceMetaFile = self->source;
  item->member = member;
  EraseItem* sent = item.get();
  self->inFlight.push_back(std::move(item));
  // Taken after push_back; std::list iterators stay valid while other items are added or removed.
  sent->position = std::prev(self->inFlight.end());
  SendItem(sent);
}

// Example: the 101st finished item writes slot 0 again, overwriting the oldest duration. Signal
// comes before FreeItem because FreeItem may drop the last reference on the cleanup.
void ItemComplete(EraseItem* item) {
  StorageCleanupStruct* self = item->cleanup;
  self->durations[self->samplePosition] = Time_GetCurrent() - item->startTime;
  self->samplePosition = (self->samplePosition + 1) % kStorageCleanupSampleSlots;
  self->sampleCount += 1;
  self->filesErased += 1;
  self->itemsComplete += 1;
  Signal(self);
  FreeItem(item);
}

// Requeue and retry both resend the same item at once, with a fresh start time; ignore finishes it
// as if erased. Any other value aborts.
void ApplyResponse(EraseItem* item, int32_t response) {
  StorageCleanupStruct* self = item->cleanup;
  switch (response) {
    case kStorageCleanupResponseRequeue:
    case kStorageCleanupResponseRetry:
      // A retry that comes due after a shutdown has nothing left to do.
      if (self->shutdown) {
        FreeItem(item);
        return;
      }
      SendItem(item);
      return;
    case kStorageCleanupResponseIgnore:
      ItemComplete(item);
      return;
    default:
      Debug_AbortInt(__FILE__, __LINE__, "Unhandled StorageCleanup error response (%d)", response);
  }
}

void StorageCleanup_EventQueue_ErrorResponse(void*, void* payload) {
  auto* event = static_cast<ResponseEvent*>(payload);
  Debug_Assert(event->tag == kStorageCleanupResponseTag, "Bad cleanup response event");
  ApplyResponse(ItemSelf(event->item), event->response);
}

// A success finishes the item; after a shutdown a failure only frees it, without asking the owner.
void StorageCleanup_EraseCompleteCallback(void*, void* user, void*, int32_t error, int32_t detail) {
  EraseItem* item = ItemSelf(user);
  StorageCleanupStruct* self = item->cleanup;
  if (error == 0) {
    ItemComplete(item);
    return;
  }
  if (self->shutdown) {
    FreeItem(item);
    return;
  }
  int32_t* errorCount = nullptr;
  // An index outside errorCounts, as when itemsTotal was 0 and the vector is empty, gives the
  // owner a count of 0 and counts nothing.
  if (item->index >= 0 && item->index < static_cast<int32_t>(self->errorCounts.size())) {
    errorCount = &self->errorCounts[static_cast<size_t>(item->index)];
  }
  int32_t response = kStorageCleanupResponseRetry;
  double resumeTime = 0;
  void* callbackUser = nullptr;
  StorageCleanupErrorCallback function = nullptr;
  if (CallbackBase_Get(&self->errorCallback, &callbackUser, &function) && function != nullptr) {
    response = function(self, callbackUser, errorCount != nullptr ? *errorCount : 0, item->index, error, detail,
                        &resumeTime);
  }
  // The owner sees the failures before this one: the third failure of an item is reported with 2
  // and then stored as 3. An ignored failure is not counted.
  if (response != kStorageCleanupResponseIgnore && errorCount != nullptr) *errorCount += 1;
  // An answer due now is applied inside this callback; a later resume time goes through the event
  // queue, where StorageCleanup_EventQueue_ErrorResponse applies it.
  if (response == kStorageCleanupResponseIgnore || resumeTime <= Time_GetCurrent()) {
    ApplyResponse(item, response);
    return;
  }
  ResponseEvent event{kStorageCleanupResponseTag, response, item};
  EventQueue_AddTime(self->eventQueue, self, &event, sizeof event, StorageCleanup_EventQueue_ErrorResponse,
                     resumeTime);
}

// Called once nothing is left to send. It completes only with no erase out, so the last
// completion's Signal must lead to one more Process call for the cleanup to finish.
void BecomeCompleteWhenIdle(StorageCleanupStruct* self) {
  if (!self->inFlight.empty()) return;
  self->complete = true;
  self->started = false;
}

bool PastDeadline(StorageCleanupStruct* self, double deadline) {
  return self->processTimeout > 0 && Time_GetCurrent() > deadline;
}

// A source piece whose digest the new piece list also holds is counted as handled and kept; any
// other is sent for erasing.
void ProcessPieces(StorageCleanupStruct* self, double deadline) {
  if (self->cursorIndex >= self->itemsTotal) {
    BecomeCompleteWhenIdle(self);
    return;
  }
  void* sourcePieces = MetaFile_GetPieceListHandle(self->source);
  void* destPieces = MetaFile_GetPieceListHandle(self->dest);
  // The test lets a call send while inFlightMax items are out, so with the default 10 an 11th is
  // sent; a maximum of 0 still lets one item out.
  while (static_cast<int32_t>(self->inFlight.size()) <= self->inFlightMax) {
    uint8_t digest[kPieceListMaxDigestSize] = {};
    int32_t found = -1;
    PieceList_GetDigestByIndex(sourcePieces, self->cursorIndex, digest, sizeof digest);
    if (PieceList_GetIndexByDigest(destPieces, digest, &found)) {
      self->itemsComplete += 1;
    } else {
      NewItem(self, self->cursorIndex, nullptr);
    }
    self->cursorIndex += 1;
    // At least one piece is looked at per call, even when the deadline has already passed.
    if (self->cursorIndex >= self->itemsTotal || PastDeadline(self, deadline)) break;
  }
}

void ProcessFiles(StorageCleanupStruct* self, double deadline) {
  if (self->fileCursor == nullptr) {
    BecomeCompleteWhenIdle(self);
    return;
  }
  void* sourceFiles = MetaFile_GetFileListHandle(self->source);
  while (static_cast<int32_t>(self->inFlight.size()) <= self->inFlightMax) {
    void* member = self->fileCursor;
    std::string name = MemberName(sourceFiles, member);
    // Names are compared with case, so "A" in the new content does not keep "a" of the old.
    if (self->destNames.count(name) != 0) {
      self->itemsComplete += 1;
    } else if (!IsInsideStorage(self, name)) {
      Warn(self, "the name reaches outside the storage", name.c_str());
      // A refused name counts as handled so the walk can still reach completion, but it is never
      // sent and is not counted as erased.
      self->itemsRefused += 1;
      self->itemsComplete += 1;
    } else {
      NewItem(self, self->cursorIndex, member);
    }
    void* next = nullptr;
    if (!FileList_MemberGetNext(sourceFiles, member, &next)) next = nullptr;
    self->fileCursor = next;
    // At the last member the cursor becomes null and cursorIndex stays on that member; the next
    // Process call then completes once idle.
    if (next == nullptr) break;
    self->cursorIndex += 1;
    if (PastDeadline(self, deadline)) break;
  }
}

// The names of the new content, for lookups with case.
void CollectDestNames(StorageCleanupStruct* self) {
  // Rebuilt at every Start, so a reused cleanup matches only the current new metafile.
  self->destNames.clear();
  void* files = MetaFile_GetFileListHandle(self->dest);
  void* member = nullptr;
  for (bool more = FileList_MemberGetFirst(files, &member); more;
       more = FileList_MemberGetNext(files, member, &member)) {
    self->destNames.insert(MemberName(files, member));
  }
  // A member without a name never matches one of the old content.
  self->destNames.erase(std::string());
}

// Queued owner answers for this instance are removed before the struct is freed; the blank
// metafile and request made in Create are released, while the storage, source and dest handles are
// left alone.
bool DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  StorageCleanupStruct* self = Self(*handle);
  Debug_AssertText(self->inFlight.empty(), "StorageCleanup->ItemsInFlight == 0",
                   "Cleanup deleted with items in flight");
  EventQueue_RemoveInstance(self->eventQueue, self);
  MetaFile_Release(&self->blank);
  StorageRequest_Release(&self->request);
  CallbackBase_ResetReal(&self->errorCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageCleanup, Self, print, "StorageCleanup");
CLASS_REFCOUNT_DEFINE(StorageCleanup, void*, Self);

bool StorageCleanup_GetVerbose(void* cleanup) {
  // True only at the forced verbose level.
  return Self(cleanup)->print.VerboseLevel == kClassPrintVerboseForced;
}

bool StorageCleanup_VerboseLog(void* cleanup, int32_t level, const char* format, ...) {
  StorageCleanupStruct* self = Self(cleanup);
  if (!StorageCleanup_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

// The thread that creates the cleanup is the owner thread that Signal wakes.
bool StorageCleanup_Create(void** cleanup) {
  Debug_CheckPointer(cleanup);
  *cleanup = nullptr;
  auto* self = Class_Create(StorageCleanupStruct, kStorageCleanupTag, DeleteObject, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageCleanup", __FILE__, __LINE__);
  self->ownerThread = Thread_GetCurrentId();
  StorageRequest_Create(&self->request);
  MetaFile_Create(&self->blank);
  *cleanup = self;
  return true;
}

bool StorageCleanup_Delete(void** cleanup) { return DeleteObject(cleanup); }

bool StorageCleanup_SetStorageHandle(void* cleanup, void* storage) {
  Self(cleanup)->storage = storage;
  return true;
}
void* StorageCleanup_GetStorageHandle(void* cleanup) { return Self(cleanup)->storage; }
// Stored without taking a reference; the metafile is read until the last item finishes.
bool StorageCleanup_SetSourceMetaFileHandle(void* cleanup, void* metafile) {
  Self(cleanup)->source = metafile;
  return true;
}
bool StorageCleanup_SetDestMetaFileHandle(void* cleanup, void* metafile) {
  Self(cleanup)->dest = metafile;
  return true;
}
bool StorageCleanup_SetBlankSourceMetaFileHandle(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  self->source = self->blank;
  return true;
}
bool StorageCleanup_SetBlankDestMetaFileHandle(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  self->dest = self->blank;
  return true;
}
bool StorageCleanup_SetEventQueueHandle(void* cleanup, EventQueue queue) {
  Self(cleanup)->eventQueue = queue;
  return true;
}
// Passed as not owning the user pointer; the callback runs on the owner's thread from an erase
// completion or a queued event.
bool StorageCleanup_SetErrorCallback(void* cleanup, void* user, StorageCleanupErrorCallback function) {
  return CallbackBase_Set(&Self(cleanup)->errorCallback, false, user, function);
}
int32_t StorageCleanup_GetInFlightMax(void* cleanup) { return Self(cleanup)->inFlightMax; }
// Read on every pass of the process loops; GetRemainingTime treats 0 or less as 1.
bool StorageCleanup_SetInFlightMax(void* cleanup, int32_t maximum) {
  Self(cleanup)->inFlightMax = maximum;
  return true;
}
double StorageCleanup_GetProcessTimeout(void* cleanup) { return Self(cleanup)->processTimeout; }
bool StorageCleanup_SetProcessTimeout(void* cleanup, double seconds) {
  Self(cleanup)->processTimeout = seconds;
  return true;
}

bool StorageCleanup_Start(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  Debug_AssertText(!self->started, "!StorageCleanup->Alive", "Cleanup already running");
  Debug_CheckPointer(self->storage);
  Debug_CheckPointer(self->source);
  Debug_CheckPointer(self->dest);
  // Failure counts of an earlier run are dropped before the new mode and total are known.
  self->errorCounts = std::vector<int32_t>();
  self->pieceMode = IsPieceBackEnd(self->storage);
  self->fileCursor = nullptr;
  if (self->pieceMode) {
    // Piece names are built by the back end from the metafile's id (checked safe when the
    // metafile was built) and digest text, and joined inside its root there.
    PieceList_GetPieceTotal(MetaFile_GetPieceListHandle(self->source), &self->itemsTotal);
  } else {
    void* files = MetaFile_GetFileListHandle(self->source);
    FileList_GetCount(files, &self->itemsTotal);
    // An empty old file list leaves the cursor null, so the first Process completes once idle.
    if (!FileList_MemberGetFirst(files, &self->fileCursor)) self->fileCursor = nullptr;
    CollectDestNames(self);
    ResolveRoot(self);
    // An unresolvable local root makes IsInsideStorage refuse every name, so each old file is
    // counted refused and none is erased.
    if (self->rootIsFolder && self->root.empty() && self->itemsTotal > 0) {
      Warn(self, "the storage root was not found, no file of it is erased", Storage_GetIdentifierPtr(self->storage));
    }
  }
  if (self->itemsTotal > 0) self->errorCounts.assign(static_cast<size_t>(self->itemsTotal), 0);
  // The run flags are set only after the cursors, names and root are ready; cursorIndex restarts
  // at 0.
  self->started = true;
  self->complete = false;
  self->shutdown = false;
  self->cursorIndex = 0;
  return true;
}

// Does nothing when not alive: before Start, after completion, or after a shutdown once the last
// item is out.
bool StorageCleanup_Process(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  if (!StorageCleanup_IsAlive(self)) return true;
  // The budget is measured from the start of this call; the loops test it after each item.
  double deadline = Time_GetCurrent() + self->processTimeout;
  if (self->shutdown) return true;
  // An item sent here may finish at once and release the last reference but ours.
  void* held = Class_AddRef(static_cast<void*>(self));
  if (self->pieceMode) ProcessPieces(self, deadline);
  else ProcessFiles(self, deadline);
  Class_Release(&held);
  return true;
}

bool StorageCleanup_Shutdown(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  self->shutdown = true;
  self->started = false;
  return true;
}

// A shut-down cleanup stays alive while any item is out and stops being alive when the last is
// freed, without ever becoming complete.
bool StorageCleanup_IsAlive(void* cleanup) {
  StorageCleanupStruct* self = Self(cleanup);
  return !self->complete && (!self->inFlight.empty() || self->started);
}
bool StorageCleanup_IsComplete(void* cleanup) { return Self(cleanup)->complete; }
bool StorageCleanup_GetItemsTotal(void* cleanup, int32_t* total) {
  Debug_CheckPointer(total);
  *total = Self(cleanup)->itemsTotal;
  return true;
}
bool StorageCleanup_GetItemsComplete(void* cleanup, int32_t* complete) {
  Debug_CheckPointer(complete);
  *complete = Self(cleanup)->itemsComplete;
  return true;
}
int32_t StorageCleanup_GetItemsInFlight(void* cleanup) {
  return static_cast<int32_t>(Self(cleanup)->inFlight.size());
}
int32_t StorageCleanup_GetItemsRefused(void* cleanup) { return Self(cleanup)->itemsRefused; }

bool StorageCleanup_AverageOfSamples(const double* ring, int32_t sampleCount, double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = 0;
  if (sampleCount < kStorageCleanupMinimumSamples) return false;
  Debug_CheckPointer(ring);
  // Past kStorageCleanupSampleSlots samples the ring is full and every slot counts; below that
  // only the first sampleCount slots were written.
  int32_t count = std::min(sampleCount, kStorageCleanupSampleSlots);
  std::vector<double> samples(ring, ring + count);
  // From 70 samples on, the 25 shortest and the 25 longest are left out.
  size_t trim = 0;
  // Example: 80 samples are sorted and the middle 30 are averaged; 69 samples are averaged whole
  // without sorting.
  if (count >= 70) {
    std::sort(samples.begin(), samples.end());
    trim = 25;
  }
  double sum = std::accumulate(samples.begin() + static_cast<ptrdiff_t>(trim),
                               samples.end() - static_cast<ptrdiff_t>(trim), 0.0);
  *seconds = sum / static_cast<double>(samples.size() - 2 * trim);
  return true;
}

bool StorageCleanup_GetItemAverageTime(void* cleanup, double* seconds) {
  StorageCleanupStruct* self = Self(cleanup);
  return StorageCleanup_AverageOfSamples(self->durations, self->sampleCount, seconds);
}

// Assumes inFlightMax erasures run side by side: 150 items left at 0.2 s each with a maximum of 10
// give 3 s. Without an average the result is -1 and false.
bool StorageCleanup_GetRemainingTime(void* cleanup, double* seconds) {
  StorageCleanupStruct* self = Self(cleanup);
  Debug_CheckPointer(seconds);
  double average = 0;
  if (!StorageCleanup_GetItemAverageTime(self, &average)) {
    *seconds = -1;
    return false;
  }
  int32_t divisor = self->inFlightMax > 0 ? self->inFlightMax : 1;
  *seconds = static_cast<double>(self->itemsTotal - self->itemsComplete) * average / divisor;
  return true;
}

// Progress is itemsComplete over itemsTotal held within 0 and 1, and 0 with no items; average and
// remaining keep 0 and -1 while too few samples exist.
bool StorageCleanup_Dump(void* cleanup, void* dictionary) {
  StorageCleanupStruct* self = Self(cleanup);
  double progress = 0;
  if (self->itemsTotal > 0) {
    progress = std::clamp(static_cast<double>(self->itemsComplete) / self->itemsTotal, 0.0, 1.0);
  }
  double average = 0;
  double remaining = -1;
  StorageCleanup_GetItemAverageTime(self, &average);
  StorageCleanup_GetRemainingTime(self, &remaining);
  Dictionary_SetFloat64ByKey(dictionary, "progress", progress);
  Dictionary_SetInt64ByKey(dictionary, "itemsTotal", self->itemsTotal);
  Dictionary_SetInt64ByKey(dictionary, "itemsComplete", self->itemsComplete);
  Dictionary_SetInt64ByKey(dictionary, "filesErased", self->filesErased);
  Dictionary_SetInt64ByKey(dictionary, "itemsRefused", self->itemsRefused);
  Dictionary_SetFloat64ByKey(dictionary, "itemAverageTime", average);
  Dictionary_SetFloat64ByKey(dictionary, "remainingTime", remaining);
  return true;
}
