// The storage engine's chains: every request becomes a list of steps run one after another on
// the IO worker, ending in a final step that always runs and hands the result back on the owner's
// event queue. An error skips every remaining step up to the final one.
#include <zlib.h>

#include <cstring>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/storage-internal.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/time.h"

namespace {

// What the final step hands back, copied into the event.
struct CompletePayload {
  void* user;
  void* subject;
  StorageCompleteCallback callback;
  int32_t error;
  int32_t detail;
};
static_assert(sizeof(CompletePayload) <= kEventQueueMaxPayload, "the hand-back fits an event");

struct DeltaSourcePayload {
  StorageOperation* operation;
};

// While a step runs on an IO-worker thread: where the next step of its chain waits when the step
// completes there and then. It runs on the same thread once the step has returned, still strictly
// after it, instead of being queued behind other work for another thread to be woken.
thread_local StorageOperation** t_handedOn = nullptr;

void RunOnWorker(void* context, IOWorkerOperation* worker) {
  (void)context;
  StorageOperation* next = nullptr;
  StorageOperation** outer = t_handedOn;
  t_handedOn = &next;
  Storage_OperationRun(reinterpret_cast<StorageOperation*>(worker));
  while (next != nullptr) {
    StorageOperation* step = next;
    next = nullptr;
    Storage_OperationRun(step);
  }
  t_handedOn = outer;
}

void ThreadDeltaInflate(StorageStruct*, StorageOperation* operation);

// A step that will not run because of an error or the shutdown. A decode that will not happen
// still lets go of the old pieces it was given, so that their buffer and their read's turn at the
// delta source do not wait for the request's next use.
void SkipStep(StorageOperation* operation) {
  // Nor does a check cut short leave its mode behind for the request's next read.
  if (operation->step == Storage_ThreadVerify) StorageRequest_DigestReadCancel(operation->argument1);
  if (operation->step != ThreadDeltaInflate) return;
  void* deltaRequest = StorageRequest_GetDeltaRequestHandle(operation->argument1);
  if (deltaRequest != nullptr) StorageRequest_Free(deltaRequest);
}

// Hands the step to the IO worker. A pool being removed refuses work from outside it; the step
// then runs here, failed as at a shutdown, so that its chain skips to the final step and hands the
// error back: nothing is left waiting for a step that never runs. A final step only queues the
// hand-back of what its chain did, and runs here as it is.
void PostOrFail(StorageStruct* storage, StorageOperation* operation) {
  if (IOWorker_Post(nullptr, storage, &operation->worker)) return;
  if (operation->final == 0 && operation->error == 0) {
    operation->error = kStorageErrorStorage;
    operation->detail = kStorageDetailShutdown;
  }
  RunOnWorker(storage, &operation->worker);
}

void PostStep(StorageStruct* storage, StorageOperation* operation) {
  Class_AddRef(storage);  // the posting reference, released when the step completes
  PostOrFail(storage, operation);
}

void HandOn(StorageStruct* storage, StorageOperation* operation) {
  if (t_handedOn == nullptr || *t_handedOn != nullptr) {
    PostStep(storage, operation);
    return;
  }
  Class_AddRef(storage);  // as when posted
  *t_handedOn = operation;
}

void FreeStep(StorageOperation* operation) {
  Storage_Release(reinterpret_cast<void**>(&operation->storage));
  delete operation;
}

// The piece list a request's pieces are checked against (null without a metafile), and whether
// its digests cover the padding (as they do when the list does not say).
void* PieceListOf(void* request) {
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  return metafile != nullptr ? MetaFile_GetPieceListHandle(metafile) : nullptr;
}

bool HashesPadding(void* pieceList) {
  bool hashPadding = true;
  if (pieceList == nullptr || !PieceList_GetHashPadding(pieceList, &hashPadding)) hashPadding = true;
  return hashPadding;
}

bool IsPieceBackEnd(const StorageStruct* storage) {
  return storage->storageInterface == &StorageFilePiece_INTERFACE ||
         storage->storageInterface == &StorageHTTPPiece_INTERFACE;
}

void CallBackEnd(StorageStruct* storage, StorageOperation* operation,
                 bool (*StorageInterface::*entry)(void*, StorageOperation*)) {
  Debug_CheckPointer(storage->storageInterface);
  (storage->storageInterface->*entry)(storage->backEnd, operation);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps and their life
// ---------------------------------------------------------------------------------------------

StorageOperation* Storage_OperationAdd(StorageStruct* storage, int32_t final, StorageOperation* chain,
                                       void* argument1, intptr_t argument2, void* argument3,
                                       StorageStepFunction step) {
  auto* operation = new StorageOperation{};
  operation->worker.Function = RunOnWorker;
  operation->storage = Class_AddRef(storage);
  operation->final = final;
  operation->step = step;
  operation->argument1 = argument1;
  operation->argument2 = argument2;
  operation->argument3 = argument3;
  if (chain == nullptr) return operation;
  StorageOperation* last = chain;
  while (last->next != nullptr) last = last->next;
  last->next = operation;
  return chain;
}

void Storage_OperationStart(StorageStruct* storage, StorageOperation* chain) {
  storage->pendingRequests++;
  PostStep(storage, chain);
}

void Storage_OperationRepost(StorageOperation* operation) { PostOrFail(operation->storage, operation); }

void Storage_OperationRun(StorageOperation* operation) {
  StorageStruct* storage = operation->storage;
  if (operation->final == 0) {
    if (storage->shutdown.load()) {
      SkipStep(operation);
      Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailShutdown);
      return;
    }
    if (operation->error != 0) {
      SkipStep(operation);
      Storage_OperationComplete(operation, operation->error, operation->detail);
      return;
    }
  }
  if (operation->step == nullptr) {
    Storage_OperationComplete(operation, 0, 0);
    return;
  }
  operation->step(storage, operation);
}

bool Storage_OperationComplete(StorageOperation* operation, int32_t error, int32_t detail) {
  Debug_CheckPointer(operation);
  StorageStruct* storage = operation->storage;
  if (error != 0) {
    operation->error = error;
    operation->detail = detail;
  } else if (operation->error == 0 && operation->step != Storage_ThreadStart) {
    Storage_SetIOTime(storage, Time_GetCurrent());
  }
  StorageOperation* next = operation->next;
  if (next != nullptr) {
    next->error = operation->error;
    next->detail = operation->detail;
  }
  // The posting reference keeps the storage while the step is freed and the next one posted.
  FreeStep(operation);
  if (next != nullptr) HandOn(storage, next);
  Storage_Release(reinterpret_cast<void**>(&storage));
  return true;
}

void* Storage_OperationGetStorage(StorageOperation* operation) { return operation->storage; }
void* Storage_OperationGetArgument1(StorageOperation* operation) { return operation->argument1; }
intptr_t Storage_OperationGetArgument2(StorageOperation* operation) { return operation->argument2; }
void* Storage_OperationGetArgument3(StorageOperation* operation) { return operation->argument3; }
int32_t Storage_OperationGetError(StorageOperation* operation) { return operation->error; }
int32_t Storage_OperationGetDetail(StorageOperation* operation) { return operation->detail; }

// ---------------------------------------------------------------------------------------------
// Hand-back
// ---------------------------------------------------------------------------------------------

namespace {

void EventQueueComplete(void* instance, void* payload) {
  auto* storage = static_cast<StorageStruct*>(instance);
  CompletePayload result;
  memcpy(&result, payload, sizeof result);
  if (result.callback != nullptr) result.callback(storage, result.user, result.subject, result.error, result.detail);
  storage->pendingRequests--;
  // The reference the final step took for this event.
  void* handle = storage;
  Storage_Release(&handle);
}

void EventQueueDeltaSource(void* instance, void* payload) {
  auto* storage = static_cast<StorageStruct*>(instance);
  DeltaSourcePayload source;
  memcpy(&source, payload, sizeof source);
  void* user = nullptr;
  StorageDeltaSourceCallback callback = nullptr;
  if (!CallbackBase_Get(&storage->deltaSource, &user, &callback) || callback == nullptr) {
    Storage_OperationComplete(source.operation, kStorageErrorNotSupported, 0);
    return;
  }
  callback(storage, user, source.operation);
}

}  // namespace

void Storage_ThreadStart(StorageStruct* storage, StorageOperation* operation) {
  (void)storage;
  Storage_OperationComplete(operation, 0, 0);
}

void Storage_ThreadComplete(StorageStruct* storage, StorageOperation* operation) {
  if (operation->error != 0) storage->errorCount++;
  CompletePayload result = {operation->argument2 == 0 ? nullptr : reinterpret_cast<void*>(operation->argument2),
                            operation->argument1, reinterpret_cast<StorageCompleteCallback>(operation->argument3),
                            operation->error, operation->detail};
  // The event holds a reference of its own, so that the storage outlives its last hand-back and
  // no hand-back is dropped with it.
  Class_AddRef(storage);
  EventQueue_Add(storage->eventQueue, storage, &result, sizeof result, EventQueueComplete);
  Storage_OperationComplete(operation, operation->error, operation->detail);
}

// ---------------------------------------------------------------------------------------------
// Back-end steps
// ---------------------------------------------------------------------------------------------

void Storage_ThreadExistsRequest(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::Exists);
}
void Storage_ThreadGetRequest(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::Get);
}
void Storage_ThreadPutRequest(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::Put);
}
void Storage_ThreadErase(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::Erase);
}
void Storage_ThreadFileErase(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::FileErase);
}
void Storage_ThreadFileComplete(StorageStruct* storage, StorageOperation* operation) {
  CallBackEnd(storage, operation, &StorageInterface::FileComplete);
}

void Storage_ThreadCachePut(StorageStruct* storage, StorageOperation* operation) {
  (void)storage;
  void* request = operation->argument1;
  void* cache = reinterpret_cast<void*>(operation->argument2);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    int32_t length = StorageRequest_MemberGetLength(request, member);
    if (StorageRequest_MemberGetSkip(request, member) || length <= 0) continue;
    uint8_t* bytes = nullptr;
    StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &bytes);
    OffsetCache_Put(cache, StorageRequest_MemberGetOffset(request, member), bytes, length);
    StorageRequest_ReleasePointer(request, &bytes);
  }
  Storage_OperationComplete(operation, 0, 0);
}

void Storage_ThreadAssignFlags(StorageStruct* storage, StorageOperation* operation) {
  void* request = operation->argument1;
  int32_t form = storage->flags;
  if (!StorageRequest_GetAllowVCDiff(request) || (storage->flags & kStorageFlagVCDiff) == 0) {
    form &= ~kStorageFlagVCDiff;
  }
  // A piece file's own header says how its payload is stored.
  bool headerFound = IsPieceBackEnd(storage) && StorageRequest_HeaderRemove(request);
  if (!headerFound) StorageRequest_SetFlags(request, form);
  Storage_OperationComplete(operation, 0, 0);
}

void Storage_ThreadVerify(StorageStruct* storage, StorageOperation* operation) {
  (void)storage;
  void* request = operation->argument1;
  void* pieceList = PieceListOf(request);
  int32_t failedIndex = -1;
  bool verified = StorageRequest_IsDigestRead(request)
                      ? StorageRequest_DigestReadEnd(request, &failedIndex)
                      : pieceList != nullptr && StorageRequest_Verify(request, pieceList, &failedIndex);
  Storage_OperationComplete(operation, verified ? 0 : kStorageErrorHashFailure, 0);
}

// ---------------------------------------------------------------------------------------------
// Transform steps
// ---------------------------------------------------------------------------------------------

namespace {

void ThreadAESDecrypt(StorageStruct* storage, StorageOperation* operation) {
  std::string password;
  {
    core::ScopedCriticalSection hold(storage->stateLock);
    password = storage->password;
  }
  int32_t result = StorageRequest_AESDecrypt(operation->argument1, kStorageAESKeyBits, password.c_str(),
                                             static_cast<int32_t>(password.size()));
  if (result == kStorageRequestAESWrongPassword) {
    Storage_ChallengeStart(storage, operation, password);
    return;
  }
  Storage_OperationComplete(operation, result == 0 ? 0 : kStorageErrorStorage, result);
}

void ThreadGZipInflate(StorageStruct*, StorageOperation* operation) {
  int32_t result = StorageRequest_GZipInflate(operation->argument1);
  Storage_OperationComplete(operation, result == 0 ? 0 : kStorageErrorCompression, result);
}

void ThreadDeltaSource(StorageStruct* storage, StorageOperation* operation) {
  if (!StorageRequest_HasFlag(operation->argument1, kStorageFlagVCDiff)) {
    Storage_OperationComplete(operation, 0, 0);
    return;
  }
  DeltaSourcePayload payload = {operation};
  EventQueue_Add(storage->eventQueue, storage, &payload, sizeof payload, EventQueueDeltaSource);
}

void ThreadDeltaInflate(StorageStruct*, StorageOperation* operation) {
  bool decoded = StorageRequest_VCDiffInflate(operation->argument1);
  // The old pieces are of no use once decoded (the offset cache keeps its own copy): only the
  // requests between their source read and their decode hold a source buffer, not every pooled one.
  void* deltaRequest = StorageRequest_GetDeltaRequestHandle(operation->argument1);
  if (deltaRequest != nullptr) StorageRequest_Free(deltaRequest);
  Storage_OperationComplete(operation, decoded ? 0 : kStorageErrorVCDiff, 0);
}

void ThreadPadInflate(StorageStruct*, StorageOperation* operation) {
  StorageRequest_PadInflate(operation->argument1);
  Storage_OperationComplete(operation, 0, 0);
}

void ThreadPadDeflate(StorageStruct*, StorageOperation* operation) {
  StorageRequest_PadDeflate(operation->argument1);
  Storage_OperationComplete(operation, 0, 0);
}

// The system has no compressor: plain data cannot take the gzip form (Z_STREAM_ERROR as detail).
void ThreadGZipDeflate(StorageStruct*, StorageOperation* operation) {
  bool stored = StorageRequest_GZipDeflate(operation->argument1);
  Storage_OperationComplete(operation, stored ? 0 : kStorageErrorCompression, stored ? 0 : Z_STREAM_ERROR);
}

// Nor an encryptor: plain data cannot take the container form (detail: no container).
void ThreadAESEncrypt(StorageStruct* storage, StorageOperation* operation) {
  std::string password;
  {
    core::ScopedCriticalSection hold(storage->stateLock);
    password = storage->password;
  }
  bool stored = StorageRequest_AESEncrypt(operation->argument1, kStorageAESKeyBits, password.c_str());
  Storage_OperationComplete(operation, stored ? 0 : kStorageErrorStorage, stored ? 0 : kStorageRequestAESMalformed);
}

}  // namespace

StorageOperation* Storage_OperationAddFlags(StorageStruct* storage, StorageOperation* chain, int32_t target,
                                            void* request, void* offsetCache) {
  auto add = [&](StorageStepFunction step, void* subject, intptr_t argument2) {
    chain = Storage_OperationAdd(storage, 0, chain, subject, argument2, nullptr, step);
  };
  if ((target & kStorageFlagAES256) == 0) add(ThreadAESDecrypt, request, 0);
  if ((target & kStorageFlagGZip) == 0) add(ThreadGZipInflate, request, 0);
  void* deltaRequest = StorageRequest_GetDeltaRequestHandle(request);
  if ((target & kStorageFlagVCDiff) == 0 && (storage->flags & kStorageFlagVCDiff) != 0 && deltaRequest != nullptr) {
    add(ThreadDeltaSource, request, reinterpret_cast<intptr_t>(offsetCache));
    chain = Storage_OperationAddFlags(storage, chain, 0, deltaRequest, offsetCache);
    add(ThreadDeltaInflate, request, 0);
  }
  add((target & kStorageFlagPad) != 0 ? ThreadPadInflate : ThreadPadDeflate, request, 0);
  if ((target & kStorageFlagGZip) != 0) add(ThreadGZipDeflate, request, 0);
  if ((target & kStorageFlagAES256) != 0) add(ThreadAESEncrypt, request, 0);
  return chain;
}

// ---------------------------------------------------------------------------------------------
// Start operations
// ---------------------------------------------------------------------------------------------

namespace {

StorageOperation* BeginChain(StorageStruct* storage) {
  return Storage_OperationAdd(storage, 0, nullptr, nullptr, 0, nullptr, Storage_ThreadStart);
}

void FinishChain(StorageStruct* storage, StorageOperation* chain, void* subject, void* user,
                 StorageCompleteCallback callback) {
  chain = Storage_OperationAdd(storage, 1, chain, subject, reinterpret_cast<intptr_t>(user),
                               reinterpret_cast<void*>(callback), Storage_ThreadComplete);
  Storage_OperationStart(storage, chain);
}

StorageStruct* ConfiguredSelf(void* handle) {
  StorageStruct* self = Storage_Self(handle);
  Debug_CheckPointer(self->storageInterface);
  return self;
}

// Copies a member from the cache into its place; false on a miss.
bool CopyFromCache(StorageStruct* self, void* cache, void* request, void* member) {
  int32_t memberLength = StorageRequest_MemberGetLength(request, member);
  if (memberLength <= 0) return false;
  uint8_t* bytes = nullptr;
  StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &bytes);
  int32_t cacheLength = 0;
  bool hit = OffsetCache_Get(cache, StorageRequest_MemberGetOffset(request, member), bytes, memberLength,
                             &cacheLength);
  StorageRequest_ReleasePointer(request, &bytes);
  if (!hit && cacheLength == 0) return false;
  Debug_Assert(cacheLength == memberLength, "Cache corrupted");
  int32_t grown = memberLength;
  if ((self->flags & kStorageFlagPad) != 0) grown += StorageRequest_MemberGetPadding(request, member);
  StorageRequest_AddContentLength(request, grown);
  return true;
}

}  // namespace

bool Storage_Exists(void* storage, void* request, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageOperation* chain = BeginChain(self);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    chain = Storage_OperationAdd(self, 0, chain, request, reinterpret_cast<intptr_t>(member), nullptr,
                                 Storage_ThreadExistsRequest);
  }
  FinishChain(self, chain, request, user, callback);
  return true;
}

bool Storage_Get(void* storage, void* request, void* offsetCache, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageRequest_DigestReadCancel(request);
  StorageRequest_SetStorageHandle(request, self);
  StorageRequest_SetContentLength(request, 0);
  bool hashPadding = HashesPadding(PieceListOf(request));

  StorageOperation* chain = BeginChain(self);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    bool cached = offsetCache != nullptr && CopyFromCache(self, offsetCache, request, member);
    StorageRequest_MemberSetSkip(request, member, cached);
    if (cached) continue;
    chain = Storage_OperationAdd(self, 0, chain, request, reinterpret_cast<intptr_t>(member), nullptr,
                                 Storage_ThreadGetRequest);
  }
  if (offsetCache != nullptr) {
    chain = Storage_OperationAdd(self, 0, chain, request, reinterpret_cast<intptr_t>(offsetCache), nullptr,
                                 Storage_ThreadCachePut);
  }
  chain = Storage_OperationAdd(self, 0, chain, request, 0, nullptr, Storage_ThreadAssignFlags);
  chain = Storage_OperationAddFlags(self, chain, hashPadding ? kStorageFlagPad : 0, request, offsetCache);
  chain = Storage_OperationAdd(self, 0, chain, request, 0, nullptr, Storage_ThreadVerify);
  FinishChain(self, chain, request, user, callback);
  return true;
}

bool Storage_Check(void* storage, void* request, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  void* pieceList = PieceListOf(request);
  // Only plain files are read in parts: a stored form (a piece header, a container, compressed or
  // delta contents) has to be whole before it can be undone.
  bool plain = self->storageInterface == &StorageFile_INTERFACE &&
               (self->flags & (kStorageFlagGZip | kStorageFlagVCDiff | kStorageFlagAES256)) == 0;
  if (!plain || !StorageRequest_DigestReadBegin(request, pieceList, HashesPadding(pieceList))) {
    // Read whole: a caller that meant to check as it reads may not have taken a buffer yet.
    if (StorageRequest_AllocSize(request) == 0) StorageRequest_Alloc(request);
    return Storage_Get(storage, request, nullptr, user, callback);
  }
  StorageRequest_SetStorageHandle(request, self);
  StorageRequest_SetContentLength(request, 0);
  StorageOperation* chain = BeginChain(self);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    StorageRequest_MemberSetSkip(request, member, false);
    chain = Storage_OperationAdd(self, 0, chain, request, reinterpret_cast<intptr_t>(member), nullptr,
                                 Storage_ThreadGetRequest);
  }
  chain = Storage_OperationAdd(self, 0, chain, request, 0, nullptr, Storage_ThreadVerify);
  FinishChain(self, chain, request, user, callback);
  return true;
}

bool Storage_Put(void* storage, void* request, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageRequest_SetStorageHandle(request, self);
  StorageOperation* chain = BeginChain(self);
  chain = Storage_OperationAddFlags(self, chain, self->flags, request, nullptr);
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    chain = Storage_OperationAdd(self, 0, chain, request, reinterpret_cast<intptr_t>(member), nullptr,
                                 Storage_ThreadPutRequest);
  }
  FinishChain(self, chain, request, user, callback);
  return true;
}

bool Storage_Erase(void* storage, void* metafile, int32_t index, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageOperation* chain = BeginChain(self);
  chain = Storage_OperationAdd(self, 0, chain, metafile, index, nullptr, Storage_ThreadErase);
  FinishChain(self, chain, nullptr, user, callback);
  return true;
}

bool Storage_FileErase(void* storage, void* fileList, void* member, void* user, StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageOperation* chain = BeginChain(self);
  chain = Storage_OperationAdd(self, 0, chain, fileList, reinterpret_cast<intptr_t>(member), nullptr,
                               Storage_ThreadFileErase);
  FinishChain(self, chain, member, user, callback);
  return true;
}

bool Storage_FileComplete(void* storage, void* fileList, void* member, void* user,
                          StorageCompleteCallback callback) {
  StorageStruct* self = ConfiguredSelf(storage);
  StorageOperation* chain = BeginChain(self);
  chain = Storage_OperationAdd(self, 0, chain, fileList, reinterpret_cast<intptr_t>(member), nullptr,
                               Storage_ThreadFileComplete);
  FinishChain(self, chain, member, user, callback);
  return true;
}
