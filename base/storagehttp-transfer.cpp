// The transfers of the HTTP storage back ends: jobs planned on the owner's thread, web requests run
// by the HTTP pool on the main thread, bodies copied straight into the storage request's buffer.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "base/storagehttp-internal.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/thread.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace storagehttp {

// The pool's callbacks (main thread).
bool RequestBodyFill(void* webRequest, void* user, const void* data, int32_t size, int32_t* written);
// Declared ahead so that ClaimTransfer can register both pool callbacks on each new web request.
void RequestDone(void* webRequest, void* user);

namespace {

// Events carry the variant's event tag first, so a stray payload is caught.
struct GetEvent {
  // CheckEvent compares this with the variant's event tag before anything else in the payload is
  // read.
  uint32_t tag;
  // EventQueue_Get acts on this operation only while it is still in pendingGets.
  StorageOperation* operation;
};

// Posted to the main thread for one transfer. The generation lets the handler ignore a start that
// a later resume or claim has replaced.
struct TransferEvent {
  uint32_t tag;
  uint32_t generation;
  Transfer* transfer;
};

// A fetch's outcome, sent from the main thread to the owner. RequestDone has already mapped error
// and detail from the HTTP status or the range case. bytes counts everything received, overshoot
// included.
struct DoneEvent {
  uint32_t tag;
  uint32_t generation;
  Transfer* transfer;
  int32_t error;
  int32_t detail;
  int32_t bytes;
};

// A web request handed back to the main thread to leave the pool and be deleted; the meter its
// own meter hangs under stays referenced until then.
struct RemoveEvent {
  uint32_t tag;
  void* webRequest;
  // An extra reference taken in Shutdown. MainEventQueue_RemoveRequest releases it only after the
  // web request is released.
  MeterRW parentMeter;
};

// RemoveEvent carries no back end, so its tag is this fixed value rather than the variant's.
constexpr uint32_t kRemoveEventTag = 0x3d1f6b27;

// Only 2xx counts as success. Any other status has its body swallowed, and the status itself
// becomes the error.
bool IsSuccessStatus(int32_t code) { return code >= 200 && code <= 299; }

// Aborts unless called on the thread that ran Create. Every job change on the owner side relies on
// this.
void AssertOwner(Backend* self) {
  int32_t current = Thread_GetCurrentId();
  if (current != self->ownerThread) Debug_Abort("Thread assertion failed (%d vs. %d)", current, self->ownerThread);
}

void AssertMain() {
  Debug_AssertText(Thread_GetCurrentId() == Thread_GetMainId(), "Thread_GetCurrentId() == Thread_GetMainId()",
                   "Invalid call context");
}

template <typename Event>
Event* CheckEvent(void* payload, uint32_t tag) {
  // A null payload or a wrong tag aborts through Debug_Assert. The cast assumes that a matching
  // tag means a matching Event type.
  auto* event = static_cast<Event*>(payload);
  Debug_Assert(event != nullptr && event->tag == tag, "Storage event tag mismatch");
  return event;
}

// A transfer record no longer running: free, or never claimed again after shutdown.
Transfer* ClaimTransfer(Backend* self) {
  // Reuse comes first: a record that still has a web request and is not in use. ClaimTransfer is
  // only reached from Pump under the lock, and Pump returns early after shutdown.
  for (auto& transfer : self->transfers) {
    if (transfer->webRequest != nullptr && !transfer->inUse) {
      transfer->inUse = true;
      return transfer.get();
    }
  }
  // No record is free, so a new one is made. Its web request is created once and kept for later
  // reuse, and the callbacks receive the record as their user pointer.
  auto transfer = std::make_unique<Transfer>();
  transfer->tag = self->variant->transferTag;
  transfer->backend = self;
  transfer->inUse = true;
  WebRequest_Create(&transfer->webRequest);
  WebRequest_SetFillBodyCallback(transfer->webRequest, RequestBodyFill, transfer.get());
  WebRequest_SetDoneCallback(transfer->webRequest, RequestDone, transfer.get());
  MeterRW remote = nullptr;
  // The request's remote meter reports under the storage's meter when one was configured.
  if (self->meter != nullptr && WebRequest_GetRemoteMeterRWHandle(transfer->webRequest, &remote)) {
    MeterRW_SetParentHandle(remote, self->meter);
  }
  // Records are held by unique_ptr, so the raw pointers given to the pool and to events stay valid
  // while the vector grows.
  self->transfers.push_back(std::move(transfer));
  return self->transfers.back().get();
}

Transfer* CheckTransfer(Backend* self, void* transfer) {
  auto* checked = static_cast<Transfer*>(transfer);
  Debug_Assert(checked != nullptr && checked->tag == self->variant->transferTag, "Storage transfer tag mismatch");
  return checked;
}

// Sets the web request up for the transfer's present fetch (main thread: the pool may hold the
// request until a pause's removal has run, so nothing else touches it).
void PrepareWebRequest(Transfer* transfer) {
  void* web = transfer->webRequest;
  const FetchPlan& plan = transfer->plan;
  // The reused request is reset, and its HTTP code is zeroed, so that the body and done callbacks
  // never see a status left over from the previous fetch.
  WebRequest_Reset(web, true);
  WebRequest_SetHttpCode(web, 0);
  WebRequest_SetUrl(web, plan.url.c_str());
  // An unranged fetch passes 0 for both bounds.
  WebRequest_SetByteRange(web, plan.ranged ? plan.rangeStart : 0, plan.ranged ? plan.rangeEnd : 0);
  // The body limit is length plus overshoot. For example, a one-byte range at 0 is asked for as
  // two bytes: length 1, overshoot 1, limit 2.
  WebRequest_SetLimitBodySize(web, static_cast<int64_t>(plan.length) + plan.overshoot);
  WebRequest_SetAllowCompressedContent(web, plan.allowCompressed);
  // The stall time-out is read atomically at every start, so a reconfiguration takes effect from
  // the next start.
  WebRequest_SetStallTimeout(web, transfer->backend->stallTimeout.load());
  // The count is cleared here as well as in Pump, because a resume re-queues the same plan.
  transfer->bytesReceived = 0;
}

void EventQueue_RequestDone(void* instance, void* payload);

// Hands a finished fetch to the owner thread (from the main thread).
void PostDone(Transfer* transfer, uint32_t generation, int32_t error, int32_t detail, int32_t bytes, EventQueue queue) {
  Backend* self = transfer->backend;
  DoneEvent event{self->variant->eventTag, generation, transfer, error, detail, bytes};
  // The event goes to the job's queue, with the back end as its instance. Shutdown's
  // EventQueue_RemoveInstance on that queue can then drop it.
  EventQueue_Add(queue, self, &event, sizeof event, EventQueue_RequestDone);
}

void EventQueue_RequestAdd(void* instance, void* payload) {
  AssertMain();
  auto* transfer = static_cast<Transfer*>(instance);
  Backend* self = transfer->backend;
  auto* event = CheckEvent<TransferEvent>(payload, self->variant->eventTag);
  void* web = nullptr;
  EventQueue queue = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // The event is ignored if, since it was posted, the transfer was freed, started again under a
    // new generation, or stripped of its web request by shutdown.
    if (!transfer->inUse || transfer->job == nullptr || transfer->generation != event->generation ||
        transfer->webRequest == nullptr) {
      return;
    }
    PrepareWebRequest(transfer);
    web = transfer->webRequest;
    // The queue is copied while the lock is held, because the job may be erased once the lock is
    // released.
    queue = transfer->job->queue;
  }
  // On success the pool owns the run, and the answer comes back through RequestBodyFill and
  // RequestDone.
  if (WebPool_RequestAdd(web)) return;
  int32_t error = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(web, &error, &detail);
  Log(self, "Unable to start transfer (%s) (%d)", WebRequest_GetDisplayUrlPtr(web), error);
  // A start that fails still completes its fetch, so the job's running count drops. A failure
  // without an error code is reported as a network error.
  PostDone(transfer, event->generation, error != 0 ? error : kWebGetErrorNetwork, detail, 0, queue);
}

void EventQueue_SetInactive(void* instance, void* payload) {
  AssertMain();
  auto* transfer = static_cast<Transfer*>(instance);
  Backend* self = transfer->backend;
  CheckEvent<TransferEvent>(payload, self->variant->eventTag);
  void* web = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    web = transfer->webRequest;
    // Progress is dropped because a resume fetches again from the first byte. The transfer keeps
    // inUse and its job, so the job stays open.
    transfer->bytesReceived = 0;
  }
  if (web != nullptr) WebPool_RequestRemove(web);
}

// Runs on the main thread with the web request as its instance. It takes the request out of the
// pool, releases it, and only then releases the meter its remote meter hangs under.
void MainEventQueue_RemoveRequest(void* instance, void* payload) {
  auto* event = CheckEvent<RemoveEvent>(payload, kRemoveEventTag);
  WebPool_RequestRemove(instance);
  WebRequest_Release(&event->webRequest);
  if (event->parentMeter != nullptr) MeterRW_Release(&event->parentMeter);
}

// Main-thread events use the transfer as their instance, so SetActive and Shutdown can drop the
// queued ones with EventQueue_RemoveInstance.
void PostMain(Transfer* transfer, uint32_t generation, EventQueueCallback callback) {
  TransferEvent event{transfer->backend->variant->eventTag, generation, transfer};
  EventQueue_Add(nullptr, transfer, &event, sizeof event, callback);
}

// Starts what the job may start, and finishes the job once nothing of it runs or is left.
void Pump(Backend* self, Job* job) {
  // Starts are collected under the lock and posted after it is released.
  std::vector<std::pair<Transfer*, uint32_t>> started;
  StorageOperation* finished = nullptr;
  int32_t error = 0;
  int32_t detail = 0;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // After shutdown, Shutdown has already completed the job and may have freed it, so the job is
    // not touched.
    if (self->shutdown) return;
    // Planning continues until the variant ends or fails, a fetch has failed, or fetchesInFlight
    // fetches are running. For example, with a limit of 2 and one fetch running, one more is
    // planned.
    while (!job->planned && job->error == 0 && job->running < self->variant->fetchesInFlight) {
      FetchPlan plan;
      int32_t planError = 0;
      PlanResult result = self->variant->NextFetch(self, job, &plan, &planError);
      // This step needs no fetch, so the variant is asked again.
      if (result == PlanResult::kSkip) continue;
      if (result == PlanResult::kEnd) {
        job->planned = true;
        break;
      }
      if (result == PlanResult::kFail) {
        job->planned = true;
        // Fetches already running go on. The job finishes only once their answers have come back.
        job->error = planError;
        break;
      }
      Transfer* transfer = ClaimTransfer(self);
      transfer->job = job;
      transfer->plan = std::move(plan);
      // Each start raises the generation, so any answer still travelling from an earlier use of
      // this record is stale.
      transfer->generation++;
      transfer->bytesReceived = 0;
      job->running++;
      started.emplace_back(transfer, transfer->generation);
    }
    // A job that fails with fetches still running waits for them. Their answers free their
    // transfers.
    if (job->running == 0 && (job->planned || job->error != 0)) {
      finished = job->operation;
      error = job->error;
      detail = job->detail;
      // The job is freed here, and only its operation and outcome are kept for after the lock.
      auto owned =
          std::find_if(self->jobs.begin(), self->jobs.end(), [job](auto& entry) { return entry.get() == job; });
      if (owned != self->jobs.end()) self->jobs.erase(owned);
    }
  }
  for (auto& [transfer, generation] : started) PostMain(transfer, generation, EventQueue_RequestAdd);
  // A finish and a start never happen in the same call: a job finishes only when running is 0, and
  // any start in this call would have raised it.
  if (finished != nullptr) Storage_OperationComplete(finished, error, detail);
}

void EventQueue_Get(void* instance, void* payload) {
  auto* self = static_cast<Backend*>(instance);
  auto* event = CheckEvent<GetEvent>(payload, self->variant->eventTag);
  AssertOwner(self);
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    auto pending = std::find(self->pendingGets.begin(), self->pendingGets.end(), event->operation);
    // Not pending any more: shutdown has completed it.
    if (pending == self->pendingGets.end()) return;
    self->pendingGets.erase(pending);
    auto made = std::make_unique<Job>();
    made->operation = event->operation;
    made->storage = Storage_OperationGetStorage(event->operation);
    made->request = Storage_OperationGetArgument1(event->operation);
    // Argument1 is the storage request, and Argument2 is the member that the plan starts from.
    made->cursor = reinterpret_cast<void*>(Storage_OperationGetArgument2(event->operation));
    // The job's piece is the piece of its first member.
    made->pieceIndex = StorageRequest_MemberGetIndex(made->request, made->cursor);
    // Done events for this job go to the storage's queue, the owner thread.
    made->queue = Storage_GetEventQueueHandle(made->storage);
    job = made.get();
    self->jobs.push_back(std::move(made));
  }
  Pump(self, job);
}

void EventQueue_RequestDone(void* instance, void* payload) {
  auto* self = static_cast<Backend*>(instance);
  auto* event = CheckEvent<DoneEvent>(payload, self->variant->eventTag);
  AssertOwner(self);
  Transfer* transfer = CheckTransfer(self, event->transfer);
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // An answer of a start that a pause and resume replaced, or of a job shutdown finished.
    if (!transfer->inUse || transfer->job == nullptr || transfer->generation != event->generation) return;
    job = transfer->job;
    transfer->job = nullptr;
    transfer->inUse = false;
    job->running--;
    // Every answer overwrites the last error, including a success, so Dump shows the latest
    // outcome.
    self->lastError = event->error;
    self->lastErrorDetail = event->detail;
    if (event->error == 0) {
      // Content grows by the bytes placed, capped at length so overshoot is dropped, plus padding.
      // For example, length 1, overshoot 1, 2 received and padding 0 adds 1.
      int32_t placed = std::min(event->bytes, transfer->plan.length);
      StorageRequest_AddContentLength(job->request, placed + transfer->plan.padding);
    } else if (job->error == 0) {
      job->error = event->error;
      job->detail = event->detail;
    }
  }
  Pump(self, job);
}

}  // namespace

// The pool's callbacks, on the main thread. The whole block is always taken unless it does not
// fit: then the transfer is failed with 959 and stopped at once, so an endless answer neither
// grows a buffer nor keeps the connection busy.
bool RequestBodyFill(void* webRequest, void* user, const void* data, int32_t size, int32_t* written) {
  auto* transfer = static_cast<Transfer*>(user);
  Backend* self = transfer->backend;
  *written = 0;
  std::lock_guard<std::mutex> hold(self->mutex);
  // The job is gone (shutdown) or this is not the transfer's request: the buffer is not ours.
  if (!transfer->inUse || transfer->job == nullptr || transfer->webRequest != webRequest) return false;
  int32_t code = 0;
  WebRequest_GetHttpCode(webRequest, &code);
  // The body of a non-2xx answer is swallowed whole, so the request runs to its end, where
  // RequestDone turns the status into the error.
  if (!IsSuccessStatus(code)) {
    *written = size;
    return true;
  }
  const FetchPlan& plan = transfer->plan;
  // The room left comes from what has already been received. For example, with length 100,
  // overshoot 0 and 90 received, a 20-byte block fails.
  int64_t room = static_cast<int64_t>(plan.length) + plan.overshoot - transfer->bytesReceived;
  if (size > room) {
    WebRequest_SetErrorCode(webRequest, kWebGetErrorSizeLimit, 0);
    return false;
  }
  // Only bytes up to length go into the buffer; overshoot bytes are counted but dropped. For
  // example, length 1, overshoot 1 and one 2-byte block give room 2 and placeable 1.
  int32_t placeable = std::max(0, std::min(size, plan.length - transfer->bytesReceived));
  if (placeable > 0) {
    uint8_t* target = nullptr;
    // Blocks land end to end, starting at the fetch's offset in the request buffer.
    StorageRequest_GetPointerAt(transfer->job->request, plan.bufferOffset + transfer->bytesReceived, &target);
    std::memcpy(target, data, static_cast<size_t>(placeable));
    StorageRequest_ReleasePointer(transfer->job->request, &target);
  }
  // The whole block counts, including dropped bytes, so a later block's room shrinks by it too.
  transfer->bytesReceived += size;
  *written = size;
  return true;
}

void RequestDone(void* webRequest, void* user) {
  AssertMain();
  auto* transfer = static_cast<Transfer*>(user);
  Backend* self = transfer->backend;
  uint32_t generation = 0;
  int32_t bytes = 0;
  EventQueue queue = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // A request that shutdown detached, or one that no longer belongs to this transfer, reports
    // nothing.
    if (!transfer->inUse || transfer->job == nullptr || transfer->webRequest != webRequest) return;
    generation = transfer->generation;
    bytes = transfer->bytesReceived;
    queue = transfer->job->queue;
  }
  int32_t code = 0;
  int32_t error = 0;
  int32_t detail = 0;
  WebRequest_GetHttpCode(webRequest, &code);
  WebRequest_GetErrorCode(webRequest, &error, &detail);
  // An HTTP status beats a transport error. A code of 0 means that no status arrived, and the
  // pool's error stands.
  if (code != 0 && !IsSuccessStatus(code)) {
    error = code;
    detail = 0;
  } else if (error == kWebGetErrorRangeNotSupported) {
    // A whole answer to a range: more bytes than the member holds.
    error = kWebGetErrorSizeLimit;
    detail = 0;
  }
  if (error != 0) Log(self, "Transfer failed (%s) (%d) (%d)", WebRequest_GetDisplayUrlPtr(webRequest), error, detail);
  PostDone(transfer, generation, error, detail, bytes, queue);
}

// ---- Life ----

Backend* Create(const Variant* variant, ClassDeleteFunction deleteFunction) {
  auto* self = Class_Create(Backend, variant->tag, deleteFunction, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, variant->className, __FILE__, __LINE__);
  self->variant = variant;
  // The creating thread becomes the owner that AssertOwner checks against.
  self->ownerThread = Thread_GetCurrentId();
  return self;
}

namespace {

// Runs on the main thread, after any pool callback that was still using a record as its user
// pointer.
void MainEventQueue_FreeTransfers(void* instance, void*) {
  delete static_cast<std::vector<std::unique_ptr<Transfer>>*>(instance);
}

}  // namespace

void Destroy(Backend* self) {
  // A null storage makes Shutdown fall back on the queue remembered in ownerQueue.
  Shutdown(self, nullptr);
  // A pool callback may be running on the main thread with a transfer as its user: the records
  // are freed there, after it.
  auto* records = new std::vector<std::unique_ptr<Transfer>>(std::move(self->transfers));
  // The records are freed at once when there is no global queue, when this is already the main
  // thread, or when the event cannot be queued.
  if (GlobalEventQueue == nullptr || Thread_GetCurrentId() == Thread_GetMainId() ||
      !EventQueue_Add(nullptr, records, nullptr, 0, MainEventQueue_FreeTransfers)) {
    delete records;
  }
  // Shutdown has taken its own meter reference for each RemoveEvent, so the back end's own
  // reference can go now.
  if (self->meter != nullptr) MeterRW_Release(&self->meter);
  Class_Destroy(self);
}

void Log(Backend* self, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
}

void ConfigureBase(Backend* self, void* storage, void* appConfig, void* storageConfig, const char* baseUrl) {
  int32_t stallTimeout = kDefaultStallTimeout;
  // A missing or failed setting keeps the default.
  if (!Storage_ConfigGetInt32(appConfig, storageConfig, "stallTimeout", &stallTimeout)) {
    stallTimeout = kDefaultStallTimeout;
  }
  self->stallTimeout.store(stallTimeout);
  std::lock_guard<std::mutex> hold(self->mutex);
  self->baseUrl = baseUrl;
  MeterRW meter = Storage_GetMeterRWHandle(storage);
  // The same meter keeps its existing reference. A different meter is referenced, and the old one
  // released.
  if (meter != self->meter) {
    if (self->meter != nullptr) MeterRW_Release(&self->meter);
    self->meter = meter != nullptr ? MeterRW_AddRef(meter) : nullptr;
  }
  Storage_SetIdentifier(storage, baseUrl);
  self->active = true;
}

namespace {

// The unreserved characters of URL syntax; every other byte is percent-escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The name as a relative URL path: each segment escaped byte by byte; empty when a segment is
// empty, "." or ".." (the name would leave, or hide where it goes inside, the base folder).
std::string EscapeRelativePath(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // For example, "a//b", "./x", "a/.." and the empty name all give an empty result, which
    // JoinName rejects.
    if (segment.empty() || segment == "." || segment == "..") return {};
    if (!escaped.empty()) escaped += '/';
    for (unsigned char c : segment) {
      if (IsUnreserved(c)) {
        escaped += static_cast<char>(c);
      } else {
        // Each escaped byte becomes two upper-case hex digits, so a space becomes "%20".
        escaped += '%';
        escaped += kHex[c >> 4];
        escaped += kHex[c & 15];
      }
    }
    if (end == std::string_view::npos) return escaped;
    start = end + 1;
  }
}

// The base URL up to its last '/' before any query or fragment.
std::string_view BaseFolder(std::string_view base) {
  base = base.substr(0, base.find_first_of("?#"));
  size_t slash = base.rfind('/');
  // With no slash the folder is empty, and JoinName rejects every name.
  return slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1);
}

}  // namespace

bool JoinName(Backend* self, const std::string& name, FetchPlan* plan) {
  plan->name = name;
  std::string relative = EscapeRelativePath(name);
  if (relative.empty()) return false;
  std::string joined(kURLWorkBufferSize, '\0');
  // The join happens in a fixed work buffer, and a result that does not fit fails the join.
  if (!URL_Join(self->baseUrl.c_str(), relative.c_str(), joined.data(), kURLWorkBufferSize)) return false;
  URL_RemoveFragment(joined.data());
  // The string is trimmed to its C-string length after the in-place join and fragment removal.
  joined.resize(strlen(joined.c_str()));
  std::string_view folder = BaseFolder(self->baseUrl);
  if (folder.empty() || joined.compare(0, folder.size(), folder) != 0) return false;
  plan->url = std::move(joined);
  return true;
}

// ---- Entries ----

bool StartsPiece(void* request, void* member) {
  // A skipped member never fetches.
  if (StorageRequest_MemberGetSkip(request, member)) return false;
  // The first member of its piece always fetches.
  if (StorageRequest_MemberIsIndexFirst(request, member)) return true;
  // Earlier members of the piece that the offset cache served have no get of their own: the
  // first member that has one fetches for the piece.
  int32_t index = StorageRequest_MemberGetIndex(request, member);
  void* earlier = nullptr;
  // The walk stops at this member, so only earlier members of the same piece are looked at.
  for (bool more = StorageRequest_MemberGetFirst(request, &earlier); more && earlier != member;
       more = StorageRequest_MemberGetNext(request, earlier, &earlier)) {
    if (StorageRequest_MemberGetIndex(request, earlier) == index && !StorageRequest_MemberGetSkip(request, earlier)) {
      return false;
    }
  }
  return true;
}

bool NotSupported(StorageOperation* operation) {
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

// Runs on the IO worker and only hands the operation over; the owner thread plans its fetches.
bool Get(Backend* self, StorageOperation* operation) {
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  // Members that do not start their piece succeed at once, because their bytes arrive with the
  // fetch of the piece's starting member.
  if (!StartsPiece(request, member)) return Storage_OperationComplete(operation, 0, 0);
  EventQueue queue = Storage_GetEventQueueHandle(Storage_OperationGetStorage(operation));
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    if (!self->shutdown) {
      // The queue is remembered so that Shutdown without a storage can still drop this back end's
      // events from it.
      self->ownerQueue = queue;
      self->ownerQueueKnown = true;
      self->pendingGets.push_back(operation);
      GetEvent event{self->variant->eventTag, operation};
      // Queued under the lock, so shutdown either sees the operation pending or no event exists.
      EventQueue_Add(queue, self, &event, sizeof event, EventQueue_Get);
      return true;
    }
  }
  // After shutdown a get fails at once with the same code Shutdown gives open operations.
  return Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailShutdown);
}

bool SetActive(Backend* self, bool active) {
  AssertOwner(self);
  std::vector<std::pair<Transfer*, uint32_t>> moved;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // When nothing changes, or after shutdown, only the flag is stored, and no transfer is moved.
    if (self->active == active || self->shutdown) {
      self->active = active;
      return true;
    }
    self->active = active;
    for (auto& transfer : self->transfers) {
      if (!transfer->inUse || transfer->job == nullptr) continue;
      // A resumed fetch starts again from its first byte; answers of the old start are stale.
      if (active) transfer->generation++;
      moved.emplace_back(transfer.get(), transfer->generation);
    }
  }
  for (auto& [transfer, generation] : moved) {
    if (active) {
      PostMain(transfer, generation, EventQueue_RequestAdd);
    } else {
      // The transfer's queued main-thread events are dropped first, so an earlier start cannot put
      // it back into the pool after the removal.
      EventQueue_RemoveInstance(nullptr, transfer);
      PostMain(transfer, generation, EventQueue_SetInactive);
    }
  }
  return true;
}

bool Shutdown(Backend* self, void* storage) {
  std::vector<StorageOperation*> open;
  std::vector<std::pair<Transfer*, void*>> requests;
  {
    std::lock_guard<std::mutex> hold(self->mutex);
    // From now on Get refuses, and Pump returns at once.
    self->shutdown = true;
    // The pending list is cleared after the move, because a moved-from vector is left in a valid
    // but unspecified state.
    open = std::move(self->pendingGets);
    self->pendingGets.clear();
    for (auto& job : self->jobs) open.push_back(job->operation);
    self->jobs.clear();
    for (auto& transfer : self->transfers) {
      transfer->job = nullptr;
      transfer->inUse = false;
      if (transfer->webRequest == nullptr) continue;
      // Clearing the callbacks stops the pool calling into the record. The transfer itself is kept
      // until Destroy.
      WebRequest_SetFillBodyCallback(transfer->webRequest, nullptr, nullptr);
      WebRequest_SetDoneCallback(transfer->webRequest, nullptr, nullptr);
      requests.emplace_back(transfer.get(), transfer->webRequest);
      // Without a web request, ClaimTransfer never reuses this record, and late main-thread events
      // return early.
      transfer->webRequest = nullptr;
    }
  }
  if (GlobalEventQueue != nullptr) EventQueue_RemoveInstance(nullptr, self);
  for (auto& [transfer, web] : requests) {
    // Each removal holds its own meter reference until the request is released.
    RemoveEvent event{kRemoveEventTag, web, self->meter != nullptr ? MeterRW_AddRef(self->meter) : nullptr};
    if (GlobalEventQueue != nullptr) {
      EventQueue_RemoveInstance(nullptr, transfer);
      EventQueue_Add(nullptr, web, &event, sizeof event, MainEventQueue_RemoveRequest);
    } else {
      // Without a global queue the removal runs here and now.
      MainEventQueue_RemoveRequest(web, &event);
    }
  }
  if (storage != nullptr) {
    EventQueue_RemoveInstance(Storage_GetEventQueueHandle(storage), self);
  } else if (self->ownerQueueKnown && (self->ownerQueue != nullptr || GlobalEventQueue != nullptr)) {
    EventQueue_RemoveInstance(self->ownerQueue, self);
  }
  // Completed after the lock is released. Both lists were emptied under it, so each open operation
  // is completed here only once.
  for (StorageOperation* operation : open) {
    Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailShutdown);
  }
  return true;
}

bool Dump(Backend* self, void* dictionary) {
  // The values are read under the lock because the owner thread writes lastError.
  std::lock_guard<std::mutex> hold(self->mutex);
  Dictionary_SetInt32ByKey(dictionary, "lastError", self->lastError);
  Dictionary_SetInt32ByKey(dictionary, "lastErrorEx", self->lastErrorDetail);
  Dictionary_SetStringByKey(dictionary, "url", self->baseUrl.c_str());
  return true;
}

}  // namespace storagehttp
