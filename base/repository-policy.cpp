// The repository's one error policy: every failure of a document fetch, a storage operation of a
// copy, a cleanup or the erase of the local metafile is answered here (ignore, retry in place, or
// give back for later) with its resume time, and the answers that count are recorded and logged.
#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/deltasource.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "base/repository-internal.h"
#include "core/core.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "web/asynchttp.h"
#include "web/webget.h"

namespace {

constexpr int32_t kVerboseLevel = 1;
// Seconds before a locked file, a failed delete or a failing local write is tried again.
constexpr double kShortRetry = 5;
// A cancelled password prompt or an authentication refusal waits 30 to 44 seconds.
constexpr double kPromptRetry = 30;
constexpr int32_t kJitterRange = 15;
// Extended codes the transfer and storage layers give with their codes; only compared here.
constexpr int32_t kNetworkDetailPrompt = 58;
constexpr int32_t kNetworkDetailBackOff = 28;
// A piece request whose network error asks for a back-off waits 60 to 74 seconds.
constexpr double kBackOffRetry = 60;

// The platform form of a system error: plain errno values are lifted, others kept.
PlatformErrorCode PlatformForm(int32_t systemError) {
  return systemError > 0 && systemError < kPlatformErrnoBase ? systemError + kPlatformErrnoBase : systemError;
}

bool IsErrno(int32_t systemError, std::initializer_list<int> numbers) {
  PlatformErrorCode code = PlatformForm(systemError);
  return std::any_of(numbers.begin(), numbers.end(), [code](int number) { return code == kPlatformErrnoBase + number; });
}

bool IsOSLockedOrFull(int32_t code, int32_t extendedCode) {
  return code == kWebGetErrorOS &&
         (Repository_ErrorLocked(extendedCode) || Repository_ErrorNotEnoughSpace(extendedCode));
}

struct PolicyAnswer {
  int32_t response;
  double delay;           // seconds after now
  bool recorded = true;  // the failure counts: it becomes the last error and is logged as one
};

PolicyAnswer Ignore() { return {kStorageErrorResponseIgnore, 0, false}; }
// A document load that ends with its error, which stays the last error of the phase.
PolicyAnswer GiveUp() { return {kAsyncHTTPDecisionGiveUp, 0, true}; }

PolicyAnswer Decide(RepositoryStruct* self, int32_t source, int32_t count, int32_t type, int32_t code,
                    int32_t extendedCode) {
  if ((code == kWebGetErrorNetwork && extendedCode == kNetworkDetailPrompt) || code == kWebGetErrorAuthRequestCancel ||
      (code == kWebGetErrorStorage && extendedCode == kStorageDetailPasswordCancelled)) {
    return {kStorageErrorResponseRequeue, kPromptRetry + Repository_Random(self, kJitterRange)};
  }
  const bool os = code == kWebGetErrorOS;
  switch (source) {
    case kRepositorySourceMetaFileLocal:
      if (type == kWebGetRequestGet && os) {
        return Repository_ErrorLocked(extendedCode) ? PolicyAnswer{kStorageErrorResponseRequeue, kShortRetry} : Ignore();
      }
      if (type == kWebGetRequestDelete && os) return {kStorageErrorResponseRetry, kShortRetry};
      return Ignore();
    case kRepositorySourceStorageLocal:
      if (code == kWebGetErrorCompression) return {kStorageErrorResponseRequeue, Repository_RetryDelay(self, count)};
      if (IsOSLockedOrFull(code, extendedCode)) return {kStorageErrorResponseRetry, kShortRetry};
      if (type == kWebGetRequestGet && os && Repository_ErrorMissing(extendedCode)) return Ignore();
      if (type == kWebGetRequestGet && (code == kWebGetErrorUnderflow || code == kWebGetErrorHashFailure)) {
        return Ignore();
      }
      return {kStorageErrorResponseRetry, kShortRetry};
    case kRepositorySourceStorageDelta:
      if (type == kWebGetRequestDelete) return {kStorageErrorResponseRetry, kShortRetry};
      return {kStorageErrorResponseRequeue, Repository_RetryDelay(self, count)};
    case kRepositorySourceMetaFileRemote:
      // A remote metafile that fails its build is the same document when fetched again: the load
      // ends, and with it the sync, instead of fetching it for ever. Transfers that failed (network
      // errors, 5xx) may succeed later and are fetched again.
      if (type == kWebGetRequestGet && code == kWebGetErrorInvalidContent) return GiveUp();
      return {kStorageErrorResponseRequeue, Repository_RetryDelay(self, count)};
    case kRepositorySourceStoragePending:
      if (type == kWebGetRequestGet) return Ignore();
      // A piece or file that could not be written for want of space (or a lock) was never staged:
      // ignoring it would count it as done and later apply a piece that is not there.
      if (type != kWebGetRequestPut && IsOSLockedOrFull(code, extendedCode)) return Ignore();
      return {kStorageErrorResponseRetry, kShortRetry};
    default:
      return {kStorageErrorResponseRequeue, Repository_RetryDelay(self, count)};
  }
}

}  // namespace

bool Repository_ErrorMissing(int32_t systemError) {
  return Platform_ErrorMissing(PlatformForm(systemError)) || IsErrno(systemError, {ENOENT, ENOTDIR});
}

bool Repository_ErrorLocked(int32_t systemError) {
  return Platform_ErrorLocked(PlatformForm(systemError)) || IsErrno(systemError, {EBUSY, ETXTBSY, EAGAIN});
}

bool Repository_ErrorNotEnoughSpace(int32_t systemError) {
  return Platform_ErrorNotEnoughSpace(PlatformForm(systemError)) || IsErrno(systemError, {ENOSPC, EDQUOT});
}

double Repository_RetryDelay(void* repo, int32_t count) {
  RepositoryStruct* self = Repository_Self(repo);
  if (count <= 0) return 0;
  return (15 << std::min(count - 1, 2)) + Repository_Random(self, kJitterRange);
}

int32_t Repository_Error(void* repo, int32_t source, int32_t index, int32_t count, int32_t type, int32_t code,
                         int32_t extendedCode, double* resumeTime) {
  RepositoryStruct* self = Repository_Self(repo);
  Debug_CheckPointer(resumeTime);
  double now = Thread_GetTime();
  PolicyAnswer answer = Decide(self, source, count, type, code, extendedCode);
  *resumeTime = now + answer.delay;
  if (!answer.recorded) {
    Repository_VerboseLog(self, kVerboseLevel,
                          "Ignore Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) Response(%d) "
                          "Retry(%.2f)",
                          source, index, count + 1, type, code, extendedCode, answer.response, 0.0);
    return answer.response;
  }
  Repository_RecordError(self, source, index, type, code, extendedCode);
  Repository_Log(self, "Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) Response(%d) Retry(%.2f)",
                 source, index, count + 1, type, code, extendedCode, answer.response, answer.delay);
  return answer.response;
}

// Document fetches: the local metafile (source 3) and the remote metafile (source 4).
int32_t Repository_MetaFileLocalError(void*, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                      int32_t extendedCode, double* resumeTime) {
  return Repository_Error(repo, kRepositorySourceMetaFileLocal, -1, errorCount, type, code, extendedCode, resumeTime);
}

int32_t Repository_MetaFileRemoteError(void*, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                       int32_t extendedCode, double* resumeTime) {
  return Repository_Error(repo, kRepositorySourceMetaFileRemote, -1, errorCount, type, code, extendedCode,
                          resumeTime);
}

int32_t Repository_AliasError(void*, void* repo, int32_t errorCount, int32_t type, int32_t code, int32_t extendedCode,
                              double* resumeTime) {
  return Repository_Error(repo, kRepositorySourceAlias, -1, errorCount, type, code, extendedCode, resumeTime);
}

int32_t Repository_CatalogError(void* catalog, void* repo, int32_t errorCount, int32_t type, int32_t code,
                                int32_t extendedCode, double* resumeTime) {
  RepositoryStruct* self = Repository_Self(repo);
  if (Catalog_FallBackFromDelta(catalog, code, extendedCode)) {
    *resumeTime = Thread_GetTime();
    return kStorageErrorResponseIgnore;
  }
  return Repository_Error(self, kRepositorySourceCatalog, -1, errorCount, type, code, extendedCode, resumeTime);
}

int32_t Repository_CopyErrorCallback(void*, void* repo, void* request, int32_t source, int32_t index, int32_t count,
                                     int32_t type, int32_t code, int32_t extendedCode, double* resumeTime) {
  RepositoryStruct* self = Repository_Self(repo);
  static constexpr int32_t kSources[] = {kRepositorySourceStorageRemote, kRepositorySourceStorageLocal,
                                         kRepositorySourceStoragePending, kRepositorySourceStorageDelta};
  if (source < 0 || source >= static_cast<int32_t>(std::size(kSources))) {
    Debug_Abort("Invalid error source (%d)", source);
  }
  int32_t repositorySource = kSources[source];
  int32_t response = Repository_Error(self, repositorySource, index, count, type, code, extendedCode, resumeTime);
  if (response == kStorageErrorResponseIgnore) {
    // The storage counted a failure that the repository has written off.
    if (repositorySource == kRepositorySourceStorageLocal) Storage_DecrementErrorCount(self->localStorage);
    if (repositorySource == kRepositorySourceStoragePending) Storage_DecrementErrorCount(self->pendingStorage);
    return response;
  }
  // The old content may be what failed: nothing read from it before is trusted again.
  StorageDelta_CacheClear(self->deltaSource);
  if (request == nullptr) return response;
  double now = Thread_GetTime();
  if (code == kWebGetErrorNetwork && extendedCode == kNetworkDetailBackOff) {
    *resumeTime = now + kBackOffRetry + Repository_Random(self, kJitterRange);
    return kStorageErrorResponseRequeue;
  }
  if (StorageRequest_GetAllowVCDiff(request) && !IsOSLockedOrFull(code, extendedCode)) {
    Repository_Log(self, "Disabling vcdiff (%d)", index);
    self->deltaFailures++;
    StorageRequest_SetAllowVCDiff(request, false);
    *resumeTime = now;
    return kStorageErrorResponseRequeue;
  }
  return response;
}

int32_t Repository_CleanupErrorCallback(void*, void* repo, int32_t errorCount, int32_t index, int32_t code,
                                        int32_t extendedCode, double* resumeTime) {
  return Repository_Error(repo, kRepositorySourceStorageLocal, index, errorCount, kWebGetRequestDelete, code,
                          extendedCode, resumeTime);
}

int32_t Repository_CleanupPendingErrorCallback(void*, void* repo, int32_t errorCount, int32_t index, int32_t code,
                                               int32_t extendedCode, double* resumeTime) {
  return Repository_Error(repo, kRepositorySourceStoragePending, index, errorCount, kWebGetRequestDelete, code,
                          extendedCode, resumeTime);
}
