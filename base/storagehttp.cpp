// The HTTP storage back end: a content's plain file tree under one base URL; every member of a
// piece is its file's byte range, fetched straight into its place in the request buffer.
#include "base/storagehttp.h"

#include <string>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storagehttp-internal.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "web/webget.h"

namespace {

using storagehttp::Backend;
using storagehttp::FetchPlan;
using storagehttp::Job;
using storagehttp::PlanResult;

constexpr uint32_t kTransferTag = 0x5f3b4c0a;
constexpr uint32_t kEventTag = 0x477a3a1f;
constexpr int32_t kFileNameSize = 1024;
// Members of one piece fetched side by side; the pool still keeps to its per-host limit.
constexpr int32_t kFetchesInFlight = 8;

Backend* Self(void* handle) { return Class_CheckTagAs<Backend>(handle, kStorageHTTPTag, __FILE__, __LINE__); }

// The shared engine's planner for this variant. The cursor moves to the next member before the
// current one is judged, so a skipped or failed member never stalls the walk. A member is fetched
// only when its length and its file's size are both non-zero. A missing file list or file entry
// leaves the size at 0 and takes the skip branch, so the name lookup below always has both
// handles.
PlanResult NextFetch(Backend* self, Job* job, FetchPlan* plan, int32_t* error) {
  void* request = job->request;
  void* member = job->cursor;
  // The walk ends at a null cursor or at the first member of a piece other than job->pieceIndex.
  // The cursor is cleared so that any later call also ends.
  if (member == nullptr || StorageRequest_MemberGetIndex(request, member) != job->pieceIndex) {
    job->cursor = nullptr;
    return PlanResult::kEnd;
  }
  void* next = nullptr;
  job->cursor = StorageRequest_MemberGetNext(request, member, &next) ? next : nullptr;
  // Served by the offset cache: the engine has placed and counted it.
  if (StorageRequest_MemberGetSkip(request, member)) return PlanResult::kSkip;
  int32_t length = StorageRequest_MemberGetLength(request, member);
  int32_t padding = StorageRequest_MemberGetPadding(request, member);
  void* fileList = MetaFile_GetFileListHandle(StorageRequest_GetMetaFileHandle(request));
  void* fileMember = StorageRequest_MemberGetFileListMemberHandle(request, member);
  int64_t size = 0;
  if (fileList != nullptr && fileMember != nullptr) FileList_MemberGetSize(fileList, fileMember, &size);
  if (length == 0 || size == 0) {
    // Nothing to fetch; the padding (zeros already in the buffer) still counts as content, or the
    // piece would be short at its digest check.
    StorageRequest_AddContentLength(request, padding);
    return PlanResult::kSkip;
  }
  char name[kFileNameSize] = "";
  FileList_MemberGetName(fileList, fileMember, name, sizeof name);
  // JoinName places the file name under the base URL in the plan. A name it rejects fails the
  // piece with a validation error and is never fetched.
  if (!storagehttp::JoinName(self, name, plan)) {
    storagehttp::Log(self, "File name outside the base URL (%s)", name);
    *error = kWebGetErrorValidation;
    return PlanResult::kFail;
  }
  int64_t fileOffset = StorageRequest_MemberGetFileOffset(request, member);
  plan->bufferOffset = StorageRequest_MemberGetBufferOffset(request, member);
  plan->length = length;
  plan->padding = padding;
  // A whole file read from byte 0 needs no range. Anything else asks for its inclusive byte range:
  // fileOffset 4096 with length 1024 gives bytes 4096 to 5119.
  if (fileOffset > 0 || length < size) {
    plan->ranged = true;
    plan->rangeStart = fileOffset;
    plan->rangeEnd = fileOffset + length - 1;
    // The web request takes a range of 0 to 0 for "no range": ask for two bytes and drop one.
    if (plan->rangeEnd == 0) {
      // For example, fileOffset 0 and length 1 of a 10-byte file would give 0 to 0, so the range
      // becomes 0 to 1 with one byte of overshoot.
      plan->rangeEnd = 1;
      plan->overshoot = 1;
    }
  }
  return PlanResult::kFetch;
}

// Parameters the shared engine runs this variant with: NextFetch plans every member, and up to
// eight of them are fetched at once.
constexpr storagehttp::Variant kVariant = {
    .tag = kStorageHTTPTag,
    .transferTag = kTransferTag,
    .eventTag = kEventTag,
    .className = "StorageHTTP",
    .NextFetch = NextFetch,
    .fetchesInFlight = kFetchesInFlight,
};

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageHTTP, Self, print, "StorageHTTP");
CLASS_REFCOUNT_DEFINE(StorageHTTP, void*, Self);

// Handed to the shared engine as this back end's deleter. It destroys the engine state and clears
// the caller's handle.
bool StorageHTTP_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  storagehttp::Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

bool StorageHTTP_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  *backEnd = storagehttp::Create(&kVariant, StorageHTTP_Delete);
  return true;
}

// Only "url" is required. Without it, false is returned before the shared engine sees either
// dictionary.
bool StorageHTTP_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t*) {
  Backend* self = Self(backEnd);
  const char* url = nullptr;
  if (storageConfig == nullptr || !Dictionary_GetStringPtrByKey(storageConfig, "url", &url) || url == nullptr) {
    storagehttp::Log(self, "Configuration dictionary missing %s", "url");
    return false;
  }
  storagehttp::ConfigureBase(self, storage, appConfig, storageConfig, url);
  return true;
}

// Shutdown, activation, dumping and Get go straight to the shared engine once the handle is
// checked.
bool StorageHTTP_Shutdown(void* backEnd, void* storage) { return storagehttp::Shutdown(Self(backEnd), storage); }

bool StorageHTTP_SetActive(void* backEnd, void*, bool active) { return storagehttp::SetActive(Self(backEnd), active); }

bool StorageHTTP_Dump(void* backEnd, void*, void* dictionary) { return storagehttp::Dump(Self(backEnd), dictionary); }

// Nothing runs periodically here. The call only reports whether the handle resolved.
bool StorageHTTP_Process(void* backEnd, void*) { return Self(backEnd) != nullptr; }

bool StorageHTTP_Get(void* backEnd, StorageOperation* operation) { return storagehttp::Get(Self(backEnd), operation); }

// Content is only read from the server, so existence checks, writes, erases and completion are all
// answered by NotSupported.
bool StorageHTTP_Exists(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTP_Put(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTP_Erase(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTP_FileErase(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTP_FileComplete(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }

// The table through which storage calls this back end. Its Name matches className in kVariant.
constexpr StorageInterface StorageHTTP_INTERFACE = {
    .Name = "StorageHTTP",
    .Create = StorageHTTP_Create,
    .AddRef = StorageHTTP_AddRef,
    .Release = StorageHTTP_Release,
    .SetLogCallback = StorageHTTP_SetLogCallback,
    .Configure = StorageHTTP_Configure,
    .Shutdown = StorageHTTP_Shutdown,
    .SetActive = StorageHTTP_SetActive,
    .Dump = StorageHTTP_Dump,
    .Process = StorageHTTP_Process,
    .Exists = StorageHTTP_Exists,
    .Get = StorageHTTP_Get,
    .Put = StorageHTTP_Put,
    .Erase = StorageHTTP_Erase,
    .FileErase = StorageHTTP_FileErase,
    .FileComplete = StorageHTTP_FileComplete,
};
