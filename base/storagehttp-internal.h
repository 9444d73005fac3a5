// What the HTTP and HTTP-piece storage back ends share: reusable transfers through the HTTP pool,
// the hand-over between the IO worker, the owner's thread and the main thread, pause, resume and
// shutdown. The two back ends differ only in what one get fetches (their Variant).
//
// Threads: an IO-worker step only queues its operation for the owner thread (the thread of the
// storage's event queue), which plans every fetch and finishes every job; the main thread sets up
// the web requests, runs them in the pool and receives their bodies. A job (one get operation)
// owns one or more fetches; every fetch runs on a transfer record, and transfers are reused.
//
// Transfer states: free → (ClaimTransfer in Pump, owner) in use, queued for the main thread →
// (EventQueue_RequestAdd, main) in the pool → (RequestDone, main) finishing →
// (EventQueue_RequestDone, owner) free. Pause takes an in-use transfer out of the pool (its job
// stays open); resume queues it again from its first byte. Shutdown finishes every open job with
// 989/1 once; afterwards transfers have no web request and are never claimed again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/storage.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

namespace storagehttp {

constexpr int32_t kDefaultStallTimeout = 60;

struct Backend;
struct Job;

// One fetch: where it goes and where its bytes land in the request buffer.
struct FetchPlan {
  std::string url;
  std::string name;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  bool ranged = false;
  int32_t bufferOffset = 0;
  // The bytes the fetch may place; more fails it with 959.
  int32_t length = 0;
  // Bytes after length that the answer carries by request and that are dropped (a one-byte range
  // at offset 0, which the web request can only ask for as two bytes).
  int32_t overshoot = 0;
  // Content the request gains beyond the bytes placed (padding is never transferred).
  int32_t padding = 0;
  bool allowCompressed = true;
};

enum class PlanResult { kFetch, kSkip, kEnd, kFail };

struct Variant {
  ClassTag tag;
  uint32_t transferTag;
  uint32_t eventTag;
  const char* className;
  // The next fetch of the job, from the job's cursor (which the variant advances).
  PlanResult (*NextFetch)(Backend* self, Job* job, FetchPlan* plan, int32_t* error);
  // The most fetches of one job under way at once.
  int32_t fetchesInFlight;
};

struct Job {
  StorageOperation* operation = nullptr;
  void* storage = nullptr;
  void* request = nullptr;
  EventQueue queue = nullptr;
  // The member the next fetch is planned from (null when none is left) and the job's piece.
  void* cursor = nullptr;
  int32_t pieceIndex = -1;
  int32_t running = 0;
  int32_t error = 0;
  int32_t detail = 0;
  bool planned = false;
};

struct Transfer {
  uint32_t tag = 0;
  Backend* backend = nullptr;
  Job* job = nullptr;
  void* webRequest = nullptr;
  bool inUse = false;
  int32_t bytesReceived = 0;
  // Raised at every start; answers of an earlier start are stale.
  uint32_t generation = 0;
  FetchPlan plan;
};

struct Backend {
  ClassHeader header;
  ClassPrint print;
  const Variant* variant = nullptr;
  // Guards everything below that more than one thread reads: transfers, jobs, pending gets, flags.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<std::unique_ptr<Job>> jobs;
  // Get operations queued for the owner thread and not yet taken there.
  std::vector<StorageOperation*> pendingGets;
  std::string baseUrl;
  std::string pieceFormat;
  std::string deltaFormat;
  std::string source;
  bool active = false;
  bool shutdown = false;
  int32_t ownerThread = 0;
  // The queue gets were handed to (the storage's), so a back end deleted without its storage
  // still takes its events back.
  EventQueue ownerQueue = nullptr;
  bool ownerQueueKnown = false;
  // The storage's meter, held while any web request of this back end may still report to it.
  MeterRW meter = nullptr;
  int32_t lastError = 0;
  int32_t lastErrorDetail = 0;
  // A fetch that receives nothing for this long fails (994 with 28), so a server that stops
  // answering midway cannot hold a piece for ever; read by the main thread.
  std::atomic<int32_t> stallTimeout{0};
};

// Life, with the module's own tag and delete function.
Backend* Create(const Variant* variant, ClassDeleteFunction deleteFunction);
void Destroy(Backend* self);
void Log(Backend* self, const char* format, ...);

// The common end of configuration: base URL, meter, storage identifier, active.
// The base URL, the storage's meter and the stall time-out ("stallTimeout", else
// "storage.stallTimeout", in seconds; default kDefaultStallTimeout, 0 for none).
void ConfigureBase(Backend* self, void* storage, void* appConfig, void* storageConfig, const char* baseUrl);
// Joins a name (a relative path; every byte outside the unreserved URL characters is escaped) to
// the base URL. False for a name that would leave the base URL's folder.
bool JoinName(Backend* self, const std::string& name, FetchPlan* plan);

bool Get(Backend* self, StorageOperation* operation);
bool Shutdown(Backend* self, void* storage);
bool SetActive(Backend* self, bool active);
bool Dump(Backend* self, void* dictionary);
bool NotSupported(StorageOperation* operation);
// Whether a get of this member fetches for its piece: the piece's first member that the offset
// cache did not serve. Every other member's get completes at once.
bool StartsPiece(void* request, void* member);

}  // namespace storagehttp
