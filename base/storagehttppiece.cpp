// The HTTP-piece storage back end: one URL per piece (or per delta against the local content),
// named from the configured base URL and formats, fetched whole into a request holding one piece.
#include "base/storagehttppiece.h"

#include <string>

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

// Tags for this variant's transfers and events on the shared engine, kept apart from those of the
// plain HTTP variant.
constexpr uint32_t kTransferTag = 0x6ad6d98d;
constexpr uint32_t kEventTag = 0x5f24f5d1;
constexpr int32_t kNameSize = 1024;
constexpr int32_t kFormatSize = 320;

// Handles are checked against kStorageHTTPPieceTag, which differs from the tag of the plain HTTP
// back end.
Backend* Self(void* handle) { return Class_CheckTagAs<Backend>(handle, kStorageHTTPPieceTag, __FILE__, __LINE__); }

// One fetch per job: the cursor is cleared on the first call, so the next call ends the job. The
// fetch asks for no byte range and writes from offset 0 of the buffer.
PlanResult NextFetch(Backend* self, Job* job, FetchPlan* plan, int32_t* error) {
  void* member = job->cursor;
  if (member == nullptr) return PlanResult::kEnd;
  job->cursor = nullptr;
  void* request = job->request;
  // The body lands at the start of the buffer, so a second piece would overwrite the first.
  void* first = nullptr;
  // The job's member must be the request's first. If it is not, the piece is refused as not
  // supported and nothing is fetched.
  if (!StorageRequest_MemberGetFirst(request, &first) || first != member) {
    storagehttp::Log(self, "Request holds more than one piece (%d)", job->pieceIndex);
    *error = kStorageErrorNotSupported;
    return PlanResult::kFail;
  }
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  // A delta is asked for only when the request allows VCDiff and a non-empty source is configured.
  // In that case the delta format is filled in with the source; otherwise the piece format is used
  // with no source.
  bool delta = StorageRequest_GetAllowVCDiff(request) && !self->source.empty();
  char name[kNameSize] = "";
  if (!Storage_Format(job->storage, delta ? self->deltaFormat.c_str() : self->pieceFormat.c_str(), metafile,
                      job->pieceIndex, delta ? self->source.c_str() : nullptr, name, sizeof name)) {
    storagehttp::Log(self, "Unable to name piece (%d)", job->pieceIndex);
    *error = kWebGetErrorValidation;
    return PlanResult::kFail;
  }
  // Names come from the formats, the digests and the content's id: none of them may send the
  // request outside the base URL.
  if (!storagehttp::JoinName(self, name, plan)) {
    storagehttp::Log(self, "Piece name outside the base URL (%s)", name);
    *error = kWebGetErrorValidation;
    return PlanResult::kFail;
  }
  plan->bufferOffset = 0;
  // The length is the whole allocation, the request's length plus its slack, rather than the piece
  // length, so the body may use all of the buffer.
  plan->length = StorageRequest_AllocSize(request);
  // The bytes arrive as stored; the engine undoes their layers.
  plan->allowCompressed = false;
  return PlanResult::kFetch;
}

// fetchesInFlight is 1 because each job plans a single fetch.
constexpr storagehttp::Variant kVariant = {
    .tag = kStorageHTTPPieceTag,
    .transferTag = kTransferTag,
    .eventTag = kEventTag,
    .className = "StorageHTTPPiece",
    .NextFetch = NextFetch,
    .fetchesInFlight = 1,
};

// The storage dictionary's key is tried first, and the application config's path only when that
// key is missing. False comes back only when neither holds the string, for example neither
// "pieceFormat" nor "storage.pieceFormat".
bool ReadFormat(Backend* self, void* appConfig, void* storageConfig, const char* key, const char* appPath,
                std::string* out) {
  char text[kFormatSize] = "";
  if ((storageConfig == nullptr || !Dictionary_GetStringByKey(storageConfig, key, text, sizeof text)) &&
      (appConfig == nullptr || !Dictionary_GetStringByPath(appConfig, appPath, text, sizeof text))) {
    storagehttp::Log(self, "Configuration dictionary missing %s", key);
    return false;
  }
  *out = text;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageHTTPPiece, Self, print, "StorageHTTPPiece");
CLASS_REFCOUNT_DEFINE(StorageHTTPPiece, void*, Self);

// The shared engine state is destroyed and the caller's handle is cleared.
bool StorageHTTPPiece_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  storagehttp::Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

// The shared engine is created with this variant's table and StorageHTTPPiece_Delete as its
// deleter.
bool StorageHTTPPiece_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  *backEnd = storagehttp::Create(&kVariant, StorageHTTPPiece_Delete);
  return true;
}

// Both formats are read before the URLs, so a missing one fails configuration even when "url" is
// given. Every failure returns before any field of the back end changes.
bool StorageHTTPPiece_Configure(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t*) {
  Backend* self = Self(backEnd);
  std::string pieceFormat;
  std::string deltaFormat;
  if (!ReadFormat(self, appConfig, storageConfig, "pieceFormat", "storage.pieceFormat", &pieceFormat) ||
      !ReadFormat(self, appConfig, storageConfig, "deltaFormat", "storage.deltaFormat", &deltaFormat)) {
    return false;
  }
  const char* url = nullptr;
  const char* baseUrl = nullptr;
  // "url" takes precedence over "baseUrl" and replaces the configured piece format. The delta
  // format stays as read.
  if (storageConfig != nullptr && Dictionary_GetStringPtrByKey(storageConfig, "url", &url) && url != nullptr) {
    // A plain "url" is a folder of pieces named by their digests alone.
    pieceFormat = "{TargetDigest}.tarnpiece";
    baseUrl = url;
  } else if (storageConfig == nullptr || !Dictionary_GetStringPtrByKey(storageConfig, "baseUrl", &baseUrl) ||
             baseUrl == nullptr) {
    storagehttp::Log(self, "Configuration dictionary missing %s", "baseUrl");
    return false;
  }
  // Present but empty is allowed: there is no local content for deltas to apply to.
  const char* source = nullptr;
  if (storageConfig == nullptr || !Dictionary_GetStringPtrByKey(storageConfig, "source", &source) ||
      source == nullptr) {
    storagehttp::Log(self, "Configuration dictionary missing %s", "source");
    return false;
  }
  {
    // The three strings are stored together under the back end's mutex. ConfigureBase runs only
    // after the lock is released.
    std::lock_guard<std::mutex> hold(self->mutex);
    self->pieceFormat = pieceFormat;
    self->deltaFormat = deltaFormat;
    // The source is cut to kFormatSize - 1 bytes: a 400-byte value keeps its first 319.
    self->source = std::string(source).substr(0, kFormatSize - 1);
  }
  storagehttp::ConfigureBase(self, storage, appConfig, storageConfig, baseUrl);
  return true;
}

// As in the plain variant, these lifecycle calls and Get go to the shared engine after the tag
// check.
bool StorageHTTPPiece_Shutdown(void* backEnd, void* storage) { return storagehttp::Shutdown(Self(backEnd), storage); }

bool StorageHTTPPiece_SetActive(void* backEnd, void*, bool active) {
  return storagehttp::SetActive(Self(backEnd), active);
}

bool StorageHTTPPiece_Dump(void* backEnd, void*, void* dictionary) {
  return storagehttp::Dump(Self(backEnd), dictionary);
}

// No periodic work is done. The call only reports whether the handle resolved.
bool StorageHTTPPiece_Process(void* backEnd, void*) { return Self(backEnd) != nullptr; }

bool StorageHTTPPiece_Get(void* backEnd, StorageOperation* operation) {
  return storagehttp::Get(Self(backEnd), operation);
}

// Pieces are only downloaded, so existence checks, writes, erases and completion are answered by
// NotSupported.
bool StorageHTTPPiece_Exists(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTPPiece_Put(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTPPiece_Erase(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTPPiece_FileErase(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }
bool StorageHTTPPiece_FileComplete(void*, StorageOperation* operation) { return storagehttp::NotSupported(operation); }

constexpr StorageInterface StorageHTTPPiece_INTERFACE = {
    .Name = "StorageHTTPPiece",
    .Create = StorageHTTPPiece_Create,
    .AddRef = StorageHTTPPiece_AddRef,
    .Release = StorageHTTPPiece_Release,
    .SetLogCallback = StorageHTTPPiece_SetLogCallback,
    .Configure = StorageHTTPPiece_Configure,
    .Shutdown = StorageHTTPPiece_Shutdown,
    .SetActive = StorageHTTPPiece_SetActive,
    .Dump = StorageHTTPPiece_Dump,
    .Process = StorageHTTPPiece_Process,
    .Exists = StorageHTTPPiece_Exists,
    .Get = StorageHTTPPiece_Get,
    .Put = StorageHTTPPiece_Put,
    .Erase = StorageHTTPPiece_Erase,
    .FileErase = StorageHTTPPiece_FileErase,
    .FileComplete = StorageHTTPPiece_FileComplete,
};
