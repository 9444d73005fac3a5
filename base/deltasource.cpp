// The delta source: fetches the old pieces a VCDIFF window names from the local storage, through
// the offset cache, into the request's delta request.
#include "base/deltasource.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <deque>
#include <mutex>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

struct SourceRead;

struct StorageDeltaStruct {
  ClassHeader header;
  ClassPrint print;
  void* cache = nullptr;
  void* source = nullptr;
  std::atomic<int64_t> readBytes{0};
  std::atomic<int64_t> sourceLimit{kStorageDeltaDefaultCacheSize};
  // Source reads under way and those waiting for one of them to end (see kStorageDeltaReadsInFlight).
  std::mutex readsLock;
  int32_t readsInFlight = 0;
  std::deque<SourceRead*> waitingReads;
};

StorageDeltaStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageDeltaStruct>(handle, kStorageDeltaTag, __FILE__, __LINE__);
}

// What a source read carries to its completion.
struct SourceRead {
  StorageDeltaStruct* delta;
  void* request;
  void* deltaRequest;
  void* user;
  StorageDeltaCallback callback;
};

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageDelta, Self, print, "StorageDelta");
CLASS_REFCOUNT_DEFINE(StorageDelta, void*, Self);

bool StorageDelta_GetVerbose(void* delta) { return StorageDelta_IsVerboseLevel(delta, 1); }

bool StorageDelta_VerboseLog(void* delta, const char* format, ...) {
  StorageDeltaStruct* self = Self(delta);
  if (!StorageDelta_GetVerbose(delta)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageDelta_Delete(void** delta) {
  Debug_CheckPointer(delta);
  StorageDeltaStruct* self = Self(*delta);
  if (self->source != nullptr) Storage_Release(&self->source);
  OffsetCache_Release(&self->cache);
  Class_Destroy(self);
  *delta = nullptr;
  return true;
}

bool StorageDelta_Create(void** delta) {
  Debug_CheckPointer(delta);
  auto* self = Class_Create(StorageDeltaStruct, kStorageDeltaTag, StorageDelta_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageDelta", __FILE__, __LINE__);
  OffsetCache_Create(&self->cache);
  OffsetCache_SetLogCallback(self->cache, self, StorageDelta_Log);
  *delta = self;
  return true;
}

bool StorageDelta_Configure(void* delta, void* appConfig, void* storageConfig) {
  StorageDeltaStruct* self = Self(delta);
  int32_t size = 0;
  bool found = (storageConfig != nullptr && Dictionary_GetInt32ByKey(storageConfig, "deltaCacheSize", &size)) ||
               (appConfig != nullptr && Dictionary_GetInt32ByPath(appConfig, "storage.deltaCacheSize", &size));
  if (!found) {
    StorageDelta_Log(self, "Configuration dictionary missing %s", "deltaCacheSize");
    return false;
  }
  if (!OffsetCache_SetSize(self->cache, size)) return false;
  self->sourceLimit = std::min<int64_t>(size, kStorageDeltaMaxSourceBytes);
  return true;
}

bool StorageDelta_SetSourceHandle(void* delta, void* storage) {
  StorageDeltaStruct* self = Self(delta);
  if (storage != nullptr) Storage_AddRef(storage);
  if (self->source != nullptr) Storage_Release(&self->source);
  self->source = storage;
  return true;
}

void* StorageDelta_GetSourceHandle(void* delta) { return Self(delta)->source; }
void* StorageDelta_GetCacheHandle(void* delta) { return Self(delta)->cache; }
int64_t StorageDelta_GetSourceLimit(void* delta) { return Self(delta)->sourceLimit.load(); }
int64_t StorageDelta_GetReadBytes(void* delta) { return Self(delta)->readBytes.load(); }

namespace {

void StartRead(SourceRead* read);

// The next waiting read once one has let go of its old pieces, so that at most
// kStorageDeltaReadsInFlight source buffers are held at a time.
void StartNextRead(StorageDeltaStruct* self) {
  SourceRead* next = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->readsLock);
    self->readsInFlight--;
    if (!self->waitingReads.empty()) {
      next = self->waitingReads.front();
      self->waitingReads.pop_front();
      self->readsInFlight++;
    }
  }
  if (next != nullptr) StartRead(next);
}

// A read's turn ends when its old pieces are let go: decoded, failed, or the request reset.
void SourceReleased(void* context) {
  auto* self = static_cast<StorageDeltaStruct*>(context);
  StartNextRead(self);
  void* held = self;
  StorageDelta_Release(&held);
}

void StorageDelta_PieceGetComplete(void*, void* user, void*, int32_t error, int32_t detail) {
  auto* read = static_cast<SourceRead*>(user);
  SourceRead copy = *read;
  delete read;
  if (error == 0) {
    copy.delta->readBytes += StorageRequest_GetContentLength(copy.deltaRequest);
  } else {
    // Nothing will decode against a failed read: its buffer, and its turn, go now.
    StorageRequest_Free(copy.deltaRequest);
  }
  copy.callback(copy.delta, copy.request, copy.user, error, detail);
  void* held = copy.delta;
  StorageDelta_Release(&held);
}

// A read that had to wait gave its buffer back (it holds no memory while it waits) and takes one
// again now.
void StartRead(SourceRead* read) {
  StorageDelta_AddRef(read->delta);  // held by the hook until it fires
  StorageRequest_SetReleaseHook(read->deltaRequest, SourceReleased, read->delta);
  if (StorageRequest_AllocSize(read->deltaRequest) == 0) StorageRequest_Alloc(read->deltaRequest);
  Storage_Get(read->delta->source, read->deltaRequest, read->delta->cache, read, StorageDelta_PieceGetComplete);
}

// Checks the source range the window names and fills the delta request with its pieces; the error
// to report when it cannot (0 when it can).
int32_t PrepareSource(StorageDeltaStruct* self, void* request, void* deltaRequest, int32_t* count) {
  *count = 0;
  StorageRequest_Reset(deltaRequest);
  void* metafile = StorageRequest_GetMetaFileHandle(deltaRequest);
  if (metafile == nullptr) {
    StorageDelta_Log(self, "No old content to decode the delta against");
    return kStorageErrorVCDiff;
  }
  void* pieceList = MetaFile_GetPieceListHandle(metafile);
  int32_t pieceTotal = 0;
  int32_t pieceLength = 0;
  PieceList_GetPieceTotal(pieceList, &pieceTotal);
  PieceList_GetPieceLength(pieceList, &pieceLength);
  int32_t index = 0;
  if (!StorageRequest_VCDiffLoad(request, &index, count)) {
    StorageDelta_Log(self, "Unable to load delta");
    return kStorageErrorVCDiff;
  }
  if (*count == 0) return 0;
  // 64-bit sums and products: a window may name any 32-bit index and count.
  int64_t first = index;
  int64_t end = first + *count;
  if (first < 0 || *count < 0 || end > pieceTotal) {
    StorageDelta_Log(self, "Delta source out of range (%d) (%d) (%d)", index, *count, pieceTotal);
    return kStorageErrorVCDiff;
  }
  int64_t sourceBytes = static_cast<int64_t>(*count) * std::max(pieceLength, 0);
  if (sourceBytes > self->sourceLimit.load()) {
    StorageDelta_Log(self, "Delta source too large (%d) (%d) (%I64d)", index, *count, sourceBytes);
    return kStorageErrorVCDiff;
  }
  for (int64_t piece = first; piece < end; ++piece) {
    if (!StorageRequest_IndexAdd(deltaRequest, static_cast<int32_t>(piece))) {
      StorageDelta_Log(self, "Unable to map delta source piece (%d)", static_cast<int32_t>(piece));
      StorageRequest_Reset(deltaRequest);
      return kStorageErrorVCDiff;
    }
  }
  StorageRequest_SetIndexStart(deltaRequest, index);
  StorageRequest_Alloc(deltaRequest);
  return 0;
}

}  // namespace

bool StorageDelta_Get(void* delta, void* request, void* user, StorageDeltaCallback callback) {
  StorageDeltaStruct* self = Self(delta);
  Debug_CheckPointer(callback);
  void* deltaRequest = StorageRequest_GetDeltaRequestHandle(request);
  if (deltaRequest == nullptr) {
    StorageDelta_Log(self, "No delta request to fill");
    callback(self, request, user, kStorageErrorVCDiff, 0);
    return true;
  }
  int32_t count = 0;
  int32_t error = PrepareSource(self, request, deltaRequest, &count);
  if (error != 0 || count == 0) {
    callback(self, request, user, error, 0);
    return true;
  }
  if (self->source == nullptr) {
    StorageDelta_Log(self, "No source storage");
    StorageRequest_Reset(deltaRequest);
    callback(self, request, user, kStorageErrorNotSupported, 0);
    return true;
  }
  auto* read = new SourceRead{self, request, deltaRequest, user, callback};
  // The delta source lives until the read has reported, even if its owner lets go meanwhile.
  StorageDelta_AddRef(self);
  {
    std::lock_guard<std::mutex> hold(self->readsLock);
    if (self->readsInFlight >= kStorageDeltaReadsInFlight) {
      StorageRequest_Free(deltaRequest);
      self->waitingReads.push_back(read);
      return true;
    }
    self->readsInFlight++;
  }
  StartRead(read);
  return true;
}

bool StorageDelta_CacheClear(void* delta) { return OffsetCache_AllocEvictAll(Self(delta)->cache); }

bool StorageDelta_Reset(void* delta) {
  StorageDeltaStruct* self = Self(delta);
  self->readBytes = 0;
  return OffsetCache_Reset(self->cache);
}

bool StorageDelta_Dump(void* delta, void* dictionary) {
  StorageDeltaStruct* self = Self(delta);
  Dictionary_SetInt64ByKey(dictionary, "readBytes", self->readBytes.load());
  void* item = nullptr;
  void* child = nullptr;
  if (!Dictionary_EnsureDictionary(dictionary, "cache", &item, &child)) return false;
  return OffsetCache_Dump(self->cache, child);
}
